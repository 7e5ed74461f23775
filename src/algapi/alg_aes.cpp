// AES routines of the crypto layer: key installation, length rules and the
// nine modes. CFB and OFB with PKCS5Padding pad the last block themselves
// (these are stream modes to libcrypto); CBC and ECB always carry libcrypto's
// PKCS#7 padding; the tag modes return or check a separate 16-byte tag.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "algapi/alg_evp.h"
#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

// Encrypts and decrypts caller-owned records with AES under a key kept in an opaque heap context.
// A context is allocated, given a key, used for length queries and data calls, and finally freed;
// the calls that take it check its marker first. The record carries options, buffers, lengths, IV
// and tag in both directions, while the context contributes the key. A data call reduces the IV to
// one block, checks sizes and then branches: CFB and OFB run through StreamCipher, the other modes
// are set up by InitEvp. Results are 1 or 0, with the reason in the minor status.
constexpr std::int32_t kAesMagic = 0x7890ABCD;
constexpr std::uint32_t kBlock = ALG_AES_BLOCK_SIZE;

// Callers hold this as a void pointer, so version is tested before the other fields are relied on.
// The installed key size later selects the cipher.
struct AES_Ctx {
    std::int32_t version;   // kAesMagic while alive
    std::int32_t iTrueLen;  // stays 0
    unsigned char key[32];  // key as installed (keylen / 8 bytes used)
    std::uint32_t keylen;   // 128, 192 or 256 once a key is installed; 0 before
};

// Lets the early error returns release the cipher context without a cleanup path of their own.
struct EvpCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

// Returns 0 so that a check can record its code and leave in one statement; functions that return
// a context ignore the value and return null.
int Fail(OM_uint32* pMinor, OM_uint32 code) {
    qngss_set_minor(pMinor, code);
    return 0;
}

int Done(OM_uint32* pMinor) {
    qngss_set_minor(pMinor, ALG_MIN_SUCCESS);
    return 1;
}

// Sizes are in bits here, whereas AES_InitializeCipher receives the key length in bytes.
bool ValidKeySize(std::uint32_t bits) {
    return bits == 128 || bits == 192 || bits == 256;
}
// A range test, which holds only while the constants from ALG_MODE_CBC to ALG_MODE_GCM96 are
// consecutive.
bool ValidMode(std::uint32_t mode) {
    return mode >= ALG_MODE_CBC && mode <= ALG_MODE_GCM96;
}
// The iPadding field matters in these two modes and is not consulted for the others.
bool IsStreamPadMode(std::uint32_t mode) {
    return mode == ALG_MODE_CFB || mode == ALG_MODE_OFB;
}
// These modes share the point at which the tag is compared, the final call. They differ in nonce
// length, which InitEvp sets to 16 bytes, or to 12 for GCM96.
bool IsGcmMode(std::uint32_t mode) {
    return mode == ALG_MODE_GCM || mode == ALG_MODE_AEADGCM || mode == ALG_MODE_GCM96;
}
bool IsTagMode(std::uint32_t mode) {
    return IsGcmMode(mode) || mode == ALG_MODE_CCM;
}
// Rounds down to whole blocks and adds one, so aligned input gains a full block of padding: 0 and
// 15 give 16, while 16 and 20 give 32.
std::uint32_t PaddedLength(std::uint32_t n) {
    return n / kBlock * kBlock + kBlock;
}

// Context checks shared by every routine; writes the minor status on failure.
AES_Ctx* CheckContext(void* pCtx, bool needKey, OM_uint32* pMinor) {
    auto* ctx = static_cast<AES_Ctx*>(pCtx);
    if (ctx == nullptr) {
        Fail(pMinor, ALG_MIN_AES_NULL_CONTEXT);
        return nullptr;
    }
    if (ctx->version != kAesMagic) {
        Fail(pMinor, ALG_MIN_AES_BAD_CONTEXT);
        return nullptr;
    }
    // Freeing and key installation pass needKey as false, because both must work on a context that
    // has no key yet.
    if (needKey && ctx->keylen == 0) {
        Fail(pMinor, ALG_MIN_AES_NO_KEY);
        return nullptr;
    }
    return ctx;
}

