// goCloseConnection while a call runs on the connection, and goPingConnection under a
// cancel, against the quendral-testdb program. The close interrupts what runs as a cancel
// does and waits for it within the cancel's bounds: the call returns its own answer (what
// it reports stored is in the table) or 530, never the text of an unknown handle for a
// request that went out; a call that outlives the close's wait ends with the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/StalledStdout.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

using e2e::heldReply;

// Far below a reply the server holds for a minute, far above the Abort's wait of 10 s.
constexpr auto kInterruptedBound = 40s;

class CloseDuringCall : public e2e::RequestsProgram {
protected:
    // Closes the connection as another thread of the host would: the error text (empty on
    // success) and how long the close took.
    static std::string closeNow(std::uint64_t uCon, Clock::duration& took) {
        const auto tStart = Clock::now();
        char* pcError = nullptr;
        goCloseConnection(0, uCon, &pcError);
        took = Clock::now() - tStart;
        return testsupport::takeHostError(pcError).value_or("");
    }

    // The number of rows of table sTable with key k, read on a session of its own.
    std::string countOf(const std::string& sTable, std::int32_t k) {
        HostSession check(hostParams());
        const HostSession::Outcome out =
            check.run("SELECT COUNT(*) FROM " + sTable + " WHERE k = " + std::to_string(k));
        EXPECT_EQ(out.sError, "");
        return out.aRows.empty() || out.aRows[0].empty() ? "?" : out.aRows[0][0].value_or("?");
    }
};

// A close from another thread while the database holds the request: the call ends with the
// request's own answer when the database gives it while the Abort's answer is awaited (the
// row it reports is in the table), else with 530 (an INSERT the Abort stopped left no row),
// or 570 when neither answer came (the database may still run the request), and the close
// follows at once.
TEST_F(CloseDuringCall, ACloseInterruptsTheRequestRunningOnItsConnection) {
    struct Case {
        const char* pcName;
        std::string sText;
        const char* pcTable;  // of an INSERT: its row is there exactly when it was answered
        bool bAnswered;       // the call reports the request's own answer
        std::int64_t nCode;   // else its code
    };
    const Case aCases[] = {
        {"answered while the Abort's answer is awaited", "INSERT INTO answered VALUES (?)",
         "answered", true, 0},
        {"stopped by the Abort", "INSERT INTO stopped SELECT ? WHERE sleep(60000) > 0", "stopped",
         false, 530},
        {"held past the Abort's wait", "SELECT 'heldlong', ?", nullptr, false, 570},
    };
    restart({{"rules",
              {heldReply("INSERT INTO answered", 1500, false),
               heldReply("'heldlong'", 60000, false)}}});
    {
        HostSession setup(hostParams());
        ASSERT_TRUE(setup.connected()) << setup.error();
        ASSERT_EQ(setup.run("CREATE TABLE answered (k INTEGER)").sError, "");
        ASSERT_EQ(setup.run("CREATE TABLE stopped (k INTEGER)").sError, "");
    }
    const std::int32_t k = 7;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        HostSession con(hostParams());
        ASSERT_TRUE(con.connected()) << con.error();
        const auto tStart = Clock::now();
        std::string sError;
        std::thread call([&, uCon = con.handle()] {
            char* pcError = nullptr;
            std::uint64_t uRows = 0;
            const auto abyBind = HostBindBuffer().row({HostValue::integer(k)}).bytes();
            goCreateRows(0, uCon, const_cast<char*>(c.sText.c_str()), abyBind.size(),
                         const_cast<std::uint8_t*>(abyBind.data()), &pcError, &uRows);
            sError = testsupport::takeHostError(pcError).value_or("");
        });
        ASSERT_TRUE(awaitStarts(c.sText, 1));
        std::this_thread::sleep_for(150ms);
        Clock::duration closing{};
        EXPECT_EQ(closeNow(con.handle(), closing), "");
        call.join();
        const auto elapsed = Clock::now() - tStart;
        if (c.bAnswered) {
            EXPECT_EQ(sError, "");
        } else {
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sError)), c.nCode) << sError;
        }
        if (c.pcTable) {
            EXPECT_EQ(countOf(c.pcTable, k), c.bAnswered ? "1" : "0");
        }
        EXPECT_LT(elapsed, kInterruptedBound);
        EXPECT_LT(closing, kInterruptedBound);
    }
    // Each close sent an Abort of the request it found running (the server reads the one
    // of the request it holds for a minute only after that minute).
    EXPECT_GE(journal("Abort").size(), 2u);
}

// A close leaves the spool of the result sets it closes to the Logoff: no CANCEL goes out,
// also for rows its interruption of the connection ended.
TEST_F(CloseDuringCall, ACloseSendsNoCancelForTheResultSetsItCloses) {
    HostSession con(hostParams({{"max_message_body", "65000"}}));
    ASSERT_TRUE(con.connected()) << con.error();
    std::string sError;
    const std::uint64_t uRows = con.open(
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 20000) SELECT "
        "n FROM c",
        sError);
    ASSERT_EQ(sError, "");
    HostSession::Outcome out;
    EXPECT_EQ(con.read(uRows, out, 1), "");
    EXPECT_EQ(con.close(), "");
    EXPECT_EQ(journal("Logoff").size(), 1u);
    for (const auto& j : journal("Continue"))
        EXPECT_NE(j.value("continue", ""), "CANCEL") << j.dump();
}

