// The log level changes what is written, never what is done: the same session (a QN2
// logon, a table, a batch INSERT, a one-row INSERT, a SELECT read row by row) run through
// the exported host functions against the quendral-testdb program at log mask 0 and at
// every level must send the same messages (the server's journal) and hand the host the same
// buffers; so must a BulkDrain on each of its sessions. And the lines of one logon and one
// fetch at TRACE and at DEBUG, in their order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "quendralsql.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/TestParams.h"
#include "testdb_process.h"

using e2e::journalEntries;
using e2e::kProgram;
using e2e::ServerProcess;
using testsupport::HostBindBuffer;
using testsupport::HostValue;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

constexpr const char* kUser = "loguser";
constexpr const char* kPassword = "Log-Pass-31";

std::string take(char* pc) {
    return testsupport::takeHostError(pc).value_or("");
}

std::string bytesOf(void* p, std::int32_t n) {
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "<none>";
}

// What one session did, as the host saw it: every error text and every buffer it got.
struct HostRun {
    std::vector<std::string> asSteps;  // "<step>: <error or buffer bytes>"
    std::string sLog;                  // standard output while it ran
};

// The rows of one request (0 when it failed; its step holds the error).
std::uint64_t createRows(HostRun& out, std::uint64_t uLog, std::uint64_t uCon,
                         const std::string& sText, const std::vector<std::uint8_t>& abyBind) {
    std::vector<std::uint8_t> aby = abyBind.empty() ? std::vector<std::uint8_t>{'Z'} : abyBind;
    char* pcError = nullptr;
    std::uint64_t uRows = 0;
    goCreateRows(uLog, uCon, const_cast<char*>(sText.c_str()), aby.size(), aby.data(), &pcError,
                 &uRows);
    out.asSteps.push_back(sText + ": " + take(pcError));
    return uRows;
}

// The current result set's metadata and its row buffers (nFetch rows at most, -1 for all).
void readResultSet(HostRun& out, std::uint64_t uLog, std::uint64_t uRows, int nFetch) {
    char* pcError = nullptr;
    std::uint64_t uActivity = 0;
    std::int32_t nMeta = 0;
    void* pMeta = nullptr;
    goResultMetaData(uLog, uRows, &pcError, &uActivity, &nMeta, &pMeta);
    out.asSteps.push_back("metadata: " + take(pcError) + " " + std::to_string(uActivity) + " " +
                          bytesOf(pMeta, nMeta));
    free(pMeta);
    for (int i = 0; nFetch < 0 || i < nFetch; ++i) {
        std::int32_t nBytes = 0;
        void* pRow = nullptr;
        goFetchRow(uLog, uRows, &pcError, &nBytes, &pRow);
        out.asSteps.push_back("row: " + take(pcError) + " " + bytesOf(pRow, nBytes));
        if (!pRow)
            break;
        free(pRow);
    }
}

void closeRows(HostRun& out, std::uint64_t uLog, std::uint64_t uRows) {
    char* pcError = nullptr;
    goCloseRows(uLog, uRows, &pcError);
    out.asSteps.push_back("close rows: " + take(pcError));
}

// Runs one request: the rows' metadata and every row buffer (nFetch rows at most,
// -1 for all), then the close.
void runRequest(HostRun& out, std::uint64_t uLog, std::uint64_t uCon, const std::string& sText,
                const std::vector<std::uint8_t>& abyBind, int nFetch = -1) {
    const std::uint64_t uRows = createRows(out, uLog, uCon, sText, abyBind);
    if (uRows == 0)
        return;
    readResultSet(out, uLog, uRows, nFetch);
    closeRows(out, uLog, uRows);
}

// Runs one request and reads every result set (and the move to the next one), then the
// close.
void runResultSets(HostRun& out, std::uint64_t uLog, std::uint64_t uCon, const std::string& sText) {
    const std::uint64_t uRows = createRows(out, uLog, uCon, sText, {});
    if (uRows == 0)
        return;
    for (char cAvail = 'Y'; cAvail == 'Y';) {
        readResultSet(out, uLog, uRows, -1);
        char* pcError = nullptr;
        cAvail = 'N';
        goNextResult(uLog, uRows, &pcError, &cAvail);
        out.asSteps.push_back("next: " + take(pcError) + " " + cAvail);
    }
    closeRows(out, uLog, uRows);
}

// One log line: its level word, the tag ("VRSQL" or "VRSIDE") and the text after the
// source file and line.
struct LogLine {
    std::string sTag;
    std::string sLevel;
    std::string sText;
};

