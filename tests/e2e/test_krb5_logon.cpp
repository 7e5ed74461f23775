// Kerberos logons against the quendral-testdb program with tickets from a real MIT KDC on
// loopback. The driver loads the system GSS-API library itself; the server accepts through
// the same library with the service keytab. A realm that cannot be made fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/krb5_realm.h"
#include "e2e/testdb_process.h"
#include "platform/TcpConnection.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_api.h"
#include "qngss/qngss_status_text.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/WireProtocol.h"
#include "support/TestParams.h"

using namespace quendralsql;

namespace {

std::vector<nlohmann::json> readJournal(const std::string& sPath) {
    std::vector<nlohmann::json> a;
    std::ifstream in(sPath);
    for (std::string sLine; std::getline(in, sLine);) {
        a.push_back(nlohmann::json::parse(sLine, nullptr, false));
    }
    return a;
}

class Krb5Logon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pRealm = new e2e::KerberosRealm();
        s_sStartError.clear();
        s_sService = "QUENDRAL/" + e2e::serviceHost();
        if (auto r = s_pRealm->start("alice", {s_sService, "QUENDRAL/elsewhere.test"}); !r) {
            s_sStartError = r.error();
        }
    }
    static void TearDownTestSuite() {
        delete s_pRealm;
        s_pRealm = nullptr;
    }
    void SetUp() override {
        // The KDC is part of what is tested: a realm that cannot start is a failure.
        ASSERT_TRUE(s_sStartError.empty()) << s_sStartError;
        ASSERT_TRUE(std::filesystem::exists(e2e::kProgram));
        installQuenssoShim();
        m_sJournal = std::string(QSQL_BINARY_DIR) + "/e2e_krb5_journal_" +
                     std::to_string(getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove(m_sJournal);
    }
    void TearDown() override { std::filesystem::remove(m_sJournal); }

    // Opens a KRB5 session; the connection or the error.
    OpenResult open(unsigned uPort, const std::map<std::string, std::string>& mapExtra) {
        std::map<std::string, std::string> aParams = {
            {"host", "127.0.0.1"},
            {"dbs_port", std::to_string(uPort)},
            {"sslmode", "DISABLE"},
            {"logmech", "KRB5"},
            {"logon_timeout", testsupport::kLogonTimeout}};
        aParams.insert(mapExtra.begin(), mapExtra.end());
        auto p = ParseConParams(encodeConParamsJSON(aParams));
        EXPECT_TRUE(p) << p.error().text();
        return newQuendralConnection(std::make_shared<ConParams>(*p));
    }

    static void close(OpenResult& r) {
        std::uint32_t uMinor = 0;
        securityShim()->term(&r.con->m_pSecurity, 0, &uMinor);
        r.con->m_socket->close();
    }

    static e2e::KerberosRealm* s_pRealm;
    static std::string s_sStartError;
    static std::string s_sService;
    std::string m_sJournal;
};

e2e::KerberosRealm* Krb5Logon::s_pRealm = nullptr;
std::string Krb5Logon::s_sStartError;
std::string Krb5Logon::s_sService;

TEST_F(Krb5Logon, TicketLogsOnWithLogonDataAndProtectedMessages) {
    e2e::ServerProcess server({"--journal", m_sJournal});
    ASSERT_NE(server.dbsPort(), 0u);
    auto r =
        open(server.dbsPort(), {{"logdata", std::string("alice@") + e2e::KerberosRealm::kRealm +
                                                " user=bob profile=\"night shift\""},
                                {"encryptdata", "true"}});
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_TRUE(r.con->m_bLoggedOn);
    // With encryptdata the Logoff goes wrapped under the Kerberos context and its reply
    // comes back wrapped by the server, unwrapped in place.
    const Bytes parcels[] = {makeParcel(PCLLOGOFF, {})};
    auto reply =
        sendAndReceive(*r.con, makeMessage(*r.con, kClassRequest, kKindLogoff, kNextRequestNumber,
                                           std::span<const Bytes>(parcels)));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->at(kMessageHeaderLength + 1), PCLSUCCESS);
    close(r);
    EXPECT_EQ(server.stop(), 0);

    bool bLogon = false;
    bool bConnect = false;
    bool bLogoff = false;
    for (const auto& j : readJournal(m_sJournal)) {
        ASSERT_FALSE(j.is_discarded());
        if (j.value("kind", "") == "Logon") {
            bLogon = true;
            EXPECT_EQ(j.value("user", ""), "alice");
            EXPECT_EQ(j.value("logon_data", ""), "user=bob profile=\"night shift\" ");
        }
        if (j.value("kind", "") == "Logoff") {
            bLogoff = true;
            EXPECT_TRUE(j.value("protected", false)) << j.dump();
            EXPECT_FALSE(j.contains("error")) << j.dump();
        }
        if (j.value("kind", "") == "Connect") {
            bConnect = true;
            EXPECT_TRUE(j.value("protected", false)) << j.dump();
            EXPECT_FALSE(j.contains("error")) << j.dump();
        }
    }
    EXPECT_TRUE(bLogon);
    EXPECT_TRUE(bConnect);
    EXPECT_TRUE(bLogoff);
}

