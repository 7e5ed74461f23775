// Bound values: host kinds to typed values, deferred LOBs, the length checks
// and the widening of the per-parameter description.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "quendralsql/QuendralRowsBind.h"
#include "support/BindFixture.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::firstLine;
namespace sql = platform::sql;

namespace {

// A row validated with a session stand-in that hands out tokens 1, 2, ...
struct BindFixture : qsqltest::BindFixture {
    // Validation rewrites the row in place and returns one description per parameter, in the same
    // order. A test that later compares against its host values therefore has to keep a second
    // copy of them.
    Result<std::vector<bindMetadata>> validate(std::vector<sql::Value>& aRow) {
        return validateBindValues(ctx, aRow);
    }
};

// Reads element i of a validated row. If the element holds no typed value, the failure is recorded
// and a static default value is returned, so a caller can go on reading fields without
// dereferencing null. The reference points at the object held by the row, so use it while that
// element is unchanged.
const QuendralValue& typedAt(const std::vector<sql::Value>& aRow, std::size_t i) {
    const QuendralValue* p = aRow[i].typed<QuendralValue>();
    EXPECT_NE(p, nullptr) << "value " << i << " is not a typed value";
    static const QuendralValue s_none;
    return p ? *p : s_none;
}

std::string messageOf(const Error& e) {
    return qsqltest::driverMessage(e.text());
}

// The object sits behind a pointer to const, so validation that needs another type code has to put
// a different object into the row. Copies of such a value in a constant array stay usable for a
// second run.
sql::Value typedValue(QuendralValue v) {
    return sql::Value(sql::TypedPtr(std::make_shared<const QuendralValue>(std::move(v))));
}

}  // namespace

TEST(BindValues, HostKindsBecomeTypedValues) {
    struct Case {
        sql::Value v;
        std::uint16_t uCode;
        bool bPresent;
        std::string sHex;
        std::uint64_t uByteCount;  // ByteCount() of the result
    };
    // Numbers are expected most significant byte first, in two's complement: 258 is 1 * 256 + 2,
    // hence 01 02, and -2 in one byte is FE. The double 1.5 is in IEEE 754 form, 3F F8 followed by
    // zeros. The two NULL cases differ: a host NULL has no type of its own and becomes a VARCHAR
    // of 0 bytes, while a typed NULL BIGINT keeps its code and reports 8 bytes although it holds
    // none.
    const std::vector<Case> aCases = {
        {sql::Value(), kTypeVarchar, false, "", 0},
        {sql::Value(std::int8_t{-2}), kTypeByteint, true, "FE", 1},
        {sql::Value(std::int16_t{258}), kTypeSmallint, true, "01 02", 2},
        {sql::Value(std::int32_t{7}), kTypeInteger, true, "00 00 00 07", 4},
        {sql::Value(std::int64_t{-1}), kTypeBigint, true, "FF FF FF FF FF FF FF FF", 8},
        {sql::Value(1.5), kTypeFloat, true, "3F F8 00 00 00 00 00 00", 8},
        {sql::Value("ab"), kTypeVarchar, true, "61 62", 2},
        {sql::Value(sql::Bytes::copyOf(std::string_view("\x01\x02"))), kTypeVarbyte, true, "01 02",
         2},
        {typedValue(NewQuendralNullBigint()), kTypeBigint, false, "", 8},
    };
    BindFixture f;
    // The cases form a single row, so i is both the case number and the position of the parameter.
    // The elements are copies, which leaves the originals in aCases for the storage comparison at
    // the end.
    std::vector<sql::Value> aRow;
    for (const Case& c : aCases)
        aRow.push_back(c.v);
    auto r = f.validate(aRow);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), aCases.size());
    for (std::size_t i = 0; i < aCases.size(); ++i) {
        const QuendralValue& v = typedAt(aRow, i);
        EXPECT_EQ(v.m_uCookedDataType, aCases[i].uCode) << i;
        EXPECT_EQ(v.m_bPresent, aCases[i].bPresent) << i;
        EXPECT_EQ(qsqltest::spacedHex(v.m_abyValue.span()), aCases[i].sHex) << i;
        EXPECT_EQ(v.ByteCount(), aCases[i].uByteCount) << i;
        // The nullable form of a type code is the code with its lowest bit set, for example 449
        // for VARCHAR 448. It is expected for present values as well as for NULLs.
        EXPECT_EQ((*r)[i].m_uNullableDataType, aCases[i].uCode | 1) << i;
    }
    // Byte strings are not copied.
    EXPECT_TRUE(typedAt(aRow, 7).m_abyValue.sharesStorageWith(*aCases[7].v.get<sql::Bytes>()));
}

