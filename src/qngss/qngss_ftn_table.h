/*
 * The function table of one logon mechanism: a version word followed by 62
 * entry points in fixed slot order. A mechanism's init function clears the
 * table, sets gssp_version to 1 and fills the slots it offers; an empty slot
 * (NULL) means the mechanism does not offer that operation.
 *
 * Every entry returns the major status and writes the minor status through
 * its first argument. Mechanisms receive their own objects, never the
 * framework's pre-header handles.
 *
 * The layout is part of the mechanism interface and is pinned below.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_FTN_TABLE_H
#define QNGSS_QNGSS_FTN_TABLE_H

#include <stddef.h>

#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

#define QNGSS_FTN_TABLE_VERSION 1u
#define QNGSS_FTN_SLOT_COUNT 62

/* The signature of each operation a mechanism may offer. A mechanism's entry
 * point for an operation is named <prefix>_<operation> and declared with it
 * (QNGSS_DECLARE_OPERATION below). */
typedef OM_uint32 gssp_acquire_cred_fn(OM_uint32* pMinorStatus, qngss_name_t pDesiredName,
                                       OM_uint32 TimeReq, qngss_OID_set pDesiredMechs,
                                       qngss_cred_usage_t CredUsage,
                                       qngss_cred_id_t* ppOutputCredHandle,
                                       qngss_OID_set* ppActualMechs, OM_uint32* pTimeRec);
typedef OM_uint32 gssp_release_cred_fn(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle);
typedef OM_uint32 gssp_inquire_cred_fn(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                       qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                                       qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms);
typedef OM_uint32 gssp_add_cred_fn(OM_uint32* pMinorStatus, qngss_cred_id_t pInputCredHandle,
                                   qngss_name_t pDesiredName, qngss_OID pDesiredMech,
                                   qngss_cred_usage_t CredUsage, OM_uint32 InitiatorTimeReq,
                                   OM_uint32 AcceptorTimeReq, qngss_cred_id_t* ppOutputCredHandle,
                                   qngss_OID_set* ppActualMechs, OM_uint32* pInitiatorTimeRec,
                                   OM_uint32* pAcceptorTimeRec);
typedef OM_uint32 gssp_inquire_cred_by_mech_fn(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                               qngss_OID pMechType, qngss_name_t* ppName,
                                               OM_uint32* pInitiatorLifetime,
                                               OM_uint32* pAcceptorLifetime,
                                               qngss_cred_usage_t* pCredUsage);
typedef OM_uint32 gssp_export_cred_fn(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                      qngss_buffer_t pQngssCredToken);
typedef OM_uint32 gssp_import_cred_fn(OM_uint32* pMinorStatus, qngss_buffer_t pQngssCredToken,
                                      qngss_cred_id_t* ppOutputCredHandle, qngss_OID* ppMechType);
typedef OM_uint32 gssp_store_cred_fn(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                     qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                                     OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                                     qngss_OID_set* ppElementsStored,
                                     qngss_cred_usage_t* pCredUsageStored);
typedef OM_uint32 gssp_store_cred_into_fn(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                          qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                                          OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                                          qngss_const_key_value_set_t pCredStore,
                                          qngss_OID_set* ppElementsStored,
                                          qngss_cred_usage_t* pCredUsageStored);
typedef OM_uint32 gssp_ccache_name_by_mech_fn(OM_uint32* pMinorStatus, qngss_OID pMechType,
                                              const char* pName, const char** ppOutNameUnused);
typedef OM_uint32 gssp_init_sec_context_fn(
    OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle, qngss_ctx_id_t* ppContextHandle,
    qngss_name_t pTargetName, qngss_OID pMechType, OM_uint32 ReqFlags, OM_uint32 TimeReq,
    qngss_channel_bindings_t pInputChanBindings, qngss_buffer_t pInputToken,
    qngss_OID* ppActualMechType, qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
    OM_uint32* pTimeRec);
