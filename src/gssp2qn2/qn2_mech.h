/*
 * The QN2 logon mechanism: a Diffie-Hellman key agreement between the client
 * and the database's security service, and the message protection keyed
 * from the agreed secret.
 *
 * Key exchange (every token starts with the 16-byte header of
 * qngss/qn2_token_hdr.h in its context form):
 *
 *   client offer    HDR{1, 1, ByteVar 1, client, caps 0x15} | InitMsg | cipher suites
 *   server keys     HDR{1|3, 2, ByteVar 1, server, caps}    | InitMsg | P | G | Y | QOP parcel
 *   client key      HDR{1|3, 1, ByteVar 2, client}          | X (|P| bytes) [| wrap(secret)]
 *   server verdict  one byte, 0 when the client proved the secret (only with VerifyDHKey)
 *
 * InitMsg is 64 bytes of big-endian u32 fields; the keys follow it at offset
 * 80 of the token. The shared secret is |P| bytes: its minimal big-endian
 * form at the start, zero-filled behind (both peers key from this form).
 *
 * Every entry returns a GSS-API major status and writes a QN2 minor code
 * (facility 3, codes 400-437) through its first argument when that is given.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef GSSP2QN2_QN2_MECH_H
#define GSSP2QN2_QN2_MECH_H

#include <stdint.h>

#include "qngss/qn2_token_hdr.h"
#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- minor codes --------------------------------------------------------- */
#define QN2_MIN_SUCCESS 0x23000190u
#define QN2_MIN_BUFFER_LENGTHS 0xE3000191u
#define QN2_MIN_VERSION_MISMATCH 0xE3000192u
#define QN2_MIN_BAD_KEY 0xE3000193u
#define QN2_MIN_BAD_SEQUENCE 0xE3000194u
#define QN2_MIN_KEY_GENERATION 0xE3000195u
#define QN2_MIN_KEY_COMPUTATION 0xE3000196u
#define QN2_MIN_BYTE_FLIP 0xE3000197u
#define QN2_MIN_NOT_SUPPORTED 0xE3000198u
#define QN2_MIN_BAD_HEADER 0xE3000199u
#define QN2_MIN_FOREIGN_STATUS 0xA300019Au
#define QN2_MIN_NOT_QN2_OID 0xA300019Bu
#define QN2_MIN_NULL_BUFFER 0xE300019Cu
#define QN2_MIN_UNEXPECTED_TOKEN 0xE300019Du
#define QN2_MIN_NO_MEMORY 0xE300019Eu
#define QN2_MIN_SECRET_MISMATCH 0xE300019Fu
#define QN2_MIN_INTERNAL 0xE30001A0u
#define QN2_MIN_INACCESSIBLE 0xE30001A1u
#define QN2_MIN_BAD_CONTEXT 0xE30001A2u
#define QN2_MIN_ALG_CONTEXT 0xE30001A3u
#define QN2_MIN_CONTINUE 0x230001A4u
#define QN2_MIN_NO_CREDENTIALS 0xE30001A5u
#define QN2_MIN_KEY_VERIFY_MISMATCH 0xE30001A6u
#define QN2_MIN_TRAILER 0xE30001A7u
#define QN2_MIN_ZERO_OFFSET 0x230001A8u
#define QN2_MIN_MIC 0xE30001A9u
#define QN2_MIN_CRYPT 0xE30001AAu
#define QN2_MIN_DH_GENERATE 0xE30001ABu
#define QN2_MIN_DH_SET 0xE30001ACu
#define QN2_MIN_NOT_READY 0xE30001ADu
#define QN2_MIN_BAD_INPUT 0xE30001AEu
#define QN2_MIN_QOP_COUNT 0xE30001AFu
#define QN2_MIN_LEGACY_QOP_DISABLED 0xE30001B0u
#define QN2_MIN_KEY_SIZE 0xE30001B1u
#define QN2_MIN_BAD_ARGUMENT 0xE30001B2u
#define QN2_MIN_AFTER_ESTABLISHED 0xE30001B3u
#define QN2_MIN_BAD_STATE 0xE30001B4u
#define QN2_MIN_DIGEST 0xE30001B5u

#define QN2_STATUS_CODE_FIRST 400u
#define QN2_STATUS_CODE_LAST 437u

/* Capabilities a QN2 client offers: sequence numbers, four QOPs, ASN.1 wrap. */
#define QN2_CLIENT_CAPABILITIES (QN2_CAP_SEQUENCED | QN2_CAP_QOP_PARCEL | QN2_CAP_ASN1_WRAP)

