// A storm of cancels against the quendral-testdb program. Eight workers, each on its own
// connection, run a random mix of requests whose answers are known to the row: a small
// SELECT of a fixed table, a SELECT of thousands of rows that takes many Continue messages,
// a batch INSERT of several segments checked against the table, and a SELECT with bound
// values. Beside each worker another thread calls goCancelRequest at random moments: early
// in a request, in its middle, about its end, and between two requests.
//
// What must hold, every time:
// - no wrong row: every row a call hands out is the one its request asked for;
// - every failure is a cancel (530, or a batch error 528 caused by one or by the database's
//   answer to the Abort, 3110), a time-out (531),
//   "Connection is closed", or the documented "context canceled" of a fetch from rows the
//   cancel ended;
// - every call comes back within a loose bound, and the whole storm within its own;
// - after a failure the connection runs the next request right (checked with no cancel
//   about), or says it is closed; a session is closed only after the wait for an Abort's
//   answer, never at once; the worker then opens a new connection and goes on;
// - a batch that succeeded inserted all its rows, once each; one that failed left a first
//   run of its rows (its segments run in order, each one whole or not at all), and no row
//   the error list calls not executed is in the table;
// - the descriptors of the process are back where they were.
//
// Beside them, the lanes of cancels at the write: connections with a request time-out and
// protected messages, whose requests are each cancelled at a placed moment of their write,
// right before its bytes go out or right after, before the wait for the reply (see
// WriteCancelLane). A request the database holds must end with the cancel (530) at once,
// never with its answer after the hold or with the time-out.
// Beside them, close lanes each open a connection of their own, start a call on it (an INSERT
// of one row, one the database works on for a while, a SELECT of the small table or of
// thousands of rows, a ping) and close the connection from another thread at a random
// moment of the call, or before it or after it. The call returns its own answer, a cancel's
// 530, "Connection is closed", or, when it began after the close, the unknown handle, having
// sent nothing; an INSERT that reported its row left it in the table, one that failed left
// none. The close succeeds, and both come back within the call bound.
//
// The random choices come from a seed printed with every failure and in the summary line;
// QSQL_STORM_SEED=N runs the same choices again (the moments the cancels land still vary
// with the machine).
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/storm_bulkfill.h"
#include "e2e/storm_shared_rows.h"
#include "support/BatchAnswers.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/OpenDescriptors.h"
#include "support/WriteHookShim.h"

#include "storm_large_values.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HostBindBuffer;
using testsupport::HostRow;
using testsupport::HostSession;
using testsupport::HostValue;

// Compiled before any lane starts, as those of support/BatchAnswers.h (and why).
const std::regex kReNumber("[0-9]+");
const std::regex kReNotExecuted("The statement ([0-9]+) was not executed");
const std::regex kReUnknownHandle("[0-9]+ is not a valid (connection pool|rows) handle");

constexpr const char* kUser = "stormuser";
constexpr const char* kPassword = "Storm-Pass-47";
constexpr int kWorkers = 8;
// Lanes that close a connection while a call runs on it.
constexpr int kCloseLanes = 2;
// Lanes of calls on one rows handle from several threads.
constexpr int kSharedRowsLanes = 2;
// How long the workers start new requests.
constexpr auto kStormTime = 20s;
// Every call comes back within this, at any load.
constexpr auto kCallBound = 60s;
// A call still running this long is taken for hung: the program says so and ends.
constexpr auto kHangBound = 240s;
// An unanswered Abort is awaited 10 s (there is no request_timeout) before the session is
// closed: a call that closed its session sooner than half of that did not wait for it.
constexpr auto kShortestClose = 5s;
constexpr int kSmallRows = 10;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// An error text without the lines of its call stacks: its message and those of its causes.
std::string headlines(const std::string& s) {
    std::string sOut;
    std::size_t uStart = 0;
    while (uStart < s.size()) {
        std::size_t uEnd = s.find('\n', uStart);
        if (uEnd == std::string::npos)
            uEnd = s.size();
        if (s.compare(uStart, 4, " at ") != 0)
            sOut += (sOut.empty() ? "" : "\n    ") + s.substr(uStart, uEnd - uStart);
        uStart = uEnd + 1;
    }
    return sOut;
}

bool has(const std::string& s, const char* pcPart) {
    return s.find(pcPart) != std::string::npos;
}

// ---- what the requests must return ---------------------------------------------------

std::string smallValue(int k) {
    return "small-" + std::to_string(k);
}

std::string batchValue(std::int64_t nBatch, int k) {
    return "b" + std::to_string(nBatch) + "-k" + std::to_string(k) +
           " the rest of a row long enough to need segments";
}

std::string bigValue(const std::string& sTag, int n) {
    return "big" + std::to_string(n) + " " + sTag + " and some more text on every row";
}

// The error list of a batch is kept per connection under the request's text, until the
// next batch of that text: one text keeps it to the last batch's.
constexpr const char* kBatchInsert = "INSERT INTO storm_batch VALUES (?, ?, ?)";

// The first of the rows that differs from the expected ones, or none; rows past the end
// of what was read are not looked at when bPrefix.
std::optional<std::string> wrongRow(const std::vector<HostRow>& aRows,
                                    const std::function<HostRow(std::size_t)>& fnExpected,
                                    std::size_t uExpected, bool bPrefix) {
    if (aRows.size() > uExpected || (!bPrefix && aRows.size() != uExpected))
        return std::to_string(aRows.size()) + " rows where " + std::to_string(uExpected) +
               " were expected";
    for (std::size_t i = 0; i < aRows.size(); ++i) {
        if (aRows[i] == fnExpected(i))
            continue;
        std::string s = "row " + std::to_string(i + 1) + " is (";
        for (const auto& v : aRows[i])
            s += (v ? "'" + *v + "'" : std::string("NULL")) + ",";
        return s + ")";
    }
    return std::nullopt;
}

// ---- how a call failed -------------------------------------------------------------------

enum class Failure { kNone, kCanceled, kTimedOut, kClosed, kFetchCanceled, kUnexpected };

// What the error text of a call says; bFetch: the call read rows (goResultMetaData,
// goFetchRow, goCloseRows), which report rows a cancel ended as "context canceled".
Failure classify(const std::string& sError, bool bFetch) {
    if (sError.empty())
        return Failure::kNone;
    const std::string sFirst = firstLine(sError);
    if (has(sFirst, "Connection is closed"))
        return Failure::kClosed;
    if (has(sFirst, "[Error 530]"))
        return Failure::kCanceled;
    if (has(sFirst, "[Error 531]"))
        return Failure::kTimedOut;
    // A batch that a cancel or a time-out ended: 528 over the rows it did not run, with the
    // interruption, or the database's answer to the Abort (3110), as the cause.
    if (has(sFirst, "[Error 528]") && (has(sError, "[Error 530]") || has(sError, "[Error 3110]")))
        return Failure::kCanceled;
    if (has(sFirst, "[Error 528]") && has(sError, "[Error 531]"))
        return Failure::kTimedOut;
    if (bFetch && sError == "context canceled")
        return Failure::kFetchCanceled;
    return Failure::kUnexpected;
}

