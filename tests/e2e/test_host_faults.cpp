// The fault matrix: a QN2 logon and a request of several result sets driven through the
// exported host functions against the quendral-testdb program, with each reply of the server
// cut at every byte offset, delayed past the time-outs, stalled after a part of it, or
// replaced with garbage. Every case must end in an error (a garbage reply may also be read
// as a valid one) within its time-out, with no descriptor, thread or heap memory of this
// process left behind.
//
// The program's rules pick a reply by connection and message number, so one server start
// serves many cases; its journal tells how long each reply is (the Fault entries).
// FAULT_ALL=1 adds a request whose replies are larger and more garbage seeds.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "quendralsql.h"
#include "support/OpenDescriptors.h"
#include "support/TestParams.h"
#include "testdb_process.h"

using e2e::journalEntries;
using e2e::kProgram;
using e2e::ServerProcess;
using namespace std::chrono_literals;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

constexpr const char* kUser = "faultuser";
constexpr const char* kPassword = "Fault-Pass-77";
// Three result sets; the response is cut into a message per two parcels, so that the rows
// come in Continue replies as well.
constexpr const char* kSmallQuery = "SELECT 1 AS a; SELECT 'two' AS b, 2.5 AS c; SELECT NULL AS d";

bool faultAll() {
    const char* p = std::getenv("FAULT_ALL");
    return p != nullptr && std::string(p) == "1";
}

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

// The error text of an out-pointer, given back to the library; empty when there was none.
std::string takeError(char*& pc) {
    std::string s = pc != nullptr ? std::string(pc) : std::string();
    if (pc != nullptr)
        goFreePointer(0, pc);
    pc = nullptr;
    return s;
}

struct Outcome {
    std::string sError;  // the first error of the case, empty when everything succeeded
    std::string sStep;   // the call that reported it
    std::chrono::milliseconds elapsed{};
    std::chrono::milliseconds closing{};  // the time the closes took
};

// Logs on and, with a request text, runs it: metadata, every row of every result set; then
// closes what was opened. The first error ends the case.
Outcome runCase(const std::string& sParams, const char* pszQuery) {
    Outcome o;
    const auto tStart = std::chrono::steady_clock::now();
    auto failed = [&](const char* pszStep, char*& pc) {
        const std::string sError = takeError(pc);
        if (!sError.empty() && o.sError.empty()) {
            o.sError = sError;
            o.sStep = pszStep;
        }
        return !sError.empty();
    };
    char* pcError = nullptr;
    std::uint64_t uCon = 0;
    std::string sVersion = "faults";
    std::string sParamsCopy = sParams;
    goCreateConnection(0, sVersion.data(), sParamsCopy.data(), &pcError, &uCon);
    std::uint64_t uRows = 0;
    if (!failed("goCreateConnection", pcError) && pszQuery != nullptr) {
        std::string sText = pszQuery;
        char cNoValues = 'Z';
        goCreateRows(0, uCon, sText.data(), 1, &cNoValues, &pcError, &uRows);
        bool bMore = !failed("goCreateRows", pcError);
        while (bMore) {
            std::uint64_t uCount = 0;
            std::int32_t nBytes = 0;
            void* pMeta = nullptr;
            goResultMetaData(0, uRows, &pcError, &uCount, &nBytes, &pMeta);
            if (pMeta != nullptr)
                goFreePointer(0, pMeta);
            if (failed("goResultMetaData", pcError))
                break;
            for (;;) {
                void* pRow = nullptr;
                goFetchRow(0, uRows, &pcError, &nBytes, &pRow);
                if (pRow != nullptr)
                    goFreePointer(0, pRow);
                if (failed("goFetchRow", pcError) || pRow == nullptr)
                    break;
            }
            if (!o.sError.empty())
                break;
            char cAvailable = '?';
            goNextResult(0, uRows, &pcError, &cAvailable);
            bMore = !failed("goNextResult", pcError) && cAvailable == 'Y';
        }
    }
    o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - tStart);
    const auto tClose = std::chrono::steady_clock::now();
    // A close may meet the fault (the rest of a response read, the Logoff's reply); its
    // error counts when nothing failed before. The handles are released either way.
    if (uRows != 0) {
        goCloseRows(0, uRows, &pcError);
        failed("goCloseRows", pcError);
    }
    if (uCon != 0) {
        goCloseConnection(0, uCon, &pcError);
        failed("goCloseConnection", pcError);
    }
    o.closing = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - tClose);
    return o;
}

