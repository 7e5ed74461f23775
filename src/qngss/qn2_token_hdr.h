/*
 * The 16-byte header that frames the tokens of the Diffie-Hellman logon
 * mechanisms. All multi-byte fields are big-endian on the wire.
 *
 * Context form (every message type but 7 and 8):
 *   0 version | 1 msgType | 2 ByteVar | 3 ClientOrServer | 4-7 ulMsgLength
 *   8-11 fQOP (capabilities) | 12 Flag | 13-15 zero
 * Per-message form (message types 7 wrap and 8 MIC):
 *   0 version (3) | 1 msgType | 2 flags | 3 fQOP (QOP index) | 4-7 ulMsgLength
 *   8-15 seqNum
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QN2_TOKEN_HDR_H
#define QNGSS_QN2_TOKEN_HDR_H

#include <stdint.h>

#include "qngss/qngss_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QN2_TOKEN_HDR_SIZE 16

typedef struct Qn2TokenHdr {
    char DoNotUse[QN2_TOKEN_HDR_SIZE];
} Qn2TokenHdr, *Qn2TokenHdr_t;

/* Field views (all byte arrays, so the layout has no padding). */
typedef struct Qn2V1TokenHdr_struct {
    unsigned char version;
    unsigned char msgType;
    unsigned char ByteVar;
    unsigned char ClientOrServer;
    unsigned char ulMsgLength[4];
    unsigned char fQOP[4];
    unsigned char Flag;
    unsigned char ResForExp[3];
} Qn2V1TokenHdr;

typedef struct Qn2V3TokenHdr_struct {
    unsigned char version;
    unsigned char msgType;
    unsigned char flags;
    unsigned char fQOP;
    unsigned char ulMsgLength[4];
    unsigned char seqNum[8];
} Qn2V3TokenHdr;

/* Message types. */
#define QN2_MSG_CONTEXT_1 1u
#define QN2_MSG_CONTEXT_2 2u
#define QN2_MSG_WRAP_OLD 3u
#define QN2_MSG_MIC_OLD 4u
#define QN2_MSG_LOGON_DATA 5u
#define QN2_MSG_WRAP 7u
#define QN2_MSG_MIC 8u

/* Request flags. */
#define QN2_FLAG_CONFIDENTIALITY 0x04u
#define QN2_FLAG_DELEGATION 0x10u
#define QN2_FLAG_SERVER 0x80u

/* Capability bits of context tokens. */
#define QN2_CAP_SEQUENCED 0x01u
#define QN2_CAP_QOP_PARCEL 0x04u
#define QN2_CAP_ONE_LEG_LOGON 0x08u
#define QN2_CAP_ASN1_WRAP 0x10u

/* Protection status numbers of the header check. */
#define QN2_HDR_ACCEPTED 0
#define QN2_HDR_REFUSED 3

void QN2_INT_BuildTokenHdr(uint32_t Version, uint32_t bMsgType, uint32_t bByteVar,
                           uint32_t ClientOrServer, uint32_t fCapabilities, unsigned char req_flags,
                           uint32_t fQop, uint32_t ulTokenLength, uint64_t seqNum,
                           Qn2TokenHdr_t pHdr);
int QN2_INT_ExtractHeader_f(const unsigned char* pReceived, Qn2TokenHdr_t pHdr);

unsigned char QN2_INT_GetVersion(const Qn2TokenHdr* pHdr);
unsigned char QN2_INT_GetMsgType(const Qn2TokenHdr* pHdr);
unsigned char QN2_INT_GetByteVar(const Qn2TokenHdr* pHdr);
unsigned char QN2_INT_GetClientOrServer(const Qn2TokenHdr* pHdr);
unsigned char QN2_INT_GetFlags(const Qn2TokenHdr* pHdr);
uint32_t QN2_INT_GetQOP(const Qn2TokenHdr* pHdr);
uint32_t QN2_INT_GetCapabilities(const Qn2TokenHdr* pHdr);
uint32_t QN2_INT_GetMsgLength(const Qn2TokenHdr* pHdr);
void QN2_INT_SetMsgLength(uint32_t ulLength, Qn2TokenHdr_t pHdr);
uint64_t QN2_INT_GetSequenceNumber(const Qn2TokenHdr* pHdr);
OM_uint32 QN2_INT_CheckTokenSequence(uint64_t localSeqNum, uint64_t remoteSeqNum,
                                     uint32_t fReplayDetection, uint32_t fOutOfSequenceDetection);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QN2_TOKEN_HDR_H */
