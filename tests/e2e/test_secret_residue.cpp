// No copy of a logon secret outlives its session: a QN2 and an LDAP password and a JWT logon
// token, each made at run time, go to goCreateConnection against the quendral-testdb
// program. While the session is open the heap holds the secret (the watch can see it);
// after goCloseConnection no block in use holds it, and no block that held it was freed
// without being wiped first.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gssp2jwt/jwt_mech.h"
#include "gssp2ldap/ldap_mech.h"
#include "gssp2qn2/qn2_mech.h"
#include "logon_support.h"
#include "quendralsql.h"
#include "quendralsql/QuendralRowsRegistry.h"
#include "support/HeapWatch.h"
#include "support/HostSession.h"
#include "support/TestParams.h"
#include "testdb_process.h"

using e2e::kProgram;
using e2e::ServerProcess;
using testsupport::HeapWatch;
using testsupport::HostBindBuffer;
using testsupport::HostRow;
using testsupport::HostSession;
using testsupport::HostValue;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program must
// refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfLdapInit)(void) = &ldapv3_init;
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfJwtInit)(void) = &JWT_init;

constexpr const char* kUser = "residue_user";
constexpr const char* kJwtKey = "residue-hs256-key-0123456789abcdef";
constexpr const char* kRequireBulkDrain = "{fn quendral_require_bulkdrain}";
constexpr const char* kSelectBf = "SELECT a FROM bf ORDER BY a";

// A text on the stack that is wiped when it goes: the test's own copies of a secret never
// reach the heap the watch searches.
template <std::size_t N>
struct StackText {
    std::array<char, N> ac{};
    ~StackText() { ::explicit_bzero(ac.data(), ac.size()); }
    char* data() { return ac.data(); }
    std::string_view view() const { return ac.data(); }
};

// 32 random letters and digits: a text no other part of the program holds by chance.
StackText<40> randomPassword() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 32> abyRandom{};
    EXPECT_EQ(RAND_bytes(abyRandom.data(), abyRandom.size()), 1);
    StackText<40> s;
    for (std::size_t i = 0; i < abyRandom.size(); ++i)
        s.ac[i] = kAlphabet[abyRandom[i] % (sizeof kAlphabet - 1)];
    ::explicit_bzero(abyRandom.data(), abyRandom.size());
    return s;
}

std::string takeError(char* pc) {
    std::string s = pc != nullptr ? pc : "";
    if (pc != nullptr)
        goFreePointer(0, pc);
    return s;
}

