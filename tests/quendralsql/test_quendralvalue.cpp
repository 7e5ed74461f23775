// The typed value: constructors, text parsers, wire layouts, text forms,
// native values, NULL widths and the bind-width adjusters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quendralsql/QuendralValue.h"

using namespace quendralsql;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// Reads two digits per byte. An empty string gives no bytes, an odd last digit is ignored, and a
// pair that does not start with a hex digit makes std::stoi throw.
ByteVec fromHex(std::string_view s) {
    ByteVec a;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        a.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return a;
}

// Writes the high half of each byte first, in lower case and with leading zeros kept, so 0x0f
// becomes "0f" and expected strings must be written the same way.
std::string toHex(std::span<const std::uint8_t> aby) {
    static constexpr char s_ac[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : aby) {
        s += s_ac[b >> 4];
        s += s_ac[b & 15];
    }
    return s;
}

// Covers the value bytes alone; type code and scale need checks of their own.
std::string hexOf(const QuendralValue& v) {
    return toHex(v.m_abyValue.span());
}

// The head of an error text: everything before the call-stack lines.
std::string errHead(const MaybeError& err) {
    if (!err)
        return "<no error>";
    // Without a stack line find() returns npos and the whole text is kept. With one, everything
    // after it goes too, including a "Caused by" part, so causes are tested on the full text
    // instead.
    const std::string& s = err->text();
    return s.substr(0, s.find("\n at "));
}

// A failed constructor keeps the error and nothing else.
void expectOnlyError(const QuendralValue& v, std::string_view sHead) {
    // A NULL is not Valid() either, but it keeps its type code and a width. The zero type and zero
    // byte count below are what mark a value as failed.
    EXPECT_EQ(errHead(v.Err()), sHead);
    EXPECT_FALSE(v.Valid());
    EXPECT_EQ(v.CookedDataType(), 0);
    EXPECT_EQ(v.ByteCount(), 0u);
}

// Goes through text because several cases exceed 64 bits. The text must be plain decimal digits
// with at most a leading minus: the result of mpz_set_str is not checked, and it does not take a
// plus sign.
BigInt bigOf(const char* s) {
    BigInt n;
    mpz_set_str(n.get(), s, 10);
    return n;
}

}  // namespace

// ---- decimals ---------------------------------------------------------------------------

TEST(QuendralValueDecimal, ParseDecimalText) {
    // A case with an empty sError must parse; the others must fail with exactly that head, and
    // their scale and hex are not looked at.
    struct Case {
        std::string sText;
        std::string sError;  // head of the error, or empty
        std::uint8_t uScale;
        std::string sHex;
    };
    // The largest magnitude a decimal takes. 10^38 - 1 lies below 2^127, so it fits sixteen bytes
    // with its sign.
    const std::string s38(38, '9');
    // The point is removed and the digits are stored as the shortest two's complement integer:
    // 1.50 becomes 150 with scale 2, and 150 is 0x96, whose top bit is set, so a zero byte goes in
    // front. -0.5 becomes -5, or fb. In the length check a leading zero or plus sign counts
    // towards the 38 characters while a minus does not. With 256 fraction digits the scale no
    // longer fits its eight bits, and that is reported ahead of the excess length.
    const Case aCases[] = {
        {"1.50", "", 2, "0096"},
        {"-0.5", "", 1, "fb"},
        {"5.", "", 0, "05"},
        {".5", "", 1, "05"},
        {"+12", "", 0, "0c"},
        {"0.00", "", 2, "00"},
        {"12345.678", "", 3, "00bc614e"},
        {"-" + s38, "", 0, "b4c4b357a5793b85f675ddc000000001"},
        {s38, "", 0, "4b3b4ca85a86c47a098a223fffffffff"},
        {".", "Invalid decimal value .", 0, ""},
        {"", "Invalid decimal value ", 0, ""},
        {"-", "Invalid decimal value -", 0, ""},
        {"1e5", "Invalid decimal value 1e5", 0, ""},
        {" 1", "Invalid decimal value  1", 0, ""},
        {"1.-5", "Invalid decimal value 1.-5", 0, ""},
        // A sign inside the fraction (found by the fuzzer: read as -0.06 and 0.05).
        {".-6", "Invalid decimal value .-6", 0, ""},
        {".+5", "Invalid decimal value .+5", 0, ""},
        {"-.-6", "Invalid decimal value -.-6", 0, ""},
        {"1.2.3", "Value must contain one decimal point at most: 1.2.3", 0, ""},
        {std::string(39, '1'), "Decimal value is too large: " + std::string(39, '1'), 0, ""},
        {"0" + s38, "Decimal value is too large: 0" + s38, 0, ""},
        {"+" + s38, "Decimal value is too large: +" + s38, 0, ""},
        {"1." + std::string(256, '0'), "Invalid decimal value 1." + std::string(256, '0'), 0, ""},
    };
    for (const Case& c : aCases) {
        const QuendralValue v = ParseQuendralValueDecimal(c.sText);
        // A failed value has no type, scale or bytes to compare, so the case ends here.
        if (!c.sError.empty()) {
            expectOnlyError(v, c.sError);
            continue;
        }
        ASSERT_FALSE(v.Err()) << c.sText << ": " << v.Err()->text();
        EXPECT_EQ(v.CookedDataType(), kTypeDecimal);
        EXPECT_EQ(v.Scale(), c.uScale) << c.sText;
        EXPECT_EQ(hexOf(v), c.sHex) << c.sText;
    }
    // The longest accepted text fills all sixteen bytes and must come back digit for digit.
    const QuendralValue vMax = ParseQuendralValueDecimal(s38);
    EXPECT_EQ(vMax.ByteCount(), 16u);
    EXPECT_EQ(vMax.String(), s38);
}

