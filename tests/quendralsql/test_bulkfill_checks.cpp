// The eligibility checks of a bulk load, its table names and BEGIN LOADING.
#include <gtest/gtest.h>

#include <vector>

#include "quendralsql/BulkFillManagerBaseChecks.h"

using namespace quendralsql;

// The whole statement must have the accepted form: one literal among the markers, as in (1, ?), is
// enough to refuse it.
TEST(BulkFillChecks, InsertSyntax) {
    struct Case {
        const char* sText;
        bool bMatches;
    };
    // The accepted forms cover lower case, a LOCKING prefix, a closing semicolon, line breaks,
    // quoted names with doubled quotes, and a marker list without the word VALUES.
    const std::vector<Case> aCases = {
        {"INSERT INTO t VALUES (?, ?)", true},
        {"insert into db.t (a, b) values (?,?);", true},
        {"LOCKING ROW FOR WRITE INSERT INTO t VALUES (?)", true},
        {"INSERT INTO \"my \"\"db\"\"\".\"t 1\" (?, ?)", true},
        {"INSERT INTO t\n(\na,\nb\n)\nVALUES\n(\n?,\n?\n)", true},
        {"INSERT INTO t VALUES (1, ?)", false},
        {"INSERT INTO t SELECT * FROM u", false},
        {"UPDATE t SET a = ?", false},
        {"", false},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(matchesBulkFillInsertSyntax(c.sText), c.bMatches) << c.sText;
}

TEST(BulkFillChecks, TableNamesAndBeginLoading) {
    // An empty third argument puts the error tables in the target table's own database.
    const BulkFillTableNames names = bulkFillTableNames("sales", "orders", "", "_ERR_1", "_ERR_2");
    EXPECT_EQ(names.sTableName, R"("sales"."orders")");
    EXPECT_EQ(names.sTableNameErr1, R"("sales"."orders_ERR_1")");
    EXPECT_EQ(names.sTableNameErr2, R"("sales"."orders_ERR_2")");
    EXPECT_EQ(names.sBeginLoading,
              R"(BEGIN LOADING "sales"."orders" ERRORFILES "sales"."orders_ERR_1", )"
              R"("sales"."orders_ERR_2" WITH INTERVAL)");

    // A database given for the error tables moves them alone; the target stays in sales. The
    // suffix is added before the closing quote, so the name with its doubled quote remains one
    // identifier.
    const BulkFillTableNames other = bulkFillTableNames("sales", "o\"x", "errs", "_e1", "_e2");
    EXPECT_EQ(other.sTableName, R"("sales"."o""x")");
    EXPECT_EQ(other.sTableNameErr1, R"("errs"."o""x_e1")");
    EXPECT_EQ(other.sTableNameErr2, R"("errs"."o""x_e2")");
}

// The same failed check has two codes, one for an error and one for a warning, and the warning
// code is 16 higher throughout: 504 and 520, 510 and 526.
TEST(BulkFillChecks, OutcomesInOrder) {
    struct Case {
        BulkFillCheck check;
        std::int64_t nError;
        std::int64_t nWarning;
        std::string_view sMessage;
    };
    // ColumnType stands before RowSize although its code is the higher one. Messages with %v come
    // back unfilled, so the caller has to supply the type, column or byte count.
    const std::vector<Case> aCases = {
        {BulkFillCheck::StatementInfo, 504, 520,
         "Cannot BulkFill because StatementInfo parcel support is not available"},
        {BulkFillCheck::Insert, 505, 521, "Cannot BulkFill because statement is not an INSERT"},
        {BulkFillCheck::SingleStatement, 506, 522, "Cannot BulkFill a multi-statement request"},
        {BulkFillCheck::Metadata, 507, 523, "Cannot BulkFill because no metadata is available"},
        {BulkFillCheck::Syntax, 508, 524,
         "Cannot BulkFill because the INSERT statement does not match the required syntax"},
        {BulkFillCheck::ColumnType, 510, 526,
         "Cannot BulkFill because a data type of %v in column %v of the destination database "
         "table is not supported"},
        {BulkFillCheck::RowSize, 509, 525,
         "Cannot BulkFill because the potential row data size of %v bytes exceeds 64000 bytes"},
    };
    for (const Case& c : aCases) {
        const BulkFillCheckOutcome o = bulkFillCheckOutcome(c.check);
        EXPECT_EQ(o.nErrorCode, c.nError);
        EXPECT_EQ(o.nWarningCode, c.nWarning);
        EXPECT_EQ(o.sMessage, c.sMessage);
    }
}
