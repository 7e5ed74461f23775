// One value, one answer, on every path, against the quendral-testdb program: values of every
// column type drawn at random at and around the edges of the type (and values the type cannot
// hold, and texts that are none of its values) go into the same column through a plain batch
// INSERT, a BulkFill load, a BulkFill load of a CSV file and a plain INSERT of the value's text,
// each through the host interface. Every value gets the same answer on every path (stored, or
// refused with the same database error) and, stored, the same stored value; and the answer is
// the one its kind wants (a value at the edge is stored, one past it refused with 2616, a text
// that is no value of the type refused with the type's error). The seed of a run is in its
// output (QSQL_TEST_SEED=n repeats it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "requests_program.h"
#include "support/HostSession.h"

namespace {

using namespace e2e;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

// A value drawn for a column: as the batch and the BulkFill bind it, its text (what the CSV
// file and the plain INSERT carry; a byte column's plain INSERT binds the host value), and
// the answer its kind wants: "ok", the code of the error, or "long" for a string too long for
// its column (cut in Quendral mode, refused with 3996 in ANSI mode).
struct Drawn {
    HostValue host;
    std::string sText;
    std::string sExpect;
    std::string sStored = {};  // when not empty: the value a read returns, stored
};

struct Column {
    std::string sType;
    std::vector<Drawn> aValues;
    bool bBytes = false;  // no CSV path: a CSV file carries no bytes
};

std::string shortest(double d) {
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    return std::string(buf.data(), r.ptr);
}

Drawn text(std::string s, std::string sExpect) {
    return {HostValue::text(s), s, std::move(sExpect)};
}
Drawn counted(char c, std::string s, std::string sExpect) {
    return {HostValue::counted(c, s), s, std::move(sExpect)};
}
Drawn floating(double d, std::string sExpect, std::string sText = {}) {
    return {HostValue::floating(d), sText.empty() ? shortest(d) : sText, std::move(sExpect)};
}
Drawn whole(std::int32_t n, std::string sExpect) {
    return {HostValue::integer(n), std::to_string(n), std::move(sExpect)};
}
Drawn null() {
    return {HostValue::null(), {}, "ok"};
}

class Draw {
public:
    explicit Draw(std::uint64_t uSeed) : m_rng(uSeed) {}

    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(m_rng);
    }
    template <class T>
    const T& pick(const std::vector<T>& a) {
        return a[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(a.size()) - 1))];
    }

    // BYTEINT, SMALLINT, INTEGER, BIGINT of uBytes bytes.
    Column integer(const char* sType, int nBytes) {
        const __int128 hi = (static_cast<__int128>(1) << (8 * nBytes - 1)) - 1;
        const __int128 lo = -hi - 1;
        const auto str = [](__int128 n) {
            const bool bNeg = n < 0;
            unsigned __int128 u = bNeg ? static_cast<unsigned __int128>(-(n + 1)) + 1
                                       : static_cast<unsigned __int128>(n);
            std::string s;
            do {
                s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
                u /= 10;
            } while (u != 0);
            return bNeg ? "-" + s : s;
        };
        const auto bound = [&](__int128 n, std::string sExpect) {
            if (nBytes == 8 || n < INT32_MIN || n > INT32_MAX) {
                return n < INT64_MIN || n > INT64_MAX
                           ? text(str(n), std::move(sExpect))
                           : Drawn{HostValue::bigint(static_cast<std::int64_t>(n)), str(n),
                                   std::move(sExpect)};
            }
            return Drawn{HostValue::integer(static_cast<std::int32_t>(n)), str(n),
                         std::move(sExpect)};
        };
        const std::int64_t r =
            between(static_cast<std::int64_t>(lo / 2), static_cast<std::int64_t>(hi / 2));
        Column c{sType, {}};
        c.aValues = {
            bound(hi, "ok"),
            bound(lo, "ok"),
            bound(r, "ok"),
            bound(hi + 1, "2616"),
            bound(lo - 1, "2616"),
            text(str(hi) + ".4", "ok"),
            text(str(hi) + ".5", "2616"),
            text(str(lo) + ".4", "ok"),
            text(str(lo) + ".5", "2616"),
            text(str(r) + ".5", "ok"),
            text(" " + str(r) + " ", "ok"),
            text("1e2", "ok"),
            text(pick<std::string>({"abc", "12abc", "", "1 2", "0x10", "1e", "--1"}), "2620"),
            floating(static_cast<double>(r % 1000000) + 0.5, "ok"),
            floating(-2.5, "ok"),
            null(),
        };
        if (nBytes < 8) {
            c.aValues.push_back(floating(static_cast<double>(hi) + 0.5, "2616"));
        } else {
            c.aValues.push_back(floating(9.2e18, "ok"));
            c.aValues.push_back(floating(-9.3e18, "2616"));
        }
        return c;
    }

    Column floatColumn() {
        const double d = static_cast<double>(between(-1000000, 1000000)) / 64.0;
        return {"FLOAT",
                {floating(d, "ok"),
                 floating(std::ldexp(static_cast<double>(between(1, 1 << 20)), -30), "ok"),
                 floating(1.7976931348623157e308, "ok"), floating(-4.9e-324, "ok"),
                 floating(std::numeric_limits<double>::infinity(), "2616", "1e400"),
                 floating(std::numeric_limits<double>::quiet_NaN(), "2620", "NaN"),
                 text(" 1.5 ", "ok"), text("-2.5e-3", "ok"), text("-1e400", "2616"),
                 text(pick<std::string>({"nan", "inf", "abc", "1,5", ""}), "2620"),
                 whole(static_cast<std::int32_t>(between(-100000, 100000)), "ok"), null()}};
    }

    // DECIMAL(p,s) or NUMBER(p,s) of a drawn precision and scale.
    Column decimal(const char* sWord, int p, int s) {
        const auto fmt = [s](std::string sDigits, bool bNeg) {
            // digits of the unscaled value at scale s
            if (static_cast<int>(sDigits.size()) <= s) {
                sDigits.insert(0, static_cast<std::size_t>(s + 1) - sDigits.size(), '0');
            }
            if (s > 0) {
                sDigits.insert(sDigits.size() - static_cast<std::size_t>(s), ".");
            }
            return (bNeg ? "-" : "") + sDigits;
        };
        const std::string sMax = fmt(std::string(static_cast<std::size_t>(p), '9'), false);
        std::string sRandom;
        const int nDigits = static_cast<int>(between(1, p));
        for (int i = 0; i < nDigits; ++i) {
            sRandom += static_cast<char>('0' + between(i == 0 ? 1 : 0, 9));
        }
        const bool bNeg = between(0, 1) == 1;
        const std::string sValue = fmt(sRandom, bNeg);
        // a value of one more digit, halfway: it rounds away from zero to the next unit
        const std::string sHalf =
            fmt(sRandom.substr(0, sRandom.size() - (nDigits == p ? 1 : 0)), bNeg) +
            (s > 0 ? "5" : ".5");
        const std::string sOverMax = "1" + std::string(static_cast<std::size_t>(p - s), '0');
        const std::string sNext = s > 0 ? "" : ".";  // a digit after the last one of the scale
        Column c{std::string(sWord) + "(" + std::to_string(p) + "," + std::to_string(s) + ")", {}};
        c.aValues = {
            counted('M', sMax, "ok"),
            counted('M', "-" + sMax, "ok"),
            counted('M', sValue, "ok"),
            text(sOverMax, "2616"),
            text(sMax + sNext + "5", "2616"),
            text(sMax + sNext + "4", "ok"),
            text(sHalf, "ok"),
            text("  " + sValue + "  ", "ok"),
            text(pick<std::string>({"abc", "1.2.3", "", "1e", "1-2"}), "2620"),
            null(),
        };
        if (p - s >= 7) {
            c.aValues.push_back(
                floating(static_cast<double>(between(-999999, 999999)) + 0.5, "ok"));
            c.aValues.push_back(whole(static_cast<std::int32_t>(between(-999999, 999999)), "ok"));
        }
        if (p - s >= 2) {
            c.aValues.push_back(text("1e1", "ok"));
        }
        return c;
    }

    Column number() {
        return {"NUMBER",
                {counted('M', std::string(38, '9'), "ok"),
                 counted('M', "-0." + std::string(37, '0') + "1", "ok"),
                 counted('M', "1" + std::string(37, '0'), "ok"),
                 text("1" + std::string(38, '0'), "2616"), text("1e38", "2616"),
                 text("12.50", "ok"), floating(0.1, "ok"), text("x", "2620"), null()}};
    }

    // A text of n characters of the alphabet.
    std::string characters(std::size_t n) {
        static const std::vector<std::string> s_a = {
            "a", "Z", "7", " ", ",", "\"", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += pick(s_a);
        }
        return s;
    }

    Column string(const char* sWord, bool bChar) {
        const auto n = static_cast<std::size_t>(between(1, 6));
        Column c{std::string(sWord) + "(" + std::to_string(n) + ")", {}};
        c.aValues = {
            text(characters(n), "ok"),
            text(characters(n) + "x", "long"),
            text(characters(n) + "x" + characters(static_cast<std::size_t>(between(0, 3))), "long"),
            text(characters(between(0, 1) == 1 ? n : 1), "ok"),
            text(std::string(n, 'q') + "   ", "ok"),
            text("\xE6\x97\xA5" + std::string(n + 1, 'x'), "long"),
            text(pick<std::string>({"a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE6\x97"}), "6706"),
            null(),
        };
        if (!bChar) {
            c.aValues.push_back(text("", "ok"));
        }
        return c;
    }

    Column bytes(const char* sWord) {
        const auto n = static_cast<std::size_t>(between(1, 6));
        const auto draw = [&](std::size_t uLen) {
            std::string s;
            for (std::size_t i = 0; i < uLen; ++i) {
                s += static_cast<char>(between(0, 255));
            }
            return Drawn{HostValue::counted('B', s), s, uLen > n ? "long" : "ok"};
        };
        Column c{std::string(sWord) + "(" + std::to_string(n) + ")",
                 {draw(n), draw(n + 1), draw(n + 3), draw(1), null()},
                 true};
        return c;
    }

    Column date() {
        const std::string sYear = std::to_string(between(1000, 9999));
        return {"DATE",
                {counted('U', "2024-02-29", "ok"), counted('U', "0001-01-01", "ok"),
                 counted('U', "9999-12-31", "ok"), counted('U', sYear + "-12-31", "ok"),
                 counted('U', "2023-02-29", "2665"), counted('U', "2024-13-01", "2665"),
                 counted('U', "2024-04-31", "2665"), text(" 2000-02-29 ", "ok"),
                 text(pick<std::string>(
                          {"1900-02-29", "2024-00-10", "yesterday", "2024/02/29", "2024-2-29", ""}),
                      "2665"),
                 null()}};
    }

    Column time(bool bZone) {
        const int s = static_cast<int>(between(0, 6));
        const std::string sType =
            "TIME(" + std::to_string(s) + ")" + (bZone ? " WITH TIME ZONE" : "");
        const char c = bZone ? 'W' : 'V';
        const std::string z =
            bZone ? pick<std::string>({"+00:00", "-05:30", "+14:00", "-12:59"}) : "";
        const std::string sCode = "6761";
        const std::string sClock =
            two(between(0, 23)) + ":" + two(between(0, 59)) + ":" + two(between(0, 59));
        return {sType,
                {counted(c, "23:59:59" + z, "ok"), counted(c, "00:00:00" + z, "ok"),
                 counted(c, sClock + ".123456" + z, "ok"), counted(c, "12:60:00" + z, sCode),
                 counted(c, "12:34:61" + z, sCode), counted(c, "24:00:00" + z, sCode),
                 text(sClock + z, "ok"),
                 text(pick<std::string>({"noon", "12:34", "1:02:03", "12:34:56."}) + z, sCode),
                 null()}};
    }

    Column timestamp(bool bZone) {
        const int s = static_cast<int>(between(0, 6));
        const std::string sType =
            "TIMESTAMP(" + std::to_string(s) + ")" + (bZone ? " WITH TIME ZONE" : "");
        const char c = bZone ? 'Y' : 'X';
        const std::string z = bZone ? pick<std::string>({"+00:00", "+05:30", "-08:00"}) : "";
        const std::string sCode = "6760";
        return {
            sType,
            {counted(c, "2024-02-29 23:59:59" + z, "ok"),
             counted(c, "1999-12-31 00:00:00.5" + z, "ok"),
             counted(c, "2024-02-29 24:00:00" + z, sCode),
             counted(c, "2023-02-29 10:00:00" + z, sCode),
             counted(c, "2024-04-31 10:00:00" + z, sCode),
             counted(c, "2024-01-01 10:60:00" + z, sCode), text("2024-06-30 12:00:00.25" + z, "ok"),
             text(pick<std::string>({"2024-02-29", "2024-02-29T10:00:00", "now"}) + z, sCode),
             null()}};
    }

    Column interval() {
        const int n = static_cast<int>(between(1, 4));
        const int s = static_cast<int>(between(0, 6));
        const std::string sLead(static_cast<std::size_t>(n), '9');
        return {
            "INTERVAL DAY(" + std::to_string(n) + ") TO SECOND(" + std::to_string(s) + ")",
            {text(sLead + " 23:59:59.123456", "ok"), text("-" + sLead + " 00:00:00", "ok"),
             text(std::to_string(between(0, 9)) + " " + two(between(0, 23)) + ":" +
                      two(between(0, 59)) + ":" + two(between(0, 59)),
                  "ok"),
             text("1" + sLead + " 00:00:00", "7453"), text("1 24:00:00", "7453"),
             text("1 00:60:00", "7453"),
             text(pick<std::string>({"1 5:00:00", "1 05:00", "one", "1.5", ""}), "2620"), null()}};
    }

    // INTERVAL SECOND(2,s): the seconds filled or cut to the scale (a reply gives them the
    // field's width: a sign and two digits, the point and the fraction).
    Column intervalSeconds() {
        const int s = static_cast<int>(between(1, 6));
        const auto field = [s](std::string sValue) {
            return std::string(static_cast<std::size_t>(4 + s) - sValue.size(), ' ') + sValue;
        };
        const std::string sSeconds = std::to_string(between(0, 99));
        Drawn filled = text(sSeconds, "ok");
        filled.sStored = field(sSeconds + "." + std::string(static_cast<std::size_t>(s), '0'));
        Drawn cut = text("-7.1234567", "ok");
        cut.sStored = field("-7." + std::string("1234567").substr(0, static_cast<std::size_t>(s)));
        return {"INTERVAL SECOND(2," + std::to_string(s) + ")",
                {filled, cut, text("100", "7453"), text("1:00", "2620"), null()}};
    }

    Column period() {
        return {"PERIOD(DATE)",
                {text("2024-02-29,2024-03-01", "ok"), text(" 1999-12-31 , 2000-01-01 ", "ok"),
                 text("2024-03-01,2024-02-29", "7548"), text("2024-03-01,2024-03-01", "7548"),
                 text("2024-02-30,2024-03-01", "2665"), text("2024-01-01,2023-02-29", "2665"),
                 text(pick<std::string>({"2024-01-01", "a,b,c", ""}), "2620"), null()}};
    }

