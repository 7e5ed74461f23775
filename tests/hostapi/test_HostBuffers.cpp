// The host buffers as pure codecs: bind values in, rows and column metadata
// out.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/HostBuffers.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/StartupState.h"

using namespace hostapi;
using platform::sql::Kind;
using platform::sql::Value;

namespace {

std::vector<std::uint8_t> hex(const std::string& s) {
    std::vector<std::uint8_t> a;
    std::string digits;
    for (char c : s)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        a.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return a;
}

std::vector<std::uint8_t> counted(char c, const std::string& s) {
    std::vector<std::uint8_t> a{static_cast<std::uint8_t>(c)};
    for (int i = 7; i >= 0; --i)
        a.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(s.size()) >> (8 * i)));
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

auto decode(std::vector<std::uint8_t> aby) {
    return decodeBindValues(std::make_shared<const std::vector<std::uint8_t>>(std::move(aby)), 0);
}

std::vector<std::uint8_t> rowOf(const std::vector<Value>& a) {
    BufferWriter w;
    for (const auto& v : a)
        appendRowValue(w, v);
    w.serializeTerminator();
    return w.bytes();
}

Value typed(quendralsql::QuendralValue v) {
    return Value(platform::sql::TypedPtr(std::make_shared<const quendralsql::QuendralValue>(v)));
}

}  // namespace

TEST(BindValues, RowsAndValues) {
    EXPECT_EQ(decode(hex("5A"))->size(), 0u);
    EXPECT_EQ(decode(hex("5A 58 58"))->size(), 0u);  // bytes after the final 'Z' are ignored

    auto one = decode(hex("49 0000002A 5A 5A"));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (std::vector<Value>{Value(std::int32_t{42})}));

    auto two = decode(hex("4E 5A 4E 5A 5A"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);

    std::vector<std::uint8_t> all = hex("4C FFFFFFFFFFFFFFFE 44 4004000000000000");
    for (auto part :
         {counted('S', ""), counted('B', ""), counted('S', "t\xc3\xa9"), counted('M', "-12.5"),
          counted('U', "2024-02-30"), counted('X', "2024-01-02 03:04:05")})
        all.insert(all.end(), part.begin(), part.end());
    all.push_back('Z');
    all.push_back('Z');
    auto r = decode(all);
    ASSERT_TRUE(r) << r.error();
    const auto& row = (*r)[0];
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(row[0], Value(std::int64_t{-2}));
    EXPECT_EQ(row[1], Value(2.5));
    EXPECT_EQ(row[2], Value(std::string()));
    EXPECT_EQ(row[3].kind(), Kind::Bytes);
    EXPECT_EQ(row[4], Value(std::string("t\xc3\xa9")));
    const auto* pNumber = row[5].typed<quendralsql::QuendralValue>();
    ASSERT_NE(pNumber, nullptr);
    EXPECT_EQ(pNumber->m_uCookedDataType, 604);
    EXPECT_EQ(pNumber->String(), "-12.5");
    const auto* pDate = row[6].typed<quendralsql::QuendralValue>();
    ASSERT_NE(pDate, nullptr);  // not checked here: the driver's bind checks decide
    EXPECT_EQ(pDate->m_uCookedDataType, 748);
    EXPECT_EQ(row[7].typed<quendralsql::QuendralValue>()->m_uCookedDataType, 764);
}

TEST(BindValues, ByteStringsReferToTheCopy) {
    auto pCopy = std::make_shared<const std::vector<std::uint8_t>>([] {
        auto a = counted('B', "abc");
        a.push_back('Z');
        a.push_back('Z');
        return a;
    }());
    auto r = decodeBindValues(pCopy, 0);
    ASSERT_TRUE(r);
    const auto* pBytes = (*r)[0][0].get<platform::sql::Bytes>();
    ASSERT_NE(pBytes, nullptr);
    EXPECT_EQ(pBytes->data(), pCopy->data() + 9);
}