typedef OM_uint32 gssp_accept_sec_context_fn(
    OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle, qngss_cred_id_t pAcceptorCredHandle,
    qngss_buffer_t pInputTokenBuffer, qngss_channel_bindings_t pInputChanBindings,
    qngss_name_t* ppSrcName, qngss_OID* ppMechType, qngss_buffer_t pOutputToken,
    OM_uint32* pRetFlags, OM_uint32* pTimeRec, qngss_cred_id_t* ppDelegatedCredHandle);
typedef OM_uint32 gssp_delete_sec_context_fn(OM_uint32* pMinorStatus,
                                             qngss_ctx_id_t* ppContextHandle,
                                             qngss_buffer_t pOutputToken);
typedef OM_uint32 gssp_export_sec_context_fn(OM_uint32* pMinorStatus,
                                             qngss_ctx_id_t* ppContextHandle,
                                             qngss_buffer_t pInterprocessToken);
typedef OM_uint32 gssp_process_context_token_fn(OM_uint32* pMinorStatus,
                                                qngss_ctx_id_t pContextHandle,
                                                qngss_buffer_t pTokenBuffer);
typedef OM_uint32 gssp_inquire_context_fn(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                          qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                          OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                          OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen);
typedef OM_uint32 gssp_import_sec_context_fn(OM_uint32* pMinorStatus,
                                             qngss_buffer_t pInterprocessToken,
                                             qngss_ctx_id_t* ppContextHandle);
typedef OM_uint32 gssp_context_time_fn(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                       OM_uint32* pTimeRec);
typedef OM_uint32 gssp_wrap_size_limit_fn(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                          int ConfReqFlag, qngss_qop_t QopReq,
                                          OM_uint32 ReqOutputSize, OM_uint32* pMaxInputSize);
typedef OM_uint32 gssp_wrap_fn(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                               int ConfReqFlag, qngss_qop_t QopReq,
                               qngss_buffer_t pInputMessageBuffer, int* pConfState,
                               qngss_buffer_t pOutputMessageBuffer);
typedef OM_uint32 gssp_unwrap_fn(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 qngss_buffer_t pInputMessageBuffer,
                                 qngss_buffer_t pOutputMessageBuffer, int* pConfState,
                                 qngss_qop_t* pQopState);
typedef OM_uint32 gssp_get_mic_fn(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                  qngss_qop_t QopReq, qngss_buffer_t pMessageBuffer,
                                  qngss_buffer_t pMessageToken);
typedef OM_uint32 gssp_verify_mic_fn(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                     qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                                     qngss_qop_t* pQopState);
typedef OM_uint32 gssp_compare_name_fn(OM_uint32* pMinorStatus, qngss_name_t pName1,
                                       qngss_name_t pName2, int* pNameEqual);
typedef OM_uint32 gssp_release_name_fn(OM_uint32* pMinorStatus, qngss_name_t* ppName);
typedef OM_uint32 gssp_export_name_fn(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                      qngss_buffer_t pExportedName);
typedef OM_uint32 gssp_import_name_fn(OM_uint32* pMinorStatus, qngss_buffer_t pInputNameBuffer,
                                      qngss_OID pInputNameType, qngss_name_t* ppOutputName);
typedef OM_uint32 gssp_inquire_names_for_mech_fn(OM_uint32* pMinorStatus, qngss_OID pMechanism,
                                                 qngss_OID_set* ppNameTypes);
typedef OM_uint32 gssp_inquire_mechs_for_name_fn(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                                 qngss_OID_set* ppMechTypes);
typedef OM_uint32 gssp_display_name_fn(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                       qngss_buffer_t pOutputNameBuffer,
                                       qngss_OID* ppOutputNameType);
typedef OM_uint32 gssp_canonicalize_name_fn(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                            qngss_OID pMechType, qngss_name_t* ppOutputName);
typedef OM_uint32 gssp_duplicate_name_fn(OM_uint32* pMinorStatus, qngss_name_t pSrcName,
                                         qngss_name_t* ppDestName);
typedef OM_uint32 gssp_release_buffer_fn(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer);
typedef OM_uint32 gssp_indicate_mechs_fn(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet);
typedef OM_uint32 gssp_display_status_fn(OM_uint32* pMinorStatus, OM_uint32 StatusValue,
                                         int StatusType, qngss_OID pMechType,
                                         OM_uint32* pMessageContext, qngss_buffer_t pStatusString);
