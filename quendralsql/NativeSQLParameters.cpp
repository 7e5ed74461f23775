// Parameter type declarations (QUENDRAL_PARAMETER) and the CSV field
// delimiters (QUENDRAL_FIELD_SEP, QUENDRAL_FIELD_QUOTE).
#include <re2/re2.h>

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "quendralsql/NativeSQL.h"
#include "quendralsql/NativeSQLDispatch.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

// Which numbers a base type takes from its text.
enum class Numbers {
    // Also the answer for a base type that is not in the table.
    None,
    // The first run of digits is the length; without one the parsed byte count keeps its default.
    ByteCount,
    // The first run is the precision, the second the scale: 10 and 2 in DECIMAL(10,2).
    Decimal,
    // The first run is the count of fractional digits, 6 when none is given.
    TimeScale,
    // Leading digits and then fractional digits, one digit each, found one after the other; 2 and
    // 6 when absent.
    IntervalSecond,
    // The same two numbers, but each is found by its own pattern, so either may be given without
    // the other.
    IntervalToSecond,
    // Leading digits only, 2 when absent.
    Interval
};

struct DeclaredType {
    // Has to equal what parseEscapeParameterMetadata leaves once the numbers are out, to the
    // letter and the blank. Two spellings may share a code, as LOCATOR(BLOB) and BLOB AS LOCATOR
    // share 408.
    std::string_view sBaseType;
    std::uint16_t uCode;
    // Steers three places that must agree: which numbers are parsed, which rule they are checked
    // against and which fields of the metadata are filled.
    Numbers numbers;
};

// clang-format off
constexpr DeclaredType kDeclaredTypes[] = {
    {"LOCATOR(BLOB)", 408, Numbers::None},
    {"BLOB AS LOCATOR", 408, Numbers::None},
    {"LOCATOR(CLOB)", 424, Numbers::None},
    {"CLOB AS LOCATOR", 424, Numbers::None},
    {"LOCATOR(XML)", 860, Numbers::None},
    {"XML AS LOCATOR", 860, Numbers::None},
    {"LOCATOR(JSON)", 884, Numbers::None},
    {"JSON AS LOCATOR", 884, Numbers::None},
    {"JSON", 880, Numbers::ByteCount},
    {"BYTE", 692, Numbers::ByteCount},
    {"CHAR", 452, Numbers::ByteCount},
    {"VARBYTE", 688, Numbers::ByteCount},
    {"VARCHAR", 448, Numbers::ByteCount},
    {"LONG VARBYTE", 696, Numbers::None},
    {"LONG VARCHAR", 456, Numbers::None},
    {"XML", 852, Numbers::None},
    {"BYTEINT", 756, Numbers::None},
    {"SMALLINT", 500, Numbers::None},
    {"INTEGER", 496, Numbers::None},
    {"BIGINT", 600, Numbers::None},
    {"FLOAT", 480, Numbers::None},
    {"NUMBER", 604, Numbers::None},
    {"DECIMAL", 484, Numbers::Decimal},
    {"INTERVAL YEAR", 776, Numbers::Interval},
    {"INTERVAL YEAR TO MONTH", 780, Numbers::Interval},
    {"INTERVAL MONTH", 784, Numbers::Interval},
    {"INTERVAL DAY", 788, Numbers::Interval},
    {"INTERVAL DAY TO HOUR", 792, Numbers::Interval},
    {"INTERVAL DAY TO MINUTE", 796, Numbers::Interval},
    {"INTERVAL DAY TO SECOND", 800, Numbers::IntervalToSecond},
    {"INTERVAL HOUR", 804, Numbers::Interval},
    {"INTERVAL HOUR TO MINUTE", 808, Numbers::Interval},
    {"INTERVAL HOUR TO SECOND", 812, Numbers::IntervalToSecond},
    {"INTERVAL MINUTE", 816, Numbers::Interval},
    {"INTERVAL MINUTE TO SECOND", 820, Numbers::IntervalToSecond},
    {"INTERVAL SECOND", 824, Numbers::IntervalSecond},
    {"PERIOD(DATE)", 832, Numbers::None},
    {"PERIOD(TIME)", 836, Numbers::TimeScale},
    {"PERIOD(TIME WITH TIME ZONE)", 840, Numbers::TimeScale},
    {"PERIOD(TIMESTAMP)", 844, Numbers::TimeScale},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", 848, Numbers::TimeScale},
    {"DATE ANSI", 748, Numbers::None},
    {"DATE INTEGER", 752, Numbers::None},
    {"TIME", 760, Numbers::TimeScale},
    {"TIME WITH TIME ZONE", 768, Numbers::TimeScale},
    {"TIMESTAMP", 764, Numbers::TimeScale},
    {"TIMESTAMP WITH TIME ZONE", 772, Numbers::TimeScale},
    {"DATASET STORAGE FORMAT AVRO", 512, Numbers::ByteCount},
    {"DATASET STORAGE FORMAT CSV", 516, Numbers::ByteCount},
};
// clang-format on

