// Rows from hostile records: the column types come from the input, the
// record after them; a decoded value always lies inside the record. The
// record is cut into fields exactly when it decodes, and so is the row
// buffer a fetch writes straight from the record, which is, byte for byte,
// the one the decoded typed values give.
//
// Input: byte 0 the column count n (mod 24), then n column descriptions of
// 4 bytes (u16 type code, u8 byte count, u8 scale), then the record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hostapi/HostBuffers.h"
#include "quendralsql/QuendralRowsDecode.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t n = data[0] % 24;
    if (size < 1 + n * 4)
        return 0;
    std::vector<columnMetadata> aColumns(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = data + 1 + i * 4;
        columnMetadata& c = aColumns[i];
        c.M_uRawDataType = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        c.M_uCookedDataType = cookedDataType(c.M_uRawDataType);
        c.M_uByteCount = p[2];
        c.M_uScale = p[3];
    }
    const auto pStore =
        std::make_shared<const std::vector<std::uint8_t>>(data + 1 + n * 4, data + size);
    const RowDecoder decoder(ErrorOrigin{}, aColumns);
    std::vector<QuendralValue> aValues(n);
    std::vector<RowDecoder::Field> aFields(n);
    const bool bDecoded = static_cast<bool>(decoder.decode(pStore, ByteView(*pStore), aValues));
    hostapi::BufferWriter direct;
    if (bDecoded != static_cast<bool>(decoder.slice(ByteView(*pStore), aFields)) ||
        bDecoded != static_cast<bool>(
                        hostapi::appendRecordValues(direct, decoder, ByteView(*pStore), pStore)))
        std::abort();
    if (bDecoded) {
        std::size_t uTotal = 0;
        hostapi::BufferWriter viaValues;
        for (const QuendralValue& v : aValues) {
            uTotal += v.m_abyValue.size();
            (void)v.String();
            (void)v.AsNativeValue();
            hostapi::appendRowValue(viaValues, platform::sql::Value(platform::sql::TypedPtr(
                                                   std::make_shared<const QuendralValue>(v))));
        }
        if (uTotal > pStore->size())
            std::abort();
        if (!std::ranges::equal(direct.bytes(), viaValues.bytes()))
            std::abort();
    }
    // The same record split in two parts and joined.
    std::vector<std::uint8_t> joined;
    const std::size_t uHalf = pStore->size() / 2;
    (void)appendRecordPart(ErrorOrigin{}, joined, ByteView(*pStore).first(uHalf), 64);
    (void)appendRecordPart(ErrorOrigin{}, joined, ByteView(*pStore).subspan(uHalf), 64);
    if (joined.size() > 64)
        std::abort();
    return 0;
}