TEST(BindValues, RefusedHostKindsAndCounts) {
    // Signed integers convert, but a bool and an unsigned 32-bit integer are refused, not turned
    // into a neighbouring type. The message counts parameters from 1 although the row is indexed
    // from 0.
    for (const sql::Value& v : {sql::Value(true), sql::Value(std::uint32_t{1})}) {
        BindFixture f;
        std::vector<sql::Value> aRow{v};
        auto r = f.validate(aRow);
        ASSERT_FALSE(r);
        EXPECT_EQ(messageOf(r.error()),
                  "Parameter 1 is unexpected Vr data type " + sql::kindName(v));
    }
    {
        BindFixture f;
        // 65535 is the largest count that fits in an unsigned 16-bit number. A row of exactly that
        // many values passes and one more is refused, with the real count in the message.
        std::vector<sql::Value> aRow(65535, sql::Value(std::int32_t{1}));
        EXPECT_TRUE(f.validate(aRow));
        std::vector<sql::Value> aTooMany(65536, sql::Value(std::int32_t{1}));
        auto r = f.validate(aTooMany);
        ASSERT_FALSE(r);
        EXPECT_EQ(messageOf(r.error()), "Too many bound parameter values: 65536");
    }
    {
        BindFixture f;
        std::vector<sql::Value> aEmpty;
        auto r = f.validate(aEmpty);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
        // The same empty row that just passed now fails, because a declaration for parameter 1
        // refers to a value the row does not have.
        f.mapDeclared[1] = escParamDataTypeMetadata{kTypeInteger, 0, 0, 0, 0};
        r = f.validate(aEmpty);
        ASSERT_FALSE(r);
        EXPECT_EQ(messageOf(r.error()),
                  "Parameter number 1 specified in the quendral_parameter escape function exceeds "
                  "the parameter count 0");
        // Parameter numbers below 1 never index the row.
        f.mapDeclared.clear();
        f.mapDeclared[0] = escParamDataTypeMetadata{kTypeInteger, 0, 0, 0, 0};
        // The value itself is one that converts without trouble, so the refusal comes from the
        // declaration under key 0.
        std::vector<sql::Value> aOne{sql::Value(std::int64_t{1})};
        EXPECT_FALSE(f.validate(aOne));
    }
    {
        // A typed value that carries a parse error.
        BindFixture f;
        // Parsing does not fail at the call: it returns a value that carries its error, and
        // validation is where the error surfaces. Here the sign stands after the decimal point.
        std::vector<sql::Value> aRow{typedValue(ParseQuendralValueDecimal(".-6"))};
        auto r = f.validate(aRow);
        ASSERT_FALSE(r);
        EXPECT_EQ(messageOf(r.error()), "Parameter 1 is an invalid value");
        // The driver message names the parameter, while the parser's own reason is looked for in
        // the full error text.
        EXPECT_THAT(r.error().text(), testing::HasSubstr("Invalid decimal value .-6"));
    }
}

