/*
 * Reads an HTTP header block piece by piece from a connection, and builds request heads and parses
 * status lines as text. The reader pulls chunks of up to 4096 bytes and feeds them to its parser,
 * which keeps the raw bytes, the finished lines and the start of the current line between calls,
 * so a block may be split at any byte. Once the parser is done, the reader moves the block out and
 * returns what the last chunk held beyond it. The two free read functions use a reader that lives
 * for one call, so resuming after a timeout needs a reader the caller keeps.
 */
#include "platform/HttpIO.h"

#include <array>

namespace platform {

template <class Block>
TransportResult<std::size_t> BasicHttpHeaderParser<Block>::feed(
    std::span<const std::uint8_t> data) {
    std::size_t used = 0;
    while (!m_bDone && used < data.size()) {
        // The bound is tested before a byte is stored: a block whose final line feed is byte
        // number m_uMaxBytes still passes, and one more byte needed fails. Bytes stored before the
        // failure stay in the block.
        if (m_block.m_abyRaw.size() >= m_uMaxBytes) {
            return std::unexpected(makeTransportError(
                TransportErrorKind::TooLarge,
                "HTTP header block exceeds " + std::to_string(m_uMaxBytes) + " bytes"));
        }
        const std::uint8_t b = data[used++];
        m_block.m_abyRaw.push_back(b);
        if (b != '\n') {
            continue;
        }
        const auto& raw = m_block.m_abyRaw;
        // For "A: b\r\n\r\n" the first line feed gives lineLen 6 and the line "A: b", and the next
        // line starts at 6. The second gives lineLen 2 with CR in front, which ends the block.
        const std::size_t lineLen = raw.size() - m_uLineStart;
        if (lineLen == 2 && raw[m_uLineStart] == '\r') {
            m_bDone = true;
            break;
        }
        std::size_t end = raw.size();
        // Stopping at m_uLineStart keeps a bare LF line from trimming into the line before it.
        while (end > m_uLineStart && (raw[end - 1] == '\r' || raw[end - 1] == '\n')) {
            --end;
        }
        m_block.m_asLines.emplace_back(std::string_view(
            reinterpret_cast<const char*>(raw.data()) + m_uLineStart, end - m_uLineStart));
        m_uLineStart = raw.size();
    }
    return used;
}

template <class Block>
std::expected<BasicHttpHeaderResult<Block>, BasicHttpHeaderError<Block>>
BasicHttpHeaderReader<Block>::read(Connection& conn) {
    using Error = BasicHttpHeaderError<Block>;
    std::array<std::uint8_t, 4096> buf;
    while (!m_parser.done()) {
        auto n = conn.read(buf);
        if (!n) {
            // The error gets a copy of the block; the parser keeps its own and can go on from
            // there.
            return std::unexpected(Error{n.error(), m_parser.block()});
        }
        const std::span<const std::uint8_t> got(buf.data(), *n);
        auto used = m_parser.feed(got);
        if (!used) {
            return std::unexpected(Error{used.error(), m_parser.block()});
        }
        if (m_parser.done()) {
            BasicHttpHeaderResult<Block> out;
            // take() empties the parser but leaves it done, so another read() on this reader skips
            // the loop and fails below.
            out.m_block = m_parser.take();
            // If the block ends after 60 of 100 bytes received, used is 60 and the last 40 go
            // here.
            out.m_abyRest.assign(got.begin() + static_cast<std::ptrdiff_t>(*used), got.end());
            return out;
        }
    }
    return std::unexpected(Error{
        makeTransportError(TransportErrorKind::InvalidArgument, "HTTP header block already read"),
        {}});
}

template class BasicHttpHeaderParser<HttpHeaderBlock>;
template class BasicHttpHeaderParser<SecretHttpHeaderBlock>;
template class BasicHttpHeaderReader<HttpHeaderBlock>;
template class BasicHttpHeaderReader<SecretHttpHeaderBlock>;

std::expected<HttpHeaderResult, HttpHeaderError> readHttpHeaders(Connection& conn,
                                                                 std::size_t maxBytes) {
    HttpHeaderReader reader(maxBytes);
    return reader.read(conn);
}

std::expected<BasicHttpHeaderResult<SecretHttpHeaderBlock>,
              BasicHttpHeaderError<SecretHttpHeaderBlock>>
readSecretHttpHeaders(Connection& conn, std::size_t maxBytes) {
    BasicHttpHeaderReader<SecretHttpHeaderBlock> reader(maxBytes);
    return reader.read(conn);
}

namespace {

// The explicit length 3 keeps the NUL in the search set; a view made from the plain literal would
// end before it.
bool hasLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

TransportResult<std::string> buildHttpRequest(std::string_view method, std::string_view target,
                                              const HttpHeaderList& headers) {
    const auto bad = [](std::string what) {
        return std::unexpected(makeTransportError(TransportErrorKind::InvalidArgument,
                                                  "invalid HTTP request " + what));
    };
    if (method.empty() || hasLineBreakOrNul(method) ||
        method.find_first_of(" \t") != std::string_view::npos) {
        return bad("method");
    }
    if (target.empty() || hasLineBreakOrNul(target) ||
        target.find_first_of(" \t") != std::string_view::npos) {
        return bad("target");
    }
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : headers) {
        if (name.empty() || hasLineBreakOrNul(name) ||
            name.find_first_of(": \t") != std::string::npos) {
            return bad("header name");
        }
        if (hasLineBreakOrNul(value)) {
            // The name has passed its checks by now, so the error may quote it; the value is not
            // quoted.
            return bad("value for header " + name);
        }
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

std::optional<HttpStatusLine> parseHttpStatusLine(std::string_view line) {
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || !line.starts_with("HTTP/")) {
        return std::nullopt;
    }
    HttpStatusLine out;
    out.m_sVersion = std::string(line.substr(0, sp));
    const auto rest = line.substr(sp + 1);
    if (rest.size() < 3) {
        return std::nullopt;
    }
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return std::nullopt;
        }
        code = code * 10 + (rest[i] - '0');
    }
    // "HTTP/1.1 200" passes with an empty reason, while "HTTP/1.1 2000" is refused because its
    // fourth character is not a blank.
    if (rest.size() > 3 && rest[3] != ' ') {
        return std::nullopt;
    }
    out.m_nCode = code;
    out.m_sReason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    return out;
}

}  // namespace platform
