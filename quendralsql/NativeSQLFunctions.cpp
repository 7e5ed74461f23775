// The escape-function table and its dispatch, with the scalar-function
// templates that rewrite {fn ...} clauses into the database's SQL.
//
// The table is tried in order and the first entry whose name begins the
// clause's name (in any letter case) decides, so longer names stand before
// the names they begin with (LOG10 before LOG). RIGHT is tried only for
// databases older than 15.10, which lack a RIGHT function of their own.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/Config.h"
#include "quendralsql/NativeSQLDispatch.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

// processEscapeBlock compares this with the configured database version. From this value on the
// RIGHT entry is passed over, so the clause keeps its own RIGHT(...) text for the database to run.
constexpr std::uint32_t kFirstVersionWithRight = 151000;

// ---- scalar-function templates ---------------------------------------------------------

const std::string& a1(const EscapeCall& c) {
    // The templates read their arguments through these four accessors. The count check runs before
    // a template does, so an argument that its table row demands was written in the clause, though
    // its text may still be empty, as in MOD(,2).
    return c.a[0];
}
const std::string& a2(const EscapeCall& c) {
    return c.a[1];
}
const std::string& a3(const EscapeCall& c) {
    return c.a[2];
}
const std::string& a4(const EscapeCall& c) {
    return c.a[3];
}

// Appends the pieces from left to right into one string. The pieces may be strings, views or
// literals, so a template can mix SQL text with arguments without conversions.
template <class... P>
std::string join(const P&... pieces) {
    std::string s;
    (s.append(pieces), ...);
    return s;
}

// Takes the prefix off once and compares letter case exactly, which is why both callers pass text
// already in upper case.
std::string removePrefix(std::string s, std::string_view sPrefix) {
    if (s.starts_with(sPrefix))
        s.erase(0, sPrefix.size());
    return s;
}

// The type of CONVERT: upper case, without one "SQL_", in the database's terms.
std::string convertTypeName(std::string_view sType) {
    // Upper-casing comes first so that sql_varbinary(10) loses its prefix too; it then becomes
    // VARBINARY(10) and leaves below as VARBYTE(10).
    const std::string t = removePrefix(toUpperUTF8(sType), "SQL_");
    // These entries replace a type only when it is the whole text: NUMERIC becomes NUMBER, while
    // NUMERIC(10,2) matches none of them and is returned with its numbers at the end.
    static const std::array<std::pair<std::string_view, std::string_view>, 5> kWhole{{
        {"DOUBLE", "DOUBLE PRECISION"},
        {"LONGVARBINARY", "VARBYTE(64000)"},
        {"LONGVARCHAR", "LONG VARCHAR"},
        {"NUMERIC", "NUMBER"},
        {"TINYINT", "BYTEINT"},
    }};
    for (const auto& [sFrom, sTo] : kWhole)
        if (t == sFrom)
            return std::string(sTo);
    // What follows the name is carried over, so a length survives: BINARY(5) gives BYTE(5).
    // LONGVARBINARY cannot arrive here, since the whole-name entries have already answered it.
    if (t.starts_with("BINARY"))
        return "BYTE" + t.substr(6);
    if (t.starts_with("VARBINARY"))
        return "VARBYTE" + t.substr(9);
    return t;
}

// The interval unit of TIMESTAMPADD and TIMESTAMPDIFF, not validated.
std::string intervalUnit(std::string_view sUnit) {
    // SQL_TSI_DAY and day both give DAY. Other text passes through in upper case and lands in the
    // SQL as it is.
    return removePrefix(toUpperUTF8(sUnit), "SQL_TSI_");
}