TEST(BindValues, Failures) {
    struct Case {
        std::vector<std::uint8_t> aby;
        std::string sWant;
    };
    auto longCount = hex("53 FFFFFFFFFFFFFFFF 616263 5A 5A");
    auto shortText = counted('S', "abc");
    shortText[8] = 100;
    shortText.push_back('Z');
    const std::vector<Case> cases{
        {hex("41 5A"), "Bind row 1 column 1 unrecognized bind type 65 at byte offset 0"},
        {hex("49 00000001 5A 51 5A 5A"),
         "Bind row 2 column 1 unrecognized bind type 81 at byte offset 6"},
        {{}, "truncated at byte offset 0"},
        {hex("49 0000 5A"), "truncated"},
        {hex("49 00000001"), "truncated"},     // no 'Z' after the item
        {hex("49 00000001 5A"), "truncated"},  // no final 'Z'
        {shortText, "truncated"},
        {longCount, "truncated"},  // a count that would wrap an offset
    };
    for (const auto& c : cases) {
        auto r = decode(c.aby);
        ASSERT_FALSE(r) << c.sWant;
        EXPECT_NE(r.error().find(c.sWant), std::string::npos) << r.error();
    }
}

TEST(RowBuffer, Encodings) {
    using quendralsql::QuendralValue;
    EXPECT_EQ(rowOf({Value(std::int32_t{1})}), hex("49 00000001 5A"));
    EXPECT_EQ(rowOf({Value(std::int8_t{-1})}), hex("49 FFFFFFFF 5A"));
    EXPECT_EQ(rowOf({Value(std::uint32_t{4294967295u})}), hex("4C 00000000FFFFFFFF 5A"));
    EXPECT_EQ(rowOf({Value(std::uint16_t{65535})}), hex("49 0000FFFF 5A"));
    EXPECT_EQ(rowOf({Value(std::uint64_t{~0ull})}), hex("4C FFFFFFFFFFFFFFFF 5A"));
    EXPECT_EQ(rowOf({Value()}), hex("4E 5A"));
    EXPECT_EQ(rowOf({Value(std::string())}), hex("53 0000000000000000 5A"));
    EXPECT_EQ(rowOf({Value(platform::sql::Bytes())}), hex("42 0000000000000000 5A"));
    EXPECT_EQ(rowOf({}), hex("5A"));
    EXPECT_EQ(rowOf({Value(true)}), hex("4E 5A"));  // a kind without a letter
    EXPECT_EQ(rowOf({Value(1.0)}), hex("44 3FF0000000000000 5A"));

    auto number = [](const char* s) {
        auto v = counted('M', s);
        v.push_back('Z');
        return v;
    };
    EXPECT_EQ(rowOf({typed(quendralsql::ParseQuendralValueNumber("123.45"))}), number("123.45"));
    const std::uint8_t abyFifty[] = {50};
    EXPECT_EQ(rowOf({typed(quendralsql::NewQuendralValueDecimal(abyFifty, 2))}), number(".50"));
    auto date = counted('U', "2024-05-06");
    date.push_back('Z');
    EXPECT_EQ(rowOf({typed(quendralsql::NewQuendralValueDateANSI("2024-05-06"))}), date);
    EXPECT_EQ(rowOf({typed(quendralsql::NewQuendralValueInteger(-2))}), hex("49 FFFFFFFE 5A"));
    EXPECT_EQ(rowOf({typed(quendralsql::NewQuendralValueBigint(5))}),
              hex("4C 0000000000000005 5A"));
    EXPECT_EQ(rowOf({typed(QuendralValue{})}), hex("4E 5A"));
    auto timestamp = counted('X', "2024-01-31 12:34:56");
    timestamp.push_back('Z');
    EXPECT_EQ(rowOf({typed(quendralsql::NewQuendralValueTimestamp("2024-01-31 12:34:56"))}),
              timestamp);
    auto varchar = counted('S', "name-1");
    varchar.push_back('Z');
    EXPECT_EQ(rowOf({typed(quendralsql::NewQuendralValueVarchar("name-1"))}), varchar);
    // A native text is 'S' whatever the column's type.
    auto text = counted('S', "2024-05-06");
    text.push_back('Z');
    EXPECT_EQ(rowOf({Value(std::string("2024-05-06"))}), text);
}

