// The revocation check of the server certificate (CertChecker.h): CRLs from
// the certificate's distribution points and its OCSP responder, each within
// its share of the attempt's time.
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "quendralsql/CRLCache.h"
#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/CurlLibrary.h"
#include "quendralsql/HttpClient.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/UtilFormat.h"
#include "quendralsql/X509Handles.h"

namespace quendralsql {

namespace {

// Whether the candidate issued the certificate: the names and key identifiers
// fit and the certificate's signature verifies with the candidate's key.
bool issuedCert(const X509* pCandidate, X509* pCert) {
    X509* pIssuer = const_cast<X509*>(pCandidate);
    if (X509_check_issued(pIssuer, pCert) != X509_V_OK)
        return false;
    EVP_PKEY* pKey = X509_get0_pubkey(pIssuer);
    const bool bOk = pKey != nullptr && X509_verify(pCert, pKey) == 1;
    ERR_clear_error();
    return bOk;
}

// Whether the candidate issued the CRL, and the CRL speaks for the
// certificate: the CRL names the certificate's issuer, the candidate is that
// issuer (it signed the certificate), it may sign CRLs, and the CRL's
// signature verifies with its key. A CRL of any other CA says nothing about
// the certificate, however well it is signed.
bool issuedCRL(const X509* pCandidate, X509_CRL* pCRL, X509* pCert) {
    X509* pIssuer = const_cast<X509*>(pCandidate);
    if (X509_NAME_cmp(X509_get_issuer_name(pCert), X509_CRL_get_issuer(pCRL)) != 0)
        return false;
    if (X509_NAME_cmp(X509_get_subject_name(pIssuer), X509_CRL_get_issuer(pCRL)) != 0)
        return false;
    if (!issuedCert(pIssuer, pCert))
        return false;
    if (X509_check_ca(pIssuer) == 0)
        return false;
    if ((X509_get_extension_flags(pIssuer) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(pIssuer) & KU_CRL_SIGN) == 0)
        return false;
    EVP_PKEY* pKey = X509_get0_pubkey(pIssuer);
    const bool bOk = pKey != nullptr && X509_CRL_verify(pCRL, pKey) == 1;
    ERR_clear_error();
    return bOk;
}

struct CheckStep {
    bool bPassed = true;
    std::vector<Error> errs;
};

// The time a download may still take before the end given, in whole
// milliseconds rounded down; zero or less once it has passed (the HTTP client
// then refuses to start).
std::chrono::milliseconds timeLeft(platform::Clock::time_point tEnd) {
    return std::chrono::floor<std::chrono::milliseconds>(tEnd - platform::Clock::now());
}

// The end of the first of nParts equal shares of the time left before tEnd.
platform::Clock::time_point firstShareEnd(platform::Clock::time_point tEnd, std::size_t nParts) {
    const auto now = platform::Clock::now();
    if (tEnd <= now || nParts <= 1)
        return tEnd;
    return now + (tEnd - now) / static_cast<long>(nParts);
}

std::string objectText(const ASN1_OBJECT* pObj) {
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, pObj, 1);
    return n > 0 ? std::string(buf,
                               std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1))
                 : std::string("?");
}

std::string serialText(const ASN1_INTEGER* pSerial) {
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(ASN1_INTEGER_to_BN(pSerial, nullptr), &BN_free);
    std::unique_ptr<char, OpenSslFree> p(bn ? BN_bn2dec(bn.get()) : nullptr);
    return p ? std::string(p.get()) : std::string("?");
}

// The first critical extension of the list that is none of the understood
// ones, as its object identifier; empty when there is none.
std::string unknownCriticalExtension(const STACK_OF(X509_EXTENSION) * pExts,
                                     std::initializer_list<int> anUnderstood) {
    for (int i = 0; i < sk_X509_EXTENSION_num(pExts); ++i) {
        const X509_EXTENSION* pExt = sk_X509_EXTENSION_value(pExts, i);
        if (X509_EXTENSION_get_critical(pExt) <= 0)
            continue;
        const int nNid = OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(pExt)));
        if (std::find(anUnderstood.begin(), anUnderstood.end(), nNid) == anUnderstood.end())
            return objectText(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(pExt)));
    }
    return {};
}

