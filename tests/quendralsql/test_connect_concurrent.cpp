// The concurrent connect against loopback listeners: a target that never
// answers next to a good one, the interval and limit rules, the fail-fast
// map, the sslmode port rules with their Config exchange, the TLS branch
// (certificate check and a bounded gateway upgrade) and that nothing is left
// behind: no socket, no thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "quendralsql/ConParams.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/Config.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "support/Eventually.h"
#include "support/OpenDescriptors.h"
#include "support/ScriptedDatabase.h"
#include "support/StalledPeers.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A connect limit that a dial to a listener that answers (a TCP connect, a TLS handshake)
// keeps on a loaded machine, and that a deaf or silent one still runs into without the test
// waiting long: far above what a thread of a loaded machine (a load average of 40 on 8
// cores) waits for its turn.
constexpr const char* kAnsweredDialMs = "2000";

std::unique_ptr<quendralConnection> makeSession(ParamMap mapParams) {
    auto con = std::make_unique<quendralConnection>(
        TestParams(std::move(mapParams)).otherwise("host", "127.0.0.1").build());
    con->m_config = std::make_shared<config>();
    con->m_gtwConfig = std::make_shared<gtwConfig>();
    return con;
}

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A port on which nothing listens (connect is refused at once).
std::uint16_t refusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

ScriptServer::Handler answerConfig(ConfigOptions o = {}) {
    o.nAuthMechParcels = 0;
    return [o](const Bytes&, int) -> std::optional<Bytes> { return configReply(o); };
}

}  // namespace

TEST(ConnectTargets, PortsBySSLModeAndTargetTexts) {
    struct Case {
        std::intptr_t nLevel;
        std::vector<std::uint32_t> auPorts;
    } aCases[] = {{1, {1025}}, {2, {1025, 443}}, {3, {443, 1025}},
                  {4, {443}},  {5, {443}},       {6, {443}}};
    for (const Case& c : aCases)
        EXPECT_EQ(portsForSSLMode(c.nLevel, 1025, 443), c.auPorts) << c.nLevel;

    auto con = makeSession({{"https_port", "4443"}});
    const socketAddress v4 = newSocketAddress(*con, {"db1.x", "10.0.0.1"}, 1025);
    EXPECT_EQ(v4.m_sAddressAndPort, "10.0.0.1:1025");
    EXPECT_EQ(v4.String(), "db1.x/10.0.0.1:1025");
    EXPECT_FALSE(v4.isHTTPS());
    const socketAddress v6 = newSocketAddress(*con, {"fd00::5", "fd00::5"}, 4443);
    EXPECT_EQ(v6.m_sAddressAndPort, "[fd00::5]:4443");
    EXPECT_EQ(v6.String(), "[fd00::5]:4443");  // numeric host: no resolved name
    EXPECT_TRUE(v6.isHTTPS());
    EXPECT_TRUE(v6.m_configTLS->m_sServerName.empty());
}

TEST(ConnectToHost, GoodTargetWinsWhileDeafTargetIsCancelled) {
    ScriptServer good(answerConfig());
    DeafListener deaf("127.0.0.2", good.port());
    ASSERT_TRUE(deaf.ok());
    auto con = makeSession({{"sslmode", "DISABLE"},
                            {"dbs_port", std::to_string(good.port())},
                            {"connect_timeout", "30000"},
                            {"concurrent_interval", "200"}});
    const std::vector<nameAddress> aPairs{{"deaf.x", "127.0.0.2"}, {"good.x", "127.0.0.1"}};
    const auto st = connectToHost(*con, nullptr, aPairs);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(con->m_socket);
    EXPECT_EQ(con->m_socket->remoteAddress().m_sHost, "127.0.0.1");
    EXPECT_EQ(con->m_sConnectedHostName, "good.x");
    EXPECT_EQ(con->m_nConnectAttempts, 2);
    EXPECT_EQ(con->m_nConnectFailures, 0);
    // The deaf dial was cancelled rather than waited out (its limit is 30 s).
    EXPECT_LT(con->m_durConnectTotalTime, 15s);
    con->m_socket->close();
}

