// Digest and HMAC routines: FIPS 180 and RFC 4231 known answers, the keyed
// routines' key handling, and the argument checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algapi/alg_evp.h"
#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of digits into one byte, so "a9" gives 169. An odd last digit is dropped, an
// empty string gives no bytes, and a pair that does not start with a number makes std::stoul
// throw.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies the characters without a terminating zero, so the length passed on is that of the message
// alone.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Gathers one digest's routines behind common signatures, so a single test body can run over all
// three. The name also serves as the algorithm name for HmacCompute, and size is the digest length
// in bytes.
struct Family {
    const char* name;
    std::uint32_t iDigest;
    std::size_t size;
    void* (*allocate)(OM_uint32*);
    int (*free)(void*, OM_uint32*);
    int (*generate)(void*, AlgDigest*, OM_uint32*);
    int (*verify)(void*, AlgDigest*, OM_uint32*);
    int (*hmac)(void*, AlgDigest*, OM_uint32*);
    int (*verifyHmac)(void*, AlgDigest*, OM_uint32*);
    int (*setKey)(void*, const AlgQOP*, const unsigned char*, uint32_t, OM_uint32*);
    int (*length)(void*, AlgDigest*, OM_uint32*);
};

// The initialisers are positional and several members share one signature. Swapping, say, generate
// and hmac would still compile, so the order must follow the struct.
const Family kSha1{"SHA1",
                   ALG_DIGEST_SHA1,
                   20,
                   SHA1_AllocateDigestContext,
                   SHA1_FreeDigestContext,
                   SHA1_GenerateDigest,
                   SHA1_VerifyDigest,
                   SHA1_GenerateHMAC,
                   SHA1_VerifyHMAC,
                   SHA1_SetKeyInDigestCtx,
                   SHA1_ReturnDigestLength};
const Family kSha256{"SHA256",
                     ALG_DIGEST_SHA256,
                     32,
                     SHA256_AllocateDigestContext,
                     SHA256_FreeDigestContext,
                     SHA256_GenerateDigest,
                     SHA256_VerifyDigest,
                     SHA256_GenerateHMAC,
                     SHA256_VerifyHMAC,
                     SHA256_SetKeyInDigestCtx,
                     SHA256_ReturnDigestLength};
// The 64 bytes here are the largest digest of the three, hence the 64-byte output buffers in the
// tests that loop over families.
const Family kSha512{"SHA512",
                     ALG_DIGEST_SHA512,
                     64,
                     SHA512_AllocateDigestContext,
                     SHA512_FreeDigestContext,
                     SHA512_GenerateDigest,
                     SHA512_VerifyDigest,
                     SHA512_GenerateHMAC,
                     SHA512_VerifyHMAC,
                     SHA512_SetKeyInDigestCtx,
                     SHA512_ReturnDigestLength};

// The record borrows both vectors, which must outlive it and must not reallocate while it is in
// use. DigestLength is preset to the full size so the record can go straight to a verify routine,
// and the buffer length follows the vector, which lets tests pass more room than needed.
AlgDigest Record(const Family& f, Bytes& data, Bytes& digest) {
    AlgDigest rec{};
    rec.Data = data.data();
    rec.DataLength = static_cast<std::uint32_t>(data.size());
    rec.Digest = digest.data();
    rec.DigestBufferLength = static_cast<std::uint32_t>(digest.size());
    rec.DigestLength = static_cast<std::uint32_t>(f.size);
    rec.QOP.iDigest = f.iDigest;
    rec.QOP.iKeySize = 256;
    return rec;
}