TEST(ColumnMetadata, TypeCodes) {
    static const platform::sql::ScanTypeInfo kTyped{"QuendralValue"};
    static const platform::sql::ScanTypeInfo kFloat{"float64"};
    static const platform::sql::ScanTypeInfo kText{"string"};
    const std::vector<std::pair<std::string, std::string>> typedCases{
        {"DECIMAL", "m"},
        {"NUMBER", "m"},
        {"DATE", "u"},
        {"TIME", "v"},
        {"TIME WITH TIME ZONE", "w"},
        {"TIMESTAMP", "x"},
        {"TIMESTAMP WITH TIME ZONE", "y"},
        {"BYTEINT", "i"},
        {"SMALLINT", "i"},
        {"INTEGER", "i"},
        {"BIGINT", "l"},
        {"FLOAT", "d"},
        {"LOCATOR(CLOB)", "b"},
        {"VARBYTE", "b"},
        {"CLOB", "s"},
        {"INTERVAL DAY", "s"},
        {"decimal", "s"}};
    for (const auto& [sName, sCode] : typedCases) {
        platform::sql::ColumnType col;
        col.m_sDatabaseTypeName = sName;
        col.m_scanType = &kTyped;
        EXPECT_EQ(typeCode(col), sCode) << sName;
    }
    platform::sql::ColumnType native;
    native.m_sDatabaseTypeName = "DECIMAL";
    native.m_scanType = &kFloat;
    EXPECT_EQ(typeCode(native), "d");
    native.m_scanType = &kText;
    EXPECT_EQ(typeCode(native), "s");
}

TEST(ColumnMetadata, BufferOfADecimalAndAVarchar) {
    static const platform::sql::ScanTypeInfo kTyped{"QuendralValue"};
    platform::sql::ColumnType amount;
    amount.m_sName = "AMOUNT";
    amount.m_sDatabaseTypeName = "DECIMAL";
    amount.m_nLength = 8;
    amount.m_bHasPrecisionScale = true;
    amount.m_nPrecision = 10;
    amount.m_nScale = 2;
    amount.m_bHasNullable = true;
    amount.m_bNullable = true;
    amount.m_scanType = &kTyped;
    platform::sql::ColumnType note;
    note.m_sName = "N";
    note.m_sDatabaseTypeName = "VARCHAR";
    note.m_nLength = 20;
    note.m_bNullable = true;  // not known: written as 'F'
    note.m_scanType = &kTyped;
    BufferWriter w;
    appendColumnMetadata(w, {amount, note});
    std::vector<std::uint8_t> want;
    for (auto part :
         {counted('S', "AMOUNT"), counted('S', "DECIMAL"), counted('S', "m"),
          hex("4C 0000000000000008 4C 000000000000000A 4C 0000000000000002 54"), counted('S', "N"),
          counted('S', "VARCHAR"), counted('S', "s"), hex("4C 0000000000000014 4E 4E 46 5A")})
        want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(w.bytes(), want);

    BufferWriter empty;
    appendColumnMetadata(empty, {});
    EXPECT_EQ(empty.bytes(), hex("5A"));
}

TEST(Buffers, SizesBeyondThirtyOneBitsAreRefused) {
    EXPECT_EQ(*checkedBufferSize("row buffer", 0x7FFFFFFF), 0x7FFFFFFF);
    auto r = checkedBufferSize("row buffer", 0x80000000ull);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "The row buffer of 2147483648 bytes exceeds the largest buffer of 2147483647 bytes");
}

// Typed values that are not text are encoded straight from their bytes; the
// buffer is the one their native value gives.
TEST(RowBuffer, TypedValuesEncodeAsTheirNativeValue) {
    using quendralsql::QuendralValue;
    const std::uint8_t aby[] = {1, 2, 3};
    QuendralValue shortInteger = quendralsql::NewQuendralValueInteger(7);
    shortInteger.m_abyValue = platform::sql::Bytes::copyOf(std::span(aby));
    QuendralValue nullInteger = quendralsql::NewQuendralValueInteger(7);
    nullInteger.m_bPresent = false;
    nullInteger.m_abyValue = {};
    const QuendralValue aCases[] = {
        quendralsql::NewQuendralValueByteint(-3),
        quendralsql::NewQuendralValueSmallint(-300),
        quendralsql::NewQuendralValueSmallint(32767),
        quendralsql::NewQuendralValueInteger(std::numeric_limits<std::int32_t>::min()),
        quendralsql::NewQuendralValueBigint(-5),
        quendralsql::NewQuendralValueBigint(std::numeric_limits<std::int64_t>::max()),
        quendralsql::NewQuendralValueFloat(1.5),
        quendralsql::NewQuendralValueFloat(-0.0),
        quendralsql::NewQuendralValueVarbyte(aby),
        quendralsql::NewQuendralValueByte(std::span(aby, 1)),
        quendralsql::NewQuendralValueVarbyte({}),
        shortInteger,  // a width its type does not have: its text
        nullInteger,
    };
    for (const QuendralValue& q : aCases) {
        const Value native = q.AsNativeValue();
        EXPECT_EQ(rowOf({typed(q)}), rowOf({native})) << q.m_uCookedDataType << " " << q.String();
    }
}
