// Crypto layer: one-time initialisation, routine tables and lookups, context
// allocation, forwarding to the routines, the plain (zero-IV) cipher forms
// and the cipher-suite list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Starts from a zeroed record, so a field not set here reads as zero. The key size is fixed at
// 128, even for the case below that hands the routines a 32-byte secret with this record.
AlgQOP Qop(std::uint32_t cipher, std::uint32_t digest, std::uint32_t mode = ALG_MODE_OFB,
           std::uint32_t padding = ALG_PADDING_PKCS5) {
    AlgQOP qop{};
    qop.iCipher = cipher;
    qop.iDigest = digest;
    qop.iKeySize = 128;
    qop.iMode = mode;
    qop.iPadding = padding;
    return qop;
}

// Runs first in this program (and alone under ctest, which starts one
// process per test): nothing but the suite list works before initialisation.
TEST(AlgLayerBeforeInit, OperationsRefused) {
    OM_uint32 minor = 0;
    AlgQOP qop = Qop(ALG_CIPHER_AES, ALG_DIGEST_SHA256);
    // Minor starts at zero and the refusal has to set it, so the null return and the code are
    // checked as a pair.
    EXPECT_EQ(AlgINIT_AllocateContext(&qop, &minor), nullptr);
    EXPECT_EQ(minor, ALG_MIN_NOT_INITIALIZED);
    unsigned char bytes[8];
    EXPECT_EQ(AlgPRNG_Generate(bytes, sizeof bytes, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NOT_INITIALIZED);
    AlgDigest digest{};
    EXPECT_EQ(AlgDIGEST_Generate(nullptr, &digest, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NOT_INITIALIZED);
    // The null context is reported as NOT_INITIALIZED here, while the same call after
    // initialisation reports NULL_ARGUMENT. The initialisation check therefore comes ahead of the
    // argument check.
    EXPECT_EQ(AlgINIT_FreeContext(nullptr, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NOT_INITIALIZED);

    std::uint32_t count = 0;
    AlgCipherSuites* rows = nullptr;
    // The rows come from the callee's heap and belong to the caller, who releases them with free.
    EXPECT_EQ(AlgGetCipherSuites(&count, &rows, &minor), 1);
    EXPECT_EQ(count, 17u);
    std::free(rows);
}

// SetUp runs again before each TEST_F, so in a shared process it also relies on repeated
// initialisation succeeding. The suite above uses plain TEST to stay clear of this fixture;
// shuffling the test order could initialise the library before it and make it fail.
class AlgLayer : public ::testing::Test {
protected:
    void SetUp() override {
        OM_uint32 minor = 0;
        ASSERT_EQ(AlgINIT_InitializeLibrary(&minor), 1);
        ASSERT_EQ(minor, ALG_MIN_SUCCESS);
    }
};

TEST_F(AlgLayer, InitialisesOnceAndLooksUpTables) {
    // The row's address is kept across a second initialisation. Getting the same pointer back
    // shows that callers may hold on to a row.
    CipherFnPtr* aes = GetCipherPointer("AES");
    ASSERT_NE(aes, nullptr);
    OM_uint32 minor = 0;
    EXPECT_EQ(AlgINIT_InitializeLibrary(&minor), 1);
    EXPECT_EQ(minor, ALG_MIN_SUCCESS);
    EXPECT_EQ(GetCipherPointer("AES"), aes);
    EXPECT_EQ(aes->pfnCipherEncryptIV, &AES_EncryptData);
    // The error slot of the AES row is empty, so code that calls through this row must test that
    // slot first.
    EXPECT_EQ(aes->pfnCipherError, nullptr);

    // The expected row is an offset from the SHA1 row, so the cases also fix the table's order:
    // SHA512 has 2 and must come back as sha1 + 2. A tag that is only a prefix, such as SHA2, or
    // in lower case must find nothing.
    struct Case {
        const char* tag;
        int row;  // -1: none
    };
    DigestFnPtr* sha1 = GetDigestPointer("SHA1");
    // A fatal check, because the loop does pointer arithmetic on this row.
    ASSERT_NE(sha1, nullptr);
    for (const Case& c : {Case{"SHA1", 0}, Case{"SHA256", 1}, Case{"SHA512", 2}, Case{"SHA2", -1},
                          Case{"sha256", -1}, Case{"", -1}, Case{"MD5", -1}}) {
        DigestFnPtr* row = GetDigestPointer(c.tag);
        if (c.row < 0) {
            EXPECT_EQ(row, nullptr) << c.tag;
        } else {
            EXPECT_EQ(row, sha1 + c.row) << c.tag;
            EXPECT_STREQ(row->szTag, c.tag);
        }
    }
    // Tags are matched with case, and the two tables are separate: a digest tag finds no cipher.
    EXPECT_EQ(GetCipherPointer("aes"), nullptr);
    EXPECT_EQ(GetCipherPointer("SHA1"), nullptr);
    EXPECT_EQ(GetDigestPointer("SHA512")->pfnDigestVerifyHMAC, &SHA512_VerifyHMAC);
}

// Allocation succeeds when just one of the two algorithms has routines. The gap shows only later,
// when a call needs the half that is absent and gets NO_TABLE.
TEST_F(AlgLayer, ContextHalvesFollowTheQop) {
    OM_uint32 minor = 0;
    // Blowfish has no routines: a digest-only context.
    AlgQOP blowfish = Qop(ALG_CIPHER_BLOWFISH, ALG_DIGEST_SHA256);
    AlgCtx ctx = AlgINIT_AllocateContext(&blowfish, &minor);
    ASSERT_NE(ctx, nullptr);
    // An all-zero record is enough here: the absent table is reported before the record's null
    // pointers are looked at.
    AlgCipherIV rec{};
    EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &rec, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NO_TABLE);
    const unsigned char key[16] = {};
    EXPECT_EQ(AlgCIPHER_InitializeContext(ctx, &blowfish, key, 16, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NO_TABLE);
    Bytes data{'a', 'b', 'c'};
    Bytes out(32);
    // The fields are data, its length, output, output size, digest length and QOP. The Blowfish
    // QOP is accepted because its digest is SHA256, and 0xba is the first byte of SHA-256 of
    // "abc".
    AlgDigest digest{data.data(), 3, out.data(), 32, 0, blowfish};
    EXPECT_EQ(AlgDIGEST_Generate(ctx, &digest, &minor), 1);
    EXPECT_EQ(digest.DigestLength, 32u);
    EXPECT_EQ(out[0], 0xba);
    EXPECT_EQ(AlgINIT_FreeContext(ctx, &minor), 1);

    // MD5 has no routines either: a cipher-only context.
    AlgQOP md5 = Qop(ALG_CIPHER_AES, ALG_DIGEST_MD5);
    ctx = AlgINIT_AllocateContext(&md5, &minor);
    ASSERT_NE(ctx, nullptr);
    // The record that just worked is used again, so the refusal comes from the context and not
    // from the arguments.
    EXPECT_EQ(AlgDIGEST_Generate(ctx, &digest, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NO_TABLE);
    EXPECT_EQ(AlgINIT_FreeContext(ctx, &minor), 1);

    EXPECT_EQ(AlgINIT_AllocateContext(nullptr, &minor), nullptr);
    EXPECT_EQ(minor, ALG_MIN_NULL_ARGUMENT);
    EXPECT_EQ(AlgINIT_FreeContext(nullptr, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NULL_ARGUMENT);
}

TEST_F(AlgLayer, ForwardingChecksAndRoundTrips) {
    OM_uint32 minor = 0;
    AlgQOP qop = Qop(ALG_CIPHER_AES, ALG_DIGEST_SHA256, ALG_MODE_GCM96);
    AlgCtx ctx = AlgINIT_AllocateContext(&qop, &minor);
    ASSERT_NE(ctx, nullptr);
    Bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<std::uint8_t>(i);
    }
    // One context carries both halves, and each has to be given its own key before it is used.
    ASSERT_EQ(AlgCIPHER_InitializeContext(ctx, &qop, secret.data(), 32, &minor), 1);
    ASSERT_EQ(AlgDIGEST_SetKeyInDigestCtx(ctx, &qop, secret.data(), 32, &minor), 1);
    // The rejected call does not spoil the key loaded above, as the encryption further down still
    // succeeds on this context.
    EXPECT_EQ(AlgCIPHER_InitializeContext(ctx, &qop, secret.data(), -1, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_AES_KEY_TOO_SHORT);

    Bytes plain{'h', 'e', 'l', 'l', 'o'};
    Bytes cipher(64);
    Bytes iv(16, 0x11);
    AlgCipherIV rec{};
    rec.PlainData = plain.data();
    rec.PlainDataLen = 5;
    rec.PlainDataBufferLength = 5;
    rec.CipherData = cipher.data();
    rec.CipherDataBufferLength = 64;
    rec.QOP = qop;
    rec.IVData = iv.data();
    rec.IVLength = 0;
    EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &rec, &minor), 0);  // checked before the routine
    EXPECT_EQ(minor, ALG_MIN_NULL_ARGUMENT);
    rec.IVLength = 16;
    // Asking for the length first lets a caller size the buffer. GCM adds no padding, so 5 bytes
    // stay 5 although the QOP names PKCS5.
    ASSERT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(ctx, &rec, &minor), 1);
    EXPECT_EQ(rec.CipherDataLen, 5u);
    ASSERT_EQ(AlgCIPHER_EncryptIV(ctx, &rec, &minor), 1);
    // The record went in with a null tag pointer, so encryption allocated the tag. The caller owns
    // it and frees it below.
    ASSERT_NE(rec.AuthTag, nullptr);
    EXPECT_EQ(rec.AuthTagLength, 16u);

    Bytes back(64, 0);
    // The copy shares the ciphertext, IV and tag pointers with rec, and only the output is
    // redirected. The tag must therefore outlive the decryption and be freed once, through rec.
    AlgCipherIV dec = rec;
    dec.PlainData = back.data();
    dec.PlainDataBufferLength = 64;
    ASSERT_EQ(AlgCIPHER_DecryptIV(ctx, &dec, &minor), 1);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + dec.PlainDataLen), plain);
    std::free(rec.AuthTag);

    Bytes mac(32);
    // The MAC covers the 5 ciphertext bytes. DigestLength starts at 0 and generation fills it in,
    // which the verification after it depends on.
    AlgDigest digest{cipher.data(), rec.CipherDataLen, mac.data(), 32, 0, qop};
    ASSERT_EQ(AlgDIGEST_GenerateHMAC(ctx, &digest, &minor), 1);
    EXPECT_EQ(AlgDIGEST_VerifyHMAC(ctx, &digest, &minor), 1);
    // Changing one bit of the last byte shows that the comparison reaches the end of the MAC.
    mac[31] ^= 1;
    EXPECT_EQ(AlgDIGEST_VerifyHMAC(ctx, &digest, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_DIGEST_MISMATCH);
    EXPECT_EQ(AlgDIGEST_ReturnLength(ctx, &digest, &minor), 1);
    EXPECT_EQ(AlgINIT_FreeContext(ctx, &minor), 1);
}

// The plain forms encrypt under an all-zero IV and copy back the length only.
TEST_F(AlgLayer, PlainFormsUseAZeroIv) {
    OM_uint32 minor = 0;
    AlgQOP qop = Qop(ALG_CIPHER_AES, ALG_DIGEST_NONE, ALG_MODE_OFB, ALG_PADDING_PKCS5);
    AlgCtx ctx = AlgINIT_AllocateContext(&qop, &minor);
    ASSERT_NE(ctx, nullptr);
    Bytes key(16, 0x42);
    ASSERT_EQ(AlgCIPHER_InitializeContext(ctx, &qop, key.data(), 16, &minor), 1);

    Bytes plain(21, 'p');
    Bytes cipher(64, 0);
    AlgCipher rec{plain.data(), 21, 21, cipher.data(), 0, 64, qop};
    ASSERT_EQ(AlgCIPHER_ReturnEncryptedLength(ctx, &rec, &minor), 1);
    // Padding fills up to the next 16-byte block: 21 bytes plus 11 of padding make 32.
    EXPECT_EQ(rec.CipherDataLen, 32u);
    ASSERT_EQ(AlgCIPHER_Encrypt(ctx, &rec, &minor), 1);
    EXPECT_EQ(rec.CipherDataLen, 32u);

    Bytes zeroIv(16, 0);
    Bytes viaIv(64, 0);
    // The same input goes through the IV form with an explicit zero IV. Both output buffers start
    // zeroed, so all 64 bytes can be compared, including those past the 32 written.
    AlgCipherIV ivRec{plain.data(), 21,      21, viaIv.data(), 0, 64, qop, zeroIv.data(),
                      16,           nullptr, 0};
    ASSERT_EQ(AlgCIPHER_EncryptIV(ctx, &ivRec, &minor), 1);
    EXPECT_EQ(viaIv, cipher);

    Bytes back(64, 0);
    AlgCipher dec{back.data(), 0, 64, cipher.data(), 32, 32, qop};
    // The limit is an upper bound from the ciphertext length alone: padding takes at least one
    // byte, so 32 bytes hold at most 31 of plaintext. Decryption then replaces 31 by the real
    // length, 21.
    ASSERT_EQ(AlgCIPHER_GetMaxInputLength(ctx, &dec, &minor), 1);
    EXPECT_EQ(dec.PlainDataLen, 31u);
    ASSERT_EQ(AlgCIPHER_Decrypt(ctx, &dec, &minor), 1);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + dec.PlainDataLen), plain);
    EXPECT_EQ(AlgINIT_FreeContext(ctx, &minor), 1);
}

