#include "testdb/StoredValue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "src/utfconvert/ConvertUTF.h"

namespace testdb {

namespace {

constexpr int kMaxDigits = 38;

constexpr __int128 pow10(int n) {
    __int128 r = 1;
    for (int i = 0; i < n; ++i) {
        r *= 10;
    }
    return r;
}

constexpr __int128 kLargest38 = pow10(kMaxDigits) - 1;

ValueError overflow() {
    return {kErrOverflow, kOverflowText};
}

ValueError tooLong() {
    return {kErrTruncation, "Right truncation of string data."};
}

std::string_view withoutBlanks(std::string_view s) {
    const std::size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(' ') + 1 - b);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool allDigits(std::string_view s) {
    for (const char c : s) {
        if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

// A number read from text: the value is digits * 10^exponent; the digits have no leading
// and no trailing zeros (none at all for zero).
struct Digits {
    bool m_bNegative = false;
    std::string m_sDigits;
    long m_nExponent = 0;
};

// [blanks][sign](digits[.[digits]] | .digits)[(e|E)[sign]digits][blanks]; nullopt for any
// other text.
std::optional<Digits> readNumber(std::string_view s) {
    s = withoutBlanks(s);
    std::size_t i = 0;
    Digits d;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        d.m_bNegative = s[i] == '-';
        ++i;
    }
    bool bAny = false;
    long nFraction = 0;
    for (bool bPoint = false; i < s.size(); ++i) {
        if (isDigit(s[i])) {
            bAny = true;
            if (!d.m_sDigits.empty() || s[i] != '0') {
                d.m_sDigits += s[i];
            }
            nFraction += bPoint ? 1 : 0;
        } else if (s[i] == '.' && !bPoint) {
            bPoint = true;
        } else {
            break;
        }
    }
    if (!bAny) {
        return std::nullopt;
    }
    long nExponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool bNegative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            bNegative = s[i] == '-';
            ++i;
        }
        const std::size_t uFirst = i;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // far beyond any column: the value is 0 or too large either way
            nExponent = std::min(nExponent * 10 + (s[i] - '0'), 100000L);
        }
        if (i == uFirst) {
            return std::nullopt;
        }
        nExponent = bNegative ? -nExponent : nExponent;
    }
    if (i != s.size()) {
        return std::nullopt;
    }
    // digits after the first significant one that was dropped as a leading zero keep their
    // places: the fraction counts every digit after the point
    d.m_nExponent = nExponent - nFraction;
    while (!d.m_sDigits.empty() && d.m_sDigits.back() == '0') {
        d.m_sDigits.pop_back();
        ++d.m_nExponent;
    }
    return d;
}

// The shortest text that reads back to the double (finite): its shortest digits, written with
// an exponent where that is shorter and else as plain decimal text. The plain form is built
// from those digits, never from the double's binary value, whose further digits (2^63 is
// 9223372036854775808) are not what its text says (9223372036854776000).
std::string shortestText(double d) {
    std::array<char, 64> buf{};
    char* const pEnd = buf.data() + buf.size();
    const auto plain = std::to_chars(buf.data(), pEnd, d);
    std::string s(buf.data(), plain.ptr);
    if (s.find('e') != std::string::npos) {
        return s;
    }
    const auto sci = std::to_chars(buf.data(), pEnd, d, std::chars_format::scientific);
    const auto digits = readNumber(std::string_view(buf.data(), sci.ptr));
    if (!digits || digits->m_sDigits.empty() || digits->m_nExponent < 0) {
        return s;  // zero, or a fraction, whose plain form has no digit beyond the shortest
    }
    s = digits->m_bNegative ? "-" : "";
    s += digits->m_sDigits;
    s.append(static_cast<std::size_t>(digits->m_nExponent), '0');
    return s;
}

// NaN is no number (2620), an infinity too large for any column (2616).
std::optional<ValueError> nonFinite(double d) {
    if (std::isnan(d)) {
        return badCharacter("NaN");
    }
    if (std::isinf(d)) {
        return overflow();
    }
    return std::nullopt;
}

std::expected<Digits, ValueError> digitsOf(const SqlValue& v) {
    if (const auto* pd = std::get_if<double>(&v)) {
        if (auto e = nonFinite(*pd)) {
            return std::unexpected(std::move(*e));
        }
    }
    const std::string s = textOf(v);
    auto d = readNumber(s);
    if (!d) {
        return std::unexpected(badCharacter(s));
    }
    return std::move(*d);
}

// The digits at the scale, rounded half away from zero.
std::expected<__int128, ValueError> scaled(const Digits& d, long nScale) {
    if (d.m_sDigits.empty()) {
        return 0;
    }
    const long nShift = d.m_nExponent + nScale;
    const long nDigits = static_cast<long>(d.m_sDigits.size());
    __int128 n = 0;
    if (nShift >= 0) {
        if (nDigits + nShift > kMaxDigits) {
            return std::unexpected(overflow());
        }
        for (char c : d.m_sDigits) {
            n = n * 10 + (c - '0');
        }
        n *= pow10(static_cast<int>(nShift));
    } else {
        const long nKept = nDigits + nShift;  // nShift < 0: digits dropped from the right
        if (nKept > kMaxDigits) {
            return std::unexpected(overflow());
        }
        for (long i = 0; i < nKept; ++i) {
            n = n * 10 + (d.m_sDigits[static_cast<std::size_t>(i)] - '0');
        }
        // the first dropped digit decides; one before the first digit is a zero
        if (nKept >= 0 && d.m_sDigits[static_cast<std::size_t>(nKept)] >= '5') {
            ++n;
        }
        if (n > kLargest38) {
            return std::unexpected(overflow());
        }
    }
    return d.m_bNegative ? -n : n;
}