class SecretResidue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is not built";
        m_sKeyFile = std::string(QSQL_BINARY_DIR) + "/e2e_residue_key_" + std::to_string(getpid());
        std::ofstream(m_sKeyFile, std::ios::binary) << kJwtKey;
    }
    void TearDown() override {
        HeapWatch::disarm();
        m_server.reset();
        std::filesystem::remove(m_sKeyFile);
    }

    // The server knows the user with this password (the arguments are freed before the
    // watch starts).
    void start(std::string_view sPassword) {
        m_server = std::make_unique<ServerProcess>(std::vector<std::string>{
            "--user", std::string(kUser) + ":" + std::string(sPassword), "--jwt-key", m_sKeyFile});
        ASSERT_NE(m_server->dbsPort(), 0u);
    }

    // The parameters of a session with the server: the common ones and the members given.
    StackText<1024> params(std::string_view sMembers) const {
        StackText<1024> sParams;
        const int n = std::snprintf(
            sParams.data(), sParams.ac.size(),
            R"({"host":"127.0.0.1","dbs_port":"%u","cop":"false","sslmode":"DISABLE",)"
            R"("user":"%s","logon_timeout":"%s",%.*s})",
            m_server->dbsPort(), kUser, testsupport::kLogonTimeout,
            static_cast<int>(sMembers.size()), sMembers.data());
        EXPECT_TRUE(n > 0 && static_cast<std::size_t>(n) < sParams.ac.size());
        return sParams;
    }

    // goCreateConnection with the parameters (a JSON object's members, the secret among
    // them) while the watch looks for the secret; the handle, 0 with the error text.
    std::uint64_t create(std::string_view sMembers, std::string_view sSecret, std::uint64_t uLog,
                         std::string& sError) {
        StackText<1024> sParams = params(sMembers);
        HeapWatch::arm(sSecret);
        EXPECT_EQ(HeapWatch::liveHits(), 0u) << "the test left a copy of its own\n"
                                             << HeapWatch::report();
        char* pcError = nullptr;
        std::uint64_t uCon = 0;
        char acVersion[] = "residue";
        goCreateConnection(uLog, acVersion, sParams.data(), &pcError, &uCon);
        sError = takeError(pcError);
        return uCon;
    }

    // No block in use holds the secret, and none that held it was freed unwiped.
    static void expectNoCopyLeft() {
        ASSERT_TRUE(HeapWatch::complete());
        EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
        EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
        HeapWatch::disarm();
    }

    // Opens a session, runs a request, closes it, and checks the heap for the secret.
    void openAndClose(std::string_view sMembers, std::string_view sSecret, std::uint64_t uLog) {
        std::string sError;
        const std::uint64_t uCon = create(sMembers, sSecret, uLog, sError);
        ASSERT_EQ(sError, "");
        ASSERT_NE(uCon, 0u);

        char acQuery[] = "SELECT 1";
        char cNoValues = 'Z';
        std::uint64_t uRows = 0;
        char* pcError = nullptr;
        goCreateRows(uLog, uCon, acQuery, 1, &cNoValues, &pcError, &uRows);
        EXPECT_EQ(takeError(pcError), "");
        if (uRows != 0) {
            goCloseRows(uLog, uRows, &pcError);
            EXPECT_EQ(takeError(pcError), "");
        }
        // The open session keeps what it needs to log on again: the search can see it.
        EXPECT_GT(HeapWatch::liveHits(), 0u);

        goCloseConnection(uLog, uCon, &pcError);
        EXPECT_EQ(takeError(pcError), "");
        expectNoCopyLeft();
    }

    // A logon the server refuses: the failure leaves no copy behind either.
    void refused(std::string_view sMembers, std::string_view sSecret) {
        std::string sError;
        EXPECT_EQ(create(sMembers, sSecret, 0, sError), 0u);
        EXPECT_NE(sError, "");
        expectNoCopyLeft();
    }

    // A logon with a password of the mechanism, a refused one with another password.
    void passwordLogons(const char* pszMech, std::uint64_t uLog) {
        const auto sPassword = randomPassword();
        start(sPassword.view());
        StackText<128> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(), R"("logmech":"%s","password":"%s")",
                      pszMech, sPassword.ac.data());
        openAndClose(sMembers.view(), sPassword.view(), uLog);

        const auto sWrong = randomPassword();
        std::snprintf(sMembers.data(), sMembers.ac.size(), R"("logmech":"%s","password":"%s")",
                      pszMech, sWrong.ac.data());
        refused(sMembers.view(), sWrong.view());
    }

    // A QN2 session (the watch looking for its password) with table bf holding 1, 2 and 3,
    // loaded as one batch through a bulk load; none when the logon failed.
    std::unique_ptr<HostSession> createWithTableBf(const StackText<40>& sPassword) {
        start(sPassword.view());
        StackText<128> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(), R"("logmech":"QN2","password":"%s")",
                      sPassword.ac.data());
        std::string sError;
        const std::uint64_t uCon = create(sMembers.view(), sPassword.view(), 0, sError);
        EXPECT_EQ(sError, "");
        if (uCon == 0)
            return nullptr;
        auto host = std::make_unique<HostSession>(uCon);
        EXPECT_EQ(host->run("CREATE TABLE bf (a INTEGER)").sError, "");
        HostBindBuffer rows;
        for (std::int32_t n = 1; n <= 3; ++n)
            rows.row({HostValue::integer(n)});
        const auto loaded =
            host->run("{fn quendral_require_bulkfill}INSERT INTO bf VALUES (?)", rows.bytes());
        EXPECT_EQ(loaded.sError, "");
        EXPECT_EQ(loaded.uActivityCount, 3u);
        return host;
    }

    std::unique_ptr<ServerProcess> m_server;
    std::string m_sKeyFile;
};

TEST_F(SecretResidue, TheWatchSeesAFreedCopyThatWasNotWiped) {
    const auto sSecret = randomPassword();
    HeapWatch::arm(sSecret.view());
    {
        auto p = std::make_unique<std::array<char, 64>>();
        std::copy(sSecret.view().begin(), sSecret.view().end(), p->begin());
        EXPECT_EQ(HeapWatch::liveHits(), 1u);
    }
    EXPECT_EQ(HeapWatch::freedHits(), 1u);
    EXPECT_EQ(HeapWatch::liveHits(), 0u);
}

