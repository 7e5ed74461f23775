// The bulk-load job over a scripted set of sessions: construction checks,
// sessions, dealing and sending rows, begin / end / rollback / abort and the
// error tables, followed request by request through the journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBaseChecks.h"
#include "quendralsql/BulkFillManagerBaseErrorTables.h"
#include "quendralsql/BulkFillManagerBaseLoading.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/BulkFillManagerBaseSessions.h"
#include "quendralsql/DataTypes.h"
#include "support/BulkFillColumns.h"
#include "support/BulkFillScriptedPort.h"

using namespace bulkfilltest;

namespace {

columnMetadata param(std::string sName, std::uint16_t uType, std::uint64_t uBytes,
                     std::uint8_t uPrecision = 0) {
    return column(uType, uBytes, uPrecision, 0, std::move(sName));
}

sql::driver::NamedValues batchOf(std::vector<std::vector<sql::Value>> aaRows) {
    return {{"", 1, sql::Value(sql::makeBatch(std::move(aaRows)))}};
}

std::vector<std::vector<sql::Value>> rows(int nFirst, int nCount) {
    std::vector<std::vector<sql::Value>> aa;
    for (int i = nFirst; i < nFirst + nCount; ++i)
        aa.push_back({sql::Value(std::int32_t{i}), sql::Value("v" + std::to_string(i))});
    return aa;
}

sql::driver::NamedValues oneRow(sql::Value a, sql::Value b) {
    return {{"", 1, std::move(a)}, {"", 2, std::move(b)}};
}

const std::string kInsert = "INSERT INTO d.t VALUES (?, ?)";
const std::string kErr1 = R"("d"."t_ERR_1")";
const std::string kErr2 = R"("d"."t_ERR_2")";
const std::string kBegin =
    R"(BEGIN LOADING "d"."t" ERRORFILES "d"."t_ERR_1", "d"."t_ERR_2" WITH INTERVAL)";
const std::string kUsing =
    R"({fn quendral_rpo(E)}USING "F_a" (INTEGER), "F_b" (VARCHAR(20)), "RowNumber" (INTEGER))"
    R"( INSERT INTO "d"."t" ( "a", "b" ) VALUES ( :"F_a", :"F_b" ))";

class BulkFillJob : public ::testing::Test {
protected:
    void SetUp() override {
        port->prepared = {kActivityInsert,
                          false,
                          {param("a", kTypeInteger, 4, 10), param("b", kTypeVarchar, 20)}};
        port->appCon->m_config->M_uMaxUsingDataSizeInBytes = 64000;
        port->appCon->m_bAutoCommit = false;
        request.sNativeSQL = kInsert;
        request.bWantSIP = true;
        request.bSendSIP = true;
    }

    std::shared_ptr<bulkFillManagerBase> make() {
        bulkFillMade made = newBulkFillManager(request, *port->appCon, nullptr, port);
        EXPECT_FALSE(made.err) << made.err->text();
        return made.base;
    }

    // The row numbers each send-only request carried, per data session.
    std::map<std::uint32_t, std::vector<std::vector<std::int32_t>>> sends() const {
        std::map<std::uint32_t, std::vector<std::vector<std::int32_t>>> m;
        for (const Call& c : port->aJournal)
            if (c.sSQL == kSendOnlyRequest)
                m[c.uSession].push_back(c.anRowNumbers);
        return m;
    }

    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    bulkFillRequest request;
};

using Sends = std::map<std::uint32_t, std::vector<std::vector<std::int32_t>>>;

const std::vector<std::string> kBeginTexts = {
    std::string(probeTableText(R"("d"."t")")),
    dropTableText(kErr1),
    dropTableText(kErr2),
    std::string(kSetDateFormInteger),
    kBegin,
    std::string(kAutoCommitOff),
    kUsing,
};

}  // namespace

TEST_F(BulkFillJob, ConstructionNamesAndChecks) {
    auto job = make();
    EXPECT_EQ(job->m_sTableName, R"("d"."t")");
    EXPECT_EQ(job->m_sTableNameErr1, kErr1);
    EXPECT_EQ(job->m_sTableNameErr2, kErr2);
    EXPECT_EQ(job->m_sBeginLoading, kBegin);
    EXPECT_FALSE(job->isConnected());
    EXPECT_TRUE(port->aSessions.empty());
    EXPECT_EQ(port->texts(),
              std::vector<std::string>{"{fn quendral_rpo(S)}{fn quendral_fake_result_sets_off}" +
                                       kInsert});

    struct Case {
        const char* sWhat;
        std::function<void(bulkFillRequest&, preparedInsert&)> change;
        std::int64_t nError;
        std::int64_t nWarning;
    };
    std::vector<columnMetadata> aWide;
    for (int i = 0; i < 40; ++i)
        aWide.push_back(param("c" + std::to_string(i), kTypeVarchar, 2000));
    const std::vector<Case> aCases = {
        {"no StatementInfo", [](auto& r, auto&) { r.bSendSIP = false; }, 504, 520},
        {"not an INSERT", [](auto&, auto& p) { p.uActivityType = 3; }, 505, 521},
        {"two statements", [](auto&, auto& p) { p.bMoreStatements = true; }, 506, 522},
        {"no metadata", [](auto&, auto& p) { p.aParameters.clear(); }, 507, 523},
        {"syntax", [](auto& r, auto&) { r.sNativeSQL = "INSERT INTO d.t SELECT * FROM u"; }, 508,
         524},
        {"BLOB column", [](auto&, auto& p) { p.aParameters[1] = param("b", kTypeBlob, 100); }, 510,
         526},
        {"forty VARCHAR(2000)", [&](auto&, auto& p) { p.aParameters = aWide; }, 509, 525},
        {"first failing check only",
         [](auto& r, auto& p) {
             r.bSendSIP = false;
             p.uActivityType = 3;
         },
         504, 520},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        for (bool bTry : {false, true}) {
            auto casePort = std::make_shared<ScriptedPort>();
            casePort->prepared = port->prepared;
            casePort->appCon->m_config->M_uMaxUsingDataSizeInBytes = 64000;
            bulkFillRequest r = request;
            r.bTryBulkFill = bTry;
            c.change(r, casePort->prepared);
            bulkFillMade made = newBulkFillManager(r, *casePort->appCon, nullptr, casePort);
            if (bTry) {
                EXPECT_FALSE(made.err);
                ASSERT_EQ(made.base->getWarnings().size(), 1u);
                EXPECT_NE(made.base->getWarnings()[0].find(
                              "[Warning " + std::to_string(c.nWarning) + "] Cannot BulkFill"),
                          std::string::npos)
                    << made.base->getWarnings()[0];
            } else {
                ASSERT_TRUE(made.err);
                EXPECT_EQ(getErrorCode(*made.err), c.nError) << made.err->text();
                EXPECT_TRUE(made.base->getWarnings().empty());
            }
        }
    }
    // A database that takes larger USING data has no row-size limit.
    port->prepared.aParameters = aWide;
    port->appCon->m_config->M_uMaxUsingDataSizeInBytes = 64231;
    EXPECT_FALSE(newBulkFillManager(request, *port->appCon, nullptr, port).err);
}

