/*
 * Crypto layer of the security-services library.
 *
 * Everything above this layer asks for cryptography by an algorithm
 * quality-of-protection record (AlgQOP) and works on an opaque context
 * (AlgCtx). The layer picks one routine table per cipher and per digest from
 * the numbers in the AlgQOP and forwards each call to it. The routines run on
 * libcrypto's EVP interfaces.
 *
 * Every operation returns 1 (done) or 0 (failed); allocating operations
 * return a handle or NULL. The last parameter receives a minor status of the
 * crypto facility (0x240000C8 on success) when it is not NULL.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef ALGAPI_ALGAPI_H
#define ALGAPI_ALGAPI_H

#include <stddef.h>
#include <stdint.h>

#include "qngss/qngss_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- algorithm numbers (the configuration's legal values) ---------------- */

#define ALG_CIPHER_NONE 0u
#define ALG_CIPHER_BLOWFISH 1u
#define ALG_CIPHER_AES 2u
#define ALG_KEYEXCH_DH 5u

#define ALG_DIGEST_NONE 0u
#define ALG_DIGEST_MD5 3u
#define ALG_DIGEST_SHA1 4u
#define ALG_DIGEST_SHA256 6u
#define ALG_DIGEST_SHA512 7u

#define ALG_MODE_NONE 0u
#define ALG_MODE_CBC 1u
#define ALG_MODE_CFB 2u
#define ALG_MODE_ECB 3u
#define ALG_MODE_OFB 4u
#define ALG_MODE_GCM 5u
#define ALG_MODE_CCM 6u
#define ALG_MODE_CTR 7u
#define ALG_MODE_AEADGCM 8u
#define ALG_MODE_GCM96 9u

#define ALG_PADDING_NONE 0u
#define ALG_PADDING_OAEP 1u
#define ALG_PADDING_PKCS1 3u
#define ALG_PADDING_PKCS5 4u
#define ALG_PADDING_SSL3 5u

#define ALG_AES_BLOCK_SIZE 16u
#define ALG_AUTH_TAG_SIZE 16u

/* ---- records ------------------------------------------------------------- */

typedef struct AlgQOP {
    uint32_t iVersion;  /* carried only */
    uint32_t iCipher;   /* ALG_CIPHER_* */
    uint32_t iDigest;   /* ALG_DIGEST_* */
    uint32_t iKeySize;  /* cipher key size in bits: 128, 192, 256 */
    uint32_t iMode;     /* ALG_MODE_* */
    uint32_t iPadding;  /* ALG_PADDING_* */
    uint32_t iReserved; /* carried only */
    uint32_t iCustom;   /* carried only */
} AlgQOP;

typedef struct AlgQOPEx {
    AlgQOP legacyQOP;
    uint32_t iMechQOP;    /* the mechanism's QOP index */
    uint32_t iKeyExchAlg; /* ALG_KEYEXCH_DH */
    uint32_t iPKeySize;   /* prime size in bits */
} AlgQOPEx;

/* Cipher request without IV (the layer uses an all-zero IV). */
typedef struct AlgCipher {
    unsigned char* PlainData;
    uint32_t PlainDataLen;
    uint32_t PlainDataBufferLength;
    unsigned char* CipherData;
    uint32_t CipherDataLen;
    uint32_t CipherDataBufferLength;
    AlgQOP QOP;
} AlgCipher;

/* Cipher request with IV and authentication tag. The IV may have any length;
 * it is folded to one 16-byte block. In the tag modes encryption allocates a
 * 16-byte AuthTag (released by the caller with free) and decryption reads it. */
typedef struct AlgCipherIV {
    unsigned char* PlainData;
    uint32_t PlainDataLen;
    uint32_t PlainDataBufferLength;
    unsigned char* CipherData;
    uint32_t CipherDataLen;
    uint32_t CipherDataBufferLength;
    AlgQOP QOP;
    unsigned char* IVData;
    uint32_t IVLength;
    unsigned char* AuthTag;
    uint32_t AuthTagLength;
} AlgCipherIV;

typedef struct AlgDigest {
    unsigned char* Data;
    uint32_t DataLength;
    unsigned char* Digest;
    uint32_t DigestBufferLength; /* capacity of Digest */
    uint32_t DigestLength;       /* bytes of a digest present or produced */
    AlgQOP QOP;
} AlgDigest;

/* Opaque crypto context. */
typedef void* AlgCtx;