// ---- the outcome counts and the faults found -----------------------------------------------

struct Tally {
    std::atomic<std::uint64_t> uRequests{0};
    std::atomic<std::uint64_t> uSucceeded{0};
    std::atomic<std::uint64_t> uCanceled{0};
    std::atomic<std::uint64_t> uTimedOut{0};
    std::atomic<std::uint64_t> uFetchCanceled{0};
    std::atomic<std::uint64_t> uClosedSessions{0};
    std::atomic<std::uint64_t> uCancels{0};
};

// The faults by kind (the fault's text with its numbers left out), with the first one
// of each kind in full and when, after the storm began, it was seen first.
class Faults {
public:
    explicit Faults(Clock::time_point tStart) : m_tStart(tStart) {}

    void add(const std::string& sWhat) {
        std::string sKind = std::regex_replace(firstLine(sWhat), kReNumber, "N");
        std::lock_guard lock(m_mutex);
        Kind& k = m_mapKinds[sKind];
        if (k.uCount++ == 0) {
            k.sFirst = headlines(sWhat);
            k.nFirstMs = msSince(m_tStart);
        }
        ++m_uTotal;
    }
    std::uint64_t total() const {
        std::lock_guard lock(m_mutex);
        return m_uTotal;
    }
    std::string report() const {
        std::lock_guard lock(m_mutex);
        std::string s;
        for (const auto& [sKind, k] : m_mapKinds)
            s += std::to_string(k.uCount) + " x, first at " + std::to_string(k.nFirstMs) +
                 " ms: " + k.sFirst + "\n";
        return s;
    }

private:
    struct Kind {
        std::uint64_t uCount = 0;
        std::string sFirst;
        long long nFirstMs = 0;
    };
    const Clock::time_point m_tStart;
    mutable std::mutex m_mutex;
    std::map<std::string, Kind> m_mapKinds;
    std::uint64_t m_uTotal = 0;
};

// ---- a worker's connection, shared with its canceller ------------------------------------

enum class Kind { kSmall, kMany, kBatch, kBound, kPause, kCount };

// The connection of one worker and what its canceller needs to know: which request runs,
// and whether a cancel may land now (not while the worker checks what a request did).
class Lane {
public:
    // The worker's new connection; the old one is closed here, outside the lock.
    void replace(std::shared_ptr<HostSession> p) {
        std::shared_ptr<HostSession> pOld;
        {
            std::lock_guard lock(m_mutex);
            pOld = std::exchange(m_pSession, std::move(p));
        }
    }
    HostSession& session() {
        std::lock_guard lock(m_mutex);
        return *m_pSession;
    }
    // A request begins (cancels may land) or the checks begin (they may not).
    void begin(Kind kind) {
        std::lock_guard lock(m_mutex);
        m_kind = kind;
        m_bArmed = true;
        ++m_uRequest;
        m_cv.notify_all();
    }
    void quiet() {
        std::lock_guard lock(m_mutex);
        m_bArmed = false;
        m_cv.notify_all();
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_bArmed = false;
        m_bStopped = true;
        m_cv.notify_all();
    }

    // For the canceller: waits for a request after uSeen; its number and kind, none once
    // the worker stopped.
    std::optional<std::pair<std::uint64_t, Kind>> nextRequest(std::uint64_t uSeen) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_bStopped || m_uRequest != uSeen; });
        if (m_bStopped)
            return std::nullopt;
        return std::pair{m_uRequest, m_kind};
    }
    // Cancels the connection's request unless the worker checks or stopped.
    bool cancel() {
        std::lock_guard lock(m_mutex);
        if (!m_bArmed || !m_pSession)
            return false;
        m_pSession->cancel();
        return true;
    }

    // The call under way, for the watch: when it began (0: none) and its name.
    std::atomic<std::int64_t> m_nCallStartNs{0};
    std::atomic<const char*> m_pcCall{""};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::shared_ptr<HostSession> m_pSession;
    Kind m_kind = Kind::kSmall;
    std::uint64_t m_uRequest = 0;
    bool m_bArmed = false;
    bool m_bStopped = false;
};

// The mean time a request of each kind takes, for the cancels to aim at their ends.
class Durations {
public:
    Durations() {
        for (auto& n : m_anUs)
            n = 20000;
    }
    void add(Kind kind, Clock::duration d) {
        const auto nUs = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        auto& n = m_anUs[static_cast<int>(kind)];
        n = (n.load() * 7 + nUs) / 8;
    }
    std::int64_t meanUs(Kind kind) const { return m_anUs[static_cast<int>(kind)]; }

private:
    std::atomic<std::int64_t> m_anUs[static_cast<int>(Kind::kCount)];
};

// ---- the suite ---------------------------------------------------------------------------

class CancelStorm : public testsupport::HostTestdbSuite {
protected:
    // The server pauses between the header and the body of the first reply of the small
    // requests and of every Continue reply, where a cancel that lands must not cost the
    // session.
    static void SetUpTestSuite() {
        const nlohmann::json config = {{"rules",
                                        {{{"kind", "Start"},
                                          {"text_contains", "storm_small"},
                                          {"action", "pause_after_bytes"},
                                          {"bytes", 52},
                                          {"hold_ms", 5}},
                                         {{"kind", "Continue"},
                                          {"action", "pause_after_bytes"},
                                          {"bytes", 52},
                                          {"hold_ms", 2}}}}};
        std::ofstream(configPath()) << config.dump();
        startServer(kUser, kPassword, {"--config", configPath()});
    }
    static void TearDownTestSuite() {
        HostTestdbSuite::TearDownTestSuite();
        std::filesystem::remove(configPath());
    }
    static std::string configPath() {
        return std::string(QSQL_BINARY_DIR) + "/e2e_cancel_storm_" + std::to_string(::getpid()) +
               ".config";
    }

    // Messages of uMessageBytes at most: of 65,000 bytes a SELECT of thousands of rows takes
    // many Continue messages and a batch of a thousand rows several segments; of a million
    // bytes, a reply's body takes many reads.
    static std::string stormParams(const char* pcMessageBytes = "65000") {
        return params({{"max_message_body", pcMessageBytes},
                       {"logon_timeout", testsupport::kLogonTimeout},
                       {"connect_timeout", testsupport::kConnectTimeout}});
    }
    // A lane of cancels at the write: a request time-out far from reached, and every
    // message protected.
    static std::string writeCancelParams() {
        return params({{"logon_timeout", testsupport::kLogonTimeout},
                       {"connect_timeout", testsupport::kConnectTimeout},
                       {"request_timeout", "30"},
                       {"encryptdata", "true"}});
    }
};

