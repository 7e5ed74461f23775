// The crypto layer proper: one-time initialisation, the routine tables, the
// context that pairs a cipher and a digest table with their own contexts, and
// the forwarding of each operation to the chosen routine.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "algapi/alg_evp.h"
#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

enum LibState : int { kNotInitialised = 1, kInProgress = 2, kReady = 3 };

// Written only while alg_mutex is held, but read without the lock by Ready(), which is why it is
// atomic.
std::atomic<int> iAlgLibInit{kNotInitialised};
// Statically initialised, so it can be locked before any set-up has run; AlgCryptoLocks is instead
// created during initialisation.
pthread_mutex_t alg_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t AlgCryptoLocks;

// Contexts keep pointers into these two arrays, not copies of the rows, so a row has to stay
// filled for as long as a context uses it. Only the first cipher row and the first three digest
// rows are ever filled.
std::array<CipherFnPtr, 2> GlobalCipherArray{};
std::array<DigestFnPtr, 4> GlobalDigestArray{};

// Pairs each table row with the context that row's allocator made. A null pfnCipher or pfnDigest
// means the context was created without that half, and CheckForward then refuses that kind of
// operation.
struct AlgCtxRecord {
    void* pstCipherCtx;
    void* pstDigestCtx;
    CipherFnPtr* pfnCipher;
    DigestFnPtr* pfnDigest;
};

// The cipher suites a client offers, in the order the suite parcel needs.
constexpr std::array<AlgCipherSuites, ALG_CIPHER_SUITE_COUNT> AlgCipherSuiteArray{{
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
}};

// Always returns 0, so an int function can record the code and fail in a single return statement.
int Fail(OM_uint32* pMinor, OM_uint32 code) {
    qngss_set_minor(pMinor, code);
    return 0;
}

// The acquire load pairs with the release store of kReady: a thread that sees true here also sees
// the completely filled tables. kInProgress counts as not ready.
bool Ready() {
    return iAlgLibInit.load(std::memory_order_acquire) == kReady;
}

// Keeps at most 14 characters; strncpy adds no terminator when the tag fills that space, so the
// last byte is set explicitly.
void SetTag(char (&dst)[15], const char* tag) {
    std::strncpy(dst, tag, sizeof dst - 1);
    dst[sizeof dst - 1] = '\0';
}

// The five routines from length to verifyHmac share the type AlgDigestFn, so the compiler will not
// notice two of them swapped in a call. Check the argument order by hand when adding a row.
template <typename Row>
void FillDigestRow(Row& row, const char* tag, AlgDigestAllocateFn alloc, AlgDigestFreeFn free,
                   AlgDigestFn length, AlgDigestFn gen, AlgDigestFn verify, AlgDigestFn hmac,
                   AlgDigestFn verifyHmac, AlgDigestSetKeyFn setKey) {
    SetTag(row.szTag, tag);
    row.pfnDigestAllocate = alloc;
    row.pfnDigestFree = free;
    row.pfnDigestReturnLength = length;
    row.pfnDigestGenerate = gen;
    row.pfnDigestVerify = verify;
    row.pfnDigestGenerateHMAC = hmac;
    row.pfnDigestVerifyHMAC = verifyHmac;
    row.pfnDigestSetKeyInDigestCtx = setKey;
}

// Common front of the forwarding operations: readiness, handle and table.
// Returns the record or nullptr with the minor status written.
AlgCtxRecord* CheckForward(AlgCtx ctx, bool cipher, OM_uint32* pMinor) {
    if (!Ready()) {
        Fail(pMinor, ALG_MIN_NOT_INITIALIZED);
        return nullptr;
    }
    auto* rec = static_cast<AlgCtxRecord*>(ctx);
    // Only the table the operation needs is tested: a context holding just a digest passes for
    // digest calls and gets ALG_MIN_NO_TABLE for cipher calls.
    if (rec == nullptr || (cipher ? rec->pfnCipher == nullptr : rec->pfnDigest == nullptr)) {
        Fail(pMinor, ALG_MIN_NO_TABLE);
        return nullptr;
    }
    return rec;
}

