// AES routines: standard known-answer vectors for every mode, the padding
// and tag rules, the length rules and the argument checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of digits becomes one byte, so "0a1f" gives 0x0a, 0x1f. The i + 1 bound drops an odd
// last digit, and an empty string gives an empty vector, which the empty-message vectors rely on.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Value-initialising the record zeroes any field not set below. Neither the key size nor the mode
// is checked here, so tests can pass bad ones such as 100 bits on purpose and see the library
// refuse them.
AlgQOP Qop(std::uint32_t bits, std::uint32_t mode, std::uint32_t padding = ALG_PADDING_NONE) {
    AlgQOP qop{};
    qop.iCipher = ALG_CIPHER_AES;
    qop.iDigest = ALG_DIGEST_SHA256;
    qop.iKeySize = bits;
    qop.iMode = mode;
    qop.iPadding = padding;
    return qop;
}

// An AES context with a key installed.
class Aes {
public:
    // The key size in bits follows from the key length: 16 bytes give 128, 24 give 192 and 32 give
    // 256. CBC is named for the installation only; the tests go on to use other modes on the same
    // context, so each later call's own QOP decides the mode.
    explicit Aes(const Bytes& key) : ctx_(AES_AllocateCipherContext(nullptr)) {
        AlgQOP qop = Qop(static_cast<std::uint32_t>(key.size() * 8), ALG_MODE_CBC);
        OM_uint32 minor = 0;
        // These are EXPECT checks because the fatal ASSERT macros return from the function, which
        // a constructor does not allow.
        EXPECT_EQ(AES_InitializeCipher(ctx_, &qop, key.data(),
                                       static_cast<std::uint32_t>(key.size()), &minor),
                  1);
        EXPECT_EQ(minor, ALG_MIN_SUCCESS);
    }
    ~Aes() { AES_FreeCipherContext(ctx_, nullptr); }
    // The destructor frees the raw pointer, so a copy would free the same context twice.
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;
    void* get() const { return ctx_; }

private:
    void* ctx_;
};

// What one call gave back. The data stays empty unless the call returned 1, so a test can't
// mistake leftover buffer content for a result.
struct Outcome {
    int result = 0;
    OM_uint32 minor = 0;
    Bytes data;
    Bytes tag;
};

// The IV and the plaintext come in by value because the record needs pointers to writable bytes.
// The call works on these copies and the caller's vectors stay as they were.
Outcome Encrypt(void* ctx, const AlgQOP& qop, Bytes iv, Bytes plain, std::size_t capacity) {
    Outcome out;
    // The buffer holds one byte more than the routine is told about. That byte starts as 0xEE and
    // must still be 0xEE after the call, on failure as well as on success.
    Bytes cipher(capacity + 1, 0xEE);
    AlgCipherIV rec{};
    // data() of an empty vector may be null. The record's own address stands in as a non-null
    // pointer with length 0, so that an empty message is not confused with a missing argument.
    rec.PlainData = plain.empty() ? reinterpret_cast<unsigned char*>(&rec) : plain.data();
    rec.PlainDataLen = static_cast<std::uint32_t>(plain.size());
    rec.PlainDataBufferLength = rec.PlainDataLen;
    rec.CipherData = cipher.data();
    rec.CipherDataBufferLength = static_cast<std::uint32_t>(capacity);
    rec.QOP = qop;
    // An empty IV vector turns into a null pointer with length 0.
    rec.IVData = iv.empty() ? nullptr : iv.data();
    rec.IVLength = static_cast<std::uint32_t>(iv.size());
    out.result = AES_EncryptData(ctx, &rec, &out.minor);
    EXPECT_EQ(cipher[capacity], 0xEE) << "written past the capacity";
    // The output length is read only after success; a failed call need not have set it to anything
    // useful.
    if (out.result == 1) {
        out.data.assign(cipher.begin(), cipher.begin() + rec.CipherDataLen);
    }
    // The routine hands back the tag in a buffer of its own, which is copied and then released
    // with std::free. This does not depend on the result, so a tag set by a failing call is not
    // leaked.
    if (rec.AuthTag != nullptr) {
        out.tag.assign(rec.AuthTag, rec.AuthTag + rec.AuthTagLength);
        std::free(rec.AuthTag);
    }
    return out;
}

// Thirty-two spare bytes are more than the one padding block of at most 16 that a mode adds, so
// tests using this form never run into the capacity check.
Outcome Encrypt(void* ctx, const AlgQOP& qop, const Bytes& iv, const Bytes& plain) {
    return Encrypt(ctx, qop, iv, plain, plain.size() + 32);
}

