#include "quendralsql/QuendralRowsEscParams.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValueText.h"
#include "quendralsql/Util.h"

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

// A signed integer host value of any width; nothing for other kinds.
std::optional<std::int64_t> hostInteger(const sql::Value& v) {
    const sql::Kind k = v.kind();
    if (k != sql::Kind::Int8 && k != sql::Kind::Int16 && k != sql::Kind::Int32 &&
        k != sql::Kind::Int64)
        return std::nullopt;
    return sql::asInt64Bits(v);
}

// A decimal integer text (an optional sign, digits) in the declared type.
QuendralValue integerFromText(std::uint16_t uCode, std::string_view s) {
    const ParsedNumber<std::int64_t> n = parse10Int64(s);
    if (n.err)
        return failedValue(formatError(n.err, "Invalid %v value %v",
                                       dataTypeInfo(uCode).sTypeName, s));
    return fittedInteger(uCode, n.uValue);
}

// A declared CHAR(n) holds n characters: a shorter text is padded with
// blanks to n characters, a longer one cut after n characters (never inside
// one) where only blanks are cut or the session's mode cuts as the database
// does, and refused in ANSI mode, where the database refuses it.
QuendralValue charFitted(std::string_view s, std::uint64_t uChars, bool bAnsiMode) {
    if (uChars == 0)
        return NewQuendralValueChar(s);
    std::size_t uPos = 0;
    std::uint64_t uCount = 0;
    while (uPos < s.size() && uCount < uChars) {
        uPos += std::max<std::size_t>(1, decodeRuneUTF8(s.substr(uPos)).second);
        ++uCount;
    }
    if (uPos >= s.size())
        return NewQuendralValueChar(std::string(s) + std::string(uChars - uCount, ' '));
    const bool bBlanksOnly = s.find_first_not_of(' ', uPos) == std::string_view::npos;
    if (bAnsiMode && !bBlanksOnly)
        return failedValue(formatError(
            std::nullopt, "A text longer than the %v characters of CHAR(%v) is refused in ANSI mode",
            uChars, uChars));
    return NewQuendralValueChar(s.substr(0, uPos));
}

// BYTE takes the declared byte count when one was declared.
QuendralValue fitted(QuendralValue q, std::uint64_t uByteCount) {
    if (!q.m_bPresent || q.m_err || uByteCount == 0)
        return q;
    return q.adjustByteLength(nullptr, uByteCount, 0);
}

// Digits before the decimal point of a decimal's text, leading zeros left out.
std::size_t integerDigits(std::string_view sText) {
    std::size_t i = sText.find_first_of("123456789");
    const std::size_t uPoint = std::min(sText.find('.'), sText.size());
    return i == std::string_view::npos || i > uPoint ? 0 : uPoint - i;
}

// A declared DECIMAL(p,s) is what goes out: the value is brought to scale s,
// and one that needs more digits after the point than s, or more before it
// than p - s, is refused rather than rounded or sent wider than declared. A
// DECIMAL declared without a precision takes the value as it is written.
QuendralValue declaredDecimal(const escParamDataTypeMetadata& d, std::string_view s) {
    QuendralValue q = ParseQuendralValueDecimal(s);
    if (q.m_err || !q.m_bPresent)
        return q;
    if (d.m_uPrecision == 0) {
        if (q.Scale() < d.m_uScale)
            q.adjustDecimalScale(d.m_uPrecision, d.m_uScale);
        return q;
    }
    const auto outOfType = [&](std::string_view sWhat) {
        return failedValue(formatError(std::nullopt, "Value %v does not fit DECIMAL(%v,%v): %v",
                                       s, d.m_uPrecision, d.m_uScale, sWhat));
    };
    if (q.Scale() > d.m_uScale)
        return outOfType(formatText("it has %v digits after the decimal point", q.Scale()));
    q.adjustDecimalScale(d.m_uPrecision, d.m_uScale);
    if (q.m_err)
        return q;
    if (integerDigits(q.String()) > static_cast<std::size_t>(d.m_uPrecision - d.m_uScale))
        return outOfType(formatText("it has %v digits before the decimal point",
                                    integerDigits(q.String())));
    return q.adjustByteLength(nullptr, 0, d.m_uPrecision);
}

bool hasTimeZone(std::uint16_t uCode) {
    return uCode == kTypeTimeWithTimeZone || uCode == kTypeTimestampWithTimeZone;
}

// The declared type as SQL writes it: DATE, TIME(n), TIMESTAMP(n) WITH TIME ZONE.
std::string declaredTimeName(const escParamDataTypeMetadata& d) {
    const std::uint16_t uCode = d.m_uDataType;
    if (uCode == kTypeDateANSI)
        return "DATE";
    const bool bTimestamp = uCode == kTypeTimestamp || uCode == kTypeTimestampWithTimeZone;
    return formatText("%v(%v)%v", bTimestamp ? "TIMESTAMP" : "TIME", d.m_uScale,
                      hasTimeZone(uCode) ? " WITH TIME ZONE" : "");
}