TEST(QuendralValueDecimal, ParseNumberText) {
    // The bytes are a signed 16-bit scale, high byte first, followed by the digits as a two's
    // complement integer without trailing zeros. 1.50 becomes 15 with scale 1, so 0001 and 0f; 100
    // becomes 1 with scale -2, so fffe and 01; "120." becomes 12 with scale -1. Zero in any
    // spelling, signed or with decimals, has no bytes at all.
    const std::pair<std::string, std::string> aCases[] = {
        {"1.50", "00010f"}, {"100", "fffe01"},  {"0", ""},          {"0.000", ""},
        {"-0", ""},         {"-1.5", "0001f1"}, {"0.1", "000101"},  {"-128", "000080"},
        {"+7", "000007"},   {".25", "000219"},  {"120.", "ffff0c"},
    };
    for (const auto& [sText, sHex] : aCases) {
        const QuendralValue v = ParseQuendralValueNumber(sText);
        ASSERT_FALSE(v.Err()) << sText;
        EXPECT_EQ(v.CookedDataType(), kTypeNumber);
        // The scale of a NUMBER travels inside its bytes, so the field used by decimals stays 0.
        EXPECT_EQ(v.m_uScale, 0);
        EXPECT_EQ(hexOf(v), sHex) << sText;
    }
    // A sign after the point is refused here as it is for decimals, also when digits stand before
    // the point.
    expectOnlyError(ParseQuendralValueNumber(".-6"), "Invalid decimal value .-6");
    expectOnlyError(ParseQuendralValueNumber("1.+50"), "Invalid decimal value 1.+50");
    // NUMBER has no 38-digit limit of its own.
    const std::string s39 = "123456789012345678901234567890123456789";
    EXPECT_EQ(ParseQuendralValueNumber(s39).String(), s39);
    expectOnlyError(ParseQuendralValueNumber("1.2.3"),
                    "Value must contain one decimal point at most: 1.2.3");
    expectOnlyError(ParseQuendralValueNumber("."), "Invalid decimal value .");
    // The bad letter is followed by zeros that would be stripped from a valid number; it must
    // still be found, and the message shows the text as it was given.
    expectOnlyError(ParseQuendralValueNumber("12a00"), "Invalid decimal value 12a00");
}

TEST(QuendralValueDecimal, NumberScaleStaysWithinSixteenBits) {
    // -32768 still fits the scale field; one more trailing zero would wrap it
    // and the value would read back as a different number.
    const std::string sFits = "1" + std::string(32768, '0');
    const QuendralValue v = ParseQuendralValueNumber(sFits);
    ASSERT_FALSE(v.Err());
    // 8000 is -32768 as a signed 16-bit number, and 01 is the one digit left once the zeros are
    // taken off.
    EXPECT_EQ(hexOf(v), "800001");
    EXPECT_EQ(v.String(), sFits);
    // This text would need scale -32769, whose low sixteen bits are 7fff, which reads as +32767.
    const std::string sTooMany = "1" + std::string(32769, '0');
    expectOnlyError(ParseQuendralValueNumber(sTooMany), "Invalid decimal value " + sTooMany);
}

