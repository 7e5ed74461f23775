// The bulk-export job over a scripted database: construction checks, the
// session count and the control session's statements, the order of block
// requests and answers, the order rows reach the reader in, no-spool
// retirement, several statements, close and the failures that end a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quendralsql/BulkDrainManagerBase.h"
#include "quendralsql/BulkDrainManagerBaseSessions.h"
#include "quendralsql/BulkFillManagerBaseSessions.h"
#include "support/BulkDrainScriptedPort.h"

using namespace bulkdraintest;

namespace {

// Warnings and control statements are compared with this text character by character.
const std::string kSelect = "SELECT a FROM d.t";

class BulkDrainJob : public ::testing::Test {
protected:
    void SetUp() override { request.sNativeSQL = kSelect; }

    // Returns the base object, whose members the tests read directly. The text after << is
    // evaluated only when the check fails, so an empty made.err is not dereferenced on success.
    std::shared_ptr<bulkDrainManagerBase> make() {
        bulkDrainMade made =
            newBulkDrainManager(request, *port->appCon, nullptr, nullptr, port, port);
        EXPECT_FALSE(made.err) << made.err->text();
        return made.base;
    }

    // Spool mode: one statement of uBlocks blocks.
    void spool(std::uint64_t uBlocks) {
        port->aControl = {{kActivitySelect, 1, uBlocks, oneColumn("a")}};
    }

    // Collects rows until nextRow() yields false, which marks the end, or an error, which fails
    // the test and also stops the loop. It uses EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    static std::vector<std::int32_t> readAll(bulkDrainManager& job) {
        std::vector<std::int32_t> a;
        for (;;) {
            std::vector<sql::Value> row(1);
            auto r = job.nextRow(row);
            EXPECT_TRUE(r) << r.error().text();
            if (!r || !*r)
                return a;
            a.push_back(*row[0].get<std::int32_t>());
        }
    }

    // Expected rows for the given blocks, in the order given. The default of two rows matches what
    // the scripted port puts in a block: blocksOf(1, {3, 1}) gives rows 0 and 1 of block 3, then
    // rows 0 and 1 of block 1.
    static std::vector<std::int32_t> blocksOf(std::uint32_t uStmt,
                                              std::vector<std::uint64_t> aBlocks, int nRows = 2) {
        std::vector<std::int32_t> a;
        for (std::uint64_t b : aBlocks)
            for (int k = 0; k < nRows; ++k)
                a.push_back(rowValue(uStmt, b, k));
        return a;
    }

    std::shared_ptr<DrainPort> port = std::make_shared<DrainPort>();
    bulkDrainRequest request;
};

}  // namespace