typedef OM_uint32 gssp_add_oid_set_member_fn(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                             qngss_OID_set* ppOidSet);
typedef OM_uint32 gssp_release_oid_set_fn(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet);
typedef OM_uint32 gssp_create_empty_oid_set_fn(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet);
typedef OM_uint32 gssp_test_oid_set_member_fn(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                              qngss_OID_set pOidSet, int* pPresent);
typedef OM_uint32 gssp_inquire_version_fn(OM_uint32* pMinorStatus, qngss_version_t pVersion);
typedef OM_uint32 gssp_configure_fn(OM_uint32* pMinorStatus, OM_uint32 ClientServer,
                                    qngss_buffer_t pLibPathBuf, qngss_buffer_t pConfigInfoBuf);
typedef OM_uint32 gssp_inquire_properties_for_mech_fn(OM_uint32* pMinorStatus,
                                                      qngss_OID pMechTypeOid,
                                                      qngss_buffer_t pMechPropBuffer);
typedef OM_uint32 gssp_inquire_properties_for_user_fn(OM_uint32* pMinorStatus,
                                                      qngss_ctx_id_t pContextHandle,
                                                      qngss_buffer_t pUserPropBuffer);
typedef OM_uint32 gssp_inquire_mechstrings_fn(OM_uint32* pMinorStatus, qngss_OID pMechanismOid,
                                              qngss_buffer_t pszMechNameStr,
                                              qngss_buffer_t pszMechOidStr);
typedef OM_uint32 gssp_terminate_fn(OM_uint32* pMinorStatus);
typedef OM_uint32 gssp_inquire_ip_policy_for_user_fn(OM_uint32* pMinorStatus,
                                                     const struct sockaddr* ip, qngss_name_t user,
                                                     qngss_buffer_t user_properties,
                                                     qngss_ip_policy_t policy);
typedef OM_uint32 gssp_use_ip_policy_file_fn(OM_uint32* pMinorStatus, qngss_buffer_t policy_file);
typedef OM_uint32 gssp_inquire_elements_for_mech_fn(OM_uint32* pMinorStatus,
                                                    qngss_OID mechanism_oid, void* context,
                                                    qngss_element_callback_t element_callback);
typedef OM_uint32 gssp_inquire_properties_for_user_with_encoding_fn(
    OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_buffer_t pUserPropBuffer,
    qngss_buffer_t pEncodedUserPropBuffer);
typedef OM_uint32 gssp_inquire_imported_cred_fn(OM_uint32* pMinorStatus,
                                                qngss_cred_id_t cred_handle,
                                                qngss_buffer_t mechanism, qngss_OID* mechoid,
                                                qngss_buffer_t nativeCredToken,
                                                OM_uint32* credType);
typedef OM_uint32 gssp_inquire_idp_parameters_fn(OM_uint32* pMinorStatus, qngss_buffer_t idp_url,
                                                 qngss_buffer_t client_id);
typedef OM_uint32 gssp_create_empty_policy_set_fn(OM_uint32* pMinorStatus,
                                                  qngss_policy_set_t* ppPolicySet);
typedef OM_uint32 gssp_add_address_to_policy_set_fn(OM_uint32* pMinorStatus,
                                                    const struct sockaddr* ip,
                                                    qngss_policy_set_t pPolicySet);
typedef OM_uint32 gssp_release_policy_set_fn(OM_uint32* pMinorStatus,
                                             qngss_policy_set_t* ppPolicySet);
typedef OM_uint32 gssp_inquire_policy_for_user_fn(OM_uint32* pMinorStatus,
                                                  qngss_policy_set_t pPolicySet, qngss_name_t user,
                                                  qngss_buffer_t user_properties);
typedef OM_uint32 gssp_inquire_qop_for_policy_fn(OM_uint32* pMinorStatus,
                                                 qngss_policy_set_t pPolicySet, qngss_qop_t* pQop);
typedef OM_uint32 gssp_inquire_conf_req_flag_for_policy_fn(OM_uint32* pMinorStatus,
                                                           qngss_policy_set_t pPolicySet,
                                                           int* pConfReqFlag);