TEST_F(BulkFillJob, LoadsBatchesRoundRobinWithRowNumbers) {
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 4))));
    EXPECT_EQ(uCount, 4u);
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(5, 3))));
    EXPECT_EQ(uCount, 3u);
    EXPECT_TRUE(job->bulkfilling());

    // Control, second and three data sessions (AMP count 3).
    ASSERT_EQ(port->aOpenParams.size(), 5u);
    EXPECT_EQ(port->aOpenParams[0].at("tmode"), "QUEN");
    EXPECT_EQ(port->aOpenParams[0].at("connect_function"), "1");
    EXPECT_FALSE(port->aOpenParams[0].contains("logon_sequence_number"));
    EXPECT_EQ(port->aOpenParams[1].at("logon_sequence_number"), "77");
    EXPECT_EQ(port->aOpenParams[1].at("connect_function"), "2");
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(port->aOpenParams[i].at("partition"), "bulkfill");
        EXPECT_EQ(port->aOpenParams[i].at("logon_sequence_number"), "77");
        EXPECT_FALSE(port->aOpenParams[i].contains("tmode"));
    }
    // 1 2 3 1 | 2 3 1 over sessions 3, 4, 5.
    EXPECT_EQ(sends(), (Sends{{3, {{1, 4}, {7}}}, {4, {{2}, {5}}}, {5, {{3}, {6}}}}));
    EXPECT_EQ(port->textsOf(1), kBeginTexts);
    EXPECT_EQ(port->repliesOwed(), 0u);

    // A single row continues the numbering and the dealing.
    ASSERT_TRUE(job->executeInsert(&uCount, oneRow(sql::Value(std::int32_t{8}), sql::Value("x"))));
    EXPECT_EQ(sends()[4].back(), (std::vector<std::int32_t>{8}));

    port->aJournal.clear();
    ASSERT_TRUE(job->endBulkFill());
    EXPECT_EQ(port->textsOf(1), (std::vector<std::string>{
                                    std::string(kCheckpointLoadingEnd), std::string(kCommitRequest),
                                    std::string(kEndLoading), std::string(kCommitRequest),
                                    std::string(kAutoCommitOn), errorTable2CountQuery(kErr2),
                                    dropTableText(kErr1), dropTableText(kErr2), "close"}));
    EXPECT_TRUE(job->getWarnings().empty());
    EXPECT_FALSE(job->isConnected());
    EXPECT_FALSE(job->bulkfilling());
    EXPECT_EQ(port->openSessions(), 0);
}

// With TRACE the dealing names its first row number and the rows each
// session got; with DEBUG every bind description comes first, then one line
// per dealt value (the session, its description or "appended RowNumber",
// its type, its row and value index and its text).
TEST_F(BulkFillJob, TraceAndDebugLinesOfTheDealing) {
    for (std::uint64_t uLog : {1u, 3u}) {
        SCOPED_TRACE(uLog);
        port = std::make_shared<ScriptedPort>();
        SetUp();
        port->appCon->m_params->M_uLog = uLog;
        auto job = make();
        std::uint64_t uCount = 0;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 4))));
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(5, 1))));
        const std::string sOut = testing::internal::GetCapturedStdout();
        EXPECT_NE(sOut.find("> enter BulkFillManager.distributeRows m_sTableName=\"d\".\"t\" "
                            "m_bBatchInsert=true numExpectedBoundParameterValues=2 "
                            "len(m_bulkfillCon)=3 numRowsToSend=4 uFirstRowNumber=1"),
                  std::string::npos)
            << sOut;
        EXPECT_NE(sOut.find("numRowsToSend=1 uFirstRowNumber=5"), std::string::npos);
        EXPECT_NE(sOut.find("< leave BulkFillManager.distributeRows m_sTableName=\"d\".\"t\" "
                            "numActualBoundParameterValues=2 numBulkfillConsToBeUsed=3 "
                            "numRowsInBulkFillCon=[2 1 1]"),
                  std::string::npos);
        EXPECT_NE(sOut.find("numBulkfillConsToBeUsed=1 numRowsInBulkFillCon=[0 1 0]"),
                  std::string::npos);
        const std::vector<std::string> asDebug = {
            "BulkFillManager.distributeRows m_sTableName=\"d\".\"t\" m_aBindMetadata[1]=",
            "BulkFillManager.distributeRows m_sTableName=\"d\".\"t\" m_nBulkFillConIndex=2 "
            "m_aBindMetadata[1]=",
            "QuendralValue(VARCHAR) aaBatchValuesInternal[2][1]=QuendralValuev3 (len=2)",
            "BulkFillManager.distributeRows m_sTableName=\"d\".\"t\" m_nBulkFillConIndex=0 "
            "appended RowNumber QuendralValue(INTEGER) aaBatchValuesInternal[3][2]=QuendralValue4 "
            "(len=1)",
            "m_nBulkFillConIndex=1 appended RowNumber QuendralValue(INTEGER) "
            "aaBatchValuesInternal[0][2]=QuendralValue5 (len=1)"};
        for (const std::string& s : asDebug)
            EXPECT_EQ(sOut.find(s) != std::string::npos, uLog == 3u) << s << " in\n" << sOut;
        // The descriptions come before the values they describe.
        if (uLog == 3u) {
            EXPECT_LT(sOut.find("m_aBindMetadata[1]="), sOut.find("m_nBulkFillConIndex=0"));
        }
    }
}

TEST_F(BulkFillJob, RefusesBeforeConnecting) {
    auto job = make();
    std::uint64_t uCount = 99;
    auto st = job->executeInsert(&uCount, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 512);
    st = job->executeInsert(&uCount, batchOf({}));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 500);
    EXPECT_NE(st.error().text().find("Empty batch contains no rows"), std::string::npos);
    EXPECT_TRUE(port->aSessions.empty());
    EXPECT_EQ(uCount, 99u);
}

