// The host interface used from many threads at once against quendral-testdb: many
// connections from many threads, cancels racing fetches, closes of a connection racing its
// request, and closes of a result racing its fetches. Every call must end with a result or
// a clear error, never a crash, a hang or a leaked handle; the build with
// QSQL_SANITIZE=thread runs the same tests to find the data races behind them. Calls on one
// rows handle from several threads take their turn: each answers as it would in some order
// of them.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql.h"
#include "support/HostTestdb.h"
#include "support/StalledStdout.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::blockedWritingStdout;
using testsupport::StalledStdout;

constexpr const char* kUser = "raceuser";
constexpr const char* kPassword = "Race-Pass-19";
constexpr int kRowCount = 3000;

// The rows 1..kRowCount, in more than one reply.
const std::string kManyRows =
    "WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < " +
    std::to_string(kRowCount) + ") SELECT k FROM c";

using testsupport::takeHostError;

struct Opened {
    std::optional<std::string> err;
    std::uint64_t uHandle = 0;
};

Opened connect(const std::string& sParams) {
    char* pcError = nullptr;
    Opened o;
    std::string sVersion = "racetest";
    std::string sCopy = sParams;
    goCreateConnection(0, sVersion.data(), sCopy.data(), &pcError, &o.uHandle);
    o.err = takeHostError(pcError);
    return o;
}

std::optional<std::string> closeConnection(std::uint64_t uConn) {
    char* pcError = nullptr;
    goCloseConnection(0, uConn, &pcError);
    return takeHostError(pcError);
}

std::optional<std::string> cancel(std::uint64_t uConn) {
    char* pcError = nullptr;
    goCancelRequest(0, uConn, &pcError);
    return takeHostError(pcError);
}

Opened createRows(std::uint64_t uConn, const std::string& sText) {
    char* pcError = nullptr;
    Opened o;
    std::string sCopy = sText;
    char acBind[] = {'Z'};
    goCreateRows(0, uConn, sCopy.data(), 1, acBind, &pcError, &o.uHandle);
    o.err = takeHostError(pcError);
    return o;
}

std::optional<std::string> closeRows(std::uint64_t uRows) {
    char* pcError = nullptr;
    goCloseRows(0, uRows, &pcError);
    return takeHostError(pcError);
}

// One fetch: an error, a row, or the end (neither).
struct Fetched {
    std::optional<std::string> err;
    bool bRow = false;
};

Fetched fetch(std::uint64_t uRows, std::uint64_t uLog = 0) {
    char* pcError = nullptr;
    std::int32_t nBytes = -1;
    void* pRow = nullptr;
    goFetchRow(uLog, uRows, &pcError, &nBytes, &pRow);
    Fetched f;
    f.err = takeHostError(pcError);
    if (pRow != nullptr) {
        f.bRow = true;
        goFreePointer(0, pRow);
    }
    return f;
}

// Fetches to the end or the first error: the rows read and that error.
struct Drained {
    int nRows = 0;
    std::optional<std::string> err;
};

Drained drain(std::uint64_t uRows) {
    Drained d;
    for (;;) {
        Fetched f = fetch(uRows);
        if (f.err) {
            d.err = f.err;
            return d;
        }
        if (!f.bRow)
            return d;
        ++d.nRows;
    }
}

// goNextResult's answer: 'Y', 'N' or an error.
struct Moved {
    std::optional<std::string> err;
    char cAvail = '?';
};

Moved nextResult(std::uint64_t uRows) {
    char* pcError = nullptr;
    Moved m;
    goNextResult(0, uRows, &pcError, &m.cAvail);
    m.err = takeHostError(pcError);
    return m;
}

// The integer of a row buffer of one INTEGER or BIGINT column; none for another buffer.
std::optional<std::int64_t> rowInteger(const std::uint8_t* p, std::int32_t nBytes) {
    const int nWidth = nBytes == 6 && p[0] == 'I' ? 4 : nBytes == 10 && p[0] == 'L' ? 8 : 0;
    if (nWidth == 0 || p[nBytes - 1] != 'Z')
        return std::nullopt;
    std::uint64_t u = 0;
    for (int i = 1; i <= nWidth; ++i)
        u = (u << 8) | p[i];
    return nWidth == 4 ? std::int64_t{static_cast<std::int32_t>(u)} : static_cast<std::int64_t>(u);
}

// The one integer of a one-row, one-column result, through a fresh request.
std::optional<std::string> checkAnswers(std::uint64_t uConn) {
    Opened rows = createRows(uConn, "SELECT 7");
    if (rows.err)
        return "SELECT 7 failed: " + *rows.err;
    Drained d = drain(rows.uHandle);
    closeRows(rows.uHandle);
    if (d.err)
        return "SELECT 7 fetch failed: " + *d.err;
    if (d.nRows != 1)
        return "SELECT 7 gave " + std::to_string(d.nRows) + " rows";
    return std::nullopt;
}

