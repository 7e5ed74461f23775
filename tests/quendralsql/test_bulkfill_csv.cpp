// The bulk-load job fed by a CSV file, over the scripted sessions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBaseChecks.h"
#include "quendralsql/BulkFillManagerBaseErrorTables.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/BulkFillManagerCSV.h"
#include "quendralsql/FileImporterCSV.h"
#include "support/BulkFillColumns.h"
#include "support/BulkFillScriptedPort.h"
#include "support/TempDir.h"

using namespace bulkfilltest;

namespace {

const std::string kInsert = "INSERT INTO d.t VALUES (?, ?)";

// Holds what a CSV load needs: a temporary directory, the scripted port standing for the database,
// and the request. Jobs are built through jobFor, after SetUp has prepared the port.
class BulkFillCsv : public ::testing::Test {
protected:
    // Some tests call this again by hand after putting a new port in place, so it must set up
    // everything on the port that a job depends on.
    void SetUp() override {
        // The prepared statement is an INSERT with an INTEGER and a VARCHAR(20) parameter; the job
        // takes its column names and casts from these.
        port->prepared = {
            kActivityInsert,
            false,
            {column(kTypeInteger, 4, 10, 0, "a"), column(kTypeVarchar, 20, 0, 0, "b")}};
        port->appCon->m_config->M_uMaxUsingDataSizeInBytes = 64000;
        port->appCon->m_bAutoCommit = false;
        request.sNativeSQL = kInsert;
        request.bWantSIP = true;
        request.bSendSIP = true;
        // Selects the CSV form of the job, which makes VARCHAR fields whatever the column types
        // are.
        request.bReadsCSV = true;
    }

    // A job reading the file with the text.
    std::shared_ptr<bulkFillManager> jobFor(const std::string& sText) {
        const std::string sPath = dir.path("rows.csv");
        qsqltest::TempDir::writeFile(sPath, sText);
        auto importer = newFileImporter(sPath, kFileTypeImportCSV, ",", "\"");
        EXPECT_TRUE(importer);
        // The job is handed a bare pointer below, so the fixture keeps the importer alive for as
        // long as the test uses the job.
        m_importer = std::move(*importer);
        bulkFillMade made = newBulkFillManager(request, *port->appCon, nullptr, port);
        EXPECT_FALSE(made.err);
        // Kept so that tests can look at the base's generated SQL, which the job is not asked for.
        base = made.base;
        made.job->setFileImporter(m_importer.get());
        return made.job;
    }

    // Gathers the row numbers of the send-only requests by session, in the order in which they
    // were sent. Other calls in the journal carry no part of this.
    std::map<std::uint32_t, std::vector<std::int32_t>> rowNumbersBySession() const {
        std::map<std::uint32_t, std::vector<std::int32_t>> m;
        for (const Call& c : port->aJournal)
            if (c.sSQL == kSendOnlyRequest)
                m[c.uSession].insert(m[c.uSession].end(), c.anRowNumbers.begin(),
                                     c.anRowNumbers.end());
        return m;
    }

    // A header line and then records numbered from 1, so the first column of a record equals its
    // row number.
    static std::string file(int nRecords) {
        std::string s = "a,b\n";
        for (int i = 1; i <= nRecords; ++i)
            s += std::to_string(i) + ",v" + std::to_string(i) + "\n";
        return s;
    }

    qsqltest::TempDir dir;
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    bulkFillRequest request;
    std::shared_ptr<bulkFillManagerBase> base;
    std::unique_ptr<fileImporter> m_importer;
};

}  // namespace

TEST_F(BulkFillCsv, FieldsAreVarCharsAndRowsCarryTheirNumbers) {
    auto job = jobFor(file(4));
    // The job is a wrapper; Value() gives the manager inside it, whose type shows that bReadsCSV
    // took effect.
    EXPECT_NE(dynamic_cast<const bulkFillManagerCSV*>(job->Value()), nullptr);
    // The INTEGER column has precision 10, so its field is 10 digits and a sign, VARCHAR(11).
    EXPECT_EQ(base->m_sUsingInsertValues,
              R"(USING "F_a" (VARCHAR(11)), "F_b" (VARCHAR(20)), "RowNumber" (INTEGER))"
              R"( INSERT INTO "d"."t" ( "a", "b" ) VALUES ( :"F_a", :"F_b" ))");
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, {}));
    EXPECT_EQ(uCount, 4u);
    EXPECT_TRUE(job->isBatchInsert());
    // Rows are dealt in turn to sessions 3, 4 and 5, so row 4 comes back to session 3.
    EXPECT_EQ(rowNumbersBySession(), (std::map<std::uint32_t, std::vector<std::int32_t>>{
                                         {3, {1, 4}}, {4, {2}}, {5, {3}}}));
    // The sessions describe the VARCHAR fields and the row number.
    const auto& aMetadata = port->aSessions[2]->m_bulkfillBindMetadata;
    // Two fields and the appended row number make three entries.
    ASSERT_EQ(aMetadata.size(), 3u);
    EXPECT_EQ(aMetadata[0].m_uCookedDataType, kTypeVarchar);
    EXPECT_EQ(aMetadata[0].m_uByteCount, 11u);
    EXPECT_EQ(aMetadata[2].m_uCookedDataType, kTypeInteger);
}

