/*
 * Judges the certificates a TLS server presented and records the outcome on the connecting thread:
 * a status text and, in the two verifying modes, an error that rejects the connection. checkCert
 * gathers the socket's TLS state; checkPresentedCertificates loads the trust pools, verifies
 * against CA file, CA directory and system store, has the verified chains checked for revocation
 * and compares names. An empty problem list means success, but an absent pool gives one too, so
 * the pool must be tested beside it. Pool loading reports failure through thread.m_err, to be read
 * before the pools are used. formatPeerCertificateSummary and formatCert write the debug text.
 */
#include "quendralsql/CertChecker.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "quendralsql/ConParams.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/Gateway.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/X509Handles.h"

namespace quendralsql {

namespace {

// Lets unique_ptr own the OpenSSL context, so that a continue or return in the verification loop
// cannot leak it.
struct X509StoreCtxDeleter {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
// Frees the list together with the names in it, so a pointer taken from the list must not outlive
// its owner.
struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// Gives an empty string both for a null input and for a failed conversion; callers cannot tell
// these from an empty value. OpenSSL allocates the output buffer, which is why it is copied and
// then released here. The copy uses the returned length, so a zero byte inside the value is kept
// and does not cut the text short.
std::string asn1StringToUTF8(const ASN1_STRING* p) {
    if (p == nullptr)
        return {};
    unsigned char* pOut = nullptr;
    int n = ASN1_STRING_to_UTF8(&pOut, p);
    if (n < 0)
        return {};
    std::string s(reinterpret_cast<const char*>(pOut), static_cast<std::size_t>(n));
    OPENSSL_free(pOut);
    return s;
}

std::string ipText(const ASN1_OCTET_STRING* p) {
    char buf[INET6_ADDRSTRLEN] = {};
    const int n = ASN1_STRING_length(p);
    const unsigned char* d = ASN1_STRING_get0_data(p);
    if (n == 4 && inet_ntop(AF_INET, d, buf, sizeof buf) != nullptr)
        return buf;
    if (n == 16 && inet_ntop(AF_INET6, d, buf, sizeof buf) != nullptr)
        return buf;
    // Not an address: its bytes in hexadecimal, so that it matches nothing.
    std::string s = "?";
    for (int i = 0; i < n; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", d[i]);
        s += hex;
    }
    return s;
}

bool isIPAddress(std::string_view s) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    // The 16-byte buffer holds either address kind; its content is not used, since the question is
    // just whether the text parses.
    std::string sz(s);
    unsigned char buf[16];
    return inet_pton(AF_INET, sz.c_str(), buf) == 1 || inet_pton(AF_INET6, sz.c_str(), buf) == 1;
}

// The verifier's reason in the form the problem lists show.
std::string verifyErrorText(int nErr) {
    // Five different codes share one text because they come to the same thing for the user: no
    // path to a trusted certificate was found. The two date codes share a prefix with
    // checkValidity and keep OpenSSL's own words after it, to tell expired from not yet valid.
    switch (nErr) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "x509: certificate signed by unknown authority";
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return std::string("x509: certificate has expired or is not yet valid: ") +
                   X509_verify_cert_error_string(nErr);
        default:
            return std::string("x509: ") + X509_verify_cert_error_string(nErr);
    }
}

// Text for the debug log; an empty list reads as acceptance. The caller must therefore handle an
// absent pool itself before asking for this text.
std::string problemsText(const std::vector<Error>& a) {
    if (a.empty())
        return "accepted certificate";
    std::vector<std::string> as;
    for (const Error& e : a)
        as.push_back(e.text());
    return formatText("found %v certificate problem(s): %v", a.size(), listText(as));
}

// The pool is tested first because a missing pool also comes with an empty problem list, which
// would otherwise give 'A'. So no pool is 'U', a pool without problems is 'A' and a pool with at
// least one problem is 'R'.
char sourceLetter(const std::optional<CertPool>& pool, const ServerCertProblems& p) {
    if (!pool)
        return 'U';
    return p.errs.empty() ? 'A' : 'R';
}

}  // namespace

// ---- trust pools ---------------------------------------------------------------------

const CertPool& certpoolSystem() {
    // The certificate list stays empty: the flag makes getServerCertProblems load OpenSSL's
    // default locations instead. The static is built once, on first call, and the reference stays
    // good afterwards.
    static const CertPool s_pool{{}, true};
    return s_pool;
}

// Merges the certificates of the named files into one pool. An empty result has two meanings, no
// file named or a failed read, and thread.m_err tells them apart, so the caller must look at it.
// One failing file discards what earlier files gave.
std::optional<CertPool> createCertPoolFromPEMFiles(quendralConnection& con, ConnectThread& thread,
                                                   const std::vector<std::string>& asPathNames) {
    if (asPathNames.empty())
        return std::nullopt;
    CertPool pool;
    for (const std::string& sPath : asPathNames) {
        auto read = readCAFilePool(con, sPath, thread.m_certCheckDeadline);
        if (!read) {
            thread.m_err = read.error();
            return std::nullopt;
        }
        // The certificates are moved out of the pool just read, which is local to this pass, so
        // their ownership passes to the merged pool.
        for (auto& cert : (*read)->m_aCerts)
            pool.m_aCerts.push_back(std::move(cert));
    }
    return pool;
}

std::optional<CertPool> createCertPoolFromPEMDirectory(quendralConnection& con,
                                                       ConnectThread& thread,
                                                       std::string_view sPEMDirectory) {
    // An empty directory name is not filtered here, unlike the empty list in
    // createCertPoolFromPEMFiles; readCAPathPool decides what it yields. The deadline is the
    // thread's own, shared with the file reads before it.
    auto read = readCAPathPool(con, std::string(sPEMDirectory), thread.m_certCheckDeadline);
    if (!read) {
        thread.m_err = read.error();
        return std::nullopt;
    }
    // Moves the result out, including the case that the read succeeded but there is no pool.
    return std::move(*read);
}

// ---- chain verification --------------------------------------------------------------

