// The revocation checks against an attacker who controls the CRL and OCSP
// services, end to end: the quendral-testdb program presents a leaf from the
// test's own PKI, CRL and OCSP services of the test's own (a stub and a
// server that accepts and never answers) run on loopback, and the driver logs
// on with QN2. Covers at which sslmode the checks run, the cached CRL's life,
// every distribution point being tried, each check's share of the time, the
// bound on the distribution points consulted, the errors that name the check
// and its server, and the CRLs and OCSP answers that cannot vouch for the
// certificate.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/TlsTestdbProgram.h"

using namespace quendralsql;
using namespace std::chrono_literals;
using certtest::CrlSpec;
using certtest::Issued;
using testsupport::accepted;
using testsupport::contains;
using testsupport::localhostSpec;
using testsupport::Outcome;
using testsupport::refused;

namespace {

const std::string kAllGood = "V,PA,DU,SR,CY,HY,RY,IY,FY,SA";
const std::string kUnchecked = "V,PA,DU,SR,CY,HY,RY,IY,FY,SU";

// A server that accepts every connection and never answers (nor closes).
class SilentServer {
public:
    SilentServer() : m_server([](testsupport::Peer& peer) { peer.drain(); }, options()) {}
    std::string url(const std::string& sPath) const {
        return "http://127.0.0.1:" + std::to_string(m_server.port()) + sPath;
    }
    int connections() const { return m_server.connections(); }

private:
    static testsupport::LoopbackOptions options() {
        testsupport::LoopbackOptions o;
        o.readGuard = 300s;  // longer than any wait of the driver
        return o;
    }
    testsupport::LoopbackServer m_server;
};

class Revocation : public testsupport::TlsTestdbProgram {
protected:
    // The leaf of a case: its CRL and OCSP services on the stub unless given.
    Issued leafFor(const std::string& sCase, long nSerial, std::vector<std::string> asCRL = {},
                   std::string sOCSP = "") {
        certtest::CertSpec spec = localhostSpec(sCase, nSerial);
        if (asCRL.empty())
            asCRL = {s_stub->url(spec.sCRL)};
        spec.sCRL = asCRL.front();
        spec.asMoreCRL.assign(asCRL.begin() + 1, asCRL.end());
        spec.sOCSP = sOCSP.empty() ? s_stub->url(spec.sOCSP) : sOCSP;
        return certtest::issue(spec, s_root.get());
    }

    // Logs on with the root CA trusted and the given parameters.
    Outcome logOnWith(std::map<std::string, std::string> m) {
        m.emplace("sslca", caFile());
        return logOn(std::move(m));
    }