const DeclaredType* findDeclaredType(std::string_view sBaseType) {
    // Whole texts are compared, so INTERVAL DAY is not taken for INTERVAL DAY TO HOUR and the
    // order of the table does not matter.
    for (const DeclaredType& t : kDeclaredTypes)
        if (t.sBaseType == sBaseType)
            return &t;
    return nullptr;
}

// The numbers a base type reads. The few bases that read numbers but are not
// declarable (none today) would still parse, so the table above decides both.
Numbers numbersOf(std::string_view sBaseType) {
    // An unknown base is no error here: it reads no numbers, and escParameter refuses it when its
    // own lookup gives null.
    const DeclaredType* p = findDeclaredType(sBaseType);
    return p ? p->numbers : Numbers::None;
}

// Every run of decimal digits, in order.
std::vector<std::string> digitRuns(std::string_view s) {
    std::vector<std::string> a;
    // FindAndConsume moves this view past each match, which is what carries the loop forward and
    // ends it.
    re2::StringPiece input(s.data(), s.size());
    std::string sRun;
    while (RE2::FindAndConsume(&input, reDigitRun(), &sRun))
        a.push_back(sRun);
    return a;
}

// A run of digits into a field of the width; false when it does not fit.
template <class T>
bool readNumber(const std::string& sDigits, T& field) {
    // Parsed at 64 bits and then held against the field's maximum, so nothing is cut: for an 8-bit
    // field 255 is stored, while 256 gives false and leaves the field as it was.
    const ParsedNumber<std::uint64_t> n = parse10Uint64(sDigits);
    if (n.err || n.uValue > std::numeric_limits<T>::max())
        return false;
    field = static_cast<T>(n.uValue);
    return true;
}

// The one digit a pattern captures; false without a match.
bool captureDigit(std::string_view s, const RE2& re, std::uint8_t& digit) {
    // Without a match the digit keeps its value, so callers set the default first and can ignore
    // the result. The size test guards the read of sDigit[0].
    std::string sDigit;
    if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &sDigit) || sDigit.size() != 1)
        return false;
    digit = static_cast<std::uint8_t>(sDigit[0] - '0');
    return true;
}

}  // namespace

// Reports no error itself: an unknown base comes back in sBaseType and a number too large for its
// field as bOverflow, both for the caller to judge.
ParsedParameterType parseEscapeParameterMetadata(std::string_view sType) {
    ParsedParameterType r;
    std::string sBase(sType);
    // The numbers come out only to get the table's spelling; the cases below read them from sType,
    // which still has them.
    RE2::GlobalReplace(&sBase, reParamTypeNumbers(), "");
    if (auto pos = sBase.find("PERIOD ("); pos != std::string::npos)
        sBase.replace(pos, 8, "PERIOD(");
    r.sBaseType = sBase;

    bool bFits = true;
    switch (numbersOf(r.sBaseType)) {
        case Numbers::None:
            break;
        case Numbers::ByteCount: {
            const auto runs = digitRuns(sType);
            if (!runs.empty())
                bFits = readNumber(runs[0], r.uByteCount);
            break;
        }
        case Numbers::Decimal: {
            const auto runs = digitRuns(sType);
            if (runs.size() >= 1)
                bFits = readNumber(runs[0], r.uPrecision);
            // The read stands before bFits in the condition so that the scale is read even after a
            // bad precision, and a failure of either one remains.
            if (runs.size() >= 2)
                bFits = readNumber(runs[1], r.uScale) && bFits;
            break;
        }
        case Numbers::TimeScale: {
            const auto runs = digitRuns(sType);
            // Set before the read: TIME gives 6 and TIME(3) gives 3.
            r.uScale = 6;
            if (!runs.empty())
                bFits = readNumber(runs[0], r.uScale);
            break;
        }
        case Numbers::IntervalSecond: {
            r.uIntervalDigits = 2;
            r.uScale = 6;
            re2::StringPiece input(sType.data(), sType.size());
            std::string sDigit;
            if (RE2::FindAndConsume(&input, reIntervalSecondDigit(), &sDigit)) {
                r.uIntervalDigits = static_cast<std::uint16_t>(sDigit[0] - '0');
                // Goes on from where the first match ended, so digits 3 and then 2 give 3 interval
                // digits and scale 2; with the 3 alone the scale stays 6.
                if (RE2::FindAndConsume(&input, reIntervalSecondDigit(), &sDigit))
                    r.uScale = static_cast<std::uint8_t>(sDigit[0] - '0');
            }
            break;
        }
        case Numbers::IntervalToSecond: {
            r.uScale = 6;
            (void)captureDigit(sType, reToSecondScale(), r.uScale);
            // A local byte, because captureDigit writes an 8-bit value and uIntervalDigits is a
            // 16-bit field.
            std::uint8_t uDigits = 2;
            (void)captureDigit(sType, reIntervalLeadingDigits(), uDigits);
            r.uIntervalDigits = uDigits;
            break;
        }
        case Numbers::Interval: {
            std::uint8_t uDigits = 2;
            (void)captureDigit(sType, reIntervalLeadingDigits(), uDigits);
            r.uIntervalDigits = uDigits;
            break;
        }
    }
    r.bOverflow = !bFits;
    return r;
}

