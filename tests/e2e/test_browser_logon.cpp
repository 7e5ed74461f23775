// The browser logon against quendral-testdb and a stand-in identity provider
// on loopback HTTPS with a CA made by the test: a fake browser (a script)
// follows the provider's redirect to the driver's callback, by mode normally,
// without the code, with an error, with a forged state or not at all. Checks
// the rewritten parameters, the error of every failure that matters, the page
// the callback shows, the TLS checks of the provider exchanges, that nothing
// goes to the provider over plain http, that the browser command cannot be
// widened by the URL, that the helper session is closed and that no code,
// verifier, token or form body reaches the log.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/derived_keys.h"
#include "e2e/log_secrets.h"
#include "e2e/logon_support.h"
#include "e2e/testdb_process.h"
#include "gssp2qn2/qn2_mech.h"
#include "quendralsql/BrowserAuth.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "support/Certificates.h"
#include "support/LoopbackHttp.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"
#include "testdb/Server.h"

using namespace quendralsql;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

const std::string kFakeBrowser = std::string(QSQL_SOURCE_DIR) + "/tests/e2e/fake_browser.py";

// The stub's own decoding of query and form texts, independent of the
// driver's.
std::map<std::string, std::string> decodeForm(const std::string& s) {
    std::map<std::string, std::string> m;
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t end = s.find('&', at);
        if (end == std::string::npos)
            end = s.size();
        const std::string sPair = s.substr(at, end - at);
        const std::size_t eq = sPair.find('=');
        auto dec = [](const std::string& v) {
            std::string o;
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '+')
                    o += ' ';
                else if (v[i] == '%' && i + 2 < v.size())
                    o += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)), i += 2;
                else
                    o += v[i];
            }
            return o;
        };
        if (eq != std::string::npos)
            m[dec(sPair.substr(0, eq))] = dec(sPair.substr(eq + 1));
        at = end + 1;
    }
    return m;
}

std::string escapeForm(const std::string& s) {
    std::string o;
    char buf[4];
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            o += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            o += buf;
        }
    }
    return o;
}

