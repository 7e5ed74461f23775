// Diffie-Hellman over a prime group that the caller supplies (prime and
// generator as big-endian byte strings of exactly the group size). Keys are
// made and agreed through libcrypto's EVP_PKEY interface; the private
// exponent is 512 bits for every group size.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "algapi/alg_dh_internal.h"
#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

// Runs one Diffie-Hellman exchange per context, with state bits enforcing the order of calls.
// After allocation the prime and generator are set in either order, a key pair is generated, the
// public value is read out, and the peer's value is turned into a secret that can then be fetched.
// Generating freezes the group, and a context produces one key pair and one secret; another
// exchange needs another context. Numbers cross the interface as big-endian strings of the group
// size, and the context owns the libcrypto objects and the secret buffer.
constexpr std::int32_t kDhMagic = 0x65432100;
// Each state has its own bit, so they combine by OR: a context with both group numbers set holds
// 0x0011, and 0x1111 once the secret is there.
constexpr std::int32_t kPrimeSet = 0x0001;
constexpr std::int32_t kGeneratorSet = 0x0010;
constexpr std::int32_t kGenerated = 0x0100;
constexpr std::int32_t kComputed = 0x1000;
constexpr int kPrivateBits = 512;

// These deleters let the multi-step libcrypto sequences below return early without leaking what
// they had already created.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

int Fail(OM_uint32* pMinor, OM_uint32 code) {
    qngss_set_minor(pMinor, code);
    return 0;
}

int Done(OM_uint32* pMinor) {
    qngss_set_minor(pMinor, ALG_MIN_SUCCESS);
    return 1;
}

}  // namespace

// The context in one allocation: libcrypto key, the peer
// number, group size in bytes, magic, state bits and the secret buffer
// allocated together with the context.
struct stAlgDHCtx {
    // Null until AlgDH_GenerateKey succeeds; owned by the context.
    EVP_PKEY* pKey;  // own key pair once generated
    BIGNUM* pPrime;
    BIGNUM* pGenerator;
    // In bytes, although AlgDH_Allocate takes bits: a 1024-bit group stores 128.
    std::uint32_t iDHKeySize;
    std::int32_t iVersion;
    std::int32_t iState;
    // A separate zeroed buffer of iDHKeySize bytes, wiped and freed on its own in AlgDH_Free.
    unsigned char* pSecretKey;
};

namespace {

stAlgDHCtx* CheckContext(AlgDHCtx ctx, OM_uint32* pMinor) {
    if (ctx == nullptr) {
        Fail(pMinor, ALG_MIN_DH_NULL_CONTEXT);
        return nullptr;
    }
    if (ctx->iVersion != kDhMagic) {
        Fail(pMinor, ALG_MIN_DH_BAD_CONTEXT);
        return nullptr;
    }
    return ctx;
}

// An EVP_PKEY of the group, optionally with a public value.
Pkey MakeGroupKey(const stAlgDHCtx& ctx, const BIGNUM* pub) {
    // The builder gathers the numbers, which are turned into one parameter array before the key is
    // made from it. Without pub the result serves as a template for key generation; with pub it
    // represents the peer.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, ctx.pPrime) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, ctx.pGenerator) != 1 ||
        (pub != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) != 1)) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    // The selection has to match what was pushed: a public key includes the group numbers, while
    // key parameters are the group alone.
    const int selection = pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

Pkey GenerateKeyPair(const stAlgDHCtx& ctx) {
    Pkey group = MakeGroupKey(ctx, nullptr);
    if (!group) {
        return nullptr;
    }
    // Generating from the template key is what makes the new pair use the caller's group.
    PkeyCtx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr));
    // A private exponent must stay below the prime's size.
    const int primeBits = BN_num_bits(ctx.pPrime);
    // A 1024-bit prime gives the full 512 bits, but a 512-bit prime gives 511. The size comes from
    // the number itself, so leading zero bytes in the supplied prime lower it.
    int privBits = primeBits > kPrivateBits ? kPrivateBits : primeBits - 1;
    // The parameter stores the address of privBits, which must therefore stay alive until the
    // parameters have been set.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &privBits),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    // A privBits below 2 means a prime of at most 2 bits, including an unset value of 0, and is
    // refused. The length can be set only after the keygen initialisation.
    if (!kctx || privBits < 2 || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
        EVP_PKEY_CTX_set_params(kctx.get(), params) != 1 ||
        EVP_PKEY_keygen(kctx.get(), &key) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

// BN_bn2binpad into exactly the group size; false when the number is longer.
bool WriteNumber(const BIGNUM* bn, std::uint32_t size, unsigned char* out) {
    // Shorter numbers are padded with zeros on the left, so a generator of 2 in a 128-byte group
    // becomes 127 zero bytes and a 2.
    return bn != nullptr && BN_bn2binpad(bn, out, static_cast<int>(size)) == static_cast<int>(size);
}

}  // namespace

