// Diffie-Hellman contexts: two sides agree on the configuration's 640-bit
// and 2048-bit groups (generator 5), the secret's placement, and the state
// and argument checks.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algapi/alg_dh_internal.h"
#include "algapi/alg_status.h"
#include "algapi/algapi.h"
#include "qngss/builtin_dh_primes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte, and an odd last digit is dropped; the tests check the size of the
// prime before they use it.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The group primes of the built-in configuration.
Bytes Prime(int bits) {
    // Any size other than 640 selects the 2048-bit prime. The results are 80 and 256 bytes long.
    return Hex(bits == 640 ? QNGSS_BUILTIN_DH_P640 : QNGSS_BUILTIN_DH_P2048);
}

// The value 5 in big-endian form, filled with zeros on the left to the width of the prime, because
// AlgDH_SetDHKey expects the full group size. The size must not be 0, as back() needs an element.
Bytes Generator(std::size_t size) {
    Bytes g(size, 0);
    g.back() = 5;
    return g;
}

struct DhFree {
    void operator()(stAlgDHCtx* ctx) const { AlgDH_Free(ctx, nullptr); }
};
using Dh = std::unique_ptr<stAlgDHCtx, DhFree>;

// A context with the group set and a key pair generated.
Dh Side(std::uint32_t bits, const Bytes& prime) {
    // The order matters: the prime and the generator must both be set before the key pair is
    // generated, and afterwards they can no longer be changed.
    OM_uint32 minor = 0;
    Dh ctx(AlgDH_Allocate(bits, &minor));
    EXPECT_NE(ctx, nullptr);
    const Bytes g = Generator(prime.size());
    const auto len = static_cast<std::uint32_t>(prime.size());
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_PRIME, prime.data(), len, &minor), 1);
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_GENERATOR, g.data(), len, &minor), 1);
    EXPECT_EQ(AlgDH_GenerateKey(ctx.get(), &minor), 1) << std::hex << minor;
    return ctx;
}

// Returns an empty vector if the call fails, so a test can check for emptiness and then read the
// reason from its own minor.
Bytes Get(AlgDHCtx ctx, std::uint32_t which, std::size_t size, OM_uint32* minor = nullptr) {
    // The buffer is 8 bytes larger than needed. The length goes in as the capacity and must come
    // back as the exact size of the value.
    Bytes out(size + 8, 0xEE);
    auto len = static_cast<std::uint32_t>(out.size());
    OM_uint32 local = 0;
    if (AlgDH_GetDHKey(ctx, which, out.data(), &len, minor != nullptr ? minor : &local) != 1) {
        return {};
    }
    EXPECT_EQ(len, size);
    out.resize(len);
    return out;
}

// The agreed value as fixed-width big-endian bytes, computed independently
// from one side's private key.
Bytes PaddedSecret(AlgDHCtx own, const Bytes& peerPublic, const Bytes& prime) {
    // The key is not freed here, while the numbers made in this function are. The context's own
    // compute step is not used, so it remains available to the caller.
    EVP_PKEY* key = algapi::DhKeyPair(own);
    BIGNUM* p = BN_bin2bn(prime.data(), static_cast<int>(prime.size()), nullptr);
    BIGNUM* g = BN_new();
    BN_set_word(g, 5);
    BIGNUM* pub = BN_bin2bn(peerPublic.data(), static_cast<int>(peerPublic.size()), nullptr);
    // It must start as null: OpenSSL then allocates the number itself, and this function has to
    // free it.
    BIGNUM* priv = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    BN_CTX* bn = BN_CTX_new();
    BIGNUM* shared = BN_new();
    BN_mod_exp(shared, pub, priv, p, bn);
    Bytes out(prime.size());
    // The padded form keeps leading zero bytes. BN_bn2bin would drop them, and the caller looks
    // for exactly those.
    BN_bn2binpad(shared, out.data(), static_cast<int>(out.size()));
    BN_free(p);
    BN_free(g);
    BN_free(pub);
    // The private value is wiped before its memory is released.
    BN_clear_free(priv);
    BN_free(shared);
    BN_CTX_free(bn);
    return out;
}

class AlgDh : public ::testing::TestWithParam<int> {};