std::string s256(const std::string& sVerifier) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(sVerifier.data(), sVerifier.size(), md, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    const int nLen = EVP_EncodeBlock(b64, md, static_cast<int>(n));
    std::string s(reinterpret_cast<char*>(b64), static_cast<std::size_t>(nLen));
    for (char& c : s)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

// The stand-in identity provider: discovery document, authorization
// endpoint redirecting with a code, token endpoint checking the code, the
// redirect URI and the PKCE verifier against the challenge.
class StubIdentityProvider {
public:
    StubIdentityProvider(const certtest::Issued& cert)
        : m_tls{certtest::toPEM(cert.cert.get()), certtest::keyToPEM(cert.key.get())},
          m_http([this](const testsupport::StubRequest& r) { return handle(r); }, &m_tls) {}

    std::string url(const std::string& sPath) const { return m_http.url(sPath, "localhost"); }

    // What the token endpoint hands out, and under which member.
    std::string m_sToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl";
    std::string m_sTokenMember = "access_token";
    // The code the provider issues (with characters that need escaping).
    std::string m_sCode = "c0de/+=%41 x";
    bool m_bRefuseVerifier = false;
    std::string m_sAuthEndpoint;   // empty: the stub's own
    std::string m_sTokenEndpoint;  // empty: the stub's own
    std::string m_sTokenRedirect;  // not empty: the token endpoint answers 307 to it

    std::string challenge() const {
        std::lock_guard lock(m_mutex);
        return m_sChallenge;
    }
    std::string verifierReceived() const {
        std::lock_guard lock(m_mutex);
        return m_sVerifier;
    }
    std::string formReceived() const {
        std::lock_guard lock(m_mutex);
        return m_sForm;
    }
    int tokenRequests() const { return m_http.requests("/token"); }
    int authorizationRequests() const { return m_http.requests("/authorize"); }
    std::string authQuery() const {
        std::lock_guard lock(m_mutex);
        return m_sAuthQuery;
    }

private:
    testsupport::StubResponse handle(const testsupport::StubRequest& r) {
        testsupport::StubResponse out;
        if (r.sPath == "/.well-known/openid-configuration") {
            out.sBody =
                nlohmann::json{
                    {"issuer", url("")},
                    {"authorization_endpoint",
                     m_sAuthEndpoint.empty() ? url("/authorize") : m_sAuthEndpoint},
                    {"token_endpoint", m_sTokenEndpoint.empty() ? url("/token") : m_sTokenEndpoint}}
                    .dump();
            return out;
        }
        if (r.sPath == "/authorize") {
            const std::string sQuery = r.sTarget.substr(r.sTarget.find('?') + 1);
            auto q = decodeForm(sQuery);
            std::lock_guard lock(m_mutex);
            m_sAuthQuery = sQuery;
            m_sChallenge = q["code_challenge"];
            m_sRedirect = q["redirect_uri"];
            if (q["response_type"] != "code" || q["code_challenge_method"] != "S256") {
                out.sStatus = "400 Bad Request";
                return out;
            }
            out.sStatus = "302 Found";
            out.aasHeaders.emplace_back("Location", m_sRedirect + "?code=" + escapeForm(m_sCode) +
                                                        "&state=" + escapeForm(q["state"]));
            return out;
        }
        if (r.sPath == "/token" && !m_sTokenRedirect.empty()) {
            out.sStatus = "307 Temporary Redirect";
            out.aasHeaders.emplace_back("Location", m_sTokenRedirect);
            return out;
        }
        if (r.sPath == "/token" && r.sMethod == "POST") {
            auto f = decodeForm(r.sBody);
            std::lock_guard lock(m_mutex);
            m_sForm = r.sBody;
            m_sVerifier = f["code_verifier"];
            const bool bGood = f["grant_type"] == "authorization_code" &&
                               f["client_id"] == "quendral-driver" && f["code"] == m_sCode &&
                               f["redirect_uri"] == m_sRedirect &&
                               s256(f["code_verifier"]) == m_sChallenge && !m_bRefuseVerifier &&
                               r.sHead.find("Content-Type: application/x-www-form-urlencoded") !=
                                   std::string::npos;
            if (!bGood) {
                out.sStatus = "400 Bad Request";
                out.sBody = R"({"error": "invalid_grant"})";
                return out;
            }
            out.sBody = nlohmann::json{{m_sTokenMember, m_sToken}, {"token_type", "Bearer"}}.dump();
            return out;
        }
        out.sStatus = "404 Not Found";
        return out;
    }

    testsupport::StubTls m_tls;
    mutable std::mutex m_mutex;
    std::string m_sChallenge, m_sRedirect, m_sVerifier, m_sForm, m_sAuthQuery;
    testsupport::LoopbackHttp m_http;
};

class BrowserLogon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = std::make_unique<certtest::Issued>(
            certtest::issue({.sCN = "Browser Root CA", .bCA = true}, nullptr));
        s_idpCert = std::make_unique<certtest::Issued>(certtest::issue(
            {.sCN = "localhost", .asDNS = {"localhost"}, .asIP = {"127.0.0.1"}, .nSerial = 20},
            s_root.get()));
        s_wrongHostCert = std::make_unique<certtest::Issued>(certtest::issue(
            {.sCN = "idp.elsewhere.test", .asDNS = {"idp.elsewhere.test"}, .nSerial = 21},
            s_root.get()));
        char szDir[] = "/tmp/browserlogon.XXXXXX";
        s_sDir = ::mkdtemp(szDir);
        certtest::writeFile(s_sDir + "/root.pem", certtest::toPEM(s_root->cert.get()));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(s_sDir, ec);
    }

    void SetUp() override {
        m_previousShim = setSecurityShim(std::make_shared<testsupport::ShimDouble>());
        m_idp = std::make_unique<StubIdentityProvider>(*s_idpCert);
        startDatabase(m_idp->url("/"));
    }
    void TearDown() override {
        if (m_server)
            m_server->stop();
        setSecurityShim(m_previousShim);
    }

    void startDatabase(const std::string& sIdProURL,
                       const std::string& sClient = "quendral-driver") {
        if (m_server)
            m_server->stop();
        testdb::ServerOptions options;
        options.m_bTrust = true;
        options.m_bLog = false;
        options.m_settings.m_jGateway = {{"IdentityProviderURL", sIdProURL},
                                         {"IdentityProviderClientID", sClient},
                                         {"OIDCScope", "openid profile"}};
        m_server = std::make_unique<testdb::Server>(options);
        auto started = m_server->start();
        ASSERT_TRUE(started) << started.error();
    }

    // The fake browser; with a page file it writes there what the callback showed.
    std::string browser(const std::string& sMode, const std::string& sPageFile = "") const {
        return "/usr/bin/python3 " + kFakeBrowser + " " + sMode + " " + s_sDir +
               "/root.pem PLACEHOLDER" + (sPageFile.empty() ? "" : " " + sPageFile);
    }

    // A page file of its own for one run of the fake browser.
    // Unique in the process: a name used by an earlier test would show that
    // test's page before this one's browser has written its own.
    std::string newPageFile() { return s_sDir + "/page-" + std::to_string(++s_nPages); }

    // What the callback showed the fake browser (status line, empty line,
    // page), once the browser has written it; "" when it never does.
    static std::string pageShown(const std::string& sPageFile) {
        for (int i = 0; i < 1200 && !std::filesystem::exists(sPageFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(sPageFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::shared_ptr<quendralConnection> connection(std::map<std::string, std::string> m) {
        m.emplace("host", "127.0.0.1");
        m.emplace("logmech", "BROWSER");
        m.emplace("sslmode", "DISABLE");
        m.emplace("sslca", s_sDir + "/root.pem");
        m.emplace("dbs_port", std::to_string(m_server->dbsPort()));
        m.emplace("browser_timeout", "60");
        m.emplace("browser_tab_timeout", "-1");
        auto p = ParseConParams(encodeConParamsJSON(m));
        EXPECT_TRUE(p) << p.error().text();
        return std::make_shared<quendralConnection>(std::make_shared<ConParams>(*p));
    }

    // Waits for the database to see every connection closed.
    bool databaseIdle() {
        for (int i = 0; i < 100; ++i) {
            if (m_server->openConnections() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The quendral-testdb program, accepting the stub provider's tokens (signed
    // here with the program's key) for alice through the JWT mechanism.
    std::unique_ptr<e2e::ServerProcess> startJwtDatabase(const std::string& sJournal) {
        installQuenssoShim();
        const std::string kKey = "browser-logon-hs256-key-0123456789";
        const std::string sKeyFile = s_sDir + "/jwt.key";
        const std::string sConfig = s_sDir + "/testdb.json";
        std::ofstream(sKeyFile, std::ios::binary) << kKey;
        std::ofstream(sConfig) << nlohmann::json{{"gateway",
                                                  {{"IdentityProviderURL", m_idp->url("/")},
                                                   {"IdentityProviderClientID", "quendral-driver"},
                                                   {"OIDCScope", "openid"}}}}
                                      .dump();
        m_idp->m_sToken = logon_test::makeJwt(
            kKey, {{"sub", "alice"}, {"exp", static_cast<long>(std::time(nullptr)) + 600}});
        return std::make_unique<e2e::ServerProcess>(
            std::vector<std::string>{"--user", "alice:Not-Used-Here-1", "--jwt-key", sKeyFile,
                                     "--config", sConfig, "--journal", sJournal});
    }

    // The parameters of a whole browser logon against that program.
    std::map<std::string, std::string> jwtLogonParams(const e2e::ServerProcess& server,
                                                      const std::string& sMode,
                                                      const std::string& sLogonTimeout) const {
        return {{"host", "127.0.0.1"},
                {"dbs_port", std::to_string(server.dbsPort())},
                {"sslmode", "DISABLE"},
                {"sslca", s_sDir + "/root.pem"},
                {"logmech", "browser"},
                {"browser", browser(sMode)},
                {"browser_timeout", "60"},
                {"logon_timeout", sLogonTimeout},
                {"log", "15"}};
    }

    static inline std::unique_ptr<certtest::Issued> s_root, s_idpCert, s_wrongHostCert;
    static inline std::string s_sDir;
    std::unique_ptr<StubIdentityProvider> m_idp;
    std::unique_ptr<testdb::Server> m_server;
    std::shared_ptr<SecurityShim> m_previousShim;
    static inline int s_nPages = 0;
};

TEST_F(BrowserLogon, TokenReplacesTheLogonParametersAndNothingSecretIsLogged) {
    const std::string sPageFile = newPageFile();
    auto con = connection({{"browser", browser("normal", sPageFile)}, {"log", "15"}});
    testing::internal::CaptureStdout();
    Status st = browserAuth(*con);
    const std::string sLog = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(con->m_params->M_sLogMech, "JWT");
    EXPECT_EQ(con->m_params->M_sLogData, "token=" + m_idp->m_sToken);
    EXPECT_TRUE(con->m_bBrowserAuth);
    const std::string sPage = pageShown(sPageFile);
    EXPECT_TRUE(sPage.starts_with("200 OK\n")) << sPage;
    EXPECT_NE(sPage.find("QUENDRAL BROWSER AUTHENTICATION COMPLETED"), std::string::npos);

    // The provider saw the PKCE pair, the scope from the gateway and a state.
    EXPECT_EQ(s256(m_idp->verifierReceived()), m_idp->challenge());
    EXPECT_EQ(m_idp->verifierReceived().size(), 43u);
    EXPECT_NE(m_idp->authQuery().find("&scope=openid+profile&state="), std::string::npos)
        << m_idp->authQuery();

    // Logged: the steps, never the secrets; the state stays out of the
    // address the launch line shows.
    const std::size_t uLaunch = sLog.find("Launching browser /usr/bin/python3");
    ASSERT_NE(uLaunch, std::string::npos);
    const std::string sLaunch = sLog.substr(uLaunch, sLog.find('\n', uLaunch) - uLaunch);
    const std::string sState = decodeForm(m_idp->authQuery())["state"];
    ASSERT_FALSE(sState.empty());
    EXPECT_EQ(sLaunch.find(sState), std::string::npos) << sLaunch;
    EXPECT_NE(sLaunch.find("&state=<redacted>"), std::string::npos) << sLaunch;
    EXPECT_NE(sLog.find("sCodeChallenge=" + m_idp->challenge()), std::string::npos);
    for (const std::string& sSecret :
         {m_idp->m_sToken, m_idp->verifierReceived(), m_idp->formReceived(),
          escapeForm(m_idp->m_sCode), std::string("c0de"), std::string("eyJ"), sState})
        EXPECT_EQ(sLog.find(sSecret), std::string::npos) << "logged: " << sSecret;
    // Nor in any hex dump (the request head's among them).
    for (const std::string& sSecret :
         {sState, escapeForm(m_idp->m_sCode), m_idp->verifierReceived()})
        EXPECT_EQ(logon_test::findSecret(
                      sLog, ByteView(reinterpret_cast<const std::uint8_t*>(sSecret.data()),
                                     sSecret.size())),
                  "")
            << "logged: " << sSecret;
    EXPECT_NE(sLog.find("HTTP request headers"), std::string::npos);
    EXPECT_NE(sLog.find("httpServer returned: map[code:<redacted> state:<redacted>]"),
              std::string::npos);

    // The helper session is gone.
    EXPECT_TRUE(databaseIdle());
    int nConfig = 0;
    for (const auto& j : m_server->journal().entries())
        nConfig += j.value("kind", "") == "Config";
    EXPECT_EQ(nConfig, 1);
}

TEST_F(BrowserLogon, FailuresOfTheFlow) {
    struct Case {
        const char* sName;
        std::string sMode;
        std::map<std::string, std::string> extra;
        std::int64_t nCode;
        std::string sText;
        bool bFailurePage = false;  // the callback page tells the user the logon failed
    };
    const Case aCases[] = {
        {"no code", "nocode", {}, 565, "Did not receive authorization code", true},
        {"provider error", "error", {}, 565, "the identity provider answered with an error", true},
        {"browser never connects",
         "never",
         {{"browser_timeout", "1"}},
         559,
         "Failed to accept HTTP request from browser"},
        {"token member missing",
         "normal",
         {{"oidc_token", "id_token"}},
         568,
         "Missing id_token in response from Identity Provider " + m_idp->url("/token")},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        std::map<std::string, std::string> m = c.extra;
        const std::string sPageFile = c.bFailurePage ? newPageFile() : "";
        m["browser"] = browser(c.sMode, sPageFile);
        auto con = connection(m);
        Status st = browserAuth(*con);
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), c.nCode) << st.error().text();
        EXPECT_NE(st.error().text().find(c.sText), std::string::npos) << st.error().text();
        if (c.bFailurePage) {
            const std::string sPage = pageShown(sPageFile);
            EXPECT_TRUE(sPage.starts_with("400 Bad Request\n")) << sPage;
            EXPECT_NE(sPage.find("QUENDRAL BROWSER AUTHENTICATION FAILED"), std::string::npos);
            EXPECT_EQ(sPage.find("COMPLETED"), std::string::npos);
        }
        // A failed logon leaves the parameters as they were.
        EXPECT_EQ(con->m_params->M_sLogMech, "BROWSER");
        EXPECT_EQ(con->m_params->M_sLogData, "");
        EXPECT_FALSE(con->m_bBrowserAuth);
    }

    // The token endpoint refuses the verifier.
    m_idp->m_bRefuseVerifier = true;
    const int nTokenRequests = m_idp->tokenRequests();
    auto con = connection({{"browser", browser("normal")}});
    Status st = browserAuth(*con);
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 567) << st.error().text();
    EXPECT_EQ(m_idp->tokenRequests(), nTokenRequests + 1);
}

TEST_F(BrowserLogon, ParametersRefusedBeforeAnyNetwork) {
    struct Case {
        std::map<std::string, std::string> m;
        std::int64_t nCode;
    } aCases[] = {
        {{{"user", "u"}, {"password", "p"}}, 552},
        {{{"password", "p"}, {"logdata", "x"}}, 553},
        {{{"logdata", "x"}}, 554},
        {{{"browser", ""}}, 555},
    };
    for (const Case& c : aCases) {
        auto m = c.m;
        m.emplace("browser", browser("normal"));
        auto st = browserAuth(*connection(m));
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), c.nCode) << st.error().text();
    }
    EXPECT_TRUE(m_server->journal().entries().empty());
}

TEST_F(BrowserLogon, ProviderSettingsFromTheDatabase) {
    struct Case {
        std::string sURL;
        std::string sClient;
        std::int64_t nCode;
    } aCases[] = {
        {"", "quendral-driver", 556},
        {"https://localhost:1/", "", 556},
        {"///", "quendral-driver", 557},
        // Nothing listens there: the discovery fails without a cause.
        {"https://localhost:1/realm", "quendral-driver", 566},
    };
    for (const Case& c : aCases) {
        startDatabase(c.sURL, c.sClient);
        auto st = browserAuth(*connection({{"browser", browser("normal")}}));
        ASSERT_FALSE(st) << c.sURL;
        EXPECT_EQ(getErrorCode(st.error()), c.nCode) << st.error().text();
    }
}

// The provider is trusted only through the system roots and sslca / sslcapath,
// and only under its own name.
TEST_F(BrowserLogon, ProviderExchangesVerifyTLS) {
    // No sslca: the test CA is unknown to the system roots.
    auto con = connection({{"browser", browser("normal")}, {"sslca", ""}});
    auto st = browserAuth(*con);
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 566) << st.error().text();

    // The CA as a directory of .pem files works as well as the file.
    con = connection({{"browser", browser("normal")}, {"sslca", ""}, {"sslcapath", s_sDir}});
    st = browserAuth(*con);
    EXPECT_TRUE(st) << st.error().text();

    // A provider certificate for another name.
    StubIdentityProvider wrongHost(*s_wrongHostCert);
    startDatabase(wrongHost.url("/"));
    st = browserAuth(*connection({{"browser", browser("normal")}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 566) << st.error().text();
    EXPECT_EQ(wrongHost.tokenRequests(), 0);
}

// The trust files are read once, first, by the reader every TLS path uses:
// a FIFO, a device, a directory, a missing file or one without a certificate
// ends the logon at once with the driver error that names the parameter and
// the file, before anything goes to the provider.
TEST_F(BrowserLogon, TrustFilesAreReadWithinBounds) {
    const std::string sFifo = s_sDir + "/fifo.pem";
    ::unlink(sFifo.c_str());
    ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
    const std::string sNoCert = s_sDir + "/nocert.txt";
    certtest::writeFile(sNoCert, "no certificate here\n");
    const std::string sMissing = s_sDir + "/missing.pem";
    struct Case {
        std::string sParameter;
        std::string sValue;
        std::string sError;
        std::string sCause;
    } aCases[] = {
        {"sslca", sFifo, "Unable to read PEM file " + sFifo, sFifo + " is a FIFO"},
        {"sslca", "/dev/zero", "Unable to read PEM file /dev/zero",
         "/dev/zero is a character device"},
        {"sslca", s_sDir, "Unable to read PEM file " + s_sDir, s_sDir + " is a directory"},
        {"sslca", sMissing, "Unable to read PEM file " + sMissing,
         "stat " + sMissing + ": No such file or directory"},
        {"sslca", sNoCert, "Unable to read PEM file " + sNoCert, sNoCert + " holds no certificate"},
        {"sslcapath", sMissing, "Unable to access directory " + sMissing, "stat " + sMissing},
    };
    for (const Case& c : aCases) {
        std::map<std::string, std::string> m{{"browser", browser("normal")}, {"sslca", ""}};
        m[c.sParameter] = c.sValue;
        const auto tStart = std::chrono::steady_clock::now();
        auto st = browserAuth(*connection(m));
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(30)) << c.sValue;
        ASSERT_FALSE(st) << c.sValue;
        const std::string sText = st.error().text();
        EXPECT_NE(sText.find("[Quendral SQL Driver] " + c.sError + "\n"), std::string::npos)
            << sText;
        EXPECT_NE(sText.find("Caused by " + c.sParameter + ": " + c.sCause), std::string::npos)
            << sText;
        EXPECT_NE(getErrorCode(st.error()), 566) << sText;
    }
    EXPECT_EQ(m_idp->authorizationRequests(), 0);
    ::unlink(sFifo.c_str());
}

// Nothing of the logon goes to the identity provider in the clear: an http
// provider URL, token endpoint or authorization endpoint is refused before
// anything is sent to it (the browser does not even start for the endpoints),
// and so is an https token endpoint's redirect to http, which would resend the
// code and the verifier.
TEST_F(BrowserLogon, PlainHttpProviderEndpointsAreRefused) {
    testsupport::LoopbackHttp plain(std::map<std::string, std::pair<std::string, std::string>>{});
    const std::string kNotHttps = "is not an https URL";

    startDatabase(plain.url("/realm"));
    auto st = browserAuth(*connection({{"browser", browser("normal")}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 566) << st.error().text();
    EXPECT_NE(st.error().text().find("identity provider URL \"" + plain.url("/realm")),
              std::string::npos)
        << st.error().text();
    EXPECT_NE(st.error().text().find(kNotHttps), std::string::npos) << st.error().text();

    struct Case {
        const char* sName;
        std::string* pEndpoint;
        std::int64_t nCode;
        std::string sText;
    } aCases[] = {
        {"token endpoint", &m_idp->m_sTokenEndpoint, 567, "token endpoint"},
        {"authorization endpoint", &m_idp->m_sAuthEndpoint, 564, "authorization URL"},
    };
    startDatabase(m_idp->url("/"));
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        *c.pEndpoint = plain.url("/endpoint");
        st = browserAuth(*connection({{"browser", browser("normal")}, {"browser_timeout", "3"}}));
        c.pEndpoint->clear();
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), c.nCode) << st.error().text();
        EXPECT_NE(st.error().text().find(c.sText), std::string::npos) << st.error().text();
        EXPECT_NE(st.error().text().find("not an https URL"), std::string::npos)
            << st.error().text();
    }
    EXPECT_EQ(m_idp->authorizationRequests(), 0);

    m_idp->m_sTokenRedirect = plain.url("/token");
    st = browserAuth(*connection({{"browser", browser("normal")}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 567) << st.error().text();
    EXPECT_EQ(m_idp->tokenRequests(), 1);
    EXPECT_EQ(plain.requests(), 0);
}

// Any local process may reach the callback port before the provider's
// redirect does: a second process started by the fake browser connects its
// own way first. None of it ends the logon, holds it or is taken for the
// callback; each stray connection gets its own answer, and the redirect that
// follows completes the logon with the provider's code.
TEST_F(BrowserLogon, StrayLocalConnectionsNeitherEndNorHoldTheLogon) {
    struct Case {
        const char* sKind;
        const char* sAnswer;  // the stray's first answer line; nullptr: not checked
    } aCases[] = {
        {"scan", "closed"},
        {"badstate", "HTTP/1.1 400 Bad Request"},
        {"nostate", "HTTP/1.1 400 Bad Request"},
        {"error", "HTTP/1.1 400 Bad Request"},
        {"empty", "HTTP/1.1 400 Bad Request"},
        {"dupcode", "HTTP/1.1 400 Bad Request"},
        {"dupstate", "HTTP/1.1 400 Bad Request"},
        {"post", "HTTP/1.1 400 Bad Request"},
        {"head", "HTTP/1.1 400 Bad Request"},
        {"http09", "HTTP/1.1 400 Bad Request"},
        {"random", "HTTP/1.1 400 Bad Request"},
        {"nul", "HTTP/1.1 400 Bad Request"},
        {"favicon", "HTTP/1.1 404 Not Found"},
        // Refused at the head bound, with unread bytes left: the answer may
        // be lost to the reset.
        {"longline", nullptr},
        {"longheader", nullptr},
        // Connections held open while the redirect comes.
        {"idle", nullptr},
        {"trickle", nullptr},
        {"flood", nullptr},
        // Processes that loop connect() on the port while the redirect comes.
        {"storm", nullptr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sKind);
        const std::string sPageFile = newPageFile();
        // Room for a loaded machine; a stray connection used to end the logon
        // at once or after its own 30 s, whatever the browser time.
        auto con = connection({{"browser", browser(std::string("stray=") + c.sKind, sPageFile)},
                               {"browser_timeout", "90"}});
        Status st = browserAuth(*con);
        if (!st) {
            ADD_FAILURE() << st.error().text();
            continue;
        }
        EXPECT_EQ(con->m_params->M_sLogData, "token=" + m_idp->m_sToken);
        const std::string sPage = pageShown(sPageFile);
        EXPECT_TRUE(sPage.starts_with("200 OK\n")) << sPage;
        if (c.sAnswer) {
            std::ifstream in(sPageFile + ".stray");
            std::string sLine;
            std::getline(in, sLine);
            EXPECT_EQ(sLine, std::string(c.sKind) + " " + c.sAnswer);
        }
    }
}

// Connections that never send their request end nothing before the browser
// timeout, and the browser timeout ends the wait however many are open.
TEST_F(BrowserLogon, StrayConnectionsAloneEndWithTheBrowserTimeout) {
    for (const char* sKind : {"idle", "trickle"}) {
        SCOPED_TRACE(sKind);
        auto con = connection(
            {{"browser", browser(std::string("strayonly=") + sKind)}, {"browser_timeout", "2"}});
        const auto t0 = std::chrono::steady_clock::now();
        Status st = browserAuth(*con);
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), 559) << st.error().text();
        // Loosely: the connections' own limits never stretch the wait to
        // what they were before (30 s).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
    }
}

