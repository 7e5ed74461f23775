#include "quendralsql/QuendralRowsEscParams.h"

#include <limits>
#include <string>

#include "quendralsql/DataTypes.h"

namespace quendralsql {

namespace sql = platform::sql;

namespace {

QuendralValue failedValue(Error err) {
    QuendralValue q;
    q.m_err = std::move(err);
    return q;
}

QuendralValue wrongKind(const sql::Value& v, std::uint16_t uCode) {
    return failedValue(formatError(std::nullopt, "A %v value cannot be converted to %v %v",
                                   hostTypeName(v), dataTypeInfo(uCode).sTypeName, uCode));
}

std::span<const std::uint8_t> bytesOfText(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The integer as a T, refused when it does not fit T's range.
template <class T>
QuendralValue fitInto(std::uint16_t uCode, std::int64_t n, QuendralValue (*make)(T)) {
    constexpr std::int64_t nMin = std::numeric_limits<T>::min();
    constexpr std::int64_t nMax = std::numeric_limits<T>::max();
    if (n < nMin || n > nMax)
        return failedValue(formatError(std::nullopt, "Value %v is outside the range %v to %v of %v",
                                       n, nMin, nMax, dataTypeInfo(uCode).sTypeName));
    return make(static_cast<T>(n));
}

// The integer in a signed type of the declared width, never truncated.
QuendralValue fittedInteger(std::uint16_t uCode, std::int64_t n) {
    switch (uCode) {
        case kTypeByteint:
            return fitInto<std::int8_t>(uCode, n, NewQuendralValueByteint);
        case kTypeSmallint:
            return fitInto<std::int16_t>(uCode, n, NewQuendralValueSmallint);
        case kTypeInteger:
            return fitInto<std::int32_t>(uCode, n, NewQuendralValueInteger);
        default:
            return NewQuendralValueBigint(n);
    }
}

// CHAR and BYTE take the declared byte count when one was declared.
QuendralValue fitted(QuendralValue q, std::uint64_t uByteCount) {
    if (!q.m_bPresent || q.m_err || uByteCount == 0)
        return q;
    return q.adjustByteLength(nullptr, uByteCount, 0);
}

QuendralValue declaredDecimal(const escParamDataTypeMetadata& d, std::string_view s) {
    QuendralValue q = ParseQuendralValueDecimal(s);
    if (q.m_err || !q.m_bPresent)
        return q;
    if (q.Scale() < d.m_uScale) {
        q.adjustDecimalScale(d.m_uPrecision, d.m_uScale);
        return q;
    }
    return q.adjustByteLength(nullptr, 0, d.m_uPrecision);
}

QuendralValue deferredDataset(std::uint16_t uLobCode, sql::Bytes aby,
                              const RegisterDeferredLob& registerDeferredLob) {
    if (!registerDeferredLob)
        return failedValue(
            formatError(std::nullopt, "A dataset value needs a session to be sent as a LOB"));
    auto token = registerDeferredLob(std::move(aby));
    if (!token)
        return failedValue(token.error());
    return NewQuendralValueLobDeferred(uLobCode, *token);
}

QuendralValue fromText(const escParamDataTypeMetadata& d, bindMetadata& bm, const std::string& s,
                       const RegisterDeferredLob& registerDeferredLob) {
    const std::uint16_t uCode = d.m_uDataType;
    switch (uCode) {
        case kTypeVarchar:
        case kTypeLongVarchar:
        case kTypeXml:
        case kTypeJson:
        case kTypeDateANSI:
            return newQuendralValue(uCode, 0, bytesOfText(s));
        case kTypeChar:
            return fitted(NewQuendralValueChar(s), d.m_uByteCount);
        case kTypeFloat:
            return ParseQuendralValueFloat(s);
        case kTypeNumber:
            return ParseQuendralValueNumber(s);
        case kTypeDateInteger:
            return ParseQuendralValueDateInteger(s);
        case kTypeDecimal:
            return declaredDecimal(d, s);
        case kTypePeriodDate:
            return ParseQuendralValuePeriodDate(s);
        case kTypePeriodTime:
            return ParseQuendralValuePeriodTime(s);
        case kTypePeriodTimeWithTimeZone:
            return ParseQuendralValuePeriodTimeWithTimeZone(s);
        case kTypePeriodTimestamp:
            return ParseQuendralValuePeriodTimestamp(s);
        case kTypePeriodTimestampWithTimeZone:
            return ParseQuendralValuePeriodTimestampWithTimeZone(s);
        case kTypeDatasetCsv:
            bm.m_uServerDataType = kTypeDatasetCsv + 1;
            return deferredDataset(kTypeClobDeferred, sql::Bytes::copyOf(s), registerDeferredLob);
        default:
            if (uCode >= kTypeTime && uCode <= kTypeIntervalSecond)
                return newQuendralValue(uCode, 0, bytesOfText(s));
            return {};
    }
}

// The byte types: locators, VARBYTE and LONG VARBYTE hold the bytes as they
// are (the caller admits only those codes here).
QuendralValue fromBytes(const escParamDataTypeMetadata& d, bindMetadata& bm, const sql::Bytes& aby,
                        const RegisterDeferredLob& registerDeferredLob) {
    const std::uint16_t uCode = d.m_uDataType;
    switch (uCode) {
        case kTypeByte:
            return fitted(newQuendralValue(uCode, 0, aby), d.m_uByteCount);
        case kTypeDatasetAvro:
            bm.m_uServerDataType = kTypeDatasetAvro + 1;
            return deferredDataset(kTypeBlobDeferred, aby, registerDeferredLob);
        default:
            return newQuendralValue(uCode, 0, aby);
    }
}

QuendralValue declaredNull(const escParamDataTypeMetadata& d, bindMetadata& bm) {
    const std::uint16_t uCode = d.m_uDataType;
    switch (uCode) {
        case kTypeChar:
        case kTypeByte:
            return newQuendralBoundNull(uCode, 0, 0, 0, d.m_uByteCount);
        case kTypeDecimal:
            return newQuendralBoundNull(uCode, d.m_uPrecision, 0, d.m_uScale, 0);
        case kTypeDatasetAvro:
            bm.m_uServerDataType = kTypeDatasetAvro + 1;
            return NewQuendralNullLobDeferred(kTypeBlobDeferred);
        case kTypeDatasetCsv:
            bm.m_uServerDataType = kTypeDatasetCsv + 1;
            return NewQuendralNullLobDeferred(kTypeClobDeferred);
        case kTypeTime:
        case kTypeTimestamp:
        case kTypeTimeWithTimeZone:
        case kTypeTimestampWithTimeZone:
        case kTypePeriodTime:
        case kTypePeriodTimeWithTimeZone:
        case kTypePeriodTimestamp:
        case kTypePeriodTimestampWithTimeZone:
            return newQuendralBoundNull(uCode, 0, 0, d.m_uScale, 0);
        default:
            if (uCode >= kTypeIntervalYear && uCode <= kTypeIntervalSecond)
                return newQuendralBoundNull(uCode, 0, d.m_uIntervalDigits, d.m_uScale, 0);
            // Locators admit no NULL; any other unknown code gives the zero value.
            if (!dataTypeInfo(uCode).bBindable || uCode == kTypeBlobLocator ||
                uCode == kTypeClobLocator || uCode == kTypeXmlLocator || uCode == kTypeJsonLocator)
                return {};
            return newQuendralBoundNull(uCode, 0, 0, 0, 0);
    }
}

// The host value kind admitted for a declared type.
enum class HostKind { Bytes, Integer, Text, None };

HostKind admittedKind(std::uint16_t uCode) {
    switch (uCode) {
        case kTypeBlobLocator:
        case kTypeClobLocator:
        case kTypeXmlLocator:
        case kTypeJsonLocator:
        case kTypeVarbyte:
        case kTypeByte:
        case kTypeLongVarbyte:
        case kTypeDatasetAvro:
            return HostKind::Bytes;
        case kTypeByteint:
        case kTypeSmallint:
        case kTypeInteger:
        case kTypeBigint:
            return HostKind::Integer;
        case kTypeDatasetCsv:
            return HostKind::Text;
        default:
            return dataTypeInfo(uCode).bBindable ? HostKind::Text : HostKind::None;
    }
}

}  // namespace

QuendralValue convertMappedValue(const escParamDataTypeMetadata& declared, bindMetadata& bm,
                                 const sql::Value& v,
                                 const RegisterDeferredLob& registerDeferredLob) {
    const std::uint16_t uCode = declared.m_uDataType;
    if (v.isNull())
        return declaredNull(declared, bm);
    switch (admittedKind(uCode)) {
        case HostKind::Integer: {
            const std::int64_t* pn = v.get<std::int64_t>();
            return pn ? fittedInteger(uCode, *pn) : wrongKind(v, uCode);
        }
        case HostKind::Text: {
            const std::string* ps = v.get<std::string>();
            return ps ? fromText(declared, bm, *ps, registerDeferredLob) : wrongKind(v, uCode);
        }
        case HostKind::Bytes: {
            const sql::Bytes* paby = v.get<sql::Bytes>();
            return paby ? fromBytes(declared, bm, *paby, registerDeferredLob) : wrongKind(v, uCode);
        }
        case HostKind::None:
            break;
    }
    return {};
}

}  // namespace quendralsql