// One worker: its requests, the checks after them, and what it found.
class Worker {
public:
    Worker(int nIndex, std::uint64_t uSeed, std::string sParams, Lane& lane, Tally& tally,
           Faults& faults, Durations& durations, std::mutex& batchTurn)
        : m_nIndex(nIndex),
          m_sParams(std::move(sParams)),
          m_rng(uSeed),
          m_lane(lane),
          m_tally(tally),
          m_faults(faults),
          m_durations(durations),
          m_batchTurn(batchTurn) {}

    void run(Clock::time_point tEnd) {
        if (!open())
            return;
        while (Clock::now() < tEnd) {
            const Kind kind = pickKind();
            // The test database fails a write that meets another session's (2631), so the
            // batches of the workers take turns.
            std::unique_lock batchTurn(m_batchTurn, std::defer_lock);
            if (kind == Kind::kBatch)
                batchTurn.lock();
            const auto tStart = Clock::now();
            m_lane.begin(kind);
            Outcome out = runRequest(kind);
            m_lane.quiet();
            m_durations.add(kind, Clock::now() - tStart);
            const bool bGoOn = settle(kind, out);
            if (batchTurn.owns_lock())
                batchTurn.unlock();
            if (!bGoOn)
                return;
            // A short pause now and then, for cancels that land between two requests.
            if (m_rng() % 4 == 0) {
                const auto tPause = Clock::now();
                m_lane.begin(Kind::kPause);
                std::this_thread::sleep_for(std::chrono::microseconds(m_rng() % 2000));
                m_lane.quiet();
                m_durations.add(Kind::kPause, Clock::now() - tPause);
            }
        }
    }

private:
    // What a request gave: the first failing call's error and how long that call took.
    struct Outcome {
        std::string sError;
        bool bFetch = false;
        Clock::duration failedCall{};
        std::uint64_t uActivityCount = 0;
        std::vector<HostRow> aRows;
        // Batches: the batch number and its row count.
        std::int64_t nBatch = 0;
        int nBatchRows = 0;
    };

    void fault(const std::string& sWhat) {
        m_faults.add(sWhat + " [worker " + std::to_string(m_nIndex) + "]");
    }

