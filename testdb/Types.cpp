/*
 * Converts between declared column types, SQL values in memory and the bytes each type code uses
 * for a value. A declaration is normalized, matched mostly by its first word and turned into a
 * ColumnType; a type can also be inferred from a set of values. Encoding appends a value to a
 * Writer in the form the ColumnType asks for, and decoding consumes one field from a Reader as a
 * BindField describes it. Both look up the prefix width in g_aTypeCodes, so the table, the byte
 * counts set while parsing and the code that writes each form have to agree.
 */
#include "testdb/Types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "testdb/StoredValue.h"
#include "testdb/TypeCodes.inc.h"

namespace testdb {

// Scans the table from the start, so the order of the rows does not matter. The pointer refers to
// a constant with static storage and stays valid for the whole run; an unknown code gives nullptr,
// which callers have to test unless the code is known to have a row.
const TypeCodeInfo* typeCodeInfo(std::uint16_t uCode) {
    for (const auto& info : g_aTypeCodes) {
        if (info.uCode == uCode) {
            return &info;
        }
    }
    return nullptr;
}

// Each limit is the largest number of decimal digits that fits whole in a signed integer of that
// width: 99 fits one byte but 999 does not, and nine digits fit four bytes while ten may not.
// DECIMAL(10,2) therefore takes 8 bytes. encodeColumnValue writes exactly this many bytes.
std::uint8_t byteCountFromDecimalPrecision(std::uint8_t uPrecision) {
    if (uPrecision <= 2) {
        return 1;
    }
    if (uPrecision <= 4) {
        return 2;
    }
    if (uPrecision <= 9) {
        return 4;
    }
    if (uPrecision <= 18) {
        return 8;
    }
    return 16;
}

// These codes have prefix width 0 in the table like any fixed field, and bVarLength differs among
// them, so they have to be listed by hand. decodeBoundValue asks this before it looks at the
// prefix.
bool isDeferredLobCode(std::uint16_t uCode) {
    return uCode == 404 || uCode == 420 || uCode == 856 || uCode == 888;
}

// Rebuilds a declaration from a field description, the reverse of parseDeclaredType for numbers,
// dates and times. Types whose text cannot be told from the description, character types among
// them, give nullopt.
std::optional<std::string> describedTypeName(const BindField& f) {
    // the digits of the fraction of a time or timestamp that takes uWhole characters without it
    const auto fraction = [&](std::uint64_t uWhole) {
        // TIME of 15 bytes gives 15 - 8 - 1 = 6 digits, the 1 being the point. The comparison
        // comes first because the subtraction is unsigned and would wrap for a field of 8 bytes,
        // which has no fraction.
        const std::uint64_t uDigits = f.uByteCount > uWhole + 1 ? f.uByteCount - uWhole - 1 : 0;
        return "(" + std::to_string(std::min<std::uint64_t>(uDigits, 6)) + ")";
    };
    const auto precisionAndScale = [&] {
        return "(" + std::to_string(f.uPrecision) + "," + std::to_string(f.uScale) + ")";
    };
    // DECIMAL without a usable precision gives no name at all, while NUMBER falls back to its bare
    // name, which is a complete declaration. The 40 that parseDeclaredType stores for a NUMBER of
    // any precision lands in that fallback.
    const bool bValidDecimal = f.uPrecision >= 1 && f.uPrecision <= 38 && f.uScale <= f.uPrecision;
    switch (f.uCode) {
        case 756:
        case 500:
        case 496:
        case 600:
        case 480:
            // The result of the lookup is used without a null test because all five codes have a
            // row; removing one of those rows would break this line.
            return typeCodeInfo(f.uCode)->sName;
        case 484:
            return bValidDecimal ? std::optional("DECIMAL" + precisionAndScale()) : std::nullopt;
        case 604:
            return bValidDecimal ? "NUMBER" + precisionAndScale() : std::string("NUMBER");
        case 748:
        case 752:
            return "DATE";
        case 760:
            // The whole lengths 8, 14, 19 and 25 are those parseTimeType starts from: hh:mm:ss is
            // 8, a date and a blank add 11, a zone such as +00:00 adds 6.
            return "TIME" + fraction(8);
        case 768:
            return "TIME" + fraction(14) + " WITH TIME ZONE";
        case 764:
            return "TIMESTAMP" + fraction(19);
        case 772:
            return "TIMESTAMP" + fraction(25) + " WITH TIME ZONE";
        default:
            return std::nullopt;
    }
}

bool isNumericCode(std::uint16_t uCode) {
    return uCode == 756 || uCode == 500 || uCode == 496 || uCode == 600 || uCode == 480 ||
           uCode == 484 || uCode == 604;
}

// Gives 0 for a code that is not an integer type, so it also serves as the expected size when a
// field is decoded. DECIMAL has no entry because its width depends on the precision.
std::size_t integerWidth(std::uint16_t uCode) {
    switch (uCode) {
        case 756:
            return 1;
        case 500:
            return 2;
        case 496:
            return 4;
        case 600:
            return 8;
        default:
            return 0;
    }
}

// Tests the two's-complement range of uWidth bytes, so one byte holds -128 to 127. The width must
// be at least 1, since 0 would make the shift count negative.
bool fitsSigned(__int128 n, std::size_t uWidth) {
    // A 16-byte limit would be 1 shifted by 127 bits, which does not fit in a positive __int128;
    // each value of that type fits anyway.
    if (uWidth >= 16) {
        return true;
    }
    const __int128 lim = static_cast<__int128>(1) << (8 * uWidth - 1);
    return n >= -lim && n < lim;
}

namespace {

// Brings a declaration to one spelling so that the parser can compare plain strings: upper case,
// single blanks, none at the ends and none around what opens or separates arguments. "decimal (
// 10, 2 )" becomes "DECIMAL(10,2)".
std::string upperCollapsed(std::string_view s) {
    std::string out;
    bool bSpace = false;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A blank is only remembered here and written when a further character follows, which
            // drops trailing blanks; leading ones are dropped because out is still empty.
            bSpace = !out.empty();
            continue;
        }
        // A closing parenthesis is left out of the tests on out.back(), so the blank in "DAY(3) TO
        // SECOND" survives. The interval and time zone parsers depend on it. bSpace implies that
        // out is not empty, which makes back() valid.
        if (bSpace && c != '(' && c != ')' && c != ',' && out.back() != '(' && out.back() != ',') {
            out += ' ';
        }
        bSpace = false;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Numbers in parentheses right after the keyword at uPos, e.g. "(10,2)".
std::vector<long> argsAt(const std::string& s, std::size_t uPos) {
    std::vector<long> a;
    // uPos may be past the end, npos included, which callers use to pass a failed find straight
    // in; the result is then empty.
    if (uPos >= s.size() || s[uPos] != '(') {
        return a;
    }
    std::size_t i = uPos + 1;
    while (i < s.size() && s[i] != ')') {
        if (std::isdigit(static_cast<unsigned char>(s[i]))) {
            long n = 0;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                // The cap at 2^40 is applied after each digit, so a very long run of digits cannot
                // overflow long. Callers clamp further where their type has a smaller limit.
                n = std::min(n * 10 + (s[i] - '0'), 1L << 40);
                ++i;
            }
            a.push_back(n);
        } else {
            ++i;
        }
    }
    return a;
}

bool startsWith(const std::string& s, std::string_view p) {
    return s.rfind(p, 0) == 0;
}

// Length and byte count start out equal. A type whose declared length differs from its bytes, as
// CHAR does, has to set uLength afterwards, and precision and scale are likewise left to the
// caller.
ColumnType make(std::uint16_t uCode, std::uint64_t uByteCount) {
    ColumnType t;
    t.uCode = uCode;
    t.uByteCount = uByteCount;
    t.uLength = uByteCount;
    if (const TypeCodeInfo* p = typeCodeInfo(uCode)) {
        t.sTypeName = p->sName;
    }
    return t;
}

// For digits of fractional seconds, of which there are at most 6: a larger request is lowered to
// 6, and a missing argument gives the default.
std::uint8_t clampScale(const std::vector<long>& a, std::size_t i, std::uint8_t uDefault) {
    if (a.size() <= i) {
        return uDefault;
    }
    return static_cast<std::uint8_t>(std::min<long>(a[i], 6));
}

// nExtra counts what follows the leading field in the text form. For DAY TO SECOND that is "
// hh:mm:ss", 9 characters. bSecond tells whether a fraction may be added.
struct IntervalShape {
    const char* sName;
    std::uint16_t uCode;
    int nExtra;  // characters after the leading field, without fraction
    bool bSecond;
};

// Longest names first so that "DAY TO SECOND" is not read as "DAY".
const IntervalShape s_aIntervals[] = {
    {"YEAR TO MONTH", 780, 3, false},
    {"DAY TO HOUR", 792, 3, false},
    {"DAY TO MINUTE", 796, 6, false},
    {"DAY TO SECOND", 800, 9, true},
    {"HOUR TO MINUTE", 808, 3, false},
    {"HOUR TO SECOND", 812, 6, true},
    {"MINUTE TO SECOND", 820, 3, true},
    {"YEAR", 776, 0, false},
    {"MONTH", 784, 0, false},
    {"DAY", 788, 0, false},
    {"HOUR", 804, 0, false},
    {"MINUTE", 816, 0, false},
    {"SECOND", 824, 0, true},
};

// Splits the text into its bare name and the list of its numbers, finds the shape by an exact
// match of the name, then works out which number means what. "DAY(3) TO SECOND(2)" gives "DAY TO
// SECOND" and the numbers 3 and 2. An unknown name gives nullopt.
std::optional<ColumnType> parseInterval(const std::string& s) {
    // s is what follows "INTERVAL ", e.g. "DAY(3) TO SECOND(2)"
    std::string sPlain;  // without the parenthesised numbers
    std::vector<long> aNums;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') {
            auto a = argsAt(s, i);
            aNums.insert(aNums.end(), a.begin(), a.end());
            // Stops on the closing parenthesis, which the loop's own increment then steps over.
            while (i < s.size() && s[i] != ')') {
                ++i;
            }
            continue;
        }
        sPlain += s[i];
    }
    for (const auto& shape : s_aIntervals) {
        if (sPlain != shape.sName) {
            continue;
        }
        // the first number is the leading-field digits, the last (for SECOND) the scale
        const std::size_t uTo = s.find(" TO");
        const std::size_t uOpen = s.find('(');
        // Where the parenthesis stands decides the meaning of a lone number: in "HOUR TO
        // SECOND(2)" it comes after " TO", so the leading field keeps its default of 2 digits and
        // 2 is the scale. Without " TO", uTo is npos and any parenthesis belongs to the first
        // field.
        const bool bFirstHasArgs = uOpen != std::string::npos && uOpen < uTo;
        const bool bLastHasArgs = uTo != std::string::npos && s.find('(', uTo) != std::string::npos;
        long nDigits = 2;
        long nScale = 6;
        // SECOND alone has both numbers in one pair of parentheses, as in SECOND(3,2), so they are
        // told apart by position in the list and not by " TO".
        if (shape.uCode == 824) {
            if (!aNums.empty()) {
                nDigits = aNums[0];
            }
            if (aNums.size() > 1) {
                nScale = aNums[1];
            }
        } else {
            if (bFirstHasArgs && !aNums.empty()) {
                nDigits = aNums[0];
            }
            if (shape.bSecond && bLastHasArgs && !aNums.empty()) {
                nScale = aNums.back();
            }
        }
        nDigits = std::clamp<long>(nDigits, 1, 4);
        nScale = std::clamp<long>(nScale, 0, 6);
        // The 1 is for the sign. DAY(3) TO SECOND(2) comes to 3 + 1 + 9 = 13, and the fraction
        // adds a point and 2 digits for 16 characters.
        std::uint64_t uLen = static_cast<std::uint64_t>(nDigits + 1 + shape.nExtra);
        if (shape.bSecond && nScale > 0) {
            uLen += static_cast<std::uint64_t>(1 + nScale);
        }
        ColumnType t = make(shape.uCode, uLen);
        t.uIntervalDigits = static_cast<std::uint16_t>(nDigits);
        t.uScale = shape.bSecond ? static_cast<std::uint8_t>(nScale) : 0;
        return t;
    }
    return std::nullopt;
}