/* One row of the cipher-suite list a client offers. */
typedef struct AlgCipherSuites {
    uint32_t AlgorithmType; /* 16 confidentiality, 17 integrity, 18 key exchange */
    uint32_t AlgorithmValue;
    uint32_t PropertyType; /* 19 mode, 20 padding, 21 key bits, 22 prime bits */
    uint32_t PropertyValue;
} AlgCipherSuites;

#define ALG_SUITE_CONFIDENTIALITY 16u
#define ALG_SUITE_INTEGRITY 17u
#define ALG_SUITE_KEY_EXCHANGE 18u
#define ALG_SUITE_PROP_MODE 19u
#define ALG_SUITE_PROP_PADDING 20u
#define ALG_SUITE_PROP_KEY_LENGTH 21u
#define ALG_SUITE_PROP_PRIME_LENGTH 22u
#define ALG_SUITE_PROP_NONE 0xFFFFFFFFu
#define ALG_CIPHER_SUITE_COUNT 17u

/* ---- routine tables ------------------------------------------------------ */

typedef void* (*AlgCipherAllocateFn)(OM_uint32* pMinorStatus);
typedef int (*AlgCipherInitializeFn)(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                     uint32_t keyLength, OM_uint32* pMinorStatus);
typedef int (*AlgCipherFreeFn)(void* pCtx, OM_uint32* pMinorStatus);
typedef int (*AlgErrorTextFn)(uint32_t code, char* pText, uint32_t textSize);
typedef int (*AlgCipherIVFn)(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);

typedef struct CipherFnPtr {
    char szLibraryName[50];
    char szTag[15];
    void* hLibrary;
    AlgCipherAllocateFn pfnCipherAllocate;
    AlgCipherInitializeFn pfnCipherInitialze;
    AlgCipherFreeFn pfnCipherFree;
    AlgErrorTextFn pfnCipherError;
    AlgCipherIVFn pfnCipherGetMaxInputLengthIV;
    AlgCipherIVFn pfnCipherReturnLengthIV;
    AlgCipherIVFn pfnCipherEncryptIV;
    AlgCipherIVFn pfnCipherDecryptIV;
} CipherFnPtr;

typedef void* (*AlgDigestAllocateFn)(OM_uint32* pMinorStatus);
typedef int (*AlgDigestFreeFn)(void* pCtx, OM_uint32* pMinorStatus);
typedef int (*AlgDigestFn)(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus);
typedef int (*AlgDigestSetKeyFn)(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                 uint32_t keyLength, OM_uint32* pMinorStatus);

typedef struct DigestFnPtr {
    char szLibraryName[50];
    char szTag[15];
    void* hLibrary;
    AlgDigestAllocateFn pfnDigestAllocate;
    AlgDigestFreeFn pfnDigestFree;
    AlgDigestFn pfnDigestReturnLength;
    AlgDigestFn pfnDigestGenerate;
    AlgDigestFn pfnDigestVerify;
    AlgErrorTextFn pfnDigestError;
    AlgDigestFn pfnDigestGenerateHMAC;
    AlgDigestFn pfnDigestVerifyHMAC;
    AlgDigestSetKeyFn pfnDigestSetKeyInDigestCtx;
} DigestFnPtr;

/* ---- layer --------------------------------------------------------------- */

int AlgINIT_InitializeLibrary(OM_uint32* pMinorStatus);
AlgCtx AlgINIT_AllocateContext(const AlgQOP* pQOP, OM_uint32* pMinorStatus);
int AlgINIT_FreeContext(AlgCtx ctx, OM_uint32* pMinorStatus);

int AlgCIPHER_InitializeContext(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey,
                                int keyLength, OM_uint32* pMinorStatus);
int AlgDIGEST_SetKeyInDigestCtx(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey,
                                uint32_t keyLength, OM_uint32* pMinorStatus);

int AlgCIPHER_ReturnEncryptedLengthIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);
int AlgCIPHER_GetMaxInputLengthIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);
int AlgCIPHER_EncryptIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);
int AlgCIPHER_DecryptIV(AlgCtx ctx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);

int AlgCIPHER_ReturnEncryptedLength(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus);
int AlgCIPHER_GetMaxInputLength(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus);
int AlgCIPHER_Encrypt(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus);
int AlgCIPHER_Decrypt(AlgCtx ctx, AlgCipher* pRecord, OM_uint32* pMinorStatus);