TEST(QuendralValueDecimal, FormatBigIntWithScale) {
    struct Case {
        const char* sN;
        std::int64_t nScale;
        const char* sText;
    };
    // A positive scale places the point that many digits from the right and fills with zeros where
    // digits run out, without a zero before the point: 5 with scale 2 gives .05. A negative scale
    // appends zeros, so 12 with -2 gives 1200. The sign is put in front last, as in -.05.
    const Case aCases[] = {
        {"5", 2, ".05"},    {"-5", 2, "-.05"},   {"0", 2, ".00"},          {"12345", 2, "123.45"},
        {"12", -2, "1200"}, {"0", 0, "0"},       {"-12345", 5, "-.12345"}, {"123", 1, "12.3"},
        {"-7", 0, "-7"},    {"-12", -1, "-120"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(formatBigIntWithScale(bigOf(c.sN).get(), c.nScale), c.sText)
            << c.sN << " scale " << c.nScale;
}

TEST(QuendralValueDecimal, TwosComplementBytes) {
    // The result is the shortest form that still shows the sign in its top bit. 127 fits in 7f,
    // but 128 needs a leading zero byte because 80 alone means -128; in the same way -129 needs
    // ff7f. The last two rows are plus and minus 2^64, beyond any 64-bit shortcut.
    const std::pair<const char*, const char*> aCases[] = {
        {"0", "00"},
        {"1", "01"},
        {"127", "7f"},
        {"128", "0080"},
        {"255", "00ff"},
        {"-1", "ff"},
        {"-128", "80"},
        {"-129", "ff7f"},
        {"-256", "ff00"},
        {"-32768", "8000"},
        {"32768", "008000"},
        {"18446744073709551616", "010000000000000000"},
        {"-18446744073709551616", "ff0000000000000000"},
    };
    for (const auto& [sN, sHex] : aCases) {
        const BigInt n = bigOf(sN);
        // Both directions are checked against one table, so an error made alike in writing and
        // reading still shows.
        EXPECT_EQ(toHex(convertBigIntToByteSlice(n.get())), sHex) << sN;
        const BigInt back = convertByteSliceToSignedBigInt(fromHex(sHex));
        EXPECT_EQ(mpz_cmp(back.get(), n.get()), 0) << sN;
    }
    // Non-minimal forms read back the same.
    EXPECT_EQ(mpz_get_si(convertByteSliceToSignedBigInt(fromHex("ffffff80")).get()), -128);
    EXPECT_EQ(mpz_get_si(convertByteSliceToSignedBigInt(fromHex("0000007f")).get()), 127);
}

TEST(QuendralValueDecimal, Adjusters) {
    // Widening repeats the sign: 80 is negative and is filled with ff, 7f is positive and is
    // filled with 00. Precision 5 takes four bytes and precision 2 takes one. A third argument of
    // 10 widens the same byte to eight, and a value that is already longer than its target, like
    // the five bytes below, is not cut.
    EXPECT_EQ(toHex(adjustDecimalLength(fromHex("80"), 5, 0)), "ffffff80");
    EXPECT_EQ(toHex(adjustDecimalLength(fromHex("7f"), 5, 0)), "0000007f");
    EXPECT_EQ(toHex(adjustDecimalLength(fromHex("80"), 2, 0)), "80");
    EXPECT_EQ(toHex(adjustDecimalLength(fromHex("7f"), 2, 0)), "7f");
    EXPECT_EQ(toHex(adjustDecimalLength(fromHex("7f"), 2, 10)), "000000000000007f");
    EXPECT_EQ(toHex(adjustDecimalLength(fromHex("0102030405"), 2, 0)), "0102030405");

    QuendralValue v = NewQuendralValueDecimal(fromHex("0f"), 1);  // 1.5
    // Going from scale 1 to 3 multiplies the digits by 100: 15 becomes 1500, or 05dc, which is
    // then widened to the four bytes of precision 5. The number itself stays 1.5.
    v.adjustDecimalScale(5, 3);
    EXPECT_FALSE(v.Err());
    EXPECT_EQ(hexOf(v), "000005dc");
    EXPECT_EQ(v.Scale(), 3);
    EXPECT_EQ(v.String(), "1.500");

    // With 38 nines there is no room for the extra digit that scale 1 would need. The error is set
    // on the value itself, but its bytes and scale must stay as they were.
    QuendralValue vBig = ParseQuendralValueDecimal(std::string(38, '9'));
    const std::string sBefore = hexOf(vBig);
    vBig.adjustDecimalScale(38, 1);
    EXPECT_EQ(errHead(vBig.Err()),
              "Desired scale 1 is too large for decimal value " + std::string(38, '9'));
    EXPECT_EQ(hexOf(vBig), sBefore);
    EXPECT_EQ(vBig.Scale(), 0);

    // A NULL has no digits to multiply, so the call changes nothing: no error is set and the scale
    // stays 1, not 3.
    QuendralValue vNull = NewQuendralNullDecimal(5, 1);
    vNull.adjustDecimalScale(5, 3);
    EXPECT_FALSE(vNull.Err());
    EXPECT_EQ(vNull.m_uScale, 1);

    // A lower target would need a division; the value is left as it is.
    QuendralValue vLower = NewQuendralValueDecimal(fromHex("0f"), 2);
    vLower.adjustDecimalScale(5, 1);
    // Still 15 with scale 2, the state before the call.
    EXPECT_EQ(vLower.String(), ".15");
}

// ---- floats -------------------------------------------------------------------------------

TEST(QuendralValueFloat, ParseAndFormat) {
    // The shown text is the shortest that identifies the double. It turns to exponent form from
    // 1e+06 upwards and below 0.0001, with at least two exponent digits: 123456.5 stays plain and
    // 1234567 does not. Hexadecimal input is read as well, so 0X1.8P1 is 1.5 times 2, or 3.
    // Infinity and NaN are read in any of the listed cases but written in one form. A number too
    // small for a double, such as 1e-400, becomes 0 without an error.
    const std::pair<std::string_view, std::string_view> aCases[] = {
        {"1000000", "1e+06"},     {"0.00001", "1e-05"},
        {"123456.5", "123456.5"}, {"1234567", "1.234567e+06"},
        {"-2.5", "-2.5"},         {"0x1p-2", "0.25"},
        {"0X1.8P1", "3"},         {"inf", "+Inf"},
        {"-Infinity", "-Inf"},    {"+INF", "+Inf"},
        {"nan", "NaN"},           {"NaN", "NaN"},
        {"0.1", "0.1"},           {"1e21", "1e+21"},
        {"0.0001", "0.0001"},     {"-0", "-0"},
        {"1e-400", "0"},          {"1.5E2", "150"},
        {"1e100", "1e+100"},      {"4.9e-324", "5e-324"},
        {"+.5", "0.5"},
    };
    for (const auto& [sText, sShown] : aCases) {
        const QuendralValue v = ParseQuendralValueFloat(sText);
        ASSERT_FALSE(v.Err()) << sText << ": " << v.Err()->text();
        EXPECT_EQ(v.CookedDataType(), kTypeFloat);
        EXPECT_EQ(v.ByteCount(), 8u);
        EXPECT_EQ(v.String(), sShown) << sText;
    }
    // The whole text must be a number: blanks are not trimmed, one sign at most is allowed, an
    // exponent or hex prefix needs digits after it, and the comma is not a decimal point.
    for (std::string_view sBad : {"", "abc", "1.5 ", " 1.5", "--1", "+-1", "0x", "1e", "1,5"}) {
        const QuendralValue v = ParseQuendralValueFloat(sBad);
        EXPECT_TRUE(v.Err()) << sBad;
        EXPECT_FALSE(v.Valid());
    }
    // Too large is an error, unlike too small, and does not turn into infinity. The same holds for
    // a negative number in hexadecimal form.
    const QuendralValue vBig = ParseQuendralValueFloat("1e400");
    ASSERT_TRUE(vBig.Err());
    EXPECT_NE(vBig.Err()->text().find("out of range"), std::string::npos);
    EXPECT_TRUE(ParseQuendralValueFloat("-0x1p2000").Err());
}

TEST(QuendralValueFloat, WireBytesAndShortestRoundTrip) {
    // The value is the eight bytes of the IEEE 754 double, sign and exponent first.
    EXPECT_EQ(hexOf(NewQuendralValueFloat(1.0)), "3ff0000000000000");
    EXPECT_EQ(hexOf(ParseQuendralValueFloat("-2")), "c000000000000000");
    // The fixed seed gives the same bit patterns on each run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t uBits = rng();
        double d;
        // Random bits, rather than random numbers, reach the whole exponent range, including
        // subnormal values and infinities.
        std::memcpy(&d, &uBits, 8);
        if (std::isnan(d))
            continue;
        const std::string s = NewQuendralValueFloat(d).String();
        const QuendralValue back = ParseQuendralValueFloat(s);
        ASSERT_FALSE(back.Err()) << s;
        // Comparing bytes rather than doubles also tells -0 from 0, which compare equal as
        // numbers.
        EXPECT_EQ(hexOf(back), hexOf(NewQuendralValueFloat(d))) << s;
    }
}

// ---- dates, times, zones, timestamps ----------------------------------------------------

TEST(QuendralValueDateTime, ParseWireBytes) {
    using Parser = Result<ByteVec> (*)(std::string_view);
    struct Case {
        Parser parse;
        std::string_view sText;
        std::string_view sHexOrError;  // hex bytes, or the error head
    };
    // A date is the number (year - 1900) * 10000 + month * 100 + day in four bytes: 2024-02-29 is
    // 1240229, and 1899-12-31 is -10000 + 1231 = -8769. A time is the seconds in microseconds in
    // four bytes, then hour and minute: 7.1234567 seconds become 7123456, the seventh digit being
    // cut off and not rounded. A zone adds an hour byte and a minute byte, with 16 added to the
    // hour for a plus sign, so +05 is 15 and -05 is 05. A timestamp puts year, month and day
    // between the microseconds and the hour.
    const Case aCases[] = {
        {parseIntegerDate, "2024-02-29", "0012eca5"},
        {parseIntegerDate, "2000-02-29", "000f4325"},
        {parseIntegerDate, "1899-12-31", "ffffddbf"},
        {parseIntegerDate, "2023-02-29", "Invalid date value 2023-02-29"},
        {parseIntegerDate, "1900-02-29", "Invalid date value 1900-02-29"},
        {parseIntegerDate, "2024-2-29", "Invalid date value 2024-2-29"},
        {parseIntegerDate, "2024-13-01", "Invalid date value 2024-13-01"},
        {parseIntegerDate, "2024-00-10", "Invalid date value 2024-00-10"},
        {parseIntegerDate, "2024-04-31", "Invalid date value 2024-04-31"},
        {parseIntegerDate, "2024-04-00", "Invalid date value 2024-04-00"},
        {parseIntegerDate, " 2024-02-29", "Invalid date value  2024-02-29"},
        {parseIntegerDate, "2024-02-29x", "Invalid date value 2024-02-29x"},
        {parseIntegerDate, "", "Invalid date value "},
        {parseBinaryTime, "9:05:07.1234567", "006cb2000905"},
        {parseBinaryTime, "23:59:59", "038444c0173b"},
        {parseBinaryTime, "12:00:00,5", "0007a1200c00"},
        {parseBinaryTime, "00:00:01.1234567891",
         "00112480"
         "0000"},
        {parseBinaryTime, "24:00:00", "Invalid time value 24:00:00"},
        {parseBinaryTime, "12:60:00", "Invalid time value 12:60:00"},
        {parseBinaryTime, "12:00:60", "Invalid time value 12:00:60"},
        {parseBinaryTime, "12:0:00", "Invalid time value 12:0:00"},
        {parseBinaryTime, "123:00:00", "Invalid time value 123:00:00"},
        {parseBinaryTime, "12:00:00.", "Invalid time value 12:00:00."},
        {parseBinaryTime, "12:00:00.5a", "Invalid time value 12:00:00.5a"},
        {parseBinaryTime, "12:00:00 ", "Invalid time value 12:00:00 "},
        {parseBinaryTime, "", "Invalid time value "},
        {parseBinaryTime, ":00:00", "Invalid time value :00:00"},
        {parseBinaryTimeWithTimeZone, "10:00:00-05:30", "000000000a00051e"},
        {parseBinaryTimeWithTimeZone, "10:00:00+05:30", "000000000a00151e"},
        {parseBinaryTimeWithTimeZone, "10:00:00+99:00", "000000000a007300"},
        {parseBinaryTimeWithTimeZone, "10:00:00Z", "Missing time zone 10:00:00Z"},
        {parseBinaryTimeWithTimeZone, "+05:3", "Missing time zone +05:3"},
        {parseBinaryTimeWithTimeZone, "10:00:00+ab:00", "Invalid time zone hour 10:00:00+ab:00"},
        {parseBinaryTimeWithTimeZone, "10:00:00+05:-1", "Invalid time zone minute 10:00:00+05:-1"},
        {parseBinaryTimeWithTimeZone, "25:00:00+05:00", "Invalid time value 25:00:00"},
        {parseBinaryTimestamp, "2024-02-29 9:05:07.5", "007270e007e8021d0905"},
        {parseBinaryTimestamp, "2024-02-29T09:05:07",
         "Invalid timestamp value 2024-02-29T09:05:07"},
        {parseBinaryTimestamp, "2024-02-30 00:00:00",
         "Invalid timestamp value 2024-02-30 00:00:00"},
        {parseBinaryTimestamp, "2024-02-29  09:05:07",
         "Invalid timestamp value 2024-02-29  09:05:07"},
        {parseBinaryTimestamp, "2024-02-29", "Invalid timestamp value 2024-02-29"},
        {parseBinaryTimestampWithTimeZone, "2024-02-29 09:05:07-08:00", "006acfc007e8021d09050800"},
        {parseBinaryTimestampWithTimeZone, "2024-02-29 09:05:07",
         "Missing time zone 2024-02-29 09:05:07"},
    };
    for (const Case& c : aCases) {
        const auto r = c.parse(c.sText);
        // One column serves both outcomes, so a text that wrongly parses fails by showing its
        // bytes, and one that wrongly fails by showing its message.
        if (r)
            EXPECT_EQ(toHex(*r), c.sHexOrError) << c.sText;
        else
            EXPECT_EQ(errHead(r.error()), c.sHexOrError) << c.sText;
    }
}

// The head names the rejected text; the reason given by the inner parser follows as a cause.
TEST(QuendralValueDateTime, ErrorsCarryTheParserReason) {
    const auto r = parseIntegerDate("2023-02-29");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("\nCaused by "), std::string::npos);
    EXPECT_NE(r.error().text().find("day out of range"), std::string::npos);
    // Here the zone is absent, so no number was parsed that could fail, and the error stands
    // without a cause. In the next case the hour "ab" is parsed and does fail.
    const auto z = parseBinaryTimeZone("10:00:00Z");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().text().find("\nCaused by "), std::string::npos);
    const auto zHour = parseBinaryTimeZone("1+ab:00");
    ASSERT_FALSE(zHour);
    EXPECT_NE(zHour.error().text().find("\nCaused by "), std::string::npos);
    // The zone is the last six characters, and sLead is what stands before them, left for the time
    // or timestamp parser. This is why a bad time with a valid zone is reported without its zone.
    const auto lead = parseBinaryTimeZone("10:00:00+05:30");
    ASSERT_TRUE(lead);
    EXPECT_EQ(lead->sLead, "10:00:00");
}