TEST_F(BulkFillJob, CountAndTypeChecks) {
    auto job = make();
    std::uint64_t uCount = 0;
    std::vector<std::vector<sql::Value>> aaWide = {
        {sql::Value(std::int32_t{1}), sql::Value("a"), sql::Value("extra")},
        {sql::Value(std::int32_t{2}), sql::Value("b"), sql::Value("extra")}};
    auto st = job->executeInsert(&uCount, batchOf(aaWide));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 513);
    EXPECT_NE(st.error().text().find("Batched row 1 actual bound parameter count 3 differs from "
                                     "expected bound parameter count 2"),
              std::string::npos);

    st = job->executeInsert(&uCount, {{"", 1, sql::Value(std::int32_t{1})}});
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 514);
    EXPECT_NE(st.error().text().find(
                  "Actual bound parameter count 1 differs from expected bound parameter count 2"),
              std::string::npos);

    // No row number was used up by the refused rows.
    ASSERT_TRUE(job->executeInsert(&uCount, oneRow(sql::Value(std::int32_t{1}), sql::Value("a"))));
    EXPECT_EQ(sends()[3], (std::vector<std::vector<std::int32_t>>{{1}}));

    st = job->executeInsert(&uCount, oneRow(sql::Value("text"), sql::Value("a")));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 515);
    EXPECT_NE(st.error().text().find(
                  "Bound parameter 1 type VARCHAR (448) differs from expected type INTEGER (496)"),
              std::string::npos)
        << st.error().text();
}

// A parameter whose values in an execution are all NULL travels with the
// type the data sessions hold, and with the type of its column's own values
// when the execution sets the sessions up: its NULLs take that type's width
// in the data parcels, whether the rows travel as the host gave them or
// converted (also when the sessions hold a type the host values cannot be
// written as).
TEST_F(BulkFillJob, AParameterOfNullsTravelsWithTheTypeTheSessionsHold) {
    const sql::Value null;
    const auto typedText = [](std::string_view s) {
        return sql::Value(
            sql::TypedPtr(std::make_shared<const QuendralValue>(NewQuendralValueVarchar(s))));
    };
    const sql::Value typedNumber(
        sql::TypedPtr(std::make_shared<const QuendralValue>(ParseQuendralValueNumber("1"))));
    struct Case {
        const char* sWhat;
        std::vector<sql::driver::NamedValues> aExecutions;
        const char* sUsingA;  // the USING field of parameter 1
        std::int32_t nRow;    // a row of a NULL in parameter 1 and "x" in parameter 2
        Bytes abyNull;        // that NULL in the row's data parcel
    };
    const std::vector<Case> aCases = {
        {"NULLs set the sessions up, then values",
         {batchOf({{null, sql::Value("x")}, {null, sql::Value("y")}}),
          batchOf({{sql::Value(std::int32_t{3}), sql::Value("z")}})},
         R"("F_a" (INTEGER))",
         1,
         {0, 0, 0, 0}},
        {"converted rows",
         {batchOf(rows(1, 2)), batchOf({{null, typedText("x")}, {null, typedText("y")}})},
         R"("F_a" (INTEGER))",
         3,
         {0, 0, 0, 0}},
        {"a single row",
         {batchOf(rows(1, 2)), oneRow(null, sql::Value("x"))},
         R"("F_a" (INTEGER))",
         3,
         {0, 0, 0, 0}},
        {"sessions holding a type the host values are not written as",
         {oneRow(typedNumber, sql::Value("w")),
          batchOf({{null, sql::Value("x")}, {null, sql::Value("y")}})},
         R"("F_a" (NUMBER))",
         2,
         {0}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        port = std::make_shared<ScriptedPort>();
        SetUp();
        auto job = make();
        std::uint64_t uCount = 0;
        for (const auto& aValues : c.aExecutions)
            ASSERT_TRUE(job->executeInsert(&uCount, aValues));
        const auto aTexts = port->textsOf(1);
        EXPECT_TRUE(std::any_of(aTexts.begin(), aTexts.end(), [&](const std::string& s) {
            return s.find(std::string("USING ") + c.sUsingA) != std::string::npos;
        })) << testing::PrintToString(aTexts);

        // indicators (parameter 1 NULL), the NULL, "x", the row number
        Bytes abyBody = {0x80};
        abyBody.insert(abyBody.end(), c.abyNull.begin(), c.abyNull.end());
        abyBody.insert(abyBody.end(), {0, 1, 'x', 0, 0, 0, static_cast<std::uint8_t>(c.nRow)});
        std::optional<Bytes> parcel;
        for (const Call& call : port->aJournal)
            for (std::size_t i = 0; i < call.anRowNumbers.size(); ++i)
                if (call.anRowNumbers[i] == c.nRow)
                    parcel = call.aParcels[i];
        ASSERT_TRUE(parcel);
        ASSERT_GE(parcel->size(), abyBody.size());
        EXPECT_EQ(Bytes(parcel->end() - static_cast<std::ptrdiff_t>(abyBody.size()), parcel->end()),
                  abyBody);
        // A text in parameter 1 is still refused.
        const auto st = job->executeInsert(&uCount, oneRow(sql::Value("9"), sql::Value("v")));
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), 515);
    }
}

// The USING field lists the control session declared and the row numbers of
// the data requests, in the order they went out.
std::vector<std::string> layoutsAndSends(const ScriptedPort& port) {
    std::vector<std::string> a;
    for (const Call& c : port.aJournal) {
        const std::size_t uUsing = c.sSQL.find("USING ");
        if (uUsing != std::string::npos) {
            const std::size_t uFrom = uUsing + 6;
            a.push_back(c.sSQL.substr(uFrom, c.sSQL.find(" INSERT INTO") - uFrom));
        } else if (c.sSQL == kSendOnlyRequest) {
            a.push_back("rows " + testing::PrintToString(c.anRowNumbers));
        }
    }
    return a;
}

// A parameter that held only NULLs takes the type of its first values: the
// control session declares the new record layout before the rows that carry
// them go out, once per parameter (values of the type its NULLs travelled
// with need none), and that type is fixed from then on (515).
TEST_F(BulkFillJob, AParameterOfNullsAloneTakesTheTypeOfItsFirstValues) {
    port->prepared.aParameters = {param("a", kTypeSmallint, 2, 5), param("b", kTypeFloat, 8)};
    auto job = make();
    std::uint64_t uCount = 0;
    const sql::Value null;
    const sql::Value n(std::int32_t{3});
    const sql::Value t("2.5");
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf({{null, null}, {null, null}})));
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf({{n, null}, {null, null}})));
    ASSERT_TRUE(job->executeInsert(&uCount, oneRow(null, t)));
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf({{n, t}})));
    EXPECT_EQ(layoutsAndSends(*port),
              (std::vector<std::string>{
                  R"("F_a" (SMALLINT), "F_b" (FLOAT), "RowNumber" (INTEGER))",
                  "rows { 1 }",
                  "rows { 2 }",
                  R"("F_a" (INTEGER), "F_b" (FLOAT), "RowNumber" (INTEGER))",
                  "rows { 4 }",
                  "rows { 3 }",
                  R"("F_a" (INTEGER), "F_b" (VARCHAR(24)), "RowNumber" (INTEGER))",
                  "rows { 5 }",
                  "rows { 6 }",
              }));
    const std::pair<sql::driver::NamedValues, const char*> aRefused[] = {
        {oneRow(null, sql::Value(0.5)),
         "Bound parameter 2 type FLOAT (480) differs from expected type VARCHAR (448)"},
        {batchOf({{sql::Value(std::int64_t{4}), null}}),
         "Bound parameter 1 type BIGINT (600) differs from expected type INTEGER (496)"},
    };
    for (const auto& [aValues, sMessage] : aRefused) {
        const auto st = job->executeInsert(&uCount, aValues);
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), 515);
        EXPECT_NE(st.error().text().find(sMessage), std::string::npos) << st.error().text();
    }
    EXPECT_EQ(layoutsAndSends(*port).size(), 9u);
}