private:
    static std::string two(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }
    std::mt19937_64 m_rng;
};

std::vector<Column> drawColumns(Draw& d) {
    std::vector<Column> a = {d.integer("BYTEINT", 1), d.integer("SMALLINT", 2),
                             d.integer("INTEGER", 4), d.integer("BIGINT", 8), d.floatColumn()};
    const int p = static_cast<int>(d.between(1, 18));
    a.push_back(d.decimal("DECIMAL", p, static_cast<int>(d.between(0, p))));
    const int q = static_cast<int>(d.between(19, 38));
    a.push_back(d.decimal("DECIMAL", q, static_cast<int>(d.between(0, q))));
    const int r = static_cast<int>(d.between(1, 38));
    a.push_back(d.decimal("NUMBER", r, static_cast<int>(d.between(0, r))));
    a.push_back(d.number());
    a.push_back(d.string("VARCHAR", false));
    a.push_back(d.string("CHAR", true));
    a.push_back(d.bytes("VARBYTE"));
    a.push_back(d.bytes("BYTE"));
    a.push_back(d.date());
    a.push_back(d.time(false));
    a.push_back(d.time(true));
    a.push_back(d.timestamp(false));
    a.push_back(d.timestamp(true));
    a.push_back(d.interval());
    a.push_back(d.intervalSeconds());
    a.push_back(d.period());
    return a;
}