TEST(ConnectToHost, EndOfItsContextEndsTheDialsAndHoldsNothingAgainstTheTarget) {
    // A dial that no limit of its own ends (connect_timeout 0) ends with the context the
    // connect runs under, cancelled or past its deadline; the target is not taken to have
    // failed.
    struct Case {
        const char* sName;
        bool bCancel;
        const char* sError;
    } aCases[] = {
        {"cancelled", true, "[Error 530] The context associated with this SQL request"},
        {"deadline", false, "[Error 531] The context timeout expired"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        DeafListener deaf;
        ASSERT_TRUE(deaf.ok());
        auto con = makeSession({{"sslmode", "DISABLE"},
                                {"dbs_port", std::to_string(deaf.port())},
                                {"connect_timeout", "0"},
                                {"connect_failure_ttl", "60"}});
        auto [ctx, cancel] =
            c.bCancel ? platform::Context::withCancel(nullptr)
                      : platform::Context::withTimeout(nullptr, std::chrono::milliseconds(300));
        std::thread canceller([&, bCancel = c.bCancel, cancel = cancel] {
            if (bCancel) {
                std::this_thread::sleep_for(300ms);
                cancel();
            }
        });
        const auto st = connectToHost(*con, ctx, {{"127.0.0.1", "127.0.0.1"}});
        canceller.join();
        cancel();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("Failed to connect to 127.0.0.1"), std::string::npos)
            << st.error().text();
        EXPECT_NE(st.error().text().find(c.sError), std::string::npos) << st.error().text();
        EXPECT_EQ(con->m_nConnectAttempts, 1);
        EXPECT_EQ(con->m_nConnectFailures, 0);
        EXPECT_FALSE(g_mapConnectFailures.load("127.0.0.1:" + std::to_string(deaf.port())));
    }
}

TEST(ConnectToHost, LimitOneTriesStrictlyInOrder) {
    ScriptServer good(answerConfig());
    DeafListener deaf("127.0.0.3", good.port());
    ASSERT_TRUE(deaf.ok());
    // The deaf dial must time out, the good one must not: a limit a loaded machine's
    // loopback connect keeps.
    auto con = makeSession({{"sslmode", "DISABLE"},
                            {"dbs_port", std::to_string(good.port())},
                            {"connect_timeout", kAnsweredDialMs},
                            {"concurrent_limit", "1"},
                            {"concurrent_interval", "10"}});
    const std::vector<nameAddress> aPairs{{"127.0.0.3", "127.0.0.3"}, {"127.0.0.1", "127.0.0.1"}};
    ASSERT_TRUE(connectToHost(*con, nullptr, aPairs));
    EXPECT_EQ(con->m_nConnectAttempts, 2);
    EXPECT_EQ(con->m_nConnectFailures, 1);  // the deaf one timed out first
    EXPECT_TRUE(g_mapConnectFailures.load("127.0.0.3:" + std::to_string(good.port())));
    EXPECT_EQ(con->m_sConnectedHostName, "");  // numeric: no resolved name
    con->m_socket->close();
}

