// The bulk export into CSV files over a scripted database: its checks, a
// file per statement with its own header, blocks written as they arrive,
// no-spool exports that end when every session is retired, and a file that
// cannot be made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendralsql/BulkDrainManagerCSV.h"
#include "support/BulkDrainScriptedPort.h"
#include "support/TempDir.h"

using namespace bulkdraintest;

namespace {

// Builds the exact text an exported file should hold: the header, then one number per line, with a
// newline after the last one too. lines("a", {5, 6}) gives "a\n5\n6\n".
std::string lines(const std::string& sHeader, std::vector<std::int32_t> an) {
    std::string s = sHeader + "\n";
    for (std::int32_t n : an)
        s += std::to_string(n) + "\n";
    return s;
}

class BulkDrainCSV : public ::testing::Test {
protected:
    void SetUp() override {
        request.sNativeSQL = "SELECT a FROM d.t; SELECT b FROM d.u";
        request.sExportPathName = tmp.path("out.csv");
        request.nFileExporterType = 1;
        request.sFieldSeparator = ",";
        request.sFieldQuote = "\"";
        port->uAMPs = 2;
        // One entry for each SELECT in sNativeSQL, in the same order; with two AMPs the job opens
        // two data sessions.
        port->prepared = {{kActivitySelect, oneColumn("a")}, {kActivitySelect, oneColumn("b")}};
    }

    // Reads request and port at the moment of the call, so a test must finish changing both before
    // it calls make().
    bulkDrainMade make() {
        return newBulkDrainManager(request, *port->appCon, nullptr, nullptr, port, port);
    }

    qsqltest::TempDir tmp;
    std::shared_ptr<DrainPort> port = std::make_shared<DrainPort>();
    bulkDrainRequest request;
};

}  // namespace

TEST_F(BulkDrainCSV, ChecksBeforeAnySession) {
    struct Case {
        const char* sWhat;
        std::string sQuote;
        std::vector<preparedStatement> prepared;
        bool bTry;
        std::int64_t nError;
        std::int64_t nWarning;
    };
    // The try flag turns a CLOB from error 533 into warning 535, but a VARBYTE gives 533 even in a
    // try request. In each case exactly one of nError and nWarning is nonzero, and that picks the
    // branch in the loop below.
    const std::vector<Case> aCases = {
        {"quote equals separator", ",", {{kActivitySelect, oneColumn("a")}}, false, 550, 0},
        {"VARBYTE in a try request",
         "\"",
         {{kActivitySelect, oneColumn("a", kTypeVarbyte)}},
         true,
         533,
         0},
        {"CLOB in a try request",
         "\"",
         {{kActivitySelect, oneColumn("a", kTypeClob)}},
         true,
         0,
         535},
        {"CLOB in a require request",
         "\"",
         {{kActivitySelect, oneColumn("a", kTypeClob)}},
         false,
         533,
         0},
        {"not a SELECT, try", "\"", {{3, {}}}, true, 0, 534},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        // A fresh port per case, so that the check for no opened sessions covers this case alone.
        port = std::make_shared<DrainPort>();
        port->prepared = c.prepared;
        request.sFieldQuote = c.sQuote;
        request.bTryBulkDrain = c.bTry;
        bulkDrainMade made = make();
        EXPECT_TRUE(port->aSessions.empty());
        if (c.nError) {
            ASSERT_TRUE(made.err);
            EXPECT_EQ(getErrorCode(*made.err), c.nError) << made.err->text();
            // Holds for the VARBYTE case alone: the CLOB case with 533 is a require request, and
            // its text is not compared here.
            if (c.nError == 533 && c.bTry) {
                EXPECT_NE(made.err->text().find("when exporting to a csv file"), std::string::npos);
            }
        } else {
            EXPECT_FALSE(made.err);
            // A warning does not stop construction: made.job exists and carries it. The size is
            // asserted first because the next check indexes element 0.
            ASSERT_EQ(made.job->getWarnings().size(), 1u);
            EXPECT_NE(made.job->getWarnings()[0].find("[Warning " + std::to_string(c.nWarning)),
                      std::string::npos);
        }
    }
    // Neither a refused request nor one that ended in a warning may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(tmp.path("out.csv")));
}

