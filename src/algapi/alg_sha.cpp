// SHA-1, SHA-256 and SHA-512 digest and HMAC routines of the crypto layer.
// The three families differ only in their algorithm number, digest size,
// context magic and libcrypto digest; one implementation serves all three.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "algapi/alg_evp.h"
#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

// Computes and checks SHA digests and HMACs over caller-supplied records, with one shared
// implementation driven by a constant row per family. The exported functions generated at the end
// of the file only pass their row to the shared routines. A context must be allocated first and
// freed last. Plain digests need nothing more, while the HMAC operations fail until a key has been
// set. Results are built in the context's md buffer and reach the caller's record, or are compared
// with it, only after the computation succeeded. Since md is shared scratch space, one context
// cannot serve two calls at the same time.
struct DigestKind {
    std::uint32_t iDigest;   // algorithm number the record must name
    std::uint32_t size;      // digest bytes
    std::uint32_t magic;     // context magic
    const char* hmacDigest;  // digest name handed to HMAC
    // Kept as a function to call rather than a finished EVP_MD pointer, so that the rows can be
    // compile-time constants. Hash calls it each time and fails if it answers null.
    const EVP_MD* (*md)();
};

constexpr DigestKind kSha1{ALG_DIGEST_SHA1, 20, 0xABCDEF90u, "SHA1", &algapi::Sha1};
// This row and the SHA-512 row carry the same magic, so CheckContext tells both from a SHA-1
// context but not from each other. The iDigest test in CheckRecord is what ties a request to its
// family.
constexpr DigestKind kSha256{ALG_DIGEST_SHA256, 32, 0xABCDEF96u, "SHA256", &algapi::Sha256};
constexpr DigestKind kSha512{ALG_DIGEST_SHA512, 64, 0xABCDEF96u, "SHA512", &algapi::Sha512};

// One shape for all three families, sized for the largest digest, so that a
// context handed to the wrong family can never be overrun.
struct AlgShaCtx {
    std::uint32_t version;
    // Result of the latest computation. It stays here until the next one overwrites it or Free
    // wipes it; SHA-1 fills only the first 20 bytes.
    unsigned char md[64];
    // 32 bytes are enough because SetKey stores at most a 256-bit key.
    unsigned char key[32];
    // Key bytes in use: 0 after allocation, meaning no key, and then 16, 24 or 32 as set by
    // SetKey.
    std::uint32_t keylen;
};

// Returns 0 so that a caller can record the reason and fail in one statement; the routines that
// return pointers ignore the value and return null themselves.
int Fail(OM_uint32* pMinor, OM_uint32 code) {
    qngss_set_minor(pMinor, code);
    return 0;
}

int Done(OM_uint32* pMinor) {
    qngss_set_minor(pMinor, ALG_MIN_SUCCESS);
    return 1;
}

// Gatekeeper for every operation on an existing context. The null test must come before the magic
// is read, and each of the two failures has its own minor status.
AlgShaCtx* CheckContext(const DigestKind& kind, void* pCtx, OM_uint32* pMinor) {
    auto* ctx = static_cast<AlgShaCtx*>(pCtx);
    if (ctx == nullptr) {
        Fail(pMinor, ALG_MIN_DIGEST_NULL_CONTEXT);
        return nullptr;
    }
    if (ctx->version != kind.magic) {
        Fail(pMinor, ALG_MIN_DIGEST_BAD_CONTEXT);
        return nullptr;
    }
    return ctx;
}

// Checks of the generate operations; verify adds the digest length check.
AlgShaCtx* CheckRecord(const DigestKind& kind, void* pCtx, const AlgDigest* rec, bool verify,
                       OM_uint32* pMinor) {
    AlgShaCtx* ctx = CheckContext(kind, pCtx, pMinor);
    if (ctx == nullptr) {
        return nullptr;
    }
    // A null Data is refused even when DataLength is 0, so hashing an empty message still needs a
    // valid pointer.
    if (rec == nullptr || rec->Data == nullptr || rec->Digest == nullptr) {
        Fail(pMinor, ALG_MIN_DIGEST_NULL_ARGUMENT);
        return nullptr;
    }
    if (rec->QOP.iDigest != kind.iDigest) {
        Fail(pMinor, ALG_MIN_DIGEST_WRONG_ALGORITHM);
        return nullptr;
    }
    // Capacity is checked for verify as well, because the comparison reads kind.size bytes of
    // Digest. A SHA-256 record with a 20-byte buffer stops here, since 20 is below 32.
    if (rec->DigestBufferLength < kind.size) {
        Fail(pMinor, ALG_MIN_DIGEST_BUFFER_SMALL);
        return nullptr;
    }
    // Only verify reads DigestLength as input; the generate operations overwrite it, so its old
    // value does not matter to them. A truncated digest is rejected rather than compared in part.
    if (verify && rec->DigestLength != kind.size) {
        Fail(pMinor, ALG_MIN_DIGEST_BAD_LENGTH);
        return nullptr;
    }
    return ctx;
}