// Takes one character between two equal quotes and returns it without them: '|' gives |. A refused
// text comes back with bValid false, so sDelimiter counts only when bValid is true.
FieldDelimiter validateFieldDelimiter(std::string_view s) {
    // A doubled quote inside quotes stands for one quote. The general path would refuse it, since
    // after the opening quote and the middle one two bytes are left instead of one.
    if (s == "''''")
        return {true, "'"};
    if (s == "\"\"\"\"")
        return {true, "\""};
    const auto [cOpen, nOpen] = decodeRuneUTF8(s);
    // Emptiness is tested first, so the decoded values are not used for an empty text.
    if (s.empty() || (cOpen != '\'' && cOpen != '"'))
        return {false, std::string(s)};
    std::string_view sRest = s.substr(nOpen);
    const auto [cMiddle, nMiddle] = decodeRuneUTF8(sRest);
    if (sRest.empty())
        return {false, std::string(s)};
    // Cut by the decoded length, so a character of several bytes is kept whole.
    const std::string_view sMiddle = sRest.substr(0, nMiddle);
    sRest.remove_prefix(nMiddle);
    // Exactly the opening quote must be left: 'ab' fails because b' remains, and '' because
    // nothing does.
    if (sRest.size() != 1 || static_cast<char32_t>(sRest[0]) != cOpen)
        return {false, std::string(s)};
    const bool bValid = cMiddle != '\r' && cMiddle != '\n' && cMiddle != kRuneError;
    return {bValid, std::string(sMiddle)};
}

