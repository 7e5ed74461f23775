// Row decoding: every type's layout, NULLs, split records, unsupported types
// and records that do not hold what their columns need.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsDecode.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::firstLine;
using qsqltest::hexBytes;
using qsqltest::spacedHex;

namespace {

// Builds the description of a nullable column: the raw code has its lowest bit set, the cooked
// code does not. For fixed-width types uByteCount is the exact number of bytes in the record. For
// types with a length field it is larger than the content the tests put in.
columnMetadata column(std::uint16_t uCode, std::uint64_t uByteCount, std::uint8_t uScale = 0) {
    columnMetadata c;
    c.M_uRawDataType = static_cast<std::uint16_t>(uCode | 1);
    c.M_uCookedDataType = uCode;
    c.M_uByteCount = uByteCount;
    c.M_uScale = uScale;
    return c;
}

// The store is kept beside the values so that a test can check that they point into the same
// buffer.
struct Decoded {
    Status st;
    std::vector<QuendralValue> aValues;
    SharedBytes pStore;
};

// Decodes one record written as hex text, with the whole buffer as the record. Failures are
// returned in st and not asserted, so the same helper serves the tests that expect a refusal.
Decoded decode(const std::vector<columnMetadata>& aColumns, std::string_view sHex) {
    Decoded d;
    d.pStore = std::make_shared<const std::vector<std::uint8_t>>(hexBytes(sHex));
    const RowDecoder decoder(ErrorOrigin{}, aColumns);
    // The decoder fills slots supplied by the caller, so there must be one per column before the
    // call.
    d.aValues.resize(decoder.columnCount());
    d.st = decoder.decode(d.pStore, ByteView(*d.pStore), d.aValues);
    return d;
}

std::string messageOf(const Error& e) {
    return qsqltest::driverMessage(e.text());
}

}  // namespace

TEST(RowDecoding, EveryLayout) {
    struct Case {
        columnMetadata col;
        std::string sBytes;  // the column's bytes in the record
        std::string sValue;  // the value's bytes
        std::uint8_t uScale;
    };
    // The layouts fall into four groups. Inline LOBs start with an 8-byte length. Locators,
    // VARCHAR, VARBYTE, their LONG forms and the timestamp periods start with a 2-byte length.
    // NUMBER starts with a 1-byte length, so 03 00 01 0F holds the value 00 01 0F. The rest have
    // no length field and take the width given by the column. The length is never part of the
    // value. INTERVAL SECOND is described with scale 2, but a present one reports 0.
    const std::vector<Case> aCases = {
        {column(kTypeBlob, 100), "00 00 00 00 00 00 00 02 AB CD", "AB CD", 0},
        {column(kTypeClob, 100), "00 00 00 00 00 00 00 01 61", "61", 0},
        {column(kTypeXml, 100), "00 00 00 00 00 00 00 00", "", 0},
        {column(kTypeJson, 100), "00 00 00 00 00 00 00 02 7B 7D", "7B 7D", 0},
        {column(kTypeBlobLocator, 20), "00 02 01 02", "01 02", 0},
        {column(kTypeClobLocator, 20), "00 01 03", "03", 0},
        {column(kTypeXmlLocator, 20), "00 01 04", "04", 0},
        {column(kTypeJsonLocator, 20), "00 01 05", "05", 0},
        {column(kTypeVarbyte, 20), "00 01 FF", "FF", 0},
        {column(kTypeLongVarbyte, 20), "00 00", "", 0},
        {column(kTypeVarchar, 20), "00 02 61 62", "61 62", 0},
        {column(kTypeLongVarchar, 20), "00 01 7A", "7A", 0},
        {column(kTypePeriodTimestamp, 20, 6), "00 02 01 02", "01 02", 6},
        {column(kTypePeriodTimestampWithTimeZone, 24, 3), "00 01 09", "09", 3},
        {column(kTypeChar, 3), "61 20 20", "61 20 20", 0},
        {column(kTypeFloat, 8), "3F F0 00 00 00 00 00 00", "3F F0 00 00 00 00 00 00", 0},
        {column(kTypeInteger, 4), "FF FF FF FE", "FF FF FF FE", 0},
        {column(kTypeSmallint, 2), "00 07", "00 07", 0},
        {column(kTypeBigint, 8), "00 00 00 00 00 00 00 09", "00 00 00 00 00 00 00 09", 0},
        {column(kTypeByte, 2), "0A 0B", "0A 0B", 0},
        {column(kTypeDateANSI, 10), "32 30 32 34 2D 30 31 2D 33 31",
         "32 30 32 34 2D 30 31 2D 33 31", 0},
        {column(kTypeDateInteger, 4), "00 1E 6A 3F", "00 1E 6A 3F", 0},
        {column(kTypeByteint, 1), "80", "80", 0},
        {column(kTypeTime, 8, 0), "31 32 3A 33 34 3A 35 36", "31 32 3A 33 34 3A 35 36", 0},
        {column(kTypeIntervalSecond, 5, 2), "20 31 2E 35 30", "20 31 2E 35 30", 0},
        {column(kTypePeriodDate, 8), "00 00 00 01 00 00 00 02", "00 00 00 01 00 00 00 02", 0},
        {column(kTypePeriodTime, 12, 6), "00 00 00 00 00 00 00 00 00 00 00 01",
         "00 00 00 00 00 00 00 00 00 00 00 01", 6},
        {column(kTypeDecimal, 8, 2), "00 00 00 00 00 00 04 D2", "00 00 00 00 00 00 04 D2", 2},
        {column(kTypeNumber, 19), "03 00 01 0F", "00 01 0F", 0},
    };
    std::vector<columnMetadata> aColumns;
    std::string sRecord = std::string(((aCases.size() + 7) / 8) * 3, ' ');
    sRecord.clear();
    // There is one indicator bit per column, rounded up to whole bytes: 29 columns need (29 + 7) /
    // 8 = 4. Zero bits mean that the columns are present.
    for (std::size_t i = 0; i < (aCases.size() + 7) / 8; ++i)
        sRecord += "00 ";
    for (const Case& c : aCases) {
        aColumns.push_back(c.col);
        sRecord += c.sBytes + " ";
    }
    // The columns follow one another without padding in a single record, so a wrong length for one
    // type would also shift every column after it.
    const Decoded d = decode(aColumns, sRecord);
    ASSERT_TRUE(d.st) << d.st.error().text();
    for (std::size_t i = 0; i < aCases.size(); ++i) {
        const QuendralValue& v = d.aValues[i];
        const std::string sWhat = std::to_string(aCases[i].col.M_uCookedDataType);
        EXPECT_TRUE(v.m_bPresent) << sWhat;
        EXPECT_EQ(v.m_uCookedDataType, aCases[i].col.M_uCookedDataType);
        EXPECT_EQ(spacedHex(v.m_abyValue.span()), aCases[i].sValue) << sWhat;
        EXPECT_EQ(v.m_uScale, aCases[i].uScale) << sWhat;
        // A present value leaves the recorded byte count at 0, since its size is that of its
        // bytes. The field is filled for NULLs, as the next test shows.
        EXPECT_EQ(v.m_uByteCount, 0u) << sWhat;
        // Values are slices of the record's buffer, never copies.
        if (!v.m_abyValue.empty()) {
            EXPECT_TRUE(
                v.m_abyValue.sharesStorageWith(platform::sql::Bytes(d.pStore, 0, d.pStore->size())))
                << sWhat;
        }
    }
}