    // Runs fn as one watched call; the error text it returns, with its time.
    std::string call(const char* pcName, Clock::duration& took,
                     const std::function<std::string()>& fn) {
        const auto tStart = Clock::now();
        m_lane.m_pcCall = pcName;
        m_lane.m_nCallStartNs = tStart.time_since_epoch().count();
        std::string sError = fn();
        m_lane.m_nCallStartNs = 0;
        took = Clock::now() - tStart;
        if (took > kCallBound)
            fault(std::string(pcName) + " came back after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                  " s");
        return sError;
    }

    bool open() {
        auto p = std::make_shared<HostSession>(m_sParams);
        if (!p->connected()) {
            fault("connect: " + p->error());
            return false;
        }
        m_lane.replace(std::move(p));
        return true;
    }

    Kind pickKind() {
        const unsigned u = m_rng() % 20;
        return u < 5 ? Kind::kSmall : u < 9 ? Kind::kBound : u < 16 ? Kind::kMany : Kind::kBatch;
    }

    // Opens the request, reads its rows (at most uMost) and closes them, each a watched
    // call; the first failure stops it.
    Outcome request(const std::string& sText, const std::vector<std::uint8_t>& abyBind = {}) {
        HostSession& con = m_lane.session();
        Outcome out;
        Clock::duration took{};
        std::uint64_t uRows = 0;
        out.sError = call("goCreateRows", took, [&] {
            std::string sError;
            uRows = con.open(sText, sError, abyBind);
            return sError;
        });
        if (!out.sError.empty() || uRows == 0) {
            out.failedCall = took;
            return out;
        }
        HostSession::Outcome read;
        out.sError =
            call("goResultMetaData/goFetchRow", took, [&] { return con.read(uRows, read); });
        out.bFetch = true;
        out.failedCall = took;
        out.aRows = std::move(read.aRows);
        out.uActivityCount = read.uActivityCount;
        const std::string sClose = call("goCloseRows", took, [&] { return con.closeRows(uRows); });
        if (out.sError.empty() && !sClose.empty()) {
            out.sError = sClose;
            out.failedCall = took;
        }
        return out;
    }

    Outcome runRequest(Kind kind) {
        const std::string sTag = "w" + std::to_string(m_nIndex) + "r" + std::to_string(++m_nSeq);
        switch (kind) {
            case Kind::kSmall: {
                Outcome out = request("SELECT k, v, '" + sTag + "' FROM storm_small ORDER BY k");
                check(out, kSmallRows, [&](std::size_t i) {
                    const int k = static_cast<int>(i) + 1;
                    return HostRow{std::to_string(k), smallValue(k), sTag};
                });
                return out;
            }
            case Kind::kBound: {
                const int k = 1 + static_cast<int>(m_rng() % kSmallRows);
                HostBindBuffer bind;
                bind.row({HostValue::text(sTag), HostValue::integer(k)});
                Outcome out = request("SELECT v, ? FROM storm_small WHERE k = ?", bind.bytes());
                check(out, 1, [&](std::size_t) { return HostRow{smallValue(k), sTag}; });
                return out;
            }
            case Kind::kMany: {
                const int nRows = 4000 + static_cast<int>(m_rng() % 12000);
                Outcome out = request(
                    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                    std::to_string(nRows) + ") SELECT n, 'big' || n || ' " + sTag +
                    " and some more text on every row' FROM c");
                check(out, static_cast<std::size_t>(nRows), [&](std::size_t i) {
                    const int n = static_cast<int>(i) + 1;
                    return HostRow{std::to_string(n), bigValue(sTag, n)};
                });
                return out;
            }
            default: {
                const std::int64_t nBatch = std::int64_t{m_nIndex} * 1000000 + m_nSeq;
                // Another row count than the last batch's, which tells their error lists apart.
                int nRows = 0;
                do
                    nRows = 200 + static_cast<int>(m_rng() % 1800);
                while (nRows == m_nLastBatchRows);
                m_nLastBatchRows = nRows;
                HostBindBuffer bind;
                for (int k = 1; k <= nRows; ++k)
                    bind.row({HostValue::bigint(nBatch), HostValue::integer(k),
                              HostValue::text(batchValue(nBatch, k))});
                Outcome out = request(kBatchInsert, bind.bytes());
                out.nBatch = nBatch;
                out.nBatchRows = nRows;
                if (out.sError.empty() && out.uActivityCount != static_cast<std::uint64_t>(nRows))
                    fault("batch of " + std::to_string(nRows) + " rows succeeded with activity " +
                          "count " + std::to_string(out.uActivityCount));
                return out;
            }
        }
    }

    // The rows a request handed out are its own: all of them on success, a first run of
    // them when it failed.
    void check(const Outcome& out, std::size_t uExpected,
               const std::function<HostRow(std::size_t)>& fnExpected) {
        if (auto sWrong = wrongRow(out.aRows, fnExpected, uExpected, !out.sError.empty()))
            fault("wrong rows: " + *sWrong +
                  (out.sError.empty() ? "" : " (then failed: " + firstLine(out.sError) + ")"));
    }

    // Counts the outcome, checks what the failure said and what the connection does next;
    // false when the worker cannot go on.
    bool settle(Kind kind, const Outcome& out) {
        ++m_tally.uRequests;
        const Failure failure = classify(out.sError, out.bFetch);
        switch (failure) {
            case Failure::kNone:
                ++m_tally.uSucceeded;
                break;
            case Failure::kCanceled:
                ++m_tally.uCanceled;
                break;
            case Failure::kTimedOut:
                ++m_tally.uTimedOut;
                break;
            case Failure::kFetchCanceled:
                ++m_tally.uFetchCanceled;
                break;
            case Failure::kClosed:
                fault("a session closed with no failure before: " + firstLine(out.sError));
                break;
            case Failure::kUnexpected:
                fault("unexpected failure: " + out.sError);
                break;
        }
        bool bOpen = true;
        if (failure == Failure::kClosed) {
            bOpen = false;
        } else if (failure != Failure::kNone) {
            bOpen = nextRequestRight();
            if (!bOpen) {
                ++m_tally.uClosedSessions;
                if (out.failedCall < kShortestClose)
                    fault("a session closed " +
                          std::to_string(
                              std::chrono::duration_cast<std::chrono::milliseconds>(out.failedCall)
                                  .count()) +
                          " ms into the call that failed, without awaiting the Abort's answer: " +
                          firstLine(out.sError));
            }
        }
        if (!bOpen && !open())
            return false;
        if (kind == Kind::kBatch)
            checkBatch(out, bOpen);
        return true;
    }

    // After a failure, with no cancel about: the next request runs right, or the session
    // says it is closed (false).
    bool nextRequestRight() {
        const std::string sTag = "after" + std::to_string(++m_nSeq);
        Outcome out = request("SELECT '" + sTag + "'");
        if (classify(out.sError, out.bFetch) == Failure::kClosed)
            return false;
        if (!out.sError.empty())
            fault("the request after a failure failed with no cancel about: " + out.sError);
        else
            check(out, 1, [&](std::size_t) { return HostRow{sTag}; });
        return true;
    }

    // The rows of the batch in the table: all of them, once each, when the batch succeeded;
    // else a first run of them, and none the error list calls not executed (that list is
    // the connection's: bSameSession, the connection that ran the batch is still open).
    void checkBatch(const Outcome& out, bool bSameSession) {
        Outcome rows = request(
            "SELECT k, v FROM storm_batch WHERE b = " + std::to_string(out.nBatch) + " ORDER BY k");
        if (!rows.sError.empty()) {
            fault("the rows of a batch could not be read: " + rows.sError);
            return;
        }
        const std::size_t uPresent = rows.aRows.size();
        const auto fnRow = [&](std::size_t i) {
            const int k = static_cast<int>(i) + 1;
            return HostRow{std::to_string(k), batchValue(out.nBatch, k)};
        };
        if (out.sError.empty()) {
            if (auto sWrong = wrongRow(rows.aRows, fnRow, out.nBatchRows, false))
                fault("a batch that succeeded left " + *sWrong);
            return;
        }
        if (auto sWrong = wrongRow(rows.aRows, fnRow, out.nBatchRows, true)) {
            fault("a batch of " + std::to_string(out.nBatchRows) +
                  " rows that failed left not a first run of them: " + *sWrong +
                  "; its error: " + headlines(out.sError));
            return;
        }
        if (!bSameSession)
            return;
        Outcome errors =
            request(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kBatchInsert);
        if (!errors.sError.empty() || errors.aRows.size() != 1 || errors.aRows[0].empty()) {
            fault("the error list of a batch could not be read: " + errors.sError);
            return;
        }
        const std::string sList = errors.aRows[0][0].value_or("");
        // A batch that failed before it was sent left the list of the batch before.
        if (sList.find(" of " + std::to_string(out.nBatchRows) + " batched statements") ==
            std::string::npos)
            return;
        for (std::sregex_iterator it(sList.begin(), sList.end(), kReNotExecuted), end; it != end;
             ++it) {
            const std::size_t uRow = std::stoul((*it)[1].str());
            if (uRow <= uPresent) {
                fault("a batch's error list calls row " + std::to_string(uRow) +
                      " not executed, but it is in the table (" + firstLine(out.sError) + ")");
                return;
            }
        }
    }

    const int m_nIndex;
    const std::string m_sParams;
    std::mt19937_64 m_rng;
    Lane& m_lane;
    Tally& m_tally;
    Faults& m_faults;
    Durations& m_durations;
    std::mutex& m_batchTurn;
    int m_nSeq = 0;
    int m_nLastBatchRows = 0;
};

// One canceller: for each request of its worker (and each pause between two), no cancel
// or a cancel at a random moment within a little more than the usual length of such a
// request: early, in the middle, about its end, or just after it.
void cancelStorm(std::uint64_t uSeed, Lane& lane, const Durations& durations, Tally& tally) {
    std::mt19937_64 rng(uSeed);
    std::uint64_t uSeen = 0;
    while (auto next = lane.nextRequest(uSeen)) {
        uSeen = next->first;
        if (rng() % 5 == 0)
            continue;
        const std::int64_t nMeanUs = durations.meanUs(next->second);
        const auto nUs =
            static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(nMeanUs * 13 / 10 + 1));
        std::this_thread::sleep_for(std::chrono::microseconds(nUs));
        if (lane.cancel())
            ++tally.uCancels;
    }
}

// Watches the calls of the workers: one running past kHangBound ends the program, with
// what was running and the seed, in place of a test that never ends; fnStopServer first
// stops the server, which would outlive the program holding its output open.
void watchCalls(std::vector<std::unique_ptr<Lane>>& aLanes, std::atomic<bool>& bDone,
                std::uint64_t uSeed, const std::function<void()>& fnStopServer) {
    while (!bDone) {
        std::this_thread::sleep_for(100ms);
        const auto nNow = Clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < aLanes.size(); ++i) {
            const std::int64_t nStart = aLanes[i]->m_nCallStartNs;
            if (nStart != 0 && Clock::duration(nNow - nStart) > kHangBound) {
                std::fprintf(stderr, "cancel storm (seed %llu): worker %zu hangs in %s\n",
                             static_cast<unsigned long long>(uSeed), i, aLanes[i]->m_pcCall.load());
                std::fflush(stderr);
                fnStopServer();
                std::abort();
            }
        }
    }
}