// The error texts of a request, one per failed row: each begins with "[Version ".
std::vector<std::string> errorTexts(const std::string& s) {
    std::vector<std::string> a;
    std::size_t uStart = 0;
    while (uStart < s.size()) {
        std::size_t uEnd = s.find("\n[Version ", uStart);
        uEnd = uEnd == std::string::npos ? s.size() : uEnd;
        a.push_back(s.substr(uStart, uEnd - uStart));
        uStart = uEnd + 1;
    }
    return a;
}

std::string codeOf(const std::string& sError) {
    static const std::regex s_re(
        R"(Quendral Database\] \[Error (\d+)\]|Quendral Database error (\d+))");
    std::smatch m;
    if (std::regex_search(sError, m, s_re)) {
        return "error:" + std::string(m[1].matched ? m[1] : m[2]);
    }
    return "driver error: " + sError.substr(0, sError.find('\n'));
}

// The drawn values of every column, each with its place: its column, and the group of the
// letter the host binds it with (a column of a batch has one type, so a column type's values
// of each letter get a column of their own in the batch and the loads).
struct Place {
    std::size_t m_uColumn;
    std::size_t m_uValue;
    std::size_t m_uGroup;
};

class StoredValuesProgram : public RequestsProgram {
protected:
    std::unique_ptr<HostSession> host(const std::string& sMode) {
        auto h = std::make_unique<HostSession>(hostParams({{"tmode", sMode}}));
        EXPECT_TRUE(h->connected()) << h->error();
        return h;
    }

