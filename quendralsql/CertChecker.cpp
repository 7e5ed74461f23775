#include "quendralsql/CertChecker.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "quendralsql/CRLCache.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/CurlLibrary.h"
#include "quendralsql/Gateway.h"
#include "quendralsql/HttpClient.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"

namespace quendralsql {

namespace {

struct X509StoreDeleter {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxDeleter {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

std::string errnoText(int nErr) {
    return std::strerror(nErr);
}

// The whole file, or the system's reason why not.
Result<std::string> readWholeFile(const std::string& sPath) {
    std::unique_ptr<FILE, int (*)(FILE*)> pFile(std::fopen(sPath.c_str(), "rb"), &std::fclose);
    if (!pFile)
        return fail(Error("open " + sPath + ": " + errnoText(errno)));
    std::string s;
    char buf[8192];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, pFile.get());
        s.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(pFile.get()))
                return fail(Error("read " + sPath + ": " + errnoText(errno)));
            break;
        }
    }
    return s;
}

std::optional<SystemClock::time_point> asn1TimeToPoint(const ASN1_TIME* t) {
    if (t == nullptr)
        return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1)
        return std::nullopt;
    return SystemClock::from_time_t(timegm(&tm));
}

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
    std::string sz(s);
    unsigned char buf[16];
    return inet_pton(AF_INET, sz.c_str(), buf) == 1 || inet_pton(AF_INET6, sz.c_str(), buf) == 1;
}

// The verifier's reason in the form the problem lists show.
std::string verifyErrorText(int nErr) {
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

std::string problemsText(const std::vector<Error>& a) {
    if (a.empty())
        return "accepted certificate";
    std::vector<std::string> as;
    for (const Error& e : a)
        as.push_back(e.text());
    return formatText("found %v certificate problem(s): %v", a.size(), listText(as));
}

char sourceLetter(const std::optional<CertPool>& pool, const ServerCertProblems& p) {
    if (!pool)
        return 'U';
    return p.errs.empty() ? 'A' : 'R';
}

}  // namespace

// ---- trust pools ---------------------------------------------------------------------

const CertPool& certpoolSystem() {
    static const CertPool s_pool{{}, true};
    return s_pool;
}

std::vector<platform::X509Ptr> parsePEMCertificates(std::string_view sPEM) {
    std::vector<platform::X509Ptr> aCerts;
    if (sPEM.empty())
        return aCerts;
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(sPEM.data(), static_cast<int>(sPEM.size())));
    if (!bio)
        return aCerts;
    for (;;) {
        const long nBefore = BIO_pending(bio.get());
        char* pName = nullptr;
        char* pHeader = nullptr;
        unsigned char* pData = nullptr;
        long nLen = 0;
        const int rc = PEM_read_bio(bio.get(), &pName, &pHeader, &pData, &nLen);
        std::unique_ptr<char, OpenSslFree> name(pName), header(pHeader);
        std::unique_ptr<unsigned char, OpenSslFree> data(pData);
        if (rc == 1) {
            if (std::strcmp(pName, "CERTIFICATE") == 0 && pHeader != nullptr && *pHeader == '\0') {
                const unsigned char* p = pData;
                platform::X509Ptr cert(d2i_X509(nullptr, &p, nLen));
                if (cert && p == pData + nLen)
                    aCerts.push_back(std::move(cert));
            }
            continue;
        }
        // A damaged block is skipped; stop at the end of the text or when the
        // reader no longer moves forward.
        const long nAfter = BIO_pending(bio.get());
        if (nAfter <= 0 || nAfter >= nBefore)
            break;
    }
    ERR_clear_error();
    return aCerts;
}

std::optional<CertPool> createCertPoolFromPEMFiles(quendralConnection& con, ConnectThread& thread,
                                                   const std::vector<std::string>& asPathNames) {
    if (asPathNames.empty())
        return std::nullopt;
    CertPool pool;
    for (const std::string& sPath : asPathNames) {
        Result<std::string> text = readWholeFile(sPath);
        if (!text) {
            thread.m_err = con.makeDriverError(text.error(), "Unable to read PEM file %v", sPath);
            return std::nullopt;
        }
        for (auto& cert : parsePEMCertificates(*text))
            pool.m_aCerts.push_back(std::move(cert));
    }
    return pool;
}