TEST_F(SecretResidue, QN2PasswordIsGoneAfterClose) {
    passwordLogons("QN2", 0);
}

TEST_F(SecretResidue, QN2PasswordIsGoneAfterCloseWithTheLogLinesOn) {
    // The log lines mask the parameters: that path leaves nothing either.
    passwordLogons("QN2", 3);
}

TEST_F(SecretResidue, LDAPPasswordIsGoneAfterClose) {
    passwordLogons("LDAP", 0);
}

TEST_F(SecretResidue, QN2PasswordIsGoneAfterABulkLoadAndExport) {
    // A bulk load logs on its control and data sessions with the application session's
    // parameters, password included, and so does a bulk export. Three rows go into bf as one
    // batch and come back through the export.
    const auto sPassword = randomPassword();
    const auto pHost = createWithTableBf(sPassword);
    ASSERT_TRUE(pHost);
    HostSession& host = *pHost;
    const auto drained = host.run(std::string(kRequireBulkDrain) + kSelectBf);
    ASSERT_EQ(drained.sError, "");
    EXPECT_EQ(drained.aRows.size(), 3u);

    EXPECT_EQ(host.close(), "");
    expectNoCopyLeft();
}

TEST_F(SecretResidue, QN2PasswordIsGoneAfterTwoExportsOfOneTextAtOnce) {
    // An export's job belongs to the rows it hands out. A second export of the same text while
    // the first one's rows are open is refused, in either form (sharing the first job's rows
    // would read them twice over and leave the second rows registered with the session and
    // its password for the life of the process); the first reads its own rows. Closed, neither
    // handle names rows any more, and the session's close leaves no copy of the password.
    const auto sPassword = randomPassword();
    const auto pHost = createWithTableBf(sPassword);
    ASSERT_TRUE(pHost);
    HostSession& host = *pHost;
    const std::vector<HostRow> aExpected = {{"1"}, {"2"}, {"3"}};
    std::vector<std::uint64_t> auHandles;
    for (const char* pszForm : {kRequireBulkDrain, "{fn quendral_try_bulkdrain}"}) {
        SCOPED_TRACE(pszForm);
        const std::string sText = std::string(pszForm) + kSelectBf;
        std::string sError;
        const std::uint64_t uFirst = host.open(sText, sError);
        ASSERT_EQ(sError, "");
        const std::uint64_t uSecond = host.open(sText, sError);
        EXPECT_NE(sError.find("The BulkDrain job of this request is still in use by open rows"),
                  std::string::npos)
            << sError;
        if (sError.empty())
            EXPECT_EQ(host.closeRows(uSecond), "");
        HostSession::Outcome first;
        EXPECT_EQ(host.read(uFirst, first), "");
        EXPECT_EQ(first.aRows, aExpected);
        EXPECT_EQ(host.closeRows(uFirst), "");
        // With the first rows closed the text exports again, with a job of its own.
        const auto again = host.run(sText);
        EXPECT_EQ(again.sError, "");
        EXPECT_EQ(again.aRows, aExpected);
        auHandles.insert(auHandles.end(), {uFirst, uSecond});
    }
    for (const std::uint64_t uHandle : auHandles)
        EXPECT_EQ(quendralsql::QuendralRowsFromHandle(0, uHandle), nullptr) << uHandle;

    EXPECT_EQ(host.close(), "");
    for (const std::uint64_t uHandle : auHandles)
        EXPECT_EQ(quendralsql::QuendralRowsFromHandle(0, uHandle), nullptr) << uHandle;
    expectNoCopyLeft();
}

TEST_F(SecretResidue, JWTTokenIsGoneAfterClose) {
    start("unused-by-jwt");
    StackText<1024> sToken;
    {
        std::string s = logon_test::makeJwt(
            kJwtKey, {{"sub", kUser}, {"exp", std::time(nullptr) + 600}, {"jti", "residue"}});
        ASSERT_LT(s.size(), sToken.ac.size());
        std::copy(s.begin(), s.end(), sToken.ac.begin());
        ::explicit_bzero(s.data(), s.capacity());
    }
    StackText<1200> sMembers;
    std::snprintf(sMembers.data(), sMembers.ac.size(), R"("logmech":"JWT","logdata":"token=%s")",
                  sToken.ac.data());
    openAndClose(sMembers.view(), sToken.view(), 0);
}

}  // namespace