// ---- the lanes of cancels at the write ------------------------------------------------------
//
// Each lane is a connection with `request_timeout` (far from reached) and `encryptdata`, so
// that every request is wrapped before it is written: the write hook (WriteHookShim) cancels
// the request on the lane's own thread as its message is wrapped (right before the write) or
// as its token is given back (right after the write, before the wait for the reply). Half of
// the requests are held by the database (sleep, which an Abort ends): the cancel must end
// them with 530 well before the hold ends; the others are small SELECTs whose rows, when the
// reply came first, must be their own. After a failure the next request, with no cancel,
// runs right, or the session says it is closed and the lane opens a new one.

constexpr int kWriteCancelLanes = 2;
constexpr int kHeldMs = 20000;
// A held request that a cancel ended came back within this (the Abort and its answer).
constexpr auto kHeldCancelBound = 10s;

// Where the cancel of a lane's request lands.
struct WriteCancel {
    std::string sMarker;  // in the request's text: its message, not the Abort's
    bool bAfterWrite = false;
    std::function<void()> cancel;
    bool bPlaced = false;
};

// The placement of the request the lane's thread is writing (none between requests).
thread_local WriteCancel* t_pWriteCancel = nullptr;

// The write hook of the lanes: other threads' messages go out untouched.
testsupport::ScopedWriteHook::AfterWrite placeWriteCancel(std::span<const std::uint8_t> clear) {
    WriteCancel* p = t_pWriteCancel;
    if (p == nullptr || p->bPlaced ||
        std::search(clear.begin(), clear.end(), p->sMarker.begin(), p->sMarker.end()) ==
            clear.end())
        return {};
    p->bPlaced = true;
    if (p->bAfterWrite)
        return p->cancel;
    p->cancel();
    return {};
}

struct WriteCancelTally {
    std::atomic<std::uint64_t> uPlacedBefore{0};
    std::atomic<std::uint64_t> uPlacedAfter{0};
    std::atomic<std::uint64_t> uHeldCancelled{0};
    std::atomic<std::uint64_t> uSmallAnswered{0};
    std::atomic<std::uint64_t> uClosedSessions{0};
};

class WriteCancelLane {
public:
    WriteCancelLane(int nIndex, std::uint64_t uSeed, std::string sParams, Faults& faults,
                    WriteCancelTally& tally)
        : m_nIndex(nIndex),
          m_sParams(std::move(sParams)),
          m_rng(uSeed),
          m_faults(faults),
          m_tally(tally) {}

    void run(Clock::time_point tEnd) {
        if (!open())
            return;
        while (Clock::now() < tEnd) {
            const bool bHeld = m_rng() % 2 == 0;
            const bool bAfterWrite = m_rng() % 2 == 0;
            const std::string sTag =
                "wc" + std::to_string(m_nIndex) + "r" + std::to_string(++m_nSeq);
            const std::string sText =
                bHeld ? "SELECT sleep(" + std::to_string(kHeldMs) + "), '" + sTag + "'"
                      : "SELECT k, v, '" + sTag + "' FROM storm_small ORDER BY k";
            WriteCancel placement{sTag, bAfterWrite, [this] { m_pSession->cancel(); }};
            t_pWriteCancel = &placement;
            const Call call = request(sText);
            t_pWriteCancel = nullptr;
            const std::string sWhere =
                bAfterWrite ? "right after the write" : "right before the write";
            if (!placement.bPlaced) {
                fault("no cancel was placed " + sWhere + " of " + sText);
                continue;
            }
            ++(bAfterWrite ? m_tally.uPlacedAfter : m_tally.uPlacedBefore);
            if (bHeld)
                checkHeld(call, sWhere);
            else
                checkSmall(call, sTag, sWhere);
            if (!call.sError.empty() && !nextRequestRight())
                return;
        }
    }

private:
    // What a request gave: the error of its first failing call and that call's name, the
    // time goCreateRows took, and the rows read.
    struct Call {
        std::string sError;
        const char* pcCall = "";
        Clock::duration created{};
        std::vector<HostRow> aRows;
    };

    Call request(const std::string& sText) {
        Call out;
        const auto tStart = Clock::now();
        const std::uint64_t uRows = m_pSession->open(sText, out.sError);
        out.created = Clock::now() - tStart;
        if (!out.sError.empty() || uRows == 0) {
            out.pcCall = "goCreateRows";
            return out;
        }
        HostSession::Outcome read;
        out.sError = m_pSession->read(uRows, read);
        out.pcCall = "goResultMetaData/goFetchRow";
        out.aRows = std::move(read.aRows);
        const std::string sClose = m_pSession->closeRows(uRows);
        if (out.sError.empty() && !sClose.empty()) {
            out.sError = sClose;
            out.pcCall = "goCloseRows";
        }
        return out;
    }

    // The database holds the request: only the cancel ends it, at once, in goCreateRows.
    void checkHeld(const Call& call, const std::string& sWhere) {
        const bool bCreateFailed = std::string_view(call.pcCall) == "goCreateRows";
        if (!bCreateFailed || classify(call.sError, false) != Failure::kCanceled ||
            call.created > kHeldCancelBound) {
            const long long nMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(call.created).count();
            fault("a cancel placed " + sWhere + " was lost: goCreateRows came back after " +
                  std::to_string(nMs) + " ms " +
                  (bCreateFailed ? "with " + headlines(call.sError) : std::string("with rows")));
            return;
        }
        ++m_tally.uHeldCancelled;
    }

    // The reply may have come before the Abort: then the rows are the request's own.
    void checkSmall(const Call& call, const std::string& sTag, const std::string& sWhere) {
        const Failure failure =
            classify(call.sError, std::string_view(call.pcCall) != "goCreateRows");
        if (failure != Failure::kNone && failure != Failure::kCanceled &&
            failure != Failure::kFetchCanceled) {
            fault("a small SELECT cancelled " + sWhere + " failed: " + headlines(call.sError));
            return;
        }
        if (failure == Failure::kNone)
            ++m_tally.uSmallAnswered;
        const auto fnRow = [&](std::size_t i) {
            const int k = static_cast<int>(i) + 1;
            return HostRow{std::to_string(k), smallValue(k), sTag};
        };
        if (auto sWrong = wrongRow(call.aRows, fnRow, kSmallRows, failure != Failure::kNone))
            fault("a small SELECT cancelled " + sWhere + " handed out " + *sWrong);
    }