std::string escAtan2(EscapeCall& c) {
    // The arguments change places: {fn ATAN2(p, q)} becomes ATAN2(q,p).
    return join("ATAN2(", a2(c), ",", a1(c), ")");
}
std::string escChar(EscapeCall& c) {
    return join("CHR(", a1(c), ")");
}
std::string escConcat(EscapeCall& c) {
    return join("(", a1(c), " || ", a2(c), ")");
}
std::string escCot(EscapeCall& c) {
    return join("(1 / TAN(", a1(c), "))");
}
std::string escCurdate(EscapeCall&) {
    return "CURRENT_DATE";
}
std::string escCurtime(EscapeCall&) {
    return "CURRENT_TIME(0)";
}
std::string escDayOfMonth(EscapeCall& c) {
    return join("EXTRACT(DAY FROM ", a1(c), ")");
}
std::string escDifference(EscapeCall& c) {
    // Equal Soundex codes have an edit distance of 0 and give 4, the best match; each edit between
    // the codes takes one off.
    return join("(4 - EDITDISTANCE(SOUNDEX(", a1(c), "),SOUNDEX(", a2(c), ")))");
}
std::string escHour(EscapeCall& c) {
    return join("EXTRACT(HOUR FROM ", a1(c), ")");
}
std::string escIfNull(EscapeCall& c) {
    return join("COALESCE(", a1(c), ",", a2(c), ")");
}
std::string escInsert(EscapeCall& c) {
    // This is a call of a function qualified by ROVIZAZ, not a built-in expression, so the request
    // depends on that function being present in the database. REPEAT and RIGHT are rewritten in
    // the same way.
    return join("ROVIZAZ.ESCINSERT(", a1(c), ",", a2(c), ",", a3(c), ",", a4(c), ")");
}
std::string escLcase(EscapeCall& c) {
    return join("LOWER(", a1(c), ")");
}
std::string escLeft(EscapeCall& c) {
    return join("SUBSTRING(", a1(c), " FROM 1 FOR ", a2(c), ")");
}
std::string escLength(EscapeCall& c) {
    return join("CHARACTER_LENGTH(", a1(c), ")");
}
std::string escLocate(EscapeCall& c) {
    // The escape names the searched-for string first and INDEX names it second, hence the swap:
    // {fn LOCATE('b', c)} becomes INDEX(c,'b').
    return join("INDEX(", a2(c), ",", a1(c), ")");
}
std::string escLog10(EscapeCall& c) {
    // In the SQL sent, LOG is the base-10 logarithm and LN the natural one. The escape's LOG10
    // therefore becomes LOG, and its LOG becomes LN in the next template.
    return join("LOG(", a1(c), ")");
}
std::string escLog(EscapeCall& c) {
    return join("LN(", a1(c), ")");
}
std::string escLtrim(EscapeCall& c) {
    return join("TRIM(LEADING FROM ", a1(c), ")");
}
std::string escMinute(EscapeCall& c) {
    return join("EXTRACT(MINUTE FROM ", a1(c), ")");
}
std::string escMod(EscapeCall& c) {
    return join("(", a1(c), " MOD ", a2(c), ")");
}
std::string escMonth(EscapeCall& c) {
    return join("EXTRACT(MONTH FROM ", a1(c), ")");
}
std::string escNow(EscapeCall&) {
    return "CURRENT_TIMESTAMP(0)";
}
std::string escPi(EscapeCall&) {
    return "3.14159265358979323";
}
// The random integer ends at 999999999 and is divided by 1000000000, so the result runs from 0 to
// 0.999999999 and does not reach 1.
std::string escRand(EscapeCall&) {
    // A seed argument is accepted and ignored.
    return "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)";
}
std::string escRepeat(EscapeCall& c) {
    return join("ROVIZAZ.ESCREPEAT(", a1(c), ",", a2(c), ")");
}
std::string escReplace(EscapeCall& c) {
    return join("OREPLACE(", a1(c), ",", a2(c), ",", a3(c), ")");
}
std::string escRight(EscapeCall& c) {
    return join("ROVIZAZ.ESCRIGHT(", a1(c), ",", a2(c), ")");
}
std::string escRtrim(EscapeCall& c) {
    return join("TRIM(TRAILING FROM ", a1(c), ")");
}
std::string escSecond(EscapeCall& c) {
    return join("EXTRACT(SECOND FROM ", a1(c), ")");
}
std::string escSpace(EscapeCall& c) {
    return join("RPAD('', ", a1(c), ")");
}
std::string escSubstring(EscapeCall& c) {
    return join("SUBSTRING(", a1(c), " FROM ", a2(c), " FOR ", a3(c), ")");
}
std::string escTruncate(EscapeCall& c) {
    return join("TRUNC(", a1(c), ",", a2(c), ")");
}
std::string escUcase(EscapeCall& c) {
    return join("UPPER(", a1(c), ")");
}
std::string escWeek(EscapeCall& c) {
    return join("EXTRACT(WEEK FROM ", a1(c), ")");
}
std::string escYear(EscapeCall& c) {
    return join("EXTRACT(YEAR FROM ", a1(c), ")");
}
std::string escConvert(EscapeCall& c) {
    // The second argument is a type name rather than a value, so it goes through convertTypeName:
    // {fn CONVERT(x, SQL_BINARY(4))} becomes CAST(x AS BYTE(4)).
    return join("CAST(", a1(c), " AS ", convertTypeName(a2(c)), ")");
}
std::string escTimestampAdd(EscapeCall& c) {
    const std::string u = intervalUnit(a1(c));
    // Months go to ADD_MONTHS, which takes the count as a plain number. The other units, YEAR
    // included, multiply a one-unit interval instead.
    if (u == "MONTH")
        return join("ADD_MONTHS(", a3(c), ",", a2(c), ")");
    // {fn TIMESTAMPADD(SQL_TSI_DAY, 3, t)} becomes ((t) + (3) * INTERVAL '1' DAY). The parentheses
    // around both arguments keep an expression such as n + 1 whole under the multiplication.
    return join("((", a3(c), ") + (", a2(c), ") * INTERVAL '1' ", u, ")");
}
std::string escTimestampDiff(EscapeCall& c) {
    // The second argument is subtracted from the third: {fn TIMESTAMPDIFF(SQL_TSI_DAY, s, e)}
    // becomes CAST((((e) - (s)) DAY) AS INTEGER), positive when e is the later one.
    return join("CAST((((", a3(c), ") - (", a2(c), ")) ", intervalUnit(a1(c)), ") AS INTEGER)");
}