TEST_P(AlgDh, TwoSidesAgree) {
    const int bits = GetParam();
    const Bytes prime = Prime(bits);
    // Later lengths are taken from the prime, so a constant of the wrong size has to stop the test
    // here.
    ASSERT_EQ(prime.size(), static_cast<std::size_t>(bits / 8));
    const std::size_t size = prime.size();
    Dh a = Side(static_cast<std::uint32_t>(bits), prime);
    Dh b = Side(static_cast<std::uint32_t>(bits), prime);

    const Bytes pubA = Get(a.get(), ALG_DH_PUBLIC, size);
    const Bytes pubB = Get(b.get(), ALG_DH_PUBLIC, size);
    ASSERT_EQ(pubA.size(), size);
    EXPECT_NE(pubA, pubB);
    EXPECT_EQ(Get(a.get(), ALG_DH_PRIME, size), prime);
    EXPECT_EQ(Get(a.get(), ALG_DH_GENERATOR, size), Generator(size));

    OM_uint32 minor = 0;
    // Each side combines its own private key with the other's public value, so both arrive at the
    // same power of the generator modulo the prime.
    ASSERT_EQ(AlgDH_ComputeKey(a.get(), pubB.data(), static_cast<std::uint32_t>(size), &minor), 1);
    ASSERT_EQ(AlgDH_ComputeKey(b.get(), pubA.data(), static_cast<std::uint32_t>(size), &minor), 1);
    const Bytes secretA = Get(a.get(), ALG_DH_SECRET, size);
    EXPECT_EQ(secretA, Get(b.get(), ALG_DH_SECRET, size));
    // Guards against two secrets that agree merely because neither was filled in.
    EXPECT_NE(secretA, Bytes(size, 0));

    // A context computes once only.
    EXPECT_EQ(AlgDH_ComputeKey(a.get(), pubB.data(), static_cast<std::uint32_t>(size), &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_BAD_STATE);
}

// The secret is kept in its minimal big-endian form from the first byte:
// a value with a leading zero byte is shifted left and ends in a zero.
TEST_P(AlgDh, SecretWithLeadingZeroByte) {
    const int bits = GetParam();
    const Bytes prime = Prime(bits);
    ASSERT_EQ(prime.size(), static_cast<std::size_t>(bits / 8));
    const std::size_t size = prime.size();
    Dh b = Side(static_cast<std::uint32_t>(bits), prime);
    const Bytes pubB = Get(b.get(), ALG_DH_PUBLIC, size);

    // About one key in 256 gives a leading zero byte; the bound is generous.
    const int tries = bits == 640 ? 6000 : 2000;
    for (int i = 0; i < tries; ++i) {
        Dh a = Side(static_cast<std::uint32_t>(bits), prime);
        // The secret is worked out separately first, so unsuitable keys are passed over and side
        // b, which can compute just once, is saved for the match.
        const Bytes expected = PaddedSecret(a.get(), pubB, prime);
        if (expected[0] != 0) {
            continue;
        }
        OM_uint32 minor = 0;
        ASSERT_EQ(AlgDH_ComputeKey(a.get(), pubB.data(), static_cast<std::uint32_t>(size), &minor),
                  1);
        const Bytes secretA = Get(a.get(), ALG_DH_SECRET, size);
        std::size_t zeros = 0;
        while (expected[zeros] == 0) {
            ++zeros;
        }
        Bytes shifted(expected.begin() + zeros, expected.end());
        // The leading zeros are cut and the same number added at the end: 00 12 34 becomes 12 34
        // 00. The length remains the group size.
        shifted.resize(size, 0);
        EXPECT_EQ(secretA, shifted);

        const Bytes pubA = Get(a.get(), ALG_DH_PUBLIC, size);
        ASSERT_EQ(AlgDH_ComputeKey(b.get(), pubA.data(), static_cast<std::uint32_t>(size), &minor),
                  1);
        EXPECT_EQ(Get(b.get(), ALG_DH_SECRET, size), secretA);
        return;
    }
    GTEST_SKIP() << "no key with a leading zero byte found in " << tries << " tries";
}

INSTANTIATE_TEST_SUITE_P(Groups, AlgDh, ::testing::Values(640, 2048));

TEST(AlgDhChecks, AllocationAndStateRules) {
    OM_uint32 minor = 0;
    EXPECT_EQ(AlgDH_Allocate(768, &minor), nullptr);
    EXPECT_EQ(minor, ALG_MIN_DH_BAD_SIZE);
    for (std::uint32_t bits : {512u, 640u, 1024u, 2048u}) {
        Dh ctx(AlgDH_Allocate(bits, &minor));
        EXPECT_NE(ctx, nullptr) << bits;
    }

    const Bytes prime = Prime(640);
    ASSERT_EQ(prime.size(), 80u);
    Dh ctx(AlgDH_Allocate(640, &minor));
    EXPECT_EQ(AlgDH_GenerateKey(ctx.get(), &minor), 0);  // no group yet
    EXPECT_EQ(minor, ALG_MIN_DH_BAD_STATE);
    // None of the three refused calls may store anything; the read that follows them must still
    // report that there is no prime.
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_PRIME, prime.data(), 79, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_BAD_SIZE);
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), 3, prime.data(), 80, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_BAD_WHICH);
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_PRIME, nullptr, 80, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_NULL_ARGUMENT);
    EXPECT_TRUE(Get(ctx.get(), ALG_DH_PRIME, 80, &minor).empty());
    EXPECT_EQ(minor, ALG_MIN_DH_NO_PRIME);

    Dh side = Side(640, prime);
    // Even the identical prime is refused once a key pair exists, since the pair belongs to the
    // group it was made in.
    EXPECT_EQ(AlgDH_SetDHKey(side.get(), ALG_DH_PRIME, prime.data(), 80, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_ALREADY_GENERATED);
    EXPECT_TRUE(Get(side.get(), ALG_DH_SECRET, 80, &minor).empty());
    EXPECT_EQ(minor, ALG_MIN_DH_NO_SECRET);
    EXPECT_TRUE(Get(side.get(), 9, 80, &minor).empty());
    EXPECT_EQ(minor, ALG_MIN_DH_BAD_WHICH);

    // One byte less than the 80 needed: the value must be refused, not cut short.
    Bytes out(79);
    std::uint32_t len = 79;
    EXPECT_EQ(AlgDH_GetDHKey(side.get(), ALG_DH_PUBLIC, out.data(), &len, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_BUFFER_SMALL);

    // Only the prime is set, so reading the public value and computing must both fail for want of
    // a key pair.
    Dh fresh(AlgDH_Allocate(640, &minor));
    AlgDH_SetDHKey(fresh.get(), ALG_DH_PRIME, prime.data(), 80, &minor);
    EXPECT_TRUE(Get(fresh.get(), ALG_DH_PUBLIC, 80, &minor).empty());
    EXPECT_EQ(minor, ALG_MIN_DH_NO_KEY_PAIR);
    EXPECT_EQ(AlgDH_ComputeKey(fresh.get(), prime.data(), 80, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_BAD_STATE);

    EXPECT_EQ(AlgDH_Free(nullptr, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DH_NULL_CONTEXT);
}

TEST(AlgDhChecks, PeerValueIsChecked) {
    const Bytes prime = Prime(640);
    ASSERT_EQ(prime.size(), 80u);
    Bytes one(80, 0);
    one.back() = 1;
    Bytes pMinusOne = prime;
    pMinusOne.back() -= 1;  // the prime is odd
    struct Case {
        const char* name;
        Bytes peer;
        std::uint32_t length;
        OM_uint32 minor;
    };
    // Powers of these values give the secret away: 0 and p always lead to 0, 1 to 1, and p - 1 to
    // 1 or p - 1. The first row passes 79 as the length of an 80-byte buffer, so the length alone
    // is at fault.
    const Case cases[] = {
        {"shorter than the group", Bytes(80, 7), 79, ALG_MIN_DH_BAD_SIZE},
        {"one", one, 80, ALG_MIN_DH_COMPUTE_FAILED},
        {"p - 1", pMinusOne, 80, ALG_MIN_DH_COMPUTE_FAILED},
        {"p itself", prime, 80, ALG_MIN_DH_COMPUTE_FAILED},
        {"zero", Bytes(80, 0), 80, ALG_MIN_DH_COMPUTE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new side for each row, so that an earlier failed attempt can't influence the next
        // result.
        Dh side = Side(640, prime);
        OM_uint32 minor = 0;
        EXPECT_EQ(AlgDH_ComputeKey(side.get(), c.peer.data(), c.length, &minor), 0);
        EXPECT_EQ(minor, c.minor);
    }
    // A longer buffer is fine: its first group-size bytes are the value.
    Dh a = Side(640, prime);
    Dh b = Side(640, prime);
    Bytes pubB = Get(b.get(), ALG_DH_PUBLIC, 80);
    // Twenty bytes of 0xFF follow the 80-byte value; taken as part of the number they would change
    // it.
    pubB.resize(100, 0xFF);
    OM_uint32 minor = 0;
    EXPECT_EQ(AlgDH_ComputeKey(a.get(), pubB.data(), 100, &minor), 1);
}

// A group whose generator spans at most two elements makes no key pair: the
// shared value would be one anyone can name.
TEST(AlgDhChecks, DegenerateGeneratorIsRefused) {
    const Bytes prime = Prime(640);
    Bytes pMinusOne = prime;
    pMinusOne.back() -= 1;  // the prime is odd
    Bytes pPlusOne = prime;
    pPlusOne.back() += 1;
    auto small = [](std::uint8_t v) {
        Bytes g(80, 0);
        g.back() = v;
        return g;
    };
    struct Case {
        const char* name;
        Bytes g;
        int result;
    };
    // Modulo p the refused values are 0, 1 or p - 1, whose powers are at most two different
    // numbers. The rows for 2 and 5 show that small generators as such are allowed.
    const Case cases[] = {
        {"zero", small(0), 0},  {"one", small(1), 0}, {"p - 1", pMinusOne, 0}, {"p", prime, 0},
        {"p + 1", pPlusOne, 0}, {"two", small(2), 1}, {"five", small(5), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OM_uint32 minor = 0;
        Dh ctx(AlgDH_Allocate(640, &minor));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_PRIME, prime.data(), 80, &minor), 1);
        // Setting such a generator succeeds; the refusal comes from AlgDH_GenerateKey.
        ASSERT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_GENERATOR, c.g.data(), 80, &minor), 1);
        EXPECT_EQ(AlgDH_GenerateKey(ctx.get(), &minor), c.result);
        if (c.result == 0) {
            EXPECT_EQ(minor, ALG_MIN_DH_GENERATOR_FAILED);
            // A refused generation must leave no public value behind that could be sent to a peer.
            EXPECT_TRUE(Get(ctx.get(), ALG_DH_PUBLIC, 80).empty());
        }
    }
}

}  // namespace
