// No copy of a logon secret outlives its session: QN2 and LDAP passwords, LDAP and negotiated
// logon data, JWT logon tokens and the token of a browser logon, each made at run time, go to
// goCreateConnection against the quendral-testdb program, over the plain database port and
// over the HTTPS gateway with TLS, at every log level. While the session is open the heap holds
// the secret (the watch can see it); after goCloseConnection no block in use holds any 16
// consecutive bytes of it, and no block that held them was freed without being wiped first.
// The authorization code of a browser logon goes the same way, and so does the key a logon
// derived once its session is closed.
//
// The test's own copies of a secret stay on its stack (or in a file, or in another process):
// each secret is made there and watched for before anything of it can reach the heap, so a
// copy the test made carelessly is counted every time, not only when the block it freed
// happens to be taken and freed again, unwritten, by someone else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>
#include <unistd.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "child_process.h"
#include "derived_keys.h"
#include "gssp2jwt/jwt_mech.h"
#include "gssp2ldap/ldap_mech.h"
#include "gssp2qn2/qn2_mech.h"
#include "gssp2qnnego/nego_mech.h"
#include "log_secrets.h"
#include "quendralsql.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRowsRegistry.h"
#include "support/Certificates.h"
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
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfNegoInit)(void) = &QNNEGO_init;

constexpr const char* kUser = "residue_user";
constexpr const char* kJwtKey = "residue-hs256-key-0123456789abcdef";
constexpr const char* kRequireBulkDrain = "{fn quendral_require_bulkdrain}";
constexpr const char* kSelectBf = "SELECT a FROM bf ORDER BY a";
// The watch looks for any piece of a secret this long, not only for the whole text.
constexpr std::size_t kPiece = 16;

const std::string kFakeBrowser = std::string(QSQL_SOURCE_DIR) + "/tests/e2e/fake_browser.py";
const std::string kIdentityProvider =
    std::string(QSQL_SOURCE_DIR) + "/tests/e2e/stub_identity_provider.py";

// A text on the stack that is wiped when it goes: the test's own copies of a secret never
// reach the heap the watch searches.
template <std::size_t N>
struct StackText {
    std::array<char, N> ac{};
    ~StackText() { ::explicit_bzero(ac.data(), ac.size()); }
    char* data() { return ac.data(); }
    std::string_view view() const { return ac.data(); }
    // Appends as much of s as fits.
    void append(std::string_view s) {
        const std::size_t uAt = view().size();
        const std::size_t n = std::min(s.size(), N - 1 - uAt);
        EXPECT_EQ(n, s.size()) << "a stack text of " << N << " bytes is too small";
        std::memcpy(ac.data() + uAt, s.data(), n);
    }
    // Appends the bytes in base64url without padding.
    void appendBase64Url(std::string_view s) {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        unsigned uBits = 0;
        int nBits = 0;
        for (const char c : s) {
            uBits = (uBits << 8) | static_cast<unsigned char>(c);
            nBits += 8;
            while (nBits >= 6) {
                nBits -= 6;
                append(std::string_view(&kAlphabet[(uBits >> nBits) & 63], 1));
            }
        }
        if (nBits > 0)
            append(std::string_view(&kAlphabet[(uBits << (6 - nBits)) & 63], 1));
    }
};

// 32 random letters and digits: a text no other part of the program holds by chance.
StackText<40> randomSecret() {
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

// A JWT for the user, signed with the server's key, made on the stack: no piece of it is in
// the heap before the test watches for it (the signature's state in the TLS library is wiped
// when it goes). Its claims make it unlike any other token of the run.
StackText<1024> makeToken() {
    std::array<unsigned char, 16> abyId{};
    EXPECT_EQ(RAND_bytes(abyId.data(), abyId.size()), 1);
    StackText<256> sClaims;
    std::snprintf(sClaims.data(), sClaims.ac.size(), R"({"sub":"%s","exp":%lld,"jti":")", kUser,
                  static_cast<long long>(std::time(nullptr) + 600));
    for (const unsigned char by : abyId) {
        const char acHex[] = {"0123456789abcdef"[by >> 4], "0123456789abcdef"[by & 15]};
        sClaims.append(std::string_view(acHex, 2));
    }
    sClaims.append(R"("})");
    StackText<1024> sToken;
    sToken.appendBase64Url(R"({"alg":"HS256","typ":"JWT"})");
    sToken.append(".");
    sToken.appendBase64Url(sClaims.view());
    std::array<unsigned char, EVP_MAX_MD_SIZE> abyMac{};
    unsigned int uMac = 0;
    const std::string_view sSigned = sToken.view();
    HMAC(EVP_sha256(), kJwtKey, static_cast<int>(std::strlen(kJwtKey)),
         reinterpret_cast<const unsigned char*>(sSigned.data()), sSigned.size(), abyMac.data(),
         &uMac);
    sToken.append(".");
    sToken.appendBase64Url(std::string_view(reinterpret_cast<const char*>(abyMac.data()), uMac));
    ::explicit_bzero(abyMac.data(), abyMac.size());
    ::explicit_bzero(abyId.data(), abyId.size());
    return sToken;
}

