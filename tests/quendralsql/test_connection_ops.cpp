// Operations of an open session against a scripted database: the close with
// its Logoff and the order in which its failures are reported, the abort
// message and its reply check, the closed-session checks of the layer's
// connection, and the deferred-LOB registry.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Context.h"
#include "platform/TcpConnection.h"
#include "platform/sql.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Driver.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/SecurityShim.h"
#include "support/OpenDescriptors.h"
#include "support/ScriptedDatabase.h"
#include "support/ScriptedStream.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Until the server has seen the end of the stream and closed its own socket
// (which it does after it counts the end).
void waitForPeerClose(const ScriptServer& server) {
    // The wait is bounded at 250 rounds of 20 ms, about five seconds. On a timeout it returns
    // without a word, so callers must still check the count themselves. Both counters are needed:
    // seeing the end of the stream comes before the server's own socket is closed, and a
    // descriptor count taken between the two would be one too high.
    for (int i = 0; i < 250 && (server.closedByPeer() < 1 || server.finished() < 1); ++i)
        std::this_thread::sleep_for(20ms);
}

// Without a newline, find gives npos and substr returns the whole string, so one-line errors work
// too. Comparing just the first line keeps the tests independent of whatever follows the head of
// an error text.
std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// The head a call on a session that is gone answers with: the closed error and its code.
std::string closedHead(const quendralConnection& con) {
    return driverErrorCodeHead(con.errorOrigin(), kErrLostConnection, kMsgConnectionClosed);
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
std::size_t countOf(const std::string& s, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1))
        ++n;
    return n;
}

}  // namespace

TEST(ConnClose, LogsOffReleasesTheShimStateAndClosesTheSocket) {
    ScopedShim shim;
    ScriptServer server([](const Bytes& m, int) -> std::optional<Bytes> {
        return response(kindOf(m), 1234, {successParcel()});
    });
    // Taken once the server exists but before the session does, so the comparison at the end
    // covers just the descriptors that the session brought in, on both ends of the connection.
    const std::size_t nFdsBefore = openDescriptorCount();
    auto con = openSession(server.port(), true);
    ASSERT_TRUE(con->m_socket);

    EXPECT_TRUE(connectionClose(*con));
    EXPECT_FALSE(con->m_socket);
    EXPECT_FALSE(con->m_bLoggedOn);
    EXPECT_EQ(con->m_pSecurity, nullptr);
    EXPECT_EQ(shim->m_nTerms, 1);
    // The descriptor count below is meaningful only after the server has dropped its end as well.
    waitForPeerClose(server);
    EXPECT_EQ(server.closedByPeer(), 1);
    EXPECT_EQ(openDescriptorCount(), nFdsBefore);

    const auto logoffs = receivedOfKind(server, kKindLogoff);
    ASSERT_EQ(logoffs.size(), 1u);
    EXPECT_EQ(logoffs[0][1], kClassRequest);
    EXPECT_EQ(requestNumberOf(logoffs[0]), 5u);  // the next request number
    const auto parcels = parcelsOf(logoffs[0]);
    // The Logoff message carries a single parcel with no body. The request number in the message
    // and the session it belongs to are all the server gets.
    ASSERT_EQ(parcels.size(), 1u);
    EXPECT_EQ(parcels[0].first, PCLLOGOFF);
    EXPECT_TRUE(parcels[0].second.empty());

    // A second close finds no socket: nothing sent, nothing released again.
    EXPECT_TRUE(connectionClose(*con));
    // The counts are unchanged from the first close, which shows that closing is idempotent and
    // that the shim state is not terminated twice.
    EXPECT_EQ(receivedOfKind(server, kKindLogoff).size(), 1u);
    EXPECT_EQ(shim->m_nTerms, 1);
}

TEST(ConnClose, SessionThatNeverLoggedOnSendsNoLogoff) {
    ScopedShim shim;
    ScriptServer server([](const Bytes& m, int) -> std::optional<Bytes> {
        return response(kindOf(m), 1234, {successParcel()});
    });
    // The second argument decides whether the session counts as logged on. With false the socket
    // is open and shim state exists, but there is no session to log off from.
    auto con = openSession(server.port(), false);
    EXPECT_TRUE(connectionClose(*con));
    EXPECT_FALSE(con->m_socket);
    // The Config reply's mechanism list made shim state; it goes too.
    EXPECT_EQ(con->m_pSecurity, nullptr);
    EXPECT_EQ(shim->m_nTerms, 1);
    waitForPeerClose(server);
    EXPECT_EQ(server.closedByPeer(), 1);
    // This covers the whole life of the connection, so neither opening the test session nor
    // closing it sent a message.
    EXPECT_TRUE(server.received().empty());
}

