// WebSocket framing as the database gateway speaks it, after the
// "GET /gateway" upgrade on the HTTPS port.
//
// Client to gateway: every message is one final binary frame (first byte
// 0x82) that is NOT masked and has no masking key; the second byte holds the
// length when it is at most 125, else 126 followed by a 16-bit length, else
// 127 followed by a 64-bit length (big-endian).
//
// Gateway to client: frames are decoded in full (a masked frame is unmasked);
// binary, text and continuation frames carry the byte stream, ping and pong
// frames are skipped, and a close frame ends the stream.
//
// The codec functions are pure and bounds-checked; WebSocketConnection puts
// them on the transport seam and keeps partial frame state across timeouts so
// that a read interrupted by its deadline resumes without losing bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Transport.h"

namespace platform {

inline constexpr std::uint8_t kWsOpContinuation = 0x0;
inline constexpr std::uint8_t kWsOpText = 0x1;
inline constexpr std::uint8_t kWsOpBinary = 0x2;
inline constexpr std::uint8_t kWsOpClose = 0x8;
inline constexpr std::uint8_t kWsOpPing = 0x9;
inline constexpr std::uint8_t kWsOpPong = 0xA;

inline constexpr std::size_t kWsMaxFrameHeaderLength = 14;  // 2 + 8 length + 4 key
inline constexpr std::size_t kWsMaxControlPayload = 125;
// A message up to this long goes out joined with its frame header in one write; a longer one
// as the header and then the message, each written from where it is.
inline constexpr std::size_t kWsJoinedFrameLimit = 16 * 1024;
// Default bound for one frame's payload and for one reassembled message.
inline constexpr std::uint64_t kWsDefaultMaxPayload = 256ull * 1024 * 1024;

struct WebSocketFrameHeader {
    bool m_bFin = true;
    std::uint8_t m_uOpcode = kWsOpBinary;
    bool m_bMasked = false;
    std::array<std::uint8_t, 4> m_abyMaskKey{};
    std::uint64_t m_uPayloadLength = 0;
    std::size_t m_uHeaderLength = 2;

    bool isControl() const { return (m_uOpcode & 0x8) != 0; }
};

// Encoded frame header bytes (at most 14).
struct WebSocketHeaderBytes {
    std::array<std::uint8_t, kWsMaxFrameHeaderLength> m_aby{};
    std::size_t m_uSize = 0;
    std::span<const std::uint8_t> bytes() const { return {m_aby.data(), m_uSize}; }
};

// Header of an unmasked final binary frame for a payload of that length.
WebSocketHeaderBytes encodeWebSocketFrameHeader(std::uint64_t payloadLength);
// Header and payload in one buffer, so that a message is one write.
std::vector<std::uint8_t> encodeWebSocketFrame(std::span<const std::uint8_t> payload);

// Total header length (2, 4 or 10, plus 4 with the mask bit) implied by the
// second header byte.
std::size_t webSocketFrameHeaderLength(std::uint8_t secondByte);

struct WebSocketHeaderDecode {
    // False: the buffer holds only part of the header; m_uNeeded tells how many
    // header bytes in total are needed to go on (never more than 14).
    bool m_bComplete = false;
    std::size_t m_uNeeded = 2;
    WebSocketFrameHeader m_header;
};

// Decodes a frame header from the start of `buf`, which may hold only part of
// it (or more than it). Fails with Protocol for a reserved opcode, a 64-bit
// length with its top bit set, or a fragmented or over-long control frame,
// and with TooLarge for a payload above `maxPayload`.
TransportResult<WebSocketHeaderDecode> decodeWebSocketFrameHeader(
    std::span<const std::uint8_t> buf, std::uint64_t maxPayload = kWsDefaultMaxPayload);

// XORs payload bytes with the masking key; `offset` is the position of
// data[0] within the frame's payload.
void applyWebSocketMask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key,
                        std::uint64_t offset);

