/*
 * Holds SQL values as a type code, a scale and big-endian or text bytes, and converts them between
 * caller text, those bytes and native values. Text goes through a parse function that checks it
 * and builds the byte layout, after which newQuendralValue marks the result as present; a NULL
 * instead carries a type and the byte count it would occupy. String and AsNativeValue go the other
 * way and check the byte length before decoding a binary number. Parse failures are returned
 * inside the value in m_err, so that field has to be looked at before the bytes are used. Decimals
 * are handled in 128 bits where possible and by GMP otherwise.
 */
#include "quendralsql/QuendralValue.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "quendralsql/QuendralValueText.h"
#include "quendralsql/Util.h"

namespace quendralsql {

using platform::sql::Bytes;

namespace {

// ---- byte helpers ---------------------------------------------------------------------

std::span<const std::uint8_t> asBytes(std::string_view s) {
    // Neither this nor asText copies anything: the result points at the caller's bytes and must
    // not outlive them.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view asText(std::span<const std::uint8_t> aby) {
    return {reinterpret_cast<const char*>(aby.data()), aby.size()};
}

// Writes the most significant byte first. The value is made unsigned before shifting, so a
// negative number comes out in two's complement: int16 -2 becomes FF FE.
template <class T>
void appendBE(std::vector<std::uint8_t>& a, T v) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (int i = static_cast<int>(sizeof(U)) - 1; i >= 0; --i)
        a.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// The caller has checked that sizeof(T) bytes are there.
template <class T>
T readBE(std::span<const std::uint8_t> aby, std::size_t uOffset = 0) {
    using U = std::make_unsigned_t<T>;
    // The bytes are collected unsigned and turned into T only at the end, so the top bit of the
    // first byte becomes the sign: FF FE read as int16 gives -2.
    U u = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i)
        u = static_cast<U>((u << 8) | aby[uOffset + i]);
    return static_cast<T>(u);
}

std::string hexText(std::span<const std::uint8_t> aby) {
    static constexpr char s_acHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(aby.size() * 2);
    for (std::uint8_t b : aby) {
        s += s_acHex[b >> 4];
        s += s_acHex[b & 0x0F];
    }
    return s;
}

// Formats into a fixed buffer. snprintf returns the length the whole text would have had, so the
// length is capped at 159 characters; a format error gives an empty string.
template <class... A>
std::string printfText(const char* pFormat, A... args) {
    char ac[160];
    const int n = std::snprintf(ac, sizeof ac, pFormat, args...);
    return std::string(
        ac, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof ac - 1));
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An empty text counts as not numeric. The callers rely on this to refuse a missing field, such as
// the fraction in "12:00:00.".
bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// There is no overflow or character check: the text must already have passed allDigits. The
// callers here pass at most four digits.
int digitsValue(std::string_view s) {
    int n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

bool isTextEncodedTime(std::uint16_t uCode) {
    return uCode >= kTypeTime && uCode <= kTypeTimestampWithTimeZone;
}

bool isIntervalCode(std::uint16_t uCode) {
    return uCode >= kTypeIntervalYear && uCode <= kTypeIntervalSecond;
}

// ---- the binary date and time forms -------------------------------------------------

struct DateParts {
    // scanDate fills this with a real calendar date, in a year from 0 to 9999.
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
};

struct TimeParts {
    int nHour = 0;
    int nMinute = 0;
    int nSecond = 0;
    // 0 to 999999, so seconds and microseconds can share one 32-bit count.
    std::uint32_t uMicros = 0;
};

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool isLeapYear(int nYear) {
    return (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
}

// The month indexes the table directly and must be 1 to 12, so scanDate has to check the month
// before it asks for the day limit.
int daysInMonth(int nYear, int nMonth) {
    static constexpr int s_an[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return nMonth == 2 && isLeapYear(nYear) ? 29 : s_an[nMonth - 1];
}

// yyyy-mm-dd exactly; the reason on failure.
std::expected<DateParts, std::string> scanDate(std::string_view s) {
    // The length test comes first because the tests after it read fixed positions. Since the
    // length is exact, one-digit months and trailing blanks are refused too.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !allDigits(s.substr(0, 4)) ||
        !allDigits(s.substr(5, 2)) || !allDigits(s.substr(8, 2)))
        return std::unexpected(std::string("date must be written as YYYY-MM-DD"));
    DateParts d{digitsValue(s.substr(0, 4)), digitsValue(s.substr(5, 2)),
                digitsValue(s.substr(8, 2))};
    if (d.nMonth < 1 || d.nMonth > 12)
        return std::unexpected(std::string("month out of range"));
    if (d.nDay < 1 || d.nDay > daysInMonth(d.nYear, d.nMonth))
        return std::unexpected(std::string("day out of range"));
    return d;
}

// h:mm:ss or hh:mm:ss, then optionally "." or "," and fraction digits (those
// after the ninth are ignored; microseconds are the first six).
std::expected<TimeParts, std::string> scanTime(std::string_view s) {
    // Without a colon, find returns npos, which is neither 1 nor 2, so such a text fails here as
    // well and the substr calls below have a valid position.
    const std::size_t uColon = s.find(':');
    if (uColon != 1 && uColon != 2)
        return std::unexpected(std::string("hour must have one or two digits"));
    if (!allDigits(s.substr(0, uColon)))
        return std::unexpected(std::string("hour must have one or two digits"));
    TimeParts t;
    t.nHour = digitsValue(s.substr(0, uColon));
    std::string_view sRest = s.substr(uColon + 1);
    // What follows the hour must begin with the five characters "mm:ss". The size test has to run
    // first because of the access to sRest[2].
    if (sRest.size() < 5 || sRest[2] != ':' || !allDigits(sRest.substr(0, 2)) ||
        !allDigits(sRest.substr(3, 2)))
        return std::unexpected(std::string("time must be written as HH:MM:SS"));
    t.nMinute = digitsValue(sRest.substr(0, 2));
    t.nSecond = digitsValue(sRest.substr(3, 2));
    if (t.nHour > 23)
        return std::unexpected(std::string("hour out of range"));
    if (t.nMinute > 59)
        return std::unexpected(std::string("minute out of range"));
    // A leap second written as 60 is refused.
    if (t.nSecond > 59)
        return std::unexpected(std::string("second out of range"));
    sRest = sRest.substr(5);
    if (sRest.empty())
        return t;
    if (sRest[0] != '.' && sRest[0] != ',')
        return std::unexpected(std::string("extra text after the seconds"));
    const std::string_view sFraction = sRest.substr(1);
    if (!allDigits(sFraction))
        return std::unexpected(std::string("fraction must be one or more digits"));
    // Takes exactly six digits, with zeros for missing ones, so ".5" gives 500000. Further digits
    // are cut off, not rounded: ".1234567" gives 123456.
    std::uint32_t uMicros = 0;
    for (std::size_t i = 0; i < 6; ++i)
        uMicros = uMicros * 10 +
                  (i < sFraction.size() ? static_cast<std::uint32_t>(sFraction[i] - '0') : 0);
    t.uMicros = uMicros;
    return t;
}

// The date is one signed number, (year - 1900) * 10000 + month * 100 + day. 2024-03-15 becomes
// 1240315; a year before 1900 makes it negative, so 1899-12-31 becomes -8769.
void appendDate(std::vector<std::uint8_t>& a, const DateParts& d) {
    appendBE<std::int32_t>(a, (d.nYear - 1900) * 10000 + d.nMonth * 100 + d.nDay);
}

// Only the seconds and their fraction are in the count; hour and minute travel as bytes of their
// own. 7.5 seconds is 7500000, and the largest value, 59999999, fits easily in 32 bits.
void appendTimeCount(std::vector<std::uint8_t>& a, const TimeParts& t) {
    appendBE<std::uint32_t>(a, static_cast<std::uint32_t>(t.nSecond) * 1000000u + t.uMicros);
}

std::string integerDateText(std::int32_t nDate) {
    char ac[kMaxDateTextBytes];
    return std::string(ac, putIntegerDateText(ac, nDate));
}

// The time of a 6-byte binary time (or the first 4 + hour/minute of a
// timestamp, whose hour and minute sit at other offsets).
std::string clockText(std::uint32_t uCount, int nHour, int nMinute, bool bFraction) {
    // Undoes appendTimeCount: 7500000 splits into 7 seconds and 500000 microseconds.
    const auto uSecond = uCount / 1000000u;
    const auto uMicros = uCount % 1000000u;
    // The fraction is printed with all six digits or not at all; the value's exact scale does not
    // shorten it.
    if (bFraction)
        return printfText("%02d:%02d:%02u.%06u", nHour, nMinute, uSecond, uMicros);
    return printfText("%02d:%02d:%02u", nHour, nMinute, uSecond);
}

// Expects at least six bytes: the count in bytes 0 to 3, then the hour and the minute, as
// parseBinaryTime writes them.
std::string binaryTimeText(std::span<const std::uint8_t> aby, bool bFraction) {
    return clockText(readBE<std::uint32_t>(aby), aby[4], aby[5], bFraction);
}

std::string binaryTimestampText(std::span<const std::uint8_t> aby, bool bFraction) {
    // Layout of the ten bytes: count at 0, year at 4, month at 6, day at 7, hour at 8, minute at
    // 9. parseBinaryTimestamp writes the same order, and the two must change together.
    const auto nYear = readBE<std::int16_t>(aby, 4);
    return printfText("%04d-%02d-%02d ", static_cast<int>(nYear), aby[6], aby[7]) +
           clockText(readBE<std::uint32_t>(aby), aby[8], aby[9], bFraction);
}

// A zone hour byte below 16 is minus that many hours, 16 and above plus
// (byte - 16) hours. The sign comes from the byte, not from the hour, so that
// a zone of minus zero hours (-00:30) keeps its minus sign.
std::string zoneText(std::span<const std::uint8_t> aby) {
    // For example, the bytes 21 and 30 read as +05:30, and 5 and 30 as -05:30.
    const bool bMinus = aby[0] < 16;
    const int nHour = bMinus ? aby[0] : aby[0] - 16;
    return printfText("%c%02d:%02d", bMinus ? '-' : '+', nHour, aby[1]);
}

// ---- the periods ---------------------------------------------------------------------

std::string periodText(std::uint16_t uCode, std::span<const std::uint8_t> aby, bool bFraction) {
    // The two ends lie directly behind each other with no separator byte. The offsets are not
    // checked here, so the caller must first have compared the size with periodWidth, as String
    // does.
    switch (uCode) {
        case kTypePeriodDate:
            return integerDateText(readBE<std::int32_t>(aby)) + "," +
                   integerDateText(readBE<std::int32_t>(aby, 4));
        case kTypePeriodTime:
            return binaryTimeText(aby.subspan(0, 6), bFraction) + "," +
                   binaryTimeText(aby.subspan(6, 6), bFraction);
        case kTypePeriodTimeWithTimeZone:
            return binaryTimeText(aby.subspan(0, 6), bFraction) + zoneText(aby.subspan(6, 2)) +
                   "," + binaryTimeText(aby.subspan(8, 6), bFraction) +
                   zoneText(aby.subspan(14, 2));
        case kTypePeriodTimestamp:
            return binaryTimestampText(aby.subspan(0, 10), bFraction) + "," +
                   binaryTimestampText(aby.subspan(10, 10), bFraction);
        default:  // kTypePeriodTimestampWithTimeZone
            return binaryTimestampText(aby.subspan(0, 10), bFraction) +
                   zoneText(aby.subspan(10, 2)) + "," +
                   binaryTimestampText(aby.subspan(12, 10), bFraction) +
                   zoneText(aby.subspan(22, 2));
    }
}

// Twice the width of one end: 4 bytes for a date, 6 for a time, 10 for a timestamp, and 2 more
// where there is a zone. Zero means that the code is not a PERIOD type.
std::size_t periodWidth(std::uint16_t uCode) {
    switch (uCode) {
        case kTypePeriodDate:
            return 8;
        case kTypePeriodTime:
            return 12;
        case kTypePeriodTimeWithTimeZone:
            return 16;
        case kTypePeriodTimestamp:
            return 20;
        case kTypePeriodTimestampWithTimeZone:
            return 24;
        default:
            return 0;
    }
}

// Carries a failure inside a value instead of throwing. Only m_err is set, so the type code and
// bytes of such a value say nothing.
QuendralValue errorValue(Error err) {
    QuendralValue v;
    v.m_err = std::move(err);
    return v;
}

// The length the end's text would have with a two-digit hour. The scale is
// read from the text length, and the parser also takes a one-digit hour; not
// counting the missing digit would lose the first fraction digit's worth of
// scale (9:05:07.5 would be sent as a time without fraction).
std::size_t twoDigitHourLength(std::string_view sEnd, std::uint16_t uScaleCode) {
    // In a timestamp the hour starts after "yyyy-mm-dd ", at position 11, otherwise at 0. A colon
    // one place after that start means a one-digit hour. "9:05:07.5" has 9 characters and is
    // counted as 10, which timeScale reads as scale 1.
    const bool bTimestamp =
        uScaleCode == kTypeTimestamp || uScaleCode == kTypeTimestampWithTimeZone;
    const std::size_t uHour = bTimestamp ? 11 : 0;
    return sEnd.size() > uHour + 1 && sEnd[uHour + 1] == ':' ? sEnd.size() + 1 : sEnd.size();
}

using EndParser = Result<std::vector<std::uint8_t>> (*)(std::string_view);

// Both ends of a PERIOD text through the end type's parser. uScaleCode is the
// TIME or TIMESTAMP code whose text lengths give each end's scale (0: none).
QuendralValue parsePeriod(std::string_view s, std::uint16_t uCode, EndParser parse,
                          std::uint16_t uScaleCode) {
    // Exactly one comma may occur. The npos test must stay first, because the second search starts
    // at uComma + 1.
    const std::size_t uComma = s.find(',');
    if (uComma == std::string_view::npos || s.find(',', uComma + 1) != std::string_view::npos)
        return errorValue(formatError(std::nullopt, "Period value must contain one comma: %v", s));
    const std::string_view asEnd[2] = {s.substr(0, uComma), s.substr(uComma + 1)};
    std::vector<std::uint8_t> aby;
    std::uint8_t uScale = 0;
    for (std::string_view sEnd : asEnd) {
        // The parser runs before the length is looked at, since a length says something about the
        // scale only if the text has the right form. The first end that fails decides the error.
        auto r = parse(sEnd);
        if (!r)
            return errorValue(r.error());
        aby.insert(aby.end(), r->begin(), r->end());
        // Both ends share one stored scale, so the larger one wins. In "09:00:00,17:30:00.25" the
        // lengths 8 and 11 give scales 0 and 2, and the period gets 2.
        if (uScaleCode != 0)
            uScale = std::max(uScale, timeScale(uScaleCode, twoDigitHourLength(sEnd, uScaleCode)));
    }
    return newQuendralValue(uCode, uScale, aby);
}

// Multiplies by ten uTimes times.
void scaleUp(BigInt& n, unsigned uTimes) {
    // With uTimes of 0 the factor is 1 and the number stays as it is.
    BigInt p;
    mpz_ui_pow_ui(p.get(), 10, uTimes);
    mpz_mul(n.get(), n.get(), p.get());
}

}  // namespace

// ---- accessors ------------------------------------------------------------------------

std::uint64_t QuendralValue::ByteCount() const {
    // For a NULL this is the declared width, since there are no bytes to count.
    return m_bPresent ? m_abyValue.size() : m_uByteCount;
}

std::uint8_t QuendralValue::Scale() const {
    // The scale has three sources. DECIMAL and the binary PERIOD types store it, because their
    // bytes do not show it. TIME and TIMESTAMP derive it from the text length, and intervals count
    // the characters after the point.
    switch (m_uCookedDataType) {
        case kTypeDecimal:
        case kTypePeriodTime:
        case kTypePeriodTimeWithTimeZone:
        case kTypePeriodTimestamp:
        case kTypePeriodTimestampWithTimeZone:
            return m_uScale;
        case kTypeTime:
        case kTypeTimestamp:
        case kTypeTimeWithTimeZone:
        case kTypeTimestampWithTimeZone:
            // This works for a NULL too: ByteCount then returns the width that
            // newQuendralBoundNull computed from the scale.
            return timeScale(m_uCookedDataType, ByteCount());
        case kTypeIntervalDayToSecond:
        case kTypeIntervalHourToSecond:
        case kTypeIntervalMinuteToSecond:
        case kTypeIntervalSecond: {
            // A NULL interval has no text to search for a point, so it falls back on the scale it
            // was created with.
            if (!m_bPresent)
                return m_uScale;
            const std::string_view s = asText(m_abyValue.span());
            const std::size_t uPoint = s.find('.');
            if (uPoint == std::string_view::npos)
                return 0;
            // The count is capped because the result is an 8-bit number; a longer text would
            // otherwise wrap around to a small scale.
            return static_cast<std::uint8_t>(std::min<std::size_t>(s.size() - uPoint - 1, 255));
        }
        default:
            return 0;
    }
}

namespace {

// The types whose text is their bytes.
bool isTextOfBytes(std::uint16_t uCode) {
    // String, nativeTextView and nativeViewKind rest on this set. A type added here has its stored
    // bytes handed out unformatted, so it must not have a binary layout.
    switch (uCode) {
        case kTypeClob:
        case kTypeVarchar:
        case kTypeChar:
        case kTypeLongVarchar:
        case kTypeDateANSI:
        case kTypeXml:
        case kTypeJson:
            return true;
        default:
            return isTextEncodedTime(uCode) || isIntervalCode(uCode);
    }
}

}  // namespace

std::optional<std::string_view> QuendralValue::nativeTextView() const {
    // The text points into m_abyValue and must not outlive those bytes. NULLs, and types whose
    // text would first have to be formatted, give nothing.
    if (!m_bPresent || !isTextOfBytes(m_uCookedDataType) ||
        outboundType(false, m_uCookedDataType).kind != ScanKind::String)
        return std::nullopt;
    return asText(m_abyValue.span());
}

// Looks at the type code alone, so the answer is the same for every value of that type. A type
// delivered as a string gets a view only if its bytes already are that string.
std::optional<ScanKind> QuendralValue::nativeViewKind(std::uint16_t uCookedDataType) {
    const ScanKind kind = outboundType(false, uCookedDataType).kind;
    switch (kind) {
        case ScanKind::String:
            if (!isTextOfBytes(uCookedDataType))
                return std::nullopt;
            return kind;
        case ScanKind::ByteSlice:
        case ScanKind::Int8:
        case ScanKind::Int16:
        case ScanKind::Int32:
        case ScanKind::Int64:
        case ScanKind::Float64:
            return kind;
        default:
            return std::nullopt;
    }
}

std::optional<QuendralValue::NativeView> QuendralValue::nativeView() const {
    if (!m_bPresent)
        return std::nullopt;
    const auto kind = nativeViewKind(m_uCookedDataType);
    const std::span<const std::uint8_t> aby = m_abyValue.span();
    // A value whose length does not suit its kind gets no view, so whoever decodes the view can
    // count on the width. Numbers in it are still in the big-endian form that readBE takes.
    if (!kind || !nativeViewFits(*kind, aby.size()))
        return std::nullopt;
    return NativeView{*kind, aby};
}

std::string QuendralValue::String() const {
    // A VARCHAR holding the text NULL gives the same result, so use m_bPresent, not this text, to
    // detect a NULL.
    if (!m_bPresent)
        return "NULL";
    const std::span<const std::uint8_t> aby = m_abyValue.span();
    const std::uint16_t uCode = m_uCookedDataType;
    if (isTextOfBytes(uCode))
        return std::string(asText(aby));
    // A value whose bytes do not fit its layout (only from malformed input)
    // falls through to the hexadecimal form below.
    switch (uCode) {
        case kTypeFloat:
            if (aby.size() == 8)
                return formatFloat(std::bit_cast<double>(readBE<std::uint64_t>(aby)));
            break;
        case kTypeByteint:
            if (aby.size() == 1)
                return std::to_string(static_cast<std::int8_t>(aby[0]));
            break;
        case kTypeSmallint:
            if (aby.size() == 2)
                return std::to_string(readBE<std::int16_t>(aby));
            break;
        case kTypeInteger:
            if (aby.size() == 4)
                return std::to_string(readBE<std::int32_t>(aby));
            break;
        case kTypeBigint:
            if (aby.size() == 8)
                return std::to_string(readBE<std::int64_t>(aby));
            break;
        case kTypeDecimal:
        case kTypeNumber:
        case kTypeDateInteger: {
            // Up to 16 bytes of unscaled value by hand; the few longer
            // NUMBERs (and DECIMALs from malformed input) through GMP.
            char ac[64];
            // The returned length decides what happens next: up to 64 the text is in the buffer,
            // above that it is the size needed for a second call. kNoValueText means no text was
            // made, and it has to stay greater than the buffer size or the first test would take
            // it for a length.
            const std::size_t uLength = writeValueText(uCode, m_uScale, aby, ac, sizeof ac);
            if (uLength <= sizeof ac)
                return std::string(ac, uLength);
            if (uLength != kNoValueText) {
                std::string sText(uLength, '\0');
                writeValueText(uCode, m_uScale, aby, sText.data(), uLength);
                return sText;
            }
            // A DECIMAL's scale is kept beside its bytes, in m_uScale.
            if (uCode == kTypeDecimal && !aby.empty())
                return formatBigIntWithScale(convertByteSliceToSignedBigInt(aby).get(), m_uScale);
            // A NUMBER carries its scale in front, as a signed 16-bit number, followed by at least
            // one byte of unscaled value. FF FE 05 is 5 with scale -2, so the text is 500.
            if (uCode == kTypeNumber && aby.size() >= 3)
                return formatBigIntWithScale(convertByteSliceToSignedBigInt(aby.subspan(2)).get(),
                                             readBE<std::int16_t>(aby));
            break;
        }
        case kTypePeriodDate:
        case kTypePeriodTime:
        case kTypePeriodTimeWithTimeZone:
        case kTypePeriodTimestamp:
        case kTypePeriodTimestampWithTimeZone:
            // periodText reads at fixed offsets, so this test is what keeps it inside the bytes.
            if (aby.size() == periodWidth(uCode))
                return periodText(uCode, aby, m_uScale != 0);
            break;
        default:
            break;
    }
    // Besides malformed values, this is the regular form for the binary strings, such as BYTE and
    // VARBYTE, and for the locators.
    return hexText(aby);
}

platform::sql::Value QuendralValue::AsNativeValue() const {
    using platform::sql::Value;
    if (!m_bPresent)
        return Value();
    const std::span<const std::uint8_t> aby = m_abyValue.span();
    // The kind for the type code decides the C++ type. A number whose byte length does not match
    // its kind leaves the switch and is returned as its String text instead of being decoded
    // wrongly.
    const ScanType t = outboundType(false, m_uCookedDataType);
    switch (t.kind) {
        case ScanKind::ByteSlice:
            return Value(m_abyValue);
        case ScanKind::Float64:
            if (aby.size() == 8)
                return Value(std::bit_cast<double>(readBE<std::uint64_t>(aby)));
            break;
        case ScanKind::Int8:
            if (aby.size() == 1)
                return Value(static_cast<std::int8_t>(aby[0]));
            break;
        case ScanKind::Int16:
            if (aby.size() == 2)
                return Value(readBE<std::int16_t>(aby));
            break;
        case ScanKind::Int32:
            if (aby.size() == 4)
                return Value(readBE<std::int32_t>(aby));
            break;
        case ScanKind::Int64:
            if (aby.size() == 8)
                return Value(readBE<std::int64_t>(aby));
            break;
        default:
            break;
    }
    return Value(String());
}

// ---- adjusters ------------------------------------------------------------------------

QuendralValue QuendralValue::adjustByteLength(const quendralConnection* /*pConn*/,
                                              std::uint64_t uByteCount,
                                              std::uint8_t uPrecision) const {
    // Works on a copy; the original value keeps its length.
    QuendralValue v = *this;
    if (!m_bPresent) {
        // A NULL has no bytes to pad, so only its declared width changes.
        v.m_uByteCount = uByteCount;
        return v;
    }
    const std::uint16_t uCode = m_uCookedDataType;
    // The fill depends on the type: blanks for fixed-width text, sign bytes for DECIMAL, zero
    // bytes for BYTE. uByteCount is not used for a DECIMAL, whose width follows from uPrecision.
    // Variable-length and other types come back unchanged.
    if (uCode == kTypeChar || isTextEncodedTime(uCode) || isIntervalCode(uCode)) {
        v.m_abyValue = Bytes(
            fixedWidthBytes(asText(m_abyValue.span()), static_cast<std::size_t>(uByteCount), ' '));
    } else if (uCode == kTypeDecimal) {
        v.m_abyValue = Bytes(adjustDecimalLength(m_abyValue.span(), uPrecision, m_uScale));
    } else if (uCode == kTypeByte) {
        v.m_abyValue =
            Bytes(padByteSlice(m_abyValue.span(), static_cast<std::size_t>(uByteCount), 0x00));
    }
    return v;
}

// Changes the value in place. 1.5 is stored as 15 with scale 1; raised to scale 3 it becomes 1500
// with scale 3, the same number. Afterwards m_err has to be checked, since a result that is too
// large is reported only there.
void QuendralValue::adjustDecimalScale(std::uint8_t uPrecision, std::uint8_t uScale) {
    // Lowering the scale would need a division that may lose digits; callers
    // only ever raise it, and a lower target leaves the value as it is
    // rather than silently multiplying it.
    if (!m_bPresent || uScale < Scale())
        return;
    const std::span<const std::uint8_t> aby = m_abyValue.span();
    // The 128-bit route takes the usual lengths. Empty or longer bytes, and products for which
    // scaleUpBy gives no result, go on to GMP below, which also produces the error.
    if (!aby.empty() && aby.size() <= kMaxDecimalWireBytes) {
        // Up to 38 digits in 128 bits; a product of more is refused below.
        if (const auto n = scaleUpBy(readSignedBE(aby), uScale - Scale())) {
            std::uint8_t ab[kMaxDecimalWireBytes];
            const std::size_t uBytes = putMinimalBE(*n, ab);
            m_abyValue = Bytes(adjustDecimalLength({ab, uBytes}, uPrecision, uScale));
            m_uScale = uScale;
            return;
        }
    }
    // n is a separate number, so a refusal below leaves the bytes and the scale as they were.
    BigInt n = convertByteSliceToSignedBigInt(aby);
    scaleUp(n, static_cast<unsigned>(uScale - Scale()));
    // String is called while m_uScale still has its old value, so the message shows the number as
    // it was before scaling.
    if (bigIntDigitCount(n.get()) > 38) {
        m_err = formatError(std::nullopt, "Desired scale %v is too large for decimal value %v",
                            uScale, String());
        return;
    }
    // The bytes and m_uScale only mean something together. Changing one without the other would
    // shift the decimal point.
    m_abyValue = Bytes(adjustDecimalLength(convertBigIntToByteSlice(n.get()), uPrecision, uScale));
    m_uScale = uScale;
}

std::vector<std::uint8_t> adjustDecimalLength(std::span<const std::uint8_t> aby,
                                              std::uint8_t uPrecision, std::uint8_t uScale) {
    // The larger of precision and scale counts, because a scale above the precision needs room for
    // the zeros after the point.
    const std::size_t uWidth = byteCountFromDecimalPrecision(std::max(uPrecision, uScale));
    // Only widens: bytes that already fill the width, or exceed it, are returned whole, since
    // cutting them could change the number.
    if (aby.size() >= uWidth)
        return {aby.begin(), aby.end()};
    // Filling with copies of the sign bit keeps the value. -100 is 9C, and widened to four bytes
    // it is FF FF FF 9C; with zero bytes it would read as 156.
    const std::uint8_t byFill = !aby.empty() && (aby[0] & 0x80) ? 0xFF : 0x00;
    std::vector<std::uint8_t> a(uWidth - aby.size(), byFill);
    a.insert(a.end(), aby.begin(), aby.end());
    return a;
}

// ---- constructors of present values -----------------------------------------------

QuendralValue newQuendralValue(std::uint16_t uCode, std::uint8_t uScale, Bytes aby) {
    // Nothing here checks that the bytes suit the type code; the reading side tests the lengths.
    // m_uByteCount is left alone, because ByteCount takes the size of the bytes once m_bPresent is
    // set.
    QuendralValue v;
    v.m_bPresent = true;
    v.m_uCookedDataType = uCode;
    v.m_uScale = uScale;
    v.m_abyValue = std::move(aby);
    return v;
}

// Goes through copyOf because callers pass views of short-lived memory, such as the stack buffer
// in ParseQuendralValueNumber.
QuendralValue newQuendralValue(std::uint16_t uCode, std::uint8_t uScale,
                               std::span<const std::uint8_t> aby) {
    return newQuendralValue(uCode, uScale, Bytes::copyOf(aby));
}

namespace {

// The text is stored as given, without checking its form. Scale 0 does no harm for TIME and
// TIMESTAMP, as Scale reads theirs from the length: "12:34:56.78" has 11 characters, which gives
// 2.
QuendralValue textValue(std::uint16_t uCode, std::string_view s) {
    return newQuendralValue(uCode, 0, asBytes(s));
}

// The type T fixes the number of bytes written, so the argument must have exactly the width that
// the type code is read back with.
template <class T>
QuendralValue integerValue(std::uint16_t uCode, T n) {
    std::vector<std::uint8_t> a;
    appendBE<T>(a, n);
    return newQuendralValue(uCode, 0, Bytes(std::move(a)));
}

}  // namespace

QuendralValue NewQuendralValueVarchar(std::string_view s) {
    return textValue(kTypeVarchar, s);
}
QuendralValue NewQuendralValueChar(std::string_view s) {
    return textValue(kTypeChar, s);
}
QuendralValue NewQuendralValueLongVarchar(std::string_view s) {
    return textValue(kTypeLongVarchar, s);
}
QuendralValue NewQuendralValueXml(std::string_view s) {
    return textValue(kTypeXml, s);
}
QuendralValue NewQuendralValueJson(std::string_view s) {
    return textValue(kTypeJson, s);
}
QuendralValue NewQuendralValueDateANSI(std::string_view s) {
    return textValue(kTypeDateANSI, s);
}
QuendralValue NewQuendralValueTime(std::string_view s) {
    return textValue(kTypeTime, s);
}
QuendralValue NewQuendralValueTimestamp(std::string_view s) {
    return textValue(kTypeTimestamp, s);
}
QuendralValue NewQuendralValueTimeWithTimeZone(std::string_view s) {
    return textValue(kTypeTimeWithTimeZone, s);
}
QuendralValue NewQuendralValueTimestampWithTimeZone(std::string_view s) {
    return textValue(kTypeTimestampWithTimeZone, s);
}
QuendralValue NewQuendralValueByteint(std::int8_t n) {
    return integerValue(kTypeByteint, n);
}
QuendralValue NewQuendralValueSmallint(std::int16_t n) {
    return integerValue(kTypeSmallint, n);
}
QuendralValue NewQuendralValueInteger(std::int32_t n) {
    return integerValue(kTypeInteger, n);
}
QuendralValue NewQuendralValueBigint(std::int64_t n) {
    return integerValue(kTypeBigint, n);
}
QuendralValue NewQuendralValueFloat(double d) {
    // The bits of the double are stored as a 64-bit integer, not its numeric value converted, so
    // 1.0 begins with the bytes 3F F0.
    return integerValue(kTypeFloat, std::bit_cast<std::uint64_t>(d));
}
QuendralValue NewQuendralValueVarbyte(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeVarbyte, 0, aby);
}
QuendralValue NewQuendralValueByte(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeByte, 0, aby);
}
QuendralValue NewQuendralValueLongVarbyte(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeLongVarbyte, 0, aby);
}
QuendralValue NewQuendralValueBlobLocator(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeBlobLocator, 0, aby);
}
QuendralValue NewQuendralValueClobLocator(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeClobLocator, 0, aby);
}
QuendralValue NewQuendralValueXmlLocator(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeXmlLocator, 0, aby);
}
QuendralValue NewQuendralValueJsonLocator(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeJsonLocator, 0, aby);
}
// The token takes four bytes, the length that deferredLobToken asks for. uCode is not checked here
// and must be one of the deferred LOB codes for the token to be found again.
QuendralValue NewQuendralValueLobDeferred(std::uint16_t uCode, std::uint32_t uToken) {
    return integerValue(uCode, uToken);
}
std::optional<std::int32_t> deferredLobToken(const QuendralValue& v) {
    // Gives nothing for a NULL, for a type that is not a deferred LOB and for a length other than
    // four, so the read below has its four bytes.
    if (!v.m_bPresent || !isDeferredLobType(v.m_uCookedDataType) || v.m_abyValue.size() != 4)
        return std::nullopt;
    return readBE<std::int32_t>(v.m_abyValue.span());
}
QuendralValue NewQuendralValueDecimal(std::span<const std::uint8_t> aby, std::uint8_t uScale) {
    return newQuendralValue(kTypeDecimal, uScale, aby);
}
// The scale of a NUMBER is part of the bytes passed in. m_uScale stays 0 and so does what Scale
// returns for it.
QuendralValue NewQuendralValueNumber(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeNumber, 0, aby);
}
QuendralValue NewQuendralValueDateInteger(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypeDateInteger, 0, aby);
}
QuendralValue NewQuendralValuePeriodDate(std::span<const std::uint8_t> aby) {
    return newQuendralValue(kTypePeriodDate, 0, aby);
}
// The binary ends hold microseconds whatever the scale, so the scale cannot be worked out from the
// bytes and has to be passed in. A scale of 0 makes String leave out the fraction.
QuendralValue NewQuendralValuePeriodTime(std::span<const std::uint8_t> aby, std::uint8_t uScale) {
    return newQuendralValue(kTypePeriodTime, uScale, aby);
}
QuendralValue NewQuendralValuePeriodTimeWithTimeZone(std::span<const std::uint8_t> aby,
                                                     std::uint8_t uScale) {
    return newQuendralValue(kTypePeriodTimeWithTimeZone, uScale, aby);
}
QuendralValue NewQuendralValuePeriodTimestamp(std::span<const std::uint8_t> aby,
                                              std::uint8_t uScale) {
    return newQuendralValue(kTypePeriodTimestamp, uScale, aby);
}
QuendralValue NewQuendralValuePeriodTimestampWithTimeZone(std::span<const std::uint8_t> aby,
                                                          std::uint8_t uScale) {
    return newQuendralValue(kTypePeriodTimestampWithTimeZone, uScale, aby);
}