int AlgDIGEST_ReturnLength(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus);
int AlgDIGEST_Generate(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus);
int AlgDIGEST_Verify(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus);
int AlgDIGEST_GenerateHMAC(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus);
int AlgDIGEST_VerifyHMAC(AlgCtx ctx, AlgDigest* pRecord, OM_uint32* pMinorStatus);

int AlgPRNG_Generate(unsigned char* pBytes, uint32_t count, OM_uint32* pMinorStatus);

/* A fresh copy of the 17 cipher-suite rows, released by the caller with free.
 * Works before initialisation too. */
int AlgGetCipherSuites(uint32_t* pEntries, AlgCipherSuites** ppRows, OM_uint32* pMinorStatus);

/* Table lookups by exact, case-sensitive tag ("AES"; "SHA1", "SHA256",
 * "SHA512"); NULL when no row carries the tag. */
CipherFnPtr* GetCipherPointer(const char* pszTag);
DigestFnPtr* GetDigestPointer(const char* pszTag);

/* ---- AES routines (table "AES") ------------------------------------------ */

void* AES_AllocateCipherContext(OM_uint32* pMinorStatus);
int AES_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                         uint32_t keyLength, OM_uint32* pMinorStatus);
int AES_FreeCipherContext(void* pCtx, OM_uint32* pMinorStatus);
int AES_ReturnLength(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);
int AES_GetMaxInputLength(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);
int AES_EncryptData(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);
int AES_DecryptData(void* pCtx, AlgCipherIV* pRecord, OM_uint32* pMinorStatus);

/* Folds an IV of any length into one block: shorter IVs are zero-filled,
 * longer ones are added bytewise (mod 256) block by block. Always 1. */
int alg_INT_ComputeIV(const AlgCipherIV* pRecord, unsigned char* pIV, uint32_t blockSize,
                      OM_uint32* pMinorStatus);

/* Checks the padding of the decrypted last block of a padded CFB/OFB stream
 * (n = its last byte: n > 16, output too small for C - n, or pad bytes not
 * all n fail with status 256, 512, 768; n = 0 takes the whole block as data)
 * and appends its data bytes behind the `written` bytes of PlainData.
 * *pStatus is 0x240000C8 on success. Returns 1 or 0. */
int alg_INT_DecryptPadByte(const unsigned char* pBlock, AlgCipherIV* pRecord, uint32_t blockSize,
                           uint32_t written, OM_uint32* pStatus);

/* Routine tables: filled at initialisation; the unload forms clear them
 * (nothing calls those: the layer stays loaded for the life of the
 * process). All return 1. */
int alg_INT_LoadAllCipherRoutines(void);
int alg_INT_LoadAllDigestRoutines(void);
int alg_INT_UnloadAllCipherRoutines(void);
int alg_INT_UnloadAllDigestRoutines(void);

/* ---- digest routines (tables "SHA1", "SHA256", "SHA512") ------------------ */

#define ALG_DECLARE_DIGEST_ROUTINES(P)                                                   \
    void* P##_AllocateDigestContext(OM_uint32* pMinorStatus);                            \
    int P##_FreeDigestContext(void* pCtx, OM_uint32* pMinorStatus);                      \
    int P##_ReturnDigestLength(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus); \
    int P##_GenerateDigest(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus);     \
    int P##_VerifyDigest(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus);       \
    int P##_GenerateHMAC(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus);       \
    int P##_VerifyHMAC(void* pCtx, AlgDigest* pRecord, OM_uint32* pMinorStatus);         \
    int P##_SetKeyInDigestCtx(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey, \
                              uint32_t keyLength, OM_uint32* pMinorStatus);

ALG_DECLARE_DIGEST_ROUTINES(SHA1)
ALG_DECLARE_DIGEST_ROUTINES(SHA256)
ALG_DECLARE_DIGEST_ROUTINES(SHA512)

/* ---- Diffie-Hellman ------------------------------------------------------ */

typedef struct stAlgDHCtx* AlgDHCtx;

#define ALG_DH_PRIME 1u
#define ALG_DH_GENERATOR 2u
#define ALG_DH_PUBLIC 3u
#define ALG_DH_SECRET 4u

/* Group sizes 512, 640, 1024 and 2048 bits; the private exponent is 512
 * bits for every group (one bit less for a 512-bit group). */