// A new layout that cannot be had leaves the load as it was and sends
// nothing of the execution: a type that does not suit its column is error
// 516 also in a try load (it has loaded rows, it cannot give the request
// back), and a layout the database refuses fails the execution. The
// parameter still takes the type of later values.
TEST_F(BulkFillJob, ANewLayoutThatCannotBeHadLeavesTheLoadAsItWas) {
    request.bTryBulkFill = true;
    auto job = make();
    std::uint64_t uCount = 0;
    const sql::Value null;
    const sql::Value big(std::int64_t{7});
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf({{null, sql::Value("x")}})));

    auto st = job->executeInsert(&uCount, oneRow(sql::Value(sql::Bytes(Bytes{1, 2})), null));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 516);
    EXPECT_TRUE(job->getWarningsAtTypeCast().empty());

    port->failWhen = [](const Call& c) -> std::optional<std::int64_t> {
        return c.sSQL.find("USING ") != std::string::npos ? std::optional<std::int64_t>(3706)
                                                          : std::nullopt;
    };
    st = job->executeInsert(&uCount, oneRow(big, sql::Value("y")));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 3706);

    port->failWhen = nullptr;
    ASSERT_TRUE(job->executeInsert(&uCount, oneRow(null, sql::Value("z"))));
    ASSERT_TRUE(job->executeInsert(&uCount, oneRow(big, sql::Value("w"))));
    EXPECT_TRUE(job->bulkfilling());
    EXPECT_EQ(layoutsAndSends(*port),
              (std::vector<std::string>{
                  R"("F_a" (INTEGER), "F_b" (VARCHAR(20)), "RowNumber" (INTEGER))",
                  "rows { 1 }",
                  R"("F_a" (BIGINT), "F_b" (VARCHAR(20)), "RowNumber" (INTEGER))",
                  "rows { 2 }",
                  R"("F_a" (BIGINT), "F_b" (VARCHAR(20)), "RowNumber" (INTEGER))",
                  "rows { 3 }",
              }));
}

// A try load that gives up on the first execution hands the request back
// with the description of the values as they were bound: a parameter of
// NULLs stays a NULL VARCHAR there, whatever type the load would have
// given it.
TEST_F(BulkFillJob, ATryLoadThatGivesUpDescribesItsNullsAsBound) {
    request.bTryBulkFill = true;
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(
        &uCount, batchOf({{sql::Value(), sql::Value(2.5)}, {sql::Value(), sql::Value(0.5)}})));
    ASSERT_FALSE(job->getWarningsAtTypeCast().empty());
    const auto aMetadata = job->getBindMetadata();
    ASSERT_EQ(aMetadata.size(), 2u);
    EXPECT_EQ(aMetadata[0].m_uCookedDataType, kTypeVarchar);
    EXPECT_EQ(aMetadata[0].m_uByteCount, 0u);
    EXPECT_EQ(aMetadata[1].m_uCookedDataType, kTypeFloat);
}

TEST_F(BulkFillJob, RowsThatDoNotFitOneRequestGoInLaterRounds) {
    port->nTakeLimit = 1;
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 5))));
    EXPECT_EQ(uCount, 5u);
    EXPECT_EQ(sends(), (Sends{{3, {{1, 4}, {4}}}, {4, {{2, 5}, {5}}}, {5, {{3}}}}));
}

TEST_F(BulkFillJob, AFailedSendOrReceiveLeavesNoRepliesOwed) {
    for (const bool bSend : {true, false}) {
        SCOPED_TRACE(bSend ? "send fails on the second session" : "receive fails on the first");
        auto casePort = std::make_shared<ScriptedPort>();
        port = casePort;
        SetUp();
        port->failWhen = [bSend](const Call& c) -> std::optional<std::int64_t> {
            if (bSend && c.uSession == 4 && c.sSQL == kSendOnlyRequest)
                return 2801;
            if (!bSend && c.uSession == 3 && c.sSQL == kReceiveOnlyRequest)
                return 2801;
            return std::nullopt;
        };
        auto job = make();
        std::uint64_t uCount = 0;
        auto st = job->executeInsert(&uCount, batchOf(rows(1, 3)));
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), 2801);
        EXPECT_EQ(port->repliesOwed(), 0u);
        const std::vector<std::string> aFirst = port->textsOf(3);
        EXPECT_EQ(std::count(aFirst.begin(), aFirst.end(), std::string(kReceiveOnlyRequest)), 1);
        // The job stays loading; its rollback cleans up.
        EXPECT_TRUE(job->bulkfilling());
        EXPECT_TRUE(job->rollbackBulkFill());
        EXPECT_FALSE(job->isConnected());
    }
}

TEST_F(BulkFillJob, RejectedRowsComeBackFromErrorTable1) {
    port->setRejected = {3, 7};
    port->mapQueries[errorTable1CountQuery(kErr1, 1)] = {{"n"}, {{sql::Value(std::int64_t{2})}}};
    auto rowNumber = [](std::uint8_t u) {
        return sql::Value(sql::Bytes(std::vector<std::uint8_t>{0, 0, 0, u}));
    };
    port->mapQueries[errorTable1SelectQuery(kErr1, 1)] = {
        {"ErrorCode", "ErrorFieldName", "RowNumber"},
        {{sql::Value(std::int32_t{2689}), sql::Value("F_b"), rowNumber(3)},
         {sql::Value(std::int32_t{2665}), sql::Value(), rowNumber(7)}}};
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 10))));
    EXPECT_EQ(uCount, 8u);
    const auto& asErrors = port->appCon->m_mapRequestToErrors.at(kInsert);
    ASSERT_EQ(asErrors.size(), 2u);
    EXPECT_NE(asErrors[0].find("[Quendral Database] [Error 2689] BulkFill failed to insert 2 of 10 "
                               "batched rows. Batched row 3 failed to insert because of Quendral "
                               "Database error 2689 in \"d\".\"t\".\"b\""),
              std::string::npos)
        << asErrors[0];
    EXPECT_NE(asErrors[1].find("Batched row 7 failed to insert because of Quendral Database error "
                               "2665 in \"d\".\"t\".\"\""),
              std::string::npos)
        << asErrors[1];
    // Error table 1 is read on the second session.
    EXPECT_EQ(port->textsOf(2), (std::vector<std::string>{errorTable1CountQuery(kErr1, 1),
                                                          errorTable1SelectQuery(kErr1, 1)}));
}

