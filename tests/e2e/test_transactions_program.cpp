// Transactions of two sessions against the quendral-testdb program, through the driver with
// automatic commit off, in Quendral and ANSI mode. They are kept apart as serializable ones:
// - of two that read a counter and then write it, one fails with 2631 and its transaction
//   ends; never both answered OK with one update lost, whether the second writes after the
//   first committed or while the first holds the lock;
// - what a transaction read stays what it was until it ends, also once it wrote;
// - a commit of a table a transaction did not read leaves it free to write;
// - two sessions that read and then write at once both end well within the lock wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using platform::sql::Conn;
using platform::sql::Value;

// The answer of one call: its error text, empty when it succeeded.
struct Outcome {
    std::string sError;
    int code() const { return quendralsql::getErrorCode(std::string_view(sError)); }
};

class Transactions : public RequestsProgram {
protected:
    // A session of the mode (QUEN or ANSI) with automatic commit off: its requests form one
    // transaction until it commits.
    std::shared_ptr<Conn> session(const char* sMode) {
        if (!m_db) {
            m_conn = connect({{"tmode", sMode}});
        }
        auto conn = m_db->Conn(platform::Context::background());
        EXPECT_TRUE(conn) << conn.error().text();
        if (!conn) {
            return nullptr;
        }
        EXPECT_EQ(run(**conn, "{fn quendral_autocommit_off}").sError, "");
        return *conn;
    }
    // A session of the mode whose every request commits itself.
    std::shared_ptr<Conn> autoCommitted() {
        auto conn = m_db->Conn(platform::Context::background());
        EXPECT_TRUE(conn) << conn.error().text();
        return conn ? *conn : nullptr;
    }

    static Outcome run(Conn& conn, const std::string& sSQL) {
        auto r = conn.ExecContext(platform::Context::background(), sSQL);
        return {r ? std::string() : r.error().text()};
    }
    // The counter as the session reads it; nullopt (and the failure) when the read failed.
    static std::optional<std::int64_t> read(Conn& conn, const std::string& sTable) {
        auto rows = conn.QueryContext(platform::Context::background(), "SELECT n FROM " + sTable);
        EXPECT_TRUE(rows) << rows.error().text();
        if (!rows) {
            return std::nullopt;
        }
        const auto got = readAll(**rows);
        (void)(*rows)->Close();
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1) {
            return std::nullopt;
        }
        return std::stoll(text(got[0][0]));
    }
    static Outcome write(Conn& conn, const std::string& sTable, std::int64_t n) {
        return run(conn, "UPDATE " + sTable + " SET n = " + std::to_string(n));
    }
    static Outcome commit(Conn& conn) { return run(conn, "{fn quendral_commit}"); }

    // A table holding the counter 0, committed.
    void counterTable(const std::string& sTable) {
        auto conn = autoCommitted();
        ASSERT_TRUE(conn);
        ASSERT_EQ(run(*conn, "CREATE TABLE " + sTable + " (n INTEGER)").sError, "");
        ASSERT_EQ(run(*conn, "INSERT INTO " + sTable + " VALUES (0)").sError, "");
    }
    // The counter as committed.
    std::optional<std::int64_t> committed(const std::string& sTable) {
        auto conn = autoCommitted();
        return conn ? read(*conn, sTable) : std::nullopt;
    }
};

// Two sessions read the counter (0) and write it + 1. The second one to write fails with
// 2631, whether it writes after the first committed or while the first holds the lock (it
// waits, and fails once the first commits); its transaction has ended: a read after it sees
// the first's update. The counter ends at 1 and the first's commit stands.
TEST_F(Transactions, OfTwoThatReadAndWriteTheSameCounterOneFails) {
    struct Case {
        const char* sName;
        const char* sMode;
        bool bWhileHeld;  // B writes while A holds the lock (else after A committed)
    };
    const Case aCases[] = {
        {"QUEN, B writes after A committed", "QUEN", false},
        {"QUEN, B writes while A holds the lock", "QUEN", true},
        {"ANSI, B writes after A committed", "ANSI", false},
        {"ANSI, B writes while A holds the lock", "ANSI", true},
    };
    int nCase = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        restart(nlohmann::json::object());
        m_db.reset();
        auto a = session(c.sMode);
        auto b = session(c.sMode);
        ASSERT_TRUE(a && b);
        const std::string sTable = "counter" + std::to_string(++nCase);
        counterTable(sTable);
        ASSERT_EQ(read(*a, sTable), 0);
        ASSERT_EQ(read(*b, sTable), 0);
        ASSERT_EQ(write(*a, sTable, 1).sError, "");
        Outcome bWrote;
        if (c.bWhileHeld) {
            auto pending = std::async(std::launch::async, [&] { return write(*b, sTable, 1); });
            // B's write has reached the server (it waits for A's lock) before A commits
            EXPECT_TRUE(awaitStarts("UPDATE " + sTable, 2));
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(commit(*a).sError, "");
            bWrote = pending.get();
        } else {
            EXPECT_EQ(commit(*a).sError, "");
            bWrote = write(*b, sTable, 1);
        }
        EXPECT_EQ(bWrote.code(), 2631) << bWrote.sError;
        // B's transaction ended with its failure: it reads anew
        EXPECT_EQ(read(*b, sTable), 1);
        EXPECT_EQ(commit(*b).sError, "");
        EXPECT_EQ(committed(sTable), 1);
        a.reset();
        b.reset();
    }
}

