#include "quendralsql/QuendralRowsBatchDirect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <typeinfo>

#include "quendralsql/CopyBytes.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValueBlock.h"
#include "quendralsql/QuendralValueText.h"

namespace quendralsql {

namespace sql = platform::sql;

namespace {

// The type a present value travels as, with its width (0: the value's own
// length, or the longest of its column's for a time text); uCode 0 (or
// none) for a value that needs converting or checking.
struct DirectType {
    std::uint16_t uCode = 0;
    std::uint8_t uWidth = 0;
};

// The type of a host kind. Asked for every value of a batch: kept inline
// there.
[[gnu::always_inline]] inline DirectType hostDirectType(sql::Kind kind) {
    switch (kind) {
        case sql::Kind::Int8:
            return {kTypeByteint, 1};
        case sql::Kind::Int16:
            return {kTypeSmallint, 2};
        case sql::Kind::Int32:
            return {kTypeInteger, 4};
        case sql::Kind::Int64:
            return {kTypeBigint, 8};
        case sql::Kind::Float64:
            return {kTypeFloat, 8};
        case sql::Kind::Text:
            return {kTypeVarchar, 0};
        case sql::Kind::Bytes:
            return {kTypeVarbyte, 0};
        default:
            return {};
    }
}

bool isTimeText(std::uint16_t uCode) {
    return uCode >= kTypeTime && uCode <= kTypeTimestampWithTimeZone;
}

bool isFixedText(std::uint16_t uCode) {
    return uCode == kTypeDateANSI || isTimeText(uCode);
}

// The typed item of the host's buffer that v holds, or nullptr: found
// without a dynamic cast.
[[gnu::always_inline]] inline const QuendralHostValue* hostValueOf(const sql::Value& v) {
    const sql::TypedPtr* pp = v.get<sql::TypedPtr>();
    if (pp == nullptr || !*pp)
        return nullptr;
    const sql::TypedValue& t = **pp;
    return typeid(t) == typeid(QuendralHostValue) ? static_cast<const QuendralHostValue*>(&t)
                                                  : nullptr;
}

// The bytes of a value that directBatchMetadata admitted as a typed item.
[[gnu::always_inline]] inline std::span<const std::uint8_t> typedBytes(const sql::Value& v) {
    return static_cast<const QuendralHostValue&>(**v.get<sql::TypedPtr>()).bytes();
}

// The longest NUMBER wire form that travels as it stands (NUMBER's
// description: 19 bytes).
constexpr std::uint32_t kMaxDirectNumberBytes = 19;

// The lengths a TIME, TIMESTAMP, TIME WITH TIME ZONE and TIMESTAMP WITH TIME
// ZONE text may have (timeRanges): bit n set for n bytes.
const std::array<std::uint64_t, 4>& timeTextLengths() {
    static const std::array<std::uint64_t, 4> s_auLengths = [] {
        std::array<std::uint64_t, 4> a{};
        for (std::size_t i = 0; i < a.size(); ++i) {
            const TimeRange r = timeRanges(static_cast<std::uint16_t>(kTypeTime + 4 * i));
            for (std::uint64_t n = 0; n < 64; ++n)
                if ((n >= r.uUnscaledMin && n <= r.uUnscaledMax) ||
                    (r.bScaled && n >= r.uScaledMin && n <= r.uScaledMax))
                    a[i] |= std::uint64_t{1} << n;
        }
        return a;
    }();
    return s_auLengths;
}

// A typed item of the host's buffer that travels as it stands (its type,
// and the length of its bytes in uSize): the checks of validateQuendralValue
// passed, no deferred LOB, nothing to convert. uCode 0: none.
[[gnu::always_inline]] inline DirectType typedDirectType(const QuendralHostValue* pItem,
                                                         bool bWantSIP, std::size_t& uSize) {
    if (pItem == nullptr)
        return {};
    const std::uint16_t uCode = pItem->m_uCookedDataType;
    uSize = pItem->m_uByteCount;
    if (uCode == kTypeNumber)
        return uSize <= kMaxDirectNumberBytes ? DirectType{kTypeNumber, 0} : DirectType{};
    if (!isFixedText(uCode))
        return {};
    // Without statement information the texts travel as VARCHAR.
    if (!bWantSIP)
        return uSize <= kMaxInlineTextBytes ? DirectType{kTypeVarchar, 0} : DirectType{};
    if (uCode == kTypeDateANSI)
        return uSize == 10 ? DirectType{kTypeDateANSI, 10} : DirectType{};
    const std::uint64_t uLengths = timeTextLengths()[(uCode - kTypeTime) / 4];
    return uSize < 64 && ((uLengths >> uSize) & 1) != 0 ? DirectType{uCode, 0} : DirectType{};
}

// The bytes of a text, a byte string or a typed value; empty for other
// kinds.
[[gnu::always_inline]] inline std::span<const std::uint8_t> variableBytes(const sql::Value& v) {
    const sql::Kind kind = v.kind();
    if (kind == sql::Kind::Text) {
        const std::string& s = *v.get<std::string>();
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }
    if (kind == sql::Kind::Bytes)
        return v.get<sql::Bytes>()->span();
    if (kind == sql::Kind::Typed)
        return typedBytes(v);
    return {};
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

// The type a present host value of the batch (of the kind, not a typed
// one) travels as, and (for a type without a fixed width) the length of its
// bytes in uSize; uCode 0: none.
[[gnu::always_inline]] inline DirectType untypedDirectType(const sql::Value& v, sql::Kind kind,
                                                           std::size_t& uSize) {
    const DirectType t = hostDirectType(kind);
    if (kind == sql::Kind::Text) {
        uSize = v.get<std::string>()->size();
        return uSize <= kMaxInlineTextBytes ? t : DirectType{};
    }
    if (kind == sql::Kind::Bytes) {
        uSize = v.get<sql::Bytes>()->size();
        return uSize <= kMaxInlineVarbyteBytes ? t : DirectType{};
    }
    return t;
}

// What setBindMetadata makes of a column's values once all are in: NUMBER's
// fixed description, the time texts' widest length and its scale.
void finishMetadata(bindMetadata& bm) {
    const std::uint16_t uCode = bm.m_uCookedDataType;
    if (uCode == kTypeNumber) {
        bm.m_uByteCount = kMaxDirectNumberBytes;
        bm.m_uPrecision = 128;
        bm.m_uScale = 128;
    } else if (isTimeText(uCode)) {
        bm.m_uPrecision = static_cast<std::uint8_t>(bm.m_uByteCount);
        bm.m_uScale = timeScale(uCode, bm.m_uByteCount);
    }
}

// The type a column the batch's maker told of (every present value of the
// column's kind, a typed one a host item of its code) travels as, with its
// byte count; uCode 0: none (a value needs converting or checking).
DirectType toldDirectType(const sql::BatchColumn& col, bool bWantSIP, std::uint64_t& uByteCount) {
    uByteCount = col.uLongest;
    if (col.kind == sql::Kind::Text)
        return col.uLongest <= kMaxInlineTextBytes ? hostDirectType(col.kind) : DirectType{};
    if (col.kind == sql::Kind::Bytes)
        return col.uLongest <= kMaxInlineVarbyteBytes ? hostDirectType(col.kind) : DirectType{};
    if (col.kind != sql::Kind::Typed) {
        const DirectType t = hostDirectType(col.kind);
        uByteCount = t.uWidth;
        return t;
    }
    const std::uint16_t uCode = col.uTypedCode;
    // The host's number items travel as they stand whatever their length
    // (their maker may leave it out).
    static_assert(kMaxNumberWireBytes <= kMaxDirectNumberBytes);
    if (uCode == kTypeNumber)
        return col.uLongest <= kMaxDirectNumberBytes ? DirectType{kTypeNumber, 0} : DirectType{};
    if (!isFixedText(uCode))
        return {};
    if (!bWantSIP)
        return col.uLongest <= kMaxInlineTextBytes ? DirectType{kTypeVarchar, 0} : DirectType{};
    if (uCode == kTypeDateANSI) {
        uByteCount = 10;
        return col.uLengths == std::uint64_t{1} << 10 ? DirectType{kTypeDateANSI, 10}
                                                      : DirectType{};
    }
    const std::uint64_t uLengths = timeTextLengths()[(uCode - kTypeTime) / 4];
    return (col.uLengths & ~uLengths) == 0 ? DirectType{uCode, 0} : DirectType{};
}

// directBatchMetadata of a batch whose maker told its columns: each column
// described once, from what was told of it.
std::optional<std::vector<bindMetadata>> toldBatchMetadata(
    const BindContext& ctx, std::span<const sql::BatchColumn> aColumns) {
    std::vector<bindMetadata> aMetadata(aColumns.size());
    for (std::size_t c = 0; c < aColumns.size(); ++c) {
        bindMetadata& bm = aMetadata[c];
        if (aColumns[c].kind != sql::Kind::Null) {
            const DirectType t = toldDirectType(aColumns[c], ctx.bWantSIP, bm.m_uByteCount);
            if (t.uCode == 0)
                return std::nullopt;
            bm.m_uCookedDataType = t.uCode;
            bm.m_uNullableDataType = static_cast<std::uint16_t>(t.uCode | 1);
        }
    }
    return aMetadata;
}

// A column of NULLs only is described as the first row's NULL VARCHAR.
void finishColumns(std::vector<bindMetadata>& aMetadata) {
    for (bindMetadata& bm : aMetadata) {
        if (bm.m_uCookedDataType == 0) {
            bm.m_uCookedDataType = kTypeVarchar;
            bm.m_uNullableDataType = kTypeVarchar | 1;
        }
        finishMetadata(bm);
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
    if (batch.columns().size() == k) {
        auto aTold = toldBatchMetadata(ctx, batch.columns());
        if (aTold)
            finishColumns(*aTold);
        return aTold;
    }
    std::vector<bindMetadata> aMetadata(k);
    // Per column, the type and length of its last typed item admitted: an
    // item of both travels as it did, and changes nothing of the column's
    // description. A NUMBER's description does not depend on its length:
    // any NUMBER that fits travels as the one before.
    struct SeenItem {
        std::uint16_t uCode = 0;
        std::uint32_t uSize = 0;
        bool admits(const QuendralHostValue& item) const {
            return item.m_uCookedDataType == uCode &&
                   (item.m_uByteCount == uSize ||
                    (uCode == kTypeNumber && item.m_uByteCount <= kMaxDirectNumberBytes));
        }
    };
    std::vector<SeenItem> aSeen(k);
    for (std::size_t r = 0; r < uRows; ++r) {
        const std::span<const sql::Value> aRow = batch.row(r);
        if (aRow.size() != k)
            return std::nullopt;
        for (std::size_t c = 0; c < k; ++c) {
            const sql::Value& v = aRow[c];
            const sql::Kind kind = v.kind();
            if (kind == sql::Kind::Null)
                continue;
            std::size_t uSize = 0;
            DirectType t;
            if (kind == sql::Kind::Typed) {
                const QuendralHostValue* pItem = hostValueOf(v);
                if (pItem != nullptr && aSeen[c].admits(*pItem))
                    continue;
                t = typedDirectType(pItem, ctx.bWantSIP, uSize);
                if (t.uCode != 0)
                    aSeen[c] = {pItem->m_uCookedDataType, pItem->m_uByteCount};
            } else {
                t = untypedDirectType(v, kind, uSize);
            }
            if (t.uCode == 0)
                return std::nullopt;
            bindMetadata& bm = aMetadata[c];
            if (bm.m_uCookedDataType == 0) {
                bm.m_uCookedDataType = t.uCode;
                bm.m_uNullableDataType = static_cast<std::uint16_t>(t.uCode | 1);
                bm.m_uByteCount = t.uWidth;
            } else if (bm.m_uCookedDataType != t.uCode) {
                return std::nullopt;
            }
            if (t.uWidth == 0)
                bm.m_uByteCount = std::max<std::uint64_t>(bm.m_uByteCount, uSize);
        }
    }
    finishColumns(aMetadata);
    return aMetadata;
}

bool isDirectBatchType(std::uint16_t uCode) {
    for (int k = static_cast<int>(sql::Kind::Null); k <= static_cast<int>(sql::Kind::Uint64List);
         ++k)
        if (hostDirectType(static_cast<sql::Kind>(k)).uCode == uCode && uCode != 0)
            return true;
    return false;
}

bool directTimeTextsFit(const sql::Batch& batch, DirectTimeScale& ts) {
    ts.bAsTheyStand = true;
    // Most texts are already their text at the scale: seen inline.
    const TimeTextShape shape = timeTextShape(ts.uCode, ts.uScale);
    const std::size_t uRows = batch.size();
    for (std::size_t r = 0; r < uRows; ++r) {
        const sql::Value& v = batch.row(r)[ts.uColumn];
        if (v.isNull())
            continue;
        const QuendralHostValue* pItem = hostValueOf(v);
        if (pItem == nullptr || pItem->m_uCookedDataType != ts.uCode)
            return false;
        if (hasTimeTextShape(shape, pItem->m_pby, pItem->m_uByteCount))
            continue;
        const std::span<const std::uint8_t> aby = pItem->bytes();
        const TimeTextFit fit = timeTextFit(
            ts.uCode, {reinterpret_cast<const char*>(aby.data()), aby.size()}, ts.uScale);
        if (fit == TimeTextFit::None)
            return false;
        ts.bAsTheyStand = ts.bAsTheyStand && fit == TimeTextFit::AsItStands;
    }
    return true;
}

DirectRowsSource::DirectRowsSource(const sql::Batch& batch, std::span<const bindMetadata> aMetadata,
                                   bool bUseLOB, std::size_t uFirstRow, std::size_t uRowCount,
                                   std::span<const std::size_t> auLengths)
    : m_batch(batch),
      m_bUseLOB(bUseLOB),
      m_uFirstRow(uFirstRow),
      m_uRowCount(uRowCount),
      m_auLengths(auLengths) {
    describeColumns(aMetadata, {});
}

DirectRowsSource::DirectRowsSource(const sql::Batch& batch, std::span<const bindMetadata> aMetadata,
                                   bool bUseLOB, std::span<const std::uint32_t> auRows,
                                   std::int32_t nFirstRowNumber,
                                   std::span<const DirectTimeScale> aTimeScales)
    : m_batch(batch),
      m_bUseLOB(bUseLOB),
      m_uRowCount(auRows.size()),
      m_auRows(auRows),
      m_nFirstRowNumber(nFirstRowNumber) {
    describeColumns(aMetadata, aTimeScales);
}

void DirectRowsSource::describeColumns(std::span<const bindMetadata> aMetadata,
                                       std::span<const DirectTimeScale> aTimeScales) {
    const std::size_t n = aMetadata.size() + (m_nFirstRowNumber ? 1 : 0);
    m_uFixedBody = (n - 1) / 8 + 1 + (m_nFirstRowNumber ? 4 : 0);
    m_aColumns.reserve(aMetadata.size());
    for (const bindMetadata& bm : aMetadata) {
        // VARCHAR and VARBYTE have a 2-byte prefix, NUMBER a 1-byte one; the
        // numbers and texts their width.
        Column col;
        col.uCode = bm.m_uCookedDataType;
        col.uPrefix = dataTypeInfo(col.uCode).uPrefixWidth;
        if (col.uPrefix != 0) {
            // A NUMBER column's present values are typed items only.
            col.form = col.uCode == kTypeNumber ? Form::Item : Form::Counted;
            col.uNullWidth = col.uPrefix;
        } else {
            col.form = isFixedText(col.uCode) ? Form::Text : Form::Number;
            col.uWidth = col.uNullWidth = static_cast<std::uint32_t>(bm.m_uByteCount);
        }
        m_aColumns.push_back(col);
    }
    for (const DirectTimeScale& ts : aTimeScales) {
        // Every text as long as its text at the scale: copied as it stands
        // (as a text of that width) or rewritten.
        Column& col = m_aColumns[ts.uColumn];
        col.form = ts.bAsTheyStand ? Form::Text : Form::TimeAtScale;
        col.uScale = ts.uScale;
        col.uWidth = static_cast<std::uint32_t>(timeTextAtScaleLength(ts.uCode, ts.uScale));
    }
    // What a row takes whatever its values: a counted column its prefix, the
    // others their present width. Only the columns of a length of their own
    // or of a NULL of another width are seen for a row's length.
    for (std::size_t c = 0; c < m_aColumns.size(); ++c) {
        const Column& col = m_aColumns[c];
        m_uFixedBody += col.uPrefix != 0 ? col.uPrefix : col.uWidth;
        if (col.uPrefix != 0 || col.uNullWidth != col.uWidth)
            m_auSizedColumns.push_back(c);
    }
    useRowBytes();
}

void DirectRowsSource::useRowBytes() {
    // The bytes the batch's maker counted for each row are those of its
    // counted columns when it counted each counted column's and no other
    // column's: then only a NULL of another width than its column's values is
    // seen for a row's length.
    const std::span<const sql::BatchColumn> aTold = m_batch.columns();
    if (aTold.size() != m_aColumns.size() || m_batch.rowBytes().empty())
        return;
    for (std::size_t c = 0; c < m_aColumns.size(); ++c) {
        const sql::BatchColumn& t = aTold[c];
        const bool bBytes =
            t.kind == sql::Kind::Text || t.kind == sql::Kind::Bytes || t.kind == sql::Kind::Typed;
        const bool bCounted = m_aColumns[c].uPrefix != 0;
        if (bBytes && t.bRowBytes != bCounted)
            return;
    }
    m_auRowBytes = m_batch.rowBytes();
    std::erase_if(m_auSizedColumns, [&](std::size_t c) { return m_aColumns[c].uPrefix != 0; });
}

std::size_t DirectRowsSource::bodyLength(std::size_t uRow) const {
    std::size_t uBody = m_uFixedBody;
    if (!m_auRowBytes.empty()) {
        uBody += m_auRowBytes[uRow];
        if (m_auSizedColumns.empty())
            return uBody;
    }
    const std::span<const sql::Value> aRow = m_batch.row(uRow);
    for (const std::size_t c : m_auSizedColumns) {
        const Column& col = m_aColumns[c];
        // A NULL has no bytes; only a time column at its scale may have a
        // NULL of another width than its values.
        if (col.uPrefix != 0)
            uBody += variableBytes(aRow[c]).size();
        else if (aRow[c].isNull())
            uBody = uBody + col.uNullWidth - col.uWidth;
    }
    return uBody;
}

std::size_t DirectRowsSource::measureParcel(std::size_t i) const {
    const std::size_t uBody = bodyLength(batchRow(i));
    return rowParcelLength(m_bUseLOB, uBody);
}

std::vector<std::size_t> DirectRowsSource::parcelLengths() const {
    std::vector<std::size_t> auLengths(m_uRowCount);
    for (std::size_t i = 0; i < m_uRowCount; ++i)
        auLengths[i] = parcelLength(i);
    return auLengths;
}

// A fixed-width text: a shorter time text takes the column's width with
// blanks; a bulk load's time column its text at the column's scale.
inline void DirectRowsSource::writeText(std::uint8_t* p, const Column& col,
                                        std::span<const std::uint8_t> aby) {
    if (col.form == Form::TimeAtScale) {
        putTimeTextAtScale(col.uCode, {reinterpret_cast<const char*>(aby.data()), aby.size()},
                           col.uScale, reinterpret_cast<char*>(p));
        return;
    }
    const std::size_t uBytes = std::min<std::size_t>(aby.size(), col.uWidth);
    copyBytes(p, aby.data(), uBytes);
    for (std::size_t i = uBytes; i < col.uWidth; ++i)
        p[i] = ' ';
}

// Inlined into writeParcel, its only caller: the per-row path.
[[gnu::always_inline]] inline void DirectRowsSource::writeBody(std::span<std::uint8_t> body,
                                                               std::span<const sql::Value> aRow,
                                                               std::size_t uRow) const {
    const std::size_t n = aRow.size() + (m_nFirstRowNumber ? 1 : 0);
    const std::size_t uIndicators = (n - 1) / 8 + 1;
    // Mostly one byte: set in place rather than by a call (a loop would
    // become one).
    if (uIndicators == 1)
        body[0] = 0;
    else
        std::memset(body.data(), 0, uIndicators);
    std::size_t uAt = uIndicators;
    for (std::size_t c = 0; c < aRow.size(); ++c) {
        const sql::Value& v = aRow[c];
        const Column& col = m_aColumns[c];
        if (v.isNull()) {
            body[c / 8] |= static_cast<std::uint8_t>(0x80u >> (c % 8));
            std::memset(body.data() + uAt, 0, col.uNullWidth);
            uAt += col.uNullWidth;
            continue;
        }
        if (col.form == Form::Number) {
            putFixed(body.subspan(uAt), v);
        } else if (col.form == Form::Counted) {
            const std::span<const std::uint8_t> aby = variableBytes(v);
            if (col.uPrefix == 2)
                putU16(body, uAt, static_cast<std::uint16_t>(aby.size()));
            else
                body[uAt] = static_cast<std::uint8_t>(aby.size());
            uAt += col.uPrefix;
            copyBytes(body.data() + uAt, aby.data(), aby.size());
            uAt += aby.size();
            continue;
        } else if (col.form == Form::Item) {
            const std::span<const std::uint8_t> aby = typedBytes(v);
            body[uAt] = static_cast<std::uint8_t>(aby.size());
            copyBytes(body.data() + uAt + 1, aby.data(), aby.size());
            uAt += 1 + aby.size();
            continue;
        } else {
            writeText(body.data() + uAt, col, typedBytes(v));
        }
        uAt += col.uWidth;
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