std::optional<CertPool> createCertPoolFromPEMDirectory(quendralConnection& con,
                                                       ConnectThread& thread,
                                                       std::string_view sPEMDirectory) {
    if (sPEMDirectory.empty())
        return std::nullopt;
    const std::string sDir(sPEMDirectory);
    struct stat st {};
    if (::stat(sDir.c_str(), &st) != 0) {
        Error cause("stat " + sDir + ": " + errnoText(errno));
        thread.m_err = con.makeDriverError(cause, "Unable to access directory %v", sDir);
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        thread.m_err = con.makeDriverError(std::nullopt, "%v is not a directory", sDir);
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sDir.c_str()), &::closedir);
    if (!dir) {
        Error cause("open " + sDir + ": " + errnoText(errno));
        thread.m_err = con.makeDriverError(cause, "Unable to read directory %v", sDir);
        return std::nullopt;
    }
    std::vector<std::string> asNames;
    errno = 0;
    while (const dirent* pEntry = ::readdir(dir.get())) {
        if (::fnmatch("*.pem", pEntry->d_name, 0) == 0)
            asNames.emplace_back(pEntry->d_name);
    }
    if (errno != 0) {
        Error cause("readdirent " + sDir + ": " + errnoText(errno));
        thread.m_err = con.makeDriverError(cause, "Unable to read directory %v", sDir);
        return std::nullopt;
    }
    if (asNames.empty()) {
        thread.m_err =
            con.makeDriverError(std::nullopt, "No .pem files found in directory %v", sDir);
        return std::nullopt;
    }
    std::sort(asNames.begin(), asNames.end());
    const bool bSlash = sDir.back() == '/';
    for (std::string& s : asNames)
        s = sDir + (bSlash ? "" : "/") + s;
    return createCertPoolFromPEMFiles(con, thread, asNames);
}

// ---- chain verification --------------------------------------------------------------

ServerCertProblems getServerCertProblems(const CertPool* pCertPool,
                                         std::span<const platform::X509Ptr> certs) {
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
    if (pCertPool->m_bSystem) {
        X509_STORE_set_default_paths(store.get());
    } else {
        for (const auto& cert : pCertPool->m_aCerts)
            X509_STORE_add_cert(store.get(), cert.get());
        // Every certificate of the pool is a trust anchor, also an intermediate.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    }
    for (const auto& cert : certs) {
        std::unique_ptr<X509_STORE_CTX, X509StoreCtxDeleter> ctx(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
            result.errs.emplace_back("x509: unable to set up certificate verification");
            continue;
        }
        if (X509_verify_cert(ctx.get()) == 1) {
            STACK_OF(X509)* pChain = X509_STORE_CTX_get1_chain(ctx.get());
            CertChain chain;
            for (int i = 0; i < sk_X509_num(pChain); ++i)
                chain.emplace_back(sk_X509_value(pChain, i));  // takes the reference get1 gave
            sk_X509_free(pChain);
            result.verifiedChains.push_back(std::move(chain));
        } else {
            result.errs.emplace_back(verifyErrorText(X509_STORE_CTX_get_error(ctx.get())));
        }
    }
    ERR_clear_error();
    return result;
}

// ---- validity -------------------------------------------------------------------------

std::optional<SystemClock::time_point> certNotBefore(const X509* cert) {
    return cert ? asn1TimeToPoint(X509_get0_notBefore(cert)) : std::nullopt;
}
std::optional<SystemClock::time_point> certNotAfter(const X509* cert) {
    return cert ? asn1TimeToPoint(X509_get0_notAfter(cert)) : std::nullopt;
}

std::string formatCertTime(SystemClock::time_point t, bool bUTC) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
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

std::string formatDateRange(const X509* cert) {
    auto from = certNotBefore(cert);
    auto to = certNotAfter(cert);
    if (!cert || !from || !to)
        return "not available";
    return formatCertTime(*from, true) + " to " + formatCertTime(*to, true);
}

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
    int nLast = -1;
    for (int i = X509_NAME_get_index_by_NID(pName, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(pName, NID_commonName, i))
        nLast = i;
    if (nLast < 0)
        return {};
    return asn1StringToUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, nLast)));
}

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
    RE2::GlobalReplace(&sPattern, regexNonAlphaNumeric(), R"(\\\0)");
    RE2::GlobalReplace(&sPattern, regexBackslashAsterisk(), "[^.]*");
    return sPattern;
}

bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re("(?i)^" + std::string(sPattern) + "$", options);
    if (!re.ok())
        return false;
    return RE2::FullMatch(s, re);
}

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
    const bool bCNMatches = !sCN.empty() && matches(sCN);
    QSQL_DEBUG(&con, "%v %v %v Subject CN%v", sTitle, sHostName,
               bCNMatches ? "matches" : "does not match", sCN.empty() ? "" : " " + sCN);

    const auto asSANs = extractSANsFromCert(cert);
    std::vector<std::string> asKept;
    for (const std::string& sSAN : asSANs.value_or(std::vector<std::string>{})) {
        if (matches(sSAN))
            asKept.push_back(convertHostNamePatternToRegexPattern(sSAN));
    }
    if (asKept.empty())
        QSQL_DEBUG(&con, "%v %v does not match any SANs", sTitle, sHostName);
    else
        QSQL_DEBUG(&con, "%v %v matches SANs %v", sTitle, sHostName, listText(asKept));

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
    static constexpr const char* s_asNames[] = {
        "DigitalSignature(0)", "ContentCommitment(1)", "KeyEncipherment(2)",
        "DataEncipherment(3)", "KeyAgreement(4)",      "CertSign(5)",
        "CRLSign(6)",          "EncipherOnly(7)",      "DecipherOnly(8)"};
    std::unique_ptr<ASN1_BIT_STRING, void (*)(ASN1_BIT_STRING*)> bits(
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)),
        &ASN1_BIT_STRING_free);
    std::string s;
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
    MaybeError err = checkValidity(cert);
    return err ? "is invalid due to " + err->text() : "is valid";
}

std::string formatSANs(const X509* cert) {
    if (!cert)
        return "not available";
    auto as = extractSANsFromCert(cert);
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
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "not available";
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<std::size_t>(std::max(0L, n)));
}

}  // namespace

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

constexpr std::string_view kDumpPrefix = "  |  ";

std::string hexBytes(const unsigned char* p, std::size_t n) {
    std::string s;
    char hex[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        s += hex;
    }
    return s;
}

std::string hexOrNotPresent(const ASN1_OCTET_STRING* p) {
    if (p == nullptr)
        return "not present";
    return hexBytes(ASN1_STRING_get0_data(p), static_cast<std::size_t>(ASN1_STRING_length(p)));
}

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
    const std::time_t tt = SystemClock::to_time_t(*tp);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm);
    return buf;
}

std::string objText(const ASN1_OBJECT* pObj) {
    char buf[256];
    const int n = OBJ_obj2txt(buf, sizeof buf, pObj, 1);
    return n > 0 ? std::string(buf,
                               std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1))
                 : std::string();
}

std::string bnDecimal(const BIGNUM* bn) {
    if (bn == nullptr)
        return "0";
    std::unique_ptr<char, OpenSslFree> p(BN_bn2dec(bn));
    return p ? std::string(p.get()) : std::string("0");
}