class HostConcurrency : public testsupport::HostTestdbSuite {
protected:
    static void SetUpTestSuite() { startServer(kUser, kPassword); }

    // Runs nThreads copies of body(thread index) and waits for all of them.
    template <class F>
    static void inThreads(int nThreads, F body) {
        std::vector<std::thread> a;
        for (int i = 0; i < nThreads; ++i)
            a.emplace_back(body, i);
        for (auto& t : a)
            t.join();
    }
};

TEST_F(HostConcurrency, ManyConnectionsFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    std::vector<std::string> aFailures(kThreads);
    inThreads(kThreads, [&](int i) {
        for (int r = 0; r < kRounds && aFailures[i].empty(); ++r) {
            Opened con = connect(params());
            if (con.err) {
                aFailures[i] = "connect: " + *con.err;
                return;
            }
            Opened rows = createRows(con.uHandle, kManyRows);
            if (rows.err) {
                aFailures[i] = "request: " + *rows.err;
            } else {
                Drained d = drain(rows.uHandle);
                if (d.err || d.nRows != kRowCount)
                    aFailures[i] = "fetch: " + std::to_string(d.nRows) + " rows, " +
                                   d.err.value_or("no error");
                if (auto e = closeRows(rows.uHandle))
                    aFailures[i] = "close rows: " + *e;
            }
            if (auto e = closeConnection(con.uHandle))
                aFailures[i] = "close: " + *e;
        }
    });
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(aFailures[i], "") << "thread " << i;
}

// kThreads connections, each running kRounds of the many-rows request fetched to its end
// while another thread interrupts it at a random moment (interrupt(connection, rows)):
// the walk ends with every row or with an error, the rows handle is then gone or still
// closable, and the session serves the next request.
template <class Interrupt>
void raceFetches(const std::string& sParams, Interrupt interrupt, bool bRowsGone) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    std::vector<std::string> aFailures(kThreads);
    std::vector<std::thread> aThreads;
    for (int i = 0; i < kThreads; ++i) {
        aThreads.emplace_back([&, i] {
            std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1);
            Opened con = connect(sParams);
            if (con.err) {
                aFailures[i] = "connect: " + *con.err;
                return;
            }
            for (int r = 0; r < kRounds && aFailures[i].empty(); ++r) {
                Opened rows = createRows(con.uHandle, kManyRows);
                if (rows.err) {
                    aFailures[i] = "request: " + *rows.err;
                    break;
                }
                const auto delay = std::chrono::microseconds(rng() % 20000);
                std::thread interrupter([&] {
                    std::this_thread::sleep_for(delay);
                    interrupt(con.uHandle, rows.uHandle);
                });
                Drained d = drain(rows.uHandle);
                interrupter.join();
                if (!d.err && d.nRows != kRowCount)
                    aFailures[i] = "an interrupted fetch ended cleanly after " +
                                   std::to_string(d.nRows) + " rows";
                if (bRowsGone && !fetch(rows.uHandle).err)
                    aFailures[i] = "a closed result fetched again without an error";
                (void)closeRows(rows.uHandle);
                if (auto e = checkAnswers(con.uHandle))
                    aFailures[i] = "after the interruption: " + *e;
            }
            if (auto e = closeConnection(con.uHandle))
                aFailures[i] = "close: " + *e;
        });
    }
    for (auto& t : aThreads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(aFailures[i], "") << "thread " << i;
}

TEST_F(HostConcurrency, CancelsRaceFetches) {
    raceFetches(
        params(), [](std::uint64_t uConn, std::uint64_t) { (void)cancel(uConn); }, false);
}

TEST_F(HostConcurrency, ClosesOfResultsRaceTheirFetches) {
    raceFetches(
        params(), [](std::uint64_t, std::uint64_t uRows) { (void)closeRows(uRows); }, true);
}

// What a fetch interrupted in the middle of its call gave.
struct HeldFetch {
    bool bHeld = false;  // the fetch stood at its first log line while interrupt() ran
    Fetched result;
};

// Where a fetch is held: its first log line (it found its rows, it has not looked at them),
// or its line before it steps the rows (it found them open).
enum class HeldAt { kFirstLine, kBeforeTheStep };

