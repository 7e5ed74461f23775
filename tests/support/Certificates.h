// The certificates of the tests: P-256 keys, root and intermediate CAs and
// leaf certificates with chosen names and validity, self-signed identities for
// loopback TLS servers, and their PEM forms and files.
#pragma once

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/TlsConnection.h"

namespace certtest {

// Lets KeyPtr release a key through OpenSSL, which counts references, instead of with delete.
struct KeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A fresh key pair on each call, so two certificates of the same name still differ in their keys.
inline KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("EVP_EC_gen failed");
    return key;
}

// As it stands this describes a leaf valid from an hour ago until an hour from now. An empty text
// or list leaves its extension out. sKeyUsage counts only for a leaf, since a CA gets a fixed
// usage.
struct CertSpec {
    std::string sCN;
    std::vector<std::string> asDNS;
    std::vector<std::string> asIP;
    bool bCA = false;
    std::chrono::seconds notBefore{-3600};  // relative to now
    std::chrono::seconds notAfter{3600};
    std::string sKeyUsage;     // e.g. "digitalSignature,keyEncipherment"
    std::string sExtKeyUsage;  // e.g. "OCSPSigning"
    // Revocation goes by serial, so certificates of one issuer need different numbers where a CRL
    // is to name just one of them.
    long nSerial = 1;
    std::string sCRL;                    // CRL distribution point URI
    std::vector<std::string> asMoreCRL;  // further distribution points, in order
    std::string sOCSP;                   // OCSP responder URI
};

