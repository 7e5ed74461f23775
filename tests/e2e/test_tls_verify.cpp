// Opening sessions over TLS against quendral-testdb with the certificate check
// installed: the server presents a certificate from a private test CA, and the
// sslmode, sslca and host parameters decide whether the session opens.
#include <gtest/gtest.h>
#include <unistd.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/SecurityShim.h"
#include "support/Certificates.h"
#include "support/LoopbackServer.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"
#include "testdb/Server.h"

using namespace quendralsql;
using certtest::issue;
using certtest::Issued;

namespace {

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

class TlsVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = std::make_unique<Issued>(issue({.sCN = "Testdb Root CA", .bCA = true}, nullptr));
        s_other = std::make_unique<Issued>(issue({.sCN = "Unrelated CA", .bCA = true}, nullptr));
        char sTemplate[] = "/tmp/tlsverify.XXXXXX";
        s_sDir = ::mkdtemp(sTemplate);
        certtest::writeFile(s_sDir + "/root.pem", certtest::toPEM(s_root->cert.get()));
        certtest::writeFile(s_sDir + "/other.pem", certtest::toPEM(s_other->cert.get()));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(s_sDir, ec);
    }

    void SetUp() override {
        m_previousShim = setSecurityShim(std::make_shared<testsupport::ShimDouble>());
        m_previousCheck = setCertificateCheck(&checkCert);
    }
    void TearDown() override {
        if (m_server)
            m_server->stop();
        setCertificateCheck(m_previousCheck);
        setSecurityShim(m_previousShim);
    }

    // Starts the server with a leaf certificate for the given names.
    void startServer(const certtest::CertSpec& spec) {
        Issued leaf = issue(spec, s_root.get());
        const std::string sCert = s_sDir + "/server.pem";
        const std::string sKey = s_sDir + "/server.key";
        certtest::writeFile(sCert, certtest::toPEM(leaf.cert.get()));
        certtest::writeFile(sKey, certtest::keyToPEM(leaf.key.get()));
        testdb::ServerOptions options;
        options.m_bTrust = true;
        options.m_bLog = false;
        options.m_sTlsCert = sCert;
        options.m_sTlsKey = sKey;
        m_server = std::make_unique<testdb::Server>(options);
        auto started = m_server->start();
        ASSERT_TRUE(started) << started.error();
    }

    OpenResult open(testsupport::ParamMap m) {
        return newQuendralConnection(testsupport::TestParams(std::move(m))
                                         .otherwise("host", "localhost")
                                         .otherwise("logmech", "NONE")
                                         .testdb(*m_server)
                                         .build());
    }

    static inline std::unique_ptr<Issued> s_root, s_other;
    static inline std::string s_sDir;
    std::unique_ptr<testdb::Server> m_server;
    CertificateCheck m_previousCheck;
    std::shared_ptr<SecurityShim> m_previousShim;
};

const certtest::CertSpec kLocalhost{
    .sCN = "localhost", .asDNS = {"localhost"}, .asIP = {"127.0.0.1", "::1"}, .nSerial = 10};

TEST_F(TlsVerify, VerifyFullOpensWithTheTestCA) {
    startServer(kLocalhost);
    auto r = open({{"sslmode", "VERIFY-FULL"}, {"sslca", s_sDir + "/root.pem"}});
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con && r.con->m_socket);
    EXPECT_TRUE(isTLSSocket(r.con->m_socket.get()));
    // The certificate names no CRL or OCSP service: tolerated under sslcrc ALLOW.
    EXPECT_EQ(r.con->m_sCertStatus, "V,PA,DU,SR,CY,HY,RY,IY,FY,SU");
    r.con->m_socket->close();

    r = open({{"sslmode", "VERIFY-FULL"},
              {"sslca", s_sDir + "/root.pem"},
              {"sslcrl", "false"},
              {"sslocsp", "false"}});
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_EQ(r.con->m_sCertStatus, "V,PA,DU,SR,CY,HY,RY,IY,FY,SA");
    r.con->m_socket->close();

    r = open({{"sslmode", "VERIFY-FULL"}, {"sslca", s_sDir + "/root.pem"}, {"sslcrc", "REQUIRE"}});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(contains(r.err->text(), "Certificate does not specify CRL Distribution Point"))
        << r.err->text();
}