// Handles a column of its own and the element type of a PERIOD. For a column the byte count is the
// length of the text form; with bPeriodEnd it is the size of both binary ends together.
std::optional<ColumnType> parseTimeType(const std::string& s, bool bPeriodEnd) {
    const bool bZone = s.find("WITH TIME ZONE") != std::string::npos;
    // Has to be tested before TIME, which is a prefix of TIMESTAMP and would match it too.
    if (startsWith(s, "TIMESTAMP")) {
        const std::uint8_t uScale = clampScale(argsAt(s, 9), 0, 6);
        // TIMESTAMP(3) WITH TIME ZONE takes 19 + 4 + 6 = 29 characters. The point is counted only
        // when there are digits after it.
        std::uint64_t uLen = 19 + (uScale ? 1 + uScale : 0) + (bZone ? 6 : 0);
        if (bPeriodEnd) {
            // Twice what timeBinary writes for one timestamp: 4 bytes of seconds, 2 of year and 4
            // single bytes make 10, and a zone adds 2. The time sizes below follow in the same way
            // from 6 and 8 bytes.
            uLen = bZone ? 24 : 20;
        }
        ColumnType t = make(bZone ? 772 : 764, uLen);
        t.uScale = uScale;
        return t;
    }
    if (startsWith(s, "TIME")) {
        const std::uint8_t uScale = clampScale(argsAt(s, 4), 0, 6);
        std::uint64_t uLen = 8 + (uScale ? 1 + uScale : 0) + (bZone ? 6 : 0);
        if (bPeriodEnd) {
            uLen = bZone ? 16 : 12;
        }
        ColumnType t = make(bZone ? 768 : 760, uLen);
        t.uScale = uScale;
        return t;
    }
    return std::nullopt;
}

}  // namespace

