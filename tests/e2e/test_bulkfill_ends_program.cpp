// Every end of a bulk load against the quendral-testdb program ends the load on the
// database: a cancel that lands while the job waits at one of its steps (a data session's
// logon, BEGIN LOADING, the USING request, a data round, CHECKPOINT LOADING, END LOADING,
// the USING of a new record layout) fails the request with 530 on its first line, and
// afterwards the table is free for every session (empty, or where END LOADING and its commit
// went through first full; no error table left), every
// session of the job that logged on has logged off (the journal), and the rows earlier
// executions reported loaded are said to be discarded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "requests_program.h"
#include "support/HostSession.h"
#include "support/TestdbJournal.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

// The connections in accept order: the application session 1, the job's control session
// 2, its second session 3, its data sessions 4 and 5.
constexpr int kFirstDataSession = 4;

constexpr const char* kLoad =
    "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}INSERT INTO bf VALUES (?, ?)";

// The step the database holds its answer to, and how the job's executions run.
struct EndCase {
    const char* sName;
    nlohmann::json jMatch;  // the message of the step, as a rule matches it
    int nDelayMs;
    // Autocommit off: a first execution binds NULLs alone to b (it loads), the second
    // binds values (its layout goes out anew) and is cancelled. Else one execution.
    bool bNullsFirst;
    // END LOADING may go through with the commit after it (a session command, which no
    // cancel stops) before the cancel stops the job: the table holds all the rows or none.
    bool bRowsMayStay = false;
};

nlohmann::json startWith(const char* sText, int nSkip = 0) {
    nlohmann::json j = {{"kind", "Start"}, {"text_contains", sText}, {"times", 1}};
    if (nSkip > 0)
        j["skip"] = nSkip;
    return j;
}

// The database finishes the step before it reads the driver's Abort, and answers late (the
// Abort is answered by the step's own reply): the job learns what the step did, and the
// sessions stay fit to log off. The logon's wait is not abortable: that session is dropped.
const EndCase kCases[] = {
    {"a data session's logon",
     {{"kind", "Connect"}, {"connection", kFirstDataSession}},
     5000,
     false},
    {"BEGIN LOADING", startWith("BEGIN LOADING"), 5000, false},
    {"USING", startWith("USING"), 5000, false},
    {"a data round",
     {{"kind", "Start"}, {"connection", kFirstDataSession}, {"times", 1}},
     5000,
     false},
    {"CHECKPOINT LOADING", startWith("CHECKPOINT LOADING"), 5000, false},
    {"END LOADING", startWith("END LOADING"), 5000, false, true},
    {"the USING of a new layout", startWith("USING", 1), 5000, true},
};

class BulkFillEnds : public RequestsProgram {
protected:
    std::string params() const {
        return testsupport::TestParams()
            .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
            .logon(kUser, kPassword)
            .json();
    }