// What of a token is secret: every token of the run starts with the same header, so the
// watch looks for pieces of what follows it.
std::string_view tokenSecret(std::string_view sToken) {
    return sToken.substr(sToken.find('.') + 1);
}

std::string takeError(char* pc) {
    std::string s = pc != nullptr ? pc : "";
    if (pc != nullptr)
        goFreePointer(0, pc);
    return s;
}

enum class Transport { Plain, Gateway };

const char* transportName(Transport t) {
    return t == Transport::Plain ? "plain database port" : "HTTPS gateway with TLS";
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
        m_idp.reset();
        std::filesystem::remove(m_sKeyFile);
        if (!m_sDir.empty())
            std::filesystem::remove_all(m_sDir);
    }

    // Starts the watch for any kPiece consecutive bytes of the secrets. A test calls it as
    // soon as it has made them, before anything of them can reach the heap.
    static void watch(std::initializer_list<std::string_view> asSecrets) {
        HeapWatch::arm(asSecrets, kPiece);
    }

    // The server knows the user with this password. Its argument is made on the stack and
    // handed to the program from there: no string of the heap holds it.
    void start(std::string_view sPassword, const std::vector<std::string>& aMore = {}) {
        m_server.reset();
        StackText<128> sUser;
        std::snprintf(sUser.data(), sUser.ac.size(), "%s:%.*s", kUser,
                      static_cast<int>(sPassword.size()), sPassword.data());
        std::vector<const char*> apszArgs{"--user", sUser.data(), "--jwt-key", m_sKeyFile.c_str()};
        for (const std::string& s : aMore)
            apszArgs.push_back(s.c_str());
        m_server = ServerProcess::withArgumentsKept(apszArgs);
        ASSERT_NE(m_server->dbsPort(), 0u);
    }

    // The parameters of a session with the server: the common ones, the transport's and the
    // members given.
    StackText<2048> params(std::string_view sMembers) const {
        StackText<2048> sParams;
        char acTransport[64];
        if (m_transport == Transport::Plain)
            std::snprintf(acTransport, sizeof acTransport, R"("sslmode":"DISABLE")");
        else
            std::snprintf(acTransport, sizeof acTransport,
                          R"("sslmode":"REQUIRE","https_port":"%u")", m_server->httpsPort());
        const int n = std::snprintf(
            sParams.data(), sParams.ac.size(),
            R"({"host":"127.0.0.1","dbs_port":"%u","cop":"false",%s,"logon_timeout":"%s",%.*s})",
            m_server->dbsPort(), acTransport, testsupport::kLogonTimeout,
            static_cast<int>(sMembers.size()), sMembers.data());
        EXPECT_TRUE(n > 0 && static_cast<std::size_t>(n) < sParams.ac.size());
        return sParams;
    }

    // goCreateConnection with the parameters (a JSON object's members, the secret among
    // them, which the watch looks for); the handle, 0 with the error text.
    std::uint64_t create(std::string_view sMembers, std::uint64_t uLog, std::string& sError) {
        StackText<2048> sParams = params(sMembers);
        EXPECT_EQ(HeapWatch::liveHits(), 0u) << "the test keeps a copy of its own\n"
                                             << HeapWatch::report();
        EXPECT_EQ(HeapWatch::freedHits(), 0u) << "the test freed a copy of its own unwiped\n"
                                              << HeapWatch::report();
        char* pcError = nullptr;
        std::uint64_t uCon = 0;
        char acVersion[] = "residue";
        goCreateConnection(uLog, acVersion, sParams.data(), &pcError, &uCon);
        sError = takeError(pcError);
        return uCon;
    }

    // No block in use holds a piece of the secret, and none that held one was freed unwiped
    // since the watch started. It goes on watching.
    static void expectNoCopyLeft() {
        ASSERT_TRUE(HeapWatch::complete());
        EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
        EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
    }

    // Opens a session, runs a request, closes it, and checks the heap for the secret.
    void openAndClose(std::string_view sMembers, std::uint64_t uLog) {
        std::string sError;
        const std::uint64_t uCon = create(sMembers, uLog, sError);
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
    void refused(std::string_view sMembers) {
        std::string sError;
        EXPECT_EQ(create(sMembers, 0, sError), 0u);
        EXPECT_NE(sError, "");
        expectNoCopyLeft();
    }

    // A logon with a password of the mechanism, a refused one with another password.
    void passwordLogons(const char* pszMech, std::uint64_t uLog) {
        const auto sPassword = randomSecret();
        watch({sPassword.view()});
        start(sPassword.view());
        StackText<160> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("user":"%s","logmech":"%s","password":"%s")", kUser, pszMech,
                      sPassword.ac.data());
        openAndClose(sMembers.view(), uLog);

        const auto sWrong = randomSecret();
        watch({sWrong.view()});
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("user":"%s","logmech":"%s","password":"%s")", kUser, pszMech,
                      sWrong.ac.data());
        refused(sMembers.view());
    }

    // A QN2 session (the watch looking for its password) with table bf holding 1, 2 and 3,
    // loaded as one batch through a bulk load; none when the logon failed.
    std::unique_ptr<HostSession> createWithTableBf(const StackText<40>& sPassword) {
        watch({sPassword.view()});
        start(sPassword.view());
        StackText<128> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("user":"%s","logmech":"QN2","password":"%s")", kUser, sPassword.ac.data());
        std::string sError;
        const std::uint64_t uCon = create(sMembers.view(), 0, sError);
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

    // A folder of the test's own for files the programs it starts read.
    const std::string& dir() {
        if (m_sDir.empty()) {
            char szDir[] = "/tmp/residue.XXXXXX";
            m_sDir = ::mkdtemp(szDir);
        }
        return m_sDir;
    }

    // Writes the text to a file of the folder straight from the stack: no stream buffer of
    // the heap holds it.
    std::string writeSecretFile(const char* pszName, std::string_view s) {
        const std::string sPath = dir() + "/" + pszName;
        const int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << sPath;
        EXPECT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
        ::close(fd);
        return sPath;
    }

    Transport m_transport = Transport::Plain;
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<e2e::ChildProcess> m_idp;
    std::string m_sKeyFile;
    std::string m_sDir;
};

