/*
 * The Kerberos logon mechanism ("KRB5", OID 1.2.840.113554.1.2.2). Every
 * Kerberos operation is carried out by the system's GSS-API library (the
 * RFC 2744 C bindings of MIT krb5), which configure loads at run time; this
 * mechanism frames the system's tokens with its own 16-byte header, turns
 * logon data into principals and sends the desired database user and
 * profile wrapped under the new context.
 *
 * Token header (every token this mechanism sends or reads):
 *
 *   0  Version          2 (below 2: a peer older than this protocol)
 *   1  MsgType          1 client context, 2 server context, 3 wrap, 4 MIC
 *   2  ByteVar          1 INITMSG, 2 CONTMSG, 3 KEYMSG, 4 CONFMSG,
 *                       5 LOGDATAMSG, 255 not applicable
 *   3  ClientOrServer   sender's side (0 client)
 *   4  ulMsgLength      u32 big-endian, bytes after the header
 *   8  Flag             bit 0 library type 2, bit 1 machine type 2,
 *                       bit 2 confidentiality
 *   9  Capabilities     u32 big-endian (2: extra logon data)
 *   13 reserved         zero
 *
 * Every entry returns a GSS-API major status and writes a minor status
 * (facility 3, codes 700-769) or the system library's minor through its
 * first argument when that is given.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef GSSP2GSS_GSS_MECH_H
#define GSSP2GSS_GSS_MECH_H

#include <stddef.h>
#include <stdint.h>

#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- minor codes --------------------------------------------------------- */
#define GSSP2GSS_MIN_SUCCESS 0x230002BCu               /* 700 */
#define GSSP2GSS_MIN_FAILURE 0xE30002BDu               /* 701 */
#define GSSP2GSS_MIN_CONTINUE 0x230002BEu              /* 702 */
#define GSSP2GSS_MIN_BAD_HANDLE 0xE30002BFu            /* 703 */
#define GSSP2GSS_MIN_BAD_TOKEN 0xE30002C0u             /* 704 */
#define GSSP2GSS_MIN_BAD_BUFFER 0xE30002C1u            /* 705 */
#define GSSP2GSS_MIN_BAD_PARAMETER 0xE30002C2u         /* 706 */
#define GSSP2GSS_MIN_BAD_BUFFER_POINTER 0xE30002C3u    /* 707 */
#define GSSP2GSS_MIN_NULL_CONTEXT 0xE30002C4u          /* 708 */
#define GSSP2GSS_MIN_INACCESSIBLE 0xE30002C5u          /* 709 */
#define GSSP2GSS_MIN_NO_MEMORY 0xE30002C7u             /* 711 */
#define GSSP2GSS_MIN_ALLOCATION 0xE30002C8u            /* 712 */
#define GSSP2GSS_MIN_NOT_IMPLEMENTED 0xE30002C9u       /* 713 */
#define GSSP2GSS_MIN_DELETE_CONTEXT 0xE30002CCu        /* 716 */
#define GSSP2GSS_MIN_DECRYPT_SECRET_KEY 0xE30002D9u    /* 729 */
#define GSSP2GSS_MIN_OLD_PEER 0xE30002DCu              /* 732 */
#define GSSP2GSS_MIN_PROPERTIES_FAILED 0xE30002DDu     /* 733 */
#define GSSP2GSS_MIN_PROPERTIES_BUFFER 0xE30002DEu     /* 734 */
#define GSSP2GSS_MIN_DECRYPT_LOGDATA 0xE30002E0u       /* 736 */
#define GSSP2GSS_MIN_UNKNOWN_PROPERTY 0xE30002E9u      /* 745 */
#define GSSP2GSS_MIN_BAD_CRED_NAME_TYPE 0xE30002F2u    /* 754 */
#define GSSP2GSS_MIN_BAD_SPN_NAME_TYPE 0xE30002F3u     /* 755 */
#define GSSP2GSS_MIN_NON_ASCII_NAME 0xE30002F4u        /* 756 */
#define GSSP2GSS_MIN_NO_SYSTEM_FQDN 0xE30002F5u        /* 757 */
#define GSSP2GSS_MIN_NO_CANONICALIZATION 0xE30002F6u   /* 758 */
#define GSSP2GSS_MIN_ENCRYPT_LOGDATA 0xE30002F7u       /* 759 */
#define GSSP2GSS_MIN_THIRD_PARTY_CRED 0xE30002F8u      /* 760 */
#define GSSP2GSS_MIN_NO_LOGDATA_CAPABILITY 0xE30002F9u /* 761 */
#define GSSP2GSS_MIN_INVALID_ARGUMENT 0xE30002FAu      /* 762 */

/* The framework's property id that must be "yes" for Kerberos contexts. */
#define GSSP2GSS_PROP_MECHANISM_IGNORES_QOP 111u

/* Name of the environment variable that names the provider library. */
#define GSSP2GSS_LIBRARY_ENV "QNGSS_KRB5_KRB5LIB"

/* ---- token header ------------------------------------------------------- */
#define GSSP2GSS_TOKEN_HDR_SIZE 16u
#define GSSP2GSS_TOKEN_VERSION 2u