// Which failure Close reports: bulk-job failures first, chained before the
// Logoff failure; a failing state release only when nothing failed before.
TEST(ConnClose, ReportsTheFirstFailureInCloseOrder) {
    enum class Logoff { Success, Failure, PeerGone };
    // Each case combines up to three failures: the bulk job, the Logoff and the release of the
    // shim state. The expected strings must all appear in the given order, and the absent ones
    // must not appear at all. An empty expected list means that the close has to succeed.
    struct Case {
        const char* sName;
        Logoff logoff;
        std::uint32_t uTermStatus;
        bool bBulkFailure;
        std::vector<std::string> asExpected;  // in this order
        std::vector<std::string> asAbsent;
    };
    const std::vector<Case> aCases = {
        {"all well", Logoff::Success, 0, false, {}, {}},
        {"logoff refused", Logoff::Failure, 0, false, {"[Error 3120] logoff refused"}, {}},
        {"peer gone during logoff",
         Logoff::PeerGone,
         0,
         false,
         {"[Error 503] Lost connection"},
         {}},
        {"state release fails alone",
         Logoff::Success,
         0x10000,
         false,
         {"[Quendral Security]", "gss_term"},
         {}},
        {"logoff failure hides the release failure",
         Logoff::Failure,
         0x10000,
         false,
         {"[Error 3120] logoff refused"},
         {"gss_term"}},
        {"bulk failure before logoff failure",
         Logoff::Failure,
         0x10000,
         true,
         {"bulk job rollback failed", "[Error 3120] logoff refused"},
         {"gss_term"}},
        {"bulk failure alone", Logoff::Success, 0, true, {"bulk job rollback failed"}, {}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim;
        // A nonzero status makes the shim's release call fail. It is set before the session opens,
        // but takes effect only when the close reaches the release.
        shim->m_uTermStatus = c.uTermStatus;
        ScriptServer server([&c](const Bytes& m, int) -> std::optional<Bytes> {
            // Returning no reply stands for a server that goes away, and the close then reports
            // the lost connection, not a refusal from the database.
            if (c.logoff == Logoff::PeerGone)
                return std::nullopt;
            if (c.logoff == Logoff::Failure)
                return response(kindOf(m), 1234, {failureParcel(3120, "logoff refused")});
            return response(kindOf(m), 1234, {successParcel()});
        });
        auto con = openSession(server.port(), true);
        int nClosed = 0;
        // The closer is a shared hook, and setting it returns the one installed before. This one
        // counts its calls and captures locals of the loop body by reference, so it must not stay
        // installed after the iteration.
        auto previous = setBulkJobCloser([&](quendralConnection& s, bulkJob&) -> MaybeError {
            ++nClosed;
            if (!c.bBulkFailure)
                return std::nullopt;
            return s.makeDriverError(std::nullopt, "bulk job rollback failed");
        });
        // The manager pointer is empty. That is enough here because the closer above never looks
        // at the job it is given; the entry only has to exist so that the close finds it.
        con->m_mapRequestToManager.emplace("INSERT INTO t VALUES (?)",
                                           std::shared_ptr<bulkFillManager>());

        auto st = connectionClose(*con);
        // The old closer goes back before any assertion. A failing ASSERT returns from the test at
        // once and would otherwise leave a hook with dangling references for later tests.
        setBulkJobCloser(previous);

        // These checks hold in all cases, whatever failed: the job is closed once and its entry
        // removed, the socket is let go and the shim state is released once. An error changes what
        // the close reports, not how much it cleans up.
        EXPECT_EQ(nClosed, 1);
        EXPECT_TRUE(con->m_mapRequestToManager.empty());
        EXPECT_FALSE(con->m_socket);
        EXPECT_EQ(shim->m_nTerms, 1);
        EXPECT_EQ(con->m_pSecurity, nullptr);
        if (c.asExpected.empty()) {
            EXPECT_TRUE(st) << st.error().text();
            continue;
        }
        ASSERT_FALSE(st);
        const std::string& sText = st.error().text();
        // Each search starts at the previous hit, so a string that appears only before its
        // predecessor is not found. In "bulk failure before logoff failure" the search for error
        // 3120 starts where the rollback text was found, which proves the order of the chain.
        std::size_t uPos = 0;
        for (const std::string& s : c.asExpected) {
            const std::size_t uAt = sText.find(s, uPos);
            EXPECT_NE(uAt, std::string::npos) << s << " in order in\n" << sText;
            // After a miss the position stays where it was, so one missing string does not spoil
            // the search for the next.
            if (uAt != std::string::npos)
                uPos = uAt;
        }
        for (const std::string& s : c.asAbsent)
            EXPECT_EQ(sText.find(s), std::string::npos) << s << " in\n" << sText;
    }
}

TEST(ConnClose, TraceLeaveLineComesLastAndDebugLinesNameTheBulkJob) {
    ScopedShim shim;
    ScriptServer server([](const Bytes& m, int) -> std::optional<Bytes> {
        return response(kindOf(m), 1234, {successParcel()});
    });
    // The log setting of 3 brings out both the enter and leave lines and the debug lines that name
    // the job's key.
    auto con = openSession(server.port(), true, {{"log", "3"}});
    con->m_mapRequestToManager.emplace("SELECT 1", std::shared_ptr<bulkDrainManager>());
    auto previous =
        setBulkJobCloser([](quendralConnection&, bulkJob&) -> MaybeError { return std::nullopt; });
    ::testing::internal::CaptureStdout();
    // The capture starts after the session is open, so the text holds only what the close prints.
    EXPECT_TRUE(connectionClose(*con));
    const std::string sOut = ::testing::internal::GetCapturedStdout();
    setBulkJobCloser(previous);
    EXPECT_EQ(countOf(sOut, "> enter Conn.Close"), 1u);
    EXPECT_NE(sOut.find("found in con.m_mapRequestToManager key=SELECT 1"), std::string::npos);
    EXPECT_NE(sOut.find("delete from con.m_mapRequestToManager key=SELECT 1"), std::string::npos);
    EXPECT_NE(sOut.find("gss_term SUCCESS"), std::string::npos);
    const std::size_t uLeave = sOut.find("< leave Conn.Close");
    // Asserted first, because npos is the largest size_t and would make the comparison with a
    // missing leave line succeed.
    ASSERT_NE(uLeave, std::string::npos);
    EXPECT_LT(sOut.find("< leave alwaysCloseSocket"), uLeave);
    // The shim state is released before the socket is closed, so the leave line of the one must
    // come before the enter line of the other.
    EXPECT_LT(sOut.find("< leave freeGssMemory"), sOut.find("> enter alwaysCloseSocket"));
}

TEST(ConnClose, AJobNoBulkCodeCanCloseIsReportedAndStillRemoved) {
    ScopedShim shim;
    ScriptServer server([](const Bytes& m, int) -> std::optional<Bytes> {
        return response(m[2], 1234, {successParcel()});
    });
    auto con = openSession(server.port(), true);
    con->m_mapRequestToManager.emplace("SELECT 1", std::shared_ptr<bulkDrainManager>());
    // With no closer installed the job cannot be closed, which becomes the error of the close. The
    // entry must still leave the map, and the socket and shim state must still be released.
    auto previous = setBulkJobCloser(nullptr);
    auto st = connectionClose(*con);
    setBulkJobCloser(previous);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("bulk jobs are not available in this build"),
              std::string::npos)
        << st.error().text();
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_FALSE(con->m_socket);
    EXPECT_EQ(shim->m_nTerms, 1);
}