// The member pointer slot picks which routine of the row to run, so the IV entry points share one
// sequence of checks: readiness and table first, then the routine, then the buffers. The earliest
// failing check decides the minor code.
template <typename Fn, typename Record>
int ForwardCipher(AlgCtx ctx, Fn CipherFnPtr::*slot, Record* pRecord, bool needBuffers,
                  OM_uint32* pMinor) {
    AlgCtxRecord* rec = CheckForward(ctx, true, pMinor);
    if (rec == nullptr) {
        return 0;
    }
    Fn fn = rec->pfnCipher->*slot;
    if (fn == nullptr) {
        return Fail(pMinor, ALG_MIN_NO_ROUTINE);
    }
    // Encrypt and decrypt ask for this check; the two length queries do not, as they may come
    // without buffers. With needBuffers false even a null pRecord goes through to the routine,
    // which has to deal with it.
    if (needBuffers &&
        (pRecord == nullptr || pRecord->IVData == nullptr || pRecord->IVLength == 0 ||
         pRecord->PlainData == nullptr || pRecord->CipherData == nullptr)) {
        return Fail(pMinor, ALG_MIN_NULL_ARGUMENT);
    }
    // The routine reports into a local, so it has a valid place to write whatever the caller
    // passed, and the caller's status is set once, after the routine returns.
    OM_uint32 minor = ALG_MIN_SUCCESS;
    const int result = fn(rec->pstCipherCtx, pRecord, &minor);
    qngss_set_minor(pMinor, minor);
    return result;
}

// Digest counterpart of ForwardCipher without a buffer check: pRecord is handed over as it came,
// null included, and judging it is left to the routine.
int ForwardDigest(AlgCtx ctx, AlgDigestFn DigestFnPtr::*slot, AlgDigest* pRecord,
                  OM_uint32* pMinor) {
    AlgCtxRecord* rec = CheckForward(ctx, false, pMinor);
    if (rec == nullptr) {
        return 0;
    }
    AlgDigestFn fn = rec->pfnDigest->*slot;
    if (fn == nullptr) {
        return Fail(pMinor, ALG_MIN_NO_ROUTINE);
    }
    OM_uint32 minor = ALG_MIN_SUCCESS;
    const int result = fn(rec->pstDigestCtx, pRecord, &minor);
    qngss_set_minor(pMinor, minor);
    return result;
}

// The plain forms run the IV form with one zero IV byte (an all-zero block)
// and copy back only the resulting length.
enum class PlainOp { kEncrypt, kDecrypt, kLength, kMaxInput };

// Copies the caller's record into a temporary AlgCipherIV, runs the matching IV entry point on it
// and returns that result. The data pointers are shared, not duplicated, so output lands directly
// in the caller's buffers.
int RunPlain(AlgCtx ctx, AlgCipher* pRecord, PlainOp op, OM_uint32* pMinor) {
    if (pRecord == nullptr) {
        // Readiness is tested before the null record is reported, which keeps the same precedence
        // as the IV path: an uninitialised library is named first.
        if (!Ready()) {
            return Fail(pMinor, ALG_MIN_NOT_INITIALIZED);
        }
        return Fail(pMinor, ALG_MIN_NULL_ARGUMENT);
    }
    unsigned char zero = 0;
    // Value-initialisation leaves AuthTag null, so the free after the switch does nothing when no
    // tag was produced.
    AlgCipherIV rec{};
    rec.PlainData = pRecord->PlainData;
    rec.PlainDataLen = pRecord->PlainDataLen;
    rec.PlainDataBufferLength = pRecord->PlainDataBufferLength;
    rec.CipherData = pRecord->CipherData;
    rec.CipherDataLen = pRecord->CipherDataLen;
    rec.CipherDataBufferLength = pRecord->CipherDataBufferLength;
    rec.QOP = pRecord->QOP;
    // The IV lives on this stack frame, so it is valid only during the call below. Its length must
    // not be 0, or ForwardCipher would refuse encryption and decryption with
    // ALG_MIN_NULL_ARGUMENT.
    rec.IVData = &zero;
    rec.IVLength = 1;
    int result = 0;
    switch (op) {
        case PlainOp::kEncrypt:
            result = AlgCIPHER_EncryptIV(ctx, &rec, pMinor);
            break;
        case PlainOp::kDecrypt:
            result = AlgCIPHER_DecryptIV(ctx, &rec, pMinor);
            break;
        case PlainOp::kLength:
            result = AlgCIPHER_ReturnEncryptedLengthIV(ctx, &rec, pMinor);
            break;
        case PlainOp::kMaxInput:
            result = AlgCIPHER_GetMaxInputLengthIV(ctx, &rec, pMinor);
            break;
    }
    // The plain forms carry no tag: one produced by a tag mode is dropped.
    std::free(rec.AuthTag);
    // On failure the caller's lengths keep their old values. On success encryption and the length
    // query yield a ciphertext length, while decryption and the maximum-input query yield a
    // plaintext length.
    if (result == 1) {
        if (op == PlainOp::kEncrypt || op == PlainOp::kLength) {
            pRecord->CipherDataLen = rec.CipherDataLen;
        } else {
            pRecord->PlainDataLen = rec.PlainDataLen;
        }
    }
    return result;
}

}  // namespace