TEST_F(AlgLayer, RandomBytes) {
    OM_uint32 minor = 0;
    Bytes a(32, 0);
    Bytes b(32, 0);
    ASSERT_EQ(AlgPRNG_Generate(a.data(), 32, &minor), 1);
    ASSERT_EQ(AlgPRNG_Generate(b.data(), 32, &minor), 1);
    EXPECT_EQ(minor, ALG_MIN_SUCCESS);
    // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality would mean a
    // generator that repeats itself.
    EXPECT_NE(a, b);
}

TEST_F(AlgLayer, CipherSuiteList) {
    // Columns are algorithm type, algorithm value, property type and property value. Rows are
    // compared by index, so their order is part of what is checked.
    const std::uint32_t expected[17][4] = {
        {16, 2, 19, 1},
        {16, 2, 19, 3},
        {16, 2, 19, 4},
        {16, 2, 19, 2},
        {16, 2, 19, 5},
        {16, 2, 19, 6},
        {16, 2, 19, 7},
        {16, 2, 19, 8},
        {16, 2, 19, 9},
        {16, 2, 20, 4},
        {16, 2, 21, 128},
        {16, 2, 21, 192},
        {16, 2, 21, 256},
        {17, 4, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {17, 6, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {17, 7, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {18, 5, 22, 2048},
    };
    OM_uint32 minor = 0;
    std::uint32_t count = 0;
    AlgCipherSuites* first = nullptr;
    AlgCipherSuites* second = nullptr;
    ASSERT_EQ(AlgGetCipherSuites(&count, &first, &minor), 1);
    ASSERT_EQ(count, 17u);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(first[i].AlgorithmType, expected[i][0]) << i;
        EXPECT_EQ(first[i].AlgorithmValue, expected[i][1]) << i;
        EXPECT_EQ(first[i].PropertyType, expected[i][2]) << i;
        EXPECT_EQ(first[i].PropertyValue, expected[i][3]) << i;
    }
    // A second call must build its own array. Writing to the first and reading 16 from the second
    // shows that they share no storage, and each is freed separately.
    ASSERT_EQ(AlgGetCipherSuites(&count, &second, &minor), 1);
    EXPECT_NE(first, second);
    first[0].AlgorithmType = 0;
    EXPECT_EQ(second[0].AlgorithmType, 16u);
    std::free(first);
    std::free(second);
    EXPECT_EQ(AlgGetCipherSuites(nullptr, &first, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_NULL_ARGUMENT);
}

TEST_F(AlgLayer, JwtEntriesAreNotOffered) {
    OM_uint32 minor = 0;
    EXPECT_EQ(AlgJWT_AllocateContext(&minor), nullptr);
    EXPECT_EQ(minor, ALG_MIN_JWT_NOT_IMPLEMENTED);
    // The address of a local stands in for a context. An entry that wrote to it would change the
    // 7, and one that freed it would corrupt the process.
    int untouched = 7;
    // Minor is cleared before the call, so the code left by the previous refusal cannot satisfy
    // the check.
    minor = 0;
    EXPECT_EQ(AlgJWT_FreeContext(&untouched, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_JWT_NOT_IMPLEMENTED);
    EXPECT_EQ(untouched, 7);
    minor = 0;
    EXPECT_EQ(AlgJWT_ValidateJWT(nullptr, nullptr, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_JWT_NOT_IMPLEMENTED);
}

}  // namespace