TEST(RowDecoding, NullColumns) {
    // DECIMAL(10,2), VARCHAR, inline CLOB, INTEGER, NUMBER, INTERVAL SECOND,
    // TIME(3), BYTE(2) and, in the second indicator byte, a ninth column.
    const std::vector<columnMetadata> aColumns = {
        column(kTypeDecimal, 8, 2), column(kTypeVarchar, 20), column(kTypeClob, 100),
        column(kTypeInteger, 4),    column(kTypeNumber, 19),  column(kTypeIntervalSecond, 8, 3),
        column(kTypeTime, 12, 3),   column(kTypeByte, 2),     column(kTypeSmallint, 2),
    };
    // A NULL still takes up room in the record, and the decoder has to step over it to find the
    // next column. Fixed-width types keep their full width, a VARCHAR keeps its length field and
    // as many bytes as that says, an inline LOB keeps just its length field and NUMBER a single
    // zero. In the indicator, FF marks the first eight columns and the top bit of 80 the ninth.
    const Decoded d = decode(aColumns,
                             "FF 80 "
                             "00 00 00 00 00 00 00 00 "  // DECIMAL: 8 bytes
                             "00 01 20 "                 // VARCHAR: its length and bytes
                             "00 00 00 00 00 00 00 00 "  // CLOB: the length field only
                             "00 00 00 00 "              // INTEGER
                             "00 "                       // NUMBER: a zero length
                             "00 00 00 00 00 00 00 00 "  // INTERVAL SECOND
                             "00 00 00 00 00 00 00 00 00 00 00 00 "  // TIME
                             "00 00 "                                // BYTE
                             "00 00");                               // SMALLINT
    ASSERT_TRUE(d.st) << d.st.error().text();
    struct Expect {
        std::uint8_t uScale;
        std::uint64_t uByteCount;
    };
    // Fixed-width NULLs record the width of their column, and those with a length field record 0.
    // The scale survives for DECIMAL and INTERVAL SECOND, while the TIME column described with
    // scale 3 reports 0.
    const Expect aExpect[] = {{2, 8}, {0, 0},  {0, 0}, {0, 4}, {0, 0},
                              {3, 8}, {0, 12}, {0, 2}, {0, 2}};
    for (std::size_t i = 0; i < aColumns.size(); ++i) {
        const QuendralValue& v = d.aValues[i];
        EXPECT_FALSE(v.m_bPresent) << i;
        EXPECT_TRUE(v.m_abyValue.empty()) << i;
        EXPECT_EQ(v.m_uScale, aExpect[i].uScale) << i;
        EXPECT_EQ(v.m_uByteCount, aExpect[i].uByteCount) << i;
        EXPECT_EQ(v.ByteCount(), aExpect[i].uByteCount) << i;
    }
    // A present DECIMAL(10,2) has its scale and its 8 bytes.
    const Decoded present = decode({column(kTypeDecimal, 8, 2)}, "00 00 00 00 00 00 00 30 39");
    ASSERT_TRUE(present.st);
    EXPECT_EQ(present.aValues[0].m_uScale, 2);
    EXPECT_EQ(present.aValues[0].ByteCount(), 8u);
    // Hex 3039 is 12345, and scale 2 puts the point before the last two digits.
    EXPECT_EQ(present.aValues[0].String(), "123.45");
}