extern "C" {

// Empties the whole table before filling row 0, so repeating the call gives the same content. It
// takes no lock itself; AlgINIT_InitializeLibrary calls it with alg_mutex held and before kReady
// is published.
int alg_INT_LoadAllCipherRoutines() {
    GlobalCipherArray = {};
    CipherFnPtr& aes = GlobalCipherArray[0];
    SetTag(aes.szTag, "AES");
    aes.pfnCipherAllocate = AES_AllocateCipherContext;
    aes.pfnCipherInitialze = AES_InitializeCipher;
    aes.pfnCipherFree = AES_FreeCipherContext;
    aes.pfnCipherGetMaxInputLengthIV = AES_GetMaxInputLength;
    aes.pfnCipherReturnLengthIV = AES_ReturnLength;
    aes.pfnCipherEncryptIV = AES_EncryptData;
    aes.pfnCipherDecryptIV = AES_DecryptData;
    return 1;
}

// Fills rows 0 to 2 and leaves the fourth empty. GetDigestPointer searches exactly these three, so
// a further digest needs both a row here and a larger bound there.
int alg_INT_LoadAllDigestRoutines() {
    GlobalDigestArray = {};
    FillDigestRow(GlobalDigestArray[0], "SHA1", SHA1_AllocateDigestContext, SHA1_FreeDigestContext,
                  SHA1_ReturnDigestLength, SHA1_GenerateDigest, SHA1_VerifyDigest,
                  SHA1_GenerateHMAC, SHA1_VerifyHMAC, SHA1_SetKeyInDigestCtx);
    FillDigestRow(GlobalDigestArray[1], "SHA256", SHA256_AllocateDigestContext,
                  SHA256_FreeDigestContext, SHA256_ReturnDigestLength, SHA256_GenerateDigest,
                  SHA256_VerifyDigest, SHA256_GenerateHMAC, SHA256_VerifyHMAC,
                  SHA256_SetKeyInDigestCtx);
    FillDigestRow(GlobalDigestArray[2], "SHA512", SHA512_AllocateDigestContext,
                  SHA512_FreeDigestContext, SHA512_ReturnDigestLength, SHA512_GenerateDigest,
                  SHA512_VerifyDigest, SHA512_GenerateHMAC, SHA512_VerifyHMAC,
                  SHA512_SetKeyInDigestCtx);
    return 1;
}

// Resets tags and routine pointers, after which GetCipherPointer finds nothing until the load
// routine runs again. iAlgLibInit is not changed, and contexts still pointing at the row see its
// routines as null.
int alg_INT_UnloadAllCipherRoutines() {
    GlobalCipherArray = {};
    return 1;
}

int alg_INT_UnloadAllDigestRoutines() {
    GlobalDigestArray = {};
    return 1;
}

// The test for an empty tag matters because an unloaded row has an empty szTag, which would
// otherwise compare equal and return a row without routines.
CipherFnPtr* GetCipherPointer(const char* pszTag) {
    if (pszTag != nullptr && std::strcmp(GlobalCipherArray[0].szTag, pszTag) == 0 &&
        pszTag[0] != '\0') {
        return &GlobalCipherArray[0];
    }
    return nullptr;
}

// Returns a pointer into the global table, so the caller must not free it. Empty names are refused
// up front, since they would match a row that has not been filled.
DigestFnPtr* GetDigestPointer(const char* pszTag) {
    if (pszTag == nullptr || pszTag[0] == '\0') {
        return nullptr;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::strcmp(GlobalDigestArray[i].szTag, pszTag) == 0) {
            return &GlobalDigestArray[i];
        }
    }
    return nullptr;
}

