// QN2 logons of the driver against quendral-testdb in process: the real shim and security
// library on the client side, the library's QN2 acceptor on the server side. Covers the
// token exchange and the wrapped Connect, the security policy and encryptdata turning on
// protection of later messages, a refused credential, and that no log level writes the
// password or the agreed secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gssp2qn2/qn2_internal.h"
#include "logon_support.h"
#include "platform/Transport.h"
#include "qngss/qngss_api.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/WireProtocol.h"
#include "support/OpenDescriptors.h"
#include "support/TestParams.h"
#include "testdb/Qn2Acceptor.h"
#include "testdb/Server.h"

using namespace quendralsql;
using namespace logon_test;

namespace {

constexpr const char* kUser = "qn2_user";
constexpr const char* kPassword = "Sesame-7f3Q9xZ";
constexpr std::uint32_t kLogonSequenceNumber = 4711;
constexpr std::uint16_t PCLLOGOFF = 37;

class Qn2Logon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { installQuenssoShim(); }

    void SetUp() override { start({}); }
    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
    }

    void start(const testdb::Settings& settings) {
        if (m_server) {
            m_server->stop();
        }
        testdb::ServerOptions options;
        options.m_bLog = false;
        options.m_mapUsers[kUser] = kPassword;
        options.m_settings = settings;
        options.m_settings.m_uLogonSequenceNumber = kLogonSequenceNumber;
        options.m_acceptorFactory = [this] {
            auto p = std::make_unique<testdb::Qn2Acceptor>();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_aAcceptors.push_back(p.get());
            return p;
        };
        m_server = std::make_unique<testdb::Server>(std::move(options));
        auto started = m_server->start();
        ASSERT_TRUE(started) << started.error();
    }

    // Default parameters apart from where the server is: logmech stays unset (QN2).
    std::shared_ptr<ConParams> params(testsupport::ParamMap m = {}) {
        return testsupport::TestParams(std::move(m))
            .testdb(*m_server)
            .logon(kUser, kPassword)
            .build();
    }

    std::vector<nlohmann::json> journal(const std::string& sKind = {}) const {
        std::vector<nlohmann::json> out;
        for (const auto& j : m_server->journal().entries()) {
            if (sKind.empty() || j.value("kind", "") == sKind) {
                out.push_back(j);
            }
        }
        return out;
    }

    // The server's agreed secret of the only logon so far (read while its session lives).
    Bytes serverSecret() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_aAcceptors.size() != 1 || !m_aAcceptors[0]->complete()) {
            ADD_FAILURE() << "expected one completed acceptor, have " << m_aAcceptors.size();
            return {};
        }
        auto* ctx =
            static_cast<Qn2SecCtx_t>(qngss_INT_GetRealStruct(m_aAcceptors[0]->contextHandle()));
        qngss_buffer_desc buffer{0, nullptr};
        OM_uint32 uMinor = 0;
        EXPECT_EQ(qn2::FetchSecret(ctx, &buffer, &uMinor), 0u) << std::hex << uMinor;
        Bytes secret(static_cast<const std::uint8_t*>(buffer.value),
                     static_cast<const std::uint8_t*>(buffer.value) + buffer.length);
        qngss_release_buffer(&uMinor, &buffer);
        return secret;
    }

    // Sends a Logoff on the session and returns the (unprotected) reply.
    Result<Bytes> logoff(quendralConnection& con) {
        const Bytes parcels[] = {makeParcel(PCLLOGOFF, {})};
        const Bytes message = makeMessage(con, kClassRequest, kKindLogoff, kNextRequestNumber,
                                          std::span<const Bytes>(parcels));
        return sendAndReceive(con, message);
    }

    std::unique_ptr<testdb::Server> m_server;
    std::mutex m_mutex;
    std::vector<testdb::Qn2Acceptor*> m_aAcceptors;  // owned by the server's sessions
};

TEST_F(Qn2Logon, DefaultParametersLogOnThroughTheTokenExchangeAndAWrappedConnect) {
    auto r = newQuendralConnection(params());
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con && r.con->m_socket);
    quendralConnection& con = *r.con;
    EXPECT_EQ(con.m_params->M_sLogMech, "QN2");
    EXPECT_TRUE(con.m_bLoggedOn);
    EXPECT_GE(con.m_uSessionNumber, 1000u);  // the server numbers sessions from 1000
    EXPECT_EQ(con.m_uLogonSequenceNumber, kLogonSequenceNumber);
    EXPECT_EQ(con.m_uSecurityRequired, 0);

    // Config, Assign, SSO..., Connect: only the Connect travels protected.
    const auto all = journal();
    ASSERT_GE(all.size(), 4u);
    std::vector<std::string> aKinds;
    for (const auto& j : all) {
        aKinds.push_back(j.value("kind", ""));
        EXPECT_FALSE(j.contains("error")) << j.dump();
        EXPECT_EQ(j.value("protected", false), aKinds.back() == "Connect") << j.dump();
    }
    EXPECT_EQ(aKinds.front(), "Config");
    EXPECT_EQ(aKinds[1], "Assign");
    EXPECT_EQ(aKinds.back(), "Connect");
    for (std::size_t i = 2; i + 1 < aKinds.size(); ++i) {
        EXPECT_EQ(aKinds[i], "SSO");
    }
    EXPECT_EQ(journal("SSO").size(), 1u);  // QN2 without key verification: one SSO round
    EXPECT_EQ(journal("Assign").at(0)["flavors"], nlohmann::json({100, 132}));
    const auto connect = journal("Connect").at(0)["flavors"];
    ASSERT_GE(connect.size(), 3u);
    EXPECT_EQ(connect[0], 36);
    EXPECT_EQ(connect[1], 114);
    EXPECT_EQ(connect[2], 88);
    EXPECT_EQ(journal("Connect").at(0)["request"], 0);

    // Without a security policy a later message goes in the clear, and its reply too.
    auto reply = logoff(con);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->at(kMessageHeaderLength + 1), PCLSUCCESS);
    EXPECT_FALSE(journal("Logoff").at(0).value("protected", false));
    endSession(con);
}