// A socket whose close fails: the failure is Close's error when nothing failed
// before it, and is logged in any case; the socket is forgotten all the same.
TEST(ConnClose, ASocketThatFailsToCloseIsReportedOnlyWithoutAnEarlierError) {
    struct Case {
        const char* sName;
        bool bLoggedOn;
        std::optional<Bytes> logoffReply;  // none: no Logoff goes out
        const char* sExpected;             // in Close's error
    };
    const std::vector<Case> aCases = {
        {"never logged on", false, std::nullopt, "close: Input/output error"},
        {"logoff answered", true, response(kKindLogoff, 1234, {successParcel()}),
         "close: Input/output error"},
        {"logoff refused", true,
         response(kKindLogoff, 1234, {failureParcel(3120, "logoff refused")}),
         "[Error 3120] logoff refused"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim;
        // This session is put together by hand around an in-memory stream, since a real socket
        // cannot easily be made to fail on close. The log setting of 2 is enough for the failure
        // line to be printed.
        auto con = std::make_shared<quendralConnection>(TestParams({{"log", "2"}}).build());
        auto socket = std::make_shared<quendralsql::testing::ScriptedStream>();
        // The answer is queued before the close, as there is no server to react to the Logoff. The
        // case that never logged on queues nothing because it reads nothing.
        if (c.logoffReply)
            socket->bytes(*c.logoffReply);
        socket->closeFails("close: Input/output error");
        con->m_socket = socket;
        // The number matches the 1234 in the scripted replies, so that the reply belongs to this
        // session.
        con->m_uSessionNumber = 1234;
        con->m_bLoggedOn = c.bLoggedOn;
        ::testing::internal::CaptureStdout();
        auto st = connectionClose(*con);
        const std::string sOut = ::testing::internal::GetCapturedStdout();
        // The pointer is cleared and the stream counts as closed even though its close returned an
        // error. Keeping the socket would make a second close try again and report the failure
        // again.
        EXPECT_FALSE(con->m_socket);
        EXPECT_FALSE(socket->isOpen());
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find(c.sExpected), std::string::npos) << st.error().text();
        // The line is logged in the refused case too, where the returned error is the database's
        // 3120. There the log is the place to look for the socket failure.
        EXPECT_EQ(countOf(sOut, "Failure closing socket: close: Input/output error"), 1u) << sOut;
        // A second close finds no socket and has nothing to report.
        EXPECT_TRUE(connectionClose(*con));
    }
}

