/*
 * Turns a byte-stream connection into one that carries WebSocket frames, with the frame codec and
 * the handshake key helpers beside it. Incoming bytes go from innerRead through readFrameHeader to
 * read, which hands out payload as a plain stream, or to readMessage, which joins fragments into a
 * whole message; both pass control frames to consumeControlFrame. Progress on header, payload and
 * message lives in members, so a call that failed with a timeout can be repeated and goes on where
 * it stopped. Protocol errors, exceeded limits and a close frame are stored in m_fatal and end
 * reading for good. Writing sends one final binary frame per call.
 */
#include "platform/WebSocket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// The 7-bit length of a frame header: the payload length itself up to
// kLengthIn7Bits, or a marker for the length in the 2 or 8 bytes after it.
constexpr std::uint8_t kLengthIn7Bits = 125;
constexpr std::uint8_t kLengthIn16Bits = 126;
constexpr std::uint8_t kLengthIn64Bits = 127;

}  // namespace

// ---- codec -----------------------------------------------------------------------

WebSocketHeaderBytes encodeWebSocketFrameHeader(std::uint64_t payloadLength) {
    WebSocketHeaderBytes out;
    out.m_aby[0] = 0x80 | kWsOpBinary;  // final fragment, binary
    // The shortest form that fits is chosen, and the values 126 and 127 are taken as markers, so a
    // payload of 126 bytes already needs the 16-bit form. A length of 300 (0x012C) gives the bytes
    // 126, 0x01, 0x2C after the first one and a header of 4 bytes.
    if (payloadLength <= kLengthIn7Bits) {
        out.m_aby[1] = static_cast<std::uint8_t>(payloadLength);
        out.m_uSize = 2;
    } else if (payloadLength <= 0xFFFF) {
        out.m_aby[1] = kLengthIn16Bits;
        out.m_aby[2] = static_cast<std::uint8_t>(payloadLength >> 8);
        out.m_aby[3] = static_cast<std::uint8_t>(payloadLength);
        out.m_uSize = 4;
    } else {
        out.m_aby[1] = kLengthIn64Bits;
        for (int i = 0; i < 8; ++i) {
            // Most significant byte first: i = 0 shifts by 56 bits, i = 7 by none.
            out.m_aby[2 + i] = static_cast<std::uint8_t>(payloadLength >> (8 * (7 - i)));
        }
        out.m_uSize = 10;
    }
    return out;
}