// Fetches one row of uRows with DEBUG lines on, holds the fetch at a log line, runs
// interrupt() meanwhile and lets it go on.
template <class Interrupt>
HeldFetch fetchInterruptedInTheCall(std::uint64_t uRows, Interrupt interrupt,
                                    HeldAt at = HeldAt::kFirstLine) {
    HeldFetch held;
    StalledStdout out;
    if (!out.stalled())
        return held;
    std::atomic<long> nFetchTid{0};
    std::thread fetcher([&] {
        nFetchTid = static_cast<long>(::syscall(SYS_gettid));
        held.result = fetch(uRows, 2);
    });
    while (nFetchTid == 0)
        std::this_thread::yield();
    held.bHeld =
        at == HeldAt::kFirstLine
            ? blockedWritingStdout(nFetchTid, std::chrono::seconds(20))
            : testsupport::holdAtLine(out, nFetchTid,
                                      "goFetchRow uRowsHandle=" + std::to_string(uRows) + " rows=",
                                      std::chrono::seconds(20));
    interrupt();
    out.release();
    fetcher.join();
    return held;
}

// A close of the rows, a cancel of the request or a close of the connection lands inside a
// fetch, before it looked at its rows or after it found them open: the fetch must fail with
// the interruption's error or the closed handle's, never report the clean end of a result it
// did not read to its end nor the generic layer's bare text; the session (when it is still
// open) serves the next request.
TEST_F(HostConcurrency, AFetchWhoseRowsAreClosedDuringTheCallFails) {
    enum class Interruption { kCloseRows, kCancel, kCloseConnection };
    const struct {
        const char* pcName;
        Interruption what;
        HeldAt at;
    } aCases[] = {
        {"close of the rows", Interruption::kCloseRows, HeldAt::kFirstLine},
        {"cancel of the request", Interruption::kCancel, HeldAt::kFirstLine},
        {"close of the connection", Interruption::kCloseConnection, HeldAt::kFirstLine},
        {"close of the rows before the step", Interruption::kCloseRows, HeldAt::kBeforeTheStep},
        {"cancel before the step", Interruption::kCancel, HeldAt::kBeforeTheStep},
        {"close of the connection before the step", Interruption::kCloseConnection,
         HeldAt::kBeforeTheStep}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcName);
        Opened con = connect(params());
        ASSERT_FALSE(con.err) << *con.err;
        Opened rows = createRows(con.uHandle, kManyRows);
        ASSERT_FALSE(rows.err) << *rows.err;
        Fetched first = fetch(rows.uHandle);
        ASSERT_TRUE(first.bRow) << first.err.value_or("the end");
        std::optional<std::string> interruptErr;
        HeldFetch held = fetchInterruptedInTheCall(
            rows.uHandle,
            [&] {
                switch (c.what) {
                    case Interruption::kCloseRows:
                        interruptErr = closeRows(rows.uHandle);
                        break;
                    case Interruption::kCancel:
                        interruptErr = cancel(con.uHandle);
                        break;
                    case Interruption::kCloseConnection:
                        interruptErr = closeConnection(con.uHandle);
                        break;
                }
            },
            c.at);
        ASSERT_TRUE(held.bHeld) << "the fetch never wrote the log line it is held at";
        EXPECT_FALSE(interruptErr) << *interruptErr;
        EXPECT_FALSE(held.result.bRow);
        ASSERT_TRUE(held.result.err) << "an interrupted fetch reported the clean end of the result";
        const std::string sUnknown = std::to_string(rows.uHandle) + " is not a valid rows handle";
        // The connection's close interrupts what runs on it as a cancel does.
        if (c.what != Interruption::kCloseRows) {
            EXPECT_EQ(*held.result.err, "context canceled");
        } else {
            EXPECT_EQ(*held.result.err, sUnknown);
        }
        EXPECT_TRUE(fetch(rows.uHandle).err);
        if (c.what != Interruption::kCloseConnection) {
            if (c.what == Interruption::kCancel) {
                EXPECT_EQ(closeRows(rows.uHandle), std::nullopt);
            }
            EXPECT_EQ(checkAnswers(con.uHandle), std::nullopt);
            EXPECT_EQ(closeConnection(con.uHandle), std::nullopt);
        }
    }
}

