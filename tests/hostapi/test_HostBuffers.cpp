// The host buffers as pure codecs: bind values in, rows and column metadata
// out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hostapi/HostBuffers.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsDecode.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/QuendralValueBlock.h"
#include "quendralsql/StartupState.h"
#include "support/DataParcelBytes.h"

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
    return decodeBindValues(aby, 0);
}

std::vector<std::uint8_t> rowOf(const std::vector<Value>& a) {
    BufferWriter w;
    for (const auto& v : a)
        appendRowValue(w, v);
    w.serializeTerminator();
    return {w.bytes().begin(), w.bytes().end()};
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
    const auto* pNumber = row[5].typed<quendralsql::QuendralHostValue>();
    ASSERT_NE(pNumber, nullptr);
    EXPECT_EQ(pNumber->value().m_uCookedDataType, 604);
    EXPECT_EQ(pNumber->value().String(), "-12.5");
    EXPECT_EQ(platform::sql::kindName(row[5]), "QuendralValue");
    EXPECT_EQ(platform::sql::toText(row[5]), "-12.5");
    const auto* pDate = row[6].typed<quendralsql::QuendralHostValue>();
    ASSERT_NE(pDate, nullptr);  // not checked here: the driver's bind checks decide
    EXPECT_EQ(pDate->m_uCookedDataType, 748);
    EXPECT_EQ(row[7].typed<quendralsql::QuendralHostValue>()->m_uCookedDataType, 764);
    // A number of more than 38 digits, and a text that is none, are typed
    // values of their own.
    std::vector<std::uint8_t> big;
    for (auto part : {counted('M', std::string(45, '7')), counted('M', "1x")})
        big.insert(big.end(), part.begin(), part.end());
    big.push_back('Z');
    big.push_back('Z');
    auto r2 = decode(big);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ((*r2)[0][0].typed<quendralsql::QuendralValue>()->String(), std::string(45, '7'));
    EXPECT_TRUE((*r2)[0][1].typed<quendralsql::QuendralValue>()->Err().has_value());
}

// Byte strings refer into one copy of the buffer, made for them.
TEST(BindValues, ByteStringsReferToOneCopyOfTheBuffer) {
    std::vector<std::uint8_t> a;
    for (const auto& part : {counted('B', "abc"), hex("49 00000007"), counted('B', "de")})
        a.insert(a.end(), part.begin(), part.end());
    a.push_back('Z');
    a.push_back('Z');
    auto r = decodeBindValues(a, 0);
    ASSERT_TRUE(r) << r.error();
    const auto* pFirst = (*r)[0][0].get<platform::sql::Bytes>();
    const auto* pSecond = (*r)[0][2].get<platform::sql::Bytes>();
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_TRUE(pFirst->data() < a.data() || pFirst->data() >= a.data() + a.size());
    EXPECT_EQ(std::string(pFirst->data(), pFirst->data() + 3), "abc");
    // The first's bytes are 9 bytes into the buffer, the second's 26.
    EXPECT_EQ(pSecond->data(), pFirst->data() + (26 - 9));
}

// The typed items of a buffer are made in one block that every one of them
// keeps.
TEST(BindValues, TypedItemsShareOneBlock) {
    std::vector<std::uint8_t> a;
    for (const auto& part : {counted('M', "1.5"), counted('U', "2024-01-31"),
                             counted('Y', "2024-01-31 12:34:56+01:00")})
        a.insert(a.end(), part.begin(), part.end());
    a.push_back('Z');
    a.push_back('Z');
    auto r = decodeBindValues(a, 0);
    ASSERT_TRUE(r) << r.error();
    const auto& row = (*r)[0];
    const auto* pDate = row[1].typed<quendralsql::QuendralHostValue>();
    ASSERT_NE(pDate, nullptr);
    EXPECT_EQ(pDate->value().String(), "2024-01-31");
    const auto& p0 = *row[0].get<platform::sql::TypedPtr>();
    for (std::size_t i = 1; i < row.size(); ++i) {
        const auto& p = *row[i].get<platform::sql::TypedPtr>();
        EXPECT_FALSE(p.owner_before(p0) || p0.owner_before(p)) << i;
    }
    EXPECT_EQ(row[2].typed<quendralsql::QuendralHostValue>()->m_uCookedDataType, 772);
}