TEST(ConnectToHost, LimitZeroDoesNotWaitForever) {
    ScriptServer good(answerConfig());
    auto con = makeSession({{"sslmode", "DISABLE"},
                            {"dbs_port", std::to_string(good.port())},
                            {"concurrent_limit", "0"},
                            {"concurrent_interval", "0"}});
    const auto st = connectToHost(*con, nullptr, {{"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(con->m_nConnectAttempts, 1);
    con->m_socket->close();
}

TEST(ConnectToHost, FailedConnectsLeaveNoSocketOrThreadBehind) {
    // Per connect four targets, each failing its own way: a deaf one (dial
    // time-out), two refused ones and one that connects but answers the
    // Config message with the wrong parcel.
    ScriptServer server([](const Bytes&, int) -> std::optional<Bytes> {
        return response(10, 0, {parcel(165, Bytes{0, 0, 0, 0})});
    });
    DeafListener deaf("127.0.0.4", server.port());
    ASSERT_TRUE(deaf.ok());
    const std::uint16_t uRefused = refusedPort();
    const std::vector<nameAddress> aPairs{{"127.0.0.4", "127.0.0.4"}, {"127.0.0.1", "127.0.0.1"}};
    const std::size_t nFdsBefore = openDescriptorCount();
    const int nThreadsBefore = threadCount();
    constexpr int kConnects = 20;
    for (int i = 0; i < kConnects; ++i) {
        auto con = makeSession({{"sslmode", "ALLOW"},
                                {"dbs_port", std::to_string(server.port())},
                                {"https_port", std::to_string(uRefused)},
                                {"connect_timeout", kAnsweredDialMs},
                                {"concurrent_interval", "5"}});
        const auto st = connectToHost(*con, nullptr, aPairs);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("Failed to connect to 127.0.0.1"), std::string::npos);
        EXPECT_FALSE(con->m_socket);
        EXPECT_EQ(con->m_nConnectAttempts, 4);
        EXPECT_EQ(con->m_nConnectFailures, 4);
    }
    // The server closes its side once it sees the driver's close.
    EXPECT_TRUE(eventually([&] { return server.closedByPeer() >= kConnects; }));
    EXPECT_EQ(server.closedByPeer(), kConnects);
    // the server's threads for those connections may take a moment to end
    EXPECT_TRUE(eventually(
        [&] { return openDescriptorCount() == nFdsBefore && threadCount() == nThreadsBefore; }));
    EXPECT_EQ(openDescriptorCount(), nFdsBefore);
    EXPECT_EQ(threadCount(), nThreadsBefore);
}

TEST(ConnectToHost, FailedConfigClosesItsSocket) {
    // The Config reply starts with a gateway parcel instead of the
    // configuration: the attempt fails and its socket is closed.
    ScriptServer server([](const Bytes&, int) -> std::optional<Bytes> {
        return response(10, 0, {parcel(165, Bytes{0, 0, 0, 0})});
    });
    const std::size_t nFdsBefore = openDescriptorCount();
    auto con = makeSession({{"sslmode", "PREFER"},
                            {"dbs_port", std::to_string(server.port())},
                            {"https_port", std::to_string(refusedPort())}});
    const auto st = connectToHost(*con, nullptr, {{"127.0.0.1", "127.0.0.1"}});
    ASSERT_FALSE(st);
    const std::string& sText = st.error().text();
    EXPECT_NE(sText.find("Failed to connect to 127.0.0.1"), std::string::npos) << sText;
    EXPECT_NE(sText.find("did not provide the expected Config Response parcel"), std::string::npos)
        << sText;
    EXPECT_EQ(con->m_nConnectFailures, 2);
    EXPECT_TRUE(eventually([&] { return server.closedByPeer() >= 1; }));
    EXPECT_EQ(server.closedByPeer(), 1);
    EXPECT_EQ(openDescriptorCount(), nFdsBefore);
}

TEST(ConnectToHost, PortRulesOfAllowAndPrefer) {
    struct Case {
        const char* sName;
        bool bHTTPSOffered;
        bool bExpectOk;
    } aCases[] = {
        {"PREFER takes the database port when HTTPS is not offered", false, true},
        {"PREFER refuses the database port when HTTPS is offered", true, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ConfigOptions o;
        o.bGateway = true;
        o.bSupportsTLS = true;
        o.uOffersLegacy = 1;
        o.uOffersHTTPS = c.bHTTPSOffered ? 1 : 0;
        ScriptServer server(answerConfig(o));
        auto con = makeSession({{"sslmode", "PREFER"},
                                {"dbs_port", std::to_string(server.port())},
                                {"https_port", std::to_string(refusedPort())}});
        const auto st = connectToHost(*con, nullptr, {{"127.0.0.1", "127.0.0.1"}});
        EXPECT_EQ(static_cast<bool>(st), c.bExpectOk);
        // Both ways the socket carried one Config message.
        ASSERT_EQ(server.received().size(), 1u);
        EXPECT_EQ(server.received()[0][2], 10);
        if (st) {
            EXPECT_TRUE(con->m_socket);
            con->m_socket->close();
        } else {
            EXPECT_NE(
                st.error().text().find(
                    "sslmode=PREFER cannot use Quendral port " + std::to_string(server.port()) +
                    " connection because the database has HTTPS connections enabled"),
                std::string::npos)
                << st.error().text();
        }
    }
}

TEST(ConnectToHost, TheErrorNamesEveryFailedAttempt) {
    // PREFER tries both ports, ALLOW too, and each address of the host: whichever failed
    // last, each failure is told with its target.
    const std::string sHTTPS = std::to_string(refusedPort());
    const std::string sDbs = std::to_string(refusedPort());
    struct Case {
        const char* sMode;
        std::vector<nameAddress> aPairs;
        std::vector<std::string> asTargets;
    } aCases[] = {
        {"PREFER",
         {{"127.0.0.1", "127.0.0.1"}},
         {"HTTPS connection to 127.0.0.1:" + sHTTPS, "Quendral connection to 127.0.0.1:" + sDbs}},
        {"ALLOW",
         {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.5", "127.0.0.5"}},
         {"Quendral connection to 127.0.0.1:" + sDbs, "HTTPS connection to 127.0.0.1:" + sHTTPS,
          "Quendral connection to 127.0.0.5:" + sDbs, "HTTPS connection to 127.0.0.5:" + sHTTPS}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sMode);
        auto con =
            makeSession({{"sslmode", c.sMode}, {"dbs_port", sDbs}, {"https_port", sHTTPS}});
        const auto st = connectToHost(*con, nullptr, c.aPairs);
        ASSERT_FALSE(st);
        const std::string& sText = st.error().text();
        EXPECT_NE(sText.find("Failed to connect to 127.0.0.1"), std::string::npos) << sText;
        const std::string sCount = " of " + std::to_string(c.asTargets.size()) + ": ";
        for (std::size_t i = 0; i < c.asTargets.size(); ++i) {
            EXPECT_NE(sText.find(c.asTargets[i] + " failed"), std::string::npos) << sText;
            EXPECT_NE(sText.find("Error " + std::to_string(i + 1) + sCount), std::string::npos)
                << sText;
        }
    }
}

TEST(ConnectToHost, FailFastSkipsRecentFailuresWithinTheTimeToLive) {
    const std::uint16_t uRefused = refusedPort();
    auto first = makeSession({{"sslmode", "DISABLE"},
                              {"dbs_port", std::to_string(uRefused)},
                              {"connect_failure_ttl", "60"}});
    const std::vector<nameAddress> aPairs{{"127.0.0.1", "127.0.0.1"}};
    auto st = connectToHost(*first, nullptr, aPairs);
    ASSERT_FALSE(st);
    EXPECT_EQ(first->m_nConnectAttempts, 1);
    EXPECT_NE(st.error().text().find("\nCaused by "), std::string::npos);

    auto second = makeSession({{"sslmode", "DISABLE"},
                               {"dbs_port", std::to_string(uRefused)},
                               {"connect_failure_ttl", "60"}});
    st = connectToHost(*second, nullptr, aPairs);
    ASSERT_FALSE(st);
    EXPECT_EQ(second->m_nConnectAttempts, 0);
    EXPECT_NE(st.error().text().find(
                  "Failed to connect to 127.0.0.1 because all IP addresses for this database have "
                  "had recent connection failures within the Connect Failure Time-to-Live of 60 "
                  "seconds"),
              std::string::npos)
        << st.error().text();

    // Without a time-to-live the target is tried again.
    auto third = makeSession({{"sslmode", "DISABLE"}, {"dbs_port", std::to_string(uRefused)}});
    ASSERT_FALSE(connectToHost(*third, nullptr, aPairs));
    EXPECT_EQ(third->m_nConnectAttempts, 1);
}

TEST(ConnectToHost, NoTargetsAtAll) {
    auto con = makeSession({{"sslmode", "DISABLE"}});
    const auto st = connectToHost(*con, nullptr, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("recent connection failures"), std::string::npos);
}

TEST(CertificateCheck, StandInFailsClosedForVerifyModes) {
    struct Case {
        const char* sMode;
        bool bRejected;
    } aCases[] = {{"DISABLE", false}, {"ALLOW", false},    {"PREFER", false},
                  {"REQUIRE", false}, {"VERIFY-CA", true}, {"VERIFY-FULL", true}};
    for (const Case& c : aCases) {
        auto con = makeSession({{"sslmode", c.sMode}});
        ConnectThread attempt;
        runCertificateCheck(*con, attempt);
        EXPECT_EQ(attempt.m_err.has_value(), c.bRejected) << c.sMode;
        if (attempt.m_err) {
            EXPECT_NE(
                attempt.m_err->text().find(
                    std::string("TLS certificate verification failed for sslmode=") + c.sMode),
                std::string::npos);
        }
    }
}

TEST(ConnectToHost, TlsTargetsVerifyFailsClosedAndUpgradeIsBounded) {
    StalledGateway tls(GatewayStall::NoUpgradeAnswer);
    const std::vector<nameAddress> aPairs{{"127.0.0.1", "127.0.0.1"}};

    // VERIFY-FULL without a certificate check: the socket is refused after
    // the handshake, before anything is sent on it.
    auto verify = makeSession({{"sslmode", "VERIFY-FULL"},
                               {"https_port", std::to_string(tls.port())},
                               {"connect_timeout", "5000"}});
    auto st = connectToHost(*verify, nullptr, aPairs);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("TLS certificate verification failed for sslmode=VERIFY-FULL"),
              std::string::npos)
        << st.error().text();

    // REQUIRE: the upgrade request gets no answer; connect_timeout ends it.
    EXPECT_TRUE(eventually([&] { return tls.closed() >= 1; }));
    tls.waitForHandlers();
    const std::size_t nFdsBefore = openDescriptorCount();
    auto require = makeSession({{"sslmode", "REQUIRE"},
                                {"https_port", std::to_string(tls.port())},
                                {"connect_timeout", kAnsweredDialMs}});
    st = connectToHost(*require, nullptr, aPairs);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Failed to read HTTP response from 127.0.0.1:" +
                                     std::to_string(tls.port())),
              std::string::npos)
        << st.error().text();
    EXPECT_TRUE(eventually([&] { return tls.closed() >= 2; }));
    tls.waitForHandlers();
    EXPECT_EQ(openDescriptorCount(), nFdsBefore);
    EXPECT_EQ(tls.handshakes(), 2);
}

TEST(ConnectToHost, CustomCertificateCheckStatusReachesTheSession) {
    // An installed check that accepts and writes a status; the upgrade then
    // fails against the silent server, so only the check's effect is seen in
    // the error's absence of the verification text.
    StalledGateway tls(GatewayStall::NoUpgradeAnswer);
    auto previous = setCertificateCheck(
        [](quendralConnection&, ConnectThread& attempt) { attempt.m_sCertStatus = "TEST"; });
    auto con = makeSession({{"sslmode", "VERIFY-CA"},
                            {"https_port", std::to_string(tls.port())},
                            {"connect_timeout", kAnsweredDialMs}});
    const auto st = connectToHost(*con, nullptr, {{"127.0.0.1", "127.0.0.1"}});
    setCertificateCheck(previous);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().find("TLS certificate verification failed"), std::string::npos);
    EXPECT_NE(st.error().text().find("Failed to read HTTP response"), std::string::npos);
}