// Hashes the record's data in one call into ctx.md. The reported length must equal the family's
// size, because the callers copy or compare exactly that many bytes.
bool Hash(const DigestKind& kind, AlgShaCtx& ctx, const AlgDigest& rec) {
    const EVP_MD* md = kind.md();
    unsigned int len = 0;
    return md != nullptr && EVP_Digest(rec.Data, rec.DataLength, ctx.md, &len, md, nullptr) == 1 &&
           len == kind.size;
}

// HMAC (RFC 2104) of the record's data under the context's key into ctx.md.
bool Hmac(const DigestKind& kind, AlgShaCtx& ctx, const AlgDigest& rec) {
    std::size_t outl = 0;
    // All 64 bytes of md are offered as room, so the length that comes back has to be compared
    // with the family's size.
    return algapi::HmacCompute(kind.hmacDigest, ctx.key, ctx.keylen, rec.Data, rec.DataLength,
                               ctx.md, sizeof ctx.md, &outl) &&
           outl == kind.size;
}

void* Allocate(const DigestKind& kind, OM_uint32* pMinor) {
    auto* ctx = static_cast<AlgShaCtx*>(std::calloc(1, sizeof(AlgShaCtx)));
    if (ctx == nullptr) {
        Fail(pMinor, ALG_MIN_DIGEST_NO_MEMORY);
        return nullptr;
    }
    // The zero fill from calloc leaves keylen at 0; setting the magic is what makes CheckContext
    // accept the block.
    ctx->version = kind.magic;
    qngss_set_minor(pMinor, ALG_MIN_SUCCESS);
    return ctx;
}

int Free(const DigestKind& kind, void* pCtx, OM_uint32* pMinor) {
    AlgShaCtx* ctx = CheckContext(kind, pCtx, pMinor);
    if (ctx == nullptr) {
        return 0;
    }
    // Wipes the key and the last digest before the memory goes back to the heap. OPENSSL_cleanse
    // is used because a plain memset just before free may be optimised away.
    OPENSSL_cleanse(ctx, sizeof *ctx);
    std::free(ctx);
    return Done(pMinor);
}

// Needs only a valid context and a record: neither the buffers nor the algorithm number are looked
// at, so a caller can ask for the size before it allocates Digest.
int ReturnLength(const DigestKind& kind, void* pCtx, AlgDigest* rec, OM_uint32* pMinor) {
    if (CheckContext(kind, pCtx, pMinor) == nullptr) {
        return 0;
    }
    if (rec == nullptr) {
        return Fail(pMinor, ALG_MIN_DIGEST_NULL_ARGUMENT);
    }
    rec->DigestLength = kind.size;
    return Done(pMinor);
}

int Generate(const DigestKind& kind, void* pCtx, AlgDigest* rec, OM_uint32* pMinor) {
    AlgShaCtx* ctx = CheckRecord(kind, pCtx, rec, false, pMinor);
    if (ctx == nullptr) {
        return 0;
    }
    if (!Hash(kind, *ctx, *rec)) {
        return Fail(pMinor, ALG_MIN_DIGEST_NULL_ARGUMENT);
    }
    // Copied only after the hash succeeded, so a failed call leaves the caller's Digest and
    // DigestLength as they were.
    std::memcpy(rec->Digest, ctx->md, kind.size);
    rec->DigestLength = kind.size;
    return Done(pMinor);
}

int Verify(const DigestKind& kind, void* pCtx, AlgDigest* rec, OM_uint32* pMinor) {
    AlgShaCtx* ctx = CheckRecord(kind, pCtx, rec, true, pMinor);
    if (ctx == nullptr) {
        return 0;
    }
    if (!Hash(kind, *ctx, *rec)) {
        return Fail(pMinor, ALG_MIN_DIGEST_NULL_ARGUMENT);
    }
    // Compares in constant time, so the duration does not reveal how many leading bytes matched.
    if (CRYPTO_memcmp(ctx->md, rec->Digest, kind.size) != 0) {
        return Fail(pMinor, ALG_MIN_DIGEST_MISMATCH);
    }
    return Done(pMinor);
}

int GenerateHmac(const DigestKind& kind, void* pCtx, AlgDigest* rec, OM_uint32* pMinor) {
    AlgShaCtx* ctx = CheckRecord(kind, pCtx, rec, false, pMinor);
    if (ctx == nullptr) {
        return 0;
    }
    // Tested before the computation, so that a missing key gets its own status instead of
    // producing an HMAC under an empty key.
    if (ctx->keylen == 0) {
        return Fail(pMinor, ALG_MIN_HMAC_NO_KEY);
    }
    if (!Hmac(kind, *ctx, *rec)) {
        return Fail(pMinor, ALG_MIN_HMAC_FAILED);
    }
    std::memcpy(rec->Digest, ctx->md, kind.size);
    rec->DigestLength = kind.size;
    return Done(pMinor);
}

