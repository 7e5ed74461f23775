// Type codes: the code table, native kinds, deferred-LOB forms, decimal
// widths, raw-to-cooked codes and the activity types with message results.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quendralsql/DataTypes.h"

using namespace quendralsql;

// Pins the type-code tables and the lookups built on them by comparing them with fixed values.
// Some tests walk every row of dataTypeTable for rules that hold across the whole table, while
// others pass chosen codes, names or widths to one function, often with values on both sides of a
// boundary. A raw code has to go through cookedDataType before dataTypeInfo can find it, because
// that lookup matches exact codes. The tests share no state and can run in any order.
TEST(DataTypeTable, ShapeOfTheTable) {
    const auto aRows = dataTypeTable();
    ASSERT_EQ(aRows.size(), 59u);
    std::uint16_t uPrev = 0;
    for (const DataTypeRow& row : aRows) {
        EXPECT_GT(row.uCode, uPrev) << "codes ascend, no duplicates";
        EXPECT_EQ(row.uCode % 4, 0) << row.uCode;
        EXPECT_GE(row.uCode, 400);
        EXPECT_LE(row.uCode, 888);
        uPrev = row.uCode;
        const DataTypeInfo info = dataTypeInfo(row.uCode);
        EXPECT_EQ(info.uPrefixWidth, row.uPrefixWidth);
        EXPECT_EQ(info.sTypeName, row.sTypeName);
        // Only the nullable form differs in the raw code; cooked it is the same row.
        EXPECT_EQ(cookedDataType(static_cast<std::uint16_t>(row.uCode + 1)), row.uCode);
    }
}