TEST(ConnClose, LostPeerClosesWithoutLogoffAndStillReleasesTheState) {
    ScopedShim shim;
    ScriptServer server([](const Bytes&, int) -> std::optional<Bytes> { return std::nullopt; });
    auto con = openSession(server.port(), true);
    // What the socket layer does when the peer has gone.
    con->m_socket->close();
    // The session is still marked as logged on and m_socket is still set, but the stream behind it
    // is closed. The close sees that, skips the Logoff it could not send, and counts this as
    // success; only the local state is left to release.
    EXPECT_TRUE(connectionClose(*con));
    EXPECT_FALSE(con->m_socket);
    EXPECT_EQ(shim->m_nTerms, 1);
    EXPECT_TRUE(server.received().empty());
}

TEST(ConnAbort, AbortNamesItsRequestAndReadsTheReply) {
    struct Case {
        const char* sName;
        bool bUnconditional;
        Bytes reply;  // the parcel the server answers with
        // The code the abort is expected to fail with, or 0 when it should hand back the reply.
        std::int64_t nCode;
    };
    const std::vector<Case> aCases = {
        {"stopped", false, failureParcel(3110, "Transaction ABORTed due to user request."), 3110},
        {"unconditional", true, failureParcel(3110, "aborted"), 3110},
        {"request had finished", false, successParcel(), 0},
        // A ROLLBACK's own answer is a failure: still the request's reply, not the abort's.
        {"request had finished with a failure", false,
         failureParcel(3514, "User-generated transaction ABORT."), 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim;
        ScriptServer server([&c](const Bytes&, int) -> std::optional<Bytes> {
            return response(5, 1234, {c.reply});
        });
        auto con = openSession(server.port(), true);
        // Request 7 was the last one sent; the abort names the one it is given.
        con->m_uCurrentRequestNumber = 8;
        // The number passed in differs from the session's own counter on purpose. If the abort
        // took its number from the counter, the message would carry 8 and the check for 5 below
        // would fail.
        auto r = executeAsynchronousAbort(*con, 5, c.bUnconditional);
        // Only failure 3110 is turned into an error, since it says that the request was aborted. A
        // success or another failure, such as 3514, comes back as a normal result for whoever
        // reads the request's answer.
        if (c.nCode == 0) {
            ASSERT_TRUE(r) << r.error().text();
            // The result is the entire message: 52 bytes ahead of the parcel and then the parcel
            // itself, with nothing stripped or consumed.
            EXPECT_EQ(r->size(), 52 + c.reply.size());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(getErrorCode(r.error()), c.nCode);
        }
        const auto aborts = receivedOfKind(server, kKindAbort);
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(requestNumberOf(aborts[0]), 5u);
        const auto parcels = parcelsOf(aborts[0]);
        ASSERT_EQ(parcels.size(), 1u);
        // The two kinds of abort differ in the parcel's flavor alone; neither has a body.
        EXPECT_EQ(parcels[0].first, c.bUnconditional ? PCLUCABORT : PCLABORT);
        EXPECT_TRUE(parcels[0].second.empty());
        EXPECT_EQ(con->m_uCurrentRequestNumber, 8u);  // the abort takes no number
    }
}

TEST(ConnAbort, NoSocketIsReportedNotSent) {
    // A connection built from parameters alone has no socket, so the call must answer with an
    // error before it tries to write.
    quendralConnection con(std::make_shared<ConParams>());
    auto r = executeAsynchronousAbort(con, 1, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("Connection is closed"), std::string::npos);
}

TEST(LayerConn, ClosedSessionAndDeprecatedQuery) {
    ScopedShim shim;
    ScriptServer server([](const Bytes& m, int) -> std::optional<Bytes> {
        return response(kindOf(m), 1234, {successParcel()});
    });
    quendralConn conn(openSession(server.port(), true));
    platform::sql::driver::NamedValue nv{"", 1, platform::sql::Value()};

    // Query is refused even on an open session.
    auto q = conn.Query("SELECT 1", {});
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().m_err.text().find("Deprecated method driver.Queryer.Query"),
              std::string::npos);
    // The same value is refused after the close below, so it is the session's state and not the
    // value that decides.
    EXPECT_TRUE(conn.CheckNamedValue(nv));
    EXPECT_TRUE(conn.IsValid());
    EXPECT_TRUE(conn.ResetSession(nullptr));

    ASSERT_TRUE(conn.Close());
    EXPECT_FALSE(conn.IsValid());
    // The wrapped session object outlives the close and can still be asked for its error origin.
    const std::string sClosed = closedHead(*conn.session());
    auto p = conn.Prepare("SELECT 1");
    ASSERT_FALSE(p);
    EXPECT_EQ(firstLine(p.error().text()), sClosed);
    // All three calls are made while the list is built, before the first result is checked. Each
    // has to notice the closed session by itself.
    for (auto st : {conn.Ping(nullptr), conn.CheckNamedValue(nv), conn.ResetSession(nullptr)}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(firstLine(st.error().text()), sClosed);
    }
    EXPECT_EQ(firstLine(conn.ClosedError().text()), sClosed);
    // Closing again is no error, unlike the other calls on a closed session.
    EXPECT_TRUE(conn.Close());
}

