// The test database's codecs without a socket: framing, the type catalogue, value
// encodings, statement splitting and the configuration reply.
#include <gtest/gtest.h>

#include <cmath>

#include "testdb/ConfigItems.inc.h"
#include "testdb/Engine.h"
#include "testdb/Journal.h"
#include "testdb/Session.h"
#include "testdb/Settings.h"
#include "testdb/StoredValue.h"
#include "testdb/TypeCodes.inc.h"
#include "testdb/Types.h"
#include "testdb/Wire.h"

using namespace testdb;

// A parcel opens with a 2-byte flavor and a 2-byte length that counts its own 4 header bytes, so 4
// is the smallest legal length. With the top bit of the flavor set, bytes 2-3 must be zero and a
// 4-byte length follows that counts an 8-byte header: length 9 leaves one body byte.
TEST(TestDbWire, SplitParcelsRefusesBadLengths) {
    struct Case {
        const char* sName;
        Bytes abyBody;
        const char* sError;  // nullptr: accepted
    };
    const Case aCases[] = {
        {"empty body", {}, nullptr},
        {"one short parcel", {0, 12, 0, 4}, nullptr},
        {"long form", {0x80, 10, 0, 0, 0, 0, 0, 9, 'x'}, nullptr},
        {"truncated header", {0, 12, 0}, "parcel header truncated"},
        {"length below header", {0, 12, 0, 3}, "shorter than its header"},
        {"zero length", {0, 12, 0, 0}, "shorter than its header"},
        {"length past body", {0, 12, 0, 9, 1}, "runs past the message body"},
        {"long form with non-zero bytes 2-3", {0x80, 10, 0, 1, 0, 0, 0, 8}, "non-zero bytes"},
        {"long form truncated", {0x80, 10, 0, 0, 0}, "long parcel header truncated"},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        auto r = splitParcels(k.abyBody);
        if (k.sError == nullptr) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(k.sError), std::string::npos) << r.error();
        }
    }
    // A long parcel directly followed by a short one: the second is found only if the first
    // advances by its full 9 bytes. The flavor comes back as 10, without the 0x80 flag, which is
    // kept in bLongForm.
    auto r = splitParcels(Bytes{0x80, 10, 0, 0, 0, 0, 0, 9, 'x', 0, 11, 0, 4});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].uFlavor, 10);
    EXPECT_TRUE((*r)[0].bLongForm);
    EXPECT_EQ((*r)[0].body.size(), 1u);
    EXPECT_EQ((*r)[1].uFlavor, 11);
}

TEST(TestDbWire, ParcelFormsAndHeaderChecks) {
    // 65531 body bytes plus a 4-byte header give 65535, the largest total a 16-bit length can
    // hold. One byte more switches to the 8-byte header, hence 65532 + 8 = 65540.
    EXPECT_EQ(makeParcel(8, Bytes(65531)).size(), 65535u);
    const Bytes big = makeParcel(8, Bytes(65532));
    EXPECT_EQ(big.size(), 65540u);
    EXPECT_EQ(big[0], 0x80);
    EXPECT_EQ(big[2], 0);
    EXPECT_EQ(big[3], 0);

    MessageHeader h;
    h.uKind = kKindStart;
    h.uRequestNumber = 0x01020304;
    h.uSessionNumber = 77;
    // The body length is split in the header: the high half sits in bytes 3-4 and the low half in
    // bytes 8-9. 70000 is 1 * 65536 + 4464, so a body above 65535 bytes is needed to see that both
    // halves are written and joined again.
    const Bytes m = buildMessage(h, Bytes(70000));
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(m[4], 1);
    EXPECT_EQ((m[8] << 8) | m[9], 4464);
    auto back = parseHeader(m, 1 << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uBodyLength, 70000u);
    EXPECT_EQ(back->uRequestNumber, 0x01020304u);
    EXPECT_EQ(back->uSessionNumber, 77u);
    EXPECT_FALSE(parseHeader(m, 69999));  // refused before a buffer is made
    // Bytes 0, 1 and 2 are spoiled one at a time, starting again from the good message, so that a
    // refusal can be put down to that single byte.
    Bytes bad = m;
    bad[0] = 2;
    EXPECT_FALSE(parseHeader(bad, 1 << 20));
    bad = m;
    bad[1] = 5;
    EXPECT_FALSE(parseHeader(bad, 1 << 20));
    bad = m;
    bad[2] = 0;
    EXPECT_FALSE(parseHeader(bad, 1 << 20));
    EXPECT_FALSE(parseHeader(Bytes(51), 1 << 20));
}