TEST_F(SecretResidue, TheWatchSeesAFreedCopyOfTheSecretOrOfAPieceOfIt) {
    const auto sSecret = randomSecret();
    const std::string_view s = sSecret.view();
    struct Case {
        const char* pszName;
        std::string_view sCopied;
        std::size_t uExpected;
    } const aCases[] = {
        {"the whole secret", s, 1},
        {"16 bytes from its middle", s.substr(9, 16), 1},
        {"its last 16 bytes", s.substr(s.size() - 16), 1},
        {"15 bytes: shorter than a piece", s.substr(3, 15), 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        HeapWatch::arm(s, kPiece);
        {
            auto p = std::make_unique<std::array<char, 64>>();
            std::copy(c.sCopied.begin(), c.sCopied.end(), p->begin() + 5);
            EXPECT_EQ(HeapWatch::liveHits(), c.uExpected);
        }
        EXPECT_EQ(HeapWatch::freedHits(), c.uExpected);
        EXPECT_EQ(HeapWatch::liveHits(), 0u);
    }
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

TEST_F(SecretResidue, PasswordsAreGoneAfterCloseOverTheHttpsGateway) {
    // On the gateway the Connect message with the credentials goes out unprotected inside
    // the TLS stream, in a WebSocket frame.
    m_transport = Transport::Gateway;
    for (const char* pszMech : {"QN2", "LDAP"}) {
        SCOPED_TRACE(pszMech);
        passwordLogons(pszMech, 0);
    }
}

TEST_F(SecretResidue, PasswordIsGoneAfterCloseAtEveryLogLevel) {
    // The log connection parameter (1 TRACE, 2 DEBUG, 4 DUMP, 8 TIMING) and the host
    // interface's own mask change what is written, never what is left behind.
    struct Case {
        const char* pszLog;
        std::uint64_t uHostLog;
        Transport transport;
    } const aCases[] = {
        {"0", 0, Transport::Plain},   {"1", 0, Transport::Plain},   {"2", 0, Transport::Plain},
        {"4", 0, Transport::Plain},   {"8", 0, Transport::Plain},   {"3", 0, Transport::Plain},
        {"6", 0, Transport::Plain},   {"12", 0, Transport::Plain},  {"15", 0, Transport::Plain},
        {"15", 15, Transport::Plain}, {"2", 0, Transport::Gateway}, {"15", 15, Transport::Gateway},
    };
    const auto sPassword = randomSecret();
    watch({sPassword.view()});
    start(sPassword.view());
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string("log ") + c.pszLog + ", host log " + std::to_string(c.uHostLog) +
                     ", " + transportName(c.transport));
        m_transport = c.transport;
        StackText<192> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("user":"%s","logmech":"QN2","password":"%s","log":"%s")", kUser,
                      sPassword.ac.data(), c.pszLog);
        openAndClose(sMembers.view(), c.uHostLog);
    }
}

