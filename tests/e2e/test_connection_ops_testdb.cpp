// Operations of an open session against quendral-testdb in process, logged on
// with QN2 through the real shim: ping round trips, a running request
// stopped by cancelling its context (Abort message, error 530, the session
// still usable afterwards), and the close with its Logoff that leaves no
// descriptor behind; a session opened with logmech NONE closes without one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Driver.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "support/OpenDescriptors.h"
#include "support/TestParams.h"
#include "testdb/Qn2Acceptor.h"
#include "testdb/Server.h"

using namespace quendralsql;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "ops_user";
constexpr const char* kPassword = "Ops-Pass-81kq";

class ConnOps : public ::testing::Test {
protected:
    void SetUp() override {
        testdb::ServerOptions options;
        options.m_bLog = false;
        options.m_mapUsers[kUser] = kPassword;
        options.m_acceptorFactory = [] { return std::make_unique<testdb::Qn2Acceptor>(); };
        m_server = std::make_unique<testdb::Server>(std::move(options));
        auto started = m_server->start();
        ASSERT_TRUE(started) << started.error();
    }
    void TearDown() override { m_server->stop(); }

    std::shared_ptr<ConParams> params(testsupport::ParamMap m = {}) {
        return testsupport::TestParams(std::move(m))
            .testdb(*m_server)
            .logon(kUser, kPassword)
            .build();
    }

    std::shared_ptr<quendralConnection> open(std::map<std::string, std::string> m = {}) {
        OpenResult r = newQuendralConnection(params(std::move(m)));
        EXPECT_FALSE(r.err) << r.err->text();
        return r.con;
    }

    std::vector<nlohmann::json> journal(const std::string& sKind) const {
        std::vector<nlohmann::json> out;
        for (const auto& j : m_server->journal().entries()) {
            if (j.value("kind", "") == sKind)
                out.push_back(j);
        }
        return out;
    }

    std::unique_ptr<testdb::Server> m_server;
};

}  // namespace

TEST_F(ConnOps, PingRoundTrips) {
    auto con = open();
    ASSERT_TRUE(con);
    for (int i = 0; i < 3; ++i) {
        auto st = connectionPing(*con, platform::Context::background());
        EXPECT_TRUE(st) << st.error().text();
    }
    const auto starts = journal("Start");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0].value("text", ""), "--ping");
    EXPECT_TRUE(connectionClose(*con));
}

TEST_F(ConnOps, CloseLogsOffAndLeavesNoDescriptor) {
    const std::size_t uBefore = testsupport::openDescriptorCount();
    auto con = open();
    ASSERT_TRUE(con);
    ASSERT_NE(con->m_pSecurity, nullptr);
    auto st = connectionClose(*con);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_FALSE(con->m_socket);
    EXPECT_EQ(con->m_pSecurity, nullptr);
    EXPECT_EQ(testsupport::openDescriptorsSettledAt(uBefore), uBefore);
    const auto logoffs = journal("Logoff");
    ASSERT_EQ(logoffs.size(), 1u);
    EXPECT_FALSE(logoffs[0].contains("error"));
    EXPECT_EQ(logoffs[0].value("flavors", nlohmann::json::array()), nlohmann::json({37}));
    EXPECT_TRUE(connectionClose(*con));  // nothing more happens
    EXPECT_EQ(journal("Logoff").size(), 1u);
}

TEST_F(ConnOps, NoneSessionClosesWithoutLogoff) {
    const std::size_t uBefore = testsupport::openDescriptorCount();
    auto con = open({{"logmech", "NONE"}});
    ASSERT_TRUE(con);
    EXPECT_FALSE(con->m_bLoggedOn);
    EXPECT_TRUE(connectionClose(*con));
    EXPECT_FALSE(con->m_socket);
    EXPECT_EQ(con->m_pSecurity, nullptr);
    EXPECT_EQ(testsupport::openDescriptorsSettledAt(uBefore), uBefore);
    EXPECT_TRUE(journal("Logoff").empty());
    EXPECT_EQ(journal("Config").size(), 1u);
}

