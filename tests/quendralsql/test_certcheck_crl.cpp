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
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quendralsql/CRLCache.h"
#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "support/Certificates.h"
#include "support/Eventually.h"
#include "support/LoopbackHttp.h"
#include "support/LoopbackServer.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace std::chrono_literals;

namespace {

using certtest::crlDER;
using certtest::makeCRL;
using certtest::ocspResponse;
using testsupport::LoopbackHttp;
using testsupport::TestParams;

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
    EXPECT_EQ(cache.size(), 1u);
    // Nothing is stored for no time at all.
    cache.addToCache("http://x/none.crl", a, 0s);
    EXPECT_EQ(cache.size(), 1u);
    // An entry past its time leaves at the next read or store.
    cache.addToCache("http://x/old.crl", a, 20ms);
    EXPECT_EQ(cache.size(), 2u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cache.readCache("http://x/old.crl"), nullptr);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), static_cast<std::size_t>(i2d_X509_CRL(b.get(), nullptr)));
}

// The cache holds at most kCRLCacheMaxEntries CRLs and kCRLCacheMaxBytes of
// them: a store beyond either evicts the oldest entries first, and the
// memory of every entry that leaves goes back.
TEST(CRLCache, EvictsTheOldestBeyondItsBounds) {
    certtest::Issued ca = certtest::issue({.sCN = "CRL CA", .bCA = true}, nullptr);
    crlCache cache;
    RevocationList small = makeCRL(ca, 5);
    std::weak_ptr<X509_CRL> first;
    for (std::size_t i = 0; i < kCRLCacheMaxEntries + 10; ++i) {
        RevocationList crl = makeCRL(ca, static_cast<long>(i));
        if (i == 0)
            first = crl;
        cache.addToCache("http://x/" + std::to_string(i), std::move(crl), 60s);
    }
    EXPECT_EQ(cache.size(), kCRLCacheMaxEntries);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(cache.readCache("http://x/" + std::to_string(i)), nullptr) << i;
    EXPECT_NE(cache.readCache("http://x/10"), nullptr);
    EXPECT_TRUE(first.expired());  // released, not only forgotten

    // Three CRLs of about 3 MB each: the third evicts the first.
    std::vector<long> anMany(150000);
    for (std::size_t i = 0; i < anMany.size(); ++i)
        anMany[i] = static_cast<long>(1000000 + i);
    RevocationList big = certtest::makeCRL(ca, certtest::CrlSpec{.anRevoked = anMany});
    const std::size_t uBig = static_cast<std::size_t>(i2d_X509_CRL(big.get(), nullptr));
    ASSERT_GT(uBig, kCRLCacheMaxBytes / 3);
    ASSERT_LT(uBig, kCRLCacheMaxBytes / 2);
    for (int i = 0; i < 3; ++i)
        cache.addToCache("http://x/big-" + std::to_string(i), big, 60s);
    EXPECT_LE(cache.bytes(), kCRLCacheMaxBytes);
    EXPECT_EQ(cache.readCache("http://x/big-0"), nullptr);
    EXPECT_NE(cache.readCache("http://x/big-1"), nullptr);
    EXPECT_NE(cache.readCache("http://x/big-2"), nullptr);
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
            // Each names the distribution point it concerns.
            EXPECT_EQ(r.error().text(), "Get \"" + server.url(c.sPath) + "\": " + c.sError);
        }
    }
    EXPECT_EQ(server.requests(), 7);

    // A refused connection is the transport's own error.
    auto refused = downloadRevocationList("http://127.0.0.1:1/ca.crl", 5000ms);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("127.0.0.1:1/ca.crl"), std::string::npos);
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
        {"/undated.crl", {"200 OK", crlDER(makeCRL(root, {.nNextUpdateSeconds = std::nullopt}))}},
        {"/reasons.crl",
         {"200 OK", crlDER(makeCRL(root, {.sIssuingDistPoint = "onlysomereasons:keyCompromise"}))}},
        {"/indirect.crl",
         {"200 OK", crlDER(makeCRL(root, {.sIssuingDistPoint = "indirectCRL:TRUE"}))}},
        {"/users.crl", {"200 OK", crlDER(makeCRL(root, {.sIssuingDistPoint = "onlyuser:TRUE"}))}},
        {"/ocsp", {"500 Internal Server Error", "<html>error</html>"}},
        // An answer whose body is more than the driver reads.
        {"/ocsp-huge", {"200 OK", std::string(kMaxRevocationResponseBytes + 1, 'x')}},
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
    certtest::Issued crlUndated = leaf(62, "/undated.crl", "");
    certtest::Issued reasons = leaf(63, "/reasons.crl", "");
    certtest::Issued indirect = leaf(64, "/indirect.crl", "");
    certtest::Issued users = leaf(65, "/users.crl", "");
    certtest::Issued ocspPage = leaf(45, "/good.crl", "/ocsp");
    certtest::Issued ocspGood = leaf(46, "/good.crl", "/ocsp-good");
    certtest::Issued ocspHuge = leaf(61, "/good.crl", "/ocsp-huge");
    certtest::Issued ocspRevoked = leaf(47, "/good.crl", "/ocsp-revoked");
    certtest::Issued ocspForged = leaf(48, "/good.crl", "/ocsp-forged");
    certtest::Issued ocspReplayed = leaf(49, "/good.crl", "/ocsp-replayed");
    certtest::Issued ocspDelegated = leaf(51, "/good.crl", "/ocsp-delegated");
    certtest::Issued ocspNoUsage = leaf(52, "/good.crl", "/ocsp-no-usage");
    certtest::Issued ocspStale = leaf(53, "/good.crl", "/ocsp-stale");
    certtest::Issued ocspEarly = leaf(54, "/good.crl", "/ocsp-early");
    certtest::Issued trustedForeign = leaf(55, "/other.crl", "");
    certtest::Issued impostorCRL = leaf(56, "/impostor.crl", "");
    certtest::Issued ocspUndatedFresh = leaf(57, "/good.crl", "/ocsp-undated-fresh");
    certtest::Issued ocspUndatedDay = leaf(58, "/good.crl", "/ocsp-undated-day");
    certtest::Issued ocspUndatedOver = leaf(59, "/good.crl", "/ocsp-undated-over");
    certtest::Issued ocspUndatedOld = leaf(60, "/good.crl", "/ocsp-undated-old");
    // A responder the root vouches for, with and without the OCSP-signing usage.
    certtest::Issued delegate = certtest::issue(
        {.sCN = "Rev Responder", .sExtKeyUsage = "OCSPSigning", .nSerial = 900}, &root);
    certtest::Issued helper =
        certtest::issue({.sCN = "Rev Helper", .sExtKeyUsage = "serverAuth", .nSerial = 901}, &root);
    // A CA that takes the root's name but not its key.
    certtest::Issued impostor = certtest::issue({.sCN = "Rev Root", .bCA = true}, nullptr);
    const certtest::OcspSpec kRevoked{.nStatus = V_OCSP_CERTSTATUS_REVOKED};
    server.setPath("/ocsp-good", "200 OK", ocspResponse(ocspGood, root, root));
    server.setPath("/ocsp-revoked", "200 OK", ocspResponse(ocspRevoked, root, root, kRevoked));
    server.setPath("/ocsp-forged", "200 OK", ocspResponse(ocspForged, root, other));
    // A genuine good answer about another certificate of the same CA, replayed.
    server.setPath("/ocsp-replayed", "200 OK", ocspResponse(ocspGood, root, root));
    server.setPath("/ocsp-delegated", "200 OK", ocspResponse(ocspDelegated, root, delegate));
    server.setPath("/ocsp-no-usage", "200 OK", ocspResponse(ocspNoUsage, root, helper));
    server.setPath("/ocsp-stale", "200 OK",
                   ocspResponse(ocspStale, root, root,
                                {.nThisUpdateSeconds = -3 * 86400, .nNextUpdateSeconds = -86400}));
    server.setPath("/ocsp-early", "200 OK",
                   ocspResponse(ocspEarly, root, root,
                                {.nThisUpdateSeconds = 86400, .nNextUpdateSeconds = 2 * 86400}));
    server.setPath("/impostor.crl", "200 OK", crlDER(makeCRL(impostor, 999)));
    // "Good" answers without a next update: made an hour ago, just under and
    // just over a day ago, and six years ago (recorded before a revocation and
    // replayed).
    auto undated = [&](const certtest::Issued& c, long nAgeSeconds) {
        return ocspResponse(c, root, root,
                            {.nThisUpdateSeconds = -nAgeSeconds, .bNextUpdate = false});
    };
    constexpr long kHour = 3600;
    server.setPath("/ocsp-undated-fresh", "200 OK", undated(ocspUndatedFresh, kHour));
    server.setPath("/ocsp-undated-day", "200 OK", undated(ocspUndatedDay, 23 * kHour));
    server.setPath("/ocsp-undated-over", "200 OK", undated(ocspUndatedOver, 25 * kHour));
    server.setPath("/ocsp-undated-old", "200 OK", undated(ocspUndatedOld, 6 * 365 * 24 * kHour));
    const std::string kUndatedTooOld =
        "Caused by ocsp: the response has no next update and was made more than 24 hours ago";
    char szDir[] = "/tmp/revocation.XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string sOtherCA = std::string(szDir) + "/other.pem";
    const std::string sImpostorCA = std::string(szDir) + "/impostor.pem";
    certtest::writeFile(sOtherCA, certtest::toPEM(other.cert.get()));
    certtest::writeFile(sImpostorCA, certtest::toPEM(impostor.cert.get()));
    const std::map<std::string, std::string> noOCSP{{"sslocsp", "false"}};
    const std::string kNotSigned = "] Unable to verify revocation list signature\n";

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
        {"CRL 404",
         &missing,
         noOCSP,
         true,
         {"Caused by Get \"" + server.url("/missing.crl") +
          "\": Failed to download CRL: 404 Not Found"}},
        {"CRL of another CA", &foreign, noOCSP, true, {kNotSigned}},
        {"outdated CRL", &old, noOCSP, true, {"Revocation list is outdated"}},
        {"CRL without nextUpdate",
         &crlUndated,
         noOCSP,
         true,
         {"Caused by the CRL of " + server.url("/undated.crl") + ": it has no nextUpdate"}},
        {"CRL of some reasons only",
         &reasons,
         noOCSP,
         true,
         {"Caused by the CRL of " + server.url("/reasons.crl") +
          ": it covers only some revocation reasons"}},
        {"indirect CRL", &indirect, noOCSP, true, {"it is an indirect CRL"}},
        // An end-entity certificate is what a CRL of end-entity certificates covers.
        {"CRL of end-entity certificates", &users, noOCSP, true, {}},
        {"OCSP error page", &ocspPage, {}, true, {"OCSP request failed"}},
        {"OCSP good", &ocspGood, {}, true, {}},
        {"OCSP answer too large to read", &ocspHuge, {}, true, {"Could not read OCSP response"}},
        {"OCSP revoked", &ocspRevoked, {}, false, {"Certificate has been revoked by OCSP"}},
        {"OCSP signed by a stranger", &ocspForged, {}, true, {"Could not parse OCSP response"}},
        {"OCSP answer for another serial",
         &ocspReplayed,
         {},
         true,
         {"Caused by ocsp: the response does not name the certificate"}},
        {"OCSP answer for another serial, REQUIRE",
         &ocspReplayed,
         {{"sslcrc", "REQUIRE"}},
         false,
         {"Could not parse OCSP response"}},
        {"OCSP from a delegate with the OCSP-signing usage", &ocspDelegated, {}, true, {}},
        {"OCSP from a certificate of the CA without the OCSP-signing usage",
         &ocspNoUsage,
         {},
         true,
         {"Caused by ocsp: the response's signature does not verify"}},
        {"OCSP answer past its next update",
         &ocspStale,
         {},
         true,
         {"Caused by ocsp: the response is outside its validity period"}},
        {"OCSP answer from the future",
         &ocspEarly,
         {},
         true,
         {"Caused by ocsp: the response is outside its validity period"}},
        {"OCSP answer without next update, an hour old", &ocspUndatedFresh, {}, true, {}},
        {"OCSP answer without next update, 23 hours old", &ocspUndatedDay, {}, true, {}},
        {"OCSP answer without next update, 25 hours old",
         &ocspUndatedOver,
         {},
         true,
         {kUndatedTooOld}},
        {"OCSP answer without next update, six years old",
         &ocspUndatedOld,
         {},
         true,
         {kUndatedTooOld}},
        {"OCSP answer without next update, six years old, REQUIRE",
         &ocspUndatedOld,
         {{"sslcrc", "REQUIRE"}},
         false,
         {kUndatedTooOld}},
        {"CRL of another CA trusted through sslca",
         &trustedForeign,
         {{"sslocsp", "false"}, {"sslca", sOtherCA}},
         true,
         {kNotSigned}},
        {"CRL signed by a CA that only takes the issuer's name",
         &impostorCRL,
         {{"sslocsp", "false"}, {"sslca", sImpostorCA}},
         true,
         {kNotSigned}},
        {"CRL of another CA, REQUIRE",
         &trustedForeign,
         {{"sslocsp", "false"}, {"sslca", sOtherCA}, {"sslcrc", "REQUIRE"}},
         false,
         {kNotSigned}},
        {"OCSP error page, REQUIRE",
         &ocspPage,
         {{"sslcrc", "REQUIRE"}},
         false,
         {"the responder answered \"500 Internal Server Error\""}},
    };
    CertPool pool;
    pool.m_aCerts.push_back(certtest::ref(root));
    for (const RevocationCase& c : aCases) {
        quendralConnection con(TestParams(c.mapParams)
                                   .otherwise("host", "rev.test")
                                   .otherwise("sslmode", "VERIFY-FULL")
                                   .build());
        std::vector<platform::X509Ptr> certs;
        certs.push_back(certtest::ref(*c.pLeaf));
        ServerCertProblems verified = getServerCertProblems(&pool, certs);
        ASSERT_EQ(verified.verifiedChains.size(), 1u) << c.sName;
        auto trust = readTrustPools(con, std::nullopt);
        ASSERT_TRUE(trust) << trust.error().text();
        RevocationResult r =
            checkRevocationStatus(con, {&verified.verifiedChains[0]}, std::nullopt, *trust);
        EXPECT_EQ(r.bStatusGood, c.bGood) << c.sName;
        ASSERT_EQ(r.errs.size(), c.asProblems.size())
            << c.sName << ": " << (r.errs.empty() ? "" : r.errs[0].text());
        for (std::size_t i = 0; i < r.errs.size(); ++i)
            EXPECT_NE(r.errs[i].text().find(c.asProblems[i]), std::string::npos)
                << c.sName << ": " << r.errs[i].text();
    }

    // Below VERIFY-FULL nothing is checked; without a verified chain nothing can be.
    quendralConnection conCA(TestParams({{"sslmode", "VERIFY-CA"}}).build());
    EXPECT_TRUE(checkRevocationStatus(conCA, {}).bStatusGood);
    quendralConnection conFull(
        TestParams({{"sslmode", "VERIFY-FULL"}, {"sslcrc", "REQUIRE"}}).build());
    RevocationResult r = checkRevocationStatus(conFull, {});
    EXPECT_FALSE(r.bStatusGood);
    ASSERT_EQ(r.errs.size(), 1u);
    EXPECT_NE(r.errs[0].text().find("Cannot check certificate revocation status because server "
                                    "certificate is missing"),
              std::string::npos);
    std::filesystem::remove_all(szDir);
}