// ---- the table -------------------------------------------------------------------------

constexpr std::int64_t kAnyCount = -1;
// The allowed argument counts are named arrays because the table rows hold spans, which own
// nothing. At namespace scope the arrays last as long as the program, and so do the spans.
constexpr std::array<std::int64_t, 1> kCount0{0};
constexpr std::array<std::int64_t, 1> kCount1{1};
constexpr std::array<std::int64_t, 1> kCount2{2};
constexpr std::array<std::int64_t, 1> kCount3{3};
constexpr std::array<std::int64_t, 1> kCount4{4};
constexpr std::array<std::int64_t, 2> kCount0or1{0, 1};
// The -1 in this list is a wildcard that countAllowed recognises. It cannot be mistaken for a real
// count, which is never negative.
constexpr std::array<std::int64_t, 1> kCountAny{kAnyCount};

// The order of the rows is part of their meaning. QUENDRAL_AUTOCOMMIT_OFF has to stand before
// QUENDRAL_AUTOCOMMIT, whose pattern matches the beginning of the longer name and would otherwise
// take its clauses. A new row needs the same check against the names around it.
struct TableRow {
    // Must be upper-case ASCII: escapeNameMatches raises the letters of the clause but not those
    // of this name. For a driver function it must also equal the name in its output list exactly,
    // since driverEntry looks it up by equality.
    std::string_view sName;
    std::span<const std::int64_t> anCounts;
    EscapeOutput fn;  // null for a driver escape function (found by name)
};

