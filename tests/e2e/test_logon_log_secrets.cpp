// Logging at every level (mask 15) through every logon mechanism the quendral-testdb program
// accepts: QN2, LDAP (password and logon data), JWT and negotiated logons (selecting LDAP and
// JWT; Kerberos has a test of its own, with a KDC on loopback). The log must hold no password,
// logon data or token, and no 8-byte window of the key the logon derived (the client context's
// agreed secret, or the Kerberos context's session key), as text, as hex or in a hex dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "derived_keys.h"
#include "gssp2qn2/qn2_mech.h"
#include "log_secrets.h"
#include "platform/TcpConnection.h"
#include "qngss/quensso.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/WireProtocol.h"
#include "testdb_process.h"

using namespace quendralsql;
using namespace logon_test;
using namespace log_secrets;
using e2e::ServerProcess;

namespace {

[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Log-Secret-7hQ2w";
constexpr const char* kJwtKey = "log-secrets-hs256-key-0123456789";

class LogonLogSecrets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { installQuenssoShim(); }
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(e2e::kProgram)) << e2e::kProgram << " is not built";
        m_sKeyFile =
            std::string(QSQL_BINARY_DIR) + "/e2e_log_secrets_key_" + std::to_string(::getpid());
        std::ofstream(m_sKeyFile, std::ios::binary) << kJwtKey;
    }
    void TearDown() override {
        m_server.reset();
        std::filesystem::remove(m_sKeyFile);
    }
    std::map<std::string, std::string> at(std::map<std::string, std::string> m) const {
        m["host"] = "127.0.0.1";
        m["dbs_port"] = std::to_string(m_server->dbsPort());
        return m;
    }
    std::string m_sKeyFile;
    std::unique_ptr<ServerProcess> m_server;
};

TEST_F(LogonLogSecrets, PasswordTokenLogonDataAndKeysOfEveryMechanism) {
    m_server = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--user", std::string(kUser) + ":" + kPassword, "--jwt-key", m_sKeyFile});
    ASSERT_NE(m_server->dbsPort(), 0u);
    const std::string sJwt = makeJwt(kJwtKey, {{"sub", kUser}, {"exp", std::time(nullptr) + 600}});
    const std::string sSignature = sJwt.substr(sJwt.rfind('.') + 1);
    const std::string sLdapData = std::string("authcid=") + kUser + " password=" + kPassword;
    const std::vector<LogonCase> aCases = {
        {"QN2 password",
         {{"logmech", "QN2"}, {"user", kUser}, {"password", kPassword}},
         "QN2",
         {kPassword}},
        {"LDAP password",
         {{"logmech", "LDAP"}, {"user", kUser}, {"password", kPassword}},
         "ldap",
         {kPassword}},
        {"LDAP logon data",
         {{"logmech", "LDAP"}, {"logdata", sLdapData}},
         "ldap",
         {kPassword, sLdapData}},
        {"JWT token",
         {{"logmech", "JWT"}, {"logdata", "token=" + sJwt}},
         "JWT",
         {sJwt, sSignature}},
        {"negotiated LDAP",
         {{"logmech", "QNNEGO"}, {"logdata", sLdapData}},
         "ldap",
         {kPassword, sLdapData}},
        {"negotiated JWT",
         {{"logmech", "QNNEGO"}, {"logdata", std::string("authcid=") + kUser + " token=" + sJwt}},
         "JWT",
         {sJwt, sSignature}},
        {"negotiated with user and password",
         {{"logmech", "QNNEGO"}, {"user", kUser}, {"password", kPassword}},
         "ldap",
         {kPassword}},
    };
    for (const LogonCase& c : aCases) {
        SCOPED_TRACE(c.sName);
        expectNoSecret(c, logOnAndOff(at(c.mapParams), derivedKey));
    }
    EXPECT_EQ(m_server->stop(), 0);
}

}  // namespace