bool fitsDigits(__int128 n, int nDigits) {
    const __int128 lim = pow10(std::clamp(nDigits, 1, kMaxDigits));
    return n < lim && n > -lim;
}

std::expected<SqlValue, ValueError> integerValue(const ColumnType& t, const SqlValue& v) {
    const std::size_t uBytes = integerWidth(t.uCode);
    const std::int64_t nMax = uBytes == 8 ? std::numeric_limits<std::int64_t>::max()
                                          : (std::int64_t{1} << (8 * uBytes - 1)) - 1;
    const std::int64_t nMin = -nMax - 1;
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        if (*pn < nMin || *pn > nMax) {
            return std::unexpected(overflow());
        }
        return v;
    }
    auto digits = digitsOf(v);
    if (!digits) {
        return std::unexpected(digits.error());
    }
    auto n = scaled(*digits, 0);
    if (!n) {
        return std::unexpected(n.error());
    }
    if (*n < nMin || *n > nMax) {
        return std::unexpected(overflow());
    }
    return static_cast<std::int64_t>(*n);
}

std::expected<SqlValue, ValueError> floatValue(const SqlValue& v) {
    if (const auto* pd = std::get_if<double>(&v)) {
        if (auto e = nonFinite(*pd)) {
            return std::unexpected(std::move(*e));
        }
        return v;
    }
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        return static_cast<double>(*pn);
    }
    const std::string s = textOf(v);
    const std::string sNumber(withoutBlanks(s));
    if (!readNumber(sNumber)) {
        return std::unexpected(badCharacter(s));
    }
    const double d = std::strtod(sNumber.c_str(), nullptr);
    if (std::isinf(d)) {
        return std::unexpected(overflow());
    }
    return d;
}

// Whether a text is the decimal text the column keeps: [-]digits[.digits], the integer part
// without leading zeros, a fraction of no more digits than the column's scale and without
// trailing zeros, no more digits than the column holds, no negative zero. One value has one
// text, so that equal values are equal bytes to SQLite wherever it does not ask the collation
// (the filters and automatic indexes of its joins).
bool isKeptDecimal(const ColumnType& t, std::string_view s) {
    const bool bNegative = s.starts_with('-');
    s.remove_prefix(bNegative ? 1 : 0);
    const std::size_t uPoint = s.find('.');
    const std::string_view sWhole = s.substr(0, uPoint);
    const std::string_view sFraction =
        uPoint == std::string_view::npos ? std::string_view() : s.substr(uPoint + 1);
    if (sWhole.empty() || (sWhole.size() > 1 && sWhole.front() == '0') || !allDigits(sWhole) ||
        !allDigits(sFraction) || (uPoint != std::string_view::npos && sFraction.empty()) ||
        (!sFraction.empty() && sFraction.back() == '0')) {
        return false;
    }
    const bool bAnyPrecision = t.uCode == 604 && t.uPrecision > kMaxDigits;
    const int nLimit = bAnyPrecision ? kMaxDigits : t.uPrecision;
    const int nFraction = static_cast<int>(sFraction.size());
    const int nScale = bAnyPrecision && t.uScale == 0 ? nFraction : t.uScale;
    if (nFraction > nScale) {
        return false;
    }
    const bool bZero = sWhole == "0" && sFraction.empty();
    const int nWhole = sWhole == "0" ? 0 : static_cast<int>(sWhole.size());
    return !(bNegative && bZero) && nScale <= nLimit && nWhole + nScale <= nLimit;
}

// The text a DECIMAL or NUMBER column keeps: the value rounded to the column's scale, without
// trailing zeros (a read gives it the column's scale again).
std::expected<SqlValue, ValueError> decimalValue(const ColumnType& t, const SqlValue& v) {
    auto n = columnNumber(t, v);
    if (!n) {
        return std::unexpected(n.error());
    }
    __int128 m = n->m_n;
    int nScale = n->m_nScale;
    while (nScale > 0 && m % 10 == 0) {
        m /= 10;
        --nScale;
    }
    return formatScaled(m, nScale);
}

// ---- dates and times ----------------------------------------------------------------------

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool isCalendarDay(int y, int m, int d) {
    static constexpr int s_anDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) {
        return false;
    }
    return d <= s_anDays[m - 1] + (m == 2 && isLeapYear(y) ? 1 : 0);
}

// n digits at s[i] as a number; -1 when they are not all digits.
int digitsAt(std::string_view s, std::size_t i, std::size_t n) {
    if (i + n > s.size()) {
        return -1;
    }
    int r = 0;
    for (std::size_t k = i; k < i + n; ++k) {
        if (!isDigit(s[k])) {
            return -1;
        }
        r = r * 10 + (s[k] - '0');
    }
    return r;
}

// "YYYY-MM-DD" at the front of s: its date integer, or nullopt.
std::optional<std::int32_t> datePrefix(std::string_view s) {
    const int y = digitsAt(s, 0, 4);
    const int m = digitsAt(s, 5, 2);
    const int d = digitsAt(s, 8, 2);
    if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !isCalendarDay(y, m, d)) {
        return std::nullopt;
    }
    return (y - 1900) * 10000 + m * 100 + d;
}

bool isTimestampCode(std::uint16_t u) {
    return u == 764 || u == 772;
}

bool isZoneCode(std::uint16_t u) {
    return u == 768 || u == 772;
}

// The parts of a TIME or TIMESTAMP text: [YYYY-MM-DD ]hh:mm:ss (m_sClock), the digits of
// its fraction, its zone "+hh:mm" or "-hh:mm" (only in a column with one).
struct TimeText {
    std::string_view m_sClock;
    std::string_view m_sFraction;
    std::string_view m_sZone;
};