std::string publicKeyAlgorithm(EVP_PKEY* pKey) {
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
        BIGNUM* pN = nullptr;
        BIGNUM* pE = nullptr;
        EVP_PKEY_get_bn_param(pKey, "n", &pN);
        EVP_PKEY_get_bn_param(pKey, "e", &pE);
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
    if (EVP_PKEY_get_utf8_string_param(pKey, "group", sGroup, sizeof sGroup, &nGroup) == 1)
        s += std::string(" curve=") + sGroup;
    unsigned char abyPub[1024];
    std::size_t nPub = 0;
    if (EVP_PKEY_get_octet_string_param(pKey, "pub", abyPub, sizeof abyPub, &nPub) == 1)
        s += " pub=" + hexBytes(abyPub, nPub);
    ERR_clear_error();
    return s;
}

std::string signatureAlgorithm(const X509* cert) {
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

// The URIs of the certificate's CRL distribution points, in certificate order.
std::vector<std::string> crlDistributionPoints(const X509* cert) {
    std::vector<std::string> as;
    std::unique_ptr<CRL_DIST_POINTS, void (*)(CRL_DIST_POINTS*)> dps(
        static_cast<CRL_DIST_POINTS*>(
            X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)),
        &CRL_DIST_POINTS_free);
    for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
        if (dp->distpoint && dp->distpoint->type == 0) {
            auto a = namesOfType(dp->distpoint->name.fullname, GEN_URI);
            as.insert(as.end(), a.begin(), a.end());
        }
    }
    return as;
}

// The OCSP responder URIs of the certificate's authority information access.
std::vector<std::string> ocspResponders(const X509* cert) {
    std::vector<std::string> as;
    std::unique_ptr<AUTHORITY_INFO_ACCESS, void (*)(AUTHORITY_INFO_ACCESS*)> aia(
        static_cast<AUTHORITY_INFO_ACCESS*>(
            X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)),
        &AUTHORITY_INFO_ACCESS_free);
    for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
        if (OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location->type == GEN_URI)
            as.push_back(generalNameText(ad->location));
    }
    return as;
}

}  // namespace

std::string formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& aInput) {
    if (aInput.empty())
        return "not present";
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
        const bool bUnhandled = bCritical && X509_supported_extension(pExt) == 0;
        s += P + "  " + formatOID(objText(X509_EXTENSION_get_object(pExt))) +
             (bCritical ? " Critical" : "") + (bUnhandled ? " Unhandled" : "") + " [\n";
        const ASN1_OCTET_STRING* pData = X509_EXTENSION_get_data(pExt);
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
    auto line = [&](std::string_view sLabel, const std::string& sValue) {
        s += P + std::string(sLabel) + sValue + "\n";
    };
    EVP_PKEY* pKey = X509_get0_pubkey(cert);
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
        std::vector<unsigned char> aby(bn ? static_cast<std::size_t>(BN_num_bytes(bn.get())) : 0);
        if (bn)
            BN_bn2bin(bn.get(), aby.data());
        line("SerialNumber: ", hexBytes(aby.data(), aby.size()));
    }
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
            const long nPathLen = bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1;
            line("BasicConstraints: ",
                 formatText("[\n%v  IsCA: %v\n%v  MaxPathLen: %v\n%v  MaxPathLenZero: %v\n%v]", P,
                            bc->ca != 0, P, nPathLen, P, nPathLen == 0, P));
        }
    }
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
        for (int i = 0; pol && i < sk_POLICYINFO_num(pol.get()); ++i)
            asPolicies.push_back(objText(sk_POLICYINFO_value(pol.get(), i)->policyid));
        line("PolicyIdentifiers: ", formatIndentedList(P, asPolicies));
    }
    {
        int nCritical = 0;
        std::unique_ptr<NAME_CONSTRAINTS, void (*)(NAME_CONSTRAINTS*)> nc(
            static_cast<NAME_CONSTRAINTS*>(
                X509_get_ext_d2i(cert, NID_name_constraints, &nCritical, nullptr)),
            &NAME_CONSTRAINTS_free);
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
        X509_get0_signature(&pSig, nullptr, cert);
        std::optional<std::span<const std::uint8_t>> aby;
        if (pSig != nullptr && ASN1_STRING_length(pSig) > 0)
            aby = std::span<const std::uint8_t>(ASN1_STRING_get0_data(pSig),
                                                static_cast<std::size_t>(ASN1_STRING_length(pSig)));
        line("  ", formatByteSliceAsHexDump(aby, P + "  ", "not present"));
    }
    line("]", "");
    ERR_clear_error();
    return s + sRule;
}