// One fault: the rule for the reply to message m on its connection, and what the case runs.
struct Fault {
    nlohmann::json jRule;   // without "connection"
    std::string sName;      // how a failure names the case
    bool bMayPass = false;  // the reply to the Logoff: the close ends the session either way
};

// The time limits of the sessions that must get as far as their fault or succeed (the
// warm-up, those that learn the replies' lengths, the cuts, which end on the closed
// connection): loose, for a busy machine. The cases of the time-outs set their own.
const std::map<std::string, std::string> kUnfaulted = {
    {"connect_timeout", testsupport::kConnectTimeout},
    {"logon_timeout", testsupport::kLogonTimeout},
    {"request_timeout", testsupport::kRequestTimeout}};

// What the cases of one server start expect.
struct Expect {
    bool bMayPass = false;  // garbage can look like a valid reply
    // the longest a case may take, closes included: a guard against a hang, loose for a busy
    // machine
    std::chrono::milliseconds limit{40000};
};

class HostFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is not built";
        // The first connection warms up what the library builds once (security library,
        // random source, log state), so that the counts below see only what a case leaves.
        ASSERT_TRUE(start({}));
        const Outcome warm = runCase(params(kUnfaulted), kSmallQuery);
        ASSERT_EQ(warm.sError, "") << warm.sStep;
        m_uMessagesLogon = messagesOn(1, false);
        m_uMessagesQuery = messagesOn(1, true);
        m_aKinds = kindsOn(1);
        stop();
        m_uDescriptors = testsupport::openDescriptorCount();
        m_uThreads = threadCount();
    }
    void TearDown() override { stop(); }

    // The server with these rules (each for one connection) and a fresh journal.
    bool start(const std::vector<nlohmann::json>& aRules) {
        stop();
        m_sJournal = std::string(QSQL_BINARY_DIR) + "/e2e_host_faults_" +
                     std::to_string(::getpid()) + ".journal";
        m_sConfig = m_sJournal + ".json";
        std::filesystem::remove(m_sJournal);
        // replies of at most two parcels: the rows of the request come in Continue replies
        nlohmann::json aAll = aRules;
        aAll.push_back({{"action", "cut_reply"}, {"kind", "Start"}, {"parcels", 2}});
        std::ofstream(m_sConfig) << nlohmann::json{{"rules", aAll}}.dump();
        m_server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--user", std::string(kUser) + ":" + kPassword, "--journal",
                                     m_sJournal, "--config", m_sConfig});
        m_uConnections = 0;
        return m_server->dbsPort() != 0;
    }
    void stop() {
        if (m_server) {
            m_server->stop();
            m_server.reset();
            std::filesystem::remove(m_sJournal);
            std::filesystem::remove(m_sConfig);
        }
    }

    std::string params(const std::map<std::string, std::string>& mapExtra) const {
        nlohmann::json j = {
            {"host", "127.0.0.1"},   {"dbs_port", std::to_string(m_server->dbsPort())},
            {"cop", "false"},        {"sslmode", "DISABLE"},
            {"logmech", "QN2"},      {"user", kUser},
            {"password", kPassword}, {"connect_timeout", "5000"},
            {"logon_timeout", "5"},  {"request_timeout", "5"}};
        for (const auto& [k, v] : mapExtra)
            j[k] = v;
        return j.dump();
    }

    // The messages connection nConn sent: those of the logon (up to Connect) or all.
    std::size_t messagesOn(int nConn, bool bAll) const {
        std::size_t n = 0;
        for (const auto& j : journalEntries(m_sJournal)) {
            if (j.value("conn", 0) != nConn || j.value("kind", "") == "Fault" ||
                j.value("kind", "") == "Logon")
                continue;
            if (!bAll && j.value("kind", "") == "Logoff")
                break;
            ++n;
            if (!bAll && j.value("kind", "") == "Connect")
                break;
        }
        return n;
    }

    std::vector<std::string> kindsOn(int nConn) const {
        std::vector<std::string> a;
        for (const auto& j : journalEntries(m_sJournal)) {
            const std::string sKind = j.value("kind", "");
            if (j.value("conn", 0) == nConn && sKind != "Fault" && sKind != "Logon")
                a.push_back(sKind);
        }
        return a;
    }

    // Marks the faults of the Logoff's reply.
    std::vector<Fault> marked(std::vector<Fault> a) const {
        for (Fault& f : a) {
            const std::size_t m = f.jRule.value("message_number", 0u);
            f.bMayPass = m >= 1 && m <= m_aKinds.size() && m_aKinds[m - 1] == "Logoff";
            f.sName += " (" + (m >= 1 && m <= m_aKinds.size() ? m_aKinds[m - 1] : "?") + ")";
        }
        return a;
    }

    // The length of the reply to each message 1..uCount of a session that runs pszQuery
    // (nullptr: the logon only), learnt from the Fault entries of rules that close the
    // connection right after the whole reply.
    std::vector<std::size_t> replyLengths(std::size_t uCount, const char* pszQuery) {
        std::vector<nlohmann::json> aRules;
        for (std::size_t m = 1; m <= uCount; ++m) {
            aRules.push_back({{"connection", m},
                              {"message_number", m},
                              {"action", "close_after_bytes"},
                              {"bytes", 1u << 30}});
        }
        EXPECT_TRUE(start(aRules));
        for (std::size_t m = 1; m <= uCount; ++m)
            runCase(params(kUnfaulted), pszQuery);
        std::vector<std::size_t> a(uCount, 0);
        for (const auto& j : journalEntries(m_sJournal)) {
            if (j.value("kind", "") == "Fault")
                a[j.value("conn", 1) - 1] = j.value("reply_bytes", 0);
        }
        for (std::size_t m = 0; m < uCount; ++m)
            EXPECT_GT(a[m], 0u) << "no reply length learnt for message " << m + 1;
        return a;
    }

    // Runs the faults, up to uPerStart of them on one server start, each case on a connection
    // of its own; checks every outcome and what was left behind.
    void runFaults(const std::vector<Fault>& aGiven, const char* pszQuery,
                   const std::map<std::string, std::string>& mapParams, const Expect& expect) {
        const std::vector<Fault> aFaults = marked(aGiven);
        constexpr std::size_t uPerStart = 400;
        std::size_t uPassed = 0;
        std::size_t uHeapAfterFirst = 0;
        for (std::size_t uFirst = 0; uFirst < aFaults.size(); uFirst += uPerStart) {
            if (uFirst == uPerStart)
                uHeapAfterFirst = heapInUse();
            const std::size_t uEnd = std::min(aFaults.size(), uFirst + uPerStart);
            std::vector<nlohmann::json> aRules;
            for (std::size_t i = uFirst; i < uEnd; ++i) {
                nlohmann::json j = aFaults[i].jRule;
                j["connection"] = i - uFirst + 1;
                aRules.push_back(std::move(j));
            }
            ASSERT_TRUE(start(aRules));
            const std::string sParams = params(mapParams);
            for (std::size_t i = uFirst; i < uEnd; ++i) {
                const Outcome o = runCase(sParams, pszQuery);
                const std::string& sCase = aFaults[i].sName;
                if (o.sError.empty()) {
                    EXPECT_TRUE(expect.bMayPass || aFaults[i].bMayPass) << sCase << ": no error";
                    ++uPassed;
                }
                EXPECT_LE(o.elapsed + o.closing, expect.limit)
                    << sCase << ": took " << o.elapsed.count() << " ms and " << o.closing.count()
                    << " ms to close (" << o.sStep << ": " << o.sError << ")";
                checkNothingLeft(sCase);
                if (HasFailure())
                    return;  // the first failing case tells enough
            }
            // every case had the connection its rule was made for
            std::size_t uFaults = 0;
            std::size_t uJournaled = 0;
            for (std::size_t i = uFirst; i < uEnd; ++i)
                uFaults += aFaults[i].jRule.value("action", "") != "delay" ? 1 : 0;
            for (const auto& j : journalEntries(m_sJournal))
                uJournaled += j.value("kind", "") == "Fault" ? 1 : 0;
            EXPECT_EQ(uJournaled, uFaults) << "a case did not meet the fault made for it";
        }
        stop();
        // The library's caches fill during the first cases; after them the heap in use only
        // moves by the allocator's own noise (a few hundred KiB), so a leak of a few hundred
        // bytes a case shows over the later cases. Under the address sanitizer the count
        // stays 0 and its leak check at exit takes over.
        if (aFaults.size() > 2 * uPerStart) {
            const std::size_t uLater = aFaults.size() - uPerStart;
            const std::size_t uHeap = heapInUse();
            EXPECT_LT(uHeap, uHeapAfterFirst + 256 * 1024 + 64 * uLater)
                << (uHeap - uHeapAfterFirst) / uLater << " bytes a case over " << uLater
                << " cases, " << uPassed << " without an error";
        }
    }

    void checkNothingLeft(const std::string& sCase) {
        // a session's threads and sockets may take a moment to wind down
        std::size_t uFds = testsupport::openDescriptorCount();
        std::size_t uThreads = threadCount();
        for (int i = 0; i < 250 && (uFds > m_uDescriptors + 1 || uThreads > m_uThreads); ++i) {
            std::this_thread::sleep_for(20ms);
            uFds = testsupport::openDescriptorCount();
            uThreads = threadCount();
        }
        // + 1: the pipe of the server's output
        EXPECT_LE(uFds, m_uDescriptors + 1) << sCase << ": descriptors left open";
        EXPECT_LE(uThreads, m_uThreads) << sCase << ": threads left running";
    }

    // Cuts of every reply in [uFirstMessage, uCount] at every byte offset.
    // Every offset of each reply from uFirstMessage on; with a stride above 1, every offset
    // of the message header and the first parcel headers (the first 64 bytes) and of the
    // last 8 bytes, and every uStride-th one between.
    static std::vector<Fault> cutsOf(const std::vector<std::size_t>& aLengths,
                                     std::size_t uFirstMessage, std::size_t uStride = 1) {
        constexpr std::size_t kEveryOffsetHead = 64;
        constexpr std::size_t kEveryOffsetTail = 8;
        std::vector<Fault> a;
        for (std::size_t m = uFirstMessage; m <= aLengths.size(); ++m) {
            const std::size_t uLength = aLengths[m - 1];
            for (std::size_t uAt = 0; uAt < uLength; ++uAt) {
                const bool bEvery = uAt < kEveryOffsetHead || uAt + kEveryOffsetTail >= uLength;
                if (!bEvery && (uAt - kEveryOffsetHead) % uStride != 0)
                    continue;
                a.push_back(
                    {{{"message_number", m}, {"action", "close_after_bytes"}, {"bytes", uAt}},
                     "reply " + std::to_string(m) + " cut after " + std::to_string(uAt) + " of " +
                         std::to_string(uLength) + " bytes"});
            }
        }
        return a;
    }

    std::unique_ptr<ServerProcess> m_server;
    std::string m_sJournal;
    std::string m_sConfig;
    std::size_t m_uConnections = 0;
    std::size_t m_uMessagesLogon = 0;
    std::size_t m_uMessagesQuery = 0;
    std::vector<std::string> m_aKinds;  // of the messages of a logon and the small query
    std::size_t m_uDescriptors = 0;
    std::size_t m_uThreads = 0;
};