// Builds header and payload in one new buffer, so the result holds a copy of the payload; the
// connection's own write path does not use it.
std::vector<std::uint8_t> encodeWebSocketFrame(std::span<const std::uint8_t> payload) {
    const auto header = encodeWebSocketFrameHeader(payload.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(header.m_uSize + payload.size());
    frame.insert(frame.end(), header.bytes().begin(), header.bytes().end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The second byte alone settles the header size: 2 bytes, plus 2 or 8 for an extended length, plus
// 4 for a mask key when the top bit is set. So 0x05 gives 2, 0x85 gives 6, 0xFE gives 8 and 0xFF
// gives the longest, 14.
std::size_t webSocketFrameHeaderLength(std::uint8_t secondByte) {
    const std::uint8_t len7 = secondByte & 0x7F;
    std::size_t n = 2;
    if (len7 == kLengthIn16Bits) {
        n += 2;
    } else if (len7 == kLengthIn64Bits) {
        n += 8;
    }
    if (secondByte & 0x80) {
        n += 4;
    }
    return n;
}

// Decodes from the start of the header on every call and keeps no state. With too few bytes it
// succeeds with m_bComplete false and m_uNeeded set to the total size wanted so far, not to the
// missing part: first 2, then the full header length. The caller reads up to that size and calls
// again.
TransportResult<WebSocketHeaderDecode> decodeWebSocketFrameHeader(std::span<const std::uint8_t> buf,
                                                                  std::uint64_t maxPayload) {
    WebSocketHeaderDecode out;
    if (buf.size() < 2) {
        out.m_uNeeded = 2;
        return out;
    }
    const std::uint8_t b0 = buf[0];
    const std::uint8_t b1 = buf[1];
    WebSocketFrameHeader& h = out.m_header;
    h.m_bFin = (b0 & 0x80) != 0;
    h.m_uOpcode = b0 & 0x0F;
    // The opcode is checked as soon as two bytes are there, so a reserved one is refused without
    // waiting for the rest of the header.
    switch (h.m_uOpcode) {
        case kWsOpContinuation:
        case kWsOpText:
        case kWsOpBinary:
        case kWsOpClose:
        case kWsOpPing:
        case kWsOpPong:
            break;
        default:
            return std::unexpected(makeTransportError(
                TransportErrorKind::Protocol,
                "WebSocket frame with reserved opcode " + std::to_string(h.m_uOpcode)));
    }
    h.m_bMasked = (b1 & 0x80) != 0;
    h.m_uHeaderLength = webSocketFrameHeaderLength(b1);
    out.m_uNeeded = h.m_uHeaderLength;
    if (buf.size() < h.m_uHeaderLength) {
        return out;
    }
    const std::uint8_t len7 = b1 & 0x7F;
    std::size_t pos = 2;
    if (len7 == kLengthIn16Bits) {
        h.m_uPayloadLength = (std::uint64_t{buf[2]} << 8) | buf[3];
        pos = 4;
    } else if (len7 == kLengthIn64Bits) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | buf[2 + i];
        }
        // Tested ahead of the size limit, so such a length is reported as a Protocol error and not
        // as TooLarge, whatever maxPayload is.
        if (v >> 63) {
            return std::unexpected(makeTransportError(
                TransportErrorKind::Protocol, "WebSocket frame length has its top bit set"));
        }
        h.m_uPayloadLength = v;
        pos = 10;
    } else {
        h.m_uPayloadLength = len7;
    }
    // pos now stands just behind the length field, at 2, 4 or 10, which is where the mask key
    // begins.
    if (h.m_bMasked) {
        std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(pos), 4, h.m_abyMaskKey.begin());
    }
    // consumeControlFrame relies on this bound when it sizes its buffer from the payload length.
    if (h.isControl() && (!h.m_bFin || h.m_uPayloadLength > kWsMaxControlPayload)) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::Protocol,
                               "WebSocket control frame fragmented or longer than 125 bytes"));
    }
    if (h.m_uPayloadLength > maxPayload) {
        return std::unexpected(makeTransportError(
            TransportErrorKind::TooLarge,
            "WebSocket frame of " + std::to_string(h.m_uPayloadLength) +
                " bytes exceeds the limit of " + std::to_string(maxPayload) + " bytes"));
    }
    out.m_bComplete = true;
    return out;
}

// XOR undoes itself, so the same call masks and unmasks. offset is the position of data[0] within
// the frame's payload and keeps the key in step when a payload arrives in pieces: after a first
// piece of 5 bytes the next one starts with key[1].
void applyWebSocketMask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key,
                        std::uint64_t offset) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] ^= key[(offset + i) & 3];
    }
}

