// The open sequence as a whole against a scripted database: the early exit
// for logmech NONE, what a failure leaves behind, the DATABASE command, the
// logon time-out, the stand-ins of services that are not installed, and that
// the log never shows the password or the logon data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Transport.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "support/OpenDescriptors.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The defaults fill in what a case leaves out. A case that gives its own password keeps it, as the
// encrypted password case below relies on.
std::shared_ptr<ConParams> params(std::uint16_t uPort, ParamMap m) {
    return TestParams(std::move(m))
        .loopback(uPort)
        .otherwise("user", "alice")
        .otherwise("password", "secret")
        .build();
}

// The answer to a first token that completed the mechanism: no token.
Bytes assignReply() {
    return response(1, 5, {ssoResponseParcel({})});
}

// A good database: Config, Assign and Connect answered.
ScriptServer::Handler goodDatabase(ConfigOptions cfg = {}) {
    // The options are captured by value because the handler outlives this call and its parameter.
    return [cfg](const Bytes& raw, int) -> std::optional<Bytes> {
        switch (kindOf(raw)) {
            case 10:
                return configReply(cfg);
            case 1:
                return assignReply();
            case 3:
                return protectedMessage(response(3, 5, {successParcel()}));
            default:
                return std::nullopt;
        }
    };
}

// Waits up to 250 x 20 ms = 5 s for n closed connections. It returns silently when the time runs
// out, so a caller that depends on the count checks it afterwards.
void waitForPeerClose(const ScriptServer& server, int n) {
    for (int i = 0; i < 250 && server.closedByPeer() < n; ++i)
        std::this_thread::sleep_for(20ms);
}

// Installs a command runner for the life of the guard.
class ScopedExecutor {
public:
    // The setter returns the runner it replaces, which is kept so that the destructor can put it
    // back. This also holds when a failing ASSERT leaves the test early.
    explicit ScopedExecutor(SessionCommandExecutor f)
        : m_previous(setSessionCommandExecutor(std::move(f))) {}
    ~ScopedExecutor() { setSessionCommandExecutor(m_previous); }

private:
    SessionCommandExecutor m_previous;
};

}  // namespace

TEST(OpenSequence, LogmechNoneStopsAfterTheConfigExchange) {
    ScopedShim shim(true);
    ConfigOptions cfg;
    // A value sent by the server and found again in m_config proves that the Config reply was
    // processed before the early exit, not just received.
    cfg.cTransactionSemantics = 'A';
    ScriptServer server(goodDatabase(cfg));
    // The lower case spelling is deliberate: the other tests write NONE, and both have to stop the
    // open at the same point.
    auto r = newQuendralConnection(params(server.port(), {{"logmech", "none"}}));
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con);
    EXPECT_FALSE(r.con->m_bLoggedOn);
    ASSERT_TRUE(r.con->m_socket);
    EXPECT_EQ(r.con->m_config->M_sDefaultTransactionSemantics, "A");
    // Kind 10 alone arrived: neither the Assign (1) nor the Connect (3) was sent, which agrees
    // with m_bLoggedOn being false and no security mechanism having been initialised.
    EXPECT_EQ(kindsOf(server.received()), (std::vector<std::uint8_t>{10}));
    EXPECT_EQ(shim->m_nInitCalls, 0);
    // A successful open leaves the socket to the caller, so the test closes it.
    r.con->m_socket->close();
}

TEST(OpenSequence, FailedConfigLeavesNothingOpen) {
    ScopedShim shim(true);
    // The reply has the right message kind but carries a Success parcel in place of the Config
    // Response, so the failure comes from the content and not from a lost connection.
    ScriptServer server([](const Bytes&, int) -> std::optional<Bytes> {
        return response(10, 0, {successParcel()});
    });
    // Taken after the server has started, so that what the server holds open for itself is part of
    // the baseline.
    const std::size_t nFdsBefore = openDescriptorCount();
    auto r = newQuendralConnection(params(server.port(), {}));
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.con);
    EXPECT_NE(r.err->text().find("did not provide the expected Config Response parcel"),
              std::string::npos);
    // Server and client share this process and its descriptor table. The server's end of the
    // connection has to be closed as well before the two counts can match.
    waitForPeerClose(server, 1);
    EXPECT_EQ(server.closedByPeer(), 1);
    EXPECT_EQ(openDescriptorCount(), nFdsBefore);
}

