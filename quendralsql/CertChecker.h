// The driver's own judgement of the server certificate on a TLS connect
// attempt.
//
// TLS connections are opened with the TLS library's verification switched
// off; checkCert then builds the trust pools the connection parameters name
// (sslca, sslcapath, the system roots), checks each presented certificate's
// validity period, verifies every presented certificate on its own against
// each trust source, and matches the host parameter, the resolved host name
// and the peer address against the server certificate. It always writes the
// compact status text (28 characters, for example V,PA,DU,SR,CY,HY,RY,IY,FY,SA)
// that the session later sends after "CERT=" in its client attributes, and it
// rejects the attempt only at VERIFY-CA (CA verdict) and VERIFY-FULL (full
// verdict).
//
// installDriverServices() (StartupState.h) installs checkCert as the
// concurrent connect's certificate check when the library loads.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TlsConnection.h"
#include "platform/Transport.h"
#include "quendralsql/CRLCache.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/TrustFiles.h"

namespace quendralsql {

class quendralConnection;
class ConnectThread;

// The pool that stands for the platform's system trust store (CertPool,
// TrustFiles.h).
const CertPool& certpoolSystem();

// The certificates of the PEM files, each read as the sslca file is
// (TrustFiles.h), in list order, under the attempt's m_certCheckDeadline. An
// empty list gives no pool. A file that cannot be read, or that holds no
// certificate, puts "Unable to read PEM file <path>" on the attempt's m_err
// and gives no pool.
std::optional<CertPool> createCertPoolFromPEMFiles(quendralConnection& con, ConnectThread& thread,
                                                   const std::vector<std::string>& asPathNames);
// The certificates of the directory's "*.pem" files, read as the sslcapath
// files are. An empty text gives no pool; failures go to m_err.
std::optional<CertPool> createCertPoolFromPEMDirectory(quendralConnection& con,
                                                       ConnectThread& thread,
                                                       std::string_view sPEMDirectory);

using CertChain = std::vector<platform::X509Ptr>;

struct ServerCertProblems {
    std::vector<CertChain> verifiedChains;
    std::vector<Error> errs;
};

// Verifies every presented certificate separately as the leaf of a chain
// against the pool (no intermediates offered, any key usage, the current time,
// no host name). No pool: nothing and no problems.
ServerCertProblems getServerCertProblems(const CertPool* pCertPool,
                                         std::span<const platform::X509Ptr> certs);

using SystemClock = std::chrono::system_clock;

// The validity-period problem of the certificate at the given time, or none.
// Both bounds are inclusive.
MaybeError checkValidity(const X509* cert, SystemClock::time_point now = SystemClock::now());

// yyyy-mm-dd.hh:mm:ss.mmm in UTC (certificate times) or local time.
std::string formatCertTime(SystemClock::time_point t, bool bUTC);
// "<start> to <end>" in UTC, or "not available".
std::string formatDateRange(const X509* cert);

// An ASN.1 time as an instant; none when it is absent or unreadable.
std::optional<SystemClock::time_point> asn1TimeToPoint(const ASN1_TIME* t);
std::optional<SystemClock::time_point> certNotBefore(const X509* cert);
std::optional<SystemClock::time_point> certNotAfter(const X509* cert);

// The subject common name (the last CN attribute), or "" when there is none.
std::string certCommonName(const X509* cert);
// DNS-name SANs then IP-address SANs in their standard text forms; none when
// the certificate has neither.
std::optional<std::vector<std::string>> extractSANsFromCert(const X509* cert);

// A certificate name as a pattern: every non-word character escaped, then
// every escaped asterisk made "[^.]*" (a wildcard never spans a dot).
std::string convertHostNamePatternToRegexPattern(std::string_view s);
// Whole-name match ignoring case; a pattern that does not compile matches
// nothing.
bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern);

// The problems of matching the name against the certificate's CN and SANs;
// empty when it matches. A wildcard never matches an IP address.
std::vector<Error> getCertHostNameProblems(const quendralConnection& con, const X509* cert,
                                           std::string_view sTitle, std::string_view sHostName);

// The URIs of a distribution point name given in full (none for a name
// relative to the issuer); the URIs of the certificate's CRL distribution
// points, in certificate order; its OCSP responders' URIs.
std::vector<std::string> distributionPointURIs(const DIST_POINT_NAME* pName);
std::vector<std::string> crlDistributionPoints(const X509* cert);
std::vector<std::string> ocspResponders(const X509* cert);

