// A bulk load interrupted anywhere, against the quendral-testdb program, answers as the table
// stands, within its bound, and leaves no table held for good:
// - a cancel or a close after the load's commit (while the job reads or drops its error
//   tables) leaves the call's success and its count, the rows in the table once, with
//   autocommit off as well, where the commit request that ends the load is the call;
// - a cancel or a close while the database holds a step of the job (BEGIN LOADING, USING,
//   END LOADING, the commit of the load) past the Abort's bounded wait returns the call about
//   10 s after the interruption, and a close ends within its own bound; the table the job
//   could not free is named in the error, and the next BulkFill job of the table takes the
//   load over once the database has let go of it;
// - an idle close whose open load cannot be ended in time ends within the close's bound and
//   says that the table is still held;
// - END LOADING answered 2631 is tried again within the bound on every path (the end, the
//   close, the tidy-up after an interruption, the next job's take-over); a load that still
//   cannot be ended is left for the next job of the table, and the error names the 2631 and
//   says that the table is held;
// - with autocommit off, every form of the session's commit ends the open load first and
//   commits its rows (ANSI mode refuses ET, and the load stays open for the next commit);
// - a CSV load whose file fails after the load began ends its load: the table is free;
// - a close ends an open job although another call on the connection ignores its Abort.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "requests_program.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/TestdbJournal.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

// A call returns about 10 s after its interruption when the database leaves the Abort
// unanswered (the Abort's bounded wait); a close within 30 s of its start. Loose, for a
// machine at a load average of 40; the code before took 16 s and more, a close 60 s.
constexpr auto kCallBound = 15s;
constexpr auto kCloseBound = 36s;

constexpr const char* kLoad =
    "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}INSERT INTO bf VALUES (?, ?)";
constexpr const char* kHeldNote = "could not end the load of table";

std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

bool has(const std::string& s, const char* pc) {
    return s.find(pc) != std::string::npos;
}

std::vector<std::uint8_t> rows(std::int32_t nFirst, std::int32_t nCount) {
    HostBindBuffer b;
    for (std::int32_t k = nFirst; k < nFirst + nCount; ++k)
        b.row({HostValue::text("r" + std::to_string(k)), HostValue::integer(k)});
    return b.bytes();
}

nlohmann::json startWith(const char* sText, int nSkip = 0) {
    nlohmann::json j = {{"kind", "Start"}, {"text_contains", sText}, {"times", 1}};
    if (nSkip > 0)
        j["skip"] = nSkip;
    return j;
}

// A rule that holds the reply to the step's message nMs; with bAbortable an Abort ends the
// hold (the step answered 3110, not run), else the Abort goes unanswered.
nlohmann::json hold(nlohmann::json jStep, int nMs, bool bAbortable) {
    jStep["action"] = "delay";
    jStep["delay_ms"] = nMs;
    if (bAbortable)
        jStep["abortable"] = true;
    return jStep;
}

// What interrupts the call: the host's cancel, the close of its connection, or nothing but
// the request's own time-out.
enum class Interrupt { kCancel, kClose, kTimeOut };

const char* name(Interrupt how) {
    switch (how) {
        case Interrupt::kCancel:
            return "cancel";
        case Interrupt::kClose:
            return "close";
        case Interrupt::kTimeOut:
            return "time-out";
    }
    return "";
}

class BulkFillInterrupted : public RequestsProgram {
protected:
    void serve(const nlohmann::json& aRules) {
        restart({{"rules", aRules}});
        HostSession setup(hostParams());
        ASSERT_TRUE(setup.connected()) << setup.error();
        ASSERT_EQ(setup.run("CREATE TABLE bf (s VARCHAR(8), b INTEGER)").sError, "");
        ASSERT_EQ(setup.run("CREATE TABLE t2 (a INTEGER)").sError, "");
    }

