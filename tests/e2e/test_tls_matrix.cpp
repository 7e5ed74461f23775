// The server certificate check against an active attacker, end to end: the
// quendral-testdb program presents certificates from a PKI made by the test
// (good, expired, not yet valid, self-signed, wrong host, IP SAN, wildcard,
// unknown CA, revoked by CRL or OCSP, a replayed OCSP answer about another
// certificate, an old OCSP answer without a next update, a CRL of another
// CA, unreachable and oversized CRLs), a loopback stub serves the CRLs and
// OCSP answers, and the driver logs on with QN2 at every sslmode. Each case is
// refused at the verifying modes with its numbered cause, or accepted, and the
// certificate status the server receives in the client attributes is checked.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <unistd.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/testdb_process.h"
#include "gssp2qn2/qn2_mech.h"
#include "platform/Transport.h"
#include "quendralsql/CRLCache.h"
#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "support/Certificates.h"
#include "support/LoopbackHttp.h"
#include "support/TestParams.h"

using namespace quendralsql;
using certtest::Issued;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

const char* const kUser = "alice";
const char* const kPassword = "Tls-Matrix-7";

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// The client settings of the last Connect message in the journal file.
std::string lastClientSettings(const std::string& sJournal) {
    std::ifstream in(sJournal);
    std::string sLine, sSettings;
    while (std::getline(in, sLine)) {
        const auto j = nlohmann::json::parse(sLine, nullptr, false);
        if (!j.is_discarded() && j.value("kind", "") == "Connect")
            sSettings = j.value("client_settings", "");
    }
    return sSettings;
}

// "V,PA,..." out of "...;CERT=V,PA,...;..."
std::string certField(const std::string& sSettings) {
    const std::size_t uAt = sSettings.find("CERT=");
    if (uAt == std::string::npos)
        return "(no CERT field in: " + sSettings + ")";
    return sSettings.substr(uAt + 5, sSettings.find(';', uAt) - uAt - 5);
}

// What one sslmode makes of a case: accepted with this status, or refused
// with a cause that contains this text.
struct Outcome {
    bool bAccepted;
    std::string sText;
};
Outcome accepted(std::string sStatus) {
    return {true, std::move(sStatus)};
}
Outcome refused(std::string sCause) {
    return {false, std::move(sCause)};
}

class TlsMatrix : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        installQuenssoShim();
        // What loading the shared library does; a test program links only
        // the objects it refers to.
        installCertificateCheck();
        s_root = std::make_unique<Issued>(
            certtest::issue({.sCN = "Matrix Root CA", .bCA = true, .nSerial = 1}, nullptr));
        s_other = std::make_unique<Issued>(
            certtest::issue({.sCN = "Matrix Other CA", .bCA = true, .nSerial = 2}, nullptr));
        char szDir[] = "/tmp/tlsmatrix.XXXXXX";
        s_sDir = ::mkdtemp(szDir);
        certtest::writeFile(s_sDir + "/root.pem", certtest::toPEM(s_root->cert.get()));
        certtest::writeFile(s_sDir + "/other.pem", certtest::toPEM(s_other->cert.get()));
        certtest::writeFile(s_sDir + "/both.pem", certtest::toPEM(s_root->cert.get()) +
                                                      certtest::toPEM(s_other->cert.get()));
        s_stub = std::make_unique<testsupport::LoopbackHttp>(
            std::map<std::string, std::pair<std::string, std::string>>{});
    }
    static void TearDownTestSuite() {
        s_stub.reset();
        std::error_code ec;
        std::filesystem::remove_all(s_sDir, ec);
    }

    // Starts the program presenting the leaf; its journal goes to a file.
    void startServer(const Issued& leaf) {
        ASSERT_TRUE(std::filesystem::exists(e2e::kProgram)) << e2e::kProgram << " is not built";
        m_server.reset();
        certtest::writeFile(s_sDir + "/server.pem", certtest::toPEM(leaf.cert.get()));
        certtest::writeFile(s_sDir + "/server.key", certtest::keyToPEM(leaf.key.get()));
        m_sJournal = s_sDir + "/journal-" + std::to_string(++m_nServers);
        m_server = std::make_unique<e2e::ServerProcess>(std::vector<std::string>{
            "--tls-cert", s_sDir + "/server.pem", "--tls-key", s_sDir + "/server.key", "--user",
            std::string(kUser) + ":" + kPassword, "--journal", m_sJournal});
        ASSERT_NE(m_server->httpsPort(), 0u);
    }

    // Logs on; on success closes the session again and gives the certificate
    // status the server received.
    Outcome logOn(std::map<std::string, std::string> m) {
        m.emplace("host", "localhost");
        m.emplace("dbs_port", std::to_string(m_server->dbsPort()));
        m.emplace("https_port", std::to_string(m_server->httpsPort()));
        m.emplace("user", kUser);
        m.emplace("password", kPassword);
        m.emplace("connect_timeout", testsupport::kConnectTimeout);
        m.emplace("logon_timeout", testsupport::kLogonTimeout);
        auto p = ParseConParams(encodeConParamsJSON(m));
        if (!p)
            return refused("bad parameters: " + p.error().text());
        auto r = newQuendralConnection(std::make_shared<ConParams>(*p));
        if (r.err)
            return refused(r.err->text());
        EXPECT_TRUE(r.con->m_bLoggedOn);
        const std::string sStatus = r.con->m_sCertStatus;
        std::uint32_t uMinor = 0;
        securityShim()->term(&r.con->m_pSecurity, 0, &uMinor);
        r.con->m_socket->close();
        const std::string sReceived = certField(lastClientSettings(m_sJournal));
        EXPECT_EQ(sReceived, sStatus) << "the server received another status than the driver made";
        return accepted(sReceived);
    }

    static void expectOutcome(const Outcome& got, const Outcome& want, const std::string& sWhere) {
        if (want.bAccepted) {
            EXPECT_TRUE(got.bAccepted) << sWhere << ": " << got.sText;
            if (got.bAccepted) {
                EXPECT_EQ(got.sText, want.sText) << sWhere;
            }
            return;
        }
        ASSERT_FALSE(got.bAccepted) << sWhere << " was accepted with " << got.sText;
        EXPECT_TRUE(contains(got.sText, "TLS certificate verification failed for sslmode="))
            << sWhere << ": " << got.sText;
        // The causes are numbered, and the expected one is among them.
        EXPECT_TRUE(contains(got.sText, "Error 1 of ")) << sWhere << ": " << got.sText;
        EXPECT_TRUE(contains(got.sText, want.sText)) << sWhere << ": " << got.sText;
    }

    static inline std::unique_ptr<Issued> s_root, s_other;
    static inline std::string s_sDir;
    static inline std::unique_ptr<testsupport::LoopbackHttp> s_stub;
    std::unique_ptr<e2e::ServerProcess> m_server;
    std::string m_sJournal;
    int m_nServers = 0;
};