// May be called repeatedly and from several threads. Once the state is kReady, calls return from
// the first test without locking; before that, alg_mutex lets one thread do the set-up while the
// others wait.
int AlgINIT_InitializeLibrary(OM_uint32* pMinorStatus) {
    if (Ready()) {
        qngss_set_minor(pMinorStatus, ALG_MIN_SUCCESS);
        return 1;
    }
    if (pthread_mutex_lock(&alg_mutex) != 0) {
        return Fail(pMinorStatus, ALG_MIN_LOCK_FAILED);
    }
    int result = 1;
    OM_uint32 code = ALG_MIN_SUCCESS;
    // Tested again under the lock: if threads A and B both passed the first test, B gets the mutex
    // after A has finished and must not initialise AlgCryptoLocks a second time.
    if (!Ready()) {
        iAlgLibInit.store(kInProgress, std::memory_order_release);
        if (pthread_mutex_init(&AlgCryptoLocks, nullptr) != 0) {
            // Goes back to the starting state, so a later call can try again.
            iAlgLibInit.store(kNotInitialised, std::memory_order_release);
            result = 0;
            code = ALG_MIN_MUTEX_FAILED;
        } else {
            alg_INT_LoadAllCipherRoutines();
            alg_INT_LoadAllDigestRoutines();
            // The algorithm objects are fetched on their first use (one
            // thread-safe step, see alg_evp): a process whose sessions
            // protect nothing never loads OpenSSL's cipher and digest tables.
            iAlgLibInit.store(kReady, std::memory_order_release);
        }
    }
    // A failed unlock is reported as an error even if the set-up itself succeeded, and it replaces
    // any earlier code.
    if (pthread_mutex_unlock(&alg_mutex) != 0) {
        return Fail(pMinorStatus, ALG_MIN_UNLOCK_FAILED);
    }
    qngss_set_minor(pMinorStatus, code);
    return result;
}

// Builds a context from the algorithms in pQOP. An algorithm it does not recognise is not an
// error: that half stays empty, and operations needing it fail later with ALG_MIN_NO_TABLE.
// Success shows in the non-null return value; pMinorStatus is written only on failure.
AlgCtx AlgINIT_AllocateContext(const AlgQOP* pQOP, OM_uint32* pMinorStatus) {
    if (!Ready()) {
        Fail(pMinorStatus, ALG_MIN_NOT_INITIALIZED);
        return nullptr;
    }
    if (pQOP == nullptr) {
        Fail(pMinorStatus, ALG_MIN_NULL_ARGUMENT);
        return nullptr;
    }
    // calloc leaves all four pointers null, which the checks here and in AlgINIT_FreeContext read
    // as "this half is absent".
    auto* rec = static_cast<AlgCtxRecord*>(std::calloc(1, sizeof(AlgCtxRecord)));
    if (rec == nullptr) {
        Fail(pMinorStatus, ALG_MIN_NO_MEMORY);
        return nullptr;
    }
    // With iCipher set to ALG_CIPHER_AES and an iDigest outside the three known values, digestTag
    // is nullptr and the result is a cipher-only context.
    CipherFnPtr* cipher = pQOP->iCipher == ALG_CIPHER_AES ? GetCipherPointer("AES") : nullptr;
    const char* digestTag = pQOP->iDigest == ALG_DIGEST_SHA256   ? "SHA256"
                            : pQOP->iDigest == ALG_DIGEST_SHA512 ? "SHA512"
                            : pQOP->iDigest == ALG_DIGEST_SHA1   ? "SHA1"
                                                                 : nullptr;
    DigestFnPtr* digest = digestTag != nullptr ? GetDigestPointer(digestTag) : nullptr;
    if (cipher != nullptr && cipher->pfnCipherAllocate != nullptr) {
        rec->pfnCipher = cipher;
        // Preset so that an allocator returning nullptr without writing a code still leaves a
        // meaningful reason.
        OM_uint32 minor = ALG_MIN_NO_MEMORY;
        rec->pstCipherCtx = cipher->pfnCipherAllocate(&minor);
        if (rec->pstCipherCtx == nullptr) {
            std::free(rec);
            Fail(pMinorStatus, minor);
            return nullptr;
        }
    }
    if (digest != nullptr && digest->pfnDigestAllocate != nullptr) {
        rec->pfnDigest = digest;
        OM_uint32 minor = ALG_MIN_NO_MEMORY;
        rec->pstDigestCtx = digest->pfnDigestAllocate(&minor);
        if (rec->pstDigestCtx == nullptr) {
            // The cipher half may already exist at this point, so it is released before the record
            // that holds the only pointer to it. The free routine gets no status pointer, and the
            // digest's code is the one reported.
            if (rec->pfnCipher != nullptr && rec->pfnCipher->pfnCipherFree != nullptr) {
                rec->pfnCipher->pfnCipherFree(rec->pstCipherCtx, nullptr);
            }
            std::free(rec);
            Fail(pMinorStatus, minor);
            return nullptr;
        }
    }
    return rec;
}