// ---- revocation ------------------------------------------------------------------------

namespace {

// Whether the candidate issued the certificate: the names and key identifiers
// fit and the certificate's signature verifies with the candidate's key.
bool issuedCert(X509* pCandidate, X509* pCert) {
    if (X509_check_issued(pCandidate, pCert) != X509_V_OK)
        return false;
    EVP_PKEY* pKey = X509_get0_pubkey(pCandidate);
    const bool bOk = pKey != nullptr && X509_verify(pCert, pKey) == 1;
    ERR_clear_error();
    return bOk;
}

// Whether the candidate issued the CRL, and the CRL speaks for the
// certificate: the CRL names the certificate's issuer, the candidate is that
// issuer (it signed the certificate), it may sign CRLs, and the CRL's
// signature verifies with its key. A CRL of any other CA says nothing about
// the certificate, however well it is signed.
bool issuedCRL(X509* pCandidate, X509_CRL* pCRL, X509* pCert) {
    if (X509_NAME_cmp(X509_get_issuer_name(pCert), X509_CRL_get_issuer(pCRL)) != 0)
        return false;
    if (X509_NAME_cmp(X509_get_subject_name(pCandidate), X509_CRL_get_issuer(pCRL)) != 0)
        return false;
    if (!issuedCert(pCandidate, pCert))
        return false;
    if (X509_check_ca(pCandidate) == 0)
        return false;
    if ((X509_get_extension_flags(pCandidate) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(pCandidate) & KU_CRL_SIGN) == 0)
        return false;
    EVP_PKEY* pKey = X509_get0_pubkey(pCandidate);
    const bool bOk = pKey != nullptr && X509_CRL_verify(pCRL, pKey) == 1;
    ERR_clear_error();
    return bOk;
}

struct CheckStep {
    bool bPassed = true;
    MaybeError err;
};

// The time a download may still take before the check's deadline, in whole
// milliseconds rounded down; zero or less once it has passed (the HTTP client
// then refuses to start).
std::chrono::milliseconds timeLeft(platform::Clock::time_point tEnd) {
    return std::chrono::floor<std::chrono::milliseconds>(tEnd - platform::Clock::now());
}

}  // namespace

MaybeError verifyRevocationListSignature(quendralConnection& con, X509_CRL* pCRL,
                                         const CertChain& chain) {
    if (chain.empty())
        return con.makeDriverError(std::nullopt, "Unable to verify revocation list signature");
    X509* pCert = chain.front().get();
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (issuedCRL(chain[i].get(), pCRL, pCert))
            return std::nullopt;
    }
    const ConParams& params = *con.m_params;
    std::vector<std::string> asFiles;
    if (!params.M_sSSLCAFile.empty())
        asFiles.push_back(params.M_sSSLCAFile);
    if (!params.M_sSSLCAPath.empty()) {
        const std::string& sDir = params.M_sSSLCAPath;
        struct stat st {};
        if (::stat(sDir.c_str(), &st) != 0)
            return con.makeDriverError(Error("stat " + sDir + ": " + errnoText(errno)),
                                       "Unable to access directory %v", sDir);
        if (!S_ISDIR(st.st_mode))
            return con.makeDriverError(std::nullopt, "%v is not a directory", sDir);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sDir.c_str()), &::closedir);
        if (!dir)
            return con.makeDriverError(Error("open " + sDir + ": " + errnoText(errno)),
                                       "Unable to read directory %v", sDir);
        std::vector<std::string> asNames;
        while (const dirent* pEntry = ::readdir(dir.get())) {
            if (::fnmatch("*.pem", pEntry->d_name, 0) == 0)
                asNames.emplace_back(pEntry->d_name);
        }
        std::sort(asNames.begin(), asNames.end());
        for (const std::string& sName : asNames)
            asFiles.push_back(sDir + (sDir.back() == '/' ? "" : "/") + sName);
    }
    for (const std::string& sFile : asFiles) {
        Result<std::string> text = readWholeFile(sFile);
        if (!text)
            continue;  // an unreadable candidate is skipped
        for (const auto& cert : parsePEMCertificates(*text)) {
            if (issuedCRL(cert.get(), pCRL, pCert))
                return std::nullopt;
        }
    }
    return con.makeDriverError(std::nullopt, "Unable to verify revocation list signature");
}