TEST(BulkDrainTexts, BlockPayloadAndSessionTexts) {
    // The statement number and then the block number, four bytes each, high byte first. The
    // explicit length is needed because a plain literal would end at its first zero byte.
    EXPECT_EQ(bulkDrainBlockPayload(false, 1, 5), std::string("\0\0\0\1\0\0\0\5", 8));
    // A no-spool request names no block, so the payload is the statement number alone.
    EXPECT_EQ(bulkDrainBlockPayload(true, 1, 5), std::string("\0\0\0\1", 4));
    // A block number above 32 bits reaches into the statement's half: the high part of 0x1FFFFFFFF
    // is 1, which turns the last statement byte from 4 into 5.
    EXPECT_EQ(bulkDrainBlockPayload(false, 0x01020304, 0x1FFFFFFFFull),
              std::string("\1\2\3\5\xFF\xFF\xFF\xFF", 8));
    // The name is put in double quotes and a quote inside it is doubled.
    EXPECT_EQ(bulkDrainDatabaseText(R"(my"db)"), R"({fn quendral_rpo(E)}DATABASE "my""db")");
    EXPECT_EQ(bulkDrainBeginText(0), "BEGIN BULKDRAIN");
    EXPECT_EQ(bulkDrainBeginText(1), "BEGIN BULKDRAIN WITH NO SPOOL");

    // Column 74 wins over column 4, but only when it holds text: null and the empty string both
    // fall back to column 4, and with both null the result is empty. The row has 80 values so that
    // index 74 exists.
    std::vector<sql::Value> row(80);
    EXPECT_EQ(bulkDrainCurrentDatabase(row), "");
    row[4] = sql::Value(std::string("four"));
    EXPECT_EQ(bulkDrainCurrentDatabase(row), "four");
    row[74] = sql::Value(std::string(""));
    EXPECT_EQ(bulkDrainCurrentDatabase(row), "four");
    row[74] = sql::Value(std::string("seventyfour"));
    EXPECT_EQ(bulkDrainCurrentDatabase(row), "seventyfour");

    // With false the function builds a data session's parameters: the export partition, the shared
    // logon sequence number, and the caller's tmode kept as it was.
    const auto mapData = bulkDrainSessionParameters({{"user", "u"}, {"tmode", "ANSI"}}, false, 9);
    EXPECT_EQ(mapData.at("partition"), "export");
    EXPECT_EQ(mapData.at("connect_function"), "2");
    EXPECT_EQ(mapData.at("logon_sequence_number"), "9");
    EXPECT_EQ(mapData.at("tmode"), "ANSI");
    // With true it builds the control session's, which have neither a partition nor a sequence
    // number.
    const auto mapControl = bulkDrainSessionParameters({{"user", "u"}}, true, 9);
    EXPECT_EQ(mapControl.at("tmode"), "QUEN");
    EXPECT_EQ(mapControl.at("connect_function"), "1");
    EXPECT_FALSE(mapControl.contains("partition"));
    EXPECT_FALSE(mapControl.contains("logon_sequence_number"));

    for (std::uint16_t u : {448, 604, 692, 752, 776, 800, 824, 832, 848})
        EXPECT_TRUE(isBulkDrainTypeSupported(u)) << u;
    // 416 is the CLOB code that the construction checks below see refused.
    for (std::uint16_t u : {400, 416, 424, 440, 464, 504, 512, 778, 828, 852, 880})
        EXPECT_FALSE(isBulkDrainTypeSupported(u)) << u;
}

TEST_F(BulkDrainJob, ConstructionChecks) {
    // Columns 3 and 4 are both unsupported, which shows that the message names the first one
    // found.
    ResultMetadata three = oneColumn("a");
    three.m_aColumnMetadata.push_back(intColumn("b"));
    three.m_aColumnMetadata.push_back(intColumn("c", kTypeClob));
    three.m_aColumnMetadata.push_back(intColumn("d", kTypeJson));
    struct Case {
        const char* sWhat;
        std::vector<preparedStatement> prepared;
        // The code expected from a require request and the one from a try request; each case runs
        // both ways, and two zeros mean that neither is expected.
        std::int64_t nError, nWarning;
        std::string sText;
    };
    const std::vector<Case> aCases = {
        {"two SELECTs", {{1, oneColumn("a")}, {1, oneColumn("b")}}, 0, 0, ""},
        {"second not a SELECT",
         {{1, oneColumn("a")}, {3, {}}},
         532,
         534,
         "Cannot BulkDrain because statement is not a SELECT"},
        {"CLOB in column 3, JSON in 4",
         {{1, three}},
         533,
         535,
         "Cannot BulkDrain because a data type of CLOB (416) in column 3 of the selected table "
         "d.t is not supported"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        for (bool bTry : {false, true}) {
            auto casePort = std::make_shared<DrainPort>();
            casePort->prepared = c.prepared;
            // Works on a copy, so the try flag does not stay set in the fixture's request.
            bulkDrainRequest r = request;
            r.bTryBulkDrain = bTry;
            bulkDrainMade made =
                newBulkDrainManager(r, *casePort->appCon, nullptr, nullptr, casePort, casePort);
            EXPECT_TRUE(casePort->aSessions.empty());
            if (c.nError == 0) {
                EXPECT_FALSE(made.err);
                EXPECT_TRUE(made.base->getWarnings().empty());
                // The statements follow what the prepare returned: two entries, although the
                // request text holds a single SELECT.
                EXPECT_EQ(made.base->m_aStatements.size(), 2u);
            } else if (bTry) {
                // A try request still yields a usable object, with the reason kept as a warning
                // instead of an error.
                EXPECT_FALSE(made.err);
                ASSERT_EQ(made.base->getWarnings().size(), 1u);
                const std::string s = made.base->getWarnings()[0];
                EXPECT_NE(s.find("[Warning " + std::to_string(c.nWarning) + "] " + c.sText),
                          std::string::npos)
                    << s;
            } else {
                ASSERT_TRUE(made.err);
                EXPECT_EQ(getErrorCode(*made.err), c.nError);
                EXPECT_NE(made.err->text().find(c.sText), std::string::npos) << made.err->text();
            }
        }
    }
}

TEST_F(BulkDrainJob, SpoolBlocksComeInOrderOverThreeSessions) {
    // Three AMPs give three data sessions. The flow numbers them 2 to 4 because session 1 is the
    // control session.
    port->uAMPs = 3;
    spool(7);
    auto job = make();
    ASSERT_TRUE(job->executeSelect({}));
    // An entry reads: action, session, statement.block. A whole round is sent before the first
    // answer is read, so the sessions work at the same time, and answers are read in session
    // order, which keeps the blocks in order. executeSelect() also sends the next round ahead, so
    // blocks 4 to 6 are in flight before a row is read.
    EXPECT_EQ(port->flow(),
              (std::vector<std::string>{"send 2 1.1", "send 3 1.2", "send 4 1.3", "receive 2 1.1",
                                        "receive 3 1.2", "receive 4 1.3", "send 2 1.4",
                                        "send 3 1.5", "send 4 1.6"}));
    // The reader takes blocks 1 to 3, then the job reads 4 to 6 and asks
    // for 7 on the first session only; 7 is read after 4 to 6.
    EXPECT_EQ(readAll(*job), blocksOf(1, {1, 2, 3, 4, 5, 6, 7}));
    // Skips the nine entries checked above. Seven blocks over three sessions make rounds of 3, 3
    // and 1.
    const auto asFlow = port->flow();
    EXPECT_EQ(std::vector<std::string>(asFlow.begin() + 9, asFlow.end()),
              (std::vector<std::string>{"receive 2 1.4", "receive 3 1.5", "receive 4 1.6",
                                        "send 2 1.7", "receive 2 1.7"}));
    // Seven blocks of two rows each.
    EXPECT_EQ(job->m_uActivityCount, 14u);
    EXPECT_EQ(port->owed(), 0u);
    // Every block request carried no values, every receive the three lists.
    for (const auto& r : port->aRequests) {
        if (r.sKind == "send" || r.sKind == "receive") {
            EXPECT_EQ(r.uBindValues, r.sKind == "send" ? 0u : 3u);
        }
    }
    // Reading past the end stays at the end.
    std::vector<sql::Value> row(1);
    EXPECT_FALSE(*job->nextRow(row));
}

TEST_F(BulkDrainJob, BlockCountsBelowTheSessionCount) {
    struct Case {
        std::uint64_t uBlocks;
        std::vector<std::string> asFlow;
    };
    port->uAMPs = 24;  // 8 data sessions without a requested count
    // With fewer blocks than sessions, a request goes only to as many sessions as there are
    // blocks: three blocks use sessions 2 to 4 and leave the other five idle. With no blocks
    // nothing is sent at all.
    for (const Case& c : std::vector<Case>{
             {0, {}},
             {3,
              {"send 2 1.1", "send 3 1.2", "send 4 1.3", "receive 2 1.1", "receive 3 1.2",
               "receive 4 1.3"}},
         }) {
        SCOPED_TRACE(c.uBlocks);
        port = std::make_shared<DrainPort>();
        port->uAMPs = 24;
        spool(c.uBlocks);
        auto job = make();
        ASSERT_TRUE(job->executeSelect({}));
        // The session count does not depend on the block count, so all eight are opened even for
        // an empty result.
        EXPECT_EQ(job->m_bulkdrainCon.size(), 8u);
        std::vector<std::uint64_t> aBlocks;
        // Counts from 1, so zero blocks give an empty list of expected rows.
        for (std::uint64_t b = 1; b <= c.uBlocks; ++b)
            aBlocks.push_back(b);
        EXPECT_EQ(readAll(*job), blocksOf(1, aBlocks));
        EXPECT_EQ(port->flow(), c.asFlow);
    }
}

TEST_F(BulkDrainJob, NoSpoolSessionsRetireOn9112) {
    port->uAMPs = 2;
    port->aControl = {{kActivityBulkDrainNoSpool, 1, 0, oneColumn("a")}};
    port->anNoSpoolBlocks = {3, 1};  // 9112 at the fourth and the second request
    auto job = make();
    ASSERT_TRUE(job->executeSelect({}));
    EXPECT_TRUE(job->m_noSpoolEnabled);
    // The control row reports 0 blocks in this mode, so the job works with a constant count and
    // relies on 9112 to find the end.
    EXPECT_EQ(job->m_uBlkCount, kBulkDrainNoSpoolBlockCount);
    // Session 1's blocks are 11, 12, 13, session 2's 21.
    EXPECT_EQ(readAll(*job), blocksOf(1, {11, 21, 12, 13}));
    // Round 1 brings 11 and 21. In round 2 the first session brings 12 and the second gets 9112,
    // so it is not asked again. Round 3 brings 13, and round 4 gives the first session its 9112.
    // The requests show no block number because the payload has none.
    EXPECT_EQ(port->flow(),
              (std::vector<std::string>{"send 2 1", "send 3 1", "receive 2 1", "receive 3 1",
                                        "send 2 1", "send 3 1", "receive 2 1", "receive 3 1",
                                        "send 2 1", "receive 2 1", "send 2 1", "receive 2 1"}));
    // One flag per data session; reading ends once all of them are set.
    EXPECT_EQ(job->m_bulkdrainRowsSkip, (std::vector<bool>{true, true}));
    EXPECT_EQ(port->owed(), 0u);

    // A session retired before it ever had a block leaves nothing to read.
    port = std::make_shared<DrainPort>();
    port->uAMPs = 2;
    port->aControl = {{kActivityBulkDrainNoSpool, 1, 0, oneColumn("a")}};
    // Both sessions get 9112 on their very first request.
    port->anNoSpoolBlocks = {0, 0};
    auto empty = make();
    ASSERT_TRUE(empty->executeSelect({}));
    EXPECT_TRUE(readAll(*empty).empty());
}

TEST_F(BulkDrainJob, SeveralStatementsAreResultSetsOfTheirOwn) {
    port->uAMPs = 2;
    port->prepared = {{kActivitySelect, oneColumn("a")}, {kActivitySelect, oneColumn("b")}};
    port->aControl = {{kActivitySelect, 1, 3, oneColumn("a")},
                      {kActivitySelect, 2, 1, oneColumn("b")}};
    auto job = make();
    ASSERT_TRUE(job->executeSelect({}));
    // Puts the current statement's columns on the control rows. It has to be called again after
    // each move to another statement, as is done below.
    job->copyColMDToControlRows();
    EXPECT_EQ(port->pControl->described.m_asColumnNames, std::vector<std::string>{"a"});
    EXPECT_EQ(readAll(*job), blocksOf(1, {1, 2, 3}));
    // The job and the control rows keep separate positions, so both must advance; the job goes
    // first.
    ASSERT_TRUE(job->nextExportResultSet());
    ASSERT_TRUE(*port->pControl->nextResultSet());
    job->copyColMDToControlRows();
    EXPECT_EQ(port->pControl->described.m_asColumnNames, std::vector<std::string>{"b"});
    EXPECT_EQ(readAll(*job), blocksOf(2, {1}));
    EXPECT_EQ(port->owed(), 0u);

    // Leaving a statement before its end reads what is in flight and drops it.
    port = std::make_shared<DrainPort>();
    port->uAMPs = 2;
    port->prepared = {{kActivitySelect, oneColumn("a")}, {kActivitySelect, oneColumn("b")}};
    port->aControl = {{kActivitySelect, 1, 6, oneColumn("a")},
                      {kActivitySelect, 2, 2, oneColumn("b")}};
    auto early = make();
    ASSERT_TRUE(early->executeSelect({}));
    std::vector<sql::Value> row(1);
    // After this row blocks 1 and 2 have been received and 3 and 4 are already requested.
    // nextExportResultSet() has to read those two answers before the same sessions can serve
    // statement 2, which is why nothing is owed afterwards.
    ASSERT_TRUE(*early->nextRow(row));
    ASSERT_TRUE(early->nextExportResultSet());
    EXPECT_EQ(port->owed(), 0u);
    ASSERT_TRUE(*port->pControl->nextResultSet());
    EXPECT_EQ(readAll(*early), blocksOf(2, {1, 2}));
}

TEST_F(BulkDrainJob, SessionCountWarningsAndControlStatements) {
    struct Case {
        const char* sWhat;
        std::uint16_t uAMPs;
        std::uint32_t uRequested;
        bool bWorkload;
        std::string sAnswer;
        std::int32_t nAnswer;
        std::size_t uSessions;
        std::int64_t nWarning;
        std::string sNamed;
    };
    // Without a request the count is 8 or the number of AMPs, whichever is lower, and at least 1.
    // A requested 30 is cut to 24 AMPs with warning 511. A workload answer counts only if it says
    // yes, in either case and with trailing blanks allowed, and its count is above 0; it then
    // lowers 10 to 6 with warning 569, but lowers the default silently.
    const std::vector<Case> aCases = {
        {"default of 8", 24, 0, false, "", 0, 8, 0, ""},
        {"AMP count", 4, 0, false, "", 0, 4, 0, ""},
        {"AMP limit", 24, 30, false, "", 0, 24, 511, kSelect},
        {"below the AMPs", 24, 10, false, "", 0, 10, 0, ""},
        {"workload lowers", 24, 10, true, "y ", 6, 6, 569, ""},
        {"workload without request", 24, 0, true, "Y", 6, 6, 0, ""},
        {"workload count 0", 24, 30, true, "Y", 0, 24, 511, kSelect},
        {"workload says no", 24, 0, true, "N", 5, 8, 0, ""},
        {"no AMPs", 0, 0, false, "", 0, 1, 0, ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        port = std::make_shared<DrainPort>();
        port->uAMPs = c.uAMPs;
        spool(1);
        // The session copied: pass-through, database and query band.
        port->helpRow.assign(125, sql::Value());
        // The quotes in the name and in the query band test the escaping: d"b must be sent as
        // "d""b", and it's as it''s. The "=S> " prefix must be gone from the band that is sent.
        port->helpRow[4] = sql::Value(std::string(R"(d"b)"));
        port->helpRow[43] = sql::Value(std::string("=S> Who=it's;"));
        port->helpRow[124] = sql::Value(std::string("S"));
        // The workload check needs both settings. The answer is stored under the exact text of the
        // closing statement, the one that returns the session count.
        if (c.bWorkload) {
            port->appCon->m_config->M_uCheckWorkloadSupport = 1;
            port->appCon->m_config->M_uQNWMFailFastSupport = 1;
            port->mapQueries[checkWorkloadEndText(false)] = {
                {"Answer", "Sessions"}, {{sql::Value(c.sAnswer), sql::Value(c.nAnswer)}}};
        }
        request.uSessions = c.uRequested;
        auto job = make();
        // Connecting alone settles the session count and prepares the control session; no BEGIN
        // BULKDRAIN or SELECT has been sent when the texts are compared.
        ASSERT_TRUE(job->connectBulkDrain());
        EXPECT_EQ(job->m_bulkdrainCon.size(), c.uSessions);
        if (c.nWarning == 0) {
            EXPECT_TRUE(job->getWarnings().empty());
        } else {
            ASSERT_EQ(job->getWarnings().size(), 1u);
            const std::string s = job->getWarnings()[0];
            EXPECT_NE(
                s.find("[Session 1] [Quendral SQL Driver] [Warning " + std::to_string(c.nWarning) +
                       "] Requested SESSIONS=" + std::to_string(c.uRequested)),
                std::string::npos)
                << s;
            // Warning 569 names the BEGIN BULKDRAIN text, while 511 names the SELECT.
            const std::string sNamed = c.nWarning == 569 ? job->m_sBeginBulkDrain : kSelect;
            EXPECT_NE(s.find(" as a session count of " + std::to_string(c.uSessions) +
                             " for statement " + sNamed + "\n"),
                      std::string::npos)
                << s;
        }
        std::vector<std::string> asControl = {
            std::string(kUnicodePassThroughOn),
            R"({fn quendral_rpo(E)}DATABASE "d""b")",
        };
        // The query band is copied only for a workload check. The utility band is set first, then
        // the user's own band, and both come before the check, which covers the BEGIN text and the
        // SELECT.
        if (c.bWorkload) {
            asControl.push_back(std::string(kSetExportUtilityQueryBand));
            asControl.push_back(
                "{fn quendral_rpo(E)}SET QUERY_BAND='Who=it''s;' UPDATE FOR SESSION");
            asControl.push_back("{fn quendral_rpo(E)}CHECK WORKLOAD FOR " + job->m_sBeginBulkDrain);
            asControl.push_back("{fn quendral_rpo(E)}CHECK WORKLOAD FOR " + kSelect);
            asControl.push_back(checkWorkloadEndText(false));
        }
        EXPECT_EQ(port->textsOf(1), asControl);
        // Session 0 is the application's own connection: the prepare comes from construction, and
        // HELP SESSION supplies the settings copied to the control session.
        EXPECT_EQ(port->textsOf(0),
                  (std::vector<std::string>{"prepare " + kSelect, "HELP SESSION"}));
        // Starts at 1 because entry 0 is the control session, which logs on without a sequence
        // number. The data sessions all share one.
        for (std::size_t i = 1; i < port->aOpenParams.size(); ++i)
            EXPECT_EQ(port->aOpenParams[i].at("logon_sequence_number"), "77");
        ASSERT_TRUE(job->closeBulkDrain());
        EXPECT_EQ(port->openSessions(), 0);
    }
}

TEST_F(BulkDrainJob, CloseEndsOnceAndTwiceIsHarmless) {
    spool(2);
    auto job = make();
    EXPECT_TRUE(job->closeBulkDrain());  // never connected: nothing sent
    // The single entry is the prepare made during construction.
    EXPECT_TRUE(port->aJournal.size() == 1);
    ASSERT_TRUE(job->executeSelect({}));
    // Set once the export has begun; the close below then sends the end statement.
    EXPECT_TRUE(job->m_bBulkdraining);
    const std::size_t uBefore = port->aJournal.size();
    ASSERT_TRUE(job->closeBulkDrain());
    EXPECT_FALSE(job->isConnected());
    EXPECT_EQ(port->openSessions(), 0);
    std::vector<std::string> asAfter;
    for (std::size_t i = uBefore; i < port->aJournal.size(); ++i)
        asAfter.push_back(std::to_string(port->aJournal[i].uSession) + " " +
                          port->aJournal[i].sSQL);
    // The end statement goes to the control session while the data sessions are still open. Then
    // the data sessions close, and the control session last.
    EXPECT_EQ(asAfter, (std::vector<std::string>{"1 " + std::string(kEndBulkDrain), "2 close",
                                                 "3 close", "4 close", "1 close"}));
    const std::size_t uClosed = port->aJournal.size();
    EXPECT_TRUE(job->closeBulkDrain());
    EXPECT_EQ(port->aJournal.size(), uClosed);
    // A closed job's reader ends instead of reading from closed sessions.
    std::vector<sql::Value> row(1);
    EXPECT_FALSE(*job->nextRow(row));
    // And it connects and begins again.
    ASSERT_TRUE(job->executeSelect({}));
    // The same object gives the full result again, so the close left no reading position or
    // retired state behind.
    EXPECT_EQ(readAll(*job), blocksOf(1, {1, 2}));
}

TEST_F(BulkDrainJob, FailuresCloseEverything) {
    // The third of five data sessions fails to log on.
    port->uAMPs = 5;
    // Three sessions are open when the fourth logon fails, and they must all be closed again.
    port->nFailOpen = 4;  // control, then data sessions 1, 2, 3
    spool(5);
    auto job = make();
    auto st = job->executeSelect({});
    ASSERT_FALSE(st);
    // The logon's own error code reaches the caller unchanged.
    EXPECT_EQ(getErrorCode(st.error()), 8017);
    EXPECT_EQ(port->openSessions(), 0);
    EXPECT_FALSE(job->isConnected());
    EXPECT_TRUE(job->closeBulkDrain());

    // The SELECT fails: no control rows; the reader ends, nothing hangs.
    port = std::make_shared<DrainPort>();
    port->nSelectError = 3807;
    spool(3);
    auto noRows = make();
    st = noRows->executeSelect({});
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 3807);
    // Callers must allow for null control rows after a failed SELECT.
    EXPECT_FALSE(noRows->getControlRows());
    // The job closed itself: the next run starts it again.
    EXPECT_FALSE(noRows->isConnected());
    EXPECT_EQ(port->openSessions(), 0);
    std::vector<sql::Value> row(1);
    EXPECT_FALSE(*noRows->nextRow(row));
    ASSERT_TRUE(noRows->closeBulkDrain());
    // Clears the scripted error but keeps the same job and port, so the second run proves that the
    // failed one can be repeated.
    port->nSelectError = 0;
    ASSERT_TRUE(noRows->executeSelect({}));
    EXPECT_EQ(readAll(*noRows), blocksOf(1, {1, 2, 3}));
    // Looks at all texts of both runs. The failed run closes its sessions without an end
    // statement, and reading the second run to its end does not send one either; that is left to
    // closeBulkDrain().
    const auto asTexts = port->texts();
    EXPECT_EQ(std::count(asTexts.begin(), asTexts.end(), std::string(kEndBulkDrain)), 0);
}