// clang-format off
constexpr TableRow kTable[] = {
    {"ATAN2", kCount2, escAtan2},
    {"CHAR", kCount1, escChar},
    {"CONCAT", kCount2, escConcat},
    {"COT", kCount1, escCot},
    {"CURDATE", kCount0, escCurdate},
    {"CURTIME", kCount0, escCurtime},
    {"DAYOFMONTH", kCount1, escDayOfMonth},
    {"DIFFERENCE", kCount2, escDifference},
    {"HOUR", kCount1, escHour},
    {"IFNULL", kCount2, escIfNull},
    {"INSERT", kCount4, escInsert},
    {"LCASE", kCount1, escLcase},
    {"LEFT", kCount2, escLeft},
    {"LENGTH", kCount1, escLength},
    {"LOCATE", kCount2, escLocate},
    {"LOG10", kCount1, escLog10},
    {"LOG", kCount1, escLog},
    {"LTRIM", kCount1, escLtrim},
    {"MINUTE", kCount1, escMinute},
    {"MOD", kCount2, escMod},
    {"MONTH", kCount1, escMonth},
    {"NOW", kCount0, escNow},
    {"PI", kCount0, escPi},
    {"RAND", kCount0or1, escRand},
    {"REPEAT", kCount2, escRepeat},
    {"REPLACE", kCount3, escReplace},
    {"RIGHT", kCount2, escRight},
    {"RTRIM", kCount1, escRtrim},
    {"SECOND", kCount1, escSecond},
    {"SPACE", kCount1, escSpace},
    {"SUBSTRING", kCount3, escSubstring},
    {"TRUNCATE", kCount2, escTruncate},
    {"UCASE", kCount1, escUcase},
    {"WEEK", kCount1, escWeek},
    {"YEAR", kCount1, escYear},
    {"CONVERT", kCount2, escConvert},
    {"TIMESTAMPADD", kCount3, escTimestampAdd},
    {"TIMESTAMPDIFF", kCount3, escTimestampDiff},
    {"QUENDRAL_AMP_COUNT", kCount0, nullptr},
    {"QUENDRAL_AUTOCOMMIT_OFF", kCount0, nullptr},
    {"QUENDRAL_AUTOCOMMIT_ON", kCount0, nullptr},
    {"QUENDRAL_AUTOCOMMIT", kCount0, nullptr},
    {"QUENDRAL_BYPASS_TX_COMMANDS", kCount0, nullptr},
    {"QUENDRAL_COMMIT", kCount0, nullptr},
    {"QUENDRAL_DATABASE_VERSION", kCount0, nullptr},
    {"QUENDRAL_DRIVER_VERSION", kCount0, nullptr},
    {"QUENDRAL_FAILFAST", kCount0, nullptr},
    {"QUENDRAL_FAKE_RESULT_SETS_OFF", kCount0, nullptr},
    {"QUENDRAL_FAKE_RESULT_SETS", kCount0, nullptr},
    {"QUENDRAL_GETLOGLEVEL", kCount0, nullptr},
    {"QUENDRAL_GOVERN_OFF", kCount0, nullptr},
    {"QUENDRAL_GOVERN_ON", kCount0, nullptr},
    {"QUENDRAL_LOGON_SEQUENCE_NUMBER", kCount0, nullptr},
    {"QUENDRAL_MANAGE_ERROR_TABLES_OFF", kCount0, nullptr},
    {"QUENDRAL_MANAGE_ERROR_TABLES_ON", kCount0, nullptr},
    {"QUENDRAL_NATIVESQL", kCount0, nullptr},
    {"QUENDRAL_POSIXLT_OFF", kCount0, nullptr},
    {"QUENDRAL_POSIXLT_ON", kCount0, nullptr},
    {"QUENDRAL_PROGRAM_NAME", kCount0, nullptr},
    {"QUENDRAL_SESSION_NUMBER", kCount0, nullptr},
    {"QUENDRAL_UNTRUSTED", kCount0, nullptr},
    {"QUENDRAL_VALUES_OFF", kCount0, nullptr},
    {"QUENDRAL_VALUES_ON", kCount0, nullptr},
    {"QUENDRAL_ERROR_TABLE_1_SUFFIX", kCount1, nullptr},
    {"QUENDRAL_ERROR_TABLE_2_SUFFIX", kCount1, nullptr},
    {"QUENDRAL_ERROR_TABLE_DATABASE", kCount1, nullptr},
    {"QUENDRAL_GET_ERRORS", kCount0, nullptr},
    {"QUENDRAL_GET_WARNINGS", kCount0, nullptr},
    {"QUENDRAL_REQUIRE_BULKFILL", kCount0, nullptr},
    {"QUENDRAL_TRY_BULKFILL", kCount0, nullptr},
    {"QUENDRAL_REQUIRE_BULKDRAIN", kCount0, nullptr},
    {"QUENDRAL_TRY_BULKDRAIN", kCount0, nullptr},
    {"QUENDRAL_ERROR_QUERY_COUNT", kCount1, nullptr},
    {"QUENDRAL_ERROR_QUERY_INTERVAL", kCount1, nullptr},
    {"QUENDRAL_READ_CSV", kCount1, nullptr},
    {"QUENDRAL_WRITE_CSV", kCount1, nullptr},
    {"QUENDRAL_FIELD_SEP", kCount1, nullptr},
    {"QUENDRAL_FIELD_QUOTE", kCount1, nullptr},
    {"QUENDRAL_SET_FILE_EXPORTER", kCountAny, nullptr},
    {"QUENDRAL_SESSIONS", kCount1, nullptr},
    {"QUENDRAL_ROLLBACK", kCount0, nullptr},
    {"QUENDRAL_REQUEST_TIMEOUT", kCount1, nullptr},
    {"QUENDRAL_ROWS_HANDLE", kCount1, nullptr},
    {"QUENDRAL_RPO", kCount1, nullptr},
    {"QUENDRAL_LOBSELECT", kCount1, nullptr},
    {"QUENDRAL_CLOBTRANSLATE", kCount1, nullptr},
    {"QUENDRAL_PARAMETER", kCount2, nullptr},
    {"QUENDRAL_SOCKET_INFO", kCount0, nullptr},
    {"QUENDRAL_PROVIDE", kCount1, nullptr},
};
// clang-format on