std::optional<TimeText> readTime(const ColumnType& t, std::string_view s) {
    s = withoutBlanks(s);
    const bool bTimestamp = isTimestampCode(t.uCode);
    TimeText parts;
    if (isZoneCode(t.uCode) && s.size() > 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
        parts.m_sZone = s.substr(s.size() - 6);
        s.remove_suffix(6);
        const int h = digitsAt(parts.m_sZone, 1, 2);
        const int m = digitsAt(parts.m_sZone, 4, 2);
        if (h < 0 || m < 0 || parts.m_sZone[3] != ':' || m > 59 || h * 60 + m > 14 * 60) {
            return std::nullopt;
        }
    }
    const std::size_t uDate = bTimestamp ? 11 : 0;
    if (bTimestamp && (!datePrefix(s) || s.size() < 11 || s[10] != ' ')) {
        return std::nullopt;
    }
    const int h = digitsAt(s, uDate, 2);
    const int m = digitsAt(s, uDate + 3, 2);
    const int sec = digitsAt(s, uDate + 6, 2);
    if (h < 0 || m < 0 || sec < 0 || s[uDate + 2] != ':' || s[uDate + 5] != ':' || h > 23 ||
        m > 59 || sec > 59) {
        return std::nullopt;
    }
    parts.m_sClock = s.substr(0, uDate + 8);
    std::string_view sFraction = s.substr(uDate + 8);
    if (!sFraction.empty()) {
        if (sFraction.front() != '.' || sFraction.size() == 1 || !allDigits(sFraction.substr(1))) {
            return std::nullopt;
        }
        parts.m_sFraction = sFraction.substr(1);
    }
    return parts;
}

// Whether a time's text is the one the column keeps: no blanks around it, the fraction of the
// column's scale, the zone where the column has one.
bool isKeptTime(const ColumnType& t, std::string_view s) {
    const auto parts = readTime(t, s);
    return parts && s.size() == withoutBlanks(s).size() && parts->m_sFraction.size() == t.uScale &&
           (t.uScale > 0 || s.find('.') == std::string_view::npos) &&
           parts->m_sZone.empty() != isZoneCode(t.uCode);
}

// A TIME or TIMESTAMP text as the column keeps it, or nullopt when it is none: the fraction
// cut or filled with zeros to the column's scale, "+00:00" for a value without a zone in a
// column with one.
std::optional<std::string> timeValue(const ColumnType& t, std::string_view s) {
    const auto parts = readTime(t, s);
    if (!parts) {
        return std::nullopt;
    }
    std::string out(parts->m_sClock);
    if (t.uScale > 0) {
        out += '.';
        out += parts->m_sFraction.substr(0, t.uScale);
        out.append(t.uScale - std::min<std::size_t>(parts->m_sFraction.size(), t.uScale), '0');
    }
    if (isZoneCode(t.uCode)) {
        out += parts->m_sZone.empty() ? std::string_view("+00:00") : parts->m_sZone;
    }
    return out;
}

std::expected<SqlValue, ValueError> timeOrTimestampValue(const ColumnType& t, const SqlValue& v) {
    const std::string s = textOf(v);
    if (std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v)) {
        if (auto out = timeValue(t, s)) {
            return std::move(*out);
        }
    }
    if (isTimestampCode(t.uCode)) {
        return std::unexpected(
            ValueError{kErrInvalidTimestamp, "Invalid timestamp supplied: " + s});
    }
    return std::unexpected(ValueError{kErrInvalidTime, "Invalid time supplied: " + s});
}

// ---- intervals and periods ---------------------------------------------------------------

// The fields of an INTERVAL type after its leading one: the separator before each, and the
// largest value of each; whether it ends in seconds, which may have a fraction.
struct IntervalShape {
    std::uint16_t m_uCode;
    const char* m_sSeparators;  // one per field after the leading one
    std::array<int, 3> m_anLargest;
    bool m_bSeconds;
};

constexpr IntervalShape kIntervalShapes[] = {
    {776, "", {}, false},
    {780, "-", {11}, false},
    {784, "", {}, false},
    {788, "", {}, false},
    {792, " ", {23}, false},
    {796, " :", {23, 59}, false},
    {800, " ::", {23, 59, 59}, true},
    {804, "", {}, false},
    {808, ":", {59}, false},
    {812, "::", {59, 59}, true},
    {816, "", {}, false},
    {820, ":", {59}, true},
    {824, "", {}, true},
};

ValueError intervalOverflow() {
    return {kErrIntervalOverflow, "Interval field overflow."};
}

// [sign]leading[sep ff]...[.fraction]: the text the column keeps (the leading field without
// leading zeros, the others of two digits, the fraction at the column's scale).
std::expected<SqlValue, ValueError> intervalValue(const ColumnType& t, const SqlValue& v) {
    const IntervalShape* pShape = nullptr;
    for (const auto& shape : kIntervalShapes) {
        pShape = shape.m_uCode == t.uCode ? &shape : pShape;
    }
    const std::string sText = textOf(v);
    std::string_view s = withoutBlanks(sText);
    if (pShape == nullptr || std::holds_alternative<double>(v) ||
        std::holds_alternative<Bytes>(v)) {
        return std::unexpected(badCharacter(sText));
    }
    std::string out;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        out = s.front() == '-' ? "-" : "";
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
    }
    const std::string_view sLeading = s.substr(0, i);
    if (sLeading.empty()) {
        return std::unexpected(badCharacter(sText));
    }
    const std::size_t uFirst = std::min(sLeading.find_first_not_of('0'), sLeading.size() - 1);
    if (sLeading.size() - uFirst > std::max<std::uint16_t>(t.uIntervalDigits, 1)) {
        return std::unexpected(intervalOverflow());
    }
    out += sLeading.substr(uFirst);
    for (std::size_t k = 0; pShape->m_sSeparators[k] != '\0'; ++k) {
        const int n = digitsAt(s, i + 1, 2);
        if (i >= s.size() || s[i] != pShape->m_sSeparators[k] || n < 0) {
            return std::unexpected(badCharacter(sText));
        }
        if (n > pShape->m_anLargest[k]) {
            return std::unexpected(intervalOverflow());
        }
        out += pShape->m_sSeparators[k];
        out += s.substr(i + 1, 2);
        i += 3;
    }
    std::string_view sFraction = s.substr(i);
    if (!sFraction.empty()) {
        if (!pShape->m_bSeconds || sFraction.front() != '.' || sFraction.size() == 1 ||
            !allDigits(sFraction.substr(1))) {
            return std::unexpected(badCharacter(sText));
        }
        sFraction.remove_prefix(1);
    }
    if (pShape->m_bSeconds && t.uScale > 0) {
        out += '.';
        out += sFraction.substr(0, t.uScale);
        out.append(t.uScale - std::min<std::size_t>(sFraction.size(), t.uScale), '0');
    }
    if (out.starts_with('-') && out.find_first_not_of("-0:. ") == std::string::npos) {
        out.erase(0, 1);  // no negative zero
    }
    return out;
}