ServerCertProblems getServerCertProblems(const CertPool* pCertPool,
                                         std::span<const platform::X509Ptr> certs) {
    // A null pool returns no problems and no chains, meaning "not asked", not "accepted".
    // Otherwise the presented certificates are verified one by one, and a single failure leaves an
    // entry in errs while chains of the others are still collected. Both lists can thus be filled
    // in one result.
    ServerCertProblems result;
    if (pCertPool == nullptr)
        return result;
    // Nothing presented verifies nothing: such a source is never clean.
    if (certs.empty()) {
        result.errs.emplace_back("x509: no certificate was presented");
        return result;
    }
    std::unique_ptr<X509_STORE, X509StoreDeleter> store(X509_STORE_new());
    if (!store) {
        result.errs.emplace_back("x509: unable to create a certificate store");
        return result;
    }
    // A pool of its own is given to each verification as a list of trusted
    // certificates, searched in order: a store would cost time quadratic in the
    // pool's size to fill (seconds for the largest trust file).
    std::unique_ptr<STACK_OF(X509), X509StackShallowDeleter> trusted;
    // The system pool goes through the store's default lookup; a given pool goes through the
    // trusted stack and leaves the store without certificates, holding just the flags.
    if (pCertPool->m_bSystem) {
        X509_STORE_set_default_paths(store.get());
    } else {
        // Space for the whole pool is reserved at once, so the pushes below need no further
        // allocation. The stack borrows the certificates: its deleter is the shallow one, and the
        // pool keeps ownership and must outlive it.
        trusted.reset(sk_X509_new_reserve(nullptr, static_cast<int>(pCertPool->m_aCerts.size())));
        if (!trusted) {
            result.errs.emplace_back("x509: unable to create a certificate store");
            return result;
        }
        for (const auto& cert : pCertPool->m_aCerts)
            sk_X509_push(trusted.get(), cert.get());
        // Every certificate of the pool is a trust anchor, also an intermediate.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    }
    for (const auto& cert : certs) {
        // A fresh context per certificate, declared inside the loop so that it is freed before the
        // store and trusted stack it points to.
        std::unique_ptr<X509_STORE_CTX, X509StoreCtxDeleter> ctx(X509_STORE_CTX_new());
        // The last argument is null, so the other presented certificates are not offered as
        // intermediates: the chain has to be built from the trusted side alone. A setup failure
        // counts as a problem of this source, then the loop goes on with the next certificate.
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
            result.errs.emplace_back("x509: unable to set up certificate verification");
            continue;
        }
        // This replaces lookup in the store and takes no ownership. It has to come after the init
        // call, which resets the context, and before the verification.
        if (trusted)
            X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());
        if (X509_verify_cert(ctx.get()) == 1) {
            // get1 hands out a new stack with an added reference per certificate. The chain
            // elements take over those references, so the stack alone is freed afterwards; a deep
            // free would release them twice.
            STACK_OF(X509)* pChain = X509_STORE_CTX_get1_chain(ctx.get());
            CertChain chain;
            for (int i = 0; i < sk_X509_num(pChain); ++i)
                chain.emplace_back(sk_X509_value(pChain, i));  // takes the reference get1 gave
            sk_X509_free(pChain);
            result.verifiedChains.push_back(std::move(chain));
        } else {
            // The reason is read from the context while it is alive; it belongs to this
            // verification and not to the thread's error queue.
            result.errs.emplace_back(verifyErrorText(X509_STORE_CTX_get_error(ctx.get())));
        }
    }
    // OpenSSL's error queue belongs to the thread. Entries left by failed verifications could be
    // taken for an error of a later TLS call on the same thread.
    ERR_clear_error();
    return result;
}

// ---- validity -------------------------------------------------------------------------

std::optional<SystemClock::time_point> asn1TimeToPoint(const ASN1_TIME* t) {
    // The null test matters: ASN1_TIME_to_tm takes a null pointer to mean the current time, so a
    // missing date would look like a valid one.
    if (t == nullptr)
        return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1)
        return std::nullopt;
    // The broken-down time is in UTC, so timegm is used; mktime would shift it by the local zone's
    // offset.
    return SystemClock::from_time_t(timegm(&tm));
}

// Empty for a null certificate as well as for a date that cannot be read, so callers need one test
// for both.
std::optional<SystemClock::time_point> certNotBefore(const X509* cert) {
    return cert ? asn1TimeToPoint(X509_get0_notBefore(cert)) : std::nullopt;
}
std::optional<SystemClock::time_point> certNotAfter(const X509* cert) {
    return cert ? asn1TimeToPoint(X509_get0_notAfter(cert)) : std::nullopt;
}

std::string formatCertTime(SystemClock::time_point t, bool bUTC) {
    // Floor keeps the milliseconds in 0 to 999 for times before 1970 too. One millisecond before
    // the epoch gives -1 ms and -1 s, so the rest is 999 and the UTC text is
    // "1969-12-31.23:59:59.999"; truncation would give 0 s and a rest of -1.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // The reentrant forms fill the local tm, because the plain ones share a static buffer between
    // threads.
    if (bUTC)
        gmtime_r(&tt, &tm);
    else
        localtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((ms - secs).count()));
    return buf;
}

// Both ends are written in UTC. If one of them cannot be read, the range as a whole is "not
// available".
std::string formatDateRange(const X509* cert) {
    auto from = certNotBefore(cert);
    auto to = certNotAfter(cert);
    if (!cert || !from || !to)
        return "not available";
    return formatCertTime(*from, true) + " to " + formatCertTime(*to, true);
}

// Returns no error when the time lies in the period, with both ends included. The ends have whole
// seconds while now can be finer: with an end of 12:00:00, a time of 12:00:00.000 passes and
// 12:00:00.500 is already expired. The messages give the current time in local time and the range
// in UTC.
MaybeError checkValidity(const X509* cert, SystemClock::time_point now) {
    auto from = certNotBefore(cert);
    auto to = certNotAfter(cert);
    const std::string sPrefix = "x509: certificate has expired or is not yet valid: ";
    // Unreadable dates cannot be shown to be inside the period.
    if (!cert || !from || !to)
        return Error(sPrefix + "Certificate validity period is not available");
    if (now < *from)
        return Error(sPrefix + formatText("Certificate is not valid yet because the current time "
                                          "%v is before the certificate date range %v",
                                          formatCertTime(now, false), formatDateRange(cert)));
    if (now > *to)
        return Error(sPrefix + formatText("Certificate is expired because the current time %v is "
                                          "after the certificate date range %v",
                                          formatCertTime(now, false), formatDateRange(cert)));
    return std::nullopt;
}

// ---- names ---------------------------------------------------------------------------