typedef OM_uint32 gssp_inquire_option_for_policy_fn(OM_uint32* pMinorStatus,
                                                    qngss_policy_set_t pPolicySet,
                                                    qngss_buffer_t option, int* pPresent);
typedef OM_uint32 gssp_qop_string_to_int_fn(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,
                                            qngss_buffer_t pQopString, qngss_qop_t* pQop);
typedef OM_uint32 gssp_qop_int_to_string_fn(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,
                                            qngss_qop_t Qop, qngss_buffer_t pQopString);
typedef OM_uint32 gssp_inquire_status_for_policy_fn(OM_uint32* pMinorStatus,
                                                    qngss_policy_set_t pPolicySet,
                                                    OM_uint32* pStatus);
typedef OM_uint32 gssp_inquire_mech_oid_fn(OM_uint32* pMinorStatus, qngss_buffer_t mechname_buffer,
                                           qngss_OID* mechanism_oid, qngss_buffer_t mechoid_buffer);

/* Pointers to them, the slots of the table. */
typedef gssp_acquire_cred_fn* pf_gssp_acquire_cred;
typedef gssp_release_cred_fn* pf_gssp_release_cred;
typedef gssp_inquire_cred_fn* pf_gssp_inquire_cred;
typedef gssp_add_cred_fn* pf_gssp_add_cred;
typedef gssp_inquire_cred_by_mech_fn* pf_gssp_inquire_cred_by_mech;
typedef gssp_export_cred_fn* pf_gssp_export_cred;
typedef gssp_import_cred_fn* pf_gssp_import_cred;
typedef gssp_store_cred_fn* pf_gssp_store_cred;
typedef gssp_store_cred_into_fn* pf_gssp_store_cred_into;
typedef gssp_ccache_name_by_mech_fn* pf_gssp_ccache_name_by_mech;
typedef gssp_init_sec_context_fn* pf_gssp_init_sec_context;
typedef gssp_accept_sec_context_fn* pf_gssp_accept_sec_context;
typedef gssp_delete_sec_context_fn* pf_gssp_delete_sec_context;
typedef gssp_export_sec_context_fn* pf_gssp_export_sec_context;
typedef gssp_process_context_token_fn* pf_gssp_process_context_token;
typedef gssp_inquire_context_fn* pf_gssp_inquire_context;
typedef gssp_import_sec_context_fn* pf_gssp_import_sec_context;
typedef gssp_context_time_fn* pf_gssp_context_time;
typedef gssp_wrap_size_limit_fn* pf_gssp_wrap_size_limit;
typedef gssp_wrap_fn* pf_gssp_wrap;
typedef gssp_unwrap_fn* pf_gssp_unwrap;
typedef gssp_get_mic_fn* pf_gssp_get_mic;
typedef gssp_verify_mic_fn* pf_gssp_verify_mic;
typedef gssp_compare_name_fn* pf_gssp_compare_name;
typedef gssp_release_name_fn* pf_gssp_release_name;
typedef gssp_export_name_fn* pf_gssp_export_name;
typedef gssp_import_name_fn* pf_gssp_import_name;
typedef gssp_inquire_names_for_mech_fn* pf_gssp_inquire_names_for_mech;
typedef gssp_inquire_mechs_for_name_fn* pf_gssp_inquire_mechs_for_name;
typedef gssp_display_name_fn* pf_gssp_display_name;
typedef gssp_canonicalize_name_fn* pf_gssp_canonicalize_name;
typedef gssp_duplicate_name_fn* pf_gssp_duplicate_name;
typedef gssp_release_buffer_fn* pf_gssp_release_buffer;
typedef gssp_indicate_mechs_fn* pf_gssp_indicate_mechs;
typedef gssp_display_status_fn* pf_gssp_display_status;
typedef gssp_add_oid_set_member_fn* pf_gssp_add_oid_set_member;
typedef gssp_release_oid_set_fn* pf_gssp_release_oid_set;
typedef gssp_create_empty_oid_set_fn* pf_gssp_create_empty_oid_set;
typedef gssp_test_oid_set_member_fn* pf_gssp_test_oid_set_member;
typedef gssp_inquire_version_fn* pf_gssp_inquire_version;
typedef gssp_configure_fn* pf_gssp_configure;
typedef gssp_inquire_properties_for_mech_fn* pf_gssp_inquire_properties_for_mech;
typedef gssp_inquire_properties_for_user_fn* pf_gssp_inquire_properties_for_user;
typedef gssp_inquire_mechstrings_fn* pf_gssp_inquire_mechstrings;
typedef gssp_terminate_fn* pf_gssp_terminate;
typedef gssp_inquire_ip_policy_for_user_fn* pf_gssp_inquire_ip_policy_for_user;
typedef gssp_use_ip_policy_file_fn* pf_gssp_use_ip_policy_file;
typedef gssp_inquire_elements_for_mech_fn* pf_gssp_inquire_elements_for_mech;
typedef gssp_inquire_properties_for_user_with_encoding_fn*
    pf_gssp_inquire_properties_for_user_with_encoding;