ValueError periodBounds() {
    return {kErrPeriodBounds,
            "The ending bound of a PERIOD value must be later than its beginning bound."};
}

// Days from 0000-03-01 of a day of the calendar.
long long dayNumber(int y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const long long nEra = y / 400;
    const long long nYearOfEra = y - nEra * 400;
    const long long nDayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return nEra * 146097 + nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
}

// An end of a PERIOD as the column keeps it ([YYYY-MM-DD ]hh:mm:ss[.f][+hh:mm], or a date) as
// the instant it names: seconds, in UTC where it has a zone, and the digits of its fraction.
std::tuple<long long, std::string_view> instantOf(std::string_view s) {
    long long nSeconds = 0;
    if (s.size() >= 10 && s[4] == '-') {
        nSeconds = dayNumber(digitsAt(s, 0, 4), digitsAt(s, 5, 2), digitsAt(s, 8, 2)) * 86400;
        s.remove_prefix(std::min<std::size_t>(s.size(), 11));
    }
    if (s.size() < 8) {
        return {nSeconds, {}};
    }
    nSeconds += digitsAt(s, 0, 2) * 3600LL + digitsAt(s, 3, 2) * 60LL + digitsAt(s, 6, 2);
    s.remove_prefix(8);
    if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
        const std::string_view sZone = s.substr(s.size() - 6);
        const long long nOffset = digitsAt(sZone, 1, 2) * 3600LL + digitsAt(sZone, 4, 2) * 60LL;
        nSeconds -= sZone.front() == '-' ? -nOffset : nOffset;
        s.remove_suffix(6);
    }
    return {nSeconds, s.empty() ? s : s.substr(1)};
}

// Whether the end of a PERIOD(DATE) a client bound (two date integers) is after its beginning.
bool boundDatesInOrder(const Bytes& aby) {
    if (aby.size() != 8) {
        return true;  // no form of dates: kept as it came
    }
    const auto dateAt = [&](std::size_t i) {
        return static_cast<std::int32_t>((std::uint32_t{aby[i]} << 24) |
                                         (std::uint32_t{aby[i + 1]} << 16) |
                                         (std::uint32_t{aby[i + 2]} << 8) | aby[i + 3]);
    };
    return dateAt(4) > dateAt(0);
}

// The ends of a PERIOD as the column keeps them: "begin,end", each end a value of the
// period's element type, the end after the beginning; the binary form a client bound stays as
// it is.
std::expected<SqlValue, ValueError> periodValue(const ColumnType& t, const SqlValue& v) {
    if (const auto* pb = std::get_if<Bytes>(&v)) {
        if (t.uCode == 832 && !boundDatesInOrder(*pb)) {
            return std::unexpected(periodBounds());
        }
        return v;
    }
    const std::string s = textOf(v);
    const std::size_t uComma = s.find(',');
    if (uComma == std::string::npos || s.find(',', uComma + 1) != std::string::npos) {
        return std::unexpected(
            badCharacter("a PERIOD value needs two ends separated by one comma"));
    }
    ColumnType element = t;
    element.uCode = t.uCode == 832   ? 752
                    : t.uCode == 836 ? 760
                    : t.uCode == 840 ? 768
                    : t.uCode == 844 ? 764
                                     : 772;
    std::string out;
    for (const std::string& sEnd : {s.substr(0, uComma), s.substr(uComma + 1)}) {
        auto end = storedValue(element, sEnd, LongStrings::Refuse);
        if (!end) {
            return std::unexpected(end.error());
        }
        out += (out.empty() ? "" : ",") + std::get<std::string>(*end);
    }
    const std::size_t uEnd = out.find(',') + 1;
    const auto [nBegin, sBeginFraction] = instantOf(std::string_view(out).substr(0, uEnd - 1));
    const auto [nEnd, sEndFraction] = instantOf(std::string_view(out).substr(uEnd));
    if (std::tie(nEnd, sEndFraction) <= std::tie(nBegin, sBeginFraction)) {
        return std::unexpected(periodBounds());
    }
    return out;
}

// ---- strings and bytes ----------------------------------------------------------------------

bool isCharacterCode(std::uint16_t u) {
    return u == 448 || u == 452 || u == 456;
}

bool isByteCode(std::uint16_t u) {
    return u == 688 || u == 692 || u == 696;
}

// Whether a text is UTF-8 throughout: no overlong form, no surrogate, nothing above U+10FFFF.
bool isUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const UTF8*>(s.data());
    const UTF8* pEnd = p + s.size();
    while (p < pEnd) {
        const UTF8 c = *p;
        const std::ptrdiff_t nLength = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c >= 0x80 && (nLength > pEnd - p || !isLegalUTF8Sequence(p, pEnd))) {
            return false;
        }
        p += nLength;
    }
    return true;
}