// The printed text is pure arithmetic on the stored number. For ffffffff, which is -1, the split
// is -1 * 10000 + 9999, hence year 1899 with month 99 and day 99.
TEST(QuendralValueDateTime, DateValues) {
    const QuendralValue v = ParseQuendralValueDateInteger("2024-02-29");
    EXPECT_EQ(v.CookedDataType(), kTypeDateInteger);
    EXPECT_EQ(hexOf(v), "0012eca5");
    EXPECT_EQ(v.String(), "2024-02-29");
    expectOnlyError(ParseQuendralValueDateInteger("2023-02-29"), "Invalid date value 2023-02-29");
    // The text form prints what is stored, valid or not.
    EXPECT_EQ(NewQuendralValueDateInteger(fromHex("ffffffff")).String(), "1899-99-99");
}

// ---- periods -----------------------------------------------------------------------------

TEST(QuendralValuePeriod, ParseAndText) {
    using Ctor = QuendralValue (*)(std::string_view);
    struct Case {
        Ctor make;
        std::string_view sText;
        std::uint16_t uCode;
        std::uint8_t uScale;
        std::string_view sShown;
    };
    // The scale is the larger count of fraction digits among the two bounds, whichever side it is
    // on: .123 in the second bound alone gives 3. The text form has no fraction at scale 0; at any
    // other scale both bounds show six digits, so .12 is printed as .120000.
    const Case aCases[] = {
        {ParseQuendralValuePeriodDate, "2024-01-01,2024-12-31", kTypePeriodDate, 0,
         "2024-01-01,2024-12-31"},
        {ParseQuendralValuePeriodTime, "09:05:07.12,10:00:00", kTypePeriodTime, 2,
         "09:05:07.120000,10:00:00.000000"},
        {ParseQuendralValuePeriodTime, "9:05:07,10:00:00", kTypePeriodTime, 0, "09:05:07,10:00:00"},
        // A one-digit hour still counts its fraction digits.
        {ParseQuendralValuePeriodTime, "9:05:07.5,10:00:00", kTypePeriodTime, 1,
         "09:05:07.500000,10:00:00.000000"},
        {ParseQuendralValuePeriodTimestamp, "2024-01-01 0:00:00.25,2024-01-02 00:00:00",
         kTypePeriodTimestamp, 2, "2024-01-01 00:00:00.250000,2024-01-02 00:00:00.000000"},
        {ParseQuendralValuePeriodTimeWithTimeZone, "10:00:00-05:30,11:00:00+05:30",
         kTypePeriodTimeWithTimeZone, 0, "10:00:00-05:30,11:00:00+05:30"},
        // A zone of minus zero hours keeps its sign in the text form.
        {ParseQuendralValuePeriodTimeWithTimeZone, "10:00:00-00:30,11:00:00.123+01:00",
         kTypePeriodTimeWithTimeZone, 3, "10:00:00.000000-00:30,11:00:00.123000+01:00"},
        {ParseQuendralValuePeriodTimestamp, "2024-01-01 00:00:00,2024-12-31 23:59:59",
         kTypePeriodTimestamp, 0, "2024-01-01 00:00:00,2024-12-31 23:59:59"},
        {ParseQuendralValuePeriodTimestampWithTimeZone,
         "2024-01-01 00:00:00.5+01:00,2024-12-31 23:59:59-08:00", kTypePeriodTimestampWithTimeZone,
         1, "2024-01-01 00:00:00.500000+01:00,2024-12-31 23:59:59.000000-08:00"},
    };
    // Listed in the order of the cases above, so a new case needs its width at the same place.
    // Each is twice the width of one bound: 4 bytes for a date, 6 for a time, 10 for a timestamp,
    // and 2 more where there is a zone.
    const std::size_t auWidth[] = {8, 12, 12, 12, 20, 16, 16, 20, 24};
    std::size_t i = 0;
    for (const Case& c : aCases) {
        const QuendralValue v = c.make(c.sText);
        ASSERT_FALSE(v.Err()) << c.sText << ": " << v.Err()->text();
        EXPECT_EQ(v.CookedDataType(), c.uCode);
        EXPECT_EQ(v.Scale(), c.uScale) << c.sText;
        EXPECT_EQ(v.ByteCount(), auWidth[i++]) << c.sText;
        EXPECT_EQ(v.String(), c.sShown);
    }
    // The two integer dates follow each other without a separator: 1240101 and then 1241231.
    EXPECT_EQ(hexOf(ParseQuendralValuePeriodDate("2024-01-01,2024-12-31")), "0012ec250012f08f");
}