// Each column's bit of its indicator byte, whatever the columns before it:
// 17 SMALLINTs (three indicator bytes) NULL or present in patterns that
// differ from byte to byte, each present one its own value.
TEST(RowDecoding, NullsMixedOverSeveralIndicatorBytes) {
    const std::vector<columnMetadata> aColumns(17, column(kTypeSmallint, 2));
    // Seventeen columns use just the top bit of the third byte. A5401F has that bit clear and the
    // five lowest bits set, so the unused bits must have no effect. 010100 makes columns 7 and 15
    // NULL, counted from 0, the last bit of the first two bytes. FFFE80 leaves column 15 as the
    // one present value.
    for (const std::uint32_t uNulls : {0xA5401Fu, 0x5A8000u, 0x010100u, 0xFFFE80u, 0x000080u}) {
        // Column i NULL when bit 23 - i is set (bit 7 of byte i / 8 is its first).
        std::string sHex;
        // The longest text written here is six characters, as in "00 11 ", plus the terminator.
        char ac[8];
        // The highest byte is written first, so that bit 23 of the pattern belongs to column 0.
        for (int iByte = 2; iByte >= 0; --iByte) {
            std::snprintf(ac, sizeof ac, "%02X ", (uNulls >> (8 * iByte)) & 0xFF);
            sHex += ac;
        }
        // A NULL column also gets its bytes, and they are not zero. If the decoder failed to step
        // over them, the next present column would show the wrong number.
        for (std::size_t i = 0; i < aColumns.size(); ++i) {
            std::snprintf(ac, sizeof ac, "00 %02X ", static_cast<unsigned>(i + 1));
            sHex += ac;
        }
        const Decoded d = decode(aColumns, sHex);
        ASSERT_TRUE(d.st) << sHex;
        for (std::size_t i = 0; i < aColumns.size(); ++i) {
            const bool bNull = ((uNulls >> (23 - i)) & 1) != 0;
            EXPECT_EQ(d.aValues[i].m_bPresent, !bNull) << sHex << " column " << i;
            if (!bNull)
                EXPECT_EQ(d.aValues[i].String(), std::to_string(i + 1)) << sHex << " column " << i;
        }
    }
}

TEST(RowDecoding, UnsupportedTypesFailEveryRow) {
    // The indicator 80 makes the first column NULL. The error still comes, so the type is refused
    // before the NULL bit can excuse it. Constructing the decoder succeeds, and the refusal
    // arrives with each row.
    for (std::uint16_t uCode : {464, 404, 420, 412, 856, 888, 512, 902}) {
        // Even a NULL of the type fails.
        const Decoded d = decode({column(uCode, 2), column(kTypeInteger, 4)}, "80 00 00 00 00 01");
        ASSERT_FALSE(d.st) << uCode;
        EXPECT_EQ(messageOf(d.st.error()),
                  "Column 1 unsupported data type " + std::to_string(uCode));
    }
    // A supported column in front does not help, and the message gives the position of the
    // offending one, counted from 1.
    const Decoded d = decode({column(kTypeInteger, 4), column(464, 2)}, "00 00 00 00 01 00 00");
    ASSERT_FALSE(d.st);
    EXPECT_EQ(messageOf(d.st.error()), "Column 2 unsupported data type 464");
}

