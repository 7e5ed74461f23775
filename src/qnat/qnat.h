/*
 * Message protection of the Diffie-Hellman logon mechanisms: wrap / unwrap,
 * get-MIC / verify-MIC and the wrap size limit over a per-QOP protection
 * state, in the old token form (protected body followed by the 16-byte
 * header) and the ASN.1 form (a DER token of PRIVATE-class elements).
 *
 * Token layouts (M message, K digest of the shared secret, HDR the 16-byte
 * header, E(x; iv) encryption under the context's cipher):
 *
 *   old, capability 0x01, clear:   M | digest(M | K | HDR) | HDR
 *   old, capability 0x01, sealed:  E(M | digest(M | K | HDR) | HDR; HDR) | HDR
 *   old, legacy, clear:            M | digest(M) | HDR
 *   old, legacy, sealed:           E(M | digest(M); zero IV) | HDR
 *   MIC:                           D | HDR
 *   ASN.1: [PRIVATE 0] { [P0] message part, [P1] { six INTEGERs: version,
 *          msgType, flags, QOP, length, sequence }, [P2] MAC?, [P3] tag? }
 *
 * Every function whose name ends in _f takes the mechanism's status mapper
 * first, returns a GSS-API major status and writes mapper(status) through
 * its minor-status pointer when that is not NULL. Buffers handed out are
 * allocated here and released by the caller with free.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNAT_QNAT_H
#define QNAT_QNAT_H

#include <stddef.h>
#include <stdint.h>

#include "algapi/algapi.h"
#include "qngss/qn2_token_hdr.h"
#include "qngss/qngss_status.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A mechanism's translation of a protection status number (or a crypto-layer
 * minor code, which it returns unchanged) into its own minor code. */
typedef OM_uint32 (*qnat_status_mapper_f)(int status);

/* Protection status numbers. */
#define QNAT_ST_DONE 0
#define QNAT_ST_NO_MEMORY 1
#define QNAT_ST_MISSING_ELEMENT 2
#define QNAT_ST_BAD_HEADER 3
#define QNAT_ST_MISSING_BUFFER 4
#define QNAT_ST_INTEGRITY 5
#define QNAT_ST_NO_OUTPUT 6
#define QNAT_ST_BAD_INPUT 7

/* Major statuses used here. */
#define QNAT_MAJ_DONE 0x00000000u
#define QNAT_MAJ_FAILURE 0x000D0000u
#define QNAT_MAJ_BAD_SIG 0x00060000u
#define QNAT_MAJ_NO_OUTPUT 0x02000000u

/* Codes of the DER wrap-token codec (framework minor codes). */
#define QNAT_MIN_ASN1_BAD_ARGUMENT 0xE10000CDu
#define QNAT_MIN_ASN1_BAD_TOKEN 0xE3000114u

#define QNAT_HDR_SIZE 16u
#define QNAT_TAG_SIZE 16u

typedef struct QnatSecCtxDescStruct {
    AlgCtx pAlgCtx;                        /* owned by the mechanism */
    AlgDigest WrapDigestCtx;               /* sending direction */
    AlgCipherIV WrapCipherCtx;             /* sending direction */
    AlgDigest UnwrapDigestCtx;             /* receiving direction */
    AlgCipherIV UnwrapCipherCtx;           /* receiving direction */
    qngss_buffer_desc HashSecretKeyBuffer; /* K (capability 0x01 only) */
    qngss_buffer_desc WrapDigestBuffer;
    qngss_buffer_desc UnwrapDigestBuffer;
    qngss_buffer_desc NonZeroIV; /* 16 bytes */
    uint32_t fCapabilities;
} QnatSecCtxDescStruct, *QnatSecCtx_t;

OM_uint32 QnatSecCtx_init_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus, AlgCtx algCtx,
                            const AlgQOP* pQop, const qngss_buffer_desc* pSecretKey,
                            uint32_t fCapabilities, QnatSecCtx_t* ppCtx);
OM_uint32 QnatSecCtx_delete_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                              QnatSecCtx_t* ppCtx);

/* Old token form. The header's flag 0x04 selects confidentiality. */
OM_uint32 qnat_generic_wrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                              QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                              Qn2TokenHdr_t pHdr, qngss_buffer_t pToken);
OM_uint32 qnat_generic_unwrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                QnatSecCtx_t ctx, const qngss_buffer_desc* pToken,
                                const Qn2TokenHdr* pHdr, qngss_buffer_t pMessage);