// Why the issuing distribution point keeps the CRL from speaking for the
// certificate; none when it does not (or the CRL has none).
std::optional<std::string> scopeProblem(X509_CRL* pCRL, X509* pCert,
                                        const std::vector<std::string>& asCertPoints) {
    int nCritical = -1;
    std::unique_ptr<ISSUING_DIST_POINT, void (*)(ISSUING_DIST_POINT*)> idp(
        static_cast<ISSUING_DIST_POINT*>(
            X509_CRL_get_ext_d2i(pCRL, NID_issuing_distribution_point, &nCritical, nullptr)),
        &ISSUING_DIST_POINT_free);
    if (!idp) {
        // -1: there is none; anything else: present, but twice or damaged.
        if (nCritical == -1)
            return std::nullopt;
        return "its issuing distribution point cannot be read";
    }
    if (idp->indirectCRL)
        return "it is an indirect CRL, which may list certificates of other issuers";
    if (idp->onlyattr)
        return "it covers only attribute certificates";
    if (idp->onlysomereasons)
        return "it covers only some revocation reasons";
    const bool bCA = X509_check_ca(pCert) != 0;
    if (idp->onlyCA && !bCA)
        return "it covers only CA certificates";
    if (idp->onlyuser && bCA)
        return "it covers only end-entity certificates";
    if (idp->distpoint) {
        if (idp->distpoint->type != 0)
            return "its distribution point is named relative to its issuer, which is not "
                   "supported";
        const std::vector<std::string> asNames = distributionPointURIs(idp->distpoint);
        const bool bMatch = std::any_of(asNames.begin(), asNames.end(), [&](const auto& s) {
            return std::find(asCertPoints.begin(), asCertPoints.end(), s) != asCertPoints.end();
        });
        if (!bMatch)
            return formatText("it is the CRL of another distribution point %v", listText(asNames));
    }
    return std::nullopt;
}

// Why the CRL cannot be taken as the complete and current list of the
// certificate's issuer (RFC 5280, 5.2 and 6.3); none when it can. The
// signature and the nextUpdate are checked elsewhere.
std::optional<std::string> crlUnusableReason(X509_CRL* pCRL, X509* pCert,
                                             const std::vector<std::string>& asCertPoints) {
    if (X509_CRL_get_ext_by_NID(pCRL, NID_delta_crl, -1) >= 0)
        return "it is a delta CRL, which lists only the changes since a base CRL";
    const std::string sCritical = unknownCriticalExtension(
        X509_CRL_get0_extensions(pCRL),
        {NID_issuing_distribution_point, NID_crl_number, NID_authority_key_identifier});
    if (!sCritical.empty())
        return formatText("it carries the critical extension %v, which is not understood",
                          sCritical);
    if (auto why = scopeProblem(pCRL, pCert, asCertPoints))
        return why;
    // The entries were put in order before the CRL was shared (CRLCache.h),
    // so they are only read here.
    const STACK_OF(X509_REVOKED)* pRevoked = X509_CRL_get_REVOKED(pCRL);
    for (int i = 0; i < sk_X509_REVOKED_num(pRevoked); ++i) {
        const X509_REVOKED* pEntry = sk_X509_REVOKED_value(pRevoked, i);
        const std::string sEntryCritical = unknownCriticalExtension(
            X509_REVOKED_get0_extensions(pEntry), {NID_crl_reason, NID_invalidity_date});
        if (!sEntryCritical.empty())
            return formatText(
                "its entry for serial %v carries the critical extension %v, which is not "
                "understood",
                serialText(X509_REVOKED_get0_serialNumber(pEntry)), sEntryCritical);
    }
    const auto thisUpdate = asn1TimeToPoint(X509_CRL_get0_lastUpdate(pCRL));
    if (!thisUpdate)
        return "its thisUpdate cannot be read";
    if (*thisUpdate > SystemClock::now() + kRevocationClockSkew)
        return formatText("its thisUpdate %v lies in the future",
                          formatCertTime(*thisUpdate, true));
    return std::nullopt;
}

// What one distribution point says: a usable CRL that lists the certificate
// or does not, or a problem.
struct PointResult {
    bool bUsable = false;
    bool bRevoked = false;
    MaybeError problem;
};