// Every download of one check runs under the one deadline, each within its
// share: the CRL check takes at most half of it when the responder is to be
// asked too, its distribution points an equal part of that half each, and the
// responder the rest; distribution points and responders that accept and
// never answer hold the check about until the deadline, and the responder is
// asked whatever the CRL servers do. After the deadline nothing more is sent.
TEST(Revocation, DownloadsShareTheDeadlineOfTheCheck) {
    testsupport::LoopbackOptions stalling;
    stalling.readGuard = 120s;  // longer than any wait of the driver here
    testsupport::LoopbackServer stalled([](testsupport::Peer& peer) { peer.drain(); }, stalling);
    const std::string sBase = "http://127.0.0.1:" + std::to_string(stalled.port());
    certtest::Issued root = certtest::issue({.sCN = "Stall Root", .bCA = true}, nullptr);
    certtest::Issued leaf = certtest::issue({.sCN = "stall.test",
                                             .nSerial = 70,
                                             .sCRL = sBase + "/1.crl",
                                             .asMoreCRL = {sBase + "/2.crl", sBase + "/3.crl"},
                                             .sOCSP = sBase + "/ocsp"},
                                            &root);
    CertPool pool;
    pool.m_aCerts.push_back(certtest::ref(root));
    std::vector<platform::X509Ptr> certs;
    certs.push_back(certtest::ref(leaf));
    ServerCertProblems verified = getServerCertProblems(&pool, certs);
    ASSERT_EQ(verified.verifiedChains.size(), 1u);
    // The same chain twice, as when sslca and sslcapath both verify it.
    const std::vector<const CertChain*> aChains{&verified.verifiedChains[0],
                                                &verified.verifiedChains[0]};

    quendralConnection con(
        TestParams({{"host", "stall.test"}, {"sslmode", "VERIFY-FULL"}}).build());
    const auto tStart = platform::Clock::now();
    RevocationResult r = checkRevocationStatus(con, aChains, tStart + 3000ms);
    const auto elapsed = platform::Clock::now() - tStart;
    EXPECT_LT(elapsed, 30s);
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_TRUE(r.bStatusGood);  // sslcrc ALLOW tolerates what could not be completed
    // The first chain: three distribution points and the responder, each cut
    // short by its share; the second: no time is left for any of them.
    ASSERT_EQ(r.errs.size(), 8u);
    for (int i = 0; i < 3; ++i) {
        const std::string sText = r.errs[static_cast<std::size_t>(i)].text();
        EXPECT_NE(sText.find("Found error downloading revocation list"), std::string::npos);
        EXPECT_NE(sText.find(sBase + "/" + std::to_string(i + 1) + ".crl"), std::string::npos)
            << sText;
        EXPECT_NE(sText.find("timed out"), std::string::npos) << sText;
    }
    EXPECT_NE(r.errs[3].text().find("OCSP request failed"), std::string::npos) << r.errs[3].text();
    EXPECT_NE(r.errs[3].text().find(sBase + "/ocsp"), std::string::npos) << r.errs[3].text();
    EXPECT_NE(r.errs[3].text().find("timed out"), std::string::npos) << r.errs[3].text();
    const char* const kNoTime = "no time is left for the exchange (deadline passed)";
    for (std::size_t i = 4; i < r.errs.size(); ++i)
        EXPECT_NE(r.errs[i].text().find(kNoTime), std::string::npos) << r.errs[i].text();
    EXPECT_EQ(stalled.connections(), 4);

    // Under REQUIRE the CRL check that could not be completed ends the check;
    // a deadline already passed sends nothing at all.
    quendralConnection conRequire(
        TestParams({{"host", "stall.test"}, {"sslmode", "VERIFY-FULL"}, {"sslcrc", "REQUIRE"}})
            .build());
    r = checkRevocationStatus(conRequire, aChains, platform::Clock::now() - 1ms);
    EXPECT_FALSE(r.bStatusGood);
    ASSERT_EQ(r.errs.size(), 3u);
    for (const Error& err : r.errs)
        EXPECT_NE(err.text().find(kNoTime), std::string::npos) << err.text();
    EXPECT_EQ(stalled.connections(), 4);
}

