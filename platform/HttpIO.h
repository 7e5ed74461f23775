// Small HTTP/1.1 pieces for exchanges over a transport connection: building a
// request head and reading a header block up to its empty line.
//
// Header block rules (the gateway upgrade depends on them): a line runs up to
// and including the next line feed; only a line that is exactly CR LF ends the
// block; every other line is kept with all trailing CR and LF characters
// removed, so a bare LF line is an empty header line and reading goes on. The
// raw bytes include the final CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SecretText.h"
#include "platform/Transport.h"

namespace platform {

inline constexpr std::size_t kHttpDefaultMaxHeaderBytes = 64 * 1024;

// The raw bytes and the lines, in storage of the kinds given (the same allocator kind for the
// list of lines as for the bytes).
template <class Bytes, class Text>
struct BasicHttpHeaderBlock {
    using Lines =
        std::vector<Text, typename std::allocator_traits<
                              typename Bytes::allocator_type>::template rebind_alloc<Text>>;
    Bytes m_abyRaw;
    Lines m_asLines;
};

using HttpHeaderBlock = BasicHttpHeaderBlock<std::vector<std::uint8_t>, std::string>;
// A block that may carry a credential (the browser's callback brings the authorization code
// in its first line): every storage it holds, or leaves as it grows, is wiped when released.
using SecretHttpHeaderBlock = BasicHttpHeaderBlock<WipedBytes, WipedString>;

// Incremental header-block parser; pure, so it can be fed from any source.
template <class Block>
class BasicHttpHeaderParser {
public:
    explicit BasicHttpHeaderParser(std::size_t maxBytes = kHttpDefaultMaxHeaderBytes)
        : m_uMaxBytes(maxBytes) {}

    // Takes bytes up to and including the block's empty line and returns how
    // many it took; bytes after the block are left to the caller. Fails with
    // TooLarge once the block passes the byte bound.
    TransportResult<std::size_t> feed(std::span<const std::uint8_t> data);
    bool done() const { return m_bDone; }
    const Block& block() const { return m_block; }
    Block take() { return std::move(m_block); }

private:
    std::size_t m_uMaxBytes;
    std::size_t m_uLineStart = 0;  // offset of the current line in m_abyRaw
    bool m_bDone = false;
    Block m_block;
};

template <class Block>
struct BasicHttpHeaderResult {
    Block m_block;
    // Bytes read past the empty line (the start of a body or of the next
    // protocol); hand them on instead of dropping them.
    decltype(Block::m_abyRaw) m_abyRest;
};

template <class Block>
struct BasicHttpHeaderError {
    TransportError m_err;
    Block m_partial;  // the lines complete before the failure
};

// Reads one header block from a connection within its read deadline. A
// timeout may be retried with the same reader: nothing read is lost.
template <class Block>
class BasicHttpHeaderReader {
public:
    explicit BasicHttpHeaderReader(std::size_t maxBytes = kHttpDefaultMaxHeaderBytes)
        : m_parser(maxBytes) {}
    std::expected<BasicHttpHeaderResult<Block>, BasicHttpHeaderError<Block>> read(Connection& conn);

private:
    BasicHttpHeaderParser<Block> m_parser;
};

// Both kinds of block are built in HttpIO.cpp.
extern template class BasicHttpHeaderParser<HttpHeaderBlock>;
extern template class BasicHttpHeaderParser<SecretHttpHeaderBlock>;
extern template class BasicHttpHeaderReader<HttpHeaderBlock>;
extern template class BasicHttpHeaderReader<SecretHttpHeaderBlock>;

using HttpHeaderParser = BasicHttpHeaderParser<HttpHeaderBlock>;
using HttpHeaderResult = BasicHttpHeaderResult<HttpHeaderBlock>;
using HttpHeaderError = BasicHttpHeaderError<HttpHeaderBlock>;
using HttpHeaderReader = BasicHttpHeaderReader<HttpHeaderBlock>;

std::expected<HttpHeaderResult, HttpHeaderError> readHttpHeaders(
    Connection& conn, std::size_t maxBytes = kHttpDefaultMaxHeaderBytes);
// The same into wiped storage, for a head that may carry a credential.
std::expected<BasicHttpHeaderResult<SecretHttpHeaderBlock>,
              BasicHttpHeaderError<SecretHttpHeaderBlock>>
readSecretHttpHeaders(Connection& conn, std::size_t maxBytes = kHttpDefaultMaxHeaderBytes);

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// "METHOD target HTTP/1.1", one "Name: value" line per header, then the empty
// line, all with CR LF. Fails with InvalidArgument when a piece would break
// the request's structure (CR, LF or NUL anywhere, a blank in the method or
// target, a colon or blank in a header name).
TransportResult<std::string> buildHttpRequest(std::string_view method, std::string_view target,
                                              const HttpHeaderList& headers);

struct HttpStatusLine {
    std::string m_sVersion;  // e.g. HTTP/1.1
    int m_nCode = 0;
    std::string m_sReason;
};
// Parses "HTTP/x.y NNN reason"; nothing when the line is not of that form.
std::optional<HttpStatusLine> parseHttpStatusLine(std::string_view line);

}  // namespace platform