TEST_F(BulkFillJob, ErrorTable1ThatNeverAccountsForTheRowsFails517) {
    port->setRejected = {2};
    port->mapQueries[errorTable1CountQuery(kErr1, 1)] = {{"n"}, {{sql::Value(std::int64_t{0})}}};
    request.uErrorQueryCount = 3;
    auto job = make();
    std::uint64_t uCount = 0;
    auto st = job->executeInsert(&uCount, batchOf(rows(1, 3)));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 517);
    EXPECT_NE(
        st.error().text().find(
            "Expected row count 1 but obtained row count 0 from BulkFill error table " + kErr1),
        std::string::npos);
    EXPECT_EQ(port->textsOf(2).size(), 3u);
    EXPECT_EQ(port->aSleeps,
              (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(500))));

    // No counts at all: 517 with an obtained count of 0.
    request.uErrorQueryCount = 0;
    auto job0 = std::make_shared<ScriptedPort>();
    port = job0;
    SetUp();
    port->setRejected = {2};
    request.uErrorQueryCount = 0;
    st = make()->executeInsert(&uCount, batchOf(rows(1, 3)));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 517);
    EXPECT_TRUE(port->textsOf(2).empty());

    // With error tables not managed nothing is queried.
    port = std::make_shared<ScriptedPort>();
    SetUp();
    port->setRejected = {2};
    request.bManageErrorTables = false;
    ASSERT_TRUE(make()->executeInsert(&uCount, batchOf(rows(1, 3))));
    EXPECT_EQ(uCount, 2u);
    EXPECT_TRUE(port->textsOf(2).empty());
}

TEST_F(BulkFillJob, EndComparesTheRowCountWithoutWrapping) {
    for (const std::uint64_t uTableRows : {998u, 1002u}) {
        port = std::make_shared<ScriptedPort>();
        SetUp();
        port->uEndLoadingCount = uTableRows;
        auto job = make();
        std::uint64_t uCount = 0;
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 1000))));
        ASSERT_TRUE(job->endBulkFill());
        ASSERT_EQ(job->getWarnings().size(), 1u);
        const std::string sExpected = uTableRows == 998
                                          ? "[Warning 518] Found 2 duplicate or faulty row(s)"
                                          : "[Warning 518] Found -2 duplicate or faulty row(s)";
        EXPECT_NE(job->getWarnings()[0].find(sExpected), std::string::npos)
            << job->getWarnings()[0];
        EXPECT_NE(job->getWarnings()[0].find("expected a row count of 1000, got a row count of " +
                                             std::to_string(uTableRows)),
                  std::string::npos);
    }
}

TEST_F(BulkFillJob, ErrorTable2RowsBecome519Texts) {
    port->mapQueries[errorTable2CountQuery(kErr2)] = {{"n"}, {{sql::Value(std::int64_t{2})}}};
    port->mapQueries[errorTable2SelectQuery(kErr2)] = {
        {"a", "b"},
        {{sql::Value(std::int32_t{1}), sql::Value("x")},
         {sql::Value(std::int32_t{2}), sql::Value("y")}}};
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 2))));
    ASSERT_TRUE(job->endBulkFill());
    const auto& asErrors = port->appCon->m_mapRequestToErrors.at(kInsert);
    ASSERT_EQ(asErrors.size(), 2u);
    EXPECT_NE(asErrors[1].find("[Error 519] A row count of 2 was found in BulkFill table " + kErr2 +
                               ". A row count of 0 was expected. Row 2 has Unique Primary Index "
                               "violation for data: \na=2\nb=y"),
              std::string::npos)
        << asErrors[1];
}

TEST_F(BulkFillJob, RollbackTakesTheLoadOverAndEmptiesTheTable) {
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
    port->aJournal.clear();
    ASSERT_TRUE(job->rollbackBulkFill());
    EXPECT_FALSE(job->bulkfilling());
    EXPECT_FALSE(job->isConnected());
    EXPECT_EQ(port->openSessions(), 0);
    // New sessions 6.. replace the old ones; the new control session is 6.
    EXPECT_EQ(port->textsOf(6),
              (std::vector<std::string>{std::string(kAutoCommitOn), kBegin,
                                        std::string(kAutoCommitOff), std::string(kEndLoading),
                                        std::string(kCommitRequest), std::string(kAutoCommitOn),
                                        errorTable2CountQuery(kErr2), deleteAllText(R"("d"."t")"),
                                        dropTableText(kErr1), dropTableText(kErr2), "close"}));
    // A rollback of a job that is not loading sends nothing.
    port->aJournal.clear();
    EXPECT_TRUE(job->rollbackBulkFill());
    EXPECT_TRUE(port->aJournal.empty());
}

// A job whose control session was dropped (its wait cut short) does not know
// what that session did last: its abort opens new sessions and probes the
// table there, and takes a held load over once the database has seen the
// dropped session end (BEGIN LOADING tried again, paused, while it answers
// 2652); a free table is only rid of its error tables.
TEST_F(BulkFillJob, AnAbortAfterTheControlSessionWasDroppedProbesOnNewSessions) {
    for (const bool bHeld : {true, false}) {
        SCOPED_TRACE(bHeld ? "held" : "free");
        port = std::make_shared<ScriptedPort>();
        SetUp();
        auto job = make();
        std::uint64_t uCount = 0;
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
        ASSERT_TRUE(job->bulkfilling());
        port->setDropped.insert(job->getControlSession()->m_uSessionNumber);
        int nRefusedBegins = 0;
        port->failWhen = [&](const Call& c) -> std::optional<std::int64_t> {
            if (c.sSQL.starts_with("SELECT 1 FROM") && bHeld)
                return kDbErrTableLoading;
            if (c.sSQL == kBegin && nRefusedBegins < 2) {
                ++nRefusedBegins;
                return kDbErrTableLoading;
            }
            return std::nullopt;
        };
        port->aJournal.clear();
        ASSERT_TRUE(job->rollbackBulkFill());
        EXPECT_FALSE(job->isConnected());
        EXPECT_EQ(port->openSessions(), 0);
        std::vector<std::string> aExpected = {std::string(probeTableText(R"("d"."t")"))};
        if (bHeld) {
            aExpected.insert(
                aExpected.end(),
                {std::string(kAutoCommitOn), kBegin, kBegin, kBegin, std::string(kAutoCommitOff),
                 std::string(kEndLoading), std::string(kCommitRequest), std::string(kAutoCommitOn),
                 errorTable2CountQuery(kErr2), deleteAllText(R"("d"."t")")});
        }
        aExpected.insert(aExpected.end(), {dropTableText(kErr1), dropTableText(kErr2), "close"});
        EXPECT_EQ(port->textsOf(6), aExpected);
        EXPECT_EQ(port->aSleeps.size(), bHeld ? 2u : 0u);
    }
}