TEST(BindValues, DeferralThresholds) {
    struct Case {
        sql::Value v;
        std::uint16_t uCode;  // after validation
    };
    // 16,000 characters of two UTF-8 bytes each make 32,000 bytes, which is exactly at the limit
    // for text and so still a VARCHAR.
    const std::string s2Byte = [] {
        std::string s;
        for (int i = 0; i < 16000; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    // The limits are inclusive: 32,000 bytes of text and 64,000 bytes of binary stay inline, and
    // one byte more turns the value into a deferred LOB. Typed JSON and XML change to their own
    // deferred codes and not to the CLOB one. The order of the cases matters, since the checks
    // below use fixed positions.
    const std::vector<Case> aCases = {
        {sql::Value(std::string(32000, 'a')), kTypeVarchar},
        {sql::Value(std::string(32001, 'a')), kTypeClobDeferred},
        {sql::Value(s2Byte), kTypeVarchar},
        {sql::Value(sql::Bytes(std::vector<std::uint8_t>(64000, 1))), kTypeVarbyte},
        {sql::Value(sql::Bytes(std::vector<std::uint8_t>(64001, 1))), kTypeBlobDeferred},
        {typedValue(NewQuendralValueJson(std::string(40000, ' '))), kTypeJsonDeferred},
        {typedValue(NewQuendralValueXml(std::string(32001, ' '))), kTypeXmlDeferred},
        {typedValue(NewQuendralValueLongVarchar(std::string(40000, ' '))), kTypeLongVarchar},
    };
    BindFixture f;
    std::vector<sql::Value> aRow;
    for (const Case& c : aCases)
        aRow.push_back(c.v);
    auto r = f.validate(aRow);
    ASSERT_TRUE(r) << r.error().text();
    // Tokens are given out in row order and just to deferred values, so cases 1, 4, 5 and 6 get
    // tokens 1 to 4. After validation such a value holds its token as four bytes, high byte first,
    // in place of the content. The expected string is built with a single digit and would need
    // changing beyond nine tokens.
    std::uint32_t uToken = 0;
    for (std::size_t i = 0; i < aCases.size(); ++i) {
        const QuendralValue& v = typedAt(aRow, i);
        EXPECT_EQ(v.m_uCookedDataType, aCases[i].uCode) << i;
        if (isDeferredLobType(aCases[i].uCode)) {
            ++uToken;
            EXPECT_EQ(qsqltest::spacedHex(v.m_abyValue.span()),
                      "00 00 00 0" + std::to_string(uToken))
                << i;
        }
    }
    // The fixture collects the content taken out of the row in token order: the text first, then
    // the byte string, the JSON and the XML.
    ASSERT_EQ(f.aDeferred.size(), 4u);
    EXPECT_EQ(f.aDeferred[0].size(), 32001u);
    EXPECT_EQ(f.aDeferred[1].size(), 64001u);
    // The deferred byte string is the host's own, not a copy.
    EXPECT_TRUE(f.aDeferred[1].sharesStorageWith(*aCases[4].v.get<sql::Bytes>()));
    // The description of a deferred value gives a fixed size for its type and not the length of
    // the content: the text is 32,001 bytes and the JSON 40,000, yet neither number appears here.
    EXPECT_EQ((*r)[1].m_uByteCount, 2097088000u);
    EXPECT_EQ((*r)[5].m_uByteCount, 16776192u);
    // LONG VARCHAR is never deferred.
    EXPECT_EQ((*r)[7].m_uByteCount, 40000u);
}

TEST(BindValues, TimeValuesTravelAsTextWithoutStatementInformation) {
    const sql::Value aValues[] = {typedValue(NewQuendralValueTime("12:34:56")),
                                  typedValue(NewQuendralValueDateANSI("2024-01-31")),
                                  typedValue(NewQuendralNullTime(0)),
                                  typedValue(ParseQuendralValueDateInteger("2024-01-31"))};
    for (bool bWantSIP : {false, true}) {
        BindFixture f;
        f.ctx.bWantSIP = bWantSIP;
        // Validation replaces elements of the row, so each mode starts from a fresh copy. Without
        // it the second pass would see the VARCHARs left by the first.
        std::vector<sql::Value> aRow(std::begin(aValues), std::end(aValues));
        auto r = f.validate(aRow);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(typedAt(aRow, 0).m_uCookedDataType, bWantSIP ? kTypeTime : kTypeVarchar);
        EXPECT_EQ(typedAt(aRow, 1).m_uCookedDataType, bWantSIP ? kTypeDateANSI : kTypeVarchar);
        // A NULL follows the same rule as a present value: its type becomes VARCHAR without
        // statement information, and it stays NULL.
        EXPECT_EQ(typedAt(aRow, 2).m_uCookedDataType, bWantSIP ? kTypeTime : kTypeVarchar);
        EXPECT_FALSE(typedAt(aRow, 2).m_bPresent);
        // The integer form of a date keeps its type in both modes, unlike the ANSI form above.
        EXPECT_EQ(typedAt(aRow, 3).m_uCookedDataType, kTypeDateInteger);
        // Just the type code changes between the modes. The eight characters of the time are the
        // same bytes in both.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(typedAt(aRow, 0).m_abyValue.data()),
                              typedAt(aRow, 0).m_abyValue.size()),
                  "12:34:56");
    }
}