    static void ok(HostSession& h, const std::string& sText) {
        const auto out = h.run(sText);
        ASSERT_EQ(out.sError, "") << sText;
    }

    void lay(const std::vector<Column>& aColumns) {
        m_aColumns = aColumns;
        m_aPlaces.clear();
        m_aGroups.clear();
        for (std::size_t c = 0; c < aColumns.size(); ++c) {
            std::map<char, std::size_t> mapGroups;
            for (std::size_t i = 0; i < aColumns[c].aValues.size(); ++i) {
                // NULL goes with the column's first letter
                char cLetter = aColumns[c].aValues[i].host.cLetter;
                if (cLetter == 'N') {
                    cLetter = aColumns[c].aValues.front().host.cLetter;
                }
                const auto [it, bNew] = mapGroups.emplace(cLetter, m_aGroups.size());
                if (bNew) {
                    m_aGroups.push_back(c);
                }
                m_aPlaces.push_back({c, i, it->second});
            }
        }
    }

    // The select list item that reads column sName of the type back: a FLOAT in all its
    // digits.
    static std::string readBack(const Column& c, const std::string& sName) {
        return c.sType == "FLOAT" ? "printf('%!.17g', " + sName + ")" : sName;
    }

    // A table of an id and a column per group (bByType: per column type).
    void table(HostSession& h, const std::string& sTable, bool bByType, bool bText) {
        std::string s = "CREATE TABLE " + sTable + " (id INTEGER";
        for (std::size_t k = 0; k < (bByType ? m_aColumns.size() : m_aGroups.size()); ++k) {
            const Column& c = m_aColumns[bByType ? k : m_aGroups[k]];
            if (!(bText && c.bBytes)) {
                s += ", v" + std::to_string(k) + " " + c.sType;
            }
        }
        (void)h.run("DROP TABLE " + sTable);
        ok(h, s + ")");
    }

    // The stored values of the table, by the index of their place.
    void readStored(HostSession& h, const std::string& sTable, bool bByType, bool bText,
                    std::map<std::size_t, std::string>& answers) {
        std::string sList = "id";
        std::vector<std::size_t> aColumnOf;
        for (std::size_t k = 0; k < (bByType ? m_aColumns.size() : m_aGroups.size()); ++k) {
            const Column& c = m_aColumns[bByType ? k : m_aGroups[k]];
            if (!(bText && c.bBytes)) {
                sList += ", " + readBack(c, "v" + std::to_string(k));
                aColumnOf.push_back(k);
            }
        }
        const auto out = h.run("SELECT " + sList + " FROM " + sTable + " ORDER BY id");
        ASSERT_EQ(out.sError, "") << sTable;
        for (const auto& row : out.aRows) {
            const std::size_t p = std::stoul(row.at(0).value_or("0"));
            const Place& place = m_aPlaces.at(p);
            const std::size_t k = bByType ? place.m_uColumn : place.m_uGroup;
            const auto it = std::find(aColumnOf.begin(), aColumnOf.end(), k);
            if (it != aColumnOf.end()) {
                answers[p] =
                    "ok:" +
                    row.at(1 + static_cast<std::size_t>(it - aColumnOf.begin())).value_or("NULL");
            }
        }
    }

    // The failed rows as quendral_get_errors tells them (sRow: the words before the row
    // number), into answers by the index of the row's place in aPlaces.
    static void readErrors(HostSession& h, const std::string& sText, const std::string& sRow,
                           const std::vector<std::size_t>& aPlaces,
                           std::map<std::size_t, std::string>& answers) {
        const auto errors = h.run("{fn quendral_nativesql}{fn quendral_get_errors}" + sText);
        ASSERT_EQ(errors.sError, "");
        const std::string sErrors =
            errors.aRows.empty() || !errors.aRows[0].at(0) ? "" : *errors.aRows[0][0];
        const std::regex re(sRow + R"( (\d+) failed)");
        for (const std::string& s : errorTexts(sErrors)) {
            std::smatch m;
            if (std::regex_search(s, m, re)) {
                const std::size_t uRow = std::stoul(m[1]);
                if (uRow >= 1 && uRow <= aPlaces.size()) {
                    answers[aPlaces[uRow - 1]] = codeOf(s);
                }
            }
        }
    }

    // Every value in a row of its own, in its group's column, NULL in the others; the id in
    // front (bIdLast: after them); the whole row uCopies times.
    std::vector<std::uint8_t> groupRows(std::size_t uCopies = 1, bool bIdLast = false) const {
        HostBindBuffer b;
        for (std::size_t p = 0; p < m_aPlaces.size(); ++p) {
            std::vector<HostValue> aRow(m_aGroups.size(), HostValue::null());
            aRow[m_aPlaces[p].m_uGroup] = value(p);
            const HostValue id = HostValue::integer(static_cast<std::int32_t>(p));
            aRow.insert(bIdLast ? aRow.end() : aRow.begin(), id);
            std::vector<HostValue> aCopies;
            for (std::size_t k = 0; k < uCopies; ++k) {
                aCopies.insert(aCopies.end(), aRow.begin(), aRow.end());
            }
            b.row(aCopies);
        }
        return b.bytes();
    }