// Hands out one session made beforehand, through the layer's pool.
class OneSessionDriver : public platform::sql::driver::Driver {
public:
    explicit OneSessionDriver(std::shared_ptr<quendralConnection> con) : m_con(std::move(con)) {}
    std::expected<std::shared_ptr<platform::sql::driver::Conn>, platform::sql::Error> Open(
        const std::string&) override {
        // The exchange passes the session on and leaves this driver with a null pointer. A further
        // Open would wrap that null, so a test may let the pool open just one connection per
        // driver.
        return std::make_shared<quendralConn>(std::exchange(m_con, nullptr));
    }

private:
    std::shared_ptr<quendralConnection> m_con;
};

// Every call the layer's connection takes on a session that is gone answers the closed
// error with its code, whether the layer refuses it (the lease was closed while the call
// waited for it) or the driver does (the session's socket was given up).
TEST(LayerConn, CallsOnAGoneSessionAnswerTheCodedClosedError) {
    ScopedShim shim;
    ScriptServer server([](const Bytes& m, int) -> std::optional<Bytes> {
        return response(kindOf(m), 1234, {successParcel()});
    });
    struct Case {
        const char* sName;
        bool bSocketGivenUp;  // else the lease is closed
    };
    const Case aCases[] = {{"the lease closed", false}, {"the socket given up", true}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        // The test keeps its own reference to the session. That lets it give up the socket behind
        // the lease, and ask for the closed head after the lease is gone.
        auto con = openSession(server.port(), true);
        // Drivers are registered by name, so each case gets a name of its own and with it a fresh
        // driver and session.
        const std::string sDriver = std::string("quendral-one-session-") + c.sName;
        ASSERT_TRUE(
            platform::sql::registerDriver(sDriver, std::make_shared<OneSessionDriver>(con)));
        auto db = platform::sql::DB::Open(sDriver, "{}");
        ASSERT_TRUE(db);
        const auto ctx = platform::Context::background();
        auto lease = (*db)->Conn(ctx);
        ASSERT_TRUE(lease) << lease.error().text();
        // Giving up the socket leaves the lease open, so the calls still pass through the layer to
        // the driver. Closing the lease stops them in the layer. The text must be the same either
        // way.
        if (c.bSocketGivenUp) {
            ASSERT_FALSE(closeSocket(*con, *con->m_socket));
        } else {
            ASSERT_TRUE((*lease)->Close());
        }
        const std::string sClosed = closedHead(*con);
        auto q = (*lease)->QueryContext(ctx, "SELECT 1", {});
        ASSERT_FALSE(q);
        EXPECT_EQ(firstLine(q.error().text()), sClosed);
        auto e = (*lease)->ExecContext(ctx, "SELECT 1", {});
        ASSERT_FALSE(e);
        EXPECT_EQ(firstLine(e.error().text()), sClosed);
        auto p = (*lease)->PingContext(ctx);
        ASSERT_FALSE(p);
        EXPECT_EQ(firstLine(p.error().text()), sClosed);
        // Here the code is read back from the text alone, which shows that a caller holding only
        // the message can still recognise a lost connection.
        EXPECT_EQ(getErrorCode(q.error().text()), kErrLostConnection);
    }
}

