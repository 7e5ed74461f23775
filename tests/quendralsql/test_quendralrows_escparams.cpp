// Host values converted to the type a request declared for a parameter.
#include <gtest/gtest.h>

#include <map>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsEscParams.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::hexBytes;
using qsqltest::spacedHex;
namespace sql = platform::sql;

namespace {

// Attributes default to 0, which for CHAR means that no length was given. Digits after the point
// of a second go in uScale and leading interval digits in uDigits, so TIMESTAMP(3) is
// declared(kTypeTimestamp, 0, 0, 3) and INTERVAL DAY(2) TO SECOND(6) is
// declared(kTypeIntervalDayToSecond, 0, 0, 6, 2).
escParamDataTypeMetadata declared(std::uint16_t uCode, std::uint64_t uByteCount = 0,
                                  std::uint8_t uPrecision = 0, std::uint8_t uScale = 0,
                                  std::uint16_t uDigits = 0) {
    escParamDataTypeMetadata d;
    d.m_uDataType = uCode;
    d.m_uByteCount = uByteCount;
    d.m_uPrecision = uPrecision;
    d.m_uScale = uScale;
    d.m_uIntervalDigits = uDigits;
    return d;
}

// A session stand-in that keeps deferred LOBs and hands out tokens 1, 2, ...
struct Lobs {
    // Payloads in order of registration; the token of a payload is its index plus one.
    std::vector<sql::Bytes> aKept;
    // The closure captures this, so the fn of a copied or moved Lobs would still push into the
    // object it came from. Keep a Lobs where it was created while its fn is in use. The token is
    // the size after the push, hence 1 for the first payload.
    RegisterDeferredLob fn = [this](sql::Bytes aby) -> Result<std::uint32_t> {
        aKept.push_back(std::move(aby));
        return static_cast<std::uint32_t>(aKept.size());
    };
};

// Builds a value of the bytes kind, not text. The converter tells the two apart: VARBYTE takes the
// bytes 00 FF but refuses sql::Value("text").
sql::Value bytesValue(std::string_view sHex) {
    return sql::Value(sql::Bytes(hexBytes(sHex)));
}

}  // namespace

