// What the test database's columns keep: the stored-value rules for every type with its edges
// (numbers exact to 38 digits and rounded half away from zero, dates and times of the
// calendar, strings counted in characters and cut or refused by the transaction mode), the
// order of stored numbers, the statements that pass their values through the rules, and an
// engine that stores and returns the values so.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/MemoryEngine.h"
#include "testdb/Dialect.h"
#include "testdb/Engine.h"
#include "testdb/StoredValue.h"

using namespace testdb;

namespace {

// A value as "kind:value", NULL as "null", for messages and comparison.
std::string shown(const SqlValue& v) {
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        return "int:" + std::to_string(*pn);
    }
    if (const auto* pd = std::get_if<double>(&v)) {
        return "real:" + textOf(*pd);
    }
    if (const auto* ps = std::get_if<std::string>(&v)) {
        return "text:" + *ps;
    }
    if (const auto* pb = std::get_if<Bytes>(&v)) {
        std::string s = "bytes:";
        for (const std::uint8_t b : *pb) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            s += kHex[b >> 4];
            s += kHex[b & 15];
        }
        return s;
    }
    return "null";
}

std::string nines(std::size_t n) {
    return std::string(n, '9');
}

SqlValue text(std::string s) {
    return SqlValue(std::move(s));
}

// One value into a column: what it keeps (its shown form) or the error, in Quendral mode
// (long strings cut) and in ANSI mode (refused); sAnsi empty: the same in both.
struct Case {
    const char* sDecl;
    SqlValue value;
    std::string sQuendral;  // shown stored value, or "error:CODE"
    std::string sAnsi = {};
};

std::string outcome(const ColumnType& t, const SqlValue& v, LongStrings rule) {
    const auto r = storedValue(t, v, rule);
    return r ? shown(*r) : "error:" + std::to_string(r.error().uCode);
}

void expectOutcomes(const std::vector<Case>& aCases) {
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.sDecl) + " <- " + shown(c.value));
        const auto t = parseDeclaredType(c.sDecl);
        ASSERT_TRUE(t);
        EXPECT_EQ(outcome(*t, c.value, LongStrings::Cut), c.sQuendral);
        EXPECT_EQ(outcome(*t, c.value, LongStrings::Refuse),
                  c.sAnsi.empty() ? c.sQuendral : c.sAnsi);
    }
}

}  // namespace

// The integer types hold their bytes' range; a fraction rounds half away from zero, in text
// and in a double alike; text may have blanks, a sign, a point and an exponent.
TEST(TestDbStoredValues, IntegerColumnsRoundFractionsAndHoldTheirRange) {
    const double dNaN = std::numeric_limits<double>::quiet_NaN();
    expectOutcomes({
        {"BYTEINT", text("127.4"), "int:127"},
        {"BYTEINT", text("0.5"), "int:1"},
        {"BYTEINT", text("-2.5"), "int:-3"},
        {"BYTEINT", text("-128.5"), "error:2616"},
        {"BYTEINT", text("127.5"), "error:2616"},
        {"BYTEINT", 0.5, "int:1"},
        {"BYTEINT", -2.5, "int:-3"},
        {"BYTEINT", std::int64_t{-129}, "error:2616"},
        {"BYTEINT", text(" +12 "), "int:12"},
        {"BYTEINT", text("1e2"), "int:100"},
        {"BYTEINT", text(".5"), "int:1"},
        {"BYTEINT", text("5."), "int:5"},
        {"BYTEINT", text("abc"), "error:2620"},
        {"BYTEINT", text(""), "error:2620"},
        {"BYTEINT", text("1e"), "error:2620"},
        {"BYTEINT", text("0x10"), "error:2620"},
        {"BYTEINT", text("1 2"), "error:2620"},
        {"BYTEINT", dNaN, "error:2620"},
        {"BYTEINT", HUGE_VAL, "error:2616"},
        {"SMALLINT", text("32767.49"), "int:32767"},
        {"SMALLINT", text("-32768"), "int:-32768"},
        {"SMALLINT", text("32768"), "error:2616"},
        {"INTEGER", text("2147483647.4"), "int:2147483647"},
        {"INTEGER", text("-2147483648.5"), "error:2616"},
        {"INTEGER", text("1e-400"), "int:0"},
        {"INTEGER", text("1e400"), "error:2616"},
        {"BIGINT", 9.2e18, "int:9200000000000000000"},
        {"BIGINT", 9.3e18, "error:2616"},
        {"BIGINT", text("9223372036854775807"), "int:9223372036854775807"},
        {"BIGINT", text("-9223372036854775808"), "int:-9223372036854775808"},
        {"BIGINT", text("9223372036854775808"), "error:2616"},
        {"BIGINT", text("9223372036854775807.5"), "error:2616"},
        {"INTEGER", SqlValue(SqlNull{}), "null"},
    });
}

// A FLOAT holds finite doubles: NaN is no value, an infinity too large; text is read as a
// number with the blanks around it.
TEST(TestDbStoredValues, AFloatHoldsFiniteNumbers) {
    expectOutcomes({
        {"FLOAT", text(" 1.5 "), "real:1.5"},
        {"FLOAT", text("-2.5e-3"), "real:-0.0025"},
        {"FLOAT", std::int64_t{3}, "real:3"},
        {"FLOAT", std::numeric_limits<double>::quiet_NaN(), "error:2620"},
        {"FLOAT", -HUGE_VAL, "error:2616"},
        {"FLOAT", text("nan"), "error:2620"},
        {"FLOAT", text("inf"), "error:2620"},
        {"FLOAT", text("0x10"), "error:2620"},
        {"FLOAT", text("1e400"), "error:2616"},
        {"FLOAT", text("1.7976931348623157e308"), "real:1.7976931348623157e+308"},
    });
}

// DECIMAL and NUMBER keep up to 38 digits exactly, as decimal text: rounded half away from
// zero to the scale, refused with 2616 only when they do not fit once rounded. A double counts
// as its shortest text.
TEST(TestDbStoredValues, DecimalsAreExactToThirtyEightDigits) {
    // a decimal is kept without trailing zeros (a reply gives it its column's scale), so that a
    // value has one text in every column

    expectOutcomes({
        {"DECIMAL(16,2)", text("99999999999999.99"), "text:99999999999999.99"},
        {"DECIMAL(16,2)", text("99999999999999.995"), "error:2616"},
        {"DECIMAL(38,0)", text(nines(38)), "text:" + nines(38)},
        {"DECIMAL(38,0)", text("-" + nines(38)), "text:-" + nines(38)},
        {"DECIMAL(38,0)", text(nines(38) + ".5"), "error:2616"},
        {"DECIMAL(38,0)", text("1" + std::string(38, '0')), "error:2616"},
        {"DECIMAL(38,38)", text("0." + nines(38)), "text:0." + nines(38)},
        {"DECIMAL(18,4)", text("99999999999999.9999"), "text:99999999999999.9999"},
        {"DECIMAL(20,10)", text("1234567890.0123456789"), "text:1234567890.0123456789"},
        {"DECIMAL(4,3)", text("1.0005"), "text:1.001"},
        {"DECIMAL(4,3)", text("-1.0005"), "text:-1.001"},
        {"DECIMAL(11,6)", text("0.0000005"), "text:0.000001"},
        {"DECIMAL(11,6)", text("0.00000049999999999999999999"), "text:0"},
        {"DECIMAL(14,3)", text("99999999999.9995"), "error:2616"},
        {"DECIMAL(16,3)", text("9999999999999.99925"), "text:9999999999999.999"},
        {"DECIMAL(5,2)", std::int64_t{7}, "text:7"},
        {"DECIMAL(5,2)", std::int64_t{1000}, "error:2616"},
        {"DECIMAL(5,2)", text("-0.001"), "text:0"},
        {"DECIMAL(5,2)", text("1.5e1"), "text:15"},
        {"DECIMAL(5,2)", 0.125, "text:0.13"},
        {"DECIMAL(5,2)", 1.005, "text:1.01"},
        {"DECIMAL(5,2)", text("one"), "error:2620"},
        {"DECIMAL(3,3)", text("0.5"), "text:0.5"},
        {"DECIMAL(3,3)", text("1"), "error:2616"},
        {"NUMBER(38,0)", text("1" + std::string(38, '0')), "error:2616"},
        {"NUMBER(4,1)", text("999.9"), "text:999.9"},
        {"NUMBER(4,1)", text("999.95"), "error:2616"},
        {"NUMBER(17,1)", text("9999999999999999.9"), "text:9999999999999999.9"},
        {"NUMBER(10,3)", text("2.50"), "text:2.5"},
        {"NUMBER", text("1.50"), "text:1.5"},
        {"NUMBER", text("-0.001"), "text:-0.001"},
        {"NUMBER", text("1e22"), "text:1" + std::string(22, '0')},
        {"NUMBER", text(nines(38)), "text:" + nines(38)},
        {"NUMBER", text("1e38"), "error:2616"},
        {"NUMBER", 0.1, "text:0.1"},
        {"NUMBER(*,2)", text("1.235"), "text:1.24"},
        // a large double is its shortest digits, not the further digits of its binary value
        {"DECIMAL(38,2)", 3.33333333333333e19, "text:333333333333333" + std::string(5, '0')},
        {"DECIMAL(38,2)", text("3.33333333333333e19"),
         "text:333333333333333" + std::string(5, '0')},
        {"DECIMAL(38,0)", std::ldexp(1.0, 63), "text:9223372036854776" + std::string(3, '0')},
        {"NUMBER", -std::ldexp(1.0, 63), "text:-9223372036854776" + std::string(3, '0')},
        {"VARCHAR(30)", std::ldexp(1.0, 63), "text:9223372036854776" + std::string(3, '0')},
    });
}

// A DATE is a day of the calendar; TIME and TIMESTAMP a time of day on such a day, their
// fraction cut or filled to the column's scale, the zone within fourteen hours.
TEST(TestDbStoredValues, DatesAndTimesAreOfTheCalendar) {
    expectOutcomes({
        {"DATE", text("2024-02-29"), "text:2024-02-29"},
        {"DATE", text(" 1999-12-31 "), "text:1999-12-31"},
        {"DATE", std::int64_t{1240229}, "text:2024-02-29"},
        {"DATE", std::int64_t{-8769}, "text:1899-12-31"},
        {"DATE", text("2023-02-29"), "error:2665"},
        {"DATE", text("2100-02-29"), "error:2665"},
        {"DATE", text("2000-02-29"), "text:2000-02-29"},
        {"DATE", text("2024-13-01"), "error:2665"},
        {"DATE", text("2024-04-31"), "error:2665"},
        {"DATE", text("2024-00-10"), "error:2665"},
        {"DATE", text("0000-01-01"), "error:2665"},
        {"DATE", text("2024-2-29"), "error:2665"},
        {"DATE", text("yesterday"), "error:2665"},
        {"DATE", std::int64_t{1241301}, "error:2665"},
        {"TIME(0)", text("23:59:59"), "text:23:59:59"},
        {"TIME(0)", text("12:34:56.789"), "text:12:34:56"},
        {"TIME(2)", text("12:34:56.7"), "text:12:34:56.70"},
        {"TIME(2)", text("12:34:56"), "text:12:34:56.00"},
        {"TIME(0)", text("12:60:00"), "error:6761"},
        {"TIME(0)", text("12:34:61"), "error:6761"},
        {"TIME(0)", text("12:34:60"), "error:6761"},
        {"TIME(0)", text("24:00:00"), "error:6761"},
        {"TIME(0)", text("1:02:03"), "error:6761"},
        {"TIME(0)", text("12:34:56."), "error:6761"},
        {"TIME(0)", std::int64_t{5}, "error:6761"},
        {"TIME(0) WITH TIME ZONE", text("10:11:12-05:30"), "text:10:11:12-05:30"},
        {"TIME(0) WITH TIME ZONE", text("10:11:12"), "text:10:11:12+00:00"},
        {"TIME(0) WITH TIME ZONE", text("10:11:12+14:01"), "error:6761"},
        {"TIME(0) WITH TIME ZONE", text("10:11:12+05:60"), "error:6761"},
        {"TIMESTAMP(0)", text("2024-02-29 23:59:59"), "text:2024-02-29 23:59:59"},
        {"TIMESTAMP(3)", text("2024-02-29 10:11:12.5"), "text:2024-02-29 10:11:12.500"},
        {"TIMESTAMP(0)", text("2024-02-29 24:00:00"), "error:6760"},
        {"TIMESTAMP(0)", text("2023-02-29 10:00:00"), "error:6760"},
        {"TIMESTAMP(0)", text("2024-04-31 10:00:00"), "error:6760"},
        {"TIMESTAMP(0)", text("2024-02-29T10:00:00"), "error:6760"},
        {"TIMESTAMP(0)", text("2024-02-29"), "error:6760"},
        {"TIMESTAMP(6) WITH TIME ZONE", text("2024-02-29 10:11:12.123456+01:00"),
         "text:2024-02-29 10:11:12.123456+01:00"},
    });
}

// An INTERVAL holds its fields in their ranges, the leading one of at most its digits (7453
// beyond); a PERIOD two ends of its element type.
TEST(TestDbStoredValues, IntervalsAndPeriodsHoldTheirFields) {
    expectOutcomes({
        {"INTERVAL DAY(2) TO SECOND(2)", text("-12 05:30:00.5"), "text:-12 05:30:00.50"},
        {"INTERVAL DAY(2) TO SECOND(2)", text(" 07 23:59:59.999 "), "text:7 23:59:59.99"},
        {"INTERVAL DAY(2) TO SECOND(2)", text("123 05:30:00"), "error:7453"},
        {"INTERVAL DAY(2) TO SECOND(2)", text("12 24:00:00"), "error:7453"},
        {"INTERVAL DAY(2) TO SECOND(2)", text("12 05:30:60"), "error:7453"},
        {"INTERVAL DAY(2) TO SECOND(2)", text("12 05:30"), "error:2620"},
        {"INTERVAL DAY(2) TO SECOND(2)", text("12 5:30:00"), "error:2620"},
        {"INTERVAL YEAR(4) TO MONTH", text("2024-11"), "text:2024-11"},
        {"INTERVAL YEAR(4) TO MONTH", text("2024-12"), "error:7453"},
        {"INTERVAL HOUR TO MINUTE", text("05:07"), "text:5:07"},
        {"INTERVAL SECOND(2,1)", text("59.99"), "text:59.9"},
        {"INTERVAL SECOND(2,1)", text("100"), "error:7453"},
        {"INTERVAL SECOND(2,6)", text("5"), "text:5.000000"},
        {"INTERVAL SECOND(2,6)", std::int64_t{5}, "text:5.000000"},
        {"INTERVAL MINUTE TO SECOND(3)", text("-7:05"), "text:-7:05.000"},
        {"INTERVAL MONTH", std::int64_t{7}, "text:7"},
        {"INTERVAL DAY", text("-0"), "text:0"},
        {"INTERVAL DAY", text("1.5"), "error:2620"},
        {"INTERVAL DAY", 1.5, "error:2620"},
        {"PERIOD(DATE)", text("2024-02-29,2024-03-01"), "text:2024-02-29,2024-03-01"},
        {"PERIOD(DATE)", text("2024-02-30,2024-03-01"), "error:2665"},
        {"PERIOD(DATE)", text("2024-01-01"), "error:2620"},
        {"PERIOD(TIME(2))", text("09:05:07.1,10:00:00"), "text:09:05:07.10,10:00:00.00"},
        {"PERIOD(TIME(2))", text("09:05:07,24:00:00"), "error:6761"},
        {"PERIOD(TIMESTAMP(0) WITH TIME ZONE)",
         text("2024-01-02 03:04:05+01:00,2024-01-02 03:04:06"),
         "text:2024-01-02 03:04:05+01:00,2024-01-02 03:04:06+00:00"},
        {"PERIOD(DATE)", Bytes{0, 0x12, 0xEC, 0xA5, 0, 0x12, 0xEC, 0xA6}, "bytes:0012ECA50012ECA6"},
        // the end must come after the beginning, in UTC where the ends have zones
        {"PERIOD(DATE)", text("2024-03-01,2024-02-29"), "error:7548"},
        {"PERIOD(DATE)", text("2024-03-01,2024-03-01"), "error:7548"},
        {"PERIOD(DATE)", text("1999-12-31,2000-01-01"), "text:1999-12-31,2000-01-01"},
        {"PERIOD(DATE)", Bytes{0, 0x12, 0xEC, 0xA6, 0, 0x12, 0xEC, 0xA5}, "error:7548"},
        {"PERIOD(TIME(2))", text("10:00:00.5,10:00:00.25"), "error:7548"},
        {"PERIOD(TIME(2))", text("10:00:00.25,10:00:00.5"), "text:10:00:00.25,10:00:00.50"},
        {"PERIOD(TIMESTAMP(0))", text("2024-02-29 00:00:00,2024-02-28 23:59:59"), "error:7548"},
        {"PERIOD(TIMESTAMP(0) WITH TIME ZONE)",
         text("2024-01-02 03:04:05+01:00,2024-01-02 02:04:05"), "error:7548"},
        {"PERIOD(TIMESTAMP(0) WITH TIME ZONE)",
         text("2024-01-02 03:04:05+01:00,2024-01-02 02:34:05-00:30"),
         "text:2024-01-02 03:04:05+01:00,2024-01-02 02:34:05-00:30"},
        {"PERIOD(TIME(0) WITH TIME ZONE)", text("10:00:00+02:00,09:00:00+00:00"),
         "text:10:00:00+02:00,09:00:00+00:00"},
        {"PERIOD(TIME(0) WITH TIME ZONE)", text("10:00:00-02:00,11:00:00+00:00"), "error:7548"},
    });
}

// A character column counts characters (UTF-8 code points; a character is never cut), a byte
// column bytes. Too long a value is cut in Quendral mode and refused in ANSI mode, unless what
// is too much are blanks; CHAR keeps no trailing blanks (a read pads it).
TEST(TestDbStoredValues, StringsCountCharactersAndAreCutOrRefusedByTheMode) {
    const std::string sSmile = "\xF0\x9F\x98\x80";
    expectOutcomes({
        {"VARCHAR(3)", text("abc"), "text:abc"},
        {"VARCHAR(3)", text("abcd"), "text:abc", "error:3996"},
        {"VARCHAR(3)", text("\xC3\xA9\xC3\xA9\xC3\xA9"), "text:\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"VARCHAR(3)", text("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"),
         "text:\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"VARCHAR(3)", text(sSmile + sSmile + sSmile), "text:" + sSmile + sSmile + sSmile},
        {"VARCHAR(3)", text(sSmile + sSmile + sSmile + sSmile), "text:" + sSmile + sSmile + sSmile,
         "error:3996"},
        {"VARCHAR(3)", text("ab    "), "text:ab "},
        {"VARCHAR(3)", text(" ab"), "text: ab"},
        {"VARCHAR(3)", std::int64_t{1234}, "text:123", "error:3996"},
        {"CHAR(3)", text("abcd"), "text:abc", "error:3996"},
        {"CHAR(3)", text("\xC3\xA9\xC3\xA9\xC3\xA9"), "text:\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"CHAR(3)", text("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5"),
         "text:\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "error:3996"},
        {"CHAR(3)", text("ab "), "text:ab"},
        {"CHAR(3)", text("abc   "), "text:abc"},
        {"LONG VARCHAR", text(std::string(64001, 'x')), "text:" + std::string(64000, 'x'),
         "error:3996"},
        {"BYTE(2)", Bytes{1, 2, 3}, "bytes:0102", "error:3996"},
        {"VARBYTE(2)", Bytes{1, 2, 3}, "bytes:0102", "error:3996"},
        {"VARBYTE(2)", Bytes{}, "bytes:"},
        {"VARBYTE(2)", text("ab"), "bytes:6162"},
        // a byte that is no part of UTF-8 is no character: refused in either mode
        {"VARCHAR(3)", text("a\xFF"), "error:6706"},
        {"VARCHAR(3)", text("\xC0\xAF"), "error:6706"},          // an overlong "/"
        {"VARCHAR(3)", text("\xED\xA0\x80"), "error:6706"},      // a surrogate
        {"VARCHAR(3)", text("\xF4\x90\x80\x80"), "error:6706"},  // above U+10FFFF
        {"CHAR(3)", text("ab\xE6\x97"), "error:6706"},           // cut inside a character
        {"VARCHAR(3)", text("abcd\x80"), "error:6706"},
        {"LONG VARCHAR", Bytes{0x61, 0xFE}, "error:6706"},
        {"VARCHAR(3)", text("\xF4\x8F\xBF\xBF"), "text:\xF4\x8F\xBF\xBF"},
        {"VARBYTE(2)", text("\xFF"), "bytes:FF"},
    });
}

// A value the column keeps as it comes (found without deciding it anew) is the value the rules
// decide for it, and the value the rules decide is one the column keeps as it comes: over texts
// drawn at random for DECIMAL, NUMBER, DATE, TIME and TIMESTAMP columns (a trailing blank makes
// the rules decide a text anew).
TEST(TestDbStoredValues, AValueKeptAsItComesIsTheValueTheRulesDecide) {
    std::mt19937 rng(20240229);
    const auto draw = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    const auto digits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += static_cast<char>('0' + draw(0, 9));
        }
        return s;
    };
    const auto two = [&](int lo, int hi) {
        const int n = draw(lo, hi);
        return (n < 10 ? "0" : "") + std::to_string(n);
    };
    for (int i = 0; i < 20000; ++i) {
        std::string sDecl;
        std::string sText;
        switch (draw(0, 4)) {
            case 0:
            case 1: {
                const int p = draw(1, 38);
                const int nScale = draw(0, p);
                sDecl = draw(0, 1) == 0
                            ? "DECIMAL(" + std::to_string(p) + "," + std::to_string(nScale) + ")"
                        : draw(0, 2) == 0
                            ? std::string("NUMBER")
                            : "NUMBER(" + std::to_string(p) + "," + std::to_string(nScale) + ")";
                sText = (draw(0, 3) == 0 ? "-" : "") + digits(draw(1, 40));
                if (draw(0, 2) != 0) {
                    sText += "." + digits(draw(0, 40));
                }
                break;
            }
            case 2:
                sDecl = "DATE";
                sText = digits(4) + "-" + two(0, 13) + "-" + two(0, 32);
                break;
            default: {
                const int nScale = draw(0, 6);
                const bool bZone = draw(0, 1) == 1;
                sDecl = std::string(draw(0, 1) == 0 ? "TIME(" : "TIMESTAMP(") +
                        std::to_string(nScale) + ")" + (bZone ? " WITH TIME ZONE" : "");
                sText = sDecl.starts_with("TIMESTAMP") ? "2024-02-" + two(1, 30) + " " : "";
                sText += two(0, 24) + ":" + two(0, 60) + ":" + two(0, 60);
                const int nFraction = draw(0, 7);
                if (nFraction > 0) {
                    sText += "." + digits(nFraction);
                }
                if (bZone && draw(0, 2) != 0) {
                    sText +=
                        std::string(draw(0, 1) == 0 ? "+" : "-") + two(0, 14) + ":" + two(0, 59);
                }
            }
        }
        SCOPED_TRACE(sDecl + " <- " + sText);
        const auto t = parseDeclaredType(sDecl);
        ASSERT_TRUE(t);
        const auto change = storedChange(*t, text(sText), LongStrings::Refuse);
        const auto decided = storedValue(*t, text(sText + " "), LongStrings::Refuse);
        ASSERT_EQ(change.has_value(), decided.has_value());
        if (!change) {
            continue;
        }
        EXPECT_EQ(shown(*change ? **change : text(sText)), shown(*decided));
        const auto again = storedChange(*t, *decided, LongStrings::Refuse);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again) << shown(**again);
    }
}

// Stored numbers are ordered by value, whatever their text: the collation of DECIMAL and
// NUMBER columns. A text that is no number comes after every number.
TEST(TestDbStoredValues, NumbersCompareByValue) {
    const std::vector<std::vector<std::string>> aaAscending = {
        {"-1e3"},
        {"-999.5"},
        {"-2"},
        {"-1.5", "-15e-1", "-1.50"},
        {"-0.001"},
        {"0", "-0.00", "0e9", ".0"},
        {"0.001", "1e-3"},
        {"0.5"},
        {"1", "1.000", "+1"},
        {"9"},
        {"10"},
        {"99999999999999.99"},
        {"1" + std::string(38, '0'), "1e38"},
        {"1e100000"},
        {"abc"},
        {"abd"},
    };
    for (std::size_t i = 0; i < aaAscending.size(); ++i) {
        for (std::size_t j = 0; j < aaAscending.size(); ++j) {
            for (const std::string& a : aaAscending[i]) {
                for (const std::string& b : aaAscending[j]) {
                    const int nWant = i < j ? -1 : i > j ? 1 : 0;
                    const int n = compareAsNumbers(a, b);
                    EXPECT_EQ(n < 0 ? -1 : n > 0 ? 1 : 0, nWant) << a << " vs " << b;
                }
            }
        }
    }
}

// The values an INSERT ... VALUES of one row or an UPDATE ... SET stores pass through the
// rules, whatever they are (markers, literals, expressions with commas and parentheses);
// other forms are left to the columns' CHECK.
TEST(TestDbStoredValues, InsertAndUpdateValuesPassThroughTheRules) {
    struct Case {
        const char* sIn;
        std::vector<std::string> asTypes;
        const char* sOut;  // nullptr: not such a statement
    };
    const Case aCases[] = {
        {"INSERT INTO t VALUES (?, ?)",
         {"INTEGER", "DECIMAL(5,2) TEXT"},
         "INSERT INTO t VALUES (quendral_store(?, 'INTEGER'), quendral_store(?, 'DECIMAL(5,2) "
         "TEXT'))"},
        {"insert into \"t\" (\"b\", a) values (substr('a,b', 1, 2), ?) ;",
         {"VARCHAR(3)", ""},
         "insert into \"t\" (\"b\", a) values (quendral_store(substr('a,b', 1, 2), "
         "'VARCHAR(3)'), ?) ;"},
        {"UPDATE t SET v = v + 1, w = (SELECT max(x) FROM u) WHERE k = 1",
         {"SMALLINT", "DATE"},
         "UPDATE t SET v = quendral_store(v + 1, 'SMALLINT'), w = quendral_store((SELECT max(x) "
         "FROM u), 'DATE') WHERE k = 1"},
        {"INSERT INTO t (a, b) VALUES (1, 2), (3, ?)",
         {"INTEGER", "DECIMAL(5,2)"},
         "INSERT INTO t (a, b) WITH quendral_rows(quendral_c1, quendral_c2) AS (VALUES (1, 2), "
         "(3, ?)) SELECT quendral_store(quendral_c1, 'INTEGER'), quendral_store(quendral_c2, "
         "'DECIMAL(5,2)') FROM quendral_rows"},
        {"INSERT INTO t (a, b) WITH x AS (SELECT 1) SELECT k, 'a;b' FROM x ;",
         {"", "VARCHAR(3)"},
         "INSERT INTO t (a, b) WITH quendral_rows(quendral_c1, quendral_c2) AS (WITH x AS "
         "(SELECT 1) SELECT k, 'a;b' FROM x) SELECT quendral_c1, quendral_store(quendral_c2, "
         "'VARCHAR(3)') FROM quendral_rows ;"},
        {"INSERT INTO t (a) SELECT 1 ON CONFLICT DO NOTHING", {"INTEGER"}, nullptr},
        {"INSERT INTO t (a) SELECT 1 RETURNING a", {"INTEGER"}, nullptr},
        {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", {"INTEGER"}, nullptr},
        {"UPDATE t SET (a, b) = (1, 2)", {"INTEGER", "INTEGER"}, nullptr},
        {"UPDATE OR IGNORE t SET a = 1", {"INTEGER"}, nullptr},
        {"SELECT 1", {}, nullptr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sIn);
        const auto targets = storeTargets(c.sIn);
        ASSERT_EQ(targets.has_value(), c.sOut != nullptr);
        if (c.sOut == nullptr) {
            continue;
        }
        EXPECT_EQ(targets->m_uValues, c.asTypes.size());
        EXPECT_EQ(withStoredValues(c.sIn, c.asTypes), c.sOut);
    }
    // a query without a column list fills every column of the table
    const auto query = storeTargets("INSERT INTO t SELECT * FROM u");
    ASSERT_TRUE(query);
    EXPECT_TRUE(query->m_bQuery);
    EXPECT_TRUE(query->m_aColumns.empty());
    EXPECT_EQ(withStoredValues("INSERT INTO t SELECT * FROM u", {"", "DATE"}),
              "INSERT INTO t WITH quendral_rows(quendral_c1, quendral_c2) AS (SELECT * FROM u) "
              "SELECT quendral_c1, quendral_store(quendral_c2, 'DATE') FROM quendral_rows");
    const auto insert = storeTargets("INSERT INTO \"My\"\"T\" (\"b\", a) VALUES (1, 2)");
    ASSERT_TRUE(insert);
    EXPECT_TRUE(insert->m_bInsert);
    EXPECT_EQ(insert->m_sTable, "My\"T");
    EXPECT_EQ(insert->m_aColumns, (std::vector<std::string>{"b", "a"}));
    const auto update = storeTargets("UPDATE t SET a = 1");
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->m_bInsert);
    EXPECT_EQ(update->m_aColumns, (std::vector<std::string>{"a"}));
}

// CREATE TABLE gives each column the rules decide a CHECK, and a DECIMAL or NUMBER column the
// text affinity and the collation that keep its values exact and ordered by value.
TEST(TestDbStoredValues, ColumnsAreDeclaredForTheirRules) {
    EXPECT_EQ(withColumnChecks("CREATE TABLE t (k INTEGER NOT NULL, d DECIMAL(16, 2) DEFAULT 0, "
                               "v VARCHAR(3), b BLOB, PRIMARY KEY (k))"),
              "CREATE TABLE t (k INTEGER NOT NULL CHECK (quendral_fits(k, 'INTEGER')), "
              "d \"DECIMAL(16, 2) TEXT\" DEFAULT '0' COLLATE quendral_number CHECK "
              "(quendral_fits(d, 'DECIMAL(16, 2)')), v VARCHAR(3) COLLATE RTRIM CHECK "
              "(quendral_fits(v, 'VARCHAR(3)')), b BLOB, PRIMARY KEY (k))");
    // a DEFAULT literal is written as the column keeps it
    EXPECT_EQ(withColumnChecks("ALTER TABLE t ADD e NUMBER(5,2) DEFAULT -1.005e+0 NOT NULL"),
              "ALTER TABLE t ADD e \"NUMBER(5,2) TEXT\" DEFAULT '-1.01' NOT NULL COLLATE "
              "quendral_number CHECK (quendral_fits(e, 'NUMBER(5,2)'))");
    EXPECT_EQ(withColumnChecks("ALTER TABLE t ADD c CHAR(4) DEFAULT 'it''s  '"),
              "ALTER TABLE t ADD c CHAR(4) DEFAULT 'it''s' COLLATE RTRIM CHECK (quendral_fits(c, "
              "'CHAR(4)'))");
    EXPECT_EQ(withColumnChecks("ALTER TABLE t ADD s SMALLINT DEFAULT (1 + 1.5)"),
              "ALTER TABLE t ADD s SMALLINT DEFAULT (quendral_store((1 + 1.5), 'SMALLINT')) "
              "CHECK (quendral_fits(s, 'SMALLINT'))");
    EXPECT_EQ(withColumnChecks("ALTER TABLE t ADD COLUMN n NUMBER"),
              "ALTER TABLE t ADD COLUMN n \"NUMBER TEXT\" COLLATE quendral_number CHECK "
              "(quendral_fits(n, 'NUMBER'))");
    const auto t = parseDeclaredType("DECIMAL(16, 2) TEXT");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->uPrecision, 16);
    EXPECT_EQ(t->uScale, 2);
}