TEST_F(BulkFillJob, BeginTakesOverAnOrphanedLoad) {
    port->failWhen = [](const Call& c) -> std::optional<std::int64_t> {
        if (c.sSQL.starts_with("SELECT 1 FROM"))
            return kDbErrTableLoading;
        return std::nullopt;
    };
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 1))));
    std::vector<std::string> aExpected = {std::string(probeTableText(R"("d"."t")")),
                                          std::string(kAutoCommitOn),
                                          kBegin,
                                          std::string(kAutoCommitOff),
                                          std::string(kEndLoading),
                                          std::string(kCommitRequest),
                                          std::string(kAutoCommitOn),
                                          deleteAllText(R"("d"."t")")};
    aExpected.insert(aExpected.end(), kBeginTexts.begin() + 1, kBeginTexts.end());
    EXPECT_EQ(port->textsOf(1), aExpected);
}

TEST_F(BulkFillJob, DdlRetriesAndMissingTables) {
    int nDropFailures = 4;
    port->failWhen = [&](const Call& c) -> std::optional<std::int64_t> {
        if (c.sSQL == dropTableText(kErr1) && nDropFailures-- > 0)
            return kDbErrDdlRetryable;
        if (c.sSQL == dropTableText(kErr2))
            return kDbErrNoSuchTable;
        return std::nullopt;
    };
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 1))));
    EXPECT_EQ(port->aSleeps, (std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(5))));

    // Five failures: the fifth error, after four waits; the begin is cleaned up (its sessions
    // closed), and the drop is not tried again: nothing of the job's own load began.
    port = std::make_shared<ScriptedPort>();
    SetUp();
    port->failWhen = [](const Call& c) -> std::optional<std::int64_t> {
        if (c.sSQL == dropTableText(kErr1))
            return kDbErrDdlRetryable;
        return std::nullopt;
    };
    job = make();
    auto st = job->executeInsert(&uCount, batchOf(rows(1, 1)));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), kDbErrDdlRetryable);
    EXPECT_FALSE(job->isConnected());
    EXPECT_EQ(port->openSessions(), 0);
    EXPECT_EQ(port->aSleeps.size(), 4u);
}

TEST_F(BulkFillJob, CheckWorkloadSetsTheCountAndQuotesTheQueryBand) {
    port->appCon->m_config->M_uCheckWorkloadSupport = 1;
    request.bIsGoverned = true;
    request.uSessions = 5;
    port->helpRow.assign(125, sql::Value("x"));
    port->helpRow[43] = sql::Value("=S> App=it's; =T> t=1;");
    port->helpRow[124] = sql::Value("S");
    port->mapQueries[checkWorkloadEndText(true)] = {
        {"Answer", "Sessions"}, {{sql::Value("Y"), sql::Value(std::int32_t{2})}}};
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 4))));
    EXPECT_EQ(port->aSessions.size(), 4u);  // control, second, 2 data sessions
    const std::vector<std::string> aControl = port->textsOf(1);
    ASSERT_GE(aControl.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(aControl.begin(), aControl.begin() + 5),
              (std::vector<std::string>{
                  std::string(kSetUtilityQueryBand),
                  "{fn quendral_rpo(E)}SET QUERY_BAND='App=it''s;' UPDATE FOR SESSION",
                  std::string(kUnicodePassThroughOn), checkWorkloadForText(kBegin),
                  checkWorkloadEndText(true)}));
    ASSERT_EQ(job->getWarnings().size(), 1u);
    EXPECT_NE(job->getWarnings()[0].find("[Warning 569] Requested SESSIONS=5 was overridden by "
                                         "the Quendral Database as a session count of 2"),
              std::string::npos);
}

TEST_F(BulkFillJob, SessionCountsWithoutCheckWorkload) {
    struct Case {
        std::uint16_t uAMPs;
        std::uint32_t uRequested;
        std::size_t nDataSessions;
        bool bWarning;
    };
    for (const Case& c : std::vector<Case>{{20, 0, 8, false},
                                           {4, 0, 4, false},
                                           {20, 30, 20, true},
                                           {20, 10, 10, false},
                                           {0, 0, 1, false}}) {
        port = std::make_shared<ScriptedPort>();
        SetUp();
        port->uAMPs = c.uAMPs;
        request.uSessions = c.uRequested;
        auto job = make();
        std::uint64_t uCount = 0;
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
        EXPECT_EQ(uCount, 3u);
        EXPECT_EQ(port->aSessions.size(), c.nDataSessions + 2);
        EXPECT_EQ(job->getWarnings().size(), c.bWarning ? 1u : 0u);
    }
}

TEST_F(BulkFillJob, AutoCommitEndsTheJobEachExecution) {
    port->appCon->m_bAutoCommit = true;
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
    EXPECT_EQ(uCount, 3u);
    EXPECT_TRUE(job->alreadyAutoCommitted());
    EXPECT_TRUE(job->saveErrorsAndWarnings());
    EXPECT_FALSE(job->isConnected());
    EXPECT_FALSE(job->bulkfilling());
    EXPECT_EQ(port->openSessions(), 0);
    const auto aTexts = port->textsOf(1);
    EXPECT_NE(std::find(aTexts.begin(), aTexts.end(), std::string(kEndLoading)), aTexts.end());
}

TEST_F(BulkFillJob, AFailedOpenClosesWhatWasOpened) {
    port->nFailOpen = 3;
    auto job = make();
    std::uint64_t uCount = 0;
    auto st = job->executeInsert(&uCount, batchOf(rows(1, 3)));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 8017);
    EXPECT_FALSE(job->isConnected());
    EXPECT_EQ(port->openSessions(), 0);
    EXPECT_EQ(port->texts(), (std::vector<std::string>{
                                 "{fn quendral_rpo(S)}{fn quendral_fake_result_sets_off}" + kInsert,
                                 "close", "close"}));
    // Closing a job that is not connected sends nothing.
    EXPECT_TRUE(job->closeBulkFill());
}

namespace {

// How the table stands when the job looks after an interrupted commit of its load.
struct InterruptedCommitCase {
    const char* sName;
    std::optional<std::int64_t> nCountedRows;  // the count of a free table; none: held (2652)
    bool bTakeOverRefused;                     // the held load cannot be taken over
    bool bCommitSessionDropped;                // the commit's wait cut short: it may still run
    std::int64_t nAnswerCode;                  // 0: success
    bool bNamesHeldTable;
};

}  // namespace