std::expected<SqlValue, ValueError> characterValue(const ColumnType& t, const SqlValue& v,
                                                   LongStrings longStrings) {
    std::string s = textOf(v);
    if (!isUtf8(s)) {
        return std::unexpected(
            ValueError{kErrUntranslatable, "The string contains an untranslatable character."});
    }
    const std::uint64_t uLength = t.uLength;
    // a character takes at least a byte: a text of no more bytes fits
    if (s.size() > uLength) {
        const std::size_t uKeep = bytesOfCharacters(s, uLength);
        const bool bOnlyBlanks = s.find_first_not_of(' ', uKeep) == std::string::npos;
        if (uKeep < s.size() && !bOnlyBlanks && longStrings == LongStrings::Refuse) {
            return std::unexpected(tooLong());
        }
        s.resize(uKeep);
    }
    if (t.uCode == 452) {
        // CHAR: the blanks that pad it are no part of the value
        s.erase(s.find_last_not_of(' ') + 1);
    }
    return s;
}

std::expected<SqlValue, ValueError> byteValue(const ColumnType& t, const SqlValue& v,
                                              LongStrings longStrings) {
    Bytes aby;
    if (const auto* pb = std::get_if<Bytes>(&v)) {
        if (pb->size() <= t.uLength) {
            return v;
        }
        aby = *pb;
    } else {
        const std::string s = textOf(v);
        aby.assign(s.begin(), s.end());
    }
    if (aby.size() > t.uLength) {
        if (longStrings == LongStrings::Refuse) {
            return std::unexpected(tooLong());
        }
        aby.resize(t.uLength);
    }
    return aby;
}

}  // namespace

ValueError badCharacter(std::string_view sWhat) {
    return {kErrBadCharacter, "The format or data contains a bad character: " + std::string(sWhat)};
}

ValueError badCharacter(ByteView aby) {
    return badCharacter("X'" + hexOf(aby) + "'");
}

bool hasStoreRules(std::uint16_t u) {
    return isNumericCode(u) || u == 748 || u == 752 || (u >= 760 && u <= 848) ||
           isCharacterCode(u) || isByteCode(u);
}

LongStrings longStringsIn(char cTransactionMode) {
    return cTransactionMode == 'A' ? LongStrings::Refuse : LongStrings::Cut;
}

std::string dateText(std::int32_t nDate) {
    const std::int64_t v = std::int64_t{nDate} + 19000000;
    if (v < 0 || v > 99999999) {
        return std::to_string(nDate);  // no date a column keeps
    }
    // YYYYMMDD as YYYY-MM-DD
    std::string s(10, '-');
    std::int64_t r = v;
    for (const std::size_t i : {9, 8, 6, 5, 3, 2, 1, 0}) {
        s[i] = static_cast<char>('0' + r % 10);
        r /= 10;
    }
    return s;
}

std::string textOf(const SqlValue& v) {
    if (const auto* ps = std::get_if<std::string>(&v)) {
        return *ps;
    }
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        return std::to_string(*pn);
    }
    if (const auto* pd = std::get_if<double>(&v)) {
        if (!std::isfinite(*pd)) {
            return std::isnan(*pd) ? "NaN" : *pd < 0 ? "-inf" : "inf";
        }
        return shortestText(*pd);
    }
    if (const auto* pb = std::get_if<Bytes>(&v)) {
        return std::string(pb->begin(), pb->end());
    }
    return {};
}

std::expected<__int128, ValueError> scaledInteger(const SqlValue& v, int nScale) {
    if (const auto* pn = std::get_if<std::int64_t>(&v); pn != nullptr && nScale >= 0) {
        if (*pn == 0) {
            return 0;
        }
        const __int128 nFactor = pow10(std::min(nScale, kMaxDigits));
        const __int128 n = *pn;
        if (nScale > kMaxDigits || n > kLargest38 / nFactor || n < -kLargest38 / nFactor) {
            return std::unexpected(overflow());
        }
        return n * nFactor;
    }
    auto digits = digitsOf(v);
    if (!digits) {
        return std::unexpected(digits.error());
    }
    return scaled(*digits, nScale);
}

std::expected<ScaledNumber, ValueError> columnNumber(const ColumnType& t, const SqlValue& v) {
    const bool bAnyPrecision = t.uCode == 604 && t.uPrecision > kMaxDigits;
    int nScale = t.uScale;
    if (bAnyPrecision && nScale == 0) {
        // NUMBER, NUMBER(*): the digits the value has after the point, at most 38
        if (!std::holds_alternative<std::int64_t>(v)) {
            auto digits = digitsOf(v);
            if (!digits) {
                return std::unexpected(digits.error());
            }
            nScale = static_cast<int>(std::clamp<long>(-digits->m_nExponent, 0, kMaxDigits));
            auto n = scaled(*digits, nScale);
            if (!n) {
                return std::unexpected(n.error());
            }
            return ScaledNumber{*n, nScale};
        }
    }
    auto n = scaledInteger(v, nScale);
    if (!n) {
        return std::unexpected(n.error());
    }
    if (!fitsDigits(*n, bAnyPrecision ? kMaxDigits : t.uPrecision)) {
        return std::unexpected(overflow());
    }
    return ScaledNumber{*n, nScale};
}

std::expected<std::int32_t, ValueError> dateInteger(const SqlValue& v) {
    const auto invalid = [&] {
        return std::unexpected(ValueError{kErrInvalidDate, "Invalid date supplied: " + textOf(v)});
    };
    std::optional<std::int64_t> n;
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        n = *pn;
    } else if (const auto* pd = std::get_if<double>(&v)) {
        if (std::isfinite(*pd) && std::trunc(*pd) == *pd && std::fabs(*pd) < 1e9) {
            n = static_cast<std::int64_t>(*pd);
        }
    } else if (!std::holds_alternative<SqlNull>(v)) {
        const std::string s = textOf(v);
        const std::string_view sDate = withoutBlanks(s);
        if (auto date = datePrefix(sDate); date && sDate.size() == 10) {
            return *date;
        }
        return invalid();
    }
    if (!n || *n < -19000000 || *n > 99999999) {
        return invalid();
    }
    const std::int64_t u = *n + 19000000;
    if (!isCalendarDay(static_cast<int>(u / 10000), static_cast<int>(u % 10000 / 100),
                       static_cast<int>(u % 100))) {
        return invalid();
    }
    return static_cast<std::int32_t>(*n);
}

