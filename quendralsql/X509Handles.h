// Owning handles of the OpenSSL objects that the certificate check, the
// revocation check and the trust-file reader hold for a while.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace quendralsql {

struct X509StoreDeleter {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
// A list of certificates that someone else owns: only the list is freed.
struct X509StackShallowDeleter {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
// What OpenSSL allocated for the caller (texts, DER buffers).
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

}  // namespace quendralsql