namespace algapi {

// Lends the pair without giving up ownership: the pointer is null before generation and ends with
// the context.
EVP_PKEY* DhKeyPair(AlgDHCtx ctx) {
    return ctx == nullptr ? nullptr : ctx->pKey;
}

}  // namespace algapi

namespace {

// A generator of 0 or 1, of p - 1 or not below p spans a group of at most two
// elements: every key pair would share a value anyone can name. Such groups
// are refused before a key is made from them.
bool UsableGenerator(const stAlgDHCtx& ctx) {
    if (BN_cmp(ctx.pGenerator, BN_value_one()) <= 0) {
        return false;
    }
    // Works on a copy, because the subtraction changes its operand and the context still needs the
    // prime. With a prime of 23, generators 2 to 21 pass and 22 is refused.
    std::unique_ptr<BIGNUM, BnFree> pMinusOne(BN_dup(ctx.pPrime));
    return pMinusOne && BN_sub_word(pMinusOne.get(), 1) == 1 &&
           BN_cmp(ctx.pGenerator, pMinusOne.get()) < 0;
}

}  // namespace

extern "C" {

AlgDHCtx AlgDH_Allocate(uint32_t sizeInBits, OM_uint32* pMinorStatus) {
    if (sizeInBits != 512 && sizeInBits != 640 && sizeInBits != 1024 && sizeInBits != 2048) {
        Fail(pMinorStatus, ALG_MIN_DH_BAD_SIZE);
        return nullptr;
    }
    auto* ctx = static_cast<stAlgDHCtx*>(std::calloc(1, sizeof(stAlgDHCtx)));
    const std::uint32_t bytes = sizeInBits / 8;
    unsigned char* secret = static_cast<unsigned char*>(std::calloc(1, bytes));
    BIGNUM* prime = BN_new();
    BIGNUM* generator = BN_new();
    // One test covers the four allocations, as both free functions accept null for those that
    // failed.
    if (ctx == nullptr || secret == nullptr || prime == nullptr || generator == nullptr) {
        std::free(ctx);
        std::free(secret);
        BN_free(prime);
        BN_free(generator);
        Fail(pMinorStatus, ALG_MIN_DH_ALLOCATE_FAILED);
        return nullptr;
    }
    // The zeroed context already has a null pKey and no state bits, so only the remaining fields
    // are filled in.
    ctx->pPrime = prime;
    ctx->pGenerator = generator;
    ctx->iDHKeySize = bytes;
    ctx->iVersion = kDhMagic;
    ctx->pSecretKey = secret;
    qngss_set_minor(pMinorStatus, ALG_MIN_SUCCESS);
    return ctx;
}

int AlgDH_Free(AlgDHCtx ctx, OM_uint32* pMinorStatus) {
    if (CheckContext(ctx, pMinorStatus) == nullptr) {
        return 0;
    }
    EVP_PKEY_free(ctx->pKey);
    BN_free(ctx->pPrime);
    BN_free(ctx->pGenerator);
    // The order matters: the secret is wiped using the size held in the context, so the context
    // itself can be cleared only afterwards.
    OPENSSL_cleanse(ctx->pSecretKey, ctx->iDHKeySize);
    std::free(ctx->pSecretKey);
    OPENSSL_cleanse(ctx, sizeof *ctx);
    std::free(ctx);
    return Done(pMinorStatus);
}

int AlgDH_SetDHKey(AlgDHCtx ctx, uint32_t which, const unsigned char* pBytes, uint32_t length,
                   OM_uint32* pMinorStatus) {
    if (CheckContext(ctx, pMinorStatus) == nullptr) {
        return 0;
    }
    if (pBytes == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_DH_NULL_ARGUMENT);
    }
    // The length must match exactly, so a smaller number such as a generator of 2 has to be
    // supplied with leading zeros.
    if (length != ctx->iDHKeySize) {
        return Fail(pMinorStatus, ALG_MIN_DH_BAD_SIZE);
    }
    // An existing key pair belongs to the group it was made from, so changing either number now
    // would break that tie.
    if ((ctx->iState & kGenerated) != 0) {
        return Fail(pMinorStatus, ALG_MIN_DH_ALREADY_GENERATED);
    }
    const int len = static_cast<int>(length);
    if (which == ALG_DH_PRIME) {
        // Overwrites the number in place, so before generation a repeated call simply replaces the
        // earlier value.
        if (BN_bin2bn(pBytes, len, ctx->pPrime) == nullptr) {
            return Fail(pMinorStatus, ALG_MIN_DH_PRIME_FAILED);
        }
        ctx->iState |= kPrimeSet;
    } else if (which == ALG_DH_GENERATOR) {
        if (BN_bin2bn(pBytes, len, ctx->pGenerator) == nullptr) {
            return Fail(pMinorStatus, ALG_MIN_DH_GENERATOR_FAILED);
        }
        ctx->iState |= kGeneratorSet;
    } else {
        return Fail(pMinorStatus, ALG_MIN_DH_BAD_WHICH);
    }
    ctx->iState &= ~(kGenerated | kComputed);
    return Done(pMinorStatus);
}