    const HostValue& value(std::size_t p) const {
        return m_aColumns[m_aPlaces[p].m_uColumn].aValues[m_aPlaces[p].m_uValue].host;
    }
    const Drawn& drawn(std::size_t p) const {
        return m_aColumns[m_aPlaces[p].m_uColumn].aValues[m_aPlaces[p].m_uValue];
    }

    std::string markers(std::size_t n) const {
        std::string s = "(?";
        for (std::size_t k = 0; k < n; ++k) {
            s += ", ?";
        }
        return s + ")";
    }

    std::vector<std::size_t> allPlaces() const {
        std::vector<std::size_t> a(m_aPlaces.size());
        for (std::size_t p = 0; p < a.size(); ++p) {
            a[p] = p;
        }
        return a;
    }

    // One plain batch of every value into the table sTable by the statement sText.
    std::map<std::size_t, std::string> batchOf(HostSession& h, const std::string& sTable,
                                               const std::string& sText,
                                               const std::vector<std::uint8_t>& abyRows) {
        std::map<std::size_t, std::string> answers;
        (void)h.run(sText, abyRows);
        // the rows an UPDATE failed stay as they were: their errors are the answers
        readStored(h, sTable, false, false, answers);
        readErrors(h, sText, "Batched statement", allPlaces(), answers);
        return answers;
    }

    // One plain batch INSERT of every value.
    std::map<std::size_t, std::string> batch(HostSession& h) {
        table(h, "pb", false, false);
        return batchOf(h, "pb", "INSERT INTO pb VALUES " + markers(m_aGroups.size()), groupRows());
    }

    // The same as an INSERT ... SELECT of the bound values.
    std::map<std::size_t, std::string> insertSelect(HostSession& h) {
        table(h, "ps", false, false);
        std::string sMarkers = markers(m_aGroups.size());
        sMarkers = sMarkers.substr(1, sMarkers.size() - 2);
        return batchOf(h, "ps", "INSERT INTO ps SELECT " + sMarkers, groupRows());
    }

    // The same as an INSERT of two rows (each value twice, in two rows of the same id).
    std::map<std::size_t, std::string> twoRows(HostSession& h) {
        table(h, "pr", false, false);
        const std::string sRow = markers(m_aGroups.size());
        return batchOf(h, "pr", "INSERT INTO pr VALUES " + sRow + ", " + sRow, groupRows(2));
    }

    // The same as an UPDATE of rows that hold the id alone.
    std::map<std::size_t, std::string> update(HostSession& h) {
        table(h, "pu", false, false);
        ok(h,
           "INSERT INTO pu (id) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
           "WHERE i + 1 < " +
               std::to_string(m_aPlaces.size()) + ") SELECT i FROM n");
        std::string sText = "UPDATE pu SET ";
        for (std::size_t k = 0; k < m_aGroups.size(); ++k) {
            sText += (k == 0 ? "v" : ", v") + std::to_string(k) + " = ?";
        }
        sText += " WHERE id = ?";
        return batchOf(h, "pu", sText, groupRows(1, true));
    }

    // One BulkFill load of every value.
    std::map<std::size_t, std::string> load(HostSession& h) {
        std::map<std::size_t, std::string> answers;
        table(h, "bf", false, false);
        const std::string sText =
            "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}INSERT "
            "INTO bf VALUES " +
            markers(m_aGroups.size());
        const auto out = h.run(sText, groupRows());
        EXPECT_EQ(out.sError.substr(0, out.sError.find('\n')), "");
        readErrors(h, sText, "Batched row", allPlaces(), answers);
        readStored(h, "bf", false, false, answers);
        return answers;
    }

    // One BulkFill load of a CSV file of the values' texts (every field quoted, NULL an
    // unquoted empty one), a column per column type; none of bytes.
    std::map<std::size_t, std::string> csv(HostSession& h) {
        std::map<std::size_t, std::string> answers;
        table(h, "bc", true, true);
        const std::string sFile = m_sJournal + ".csv";
        std::vector<std::size_t> aPlaces;
        std::size_t uFields = 0;
        {
            std::ofstream f(sFile, std::ios::binary);
            f << "id";
            for (std::size_t c = 0; c < m_aColumns.size(); ++c) {
                if (!m_aColumns[c].bBytes) {
                    f << ",v" << c;
                    ++uFields;
                }
            }
            f << "\n";
            for (std::size_t p = 0; p < m_aPlaces.size(); ++p) {
                const std::size_t uColumn = m_aPlaces[p].m_uColumn;
                if (m_aColumns[uColumn].bBytes) {
                    continue;
                }
                f << p;
                for (std::size_t c = 0; c < m_aColumns.size(); ++c) {
                    if (m_aColumns[c].bBytes) {
                        continue;
                    }
                    f << ",";
                    if (c == uColumn && value(p).cLetter != 'N') {
                        std::string s = drawn(p).sText;
                        for (std::size_t k = s.find('"'); k != std::string::npos;
                             k = s.find('"', k + 2)) {
                            s.insert(k, 1, '"');
                        }
                        f << '"' << s << '"';
                    }
                }
                f << "\n";
                aPlaces.push_back(p);
            }
        }
        const std::string sText =
            "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}"
            "{fn quendral_read_csv(" +
            sFile + ")}INSERT INTO bc VALUES " + markers(uFields);
        const auto out = h.run(sText);
        std::filesystem::remove(sFile);
        EXPECT_EQ(out.sError.substr(0, out.sError.find('\n')), "");
        readErrors(h, sText, "Batched row", aPlaces, answers);
        readStored(h, "bc", true, true, answers);
        return answers;
    }

