// Walks hostile message bodies: the parcel walker, the per-parcel readers and
// the session-level reply parcels must never read outside the input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/WireProtocol.h"

using namespace quendralsql;

// The session is static, so it is built on the first call and shared by later inputs; whatever the
// parcel processors change in it carries over from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quendralConnection con(std::make_shared<ConParams>());
    const ByteView body(data, size);

    // The unchecked walkers over the raw view.
    (void)unchecked::constrainedParcelBody(body);
    (void)unchecked::peekNextCookedParcelFlavor(body);
    (void)unchecked::remainingBytesAfterParcel(body);
    (void)unchecked::nextParcel(body);

    auto views = getParcelHeadersFromCurrent(body);
    // If the header walk fails, the per-parcel readers are skipped, but the whole-message and
    // cursor passes below still run on the same bytes.
    if (views) {
        for (ByteView v : *views) {
            (void)parcelBody(v);
            // Flavors with no case here get only the parcelBody call above.
            switch (cookedParcelFlavor(v)) {
                case PCLSUCCESS:
                    (void)processSuccessParcel(con, v);
                    break;
                case PCLFAILURE:
                case PCLERROR:
                    (void)processErrorParcel(con, std::nullopt, v);
                    break;
                case PCLSTMTSTATUS:
                    (void)processStatementStatusParcel(con, v);
                    break;
                case PCLLSN:
                    (void)processLSNParcel(con, v);
                    break;
                case PCLSECURITYPOLICY:
                    (void)processSecurityPolicyParcel(con, v);
                    break;
                default:
                    break;
            }
        }
    }

    // The same bytes as the body of a whole reply.
    Bytes message = makeMessage(kClassResponse, kKindStart, 1, 0, 0, kCharsetUTF8, {});
    // The header was made with no body parts, so the length has to be set after the insert: a
    // 10-byte input gives a body length of 10, and an empty one gives 0.
    message.insert(message.end(), body.begin(), body.end());
    setMessageBodyLength(message, static_cast<std::uint32_t>(size));
    (void)MessageTitle(message);
    (void)processMessageSuccessOrError(con, message, true);
    (void)parseAssignResponse(con, message);
    (void)maskSecretsForDump(message);

    // Termination rests on the cursor: each pass must either consume bytes or make ok() false,
    // since there is no step limit here.
    ParcelCursor cur(body);
    while (cur.ok() && cur.remaining() > 0) {
        (void)cur.deserializeVarchar();
        (void)cur.consumeLong();
    }
    return 0;
}