// A negotiated logon without logon data: only Kerberos can name a single sign-on principal
// (the ticket's), the other mechanisms are rejected for that, and Kerberos is selected.
TEST_F(Krb5Logon, NegotiationSelectsKerberosWithATicket) {
    e2e::ServerProcess server({});
    ASSERT_NE(server.dbsPort(), 0u);
    auto p = ParseConParams(encodeConParamsJSON(
        std::map<std::string, std::string>{{"host", "127.0.0.1"},
                                           {"dbs_port", std::to_string(server.dbsPort())},
                                           {"sslmode", "DISABLE"},
                                           {"logmech", "QNNEGO"},
                                           {"logon_timeout", testsupport::kLogonTimeout},
                                           {"log", "2"}}));
    ASSERT_TRUE(p) << p.error().text();
    ::testing::internal::CaptureStdout();
    auto r = newQuendralConnection(std::make_shared<ConParams>(*p));
    std::string sMech;
    if (!r.err) {
        qngss_buffer_desc name{0, nullptr};
        std::uint32_t uMinor = 0;
        if (securityShim()->getActualMechName(&r.con->m_pSecurity, 0, &uMinor, &name) == 0 &&
            name.value != nullptr) {
            sMech.assign(static_cast<const char*>(name.value), name.length);
            securityShim()->releaseBuffer(&uMinor, &name);
        }
        close(r);
    }
    const std::string sOutput = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err) << r.err->text() << sOutput;
    EXPECT_EQ(sMech.substr(0, 4), "KRB5");
    EXPECT_NE(sOutput.find("   Mechanism:        KRB5\n   MechState:        Selected\n"),
              std::string::npos)
        << sOutput;
    EXPECT_NE(sOutput.find("QNNEGO_INT_SetAuthInfo: SSO required but not supported by mechanism"),
              std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Krb5Logon, NoTicketFailsWithTheKerberosText) {
    e2e::ServerProcess server({"--journal", m_sJournal});
    ASSERT_NE(server.dbsPort(), 0u);
    const std::string sSaved = std::getenv("KRB5CCNAME");
    setenv("KRB5CCNAME", s_pRealm->emptyCache().c_str(), 1);
    auto r = open(server.dbsPort(), {});
    setenv("KRB5CCNAME", sSaved.c_str(), 1);
    ASSERT_TRUE(r.err);
    // The error carries the mechanism's minor status; its text is the system library's
    // own account of the missing credentials, through the mechanism's status slot.
    const std::string sError = r.err->text();
    const std::size_t uAt = sError.find("min_stat=");
    ASSERT_NE(uAt, std::string::npos) << sError;
    unsigned uMinor = 0;
    ASSERT_EQ(std::sscanf(sError.c_str() + sError.find("(0x", uAt), "(0x%X)", &uMinor), 1);
    qngss_OID pKrb5 = nullptr;
    OM_uint32 uIgnored = 0;
    ASSERT_EQ(gssp_mechstr_to_oid(&uIgnored, "KRB5", &pKrb5), 0u);
    OM_uint32 uContext = 0;
    qngss_buffer_desc text{0, nullptr};
    ASSERT_EQ(qngss_display_status(&uIgnored, uMinor, QNGSS_C_MECH_CODE, pKrb5, &uContext, &text),
              0u)
        << sError;
    const std::string sText(static_cast<const char*>(text.value), text.length);
    qngss_release_buffer(&uIgnored, &text);
    EXPECT_NE(sText.find("credentials"), std::string::npos) << sText;
    EXPECT_NE(sText.find("no-ticket-ccache"), std::string::npos) << sText;
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Krb5Logon, TicketForAnotherServiceIsRefused) {
    // The server holds only the keys of another service principal.
    e2e::ServerProcess server({"--journal", m_sJournal},
                              {"KRB5_KTNAME=FILE:" + s_pRealm->keytab("QUENDRAL/elsewhere.test")});
    ASSERT_NE(server.dbsPort(), 0u);
    auto r = open(server.dbsPort(), {});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(server.stop(), 0);
    bool bRefused = false;
    for (const auto& j : readJournal(m_sJournal)) {
        bRefused = bRefused || j.value("kind", "") == "Logon";
    }
    EXPECT_FALSE(bRefused) << "no session may log on";
}

}  // namespace