// A fresh Sec-WebSocket-Key: 16 random bytes in padded base64 (24 characters).
TransportResult<std::string> makeWebSocketKey();
// The Sec-WebSocket-Accept value that belongs to a key.
std::string webSocketAcceptValue(std::string_view key);

struct WebSocketOptions {
    std::uint64_t m_uMaxFrameLength = kWsDefaultMaxPayload;
    std::uint64_t m_uMaxMessageLength = kWsDefaultMaxPayload;
};

class WebSocketConnection : public Connection {
public:
    // `prefetched` holds bytes already read from `inner` past the upgrade
    // response; they are consumed before anything else.
    explicit WebSocketConnection(std::unique_ptr<Connection> inner, WebSocketOptions options = {},
                                 std::vector<std::uint8_t> prefetched = {});

    // Payload bytes of the data frames in order; frame boundaries are not
    // visible. A close frame from the gateway is end of stream.
    TransportResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    // One call is one frame. No copy of the message is left behind in memory (it may carry
    // credentials).
    TransportResult<void> writeAll(std::span<const std::uint8_t> data) override;
    using Connection::writeAll;
    // The frame's writes on the connection below, reading while they wait for room.
    TransportResult<void> writeAllReading(std::span<const std::uint8_t> data,
                                          const ReadWhileWriting& readWhileWriting) override;

    // One whole data message (its frames up to the final one). A timeout
    // keeps what arrived; the next call continues the same message.
    TransportResult<std::vector<std::uint8_t>> readMessage();

    void setReadDeadline(Deadline deadline) override { m_inner->setReadDeadline(deadline); }
    void setWriteDeadline(Deadline deadline) override { m_inner->setWriteDeadline(deadline); }
    Deadline readDeadline() const override { return m_inner->readDeadline(); }
    const NetAddress& localAddress() const override { return m_inner->localAddress(); }
    const NetAddress& remoteAddress() const override { return m_inner->remoteAddress(); }
    TransportResult<void> close() override { return m_inner->close(); }
    bool isOpen() const override { return m_inner->isOpen(); }
    const TlsConnection* tls() const override { return m_inner->tls(); }
    const WebSocketConnection* webSocket() const override { return this; }

    Connection& inner() { return *m_inner; }
    // Header bytes of the next frame read so far (for diagnostics and tests).
    std::size_t partialHeaderBytes() const { return m_uHeaderHave; }
    // Where the reading stands in the frames: -1 when the next byte read
    // starts a frame header (or only its first byte has come), n > 0 when the
    // first two bytes of a frame header have come and n of its bytes are still
    // to come, 0 inside a frame's payload.
    std::int64_t frameBytesToRead() const;
    // The header of the frame read last (the one being read, or the one just
    // finished) until the next frame header starts; empty before that.
    std::span<const std::uint8_t> lastFrameHeader() const {
        return {m_abyHeader.data(), m_uLastHeaderLength};
    }

private:
    TransportResult<std::size_t> innerRead(std::span<std::uint8_t> buf);
    TransportResult<void> readFrameHeader();
    TransportResult<void> consumeControlFrame();
    void finishFrame();
    TransportError fail(TransportError err);

    std::unique_ptr<Connection> m_inner;
    WebSocketOptions m_options;
    std::vector<std::uint8_t> m_abyPrefetched;
    std::size_t m_uPrefetchedPos = 0;

    // The frame being read.
    std::array<std::uint8_t, kWsMaxFrameHeaderLength> m_abyHeader{};
    std::size_t m_uHeaderHave = 0;
    std::size_t m_uLastHeaderLength = 0;
    bool m_bHaveFrame = false;
    WebSocketFrameHeader m_frame;
    std::uint64_t m_uPayloadDone = 0;
    std::vector<std::uint8_t> m_abyControl;

    // The message being reassembled by readMessage.
    std::vector<std::uint8_t> m_abyMessage;
    std::size_t m_uMessageFill = 0;
    bool m_bMessageOpen = false;
    bool m_bFrameReserved = false;

    // A framing failure or a close frame ends the stream for good.
    std::optional<TransportError> m_fatal;
};

}  // namespace platform