TEST(ConnPing, SendsTheCommentAsAStartRequestAndChecksTheReply) {
    ScopedShim shim;
    // The handler holds this by reference, so flipping it between two pings changes the server's
    // answer without a new session.
    bool bFail = false;
    ScriptServer server([&bFail](const Bytes& m, int) -> std::optional<Bytes> {
        if (bFail)
            return response(kindOf(m), 1234, {failureParcel(3807, "no ping today")});
        // A Start request is answered with the parcels of a completed request, while other kinds
        // such as the Logoff need a plain success.
        if (kindOf(m) == kKindStart)
            return response(kindOf(m), 1234, completedRequest());
        return response(kindOf(m), 1234, {successParcel()});
    });
    auto con = openSession(server.port(), true);
    EXPECT_TRUE(connectionPing(*con, nullptr));
    const auto starts = receivedOfKind(server, kKindStart);
    ASSERT_EQ(starts.size(), 1u);
    const auto parcels = parcelsOf(starts[0]);
    // The order is fixed: options first, then the request text, then the parcel that asks for the
    // response. The text is only an SQL comment, so the ping makes a full round trip without
    // running a statement.
    ASSERT_EQ(parcels.size(), 3u);
    EXPECT_EQ(parcels[0].first, PCLOPTIONS);
    EXPECT_EQ(parcels[1].first, PCLINDICREQ);
    EXPECT_EQ(std::string(parcels[1].second.begin(), parcels[1].second.end()), "--ping");
    EXPECT_EQ(parcels[2].first, PCLBIGRESP);

    bFail = true;
    auto st = connectionPing(*con, nullptr);
    ASSERT_FALSE(st);
    // The database's own code comes through, so a ping that was answered with a failure can be
    // told from a lost connection.
    EXPECT_EQ(getErrorCode(st.error()), 3807);

    // An installed exec path takes over from the built-in runner.
    std::string sSeen;
    // Like the bulk closer, this hook is shared and returns its predecessor. It captures sSeen by
    // reference and therefore has to be taken out before the test ends.
    auto previous = setSessionRequestExecutor(
        [&sSeen](quendralConnection&, const platform::ContextPtr&, std::string_view s) {
            sSeen = s;
            return ok();
        });
    EXPECT_TRUE(connectionPing(*con, nullptr));
    setSessionRequestExecutor(previous);
    EXPECT_EQ(sSeen, kPingCommand);
    // The two Start messages are those of the successful and the refused ping. The third ping went
    // to the executor and sent nothing.
    EXPECT_EQ(receivedOfKind(server, kKindStart).size(), 2u);
}

TEST(DeferredLobs, TokensCountFromOneAndAreTakenBackOnce) {
    quendralConnection con(std::make_shared<ConParams>());
    const Bytes first = bytesOf("first value");
    EXPECT_EQ(registerDeferredLob(con, first), 1);
    EXPECT_EQ(registerDeferredLob(con, bytesOf("second")), 2);
    // Taking a value back returns its bytes and removes the entry. A second attempt and a token
    // that was never issued both give an empty result, so the caller cannot tell the two apart.
    EXPECT_EQ(unRegisterDeferredLob(con, 1), first);
    EXPECT_TRUE(unRegisterDeferredLob(con, 1).empty());
    EXPECT_TRUE(unRegisterDeferredLob(con, 99).empty());
    // One entry is left at this point, so a token derived from the number of entries would be 2
    // and collide with "second". The counter moves on regardless of removals.
    EXPECT_EQ(registerDeferredLob(con, bytesOf("third")), 3);  // never handed out twice
    // Removing the first value and adding a third leaves the token of the second valid.
    EXPECT_EQ(unRegisterDeferredLob(con, 2), bytesOf("second"));
}