namespace {

// The rule of the type's numbers that the declaration breaks, or nothing.
std::string_view numbersRuleBroken(Numbers numbers, const ParsedParameterType& t) {
    // bOverflow is tested beside the ranges because a number that did not fit leaves its field
    // unchanged: TIME(300) keeps scale 6, which the range test alone would let through.
    // DECIMAL(5,7) breaks its rule since 7 exceeds 5.
    switch (numbers) {
        case Numbers::ByteCount:
            return t.bOverflow ? "the length is at most 18446744073709551615" : "";
        case Numbers::Decimal:
            return t.bOverflow || t.uPrecision > 38 || t.uScale > t.uPrecision
                       ? "the precision is 1 to 38 and the scale 0 to the precision"
                       : "";
        case Numbers::TimeScale:
            return t.bOverflow || t.uScale > 6 ? "the seconds have 0 to 6 fractional digits" : "";
        // Intervals take single digits and the other types none, so there is no limit to break.
        default:
            return "";
    }
}

std::string escParameter(EscapeCall& c) {
    quendralConnection& con = c.con();
    const ParsedNumber<std::int64_t> index = parse10Int64(c.a[0]);
    if (index.err) {
        c.err = con.makeDriverError(
            index.err, "Invalid parameter index %v for escape function QUENDRAL_PARAMETER", c.a[0]);
        return {};
    }
    NativeSQLFields& rows = c.rows();
    // Created only when absent, so further clauses in the same text add to the map; a repeated
    // index replaces the earlier declaration.
    if (!rows.m_mapParameterDataTypes)
        rows.m_mapParameterDataTypes.emplace();
    const ParsedParameterType t = parseEscapeParameterMetadata(c.a[1]);
    // Logged before the checks, so a declaration that is then refused shows up too.
    QSQL_DEBUG(&con,
               "processEscapeBlock: fn quendral_parameter sDataType=%v uPrecision=%v uScale=%v "
               "uIntervalDigits=%v uByteCount=%v",
               t.sBaseType, t.uPrecision, t.uScale, t.uIntervalDigits, t.uByteCount);
    const DeclaredType* pType = findDeclaredType(t.sBaseType);
    if (!pType) {
        c.err = con.makeDriverError(
            std::nullopt,
            "Invalid data type '%v' (parameter index %v) for escape function QUENDRAL_PARAMETER",
            t.sBaseType, c.a[0]);
        return {};
    }
    if (const std::string_view sRule = numbersRuleBroken(pType->numbers, t); !sRule.empty()) {
        // A number the type cannot take is refused rather than cut to its low
        // bits or sent for the database to refuse; the message shows the type
        // as written and the rule it breaks.
        c.err = con.makeDriverError(
            std::nullopt,
            "Invalid data type '%v' (parameter index %v) for escape function QUENDRAL_PARAMETER: "
            "%v",
            c.a[1], c.a[0], sRule);
        return {};
    }
    // Only the fields the type reads are filled and the rest keep their defaults: VARCHAR(100)
    // sets type 448 and byte count 100.
    escParamDataTypeMetadata m;
    m.m_uDataType = pType->uCode;
    switch (pType->numbers) {
        case Numbers::None:
            break;
        case Numbers::ByteCount:
            m.m_uByteCount = t.uByteCount;
            break;
        case Numbers::Decimal:
            m.m_uPrecision = t.uPrecision;
            m.m_uScale = t.uScale;
            break;
        case Numbers::TimeScale:
            m.m_uScale = t.uScale;
            break;
        case Numbers::IntervalSecond:
        case Numbers::IntervalToSecond:
            m.m_uIntervalDigits = t.uIntervalDigits;
            m.m_uScale = t.uScale;
            break;
        case Numbers::Interval:
            m.m_uIntervalDigits = t.uIntervalDigits;
            break;
    }
    // Parameters count from 1: an index of 0 or below, or beyond what an int
    // holds, names no parameter and declares nothing.
    if (index.uValue >= 1 && index.uValue <= std::numeric_limits<int>::max())
        (*rows.m_mapParameterDataTypes)[static_cast<int>(index.uValue)] = m;
    return {};
}

// The field is written only once the argument is valid; until then it holds the default taken from
// the connection parameters. sFunction serves the error message alone.
std::string setDelimiter(EscapeCall& c, std::string_view sFunction, std::string& field) {
    FieldDelimiter d = validateFieldDelimiter(c.a[0]);
    if (!d.bValid) {
        c.err = c.con().makeDriverError(std::nullopt, "Escape function %v has invalid argument %v",
                                        sFunction, c.a[0]);
        return {};
    }
    // Separator and quote are not compared here, since the other may still change later in the
    // text; checkFieldDelimiters does it after the scan.
    field = std::move(d.sDelimiter);
    return {};
}

std::string escFieldSep(EscapeCall& c) {
    return setDelimiter(c, "QUENDRAL_FIELD_SEP", c.rows().m_sFieldSeparator);
}
std::string escFieldQuote(EscapeCall& c) {
    return setDelimiter(c, "QUENDRAL_FIELD_QUOTE", c.rows().m_sFieldQuote);
}

// All three write request fields alone, so a translation using them can be kept: toNativeSQLKept
// stores those fields with the text and restores both.
constexpr EscapeOutputEntry kParameters[] = {
    {"QUENDRAL_FIELD_SEP", escFieldSep, EscapeReach::kRequest},
    {"QUENDRAL_FIELD_QUOTE", escFieldQuote, EscapeReach::kRequest},
    {"QUENDRAL_PARAMETER", escParameter, EscapeReach::kRequest},
};

}  // namespace

std::span<const EscapeOutputEntry> parameterOutputs() {
    return kParameters;
}

}  // namespace quendralsql
