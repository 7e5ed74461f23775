/*
 * Fetches the AES, digest and HMAC objects from libcrypto into one process-wide table and hands
 * out borrowed pointers to them. The accessors read through Objects(), so the first call to reach
 * it performs all the fetches and later calls only look up a slot. A failed fetch leaves nullptr
 * in its slot and is not tried again, so callers must check the pointer they get. HmacCompute
 * takes the shared MAC object but runs each computation on a context of its own.
 */
#include "algapi/alg_evp.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <memory>

namespace algapi {
namespace {

// Mode number -> algorithm name stem; AEADGCM and GCM96 run on GCM.
constexpr std::array<const char*, 10> kModeNames = {nullptr, "CBC", "CFB", "ECB", "OFB",
                                                    "GCM",   "CCM", "CTR", "GCM", "GCM"};
constexpr std::array<std::uint32_t, 3> kKeyBits = {128, 192, 256};

// Row 0 of aes stays null because mode numbers start at 1; the column follows the position of the
// key size in kKeyBits.
struct FetchedObjects {
    std::array<std::array<EVP_CIPHER*, 3>, 10> aes{};
    EVP_MD* sha1 = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MD* sha512 = nullptr;
    EVP_MAC* hmac = nullptr;

    FetchedObjects() {
        for (std::size_t mode = 1; mode < kModeNames.size(); ++mode) {
            for (std::size_t k = 0; k < kKeyBits.size(); ++k) {
                char name[32];
                // Mode 1 with k = 2 gives "AES-256-CBC"; modes 5, 8 and 9 each fetch the same GCM
                // name into their own slot.
                std::snprintf(name, sizeof name, "AES-%u-%s", kKeyBits[k], kModeNames[mode]);
                aes[mode][k] = EVP_CIPHER_fetch(nullptr, name, nullptr);
            }
        }
        sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    }
};

// Held for the life of the process and deliberately never freed: releasing
// them from a static destructor could run after libcrypto's own exit
// clean-up.
const FetchedObjects& Objects() {
    // A function-local static is initialised once even when several threads arrive together, so no
    // extra lock is needed here.
    static const FetchedObjects* objects = new FetchedObjects();
    return *objects;
}

}  // namespace

const EVP_CIPHER* AesCipher(std::uint32_t mode, std::uint32_t keyBits) {
    if (mode == 0 || mode >= kModeNames.size()) {
        return nullptr;
    }
    for (std::size_t k = 0; k < kKeyBits.size(); ++k) {
        if (kKeyBits[k] == keyBits) {
            return Objects().aes[mode][k];
        }
    }
    return nullptr;
}

const EVP_MD* Sha1() {
    return Objects().sha1;
}
const EVP_MD* Sha256() {
    return Objects().sha256;
}
const EVP_MD* Sha512() {
    return Objects().sha512;
}
EVP_MAC* Hmac() {
    return Objects().hmac;
}

bool HmacCompute(const char* digestName, const unsigned char* key, std::size_t keyLength,
                 const unsigned char* data, std::size_t dataLength, unsigned char* out,
                 std::size_t outCapacity, std::size_t* outLength) {
    struct MacCtxFree {
        void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
    };
    EVP_MAC* mac = Hmac();
    if (mac == nullptr) {
        return false;
    }
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) {
        return false;
    }
    // A size of 0 makes OpenSSL measure the digest name with strlen, so digestName must be
    // null-terminated.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_end()};
    return EVP_MAC_init(ctx.get(), key, keyLength, params) == 1 &&
           EVP_MAC_update(ctx.get(), data, dataLength) == 1 &&
           EVP_MAC_final(ctx.get(), out, outLength, outCapacity) == 1;
}

}  // namespace algapi