TEST_F(TlsVerify, VerifyModesRefuseAnUnknownCA) {
    startServer(kLocalhost);
    for (const char* sMode : {"VERIFY-CA", "VERIFY-FULL"}) {
        auto r = open({{"sslmode", sMode}, {"sslca", s_sDir + "/other.pem"}});
        ASSERT_TRUE(r.err) << sMode;
        EXPECT_TRUE(contains(r.err->text(), "Failed to connect to localhost")) << r.err->text();
        EXPECT_TRUE(contains(
            r.err->text(), std::string("TLS certificate verification failed for sslmode=") + sMode))
            << r.err->text();
        EXPECT_TRUE(contains(r.err->text(), "x509: certificate signed by unknown authority"));
    }
}

TEST_F(TlsVerify, RequireOpensButRecordsTheFailedChecks) {
    startServer(kLocalhost);
    auto r = open({{"sslmode", "REQUIRE"}});
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_EQ(r.con->m_sCertStatus, "V,PU,DU,SR,CN,HY,RY,IY,FN,SA");
    r.con->m_socket->close();
}

// CRL distribution points and an OCSP responder that accept and never answer
// hold a connect attempt no longer than half its connect_timeout, all
// downloads together: REQUIRE then refuses the server, ALLOW goes on with the
// revocation status unknown.
TEST_F(TlsVerify, StalledRevocationServicesEndWithTheAttemptsDeadline) {
    testsupport::LoopbackOptions stalling;
    stalling.readGuard = std::chrono::seconds(120);  // longer than any wait of the driver here
    testsupport::LoopbackServer stalled([](testsupport::Peer& peer) { peer.drain(); }, stalling);
    const std::string sBase = "http://127.0.0.1:" + std::to_string(stalled.port());
    certtest::CertSpec spec = kLocalhost;
    spec.sCRL = sBase + "/1.crl";
    spec.asMoreCRL = {sBase + "/2.crl", sBase + "/3.crl"};
    spec.sOCSP = sBase + "/ocsp";
    startServer(spec);
    // Every download used to have a minute of its own; the bound is several
    // times the four-second deadline of each attempt and far below that. The
    // check has half of what the attempt has left after the handshake: at
    // least two seconds in all, however slow the handshake.
    constexpr auto kBound = std::chrono::seconds(30);
    const testsupport::ParamMap base{
        {"sslmode", "VERIFY-FULL"}, {"sslca", s_sDir + "/root.pem"}, {"connect_timeout", "4000"}};

    auto m = base;
    m["sslcrc"] = "REQUIRE";
    auto tStart = std::chrono::steady_clock::now();
    auto r = open(m);
    auto elapsed = std::chrono::steady_clock::now() - tStart;
    ASSERT_TRUE(r.err);
    EXPECT_LT(elapsed, kBound);
    for (const char* sPart :
         {"Failed to connect to localhost", "TLS certificate verification failed for sslmode=",
          "Found error downloading revocation list", sBase.c_str()})
        EXPECT_TRUE(contains(r.err->text(), sPart)) << sPart << " not in " << r.err->text();
    // Cut short by its share, or (on a slow machine) left none by the handshake.
    EXPECT_TRUE(contains(r.err->text(), "timed out") ||
                contains(r.err->text(), "no time is left for the exchange"))
        << r.err->text();

    tStart = std::chrono::steady_clock::now();
    r = open(base);
    elapsed = std::chrono::steady_clock::now() - tStart;
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_LT(elapsed, kBound);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_EQ(r.con->m_sCertStatus, "V,PA,DU,SR,CY,HY,RY,IY,FY,SU");
    r.con->m_socket->close();
}

TEST_F(TlsVerify, WrongHostPassesVerifyCAButNotVerifyFull) {
    startServer({.sCN = "db.elsewhere.test", .asDNS = {"db.elsewhere.test"}, .nSerial = 11});
    auto r = open({{"sslmode", "VERIFY-CA"}, {"sslca", s_sDir + "/root.pem"}});
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_EQ(r.con->m_sCertStatus, "V,PA,DU,SR,CY,HN,RN,IN,FN,SA");
    r.con->m_socket->close();

    r = open({{"sslmode", "VERIFY-FULL"}, {"sslca", s_sDir + "/root.pem"}});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(contains(r.err->text(),
                         "Hostname localhost does not match any SANs from "
                         "certificate: [db.elsewhere.test]"))
        << r.err->text();
}

}  // namespace
