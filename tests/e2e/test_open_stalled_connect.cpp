// The logon time-out bounds the connect of an open from the host's goCreateConnection:
// a TCP connect that gets no answer, a gateway that accepts TCP and never starts TLS,
// one that never answers the upgrade request and one that sends only the upgrade's status
// line. Each open ends at logon_timeout (3 s), with the logon time-out's error 531, both
// when connect_timeout (10 s) would end it later and when it sets no limit at all; it
// never waits for connect_timeout. The connection the peer accepted is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "quendralsql/ErrorUtil.h"
#include "support/Eventually.h"
#include "support/HostSession.h"
#include "support/ParamNames.h"
#include "support/StalledPeers.h"
#include "support/TestParams.h"

using namespace std::chrono_literals;
using testsupport::GatewayStall;

namespace {

// Where the connect stalls: at a step of the gateway's set-up, or (none) at the TCP connect.
using Stall = std::optional<GatewayStall>;
constexpr Stall kTcpConnect = std::nullopt;

struct Case {
    const char* sName;
    Stall stall;
    const char* sConnectTimeoutMs;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.sName;
}

// Starts the stalling peer and gives the connection parameters that lead to it.
class StallingPeer {
public:
    explicit StallingPeer(Stall stall) {
        if (stall)
            m_gateway = std::make_unique<testsupport::StalledGateway>(*stall);
        else
            m_deaf = std::make_unique<testsupport::DeafListener>();
    }

    bool ok() const { return m_deaf ? m_deaf->ok() : m_gateway->port() != 0; }
    testsupport::TestParams params() const {
        if (m_deaf)
            return testsupport::TestParams{{"sslmode", "DISABLE"},
                                           {"dbs_port", std::to_string(m_deaf->port())}};
        return testsupport::TestParams{{"sslmode", "REQUIRE"},
                                       {"https_port", std::to_string(m_gateway->port())}};
    }
    const testsupport::StalledGateway* gateway() const { return m_gateway.get(); }

private:
    std::unique_ptr<testsupport::DeafListener> m_deaf;
    std::unique_ptr<testsupport::StalledGateway> m_gateway;
};

class StalledConnect : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(StalledConnect, EndsAtTheLogonTimeOut) {
    const Case& c = GetParam();
    const StallingPeer peer(c.stall);
    ASSERT_TRUE(peer.ok());
    const std::string sParams = peer.params()
                                    .otherwise("host", "127.0.0.1")
                                    .otherwise("cop", "false")
                                    .otherwise("user", "stalluser")
                                    .otherwise("password", "Stall-Pass-1")
                                    .otherwise("logon_timeout", "3")
                                    .otherwise("connect_timeout", c.sConnectTimeoutMs)
                                    .json();

    const auto tStart = std::chrono::steady_clock::now();
    testsupport::HostSession session(sParams);
    const auto elapsed = std::chrono::steady_clock::now() - tStart;

    ASSERT_FALSE(session.connected());
    const std::string& sError = session.error();
    EXPECT_NE(sError.find("Failed to connect to 127.0.0.1"), std::string::npos) << sError;
    // A logon time-out: no SQL request was being executed.
    EXPECT_NE(sError.find("[Error 531] The context timeout expired while the session was being "
                          "opened (logon)."),
              std::string::npos)
        << sError;
    EXPECT_EQ(sError.find("SQL request"), std::string::npos) << sError;
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sError)), 531) << sError;
    // Not before the logon time-out, and long before connect_timeout could end it (the
    // bound is loose, for a loaded machine).
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 11s);

    if (const testsupport::StalledGateway* pGateway = peer.gateway()) {
        // The stall was where the case puts it, and the driver let the connection go.
        EXPECT_EQ(pGateway->connections(), 1);
        EXPECT_EQ(pGateway->handshakes(), c.stall == GatewayStall::NoTls ? 0 : 1);
        EXPECT_TRUE(testsupport::eventually([&] { return pGateway->closed() == 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledConnect,
    ::testing::Values(
        Case{"tcp connect, connect_timeout 10 s", kTcpConnect, "10000"},
        Case{"tcp connect, no connect_timeout", kTcpConnect, "0"},
        Case{"tls handshake, connect_timeout 10 s", GatewayStall::NoTls, "10000"},
        Case{"tls handshake, no connect_timeout", GatewayStall::NoTls, "0"},
        Case{"upgrade answer, connect_timeout 10 s", GatewayStall::NoUpgradeAnswer, "10000"},
        Case{"upgrade answer, no connect_timeout", GatewayStall::NoUpgradeAnswer, "0"},
        Case{"upgrade headers, connect_timeout 10 s", GatewayStall::StatusLineOnly, "10000"},
        Case{"upgrade headers, no connect_timeout", GatewayStall::StatusLineOnly, "0"}),
    [](const auto& info) { return testsupport::paramName(info.index, info.param.sName); });