TEST(BindValues, LengthChecks) {
    struct Case {
        QuendralValue v;
        std::string sError;  // empty: passes
    };
    // Each type has its own rule. NUMBER has an upper bound, so 19 bytes pass and 20 do not.
    // DECIMAL takes certain widths, so 3 bytes are invalid although 16 are fine. VARCHAR fails at
    // 65536, one more than a 16-bit length can express. TIME passes with 8 or 15 characters, with
    // or without a fraction, but not with 5. The last two cases show that an unsupported code is
    // refused whether or not it has a name to print.
    const std::vector<Case> aCases = {
        {newQuendralValue(kTypeVarbyte, 0, std::vector<std::uint8_t>(300, 0)), ""},
        {newQuendralValue(kTypeNumber, 0, std::vector<std::uint8_t>(300, 0)),
         "Parameter 1 SQL data type NUMBER 604 length 300 is too large"},
        {newQuendralValue(kTypeNumber, 0, std::vector<std::uint8_t>(20, 0)),
         "Parameter 1 SQL data type NUMBER 604 length 20 is too large"},
        {newQuendralValue(kTypeNumber, 0, std::vector<std::uint8_t>(19, 0)), ""},
        {newQuendralValue(kTypeDecimal, 2, std::vector<std::uint8_t>(3, 0)),
         "Parameter 1 SQL data type DECIMAL 484 invalid length 3"},
        {newQuendralValue(kTypeDecimal, 2, std::vector<std::uint8_t>(16, 0)), ""},
        {newQuendralValue(kTypeVarchar, 0, std::vector<std::uint8_t>(65536, 'a')),
         "Parameter 1 SQL data type VARCHAR 448 length 65536 is too large"},
        {NewQuendralValueTime("12:34:56"), ""},
        {NewQuendralValueTime("12:34:56.123456"), ""},
        {NewQuendralValueTime("12:34"), "Parameter 1 SQL data type TIME 760 invalid length 5"},
        {NewQuendralValueLobDeferred(kTypeBlobDeferred, 1), ""},
        {newQuendralValue(464, 0, std::vector<std::uint8_t>(2, 0)),
         "Parameter 1 has unsupported SQL data type VARGRAPHIC 464"},
        {newQuendralValue(902, 0, std::vector<std::uint8_t>(2, 0)),
         "Parameter 1 has unsupported SQL data type unknown 902"},
    };
    for (const Case& c : aCases) {
        // The last argument is the position counted from 0, which the messages show as parameter
        // 1.
        auto st = validateQuendralValue(ErrorOrigin{}, c.v, 0);
        // The error is read just in the branches where the status failed or was expected to pass,
        // and an unexpected pass is reported by the message that should have come.
        if (c.sError.empty())
            EXPECT_TRUE(st) << messageOf(st.error());
        else if (st)
            ADD_FAILURE() << "passed: " << c.sError;
        else
            EXPECT_EQ(messageOf(st.error()), c.sError);
    }
    // A NULL is checked by its recorded byte count.
    EXPECT_FALSE(validateQuendralValue(ErrorOrigin{}, NewQuendralNullChar(70000), 0));
    EXPECT_TRUE(validateQuendralValue(ErrorOrigin{}, NewQuendralNullChar(7), 0));
}