// A transaction reads the counter (0) and another session commits 5 in it: the transaction
// reads 0 again. When the other commits before the transaction writes, the transaction's
// write elsewhere fails with 2631 (what it read changed), and once it has ended it reads 5.
// When the transaction writes first, the other waits for its lock, the transaction still
// reads 0 after its write, and once it commits the other's 5 goes in.
TEST_F(Transactions, WhatATransactionReadStaysUntilItEnds) {
    struct Case {
        const char* sName;
        const char* sMode;
        bool bWritesFirst;  // the transaction writes elsewhere before the other session writes
    };
    const Case aCases[] = {
        {"QUEN, the other commits first", "QUEN", false},
        {"QUEN, the transaction writes first", "QUEN", true},
        {"ANSI, the other commits first", "ANSI", false},
        {"ANSI, the transaction writes first", "ANSI", true},
    };
    int nCase = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        restart(nlohmann::json::object());
        m_db.reset();
        auto tx = session(c.sMode);
        ASSERT_TRUE(tx);
        auto other = autoCommitted();
        ASSERT_TRUE(other);
        const std::string sTable = "seen" + std::to_string(++nCase);
        const std::string sElsewhere = "elsewhere" + std::to_string(nCase);
        counterTable(sTable);
        ASSERT_EQ(run(*other, "CREATE TABLE " + sElsewhere + " (k INTEGER)").sError, "");
        ASSERT_EQ(read(*tx, sTable), 0);
        if (c.bWritesFirst) {
            ASSERT_EQ(run(*tx, "INSERT INTO " + sElsewhere + " VALUES (1)").sError, "");
            auto pending = std::async(std::launch::async, [&] { return write(*other, sTable, 5); });
            EXPECT_TRUE(awaitStarts("UPDATE " + sTable, 1));
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(read(*tx, sTable), 0);
            EXPECT_EQ(commit(*tx).sError, "");
            EXPECT_EQ(pending.get().sError, "");
        } else {
            ASSERT_EQ(write(*other, sTable, 5).sError, "");
            EXPECT_EQ(read(*tx, sTable), 0);
            const Outcome wrote = run(*tx, "INSERT INTO " + sElsewhere + " VALUES (1)");
            EXPECT_EQ(wrote.code(), 2631) << wrote.sError;
            EXPECT_EQ(read(*tx, sTable), 5);
            EXPECT_EQ(commit(*tx).sError, "");
        }
        EXPECT_EQ(committed(sTable), 5);
        tx.reset();
        other.reset();
    }
}

// A transaction reads the counter (0); another session commits a table the transaction did
// not read. The transaction then writes the counter + 1 and commits: what it read had not
// changed, so nothing of either is lost (the counter 1, the other table its 5).
TEST_F(Transactions, ACommitOfATableTheTransactionDidNotReadLetsItWrite) {
    for (const char* sMode : {"QUEN", "ANSI"}) {
        SCOPED_TRACE(sMode);
        restart(nlohmann::json::object());
        m_db.reset();
        auto tx = session(sMode);
        ASSERT_TRUE(tx);
        auto other = autoCommitted();
        ASSERT_TRUE(other);
        counterTable("mine");
        counterTable("theirs");
        const std::optional<std::int64_t> n = read(*tx, "mine");
        ASSERT_EQ(n, 0);
        ASSERT_EQ(write(*other, "theirs", 5).sError, "");
        EXPECT_EQ(write(*tx, "mine", *n + 1).sError, "");
        EXPECT_EQ(read(*tx, "theirs"), 5);
        EXPECT_EQ(commit(*tx).sError, "");
        EXPECT_EQ(committed("mine"), 1);
        EXPECT_EQ(committed("theirs"), 5);
    }
}