// Conversions that succeed without ANSI mode, compared with literal bytes. Fixed-length types are
// padded, numbers are written with the high byte first, and text types keep the bytes they were
// given.
TEST(EscParams, DeclaredTypesKnownAnswers) {
    struct Case {
        const char* sWhat;
        escParamDataTypeMetadata d;
        sql::Value v;
        std::uint16_t uCode;
        // False for a NULL, which is a valid outcome and no error: the type code is still set and
        // m_err stays empty.
        bool bPresent;
        std::string sHex;          // value bytes of a present value
        // A NULL has no bytes to measure, so its length follows from the declaration: 10 for
        // CHAR(10), 8 for DECIMAL(10,2), and 23 for TIMESTAMP(3), that is 19 characters up to the
        // seconds, a point and 3 digits. A present value reports the bytes it really has, so a
        // CHAR(2) may report 3.
        std::uint64_t uByteCount;  // ByteCount()
        std::uint8_t uScale;       // Scale()
    };
    // CHAR is padded with blanks (20) and BYTE with zero bytes. A DATE 752 is the number (year -
    // 1900) * 10000 + month * 100 + day, so 2000-01-02 is 1000102, or 00 0F 42 A6. A DECIMAL is
    // its digits as an integer at the declared scale: 1.5 at scale 3 is 1500 (05 DC), and -999.9
    // at scale 1 is -9999 (D8 F1). The declared precision sets the width: 8 bytes for 10 digits, 2
    // bytes for 4.
    const std::vector<Case> aCases = {
        {"CHAR(5)", declared(kTypeChar, 5), sql::Value("abc"), kTypeChar, true, "61 62 63 20 20", 5,
         0},
        {"CHAR without length", declared(kTypeChar), sql::Value("abc"), kTypeChar, true, "61 62 63",
         3, 0},
        // CHAR(n) is n characters, whatever their bytes.
        {"CHAR(2) of two characters in three bytes", declared(kTypeChar, 2),
         sql::Value("\xC3\xA9x"), kTypeChar, true, "C3 A9 78", 3, 0},
        {"CHAR(3) of a euro sign and x", declared(kTypeChar, 3), sql::Value("\xE2\x82\xACx"),
         kTypeChar, true, "E2 82 AC 78 20", 5, 0},
        {"CHAR(1) cut after a character", declared(kTypeChar, 1), sql::Value("\xE2\x82\xACx"),
         kTypeChar, true, "E2 82 AC", 3, 0},
        {"BYTE(4)", declared(kTypeByte, 4), bytesValue("01 02"), kTypeByte, true, "01 02 00 00", 4,
         0},
        {"BYTE(1) never cut", declared(kTypeByte, 1), bytesValue("01 02"), kTypeByte, true, "01 02",
         2, 0},
        {"NULL CHAR(10)", declared(kTypeChar, 10), sql::Value(), kTypeChar, false, "", 10, 0},
        {"NULL TIMESTAMP(3)", declared(kTypeTimestamp, 0, 0, 3), sql::Value(), kTypeTimestamp,
         false, "", 23, 3},
        {"NULL BYTE(8)", declared(kTypeByte, 8), sql::Value(), kTypeByte, false, "", 8, 0},
        {"NULL DECIMAL(10,2)", declared(kTypeDecimal, 0, 10, 2), sql::Value(), kTypeDecimal, false,
         "", 8, 2},
        {"BYTEINT 127", declared(kTypeByteint), sql::Value(std::int64_t{127}), kTypeByteint, true,
         "7F", 1, 0},
        {"BYTEINT -128", declared(kTypeByteint), sql::Value(std::int64_t{-128}), kTypeByteint, true,
         "80", 1, 0},
        {"SMALLINT -1", declared(kTypeSmallint), sql::Value(std::int64_t{-1}), kTypeSmallint, true,
         "FF FF", 2, 0},
        {"INTEGER -2^31", declared(kTypeInteger), sql::Value(std::int64_t{-2147483648LL}),
         kTypeInteger, true, "80 00 00 00", 4, 0},
        {"BIGINT", declared(kTypeBigint), sql::Value(std::int64_t{300}), kTypeBigint, true,
         "00 00 00 00 00 00 01 2C", 8, 0},
        {"VARCHAR", declared(kTypeVarchar), sql::Value("hi"), kTypeVarchar, true, "68 69", 2, 0},
        {"VARBYTE", declared(kTypeVarbyte), bytesValue("00 FF"), kTypeVarbyte, true, "00 FF", 2, 0},
        {"LOCATOR(CLOB)", declared(kTypeClobLocator), bytesValue("0A 0B 0C"), kTypeClobLocator,
         true, "0A 0B 0C", 3, 0},
        {"DATE 748 stays text", declared(kTypeDateANSI), sql::Value("2024-02-29"), kTypeDateANSI,
         true, "32 30 32 34 2D 30 32 2D 32 39", 10, 0},
        {"DATE 752", declared(kTypeDateInteger), sql::Value("2000-01-02"), kTypeDateInteger, true,
         "00 0F 42 A6", 4, 0},
        {"INTERVAL DAY(2) TO SECOND(6) stays text", declared(kTypeIntervalDayToSecond, 0, 0, 6, 2),
         sql::Value("x"), kTypeIntervalDayToSecond, true, "78", 1, 0},
        {"DECIMAL(10,3) rescales 1.5", declared(kTypeDecimal, 0, 10, 3), sql::Value("1.5"),
         kTypeDecimal, true, "00 00 00 00 00 00 05 DC", 8, 3},
        {"DECIMAL(10,1) widens 1.5", declared(kTypeDecimal, 0, 10, 1), sql::Value("1.5"),
         kTypeDecimal, true, "00 00 00 00 00 00 00 0F", 8, 1},
        {"DECIMAL keeps the value's scale", declared(kTypeDecimal, 0, 0, 0), sql::Value("1.25"),
         kTypeDecimal, true, "00 7D", 2, 2},
        {"DECIMAL(4,1) takes -999.9", declared(kTypeDecimal, 0, 4, 1), sql::Value("-999.9"),
         kTypeDecimal, true, "D8 F1", 2, 1},
        {"SMALLINT from text", declared(kTypeSmallint), sql::Value("-2"), kTypeSmallint, true,
         "FF FE", 2, 0},
        {"INTEGER from int32", declared(kTypeInteger), sql::Value(std::int32_t{258}), kTypeInteger,
         true, "00 00 01 02", 4, 0},
        {"BYTEINT from int16", declared(kTypeByteint), sql::Value(std::int16_t{-128}),
         kTypeByteint, true, "80", 1, 0},
    };
    // Shared by the whole table, so that one check after the loop covers every row.
    Lobs lobs;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        // Fresh for each row because the conversion can write to it; a server type left by one row
        // would otherwise show up in the next.
        bindMetadata bm;
        const QuendralValue q = convertMappedValue(c.d, bm, c.v, lobs.fn);
        // The message is evaluated only when the assertion fails, which is exactly when m_err
        // holds something to dereference.
        ASSERT_FALSE(q.m_err) << q.m_err->text();
        EXPECT_EQ(q.m_uCookedDataType, c.uCode);
        EXPECT_EQ(q.m_bPresent, c.bPresent);
        EXPECT_EQ(spacedHex(q.m_abyValue.span()), c.sHex);
        EXPECT_EQ(q.ByteCount(), c.uByteCount);
        EXPECT_EQ(q.Scale(), c.uScale);
        // Zero means that no separate server type is announced; the codes 512 and 516 below do set
        // one.
        EXPECT_EQ(bm.m_uServerDataType, 0);
    }
    // Even the CLOB locator went through as plain bytes, without registering anything with the
    // session.
    EXPECT_TRUE(lobs.aKept.empty());
}

