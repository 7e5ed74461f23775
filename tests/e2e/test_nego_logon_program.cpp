// Negotiated logons (logmech QNNEGO) through the driver against the quendral-testdb program:
// the negotiation selects JWT for a token, LDAP for a directory password and QN2 when nothing
// else is left, the server's mechanism policy rejects what a user may not use and so selects
// among the usable ones, a negotiation with nothing usable fails with its status text, and the
// negotiation log shows why each mechanism was rejected without ever holding the password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "gssp2qn2/qn2_mech.h"
#include "gssp2qnnego/nego_mech.h"
#include "logon_support.h"
#include "platform/Transport.h"
#include "qngss/gsspapi.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "support/TestParams.h"
#include "testdb/LogonMechanisms.h"
#include "testdb/Qn2Acceptor.h"
#include "testdb/Server.h"
#include "testdb_process.h"

using namespace quendralsql;
using e2e::kProgram;
using e2e::ServerProcess;

namespace {

[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfNegoInit)(void) = &QNNEGO_init;

constexpr const char* kPassword = "Open-Sesame-9";
constexpr const char* kJwtKey = "nego-hs256-key-0123456789abcdef";

struct Outcome {
    std::string sError;      // empty: logged on
    std::int64_t nCode = 0;  // the error's code
    std::string sMech;       // the mechanism the negotiation settled on
    std::string sOutput;     // what the driver logged
};

Outcome logon(unsigned uPort, std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> params = {{"host", "127.0.0.1"},
                                                 {"dbs_port", std::to_string(uPort)},
                                                 {"sslmode", "DISABLE"},
                                                 {"logmech", "QNNEGO"},
                                                 {"logon_timeout", testsupport::kLogonTimeout}};
    params.insert(extra.begin(), extra.end());
    Outcome o;
    auto p = ParseConParams(encodeConParamsJSON(params));
    if (!p) {
        o.sError = p.error().text();
        return o;
    }
    testing::internal::CaptureStdout();
    auto r = newQuendralConnection(std::make_shared<ConParams>(*p));
    if (r.err) {
        o.sError = r.err->text();
        o.nCode = getErrorCode(r.err);
    } else {
        qngss_buffer_desc name{0, nullptr};
        std::uint32_t uMinor = 0;
        auto shim = securityShim();
        if (shim->getActualMechName(&r.con->m_pSecurity, 0, &uMinor, &name) == 0 &&
            name.value != nullptr) {
            o.sMech.assign(static_cast<const char*>(name.value), name.length);
            shim->releaseBuffer(&uMinor, &name);
        }
        shim->term(&r.con->m_pSecurity, 0, &uMinor);
        r.con->m_socket->close();
    }
    o.sOutput = testing::internal::GetCapturedStdout();
    return o;
}

// The negotiation-log text the shim wrote, or empty.
std::string negotiationLog(const std::string& sOutput) {
    const std::size_t uAt = sOutput.find("QNNEGOLOG: [");
    if (uAt == std::string::npos) {
        return {};
    }
    const std::size_t uEnd = sOutput.find(']', uAt);
    return sOutput.substr(uAt, uEnd == std::string::npos ? std::string::npos : uEnd - uAt);
}

class NegoLogonProgram : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is not built";
        installQuenssoShim();
    }
    // The program with a configuration file holding the given JSON, and more arguments.
    std::unique_ptr<ServerProcess> start(const std::string& sConfig,
                                         std::vector<std::string> aArgs = {}) {
        m_sConfig = std::string(QSQL_BINARY_DIR) + "/e2e_nego_config_" + std::to_string(getpid());
        std::ofstream(m_sConfig) << sConfig;
        aArgs.insert(aArgs.begin(), {"--config", m_sConfig});
        return std::make_unique<ServerProcess>(std::move(aArgs));
    }
    // The program with a directory user and a JWT key, so that LDAP and JWT can succeed.
    std::unique_ptr<ServerProcess> startWithDirectory(const std::string& sConfig) {
        m_sKeyFile = std::string(QSQL_BINARY_DIR) + "/e2e_nego_key_" + std::to_string(getpid());
        std::ofstream(m_sKeyFile, std::ios::binary) << kJwtKey;
        return start(sConfig,
                     {"--user", std::string("alice:") + kPassword, "--jwt-key", m_sKeyFile});
    }
    void TearDown() override {
        for (const std::string& s : {m_sConfig, m_sKeyFile}) {
            if (!s.empty()) {
                std::filesystem::remove(s);
            }
        }
    }
    static std::string token() {
        return logon_test::makeJwt(kJwtKey, {{"sub", "alice"}, {"exp", std::time(nullptr) + 600}});
    }
    std::string m_sConfig;
    std::string m_sKeyFile;
};