    static std::string crl(const CrlSpec& spec, const Issued* pCA = nullptr) {
        return certtest::crlDER(certtest::makeCRL(pCA ? *pCA : *s_root, spec));
    }
    static std::string goodCRL() { return crl({.anRevoked = {9999}}); }
};

// No revocation check runs below VERIFY-FULL (nothing is fetched, a revoked
// certificate is accepted there); and sslcrc REQUIRE, which demands a check,
// is refused at every level where none runs, and where both checks are
// switched off, instead of being ignored.
TEST_F(Revocation, ChecksRunOnlyAtVerifyFullAndRequireIsRefusedBelow) {
    const Issued leaf = leafFor("levels", 400);
    s_stub->setPath("/crl/levels", "200 OK", crl({.anRevoked = {400}}));
    s_stub->setPath(
        "/ocsp/levels", "200 OK",
        certtest::ocspResponse(leaf, *s_root, *s_root, {.nStatus = V_OCSP_CERTSTATUS_REVOKED}));
    startServer(leaf);
    for (const char* sMode : {"REQUIRE", "VERIFY-CA"})
        expectOutcome(logOnWith({{"sslmode", sMode}}), accepted(kAllGood), sMode);
    EXPECT_EQ(s_stub->requests("/crl/levels"), 0);
    EXPECT_EQ(s_stub->requests("/ocsp/levels"), 0);
    expectOutcome(logOnWith({{"sslmode", "VERIFY-FULL"}}),
                  refused("Certificate has been revoked by CRL"), "VERIFY-FULL");
    EXPECT_EQ(s_stub->requests("/crl/levels"), 1);

    for (const char* sMode : {"DISABLE", "PREFER", "REQUIRE", "VERIFY-CA", "verify-ca"}) {
        const Outcome o = logOnWith({{"sslmode", sMode}, {"sslcrc", "REQUIRE"}});
        EXPECT_FALSE(o.bAccepted) << sMode;
        EXPECT_TRUE(contains(o.sText, std::string("sslcrc=REQUIRE cannot be met at sslmode=") +
                                          sMode +
                                          ": the certificate's revocation is checked only at "
                                          "sslmode=VERIFY-FULL"))
            << o.sText;
    }
    // Nor at VERIFY-FULL with both checks switched off: nothing would be checked.
    const Outcome noCheck = logOnWith({{"sslmode", "VERIFY-FULL"},
                                       {"sslcrc", "REQUIRE"},
                                       {"sslcrl", "false"},
                                       {"sslocsp", "false"}});
    EXPECT_FALSE(noCheck.bAccepted);
    EXPECT_TRUE(contains(noCheck.sText,
                         "sslcrc=REQUIRE cannot be met with sslcrl=false and sslocsp=false: no "
                         "revocation check is switched on"))
        << noCheck.sText;
    EXPECT_EQ(s_stub->requests("/crl/levels"), 1);
    expectOutcome(logOnWith({{"sslmode", "VERIFY-FULL"}, {"sslcrc", "require"}}),
                  refused("Certificate has been revoked by CRL"), "VERIFY-FULL, REQUIRE");
}

// A cached CRL is used until its nextUpdate when that comes before the
// cache's 60 seconds, then fetched again: a revocation published after it is
// seen at the next connect.
TEST_F(Revocation, CachedCRLIsFetchedAgainAfterItsNextUpdate) {
    const Issued leaf = leafFor("nextupdate", 401);
    constexpr long kValidSeconds = 6;
    const std::time_t tMade = std::time(nullptr);
    s_stub->setPath("/crl/nextupdate", "200 OK",
                    crl({.anRevoked = {9999}, .nNextUpdateSeconds = kValidSeconds}));
    startServer(leaf);
    const std::map<std::string, std::string> m{{"sslmode", "VERIFY-FULL"}, {"sslocsp", "false"}};
    const Outcome first = logOnWith(m);
    ASSERT_TRUE(first.bAccepted) << first.sText;
    EXPECT_EQ(s_stub->requests("/crl/nextupdate"), 1);

    s_stub->setPath("/crl/nextupdate", "200 OK", crl({.anRevoked = {401}}));
    // Past the first CRL's nextUpdate (whole seconds), well inside the 60.
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(tMade + kValidSeconds) +
                                  1500ms);
    expectOutcome(logOnWith(m), refused("Certificate has been revoked by CRL"), "after nextUpdate");
    EXPECT_EQ(s_stub->requests("/crl/nextupdate"), 2);
}

// The distribution points are tried in order until one gives a usable CRL,
// which decides; a failing one no longer ends the check. When none gives one,
// each one's problem is listed.
TEST_F(Revocation, EveryDistributionPointIsTriedUntilOneIsUsable) {
    const std::string sGarbage = s_stub->url("/crl/points-garbage");
    const std::string sMissing = s_stub->url("/crl/points-missing");
    const std::string sForeign = s_stub->url("/crl/points-foreign");
    const std::string sRevoked = s_stub->url("/crl/points-revoked");
    const std::string sGood = s_stub->url("/crl/points-good");
    s_stub->setPath("/crl/points-garbage", "200 OK", "not a CRL");
    s_stub->setPath("/crl/points-foreign", "200 OK", crl({.anRevoked = {9999}}, s_other.get()));
    s_stub->setPath("/crl/points-revoked", "200 OK", crl({.anRevoked = {402, 403, 404}}));
    s_stub->setPath("/crl/points-good", "200 OK", goodCRL());
    struct Case {
        const char* sName;
        long nSerial;
        std::vector<std::string> asPoints;
        Outcome allow;
        Outcome require;
    } aCases[] = {
        {"garbage, then revoked",
         402,
         {sGarbage, sRevoked},
         refused("Certificate has been revoked by CRL"),
         refused("Certificate has been revoked by CRL")},
        {"missing, then revoked",
         403,
         {sMissing, sRevoked},
         refused("Certificate has been revoked by CRL"),
         refused("Certificate has been revoked by CRL")},
        {"another CA's, then good", 405, {sForeign, sGood}, accepted(kAllGood), accepted(kAllGood)},
        {"good, then revoked: the first usable one decides",
         404,
         {sGood, sRevoked},
         accepted(kAllGood),
         accepted(kAllGood)},
        {"garbage, then missing",
         406,
         {sGarbage, sMissing},
         accepted(kUnchecked),
         refused("Error 2 of 2: ")},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startServer(leafFor("points", c.nSerial, c.asPoints));
        expectOutcome(logOnWith({{"sslmode", "VERIFY-FULL"}, {"sslocsp", "false"}}), c.allow,
                      "ALLOW");
        const Outcome require =
            logOnWith({{"sslmode", "VERIFY-FULL"}, {"sslocsp", "false"}, {"sslcrc", "REQUIRE"}});
        expectOutcome(require, c.require, "REQUIRE");
        if (!c.require.bAccepted && c.asPoints[1] == sMissing) {
            EXPECT_TRUE(contains(require.sText, "x509: malformed certificate revocation list"))
                << require.sText;
            EXPECT_TRUE(contains(require.sText, "Failed to download CRL: 404 Not Found"))
                << require.sText;
        }
    }
}