// A leaf for localhost from the root, with its own CRL and OCSP paths on the stub.
certtest::CertSpec localhostSpec(const std::string& sCase, long nSerial) {
    return {.sCN = "localhost",
            .asDNS = {"localhost"},
            .asIP = {"127.0.0.1"},
            .nSerial = nSerial,
            .sCRL = "/crl/" + sCase,
            .sOCSP = "/ocsp/" + sCase};
}

struct MatrixCase {
    std::string sName;
    certtest::CertSpec spec;  // sCRL / sOCSP hold stub paths
    bool bSelfSigned = false;
    std::string sCAFile = "root.pem";
    std::string sHost = "localhost";
    enum class Crl { Good, Revoked, OtherCA, Unreachable, Oversized } crl = Crl::Good;
    enum class Ocsp { Good, Revoked, OtherSerial, OldUndated } ocsp = Ocsp::Good;
    std::string sBelow;         // status at REQUIRE and PREFER
    Outcome verifyCA;           // at VERIFY-CA
    Outcome verifyFull;         // at VERIFY-FULL, sslcrc ALLOW (the default)
    Outcome verifyFullRequire;  // at VERIFY-FULL, sslcrc REQUIRE
};

TEST_F(TlsMatrix, EverySslModeJudgesEveryCertificate) {
    using Crl = MatrixCase::Crl;
    using Ocsp = MatrixCase::Ocsp;
    const std::string kGood = "V,PA,DU,SR,CY,HY,RY,IY,FY,SA";
    const std::string kUnknownCA = "x509: certificate signed by unknown authority";
    auto spec = [](const std::string& sCase, long nSerial, auto edit) {
        certtest::CertSpec s = localhostSpec(sCase, nSerial);
        edit(s);
        return s;
    };
    auto same = [](certtest::CertSpec&) {};
    std::vector<MatrixCase> aCases = {
        {.sName = "good",
         .spec = spec("good", 100, same),
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted(kGood),
         .verifyFullRequire = accepted(kGood)},
        {.sName = "expired",
         .spec = spec("expired", 101,
                      [](auto& s) {
                          s.notBefore = std::chrono::hours(-48);
                          s.notAfter = std::chrono::hours(-24);
                      }),
         .sBelow = "I,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused("certificate has expired"),
         .verifyFull = refused("certificate has expired"),
         .verifyFullRequire = refused("certificate has expired")},
        {.sName = "not yet valid",
         .spec = spec("notyet", 102,
                      [](auto& s) {
                          s.notBefore = std::chrono::hours(24);
                          s.notAfter = std::chrono::hours(48);
                      }),
         .sBelow = "I,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused("certificate is not yet valid"),
         .verifyFull = refused("certificate is not yet valid"),
         .verifyFullRequire = refused("certificate is not yet valid")},
        {.sName = "self-signed",
         .spec = spec("selfsigned", 103, same),
         .bSelfSigned = true,
         .sBelow = "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused(kUnknownCA),
         .verifyFull = refused(kUnknownCA),
         .verifyFullRequire = refused(kUnknownCA)},
        {.sName = "wrong host",
         .spec = spec("wronghost", 104,
                      [](auto& s) {
                          s.sCN = "db.elsewhere.test";
                          s.asDNS = {"db.elsewhere.test"};
                          s.asIP = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HN,RN,IN,FN,SA"),
         .verifyFull = refused("Hostname localhost does not match any SANs from certificate: "
                               "[db.elsewhere.test]"),
         .verifyFullRequire = refused("IP Address 127.0.0.1 does not match Subject CN "
                                      "db.elsewhere.test")},
        {.sName = "IP SAN, numeric host",
         .spec = spec("ipsan", 105,
                      [](auto& s) {
                          s.sCN = "db.elsewhere.test";
                          s.asDNS = {};
                      }),
         .sHost = "127.0.0.1",
         // A numeric host is not looked up: no name to match, the address decides.
         .sBelow = "V,PA,DU,SR,CY,HU,RU,IY,FY,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HU,RU,IY,FY,SA"),
         .verifyFull = accepted("V,PA,DU,SR,CY,HU,RU,IY,FY,SA"),
         .verifyFullRequire = accepted("V,PA,DU,SR,CY,HU,RU,IY,FY,SA")},
        {.sName = "IP SAN, host name",
         .spec = spec("ipsan2", 106,
                      [](auto& s) {
                          s.sCN = "db.elsewhere.test";
                          s.asDNS = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HN,RN,IY,FY,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HN,RN,IY,FY,SA"),
         .verifyFull = accepted("V,PA,DU,SR,CY,HN,RN,IY,FY,SA"),
         .verifyFullRequire = accepted("V,PA,DU,SR,CY,HN,RN,IY,FY,SA")},
        {.sName = "wildcard within a label",
         .spec = spec("wildcard", 107,
                      [](auto& s) {
                          s.sCN = "*host";
                          s.asDNS = {"*host"};
                          s.asIP = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HY,RY,IN,FY,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HY,RY,IN,FY,SA"),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IN,FY,SA"),
         .verifyFullRequire = accepted("V,PA,DU,SR,CY,HY,RY,IN,FY,SA")},
        {.sName = "wildcard never spans a dot",
         .spec = spec("wildcard2", 108,
                      [](auto& s) {
                          s.sCN = "*.localhost";
                          s.asDNS = {"*.localhost"};
                          s.asIP = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HN,RN,IN,FN,SA"),
         .verifyFull = refused("Hostname localhost does not match Subject CN *.localhost"),
         .verifyFullRequire = refused("Hostname localhost does not match Subject CN *.localhost")},
        {.sName = "unknown CA",
         .spec = spec("unknownca", 109, same),
         .sCAFile = "other.pem",
         .sBelow = "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused(kUnknownCA),
         .verifyFull = refused(kUnknownCA),
         .verifyFullRequire = refused(kUnknownCA)},
        {.sName = "revoked by CRL",
         .spec = spec("crlrevoked", 110, same),
         .crl = Crl::Revoked,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = refused("Certificate has been revoked by CRL"),
         .verifyFullRequire = refused("Certificate has been revoked by CRL")},
        {.sName = "revoked by OCSP",
         .spec = spec("ocsprevoked", 111, same),
         .ocsp = Ocsp::Revoked,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = refused("Certificate has been revoked by OCSP"),
         .verifyFullRequire = refused("Certificate has been revoked by OCSP")},
        // A genuine good answer about another certificate, replayed by an
        // attacker: it does not count, so the check stays incomplete.
        {.sName = "OCSP answer for another serial",
         .spec = spec("ocspreplayed", 112, same),
         .ocsp = Ocsp::OtherSerial,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("ocsp: the response does not name the certificate")},
        // A genuine "good" answer without a next update, made six years ago
        // and replayed (the certificate may have been revoked since): it does
        // not count, so the check stays incomplete.
        {.sName = "old OCSP answer without next update",
         .spec = spec("ocspold", 116, same),
         .ocsp = Ocsp::OldUndated,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("the response has no next update and was made more than "
                                      "24 hours ago")},
        // A CRL properly signed by another trusted CA says nothing about this
        // certificate.
        {.sName = "CRL of another CA",
         .spec = spec("crlotherca", 113, same),
         .sCAFile = "both.pem",
         .crl = Crl::OtherCA,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("Unable to verify revocation list signature")},
        // sslcrc: a check that cannot be completed is tolerated under ALLOW only.
        {.sName = "CRL service unreachable",
         .spec = spec("crldown", 114, same),
         .crl = Crl::Unreachable,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("Found error downloading revocation list")},
        {.sName = "oversized CRL",
         .spec = spec("crlhuge", 115, same),
         .crl = Crl::Oversized,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("the response body is larger than 4194304 bytes")},
    };

    const std::string sRevokedCRL = certtest::crlDER(certtest::makeCRL(*s_root, 110));
    const std::string sGoodCRL = certtest::crlDER(certtest::makeCRL(*s_root, 9999));
    const std::string sOtherCRL = certtest::crlDER(certtest::makeCRL(*s_other, 9999));
    const Issued bystander = certtest::issue(localhostSpec("bystander", 199), s_root.get());
    for (MatrixCase& c : aCases) {
        SCOPED_TRACE(c.sName);
        const std::string sCRLPath = c.spec.sCRL;
        const std::string sOCSPPath = c.spec.sOCSP;
        c.spec.sCRL = c.crl == Crl::Unreachable ? "http://127.0.0.1:1/crl" : s_stub->url(sCRLPath);
        c.spec.sOCSP = s_stub->url(sOCSPPath);
        const Issued leaf = certtest::issue(c.spec, c.bSelfSigned ? nullptr : s_root.get());
        switch (c.crl) {
            case Crl::Good:
            case Crl::Unreachable:
                s_stub->setPath(sCRLPath, "200 OK", sGoodCRL);
                break;
            case Crl::Revoked:
                s_stub->setPath(sCRLPath, "200 OK", sRevokedCRL);
                break;
            case Crl::OtherCA:
                s_stub->setPath(sCRLPath, "200 OK", sOtherCRL);
                break;
            case Crl::Oversized:
                s_stub->setPath(sCRLPath, "200 OK",
                                std::string(kMaxRevocationResponseBytes + 1, '\x30'));
                break;
        }
        const Issued& answered = c.ocsp == Ocsp::OtherSerial ? bystander : leaf;
        const int nStatus =
            c.ocsp == Ocsp::Revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD;
        certtest::OcspSpec answer{.nStatus = nStatus};
        if (c.ocsp == Ocsp::OldUndated)
            answer = {.nThisUpdateSeconds = -6L * 365 * 24 * 3600, .bNextUpdate = false};
        s_stub->setPath(sOCSPPath, "200 OK",
                        certtest::ocspResponse(answered, *s_root, *s_root, answer));
        startServer(leaf);
        const std::map<std::string, std::string> base{{"host", c.sHost},
                                                      {"sslca", s_sDir + "/" + c.sCAFile}};
        auto with = [&](std::map<std::string, std::string> m) {
            m.insert(base.begin(), base.end());
            return m;
        };
        for (const char* sMode : {"REQUIRE", "PREFER"})
            expectOutcome(logOn(with({{"sslmode", sMode}})), accepted(c.sBelow), sMode);
        expectOutcome(logOn(with({{"sslmode", "VERIFY-CA"}})), c.verifyCA, "VERIFY-CA");
        expectOutcome(logOn(with({{"sslmode", "VERIFY-FULL"}})), c.verifyFull, "VERIFY-FULL");
        expectOutcome(logOn(with({{"sslmode", "VERIFY-FULL"}, {"sslcrc", "REQUIRE"}})),
                      c.verifyFullRequire, "VERIFY-FULL sslcrc=REQUIRE");
    }
}

// Connects within the cache's time to live share one CRL download.
TEST_F(TlsMatrix, CRLIsDownloadedOnceWithinItsTimeToLive) {
    certtest::CertSpec spec = localhostSpec("cached", 300);
    const std::string sCRLPath = spec.sCRL;
    spec.sCRL = s_stub->url(sCRLPath);
    spec.sOCSP = s_stub->url(spec.sOCSP);
    const Issued leaf = certtest::issue(spec, s_root.get());
    s_stub->setPath(sCRLPath, "200 OK", certtest::crlDER(certtest::makeCRL(*s_root, 9999)));
    s_stub->setPath("/ocsp/cached", "200 OK", certtest::ocspResponse(leaf, *s_root, *s_root));
    startServer(leaf);
    for (int i = 0; i < 3; ++i) {
        expectOutcome(logOn({{"sslmode", "VERIFY-FULL"}, {"sslca", s_sDir + "/root.pem"}}),
                      accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SA"), "VERIFY-FULL");
    }
    EXPECT_EQ(s_stub->requests(sCRLPath), 1);
    EXPECT_EQ(s_stub->requests("/ocsp/cached"), 3);  // OCSP answers are never kept
}

}  // namespace
