// LDAP and JWT logons of the driver against the quendral-testdb program run as its own
// process: the LDAP one-token, two-token and legacy forms with a user and password and with
// authcid/password logon data, a JWT logon with token=... logon data, refused credentials
// and tokens, protection of later messages under encryptdata, and no secret in the log at
// any level.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "logon_support.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/WireProtocol.h"
#include "support/OpenDescriptors.h"
#include "support/TestParams.h"
#include "testdb_process.h"

using namespace quendralsql;
using namespace logon_test;
using e2e::kProgram;
using e2e::ServerProcess;

namespace {

constexpr const char* kUser = "dir_user";
constexpr const char* kPassword = "Dir-Secret-4kQ8z";
// Written byte for byte to the server's key file and used by the tests to sign their tokens, so a
// token verifies only while both sides take the key from here.
constexpr const char* kJwtKey = "testdb-hs256-key-0123456789abcdef";

// The process id in the name keeps test programs running at the same time apart. Within one
// process the same name gives the same path, so each test must clear what an earlier one left
// there.
std::string tempPath(const std::string& sName) {
    return std::string(QSQL_BINARY_DIR) + "/e2e_ldapjwt_" + sName + "_" + std::to_string(getpid());
}

// Expects one JSON value per line and keeps the entries of one kind in file order. A journal that
// cannot be opened gives an empty vector, which the callers' size checks turn into a failure.
std::vector<nlohmann::json> readJournal(const std::string& sPath, const std::string& sKind) {
    std::ifstream in(sPath);
    std::vector<nlohmann::json> out;
    std::string sLine;
    while (std::getline(in, sLine)) {
        // With exceptions turned off, a line that is not valid JSON comes back as a discarded
        // value and is skipped instead of ending the test.
        const auto j = nlohmann::json::parse(sLine, nullptr, false);
        if (!j.is_discarded() && j.value("kind", "") == sKind) {
            out.push_back(j);
        }
    }
    return out;
}

// Gives an empty string for a file that cannot be opened. A search for something that must be
// absent would pass on that, so callers first assert that the journal holds entries.
std::string readAll(const std::string& sPath) {
    std::ifstream in(sPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LdapJwtLogonProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() { installQuenssoShim(); }

    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs. It copes with that
        // state: m_server is null and removing a file that does not exist is no error.
        if (!std::filesystem::exists(kProgram)) {
            GTEST_FAIL() << kProgram << " is not built";
        }
        m_sKeyFile = tempPath("key");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before start() hands its path to the server. Binary mode and no trailing
        // newline keep the content equal to the key.
        std::ofstream(m_sKeyFile, std::ios::binary) << kJwtKey;
        m_sJournal = tempPath("journal");
        std::filesystem::remove(m_sJournal);
    }
    void TearDown() override {
        // The server object goes before the files it was started with.
        m_server.reset();
        std::filesystem::remove(m_sKeyFile);
        std::filesystem::remove(m_sJournal);
    }

    // The program in an LDAP form, with the directory's users and any more "NAME:PASSWORD".
    void start(const std::string& sLdapForm, const std::vector<std::string>& aMoreUsers = {}) {
        // Tests call this once per LDAP form, so the previous server is dropped before its journal
        // is deleted. The new journal then counts the logons of the current form only, which the
        // exact counts in the tests rely on.
        m_server.reset();
        std::filesystem::remove(m_sJournal);
        // "other" is a known user with a password of its own, so a logon as "other" with the
        // password of kUser is refused for the pairing and not for an unknown name.
        std::vector<std::string> aArgs{"--user",      std::string(kUser) + ":" + kPassword,
                                       "--user",      "other:Other-Pass-1",
                                       "--jwt-key",   m_sKeyFile,
                                       "--ldap-form", sLdapForm,
                                       "--journal",   m_sJournal};
        for (const std::string& sUser : aMoreUsers) {
            aArgs.insert(aArgs.end(), {"--user", sUser});
        }
        m_server = std::make_unique<ServerProcess>(std::move(aArgs));
        ASSERT_NE(m_server->dbsPort(), 0u);
    }

    // Reads the port from the running server, so start() must have been called first.
    std::shared_ptr<ConParams> params(testsupport::ParamMap m) {
        return testsupport::TestParams(std::move(m))
            .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
            .otherwise("logon_timeout", testsupport::kLogonTimeout)
            .build();
    }

    // Logs on, sends a Logoff (protected under encryptdata) and ends the session.
    void logOnAndOff(const std::map<std::string, std::string>& m) {
        auto r = newQuendralConnection(params(m));
        ASSERT_FALSE(r.err) << r.err->text();
        EXPECT_TRUE(r.con->m_bLoggedOn);
        const Bytes parcels[] = {makeParcel(PCLLOGOFF, {})};
        const Bytes message = makeMessage(*r.con, kClassRequest, kKindLogoff, kNextRequestNumber,
                                          std::span<const Bytes>(parcels));
        auto reply = sendAndReceive(*r.con, message);
        // The check below looks at the second byte after the message header, inside the first
        // parcel; at() throws if the reply is too short to have one.
        ASSERT_TRUE(reply) << reply.error().text();
        // The reply came back wrapped and was unwrapped in place.
        EXPECT_EQ(reply->at(kMessageHeaderLength + 1), PCLSUCCESS);
        endSession(*r.con);
    }

    // A refused logon: the error, and no socket of the attempt left open.
    std::string refused(const std::map<std::string, std::string>& m) {
        const std::size_t uBefore = testsupport::openDescriptorCount();
        auto r = newQuendralConnection(params(m));
        EXPECT_TRUE(r.err);
        EXPECT_FALSE(r.con);
        // Counted while r is still alive, so the failed attempt must have closed its socket
        // itself; destroying r cannot hide a leftover. Fewer descriptors than before are accepted.
        EXPECT_LE(testsupport::openDescriptorCount(), uBefore);
        // If the logon unexpectedly succeeds there is no error to read. The empty string then also
        // fails the callers' search for the error code.
        return r.err ? r.err->text() : std::string();
    }

    std::string m_sKeyFile;
    std::string m_sJournal;
    // Null until start() is called; replaced on each further call.
    std::unique_ptr<ServerProcess> m_server;
};

TEST_F(LdapJwtLogonProgram, LdapFormsLogOnWithUserPasswordAndWithLogonData) {
    const std::map<std::string, std::string> credentials[] = {
        {{"user", kUser}, {"password", kPassword}},
        {{"logdata", std::string("authcid=") + kUser + " password=" + kPassword}},
    };
    for (const char* form : {"one-token", "two-token", "legacy"}) {
        SCOPED_TRACE(form);
        start(form);
        for (const auto& cred : credentials) {
            // Names the credentials by their first key in map order: "password" for the user and
            // password pair, "logdata" for the other.
            SCOPED_TRACE(cred.begin()->first);
            auto m = cred;
            m.emplace("logmech", "LDAP");
            m.emplace("encryptdata", "true");
            logOnAndOff(m);
        }
        // The process has to end before the journal is read, so that the entries of both logons
        // are in the file.
        ASSERT_EQ(m_server->stop(), 0);
        // Each logon: Assign and SSO rounds, then the wrapped Connect and Logoff.
        const auto connects = readJournal(m_sJournal, "Connect");
        const auto logoffs = readJournal(m_sJournal, "Logoff");
        ASSERT_EQ(connects.size(), 2u);
        ASSERT_EQ(logoffs.size(), 2u);
        for (const auto& j : logoffs) {
            EXPECT_TRUE(j.value("protected", false)) << j.dump();
            EXPECT_FALSE(j.contains("error")) << j.dump();
        }
        // Two logons ran per form. One-token needs one SSO round each, 2 in all; two-token and
        // legacy need two each, 4 in all.
        const std::size_t uSso = readJournal(m_sJournal, "SSO").size();
        EXPECT_EQ(uSso, std::string(form) == "one-token" ? 2u : 4u);
        EXPECT_EQ(readAll(m_sJournal).find(kPassword), std::string::npos);
    }
}

// Passwords holding a quote, a blank, a backslash or a comma, in every LDAP form. The user
// and password of the connection reach the directory as they are; logon data are read as a
// database reads them: a quoted value with a doubled quote inside, keyword values as written
// (escapes resolved only in a plain principal's password), and a comma that ends the value.
TEST_F(LdapJwtLogonProgram, LogonStringsAreReadByTheLogonDataGrammar) {
    // After C++ escaping, frank's password is a\b and kim's is q"u o,t\e@/'x. Hank and ivan form a
    // pair: password=a,b is read as a, which is wrong for hank and right for ivan.
    const std::vector<std::string> aUsers = {"erin:a\"b",     "gina:a b", "frank:a\\b",
                                             "hank:a,b",      "ivan:a",   "kim:q\"u o,t\\e@/'x",
                                             "liz:\"quoted\""};
    struct Case {
        const char* pszName;
        std::map<std::string, std::string> mapCred;
        bool bAccepted;
    };
    const auto userPassword = [](const char* pszUser, const char* pszPassword) {
        return std::map<std::string, std::string>{{"user", pszUser}, {"password", pszPassword}};
    };
    const auto logdata = [](const char* pszText) {
        return std::map<std::string, std::string>{{"logdata", pszText}};
    };
    // The text "erin@@a""b" with its outer quotes yields user erin and password a"b. For frank,
    // one backslash in a password item matches a\b, while two stay two and are refused.
    const Case aCases[] = {
        {"a quote in the password", userPassword("erin", "a\"b"), true},
        {"a blank in the password", userPassword("gina", "a b"), true},
        {"a backslash in the password", userPassword("frank", "a\\b"), true},
        {"a comma in the password", userPassword("hank", "a,b"), true},
        {"every special character", userPassword("kim", "q\"u o,t\\e@/'x"), true},
        {"a password in quotes", userPassword("liz", "\"quoted\""), true},
        {"quoted principal, doubled quote", logdata("\"erin@@a\"\"b\""), true},
        {"quoted password item, doubled quote", logdata("authcid=erin password=\"a\"\"b\""), true},
        {"quoted principal with a blank", logdata("\"gina@@a b\""), true},
        {"password item with a backslash", logdata("authcid=frank password=a\\b"), true},
        {"password item with an escaped backslash", logdata("authcid=frank password=a\\\\b"),
         false},
        {"a comma ends the password", logdata("authcid=hank password=a,b"), false},
        {"a comma ends the password, leaving a", logdata("authcid=ivan password=a,b"), true},
    };
    for (const char* form : {"one-token", "two-token", "legacy"}) {
        SCOPED_TRACE(form);
        start(form, aUsers);
        for (const Case& c : aCases) {
            SCOPED_TRACE(c.pszName);
            auto m = c.mapCred;
            m.emplace("logmech", "LDAP");
            if (c.bAccepted) {
                logOnAndOff(m);
            } else {
                const std::string sText = refused(m);
                // Asking for the code keeps a failure of another kind, such as a lost connection,
                // from passing as a refusal.
                EXPECT_NE(sText.find("8017"), std::string::npos) << sText;
            }
        }
    }
}

TEST_F(LdapJwtLogonProgram, WrongLdapPasswordOrUserIsRefusedAndLeavesNoSocket) {
    start("one-token");
    // Shows that the server accepts the right credentials, so the refusals below come from what
    // each case changes.
    logOnAndOff({{"logmech", "LDAP"}, {"user", kUser}, {"password", kPassword}});
    const std::map<std::string, std::string> cases[] = {
        {{"logmech", "LDAP"}, {"user", kUser}, {"password", "Dir-Secret-wrong"}},
        {{"logmech", "LDAP"}, {"user", "nobody"}, {"password", kPassword}},
        {{"logmech", "LDAP"}, {"logdata", std::string("authcid=other password=") + kPassword}},
    };
    for (const auto& m : cases) {
        const std::string sText = refused(m);
        EXPECT_NE(sText.find("8017"), std::string::npos) << sText;
        // Matters for the last two cases, which really send this password; the first sends a
        // different one.
        EXPECT_EQ(sText.find(kPassword), std::string::npos) << sText;
    }
}

TEST_F(LdapJwtLogonProgram, JwtLogonAndRefusedTokens) {
    // The LDAP form is only a required argument here, as the logons of this test use JWT.
    start("one-token");
    const std::time_t now = std::time(nullptr);
    const std::string sGood = makeJwt(kJwtKey, {{"sub", kUser}, {"exp", now + 600}});
    logOnAndOff({{"logmech", "JWT"}, {"logdata", "token=" + sGood}, {"encryptdata", "true"}});

    struct Case {
        const char* name;
        std::string sToken;
    };
    // Each token departs from the good one in a single respect. The last keeps everything up to
    // and including the final dot, so h.p.s becomes h.p. with an empty signature.
    const Case cases[] = {
        {"bad signature",
         makeJwt("another-key-0123456789abcdef", {{"sub", kUser}, {"exp", now + 600}})},
        {"expired", makeJwt(kJwtKey, {{"sub", kUser}, {"exp", now - 30}})},
        {"not yet valid",
         makeJwt(kJwtKey, {{"sub", kUser}, {"exp", now + 600}, {"nbf", now + 300}})},
        {"unknown user", makeJwt(kJwtKey, {{"sub", "stranger"}, {"exp", now + 600}})},
        {"no signature", sGood.substr(0, sGood.rfind('.') + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sText = refused({{"logmech", "JWT"}, {"logdata", "token=" + c.sToken}});
        EXPECT_NE(sText.find("8017"), std::string::npos) << sText;
        EXPECT_EQ(sText.find(c.sToken), std::string::npos) << sText;
    }
    ASSERT_EQ(m_server->stop(), 0);
    const auto logoffs = readJournal(m_sJournal, "Logoff");
    ASSERT_EQ(logoffs.size(), 1u);
    EXPECT_TRUE(logoffs[0].value("protected", false));
    // Only the good logon got as far as a Connect.
    EXPECT_EQ(readJournal(m_sJournal, "Connect").size(), 1u);
    // Searches for the final dot and the signature after it, so the journal may name the token's
    // other parts without failing.
    EXPECT_EQ(readAll(m_sJournal).find(sGood.substr(sGood.rfind('.'))), std::string::npos);
}

TEST_F(LdapJwtLogonProgram, LoggingAtMask15WritesNeitherLdapPasswordNorJwt) {
    start("two-token");
    const std::string sJwt = makeJwt(kJwtKey, {{"sub", kUser}, {"exp", std::time(nullptr) + 600}});
    // Pushes out text buffered so far, so that it does not land in the captured log. The flush
    // after the logons does the reverse and gets their last output into it.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    logOnAndOff({{"logmech", "LDAP"},
                 {"user", kUser},
                 {"password", kPassword},
                 {"log", "15"},
                 {"encryptdata", "true"}});
    logOnAndOff({{"logmech", "LDAP"},
                 {"logdata", std::string("authcid=") + kUser + " password=" + kPassword},
                 {"log", "15"}});
    logOnAndOff(
        {{"logmech", "JWT"}, {"logdata", "token=" + sJwt}, {"log", "15"}, {"encryptdata", "true"}});
    std::fflush(stdout);
    const std::string sLog = ::testing::internal::GetCapturedStdout();
    // Proves that trace, debug and dump output was really written; an empty log would pass the
    // searches for secrets below.
    for (const char* word : {"VRSQL-TRACE", "VRSQL-DEBUG", "VRSQL-DUMP"}) {
        EXPECT_NE(sLog.find(word), std::string::npos) << word;
    }
    const std::string sPassword(kPassword);
    // The password in any 8-byte window, and every part of the token, as text or hex.
    EXPECT_EQ(findSecret(sLog, ByteView(reinterpret_cast<const std::uint8_t*>(sPassword.data()),
                                        sPassword.size())),
              "");
    const std::string sSignature = sJwt.substr(sJwt.rfind('.') + 1);
    EXPECT_EQ(sLog.find(sSignature), std::string::npos) << "JWT signature written as text";
    EXPECT_EQ(
        findSecret(sLog, ByteView(reinterpret_cast<const std::uint8_t*>(sJwt.data()), sJwt.size())),
        "");
}

}  // namespace