TEST(TestDbTypes, GeneratedTablesAreComplete) {
    EXPECT_EQ(g_uTypeCodeCount, 59u);
    EXPECT_EQ(std::size(g_aTypeCodes), g_uTypeCodeCount);
    // 121 configuration members: 12 from the fixed part, one derived, the rest in items,
    // plus the three unused bytes inside items 7, 10 and 11
    std::size_t uNamed = 0;
    // Rows with an empty name stand for the unused bytes, so they are left out of the count: 121 -
    // 12 - 1 = 108 named rows, and 111 rows in all.
    for (const auto& f : g_aConfigItemFields) {
        uNamed += f.sName[0] != '\0' ? 1 : 0;
    }
    EXPECT_EQ(uNamed, 121u - 12 - 1);
    EXPECT_EQ(std::size(g_aConfigItemFields), uNamed + 3);
    // The prefix is the number of length bytes ahead of a value: one for NUMBER, two for a
    // TIMESTAMP period. The odd code 449 has no entry of its own, so a raw type code must be
    // brought to its even base code before the lookup.
    EXPECT_EQ(typeCodeInfo(604)->uPrefix, 1);
    EXPECT_EQ(typeCodeInfo(844)->uPrefix, 2);
    EXPECT_EQ(typeCodeInfo(449), nullptr);
}

TEST(TestDbTypes, DeclaredTypesMapToTypeCodes) {
    // For time types uScale holds the digits of the fractional seconds, and for intervals uDigits
    // holds the digits of the leading field. INTERVAL DAY(3) TO SECOND(2) therefore gives scale 2
    // and digits 3.
    struct Case {
        const char* sDecl;
        std::uint16_t uCode;
        std::uint64_t uByteCount;
        std::uint8_t uPrecision;
        std::uint8_t uScale;
        std::uint16_t uDigits;
    };
    // Character forms are sized by their text: TIME is 8 characters plus a point and 6 digits, 15;
    // a time zone adds 6; INTERVAL DAY(2) TO SECOND(6) is sign 1 + 2 + space 1 + 8 + 7 = 19.
    // CHAR(n) takes 4 bytes per character, while VARCHAR(n) keeps n. DECIMAL width follows its
    // precision, with 5 digits when none is given; NUMBER is 18 bytes at any precision here. A
    // period is twice its binary element, so PERIOD(DATE) is 2 * 4.
    const Case aCases[] = {
        {"INTEGER", 496, 4, 0, 0, 0},
        {"int", 496, 4, 0, 0, 0},
        {"SMALLINT", 500, 2, 0, 0, 0},
        {"BYTEINT", 756, 1, 0, 0, 0},
        {"BIGINT", 600, 8, 0, 0, 0},
        {"FLOAT", 480, 8, 0, 0, 0},
        {"DECIMAL(10,2)", 484, 8, 10, 2, 0},
        {"decimal (4, 1)", 484, 2, 4, 1, 0},
        {"DECIMAL(38,0)", 484, 16, 38, 0, 0},
        {"DECIMAL", 484, 4, 5, 0, 0},
        {"NUMBER(10,3)", 604, 18, 10, 3, 0},
        {"NUMBER", 604, 18, 40, 0, 0},
        {"NUMBER(*)", 604, 18, 40, 0, 0},
        {"NUMBER(*, 2)", 604, 18, 40, 2, 0},
        {"NUMBER(5)", 604, 18, 5, 0, 0},
        {"CHAR(3)", 452, 12, 0, 0, 0},
        {"VARCHAR(100)", 448, 100, 0, 0, 0},
        {"LONG VARCHAR", 456, 64000, 0, 0, 0},
        {"CLOB(1000)", 416, 1000, 0, 0, 0},
        {"BYTE(4)", 692, 4, 0, 0, 0},
        {"VARBYTE(9)", 688, 9, 0, 0, 0},
        {"BLOB", 400, 2097088000, 0, 0, 0},
        {"DATE", 752, 4, 0, 0, 0},
        {"TIME", 760, 15, 0, 6, 0},
        {"TIME(0)", 760, 8, 0, 0, 0},
        {"TIMESTAMP(3)", 764, 23, 0, 3, 0},
        {"TIME(2) WITH TIME ZONE", 768, 17, 0, 2, 0},
        {"TIMESTAMP(0) WITH TIME ZONE", 772, 25, 0, 0, 0},
        {"INTERVAL YEAR", 776, 3, 0, 0, 2},
        {"INTERVAL YEAR(4) TO MONTH", 780, 8, 0, 0, 4},
        {"INTERVAL DAY(2) TO SECOND(6)", 800, 19, 0, 6, 2},
        {"INTERVAL DAY(3) TO SECOND(2)", 800, 16, 0, 2, 3},
        {"INTERVAL HOUR TO MINUTE", 808, 6, 0, 0, 2},
        {"INTERVAL SECOND(1,0)", 824, 2, 0, 0, 1},
        {"INTERVAL MINUTE TO SECOND", 820, 13, 0, 6, 2},
        {"PERIOD(DATE)", 832, 8, 0, 0, 0},
        {"PERIOD(TIME(2))", 836, 12, 0, 2, 0},
        {"PERIOD(TIME WITH TIME ZONE)", 840, 16, 0, 6, 0},
        {"PERIOD(TIMESTAMP(6))", 844, 20, 0, 6, 0},
        {"PERIOD(TIMESTAMP(0) WITH TIME ZONE)", 848, 24, 0, 0, 0},
        {"JSON(100)", 880, 100, 0, 0, 0},
        {"XML", 852, 2097088000, 0, 0, 0},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sDecl);
        auto t = parseDeclaredType(k.sDecl);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->uCode, k.uCode);
        EXPECT_EQ(t->uByteCount, k.uByteCount);
        EXPECT_EQ(t->uPrecision, k.uPrecision);
        EXPECT_EQ(t->uScale, k.uScale);
        EXPECT_EQ(t->uIntervalDigits, k.uDigits);
    }
    // An unknown name, an empty declaration and a period of an unknown element give no type at
    // all, not a default one.
    EXPECT_FALSE(parseDeclaredType("GEOMETRY"));
    EXPECT_FALSE(parseDeclaredType(""));
    EXPECT_FALSE(parseDeclaredType("PERIOD(BANANA)"));
}