// Releases each half through the row that allocated it, then clears and frees the record; the
// handle must not be used afterwards. The results of the two free routines are ignored, and
// pMinorStatus is written only on failure.
int AlgINIT_FreeContext(AlgCtx ctx, OM_uint32* pMinorStatus) {
    if (!Ready()) {
        return Fail(pMinorStatus, ALG_MIN_NOT_INITIALIZED);
    }
    auto* rec = static_cast<AlgCtxRecord*>(ctx);
    if (rec == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_NULL_ARGUMENT);
    }
    if (rec->pfnCipher != nullptr && rec->pfnCipher->pfnCipherFree != nullptr) {
        rec->pfnCipher->pfnCipherFree(rec->pstCipherCtx, nullptr);
    }
    if (rec->pfnDigest != nullptr && rec->pfnDigest->pfnDigestFree != nullptr) {
        rec->pfnDigest->pfnDigestFree(rec->pstDigestCtx, nullptr);
    }
    *rec = AlgCtxRecord{};
    std::free(rec);
    return 1;
}

// Makes its own checks instead of using ForwardCipher, because the initialise routine takes a QOP
// and a key where the other routines take a record.
int AlgCIPHER_InitializeContext(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey,
                                int keyLength, OM_uint32* pMinorStatus) {
    AlgCtxRecord* rec = CheckForward(ctx, true, pMinorStatus);
    if (rec == nullptr) {
        return 0;
    }
    if (rec->pfnCipher->pfnCipherInitialze == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_NO_ROUTINE);
    }
    // A negative length counts as no key at all.
    const std::uint32_t length = keyLength < 0 ? 0u : static_cast<std::uint32_t>(keyLength);
    OM_uint32 minor = ALG_MIN_SUCCESS;
    const int result =
        rec->pfnCipher->pfnCipherInitialze(rec->pstCipherCtx, pQOP, pKey, length, &minor);
    qngss_set_minor(pMinorStatus, minor);
    return result;
}

// Same pattern as the cipher key set-up, but the length is already unsigned and is passed on
// unchanged; null pQOP or pKey values also reach the routine.
int AlgDIGEST_SetKeyInDigestCtx(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey,
                                uint32_t keyLength, OM_uint32* pMinorStatus) {
    AlgCtxRecord* rec = CheckForward(ctx, false, pMinorStatus);
    if (rec == nullptr) {
        return 0;
    }
    if (rec->pfnDigest->pfnDigestSetKeyInDigestCtx == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_NO_ROUTINE);
    }
    OM_uint32 minor = ALG_MIN_SUCCESS;
    const int result = rec->pfnDigest->pfnDigestSetKeyInDigestCtx(rec->pstDigestCtx, pQOP, pKey,
                                                                  keyLength, &minor);
    qngss_set_minor(pMinorStatus, minor);
    return result;
}

// Passes false for needBuffers, so a caller can ask for the size before it has allocated any
// buffer.
int AlgCIPHER_ReturnEncryptedLengthIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    return ForwardCipher(ctx, &CipherFnPtr::pfnCipherReturnLengthIV, pRecord, false, pMinorStatus);
}

int AlgCIPHER_GetMaxInputLengthIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    return ForwardCipher(ctx, &CipherFnPtr::pfnCipherGetMaxInputLengthIV, pRecord, false,
                         pMinorStatus);
}