// Runs one libcrypto cipher pass over a CFB or OFB stream made of the bulk
// and an optional prepared last block; the second update continues the same
// keystream position.
bool StreamCipher(const AES_Ctx& ctx, std::uint32_t mode, bool encrypt, const unsigned char* iv,
                  const unsigned char* in1, std::uint32_t len1, unsigned char* out1,
                  const unsigned char* in2, std::uint32_t len2, unsigned char* out2) {
    const EVP_CIPHER* cipher = algapi::AesCipher(mode, ctx.keylen);
    EvpCtx evp(EVP_CIPHER_CTX_new());
    // The key array has room for 32 bytes and libcrypto reads as many as the cipher needs, so a
    // 128-bit key uses the first 16.
    if (cipher == nullptr || !evp ||
        EVP_CipherInit_ex(evp.get(), cipher, nullptr, ctx.key, iv, encrypt ? 1 : 0) != 1) {
        return false;
    }
    // The count is not summed, because a stream mode writes as many bytes as it reads and the
    // callers work out the lengths themselves.
    int outl = 0;
    if (len1 > 0 && EVP_CipherUpdate(evp.get(), out1, &outl, in1, static_cast<int>(len1)) != 1) {
        return false;
    }
    // With a len2 of 0 the second pair of buffers may be null, which is how the unpadded callers
    // pass them. No final call follows, since a stream mode holds nothing back.
    if (len2 > 0 && EVP_CipherUpdate(evp.get(), out2, &outl, in2, static_cast<int>(len2)) != 1) {
        return false;
    }
    return true;
}

// Sets up an EVP context for the block and tag modes: IV length, nonce
// position and (for CCM) the tag length must be known before the key.
OM_uint32 InitEvp(EVP_CIPHER_CTX* evp, const AES_Ctx& ctx, std::uint32_t mode, bool encrypt,
                  const unsigned char* iv16, const AlgCipherIV* rec) {
    const EVP_CIPHER* cipher = algapi::AesCipher(mode, ctx.keylen);
    const int enc = encrypt ? 1 : 0;
    // Sets only the cipher and the direction. Key and IV wait until the controls below have fixed
    // the nonce length.
    if (cipher == nullptr || EVP_CipherInit_ex(evp, cipher, nullptr, nullptr, nullptr, enc) != 1) {
        return ALG_MIN_AES_NO_KEY;
    }
    // CBC takes all 16 bytes as they are; ECB has no IV, so libcrypto does not use them.
    const unsigned char* iv = iv16;
    if (mode == ALG_MODE_GCM || mode == ALG_MODE_AEADGCM) {
        if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) != 1) {
            return ALG_MIN_AES_NO_KEY;
        }
    } else if (mode == ALG_MODE_GCM96) {
        if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) {
            return ALG_MIN_AES_NO_KEY;
        }
        // The 12-byte nonce is bytes 4 to 15 of the reduced IV; CCM below takes the same slice.
        iv = iv16 + 4;
    } else if (mode == ALG_MODE_CCM) {
        if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) {
            return ALG_MIN_AES_NO_KEY;
        }
        // Encryption only announces the tag length; decryption hands over
        // the expected tag here, since CCM checks it inside the update.
        void* tag = encrypt ? nullptr : rec->AuthTag;
        if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_TAG, ALG_AUTH_TAG_SIZE, tag) != 1) {
            return ALG_MIN_AES_BAD_ARGUMENT;
        }
        iv = iv16 + 4;
    }
    // The null cipher argument keeps the cipher and the lengths set above while key and IV are
    // loaded.
    if (EVP_CipherInit_ex(evp, nullptr, nullptr, ctx.key, iv, enc) != 1) {
        return ALG_MIN_AES_NO_KEY;
    }
    return ALG_MIN_SUCCESS;
}

