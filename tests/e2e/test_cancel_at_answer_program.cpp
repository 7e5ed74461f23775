// A cancel that lands while a request ends, against the quendral-testdb program: the call
// ends with the request's own answer or with the driver's 530, and what it reports is true
// of what the database did. The server holds a reply (a delay it does not cut short for
// an Abort), so a cancel while it waits makes the driver send an Abort and take the
// request's reply as the Abort's answer: the request ran, and the call must say so.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "platform/Context.h"
#include "requests_program.h"
#include "support/HostSession.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

// How long the server holds a reply back, and when the cancel comes after the server
// received the request: far apart, so that the cancel lands while the reply is held (the
// request ran; an Abort that finds it still running stops it) even on a loaded machine.
constexpr int kHeldReplyMs = 3000;
constexpr auto kCancelAfterReceipt = 500ms;

// Calls goCancelRequest on the session from another thread, once fnReady returned (it
// waits), then after a while; joined when it goes out of scope.
class CancelLater {
public:
    CancelLater(HostSession& con, std::function<void()> fnReady, std::chrono::microseconds after)
        : m_thread([&con, fnReady = std::move(fnReady), after] {
              fnReady();
              std::this_thread::sleep_for(after);
              con.cancel();
          }) {}
    CancelLater(HostSession& con, std::chrono::microseconds after)
        : CancelLater(
              con, [] {}, after) {}
    ~CancelLater() { m_thread.join(); }
    CancelLater(const CancelLater&) = delete;
    CancelLater& operator=(const CancelLater&) = delete;

private:
    std::thread m_thread;
};

nlohmann::json heldReply(const std::string& sTextContains, int nMs) {
    return {{"action", "delay"},
            {"delay_ms", nMs},
            {"kind", "Start"},
            {"text_contains", sTextContains}};
}

class CancelAtAnswer : public e2e::RequestsProgram {
protected:
    // The number of rows of table ta with key k, read on the session.
    static std::string countOf(HostSession& con, std::int32_t k) {
        const HostSession::Outcome out =
            con.run("SELECT COUNT(*) FROM ta WHERE k = " + std::to_string(k));
        EXPECT_EQ(out.sError, "");
        return out.aRows.empty() || out.aRows[0].empty() ? "?" : out.aRows[0][0].value_or("?");
    }
};

// The database answered while the Abort's answer was awaited: the answer is the call's.
// A SELECT's rows are there to read; an INSERT reports its row, which is in the table.
TEST_F(CancelAtAnswer, AnAnswerThatCameDuringTheAbortsWaitIsTheCallsAnswer) {
    restart({{"rules",
              {heldReply("heldanswer", kHeldReplyMs), heldReply("INSERT INTO ta", kHeldReplyMs)}}});
    HostSession con(hostParams());
    ASSERT_TRUE(con.connected()) << con.error();
    ASSERT_EQ(con.run("CREATE TABLE ta (k INTEGER)").sError, "");
    for (std::int32_t k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        {
            HostSession::Outcome out;
            std::uint64_t uRows = 0;
            {
                CancelLater cancel(
                    con, [&] { EXPECT_TRUE(awaitStarts("heldanswer", k)); }, kCancelAfterReceipt);
                uRows = con.open("SELECT 'heldanswer', " + std::to_string(k), out.sError);
            }
            ASSERT_EQ(out.sError, "");
            EXPECT_EQ(con.read(uRows, out), "");
            EXPECT_EQ(con.closeRows(uRows), "");
            ASSERT_EQ(out.aRows.size(), 1u);
            EXPECT_EQ(out.aRows[0], (testsupport::HostRow{"heldanswer", std::to_string(k)}));
        }
        {
            std::string sError;
            std::uint64_t uRows = 0;
            {
                CancelLater cancel(
                    con, [&] { EXPECT_TRUE(awaitStarts("INSERT INTO ta", k)); },
                    kCancelAfterReceipt);
                uRows = con.open("INSERT INTO ta VALUES (?)", sError,
                                 HostBindBuffer().row({HostValue::integer(k)}).bytes());
            }
            ASSERT_EQ(sError, "");
            HostSession::Outcome out;
            EXPECT_EQ(con.read(uRows, out), "");
            EXPECT_EQ(out.uActivityCount, 1u);
            EXPECT_EQ(con.closeRows(uRows), "");
            EXPECT_EQ(countOf(con, k), "1");
        }
    }
    // Each cancel sent an Abort, which came after the held reply.
    EXPECT_EQ(journal("Abort").size(), 8u);
}