std::vector<LogLine> logLines(const std::string& sLog) {
    std::vector<LogLine> a;
    std::size_t uPos = 0;
    while (uPos < sLog.size()) {
        std::size_t uEnd = sLog.find('\n', uPos);
        if (uEnd == std::string::npos)
            uEnd = sLog.size();
        const std::string sLine = sLog.substr(uPos, uEnd - uPos);
        uPos = uEnd + 1;
        for (const char* pcTag : {"VRSQL", "VRSIDE"}) {
            const std::string sMark = std::string("] ") + pcTag + "-";
            const std::size_t uTag = sLine.find(sMark);
            if (uTag == std::string::npos)
                continue;
            const std::size_t uLevel = uTag + sMark.size();
            const std::size_t uFile = sLine.find(' ', uLevel);
            const std::size_t uText =
                uFile == std::string::npos ? uFile : sLine.find(' ', uFile + 1);
            if (uText == std::string::npos)
                break;
            a.push_back({pcTag, sLine.substr(uLevel, uFile - uLevel), sLine.substr(uText + 1)});
            break;
        }
    }
    return a;
}

// An expected line: tag, level, the start of its text, and a part it holds further on and
// its end, where the rest (addresses, ports) varies.
struct Expected {
    Expected(const char* pcTag, const char* pcLevel, std::string sStartOf, std::string sPartOf = {},
             std::string sEndOf = {})
        : sTag(pcTag),
          sLevel(pcLevel),
          sStart(std::move(sStartOf)),
          sPart(std::move(sPartOf)),
          sEnd(std::move(sEndOf)) {}

    bool matches(const LogLine& l) const {
        return l.sTag == sTag && l.sLevel == sLevel && l.sText.starts_with(sStart) &&
               l.sText.find(sPart, sStart.size()) != std::string::npos && l.sText.ends_with(sEnd);
    }

    std::string sTag;
    std::string sLevel;
    std::string sStart;
    std::string sPart;
    std::string sEnd;
};

// The expected lines in this order among the others; what is missing, empty when all are
// there.
std::string missingInOrder(const std::vector<LogLine>& aLines, const std::vector<Expected>& aWant) {
    std::size_t i = 0;
    for (const Expected& w : aWant) {
        while (i < aLines.size() && !w.matches(aLines[i]))
            ++i;
        if (i == aLines.size())
            return w.sTag + "-" + w.sLevel + " " + w.sStart + " ... " + w.sPart + " ... " + w.sEnd;
        ++i;
    }
    return {};
}

