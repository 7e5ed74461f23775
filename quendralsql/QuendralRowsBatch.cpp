/*
 * Turns the rows of a batch, bound by the host or read from an imported file, into typed values
 * and works out one metadata entry per column. A first pass goes row by row: it converts declared
 * parameters, replaces long values by deferred LOBs and, when a value brings a new type to its
 * column, walks back to bring the earlier rows to that type. Metadata builds up during this pass,
 * and later rows read it to type their NULLs, so rows must be handled in order. Only then does
 * fitColumns run, because a column's final width and scale are known only after its last row. An
 * error in either pass ends the whole batch.
 */
#include "quendralsql/QuendralRowsBatch.h"

#include <algorithm>
#include <map>

#include "quendralsql/DataTypes.h"
#include "quendralsql/Log.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace sql = platform::sql;

namespace {

const std::map<int, escParamDataTypeMetadata>& declaredTypes(const BindContext& ctx) {
    // The empty map is static because a reference to it is returned, so callers can loop over the
    // result without a null check.
    static const std::map<int, escParamDataTypeMetadata> s_mapNone;
    return ctx.pParameterDataTypes ? *ctx.pParameterDataTypes : s_mapNone;
}

// uParam counts from 1, as the map's keys do, so callers holding a column index pass c + 1. A
// parameter without a declaration yields default metadata, not an error.
escParamDataTypeMetadata declaredFor(const std::map<int, escParamDataTypeMetadata>& mapDeclared,
                                     std::size_t uParam) {
    const auto it = mapDeclared.find(static_cast<int>(uParam));
    return it == mapDeclared.end() ? escParamDataTypeMetadata{} : it->second;
}

// VARCHAR, VARBYTE, XML and JSON: the types that may turn into deferred LOBs.
bool isDeferrable(std::uint16_t uCode) {
    return uCode == kTypeVarchar || uCode == kTypeVarbyte || uCode == kTypeXml ||
           uCode == kTypeJson;
}

// The last test takes every code from kTypeTime to kTypeIntervalSecond, so it depends on the
// numeric order of the type codes. A code added inside that range is widened by fitColumns like a
// CHAR.
bool isFixedWidthText(std::uint16_t uCode) {
    return uCode == kTypeChar || uCode == kTypeByte ||
           (uCode >= kTypeTime && uCode <= kTypeIntervalSecond);
}

Error tooManyValues(const BindContext& ctx, std::size_t k) {
    return makeDriverError(ctx.origin, std::nullopt, "Too many bound parameter values: %v", k);
}

// uRow counts from 0 and is reported from 1; k is the count taken from the first row, which the
// other rows must match.
Error countDiffers(const BindContext& ctx, std::size_t k, std::size_t uRow, std::size_t n) {
    return makeDriverErrorCode(ctx.origin, std::nullopt, kErrBatchParameterCount,
                               "Batch row 1 bound parameter count %v differs from batch row %v "
                               "bound parameter count %v",
                               k, static_cast<std::uint32_t>(uRow + 1), n);
}

// Replaces a present value by a deferred LOB of the type holding its token.
Status defer(const BindContext& ctx, QuendralValue& v, std::uint16_t uLobCode, std::size_t c) {
    // A NULL has no bytes to register, so it changes type even where no registration callback is
    // set, and it uses up no token.
    if (!v.m_bPresent) {
        v = NewQuendralNullLobDeferred(uLobCode);
        return ok();
    }
    // Without the callback there is no way to hand the bytes over outside the row, so a value that
    // has to be deferred becomes a length error naming the parameter from 1.
    if (!ctx.registerDeferredLob)
        return fail(valueTooLongInline(ctx, c + 1, v));
    if (auto st = checkNotInterrupted(ctx); !st)
        return fail(st.error());
    // The bytes must be registered before v is overwritten below, since v is what holds them.
    auto token = ctx.registerDeferredLob(v.m_abyValue);
    if (!token)
        return fail(token.error());
    v = NewQuendralValueLobDeferred(uLobCode, *token);
    return ok();
}

// v becomes a deferred LOB because the same column of the row before is one.
Status deferAfterRowBefore(const BindContext& ctx, std::string_view sOp,
                           std::span<QuendralRow> aRows, std::size_t r, std::size_t c,
                           QuendralValue& v, std::uint16_t uLobCode) {
    // Needs r > 0, because the row before is read here; both callers test that first.
    QSQL_DEBUG(ctx.uLogMask,
               "%v: Updating data type %v to %v: row=%v col=%v new uCookedDataType=%v old "
               "uCookedDataType=%v new uByteCount %v",
               sOp, v.m_uCookedDataType, uLobCode, r, c + 1, v.m_uCookedDataType,
               aRows[r - 1][c].m_uCookedDataType, v.ByteCount());
    return defer(ctx, v, uLobCode, c);
}

// The deferred-LOB rules of one value: by its own length, then because the
// same column of the row before is a deferred LOB of its type.
Status applyDeferral(const BindContext& ctx, std::string_view sOp, std::span<QuendralRow> aRows,
                     std::size_t r, std::size_t c, QuendralValue& v) {
    // The code is read before any change, as defer replaces v and its type code with it. A value
    // that is already a deferred LOB is not deferrable and passes through untouched.
    const std::uint16_t uCode = v.m_uCookedDataType;
    if (!isDeferrable(uCode))
        return ok();
    const std::uint16_t uLobCode = deferredLobDataType(uCode);
    if (useDeferredLob(v))
        return defer(ctx, v, uLobCode, c);
    // Looking at one row back is enough: once a column turns deferred, each later deferrable value
    // of that type follows in turn, so a short text after a long one is deferred too and the
    // column keeps one type.
    if (r > 0 && aRows[r - 1][c].m_uCookedDataType == uLobCode)
        return deferAfterRowBefore(ctx, sOp, aRows, r, c, v, uLobCode);
    return ok();
}

// The walk back over rows r-1 .. 0 of column c after v brought another type
// than the column's: NULLs take v's type, text or byte values become v's
// deferred-LOB type. Returns false when a row holds a value that cannot
// change; true when the walk passed row 0.
Result<bool> walkBack(const BindContext& ctx, std::string_view sOp, std::span<QuendralRow> aRows,
                      std::size_t r, std::size_t c, const QuendralValue& v) {
    const std::uint16_t uCode = v.m_uCookedDataType;
    const bool bDebug = hasDebugLog(ctx.uLogMask);
    const auto logChange = [&](std::string_view sWhat, std::size_t p, const QuendralValue& w) {
        if (bDebug)
            logMsg("DEBUG", formatText("%v: Updating %v: row=%v col=%v new uCookedDataType=%v old "
                                       "uCookedDataType=%v new uByteCount %v new uScale %v",
                                       sOp, sWhat, p + 1, c + 1, uCode, w.m_uCookedDataType,
                                       v.ByteCount(), v.Scale()));
    };
    // The test compares p with 0 before the decrement takes effect, so the unsigned index visits
    // r-1 down to 0 and stops without wrapping. Rows changed before the walk meets an unchangeable
    // value stay changed.
    for (std::size_t p = r; p-- > 0;) {
        QuendralValue& w = aRows[p][c];
        logChange("null value", p, w);
        if (!w.m_bPresent) {
            logChange("null value", p, w);
            // The NULL also takes v's scale and byte count, so it matches the value that set the
            // type. With rows NULL, NULL, 5 the first NULL starts as VARCHAR and the second
            // follows the column; the 5 then turns both into NULLs of its own type.
            w = newQuendralBoundNull(uCode, 0, 0, v.Scale(), v.ByteCount());
            continue;
        }
        // Holds only when v is a deferred LOB and w is the inline form of that same LOB type. A
        // short text in row 0 followed by a long one in row 1 is deferred here after the fact,
        // while a text followed by a number falls through to the return of false.
        if (isDeferredLobType(uCode) && !isDeferredLobType(w.m_uCookedDataType) &&
            deferredLobDataType(w.m_uCookedDataType) == uCode) {
            logChange("data type", p, w);
            if (auto st = defer(ctx, w, uCode, c); !st)
                return fail(st.error());
            continue;
        }
        return false;
    }
    return true;
}

Error typeDiffers(const BindContext& ctx, std::size_t r, std::size_t c, const QuendralValue& v,
                  std::uint16_t uColumnCode) {
    return makeDriverErrorCode(
        ctx.origin, std::nullopt, kErrBatchTypeMismatch,
        "Batch row %v bound parameter %v type %v (%v) differs from batch row 1 type %v (%v)",
        static_cast<std::uint32_t>(r + 1), c + 1, dataTypeInfo(v.m_uCookedDataType).sTypeName,
        v.m_uCookedDataType, dataTypeInfo(uColumnCode).sTypeName, uColumnCode);
}

// The host row with its escape-declared parameters converted.
Result<std::vector<sql::Value>> convertDeclared(const BindContext& ctx,
                                                std::span<const sql::Value> aHostRow,
                                                std::span<bindMetadata> aMetadata) {
    // The host row is read-only, so declared parameters are replaced in a copy; the undeclared
    // ones go through as they were.
    std::vector<sql::Value> aRow(aHostRow.begin(), aHostRow.end());
    for (const auto& [nParam, declared] : declaredTypes(ctx)) {
        // Declared numbers count from 1. The test for less than 1 comes first, because a negative
        // number cast to an unsigned size would turn into a huge one.
        if (nParam < 1 || static_cast<std::size_t>(nParam) > aRow.size())
            return fail(makeDriverError(ctx.origin, std::nullopt,
                                        "Parameter number %v specified in the quendral_parameter "
                                        "escape function exceeds the parameter count %v",
                                        nParam, aRow.size()));
        sql::Value& value = aRow[static_cast<std::size_t>(nParam) - 1];
        if (auto st = validateMappedValue(ctx.origin, nParam, declared.m_uDataType, value,
                                          {ctx.uLogMask, ctx.sSubject});
            !st)
            return fail(st.error());
        // The converted value is wrapped as a host value again, so that it goes through
        // convertHostValue like the undeclared ones. The metadata passed along is what the earlier
        // rows have built up for this column; without a converter the validated host value is
        // kept.
        if (ctx.convertMappedValue)
            value = sql::Value(sql::TypedPtr(std::make_shared<const QuendralValue>(
                ctx.convertMappedValue(declared, aMetadata[nParam - 1], value))));
    }
    return aRow;
}

// One host value of row r as a typed value; a NULL follows its row.
Result<QuendralValue> convertHostValue(const BindContext& ctx, const sql::Value& hv, std::size_t r,
                                       std::size_t c, const bindMetadata& bm) {
    if (hv.isNull()) {
        // Row 0 has no column type to follow yet, so its NULL starts as VARCHAR, and walkBack
        // retypes it if a later row brings another type. Later NULLs copy the column's type,
        // precision, scale and width and so cause no type change.
        if (r == 0)
            return NewQuendralNullVarchar();
        return newQuendralBoundNull(bm.m_uCookedDataType, bm.m_uPrecision, 0, bm.m_uScale,
                                    bm.m_uByteCount);
    }
    std::optional<QuendralValue> q = quendralValueFromHost(hv, ctx.bWantSIP);
    if (!q)
        return fail(makeDriverError(ctx.origin, std::nullopt,
                                    "Parameter %v is unexpected Vr data type %v", c + 1,
                                    hostTypeName(hv)));
    // A conversion can yield a value that carries its own error, so getting a value back does not
    // yet mean it can be used.
    if (q->m_err)
        return fail(
            makeDriverError(ctx.origin, q->m_err, "Parameter %v is an invalid value", c + 1));
    return std::move(*q);
}

// A CHAR column's present values: the most characters one holds, and
// whether each has as many bytes beyond its characters as every other.
struct CharWidths {
    std::uint64_t uChars = 0;
    bool bOneSurplus = true;
};

CharWidths charWidths(std::span<const QuendralRow> aRows, std::size_t c) {
    CharWidths w;
    // Stays empty until the first present value, which therefore has nothing to differ from. A
    // column of NULLs alone ends with 0 characters and one surplus, so it stays CHAR.
    std::optional<std::uint64_t> uSurplus;
    for (const QuendralRow& row : aRows) {
        const QuendralValue& v = row[c];
        if (!v.m_bPresent)
            continue;
        const std::uint64_t uChars = runeCountUTF8(v.nativeTextView().value_or(""));
        w.uChars = std::max(w.uChars, uChars);
        // Each present value is compared with the one before it, which is enough to show that all
        // agree. For "ab" and "é", each of 2 bytes in UTF-8, the surpluses are 0 and 1, so
        // bOneSurplus turns false and uChars is 2.
        if (uSurplus && *uSurplus != v.ByteCount() - uChars)
            w.bOneSurplus = false;
        uSurplus = v.ByteCount() - uChars;
    }
    return w;
}

// Blanks that bring a CHAR value to its column's byte width are characters
// as well: they keep every value at the column's character width only where
// all values have one surplus of bytes over characters (one byte each, say).
// Else no fixed width holds them all, and the column travels as VARCHAR,
// each value its text padded to the column's characters (a declared CHAR(n)
// value already holds its n characters).
void charColumnAsVarchar(std::span<QuendralRow> aRows, std::size_t c, bindMetadata& m,
                         std::uint64_t uChars) {
    m.m_uCookedDataType = kTypeVarchar;
    m.m_uNullableDataType = kTypeVarchar | 1;
    // Reset because the old width belonged to the CHAR values; the loop finds the longest padded
    // text instead.
    m.m_uByteCount = 0;
    for (QuendralRow& row : aRows) {
        QuendralValue& v = row[c];
        if (!v.m_bPresent) {
            v = NewQuendralNullVarchar();
            continue;
        }
        std::string s(v.nativeTextView().value_or(""));
        // uChars must be the maximum charWidths found over these same rows: a smaller number would
        // make the unsigned subtraction wrap. With uChars 2, "é" gets one blank and becomes 3
        // bytes while "ab" stays at 2, so the column's byte count ends at 3.
        s.append(uChars - runeCountUTF8(s), ' ');
        v = NewQuendralValueVarchar(s);
        m.m_uByteCount = std::max<std::uint64_t>(m.m_uByteCount, s.size());
    }
}

// Phase 2: every value of a column takes the column's width and scale.
Status fitColumns(const BindContext& ctx, std::vector<QuendralRow>& aRows,
                  std::vector<bindMetadata>& aMetadata) {
    for (std::size_t c = 0; c < aMetadata.size(); ++c) {
        bindMetadata& m = aMetadata[c];
        // Rescaling has to come before the widening loop below, as it can still raise the column's
        // byte count and precision.
        if (m.m_uCookedDataType == kTypeDecimal) {
            // Rescaling may need more bytes than any value had: the column
            // takes the widest result before the widths are evened out.
            for (std::size_t r = 0; r < aRows.size(); ++r) {
                QuendralValue& v = aRows[r][c];
                // Only a present decimal with a smaller scale than the column's is rescaled. Going
                // from scale 1 to 3, 12.5 changes from the unscaled 125 to 12500, which no longer
                // fits in one byte.
                if (v.m_uCookedDataType != kTypeDecimal || !v.m_bPresent || m.m_uScale <= v.Scale())
                    continue;
                v.adjustDecimalScale(m.m_uPrecision, m.m_uScale);
                if (v.m_err)
                    return fail(makeDriverError(
                        ctx.origin, v.m_err, "Batch row %v bound parameter %v is an invalid value",
                        static_cast<std::uint32_t>(r + 1), c + 1));
                if (v.ByteCount() > m.m_uByteCount) {
                    m.m_uByteCount = v.ByteCount();
                    // Precision follows the byte count upward and is never lowered, so the two
                    // stay in step when the values are widened below.
                    m.m_uPrecision =
                        std::max(m.m_uPrecision, decimalPrecisionFromByteCount(m.m_uByteCount));
                }
            }
        }
        if (m.m_uCookedDataType == kTypeChar) {
            if (const CharWidths w = charWidths(aRows, c); !w.bOneSurplus) {
                charColumnAsVarchar(aRows, c, m, w.uChars);
                // The column is finished: its values are VARCHAR now and must keep their own
                // lengths.
                continue;
            }
        }
        // NULLs are widened as well, since presence is not tested here. The type tested is the
        // value's own, and types other than the fixed-width ones and DECIMAL keep their length.
        for (QuendralRow& row : aRows) {
            QuendralValue& v = row[c];
            const std::uint16_t uCode = v.m_uCookedDataType;
            if ((isFixedWidthText(uCode) || uCode == kTypeDecimal) &&
                v.ByteCount() < m.m_uByteCount)
                v = v.adjustByteLength(nullptr, m.m_uByteCount,
                                       uCode == kTypeDecimal ? m.m_uPrecision : 0);
        }
    }
    return ok();
}

}  // namespace

