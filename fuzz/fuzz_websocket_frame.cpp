// Fuzzes the WebSocket frame-header decoder and the frame reader on top of
// it with hostile gateway bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz/ByteSource.h"
#include "platform/WebSocket.h"

namespace {

// 65536, used as the payload limit for the header decoder and as both the frame and message limits
// of the reader.
constexpr std::uint64_t kBound = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);

    // Every prefix decodes consistently.
    for (std::size_t len = 0; len <= std::min<std::size_t>(size, platform::kWsMaxFrameHeaderLength);
         ++len) {
        // A refused prefix is an acceptable result; only a successful decode has its claims
        // checked.
        auto dec = platform::decodeWebSocketFrameHeader(in.first(len), kBound);
        if (!dec) {
            continue;
        }
        if (dec->m_bComplete) {
            const auto& h = dec->m_header;
            // A complete header must fit in the prefix given, so a claimed length of 4 from 3
            // octets aborts.
            if (h.m_uHeaderLength > len || h.m_uHeaderLength > platform::kWsMaxFrameHeaderLength ||
                h.m_uPayloadLength > kBound) {
                std::abort();
            }
            // The encoder is given only a payload length, so only unmasked final binary frames are
            // compared; a masked header also carries a 4-byte key.
            if (!h.m_bMasked && h.m_uOpcode == platform::kWsOpBinary && h.m_bFin) {
                // Re-encoding gives a header of no greater length.
                if (platform::encodeWebSocketFrameHeader(h.m_uPayloadLength).m_uSize >
                    h.m_uHeaderLength) {
                    std::abort();
                }
            }
        } else if (dec->m_uNeeded <= len || dec->m_uNeeded > platform::kWsMaxFrameHeaderLength) {
            // An incomplete result must ask for more than it was given: with len 1, a need of 1
            // aborts and 2 passes.
            std::abort();
        }
    }

    // The stateful reader in both modes never reads past its bounds.
    for (int mode = 0; mode < 2; ++mode) {
        // Each mode gets its own connection and source, so both read the input from its beginning.
        platform::WebSocketOptions opts;
        opts.m_uMaxFrameLength = kBound;
        opts.m_uMaxMessageLength = kBound;
        platform::WebSocketConnection ws(std::make_unique<fuzzing::ByteSource>(data, size), opts);
        std::uint8_t buf[97];
        // Caps the work when reads keep succeeding: at most 4096 calls, or 4096 * 97 = 397312
        // bytes in mode 0.
        for (int i = 0; i < 4096; ++i) {
            if (mode == 0) {
                auto n = ws.read(buf);
                if (!n) {
                    break;
                }
            } else {
                auto m = ws.readMessage();
                if (!m) {
                    break;
                }
                if (m->size() > kBound) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