// A DECIMAL travels as its value times 10^scale in a big-endian integer: 1.5 at scale 2 is 150,
// 0x96. A NUMBER is a length byte, a 2-byte signed scale and the shortest two's complement
// integer, with trailing zeros moved into the scale: 100 becomes 1 with scale -2 (0xFFFE), and
// zero is a lone length byte of 0. Rounding comes before the range check, so 999.995 becomes
// 1000.00 and no longer fits NUMBER(5,2), and 127.5 is too big for BYTEINT.
TEST(TestDbTypes, ValuesInTheirWireLayouts) {
    struct Case {
        const char* sDecl;
        SqlValue value;
        Bytes expect;
        std::uint16_t uError;  // 0: encodes
    };
    // A DATE is (year - 1900) * 10000 + month * 100 + day: 2024-02-29 is 1240229, and 1899-12-31
    // is -8769. Times inside a period store seconds in millionths first, then hour and minute:
    // 7.12 s is 7120000, 0x6CA480. The zone hour is 5 for -05:30 but 21, that is 16 + 5, for
    // +05:30. A CHAR is cut between characters: the 3-byte one does not fit in the 2 bytes left,
    // so two spaces take its place.
    const Case aCases[] = {
        {"DECIMAL(5,2)", std::string("1.5"), {0, 0, 0, 0x96}, 0},
        {"DECIMAL(5,2)", std::int64_t{-1}, {0xFF, 0xFF, 0xFF, 0x9C}, 0},
        {"DECIMAL(5,2)", 0.125, {0, 0, 0, 13}, 0},
        {"DECIMAL(5,2)", std::string("1000"), {}, 2616},
        {"DECIMAL(4,1)", std::string("abc"), {}, 2620},
        {"DECIMAL(20,0)",
         std::string("12345678901234567890"),
         {0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0x54, 0xA9, 0x8C, 0xEB, 0x1F, 0x0A, 0xD2},
         0},
        {"NUMBER", std::int64_t{100}, {3, 0xFF, 0xFE, 1}, 0},
        {"NUMBER", std::string("1.50"), {3, 0, 1, 15}, 0},
        {"NUMBER", std::int64_t{0}, {0}, 0},
        {"NUMBER", 1e22, {3, 0xFF, 0xEA, 1}, 0},
        {"NUMBER", std::string("1.2345e-2"), {4, 0, 6, 0x30, 0x39}, 0},
        {"NUMBER", std::string("1e39"), {}, 2616},
        {"NUMBER(5,2)", std::string("-999.99"), {5, 0, 2, 0xFE, 0x79, 0x61}, 0},
        {"NUMBER(5,2)", std::string("1000"), {}, 2616},
        {"NUMBER(5,2)", std::string("999.995"), {}, 2616},
        {"NUMBER(*,2)", std::int64_t{123456}, {5, 0, 0, 0x01, 0xE2, 0x40}, 0},
        {"DECIMAL(5,2)", HUGE_VAL, {}, 2616},
        {"INTEGER", -HUGE_VAL, {}, 2616},
        {"SMALLINT", std::int64_t{40000}, {}, 2616},
        {"BYTEINT", std::int64_t{-128}, {0x80}, 0},
        {"BYTEINT", 127.4, {0x7F}, 0},
        {"BYTEINT", 127.5, {}, 2616},
        {"INTEGER", std::string("12"), {0, 0, 0, 12}, 0},
        {"DATE", std::string("2024-02-29"), {0x00, 0x12, 0xEC, 0xA5}, 0},
        {"DATE", std::string("yesterday"), {}, 2665},
        {"CHAR(1)", std::string("ab"), {'a', 'b', ' ', ' '}, 0},
        {"CHAR(1)", std::string("\xC3\xA9\xE6\x97\xA5"), {0xC3, 0xA9, ' ', ' '}, 0},
        {"VARCHAR(9)", std::string("abc"), {0, 3, 'a', 'b', 'c'}, 0},
        {"TIME(2)",
         std::string("01:02:03.5"),
         {'0', '1', ':', '0', '2', ':', '0', '3', '.', '5', '0'},
         0},
        {"TIME(0) WITH TIME ZONE",
         std::string("01:02:03+05:30"),
         {'0', '1', ':', '0', '2', ':', '0', '3', '+', '0', '5', ':', '3', '0'},
         0},
        {"INTERVAL DAY(3)", std::int64_t{5}, {' ', ' ', ' ', '5'}, 0},
        {"BYTE(3)", Bytes{1}, {1, 0, 0}, 0},
        {"CLOB", std::string("xy"), {0, 0, 0, 0, 0, 0, 0, 2, 'x', 'y'}, 0},
        {"PERIOD(DATE)", std::string("not binary"), {}, 2620},
        {"PERIOD(DATE)",
         std::string("1899-12-31,2024-02-29"),
         {0xFF, 0xFF, 0xDD, 0xBF, 0x00, 0x12, 0xEC, 0xA5},
         0},
        {"PERIOD(TIME(2))",
         std::string("09:05:07.12,10:00:00"),
         {0x00, 0x6C, 0xA4, 0x80, 9, 5, 0, 0, 0, 0, 10, 0},
         0},
        {"PERIOD(TIME(0) WITH TIME ZONE)",
         std::string("01:02:03+05:30,01:02:03-05:30"),
         {0x00, 0x2D, 0xC6, 0xC0, 1, 2, 21, 30, 0x00, 0x2D, 0xC6, 0xC0, 1, 2, 5, 30},
         0},
        {"PERIOD(TIMESTAMP(0))",
         std::string("2024-01-02 03:04:05,2024-01-02 03:04:06"),
         {0, 20,   0x00, 0x4C, 0x4B, 0x40, 0x07, 0xE8, 1, 2, 3,
          4, 0x00, 0x5B, 0x8D, 0x80, 0x07, 0xE8, 1,    2, 3, 4},
         0},
        {"PERIOD(TIMESTAMP(0) WITH TIME ZONE)",
         std::string("2024-01-02 03:04:05,2024-01-02 03:04"),
         {},
         6760},
        {"INTEGER", SqlNull{}, {0, 0, 0, 0}, 0},
        {"VARCHAR(5)", SqlNull{}, {0, 0}, 0},
        {"JSON", SqlNull{}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"NUMBER", SqlNull{}, {0}, 0},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sDecl);
        auto t = parseDeclaredType(k.sDecl);
        ASSERT_TRUE(t);
        Writer w;
        auto r = encodeColumnValue(*t, k.value, w);
        if (k.uError != 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().uCode, k.uError);
        } else {
            ASSERT_TRUE(r) << r.error().sMessage;
            // A NULL still encodes to a filler of its column's layout: four zero bytes for
            // INTEGER, a zero length for VARCHAR, JSON and NUMBER. The null flag itself is not
            // part of these bytes.
            EXPECT_EQ(w.data(), k.expect);
        }
        // a column stores what its read returns, and refuses what its read refuses
        if (hasStoreRules(t->uCode) && std::string(k.sDecl) != "CHAR(1)") {
            // Storing is held against encoding: the same values pass, with the same error code on
            // refusal. The CHAR(1) cases stay out because their texts have two characters, which
            // the encoder accepts by filling or cutting to the 4-byte field.
            auto s = storedValue(*t, k.value, LongStrings::Refuse);
            ASSERT_EQ(s.has_value(), r.has_value());
            EXPECT_EQ(s ? 0 : s.error().uCode, k.uError);
            Writer stored;
            if (s) {
                EXPECT_TRUE(encodeColumnValue(*t, *s, stored));
            }
            // On a refused value nothing was written to stored, so this also demands that the
            // failed encoding left its writer empty. A half-written value would shift whatever
            // follows it in a row.
            EXPECT_EQ(stored.data(), w.data());
        }
    }
}

