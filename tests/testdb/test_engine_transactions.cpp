// What the engine answers of a request is what its database holds afterwards: an Abort that
// lands at the commit or in the middle of a batch's rows ends the request with 3110 and
// leaves nothing of it, in Quendral ("T") and ANSI ("A") mode, with and without a
// transaction open from earlier requests; a failure without an Abort undoes what the
// transaction mode says and no more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testdb/Engine.h"

namespace {

using testdb::Engine;
using testdb::SqlValue;
using testdb::StatementResult;
using namespace std::chrono_literals;

struct Answer {
    std::vector<StatementResult> aResults;
    std::vector<Engine::RowFailure> aFailedRows;

    const StatementResult* failure() const {
        for (const auto& r : aResults) {
            if (r.m_bFailed) {
                return &r;
            }
        }
        return nullptr;
    }
};

Answer run(Engine& engine, const std::string& sText,
           const std::vector<std::vector<SqlValue>>& aRows = {}, bool bIndependent = false,
           const Engine::ForcedFailures& mapForced = {}) {
    Answer a;
    a.aResults = engine.execute(sText, aRows, bIndependent, a.aFailedRows, mapForced);
    return a;
}

// Rows (k) for k = uFirst .. uFirst + uCount - 1.
std::vector<std::vector<SqlValue>> keys(std::int64_t nFirst, std::int64_t nCount) {
    std::vector<std::vector<SqlValue>> a;
    for (std::int64_t k = nFirst; k < nFirst + nCount; ++k) {
        a.push_back({SqlValue(k)});
    }
    return a;
}

// Calls abort on the engine from another thread after a while; joined when it goes.
class AbortLater {
public:
    AbortLater(Engine& engine, std::chrono::milliseconds after)
        : m_thread([&engine, after] {
              std::this_thread::sleep_for(after);
              engine.abort();
          }) {}
    ~AbortLater() { m_thread.join(); }
    AbortLater(const AbortLater&) = delete;
    AbortLater& operator=(const AbortLater&) = delete;

private:
    std::thread m_thread;
};

class EngineTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        m_sFile = (std::filesystem::path(::testing::TempDir()) /
                   ("engine_tx_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                      .string();
        removeFiles();
        ASSERT_TRUE(m_engine.open(m_sFile));
        ASSERT_TRUE(m_other.open(m_sFile));
        ASSERT_EQ(run(m_other, "CREATE TABLE t (k INTEGER)").failure(), nullptr);
    }
    void TearDown() override { removeFiles(); }
    void removeFiles() const {
        for (const char* pcSuffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(m_sFile + pcSuffix);
        }
    }

    // The rows of t as a session sees them: the engine's own, its open transaction included,
    // or another session's, which sees what was committed.
    static std::int64_t rowsSeenBy(Engine& engine) { return count(engine, "t"); }

    // The rows of a table as a session sees them.
    static std::int64_t count(Engine& engine, const std::string& sTable) {
        const Answer a = run(engine, "SELECT COUNT(*) FROM " + sTable);
        if (a.failure() != nullptr || a.aResults.empty() || a.aResults[0].m_aRows.empty()) {
            ADD_FAILURE() << "the rows of " << sTable << " could not be counted";
            return -1;
        }
        return std::get<std::int64_t>(a.aResults[0].m_aRows[0][0]);
    }

    testdb::Settings m_settings;
    std::atomic<bool> m_bStopping{false};
    Engine m_engine{m_settings, m_bStopping};
    Engine m_other{m_settings, m_bStopping};
    std::string m_sFile;
};

// An Abort at the commit or among a batch's rows: the request fails with 3110, and neither
// its rows nor those of the transaction it ran in (an Abort ends the transaction) are left,
// for the session itself or for another one. A transaction open from earlier requests (BT in
// Quendral mode, any request in ANSI mode) holds 5 rows first.
TEST_F(EngineTransactions, AnAbortAtTheCommitOrAmongTheRowsLeavesNothingOfTheRequest) {
    enum class At { Commit, Rows };
    struct Case {
        const char* sName;
        char cMode;
        bool bOpenBefore;
        At at;
        bool bBatch;  // 20 bound rows, else INSERT ... SELECT of 20 rows
        bool bIndependent;
    };
    const Case aCases[] = {
        {"T, commit, batch", 'T', false, At::Commit, true, true},
        {"T, commit, INSERT SELECT", 'T', false, At::Commit, false, false},
        {"T, rows, independent batch", 'T', false, At::Rows, true, true},
        {"T, rows, dependent batch", 'T', false, At::Rows, true, false},
        {"T, rows, INSERT SELECT", 'T', false, At::Rows, false, false},
        {"T in BT, rows, independent batch", 'T', true, At::Rows, true, true},
        {"A, rows, independent batch", 'A', false, At::Rows, true, true},
        {"A, rows, dependent batch", 'A', false, At::Rows, true, false},
        {"A in a transaction, rows, independent batch", 'A', true, At::Rows, true, true},
        {"A in a transaction, rows, INSERT SELECT", 'A', true, At::Rows, false, false},
        {"A, commit of the transaction", 'A', true, At::Commit, false, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ASSERT_EQ(run(m_other, "DELETE FROM t").failure(), nullptr);
        m_engine.setTransactionMode(c.cMode);
        if (c.bOpenBefore) {
            if (c.cMode == 'T') {
                ASSERT_EQ(run(m_engine, "BT").failure(), nullptr);
            }
            ASSERT_EQ(run(m_engine, "INSERT INTO t VALUES (?)", keys(100, 5), true).failure(),
                      nullptr);
            ASSERT_TRUE(m_engine.inTransaction());
        }
        std::string sText = "INSERT INTO t VALUES (?)";
        std::vector<std::vector<SqlValue>> aRows = keys(1, 20);
        if (!c.bBatch) {
            sText =
                "INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                "WHERE n < 20) SELECT n FROM c";
            aRows.clear();
        }
        if (c.cMode == 'A' && c.at == At::Commit) {
            sText += "; COMMIT";  // the commit of ANSI mode is the session's statement
        }
        // The waits are far longer than the Abort takes to come: it lands in them (among
        // the rows of a batch, which wait 200 ms each), unless a loaded machine is slower
        // still and it lands in the statements before the commit.
        Engine::Slowdown slow;
        (c.at == At::Commit ? slow.m_uCommitMs : slow.m_uStatementMs) =
            c.at == At::Rows && c.bBatch ? 200 : 60000;
        m_engine.resetAbort();
        m_engine.setSlowdown(slow);
        Answer a;
        {
            AbortLater abort(m_engine, 300ms);
            a = run(m_engine, sText, aRows, c.bIndependent);
        }
        m_engine.setSlowdown({});
        m_engine.resetAbort();

        const StatementResult* pFailure = a.failure();
        ASSERT_NE(pFailure, nullptr) << "answered success with " << a.aResults[0].m_uActivityCount
                                     << " rows, " << a.aFailedRows.size() << " failed";
        EXPECT_EQ(pFailure->m_uErrorCode, testdb::kErrAborted) << pFailure->m_sErrorMessage;
        EXPECT_TRUE(a.aFailedRows.empty());
        EXPECT_FALSE(m_engine.inTransaction());
        EXPECT_EQ(rowsSeenBy(m_engine), 0);
        EXPECT_EQ(rowsSeenBy(m_other), 0);
        // the session goes on: a request after it runs and stays
        ASSERT_EQ(run(m_engine, "INSERT INTO t VALUES (?)", keys(1, 1), true).failure(), nullptr);
        if (c.cMode == 'A') {
            ASSERT_EQ(run(m_engine, "COMMIT").failure(), nullptr);
        }
        EXPECT_EQ(rowsSeenBy(m_other), 1);
    }
}

// A failure without an Abort undoes the failing request in ANSI mode (the transaction with
// the rows of the requests before stays open) and the whole transaction in Quendral mode;
// an independent batch row that fails is undone alone. The answer says so: the failure, or
// the rows that stayed and the row that failed.
TEST_F(EngineTransactions, AFailureUndoesWhatTheModeSaysAndTheAnswerSaysIt) {
    struct Case {
        const char* sName;
        char cMode;
        bool bIndependent;
        bool bFails;          // the request fails
        std::int64_t nSeen;   // rows the session sees after the request
        bool bInTransaction;  // the session's transaction is still open
    };
    const Case aCases[] = {
        {"T in BT, dependent", 'T', false, true, 0, false},
        {"T in BT, independent", 'T', true, false, 5 + 19, true},
        {"A, dependent", 'A', false, true, 5, true},
        {"A, independent", 'A', true, false, 5 + 19, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ASSERT_EQ(run(m_other, "DELETE FROM t").failure(), nullptr);
        m_engine.setTransactionMode(c.cMode);
        if (c.cMode == 'T') {
            ASSERT_EQ(run(m_engine, "BT").failure(), nullptr);
        }
        ASSERT_EQ(run(m_engine, "INSERT INTO t VALUES (?)", keys(100, 5), true).failure(), nullptr);
        const Engine::ForcedFailures mapForced = {{6, {2801, "Row 7 was refused."}}};
        const Answer a =
            run(m_engine, "INSERT INTO t VALUES (?)", keys(1, 20), c.bIndependent, mapForced);
        if (c.bFails) {
            ASSERT_NE(a.failure(), nullptr);
            EXPECT_EQ(a.failure()->m_uErrorCode, 2801);
            EXPECT_EQ(a.failure()->m_uStatementNumber, 7u);
        } else {
            ASSERT_EQ(a.failure(), nullptr);
            EXPECT_EQ(a.aResults[0].m_uActivityCount, 19u);
            ASSERT_EQ(a.aFailedRows.size(), 1u);
            EXPECT_EQ(a.aFailedRows[0].m_uRow, 7u);
        }
        EXPECT_EQ(m_engine.inTransaction(), c.bInTransaction);
        EXPECT_EQ(rowsSeenBy(m_engine), c.nSeen);
        EXPECT_EQ(rowsSeenBy(m_other), 0);
        if (c.bInTransaction) {
            ASSERT_EQ(run(m_engine, c.cMode == 'T' ? "ET" : "COMMIT").failure(), nullptr);
        }
        EXPECT_EQ(rowsSeenBy(m_other), c.nSeen);
    }
}

// An Abort that comes once every statement of a request has run: it rolls back what the
// request leaves open (3110, nothing of it stays), but one whose own COMMIT or ET ended its
// transaction has nothing left to stop: the request answers as it ran and its rows stay.
TEST_F(EngineTransactions, AnAbortAfterTheRequestsOwnCommitComesTooLate) {
    struct Case {
        const char* sName;
        char cMode;
        bool bOpenBefore;  // 5 rows in a transaction first (ANSI mode)
        const char* sText;
        bool bAborted;        // the answer is 3110
        std::int64_t nKept;   // rows another session sees afterwards
    };
    const Case aCases[] = {
        {"A, the transaction's COMMIT alone", 'A', true, "COMMIT", false, 5},
        {"A, a row and its COMMIT", 'A', false, "INSERT INTO t VALUES (1); COMMIT", false, 1},
        {"T, BT, a row, ET", 'T', false, "BT; INSERT INTO t VALUES (1); ET", false, 1},
        {"A, a row", 'A', false, "INSERT INTO t VALUES (1)", true, 0},
        {"T, a row", 'T', false, "INSERT INTO t VALUES (1)", true, 0},
        {"A, a row after the COMMIT", 'A', false,
         "INSERT INTO t VALUES (1); COMMIT; INSERT INTO t VALUES (2)", true, 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ASSERT_EQ(run(m_other, "DELETE FROM t").failure(), nullptr);
        m_engine.setTransactionMode(c.cMode);
        if (c.bOpenBefore) {
            ASSERT_EQ(run(m_engine, "INSERT INTO t VALUES (?)", keys(100, 5), true).failure(),
                      nullptr);
        }
        Engine::Slowdown slow;
        slow.m_uEndMs = 60000;  // the Abort lands in it, after the last statement
        m_engine.resetAbort();
        m_engine.setSlowdown(slow);
        Answer a;
        {
            AbortLater abort(m_engine, 300ms);
            a = run(m_engine, c.sText);
        }
        m_engine.setSlowdown({});
        m_engine.resetAbort();
        const StatementResult* pFailure = a.failure();
        if (c.bAborted) {
            ASSERT_NE(pFailure, nullptr);
            EXPECT_EQ(pFailure->m_uErrorCode, testdb::kErrAborted);
        } else {
            EXPECT_EQ(pFailure, nullptr) << pFailure->m_uErrorCode << " " << pFailure->m_sErrorMessage;
        }
        EXPECT_FALSE(m_engine.inTransaction());
        EXPECT_EQ(rowsSeenBy(m_other), c.nKept);
    }
}

// In Quendral mode a BT inside BT ... ET nests: each ET ends its own BT, and only the one that
// matches the first BT commits; one ET more than there were BTs is refused with 3510.
TEST_F(EngineTransactions, NestedTransactionsCommitAtTheOutermostEnd) {
    struct Case {
        const char* sText;
        bool bStillOpen;         // the session's transaction is open afterwards
        std::int64_t nCommitted;  // rows another session sees
        std::uint16_t uFailure;   // the failing statement's code, 0: none
    };
    const Case aCases[] = {
        {"BT; INSERT INTO t VALUES (1); BT; INSERT INTO t VALUES (2); ET; INSERT INTO t VALUES (3)",
         true, 0, 0},
        {"BT; INSERT INTO t VALUES (1); BT; INSERT INTO t VALUES (2); ET; ET", false, 2, 0},
        {"BT; BT; BT; INSERT INTO t VALUES (1); ET; ET; ET", false, 1, 0},
        {"BT; INSERT INTO t VALUES (1); ET; ET", false, 1, 3510},
    };
    m_engine.setTransactionMode('T');
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sText);
        ASSERT_EQ(run(m_other, "DELETE FROM t").failure(), nullptr);
        const Answer a = run(m_engine, c.sText);
        const StatementResult* pFailure = a.failure();
        EXPECT_EQ(pFailure ? pFailure->m_uErrorCode : 0, c.uFailure);
        EXPECT_EQ(m_engine.inTransaction(), c.bStillOpen);
        EXPECT_EQ(rowsSeenBy(m_other), c.nCommitted);
        (void)run(m_engine, "ROLLBACK");
    }
}

// A procedure text whose commit an Abort stops is not stored, and the answer says so.
TEST_F(EngineTransactions, AProcedureWhoseCommitIsAbortedIsNotStored) {
    Engine::Slowdown slow;
    slow.m_uCommitMs = 60000;
    m_engine.setSlowdown(slow);
    StatementResult r;
    {
        AbortLater abort(m_engine, 300ms);
        r = m_engine.defineProcedure("CREATE PROCEDURE p1 () BEGIN END;");
    }
    m_engine.setSlowdown({});
    m_engine.resetAbort();
    ASSERT_TRUE(r.m_bFailed);
    EXPECT_EQ(r.m_uErrorCode, testdb::kErrAborted);
    const Answer shown = run(m_other, "SHOW PROCEDURE p1");
    ASSERT_NE(shown.failure(), nullptr);
    EXPECT_EQ(shown.failure()->m_uErrorCode, 3807);
    // defined again without an Abort, it is stored
    EXPECT_FALSE(m_engine.defineProcedure("CREATE PROCEDURE p1 () BEGIN END;").m_bFailed);
    EXPECT_EQ(run(m_other, "SHOW PROCEDURE p1").failure(), nullptr);
}

// A request that writes while another session's transaction holds the database's write lock
// (SQLite has one writer) waits for it as for a lock, also when its own transaction read
// first (SQLite answers that one busy at once): when the other ends within the lock wait, the
// request runs, unless its transaction read before the other committed: then what it read
// has changed, and it fails with 2631 at once; past the wait it fails with 2631; either
// failure ends its transaction. An Abort ends the wait with 3110.
TEST_F(EngineTransactions, AWriterWaitsForAnotherAsForALock) {
    struct Case {
        const char* sName;
        char cMode;
        bool bReadFirst;      // a request of the transaction read before (ANSI mode)
        bool bOtherEnds;      // the other commits 300 ms after the request began
        bool bAbort;          // an Abort comes 300 ms after the request began
        std::uint16_t uCode;  // 0: success
        const char* sText;    // the failure's text, when it is 2631
    };
    const Case aCases[] = {
        {"T, a request that reads, then writes", 'T', false, true, false, 0, nullptr},
        {"A, a transaction that read, the other commits", 'A', true, true, false, 2631,
         testdb::kReadChangedText},
        {"A, a transaction that read, past the wait", 'A', true, false, false, 2631,
         testdb::kLockWaitText},
        {"T, an Abort in the wait", 'T', false, false, true, testdb::kErrAborted, nullptr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        m_settings.m_uLockWaitMs = c.bOtherEnds || c.bAbort ? 60000 : 500;
        ASSERT_EQ(run(m_other, "DELETE FROM t").failure(), nullptr);
        m_engine.setTransactionMode(c.cMode);
        if (c.bReadFirst) {
            ASSERT_EQ(run(m_engine, "SELECT COUNT(*) FROM t").failure(), nullptr);
        }
        m_other.setTransactionMode('T');
        ASSERT_EQ(run(m_other, "BT; INSERT INTO t VALUES (1)").failure(), nullptr);
        std::thread ender([&] {
            std::this_thread::sleep_for(300ms);
            if (c.bOtherEnds) {
                EXPECT_EQ(run(m_other, "ET").failure(), nullptr);
            } else if (c.bAbort) {
                m_engine.abort();
            }
        });
        const Answer a = run(m_engine, "SELECT COUNT(*) FROM t; INSERT INTO t VALUES (2)");
        ender.join();
        m_engine.resetAbort();
        if (c.uCode == 0) {
            EXPECT_EQ(a.failure(), nullptr) << a.failure()->m_sErrorMessage;
        } else {
            ASSERT_NE(a.failure(), nullptr);
            EXPECT_EQ(a.failure()->m_uErrorCode, c.uCode) << a.failure()->m_sErrorMessage;
            if (c.sText != nullptr) {
                EXPECT_EQ(a.failure()->m_sErrorMessage, c.sText);
            }
            // the request's transaction has ended: it holds nothing
            EXPECT_FALSE(m_engine.inTransaction());
            if (!c.bOtherEnds) {
                ASSERT_EQ(run(m_other, "ET").failure(), nullptr);
            }
        }
        if (m_engine.inTransaction()) {
            ASSERT_EQ(run(m_engine, "COMMIT").failure(), nullptr);
        }
        EXPECT_EQ(rowsSeenBy(m_other), c.uCode == 0 ? 2 : 1);
    }
}

// A transaction reads some tables, another session then commits writes to some tables, and
// the transaction writes: it fails with 2631 exactly when a table it read was written since
// (the model: the two sets meet), whatever else was committed, by one commit or several, by
// rows or by a table's definition, also where it read through a view. Otherwise it goes on:
// what it read is as it was, what the others committed shows, its own write stands beside
// theirs (nothing is lost), in Quendral mode (BT) and in ANSI mode.
TEST_F(EngineTransactions, ATransactionFailsToWriteExactlyWhenATableItReadWasWrittenSince) {
    struct Case {
        const char* sName;
        std::vector<std::string> aRead;     // tables the transaction reads first
        std::vector<std::string> aWritten;  // tables the other session writes rows to
        bool bOneCommit;                    // the other's writes in one commit, else one each
        const char* sOtherDdl = nullptr;    // a definition the other commits after them
        const char* sDdlTable = nullptr;    // the table the definition writes
    };
    const Case aCases[] = {
        {"read t, u written", {"t"}, {"u"}, true},
        {"read t, t written", {"t"}, {"t"}, true},
        {"read t and u, u written", {"t", "u"}, {"u"}, true},
        {"read t, u and v written at once", {"t"}, {"u", "v"}, true},
        {"read t, t written before u", {"t"}, {"t", "u"}, false},
        {"read u, v written before u", {"u"}, {"v", "u"}, false},
        {"read the view over t, u written", {"tv"}, {"u"}, true},
        {"read the view over t, t written", {"tv"}, {"t"}, true},
        {"read t, a table made", {"t"}, {}, true, "CREATE TABLE w (k INTEGER)", "w"},
        {"read t, t altered", {"t"}, {}, true, "ALTER TABLE t ADD COLUMN extra INTEGER", "t"},
        {"read v, u dropped", {"v"}, {}, true, "DROP TABLE u", "u"},
        {"read u, u dropped", {"u"}, {}, true, "DROP TABLE u", "u"},
    };
    auto tablesOf = [](const std::vector<std::string>& aTables) {
        std::set<std::string> set;
        for (const std::string& s : aTables) {
            set.insert(s == "tv" ? "t" : s);  // the view reads t
        }
        return set;
    };
    for (const char cMode : {'T', 'A'}) {
        for (const Case& c : aCases) {
            SCOPED_TRACE(std::string(1, cMode) + ": " + c.sName);
            for (const char* sSetUp :
                 {"DROP TABLE IF EXISTS t", "DROP TABLE IF EXISTS u", "DROP TABLE IF EXISTS v",
                  "DROP TABLE IF EXISTS w", "DROP VIEW IF EXISTS tv", "CREATE TABLE t (k INTEGER)",
                  "CREATE TABLE u (k INTEGER)", "CREATE TABLE v (k INTEGER)",
                  "CREATE VIEW tv AS SELECT k FROM t", "INSERT INTO t VALUES (1)"}) {
                ASSERT_EQ(run(m_other, sSetUp).failure(), nullptr) << sSetUp;
            }
            std::set<std::string> setWritten(c.aWritten.begin(), c.aWritten.end());
            if (c.sDdlTable != nullptr) {
                setWritten.insert(c.sDdlTable);
            }
            const std::set<std::string> setRead = tablesOf(c.aRead);
            const bool bFails = std::ranges::any_of(
                setRead, [&](const std::string& s) { return setWritten.contains(s); });

            m_engine.setTransactionMode(cMode);
            if (cMode == 'T') {
                ASSERT_EQ(run(m_engine, "BT").failure(), nullptr);
            }
            std::map<std::string, std::int64_t> mapBefore;
            for (const std::string& sTable : c.aRead) {
                mapBefore[sTable] = count(m_engine, sTable);
            }
            std::string sOther;
            for (const std::string& sTable : c.aWritten) {
                sOther += "INSERT INTO " + sTable + " VALUES (5);";
                if (!c.bOneCommit) {
                    ASSERT_EQ(run(m_other, sOther).failure(), nullptr);
                    sOther.clear();
                }
            }
            if (!sOther.empty()) {
                ASSERT_EQ(run(m_other, sOther).failure(), nullptr);
            }
            if (c.sOtherDdl != nullptr) {
                ASSERT_EQ(run(m_other, c.sOtherDdl).failure(), nullptr);
            }
            // the transaction writes a table the other may have written too
            const Answer wrote = run(m_engine, "INSERT INTO v VALUES (9)");
            if (bFails) {
                ASSERT_NE(wrote.failure(), nullptr);
                EXPECT_EQ(wrote.failure()->m_uErrorCode, testdb::kErrDeadlock);
                EXPECT_EQ(wrote.failure()->m_sErrorMessage, testdb::kReadChangedText);
                EXPECT_FALSE(m_engine.inTransaction());
                EXPECT_EQ(count(m_other, "v"), setWritten.contains("v") ? 1 : 0);
                continue;
            }
            ASSERT_EQ(wrote.failure(), nullptr) << wrote.failure()->m_sErrorMessage;
            for (const std::string& sTable : c.aRead) {
                // as it was, but for the transaction's own row
                EXPECT_EQ(count(m_engine, sTable), mapBefore[sTable] + (sTable == "v" ? 1 : 0))
                    << sTable;
            }
            ASSERT_EQ(run(m_engine, cMode == 'T' ? "ET" : "COMMIT").failure(), nullptr);
            EXPECT_EQ(count(m_other, "v"), 1 + (setWritten.contains("v") ? 1 : 0));
            EXPECT_EQ(count(m_other, "t"), 1 + (setWritten.contains("t") ? 1 : 0));
        }
    }
}

// A request with a write that is no statement (a syntax error) fails with 3706 before any of
// it runs, also in a transaction whose snapshot others' commits made old (never 2631 for a
// write that cannot run); the failure ends the transaction in Quendral mode and keeps it in
// ANSI mode.
TEST_F(EngineTransactions, AMalformedWriteIsASyntaxErrorBeforeAnythingRuns) {
    const char* const asRequests[] = {
        "UPDATE t SET",
        "INSERT INTO t VALUES (1); UPDATE t SET",
        "INSERT INTO t VALUES (1); DELETE FROM t WHERE",
        "BT; INSERT INTO t VALUES (1); CREATE TABLE x (",
    };
    for (const char cMode : {'T', 'A'}) {
        for (const char* sRequest : asRequests) {
            SCOPED_TRACE(std::string(1, cMode) + ": " + sRequest);
            ASSERT_EQ(run(m_other, "DELETE FROM t").failure(), nullptr);
            m_engine.setTransactionMode(cMode);
            if (cMode == 'T') {
                ASSERT_EQ(run(m_engine, "BT").failure(), nullptr);
            }
            ASSERT_EQ(rowsSeenBy(m_engine), 0);
            ASSERT_EQ(run(m_other, "INSERT INTO t VALUES (5)").failure(), nullptr);
            const Answer a = run(m_engine, sRequest);
            ASSERT_NE(a.failure(), nullptr);
            EXPECT_EQ(a.failure()->m_uErrorCode, testdb::kErrSyntax)
                << a.failure()->m_sErrorMessage;
            EXPECT_EQ(m_engine.inTransaction(), cMode == 'A');
            // nothing of the request ran; the transaction reads as before, or anew once ended
            EXPECT_EQ(rowsSeenBy(m_engine), cMode == 'A' ? 0 : 1);
            if (m_engine.inTransaction()) {
                ASSERT_EQ(run(m_engine, "COMMIT").failure(), nullptr);
            }
            EXPECT_EQ(rowsSeenBy(m_other), 1);
        }
    }
}

// In ANSI mode, a request that writes while a large result of the session's transaction is
// still being read from the database (sent as the client asks for it): the transaction does
// not begin again for the write lock, so the result reads on to its last row.
TEST_F(EngineTransactions, AWriteLeavesAResultStillBeingReadWhole) {
    m_settings.m_uStreamAfterRows = 10;
    ASSERT_EQ(run(m_other, "INSERT INTO t VALUES (?)", keys(1, 100), true).failure(), nullptr);
    m_engine.setTransactionMode('A');
    const Answer read = run(m_engine, "SELECT k FROM t ORDER BY k");
    ASSERT_EQ(read.failure(), nullptr);
    ASSERT_EQ(read.aResults.size(), 1u);
    const std::shared_ptr<testdb::RowCursor> pCursor = read.aResults[0].m_pCursor;
    ASSERT_TRUE(pCursor) << "the result is not read as it is sent";
    ASSERT_TRUE(pCursor->next());
    EXPECT_EQ(run(m_engine, "INSERT INTO t VALUES (1000)").failure(), nullptr);
    int nRows = 1;
    while (pCursor->next()) {
        ++nRows;
    }
    EXPECT_FALSE(pCursor->failed()) << pCursor->errorMessage();
    EXPECT_EQ(nRows, 100);
    ASSERT_EQ(run(m_engine, "COMMIT").failure(), nullptr);
    EXPECT_EQ(rowsSeenBy(m_other), 101);
}

// Sessions that open a new database file at the same moment all set it up: the switch to WAL
// that SQLite answers busy for all but one of them is tried again, not a failed logon.
TEST(EngineOpen, SessionsThatOpenANewFileAtOnceAllSetItUp) {
    constexpr int kSessions = 8;
    constexpr int kRounds = 20;
    testdb::Settings settings;
    std::atomic<bool> bStopping{false};
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        const std::string sFile =
            (std::filesystem::path(::testing::TempDir()) /
             ("engine_open_" + std::to_string(::getpid()) + "_" + std::to_string(nRound) + ".db"))
                .string();
        std::vector<std::unique_ptr<Engine>> aEngines;
        for (int i = 0; i < kSessions; ++i)
            aEngines.push_back(std::make_unique<Engine>(settings, bStopping));
        std::vector<std::string> aFailures(kSessions);
        std::atomic<int> nReady{0};
        std::vector<std::thread> aThreads;
        for (int i = 0; i < kSessions; ++i) {
            aThreads.emplace_back([&, i] {
                ++nReady;
                while (nReady < kSessions)
                    std::this_thread::yield();
                if (auto opened = aEngines[static_cast<std::size_t>(i)]->open(sFile); !opened)
                    aFailures[static_cast<std::size_t>(i)] = opened.error();
            });
        }
        for (auto& t : aThreads)
            t.join();
        aEngines.clear();
        for (const char* pcSuffix : {"", "-wal", "-shm"})
            std::filesystem::remove(sFile + pcSuffix);
        for (int i = 0; i < kSessions; ++i)
            ASSERT_EQ(aFailures[static_cast<std::size_t>(i)], "")
                << "round " << nRound << ", session " << i;
    }
}

}  // namespace