// In ANSI mode a text longer than CHAR(n) is refused, as the database refuses it; only
// blanks past the n characters may be cut.
TEST(EscParams, ALongerCharIsRefusedInAnsiMode) {
    // The last argument turns ANSI mode on. Without it the same kind of input is cut silently, as
    // in the CHAR(1) row of the table above. The empty callback is enough here because CHAR does
    // not register a LOB.
    bindMetadata bm;
    const QuendralValue refused =
        convertMappedValue(declared(kTypeChar, 2), bm, sql::Value("abcdef"), {}, true);
    ASSERT_TRUE(refused.m_err);
    // rfind() with position 0 tests for a prefix, so the message may go on after these words.
    EXPECT_EQ(refused.m_err->text().rfind(
                  "A text longer than the 2 characters of CHAR(2) is refused in ANSI mode", 0),
              0u);
    // Five characters in seven bytes against a limit of two characters. The three characters past
    // the limit are blanks, so they are dropped and the euro sign and x remain, in four bytes.
    const QuendralValue blanks =
        convertMappedValue(declared(kTypeChar, 2), bm, sql::Value("\xE2\x82\xACx   "), {}, true);
    ASSERT_FALSE(blanks.m_err);
    EXPECT_EQ(spacedHex(blanks.m_abyValue.span()), "E2 82 AC 78");
}

// Narrowing would turn these into plausible values: 300 is 0x12C and would become 44 as a BYTEINT,
// and 65535 would become -1 as a SMALLINT. The converter has to compare with the range of the type
// before it writes the bytes.
TEST(EscParams, IntegersThatDoNotFitAreRefusedNotTruncated) {
    struct Case {
        std::uint16_t uCode;
        std::int64_t n;
    };
    // Each type is tried one step outside both ends of its range, such as 128 and -129 for
    // BYTEINT.
    const std::vector<Case> aCases = {
        {kTypeByteint, 300},          {kTypeByteint, 128},           {kTypeByteint, -129},
        {kTypeSmallint, 32768},       {kTypeSmallint, 65535},        {kTypeSmallint, -32769},
        {kTypeInteger, 2147483648LL}, {kTypeInteger, -2147483649LL},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.uCode << " " << c.n);
        bindMetadata bm;
        const QuendralValue q = convertMappedValue(declared(c.uCode), bm, sql::Value(c.n), {});
        ASSERT_TRUE(q.m_err);
        // A refused value must not pass for a NULL. Both have m_bPresent false, but a NULL keeps
        // its type code while a refused value has code 0 and an m_err.
        EXPECT_FALSE(q.m_bPresent);
        EXPECT_EQ(q.m_uCookedDataType, 0);
        EXPECT_NE(q.m_err->text().find("Value " + std::to_string(c.n) + " is outside the range"),
                  std::string::npos)
            << q.m_err->text();
    }
}

