// Several requests outstanding on one session against the quendral-testdb program: requests
// sent ahead in send-only scope are read back in order by receive-only requests, also when a
// Continue of an earlier one is answered behind the reply of a later one; a bulk export
// whose blocks need Continue requests reads every row (its next block requests are in flight
// meanwhile); and the wait of a receive-only request ends at the request's time-out and on
// a cancel, like every other wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRows.h"
#include "requests_program.h"
#include "support/WriteHookShim.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSendOnly = "{fn quendral_provide(request_scope_send_only)}";
constexpr const char* kReceiveOnly = "{fn quendral_provide(request_scope_receive_only)}";

class PendingReplies : public RequestsProgram {
protected:
    // The rows of a request, read whole; the request's error, or the fetch's, in sError.
    struct Read {
        std::vector<std::vector<Value>> aRows;
        std::string sError;
    };
    Read query(const std::string& sSQL,
               const platform::ContextPtr& ctx = platform::Context::background()) {
        Read r;
        auto rows = m_conn->QueryContext(ctx, sSQL);
        if (!rows) {
            r.sError = rows.error().text();
            return r;
        }
        r.aRows = readAll(**rows);
        if ((*rows)->Err())
            r.sError = (*rows)->Err()->text();
        return r;
    }

    // Sends the request ahead; its rows come with a later receive-only request.
    void sendAhead(const std::string& sSQL) {
        auto rows = m_conn->QueryContext(platform::Context::background(), kSendOnly + sSQL);
        ASSERT_TRUE(rows) << rows.error().text();
        EXPECT_TRUE(readAll(**rows).empty());
        EXPECT_TRUE((*rows)->Close());
    }

    // A receive ended by a cancel is done with the reply of SELECT 11, sent ahead before
    // SELECT 22: one that gave it up unread answers 570 (that request went out, and what
    // became of it no one will tell), one that read the Abort's answer in it 530, the
    // cancel told either way; the next receive reads 22's, and the session goes on.
    void expectGaveUpTheFirstReply(const Read& cancelled, bool bUnread = true) {
        EXPECT_EQ(quendralsql::getErrorCode(std::string_view(cancelled.sError)),
                  bUnread ? 570 : 530)
            << cancelled.sError;
        EXPECT_NE(cancelled.sError.find("[Error 530]"), std::string::npos) << cancelled.sError;
        EXPECT_TRUE(cancelled.aRows.empty());
        const Read next = query(kReceiveOnly);
        EXPECT_EQ(next.sError, "");
        EXPECT_EQ(firstColumn(next), std::vector<std::string>{"22"});
        EXPECT_EQ(text(queryOne("SELECT 33")), "33");
    }

    static std::vector<std::string> firstColumn(const Read& r) {
        std::vector<std::string> a;
        for (const auto& row : r.aRows)
            a.push_back(text(row.at(0)));
        return a;
    }
};

std::string counted(int nRows) {
    return "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
           std::to_string(nRows) + ") SELECT n FROM c";
}

// Two requests sent ahead, then two receives: each receive gets the reply of the request sent
// first of those still waiting. When the first result needs Continue requests, the reply of
// the second request comes before the first Continue's: it is kept for the second receive.
TEST_F(PendingReplies, RepliesOfRequestsSentAheadAreReadInTheirOrder) {
    struct Case {
        const char* sName;
        std::string sFirst;
        std::vector<std::string> aFirstRows;
    };
    std::vector<std::string> aMany;
    for (int n = 1; n <= 20000; ++n)
        aMany.push_back(std::to_string(n));
    const std::vector<Case> aCases = {
        {"one message each", "SELECT 11", {"11"}},
        {"the first needs Continue requests", counted(20000), aMany},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        m_conn = connect({{"max_message_body", "65000"}, {"request_timeout", "20"}});
        ASSERT_TRUE(m_conn);
        sendAhead(c.sFirst);
        sendAhead("SELECT 22");
        const Read first = query(kReceiveOnly);
        EXPECT_EQ(first.sError, "");
        EXPECT_EQ(firstColumn(first), c.aFirstRows);
        const Read second = query(kReceiveOnly);
        EXPECT_EQ(second.sError, "");
        EXPECT_EQ(firstColumn(second), std::vector<std::string>{"22"});
        EXPECT_EQ(text(queryOne("SELECT 33")), "33");
    }
}