PointResult consultDistributionPoint(quendralConnection& con, const std::string& sURL,
                                     const CertChain& chain,
                                     const std::vector<std::string>& asCertPoints,
                                     platform::Clock::time_point tEnd, const TrustPools& trust) {
    X509* pCert = chain.front().get();
    Result<RevocationList> crl = downloadRevocationList(sURL, timeLeft(tEnd));
    if (!crl)
        return {false, false,
                con.makeDriverError(crl.error(), "Found error downloading revocation list")};
    if (MaybeError err = verifyRevocationListSignature(con, crl->get(), chain, trust))
        return {false, false,
                con.makeDriverError(err, "Unable to verify revocation list signature")};
    if (auto why = crlUnusableReason(crl->get(), pCert, asCertPoints))
        return {false, false,
                con.makeDriverError(Error(formatText("the CRL of %v: %v", sURL, *why)),
                                    "Revocation list cannot be used for the certificate")};
    // A CRL without a nextUpdate says nothing about any later time.
    const auto next = asn1TimeToPoint(X509_CRL_get0_nextUpdate(crl->get()));
    if (!next || *next < SystemClock::now()) {
        const std::string sWhy =
            next ? "its nextUpdate " + formatCertTime(*next, true) + " has passed"
                 : std::string("it has no nextUpdate");
        return {false, false,
                con.makeDriverError(Error(formatText("the CRL of %v: %v", sURL, sWhy)),
                                    "Revocation list is outdated")};
    }
    X509_REVOKED* pRevoked = nullptr;
    const bool bRevoked =
        X509_CRL_get0_by_serial(crl->get(), &pRevoked, X509_get0_serialNumber(pCert)) == 1;
    ERR_clear_error();
    if (bRevoked)
        return {true, true,
                con.makeDriverError(std::nullopt, "Certificate has been revoked by CRL")};
    return {true, false, std::nullopt};
}

CheckStep verifyCRL(quendralConnection& con, const CertChain& chain,
                    platform::Clock::time_point tEnd, const TrustPools& trust) {
    const ConParams& params = *con.m_params;
    const bool bSoft = params.m_bSSLCRCSoftFail;
    if (!params.M_bSSLCRL || chain.empty())
        return {};
    const std::vector<std::string> asURLs = crlDistributionPoints(chain.front().get());
    if (asURLs.empty())
        return {bSoft,
                {con.makeDriverError(std::nullopt,
                                     "Certificate does not specify CRL Distribution Point")}};
    const std::size_t nPoints = std::min(asURLs.size(), kMaxCRLDistributionPoints);
    if (asURLs.size() > nPoints)
        QSQL_DEBUG(&con,
                   "verifyCRL: the certificate names %v CRL distribution points; the first %v "
                   "are consulted",
                   asURLs.size(), nPoints);
    std::vector<Error> aProblems;
    for (std::size_t i = 0; i < nPoints; ++i) {
        PointResult point = consultDistributionPoint(con, asURLs[i], chain, asURLs,
                                                     firstShareEnd(tEnd, nPoints - i), trust);
        if (point.bRevoked)
            return {false, {*point.problem}};
        if (point.bUsable) {
            for (const Error& err : aProblems)
                QSQL_DEBUG(&con, "verifyCRL: passed over an earlier distribution point: %v", err);
            return {};
        }
        aProblems.push_back(*point.problem);
    }
    return {bSoft, std::move(aProblems)};
}

// POSTs the DER request; the answer with its status.
Result<HttpResponse> postOCSP(const std::string& sURL, const std::vector<unsigned char>& abyRequest,
                              std::chrono::milliseconds timeout, bool& bInBody) {
    HttpRequest request;
    request.m_sMethod = "POST";
    request.m_sURL = sURL;
    request.m_aasHeaders = {{"Content-Type", "application/ocsp-request"},
                            {"Accept", "application/ocsp-response"}};
    request.m_sBody.assign(
        std::string_view(reinterpret_cast<const char*>(abyRequest.data()), abyRequest.size()));
    HttpClientOptions options;
    options.m_timeout = timeout;
    options.m_uMaxBodyBytes = kMaxRevocationResponseBytes;
    return httpExchange(request, options, &bInBody);
}

// Whether the OCSP check of the chain will ask a responder.
bool ocspWillAsk(const ConParams& params, const CertChain& chain) {
    return params.M_bSSLOCSP && chain.size() >= 2 && !ocspResponders(chain.front().get()).empty();
}