// For PKCS5 the whole blocks are encrypted straight from the record, and the remainder with its
// padding follows from a stack block as the second part of the same stream. AES_EncryptData has
// already made sure that the padded length fits CipherData.
int EncryptStream(const AES_Ctx& ctx, AlgCipherIV* rec, const unsigned char* iv,
                  OM_uint32* pMinor) {
    const std::uint32_t mode = rec->QOP.iMode;
    const std::uint32_t p = rec->PlainDataLen;
    if (rec->QOP.iPadding != ALG_PADDING_PKCS5) {
        if (!StreamCipher(ctx, mode, true, iv, rec->PlainData, p, rec->CipherData, nullptr, 0,
                          nullptr)) {
            return Fail(pMinor, ALG_MIN_AES_NO_KEY);
        }
        rec->CipherDataLen = p;
        return Done(pMinor);
    }
    // For 20 bytes r is 4, pad is 12 and bulk is 16: the last block holds 4 data bytes and twelve
    // bytes of value 12, and 32 bytes come out. For 32 bytes r is 0, so a block of sixteen 16s is
    // added and 48 come out.
    const std::uint32_t r = p % kBlock;
    const std::uint32_t pad = kBlock - r;
    const std::uint32_t bulk = p - r;
    unsigned char last[kBlock];
    std::memcpy(last, rec->PlainData + bulk, r);
    std::memset(last + r, static_cast<int>(pad), pad);
    const bool ok = StreamCipher(ctx, mode, true, iv, rec->PlainData, bulk, rec->CipherData, last,
                                 kBlock, rec->CipherData + bulk);
    // The block holds plaintext, so it is wiped before the result is examined, which covers both
    // outcomes.
    OPENSSL_cleanse(last, sizeof last);
    if (!ok) {
        return Fail(pMinor, ALG_MIN_AES_NO_KEY);
    }
    rec->CipherDataLen = p + pad;
    return Done(pMinor);
}

// Handles the modes other than CFB and OFB. The whole plaintext goes in with one update, as CCM
// requires.
int EncryptEvp(const AES_Ctx& ctx, AlgCipherIV* rec, const unsigned char* iv, OM_uint32* pMinor) {
    const std::uint32_t mode = rec->QOP.iMode;
    EvpCtx evp(EVP_CIPHER_CTX_new());
    if (!evp) {
        return Fail(pMinor, ALG_MIN_AES_NO_EVP_CONTEXT);
    }
    if (OM_uint32 code = InitEvp(evp.get(), ctx, mode, true, iv, rec); code != ALG_MIN_SUCCESS) {
        return Fail(pMinor, code);
    }
    int outl = 0;
    int finl = 0;
    if (EVP_EncryptUpdate(evp.get(), rec->CipherData, &outl, rec->PlainData,
                          static_cast<int>(rec->PlainDataLen)) != 1) {
        return Fail(pMinor, ALG_MIN_AES_BAD_ARGUMENT);
    }
    // For 20 bytes in CBC the update writes 16 and this call the other 16, placed right behind
    // them. The GCM modes complete their tag here, so it can be read only afterwards.
    if (EVP_EncryptFinal_ex(evp.get(), rec->CipherData + outl, &finl) != 1) {
        return Fail(pMinor, ALG_MIN_AES_BAD_INPUT_LENGTH);
    }
    rec->CipherDataLen = static_cast<std::uint32_t>(outl + finl);
    if (IsTagMode(mode)) {
        auto* tag = static_cast<unsigned char*>(std::malloc(ALG_AUTH_TAG_SIZE));
        if (tag == nullptr) {
            return Fail(pMinor, ALG_MIN_NO_MEMORY);
        }
        // The record receives the pointer only once the tag has been read, so a failed read cannot
        // leave it pointing at freed memory.
        if (EVP_CIPHER_CTX_ctrl(evp.get(), EVP_CTRL_AEAD_GET_TAG, ALG_AUTH_TAG_SIZE, tag) != 1) {
            std::free(tag);
            rec->AuthTag = nullptr;
            return Fail(pMinor, ALG_MIN_AES_TAG_NOT_PRODUCED);
        }
        rec->AuthTag = tag;
        rec->AuthTagLength = ALG_AUTH_TAG_SIZE;
    }
    return Done(pMinor);
}