TEST_F(Qn2Logon, SecurityPolicyOrEncryptDataWrapsLaterMessages) {
    struct Case {
        const char* name;
        std::uint8_t uRequired;
        std::uint8_t uConfidential;
        std::uint32_t uLevel;
        const char* encryptdata;
        bool bWrapped;
    };
    const Case cases[] = {
        {"policy requires integrity and confidentiality", 1, 1, 2, "false", true},
        {"policy requires integrity only", 1, 0, 3, "false", true},
        {"encryptdata without a policy", 0, 0, 0, "true", true},
        {"neither", 0, 0, 0, "false", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testdb::Settings settings;
        settings.m_uSecurityRequired = c.uRequired;
        settings.m_uConfidentialityRequired = c.uConfidential;
        settings.m_uSecurityLevel = c.uLevel;
        start(settings);
        auto r = newQuendralConnection(params({{"encryptdata", c.encryptdata}}));
        ASSERT_FALSE(r.err) << r.err->text();
        quendralConnection& con = *r.con;
        // The Connect reply's policy parcel is recorded on the session.
        EXPECT_EQ(con.m_uSecurityRequired, c.uRequired);
        EXPECT_EQ(con.m_uConfidentialityRequired, c.uConfidential);
        EXPECT_EQ(con.m_uSecurityLevel, c.uLevel);

        auto reply = logoff(con);
        ASSERT_TRUE(reply) << reply.error().text();
        // The reply came back protected like its request and was unwrapped in place.
        EXPECT_EQ(reply->at(kOffClass), kClassResponse);
        EXPECT_EQ(reply->at(kOffKind), kKindLogoff);
        EXPECT_EQ(reply->at(kMessageHeaderLength + 1), PCLSUCCESS);
        const auto logoffs = journal("Logoff");
        ASSERT_EQ(logoffs.size(), 1u);
        EXPECT_EQ(logoffs[0].value("protected", false), c.bWrapped) << logoffs[0].dump();
        EXPECT_FALSE(logoffs[0].contains("error")) << logoffs[0].dump();
        endSession(con);
    }
}

TEST_F(Qn2Logon, RefusedCredentialFailsWithTheLogonErrorAndLeavesNoSocket) {
    const std::map<std::string, std::string> cases[] = {
        {{"password", "Sesame-wrong"}},
        {{"user", "nobody"}},
    };
    // One good logon first, so that every one-time set-up is behind the baseline.
    {
        auto r = newQuendralConnection(params());
        ASSERT_FALSE(r.err) << r.err->text();
        endSession(*r.con);
    }
    for (const auto& m : cases) {
        SCOPED_TRACE(m.begin()->first + "=" + m.begin()->second);
        start({});
        const std::size_t uBefore = testsupport::openDescriptorCount();
        auto r = newQuendralConnection(params(m));
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.con);
        const std::string sText = r.err->text();
        EXPECT_NE(sText.find("[Quendral Database] [Error 8017]"), std::string::npos) << sText;
        EXPECT_EQ(getErrorCode(r.err), 8017);
        EXPECT_EQ(sText.find(kPassword), std::string::npos);
        // The key exchange itself succeeded: the credential was refused on the Connect.
        ASSERT_FALSE(journal("Connect").empty());
        EXPECT_TRUE(journal("Connect").back().value("protected", false));
        // The driver closed its socket; the server's end follows once it reads the close.
        EXPECT_LE(testsupport::openDescriptorsSettledAt(uBefore), uBefore);
    }
}

TEST_F(Qn2Logon, LoggingAtEveryLevelWritesNeitherPasswordNorSecret) {
    testdb::Settings settings;
    settings.m_uSecurityRequired = 1;
    settings.m_uConfidentialityRequired = 1;
    start(settings);
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    auto r = newQuendralConnection(params({{"log", "15"}}));
    Bytes secret;
    if (!r.err) {
        secret = serverSecret();
        (void)logoff(*r.con);
        endSession(*r.con);
    }
    std::fflush(stdout);
    const std::string sLog = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_EQ(secret.size(), 256u);

    // The log is there at every level: trace, debug, dumps and timings.
    for (const char* word : {"VRSQL-TRACE", "VRSQL-DEBUG", "VRSQL-DUMP", "VRSQL-TIMING"}) {
        EXPECT_NE(sLog.find(word), std::string::npos) << word;
    }
    // The dumps are read back: the Connect message shows in the clear with its client text.
    const std::string sClientText = " 01 LSS";
    bool bConnectDumped = false;
    for (const Bytes& run : hexDumpRuns(sLog)) {
        bConnectDumped =
            bConnectDumped || contains(run, Bytes(sClientText.begin(), sClientText.end()));
    }
    EXPECT_TRUE(bConnectDumped);
    EXPECT_EQ(sLog.find(kPassword), std::string::npos) << "password written as text";
    const std::string sPassword(kPassword);
    const Bytes password(sPassword.begin(), sPassword.end());
    for (const Bytes& run : hexDumpRuns(sLog)) {
        EXPECT_FALSE(contains(run, password)) << "password written in a hex dump";
    }
    EXPECT_EQ(findSecret(sLog, secret), "");
    // The search itself finds a secret that is dumped, even off a line boundary.
    EXPECT_NE(findSecret("x\n" + hexDump(ByteView(secret).subspan(3, 20)), secret), "");
}

}  // namespace
