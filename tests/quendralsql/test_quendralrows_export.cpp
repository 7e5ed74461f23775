// CSV export: file names, which statements are written, warning 547 and the
// files themselves.
#include <gtest/gtest.h>

#include <vector>

#include "quendralsql/QuendralRowsExport.h"
#include "support/CodecTestSupport.h"
#include "support/TempDir.h"

using namespace quendralsql;
namespace sql = platform::sql;

// The number goes in front of the last extension, and 0 or a negative number leaves the name
// alone.
TEST(Export, FileNames) {
    struct Case {
        const char* sBase;
        std::int64_t n;
        const char* sPath;
    };
    // Only a dot in the last path component counts as the start of an extension. /tmp/data.dir/out
    // therefore becomes /tmp/data.dir/out_1, not a changed directory name, and ./out becomes
    // ./out_1. An empty name stays empty whatever the number.
    const std::vector<Case> aCases = {
        {"out.csv", 0, "out.csv"},
        {"out.csv", 1, "out_1.csv"},
        {"out.csv", 2, "out_2.csv"},
        {"/tmp/out.csv", 1, "/tmp/out_1.csv"},
        {"out", 1, "out_1"},
        {"/tmp/data.dir/out", 1, "/tmp/data.dir/out_1"},
        {"/tmp/data.dir/out.tar.csv", 3, "/tmp/data.dir/out.tar_3.csv"},
        {"./out", 1, "./out_1"},
        {"", 4, ""},
        {"out.csv", -1, "out.csv"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(getExportFilePathName(c.sBase, c.n), c.sPath) << c.sBase << " " << c.n;
}

TEST(Export, ResultSetExpectedAndTheAction) {
    const std::vector<std::uint16_t> aYes = {1,   40,  49,  50,  51,  105, 122, 123, 152,
                                             153, 176, 196, 197, 209, 230, 246, 248, 250};
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 65535 to 0 and the
    // loop would not end.
    for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
        const bool bExpected =
            std::find(aYes.begin(), aYes.end(), static_cast<std::uint16_t>(u)) != aYes.end();
        // ASSERT stops at the first wrong code, where EXPECT could print thousands of failures.
        ASSERT_EQ(resultSetExpected(static_cast<std::uint16_t>(u)), bExpected) << u;
    }
    struct Case {
        std::uint16_t uActivity;
        bool bBulkDrain;
        bool bFake;
        int nFakeState;
        ExportAction action;
    };
    // Activity 1 expects a result set and is exported with no flag set. Activity 11 does not, so
    // the flags decide: bBulkDrain exports it, bFake with state 1 exports it with a warning, and
    // state 2, or state 1 without bFake, skips it.
    const std::vector<Case> aCases = {
        {1, false, false, 0, ExportAction::Export},
        {11, true, false, 0, ExportAction::Export},
        {11, false, true, 1, ExportAction::ExportWithWarning},
        {11, false, true, 2, ExportAction::Skip},
        {11, false, false, 1, ExportAction::Skip},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(exportAction(c.uActivity, c.bBulkDrain, c.bFake, c.nFakeState), c.action)
            << c.uActivity;
}

TEST(Export, Warning547SeparatesItsSentencesWithANoBreakSpace) {
    const std::string s = exportNoResultSetWarning({7, ""}, 2, 1, "/tmp/out.csv");
    const std::string sLine = qsqltest::firstLine(s);
    // Whatever precedes the session tag is cut off before comparing. The bytes C2 A0 are the
    // no-break space in UTF-8; the literal is split after them because the C of Cannot would
    // otherwise be read as another hex digit of the escape.
    EXPECT_EQ(sLine.substr(sLine.find("[Session")),
              "[Session 7] [Quendral SQL Driver] [Warning 547] No result set was produced for "
              "statement 2 (activity type 'Select').\xC2\xA0"
              "Cannot export results to file /tmp/out.csv.");
    EXPECT_EQ(sLine.find("'). Cannot"), std::string::npos);
}

TEST(Export, FilesHoldTheHeaderAndTheRows) {
    qsqltest::TempDir tmp;
    const std::vector<std::string> asNames = {"id", "name"};
    // The last two arguments are the separator and the quote character.
    CreatedExporter made = createFileExporter({}, tmp.path("out.csv"), asNames, ",", "\"");
    ASSERT_FALSE(made.err);
    ASSERT_TRUE(made.pExporter);
    // The comma inside the first name forces quotes around that field, and the NULL in the second
    // row becomes an empty field.
    std::vector<std::vector<sql::Value>> aRows = {{sql::Value(std::int64_t{1}), sql::Value("a,b")},
                                                  {sql::Value(std::int64_t{2}), sql::Value()}};
    std::size_t uNext = 0;
    // Contract of a row source: fill dest and return true, or return false once the rows have run
    // out. The width of 2 passed to exportRows() must match the rows copied here.
    const NextRow next = [&](std::span<sql::Value> dest) -> Result<bool> {
        if (uNext == aRows.size())
            return false;
        std::copy(aRows[uNext].begin(), aRows[uNext].end(), dest.begin());
        ++uNext;
        return true;
    };
    ASSERT_TRUE(exportRows(*made.pExporter, 2, next));
    ASSERT_TRUE(made.pExporter->close());
    EXPECT_EQ(qsqltest::TempDir::readFile(tmp.path("out.csv")), "id,name\n1,\"a,b\"\n2,\n");

    // A failing row ends the export with its error; the lines before stay.
    CreatedExporter second = createFileExporter({}, tmp.path("out_1.csv"), asNames, ",", "\"");
    ASSERT_TRUE(second.pExporter);
    // Both row sources share uNext by reference, and the first export left it at 2.
    uNext = 0;
    // Delivers the first row through next, which moves uNext to 1, and fails on the second call.
    const NextRow failing = [&](std::span<sql::Value> dest) -> Result<bool> {
        if (uNext == 1)
            return fail(Error("row refused"));
        return next(dest);
    };
    auto st = exportRows(*second.pExporter, 2, failing);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "row refused");
    // Closing must still succeed after a failed export, and the header and first row must be in
    // the file.
    ASSERT_TRUE(second.pExporter->close());
    EXPECT_EQ(qsqltest::TempDir::readFile(tmp.path("out_1.csv")), "id,name\n1,\"a,b\"\n");
}

// The parent directory is missing, so creation itself fails and the error comes back in made.err.
TEST(Export, AnInaccessibleFileIsError548) {
    const std::vector<std::string> asNames = {"a"};
    CreatedExporter made =
        createFileExporter({}, "/nonexistent-dir/sub/out.csv", asNames, ",", "\"");
    ASSERT_TRUE(made.err);
    EXPECT_EQ(getErrorCode(made.err), 548);
    EXPECT_EQ(qsqltest::driverMessage(made.err->text()),
              "[Error 548] Escape function QUENDRAL_WRITE_CSV specifies an inaccessible file "
              "/nonexistent-dir/sub/out.csv");
    // The underlying reason follows on a line of its own, after the driver message.
    EXPECT_NE(made.err->text().find("\nCaused by "), std::string::npos);
}
