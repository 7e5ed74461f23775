// The database's answer to the token that completes a QN2 or JWT logon, through the driver
// and the real security library against quendral-testdb in process: the empty token the
// database sends there logs on; garbage, a replay of the database's key token and bytes
// where there are none end the logon with the mechanism's status before the Connect
// message, and leave no connection behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gssp2jwt/jwt_mech.h"
#include "gssp2qn2/qn2_mech.h"
#include "logon_support.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "support/TestParams.h"
#include "testdb/LogonMechanisms.h"
#include "testdb/Server.h"

using namespace quendralsql;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program must
// refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfJwtInit)(void) = &JWT_init;

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUser = "last_token_user";
constexpr const char* kPassword = "Last-Token-3vK8q";
const std::string kJwtKey = "last-token-hs256-key-0123456789";

// What the database sends in place of its answer to the completing token, given its
// earlier answers.
using LastToken = std::function<Bytes(const std::vector<Bytes>& aEarlier)>;

// A mechanism's acceptor whose answer to the token that completes the exchange is replaced.
class LastTokenAcceptor final : public testdb::SecurityAcceptor {
public:
    LastTokenAcceptor(std::unique_ptr<testdb::SecurityAcceptor> inner, LastToken last)
        : m_inner(std::move(inner)), m_last(std::move(last)) {}

    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override {
        auto step = m_inner->accept(token);
        if (step && step->m_bComplete) {
            step->m_abyToken = m_last(m_aEarlier);
        } else if (step) {
            m_aEarlier.push_back(step->m_abyToken);
        }
        return step;
    }
    std::expected<Bytes, std::string> unwrap(std::span<const std::uint8_t> token) override {
        return m_inner->unwrap(token);
    }
    std::expected<Bytes, std::string> wrap(std::span<const std::uint8_t> clear,
                                           bool bConfidential) override {
        return m_inner->wrap(clear, bConfidential);
    }
    std::string authenticatedUser() const override { return m_inner->authenticatedUser(); }
    std::optional<Status> failureStatus() const override { return m_inner->failureStatus(); }

private:
    std::unique_ptr<testdb::SecurityAcceptor> m_inner;
    LastToken m_last;
    std::vector<Bytes> m_aEarlier;
};

class LastLogonToken : public ::testing::Test {
protected:
    static void SetUpTestSuite() { installQuenssoShim(); }

    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
    }

    // A database whose QN2 and JWT acceptors send `last` as their last token.
    void start(LastToken last) {
        testdb::ServerOptions options;
        options.m_bLog = false;
        options.m_mapUsers[kUser] = kPassword;
        options.m_abyJwtKey.assign(kJwtKey.begin(), kJwtKey.end());
        std::vector<testdb::LogonMechanism> aMechs = testdb::logonMechanisms(options);
        for (testdb::LogonMechanism& m : aMechs) {
            if (m.m_sName == "QN2" || m.m_sName == "JWT") {
                m.m_factory = [inner = m.m_factory, last] {
                    return std::make_unique<LastTokenAcceptor>(inner(), last);
                };
            }
        }
        options.m_acceptorFactory = testdb::logonAcceptorFactory(aMechs, {});
        m_server = std::make_unique<testdb::Server>(std::move(options));
        auto started = m_server->start();
        ASSERT_TRUE(started) << started.error();
    }

    std::shared_ptr<ConParams> params(const std::string& sMech) {
        testsupport::TestParams p(testsupport::ParamMap{{"logmech", sMech}});
        p.testdb(*m_server);
        if (sMech == "JWT") {
            const std::string sToken = logon_test::makeJwt(
                kJwtKey, {{"sub", kUser}, {"exp", std::time(nullptr) + 600}});
            return p.otherwise("logdata", "token=" + sToken)
                .otherwise("logon_timeout", testsupport::kLogonTimeout)
                .build();
        }
        return p.logon(kUser, kPassword).build();
    }

    std::size_t connects() const {
        std::size_t n = 0;
        for (const auto& j : m_server->journal().entries()) {
            n += j.value("kind", "") == "Connect" ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<testdb::Server> m_server;
};

TEST_F(LastLogonToken, NoTokenIsWhatTheDatabaseSendsAndLogsOn) {
    start([](const std::vector<Bytes>&) { return Bytes{}; });
    for (const char* pszMech : {"QN2", "JWT"}) {
        SCOPED_TRACE(pszMech);
        auto r = newQuendralConnection(params(pszMech));
        ASSERT_FALSE(r.err) << r.err->text();
        EXPECT_TRUE(r.con->m_bLoggedOn);
        logon_test::endSession(*r.con);
    }
    EXPECT_EQ(connects(), 2u);
}

TEST_F(LastLogonToken, AnyOtherLastTokenEndsTheLogonBeforeTheConnect) {
    struct Case {
        const char* pszName;
        LastToken last;
    };
    const Case aCases[] = {
        {"garbage", [](const std::vector<Bytes>&) { return Bytes{0xDE, 0xAD, 0xBE, 0xEF}; }},
        {"the database's key token again",
         [](const std::vector<Bytes>& aEarlier) { return aEarlier.back(); }},
        {"the key token and one byte more",
         [](const std::vector<Bytes>& aEarlier) {
             Bytes b = aEarlier.back();
             b.push_back(0);
             return b;
         }},
        {"one zero byte", [](const std::vector<Bytes>&) { return Bytes{0}; }},
        {"60,000 bytes", [](const std::vector<Bytes>&) { return Bytes(60'000, 0x41); }},
    };
    const std::map<std::string, std::string> mapMinor = {{"QN2", "(0xE300019D)"},
                                                         {"JWT", "(0xE300045C)"}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        start(c.last);
        for (const auto& [sMech, sMinor] : mapMinor) {
            SCOPED_TRACE(sMech);
            auto r = newQuendralConnection(params(sMech));
            ASSERT_TRUE(r.err);
            EXPECT_FALSE(r.con);
            const std::string& sText = r.err->text();
            EXPECT_NE(sText.find("[Quendral Security]"), std::string::npos) << sText;
            EXPECT_NE(sText.find("from gss_call maj_stat=589824 (0x90000) min_stat="),
                      std::string::npos)
                << sText;
            EXPECT_NE(sText.find(sMinor), std::string::npos) << sText;
            // The driver closed its socket: the database's end of it goes.
            for (int i = 0; i < 500 && m_server->openConnections() != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(m_server->openConnections(), 0u);
        }
        EXPECT_EQ(connects(), 0u);
        m_server->stop();
        m_server.reset();
    }
}

// A token longer than an SSO response parcel's length field can say is never cut to fit:
// the database refuses the logon naming the token's size, and nothing logs on.
TEST_F(LastLogonToken, ATokenTheParcelCannotHoldIsRefusedNotCut) {
    start([](const std::vector<Bytes>&) { return Bytes(65'536 + 16, 0x41); });
    for (const char* pszMech : {"QN2", "JWT"}) {
        SCOPED_TRACE(pszMech);
        auto r = newQuendralConnection(params(pszMech));
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.con);
        const std::string& sText = r.err->text();
        EXPECT_NE(sText.find("a token of 65552 bytes, more than an SSO response parcel holds"),
                  std::string::npos)
            << sText;
    }
    EXPECT_EQ(connects(), 0u);
}

}  // namespace