int VerifyHmac(const DigestKind& kind, void* pCtx, AlgDigest* rec, OM_uint32* pMinor) {
    AlgShaCtx* ctx = CheckRecord(kind, pCtx, rec, true, pMinor);
    if (ctx == nullptr) {
        return 0;
    }
    if (ctx->keylen == 0) {
        return Fail(pMinor, ALG_MIN_HMAC_NO_KEY);
    }
    if (!Hmac(kind, *ctx, *rec)) {
        // libcrypto's own queued error code names the cause when there is one.
        const unsigned long err = ERR_get_error();
        // ERR_get_error takes the oldest entry off this thread's error queue and returns 0 when
        // the queue is empty; the fixed status is used in that case.
        return Fail(pMinor, err != 0 ? static_cast<OM_uint32>(err) : ALG_MIN_HMAC_VERIFY_FAILED);
    }
    if (CRYPTO_memcmp(ctx->md, rec->Digest, kind.size) != 0) {
        return Fail(pMinor, ALG_MIN_DIGEST_MISMATCH);
    }
    return Done(pMinor);
}

int SetKey(const DigestKind& kind, void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
           std::uint32_t keyLength, OM_uint32* pMinor) {
    AlgShaCtx* ctx = CheckContext(kind, pCtx, pMinor);
    if (ctx == nullptr) {
        return 0;
    }
    if (pQOP == nullptr || pKey == nullptr) {
        return Fail(pMinor, ALG_MIN_DIGEST_NULL_ARGUMENT);
    }
    // This floor holds for every key size and is tested first, so a 10-byte key is reported as too
    // short even if iKeySize is not supported.
    if (keyLength < 16) {
        return Fail(pMinor, ALG_MIN_HMAC_KEY_TOO_SHORT);
    }
    std::uint32_t want = 0;
    switch (pQOP->iKeySize) {
        case 128:
            want = 16;
            break;
        case 192:
            want = 24;
            break;
        case 256:
            want = 32;
            break;
        default:
            return Fail(pMinor, ALG_MIN_HMAC_BAD_KEY_SIZE);
    }
    // Longer keys are accepted and cut to the requested size. With iKeySize 192, want is 24: a
    // 20-byte key fails here, while a 40-byte key is used up to its 24th byte.
    if (keyLength < want) {
        return Fail(pMinor, ALG_MIN_HMAC_KEY_BELOW_SIZE);
    }
    // Clears the whole buffer so that no tail of a longer earlier key survives a shorter one. It
    // happens after all checks, so a rejected call leaves the previous key in force.
    OPENSSL_cleanse(ctx->key, sizeof ctx->key);
    std::memcpy(ctx->key, pKey, want);
    ctx->keylen = want;
    return Done(pMinor);
}

}  // namespace

// Generates the eight C entry points of one family. Names and signatures have to agree with
// ALG_DECLARE_DIGEST_ROUTINES in algapi.h, and a new operation must be added to both macros.
#define ALG_DEFINE_DIGEST_ROUTINES(P, KIND)                                                      \
    extern "C" void* P##_AllocateDigestContext(OM_uint32* pMinorStatus) {                        \
        return Allocate(KIND, pMinorStatus);                                                     \
    }                                                                                            \
    extern "C" int P##_FreeDigestContext(void* pCtx, OM_uint32* pMinorStatus) {                  \
        return Free(KIND, pCtx, pMinorStatus);                                                   \
    }                                                                                            \
    extern "C" int P##_ReturnDigestLength(void* pCtx, AlgDigest* pRecord,                        \
                                          OM_uint32* pMinorStatus) {                             \
        return ReturnLength(KIND, pCtx, pRecord, pMinorStatus);                                  \
    }                                                                                            \
    extern "C" int P##_GenerateDigest(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus) { \
        return Generate(KIND, pCtx, pRecord, pMinorStatus);                                      \
    }                                                                                            \
    extern "C" int P##_VerifyDigest(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {   \
        return Verify(KIND, pCtx, pRecord, pMinorStatus);                                        \
    }                                                                                            \
    extern "C" int P##_GenerateHMAC(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {   \
        return GenerateHmac(KIND, pCtx, pRecord, pMinorStatus);                                  \
    }                                                                                            \
    extern "C" int P##_VerifyHMAC(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {     \
        return VerifyHmac(KIND, pCtx, pRecord, pMinorStatus);                                    \
    }                                                                                            \
    extern "C" int P##_SetKeyInDigestCtx(void* pCtx, const AlgQOP* pQOP,                         \
                                         const unsigned char* pKey, uint32_t keyLength,          \
                                         OM_uint32* pMinorStatus) {                              \
        return SetKey(KIND, pCtx, pQOP, pKey, keyLength, pMinorStatus);                          \
    }

// The first argument becomes the symbol prefix, as in SHA1_GenerateDigest, and the second is the
// row that every generated function passes on.
ALG_DEFINE_DIGEST_ROUTINES(SHA1, kSha1)
ALG_DEFINE_DIGEST_ROUTINES(SHA256, kSha256)
ALG_DEFINE_DIGEST_ROUTINES(SHA512, kSha512)
