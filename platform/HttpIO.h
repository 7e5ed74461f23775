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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Transport.h"

namespace platform {

inline constexpr std::size_t kHttpDefaultMaxHeaderBytes = 64 * 1024;

struct HttpHeaderBlock {
    std::vector<std::uint8_t> m_abyRaw;
    std::vector<std::string> m_asLines;
};

// Incremental header-block parser; pure, so it can be fed from any source.
class HttpHeaderParser {
public:
    explicit HttpHeaderParser(std::size_t maxBytes = kHttpDefaultMaxHeaderBytes)
        : m_uMaxBytes(maxBytes) {}

    // Takes bytes up to and including the block's empty line and returns how
    // many it took; bytes after the block are left to the caller. Fails with
    // TooLarge once the block passes the byte bound.
    TransportResult<std::size_t> feed(std::span<const std::uint8_t> data);
    bool done() const { return m_bDone; }
    const HttpHeaderBlock& block() const { return m_block; }
    HttpHeaderBlock take() { return std::move(m_block); }

private:
    std::size_t m_uMaxBytes;
    std::size_t m_uLineStart = 0;  // offset of the current line in m_abyRaw
    bool m_bDone = false;
    HttpHeaderBlock m_block;
};

struct HttpHeaderResult {
    HttpHeaderBlock m_block;
    // Bytes read past the empty line (the start of a body or of the next
    // protocol); hand them on instead of dropping them.
    std::vector<std::uint8_t> m_abyRest;
};

struct HttpHeaderError {
    TransportError m_err;
    HttpHeaderBlock m_partial;  // the lines complete before the failure
};

// Reads one header block from a connection within its read deadline. A
// timeout may be retried with the same reader: nothing read is lost.
class HttpHeaderReader {
public:
    explicit HttpHeaderReader(std::size_t maxBytes = kHttpDefaultMaxHeaderBytes)
        : m_parser(maxBytes) {}
    std::expected<HttpHeaderResult, HttpHeaderError> read(Connection& conn);

private:
    HttpHeaderParser m_parser;
};

std::expected<HttpHeaderResult, HttpHeaderError> readHttpHeaders(
    Connection& conn, std::size_t maxBytes = kHttpDefaultMaxHeaderBytes);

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