namespace {

// The days from 0000-03-01 of a date integer, and back.
long long dayNumberOf(std::int32_t nDate) {
    const std::int64_t u = std::int64_t{nDate} + 19000000;
    return dayNumber(static_cast<int>(u / 10000), static_cast<int>(u % 10000 / 100),
                     static_cast<int>(u % 100));
}

std::optional<std::int32_t> dateOfDayNumber(long long nDay) {
    if (nDay < 0) {
        return std::nullopt;
    }
    const long long nEra = nDay / 146097;
    const long long nDayOfEra = nDay - nEra * 146097;
    const long long nYearOfEra =
        (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
    const long long nDayOfYear = nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
    const long long nMonthIndex = (5 * nDayOfYear + 2) / 153;  // from March
    const long long d = nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1;
    const long long m = nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9;
    const long long y = nYearOfEra + nEra * 400 + (m <= 2 ? 1 : 0);
    if (!isCalendarDay(static_cast<int>(std::min(y, 10000LL)), static_cast<int>(m),
                       static_cast<int>(d))) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>((y - 1900) * 10000 + m * 100 + d);
}

}  // namespace

std::expected<std::string, ValueError> dateAfterDays(const SqlValue& date, std::int64_t nDays) {
    const auto nDate = dateInteger(date);
    if (!nDate) {
        return std::unexpected(nDate.error());
    }
    // the calendar's days number fewer than four million: a larger count leaves it
    const std::int64_t nMove = std::clamp<std::int64_t>(nDays, -4000000, 4000000);
    const auto nAfter = dateOfDayNumber(dayNumberOf(*nDate) + nMove);
    if (!nAfter) {
        return std::unexpected(ValueError{
            kErrInvalidDate, "Invalid date supplied: " + dateText(*nDate) + " + " +
                                 std::to_string(nDays) + " days"});
    }
    return dateText(*nAfter);
}

std::expected<std::int64_t, ValueError> daysBetween(const SqlValue& from, const SqlValue& to) {
    const auto nFrom = dateInteger(from);
    const auto nTo = dateInteger(to);
    if (!nFrom || !nTo) {
        return std::unexpected(nFrom ? nTo.error() : nFrom.error());
    }
    return dayNumberOf(*nTo) - dayNumberOf(*nFrom);
}

std::size_t characterCount(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t bytesOfCharacters(std::string_view s, std::size_t uCharacters) {
    std::size_t uSeen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && uSeen++ == uCharacters) {
            return i;
        }
    }
    return s.size();
}

namespace {

// Whether the column keeps the value as it comes, seen without deciding it anew: NULL, an
// integer in its range, a finite double, a string or bytes within the column's length (a
// CHAR's without the blanks that pad it), a value of a type without rules.
bool keptAsItComes(const ColumnType& t, const SqlValue& v) {
    if (std::holds_alternative<SqlNull>(v)) {
        return true;
    }
    const auto* ps = std::get_if<std::string>(&v);
    switch (t.uCode) {
        case 756:
        case 500:
        case 496:
        case 600: {
            const auto* pn = std::get_if<std::int64_t>(&v);
            const std::size_t uBytes = integerWidth(t.uCode);
            const std::int64_t nMax = uBytes == 8 ? std::numeric_limits<std::int64_t>::max()
                                                  : (std::int64_t{1} << (8 * uBytes - 1)) - 1;
            return pn != nullptr && *pn >= -nMax - 1 && *pn <= nMax;
        }
        case 480: {
            const auto* pd = std::get_if<double>(&v);
            return pd != nullptr && std::isfinite(*pd);
        }
        case 484:
        case 604:
            return ps != nullptr && isKeptDecimal(t, *ps);
        case 748:
        case 752:
            return ps != nullptr && ps->size() == 10 && datePrefix(*ps);
        case 760:
        case 764:
        case 768:
        case 772:
            return ps != nullptr && isKeptTime(t, *ps);
        case 448:
        case 452:
        case 456:
            return ps != nullptr && ps->size() <= t.uLength &&
                   (t.uCode != 452 || !ps->ends_with(' ')) && isUtf8(*ps);
        case 688:
        case 692:
        case 696: {
            const auto* pb = std::get_if<Bytes>(&v);
            return pb != nullptr && pb->size() <= t.uLength;
        }
        default:
            // an INTERVAL or PERIOD is decided anew; a type without rules keeps what comes
            return !hasStoreRules(t.uCode);
    }
}

// A byte string in a column of numbers, dates, times or intervals, a number in a byte column:
// a value of another kind, which the column refuses whatever it reads as. A PERIOD takes its
// binary form, a character column the bytes as text.
std::optional<ValueError> otherKind(const ColumnType& t, const SqlValue& v) {
    const bool bPeriod = t.uCode >= 832 && t.uCode <= 848;
    if (const auto* pb = std::get_if<Bytes>(&v); pb != nullptr && hasStoreRules(t.uCode) &&
                                                 !bPeriod && !isCharacterCode(t.uCode) &&
                                                 !isByteCode(t.uCode)) {
        return badCharacter(*pb);
    }
    const bool bNumber =
        std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
    if (bNumber && isByteCode(t.uCode)) {
        return badCharacter(textOf(v));
    }
    return std::nullopt;
}

std::expected<SqlValue, ValueError> decided(const ColumnType& t, const SqlValue& v,
                                            LongStrings longStrings) {
    if (auto refusal = otherKind(t, v)) {
        return std::unexpected(std::move(*refusal));
    }
    switch (t.uCode) {
        case 756:
        case 500:
        case 496:
        case 600:
            return integerValue(t, v);
        case 480:
            return floatValue(v);
        case 484:
        case 604:
            return decimalValue(t, v);
        case 752:
        case 748: {
            auto n = dateInteger(v);
            if (!n) {
                return std::unexpected(n.error());
            }
            return dateText(*n);
        }
        case 760:
        case 764:
        case 768:
        case 772:
            return timeOrTimestampValue(t, v);
        default:
            break;
    }
    if (t.uCode >= 776 && t.uCode <= 824) {
        return intervalValue(t, v);
    }
    if (t.uCode >= 832 && t.uCode <= 848) {
        return periodValue(t, v);
    }
    if (isCharacterCode(t.uCode)) {
        return characterValue(t, v, longStrings);
    }
    if (isByteCode(t.uCode)) {
        return byteValue(t, v, longStrings);
    }
    return v;
}

}  // namespace