// The typed items of a batch of rows refer into the block the rows keep,
// without a count of owners each; a single row's items, and any item taken
// out of the rows, hold the block themselves and outlive the rows (the
// sanitizer builds see a value read after its block went).
TEST(BindValues, TypedItemsOfRowsReferIntoTheBlockTheRowsKeep) {
    const auto rowBytes = [](const char* sNumber, const char* sDate) {
        std::vector<std::uint8_t> a;
        for (const auto& part : {counted('M', sNumber), counted('U', sDate)})
            a.insert(a.end(), part.begin(), part.end());
        a.push_back('Z');
        return a;
    };
    for (const std::size_t uRows : {1u, 2u, 3u}) {
        SCOPED_TRACE(uRows);
        std::vector<std::uint8_t> a;
        for (std::size_t r = 0; r < uRows; ++r) {
            const auto row = rowBytes(r % 2 ? "-12.50" : "7", "2024-01-31");
            a.insert(a.end(), row.begin(), row.end());
        }
        a.push_back('Z');
        auto rows = decodeBindRows(a, 0);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->aValues.size(), 2 * uRows);
        const bool bBorrowed = uRows > 1;
        EXPECT_EQ(rows->pKeep != nullptr, bBorrowed);
        for (const Value& v : rows->aValues) {
            const auto& p = *v.get<platform::sql::TypedPtr>();
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p.use_count() == 0, bBorrowed);
        }
        platform::sql::holdKept(*rows);
        std::vector<Value> aTaken = std::move(rows->aValues);
        rows = decodeBindRows({}, 0);
        for (std::size_t i = 0; i < aTaken.size(); ++i) {
            const auto& p = *aTaken[i].get<platform::sql::TypedPtr>();
            EXPECT_GT(p.use_count(), 0) << i;
            const auto* pItem = aTaken[i].typed<quendralsql::QuendralHostValue>();
            ASSERT_NE(pItem, nullptr) << i;
            EXPECT_EQ(pItem->value().String(), i % 2 ? "2024-01-31" : ((i / 2) % 2 ? "-12.5" : "7"))
                << i;
        }
    }
    // decodeBindValues splits a batch into rows of values that hold the block.
    std::vector<std::uint8_t> a = rowBytes("1", "2024-02-29");
    const auto second = rowBytes("2", "2024-03-01");
    a.insert(a.end(), second.begin(), second.end());
    a.push_back('Z');
    auto r = decode(a);
    ASSERT_TRUE(r) << r.error();
    for (const auto& row : *r)
        for (const Value& v : row)
            EXPECT_GT(v.get<platform::sql::TypedPtr>()->use_count(), 0);
    EXPECT_EQ((*r)[1][1].typed<quendralsql::QuendralHostValue>()->value().String(), "2024-03-01");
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
        // Each truncation named by the item it falls in or after.
        {hex("49 0000 5A"),
         "Bind row 1 column 1: the bind value buffer is truncated at byte offset 1"},
        {hex("49 00000001"),  // no 'Z' after the item
         "Bind row 1 column 1: the bind value buffer is truncated at byte offset 5"},
        {hex("49 00000001 49 00000002"),
         "Bind row 1 column 2: the bind value buffer is truncated at byte offset 10"},
        {hex("49 00000001 5A"),  // no final 'Z'
         "Bind row 2 column 1: the bind value buffer is truncated at byte offset 6"},
        {hex("49 00000001 5A 49 00000002 49 00"),
         "Bind row 2 column 2: the bind value buffer is truncated at byte offset 12"},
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
    EXPECT_EQ(std::vector<std::uint8_t>(w.bytes().begin(), w.bytes().end()), want);

    BufferWriter empty;
    appendColumnMetadata(empty, {});
    EXPECT_EQ(std::vector<std::uint8_t>(empty.bytes().begin(), empty.bytes().end()), hex("5A"));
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

