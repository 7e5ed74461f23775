/*
 * Turns one row of host values into typed values in place and folds each value's type and sizes
 * into a record that describes its parameter. validateBindValues drives the work in two passes.
 * The first covers the parameters with a declared type: validateMappedValue checks the host kind,
 * and an optional callback converts the value. The second takes each value through
 * quendralValueFromHost, swaps an over-long one for a deferred LOB token, and then runs
 * validateQuendralValue before setBindMetadata, whose arithmetic relies on lengths already
 * checked. The functions share no mutable state; what they need from the session comes through
 * BindContext.
 */
#include "quendralsql/QuendralRowsBind.h"

#include <algorithm>
#include <memory>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValueBlock.h"

namespace quendralsql {

namespace sql = platform::sql;

namespace {

// A closed range over the codes: any number between the two ends counts as an interval type, so
// the test relies on the interval codes lying together.
bool isIntervalType(std::uint16_t uCode) {
    return uCode >= kTypeIntervalYear && uCode <= kTypeIntervalSecond;
}

bool isTimeTextType(std::uint16_t uCode) {
    return uCode >= kTypeTime && uCode <= kTypeTimestampWithTimeZone;
}

// The 18 codes whose typed values travel as text without statement information.
bool travelsAsText(std::uint16_t uCode) {
    return uCode == kTypeDateANSI || isTimeTextType(uCode) || isIntervalType(uCode);
}

bool inRange(std::uint64_t u, std::uint64_t uMin, std::uint64_t uMax) {
    return u >= uMin && u <= uMax;
}

// Keeps the larger of the two. The fields are unsigned, so a candidate of 0 never changes anything
// and can stand for "nothing to add".
template <class T>
void raise(T& uField, T uCandidate) {
    if (uCandidate > uField)
        uField = uCandidate;
}

// Moves the value into a shared const object, so copies of the resulting host value can share it
// but cannot alter it through that pointer.
sql::Value typed(QuendralValue v) {
    return sql::Value(sql::TypedPtr(std::make_shared<const QuendralValue>(std::move(v))));
}

}  // namespace

std::optional<QuendralValue> quendralValueFromHost(const sql::Value& v, bool bWantSIP) {
    switch (v.kind()) {
        // A plain NULL carries no type of its own, so it is described as VARCHAR unless a
        // conversion has already set the parameter's type code.
        case sql::Kind::Null:
            return NewQuendralNullVarchar();
        case sql::Kind::Int8:
            return NewQuendralValueByteint(*v.get<std::int8_t>());
        case sql::Kind::Int16:
            return NewQuendralValueSmallint(*v.get<std::int16_t>());
        case sql::Kind::Int32:
            return NewQuendralValueInteger(*v.get<std::int32_t>());
        case sql::Kind::Int64:
            return NewQuendralValueBigint(*v.get<std::int64_t>());
        case sql::Kind::Float64:
            return NewQuendralValueFloat(*v.get<double>());
        case sql::Kind::Text:
            return NewQuendralValueVarchar(*v.get<std::string>());
        case sql::Kind::Bytes: {
            // Shares the host's bytes.
            QuendralValue q;
            // Presence is set apart from the bytes, so an empty byte string still counts as a
            // value and not as NULL.
            q.m_bPresent = true;
            q.m_uCookedDataType = kTypeVarbyte;
            q.m_abyValue = *v.get<sql::Bytes>();
            return q;
        }
        case sql::Kind::Typed: {
            // Two typed forms are tried in turn. The optional is declared outside the if because p
            // may point into it and is still read by the returns below.
            const QuendralValue* p = v.typed<QuendralValue>();
            // A typed item of the host's buffer: the value it stands for.
            std::optional<QuendralValue> item;
            if (const auto* pItem = p ? nullptr : v.typed<QuendralHostValue>())
                p = &item.emplace(pItem->value());
            if (p == nullptr)
                return std::nullopt;
            // The error test comes first so that a value that failed to parse reaches the caller
            // with its m_err, which validateBindValues reports with the parameter number, instead
            // of being rewritten as text.
            if (p->m_err || bWantSIP || !travelsAsText(p->m_uCookedDataType))
                return *p;
            // Both outcomes are VARCHAR, so a parameter keeps the same type code whether its time
            // or interval value is present or NULL.
            return p->m_bPresent ? NewQuendralValueVarchar(p->String()) : NewQuendralNullVarchar();
        }
        default:
            return std::nullopt;
    }
}

std::string toText(const bindMetadata& bm) {
    return formatText(
        "{CookedDataType:%v NullableDataType:%v ByteCount:%v Precision:%v Scale:%v "
        "IntervalDigits:%v ServerDataType:%v}",
        bm.m_uCookedDataType, bm.m_uNullableDataType, bm.m_uByteCount, bm.m_uPrecision, bm.m_uScale,
        bm.m_uIntervalDigits, bm.m_uServerDataType);
}

std::string toText(const escParamDataTypeMetadata& m) {
    return formatText("{DataType:%v IntervalDigits:%v ByteCount:%v Precision:%v Scale:%v}",
                      m.m_uDataType, m.m_uIntervalDigits, m.m_uByteCount, m.m_uPrecision,
                      m.m_uScale);
}

bool useDeferredLob(const QuendralValue& v) {
    if (!v.m_bPresent)
        return false;
    const std::uint64_t uLength = v.m_abyValue.size();
    switch (v.m_uCookedDataType) {
        case kTypeVarchar:
        case kTypeXml:
        case kTypeJson:
            // The limit itself still travels inline: 32,000 bytes stay in the row and 32,001 do
            // not. The length is in bytes, not characters.
            return uLength > kMaxInlineTextBytes;
        case kTypeVarbyte:
            return uLength > kMaxInlineVarbyteBytes;
        // Other types are never deferred, however long; their length is left to
        // validateQuendralValue.
        default:
            return false;
    }
}

Status validateQuendralValue(const ErrorOrigin& origin, const QuendralValue& v, int iParam,
                             const LogSubject& log) {
    TraceScope trace(log.uLogMask, "validateQuendralValue");
    trace.enter("%v", log.sSubject);
    const std::uint16_t uCode = v.m_uCookedDataType;
    const DataTypeInfo info = dataTypeInfo(uCode);
    const int nParam = iParam + 1;
    const std::uint64_t uByteCount = v.ByteCount();
    if (!info.bBindable)
        return fail(makeDriverError(origin, std::nullopt,
                                    "Parameter %v has unsupported SQL data type %v %v", nParam,
                                    info.sTypeName, uCode));
    // The limit is the largest length the prefix can express. A 300-byte value is too large for a
    // type with a one-byte prefix, but passes this test for any other prefix width.
    const std::uint64_t uLimit = info.uPrefixWidth == 1 ? 255 : 65535;
    const auto tooLarge = [&] {
        return fail(makeDriverError(origin, std::nullopt,
                                    "Parameter %v SQL data type %v %v length %v is too large",
                                    nParam, info.sTypeName, uCode, uByteCount));
    };
    const auto invalidLength = [&] {
        return fail(makeDriverError(origin, std::nullopt,
                                    "Parameter %v SQL data type %v %v invalid length %v", nParam,
                                    info.sTypeName, uCode, uByteCount));
    };
    if (uByteCount > uLimit)
        return tooLarge();
    if (uCode == kTypeDecimal) {
        // A DECIMAL is accepted only in these five widths, so a length of 3, for example, is
        // refused as invalid rather than as too large.
        if (uByteCount != 1 && uByteCount != 2 && uByteCount != 4 && uByteCount != 8 &&
            uByteCount != 16)
            return invalidLength();
    } else if (uCode == kTypeNumber) {
        // Only the upper bound is checked, as a NUMBER may be shorter. The same 19 is the size
        // setBindMetadata announces for every NUMBER.
        if (uByteCount > 19)
            return tooLarge();
    } else if (isTimeTextType(uCode) || isIntervalType(uCode)) {
        // There are two separate bands of valid lengths, one without fractional seconds and one
        // with them. The second counts only if the type is scaled, and a length falling between
        // the bands is refused.
        const TimeRange r = timeRanges(uCode);
        if (!inRange(uByteCount, r.uUnscaledMin, r.uUnscaledMax) &&
            !(r.bScaled && inRange(uByteCount, r.uScaledMin, r.uScaledMax)))
            return invalidLength();
    }
    QSQL_DEBUG(log.uLogMask,
               "validateQuendralValue: iParam=%v uCookedDataType=%v sTypeName=%v ByteCount=%v",
               iParam, uCode, info.sTypeName, uByteCount);
    return ok();
}

void setBindMetadata(const QuendralValue& v, bindMetadata& bm,
                     const escParamDataTypeMetadata& declared, bool bSendSIP,
                     const LogSubject& log) {
    TraceScope trace(log.uLogMask, "setBindMetadata");
    if (trace.on()) [[unlikely]]
        trace.enter("%v %v %v", log.sSubject, toText(bm), toText(declared));
    const std::uint64_t bc = v.ByteCount();
    // A code of 0 marks a record that has no type yet. Once the code is set, by an earlier value
    // or by a conversion, it stays, and a later value of another type does not change it.
    if (bm.m_uCookedDataType == 0) {
        bm.m_uCookedDataType = v.m_uCookedDataType;
        // Sets the lowest bit: 448 becomes 449, and a code that is already odd stays as it is.
        bm.m_uNullableDataType = static_cast<std::uint16_t>(v.m_uCookedDataType | 1);
        bm.m_uByteCount = bc;
    }
    const std::uint8_t uValueScale = v.Scale();
    const std::uint8_t uWiderScale = std::max(uValueScale, declared.m_uScale);
    std::uint8_t uScale = 0;
    std::uint64_t uByteCount = bc;
    std::uint8_t uPrecision = 0;
    std::uint16_t uDigits = 0;
    // The cases go by the record's type code, not the value's, so each value folded into a record
    // is measured by the rules of the type fixed first.
    const std::uint16_t uCode = bm.m_uCookedDataType;
    switch (uCode) {
        case kTypeBlobDeferred:
        case kTypeClobDeferred:
        case kTypeXmlDeferred:
            // The value here is only a token, so its own length says nothing about the data; a
            // fixed size is announced instead.
            uByteCount = 2097088000;
            break;
        case kTypeJson:
        case kTypeJsonLocator:
        case kTypeJsonDeferred:
            uByteCount = 16776192;
            break;
        case kTypeVarchar:
        case kTypeVarbyte:
            // With a declared size of 100, a 5-byte value gives 100 and a 120-byte value gives
            // 120. The raise() calls below then keep the largest size seen so far.
            uByteCount = std::max(bc, declared.m_uByteCount);
            break;
        case kTypeLongVarchar:
            uByteCount = std::max<std::uint64_t>(bc, 32000);
            break;
        case kTypeLongVarbyte:
            uByteCount = std::max<std::uint64_t>(bc, 64000);
            break;
        case kTypeDecimal:
            // The scale is the value's own; the declared scale plays no part here, unlike in the
            // time and period cases.
            uScale = uValueScale;
            // A declared precision is the one sent; else the value's width says it.
            uPrecision = declared.m_uDataType == kTypeDecimal && declared.m_uPrecision != 0
                             ? declared.m_uPrecision
                             : decimalPrecisionFromByteCount(bc);
            break;
        case kTypeNumber:
            // Fixed figures, whatever the value holds. 19 bytes is also the most
            // validateQuendralValue lets through, so no checked NUMBER outgrows its description.
            uScale = 128;
            uByteCount = 19;
            uPrecision = 128;
            break;
        case kTypeTime:
        case kTypeTimestamp:
        case kTypeTimeWithTimeZone:
        case kTypeTimestampWithTimeZone:
        case kTypePeriodDate:
        case kTypePeriodTime:
        case kTypePeriodTimeWithTimeZone:
            uScale = uWiderScale;
            // Precision holds the byte length for these types, so after several rows it is that of
            // the longest value. The field has eight bits, so the length must stay below 256.
            uPrecision = static_cast<std::uint8_t>(bc);
            break;
        case kTypePeriodTimestamp:
            uScale = uWiderScale;
            // Size and precision are set to the same fixed figure instead of the value's length;
            // the variant with a time zone below takes four more.
            uByteCount = 20;
            uPrecision = 20;
            break;
        case kTypePeriodTimestampWithTimeZone:
            uScale = uWiderScale;
            uByteCount = 24;
            uPrecision = 24;
            break;
        default:
            if (isIntervalType(uCode) && bSendSIP) {
                const TimeRange r = timeRanges(uCode);
                uScale = uWiderScale;
                // Recovers the count of leading digits from the text length. Without a fraction, a
                // length 2 above the minimum gives 2 + 1 = 3 digits. With scale 3 and a length 3
                // above the scaled minimum, it is 3 - 3 + 2 = 2. The arithmetic is unsigned, so
                // the length must not be below what the formula subtracts.
                const std::uint16_t d =
                    uValueScale > 0
                        ? static_cast<std::uint16_t>(bc - r.uScaledMin - uValueScale + 2)
                        : static_cast<std::uint16_t>(bc - r.uUnscaledMin + 1);
                uDigits = std::max(d, declared.m_uIntervalDigits);
            }
            break;
    }
    // Locals a case left at 0 change nothing here, while uByteCount starts as the value's own
    // length, so types without a case of their own still grow with their longest value.
    raise(bm.m_uScale, uScale);
    raise(bm.m_uByteCount, uByteCount);
    raise(bm.m_uPrecision, uPrecision);
    raise(bm.m_uIntervalDigits, uDigits);
    if (trace.on()) [[unlikely]]
        trace.leave("%v %v", log.sSubject, toText(bm));
}

std::string hostTypeName(const sql::Value& v) {
    return v.isNull() ? std::string("<nil>") : sql::kindName(v);
}

// Looks only at the kind of the host value, not at its content. A declared type that none of the
// groups below names is accepted with a value of any kind.
Status validateMappedValue(const ErrorOrigin& origin, int nParameter, std::uint16_t uDataType,
                           const sql::Value& v, const LogSubject& log) {
    TraceScope trace(log.uLogMask, "validateMappedValue");
    trace.enter("%v", log.sSubject);
    const sql::Kind k = v.kind();
    const std::string_view sTypeName = dataTypeInfo(uDataType).sTypeName;
    switch (uDataType) {
        case kTypeBlobLocator:
        case kTypeClobLocator:
        case kTypeXmlLocator:
        case kTypeJsonLocator:
            // Unlike the other groups, locators do not accept NULL: its kind is not Bytes either,
            // and the message then shows it as <nil>.
            if (k != sql::Kind::Bytes)
                return fail(makeDriverError(
                    origin, std::nullopt, "Parameter %v, locator value must be a byte array not %v",
                    nParameter, hostTypeName(v)));
            return ok();
        case kTypeInteger:
        case kTypeSmallint:
        case kTypeBigint:
        case kTypeByteint:
            // A signed integer of any width, or its decimal text; the
            // conversion refuses a value outside the declared type's range.
            if (k != sql::Kind::Null && k != sql::Kind::Int8 && k != sql::Kind::Int16 &&
                k != sql::Kind::Int32 && k != sql::Kind::Int64 && k != sql::Kind::Text)
                return fail(makeDriverError(origin, std::nullopt,
                                            "Parameter %v, %v value must be a uint64 not a %v",
                                            nParameter, sTypeName, hostTypeName(v)));
            return ok();
        case kTypeDatasetAvro:
        case kTypeVarbyte:
        case kTypeByte:
        case kTypeLongVarbyte:
            if (k != sql::Kind::Null && k != sql::Kind::Bytes)
                return fail(makeDriverError(origin, std::nullopt,
                                            "Parameter %v, %v value must be a byte array not %v",
                                            nParameter, sTypeName, hostTypeName(v)));
            return ok();
        default:
            break;
    }
    // Numeric types such as FLOAT and DECIMAL are in this group too, so a declared FLOAT takes its
    // value as text and refuses a host double.
    const bool bText =
        uDataType == kTypeChar || uDataType == kTypeLongVarchar || uDataType == kTypeFloat ||
        uDataType == kTypeDecimal || uDataType == kTypeDatasetCsv || uDataType == kTypeNumber ||
        uDataType == kTypeDateANSI || uDataType == kTypeDateInteger || isTimeTextType(uDataType) ||
        isIntervalType(uDataType) ||
        (uDataType >= kTypePeriodDate && uDataType <= kTypePeriodTimestampWithTimeZone) ||
        uDataType == kTypeXml || uDataType == kTypeJson;
    if (bText && k != sql::Kind::Null && k != sql::Kind::Text)
        return fail(makeDriverError(origin, std::nullopt,
                                    "Parameter %v %v value must be string not %v", nParameter,
                                    sTypeName, hostTypeName(v)));
    return ok();
}

Error valueTooLongInline(const BindContext& ctx, std::size_t uParam, const QuendralValue& v) {
    return makeDriverErrorCode(
        ctx.origin, std::nullopt, kErrValueTooLongInline,
        "Parameter %v is too long to be sent inline: its %v value of %v bytes is over the limit "
        "of %v bytes for a VARCHAR, XML or JSON value (%v for a VARBYTE value), and %v cannot "
        "upload a longer value",
        uParam, dataTypeInfo(v.m_uCookedDataType).sTypeName, v.m_abyValue.size(),
        kMaxInlineTextBytes, kMaxInlineVarbyteBytes, ctx.sInlineOnly);
}

Status checkNotInterrupted(const BindContext& ctx) {
    // A null context counts as one that never ends.
    if (!ctx.ctx || !ctx.ctx->done())
        return ok();
    return toStatus(makeInterruptError(ctx.origin, ctx.ctx->err(), false));
}

// Works in place and stops at the first error without undoing anything: values before the failing
// one may already be converted, and their long data already registered.
Result<std::vector<bindMetadata>> validateBindValues(const BindContext& ctx,
                                                     std::vector<sql::Value>& aValues) {
    TraceScope trace(ctx.uLogMask, "validateBindValues");
    trace.enter("%v", ctx.sSubject);
    const LogSubject log{ctx.uLogMask, ctx.sSubject};
    const std::size_t n = aValues.size();
    // 65,535 values are accepted and 65,536 are not, which also keeps the casts of the index to
    // int below within range.
    if (n > kMaxBindValues)
        return fail(
            makeDriverError(ctx.origin, std::nullopt, "Too many bound parameter values: %v", n));
    // The records start with type code 0, so setBindMetadata takes the type from the row's own
    // value unless the conversion below fills it in first.
    std::vector<bindMetadata> aMetadata(n);
    // An empty map with static lifetime lets mapDeclared be a reference in both cases, without
    // copying the caller's map.
    static const std::map<int, escParamDataTypeMetadata> s_mapNone;
    const auto& mapDeclared = ctx.pParameterDataTypes ? *ctx.pParameterDataTypes : s_mapNone;

    // This pass must finish before the loop over all values, which then picks up the converted
    // values as typed ones.
    for (const auto& [nParam, declared] : mapDeclared) {
        // Parameter numbers count from 1; 0 and below name no parameter.
        if (nParam < 1 || static_cast<std::size_t>(nParam) > n)
            return fail(makeDriverError(ctx.origin, std::nullopt,
                                        "Parameter number %v specified in the quendral_parameter "
                                        "escape function exceeds the parameter count %v",
                                        nParam, n));
        sql::Value& value = aValues[static_cast<std::size_t>(nParam) - 1];
        if (auto st = validateMappedValue(ctx.origin, nParam, declared.m_uDataType, value, log);
            !st)
            return fail(st.error());
        // The callback gets the parameter's record by reference and may preset its type, which
        // setBindMetadata then keeps. A failed conversion does not stop this pass; it surfaces at
        // the m_err test in the next loop.
        if (ctx.convertMappedValue)
            value = typed(ctx.convertMappedValue(declared, aMetadata[nParam - 1], value));
    }

    for (std::size_t i = 0; i < n; ++i) {
        const int nParam = static_cast<int>(i) + 1;
        QSQL_DEBUG(ctx.uLogMask, "validateBindValues: iParam=%v TypeOf=%v", i,
                   hostTypeName(aValues[i]));
        std::optional<QuendralValue> q = quendralValueFromHost(aValues[i], ctx.bWantSIP);
        if (!q)
            return fail(makeDriverError(ctx.origin, std::nullopt,
                                        "Parameter %v is unexpected Vr data type %v", nParam,
                                        hostTypeName(aValues[i])));
        if (q->m_err)
            return fail(
                makeDriverError(ctx.origin, q->m_err, "Parameter %v is an invalid value", nParam));
        // Must come before the length check: a 70,000-byte VARCHAR would fail there against the
        // limit of 65,535, while the token that replaces it is judged by its own short length.
        if (useDeferredLob(*q)) {
            if (!ctx.registerDeferredLob)
                return fail(valueTooLongInline(ctx, i + 1, *q));
            // Asked once for each long value, just before its bytes are handed over, so an ended
            // call registers no more data.
            if (auto st = checkNotInterrupted(ctx); !st)
                return fail(st.error());
            auto token = ctx.registerDeferredLob(q->m_abyValue);
            if (!token)
                return fail(token.error());
            // The deferred type is derived from the old value's type code, which is read before
            // the assignment replaces that value.
            q = NewQuendralValueLobDeferred(deferredLobDataType(q->m_uCookedDataType), *token);
        }
        if (auto st = validateQuendralValue(ctx.origin, *q, static_cast<int>(i), log); !st)
            return fail(st.error());
        const auto it = mapDeclared.find(nParam);
        // An undeclared parameter gets an all-zero declaration, which never wins a maximum and
        // leaves the DECIMAL precision to the value's width.
        setBindMetadata(*q, aMetadata[i],
                        it == mapDeclared.end() ? escParamDataTypeMetadata{} : it->second,
                        ctx.bSendSIP, log);
        // Comes last because it moves the value out of q, which the check and the description
        // above still read.
        aValues[i] = typed(std::move(*q));
    }
    return aMetadata;
}

}  // namespace quendralsql