// Text bound into a column: a number in any form a database reads is taken by a numeric
// column (a fraction rounded into an integer one); other text, and a number the column
// cannot hold, is refused with the database's error.
TEST(TestDbTypes, TextIntoANumericColumnMustReadAsANumberItHolds) {
    struct Case {
        const char* sDecl;
        const char* sText;
        std::uint16_t uError;  // 0: taken
    };
    // The two codes separate form from range: 2620 for text that does not read as a number, 2616
    // for a number that the column cannot hold. So 1e400 is an overflow for FLOAT, but inf and nan
    // are not numbers. Surrounding blanks are allowed, an exponent without digits is not, and
    // empty text is an error, not zero or NULL. 32767.4 passes as SMALLINT because it rounds down
    // to the limit.
    const Case aCases[] = {
        {"INTEGER", "42", 0},
        {"INTEGER", " -7 ", 0},
        {"INTEGER", "+1.5", 0},
        {"INTEGER", "1e3", 0},
        {"INTEGER", ".5", 0},
        {"INTEGER", "abc", 2620},
        {"INTEGER", "", 2620},
        {"INTEGER", "12abc", 2620},
        {"INTEGER", "0x10", 2620},
        {"INTEGER", "1e", 2620},
        {"INTEGER", "2147483647", 0},
        {"INTEGER", "2147483648", 2616},
        {"BYTEINT", "-128", 0},
        {"BYTEINT", "128", 2616},
        {"SMALLINT", "32767.4", 0},
        {"BIGINT", "9223372036854775807", 0},
        {"BIGINT", "9223372036854775808", 2616},
        {"FLOAT", "2.5e-3", 0},
        {"FLOAT", "1e300", 0},
        {"FLOAT", "1e400", 2616},
        {"FLOAT", "inf", 2620},
        {"FLOAT", "nan", 2620},
        {"DECIMAL(5,2)", "123.456", 0},
        {"DECIMAL(5,2)", "1000", 2616},
        {"DECIMAL(5,2)", "one", 2620},
        {"NUMBER", "-0.001", 0},
        {"NUMBER", "1-2", 2620},
        {"VARCHAR(5)", "abc", 0},
        {"DATE", "2024-02-29", 0},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(std::string(k.sDecl) + " <- '" + k.sText + "'");
        auto t = parseDeclaredType(k.sDecl);
        ASSERT_TRUE(t);
        const auto r = storedValue(*t, std::string(k.sText), LongStrings::Refuse);
        if (k.uError == 0) {
            // Acceptance alone is checked here; the resulting bytes are covered by
            // ValuesInTheirWireLayouts.
            EXPECT_TRUE(r) << r.error().sMessage;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().uCode, k.uError) << r.error().sMessage;
        }
    }
}