// The commit after END LOADING is interrupted (530): the job closes its sessions and looks
// at the table on a new control session. Free with END LOADING's count, the commit went
// through: success. A load it takes over and ends: the commit did not go through, 530. Free
// and empty once the commit's request is over (the Abort answered): its transaction was
// undone, which ended the load, 530. Anything else, or a commit whose session was dropped
// (it may still run): unknown (570), a held table named.
TEST_F(BulkFillJob, AnInterruptedCommitOfTheLoadIsSettledByTheTable) {
    const InterruptedCommitCase aCases[] = {
        {"free with every row", 3, false, false, 0, false},
        {"free with every row, the session dropped", 3, false, true, 0, false},
        {"held, taken over", std::nullopt, false, false, kErrRequestCanceled, false},
        {"held, still", std::nullopt, true, false, kErrOutcomeUnknown, true},
        {"free without the rows", 0, false, false, kErrRequestCanceled, false},
        {"free without the rows, the session dropped", 0, false, true, kErrOutcomeUnknown, true},
        {"free with other rows", 2, false, false, kErrOutcomeUnknown, true},
    };
    const std::string sCount = countRowsText(R"("d"."t")");
    for (const InterruptedCommitCase& c : aCases) {
        SCOPED_TRACE(c.sName);
        port = std::make_shared<ScriptedPort>();
        SetUp();
        if (c.nCountedRows)
            port->mapQueries[sCount] = {{"n"}, {{sql::Value(*c.nCountedRows)}}};
        bool bEnded = false;
        bool bCommitFailed = false;
        port->failWhen = [&](const Call& c2) -> std::optional<std::int64_t> {
            if (c2.sSQL == kEndLoading)
                bEnded = true;
            if (bEnded && !bCommitFailed && c2.sSQL == kCommitRequest) {
                bCommitFailed = true;
                if (c.bCommitSessionDropped)
                    port->setDropped.insert(c2.uSession);
                return kErrRequestCanceled;
            }
            if (c2.sSQL == sCount && !c.nCountedRows)
                return kDbErrTableLoading;
            if (c2.sSQL == kBegin && bCommitFailed && c.bTakeOverRefused)
                return kDbErrTableLoading;
            return std::nullopt;
        };
        auto job = make();
        std::uint64_t uCount = 0;
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
        auto st = job->endBulkFill();
        EXPECT_FALSE(job->isConnected());
        EXPECT_FALSE(job->bulkfilling());
        EXPECT_EQ(port->openSessions(), 0);
        if (c.nAnswerCode == 0) {
            EXPECT_TRUE(st) << st.error().text();
            continue;
        }
        ASSERT_FALSE(st);
        const std::string& sText = st.error().text();
        EXPECT_EQ(getErrorCode(Error(sText.substr(0, sText.find('\n')))), c.nAnswerCode) << sText;
        EXPECT_EQ(sText.find("could not end the load of table") != std::string::npos,
                  c.bNamesHeldTable)
            << sText;
    }
}