AlgDHCtx AlgDH_Allocate(uint32_t sizeInBits, OM_uint32* pMinorStatus);
int AlgDH_Free(AlgDHCtx ctx, OM_uint32* pMinorStatus);
/* which: ALG_DH_PRIME or ALG_DH_GENERATOR; exactly the group size in bytes. */
int AlgDH_SetDHKey(AlgDHCtx ctx, uint32_t which, const unsigned char* pBytes, uint32_t length,
                   OM_uint32* pMinorStatus);
int AlgDH_GenerateKey(AlgDHCtx ctx, OM_uint32* pMinorStatus);
/* Writes exactly the group size in bytes; *pLength must be at least that and
 * is set to it. Numbers are right-aligned big-endian; the secret is stored
 * in its minimal big-endian form from the first byte, zero-filled behind. */
int AlgDH_GetDHKey(AlgDHCtx ctx, uint32_t which, unsigned char* pBytes, uint32_t* pLength,
                   OM_uint32* pMinorStatus);
/* The peer's public value: the first group-size bytes of pPeer are read, so
 * length must be at least the group size. One computation per context. */
int AlgDH_ComputeKey(AlgDHCtx ctx, const unsigned char* pPeer, uint32_t length,
                     OM_uint32* pMinorStatus);

/* ---- JWT crypto: not offered by this build -------------------------------
 * Every entry writes 0xE400014E and returns 0 (or NULL) without touching its
 * other arguments. */
void* AlgJWT_AllocateContext(OM_uint32* pMinorStatus);
int AlgJWT_FreeContext(void* pCtx, OM_uint32* pMinorStatus);
void* AlgJWT_AllocateKeySet(OM_uint32* pMinorStatus);
int AlgJWT_FreeKeySet(void* pKeySet, OM_uint32* pMinorStatus);

#define ALG_DECLARE_JWT_STUB(name) int name(void* pCtx, void* pArg, OM_uint32* pMinorStatus);
ALG_DECLARE_JWT_STUB(AlgJWT_ValidateJWT)
ALG_DECLARE_JWT_STUB(AlgJWT_GetHeader)
ALG_DECLARE_JWT_STUB(AlgJWT_GetPayload)
ALG_DECLARE_JWT_STUB(AlgJWT_GetPayloadClaimAsString)
ALG_DECLARE_JWT_STUB(AlgJWT_SetVerificationKey)
ALG_DECLARE_JWT_STUB(AlgJWT_SetDecryptionKey)
ALG_DECLARE_JWT_STUB(AlgJWT_SetKeySet)
ALG_DECLARE_JWT_STUB(AlgJWT_CreateJWT)
ALG_DECLARE_JWT_STUB(AlgJWT_PeekHeader)
ALG_DECLARE_JWT_STUB(AlgJWT_SetJWKFlow)
ALG_DECLARE_JWT_STUB(AlgJWT_SetDynamicJWK)
ALG_DECLARE_JWT_STUB(AlgJWT_FreeIDPConfig)
ALG_DECLARE_JWT_STUB(AlgJWT_ParseAndPopulateIdpConfig)
ALG_DECLARE_JWT_STUB(AlgJWT_PeekIssuer)
ALG_DECLARE_JWT_STUB(AlgJWT_SetCaCertDir)
ALG_DECLARE_JWT_STUB(AlgJWT_SetIDPConfig)
ALG_DECLARE_JWT_STUB(AlgJWT_SetIdPNameAndType)
ALG_DECLARE_JWT_STUB(AlgJWT_GetTokenEndPointUrlForTokenExchange)
ALG_DECLARE_JWT_STUB(AlgJWT_GetIdentityProviderIdAndType)
ALG_DECLARE_JWT_STUB(AlgJWT_SetJWTClientUseTLS)
ALG_DECLARE_JWT_STUB(AlgJWT_SetCacheRefreshTime)
ALG_DECLARE_JWT_STUB(AlgJWT_SetRestAPITimeOutValue)
ALG_DECLARE_JWT_STUB(AlgJWT_SetParseAudienceClaim)
ALG_DECLARE_JWT_STUB(AlgJWT_ClearJwtAlgsArrays)
ALG_DECLARE_JWT_STUB(AlgJWT_SetJWTAlgsArrays)
ALG_DECLARE_JWT_STUB(AlgJWK_SetJWTTokenSizeLimit)
#undef ALG_DECLARE_JWT_STUB

#ifdef __cplusplus
}
#endif

#endif /* ALGAPI_ALGAPI_H */