// The mirror of EncryptStream. In the padded case the last block is decrypted into a stack buffer,
// so its padding can be examined before the data part is copied to PlainData.
int DecryptStream(const AES_Ctx& ctx, AlgCipherIV* rec, const unsigned char* iv,
                  OM_uint32* pMinor) {
    const std::uint32_t mode = rec->QOP.iMode;
    const std::uint32_t c = rec->CipherDataLen;
    if (rec->QOP.iPadding != ALG_PADDING_PKCS5) {
        if (!StreamCipher(ctx, mode, false, iv, rec->CipherData, c, rec->PlainData, nullptr, 0,
                          nullptr)) {
            return Fail(pMinor, ALG_MIN_AES_NO_KEY);
        }
        rec->PlainDataLen = c;
        return Done(pMinor);
    }
    // Cannot wrap, because AES_DecryptData has refused padded input that is shorter than a block
    // or not a multiple of 16. For 48 bytes bulk is 32.
    const std::uint32_t bulk = c - kBlock;
    unsigned char last[kBlock];
    if (!StreamCipher(ctx, mode, false, iv, rec->CipherData, bulk, rec->PlainData,
                      rec->CipherData + bulk, kBlock, last)) {
        return Fail(pMinor, ALG_MIN_AES_NO_KEY);
    }
    OM_uint32 status = 0;
    alg_INT_DecryptPadByte(last, rec, kBlock, bulk, &status);
    OPENSSL_cleanse(last, sizeof last);
    // The helper reports in its own numbers, 256 for a pad length above the block, 512 for a small
    // output buffer and 768 for unequal pad bytes; callers get the matching minor codes.
    switch (status) {
        case ALG_MIN_SUCCESS:
            return Done(pMinor);
        case 256:
            return Fail(pMinor, ALG_MIN_AES_BAD_PAD_LENGTH);
        case 512:
            return Fail(pMinor, ALG_MIN_AES_OUTPUT_TOO_SMALL);
        case 768:
            return Fail(pMinor, ALG_MIN_AES_BAD_PAD_BYTES);
        default:
            return Fail(pMinor, ALG_MIN_AES_BAD_PAD);
    }
}