int AlgDH_GenerateKey(AlgDHCtx ctx, OM_uint32* pMinorStatus) {
    if (CheckContext(ctx, pMinorStatus) == nullptr) {
        return 0;
    }
    const std::int32_t group = kPrimeSet | kGeneratorSet;
    // Both group bits are required: with only the prime set, 0x0001 differs from the mask 0x0011
    // and the call is refused. A second generation is refused too.
    if ((ctx->iState & group) != group || (ctx->iState & kGenerated) != 0) {
        return Fail(pMinorStatus, ALG_MIN_DH_BAD_STATE);
    }
    // Tested here and not while setting the numbers, because it needs both and they may arrive in
    // either order.
    if (!UsableGenerator(*ctx)) {
        return Fail(pMinorStatus, ALG_MIN_DH_GENERATOR_FAILED);
    }
    Pkey key = GenerateKeyPair(*ctx);
    if (!key) {
        return Fail(pMinorStatus, ALG_MIN_DH_GENERATE_FAILED);
    }
    // libcrypto allocates this number for the caller, so it is freed as soon as its size has been
    // compared.
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) {
        return Fail(pMinorStatus, ALG_MIN_DH_GENERATE_FAILED);
    }
    const bool fits = BN_num_bytes(pub) <= static_cast<int>(ctx->iDHKeySize);
    BN_free(pub);
    if (!fits) {
        return Fail(pMinorStatus, ALG_MIN_DH_BUFFER_SMALL);
    }
    EVP_PKEY_free(ctx->pKey);
    // The pair and its state bit are stored only after every check has passed, so a failed attempt
    // leaves the context ready for another try.
    ctx->pKey = key.release();
    ctx->iState |= kGenerated;
    return Done(pMinorStatus);
}