TEST(RowDecoding, RecordsThatDoNotHoldTheirColumnsAreRefused) {
    struct Case {
        const char* sWhat;
        std::vector<columnMetadata> aColumns;
        std::string sHex;
    };
    // A record must contain exactly what its columns need, no less and no more. Nine columns need
    // two indicator bytes. A VARCHAR length of 5 with two bytes left is refused. A LOB length of
    // 2^64 - 1 would wrap around if it were added to an offset, so it has to be compared with the
    // bytes that remain. Leftover bytes are an error too, including a complete second row.
    const std::vector<Case> aCases = {
        {"no indicator byte", {column(kTypeInteger, 4)}, ""},
        {"nine columns, one indicator byte",
         std::vector<columnMetadata>(9, column(kTypeByteint, 1)), "FF"},
        {"fixed value cut", {column(kTypeInteger, 4)}, "00 00 00 01"},
        {"length past the end", {column(kTypeVarchar, 10)}, "00 00 05 61 62"},
        {"length field cut", {column(kTypeVarchar, 10)}, "00 00"},
        {"inline LOB longer than the record",
         {column(kTypeBlob, 10)},
         "00 00 00 00 00 00 00 00 05 01"},
        {"inline LOB of 2^64 - 1 bytes", {column(kTypeBlob, 10)}, "00 FF FF FF FF FF FF FF FF 01"},
        {"NUMBER length past the end", {column(kTypeNumber, 19)}, "00 03 01"},
        {"a byte after the last column", {column(kTypeInteger, 4)}, "00 00 00 00 01 02"},
        {"a second row after the first",
         {column(kTypeVarchar, 10)},
         "00 00 01 61 00 00 01 62"},
        {"no columns, two bytes", {}, "00 00"},
    };
    for (const Case& c : aCases) {
        const Decoded d = decode(c.aColumns, c.sHex);
        ASSERT_FALSE(d.st) << c.sWhat;
        EXPECT_THAT(messageOf(d.st.error()), testing::StartsWith("The row is malformed"))
            << c.sWhat;
    }
    // A record view that does not lie in the buffer handed in.
    const RowDecoder decoder(ErrorOrigin{}, std::vector<columnMetadata>{column(kTypeByteint, 1)});
    const auto pStore = std::make_shared<const std::vector<std::uint8_t>>(hexBytes("00 01"));
    // The bytes equal those of the store but lie in a different vector. Decoded values are slices
    // of the store, so equal content is not enough, and a null store is refused as well.
    const std::vector<std::uint8_t> other = hexBytes("00 01");
    std::vector<QuendralValue> aValues(1);
    EXPECT_FALSE(decoder.decode(pStore, other, aValues));
    EXPECT_FALSE(decoder.decode(nullptr, other, aValues));
}

TEST(RowDecoding, SplitRecordsJoinUpToTheCap) {
    std::vector<std::uint8_t> aby;
    // The first part ends inside the VARCHAR: it has the indicator, the length 5 and the first
    // letter. The other two parts bring the remaining four, and the cuts leave no trace in the
    // joined bytes.
    ASSERT_TRUE(appendRecordPart(ErrorOrigin{}, aby, hexBytes("00 00 05 61")));
    ASSERT_TRUE(appendRecordPart(ErrorOrigin{}, aby, hexBytes("62 63")));
    ASSERT_TRUE(appendRecordPart(ErrorOrigin{}, aby, hexBytes("64 65")));
    // The joined bytes go into the shared store after the last part, because appending may move a
    // vector's memory and the decoded values point into the store.
    const auto pStore = std::make_shared<const std::vector<std::uint8_t>>(aby);
    const RowDecoder decoder(ErrorOrigin{}, std::vector<columnMetadata>{column(kTypeVarchar, 10)});
    std::vector<QuendralValue> aValues(1);
    ASSERT_TRUE(decoder.decode(pStore, ByteView(*pStore), aValues));
    EXPECT_EQ(aValues[0].String(), "abcde");

    // Ten bytes are held and the cap is 12. Three more would make 13, so the part is refused and
    // the buffer keeps its 10 bytes. Two more make exactly 12, which is allowed.
    std::vector<std::uint8_t> capped(10, 0);
    auto st = appendRecordPart(ErrorOrigin{}, capped, hexBytes("01 02 03"), 12);
    ASSERT_FALSE(st);
    EXPECT_EQ(messageOf(st.error()), "A row of more than 12 bytes is not supported");
    EXPECT_EQ(capped.size(), 10u);
    EXPECT_TRUE(appendRecordPart(ErrorOrigin{}, capped, hexBytes("01 02"), 12));
}

// Rounding up zero columns would give zero indicator bytes, but a record without columns still has
// one, and an empty record is refused.
TEST(RowDecoding, ZeroColumnsTakeOneIndicatorByte) {
    const Decoded d = decode({}, "00");
    EXPECT_TRUE(d.st);
    EXPECT_FALSE(decode({}, "").st);
}
