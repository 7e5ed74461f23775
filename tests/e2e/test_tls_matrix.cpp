// The server certificate check against an active attacker, end to end: the
// quendral-testdb program presents certificates from a PKI made by the test
// (good, expired, not yet valid, self-signed, wrong host, IP SAN, wildcard,
// unknown CA, revoked by CRL or OCSP, a replayed OCSP answer about another
// certificate, an old OCSP answer without a next update, a CRL of another
// CA, unreachable and oversized CRLs), a loopback stub serves the CRLs and
// OCSP answers, and the driver logs on with QN2 at every sslmode. Each case is
// refused at the verifying modes with its numbered cause, or accepted, and the
// certificate status the server receives in the client attributes is checked.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <unistd.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <string>
#include <vector>

#include "quendralsql/CRLCache.h"
#include "support/TlsTestdbProgram.h"

using namespace quendralsql;
using certtest::Issued;
using testsupport::accepted;
using testsupport::localhostSpec;
using testsupport::Outcome;
using testsupport::refused;

namespace {

class TlsMatrix : public testsupport::TlsTestdbProgram {};

struct MatrixCase {
    std::string sName;
    certtest::CertSpec spec;  // sCRL / sOCSP hold stub paths
    bool bSelfSigned = false;
    std::string sCAFile = "root.pem";
    std::string sHost = "localhost";
    enum class Crl { Good, Revoked, OtherCA, Unreachable, Oversized } crl = Crl::Good;
    enum class Ocsp { Good, Revoked, OtherSerial, OldUndated } ocsp = Ocsp::Good;
    std::string sBelow;         // status at REQUIRE and PREFER
    Outcome verifyCA;           // at VERIFY-CA
    Outcome verifyFull;         // at VERIFY-FULL, sslcrc ALLOW (the default)
    Outcome verifyFullRequire;  // at VERIFY-FULL, sslcrc REQUIRE
};

TEST_F(TlsMatrix, EverySslModeJudgesEveryCertificate) {
    using Crl = MatrixCase::Crl;
    using Ocsp = MatrixCase::Ocsp;
    const std::string kGood = "V,PA,DU,SR,CY,HY,RY,IY,FY,SA";
    const std::string kUnknownCA = "x509: certificate signed by unknown authority";
    auto spec = [](const std::string& sCase, long nSerial, auto edit) {
        certtest::CertSpec s = localhostSpec(sCase, nSerial);
        edit(s);
        return s;
    };
    auto same = [](certtest::CertSpec&) {};
    std::vector<MatrixCase> aCases = {
        {.sName = "good",
         .spec = spec("good", 100, same),
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted(kGood),
         .verifyFullRequire = accepted(kGood)},
        {.sName = "expired",
         .spec = spec("expired", 101,
                      [](auto& s) {
                          s.notBefore = std::chrono::hours(-48);
                          s.notAfter = std::chrono::hours(-24);
                      }),
         .sBelow = "I,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused("certificate has expired"),
         .verifyFull = refused("certificate has expired"),
         .verifyFullRequire = refused("certificate has expired")},
        {.sName = "not yet valid",
         .spec = spec("notyet", 102,
                      [](auto& s) {
                          s.notBefore = std::chrono::hours(24);
                          s.notAfter = std::chrono::hours(48);
                      }),
         .sBelow = "I,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused("certificate is not yet valid"),
         .verifyFull = refused("certificate is not yet valid"),
         .verifyFullRequire = refused("certificate is not yet valid")},
        {.sName = "self-signed",
         .spec = spec("selfsigned", 103, same),
         .bSelfSigned = true,
         .sBelow = "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused(kUnknownCA),
         .verifyFull = refused(kUnknownCA),
         .verifyFullRequire = refused(kUnknownCA)},
        {.sName = "wrong host",
         .spec = spec("wronghost", 104,
                      [](auto& s) {
                          s.sCN = "db.elsewhere.test";
                          s.asDNS = {"db.elsewhere.test"};
                          s.asIP = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HN,RN,IN,FN,SA"),
         .verifyFull = refused("Hostname localhost does not match any SANs from certificate: "
                               "[db.elsewhere.test]"),
         .verifyFullRequire = refused("IP Address 127.0.0.1 does not match Subject CN "
                                      "db.elsewhere.test")},
        {.sName = "IP SAN, numeric host",
         .spec = spec("ipsan", 105,
                      [](auto& s) {
                          s.sCN = "db.elsewhere.test";
                          s.asDNS = {};
                      }),
         .sHost = "127.0.0.1",
         // A numeric host is not looked up: no name to match, the address decides.
         .sBelow = "V,PA,DU,SR,CY,HU,RU,IY,FY,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HU,RU,IY,FY,SA"),
         .verifyFull = accepted("V,PA,DU,SR,CY,HU,RU,IY,FY,SA"),
         .verifyFullRequire = accepted("V,PA,DU,SR,CY,HU,RU,IY,FY,SA")},
        {.sName = "IP SAN, host name",
         .spec = spec("ipsan2", 106,
                      [](auto& s) {
                          s.sCN = "db.elsewhere.test";
                          s.asDNS = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HN,RN,IY,FY,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HN,RN,IY,FY,SA"),
         .verifyFull = accepted("V,PA,DU,SR,CY,HN,RN,IY,FY,SA"),
         .verifyFullRequire = accepted("V,PA,DU,SR,CY,HN,RN,IY,FY,SA")},
        {.sName = "wildcard within a label",
         .spec = spec("wildcard", 107,
                      [](auto& s) {
                          s.sCN = "*host";
                          s.asDNS = {"*host"};
                          s.asIP = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HY,RY,IN,FY,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HY,RY,IN,FY,SA"),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IN,FY,SA"),
         .verifyFullRequire = accepted("V,PA,DU,SR,CY,HY,RY,IN,FY,SA")},
        {.sName = "wildcard never spans a dot",
         .spec = spec("wildcard2", 108,
                      [](auto& s) {
                          s.sCN = "*.localhost";
                          s.asDNS = {"*.localhost"};
                          s.asIP = {};
                      }),
         .sBelow = "V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
         .verifyCA = accepted("V,PA,DU,SR,CY,HN,RN,IN,FN,SA"),
         .verifyFull = refused("Hostname localhost does not match Subject CN *.localhost"),
         .verifyFullRequire = refused("Hostname localhost does not match Subject CN *.localhost")},
        {.sName = "unknown CA",
         .spec = spec("unknownca", 109, same),
         .sCAFile = "other.pem",
         .sBelow = "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         .verifyCA = refused(kUnknownCA),
         .verifyFull = refused(kUnknownCA),
         .verifyFullRequire = refused(kUnknownCA)},
        {.sName = "revoked by CRL",
         .spec = spec("crlrevoked", 110, same),
         .crl = Crl::Revoked,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = refused("Certificate has been revoked by CRL"),
         .verifyFullRequire = refused("Certificate has been revoked by CRL")},
        {.sName = "revoked by OCSP",
         .spec = spec("ocsprevoked", 111, same),
         .ocsp = Ocsp::Revoked,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = refused("Certificate has been revoked by OCSP"),
         .verifyFullRequire = refused("Certificate has been revoked by OCSP")},
        // A genuine good answer about another certificate, replayed by an
        // attacker: it does not count, so the check stays incomplete.
        {.sName = "OCSP answer for another serial",
         .spec = spec("ocspreplayed", 112, same),
         .ocsp = Ocsp::OtherSerial,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("ocsp: the response does not name the certificate")},
        // A genuine "good" answer without a next update, made six years ago
        // and replayed (the certificate may have been revoked since): it does
        // not count, so the check stays incomplete.
        {.sName = "old OCSP answer without next update",
         .spec = spec("ocspold", 116, same),
         .ocsp = Ocsp::OldUndated,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("the response has no next update and was made more than "
                                      "24 hours ago")},
        // A CRL properly signed by another trusted CA says nothing about this
        // certificate.
        {.sName = "CRL of another CA",
         .spec = spec("crlotherca", 113, same),
         .sCAFile = "both.pem",
         .crl = Crl::OtherCA,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("Unable to verify revocation list signature")},
        // sslcrc: a check that cannot be completed is tolerated under ALLOW only.
        {.sName = "CRL service unreachable",
         .spec = spec("crldown", 114, same),
         .crl = Crl::Unreachable,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("Found error downloading revocation list")},
        {.sName = "oversized CRL",
         .spec = spec("crlhuge", 115, same),
         .crl = Crl::Oversized,
         .sBelow = kGood,
         .verifyCA = accepted(kGood),
         .verifyFull = accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
         .verifyFullRequire = refused("the response body is larger than 4194304 bytes")},
    };

    const std::string sRevokedCRL = certtest::crlDER(certtest::makeCRL(*s_root, 110));
    const std::string sGoodCRL = certtest::crlDER(certtest::makeCRL(*s_root, 9999));
    const std::string sOtherCRL = certtest::crlDER(certtest::makeCRL(*s_other, 9999));
    const Issued bystander = certtest::issue(localhostSpec("bystander", 199), s_root.get());
    for (MatrixCase& c : aCases) {
        SCOPED_TRACE(c.sName);
        const std::string sCRLPath = c.spec.sCRL;
        const std::string sOCSPPath = c.spec.sOCSP;
        c.spec.sCRL = c.crl == Crl::Unreachable ? "http://127.0.0.1:1/crl" : s_stub->url(sCRLPath);
        c.spec.sOCSP = s_stub->url(sOCSPPath);
        const Issued leaf = certtest::issue(c.spec, c.bSelfSigned ? nullptr : s_root.get());
        switch (c.crl) {
            case Crl::Good:
            case Crl::Unreachable:
                s_stub->setPath(sCRLPath, "200 OK", sGoodCRL);
                break;
            case Crl::Revoked:
                s_stub->setPath(sCRLPath, "200 OK", sRevokedCRL);
                break;
            case Crl::OtherCA:
                s_stub->setPath(sCRLPath, "200 OK", sOtherCRL);
                break;
            case Crl::Oversized:
                s_stub->setPath(sCRLPath, "200 OK",
                                std::string(kMaxRevocationResponseBytes + 1, '\x30'));
                break;
        }
        const Issued& answered = c.ocsp == Ocsp::OtherSerial ? bystander : leaf;
        const int nStatus =
            c.ocsp == Ocsp::Revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD;
        certtest::OcspSpec answer{.nStatus = nStatus};
        if (c.ocsp == Ocsp::OldUndated)
            answer = {.nThisUpdateSeconds = -6L * 365 * 24 * 3600, .bNextUpdate = false};
        s_stub->setPath(sOCSPPath, "200 OK",
                        certtest::ocspResponse(answered, *s_root, *s_root, answer));
        startServer(leaf);
        const std::map<std::string, std::string> base{{"host", c.sHost},
                                                      {"sslca", s_sDir + "/" + c.sCAFile}};
        auto with = [&](std::map<std::string, std::string> m) {
            m.insert(base.begin(), base.end());
            return m;
        };
        for (const char* sMode : {"REQUIRE", "PREFER"})
            expectOutcome(logOn(with({{"sslmode", sMode}})), accepted(c.sBelow), sMode);
        expectOutcome(logOn(with({{"sslmode", "VERIFY-CA"}})), c.verifyCA, "VERIFY-CA");
        expectOutcome(logOn(with({{"sslmode", "VERIFY-FULL"}})), c.verifyFull, "VERIFY-FULL");
        expectOutcome(logOn(with({{"sslmode", "VERIFY-FULL"}, {"sslcrc", "REQUIRE"}})),
                      c.verifyFullRequire, "VERIFY-FULL sslcrc=REQUIRE");
    }
}

// Connects within the cache's time to live share one CRL download.
TEST_F(TlsMatrix, CRLIsDownloadedOnceWithinItsTimeToLive) {
    certtest::CertSpec spec = localhostSpec("cached", 300);
    const std::string sCRLPath = spec.sCRL;
    spec.sCRL = s_stub->url(sCRLPath);
    spec.sOCSP = s_stub->url(spec.sOCSP);
    const Issued leaf = certtest::issue(spec, s_root.get());
    s_stub->setPath(sCRLPath, "200 OK", certtest::crlDER(certtest::makeCRL(*s_root, 9999)));
    s_stub->setPath("/ocsp/cached", "200 OK", certtest::ocspResponse(leaf, *s_root, *s_root));
    startServer(leaf);
    for (int i = 0; i < 3; ++i) {
        expectOutcome(logOn({{"sslmode", "VERIFY-FULL"}, {"sslca", s_sDir + "/root.pem"}}),
                      accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SA"), "VERIFY-FULL");
    }
    EXPECT_EQ(s_stub->requests(sCRLPath), 1);
    EXPECT_EQ(s_stub->requests("/ocsp/cached"), 3);  // OCSP answers are never kept
}

}  // namespace
