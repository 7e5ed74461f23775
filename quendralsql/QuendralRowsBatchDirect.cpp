#include "quendralsql/QuendralRowsBatchDirect.h"

#include <bit>
#include <cstring>

#include "quendralsql/DataTypes.h"

namespace quendralsql {

namespace sql = platform::sql;

namespace {

// The type a present host value of the kind travels as, with its width
// (0: the value's own length); none for a kind that needs converting.
struct DirectType {
    std::uint16_t uCode = 0;
    std::uint8_t uWidth = 0;
};

// Asked for every value of a batch: kept inline there.
[[gnu::always_inline]] inline std::optional<DirectType> directType(sql::Kind kind) {
    switch (kind) {
        case sql::Kind::Int8:
            return DirectType{kTypeByteint, 1};
        case sql::Kind::Int16:
            return DirectType{kTypeSmallint, 2};
        case sql::Kind::Int32:
            return DirectType{kTypeInteger, 4};
        case sql::Kind::Int64:
            return DirectType{kTypeBigint, 8};
        case sql::Kind::Float64:
            return DirectType{kTypeFloat, 8};
        case sql::Kind::Text:
            return DirectType{kTypeVarchar, 0};
        case sql::Kind::Bytes:
            return DirectType{kTypeVarbyte, 0};
        default:
            return std::nullopt;
    }
}

// The bytes of a text or byte string; empty for other kinds.
std::span<const std::uint8_t> variableBytes(const sql::Value& v) {
    if (const auto* ps = v.get<std::string>())
        return {reinterpret_cast<const std::uint8_t*>(ps->data()), ps->size()};
    if (const auto* pb = v.get<sql::Bytes>())
        return pb->span();
    return {};
}

bool fitsInline(const sql::Value& v) {
    const std::size_t uSize = variableBytes(v).size();
    return v.kind() == sql::Kind::Bytes ? uSize <= kMaxInlineVarbyteBytes
                                        : uSize <= kMaxInlineTextBytes;
}

// Writes a present fixed-width value (an integer or a double) at the start
// of p.
void putFixed(std::span<std::uint8_t> p, const sql::Value& v) {
    switch (v.kind()) {
        case sql::Kind::Int8:
            p[0] = static_cast<std::uint8_t>(*v.get<std::int8_t>());
            return;
        case sql::Kind::Int16:
            putU16(p, 0, static_cast<std::uint16_t>(*v.get<std::int16_t>()));
            return;
        case sql::Kind::Int32:
            putU32(p, 0, static_cast<std::uint32_t>(*v.get<std::int32_t>()));
            return;
        case sql::Kind::Int64:
            putU64(p, 0, static_cast<std::uint64_t>(*v.get<std::int64_t>()));
            return;
        case sql::Kind::Float64:
            putU64(p, 0, std::bit_cast<std::uint64_t>(*v.get<double>()));
            return;
        default:
            // directBatchMetadata gives a fixed width to these kinds only.
            return;
    }
}

}  // namespace

std::optional<std::vector<bindMetadata>> directBatchMetadata(const BindContext& ctx,
                                                             const sql::Batch& batch) {
    if (ctx.pParameterDataTypes && !ctx.pParameterDataTypes->empty())
        return std::nullopt;
    const std::size_t uRows = batch.size();
    if (uRows == 0)
        return std::nullopt;
    const std::size_t k = batch.row(0).size();
    if (k == 0 || k > kMaxBindValues)
        return std::nullopt;
    std::vector<bindMetadata> aMetadata(k);
    for (std::size_t r = 0; r < uRows; ++r) {
        const std::span<const sql::Value> aRow = batch.row(r);
        if (aRow.size() != k)
            return std::nullopt;
        for (std::size_t c = 0; c < k; ++c) {
            const sql::Value& v = aRow[c];
            if (v.isNull())
                continue;
            const std::optional<DirectType> t = directType(v.kind());
            if (!t || !fitsInline(v))
                return std::nullopt;
            bindMetadata& bm = aMetadata[c];
            if (bm.m_uCookedDataType == 0) {
                bm.m_uCookedDataType = t->uCode;
                bm.m_uNullableDataType = static_cast<std::uint16_t>(t->uCode | 1);
                bm.m_uByteCount = t->uWidth;
            } else if (bm.m_uCookedDataType != t->uCode) {
                return std::nullopt;
            }
            if (t->uWidth == 0)
                bm.m_uByteCount = std::max<std::uint64_t>(bm.m_uByteCount, variableBytes(v).size());
        }
    }
    // A column of NULLs only is described as the first row's NULL VARCHAR.
    for (bindMetadata& bm : aMetadata)
        if (bm.m_uCookedDataType == 0) {
            bm.m_uCookedDataType = kTypeVarchar;
            bm.m_uNullableDataType = kTypeVarchar | 1;
        }
    return aMetadata;
}

bool isDirectBatchType(std::uint16_t uCode) {
    for (int k = static_cast<int>(sql::Kind::Null); k <= static_cast<int>(sql::Kind::Uint64List);
         ++k)
        if (const auto t = directType(static_cast<sql::Kind>(k)); t && t->uCode == uCode)
            return true;
    return false;
}

DirectRowsSource::DirectRowsSource(const sql::Batch& batch, std::span<const bindMetadata> aMetadata,
                                   bool bUseLOB, std::size_t uFirstRow, std::size_t uRowCount,
                                   std::span<const std::size_t> auLengths)
    : m_batch(batch),
      m_bUseLOB(bUseLOB),
      m_uFirstRow(uFirstRow),
      m_uRowCount(uRowCount),
      m_auLengths(auLengths) {
    describeColumns(aMetadata);
}

DirectRowsSource::DirectRowsSource(const sql::Batch& batch, std::span<const bindMetadata> aMetadata,
                                   bool bUseLOB, std::span<const std::uint32_t> auRows,
                                   std::int32_t nFirstRowNumber)
    : m_batch(batch),
      m_bUseLOB(bUseLOB),
      m_uRowCount(auRows.size()),
      m_auRows(auRows),
      m_nFirstRowNumber(nFirstRowNumber) {
    describeColumns(aMetadata);
}

void DirectRowsSource::describeColumns(std::span<const bindMetadata> aMetadata) {
    const std::size_t n = aMetadata.size() + (m_nFirstRowNumber ? 1 : 0);
    m_uFixedBody = (n - 1) / 8 + 1 + (m_nFirstRowNumber ? 4 : 0);
    m_aColumns.reserve(aMetadata.size());
    for (const bindMetadata& bm : aMetadata) {
        // VARCHAR and VARBYTE have a 2-byte prefix, the numbers their width.
        const bool bPrefixed = dataTypeInfo(bm.m_uCookedDataType).uPrefixWidth != 0;
        const auto uWidth = static_cast<std::uint8_t>(bPrefixed ? 0 : bm.m_uByteCount);
        m_aColumns.push_back({uWidth});
        m_uFixedBody += bPrefixed ? 2 : uWidth;
    }
}

std::size_t DirectRowsSource::bodyLength(std::span<const sql::Value> aRow) const {
    std::size_t uBody = m_uFixedBody;
    for (std::size_t c = 0; c < aRow.size(); ++c)
        if (m_aColumns[c].uFixedWidth == 0)
            uBody += variableBytes(aRow[c]).size();
    return uBody;
}

std::size_t DirectRowsSource::measureParcel(std::size_t i) const {
    const std::size_t uBody = bodyLength(m_batch.row(batchRow(i)));
    return rowParcelLength(m_bUseLOB, uBody);
}

std::vector<std::size_t> DirectRowsSource::parcelLengths() const {
    std::vector<std::size_t> auLengths(m_uRowCount);
    for (std::size_t i = 0; i < m_uRowCount; ++i)
        auLengths[i] = parcelLength(i);
    return auLengths;
}

// Inlined into writeParcel, its only caller: the per-row path.
[[gnu::always_inline]] inline void DirectRowsSource::writeBody(std::span<std::uint8_t> body,
                                                               std::span<const sql::Value> aRow,
                                                               std::size_t uRow) const {
    const std::size_t n = aRow.size() + (m_nFirstRowNumber ? 1 : 0);
    const std::size_t uIndicators = (n - 1) / 8 + 1;
    std::memset(body.data(), 0, uIndicators);
    std::size_t uAt = uIndicators;
    for (std::size_t c = 0; c < aRow.size(); ++c) {
        const sql::Value& v = aRow[c];
        const std::size_t uWidth = m_aColumns[c].uFixedWidth;
        if (v.isNull()) {
            body[c / 8] |= static_cast<std::uint8_t>(0x80u >> (c % 8));
            const std::size_t uNull = uWidth == 0 ? 2 : uWidth;
            std::memset(body.data() + uAt, 0, uNull);
            uAt += uNull;
        } else if (uWidth != 0) {
            putFixed(body.subspan(uAt), v);
            uAt += uWidth;
        } else {
            const std::span<const std::uint8_t> aby = variableBytes(v);
            putU16(body, uAt, static_cast<std::uint16_t>(aby.size()));
            uAt += 2;
            if (!aby.empty())
                std::memcpy(body.data() + uAt, aby.data(), aby.size());
            uAt += aby.size();
        }
    }
    if (m_nFirstRowNumber)
        putU32(body, uAt,
               static_cast<std::uint32_t>(*m_nFirstRowNumber) + static_cast<std::uint32_t>(uRow));
}

void DirectRowsSource::writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const {
    const std::size_t uRow = batchRow(i);
    const std::span<const sql::Value> aRow = m_batch.row(uRow);
    writeRowParcel(p, uLength, m_bUseLOB,
                   [&](std::span<std::uint8_t> body) { writeBody(body, aRow, uRow); });
}

}  // namespace quendralsql