TEST_F(SecretResidue, LogonDataPasswordIsGoneAfterClose) {
    // The password inside logdata goes through the security library's logon-data reader.
    struct Case {
        const char* pszMech;
        Transport transport;
    } const aCases[] = {
        {"LDAP", Transport::Plain},
        {"QNNEGO", Transport::Plain},
        {"QNNEGO", Transport::Gateway},
    };
    const auto sPassword = randomSecret();
    watch({sPassword.view()});
    start(sPassword.view());
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pszMech) + " over the " + transportName(c.transport));
        m_transport = c.transport;
        StackText<192> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("logmech":"%s","logdata":"authcid=%s password=%s")", c.pszMech, kUser,
                      sPassword.ac.data());
        openAndClose(sMembers.view(), 0);
    }
}

TEST_F(SecretResidue, QN2PasswordIsGoneAfterABulkLoadAndExport) {
    // A bulk load logs on its control and data sessions with the application session's
    // parameters, password included, and so does a bulk export. Three rows go into bf as one
    // batch and come back through the export.
    const auto sPassword = randomSecret();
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
    const auto sPassword = randomSecret();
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
        if (sError.empty()) {
            EXPECT_EQ(host.closeRows(uSecond), "");
        }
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
    for (Transport t : {Transport::Plain, Transport::Gateway}) {
        SCOPED_TRACE(transportName(t));
        m_transport = t;
        const StackText<1024> sToken = makeToken();
        watch({tokenSecret(sToken.view())});
        StackText<1200> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("logmech":"JWT","logdata":"token=%s")", sToken.ac.data());
        openAndClose(sMembers.view(), 0);
    }
}