// A receive-only request with nothing sent ahead has no reply to wait for: it fails at once.
TEST_F(PendingReplies, AReceiveWithNothingSentAheadFailsAtOnce) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const auto tStart = std::chrono::steady_clock::now();
    const Read r = query(kReceiveOnly);
    EXPECT_NE(r.sError.find("No request sent on this session waits for its reply"),
              std::string::npos)
        << r.sError;
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 20s);
    EXPECT_EQ(text(queryOne("SELECT 1")), "1");
}

// The reply of a request sent ahead never comes: the receive ends at the request's time-out
// (531) and on a cancel (530). An Abort goes out for the request; where the database answers
// it the session goes on, where it does not the session is closed and whether the request
// ran cannot be told (570, the interruption its cause).
TEST_F(PendingReplies, AReceiveWhoseReplyNeverComesEndsAtItsLimit) {
    struct Case {
        const char* sName;
        bool bCancel;         // else the request's time-out of 3 s
        bool bAbortAnswered;  // the database stops the request on the Abort
        std::int64_t nInterrupt;
    };
    const std::vector<Case> aCases = {
        {"time-out, Abort answered", false, true, 531},
        {"time-out, Abort unanswered", false, false, 531},
        {"cancel, Abort answered", true, true, 530},
        {"cancel, Abort unanswered", true, false, 530},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        restart({{"rules",
                  {{{"kind", "Start"},
                    {"text_contains", "SELECT 44"},
                    {"action", "delay"},
                    {"delay_ms", 60000},
                    {"abortable", c.bAbortAnswered}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        sendAhead("SELECT 44");
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        std::thread canceller;
        if (c.bCancel)
            canceller = std::thread([cancel = cancel] {
                std::this_thread::sleep_for(1s);
                cancel();
            });
        const auto tStart = std::chrono::steady_clock::now();
        const Read r = query(
            std::string(c.bCancel ? "" : "{fn quendral_request_timeout(3)}") + kReceiveOnly, ctx);
        const auto elapsed = std::chrono::steady_clock::now() - tStart;
        if (canceller.joinable())
            canceller.join();
        EXPECT_EQ(quendralsql::getErrorCode(std::string_view(r.sError)),
                  c.bAbortAnswered ? c.nInterrupt : 570)
            << r.sError;
        EXPECT_NE(r.sError.find("[Error " + std::to_string(c.nInterrupt) + "]"), std::string::npos)
            << r.sError;
        EXPECT_TRUE(r.aRows.empty());
        // loose: the limit and the Abort's bounded wait, far below the server's 60 s
        EXPECT_LT(elapsed, 40s);
        auto again = m_conn->QueryContext(platform::Context::background(), "SELECT 55");
        if (c.bAbortAnswered) {
            EXPECT_EQ(journal("Abort").size(), 1u);
            ASSERT_TRUE(again) << again.error().text();
            EXPECT_EQ(text(readAll(**again).at(0).at(0)), "55");
        } else {
            ASSERT_FALSE(again);
            EXPECT_NE(again.error().text().find("Connection is closed"), std::string::npos)
                << again.error().text();
        }
    }
}

// A receive-only request cancelled while it waits ends with 530 once an Abort stopped the
// request whose reply it read: the next receive reads the next request's reply.
TEST_F(PendingReplies, ACancelledReceiveGivesUpItsReply) {
    restart({{"rules",
              {{{"kind", "Start"},
                {"text_contains", "SELECT 11"},
                {"action", "delay"},
                {"delay_ms", 60000},
                {"abortable", true}}}}});
    m_conn = connect({{"request_timeout", "30"}});
    ASSERT_TRUE(m_conn);
    sendAhead("SELECT 11");
    sendAhead("SELECT 22");
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(1s);
        cancel();
    });
    const Read cancelled = query(kReceiveOnly, ctx);
    canceller.join();
    expectGaveUpTheFirstReply(cancelled, false);
}

// A receive-only request whose context ended before it ran, before the call or while it
// waited for the session behind another request, ends with 570 having given up its reply:
// the next receive reads the next request's reply. So too when another clause comes before
// its scope clause (as the host's rows handle does): the ended context stops the translation
// at that clause, before the scope was read.
TEST_F(PendingReplies, AReceiveEndedBeforeItRanGivesUpItsReply) {
    restart({{"rules",
              {{{"kind", "Start"},
                {"text_contains", "'holder'"},
                {"action", "delay"},
                {"delay_ms", 2000}}}}});
    struct Case {
        const char* sName;
        std::string sText;
        bool bBehindAnother;
    };
    const std::string sAfterAClause =
        std::string("{fn quendral_request_timeout(30)}") + kReceiveOnly;
    const Case aCases[] = {
        {"ended before the call", kReceiveOnly, false},
        {"ended while it waited for the session", kReceiveOnly, true},
        {"scope after a clause, ended before the call", sAfterAClause, false},
        {"scope after a clause, ended while it waited for the session", sAfterAClause, true},
        {"scope in capitals after a clause, ended before the call",
         "{fn QUENDRAL_REQUEST_TIMEOUT(30)}{fn QUENDRAL_PROVIDE(REQUEST_SCOPE_RECEIVE_ONLY)}",
         false},
    };
    std::size_t uHolders = 0;  // the holding requests the server has journaled
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        m_conn = connect({{"request_timeout", "30"}});
        ASSERT_TRUE(m_conn);
        sendAhead("SELECT 11");
        sendAhead("SELECT 22");
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        Read holder;
        std::thread holding;
        if (c.bBehindAnother) {
            holding = std::thread([&] { holder = query("SELECT 'holder'"); });
            ASSERT_TRUE(awaitStarts("'holder'", ++uHolders));
        } else {
            cancel();
        }
        Read cancelled;
        std::thread receiving([&, ctx = ctx] { cancelled = query(c.sText, ctx); });
        if (c.bBehindAnother) {
            std::this_thread::sleep_for(200ms);
            cancel();
            holding.join();
            EXPECT_EQ(firstColumn(holder), std::vector<std::string>{"holder"}) << holder.sError;
        }
        receiving.join();
        expectGaveUpTheFirstReply(cancelled);
    }
}

// A session without automatic commit: a request sent ahead after one that ends the
// transaction (ET) runs in a transaction of its own, whose BT goes out with its send-only call,
// right before it; the receives send nothing of their own. A receive whose call was cancelled
// before it read its reply gives that reply up, as one that ended before it ran, and answers
// 570 (the request went out): the next receive reads the next request's reply.
TEST_F(PendingReplies, AReceiveCancelledBeforeItsReadGivesUpItsReply) {
    m_conn = connect({{"request_timeout", "30"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "{fn quendral_autocommit_off}");
    sendAhead("SELECT 11");
    sendAhead("ET");
    sendAhead("SELECT 22");
    sendAhead("SELECT 33");
    const auto startTexts = [this] {
        std::vector<std::string> asTexts;
        for (const auto& j : journal("Start"))
            asTexts.push_back(j.value("text", ""));
        return asTexts;
    };
    ASSERT_TRUE(awaitStarts("SELECT 33", 1));
    const std::vector<std::string> asSent = startTexts();
    const std::vector<std::string> asExpected = {"BT", "SELECT 11", "ET",
                                                 "BT", "SELECT 22", "SELECT 33"};
    ASSERT_GE(asSent.size(), asExpected.size());
    EXPECT_EQ(std::vector<std::string>(
                  asSent.end() - static_cast<std::ptrdiff_t>(asExpected.size()), asSent.end()),
              asExpected);
    EXPECT_EQ(firstColumn(query(kReceiveOnly)), std::vector<std::string>{"11"});
    EXPECT_EQ(query(kReceiveOnly).sError, "");
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    cancel();
    const Read cancelled = query(kReceiveOnly, ctx);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(cancelled.sError)), 570)
        << cancelled.sError;
    EXPECT_TRUE(cancelled.aRows.empty());
    EXPECT_TRUE(journal("Abort").empty());
    const Read next = query(kReceiveOnly);
    EXPECT_EQ(next.sError, "");
    EXPECT_EQ(firstColumn(next), std::vector<std::string>{"33"});
    // the receives sent nothing
    EXPECT_EQ(startTexts().size(), asSent.size());
    EXPECT_EQ(text(queryOne("SELECT 44")), "44");
}

// ANSI mode, automatic commit: each SELECT sent ahead leaves a transaction open, so its COMMIT
// goes out right behind it. A receive whose call was cancelled before it began gives up the
// reply of the request it would have read and that of the commit behind it: the next receive
// reads the next request's reply, and none is left after it.
TEST_F(PendingReplies, AReceiveEndedBeforeItRanGivesUpTheCommitSentBehindItsRequest) {
    m_conn = connect({{"tmode", "ANSI"}, {"request_timeout", "30"}});
    ASSERT_TRUE(m_conn);
    sendAhead("SELECT 11");
    sendAhead("SELECT 22");
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    cancel();
    const Read cancelled = query(kReceiveOnly, ctx);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(cancelled.sError)), 570)
        << cancelled.sError;
    const Read next = query(kReceiveOnly);
    EXPECT_EQ(next.sError, "");
    EXPECT_EQ(firstColumn(next), std::vector<std::string>{"22"});
    EXPECT_NE(
        query(kReceiveOnly).sError.find("No request sent on this session waits for its reply"),
        std::string::npos);
    EXPECT_EQ(text(queryOne("SELECT 44")), "44");
}