namespace {

CheckStep verifyCRL(quendralConnection& con, const CertChain& chain,
                    platform::Clock::time_point tEnd) {
    const ConParams& params = *con.m_params;
    const bool bSoft = params.m_bSSLCRCSoftFail;
    if (!params.M_bSSLCRL || chain.empty())
        return {};
    X509* pCert = chain.front().get();
    const std::vector<std::string> asURLs = crlDistributionPoints(pCert);
    if (asURLs.empty())
        return {bSoft, con.makeDriverError(std::nullopt,
                                           "Certificate does not specify CRL Distribution Point")};
    for (const std::string& sURL : asURLs) {
        Result<RevocationList> crl = downloadRevocationList(sURL, timeLeft(tEnd));
        if (!crl)
            return {bSoft,
                    con.makeDriverError(crl.error(), "Found error downloading revocation list")};
        if (MaybeError err = verifyRevocationListSignature(con, crl->get(), chain))
            return {bSoft, con.makeDriverError(err, "Unable to verify revocation list signature")};
        const ASN1_TIME* pNext = X509_CRL_get0_nextUpdate(crl->get());
        auto next = asn1TimeToPoint(pNext);
        if (!next || *next < SystemClock::now())
            return {bSoft, con.makeDriverError(std::nullopt, "Revocation list is outdated")};
        X509_REVOKED* pRevoked = nullptr;
        if (X509_CRL_get0_by_serial(crl->get(), &pRevoked, X509_get0_serialNumber(pCert)) == 1)
            return {false,
                    con.makeDriverError(std::nullopt, "Certificate has been revoked by CRL")};
        ERR_clear_error();
    }
    return {};
}

// POSTs the DER request and returns the body; the status code is not looked at.
Result<std::vector<std::uint8_t>> postOCSP(const std::string& sURL,
                                           const std::vector<unsigned char>& abyRequest,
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
    Result<HttpResponse> response = httpExchange(request, options, &bInBody);
    if (!response)
        return fail(response.error());
    return std::vector<std::uint8_t>(response->m_abyBody.begin(), response->m_abyBody.end());
}

CheckStep verifyOCSP(quendralConnection& con, const CertChain& chain,
                     platform::Clock::time_point tEnd) {
    const ConParams& params = *con.m_params;
    const bool bSoft = params.m_bSSLCRCSoftFail;
    if (!params.M_bSSLOCSP || chain.empty())
        return {};
    X509* pCert = chain.front().get();
    const std::vector<std::string> asURLs = ocspResponders(pCert);
    if (asURLs.empty())
        return {bSoft,
                con.makeDriverError(std::nullopt, "Certificate does not specify OCSP responder")};
    // A chain of one certificate (a trust anchor itself) has no issuer to ask about.
    if (chain.size() < 2)
        return {bSoft, con.makeDriverError(Error("x509: the certificate's issuer is not available"),
                                           "Could not create OCSP request")};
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
        return {bSoft, con.makeDriverError(Error("ocsp: unable to build the request"),
                                           "Could not create OCSP request")};
    }
    (void)id.release();
    unsigned char* pDer = nullptr;
    const int nDer = i2d_OCSP_REQUEST(req.get(), &pDer);
    if (nDer <= 0)
        return {bSoft, con.makeDriverError(Error("ocsp: unable to encode the request"),
                                           "Could not create OCSP request")};
    std::vector<unsigned char> abyRequest(pDer, pDer + nDer);
    OPENSSL_free(pDer);