std::expected<std::optional<SqlValue>, ValueError> storedChange(const ColumnType& t,
                                                                const SqlValue& v,
                                                                LongStrings longStrings) {
    if (keptAsItComes(t, v)) {
        return std::nullopt;
    }
    auto stored = decided(t, v, longStrings);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    const auto* psIn = std::get_if<std::string>(&v);
    const auto* psOut = std::get_if<std::string>(&*stored);
    if (psIn != nullptr && psOut != nullptr && *psIn == *psOut) {
        return std::nullopt;  // decimal text, a date, a time as the column keeps it
    }
    return std::move(*stored);
}

SqlValue convertedValue(const ColumnType& source, const ColumnType& target, const SqlValue& v) {
    const auto* ps = std::get_if<std::string>(&v);
    if (source.uCode == 484 && isCharacterCode(target.uCode)) {
        const auto n = columnNumber(source, v);
        return n ? SqlValue(formatScaled(n->m_n, n->m_nScale)) : v;
    }
    if (isNumericCode(source.uCode) && isByteCode(target.uCode) && ps != nullptr) {
        // a number, whose text is no byte string
        const auto n = floatValue(v);
        return n ? *n : v;
    }
    if (ps == nullptr) {
        return v;
    }
    const bool bDate = target.uCode == 748 || target.uCode == 752;
    if (isTimestampCode(source.uCode) && datePrefix(*ps) && ps->size() > 11 &&
        (bDate || target.uCode == 760 || target.uCode == 768)) {
        return bDate ? ps->substr(0, 10) : ps->substr(11);
    }
    if ((source.uCode == 748 || source.uCode == 752) && isTimestampCode(target.uCode) &&
        datePrefix(*ps) && ps->size() == 10) {
        return *ps + " 00:00:00";
    }
    return v;
}

std::expected<SqlValue, ValueError> storedValue(const ColumnType& t, const SqlValue& v,
                                                LongStrings longStrings) {
    auto change = storedChange(t, v, longStrings);
    if (!change) {
        return std::unexpected(change.error());
    }
    return *change ? std::move(**change) : v;
}