// A ping the database holds ends on a cancel, which the database answers as an Abort (the
// connection serves the next request), and on a close; with no request_timeout.
TEST_F(CloseDuringCall, AHeldPingEndsOnACancelOrAClose) {
    restart({{"rules", {heldReply("--ping", 60000, true)}}});
    for (const bool bClose : {false, true}) {
        SCOPED_TRACE(bClose ? "close" : "cancel");
        HostSession con(hostParams());
        ASSERT_TRUE(con.connected()) << con.error();
        std::size_t uPingsBefore = 0;
        for (const std::string& s : startTexts())
            uPingsBefore += s.find("--ping") != std::string::npos ? 1 : 0;
        std::atomic<std::int32_t> nStatus{-1};
        const auto tStart = Clock::now();
        std::thread ping([&, uCon = con.handle()] {
            std::int32_t n = -1;
            goPingConnection(0, uCon, &n);
            nStatus = n;
        });
        ASSERT_TRUE(awaitStarts("--ping", uPingsBefore + 1));
        std::this_thread::sleep_for(150ms);
        Clock::duration closing{};
        if (bClose) {
            EXPECT_EQ(closeNow(con.handle(), closing), "");
        } else {
            con.cancel();
        }
        ping.join();
        EXPECT_EQ(nStatus, 0);
        EXPECT_LT(Clock::now() - tStart, kInterruptedBound);
        if (!bClose) {
            EXPECT_EQ(con.run("SELECT 'after the ping'").aRows,
                      std::vector<testsupport::HostRow>{{"after the ping"}});
        }
    }
    EXPECT_EQ(journal("Abort").size(), 2u);
}

// A call that the host holds on one of its log lines past the close's wait (the close goes
// on without it and ends the connection): held before its request, it fails with the
// driver's closed error and sends nothing; held after the database answered, it reports
// that answer, whose row is in the table.
TEST_F(CloseDuringCall, ACallHeldPastTheClosesWaitEndsWithTheConnection) {
    restart({{"rules", {heldReply("INSERT INTO late", 2000, false)}}});
    {
        HostSession setup(hostParams());
        ASSERT_TRUE(setup.connected()) << setup.error();
        ASSERT_EQ(setup.run("CREATE TABLE late (k INTEGER)").sError, "");
    }
    for (const bool bAnswered : {false, true}) {
        SCOPED_TRACE(bAnswered ? "held after the answer" : "held before the request");
        const std::int32_t k = bAnswered ? 2 : 1;
        HostSession con(hostParams());
        ASSERT_TRUE(con.connected()) << con.error();
        const std::string sInsert = "INSERT INTO late VALUES (" + std::to_string(k) + ")";
        std::optional<testsupport::StalledStdout> stalled;
        if (!bAnswered)
            stalled.emplace();
        std::atomic<long> nCallTid{0};
        std::string sError;
        std::thread call([&, uCon = con.handle()] {
            nCallTid = static_cast<long>(::syscall(SYS_gettid));
            char* pcError = nullptr;
            std::uint64_t uRows = 0;
            char acBind[] = {'Z'};
            // TIMING lines only: the first comes after the call found its connection and
            // before its request, the next after the request's answer.
            goCreateRows(8, uCon, const_cast<char*>(sInsert.c_str()), 1, acBind, &pcError, &uRows);
            sError = testsupport::takeHostError(pcError).value_or("");
        });
        while (nCallTid == 0)
            std::this_thread::yield();
        if (bAnswered) {
            const bool bSent = awaitStarts(sInsert, 1);
            stalled.emplace();
            if (!bSent) {
                stalled.reset();
                call.join();
                FAIL() << "the request never reached the server";
            }
        }
        const bool bHeld = testsupport::blockedWritingStdout(nCallTid, 60s);
        // The close goes on without the held call after its wait of 15 s; the call is let go
        // in any case once the close came back or took far longer than that.
        Clock::duration closing{};
        auto close = std::async(std::launch::async,
                                [&, uCon = con.handle()] { return closeNow(uCon, closing); });
        const bool bClosedInTime = close.wait_for(kInterruptedBound) == std::future_status::ready;
        stalled.reset();
        call.join();
        const std::string sCloseError = close.get();
        ASSERT_TRUE(bHeld) << "the call never wrote its log line";
        EXPECT_TRUE(bClosedInTime) << "the close waited for the held call";
        EXPECT_EQ(sCloseError, "");
        if (bAnswered) {
            EXPECT_EQ(sError, "");
            EXPECT_EQ(countOf("late", k), "1");
        } else {
            EXPECT_TRUE(sError.starts_with("[Version ")) << sError;
            EXPECT_NE(sError.substr(0, sError.find('\n'))
                          .find("[Quendral SQL Driver] [Error 503] Connection is closed"),
                      std::string::npos)
                << sError;
            EXPECT_EQ(countOf("late", k), "0");
            for (const std::string& s : startTexts())
                EXPECT_EQ(s.find(sInsert), std::string::npos) << s;
        }
    }
}

}  // namespace
