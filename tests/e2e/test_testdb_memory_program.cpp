// The quendral-testdb program over a long run of connections: thousands of cycles of
// connect, a few requests and close, from several threads at once, with a mix of queries,
// batches, large results cancelled or left open at the close, an Abort of a running
// request, bulk loads and bulk exports. Whatever a connection or a request leaves behind
// in the server shows as resident memory that grows with the number of cycles; once the
// connections have closed the server is back to about what it held after the first few
// hundred. And connections that stay open over rounds of such requests, with large values:
// between the rounds the server holds what it held after the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/testdb_process.h"
#include "support/HostSession.h"
#include "support/TestParams.h"

namespace {

using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

constexpr const char* kUser = "soakuser";
constexpr const char* kPassword = "Soak-Pass-41";
constexpr int kThreads = 16;              // each has a table of its own
constexpr std::uint32_t kBigRows = 1500;  // above stream_after_rows: sent from a cursor

// What one cycle does after its connect.
enum class Kind { Query, Batch, Cancelled, Aborted, BulkFill, BulkDrain, Count };

Kind kindOfCycle(int nCycle) {
    switch (nCycle % 40) {
        case 4:
            return Kind::Aborted;
        case 11:
            return Kind::BulkFill;
        case 19:
            return Kind::BulkDrain;
        default:
            break;
    }
    static constexpr std::array<Kind, 4> aMix{Kind::Query, Kind::Batch, Kind::Query,
                                              Kind::Cancelled};
    return aMix[static_cast<std::size_t>(nCycle) % aMix.size()];
}

// The server's resident memory in kB (VmRSS of /proc/PID/status); 0 when it cannot be read.
long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string sLine; std::getline(in, sLine);) {
        if (sLine.rfind("VmRSS:", 0) == 0)
            return std::stol(sLine.substr(6));
    }
    return 0;
}

class TestdbMemoryProgram : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitized build: the server's allocator is the sanitizer's, which holds "
                        "freed memory back in quarantine and never returns its shadow memory, so "
                        "resident memory does not tell what the server leaves behind";
#endif
        m_sConfig = std::string(QSQL_BINARY_DIR) + "/e2e_testdb_memory_" +
                    std::to_string(getpid()) + ".config";
        std::ofstream(m_sConfig) << nlohmann::json{
            {"config", {{"AMPCount", 2}}},
            {"drain_block_rows", 40}}.dump();
        m_server = std::make_unique<e2e::ServerProcess>(std::vector<std::string>{
            "--user", std::string(kUser) + ":" + kPassword, "--config", m_sConfig});
        ASSERT_NE(m_server->dbsPort(), 0u);
        m_sParams = testsupport::TestParams()
                        .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
                        .logon(kUser, kPassword)
                        .json();
        HostSession h(m_sParams);
        ASSERT_TRUE(h.connected()) << h.error();
        ASSERT_EQ(h.run("CREATE TABLE big (a INTEGER, b VARCHAR(20))").sError, "");
        ASSERT_EQ(h.run("INSERT INTO big WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 "
                        "FROM c WHERE k < " +
                        std::to_string(kBigRows) + ") SELECT k, 'v' || k FROM c")
                      .sError,
                  "");
        for (int t = 0; t < kThreads; ++t)
            ASSERT_EQ(
                h.run("CREATE TABLE t" + std::to_string(t) + " (a INTEGER, b VARCHAR(20))").sError,
                "");
    }
    void TearDown() override {
        m_server.reset();
        std::error_code ec;
        std::filesystem::remove(m_sConfig, ec);
    }

    static std::vector<std::uint8_t> rows(int nRows, int nFirst) {
        HostBindBuffer b;
        for (int k = 0; k < nRows; ++k)
            b.row({HostValue::integer(nFirst + k), HostValue::text("r" + std::to_string(k))});
        return b.bytes();
    }

    // One cycle: connect, the requests of its kind, close. The kinds whose requests all
    // succeeded are counted; a write may lose a race for the database file with another
    // thread's.
    void cycle(int nThread, int nCycle) {
        HostSession h(m_sParams);
        if (!h.connected()) {
            const std::lock_guard lock(m_mutexError);
            ++m_nConnectFailures;
            m_sConnectError = h.error();
            return;
        }
        const std::string sTable = "t" + std::to_string(nThread);
        const Kind kind = kindOfCycle(nCycle);
        bool bOk = true;
        auto ok = [&](const HostSession::Outcome& out) {
            bOk = bOk && out.sError.empty();
            return out;
        };
        switch (kind) {
            case Kind::Query:
                ok(h.run("SELECT 1, 'x'"));
                ok(h.run("SELECT a, b FROM big WHERE a <= 25"));
                break;
            case Kind::Batch:
                ok(h.run("INSERT INTO " + sTable + " VALUES (?, ?)", rows(12, nCycle)));
                ok(h.run("DELETE FROM " + sTable));
                break;
            case Kind::Cancelled: {
                // read in part and closed: the rest of the response is cancelled
                std::string sError;
                std::uint64_t uRows = h.open("SELECT a, b FROM big", sError);
                HostSession::Outcome part;
                bOk =
                    sError.empty() && h.read(uRows, part, 1).empty() && h.closeRows(uRows).empty();
                // read in part and left open: the connection closes with it held
                uRows = h.open("SELECT b, a FROM big", sError);
                bOk = bOk && sError.empty() && h.read(uRows, part, 1).empty();
                break;
            }
            case Kind::Aborted: {
                // the Abort comes while the request runs, or before it (then it runs out)
                std::thread canceller([&h] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    h.cancel();
                });
                (void)h.run("SELECT sleep(150)");
                canceller.join();
                ok(h.run("SELECT 2"));
                break;
            }
            case Kind::BulkFill: {
                const std::string sFill =
                    "f" + std::to_string(nThread) + "_" + std::to_string(nCycle);
                ok(h.run("CREATE TABLE " + sFill + " (a INTEGER, b VARCHAR(20))"));
                ok(h.run("{fn quendral_require_bulkfill}INSERT INTO " + sFill + " VALUES (?, ?)",
                         rows(30, 0)));
                (void)h.run("DROP TABLE " + sFill);
                break;
            }
            case Kind::BulkDrain: {
                const auto out =
                    ok(h.run("{fn quendral_require_bulkdrain}SELECT a, b FROM big WHERE a <= 200 "
                             "ORDER BY a"));
                bOk = bOk && out.aRows.size() == 200;
                break;
            }
            case Kind::Count:
                break;
        }
        if (bOk)
            ++m_anSucceeded[static_cast<std::size_t>(kind)];
    }

    // nCycles cycles over nThreads threads (at most kThreads), numbered on from nFirst.
    void runCycles(int nFirst, int nCycles, int nThreads = kThreads) {
        std::vector<std::thread> aThreads;
        for (int t = 0; t < nThreads; ++t) {
            aThreads.emplace_back([this, t, nFirst, nCycles, nThreads] {
                for (int i = t; i < nCycles; i += nThreads)
                    cycle(t, nFirst + i);
            });
        }
        for (auto& th : aThreads)
            th.join();
    }

    // The server's resident memory once the connections are gone: the least of what it
    // shows over a few seconds, as the sessions' threads end and their memory is freed.
    long settledResidentKb() const {
        long nLeast = residentKb(m_server->pid());
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            nLeast = std::min(nLeast, residentKb(m_server->pid()));
        }
        return nLeast;
    }

    std::string m_sConfig;
    std::unique_ptr<e2e::ServerProcess> m_server;
    std::string m_sParams;
    std::mutex m_mutexError;
    int m_nConnectFailures = 0;  // guarded by m_mutexError, as is the last one's error
    std::string m_sConnectError;
    std::array<std::atomic<int>, static_cast<std::size_t>(Kind::Count)> m_anSucceeded{};
};