// Two sessions each read the counter and then write it + 1 and commit, at the same moment:
// one commits, the other fails with 2631, and both have their answers well within the lock
// wait (neither waits for the other past it).
TEST_F(Transactions, TwoThatReadThenWriteAtOnceEndWithinTheLockWait) {
    constexpr int kLockWaitMs = 30000;
    for (const char* sMode : {"QUEN", "ANSI"}) {
        SCOPED_TRACE(sMode);
        restart({{"lock_wait_ms", kLockWaitMs}});
        m_db.reset();
        std::shared_ptr<Conn> aSessions[] = {session(sMode), session(sMode)};
        ASSERT_TRUE(aSessions[0] && aSessions[1]);
        counterTable("together");
        std::latch allRead(2);
        auto readThenWrite = [&](Conn& conn) {
            const std::optional<std::int64_t> n = read(conn, "together");
            allRead.arrive_and_wait();
            Outcome o = write(conn, "together", n.value_or(-1) + 1);
            if (o.sError.empty()) {
                o = commit(conn);
            }
            return o;
        };
        const auto tStart = std::chrono::steady_clock::now();
        auto first = std::async(std::launch::async, readThenWrite, std::ref(*aSessions[0]));
        auto second = std::async(std::launch::async, readThenWrite, std::ref(*aSessions[1]));
        const Outcome o1 = first.get();
        const Outcome o2 = second.get();
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(kLockWaitMs));
        EXPECT_NE(o1.sError.empty(), o2.sError.empty()) << o1.sError << " / " << o2.sError;
        EXPECT_EQ((o1.sError.empty() ? o2 : o1).code(), 2631) << o1.sError << " / " << o2.sError;
        EXPECT_EQ(committed("together"), 1);
    }
}

}  // namespace

// Two transactions that have read nothing each write the counter + 1: the second waits for the
// first's lock and, once the first commits, runs (it has no snapshot that could be stale).
TEST_F(Transactions, TransactionsThatOnlyWriteWaitForEachOtherAndBothRun) {
    for (const char* sMode : {"QUEN", "ANSI"}) {
        SCOPED_TRACE(sMode);
        restart(nlohmann::json::object());
        m_db.reset();
        auto a = session(sMode);
        auto b = session(sMode);
        ASSERT_TRUE(a && b);
        counterTable("blind");
        ASSERT_EQ(run(*a, "UPDATE blind SET n = n + 1").sError, "");
        auto pending = std::async(std::launch::async, [&] { return run(*b, "UPDATE blind SET n = n + 1"); });
        EXPECT_TRUE(awaitStarts("UPDATE blind", 2));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(commit(*a).sError, "");
        EXPECT_EQ(pending.get().sError, "");
        EXPECT_EQ(commit(*b).sError, "");
        EXPECT_EQ(committed("blind"), 2);
    }
}

// A transaction reads the counter (0) and another session commits 5 in it; then the
// transaction runs a statement that only reads, or one the database refuses (a write that is
// no statement included): it is answered as it is alone (never 2631 for a write that is not
// one). A success keeps the transaction
// and what it read; a failure ends it in Quendral mode and keeps it in ANSI mode, as always.
TEST_F(Transactions, AStatementThatDoesNotWriteNeverFailsForWhatOthersCommitted) {
    const char* const asStatements[] = {
        "EXPLAIN SELECT n FROM kept",
        "(SELECT n FROM kept)",
        "LOCK TABLE kept FOR ACCESS SELECT n FROM kept",
        "WITH c AS (SELECT 1 AS v) SELECT n FROM kept, c",
        // a write that is no statement: the syntax error, before anything runs
        "UPDATE kept SET",
        "INSERT INTO kept (n) VALUES (1",
        "UPDATE kept SET n = 7; DELETE FROM kept WHERE",
    };
    for (const char* sMode : {"QUEN", "ANSI"}) {
        for (const char* sStmt : asStatements) {
            SCOPED_TRACE(std::string(sMode) + ": " + sStmt);
            restart(nlohmann::json::object());
            m_db.reset();
            auto tx = session(sMode);
            ASSERT_TRUE(tx);
            auto other = autoCommitted();
            ASSERT_TRUE(other);
            counterTable("kept");
            const Outcome alone = run(*other, sStmt);
            ASSERT_EQ(read(*tx, "kept"), 0);
            ASSERT_EQ(write(*other, "kept", 5).sError, "");
            const Outcome got = run(*tx, sStmt);
            EXPECT_NE(got.code(), 2631) << got.sError;
            EXPECT_EQ(got.code(), alone.code()) << got.sError << " / alone: " << alone.sError;
            const bool bEnded = !got.sError.empty() && std::string(sMode) == "QUEN";
            EXPECT_EQ(read(*tx, "kept"), bEnded ? 5 : 0);
            EXPECT_EQ(commit(*tx).sError, "");
        }
    }
}