namespace {

class StoredValuesEngine : public testsupport::MemoryEngine {
protected:
    // A value as a reply carries it, read back to text: a DECIMAL at its column's scale, NULL
    // as "-".
    static std::string replied(const ColumnType& t, const SqlValue& v) {
        if (std::holds_alternative<SqlNull>(v)) {
            return "-";
        }
        if (t.uCode == 484) {
            const auto n = columnNumber(t, v);
            return n ? formatScaled(n->m_n, n->m_nScale) : "error:" + n.error().sMessage;
        }
        return textOf(v);
    }

    void refused(const std::string& sSql, std::uint16_t uCode,
                 std::vector<std::vector<SqlValue>> aRows = {}) {
        const StatementResult r = run(sSql, std::move(aRows));
        EXPECT_TRUE(r.m_bFailed) << sSql;
        EXPECT_EQ(r.m_uErrorCode, uCode) << sSql << ": " << r.m_sErrorMessage;
    }

    // Per expression, SELECT it FROM sTable gives the one value (as column() reads it), or
    // for none is refused with uCode.
    struct Computed {
        const char* sExpression;
        const char* sResult;  // nullptr: refused
    };
    void expectComputed(const std::vector<Computed>& aCases, const std::string& sTable,
                        std::uint16_t uCode) {
        for (const Computed& c : aCases) {
            const std::string sQuery = std::string("SELECT ") + c.sExpression + " FROM " + sTable;
            if (c.sResult == nullptr) {
                refused(sQuery, uCode);
            } else {
                EXPECT_EQ(column(sQuery), (std::vector<std::string>{c.sResult})) << sQuery;
            }
        }
    }

    // The first column of the query's rows, each as its reply would carry it read back to text
    // (numbers in decimal, NULL as "-").
    std::vector<std::string> column(const std::string& sQuery) {
        const StatementResult r = run(sQuery);
        EXPECT_FALSE(r.m_bFailed) << sQuery << ": " << r.m_sErrorMessage;
        std::vector<std::string> a;
        for (const auto& row : r.m_aRows) {
            Writer w;
            const auto encoded = encodeColumnValue(r.m_aColumns.at(0).m_type, row.at(0), w);
            EXPECT_TRUE(encoded) << sQuery << ": " << encoded.error().sMessage;
            a.push_back(replied(r.m_aColumns.at(0).m_type, row[0]));
        }
        return a;
    }

    // Each query gives one row whose first column is of the type code and holds the text.
    struct TypedCase {
        std::string m_sQuery;
        std::uint16_t m_uCode;
        std::string m_sValue;
    };
    void expectTyped(const std::vector<TypedCase>& aCases) {
        for (const TypedCase& c : aCases) {
            const StatementResult r = run(c.m_sQuery);
            ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
            ASSERT_EQ(r.m_aRows.size(), 1u) << c.m_sQuery;
            EXPECT_EQ(r.m_aColumns.at(0).m_type.uCode, c.m_uCode) << c.m_sQuery;
            EXPECT_EQ(textOf(r.m_aRows[0].at(0)), c.m_sValue) << c.m_sQuery;
        }
    }

    // The first column of each query, as column() reads it.
    void expectColumns(
        const std::vector<std::pair<const char*, std::vector<std::string>>>& aCases) {
        for (const auto& [sQuery, aRows] : aCases) {
            EXPECT_EQ(column(sQuery), aRows) << sQuery;
        }
    }
};

}  // namespace

// Decimals of up to 38 digits are stored and returned exactly, however they come (bound text,
// a literal, an UPDATE), rounded half away from zero to the column's scale; the column's
// result metadata is its declared type.
TEST_F(StoredValuesEngine, DecimalsAreStoredAndReturnedExactly) {
    ok("CREATE TABLE t (k INTEGER, d DECIMAL(38,0), e DECIMAL(16,2), n NUMBER(4,1))");
    ok("INSERT INTO t VALUES (?, ?, ?, ?)",
       {{std::int64_t{1}, text(nines(38)), text("99999999999999.99"), text("999.9")},
        {std::int64_t{2}, text("-" + nines(38)), text("0.005"), text("-0.05")}});
    // a literal beyond 64 bits is SQLite's double; quoted, it is the number it writes
    ok("INSERT INTO t VALUES (3, '12345678901234567890123456789012345678', 1.5, 7)");
    EXPECT_EQ(column("SELECT d FROM t ORDER BY k"),
              (std::vector<std::string>{nines(38), "-" + nines(38),
                                        "12345678901234567890123456789012345678"}));
    EXPECT_EQ(column("SELECT e FROM t ORDER BY k"),
              (std::vector<std::string>{"99999999999999.99", "0.01", "1.50"}));
    EXPECT_EQ(column("SELECT CAST(e AS VARCHAR(60)) FROM t WHERE k = 1"),
              (std::vector<std::string>{"99999999999999.99"}));
    EXPECT_EQ(column("SELECT n FROM t ORDER BY k"),
              (std::vector<std::string>{"999.9", "-0.1", "7"}));
    ok("UPDATE t SET e = e / 4 WHERE k = 3");
    EXPECT_EQ(column("SELECT e FROM t WHERE k = 3"), (std::vector<std::string>{"0.38"}));
    refused("UPDATE t SET n = n + 0.5 WHERE k = 1", 2616);
    // a literal beyond 64 bits is the double of its shortest digits, as the text is
    ok("INSERT INTO t (k, d) VALUES (4, 333333333333333" + std::string(5, '0') + ")");
    ok("INSERT INTO t (k, d) VALUES (5, '3.33333333333333e19')");
    EXPECT_EQ(column("SELECT d FROM t WHERE k > 3 ORDER BY k"),
              (std::vector<std::string>(2, "333333333333333" + std::string(5, '0'))));
    const StatementResult r = run("SELECT d, e, n FROM t");
    ASSERT_EQ(r.m_aColumns.size(), 3u);
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 484);
    EXPECT_EQ(r.m_aColumns[0].m_type.uPrecision, 38);
    EXPECT_EQ(r.m_aColumns[1].m_type.uScale, 2);
    EXPECT_EQ(r.m_aColumns[2].m_type.uCode, 604);
}