namespace {

// One column of a record as the database sends it: the type, the metadata's
// byte count and scale, and the field as it stands in the record (length
// prefix included); nullopt: a NULL (its field is still written).
struct RecordColumn {
    std::uint16_t uCode;
    std::uint32_t uByteCount;
    std::uint8_t uScale;
    std::vector<std::uint8_t> abyField;
    bool bNull = false;
};

std::vector<std::uint8_t> be(std::uint64_t u, int nBytes) {
    std::vector<std::uint8_t> a;
    for (int i = nBytes - 1; i >= 0; --i)
        a.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return a;
}

std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> prefixed(int nPrefixBytes, std::vector<std::uint8_t> a) {
    std::vector<std::uint8_t> r = be(a.size(), nPrefixBytes);
    r.insert(r.end(), a.begin(), a.end());
    return r;
}

// The row buffer of the record both ways: straight from its fields, and
// through the typed values decode gives.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> bothWays(
    const std::vector<RecordColumn>& aColumns) {
    std::vector<quendralsql::columnMetadata> aMetadata(aColumns.size());
    std::vector<std::uint8_t> record((aColumns.size() + 7) / 8);
    for (std::size_t i = 0; i < aColumns.size(); ++i) {
        aMetadata[i].M_uCookedDataType = aColumns[i].uCode;
        aMetadata[i].M_uByteCount = aColumns[i].uByteCount;
        aMetadata[i].M_uScale = aColumns[i].uScale;
        if (aColumns[i].bNull)
            record[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        record.insert(record.end(), aColumns[i].abyField.begin(), aColumns[i].abyField.end());
    }
    const quendralsql::RowDecoder decoder(quendralsql::ErrorOrigin{}, aMetadata);
    const auto pStore = std::make_shared<const std::vector<std::uint8_t>>(record);
    BufferWriter direct;
    EXPECT_TRUE(appendRecordValues(direct, decoder, quendralsql::ByteView(*pStore), pStore));
    std::vector<quendralsql::QuendralValue> aValues(aColumns.size());
    EXPECT_TRUE(decoder.decode(pStore, quendralsql::ByteView(*pStore), aValues));
    std::vector<Value> aTyped;
    for (const auto& q : aValues)
        aTyped.push_back(typed(q));
    const std::vector<std::uint8_t> viaValues = rowOf(aTyped);
    direct.serializeTerminator();
    return {{direct.bytes().begin(), direct.bytes().end()}, viaValues};
}

}  // namespace