// A FLOAT stores finite numbers only, also when they come as text (2616), though a read of
// one that is not finite (from a database file of before) still returns it.
TEST(TestDbTypes, AFloatStoresFiniteNumbersOnly) {
    const auto t = parseDeclaredType("FLOAT");
    ASSERT_TRUE(t);
    // HUGE_VAL is infinity for IEEE doubles, and 1e400 lies beyond the largest double, about
    // 1.8e308, so the text forms would turn into the same infinities.
    const SqlValue aRefused[] = {HUGE_VAL, -HUGE_VAL, std::string("1e400"), std::string("-1e400")};
    for (const SqlValue& v : aRefused) {
        const auto r = storedValue(*t, v, LongStrings::Cut);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().uCode, 2616);
        EXPECT_EQ(r.error().sMessage, "Numeric overflow occurred during computation.");
        Writer w;
        // Here encoding is deliberately wider than storing. Making both refuse the same values, as
        // they do for the other numeric types, would make rows that already hold an infinity
        // unreadable.
        EXPECT_TRUE(encodeColumnValue(*t, v, w));
    }
    // The lowest finite double must still pass, so the check has to look for non-finite values and
    // not for a rounded limit. A NULL passes as well.
    const SqlValue aStored[] = {-1.7976931348623157e308, std::string("2.5e1"), SqlNull{}};
    for (const SqlValue& v : aStored) {
        EXPECT_TRUE(storedValue(*t, v, LongStrings::Cut));
    }
}

