// Response bundles from hostile message bodies: the parcels are walked as a
// result set is read - a metadata parcel sets up the row decoder, records
// (split ones joined) are decoded with it - and nothing reads outside its
// parcel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quendralsql/QuendralRowsDecode.h"
#include "quendralsql/QuendralRowsMetadata.h"
#include "quendralsql/RequestFlavors.h"
#include "quendralsql/WireProtocol.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pMessage = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    auto views = getParcelHeadersFromCurrent(ByteView(*pMessage));
    if (!views)
        return 0;
    const MetadataOptions opt;
    ResultMetadata md;
    RowDecoder decoder;
    std::vector<QuendralValue> aValues;
    const std::vector<ByteView>& a = *views;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint16_t uFlavor = cookedParcelFlavor(a[i]);
        Status st;
        switch (uFlavor) {
            case PCLDATAINFO:
            case PCLDATAINFOX:
                md.clear();
                st = parseDataInfoParcel(opt, uFlavor, a[i], md);
                break;
            case PCLPREPINFO:
            case PCLPREPINFOX:
                md.clear();
                st = parsePrepInfoParcel(opt, uFlavor, a[i], md);
                break;
            case PCLSTATEMENTINFO:
                md.clear();
                st = parseStatementInfoParcel(opt, a[i], md);
                break;
            case PCLRECORD:
            case PCLMULTIPARTRECORD: {
                auto body = parcelBody(a[i]);
                if (!body)
                    std::abort();  // the walk checked every parcel
                if (decoder.columnCount() != md.m_aColumnMetadata.size()) {
                    decoder = RowDecoder(ErrorOrigin{}, md.m_aColumnMetadata);
                    aValues.assign(decoder.columnCount(), QuendralValue{});
                }
                if (i + 1 < a.size() && cookedParcelFlavor(a[i + 1]) == PCLMULTIPARTRECORD) {
                    auto pJoined = std::make_shared<std::vector<std::uint8_t>>();
                    bool bOk =
                        appendRecordPart(ErrorOrigin{}, *pJoined, *body, 1 << 20).has_value();
                    while (bOk && i + 1 < a.size() &&
                           cookedParcelFlavor(a[i + 1]) == PCLMULTIPARTRECORD) {
                        ++i;
                        auto part = parcelBody(a[i]);
                        bOk = part && appendRecordPart(ErrorOrigin{}, *pJoined, *part, 1 << 20);
                    }
                    if (bOk) {
                        const SharedBytes pStore = pJoined;
                        (void)decoder.decode(pStore, ByteView(*pStore), aValues);
                    }
                } else {
                    (void)decoder.decode(pMessage, *body, aValues);
                }
                break;
            }
            default:
                break;
        }
        (void)st;
    }
    return 0;
}