    // A plain INSERT of each value's text, one request each (a byte column's as its bytes).
    std::map<std::size_t, std::string> plain(HostSession& h) {
        std::map<std::size_t, std::string> answers;
        table(h, "pi", true, false);
        for (std::size_t p = 0; p < m_aPlaces.size(); ++p) {
            const std::size_t c = m_aPlaces[p].m_uColumn;
            const bool bAsItIs = value(p).cLetter == 'N' || m_aColumns[c].bBytes;
            HostBindBuffer b;
            b.row({HostValue::integer(static_cast<std::int32_t>(p)),
                   bAsItIs ? value(p) : HostValue::text(drawn(p).sText)});
            const auto out =
                h.run("INSERT INTO pi (id, v" + std::to_string(c) + ") VALUES (?, ?)", b.bytes());
            if (!out.sError.empty()) {
                answers[p] = codeOf(out.sError);
            }
        }
        readStored(h, "pi", true, false, answers);
        return answers;
    }

    // Every value of the columns through every path, in a session of the transaction mode
    // ("DEFAULT": Quendral mode); the tables of the paths stay.
    void everyValueOnEveryPath(const std::vector<Column>& aColumns, const std::string& sMode);

    // The value of place p's row in its column of every path's table, as the column keeps it:
    // nullopt where the row holds NULL there.
    std::optional<__int128> kept(std::size_t p, const std::vector<int>& anScales) const;

    std::vector<Column> m_aColumns;
    std::vector<Place> m_aPlaces;
    std::vector<std::size_t> m_aGroups;  // the column of each group
};

std::uint64_t seed() {
    if (const char* s = std::getenv("QSQL_TEST_SEED")) {
        return std::strtoull(s, nullptr, 10);
    }
    return std::random_device{}();
}

void StoredValuesProgram::everyValueOnEveryPath(const std::vector<Column>& aColumns,
                                                const std::string& sMode) {
    lay(aColumns);
    auto h = host(sMode);
    const std::vector<std::pair<const char*, std::map<std::size_t, std::string>>> aPaths = {
        {"plain batch", batch(*h)},
        {"INSERT ... SELECT batch", insertSelect(*h)},
        {"two-row INSERT batch", twoRows(*h)},
        {"UPDATE batch", update(*h)},
        {"BulkFill", load(*h)},
        {"CSV BulkFill", csv(*h)},
        {"plain INSERT", plain(*h)},
    };
    for (std::size_t p = 0; p < m_aPlaces.size(); ++p) {
        const Column& c = m_aColumns[m_aPlaces[p].m_uColumn];
        const Drawn& v = drawn(p);
        // The driver logs a load's sessions on in Quendral mode whatever the application's
        // mode: a string too long for its column is cut by a load of an ANSI session, as in
        // Quendral mode, and refused by its SQL.
        const bool bLoadsCut = sMode == "ANSI" && v.sExpect == "long";
        std::string sAnswers;
        std::map<bool, std::string> mapFirst;  // by whether the path is a load
        bool bSame = true;
        for (const auto& [sPath, answers] : aPaths) {
            if (c.bBytes && std::string(sPath) == "CSV BulkFill") {
                continue;  // a CSV file carries no bytes
            }
            const bool bLoad = bLoadsCut && std::string(sPath).ends_with("BulkFill");
            const auto it = answers.find(p);
            const std::string sAnswer = it == answers.end() ? "missing" : it->second;
            sAnswers += std::string("\n  ") + sPath + ": " + sAnswer;
            const auto [itFirst, bNew] = mapFirst.emplace(bLoad, sAnswer);
            bSame = bSame && (bNew || sAnswer == itFirst->second);
        }
        const std::string sWhat =
            c.sType + " <- " + std::string(1, v.host.cLetter) + " '" + v.sText + "'" + sAnswers;
        EXPECT_TRUE(bSame) << sWhat;
        const std::string& sFirst = mapFirst[false];
        if (v.sExpect == "ok" || (v.sExpect == "long" && sMode != "ANSI")) {
            EXPECT_TRUE(sFirst.starts_with("ok:")) << sWhat;
        } else {
            EXPECT_EQ(sFirst, "error:" + (v.sExpect == "long" ? "3996" : v.sExpect)) << sWhat;
        }
        if (bLoadsCut) {
            EXPECT_TRUE(mapFirst[true].starts_with("ok:")) << sWhat;
        }
        if (!v.sStored.empty()) {
            EXPECT_EQ(sFirst, "ok:" + v.sStored) << sWhat;
        }
    }
}

// The number a decimal text of at most 8 digits after the point stands for, as an integer
// at 8 digits after the point, rounded half away from zero to nScale digits (nScale < 0:
// every digit kept), by integer arithmetic.
__int128 exactAt8(const std::string& s, int nScale) {
    const bool bNegative = s.starts_with('-');
    const std::string sDigits = s.substr(bNegative ? 1 : 0);
    const std::size_t uPoint = sDigits.find('.');
    const std::string sWhole = sDigits.substr(0, uPoint);
    std::string sFraction = uPoint == std::string::npos ? "" : sDigits.substr(uPoint + 1);
    EXPECT_LE(sFraction.size(), 8u) << s;
    sFraction.resize(8, '0');
    __int128 n = 0;
    for (const char c : sWhole + sFraction) {
        n = n * 10 + (c - '0');
    }
    if (nScale >= 0 && nScale < 8) {
        __int128 uUnit = 1;
        for (int i = nScale; i < 8; ++i) {
            uUnit *= 10;
        }
        n = (n / uUnit + (n % uUnit * 2 >= uUnit ? 1 : 0)) * uUnit;
    }
    return bNegative ? -n : n;
}

// The text of a number at 8 digits after the point, as a literal.
std::string literalAt8(__int128 n) {
    const bool bNegative = n < 0;
    std::string s = std::to_string(static_cast<long long>((bNegative ? -n : n) / 100000000));
    std::string sFraction =
        std::to_string(static_cast<long long>((bNegative ? -n : n) % 100000000));
    sFraction.insert(0, 8 - sFraction.size(), '0');
    return (bNegative ? "-" : "") + s + "." + sFraction;
}

std::optional<__int128> StoredValuesProgram::kept(std::size_t p,
                                                  const std::vector<int>& anScales) const {
    const Drawn& v = drawn(p);
    if (v.host.cLetter == 'N') {
        return std::nullopt;
    }
    return exactAt8(v.sText, anScales.at(m_aPlaces[p].m_uColumn));
}