int compareAsNumbers(std::string_view a, std::string_view b) {
    const auto x = readNumber(a);
    const auto y = readNumber(b);
    if (!x || !y) {
        if (x || y) {
            return x ? -1 : 1;  // a number before a text that is none
        }
        const int n = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return n != 0 ? n : a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    const auto signOf = [](const Digits& d) {
        return d.m_sDigits.empty() ? 0 : d.m_bNegative ? -1 : 1;
    };
    const int nSignX = signOf(*x);
    const int nSignY = signOf(*y);
    if (nSignX != nSignY || nSignX == 0) {
        return nSignX < nSignY ? -1 : nSignX > nSignY ? 1 : 0;
    }
    // the same sign: compare the magnitudes, then turn round for negative numbers
    int nMagnitude = 0;
    const long nTopX = static_cast<long>(x->m_sDigits.size()) + x->m_nExponent;
    const long nTopY = static_cast<long>(y->m_sDigits.size()) + y->m_nExponent;
    if (nTopX != nTopY) {
        nMagnitude = nTopX < nTopY ? -1 : 1;
    } else {
        nMagnitude = x->m_sDigits.compare(y->m_sDigits);
        nMagnitude = nMagnitude < 0 ? -1 : nMagnitude > 0 ? 1 : 0;
    }
    return nSignX * nMagnitude;
}

namespace {

// What a DATE, TIME or TIMESTAMP text stands for: its kind (0 a day, 1 a time of day, 2 an
// instant), the seconds it names (from 0000-03-01, in UTC where it has a zone; a time of day
// within its day) and the digits of its fraction without trailing zeros. A date integer
// ("1240105") is the day it names, as a DATE column takes it.
struct Moment {
    int m_nKind = 0;
    long long m_nSeconds = 0;
    std::string_view m_sFraction;
};

std::optional<Moment> momentOf(std::string_view s) {
    s = withoutBlanks(s);
    const std::string_view sInteger = !s.empty() && s.front() == '-' ? s.substr(1) : s;
    if (!sInteger.empty() && sInteger.size() <= 9 && allDigits(sInteger)) {
        const auto date = dateInteger(SqlValue(std::stoll(std::string(s))));
        if (!date) {
            return std::nullopt;
        }
        const std::int64_t u = std::int64_t{*date} + 19000000;
        return Moment{0,
                      dayNumber(static_cast<int>(u / 10000), static_cast<int>(u % 10000 / 100),
                                static_cast<int>(u % 100)) *
                          86400,
                      {}};
    }
    if (s.size() == 10 && datePrefix(s)) {
        return Moment{
            0, dayNumber(digitsAt(s, 0, 4), digitsAt(s, 5, 2), digitsAt(s, 8, 2)) * 86400, {}};
    }
    ColumnType type;
    type.uCode = 772;  // a timestamp, with a zone or without
    int nKind = 2;
    if (!readTime(type, s)) {
        type.uCode = 768;
        nKind = 1;
        if (!readTime(type, s)) {
            return std::nullopt;
        }
    }
    auto [nSeconds, sFraction] = instantOf(s);
    if (nKind == 1) {
        nSeconds = ((nSeconds % 86400) + 86400) % 86400;
    }
    while (!sFraction.empty() && sFraction.back() == '0') {
        sFraction.remove_suffix(1);
    }
    return Moment{nKind, nSeconds, sFraction};
}

int compareBytes(std::string_view a, std::string_view b) {
    // an empty view may hold no pointer at all, which memcmp may not be given
    const std::size_t uCommon = std::min(a.size(), b.size());
    const int n = uCommon == 0 ? 0 : std::memcmp(a.data(), b.data(), uCommon);
    return n != 0 ? (n < 0 ? -1 : 1) : a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

int compareAsMoments(std::string_view a, std::string_view b) {
    const auto x = momentOf(a);
    const auto y = momentOf(b);
    if (!x || !y || x->m_nKind != y->m_nKind) {
        return compareBytes(a, b);
    }
    if (x->m_nSeconds != y->m_nSeconds) {
        return x->m_nSeconds < y->m_nSeconds ? -1 : 1;
    }
    return compareBytes(x->m_sFraction, y->m_sFraction);  // digits after the point alike
}

namespace {

// The unit of the leading field of an INTERVAL type and of each field after it, in months or
// in seconds.
struct IntervalUnits {
    std::uint16_t m_uCode;
    long long m_nLeading;
    std::array<long long, 3> m_anFields;
};

constexpr IntervalUnits kIntervalUnits[] = {
    {776, 12, {}},           {780, 12, {1}},           {784, 1, {}},
    {788, 86400, {}},        {792, 86400, {3600}},     {796, 86400, {3600, 60}},
    {800, 86400, {3600, 60, 1}}, {804, 3600, {}},      {808, 3600, {60}},
    {812, 3600, {60, 1}},    {816, 60, {}},            {820, 60, {1}},
    {824, 1, {}},
};

// The fields of an INTERVAL text, whatever its type: its sign, the numbers its separators part
// and the digits of its fraction without trailing zeros; nullopt for another text.
struct IntervalFields {
    bool m_bNegative = false;
    std::vector<long long> m_anFields;
    std::string_view m_sFraction;
};

std::optional<IntervalFields> intervalFields(std::string_view s) {
    IntervalFields f;
    s = withoutBlanks(s);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        f.m_bNegative = s.front() == '-';
        s.remove_prefix(1);
    }
    for (std::size_t i = 0;;) {
        std::size_t j = i;
        while (j < s.size() && isDigit(s[j])) {
            ++j;
        }
        if (j == i || j - i > 18) {
            return std::nullopt;
        }
        f.m_anFields.push_back(std::stoll(std::string(s.substr(i, j - i))));
        if (j == s.size()) {
            break;
        }
        if (s[j] == '.') {
            f.m_sFraction = s.substr(j + 1);
            if (!allDigits(f.m_sFraction)) {
                return std::nullopt;
            }
            break;
        }
        if (s[j] != ' ' && s[j] != ':' && s[j] != '-') {
            return std::nullopt;
        }
        i = j + 1;
    }
    while (!f.m_sFraction.empty() && f.m_sFraction.back() == '0') {
        f.m_sFraction.remove_suffix(1);
    }
    const bool bZero = f.m_sFraction.empty() &&
                       std::ranges::all_of(f.m_anFields, [](long long n) { return n == 0; });
    f.m_bNegative = f.m_bNegative && !bZero;
    return f;
}

}  // namespace

std::optional<std::string> intervalWorth(const ColumnType& column, std::string_view s) {
    const IntervalUnits* pUnits = nullptr;
    for (const auto& units : kIntervalUnits) {
        pUnits = units.m_uCode == column.uCode ? &units : pUnits;
    }
    if (pUnits == nullptr) {
        return std::nullopt;
    }
    const auto kept = intervalValue(column, SqlValue(std::string(s)));
    const std::string* pKept = kept ? std::get_if<std::string>(&*kept) : nullptr;
    const auto fields = pKept ? intervalFields(*pKept) : std::nullopt;
    if (!fields) {
        return std::nullopt;
    }
    __int128 n = __int128{fields->m_anFields[0]} * pUnits->m_nLeading;
    for (std::size_t k = 1; k < fields->m_anFields.size() && k <= pUnits->m_anFields.size(); ++k) {
        n += __int128{fields->m_anFields[k]} * pUnits->m_anFields[k - 1];
    }
    std::string out = (fields->m_bNegative ? "-" : "") + std::to_string(static_cast<long long>(n));
    if (!fields->m_sFraction.empty()) {
        out += "." + std::string(fields->m_sFraction);
    }
    return out;
}

int compareAsIntervals(std::string_view a, std::string_view b) {
    const auto x = intervalFields(a);
    const auto y = intervalFields(b);
    if (!x || !y || x->m_anFields.size() != y->m_anFields.size()) {
        return compareBytes(a, b);
    }
    if (x->m_bNegative != y->m_bNegative) {
        return x->m_bNegative ? -1 : 1;
    }
    int n = x->m_anFields < y->m_anFields ? -1 : x->m_anFields > y->m_anFields ? 1 : 0;
    n = n != 0 ? n : compareBytes(x->m_sFraction, y->m_sFraction);
    return x->m_bNegative ? -n : n;
}

}  // namespace testdb