// Certificate and private key stay together because the key is needed to sign whatever this one
// issues. KeyPtr makes the type move-only.
struct Issued {
    platform::X509Ptr cert;
    KeyPtr key;
};

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// issuer and subject, from which values like "hash" and "keyid:always" are worked out.
// X509_add_ext stores a copy, so the extension made here is freed.
inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Issued by `issuer` (null: self-signed).
inline Issued issue(const CertSpec& spec, const Issued* issuer) {
    Issued out{platform::X509Ptr(X509_new()), newKey()};
    X509* c = out.cert.get();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), spec.nSerial);
    // Offsets in seconds from now, negative for the past. A notAfter of -60 makes a certificate
    // that ran out a minute ago.
    X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(spec.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(spec.notAfter.count()));
    X509_NAME* name = X509_get_subject_name(c);
    // Without a common name the subject gets an organization instead, so it is not empty and the
    // host names stand in the alternative names alone.
    if (!spec.sCN.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.sCN.c_str()), -1, -1,
                                   0);
    else
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Tests"), -1, -1, 0);
    // A self-signed certificate is its own issuer. Its subject has to be complete by now, because
    // the next line copies it as the issuer name.
    X509* issuerCert = issuer ? issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
    // Must come before the subject key identifier, whose "hash" is computed from this public key.
    X509_set_pubkey(c, out.key.get());
    addExt(c, issuerCert, NID_basic_constraints, spec.bCA ? "critical,CA:TRUE" : "CA:FALSE");
    addExt(c, issuerCert, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which issue() has put into each certificate
    // it made. An issuer without one would make this fail.
    if (issuer)
        addExt(c, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (spec.bCA)
        addExt(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    else if (!spec.sKeyUsage.empty())
        addExt(c, issuerCert, NID_key_usage, spec.sKeyUsage);
    if (!spec.sExtKeyUsage.empty())
        addExt(c, issuerCert, NID_ext_key_usage, spec.sExtKeyUsage);
    // All names go into one extension as a comma-separated list: asDNS {"a", "b"} gives
    // "DNS:a,DNS:b".
    std::string sSAN;
    for (const auto& s : spec.asDNS)
        sSAN += (sSAN.empty() ? "" : ",") + std::string("DNS:") + s;
    for (const auto& s : spec.asIP)
        sSAN += (sSAN.empty() ? "" : ",") + std::string("IP:") + s;
    if (!sSAN.empty())
        addExt(c, issuerCert, NID_subject_alt_name, sSAN);
    std::string sPoints = spec.sCRL.empty() ? "" : "URI:" + spec.sCRL;
    for (const auto& s : spec.asMoreCRL)  // each URI a distribution point of its own
        sPoints += (sPoints.empty() ? "" : ",") + std::string("URI:") + s;
    if (!sPoints.empty())
        addExt(c, issuerCert, NID_crl_distribution_points, sPoints);
    if (!spec.sOCSP.empty())
        addExt(c, issuerCert, NID_info_access, "OCSP;URI:" + spec.sOCSP);
    // Signing comes last because the signature covers all fields and extensions set above. A later
    // change would make it invalid.
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    if (X509_sign(c, signer, EVP_sha256()) == 0)
        throw std::runtime_error("X509_sign failed");
    return out;
}

// A self-signed leaf for a loopback TLS server.
inline Issued selfSigned(const std::string& sCN) {
    // Only the common name is set, with no alternative names, and the validity is the default of
    // an hour either way.
    CertSpec spec;
    spec.sCN = sCN;
    return issue(spec, nullptr);
}

inline platform::X509Ptr ref(const Issued& i) {
    // The count goes up first because the new pointer and the one in `i` each release the
    // certificate on their own. The result may outlive `i`.
    X509_up_ref(i.cert.get());
    return platform::X509Ptr(i.cert.get());
}

inline std::string toPEM(const X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, const_cast<X509*>(cert));
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // The memory belongs to the BIO and is not null-terminated, so it is copied by length before
    // BIO_free.
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
}

inline std::string keyToPEM(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
}

inline void writeFile(const std::string& sPath, const std::string& sText) {
    // Replaces a file already there, and binary mode leaves the line ends as they are.
    FILE* f = std::fopen(sPath.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + sPath);
    std::fwrite(sText.data(), 1, sText.size(), f);
    std::fclose(f);
}

// What a test CRL holds; every time is relative to now.
struct CrlSpec {
    // Serials of the revoked certificates. With none, the CRL is still well formed and lists
    // nothing.
    std::vector<long> anRevoked;
    long nThisUpdateSeconds = -2 * 86400;
    std::optional<long> nNextUpdateSeconds = 86400;  // none: no nextUpdate
    bool bDelta = false;                             // a (critical) delta CRL indicator
    std::string sCriticalOID;       // an extension nobody understands, marked critical
    std::string sEntryCriticalOID;  // the same on each entry
    std::string sIssuingDistPoint;  // the extension's configuration text, e.g. "onlyCA:TRUE"
};

// Takes over `ext`: the CRL stores a copy and the original is freed here. A null one, as from
// configuration text OpenSSL cannot parse, throws with sWhat in the message.
inline void addCrlExtension(X509_CRL* crl, X509_EXTENSION* ext, const std::string& sWhat) {
    if (!ext)
        throw std::runtime_error("CRL extension " + sWhat);
    X509_CRL_add_ext(crl, ext, -1);
    X509_EXTENSION_free(ext);
}

// An extension of the OID with an empty (NULL) value, marked critical.
inline X509_EXTENSION* criticalExtension(const std::string& sOID) {
    // The 1 accepts only the dotted number form, not a name. Object and value are both copied into
    // the extension, so they are freed below, while the extension itself belongs to the caller.
    ASN1_OBJECT* obj = OBJ_txt2obj(sOID.c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    const unsigned char abyNull[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(value, abyNull, sizeof abyNull);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 1, value);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(value);
    return ext;
}

inline std::shared_ptr<X509_CRL> makeCRL(const Issued& ca, const CrlSpec& spec) {
    X509_CRL* crl = X509_CRL_new();
    // 1 means CRL version 2, which the extensions on the list and on its entries require.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert.get()));
    // This one time serves as thisUpdate and as the revocation date of the entries. The loop has
    // to run before `t` is overwritten for nextUpdate.
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, spec.nThisUpdateSeconds);
    X509_CRL_set1_lastUpdate(crl, t);
    for (long nSerial : spec.anRevoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, nSerial);
        X509_REVOKED_set_serialNumber(r, serial);
        X509_REVOKED_set_revocationDate(r, t);
        if (!spec.sEntryCriticalOID.empty()) {
            X509_EXTENSION* ext = criticalExtension(spec.sEntryCriticalOID);
            X509_REVOKED_add_ext(r, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The list takes over the entry, so `r` is not freed here. The serial was copied into it
        // and is.
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(serial);
    }
    // An empty optional leaves the field out altogether, while a negative number gives a CRL that
    // is already out of date.
    if (spec.nNextUpdateSeconds) {
        ASN1_TIME_adj(t, std::time(nullptr), 0, *spec.nNextUpdateSeconds);
        X509_CRL_set1_nextUpdate(crl, t);
    }
    ASN1_TIME_free(t);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca.cert.get(), nullptr, nullptr, crl, 0);
    if (spec.bDelta) {
        // The base CRL's number: 1.
        ASN1_INTEGER* base = ASN1_INTEGER_new();
        ASN1_INTEGER_set(base, 1);
        X509_CRL_add1_ext_i2d(crl, NID_delta_crl, base, 1, X509V3_ADD_DEFAULT);
        ASN1_INTEGER_free(base);
    }
    if (!spec.sCriticalOID.empty())
        addCrlExtension(crl, criticalExtension(spec.sCriticalOID), spec.sCriticalOID);
    // The text is always prefixed, so "onlyCA:TRUE" becomes "critical,onlyCA:TRUE".
    if (!spec.sIssuingDistPoint.empty())
        addCrlExtension(crl,
                        X509V3_EXT_conf_nid(nullptr, &ctx, NID_issuing_distribution_point,
                                            ("critical," + spec.sIssuingDistPoint).c_str()),
                        spec.sIssuingDistPoint);
    // Sorting by serial changes the encoding, so it has to precede the signature, as do the
    // extensions.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, ca.key.get(), EVP_sha256());
    return std::shared_ptr<X509_CRL>(crl, &X509_CRL_free);
}

// A CRL of the CA listing one revoked serial, valid from two days ago until
// nNextUpdateDays from now.
inline std::shared_ptr<X509_CRL> makeCRL(const Issued& ca, long nRevokedSerial,
                                         int nNextUpdateDays = 1) {
    CrlSpec spec;
    spec.anRevoked = {nRevokedSerial};
    // One day gives 86400 seconds from now, and -1 a CRL that ran out yesterday.
    spec.nNextUpdateSeconds = nNextUpdateDays * 86400L;
    return makeCRL(ca, spec);
}

inline std::string crlDER(const std::shared_ptr<X509_CRL>& crl) {
    // With a null pointer OpenSSL allocates the buffer itself, and it must go back through
    // OPENSSL_free. The length is passed on because DER may contain zero octets.
    unsigned char* p = nullptr;
    int n = i2d_X509_CRL(crl.get(), &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    OPENSSL_free(p);
    return s;
}

// By default a good status, valid from now for a day.
struct OcspSpec {
    int nStatus = V_OCSP_CERTSTATUS_GOOD;
    long nThisUpdateSeconds = 0;  // relative to now
    long nNextUpdateSeconds = 86400;
    bool bNextUpdate = true;  // false: the answer carries no nextUpdate
};

// A DER OCSP response about `leaf` (issued by `issuer`), signed by `signer`,
// which the response carries.
inline std::string ocspResponse(const Issued& leaf, const Issued& issuer, const Issued& signer,
                                const OcspSpec& spec = {}) {
    // The identifier holds hashes of the issuer's name and key besides the leaf's serial. `issuer`
    // must therefore be the one that issued the leaf, or a client finds no answer for its
    // certificate. `signer` may be that issuer or a separate responder.
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.cert.get(), issuer.cert.get());
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    ASN1_TIME* now = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, spec.nThisUpdateSeconds);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, spec.nNextUpdateSeconds);
    // Only a revoked status carries a reason and a revocation time: reason 0 and the same moment
    // as thisUpdate. The others pass -1 and null.
    const bool bRevoked = spec.nStatus == V_OCSP_CERTSTATUS_REVOKED;
    OCSP_basic_add1_status(bs, id, spec.nStatus, bRevoked ? 0 : -1, bRevoked ? now : nullptr, now,
                           spec.bNextUpdate ? next : nullptr);
    // Signed after the status is in, since the signature covers it. Flags of 0 keep the signer's
    // certificate in the response.
    OCSP_basic_sign(bs, signer.cert.get(), signer.key.get(), EVP_sha256(), nullptr, 0);
    // The response holds an encoded copy of the basic answer, so both are freed below.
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

}  // namespace certtest