// Compares the first word of the normalized text in turn and takes the arguments that directly
// follow it. Out-of-range numbers are mostly clamped and not refused; nullopt is for an empty or
// unknown declaration or a malformed PERIOD or INTERVAL.
std::optional<ColumnType> parseDeclaredType(std::string_view sDecl) {
    const std::string s = upperCollapsed(sDecl);
    if (s.empty()) {
        return std::nullopt;
    }
    // first word, up to a blank or a parenthesis
    const std::size_t uWordEnd = s.find_first_of(" (");
    const std::string sWord = s.substr(0, uWordEnd);
    const std::size_t uArgs = uWordEnd == std::string::npos ? s.size() : uWordEnd;
    const auto a = argsAt(s, uArgs);
    auto n0 = [&](std::uint64_t uDefault) {
        return a.empty() ? uDefault : static_cast<std::uint64_t>(a[0]);
    };

    if (sWord == "INTEGER" || sWord == "INT") {
        return make(496, 4);
    }
    if (sWord == "SMALLINT") {
        return make(500, 2);
    }
    if (sWord == "BYTEINT") {
        return make(756, 1);
    }
    if (sWord == "BIGINT") {
        return make(600, 8);
    }
    if (sWord == "FLOAT" || sWord == "REAL" || sWord == "DOUBLE") {
        return make(480, 8);
    }
    if (sWord == "DECIMAL" || sWord == "DEC" || sWord == "NUMERIC") {
        // DECIMAL without arguments means precision 5 and scale 0, and the scale is held to the
        // precision. DECIMAL(10,2) gets precision 10, scale 2 and 8 bytes.
        const auto uPrecision = static_cast<std::uint8_t>(std::clamp<long>(n0(5), 1, 38));
        const auto uScale =
            static_cast<std::uint8_t>(std::clamp<long>(a.size() > 1 ? a[1] : 0, 0, uPrecision));
        ColumnType t = make(484, byteCountFromDecimalPrecision(uPrecision));
        t.uPrecision = uPrecision;
        t.uScale = uScale;
        return t;
    }
    if (sWord == "NUMBER") {
        // NUMBER(*[,s]) has any precision, as NUMBER has
        auto aNumber = a;
        // argsAt skips the asterisk, so "(*,2)" arrives as the single number 2 and would pass for
        // the precision. Putting 40 in front moves it back to the scale. For a bare NUMBER uArgs
        // equals the size, which compare accepts.
        if (s.compare(uArgs, 2, "(*") == 0) {
            aNumber.insert(aNumber.begin(), 40);
        }
        // 18 is the longest value encodeColumnValue writes after the length byte: 2 bytes of scale
        // and up to 16 of digits.
        ColumnType t = make(604, 18);
        t.uPrecision =
            static_cast<std::uint8_t>(std::clamp<long>(aNumber.empty() ? 40 : aNumber[0], 1, 40));
        t.uScale =
            static_cast<std::uint8_t>(aNumber.size() > 1 ? std::clamp<long>(aNumber[1], 0, 38) : 0);
        return t;
    }
    if (s == "LONG VARCHAR") {
        return make(456, 64000);
    }
    // Comes before the CHAR test, whose first-word comparison would also accept the VARYING
    // spellings. In those the first word ends at a blank, so a is empty and the length has to be
    // looked up at the parenthesis.
    if (sWord == "VARCHAR" || startsWith(s, "CHARACTER VARYING") || startsWith(s, "CHAR VARYING")) {
        const auto aV = sWord == "VARCHAR" ? a : argsAt(s, s.find('('));
        return make(448, std::clamp<std::uint64_t>(aV.empty() ? 1 : aV[0], 1, 64000));
    }
    if (sWord == "CHAR" || sWord == "CHARACTER") {
        // n characters, each up to the four bytes of a UTF-8 character
        const std::uint64_t uCharacters = std::clamp<std::uint64_t>(n0(1), 1, 64000);
        // CHAR(10) occupies 40 bytes while uLength stays 10, the count of characters.
        ColumnType t = make(452, 4 * uCharacters);
        t.uLength = uCharacters;
        return t;
    }
    if (sWord == "CLOB" || startsWith(s, "CHARACTER LARGE OBJECT")) {
        return make(416, n0(2097088000));
    }
    if (sWord == "BLOB" || startsWith(s, "BINARY LARGE OBJECT")) {
        return make(400, n0(2097088000));
    }
    if (s == "LONG VARBYTE") {
        return make(696, 64000);
    }
    if (sWord == "VARBYTE") {
        return make(688, std::clamp<std::uint64_t>(n0(1), 1, 64000));
    }
    if (sWord == "BYTE") {
        return make(692, std::clamp<std::uint64_t>(n0(1), 1, 64000));
    }
    if (sWord == "DATE") {
        return make(752, 4);
    }
    if (sWord == "TIME" || sWord == "TIMESTAMP") {
        return parseTimeType(s, false);
    }
    if (sWord == "INTERVAL" && s.size() > 9) {
        return parseInterval(s.substr(9));
    }
    if (sWord == kIntervalColumnWord && s.ends_with(" TEXT")) {
        // Cuts the first word and its blank from the front and the five characters of " TEXT" from
        // the end, leaving only the interval's own name for parseInterval.
        return parseInterval(s.substr(uArgs + 1, s.size() - uArgs - 6));
    }
    if (sWord == "PERIOD") {
        const std::size_t uOpen = s.find('(');
        // The last closing parenthesis is taken because the element may have its own, as in
        // PERIOD(TIMESTAMP(2)).
        const std::size_t uClose = s.rfind(')');
        if (uOpen == std::string::npos || uClose == std::string::npos || uClose <= uOpen) {
            return std::nullopt;
        }
        const std::string sInner = s.substr(uOpen + 1, uClose - uOpen - 1);
        if (sInner == "DATE") {
            return make(832, 8);
        }
        auto end = parseTimeType(sInner, true);
        if (!end) {
            return std::nullopt;
        }
        // The element's code is mapped to that of the PERIOD over it; its byte count already
        // covers both ends, so it is copied unchanged.
        const std::uint16_t uCode = end->uCode == 760   ? 836
                                    : end->uCode == 768 ? 840
                                    : end->uCode == 764 ? 844
                                                        : 848;
        ColumnType t = make(uCode, end->uByteCount);
        t.uScale = end->uScale;
        return t;
    }
    if (sWord == "JSON") {
        return make(880, n0(16776192));
    }
    if (sWord == "XML") {
        return make(852, n0(2097088000));
    }
    return std::nullopt;
}