// goFetchRow and goNextResult released together on one handle of thousands of rows: each
// answers as one order of the two would have it. The fetch first: a row, then 'N'; the move
// first: 'N', then the end of the rows (no row, no error). Never the generic layer's bare
// "rows are closed", and every later fetch answers the end.
TEST_F(HostConcurrency, AFetchAndAMoveToTheNextResultOnOneHandleTakeTheirTurns) {
    constexpr int kRounds = 50;
    Opened con = connect(params());
    ASSERT_FALSE(con.err) << *con.err;
    int nRowsFirst = 0;
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        Opened rows = createRows(con.uHandle, kManyRows);
        ASSERT_FALSE(rows.err) << *rows.err;
        std::latch go(2);
        Fetched fetched;
        Moved moved;
        std::thread fetcher([&] {
            go.arrive_and_wait();
            fetched = fetch(rows.uHandle);
        });
        std::thread mover([&] {
            go.arrive_and_wait();
            moved = nextResult(rows.uHandle);
        });
        fetcher.join();
        mover.join();
        EXPECT_EQ(fetched.err, std::nullopt);
        EXPECT_EQ(moved.err, std::nullopt);
        EXPECT_EQ(moved.cAvail, 'N');
        nRowsFirst += fetched.bRow ? 1 : 0;
        const Fetched after = fetch(rows.uHandle);
        EXPECT_EQ(after.err, std::nullopt);
        EXPECT_FALSE(after.bRow);
        EXPECT_EQ(closeRows(rows.uHandle), std::nullopt);
    }
    std::printf("[ turns    ] the fetch came first in %d of %d rounds\n", nRowsFirst, kRounds);
    EXPECT_EQ(checkAnswers(con.uHandle), std::nullopt);
    EXPECT_EQ(closeConnection(con.uHandle), std::nullopt);
}

// Four threads fetch one handle to its end: every row is handed out once, and every thread
// ends with the end of the rows (no row, no error), never with "rows are closed".
TEST_F(HostConcurrency, ThreadsFetchingOneHandleToItsEndEachSeeTheEnd) {
    constexpr int kRounds = 10;
    constexpr int kThreads = 4;
    Opened con = connect(params());
    ASSERT_FALSE(con.err) << *con.err;
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        Opened rows = createRows(con.uHandle, kManyRows);
        ASSERT_FALSE(rows.err) << *rows.err;
        std::latch go(kThreads);
        std::vector<std::vector<std::int64_t>> aaValues(kThreads);
        std::vector<std::string> aEnds(kThreads);
        inThreads(kThreads, [&](int i) {
            go.arrive_and_wait();
            for (;;) {
                char* pcError = nullptr;
                std::int32_t nBytes = 0;
                void* pRow = nullptr;
                goFetchRow(0, rows.uHandle, &pcError, &nBytes, &pRow);
                if (auto err = takeHostError(pcError)) {
                    aEnds[i] = "error: " + *err;
                    if (pRow != nullptr)
                        goFreePointer(0, pRow);
                    return;
                }
                if (pRow == nullptr)
                    return;
                auto n = rowInteger(static_cast<const std::uint8_t*>(pRow), nBytes);
                goFreePointer(0, pRow);
                if (!n) {
                    aEnds[i] = "a row buffer of " + std::to_string(nBytes) + " bytes";
                    return;
                }
                aaValues[i].push_back(*n);
            }
        });
        std::set<std::int64_t> setValues;
        std::size_t uHandedOut = 0;
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(aEnds[i], "") << "thread " << i;
            setValues.insert(aaValues[i].begin(), aaValues[i].end());
            uHandedOut += aaValues[i].size();
        }
        EXPECT_EQ(uHandedOut, static_cast<std::size_t>(kRowCount));
        EXPECT_EQ(setValues.size(), static_cast<std::size_t>(kRowCount));
        EXPECT_EQ(closeRows(rows.uHandle), std::nullopt);
    }
    EXPECT_EQ(closeConnection(con.uHandle), std::nullopt);
}

TEST_F(HostConcurrency, ClosesRaceRequests) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 4;
    std::vector<std::string> aFailures(kThreads);
    inThreads(kThreads, [&](int i) {
        std::mt19937 rng(static_cast<unsigned>(i) * 104729u + 3);
        for (int r = 0; r < kRounds && aFailures[i].empty(); ++r) {
            Opened con = connect(params());
            if (con.err) {
                aFailures[i] = "connect: " + *con.err;
                return;
            }
            const auto delay = std::chrono::microseconds(rng() % 30000);
            const Clock::time_point tStart = Clock::now();
            Opened rows;
            std::thread requester([&] {
                rows = createRows(con.uHandle, (r & 1) != 0 ? kManyRows : "SELECT sleep(300)");
                if (!rows.err)
                    (void)drain(rows.uHandle);
            });
            std::this_thread::sleep_for(delay);
            (void)closeConnection(con.uHandle);
            requester.join();
            if (Clock::now() - tStart > std::chrono::seconds(60))
                aFailures[i] = "the request outlived its connection's close by seconds";
            // The handles are gone: the calls answer with errors.
            if (rows.uHandle != 0)
                (void)closeRows(rows.uHandle);
            if (!closeConnection(con.uHandle))
                aFailures[i] = "a closed connection closed again without an error";
            if (!createRows(con.uHandle, "SELECT 1").err)
                aFailures[i] = "a closed connection ran a request";
        }
    });
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(aFailures[i], "") << "thread " << i;
}

}  // namespace