typedef gssp_inquire_imported_cred_fn* pf_gssp_inquire_imported_cred;
typedef gssp_inquire_idp_parameters_fn* pf_gssp_inquire_idp_parameters;
typedef gssp_create_empty_policy_set_fn* pf_gssp_create_empty_policy_set;
typedef gssp_add_address_to_policy_set_fn* pf_gssp_add_address_to_policy_set;
typedef gssp_release_policy_set_fn* pf_gssp_release_policy_set;
typedef gssp_inquire_policy_for_user_fn* pf_gssp_inquire_policy_for_user;
typedef gssp_inquire_qop_for_policy_fn* pf_gssp_inquire_qop_for_policy;
typedef gssp_inquire_conf_req_flag_for_policy_fn* pf_gssp_inquire_conf_req_flag_for_policy;
typedef gssp_inquire_option_for_policy_fn* pf_gssp_inquire_option_for_policy;
typedef gssp_qop_string_to_int_fn* pf_gssp_qop_string_to_int;
typedef gssp_qop_int_to_string_fn* pf_gssp_qop_int_to_string;
typedef gssp_inquire_status_for_policy_fn* pf_gssp_inquire_status_for_policy;
typedef gssp_inquire_mech_oid_fn* pf_gssp_inquire_mech_oid;