// Collects which kinds of value occur and the longest length seen, without keeping the values.
// Numbers count with the length of their text because a column that also holds text becomes
// VARCHAR. A null changes nothing.
void TypeInference::add(const SqlValue& v) {
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        m_bInt = true;
        m_bBigInt = m_bBigInt || *pn < INT32_MIN || *pn > INT32_MAX;
        m_uMaxLen = std::max<std::uint64_t>(m_uMaxLen, std::to_string(*pn).size());
    } else if (std::holds_alternative<double>(v)) {
        m_bFloat = true;
        // Room for a sign, 17 digits, a point and an exponent such as e-308.
        m_uMaxLen = std::max<std::uint64_t>(m_uMaxLen, 24);
    } else if (const auto* ps = std::get_if<std::string>(&v)) {
        m_bText = true;
        m_uMaxLen = std::max<std::uint64_t>(m_uMaxLen, ps->size());
    } else if (const auto* pb = std::get_if<Bytes>(&v)) {
        m_bBlob = true;
        m_uMaxLen = std::max<std::uint64_t>(m_uMaxLen, pb->size());
    }
}

// Picks the narrowest type that holds the kinds seen, from the most general down: text, or bytes
// mixed with another kind, gives a character type; a double among integers gives FLOAT; an integer
// outside 32 bits gives BIGINT. With no values, or only nulls, the result is INTEGER.
ColumnType TypeInference::result() const {
    // values longer than the longest VARCHAR / VARBYTE make a CLOB / BLOB column
    constexpr std::uint64_t kLongest = 64000;
    constexpr std::uint64_t kLobBytes = 2097088000;
    if (m_bBlob && !m_bText && !m_bInt && !m_bFloat) {
        if (m_uMaxLen > kLongest) {
            return make(400, kLobBytes);
        }
        return make(688, std::min<std::uint64_t>(m_uMaxLen, 64000));
    }
    if (m_bText || m_bBlob) {
        if (m_uMaxLen > kLongest) {
            return make(416, kLobBytes);
        }
        return make(448, std::min<std::uint64_t>(m_uMaxLen, 64000));
    }
    if (m_bFloat) {
        return make(480, 8);
    }
    if (m_bBigInt) {
        return make(600, 8);
    }
    return make(496, 4);
}

