/*
 * The LDAP logon mechanism: the QN2 Diffie-Hellman key exchange keys the
 * protection contexts, then the directory user's logon string (for example
 * "authcid=... password=...") travels wrapped to the database, which answers
 * with the user properties its directory lookup produced.
 *
 *   client offer    HDR{1, 1, ByteVar 1, client, caps 0x1D}  | InitMsg | cipher suites
 *   server keys     HDR{1|3, 2, ByteVar 1, server, caps}     | InitMsg | P | G | Y | QOP parcel
 *   one-token form (server caps with 0x08):
 *     client        HDR{3|1, 5|2, ByteVar 2, client} | InitMsg | X | wrap(logon string)
 *   two-token form (and legacy, caps 0):
 *     client key    HDR{3|1, 2, ByteVar 2, client} | X
 *     server ack    HDR (content not read)
 *     client        wrap(HDR{3|1, 5, ByteVar 2} | logon string | NUL)
 *   server          HDR | user-property records (big-endian u16 id, length, name length, name)
 *
 * Only the initiator exists; the acceptor slot is a stub. Every entry returns
 * a GSS-API major status and writes an LDAP minor code (facility 3, codes
 * 500-565) through its first argument when that is given.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef GSSP2LDAP_LDAP_MECH_H
#define GSSP2LDAP_LDAP_MECH_H

#include <stdint.h>

#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- minor codes (the ones the mechanism returns) ------------------------ */
#define LDAP_MIN_SUCCESS 0x230001F4u
#define LDAP_MIN_NO_MEMORY 0xE30001F5u
#define LDAP_MIN_NULL_BUFFER 0xE30001F6u
#define LDAP_MIN_BUFFER_LENGTHS 0xE30001F7u
#define LDAP_MIN_VERSION_MISMATCH 0xE30001F8u
#define LDAP_MIN_BAD_KEY 0xE30001F9u
#define LDAP_MIN_BAD_SEQUENCE 0xE30001FAu
#define LDAP_MIN_KEY_GENERATION 0xE30001FBu
#define LDAP_MIN_KEY_COMPUTATION 0xE30001FCu
#define LDAP_MIN_CRYPT 0xE30001FDu
#define LDAP_MIN_NOT_SUPPORTED 0xE30001FEu
#define LDAP_MIN_BAD_HEADER 0xE3000201u
#define LDAP_MIN_DH_GENERATE 0xE3000202u
#define LDAP_MIN_DH_SET 0xE3000203u
#define LDAP_MIN_MIC 0xE3000204u
#define LDAP_MIN_NO_NAME 0xE3000205u
#define LDAP_MIN_NO_CREDENTIAL 0xE3000206u
#define LDAP_MIN_DEFECTIVE_CREDENTIAL 0xE3000207u
#define LDAP_MIN_BAD_STATE 0xE3000209u
#define LDAP_MIN_NO_CONTEXT 0xE300021Eu
#define LDAP_MIN_NOT_READY 0xE3000225u
#define LDAP_MIN_UNEXPECTED_TOKEN 0xE3000226u
#define LDAP_MIN_BAD_INPUT 0xE3000227u
#define LDAP_MIN_INACCESSIBLE 0xE3000228u
#define LDAP_MIN_FOREIGN_STATUS 0xA3000229u
#define LDAP_MIN_QOP_COUNT 0xE300022Bu
#define LDAP_MIN_LEGACY_QOP_DISABLED 0xE300022Cu
#define LDAP_MIN_BAD_ARGUMENT 0xE300022Eu
#define LDAP_MIN_AFTER_ESTABLISHED 0xE300022Fu

/* Capabilities an LDAP client offers: sequence numbers, four QOPs, key and
 * logon string in one token, ASN.1 wrap tokens. */
#define LDAP_CLIENT_CAPABILITIES 0x1Du

/* User-property record DataId of the database user name. */
#define LDAP_PROP_DATA_USER_NAME 9u
/* Fixed part of a user-property record: id, length, name length. */
#define LDAP_USER_PROP_HEADER_SIZE 6u

/* Turns protection status numbers into LDAP minor codes; other values pass. */
OM_uint32 ldapv3_INT_mapper_func(int status);
typedef OM_uint32 (*ldapv3_mapper_f)(int status);
extern ldapv3_mapper_f ldapv3_INT_mapper;

/* Text of an LDAP minor code; "?" for any other value. */
const char* ldapv3_errtostr(OM_uint32 code);

/* ---- entry points -------------------------------------------------------- */
qngss_ftn_table_struct* ldapv3_init(void);

/* The operations ldapv3 offers, each the entry point ldapv3_<operation> with the
 * operation's signature (qngss_ftn_table.h); its table offers these and no other. */
/* clang-format off */
#define LDAPV3_OPERATIONS(X, prefix) \
    QNGSS_CORE_OPERATIONS(X, prefix) \
    X(prefix, accept_sec_context) \
    X(prefix, export_sec_context) \
    X(prefix, context_time)
/* clang-format on */
LDAPV3_OPERATIONS(QNGSS_DECLARE_OPERATION, ldapv3)

#ifdef __cplusplus
}
#endif

#endif /* GSSP2LDAP_LDAP_MECH_H */