namespace {

// The rows rowAt(0 .. uRows - 1), each a span of host values.
template <class RowAt>
Result<BatchValues> validateRows(const BindContext& ctx, std::size_t uRows, RowAt&& rowAt) {
    static constexpr std::string_view kOp = "validateBatchValues";
    TraceScope trace(ctx.uLogMask, kOp);
    trace.enter("%v", ctx.sSubject);
    if (uRows == 0)
        return fail(makeDriverErrorCode(ctx.origin, std::nullopt, kErrEmptyBatch,
                                        "Empty batch contains no rows"));
    // The first row sets the parameter count for the whole batch. Reading it is valid only because
    // an empty batch was turned away above.
    const std::size_t k = rowAt(0).size();
    if (k > kMaxBindValues)
        return fail(tooManyValues(ctx, k));
    const auto& mapDeclared = declaredTypes(ctx);
    BatchValues out;
    out.aMetadata.resize(k);
    out.aRows.reserve(uRows);
    for (std::size_t r = 0; r < uRows; ++r) {
        if (auto st = checkNotInterrupted(ctx); !st)
            return fail(st.error());
        const std::span<const sql::Value> aHostRow = rowAt(r);
        if (aHostRow.size() != k)
            return fail(countDiffers(ctx, k, r, aHostRow.size()));
        // Declared outside the branch because aHost below may be a view of it and is used until
        // the end of the row.
        std::vector<sql::Value> aConverted;
        if (!mapDeclared.empty()) {
            auto conv = convertDeclared(ctx, aHostRow, out.aMetadata);
            if (!conv)
                return fail(conv.error());
            aConverted = std::move(*conv);
        }
        const std::span<const sql::Value> aHost =
            mapDeclared.empty() ? aHostRow : std::span<const sql::Value>(aConverted);
        // The row is added before its values are converted, because applyDeferral and walkBack
        // work on out.aRows. No row is added while the column loop runs, so the reference v stays
        // valid.
        out.aRows.emplace_back(k);
        for (std::size_t c = 0; c < k; ++c) {
            bindMetadata& bm = out.aMetadata[c];
            QSQL_DEBUG(ctx.uLogMask, "validateBatchValues: iParam=%v TypeOf=%v", c,
                       hostTypeName(aHost[c]));
            auto q = convertHostValue(ctx, aHost[c], r, c, bm);
            if (!q)
                return fail(q.error());
            QuendralValue& v = out.aRows[r][c];
            v = std::move(*q);
            // Deferral can change the value's type code, so it has to come before the comparison
            // with the column's type. Otherwise a long text would be compared as VARCHAR and the
            // earlier rows would not be brought to the LOB type.
            if (auto st = applyDeferral(ctx, kOp, out.aRows, r, c, v); !st)
                return fail(st.error());
            // With rows "abc" and 5 the walk stops at "abc" and the batch fails, naming row 2;
            // with NULL and 5 it passes row 0 and the column goes on with the type of the 5.
            if (r > 0 && v.m_uCookedDataType != bm.m_uCookedDataType) {
                auto passed = walkBack(ctx, kOp, out.aRows, r, c, v);
                if (!passed)
                    return fail(passed.error());
                if (!*passed)
                    return fail(typeDiffers(ctx, r, c, v, bm.m_uCookedDataType));
                // The old type's width, precision and scale no longer apply, as the earlier rows
                // are now NULLs or LOBs of the new type. The metadata starts again from v in
                // setBindMetadata below.
                bm = bindMetadata{};
            }
            const LogSubject log{ctx.uLogMask, ctx.sSubject};
            if (auto st = validateQuendralValue(ctx.origin, v, static_cast<int>(c), log); !st)
                return fail(st.error());
            setBindMetadata(v, bm, declaredFor(mapDeclared, c + 1), ctx.bSendSIP, log);
        }
    }
    // Widths are evened out only after the last row, since any row can still raise a column's
    // width or scale.
    if (auto st = fitColumns(ctx, out.aRows, out.aMetadata); !st)
        return fail(st.error());
    return out;
}

// The fields of record r with a declared type, converted as a bound batch's values of the type
// are: each field is the host's text (an empty field its NULL), and the errors are the batch's.
Status convertDeclaredFields(const BindContext& ctx, QuendralRow& record, std::size_t r,
                             std::span<bindMetadata> aMetadata) {
    const auto& mapDeclared = declaredTypes(ctx);
    std::vector<sql::Value> aHost(record.size());
    for (const auto& [nParam, declared] : mapDeclared)
        if (nParam >= 1 && static_cast<std::size_t>(nParam) <= record.size())
            if (const QuendralValue& v = record[static_cast<std::size_t>(nParam) - 1]; v.m_bPresent)
                aHost[static_cast<std::size_t>(nParam) - 1] =
                    sql::Value(v.nativeTextView().value_or(""));
    auto converted = convertDeclared(ctx, aHost, aMetadata);
    if (!converted)
        return fail(converted.error());
    // No range check is needed in this loop: convertDeclared has already failed if any declared
    // number lies outside the record.
    for (const auto& [nParam, declared] : mapDeclared) {
        const auto c = static_cast<std::size_t>(nParam) - 1;
        auto q = convertHostValue(ctx, (*converted)[c], r, c, aMetadata[c]);
        if (!q)
            return fail(q.error());
        // Only declared fields are replaced and validated; the others stay as they were read from
        // the file.
        record[c] = std::move(*q);
        if (auto st = validateQuendralValue(ctx.origin, record[c], static_cast<int>(c),
                                            {ctx.uLogMask, ctx.sSubject});
            !st)
            return fail(st.error());
    }
    return ok();
}

}  // namespace