TEST(TestDbTypes, BoundValuesAreReadWithinTheParcel) {
    struct Case {
        std::uint16_t uType;
        std::uint64_t uByteCount;
        std::uint8_t uScale;
        Bytes abyData;
        std::string sExpectText;  // text form of the stored value; "" with bError
        bool bError;
    };
    // Numbers come back as exact decimal text. DECIMAL keeps its declared scale, so 150 at scale 2
    // is 1.50; a NUMBER applies its own: 0x7B with scale -2 is 123 * 100 = 12300, and a scale of
    // 200 is written with an exponent. The refused rows announce more than they hold: a NUMBER of
    // length 1 has no room for its 2-byte scale, and the CLOB claims 4278190080 bytes with one
    // left.
    const Case aCases[] = {
        {484, 2, 2, {0x00, 0x96}, "1.50", false},
        {484, 1, 1, {0xFB}, "-0.5", false},
        {604, 0, 0, {3, 0xFF, 0xFE, 1}, "100", false},
        {604, 0, 0, {0}, "0", false},
        {604, 0, 0, {1, 0}, "", true},
        // a host decimal of 39 digits: wider than 16 bytes, read whole
        {604,
         0,
         0,
         {19,   0x00, 0x26, 0x02, 0xF0, 0x50, 0xFE, 0x93, 0x89, 0x43,
          0xAC, 0xC4, 0x5F, 0x65, 0x56, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
         "9." + std::string(38, '9'),
         false},
        {604,
         0,
         0,
         {19,   0x00, 0x26, 0xFD, 0x0F, 0xAF, 0x01, 0x6C, 0x76, 0xBC,
          0x53, 0x3B, 0xA0, 0x9A, 0xA9, 0x80, 0x00, 0x00, 0x00, 0x01},
         "-9." + std::string(38, '9'),
         false},
        {604, 0, 0, {3, 0xFF, 0xFE, 0x7B}, "12300", false},
        {604, 0, 0, {3, 0x00, 0x03, 0xFB}, "-0.005", false},
        {604, 0, 0, {3, 0x00, 0xC8, 0x07}, "7e-200", false},
        {752, 4, 0, {0x00, 0x12, 0xEC, 0xA5}, "2024-02-29", false},
        {448, 10, 0, {0, 2, 'h', 'i'}, "hi", false},
        {448, 10, 0, {0, 5, 'h', 'i'}, "", true},
        {496, 4, 0, {0, 0, 1}, "", true},
        {416, 0, 0, {0, 0, 0, 0, 0xFF, 0, 0, 0, 'x'}, "", true},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.uType);
        BindField f;
        f.uRawType = k.uType;
        f.uCode = k.uType;
        f.uByteCount = k.uByteCount;
        f.uScale = k.uScale;
        Reader r(k.abyData);
        auto v = decodeBoundValue(f, false, r, nullptr);
        if (k.bError) {
            EXPECT_FALSE(v);
            continue;
        }
        ASSERT_TRUE(v) << v.error();
        ASSERT_TRUE(std::holds_alternative<std::string>(*v));
        EXPECT_EQ(std::get<std::string>(*v), k.sExpectText);
        // Fields follow one another without separators, so a value must consume exactly its own
        // bytes or the next field would be read from the wrong place.
        EXPECT_EQ(r.remaining(), 0u);
    }
    // a NULL still takes the room its layout gives it
    BindField f{497, 496, 4, 0, 0};
    // The null flag comes from outside the data, so the four filler bytes of the INTEGER have to
    // be skipped although their content is not used.
    const Bytes zeros(4, 0);
    Reader r(zeros);
    auto v = decodeBoundValue(f, true, r, nullptr);
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::holds_alternative<SqlNull>(*v));
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(TestDbEngine, StatementsSplitOutsideQuotesAndComments) {
    struct Case {
        const char* sText;
        std::vector<std::string> aExpect;
    };
    // Comments are dropped from the result and pieces left empty are not returned, so a request of
    // only comments and semicolons gives no statement. A line comment ends at a line feed or a
    // lone carriage return; without the latter the second SELECT would vanish into the comment. An
    // unclosed quote keeps the rest of the text, semicolon included, as one statement.
    const Case aCases[] = {
        {"SELECT 1", {"SELECT 1"}},
        {"SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
        {"SELECT ';' ; SELECT \"a;b\"", {"SELECT ';'", "SELECT \"a;b\""}},
        {"--ping", {}},
        {"  ;; /* c; */ ; ", {}},
        {"SELECT 1 -- x;y\n; SELECT 2", {"SELECT 1", "SELECT 2"}},
        {"SELECT 1 -- x;y\r; SELECT 2", {"SELECT 1", "SELECT 2"}},  // a client's line end
        {"SELECT 'unterminated;", {"SELECT 'unterminated;"}},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sText);
        EXPECT_EQ(splitStatements(k.sText), k.aExpect);
    }
}