// The pointers are dereferenced without a test, so none may be null; an SQL null is passed as a
// value.
ColumnType inferColumnType(const std::vector<const SqlValue*>& aValues) {
    TypeInference t;
    for (const SqlValue* p : aValues) {
        t.add(*p);
    }
    return t.result();
}

// ---- value encoding -------------------------------------------------------------------

namespace {

ValueError badData(std::string_view sWhat) {
    return {2620, "The format or data contains a bad character: " + std::string(sWhat)};
}
ValueError overflow() {
    return {2616, "Numeric overflow occurred during computation."};
}

std::expected<double, ValueError> doubleOf(const SqlValue& v) {
    if (const auto* pd = std::get_if<double>(&v)) {
        return *pd;
    }
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        return static_cast<double>(*pn);
    }
    const std::string s = textOf(v);
    char* pEnd = nullptr;
    const double d = std::strtod(s.c_str(), &pEnd);
    // strtod has to stop at the end of the text, so "12x" is refused. The empty text needs its own
    // test because there too the end pointer sits on the terminator.
    if (s.empty() || *pEnd != '\0') {
        return std::unexpected(badData(s));
    }
    return d;
}

// Writes the highest byte first, so -2 in two bytes is FF FE. Higher bytes that do not fit are
// dropped silently, which is why callers check with fitsSigned or choose a wide enough width.
void putSigned(Writer& w, __int128 n, std::size_t uWidth) {
    for (std::size_t i = uWidth; i-- > 0;) {
        w.u8(static_cast<std::uint8_t>(static_cast<unsigned __int128>(n) >> (8 * i)));
    }
}

// Minimal two's-complement bytes of n (at least one).
Bytes minimalSigned(__int128 n) {
    std::size_t uWidth = 1;
    // 127 needs one byte but 128 needs two, 00 80, because a single 80 would read back as -128.
    while (uWidth < 16 && !fitsSigned(n, uWidth)) {
        ++uWidth;
    }
    Writer w;
    putSigned(w, n, uWidth);
    return w.take();
}

// TIME / TIMESTAMP text with its fraction cut or padded to the column's scale.
std::string timeText(const std::string& s, const ColumnType& t) {
    const bool bZone = t.uCode == 768 || t.uCode == 772;
    std::string sMain = s;
    std::string sZone;
    if (bZone && s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
        sMain = s.substr(0, s.size() - 6);
        sZone = s.substr(s.size() - 6);
    } else if (bZone) {
        sZone = "+00:00";
    }
    std::string sFrac;
    const std::size_t uDot = sMain.find('.');
    if (uDot != std::string::npos) {
        sFrac = sMain.substr(uDot + 1);
        sMain.resize(uDot);
    }
    if (t.uScale > 0) {
        sFrac.resize(t.uScale, '0');
        sMain += "." + sFrac;
    }
    return sMain + sZone;
}

// The text in a field of uLen bytes, padded with blanks; one too long for it loses its last
// characters, never a part of one.
void fixedChars(Writer& w, const std::string& s, std::uint64_t uLen, bool bRightJustify) {
    std::size_t uKeep = std::min<std::size_t>(s.size(), uLen);
    // Steps back while the first dropped byte is a UTF-8 continuation byte. For "a" followed by a
    // two-byte letter in a field of 2 bytes, uKeep goes from 2 to 1 and only the "a" is kept. When
    // the whole text fits, nothing is examined.
    while (uKeep > 0 && uKeep < s.size() && (static_cast<unsigned char>(s[uKeep]) & 0xC0) == 0x80) {
        --uKeep;
    }
    const std::string v = s.substr(0, uKeep);
    if (bRightJustify) {
        for (std::size_t i = v.size(); i < uLen; ++i) {
            w.u8(' ');
        }
        w.text(v);
    } else {
        w.fixedText(v, uLen);
    }
}

// Binary forms of the PERIOD ends, from text: a date "YYYY-MM-DD"; a time
// "hh:mm:ss[.ffffff]" as u32 seconds * 10^6 + microseconds, hour, minute; a timestamp as
// that u32, i16 year, month, day, hour, minute; a zone "+hh:mm" as hour (+16 when
// positive) and minute.
std::expected<void, ValueError> timeBinary(const std::string& s, Writer& w, bool bDate,
                                           bool bZone) {
    std::string sMain = s;
    int nZoneHour = 0;
    int nZoneMinute = 0;
    char cSign = '+';
    if (bZone) {
        if (s.size() < 6 || (s[s.size() - 6] != '+' && s[s.size() - 6] != '-') ||
            std::sscanf(s.c_str() + s.size() - 5, "%2d:%2d", &nZoneHour, &nZoneMinute) != 2) {
            return std::unexpected(badData("missing time zone in " + s));
        }
        cSign = s[s.size() - 6];
        sMain = s.substr(0, s.size() - 6);
    }
    int y = 0;
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int sec = 0;
    char tail[16] = {0};
    int n = 0;
    if (bDate) {
        n = std::sscanf(sMain.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%15s", &y, &mo, &d, &h, &mi, &sec,
                        tail);
        if (n < 6) {
            return std::unexpected(badData("invalid timestamp " + s));
        }
    } else {
        n = std::sscanf(sMain.c_str(), "%2d:%2d:%2d%15s", &h, &mi, &sec, tail);
        if (n < 3) {
            return std::unexpected(badData("invalid time " + s));
        }
    }
    std::uint32_t uMicro = 0;
    if (tail[0] == '.') {
        // The fraction is brought to exactly six digits so that it reads as microseconds: ".5"
        // becomes "500000". Further digits are cut.
        std::string sFrac = std::string(tail + 1).substr(0, 6);
        sFrac.resize(6, '0');
        uMicro = static_cast<std::uint32_t>(std::strtoul(sFrac.c_str(), nullptr, 10));
    } else if (tail[0] != '\0') {
        return std::unexpected(badData(s));
    }
    // For 56.5 seconds this writes 56500000; the hour and minute are not part of the number and
    // follow as bytes of their own.
    w.u32(static_cast<std::uint32_t>(sec) * 1000000u + uMicro);
    if (bDate) {
        w.u16(static_cast<std::uint16_t>(y))
            .u8(static_cast<std::uint8_t>(mo))
            .u8(static_cast<std::uint8_t>(d));
    }
    w.u8(static_cast<std::uint8_t>(h)).u8(static_cast<std::uint8_t>(mi));
    if (bZone) {
        // "+05:30" is written as 21 and 30, "-05:00" as 5 and 0.
        w.u8(static_cast<std::uint8_t>(nZoneHour + (cSign == '+' ? 16 : 0)));
        w.u8(static_cast<std::uint8_t>(nZoneMinute));
    }
    return {};
}