    // With no cancel about: the next request runs right (true), or the session says it is
    // closed and a new one is opened (false when that fails).
    bool nextRequestRight() {
        const std::string sTag = "wcafter" + std::to_string(++m_nSeq);
        const Call call = request("SELECT '" + sTag + "'");
        if (classify(call.sError, false) == Failure::kClosed) {
            ++m_tally.uClosedSessions;
            return open();
        }
        if (!call.sError.empty())
            fault("the request after a cancel failed with no cancel about: " +
                  headlines(call.sError));
        else if (call.aRows != std::vector<HostRow>{HostRow{sTag}})
            fault("the request after a cancel handed out other rows than its own");
        return true;
    }

    bool open() {
        m_pSession = std::make_unique<HostSession>(m_sParams);
        if (m_pSession->connected())
            return true;
        fault("connect: " + m_pSession->error());
        return false;
    }

    void fault(const std::string& sWhat) {
        m_faults.add(sWhat + " [write-cancel lane " + std::to_string(m_nIndex) + "]");
    }

    const int m_nIndex;
    const std::string m_sParams;
    std::mt19937_64 m_rng;
    Faults& m_faults;
    WriteCancelTally& m_tally;
    std::unique_ptr<HostSession> m_pSession;
    int m_nSeq = 0;
};

std::uint64_t stormSeed() {
    if (const char* pc = std::getenv("QSQL_STORM_SEED"))
        return std::strtoull(pc, nullptr, 10);
    return std::random_device{}();
}

// ---- closes from another thread while a call runs -----------------------------------------

bool isUnknownHandleText(const std::string& sError) {
    return std::regex_match(sError, kReUnknownHandle);
}

// What the close lanes saw.
struct CloseTally {
    std::atomic<std::uint64_t> uRounds{0};
    std::atomic<std::uint64_t> uAnswered{0};
    std::atomic<std::uint64_t> uInterrupted{0};  // 530, "Connection is closed", a fetch ended
    std::atomic<std::uint64_t> uUnknownHandle{0};
    std::atomic<std::uint64_t> uRowsStored{0};
};

// One close lane: rounds of a call on a fresh connection and a close of it from this thread.
class CloseLane {
public:
    CloseLane(int nIndex, std::uint64_t uSeed, std::string sParams, Faults& faults,
              CloseTally& tally, std::mutex& writeTurn)
        : m_nIndex(nIndex),
          m_sParams(std::move(sParams)),
          m_rng(uSeed),
          m_faults(faults),
          m_tally(tally),
          m_writeTurn(writeTurn) {
        for (auto& n : m_anMeanUs)
            n = 20000;
    }

    void run(Clock::time_point tEnd) {
        HostSession check(m_sParams);
        if (!check.connected()) {
            fault("connect: " + check.error());
            return;
        }
        while (Clock::now() < tEnd)
            if (!round(check))
                return;
    }

private:
    enum class Call { kInsert, kSlowInsert, kSmall, kMany, kPing, kCount };

    // What the call gave: the first failing call's error, the rows read, a ping's status.
    struct Outcome {
        std::string sError;
        bool bFetch = false;
        std::vector<HostRow> aRows;
        std::int32_t nPingStatus = -1;
        Clock::duration took{};
    };

    void fault(const std::string& sWhat) {
        m_faults.add(sWhat + " [close lane " + std::to_string(m_nIndex) + "]");
    }

    bool round(HostSession& check) {
        auto pCon = std::make_shared<HostSession>(m_sParams);
        if (!pCon->connected()) {
            fault("connect: " + pCon->error());
            return false;
        }
        const auto call = static_cast<Call>(m_rng() % static_cast<unsigned>(Call::kCount));
        const std::int64_t nKey = std::int64_t{m_nIndex + 1} * 1000000000 + ++m_nSeq;
        const bool bWrite = call == Call::kInsert || call == Call::kSlowInsert;
        // The test database fails a write that meets another session's: writes take turns.
        std::unique_lock writeTurn(m_writeTurn, std::defer_lock);
        if (bWrite)
            writeTurn.lock();
        // The close lands at a random moment within a little more than the usual length of
        // such a call (learnt from the calls closed after their end), or after the call.
        auto& nMeanUs = m_anMeanUs[static_cast<int>(call)];
        const bool bAfter = m_rng() % 5 == 0;
        const auto closeAfter =
            std::chrono::microseconds(m_rng() % static_cast<std::uint64_t>(nMeanUs * 13 / 10 + 1));
        const std::string sText = text(call, nKey);
        Outcome out;
        std::thread caller([&, uCon = pCon->handle()] { out = runCall(uCon, call, sText); });
        if (bAfter)
            caller.join();
        else
            std::this_thread::sleep_for(closeAfter);
        const auto tClose = Clock::now();
        const std::string sCloseError = closeConnection(pCon->handle());
        const auto closing = Clock::now() - tClose;
        if (!bAfter)
            caller.join();
        ++m_tally.uRounds;
        if (bAfter)
            nMeanUs = (nMeanUs * 7 +
                       std::chrono::duration_cast<std::chrono::microseconds>(out.took).count()) /
                      8;
        const std::string sWhat =
            callName(call) + (bAfter
                                  ? " closed after its end"
                                  : " closed after " + std::to_string(closeAfter.count()) + " us");
        if (!sCloseError.empty())
            fault("the close failed (" + sWhat + "): " + sCloseError);
        if (closing > kCallBound || out.took > kCallBound)
            fault("a call or its close came back after the call bound (" + sWhat + ")");
        if (!cancelRefused(pCon->handle()))
            fault("a closed connection still took a cancel (" + sWhat + ")");
        if (bAfter && (!out.sError.empty() || (call == Call::kPing && out.nPingStatus != 1)))
            fault("a call with no close about failed (" + sWhat + "): " + out.sError);
        checkAnswer(call, nKey, out, sWhat);
        if (bWrite)
            checkRow(check, nKey, out, sWhat);
        return true;
    }

    static std::string callName(Call call) {
        static const char* const apc[] = {"INSERT", "slow INSERT", "small SELECT", "big SELECT",
                                          "ping"};
        return apc[static_cast<int>(call)];
    }

    static std::string closeConnection(std::uint64_t uCon) {
        char* pcError = nullptr;
        goCloseConnection(0, uCon, &pcError);
        return testsupport::takeHostError(pcError).value_or("");
    }

    static bool cancelRefused(std::uint64_t uCon) {
        char* pcError = nullptr;
        goCancelRequest(0, uCon, &pcError);
        return isUnknownHandleText(testsupport::takeHostError(pcError).value_or(""));
    }