// One resolved entry: the compiled name pattern and the output function.
// A scalar function's output depends on its clause and the database version
// alone (EscapeReach::kRequest); a driver escape function's entry says.
struct EscapeFunction {
    std::string_view sName;
    // Not owned here. An entry with a null pattern matches no clause, because escFunc tests for it
    // first.
    const RE2* pPattern;
    std::span<const std::int64_t> anCounts;
    // When null, a matching clause is replaced by nothing.
    EscapeOutput fn;
    EscapeReach reach;
};

// Searches the three lists of driver functions in turn and returns a copy of the first entry with
// this name.
EscapeOutputEntry driverEntry(std::string_view sName) {
    for (auto outputs : {switchOutputs(), informationOutputs(), parameterOutputs()})
        for (const EscapeOutputEntry& e : outputs)
            if (e.sName == sName)
                return e;
    // A name that no list holds still gets an entry, without an output function. Its reach is the
    // cautious kSession, so a translation that meets it is marked as not to be kept.
    return {sName, nullptr, EscapeReach::kSession};
}

// The list is built by the first call and is constant afterwards. C++ runs the initialiser of a
// local static once even when threads race for it, so later readers need no lock.
const std::vector<EscapeFunction>& escapeFunctions() {
    static const std::vector<EscapeFunction> s_a = [] {
        std::vector<EscapeFunction> a;
        for (const TableRow& r : kTable) {
            // A row with its own function is a scalar template and reaches no further than the
            // request; a row without one takes both function and reach from the driver lists.
            const EscapeOutputEntry e =
                r.fn ? EscapeOutputEntry{r.sName, r.fn, EscapeReach::kRequest}
                     : driverEntry(r.sName);
            a.push_back({r.sName, functionNamePattern(r.sName), r.anCounts, e.fn, e.reach});
        }
        return a;
    }();
    return s_a;
}

// Resolved at load time with the other start-up state.
const bool s_bEscapeFunctionsReady = (escapeFunctions(), true);

// Cuts out the half-open range from iFrom up to iTo and trims it. The result is a view into s. The
// early return covers a single separator, where iTo lies before iFrom and the length would turn
// into a huge unsigned number.
std::string_view trimmedSlice(std::string_view s, std::int64_t iFrom, std::int64_t iTo) {
    if (iTo <= iFrom)
        return {};
    return trimSpaceUTF8(
        s.substr(static_cast<std::size_t>(iFrom), static_cast<std::size_t>(iTo - iFrom)));
}

bool countAllowed(std::span<const std::int64_t> anCounts, std::int64_t n) {
    return std::any_of(anCounts.begin(), anCounts.end(),
                       [n](std::int64_t c) { return c == n || c == kAnyCount; });
}

// The entry's check and output; false when its name does not match.
bool escFunc(const EscapeFunction& f, EscapeCall& call, std::int64_t iBlockStart,
             std::string& abyOutput) {
    // The name is settled before the count, so a clause with a matching name and a wrong count is
    // an error and does not go on to a later entry.
    if (!f.pPattern || !escapeNameMatches(*f.pPattern, f.sName, call.sFuncName))
        return false;
    if (!countAllowed(f.anCounts, call.nActualArgCount)) {
        call.err = call.con().makeDriverError(
            std::nullopt,
            "Escape function %s expected %v argument(s) but %v argument(s) were provided",
            call.sFuncName, f.anCounts.front(), call.nActualArgCount);
        // True here means decided, not succeeded: it stops the search, and the failure travels in
        // call.err. The output is left uncut.
        return true;
    }
    // Noted once the entry is certain to run, so entries that were merely tried do not mark the
    // request.
    noteReach(call, f.reach);
    // The output function reads the arguments, which are copies: the output
    // can be cut back first.
    std::string sReplacement = f.fn ? f.fn(call) : std::string();
    // Everything from the clause's start is dropped and the replacement takes its place: with
    // SELECT ucase(x) and a start of 7, SELECT and its blank stay and UPPER(x) follows. The
    // block's separator offsets mean nothing after this.
    abyOutput.resize(static_cast<std::size_t>(iBlockStart));
    abyOutput += sReplacement;
    return true;
}

}  // namespace

