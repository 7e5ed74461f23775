// The fixture of the end-to-end tests of the server certificate check: the
// quendral-testdb program presents a leaf certificate from a PKI the test
// makes (a root CA and an unrelated CA, written to root.pem, other.pem and
// both.pem in a directory of the suite's own), a loopback stub serves CRLs
// and OCSP answers, and the driver logs on with QN2.
//
//     startServer(certtest::issue(localhostSpec("case", 100), s_root.get()));
//     expectOutcome(logOn({{"sslmode", "VERIFY-FULL"}, {"sslca", caFile()}}),
//                   accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SA"), "VERIFY-FULL");
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/testdb_process.h"
#include "gssp2qn2/qn2_mech.h"
#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "support/Certificates.h"
#include "support/LoopbackHttp.h"
#include "support/TestParams.h"

namespace testsupport {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] inline qngss_ftn_table_struct* (*volatile const g_pfTlsTestdbQn2Init)(void) =
    &QN2_init;

inline bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// The client settings of the last Connect message in the journal file.
inline std::string lastClientSettings(const std::string& sJournal) {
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
inline std::string certField(const std::string& sSettings) {
    const std::size_t uAt = sSettings.find("CERT=");
    if (uAt == std::string::npos)
        return "(no CERT field in: " + sSettings + ")";
    return sSettings.substr(uAt + 5, sSettings.find(';', uAt) - uAt - 5);
}

// What one logon made of a case: accepted with this status, or refused with
// this error text (or, as an expectation, with a cause that contains it).
struct Outcome {
    bool bAccepted;
    std::string sText;
    std::chrono::steady_clock::duration elapsed{};
};
inline Outcome accepted(std::string sStatus) {
    return {true, std::move(sStatus)};
}
inline Outcome refused(std::string sCause) {
    return {false, std::move(sCause)};
}

// A leaf for localhost with its own CRL and OCSP paths on the stub (paths
// only: the test makes them URLs).
inline certtest::CertSpec localhostSpec(const std::string& sCase, long nSerial) {
    certtest::CertSpec spec;
    spec.sCN = "localhost";
    spec.asDNS = {"localhost"};
    spec.asIP = {"127.0.0.1"};
    spec.nSerial = nSerial;
    spec.sCRL = "/crl/" + sCase;
    spec.sOCSP = "/ocsp/" + sCase;
    return spec;
}

inline certtest::CertSpec caSpec(const std::string& sCN, long nSerial) {
    certtest::CertSpec spec;
    spec.sCN = sCN;
    spec.bCA = true;
    spec.nSerial = nSerial;
    return spec;
}

class TlsTestdbProgram : public ::testing::Test {
protected:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "Tls-Testdb-7";

    static void SetUpTestSuite() {
        quendralsql::installQuenssoShim();
        // What loading the shared library does; a test program links only
        // the objects it refers to.
        quendralsql::installCertificateCheck();
        s_root = std::make_unique<certtest::Issued>(
            certtest::issue(caSpec("Testdb Root CA", 1), nullptr));
        s_other = std::make_unique<certtest::Issued>(
            certtest::issue(caSpec("Testdb Other CA", 2), nullptr));
        char szDir[] = "/tmp/tlstestdb.XXXXXX";
        s_sDir = ::mkdtemp(szDir);
        certtest::writeFile(s_sDir + "/root.pem", certtest::toPEM(s_root->cert.get()));
        certtest::writeFile(s_sDir + "/other.pem", certtest::toPEM(s_other->cert.get()));
        certtest::writeFile(s_sDir + "/both.pem", certtest::toPEM(s_root->cert.get()) +
                                                      certtest::toPEM(s_other->cert.get()));
        s_stub = std::make_unique<LoopbackHttp>(
            std::map<std::string, std::pair<std::string, std::string>>{});
    }
    static void TearDownTestSuite() {
        s_stub.reset();
        std::error_code ec;
        std::filesystem::remove_all(s_sDir, ec);
    }

    static std::string caFile(const std::string& sName = "root.pem") {
        return s_sDir + "/" + sName;
    }

    // Starts the program presenting the leaf; its journal goes to a file.
    void startServer(const certtest::Issued& leaf) {
        ASSERT_TRUE(std::filesystem::exists(e2e::kProgram)) << e2e::kProgram << " is not built";
        m_server.reset();
        const std::string sTag = std::to_string(++m_nServers);
        const std::string sCert = s_sDir + "/server-" + sTag + ".pem";
        const std::string sKey = s_sDir + "/server-" + sTag + ".key";
        certtest::writeFile(sCert, certtest::toPEM(leaf.cert.get()));
        certtest::writeFile(sKey, certtest::keyToPEM(leaf.key.get()));
        m_sJournal = s_sDir + "/journal-" + sTag;
        m_server = std::make_unique<e2e::ServerProcess>(std::vector<std::string>{
            "--tls-cert", sCert, "--tls-key", sKey, "--user", std::string(kUser) + ":" + kPassword,
            "--journal", m_sJournal});
        ASSERT_NE(m_server->httpsPort(), 0u);
    }

    // Logs on (connect_timeout and logon_timeout the tests' own unless the
    // parameters name them); on success closes the session again and gives
    // the certificate status the server received.
    Outcome logOn(std::map<std::string, std::string> m) {
        m.emplace("host", "localhost");
        // No COP names to look up: a resolver that does not answer them would
        // cost each logon its time-outs.
        m.emplace("cop", "false");
        m.emplace("dbs_port", std::to_string(m_server->dbsPort()));
        m.emplace("https_port", std::to_string(m_server->httpsPort()));
        m.emplace("user", kUser);
        m.emplace("password", kPassword);
        m.emplace("connect_timeout", kConnectTimeout);
        m.emplace("logon_timeout", kLogonTimeout);
        auto p = quendralsql::ParseConParams(quendralsql::encodeConParamsJSON(m));
        if (!p)
            return refused("bad parameters: " + p.error().text());
        const auto tStart = std::chrono::steady_clock::now();
        auto r = quendralsql::newQuendralConnection(std::make_shared<quendralsql::ConParams>(*p));
        const auto elapsed = std::chrono::steady_clock::now() - tStart;
        if (r.err)
            return {false, r.err->text(), elapsed};
        EXPECT_TRUE(r.con->m_bLoggedOn);
        const std::string sStatus = r.con->m_sCertStatus;
        std::uint32_t uMinor = 0;
        quendralsql::securityShim()->term(&r.con->m_pSecurity, 0, &uMinor);
        r.con->m_socket->close();
        const std::string sReceived = certField(lastClientSettings(m_sJournal));
        EXPECT_EQ(sReceived, sStatus) << "the server received another status than the driver made";
        return {true, sReceived, elapsed};
    }

    // A refusal must be the certificate check's, with its numbered causes.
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

    static inline std::unique_ptr<certtest::Issued> s_root, s_other;
    static inline std::string s_sDir;
    static inline std::unique_ptr<LoopbackHttp> s_stub;
    std::unique_ptr<e2e::ServerProcess> m_server;
    std::string m_sJournal;
    int m_nServers = 0;
};

}  // namespace testsupport