// The CSV job's TRACE and DEBUG lines of the dealing carry its own name.
TEST_F(BulkFillCsv, DealingLinesNameTheCsvJob) {
    // Must be set before the insert runs, or the lines looked for below are not written.
    port->appCon->m_params->M_uLog = 3;
    auto job = jobFor(file(4));
    std::uint64_t uCount = 0;
    // Capturing starts after the job is made, so the text holds the output of executeInsert alone.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(job->executeInsert(&uCount, {}));
    const std::string sOut = testing::internal::GetCapturedStdout();
    // Four rows over three sessions give the counts [2 1 1]. Indexes in these lines start at 0:
    // [1][1] is the second field of row 2, and [3][2] is the row number 4 appended after the two
    // fields of the fourth row, which went to connection 0.
    for (const char* s :
         {"numRowsToSend=4 uFirstRowNumber=1",
          "< leave bulkFillManagerCSV.distributeRows m_sTableName=\"d\".\"t\" "
          "numActualBoundParameterValues=2 numBulkfillConsToBeUsed=3 numRowsInBulkFillCon=[2 1 1]",
          "bulkFillManagerCSV.distributeRows m_sTableName=\"d\".\"t\" m_aBindMetadata[0]=",
          "bulkFillManagerCSV.distributeRows m_sTableName=\"d\".\"t\" m_nBulkFillConIndex=1 "
          "m_aBindMetadata[1]=",
          "QuendralValue(VARCHAR) aaBatchValuesInternal[1][1]=QuendralValuev2 (len=2)",
          "m_nBulkFillConIndex=0 appended RowNumber QuendralValue(INTEGER) "
          "aaBatchValuesInternal[3][2]=QuendralValue4 (len=1)"})
        EXPECT_NE(sOut.find(s), std::string::npos) << s << " in\n" << sOut;
}

// Numbering and dealing must carry on across segments, not start again at 1 or at the first
// session with a new one.
TEST_F(BulkFillCsv, FortyThousandRecordsInOneExecution) {
    auto job = jobFor(file(40000));
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, {}));
    EXPECT_EQ(uCount, 40000u);
    const auto m = rowNumbersBySession();
    std::set<std::int32_t> setAll;
    for (const auto& [uSession, an] : m) {
        // Row n belongs to session 3 + (n - 1) % 3, so row 5 goes to session 4.
        for (std::int32_t n : an)
            EXPECT_EQ((n - 1) % 3, static_cast<std::int32_t>(uSession - 3)) << n;
        setAll.insert(an.begin(), an.end());
    }
    // 40000 different numbers with 1 as the lowest and 40000 as the highest leave no gap.
    EXPECT_EQ(setAll.size(), 40000u);
    EXPECT_EQ(*setAll.begin(), 1);
    EXPECT_EQ(*setAll.rbegin(), 40000);
    // More than one segment: each session got several requests.
    const auto aTexts = port->textsOf(3);
    EXPECT_GE(std::count(aTexts.begin(), aTexts.end(), std::string(kSendOnlyRequest)), 3);
}

TEST_F(BulkFillCsv, RejectedRecordsAreNamedByTheirRow) {
    // The port rejects row 5, and the two query answers set below must agree with that: a count of
    // 1 and a single error row.
    port->setRejected = {5};
    port->mapQueries[errorTable1CountQuery(R"("d"."t_ERR_1")", 1)] = {
        {"n"}, {{sql::Value(std::int64_t{1})}}};
    // The row number comes back as four bytes, highest first, so 0, 0, 0, 5 is row 5. The query
    // text is the key of the map, and it must match the one the job sends for a batch starting at
    // row 1.
    port->mapQueries[errorTable1SelectQuery(R"("d"."t_ERR_1")", 1)] = {
        {"ErrorCode", "ErrorFieldName", "RowNumber"},
        {{sql::Value(std::int32_t{2666}), sql::Value("F_a"),
          sql::Value(sql::Bytes(std::vector<std::uint8_t>{0, 0, 0, 5}))}}};
    auto job = jobFor(file(6));
    std::uint64_t uCount = 0;
    // A rejected row does not fail the execution: it lowers the count from 6 to 5, and the error
    // is kept on the connection under the request's SQL.
    ASSERT_TRUE(job->executeInsert(&uCount, {}));
    EXPECT_EQ(uCount, 5u);
    const auto& asErrors = port->appCon->m_mapRequestToErrors.at(kInsert);
    ASSERT_EQ(asErrors.size(), 1u);
    // The field name F_a from the error table is turned back into the column a.
    EXPECT_NE(asErrors[0].find("BulkFill failed to insert 1 of 6 batched rows. Batched row 5 "
                               "failed to insert because of Quendral Database error 2666 in "
                               "\"d\".\"t\".\"a\""),
              std::string::npos)
        << asErrors[0];
    EXPECT_TRUE(port->aSleeps.empty());  // found at the first count
}