    auto bURL = curlAcceptsURL(sURL);
    if (!bURL)
        return {bSoft, con.makeDriverError(bURL.error(), "Could not parse OCSP responder URL")};
    if (!*bURL)
        return {bSoft, con.makeDriverError(Error("parse " + sURL + ": invalid URL"),
                                           "Could not parse OCSP responder URL")};

    bool bInBody = false;
    Result<std::vector<std::uint8_t>> body = postOCSP(sURL, abyRequest, timeLeft(tEnd), bInBody);
    if (!body)
        return {bSoft, con.makeDriverError(body.error(), bInBody ? "Could not read OCSP response"
                                                                 : "OCSP request failed")};

    const unsigned char* p = body->data();
    std::unique_ptr<OCSP_RESPONSE, void (*)(OCSP_RESPONSE*)> resp(
        d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body->size())), &OCSP_RESPONSE_free);
    auto parseFailure = [&](const std::string& sWhy) {
        ERR_clear_error();
        return CheckStep{
            bSoft, con.makeDriverError(Error("ocsp: " + sWhy), "Could not parse OCSP response")};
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
    const long nSkewSeconds = static_cast<long>(kOCSPClockSkew.count());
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
        return {false, con.makeDriverError(std::nullopt, "Certificate has been revoked by OCSP")};
    return {bSoft, con.makeDriverError(std::nullopt, "OCSP Status Unknown")};
}

}  // namespace

RevocationResult checkRevocationStatus(quendralConnection& con,
                                       const std::vector<const CertChain*>& verifiedChains,
                                       platform::Deadline deadline) {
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
    // One time budget for every download of the check, however many chains,
    // distribution points and responders there are.
    const platform::Clock::time_point tEnd =
        deadline.value_or(platform::Clock::now() + kRevocationDownloadLimit);
    RevocationResult result;
    for (const CertChain* pChain : verifiedChains) {
        CheckStep crl = verifyCRL(con, *pChain, tEnd);
        if (crl.err)
            result.errs.push_back(*crl.err);
        if (!crl.bPassed)
            return {false, std::move(result.errs)};
        CheckStep ocsp = verifyOCSP(con, *pChain, tEnd);
        if (ocsp.err)
            result.errs.push_back(*ocsp.err);
        if (!ocsp.bPassed)
            return {false, std::move(result.errs)};
        if (!crl.err && !ocsp.err)
            return {true, std::move(result.errs)};
    }
    for (std::size_t i = 0; i < result.errs.size(); ++i)
        QSQL_DEBUG(&con, "checkRevocationStatus %vfailure %v of %v: %v",
                   bSoft ? "ignored soft " : "", i + 1, result.errs.size(), result.errs[i]);
    result.bStatusGood = bSoft;
    return result;
}

// ---- the check -------------------------------------------------------------------------