// GCM plaintext reaches the record's buffer before its tag has been compared, so each failure from
// the update onwards wipes what was written. PlainDataLen is set only on success.
int DecryptEvp(const AES_Ctx& ctx, AlgCipherIV* rec, const unsigned char* iv, OM_uint32* pMinor) {
    const std::uint32_t mode = rec->QOP.iMode;
    // Every tag this layer produces is 16 bytes; a missing or shortened tag
    // would weaken (or skip) the authentication and is refused.
    if (IsTagMode(mode) && (rec->AuthTag == nullptr || rec->AuthTagLength != ALG_AUTH_TAG_SIZE)) {
        return Fail(pMinor, IsGcmMode(mode) ? ALG_MIN_AES_TAG_MISMATCH : ALG_MIN_AES_BAD_ARGUMENT);
    }
    EvpCtx evp(EVP_CIPHER_CTX_new());
    if (!evp) {
        return Fail(pMinor, ALG_MIN_AES_NO_EVP_CONTEXT);
    }
    if (OM_uint32 code = InitEvp(evp.get(), ctx, mode, false, iv, rec); code != ALG_MIN_SUCCESS) {
        return Fail(pMinor, code);
    }
    int outl = 0;
    int finl = 0;
    // After a failed update outl says little about what was written, so the wipe covers
    // CipherDataLen bytes; AES_DecryptData has checked that the plaintext buffer is at least that
    // long in these modes.
    if (EVP_DecryptUpdate(evp.get(), rec->PlainData, &outl, rec->CipherData,
                          static_cast<int>(rec->CipherDataLen)) != 1) {
        // CCM verifies its tag inside the update.
        OPENSSL_cleanse(rec->PlainData, rec->CipherDataLen);
        return Fail(pMinor, ALG_MIN_AES_BAD_ARGUMENT);
    }
    // The final call does the comparison for GCM, so the expected tag must be in place before it;
    // CCM received its tag in InitEvp.
    if (IsGcmMode(mode) && EVP_CIPHER_CTX_ctrl(evp.get(), EVP_CTRL_AEAD_SET_TAG, ALG_AUTH_TAG_SIZE,
                                               rec->AuthTag) != 1) {
        OPENSSL_cleanse(rec->PlainData, static_cast<std::size_t>(outl));
        return Fail(pMinor, ALG_MIN_AES_BAD_ARGUMENT);
    }
    // CCM is finished once the update succeeds, and finl stays 0. For CBC and ECB the update holds
    // the last block back and this call strips its padding: 32 bytes with a pad of 5 give an outl
    // of 16 and a finl of 11.
    if (mode != ALG_MODE_CCM && EVP_DecryptFinal_ex(evp.get(), rec->PlainData + outl, &finl) != 1) {
        // Plaintext that failed its tag or padding check is not handed out.
        OPENSSL_cleanse(rec->PlainData, static_cast<std::size_t>(outl));
        return Fail(pMinor, IsGcmMode(mode) ? ALG_MIN_AES_TAG_MISMATCH : ALG_MIN_AES_BAD_PAD_BYTES);
    }
    rec->PlainDataLen = static_cast<std::uint32_t>(outl + finl);
    return Done(pMinor);
}

// Key-size and mode checks shared by encryption and decryption.
bool CheckKeyAndMode(const AES_Ctx& ctx, const AlgQOP& qop, OM_uint32* pMinor) {
    // The request repeats the key size, which must match the installed one. With a 128-bit key, a
    // request for 100 gets the bad-size code and one for 256 the code for differing sizes.
    if (!ValidKeySize(qop.iKeySize)) {
        return Fail(pMinor, ALG_MIN_AES_BAD_KEY_SIZE) != 0;
    }
    if (qop.iKeySize != ctx.keylen) {
        return Fail(pMinor, ALG_MIN_AES_KEY_SIZE_DIFFERS) != 0;
    }
    if (!ValidMode(qop.iMode)) {
        return Fail(pMinor, ALG_MIN_AES_BAD_MODE) != 0;
    }
    return true;
}

// Record checks shared by the two length queries.
AES_Ctx* CheckLengthQuery(void* pCtx, const AlgCipherIV* rec, OM_uint32* pMinor) {
    // A context without a key is refused, even though neither length depends on the key.
    AES_Ctx* ctx = CheckContext(pCtx, true, pMinor);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (rec == nullptr) {
        Fail(pMinor, ALG_MIN_AES_BAD_ARGUMENT);
        return nullptr;
    }
    if (rec->QOP.iCipher != ALG_CIPHER_AES) {
        Fail(pMinor, ALG_MIN_AES_NOT_AES);
        return nullptr;
    }
    if (!ValidMode(rec->QOP.iMode)) {
        Fail(pMinor, ALG_MIN_AES_BAD_MODE);
        return nullptr;
    }
    return ctx;
}

}  // namespace