TEST(TestDbUploads, ClientFileNamesComeFromTheRequestText) {
    struct Case {
        std::string sText;
        std::vector<std::string> aExpect;
    };
    // Names are listed once, in order of first appearance, with the function name matched in any
    // case and blanks allowed around the bracket. A doubled quote inside the literal stands for
    // one. An unclosed or empty literal, a column name as argument and the bare word without
    // brackets give no name.
    const Case aCases[] = {
        {"SELECT client_file('/tmp/a.bin')", {"/tmp/a.bin"}},
        {"INSERT INTO t VALUES (CLIENT_FILE ( '/x' ), client_file('/y'), client_file('/x'))",
         {"/x", "/y"}},
        {"SELECT client_file('it''s')", {"it's"}},
        {"SELECT client_file('unclosed", {}},
        {"SELECT client_file(name), client_file(''), client_file", {}},
        {"SELECT 1", {}},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sText);
        EXPECT_EQ(clientFileNames(k.sText), k.aExpect);
    }
}

TEST(TestDbSettings, ConfigurationFileIsCheckedStrictly) {
    Settings s;
    EXPECT_TRUE(applySettingsJson(s, nlohmann::json::parse(
                                         R"({"config": {"MaxRequestSizeInBytes": 1000},
                                             "gateway": null, "metadata": "datainfo",
                                             "rules": [{"action": "delay", "delay_ms": 5}]})")));
    EXPECT_EQ(s.configValue("MaxRequestSizeInBytes"), 1000);
    // An explicit null in the gateway key switches the gateway off.
    EXPECT_FALSE(s.m_bGateway);
    ASSERT_EQ(s.m_aRules.size(), 1u);
    // Unknown keys are refused at the top level, inside config and inside a rule, as are unknown
    // words for action and metadata, a rule without an action, an OID part that is not a number,
    // and a top level that is not an object. A misspelt setting thus fails instead of being
    // ignored.
    const char* const aBad[] = {
        R"({"nonsense": 1})",
        R"({"config": {"NoSuchField": 1}})",
        R"({"rules": [{"action": "explode"}]})",
        R"({"rules": [{"delay_ms": 5}]})",
        R"({"rules": [{"action": "delay", "colour": "red"}]})",
        R"({"auth_mechs": [{"oid": "1.x.3"}]})",
        R"({"metadata": "sometimes"})",
        R"([1, 2])",
    };
    for (const char* sBad : aBad) {
        SCOPED_TRACE(sBad);
        // Fresh settings for each text keep one refused text from influencing the next.
        Settings t;
        EXPECT_FALSE(applySettingsJson(t, nlohmann::json::parse(sBad)));
    }
}

TEST(TestDbSettings, MechanismOidsAndGatewayItems) {
    // The first two parts share a byte, 1 * 40 + 3 = 43 or 0x2B. Larger parts are split into
    // groups of 7 bits with the top bit set on all but the last: 191 is 1 * 128 + 63, giving 81
    // 3F, and 1012 is 7 * 128 + 116, giving 87 74.
    auto oid = oidContent("1.3.6.1.4.1.191.1.1012.1.1.9");
    ASSERT_TRUE(oid);
    EXPECT_EQ(*oid, (Bytes{0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01,
                           0x09}));
    // An OID needs at least two parts, its first part is at most 2, and no part may be empty.
    EXPECT_FALSE(oidContent("1"));
    EXPECT_FALSE(oidContent("3.1"));
    EXPECT_FALSE(oidContent("1..2"));

    Settings s;
    s.m_jGateway["IdentityProviderURL"] = "https://idp.example/auth";
    s.m_jGateway["OffersLegacyPort"] = 0;
    const Bytes g = buildGatewayConfigParcel(s);
    // The walk below starts at byte 8, which is the 4-byte short parcel header plus the u32, so it
    // relies on this parcel being in the short form.
    ASSERT_EQ(g[0] << 8 | g[1], kPclGtwConfig);
    // items after the u32: [id][length including the 4 header bytes][value]
    std::size_t i = 8;
    bool bSawUrl = false;
    bool bSawTls = false;
    while (i + 4 <= g.size()) {
        const int nId = g[i] << 8 | g[i + 1];
        const std::size_t uLen = static_cast<std::size_t>(g[i + 2] << 8 | g[i + 3]);
        // A length below 4 could not cover the item's own header, and a length of 0 would keep the
        // loop on the same item for good, so the test stops here.
        ASSERT_GE(uLen, 4u);
        if (nId == 15) {
            // Item 15 holds two strings, each behind a 2-byte length. The URL is the second, so
            // its position depends on n1: its length is at i + 6 + n1 and its text at i + 8 + n1.
            const std::size_t n1 = static_cast<std::size_t>(g[i + 4] << 8 | g[i + 5]);
            const std::size_t n2 = static_cast<std::size_t>(g[i + 6 + n1] << 8 | g[i + 7 + n1]);
            EXPECT_EQ(std::string(g.begin() + static_cast<long>(i + 8 + n1),
                                  g.begin() + static_cast<long>(i + 8 + n1 + n2)),
                      "https://idp.example/auth");
            bSawUrl = true;
        }
        if (nId == 16) {
            EXPECT_EQ(g[i + 4], 0);
            EXPECT_EQ(g[i + 5], 1);
            bSawTls = true;
        }
        i += uLen;
    }
    // The item lengths must add up to the exact end of the parcel; a wrong length would stop the
    // walk short of it or carry it past.
    EXPECT_EQ(i, g.size());
    EXPECT_TRUE(bSawUrl);
    EXPECT_TRUE(bSawTls);
}

TEST(TestDbJournal, KeepsEntriesWithInvalidUtf8) {
    Journal j;
    // The bytes FF and FE never occur in valid UTF-8, and nlohmann::json throws by default when it
    // serializes such a string. The entry must survive with its readable part, while the form the
    // bad bytes take is left open.
    j.record({{"kind", "Start"}, {"text", std::string("SELECT '\xff\xfe'")}});
    auto a = j.entries();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["kind"], "Start");
    EXPECT_NE(a[0]["text"].get<std::string>().find("SELECT '"), std::string::npos);
    j.clear();
    EXPECT_TRUE(j.entries().empty());
}