class LogLevels : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is not built";
    }
    void TearDown() override { stop(); }

    void start(const std::vector<std::string>& asMoreArgs = {}) {
        stop();
        m_sJournal = std::string(QSQL_BINARY_DIR) + "/e2e_log_levels_" +
                     std::to_string(::getpid()) + ".journal";
        std::filesystem::remove(m_sJournal);
        std::vector<std::string> asArgs{"--user", std::string(kUser) + ":" + kPassword, "--journal",
                                        m_sJournal};
        asArgs.insert(asArgs.end(), asMoreArgs.begin(), asMoreArgs.end());
        m_server = std::make_unique<ServerProcess>(asArgs);
        ASSERT_NE(m_server->dbsPort(), 0u);
    }
    void stop() {
        if (m_server) {
            m_server->stop();
            m_server.reset();
            std::filesystem::remove(m_sJournal);
        }
    }

    std::string params(std::uint64_t uLog) const {
        return nlohmann::json{{"host", "127.0.0.1"},
                              {"dbs_port", std::to_string(m_server->dbsPort())},
                              {"cop", "false"},
                              {"sslmode", "DISABLE"},
                              {"logmech", "QN2"},
                              {"user", kUser},
                              {"password", kPassword},
                              {"log", std::to_string(uLog)},
                              {"connect_timeout", testsupport::kConnectTimeout},
                              {"logon_timeout", testsupport::kLogonTimeout},
                              {"request_timeout", testsupport::kRequestTimeout}}
            .dump();
    }

    // A session at the log mask, its standard output captured: the logon,
    // fnRequests(out, uCon), the close.
    template <class Requests>
    HostRun runLogged(std::uint64_t uLog, Requests&& fnRequests) {
        HostRun out;
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        char* pcError = nullptr;
        std::uint64_t uCon = 0;
        const std::string sParams = params(uLog);
        goCreateConnection(uLog, const_cast<char*>("logtest"), const_cast<char*>(sParams.c_str()),
                           &pcError, &uCon);
        out.asSteps.push_back("connect: " + take(pcError));
        if (uCon != 0) {
            fnRequests(out, uCon);
            goCloseConnection(uLog, uCon, &pcError);
            out.asSteps.push_back("close: " + take(pcError));
        }
        std::fflush(stdout);
        out.sLog = ::testing::internal::GetCapturedStdout();
        return out;
    }

    // The whole session at the log mask.
    HostRun runSession(std::uint64_t uLog) {
        return runLogged(uLog, [&](HostRun& out, std::uint64_t uCon) {
            runRequest(out, uLog, uCon, "CREATE TABLE t (a INTEGER, b VARCHAR(20), c FLOAT)", {});
            HostBindBuffer batch;
            batch.row({HostValue::integer(1), HostValue::text("one"), HostValue::floating(1.5)})
                .row({HostValue::integer(2), HostValue::null(), HostValue::floating(-2)})
                .row({HostValue::integer(3), HostValue::text("three"), HostValue::null()});
            runRequest(out, uLog, uCon, "INSERT INTO t VALUES (?, ?, ?)", batch.bytes());
            HostBindBuffer one;
            one.row({HostValue::bigint(4), HostValue::text("four"), HostValue::floating(4.25)});
            runRequest(out, uLog, uCon, "INSERT INTO t VALUES (?, ?, ?)", one.bytes());
            runRequest(out, uLog, uCon, "SELECT a, b, c FROM t ORDER BY a", {});
            runRequest(out, uLog, uCon, "DROP TABLE t", {});
        });
    }

    // A BulkDrain of rows over several blocks, read row by row at the log mask.
    HostRun runDrainSession(std::uint64_t uLog) {
        return runLogged(uLog, [&](HostRun& out, std::uint64_t uCon) {
            runRequest(out, uLog, uCon, "CREATE TABLE d (a INTEGER, b VARCHAR(20))", {});
            HostBindBuffer batch;
            for (std::int32_t n = 1; n <= kDrainRows; ++n)
                batch.row({HostValue::integer(n), n % 4 == 0
                                                      ? HostValue::null()
                                                      : HostValue::text("v" + std::to_string(n))});
            runRequest(out, uLog, uCon, "INSERT INTO d VALUES (?, ?)", batch.bytes());
            runRequest(out, uLog, uCon,
                       "{fn quendral_require_bulkdrain}SELECT a, b FROM d ORDER BY a", {});
            runRequest(out, uLog, uCon, "DROP TABLE d", {});
        });
    }

    static constexpr std::int32_t kDrainRows = 10;
    std::unique_ptr<ServerProcess> m_server;
    std::string m_sJournal;
};

// What the server received on its connection nConn, without the connection's number.
std::vector<nlohmann::json> messagesOf(const std::vector<nlohmann::json>& aJournal, int nConn) {
    std::vector<nlohmann::json> a;
    for (nlohmann::json j : aJournal)
        if (j.value("conn", 0) == nConn) {
            j.erase("conn");
            a.push_back(std::move(j));
        }
    return a;
}

TEST_F(LogLevels, SameMessagesAndResultsAtEveryLevel) {
    start();
    const HostRun base = runSession(0);
    ASSERT_EQ(base.asSteps.front(), "connect: ");
    EXPECT_EQ(base.sLog, "");
    const std::vector<nlohmann::json> aBase = messagesOf(journalEntries(m_sJournal), 1);
    ASSERT_GT(aBase.size(), 5u);
    int nConn = 1;
    for (std::uint64_t uLog : {1u, 2u, 4u, 8u, 3u, 15u}) {
        const HostRun run = runSession(uLog);
        EXPECT_NE(run.sLog, "") << "log " << uLog;
        EXPECT_EQ(run.asSteps, base.asSteps) << "log " << uLog;
        const std::vector<nlohmann::json> aRun = messagesOf(journalEntries(m_sJournal), ++nConn);
        ASSERT_EQ(aRun.size(), aBase.size()) << "log " << uLog;
        for (std::size_t i = 0; i < aRun.size(); ++i)
            EXPECT_EQ(aRun[i], aBase[i]) << "log " << uLog << " message " << i;
    }
}