// The provider's authorization endpoint may carry a query of its own, with
// characters a command line would read as more than an address: the query
// stays, the logon's parameters follow it with "&", and the browser gets
// every such character percent-encoded.
TEST_F(BrowserLogon, AuthorizationEndpointQueryIsKeptAndEncoded) {
    m_idp->m_sAuthEndpoint = m_idp->url("/authorize") + "?tenant=a;b$(id)|c>d";
    auto con = connection({{"browser", browser("normal")}, {"browser_timeout", "60"}});
    Status st = browserAuth(*con);
    ASSERT_TRUE(st) << st.error().text();
    const std::string sQuery = m_idp->authQuery();
    EXPECT_TRUE(sQuery.starts_with("tenant=a%3Bb%24%28id%29%7Cc%3Ed&response_type=code&"))
        << sQuery;
    EXPECT_EQ(decodeForm(sQuery)["tenant"], "a;b$(id)|c>d");
}

// An authorization endpoint that is not a plain https URL never reaches the
// browser command.
TEST_F(BrowserLogon, UnsafeAuthorizationURLNeverStartsTheBrowser) {
    const std::string sMarker = s_sDir + "/started";
    for (const std::string& sEndpoint :
         {std::string("file:///etc/passwd"), std::string("https://localhost/a b; touch ") + sMarker,
          std::string("https://localhost/\"$(touch ") + sMarker + ")\""}) {
        m_idp->m_sAuthEndpoint = sEndpoint;
        auto con = connection({{"browser", "/usr/bin/touch " + sMarker + " PLACEHOLDER"}});
        auto st = browserAuth(*con);
        ASSERT_FALSE(st) << sEndpoint;
        EXPECT_EQ(getErrorCode(st.error()), 564) << st.error().text();
    }
    EXPECT_FALSE(std::filesystem::exists(sMarker));
}