// The same conversion, reached through validateBindValues(). The keys of the map are parameter
// numbers counted from 1, so key 1 describes element 0 of the vector.
TEST(EscParams, BindValidationReportsARefusedValueAsInvalid) {
    std::map<int, escParamDataTypeMetadata> mapDeclared = {{1, declared(kTypeByteint)},
                                                           {2, declared(kTypeSmallint)}};
    BindContext ctx;
    // The context holds only a pointer, so the map has to outlive the validation calls below.
    ctx.pParameterDataTypes = &mapDeclared;
    // Adapts the five-argument converter to the three arguments of the callback. No LOB
    // registration is supplied, which suffices for the two integer types declared here.
    ctx.convertMappedValue = [](const escParamDataTypeMetadata& d, bindMetadata& bm,
                                const sql::Value& v) { return convertMappedValue(d, bm, v, {}); };
    std::vector<sql::Value> aGood = {sql::Value(std::int64_t{44}), sql::Value(std::int64_t{-1})};
    auto md = validateBindValues(ctx, aGood);
    ASSERT_TRUE(md) << md.error().text();
    EXPECT_EQ((*md)[0].m_uCookedDataType, kTypeByteint);
    // Validation replaces the host values in place: the element that held an int64 now holds a
    // QuendralValue with the two bytes of a SMALLINT.
    EXPECT_EQ(spacedHex(aGood[1].typed<QuendralValue>()->m_abyValue.span()), "FF FF");

    // The low byte of 300 is 44, the value accepted above, so a truncating conversion would let
    // this through. The second value is valid, which leaves parameter 1 as the only one to blame.
    std::vector<sql::Value> aBad = {sql::Value(std::int64_t{300}), sql::Value(std::int64_t{-1})};
    auto bad = validateBindValues(ctx, aBad);
    ASSERT_FALSE(bad);
    EXPECT_EQ(qsqltest::driverMessage(bad.error().text()), "Parameter 1 is an invalid value");
    // The reason given by the converter is kept as the cause behind the general message, so the
    // user still sees the value and the range.
    EXPECT_NE(bad.error().text().find("Caused by Value 300 is outside the range -128 to 127 of "
                                      "BYTEINT"),
              std::string::npos);
}

// For 512 and 516 the content goes to the session and only a 4-byte token stays in the value. The
// cooked type becomes deferred BLOB or deferred CLOB, and the bind metadata announces the declared
// code plus one.
TEST(EscParams, DatasetsBecomeDeferredLobsAndAnnounceTheirServerType) {
    Lobs lobs;
    {
        bindMetadata bm;
        const QuendralValue q =
            convertMappedValue(declared(512), bm, bytesValue("4F 62 6A 01"), lobs.fn);
        EXPECT_EQ(q.m_uCookedDataType, kTypeBlobDeferred);
        EXPECT_EQ(spacedHex(q.m_abyValue.span()), "00 00 00 01");
        EXPECT_EQ(bm.m_uServerDataType, 513);
        ASSERT_EQ(lobs.aKept.size(), 1u);
        EXPECT_EQ(spacedHex(lobs.aKept[0].span()), "4F 62 6A 01");
    }
    {
        // Same Lobs as before, so this payload is the second one and its token is 2.
        bindMetadata bm;
        const QuendralValue q = convertMappedValue(declared(516), bm, sql::Value("a,b\n"), lobs.fn);
        EXPECT_EQ(q.m_uCookedDataType, kTypeClobDeferred);
        EXPECT_EQ(spacedHex(q.m_abyValue.span()), "00 00 00 02");
        EXPECT_EQ(bm.m_uServerDataType, 517);
    }
    // A NULL still needs both type codes, but there is no content to hand over, so the callback is
    // not used. The count of 2 after the loop confirms it.
    for (std::uint16_t uCode : {std::uint16_t{512}, std::uint16_t{516}}) {
        bindMetadata bm;
        const QuendralValue q = convertMappedValue(declared(uCode), bm, sql::Value(), lobs.fn);
        EXPECT_FALSE(q.m_bPresent);
        EXPECT_EQ(q.m_uCookedDataType, uCode == 512 ? kTypeBlobDeferred : kTypeClobDeferred);
        EXPECT_EQ(bm.m_uServerDataType, uCode + 1);
    }
    EXPECT_EQ(lobs.aKept.size(), 2u);

    // Without a session, or when the session refuses, the value carries the failure.
    bindMetadata bm;
    EXPECT_TRUE(convertMappedValue(declared(512), bm, bytesValue("01"), {}).m_err);
    // The error of the session has to arrive unchanged in m_err, not replaced by a general one.
    RegisterDeferredLob refuse = [](sql::Bytes) -> Result<std::uint32_t> {
        return fail(Error("registry full"));
    };
    const QuendralValue q = convertMappedValue(declared(516), bm, sql::Value("x"), refuse);
    ASSERT_TRUE(q.m_err);
    EXPECT_EQ(q.m_err->text(), "registry full");
}