CheckStep verifyOCSP(quendralConnection& con, const CertChain& chain,
                     platform::Clock::time_point tEnd) {
    const ConParams& params = *con.m_params;
    const bool bSoft = params.m_bSSLCRCSoftFail;
    if (!params.M_bSSLOCSP || chain.empty())
        return {};
    auto soft = [&](const MaybeError& cause, std::string_view sMessage) {
        return CheckStep{bSoft, {con.makeDriverError(cause, "%v", sMessage)}};
    };
    X509* pCert = chain.front().get();
    const std::vector<std::string> asURLs = ocspResponders(pCert);
    if (asURLs.empty())
        return soft(std::nullopt, "Certificate does not specify OCSP responder");
    // A chain of one certificate (a trust anchor itself) has no issuer to ask about.
    if (chain.size() < 2)
        return soft(Error("x509: the certificate's issuer is not available"),
                    "Could not create OCSP request");
    X509* pIssuer = chain[1].get();
    const std::string& sURL = asURLs.front();

    std::unique_ptr<OCSP_REQUEST, void (*)(OCSP_REQUEST*)> req(OCSP_REQUEST_new(),
                                                               &OCSP_REQUEST_free);
    // The request owns the identifier once it is added; the answer is looked
    // up with it afterwards.
    std::unique_ptr<OCSP_CERTID, void (*)(OCSP_CERTID*)> id(
        OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer), &OCSP_CERTID_free);
    OCSP_CERTID* pId = id.get();
    if (!req || !id || !OCSP_request_add0_id(req.get(), pId)) {
        ERR_clear_error();
        return soft(Error("ocsp: unable to build the request"), "Could not create OCSP request");
    }
    (void)id.release();
    unsigned char* pDer = nullptr;
    const int nDer = i2d_OCSP_REQUEST(req.get(), &pDer);
    if (nDer <= 0)
        return soft(Error("ocsp: unable to encode the request"), "Could not create OCSP request");
    std::vector<unsigned char> abyRequest(pDer, pDer + nDer);
    OPENSSL_free(pDer);

    auto bURL = curlAcceptsURL(sURL);
    if (!bURL)
        return soft(bURL.error(), "Could not parse OCSP responder URL");
    if (!*bURL)
        return soft(Error("parse " + sURL + ": invalid URL"), "Could not parse OCSP responder URL");

    bool bInBody = false;
    Result<HttpResponse> answer = postOCSP(sURL, abyRequest, timeLeft(tEnd), bInBody);
    if (!answer)
        return soft(answer.error(),
                    bInBody ? "Could not read OCSP response" : "OCSP request failed");
    // An error page, or any other answer than 200, is no OCSP answer.
    if (answer->m_nStatus != kHttpStatusOK)
        return soft(Error(formatText("Post %q: the responder answered %q; only an answer with "
                                     "status 200 is read",
                                     sURL, answer->m_sStatusText)),
                    "OCSP request failed");
    const auto& abyBody = answer->m_abyBody;

    const unsigned char* p = abyBody.data();
    std::unique_ptr<OCSP_RESPONSE, void (*)(OCSP_RESPONSE*)> resp(
        d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(abyBody.size())), &OCSP_RESPONSE_free);
    auto parseFailure = [&](const std::string& sWhy) {
        ERR_clear_error();
        return soft(Error("ocsp: " + sWhy), "Could not parse OCSP response");
    };
    if (!resp)
        return parseFailure("malformed response");
    if (OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        return parseFailure(OCSP_response_status_str(OCSP_response_status(resp.get())));
    std::unique_ptr<OCSP_BASICRESP, void (*)(OCSP_BASICRESP*)> basic(
        OCSP_response_get1_basic(resp.get()), &OCSP_BASICRESP_free);
    if (!basic)
        return parseFailure("no basic response");
    if (OCSP_resp_count(basic.get()) != 1)
        return parseFailure("the response must carry exactly one certificate status");
    // The issuer signs the answer itself, or a responder certificate that the
    // issuer signed and that carries the OCSP-signing usage does; no other
    // signer is trusted.
    std::unique_ptr<X509_STORE, X509StoreDeleter> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), pIssuer);
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    STACK_OF(X509)* pIssuers = sk_X509_new_null();
    sk_X509_push(pIssuers, pIssuer);
    const int nVerified = OCSP_basic_verify(basic.get(), pIssuers, store.get(), 0);
    sk_X509_free(pIssuers);
    if (nVerified != 1)
        return parseFailure("the response's signature does not verify");
    // The answer counts only for the certificate it names (a signed answer
    // about another certificate of the same CA can be replayed by anyone) and
    // only within its validity window (some clock skew allowed).
    int nStatus = -1;
    ASN1_GENERALIZEDTIME* pThisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* pNextUpdate = nullptr;
    if (OCSP_resp_find_status(basic.get(), pId, &nStatus, nullptr, nullptr, &pThisUpdate,
                              &pNextUpdate) != 1)
        return parseFailure("the response does not name the certificate");
    const long nSkewSeconds = static_cast<long>(kRevocationClockSkew.count());
    if (OCSP_check_validity(pThisUpdate, pNextUpdate, nSkewSeconds, -1) != 1)
        return parseFailure("the response is outside its validity period");
    // Without a nextUpdate an answer says nothing about any later time: it
    // counts only while it is fresh, or a "good" answer recorded once could be
    // replayed for ever after the certificate is revoked.
    const long nMaxAgeSeconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(kOCSPMaxAgeWithoutNextUpdate).count());
    if (pNextUpdate == nullptr &&
        OCSP_check_validity(pThisUpdate, nullptr, nSkewSeconds, nMaxAgeSeconds) != 1)
        return parseFailure(
            formatText("the response has no next update and was made more than %v hours ago",
                       kOCSPMaxAgeWithoutNextUpdate.count()));
    ERR_clear_error();
    if (nStatus == V_OCSP_CERTSTATUS_GOOD)
        return {};
    if (nStatus == V_OCSP_CERTSTATUS_REVOKED)
        return {false, {con.makeDriverError(std::nullopt, "Certificate has been revoked by OCSP")}};
    return soft(std::nullopt, "OCSP Status Unknown");
}

}  // namespace

