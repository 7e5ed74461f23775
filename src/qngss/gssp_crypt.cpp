// In-memory protection of secrets (logon strings, passwords, tokens held in
// credentials) under a random AES-128 key that lives only in this process.
//
// The key sits in one crypto-layer context for the algorithm QOP
// {version 1, AES, no digest, 128 bits, OFB, PKCS5Padding}. An encrypted
// buffer is laid out as
//   IV (16 random octets, fresh for every buffer) | cipher text
// so that no two buffers share a key stream. The key octets are zeroed as
// soon as the context holds them, and the context (which zeroes its copy)
// is released at process exit. The key is made on the first encryption: a
// process that never holds a secret never starts the random generator.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algapi/algapi.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace {

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kIvSize = 16;
constexpr AlgQOP kSecretQop{
    1, ALG_CIPHER_AES, ALG_DIGEST_NONE, 128, ALG_MODE_OFB, ALG_PADDING_PKCS5, 0, 0};

// Set under g_secretMutex; read without it.
std::atomic<AlgCtx> g_secretCtx{nullptr};
std::mutex g_secretMutex;

void release_secret_context() noexcept {
    // At exit no other thread may be using the context any more.
    if (AlgCtx ctx = g_secretCtx.exchange(nullptr)) {
        AlgINIT_FreeContext(ctx, nullptr);
    }
}

AlgCipherIV make_record() {
    AlgCipherIV rec;
    std::memset(&rec, 0, sizeof rec);
    rec.QOP = kSecretQop;
    return rec;
}

}  // namespace

extern "C" {

OM_uint32 gssp_crypt_init(OM_uint32* pMinorStatus) try {
    std::lock_guard<std::mutex> lock(g_secretMutex);
    if (g_secretCtx.load() != nullptr) {
        return ok(pMinorStatus);
    }
    OM_uint32 minor = 0;
    if (AlgINIT_InitializeLibrary(&minor) != 1) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    unsigned char key[kKeySize];
    if (AlgPRNG_Generate(key, kKeySize, &minor) != 1) {
        OPENSSL_cleanse(key, sizeof key);
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    AlgCtx ctx = AlgINIT_AllocateContext(&kSecretQop, &minor);
    if (ctx == nullptr) {
        OPENSSL_cleanse(key, sizeof key);
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    const int initialised =
        AlgCIPHER_InitializeContext(ctx, &kSecretQop, key, static_cast<int>(kKeySize), &minor);
    OPENSSL_cleanse(key, sizeof key);
    if (initialised != 1) {
        AlgINIT_FreeContext(ctx, nullptr);
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    static bool registered = false;
    if (!registered) {
        registered = std::atexit(release_secret_context) == 0;
    }
    g_secretCtx.store(ctx);
    return ok(pMinorStatus);
} catch (...) {
    // Only the mutex can throw here.
    return fail(pMinorStatus, QNGSS_MIN_LOCK_BAD, QNGSS_S_FAILURE);
}

OM_uint32 gssp_encrypt_buffer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pSource,
                              qngss_buffer_t pDestination) {
    if (pSource == nullptr || pSource->value == nullptr) {
        if (pDestination == nullptr) {
            return ok(pMinorStatus);
        }
        return fail(pMinorStatus, QNGSS_MIN_ENCRYPT_FAILED, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pDestination == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_ENCRYPT_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    if (const OM_uint32 initMajor = gssp_crypt_init(pMinorStatus); QNGSS_ERROR(initMajor)) {
        return initMajor;
    }
    AlgCtx secretCtx = g_secretCtx.load();
    if (pSource->length > UINT32_MAX - 2 * kIvSize) {
        return fail(pMinorStatus, QNGSS_MIN_ENCRYPT_FAILED, QNGSS_S_FAILURE);
    }
    OM_uint32 minor = 0;
    AlgCipherIV rec = make_record();
    rec.PlainData = static_cast<unsigned char*>(pSource->value);
    rec.PlainDataLen = static_cast<uint32_t>(pSource->length);
    rec.PlainDataBufferLength = rec.PlainDataLen;
    if (AlgCIPHER_ReturnEncryptedLengthIV(secretCtx, &rec, &minor) != 1) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    const std::size_t cipherCap = rec.CipherDataLen;
    const std::size_t total = kIvSize + cipherCap;
    auto* out = static_cast<unsigned char*>(std::calloc(total, 1));
    if (out == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    if (AlgPRNG_Generate(out, kIvSize, &minor) != 1) {
        std::free(out);
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    rec.IVData = out;
    rec.IVLength = kIvSize;
    rec.CipherData = out + kIvSize;
    rec.CipherDataLen = 0;
    rec.CipherDataBufferLength = static_cast<uint32_t>(cipherCap);
    if (AlgCIPHER_EncryptIV(secretCtx, &rec, &minor) != 1 || rec.CipherDataLen > cipherCap) {
        gssp_internal::secure_free(out, total);
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    std::free(rec.AuthTag);  // OFB produces none
    pDestination->value = out;
    pDestination->length = kIvSize + rec.CipherDataLen;
    return ok(pMinorStatus);
}

OM_uint32 gssp_decrypt_buffer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pSource,
                              qngss_buffer_t pDestination) {
    if (pSource == nullptr || pSource->value == nullptr) {
        if (pDestination == nullptr) {
            return ok(pMinorStatus);
        }
        return fail(pMinorStatus, QNGSS_MIN_DECRYPT_FAILED, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pDestination == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_DECRYPT_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Nothing was encrypted under a key of this process without a context.
    AlgCtx secretCtx = g_secretCtx.load();
    if (secretCtx == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_CRYPT_CONTEXT, QNGSS_S_FAILURE);
    }
    if (pSource->length <= kIvSize || pSource->length > UINT32_MAX) {
        return fail(pMinorStatus, QNGSS_MIN_DECRYPT_FAILED, QNGSS_S_FAILURE);
    }
    const std::size_t cipherLen = pSource->length - kIvSize;
    // One spare octet keeps a decrypted text NUL-terminated.
    auto* out = static_cast<unsigned char*>(std::calloc(cipherLen + 1, 1));
    if (out == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    auto* src = static_cast<unsigned char*>(pSource->value);
    OM_uint32 minor = 0;
    AlgCipherIV rec = make_record();
    rec.IVData = src;
    rec.IVLength = kIvSize;
    rec.CipherData = src + kIvSize;
    rec.CipherDataLen = static_cast<uint32_t>(cipherLen);
    rec.CipherDataBufferLength = rec.CipherDataLen;
    rec.PlainData = out;
    rec.PlainDataBufferLength = static_cast<uint32_t>(cipherLen);
    if (AlgCIPHER_DecryptIV(secretCtx, &rec, &minor) != 1 || rec.PlainDataLen > cipherLen) {
        gssp_internal::secure_free(out, cipherLen + 1);
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    out[rec.PlainDataLen] = 0;
    pDestination->value = out;
    pDestination->length = rec.PlainDataLen;
    return ok(pMinorStatus);
}

}  // extern "C"

namespace gssp_internal {

void crypt_wipe_for_tests() {
    release_secret_context();
}

bool crypt_context_released_for_tests() {
    return g_secretCtx.load() == nullptr;
}

}  // namespace gssp_internal