// The whole logon: logmech BROWSER against the quendral-testdb program, which
// accepts the provider's token through the JWT mechanism. The mask-15 log
// holds neither the code, the verifier, the form, the token nor any window of
// the key the logon derived.
TEST_F(BrowserLogon, LogsOnWithTheProvidersTokenThroughTheJWTMechanism) {
    ASSERT_TRUE(std::filesystem::exists(e2e::kProgram)) << e2e::kProgram << " is not built";
    const std::string sJournal = s_sDir + "/journal";
    auto server = startJwtDatabase(sJournal);
    ASSERT_NE(server->dbsPort(), 0u);

    auto p = ParseConParams(
        encodeConParamsJSON(jwtLogonParams(*server, "normal", testsupport::kLogonTimeout)));
    ASSERT_TRUE(p) << p.error().text();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    auto r = newQuendralConnection(std::make_shared<ConParams>(*p));
    std::fflush(stdout);
    const std::string sLog = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_TRUE(r.con->m_bLoggedOn);
    EXPECT_TRUE(r.con->m_bBrowserAuth);
    EXPECT_EQ(r.con->m_params->M_sLogMech, "JWT");
    const Bytes key = log_secrets::derivedKey(*r.con, log_secrets::actualMech(*r.con));
    logon_test::endSession(*r.con);
    EXPECT_EQ(server->stop(), 0);

    // Two sessions reached the database: the helper (Config only) and the
    // logged-on one, whose client attributes report the browser logon.
    std::ifstream in(sJournal);
    std::string sLine;
    int nConnects = 0;
    while (std::getline(in, sLine)) {
        const auto j = nlohmann::json::parse(sLine, nullptr, false);
        if (!j.is_discarded() && j.value("kind", "") == "Connect") {
            ++nConnects;
            EXPECT_EQ(j.value("conn", 0), 2);
            EXPECT_NE(j.value("client_settings", "").find("BA=Y;"), std::string::npos) << j.dump();
        }
    }
    EXPECT_EQ(nConnects, 1);

    for (const std::string& sSecret : {m_idp->verifierReceived(), m_idp->formReceived()})
        EXPECT_EQ(sLog.find(sSecret), std::string::npos) << "logged: " << sSecret;
    EXPECT_EQ(sLog.find(escapeForm(m_idp->m_sCode)), std::string::npos);
    const std::string& sJwt = m_idp->m_sToken;
    EXPECT_EQ(sLog.find(sJwt.substr(sJwt.rfind('.') + 1)), std::string::npos);
    EXPECT_EQ(logon_test::findSecret(
                  sLog, quendralsql::ByteView(reinterpret_cast<const std::uint8_t*>(sJwt.data()),
                                              sJwt.size())),
              "");
    // nor any 8-byte window of the key the JWT logon derived
    ASSERT_GE(key.size(), 16u) << "no derived key";
    EXPECT_EQ(logon_test::findSecret(sLog, key), "") << "derived key logged";
}

// The browser wait is the user's: browser_timeout bounds it, and
// logon_timeout begins after it, with the connect of the session that logs on
// with the token. A user who takes longer than logon_timeout to sign on still
// logs on.
TEST_F(BrowserLogon, LogonTimeoutBeginsAfterTheBrowserWait) {
    ASSERT_TRUE(std::filesystem::exists(e2e::kProgram)) << e2e::kProgram << " is not built";
    auto server = startJwtDatabase(s_sDir + "/journal-wait");
    ASSERT_NE(server->dbsPort(), 0u);
    auto m = jwtLogonParams(*server, "delay=6", "5");
    m.erase("log");
    auto p = ParseConParams(encodeConParamsJSON(m));
    ASSERT_TRUE(p) << p.error().text();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = newQuendralConnection(std::make_shared<ConParams>(*p));
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_TRUE(r.con->m_bLoggedOn);
    logon_test::endSession(*r.con);
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