namespace {

std::string base64(const unsigned char* data, std::size_t len) {
    // Four characters for every three bytes begun: 16 bytes give 24 characters, 20 bytes give 28.
    // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator,
    // and leaves it out of the count it returns.
    std::string out(4 * ((len + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

}  // namespace

// Gives 24 characters of base64 from 16 random bytes, or an Io error when the generator fails; a
// key is never made from a buffer that was not filled.
TransportResult<std::string> makeWebSocketKey() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        return std::unexpected(makeTransportError(TransportErrorKind::Io,
                                                  "random source failed for the WebSocket key"));
    }
    return base64(raw, sizeof raw);
}

// The key goes into the hash as its base64 text, not decoded, followed by the fixed suffix of the
// WebSocket handshake. The 20-byte digest becomes 28 characters.
std::string webSocketAcceptValue(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

// ---- connection ------------------------------------------------------------------

WebSocketConnection::WebSocketConnection(std::unique_ptr<Connection> inner,
                                         WebSocketOptions options,
                                         std::vector<std::uint8_t> prefetched)
    : m_inner(std::move(inner)), m_options(options), m_abyPrefetched(std::move(prefetched)) {}

// Records an error after which the frame stream cannot be read further; read and readMessage
// return it on every later call. Errors from innerRead do not pass through here, which is what
// keeps a timeout recoverable.
TransportError WebSocketConnection::fail(TransportError err) {
    m_fatal = err;
    return err;
}

// Serves the bytes handed to the constructor before touching the inner connection. A call returns
// prefetched bytes or fresh ones, never both, so it does not block while some are at hand; callers
// must accept a short count.
TransportResult<std::size_t> WebSocketConnection::innerRead(std::span<std::uint8_t> buf) {
    if (m_uPrefetchedPos < m_abyPrefetched.size()) {
        const std::size_t n = std::min(buf.size(), m_abyPrefetched.size() - m_uPrefetchedPos);
        std::memcpy(buf.data(), m_abyPrefetched.data() + m_uPrefetchedPos, n);
        m_uPrefetchedPos += n;
        // The buffer's memory is released once it is used up, and the position returns to 0 so
        // that the test above stays false from then on.
        if (m_uPrefetchedPos == m_abyPrefetched.size()) {
            m_abyPrefetched.clear();
            m_abyPrefetched.shrink_to_fit();
            m_uPrefetchedPos = 0;
        }
        return n;
    }
    return m_inner->read(buf);
}

// Tells how many header bytes are missing before the payload begins: 0 when a frame is already
// open, -1 while the first two bytes, which fix the length, are not both there. With 3 bytes held
// and a second byte of 0xFE the answer is 8 - 3 = 5.
std::int64_t WebSocketConnection::frameBytesToRead() const {
    if (m_bHaveFrame)
        return 0;
    if (m_uHeaderHave < 2)
        return -1;
    return static_cast<std::int64_t>(webSocketFrameHeaderLength(m_abyHeader[1]) - m_uHeaderHave);
}

TransportResult<void> WebSocketConnection::readFrameHeader() {
    // Reset only at the start of a new header, not when a half-read one is resumed.
    if (m_uHeaderHave == 0)
        m_uLastHeaderLength = 0;
    for (;;) {
        auto dec = decodeWebSocketFrameHeader(std::span(m_abyHeader.data(), m_uHeaderHave),
                                              m_options.m_uMaxFrameLength);
        if (!dec) {
            // A bad header is final: without a valid length there is no telling where the next
            // frame starts.
            return std::unexpected(fail(dec.error()));
        }
        if (dec->m_bComplete) {
            m_frame = dec->m_header;
            m_uLastHeaderLength = m_frame.m_uHeaderLength;
            // From here the frame counts as open, and a repeated read goes straight to its
            // payload. The per-frame progress is cleared now because the payload loops resume from
            // these values.
            m_bHaveFrame = true;
            m_uPayloadDone = 0;
            m_bFrameReserved = false;
            m_abyControl.clear();
            return {};
        }
        // Read only what the header still needs, never into the payload, so
        // that every byte already read stays in m_abyHeader across a timeout.
        auto n = innerRead(
            std::span(m_abyHeader.data() + m_uHeaderHave, dec->m_uNeeded - m_uHeaderHave));
        if (!n) {
            return std::unexpected(n.error());
        }
        // The loop decodes again with the longer prefix. A masked frame of 300 bytes takes two
        // rounds of reading at least: 2 bytes, then the 6 that the second byte calls for.
        m_uHeaderHave += *n;
    }
}

// Must run once a frame's payload is used up; the next read then starts on a header. The message
// buffer and its flags are left alone, since a message can span several frames.
void WebSocketConnection::finishFrame() {
    m_bHaveFrame = false;
    m_uHeaderHave = 0;
    m_uPayloadDone = 0;
    m_bFrameReserved = false;
}

TransportResult<void> WebSocketConnection::consumeControlFrame() {
    const auto len = static_cast<std::size_t>(m_frame.m_uPayloadLength);  // at most 125
    // On a resumed call the size is already right, so the bytes read before the timeout are kept
    // and the loop goes on at m_uPayloadDone.
    m_abyControl.resize(len);
    while (m_uPayloadDone < len) {
        auto n = innerRead(std::span(m_abyControl.data() + m_uPayloadDone, len - m_uPayloadDone));
        if (!n) {
            return std::unexpected(n.error());
        }
        m_uPayloadDone += *n;
    }
    if (m_frame.m_bMasked) {
        // Unmasking waits until the payload is complete, so an interrupted read cannot apply the
        // key twice to the same bytes.
        applyWebSocketMask(m_abyControl, m_frame.m_abyMaskKey, 0);
    }
    const std::uint8_t opcode = m_frame.m_uOpcode;
    finishFrame();
    if (opcode == kWsOpClose) {
        std::string text = "WebSocket close frame received";
        // A close frame may come without a status; fewer than two bytes are treated as none. The
        // code is big-endian: 0x03 0xE8 reads as 1000.
        if (m_abyControl.size() >= 2) {
            const unsigned code = (unsigned{m_abyControl[0]} << 8) | m_abyControl[1];
            text += " (status " + std::to_string(code) + ")";
        }
        return std::unexpected(fail(makeTransportError(TransportErrorKind::EndOfStream, text)));
    }
    // Ping and pong frames carry nothing for the session.
    return {};
}

// Hands out data payload as a continuous stream, without marking frame or message ends. One call
// returns bytes of a single frame, at most what the buffer holds.
TransportResult<std::size_t> WebSocketConnection::read(std::span<std::uint8_t> buf) {
    if (m_fatal) {
        return std::unexpected(*m_fatal);
    }
    if (buf.empty()) {
        return 0;
    }
    for (;;) {
        if (!m_bHaveFrame) {
            if (auto h = readFrameHeader(); !h) {
                return std::unexpected(h.error());
            }
        }
        if (m_frame.isControl()) {
            if (auto c = consumeControlFrame(); !c) {
                return std::unexpected(c.error());
            }
            continue;
        }
        const std::uint64_t left = m_frame.m_uPayloadLength - m_uPayloadDone;
        // An empty data frame is skipped, because a zero count is promised for an empty buffer
        // only.
        if (left == 0) {
            finishFrame();
            continue;
        }
        // Bounded by the frame as well as the buffer, so the read cannot run into the next frame's
        // header.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        auto n = innerRead(buf.first(want));
        if (!n) {
            return std::unexpected(n.error());
        }
        // This must come before m_uPayloadDone moves on, as the mask offset is the position of the
        // first byte just read.
        if (m_frame.m_bMasked) {
            applyWebSocketMask(buf.first(*n), m_frame.m_abyMaskKey, m_uPayloadDone);
        }
        m_uPayloadDone += *n;
        if (m_uPayloadDone == m_frame.m_uPayloadLength) {
            finishFrame();
        }
        return *n;
    }
}

// Collects data frames until one with the final bit and returns their joined payload, which may be
// empty. On a timeout the part received stays in m_abyMessage and the next call continues it.
// Control frames between fragments are handled without touching that buffer.
TransportResult<std::vector<std::uint8_t>> WebSocketConnection::readMessage() {
    if (m_fatal) {
        return std::unexpected(*m_fatal);
    }
    for (;;) {
        if (!m_bHaveFrame) {
            if (auto h = readFrameHeader(); !h) {
                return std::unexpected(h.error());
            }
        }
        if (m_frame.isControl()) {
            if (auto c = consumeControlFrame(); !c) {
                return std::unexpected(c.error());
            }
            continue;
        }
        // Order check, limit check and growth happen once per frame; the flag stops a resumed call
        // from growing the buffer a second time for the same frame.
        if (!m_bFrameReserved) {
            const bool continuation = m_frame.m_uOpcode == kWsOpContinuation;
            // A continuation is right exactly when a message is open, and a text or binary frame
            // exactly when none is, so any mismatch is an error.
            if (continuation != m_bMessageOpen) {
                return std::unexpected(fail(makeTransportError(
                    TransportErrorKind::Protocol,
                    continuation ? "WebSocket continuation frame outside a message"
                                 : "WebSocket data frame inside an unfinished message")));
            }
            const std::uint64_t left = m_frame.m_uPayloadLength - m_uPayloadDone;
            // Written as a subtraction so that a huge frame length cannot overflow a sum. It
            // cannot go below zero, since the buffer grows only after passing this test. With a
            // limit of 1000 and 900 bytes held, a frame of 101 is refused before memory is taken
            // for it.
            if (left > m_options.m_uMaxMessageLength - m_abyMessage.size()) {
                return std::unexpected(fail(makeTransportError(
                    TransportErrorKind::TooLarge,
                    "WebSocket message exceeds the limit of " +
                        std::to_string(m_options.m_uMaxMessageLength) + " bytes")));
            }
            m_abyMessage.resize(m_abyMessage.size() + static_cast<std::size_t>(left));
            m_bMessageOpen = true;
            m_bFrameReserved = true;
        }
        while (m_uPayloadDone < m_frame.m_uPayloadLength) {
            // The buffer already extends to the end of this frame; m_uMessageFill marks how much
            // of it holds received bytes, across all fragments so far.
            auto target = std::span(m_abyMessage).subspan(m_uMessageFill);
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_frame.m_uPayloadLength - m_uPayloadDone, target.size()));
            auto n = innerRead(target.first(want));
            if (!n) {
                return std::unexpected(n.error());
            }
            if (m_frame.m_bMasked) {
                applyWebSocketMask(target.first(*n), m_frame.m_abyMaskKey, m_uPayloadDone);
            }
            m_uPayloadDone += *n;
            m_uMessageFill += *n;
        }
        const bool fin = m_frame.m_bFin;
        finishFrame();
        // Without the final bit the loop goes on to the next frame with the message still open.
        if (fin) {
            std::vector<std::uint8_t> out = std::move(m_abyMessage);
            // A moved-from vector has no guaranteed content, so it is cleared explicitly; the next
            // message's limit check and growth start from its size.
            m_abyMessage.clear();
            m_uMessageFill = 0;
            m_bMessageOpen = false;
            return out;
        }
    }
}

// A message may carry credentials (the Connect message goes out unprotected on this path), so
// the frame leaves no copy of it behind: a message of up to kWsJoinedFrameLimit bytes is joined
// with its header in a buffer on the stack, which is wiped after the write, so that header and
// message are one write; a longer one follows its header straight from the caller's buffer, as
// a second write of the same frame, which costs next to nothing beside its length.
TransportResult<void> WebSocketConnection::writeAll(std::span<const std::uint8_t> data) {
    // The empty callback means that the write just waits for room and does not watch for incoming
    // bytes.
    return writeAllReading(data, {});
}

TransportResult<void> WebSocketConnection::writeAllReading(
    std::span<const std::uint8_t> data, const ReadWhileWriting& readWhileWriting) {
    const WebSocketHeaderBytes header = encodeWebSocketFrameHeader(data.size());
    if (data.size() > kWsJoinedFrameLimit) {
        // If the header fails, the payload is not sent. Nothing else may be written to the inner
        // connection between the two calls, or the peer would take it for payload.
        if (auto r = m_inner->writeAllReading(header.bytes(), readWhileWriting); !r) {
            return r;
        }
        return m_inner->writeAllReading(data, readWhileWriting);
    }
    std::array<std::uint8_t, kWsMaxFrameHeaderLength + kWsJoinedFrameLimit> abyFrame;
    std::memcpy(abyFrame.data(), header.m_aby.data(), header.m_uSize);
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) {
        std::memcpy(abyFrame.data() + header.m_uSize, data.data(), data.size());
    }
    const std::size_t uFrame = header.m_uSize + data.size();
    // The result is held instead of returned at once, so that the buffer is wiped after a failed
    // write too.
    auto r = m_inner->writeAllReading(std::span<const std::uint8_t>(abyFrame.data(), uFrame),
                                      readWhileWriting);
    // A plain memset on a buffer about to go out of scope could be optimised away; OPENSSL_cleanse
    // is not. Only the first uFrame bytes were ever filled, so only they are wiped.
    OPENSSL_cleanse(abyFrame.data(), uFrame);
    return r;
}

}  // namespace platform