typedef struct qngss_ftn_table_struct {
    OM_uint32 gssp_version;
    pf_gssp_acquire_cred ftn_gssp_acquire_cred;                               /* slot 1 */
    pf_gssp_release_cred ftn_gssp_release_cred;                               /* slot 2 */
    pf_gssp_inquire_cred ftn_gssp_inquire_cred;                               /* slot 3 */
    pf_gssp_add_cred ftn_gssp_add_cred;                                       /* slot 4 */
    pf_gssp_inquire_cred_by_mech ftn_gssp_inquire_cred_by_mech;               /* slot 5 */
    pf_gssp_export_cred ftn_gssp_export_cred;                                 /* slot 6 */
    pf_gssp_import_cred ftn_gssp_import_cred;                                 /* slot 7 */
    pf_gssp_store_cred ftn_gssp_store_cred;                                   /* slot 8 */
    pf_gssp_store_cred_into ftn_gssp_store_cred_into;                         /* slot 9 */
    pf_gssp_ccache_name_by_mech ftn_gssp_ccache_name_by_mech;                 /* slot 10 */
    pf_gssp_init_sec_context ftn_gssp_init_sec_context;                       /* slot 11 */
    pf_gssp_accept_sec_context ftn_gssp_accept_sec_context;                   /* slot 12 */
    pf_gssp_delete_sec_context ftn_gssp_delete_sec_context;                   /* slot 13 */
    pf_gssp_export_sec_context ftn_gssp_export_sec_context;                   /* slot 14 */
    pf_gssp_process_context_token ftn_gssp_process_context_token;             /* slot 15 */
    pf_gssp_inquire_context ftn_gssp_inquire_context;                         /* slot 16 */
    pf_gssp_import_sec_context ftn_gssp_import_sec_context;                   /* slot 17 */
    pf_gssp_context_time ftn_gssp_context_time;                               /* slot 18 */
    pf_gssp_wrap_size_limit ftn_gssp_wrap_size_limit;                         /* slot 19 */
    pf_gssp_wrap ftn_gssp_wrap;                                               /* slot 20 */
    pf_gssp_unwrap ftn_gssp_unwrap;                                           /* slot 21 */
    pf_gssp_get_mic ftn_gssp_get_mic;                                         /* slot 22 */
    pf_gssp_verify_mic ftn_gssp_verify_mic;                                   /* slot 23 */
    pf_gssp_compare_name ftn_gssp_compare_name;                               /* slot 24 */
    pf_gssp_release_name ftn_gssp_release_name;                               /* slot 25 */
    pf_gssp_export_name ftn_gssp_export_name;                                 /* slot 26 */
    pf_gssp_import_name ftn_gssp_import_name;                                 /* slot 27 */
    pf_gssp_inquire_names_for_mech ftn_gssp_inquire_names_for_mech;           /* slot 28 */
    pf_gssp_inquire_mechs_for_name ftn_gssp_inquire_mechs_for_name;           /* slot 29 */
    pf_gssp_display_name ftn_gssp_display_name;                               /* slot 30 */
    pf_gssp_canonicalize_name ftn_gssp_canonicalize_name;                     /* slot 31 */
    pf_gssp_duplicate_name ftn_gssp_duplicate_name;                           /* slot 32 */
    pf_gssp_release_buffer ftn_gssp_release_buffer;                           /* slot 33 */
    pf_gssp_indicate_mechs ftn_gssp_indicate_mechs;                           /* slot 34 */
    pf_gssp_display_status ftn_gssp_display_status;                           /* slot 35 */
    pf_gssp_add_oid_set_member ftn_gssp_add_oid_set_member;                   /* slot 36 */
    pf_gssp_release_oid_set ftn_gssp_release_oid_set;                         /* slot 37 */
    pf_gssp_create_empty_oid_set ftn_gssp_create_empty_oid_set;               /* slot 38 */
    pf_gssp_test_oid_set_member ftn_gssp_test_oid_set_member;                 /* slot 39 */
    pf_gssp_inquire_version ftn_gssp_inquire_version;                         /* slot 40 */
    pf_gssp_configure ftn_gssp_configure;                                     /* slot 41 */
    pf_gssp_inquire_properties_for_mech ftn_gssp_inquire_properties_for_mech; /* slot 42 */
    pf_gssp_inquire_properties_for_user ftn_gssp_inquire_properties_for_user; /* slot 43 */
    pf_gssp_inquire_mechstrings ftn_gssp_inquire_mechstrings;                 /* slot 44 */
    pf_gssp_terminate ftn_gssp_terminate;                                     /* slot 45 */
    pf_gssp_inquire_ip_policy_for_user ftn_gssp_inquire_ip_policy_for_user;   /* slot 46 */
    pf_gssp_use_ip_policy_file ftn_gssp_use_ip_policy_file;                   /* slot 47 */
    pf_gssp_inquire_elements_for_mech ftn_gssp_inquire_elements_for_mech;     /* slot 48 */
    pf_gssp_inquire_properties_for_user_with_encoding
        ftn_gssp_inquire_properties_for_user_with_encoding;               /* slot 49 */
    pf_gssp_inquire_imported_cred ftn_gssp_inquire_imported_cred;         /* slot 50 */
    pf_gssp_inquire_idp_parameters ftn_gssp_inquire_idp_parameters;       /* slot 51 */
    pf_gssp_create_empty_policy_set ftn_gssp_create_empty_policy_set;     /* slot 52 */
    pf_gssp_add_address_to_policy_set ftn_gssp_add_address_to_policy_set; /* slot 53 */
    pf_gssp_release_policy_set ftn_gssp_release_policy_set;               /* slot 54 */
    pf_gssp_inquire_policy_for_user ftn_gssp_inquire_policy_for_user;     /* slot 55 */
    pf_gssp_inquire_qop_for_policy ftn_gssp_inquire_qop_for_policy;       /* slot 56 */
    pf_gssp_inquire_conf_req_flag_for_policy
        ftn_gssp_inquire_conf_req_flag_for_policy;                        /* slot 57 */
    pf_gssp_inquire_option_for_policy ftn_gssp_inquire_option_for_policy; /* slot 58 */
    pf_gssp_qop_string_to_int ftn_gssp_qop_string_to_int;                 /* slot 59 */
    pf_gssp_qop_int_to_string ftn_gssp_qop_int_to_string;                 /* slot 60 */
    pf_gssp_inquire_status_for_policy ftn_gssp_inquire_status_for_policy; /* slot 61 */
    pf_gssp_inquire_mech_oid ftn_gssp_inquire_mech_oid;                   /* slot 62 */
} qngss_ftn_table_struct;