// FIPS 180-4 examples (one-block "abc" and the two-block message).
TEST(AlgSha, Fips180Vectors) {
    struct Case {
        const Family* family;
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {&kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&kSha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {&kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family->name);
        // The minor pointer is optional on allocation: null is passed and a context still comes
        // back.
        void* ctx = c.family->allocate(nullptr);
        ASSERT_NE(ctx, nullptr);
        Bytes data = Text(c.message);
        // Larger than two of the three digests, so the length that the routine reports is what
        // tells how much was written.
        Bytes digest(64, 0);
        AlgDigest rec = Record(*c.family, data, digest);
        OM_uint32 minor = 0;
        ASSERT_EQ(c.family->generate(ctx, &rec, &minor), 1);
        EXPECT_EQ(minor, ALG_MIN_SUCCESS);
        EXPECT_EQ(rec.DigestLength, c.family->size);
        // Cut to the reported length, so the comparison covers length as well as content.
        digest.resize(rec.DigestLength);
        EXPECT_EQ(digest, Hex(c.digest));

        // Growing back stays within the vector's capacity and does not move its storage, so
        // rec.Digest still points at the digest. The added bytes are zero.
        digest.resize(64);
        rec.DigestLength = static_cast<std::uint32_t>(c.family->size);
        EXPECT_EQ(c.family->verify(ctx, &rec, &minor), 1);
        // Flips the lowest bit of the digest's last byte, at index 31 for SHA256, so a comparison
        // that stopped early would be noticed.
        digest[c.family->size - 1] ^= 1;
        EXPECT_EQ(c.family->verify(ctx, &rec, &minor), 0);
        EXPECT_EQ(minor, ALG_MIN_DIGEST_MISMATCH);
        EXPECT_EQ(c.family->free(ctx, &minor), 1);
    }
}

// RFC 4231 test cases 1, 2 and 6 (full keys of 20, 4 and 131 bytes).
TEST(AlgSha, Rfc4231HmacVectors) {
    // The 131-byte key is longer than the block of both hashes, 64 bytes for SHA-256 and 128 for
    // SHA-512, so HMAC must hash it first. The shorter keys take the zero-padded path.
    struct Case {
        Bytes key;
        Bytes data;
        const char* sha256;
        const char* sha512;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), Text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const Case& c : cases) {
        // Each key and message pair is run under both hashes, giving six MACs from three cases.
        for (const auto& [name, expected] :
             {std::pair{"SHA256", c.sha256}, std::pair{"SHA512", c.sha512}}) {
            SCOPED_TRACE(name);
            Bytes mac(64, 0);
            std::size_t len = 0;
            // HmacCompute uses the whole key it is given, without the 16, 24 or 32-byte cut of the
            // keyed routines. That is why the published keys of 20, 4 and 131 bytes can be checked
            // only here.
            ASSERT_TRUE(algapi::HmacCompute(name, c.key.data(), c.key.size(), c.data.data(),
                                            c.data.size(), mac.data(), mac.size(), &len));
            mac.resize(len);
            EXPECT_EQ(mac, Hex(expected));
        }
    }
}

// The keyed routines use the first 16, 24 or 32 key bytes as the QOP's key
// size says, and check the MAC in constant time.
TEST(AlgSha, KeyedHmacRoutines) {
    // The bytes run from 1 to 40, all different, and exceed the longest key in use. Taking too
    // many bytes, too few or the wrong end would change the MAC.
    Bytes key(40);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i + 1);
    }
    for (const Family* f : {&kSha1, &kSha256, &kSha512}) {
        for (std::uint32_t bits : {128u, 192u, 256u}) {
            SCOPED_TRACE(std::string(f->name) + "/" + std::to_string(bits));
            void* ctx = f->allocate(nullptr);
            Bytes data = Text("protected message body");
            Bytes mac(64, 0);
            AlgDigest rec = Record(*f, data, mac);
            OM_uint32 minor = 0;
            // The record is complete at this point, so the absent key is the only reason to fail.
            EXPECT_EQ(f->hmac(ctx, &rec, &minor), 0);  // no key yet
            EXPECT_EQ(minor, ALG_MIN_HMAC_NO_KEY);

            AlgQOP qop{};
            // Only the key size is filled in, and the call succeeds with the QOP's other fields
            // left at zero.
            qop.iKeySize = bits;
            ASSERT_EQ(
                f->setKey(ctx, &qop, key.data(), static_cast<std::uint32_t>(key.size()), &minor),
                1);
            ASSERT_EQ(f->hmac(ctx, &rec, &minor), 1);
            ASSERT_EQ(rec.DigestLength, f->size);

            Bytes expected(64, 0);
            std::size_t len = 0;
            // The reference MAC is computed directly over the first bits / 8 key bytes: 192 gives
            // 24, so bytes 25 to 40 must have no effect.
            ASSERT_TRUE(algapi::HmacCompute(f->name, key.data(), bits / 8, data.data(), data.size(),
                                            expected.data(), expected.size(), &len));
            EXPECT_EQ(Bytes(mac.begin(), mac.begin() + f->size),
                      Bytes(expected.begin(), expected.begin() + len));

            // Generation left the full length in rec.DigestLength, so the same record can be
            // verified unchanged.
            EXPECT_EQ(f->verifyHmac(ctx, &rec, &minor), 1);
            EXPECT_EQ(minor, ALG_MIN_SUCCESS);
            // One bit of the first byte changes here, where the plain digest test alters the last
            // one.
            mac[0] ^= 0x40;
            EXPECT_EQ(f->verifyHmac(ctx, &rec, &minor), 0);
            EXPECT_EQ(minor, ALG_MIN_DIGEST_MISMATCH);
            // The release also takes a null minor pointer.
            f->free(ctx, nullptr);
        }
    }
}