    // Waits until the server has read the message of the step (it journals a message before
    // it acts on it); false when it never came.
    bool awaitStep(const nlohmann::json& jMatch) const {
        const std::size_t uWanted = 1 + jMatch.value("skip", 0);
        const auto tEnd = Clock::now() + 2min;
        while (Clock::now() < tEnd) {
            std::size_t uSeen = 0;
            for (const auto& j : journal())
                uSeen += testsupport::journalEntryMatches(j, jMatch) ? 1 : 0;
            if (uSeen >= uWanted)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // What a call that was interrupted gave, and how long it and the close took.
    struct Interrupted {
        std::string sError;  // of goCreateRows
        std::uint64_t uActivityCount = 0;
        bool bCounted = false;  // the count could be read (a close may take the rows first)
        Clock::duration callAfterInterrupt{};
        Clock::duration closeTook{};
        std::string sCloseError;
        Clock::time_point tStepSeen;  // when the server had read the step's message
    };

    // Runs the text on a new connection of the parameters and interrupts it once the server
    // has read the step's message (with kTimeOut it only waits for the call, the times then
    // counted from that message); the connection is closed in the end either way. With
    // bAutoCommitOff the load ends with a commit request after it, whose answer is the
    // load's (out.sError).
    Interrupted interruptAt(const std::string& sParams, const std::string& sText,
                            const std::vector<std::uint8_t>& abyBind, const nlohmann::json& jStep,
                            Interrupt how, bool bAutoCommitOff = false) {
        Interrupted out;
        HostSession con(sParams);
        EXPECT_TRUE(con.connected()) << con.error();
        if (!con.connected())
            return out;
        if (bAutoCommitOff) {
            EXPECT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
        }
        const std::uint64_t uCon = con.release();
        std::atomic<std::int64_t> nReturnedNs{0};
        std::thread call([&] {
            HostSession s(uCon);
            const std::uint64_t uRows = s.open(sText, out.sError, abyBind);
            nReturnedNs = Clock::now().time_since_epoch().count();
            if (out.sError.empty() && uRows != 0) {
                HostSession::Outcome read;
                out.bCounted = s.read(uRows, read).empty();
                out.uActivityCount = read.uActivityCount;
                (void)s.closeRows(uRows);
            }
            if (bAutoCommitOff && out.sError.empty()) {
                const std::uint64_t uCommit = s.open("{fn quendral_commit}", out.sError);
                if (out.sError.empty() && uCommit != 0)
                    (void)s.closeRows(uCommit);
            }
            (void)s.release();
        });
        EXPECT_TRUE(awaitStep(jStep)) << "the step's message never came";
        const auto tInterrupt = Clock::now();
        out.tStepSeen = tInterrupt;
        if (how == Interrupt::kCancel) {
            char* pcError = nullptr;
            goCancelRequest(0, uCon, &pcError);
            EXPECT_EQ(testsupport::takeHostError(pcError), std::nullopt);
            call.join();
            HostSession closing(uCon);
        } else if (how == Interrupt::kTimeOut) {
            call.join();
            HostSession closing(uCon);
        } else {
            char* pcError = nullptr;
            goCloseConnection(0, uCon, &pcError);
            out.closeTook = Clock::now() - tInterrupt;
            out.sCloseError = testsupport::takeHostError(pcError).value_or("");
            call.join();
        }
        out.callAfterInterrupt =
            Clock::duration(nReturnedNs.load()) - tInterrupt.time_since_epoch();
        return out;
    }

    // The table's rows counted on a new session: their number, or the error's first line.
    std::string tableRows(const char* pcTable = "bf") {
        HostSession check(hostParams());
        const auto count = check.run(std::string("SELECT COUNT(*) FROM ") + pcTable);
        if (!count.sError.empty())
            return firstLine(count.sError);
        return count.aRows.size() == 1 ? count.aRows[0].at(0).value_or("NULL") : "no row";
    }

    // A new BulkFill job of the table loads 3 rows once the database has let go of what held
    // it: its last error, empty when it loaded them. With bHeldAfterTheHold, a dropped session
    // of the interrupted job held the table, and it ends once the hold of a rule on it is
    // over (at tHoldEnds, or later on a loaded machine): nothing but reads touches the table
    // until it shows held again, for the test database frees a table at END LOADING, before
    // that END LOADING's transaction is committed or undone.
    std::string loadsOnceFree(Clock::time_point tHoldEnds, bool bHeldAfterTheHold) {
        std::this_thread::sleep_until(tHoldEnds);
        for (const auto tEnd = Clock::now() + 60s;
             bHeldAfterTheHold && !has(tableRows(), "[Error 2652]") && Clock::now() < tEnd;)
            std::this_thread::sleep_for(500ms);
        std::string sError;
        const auto tEnd = Clock::now() + 60s;
        do {
            HostSession next(hostParams());
            sError = next.run(kLoad, rows(101, 3)).sError;
            if (sError.empty())
                return sError;
            std::this_thread::sleep_for(1s);
        } while (Clock::now() < tEnd);
        return sError;
    }

    // The table holds exactly the 3 rows of the job after the interrupted one, and no error
    // table is left.
    void expectOnlyTheNextJobsRows(Clock::time_point tHoldEnds = Clock::now(),
                                   bool bHeldAfterTheHold = false) {
        EXPECT_EQ(loadsOnceFree(tHoldEnds, bHeldAfterTheHold).substr(0, 400), "");
        EXPECT_EQ(tableRows(), "3");
        EXPECT_NE(tableRows("bf_ERR_1").find("[Error"), std::string::npos)
            << "an error table was left behind";
    }

    // The database holds the step's reply 16 s and leaves the Abort unanswered: the call
    // returns with the interruption once the Abort's wait is over, its error naming the table
    // it could not free, and a close ends within its bound; once the hold is over, the next
    // job of the table takes whatever load is left over.
    void interruptHeldStep(const char* pcStep) {
        const nlohmann::json jStep = startWith(pcStep);
        for (const Interrupt how : {Interrupt::kCancel, Interrupt::kClose}) {
            SCOPED_TRACE(name(how));
            serve(nlohmann::json::array({hold(jStep, 16000, false)}));
            const Interrupted out = interruptAt(hostParams(), kLoad, rows(1, 6), jStep, how);
            EXPECT_TRUE(has(firstLine(out.sError), "[Error 530]")) << out.sError;
            EXPECT_TRUE(has(out.sError, kHeldNote)) << out.sError;
            EXPECT_LT(out.callAfterInterrupt, kCallBound);
            if (how == Interrupt::kClose) {
                EXPECT_LT(out.closeTook, kCloseBound);
                EXPECT_EQ(out.sCloseError, "");
            }
            expectOnlyTheNextJobsRows(out.tStepSeen + 16s, true);
        }
    }
};

// ---- the load's commit answered: the call reports the rows ------------------------------------

struct AfterCommitCase {
    const char* sName;
    nlohmann::json jStep;
    int nHoldMs;
    bool bAbortable;
};

TEST_F(BulkFillInterrupted, ACommittedLoadReportsItsRowsWhateverInterruptsTheRestOfItsEnd) {
    const AfterCommitCase aCases[] = {
        // error table 2 is counted after the commit; its DDL is dropped after that (the begin
        // dropped both error tables before BEGIN LOADING)
        {"error table 2's count", startWith("FOR ACCESS SELECT CAST(COUNT(*)"), 5000, true},
        {"the drop of error table 1", startWith("DROP TABLE", 2), 5000, true},
        // the Abort goes unanswered: the session is dropped, the error tables stay behind
        // for the next job of the table
        {"error table 2's count, the Abort unanswered",
         startWith("FOR ACCESS SELECT CAST(COUNT(*)"), 12000, false},
    };
    for (const AfterCommitCase& c : aCases) {
        for (const auto& [how, bAutoCommitOff] :
             {std::pair{Interrupt::kCancel, false}, std::pair{Interrupt::kClose, false},
              std::pair{Interrupt::kCancel, true}, std::pair{Interrupt::kClose, true}}) {
            if (!c.bAbortable && how == Interrupt::kClose)
                continue;
            SCOPED_TRACE(std::string(c.sName) + ", " + name(how) +
                         (bAutoCommitOff ? ", autocommit off" : ""));
            serve(nlohmann::json::array({hold(c.jStep, c.nHoldMs, c.bAbortable)}));
            const Interrupted out =
                interruptAt(hostParams(), kLoad, rows(1, 6), c.jStep, how, bAutoCommitOff);
            EXPECT_EQ(out.sError, "") << "the load was committed";
            if (out.bCounted) {
                EXPECT_EQ(out.uActivityCount, 6u);
            }
            EXPECT_LT(out.callAfterInterrupt, kCallBound);
            EXPECT_EQ(tableRows(), "6");
            // Rows and table are the application's again; the next job drops what error
            // tables were left.
            HostSession other(hostParams());
            EXPECT_EQ(firstLine(other.run("DELETE FROM bf").sError), "");
            expectOnlyTheNextJobsRows();
        }
    }
}

// ---- a step held past the Abort's bounded wait -------------------------------------------------

TEST_F(BulkFillInterrupted, AnInterruptedBeginLoadingReturnsWithinItsBound) {
    interruptHeldStep("BEGIN LOADING");
}

TEST_F(BulkFillInterrupted, AnInterruptedUsingReturnsWithinItsBound) {
    interruptHeldStep("USING");
}

TEST_F(BulkFillInterrupted, AnInterruptedEndLoadingReturnsWithinItsBound) {
    interruptHeldStep("END LOADING");
}

// The commit after END LOADING on the job's control session (the connections: the set-up
// session 1, the application's 2, the control session 3): its third text holding "ET", after
// SET SESSION and the commit after CHECKPOINT LOADING.
const nlohmann::json kCommitOfTheLoad = {
    {"kind", "Start"}, {"connection", 3}, {"text_contains", "ET"}, {"skip", 2}, {"times", 1}};

// The commit held, the Abort answered: the commit did not run, so the job ends its load and
// the call fails with the interruption; the table is free and empty.
TEST_F(BulkFillInterrupted, AnInterruptedCommitOfTheLoadThatDidNotRunLeavesTheTableEmpty) {
    for (const Interrupt how : {Interrupt::kCancel, Interrupt::kClose}) {
        SCOPED_TRACE(name(how));
        serve(nlohmann::json::array({hold(kCommitOfTheLoad, 10000, true)}));
        const Interrupted out = interruptAt(hostParams(), kLoad, rows(1, 6), kCommitOfTheLoad, how);
        EXPECT_TRUE(has(firstLine(out.sError), "[Error 530]")) << out.sError;
        EXPECT_FALSE(has(out.sError, kHeldNote)) << out.sError;
        EXPECT_LT(out.callAfterInterrupt, kCallBound);
        EXPECT_EQ(tableRows(), "0");
        expectOnlyTheNextJobsRows();
    }
}

// The commit held past the Abort's wait: whether it ran is unknown (570), and the call says
// so within its bound. The table then shows either the committed rows or a load the next job
// of the table takes over.
TEST_F(BulkFillInterrupted, ACommitOfTheLoadWhoseAnswerNeverCameIsOfUnknownOutcome) {
    serve(nlohmann::json::array({hold(kCommitOfTheLoad, 16000, false)}));
    const Interrupted out =
        interruptAt(hostParams(), kLoad, rows(1, 6), kCommitOfTheLoad, Interrupt::kCancel);
    EXPECT_TRUE(has(firstLine(out.sError), "[Error 570]")) << out.sError;
    EXPECT_TRUE(has(out.sError, "[Error 530]")) << out.sError;
    EXPECT_LT(out.callAfterInterrupt, kCallBound);
    std::string sRows = tableRows();
    for (const auto tEnd = Clock::now() + 40s; has(sRows, "[Error 2652]") && Clock::now() < tEnd;
         sRows = tableRows())
        std::this_thread::sleep_for(1s);
    if (sRows == "6")
        return;  // the database ran the commit and held only its answer
    expectOnlyTheNextJobsRows(Clock::now());
}

// The end of the load is interrupted before its END LOADING (a cancel while the database holds
// CHECKPOINT LOADING END; the Abort answered), and the tidy-up's take-over of the load has its
// commit held past the tidy-up's own bound, so the tidy-up gives its session up before the
// delete of the rows. The database runs that commit once the hold is over: the rows are the
// table's, and the answer says they may be (570), not that they were discarded.
TEST_F(BulkFillInterrupted, ATidyUpStoppedAfterItsTakeOverCommittedSaysTheRowsMayRemain) {
    const nlohmann::json jCheckpoint = startWith("CHECKPOINT LOADING END");
    // The connections: the set-up session 1, the application's 2, the job's 3 to 6; the
    // tidy-up's control session 7, whose commit after its END LOADING is held.
    const nlohmann::json jTakeOverCommit = {
        {"kind", "Start"}, {"connection", 7}, {"text_contains", "ET"}, {"times", 1}};
    serve(nlohmann::json::array(
        {hold(jCheckpoint, 20000, true), hold(jTakeOverCommit, 14000, false)}));
    const Interrupted out =
        interruptAt(hostParams(), kLoad, rows(1, 6), jCheckpoint, Interrupt::kCancel);
    EXPECT_TRUE(has(firstLine(out.sError), "[Error 570]")) << out.sError;
    EXPECT_TRUE(has(out.sError, "may have left rows")) << out.sError;
    EXPECT_FALSE(has(out.sError, kHeldNote)) << out.sError;
    EXPECT_FALSE(has(out.sError, "discarded")) << out.sError;
    EXPECT_LT(out.callAfterInterrupt, kCallBound);
    ASSERT_TRUE(awaitStep(jTakeOverCommit)) << "the take-over's commit never came";
    std::string sRows = tableRows();
    for (const auto tEnd = Clock::now() + 60s; sRows != "6" && Clock::now() < tEnd;
         sRows = tableRows())
        std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sRows, "6") << "the held commit of the take-over ran";
}

// ---- a step held past the request's time-out ------------------------------------------------

// A call whose step the database holds past the request's time-out, the Abort unanswered, has
// one budget: the time-out, then the Abort's wait, as long again, which the tidy-up of the job
// shares. With a time-out of 10 s it ends about 20 s after the step's message; the code before
// gave the tidy-up a wait of its own after the Abort's, 30 s. Loose, for a machine at a load
// average of 40; the holds outlast both.
constexpr int kRequestTimeoutS = 10;
constexpr auto kTimedOutBound = 2 * std::chrono::seconds(kRequestTimeoutS) + 5s;
constexpr auto kTimedOutHold = 35s;

// The first request of a tidy-up, on its new control session (connection 7, after the job's
// sessions 3 to 6): the probe or the count of the table, which name it as the job does.
const nlohmann::json kTidyUpsFirstRequest = {
    {"kind", "Start"}, {"connection", 7}, {"text_contains", "FROM \"DBC\".\"bf\""}, {"times", 1}};

// A step of the job held past the request's time-out, and what a tidy-up would do first held
// as well: the call ends within the bound with the time-out, and its error names a table the
// job could not free, as another session then finds it; once the hold is over, the next job of
// the table takes over whatever load is left. Whether a held commit of the load ran is unknown
// (570): the table holds the load's rows, or the load is still held.
TEST_F(BulkFillInterrupted, AStepHeldPastTheRequestTimeOutEndsWithinTheCallsOneBudget) {
    struct TimedOutCase {
        const char* sName;
        nlohmann::json jStep;
        bool bCommit = false;
    };
    const TimedOutCase aCases[] = {
        // the first request of the first data session (the set-up session 1, the
        // application's 2, the control session 3, the second session 4)
        {"the first data step", {{"kind", "Start"}, {"connection", 5}, {"times", 1}}},
        {"the checkpoint", startWith("CHECKPOINT LOADING END")},
        {"END LOADING", startWith("END LOADING")},
        {"the commit of the load", kCommitOfTheLoad, true},
    };
    const auto nHoldMs = static_cast<int>(std::chrono::milliseconds(kTimedOutHold).count());
    for (const TimedOutCase& c : aCases) {
        SCOPED_TRACE(c.sName);
        serve(nlohmann::json::array(
            {hold(c.jStep, nHoldMs, false), hold(kTidyUpsFirstRequest, nHoldMs, false)}));
        const std::string sParams =
            hostParams({{"request_timeout", std::to_string(kRequestTimeoutS)}});
        const Interrupted out =
            interruptAt(sParams, kLoad, rows(1, 6), c.jStep, Interrupt::kTimeOut);
        EXPECT_LT(out.callAfterInterrupt, kTimedOutBound)
            << std::chrono::duration_cast<std::chrono::milliseconds>(out.callAfterInterrupt).count()
            << " ms";
        EXPECT_TRUE(has(firstLine(out.sError), c.bCommit ? "[Error 570]" : "[Error 531]"))
            << out.sError;
        EXPECT_TRUE(has(out.sError, "[Error 531]")) << out.sError;
        const std::string sRows = tableRows();
        const bool bHeld = has(sRows, "[Error 2652]");
        // A table still held is named; one the database let go of meanwhile may be named too.
        if (bHeld) {
            EXPECT_TRUE(has(out.sError, kHeldNote)) << out.sError;
        } else if (c.bCommit) {
            EXPECT_TRUE(sRows == "6" || sRows == "0") << sRows;
        } else {
            EXPECT_EQ(sRows, "0") << "the rows were not loaded";
        }
        if (sRows == "6")
            continue;  // the database ran the commit and held only its answer
        expectOnlyTheNextJobsRows(out.tStepSeen + kTimedOutHold, bHeld);
    }
}

// ---- an idle close -------------------------------------------------------------------------

// Autocommit off, a load open: the close ends it, and the database holds the END LOADING of
// the close's take-over 40 s. The close ends within its bound, saying the table is still
// held; the next job of the table frees it once the hold is over.
TEST_F(BulkFillInterrupted, AnIdleCloseEndsWithinItsBoundSayingTheTableIsStillHeld) {
    serve(nlohmann::json::array({hold(startWith("END LOADING"), 40000, false)}));
    HostSession con(hostParams());
    ASSERT_TRUE(con.connected()) << con.error();
    ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
    const auto loaded = con.run(kLoad, rows(1, 6));
    ASSERT_EQ(loaded.sError, "");
    EXPECT_EQ(loaded.uActivityCount, 6u);
    // When the server reads the END LOADING of the close's take-over, its hold begins.
    Clock::time_point tEndLoading;
    std::thread watch([&] {
        EXPECT_TRUE(awaitStep(startWith("END LOADING")));
        tEndLoading = Clock::now();
    });
    const auto tStart = Clock::now();
    const std::string sError = con.close();
    EXPECT_LT(Clock::now() - tStart, kCloseBound);
    EXPECT_TRUE(has(sError, kHeldNote)) << sError;
    watch.join();
    expectOnlyTheNextJobsRows(tEndLoading + 40s, true);
}

// ---- END LOADING refused --------------------------------------------------------------------

nlohmann::json refuseEndLoading(int nTimes) {
    return {{"kind", "Start"},
            {"text_contains", "END LOADING"},
            {"action", "refuse"},
            {"code", 2631},
            {"message", "Transaction ABORTed due to deadlock."},
            {"times", nTimes}};
}

// Refused once, END LOADING is tried again and the load goes through.
TEST_F(BulkFillInterrupted, EndLoadingRefusedOnceIsTriedAgain) {
    serve(nlohmann::json::array({refuseEndLoading(1)}));
    HostSession con(hostParams());
    ASSERT_TRUE(con.connected()) << con.error();
    const auto loaded = con.run(kLoad, rows(1, 6));
    EXPECT_EQ(loaded.sError.substr(0, 400), "");
    EXPECT_EQ(loaded.uActivityCount, 6u);
    EXPECT_EQ(tableRows(), "6");
}

// Refused at the end and at every try of the tidy-up that the cancel leaves (two, 5 s apart,
// within the interrupted call's 10 s), the load stays held: the call fails with the cancel,
// names the 2631 that held the end up and says the table is held. The next job of the table
// takes the load over, its END LOADING refused once more and tried again, and ends it.
TEST_F(BulkFillInterrupted, ALoadTheJobCannotEndIsLeftForTheNextJobOfTheTable) {
    serve(nlohmann::json::array({refuseEndLoading(4)}));
    const nlohmann::json jEndLoading = startWith("END LOADING");
    const Interrupted out =
        interruptAt(hostParams(), kLoad, rows(1, 6), jEndLoading, Interrupt::kCancel);
    EXPECT_TRUE(has(firstLine(out.sError), "[Error 530]")) << out.sError;
    EXPECT_TRUE(has(out.sError, "[Error 2631]")) << out.sError;
    EXPECT_FALSE(has(out.sError, "[Error 8018]")) << out.sError;
    EXPECT_LT(out.callAfterInterrupt, kCallBound);
    const std::string sHeld = tableRows();
    if (has(sHeld, "[Error 2652]")) {
        EXPECT_TRUE(has(out.sError, kHeldNote)) << out.sError;
        // The first next job takes the load over although its END LOADING is refused.
        HostSession next(hostParams());
        EXPECT_EQ(next.run(kLoad, rows(101, 3)).sError.substr(0, 400), "");
        EXPECT_EQ(tableRows(), "3");
    } else {
        // A loaded machine: the tidy-up's tries came late enough for a third.
        EXPECT_EQ(sHeld, "0");
        expectOnlyTheNextJobsRows();
    }
}

// Autocommit off, a load open: the close takes it over and ends it, END LOADING refused
// twice and tried again within the close's bound; the table is free and empty.
TEST_F(BulkFillInterrupted, ACloseTriesARefusedEndLoadingAgain) {
    serve(nlohmann::json::array({refuseEndLoading(2)}));
    HostSession con(hostParams());
    ASSERT_TRUE(con.connected()) << con.error();
    ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
    ASSERT_EQ(con.run(kLoad, rows(1, 6)).sError, "");
    const auto tStart = Clock::now();
    EXPECT_EQ(con.close(), "");
    EXPECT_LT(Clock::now() - tStart, kCloseBound);
    EXPECT_EQ(tableRows(), "0");
    expectOnlyTheNextJobsRows();
}

// ---- the session's commit ---------------------------------------------------------------------

struct CommitCase {
    const char* sMode;  // tmode
    const char* sCommit;
    const char* sRefusal = nullptr;  // the error of a commit the database refuses
};

// Autocommit off, a load of 6 rows open: every way the session commits ends the load and
// commits its rows, which another session then reads: alone or among other statements, with
// comments and any blanks, or by switching autocommit on; the first statement that ends the
// transaction decides. ANSI mode refuses ET; the load stays open, and the next commit
// commits it.
TEST_F(BulkFillInterrupted, EveryFormOfTheSessionsCommitCommitsAnOpenLoad) {
    const CommitCase aCases[] = {
        {"QUEN", "COMMIT"},
        {"QUEN", "COMMIT WORK"},
        {"QUEN", "ET"},
        {"QUEN", "  end   transaction ;"},
        {"QUEN", "{fn quendral_commit}"},
        {"ANSI", "COMMIT"},
        {"ANSI", "commit work"},
        {"ANSI", "{fn quendral_commit}"},
        {"ANSI", "ET", "[Error 3932]"},
        {"QUEN", "INSERT INTO t2 VALUES (1); ET"},
        {"QUEN", "INSERT INTO t2 VALUES (1);ET;"},
        {"QUEN", "BT; ET"},
        {"QUEN", "/* done */ ET"},
        {"QUEN", "SELECT 'ABORT;' ; ET -- ROLLBACK"},
        {"QUEN", "{fn quendral_autocommit_on}SELECT 1"},
        {"ANSI", "{fn quendral_autocommit_on}SELECT 1"},
        {"ANSI", "INSERT INTO t2 VALUES (1); COMMIT"},
        {"ANSI", "INSERT INTO t2 VALUES (1); COMMIT WORK;"},
        {"ANSI", "/* done */ COMMIT"},
        {"ANSI", "COMMIT -- done"},
        {"ANSI", "COMMIT;;"},
        {"ANSI", "COMMIT\fWORK"},
        {"ANSI", "COMMIT\v\tWORK\r\n"},
        {"ANSI", "COMMIT; ROLLBACK"},
    };
    for (const CommitCase& c : aCases) {
        SCOPED_TRACE(std::string(c.sMode) + " " + c.sCommit);
        serve(nlohmann::json::array());
        HostSession con(hostParams({{"tmode", c.sMode}}));
        ASSERT_TRUE(con.connected()) << con.error();
        ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
        const auto loaded = con.run(kLoad, rows(1, 6));
        ASSERT_EQ(loaded.sError, "");
        EXPECT_EQ(loaded.uActivityCount, 6u);
        EXPECT_TRUE(has(tableRows(), "[Error 2652]")) << "the load is open";
        const std::string sCommitted = con.run(c.sCommit).sError;
        if (c.sRefusal) {
            EXPECT_TRUE(has(firstLine(sCommitted), c.sRefusal)) << sCommitted;
            EXPECT_TRUE(has(tableRows(), "[Error 2652]")) << "the load stays open";
            EXPECT_EQ(con.run("COMMIT").sError, "");
        } else {
            EXPECT_EQ(sCommitted, "");
        }
        EXPECT_EQ(tableRows(), "6");
        EXPECT_EQ(con.close(), "");
        EXPECT_EQ(tableRows(), "6");
    }
}

// Autocommit off, a load of 6 rows open: every request that rolls the session back discards
// the load as a bare ROLLBACK does, also among other statements and after a comment, and a
// later COMMIT brings none of its rows back. A request whose end of the transaction cannot be
// told from its text (a conditional ABORT, a quote left open) is refused naming the table,
// runs nothing and leaves the load open for the next commit.
TEST_F(BulkFillInterrupted, EveryFormOfTheSessionsRollbackDiscardsAnOpenLoad) {
    struct RollbackCase {
        const char* sMode;  // tmode
        const char* sRollback;
        const char* sRefusal = nullptr;  // the driver's refusal: the load stays open
    };
    const RollbackCase aCases[] = {
        {"QUEN", "ROLLBACK"},
        {"ANSI", "INSERT INTO t2 VALUES (1); ROLLBACK"},
        {"QUEN", "INSERT INTO t2 VALUES (1); ABORT"},
        {"ANSI", "/* x */ ROLLBACK"},
        {"ANSI", "ROLLBACK; COMMIT"},
        {"QUEN", "ABORT 'why' WHERE 1 = 1", "cannot be told from its text"},
        {"ANSI", "INSERT INTO t2 VALUES (1); SELECT 'open", "cannot be told from its text"},
    };
    for (const RollbackCase& c : aCases) {
        SCOPED_TRACE(std::string(c.sMode) + " " + c.sRollback);
        serve(nlohmann::json::array());
        HostSession con(hostParams({{"tmode", c.sMode}}));
        ASSERT_TRUE(con.connected()) << con.error();
        ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
        ASSERT_EQ(con.run(kLoad, rows(1, 6)).sError, "");
        const std::string sRolledBack = con.run(c.sRollback).sError;
        if (c.sRefusal) {
            EXPECT_TRUE(has(sRolledBack, c.sRefusal)) << sRolledBack;
            EXPECT_TRUE(has(sRolledBack, "\"DBC\".\"bf\"")) << sRolledBack;
            EXPECT_TRUE(has(tableRows(), "[Error 2652]")) << "the load stays open";
            EXPECT_EQ(tableRows("t2"), "0") << "the refused request ran nothing";
            EXPECT_EQ(con.run("COMMIT").sError, "");
            EXPECT_EQ(tableRows(), "6");
        } else {
            EXPECT_FALSE(has(tableRows(), "[Error 2652]")) << "the load is discarded";
            (void)con.run("COMMIT");
            EXPECT_EQ(tableRows(), "0");
        }
        EXPECT_EQ(con.close(), "");
        EXPECT_EQ(tableRows(), c.sRefusal ? "6" : "0");
        EXPECT_EQ(tableRows("t2"), "0");
    }
}

// Autocommit off, a load of 6 rows open: a request whose COMMIT or ROLLBACK follows a
// statement that fails (an INSERT into a missing table) ends the load before it runs, as the first
// statement that ends the transaction decides; its own COMMIT or ROLLBACK never runs. Its answer is
// the failure, and says what became of the load: committed (its rows stored) or discarded, as
// another session then reads the table.
TEST_F(BulkFillInterrupted, AFailedRequestSaysWhatBecameOfTheLoadItEnded) {
    struct FailedCase {
        const char* sMode;  // tmode
        const char* sText;
        const char* sNote;
        const char* sRows;
    };
    const FailedCase aCases[] = {
        {"QUEN", "INSERT INTO nosuch VALUES (1); COMMIT", "was committed before the request ran",
         "6"},
        {"ANSI", "INSERT INTO nosuch VALUES (1); COMMIT", "was committed before the request ran",
         "6"},
        {"ANSI", "INSERT INTO nosuch VALUES (1); ROLLBACK", "was discarded before the request ran",
         "0"},
        {"QUEN", "{fn quendral_commit}INSERT INTO nosuch VALUES (1)",
         "was committed before the request ran", "6"},
    };
    for (const FailedCase& c : aCases) {
        SCOPED_TRACE(std::string(c.sMode) + " " + c.sText);
        serve(nlohmann::json::array());
        HostSession con(hostParams({{"tmode", c.sMode}}));
        ASSERT_TRUE(con.connected()) << con.error();
        ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
        ASSERT_EQ(con.run(kLoad, rows(1, 6)).sError, "");
        const std::string sFailed = con.run(c.sText).sError;
        // the request's own failure first (in Quendral mode the test database may refuse the
        // write with 2631, its transactions conflicting with the load's commit)
        EXPECT_TRUE(has(firstLine(sFailed), "[Quendral Database] [Error ")) << sFailed;
        const std::string sNote = std::string("The open load of table \"DBC\".\"bf\" ") + c.sNote;
        EXPECT_TRUE(has(sFailed, sNote.c_str())) << sFailed;
        EXPECT_EQ(tableRows(), c.sRows);
        EXPECT_EQ(con.close(), "");
        EXPECT_EQ(tableRows(), c.sRows);
    }
}

// ---- a CSV file that fails after its load began -------------------------------------------------

// A file whose bad record comes after the first segment went out: the call fails with the
// file's error and says the load was ended; the table is free and empty, its error tables
// gone, and the next job of the table loads.
TEST_F(BulkFillInterrupted, ACsvLoadFailingOnItsFileAfterItsLoadBeganEndsTheLoad) {
    struct FileCase {
        const char* sWhat;
        const char* sBadRecord;
    };
    const FileCase aCases[] = {
        {"a record of one field", "r30000\n"},
        {"a quote left open", "\"r30000,30000\n"},
    };
    for (const bool bAutoCommitOff : {false, true}) {
        for (const FileCase& c : aCases) {
            SCOPED_TRACE(std::string(c.sWhat) + (bAutoCommitOff ? ", autocommit off" : ""));
            serve(nlohmann::json::array());
            const std::string sFile = m_sJournal + ".csv";
            {
                std::ofstream f(sFile);
                f << "s,b\n";
                for (int k = 1; k < 30000; ++k)
                    f << "r" << k << "," << k << "\n";
                f << c.sBadRecord;
            }
            HostSession con(hostParams({{"max_message_body", "65536"}}));
            ASSERT_TRUE(con.connected()) << con.error();
            if (bAutoCommitOff) {
                ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
            }
            const auto loaded = con.run(
                "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}"
                "{fn quendral_read_csv(" +
                sFile + ")}INSERT INTO bf VALUES (?, ?)");
            std::filesystem::remove(sFile);
            EXPECT_TRUE(has(loaded.sError, "ended the load of table")) << loaded.sError;
            EXPECT_FALSE(has(loaded.sError, kHeldNote)) << loaded.sError;
            EXPECT_EQ(tableRows(), "0");
            HostSession other(hostParams());
            EXPECT_EQ(firstLine(other.run("DELETE FROM bf").sError), "");
            EXPECT_EQ(con.close(), "");
            expectOnlyTheNextJobsRows();
        }
    }
}

// ---- a close while another call ignores its Abort
// ------------------------------------------------

// Autocommit off, a load done (its job open); another thread's SELECT is held 60 s by the
// database, which leaves the Abort unanswered. The close ends the job within its bound:
// the load is rolled back and the table free, or the close's error names the table held.
TEST_F(BulkFillInterrupted, ACloseEndsAnOpenJobWhileAnotherCallIgnoresItsAbort) {
    for (const char* pcTimeout : {"0", "5"}) {
        SCOPED_TRACE(std::string("request_timeout ") + pcTimeout);
        const nlohmann::json jHeld = startWith("SELECT 'held'");
        serve(nlohmann::json::array({hold(jHeld, 60000, false)}));
        HostSession con(hostParams({{"request_timeout", pcTimeout}}));
        ASSERT_TRUE(con.connected()) << con.error();
        ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
        ASSERT_EQ(con.run(kLoad, rows(1, 6)).sError, "");
        const std::uint64_t uCon = con.release();
        std::thread call([uCon] {
            HostSession s(uCon);
            std::string sError;
            (void)s.open("SELECT 'held'", sError);
            (void)s.release();
        });
        EXPECT_TRUE(awaitStep(jHeld));
        const auto tStart = Clock::now();
        char* pcError = nullptr;
        goCloseConnection(0, uCon, &pcError);
        const std::string sClose = testsupport::takeHostError(pcError).value_or("");
        EXPECT_LT(Clock::now() - tStart, kCloseBound);
        call.join();
        const std::string sRows = tableRows();
        if (sClose.empty()) {
            EXPECT_EQ(sRows, "0");
        } else {
            EXPECT_TRUE(has(sClose, kHeldNote)) << sClose;
        }
        expectOnlyTheNextJobsRows();
    }
}

}  // namespace