/* Mechanism init function: returns the mechanism's filled table. */
typedef qngss_ftn_table_struct* (*pf_qngss_init)(void);

/* A mechanism names the operations it offers in one list,
 * <NAME>_OPERATIONS(X, prefix), which applies X(prefix, operation) to each;
 * its entry points are declared from that list and its table is filled from
 * it. Every mechanism of this library offers the operations of the list
 * below and adds its own. */
/* clang-format off */
#define QNGSS_CORE_OPERATIONS(X, prefix) \
    X(prefix, acquire_cred) \
    X(prefix, release_cred) \
    X(prefix, inquire_cred) \
    X(prefix, init_sec_context) \
    X(prefix, delete_sec_context) \
    X(prefix, inquire_context) \
    X(prefix, wrap_size_limit) \
    X(prefix, wrap) \
    X(prefix, unwrap) \
    X(prefix, get_mic) \
    X(prefix, verify_mic) \
    X(prefix, inquire_names_for_mech) \
    X(prefix, indicate_mechs) \
    X(prefix, display_status) \
    X(prefix, configure) \
    X(prefix, inquire_properties_for_user) \
    X(prefix, qop_string_to_int) \
    X(prefix, qop_int_to_string)
/* clang-format on */

/* Declares the entry point <prefix>_<operation> with the operation's signature. */
#define QNGSS_DECLARE_OPERATION(prefix, operation) gssp_##operation##_fn prefix##_##operation;

/* ---- layout pins (LP64: a 4-byte version word padded to 8, then 62
 * pointers) ---------------------------------------------------------------- */
#if defined(__cplusplus)
#define QNGSS_LAYOUT_ASSERT(e) static_assert(e, #e)
#else
#define QNGSS_LAYOUT_ASSERT(e) _Static_assert(e, #e)
#endif