platform::Clock::time_point revocationCheckEnd(platform::Deadline attemptDeadline) {
    const auto now = platform::Clock::now();
    auto tEnd = now + kRevocationCheckLimit;
    if (attemptDeadline)
        tEnd = std::min(tEnd, firstShareEnd(*attemptDeadline, 2));
    return tEnd;
}

MaybeError verifyRevocationListSignature(quendralConnection& con, X509_CRL* pCRL,
                                         const CertChain& chain, const TrustPools& trust) {
    if (chain.empty())
        return con.makeDriverError(std::nullopt, "Unable to verify revocation list signature");
    X509* pCert = chain.front().get();
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (issuedCRL(chain[i].get(), pCRL, pCert))
            return std::nullopt;
    }
    for (const X509* pCandidate : trust.certificates()) {
        if (issuedCRL(pCandidate, pCRL, pCert))
            return std::nullopt;
    }
    return con.makeDriverError(std::nullopt, "Unable to verify revocation list signature");
}

RevocationResult checkRevocationStatus(quendralConnection& con,
                                       const std::vector<const CertChain*>& verifiedChains,
                                       platform::Deadline deadline, const TrustPools& trust) {
    const ConParams& params = *con.m_params;
    if (params.m_nSSLModeLevel != kSSLVerifyFull)
        return {true, {}};
    const bool bSoft = params.m_bSSLCRCSoftFail;
    QSQL_DEBUG(&con, "checkRevocationStatus: CRL=%v OCSP=%v SoftFail=%v", params.M_bSSLCRL,
               params.M_bSSLOCSP, bSoft ? "ALLOW" : "REQUIRE");
    if (verifiedChains.empty())
        return {bSoft,
                {con.makeDriverError(std::nullopt,
                                     "Cannot check certificate revocation status "
                                     "because server certificate is missing")}};
    // One end for every download of the check, however many chains,
    // distribution points and responders there are.
    const platform::Clock::time_point tEnd =
        deadline.value_or(platform::Clock::now() + kRevocationCheckLimit);
    QSQL_DEBUG(&con, "checkRevocationStatus: %v ms left for the downloads",
               std::max<long long>(0, timeLeft(tEnd).count()));
    RevocationResult result;
    for (const CertChain* pChain : verifiedChains) {
        // When both checks ask a server, the CRL check leaves the responder
        // at least half of the time.
        const auto tCRLEnd = ocspWillAsk(params, *pChain) ? firstShareEnd(tEnd, 2) : tEnd;
        CheckStep crl = verifyCRL(con, *pChain, tCRLEnd, trust);
        result.errs.insert(result.errs.end(), crl.errs.begin(), crl.errs.end());
        if (!crl.bPassed)
            return {false, std::move(result.errs)};
        CheckStep ocsp = verifyOCSP(con, *pChain, tEnd);
        result.errs.insert(result.errs.end(), ocsp.errs.begin(), ocsp.errs.end());
        if (!ocsp.bPassed)
            return {false, std::move(result.errs)};
        if (crl.errs.empty() && ocsp.errs.empty())
            return {true, std::move(result.errs)};
    }
    for (std::size_t i = 0; i < result.errs.size(); ++i)
        QSQL_DEBUG(&con, "checkRevocationStatus %vfailure %v of %v: %v",
                   bSoft ? "ignored soft " : "", i + 1, result.errs.size(), result.errs[i]);
    result.bStatusGood = bSoft;
    return result;
}

}  // namespace quendralsql