// Passes true, so the IV, its length and both data pointers are checked before the routine runs;
// the data and buffer lengths are left to the routine.
int AlgCIPHER_EncryptIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    return ForwardCipher(ctx, &CipherFnPtr::pfnCipherEncryptIV, pRecord, true, pMinorStatus);
}

int AlgCIPHER_DecryptIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus) {
    return ForwardCipher(ctx, &CipherFnPtr::pfnCipherDecryptIV, pRecord, true, pMinorStatus);
}

// Takes a record without IV fields; RunPlain supplies the IV and copies the resulting
// CipherDataLen back on success.
int AlgCIPHER_ReturnEncryptedLength(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus) {
    return RunPlain(ctx, pRecord, PlainOp::kLength, pMinorStatus);
}

int AlgCIPHER_GetMaxInputLength(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus) {
    return RunPlain(ctx, pRecord, PlainOp::kMaxInput, pMinorStatus);
}

int AlgCIPHER_Encrypt(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus) {
    return RunPlain(ctx, pRecord, PlainOp::kEncrypt, pMinorStatus);
}

int AlgCIPHER_Decrypt(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus) {
    return RunPlain(ctx, pRecord, PlainOp::kDecrypt, pMinorStatus);
}

// This and the four digest entries below differ only in the slot they select, so a change to their
// shared checks belongs in ForwardDigest.
int AlgDIGEST_ReturnLength(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {
    return ForwardDigest(ctx, &DigestFnPtr::pfnDigestReturnLength, pRecord, pMinorStatus);
}

int AlgDIGEST_Generate(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {
    return ForwardDigest(ctx, &DigestFnPtr::pfnDigestGenerate, pRecord, pMinorStatus);
}

int AlgDIGEST_Verify(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {
    return ForwardDigest(ctx, &DigestFnPtr::pfnDigestVerify, pRecord, pMinorStatus);
}

int AlgDIGEST_GenerateHMAC(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {
    return ForwardDigest(ctx, &DigestFnPtr::pfnDigestGenerateHMAC, pRecord, pMinorStatus);
}

int AlgDIGEST_VerifyHMAC(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus) {
    return ForwardDigest(ctx, &DigestFnPtr::pfnDigestVerifyHMAC, pRecord, pMinorStatus);
}

int AlgPRNG_Generate(unsigned char* pBytes, uint32_t count, OM_uint32* pMinorStatus) {
    if (!Ready()) {
        return Fail(pMinorStatus, ALG_MIN_NOT_INITIALIZED);
    }
    // A count of 0 succeeds without touching pBytes, which may then be null. For larger counts a
    // null buffer and a failure of RAND_bytes give the same code.
    if (count > 0 && (pBytes == nullptr || RAND_bytes(pBytes, static_cast<int>(count)) != 1)) {
        return Fail(pMinorStatus, ALG_MIN_RANDOM_FAILED);
    }
    qngss_set_minor(pMinorStatus, ALG_MIN_SUCCESS);
    return 1;
}

// Hands the caller a malloc'd copy of the constant suite table, to be released with free. It reads
// no state set up by initialisation, so it also works before AlgINIT_InitializeLibrary.
int AlgGetCipherSuites(uint32_t* pEntries, AlgCipherSuites** ppRows, OM_uint32* pMinorStatus) {
    if (pEntries == nullptr || ppRows == nullptr) {
        return Fail(pMinorStatus, ALG_MIN_NULL_ARGUMENT);
    }
    // sizeof covers the whole array, so one block holds all the rows. If allocation fails, *ppRows
    // becomes nullptr and *pEntries keeps its old value.
    auto* rows = static_cast<AlgCipherSuites*>(std::malloc(sizeof AlgCipherSuiteArray));
    if (rows == nullptr) {
        *ppRows = nullptr;
        return Fail(pMinorStatus, ALG_MIN_NO_MEMORY);
    }
    std::memcpy(rows, AlgCipherSuiteArray.data(), sizeof AlgCipherSuiteArray);
    *ppRows = rows;
    *pEntries = ALG_CIPHER_SUITE_COUNT;
    qngss_set_minor(pMinorStatus, ALG_MIN_SUCCESS);
    return 1;
}

}  // extern "C"