TEST_F(SecretResidue, BrowserLogonTokenAndCodeAreGoneAfterClose) {
    // The identity provider stand-in runs as a process of its own, so that its copies of the
    // token are not in this heap. It sends its token answer in pieces of 16 bytes (the client
    // grows the body piece by piece) or whole (the client's receive buffer holds all of it).
    // The authorization code it hands out is the test's, so the watch looks for it too: it
    // comes in the callback's request head and goes out in the token request.
    const certtest::Issued root = certtest::issue({.sCN = "Residue Root CA", .bCA = true}, nullptr);
    const certtest::Issued idpCert = certtest::issue(
        {.sCN = "localhost", .asDNS = {"localhost"}, .asIP = {"127.0.0.1"}, .nSerial = 30}, &root);
    const std::string sRoot = dir() + "/root.pem";
    certtest::writeFile(sRoot, certtest::toPEM(root.cert.get()));
    certtest::writeFile(dir() + "/idp.pem", certtest::toPEM(idpCert.cert.get()));
    certtest::writeFile(dir() + "/idp.key", certtest::keyToPEM(idpCert.key.get()));
    const StackText<1024> sToken = makeToken();
    const auto sCode = randomSecret();
    watch({tokenSecret(sToken.view()), sCode.view()});
    const std::string sTokenFile = writeSecretFile("token", sToken.view());
    const std::string sCodeFile = writeSecretFile("code", sCode.view());
    const std::string sConfig = dir() + "/testdb.json";

    struct Case {
        const char* pszChunkBytes;
        Transport transport;
    } const aCases[] = {
        {"16", Transport::Plain},
        {"16", Transport::Gateway},
        {"0", Transport::Plain},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string("answer in pieces of ") + c.pszChunkBytes + " bytes over the " +
                     transportName(c.transport));
        m_idp = std::make_unique<e2e::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", kIdentityProvider, dir() + "/idp.pem",
                                     dir() + "/idp.key", sTokenFile, c.pszChunkBytes, sCodeFile},
            std::vector<std::string>{});
        unsigned uIdpPort = 0;
        ASSERT_EQ(std::sscanf(m_idp->readLine(std::chrono::seconds(30)).c_str(), "listening %u",
                              &uIdpPort),
                  1);
        std::ofstream(sConfig) << nlohmann::json{
            {"gateway",
             {{"IdentityProviderURL", "https://localhost:" + std::to_string(uIdpPort) + "/"},
              {"IdentityProviderClientID", "quendral-driver"},
              {"OIDCScope",
               "openid"}}}}.dump();
        start("unused-by-the-browser-logon", {"--config", sConfig});
        m_transport = c.transport;
        StackText<1024> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("logmech":"BROWSER","browser":"/usr/bin/python3 %s normal %s )"
                      R"(PLACEHOLDER","sslca":"%s","browser_timeout":"30",)"
                      R"("browser_tab_timeout":"-1")",
                      kFakeBrowser.c_str(), sRoot.c_str(), sRoot.c_str());
        openAndClose(sMembers.view(), 0);
    }
}

TEST_F(SecretResidue, DerivedKeyIsGoneAfterClose) {
    // The key a logon agreed on protects the session's messages; once the session is closed
    // no piece of it is left. It is known only once the logon is done, so the watch starts
    // then.
    const auto sPassword = randomSecret();
    start(sPassword.view());
    const StackText<1024> sToken = makeToken();
    struct Case {
        const char* pszMech;
        const char* pszFormat;  // the members with the secret, %s
        std::string_view sSecret;
    } const aCases[] = {
        {"QN2", R"("user":"residue_user","password":"%s")", sPassword.view()},  // kUser
        {"LDAP", R"("user":"residue_user","password":"%s")", sPassword.view()},
        {"JWT", R"("logdata":"token=%s")", sToken.view()},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszMech);
        StackText<1200> sSecretMembers;
        std::snprintf(sSecretMembers.data(), sSecretMembers.ac.size(), c.pszFormat,
                      c.sSecret.data());
        StackText<1300> sMembers;
        std::snprintf(sMembers.data(), sMembers.ac.size(),
                      R"("logmech":"%s","encryptdata":"true",%s)", c.pszMech,
                      sSecretMembers.data());
        const StackText<2048> sParams = params(sMembers.view());
        auto parsed = quendralsql::ParseConParams(sParams.view());
        ASSERT_TRUE(parsed) << parsed.error().text();
        auto r = quendralsql::newQuendralConnection(
            std::make_shared<quendralsql::ConParams>(std::move(*parsed)));
        ASSERT_FALSE(r.err) << r.err->text();
        std::array<std::uint8_t, 256> abyKey{};
        std::size_t uKey = 0;
        {
            quendralsql::Bytes key =
                log_secrets::derivedKey(*r.con, log_secrets::actualMech(*r.con));
            uKey = std::min(key.size(), abyKey.size());
            std::copy_n(key.begin(), uKey, abyKey.begin());
            ::explicit_bzero(key.data(), key.size());
        }
        ASSERT_GE(uKey, kPiece);
        HeapWatch::arm(std::string_view(reinterpret_cast<const char*>(abyKey.data()), uKey),
                       kPiece);
        EXPECT_GT(HeapWatch::liveHits(), 0u);
        EXPECT_TRUE(quendralsql::connectionClose(*r.con));
        r.con.reset();
        ::explicit_bzero(abyKey.data(), abyKey.size());
        expectNoCopyLeft();
    }
}

}  // namespace