TEST_F(TestdbMemoryProgram, ThousandsOfConnectionsLeaveNothingBehind) {
    // about 10 kB a connection left behind is 12 MB over the measured cycles
    constexpr int kWarmUp = 250;
    constexpr int kMeasured = 1250;
    constexpr long kMostGrowthKb = 3 * 1024;

    runCycles(0, kWarmUp, 8);
    const long nAfterWarmUp = settledResidentKb();
    ASSERT_GT(nAfterWarmUp, 0) << "the server's resident memory cannot be read";
    runCycles(kWarmUp, kMeasured, 8);
    const long nAtEnd = settledResidentKb();

    EXPECT_EQ(m_nConnectFailures, 0) << m_sConnectError;
    for (std::size_t k = 0; k < m_anSucceeded.size(); ++k)
        EXPECT_GT(m_anSucceeded[k], 0) << "no cycle of kind " << k << " succeeded";
    EXPECT_LT(nAtEnd - nAfterWarmUp, kMostGrowthKb)
        << "resident memory after " << kWarmUp << " cycles: " << nAfterWarmUp << " kB, after "
        << kWarmUp + kMeasured << ": " << nAtEnd << " kB";
}

TEST_F(TestdbMemoryProgram, MemoryOfConnectionsThatRanAtOnceIsGivenBack) {
    // One connection at a time first, then many at once: the memory the allocator took
    // for them (held back for reuse by each thread it served) goes back to the system once
    // they have all closed. Kept, it was over 4 MB after this run.
    constexpr long kMostKeptKb = 1536;

    runCycles(0, 40, 1);
    const long nBefore = settledResidentKb();
    ASSERT_GT(nBefore, 0) << "the server's resident memory cannot be read";
    runCycles(40, 640, kThreads);
    const long nAfter = settledResidentKb();

    EXPECT_EQ(m_nConnectFailures, 0) << m_sConnectError;
    EXPECT_LT(nAfter - nBefore, kMostKeptKb)
        << "resident memory before the connections: " << nBefore
        << " kB, once they closed: " << nAfter << " kB";
}