// ---- constructors of NULLs --------------------------------------------------------

namespace {

// Width of a fixed-width text form: the unscaled width, or one more for the
// point plus a byte per fraction digit.
std::uint64_t scaledWidth(std::uint64_t uUnscaled, std::uint8_t uScale) {
    // TIME with scale 3 takes 8 + 1 + 3 = 12 bytes, and timeScale turns 12 back into 3. At scale 0
    // the point disappears as well.
    return uScale == 0 ? uUnscaled : uUnscaled + 1 + uScale;
}

std::uint64_t nullByteCount(std::uint16_t uCode, std::uint8_t uPrecision, std::uint64_t uDigits,
                            std::uint8_t uScale, std::uint64_t uByteCount) {
    switch (uCode) {
        case kTypeBlobDeferred:
        case kTypeClobDeferred:
        case kTypeXmlDeferred:
        case kTypeJsonDeferred:
        case kTypeInteger:
        case kTypeDateInteger:
            return 4;
        case kTypeFloat:
        case kTypeBigint:
        case kTypePeriodDate:
            return 8;
        case kTypeDecimal:
            return byteCountFromDecimalPrecision(uPrecision);
        case kTypeSmallint:
            return 2;
        case kTypeByteint:
            return 1;
        case kTypeDateANSI:
            return 10;
        case kTypeTime:
            // The unscaled widths are those of the text forms: 8 for hh:mm:ss, 19 with the date
            // and a blank in front, and 6 more where a zone such as +05:30 follows.
            return scaledWidth(8, uScale);
        case kTypeTimestamp:
            return scaledWidth(19, uScale);
        case kTypeTimeWithTimeZone:
            return scaledWidth(14, uScale);
        case kTypeTimestampWithTimeZone:
            return scaledWidth(25, uScale);
        case kTypeIntervalYear:
        case kTypeIntervalMonth:
        case kTypeIntervalDay:
        case kTypeIntervalHour:
        case kTypeIntervalMinute:
            // An interval has uDigits digits in its leading field plus one byte for the sign. Each
            // further field adds three bytes, a separator and two digits, hence 1, 4, 7 and 10 in
            // the cases below.
            return uDigits + 1;
        case kTypeIntervalYearToMonth:
        case kTypeIntervalDayToHour:
        case kTypeIntervalHourToMinute:
            return uDigits + 4;
        case kTypeIntervalDayToMinute:
            return uDigits + 7;
        case kTypeIntervalDayToSecond:
            return uDigits + scaledWidth(10, uScale);
        case kTypeIntervalHourToSecond:
            return uDigits + scaledWidth(7, uScale);
        case kTypeIntervalMinuteToSecond:
            return uDigits + scaledWidth(4, uScale);
        case kTypeIntervalSecond:
            return uDigits + scaledWidth(1, uScale);
        case kTypePeriodTime:
            return 12;
        case kTypePeriodTimeWithTimeZone:
            return 16;
        default:
            // A type without a rule of its own takes the caller's count, which is how CHAR and
            // BYTE get their declared length and VARCHAR gets 0.
            return uByteCount;
    }
}

}  // namespace