// The columns of a run, drawn by a seed of its own.
std::vector<Column> drawnColumns() {
    const std::uint64_t uSeed = seed();
    std::cout << "QSQL_TEST_SEED=" << uSeed << std::endl;
    ::testing::Test::RecordProperty("QSQL_TEST_SEED", std::to_string(uSeed));
    Draw draw(uSeed);
    return drawColumns(draw);
}

}  // namespace

TEST_F(StoredValuesProgram, AValueGetsOneAnswerAndOneStoredValueOnEveryPathInQuendralMode) {
    everyValueOnEveryPath(drawnColumns(), "DEFAULT");
}

TEST_F(StoredValuesProgram, AValueGetsOneAnswerAndOneStoredValueOnEveryPathInAnsiMode) {
    everyValueOnEveryPath(drawnColumns(), "ANSI");
}

// Decimals of up to 38 digits are stored and returned exactly on every path, rounded half away
// from zero to the column's scale, and refused with 2616 only when they do not fit; what a
// load accepts, END LOADING inserts.
TEST_F(StoredValuesProgram, DecimalsAreExactOnEveryPath) {
    const auto m = [](std::string s, std::string sStored) {
        return Drawn{HostValue::counted('M', s), s, sStored.empty() ? "2616" : "ok", sStored};
    };
    const std::string s38(38, '9');
    everyValueOnEveryPath(
        {
            {"DECIMAL(16,2)", {m("99999999999999.99", "99999999999999.99")}},
            {"DECIMAL(38,0)", {m(s38, s38), m("-" + s38, "-" + s38)}},
            {"DECIMAL(18,4)", {m("99999999999999.9999", "99999999999999.9999")}},
            {"NUMBER(38,0)", {m("1" + std::string(38, '0'), "")}},
            {"DECIMAL(20,10)", {m("1234567890.0123456789", "1234567890.0123456789")}},
            {"NUMBER(4,1)", {m("999.9", "999.9")}},
            {"DECIMAL(16,3)", {m("9999999999999.99925", "9999999999999.999")}},
            {"NUMBER(17,1)", {m("9999999999999999.9", "9999999999999999.9")}},
            {"DECIMAL(17,6)", {m("99999999999.999999", "99999999999.999999")}},
            {"DECIMAL(4,3)", {m("1.0005", "1.001"), m("-1.0005", "-1.001")}},
            {"DECIMAL(11,6)", {m("0.0000005", ".000001")}},
            {"DECIMAL(14,3)", {m("99999999999.9995", "")}},
            {"DECIMAL(38,1)",
             {m("1234567890123456789012345678901234567.85",
                "1234567890123456789012345678901234567.9")}},
            {"DECIMAL(38,2)",
             {m("0.123456789012345678901234567890123456789", ".12"),
              m("123456789012345678901234567890123456.789",
                "123456789012345678901234567890123456.79"),
              m("-99999999999999999999999999999999999.995",
                "-100000000000000000000000000000000000.00")}},
            {"DECIMAL(38,36)",
             {m("9." + s38, "10." + std::string(36, '0')),
              m("-0." + s38 + "9", "-1." + std::string(36, '0'))}},
            {"DECIMAL(38,0)",
             {m("123456789012345678901234567890123456789", ""),
              m("-123456789012345678901234567890123456789", "")}},
            {"DECIMAL(10,0)", {m("123456789012345678901234567890123456789", "")}},
            // a large double is its shortest digits, as its text is
            {"DECIMAL(38,2)",
             {Drawn{HostValue::floating(3.33333333333333e19), "3.33333333333333e19", "ok",
                    "333333333333333" + std::string(5, '0') + ".00"},
              Drawn{HostValue::floating(std::ldexp(1.0, 63)), "9.223372036854776e18", "ok",
                    "9223372036854776" + std::string(3, '0') + ".00"}}},
        },
        "DEFAULT");
}