TEST_F(HostFaults, LogonReplyCutAtEveryOffset) {
    const auto aLengths = replyLengths(m_uMessagesLogon, nullptr);
    ASSERT_FALSE(HasFailure());
    runFaults(cutsOf(aLengths, 1), nullptr, kUnfaulted, {});
}

TEST_F(HostFaults, RequestRepliesCutAtEveryOffset) {
    const auto aLengths = replyLengths(m_uMessagesQuery, kSmallQuery);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(m_uMessagesQuery, m_uMessagesLogon + 2) << "the rows must come in Continue replies";
    runFaults(cutsOf(aLengths, m_uMessagesLogon + 1), kSmallQuery, kUnfaulted, {});
}

// A reply that does not come within the time-out, or stops after a part of it: the logon
// and the request end at their time-out (1 s; a request's Abort may take as long again),
// not when the server goes on (two minutes later). The bound is loose, for a busy machine.
TEST_F(HostFaults, RepliesDelayedOrStalledPastTheTimeOuts) {
    std::vector<Fault> aFaults;
    for (std::size_t m = 1; m <= m_uMessagesQuery; ++m) {
        aFaults.push_back({{{"message_number", m}, {"action", "delay"}, {"delay_ms", 120000}},
                           "reply " + std::to_string(m) + " delayed"});
        for (std::size_t uAt : {3, 60}) {  // inside the header, inside the body
            aFaults.push_back({{{"message_number", m},
                                {"action", "close_after_bytes"},
                                {"bytes", uAt},
                                {"hold_ms", 120000}},
                               "reply " + std::to_string(m) + " stalled after " +
                                   std::to_string(uAt) + " bytes"});
        }
    }
    // a request's time-out is followed by an Abort, whose answer is awaited as long again
    runFaults(aFaults, kSmallQuery, {{"logon_timeout", "1"}, {"request_timeout", "1"}},
              {.limit = 40000ms});
}