TEST(QuendralValuePeriod, Errors) {
    // The blank after the comma belongs to the second bound and is not trimmed. Errors inside a
    // bound quote that bound, while a wrong number of commas quotes the whole text and is found
    // first: "a,b,c" is not reported as a bad date.
    expectOnlyError(ParseQuendralValuePeriodDate("2024-01-01, 2024-12-31"),
                    "Invalid date value  2024-12-31");
    expectOnlyError(ParseQuendralValuePeriodDate("2024-01-01"),
                    "Period value must contain one comma: 2024-01-01");
    expectOnlyError(ParseQuendralValuePeriodDate("a,b,c"),
                    "Period value must contain one comma: a,b,c");
    expectOnlyError(ParseQuendralValuePeriodTime("25:00:00,10:00:00"),
                    "Invalid time value 25:00:00");
    expectOnlyError(ParseQuendralValuePeriodTimeWithTimeZone("10:00:00,11:00:00+01:00"),
                    "Missing time zone 10:00:00");
    // The second bound is parsed by the same rules as the first, so a date without a time is
    // refused there too.
    expectOnlyError(ParseQuendralValuePeriodTimestamp("2024-01-01 00:00:00,2024-12-31"),
                    "Invalid timestamp value 2024-12-31");
}

// ---- text forms of wire values ------------------------------------------------------

