// The HTTPS gateway: on the database's HTTPS port the message protocol runs
// inside TLS and, after a WebSocket opening handshake ("GET /gateway"), inside
// WebSocket frames. Also the small network helpers shared across the driver:
// reading an HTTP header block, filling a buffer from a socket, and the host
// and port parts of a network address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Transport.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

class quendralConnection;

inline constexpr std::string_view kGatewayStatusLine = "HTTP/1.1 101 Switching Protocols";
inline constexpr std::string_view kGatewayUpgradeLine = "Upgrade: websocket";

// One HTTP header block: the raw bytes up to and including the empty line,
// the lines without their trailing CR and LF, and the bytes read past the
// block (the start of what follows on the connection).
struct HttpHeaders {
    Bytes abyRaw;
    std::vector<std::string> asLines;
    Bytes abyRest;
};
struct HttpHeadersFailure {
    platform::TransportError err;
    Bytes abyRaw;  // the lines complete before the failure
    std::vector<std::string> asLines;
};

// Only a line that is exactly CR LF ends the block; a bare LF line is kept as
// an empty header line and reading goes on. The block is bounded in size.
std::expected<HttpHeaders, HttpHeadersFailure> readHttpHeaders(platform::Connection& socket);

// Fills the buffer; on a failure, the bytes gathered before it and the error.
std::pair<std::size_t, std::optional<platform::TransportError>> socketRead(
    platform::Connection& socket, std::span<std::uint8_t> buf);

// The host (without brackets) and port of an address text "host:port" or
// "[v6]:port"; an empty text when it does not split that way.
std::string hostFromAddr(std::string_view sAddress);
std::string portFromAddr(std::string_view sAddress);
std::string hostFromAddr(const platform::NetAddress& addr);
std::string portFromAddr(const platform::NetAddress& addr);

// The upgrade request for a target text (address:port, IPv6 in brackets).
Result<std::string> makeGatewayUpgradeRequest(std::string_view sTarget, std::string_view sKey);

// Accepts "HTTP/1.1 101 Switching Protocols" followed by "Upgrade: websocket".
Status checkGatewayUpgradeResponse(const quendralConnection& con, std::size_t uRawLength,
                                   const std::vector<std::string>& asLines);

// Runs the opening handshake on a TLS connection whose certificate check has
// passed and returns the WebSocket connection that carries the messages from
// then on. Both directions are bounded by the deadline (none: no bound). On
// failure the connection is closed.
Result<std::unique_ptr<platform::Connection>> gatewayUpgrade(
    quendralConnection& con, std::unique_ptr<platform::Connection> tls, std::string_view sTarget,
    platform::Deadline deadline);

}  // namespace quendralsql
