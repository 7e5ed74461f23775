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

OM_uint32 ldapv3_configure(OM_uint32* pMinorStatus, OM_uint32 Mode, qngss_buffer_t pVersion,
                           qngss_buffer_t pInfo);
OM_uint32 ldapv3_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName, OM_uint32 TimeReq,
                              qngss_OID_set pDesiredMechs, qngss_cred_usage_t CredUsage,
                              qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs,
                              OM_uint32* pTimeRec);
OM_uint32 ldapv3_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle);
OM_uint32 ldapv3_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                              qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                              qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms);
OM_uint32 ldapv3_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                                  qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                                  qngss_OID pMechType, OM_uint32 ReqFlags, OM_uint32 TimeReq,
                                  qngss_channel_bindings_t pInputChanBindings,
                                  qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                                  qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                  OM_uint32* pTimeRec);
OM_uint32 ldapv3_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_cred_id_t pAcceptorCredHandle, qngss_buffer_t pInputToken,
                                    qngss_channel_bindings_t pInputChanBindings,
                                    qngss_name_t* ppSrcName, qngss_OID* ppMechType,
                                    qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                    OM_uint32* pTimeRec, qngss_cred_id_t* ppDelegatedCredHandle);
OM_uint32 ldapv3_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_buffer_t pOutputToken);
OM_uint32 ldapv3_export_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_buffer_t pInterprocessToken);
OM_uint32 ldapv3_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                 OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                 OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen);
OM_uint32 ldapv3_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              OM_uint32* pTimeRec);
OM_uint32 ldapv3_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                                 OM_uint32* pMaxInputSize);
OM_uint32 ldapv3_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                      qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                      qngss_buffer_t pOutputMessageBuffer);
OM_uint32 ldapv3_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                        qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                        int* pConfState, qngss_qop_t* pQopState);
OM_uint32 ldapv3_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                         qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken);
OM_uint32 ldapv3_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                            qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                            qngss_qop_t* pQopState);
OM_uint32 ldapv3_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechanism,
                                        qngss_OID_set* ppNameTypes);
OM_uint32 ldapv3_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet);
OM_uint32 ldapv3_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                                qngss_OID pMechType, OM_uint32* pMessageContext,
                                qngss_buffer_t pStatusString);
OM_uint32 ldapv3_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                             qngss_buffer_t pBuffer);
OM_uint32 ldapv3_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                   qngss_buffer_t pQopString, qngss_qop_t* pQop);
OM_uint32 ldapv3_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                   qngss_buffer_t pQopString);

#ifdef __cplusplus
}
#endif

#endif /* GSSP2LDAP_LDAP_MECH_H */