    std::string text(Call call, std::int64_t nKey) {
        const std::string sKey = std::to_string(nKey);
        switch (call) {
            case Call::kInsert:
                return "INSERT INTO storm_close VALUES (" + sKey + ")";
            case Call::kSlowInsert:
                return "INSERT INTO storm_close SELECT " + sKey + " WHERE sleep(" +
                       std::to_string(20 + m_rng() % 200) + ") >= 0";
            case Call::kSmall:
                return "SELECT k, v, '" + sKey + "' FROM storm_small ORDER BY k";
            default:
                return "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                       std::to_string(kManyRows) + ") SELECT n, 'big' || n || ' " + sKey +
                       " and some more text on every row' FROM c";
        }
    }

    // The call on connection uCon, its rows read and closed (a ping: sText unused).
    static Outcome runCall(std::uint64_t uCon, Call call, const std::string& sText) {
        Outcome out;
        const auto tStart = Clock::now();
        if (call == Call::kPing) {
            goPingConnection(0, uCon, &out.nPingStatus);
            out.took = Clock::now() - tStart;
            return out;
        }
        HostSession con(uCon);
        const std::uint64_t uRows = con.open(sText, out.sError);
        if (out.sError.empty() && uRows != 0) {
            HostSession::Outcome read;
            out.bFetch = true;
            if (call == Call::kSmall || call == Call::kMany)
                out.sError = con.read(uRows, read);
            out.aRows = std::move(read.aRows);
            const std::string sClose = con.closeRows(uRows);
            if (out.sError.empty() && !isUnknownHandleText(sClose))
                out.sError = sClose;
        }
        out.took = Clock::now() - tStart;
        (void)con.release();  // the lane closes the connection
        return out;
    }

    // The call's answer is its own, or an interruption's: a cancel's 530, "Connection is
    // closed", the end of rows the close ended, or the unknown handle of a call that began
    // after the close (its rows handle: rows the close swept away).
    void checkAnswer(Call call, std::int64_t nKey, const Outcome& out, const std::string& sWhat) {
        if (call == Call::kPing) {
            if (out.nPingStatus != 0 && out.nPingStatus != 1)
                fault("a ping answered " + std::to_string(out.nPingStatus) + " (" + sWhat + ")");
            return;
        }
        if (out.sError.empty()) {
            ++m_tally.uAnswered;
        } else if (isUnknownHandleText(out.sError)) {
            ++m_tally.uUnknownHandle;
        } else {
            switch (classify(out.sError, out.bFetch)) {
                case Failure::kCanceled:
                case Failure::kClosed:
                case Failure::kFetchCanceled:
                    ++m_tally.uInterrupted;
                    break;
                default:
                    fault("unexpected failure (" + sWhat + "): " + out.sError);
            }
        }
        if (call != Call::kSmall && call != Call::kMany)
            return;
        // The rows a SELECT handed out are its own: all of them when it succeeded, a first
        // run of them when it failed.
        const std::string sKey = std::to_string(nKey);
        const auto fnRow = [&](std::size_t i) {
            const int n = static_cast<int>(i) + 1;
            return call == Call::kSmall ? HostRow{std::to_string(n), smallValue(n), sKey}
                                        : HostRow{std::to_string(n), bigValue(sKey, n)};
        };
        const std::size_t uExpected =
            call == Call::kSmall ? kSmallRows : static_cast<std::size_t>(kManyRows);
        if (auto sWrong = wrongRow(out.aRows, fnRow, uExpected, !out.sError.empty()))
            fault("wrong rows (" + sWhat + "): " + *sWrong);
    }

    // An INSERT's row is in the table exactly when the call reported it.
    void checkRow(HostSession& check, std::int64_t nKey, const Outcome& out,
                  const std::string& sWhat) {
        const HostSession::Outcome count =
            check.run("SELECT COUNT(*) FROM storm_close WHERE k = " + std::to_string(nKey));
        if (!count.sError.empty() || count.aRows.size() != 1 || count.aRows[0].empty()) {
            fault("the rows of an INSERT could not be counted: " + count.sError);
            return;
        }
        const std::string sCount = count.aRows[0][0].value_or("?");
        const std::string sWant = out.sError.empty() ? "1" : "0";
        if (sCount != sWant)
            fault("an INSERT that " +
                  (out.sError.empty() ? std::string("succeeded")
                                      : "failed with " + firstLine(out.sError)) +
                  " left " + sCount + " rows (" + sWhat + ")");
        if (sCount == "1")
            ++m_tally.uRowsStored;
    }

    static constexpr int kManyRows = 6000;

    const int m_nIndex;
    const std::string m_sParams;
    std::mt19937_64 m_rng;
    Faults& m_faults;
    CloseTally& m_tally;
    std::mutex& m_writeTurn;
    std::int64_t m_nSeq = 0;
    std::int64_t m_anMeanUs[static_cast<int>(Call::kCount)];
};

// Lanes on servers of their own: the automatic commit, batches sent ahead, CSV imports.
#include "storm_lane_server.h"

#include "storm_auto_commit.h"
#include "storm_csv_import.h"
#include "storm_send_only.h"