// Once the commit after END LOADING answered, the rows are the table's: an interruption in
// any step after it (the switch back to autocommit, the count of error table 2, the drops of
// the error tables) leaves the job's success and its count, and the job neither looks at nor
// takes over the table again.
TEST_F(BulkFillJob, AnInterruptionAfterTheCommitOfTheLoadLeavesItsSuccess) {
    struct Case {
        const char* sName;
        std::function<bool(const std::string&)> fnStep;
    };
    const Case aCases[] = {
        {"autocommit back on", [](const std::string& s) { return s == kAutoCommitOn; }},
        {"error table 2's count",
         [](const std::string& s) { return s.find("COUNT(*)") != std::string::npos; }},
        {"a drop of an error table",
         [](const std::string& s) { return s.find("DROP TABLE") != std::string::npos; }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        port = std::make_shared<ScriptedPort>();
        SetUp();
        int nCommitsAfterEnd = 0;
        bool bEnded = false;
        port->failWhen = [&](const Call& call) -> std::optional<std::int64_t> {
            if (call.sSQL == kEndLoading)
                bEnded = true;
            else if (bEnded && call.sSQL == kCommitRequest)
                ++nCommitsAfterEnd;
            if (nCommitsAfterEnd > 0 && c.fnStep(call.sSQL))
                return kErrRequestCanceled;
            return std::nullopt;
        };
        auto job = make();
        std::uint64_t uCount = 0;
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
        const std::size_t uBeforeEnd = port->aJournal.size();
        auto st = job->endBulkFill();
        EXPECT_TRUE(st) << st.error().text();
        EXPECT_EQ(nCommitsAfterEnd, 1);
        EXPECT_FALSE(job->isConnected());
        EXPECT_EQ(port->openSessions(), 0);
        const std::vector<std::string> aTexts = port->texts();
        for (std::size_t i = uBeforeEnd; i < aTexts.size(); ++i) {
            EXPECT_NE(aTexts[i], kBegin) << "the load was taken over after its commit";
            EXPECT_NE(aTexts[i], countRowsText(R"("d"."t")")) << "the table was counted";
        }
    }
}

namespace {

// Where a take-over of the load that holds the table stops, between its END LOADING and
// the delete of the rows.
struct TakeOverStop {
    const char* sName;
    std::function<bool(const std::string&)> fnStep;
    std::int64_t nCode;
    bool bDropSession;  // the stopped request's session dropped: it may still run
    bool bRowsMayRemain;
};

std::size_t occurrences(const std::string& s, std::string_view sPart) {
    std::size_t n = 0;
    for (std::size_t i = s.find(sPart); i != std::string::npos; i = s.find(sPart, i + 1))
        ++n;
    return n;
}

}  // namespace

// A take-over commits the end of the load before it deletes the rows: stopped in between (or
// with its commit unanswered), the rows may be the table's. Whichever call ran the take-over
// (a rollback, an end interrupted before its own END LOADING, the begin that finds an earlier
// job's load) answers 570 and says so once, and says neither that the rows were discarded
// nor that the next job discards them; a commit answered by a failure did not run, and the
// table is still held as before.
TEST_F(BulkFillJob, ATakeOverStoppedAfterItsCommitSaysItsRowsMayRemain) {
    const auto commit = [](const std::string& s) { return s == kCommitRequest; };
    const auto autoCommitOn = [](const std::string& s) { return s == kAutoCommitOn; };
    const auto deleteAll = [](const std::string& s) {
        return s.starts_with("{fn quendral_rpo(E)}DELETE");
    };
    const TakeOverStop aStops[] = {
        {"commit refused", commit, 2802, false, false},
        {"commit unanswered", commit, kErrOutcomeUnknown, false, true},
        {"commit's session dropped", commit, kErrRequestCanceled, true, true},
        {"autocommit back on refused", autoCommitOn, 2802, false, true},
        {"delete refused", deleteAll, 2802, false, true},
        {"delete's session dropped", deleteAll, kErrRequestCanceled, true, true},
    };
    enum class Entry { Rollback, InterruptedEnd, BeginOverAnOrphanedLoad };
    for (const Entry entry :
         {Entry::Rollback, Entry::InterruptedEnd, Entry::BeginOverAnOrphanedLoad})
        for (const TakeOverStop& stop : aStops) {
            SCOPED_TRACE(std::string(stop.sName) + " in entry " +
                         std::to_string(static_cast<int>(entry)));
            port = std::make_shared<ScriptedPort>();
            SetUp();
            bool bTakingOver = false;
            bool bStopped = false;
            bool bCheckpointFailed = false;
            port->failWhen = [&](const Call& c) -> std::optional<std::int64_t> {
                // The load is found holding the table: before the job's begin, or after its
                // end was interrupted.
                const bool bHeld = entry == Entry::BeginOverAnOrphanedLoad || bCheckpointFailed;
                if (bHeld && !bStopped && c.sSQL.starts_with("SELECT 1 FROM"))
                    return kDbErrTableLoading;
                if (entry == Entry::InterruptedEnd && c.sSQL == kCheckpointLoadingEnd &&
                    !bCheckpointFailed) {
                    bCheckpointFailed = true;
                    return kErrRequestCanceled;
                }
                if (c.sSQL == kEndLoading)
                    bTakingOver = true;
                if (bTakingOver && !bStopped && stop.fnStep(c.sSQL)) {
                    bStopped = true;
                    if (stop.bDropSession)
                        port->setDropped.insert(c.uSession);
                    return stop.nCode;
                }
                return std::nullopt;
            };
            auto job = make();
            std::uint64_t uCount = 0;
            Status st = job->executeInsert(&uCount, batchOf(rows(1, 3)));
            if (entry != Entry::BeginOverAnOrphanedLoad) {
                ASSERT_TRUE(st) << st.error().text();
                st = entry == Entry::Rollback ? job->rollbackBulkFill() : job->endBulkFill();
            }
            ASSERT_TRUE(bStopped) << "the take-over never reached the step";
            EXPECT_FALSE(job->bulkfilling());
            ASSERT_FALSE(st);
            const std::string& sText = st.error().text();
            const std::int64_t nFirst = getErrorCode(Error(sText.substr(0, sText.find('\n'))));
            EXPECT_EQ(occurrences(sText, "may have left rows"), stop.bRowsMayRemain ? 1u : 0u)
                << sText;
            if (stop.bRowsMayRemain) {
                EXPECT_EQ(nFirst, kErrOutcomeUnknown) << sText;
                EXPECT_EQ(sText.find("could not end the load"), std::string::npos) << sText;
                EXPECT_EQ(sText.find("discarded"), std::string::npos) << sText;
            } else {
                EXPECT_NE(nFirst, kErrOutcomeUnknown) << sText;
            }
        }
}

// A rollback whose take-over ended the load and deleted its rows, and was then interrupted
// while it dropped an error table, leaves nothing held: no second take-over runs, and the
// rollback succeeds.
TEST_F(BulkFillJob, ARollbackInterruptedAfterItsTakeOverEndedTheLoadLeavesNoTableHeld) {
    auto job = make();
    std::uint64_t uCount = 0;
    ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
    bool bDeleted = false;
    port->failWhen = [&](const Call& c) -> std::optional<std::int64_t> {
        if (c.sSQL.starts_with("{fn quendral_rpo(E)}DELETE"))
            bDeleted = true;
        else if (bDeleted && (c.sSQL == dropTableText(kErr1) || c.sSQL.starts_with("SELECT 1")))
            return kErrRequestCanceled;  // the call's budget is spent
        return std::nullopt;
    };
    port->aJournal.clear();
    // The rows are discarded and the table free: the rollback did its work (the error table
    // left behind is dropped by the next job of the table).
    const Status st = job->rollbackBulkFill();
    EXPECT_TRUE(st) << st.error().text();
    const std::vector<std::string> aTexts = port->texts();
    EXPECT_EQ(std::count(aTexts.begin(), aTexts.end(), kBegin), 1);
    EXPECT_EQ(port->openSessions(), 0);
}

// The begin's take-over of an earlier job's load is refused: the begin fails saying the table
// is still held, and is not tried again within the call (nothing of the job's own began),
// so the answer is how the table stands.
TEST_F(BulkFillJob, ABeginWhoseTakeOverIsRefusedSaysTheTableIsHeldAndTriesNoMore) {
    port->failWhen = [](const Call& c) -> std::optional<std::int64_t> {
        if (c.sSQL.starts_with("SELECT 1 FROM"))
            return kDbErrTableLoading;
        if (c.sSQL == kBegin)
            return 3807;
        return std::nullopt;
    };
    auto job = make();
    std::uint64_t uCount = 0;
    const Status st = job->executeInsert(&uCount, batchOf(rows(1, 1)));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("could not end the load"), std::string::npos)
        << st.error().text();
    const std::vector<std::string> aTexts = port->texts();
    EXPECT_EQ(std::count(aTexts.begin(), aTexts.end(), kBegin), 1);
    EXPECT_EQ(port->openSessions(), 0);
    EXPECT_FALSE(job->isConnected());
}

// The first line of a job's answer is the failure's own, coded: the note of a held table
// follows it. A probe that could not run finds no load, so a job whose begin is stopped
// at its probe says nothing of a held table; a rollback whose take-over is stopped before
// it ended the load (and whose tidy-up cannot look again) says the table is held, after
// its coded interruption.
TEST_F(BulkFillJob, AnInterruptedJobAnswersItsCodedFailureFirstAndAHeldTableOnlyForALoad) {
    {
        SCOPED_TRACE("the begin's probe times out");
        port->failWhen = [](const Call& c) -> std::optional<std::int64_t> {
            if (c.sSQL.starts_with("SELECT 1 FROM"))
                return kErrRequestTimeout;
            return std::nullopt;
        };
        auto job = make();
        std::uint64_t uCount = 0;
        const Status st = job->executeInsert(&uCount, batchOf(rows(1, 1)));
        ASSERT_FALSE(st);
        const std::string& sText = st.error().text();
        EXPECT_EQ(getErrorCode(Error(sText.substr(0, sText.find('\n')))), kErrRequestTimeout)
            << sText;
        EXPECT_EQ(sText.find("could not end the load"), std::string::npos) << sText;
    }
    {
        SCOPED_TRACE("a rollback's take-over stopped at its END LOADING");
        port = std::make_shared<ScriptedPort>();
        SetUp();
        auto job = make();
        std::uint64_t uCount = 0;
        ASSERT_TRUE(job->executeInsert(&uCount, batchOf(rows(1, 3))));
        port->failWhen = [](const Call& c) -> std::optional<std::int64_t> {
            if (c.sSQL == kEndLoading || c.sSQL.starts_with("SELECT 1 FROM"))
                return kErrRequestCanceled;  // the call's budget is spent
            return std::nullopt;
        };
        const Status st = job->rollbackBulkFill();
        ASSERT_FALSE(st);
        const std::string& sText = st.error().text();
        EXPECT_EQ(getErrorCode(Error(sText.substr(0, sText.find('\n')))), kErrRequestCanceled)
            << sText;
        EXPECT_NE(sText.find("could not end the load"), std::string::npos) << sText;
        EXPECT_EQ(port->openSessions(), 0);
    }
}