// A BulkDrain's rows come from its data sessions' blocks, read in place without log lines
// and through the logged step with them: the same rows at every level, and a row's lines
// for each row.
TEST_F(LogLevels, BulkDrainRowsAreTheSameAtEveryLevel) {
    const std::string sConfig = std::string(QSQL_BINARY_DIR) + "/e2e_log_levels_drain_" +
                                std::to_string(::getpid()) + ".json";
    std::ofstream(sConfig) << R"({"config":{"AMPCount":4,"BulkDrainNoSpoolSupport":0},)"
                           << R"("drain_block_rows":3})";
    start({"--config", sConfig});
    std::filesystem::remove(sConfig);
    const HostRun base = runDrainSession(0);
    ASSERT_EQ(base.asSteps.front(), "connect: ");
    EXPECT_EQ(base.sLog, "");
    const std::string sSelect = "{fn quendral_require_bulkdrain}SELECT a, b FROM d ORDER BY a: ";
    const auto itSelect = std::find(base.asSteps.begin(), base.asSteps.end(), sSelect);
    ASSERT_NE(itSelect, base.asSteps.end());
    // Its metadata, a buffer per row, the end (no buffer) and the close.
    ASSERT_GE(base.asSteps.end() - itSelect, 2 + kDrainRows + 2);
    for (int i = 0; i < kDrainRows; ++i)
        EXPECT_NE(itSelect[2 + i], "row:  <none>") << "row " << i + 1;
    EXPECT_EQ(itSelect[2 + kDrainRows], "row:  <none>");
    for (std::uint64_t uLog : {1u, 2u, 15u}) {
        const HostRun run = runDrainSession(uLog);
        EXPECT_EQ(run.asSteps, base.asSteps) << "log " << uLog;
        const std::vector<LogLine> aLines = logLines(run.sLog);
        const auto count = [&](const std::string& sLevel, const std::string& sStart) {
            return std::count_if(aLines.begin(), aLines.end(), [&](const LogLine& l) {
                return l.sLevel == sLevel && l.sText.rfind(sStart, 0) == 0;
            });
        };
        if (uLog & 2u) {
            EXPECT_EQ(count("DEBUG", "goFetchRow column 1 of 2 "), 2 * kDrainRows)
                << "log " << uLog;
        }
        if (uLog & 1u) {
            EXPECT_GE(count("TRACE", "< leave Rows.Next "), kDrainRows) << "log " << uLog;
        }
    }
}

// What the server received on each connection of the entries from uFrom on, in the order the
// connections were opened, without the numbers the server gives each run (connection, session,
// logon sequence).
std::vector<std::vector<nlohmann::json>> messagesByConnection(
    const std::vector<nlohmann::json>& aJournal, std::size_t uFrom) {
    std::vector<nlohmann::json> aRun(aJournal.begin() + static_cast<std::ptrdiff_t>(uFrom),
                                     aJournal.end());
    std::vector<int> anConns;
    for (nlohmann::json& j : aRun) {
        j.erase("session");
        j.erase("logon_sequence_number");
        const int nConn = j.value("conn", 0);
        if (std::find(anConns.begin(), anConns.end(), nConn) == anConns.end())
            anConns.push_back(nConn);
    }
    std::sort(anConns.begin(), anConns.end());
    std::vector<std::vector<nlohmann::json>> a;
    for (int nConn : anConns)
        a.push_back(messagesOf(aRun, nConn));
    return a;
}