TEST_F(NegoLogonProgram, SettlesOnAMechanismBothSidesCanUse) {
    auto server = start("{}");
    ASSERT_NE(server->dbsPort(), 0u);
    // Every log bit: the negotiation log never carries the password or the logon data.
    const Outcome o =
        logon(server->dbsPort(),
              {{"logdata", std::string("authcid=alice password=") + kPassword}, {"log", "15"}});
    ASSERT_TRUE(o.sError.empty()) << o.sError << o.sOutput;
    EXPECT_EQ(o.sMech.substr(0, 3), "QN2");
    const std::string sLog = negotiationLog(o.sOutput);
    ASSERT_FALSE(sLog.empty()) << o.sOutput;
    // The server runs LDAP too, but its directory has no alice: LDAP is rejected on the
    // server's word and the server selects QN2.
    EXPECT_NE(sLog.find("   Mechanism:        ldap\n   MechState:        Rejected\n"),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("   Mechanism:        QN2\n   MechState:        Selected\n"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find(kPassword), std::string::npos);
    EXPECT_EQ(sLog.find("alice"), std::string::npos);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(NegoLogonProgram, ServerPolicyRejectsWhatTheUserMayNotUse) {
    auto server = start(R"({"mech_policy": {"alice": ["ldap"], "bob": ["QN2"]}})");
    ASSERT_NE(server->dbsPort(), 0u);
    const Outcome refused =
        logon(server->dbsPort(), {{"logdata", std::string("authcid=alice password=") + kPassword}});
    ASSERT_FALSE(refused.sError.empty()) << refused.sOutput;
    EXPECT_NE(refused.sError.find("QN2 Due to Policy"), std::string::npos) << refused.sError;
    const Outcome allowed =
        logon(server->dbsPort(), {{"logdata", std::string("authcid=bob password=") + kPassword}});
    EXPECT_TRUE(allowed.sError.empty()) << allowed.sError;
    EXPECT_EQ(allowed.sMech.substr(0, 3), "QN2");
}

TEST_F(NegoLogonProgram, NothingUsableFailsWithItsStatusText) {
    auto server = start("{}");
    ASSERT_NE(server->dbsPort(), 0u);
    // No authentication id and no single sign-on principal: every mechanism is rejected
    // before anything is sent.
    const Outcome o = logon(server->dbsPort(), {{"log", "2"}});
    ASSERT_FALSE(o.sError.empty());
    EXPECT_NE(o.sError.find("0xE3000406"), std::string::npos) << o.sError;
    EXPECT_NE(o.sOutput.find("min_stat text: [The QNNEGO security mechanism could not find any "
                             "mechanisms available for negotiation.]"),
              std::string::npos)
        << o.sOutput;
    const std::string sLog = negotiationLog(o.sOutput);
    EXPECT_NE(sLog.find("QNNEGO_INT_SetAuthInfo: SSO required but not supported by mechanism"),
              std::string::npos)
        << o.sOutput;
    EXPECT_NE(sLog.find("   MechReason:       Single Sign-On Required\n"), std::string::npos);
}

TEST_F(NegoLogonProgram, SelectsJwtForATokenAndLdapForADirectoryPassword) {
    auto server = startWithDirectory("{}");
    ASSERT_NE(server->dbsPort(), 0u);
    const std::string sPassword = std::string("authcid=alice password=") + kPassword;
    // Authenticating mechanisms come first, JWT (rank 30) before LDAP (rank 70).
    const Outcome jwt =
        logon(server->dbsPort(), {{"logdata", "authcid=alice token=" + token()}, {"log", "2"}});
    ASSERT_TRUE(jwt.sError.empty()) << jwt.sError << jwt.sOutput;
    EXPECT_EQ(jwt.sMech.substr(0, 3), "JWT");
    // Without a token JWT has no credential: rejected with its status, and LDAP is selected.
    const Outcome ldap = logon(server->dbsPort(), {{"logdata", sPassword}, {"log", "2"}});
    ASSERT_TRUE(ldap.sError.empty()) << ldap.sError << ldap.sOutput;
    EXPECT_EQ(ldap.sMech.substr(0, 4), "ldap");
    const std::string sLog = negotiationLog(ldap.sOutput);
    EXPECT_NE(sLog.find("   Mechanism:        JWT\n   MechState:        Rejected\n   MechReason:  "
                        "     GSSAPI Error\n"),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("   Mechanism:        ldap\n   MechState:        Selected\n"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find(kPassword), std::string::npos);
}

// QN2 on the database side meeting a first token whose header was damaged on its way (a
// version byte of 2): the security library's acceptor refuses it with its own status.
class DamagedQn2 final : public testdb::SecurityAcceptor {
public:
    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override {
        std::vector<std::uint8_t> copy(token.begin(), token.end());
        if (m_bFirst && !copy.empty()) {
            copy[0] = 2;
        }
        m_bFirst = false;
        return m_inner.accept(copy);
    }
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token) override {
        return m_inner.unwrap(token);
    }
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> clear,
                                                               bool bConfidential) override {
        return m_inner.wrap(clear, bConfidential);
    }
    std::optional<Status> failureStatus() const override { return m_inner.failureStatus(); }

private:
    testdb::Qn2Acceptor m_inner{testdb::Qn2Acceptor::Tokens::Bare};
    bool m_bFirst = true;
};

// A mechanism that fails at the database inside a negotiation is rejected with the major
// and minor status its library call gave (here QN2's 0xE3000199, a minor with the high bit
// set), and the driver's negotiation log shows them; the directory password selects LDAP.
TEST_F(NegoLogonProgram, ServerMechanismFailureCarriesItsStatus) {
    testdb::ServerOptions options;
    options.m_bLog = false;
    options.m_mapUsers["alice"] = kPassword;
    std::vector<testdb::LogonMechanism> aMechs = testdb::logonMechanisms(options);
    for (testdb::LogonMechanism& m : aMechs) {
        if (m.m_sName == "QN2") {
            m.m_factory = [] { return std::make_unique<DamagedQn2>(); };
        }
    }
    options.m_acceptorFactory = testdb::logonAcceptorFactory(aMechs, {});
    testdb::Server server(std::move(options));
    ASSERT_TRUE(server.start());
    const Outcome o =
        logon(server.dbsPort(),
              {{"logdata", std::string("authcid=alice password=") + kPassword}, {"log", "2"}});
    server.stop();
    ASSERT_TRUE(o.sError.empty()) << o.sError << o.sOutput;
    EXPECT_EQ(o.sMech.substr(0, 4), "ldap");
    const std::string sLog = negotiationLog(o.sOutput);
    EXPECT_NE(sLog.find("   Mechanism:        QN2\n   MechState:        Rejected\n   MechReason:  "
                        "     GSSAPI Error\n"),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("   GSS MajorStatus:  000D0000\n   GSS MinorStatus:  E3000199\n"),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("minor 0xE3000199"), std::string::npos) << sLog;
}

TEST_F(NegoLogonProgram, ServerPolicySelectsAmongUsableMechanisms) {
    // Both JWT and LDAP could log alice on; the policy lets her use LDAP only.
    auto server = startWithDirectory(R"({"mech_policy": {"alice": ["ldap", "QN2"]}})");
    ASSERT_NE(server->dbsPort(), 0u);
    const Outcome o = logon(server->dbsPort(), {{"logdata", std::string("authcid=alice password=") +
                                                                kPassword + " token=" + token()},
                                                {"log", "2"}});
    ASSERT_TRUE(o.sError.empty()) << o.sError << o.sOutput;
    EXPECT_EQ(o.sMech.substr(0, 4), "ldap");
    const std::string sLog = negotiationLog(o.sOutput);
    EXPECT_NE(sLog.find("   Mechanism:        JWT\n   MechState:        Rejected\n   MechReason:  "
                        "     Due to Policy\n"),
              std::string::npos)
        << sLog;
}

}  // namespace