// The mirror of Encrypt, with the tag as an input. The record's tag pointer refers to the local
// copy here, so it must not be freed as it is after encryption.
Outcome Decrypt(void* ctx, const AlgQOP& qop, Bytes iv, Bytes cipher, Bytes tag,
                std::size_t capacity) {
    Outcome out;
    Bytes plain(capacity + 1, 0xEE);
    AlgCipherIV rec{};
    rec.PlainData = plain.data();
    rec.PlainDataBufferLength = static_cast<std::uint32_t>(capacity);
    // As in Encrypt, empty input gets a non-null pointer that goes with length 0.
    rec.CipherData = cipher.empty() ? reinterpret_cast<unsigned char*>(&rec) : cipher.data();
    rec.CipherDataLen = static_cast<std::uint32_t>(cipher.size());
    rec.CipherDataBufferLength = rec.CipherDataLen;
    rec.QOP = qop;
    rec.IVData = iv.empty() ? nullptr : iv.data();
    rec.IVLength = static_cast<std::uint32_t>(iv.size());
    // No tag is expressed as a null pointer with length 0. The missing-tag test depends on this.
    rec.AuthTag = tag.empty() ? nullptr : tag.data();
    rec.AuthTagLength = static_cast<std::uint32_t>(tag.size());
    out.result = AES_DecryptData(ctx, &rec, &out.minor);
    EXPECT_EQ(plain[capacity], 0xEE) << "written past the capacity";
    if (out.result == 1) {
        out.data.assign(plain.begin(), plain.begin() + rec.PlainDataLen);
    }
    return out;
}

// The output room is the ciphertext length plus 16, and the plaintext is not longer than the
// ciphertext in these modes. Leaving out the tag means decrypting with none.
Outcome Decrypt(void* ctx, const AlgQOP& qop, const Bytes& iv, const Bytes& cipher,
                const Bytes& tag = {}) {
    return Decrypt(ctx, qop, iv, cipher, tag, cipher.size() + 16);
}

