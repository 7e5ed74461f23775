// Row numbers and the round-robin dealing of bulk-load rows.
#include <gtest/gtest.h>

#include <vector>

#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/DataTypes.h"

using namespace quendralsql;

// Both batches of a case run against one index, so the expected orders show where the second batch
// resumes. With 3 sessions, 4 rows go to 0, 1, 2, 0 and leave the index at 1, so the next 3 rows
// go to 1, 2, 0.
TEST(BulkFillRows, DealingOrders) {
    struct Case {
        const char* sWhat;
        std::size_t nSessions;
        std::vector<std::size_t> anBatches;
        std::vector<std::vector<std::size_t>> aaExpected;
        // Session the next row would go to: 4 + 3 rows over 3 sessions leave 7 mod 3 = 1, while 4
        // + 2 leave 0.
        std::int64_t nIndexAfter;
    };
    const std::vector<Case> aCases = {
        {"3 sessions, 4 rows then 3", 3, {4, 3}, {{0, 1, 2, 0}, {1, 2, 0}}, 1},
        {"3 sessions, 4 rows then 2", 3, {4, 2}, {{0, 1, 2, 0}, {1, 2}}, 0},
        {"single rows go round", 2, {1, 1, 1}, {{0}, {1}, {0}}, 1},
        {"one session", 1, {3}, {{0, 0, 0}}, 0},
        {"no rows", 4, {0}, {{}}, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        // Declared outside the batch loop because dealingOrder advances it in place; resetting it
        // per batch would restart each one at session 0.
        std::int64_t nIndex = 0;
        for (std::size_t i = 0; i < c.anBatches.size(); ++i)
            EXPECT_EQ(dealingOrder(&nIndex, c.nSessions, c.anBatches[i]), c.aaExpected[i]);
        EXPECT_EQ(nIndex, c.nIndexAfter);
    }
}

TEST(BulkFillRows, NoSessionsDealNothing) {
    std::int64_t nIndex = 0;
    // Zero sessions must give an empty order even with 5 rows waiting, and must leave the index
    // where it was.
    EXPECT_TRUE(dealingOrder(&nIndex, 0, 5).empty());
    EXPECT_EQ(nIndex, 0);
    // An index beyond the sessions starts over instead of leaving the list.
    nIndex = 7;
    // Index 7 restarts at 0; it is not reduced to 7 mod 3 = 1, which would give 1, 2.
    EXPECT_EQ(dealingOrder(&nIndex, 3, 2), (std::vector<std::size_t>{0, 1}));
}

TEST(BulkFillRows, RowNumberValue) {
    // Four different bytes make the order visible: the most significant byte comes first.
    const QuendralValue v = rowNumberValue(0x01020304);
    EXPECT_TRUE(v.m_bPresent);
    EXPECT_EQ(v.m_uCookedDataType, kTypeInteger);
    EXPECT_EQ(v.m_uScale, 0);
    EXPECT_EQ(v.m_uByteCount, 0u);
    const auto aby = v.m_abyValue.span();
    EXPECT_EQ(std::vector<std::uint8_t>(aby.begin(), aby.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(rowNumberValue(6).String(), "6");
}

TEST(BulkFillRows, RowsLeftAfterARound) {
    // A zero or negative row count for the round ends the load with nothing left, rather than
    // leaving all 10 rows.
    EXPECT_EQ(rowsLeftAfterRound(10, 0), 0u);
    EXPECT_EQ(rowsLeftAfterRound(10, -1), 0u);
    EXPECT_EQ(rowsLeftAfterRound(10, 4), 6u);
    EXPECT_EQ(rowsLeftAfterRound(10, 10), 0u);
    // A count above the remaining rows gives 0 instead of wrapping below zero.
    EXPECT_EQ(rowsLeftAfterRound(10, 11), 0u);
}

// What the DEBUG lines of the dealing show of a value: its kind and SQL type
// name, the first 50 bytes of its text and the text's whole length.
TEST(BulkFillRows, DealtValueLines) {
    using platform::sql::Value;
    auto typed = [](QuendralValue v) {
        return Value(platform::sql::TypedPtr(std::make_shared<QuendralValue>(std::move(v))));
    };
    QuendralValue text;
    text.m_bPresent = true;
    text.m_uCookedDataType = kTypeVarchar;
    // Sixty bytes, so that the 50-byte cut differs from the reported length.
    text.m_abyValue = platform::sql::Bytes(std::vector<std::uint8_t>(60, 'x'));
    EXPECT_EQ(getQuendralValueTypeName(typed(rowNumberValue(9))), "(INTEGER)");
    EXPECT_EQ(getQuendralValueTypeName(typed(text)), "(VARCHAR)");
    // A plain value has no SQL type name, hence the empty string.
    EXPECT_EQ(getQuendralValueTypeName(Value(std::int32_t{9})), "");

    // The arguments 5 and 2 become the subscripts, and len counts only "42", not the kind printed
    // before it.
    EXPECT_EQ(dealtValueLine("BulkFillManager", "\"d\".\"t\"", 2, "appended RowNumber",
                             typed(rowNumberValue(42)), 5, 2),
              "BulkFillManager.distributeRows m_sTableName=\"d\".\"t\" m_nBulkFillConIndex=2 "
              "appended RowNumber QuendralValue(INTEGER) aaBatchValuesInternal[5][2]="
              "QuendralValue42 (len=2)");
    EXPECT_EQ(
        dealtValueLine("bulkFillManagerCSV", "t", 0, "m_aBindMetadata[0]=m", typed(text), 0, 0),
        "bulkFillManagerCSV.distributeRows m_sTableName=t m_nBulkFillConIndex=0 "
        "m_aBindMetadata[0]=m QuendralValue(VARCHAR) aaBatchValuesInternal[0][0]="
        "QuendralValue" +
            std::string(50, 'x') + " (len=60)");
    // For a plain string the kind is "text" with no parenthesised type after it.
    EXPECT_EQ(dealtValueLine("BulkFillManager", "t", 1, "m_aBindMetadata[1]=m", Value("abc"), 3, 1),
              "BulkFillManager.distributeRows m_sTableName=t m_nBulkFillConIndex=1 "
              "m_aBindMetadata[1]=m text aaBatchValuesInternal[3][1]=textabc (len=3)");
}
