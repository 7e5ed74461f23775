/*
 * The QNNEGO negotiation mechanism: it has no cryptography of its own. The
 * client starts a context with every negotiable mechanism at once and sends
 * all their first tokens in one NegTokenInit; every later token in either
 * direction is a NegTokenResp carrying each mechanism's next token and state
 * (gssp2qnnego/nego_codec.h). The two sides settle on one mechanism, and the
 * finished context forwards message protection to it.
 *
 * Other mechanisms are reached only through their function-table slots in
 * the framework's mechanism array. Every entry returns a GSS-API major
 * status and writes a QNNEGO minor code (facility 3, codes 1000-1069).
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef GSSP2QNNEGO_NEGO_MECH_H
#define GSSP2QNNEGO_NEGO_MECH_H

#include <stdint.h>

#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mechanism property ids the negotiation reads of every negotiable mechanism. */
#define QNNEGO_PROP_AUTHENTICATION 2u
#define QNNEGO_PROP_AUTHORIZATION 3u
#define QNNEGO_PROP_SINGLE_SIGN_ON 8u
#define QNNEGO_PROP_RANK 17u

/* User-property record id of the negotiation log text. */
#define QNNEGO_DATA_NEGLOG 20u

/* Text of a QNNEGO status word; "?" for any other. */
const char* qnnegoerrtostr(OM_uint32 status);

/* Turns logon-data parser status numbers into QNNEGO minor codes. */
OM_uint32 QNNEGO_INT_mapper_func(int status);
typedef OM_uint32 (*qnnego_mapper_f)(int status);
extern qnnego_mapper_f QNNEGO_INT_mapper;

/* ---- credential ---------------------------------------------------------- */
typedef struct QnnegoCredDescStruct {
    qngss_name_t pDesiredName;
    OM_uint32 TimeReq;
    qngss_OID_set pDesiredMechs;
    qngss_cred_usage_t CredUsage;
} QnnegoCredDescStruct;

/* ---- entry points -------------------------------------------------------- */
qngss_ftn_table_struct* QNNEGO_init(void);

OM_uint32 QNNEGO_configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer,
                           qngss_buffer_t pLibPathBuf, qngss_buffer_t pConfigInfoBuf);
OM_uint32 QNNEGO_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                                qngss_OID pMechType, OM_uint32* pMessageContext,
                                qngss_buffer_t pStatusString);
OM_uint32 QNNEGO_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName, OM_uint32 TimeReq,
                              qngss_OID_set pDesiredMechs, qngss_cred_usage_t CredUsage,
                              qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs,
                              OM_uint32* pTimeRec);
OM_uint32 QNNEGO_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle);
OM_uint32 QNNEGO_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                              qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                              qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms);
OM_uint32 QNNEGO_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                                  qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                                  qngss_OID pMechType, OM_uint32 ReqFlags, OM_uint32 TimeReq,
                                  qngss_channel_bindings_t pInputChanBindings,
                                  qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                                  qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                  OM_uint32* pTimeRec);
OM_uint32 QNNEGO_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_cred_id_t pAcceptorCredHandle, qngss_buffer_t pInputToken,
                                    qngss_channel_bindings_t pInputChanBindings,
                                    qngss_name_t* ppSrcName, qngss_OID* ppMechType,
                                    qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                    OM_uint32* pTimeRec, qngss_cred_id_t* ppDelegatedCredHandle);
OM_uint32 QNNEGO_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_buffer_t pOutputToken);
OM_uint32 QNNEGO_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                 OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                 OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen);
OM_uint32 QNNEGO_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                                 OM_uint32* pMaxInputSize);
OM_uint32 QNNEGO_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                      qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                      qngss_buffer_t pOutputMessageBuffer);
OM_uint32 QNNEGO_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                        qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                        int* pConfState, qngss_qop_t* pQopState);
OM_uint32 QNNEGO_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                         qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken);
OM_uint32 QNNEGO_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                            qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                            qngss_qop_t* pQopState);
OM_uint32 QNNEGO_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechanism,
                                        qngss_OID_set* ppNameTypes);
OM_uint32 QNNEGO_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet);
OM_uint32 QNNEGO_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                             qngss_buffer_t pUserPropBuffer);
OM_uint32 QNNEGO_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                   qngss_buffer_t pQopString, qngss_qop_t* pQop);
OM_uint32 QNNEGO_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                   qngss_buffer_t pQopString);
/* Outside the table: answers success and returns nothing. */
OM_uint32 QNNEGO_get_client_domain_username(OM_uint32* pMinorStatus);

#ifdef __cplusplus
}
#endif

#endif /* GSSP2QNNEGO_NEGO_MECH_H */