TEST_F(BulkDrainCSV, EveryStatementIntoItsOwnFile) {
    // Each entry gives the activity, the statement number, the block count and the columns. Three
    // blocks of two rows make the six values expected in out.csv.
    port->aControl = {{kActivitySelect, 1, 3, oneColumn("a")},
                      {kActivitySelect, 2, 0, oneColumn("b")}};
    bulkDrainMade made = make();
    ASSERT_FALSE(made.err);
    // For a file export this call does the whole work: both files are complete when it returns,
    // with no nextRow() loop. Block 3 comes from the first session's second turn, yet the rows
    // stay in block order.
    ASSERT_TRUE(made.job->executeSelect({}));
    EXPECT_EQ(qsqltest::TempDir::readFile(tmp.path("out.csv")),
              lines("a", {rowValue(1, 1, 0), rowValue(1, 1, 1), rowValue(1, 2, 0),
                          rowValue(1, 2, 1), rowValue(1, 3, 0), rowValue(1, 3, 1)}));
    // A statement without rows: its file holds only the header.
    EXPECT_EQ(qsqltest::TempDir::readFile(tmp.path("out_1.csv")), "b\n");
    EXPECT_EQ(port->owed(), 0u);
    EXPECT_FALSE(made.job->getFileExporter());
    // Every data session found the job under the request's text; closing
    // takes it out of them again.
    for (std::size_t i = 1; i < port->aSessions.size(); ++i)
        EXPECT_EQ(port->aSessions[i]->m_mapRequestToManager.size(), 1u);
    ASSERT_TRUE(made.job->closeBulkDrain());
    // This loop starts at 0, unlike the one above, so it includes the control session.
    for (const auto& con : port->aSessions)
        EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_EQ(port->openSessions(), 0);
}

TEST_F(BulkDrainCSV, NoSpoolExportEndsWhenEverySessionIsRetired) {
    request.sNativeSQL = "SELECT a FROM d.t";
    port->aControl = {{kActivityBulkDrainNoSpool, 1, 0, oneColumn("a")}};
    // Blocks per data session: the first delivers 11 and 12, the second 21. Answers are taken in
    // turns, so the file holds 11, 21, 12 and not the first session's blocks together.
    port->anNoSpoolBlocks = {2, 1};
    bulkDrainMade made = make();
    ASSERT_FALSE(made.err);
    ASSERT_TRUE(made.job->executeSelect({}));
    EXPECT_EQ(qsqltest::TempDir::readFile(tmp.path("out.csv")),
              lines("a", {rowValue(1, 11, 0), rowValue(1, 11, 1), rowValue(1, 21, 0),
                          rowValue(1, 21, 1), rowValue(1, 12, 0), rowValue(1, 12, 1)}));
    ASSERT_TRUE(made.job->closeBulkDrain());
}

TEST_F(BulkDrainCSV, AFileThatCannotBeMadeClosesTheJob) {
    // The directory "missing" is not created, so opening the file fails while the export is
    // already running.
    request.sExportPathName = tmp.path("missing/out.csv");
    port->aControl = {{kActivitySelect, 1, 1, oneColumn("a")},
                      {kActivitySelect, 2, 1, oneColumn("b")}};
    bulkDrainMade made = make();
    ASSERT_FALSE(made.err);
    auto st = made.job->executeSelect({});
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 548) << st.error().text();
    // The failed run has closed its sessions by itself; the test makes no closeBulkDrain() call.
    EXPECT_FALSE(made.job->isConnected());
    EXPECT_EQ(port->openSessions(), 0);
}