// Sixteen connects that miss the cache for the same CRL at once share one
// download (and one parsed CRL); one that is out of time while another's
// download of the URL runs gives up waiting, naming the URL, and the download
// goes on for the others.
TEST(CRLDownload, ConcurrentMissesShareOneFetch) {
    constexpr int kChecks = 16;
    certtest::Issued root = certtest::issue({.sCN = "Shared Root", .bCA = true}, nullptr);
    const std::string sDER = crlDER(makeCRL(root, 999));
    // Every answer waits for the gate, so that the connects meet while the first fetches.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    LoopbackHttp server([&](const testsupport::StubRequest&) {
        opened.wait_for(30s);
        return testsupport::StubResponse{.sBody = sDER};
    });
    certtest::Issued leaf =
        certtest::issue({.sCN = "shared.test", .nSerial = 80, .sCRL = server.url("/shared.crl")},
                        &root);
    CertPool pool;
    pool.m_aCerts.push_back(certtest::ref(root));
    std::vector<platform::X509Ptr> certs;
    certs.push_back(certtest::ref(leaf));
    const ServerCertProblems verified = getServerCertProblems(&pool, certs);
    ASSERT_EQ(verified.verifiedChains.size(), 1u);

    std::vector<std::thread> aThreads;
    std::atomic<int> nGood{0};
    for (int i = 0; i < kChecks; ++i)
        aThreads.emplace_back([&] {
            quendralConnection con(TestParams({{"host", "shared.test"},
                                               {"sslmode", "VERIFY-FULL"},
                                               {"sslocsp", "false"},
                                               {"sslcrc", "REQUIRE"}})
                                       .build());
            const RevocationResult r = checkRevocationStatus(
                con, {&verified.verifiedChains[0]}, platform::Clock::now() + 60s);
            if (r.bStatusGood && r.errs.empty())
                ++nGood;
        });
    ASSERT_TRUE(testsupport::eventually([&] { return server.requests() >= 1; }));

    // Out of time while the download runs: it does not wait for it.
    const auto tStart = platform::Clock::now();
    auto late = downloadRevocationList(server.url("/shared.crl"), 200ms);
    EXPECT_LT(platform::Clock::now() - tStart, 20s);
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().text().find("Get \"" + server.url("/shared.crl") +
                                       "\": another connect's download of the CRL did not end"),
              std::string::npos)
        << late.error().text();

    std::this_thread::sleep_for(200ms);  // the others meet it, as far as they have started
    gate.set_value();
    for (std::thread& t : aThreads)
        t.join();
    EXPECT_EQ(nGood, kChecks);
    EXPECT_EQ(server.requests(), 1);
    // The one download's CRL, shared through the cache.
    auto cached = downloadRevocationList(server.url("/shared.crl"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(g_crlCache().readCache(server.url("/shared.crl")), *cached);
    EXPECT_EQ(server.requests(), 1);
}

// A connect that joined another's download is bound by its own time only:
// when that download runs out of the other connect's time, the one with time
// left fetches again and gets the CRL.
TEST(CRLDownload, AWaiterOutlivesTheDeadlineOfTheFetchItJoined) {
    certtest::Issued root = certtest::issue({.sCN = "Joined Root", .bCA = true}, nullptr);
    const std::string sDER = crlDER(makeCRL(root, 998));
    // The first request is answered only when the test ends; later ones at once.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> nSeen{0};
    LoopbackHttp server([&](const testsupport::StubRequest&) {
        if (nSeen++ == 0)
            opened.wait_for(30s);
        return testsupport::StubResponse{.sBody = sDER};
    });
    const std::string sURL = server.url("/joined.crl");

    Result<RevocationList> shortOne = fail(Error("not run"));
    std::thread shortThread([&] { shortOne = downloadRevocationList(sURL, 1500ms); });
    ASSERT_TRUE(testsupport::eventually([&] { return server.requests() >= 1; }));
    // Joins the download under way, which then runs out of the first call's time.
    const auto tStart = platform::Clock::now();
    auto longOne = downloadRevocationList(sURL, 60s);
    EXPECT_LT(platform::Clock::now() - tStart, 30s);
    shortThread.join();
    gate.set_value();

    ASSERT_FALSE(shortOne);
    EXPECT_NE(shortOne.error().text().find("Get \"" + sURL + "\""), std::string::npos)
        << shortOne.error().text();
    ASSERT_TRUE(longOne) << longOne.error().text();
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(g_crlCache().readCache(sURL), *longOne);
}

// A CRL service that sends more than the revocation check reads is refused
// before the whole body is in memory, with or without a length announced.
TEST(CRLDownload, RefusesAnOversizedCRL) {
    const std::string sHuge(kMaxRevocationResponseBytes + 1, '\x30');
    LoopbackHttp server([&](const testsupport::StubRequest& req) {
        return testsupport::StubResponse{.sBody = sHuge,
                                         .bAnnounceLength = req.sPath == "/announced.crl"};
    });
    for (const char* sPath : {"/announced.crl", "/unannounced.crl"}) {
        auto r = downloadRevocationList(server.url(sPath));
        ASSERT_FALSE(r) << sPath;
        EXPECT_NE(r.error().text().find("the response body is larger than 4194304 bytes"),
                  std::string::npos)
            << r.error().text();
        EXPECT_EQ(g_crlCache().readCache(server.url(sPath)), nullptr);
    }
}

}  // namespace