// A row fetched in place, straight from its record's fields, has the buffer
// its typed values give: every layout and kind, NULLs, numbers whose width
// their type does not have (those go through the typed value), and the
// indicator bits past the first byte.
TEST(RowBuffer, RecordFieldsEncodeAsTheirTypedValues) {
    using namespace quendralsql;
    const std::vector<RecordColumn> aAll = {
        {kTypeByteint, 1, 0, be(0xFD, 1)},
        {kTypeSmallint, 2, 0, be(0x8000, 2)},
        {kTypeInteger, 4, 0, be(0x7FFFFFFF, 4)},
        {kTypeBigint, 8, 0, be(0xFFFFFFFFFFFFFFFE, 8)},
        {kTypeFloat, 8, 0, be(0x3FF8000000000000, 8)},
        {kTypeDecimal, 8, 2, be(150, 8)},
        // An 8-byte DECIMAL column: negative, of 16 digits at scale 16, past
        // 16 digits, with more digits before the point than 8 of a scale of
        // 12 allow, and at a scale of 17.
        {kTypeDecimal, 8, 2, be(0 - std::uint64_t{123456789012}, 8)},
        {kTypeDecimal, 8, 16, be(9999999999999999, 8)},
        {kTypeDecimal, 8, 4, be(0 - std::uint64_t{10000000000000000}, 8)},
        {kTypeDecimal, 8, 12, be(123456789012345, 8)},
        {kTypeDecimal, 8, 17, be(5, 8)},
        {kTypeDecimal, 2, 1, be(0xFFF6, 2)},
        {kTypeNumber, 18, 0, prefixed(1, {0x00, 0x02, 0x7B})},
        {kTypeChar, 5, 0, text("ab   ")},
        {kTypeVarchar, 32, 0, prefixed(2, text("name-1"))},
        {kTypeLongVarchar, 64000, 0, prefixed(2, text(""))},
        {kTypeByte, 3, 0, {1, 2, 3}},
        {kTypeVarbyte, 8, 0, prefixed(2, {0, 0xFF})},
        {kTypeBlob, 100, 0, prefixed(8, {9, 8, 7})},
        {kTypeClob, 100, 0, prefixed(8, text("clob text"))},
        {kTypeJson, 100, 0, prefixed(8, text("{\"a\":1}"))},
        {kTypeDateANSI, 10, 0, text("2024-01-31")},
        {kTypeDateInteger, 4, 0, be(1240131, 4)},
        {kTypeTime, 8, 0, text("12:34:56")},
        {kTypeTimestamp, 19, 0, text("2024-01-31 12:34:56")},
        {kTypeTimestampWithTimeZone, 32, 6, text("2024-01-31 12:34:56.000001+01:00")},
        {kTypeIntervalDayToSecond, 12, 0, text("  1 02:03:04")},
        {kTypePeriodDate, 8, 0, be(0x0012EC430012EC44, 8)},
        // Texts written by hand, and those longer than a row's room for them
        // holds (through the typed value): 38 digits, a scale of 200, a
        // NUMBER of scale -100 and one of 17 bytes, a date of a negative year.
        {kTypeDecimal,
         16,
         38,
         {0x4B, 0x3B, 0x4C, 0xA8, 0x5A, 0x86, 0xC4, 0x7A, 0x09, 0x8A, 0x22, 0x3F, 0xFF, 0xFF, 0xFF,
          0xFF}},
        // A 16-byte DECIMAL column: 38 digits at the scale of 10, negative
        // at a scale of 0, a zero at a scale of 38, 39 digits (through the
        // typed value).
        {kTypeDecimal,
         16,
         10,
         {0x4B, 0x3B, 0x4C, 0xA8, 0x5A, 0x86, 0xC4, 0x7A, 0x09, 0x8A, 0x22, 0x3F, 0xFF, 0xFF, 0xFF,
          0xFF}},
        {kTypeDecimal,
         16,
         0,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0x85}},
        {kTypeDecimal, 16, 38, std::vector<std::uint8_t>(16, 0)},
        {kTypeDecimal, 16, 5, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {kTypeDecimal, 1, 200, be(0x85, 1)},
        {kTypeNumber, 18, 0, prefixed(1, {0xFF, 0x9C, 0x05})},
        {kTypeNumber, 18, 0,
         prefixed(1, {0x00, 0x03, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
        {kTypeDateInteger, 4, 0, be(0x80000000, 4)},
        {kTypeInteger, 2, 0, be(7, 2)},   // not an INTEGER's width
        {kTypeSmallint, 3, 0, be(7, 3)},  // nor a SMALLINT's
        {kTypeFloat, 4, 0, be(1, 4)},     // nor a FLOAT's
    };
    const auto [direct, viaValues] = bothWays(aAll);
    EXPECT_EQ(direct, viaValues);

    // Each column alone, present and NULL (a NULL's field as the layout
    // writes it: fixed columns keep their bytes, counted ones a zero count).
    for (const RecordColumn& c : aAll) {
        const auto [one, oneViaValues] = bothWays({c});
        EXPECT_EQ(one, oneViaValues) << c.uCode;
        RecordColumn null = c;
        null.bNull = true;
        if (const int nPrefix = dataTypeInfo(c.uCode).uPrefixWidth; nPrefix != 0)
            null.abyField = be(0, nPrefix);
        const auto [nulled, nulledViaValues] = bothWays({null});
        EXPECT_EQ(nulled, nulledViaValues) << c.uCode;
        EXPECT_EQ(nulled, hex("4E 5A")) << c.uCode;
    }

    // A NULL in the second indicator byte.
    std::vector<RecordColumn> aWide(10, RecordColumn{kTypeInteger, 4, 0, be(5, 4)});
    aWide[9].bNull = true;
    const auto [wide, wideViaValues] = bothWays(aWide);
    EXPECT_EQ(wide, wideViaValues);
    EXPECT_EQ(wide.size(), 9 * 5 + 1 + 1u);
    EXPECT_EQ(wide[wide.size() - 2], 'N');
}

namespace {

// A bind item as a letter and its text: 'I', 'L' and 'D' the number the text
// reads as, 'N' a NULL, any other letter a counted item of the text's bytes.
using Item = std::pair<char, std::string>;

std::vector<std::uint8_t> bindBuffer(const std::vector<std::vector<Item>>& aRows) {
    BufferWriter w;
    for (const auto& aRow : aRows) {
        for (const auto& [cLetter, s] : aRow) {
            if (cLetter == 'I')
                w.serializeInt(std::stoi(s));
            else if (cLetter == 'L')
                w.serializeLong(std::stoll(s));
            else if (cLetter == 'D')
                w.serializeDouble(std::stod(s));
            else if (cLetter == 'N')
                w.serializeNull();
            else
                w.serializeCharacterValue(cLetter, s);
        }
        w.serializeTerminator();
    }
    w.serializeTerminator();
    return {w.bytes().begin(), w.bytes().end()};
}

// The bytes of a row's item that its row's bytes count: a text's or byte
// string's, a number's wire form as the general parse makes it; none of the
// others (a date or time text's neither).
std::size_t itemBytes(const Item& item) {
    switch (item.first) {
        case 'S':
        case 'B':
            return item.second.size();
        case 'M':
            return quendralsql::ParseQuendralValueNumber(item.second).m_abyValue.size();
        default:
            return 0;
    }
}

}  // namespace

// The decoding of a batch tells what it found of the rows' columns and of
// each row's bytes when every row has the first row's items and each
// column's items share a letter. The driver then describes the batch and
// writes its data parcels from what was told: the same description and the
// same parcels as from the rows read value by value, with statement
// information and without, in both LOB modes, for a batch's segment and for
// a bulk load's numbered rows.
TEST(BindValues, BatchRowsToldAsTheirValuesAre) {
    const std::string s38 = "-" + std::string(28, '9') + "." + std::string(10, '1');
    struct Case {
        const char* sWhat;
        std::vector<std::vector<Item>> aRows;
        bool bTold;
    };
    const std::vector<Case> aCases = {
        {"integers and texts",
         {{{'I', "1"}, {'S', "row-7919"}}, {{'I', "-2"}, {'S', "b"}}, {{'I', "3"}, {'S', ""}}},
         true},
        {"numbers, texts, NULLs among them and a column of NULLs only",
         {{{'M', "123456.78"}, {'N', ""}, {'S', "a"}, {'N', ""}},
          {{'N', ""}, {'S', "xyz"}, {'S', ""}, {'N', ""}},
          {{'M', s38}, {'S', ""}, {'N', ""}, {'N', ""}},
          {{'M', "-0.05"}, {'S', "q"}, {'S', "rs"}, {'N', ""}}},
         true},
        {"every letter: eleven columns, a second indicator byte",
         {{{'I', "7"},
           {'L', "-9000000000"},
           {'D', "2.5"},
           {'S', "t"},
           {'B', "\x01\x02"},
           {'M', "1.5"},
           {'U', "2024-01-31"},
           {'V', "10:11:12"},
           {'W', "10:11:12.5+05:30"},
           {'X', "2024-01-31 12:34:56.789"},
           {'Y', "2024-02-29 10:11:12-08:00"}},
          {{'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""},
           {'N', ""}},
          {{'I', "-7"},
           {'L', "1"},
           {'D', "-0.25"},
           {'S', "longer text"},
           {'B', ""},
           {'M', "-100"},
           {'U', "1970-12-01"},
           {'V', "23:59:59.123456"},
           {'W', "10:11:12-00:30"},
           {'X', "1999-12-31 23:59:59"},
           {'Y', "2024-02-29 10:11:12.999999+14:00"}}},
         true},
        {"a date not of ten bytes", {{{'U', "2024-01-01"}}, {{'U', "2024-1-01"}}}, true},
        {"time texts of a length their type does not take",
         {{{'V', "10:11:1"}}, {{'V', "10:11:12"}}},
         true},
        {"a text over the inline limit", {{{'S', std::string(32001, 'a')}}, {{'S', "b"}}}, true},
        {"a byte string over the inline limit",
         {{{'B', std::string(64001, 'b')}}, {{'B', "c"}}},
         true},
        {"a number of 40 digits",
         {{{'M', "1.5"}}, {{'M', "1234567890123456789012345678901234567890"}}},
         false},
        {"a number that is no number", {{{'M', "1"}}, {{'M', "12x"}}}, false},
        {"an integer and a long in one column", {{{'I', "1"}}, {{'L', "2"}}}, false},
        {"a date and a time text of its length in one column",
         {{{'U', "2024-01-01"}}, {{'V', "10:11:12.5"}}},
         false},
        {"a row shorter than the first", {{{'I', "1"}, {'I', "2"}}, {{'I', "3"}}}, false},
        {"a row longer than the first",
         {{{'I', "1"}}, {{'I', "2"}, {'I', "3"}}, {{'I', "4"}}},
         false},
        {"one row", {{{'M', "1.5"}, {'S', "a"}}}, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        auto rows = decodeBindRows(bindBuffer(c.aRows), 0);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(!rows->aColumns.empty(), c.bTold);
        if (c.bTold) {
            ASSERT_EQ(rows->aColumns.size(), c.aRows[0].size());
            ASSERT_EQ(rows->auRowBytes.size(), c.aRows.size());
            for (std::size_t r = 0; r < c.aRows.size(); ++r) {
                std::size_t uBytes = 0;
                for (const Item& item : c.aRows[r])
                    uBytes += itemBytes(item);
                EXPECT_EQ(rows->auRowBytes[r], uBytes) << "row " << r;
            }
        } else {
            EXPECT_TRUE(rows->auRowBytes.empty());
        }
        platform::sql::BatchRows untoldRows = *rows;
        untoldRows.aColumns.clear();
        untoldRows.auRowBytes.clear();
        const auto told = platform::sql::makeBatchFromRows(std::move(*rows));
        const auto untold = platform::sql::makeBatchFromRows(std::move(untoldRows));
        for (const bool bWantSIP : {true, false}) {
            SCOPED_TRACE(bWantSIP ? "statement information" : "none");
            quendralsql::BindContext ctx;
            ctx.bWantSIP = bWantSIP;
            const auto aTold = quendralsql::directBatchMetadata(ctx, told);
            const auto aUntold = quendralsql::directBatchMetadata(ctx, untold);
            ASSERT_EQ(aTold, aUntold);
            if (!aTold)
                continue;
            std::vector<std::uint32_t> auShare(told.size());
            for (std::uint32_t i = 0; i < auShare.size(); ++i)
                auShare[i] = static_cast<std::uint32_t>(auShare.size() - 1 - i);
            // A bulk load's time columns at a scale of 3, their NULLs of a
            // width of their own.
            std::vector<quendralsql::DirectTimeScale> aScales;
            std::vector<quendralsql::bindMetadata> aAtScale = *aTold;
            for (std::size_t c = 0; c < aAtScale.size(); ++c) {
                const std::uint16_t uCode = aAtScale[c].m_uCookedDataType;
                quendralsql::DirectTimeScale ts{c, uCode, 3};
                if (uCode < quendralsql::kTypeTime ||
                    uCode > quendralsql::kTypeTimestampWithTimeZone ||
                    !quendralsql::directTimeTextsFit(told, ts))
                    continue;
                aScales.push_back(ts);
                aAtScale[c].m_uByteCount = 40;
            }
            for (const bool bUseLOB : {false, true}) {
                SCOPED_TRACE(bUseLOB ? "LOB mode" : "plain");
                using quendralsql::DirectRowsSource;
                EXPECT_EQ(testsupport::dataParcelBytes(
                              DirectRowsSource(told, *aTold, bUseLOB, 1, told.size() - 1)),
                          testsupport::dataParcelBytes(
                              DirectRowsSource(untold, *aTold, bUseLOB, 1, untold.size() - 1)));
                EXPECT_EQ(testsupport::dataParcelBytes(
                              DirectRowsSource(told, *aTold, bUseLOB, auShare, 41)),
                          testsupport::dataParcelBytes(
                              DirectRowsSource(untold, *aTold, bUseLOB, auShare, 41)));
                EXPECT_EQ(testsupport::dataParcelBytes(
                              DirectRowsSource(told, aAtScale, bUseLOB, auShare, 41, aScales)),
                          testsupport::dataParcelBytes(
                              DirectRowsSource(untold, aAtScale, bUseLOB, auShare, 41, aScales)));
            }
        }
    }
}

// The values decoded from the host's buffer outlive it: the host may reuse
// its bytes once the call returns, while the rows (and a bulk load) go on.
// Each value reads the same after the buffer is written over as a value
// decoded from an untouched copy, and no value's bytes lie in the buffer.
TEST(BindValues, ValuesOutliveTheHostsBuffer) {
    const std::string s38 = "-" + std::string(28, '9') + "." + std::string(10, '1');
    const std::vector<Item> aEvery = {{'I', "7"},
                                      {'L', "-9000000000"},
                                      {'D', "2.5"},
                                      {'S', "a text of some length"},
                                      {'B', "\x01\x02"},
                                      {'M', s38},
                                      {'M', "1.5"},
                                      {'M', std::string(45, '7')},
                                      {'U', "2024-01-31"},
                                      {'V', "10:11:12"},
                                      {'W', "10:11:12.5+05:30"},
                                      {'X', "2024-01-31 12:34:56.789"},
                                      {'Y', "2024-02-29 10:11:12.999999+14:00"},
                                      {'N', ""}};
    // Time texts enough to fill the block's storage many times over, and
    // some too long to share it.
    std::vector<std::vector<Item>> aManyTexts;
    for (std::size_t r = 0; r < 3000; ++r)
        aManyTexts.push_back(
            {{'X', r % 500 == 7 ? std::string(3000 + r % 1000, 'x')
                                : "2024-01-31 12:34:56." + std::to_string(100000 + r)},
             {'U', r % 700 == 5 ? std::string(5000 + r, 'u') : "1999-12-31"},
             {'V', r % 1000 == 9 ? std::string(16384, 'v') : "00:00:00"}});
    struct Case {
        const char* sWhat;
        std::vector<std::vector<Item>> aRows;
    };
    const std::vector<Case> aCases = {
        {"one row of every letter", {aEvery}},
        {"rows of every letter", {aEvery, aEvery, aEvery}},
        {"numbers and texts", {{{'M', s38}, {'S', "a"}}, {{'M', "-0.05"}, {'S', ""}}}},
        {"a byte string in the last row only",
         {{{'I', "1"}, {'N', ""}}, {{'I', "2"}, {'B', std::string(64001, 'b')}}}},
        {"many time texts", aManyTexts},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        std::vector<std::uint8_t> aHost = bindBuffer(c.aRows);
        const std::vector<std::uint8_t> aUntouched = aHost;
        auto rows = decodeBindRows(aHost, 0);
        ASSERT_TRUE(rows) << rows.error();
        std::ranges::fill(aHost, std::uint8_t{0xEE});
        const auto want = decodeBindRows(aUntouched, 0);
        ASSERT_TRUE(want) << want.error();
        ASSERT_EQ(rows->aValues.size(), want->aValues.size());
        const auto inHost = [&](std::span<const std::uint8_t> aby) {
            return !aby.empty() && aby.data() + aby.size() > aHost.data() &&
                   aby.data() < aHost.data() + aHost.size();
        };
        for (std::size_t i = 0; i < rows->aValues.size(); ++i) {
            const Value& v = rows->aValues[i];
            const Value& w = want->aValues[i];
            ASSERT_EQ(v.kind(), w.kind()) << i;
            EXPECT_EQ(platform::sql::toText(v), platform::sql::toText(w)) << i;
            if (const auto* pBytes = v.get<platform::sql::Bytes>()) {
                EXPECT_FALSE(inHost(pBytes->span())) << i;
                EXPECT_TRUE(
                    std::ranges::equal(pBytes->span(), w.get<platform::sql::Bytes>()->span()))
                    << i;
            }
            if (const auto* pItem = v.typed<quendralsql::QuendralHostValue>()) {
                EXPECT_FALSE(inHost(pItem->bytes())) << i;
                EXPECT_TRUE(std::ranges::equal(pItem->bytes(),
                                               w.typed<quendralsql::QuendralHostValue>()->bytes()))
                    << i;
            }
        }
    }
}