#if defined(__LP64__) || defined(_LP64)
#define QNGSS_FTN_SLOT_OFFSET(n) ((size_t)8u + ((size_t)(n)-1u) * sizeof(void*))
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, gssp_version) == 0);
QNGSS_LAYOUT_ASSERT(sizeof(qngss_ftn_table_struct) == 8u + 62u * sizeof(void*));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_acquire_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(1));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_release_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(2));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(3));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_add_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(4));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_cred_by_mech) ==
                    QNGSS_FTN_SLOT_OFFSET(5));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_export_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(6));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_import_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(7));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_store_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(8));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_store_cred_into) ==
                    QNGSS_FTN_SLOT_OFFSET(9));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_ccache_name_by_mech) ==
                    QNGSS_FTN_SLOT_OFFSET(10));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_init_sec_context) ==
                    QNGSS_FTN_SLOT_OFFSET(11));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_accept_sec_context) ==
                    QNGSS_FTN_SLOT_OFFSET(12));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_delete_sec_context) ==
                    QNGSS_FTN_SLOT_OFFSET(13));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_export_sec_context) ==
                    QNGSS_FTN_SLOT_OFFSET(14));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_process_context_token) ==
                    QNGSS_FTN_SLOT_OFFSET(15));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_context) ==
                    QNGSS_FTN_SLOT_OFFSET(16));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_import_sec_context) ==
                    QNGSS_FTN_SLOT_OFFSET(17));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_context_time) ==
                    QNGSS_FTN_SLOT_OFFSET(18));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_wrap_size_limit) ==
                    QNGSS_FTN_SLOT_OFFSET(19));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_wrap) == QNGSS_FTN_SLOT_OFFSET(20));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_unwrap) == QNGSS_FTN_SLOT_OFFSET(21));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_get_mic) ==
                    QNGSS_FTN_SLOT_OFFSET(22));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_verify_mic) ==
                    QNGSS_FTN_SLOT_OFFSET(23));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_compare_name) ==
                    QNGSS_FTN_SLOT_OFFSET(24));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_release_name) ==
                    QNGSS_FTN_SLOT_OFFSET(25));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_export_name) ==
                    QNGSS_FTN_SLOT_OFFSET(26));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_import_name) ==
                    QNGSS_FTN_SLOT_OFFSET(27));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_names_for_mech) ==
                    QNGSS_FTN_SLOT_OFFSET(28));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_mechs_for_name) ==
                    QNGSS_FTN_SLOT_OFFSET(29));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_display_name) ==
                    QNGSS_FTN_SLOT_OFFSET(30));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_canonicalize_name) ==
                    QNGSS_FTN_SLOT_OFFSET(31));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_duplicate_name) ==
                    QNGSS_FTN_SLOT_OFFSET(32));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_release_buffer) ==
                    QNGSS_FTN_SLOT_OFFSET(33));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_indicate_mechs) ==
                    QNGSS_FTN_SLOT_OFFSET(34));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_display_status) ==
                    QNGSS_FTN_SLOT_OFFSET(35));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_add_oid_set_member) ==
                    QNGSS_FTN_SLOT_OFFSET(36));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_release_oid_set) ==
                    QNGSS_FTN_SLOT_OFFSET(37));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_create_empty_oid_set) ==
                    QNGSS_FTN_SLOT_OFFSET(38));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_test_oid_set_member) ==
                    QNGSS_FTN_SLOT_OFFSET(39));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_version) ==
                    QNGSS_FTN_SLOT_OFFSET(40));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_configure) ==
                    QNGSS_FTN_SLOT_OFFSET(41));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_properties_for_mech) ==
                    QNGSS_FTN_SLOT_OFFSET(42));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_properties_for_user) ==
                    QNGSS_FTN_SLOT_OFFSET(43));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_mechstrings) ==
                    QNGSS_FTN_SLOT_OFFSET(44));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_terminate) ==
                    QNGSS_FTN_SLOT_OFFSET(45));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_ip_policy_for_user) ==
                    QNGSS_FTN_SLOT_OFFSET(46));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_use_ip_policy_file) ==
                    QNGSS_FTN_SLOT_OFFSET(47));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_elements_for_mech) ==
                    QNGSS_FTN_SLOT_OFFSET(48));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct,
                             ftn_gssp_inquire_properties_for_user_with_encoding) ==
                    QNGSS_FTN_SLOT_OFFSET(49));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_imported_cred) ==
                    QNGSS_FTN_SLOT_OFFSET(50));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_idp_parameters) ==
                    QNGSS_FTN_SLOT_OFFSET(51));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_create_empty_policy_set) ==
                    QNGSS_FTN_SLOT_OFFSET(52));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_add_address_to_policy_set) ==
                    QNGSS_FTN_SLOT_OFFSET(53));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_release_policy_set) ==
                    QNGSS_FTN_SLOT_OFFSET(54));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_policy_for_user) ==
                    QNGSS_FTN_SLOT_OFFSET(55));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_qop_for_policy) ==
                    QNGSS_FTN_SLOT_OFFSET(56));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_conf_req_flag_for_policy) ==
                    QNGSS_FTN_SLOT_OFFSET(57));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_option_for_policy) ==
                    QNGSS_FTN_SLOT_OFFSET(58));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_qop_string_to_int) ==
                    QNGSS_FTN_SLOT_OFFSET(59));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_qop_int_to_string) ==
                    QNGSS_FTN_SLOT_OFFSET(60));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_status_for_policy) ==
                    QNGSS_FTN_SLOT_OFFSET(61));
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_mech_oid) ==
                    QNGSS_FTN_SLOT_OFFSET(62));
#endif

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_FTN_TABLE_H */