TEST(QuendralValueText, StringOfWireBytes) {
    struct Case {
        std::uint16_t uCode;
        std::uint8_t uScale;
        std::string_view sHex;
        std::string_view sText;
    };
    // Integers are signed with the high byte first, a CLOB is shown as its characters, and binary
    // values as hexadecimal. A decimal takes its scale from the field, a NUMBER from its first two
    // bytes: fffe01 is 1 with scale -2, or 100. A NUMBER without bytes is 0, but one with a single
    // byte, or with a scale and no digits, does not fit the layout. A decimal without bytes gives
    // an empty text.
    const Case aCases[] = {
        {kTypeVarbyte, 0, "00ff", "00ff"},
        {kTypeBlob, 0, "0a0b", "0a0b"},
        {kTypeClob, 0, "6869", "hi"},
        {kTypeBlobDeferred, 0, "00000007", "00000007"},
        {449, 0, "01", "01"},
        {kTypeInteger, 0, "fffffffb", "-5"},
        {kTypeByteint, 0, "80", "-128"},
        {kTypeSmallint, 0, "7fff", "32767"},
        {kTypeBigint, 0, "8000000000000000", "-9223372036854775808"},
        {kTypeDecimal, 2, "05", ".05"},
        {kTypeDecimal, 0, "ff", "-1"},
        {kTypeDecimal, 2, "fb", "-.05"},
        {kTypeNumber, 0, "", "0"},
        {kTypeNumber, 0, "fffe01", "100"},
        {kTypeNumber, 0, "00010f", "1.5"},
        {kTypeIntervalDayToSecond, 0, "2020352031303a30303a30302e35", "  5 10:00:00.5"},
        {kTypeTime, 0, "31303a30303a3030", "10:00:00"},
        // Bytes that do not fit the layout come back as hexadecimal.
        {kTypeNumber, 0, "05", "05"},
        {kTypeNumber, 0, "0001", "0001"},
        {kTypeInteger, 0, "010203", "010203"},
        {kTypeFloat, 0, "3ff00000", "3ff00000"},
        {kTypeDateInteger, 0, "00", "00"},
        {kTypePeriodDate, 0, "0012ec250012f0", "0012ec250012f0"},
        {kTypePeriodTimestampWithTimeZone, 3, "00", "00"},
        {kTypeDecimal, 2, "", ""},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(newQuendralValue(c.uCode, c.uScale, fromHex(c.sHex)).String(), c.sText)
            << c.uCode << " " << c.sHex;
    // The word is the same whatever the type, so the text alone does not tell a NULL from a
    // character value that spells it.
    EXPECT_EQ(NewQuendralNullInteger().String(), "NULL");
    EXPECT_EQ(NewQuendralNullVarbyte().String(), "NULL");
    EXPECT_EQ(NewQuendralValueChar("abc").toText(), "abc");
}

TEST(QuendralValueText, RoundTripsTextWireText) {
    using Ctor = QuendralValue (*)(std::string_view);
    // The text may change on the way: 1.50 loses its zero as a NUMBER but not as a DECIMAL, -0.5
    // loses the zero before the point, and period fractions are filled up to six digits. The long
    // decimal has 20 digits before the point and 18 after it, exactly the limit of 38.
    const std::tuple<Ctor, std::string_view, std::string_view> aCases[] = {
        {ParseQuendralValueDecimal, "1.50", "1.50"},
        {ParseQuendralValueDecimal, "-0.5", "-.5"},
        {ParseQuendralValueDecimal, "123", "123"},
        {ParseQuendralValueDecimal, "-99999999999999999999.999999999999999999",
         "-99999999999999999999.999999999999999999"},
        {ParseQuendralValueNumber, "1.50", "1.5"},
        {ParseQuendralValueNumber, "-0.001", "-.001"},
        {ParseQuendralValueNumber, "100", "100"},
        {ParseQuendralValueFloat, "0.1", "0.1"},
        {ParseQuendralValueDateInteger, "0001-01-01", "0001-01-01"},
        {ParseQuendralValueDateInteger, "9999-12-31", "9999-12-31"},
        {ParseQuendralValuePeriodTimestamp, "2024-02-29 23:59:59.999999,9999-12-31 00:00:00.1",
         "2024-02-29 23:59:59.999999,9999-12-31 00:00:00.100000"},
    };
    for (const auto& [make, sIn, sOut] : aCases) {
        const QuendralValue v = make(sIn);
        ASSERT_FALSE(v.Err()) << sIn;
        EXPECT_EQ(v.String(), sOut);
        // The text form parses back to the same wire bytes.
        EXPECT_EQ(hexOf(make(v.String())), hexOf(v)) << sIn;
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; ++i) {
        // The cast spreads the random bits over the full signed range, so about half of the
        // numbers are negative.
        const auto n = static_cast<std::int64_t>(rng());
        const std::string s = std::to_string(n);
        // Trailing zeros move into the scale of a NUMBER and have to reappear in its text, while a
        // BIGINT holds the number as it is.
        EXPECT_EQ(ParseQuendralValueNumber(s).String(), s);
        EXPECT_EQ(NewQuendralValueBigint(n).String(), s);
        // At most 19 digits before the point and six after it, which stays well under 38 and so
        // must parse.
        const std::string sScaled = s + "." + std::to_string(rng() % 1000000);
        const QuendralValue d = ParseQuendralValueDecimal(sScaled);
        ASSERT_FALSE(d.Err()) << sScaled;
        // The first text form must already be stable: parsing and printing it once more may not
        // change it.
        EXPECT_EQ(ParseQuendralValueDecimal(d.String()).String(), d.String());
    }
}

// ---- present and NULL values ----------------------------------------------------------

TEST(QuendralValueCtor, IntegerAndTokenLayouts) {
    EXPECT_EQ(hexOf(NewQuendralValueByteint(-1)), "ff");
    // 258 is 0x0102, so the expected bytes show the order as well as the width.
    EXPECT_EQ(hexOf(NewQuendralValueSmallint(258)), "0102");
    EXPECT_EQ(hexOf(NewQuendralValueInteger(-2)), "fffffffe");
    EXPECT_EQ(hexOf(NewQuendralValueBigint(1)), "0000000000000001");
    const QuendralValue tok = NewQuendralValueLobDeferred(kTypeClobDeferred, 0x01020304);
    EXPECT_EQ(tok.CookedDataType(), kTypeClobDeferred);
    EXPECT_EQ(hexOf(tok), "01020304");
    // ByteCount() counts bytes and not characters: this is one letter in two UTF-8 bytes.
    EXPECT_EQ(NewQuendralValueVarchar("\xc3\xa9").ByteCount(), 2u);
    EXPECT_EQ(NewQuendralValueJson("{}").CookedDataType(), kTypeJson);
    EXPECT_EQ(NewQuendralValueJsonLocator(fromHex("01")).CookedDataType(), kTypeJsonLocator);
    const QuendralValue v = NewQuendralValueDecimal(fromHex("05"), 2);
    const QuendralValue copy = v;
    // A copy refers to the same bytes, so copying a value does not copy its contents.
    EXPECT_TRUE(copy.m_abyValue.sharesStorageWith(v.m_abyValue));
}

TEST(QuendralValueCtor, NullByteCounts) {
    // The fields after uCode are the arguments of newQuendralBoundNull in order; which of them
    // matter depends on the type code.
    struct Case {
        std::uint16_t uCode;
        std::uint8_t uPrecision;
        std::uint64_t uDigits;
        std::uint8_t uScale;
        std::uint64_t uByteCount;
        std::uint64_t uExpected;
    };
    // Types of fixed width ignore the byte count, as the first row shows: 99 is given and 4
    // results. Decimals go by precision, with 5 taking four bytes and 19 taking sixteen. Times and
    // intervals get the length of their text: 760 is 8 characters, and at scale 6 a point and six
    // digits make it 15. For 800 with two leading digits, a sign position, the digits and nine
    // more characters make 12, and scale 6 adds 7 for 19. The codes 452 and 448 take the byte
    // count as given, even when it is 0.
    const Case aCases[] = {
        {404, 0, 0, 0, 99, 4},  {888, 0, 0, 0, 0, 4},  {480, 0, 0, 0, 0, 8},
        {600, 0, 0, 0, 0, 8},   {484, 5, 0, 2, 0, 4},  {484, 19, 0, 0, 0, 16},
        {496, 0, 0, 0, 0, 4},   {752, 0, 0, 0, 0, 4},  {500, 0, 0, 0, 0, 2},
        {756, 0, 0, 0, 0, 1},   {748, 0, 0, 0, 0, 10}, {760, 0, 0, 0, 0, 8},
        {760, 0, 0, 6, 0, 15},  {764, 0, 0, 0, 0, 19}, {764, 0, 0, 6, 0, 26},
        {768, 0, 0, 2, 0, 17},  {772, 0, 0, 6, 0, 32}, {776, 0, 2, 0, 0, 3},
        {780, 0, 4, 0, 0, 8},   {796, 0, 2, 0, 0, 9},  {800, 0, 2, 6, 0, 19},
        {800, 0, 4, 0, 0, 14},  {812, 0, 2, 0, 0, 9},  {812, 0, 2, 3, 0, 13},
        {820, 0, 2, 1, 0, 8},   {824, 0, 2, 6, 0, 10}, {832, 0, 0, 0, 0, 8},
        {836, 0, 0, 3, 0, 12},  {840, 0, 0, 3, 0, 16}, {844, 0, 0, 3, 20, 20},
        {452, 0, 0, 0, 10, 10}, {448, 0, 0, 0, 0, 0},
    };
    for (const Case& c : aCases) {
        const QuendralValue v =
            newQuendralBoundNull(c.uCode, c.uPrecision, c.uDigits, c.uScale, c.uByteCount);
        EXPECT_FALSE(v.Valid());
        EXPECT_EQ(v.ByteCount(), c.uExpected) << c.uCode << " scale " << int(c.uScale);
    }
    // NULL widths agree with the text-length table: one leading digit gives
    // the shortest text, four the longest, six fraction digits the longest
    // scaled one (the time codes have no leading field).
    for (const TimeRange& r : timeRangeTable()) {
        EXPECT_EQ(newQuendralBoundNull(r.uCode, 0, 1, 0, 0).ByteCount(), r.uUnscaledMin) << r.uCode;
        EXPECT_EQ(newQuendralBoundNull(r.uCode, 0, 4, 0, 0).ByteCount(), r.uUnscaledMax) << r.uCode;
        // Kinds without a fraction have no scaled lengths to compare, so their two columns are
        // left alone.
        if (r.bScaled) {
            EXPECT_EQ(newQuendralBoundNull(r.uCode, 0, 1, 1, 0).ByteCount(), r.uScaledMin)
                << r.uCode;
            EXPECT_EQ(newQuendralBoundNull(r.uCode, 0, 4, 6, 0).ByteCount(), r.uScaledMax)
                << r.uCode;
        }
    }
    // The width is 8 characters, a point and three digits, hence 12. Scale() reports 3 although
    // m_uScale is 0, so code that needs the scale of a time must ask the accessor and not read the
    // field.
    const QuendralValue t = NewQuendralNullTime(3);
    EXPECT_EQ(t.ByteCount(), 12u);
    EXPECT_EQ(t.Scale(), 3);
    EXPECT_EQ(t.m_uScale, 0);
    EXPECT_EQ(NewQuendralNullChar(7).ByteCount(), 7u);
    EXPECT_EQ(NewQuendralNullLobDeferred(856).ByteCount(), 4u);
    EXPECT_EQ(NewQuendralNullPeriodTimestamp(2).Scale(), 2);
}

TEST(QuendralValueCtor, ScaleAccessor) {
    // For times and intervals the scale of a present value is the number of digits after the point
    // in its text. The bytes 2031322e333435 spell " 12.345" and give 3, while " 12" gives 0 even
    // though 5 was passed to the constructor.
    EXPECT_EQ(NewQuendralValueTime("10:00:00").Scale(), 0);
    EXPECT_EQ(NewQuendralValueTime("10:00:00.1").Scale(), 1);
    EXPECT_EQ(NewQuendralValueTime("10:00:00.123456").Scale(), 6);
    EXPECT_EQ(newQuendralValue(kTypeIntervalSecond, 0, fromHex("2031322e333435")).Scale(), 3);
    EXPECT_EQ(newQuendralValue(kTypeIntervalSecond, 5, fromHex("203132")).Scale(), 0);
    // A NULL has no text to count in, yet it reports the scale it was made with.
    EXPECT_EQ(newQuendralBoundNull(kTypeIntervalSecond, 0, 2, 4, 0).Scale(), 4);
    // Types without a scale answer 0 whatever was passed in, whereas a decimal returns its own
    // field.
    EXPECT_EQ(newQuendralValue(kTypeInteger, 7, fromHex("00000001")).Scale(), 0);
    EXPECT_EQ(NewQuendralValueDecimal(fromHex("05"), 9).Scale(), 9);
}

TEST(QuendralValueText, TimeRangesAndScale) {
    // The loops over this table check only the rows they find, so the size is fixed here to notice
    // a row that is lost or added.
    EXPECT_EQ(timeRangeTable().size(), 17u);
    const TimeRange r = timeRanges(800);
    // With one leading digit the shortest text has 11 characters and with four the longest has 14.
    // A fraction adds a point and one to six digits, giving 13 to 21.
    EXPECT_EQ(r.uUnscaledMin, 11u);
    EXPECT_EQ(r.uUnscaledMax, 14u);
    EXPECT_TRUE(r.bScaled);
    EXPECT_EQ(r.uScaledMin, 13u);
    EXPECT_EQ(r.uScaledMax, 21u);
    // A code that is not in the table gives zero lengths and no scaling rather than an error.
    const TimeRange rNone = timeRanges(448);
    EXPECT_EQ(rNone.uUnscaledMax, 0u);
    EXPECT_FALSE(rNone.bScaled);
    // The scaled limits follow from the unscaled ones: plus 2 for a point and one digit, plus 7
    // for a point and six digits.
    for (const TimeRange& t : timeRangeTable())
        if (t.bScaled) {
            EXPECT_EQ(t.uScaledMin, t.uUnscaledMin + 2) << t.uCode;
            EXPECT_EQ(t.uScaledMax, t.uUnscaledMax + 7) << t.uCode;
        }
    // The scale is what remains of the length after the longest unscaled text and the point: for
    // 760, 10 - 8 - 1 = 1 and 15 - 8 - 1 = 6. A length of 9 leaves room for the point alone and
    // gives 0. Code 776 has no fraction, so even 100 bytes give 0.
    const std::tuple<std::uint16_t, std::uint64_t, std::uint8_t> aScale[] = {
        {760, 8, 0},  {760, 9, 0}, {760, 10, 1}, {760, 15, 6},
        {772, 27, 1}, {776, 5, 0}, {776, 100, 0}};
    for (const auto& [uCode, uBytes, uScale] : aScale)
        EXPECT_EQ(timeScale(uCode, uBytes), uScale) << uCode << " " << uBytes;
}

TEST(QuendralValueCtor, NativeValues) {
    using platform::sql::Kind;
    EXPECT_TRUE(NewQuendralNullInteger().AsNativeValue().isNull());
    // Each integer type maps to the native integer of its own width and is not widened to 64 bits,
    // so a caller must ask for the matching type.
    const auto vInt = NewQuendralValueInteger(-7).AsNativeValue();
    ASSERT_EQ(vInt.kind(), Kind::Int32);
    EXPECT_EQ(*vInt.get<std::int32_t>(), -7);
    EXPECT_EQ(*NewQuendralValueByteint(-3).AsNativeValue().get<std::int8_t>(), -3);
    EXPECT_EQ(*NewQuendralValueSmallint(300).AsNativeValue().get<std::int16_t>(), 300);
    EXPECT_EQ(*NewQuendralValueBigint(-1).AsNativeValue().get<std::int64_t>(), -1);
    EXPECT_EQ(*NewQuendralValueFloat(2.5).AsNativeValue().get<double>(), 2.5);
    // Decimals and dates become their text form; a decimal is not turned into a double, which
    // could not hold 38 digits exactly.
    EXPECT_EQ(*NewQuendralValueDecimal(fromHex("05"), 2).AsNativeValue().get<std::string>(), ".05");
    EXPECT_EQ(*ParseQuendralValueDateInteger("2024-02-29").AsNativeValue().get<std::string>(),
              "2024-02-29");
    const QuendralValue vBytes = NewQuendralValueVarbyte(fromHex("00ff"));
    const auto nBytes = vBytes.AsNativeValue();
    ASSERT_EQ(nBytes.kind(), Kind::Bytes);
    // Binary values are handed over without copying: the native value refers to the same storage.
    EXPECT_TRUE(nBytes.get<platform::sql::Bytes>()->sharesStorageWith(vBytes.m_abyValue));
    // The token of a deferred LOB becomes hexadecimal text, not an integer.
    EXPECT_EQ(*NewQuendralValueLobDeferred(404, 1).AsNativeValue().get<std::string>(), "00000001");
    // A malformed width gives the text form, never a read past the bytes.
    EXPECT_EQ(
        *newQuendralValue(kTypeInteger, 0, fromHex("0102")).AsNativeValue().get<std::string>(),
        "0102");
    // As a generic value the typed value travels type-erased.
    platform::sql::Value vTyped(
        platform::sql::TypedPtr(std::make_shared<QuendralValue>(NewQuendralValueChar("x"))));
    // The concrete type can be recovered from the generic value, and the text form below works
    // without knowing it.
    ASSERT_NE(vTyped.typed<QuendralValue>(), nullptr);
    EXPECT_EQ(platform::sql::toText(vTyped), "x");
}

TEST(QuendralValueCtor, AdjustByteLength) {
    struct Case {
        QuendralValue v;
        std::uint64_t uBytes;
        std::uint8_t uPrecision;
        std::string_view sHex;
    };
    // Fixed-length text is filled with blanks or cut to the wanted length. A cut never splits a
    // character: in one byte the two-byte letter has no room, so it is dropped and a blank takes
    // its place. Times and intervals follow the text rule. BYTE is filled with zero bytes but not
    // cut, so 0102 stays whole at length 1. A decimal ignores the length here and is widened for
    // its precision, 5 giving four bytes. Values of varying length pass through unchanged.
    const Case aCases[] = {
        {NewQuendralValueChar("abc"), 5, 0, "6162632020"},
        {NewQuendralValueChar("abc"), 2, 0, "6162"},
        {NewQuendralValueChar("\xc3\xa9x"), 1, 0, "20"},
        {NewQuendralValueTime("10:00:00"), 10, 0, "31303a30303a30302020"},
        {newQuendralValue(kTypeIntervalDay, 0, fromHex("203132")), 2, 0, "2031"},
        {NewQuendralValueByte(fromHex("0102")), 4, 0, "01020000"},
        {NewQuendralValueByte(fromHex("0102")), 1, 0, "0102"},
        {NewQuendralValueDecimal(fromHex("80"), 0), 0, 5, "ffffff80"},
        {NewQuendralValueVarchar("abc"), 1, 0, "616263"},
        {NewQuendralValueVarbyte(fromHex("01")), 4, 0, "01"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(hexOf(c.v.adjustByteLength(nullptr, c.uBytes, c.uPrecision)), c.sHex)
            << c.v.String();
    // With no bytes to fill or cut, a NULL takes the wanted length as its width, for VARCHAR as
    // well, where a present value would be left alone.
    const QuendralValue vNull = NewQuendralNullVarchar().adjustByteLength(nullptr, 40, 0);
    EXPECT_FALSE(vNull.Valid());
    EXPECT_EQ(vNull.ByteCount(), 40u);
    // The original is untouched.
    const QuendralValue vChar = NewQuendralValueChar("abc");
    (void)vChar.adjustByteLength(nullptr, 5, 0);
    // The adjusted value is returned as a new one, so a value can be fitted to several widths
    // without being changed itself.
    EXPECT_EQ(vChar.String(), "abc");
}
