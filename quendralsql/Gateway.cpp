/*
 * Carries out the WebSocket opening handshake on an open TLS connection and wraps that connection
 * for the messages that follow. gatewayUpgrade owns the connection throughout: it sends a request
 * with a fresh key, reads one header block of bounded size, checks its first two lines and only
 * then passes the connection on, together with any bytes read too far. The deadlines cover the
 * handshake alone. The other functions are small adapters that put platform results into this
 * driver's types.
 */
#include "quendralsql/Gateway.h"

#include <chrono>

#include "platform/HttpIO.h"
#include "platform/WebSocket.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"

namespace quendralsql {

namespace {

// Large enough for any upgrade response; a peer that sends more is not a
// gateway.
constexpr std::size_t kMaxHttpHeaderBytes = 64 * 1024;

// The view borrows the text, which must outlive it.
ByteView bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Newlines go between lines only, so one line comes back unchanged and an empty list gives an
// empty text.
std::string joinLines(const std::vector<std::string>& asLines) {
    std::string s;
    for (std::size_t i = 0; i < asLines.size(); ++i) {
        if (i)
            s += '\n';
        s += asLines[i];
    }
    return s;
}

}  // namespace

// On failure the bytes and lines gathered so far travel with the error, so a caller can still show
// what the peer sent.
std::expected<HttpHeaders, HttpHeadersFailure> readHttpHeaders(platform::Connection& socket) {
    auto r = platform::readHttpHeaders(socket, kMaxHttpHeaderBytes);
    if (!r) {
        return std::unexpected(HttpHeadersFailure{r.error().m_err,
                                                  std::move(r.error().m_partial.m_abyRaw),
                                                  std::move(r.error().m_partial.m_asLines)});
    }
    return HttpHeaders{std::move(r->m_block.m_abyRaw), std::move(r->m_block.m_asLines),
                       std::move(r->m_abyRest)};
}

std::pair<std::size_t, std::optional<platform::TransportError>> socketRead(
    platform::Connection& socket, std::span<std::uint8_t> buf) {
    platform::FillResult r = platform::readFull(socket, buf);
    return {r.m_uCount, r.m_err};
}

// A text that does not split gives an empty host and no error; callers that care must test for it.
// "db:1025" gives "db".
std::string hostFromAddr(std::string_view sAddress) {
    auto parts = platform::splitHostPort(sAddress);
    return parts ? parts->first : std::string();
}

std::string portFromAddr(std::string_view sAddress) {
    auto parts = platform::splitHostPort(sAddress);
    return parts ? parts->second : std::string();
}

// Goes through the address's text form, so IPv6 brackets are dealt with in one place.
std::string hostFromAddr(const platform::NetAddress& addr) {
    return hostFromAddr(addr.toString());
}
std::string portFromAddr(const platform::NetAddress& addr) {
    return portFromAddr(addr.toString());
}

Result<std::string> makeGatewayUpgradeRequest(std::string_view sTarget, std::string_view sKey) {
    // The target and key become header values: nothing in them may end a line.
    auto r = platform::buildHttpRequest("GET", "/gateway",
                                        {{"Host", std::string(sTarget)},
                                         {"Upgrade", "websocket"},
                                         {"Connection", "Upgrade"},
                                         {"Sec-WebSocket-Key", std::string(sKey)},
                                         {"Sec-WebSocket-Version", "13"}});
    // A refused target or key surfaces here, before a byte has been sent.
    if (!r)
        return fail(
            formatError(std::nullopt, "Invalid gateway upgrade request: %v", r.error().m_sText));
    return std::move(*r);
}

Status checkGatewayUpgradeResponse(const quendralConnection& con, std::size_t uRawLength,
                                   const std::vector<std::string>& asLines) {
    // Compares exactly, in case and in order: "upgrade: websocket", or the same header as the
    // third line, is refused. The size test comes first because a response may have fewer than two
    // lines.
    if (asLines.size() >= 2 && asLines[0] == kGatewayStatusLine &&
        asLines[1] == kGatewayUpgradeLine)
        return ok();
    // uRawLength counts the line ends too, so it is larger than the text of the joined lines
    // suggests.
    return fail(con.makeDriverError(
        std::nullopt, "The database returned an unexpected %v-byte length HTTP response %v",
        uRawLength, joinLines(asLines)));
}

Result<std::unique_ptr<platform::Connection>> gatewayUpgrade(
    quendralConnection& con, std::unique_ptr<platform::Connection> tls, std::string_view sTarget,
    platform::Deadline deadline) {
    const std::string sTargetText(sTarget);
    // The null test must come first. failWith is not used here, as there is no open connection to
    // close.
    if (!tls || !tls->isOpen())
        return fail(connectionClosed(con));
    // Works on tls by reference, so it may be called only while tls still holds the connection,
    // that is, before the move at the end.
    auto failWith = [&](Error err) -> Result<std::unique_ptr<platform::Connection>> {
        (void)tls->close();  // the upgrade's failure is the one to report
        return fail(std::move(err));
    };

    auto key = platform::makeWebSocketKey();
    if (!key) {
        return failWith(con.makeDriverError(Error(key.error().m_sText),
                                            "Failed to obtain random bytes for WebSocket key"));
    }
    auto request = makeGatewayUpgradeRequest(sTargetText, *key);
    if (!request)
        return failWith(con.makeDriverError(request.error(),
                                            "Failed to transmit HTTP request to %v", sTargetText));
    QSQL_DUMP_HEX(&con, bytesOf(*request), "Transmit HTTP request to %v", sTargetText);

    // Set before the first byte goes out, so that a peer that stalls in either direction cannot
    // hold the caller past the deadline.
    tls->setReadDeadline(deadline);
    tls->setWriteDeadline(deadline);

    auto tStart = std::chrono::steady_clock::now();
    if (auto w = tls->writeAll(std::string_view(*request)); !w) {
        QSQL_TIMING(&con, "Transmit HTTP request to %v took %v and failed", sTargetText,
                    formatElapsed(tStart));
        return failWith(con.makeDriverError(Error(w.error().m_sText),
                                            "Failed to transmit HTTP request to %v", sTargetText));
    }
    QSQL_TIMING(&con, "Transmit HTTP request to %v took %v", sTargetText, formatElapsed(tStart));

    // Restarted so that the time reported for the response leaves out the sending of the request.
    tStart = std::chrono::steady_clock::now();
    // Qualified because the argument's type belongs to platform, whose function of the same name
    // would otherwise be considered too.
    auto response = quendralsql::readHttpHeaders(*tls);
    if (!response) {
        QSQL_TIMING(&con, "Read HTTP response from %v took %v and failed", sTargetText,
                    formatElapsed(tStart));
        return failWith(con.makeDriverError(Error(response.error().err.m_sText),
                                            "Failed to read HTTP response from %v", sTargetText));
    }
    QSQL_TIMING(&con, "Read HTTP response from %v took %v", sTargetText, formatElapsed(tStart));
    QSQL_DUMP_HEX(&con, response->abyRaw, "Received HTTP response from %v", sTargetText);

    // Must pass before the connection is wrapped: after any other answer the bytes that follow are
    // not WebSocket frames.
    if (auto st = checkGatewayUpgradeResponse(con, response->abyRaw.size(), response->asLines);
        !st) {
        return failWith(st.error());
    }

    // The deadline was meant for the handshake; left in place, it would make later messages fail
    // once it had passed.
    tls->setReadDeadline(std::nullopt);
    tls->setWriteDeadline(std::nullopt);
    // Frames are bounded like the messages they carry. Bytes that arrived
    // behind the response belong to the frame stream and are kept.
    platform::WebSocketOptions options;
    // Widened to 64 bits before the addition. The message limit is the same because a whole
    // message, header and body, may come in a single frame.
    options.m_uMaxFrameLength = std::uint64_t{kMaxReceivedBodyLength} + kMessageHeaderLength;
    options.m_uMaxMessageLength = options.m_uMaxFrameLength;
    return std::unique_ptr<platform::Connection>(std::make_unique<platform::WebSocketConnection>(
        std::move(tls), options, std::move(response->abyRest)));
}

}  // namespace quendralsql