// A decimal column compares, orders, groups and keys its values by what they are worth, so
// that SQL over it reads as over numbers.
TEST_F(StoredValuesEngine, DecimalsCompareByValue) {
    ok("CREATE TABLE t (k INTEGER, e DECIMAL(10,2))");
    ok("INSERT INTO t VALUES (?, ?)", {{std::int64_t{1}, text("12.5")},
                                       {std::int64_t{2}, text("100")},
                                       {std::int64_t{3}, text("-3")},
                                       {std::int64_t{4}, text("9.75")},
                                       {std::int64_t{5}, text("12.50")}});
    EXPECT_EQ(column("SELECT k FROM t WHERE e = 12.5 ORDER BY k"),
              (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(column("SELECT k FROM t WHERE e > 10 ORDER BY k"),
              (std::vector<std::string>{"1", "2", "5"}));
    EXPECT_EQ(column("SELECT e FROM t ORDER BY e, k"),
              (std::vector<std::string>{"-3.00", "9.75", "12.50", "12.50", "100.00"}));
    EXPECT_EQ(column("SELECT COUNT(DISTINCT e) FROM t"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(column("SELECT SUM(e) FROM t"), (std::vector<std::string>{"131.75"}));
    ok("CREATE UNIQUE INDEX te ON t (e) WHERE k < 3");
    refused("INSERT INTO t VALUES (0, 100.000)", 2801);
}

// A division or modulo by zero (an integer, a float or a decimal zero, a literal, a column, a
// bound value or an expression) is refused with 2618 and changes nothing, where SQLite alone
// answers NULL; every other quotient is what it was (the operators keep their precedence).
TEST_F(StoredValuesEngine, ADivisionOrModuloByZeroIsRefused) {
    ok("CREATE TABLE t (i INTEGER, z INTEGER, d DECIMAL(10,2), e DECIMAL(10,2), f FLOAT)");
    ok("INSERT INTO t VALUES (12, 0, 7.50, 0.00, 0.0)");
    expectComputed(
        {
            {"7 / 0", nullptr},
            {"7 % 0", nullptr},
            {"7.5 / 0.0", nullptr},
            {"7 / -0", nullptr},
            {"7 / (1 - 1)", nullptr},
            {"i / z", nullptr},
            {"i % z", nullptr},
            {"d / e", nullptr},
            {"d % e", nullptr},
            {"i / f", nullptr},
            {"i / t.z", nullptr},
            {"100 / 10 / 0", nullptr},
            {"10 / CASE WHEN i > 0 THEN 0 ELSE 1 END", nullptr},
            {"10 / abs(z)", nullptr},
            {"10 / CAST(e AS INTEGER)", nullptr},
            {"7 / 2", "3"},
            {"7 % 3", "1"},
            {"8 / 2 * 3", "12"},
            {"100 / (10 / 5)", "50"},
            // a divisor opening with a quotient in parentheses, guarded before it
            {"7 / ((4 / 2) * (6 / 4))", "3"},
            {"7 / ((4 / 2) * (1 / 4))", nullptr},
            {"i / ((d / 4) + d)", "1.28"},
            {"i % ((i / 4) + (z * i))", "0"},
            {"i / (((d / 5)) * (i / 3))", "2"},
            {"i / 4 + 1", "4"},
            {"-i / 4", "-3"},
            {"i / -4", "-3"},
            {"i % -5", "2"},
            {"'7 / 0'", "7 / 0"},
        },
        "t", kErrDivisionByZero);
    refused("SELECT 1 / ?", kErrDivisionByZero, {{SqlValue(std::int64_t{0})}});
    refused("SELECT 1 / ?", kErrDivisionByZero, {{text("0.000")}});
    refused("UPDATE t SET i = i / z", kErrDivisionByZero);
    EXPECT_EQ(column("SELECT COUNT(*) FROM t WHERE i / ((d / 4) + d) = 1.28"),
              (std::vector<std::string>{"1"}));
    ok("UPDATE t SET e = i / ((d / 4) + d) WHERE i / ((4 / 2) * (6 / 4)) = 6");
    EXPECT_EQ(column("SELECT e FROM t"), (std::vector<std::string>{"1.28"}));
    ok("UPDATE t SET e = 0");
    refused("INSERT INTO t (i) SELECT i % z FROM t", kErrDivisionByZero);
    EXPECT_EQ(column("SELECT COUNT(*) || ':' || i FROM t"), (std::vector<std::string>{"1:12"}));
}

// Integer arithmetic past its type's range is refused with 2616, as a database refuses it, never
// carried on in a double or widened: a BIGINT past 64 bits, a SUM of them, a negation or a
// quotient of the smallest BIGINT, and arithmetic of BYTEINT, SMALLINT, INTEGER and integer
// literals of 32 bits, an INTEGER, past 32 bits; whatever stays in range, with a BIGINT (a
// literal past 32 bits too) or a decimal beside the integers, computes.
TEST_F(StoredValuesEngine, IntegerArithmeticPastItsRangeIsRefused) {
    ok("CREATE TABLE t (i INTEGER, n INTEGER, s SMALLINT, b BIGINT, m BIGINT)");
    ok("INSERT INTO t VALUES (2147483647, -2147483648, 32767, 9223372036854775807, "
       "-9223372036854775808)");
    expectComputed(
        {
            {"b + 1", nullptr},
            {"b * b", nullptr},
            {"b * 100000000", nullptr},
            {"m - 1", nullptr},
            {"-m", nullptr},
            {"m / -1", nullptr},
            {"9223372036854775807 + 1", nullptr},
            {"b - 1", "9223372036854775806"},
            {"m % -1", "0"},
            {"m / 2", "-4611686018427387904"},
            {"b + 0.5", "9223372036854775807.5"},
            {"b + b - b", nullptr},
            {"b - b + b", "9223372036854775807"},
            {"i + 1", nullptr},
            {"i * i", nullptr},
            {"n - 1", nullptr},
            {"n / -1", nullptr},
            {"i + 1 - 1", nullptr},
            {"s * s * 3", nullptr},
            {"(s * s) * 3", nullptr},
            {"s * s", "1073676289"},
            {"i - 1 + 1", "2147483647"},
            {"i + 2147483648", "4294967295"},
            {"i + (b - b) + 1", "2147483648"},
            {"i + 0.5", "2147483647.5"},
            {"-n", nullptr},
            {"n * -1", nullptr},
            {"-n - 1", nullptr},
            {"-i", "-2147483647"},
            {"-(n + 1)", "2147483647"},
            {"-n + b - b", nullptr},
            {"-(n + (b - b))", "2147483648"},
        },
        "t", kErrOverflow);
    refused("SELECT SUM(b) FROM (SELECT b FROM t UNION ALL SELECT b FROM t) x", kErrOverflow);
    refused("SELECT i FROM t WHERE b + 1 > b", kErrOverflow);
    refused("UPDATE t SET b = b + 1", kErrOverflow);
    refused("SELECT b + ? FROM t", kErrOverflow, {{SqlValue(std::int64_t{1})}});
    refused("SELECT b FROM t WHERE i + 1 > 0", kErrOverflow);
    refused("UPDATE t SET b = i * 2", kErrOverflow);
    EXPECT_EQ(column("SELECT b FROM t"), (std::vector<std::string>{"9223372036854775807"}));
    const StatementResult r = run("SELECT i - 1, s * s FROM t");
    ASSERT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
    EXPECT_EQ(r.m_aColumns.at(0).m_type.uCode, 496);
    EXPECT_EQ(r.m_aColumns.at(1).m_type.uCode, 496);
}

// Too long a string is cut in Quendral mode and refused (3996) in ANSI mode, bound, literal or
// from a query.
TEST_F(StoredValuesEngine, LongStringsAreCutOrRefusedByTheTransactionMode) {
    ok("CREATE TABLE t (k INTEGER, v VARCHAR(3), c CHAR(2), b VARBYTE(2))");
    ok("INSERT INTO t VALUES (1, ?, 'xyz', ?)", {{text("abcd"), SqlValue(Bytes{1, 2, 3})}});
    ok("INSERT INTO t (k, v) VALUES (2, 'ab   ')");
    EXPECT_EQ(column("SELECT v FROM t ORDER BY k"), (std::vector<std::string>{"abc", "ab "}));
    EXPECT_EQ(column("SELECT c FROM t WHERE k = 1"), (std::vector<std::string>{"xy"}));
    EXPECT_EQ(column("SELECT length(b) FROM t WHERE k = 1"), (std::vector<std::string>{"2"}));
    ok("INSERT INTO t (k, v) SELECT 3, 'abcd'");
    EXPECT_EQ(column("SELECT v FROM t WHERE k = 3"), (std::vector<std::string>{"abc"}));
    m_engine.setTransactionMode('A');
    refused("INSERT INTO t (k, v) SELECT 4, 'abcd'", 3996);
    refused("INSERT INTO t (k, v) VALUES (4, 'ab'), (5, 'abcd')", 3996);
    refused("INSERT INTO t VALUES (4, ?, NULL, NULL)", 3996, {{text("abcd")}});
    refused("INSERT INTO t VALUES (4, NULL, 'xyz', NULL)", 3996);
    refused("UPDATE t SET b = X'010203'", 3996);
    ok("INSERT INTO t (k, v) VALUES (4, 'ab   ')");
    ok("COMMIT");
    EXPECT_EQ(column("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"4"}));
}

// A date or time that is not of the calendar is refused when it is stored, so the table stays
// readable; one that is goes in at the column's scale.
TEST_F(StoredValuesEngine, InvalidDatesAndTimesAreRefusedWhenStored) {
    ok("CREATE TABLE t (k INTEGER, d DATE, ts TIMESTAMP(2), tm TIME(0))");
    refused("INSERT INTO t VALUES (1, ?, NULL, NULL)", 2665, {{text("2024-13-01")}});
    refused("INSERT INTO t VALUES (1, '2023-02-29', NULL, NULL)", 2665);
    refused("INSERT INTO t VALUES (1, NULL, '2024-02-29 24:00:00', NULL)", 6760);
    refused("INSERT INTO t VALUES (1, NULL, NULL, '12:34:61')", 6761);
    refused("INSERT INTO t (k, d) SELECT 1, '2024-04-31'", 2665);
    ok("INSERT INTO t VALUES (1, ' 2024-02-29 ', '2024-02-29 10:11:12.345', '23:59:59.9')");
    EXPECT_EQ(column("SELECT d FROM t"), (std::vector<std::string>{"2024-02-29"}));
    EXPECT_EQ(column("SELECT ts FROM t"), (std::vector<std::string>{"2024-02-29 10:11:12.34"}));
    EXPECT_EQ(column("SELECT tm FROM t"), (std::vector<std::string>{"23:59:59"}));
}

// Equal values of number columns of any scale are equal in every statement that compares
// them: joins (whose automatic indexes and filters SQLite builds on its own), IN, the set
// operations, grouping, DISTINCT and WHERE, and a value stored by an INSERT of a query or of
// several rows is the one the rules decide (rounded to its column's scale).
TEST_F(StoredValuesEngine, NumbersOfEveryScaleCompareByValueInEveryStatement) {
    ok("CREATE TABLE a (k INTEGER, d DECIMAL(10,1))");
    ok("CREATE TABLE b (k INTEGER, d DECIMAL(10,4), n NUMBER, m NUMBER(12,3), i INTEGER, "
       "f FLOAT)");
    ok("INSERT INTO a VALUES (?, ?)", {{std::int64_t{1}, text("1.5")},
                                       {std::int64_t{2}, text("2")},
                                       {std::int64_t{3}, text("-0.5")},
                                       {std::int64_t{4}, text("7.1")}});
    ok("INSERT INTO b VALUES (1, 1.5, '1.50', 1.5, 1, 1.5), (2, '2.0000', 2, '2.000', 2, 2), "
       "(3, -0.5, -0.5, '-0.5', 0, -0.5)");
    ok("INSERT INTO b SELECT 5, 7.15, 7.15, 7.15, 7, 7.15");
    const std::vector<std::string> aEqual = {"1", "2", "3"};
    for (const char* sColumn : {"d", "n", "m", "f"}) {
        SCOPED_TRACE(sColumn);
        const std::string sB = std::string("b.") + sColumn;
        for (const std::string& sQuery :
             {"SELECT a.k FROM a JOIN b ON a.d = " + sB + " ORDER BY a.k",
              "SELECT a.k FROM b JOIN a ON " + sB + " = a.d ORDER BY a.k",
              "SELECT a.k FROM a, b WHERE a.d = " + sB + " ORDER BY a.k",
              "SELECT k FROM a WHERE d IN (SELECT " + std::string(sColumn) + " FROM b) ORDER BY k",
              "SELECT a.k FROM a WHERE EXISTS (SELECT 1 FROM b WHERE " + sB +
                  " = a.d) ORDER BY a.k",
              "SELECT a.k FROM a LEFT JOIN b ON a.d = " + sB +
                  " WHERE b.k IS NOT NULL ORDER BY a.k"}) {
            EXPECT_EQ(column(sQuery), aEqual) << sQuery;
        }
    }
    EXPECT_EQ(column("SELECT a.k FROM a JOIN b ON a.d = b.i ORDER BY a.k"),
              (std::vector<std::string>{"2"}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM (SELECT d FROM a INTERSECT SELECT d FROM b)"),
              (std::vector<std::string>{"3"}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM (SELECT d FROM a UNION SELECT n FROM b)"),
              (std::vector<std::string>{"5"}));
    // the column of a DECIMAL(10,1) and a DECIMAL(10,4) gives the larger scale
    EXPECT_EQ(column("SELECT d FROM a EXCEPT SELECT d FROM b"),
              (std::vector<std::string>{"7.1000"}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM (SELECT d FROM b UNION ALL SELECT d FROM a) "
                     "GROUP BY d ORDER BY d"),
              (std::vector<std::string>{"2", "2", "2", "1", "1"}));
    EXPECT_EQ(column("SELECT COUNT(DISTINCT x) FROM (SELECT d AS x FROM b UNION ALL SELECT m "
                     "FROM b)"),
              (std::vector<std::string>{"4"}));
    // rounded where it was stored: 7.15 to 7.2 in a DECIMAL(10,1), kept in the others
    ok("INSERT INTO a (k, d) SELECT 6, n FROM b WHERE k = 5");
    EXPECT_EQ(column("SELECT k FROM a WHERE d = 7.2"), (std::vector<std::string>{"6"}));
    EXPECT_EQ(column("SELECT k FROM b WHERE d = 7.15 AND n = 7.15 AND m = 7.15"),
              (std::vector<std::string>{"5"}));
    EXPECT_EQ(column("SELECT k FROM a WHERE d > 2 ORDER BY d DESC"),
              (std::vector<std::string>{"6", "4"}));
}

// An INSERT of a query or of several rows stores what a one-row INSERT stores, and refuses
// what it refuses, with the same code.
TEST_F(StoredValuesEngine, AnInsertOfAQueryOrOfRowsStoresWhatAnInsertOfARowStores) {
    ok("CREATE TABLE c (k INTEGER, d DECIMAL(38,2), n NUMBER(5,1))");
    ok("INSERT INTO c VALUES (1, '1.005', 1.25)");
    ok("INSERT INTO c SELECT 2, '1.005', 1.25");
    ok("INSERT INTO c (k, d, n) VALUES (3, '1.005', 1.25), (4, 33333333333333333333.3333, -1.25)");
    ok("INSERT INTO c (n, d, k) SELECT n, d, k + 4 FROM c WHERE k < 3");
    EXPECT_EQ(column("SELECT d FROM c ORDER BY k"),
              (std::vector<std::string>{"1.01", "1.01", "1.01", "33333333333333333333.33", "1.01",
                                        "1.01"}));
    EXPECT_EQ(column("SELECT k FROM c WHERE d = 1.01 ORDER BY k"),
              (std::vector<std::string>{"1", "2", "3", "5", "6"}));
    EXPECT_EQ(column("SELECT n FROM c ORDER BY k"),
              (std::vector<std::string>{"1.3", "1.3", "1.3", "-1.3", "1.3", "1.3"}));
    refused("INSERT INTO c (k, n) SELECT 9, 12345", 2616);
    refused("INSERT INTO c (k, n) VALUES (9, 1), (10, 12345)", 2616);
    refused("INSERT INTO c (k, n) VALUES (9, 'x'), (10, 1)", 2620);
    EXPECT_EQ(column("SELECT COUNT(*) FROM c"), (std::vector<std::string>{"6"}));
}

// A statement behind a WITH of its own stores what it stores without it, and SQLite's own forms
// of writing (INSERT OR ..., REPLACE INTO, ON CONFLICT, RETURNING, UPDATE OR ...), which are not
// the database's SQL, are refused before they store anything: a value gets one stored value,
// found, grouped and summed alike, however it came into the column.
TEST_F(StoredValuesEngine, EveryWayIntoAColumnStoresOneValue) {
    ok("CREATE TABLE ck (k INTEGER, d DECIMAL(5,2), i INTEGER)");
    ok("INSERT INTO ck (k, d, i) VALUES (1, 1.005, 2.5)");
    ok("WITH w AS (SELECT 1 AS x) INSERT INTO ck (k, d, i) SELECT 2, 1.005, 2.5 FROM w");
    ok("WITH w AS (SELECT 1 AS x) INSERT INTO ck (k, d, i) VALUES (3, 1.005, 2.5)");
    ok("INSERT INTO ck (k) VALUES (4)");
    ok("WITH w AS (SELECT 1.005 AS v, 2.5 AS j) UPDATE ck SET d = (SELECT v FROM w), i = "
       "(SELECT j FROM w) WHERE k = 4");
    const std::vector<std::string> aAll{"1", "2", "3", "4"};
    EXPECT_EQ(column("SELECT k FROM ck WHERE d = 1.01 AND i = 3 ORDER BY k"), aAll);
    EXPECT_EQ(column("SELECT COUNT(*) FROM (SELECT d, i FROM ck GROUP BY d, i) g"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(column("SELECT SUM(i) FROM ck"), (std::vector<std::string>{"12"}));
    EXPECT_EQ(column("SELECT SUM(d) FROM ck"), (std::vector<std::string>{"4.04"}));
    for (const char* sForeign : {
             "INSERT OR REPLACE INTO ck (k, d, i) VALUES (5, 1.005, 2.5)",
             "insert or ignore into ck (k, d, i) select 5, 1.005, 2.5",
             "REPLACE INTO ck (k, d, i) VALUES (5, 1.005, 2.5)",
             "INSERT INTO ck (k, d, i) VALUES (5, 1.005, 2.5) RETURNING k",
             "INSERT INTO ck (k, d, i) SELECT 5, 1.005, 2.5 ON CONFLICT DO NOTHING",
             "WITH w AS (SELECT 1) INSERT INTO ck (k, d, i) VALUES (5, 1.005, 2.5) RETURNING d",
             "UPDATE OR REPLACE ck SET d = 1.005 WHERE k = 1",
             "UPDATE ck SET i = 2.5 WHERE k = 1 RETURNING i",
             "DELETE FROM ck WHERE k = 1 RETURNING d",
         }) {
        refused(sForeign, 3706);
    }
    EXPECT_EQ(column("SELECT k FROM ck WHERE d = 1.01 AND i = 3 ORDER BY k"), aAll);
}

// SQLite's statements on its files, settings and planner, its temporary and virtual tables and
// its catalog are no part of the database's SQL: refused before anything of them runs, so that
// no client makes the server write a file of its choosing or change how it keeps its data.
TEST_F(StoredValuesEngine, SqlitesOwnStatementsAndCatalogAreRefused) {
    ok("CREATE TABLE sq (k INTEGER)");
    const std::string sAttached = ::testing::TempDir() + "attached_by_a_client.db";
    std::remove(sAttached.c_str());
    for (const std::string sForeign : {
             "ATTACH DATABASE '" + sAttached + "' AS other",
             std::string("attach '") + sAttached + "' as other",
             std::string("DETACH DATABASE main"),
             std::string("PRAGMA user_version = 7"),
             std::string("pragma query_only = 1"),
             std::string("VACUUM"),
             std::string("REINDEX sq"),
             std::string("ANALYZE"),
             std::string("CREATE TEMP TABLE tt (k INTEGER)"),
             std::string("CREATE TEMPORARY TABLE tt (k INTEGER)"),
             std::string("CREATE VIRTUAL TABLE vt USING fts5(a)"),
             std::string("SELECT name FROM sqlite_master"),
             std::string("SELECT COUNT(*) FROM \"SQLITE_SCHEMA\""),
             std::string("INSERT INTO sq SELECT COUNT(*) FROM sqlite_temp_master"),
         }) {
        SCOPED_TRACE(sForeign);
        refused(sForeign, 3706);
    }
    EXPECT_FALSE(std::filesystem::exists(sAttached));
    ok("INSERT INTO sq VALUES (1)");
    EXPECT_EQ(column("SELECT COUNT(*) FROM sq"), (std::vector<std::string>{"1"}));
}

// Dates, times and timestamps compare by the moments they stand for (a TIMESTAMP(0) and a
// TIMESTAMP(6) of one instant, one time in two zones, a date and its date integer, which an
// INSERT stores as that date), and strings as a database compares them, padded with blanks:
// alike in =, <, IN, BETWEEN, joins, GROUP BY, DISTINCT and ORDER BY.
TEST_F(StoredValuesEngine, DatesTimesAndStringsCompareByWorth) {
    ok("CREATE TABLE m (k INTEGER, dt DATE, t0 TIMESTAMP(0), t6 TIMESTAMP(6), c0 TIME(0), "
       "c2 TIME(2), z TIME(0) WITH TIME ZONE, y TIMESTAMP(0) WITH TIME ZONE, c5 CHAR(5), "
       "v5 VARCHAR(5))");
    ok("INSERT INTO m VALUES (1, '2024-01-05', '2024-01-05 10:00:00', '2024-01-05 10:00:00', "
       "'10:00:00', '10:00:00', '12:00:00+01:00', '2024-01-05 12:00:00+01:00', 'ab', 'ab')");
    ok("INSERT INTO m VALUES (2, 1240106, '2024-01-06 10:00:00', '2024-01-06 10:00:00.5', "
       "'09:00:00', '10:00:00.25', '11:00:00+00:00', '2024-01-05 11:00:00+00:00', 'cd', 'ab ')");
    const std::vector<std::string> aFirst{"1"};
    const std::vector<std::string> aBoth{"1", "2"};
    expectColumns({
        {"SELECT k FROM m WHERE t0 = t6", aFirst},
        {"SELECT k FROM m WHERE t6 = '2024-01-05 10:00:00'", aFirst},
        {"SELECT k FROM m WHERE t6 > '2024-01-06 10:00:00' ORDER BY k", {"2"}},
        {"SELECT k FROM m WHERE c0 = c2", aFirst},
        {"SELECT x.k FROM m x JOIN m y ON x.z = y.z AND x.k < y.k", aFirst},
        {"SELECT k FROM m WHERE y IN (SELECT y FROM m WHERE k = 2) ORDER BY k", aBoth},
        {"SELECT COUNT(DISTINCT z) FROM m", aFirst},
        {"SELECT COUNT(*) FROM (SELECT y FROM m GROUP BY y) g", aFirst},
        {"SELECT k FROM m WHERE dt = 1240105", aFirst},
        {"SELECT k FROM m WHERE dt > 1240105", {"2"}},
        {"SELECT k FROM m WHERE dt BETWEEN 1240101 AND 1240105", aFirst},
        {"SELECT k FROM m WHERE dt = '2024-01-06'", {"2"}},
        {"SELECT k FROM m ORDER BY c0, k", {"2", "1"}},
        {"SELECT k FROM m WHERE c5 = 'ab   '", aFirst},
        {"SELECT k FROM m WHERE c5 IN ('cd ', 'x') ORDER BY k", {"2"}},
        {"SELECT x.k FROM m x JOIN m y ON x.c5 = y.v5 ORDER BY x.k, y.k", {"1", "1"}},
        {"SELECT COUNT(DISTINCT v5) FROM m", aFirst},
    });
}

// Intervals compare by their worth: a column's values in the order of their fields (9 hours
// before 26, -2 days before -1), two scales of one type alike, and two types of one kind (DAY TO
// SECOND and HOUR, YEAR TO MONTH and MONTH) by their months or seconds.
TEST_F(StoredValuesEngine, IntervalsCompareByWorth) {
    ok("CREATE TABLE iv (k INTEGER, a INTERVAL DAY(2) TO SECOND(0), b INTERVAL DAY(2) TO "
       "SECOND(2), h INTERVAL HOUR(3), y INTERVAL YEAR(2) TO MONTH, mo INTERVAL MONTH(3))");
    ok("INSERT INTO iv VALUES (1, '1 02:00:00', '1 02:00:00', '26', '1-02', '14')");
    ok("INSERT INTO iv VALUES (2, '-2 00:00:00', '-1 00:00:00.50', '9', '-0-01', '-1')");
    ok("INSERT INTO iv VALUES (3, '0 09:00:00', '0 09:00:00', '100', '0-11', '11')");
    expectColumns({
        {"SELECT k FROM iv WHERE a = h", {"1"}},
        {"SELECT k FROM iv WHERE h = a", {"1"}},
        {"SELECT k FROM iv WHERE a < h ORDER BY k", {"2", "3"}},
        {"SELECT k FROM iv WHERE a = b ORDER BY k", {"1", "3"}},
        {"SELECT k FROM iv WHERE y = mo ORDER BY k", {"1", "2", "3"}},
        {"SELECT x.k FROM iv x JOIN iv z ON x.a = z.h ORDER BY x.k", {"1", "3"}},
        {"SELECT k FROM iv WHERE h > 25 ORDER BY k", {"1", "3"}},
        {"SELECT k FROM iv ORDER BY h", {"2", "1", "3"}},
        {"SELECT k FROM iv ORDER BY a", {"2", "3", "1"}},
        {"SELECT k FROM iv ORDER BY b DESC", {"1", "3", "2"}},
        {"SELECT MAX(mo) FROM iv", {"14"}},
    });
}

// A character column compared with a number (a literal, a numeric column, a query of numbers)
// is compared as a database compares them, by the number the string reads as, on either side
// of =, <, IN and BETWEEN, in joins, UPDATE and DELETE; strings among themselves stay strings,
// an assignment is no comparison, and a string that reads as no number fails with 2620.
TEST_F(StoredValuesEngine, StringsComparedWithNumbersMeetByWorth) {
    ok("CREATE TABLE n (k INTEGER, s VARCHAR(10), c CHAR(6), d DECIMAL(10,2), i INTEGER)");
    ok("INSERT INTO n VALUES (1, '10', '10', 10.00, 10)");
    ok("INSERT INTO n VALUES (2, '9.0', ' 9', 9.00, 9)");
    ok("INSERT INTO n VALUES (3, '0.10', '1e-1', 0.10, 0)");
    expectColumns({
        {"SELECT k FROM n WHERE s > 9", {"1"}},
        {"SELECT k FROM n WHERE s = 9", {"2"}},
        {"SELECT k FROM n WHERE 9 = s", {"2"}},
        {"SELECT k FROM n WHERE s = 0.1", {"3"}},
        {"SELECT k FROM n WHERE s = 10.0", {"1"}},
        {"SELECT k FROM n WHERE s <> -10 AND s >= 9 ORDER BY k", {"1", "2"}},
        {"SELECT k FROM n WHERE s BETWEEN 8 AND 11 ORDER BY k", {"1", "2"}},
        {"SELECT k FROM n WHERE s IN (9, 0.1) ORDER BY k", {"2", "3"}},
        {"SELECT k FROM n WHERE s NOT IN (9) ORDER BY k", {"1", "3"}},
        {"SELECT k FROM n WHERE s = d ORDER BY k", {"1", "2", "3"}},
        {"SELECT k FROM n WHERE d = s ORDER BY k", {"1", "2", "3"}},
        {"SELECT k FROM n WHERE s = i ORDER BY k", {"1", "2"}},
        {"SELECT x.k FROM n x JOIN n y ON x.s = y.d ORDER BY x.k", {"1", "2", "3"}},
        {"SELECT k FROM n WHERE s IN (SELECT d FROM n WHERE k > 1) ORDER BY k", {"2", "3"}},
        {"SELECT k FROM n WHERE c = 9", {"2"}},
        {"SELECT k FROM n WHERE c < 1", {"3"}},
        {"SELECT k FROM n WHERE s = '9'", {}},
        {"SELECT k FROM n WHERE s = c ORDER BY k", {"1"}},
        {"SELECT k FROM n WHERE s > d + 0.5 ORDER BY k", {}},
    });
    ok("UPDATE n SET i = 99, s = 9 WHERE s = 9.00");
    EXPECT_EQ(column("SELECT i FROM n WHERE s = '9'"), (std::vector<std::string>{"99"}));
    ok("DELETE FROM n WHERE s > 9.5");
    EXPECT_EQ(column("SELECT k FROM n ORDER BY k"), (std::vector<std::string>{"2", "3"}));
    ok("INSERT INTO n (k, s) VALUES (4, 'abc')");
    refused("SELECT k FROM n WHERE s = 9", 2620);
}

// An INTERVAL keeps the text of its form, also one that reads as a number ("5.000000"), a PERIOD
// whose end is not after its beginning and a string that is not UTF-8 are refused, whichever way
// they come.
TEST_F(StoredValuesEngine, IntervalsPeriodsAndStringsAreDecidedOnEveryPath) {
    ok("CREATE TABLE i (k INTEGER, s INTERVAL SECOND(2,6), p PERIOD(DATE), v VARCHAR(5))");
    ok("INSERT INTO i VALUES (1, '5', '2024-01-01,2024-01-02', 'a')");
    ok("INSERT INTO i VALUES (2, ?, NULL, ?)", {{text("7.5"), text("\xC3\xA9")}});
    ok("INSERT INTO i (k, s) SELECT 3, 59");
    ok("INSERT INTO i (k, s) VALUES (4, '1.25'), (5, 2)");
    EXPECT_EQ(
        column("SELECT s FROM i ORDER BY k"),
        (std::vector<std::string>{"5.000000", "7.500000", "59.000000", "1.250000", "2.000000"}));
    const StatementResult r = run("SELECT s FROM i");
    ASSERT_EQ(r.m_aColumns.size(), 1u);
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 824);
    EXPECT_EQ(r.m_aColumns[0].m_type.uScale, 6);
    refused("INSERT INTO i (k, p) VALUES (9, '2024-01-02,2024-01-01')", 7548);
    refused("INSERT INTO i (k, p) SELECT 9, '2024-01-02,2024-01-02'", 7548);
    refused("UPDATE i SET p = ? WHERE k = 1", 7548, {{text("2024-01-03,2024-01-02")}});
    refused("INSERT INTO i (k, v) VALUES (9, ?)", 6706, {{text("a\xFF")}});
    refused("INSERT INTO i (k, v) SELECT 9, CAST(X'61FF' AS TEXT)", 6706);
    refused("UPDATE i SET v = CAST(X'C0AF' AS TEXT) WHERE k = 1", 6706);
    m_engine.setTransactionMode('A');
    refused("INSERT INTO i (k, v) VALUES (9, ?)", 6706, {{text("\xE6\x97")}});
    ok("COMMIT");
    EXPECT_EQ(column("SELECT COUNT(*) FROM i"), (std::vector<std::string>{"5"}));
}

// MIN and MAX of a column give its type (a DECIMAL its precision and scale), also under an
// alias, in a group and beside other items; other expressions are typed by their values.
TEST_F(StoredValuesEngine, MinAndMaxAreOfTheirColumnsType) {
    ok("CREATE TABLE t (k INTEGER, d DECIMAL(12,1), n NUMBER(7,3), a DATE)");
    ok("INSERT INTO t VALUES (1, -10, 2.5, '2024-01-02'), (2, 10, -1, '2023-12-31')");
    const StatementResult r =
        run("SELECT MIN(d), MAX( t.d ) AS top, MIN(n) lo, k, MAX(a), MIN(d, 1), COUNT(*) "
            "FROM t GROUP BY k ORDER BY k");
    ASSERT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
    const struct {
        std::uint16_t uCode;
        int nPrecision;
        int nScale;
    } aExpected[] = {{484, 12, 1},  {484, 12, 1}, {604, 7, 3},  {496, -1, -1},
                     {752, -1, -1}, {484, 38, 1}, {496, -1, -1}};
    ASSERT_EQ(r.m_aColumns.size(), std::size(aExpected));
    for (std::size_t c = 0; c < r.m_aColumns.size(); ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(r.m_aColumns[c].m_type.uCode, aExpected[c].uCode);
        if (aExpected[c].nPrecision >= 0) {
            EXPECT_EQ(r.m_aColumns[c].m_type.uPrecision, aExpected[c].nPrecision);
            EXPECT_EQ(r.m_aColumns[c].m_type.uScale, aExpected[c].nScale);
        }
    }
    EXPECT_EQ(column("SELECT MIN(d) FROM t"), (std::vector<std::string>{"-10.0"}));
    EXPECT_EQ(column("SELECT MAX(d) AS m FROM t"), (std::vector<std::string>{"10.0"}));
    EXPECT_EQ(column("SELECT MAX(n) FROM t WHERE k > 5"), (std::vector<std::string>{"-"}));
    // MIN(x, y) picks the smaller by worth, -10 of d before 1
    EXPECT_EQ(column("SELECT MIN(d, 1) FROM t WHERE k = 1"), (std::vector<std::string>{"-10.0"}));
}

// A DEFAULT literal is decided as an INSERT of it is: the column keeps the value the rules make
// of it, and a row that takes one the column cannot hold is refused with the code an INSERT of
// it gets.
TEST_F(StoredValuesEngine, ADefaultIsDecidedAsAnInsertOfItIs) {
    const std::string s20 = "333333333333333" + std::string(5, '0');
    ok("CREATE TABLE t (k INTEGER, v DECIMAL(10,2) DEFAULT 1.005, w DECIMAL(38,2) DEFAULT "
       "3.33333333333333e+19, n NUMBER(5,1) DEFAULT -2.25, i SMALLINT DEFAULT '2.5', "
       "c CHAR(4) DEFAULT 'ab  ', d DATE DEFAULT '2024-02-29')");
    ok("INSERT INTO t (k) VALUES (1)");
    ok("INSERT INTO t VALUES (2, 1.005, 3.33333333333333e+19, -2.25, '2.5', 'ab  ', "
       "'2024-02-29')");
    for (const char* sColumn : {"v", "w", "n", "i", "c", "d"}) {
        const auto a = column(std::string("SELECT ") + sColumn + " FROM t ORDER BY k");
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0], a[1]) << sColumn;
    }
    EXPECT_EQ(column("SELECT v FROM t WHERE k = 1"), (std::vector<std::string>{"1.01"}));
    EXPECT_EQ(column("SELECT w FROM t WHERE k = 1"), (std::vector<std::string>{s20 + ".00"}));
    EXPECT_EQ(column("SELECT n FROM t WHERE k = 1"), (std::vector<std::string>{"-2.3"}));
    EXPECT_EQ(column("SELECT k FROM t WHERE v = 1.01 AND w = " + s20 + " AND i = 3"),
              (std::vector<std::string>{"1", "2"}));
    // the texts kept, not only the values read back (a DECIMAL's at its scale)
    EXPECT_EQ(column("SELECT k FROM t WHERE CAST(v AS VARCHAR(60)) = '1.01' AND CAST(w AS "
                     "VARCHAR(60)) = '" +
                     s20 + ".00' AND CAST(n AS VARCHAR(9)) = '-2.3'"),
              (std::vector<std::string>{"1", "2"}));
    // refused as an INSERT of the literal is (a string too long: in either mode, as a value
    // SQLite stores unchecked is)
    const struct {
        const char* sColumn;
        const char* sLiteral;
        std::uint16_t uCode;
    } aRefused[] = {
        {"d DECIMAL(4,2)", "99.995", 2616}, {"d DECIMAL(4,2)", "'x'", 2620},
        {"b BYTEINT", "127.5", 2616},       {"t DATE", "'2023-02-29'", 2665},
        {"m TIME", "'24:00:00'", 6761},     {"s VARCHAR(2)", "'abc'", 3996},
    };
    for (const auto& r : aRefused) {
        ok("CREATE TABLE u (k INTEGER, " + std::string(r.sColumn) + " DEFAULT " + r.sLiteral + ")");
        refused("INSERT INTO u (k) VALUES (1)", r.uCode);
        if (r.uCode != 3996) {
            refused("INSERT INTO u (k, " + std::string(r.sColumn).substr(0, 1) + ") VALUES (1, " +
                        r.sLiteral + ")",
                    r.uCode);
        }
        ok("DROP TABLE u");
    }
}

// A DECIMAL or NUMBER of a precision outside 1 to 38 digits or a scale outside 0 to the
// precision is refused where it is defined, as a syntax error.
TEST_F(StoredValuesEngine, AnInvalidPrecisionOrScaleIsRefusedWhereTheColumnIsDefined) {
    for (const char* sType :
         {"NUMBER(38,-2)", "DECIMAL(10, -1) NOT NULL", "DECIMAL(5,6)", "DECIMAL(0,0)", "DECIMAL(0)",
          "NUMBER(39,2)", "NUMBER(39)", "DECIMAL(39,0)", "NUMBER(*,39)", "NUMBER(0)",
          "DECIMAL(4,5)", "DECIMAL()", "DECIMAL(1,2,3)"}) {
        refused(std::string("CREATE TABLE t (k INTEGER, n ") + sType + ")", 3706);
    }
    for (const char* sType : {"DECIMAL", "DECIMAL(1)", "DECIMAL(38,38)", "NUMBER(*)",
                              "NUMBER(*,38)", "NUMBER", "NUMBER(38)", "DECIMAL(5, 5)"}) {
        ok(std::string("CREATE TABLE t (k INTEGER, n ") + sType + ")");
        ok("DROP TABLE t");
    }
    ok("CREATE TABLE t (k INTEGER, n NUMBER(38,2) DEFAULT -1)");
    refused("ALTER TABLE t ADD COLUMN m NUMBER(5,-1)", 3706);
    refused("ALTER TABLE t ADD COLUMN m DECIMAL(5,6)", 3706);
    refused("ALTER TABLE t ADD COLUMN m NUMBER(40)", 3706);
    ok("ALTER TABLE t ADD COLUMN m NUMBER(5,1)");
    ok("INSERT INTO t VALUES (1, 12345, -1.25)");
    EXPECT_EQ(column("SELECT m FROM t"), (std::vector<std::string>{"-1.3"}));
}

namespace {

// A number written without the zeros that do not change it ("1.50" and "1.5", "-0" and "0" are
// one text), so that an integer, a float and a decimal that are worth the same compare equal.
std::string worth(std::string s) {
    if (s.find('.') != std::string::npos && s.find_first_of("eE") == std::string::npos) {
        while (s.back() == '0') {
            s.pop_back();
        }
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    return s == "-0" ? "0" : s;
}

// A query and the values of its first column, worked out exactly by hand.
struct ExactCase {
    std::string m_sQuery;
    std::vector<std::string> m_aWorth;
};

// Decimals of every scale beside integers and floats.
class ExactNumbers : public StoredValuesEngine {
protected:
    void SetUp() override {
        StoredValuesEngine::SetUp();
        ok("CREATE TABLE a (k INTEGER, d DECIMAL(10,1), e DECIMAL(10,1), g DECIMAL(38,0), "
           "h DECIMAL(38,19))");
        ok("CREATE TABLE b (k INTEGER, i INTEGER, f FLOAT)");
        ok("INSERT INTO a VALUES (1, 1.0, 0.1, '12345678901234567890123456789012345678', "
           "'1234567890123456789.5'), (2, 0.5, 0.2, '-99999999999999999999999999999999999999', "
           "'0.0000000000000000001'), (3, 3.0, 0.2, 1, 1)");
        ok("INSERT INTO b VALUES (1, 1, 1.5), (2, 2, 0.5), (3, 3, 3.0)");
    }

    void expectExact(const std::vector<ExactCase>& aCases) {
        for (const ExactCase& c : aCases) {
            std::vector<std::string> aGot = column(c.m_sQuery);
            std::ranges::transform(aGot, aGot.begin(), worth);
            EXPECT_EQ(aGot, c.m_aWorth) << c.m_sQuery;
        }
    }
};

}  // namespace

// A sum of decimals is exact (also as a window, and in HAVING, where it compares by value), and
// a literal of more digits than a double holds compares with a decimal column by every digit;
// the sums of integers and floats, and the literals compared with them, are what they were.
TEST_F(ExactNumbers, DecimalSumsAndLongLiteralsAreExact) {
    expectExact({
        {"SELECT SUM(e) FROM a", {"0.5"}},
        {"SELECT SUM(h) FROM a", {"1234567890123456790.5000000000000000001"}},
        {"SELECT AVG(e) FROM a WHERE k > 1", {"0.2"}},
        {"SELECT SUM(g) FROM a WHERE k <> 2", {"12345678901234567890123456789012345679"}},
        {"SELECT SUM(i) FROM b", {"6"}},
        {"SELECT SUM(f) FROM b", {"5"}},
        {"SELECT SUM(e) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM a "
         "ORDER BY k",
         {"0.1", "0.3", "0.4"}},
        {"SELECT k FROM a GROUP BY k HAVING SUM(e) > 0.15 ORDER BY k", {"2", "3"}},
        {"SELECT k FROM a WHERE h = 1234567890123456789.5", {"1"}},
        {"SELECT k FROM a WHERE g = 12345678901234567890123456789012345678", {"1"}},
        {"SELECT k FROM a WHERE g = 12345678901234567890123456789012345677", {}},
        {"SELECT k FROM a WHERE h < 1234567890123456789.6 ORDER BY k", {"1", "2", "3"}},
        {"SELECT k FROM a WHERE 1234567890123456789.5 <= a.h", {"1"}},
        {"SELECT k FROM a WHERE g > -99999999999999999999999999999999999998", {"1", "3"}},
        {"SELECT k FROM a WHERE g = -99999999999999999999999999999999999999", {"2"}},
        {"SELECT k FROM a WHERE g <> -99999999999999999999999999999999999998 ORDER BY k",
         {"1", "2", "3"}},
        {"SELECT COUNT(*) FROM b WHERE i < 123456789012345678901 AND f < 1.00000000000000001",
         {"1"}},
        {"SELECT COUNT(*) FROM b WHERE i + 0 < 123456789012345678901", {"3"}},
    });
    const StatementResult r = run("SELECT SUM(h) AS s, SUM(i) FROM a, b WHERE b.k = 1");
    ASSERT_EQ(r.m_aColumns.size(), 2u);
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 484);
    EXPECT_EQ(r.m_aColumns[0].m_type.uPrecision, 38);
    EXPECT_EQ(r.m_aColumns[0].m_type.uScale, 19);
    EXPECT_NE(r.m_aColumns[1].m_type.uCode, 484);
    refused("SELECT SUM(g) FROM a, b, b AS c WHERE a.k = 1", 2616);
}

// Decimal arithmetic (+ - * % of columns, numbers, markers, calls and expressions in
// parentheses) is exact, with the operators' precedence; of integers and floats it is what it
// was, and a product of more than 38 digits loses digits after the point before any other.
TEST_F(ExactNumbers, DecimalArithmeticIsExact) {
    expectExact({
        {"SELECT d + e FROM a ORDER BY k", {"1.1", "0.7", "3.2"}},
        {"SELECT e + e + e FROM a WHERE k = 1", {"0.3"}},
        {"SELECT e - 0.3 + e + e FROM a WHERE k = 1", {"0"}},
        {"SELECT e * 3 - 0.3 FROM a WHERE k = 1", {"0"}},
        {"SELECT d + e * 3 FROM a ORDER BY k", {"1.3", "1.1", "3.6"}},
        {"SELECT (e + e) * 3 FROM a WHERE k = 1", {"0.6"}},
        {"SELECT SUM(e * 3) FROM a", {"1.5"}},
        {"SELECT g + 1 FROM a WHERE k = 1", {"12345678901234567890123456789012345679"}},
        {"SELECT g - g FROM a WHERE k = 1", {"0"}},
        {"SELECT h * 2 FROM a WHERE k = 1", {"2469135780246913579"}},
        {"SELECT h * h FROM a WHERE k = 3", {"1"}},
        {"SELECT h * 0.5 FROM a WHERE k = 2", {"0.00000000000000000005"}},
        {"SELECT k FROM a WHERE e + e = 0.4 ORDER BY k", {"2", "3"}},
        {"SELECT i * 2 - 1 FROM b ORDER BY k", {"1", "3", "5"}},
        {"SELECT f + 0.25 FROM b ORDER BY k", {"1.75", "0.75", "3.25"}},
        {"SELECT COUNT(*) FROM a, b WHERE a.k * 2 = b.i + 1", {"2"}},
        {"SELECT h % 2 FROM a WHERE k = 1", {"1.5"}},
        {"SELECT -h % 0.4 FROM a WHERE k = 1", {"-0.3"}},
        {"SELECT g % 7 FROM a WHERE k = 1", {"2"}},
        {"SELECT i % 2 FROM b ORDER BY k", {"1", "0", "1"}},
        {"SELECT f % 2 FROM b ORDER BY k", {"1", "0", "1"}},
    });
    ok("UPDATE a SET h = h + 0.0000000000000000001, e = e * 3 WHERE k = 1");
    expectExact({{"SELECT h FROM a WHERE k = 1", {"1234567890123456789.5000000000000000001"}},
                 {"SELECT e FROM a WHERE k = 1", {"0.3"}}});
    refused("SELECT g * 10 FROM a WHERE k = 1", 2616);
    refused("SELECT h % (e - e) FROM a", 2618);
}

// A decimal meets an integer or a float of the same worth in every compound, and DISTINCT,
// GROUP BY, ORDER BY, MIN and MAX over their mix count, order and pick by worth (a decimal of
// 38 digits among them too), and so do integers and floats.
TEST_F(ExactNumbers, DecimalsMeetNumbersOfTheirWorthInCompounds) {
    const std::string sLong = "12345678901234567890123456789012345678";
    const std::string sLow = "-99999999999999999999999999999999999999";
    expectExact({
        // d: 1.0 0.5 3.0; i: 1 2 3; f: 1.5 0.5 3.0
        {"SELECT COUNT(*) FROM (SELECT d FROM a UNION SELECT i FROM b)", {"4"}},
        {"SELECT COUNT(*) FROM (SELECT i FROM b UNION SELECT d FROM a)", {"4"}},
        {"SELECT d FROM a UNION SELECT f FROM b ORDER BY 1", {"0.5", "1", "1.5", "3"}},
        {"SELECT i AS x FROM b UNION SELECT d FROM a ORDER BY x", {"0.5", "1", "2", "3"}},
        {"SELECT b.i FROM b UNION SELECT a.d FROM a ORDER BY i DESC", {"3", "2", "1", "0.5"}},
        {"SELECT b.i, b.k FROM b UNION SELECT a.d, a.k FROM a ORDER BY b.k, B . i DESC",
         {"1", "2", "0.5", "3"}},
        {"SELECT d FROM a INTERSECT SELECT i FROM b ORDER BY d", {"1", "3"}},
        {"SELECT f FROM b INTERSECT SELECT d FROM a ORDER BY 1", {"0.5", "3"}},
        {"SELECT i FROM b EXCEPT SELECT d FROM a", {"2"}},
        {"SELECT d FROM a EXCEPT SELECT f FROM b", {"1"}},
        {"SELECT d FROM a EXCEPT SELECT i + 0 FROM b", {"0.5"}},
        {"SELECT COUNT(DISTINCT x) FROM (SELECT d AS x FROM a UNION ALL SELECT i FROM b)", {"4"}},
        {"SELECT DISTINCT x FROM (SELECT i AS x FROM b UNION ALL SELECT d FROM a) ORDER BY x",
         {"0.5", "1", "2", "3"}},
        {"SELECT COUNT(*) FROM (SELECT d AS x FROM a UNION ALL SELECT i FROM b) GROUP BY x "
         "ORDER BY x",
         {"1", "2", "1", "2"}},
        {"SELECT x FROM (SELECT g AS x FROM a UNION ALL SELECT i FROM b) ORDER BY x",
         {sLow, "1", "1", "2", "3", sLong}},
        {"SELECT MAX(x) FROM (SELECT i AS x FROM b UNION ALL SELECT g FROM a WHERE k > 1)", {"3"}},
        // a column of a float: h as the double it is
        {"SELECT MIN(x) FROM (SELECT f AS x FROM b UNION ALL SELECT h FROM a)", {"1e-19"}},
        {"SELECT k FROM a WHERE d IN (SELECT i FROM b UNION SELECT f FROM b) ORDER BY k",
         {"1", "2", "3"}},
        {"WITH x AS (SELECT d FROM a), y AS (SELECT i FROM b) SELECT COUNT(*) FROM (SELECT d "
         "FROM x UNION SELECT i FROM y)",
         {"4"}},
        // integers and floats: 3 and 3.0 are one
        {"SELECT COUNT(*) FROM (SELECT i FROM b UNION SELECT f FROM b)", {"5"}},
    });
    // the compound's column is a decimal where its first arm is an integer, a float where
    // that is a float, and keeps its first arm's name
    const StatementResult r = run("SELECT i, k FROM b UNION SELECT d, k FROM a");
    ASSERT_EQ(r.m_aColumns.size(), 2u);
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 484);
    EXPECT_EQ(r.m_aColumns[0].m_type.uScale, 1);
    EXPECT_EQ(r.m_aColumns[0].m_sName, "i");
    EXPECT_EQ(r.m_aColumns[1].m_type.uCode, 496);
    EXPECT_EQ(r.m_aRows.size(), 4u);  // (1, 1) and (3, 3) twice
    const StatementResult f = run("SELECT f FROM b UNION SELECT d FROM a");
    ASSERT_EQ(f.m_aColumns.size(), 1u);
    EXPECT_EQ(f.m_aColumns[0].m_type.uCode, 480);
    EXPECT_EQ(f.m_aRows.size(), 4u);
}

// A sign in front of a decimal (a column, a call, an expression in parentheses, a sign in
// front of that) flips it exactly, as tightly as a sign binds, and -0 is 0; in front of an
// integer or a float, and a - between two operands, it is what it was.
TEST_F(ExactNumbers, ADecimalsSignFlipsExactly) {
    expectExact({
        {"SELECT -h FROM a ORDER BY k", {"-1234567890123456789.5", "-0.0000000000000000001", "-1"}},
        {"SELECT -(h * 2) FROM a WHERE k = 1", {"-2469135780246913579"}},
        {"SELECT - -h FROM a WHERE k = 1", {"1234567890123456789.5"}},
        {"SELECT -g FROM a WHERE k = 2", {nines(38)}},
        {"SELECT -g * 2 FROM a WHERE k = 3", {"-2"}},
        {"SELECT 3 - -h FROM a WHERE k = 2", {"3.0000000000000000001"}},
        {"SELECT -COALESCE(h, 0) - 1 FROM a WHERE k = 2", {"-1.0000000000000000001"}},
        {"SELECT CASE WHEN k = 1 THEN -h ELSE -e END FROM a ORDER BY k",
         {"-1234567890123456789.5", "-0.2", "-0.2"}},
        {"SELECT COUNT(*) FROM a WHERE -h * -1 = h AND -(-h) = h", {"3"}},
        {"SELECT h * -2 FROM a WHERE k = 1", {"-2469135780246913579"}},
        {"SELECT -0.5 * h FROM a WHERE k = 1", {"-617283945061728394.75"}},
        {"SELECT -0.1 + h FROM a WHERE k = 2", {"-0.0999999999999999999"}},
        {"SELECT h / -0.5 FROM a WHERE k = 2", {"-0.0000000000000000002"}},
        {"SELECT -(e - 0.1) || '' FROM a WHERE k = 1", {"0"}},
        {"SELECT -i FROM b ORDER BY k", {"-1", "-2", "-3"}},
        {"SELECT i - -1 FROM b ORDER BY k", {"2", "3", "4"}},
        {"SELECT -f FROM b ORDER BY k", {"-1.5", "-0.5", "-3"}},
    });
}

// CASE, COALESCE, IFNULL and NULLIF choosing between a decimal and integers or floats give
// one worth one answer wherever the choice is compared, grouped, DISTINCT-ed or ordered; the
// result column keeps its name and is a DECIMAL(38,s) (a FLOAT with a float among the values).
// A choice among integers and floats alone is what it was.
TEST_F(ExactNumbers, ChoicesMixingDecimalsAndNumbersMeetByWorth) {
    ok("CREATE TABLE c (k INTEGER, d DECIMAL(10,2), i INTEGER, f FLOAT)");
    // COALESCE(d, i, f): '1', 1, 1.0, '2.5', 2, 2.5
    ok("INSERT INTO c VALUES (1, 1.00, NULL, NULL), (2, NULL, 1, NULL), (3, NULL, NULL, 1.0), "
       "(4, 2.50, 7, NULL), (5, NULL, 2, 2.5), (6, NULL, NULL, 2.5)");
    expectExact({
        {"SELECT COUNT(DISTINCT COALESCE(d, i, f)) FROM c", {"3"}},
        {"SELECT COUNT(*) FROM c GROUP BY COALESCE(d, i, f) ORDER BY COALESCE(d, i, f)",
         {"3", "1", "2"}},
        {"SELECT COALESCE(d, i) AS x FROM c ORDER BY x, k", {"-", "-", "1", "1", "2", "2.5"}},
        {"SELECT DISTINCT COALESCE(d, i, f) FROM c ORDER BY 1 DESC", {"2.5", "2", "1"}},
        {"SELECT k FROM c WHERE COALESCE(d, i) = 1 ORDER BY k", {"1", "2"}},
        {"SELECT k FROM c WHERE COALESCE(d, i) = 2.50 ORDER BY k", {"4"}},
        {"SELECT k FROM c WHERE COALESCE(d, i) > 1.5 ORDER BY k", {"4", "5"}},
        {"SELECT COUNT(*) FROM (SELECT DISTINCT CASE WHEN d IS NULL THEN 1 ELSE d END FROM c)",
         {"2"}},
        {"SELECT COUNT(DISTINCT IFNULL(d, f)) FROM c", {"2"}},
        {"SELECT k FROM c WHERE NULLIF(d, 9) = 1", {"1"}},
        {"SELECT COUNT(*) FROM c AS x, c AS y WHERE x.k < y.k AND "
         "CASE WHEN x.d IS NULL THEN x.i ELSE x.d END = CASE y.k WHEN 2 THEN y.i ELSE y.d END",
         {"1"}},
        {"SELECT COALESCE(i, f) FROM c ORDER BY k", {"-", "1", "1", "7", "2", "2.5"}},
    });
    const StatementResult r =
        run("SELECT COALESCE(d, i), IFNULL(f, d) AS y, COALESCE(i, f) "
            "FROM c");
    ASSERT_EQ(r.m_aColumns.size(), 3u);
    EXPECT_EQ(r.m_aColumns[0].m_sName, "COALESCE(d, i)");
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 484);
    EXPECT_EQ(r.m_aColumns[0].m_type.uPrecision, 38);
    EXPECT_EQ(r.m_aColumns[0].m_type.uScale, 2);
    EXPECT_EQ(r.m_aColumns[1].m_sName, "y");
    EXPECT_EQ(r.m_aColumns[1].m_type.uCode, 480);
    EXPECT_NE(r.m_aColumns[2].m_type.uCode, 484);
}

// A compound whose first arm names an outer query's columns, or that has an arm of VALUES
// (first or later), meets decimals and numbers by worth too; where its first arm is a string,
// the numbers are brought to text as the decimals are and meet as strings (1 and a decimal 1.0
// are one '1'), and the column is no decimal.
TEST_F(ExactNumbers, CompoundsOfValuesOuterColumnsAndStringsMeetByWorth) {
    // d: 1.0 0.5 3.0; i: 1 2 3; f: 1.5 0.5 3.0
    expectExact({
        {"SELECT COUNT(*) FROM (SELECT d FROM a UNION VALUES (1), (2), (0.5))", {"4"}},
        {"SELECT COUNT(*) FROM (VALUES (1), (2) UNION SELECT d FROM a)", {"4"}},
        {"SELECT d FROM a EXCEPT VALUES (3), (0.5)", {"1"}},
        {"VALUES (3.0), (7) INTERSECT SELECT d FROM a", {"3"}},
        {"SELECT COUNT(*) FROM (SELECT d, k FROM a UNION VALUES (1, 1), (0.5, 9))", {"4"}},
        {"SELECT k FROM b WHERE EXISTS (SELECT b.i INTERSECT SELECT d FROM a) ORDER BY k",
         {"1", "3"}},
        {"SELECT k FROM b WHERE NOT EXISTS (SELECT b.f EXCEPT SELECT d FROM a) ORDER BY k",
         {"2", "3"}},
        {"SELECT COUNT(*) FROM (SELECT 'x' AS v UNION SELECT d FROM a UNION SELECT i FROM b)",
         {"5"}},
    });
    const StatementResult r = run("SELECT 'x' AS v UNION SELECT d FROM a UNION SELECT i FROM b");
    EXPECT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
    ASSERT_EQ(r.m_aColumns.size(), 1u);
    EXPECT_NE(r.m_aColumns[0].m_type.uCode, 484);
    EXPECT_EQ(r.m_aRows.size(), 5u);
}

// Where decimals meet numbers in a compound, its column is a DECIMAL(38,s) of the largest scale
// of its decimal arms, whichever arm comes first (a FLOAT where an arm is a float), and so
// are MIN, MAX and SUM over that column; the AVG of decimals is a NUMBER, which keeps every
// digit of the quotient.
TEST_F(ExactNumbers, ReportedTypesOfMixesAreTheDatabases) {
    struct TypeCase {
        std::string m_sQuery;
        std::uint16_t m_uCode;
        std::uint8_t m_uScale;
    };
    for (const TypeCase& c : std::vector<TypeCase>{
             {"SELECT i FROM b UNION SELECT d FROM a UNION SELECT h FROM a", 484, 19},
             {"SELECT d FROM a UNION SELECT i FROM b UNION SELECT h FROM a", 484, 19},
             {"SELECT d FROM a UNION ALL SELECT i FROM b", 484, 1},
             {"SELECT f FROM b UNION SELECT h FROM a", 480, 0},
             {"SELECT MAX(x) FROM (SELECT i AS x FROM b UNION ALL SELECT d FROM a)", 484, 1},
             {"SELECT MIN(x) FROM (SELECT d AS x FROM a UNION SELECT h FROM a UNION SELECT i "
              "FROM b)",
              484, 19},
             {"SELECT SUM(x) FROM (SELECT i AS x FROM b UNION ALL SELECT h FROM a)", 484, 19},
             {"SELECT AVG(d) FROM a", 604, 0},
             {"SELECT AVG(h) AS m FROM a", 604, 0},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        ASSERT_EQ(r.m_aColumns.size(), 1u) << c.m_sQuery;
        EXPECT_EQ(r.m_aColumns[0].m_type.uCode, c.m_uCode) << c.m_sQuery;
        if (c.m_uCode == 484) {
            EXPECT_EQ(r.m_aColumns[0].m_type.uPrecision, 38) << c.m_sQuery;
            EXPECT_EQ(r.m_aColumns[0].m_type.uScale, c.m_uScale) << c.m_sQuery;
        }
    }
    expectExact({
        {"SELECT MAX(x) FROM (SELECT i AS x FROM b UNION ALL SELECT d FROM a)", {"3"}},
        {"SELECT AVG(h) FROM a", {"411522630041152263.50000000000000000003"}},
        {"SELECT d FROM a UNION SELECT i FROM b ORDER BY a.d", {"0.5", "1", "2", "3"}},
    });
    EXPECT_EQ(run("SELECT d FROM a UNION SELECT i FROM b").m_aColumns.at(0).m_sName, "d");
}

// A quotient with a decimal in it, and the AVG of decimals (also as a window), are exact to 38
// significant digits, at most 38 after the point, rounded half away from zero; of integers
// and floats they are SQLite's (7 / 2 is 3), and a division by zero is refused.
TEST_F(ExactNumbers, DecimalQuotientsAndAveragesAreExact) {
    const std::string s38 = "3333333333333333333333333333333333333";
    expectExact({
        {"SELECT d / e FROM a ORDER BY k", {"10", "2.5", "15"}},
        {"SELECT e / 3 FROM a WHERE k = 1", {"0.0" + s38}},
        {"SELECT 2 / d FROM a WHERE k = 3", {"0.66666666666666666666666666666666666667"}},
        {"SELECT g / 7 FROM a WHERE k = 1", {"1763668414462081127160493827001763668.3"}},
        {"SELECT h / 3 FROM a WHERE k = 1", {"411522630041152263.16666666666666666667"}},
        {"SELECT g / 3 FROM a WHERE k = 2", {"-" + s38 + "3"}},
        {"SELECT g / 2 FROM a WHERE k = 2", {"-5" + std::string(37, '0')}},
        {"SELECT k FROM a WHERE d / 3 * 3 = d ORDER BY k", {"3"}},
        {"SELECT i / 2 FROM b ORDER BY k", {"0", "1", "1"}},
        {"SELECT f / 2 FROM b ORDER BY k", {"0.75", "0.25", "1.5"}},
        {"SELECT AVG(e) FROM a", {"0.16666666666666666666666666666666666667"}},
        {"SELECT AVG(g) FROM a", {"-29218107032921810703292181070329218107"}},
        {"SELECT AVG(d) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM a "
         "ORDER BY k",
         {"1", "0.75", "1.75"}},
        {"SELECT AVG(d) FROM a WHERE k > 3", {"-"}},
        {"SELECT AVG(i) FROM b", {"2"}},
        {"SELECT AVG(f) FROM b", {"1.6666666666666667"}},
    });
    refused("SELECT g / 0.5 FROM a WHERE k = 2", 2616);
    refused("SELECT d / (e - e) FROM a", 2618);
    refused("SELECT d / 0.0 FROM a", 2618);
}

// An exact result that is a whole number (a sum or an average of decimals, a product with a
// literal with a point, a negation, a rounding) stays a decimal in the arithmetic after it, also
// read through a derived table: a quotient of it is a decimal's, read, compared and stored
// alike, never an integer's (the sum of integers is an integer's).
TEST_F(ExactNumbers, WholeExactResultsDivideAsDecimals) {
    expectExact({
        // d: 1.0 0.5 3.0; i: 1 2 3
        {"SELECT SUM(d) / 8 FROM a WHERE k <> 2", {"0.5"}},
        {"SELECT AVG(d) / 8 FROM a WHERE k <> 2", {"0.25"}},
        {"SELECT -SUM(d) / 8 FROM a WHERE k <> 2", {"-0.5"}},
        {"SELECT SUM(d) / COUNT(*) FROM a WHERE k <> 2", {"2"}},
        {"SELECT i * 0.5 / i FROM b ORDER BY k", {"0.5", "0.5", "0.5"}},
        {"SELECT i * 1.0 / 3 FROM b WHERE k = 1", {"0." + std::string(38, '3')}},
        {"SELECT 2 * 0.5 / 2", {"0.5"}},
        {"SELECT 3 / (10 / 1.25)", {"0.375"}},
        {"SELECT ROUND(d) / 2 FROM a WHERE k = 1", {"0.5"}},
        {"SELECT k FROM b WHERE i * 0.5 / i = 0.5 ORDER BY k", {"1", "2", "3"}},
        {"SELECT k FROM a GROUP BY k HAVING SUM(d) / 2 = 1.5", {"3"}},
        // read through a derived table or a common table expression, which keep no mark
        {"SELECT s / 8 FROM (SELECT SUM(d) AS s FROM a WHERE k <> 2)", {"0.5"}},
        {"WITH w AS (SELECT AVG(d) AS v FROM a WHERE k <> 2) SELECT v / 8 FROM w", {"0.25"}},
        {"SELECT s * 3 FROM (SELECT SUM(e) AS s FROM a WHERE k = 1)", {"0.3"}},
        {"SELECT x.k FROM (SELECT k, SUM(d) AS s FROM a GROUP BY k) x WHERE x.s / 2 = 1.5", {"3"}},
        {"SELECT s / 2 FROM (SELECT SUM(i) AS s FROM b)", {"3"}},
    });
    const StatementResult r = run("SELECT SUM(d) / 8 FROM a WHERE k <> 2");
    ASSERT_EQ(r.m_aColumns.size(), 1u);
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 604);
    ok("INSERT INTO a (k, d) SELECT 4, SUM(d) / 8 FROM a WHERE k <> 2");
    ok("UPDATE a SET e = k * 1.0 / 4 WHERE k = 3");
    expectExact(
        {{"SELECT d FROM a WHERE k = 4", {"0.5"}}, {"SELECT e FROM a WHERE k = 3", {"0.8"}}});
}

// An integer column compared with a decimal of more digits than a double keeps (a literal,
// quoted or not, an item of IN or a bound of BETWEEN, in a query and in the WHERE of DELETE) meets
// it by worth, as it meets the integer literal: 9007199254740993.0 is 9007199254740993, never
// the double 9007199254740992 SQLite would read, and a fraction is no integer's worth.
TEST_F(StoredValuesEngine, IntegersCompareWithLongDecimalsByWorth) {
    ok("CREATE TABLE t (k INTEGER, b BIGINT)");
    ok("INSERT INTO t VALUES (1, 9007199254740993)");
    ok("INSERT INTO t VALUES (2, 9007199254740994)");
    expectColumns({
        {"SELECT k FROM t WHERE b = 9007199254740993.0", {"1"}},
        {"SELECT k FROM t WHERE 9007199254740993.0 = b", {"1"}},
        {"SELECT k FROM t WHERE b = '9007199254740993.0'", {"1"}},
        {"SELECT k FROM t WHERE b IN (1, 9007199254740993.0)", {"1"}},
        {"SELECT k FROM t WHERE b NOT IN (9007199254740993.0)", {"2"}},
        {"SELECT k FROM t WHERE b BETWEEN 9007199254740993.0 AND 9007199254740993.0", {"1"}},
        {"SELECT k FROM t WHERE b BETWEEN 1 AND 9007199254740993.0", {"1"}},
        {"SELECT k FROM t WHERE b = 9007199254740993.5", {}},
        {"SELECT k FROM t WHERE b < 9007199254740993.5", {"1"}},
        {"SELECT k FROM t WHERE b > 9007199254740993.5", {"2"}},
        {"SELECT k FROM t WHERE b <> 9007199254740993.0", {"2"}},
        {"SELECT k FROM t WHERE b = 9007199254740993", {"1"}},
    });
    ok("DELETE FROM t WHERE b = 9007199254740994.0");
    expectColumns({{"SELECT k FROM t", {"1"}}});
}

// A sum, a difference or a remainder of a quotient (38 places) and a whole part, and a SUM of
// quotients, are NUMBERs of 38 digits, those after the point rounded first, read, compared and
// stored alike; 2616 only where the whole part has more than 38 digits.
TEST_F(ExactNumbers, SumsOfQuotientsRoundToThirtyEightDigits) {
    const std::string s37 = std::string(37, '3');
    expectExact({
        // d: 1.0 0.5 3.0; e: 0.1 0.2 0.2; i: 1 2 3
        {"SELECT d + d / 3 FROM a ORDER BY k",
         {"1." + s37, "0.66666666666666666666666666666666666667", "4"}},
        {"SELECT 1 + e / 3 FROM a WHERE k = 1", {"1.0" + std::string(36, '3')}},
        {"SELECT i - 0.5 / 3 FROM b WHERE k = 3", {"2.8" + std::string(36, '3')}},
        {"SELECT d / 3 - d FROM a WHERE k = 1", {"-0.66666666666666666666666666666666666667"}},
        {"SELECT d % (d / 7) FROM a WHERE k = 3", {"0.42857142857142857142857142857142857142"}},
        {"SELECT h + h / 3 FROM a WHERE k = 1", {"1646090520164609052.6666666666666666667"}},
        {"SELECT g + g / 3 FROM a WHERE k = 1", {"16460905201646090520164609052016460904"}},
        {"SELECT SUM(d / 3) FROM a", {"1.5"}},
        {"SELECT SUM(d / 3) FROM a WHERE k <> 2", {"1." + s37}},
        {"SELECT SUM(e / 3 + d) FROM a", {"4.6666666666666666666666666666666666667"}},
        // 0.50000000000000000000000000000000000001 and then 3: 39 digits
        {"SELECT SUM(d / 3 * 3) FROM a WHERE k <> 1", {"3.5"}},
        {"SELECT k FROM a WHERE d + d / 3 > 1.3333 ORDER BY k", {"1", "3"}},
        {"SELECT k FROM a WHERE 4 = d + d / 3", {"3"}},
    });
    const StatementResult r = run("SELECT d + d / 3 FROM a");
    ASSERT_EQ(r.m_aColumns.size(), 1u);
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 604);
    ok("INSERT INTO a (k, d) SELECT k + 3, d + d / 3 FROM a WHERE k = 1");
    ok("UPDATE a SET h = h + h / 3 WHERE k = 1");
    expectExact({{"SELECT d FROM a WHERE k = 4", {"1.3"}},
                 {"SELECT h FROM a WHERE k = 1", {"1646090520164609052.6666666666666666667"}}});
    refused("SELECT g + g / 1.5 FROM a WHERE k = 2", 2616);
}

// A numeric literal of more digits than a double keeps, alone in a result list or in a row of
// VALUES (of an INSERT, or a query's), keeps every digit up to 38: a result column is a
// DECIMAL(p,s) of its digits under its own name; one of more digits, or with an exponent, and
// a literal inside an expression SQLite computes, are SQLite's.
TEST_F(ExactNumbers, LongLiteralsKeepEveryDigit) {
    const std::string s38 = nines(38);
    expectExact({
        {"SELECT " + s38, {s38}},
        {"SELECT -" + s38 + " FROM a WHERE k = 1", {"-" + s38}},
        {"SELECT x FROM (SELECT 1234567890123456789.5 AS x) WHERE x = '1234567890123456789.5'",
         {"1234567890123456789.5"}},
        {"SELECT k FROM a WHERE h IN (SELECT 1234567890123456789.5)", {"1"}},
        {"SELECT COUNT(*) FROM (VALUES (" + s38 + "), (1)) WHERE column1 = '" + s38 + "'", {"1"}},
        {"SELECT 1" + s38, {"2e+38"}},
        {"SELECT 12345678901234567890e2", {"1234567890123456800000"}},
    });
    ok("INSERT INTO a (k, g, h) VALUES (4, " + s38 + ", -1234567890123456789.5), (5, -" + s38 +
       ", 0.1234567890123456789)");
    ok("INSERT INTO a (k, g) SELECT 6, 12345678901234567890123456789012345677");
    ok("INSERT INTO b (k, i, f) VALUES (4, 4, 0.12345678901234567890)");
    expectExact({
        {"SELECT g FROM a WHERE k > 3 ORDER BY k",
         {s38, "-" + s38, "12345678901234567890123456789012345677"}},
        {"SELECT h FROM a WHERE k IN (4, 5) ORDER BY k",
         {"-1234567890123456789.5", "0.1234567890123456789"}},
        {"SELECT f FROM b WHERE k = 4", {"0.12345678901234568"}},
    });
    const StatementResult r = run("SELECT 1234567890123456789.25, -" + s38 + " AS m");
    ASSERT_EQ(r.m_aColumns.size(), 2u);
    EXPECT_EQ(r.m_aColumns[0].m_type.uCode, 484);
    EXPECT_EQ(r.m_aColumns[0].m_type.uPrecision, 21);
    EXPECT_EQ(r.m_aColumns[0].m_type.uScale, 2);
    EXPECT_EQ(r.m_aColumns[0].m_sName, "1234567890123456789.25");
    EXPECT_EQ(r.m_aColumns[1].m_type.uPrecision, 38);
    EXPECT_EQ(r.m_aColumns[1].m_sName, "m");
    refused("INSERT INTO b (k, i) VALUES (5, 12345678901234567890)", 2616);
}

// A product is computed exactly however many digits it has and rounded once, half away from
// zero, to 38 digits (digits after the point first); 2616 only where its whole part has more.
TEST_F(ExactNumbers, ProductsRoundOnceToThirtyEightDigits) {
    const std::string sTiny = "0.00000000000000000001";
    expectExact({
        {"SELECT g * 1.5 FROM a WHERE k = 1", {"18518518351851851835185185183518518517"}},
        {"SELECT g * 0.5 FROM a WHERE k = 2", {"-5" + std::string(37, '0')}},
        {"SELECT h * h FROM a WHERE k = 1", {"1524157875323883676253619888873647310.3"}},
        {"SELECT g * h FROM a WHERE k = 2", {"-9999999999999999999.9999999999999999999"}},
        // 44.49 and 44.50 units of the 40th place: once to 44 and 45, not through 44.5
        {"SELECT " + sTiny + " * 0.00000000000000004449",
         {"0.000000000000000000000000000000000000"
          "44"}},
        {"SELECT " + sTiny + " * 0.00000000000000004450",
         {"0.000000000000000000000000000000000000"
          "45"}},
    });
    refused("SELECT g * g FROM a WHERE k = 1", 2616);
    refused("SELECT g * 10 FROM a WHERE k = 2", 2616);
}

namespace {

// A statement that changes c, and a query of what it left.
struct ChangeCase {
    std::string m_sChange;
    ExactCase m_after;
};

// A decimal column beside an integer and a float, for choices outside a result list:
// COALESCE(d, i) is 1.5000, 2, 2.0000, NULL; COALESCE(d, f) is 1.5000, 1.5, 2.0000, NULL.
class ChoiceStatements : public ExactNumbers {
protected:
    void SetUp() override {
        ExactNumbers::SetUp();
        fill();
    }

    void fill() {
        ok("CREATE TABLE c (k INTEGER, d DECIMAL(10,4), i INTEGER, f FLOAT)");
        ok("INSERT INTO c VALUES (1, 1.5, 1, NULL), (2, NULL, 2, 1.5), (3, 2, -1, 0.5), "
           "(4, NULL, NULL, NULL)");
    }

    void refill() {
        ok("DROP TABLE c");
        fill();
    }

    // Each change made to c as filled, and what it left.
    void expectChanges(const std::vector<ChangeCase>& aCases) {
        for (const ChangeCase& c : aCases) {
            ok(c.m_sChange);
            expectExact({c.m_after});
            refill();
        }
    }
};

}  // namespace

// A choice mixing a decimal with integers or floats compares, groups, orders and stores by worth
// wherever it stands: WHERE, ON, GROUP BY, HAVING, ORDER BY of a query, and the SET, WHERE and
// values of UPDATE, DELETE and INSERT.
TEST_F(ChoiceStatements, ChoicesOutsideAResultListMeetByWorth) {
    expectExact({
        {"SELECT k FROM c WHERE COALESCE(d, 0) = 1.5", {"1"}},
        {"SELECT k FROM c WHERE COALESCE(d, f) = 1.5 ORDER BY k", {"1", "2"}},
        {"SELECT k FROM c WHERE COALESCE(d, i) = 2 ORDER BY k", {"2", "3"}},
        {"SELECT k FROM c WHERE IFNULL(d, i) BETWEEN 1.5 AND 2 ORDER BY k", {"1", "2", "3"}},
        {"SELECT x.k FROM c AS x JOIN c AS y ON COALESCE(x.d, x.i) = y.i ORDER BY x.k", {"2", "3"}},
        {"SELECT COUNT(*) FROM c GROUP BY CASE WHEN k = 3 THEN d ELSE i END ORDER BY 1",
         {"1", "1", "2"}},
        {"SELECT k FROM c GROUP BY k HAVING MAX(COALESCE(d, i)) >= 2 ORDER BY k", {"2", "3"}},
        {"SELECT k FROM c ORDER BY COALESCE(d, f, i), k", {"4", "1", "2", "3"}},
        {"SELECT k FROM c ORDER BY CASE WHEN k < 3 THEN i ELSE d END DESC, k",
         {"2", "3", "1", "4"}},
    });
    expectChanges({
        {"UPDATE c SET i = 9 WHERE COALESCE(d, i) = 2",
         {"SELECT k FROM c WHERE i = 9 ORDER BY k", {"2", "3"}}},
        {"UPDATE c SET i = 0 WHERE NULLIF(d, 2) IS NULL",
         {"SELECT k FROM c WHERE i = 0 ORDER BY k", {"2", "3", "4"}}},
        {"UPDATE c SET i = 7 WHERE CASE WHEN k = 1 THEN d ELSE f END < 1",
         {"SELECT k FROM c WHERE i = 7 ORDER BY k", {"3"}}},
        {"DELETE FROM c WHERE COALESCE(d, f) = 1.5", {"SELECT k FROM c ORDER BY k", {"3", "4"}}},
        {"DELETE FROM c WHERE IFNULL(d, i) > 1.75", {"SELECT k FROM c ORDER BY k", {"1", "4"}}},
        {"UPDATE c SET d = CASE WHEN i > 0 THEN d ELSE 2 END",
         {"SELECT d FROM c ORDER BY k", {"1.5", "-", "2", "2"}}},
        {"UPDATE c SET f = COALESCE(d, i)", {"SELECT f FROM c ORDER BY k", {"1.5", "2", "2", "-"}}},
        {"INSERT INTO c (k, f) SELECT 5, COALESCE(d, i) FROM c WHERE k = 3",
         {"SELECT f FROM c WHERE k = 5", {"2"}}},
        {"INSERT INTO c (k, i) SELECT k + 10, 0 FROM c WHERE COALESCE(d, i) = 2",
         {"SELECT k FROM c WHERE k > 10 ORDER BY k", {"12", "13"}}},
        {"INSERT INTO c (k, d) VALUES (5, CASE WHEN 1 = 1 THEN 2 ELSE 1.5 END)",
         {"SELECT d FROM c WHERE k = 5", {"2"}}},
    });
}

// A choice whose values mix a number with a string is refused as the database refuses it, wherever
// it stands; NULLIF compares its second value with the first, a string brought to the number.
TEST_F(ChoiceStatements, ChoicesMixingStringsAndNumbersAreRefused) {
    for (const char* sSql : {
             "SELECT CASE WHEN k = 1 THEN d ELSE '1.50' END FROM c",
             "SELECT k FROM c WHERE COALESCE(d, '0') = 0",
             "SELECT k FROM c ORDER BY IFNULL(i, 'none')",
             "SELECT COALESCE(i, 'none') FROM c",
             "SELECT COALESCE(f, CASE WHEN k = 2 THEN 'x' ELSE d END) FROM c",
             "UPDATE c SET d = COALESCE(d, 'x')",
             "DELETE FROM c WHERE CASE WHEN k = 1 THEN d ELSE '2' END = 2",
         }) {
        refused(sSql, 3800);
    }
    expectExact({
        {"SELECT k FROM c WHERE NULLIF(d, '1.50') IS NULL ORDER BY k", {"1", "2", "4"}},
        {"SELECT COUNT(*) FROM c WHERE COALESCE(CAST(k AS VARCHAR(5)), 'x') = '1'", {"1"}},
    });
}

// A sum, difference, product or quotient with a decimal in it orders, picks its MIN and MAX and
// compares by worth, whether its result has a point or not and however many digits it has.
TEST_F(ExactNumbers, ExactResultsOrderAndCompareByWorth) {
    // h + k: 1234567890123456790.5, 2.0000000000000000001, 4
    expectExact({
        {"SELECT h + k FROM a ORDER BY 1", {"2.0000000000000000001", "4", "1234567890123456790.5"}},
        {"SELECT h + k AS x FROM a ORDER BY x DESC",
         {"1234567890123456790.5", "4", "2.0000000000000000001"}},
        {"SELECT k FROM a ORDER BY h * 3 - k, k", {"2", "3", "1"}},
        {"SELECT MIN(h + k) FROM a", {"2.0000000000000000001"}},
        {"SELECT MAX(h + k) FROM a", {"1234567890123456790.5"}},
        {"SELECT MIN(g + 1) FROM a", {"-99999999999999999999999999999999999998"}},
        {"SELECT k FROM a WHERE h + k > 5 ORDER BY k", {"1"}},
        {"SELECT k FROM a WHERE h + k < 3", {"2"}},
        {"SELECT h + k FROM a UNION SELECT i FROM b ORDER BY 1",
         {"1", "2", "2.0000000000000000001", "3", "4", "1234567890123456790.5"}},
        {"SELECT DISTINCT h * 0 + d FROM a ORDER BY 1", {"0.5", "1", "3"}},
        {"SELECT h + k FROM a GROUP BY 1 ORDER BY 1",
         {"2.0000000000000000001", "4", "1234567890123456790.5"}},
        {"SELECT k FROM a ORDER BY 2 / d", {"3", "1", "2"}},
        {"SELECT MAX(-h) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM a "
         "ORDER BY k",
         {"-1234567890123456789.5", "-0.0000000000000000001", "-0.0000000000000000001"}},
        {"SELECT i + 0 FROM b ORDER BY 1 DESC", {"3", "2", "1"}},
    });
}

// A choice inside a choice, and arithmetic inside either, meets by worth as one choice does.
TEST_F(ChoiceStatements, NestedChoicesMeetByWorth) {
    expectExact({
        {"SELECT k FROM c WHERE COALESCE(CASE WHEN k = 3 THEN d END, i) = 2 ORDER BY k",
         {"2", "3"}},
        {"SELECT COALESCE(CASE WHEN k > 1 THEN d END, i, 9) AS x FROM c ORDER BY x, k",
         {"1", "2", "2", "9"}},
        {"SELECT COUNT(DISTINCT IFNULL(NULLIF(d, 1.5), i)) FROM c", {"2"}},
        {"SELECT CASE WHEN k = 1 THEN COALESCE(d, 0) ELSE i END AS x FROM c ORDER BY x",
         {"-", "-1", "1.5", "2"}},
        {"SELECT k FROM c ORDER BY COALESCE(d * 3, i), k", {"4", "2", "1", "3"}},
        {"SELECT MAX(COALESCE(d + 100000000000000000, i)) FROM c", {"100000000000000002"}},
        {"SELECT k FROM c WHERE COALESCE(d + 0.25, i) > 1.7 ORDER BY k", {"1", "2", "3"}},
    });
}

// A choice, exact arithmetic and a MIN or MAX read back through a derived table (a subquery of
// FROM, a common table expression, one inside another) compare, group, order and join by worth
// as they do where they are computed.
TEST_F(ChoiceStatements, ValuesReadThroughADerivedTableMeetByWorth) {
    // COALESCE(d, i): 1.5, 2, 2, NULL; COALESCE(d, f): 1.5, 1.5, 2, NULL
    // h + k: 1234567890123456790.5, 2.0000000000000000001, 4
    expectExact({
        {"SELECT x FROM (SELECT COALESCE(d, 0) AS x FROM c) s WHERE x = 1.5 ORDER BY x", {"1.5"}},
        {"SELECT x FROM (SELECT COALESCE(d, i) AS x FROM c) s ORDER BY x", {"-", "1.5", "2", "2"}},
        {"SELECT COUNT(*) FROM (SELECT COALESCE(d, i) AS x FROM c) s GROUP BY x ORDER BY x",
         {"1", "1", "2"}},
        {"SELECT COUNT(DISTINCT x) FROM (SELECT COALESCE(d, i) AS x FROM c)", {"2"}},
        {"SELECT s.k FROM (SELECT k, COALESCE(d, f) AS x FROM c) AS s WHERE s.x = 1.5 ORDER BY s.k",
         {"1", "2"}},
        {"SELECT u.k FROM (SELECT COALESCE(d, i) AS x FROM c) s JOIN c AS u ON s.x = u.d "
         "ORDER BY u.k",
         {"1", "3", "3"}},
        {"SELECT x FROM (SELECT x FROM (SELECT COALESCE(d, i) AS x FROM c) s) t WHERE x >= 2",
         {"2", "2"}},
        {"WITH s AS (SELECT COALESCE(d, i) AS x FROM c) SELECT COUNT(*) FROM s WHERE x = 2", {"2"}},
        {"SELECT x FROM (SELECT h + k AS x FROM a) s ORDER BY x",
         {"2.0000000000000000001", "4", "1234567890123456790.5"}},
        {"SELECT x FROM (SELECT h + k AS x FROM a) s WHERE x > 3 ORDER BY x DESC",
         {"1234567890123456790.5", "4"}},
        {"SELECT m FROM (SELECT k, MAX(COALESCE(d, i)) AS m FROM c GROUP BY k) s ORDER BY m",
         {"-", "1.5", "2", "2"}},
        {"SELECT m FROM (SELECT MAX(h) AS m FROM a GROUP BY k) s WHERE m > 1",
         {"1234567890123456789.5"}},
        {"SELECT m FROM (SELECT MIN(h + k) AS m FROM a GROUP BY k) s ORDER BY m",
         {"2.0000000000000000001", "4", "1234567890123456790.5"}},
    });
}

// UPDATE and DELETE with a table alias give a choice and exact arithmetic the answers they give
// without one.
TEST_F(ChoiceStatements, ChangesThroughATableAliasMeetByWorth) {
    expectChanges({
        {"UPDATE c AS x SET i = 9 WHERE COALESCE(x.d, x.i) = 2",
         {"SELECT k FROM c WHERE i = 9 ORDER BY k", {"2", "3"}}},
        {"UPDATE c AS x SET d = CASE WHEN x.i > 0 THEN x.d ELSE 2 END WHERE x.d = 2",
         {"SELECT d FROM c ORDER BY k", {"1.5", "-", "2", "-"}}},
        {"UPDATE c AS x SET f = COALESCE(x.d, x.i) WHERE x.k < 4",
         {"SELECT f FROM c ORDER BY k", {"1.5", "2", "2", "-"}}},
        {"UPDATE c AS x SET d = 1.23456, f = x.d * 3 WHERE x.k = 1",
         {"SELECT k FROM c WHERE d = 1.2346 AND f = 4.5", {"1"}}},
        {"UPDATE c AS x SET i = 7 WHERE x.d * 2 = 3", {"SELECT k FROM c WHERE i = 7", {"1"}}},
        {"DELETE FROM c AS x WHERE COALESCE(x.d, x.f) = 1.5",
         {"SELECT k FROM c ORDER BY k", {"3", "4"}}},
        {"DELETE FROM c AS x WHERE IFNULL(x.d, x.i) > 1.75",
         {"SELECT k FROM c ORDER BY k", {"1", "4"}}},
    });
}

// Decimal arithmetic reports the DECIMAL(p,s) a database derives from its operands (an INTEGER
// counts as a DECIMAL(10,0), an integer literal as the smallest integer type holding it, 3 as a
// BYTEINT's DECIMAL(3,0), a literal with a point as its digits): a sum or difference of the
// larger scale and one digit more than the larger whole part, a product of the precisions and
// scales added up, a negation of its operand's; its values come at that scale. A derivation
// past 38 digits, a quotient and a mix with a float report what they did.
TEST_F(ExactNumbers, ReportedTypesOfDecimalArithmeticAreDerivedFromTheOperands) {
    struct TypeCase {
        std::string m_sQuery;
        std::uint16_t m_uCode;
        int m_nPrecision;
        int m_nScale;
    };
    for (const TypeCase& c : std::vector<TypeCase>{
             {"SELECT d + e FROM a", 484, 11, 1},
             {"SELECT d - e AS x FROM a", 484, 11, 1},
             {"SELECT d * e FROM a", 484, 20, 2},
             {"SELECT d + k FROM a", 484, 12, 1},
             {"SELECT d * 3 FROM a", 484, 13, 1},
             {"SELECT e * 0.25 FROM a", 484, 12, 3},
             {"SELECT (d + e) * 2 FROM a", 484, 14, 1},
             {"SELECT -d FROM a", 484, 10, 1},
             {"SELECT d - 1234.567 FROM a", 484, 13, 3},
             {"SELECT MAX(d * e) FROM a", 484, 20, 2},
             {"SELECT d * h FROM a", 604, 0, 0},
             {"SELECT g + 1 FROM a", 604, 0, 0},
             {"SELECT d / e FROM a", 604, 0, 0},
             {"SELECT f + d FROM a, b", 480, 0, 0},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        ASSERT_EQ(r.m_aColumns.size(), 1u) << c.m_sQuery;
        EXPECT_EQ(r.m_aColumns[0].m_type.uCode, c.m_uCode) << c.m_sQuery;
        if (c.m_uCode == 484) {
            EXPECT_EQ(r.m_aColumns[0].m_type.uPrecision, c.m_nPrecision) << c.m_sQuery;
            EXPECT_EQ(r.m_aColumns[0].m_type.uScale, c.m_nScale) << c.m_sQuery;
        }
    }
    EXPECT_EQ(run("SELECT d - e AS x FROM a").m_aColumns.at(0).m_sName, "x");
    expectExact({
        {"SELECT d * e FROM a ORDER BY k", {"0.1", "0.1", "0.6"}},
        {"SELECT e * 0.25 FROM a ORDER BY k", {"0.025", "0.05", "0.05"}},
        {"SELECT d - 1234.567 FROM a WHERE k = 1", {"-1233.567"}},
        {"SELECT (d + e) * 2 FROM a WHERE (d + e) * 2 > 2 ORDER BY k", {"2.2", "6.4"}},
    });
}

namespace {

// The type a query's first column reports, and the values its rows carry as a reply gives them.
struct ReportedCase {
    std::string m_sQuery;
    std::uint16_t m_uCode;
    int m_nPrecision;
    int m_nScale;
    std::vector<std::string> m_aValues;
};

// Decimals of three shapes beside an integer: d + e is 10.50, d - 0.7 is 0.30.
class ReportedTypes : public StoredValuesEngine {
protected:
    void SetUp() override {
        StoredValuesEngine::SetUp();
        ok("CREATE TABLE w (k INTEGER, d DECIMAL(10,2), e DECIMAL(3,1), i INTEGER, "
           "d4 DECIMAL(10,4))");
        ok("INSERT INTO w VALUES (1, 1.00, 9.5, 2, 0.3)");
    }

    void expectReported(const std::vector<ReportedCase>& aCases) {
        for (const ReportedCase& c : aCases) {
            const StatementResult r = run(c.m_sQuery);
            ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
            ASSERT_FALSE(r.m_aColumns.empty()) << c.m_sQuery;
            const ColumnType& t = r.m_aColumns[0].m_type;
            EXPECT_EQ(t.uCode, c.m_uCode) << c.m_sQuery;
            if (c.m_uCode == 484) {
                EXPECT_EQ(t.uPrecision, c.m_nPrecision) << c.m_sQuery;
                EXPECT_EQ(t.uScale, c.m_nScale) << c.m_sQuery;
            }
            EXPECT_EQ(column(c.m_sQuery), c.m_aValues) << c.m_sQuery;
        }
    }

    // A query of one column read directly, through a derived table and stored by INSERT ...
    // SELECT into a NUMBER: the same values by worth (in their order), or the same refusal
    // (the code of the direct read) on every path.
    void expectOneAnswer(const std::string& sQuery) {
        SCOPED_TRACE(sQuery);
        ok("DROP TABLE IF EXISTS kept");
        ok("CREATE TABLE kept (n NUMBER)");
        const StatementResult direct = run(sQuery);
        const std::string sAliased = "SELECT * FROM (" + sQuery + ") t";
        const std::string sStore = "INSERT INTO kept (n) " + sQuery;
        if (direct.m_bFailed) {
            refused(sAliased, direct.m_uErrorCode);
            refused(sStore, direct.m_uErrorCode);
            return;
        }
        std::vector<std::string> aRead = column(sQuery);
        std::vector<std::string> aDerived = column(sAliased);
        ok(sStore);
        std::vector<std::string> aStored = column("SELECT n FROM kept ORDER BY rowid");
        for (auto* p : {&aRead, &aDerived, &aStored}) {
            std::ranges::transform(*p, p->begin(), worth);
        }
        EXPECT_EQ(aDerived, aRead);
        EXPECT_EQ(aStored, aRead);
    }
};

}  // namespace

// A negated integer, column or literal is an operand of decimal arithmetic of its own type: the
// result reports the DECIMAL(p,s) the operands derive, as it does with the sign left out.
TEST_F(ReportedTypes, SignedOperandsOfDecimalArithmeticKeepTheirShape) {
    expectReported({
        {"SELECT e + -1 FROM w", 484, 5, 1, {"8.5"}},
        {"SELECT e * -2 FROM w", 484, 6, 1, {"-19.0"}},
        {"SELECT -2 * e FROM w", 484, 6, 1, {"-19.0"}},
        {"SELECT e * -0.5 FROM w", 484, 4, 2, {"-4.75"}},
        {"SELECT e - -1 FROM w", 484, 5, 1, {"10.5"}},
        {"SELECT e + (-1) FROM w", 484, 5, 1, {"8.5"}},
        {"SELECT -i + e FROM w", 484, 12, 1, {"7.5"}},
        {"SELECT e * -(d + 1) FROM w", 484, 14, 3, {"-19.000"}},
    });
}

// Parentheses around a decimal expression, a choice or an aggregate's argument leave its type
// and its value as they are without them.
TEST_F(ReportedTypes, ParenthesesKeepAnExpressionsType) {
    expectReported({
        {"SELECT (d + 1) AS v FROM w", 484, 11, 2, {"2.00"}},
        {"SELECT (d * 2) FROM w", 484, 13, 2, {"2.00"}},
        {"SELECT ((d * 2)) FROM w", 484, 13, 2, {"2.00"}},
        {"SELECT (-d) FROM w", 484, 10, 2, {"-1.00"}},
        {"SELECT (COALESCE(d, i)) FROM w", 484, 38, 2, {"1.00"}},
        {"SELECT MAX((d + e)) FROM w", 484, 11, 2, {"10.50"}},
    });
}

// Decimal arithmetic and a choice read through a derived table or a common table expression
// report the type they have where they are computed, and arithmetic on them derives its type
// from it; a column read so keeps its own.
TEST_F(ReportedTypes, ValuesReadThroughADerivedTableKeepTheirType) {
    expectReported({
        {"SELECT x FROM (SELECT d + e AS x FROM w) s", 484, 11, 2, {"10.50"}},
        {"SELECT (-x) FROM (SELECT d + e AS x FROM w) s", 484, 11, 2, {"-10.50"}},
        {"SELECT x - 0.3 FROM (SELECT d - 0.7 AS x FROM w) s", 484, 12, 2, {"0.00"}},
        {"SELECT x * 3 FROM (SELECT d - 0.7 AS x FROM w) s", 484, 14, 2, {"0.90"}},
        {"WITH c AS (SELECT d * e AS x FROM w) SELECT x FROM c", 484, 13, 3, {"9.500"}},
        {"SELECT s.x FROM (SELECT COALESCE(d, i) AS x FROM w) AS s", 484, 38, 2, {"1.00"}},
        {"SELECT y FROM (SELECT x AS y FROM (SELECT -d AS x FROM w) t) s", 484, 10, 2, {"-1.00"}},
        {"SELECT d4 FROM (SELECT d4 FROM w) s", 484, 10, 4, {"0.3000"}},
        {"SELECT k FROM (SELECT k, d - 0.7 AS x FROM w) s WHERE x = 0.3", 496, 0, 0, {"1"}},
    });
}

// A compound's column is of the type its arms give together, whichever arm comes first and
// whatever an arm is (a column, arithmetic, a choice, MIN or MAX, a literal, a row of VALUES):
// a FLOAT where one is a float, a NUMBER where one is a NUMBER, else a DECIMAL(38,s) of the
// largest scale where one is a decimal, and the widest integer type of integers alone; its
// values keep every digit that type holds, read directly or through a derived table.
TEST_F(ReportedTypes, CompoundColumnsAreOfTheTypeOfEveryArm) {
    ok("CREATE TABLE v (d6 DECIMAL(18,6), g DECIMAL(38,0), n NUMBER, f FLOAT, b BIGINT)");
    ok("INSERT INTO v VALUES (123456.000001, 12, 0.5, 0.125, 123456789012)");
    ok("CREATE TABLE y (d DECIMAL(10,2), d4 DECIMAL(12,4))");
    ok("INSERT INTO y VALUES (0, 0.0001)");
    // w: d 1.00, e 9.5, i 2, d4 0.3
    expectReported({
        {"SELECT d FROM w UNION ALL SELECT d4 FROM w", 484, 38, 4, {"1.0000", "0.3000"}},
        {"SELECT d FROM y UNION SELECT d4 FROM y ORDER BY 1", 484, 38, 4, {"0.0000", "0.0001"}},
        {"SELECT e FROM w UNION ALL SELECT d6 FROM v", 484, 38, 6, {"9.500000", "123456.000001"}},
        {"SELECT e + 0 FROM w UNION ALL SELECT d6 FROM v",
         484,
         38,
         6,
         {"9.500000", "123456.000001"}},
        {"SELECT COALESCE(e, i) FROM w UNION ALL SELECT d6 FROM v",
         484,
         38,
         6,
         {"9.500000", "123456.000001"}},
        {"SELECT MAX(e) FROM w UNION ALL SELECT g FROM v", 484, 38, 1, {"9.5", "12.0"}},
        {"SELECT d FROM w UNION ALL SELECT 0.0001", 484, 38, 4, {"1.0000", "0.0001"}},
        {"SELECT d FROM w UNION ALL VALUES (0.0001)", 484, 38, 4, {"1.0000", "0.0001"}},
        {"VALUES (0.5) UNION ALL SELECT d4 FROM w", 484, 38, 4, {"0.5000", "0.3000"}},
        {"SELECT i FROM w UNION ALL SELECT 0.5", 484, 38, 1, {"2.0", "0.5"}},
        {"SELECT 1234567890123456789.5 UNION ALL SELECT d4 FROM w",
         484,
         38,
         4,
         {"1234567890123456789.5000", "0.3000"}},
        {"SELECT x FROM (SELECT COALESCE(e, i) AS x FROM w UNION ALL SELECT d4 FROM w) t",
         484,
         38,
         4,
         {"9.5000", "0.3000"}},
        {"SELECT MAX(x) FROM (SELECT e AS x FROM w UNION ALL SELECT d6 FROM v) t",
         484,
         38,
         6,
         {"123456.000001"}},
        {"SELECT i FROM w UNION ALL SELECT f FROM v", 480, 0, 0, {"2", "0.125"}},
        {"SELECT MAX(e) FROM w UNION ALL SELECT f FROM v", 480, 0, 0, {"9.5", "0.125"}},
        {"SELECT d FROM w UNION ALL SELECT f FROM v", 480, 0, 0, {"1", "0.125"}},
        {"SELECT COALESCE(e, i) FROM w UNION ALL SELECT n FROM v", 604, 0, 0, {"9.5", "0.5"}},
        {"SELECT i FROM w UNION ALL SELECT b FROM v", 600, 0, 0, {"2", "123456789012"}},
    });
}

// An INSERT of a compound's rows stores what the compound gives: the values its SELECT shows,
// and a refusal (2616) where its type cannot hold a value.
TEST_F(ReportedTypes, AnInsertOfACompoundStoresWhatItsSelectGives) {
    ok("CREATE TABLE v (d6 DECIMAL(18,6), g DECIMAL(38,0), f FLOAT)");
    ok("INSERT INTO v VALUES (123456.000001, '12345678901234567890123456789012345678', 0.125)");
    ok("CREATE TABLE z (k INTEGER, n NUMBER)");
    for (const std::string sCompound : {
             "SELECT e FROM w UNION ALL SELECT d6 FROM v",
             "SELECT COALESCE(e, i) FROM w UNION ALL SELECT d6 FROM v",
             "SELECT i FROM w UNION ALL SELECT f FROM v",
             "SELECT MAX(e) FROM w UNION ALL SELECT f FROM v",
             "SELECT g FROM v UNION ALL SELECT f FROM v",
         }) {
        ok("DELETE FROM z");
        ok("INSERT INTO z (n) " + sCompound);
        std::vector<std::string> aShown = column(sCompound);
        std::vector<std::string> aStored = column("SELECT n FROM z ORDER BY rowid");
        ASSERT_EQ(aStored.size(), aShown.size()) << sCompound;
        if (run(sCompound).m_aColumns.at(0).m_type.uCode == 480) {
            // a float's column: the doubles it gives, which the NUMBER keeps in decimal
            for (std::size_t k = 0; k < aShown.size(); ++k) {
                EXPECT_DOUBLE_EQ(std::stod(aStored[k]), std::stod(aShown[k])) << sCompound;
            }
            continue;
        }
        std::ranges::transform(aShown, aShown.begin(), worth);
        std::ranges::transform(aStored, aStored.begin(), worth);
        EXPECT_EQ(aStored, aShown) << sCompound;
    }
    for (const std::string sCompound : {
             "SELECT g FROM v UNION ALL SELECT d6 FROM v",
             "SELECT d6 FROM v UNION ALL SELECT g FROM v",
         }) {
        refused(sCompound, 2616);
        refused("INSERT INTO z (n) " + sCompound, 2616);
    }
}

// An arm SQLite declares no type for (a function of a decimal, a window's aggregate, arithmetic
// on a float, a long literal, an arm of a recursive common table expression) gives every digit
// it computes beside a decimal arm, and a NULL first arm takes the type of the others: the
// compound read directly, through a derived table and stored gives one answer.
TEST_F(ReportedTypes, CompoundArmsOfNoDeclaredTypeKeepWhatTheyCompute) {
    ok("CREATE TABLE v (d6 DECIMAL(18,6), f FLOAT)");
    ok("INSERT INTO v VALUES (-123456.000001, 0.125)");
    // w: d 1.00, e 9.5, i 2, d4 0.3
    const std::vector<ExactCase> aCases = {
        {"SELECT d4 FROM w UNION ALL SELECT ABS(d6) FROM v", {"0.3", "123456.000001"}},
        {"SELECT ABS(d6) FROM v UNION ALL SELECT d4 FROM w", {"123456.000001", "0.3"}},
        {"SELECT d4 FROM w UNION ALL SELECT SUM(d6) OVER () FROM v", {"0.3", "-123456.000001"}},
        {"SELECT d4 FROM w UNION ALL SELECT MAX(d6) OVER (ORDER BY f) FROM v",
         {"0.3", "-123456.000001"}},
        {"SELECT d4 FROM w UNION ALL SELECT f * 2 FROM v", {"0.3", "0.25"}},
        {"SELECT d4 FROM w UNION ALL SELECT 0.1 + 0.2", {"0.3", "0.3"}},
        {"SELECT d4 FROM w UNION ALL SELECT 1234567890123456.00001",
         {"0.3", "1234567890123456.00001"}},
        {"SELECT NULL UNION ALL SELECT d4 FROM w", {"-", "0.3"}},
        {"SELECT NULL UNION ALL SELECT d6 FROM v UNION ALL SELECT i FROM w",
         {"-", "-123456.000001", "2"}},
        {"WITH RECURSIVE c(n, x) AS (SELECT 1, d4 FROM w UNION ALL SELECT n + 1, x + 0.00001 "
         "FROM c WHERE n < 3) SELECT x FROM c",
         {"0.3", "0.30001", "0.30002"}},
    };
    for (const ExactCase& c : aCases) {
        std::vector<std::string> aGot = column(c.m_sQuery);
        std::ranges::transform(aGot, aGot.begin(), worth);
        EXPECT_EQ(aGot, c.m_aWorth) << c.m_sQuery;
        expectOneAnswer(c.m_sQuery);
    }
    expectReported({
        {"SELECT NULL UNION ALL SELECT d4 FROM w", 484, 10, 4, {"-", "0.3000"}},
        {"SELECT NULL AS x UNION ALL SELECT i FROM w UNION ALL SELECT d4 FROM w",
         484,
         38,
         4,
         {"-", "2.0000", "0.3000"}},
    });
}

// Among integer arms, an arm SQLite declares no type for (arithmetic on integers or a float) is
// typed by its values as it is alone: the compound is of the widest type of the arms, an INTEGER
// at least beside such an arm, a BIGINT where its values pass 32 bits and a FLOAT where it gives
// floats, whichever arm comes first, read directly, through a derived table and stored alike.
TEST_F(ReportedTypes, AnArmOfNoDeclaredTypeAmongIntegersIsTypedAsItIsAlone) {
    ok("CREATE TABLE z (s SMALLINT, b BIGINT, f FLOAT)");
    ok("INSERT INTO z VALUES (3, 7, 1.5)");
    // alone: f * 2 a FLOAT, b * 10000000000 a BIGINT, i * 2 an INTEGER
    expectReported({
        {"SELECT f * 2 FROM z", 480, 0, 0, {"3"}},
        {"SELECT b * 10000000000 FROM z", 600, 0, 0, {"70000000000"}},
        {"SELECT i * 2 FROM w", 496, 0, 0, {"4"}},
    });
    const std::vector<ReportedCase> aCompounds = {
        {"SELECT i FROM w UNION ALL SELECT f * 2 FROM z", 480, 0, 0, {"2", "3"}},
        {"SELECT f * 2 FROM z UNION ALL SELECT i FROM w", 480, 0, 0, {"3", "2"}},
        {"SELECT i FROM w UNION ALL SELECT b * 10000000000 FROM z",
         600,
         0,
         0,
         {"2", "70000000000"}},
        {"SELECT s FROM z UNION ALL SELECT i * 2 FROM w", 496, 0, 0, {"3", "4"}},
        {"SELECT i * 2 FROM w UNION ALL SELECT b FROM z", 600, 0, 0, {"4", "7"}},
        {"SELECT x FROM (SELECT i AS x FROM w UNION ALL SELECT b * 10000000000 FROM z) t",
         600,
         0,
         0,
         {"2", "70000000000"}},
    };
    expectReported(aCompounds);
    for (const ReportedCase& c : aCompounds) {
        expectOneAnswer(c.m_sQuery);
    }
}

// A number without its whole part, a plus sign and a long literal in parentheses, a negation,
// COALESCE or CASE are operands of the types they write: what they give reports the DECIMAL the
// database derives, with every digit.
TEST_F(ReportedTypes, WrittenNumbersKeepTheirShapeInExpressions) {
    expectReported({
        {"SELECT d + .5 FROM w", 484, 11, 2, {"1.50"}},
        {"SELECT d + e + .6 FROM w", 484, 12, 2, {"11.10"}},
        {"SELECT e * +3 FROM w", 484, 6, 1, {"28.5"}},
        {"SELECT +e FROM w", 484, 3, 1, {"9.5"}},
        {"SELECT SUM(+d) FROM w", 484, 38, 2, {"1.00"}},
        {"SELECT d + (1234567890123456789.5) FROM w", 484, 22, 2, {"1234567890123456790.50"}},
        {"SELECT -(1234567890123456789.5) FROM w", 484, 20, 1, {"-1234567890123456789.5"}},
        {"SELECT CASE WHEN k = 1 THEN 1234567890123456789.5 ELSE d END FROM w",
         484,
         38,
         2,
         {"1234567890123456789.50"}},
        {"SELECT COALESCE(NULL, 12345678901234567890.25) FROM w",
         484,
         38,
         2,
         {"12345678901234567890.25"}},
    });
}

// A literal with a point is a decimal of its digits in arithmetic with integers alone too: the
// result reports the DECIMAL the operands derive (a quotient a NUMBER) whatever value it has,
// where it was typed by its values (2.5 a FLOAT, 3.0 an INTEGER, a quotient's text a VARCHAR),
// and it compares, stores and meets in a compound by worth.
TEST_F(ReportedTypes, PointLiteralsMakeArithmeticOfIntegersDecimal) {
    expectReported({
        {"SELECT i + 0.5 FROM w", 484, 12, 1, {"2.5"}},
        {"SELECT i * 1.5 FROM w", 484, 12, 1, {"3.0"}},
        {"SELECT 2.5 * 2 FROM w", 484, 5, 1, {"5.0"}},
        {"SELECT i / 3.0 FROM w", 604, 0, 0, {"0.66666666666666666666666666666666666667"}},
        {"SELECT k FROM w WHERE i * 1.5 = 3", 496, 0, 0, {"1"}},
        {"SELECT i FROM w UNION SELECT i * 1.0 FROM w", 484, 38, 1, {"2.0"}},
    });
    expectOneAnswer("SELECT i * 1.5 FROM w");
    expectOneAnswer("SELECT i / 3.0 FROM w");
}

// A literal with a point alone as an item of a result list is a DECIMAL of its digits, whatever
// its length, as it is in arithmetic and in a compound: also read through a derived table or a
// view, and stored as it reads. One with an exponent is a FLOAT.
TEST_F(ReportedTypes, PointLiteralsAloneAreDecimalsOfTheirDigits) {
    ok("CREATE VIEW v AS SELECT 0.1 AS z");
    expectReported({
        {"SELECT 1.5", 484, 2, 1, {"1.5"}},
        {"SELECT -0.25 AS x", 484, 2, 2, {"-0.25"}},
        {"SELECT 0.123456789012345", 484, 15, 15, {"0.123456789012345"}},
        {"SELECT 12.50 FROM w", 484, 4, 2, {"12.50"}},
        {"SELECT x FROM (SELECT 1.5 AS x) t", 484, 2, 1, {"1.5"}},
        {"SELECT z FROM v", 484, 1, 1, {"0.1"}},
        {"SELECT 1.5 UNION ALL SELECT 2.25", 484, 38, 2, {"1.50", "2.25"}},
        {"SELECT 1.5e0", 480, 0, 0, {"1.5"}},
    });
    expectOneAnswer("SELECT 1.5 FROM w");
}

// CAST to a decimal keeps the value as a column of that type keeps it: rounded half away from
// zero to its scale, refused with 2616 where it has more digits than the precision, and of
// that type wherever it stands.
TEST_F(ReportedTypes, CastsToADecimalRoundToItsScale) {
    expectReported({
        {"SELECT CAST(d4 AS DECIMAL(5,1)) FROM w", 484, 5, 1, {"0.3"}},
        {"SELECT CAST(e AS DECIMAL(4,0)) FROM w", 484, 4, 0, {"10"}},
        {"SELECT CAST(-e AS NUMERIC(4)) FROM w", 484, 4, 0, {"-10"}},
        {"SELECT CAST('12345678901234567890.125' AS DECIMAL(38,2)) FROM w",
         484,
         38,
         2,
         {"12345678901234567890.13"}},
        {"SELECT CAST(12345678901234567890.125 AS DECIMAL(38,2)) FROM w",
         484,
         38,
         2,
         {"12345678901234567890.13"}},
        {"SELECT CAST(d + d4 AS DECIMAL(6,2)) + 1 FROM w", 484, 7, 2, {"2.30"}},
        {"SELECT k FROM w WHERE CAST(d4 AS DECIMAL(5,1)) = 0.3", 496, 0, 0, {"1"}},
    });
    refused("SELECT CAST(123456.78 AS DECIMAL(3,0)) FROM w", 2616);
    refused("SELECT CAST(e * 100 AS DECIMAL(3,1)) FROM w", 2616);
}

// A CAST to a type no column could be defined with is refused as the definition is (3706), where
// it runs and where it is described (a prepare); one to an integer type gives what a column of
// the type keeps: a fraction rounded half away from zero, 2616 past the type's range (past 64
// bits too) - read directly, through a derived table and stored alike.
TEST_F(ReportedTypes, CastsAreDecidedAsAColumnOfTheirTypeDecides) {
    for (const char* sType : {"DECIMAL(3,5)", "DECIMAL(0,0)", "DECIMAL(39,0)", "NUMBER(40)",
                              "NUMERIC(0)", "NUMBER(*,39)", "DEC(5,-1)"}) {
        const std::string sQuery = std::string("SELECT CAST(d AS ") + sType + ") FROM w";
        for (const std::string& sStmt :
             {sQuery, "SELECT * FROM (" + sQuery + ") t", "INSERT INTO w (d) " + sQuery}) {
            refused(sStmt, 3706);
            const StatementResult described = m_engine.describe(sStmt);
            EXPECT_TRUE(described.m_bFailed) << sStmt;
            EXPECT_EQ(described.m_uErrorCode, 3706) << sStmt;
        }
    }
    const StatementResult definition = m_engine.describe("CREATE TABLE v (x DECIMAL(3,5))");
    EXPECT_EQ(definition.m_uErrorCode, 3706);
    expectReported({
        {"SELECT CAST(2.5 AS INTEGER) FROM w", 496, 0, 0, {"3"}},
        {"SELECT CAST(-e AS SMALLINT) FROM w", 500, 0, 0, {"-10"}},
        {"SELECT CAST('127.4' AS BYTEINT) FROM w", 756, 0, 0, {"127"}},
        {"SELECT CAST(d4 AS INT) FROM w", 496, 0, 0, {"0"}},
        {"SELECT CAST(9223372036854775807 AS BIGINT) FROM w", 600, 0, 0, {"9223372036854775807"}},
    });
    for (const char* sQuery : {
             "SELECT CAST(40000 AS SMALLINT) FROM w",
             "SELECT CAST(-129 AS BYTEINT) FROM w",
             "SELECT CAST(127.5 AS BYTEINT) FROM w",
             "SELECT CAST(3000000000 AS INTEGER) FROM w",
             "SELECT CAST(99999999999999999999 AS BIGINT) FROM w",
             "SELECT CAST('9223372036854775808' AS BIGINT) FROM w",
             "SELECT CAST(d4 * 1e30 AS BIGINT) FROM w",
         }) {
        refused(sQuery, 2616);
        expectOneAnswer(sQuery);
    }
    for (const char* sQuery :
         {"SELECT CAST(e AS INTEGER) FROM w", "SELECT CAST(-2.5 AS BIGINT) FROM w",
          "SELECT CAST(d + d4 AS DECIMAL(5,0)) FROM w"}) {
        expectOneAnswer(sQuery);
    }
}

// An expression of a result list is titled by the text the client wrote, whatever the server
// sends SQLite in its place.
TEST_F(ReportedTypes, ExpressionsAreTitledByTheirText) {
    struct TitleCase {
        std::string m_sQuery;
        std::vector<std::string> m_asTitles;
    };
    for (const TitleCase& c : std::vector<TitleCase>{
             {"SELECT d + d4 FROM w", {"d + d4"}},
             {"SELECT d / 2, d % 2 FROM w", {"d / 2", "d % 2"}},
             {"SELECT -d, e*-1 FROM w", {"-d", "e*-1"}},
             {"SELECT MAX(d * e), SUM(d + 1) FROM w", {"MAX(d * e)", "SUM(d + 1)"}},
             {"SELECT (d + 1), w.d FROM w", {"(d + 1)", "d"}},
             {"SELECT COALESCE(d, i), d + e AS s FROM w", {"COALESCE(d, i)", "s"}},
             {"SELECT \"d\" - 1 FROM w", {"\"d\" - 1"}},
             {"SELECT t.* FROM (SELECT d + 1, e FROM w) AS t", {"d + 1", "e"}},
             {"SELECT * FROM (SELECT d * 2 FROM w)", {"d * 2"}},
             {"SELECT d+1 FROM w UNION SELECT e FROM w", {"d+1"}},
             {"SELECT 12345678901234567890.5, -1 * -d FROM w",
              {"12345678901234567890.5", "-1 * -d"}},
             {"SELECT CASE WHEN k = 1 THEN e ELSE d END FROM w",
              {"CASE WHEN k = 1 THEN e ELSE d END"}},
             {"SELECT SUM(d) OVER x * 2 FROM w WINDOW x AS (ORDER BY k)", {"SUM(d) OVER x * 2"}},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        std::vector<std::string> asTitles;
        for (const auto& col : r.m_aColumns) {
            asTitles.push_back(col.m_sName);
        }
        EXPECT_EQ(asTitles, c.m_asTitles) << c.m_sQuery;
    }
}

// A literal of more digits than a double keeps, compared with arithmetic or a choice (=, <, IN,
// BETWEEN, HAVING, a CASE's condition, an UPDATE's WHERE), is compared by every digit; with
// integers it compares as it did.
TEST_F(ExactNumbers, LongLiteralsComparedWithExpressionsKeepEveryDigit) {
    expectExact({
        {"SELECT k FROM a WHERE h + 0.25 = 1234567890123456789.75", {"1"}},
        {"SELECT k FROM a WHERE h + 0.25 < 1234567890123456789.74 ORDER BY k", {"2", "3"}},
        {"SELECT k FROM a WHERE 1234567890123456789.74 < h + 0.25", {"1"}},
        {"SELECT k FROM a WHERE -h = -1234567890123456789.5", {"1"}},
        {"SELECT k FROM a WHERE h * 1 IN (1234567890123456789.5, 7)", {"1"}},
        {"SELECT k FROM a WHERE COALESCE(h, 0) = 1234567890123456789.5", {"1"}},
        {"SELECT k FROM a WHERE h + 0 BETWEEN 1234567890123456789.4 AND 1234567890123456789.6",
         {"1"}},
        {"SELECT k FROM a WHERE h + 0 BETWEEN 1234567890123456789.6 AND 1234567890123456789.7", {}},
        {"SELECT k FROM a GROUP BY k HAVING MAX(h) - 0 = 1234567890123456789.5", {"1"}},
        {"SELECT CASE WHEN h - 0 = 1234567890123456789.5 THEN 1 ELSE 0 END FROM a ORDER BY k",
         {"1", "0", "0"}},
        {"SELECT k FROM a WHERE e + 0.0000000000000001 = 0.1000000000000001", {"1"}},
        {"SELECT COUNT(*) FROM b WHERE i + 0 > -123456789012345678901", {"3"}},
        {"SELECT COUNT(*) FROM b WHERE f * 1 < 1.00000000000000001", {"1"}},
    });
    ok("UPDATE a SET k = 9 WHERE h + 0 = 1234567890123456789.5");
    expectExact({{"SELECT k FROM a ORDER BY k", {"2", "3", "9"}}});
}

// A number written without its whole part (.5), or with a plus (+3, +e), is the number it
// writes: decimal arithmetic takes it exactly, and a stored value stays what it was.
TEST_F(ExactNumbers, PointNumbersAndPlusSignsAreExact) {
    expectExact({
        {"SELECT h + .25 FROM a WHERE k = 1", {"1234567890123456789.75"}},
        {"SELECT k FROM a WHERE d + e + .6 = 1.7", {"1"}},
        {"SELECT h * +3 FROM a WHERE k = 1", {"3703703670370370368.5"}},
        {"SELECT +h FROM a WHERE k = 1", {"1234567890123456789.5"}},
        {"SELECT SUM(+h) FROM a WHERE k < 3", {"1234567890123456789.5000000000000000001"}},
        {"SELECT k FROM a WHERE (d + e) * +3 = 3.3", {"1"}},
    });
    ok("UPDATE a SET h = h + +0.5 WHERE k = 1");
    ok("INSERT INTO a (k, h) SELECT 4, h + .5 FROM a WHERE k = 1");
    expectExact({{"SELECT h FROM a WHERE k IN (1, 4) ORDER BY k",
                  {"1234567890123456790", "1234567890123456790.5"}}});
}

// A literal of more significant digits than a decimal holds is decided as its quoted text is,
// on every way into a column: one row or several of VALUES, a query, a bound value, UPDATE.
TEST_F(StoredValuesEngine, LongLiteralsAreStoredAlikeOnEveryPath) {
    ok("CREATE TABLE l (k INTEGER, d DECIMAL(38,20), g DECIMAL(38,0), n NUMBER)");
    struct LiteralCase {
        std::string m_sColumn;
        std::string m_sLiteral;
        std::string m_sStored;  // empty: refused with 2616
    };
    const std::string sOnes = std::string(38, '1');
    for (const LiteralCase& c : std::vector<LiteralCase>{
             {"d", "1." + sOnes, "1.11111111111111111111"},
             {"d", "-1." + sOnes, "-1.11111111111111111111"},
             {"g", nines(38) + ".4", nines(38)},
             {"g", "-" + nines(38) + ".4", "-" + nines(38)},
             {"n", sOnes + ".4", ""},
             {"g", nines(39), ""},
         }) {
        const std::string& l = c.m_sLiteral;
        const std::string sCol = c.m_sColumn;
        struct Path {
            std::string m_sSql;
            std::vector<std::vector<SqlValue>> m_aRows;
        };
        for (const Path& p : std::vector<Path>{
                 {"INSERT INTO l (k, " + sCol + ") VALUES (1, '" + l + "')", {}},
                 {"INSERT INTO l (k, " + sCol + ") VALUES (1, ?)", {{text(l)}}},
                 {"INSERT INTO l (k, " + sCol + ") VALUES (1, " + l + ")", {}},
                 {"INSERT INTO l (k, " + sCol + ") VALUES (1, " + l + "), (2, 0)", {}},
                 {"INSERT INTO l (k, " + sCol + ") SELECT 1, " + l, {}},
                 {"INSERT INTO l (" + sCol + ", k) VALUES (" + l + ", 1)", {}},
                 {"UPDATE l SET " + sCol + " = " + l + " WHERE k = 1", {}},
                 {"INSERT INTO l (k, " + sCol + ") VALUES (1, (" + l + "))", {}},
                 {"INSERT INTO l (k, " + sCol + ") SELECT 1, COALESCE(NULL, " + l + ")", {}},
                 {"INSERT INTO l (k, " + sCol + ") SELECT 1, CASE WHEN 1 = 1 THEN " + l + " END",
                  {}},
                 {"UPDATE l SET " + sCol + " = (" + l + ") WHERE k = 1", {}},
                 {"INSERT INTO l (k, " + sCol + ") SELECT 1, -(-(" + l + "))", {}},
             }) {
            ok("DELETE FROM l");
            if (p.m_sSql.starts_with("UPDATE")) {
                ok("INSERT INTO l (k) VALUES (1)");
            }
            if (c.m_sStored.empty()) {
                refused(p.m_sSql, 2616, p.m_aRows);
                continue;
            }
            const StatementResult r = run(p.m_sSql, p.m_aRows);
            ASSERT_FALSE(r.m_bFailed) << p.m_sSql << ": " << r.m_sErrorMessage;
            EXPECT_EQ(column("SELECT " + sCol + " FROM l WHERE k = 1"),
                      std::vector<std::string>{c.m_sStored})
                << p.m_sSql;
        }
    }
}

// A value read through a derived table, a common table expression (of a column list, of one
// before it), a view, a * or t.* of them, or a query in parentheses reports the type it has
// where it is computed (arithmetic in parentheses, a sum, a minimum too), whatever its value.
TEST_F(ReportedTypes, ValuesReadByEveryFormOfAQueryKeepTheirType) {
    ok("CREATE VIEW v AS SELECT d + d4 AS x, k, SUM(d) AS s FROM w GROUP BY k");
    expectReported({
        {"SELECT * FROM (SELECT d + d4 AS x FROM w) t", 484, 13, 4, {"1.3000"}},
        {"SELECT t.* FROM (SELECT d + d4 AS x FROM w) t", 484, 13, 4, {"1.3000"}},
        {"SELECT * FROM (SELECT COALESCE(d, i) AS x FROM w) t", 484, 38, 2, {"1.00"}},
        {"SELECT * FROM (SELECT MAX(d) AS x FROM w) t", 484, 10, 2, {"1.00"}},
        {"WITH c(x) AS (SELECT d + d4 FROM w) SELECT x FROM c", 484, 13, 4, {"1.3000"}},
        {"WITH c (x, y) AS (SELECT k, d * e FROM w) SELECT c.y FROM c", 484, 13, 3, {"9.500"}},
        {"WITH c AS (SELECT d AS x FROM w) SELECT MIN(x) FROM c", 484, 10, 2, {"1.00"}},
        {"WITH c AS (SELECT d + e AS x FROM w) SELECT MAX(x) FROM c", 484, 11, 2, {"10.50"}},
        {"WITH c AS (SELECT k, d + e AS x FROM w), c2 AS (SELECT k, x * 3 AS y FROM c) "
         "SELECT y FROM c2",
         484,
         14,
         2,
         {"31.50"}},
        {"SELECT (SELECT d + d4 FROM w) FROM w", 484, 13, 4, {"1.3000"}},
        {"SELECT (SELECT MAX(e) FROM w) AS m FROM w", 484, 3, 1, {"9.5"}},
        {"SELECT x FROM (SELECT (d + 1) AS x FROM w) t", 484, 11, 2, {"2.00"}},
        {"SELECT x FROM (SELECT ((d * 2)) x FROM w) t", 484, 13, 2, {"2.00"}},
        {"SELECT x FROM (SELECT SUM(d) AS x FROM w) t", 484, 38, 2, {"1.00"}},
        {"SELECT x FROM v", 484, 13, 4, {"1.3000"}},
        {"SELECT s FROM v", 484, 38, 2, {"1.00"}},
        {"SELECT v.* FROM v", 484, 13, 4, {"1.3000"}},
        {"WITH RECURSIVE c(n, x) AS (SELECT 1, d + d4 FROM w UNION ALL SELECT n + 1, x FROM c "
         "WHERE n < 2) SELECT x FROM c",
         484,
         13,
         4,
         {"1.3000", "1.3000"}},
    });
}

// Two sources with a column of one name: each item reports the type of the column its
// qualifier names, in a result list and in an aggregate's argument.
TEST_F(ReportedTypes, ColumnsOfOneNameReportTheirOwnSourcesType) {
    expectReported({
        {"SELECT u.x FROM (SELECT k, e * e AS x FROM w) t JOIN (SELECT k, d * 2 AS x FROM w) u "
         "ON t.k = u.k",
         484,
         13,
         2,
         {"2.00"}},
        {"SELECT t.x FROM (SELECT k, d * 2 AS x FROM w) u JOIN (SELECT k, e * e AS x FROM w) t "
         "ON t.k = u.k",
         484,
         6,
         2,
         {"90.25"}},
        {"SELECT MAX(w.d) FROM (SELECT k, e * e AS d FROM w) t JOIN w ON t.k = w.k",
         484,
         10,
         2,
         {"1.00"}},
    });
}

// The items of a result list after a * or t.* report their own types, as they do in front.
TEST_F(ReportedTypes, ItemsAfterAStarReportTheirOwnType) {
    struct ColumnCase {
        std::string m_sQuery;
        std::size_t m_uColumn;
        int m_nPrecision;
        int m_nScale;
        std::string m_sValue;
    };
    for (const ColumnCase& c : std::vector<ColumnCase>{
             {"SELECT *, d * 3, k, d * 0.001 FROM w", 5, 13, 2, "3.00"},
             {"SELECT *, d * 3, k, d * 0.001 FROM w", 7, 13, 5, "0.00100"},
             {"SELECT *, d * 100000000, k, d * 0.1 FROM w", 5, 20, 2, "100000000.00"},
             {"SELECT *, d * 100000000, k, d * 0.1 FROM w", 7, 11, 3, "0.100"},
             {"SELECT w.*, e + 1, s.* FROM w, (SELECT d + d4 AS x FROM w) s", 5, 5, 1, "10.5"},
             {"SELECT w.*, e + 1, s.* FROM w, (SELECT d + d4 AS x FROM w) s", 6, 13, 4, "1.3000"},
             {"SELECT s.*, w.* FROM w, (SELECT d + d4 AS x, e * 2 AS y FROM w) s", 1, 6, 1, "19.0"},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        ASSERT_LT(c.m_uColumn, r.m_aColumns.size()) << c.m_sQuery;
        const ColumnType& t = r.m_aColumns[c.m_uColumn].m_type;
        EXPECT_EQ(t.uCode, 484) << c.m_sQuery;
        EXPECT_EQ(t.uPrecision, c.m_nPrecision) << c.m_sQuery << " column " << c.m_uColumn;
        EXPECT_EQ(t.uScale, c.m_nScale) << c.m_sQuery << " column " << c.m_uColumn;
        ASSERT_EQ(r.m_aRows.size(), 1u) << c.m_sQuery;
        Writer writer;
        const auto encoded = encodeColumnValue(t, r.m_aRows[0].at(c.m_uColumn), writer);
        EXPECT_TRUE(encoded) << c.m_sQuery << ": " << encoded.error().sMessage;
        EXPECT_EQ(replied(t, r.m_aRows[0][c.m_uColumn]), c.m_sValue) << c.m_sQuery;
    }
}

// An aggregate after a * or t.*, and an aggregate or a LAG, LEAD or FIRST_VALUE over a window,
// are of their argument's type (a SUM of a DECIMAL(p,s) a DECIMAL(38,s), an AVG a NUMBER),
// whatever values they give.
TEST_F(ReportedTypes, AggregatesAfterAStarAndOverAWindowAreOfTheirArgumentsType) {
    ok("INSERT INTO w VALUES (2, 2.00, 0.5, 3, 0.25)");
    struct ColumnCase {
        std::string m_sQuery;
        std::size_t m_uColumn;
        std::uint16_t m_uCode;
        int m_nPrecision;
        int m_nScale;
        std::vector<std::string> m_aValues;
    };
    for (const ColumnCase& c : std::vector<ColumnCase>{
             {"SELECT *, SUM(d) FROM w", 5, 484, 38, 2, {"3.00"}},
             {"SELECT w.*, MAX(d4) AS m FROM w", 5, 484, 10, 4, {"0.3000"}},
             {"SELECT *, MIN(e), AVG(d) FROM w", 6, 604, 0, 0, {"1.5"}},
             {"SELECT *, MIN(e), AVG(d) FROM w", 5, 484, 3, 1, {"0.5"}},
             {"SELECT SUM(d) OVER (ORDER BY k) FROM w", 0, 484, 38, 2, {"1.00", "3.00"}},
             {"SELECT k, MAX(d4) OVER () AS m FROM w ORDER BY k",
              1,
              484,
              10,
              4,
              {"0.3000", "0.3000"}},
             {"SELECT LAG(d4) OVER (ORDER BY k) FROM w", 0, 484, 10, 4, {"-", "0.3000"}},
             {"SELECT LEAD(e, 1, 0) OVER (ORDER BY k) FROM w", 0, 484, 3, 1, {"0.5", "0.0"}},
             {"SELECT FIRST_VALUE(d) OVER x FROM w WINDOW x AS (ORDER BY k DESC)",
              0,
              484,
              10,
              2,
              {"2.00", "2.00"}},
             {"SELECT *, SUM(d * e) OVER (ORDER BY k) FROM w", 5, 484, 38, 3, {"9.500", "10.500"}},
             {"SELECT x FROM (SELECT k, SUM(d4) OVER (ORDER BY k) AS x FROM w) t",
              0,
              484,
              38,
              4,
              {"0.3000", "0.5500"}},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        ASSERT_LT(c.m_uColumn, r.m_aColumns.size()) << c.m_sQuery;
        const ColumnType& t = r.m_aColumns[c.m_uColumn].m_type;
        EXPECT_EQ(t.uCode, c.m_uCode) << c.m_sQuery << " column " << c.m_uColumn;
        if (c.m_uCode == 484) {
            EXPECT_EQ(t.uPrecision, c.m_nPrecision) << c.m_sQuery << " column " << c.m_uColumn;
            EXPECT_EQ(t.uScale, c.m_nScale) << c.m_sQuery << " column " << c.m_uColumn;
        }
        std::vector<std::string> aValues;
        for (const auto& row : r.m_aRows) {
            Writer writer;
            const auto encoded = encodeColumnValue(t, row.at(c.m_uColumn), writer);
            EXPECT_TRUE(encoded) << c.m_sQuery << ": " << encoded.error().sMessage;
            aValues.push_back(replied(t, row[c.m_uColumn]));
        }
        EXPECT_EQ(aValues, c.m_aValues) << c.m_sQuery;
    }
}

// An aggregate over a window (OVER (...) or a named window) is one operand of the arithmetic
// around it and of a sign in front of it: computed exactly and typed as that arithmetic of the
// aggregate's type, compared by worth and stored as it reads.
TEST_F(ReportedTypes, WindowAggregatesAreOperandsOfExactArithmetic) {
    ok("INSERT INTO w VALUES (2, 2.00, 0.5, 3, 0.25)");
    expectReported({
        {"SELECT SUM(d) OVER (ORDER BY k) + 1 FROM w ORDER BY k", 604, 0, 0, {"2", "4"}},
        {"SELECT -SUM(d) OVER (ORDER BY k) FROM w ORDER BY k", 484, 38, 2, {"-1.00", "-3.00"}},
        {"SELECT MAX(e) OVER () * 2 FROM w", 484, 6, 1, {"19.0", "19.0"}},
        {"SELECT 1 - SUM(d4) OVER x FROM w WINDOW x AS (ORDER BY k) ORDER BY k",
         604,
         0,
         0,
         {"0.7", "0.45"}},
        {"SELECT d / SUM(d) OVER () FROM w ORDER BY k",
         604,
         0,
         0,
         {"0.33333333333333333333333333333333333333", "0.66666666666666666666666666666666666667"}},
        {"SELECT k FROM (SELECT k, SUM(d4) OVER (ORDER BY k) * 2 AS s FROM w) x WHERE s = 1.1",
         496,
         0,
         0,
         {"2"}},
    });
    expectOneAnswer("SELECT SUM(d4) OVER (ORDER BY k) * 2 FROM w ORDER BY k");
}

// A * over NATURAL JOIN or JOIN ... USING has one column for each shared name: every column
// after it reports the type of the column it is (an aliased table's too), not of the one a
// count of every source's columns would put there; t.* keeps all of t's.
TEST_F(ReportedTypes, AStarOverAJoinOfSharedNamesReportsEachColumnsType) {
    ok("CREATE TABLE p (k INTEGER, d DECIMAL(10,2), q DECIMAL(12,5))");
    ok("INSERT INTO p VALUES (1, 1.00, 2.12345)");
    struct StarCase {
        std::string m_sQuery;
        std::vector<std::string> m_asTypes;  // per column: its type name, a DECIMAL's (p,s)
        std::vector<std::string> m_asValues;
    };
    const auto typeOf = [](const ColumnType& t) {
        return t.uCode == 484 ? "DECIMAL(" + std::to_string(t.uPrecision) + "," +
                                    std::to_string(t.uScale) + ")"
                              : t.sTypeName;
    };
    for (const StarCase& c : std::vector<StarCase>{
             {"SELECT * FROM p NATURAL JOIN (SELECT k, d4 * 2 AS x FROM w) t",
              {"INTEGER", "DECIMAL(10,2)", "DECIMAL(12,5)", "DECIMAL(13,4)"},
              {"1", "1.00", "2.12345", "0.6000"}},
             {"SELECT * FROM p AS a JOIN (SELECT k, d4 * 2 AS x FROM w) t USING (k)",
              {"INTEGER", "DECIMAL(10,2)", "DECIMAL(12,5)", "DECIMAL(13,4)"},
              {"1", "1.00", "2.12345", "0.6000"}},
             {"SELECT * FROM (SELECT k, d + 1 AS y FROM w) s NATURAL JOIN (SELECT k, d4 * 2 AS x, "
              "e * e AS z FROM w) t",
              {"INTEGER", "DECIMAL(11,2)", "DECIMAL(13,4)", "DECIMAL(6,2)"},
              {"1", "2.00", "0.6000", "90.25"}},
             {"SELECT * FROM w NATURAL JOIN p",
              {"INTEGER", "DECIMAL(10,2)", "DECIMAL(3,1)", "INTEGER", "DECIMAL(10,4)",
               "DECIMAL(12,5)"},
              {"1", "1.00", "9.5", "2", "0.3000", "2.12345"}},
             {"SELECT t.*, p.* FROM p NATURAL JOIN (SELECT k, d4 * 2 AS x FROM w) t",
              {"INTEGER", "DECIMAL(13,4)", "INTEGER", "DECIMAL(10,2)", "DECIMAL(12,5)"},
              {"1", "0.6000", "1", "1.00", "2.12345"}},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        ASSERT_EQ(r.m_aRows.size(), 1u) << c.m_sQuery;
        std::vector<std::string> asTypes;
        std::vector<std::string> asValues;
        for (std::size_t k = 0; k < r.m_aColumns.size(); ++k) {
            asTypes.push_back(typeOf(r.m_aColumns[k].m_type));
            asValues.push_back(replied(r.m_aColumns[k].m_type, r.m_aRows[0].at(k)));
        }
        EXPECT_EQ(asTypes, c.m_asTypes) << c.m_sQuery;
        EXPECT_EQ(asValues, c.m_asValues) << c.m_sQuery;
    }
}

// Arithmetic on a view's computed column is the same arithmetic on the base columns: of the
// type it derives from the column's, exact, and compared by worth, as through a derived table.
TEST_F(ReportedTypes, ArithmeticOnAViewsColumnIsThatOnItsBaseColumns) {
    ok("CREATE VIEW v AS SELECT k, d + d4 AS x, MAX(e) AS m FROM w GROUP BY k");
    expectReported({
        {"SELECT x * 2 FROM v", 484, 16, 4, {"2.6000"}},
        {"SELECT x * 2 FROM (SELECT d + d4 AS x FROM w) t", 484, 16, 4, {"2.6000"}},
        {"SELECT x + 0.00001 FROM v", 484, 15, 5, {"1.30001"}},
        {"SELECT m - x FROM v", 484, 14, 4, {"8.2000"}},
        {"SELECT -x FROM v", 484, 13, 4, {"-1.3000"}},
        {"SELECT k FROM v WHERE x * 3 = 3.9", 496, 0, 0, {"1"}},
    });
    for (const char* sQuery : {"SELECT x * 2 FROM v", "SELECT x + 0.00001 FROM v",
                               "SELECT x * 2 FROM v UNION ALL SELECT d4 * 0.001 FROM w"}) {
        expectOneAnswer(sQuery);
    }
}

// A query in parentheses as an item is titled by its text, also where its aggregate is
// brought to one form of decimals.
TEST_F(ReportedTypes, AQueryInParenthesesIsTitledByItsText) {
    for (const std::string& sQuery :
         {std::string("(SELECT MAX(d) FROM w)"), std::string("(SELECT COALESCE(d, i) FROM w)")}) {
        const StatementResult r = run("SELECT " + sQuery + " FROM w");
        ASSERT_FALSE(r.m_bFailed) << sQuery << ": " << r.m_sErrorMessage;
        ASSERT_EQ(r.m_aColumns.size(), 1u);
        EXPECT_EQ(r.m_aColumns[0].m_sName, sQuery);
    }
}

// A query that is a value, (SELECT x ...), correlated or not, is compared, ordered and computed
// with by the worth of what it selects (x a decimal column, a MIN or MAX, arithmetic), wherever it
// stands: WHERE of a query, of UPDATE and DELETE, an INSERT's query, an argument of a choice.
TEST_F(ChoiceStatements, QueriesThatAreValuesMeetByWorth) {
    // h of a by k: 1234567890123456789.5, 0.0000000000000000001, 1
    expectExact({
        {"SELECT k FROM c WHERE (SELECT h FROM a WHERE a.k = c.k) > 2", {"1"}},
        {"SELECT k FROM c WHERE (SELECT h FROM a WHERE k = 1) > 2 ORDER BY k",
         {"1", "2", "3", "4"}},
        {"SELECT k FROM c WHERE 3 < (SELECT h FROM a WHERE a.k = c.k)", {"1"}},
        {"SELECT k FROM c WHERE (SELECT MAX(h) FROM a WHERE a.k <= c.k) > 2 ORDER BY k",
         {"1", "2", "3", "4"}},
        {"SELECT k FROM b WHERE (SELECT h * 2 FROM a WHERE a.k = b.k) > 3", {"1"}},
        {"SELECT k FROM c WHERE COALESCE((SELECT h FROM a WHERE a.k = c.k), 0) > 2", {"1"}},
        {"SELECT k FROM c WHERE COALESCE((SELECT h FROM a WHERE a.k <= c.k AND a.k >= c.k), 0) > 2",
         {"1"}},
        {"SELECT k FROM b ORDER BY (SELECT h FROM a WHERE a.k = b.k) + 0 DESC", {"1", "3", "2"}},
        // the query written on a line of its own, or after a tab
        {"SELECT k FROM c WHERE (\n  SELECT h FROM a WHERE a.k = c.k) > 2", {"1"}},
        {"SELECT k FROM c WHERE (\tselect h FROM a WHERE a.k = c.k) > 2", {"1"}},
    });
    expectChanges({
        {"DELETE FROM c WHERE (SELECT h FROM a WHERE a.k = c.k) > 2",
         {"SELECT k FROM c ORDER BY k", {"2", "3", "4"}}},
        {"UPDATE c SET i = 9 WHERE (SELECT h FROM a WHERE a.k = c.k) > 2",
         {"SELECT k FROM c WHERE i = 9", {"1"}}},
        {"INSERT INTO c (k) SELECT k + 10 FROM b WHERE (SELECT h FROM a WHERE a.k = b.k) > 2",
         {"SELECT k FROM c WHERE k > 10", {"11"}}},
    });
}

// A query that is a value reports the type of what it selects, read directly, through a derived
// table or as an operand of arithmetic, whose type derives from it.
TEST_F(ReportedTypes, AQueryThatIsAValueIsOfTheTypeOfWhatItSelects) {
    expectReported({
        {"SELECT (SELECT d4 FROM w AS v WHERE v.k = w.k) FROM w", 484, 10, 4, {"0.3000"}},
        {"SELECT (SELECT MAX(d4) FROM w AS v WHERE v.k <= w.k) FROM w", 484, 10, 4, {"0.3000"}},
        {"SELECT x FROM (SELECT (SELECT MAX(d) FROM w) AS x FROM w) s", 484, 10, 2, {"1.00"}},
        {"SELECT (SELECT e FROM w AS v WHERE v.k = w.k) * 2 FROM w", 484, 6, 1, {"19.0"}},
        {"SELECT (SELECT d + d4 FROM w AS v WHERE v.k = w.k) FROM w", 484, 13, 4, {"1.3000"}},
    });
}

// CASE ... END binds as one operand of the arithmetic around it, as it does in parentheses: the
// product is computed exactly and typed as the one of (CASE ... END), not cut to the choice's
// type before it.
TEST_F(ReportedTypes, ACaseIsOneOperandOfArithmetic) {
    // the choice of e 9.5 and d is a DECIMAL(38,2); a product of it with 0.001 a NUMBER
    expectReported({
        {"SELECT CASE WHEN k = 1 THEN e ELSE d END * 0.001 FROM w", 604, 0, 0, {"0.0095"}},
        {"SELECT (CASE WHEN k = 1 THEN e ELSE d END) * 0.001 FROM w", 604, 0, 0, {"0.0095"}},
        {"SELECT 0.001 * CASE WHEN k = 1 THEN e ELSE d END FROM w", 604, 0, 0, {"0.0095"}},
        {"SELECT CASE WHEN k = 1 THEN e ELSE d END / 4 + 1 FROM w", 604, 0, 0, {"3.375"}},
        {"SELECT k FROM w WHERE CASE WHEN k = 1 THEN e ELSE d END * 0.001 = 0.0095",
         496,
         0,
         0,
         {"1"}},
    });
    ok("CREATE TABLE z (x DECIMAL(10,4))");
    ok("INSERT INTO z SELECT CASE WHEN k = 1 THEN e ELSE d END * 0.001 FROM w");
    EXPECT_EQ(column("SELECT x FROM z"), (std::vector<std::string>{"0.0095"}));
}

// SQLite's own ABS, ROUND, CEIL, CEILING, FLOOR and TRUNC, IIF and MIN or MAX of several values
// compute a decimal exactly and report the type a database gives: ABS the operand's, ROUND(x, n)
// its precision at n places (fewer than its own; half away from zero, to tens where n is
// negative), CEILING, FLOOR and TRUNC its precision at none, IIF and MIN or MAX of several the
// choice's; compared, they compare by worth, and stored, they store what they read. A form SQLite
// does not take is refused as a syntax error; TRUNC(x, n), which it lacks, cuts to n places.
TEST_F(ReportedTypes, FunctionsOfADecimalAreExact) {
    ok("CREATE TABLE q (d DECIMAL(38,2), h DECIMAL(5,3), n NUMBER)");
    ok("INSERT INTO q VALUES ('-123456789012345678901234567890123456.45', -2.675, "
       "'-0.1234567890123456789012345')");
    const std::string s36 = "123456789012345678901234567890123456";
    expectReported({
        {"SELECT ABS(d) FROM q", 484, 38, 2, {s36 + ".45"}},
        {"SELECT ABS(n) FROM q", 604, 0, 0, {"0.1234567890123456789012345"}},
        {"SELECT ROUND(d, 1) FROM q", 484, 38, 1, {"-" + s36 + ".5"}},
        {"SELECT ROUND(d) FROM q", 484, 38, 0, {"-" + s36}},
        {"SELECT ROUND(d, -2) FROM q", 484, 38, 0, {"-123456789012345678901234567890123500"}},
        {"SELECT ROUND(d, 5) FROM q", 484, 38, 2, {"-" + s36 + ".45"}},
        {"SELECT ROUND(h, 2) FROM q", 484, 5, 2, {"-2.68"}},
        {"SELECT FLOOR(d) FROM q", 484, 38, 0, {"-123456789012345678901234567890123457"}},
        {"SELECT CEILING(d) FROM q", 484, 38, 0, {"-" + s36}},
        {"SELECT CEIL(h) FROM q", 484, 5, 0, {"-2"}},
        {"SELECT TRUNC(h) FROM q", 484, 5, 0, {"-2"}},
        {"SELECT TRUNC(d, 1) FROM q", 484, 38, 1, {"-" + s36 + ".4"}},
        {"SELECT TRUNC(h, -1) FROM q", 484, 5, 0, {"0"}},
        {"SELECT ABS(h) + 1 FROM q", 484, 7, 3, {"3.675"}},
        {"SELECT IIF(k = 1, e, i) FROM w", 484, 38, 1, {"9.5"}},
        {"SELECT MAX(e, 10) FROM w", 484, 38, 1, {"10.0"}},
        {"SELECT MIN(d, 0.5) FROM w", 484, 38, 2, {"0.50"}},
        {"SELECT k FROM w WHERE MIN(e, 10) < 9.75", 496, 0, 0, {"1"}},
        {"SELECT k FROM w WHERE ROUND(e * 10, -1) = 100", 496, 0, 0, {"1"}},
    });
    ok("CREATE TABLE r (h DECIMAL(5,2), d DECIMAL(38,0))");
    ok("INSERT INTO r SELECT ROUND(h, 2), FLOOR(d) FROM q");
    EXPECT_EQ(column("SELECT h FROM r"), (std::vector<std::string>{"-2.68"}));
    EXPECT_EQ(column("SELECT d FROM r"),
              (std::vector<std::string>{"-123456789012345678901234567890123457"}));
    // a table of a function's name stays one
    ok("CREATE TABLE round (x DECIMAL(5,1))");
    ok("INSERT INTO round (x) VALUES (-1.25)");
    EXPECT_EQ(column("SELECT ROUND(x) FROM round"), (std::vector<std::string>{"-1"}));
    refused("SELECT TRUNCATE(d, 1) FROM q", 3706);
    refused("SELECT IIF(k = 1, e, 'none') FROM w", 3800);
}

// MOD(x, y) is x % y: of decimals exact and of the larger scale (at 38 digits, which every
// remainder fits), its divisor checked for zero; of integers an integer, of floats SQLite's mod().
// SIGN is an INTEGER, and POWER, SQRT and the other functions SQLite computes in floating point,
// a CAST to a FLOAT and a SUM of floats are FLOATs wherever they stand (alone, in arithmetic, a
// choice or a compound), never a decimal type that would cut their digits.
TEST_F(ReportedTypes, RemaindersSignsAndFloatingFunctionsAreOfTheirTypes) {
    ok("CREATE TABLE q (g DECIMAL(38,0), h DECIMAL(38,19), n NUMBER, f FLOAT)");
    ok("INSERT INTO q VALUES ('12345678901234567890123456789012345678', "
       "'1234567890123456789.5', '-0.1234567890123456789012345', 1.5)");
    const std::string sRoot = "0.5477225575051661";  // of d4 0.3
    expectReported({
        {"SELECT MOD(g, 7) FROM q", 484, 38, 0, {"2"}},
        {"SELECT g % 7 FROM q", 484, 38, 0, {"2"}},
        {"SELECT MOD(h, 2) FROM q", 484, 38, 19, {"1.5000000000000000000"}},
        {"SELECT MOD(-h, 0.4) FROM q", 484, 38, 19, {"-0.3000000000000000000"}},
        {"SELECT MOD(d, 0.3) FROM w", 484, 38, 2, {"0.10"}},
        {"SELECT MOD(e, 2) FROM w", 484, 38, 1, {"1.5"}},
        {"SELECT MOD(g, 7) + 1 FROM q", 604, 0, 0, {"3"}},
        {"SELECT k FROM w WHERE MOD(e, 2) = 1.5", 496, 0, 0, {"1"}},
        {"SELECT MOD(i, 2) FROM w", 496, 0, 0, {"0"}},
        {"SELECT MOD(f, 2) FROM q", 480, 0, 0, {"1.5"}},
        {"SELECT SIGN(n) FROM q", 496, 0, 0, {"-1"}},
        {"SELECT SIGN(d) + d FROM w", 484, 13, 2, {"2.00"}},
        {"SELECT POWER(d, 2) + d FROM w", 480, 0, 0, {"2"}},
        {"SELECT SQRT(d4) FROM w WHERE k = 0", 480, 0, 0, {}},
        {"SELECT COALESCE(SQRT(d4), d) FROM w", 480, 0, 0, {sRoot}},
        {"SELECT d FROM w UNION ALL SELECT SQRT(d4) FROM w", 480, 0, 0, {"1", sRoot}},
        {"SELECT i FROM w UNION ALL SELECT SQRT(d4) FROM w", 480, 0, 0, {"2", sRoot}},
        {"SELECT CAST(d AS FLOAT) + d FROM w", 480, 0, 0, {"2"}},
        {"SELECT d - CAST(i AS REAL) FROM w", 480, 0, 0, {"-1"}},
        {"SELECT SUM(f) + 1.25 FROM q", 480, 0, 0, {"2.75"}},
        {"SELECT SUM(f) FROM q WHERE f < 0", 480, 0, 0, {"-"}},
    });
    refused("SELECT MOD(d, 0) FROM w", 2618);
    refused("SELECT MOD(d, d - d) FROM w", 2618);
    for (const char* sQuery :
         {"SELECT MOD(h, 2) FROM q", "SELECT MOD(d, 0.3) FROM w", "SELECT POWER(d, 2) + d FROM w",
          "SELECT i FROM w UNION ALL SELECT SQRT(d4) FROM w"}) {
        expectOneAnswer(sQuery);
    }
}

// A marker in arithmetic takes the scale of the decimal it is computed with (as a literal of that
// kind), with 38 digits, and is of a NUMBER beside integers alone, whatever value is bound: the
// type is the same for a bound decimal, integer or float, a bound decimal keeps every digit, and a
// value of more whole digits than the decimal has computes. The value computed is brought to the
// scale its column reports (a bound value of more places than the decimal's too, and a marker
// among a choice's values): what the statement reads is what it compares and stores.
TEST_F(ReportedTypes, AMarkerInArithmeticIsTypedByWhatItIsComputedWith) {
    struct MarkerCase {
        std::string m_sQuery;
        SqlValue m_bound;
        std::uint16_t m_uCode;
        int m_nPrecision;
        int m_nScale;
        std::string m_sValue;
    };
    for (const MarkerCase& c : std::vector<MarkerCase>{
             {"SELECT d + ? FROM w", text("0.25"), 484, 38, 2, "1.25"},
             {"SELECT d + ? FROM w", SqlValue(0.25), 484, 38, 2, "1.25"},
             {"SELECT d + ? FROM w", SqlValue(std::int64_t{2}), 484, 38, 2, "3.00"},
             {"SELECT ? * e FROM w", text("0.5"), 484, 38, 2, "4.75"},
             {"SELECT ? * 0.5", SqlValue(std::int64_t{2}), 484, 38, 2, "1.00"},
             {"SELECT 0.5 * ?", text("2"), 484, 38, 2, "1.00"},
             {"SELECT ? + 0.5", SqlValue(std::int64_t{20}), 484, 38, 1, "20.5"},
             {"SELECT e + ? FROM w", SqlValue(std::int64_t{100}), 484, 38, 1, "109.5"},
             {"SELECT e - ? FROM w", SqlValue(std::int64_t{-9223372036854775807}), 484, 38, 1,
              "9223372036854775816.5"},
             {"SELECT ? * e FROM w", text("1234567890123456789012345678901234"), 484, 38, 2,
              "11728394956172839495617283949561723.00"},
             {"SELECT ? * 2 FROM w", text("1.25"), 604, 0, 0, "2.5"},
             {"SELECT ? * 2 FROM w", SqlValue(std::int64_t{3}), 604, 0, 0, "6"},
             {"SELECT ? * 2 FROM w", text("12345678901234567890.123456789"), 604, 0, 0,
              "24691357802469135780.246913578"},
             {"SELECT d + ? FROM w", text("0.255"), 484, 38, 2, "1.26"},
             {"SELECT ? + d FROM w", text("-0.255"), 484, 38, 2, "0.75"},
             {"SELECT ? * e FROM w", SqlValue(0.125), 484, 38, 2, "1.19"},
             {"SELECT CASE WHEN k = 2 THEN d ELSE ? END FROM w", text("0.255"), 484, 38, 2, "0.26"},
         }) {
        const StatementResult r = run(c.m_sQuery, {{c.m_bound}});
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        ASSERT_EQ(r.m_aRows.size(), 1u) << c.m_sQuery;
        const ColumnType& t = r.m_aColumns.at(0).m_type;
        EXPECT_EQ(t.uCode, c.m_uCode) << c.m_sQuery << " " << shown(c.m_bound);
        if (c.m_uCode == 484) {
            EXPECT_EQ(t.uPrecision, c.m_nPrecision) << c.m_sQuery;
            EXPECT_EQ(t.uScale, c.m_nScale) << c.m_sQuery;
        }
        EXPECT_EQ(replied(t, r.m_aRows[0].at(0)), c.m_sValue)
            << c.m_sQuery << " " << shown(c.m_bound);
        EXPECT_EQ(worth(textOf(r.m_aRows[0].at(0))), worth(c.m_sValue))
            << c.m_sQuery << " " << shown(c.m_bound);
    }
    // compared and stored, the value is the one read
    const std::vector<std::vector<SqlValue>> aBound{{text("0.255")}};
    EXPECT_EQ(run("SELECT k FROM w WHERE d + ? = 1.26", aBound).m_aRows.size(), 1u);
    EXPECT_EQ(run("SELECT k FROM w WHERE d + ? = 1.255", aBound).m_aRows.size(), 0u);
    ok("CREATE TABLE kept (n NUMBER)");
    ok("INSERT INTO kept SELECT d + ? FROM w", aBound);
    ok("INSERT INTO kept SELECT COALESCE(NULL, ?, d) FROM w", aBound);
    EXPECT_EQ(column("SELECT n FROM kept"), (std::vector<std::string>{"1.26", "0.26"}));
    // a value past 38 digits is refused where it is computed; one past what a column holds
    // where it is stored, as a literal of that value is
    refused("SELECT ? * e FROM w", 2616, {{text("12345678901234567890123456789012345678")}});
    const std::vector<std::vector<SqlValue>> aHundred{{SqlValue(std::int64_t{100})}};
    EXPECT_EQ(run("SELECT k FROM w WHERE e + ? > 100", aHundred).m_aRows.size(), 1u);
    ok("UPDATE w SET d = e + ?", aHundred);
    EXPECT_EQ(column("SELECT d FROM w"), (std::vector<std::string>{"109.50"}));
    ok("INSERT INTO w (k, d) VALUES (2, ? * 0.5)", {{SqlValue(std::int64_t{7})}});
    EXPECT_EQ(column("SELECT d FROM w WHERE k = 2"), (std::vector<std::string>{"3.50"}));
    for (const char* sStore : {"INSERT INTO w (k, d) VALUES (3, ? * 0.5)",
                               "UPDATE w SET d = ? * 0.5", "UPDATE w SET e = e + ?"}) {
        refused(sStore, 2616, {{SqlValue(std::int64_t{1'000'000'000'000})}});
    }
    ASSERT_FALSE(m_engine
                     .defineProcedure("CREATE PROCEDURE half (IN a INTEGER, OUT r DECIMAL(10,2)) "
                                      "BEGIN SET r = a * 0.5; END;")
                     .m_bFailed);
    const StatementResult call = run("CALL half(2, r)");
    ASSERT_FALSE(call.m_bFailed) << call.m_sErrorMessage;
    ASSERT_EQ(call.m_aRows.size(), 1u);
    EXPECT_EQ(replied(call.m_aColumns.at(0).m_type, call.m_aRows[0].at(0)), "1.00");
}

// A date moves by whole days within the calendar (leap days, month and year ends, the years 1
// to 9999), and two dates are the days between them; what is no date, or a day past the
// calendar, is refused as an invalid date.
TEST(TestDbStoredValues, DatesMoveByDaysWithinTheCalendar) {
    struct DaysCase {
        SqlValue date;
        std::int64_t nDays;
        std::string sAfter;  // the date, or "error:CODE"
    };
    for (const DaysCase& c : std::vector<DaysCase>{
             {text("2024-02-28"), 1, "2024-02-29"},
             {text("2023-02-28"), 1, "2023-03-01"},
             {text("2024-12-31"), 1, "2025-01-01"},
             {text("2025-01-01"), -1, "2024-12-31"},
             {text("2000-03-01"), -1, "2000-02-29"},
             {text("1900-03-01"), -1, "1900-02-28"},
             {text("2024-01-05"), 366, "2025-01-05"},
             {text("2024-01-05"), 0, "2024-01-05"},
             {std::int64_t{1240105}, 1, "2024-01-06"},
             {text("0001-01-01"), -1, "error:2665"},
             {text("9999-12-31"), 1, "error:2665"},
             {text("0001-01-01"), 3652058, "9999-12-31"},
             {text("2024-01-05"), std::numeric_limits<std::int64_t>::max(), "error:2665"},
             {text("2023-02-29"), 1, "error:2665"},
             {text("2024-01-05 10:00:00"), 1, "error:2665"},
         }) {
        SCOPED_TRACE(shown(c.date) + " + " + std::to_string(c.nDays));
        const auto after = dateAfterDays(c.date, c.nDays);
        EXPECT_EQ(after ? *after : "error:" + std::to_string(after.error().uCode), c.sAfter);
    }
    EXPECT_EQ(daysBetween(text("2024-01-05"), text("2025-01-05")), 366);
    EXPECT_EQ(daysBetween(text("2024-03-01"), text("2024-02-28")), -2);
    EXPECT_EQ(daysBetween(text("0001-01-01"), text("9999-12-31")), 3652058);
    EXPECT_EQ(daysBetween(std::int64_t{1240105}, text("2024-01-05")), 0);
    EXPECT_EQ(daysBetween(text("2024-02-30"), text("2024-01-05")).error().uCode, kErrInvalidDate);
}

// A CAST gives the value a column of its type keeps of the value, or the column's refusal: a
// date of the calendar, a finite float, a string cut to its length, a time of day; a decimal
// becomes text at its scale, a timestamp's day a date and a date's midnight a timestamp. Each
// CAST is of its type.
TEST_F(ReportedTypes, CastsGiveWhatAColumnOfTheirTypeKeeps) {
    ok("CREATE TABLE m (k INTEGER, dt DATE, ts TIMESTAMP(0), t6 TIMESTAMP(6))");
    ok("INSERT INTO m VALUES (1, '2024-01-05', '2024-01-05 10:00:00', '2024-01-05 10:00:00.5')");
    expectTyped({
        {"SELECT CAST('2024-02-29' AS DATE) FROM w", 752, "2024-02-29"},
        {"SELECT CAST(' 2024-02-29 ' AS DATE) FROM w", 752, "2024-02-29"},
        {"SELECT CAST('2024-01-05 10:00:00' AS TIMESTAMP(0)) FROM w", 764, "2024-01-05 10:00:00"},
        {"SELECT CAST('10:00:00.123' AS TIME(2)) FROM w", 760, "10:00:00.12"},
        {"SELECT CAST('1.5' AS FLOAT) FROM w", 480, "1.5"},
        {"SELECT CAST('abcd' AS VARCHAR(3)) FROM w", 448, "abc"},
        {"SELECT CAST('ab' AS CHAR(3)) FROM w", 452, "ab"},
        {"SELECT CAST(d AS VARCHAR(10)) FROM w", 448, "1.00"},
        {"SELECT CAST(e * 2 AS VARCHAR(10)) FROM w", 448, "19.0"},
        {"SELECT CAST(d4 AS CHAR(8)) FROM w", 452, "0.3000"},
        {"SELECT CAST(i AS VARCHAR(5)) FROM w", 448, "2"},
        {"SELECT CAST(dt AS VARCHAR(12)) FROM m", 448, "2024-01-05"},
        {"SELECT CAST(ts AS DATE) FROM m", 752, "2024-01-05"},
        {"SELECT CAST(t6 AS TIME(1)) FROM m", 760, "10:00:00.5"},
        {"SELECT CAST(dt AS TIMESTAMP(0)) FROM m", 764, "2024-01-05 00:00:00"},
    });
    EXPECT_EQ(column("SELECT k FROM m WHERE CAST(ts AS DATE) = dt"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(column("SELECT k FROM m WHERE CAST(t6 AS DATE) = DATE '2024-01-05'"),
              (std::vector<std::string>{"1"}));
    for (const auto& [sQuery, uCode] : std::vector<std::pair<const char*, std::uint16_t>>{
             {"SELECT CAST('2023-02-29' AS DATE) FROM w", 2665},
             {"SELECT CAST('2024-13-01' AS DATE) FROM w", 2665},
             {"SELECT CAST('24:00:00' AS TIME(0)) FROM w", 6761},
             {"SELECT CAST('2024-01-05 10:60:00' AS TIMESTAMP(0)) FROM w", 6760},
             {"SELECT CAST('nan' AS FLOAT) FROM w", 2620},
             {"SELECT CAST('inf' AS FLOAT) FROM w", 2620},
             {"SELECT CAST(1e308 * 10 AS FLOAT) FROM w", 2616},
             {"SELECT CAST('abc' AS INTERVAL DAY) FROM w", 2620},
         }) {
        refused(sQuery, uCode);
    }
}

// What a CAST gives is what an INSERT of the same value into a column of the type stores, or
// the same refusal.
TEST_F(ReportedTypes, ACastAndAnInsertOfOneValueGetOneAnswer) {
    const auto answer = [](const StatementResult& r) {
        return r.m_bFailed             ? "error:" + std::to_string(r.m_uErrorCode)
               : r.m_aRows.size() != 1 ? std::string("rows:") + std::to_string(r.m_aRows.size())
                                       : shown(r.m_aRows[0].at(0));
    };
    for (const auto& [sType, sValue] : std::vector<std::pair<std::string, std::string>>{
             {"DATE", "'2024-02-29'"},
             {"DATE", "'2023-02-29'"},
             {"DATE", "1240105"},
             {"TIME(0)", "'23:59:59.9'"},
             {"TIME(0)", "'12:60:00'"},
             {"TIMESTAMP(2)", "'2024-01-05 10:11:12.345'"},
             {"FLOAT", "'nan'"},
             {"FLOAT", "'1e400'"},
             {"FLOAT", "2.5"},
             {"VARCHAR(3)", "'abcd'"},
             {"CHAR(3)", "'ab  '"},
             {"INTERVAL HOUR(2)", "'100'"},
             {"INTERVAL DAY(2) TO SECOND(0)", "'1 02:00:00'"},
             {"SMALLINT", "'32767.5'"},
         }) {
        SCOPED_TRACE(sType + " <- " + sValue);
        ok("DROP TABLE IF EXISTS kept");
        ok("CREATE TABLE kept (x " + sType + ")");
        const StatementResult inserted = run("INSERT INTO kept VALUES (" + sValue + ")");
        const StatementResult stored = inserted.m_bFailed ? inserted : run("SELECT x FROM kept");
        EXPECT_EQ(answer(run("SELECT CAST(" + sValue + " AS " + sType + ") FROM w")),
                  answer(stored));
    }
}

// A DATE plus or minus whole days is a DATE, and a DATE minus a DATE the INTEGER of days
// between them, wherever the arithmetic stands; a day past the calendar is refused as an
// invalid date, and arithmetic a database does not define on dates, times, timestamps and
// intervals (and the interval arithmetic the test database does not compute) with 5407.
TEST_F(StoredValuesEngine, DateArithmeticCountsDays) {
    ok("CREATE TABLE m (k INTEGER, dt DATE, d2 DATE, ts TIMESTAMP(0), tm TIME(0), n INTEGER, "
       "iv INTERVAL DAY(2), dm DECIMAL(5,2))");
    ok("INSERT INTO m VALUES (1, '2024-02-28', '2024-01-05', '2024-01-05 10:00:00', '10:00:00', "
       "3, '2', 1.50)");
    expectTyped({
        {"SELECT dt + 1 FROM m", 752, "2024-02-29"},
        {"SELECT 2 + dt FROM m", 752, "2024-03-01"},
        {"SELECT dt + n FROM m", 752, "2024-03-02"},
        {"SELECT dt - 59 FROM m", 752, "2023-12-31"},
        {"SELECT dt + -1 FROM m", 752, "2024-02-27"},
        {"SELECT dt - d2 FROM m", 496, "54"},
        {"SELECT d2 - dt FROM m", 496, "-54"},
        {"SELECT (dt + 2) - dt FROM m", 496, "2"},
        {"SELECT (dt - d2) * 2 FROM m", 496, "108"},
        {"SELECT CAST('2024-12-31' AS DATE) + 1 FROM m", 752, "2025-01-01"},
        {"SELECT DATE '2024-12-31' + 1 FROM m", 752, "2025-01-01"},
    });
    EXPECT_EQ(column("SELECT k FROM m WHERE dt + 1 = DATE '2024-02-29'"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(column("SELECT k FROM m WHERE dt - d2 > 50"), (std::vector<std::string>{"1"}));
    ok("UPDATE m SET d2 = dt + 2");
    EXPECT_EQ(column("SELECT d2 FROM m"), (std::vector<std::string>{"2024-03-01"}));
    const StatementResult bound = run("SELECT dt + ? FROM m", {{SqlValue(std::int64_t{3})}});
    ASSERT_FALSE(bound.m_bFailed) << bound.m_sErrorMessage;
    EXPECT_EQ(textOf(bound.m_aRows.at(0).at(0)), "2024-03-02");
    for (const auto& [sQuery, uCode] : std::vector<std::pair<const char*, std::uint16_t>>{
             {"SELECT CAST('9999-12-31' AS DATE) + 1 FROM m", 2665},
             {"SELECT CAST('0001-01-01' AS DATE) - 1 FROM m", 2665},
             {"SELECT ts + 1 FROM m", 5407},
             {"SELECT ts - ts FROM m", 5407},
             {"SELECT tm + 1 FROM m", 5407},
             {"SELECT dt * 2 FROM m", 5407},
             {"SELECT dt / 2 FROM m", 5407},
             {"SELECT -dt FROM m", 5407},
             {"SELECT dt + 1.5 FROM m", 5407},
             {"SELECT dt + dm FROM m", 5407},
             {"SELECT 1 - dt FROM m", 5407},
             {"SELECT dt + d2 FROM m", 5407},
             {"SELECT dt + iv FROM m", 5407},
             {"SELECT iv + iv FROM m", 5407},
             {"SELECT k FROM m WHERE ts + 1 > ts", 5407},
             {"UPDATE m SET k = tm * 2", 5407},
         }) {
        refused(sQuery, uCode);
    }
    refused("SELECT dt + ? FROM m", 5407, {{text("1.5")}});
    // a date's text where its type is not known (bound to a marker) is a string of no number
    refused("SELECT ? + 1 FROM m", 2620, {{text("2024-01-05")}});
    refused("SELECT k FROM m WHERE ? - 1 > 0", 2620, {{text("2024-01-05")}});
}

// The standard literals of dates and times are values of their type (a timestamp's and a
// time's precision the digits of their fraction), refused as a column of the type refuses
// them; EXTRACT gives a field of a date, time or timestamp, and x MOD y is the remainder.
TEST_F(StoredValuesEngine, StandardLiteralsExtractAndModAreUnderstood) {
    ok("CREATE TABLE m (k INTEGER, dt DATE, ts TIMESTAMP(2), i INTEGER, d DECIMAL(5,2))");
    ok("INSERT INTO m VALUES (1, '2024-01-05', '2024-02-29 10:11:12.34', 7, 7.50)");
    struct LiteralCase {
        const char* m_sQuery;
        std::uint16_t m_uCode;
        int m_nScale;  // of a TIME or TIMESTAMP
        std::string m_sValue;
    };
    for (const LiteralCase& c : std::vector<LiteralCase>{
             {"SELECT DATE '2024-02-29' FROM m", 752, 0, "2024-02-29"},
             {"SELECT TIMESTAMP '2024-01-05 10:00:00' FROM m", 764, 0, "2024-01-05 10:00:00"},
             {"SELECT TIMESTAMP '2024-01-05 10:00:00.50' FROM m", 764, 2, "2024-01-05 10:00:00.50"},
             {"SELECT TIME '10:00:00' FROM m", 760, 0, "10:00:00"},
             {"SELECT TIME '10:00:00+01:00' FROM m", 768, 0, "10:00:00+01:00"},
             {"SELECT EXTRACT(YEAR FROM dt) FROM m", 496, 0, "2024"},
             {"SELECT EXTRACT(DAY FROM dt) FROM m", 496, 0, "5"},
             {"SELECT EXTRACT(MONTH FROM ts) FROM m", 496, 0, "2"},
             {"SELECT EXTRACT(MINUTE FROM ts) FROM m", 496, 0, "11"},
             {"SELECT EXTRACT(SECOND FROM ts) FROM m", 484, 6, "12.34"},
             {"SELECT EXTRACT(YEAR FROM dt + 366) FROM m", 496, 0, "2025"},
             {"SELECT i MOD 4 FROM m", 496, 0, "3"},
             {"SELECT (i + 1) MOD 3 FROM m", 496, 0, "2"},
             {"SELECT d MOD 2 FROM m", 484, 2, "1.5"},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        ASSERT_EQ(r.m_aRows.size(), 1u) << c.m_sQuery;
        const ColumnType& t = r.m_aColumns.at(0).m_type;
        EXPECT_EQ(t.uCode, c.m_uCode) << c.m_sQuery;
        EXPECT_EQ(t.uScale, c.m_nScale) << c.m_sQuery;
        EXPECT_EQ(textOf(r.m_aRows[0].at(0)), c.m_sValue) << c.m_sQuery;
    }
    EXPECT_EQ(column("SELECT k FROM m WHERE dt = DATE '2024-01-05'"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(column("SELECT k FROM m WHERE i MOD 2 = 1 AND EXTRACT(YEAR FROM ts) = 2024"),
              (std::vector<std::string>{"1"}));
    ok("INSERT INTO m (k, dt) VALUES (2, DATE '2024-03-01')");
    EXPECT_EQ(column("SELECT dt FROM m WHERE k = 2"), (std::vector<std::string>{"2024-03-01"}));
    refused("SELECT DATE '2023-02-29' FROM m", 2665);
    refused("SELECT TIME '24:00:00' FROM m", 6761);
    refused("SELECT i MOD 0 FROM m", 2618);
    refused("SELECT EXTRACT(HOUR FROM dt) FROM m", 5407);
}

// A marker alone as an item of a query's result list is of the type the client described for
// the value bound to it, under its own title, and its value is what that type holds of it (an
// invalid date refused as a column of DATE refuses it); a value described as a character type is
// typed by its value. Each request's description counts, for the markers of every statement.
TEST_F(StoredValuesEngine, AMarkerAloneIsOfTheTypeItsValueWasDescribedWith) {
    struct DescribedCase {
        std::string m_sQuery;
        BindField m_field;  // {raw code, code, bytes, precision, scale}
        SqlValue m_bound;
        std::uint16_t m_uCode;
        int m_nPrecision;  // of a DECIMAL
        int m_nScale;      // of a DECIMAL, TIME or TIMESTAMP
        std::string m_sValue;
    };
    for (const DescribedCase& c : std::vector<DescribedCase>{
             {"SELECT ?", {753, 752, 4, 0, 0}, text("2024-01-05"), 752, 0, 0, "2024-01-05"},
             {"SELECT ?", {749, 748, 10, 0, 0}, text("2024-01-05"), 752, 0, 0, "2024-01-05"},
             {"SELECT ?",
              {765, 764, 26, 0, 0},
              text("2024-01-05 10:00:00.500000"),
              764,
              0,
              6,
              "2024-01-05 10:00:00.500000"},
             {"SELECT ?",
              {765, 764, 19, 0, 0},
              text("2024-01-05 10:00:00"),
              764,
              0,
              0,
              "2024-01-05 10:00:00"},
             {"SELECT ?",
              {769, 768, 14, 0, 0},
              text("10:00:00+01:00"),
              768,
              0,
              0,
              "10:00:00+01:00"},
             {"SELECT ?", {485, 484, 4, 5, 2}, text("1.50"), 484, 5, 2, "1.50"},
             {"SELECT (?) AS v", {485, 484, 8, 18, 0}, text("-7"), 484, 18, 0, "-7"},
             {"SELECT ?", {605, 604, 0, 40, 0}, text("1.25"), 604, 0, 0, "1.25"},
             {"SEL ?", {601, 600, 8, 0, 0}, SqlValue(std::int64_t{5}), 600, 0, 0, "5"},
             {"SELECT ?", {501, 500, 2, 0, 0}, SqlValue(std::int64_t{5}), 500, 0, 0, "5"},
             {"SELECT ?", {449, 448, 10, 0, 0}, text("abc"), 448, 0, 0, "abc"},
         }) {
        SCOPED_TRACE(c.m_sQuery + " " + std::to_string(c.m_field.uRawType));
        m_engine.setBoundFields({c.m_field});
        const StatementResult r = run(c.m_sQuery, {{c.m_bound}});
        ASSERT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
        ASSERT_EQ(r.m_aRows.size(), 1u);
        const ColumnType& t = r.m_aColumns.at(0).m_type;
        EXPECT_EQ(t.uCode, c.m_uCode);
        EXPECT_EQ(t.uScale, c.m_nScale);
        if (c.m_uCode == 484) {
            EXPECT_EQ(t.uPrecision, c.m_nPrecision);
        }
        EXPECT_EQ(replied(t, r.m_aRows[0].at(0)), c.m_sValue);
        EXPECT_EQ(r.m_aColumns[0].m_sName, c.m_sQuery.ends_with("AS v") ? "v" : "?");
    }
    // the markers of a later statement of the request are the row's later fields
    m_engine.setBoundFields({{497, 496, 4, 0, 0}, {753, 752, 4, 0, 0}});
    const StatementResult second =
        run("SELECT ?; SELECT ?, 1", {{SqlValue(std::int64_t{1}), text("2024-01-05")}});
    ASSERT_FALSE(second.m_bFailed) << second.m_sErrorMessage;
    EXPECT_EQ(second.m_aColumns.at(0).m_type.uCode, 752);
    EXPECT_EQ(second.m_aColumns.at(1).m_type.uCode, 496);
    m_engine.setBoundFields({{749, 748, 10, 0, 0}});
    refused("SELECT ?", 2665, {{text("2023-02-29")}});
}

// A marker in arithmetic computes as the type the client described for its value: an INTEGER's
// or SMALLINT's arithmetic with INTEGERs is an INTEGER, refused past 32 bits wherever it stands
// (a BIGINT's is a BIGINT), and a DATE moves by days; a TIMESTAMP plus days is refused as the
// column's is. The item keeps its written title.
TEST_F(StoredValuesEngine, AMarkerInArithmeticComputesAsItsDescribedType) {
    ok("CREATE TABLE t (k INTEGER, i INTEGER)");
    ok("INSERT INTO t VALUES (1, 2147483647)");
    const BindField integer{497, 496, 4, 0, 0};
    const BindField smallint{501, 500, 2, 0, 0};
    const BindField bigint{601, 600, 8, 0, 0};
    const BindField date{753, 752, 4, 0, 0};
    const BindField timestamp{765, 764, 19, 0, 0};
    struct ArithmeticCase {
        std::string m_sQuery;
        std::vector<BindField> m_aFields;
        std::vector<SqlValue> m_aBound;
        std::string m_sValue;  // or "error:CODE"
    };
    const SqlValue one(std::int64_t{1});
    for (const ArithmeticCase& c : std::vector<ArithmeticCase>{
             {"SELECT i + ? FROM t", {integer}, {one}, "error:2616"},
             {"SELECT ? + i FROM t", {smallint}, {one}, "error:2616"},
             {"SELECT i - ? FROM t", {integer}, {one}, "2147483646"},
             {"SELECT i + ? FROM t", {bigint}, {one}, "2147483648"},
             {"SELECT ? * ? FROM t",
              {integer, integer},
              {SqlValue(std::int64_t{65536}), SqlValue(std::int64_t{65536})},
              "error:2616"},
             {"SELECT -? FROM t", {integer}, {SqlValue(std::int64_t{-2147483648})}, "error:2616"},
             {"SELECT k FROM t WHERE i + ? > 0", {integer}, {one}, "error:2616"},
             {"SELECT ? + 1 FROM t", {date}, {text("2024-02-28")}, "2024-02-29"},
             {"SELECT ? - 1 FROM t", {date}, {text("2024-01-01")}, "2023-12-31"},
             {"SELECT ? + 1 FROM t", {timestamp}, {text("2024-01-05 10:00:00")}, "error:5407"},
         }) {
        SCOPED_TRACE(c.m_sQuery);
        m_engine.setBoundFields(c.m_aFields);
        const StatementResult r = run(c.m_sQuery, {c.m_aBound});
        ASSERT_EQ(r.m_bFailed             ? "error:" + std::to_string(r.m_uErrorCode)
                  : r.m_aRows.size() == 1 ? replied(r.m_aColumns.at(0).m_type, r.m_aRows[0].at(0))
                                          : "rows:" + std::to_string(r.m_aRows.size()),
                  c.m_sValue);
    }
    m_engine.setBoundFields({date});
    const StatementResult moved = run("SELECT ? + 1 FROM t", {{text("2024-02-28")}});
    ASSERT_FALSE(moved.m_bFailed) << moved.m_sErrorMessage;
    EXPECT_EQ(moved.m_aColumns.at(0).m_type.uCode, 752);
    EXPECT_EQ(moved.m_aColumns[0].m_sName, "? + 1");
    // beside a decimal, an INTEGER is the DECIMAL(10,0) it converts to
    ok("CREATE TABLE m (e DECIMAL(3,2))");
    ok("INSERT INTO m VALUES (0.50)");
    m_engine.setBoundFields({integer});
    const StatementResult decimal = run("SELECT e + ? FROM m", {{SqlValue(std::int64_t{100})}});
    ASSERT_FALSE(decimal.m_bFailed) << decimal.m_sErrorMessage;
    EXPECT_EQ(decimal.m_aColumns.at(0).m_type.uCode, 484);
    EXPECT_EQ(decimal.m_aColumns[0].m_type.uPrecision, 13);
    EXPECT_EQ(replied(decimal.m_aColumns[0].m_type, decimal.m_aRows.at(0).at(0)), "100.50");
    refused("UPDATE t SET i = i + ?", 2616, {{one}});
    EXPECT_EQ(column("SELECT i FROM t"), (std::vector<std::string>{"2147483647"}));
    // a procedure's body computes with its parameters, not with the request's descriptions
    ASSERT_FALSE(m_engine
                     .defineProcedure("CREATE PROCEDURE add_up (IN a INTEGER, INOUT r "
                                      "DECIMAL(10,2)) BEGIN SET r = r + a; END;")
                     .m_bFailed);
    m_engine.setBoundFields({integer, {449, 448, 10, 0, 0}});
    const StatementResult call =
        run("CALL add_up(?, ?)", {{SqlValue(std::int64_t{7}), text("2.5")}});
    ASSERT_FALSE(call.m_bFailed) << call.m_sErrorMessage;
    EXPECT_EQ(replied(call.m_aColumns.at(0).m_type, call.m_aRows.at(0).at(0)), "9.50");
}

// UPPER and LOWER are of their argument's type and length, whatever their values' length, as a
// CAST to a character type is of the length it names; TRIM and SUBSTR are a VARCHAR of their
// argument's length, and a concatenation a VARCHAR of its parts' lengths added. Of an argument
// that is no string they are typed by their values.
TEST_F(StoredValuesEngine, CaseFunctionsAndCastsReportTheirTypesLength) {
    ok("CREATE TABLE m (k INTEGER, ch CHAR(5), s VARCHAR(20))");
    ok("INSERT INTO m VALUES (1, 'ab', 'abc')");
    for (const auto& [sQuery, uCode, uLength] :
         std::vector<std::tuple<const char*, std::uint16_t, std::uint64_t>>{
             {"SELECT UPPER(ch) FROM m", 452, 5},
             {"SELECT LOWER(s) AS x FROM m", 448, 20},
             {"SELECT CAST(s AS VARCHAR(30)) FROM m", 448, 30},
             {"SELECT CAST(k AS CHAR(7)) FROM m", 452, 7},
             {"SELECT TRIM(ch) FROM m", 448, 5},
             {"SELECT SUBSTR(s, 2, 1) FROM m", 448, 20},
             {"SELECT SUBSTRING(s FROM 2) FROM m", 448, 20},
             {"SELECT s || 'x' FROM m", 448, 21},
             {"SELECT ch || '\xC3\xA9''' || s AS j FROM m", 448, 27},
             {"SELECT UPPER(s || ch) FROM m", 448, 25},
             {"SELECT UPPER(k) FROM m", 448, 1},
             {"SELECT s || k FROM m", 448, 4},
         }) {
        const StatementResult r = run(sQuery);
        ASSERT_FALSE(r.m_bFailed) << sQuery << ": " << r.m_sErrorMessage;
        EXPECT_EQ(r.m_aColumns.at(0).m_type.uCode, uCode) << sQuery;
        EXPECT_EQ(r.m_aColumns.at(0).m_type.uLength, uLength) << sQuery;
    }
    EXPECT_EQ(column("SELECT UPPER(ch) FROM m"), (std::vector<std::string>{"AB"}));
}

// A string operand of arithmetic is the number it reads as, and one that reads as no number
// (a literal or a column, either side, signed too, wherever the arithmetic stands) is refused
// with 2620 as storing it in a number column is; NULL computed with a value is a NULL of that
// value's type (a DATE's days).
TEST_F(StoredValuesEngine, StringsAndNullsInArithmeticAreWhatADatabaseMakesOfThem) {
    ok("CREATE TABLE m (k INTEGER, dt DATE, d DECIMAL(5,2), s VARCHAR(10), f FLOAT, b BIGINT)");
    ok("INSERT INTO m VALUES (3, '2024-01-05', 1.50, 'abc', 1.5, 5)");
    for (const char* sQuery :
         {"SELECT 'abc' * k FROM m", "SELECT k - 'abc' FROM m", "SELECT s * 2 FROM m",
          "SELECT -'abc' FROM m", "SELECT - s FROM m", "SELECT '2024-01-05' + 1 FROM m",
          "SELECT k FROM m WHERE 'abc' * k = 0", "UPDATE m SET k = k + 'x'"}) {
        refused(sQuery, 2620);
    }
    expectTyped({
        {"SELECT '2' * k FROM m", 496, "6"},
        {"SELECT dt + NULL FROM m", 752, ""},
        {"SELECT NULL + dt FROM m", 752, ""},
        {"SELECT dt - NULL FROM m", 752, ""},
        {"SELECT d + NULL FROM m", 484, ""},
        {"SELECT NULL / d FROM m", 484, ""},
        {"SELECT f * NULL FROM m", 480, ""},
        {"SELECT b + NULL FROM m", 600, ""},
    });
    const StatementResult r = run("SELECT d - NULL FROM m");
    ASSERT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
    EXPECT_EQ(r.m_aColumns.at(0).m_type.uPrecision, 5);
    EXPECT_EQ(r.m_aColumns[0].m_type.uScale, 2);
}

// A DECIMAL stored into a character column is its text at its scale, a TIMESTAMP stored into a
// DATE its day and a DATE into a TIMESTAMP its midnight, as a CAST converts them, on every way
// into the column: a literal of VALUES (of its written digits), a column or arithmetic of an
// INSERT's query (behind a WITH too), a query that is a value, the SET of an UPDATE, a bound value.
TEST_F(StoredValuesEngine, AValueStoredIntoAnotherTypeIsConvertedAsACastConvertsIt) {
    ok("CREATE TABLE t (d DECIMAL(10,2), ts TIMESTAMP(0), dt DATE)");
    ok("INSERT INTO t VALUES (9.00, '2024-01-05 10:00:00', '2024-01-05')");
    ok("CREATE TABLE v (k INTEGER, s VARCHAR(20), c CHAR(8), x DATE, y TIMESTAMP(0), "
       "d DECIMAL(5,2))");
    ok("INSERT INTO v (k, d) VALUES (0, 1.5)");
    struct PathCase {
        int m_nKey;  // of the row the statement stores
        std::string m_sStore;
        std::vector<std::vector<SqlValue>> m_aBound;
        std::string m_sColumn;
        std::string m_sValue;
    };
    for (const PathCase& c : std::vector<PathCase>{
             {1, "INSERT INTO v (k, s) VALUES (1, 9.00)", {}, "s", "9.00"},
             {2, "INSERT INTO v (k, s) VALUES (2, ?)", {{text("9.00")}}, "s", "9.00"},
             {3, "INSERT INTO v (k, s) SELECT 3, d FROM t", {}, "s", "9.00"},
             {4, "INSERT INTO v (k, c) SELECT 4, d + 0 FROM t", {}, "c", "9.00"},
             {5, "INSERT INTO v (k, s) VALUES (5, (SELECT d FROM t))", {}, "s", "9.00"},
             {6,
              "WITH w AS (SELECT d FROM t) INSERT INTO v (k, s) SELECT 6, d FROM w",
              {},
              "s",
              "9.00"},
             {7, "INSERT INTO v (k, s) VALUES (7, -0.50)", {}, "s", "-0.50"},
             {8, "INSERT INTO v (k, x) SELECT 8, ts FROM t", {}, "x", "2024-01-05"},
             {9, "INSERT INTO v (k, y) SELECT 9, dt FROM t", {}, "y", "2024-01-05 00:00:00"},
             {10,
              "INSERT INTO v (k, x) VALUES (10, TIMESTAMP '2024-01-05 10:00:00')",
              {},
              "x",
              "2024-01-05"},
             {0, "UPDATE v AS z SET s = z.d WHERE z.k = 0", {}, "s", "1.50"},
         }) {
        SCOPED_TRACE(c.m_sStore);
        ok(c.m_sStore, c.m_aBound);
        EXPECT_EQ(column("SELECT " + c.m_sColumn + " FROM v WHERE k = " + std::to_string(c.m_nKey)),
                  (std::vector<std::string>{c.m_sValue}));
    }
    // a bound value, of the type the request described its field with
    m_engine.setBoundFields({{765, 764, 19, 0, 0}});  // a TIMESTAMP(0)
    ok("INSERT INTO v (k, x) VALUES (11, ?)", {{text("2024-01-05 10:00:00")}});
    m_engine.setBoundFields({});
    EXPECT_EQ(column("SELECT x FROM v WHERE k = 11"), (std::vector<std::string>{"2024-01-05"}));
}

// A byte string is no number: as an operand of arithmetic, written, of a column or bound, it is
// refused as a string of no number is (2620), wherever the arithmetic stands; SQLite would read
// its bytes as text and give 1 of X'31', 0 of X'41'.
TEST_F(StoredValuesEngine, BytesInArithmeticAreRefused) {
    ok("CREATE TABLE m (k INTEGER, d DECIMAL(5,2), f FLOAT, vb VARBYTE(4), bt BYTE(1))");
    ok("INSERT INTO m VALUES (3, 1.50, 1.5, X'31', X'41')");
    for (const char* sQuery :
         {"SELECT X'41' + 1 FROM m", "SELECT k * X'31' FROM m", "SELECT d - X'31' FROM m",
          "SELECT f / X'31' FROM m", "SELECT vb + 1 FROM m", "SELECT 2 * bt FROM m",
          "SELECT -vb FROM m", "SELECT - X'31' FROM m", "SELECT k + '0000002a'xb FROM m",
          "SELECT k FROM m WHERE vb + 0 = 1", "UPDATE m SET k = k + vb",
          "INSERT INTO m (k) SELECT k + bt FROM m", "SELECT X'31' % k FROM m"}) {
        refused(sQuery, 2620);
    }
    refused("SELECT k + ? FROM m", 2620, {{Bytes{0x31}}});
}

// Beside a DATE, a character literal that is a date is a DATE (dt - '2024-01-01' is the INTEGER
// of days between), and a NULL is whole days (dt - NULL a DATE). A literal of no date stays
// refused with 5407, and so does DATE + DATE.
TEST_F(StoredValuesEngine, ADateLiteralOrANullBesideADateIsADate) {
    ok("CREATE TABLE m (k INTEGER, dt DATE)");
    ok("INSERT INTO m VALUES (1, '2024-01-05')");
    expectTyped({
        {"SELECT dt - '2024-01-01' FROM m", 496, "4"},
        {"SELECT '2024-01-10' - dt FROM m", 496, "5"},
        {"SELECT dt - ' 2023-12-31 ' FROM m", 496, "5"},
        {"SELECT (dt - '2024-01-01') * 2 FROM m", 496, "8"},
        {"SELECT dt - NULL FROM m", 752, ""},
        {"SELECT NULL + dt FROM m", 752, ""},
    });
    EXPECT_EQ(column("SELECT k FROM m WHERE dt - '2024-01-01' = 4"),
              (std::vector<std::string>{"1"}));
    ok("UPDATE m SET k = dt - '2024-01-02'");
    EXPECT_EQ(column("SELECT k FROM m"), (std::vector<std::string>{"3"}));
    for (const char* sQuery :
         {"SELECT dt - 'abc' FROM m", "SELECT dt + '2024-01-01' FROM m",
          "SELECT '2024-01-01' + dt FROM m", "SELECT dt - '2023-02-29' FROM m",
          "SELECT dt * NULL FROM m", "SELECT NULL / dt FROM m", "SELECT 'abc' - dt FROM m"}) {
        refused(sQuery, 5407);
    }
}

// A value stored into a column that converts it (a DECIMAL into a character type, a TIMESTAMP
// into a DATE) is converted in every row of a VALUES of several rows as in a VALUES of one: each
// row's values are of their own types (a literal's of its digits).
TEST_F(StoredValuesEngine, AValueOfVALUESOfSeveralRowsIsStoredAsInAVALUESOfOne) {
    ok("CREATE TABLE t (d DECIMAL(10,2))");
    ok("INSERT INTO t VALUES (9.00)");
    ok("CREATE TABLE v (k INTEGER, s VARCHAR(20), c CHAR(8), x DATE, d DECIMAL(5,2))");
    struct RowsCase {
        const char* m_sColumn;
        const char* m_sValue;
        const char* m_sStored;
    };
    int nKey = 0;  // the first of the case's three rows; a fourth of NULL follows them
    for (const RowsCase& c : std::vector<RowsCase>{
             {"s", "9.00", "9.00"},
             {"c", "-0.50", "-0.50"},
             {"c", "10.000", "10.000"},
             {"s", "7", "7"},
             {"s", "'x'", "x"},
             {"s", "2.5e0", "2.5"},
             {"s", "NULL", "-"},
             {"s", "(SELECT d FROM t)", "9.00"},
             {"s", "CAST(1.5 AS DECIMAL(5,2))", "1.50"},
             {"s", "2.50 * 2", "5.00"},
             {"x", "TIMESTAMP '2024-01-05 10:00:00'", "2024-01-05"},
             {"d", "1.005", "1.01"},
         }) {
        const std::string sColumn = c.m_sColumn;
        const auto row = [&](int nOffset) {
            return "(" + std::to_string(nKey + nOffset) + ", " + c.m_sValue + ")";
        };
        const std::string sInto = "INSERT INTO v (k, " + sColumn + ") VALUES ";
        SCOPED_TRACE(sInto + c.m_sValue);
        ok(sInto + row(0));
        ok(sInto + row(1) + ", " + row(2) + ", (" + std::to_string(nKey + 3) + ", NULL)");
        EXPECT_EQ(column("SELECT " + sColumn + " FROM v WHERE k >= " + std::to_string(nKey) +
                         " AND k < " + std::to_string(nKey + 3) + " ORDER BY k"),
                  (std::vector<std::string>(3, c.m_sStored)));
        nKey += 4;
    }
}

// A CHAR is concatenated with its blanks, as a database keeps them ('ab' of a CHAR(5) is
// 'ab   '), wherever the concatenation stands; a VARCHAR without any.
TEST_F(StoredValuesEngine, ACharInAConcatenationKeepsItsBlanks) {
    ok("CREATE TABLE m (k INTEGER, ch CHAR(5), s VARCHAR(10), c3 CHAR(3))");
    ok("INSERT INTO m VALUES (1, 'ab', 'cd', '\xC3\xA9')");
    expectTyped({
        {"SELECT ch || 'x' FROM m", 448, "ab   x"},
        {"SELECT 'x' || ch FROM m", 448, "xab   "},
        {"SELECT ch || s || c3 FROM m", 448, "ab   cd\xC3\xA9  "},
        {"SELECT m.ch || 'x' AS v FROM m", 448, "ab   x"},
        {"SELECT (ch) || 'x' FROM m", 448, "ab   x"},
        {"SELECT CAST(s AS CHAR(4)) || 'x' FROM m", 448, "cd  x"},
        {"SELECT s || 'x' FROM m", 448, "cdx"},
        {"SELECT (SELECT ch || '|' FROM m) FROM m", 448, "ab   |"},
    });
    const StatementResult r = run("SELECT ch || 'x' FROM m");
    ASSERT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
    EXPECT_EQ(r.m_aColumns.at(0).m_type.uLength, 6u);
    EXPECT_EQ(r.m_aColumns[0].m_sName, "ch || 'x'");
    EXPECT_EQ(column("SELECT k FROM m WHERE ch || 'x' = 'ab   x'"),
              (std::vector<std::string>{"1"}));
    ok("UPDATE m SET s = ch || 'x'");
    EXPECT_EQ(column("SELECT s FROM m"), (std::vector<std::string>{"ab   x"}));
    ok("INSERT INTO m (k, ch) VALUES (2, NULL)");
    EXPECT_EQ(column("SELECT ch || 'x' FROM m WHERE k = 2"), (std::vector<std::string>{"-"}));
}
// An aggregate with a FILTER is of the type it has without one: SUM(d) of a DECIMAL(5,2) a
// DECIMAL(38,2), MAX(d) a DECIMAL(5,2), also over a window; SQLite's values would type it as a
// FLOAT or a VARCHAR.
TEST_F(StoredValuesEngine, AnAggregateWithAFilterIsOfTheTypeItHasWithoutOne) {
    ok("CREATE TABLE m (k INTEGER, d DECIMAL(5,2), s VARCHAR(10), dt DATE)");
    ok("INSERT INTO m VALUES (1, 1.25, 'ab', '2024-01-05')");
    ok("INSERT INTO m VALUES (2, 2.50, 'cd', '2024-01-06')");
    for (const char* sAggregate : {"SUM(d)", "MAX(d)", "MIN(s)", "AVG(d)", "MAX(dt)", "COUNT(d)"}) {
        const std::string sPlain = std::string("SELECT ") + sAggregate + " FROM m";
        const std::string sFiltered =
            std::string("SELECT ") + sAggregate + " FILTER (WHERE k > 0) AS v FROM m";
        const std::string sWindowed =
            std::string("SELECT ") + sAggregate +
            " FILTER (WHERE k > 0) OVER () FROM m WHERE k = 1";  // typed alike
        const StatementResult plain = run(sPlain);
        ASSERT_FALSE(plain.m_bFailed) << sPlain << ": " << plain.m_sErrorMessage;
        for (const std::string& sQuery : {sFiltered, sWindowed}) {
            const StatementResult r = run(sQuery);
            ASSERT_FALSE(r.m_bFailed) << sQuery << ": " << r.m_sErrorMessage;
            const ColumnType& want = plain.m_aColumns.at(0).m_type;
            const ColumnType& got = r.m_aColumns.at(0).m_type;
            EXPECT_EQ(got.uCode, want.uCode) << sQuery;
            EXPECT_EQ(got.uPrecision, want.uPrecision) << sQuery;
            EXPECT_EQ(got.uScale, want.uScale) << sQuery;
            EXPECT_EQ(got.uLength, want.uLength) << sQuery;
        }
        EXPECT_EQ(column(sFiltered), column(sPlain)) << sFiltered;
    }
}

// SQLite's hints to its planner are no functions of the database: a call of one is refused as a
// syntax error wherever it stands, where SQLite gave its argument as a value of no type (a
// decimal a VARCHAR); a name that is no call stays a name.
TEST_F(StoredValuesEngine, SqlitesPlannerHintsAreRefused) {
    ok("CREATE TABLE m (k INTEGER, d DECIMAL(5,2), likely INTEGER)");
    ok("INSERT INTO m VALUES (1, 1.25, 2)");
    for (const char* sQuery :
         {"SELECT LIKELY(d) FROM m", "SELECT unlikely(d) + 1 FROM m",
          "SELECT k FROM m WHERE LIKELY(k = 1)", "SELECT k FROM m WHERE likelihood(k = 1, 0.5)",
          "UPDATE m SET k = 2 WHERE UNLIKELY (k = 1)"}) {
        refused(sQuery, 3706);
    }
    EXPECT_EQ(column("SELECT likely FROM m"), (std::vector<std::string>{"2"}));
}

// A DEFAULT that is an expression is stored as an INSERT of the expression stores it: rounded to
// the column's scale, refused where the column cannot hold it.
TEST_F(StoredValuesEngine, ADefaultExpressionIsStoredAsAnInsertOfItIs) {
    ok("CREATE TABLE t (k INTEGER, e DECIMAL(5,2) DEFAULT (1.0 / 3), f DECIMAL(5,1) DEFAULT "
       "(1.25 + 0) NOT NULL, g INTEGER DEFAULT (2.5 * 1), c CHAR(3) DEFAULT ('ab' || '  '))");
    ok("INSERT INTO t (k) VALUES (1)");
    ok("INSERT INTO t VALUES (2, 1.0 / 3, 1.25 + 0, 2.5 * 1, 'ab' || '  ')");
    expectColumns({
        {"SELECT e FROM t ORDER BY k", {"0.33", "0.33"}},
        {"SELECT f FROM t ORDER BY k", {"1.3", "1.3"}},
        {"SELECT g FROM t ORDER BY k", {"3", "3"}},
        {"SELECT k FROM t WHERE e = 0.33 AND f = 1.3 AND g = 3 AND c = 'ab'", {"1", "2"}},
        {"SELECT e * 3 FROM t ORDER BY k", {"0.99", "0.99"}},
    });
    ok("CREATE TABLE u (k INTEGER, d DECIMAL(4,2) DEFAULT (99.99 + 0.005))");
    refused("INSERT INTO u (k) VALUES (1)", 2616);
    refused("INSERT INTO u VALUES (1, 99.99 + 0.005)", 2616);
}
// A CAST to a character type that is a part of a concatenation adds its length to the other
// parts', as a column of its type does: the concatenation is not of the CAST's type.
TEST_F(StoredValuesEngine, ACastInAConcatenationAddsItsLength) {
    ok("CREATE TABLE m (k INTEGER, i INTEGER, d DECIMAL(5,2))");
    ok("INSERT INTO m VALUES (1, 7, 1.50)");
    struct LengthCase {
        const char* m_sQuery;
        std::uint64_t m_uLength;
        const char* m_sValue;
    };
    for (const LengthCase& c : std::vector<LengthCase>{
             {"SELECT CAST(i AS VARCHAR(5)) || 'x' FROM m", 6, "7x"},
             {"SELECT CAST(i AS VARCHAR(5)) || 'x' AS v FROM m", 6, "7x"},
             {"SELECT 'ab' || CAST(i AS VARCHAR(5)) FROM m", 7, "ab7"},
             {"SELECT CAST(d AS VARCHAR(8)) || CAST(i AS CHAR(2)) FROM m", 10, "1.507 "},
             {"SELECT CAST(7 AS VARCHAR(5)) || 'x'", 6, "7x"},
         }) {
        const StatementResult r = run(c.m_sQuery);
        ASSERT_FALSE(r.m_bFailed) << c.m_sQuery << ": " << r.m_sErrorMessage;
        EXPECT_EQ(r.m_aColumns.at(0).m_type.uCode, 448) << c.m_sQuery;
        EXPECT_EQ(r.m_aColumns[0].m_type.uLength, c.m_uLength) << c.m_sQuery;
        EXPECT_EQ(textOf(r.m_aRows.at(0).at(0)), c.m_sValue) << c.m_sQuery;
    }
}

// AVG of decimals is their exact sum divided by their count, rounded once: the quotients d / 3
// of 1.00, 1.00 and 2.00 (each of 38 places) average 0.444...4 (4/9 to 38 places), where a sum
// rounded to 38 digits first gave ...3 in the last place.
TEST_F(StoredValuesEngine, AnAverageOfDecimalsIsRoundedOnce) {
    ok("CREATE TABLE m (k INTEGER, d DECIMAL(5,2))");
    ok("INSERT INTO m VALUES (1, 1.00), (2, 1.00), (3, 2.00)");
    const std::string sFours = "0." + std::string(38, '4');
    expectColumns({
        {"SELECT AVG(d / 3) FROM m", {sFours}},
        {"SELECT AVG(d / 3) OVER () FROM m", {sFours, sFours, sFours}},
        {"SELECT AVG(d / 3) FILTER (WHERE k > 0) FROM m", {sFours}},
        {"SELECT SUM(d / 3) FROM m", {"1." + std::string(37, '3')}},
        {"SELECT AVG(d) FROM m", {"1." + std::string(37, '3')}},
    });
}
// A column of a compound of INTERSECT or EXCEPT that no arm declares a type for is typed as the
// UNION of its arms types it, by the values of every arm, whatever rows the compound keeps
// (none too), where its own rows typed it (an INTEGER of none).
TEST_F(StoredValuesEngine, AnIntersectOrExceptIsTypedAsAUnionOfItsArms) {
    ok("CREATE TABLE m (k INTEGER, i INTEGER, f FLOAT, s VARCHAR(10))");
    ok("INSERT INTO m VALUES (1, 7, 1.5, 'ab'), (2, 8, 2.5, 'cd')");
    for (const char* sArms :
         {"SELECT i * 2 FROM m # SELECT f * 2 FROM m", "SELECT 'ab' FROM m # SELECT 'ab' FROM m",
          "SELECT f * 2 FROM m # SELECT i * 2 FROM m",
          "SELECT NULL FROM m # SELECT s || 'x' FROM m",
          "SELECT k, f * 2 FROM m # SELECT k, f * 2 FROM m WHERE k = 1"}) {
        std::string sUnion = sArms;
        sUnion.replace(sUnion.find('#'), 1, "UNION");
        const StatementResult u = run(sUnion);
        ASSERT_FALSE(u.m_bFailed) << sUnion << ": " << u.m_sErrorMessage;
        for (const char* sOperator : {"INTERSECT", "EXCEPT"}) {
            std::string sQuery = sArms;
            sQuery.replace(sQuery.find('#'), 1, sOperator);
            const StatementResult r = run(sQuery);
            ASSERT_FALSE(r.m_bFailed) << sQuery << ": " << r.m_sErrorMessage;
            const ColumnType& want = u.m_aColumns.back().m_type;
            const ColumnType& got = r.m_aColumns.back().m_type;
            EXPECT_EQ(got.uCode, want.uCode) << sQuery;
            EXPECT_EQ(got.uLength, want.uLength) << sQuery;
        }
    }
}

// A byte string is no number and no moment, whatever its bytes read as as text (X'31' is no 1),
// and a number is no byte string: the rules refuse each in the other's column with 2620, the
// refusal of a value of no number; a string still reads as bytes.
TEST(TestDbStoredValues, BytesAndNumbersAreNoValuesOfEachOthersColumns) {
    const Bytes one{0x31};
    const Bytes date{0x32, 0x30, 0x32, 0x34, 0x2D, 0x30, 0x31, 0x2D, 0x30, 0x35};  // 2024-01-05
    const Bytes time{0x31, 0x32, 0x3A, 0x30, 0x30, 0x3A, 0x30, 0x30};              // 12:00:00
    Bytes stamp = date;
    stamp.push_back(0x20);
    stamp.insert(stamp.end(), time.begin(), time.end());
    expectOutcomes({
        {"BYTEINT", one, "error:2620"},
        {"SMALLINT", one, "error:2620"},
        {"INTEGER", one, "error:2620"},
        {"BIGINT", one, "error:2620"},
        {"DECIMAL(5,2)", one, "error:2620"},
        {"NUMBER", one, "error:2620"},
        {"FLOAT", one, "error:2620"},
        {"DATE", date, "error:2620"},
        {"TIME(0)", time, "error:2620"},
        {"TIMESTAMP(0)", stamp, "error:2620"},
        {"TIMESTAMP(0) WITH TIME ZONE", stamp, "error:2620"},
        {"INTERVAL DAY", one, "error:2620"},
        {"VARBYTE(4)", std::int64_t{5}, "error:2620"},
        {"BYTE(4)", std::int64_t{-2}, "error:2620"},
        {"VARBYTE(4)", 1.5, "error:2620"},
        {"VARBYTE(4)", text("1.5"), "bytes:312E35"},
        {"INTEGER", text("1"), "int:1"},
    });
    const auto integer = parseDeclaredType("INTEGER");
    ASSERT_TRUE(integer);
    EXPECT_EQ(storedValue(*integer, Bytes{0x41, 0x0A}, LongStrings::Cut).error().sMessage,
              "The format or data contains a bad character: X'410A'");
}

// A byte string stored into a number, DATE, TIME, TIMESTAMP or INTERVAL column is refused with
// 2620 on every way in (a literal of either form, a bound value, a row of several, a query's
// value, an UPDATE, a CAST, a DEFAULT), whatever its bytes read as; so is a number stored into a
// BYTE or VARBYTE column. Nothing of a refused statement stays.
TEST_F(StoredValuesEngine, BytesAndNumbersAreRefusedInEachOthersColumnsOnEveryWayIn) {
    ok("CREATE TABLE t (id INTEGER, k INTEGER, bi BYTEINT, si SMALLINT, b BIGINT, d DECIMAL(5,2), "
       "n NUMBER, "
       "f FLOAT, dt DATE, tm TIME(0), ts TIMESTAMP(0), iv INTERVAL DAY, vb VARBYTE(20), "
       "bt BYTE(4))");
    ok("CREATE TABLE src (x VARBYTE(30), k INTEGER, d DECIMAL(5,2), f FLOAT)");
    ok("INSERT INTO t (id) VALUES (0)");
    struct Target {
        const char* sColumn;
        const char* sType;
        const char* sText;  // a value of the column, whose bytes are stored
    };
    for (const Target& c : std::vector<Target>{
             {"k", "INTEGER", "1"},
             {"bi", "BYTEINT", "1"},
             {"si", "SMALLINT", "1"},
             {"b", "BIGINT", "1"},
             {"d", "DECIMAL(5,2)", "1.5"},
             {"n", "NUMBER", "1.5"},
             {"f", "FLOAT", "1.5"},
             {"dt", "DATE", "2024-01-05"},
             {"tm", "TIME(0)", "12:00:00"},
             {"ts", "TIMESTAMP(0)", "2024-01-05 12:00:00"},
             {"iv", "INTERVAL DAY", "5"},
         }) {
        const std::string sColumn = c.sColumn;
        const Bytes aby(c.sText, c.sText + std::strlen(c.sText));
        const std::string sHex = hexOf(aby);
        ok("DELETE FROM src");
        ok("INSERT INTO src (x) VALUES (X'" + sHex + "')");
        for (const std::string& sSql : {
                 "INSERT INTO t (id, " + sColumn + ") VALUES (1, X'" + sHex + "')",
                 "INSERT INTO t (id, " + sColumn + ") VALUES (1, '" + sHex + "'xb)",
                 "INSERT INTO t (id, " + sColumn + ") VALUES (1, NULL), (2, X'" + sHex + "')",
                 "INSERT INTO t (id, " + sColumn + ") SELECT 1, x FROM src",
                 "UPDATE t SET " + sColumn + " = X'" + sHex + "'",
                 "UPDATE t SET " + sColumn + " = (SELECT x FROM src)",
                 "SELECT CAST(x AS " + std::string(c.sType) + ") FROM src",
             }) {
            refused(sSql, 2620);
        }
        refused("INSERT INTO t (id, " + sColumn + ") VALUES (1, ?)", 2620, {{aby}});
        refused("UPDATE t SET " + sColumn + " = ?", 2620, {{aby}});
        ok("CREATE TABLE u (k INTEGER, c " + std::string(c.sType) + " DEFAULT X'" + sHex + "')");
        refused("INSERT INTO u (k) VALUES (1)", 2620);
        ok("DROP TABLE u");
    }
    ok("DELETE FROM src");
    ok("INSERT INTO src VALUES (NULL, 5, 1.50, 1.5)");
    for (const char* sColumn : {"vb", "bt"}) {
        const std::string sCol = sColumn;
        for (const std::string& sSql : {
                 "INSERT INTO t (id, " + sCol + ") VALUES (1, 5)",
                 "INSERT INTO t (id, " + sCol + ") VALUES (1, -2)",
                 "INSERT INTO t (id, " + sCol + ") VALUES (1, 1.5)",
                 "INSERT INTO t (id, " + sCol + ") VALUES (1, 1e3)",
                 "INSERT INTO t (id, " + sCol + ") VALUES (1, X'31'), (2, 5)",
                 "INSERT INTO t (id, " + sCol + ") SELECT 1, k FROM src",
                 "INSERT INTO t (id, " + sCol + ") SELECT 1, d FROM src",
                 "INSERT INTO t (id, " + sCol + ") SELECT 1, f FROM src",
                 "INSERT INTO t (id, " + sCol + ") SELECT 1, k * 2 FROM src",
                 "UPDATE t SET " + sCol + " = id",
                 "UPDATE t SET " + sCol + " = (SELECT d FROM src)",
             }) {
            refused(sSql, 2620);
        }
        refused("INSERT INTO t (id, " + sCol + ") VALUES (1, ?)", 2620, {{std::int64_t{5}}});
        refused("UPDATE t SET " + sCol + " = ?", 2620, {{1.5}});
        m_engine.setBoundFields({{485, 484, 4, 5, 2}});  // a DECIMAL(5,2), bound as its text
        refused("INSERT INTO t (id, " + sCol + ") VALUES (1, ?)", 2620, {{text("1.50")}});
        m_engine.setBoundFields({});
        ok("CREATE TABLE u (k INTEGER, c VARBYTE(4) DEFAULT 5)");
        refused("INSERT INTO u (k) VALUES (1)", 2620);
        ok("DROP TABLE u");
    }
    EXPECT_EQ(column("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(column("SELECT id FROM t WHERE COALESCE(k, bi, si, b, d, n, f, dt, tm, ts, iv, vb, "
                     "bt) IS NULL"),
              (std::vector<std::string>{"0"}));
    // the bytes of a string stay what a byte column takes
    ok("UPDATE t SET vb = 'ab', bt = (SELECT x FROM src)");
}

// A NULL of no type beside a DATE is whole days, as an integer or a marker is, in either order
// and in parentheses: DATE - NULL and DATE + NULL are DATEs, NULL - DATE is refused as 1 - DATE
// is; a NULL of a type is of its type (DATE - CAST(NULL AS DATE) the INTEGER of days between).
TEST_F(StoredValuesEngine, AnUntypedNullBesideADateIsWholeDaysAsAMarkerIs) {
    ok("CREATE TABLE m (k INTEGER, dt DATE)");
    ok("INSERT INTO m VALUES (1, '2024-01-05')");
    struct NullCase {
        const char* m_sExpression;
        bool m_bMarker;           // a marker bound with NULL in place of the written NULL
        std::uint16_t m_uResult;  // the type code, or the refusal
    };
    for (const NullCase& c : std::vector<NullCase>{
             {"dt - NULL", false, 752},
             {"dt - (NULL)", false, 752},
             {"DATE '2024-01-01' - NULL", false, 752},
             {"dt - ?", true, 752},
             {"NULL + dt", false, 752},
             {"? + dt", true, 752},
             {"dt - CAST(NULL AS DATE)", false, 496},
             {"CAST(NULL AS DATE) - dt", false, 496},
             {"dt - CAST(NULL AS INTEGER)", false, 752},
             {"NULL - dt", false, 5407},
             {"(NULL) - dt", false, 5407},
             {"NULL - DATE '2024-01-01'", false, 5407},
             {"? - dt", true, 5407},
             {"1 - dt", false, 5407},
         }) {
        const std::string sQuery = std::string("SELECT ") + c.m_sExpression + " FROM m";
        std::vector<std::vector<SqlValue>> aRows;
        if (c.m_bMarker) {
            aRows.push_back({SqlValue{}});
        }
        if (c.m_uResult == 5407) {
            refused(sQuery, 5407, aRows);
            continue;
        }
        const StatementResult r = run(sQuery, aRows);
        ASSERT_FALSE(r.m_bFailed) << sQuery << ": " << r.m_sErrorMessage;
        EXPECT_EQ(r.m_aColumns.at(0).m_type.uCode, c.m_uResult) << sQuery;
        EXPECT_TRUE(std::holds_alternative<SqlNull>(r.m_aRows.at(0).at(0))) << sQuery;
    }
}

// ALTER TABLE ... ADD of a column whose DEFAULT is a constant expression gives it the value a
// CREATE TABLE's column of that DEFAULT gives a row, in the rows the table holds and in those
// that come (SQLite takes no expression there); one the column cannot hold is refused where a
// row takes it, with the code an INSERT of it gets. An expression that reads the clock or a
// column stays refused (3706).
TEST_F(StoredValuesEngine, AnAddedColumnsDefaultExpressionIsStoredAsACreatedOnesIs) {
    struct DefaultCase {
        const char* m_sType;
        const char* m_sExpression;
        const char* m_sKept;
    };
    int nTable = 0;
    for (const DefaultCase& c : std::vector<DefaultCase>{
             {"DECIMAL(5,2)", "1.0 / 3", "0.33"},
             {"DECIMAL(5,1)", "1.25 + 0", "1.3"},
             {"INTEGER", "2.5 * 1", "3"},
             {"INTEGER", "-(2 * 3)", "-6"},
             {"FLOAT", "1.0 / 4", "0.25"},
             {"CHAR(3)", "'ab' || '  '", "ab"},
             {"VARCHAR(5)", "'it''s' || ''", "it's"},
             {"DATE", "DATE '2024-01-05' + 1", "2024-01-06"},
             {"INTEGER", "NULL", "-"},
         }) {
        const std::string sAdded = "a" + std::to_string(++nTable);
        const std::string sCreated = "c" + std::to_string(nTable);
        const std::string sDefault = std::string(c.m_sType) + " DEFAULT (" + c.m_sExpression + ")";
        SCOPED_TRACE(sDefault);
        ok("CREATE TABLE " + sCreated + " (k INTEGER, v " + sDefault + ")");
        ok("INSERT INTO " + sCreated + " (k) VALUES (1)");
        ok("CREATE TABLE " + sAdded + " (k INTEGER)");
        ok("INSERT INTO " + sAdded + " (k) VALUES (1)");
        ok("ALTER TABLE " + sAdded + " ADD v " + sDefault);
        ok("INSERT INTO " + sAdded + " (k) VALUES (2)");
        EXPECT_EQ(column("SELECT v FROM " + sCreated), (std::vector<std::string>{c.m_sKept}));
        EXPECT_EQ(column("SELECT v FROM " + sAdded + " ORDER BY k"),
                  (std::vector<std::string>{c.m_sKept, c.m_sKept}));
    }
    ok("CREATE TABLE e (k INTEGER)");
    ok("ALTER TABLE e ADD d DECIMAL(4,2) DEFAULT (99.99 + 0.005)");
    refused("INSERT INTO e (k) VALUES (1)", 2616);
    ok("CREATE TABLE f (k INTEGER)");
    ok("INSERT INTO f (k) VALUES (1)");
    refused("ALTER TABLE f ADD d DECIMAL(4,2) DEFAULT (99.99 + 0.005)", 2616);
    refused("ALTER TABLE f ADD d DATE DEFAULT (CURRENT_DATE)", 3706);
    refused("ALTER TABLE f ADD d INTEGER DEFAULT (k + 1)", 3706);
    EXPECT_EQ(column("SELECT * FROM f"), (std::vector<std::string>{"1"}));
}