std::string certCommonName(const X509* cert) {
    if (!cert)
        return {};
    const X509_NAME* pName = X509_get_subject_name(cert);
    // A subject may hold several common names; the loop walks through them and keeps the last. The
    // search starts after the index it is given, so -1 starts at the first entry and passing i
    // moves on. For CN=a followed by CN=b the result is "b".
    int nLast = -1;
    for (int i = X509_NAME_get_index_by_NID(pName, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(pName, NID_commonName, i))
        nLast = i;
    if (nLast < 0)
        return {};
    return asn1StringToUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, nLast)));
}

// Returns the DNS names in certificate order, followed by the IP addresses as text. Empty when the
// extension is absent or cannot be decoded, and also when it holds other kinds alone, such as
// e-mail addresses; the result, when present, has at least one name.
std::optional<std::vector<std::string>> extractSANsFromCert(const X509* cert) {
    if (!cert)
        return std::nullopt;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names)
        return std::nullopt;
    std::vector<std::string> asDNS, asIP;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
        if (g->type == GEN_DNS) {
            const ASN1_IA5STRING* p = g->d.dNSName;
            // The bytes are taken by length and not as a C string, so a name with a zero byte
            // inside is kept whole and cannot pass for its shorter beginning.
            asDNS.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(p)),
                               static_cast<std::size_t>(ASN1_STRING_length(p)));
        } else if (g->type == GEN_IPADD) {
            asIP.push_back(ipText(g->d.iPAddress));
        }
    }
    if (asDNS.empty() && asIP.empty())
        return std::nullopt;
    asDNS.insert(asDNS.end(), asIP.begin(), asIP.end());
    return asDNS;
}

std::string convertHostNamePatternToRegexPattern(std::string_view s) {
    std::string sPattern(s);
    // The order of the two steps counts. Escaping comes first, so that a dot in the name matches
    // just a dot; the escaped asterisk is then turned into "[^.]*". In the other order the
    // brackets of the inserted expression would be escaped too. "*.db.test" becomes
    // "[^.]*\.db\.test", which matches "a.db.test" but not "a.b.db.test".
    RE2::GlobalReplace(&sPattern, regexNonAlphaNumeric(), R"(\\\0)");
    RE2::GlobalReplace(&sPattern, regexBackslashAsterisk(), "[^.]*");
    return sPattern;
}

bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern) {
    RE2::Options options;
    // The pattern comes from a certificate, so a bad one is an ordinary non-match and not
    // something for RE2 to log.
    options.set_log_errors(false);
    RE2 re("(?i)^" + std::string(sPattern) + "$", options);
    if (!re.ok())
        return false;
    // FullMatch requires the whole name to match, so a pattern for "db.test" does not accept
    // "db.test.other".
    return RE2::FullMatch(s, re);
}

// An empty result means the name matched. One match is enough, from the subject's common name or
// from an alternative name, and the common name counts even when alternative names exist. Missing
// input gives one entry per missing item; a plain mismatch gives two, one for the common name and
// one for the alternative names.
std::vector<Error> getCertHostNameProblems(const quendralConnection& con, const X509* cert,
                                           std::string_view sTitle, std::string_view sHostName) {
    std::vector<Error> errs;
    if (!cert)
        errs.emplace_back("Peer certificate is not available to match Subject CN or SANs");
    if (sHostName.empty())
        errs.emplace_back(std::string(sTitle) + " is not available to match Subject CN or SANs");
    if (!errs.empty())
        return errs;

    // A wildcard stands for part of a DNS label; an address is no DNS name.
    const bool bIPAddress = isIPAddress(sHostName);
    auto matches = [&](const std::string& sName) {
        if (bIPAddress && sName.find('*') != std::string::npos)
            return false;
        return matchesPatternIgnoreCase(sHostName, convertHostNamePatternToRegexPattern(sName));
    };

    const std::string sCN = certCommonName(cert);
    // The empty test keeps a missing common name apart from a mismatch; the two get different
    // messages below.
    const bool bCNMatches = !sCN.empty() && matches(sCN);
    QSQL_DEBUG(&con, "%v %v %v Subject CN%v", sTitle, sHostName,
               bCNMatches ? "matches" : "does not match", sCN.empty() ? "" : " " + sCN);

    const auto asSANs = extractSANsFromCert(cert);
    std::vector<std::string> asKept;
    // value_or turns the absent list into an empty one; the temporary it returns lives until the
    // loop ends.
    for (const std::string& sSAN : asSANs.value_or(std::vector<std::string>{})) {
        // What is kept is the converted expression and not the name itself, so the debug line
        // shows the pattern that was actually compared.
        if (matches(sSAN))
            asKept.push_back(convertHostNamePatternToRegexPattern(sSAN));
    }
    if (asKept.empty())
        QSQL_DEBUG(&con, "%v %v does not match any SANs", sTitle, sHostName);
    else
        QSQL_DEBUG(&con, "%v %v matches SANs %v", sTitle, sHostName, listText(asKept));

    // The debug lines above are written for a match too; from here on, only a failure adds
    // entries.
    if (bCNMatches || !asKept.empty())
        return errs;
    if (sCN.empty())
        errs.emplace_back(formatText("%v %v cannnot match missing Subject CN", sTitle, sHostName));
    else
        errs.emplace_back(formatText("%v %v does not match Subject CN %v", sTitle, sHostName, sCN));
    errs.emplace_back(formatText("%v %v does not match any SANs from certificate: %v", sTitle,
                                 sHostName, listText(asSANs.value_or(std::vector<std::string>{}))));
    return errs;
}

// ---- DEBUG summary of a presented certificate -------------------------------------------

std::string formatKeyUsage(const X509* cert) {
    if (!cert)
        return "not available";
    // The position in the table is the bit number in the key usage extension, so the entries must
    // stay in this order and the loop bound must equal their number.
    static constexpr const char* s_asNames[] = {
        "DigitalSignature(0)", "ContentCommitment(1)", "KeyEncipherment(2)",
        "DataEncipherment(3)", "KeyAgreement(4)",      "CertSign(5)",
        "CRLSign(6)",          "EncipherOnly(7)",      "DecipherOnly(8)"};
    std::unique_ptr<ASN1_BIT_STRING, void (*)(ASN1_BIT_STRING*)> bits(
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)),
        &ASN1_BIT_STRING_free);
    std::string s;
    // The test of bits in the condition covers an absent extension: the loop does not run and the
    // text is "not present". An extension with none of the nine bits set reads the same.
    for (int i = 0; bits && i < 9; ++i) {
        if (ASN1_BIT_STRING_get_bit(bits.get(), i)) {
            if (!s.empty())
                s += ", ";
            s += s_asNames[i];
        }
    }
    return s.empty() ? "not present" : s;
}