std::expected<Bytes, ValueError> periodFromText(std::uint16_t uCode, const std::string& s) {
    const std::size_t uComma = s.find(',');
    if (uComma == std::string::npos || s.find(',', uComma + 1) != std::string::npos) {
        return std::unexpected(badData("a PERIOD value needs two ends separated by one comma"));
    }
    Writer w;
    for (const std::string& sEnd : {s.substr(0, uComma), s.substr(uComma + 1)}) {
        // Starts out as success, which is what the DATE branch leaves it as; that branch returns
        // its own error.
        std::expected<void, ValueError> r;
        if (uCode == 832) {
            auto n = dateInteger(sEnd);
            if (!n) {
                return std::unexpected(n.error());
            }
            w.u32(static_cast<std::uint32_t>(*n));
        } else {
            r = timeBinary(sEnd, w, uCode == 844 || uCode == 848, uCode == 840 || uCode == 848);
        }
        if (!r) {
            return std::unexpected(r.error());
        }
    }
    return w.take();
}

}  // namespace

// Writes n as a decimal with nScale digits after the point. The loop goes on until a digit stands
// before the point: -5 at scale 2 gives 5, 0, the point and 0 from the right, thus "-0.05". A
// negative scale counts as 0.
std::string formatScaled(__int128 n, int nScale) {
    const bool bNeg = n < 0;
    unsigned __int128 u =
        bNeg ? static_cast<unsigned __int128>(-(n + 1)) + 1 : static_cast<unsigned __int128>(n);
    // written from the last digit backwards: 39 digits, a point, the zeros of a scale up to 38
    // before the first digit, a sign
    std::array<char, 96> buf{};
    std::size_t i = buf.size();
    const int nPoint = std::clamp(nScale, 0, 48);
    int nWritten = 0;
    do {
        if (nWritten == nPoint && nPoint > 0) {
            buf[--i] = '.';
        }
        buf[--i] = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
        ++nWritten;
    } while (u != 0 || nWritten <= nPoint);
    if (bNeg) {
        buf[--i] = '-';
    }
    return std::string(buf.data() + i, buf.size() - i);
}