// A cancel at any moment around a short request: the call reports the INSERT's answer
// and its row is in the table, or it fails with an error of the driver or the database
// (530, or the database's own for an Abort that stopped the statement) and the row is not
// there; never a bare context text, nor a failure for a row the database inserted.
TEST_F(CancelAtAnswer, ACancelAtAnyMomentEndsWithTheAnswerOrAFailureThatIsTrue) {
    restart({{"rules", {heldReply("INSERT INTO ta", 20)}}});
    HostSession con(hostParams());
    ASSERT_TRUE(con.connected()) << con.error();
    ASSERT_EQ(con.run("CREATE TABLE ta (k INTEGER)").sError, "");
    std::mt19937 gen(20261215);
    std::uniform_int_distribution<int> cancelAtUs(0, 40000);
    int nAnswers = 0;
    for (std::int32_t k = 1; k <= 40; ++k) {
        SCOPED_TRACE(k);
        std::string sError;
        std::uint64_t uRows = 0;
        {
            CancelLater cancel(con, std::chrono::microseconds(cancelAtUs(gen)));
            uRows = con.open("INSERT INTO ta VALUES (?)", sError,
                             HostBindBuffer().row({HostValue::integer(k)}).bytes());
        }
        if (sError.empty()) {
            ++nAnswers;
            (void)con.closeRows(uRows);  // a cancel after the answer may have closed them
            EXPECT_EQ(countOf(con, k), "1");
        } else {
            EXPECT_TRUE(sError.starts_with("[Version ")) << sError;
            EXPECT_EQ(sError.find("Missing QuendralRows"), std::string::npos) << sError;
            EXPECT_EQ(countOf(con, k), "0") << sError;
        }
    }
    std::printf("[ outcome  ] %d of 40 calls answered\n", nAnswers);
}

// A context that is done before the layer hands the request to the driver ends the call
// with the driver's own error, 530 for a cancel and 531 for a time-out, and sends nothing;
// also a request that would need nothing of the database (quendral_nativesql).
TEST_F(CancelAtAnswer, AContextDoneBeforeTheDriverRunsGivesTheDriversError) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    struct Case {
        const char* sWhat;
        platform::ContextState state;
        const char* sHead;
    };
    const Case aCases[] = {
        {"cancelled", platform::ContextState::Canceled,
         "[Quendral SQL Driver] [Error 530] The context associated with this SQL request has "
         "been canceled by another thread."},
        {"timed out", platform::ContextState::DeadlineExceeded,
         "[Quendral SQL Driver] [Error 531] The context timeout expired while the SQL request "
         "was being executed."},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        ctx->finish(c.state);
        for (const char* pcText : {"SELECT 'neversent'", "{fn quendral_nativesql}SELECT 1"}) {
            SCOPED_TRACE(pcText);
            auto rows = m_conn->QueryContext(ctx, pcText);
            ASSERT_FALSE(rows);
            EXPECT_NE(rows.error().text().find(c.sHead), std::string::npos) << rows.error().text();
            auto result = m_conn->ExecContext(ctx, pcText);
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().text().find(c.sHead), std::string::npos)
                << result.error().text();
        }
        auto ping = m_conn->PingContext(ctx);
        ASSERT_FALSE(ping);
        EXPECT_NE(ping.error().text().find(c.sHead), std::string::npos) << ping.error().text();
    }
    for (const std::string& s : startTexts())
        EXPECT_EQ(s.find("neversent"), std::string::npos) << s;
    EXPECT_EQ(e2e::text(queryOne("SELECT 'still usable'")), "still usable");
}

}  // namespace