// The converter reports bad input through m_err in the returned value, so callers must look there
// before they use the bytes.
TEST(EscParams, ParseFailuresAndWrongKindsTravelInTheValue) {
    struct Case {
        std::uint16_t uCode;
        sql::Value v;
    };
    // Three kinds of failure share the table: text that does not parse (12x has a trailing
    // letter), numbers out of range (2147483648 is 2^31, one above the largest INTEGER), and a
    // host value of the wrong kind, such as an integer for CHAR.
    const std::vector<Case> aCases = {
        {kTypeFloat, sql::Value("not a number")},  {kTypeNumber, sql::Value("1.2.3")},
        {kTypeDecimal, sql::Value("abc")},         {kTypeDateInteger, sql::Value("2024-13-45")},
        {kTypePeriodDate, sql::Value("nonsense")}, {kTypeByteint, sql::Value("12x")},
        {kTypeInteger, sql::Value("2147483648")},  {kTypeSmallint, sql::Value(std::int32_t{40000})},
        {kTypeChar, sql::Value(std::int64_t{12})}, {kTypeVarbyte, sql::Value("text")},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.uCode);
        bindMetadata bm;
        const QuendralValue q = convertMappedValue(declared(c.uCode), bm, c.v, {});
        EXPECT_TRUE(q.m_err);
        EXPECT_FALSE(q.m_bPresent);
        EXPECT_EQ(q.m_uCookedDataType, 0);
    }
    // A declared DECIMAL(p,s) is what is sent: more digits after the point than s, or
    // before it than p - s, are refused, never rounded or sent wider.
    for (const char* pc : {"1.25", "1000.0", "-1000"}) {
        SCOPED_TRACE(pc);
        bindMetadata bmDecimal;
        // DECIMAL(4,1) leaves 4 - 1 = 3 digits before the point. 1.25 has one digit too many after
        // it; 1000.0 and -1000 have four before it, whereas -999.9 fits.
        const QuendralValue d =
            convertMappedValue(declared(kTypeDecimal, 0, 4, 1), bmDecimal, sql::Value(pc), {});
        ASSERT_TRUE(d.m_err);
        EXPECT_EQ(d.m_err->text().rfind("Value " + std::string(pc) + " does not fit DECIMAL(4,1): it has", 0), 0u)
            << d.m_err->text();
    }
    // DECIMAL(38,0) of 38 digits cannot take a scale of 2.
    bindMetadata bm;
    // Two more decimals would turn the 38 nines into a number of 40 digits, beyond the precision
    // of 38.
    const QuendralValue q = convertMappedValue(declared(kTypeDecimal, 0, 38, 2), bm,
                                               sql::Value(std::string(38, '9')), {});
    ASSERT_TRUE(q.m_err);
    EXPECT_NE(q.m_err->text().find("Desired scale 2 is too large"), std::string::npos);
    // An undeclarable code gives the zero value.
    const QuendralValue z = convertMappedValue(declared(440), bm, sql::Value("x"), {});
    // No error is set here, so code 0 alone tells the caller that nothing was converted; a refused
    // value has code 0 together with m_err.
    EXPECT_FALSE(z.m_err);
    EXPECT_EQ(z.m_uCookedDataType, 0);
}