// Appends one value in the form of its column type. Types with a special form have a case,
// intervals and periods are caught by code range, and what remains is written as length and
// content if the table gives a prefix of 2 or 8.
std::expected<void, ValueError> encodeColumnValue(const ColumnType& t, const SqlValue& v,
                                                  Writer& w) {
    const bool bNull = std::holds_alternative<SqlNull>(v);
    const TypeCodeInfo* pInfo = typeCodeInfo(t.uCode);
    const std::uint8_t uPrefix = pInfo ? pInfo->uPrefix : 0;
    // A null keeps its place in the record: a zero length for prefixed types, zero bytes over the
    // full width for others. A null INTEGER looks just like the number 0, so these bytes alone do
    // not tell a caller which it was.
    if (bNull) {
        switch (uPrefix) {
            case 8:
                w.u64(0);
                break;
            case 2:
                w.u16(0);
                break;
            case 1:
                w.u8(0);
                break;
            default:
                w.zeros(t.uByteCount);
        }
        return {};
    }
    switch (t.uCode) {
        case 756:
        case 500:
        case 496:
        case 600: {
            auto n = scaledInteger(v, 0);
            if (!n) {
                return std::unexpected(n.error());
            }
            const std::size_t uWidth = integerWidth(t.uCode);
            // Has to precede putSigned, which would store 300 in a BYTEINT as its low byte 2C.
            if (!fitsSigned(*n, uWidth)) {
                return std::unexpected(overflow());
            }
            putSigned(w, *n, uWidth);
            return {};
        }
        case 480: {
            auto d = doubleOf(v);
            if (!d) {
                return std::unexpected(d.error());
            }
            std::uint64_t u = 0;
            std::memcpy(&u, &*d, sizeof u);
            w.u64(u);
            return {};
        }
        case 484: {
            auto n = columnNumber(t, v);
            if (!n) {
                return std::unexpected(n.error());
            }
            if (!fitsSigned(n->m_n, t.uByteCount)) {
                return std::unexpected(overflow());
            }
            putSigned(w, n->m_n, t.uByteCount);
            return {};
        }
        case 604: {
            auto n = columnNumber(t, v);
            if (!n) {
                return std::unexpected(n.error());
            }
            // the shortest form: no trailing zeros, a negative scale for those before the point
            __int128 m = n->m_n;
            int nScale = n->m_nScale;
            // 1500 at scale 0 becomes 15 at scale -2, and 1250 at scale 2 becomes 125 at scale 1.
            // The test for zero stops the loop from lowering the scale of 0 down to -38.
            while (nScale > -38 && m != 0 && m % 10 == 0) {
                m /= 10;
                --nScale;
            }
            // Zero has no digits to store and is written as length 0; decodeBoundValue turns an
            // empty NUMBER back into "0".
            if (m == 0) {
                w.u8(0);
                return {};
            }
            const Bytes aby = minimalSigned(m);
            // The length covers the 2 bytes of scale as well. 1500 is written as 03, then the
            // scale -2, then 0F.
            w.u8(static_cast<std::uint8_t>(2 + aby.size()));
            w.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(nScale)));
            w.bytes(aby);
            return {};
        }
        case 752: {
            auto n = dateInteger(v);
            if (!n) {
                return std::unexpected(n.error());
            }
            w.u32(static_cast<std::uint32_t>(*n));
            return {};
        }
        case 452:
            fixedChars(w, textOf(v), t.uByteCount, false);
            return {};
        case 760:
        case 764:
        case 768:
        case 772:
            fixedChars(w, timeText(textOf(v), t), t.uByteCount, false);
            return {};
        case 692: {
            Bytes aby;
            if (const auto* pb = std::get_if<Bytes>(&v)) {
                aby = *pb;
            } else {
                const std::string s = textOf(v);
                aby.assign(s.begin(), s.end());
            }
            // Shorter values are filled with zero bytes and longer ones are cut, so the field has
            // its fixed width in either case.
            aby.resize(t.uByteCount, 0);
            w.bytes(aby);
            return {};
        }
        default:
            break;
    }
    // The whole range belongs to interval types. They are right-justified, with the blanks in
    // front.
    if (t.uCode >= 776 && t.uCode <= 824) {
        fixedChars(w, textOf(v), t.uByteCount, true);
        return {};
    }
    if (t.uCode >= 832 && t.uCode <= 848) {
        // Declared outside the branch because pb may point to it until the bytes are written
        // below.
        Bytes abyText;
        const auto* pb = std::get_if<Bytes>(&v);
        // Bytes are taken to be in the binary form already. Other values first pass through
        // storedValue and are then split and converted as text.
        if (pb == nullptr) {
            // its ends as a column of the type keeps them
            auto ends = storedValue(t, v, LongStrings::Refuse);
            if (!ends) {
                return std::unexpected(ends.error());
            }
            auto bin = periodFromText(t.uCode, textOf(*ends));
            if (!bin) {
                return std::unexpected(bin.error());
            }
            abyText = std::move(*bin);
            pb = &abyText;
        }
        // Timestamp periods carry a 2-byte length although their size is fixed; the others are
        // fitted to the column's byte count.
        if (uPrefix == 2) {
            w.u16(static_cast<std::uint16_t>(pb->size()));
            w.bytes(*pb);
        } else {
            Bytes aby = *pb;
            aby.resize(t.uByteCount, 0);
            w.bytes(aby);
        }
        return {};
    }
    // length-prefixed character and byte types
    std::string s;
    if (const auto* pb = std::get_if<Bytes>(&v)) {
        s.assign(pb->begin(), pb->end());
    } else {
        s = textOf(v);
    }
    if (uPrefix == 8) {
        w.u64(s.size());
        w.text(s);
        return {};
    }
    if (uPrefix == 2) {
        // The limit is what the 2-byte prefix can count, not the column's declared length.
        if (s.size() > 0xFFFF) {
            return std::unexpected(ValueError{3577, "Row size or Sort Key size overflow."});
        }
        w.u16(static_cast<std::uint16_t>(s.size()));
        w.text(s);
        return {};
    }
    return std::unexpected(
        ValueError{3706, "Data type " + std::to_string(t.uCode) + " cannot be returned"});
}

// ---- bound values -----------------------------------------------------------------------

namespace {

// The first byte is read as signed and carries the sign through the rest: FF FE gives -1 * 256 +
// 254 = -2. The view may hold at most 16 bytes, which callers check; an empty one gives 0.
__int128 signedOf(ByteView v) {
    if (v.empty()) {
        return 0;
    }
    __int128 n = static_cast<std::int8_t>(v[0]);
    for (std::size_t i = 1; i < v.size(); ++i) {
        n = n * 256 + v[i];
    }
    return n;
}

// The decimal text of a big-endian two's-complement integer of any width (a NUMBER's unscaled
// value may be wider than 16 bytes: a host's decimal of more than 38 digits), at the scale
// (a negative one appends zeros).
std::string scaledText(ByteView v, int nScale) {
    // A set top bit also means that the value is not zero, so the text can never become "-0".
    const bool bNegative = !v.empty() && (v[0] & 0x80) != 0;
    std::vector<std::uint8_t> aMagnitude(v.begin(), v.end());
    if (bNegative) {
        for (std::uint8_t& b : aMagnitude) {
            b = static_cast<std::uint8_t>(~b);
        }
        // Completes the negation by adding one from the last byte, going on only while a byte
        // wraps to 0. FF 38 is inverted to 00 C7 and becomes 00 C8, which is 200.
        for (std::size_t i = aMagnitude.size(); i-- > 0 && ++aMagnitude[i] == 0;) {
        }
    }
    std::string sDigits;  // from the last digit on
    // Long division by 10 over the bytes; each pass yields the next digit from the right. The
    // remainder is at most 9, so u stays within 2559 and the quotient fits in a byte.
    while (std::ranges::any_of(aMagnitude, [](std::uint8_t b) { return b != 0; })) {
        unsigned uRest = 0;
        for (std::uint8_t& b : aMagnitude) {
            const unsigned u = uRest * 256 + b;
            b = static_cast<std::uint8_t>(u / 10);
            uRest = u % 10;
        }
        sDigits += static_cast<char>('0' + uRest);
    }
    if (nScale > 80 || nScale < -80) {
        // far beyond any column: the exponent form, so that the text stays as short as the value
        std::ranges::reverse(sDigits);
        return (bNegative ? "-" : "") + (sDigits.empty() ? "0" : sDigits) + "e" +
               std::to_string(-nScale);
    }
    if (nScale > 0) {
        // Digits are still reversed here, so zeros appended now end up in front. 5 at scale 2 goes
        // from "5" to "500", then "50.0", and reads "0.05" once turned round.
        sDigits.append(static_cast<std::size_t>(nScale) + 1 -
                           std::min<std::size_t>(sDigits.size(), nScale + 1),
                       '0');
        sDigits.insert(static_cast<std::size_t>(nScale), ".");
    }
    std::ranges::reverse(sDigits);
    if (sDigits.empty()) {
        sDigits = "0";
    }
    // 15 at scale -2 becomes "1500"; zero stays a single "0".
    if (nScale < 0 && sDigits != "0") {
        sDigits.append(static_cast<std::size_t>(-nScale), '0');
    }
    return (bNegative ? "-" : "") + sDigits;
}

}  // namespace