TEST_F(CancelStorm, MixedRequestsUnderRandomCancelsKeepTheirAnswers) {
    const std::uint64_t uSeed = stormSeed();
    SCOPED_TRACE("seed " + std::to_string(uSeed) + " (QSQL_STORM_SEED replays it)");
    {
        HostSession setup(stormParams());
        ASSERT_TRUE(setup.connected()) << setup.error();
        ASSERT_EQ(setup.run("CREATE TABLE storm_small (k INTEGER, v VARCHAR(20))").sError, "");
        ASSERT_EQ(
            setup.run("CREATE TABLE storm_batch (b BIGINT, k INTEGER, v VARCHAR(100))").sError, "");
        ASSERT_EQ(setup.run("CREATE TABLE storm_close (k BIGINT)").sError, "");
        ASSERT_EQ(setup.run(storm_large_values::kCreateTable).sError, "");
        HostBindBuffer small;
        for (int k = 1; k <= kSmallRows; ++k)
            small.row({HostValue::integer(k), HostValue::text(smallValue(k))});
        ASSERT_EQ(setup.run("INSERT INTO storm_small VALUES (?, ?)", small.bytes()).sError, "");
    }
    const std::size_t uDescriptors = testsupport::openDescriptorCount();

    const auto tStart = Clock::now();
    Tally tally;
    Faults faults(tStart);
    Durations durations;
    std::vector<std::unique_ptr<Lane>> aLanes;
    for (int i = 0; i < kWorkers; ++i)
        aLanes.push_back(std::make_unique<Lane>());
    std::atomic<bool> bDone{false};
    std::mutex batchTurn;
    std::thread watch(watchCalls, std::ref(aLanes), std::ref(bDone), uSeed,
                      [] { TearDownTestSuite(); });
    std::vector<std::thread> aThreads;
    const testsupport::ScopedWriteHook writeHook(placeWriteCancel);
    WriteCancelTally writeCancels;
    for (int i = 0; i < kWriteCancelLanes; ++i)
        aThreads.emplace_back([&, i] {
            WriteCancelLane(i, uSeed + 1000 + static_cast<std::uint64_t>(i), writeCancelParams(),
                            faults, writeCancels)
                .run(tStart + kStormTime);
        });
    for (int i = 0; i < kWorkers; ++i) {
        const std::uint64_t uWorkerSeed = uSeed + 2 * static_cast<std::uint64_t>(i);
        aThreads.emplace_back([&, i, uWorkerSeed] {
            Worker worker(i, uWorkerSeed, stormParams(i % 2 == 0 ? "65000" : "1000000"), *aLanes[i],
                          tally, faults, durations, batchTurn);
            worker.run(tStart + kStormTime);
            aLanes[i]->stop();
            aLanes[i]->replace(nullptr);
        });
        aThreads.emplace_back(
            [&, i, uWorkerSeed] { cancelStorm(uWorkerSeed + 1, *aLanes[i], durations, tally); });
    }
    e2e::BulkFillStormLane bulkLane(uSeed + 3000, [&](const std::string& s) { faults.add(s); });
    aThreads.emplace_back([&] { bulkLane.run(tStart + kStormTime); });
    CloseTally closeTally;
    for (int i = 0; i < kCloseLanes; ++i)
        aThreads.emplace_back([&, i] {
            CloseLane(i, uSeed + 2000 + static_cast<std::uint64_t>(i), stormParams(), faults,
                      closeTally, batchTurn)
                .run(tStart + kStormTime);
        });
    storm_large_values::Tally largeTally;
    for (int i = 0; i < storm_large_values::kLanes; ++i)
        aThreads.emplace_back([&, i] {
            storm_large_values::Lane(
                i, uSeed + 3000 + static_cast<std::uint64_t>(i), stormParams(),
                [&](const std::string& s) { faults.add(s); },
                [](const std::string& s) {
                    const Failure f = classify(s, false);
                    return f == Failure::kCanceled || f == Failure::kTimedOut ||
                           f == Failure::kClosed || isUnknownHandleText(s);
                },
                largeTally, batchTurn)
                .run(tStart + kStormTime);
        });
    AutoCommitTally commitTally;
    SendOnlyTally aheadTally;
    CsvImportTally importTally;
    aThreads.emplace_back(
        [&] { AutoCommitLane(uSeed + 4000, faults, commitTally).run(tStart + kStormTime); });
    aThreads.emplace_back(
        [&] { SendOnlyLane(uSeed + 4001, faults, aheadTally).run(tStart + kStormTime); });
    aThreads.emplace_back(
        [&] { CsvImportLane(uSeed + 4002, faults, importTally).run(tStart + kStormTime); });
    storm::SharedRowsTally sharedRows;
    for (int i = 0; i < kSharedRowsLanes; ++i)
        aThreads.emplace_back([&, i] {
            storm::SharedRowsLane(
                i, uSeed + 5000 + static_cast<std::uint64_t>(i), stormParams(),
                [&](const std::string& s) { faults.add(s); },
                [](const std::string& s, bool bFetch) {
                    return classify(s, bFetch) != Failure::kNone &&
                           classify(s, bFetch) != Failure::kUnexpected;
                },
                sharedRows)
                .run(tStart + kStormTime);
        });
    for (auto& t : aThreads)
        t.join();
    bDone = true;
    watch.join();

    std::printf(
        "[ storm    ] seed %llu, %lld ms: %llu requests, %llu successes, %llu 530s, %llu 531s, "
        "%llu fetches of cancelled rows, %llu closed sessions, %llu cancels; %llu faults\n",
        static_cast<unsigned long long>(uSeed), msSince(tStart),
        static_cast<unsigned long long>(tally.uRequests.load()),
        static_cast<unsigned long long>(tally.uSucceeded.load()),
        static_cast<unsigned long long>(tally.uCanceled.load()),
        static_cast<unsigned long long>(tally.uTimedOut.load()),
        static_cast<unsigned long long>(tally.uFetchCanceled.load()),
        static_cast<unsigned long long>(tally.uClosedSessions.load()),
        static_cast<unsigned long long>(tally.uCancels.load()),
        static_cast<unsigned long long>(faults.total()));
    std::printf(
        "[ storm    ] cancels at the write: %llu before, %llu after; %llu held requests "
        "cancelled, %llu small ones answered first, %llu closed sessions\n",
        static_cast<unsigned long long>(writeCancels.uPlacedBefore.load()),
        static_cast<unsigned long long>(writeCancels.uPlacedAfter.load()),
        static_cast<unsigned long long>(writeCancels.uHeldCancelled.load()),
        static_cast<unsigned long long>(writeCancels.uSmallAnswered.load()),
        static_cast<unsigned long long>(writeCancels.uClosedSessions.load()));
    EXPECT_GT(writeCancels.uPlacedBefore.load(), 0u);
    EXPECT_GT(writeCancels.uPlacedAfter.load(), 0u);
    std::printf(
        "[ closes   ] %llu calls closed: %llu answered (%llu rows stored), %llu "
        "interrupted, %llu after the close\n",
        static_cast<unsigned long long>(closeTally.uRounds.load()),
        static_cast<unsigned long long>(closeTally.uAnswered.load()),
        static_cast<unsigned long long>(closeTally.uRowsStored.load()),
        static_cast<unsigned long long>(closeTally.uInterrupted.load()),
        static_cast<unsigned long long>(closeTally.uUnknownHandle.load()));
    std::printf("%s", storm_large_values::summary(largeTally).c_str());
    EXPECT_GT(largeTally.uCalls.load(), 0u);
    std::printf("[ bulk     ] %s\n", bulkLane.summary().c_str());
    EXPECT_GT(bulkLane.rounds(), 0u);
    commitTally.report();
    aheadTally.report();
    importTally.report();
    EXPECT_GT(commitTally.uRounds.load(), 0u);
    EXPECT_GT(aheadTally.uRounds.load(), 0u);
    EXPECT_GT(importTally.uRounds.load(), 0u);
    std::printf("[ shared   ] %s\n", sharedRows.summary().c_str());
    EXPECT_GT(sharedRows.uRounds.load(), 0u);
    EXPECT_EQ(faults.total(), 0u) << faults.report();
    EXPECT_GT(closeTally.uRounds.load(), 0u);
    EXPECT_GT(tally.uSucceeded.load(), 0u);
    EXPECT_GT(tally.uCancels.load(), 0u);
    EXPECT_LE(testsupport::openDescriptorsSettledAt(uDescriptors), uDescriptors);
}

}  // namespace
