// The error-table queries of a bulk load and the row errors made of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBaseErrorTables.h"

using namespace quendralsql;
namespace sql = platform::sql;

// Row numbers are written as byte constants of eight hex digits: 41 is 0x29, padded to 00000029.
TEST(BulkFillErrorTables, RowNumberConstants) {
    EXPECT_EQ(rowNumberConstant(1), "'00000001'xb");
    EXPECT_EQ(rowNumberConstant(41), "'00000029'xb");
    EXPECT_EQ(rowNumberConstant(0xffffffffu), "'ffffffff'xb");
    // A number past 32 bits grows to nine digits rather than being cut to its lower eight.
    EXPECT_EQ(rowNumberConstant(0x100000000u), "'100000000'xb");
    const std::uint8_t aby[] = {0, 0, 1, 2};
    // The highest byte comes first: 1 * 256 + 2 = 258.
    EXPECT_EQ(rowNumberOfBytes(aby), 258u);
    // Other than four bytes do not make a row number, and the result is empty rather than a guess.
    EXPECT_EQ(rowNumberOfBytes(std::span<const std::uint8_t>(aby, 3)), std::nullopt);
}

TEST(BulkFillErrorTables, QueryTexts) {
    const std::string e1 = R"("d"."t_ERR_1")";
    const std::string e2 = R"("d"."t_ERR_2")";
    // The row number is the last four bytes of DataParcel: in a parcel of 100 bytes, those from 97
    // to 100. Filtering from row 41 on leaves out errors of earlier batches.
    EXPECT_EQ(errorTable1CountQuery(e1, 41),
              R"({fn quendral_values_off}LOCKING "d"."t_ERR_1" FOR ACCESS SELECT CAST(COUNT(*) AS )"
              R"(BIGINT) FROM "d"."t_ERR_1" WHERE CAST(SUBSTRING(DataParcel FROM )"
              R"(BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '00000029'xb)");
    EXPECT_EQ(errorTable1SelectQuery(e1, 1),
              R"({fn quendral_values_off}LOCKING "d"."t_ERR_1" FOR ACCESS SELECT ErrorCode, )"
              R"(ErrorFieldName, CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS )"
              R"(BYTE(4)) AS RowNumber FROM "d"."t_ERR_1" WHERE RowNumber >= '00000001'xb ORDER )"
              R"(BY RowNumber)");
    // The second table is counted and read whole, with no filter on a first row.
    EXPECT_EQ(errorTable2CountQuery(e2),
              R"({fn quendral_values_off}LOCKING "d"."t_ERR_2" FOR ACCESS SELECT CAST(COUNT(*) AS )"
              R"(BIGINT) FROM "d"."t_ERR_2")");
    EXPECT_EQ(errorTable2SelectQuery(e2),
              R"({fn quendral_values_off}LOCKING "d"."t_ERR_2" FOR ACCESS SELECT * FROM )"
              R"("d"."t_ERR_2")");
    EXPECT_EQ(dropTableText(e1), R"(DROP TABLE "d"."t_ERR_1")");
}

// The F_ prefix of the USING field is taken off and the rest is quoted again as a column name. No
// field name, or one too short to hold anything after the prefix, gives an empty column name.
TEST(BulkFillErrorTables, PlacesOfRejectedFields) {
    EXPECT_EQ(errorTable1Place(R"("d"."t")", std::string("F_price")), R"("d"."t"."price")");
    EXPECT_EQ(errorTable1Place(R"("d"."t")", std::nullopt), R"("d"."t"."")");
    EXPECT_EQ(errorTable1Place(R"("d"."t")", std::string("F_a\"b")), R"("d"."t"."a""b")");
    EXPECT_EQ(errorTable1Place(R"("d"."t")", std::string("F")), R"("d"."t"."")");
}

TEST(BulkFillErrorTables, RowErrorMessages) {
    // A batch of 10 from row 41, rows 43 and 47 rejected.
    EXPECT_EQ(errorTable1Message(true, 10, 8, 43 - 41 + 1, 2689, R"("d"."t"."a")"),
              R"(BulkFill failed to insert 2 of 10 batched rows. Batched row 3 failed to insert )"
              R"(because of Quendral Database error 2689 in "d"."t"."a")");
    // The position within the batch is the row number less the batch's first, plus one: 47 - 41 +
    // 1 = 7. The failed count is 10 - 8 = 2 in both messages.
    EXPECT_EQ(errorTable1Message(true, 10, 8, 47 - 41 + 1, 2689, R"("d"."t"."a")"),
              R"(BulkFill failed to insert 2 of 10 batched rows. Batched row 7 failed to insert )"
              R"(because of Quendral Database error 2689 in "d"."t"."a")");
    // Without a batch the message leaves out the counts and the row position.
    EXPECT_EQ(
        errorTable1Message(false, 1, 0, 1, 2665, R"("d"."t"."")"),
        R"(BulkFill failed to insert row because of Quendral Database error 2665 in "d"."t"."")");
    // More rows reported sent than were sent: a negative count, never a wrapped one.
    EXPECT_EQ(errorTable1Message(true, 3, 5, 1, 1, "p"),
              "BulkFill failed to insert -2 of 3 batched rows. Batched row 1 failed to insert "
              "because of Quendral Database error 1 in p");
}

TEST(BulkFillErrorTables, ErrorTable2Dump) {
    const std::vector<std::string> aColumns = {"id", "data", "name", "note"};
    const std::vector<sql::Value> aRow = {
        sql::Value(std::int32_t{7}), sql::Value(sql::Bytes::copyOf(std::string_view("AB\x01"))),
        sql::Value("x"), sql::Value()};
    // Bytes are dumped in hex with a dot for the unprintable 01, and NULL shows as <nil>. The dump
    // ends its own line, so the next column adds no second line break.
    EXPECT_EQ(errorTable2RowDump(aColumns, aRow),
              "\nid=7"
              "\ndata: byte array length=3 bytes, dump length=3 bytes\n"
              "00000000  41 42 01                                          |AB.|\n"
              "name=x"
              "\nnote=<nil>");

    const std::vector<std::string> aOne = {"b"};
    const std::vector<sql::Value> aBig = {
        sql::Value(sql::Bytes(std::vector<std::uint8_t>(70000, 0x5a)))};
    // 70000 bytes are cut to 64000, while the heading still tells the true length. The last line
    // of 16 starts at 64000 - 16 = 63984, which is f9f0.
    const std::string sDump = errorTable2RowDump(aOne, aBig);
    EXPECT_TRUE(sDump.starts_with("\nb: byte array length=70000 bytes, dump length=64000 bytes\n"));
    EXPECT_TRUE(
        sDump.ends_with("0000f9f0  5a 5a 5a 5a 5a 5a 5a 5a  5a 5a 5a 5a 5a 5a 5a 5a  "
                        "|ZZZZZZZZZZZZZZZZ|\n"));

    // One character past the limit is enough for the cut and for the note that gives both lengths.
    const std::vector<sql::Value> aLongText = {sql::Value(std::string(64001, 'q'))};
    const std::string sText = errorTable2RowDump(aOne, aLongText);
    EXPECT_EQ(sText,
              "\nb=" + std::string(64000, 'q') + " (only showing string length 64000 of 64001)");
}