// Without automatic commit, a send-only request that needs a BT sends it ahead with itself: the
// call does not wait behind the replies of the requests sent before it (here one the server
// holds for a minute); the receives then read each request's own reply in turn.
TEST_F(PendingReplies, ASendOnlyRequestsBeginTransactionDoesNotWaitForEarlierReplies) {
    restart({{"rules",
              {{{"kind", "Start"},
                {"text_contains", "SELECT 11"},
                {"times", 1},
                {"action", "delay"},
                {"delay_ms", 60000}}}}});
    m_conn = connect({{"request_timeout", "120"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "{fn quendral_autocommit_off}");
    sendAhead("SELECT 11; ET");
    ASSERT_TRUE(awaitStarts("SELECT 11", 1));
    // bounded well below the held reply: a BT that waited for it would end with the bound
    auto [bounded, endBound] = platform::Context::withTimeout(platform::Context::background(), 30s);
    auto rows = m_conn->QueryContext(bounded, kSendOnly + std::string("SELECT 22"));
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_TRUE((*rows)->Close());
    endBound();
    std::vector<std::string> asTexts;
    for (const auto& j : journal("Start"))
        asTexts.push_back(j.value("text", ""));
    const std::vector<std::string> asTail = {"BT", "SELECT 11; ET"};
    ASSERT_GE(asTexts.size(), asTail.size());
    EXPECT_EQ(std::vector<std::string>(asTexts.end() - 2, asTexts.end()), asTail);
}

// A send-only request of a session inside a transaction, whose call a cancel ends right after
// its message went out: the request is on its way, so the call succeeds, sending nothing after
// it; the automatic commit goes with the receive that reads its answer, which gets it.
TEST_F(PendingReplies, ACancelRightAfterASendOnlyRequestWentOutLeavesItSent) {
    m_conn = connect({{"encryptdata", "true"}, {"request_timeout", "20"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "{fn quendral_bypass_tx_commands}BT");
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    const std::string sMarker = "SELECT 11";
    std::optional<testsupport::ScopedWriteHook> hook;
    hook.emplace([&, cancel = cancel](std::span<const std::uint8_t> clear) {
        const bool bMarked =
            std::search(clear.begin(), clear.end(), sMarker.begin(), sMarker.end()) != clear.end();
        return bMarked ? testsupport::ScopedWriteHook::AfterWrite(cancel)
                       : testsupport::ScopedWriteHook::AfterWrite();
    });
    auto sent = m_conn->QueryContext(ctx, kSendOnly + sMarker);
    hook.reset();
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(ctx->done());
    (void)(*sent)->Close();
    const Read received = query(kReceiveOnly);
    EXPECT_EQ(received.sError, "");
    EXPECT_EQ(firstColumn(received), std::vector<std::string>{"11"});
    EXPECT_EQ(text(queryOne("SELECT 33")), "33");
}

// On a protected session, a request sent ahead that the database could not read is
// answered by a failure in the clear that names no request; an ordinary request follows.
// The failure answers the request sent first: the ordinary request gets its own rows, and
// the receive gets the failure.
TEST_F(PendingReplies, AFailureNamingNoRequestAnswersTheOldestRequest) {
    restart({{"rules",
              {{{"kind", "Start"}, {"text_contains", "SELECT 11"}, {"action", "unreadable"}}}}});
    m_conn = connect({{"encryptdata", "true"}, {"request_timeout", "20"}});
    ASSERT_TRUE(m_conn);
    sendAhead("SELECT 11");
    const auto tStart = std::chrono::steady_clock::now();
    const Read ordinary = query("SELECT 99");
    EXPECT_EQ(ordinary.sError, "");
    EXPECT_EQ(firstColumn(ordinary), std::vector<std::string>{"99"});
    const Read received = query(kReceiveOnly);
    EXPECT_NE(received.sError.find("came unprotected in reply to a protected Start message"),
              std::string::npos)
        << received.sError;
    EXPECT_NE(received.sError.find("The message could not be unprotected"), std::string::npos)
        << received.sError;
    EXPECT_TRUE(received.aRows.empty());
    // loose: nothing waited out the request's time-out
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 15s);
    EXPECT_EQ(text(queryOne("SELECT 33")), "33");
}

// A bulk export whose blocks are larger than the response limit: the job sends the next
// block requests while a block still needs Continue requests, so their replies come before
// that block's Continue replies. Every row comes, once, in order.
TEST_F(PendingReplies, ABulkExportWhoseBlocksNeedContinueRequestsReadsEveryRow) {
    struct Case {
        const char* sName;
        nlohmann::json config;
        int nRows;
        std::size_t uValueBytes;
    };
    const std::vector<Case> aCases = {
        {"blocks of 100 rows, 4 KiB replies",
         {{"config", {{"AMPCount", 3}, {"MaxResponseSizeInBytes", 4096}}},
          {"drain_block_rows", 100}},
         1000,
         90},
        {"default blocks of 2,500-byte rows", {{"config", {{"AMPCount", 2}}}}, 3000, 2490},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        restart(c.config);
        m_conn = connect({{"request_timeout", "60"}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE drained (a INTEGER, b VARCHAR(4000))");
        exec(*m_conn,
             "INSERT INTO drained WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT "
             "n + 1 FROM c WHERE n < " +
                 std::to_string(c.nRows) + ") SELECT n, printf('%06d', n) || '" +
                 std::string(c.uValueBytes - 6, 'x') + "' FROM c");
        const auto tStart = std::chrono::steady_clock::now();
        const Read r = query("{fn quendral_require_bulkdrain}SELECT a, b FROM drained ORDER BY a");
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, 120s);  // a guard against a hang
        EXPECT_EQ(r.sError, "");
        ASSERT_EQ(r.aRows.size(), static_cast<std::size_t>(c.nRows));
        for (int n = 1; n <= c.nRows; ++n) {
            const auto& row = r.aRows[static_cast<std::size_t>(n - 1)];
            ASSERT_EQ(text(row.at(0)), std::to_string(n));
            char acPrefix[12];
            std::snprintf(acPrefix, sizeof acPrefix, "%06d", n);
            ASSERT_EQ(text(row.at(1)), acPrefix + std::string(c.uValueBytes - 6, 'x'));
        }
        // Blocks came through Continue requests.
        EXPECT_FALSE(journal("Continue").empty());
        EXPECT_EQ(text(queryOne("SELECT 66")), "66");
    }
}

// 1,000 requests of 20 KB sent ahead whose results are about 210 KB each: the database reads
// ahead only so far and stops reading while its replies are not read, so the driver reads
// them while it writes. Every request goes out, and every result is then read, in order.
TEST_F(PendingReplies, AThousandRequestsSentAheadWithLargeResultsAreAllAnswered) {
    m_conn = connect({{"request_timeout", "120"}});
    ASSERT_TRUE(m_conn);
    constexpr int kRequests = 1000;
    constexpr int kRows = 1900;  // of about 110 bytes
    const std::string sPadding = "/*" + std::string(20000, 'p') + "*/";
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        sendAhead(sPadding +
                  "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                  "WHERE n < " +
                  std::to_string(kRows) + ") SELECT " + std::to_string(i) +
                  ", n, printf('%0100d', n) FROM c");
        if (HasFatalFailure())
            return;
    }
    for (int i = 0; i < kRequests; ++i) {
        const Read r = query(kReceiveOnly);
        ASSERT_EQ(r.sError, "") << "request " << i;
        ASSERT_EQ(r.aRows.size(), static_cast<std::size_t>(kRows)) << "request " << i;
        ASSERT_EQ(text(r.aRows.front().at(0)), std::to_string(i));
        char acLast[128];
        std::snprintf(acLast, sizeof acLast, "%0100d", kRows);
        ASSERT_EQ(text(r.aRows.back().at(2)), acLast);
    }
    EXPECT_EQ(text(queryOne("SELECT 77")), "77");
}

// A session that holds the replies of 3 requests sent ahead at most: the fourth is refused
// with 578 naming the bound, before anything of it is sent; the replies of the three are all
// read, and then requests go out again.
TEST_F(PendingReplies, ASendOnlyRequestPastTheSessionsBoundIsRefused) {
    m_conn = connect({{"request_timeout", "60"}});
    ASSERT_TRUE(m_conn);
    {
        auto rows = m_conn->QueryContext(platform::Context::background(), "SELECT 0");
        ASSERT_TRUE(rows) << rows.error().text();
        auto* pRows = dynamic_cast<quendralsql::QuendralRows*>((*rows)->driverRows().get());
        ASSERT_NE(pRows, nullptr);
        pRows->con().m_sentAheadBound.uRequests = 3;
        EXPECT_TRUE((*rows)->Close());
    }
    for (int i = 1; i <= 3; ++i)
        sendAhead("SELECT " + std::to_string(i * 11));
    auto refused =
        m_conn->QueryContext(platform::Context::background(), std::string(kSendOnly) + "SELECT 44");
    ASSERT_FALSE(refused);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(refused.error().text())),
              quendralsql::kErrSentAheadBound)
        << refused.error().text();
    EXPECT_NE(refused.error().text().find("a session holds at most 3 requests"), std::string::npos)
        << refused.error().text();
    for (int i = 1; i <= 3; ++i) {
        const Read r = query(kReceiveOnly);
        EXPECT_EQ(r.sError, "");
        EXPECT_EQ(firstColumn(r), std::vector<std::string>{std::to_string(i * 11)});
    }
    for (const std::string& sText : startTexts())
        EXPECT_EQ(sText.find("SELECT 44"), std::string::npos) << sText;
    sendAhead("SELECT 55");
    EXPECT_EQ(firstColumn(query(kReceiveOnly)), std::vector<std::string>{"55"});
}

}  // namespace
}  // namespace e2e