extern "C" {

// Reduces an IV to one block. A short one is copied and filled with zeros on the right; a longer
// one has its further bytes added block by block, modulo 256 and without carry between positions.
// A null IVData counts as length 0 and gives a zero block. There is no failure path.
int alg_INT_ComputeIV(const AlgCipherIV* pRecord, unsigned char* pIV, uint32_t blockSize,
                      OM_uint32* pMinorStatus) {
    std::memset(pIV, 0, blockSize);
    const std::uint32_t len = pRecord->IVData == nullptr ? 0 : pRecord->IVLength;
    const unsigned char* src = pRecord->IVData;
    if (len <= blockSize) {
        if (len > 0) {
            std::memcpy(pIV, src, len);
        }
    } else {
        std::memcpy(pIV, src, blockSize);
        std::uint32_t pos = blockSize;
        // With 40 bytes and a block of 16, bytes 16 to 31 are added here and the last 8 are added
        // to positions 0 to 7 by the loop below.
        for (; pos + blockSize <= len; pos += blockSize) {
            for (std::uint32_t i = 0; i < blockSize; ++i) {
                pIV[i] = static_cast<unsigned char>(pIV[i] + src[pos + i]);
            }
        }
        for (std::uint32_t i = 0; pos + i < len; ++i) {
            pIV[i] = static_cast<unsigned char>(pIV[i] + src[pos + i]);
        }
    }
    qngss_set_minor(pMinorStatus, ALG_MIN_SUCCESS);
    return 1;
}

// Takes the pad length n from the last byte of a decrypted block and copies the data part behind
// the bytes already written. When a check fails, this function leaves PlainData and PlainDataLen
// alone.
int alg_INT_DecryptPadByte(const unsigned char* pBlock, AlgCipherIV* pRecord, uint32_t blockSize,
                           uint32_t written, OM_uint32* pStatus) {
    const std::uint32_t n = pBlock[blockSize - 1];
    OM_uint32 status = ALG_MIN_SUCCESS;
    // Has to come first, because blockSize - n would wrap for a larger n.
    if (n > blockSize) {
        status = 256;
    } else if (pRecord->PlainDataBufferLength < pRecord->CipherDataLen - n) {
        // The exact capacity test, possible only now that the pad length is known. With a
        // CipherDataLen of 48 and an n of 5, 43 bytes must fit.
        status = 512;
    } else {
        for (std::uint32_t i = blockSize - n; i < blockSize; ++i) {
            if (pBlock[i] != n) {
                status = 768;
                break;
            }
        }
    }
    if (status == ALG_MIN_SUCCESS) {
        // In that example written is 32, so 11 bytes go to offset 32 and PlainDataLen becomes 43.
        std::memcpy(pRecord->PlainData + written, pBlock, blockSize - n);
        pRecord->PlainDataLen = written + blockSize - n;
    }
    qngss_set_minor(pStatus, status);
    return status == ALG_MIN_SUCCESS ? 1 : 0;
}

void* AES_AllocateCipherContext(OM_uint32* pMinorStatus) {
    // The zeroed memory matters: a keylen of 0 marks the context as having no key until
    // AES_InitializeCipher succeeds.
    auto* ctx = static_cast<AES_Ctx*>(std::calloc(1, sizeof(AES_Ctx)));
    if (ctx == nullptr) {
        Fail(pMinorStatus, ALG_MIN_AES_NO_MEMORY);
        return nullptr;
    }
    ctx->version = kAesMagic;
    qngss_set_minor(pMinorStatus, ALG_MIN_SUCCESS);
    return ctx;
}

int AES_FreeCipherContext(void* pCtx, OM_uint32* pMinorStatus) {
    AES_Ctx* ctx = CheckContext(pCtx, false, pMinorStatus);
    if (ctx == nullptr) {
        return 0;
    }
    // Clears the key together with the marker before the memory goes back to the heap.
    OPENSSL_cleanse(ctx, sizeof *ctx);
    std::free(ctx);
    return Done(pMinorStatus);
}

// Installs or replaces the key; a former key stays in place unless every check passes. Surplus key
// bytes are ignored, so 32 bytes with an iKeySize of 128 install the first 16.
int AES_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                         uint32_t keyLength, OM_uint32* pMinorStatus) {
    AES_Ctx* ctx = CheckContext(pCtx, false, pMinorStatus);
    if (ctx == nullptr) {
        return 0;
    }
    if (pQOP == nullptr || pKey == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_AES_BAD_ARGUMENT);
    }
    if (pQOP->iCipher != ALG_CIPHER_AES) {
        return Fail(pMinorStatus, ALG_MIN_AES_NOT_AES);
    }
    if (keyLength < 16) {
        return Fail(pMinorStatus, ALG_MIN_AES_KEY_TOO_SHORT);
    }
    if (!ValidKeySize(pQOP->iKeySize)) {
        return Fail(pMinorStatus, ALG_MIN_AES_BAD_KEY_SIZE);
    }
    // Multiplied in 64 bits, since a keyLength of 0x20000000 would wrap to 0 in 32. 24 bytes with
    // an iKeySize of 256 fail here, as 192 is below 256.
    if (static_cast<std::uint64_t>(keyLength) * 8 < pQOP->iKeySize) {
        return Fail(pMinorStatus, ALG_MIN_AES_KEY_BELOW_SIZE);
    }
    // Clears the whole array, so the second half of a former 256-bit key does not linger behind a
    // new 128-bit one.
    OPENSSL_cleanse(ctx->key, sizeof ctx->key);
    std::memcpy(ctx->key, pKey, pQOP->iKeySize / 8);
    ctx->keylen = pQOP->iKeySize;
    return Done(pMinorStatus);
}