int AlgDH_GetDHKey(AlgDHCtx ctx, uint32_t which, unsigned char* pBytes, uint32_t* pLength,
                   OM_uint32* pMinorStatus) {
    if (CheckContext(ctx, pMinorStatus) == nullptr) {
        return 0;
    }
    if (pBytes == nullptr || pLength == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_DH_NULL_ARGUMENT);
    }
    // On entry pLength is the capacity of pBytes; on success it becomes the group size, whichever
    // value was asked for.
    if (*pLength < ctx->iDHKeySize) {
        return Fail(pMinorStatus, ALG_MIN_DH_BUFFER_SMALL);
    }
    const std::uint32_t size = ctx->iDHKeySize;
    switch (which) {
        case ALG_DH_PRIME:
            if ((ctx->iState & kPrimeSet) == 0 || !WriteNumber(ctx->pPrime, size, pBytes)) {
                return Fail(pMinorStatus, ALG_MIN_DH_NO_PRIME);
            }
            break;
        case ALG_DH_GENERATOR:
            if ((ctx->iState & kGeneratorSet) == 0 || !WriteNumber(ctx->pGenerator, size, pBytes)) {
                return Fail(pMinorStatus, ALG_MIN_DH_NO_GENERATOR);
            }
            break;
        case ALG_DH_PUBLIC: {
            BIGNUM* pub = nullptr;
            // The state bit is tested first, since pKey is null before generation. If the chain
            // stops there, pub is still null and freeing it does nothing.
            const bool ok = (ctx->iState & kGenerated) != 0 &&
                            EVP_PKEY_get_bn_param(ctx->pKey, OSSL_PKEY_PARAM_PUB_KEY, &pub) == 1 &&
                            WriteNumber(pub, size, pBytes);
            BN_free(pub);
            if (!ok) {
                return Fail(pMinorStatus, ALG_MIN_DH_NO_KEY_PAIR);
            }
            break;
        }
        case ALG_DH_SECRET:
            if ((ctx->iState & kComputed) == 0) {
                return Fail(pMinorStatus, ALG_MIN_DH_NO_SECRET);
            }
            // Copies the full group size. A secret with a leading zero byte in a 128-byte group
            // comes out as 127 significant bytes and one trailing zero.
            std::memcpy(pBytes, ctx->pSecretKey, size);
            break;
        default:
            return Fail(pMinorStatus, ALG_MIN_DH_BAD_WHICH);
    }
    *pLength = size;
    return Done(pMinorStatus);
}

int AlgDH_ComputeKey(AlgDHCtx ctx, const unsigned char* pPeer, uint32_t length,
                     OM_uint32* pMinorStatus) {
    if (ctx == nullptr || ctx->iVersion != kDhMagic) {
        return Fail(pMinorStatus, ALG_MIN_DH_NULL_CONTEXT);
    }
    // Needs an own key pair and no earlier secret, so a stored secret is not replaced by a second
    // peer.
    if ((ctx->iState & kGenerated) == 0 || (ctx->iState & kComputed) != 0) {
        return Fail(pMinorStatus, ALG_MIN_DH_BAD_STATE);
    }
    if (pPeer == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_DH_NULL_ARGUMENT);
    }
    // The peer value is the first group-size bytes; a shorter buffer would be
    // read past its end.
    if (length < ctx->iDHKeySize) {
        return Fail(pMinorStatus, ALG_MIN_DH_BAD_SIZE);
    }
    // Reads exactly the group size; further bytes in a longer buffer are ignored.
    std::unique_ptr<BIGNUM, BnFree> peer(
        BN_bin2bn(pPeer, static_cast<int>(ctx->iDHKeySize), nullptr));
    Pkey peerKey = peer ? MakeGroupKey(*ctx, peer.get()) : nullptr;
    PkeyCtx dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ctx->pKey, nullptr));
    // Tells the derivation how much room the buffer has and then receives the actual length, which
    // is not kept.
    std::size_t secretLength = ctx->iDHKeySize;
    // The peer value is checked (1 < y < p-1) before it is used; the shared
    // value lands unpadded (minimal big-endian) at the start of the buffer,
    // the bytes behind it staying zero.
    if (!peerKey || !dctx || EVP_PKEY_derive_init(dctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(dctx.get(), peerKey.get(), 1) != 1 ||
        EVP_PKEY_derive(dctx.get(), ctx->pSecretKey, &secretLength) != 1) {
        // Removes whatever a failed derivation may have left. The computed bit stays clear, so the
        // secret cannot be fetched and the call may be repeated with another peer value.
        OPENSSL_cleanse(ctx->pSecretKey, ctx->iDHKeySize);
        return Fail(pMinorStatus, ALG_MIN_DH_COMPUTE_FAILED);
    }
    ctx->iState |= kComputed;
    return Done(pMinorStatus);
}

}  // extern "C"