// A declared DATE, TIME(n) or TIMESTAMP(n), with or without a zone, travels as its
// text once it is a valid value of the type; any other text is refused naming the
// value and the type.
TEST(EscParams, DeclaredDatesAndTimesAreCheckedBeforeTheyGo) {
    struct Case {
        std::uint16_t uCode;
        std::uint8_t uScale;
        const char* pcText;
        std::string sError;  // the start of the error; empty: taken as written
    };
    // Accepted and refused texts sit close together: 29 February passes in 2024 but not in 2023,
    // and a zone of -14:00 passes while +14:01 does not. Fewer fractional digits than declared are
    // fine, so 10:11:12.5 passes as TIME(3), but one digit too many is refused, not rounded.
    const std::vector<Case> aCases = {
        {kTypeDateANSI, 0, "2024-02-29", ""},
        {kTypeDateANSI, 0, "2024-02-30", "Value 2024-02-30 is not a valid DATE"},
        {kTypeDateANSI, 0, "2023-02-29", "Value 2023-02-29 is not a valid DATE"},
        {kTypeDateANSI, 0, "24-02-01", "Value 24-02-01 is not a valid DATE"},
        {kTypeTime, 0, "23:59:59", ""},
        {kTypeTime, 3, "10:11:12.5", ""},
        {kTypeTime, 3, "10:11:12.123", ""},
        {kTypeTime, 0, "25:00:00", "Value 25:00:00 is not a valid TIME(0)"},
        {kTypeTime, 0, "12:60:00", "Value 12:60:00 is not a valid TIME(0)"},
        {kTypeTime, 6, "noon", "Value noon is not a valid TIME(6)"},
        {kTypeTime, 3, "10:11:12.1234",
         "Value 10:11:12.1234 is not a valid TIME(3): it has 4 fractional digits"},
        {kTypeTime, 0, "10:11:12.5", "Value 10:11:12.5 is not a valid TIME(0): it has 1"},
        {kTypeTime, 3, "9:11:12", "Value 9:11:12 is not a valid TIME(3): it is not written hh:mm:ss"},
        {kTypeTime, 3, "10:11:12,5",
         "Value 10:11:12,5 is not a valid TIME(3): it is not written hh:mm:ss"},
        {kTypeTimestamp, 6, "2024-02-29 23:59:59.999999", ""},
        {kTypeTimestamp, 2, "2024-02-30 10:11:12",
         "Value 2024-02-30 10:11:12 is not a valid TIMESTAMP(2)"},
        {kTypeTimestamp, 2, "2024-02-29T10:11:12",
         "Value 2024-02-29T10:11:12 is not a valid TIMESTAMP(2)"},
        {kTypeTimestamp, 2, "2024-02-29 10:11:12.123",
         "Value 2024-02-29 10:11:12.123 is not a valid TIMESTAMP(2): it has 3 fractional digits"},
        {kTypeTimestamp, 2, "2024-02-29 1:11:12.1",
         "Value 2024-02-29 1:11:12.1 is not a valid TIMESTAMP(2): it is not written YYYY-MM-DD"},
        {kTypeTimeWithTimeZone, 0, "10:11:12+05:30", ""},
        {kTypeTimeWithTimeZone, 0, "10:11:12",
         "Value 10:11:12 is not a valid TIME(0) WITH TIME ZONE"},
        {kTypeTimeWithTimeZone, 0, "10:11:12+05:60",
         "Value 10:11:12+05:60 is not a valid TIME(0) WITH TIME ZONE: its zone is not"},
        {kTypeTimeWithTimeZone, 1, "10:11:12.25-01:00",
         "Value 10:11:12.25-01:00 is not a valid TIME(1) WITH TIME ZONE: it has 2 fractional"},
        {kTypeTimestampWithTimeZone, 0, "2024-02-29 10:11:12-14:00", ""},
        {kTypeTimestampWithTimeZone, 0, "2024-02-29 10:11:12+14:01",
         "Value 2024-02-29 10:11:12+14:01 is not a valid TIMESTAMP(0) WITH TIME ZONE: its zone"},
        {kTypeTimestampWithTimeZone, 0, "2024-02-29 10:11:12-+1:00",
         "Value 2024-02-29 10:11:12-+1:00 is not a valid TIMESTAMP(0) WITH TIME ZONE"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcText);
        bindMetadata bm;
        const QuendralValue q =
            convertMappedValue(declared(c.uCode, 0, 0, c.uScale), bm, sql::Value(c.pcText), {});
        // Only the start of the error is compared, so a row may stop before the detailed reason.
        if (!c.sError.empty()) {
            ASSERT_TRUE(q.m_err);
            EXPECT_EQ(q.m_err->text().rfind(c.sError, 0), 0u) << q.m_err->text();
            EXPECT_FALSE(q.m_bPresent);
            continue;
        }
        ASSERT_FALSE(q.m_err) << q.m_err->text();
        EXPECT_EQ(q.m_uCookedDataType, c.uCode);
        // The bytes equal the input exactly: a short fraction is not padded with zeros up to the
        // declared scale.
        EXPECT_EQ(std::string(q.m_abyValue.span().begin(), q.m_abyValue.span().end()), c.pcText);
    }
}