/* Mechanism property ids QN2 reads. */
#define QN2_PROP_REPLAY_DETECTION 20u
#define QN2_PROP_VERIFY_DH_KEY 27u
#define QN2_PROP_OUT_OF_SEQUENCE_DETECTION 33u
#define QN2_PROP_DH_KEY_P 100u
#define QN2_PROP_DH_KEY_G 101u
#define QN2_PROP_DH_KEY_P2048 102u
#define QN2_PROP_DH_KEY_G2048 103u
#define QN2_PROP_MECHANISM_IGNORES_QOP 111u

/* ---- key-exchange message body ------------------------------------------- */
#define QN2_INITMSG_SIZE 64u
#define QN2_INITMSG_READ_SIZE 24u
#define QN2_KEYS_OFFSET (QN2_TOKEN_HDR_SIZE + QN2_INITMSG_SIZE)

/* The fields of the 64-byte body in host order (the reader fills the first
 * six; the writer emits all of them big-endian). */
typedef struct InitMsg_struct {
    qngss_version_desc MethodVersion;
    uint32_t cbPKeyLength;
    uint32_t cbGKeyLength;
    uint32_t cbPublicKey;
    uint32_t fVerifyDHKey;
    uint32_t cbParcelLength;
    uint32_t cbEncryptedLogdata;
} InitMsg_struct;

/* A received key-exchange token viewed in place. pKeys points into the
 * token; cbKeys is the number of bytes from pKeys to the token's end. */
typedef struct Qn2InputMessageFormatStruct {
    Qn2TokenHdr TokenHdr;
    InitMsg_struct InitMsg;
    const unsigned char* pKeys;
    uint32_t cbKeys;
} Qn2InputMessageFormatStruct;

/* An outgoing key-exchange token viewed in place. */
typedef struct Qn2OutputMessageFormatStruct {
    unsigned char* pTokenHdr;
    unsigned char* pInitMsg; /* NULL when the token carries no body */
    unsigned char* pKeys;
} Qn2OutputMessageFormatStruct;

/* Views a token; side 0 reads as the client. The client, and any side
 * reading a first token, finds the body at 16 and the keys at 80; otherwise
 * the keys start at 16. Returns 0, or the QN2 minor code of a token too
 * short for its header or body (0xE300019D) or whose header fails the check
 * (0xE3000199). */
OM_uint32 QN2_INT_BuildInputMessageStruct(const qngss_buffer_desc* pToken,
                                          Qn2InputMessageFormatStruct* pView,
                                          uint32_t ClientOrServer, uint32_t fInitialMessage);
/* The same offsets over a token of at least 16 (or 80) bytes. */
void QN2_INT_BuildOutputMessageStruct(qngss_buffer_t pToken, Qn2OutputMessageFormatStruct* pView,
                                      uint32_t ClientOrServer, uint32_t fInitialMessage);
/* Reads the first 24 bytes of a body. */
void QN2_INT_ExtractInitMsg(const unsigned char* pBytes, InitMsg_struct* pInitMsg);
/* Writes the 64-byte body (reserved bytes zero). */
void QN2_INT_WriteInitMsg(const InitMsg_struct* pInitMsg, unsigned char* pBytes);

/* Allocates a zero-filled buffer of exactly Length bytes; returns a minor. */
OM_uint32 QN2_INT_AllocateOutputToken(qngss_buffer_t pBuffer, size_t Length);

/* Turns protection status numbers into QN2 minor codes; other values pass. */
OM_uint32 QN2_INT_mapper_func(int status);
typedef OM_uint32 (*qn2_mapper_f)(int status);
extern qn2_mapper_f QN2_INT_mapper;

/* Text of a QN2 status code 400-437; "?" for any other. */
const char* qn2errtostr(OM_uint32 code);

/* Writes a hex and character dump of a block to standard output. */
void QN2_INT_printmem(const void* pMemory, size_t Length);

/* Non-zero: the mechanism prints debug dumps on standard output. */
extern int qn2_debug_on;

/* ---- credential ---------------------------------------------------------- */
typedef struct Qn2CredDescStruct {
    qngss_version_desc version;
    qngss_name_t PrincipalName;
    OM_uint32 LifeTime;
    int pCredUsage;
    qngss_OID_set oidMechs;
} Qn2CredDescStruct;

/* ---- entry points -------------------------------------------------------- */
qngss_ftn_table_struct* QN2_init(void);

/* The operations QN2 offers, each the entry point QN2_<operation> with the
 * operation's signature (qngss_ftn_table.h); its table offers these and no other. */
/* clang-format off */
#define QN2_OPERATIONS(X, prefix) \
    QNGSS_CORE_OPERATIONS(X, prefix) \
    X(prefix, accept_sec_context) \
    X(prefix, export_sec_context) \
    X(prefix, context_time)
/* clang-format on */
QN2_OPERATIONS(QNGSS_DECLARE_OPERATION, QN2)

#ifdef __cplusplus
}
#endif

#endif /* GSSP2QN2_QN2_MECH_H */
