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

OM_uint32 JWT_configure(OM_uint32* pMinorStatus, OM_uint32 Mode, qngss_buffer_t pVersion,
                        qngss_buffer_t pInfo);
OM_uint32 JWT_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName, OM_uint32 TimeReq,
                           qngss_OID_set pDesiredMechs, qngss_cred_usage_t CredUsage,
                           qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs,
                           OM_uint32* pTimeRec);
OM_uint32 JWT_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle);
OM_uint32 JWT_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                           qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                           qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms);
OM_uint32 JWT_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                               qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                               qngss_OID pMechType, OM_uint32 ReqFlags, OM_uint32 TimeReq,
                               qngss_channel_bindings_t pInputChanBindings,
                               qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                               qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                               OM_uint32* pTimeRec);
OM_uint32 JWT_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                 qngss_buffer_t pOutputToken);
OM_uint32 JWT_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                              OM_uint32* pLifetimeRec, qngss_OID* ppMechType, OM_uint32* pCtxFlags,
                              int* pLocallyInitiated, int* pOpen);
OM_uint32 JWT_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                           OM_uint32* pTimeRec);
OM_uint32 JWT_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                              OM_uint32* pMaxInputSize);
OM_uint32 JWT_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                   qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                   qngss_buffer_t pOutputMessageBuffer);
OM_uint32 JWT_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                     qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                     int* pConfState, qngss_qop_t* pQopState);
OM_uint32 JWT_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                      qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken);
OM_uint32 JWT_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                         qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                         qngss_qop_t* pQopState);
OM_uint32 JWT_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechanism,
                                     qngss_OID_set* ppNameTypes);
OM_uint32 JWT_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet);
OM_uint32 JWT_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                             qngss_OID pMechType, OM_uint32* pMessageContext,
                             qngss_buffer_t pStatusString);
OM_uint32 JWT_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                          qngss_buffer_t pBuffer);
OM_uint32 JWT_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                qngss_buffer_t pQopString, qngss_qop_t* pQop);
OM_uint32 JWT_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                qngss_buffer_t pQopString);

#ifdef __cplusplus
}
#endif

#endif /* GSSP2JWT_JWT_MECH_H */
