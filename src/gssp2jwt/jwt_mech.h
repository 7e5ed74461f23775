/*
 * The JWT logon mechanism: a Diffie-Hellman agreement with the database's
 * security service keys four protection contexts (QN2's key split with four
 * QOPs), and the JSON Web Token the host obtained elsewhere travels to the
 * database inside a protected payload. The client never interprets the token.
 *
 *   client  ClientInfoToken  {header 1/1/client caps 0x15, cipher suites}
 *   server  ServerInfoToken  {header, DH P G Y, QOP parcel}
 *   client  EncryptedJwt     {header 3/1/client caps 1, X, wrap(payload {JWT})}
 *
 * (token layouts in gssp2jwt/jwt_codec.h). Message protection always uses
 * the sequenced header and the ASN.1 wrap token; unwrap refuses a sequence
 * number at or below the last one it accepted, so a captured message cannot
 * be replayed within the session.
 *
 * Only the initiator exists; the acceptor and credential import and export
 * slots are stubs. Every entry returns a GSS-API major status and writes a
 * JWT minor code (facility 3, codes 1100-1152) when a minor pointer is given.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef GSSP2JWT_JWT_MECH_H
#define GSSP2JWT_JWT_MECH_H

#include <stdint.h>

#include "gssp2jwt/jwt_codec.h"
#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JWT_MIN_SUCCESS 0x2300044Cu
#define JWT_MIN_NOT_IMPLEMENTED 0xE300044Du
#define JWT_MIN_NO_MEMORY 0xE3000451u
#define JWT_MIN_INACCESSIBLE 0xE3000458u
#define JWT_MIN_BAD_CONTEXT 0xE3000459u
#define JWT_MIN_NOT_READY 0xE300045Au
#define JWT_MIN_BAD_INPUT 0xE300045Bu
#define JWT_MIN_UNEXPECTED_TOKEN 0xE300045Cu
#define JWT_MIN_BAD_HEADER 0xE300045Du
#define JWT_MIN_NO_CREDENTIALS 0xE300045Eu
#define JWT_MIN_NO_TOKEN 0xE300045Fu
#define JWT_MIN_NOT_JWT_OID 0xA3000460u
#define JWT_MIN_FOREIGN_STATUS 0xA3000461u
#define JWT_MIN_NULL_BUFFER 0xE3000462u
#define JWT_MIN_CONTINUE 0x23000463u
#define JWT_MIN_QOP_COUNT 0xE3000464u
#define JWT_MIN_INTERNAL 0xE3000465u
#define JWT_MIN_BAD_KEY_EXCHANGE 0xE3000467u

/* Capabilities the client offers and the ones its EncryptedJwt carries. */
#define JWT_CLIENT_CAPABILITIES 0x15u
#define JWT_ENCRYPTED_JWT_CAPABILITIES 0x01u

/* Turns protection and logon-parser status numbers into JWT minor codes. */
OM_uint32 JWT_INT_mapper_func(int status);
typedef OM_uint32 (*jwt_mapper_f)(int status);
extern jwt_mapper_f JWT_INT_mapper;

/* Text of a JWT minor code; "?" for any other value. */
const char* jwterrtostr(OM_uint32 code);

qngss_ftn_table_struct* JWT_init(void);

/* The operations JWT offers, each the entry point JWT_<operation> with the
 * operation's signature (qngss_ftn_table.h); its table offers these and no other. */
/* clang-format off */
#define JWT_OPERATIONS(X, prefix) \
    QNGSS_CORE_OPERATIONS(X, prefix) \
    X(prefix, export_cred) \
    X(prefix, import_cred) \
    X(prefix, accept_sec_context) \
    X(prefix, context_time) \
    X(prefix, inquire_imported_cred)
/* clang-format on */
JWT_OPERATIONS(QNGSS_DECLARE_OPERATION, JWT)

#ifdef __cplusplus
}
#endif

#endif /* GSSP2JWT_JWT_MECH_H */