// Cancelled: 530; deadline passed: 531. Both send the Abort for the running
// request, read its 3110 reply and leave the session usable.
TEST_F(ConnOps, InterruptedRequestIsAbortedAndTheSessionGoesOn) {
    struct Case {
        const char* sName;
        bool bDeadline;
        std::int64_t nCode;
        std::string_view sMessage;
    };
    const Case aCases[] = {
        {"cancelled", false, kErrRequestCanceled, kMsgRequestCanceled},
        {"deadline", true, kErrRequestTimeout, kMsgRequestTimeoutAbortSent},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        m_server->journal().clear();
        auto con = open();
        ASSERT_TRUE(con);
        auto [ctx, cancel] =
            c.bDeadline ? platform::Context::withTimeout(platform::Context::background(), 300ms)
                        : platform::Context::withCancel(platform::Context::background());
        std::thread canceller([cancel = cancel, bDeadline = c.bDeadline] {
            if (bDeadline)
                return;
            std::this_thread::sleep_for(300ms);
            cancel();
        });
        const auto tStart = std::chrono::steady_clock::now();
        auto st = executeSessionCommand(*con, ctx, "SELECT sleep(150000)");
        const auto elapsed = std::chrono::steady_clock::now() - tStart;
        canceller.join();
        cancel();
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), c.nCode) << st.error().text();
        EXPECT_NE(st.error().text().find(c.sMessage), std::string::npos);
        EXPECT_LT(elapsed, 60s);  // a guard against a missed abort, not a speed test

        const auto starts = journal("Start");
        const auto aborts = journal("Abort");
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(aborts[0].value("request", 0), starts[0].value("request", -1));
        EXPECT_EQ(aborts[0].value("flavors", nlohmann::json::array()), nlohmann::json({6}));

        // The reply to the abort was read: the stream is still in step.
        auto ping = connectionPing(*con, platform::Context::background());
        EXPECT_TRUE(ping) << ping.error().text();
        EXPECT_TRUE(connectionClose(*con));
        EXPECT_EQ(journal("Logoff").size(), 1u);
    }
}

// A ROLLBACK that the database finishes while its Abort is on the way: the reply the Abort's
// wait reads is the ROLLBACK's own answer (its 3514 failure parcel, which for a ROLLBACK is
// the normal answer), not the abort's failure. The call gets that answer, a success, and
// the session goes on.
TEST_F(ConnOps, ARollbackThatFinishesDuringItsAbortSucceeds) {
    m_server->addRule(*testdb::ruleFromJson(nlohmann::json{
        {"kind", "Start"}, {"text_contains", "ROLLBACK"}, {"action", "delay"}, {"delay_ms", 1500}}));
    auto con = open();
    ASSERT_TRUE(con);
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
    });
    auto st = executeSessionCommand(*con, ctx, "ROLLBACK");
    canceller.join();
    EXPECT_TRUE(st) << st.error().text();
    auto ping = connectionPing(*con, platform::Context::background());
    EXPECT_TRUE(ping) << ping.error().text();
    // The database read the Abort after it answered the ROLLBACK, before the ping.
    EXPECT_EQ(journal("Abort").size(), 1u);
    EXPECT_TRUE(connectionClose(*con));
}

TEST_F(ConnOps, ThroughTheDriverRegistration) {
    const std::string sDataSource = testsupport::TestParams({{"database", "sales"}})
                                        .loopback(m_server->dbsPort())
                                        .otherwise("user", kUser)
                                        .otherwise("password", kPassword)
                                        .json();
    ASSERT_TRUE(quendralDriverRegistered());
    auto driver = platform::sql::lookupDriver(kDriverName);
    ASSERT_TRUE(driver);
    auto conn = driver->Open(sDataSource);
    ASSERT_TRUE(conn) << conn.error().text();
    auto* pPinger = dynamic_cast<platform::sql::driver::Pinger*>(conn->get());
    ASSERT_NE(pPinger, nullptr);
    // The open ran the DATABASE command through the session command runner.
    const auto starts = journal("Start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].value("text", ""), "DATABASE \"sales\"");
    EXPECT_TRUE(pPinger->Ping(platform::Context::background()));
    EXPECT_TRUE((*conn)->Close());
    EXPECT_EQ(journal("Logoff").size(), 1u);
    auto st = pPinger->Ping(platform::Context::background());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Connection is closed"), std::string::npos);
}