void checkPresentedCertificates(quendralConnection& con, ConnectThread& thread,
                                const PeerTlsState& state) {
    const ConParams& params = *con.m_params;
    const bool bDebug = con.hasDebugLog();

    if (bDebug) {
        const auto& mapNames = g_mapTLSVersionIDToName();
        auto it = mapNames.find(state.m_uVersion);
        QSQL_DEBUG(&con, "ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v",
                   state.m_uVersion, it == mapNames.end() ? std::string() : it->second,
                   state.m_uCipherSuite, state.m_sCipherSuite);
        for (std::size_t i = 0; i < state.m_aCerts.size(); ++i)
            logMsg("DEBUG", formatPeerCertificateSummary(state.m_aCerts[i].get(), i + 1,
                                                         state.m_aCerts.size()));
    }

    std::vector<std::string> asCAFiles;
    if (!params.M_sSSLCAFile.empty())
        asCAFiles.push_back(params.M_sSSLCAFile);
    const std::optional<CertPool> poolCA = createCertPoolFromPEMFiles(con, thread, asCAFiles);
    if (thread.m_err)
        return;
    const std::optional<CertPool> poolPath =
        createCertPoolFromPEMDirectory(con, thread, params.M_sSSLCAPath);
    if (thread.m_err)
        return;

    const auto& aCerts = state.m_aCerts;
    std::vector<Error> aValidity;
    for (const auto& cert : aCerts) {
        if (MaybeError err = checkValidity(cert.get()))
            aValidity.push_back(*err);
    }

    const ServerCertProblems probCA = getServerCertProblems(poolCA ? &*poolCA : nullptr, aCerts);
    const ServerCertProblems probPath =
        getServerCertProblems(poolPath ? &*poolPath : nullptr, aCerts);
    const ServerCertProblems probSystem = getServerCertProblems(&certpoolSystem(), aCerts);

    std::vector<const CertChain*> aChains;
    for (const auto* p : {&probCA, &probPath, &probSystem})
        for (const CertChain& chain : p->verifiedChains)
            aChains.push_back(&chain);
    const RevocationResult revocation =
        checkRevocationStatus(con, aChains, thread.m_certCheckDeadline);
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

    const bool bCAClean = poolCA && probCA.errs.empty();
    const bool bPathClean = poolPath && probPath.errs.empty();
    const bool bSystemClean = probSystem.errs.empty();
    const bool bAnyClean = bCAClean || bPathClean || bSystemClean;
    const bool bCAVerdict = aValidity.empty() && bAnyClean;
    QSQL_DEBUG(&con, "sslmode=VERIFY-CA would %v this connection",
               bCAVerdict ? "accept" : "reject");

    const X509* pPeer = aCerts.empty() ? nullptr : aCerts.front().get();
    const std::string& sResolved = thread.m_sockAddr.m_sResolvedHostName;
    const std::string sHostName = sResolved.empty() ? std::string() : params.M_sHostName;
    const std::vector<Error> aHostname = getCertHostNameProblems(con, pPeer, "Hostname", sHostName);
    const std::vector<Error> aResolved = getCertHostNameProblems(con, pPeer, "Resolved", sResolved);
    const std::vector<Error> aIP =
        getCertHostNameProblems(con, pPeer, "IP Address", state.m_sPeerHost);

    const bool bFullVerdict = bCAVerdict && (aHostname.empty() || aIP.empty()) && bRevocationGood;
    QSQL_DEBUG(&con, "sslmode=VERIFY_FULL would %v this connection",
               bFullVerdict ? "accept" : "reject");

    auto yn = [](bool b) { return b ? 'Y' : 'N'; };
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
    s += !bRevocationGood ? 'R' : (aRevocation.empty() ? 'A' : 'U');
    thread.m_sCertStatus = s;
    QSQL_DEBUG(&con, "thread.m_sCertStatus=%v", thread.m_sCertStatus);

    const std::intptr_t nLevel = params.m_nSSLModeLevel;
    const bool bReject =
        (nLevel == kSSLVerifyCA && !bCAVerdict) || (nLevel == kSSLVerifyFull && !bFullVerdict);
    if (!bReject)
        return;

    std::vector<MaybeError> aProblems;
    if (!bAnyClean) {
        for (const auto* p : {&probCA, &probPath, &probSystem})
            aProblems.insert(aProblems.end(), p->errs.begin(), p->errs.end());
    }
    if (nLevel == kSSLVerifyFull) {
        for (const auto* p : {&aHostname, &aIP, &aRevocation})
            aProblems.insert(aProblems.end(), p->begin(), p->end());
    }
    thread.m_err = con.makeDriverError(enumerateErrors(aProblems),
                                       "TLS certificate verification failed for sslmode=%v",
                                       params.M_sSSLMode);
}

void checkCert(quendralConnection& con, ConnectThread& thread) {
    TraceScope trace(con.logMask(), "checkCert");
    trace.enter("%v thread=%v", con, thread);
    PeerTlsState state;
    const platform::TlsConnection* pTls = thread.m_socket ? thread.m_socket->tls() : nullptr;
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
    setCertificateCheck(&checkCert);
}

}  // namespace quendralsql