// Four 16-byte blocks, 64 bytes in all. Since the length is a multiple of the block size, a
// padding block shows up as exactly 16 extra bytes.
const char* const kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const kIv = "000102030405060708090a0b0c0d0e0f";
const char* const kCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// NIST SP 800-38A, appendix F. CBC and ECB always append a padding block
// here, so their vectors are the first 64 bytes of the output.
TEST(AlgAes, Sp800_38aVectors) {
    struct Case {
        const char* name;
        const char* key;
        std::uint32_t mode;
        const char* iv;
        const char* cipher;
    };
    // ECB has no use for an IV, yet its rows carry one because all rows go through the same call.
    const Case cases[] = {
        {"F.2.1 CBC-AES128", kKey128, ALG_MODE_CBC, kIv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"F.2.3 CBC-AES192", kKey192, ALG_MODE_CBC, kIv,
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"F.1.1 ECB-AES128", kKey128, ALG_MODE_ECB, kIv,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"F.1.3 ECB-AES192", kKey192, ALG_MODE_ECB, kIv,
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
         "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
        {"F.3.13 CFB128-AES128", kKey128, ALG_MODE_CFB, kIv,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {"F.3.15 CFB128-AES192", kKey192, ALG_MODE_CFB, kIv,
         "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
         "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
        {"F.4.1 OFB-AES128", kKey128, ALG_MODE_OFB, kIv,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {"F.4.3 OFB-AES192", kKey192, ALG_MODE_OFB, kIv,
         "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
         "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
        {"F.5.1 CTR-AES128", kKey128, ALG_MODE_CTR, kCounter,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"F.5.3 CTR-AES192", kKey192, ALG_MODE_CTR, kCounter,
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    };
    const Bytes plain = Hex(kSp800Plain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = Hex(c.key);
        Aes aes(key);
        const AlgQOP qop = Qop(static_cast<std::uint32_t>(key.size() * 8), c.mode);
        const Outcome enc = Encrypt(aes.get(), qop, Hex(c.iv), plain);
        // A fatal check, since the lines below take iterators into the output.
        ASSERT_EQ(enc.result, 1) << std::hex << enc.minor;
        const Bytes expected = Hex(c.cipher);
        const bool padded = c.mode == ALG_MODE_CBC || c.mode == ALG_MODE_ECB;
        // For CBC and ECB the 64 input bytes must give 64 + 16 = 80, for the other modes exactly
        // 64. Checking the size first also keeps the prefix taken on the next line inside the
        // vector.
        ASSERT_EQ(enc.data.size(), expected.size() + (padded ? 16 : 0));
        EXPECT_EQ(Bytes(enc.data.begin(), enc.data.begin() + expected.size()), expected);
        // The whole output goes back in, padding block included, so for CBC and ECB this also
        // checks that the padding is removed again.
        const Outcome dec = Decrypt(aes.get(), qop, Hex(c.iv), enc.data);
        ASSERT_EQ(dec.result, 1) << std::hex << dec.minor;
        EXPECT_EQ(dec.data, plain);
    }
}

// GCM test cases of McGrew and Viega (the original GCM paper) with their
// 96-bit IVs, run through GCM96, which takes bytes 4-15 of the folded IV.
TEST(AlgAes, GcmVectors) {
    const char* const plain3 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    struct Case {
        const char* name;
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
        const char* tag;
    };
    // The rows cover key lengths of 16, 24 and 32 bytes. Test case 1 has neither plaintext nor
    // ciphertext, so its tag is the only thing the encryption produces.
    const Case cases[] = {
        {"test case 1", "00000000000000000000000000000000", "000000000000000000000000", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"test case 2", "00000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"test case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", plain3,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"test case 9", "feffe9928665731c6d6a8f9467308308feffe9928665731c",
         "cafebabefacedbaddecaf888", plain3,
         "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
         "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
         "9924a7c8587336bfb118024db8674a14"},
        {"test case 14", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"test case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888", plain3,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = Hex(c.key);
        Aes aes(key);
        const AlgQOP qop = Qop(static_cast<std::uint32_t>(key.size() * 8), ALG_MODE_GCM96);
        // Four zero bytes in front of the 12-byte nonce make a 16-byte IV with the nonce at
        // offsets 4 to 15. Sixteen bytes pass through the folding unchanged, so the nonce arrives
        // where GCM96 looks for it.
        Bytes iv = Hex("00000000");
        const Bytes nonce = Hex(c.iv);
        iv.insert(iv.end(), nonce.begin(), nonce.end());
        const Outcome enc = Encrypt(aes.get(), qop, iv, Hex(c.plain));
        ASSERT_EQ(enc.result, 1) << std::hex << enc.minor;
        EXPECT_EQ(enc.data, Hex(c.cipher));
        EXPECT_EQ(enc.tag, Hex(c.tag));
        const Outcome dec = Decrypt(aes.get(), qop, iv, enc.data, enc.tag);
        ASSERT_EQ(dec.result, 1) << std::hex << dec.minor;
        EXPECT_EQ(dec.data, Hex(c.plain));

        Bytes bad = enc.tag;
        // One flipped bit in the last tag byte, for instance 5a to 5b in test case 1. The
        // ciphertext is intact, so the refusal can come from the tag alone, and a comparison that
        // skipped the last byte would be caught.
        bad[15] ^= 1;
        const Outcome forged = Decrypt(aes.get(), qop, iv, enc.data, bad);
        EXPECT_EQ(forged.result, 0);
        EXPECT_EQ(forged.minor, ALG_MIN_AES_TAG_MISMATCH);
    }
}

// GCM and AEADGCM use the whole 16-byte IV as nonce, CCM bytes 4-15 as a
// 12-byte nonce with a 16-byte tag. Expected values cross-checked against an
// independent implementation.
TEST(AlgAes, TagModesNonceLayout) {
    const Bytes key = Hex("feffe9928665731c6d6a8f9467308308");
    // The last four bytes matter here: a mode that took just 12 of the 16 bytes as its nonce would
    // produce other ciphertext and another tag.
    const Bytes iv = Hex("cafebabefacedbaddecaf888deadbeef");
    const Bytes plain = Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72");
    Aes aes(key);
    // Both modes are held to the same fixed ciphertext and tag, so they have to stay
    // interchangeable for the same key, IV and plaintext.
    for (std::uint32_t mode : {ALG_MODE_GCM, ALG_MODE_AEADGCM}) {
        const Outcome enc = Encrypt(aes.get(), Qop(128, mode), iv, plain);
        ASSERT_EQ(enc.result, 1);
        EXPECT_EQ(enc.data,
                  Hex("b86361485adbf73c70113a5b74ababce6e7cd39d63069888c4a9af32770d22c1"));
        EXPECT_EQ(enc.tag, Hex("9a9dc5561c74095fdcd0cf7e16580807"));
    }
    // CCM with nonce cafebabefacedbaddecaf888 (bytes 4-15 of 00000000||nonce).
    Bytes ccmIv = Hex("00000000cafebabefacedbaddecaf888");
    const Outcome ccm = Encrypt(aes.get(), Qop(128, ALG_MODE_CCM), ccmIv, plain);
    ASSERT_EQ(ccm.result, 1);
    EXPECT_EQ(ccm.data, Hex("0893e94b9148801af0f73426abb00e3ca49bf09d79a20127a7eb1926fa890537"));
    EXPECT_EQ(ccm.tag, Hex("5e96c8c770bd72ed3a24ad89002a9a20"));
    const Outcome back = Decrypt(aes.get(), Qop(128, ALG_MODE_CCM), ccmIv, ccm.data, ccm.tag);
    ASSERT_EQ(back.result, 1);
    EXPECT_EQ(back.data, plain);
    Bytes bad = ccm.tag;
    // The top bit of the first tag byte changes, 5e to de, which complements the last-byte change
    // in the GCM test.
    bad[0] ^= 0x80;
    const Outcome forged = Decrypt(aes.get(), Qop(128, ALG_MODE_CCM), ccmIv, ccm.data, bad);
    EXPECT_EQ(forged.result, 0);
    // CCM reports a wrong tag as a bad argument, whereas GCM96 has a tag mismatch code of its own.
    // Callers that tell the failures apart depend on this difference.
    EXPECT_EQ(forged.minor, ALG_MIN_AES_BAD_ARGUMENT);

    // An empty message still carries a tag that must verify.
    for (std::uint32_t mode : {ALG_MODE_CCM, ALG_MODE_GCM}) {
        SCOPED_TRACE(mode);
        const Outcome empty = Encrypt(aes.get(), Qop(128, mode), ccmIv, {});
        ASSERT_EQ(empty.result, 1);
        EXPECT_TRUE(empty.data.empty());
        // With no ciphertext there is nothing to decrypt, but the right tag must be accepted and,
        // below, a changed one refused. An early return for length 0 would fail the second check.
        EXPECT_EQ(Decrypt(aes.get(), Qop(128, mode), ccmIv, {}, empty.tag).result, 1);
        Bytes wrong = empty.tag;
        wrong[3] ^= 0x10;
        EXPECT_EQ(Decrypt(aes.get(), Qop(128, mode), ccmIv, {}, wrong).result, 0);
    }
}

// Decryption must insist on a full tag. Each mode first makes a valid message, so that the tag is
// the only thing wrong in the two refused calls.
TEST(AlgAes, TagModesRefuseMissingOrShortTags) {
    Aes aes(Hex(kKey128));
    const Bytes iv = Hex(kIv);
    for (std::uint32_t mode : {ALG_MODE_GCM, ALG_MODE_AEADGCM, ALG_MODE_GCM96, ALG_MODE_CCM}) {
        SCOPED_TRACE(mode);
        const Outcome enc = Encrypt(aes.get(), Qop(128, mode), iv, Hex(kSp800Plain));
        ASSERT_EQ(enc.result, 1);
        // The error code depends on the mode: CCM answers with a bad argument, the three GCM
        // variants with a tag mismatch.
        const OM_uint32 code =
            mode == ALG_MODE_CCM ? ALG_MIN_AES_BAD_ARGUMENT : ALG_MIN_AES_TAG_MISMATCH;
        const Outcome none = Decrypt(aes.get(), Qop(128, mode), iv, enc.data, {});
        EXPECT_EQ(none.result, 0);
        EXPECT_EQ(none.minor, code);
        // The first 4 bytes of the correct tag. A routine that compared only as many bytes as the
        // caller supplied would accept them, and a forger would then have just 32 bits to guess.
        const Bytes shortTag(enc.tag.begin(), enc.tag.begin() + 4);
        const Outcome truncated = Decrypt(aes.get(), Qop(128, mode), iv, enc.data, shortTag);
        EXPECT_EQ(truncated.result, 0);
        EXPECT_EQ(truncated.minor, code);
    }
}

TEST(AlgAes, IvFolding) {
    // Forty bytes are two full 16-byte blocks and a half one, so the folding has to deal with an
    // incomplete last block.
    Bytes iv(40);
    for (std::size_t i = 0; i < iv.size(); ++i) {
        // The cast keeps the value modulo 256: byte 0 is 200, and byte 8 is 256, which becomes 0.
        iv[i] = static_cast<std::uint8_t>(i * 7 + 200);
    }
    Bytes expected(16);
    for (std::size_t i = 0; i < 16; ++i) {
        // Folding adds the blocks byte by byte modulo 256, with no carry into the neighbouring
        // byte. Byte 0 is 200 + 56 + 168 = 424, stored as 168. Only positions 0 to 7 have a third
        // byte to add, since the IV ends at offset 39.
        unsigned sum = iv[i] + iv[16 + i] + (i < 8 ? iv[32 + i] : 0);
        expected[i] = static_cast<std::uint8_t>(sum);
    }
    struct Case {
        Bytes iv;
        Bytes folded;
    };
    Bytes shortIv = Hex("0102");
    Bytes shortFolded = Hex("01020000000000000000000000000000");
    // Besides the long IV: one shorter than a block is filled up with zeros on the right, and one
    // of exactly 16 bytes comes out as it went in.
    for (const Case& c : {Case{iv, expected}, Case{shortIv, shortFolded}, Case{Hex(kIv), Hex(kIv)},
                          Case{{0}, Bytes(16, 0)}}) {
        AlgCipherIV rec{};
        Bytes in = c.iv;
        rec.IVData = in.data();
        rec.IVLength = static_cast<std::uint32_t>(in.size());
        // The output starts as 0xEE so that a byte the routine leaves unwritten differs from the
        // zeros expected after a short IV.
        Bytes out(16, 0xEE);
        EXPECT_EQ(alg_INT_ComputeIV(&rec, out.data(), 16, nullptr), 1);
        EXPECT_EQ(out, c.folded);
    }
}

TEST(AlgAes, StreamModePadding) {
    Aes aes(Hex(kKey128));
    const Bytes iv = Hex(kIv);
    for (std::uint32_t mode : {ALG_MODE_OFB, ALG_MODE_CFB}) {
        SCOPED_TRACE(mode);
        const AlgQOP padded = Qop(128, mode, ALG_PADDING_PKCS5);
        const AlgQOP raw = Qop(128, mode, ALG_PADDING_NONE);
        // The lengths sit on both sides of the block boundary, where a padding length is most
        // easily off by one. Length 0 must work too and yields one block made of padding alone.
        for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 33u}) {
            SCOPED_TRACE(len);
            const Bytes plain(len, 0x5A);
            const Outcome enc = Encrypt(aes.get(), padded, iv, plain);
            ASSERT_EQ(enc.result, 1);
            // The integer division rounds down to whole blocks before one more is added: 15 gives
            // 16, 16 gives 32 and 17 gives 32. A full last block is thus followed by a block of
            // padding.
            ASSERT_EQ(enc.data.size(), len / 16 * 16 + 16);
            // The padding block is PKCS#7 style.
            const Outcome rawDec = Decrypt(aes.get(), raw, iv, enc.data);
            // Decrypting with padding switched off leaves the padding in the output, which lets
            // the test look at its last byte.
            ASSERT_EQ(rawDec.result, 1);
            // The pad length runs from 1 to 16, never 0: a length of 17 gives 15, while 0 and 16
            // both give 16.
            const std::uint8_t pad = static_cast<std::uint8_t>(16 - len % 16);
            EXPECT_EQ(rawDec.data.back(), pad);
            const Outcome dec = Decrypt(aes.get(), padded, iv, enc.data);
            ASSERT_EQ(dec.result, 1) << std::hex << dec.minor;
            EXPECT_EQ(dec.data, plain);
        }
        // A last byte of 0 takes the whole last block as data.
        const Bytes zeroEnd(32, 0x00);
        // Encrypting without padding lets the test choose the last plaintext byte itself. Padded
        // encryption would put its own block at the end and could not produce these inputs.
        const Outcome enc = Encrypt(aes.get(), raw, iv, zeroEnd);
        const Outcome dec = Decrypt(aes.get(), padded, iv, enc.data);
        ASSERT_EQ(dec.result, 1);
        EXPECT_EQ(dec.data, zeroEnd);

        struct Bad {
            Bytes lastBlock;
            OM_uint32 minor;
        };
        Bytes tooLong(16, 0x11);  // pad length 17
        // The last byte, 4, declares bytes 12 to 15 to be padding. Changing byte 13 breaks that
        // run while the length itself stays valid, so the error has to be about the bytes and not
        // the length.
        Bytes mixed(16, 0x04);
        mixed[13] = 0x05;  // pad bytes differ
        for (const Bad& b :
             {Bad{tooLong, ALG_MIN_AES_BAD_PAD_LENGTH}, Bad{mixed, ALG_MIN_AES_BAD_PAD_BYTES}}) {
            const Outcome e = Encrypt(aes.get(), raw, iv, b.lastBlock);
            const Outcome d = Decrypt(aes.get(), padded, iv, e.data);
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(d.minor, b.minor);
        }
    }
}

// Thirty-two bytes are already two whole blocks, yet the output is 48 with either padding setting.
// ALG_PADDING_NONE does not switch the padding off in CBC, so callers must leave room for one more
// block.
TEST(AlgAes, CbcAlwaysAddsAPaddingBlock) {
    Aes aes(Hex(kKey128));
    for (std::uint32_t padding : {ALG_PADDING_NONE, ALG_PADDING_PKCS5}) {
        const Outcome enc =
            Encrypt(aes.get(), Qop(128, ALG_MODE_CBC, padding), Hex(kIv), Bytes(32, 1));
        ASSERT_EQ(enc.result, 1);
        EXPECT_EQ(enc.data.size(), 48u);
    }
}

// Inputs that used to be read or written out of bounds are refused.
TEST(AlgAes, RefusesShortInputAndSmallOutput) {
    Aes aes(Hex(kKey128));
    const Bytes iv = Hex(kIv);
    // Twenty bytes pad to 32, which makes 20 and 31 useful as capacities that are too small.
    const Bytes plain(20, 7);
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t padding;
        bool encrypt;
        Bytes input;
        std::size_t capacity;
        OM_uint32 minor;
    };
    // The capacities fall short of what the mode needs. ECB turns 32 bytes into 48, so 40 is
    // refused. Padded CFB gets at least 32 bytes out of 48, so 31 can't hold even the shortest
    // result. An output smaller than the input itself, 19 for 20 in CTR, counts as a bad argument
    // and not as a small output.
    const Case cases[] = {
        {"padded OFB, no input",
         ALG_MODE_OFB,
         ALG_PADDING_PKCS5,
         false,
         {},
         64,
         ALG_MIN_AES_BAD_INPUT_LENGTH},
        {"padded CFB, no input",
         ALG_MODE_CFB,
         ALG_PADDING_PKCS5,
         false,
         {},
         64,
         ALG_MIN_AES_BAD_INPUT_LENGTH},
        {"padded OFB, partial block", ALG_MODE_OFB, ALG_PADDING_PKCS5, false, Bytes(20, 1), 64,
         ALG_MIN_AES_NOT_BLOCK_MULTIPLE},
        {"CBC output without room for padding", ALG_MODE_CBC, 0, true, plain, 20,
         ALG_MIN_AES_OUTPUT_TOO_SMALL},
        {"ECB output without room for padding", ALG_MODE_ECB, 0, true, Bytes(32, 1), 40,
         ALG_MIN_AES_OUTPUT_TOO_SMALL},
        {"padded OFB output", ALG_MODE_OFB, ALG_PADDING_PKCS5, true, plain, 31,
         ALG_MIN_AES_OUTPUT_TOO_SMALL},
        {"output below input", ALG_MODE_CTR, 0, true, plain, 19, ALG_MIN_AES_BAD_ARGUMENT},
        {"CBC decrypt output", ALG_MODE_CBC, 0, false, Bytes(32, 1), 31,
         ALG_MIN_AES_OUTPUT_TOO_SMALL},
        {"GCM decrypt output", ALG_MODE_GCM, 0, false, Bytes(32, 1), 31,
         ALG_MIN_AES_OUTPUT_TOO_SMALL},
        {"unpadded OFB decrypt output", ALG_MODE_OFB, 0, false, Bytes(32, 1), 31,
         ALG_MIN_AES_OUTPUT_TOO_SMALL},
        {"padded CFB decrypt output", ALG_MODE_CFB, ALG_PADDING_PKCS5, false, Bytes(48, 1), 31,
         ALG_MIN_AES_OUTPUT_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlgQOP qop = Qop(128, c.mode, c.padding);
        // Decryption gets a full-length tag that was not computed for the input. The GCM row still
        // expects the capacity error, so the room is checked before a tag mismatch is reported.
        const Outcome out = c.encrypt
                                ? Encrypt(aes.get(), qop, iv, c.input, c.capacity)
                                : Decrypt(aes.get(), qop, iv, c.input, Bytes(16, 0), c.capacity);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.minor, c.minor);
    }
    // CBC with a corrupted padding block fails as bad padding.
    const Outcome enc = Encrypt(aes.get(), Qop(128, ALG_MODE_CBC), iv, plain);
    Bytes broken = enc.data;
    // Changing a ciphertext byte in CBC scrambles the whole plaintext block it belongs to, here
    // the last one with the padding. Key, IV and plaintext are fixed, so the scrambled block and
    // the resulting error are the same in each run.
    broken.back() ^= 0xFF;
    const Outcome dec = Decrypt(aes.get(), Qop(128, ALG_MODE_CBC), iv, broken);
    EXPECT_EQ(dec.result, 0);
    EXPECT_EQ(dec.minor, ALG_MIN_AES_BAD_PAD_BYTES);
}

TEST(AlgAes, KeyInstallationChecks) {
    // A bare context instead of the Aes helper, because the helper would already install a key.
    void* ctx = AES_AllocateCipherContext(nullptr);
    ASSERT_NE(ctx, nullptr);
    // One 32-byte buffer serves all rows; the shorter lengths in the table simply pass fewer of
    // its bytes.
    const Bytes key(32, 9);
    struct Case {
        const char* name;
        void* ctx;
        std::uint32_t cipher;
        std::uint32_t bits;
        std::uint32_t keyLength;
        OM_uint32 minor;
    };
    // Readable memory that did not come from AES_AllocateCipherContext, so the context check can
    // look at it without touching invalid memory and must turn it down by its content.
    std::uint32_t garbage[16] = {};
    // Each failing row breaks one rule: 24 bytes pass the 16-byte minimum but are too few for 256
    // bits. The successful row must stay last, since the checks after the loop need its 192-bit
    // key in place. It also shows that a key longer than its size, 32 bytes for 24, is accepted.
    const Case cases[] = {
        {"null context", nullptr, 2, 128, 16, ALG_MIN_AES_NULL_CONTEXT},
        {"not a context", garbage, 2, 128, 16, ALG_MIN_AES_BAD_CONTEXT},
        {"not AES", ctx, 1, 128, 16, ALG_MIN_AES_NOT_AES},
        {"key under 16 bytes", ctx, 2, 128, 15, ALG_MIN_AES_KEY_TOO_SHORT},
        {"bad key size", ctx, 2, 100, 32, ALG_MIN_AES_BAD_KEY_SIZE},
        {"key below the key size", ctx, 2, 256, 24, ALG_MIN_AES_KEY_BELOW_SIZE},
        {"fine", ctx, 2, 192, 32, ALG_MIN_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlgQOP qop = Qop(c.bits, ALG_MODE_CBC);
        // Qop has already written AES here, so the row's cipher number has to be stored after it.
        qop.iCipher = c.cipher;
        OM_uint32 minor = 0;
        EXPECT_EQ(AES_InitializeCipher(c.ctx, &qop, key.data(), c.keyLength, &minor),
                  c.minor == ALG_MIN_SUCCESS ? 1 : 0);
        EXPECT_EQ(minor, c.minor);
    }
    OM_uint32 minor = 0;
    EXPECT_EQ(AES_InitializeCipher(ctx, nullptr, key.data(), 16, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_AES_BAD_ARGUMENT);

    // Installed key is 192 bits: other key sizes and bad modes are refused.
    EXPECT_EQ(Encrypt(ctx, Qop(128, ALG_MODE_CBC), Hex(kIv), Bytes(16, 1)).minor,
              ALG_MIN_AES_KEY_SIZE_DIFFERS);
    EXPECT_EQ(Encrypt(ctx, Qop(192, 0), Hex(kIv), Bytes(16, 1)).minor, ALG_MIN_AES_BAD_MODE);
    EXPECT_EQ(Encrypt(ctx, Qop(192, 10), Hex(kIv), Bytes(16, 1)).minor, ALG_MIN_AES_BAD_MODE);
    // A size of 100 also differs from the installed 192, but the answer is the bad size: validity
    // is judged before the comparison with the key.
    EXPECT_EQ(Encrypt(ctx, Qop(100, ALG_MODE_CBC), Hex(kIv), Bytes(16, 1)).minor,
              ALG_MIN_AES_BAD_KEY_SIZE);
    AlgQOP notAes = Qop(192, ALG_MODE_CBC);
    notAes.iCipher = 1;
    EXPECT_EQ(Decrypt(ctx, notAes, Hex(kIv), Bytes(16, 1)).minor, ALG_MIN_AES_NOT_AES);
    EXPECT_EQ(AES_FreeCipherContext(ctx, &minor), 1);

    // A context without any key. Encryption must report this and not run with whatever the context
    // holds.
    void* fresh = AES_AllocateCipherContext(nullptr);
    EXPECT_EQ(Encrypt(fresh, Qop(128, ALG_MODE_CBC), Hex(kIv), Bytes(16, 1)).minor,
              ALG_MIN_AES_NO_KEY);
    // The minor status is optional when freeing, as the null pointer here shows; a null context,
    // by contrast, is an error.
    EXPECT_EQ(AES_FreeCipherContext(fresh, nullptr), 1);
    EXPECT_EQ(AES_FreeCipherContext(nullptr, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_AES_NULL_CONTEXT);
}

// The two length functions are checked against fixed numbers without any encryption.
// AES_ReturnLength goes from plaintext length to output length, AES_GetMaxInputLength the other
// way.
TEST(AlgAes, LengthRules) {
    Aes aes(Hex(kKey128));
    struct Case {
        std::uint32_t mode;
        std::uint32_t padding;
        std::uint32_t plain;         // ReturnLength input
        std::uint32_t cipherLength;  // expected, 0 with a failure code
        std::uint32_t cipher;        // GetMaxInputLength input
        std::uint32_t maxPlain;
        OM_uint32 minor;
    };
    // Padded OFB turns 5 into 16; backwards, 32 gives 31, as at least one byte must be padding.
    // For padded CFB, 37 is first rounded down to 32 and then gives 31. CBC and ECB return the
    // output length itself, 48 for 48, without deducting the padding, so there the result is an
    // upper bound only. GCM96 ignores the padding setting.
    const Case cases[] = {
        {ALG_MODE_CBC, 0, 32, 48, 48, 48, ALG_MIN_SUCCESS},
        {ALG_MODE_ECB, 4, 5, 16, 16, 16, ALG_MIN_SUCCESS},
        {ALG_MODE_OFB, 0, 5, 5, 5, 5, ALG_MIN_SUCCESS},
        {ALG_MODE_OFB, 4, 5, 16, 32, 31, ALG_MIN_SUCCESS},
        {ALG_MODE_CFB, 4, 16, 32, 37, 31, ALG_MIN_SUCCESS},
        {ALG_MODE_GCM96, 4, 5, 5, 5, 5, ALG_MIN_SUCCESS},
        {ALG_MODE_CTR, 0, 7, 7, 7, 7, ALG_MIN_SUCCESS},
        {ALG_MODE_CFB, 3, 5, 0, 5, 0, ALG_MIN_AES_BAD_PADDING_KIND},
        {ALG_MODE_NONE, 0, 5, 0, 5, 0, ALG_MIN_AES_BAD_MODE},
    };
    for (const Case& c : cases) {
        // Mode times ten plus padding gives each row its own label, as the padding values stay
        // below ten.
        SCOPED_TRACE(c.mode * 10 + c.padding);
        AlgCipherIV rec{};
        rec.QOP = Qop(128, c.mode, c.padding);
        rec.PlainDataLen = c.plain;
        OM_uint32 minor = 0;
        const int ok = c.minor == ALG_MIN_SUCCESS ? 1 : 0;
        EXPECT_EQ(AES_ReturnLength(aes.get(), &rec, &minor), ok);
        EXPECT_EQ(minor, c.minor);
        if (ok) {
            EXPECT_EQ(rec.CipherDataLen, c.cipherLength);
        }
        // The record is used again, so the length left by the first call is overwritten with the
        // row's own input.
        rec.CipherDataLen = c.cipher;
        EXPECT_EQ(AES_GetMaxInputLength(aes.get(), &rec, &minor), ok);
        if (ok) {
            EXPECT_EQ(rec.PlainDataLen, c.maxPlain);
        }
    }
    AlgCipherIV rec{};
    rec.QOP = Qop(128, ALG_MODE_OFB, ALG_PADDING_PKCS5);
    // Fifteen bytes round down to no block at all. Taking one off for the padding would wrap the
    // unsigned length, so the call has to fail.
    rec.CipherDataLen = 15;
    OM_uint32 minor = 0;
    EXPECT_EQ(AES_GetMaxInputLength(aes.get(), &rec, &minor), 0);
    EXPECT_EQ(minor, ALG_MIN_AES_BAD_INPUT_LENGTH);
}

}  // namespace