TEST(TestDbTypes, ExpressionColumnsTakeTheirTypeFromTheirValues) {
    struct Case {
        const char* sName;
        std::vector<SqlValue> aValues;
        std::uint16_t uCode;
        std::uint64_t uByteCount;
    };
    // The narrowest type that holds all values wins: 5000000000 exceeds 32 bits, so the column
    // becomes BIGINT, and one real among integers makes it FLOAT. Text mixed with integers becomes
    // VARCHAR as wide as the longest text form, 5 for 12345. Above 64000 bytes the large object
    // types take over. With no value to judge by, INTEGER is used.
    const Case aCases[] = {
        {"small integers", {std::int64_t{1}, std::int64_t{-7}}, 496, 4},
        {"a big integer", {std::int64_t{1}, std::int64_t{5000000000}}, 600, 8},
        {"integers and reals", {std::int64_t{1}, 1.5}, 480, 8},
        {"texts", {std::string("abc"), std::string("a")}, 448, 3},
        {"text and integer", {std::string("a"), std::int64_t{12345}}, 448, 5},
        {"bytes", {Bytes{1, 2}}, 688, 2},
        {"text above 64,000 bytes", {std::string(64001, 'x')}, 416, 2097088000},
        {"bytes above 64,000", {Bytes(64001, 1)}, 400, 2097088000},
        {"only NULLs", {SqlNull{}}, 496, 4},
        {"no rows", {}, 496, 4},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        std::vector<const SqlValue*> a;
        // The loop variable has to be a reference: the vector keeps addresses of the case's own
        // values, and the address of a copy would dangle by the time inferColumnType reads it.
        for (const auto& v : k.aValues) {
            a.push_back(&v);
        }
        const ColumnType t = inferColumnType(a);
        EXPECT_EQ(t.uCode, k.uCode);
        EXPECT_EQ(t.uByteCount, k.uByteCount);
    }
}
