// Message framing from a hostile stream: the header and body readers of the
// session's socket over a stream that arrives in small pieces, message after
// message until the stream fails, and the readers of a received message (the
// parcel check, the parcel list, the title and the masked dump). A received
// message is exactly its header and its declared body; a protected message
// on a session without a security context is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/ByteSource.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/WireProtocol.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quendralConnection con(std::make_shared<ConParams>());
    fuzzing::ByteSource source(data, size);
    for (int i = 0; i < 64; ++i) {
        // A body declared far longer than the input only makes the reader allocate it and
        // then meet the end of the stream (the tests cover that); skipping it keeps the
        // fuzzer on the framing.
        const std::size_t uAt = source.position();
        if (size - uAt >= kMessageHeaderLength &&
            MessageBodyLength(ByteView(data + uAt, kMessageHeaderLength)) > size - uAt + 65536)
            break;
        auto message = socketReceiveMessage(con, &source, std::nullopt);
        if (!message)
            break;
        const ByteView view(*message);
        if (view.size() != kMessageHeaderLength + MessageBodyLength(view))
            std::abort();
        (void)MessageTitle(view);
        if (maskSecretsForDump(view).size() != view.size())
            std::abort();
        auto parcels = getParcelHeadersFromMessage(view);
        auto checked = checkMessageParcels(view);
        if (parcels.has_value() != checked.has_value())
            std::abort();
        if (parcels) {
            for (ByteView p : *parcels) {
                if (p.data() < view.data() || p.data() + p.size() > view.data() + view.size())
                    std::abort();
                (void)parcelBody(p);
            }
        }
        // Back to the pool, as a reply that was read through goes.
        (void)con.m_pMessageBuffers->share(std::move(*message));
    }
    return 0;
}
