// The process-wide CRL cache and the CRL download over HTTP from a loopback
// server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ocsp.h>
#include <sys/socket.h>
#include <unistd.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quendralsql/CRLCache.h"
#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/test_certcheck_certs.h"

using namespace quendralsql;
using namespace std::chrono_literals;

namespace {

RevocationList makeCRL(const certtest::Issued& ca, long nRevokedSerial, int nNextUpdateDays = 1) {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert.get()));
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), nNextUpdateDays - 2, 0);
    X509_CRL_set1_lastUpdate(crl, t);
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, nRevokedSerial);
    X509_REVOKED_set_serialNumber(r, serial);
    X509_REVOKED_set_revocationDate(r, t);
    X509_CRL_add0_revoked(crl, r);
    ASN1_TIME_adj(t, time(nullptr), nNextUpdateDays, 0);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_INTEGER_free(serial);
    ASN1_TIME_free(t);
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, ca.key.get(), EVP_sha256());
    return RevocationList(crl, X509CrlDeleter{});
}

std::string crlDER(const RevocationList& crl) {
    unsigned char* p = nullptr;
    int n = i2d_X509_CRL(crl.get(), &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    OPENSSL_free(p);
    return s;
}

// One-connection-at-a-time HTTP server on 127.0.0.1 answering fixed paths.
class LoopbackHttp {
public:
    explicit LoopbackHttp(std::map<std::string, std::pair<std::string, std::string>> mapPaths)
        : m_mapPaths(std::move(mapPaths)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 8);
        socklen_t n = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_uPort = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::string url(const std::string& sPath) const {
        return "http://127.0.0.1:" + std::to_string(m_uPort) + sPath;
    }
    int requests() const { return m_nRequests; }
    // Adds or replaces an answer; call before any request for that path.
    void setPath(const std::string& sPath, std::string sStatus, std::string sBody) {
        std::lock_guard lock(m_mutex);
        m_mapPaths[sPath] = {std::move(sStatus), std::move(sBody)};
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            std::string sReq;
            char buf[2048];
            while (sReq.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                sReq.append(buf, static_cast<std::size_t>(n));
            }
            // Read a request body too, so that closing never resets the connection
            // under an unread POST.
            const std::size_t nHead = sReq.find("\r\n\r\n");
            const std::size_t nLen = sReq.find("Content-Length: ");
            if (nHead != std::string::npos && nLen != std::string::npos && nLen < nHead) {
                const std::size_t nWant = nHead + 4 + std::stoul(sReq.substr(nLen + 16));
                while (sReq.size() < nWant) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    sReq.append(buf, static_cast<std::size_t>(n));
                }
            }
            ++m_nRequests;
            const std::size_t nStart = sReq.find(' ') + 1;
            std::string sPath = sReq.substr(nStart, sReq.find(' ', nStart) - nStart);
            std::string sStatus = "404 Not Found";
            std::string sBody;
            {
                std::lock_guard lock(m_mutex);
                auto it = m_mapPaths.find(sPath);
                if (it != m_mapPaths.end()) {
                    sStatus = it->second.first;
                    sBody = it->second.second;
                }
            }
            std::string sResp = "HTTP/1.1 " + sStatus +
                                "\r\nContent-Length: " + std::to_string(sBody.size()) +
                                "\r\nConnection: close\r\n\r\n" + sBody;
            ::send(c, sResp.data(), sResp.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_mapPaths;  // guarded by m_mutex
    int m_fd = -1;
    std::uint16_t m_uPort = 0;
    std::atomic<int> m_nRequests{0};
    std::thread m_thread;
};

TEST(CRLCache, StoresReplacesAndExpires) {
    certtest::Issued ca = certtest::issue({.sCN = "CRL CA", .bCA = true}, nullptr);
    RevocationList a = makeCRL(ca, 5);
    RevocationList b = makeCRL(ca, 6);
    crlCache cache;
    EXPECT_EQ(cache.readCache("http://x/a.crl"), nullptr);
    cache.addToCache("http://x/a.crl", a, 60s);
    EXPECT_EQ(cache.readCache("http://x/a.crl"), a);
    cache.addToCache("http://x/a.crl", b, 60s);
    EXPECT_EQ(cache.readCache("http://x/a.crl"), b);
    // An entry already past its time leaves at the next read or store.
    cache.addToCache("http://x/old.crl", a, -1s);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.readCache("http://x/old.crl"), nullptr);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(CRLDownload, FetchesOnceThenServesFromTheCache) {
    certtest::Issued ca = certtest::issue({.sCN = "CRL CA", .bCA = true}, nullptr);
    const std::string sDER = crlDER(makeCRL(ca, 77));
    LoopbackHttp server(
        {{"/ca.crl", {"200 OK", sDER}},
         {"/junk.crl", {"200 OK", "not a CRL"}},
         {"/pem.crl", {"200 OK", "-----BEGIN X509 CRL-----\n-----END X509 CRL-----\n"}}});

    auto first = downloadRevocationList(server.url("/ca.crl"));
    ASSERT_TRUE(first) << first.error().text();
    const ASN1_INTEGER* pSerial = X509_REVOKED_get0_serialNumber(
        sk_X509_REVOKED_value(X509_CRL_get_REVOKED(first->get()), 0));
    EXPECT_EQ(ASN1_INTEGER_get(pSerial), 77);
    auto second = downloadRevocationList(server.url("/ca.crl"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(server.requests(), 1);

    struct Case {
        std::string sPath;
        std::string sError;
    } aCases[] = {
        {"/missing.crl", "Failed to download CRL: 404 Not Found"},
        {"/junk.crl", "x509: malformed certificate revocation list"},
        {"/pem.crl", "x509: malformed certificate revocation list"},
    };
    for (const Case& c : aCases) {
        for (int i = 0; i < 2; ++i) {  // failures are not cached: each try asks again
            auto r = downloadRevocationList(server.url(c.sPath));
            ASSERT_FALSE(r) << c.sPath;
            EXPECT_EQ(r.error().text(), c.sError);
        }
    }
    EXPECT_EQ(server.requests(), 7);

    // A refused connection is the transport's own error.
    auto refused = downloadRevocationList("http://127.0.0.1:1/ca.crl", 5000ms);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("127.0.0.1:1/ca.crl"), std::string::npos);
}

// A DER OCSP response for the leaf with the given status, signed by `signer`.
std::string ocspResponse(const certtest::Issued& leaf, const certtest::Issued& issuer,
                         const certtest::Issued& signer, int nStatus) {
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.cert.get(), issuer.cert.get());
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    ASN1_TIME* now = ASN1_TIME_adj(nullptr, time(nullptr), 0, 0);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, time(nullptr), 1, 0);
    OCSP_basic_add1_status(bs, id, nStatus, nStatus == V_OCSP_CERTSTATUS_REVOKED ? 0 : -1,
                           nStatus == V_OCSP_CERTSTATUS_REVOKED ? now : nullptr, now, next);
    OCSP_basic_sign(bs, signer.cert.get(), signer.key.get(), EVP_sha256(), nullptr, 0);
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    unsigned char* p = nullptr;
    int n = i2d_OCSP_RESPONSE(resp, &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    OPENSSL_free(p);
    OCSP_RESPONSE_free(resp);
    OCSP_BASICRESP_free(bs);
    OCSP_CERTID_free(id);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    return s;
}

struct RevocationCase {
    const char* sName;
    const certtest::Issued* pLeaf;
    std::map<std::string, std::string> mapParams;
    bool bGood;
    std::vector<std::string> asProblems;  // a part of each problem, in order
};

TEST(Revocation, CRLAndOCSPOutcomes) {
    certtest::Issued root = certtest::issue({.sCN = "Rev Root", .bCA = true}, nullptr);
    certtest::Issued other = certtest::issue({.sCN = "Rev Other", .bCA = true}, nullptr);
    LoopbackHttp server({
        {"/good.crl", {"200 OK", crlDER(makeCRL(root, 999))}},
        {"/revoked.crl", {"200 OK", crlDER(makeCRL(root, 50))}},
        {"/other.crl", {"200 OK", crlDER(makeCRL(other, 999))}},
        {"/old.crl", {"200 OK", crlDER(makeCRL(root, 999, -1))}},
        {"/ocsp", {"500 Internal Server Error", "<html>error</html>"}},
    });
    auto leaf = [&](long nSerial, const std::string& sCRL, const std::string& sOCSP) {
        return certtest::issue({.sCN = "rev.test",
                                .nSerial = nSerial,
                                .sCRL = sCRL.empty() ? "" : server.url(sCRL),
                                .sOCSP = sOCSP.empty() ? "" : server.url(sOCSP)},
                               &root);
    };
    certtest::Issued none = leaf(40, "", "");
    certtest::Issued good = leaf(41, "/good.crl", "");
    certtest::Issued revoked = leaf(50, "/revoked.crl", "");
    certtest::Issued missing = leaf(42, "/missing.crl", "");
    certtest::Issued foreign = leaf(43, "/other.crl", "");
    certtest::Issued old = leaf(44, "/old.crl", "");
    certtest::Issued ocspPage = leaf(45, "/good.crl", "/ocsp");
    certtest::Issued ocspGood = leaf(46, "/good.crl", "/ocsp-good");
    certtest::Issued ocspRevoked = leaf(47, "/good.crl", "/ocsp-revoked");
    certtest::Issued ocspForged = leaf(48, "/good.crl", "/ocsp-forged");
    server.setPath("/ocsp-good", "200 OK",
                   ocspResponse(ocspGood, root, root, V_OCSP_CERTSTATUS_GOOD));
    server.setPath("/ocsp-revoked", "200 OK",
                   ocspResponse(ocspRevoked, root, root, V_OCSP_CERTSTATUS_REVOKED));
    server.setPath("/ocsp-forged", "200 OK",
                   ocspResponse(ocspForged, root, other, V_OCSP_CERTSTATUS_GOOD));
    const std::map<std::string, std::string> noOCSP{{"sslocsp", "false"}};

    const RevocationCase aCases[] = {
        {"both off", &none, {{"sslcrl", "false"}, {"sslocsp", "false"}}, true, {}},
        {"nothing named, ALLOW",
         &none,
         {},
         true,
         {"Certificate does not specify CRL Distribution Point",
          "Certificate does not specify OCSP responder"}},
        {"nothing named, REQUIRE",
         &none,
         {{"sslcrc", "REQUIRE"}},
         false,
         {"Certificate does not specify CRL Distribution Point"}},
        {"good CRL", &good, noOCSP, true, {}},
        {"revoked by CRL", &revoked, noOCSP, false, {"Certificate has been revoked by CRL"}},
        {"CRL 404", &missing, noOCSP, true, {"Caused by Failed to download CRL: 404 Not Found"}},
        {"CRL of another CA",
         &foreign,
         noOCSP,
         true,
         {"] Unable to verify revocation list signature\n"}},
        {"outdated CRL", &old, noOCSP, true, {"Revocation list is outdated"}},
        {"OCSP error page", &ocspPage, {}, true, {"Could not parse OCSP response"}},
        {"OCSP good", &ocspGood, {}, true, {}},
        {"OCSP revoked", &ocspRevoked, {}, false, {"Certificate has been revoked by OCSP"}},
        {"OCSP signed by a stranger", &ocspForged, {}, true, {"Could not parse OCSP response"}},
        {"OCSP error page, REQUIRE",
         &ocspPage,
         {{"sslcrc", "REQUIRE"}},
         false,
         {"Could not parse OCSP response"}},
    };
    CertPool pool;
    pool.m_aCerts.push_back(certtest::ref(root));
    for (const RevocationCase& c : aCases) {
        auto mapParams = c.mapParams;
        mapParams.emplace("host", "rev.test");
        mapParams.emplace("sslmode", "VERIFY-FULL");
        auto params = ParseConParams(encodeConParamsJSON(mapParams));
        ASSERT_TRUE(params) << params.error().text();
        quendralConnection con(std::make_shared<ConParams>(*params));
        std::vector<platform::X509Ptr> certs;
        certs.push_back(certtest::ref(*c.pLeaf));
        ServerCertProblems verified = getServerCertProblems(&pool, certs);
        ASSERT_EQ(verified.verifiedChains.size(), 1u) << c.sName;
        RevocationResult r = checkRevocationStatus(con, {&verified.verifiedChains[0]});
        EXPECT_EQ(r.bStatusGood, c.bGood) << c.sName;
        ASSERT_EQ(r.errs.size(), c.asProblems.size())
            << c.sName << ": " << (r.errs.empty() ? "" : r.errs[0].text());
        for (std::size_t i = 0; i < r.errs.size(); ++i)
            EXPECT_NE(r.errs[i].text().find(c.asProblems[i]), std::string::npos)
                << c.sName << ": " << r.errs[i].text();
    }

    // Below VERIFY-FULL nothing is checked; without a verified chain nothing can be.
    auto params = ParseConParams(encodeConParamsJSON({{"sslmode", "VERIFY-CA"}}));
    quendralConnection conCA(std::make_shared<ConParams>(*params));
    EXPECT_TRUE(checkRevocationStatus(conCA, {}).bStatusGood);
    params =
        ParseConParams(encodeConParamsJSON({{"sslmode", "VERIFY-FULL"}, {"sslcrc", "REQUIRE"}}));
    quendralConnection conFull(std::make_shared<ConParams>(*params));
    RevocationResult r = checkRevocationStatus(conFull, {});
    EXPECT_FALSE(r.bStatusGood);
    ASSERT_EQ(r.errs.size(), 1u);
    EXPECT_NE(r.errs[0].text().find("Cannot check certificate revocation status because server "
                                    "certificate is missing"),
              std::string::npos);
}

}  // namespace