// Without TRACE and DEBUG lines a data session's block requests are translated once and their
// rows run again for every block; with them every request is made afresh. Either way the
// server gets the same messages on every session and the host the same rows: several blocks
// per data session, two statements, with and without spool (a no-spool session's last block
// request is answered with 9112).
TEST_F(LogLevels, BulkDrainSendsTheSameMessagesAtEveryLevel) {
    for (const int nNoSpool : {0, 1}) {
        SCOPED_TRACE(nNoSpool ? "no spool" : "spool");
        const std::string sConfig = std::string(QSQL_BINARY_DIR) + "/e2e_log_levels_blocks_" +
                                    std::to_string(::getpid()) + ".json";
        std::ofstream(sConfig) << R"({"config":{"AMPCount":3,"BulkDrainNoSpoolSupport":)"
                               << nNoSpool
                               << R"(},"drain_block_rows":1,"drain_dealing":"sessions"})";
        start({"--config", sConfig});
        std::filesystem::remove(sConfig);
        const auto runDrain = [&](std::uint64_t uLog) {
            return runLogged(uLog, [&](HostRun& out, std::uint64_t uCon) {
                runResultSets(out, uLog, uCon,
                              "{fn quendral_require_bulkdrain}SELECT a, b FROM d ORDER BY a; "
                              "SELECT b FROM d WHERE a > 3 ORDER BY a");
            });
        };
        const HostRun setUp = runLogged(0, [&](HostRun& out, std::uint64_t uCon) {
            runRequest(out, 0, uCon, "CREATE TABLE d (a INTEGER, b VARCHAR(20))", {});
            HostBindBuffer batch;
            for (std::int32_t n = 1; n <= kDrainRows; ++n)
                batch.row({HostValue::integer(n), HostValue::text("v" + std::to_string(n))});
            runRequest(out, 0, uCon, "INSERT INTO d VALUES (?, ?)", batch.bytes());
        });
        for (const std::string& sStep : setUp.asSteps)
            ASSERT_EQ(sStep.find("[Quendral"), std::string::npos) << sStep;
        std::size_t uFrom = journalEntries(m_sJournal).size();
        const HostRun base = runDrain(0);
        ASSERT_EQ(base.asSteps.front(), "connect: ");
        // The request; each statement's metadata, rows and end, and the move past it; the
        // closes.
        ASSERT_EQ(base.asSteps.size(), 2u + (2u + kDrainRows + 1u) + (2u + kDrainRows - 3u + 1u) + 2u);
        for (const std::string& sStep : base.asSteps)
            EXPECT_EQ(sStep.find("[Quendral"), std::string::npos) << sStep;
        const auto aJournal = journalEntries(m_sJournal);
        const auto aBase = messagesByConnection(aJournal, uFrom);
        // The application session, the control session and three data sessions, each of
        // them with more block requests than one.
        ASSERT_EQ(aBase.size(), 5u);
        for (std::size_t i = 2; i < aBase.size(); ++i)
            EXPECT_GT(aBase[i].size(), 3u) << "data session " << i - 1;
        uFrom = aJournal.size();
        for (std::uint64_t uLog : {1u, 2u, 3u}) {
            const HostRun run = runDrain(uLog);
            EXPECT_EQ(run.asSteps, base.asSteps) << "log " << uLog;
            const auto aNow = journalEntries(m_sJournal);
            EXPECT_EQ(messagesByConnection(aNow, uFrom), aBase) << "log " << uLog;
            uFrom = aNow.size();
        }
    }
}