// An empty file fails the load; a file of a header alone loads no row and succeeds;
// neither opens a session.
TEST_F(BulkFillCsv, FilesWithoutRecordsOrWithOtherFieldCounts) {
    for (const bool bHeader : {false, true}) {
        // A new port gives an empty journal and session list; SetUp then has to run again, as the
        // new port has nothing prepared.
        port = std::make_shared<ScriptedPort>();
        SetUp();
        auto job = jobFor(bHeader ? "a,b\n" : "");
        // Starts at 7 so that the 0 expected later can come from nothing but the call.
        std::uint64_t uCount = 7;
        auto st = job->executeInsert(&uCount, {});
        if (bHeader) {
            EXPECT_TRUE(st) << st.error().text();
            EXPECT_EQ(uCount, 0u);
            EXPECT_FALSE(job->isConnected());
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(getErrorCode(st.error()), 543);
            EXPECT_NE(st.error().text().find("contains no records"), std::string::npos);
        }
        EXPECT_TRUE(port->aSessions.empty());
    }
    port = std::make_shared<ScriptedPort>();
    SetUp();
    auto job = jobFor("a,b,c\n1,2,3\n");
    std::uint64_t uCount = 0;
    auto st = job->executeInsert(&uCount, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 513);
    EXPECT_NE(st.error().text().find("Batched row 1 actual bound parameter count 3 differs from "
                                     "expected bound parameter count 2"),
              std::string::npos);
    // The field count is found wrong once the rows are dealt, after the sessions were opened,
    // unlike the empty file above.
    EXPECT_TRUE(job->isConnected());
}

// A VARCHAR value tells its length in two bytes: a field longer than that
// cannot be sent as it is, and is refused before any of its segment goes
// out (as a read error of the file), not cut.
TEST_F(BulkFillCsv, AFieldLongerThanAVarCharCanHoldIsRefused) {
    struct Case {
        std::size_t uBytes;
        bool bRefused;
    };
    // 65535 is the largest number two bytes can hold, so the cases lie on that edge, one past it,
    // and well beyond.
    for (const Case& c : {Case{65535, false}, Case{65536, true}, Case{70000, true}}) {
        SCOPED_TRACE(c.uBytes);
        port = std::make_shared<ScriptedPort>();
        SetUp();
        // The long field is in record 2, with good records on both sides, so the check below can
        // tell whether record 1 went out ahead of the refusal.
        auto job = jobFor("a,b\n1,x\n2," + std::string(c.uBytes, 'y') + "\n3,z\n");
        std::uint64_t uCount = 0;
        auto st = job->executeInsert(&uCount, {});
        if (!c.bRefused) {
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_EQ(uCount, 3u);
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), 543);
        EXPECT_NE(st.error().text().find("field 2 of record 2 holds " + std::to_string(c.uBytes) +
                                         " bytes, more than the 65535 bytes a VARCHAR value "
                                         "can hold"),
                  std::string::npos)
            << st.error().text();
        // Row 1 would go to session 3; no text there shows that the good record was held back too.
        EXPECT_TRUE(port->textsOf(3).empty());
    }
}

// These refusals come from newBulkFillManager itself, before a file is involved. The base is
// returned even when construction fails, and its warnings can still be read.
TEST_F(BulkFillCsv, ConstructionChecks) {
    struct Case {
        const char* sWhat;
        std::vector<columnMetadata> aParameters;
        bool bTry;
        std::int64_t nError;  // 0: none
        std::int64_t nWarning;
    };
    // Forty fields of 2000 characters make 80000 bytes before any overhead, past the 64000 limit.
    std::vector<columnMetadata> aWide;
    for (int i = 0; i < 40; ++i)
        aWide.push_back(column(kTypeVarchar, 2000, 0, 0, "c" + std::to_string(i)));
    const std::vector<columnMetadata> aBytes = {column(kTypeVarbyte, 16, 0, 0, "a")};
    // With bTryBulkFill an unsupported column type turns from error 510 into warning 526, but a
    // row that is too large stays error 509 either way.
    const std::vector<Case> aCases = {
        {"VARBYTE, require", aBytes, false, 510, 0},
        {"VARBYTE, try", aBytes, true, 0, 526},
        {"forty VARCHAR(2000), require", aWide, false, 509, 0},
        {"forty VARCHAR(2000), try", aWide, true, 509, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        port->prepared.aParameters = c.aParameters;
        request.bTryBulkFill = c.bTry;
        bulkFillMade made = newBulkFillManager(request, *port->appCon, nullptr, port);
        // An absent error reads as code 0, which is what the table uses for none.
        EXPECT_EQ(getErrorCode(made.err), c.nError);
        EXPECT_EQ(made.base->getWarnings().size(), c.nWarning ? 1u : 0u);
        if (c.nWarning) {
            EXPECT_NE(made.base->getWarnings()[0].find("[Warning 526]"), std::string::npos);
        }
    }
}