std::string formatValidity(const X509* cert) {
    if (!cert)
        return "validity is not available";
    // Uses the default time argument of checkValidity. The result continues a sentence that starts
    // with "Certificate", as formatPeerCertificateSummary writes it.
    MaybeError err = checkValidity(cert);
    return err ? "is invalid due to " + err->text() : "is valid";
}

std::string formatSANs(const X509* cert) {
    if (!cert)
        return "not available";
    auto as = extractSANsFromCert(cert);
    // An absent list includes the case of an extension without DNS names and addresses; formatCert
    // is where e-mail addresses and URIs are shown.
    if (!as)
        return "not present";
    std::string s;
    for (std::size_t i = 0; i < as->size(); ++i)
        s += (i > 0 ? ", " : "") + (*as)[i];
    return s;
}

namespace {

std::string subjectRFC2253(const X509* cert) {
    if (!cert)
        return "not available";
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    // Clearing the ESC_MSB flag leaves non-ASCII characters as they are in the name, where the
    // plain RFC2253 flags would write their bytes as backslash escapes.
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "not available";
    char* p = nullptr;
    // The data pointer leads into the BIO's own buffer, which has no terminator and goes away with
    // the BIO; hence the copy by length. A negative length is taken as zero.
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<std::size_t>(std::max(0L, n)));
}

}  // namespace

// i counts from 1, and 1 stands for the server's own certificate, the first one presented. A null
// certificate is allowed: the parts used here each have a text for it.
std::string formatPeerCertificateSummary(const X509* cert, std::size_t i, std::size_t n) {
    std::string s = formatText("state.PeerCertificates %v of %v", i, n);
    if (i == 1)
        s += " which is the peer certificate";
    s += "\n  Certificate date range is " + formatDateRange(cert);
    s += "\n  Certificate " + formatValidity(cert);
    s += "\n  Certificate purpose is " + formatKeyUsage(cert);
    s += "\n  Subject Distinguished Name (DN) is " + subjectRFC2253(cert);
    s += "\n  Subject Common Name (CN) is " + (cert ? certCommonName(cert) : "not available");
    s += "\n  Subject Alternative Names (SANs) are " + formatSANs(cert);
    s += "\n" + formatCert(cert);
    return s;
}

// ---- the field-by-field dump ------------------------------------------------------------

namespace {

// Left margin of the dump. Nested values get it passed as their prefix, since they write their
// later lines themselves.
constexpr std::string_view kDumpPrefix = "  |  ";

std::string hexBytes(const unsigned char* p, std::size_t n) {
    std::string s;
    // Two digits and the terminator for one byte; %02x keeps the leading zero, so 0a stays "0a"
    // and the text has exactly twice as many characters as there are bytes.
    char hex[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        s += hex;
    }
    return s;
}

// A null value gives "not present", while a present but empty one gives an empty text.
std::string hexOrNotPresent(const ASN1_OCTET_STRING* p) {
    if (p == nullptr)
        return "not present";
    return hexBytes(ASN1_STRING_get0_data(p), static_cast<std::size_t>(ASN1_STRING_length(p)));
}

// Takes the name itself, so that it serves subject and issuer alike. The escape flags are those of
// subjectRFC2253, which keeps names in the summary and in the dump the same.
std::string nameRFC2253(const X509_NAME* pName) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || pName == nullptr ||
        X509_NAME_print_ex(bio.get(), pName, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "not available";
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<std::size_t>(std::max(0L, n)));
}

std::string dumpTime(const ASN1_TIME* t) {
    auto tp = asn1TimeToPoint(t);
    if (!tp)
        return "not available";
    // Converted back to calendar fields so that strftime can add the weekday. The fixed "UTC" in
    // the format holds because gmtime_r is used: the epoch reads "Thu Jan 01 00:00:00 UTC 1970".
    const std::time_t tt = SystemClock::to_time_t(*tp);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm);
    return buf;
}

std::string objText(const ASN1_OBJECT* pObj) {
    char buf[256];
    // The last argument asks for the dotted number even where OpenSSL knows a name. The return
    // value is the full length of the text, which may exceed the buffer, so it is limited to the
    // 255 characters that can have been written.
    const int n = OBJ_obj2txt(buf, sizeof buf, pObj, 1);
    return n > 0 ? std::string(buf,
                               std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1))
                 : std::string();
}

std::string bnDecimal(const BIGNUM* bn) {
    if (bn == nullptr)
        return "0";
    // BN_bn2dec allocates the text, so it needs the OpenSSL deleter; a failed conversion falls
    // back to "0", as a null number does.
    std::unique_ptr<char, OpenSslFree> p(BN_bn2dec(bn));
    return p ? std::string(p.get()) : std::string("0");
}

std::string publicKeyAlgorithm(EVP_PKEY* pKey) {
    // A null key is mapped to NID_undef to reach the default branch, where the key is tested again
    // to choose between "not available" and the provider's type name.
    switch (pKey ? EVP_PKEY_get_base_id(pKey) : NID_undef) {
        case EVP_PKEY_RSA:
            return "RSA";
        case EVP_PKEY_DSA:
            return "DSA";
        case EVP_PKEY_EC:
            return "ECDSA";
        case EVP_PKEY_ED25519:
            return "Ed25519";
        default:
            return pKey ? std::string(EVP_PKEY_get0_type_name(pKey) ? EVP_PKEY_get0_type_name(pKey)
                                                                    : "unknown")
                        : "not available";
    }
}