// Works out the ciphertext length from PlainDataLen without looking at a data buffer: 20 bytes
// give 32 in CBC and 20 in GCM.
int AES_ReturnLength(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    if (CheckLengthQuery(pCtx, pRecord, pMinorStatus) == nullptr) {
        return 0;
    }
    const std::uint32_t mode = pRecord->QOP.iMode;
    const std::uint32_t p = pRecord->PlainDataLen;
    if (mode == ALG_MODE_CBC || mode == ALG_MODE_ECB) {
        pRecord->CipherDataLen = PaddedLength(p);
    } else if (IsStreamPadMode(mode)) {
        if (pRecord->QOP.iPadding == ALG_PADDING_NONE) {
            pRecord->CipherDataLen = p;
        } else if (pRecord->QOP.iPadding == ALG_PADDING_PKCS5) {
            pRecord->CipherDataLen = PaddedLength(p);
        } else {
            return Fail(pMinorStatus, ALG_MIN_AES_BAD_PADDING_KIND);
        }
    } else {
        // A tag travels in its own buffer, so it adds nothing to this length.
        pRecord->CipherDataLen = p;
    }
    return Done(pMinorStatus);
}

int AES_GetMaxInputLength(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    if (CheckLengthQuery(pCtx, pRecord, pMinorStatus) == nullptr) {
        return 0;
    }
    // Zeroed first, so a refusal below leaves 0 instead of an old value.
    pRecord->PlainDataLen = 0;
    const std::uint32_t c = pRecord->CipherDataLen;
    if (!IsStreamPadMode(pRecord->QOP.iMode) || pRecord->QOP.iPadding == ALG_PADDING_NONE) {
        pRecord->PlainDataLen = c;
    } else if (pRecord->QOP.iPadding == ALG_PADDING_PKCS5) {
        // Under one block there is no room even for the padding of empty input, and the
        // subtraction below would wrap.
        if (c < kBlock) {
            return Fail(pMinorStatus, ALG_MIN_AES_BAD_INPUT_LENGTH);
        }
        // The largest plaintext whose padded form still fits. 40 gives 40 - 1 - 8 = 31, which pads
        // to 32; 16 gives 15.
        pRecord->PlainDataLen = c - 1 - (c % kBlock);
    } else {
        return Fail(pMinorStatus, ALG_MIN_AES_BAD_PADDING_KIND);
    }
    return Done(pMinorStatus);
}