TEST(OpenSequence, InitialDatabaseCommand) {
    // An empty sExpectedCommand means that the runner must not be called at all, not that it
    // receives an empty command.
    struct Case {
        const char* sName;
        std::map<std::string, std::string> mapParams;
        bool bFail;
        std::string sExpectedCommand;
    };
    // A quote inside the name is doubled within the quoted identifier: my"db is sent as "my""db".
    // In ANSI mode a COMMIT follows in the same request, so the command does not leave a
    // transaction open.
    const std::vector<Case> aCases = {
        {"no database: no command", {}, false, ""},
        {"quoted name", {{"database", "my\"db"}}, false, "DATABASE \"my\"\"db\""},
        {"ANSI mode commits",
         {{"database", "d"}, {"tmode", "ANSI"}},
         false,
         "DATABASE \"d\" ; COMMIT"},
        {"failure returns the session with its socket closed",
         {{"database", "nosuch"}},
         true,
         "DATABASE \"nosuch\""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim(true);
        shim->m_aSteps = {{0, bytesOf("T0")}};
        ScriptServer server(goodDatabase());
        std::vector<std::string> asCommands;
        // The lambda refers to asCommands and c, so the guard is declared after both and is
        // destroyed first. It sees the session already logged on, which places the command after
        // the Connect exchange.
        ScopedExecutor executor([&](quendralConnection& con, const platform::ContextPtr&,
                                    std::string_view sCommand) -> Status {
            asCommands.emplace_back(sCommand);
            EXPECT_TRUE(con.m_bLoggedOn);
            if (c.bFail)
                return fail(con.formatDatabaseError(std::nullopt, 3802,
                                                    "Database 'nosuch' does not exist."));
            return ok();
        });
        auto r = newQuendralConnection(params(server.port(), c.mapParams));
        EXPECT_EQ(asCommands, c.sExpectedCommand.empty()
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{c.sExpectedCommand});
        // Here a failure yields both an error and a session, unlike a failed Config exchange,
        // which yields an error and no session. The session still says it is logged on while its
        // socket is gone, so m_bLoggedOn alone does not tell whether it can be used.
        ASSERT_TRUE(r.con);
        EXPECT_TRUE(r.con->m_bLoggedOn);
        if (c.bFail) {
            ASSERT_TRUE(r.err);
            EXPECT_NE(r.err->text().find("[Error 3802]"), std::string::npos);
            EXPECT_FALSE(r.con->m_socket);
            waitForPeerClose(server, 1);
            EXPECT_EQ(server.closedByPeer(), 1);
        } else {
            EXPECT_FALSE(r.err);
            ASSERT_TRUE(r.con->m_socket);
            r.con->m_socket->close();
        }
    }
}

TEST(OpenSequence, ServicesThatAreNotInstalledRefuseClearly) {
    // nConnections and aKinds record how far the open got before the refusal. The browser logon is
    // refused before connecting, the encrypted password after Config but before Assign, and the
    // command runner after the whole logon.
    struct Case {
        const char* sName;
        std::map<std::string, std::string> mapParams;
        std::string sExpected;
        int nConnections;
        std::vector<std::uint8_t> aKinds;
    };
    const std::vector<Case> aCases = {
        {"browser logon",
         {{"logmech", "Browser"}},
         "BROWSER logon mechanism is not available",
         0,
         {}},
        {"encrypted password",
         {{"password", "ENCRYPTED_PASSWORD(file:k,file:p)"}},
         "Encrypted Password is not valid",
         1,
         {10}},
        {"database command runner",
         {{"database", "d"}},
         "Session commands are not available",
         1,
         {10, 1, 3}},
    };
    // The test programs run with the real services; here each one goes back
    // to its stand-in.
    const BrowserLogon browserLogon = setBrowserLogon(nullptr);
    // Each setter returns the service it replaces; the values are kept for the restore at the end
    // of the test.
    const PasswordDecryptor passwordDecryptor = setPasswordDecryptor(nullptr);
    const SessionCommandExecutor commandExecutor = setSessionCommandExecutor(nullptr);
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim(true);
        shim->m_aSteps = {{0, bytesOf("T0")}};
        ScriptServer server(goodDatabase());
        auto r = newQuendralConnection(params(server.port(), c.mapParams));
        EXPECT_TRUE(r.err);
        if (r.err) {
            EXPECT_NE(r.err->text().find(c.sExpected), std::string::npos) << r.err->text();
        }
        EXPECT_EQ(server.connections(), c.nConnections);
        EXPECT_EQ(kindsOf(server.received()), c.aKinds);
    }
    setBrowserLogon(browserLogon);
    setPasswordDecryptor(passwordDecryptor);
    setSessionCommandExecutor(commandExecutor);
}