std::string publicKeyText(EVP_PKEY* pKey, std::string_view P) {
    if (pKey == nullptr)
        return "not available";
    if (EVP_PKEY_get_base_id(pKey) == EVP_PKEY_RSA) {
        // The pointers must start as null: EVP_PKEY_get_bn_param then allocates the numbers, which
        // are freed below. After a failed call the pointer stays null, which bnDecimal and BN_free
        // accept.
        BIGNUM* pN = nullptr;
        BIGNUM* pE = nullptr;
        EVP_PKEY_get_bn_param(pKey, "n", &pN);
        EVP_PKEY_get_bn_param(pKey, "e", &pE);
        // The size is rounded up to whole bytes: 256 bytes give 2048 bits, also for a modulus
        // whose top bit is clear.
        const int nBits = pN ? (BN_num_bytes(pN) * 8) : 0;
        std::string s = "[\n";
        s += formatText("%v  size: %v bits\n", P, nBits);
        s += formatText("%v  modulus: %v\n", P, bnDecimal(pN));
        s += formatText("%v  public exponent: %v\n", P, bnDecimal(pE));
        s += std::string(P) + "]";
        BN_free(pN);
        BN_free(pE);
        return s;
    }
    // Other key types: the type and its encoded public key on one line.
    std::string s = publicKeyAlgorithm(pKey);
    char sGroup[80] = {};
    std::size_t nGroup = 0;
    // Both parameters are optional. A key type without a named group, or a public key longer than
    // the buffer, just leaves that part out of the line.
    if (EVP_PKEY_get_utf8_string_param(pKey, "group", sGroup, sizeof sGroup, &nGroup) == 1)
        s += std::string(" curve=") + sGroup;
    unsigned char abyPub[1024];
    std::size_t nPub = 0;
    if (EVP_PKEY_get_octet_string_param(pKey, "pub", abyPub, sizeof abyPub, &nPub) == 1)
        s += " pub=" + hexBytes(abyPub, nPub);
    // The attempts above queue errors when a key lacks a parameter; they are expected and must not
    // stay on the thread.
    ERR_clear_error();
    return s;
}

std::string signatureAlgorithm(const X509* cert) {
    // The listed algorithms get fixed texts; others fall back to OpenSSL's short name. For RSA-PSS
    // the hash is a parameter of the signature and not part of the identifier, so it is not named.
    switch (X509_get_signature_nid(cert)) {
        case NID_sha1WithRSAEncryption:
            return "SHA1-RSA";
        case NID_sha256WithRSAEncryption:
            return "SHA256-RSA";
        case NID_sha384WithRSAEncryption:
            return "SHA384-RSA";
        case NID_sha512WithRSAEncryption:
            return "SHA512-RSA";
        case NID_rsassaPss:
            return "RSA-PSS";
        case NID_ecdsa_with_SHA1:
            return "ECDSA-SHA1";
        case NID_ecdsa_with_SHA256:
            return "ECDSA-SHA256";
        case NID_ecdsa_with_SHA384:
            return "ECDSA-SHA384";
        case NID_ecdsa_with_SHA512:
            return "ECDSA-SHA512";
        case NID_ED25519:
            return "Ed25519";
        default:
            return OBJ_nid2sn(X509_get_signature_nid(cert));
    }
}

std::string generalNameText(const GENERAL_NAME* g) {
    switch (g->type) {
        case GEN_DNS:
        case GEN_EMAIL:
        case GEN_URI: {
            // The three kinds share one string type in OpenSSL's union, so one member reads them
            // all. Kinds not handled in this switch give an empty text.
            const ASN1_IA5STRING* p = g->d.ia5;
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(p)),
                               static_cast<std::size_t>(ASN1_STRING_length(p)));
        }
        case GEN_IPADD:
            return ipText(g->d.iPAddress);
        default:
            return {};
    }
}

std::vector<std::string> namesOfType(const GENERAL_NAMES* pNames, int nType) {
    std::vector<std::string> as;
    // A null list, from an absent extension, gives an empty result, which formatIndentedList shows
    // as "not present".
    for (int i = 0; pNames && i < sk_GENERAL_NAME_num(pNames); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(pNames, i);
        if (g->type == nType)
            as.push_back(generalNameText(g));
    }
    return as;
}

// An address constraint is the address followed by its mask: "addr/prefix".
std::string ipRangeText(const ASN1_OCTET_STRING* p) {
    const int n = ASN1_STRING_length(p);
    const unsigned char* d = ASN1_STRING_get0_data(p);
    if (n != 8 && n != 32)
        return ipText(p);
    const int nHalf = n / 2;
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(nHalf == 4 ? AF_INET : AF_INET6, d, buf, sizeof buf);
    int nPrefix = 0;
    for (int i = nHalf; i < n; ++i)
        nPrefix += __builtin_popcount(d[i]);
    return formatText("%v/%v", buf, nPrefix);
}

// Like namesOfType, but the name sits in the base of each subtree, and an address there carries a
// mask and needs ipRangeText. A null list gives an empty result.
std::vector<std::string> subtreesOfType(const STACK_OF(GENERAL_SUBTREE) * pTrees, int nType) {
    std::vector<std::string> as;
    for (int i = 0; pTrees && i < sk_GENERAL_SUBTREE_num(pTrees); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(pTrees, i)->base;
        if (g->type != nType)
            continue;
        as.push_back(nType == GEN_IPADD ? ipRangeText(g->d.iPAddress) : generalNameText(g));
    }
    return as;
}

}  // namespace

std::vector<std::string> distributionPointURIs(const DIST_POINT_NAME* pName) {
    // The name is a union: fullname holds a list just for type 0. The other form is a name
    // relative to the issuer, and reading it as a list would misread memory.
    if (pName == nullptr || pName->type != 0)
        return {};
    return namesOfType(pName->name.fullname, GEN_URI);
}

std::vector<std::string> crlDistributionPoints(const X509* cert) {
    std::vector<std::string> as;
    std::unique_ptr<CRL_DIST_POINTS, void (*)(CRL_DIST_POINTS*)> dps(
        static_cast<CRL_DIST_POINTS*>(
            X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)),
        &CRL_DIST_POINTS_free);
    for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
        // The addresses of the points are joined in certificate order, and repeats are kept. A
        // point without a full name adds nothing.
        auto a = distributionPointURIs(sk_DIST_POINT_value(dps.get(), i)->distpoint);
        as.insert(as.end(), a.begin(), a.end());
    }
    return as;
}

std::vector<std::string> ocspResponders(const X509* cert) {
    std::vector<std::string> as;
    std::unique_ptr<AUTHORITY_INFO_ACCESS, void (*)(AUTHORITY_INFO_ACCESS*)> aia(
        static_cast<AUTHORITY_INFO_ACCESS*>(
            X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)),
        &AUTHORITY_INFO_ACCESS_free);
    for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
        // The extension also lists where issuer certificates are found, so the method is tested.
        // The location's type is tested too, because generalNameText reads other string kinds as
        // well.
        if (OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location->type == GEN_URI)
            as.push_back(generalNameText(ad->location));
    }
    return as;
}