int AES_EncryptData(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    AES_Ctx* ctx = CheckContext(pCtx, true, pMinorStatus);
    if (ctx == nullptr) {
        return 0;
    }
    if (pRecord == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_AES_BAD_ARGUMENT);
    }
    unsigned char iv[kBlock];
    // The cipher works from this local block; the record's own IV is left unchanged.
    alg_INT_ComputeIV(pRecord, iv, kBlock, nullptr);
    const std::uint32_t p = pRecord->PlainDataLen;
    if (pRecord->PlainData == nullptr || pRecord->CipherData == nullptr ||
        pRecord->CipherDataBufferLength < p) {
        return Fail(pMinorStatus, ALG_MIN_AES_BAD_ARGUMENT);
    }
    const AlgQOP& qop = pRecord->QOP;
    const bool padded = IsStreamPadMode(qop.iMode) && qop.iPadding == ALG_PADDING_PKCS5;
    // Compared in 64 bits because p plus its pad can pass the 32-bit range. A p of 20 needs 32
    // bytes, which the test against p alone does not ensure.
    if (padded && static_cast<std::uint64_t>(pRecord->CipherDataBufferLength) <
                      static_cast<std::uint64_t>(p) + (kBlock - p % kBlock)) {
        return Fail(pMinorStatus, ALG_MIN_AES_OUTPUT_TOO_SMALL);
    }
    // Must precede the dispatch, since the helpers take a valid mode and a matching key size for
    // granted.
    if (!CheckKeyAndMode(*ctx, qop, pMinorStatus)) {
        return 0;
    }
    // CBC and ECB always add a padding block: the output must hold it.
    if ((qop.iMode == ALG_MODE_CBC || qop.iMode == ALG_MODE_ECB) &&
        static_cast<std::uint64_t>(pRecord->CipherDataBufferLength) <
            static_cast<std::uint64_t>(p) / kBlock * kBlock + kBlock) {
        return Fail(pMinorStatus, ALG_MIN_AES_OUTPUT_TOO_SMALL);
    }
    if (IsStreamPadMode(qop.iMode)) {
        return EncryptStream(*ctx, pRecord, iv, pMinorStatus);
    }
    return EncryptEvp(*ctx, pRecord, iv, pMinorStatus);
}

int AES_DecryptData(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    AES_Ctx* ctx = CheckContext(pCtx, true, pMinorStatus);
    if (ctx == nullptr) {
        return 0;
    }
    if (pRecord == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_AES_BAD_ARGUMENT);
    }
    if (pRecord->QOP.iCipher != ALG_CIPHER_AES) {
        return Fail(pMinorStatus, ALG_MIN_AES_NOT_AES);
    }
    unsigned char iv[kBlock];
    alg_INT_ComputeIV(pRecord, iv, kBlock, nullptr);
    if (pRecord->PlainData == nullptr || pRecord->CipherData == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_AES_BAD_ARGUMENT);
    }
    const AlgQOP& qop = pRecord->QOP;
    const std::uint32_t c = pRecord->CipherDataLen;
    const bool padded = IsStreamPadMode(qop.iMode) && qop.iPadding == ALG_PADDING_PKCS5;
    if (padded) {
        if (c % kBlock != 0) {
            return Fail(pMinorStatus, ALG_MIN_AES_NOT_BLOCK_MULTIPLE);
        }
        // At least the padding block must be there to be held back.
        if (c < kBlock) {
            return Fail(pMinorStatus, ALG_MIN_AES_BAD_INPUT_LENGTH);
        }
        // Only the bytes before the held-back block are certain to be needed yet; for a c of 48
        // that is 32. alg_INT_DecryptPadByte checks the rest once it knows the pad length.
        if (pRecord->PlainDataBufferLength < c - kBlock) {
            return Fail(pMinorStatus, ALG_MIN_AES_OUTPUT_TOO_SMALL);
        }
    } else if (pRecord->PlainDataBufferLength < c) {
        // Unpadded stream modes and the libcrypto modes write up to the
        // input length.
        return Fail(pMinorStatus, ALG_MIN_AES_OUTPUT_TOO_SMALL);
    }
    if (!CheckKeyAndMode(*ctx, qop, pMinorStatus)) {
        return 0;
    }
    if (IsStreamPadMode(qop.iMode)) {
        return DecryptStream(*ctx, pRecord, iv, pMinorStatus);
    }
    return DecryptEvp(*ctx, pRecord, iv, pMinorStatus);
}

}  // extern "C"