TEST(OpenSequence, SecurityLibraryVersionFailureStopsBeforeConnecting) {
    ScopedShim shim(true);
    // The error text shows the status in both bases: 0xD0000 is 13 x 65536 = 851968.
    shim->m_uVersionStatus = 0xD0000;
    ScriptServer server(goodDatabase());
    // Even logmech NONE, which initialises no mechanism, needs the version inquiry to succeed. It
    // runs before the connect, hence the zero connections below.
    auto r = newQuendralConnection(params(server.port(), {{"logmech", "NONE"}}));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("from do_gss_inquire_version_v2 maj_stat=851968 (0xD0000)"),
              std::string::npos)
        << r.err->text();
    EXPECT_EQ(server.connections(), 0);
}

TEST(OpenSequence, LogonTimeoutCoversTheAssignExchange) {
    ScopedShim shim(true);
    // Status 1 asks for a further round, so the client needs the server's answer to its first
    // token. That answer does not come, and the second step is not reached.
    shim->m_aSteps = {{1, bytesOf("T0")}, {0, bytesOf("T1")}};
    std::mutex mutex;
    std::condition_variable cv;
    bool bReleased = false;
    ScriptServer server([&](const Bytes& raw, int) -> std::optional<Bytes> {
        if (kindOf(raw) == 10)
            return configReply();
        // No answer to the Assign message until the test lets go.
        std::unique_lock lock(mutex);
        // The 20 s bound keeps the server thread from waiting forever if the test never releases
        // it. The mutex, the condition variable and the flag are declared before the server so
        // that they outlive its handler.
        cv.wait_for(lock, 20s, [&] { return bReleased; });
        return std::nullopt;
    });
    // The server holds back its answer until this call has returned, so the open can end only
    // through the client's own time limit.
    auto r = newQuendralConnection(params(server.port(), {{"logon_timeout", "1"}}));
    {
        // The flag is set under the mutex. Otherwise the handler could test it, miss the change
        // and then start waiting after the notification had passed.
        std::lock_guard lock(mutex);
        bReleased = true;
    }
    cv.notify_all();
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.con);
    // Exactly one Assign after the Config: the time-out neither repeated the message nor went on
    // to Connect.
    EXPECT_EQ(kindsOf(server.received()), (std::vector<std::uint8_t>{10, 1}));
    const std::string& sText = r.err->text();
    // The wording may come from different layers, so one of three spellings is enough.
    EXPECT_TRUE(sText.find("deadline") != std::string::npos ||
                sText.find("timeout") != std::string::npos ||
                sText.find("time-out") != std::string::npos)
        << sText;
}

TEST(OpenSequence, LogNeverShowsPasswordOrLogonData) {
    ScopedShim shim(true);
    shim->m_aSteps = {{0, bytesOf("T0")}};
    ScriptServer server(goodDatabase());
    testing::internal::CaptureStdout();
    // Log value 15 sets the four lowest bits of the mask, and both secrets are distinctive
    // strings, so a hit in the output can only be a leak.
    auto r = newQuendralConnection(params(server.port(), {{"logmech", "LDAP"},
                                                          {"password", "TopSecret1"},
                                                          {"logdata", "LogSecret2"},
                                                          {"log", "15"}}));
    const std::string sLog = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_EQ(sLog.find("TopSecret1"), std::string::npos);
    EXPECT_EQ(sLog.find("LogSecret2"), std::string::npos);
    // This and the following searches prove that the credentials and parameters were logged at
    // all. Without them the two absence checks above would also pass on an empty log.
    EXPECT_NE(sLog.find("sCredentials=\"alice\",\"******\""), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("con.m_params="), std::string::npos);
    EXPECT_EQ(sLog.find("%!"), std::string::npos) << sLog;  // every placeholder filled
    EXPECT_NE(sLog.find("> enter newQuendralConnection"), std::string::npos);
    EXPECT_NE(sLog.find("< leave newQuendralConnection"), std::string::npos);
    r.con->m_socket->close();
}