std::string formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& aInput) {
    if (aInput.empty())
        return "not present";
    // The opening bracket has no prefix because it follows a label on a line already begun. With
    // prefix "> " and the item "a" the lines are "[", ">   a" and "> ]"; the last has no line
    // break, which the caller adds.
    std::string s = "[\n";
    for (const std::string& sItem : aInput)
        s += std::string(sPrefix) + "  " + sItem + "\n";
    return s + std::string(sPrefix) + "]";
}

std::string formatExtensions(std::string_view sPrefix, const X509* cert) {
    if (cert == nullptr)
        return "not present";
    const std::string P(sPrefix);
    std::string s = "[\n";
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* pExt = X509_get_ext(cert, i);
        const bool bCritical = X509_EXTENSION_get_critical(pExt) > 0;
        // Marks a critical extension that OpenSSL's verifier does not support; such an extension
        // makes verification fail by default, so the mark can explain a rejection.
        const bool bUnhandled = bCritical && X509_supported_extension(pExt) == 0;
        s += P + "  " + formatOID(objText(X509_EXTENSION_get_object(pExt))) +
             (bCritical ? " Critical" : "") + (bUnhandled ? " Unhandled" : "") + " [\n";
        const ASN1_OCTET_STRING* pData = X509_EXTENSION_get_data(pExt);
        // A view into the certificate's own data, good while the certificate lives and used up
        // within this pass.
        std::span<const std::uint8_t> aby(ASN1_STRING_get0_data(pData),
                                          static_cast<std::size_t>(ASN1_STRING_length(pData)));
        s += P + "    " + formatByteSliceAsHexDump(aby, P + "    ", "not present") + "\n";
        s += P + "  ]\n";
    }
    return s + P + "]";
}

std::string formatCert(const X509* cert) {
    if (cert == nullptr)
        return "not available";
    const std::string P(kDumpPrefix);
    const std::string sRule = "  ----------------------------------------------";
    std::string s = sRule + "\n";
    // Writes one labelled line. Values may span lines, but must then carry the prefix on their
    // later lines themselves, as formatIndentedList does.
    auto line = [&](std::string_view sLabel, const std::string& sValue) {
        s += P + std::string(sLabel) + sValue + "\n";
    };
    // Borrowed from the certificate and not to be freed. It is null when the key cannot be
    // decoded, which both functions that receive it allow for.
    EVP_PKEY* pKey = X509_get0_pubkey(cert);
    // The encoded version counts from zero, so a version 3 certificate holds 2.
    line("Version: V", std::to_string(X509_get_version(cert) + 1));
    line("Subject: ", nameRFC2253(X509_get_subject_name(cert)));
    line("PublicKeyAlgorithm: ", publicKeyAlgorithm(pKey));
    line("PublicKey: ", publicKeyText(pKey, P));
    line("Validity: [", "");
    line("  From: ", dumpTime(X509_get0_notBefore(cert)));
    line("  To:   ", dumpTime(X509_get0_notAfter(cert)));
    line("]", "");
    line("Issuer: ", nameRFC2253(X509_get_issuer_name(cert)));
    {
        std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(
            ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), &BN_free);
        // BN_num_bytes is the exact size BN_bn2bin writes, without leading zeros. A serial number
        // of zero has no bytes and leaves the value empty.
        std::vector<unsigned char> aby(bn ? static_cast<std::size_t>(BN_num_bytes(bn.get())) : 0);
        if (bn)
            BN_bn2bin(bn.get(), aby.data());
        line("SerialNumber: ", hexBytes(aby.data(), aby.size()));
    }
    // The casts are needed because OpenSSL takes a non-const certificate here: it may fill its
    // cached extension data on first use. The returned values belong to the certificate.
    line("SubjectKeyId:   ", hexOrNotPresent(X509_get0_subject_key_id(const_cast<X509*>(cert))));
    line("AuthorityKeyId: ", hexOrNotPresent(X509_get0_authority_key_id(const_cast<X509*>(cert))));
    {
        std::unique_ptr<BASIC_CONSTRAINTS, void (*)(BASIC_CONSTRAINTS*)> bc(
            static_cast<BASIC_CONSTRAINTS*>(
                X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)),
            &BASIC_CONSTRAINTS_free);
        if (!bc) {
            line("BasicConstraints: ", "not present");
        } else {
            // -1 stands for no limit, which differs from a limit of 0, where no further
            // intermediate may follow. MaxPathLenZero spells that difference out: it is true for 0
            // and false for -1.
            const long nPathLen = bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1;
            line("BasicConstraints: ",
                 formatText("[\n%v  IsCA: %v\n%v  MaxPathLen: %v\n%v  MaxPathLenZero: %v\n%v]", P,
                            bc->ca != 0, P, nPathLen, P, nPathLen == 0, P));
        }
    }
    // Decoded once for the four lists below. Unlike extractSANsFromCert, this path also shows
    // e-mail addresses and URIs.
    std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> sans(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    line("DNSNames: ", formatIndentedList(P, namesOfType(sans.get(), GEN_DNS)));
    line("EmailAddresses: ", formatIndentedList(P, namesOfType(sans.get(), GEN_EMAIL)));
    line("IPAddresses: ", formatIndentedList(P, namesOfType(sans.get(), GEN_IPADD)));
    line("URIs: ", formatIndentedList(P, namesOfType(sans.get(), GEN_URI)));
    line("OCSPServer: ", formatIndentedList(P, ocspResponders(cert)));
    line("CRLDistributionPoints: ", formatIndentedList(P, crlDistributionPoints(cert)));
    {
        std::vector<std::string> asPolicies;
        std::unique_ptr<CERTIFICATEPOLICIES, void (*)(CERTIFICATEPOLICIES*)> pol(
            static_cast<CERTIFICATEPOLICIES*>(
                X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr)),
            &CERTIFICATEPOLICIES_free);
        // Policies are written as dotted numbers, since objText does not use names.
        for (int i = 0; pol && i < sk_POLICYINFO_num(pol.get()); ++i)
            asPolicies.push_back(objText(sk_POLICYINFO_value(pol.get(), i)->policyid));
        line("PolicyIdentifiers: ", formatIndentedList(P, asPolicies));
    }
    {
        // OpenSSL sets this to a negative value when the extension is absent, so the test below is
        // for greater than zero and not for non-zero.
        int nCritical = 0;
        std::unique_ptr<NAME_CONSTRAINTS, void (*)(NAME_CONSTRAINTS*)> nc(
            static_cast<NAME_CONSTRAINTS*>(
                X509_get_ext_d2i(cert, NID_name_constraints, &nCritical, nullptr)),
            &NAME_CONSTRAINTS_free);
        // Either list may be missing even when the extension is there; subtreesOfType takes null
        // for both cases.
        const auto* pPermitted = nc ? nc->permittedSubtrees : nullptr;
        const auto* pExcluded = nc ? nc->excludedSubtrees : nullptr;
        line("PermittedDNSDomainsCritical: ", nc && nCritical > 0 ? "true" : "false");
        line("PermittedDNSDomains: ", formatIndentedList(P, subtreesOfType(pPermitted, GEN_DNS)));
        line("ExcludedDNSDomains: ", formatIndentedList(P, subtreesOfType(pExcluded, GEN_DNS)));
        line("PermittedIPRanges: ", formatIndentedList(P, subtreesOfType(pPermitted, GEN_IPADD)));
        line("ExcludedIPRanges: ", formatIndentedList(P, subtreesOfType(pExcluded, GEN_IPADD)));
        line("PermittedEmailAddresses: ",
             formatIndentedList(P, subtreesOfType(pPermitted, GEN_EMAIL)));
        line("ExcludedEmailAddresses: ",
             formatIndentedList(P, subtreesOfType(pExcluded, GEN_EMAIL)));
        line("PermittedURIDomains: ", formatIndentedList(P, subtreesOfType(pPermitted, GEN_URI)));
        line("ExcludedURIDomains: ", formatIndentedList(P, subtreesOfType(pExcluded, GEN_URI)));
    }
    line("Extensions: ", formatExtensions(P, cert));
    line("SignatureAlgorithm: ", signatureAlgorithm(cert));
    line("Signature: [", "");
    {
        const ASN1_BIT_STRING* pSig = nullptr;
        // Gives a pointer into the certificate; the algorithm is not asked for, as
        // signatureAlgorithm has already named it. A missing or empty signature leaves the
        // optional unset.
        X509_get0_signature(&pSig, nullptr, cert);
        std::optional<std::span<const std::uint8_t>> aby;
        if (pSig != nullptr && ASN1_STRING_length(pSig) > 0)
            aby = std::span<const std::uint8_t>(ASN1_STRING_get0_data(pSig),
                                                static_cast<std::size_t>(ASN1_STRING_length(pSig)));
        line("  ", formatByteSliceAsHexDump(aby, P + "  ", "not present"));
    }
    line("]", "");
    // Decoding a malformed extension queues errors on the thread; a dump for the log must not
    // leave them for the TLS code.
    ERR_clear_error();
    return s + sRule;
}