// A CRL server that accepts and never answers costs the CRL check its share
// only: the OCSP responder is still asked, and its "revoked" refuses the
// certificate under ALLOW.
TEST_F(Revocation, StalledCRLServerLeavesOCSPItsShare) {
    SilentServer silent;
    const Issued leaf = leafFor("stalledcrl", 407, {silent.url("/1.crl")});
    s_stub->setPath(
        "/ocsp/stalledcrl", "200 OK",
        certtest::ocspResponse(leaf, *s_root, *s_root, {.nStatus = V_OCSP_CERTSTATUS_REVOKED}));
    startServer(leaf);
    // The check has two seconds (half of the attempt's four), the CRL one of them.
    const Outcome o = logOnWith({{"sslmode", "VERIFY-FULL"}, {"connect_timeout", "4000"}});
    expectOutcome(o, refused("Certificate has been revoked by OCSP"), "ALLOW");
    EXPECT_GE(silent.connections(), 1);
    EXPECT_GE(s_stub->requests("/ocsp/stalledcrl"), 1);
    EXPECT_LT(o.elapsed, 30s);
}

// However many distribution points a certificate names, the check stops at
// the first that gives a usable CRL, and consults no more than four: the rest
// are never fetched.
TEST_F(Revocation, AtMostFourDistributionPointsAreConsulted) {
    struct Case {
        const char* sName;
        const Issued* pSigner;  // of the CRLs: the leaf's issuer, or another CA
        long nSerial;
        int nConsulted;
        Outcome allow;
        Outcome require;
    } aCases[] = {
        {"usable CRLs", s_root.get(), 408, 1, accepted(kAllGood), accepted(kAllGood)},
        {"CRLs of another CA", s_other.get(), 409, 4, accepted(kUnchecked),
         refused("Error 4 of 4: ")},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const std::string sPrefix = "/crl/many-" + std::to_string(c.nSerial) + "-";
        const std::string sCRL = crl({.anRevoked = {9999}}, c.pSigner);
        std::vector<std::string> asPoints;
        for (int i = 0; i < 40; ++i) {
            s_stub->setPath(sPrefix + std::to_string(i), "200 OK", sCRL);
            asPoints.push_back(s_stub->url(sPrefix + std::to_string(i)));
        }
        startServer(leafFor("many", c.nSerial, asPoints));
        const std::map<std::string, std::string> m{{"sslmode", "VERIFY-FULL"},
                                                   {"sslocsp", "false"}};
        expectOutcome(logOnWith(m), c.allow, "ALLOW");
        auto mRequire = m;
        mRequire["sslcrc"] = "REQUIRE";
        expectOutcome(logOnWith(mRequire), c.require, "REQUIRE");
        // The CRLs fetched stay in the cache: every connect consults the same ones.
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(s_stub->requests(sPrefix + std::to_string(i)), i < c.nConsulted ? 1 : 0) << i;
    }
}