bool escapeNameMatches(const RE2& re, std::string_view sName, std::string_view sText) {
    for (std::size_t i = 0; i < sName.size(); ++i) {
        // The text ended before the name did, so LO does not match LOG.
        if (i >= sText.size())
            return false;
        const auto c = static_cast<unsigned char>(sText[i]);
        if (c >= 0x80)
            break;  // a case variant outside ASCII: the pattern decides
        // Raises ASCII letters alone and does not depend on the locale. The first differing byte
        // rejects the entry, which spares most of the table's patterns from being run.
        auto upper = [](unsigned char b) { return b >= 'a' && b <= 'z' ? b - 32 : b; };
        if (upper(c) != static_cast<unsigned char>(sName[i]))
            return false;
    }
    // The match is tied to the start but not to the end, so LOG also matches LOG10. No groups are
    // asked for, as the callers need just a yes or no.
    return re.Match(re2::StringPiece(sText.data(), sText.size()), 0, sText.size(),
                    RE2::ANCHOR_START, nullptr, 0);
}

// Splits the clause at the separators noted during the scan, then offers it to the table's entries
// in order. sOutput looks into abyOutput and is good only until an entry rewrites it, so name and
// arguments are copied out first.
Status processEscapeBlock(NativeSQLScan& scan, const blockElement& block, std::string& abyOutput) {
    const std::string_view sOutput(abyOutput);
    const std::vector<std::int64_t>& ai = block.aiSeparators;
    EscapeCall call{scan, {}, 0, {}, {}, {}};
    // The name is a view into the output; it is copied before the output is
    // cut back (the count message uses it only before that).
    std::string sFuncName;
    if (ai.empty()) {
        // Without parentheses the rest of the output is the name, and the argument count stays 0.
        sFuncName = sOutput.substr(static_cast<std::size_t>(block.iBlockStart));
    } else {
        sFuncName = sOutput.substr(static_cast<std::size_t>(block.iBlockStart),
                                   static_cast<std::size_t>(ai.front() - block.iBlockStart));
        // Separators stand around the arguments, so there is one more of them than arguments. In
        // SELECT mod(a, b) with a start of 7 they are at 10, 12 and 15: two arguments, a from
        // position 11 and b from 13 to 14, trimmed.
        call.nActualArgCount = static_cast<std::int64_t>(ai.size()) - 1;
        call.sAllArgs = trimmedSlice(sOutput, ai.front() + 1, ai.back());
        // Stops after four arguments, the size of call.a. Further ones are still counted, and
        // sAllArgs holds their text.
        for (std::size_t i = 0; i + 1 < ai.size() && i < call.a.size(); ++i)
            call.a[i] = trimmedSlice(sOutput, ai[i] + 1, ai[i + 1]);
    }
    call.sFuncName = sFuncName;
    // Empty parentheses give two separators and so look like one argument. Counting that as none
    // lets {fn NOW()} pass, and makes {fn UCASE()} fail with 0 arguments provided.
    if (call.nActualArgCount == 1 && call.a[0].empty())
        call.nActualArgCount = 0;

    quendralConnection& con = scan.con;
    QSQL_DEBUG(&con,
               "processEscapeBlock: abyFuncName=%v nActualArgCount=%v a1=%v a2=%v a3=%v a4=%v",
               call.sFuncName, call.nActualArgCount, call.a[0], call.a[1], call.a[2], call.a[3]);
    // Without a configuration the version counts as 0, older than any real one, so RIGHT is
    // rewritten.
    const std::uint32_t uVersion = con.m_config ? con.m_config->M_uDatabaseVersionNumber : 0;
    for (const EscapeFunction& f : escapeFunctions()) {
        if (f.sName == "RIGHT" && uVersion >= kFirstVersionWithRight)
            continue;
        // The first entry that decides ends the loop, whether it rewrote the clause or refused its
        // count.
        if (escFunc(f, call, block.iBlockStart, abyOutput))
            break;
    }
    // When no entry matched, the error slot is still unset and the output untouched, so the clause
    // goes out under its own name.
    return toStatus(call.err);
}

std::vector<EscapeFunctionInfo> escapeFunctionTable() {
    std::vector<EscapeFunctionInfo> a;
    // Lists the entries in the order they are tried. RIGHT is included whatever the database
    // version, since that test belongs to the dispatch.
    for (const EscapeFunction& f : escapeFunctions())
        a.push_back({f.sName, f.anCounts, f.fn != nullptr && f.pPattern != nullptr});
    return a;
}

}  // namespace quendralsql