// The rows are viewed, not copied, so aHostRows must stay alive until the call returns.
Result<BatchValues> validateBatchValues(const BindContext& ctx,
                                        std::span<const std::vector<sql::Value>> aHostRows) {
    return validateRows(ctx, aHostRows.size(),
                        [&](std::size_t r) { return std::span<const sql::Value>(aHostRows[r]); });
}

Result<BatchValues> validateBatchValues(const BindContext& ctx, const sql::Batch& batch) {
    return validateRows(ctx, batch.size(), [&](std::size_t r) { return batch.row(r); });
}

Result<std::vector<bindMetadata>> validateImportedFileValues(const BindContext& ctx,
                                                             std::vector<QuendralRow>& aRows) {
    static constexpr std::string_view kOp = "validateImportedFileValues";
    TraceScope trace(ctx.uLogMask, kOp);
    trace.enter("%v", ctx.sSubject);
    // No rows give a count of 0 and an empty metadata list, whereas a bound batch without rows is
    // an error. The rows are changed in place, so after a failure the caller's rows may be partly
    // converted.
    const std::size_t k = aRows.empty() ? 0 : aRows[0].size();
    if (k > kMaxBindValues)
        return fail(tooManyValues(ctx, k));
    const auto& mapDeclared = declaredTypes(ctx);
    std::vector<bindMetadata> aMetadata(k);
    for (std::size_t r = 0; r < aRows.size(); ++r) {
        if (auto st = checkNotInterrupted(ctx); !st)
            return fail(st.error());
        if (aRows[r].size() != k)
            return fail(countDiffers(ctx, k, r, aRows[r].size()));
        // Declared fields are converted before the column loop, so the length and type tests below
        // see the converted values.
        if (!mapDeclared.empty())
            if (auto st = convertDeclaredFields(ctx, aRows[r], r, aMetadata); !st)
                return fail(st.error());
        for (std::size_t c = 0; c < k; ++c) {
            QuendralValue& v = aRows[r][c];
            bindMetadata& bm = aMetadata[c];
            // The length limit applies to present values only. A NULL or short field is deferred
            // through the second branch, when the row before already holds a deferred CLOB in this
            // column.
            if (v.m_bPresent && v.ByteCount() > kMaxInlineTextBytes) {
                if (auto st = defer(ctx, v, kTypeClobDeferred, c); !st)
                    return fail(st.error());
                QSQL_DEBUG(ctx.uLogMask,
                           "validateImportedFileValues: Updating data type: row=%v col=%v new "
                           "uCookedDataType=%v old uCookedDataType=%v",
                           r + 1, c + 1, kTypeClobDeferred, kTypeVarchar);
            } else if (r > 0 && aRows[r - 1][c].m_uCookedDataType == kTypeClobDeferred) {
                if (auto st = deferAfterRowBefore(ctx, kOp, aRows, r, c, v, kTypeClobDeferred); !st)
                    return fail(st.error());
            }
            // A field that was just deferred differs in type from the column so far, so the walk
            // defers the short texts of the earlier rows as well, and the metadata then starts
            // again from the LOB.
            if (r > 0 && v.m_uCookedDataType != bm.m_uCookedDataType) {
                auto passed = walkBack(ctx, kOp, aRows, r, c, v);
                if (!passed)
                    return fail(passed.error());
                if (*passed)
                    bm = bindMetadata{};
            }
            setBindMetadata(v, bm, declaredFor(mapDeclared, c + 1), ctx.bSendSIP,
                            {ctx.uLogMask, ctx.sSubject});
            QSQL_DEBUG(ctx.uLogMask,
                       "validateImportedFileValues: iBindRow=%v iParam=%v uCookedDataType=%v", r, c,
                       v.m_uCookedDataType);
        }
    }
    // Changes both rows and metadata, so the metadata can be returned only after this step.
    if (auto st = fitColumns(ctx, aRows, aMetadata); !st)
        return fail(st.error());
    return aMetadata;
}

}  // namespace quendralsql
