// Result metadata from hostile parcels: every parser over the same bytes as
// a parcel body, with the column lists kept parallel and the counts bounded
// by the body.
//
// Input: byte 0 selects the options, the rest is the parcel body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quendralsql/QuendralRowsDecode.h"
#include "quendralsql/QuendralRowsMetadata.h"
#include "quendralsql/WireProtocol.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    MetadataOptions opt;
    opt.bQuendralValues = (data[0] & 1) != 0;
    opt.bColumnName = (data[0] & 2) != 0;
    const ByteView body(data + 1, size - 1);
    for (std::uint16_t uFlavor :
         {PCLSTATEMENTINFO, PCLDATAINFO, PCLDATAINFOX, PCLPREPINFO, PCLPREPINFOX}) {
        const Bytes parcel = makeParcel(uFlavor, {body});
        ResultMetadata md;
        Status st;
        if (uFlavor == PCLSTATEMENTINFO)
            st = parseStatementInfoParcel(opt, parcel, md);
        else if (uFlavor == PCLDATAINFO || uFlavor == PCLDATAINFOX)
            st = parseDataInfoParcel(opt, uFlavor, parcel, md);
        else
            st = parsePrepInfoParcel(opt, uFlavor, parcel, md);
        const std::size_t n = md.m_aColumnMetadata.size();
        if (md.m_asColumnNames.size() != n || md.m_atColumnScanTypes.size() != n)
            std::abort();
        // Every described column costs body bytes: no count beyond them.
        if (n + md.m_aParamMetadata.size() > body.size())
            std::abort();
        (void)columnMetadataJson(md.m_aColumnMetadata);
        if (!md.m_aColumnMetadata.empty())
            (void)toText(md.m_aColumnMetadata.front());
        (void)RowDecoder(ErrorOrigin{}, md.m_aColumnMetadata).columnCount();
    }
    return 0;
}