// Reads one field in three steps: find its row, take its bytes by prefix width, interpret them by
// code. On success the reader stands at the next field, so fields must be decoded in the order of
// their descriptions. A code without a row is refused before reading, as its length is unknown.
std::expected<SqlValue, std::string> decodeBoundValue(const BindField& f, bool bNull, Reader& r,
                                                      std::int32_t* pnDeferredToken) {
    const TypeCodeInfo* pInfo = typeCodeInfo(f.uCode);
    if (pInfo == nullptr) {
        return std::unexpected("unsupported bind type " + std::to_string(f.uRawType));
    }
    // deferred LOB token: 4 bytes in place of the value, whatever length the
    // description declares for the LOB
    if (isDeferredLobCode(f.uCode)) {
        const std::uint32_t uToken = r.u32();
        if (r.failed()) {
            return std::unexpected("data parcel ends inside a deferred LOB token");
        }
        // The result is SqlNull for a deferred value too, so the token is the only sign that data
        // is to follow. It is left untouched for a real null.
        if (!bNull && pnDeferredToken != nullptr) {
            *pnDeferredToken = static_cast<std::int32_t>(uToken);
        }
        return SqlNull{};
    }
    ByteView aby;
    switch (pInfo->uPrefix) {
        case 0:
            if (f.uByteCount > r.remaining()) {
                return std::unexpected("data parcel too short for a field of " +
                                       std::to_string(f.uByteCount) + " bytes");
            }
            aby = r.bytes(f.uByteCount);
            break;
        case 1:
            aby = r.bytes(r.u8());
            break;
        case 2:
            aby = r.bytes(r.u16());
            break;
        case 8: {
            const std::uint64_t uLen = r.u64();
            // Checked while the length is still 64 bits wide, before it is used to take bytes.
            if (uLen > r.remaining()) {
                return std::unexpected("data parcel too short for an inline LOB");
            }
            aby = r.bytes(uLen);
            break;
        }
        default:
            break;
    }
    if (r.failed()) {
        return std::unexpected("data parcel ends inside a value of type " +
                               std::to_string(f.uCode));
    }
    // Only now, because a null field still occupies bytes; returning earlier would leave the
    // reader inside this field.
    if (bNull) {
        return SqlNull{};
    }
    auto asText = [&] { return std::string(aby.begin(), aby.end()); };
    switch (f.uCode) {
        case 756:
        case 500:
        case 496:
        case 600:
            if (aby.size() != integerWidth(f.uCode)) {
                return std::unexpected("integer field of the wrong width");
            }
            return static_cast<std::int64_t>(signedOf(aby));
        case 480: {
            if (aby.size() != 8) {
                return std::unexpected("FLOAT field is not 8 bytes");
            }
            std::uint64_t u = 0;
            for (auto b : aby) {
                u = (u << 8) | b;
            }
            double d = 0;
            std::memcpy(&d, &u, sizeof d);
            return d;
        }
        case 484:
            if (aby.empty() || aby.size() > 16) {
                return std::unexpected("DECIMAL field of an unsupported width");
            }
            return formatScaled(signedOf(aby), f.uScale);
        case 604: {
            if (aby.empty()) {
                return std::string("0");
            }
            // Two bytes of scale and at least one of digits are needed.
            if (aby.size() < 3) {
                return std::unexpected("malformed NUMBER value");
            }
            // the value as it came, every digit of it: the rules of the column decide it
            return scaledText(aby.subspan(2), static_cast<std::int16_t>((aby[0] << 8) | aby[1]));
        }
        // 748 has no case here, so it comes back as its characters.
        case 752:
            if (aby.size() != 4) {
                return std::unexpected("DATE field is not 4 bytes");
            }
            return dateText(static_cast<std::int32_t>(signedOf(aby)));
        case 400:
        case 408:
        case 424:
        case 688:
        case 692:
        case 696:
        case 860:
        case 884:
            return Bytes(aby.begin(), aby.end());
        default:
            break;
    }
    // Periods stay in binary form, which encodeColumnValue accepts as it is.
    if (f.uCode >= 832 && f.uCode <= 848) {
        return Bytes(aby.begin(), aby.end());
    }
    if (f.uCode >= 760 && f.uCode <= 772) {
        // a time in its character form: the blanks a client pads it with are not the value
        std::string s = asText();
        // For a text of blanks only the search gives npos, and adding 1 wraps it to 0, so the
        // whole text is erased.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    // Remaining types keep their characters unchanged, including the blanks that pad a CHAR.
    return asText();
}

}  // namespace testdb