QuendralValue newQuendralBoundNull(std::uint16_t uCode, std::uint8_t uPrecision,
                                   std::uint64_t uDigits, std::uint8_t uScale,
                                   std::uint64_t uByteCount) {
    // m_bPresent is left at its default, which is what makes this a NULL. uPrecision matters only
    // for DECIMAL and uDigits only for the intervals; other types ignore them.
    QuendralValue v;
    v.m_uCookedDataType = uCode;
    // The scale of a TIME or TIMESTAMP NULL lies in its byte count.
    v.m_uScale = isTextEncodedTime(uCode) ? 0 : uScale;
    v.m_uByteCount = nullByteCount(uCode, uPrecision, uDigits, uScale, uByteCount);
    return v;
}

QuendralValue NewQuendralNullVarchar() {
    return newQuendralBoundNull(kTypeVarchar, 0, 0, 0, 0);
}
// CHAR and BYTE NULLs need the width from the caller, because nothing in the type code tells it.
QuendralValue NewQuendralNullChar(std::uint64_t uByteCount) {
    return newQuendralBoundNull(kTypeChar, 0, 0, 0, uByteCount);
}
QuendralValue NewQuendralNullLongVarchar() {
    return newQuendralBoundNull(kTypeLongVarchar, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullXml() {
    return newQuendralBoundNull(kTypeXml, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullJson() {
    return newQuendralBoundNull(kTypeJson, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullFloat() {
    return newQuendralBoundNull(kTypeFloat, 0, 0, 0, 0);
}
// The precision only sets the width and is not stored; the scale is kept in the value.
QuendralValue NewQuendralNullDecimal(std::uint8_t uPrecision, std::uint8_t uScale) {
    return newQuendralBoundNull(kTypeDecimal, uPrecision, 0, uScale, 0);
}
QuendralValue NewQuendralNullInteger() {
    return newQuendralBoundNull(kTypeInteger, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullSmallint() {
    return newQuendralBoundNull(kTypeSmallint, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullBigint() {
    return newQuendralBoundNull(kTypeBigint, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullNumber() {
    return newQuendralBoundNull(kTypeNumber, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullVarbyte() {
    return newQuendralBoundNull(kTypeVarbyte, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullByte(std::uint64_t uByteCount) {
    return newQuendralBoundNull(kTypeByte, 0, 0, 0, uByteCount);
}
QuendralValue NewQuendralNullLongVarbyte() {
    return newQuendralBoundNull(kTypeLongVarbyte, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullDateANSI() {
    return newQuendralBoundNull(kTypeDateANSI, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullDateInteger() {
    return newQuendralBoundNull(kTypeDateInteger, 0, 0, 0, 0);
}
QuendralValue NewQuendralNullByteint() {
    return newQuendralBoundNull(kTypeByteint, 0, 0, 0, 0);
}
// The scale goes into the byte count: scale 6 gives 8 + 1 + 6 = 15 bytes, from which Scale works
// out 6 again.
QuendralValue NewQuendralNullTime(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypeTime, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullTimestamp(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypeTimestamp, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullTimeWithTimeZone(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypeTimeWithTimeZone, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullTimestampWithTimeZone(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypeTimestampWithTimeZone, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullPeriodDate() {
    return newQuendralBoundNull(kTypePeriodDate, 0, 0, 0, 0);
}
// Unlike a TIME, this has a fixed width of 12 bytes at any scale, so the scale is stored beside
// it.
QuendralValue NewQuendralNullPeriodTime(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypePeriodTime, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullPeriodTimeWithTimeZone(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypePeriodTimeWithTimeZone, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullPeriodTimestamp(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypePeriodTimestamp, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullPeriodTimestampWithTimeZone(std::uint8_t uScale) {
    return newQuendralBoundNull(kTypePeriodTimestampWithTimeZone, 0, 0, uScale, 0);
}
QuendralValue NewQuendralNullLobDeferred(std::uint16_t uCode) {
    return newQuendralBoundNull(uCode, 0, 0, 0, 0);
}

// ---- constructors from text -------------------------------------------------------

QuendralValue ParseQuendralValueDecimal(std::string_view s) {
    // Widening keeps trailing zeros: "1.50" becomes 150 with scale 2, not 15 with scale 1.
    ParsedDecimal d = parseDecimal(s, true);
    if (d.err)
        return errorValue(*d.err);
    // With widening the scale is the fraction's length, which the 38-digit
    // limit keeps far below 256.
    return newQuendralValue(kTypeDecimal, static_cast<std::uint8_t>(d.uScale),
                            Bytes(std::move(d.aby)));
}

QuendralValue ParseQuendralValueNumber(std::string_view s) {
    // The short route writes scale and digits into a stack buffer, which newQuendralValue copies.
    // Texts that readDecimalDigits does not take, invalid ones included, go through parseDecimal,
    // which also supplies the error.
    if (const auto digits = readDecimalDigits(s, false)) {
        std::uint8_t ab[kMaxNumberWireBytes];
        return newQuendralValue(kTypeNumber, 0,
                                std::span<const std::uint8_t>(ab, putNumberWire(*digits, ab)));
    }
    ParsedDecimal d = parseDecimal(s, false);
    if (d.err)
        return errorValue(*d.err);
    std::vector<std::uint8_t> a;
    // Zero is sent as an empty byte string, with no scale in front.
    if (!(d.aby.size() == 1 && d.aby[0] == 0x00)) {
        // The scale goes first as two bytes, then the unscaled value. "1200" loses its zeros to
        // the scale and becomes FF FE 0C, which is 12 with scale -2.
        appendBE<std::uint16_t>(a, d.uScale);
        a.insert(a.end(), d.aby.begin(), d.aby.end());
    }
    return newQuendralValue(kTypeNumber, 0, Bytes(std::move(a)));
}

QuendralValue ParseQuendralValueFloat(std::string_view s) {
    // Optional sign, then decimal or 0x-prefixed hexadecimal notation, or
    // Inf / Infinity / NaN in any case; the whole text must be the number.
    std::string_view sBody = s;
    // The sign and the 0x prefix are taken off by hand because from_chars accepts neither a
    // leading plus nor a prefix.
    bool bNegative = false;
    if (!sBody.empty() && (sBody[0] == '+' || sBody[0] == '-')) {
        bNegative = sBody[0] == '-';
        sBody.remove_prefix(1);
    }
    auto fmt = std::chars_format::general;
    // A bare "0x" is not treated as hexadecimal. It is then read as the decimal 0 with an x left
    // over and refused below.
    if (sBody.size() > 2 && sBody[0] == '0' && (sBody[1] == 'x' || sBody[1] == 'X')) {
        sBody.remove_prefix(2);
        fmt = std::chars_format::hex;
    }
    const auto invalid = [&] {
        return errorValue(formatError(std::nullopt, "parsing %q: invalid syntax", s));
    };
    // from_chars would accept a minus here, so without this test "+-1" and "0x-1" would count as
    // numbers.
    if (sBody.empty() || sBody[0] == '+' || sBody[0] == '-')
        return invalid();
    double d = 0;
    const auto r = std::from_chars(sBody.data(), sBody.data() + sBody.size(), d, fmt);
    // Catches trailing text as well as a text that is no number at all. It comes before the range
    // test because from_chars moves past the whole number even when it is out of range.
    if (r.ptr != sBody.data() + sBody.size())
        return invalid();
    if (r.ec == std::errc::result_out_of_range) {
        // Too large is an error; too small rounds to zero or a subnormal.
        // strtod tells the two apart (the text is known to be valid here).
        std::string sCopy(fmt == std::chars_format::hex ? "0x" : "");
        // strtod needs the prefix back to read hexadecimal, and a terminated string, which the
        // view does not promise.
        sCopy.append(sBody);
        d = std::strtod(sCopy.c_str(), nullptr);
        // "1e400" becomes infinite and is an error, while "1e-400" becomes 0 and is accepted.
        if (std::isinf(d))
            return errorValue(formatError(std::nullopt, "parsing %q: value out of range", s));
    } else if (r.ec != std::errc()) {
        return invalid();
    }
    // The sign is applied last, so "-0" keeps its minus sign.
    return NewQuendralValueFloat(bNegative ? -d : d);
}

QuendralValue ParseQuendralValueDateInteger(std::string_view s) {
    auto r = parseIntegerDate(s);
    if (!r)
        return errorValue(r.error());
    return newQuendralValue(kTypeDateInteger, 0, Bytes(std::move(*r)));
}

QuendralValue ParseQuendralValuePeriodDate(std::string_view s) {
    // Scale code 0 tells parsePeriod not to look for fraction digits, which dates do not have.
    return parsePeriod(s, kTypePeriodDate, parseIntegerDate, 0);
}
QuendralValue ParseQuendralValuePeriodTime(std::string_view s) {
    return parsePeriod(s, kTypePeriodTime, parseBinaryTime, kTypeTime);
}
QuendralValue ParseQuendralValuePeriodTimeWithTimeZone(std::string_view s) {
    // The scale code must be the one with a zone, because the length of each end includes the six
    // characters of the zone.
    return parsePeriod(s, kTypePeriodTimeWithTimeZone, parseBinaryTimeWithTimeZone,
                       kTypeTimeWithTimeZone);
}
QuendralValue ParseQuendralValuePeriodTimestamp(std::string_view s) {
    return parsePeriod(s, kTypePeriodTimestamp, parseBinaryTimestamp, kTypeTimestamp);
}
QuendralValue ParseQuendralValuePeriodTimestampWithTimeZone(std::string_view s) {
    return parsePeriod(s, kTypePeriodTimestampWithTimeZone, parseBinaryTimestampWithTimeZone,
                       kTypeTimestampWithTimeZone);
}

// ---- text forms and wire conversions ----------------------------------------------

namespace {

// Per text-encoded time type code: the text length range without fraction
// digits, whether the type carries them, and the range with them.
constexpr TimeRange s_aTimeRanges[] = {
    // clang-format off
    {760, 8, 8, true, 10, 15},
    {764, 19, 19, true, 21, 26},
    {768, 14, 14, true, 16, 21},
    {772, 25, 25, true, 27, 32},
    {776, 2, 5, false, 0, 0},
    {780, 5, 8, false, 0, 0},
    {784, 2, 5, false, 0, 0},
    {788, 2, 5, false, 0, 0},
    {792, 5, 8, false, 0, 0},
    {796, 8, 11, false, 0, 0},
    {800, 11, 14, true, 13, 21},
    {804, 2, 5, false, 0, 0},
    {808, 5, 8, false, 0, 0},
    {812, 8, 11, true, 10, 18},
    {816, 2, 5, false, 0, 0},
    {820, 5, 8, true, 7, 15},
    {824, 2, 5, true, 4, 12},
    // clang-format on
};

}  // namespace

// The view refers to static data and stays valid. In the rows with a fraction the two ranges leave
// a gap of one length: a TIME has 8, or 10 to 15, and a length of 9 would be a point without
// digits.
std::span<const TimeRange> timeRangeTable() {
    return s_aTimeRanges;
}

TimeRange timeRanges(std::uint16_t uCode) {
    // The table holds every fourth code from TIME on, in order: a value's
    // length is checked against its row for every value of a batch.
    static_assert([] {
        // Stops the build if a row is missing, added or out of order, since the lookup below
        // computes the position instead of searching. The codes 760 to 824 in steps of 4 make 17
        // rows.
        for (std::size_t i = 0; i < std::size(s_aTimeRanges); ++i)
            if (s_aTimeRanges[i].uCode != kTypeTime + 4 * i)
                return false;
        return std::size(s_aTimeRanges) == (kTypeIntervalSecond - kTypeTime) / 4 + 1;
    }());
    // Code 800 gives index 10. For a code below TIME the unsigned subtraction wraps, but the test
    // on the next line refuses such codes, as well as codes that lie between two rows.
    const unsigned uIndex = (unsigned{uCode} - kTypeTime) / 4;
    if (uCode >= kTypeTime && uCode % 4 == 0 && uIndex < std::size(s_aTimeRanges))
        return s_aTimeRanges[uIndex];
    // An unknown code gets a row with just the code set and default limits.
    return TimeRange{uCode};
}

std::uint8_t timeScale(std::uint16_t uCode, std::uint64_t uByteCount) {
    // Intervals give 0 here although some carry fractions: their leading field varies in length,
    // so the total length does not tell the scale. Scale looks for the point instead.
    if (!isTextEncodedTime(uCode))
        return 0;
    const std::uint64_t uMin = timeRanges(uCode).uScaledMin;
    // The smallest scaled length already has one fraction digit, hence the + 1. A TIMESTAMP of 23
    // characters gives 23 - 21 + 1 = 3.
    return uByteCount >= uMin ? static_cast<std::uint8_t>(uByteCount - uMin + 1) : 0;
}

std::string formatFloat(double d) {
    // NaN and infinity must be handled first, because the code below expects an exponent in the
    // text.
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "+Inf" : "-Inf";
    char acSci[64];
    // Without a precision argument, to_chars writes the shortest digits that read back as the same
    // double. This first pass also supplies the decimal exponent that selects the form.
    const auto rSci = std::to_chars(acSci, acSci + sizeof acSci, d, std::chars_format::scientific);
    const std::string_view sSci(acSci, static_cast<std::size_t>(rSci.ptr - acSci));
    const std::size_t uE = sSci.find('e');
    int nExp = 0;
    const char* pExp = sSci.data() + uE + 1;
    // from_chars does not accept a plus sign and would leave the exponent at 0.
    if (*pExp == '+')
        ++pExp;
    std::from_chars(pExp, sSci.data() + sSci.size(), nExp);
    // Exponents from -4 to 5 use plain notation: 123456 stays as it is and 1234567 becomes
    // 1.234567e+06, while 0.0001 stays and 0.00001 becomes 1e-05.
    if (nExp < -4 || nExp > 5) {
        std::string s(sSci.substr(0, uE));
        s += nExp < 0 ? "e-" : "e+";
        const int nAbs = nExp < 0 ? -nExp : nExp;
        if (nAbs < 10)
            s += '0';
        s += std::to_string(nAbs);
        return s;
    }
    // 64 characters are enough because only exponents from -4 to 5 get here. Widening that range
    // means checking this size again.
    char acFix[64];
    const auto rFix = std::to_chars(acFix, acFix + sizeof acFix, d, std::chars_format::fixed);
    return std::string(acFix, static_cast<std::size_t>(rFix.ptr - acFix));
}

ParsedDecimal parseDecimal(std::string_view s, bool bWiden) {
    ParsedDecimal d;
    // Up to 38 digits in 128 bits; every other text (the refused ones too)
    // through GMP.
    if (const auto digits = readDecimalDigits(s, bWiden)) {
        std::uint8_t ab[kMaxDecimalWireBytes];
        // A DECIMAL gets its wire form, a NUMBER just the fewest bytes that hold its value.
        const std::size_t uBytes =
            bWiden ? putDecimalWire(*digits, ab) : putMinimalBE(digits->value(), ab);
        d.aby.assign(ab, ab + uBytes);
        // The cast through int16 keeps the two's complement bits of a negative scale, which a
        // NUMBER with trailing zeros has. Readers must take the field as signed again.
        d.uScale = static_cast<std::uint16_t>(static_cast<std::int16_t>(digits->nScale));
        return d;
    }
    const auto failWith = [&](std::string_view sFormat) {
        ParsedDecimal f;
        f.err = formatError(std::nullopt, sFormat, s);
        return f;
    };
    const std::size_t uPoint = s.find('.');
    if (uPoint != std::string_view::npos && s.find('.', uPoint + 1) != std::string_view::npos)
        return failWith("Value must contain one decimal point at most: %v");
    // Without a point uPoint is npos, and substr then returns the whole text.
    const std::string_view sInteger = s.substr(0, uPoint);
    const std::string_view sFraction =
        uPoint == std::string_view::npos ? std::string_view() : s.substr(uPoint + 1);
    // A sign may only lead the text: ".-6" is not -0.06.
    if (sFraction.size() > 255 || sFraction.find_first_of("+-") != std::string_view::npos)
        return failWith("Invalid decimal value %v");
    std::int64_t nScale = static_cast<std::int64_t>(sFraction.size());
    // Joining the two parts drops the point, and nScale remembers where it was: "-1.50" becomes
    // "-150" with scale 2.
    std::string sDigits(sInteger);
    sDigits.append(sFraction);

    const std::size_t uSign = !sDigits.empty() && (sDigits[0] == '+' || sDigits[0] == '-') ? 1 : 0;
    if (!bWiden) {
        // NUMBER carries trailing zeros in its (then negative) scale.
        std::size_t uEnd = sDigits.size();
        // At least one digit stays after the sign. "0.00" becomes "0" with scale 0, which
        // ParseQuendralValueNumber then recognises as zero.
        while (uEnd > uSign + 1 && sDigits[uEnd - 1] == '0')
            --uEnd;
        nScale -= static_cast<std::int64_t>(sDigits.size() - uEnd);
        sDigits.resize(uEnd);
        // The scale travels as a 16-bit number; beyond that the value would
        // come back as a different number.
        if (nScale < std::numeric_limits<std::int16_t>::min())
            return failWith("Invalid decimal value %v");
    } else {
        const std::size_t uMinus = !sDigits.empty() && sDigits[0] == '-' ? 1 : 0;
        if (sDigits.size() - uMinus > 38)
            return failWith("Decimal value is too large: %v");
    }
    // Has to run before GMP sees the text: mpz_set_str tolerates white space, and its return value
    // is not looked at. It also refuses a text without digits, such as "." or "-".
    if (!allDigits(std::string_view(sDigits).substr(uSign)))
        return failWith("Invalid decimal value %v");

    BigInt n;
    // mpz_set_str takes a leading minus but not a plus, so a plus is skipped.
    mpz_set_str(n.get(), sDigits.c_str() + (uSign && sDigits[0] == '+' ? 1 : 0), 10);
    d.aby = convertBigIntToByteSlice(n.get());
    if (bWiden) {
        // Zeros right after the point need precision too: 0.001 has one digit but scale 3, so it
        // is sized for three digits.
        const std::size_t uPrecision =
            std::max<std::size_t>(bigIntDigitCount(n.get()), static_cast<std::size_t>(nScale));
        const std::size_t uWidth = byteCountFromDecimalPrecision(uPrecision);
        if (d.aby.size() < uWidth)
            d.aby.insert(d.aby.begin(), uWidth - d.aby.size(), (d.aby[0] & 0x80) ? 0xFF : 0x00);
    }
    d.uScale = static_cast<std::uint16_t>(static_cast<std::int16_t>(nScale));
    return d;
}

// Returns the four bytes that integerDateText reads. On failure the specific reason is wrapped in
// a general message naming the value; the time and timestamp parsers do the same.
Result<std::vector<std::uint8_t>> parseIntegerDate(std::string_view s) {
    auto r = scanDate(s);
    if (!r)
        return fail(formatError(formatError(std::nullopt, "parsing date %q: %v", s, r.error()),
                                "Invalid date value %v", s));
    std::vector<std::uint8_t> a;
    appendDate(a, *r);
    return a;
}

// Returns six bytes, the count before hour and minute. 13:45:07.5 becomes 00 72 70 E0 0D 2D.
Result<std::vector<std::uint8_t>> parseBinaryTime(std::string_view s) {
    auto r = scanTime(s);
    if (!r)
        return fail(formatError(formatError(std::nullopt, "parsing time %q: %v", s, r.error()),
                                "Invalid time value %v", s));
    std::vector<std::uint8_t> a;
    appendTimeCount(a, *r);
    a.push_back(static_cast<std::uint8_t>(r->nHour));
    a.push_back(static_cast<std::uint8_t>(r->nMinute));
    return a;
}

Result<std::vector<std::uint8_t>> parseBinaryTimestamp(std::string_view s) {
    // Both start out as failures, so a part that was never scanned cannot be mistaken for a valid
    // one.
    std::expected<DateParts, std::string> date = std::unexpected(std::string());
    std::expected<TimeParts, std::string> time = std::unexpected(std::string());
    if (s.size() < 11 || s[10] != ' ') {
        date = std::unexpected(std::string("timestamp must be a date, one blank and a time"));
    } else {
        date = scanDate(s.substr(0, 10));
        if (date)
            time = scanTime(s.substr(11));
    }
    // The date's reason comes first, because the time is scanned only after a valid date. With no
    // reason left, both parts hold values and may be dereferenced below.
    const std::string* psReason = !date ? &date.error() : (!time ? &time.error() : nullptr);
    if (psReason)
        return fail(formatError(formatError(std::nullopt, "parsing timestamp %q: %v", s, *psReason),
                                "Invalid timestamp value %v", s));
    std::vector<std::uint8_t> a;
    appendTimeCount(a, *time);
    // The year follows the count and the hour and minute come last, although the text has the date
    // first; binaryTimestampText reads this order.
    appendBE<std::int16_t>(a, static_cast<std::int16_t>(date->nYear));
    a.push_back(static_cast<std::uint8_t>(date->nMonth));
    a.push_back(static_cast<std::uint8_t>(date->nDay));
    a.push_back(static_cast<std::uint8_t>(time->nHour));
    a.push_back(static_cast<std::uint8_t>(time->nMinute));
    return a;
}

Result<ParsedTimeZone> parseBinaryTimeZone(std::string_view s) {
    // The zone is the last six characters, a sign and hh:mm. The length must be tested first,
    // since the positions are counted back from the end.
    if (s.size() < 6 || (s[s.size() - 6] != '+' && s[s.size() - 6] != '-') ||
        s[s.size() - 3] != ':')
        return fail(formatError(std::nullopt, "Missing time zone %v", s));
    const bool bPlus = s[s.size() - 6] == '+';
    const auto hour = parse10Uint8(s.substr(s.size() - 5, 2));
    if (hour.err)
        return fail(formatError(hour.err, "Invalid time zone hour %v", s));
    const auto minute = parse10Uint8(s.substr(s.size() - 2, 2));
    if (minute.err)
        return fail(formatError(minute.err, "Invalid time zone minute %v", s));
    ParsedTimeZone z;
    // Only the zone is cut off. A blank before it stays in sLead and makes the time parser refuse
    // the text.
    z.sLead = s.substr(0, s.size() - 6);
    // Adding 16 marks a plus zone: "+05:30" gives 21 and 30, "-05:30" gives 5 and 30. zoneText
    // undoes this.
    z.abyZone = {static_cast<std::uint8_t>(bPlus ? hour.uValue + 16 : hour.uValue), minute.uValue};
    return z;
}

Result<std::vector<std::uint8_t>> parseBinaryTimeWithTimeZone(std::string_view s) {
    // The zone has to be removed first, because scanTime accepts nothing after the fraction.
    auto zone = parseBinaryTimeZone(s);
    if (!zone)
        return fail(zone.error());
    auto r = parseBinaryTime(zone->sLead);
    if (!r)
        return r;
    // The two zone bytes go behind the six time bytes, giving the 8 bytes per end that periodText
    // expects.
    r->insert(r->end(), zone->abyZone.begin(), zone->abyZone.end());
    return r;
}

Result<std::vector<std::uint8_t>> parseBinaryTimestampWithTimeZone(std::string_view s) {
    auto zone = parseBinaryTimeZone(s);
    if (!zone)
        return fail(zone.error());
    auto r = parseBinaryTimestamp(zone->sLead);
    if (!r)
        return r;
    // Ten timestamp bytes and two zone bytes make the 12 bytes per end that periodText expects.
    r->insert(r->end(), zone->abyZone.begin(), zone->abyZone.end());
    return r;
}

std::string formatBigIntWithScale(mpz_srcptr n, std::int64_t nScale) {
    // mpz_get_str allocates the text with GMP's allocator. Releasing it with free is right as long
    // as GMP keeps its default memory functions.
    std::unique_ptr<char, void (*)(void*)> p(mpz_get_str(nullptr, 10, n), std::free);
    std::string_view sAll(p.get());
    const bool bNegative = !sAll.empty() && sAll[0] == '-';
    // The sign is set aside so that the point can be placed by counting digits alone.
    std::string sDigits(bNegative ? sAll.substr(1) : sAll);
    const auto nDigits = static_cast<std::int64_t>(sDigits.size());
    std::string s;
    // The scale places the point: 12 with scale -2 gives 1200, 123 with scale 5 gives .00123 and
    // 12345 with scale 2 gives 123.45. No zero is written before a leading point.
    if (nScale < 0) {
        s = sDigits;
        s.append(static_cast<std::size_t>(-nScale), '0');
    } else if (nScale >= nDigits) {
        s = ".";
        s.append(static_cast<std::size_t>(nScale - nDigits), '0');
        s += sDigits;
    } else if (nScale > 0) {
        s = sDigits.substr(0, static_cast<std::size_t>(nDigits - nScale)) + "." +
            sDigits.substr(static_cast<std::size_t>(nDigits - nScale));
    } else {
        s = sDigits;
    }
    return bNegative ? "-" + s : s;
}

BigInt convertByteSliceToSignedBigInt(std::span<const std::uint8_t> aby) {
    BigInt n;
    if (aby.empty())
        return n;
    // Reads the bytes as an unsigned number, most significant first; the sign is dealt with
    // afterwards.
    mpz_import(n.get(), aby.size(), 1, 1, 1, 0, aby.data());
    // A set top bit means a negative number, which is the unsigned one minus 2 to the power of the
    // bit count. The byte 9C reads as 156, and 156 - 256 = -100.
    if (aby[0] & 0x80) {
        BigInt base;
        mpz_ui_pow_ui(base.get(), 2, 8 * aby.size());
        mpz_sub(n.get(), n.get(), base.get());
    }
    return n;
}

std::vector<std::uint8_t> convertBigIntToByteSlice(mpz_srcptr n) {
    // Gives the shortest two's complement form, the reverse of convertByteSliceToSignedBigInt.
    // mpz_export ignores the sign, so a negative number is exported as a non-negative one and
    // inverted: for -100 that is 99, or 63, which inverts to 9C.
    const bool bNegative = mpz_sgn(n) < 0;
    BigInt m;
    if (bNegative) {
        // Two's complement of -x is the bit inverse of x - 1.
        mpz_neg(m.get(), n);
        mpz_sub_ui(m.get(), m.get(), 1);
    } else {
        mpz_set(m.get(), n);
    }
    std::size_t uCount = 0;
    std::vector<std::uint8_t> a((mpz_sizeinbase(m.get(), 2) + 7) / 8 + 1);
    mpz_export(a.data(), &uCount, 1, 1, 1, 0, m.get());
    a.resize(uCount);
    // mpz_export writes no bytes for zero. The byte added here stays 00 for 0, and is inverted to
    // FF for -1, whose magnitude less one is also zero.
    if (a.empty())
        a.push_back(0x00);
    if (bNegative) {
        for (auto& b : a)
            b = static_cast<std::uint8_t>(~b);
        // The top bit must show the sign, so an extra byte is added where it does not: -200 would
        // come out as 38 and becomes FF 38, just as 200 becomes 00 C8 below.
        if (!(a[0] & 0x80))
            a.insert(a.begin(), 0xFF);
    } else if (a[0] & 0x80) {
        a.insert(a.begin(), 0x00);
    }
    return a;
}

}  // namespace quendralsql