// setBindMetadata is called once per row on the same description, which can grow with each value.
// The first value settles the type: a VARCHAR of 4 after a CHAR of 2 leaves a CHAR of 4.
TEST(BindMetadata, Widening) {
    struct Case {
        const char* sWhat;
        std::vector<QuendralValue> aRows;  // the parameter's value in each row
        // An empty declaration adds nothing. The third field is a byte count, the fourth a
        // precision and the fifth a scale, so {0, 0, 100, 0, 0} raises a VARCHAR of 10 bytes to
        // 100.
        escParamDataTypeMetadata declared;
        bool bSendSIP;
        // For a timestamp the fraction digits come from the text: 26 characters give scale 6. A
        // text of 19 has no fraction, so the declared scale 3 is used. The digits field is filled
        // for INTERVAL DAY just when statement information is sent: 3 bytes less the sign position
        // give 2.
        bindMetadata expect;  // code, nullable code, byte count, precision, scale, digits
    };
    const auto bm = [](std::uint16_t uCode, std::uint64_t uBytes, std::uint8_t uPrecision,
                       std::uint8_t uScale, std::uint16_t uDigits = 0) {
        return bindMetadata{
            uCode, static_cast<std::uint16_t>(uCode | 1), uBytes, uPrecision, uScale, uDigits, 0};
    };
    // Sizes widen to the largest seen, so CHAR 5 then 9 gives 9. DECIMAL precision follows the
    // width, 18 for 8 bytes and 38 for 16, and the scale goes from 2 to 4. The LONG types have a
    // floor of 32000 or 64000 bytes, which a longer value exceeds: 40000 stays 40000. NUMBER gets
    // 19, 128 and 128 even for 1.5. A NULL counts with its recorded length, 7 for the CHAR.
    const std::vector<Case> aCases = {
        {"CHAR 5 then 9",
         {NewQuendralValueChar("abcde"), NewQuendralValueChar("abcdefghi")},
         {},
         false,
         bm(kTypeChar, 9, 0, 0)},
        {"type fixed by the first value",
         {NewQuendralValueChar("ab"), NewQuendralValueVarchar("abcd")},
         {},
         false,
         bm(kTypeChar, 4, 0, 0)},
        {"VARCHAR declared 100",
         {NewQuendralValueVarchar("0123456789")},
         {0, 0, 100, 0, 0},
         false,
         bm(kTypeVarchar, 100, 0, 0)},
        {"LONG VARCHAR 10",
         {NewQuendralValueLongVarchar("0123456789")},
         {},
         false,
         bm(kTypeLongVarchar, 32000, 0, 0)},
        {"LONG VARCHAR 40000",
         {NewQuendralValueLongVarchar(std::string(40000, 'a'))},
         {},
         false,
         bm(kTypeLongVarchar, 40000, 0, 0)},
        {"LONG VARBYTE 1",
         {NewQuendralValueLongVarbyte(qsqltest::hexBytes("01"))},
         {},
         false,
         bm(kTypeLongVarbyte, 64000, 0, 0)},
        {"DECIMAL 8 then 16",
         {newQuendralValue(kTypeDecimal, 2, std::vector<std::uint8_t>(8, 0)),
          newQuendralValue(kTypeDecimal, 4, std::vector<std::uint8_t>(16, 0))},
         {},
         false,
         bm(kTypeDecimal, 16, 38, 4)},
        {"DECIMAL 8",
         {newQuendralValue(kTypeDecimal, 2, std::vector<std::uint8_t>(8, 0))},
         {},
         false,
         bm(kTypeDecimal, 8, 18, 2)},
        {"NUMBER", {ParseQuendralValueNumber("1.5")}, {}, false, bm(kTypeNumber, 19, 128, 128)},
        {"TIMESTAMP 26",
         {NewQuendralValueTimestamp("2024-01-31 12:34:56.123456")},
         {},
         false,
         bm(kTypeTimestamp, 26, 26, 6)},
        {"TIMESTAMP declared scale 3",
         {NewQuendralValueTimestamp("2024-01-31 12:34:56")},
         {0, 0, 0, 0, 3},
         false,
         bm(kTypeTimestamp, 19, 19, 3)},
        {"PERIOD(TIMESTAMP)",
         {ParseQuendralValuePeriodTimestamp("2024-01-31 12:34:56,2024-02-01 00:00:00")},
         {},
         false,
         bm(kTypePeriodTimestamp, 20, 20, 0)},
        {"INTERVAL DAY without statement information",
         {newQuendralValue(kTypeIntervalDay, 0, qsqltest::hexBytes("20 31 32"))},
         {},
         false,
         bm(kTypeIntervalDay, 3, 0, 0, 0)},
        {"INTERVAL DAY with statement information",
         {newQuendralValue(kTypeIntervalDay, 0, qsqltest::hexBytes("20 31 32"))},
         {},
         true,
         bm(kTypeIntervalDay, 3, 0, 0, 2)},
        {"NULL VARCHAR", {NewQuendralNullVarchar()}, {}, false, bm(kTypeVarchar, 0, 0, 0)},
        {"NULL CHAR 7", {NewQuendralNullChar(7)}, {}, false, bm(kTypeChar, 7, 0, 0)},
        {"deferred CLOB",
         {NewQuendralValueLobDeferred(kTypeClobDeferred, 1)},
         {},
         false,
         bm(kTypeClobDeferred, 2097088000, 0, 0)},
    };
    for (const Case& c : aCases) {
        // Starts empty for each case, because a description left from the case before would
        // already have its type settled.
        bindMetadata got;
        for (const QuendralValue& v : c.aRows) {
            // A value that failed to parse would make the description below meaningless, so the
            // test stops here and shows the parse error.
            ASSERT_FALSE(v.m_err) << c.sWhat << ": " << v.m_err->text();
            setBindMetadata(v, got, c.declared, c.bSendSIP);
        }
        EXPECT_EQ(toText(got), toText(c.expect)) << c.sWhat;
    }
}