// CRL and OCSP services that accept and never answer: the check ends within
// its bounds (8 seconds at most, half of what the attempt has left), under
// ALLOW the open goes on without it, and under REQUIRE the error names the
// check and the server, not an interrupted request.
TEST_F(Revocation, UnansweredServicesCostTheirShareAndTheErrorNamesThem) {
    SilentServer silent;
    startServer(leafFor("silent", 420, {silent.url("/silent.crl")}, silent.url("/ocsp")));
    struct Case {
        const char* sName;
        std::map<std::string, std::string> mapParams;
        std::chrono::milliseconds minElapsed;
    } aCases[] = {
        // No time limit of the user's: the check's own 8 seconds.
        {"no time limits", {{"connect_timeout", "0"}, {"logon_timeout", "0"}}, 7500ms},
        // Half of the 4 seconds the logon has.
        {"logon_timeout 4", {{"logon_timeout", "4"}}, 1500ms},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        auto m = c.mapParams;
        m["sslmode"] = "VERIFY-FULL";
        const Outcome allow = logOnWith(m);
        expectOutcome(allow, accepted(kUnchecked), "ALLOW");
        EXPECT_GE(allow.elapsed, c.minElapsed);
        EXPECT_LT(allow.elapsed, 40s);

        m["sslcrc"] = "REQUIRE";
        const Outcome require = logOnWith(m);
        expectOutcome(require, refused("Found error downloading revocation list"), "REQUIRE");
        EXPECT_TRUE(contains(require.sText, silent.url("/silent.crl"))) << require.sText;
        EXPECT_TRUE(contains(require.sText, "timed out")) << require.sText;
        EXPECT_FALSE(contains(require.sText, "[Error 531]")) << require.sText;
        EXPECT_GE(require.elapsed, c.minElapsed / 2);
        EXPECT_LT(require.elapsed, 40s);
    }
}

// CRLs that RFC 5280 (5.2, 6.3) does not let stand for the complete and
// current list of the certificate's issuer are not used, as a forged one is
// not: the check is then incomplete. An OCSP answer is read only with HTTP
// status 200.
TEST_F(Revocation, CRLsAndAnswersThatCannotVouchForTheCertificate) {
    const std::string sUnusable = "Revocation list cannot be used for the certificate";
    struct Case {
        const char* sName;
        CrlSpec crl;
        std::string sWhy;
    } aCases[] = {
        {"delta CRL", {.anRevoked = {9999}, .bDelta = true}, "it is a delta CRL"},
        {"unknown critical extension",
         {.anRevoked = {9999}, .sCriticalOID = "1.3.6.1.4.1.55555.1"},
         "it carries the critical extension 1.3.6.1.4.1.55555.1, which is not understood"},
        {"unknown critical entry extension",
         {.anRevoked = {9999}, .sEntryCriticalOID = "1.3.6.1.4.1.55555.2"},
         "its entry for serial 9999 carries the critical extension 1.3.6.1.4.1.55555.2"},
        {"CA certificates only",
         {.anRevoked = {9999}, .sIssuingDistPoint = "onlyCA:TRUE"},
         "it covers only CA certificates"},
        {"another distribution point",
         {.anRevoked = {9999}, .sIssuingDistPoint = "fullname:URI:http://127.0.0.1:1/other.crl"},
         "it is the CRL of another distribution point [http://127.0.0.1:1/other.crl]"},
        {"thisUpdate in the future",
         {.anRevoked = {9999}, .nThisUpdateSeconds = 86400, .nNextUpdateSeconds = 2 * 86400},
         "lies in the future"},
    };
    long nSerial = 430;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const std::string sCase = "unusable-" + std::to_string(nSerial);
        s_stub->setPath("/crl/" + sCase, "200 OK", crl(c.crl));
        startServer(leafFor(sCase, nSerial++));
        const std::map<std::string, std::string> m{{"sslmode", "VERIFY-FULL"},
                                                   {"sslocsp", "false"}};
        expectOutcome(logOnWith(m), accepted(kUnchecked), "ALLOW");
        auto mRequire = m;
        mRequire["sslcrc"] = "REQUIRE";
        const Outcome require = logOnWith(mRequire);
        expectOutcome(require, refused(sUnusable), "REQUIRE");
        EXPECT_TRUE(contains(require.sText, c.sWhy)) << require.sText;
    }

    // A "good" answer in an error page's place.
    const Issued leaf = leafFor("ocsp500", nSerial);
    s_stub->setPath("/crl/ocsp500", "200 OK", goodCRL());
    s_stub->setPath("/ocsp/ocsp500", "500 Internal Server Error",
                    certtest::ocspResponse(leaf, *s_root, *s_root));
    startServer(leaf);
    expectOutcome(logOnWith({{"sslmode", "VERIFY-FULL"}}), accepted(kUnchecked), "ALLOW");
    const Outcome require = logOnWith({{"sslmode", "VERIFY-FULL"}, {"sslcrc", "REQUIRE"}});
    expectOutcome(require, refused("OCSP request failed"), "REQUIRE");
    EXPECT_TRUE(contains(require.sText, "the responder answered \"500 Internal Server Error\""))
        << require.sText;
}

}  // namespace