// Connections that stay open for the whole run (kThreads of them), each running rounds of
// requests: queries, batches, results read in part and closed, an Abort of a running
// request, and values of 1 to 2 MB stored, read back and deleted. The first round runs the
// large values one connection at a time; the rounds after it all at once, as a long run
// meets such moments now and then. What a connection keeps between its requests (the
// database's page cache, memory the allocator held back from the values) shows as resident
// memory that grows with the rounds, so the server's memory is measured between them, while
// the connections are open and idle: after the first round it stays where it was.
TEST_F(TestdbMemoryProgram, LongLivedConnectionsKeepTheirMemoryFlat) {
    constexpr int kRounds = 4;
    constexpr long kMostGrowthKb = 3 * 1024;
    std::mutex mutexRound;
    std::condition_variable cvRound;
    int nRound = 0;     // the round the connections may run (0: none yet)
    int nDone = 0;      // connections done with the current round
    int nFailures = 0;  // requests that failed where none should
    std::string sFailure;
    std::mutex mutexOneAtATime;  // the first round's large values, one connection at a time

    const auto oneRound = [&](HostSession& h, int nThread, int nThisRound) {
        const std::string sTable = "t" + std::to_string(nThread);
        const std::string sLobs = "l" + std::to_string(nThread);
        std::vector<std::string> aErrors;
        const auto ok = [&](const HostSession::Outcome& out) {
            if (!out.sError.empty())
                aErrors.push_back(out.sError.substr(0, out.sError.find('\n')));
        };
        for (int n = 0; n < 40; ++n) {
            ok(h.run("SELECT a, b FROM big WHERE a <= " + std::to_string(25 + n)));
            ok(h.run("INSERT INTO " + sTable + " VALUES (?, ?)", rows(12, n)));
            ok(h.run("DELETE FROM " + sTable));
        }
        std::string sError;
        const std::uint64_t uRows = h.open("SELECT a, b FROM big", sError);
        HostSession::Outcome part;
        if (!sError.empty() || !h.read(uRows, part, 1).empty() || !h.closeRows(uRows).empty())
            aErrors.push_back("a result read in part: " + sError);
        {
            std::thread canceller([&h] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                h.cancel();
            });
            (void)h.run("SELECT sleep(2000)");
            canceller.join();
        }
        std::unique_lock oneAtATime(mutexOneAtATime, std::defer_lock);
        if (nThisRound == 1)
            oneAtATime.lock();
        for (int k = 0; k < 2; ++k) {
            HostBindBuffer b;
            b.row({HostValue::integer(k),
                   HostValue::text(std::string(1000000 + 500000 * k + nThread * 1000,
                                               static_cast<char>('a' + k)))});
            ok(h.run("INSERT INTO " + sLobs + " VALUES (?, ?)", b.bytes()));
        }
        const auto lobs = h.run("SELECT a, c FROM " + sLobs + " ORDER BY a");
        ok(lobs);
        if (lobs.aRows.size() != 2)
            aErrors.push_back("the large values did not come back");
        ok(h.run("DELETE FROM " + sLobs));
        if (!aErrors.empty()) {
            const std::lock_guard lock(mutexRound);
            nFailures += static_cast<int>(aErrors.size());
            sFailure = aErrors.front();
        }
    };

    std::vector<std::thread> aThreads;
    for (int t = 0; t < kThreads; ++t) {
        aThreads.emplace_back([&, t] {
            HostSession h(m_sParams);
            if (h.connected())
                (void)h.run("CREATE TABLE l" + std::to_string(t) + " (a INTEGER, c CLOB)");
            for (int r = 1; r <= kRounds; ++r) {
                {
                    std::unique_lock lock(mutexRound);
                    cvRound.wait(lock, [&] { return nRound >= r; });
                }
                if (h.connected())
                    oneRound(h, t, r);
                const std::lock_guard lock(mutexRound);
                ++nDone;
                cvRound.notify_all();
            }
            // the connection closes once every round has been measured
            std::unique_lock lock(mutexRound);
            cvRound.wait(lock, [&] { return nRound > kRounds; });
        });
    }
    std::vector<long> anQuietKb;
    for (int r = 1; r <= kRounds; ++r) {
        {
            const std::lock_guard lock(mutexRound);
            nRound = r;
            nDone = 0;
        }
        cvRound.notify_all();
        std::unique_lock lock(mutexRound);
        cvRound.wait(lock, [&] { return nDone == kThreads; });
        lock.unlock();
        anQuietKb.push_back(settledResidentKb());
    }
    {
        const std::lock_guard lock(mutexRound);
        nRound = kRounds + 1;
    }
    cvRound.notify_all();
    for (auto& th : aThreads)
        th.join();

    EXPECT_EQ(nFailures, 0) << sFailure;
    ASSERT_GT(anQuietKb.front(), 0) << "the server's resident memory cannot be read";
    for (std::size_t r = 1; r < anQuietKb.size(); ++r) {
        EXPECT_LT(anQuietKb[r] - anQuietKb.front(), kMostGrowthKb)
            << "resident memory with the connections open after round 1: " << anQuietKb.front()
            << " kB, after round " << r + 1 << ": " << anQuietKb[r] << " kB";
    }
}

}  // namespace