// Why a text the date and time parsers read is still no value of the declared
// type as it travels: hh:mm:ss with two-digit hours, a fraction after a point
// of at most the declared digits, a zone of at most 14 hours and 59 minutes.
std::string declaredTimeFault(const escParamDataTypeMetadata& d, std::string_view s) {
    const std::uint16_t uCode = d.m_uDataType;
    if (uCode == kTypeDateANSI)
        return {};
    const std::size_t uZone = hasTimeZone(uCode) ? 6 : 0;
    const std::size_t uWhole = timeTextAtScaleLength(uCode, 0) - uZone;
    const std::string_view sLead = s.substr(0, s.size() - uZone);
    if (sLead.size() != uWhole && (sLead.size() < uWhole + 2 || sLead[uWhole] != '.'))
        return uWhole > 8 ? "it is not written YYYY-MM-DD hh:mm:ss[.f]"
                          : "it is not written hh:mm:ss[.f]";
    const std::size_t uDigits = sLead.size() == uWhole ? 0 : sLead.size() - uWhole - 1;
    if (uDigits > d.m_uScale)
        return formatText("it has %v fractional digits", uDigits);
    if (uZone != 0) {
        const std::string_view sZone = s.substr(s.size() - uZone);
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (!digit(sZone[1]) || !digit(sZone[2]) || !digit(sZone[4]) || !digit(sZone[5]))
            return "its zone is not written +hh:mm or -hh:mm";
        const int nHour = (sZone[1] - '0') * 10 + (sZone[2] - '0');
        const int nMinute = (sZone[4] - '0') * 10 + (sZone[5] - '0');
        if (nMinute > 59 || nHour * 60 + nMinute > 14 * 60)
            return "its zone is not -14:00 to +14:00";
    }
    return {};
}

// A declared DATE, TIME(n) or TIMESTAMP(n), with or without a zone, travels
// as its text: one that is no value of the type is refused here, naming the
// type, before anything is sent.
QuendralValue declaredTime(const escParamDataTypeMetadata& d, const std::string& s) {
    const std::uint16_t uCode = d.m_uDataType;
    Result<std::vector<std::uint8_t>> parsed = [&] {
        switch (uCode) {
            case kTypeDateANSI:
                return parseIntegerDate(s);
            case kTypeTime:
                return parseBinaryTime(s);
            case kTypeTimestamp:
                return parseBinaryTimestamp(s);
            case kTypeTimeWithTimeZone:
                return parseBinaryTimeWithTimeZone(s);
            default:
                return parseBinaryTimestampWithTimeZone(s);
        }
    }();
    if (!parsed)
        return failedValue(formatError(parsed.error(), "Value %v is not a valid %v", s,
                                       declaredTimeName(d)));
    if (const std::string sFault = declaredTimeFault(d, s); !sFault.empty())
        return failedValue(formatError(std::nullopt, "Value %v is not a valid %v: %v", s,
                                       declaredTimeName(d), sFault));
    return newQuendralValue(uCode, 0, bytesOfText(s));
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
                       const RegisterDeferredLob& registerDeferredLob, bool bAnsiMode) {
    const std::uint16_t uCode = d.m_uDataType;
    switch (uCode) {
        case kTypeVarchar:
        case kTypeLongVarchar:
        case kTypeXml:
        case kTypeJson:
            return newQuendralValue(uCode, 0, bytesOfText(s));
        case kTypeDateANSI:
        case kTypeTime:
        case kTypeTimestamp:
        case kTypeTimeWithTimeZone:
        case kTypeTimestampWithTimeZone:
            return declaredTime(d, s);
        case kTypeChar:
            return charFitted(s, d.m_uByteCount, bAnsiMode);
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
                                 const RegisterDeferredLob& registerDeferredLob, bool bAnsiMode) {
    const std::uint16_t uCode = declared.m_uDataType;
    if (v.isNull())
        return declaredNull(declared, bm);
    switch (admittedKind(uCode)) {
        case HostKind::Integer: {
            if (const std::string* ps = v.get<std::string>())
                return integerFromText(uCode, *ps);
            const std::optional<std::int64_t> n = hostInteger(v);
            return n ? fittedInteger(uCode, *n) : wrongKind(v, uCode);
        }
        case HostKind::Text: {
            const std::string* ps = v.get<std::string>();
            return ps ? fromText(declared, bm, *ps, registerDeferredLob, bAnsiMode)
                      : wrongKind(v, uCode);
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