#define GSSP2GSS_INITCTXMSG 1u
#define GSSP2GSS_ACCEPTCTXMSG 2u
#define GSSP2GSS_ENCRYPTMSG 3u
#define GSSP2GSS_SIGNATUREMSG 4u

#define GSSP2GSS_INITMSG 1u
#define GSSP2GSS_CONTMSG 2u
#define GSSP2GSS_KEYMSG 3u
#define GSSP2GSS_CONFMSG 4u
#define GSSP2GSS_LOGDATAMSG 5u
#define GSSP2GSS_NOTAPPLICABLE 255u

#define GSSP2GSS_FLAG_LIBRARY_TYPE2 0x01u
#define GSSP2GSS_FLAG_MACHINE_TYPE2 0x02u
#define GSSP2GSS_FLAG_CONFIDENTIAL 0x04u

/* Capabilities: the client offers extra logon data; 255 given to the
 * writer means "not applicable" and is stored as 0. */
#define GSSP2GSS_CAP_LOGDATA 2u
#define GSSP2GSS_CAP_NOT_APPLICABLE 255u

/* A type-1 peer appends this many bytes to every wrapped message. */
#define GSSP2GSS_TYPE1_TRAILER 8u

typedef struct tokenHdr_s {
    unsigned char Version;
    unsigned char MsgType;
    unsigned char ByteVar;
    unsigned char ClientOrServer;
    uint32_t ulMsgLength; /* host order */
    unsigned char Flag;
    uint32_t Capabilities; /* host order */
} tokenHdr_s;

/* Writes a header with Version 2, side 0 and Flag 1 (library type 2,
 * machine type 1) into 16 bytes. */
void GSSP2GSS_INT_BuildTokenHdr(unsigned char MsgType, unsigned char ByteVar, uint32_t Length,
                                uint32_t Capabilities, unsigned char* pHeader);
/* Reads 16 bytes into a header (no checks: callers judge the fields). */
void GSSP2GSS_INT_ExtractHeader(const unsigned char* pBytes, tokenHdr_s* pHeader);
/* Judges the header of a received token of Length bytes: 0 when it is one
 * this protocol writes (version 2, only the defined flag bits, reserved bytes
 * zero, the length the rest of the token), else GSSP2GSS_MIN_OLD_PEER for an
 * earlier version or GSSP2GSS_MIN_BAD_TOKEN. */
OM_uint32 GSSP2GSS_INT_CheckHeader(const unsigned char* pToken, size_t Length);

/* Turns logon-data parser status numbers into this mechanism's minor
 * codes; other values pass unchanged. */
OM_uint32 GSSP2GSS_INT_mapper_func(int status);
typedef OM_uint32 (*gssp2gss_mapper_f)(int status);
extern gssp2gss_mapper_f GSSP2GSS_INT_mapper;

/* Own text of a status word: "?" for unlisted words. */
const char* gssperrtostr(OM_uint32 StatusValue);

/* The extra logon data of a logon text: "user=V profile=V " with each
 * value quoted so it reads back as one value; an empty text when neither
 * is given. A value holding both quote characters cannot be written so
 * and is refused (GSSP2GSS_MIN_INVALID_ARGUMENT). The result is malloc'd
 * and NUL-terminated; *pLength excludes the NUL. */
OM_uint32 gssp2gss_INT_BuildExtraLogdata(OM_uint32* pMinorStatus, const char* pszUser,
                                         const char* pszProfile, char** ppszOut, size_t* pLength);

/* The Kerberos principal of a host-based service name ("service/host[@realm]"
 * with the host lower-cased). The result is malloc'd. */
OM_uint32 gssp2gss_INT_ServicePrincipalText(OM_uint32* pMinorStatus, const char* pszName,
                                            size_t Length, char** ppszOut);

/* ---- entry points -------------------------------------------------------- */
qngss_ftn_table_struct* gssp2gss_init(void);

/* The operations gssp2gss offers, each the entry point gssp2gss_<operation> with the
 * operation's signature (qngss_ftn_table.h); its table offers these and no other. */
/* clang-format off */
#define GSSP2GSS_OPERATIONS(X, prefix) \
    QNGSS_CORE_OPERATIONS(X, prefix) \
    X(prefix, export_cred) \
    X(prefix, import_cred) \
    X(prefix, store_cred) \
    X(prefix, store_cred_into) \
    X(prefix, ccache_name_by_mech) \
    X(prefix, export_sec_context) \
    X(prefix, context_time) \
    X(prefix, compare_name) \
    X(prefix, release_name) \
    X(prefix, export_name) \
    X(prefix, inquire_mechs_for_name) \
    X(prefix, display_name) \
    X(prefix, canonicalize_name) \
    X(prefix, duplicate_name) \
    X(prefix, release_buffer) \
    X(prefix, add_oid_set_member) \
    X(prefix, release_oid_set) \
    X(prefix, create_empty_oid_set) \
    X(prefix, test_oid_set_member) \
    X(prefix, inquire_imported_cred)
/* clang-format on */
GSSP2GSS_OPERATIONS(QNGSS_DECLARE_OPERATION, gssp2gss)

#ifdef __cplusplus
}
#endif

#endif /* GSSP2GSS_GSS_MECH_H */