// One context serves all the cases. The key cases end with the one that succeeds, which leaves a
// 16-byte key loaded, so a missing key cannot be what makes the HMAC calls fail in the record
// cases after them.
TEST(AlgSha, ArgumentChecks) {
    void* ctx = SHA256_AllocateDigestContext(nullptr);
    ASSERT_NE(ctx, nullptr);
    Bytes data = Text("abc");
    Bytes digest(32, 0);
    // Holds 32 bytes whatever length a case claims, so no case can make the routine read past the
    // end.
    const Bytes key(32, 3);
    struct KeyCase {
        std::uint32_t bits;
        std::uint32_t length;
        OM_uint32 minor;
    };
    // The first case is below the 16-byte minimum and is reported as too short, although it also
    // falls below the 32 bytes that 256 asks for: the minimum is checked first. A size of 100 is
    // not one of the three accepted, 20 is under the 24 that 192 needs, 31 is one under 32, and 16
    // for 128 is exactly enough.
    for (const KeyCase& c :
         {KeyCase{256, 15, ALG_MIN_HMAC_KEY_TOO_SHORT}, KeyCase{100, 32, ALG_MIN_HMAC_BAD_KEY_SIZE},
          KeyCase{192, 20, ALG_MIN_HMAC_KEY_BELOW_SIZE},
          KeyCase{256, 31, ALG_MIN_HMAC_KEY_BELOW_SIZE}, KeyCase{128, 16, ALG_MIN_SUCCESS}}) {
        AlgQOP qop{};
        qop.iKeySize = c.bits;
        OM_uint32 minor = 0;
        EXPECT_EQ(SHA256_SetKeyInDigestCtx(ctx, &qop, key.data(), c.length, &minor),
                  c.minor == ALG_MIN_SUCCESS ? 1 : 0);
        EXPECT_EQ(minor, c.minor) << c.bits << "/" << c.length;
    }

    // Each case damages one field of an otherwise good record, so the minor code can be tied to
    // that field. The captureless lambdas convert to the plain function pointer, and verify picks
    // the checking routines instead of the generating ones.
    struct RecordCase {
        const char* name;
        void (*change)(AlgDigest&);
        bool verify;
        OM_uint32 minor;
    };
    // 31 is one byte under the SHA-256 size. The length case runs on the verify side, because
    // there DigestLength is an input, while generation overwrites it.
    const RecordCase cases[] = {
        {"no data", [](AlgDigest& r) { r.Data = nullptr; }, false, ALG_MIN_DIGEST_NULL_ARGUMENT},
        {"no digest", [](AlgDigest& r) { r.Digest = nullptr; }, false,
         ALG_MIN_DIGEST_NULL_ARGUMENT},
        {"other algorithm", [](AlgDigest& r) { r.QOP.iDigest = ALG_DIGEST_SHA512; }, false,
         ALG_MIN_DIGEST_WRONG_ALGORITHM},
        {"small buffer", [](AlgDigest& r) { r.DigestBufferLength = 31; }, false,
         ALG_MIN_DIGEST_BUFFER_SMALL},
        {"digest length", [](AlgDigest& r) { r.DigestLength = 20; }, true,
         ALG_MIN_DIGEST_BAD_LENGTH},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for every case, so a change does not carry over into the next.
        AlgDigest rec = Record(kSha256, data, digest);
        c.change(rec);
        OM_uint32 minor = 0;
        EXPECT_EQ(c.verify ? SHA256_VerifyDigest(ctx, &rec, &minor)
                           : SHA256_GenerateDigest(ctx, &rec, &minor),
                  0);
        EXPECT_EQ(minor, c.minor);
        // The keyed routine must report the same code for the same bad record as the plain one.
        EXPECT_EQ(c.verify ? SHA256_VerifyHMAC(ctx, &rec, &minor)
                           : SHA256_GenerateHMAC(ctx, &rec, &minor),
                  0);
        EXPECT_EQ(minor, c.minor);
    }

    OM_uint32 minor = 0;
    AlgDigest rec = Record(kSha256, data, digest);
    EXPECT_EQ(SHA256_GenerateDigest(nullptr, &rec, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DIGEST_NULL_CONTEXT);
    void* sha1 = SHA1_AllocateDigestContext(nullptr);
    // A context remembers which family made it: the SHA1 one is refused by a SHA256 routine with
    // BAD_CONTEXT, distinct from the code for null.
    EXPECT_EQ(SHA256_GenerateDigest(sha1, &rec, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DIGEST_BAD_CONTEXT);
    // Cleared first, so the 32 must have been written by the length routine.
    rec.DigestLength = 0;
    EXPECT_EQ(SHA256_ReturnDigestLength(ctx, &rec, &minor), 1);
    EXPECT_EQ(rec.DigestLength, 32u);
    // Each context goes back to the family that allocated it.
    SHA1_FreeDigestContext(sha1, nullptr);
    SHA256_FreeDigestContext(ctx, nullptr);
}

}  // namespace