TEST(DataTypeTable, InfoOfSelectedCodes) {
    struct Case {
        std::uint16_t uCode;
        std::uint8_t uPrefix;
        bool bVar, bPS, bBind;
        std::string_view sName;
    };
    // A code without a row yields zero, false and "unknown". 449 is the raw neighbour of 448 and
    // gets no match here, so callers must cook a code first. Names are not unique: 400 and 404 are
    // both BLOB but differ in prefix and bindability.
    const Case aCases[] = {
        {400, 8, true, false, false, "BLOB"},
        {404, 0, false, false, true, "BLOB"},
        {448, 2, true, false, true, "VARCHAR"},
        {484, 0, false, true, true, "DECIMAL"},
        {604, 1, true, true, true, "NUMBER"},
        {760, 0, false, true, true, "TIME"},
        {844, 2, false, true, true, "PERIOD(TIMESTAMP)"},
        {848, 2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"},
        {852, 8, true, false, true, "XML"},
        {888, 0, false, false, true, "JSON"},
        {449, 0, false, false, false, "unknown"},
        {0, 0, false, false, false, "unknown"},
        {65535, 0, false, false, false, "unknown"},
        {402, 0, false, false, false, "unknown"},
    };
    for (const Case& c : aCases) {
        const DataTypeInfo info = dataTypeInfo(c.uCode);
        EXPECT_EQ(info.uPrefixWidth, c.uPrefix) << c.uCode;
        EXPECT_EQ(info.bHasVarLength, c.bVar) << c.uCode;
        EXPECT_EQ(info.bHasPrecScale, c.bPS) << c.uCode;
        EXPECT_EQ(info.bBindable, c.bBind) << c.uCode;
        EXPECT_EQ(info.sTypeName, c.sName) << c.uCode;
    }
    int nOneBytePrefix = 0;
    for (const DataTypeRow& row : dataTypeTable())
        nOneBytePrefix += row.uPrefixWidth == 1;
    EXPECT_EQ(nOneBytePrefix, 1) << "NUMBER alone has a 1-byte length prefix";
}

TEST(DataTypeTable, OutboundTypes) {
    const std::set<std::uint16_t> setBytes = {400, 408, 424, 688, 692, 696, 860, 884};
    for (const DataTypeRow& row : dataTypeTable()) {
        // A true first argument settles the type before the code matters, and the same holds below
        // for 449, which has no row.
        EXPECT_EQ(outboundType(true, row.uCode), T_QuendralValue) << row.uCode;
        const ScanType t = outboundType(false, row.uCode);
        if (setBytes.count(row.uCode))
            EXPECT_EQ(t, T_byteSlice) << row.uCode;
        else if (row.uCode == 480)
            EXPECT_EQ(t, T_float64);
        else if (row.uCode == 496)
            EXPECT_EQ(t, T_int32);
        else if (row.uCode == 500)
            EXPECT_EQ(t, T_int16);
        else if (row.uCode == 600)
            EXPECT_EQ(t, T_int64);
        else if (row.uCode == 756)
            EXPECT_EQ(t, T_int8);
        else
            EXPECT_EQ(t, T_string) << row.uCode;
    }
    EXPECT_EQ(outboundType(false, 449), T_string);
    EXPECT_EQ(outboundType(true, 449), T_QuendralValue);
}

TEST(DataTypeTable, NativeTypeByName) {
    const std::pair<std::string_view, ScanType> aCases[] = {
        {"BLOB", T_byteSlice},
        {"LOCATOR(CLOB)", T_byteSlice},
        {"LONG VARBYTE", T_byteSlice},
        {"DATASET STORAGE FORMAT CSV", T_byteSlice},
        {"DATASET STORAGE FORMAT AVRO", T_byteSlice},
        {"FLOAT", T_float64},
        {"BYTEINT", T_int8},
        {"SMALLINT", T_int16},
        {"INTEGER", T_int32},
        {"BIGINT", T_int64},
        {"DECIMAL", T_string},
        {"CLOB", T_string},
        {"integer", T_string},  // exact, upper-case names only
        {"", T_string},
    };
    for (const auto& [sName, t] : aCases)
        EXPECT_EQ(NativeTypeFromDatabaseTypeName(sName), t) << sName;
    EXPECT_EQ(outboundType(false, 516), T_string);
}

TEST(DataTypeTable, DeferredLobForms) {
    // The sweep includes the odd neighbours, so 405 or 421 must not count as deferred; only cooked
    // codes match.
    for (std::uint16_t u = 0; u < 1000; ++u)
        EXPECT_EQ(isDeferredLobType(u), u == 404 || u == 420 || u == 856 || u == 888) << u;
    // A code without a deferred form, such as 692 or 456, comes back unchanged, and so does 404,
    // which is already deferred. Applying the mapping twice to 404 therefore does no harm.
    const std::pair<std::uint16_t, std::uint16_t> aMap[] = {
        {688, 404}, {448, 420}, {852, 856}, {880, 888}, {692, 692}, {456, 456}, {404, 404}};
    for (const auto& [uIn, uOut] : aMap)
        EXPECT_EQ(deferredLobDataType(uIn), uOut) << uIn;
}

TEST(DataTypeTable, DecimalWidths) {
    // The pairs sit on both sides of each step: precision 9 still fits 4 bytes and 10 needs 8.
    // Zero still takes one byte, and 255, beyond the 38 digits, stays at 16.
    const std::pair<std::uint64_t, std::size_t> aWidth[] = {{0, 1},  {1, 1},   {2, 1},   {3, 2},
                                                            {4, 2},  {5, 4},   {9, 4},   {10, 8},
                                                            {18, 8}, {19, 16}, {38, 16}, {255, 16}};
    for (const auto& [uPrecision, uBytes] : aWidth)
        EXPECT_EQ(byteCountFromDecimalPrecision(uPrecision), uBytes) << uPrecision;
    // The way back gives the largest precision of the width that holds the bytes, so 3 bytes count
    // as 4 and give 9, and 9 bytes count as 16 and give 38.
    const std::pair<std::uint64_t, std::uint8_t> aPrecision[] = {
        {1, 2}, {2, 4}, {3, 9}, {4, 9}, {5, 18}, {8, 18}, {9, 38}, {16, 38}};
    for (const auto& [uBytes, uPrecision] : aPrecision)
        EXPECT_EQ(decimalPrecisionFromByteCount(uBytes), uPrecision) << uBytes;
}

TEST(DataTypeTable, RawCodes) {
    // The pairs fit two steps: take 500 off a code from 900 up, then round down to a multiple of
    // four. So 951 becomes 451 and then 448, while 899 stays below the limit and becomes 896.
    const std::pair<std::uint16_t, std::uint16_t> aCooked[] = {{949, 448}, {449, 448}, {448, 448},
                                                               {948, 448}, {951, 448}, {1104, 604},
                                                               {900, 400}, {899, 896}};
    for (const auto& [uRaw, uCooked] : aCooked)
        EXPECT_EQ(cookedDataType(uRaw), uCooked) << uRaw;
    EXPECT_TRUE(isInParam(948));
    EXPECT_FALSE(isInParam(949));
    EXPECT_FALSE(isInParam(950));
    EXPECT_FALSE(isInParam(448));
}

TEST(DataTypeTable, MessagesResultSet) {
    EXPECT_EQ(messagesResultSetRanges().size(), 28u);
    int nTrue = 0;
    // The counter is wider than the code: a 16-bit one would wrap from 65535 to 0 and the loop
    // would not end.
    for (std::uint32_t u = 0; u <= 65535; ++u)
        nTrue += messagesResultSet(static_cast<std::uint16_t>(u));
    EXPECT_EQ(nTrue, 92);
    const std::pair<std::uint16_t, bool> aCases[] = {
        {5, false},  {6, true},    {19, true},  {20, false},  {23, true}, {102, false},
        {151, true}, {152, false}, {244, true}, {245, false}, {0, false}};
    for (const auto& [u, b] : aCases)
        EXPECT_EQ(messagesResultSet(u), b) << u;
}