// The lines a user reads most: the logon and the fetch of a SELECT, at TRACE and at DEBUG.
TEST_F(LogLevels, LinesOfALogonAndAFetch) {
    start();
    const std::string kSelect = "SELECT a, b, c FROM t ORDER BY a";
    const std::vector<Expected> aTrace = {
        {"VRSIDE", "TRACE", "> enter goCreateConnection G_sVersionNumber=logtest sConnectParams={",
         "\"logmech\":\"QN2\""},
        {"VRSQL", "TRACE", "> enter newQuendralConnection logtest con="},
        {"VRSQL", "TRACE", "> enter makeMessage logtest con=", " Config Request"},
        {"VRSQL", "TRACE", "> enter makeMessage logtest con=", " Assign Request"},
        {"VRSQL", "TRACE", "> enter makeMessage logtest con=", " Connect Request"},
        {"VRSQL", "TRACE", "< leave newQuendralConnection logtest con="},
        {"VRSIDE", "TRACE", "< leave goCreateConnection", "", "< leave goCreateConnection"},
        {"VRSIDE", "TRACE", "> enter goCreateRows uConnHandle=", "sRequestText=" + kSelect},
        {"VRSQL", "TRACE", "> enter parseStatementInfoParcel logtest con=", kSelect},
        {"VRSQL", "TRACE", "< leave parseStatementInfoParcel logtest con=", kSelect},
        {"VRSIDE", "TRACE", "> enter goFetchRow uRowsHandle="},
        {"VRSQL", "TRACE", "> enter Rows.Next logtest con=", kSelect},
        {"VRSQL", "TRACE", "< leave Rows.Next logtest con=", kSelect, " err=<nil>"},
        {"VRSIDE", "TRACE", "< leave goFetchRow uRowsHandle="},
        {"VRSQL", "TRACE", "< leave Rows.Next logtest con=", kSelect, " err=<nil>"},
        {"VRSQL", "TRACE", "< leave Rows.Next logtest con=", kSelect, " err=<nil>"},
        {"VRSQL", "TRACE", "< leave Rows.Next logtest con=", kSelect, " err=<nil>"},
        {"VRSQL", "TRACE", "< leave Rows.Next logtest con=", kSelect, " err=EOF"},
    };
    const std::vector<Expected> aDebug = {
        {"VRSIDE", "DEBUG", "goCreateConnection calling pool.Conn pool="},
        {"VRSQL", "DEBUG", "sLogMech = [QN2     ] len = 8"},
        {"VRSQL", "DEBUG", "gss_set_user_mech_info SUCCESS"},
        {"VRSQL", "DEBUG", "gss_set_mech_char_set SUCCESS"},
        {"VRSQL", "DEBUG", "gss_set_gtw_negomech_level SUCCESS"},
        {"VRSQL", "DEBUG", "gss_init SUCCESS"},
        {"VRSQL", "DEBUG", "gss_gen_cred_from_logon returned "},
        {"VRSQL", "DEBUG", "gss_get_actual_mech_name SUCCESS"},
        {"VRSIDE", "DEBUG", "goCreateConnection uConnHandle="},
        {"VRSQL", "DEBUG",
         "newQuendralRows: m_uRowsHandle=", "m_byRPO=B m_byLOBSelect=I m_sNativeSQL=" + kSelect},
        {"VRSQL", "DEBUG", "newQuendralRows: Parcel 2 of 9 PCLSTATEMENTINFO 169"},
        {"VRSQL", "DEBUG",
         "parseStatementInfoParcel: uItemLayoutType=1-FullContent uItemContentType=2-RSColumn "
         "nColumn=1 {"},
        {"VRSQL", "DEBUG",
         "parseStatementInfoParcel: uItemLayoutType=4-EndOfList uItemContentType=2-RSColumn", "",
         "EndOfList uItemContentType=2-RSColumn"},
        {"VRSIDE", "DEBUG", "goFetchRow uRowsHandle=", "quendralRows=logtest con="},
        {"VRSQL", "DEBUG",
         "Rows.Next: iColumn=0 uCookedDataType=496 uColumnByteCount=4 uColumnScale=0 "
         "bPresent=true len(abyColumnValues)=17"},
        {"VRSQL", "DEBUG",
         "Rows.Next: iColumn=1 uCookedDataType=448 uColumnByteCount=20 uColumnScale=0 "
         "bPresent=true len(abyColumnValues)=13"},
        {"VRSQL", "DEBUG",
         "Rows.Next: iColumn=2 uCookedDataType=480 uColumnByteCount=8 uColumnScale=0 "
         "bPresent=true len(abyColumnValues)=8"},
        {"VRSIDE", "DEBUG", "goFetchRow column 1 of 3 type QuendralValue value 1"},
        {"VRSIDE", "DEBUG", "goFetchRow column 1 of 3 changed to type int32 value 1"},
        {"VRSIDE", "DEBUG", "goFetchRow column 2 of 3 type QuendralValue value one"},
        {"VRSIDE", "DEBUG", "goFetchRow column 3 of 3 changed to type float64 value 1.5"},
        {"VRSIDE", "DEBUG", "goFetchRow returning nColumnValuesByteCount=27"},
        {"VRSQL", "DEBUG",
         "Rows.Next: iColumn=1 uCookedDataType=448 uColumnByteCount=20 uColumnScale=0 "
         "bPresent=false len(abyColumnValues)=10"},
        {"VRSIDE", "DEBUG", "goFetchRow column 2 of 3 changed to type null value <nil>"},
        {"VRSQL", "DEBUG", "Rows.Next: positioned at PCLENDSTATEMENT and setting io.EOF"},
        {"VRSQL", "DEBUG",
         "Rows.Next: consuming final PCLENDSTATEMENT and advancing to PCLENDREQUEST"},
        {"VRSIDE", "DEBUG", "goFetchRow no more rows because rows.Next returned false"},
    };
    for (const auto& [uLog, aWant] :
         {std::pair{std::uint64_t{1}, aTrace}, std::pair{std::uint64_t{2}, aDebug}}) {
        const HostRun run = runSession(uLog);
        ASSERT_EQ(run.asSteps.front(), "connect: ");
        const std::vector<LogLine> aLines = logLines(run.sLog);
        EXPECT_EQ(missingInOrder(aLines, aWant), "") << "log " << uLog;
        // Every line is of the level asked for.
        for (const LogLine& l : aLines)
            EXPECT_EQ(l.sLevel, uLog == 1 ? "TRACE" : "DEBUG") << l.sText;
    }
}

}  // namespace