// Equal numbers meet in every comparison, whichever way each came in and whatever the scale of
// its column: joins of the tables of every path (whose automatic indexes SQLite builds on its
// own), IN, DISTINCT, GROUP BY, ORDER BY and WHERE against a literal give what the numbers, as
// integer arithmetic rounds them to their columns, give.
TEST_F(StoredValuesProgram, EqualNumbersMeetInEveryComparisonWhicheverWayTheyCameIn) {
    const std::uint64_t uSeed = seed();
    std::cout << "QSQL_TEST_SEED=" << uSeed << std::endl;
    Draw draw(uSeed);
    std::vector<std::string> asValues = {
        "1.5",   "1.50", "1.05",  "1.049",  "1.0499", "2",          "2.00001",  "-0.25",
        "-0.05", "0",    "1.005", "-1.005", "123.45", "123.456789", "-0.00004", "0.95"};
    for (int i = 0; i < 6; ++i) {
        const std::int64_t n = draw.between(-99999999999, 99999999999);
        asValues.push_back(literalAt8(static_cast<__int128>(n) * (i % 2 == 0 ? 1 : 100)));
    }
    // the columns, with the scale each rounds to (-1: none)
    const std::vector<std::pair<std::string, int>> aTypes = {{"DECIMAL(10,1)", 1},
                                                             {"DECIMAL(16,4)", 4},
                                                             {"NUMBER", -1},
                                                             {"NUMBER(16,3)", 3},
                                                             {"INTEGER", 0}};
    std::vector<Column> aColumns;
    std::vector<int> anScales;
    for (const auto& [sType, nScale] : aTypes) {
        Column c{sType, {}};
        for (const std::string& sValue : asValues) {
            c.aValues.push_back({HostValue::counted('M', sValue), sValue, "ok"});
        }
        c.aValues.push_back(null());
        aColumns.push_back(std::move(c));
        anScales.push_back(nScale);
    }
    everyValueOnEveryPath(aColumns, "DEFAULT");
    // the tables of the paths, and how often each holds a row (the two-row INSERT: twice)
    const std::vector<std::pair<std::string, std::size_t>> aTables = {
        {"pb", 1}, {"ps", 1}, {"pr", 2}, {"pu", 1}, {"bf", 1}, {"bc", 1}, {"pi", 1}};
    auto h = host("DEFAULT");
    // one row of counts, each the answer of a scalar query, against what the model counts
    const auto counts = [&](const std::vector<std::pair<std::string, std::size_t>>& aQueries) {
        std::string sSelect;
        for (const auto& [sQuery, uExpected] : aQueries) {
            sSelect += (sSelect.empty() ? "SELECT (" : ", (") + sQuery + ")";
        }
        const auto out = h->run(sSelect);
        ASSERT_EQ(out.sError, "") << sSelect;
        ASSERT_EQ(out.aRows.size(), 1u);
        for (std::size_t k = 0; k < aQueries.size(); ++k) {
            EXPECT_EQ(out.aRows[0].at(k).value_or("NULL"), std::to_string(aQueries[k].second))
                << aQueries[k].first;
        }
    };
    // the numbers of column c's values that are not NULL, by place
    const auto valuesOf = [&](std::size_t c) {
        std::vector<std::pair<__int128, std::size_t>> a;
        for (std::size_t p = 0; p < m_aPlaces.size(); ++p) {
            if (const auto n = kept(p, anScales); n && m_aPlaces[p].m_uColumn == c) {
                a.emplace_back(*n, p);
            }
        }
        std::sort(a.begin(), a.end());
        return a;
    };
    const auto column = [](std::size_t c) { return "v" + std::to_string(c); };
    // joins and IN of every column with every column, of every table with every table
    for (const auto& [sP, uP] : aTables) {
        for (const auto& [sQ, uQ] : aTables) {
            std::vector<std::pair<std::string, std::size_t>> aQueries;
            for (std::size_t a = 0; a < aColumns.size(); ++a) {
                for (std::size_t b = 0; b < aColumns.size(); ++b) {
                    std::size_t uPairs = 0;
                    std::size_t uInB = 0;
                    for (const auto& [n, p] : valuesOf(a)) {
                        const auto aB = valuesOf(b);
                        const auto uMatches = static_cast<std::size_t>(std::count_if(
                            aB.begin(), aB.end(), [n = n](const auto& e) { return e.first == n; }));
                        uPairs += uMatches;
                        uInB += uMatches > 0 ? 1 : 0;
                    }
                    aQueries.emplace_back("SELECT COUNT(*) FROM " + sP + " x JOIN " + sQ +
                                              " y ON x." + column(a) + " = y." + column(b),
                                          uPairs * uP * uQ);
                    aQueries.emplace_back("SELECT COUNT(*) FROM " + sP + " WHERE " + column(a) +
                                              " IN (SELECT " + column(b) + " FROM " + sQ + ")",
                                          uInB * uP);
                }
            }
            counts(aQueries);
        }
    }
    // DISTINCT, GROUP BY, a literal and ORDER BY of every column of every table
    for (const auto& [sP, uP] : aTables) {
        std::vector<std::pair<std::string, std::size_t>> aQueries;
        for (std::size_t a = 0; a < aColumns.size(); ++a) {
            const auto aValues = valuesOf(a);
            std::set<__int128> setDistinct;
            for (const auto& [n, p] : aValues) {
                setDistinct.insert(n);
            }
            const __int128 nProbe = aValues
                                        .at(static_cast<std::size_t>(draw.between(
                                            0, static_cast<std::int64_t>(aValues.size()) - 1)))
                                        .first;
            const auto uProbe = static_cast<std::size_t>(std::count_if(
                aValues.begin(), aValues.end(), [&](const auto& e) { return e.first == nProbe; }));
            const std::string sA = column(a);
            aQueries.emplace_back("SELECT COUNT(DISTINCT " + sA + ") FROM " + sP,
                                  setDistinct.size());
            aQueries.emplace_back("SELECT COUNT(*) FROM (SELECT " + sA + " FROM " + sP + " WHERE " +
                                      sA + " IS NOT NULL GROUP BY " + sA + ")",
                                  setDistinct.size());
            aQueries.emplace_back(
                "SELECT COUNT(*) FROM " + sP + " WHERE " + sA + " = " + literalAt8(nProbe),
                uProbe * uP);
            // ORDER BY: the rows of each value, in the order of the values
            const auto out = h->run("SELECT " + sA + ", id FROM " + sP + " WHERE " + sA +
                                    " IS NOT NULL ORDER BY " + sA + ", id");
            ASSERT_EQ(out.sError, "") << sP;
            std::vector<std::string> asIds;
            std::vector<std::string> asExpected;
            for (const auto& [n, p] : aValues) {
                asExpected.insert(asExpected.end(), uP, std::to_string(p));
            }
            for (const auto& row : out.aRows) {
                asIds.push_back(row.at(1).value_or("NULL"));
            }
            ASSERT_EQ(asIds.size(), asExpected.size()) << sP << "." << sA;
            for (std::size_t i = 0, j = 0; i < aValues.size(); i = j) {
                for (j = i; j < aValues.size() && aValues[j].first == aValues[i].first; ++j) {
                }
                std::vector<std::string> asGot(asIds.begin() + static_cast<long>(i * uP),
                                               asIds.begin() + static_cast<long>(j * uP));
                std::vector<std::string> asWant(asExpected.begin() + static_cast<long>(i * uP),
                                                asExpected.begin() + static_cast<long>(j * uP));
                std::sort(asGot.begin(), asGot.end());
                std::sort(asWant.begin(), asWant.end());
                EXPECT_EQ(asGot, asWant)
                    << sP << "." << sA << " ORDER BY: " << literalAt8(aValues[i].first);
            }
        }
        counts(aQueries);
    }
}