// ---- revocation (CertCheckerRevocation.cpp) ------------------------------------------
//
// The revocation check runs at VERIFY-FULL only (every other level: good, no
// problems). The first verified chain whose CRL and OCSP checks both pass
// cleanly decides; a revocation is never tolerated; a check that could not be
// completed is tolerated under sslcrc ALLOW (the status letter is then "U")
// and ends the check under REQUIRE.
//
// Time: every CRL download and OCSP request of the check ends by the deadline
// given; none: kRevocationCheckLimit (CRLCache.h) from the start. The certificate check
// gives it revocationCheckEnd(): at most kRevocationCheckLimit, and at most
// half of what the connect attempt has left, so that the gateway upgrade and
// the logon keep the other half. Within a chain, when both checks will ask a
// server, the CRL check may use half of what is left and OCSP the rest, so
// that a stalled CRL server cannot hide the responder's answer; the
// distribution points the CRL check consults share its part equally. A
// download that its part cuts short, or that would start after it, is a check
// that could not be completed, and its problem names the server.
//
// CRLs: at most kMaxCRLDistributionPoints of the certificate's distribution
// points are consulted, in certificate order, until one gives a usable CRL;
// that one decides. A CRL is usable when it is signed by the certificate's
// issuer (a chain certificate, or one of sslca and sslcapath), is a complete
// CRL for the certificate (not a delta CRL; no critical extension, of the CRL
// or of an entry, that is not understood; not limited by its issuing
// distribution point to CA or end-entity certificates other than the
// certificate's kind, to attribute certificates, to some reasons, to another
// distribution point, nor an indirect CRL), and is current: its thisUpdate is
// not later than now (kRevocationClockSkew allowed) and its nextUpdate not
// earlier. When none is usable, each consulted point's problem is listed.
//
// OCSP: only an answer with HTTP status 200 is read. An answer counts only
// within its validity window (thisUpdate to nextUpdate, kRevocationClockSkew
// allowed either way); one without a nextUpdate counts only while its
// thisUpdate is at most kOCSPMaxAgeWithoutNextUpdate old. An answer that does
// not count is treated like no answer.
struct RevocationResult {
    bool bStatusGood = true;
    std::vector<Error> errs;
};
inline constexpr std::size_t kMaxCRLDistributionPoints = 4;
inline constexpr std::chrono::seconds kRevocationClockSkew{300};
inline constexpr std::chrono::hours kOCSPMaxAgeWithoutNextUpdate{24};

// The end of the revocation check of an attempt whose usability steps end at
// the deadline given (ConnectThread::m_certCheckDeadline; none: no bound).
platform::Clock::time_point revocationCheckEnd(platform::Deadline attemptDeadline);

// trust: the sslca and sslcapath certificates read for the attempt, which may
// have signed a CRL (none read: only the chain's CAs are tried).
RevocationResult checkRevocationStatus(quendralConnection& con,
                                       const std::vector<const CertChain*>& verifiedChains,
                                       platform::Deadline deadline = std::nullopt,
                                       const TrustPools& trust = {});
// Whether a chain certificate after the first, or a certificate of trust,
// issued the CRL.
MaybeError verifyRevocationListSignature(quendralConnection& con, X509_CRL* pCRL,
                                         const CertChain& chain, const TrustPools& trust);

// What checkCert reads from the attempt's TLS connection.
struct PeerTlsState {
    std::uint16_t m_uVersion = 0;
    std::uint16_t m_uCipherSuite = 0;
    std::string m_sCipherSuite;
    std::vector<platform::X509Ptr> m_aCerts;  // in the order the server sent them
    std::string m_sPeerHost;                  // host part of the remote address
};

// The certificate check of one attempt over an already captured TLS state.
void checkPresentedCertificates(quendralConnection& con, ConnectThread& thread,
                                const PeerTlsState& state);
// The certificate check the concurrent connect runs on every TLS attempt.
void checkCert(quendralConnection& con, ConnectThread& thread);

// The per-certificate DEBUG entry: a short summary (date range, validity,
// purpose, subject, CN, SANs) followed by formatCert.
std::string formatPeerCertificateSummary(const X509* cert, std::size_t i, std::size_t n);
std::string formatKeyUsage(const X509* cert);
std::string formatValidity(const X509* cert);
std::string formatSANs(const X509* cert);
// The field-by-field dump, every inner line starting with "  |  " and framed
// by two rule lines; "not available" for no certificate.
std::string formatCert(const X509* cert);
// "not present" for no items, else "[\n" + one "<prefix>  <item>\n" each + "<prefix>]".
std::string formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& aInput);
// The certificate's extensions as a block: identifier, " Critical", " Unhandled"
// (critical but not understood) and the value as a hex dump.
std::string formatExtensions(std::string_view sPrefix, const X509* cert);

// Installs checkCert in the concurrent connect (installDriverServices() does
// this at load time; harmless to call again).
void installCertificateCheck();

}  // namespace quendralsql
