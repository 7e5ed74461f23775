// Opening sessions against quendral-testdb in trust mode (logon mechanism
// NONE): over the plain database port, and over the HTTPS port with the
// gateway upgrade.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/Transport.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/SecurityShim.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"
#include "testdb/Server.h"

using namespace quendralsql;

namespace {

// Each test gets its own fixture object, so its own server and an empty journal. The Config counts
// below therefore start at 0 and cover that test's open alone.
class OpenTestdb : public ::testing::Test {
protected:
    void SetUp() override {
        // The call hands back the shim it replaces. It is kept so that TearDown can put it back,
        // otherwise the double would stay in place for later tests in the process.
        m_previousShim = setSecurityShim(std::make_shared<testsupport::ShimDouble>());
        testdb::ServerOptions options;
        options.m_bTrust = true;
        options.m_bLog = false;
        m_server = std::make_unique<testdb::Server>(options);
        auto started = m_server->start();
        // A failed start ends SetUp fatally: gtest then skips the test body but still runs
        // TearDown, so the shim is restored in that case too.
        ASSERT_TRUE(started) << started.error();
    }
    void TearDown() override {
        // Null when SetUp ended before it created the server.
        if (m_server)
            m_server->stop();
        setSecurityShim(m_previousShim);
    }

    // Dereferences m_server, so call it only once SetUp has created the server.
    std::shared_ptr<ConParams> params(testsupport::ParamMap m) {
        return testsupport::TestParams(std::move(m))
            .otherwise("logmech", "NONE")
            .testdb(*m_server)
            .build();
    }

    int configMessages() const {
        int n = 0;
        for (const auto& j : m_server->journal().entries()) {
            // The empty default makes an entry without a kind count as no match instead of
            // throwing.
            if (j.value("kind", "") == "Config")
                ++n;
        }
        return n;
    }

    std::unique_ptr<testdb::Server> m_server;
    std::shared_ptr<SecurityShim> m_previousShim;
};

}  // namespace

TEST_F(OpenTestdb, PlainPortWithLogmechNone) {
    auto r = newQuendralConnection(params({{"sslmode", "DISABLE"}}));
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con && r.con->m_socket);
    EXPECT_FALSE(isTLSSocket(r.con->m_socket.get()));
    // The open ends with a connected socket but before any logon.
    EXPECT_FALSE(r.con->m_bLoggedOn);
    EXPECT_EQ(r.con->m_nConnectAttempts, 1);
    // Exactly one: with DISABLE no usability test adds an exchange of its own, unlike PREFER
    // below.
    EXPECT_EQ(configMessages(), 1);
    r.con->m_socket->close();
}

TEST_F(OpenTestdb, HttpsPortWithGatewayUpgrade) {
    auto r = newQuendralConnection(params({{"sslmode", "REQUIRE"}}));
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con && r.con->m_socket);
    EXPECT_TRUE(isTLSSocket(r.con->m_socket.get()));
    // The gateway upgrade itself adds no Config message to the journal.
    EXPECT_EQ(configMessages(), 1);
    r.con->m_socket->close();
}

TEST_F(OpenTestdb, PreferExchangesConfigTwice) {
    auto r = newQuendralConnection(params({{"sslmode", "PREFER"}}));
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con && r.con->m_socket);
    // The usability test's Config exchange and the open sequence's own.
    EXPECT_GE(configMessages(), 2);
    r.con->m_socket->close();
}

TEST_F(OpenTestdb, AllowEndsOnOneUsableSocket) {
    auto r = newQuendralConnection(params({{"sslmode", "ALLOW"}, {"concurrent_interval", "0"}}));
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con && r.con->m_socket);
    // Whichever port won, the socket passed the port rules with one Config
    // exchange of its own before the open sequence's.
    EXPECT_GE(configMessages(), 2);
    // The count above is a lower bound, so a third exchange, say from the port that lost, would
    // pass too.
    r.con->m_socket->close();
}

TEST_F(OpenTestdb, VerifyFullFailsClosedWithoutACertificateCheck) {
    auto r = newQuendralConnection(params({{"sslmode", "VERIFY-FULL"}}));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("TLS certificate verification failed for sslmode=VERIFY-FULL"),
              std::string::npos)
        << r.err->text();
    // Zero shows that the open failed before any Config message reached the server, not after an
    // exchange.
    EXPECT_EQ(configMessages(), 0);
}