// ---- the check -------------------------------------------------------------------------

void checkPresentedCertificates(quendralConnection& con, ConnectThread& thread,
                                const PeerTlsState& state) {
    // The work runs in full whatever the sslmode, because the status text and the debug lines
    // report on all sources. The mode is looked at only near the end, to decide on rejection. An
    // early return for a failed pool read leaves m_sCertStatus untouched.
    const ConParams& params = *con.m_params;
    const bool bDebug = con.hasDebugLog();

    if (bDebug) {
        const auto& mapNames = g_mapTLSVersionIDToName();
        auto it = mapNames.find(state.m_uVersion);
        QSQL_DEBUG(&con, "ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v",
                   state.m_uVersion, it == mapNames.end() ? std::string() : it->second,
                   state.m_uCipherSuite, state.m_sCipherSuite);
        // The summary is long and decodes many extensions, so it is built just when debug logging
        // is on.
        for (std::size_t i = 0; i < state.m_aCerts.size(); ++i)
            logMsg("DEBUG", formatPeerCertificateSummary(state.m_aCerts[i].get(), i + 1,
                                                         state.m_aCerts.size()));
    }

    // Holds no path or one. An empty parameter must not become an empty path, since an empty list
    // is what means "no CA file configured".
    std::vector<std::string> asCAFiles;
    if (!params.M_sSSLCAFile.empty())
        asCAFiles.push_back(params.M_sSSLCAFile);
    // Keeps both pools alive to the end of the function: the references below point into it, and
    // the revocation check receives it as well.
    TrustPools trust;
    trust.poolCA = createCertPoolFromPEMFiles(con, thread, asCAFiles);
    // An absent pool alone does not show whether the read failed, so the error is tested before
    // going on; the directory read gets the same test.
    if (thread.m_err)
        return;
    trust.poolPath = createCertPoolFromPEMDirectory(con, thread, params.M_sSSLCAPath);
    if (thread.m_err)
        return;
    const std::optional<CertPool>& poolCA = trust.poolCA;
    const std::optional<CertPool>& poolPath = trust.poolPath;

    const auto& aCerts = state.m_aCerts;
    std::vector<Error> aValidity;
    // The whole presented list is checked, not just the server's own certificate, so one expired
    // intermediate is enough to fail the verdict.
    for (const auto& cert : aCerts) {
        if (MaybeError err = checkValidity(cert.get()))
            aValidity.push_back(*err);
    }

    // The address of the pool is taken only if there is one; null makes the source answer with
    // nothing. The system source is always asked.
    const ServerCertProblems probCA = getServerCertProblems(poolCA ? &*poolCA : nullptr, aCerts);
    const ServerCertProblems probPath =
        getServerCertProblems(poolPath ? &*poolPath : nullptr, aCerts);
    const ServerCertProblems probSystem = getServerCertProblems(&certpoolSystem(), aCerts);

    // Points into the three results above, which must therefore stay alive and unchanged while the
    // chains are in use. A chain verified by two sources appears twice.
    std::vector<const CertChain*> aChains;
    for (const auto* p : {&probCA, &probPath, &probSystem})
        for (const CertChain& chain : p->verifiedChains)
            aChains.push_back(&chain);
    // Comes after verification because it works on the verified chains. Its end time is derived
    // from the same deadline that bounds the pool reads.
    const RevocationResult revocation =
        checkRevocationStatus(con, aChains, revocationCheckEnd(thread.m_certCheckDeadline), trust);
    const bool bRevocationGood = revocation.bStatusGood;
    const std::vector<Error>& aRevocation = revocation.errs;

    if (bDebug) {
        QSQL_DEBUG(&con, "getValidityProblems %v", problemsText(aValidity));
        QSQL_DEBUG(&con, "createCertPoolFromPEMFiles(%v) %v", listText(asCAFiles),
                   poolCA ? problemsText(probCA.errs) : "is not available");
        QSQL_DEBUG(&con, "createCertPoolFromPEMDirectory(%v) %v", params.M_sSSLCAPath,
                   poolPath ? problemsText(probPath.errs) : "is not available");
        QSQL_DEBUG(&con, "System verifier %v", problemsText(probSystem.errs));
    }

    // The pool must be part of the test, because an unconfigured source has no errors either and
    // would otherwise count as clean. The system pool always exists and needs no such test.
    const bool bCAClean = poolCA && probCA.errs.empty();
    const bool bPathClean = poolPath && probPath.errs.empty();
    const bool bSystemClean = probSystem.errs.empty();
    // One clean source suffices, but it has to verify the presented certificates by itself;
    // successes spread over two sources do not add up.
    const bool bAnyClean = bCAClean || bPathClean || bSystemClean;
    const bool bCAVerdict = aValidity.empty() && bAnyClean;
    QSQL_DEBUG(&con, "sslmode=VERIFY-CA would %v this connection",
               bCAVerdict ? "accept" : "reject");

    const X509* pPeer = aCerts.empty() ? nullptr : aCerts.front().get();
    const std::string& sResolved = thread.m_sockAddr.m_sResolvedHostName;
    // Without a resolved name the host name is treated as unavailable, which yields a problem and
    // rules out a host name match. The address can still match in that case.
    const std::string sHostName = sResolved.empty() ? std::string() : params.M_sHostName;
    const std::vector<Error> aHostname = getCertHostNameProblems(con, pPeer, "Hostname", sHostName);
    // This result goes into the status text alone and plays no part in a verdict.
    const std::vector<Error> aResolved = getCertHostNameProblems(con, pPeer, "Resolved", sResolved);
    const std::vector<Error> aIP =
        getCertHostNameProblems(con, pPeer, "IP Address", state.m_sPeerHost);

    // Builds on the CA verdict, then needs the host name or the address to match and the
    // revocation status to be good. With a clean system source, a matching host name, a
    // non-matching address and good revocation, the verdict is true.
    const bool bFullVerdict = bCAVerdict && (aHostname.empty() || aIP.empty()) && bRevocationGood;
    QSQL_DEBUG(&con, "sslmode=VERIFY_FULL would %v this connection",
               bFullVerdict ? "accept" : "reject");

    auto yn = [](bool b) { return b ? 'Y' : 'N'; };
    // Ten comma-separated fields in fixed order. They must be read by position, since "S" starts
    // both the system field and the final revocation field. A clean run without CA file and
    // directory, where the names match but the address does not, gives
    // "V,PU,DU,SA,CY,HY,RY,IN,FY,SA".
    std::string s;
    s += aValidity.empty() ? 'V' : 'I';
    s += ",P";
    s += sourceLetter(poolCA, probCA);
    s += ",D";
    s += sourceLetter(poolPath, probPath);
    s += ",S";
    s += bSystemClean ? 'A' : 'R';
    s += ",C";
    s += yn(bCAVerdict);
    s += ",H";
    s += sResolved.empty() ? 'U' : yn(aHostname.empty());
    s += ",R";
    s += sResolved.empty() ? 'U' : yn(aResolved.empty());
    s += ",I";
    s += yn(aIP.empty());
    s += ",F";
    s += yn(bFullVerdict);
    s += ",S";
    // 'U' is the middle case: the status counts as good although problems were recorded.
    s += !bRevocationGood ? 'R' : (aRevocation.empty() ? 'A' : 'U');
    // Stored before the decision, so that a rejected connection has its status too.
    thread.m_sCertStatus = s;
    QSQL_DEBUG(&con, "thread.m_sCertStatus=%v", thread.m_sCertStatus);

    const std::intptr_t nLevel = params.m_nSSLModeLevel;
    // Each mode looks at its own verdict. At other levels the certificates are reported on but do
    // not reject the connection here.
    const bool bReject =
        (nLevel == kSSLVerifyCA && !bCAVerdict) || (nLevel == kSSLVerifyFull && !bFullVerdict);
    if (!bReject)
        return;

    std::vector<MaybeError> aProblems;
    // If one source was clean, the failures of the others did not cause the rejection and are left
    // out.
    if (!bAnyClean) {
        for (const auto* p : {&probCA, &probPath, &probSystem})
            aProblems.insert(aProblems.end(), p->errs.begin(), p->errs.end());
    }
    if (nLevel == kSSLVerifyFull) {
        // The name problems are a cause only when neither the host name nor the
        // address matched: one match is enough for the full verdict.
        const bool bNameMatched = aHostname.empty() || aIP.empty();
        // The lists are told apart by address: revocation problems are added whenever they exist,
        // the name problems under the condition above.
        for (const auto* p : {&aHostname, &aIP, &aRevocation})
            if (p == &aRevocation || !bNameMatched)
                aProblems.insert(aProblems.end(), p->begin(), p->end());
    }
    // The error in the thread is how the rejection is reported, as the function returns nothing.
    thread.m_err = con.makeDriverError(enumerateErrors(aProblems),
                                       "TLS certificate verification failed for sslmode=%v",
                                       params.M_sSSLMode);
}

void checkCert(quendralConnection& con, ConnectThread& thread) {
    TraceScope trace(con.logMask(), "checkCert");
    trace.enter("%v thread=%v", con, thread);
    PeerTlsState state;
    // The thread may have no socket, and a socket may have no TLS; both leave the pointer null.
    const platform::TlsConnection* pTls = thread.m_socket ? thread.m_socket->tls() : nullptr;
    // Otherwise the state keeps its defaults: no certificates, so the system source reports that
    // none was presented and both verifying modes reject.
    if (pTls != nullptr) {
        state.m_uVersion = pTls->versionId();
        state.m_uCipherSuite = pTls->cipherSuiteId();
        state.m_sCipherSuite = pTls->cipherSuiteName();
        state.m_aCerts = pTls->peerCertificates();
        state.m_sPeerHost = hostFromAddr(pTls->remoteAddress());
    }
    // Without a TLS state nothing was presented, and nothing can verify.
    checkPresentedCertificates(con, thread, state);
}

void installCertificateCheck() {
    // Registers a plain function pointer. The check keeps no state between calls; what it needs
    // arrives with the connection and thread arguments.
    setCertificateCheck(&checkCert);
}

}  // namespace quendralsql