TEST(BindValues, DeclaredTypesAcceptTheirHostKinds) {
    struct Case {
        std::uint16_t uDeclared;
        sql::Value v;
        std::string sError;
    };
    const sql::Value bytes(sql::Bytes::copyOf(std::string_view("ab")));
    // NULL is accepted for a declared INTEGER but not for a locator. DECIMAL is taken as text and
    // refused as a double. A bool is accepted for a declared VARCHAR, although the same bool
    // without a declaration is refused.
    const std::vector<Case> aCases = {
        // Integers of every signed width and their text are taken (range-checked when
        // converted); other kinds are not.
        {kTypeInteger, sql::Value(std::int32_t{1}), ""},
        {kTypeSmallint, sql::Value(std::int8_t{1}), ""},
        {kTypeByteint, sql::Value("12"), ""},
        {kTypeInteger, sql::Value(1.5), "Parameter 2, INTEGER value must be a uint64 not a float64"},
        {kTypeInteger, sql::Value(std::int64_t{1}), ""},
        {kTypeInteger, sql::Value(), ""},
        {kTypeClobLocator, sql::Value(),
         "Parameter 2, locator value must be a byte array not <nil>"},
        {kTypeClobLocator, bytes, ""},
        {kTypeVarbyte, sql::Value("x"), "Parameter 2, VARBYTE value must be a byte array not text"},
        {kTypeDecimal, sql::Value(1.5), "Parameter 2 DECIMAL value must be string not float64"},
        {kTypeDecimal, sql::Value("1.5"), ""},
        {kTypeVarchar, sql::Value(true), ""},
    };
    for (const Case& c : aCases) {
        // Here the second argument is the parameter number itself, counted from 1, and it appears
        // unchanged in the message. validateQuendralValue takes a position counted from 0 instead.
        auto st = validateMappedValue(ErrorOrigin{}, 2, c.uDeclared, c.v);
        if (c.sError.empty())
            EXPECT_TRUE(st) << c.uDeclared;
        else if (st)
            ADD_FAILURE() << "passed: " << c.sError;
        else
            EXPECT_EQ(messageOf(st.error()), c.sError);
    }
    // Through the row: the converter's result replaces the host value.
    BindFixture f;
    f.mapDeclared[1] = escParamDataTypeMetadata{kTypeDecimal, 0, 0, 10, 2};
    // The converter stands in for the session's own. It reads the host value as text without a
    // check, so the row below must hold a string. It leaves the description it is handed alone.
    f.ctx.convertMappedValue = [](const escParamDataTypeMetadata&, bindMetadata&,
                                  const sql::Value& v) {
        return ParseQuendralValueDecimal(*v.get<std::string>());
    };
    std::vector<sql::Value> aRow{sql::Value("12.50")};
    auto r = f.validate(aRow);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(typedAt(aRow, 0).m_uCookedDataType, kTypeDecimal);
    // Two digits follow the point in 12.50 and the declaration says scale 2, so the value and the
    // declaration agree.
    EXPECT_EQ((*r)[0].m_uScale, 2);
}