// Garbage in place of each reply: bytes that are no message, and a real header followed
// by a body of garbage (for protected replies, a token that does not verify).
TEST_F(HostFaults, RepliesReplacedWithGarbage) {
    const int nSeeds = faultAll() ? 200 : 8;
    std::vector<Fault> aFaults;
    for (std::size_t m = 1; m <= m_uMessagesQuery; ++m) {
        for (std::uint64_t uBytes : {1, 52, 300}) {
            aFaults.push_back({{{"message_number", m},
                                {"action", "garbage"},
                                {"bytes", uBytes},
                                {"seed", uBytes}},
                               "reply " + std::to_string(m) + " replaced by " +
                                   std::to_string(uBytes) + " garbage bytes"});
        }
        for (int nSeed = 1; nSeed <= nSeeds; ++nSeed) {
            aFaults.push_back({{{"message_number", m},
                                {"action", "garbage"},
                                {"keep_header", true},
                                {"seed", nSeed}},
                               "reply " + std::to_string(m) + " body replaced by garbage, seed " +
                                   std::to_string(nSeed)});
        }
    }
    // a garbage header shorter than 52 bytes is waited for until the time-out
    runFaults(aFaults, kSmallQuery, {{"logon_timeout", "1"}, {"request_timeout", "1"}},
              {.bMayPass = true, .limit = 40000ms});
}

// Larger replies: a request of several result sets with rows of some size. Cutting them at
// every offset is minutes of work, done with FAULT_ALL=1; otherwise each reply is cut at
// every offset of its headers and its end and at every 29th between.
TEST_F(HostFaults, LargerRepliesCutAtEveryOffset) {
    constexpr std::size_t kSampleStride = 29;
    const char* pszQuery =
        "SELECT printf('%0200d', 7) AS a, 1.25 AS b UNION ALL SELECT 'x', 2; "
        "SELECT 'second' AS s; SELECT printf('%01000d', 3) AS big";
    std::size_t uMessages = 0;
    {
        ASSERT_TRUE(start({}));
        ASSERT_EQ(runCase(params(kUnfaulted), pszQuery).sError, "");
        uMessages = messagesOn(1, true);
        m_aKinds = kindsOn(1);
    }
    const auto aLengths = replyLengths(uMessages, pszQuery);
    ASSERT_FALSE(HasFailure());
    runFaults(cutsOf(aLengths, m_uMessagesLogon + 1, faultAll() ? 1 : kSampleStride), pszQuery,
              kUnfaulted, {});
}

}  // namespace