    // Cancels the session's request once the server has read the message of the step
    // (it journals a message before it acts on it); false when it never came.
    bool cancelAtStep(HostSession& h, const nlohmann::json& jMatch) {
        const std::size_t uWanted = 1 + jMatch.value("skip", 0);
        const auto tEnd = std::chrono::steady_clock::now() + 2min;
        while (std::chrono::steady_clock::now() < tEnd && !m_bStop) {
            std::size_t uSeen = 0;
            for (const auto& j : journal())
                uSeen += testsupport::journalEntryMatches(j, jMatch) ? 1 : 0;
            if (uSeen >= uWanted) {
                h.cancel();
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    static std::vector<std::uint8_t> rows(std::int32_t nFirst, std::int32_t nCount, bool bNulls) {
        HostBindBuffer b;
        for (std::int32_t k = nFirst; k < nFirst + nCount; ++k)
            b.row({HostValue::text("r" + std::to_string(k)),
                   bNulls ? HostValue::null() : HostValue::integer(k)});
        return b.bytes();
    }

    // The connections other than the application's (1) that sent a Connect message and no
    // Logoff, leaving out nSkipped (a session whose logon the cancel cut short).
    std::set<int> sessionsNotLoggedOff(int nSkipped) const {
        std::set<int> setOpen;
        for (const auto& j : journal("Connect"))
            if (j.value("conn", 0) != 1 && j.value("conn", 0) != nSkipped)
                setOpen.insert(j.value("conn", 0));
        for (const auto& j : journal("Logoff"))
            setOpen.erase(j.value("conn", 0));
        return setOpen;
    }

    std::atomic<bool> m_bStop{false};

    void cancelAtStepEndsTheLoad(const EndCase& c);
};

void BulkFillEnds::cancelAtStepEndsTheLoad(const EndCase& c) {
    m_bStop = false;
    nlohmann::json jRule = c.jMatch;
    jRule["action"] = "delay";
    jRule["delay_ms"] = c.nDelayMs;
    restart({{"rules", nlohmann::json::array({jRule})}});

    HostSession h(params());
    ASSERT_TRUE(h.connected()) << h.error();
    ASSERT_EQ(h.run("CREATE TABLE bf (s VARCHAR(8), b SMALLINT)").sError, "");
    std::uint64_t uLoadedBefore = 0;
    if (c.bNullsFirst) {
        ASSERT_EQ(h.run("{fn quendral_autocommit_off}").sError, "");
        const auto first = h.run(kLoad, rows(1, 2, true));
        ASSERT_EQ(first.sError, "");
        uLoadedBefore = first.uActivityCount;
        EXPECT_EQ(uLoadedBefore, 2u);
    }
    bool bCancelled = false;
    std::thread canceller([&] { bCancelled = cancelAtStep(h, c.jMatch); });
    const auto out = h.run(kLoad, rows(3, 500, false));
    m_bStop = true;
    canceller.join();
    ASSERT_TRUE(bCancelled) << "the step's message never came";

    const std::string sFirstLine = out.sError.substr(0, out.sError.find('\n'));
    EXPECT_NE(sFirstLine.find("[Error 530]"), std::string::npos) << out.sError;
    if (uLoadedBefore > 0) {
        EXPECT_NE(out.sError.find("discarded the " + std::to_string(uLoadedBefore) +
                                  " row(s) that earlier executions of this load reported loaded"),
                  std::string::npos)
            << out.sError;
    }
    if (c.bNullsFirst) {
        EXPECT_EQ(h.run("{fn quendral_commit}").sError, "");
        EXPECT_EQ(h.run("{fn quendral_autocommit_on}").sError, "");
    }

    const int nCutLogon =
        c.jMatch.value("kind", "") == "Connect" ? c.jMatch.value("connection", 0) : 0;
    EXPECT_EQ(sessionsNotLoggedOff(nCutLogon), std::set<int>{});

    // The table is free and empty for a new session, and takes rows and a new load.
    HostSession other(params());
    ASSERT_TRUE(other.connected()) << other.error();
    EXPECT_NE(other.run("SELECT COUNT(*) FROM bf_ERR_1").sError, "")
        << "an error table was left behind";
    const auto count = other.run("SELECT COUNT(*) FROM bf");
    EXPECT_EQ(count.sError.substr(0, count.sError.find('\n')), "");
    const std::string sCount = count.aRows.size() == 1 ? count.aRows[0].at(0).value_or("") : "";
    if (c.bRowsMayStay && sCount == "500") {
        EXPECT_EQ(other.run("DELETE FROM bf").sError.substr(0, 200), "");
    } else {
        EXPECT_EQ(sCount, "0");
    }
    EXPECT_EQ(
        other.run("{fn quendral_require_bulkfill}INSERT INTO bf VALUES (?, ?)", rows(1, 3, false))
            .sError.substr(0, 200),
        "");
    EXPECT_EQ(other.run("INSERT INTO bf VALUES ('x', 9)").sError.substr(0, 200), "");
    const auto after = other.run("SELECT COUNT(*) FROM bf");
    EXPECT_EQ(after.aRows.size() == 1 ? after.aRows[0].at(0).value_or("") : "", "4");
    EXPECT_EQ(h.close(), "");
}

TEST_F(BulkFillEnds, ACancelAtAnyStepEndsTheLoadOnTheDatabase) {
    for (const EndCase& c : kCases) {
        SCOPED_TRACE(c.sName);
        cancelAtStepEndsTheLoad(c);
    }
}

}  // namespace