OM_uint32 qnat_generic_getmic_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                Qn2TokenHdr_t pHdr, qngss_buffer_t pMicToken);
OM_uint32 qnat_generic_verifymic_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                   QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                   const qngss_buffer_desc* pMicToken, const Qn2TokenHdr* pHdr);
OM_uint32 qnat_generic_wrap_size_limit_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                         QnatSecCtx_t ctx, int confidentiality,
                                         uint32_t requestedOutput, uint32_t* pMaxInput);

/* ASN.1 token form: the protection step before encoding / after decoding. */
OM_uint32 qnat_generic_new_wrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                  QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                  Qn2TokenHdr_t pHdr, qngss_buffer_t pTag, qngss_buffer_t pMac,
                                  qngss_buffer_t pMessagePart);
/* The protection step and the DER encoding in one: the token that
 * Qnat_ASN1_EncodeWrapToken makes of qnat_generic_new_wrap_f's pieces, built
 * in one allocation with the message part written in place. */
OM_uint32 qnat_generic_new_wrap_token_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                        QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                        Qn2TokenHdr_t pHdr, qngss_buffer_t pToken);
OM_uint32 qnat_generic_new_unwrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                    QnatSecCtx_t ctx, const qngss_buffer_desc* pMessagePart,
                                    const Qn2TokenHdr* pHdr, const qngss_buffer_desc* pTag,
                                    const qngss_buffer_desc* pMac, qngss_buffer_t pMessage);

/* The DER wrap token. pMac and pTag may be NULL or empty (left out). */
OM_uint32 Qnat_ASN1_EncodeWrapToken(OM_uint32* pMinorStatus, const qngss_buffer_desc* pMessagePart,
                                    const Qn2TokenHdr* pHdr, const qngss_buffer_desc* pMac,
                                    const qngss_buffer_desc* pTag, qngss_buffer_t pToken);
OM_uint32 Qnat_ASN1_DecodeWrapToken(OM_uint32* pMinorStatus, qngss_buffer_t pMessagePart,
                                    Qn2TokenHdr_t pHdr, qngss_buffer_t pMac, qngss_buffer_t pTag,
                                    const qngss_buffer_desc* pToken);
/* As Qnat_ASN1_DecodeWrapToken, but the message part, MAC and tag are views
 * into pToken: nothing is allocated or copied, the pieces live as long as the
 * token and are never released. An absent or empty MAC or tag is {0, NULL}. */
OM_uint32 Qnat_ASN1_ViewWrapToken(OM_uint32* pMinorStatus, qngss_buffer_t pMessagePart,
                                  Qn2TokenHdr_t pHdr, qngss_buffer_t pMac, qngss_buffer_t pTag,
                                  const qngss_buffer_desc* pToken);

/* The 16-byte header as a SEQUENCE [PRIVATE 1] of six items over the ASN.1
 * handles: 0-3 version, msgType, flags, QOP as bytes, 4 the length as a
 * 32-bit and 5 the sequence number as a 64-bit INTEGER. The wrap token does
 * not use this codec; it is kept for peers that exchange bare headers. */
OM_uint32 Qnat_INT_ASN1_EncodeTokenHeader(OM_uint32* pMinorStatus, const Qn2TokenHdr* pHdr,
                                          qngss_buffer_t pEncoded);
OM_uint32 Qnat_INT_ASN1_DecodeTokenHeader(OM_uint32* pMinorStatus,
                                          const qngss_buffer_desc* pEncoded, Qn2TokenHdr_t pHdr);

/* Single crypto steps over a request record; 0 done (minor 0) or a failure
 * major with the crypto layer's code. */
OM_uint32 QN2_INT_Encrypt(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord);
OM_uint32 QN2_INT_Decrypt(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord);
OM_uint32 QN2_INT_ComputeHash(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord);
OM_uint32 QN2_INT_ComputeHMAC(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord);
OM_uint32 QN2_INT_VerifyHash(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord);
OM_uint32 QN2_INT_VerifyHMAC(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord);
OM_uint32 QN2_INT_ReturnEncryptedLength(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord);
OM_uint32 QN2_INT_GetMaxInputLength(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord);

#ifdef __cplusplus
}
#endif

#endif /* QNAT_QNAT_H */
