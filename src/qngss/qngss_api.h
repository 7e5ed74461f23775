/*
 * Public interface of the security-services library (the qngss_ functions),
 * shaped after the GSS-API C bindings.
 *
 * Most calls check that the library is configured, unwrap the caller's
 * handle, choose a logon mechanism (from the handle's pre-header, from an
 * OID, or the default mechanism) and call that mechanism's entry in its
 * function table; objects the mechanism returns are wrapped in pre-headers
 * again. A handle that is not a pre-header of the expected kind, or names a
 * mechanism that is out of range, not usable or not the one the call runs
 * on, is refused with the kind's code (name 0xE10000C8, credential
 * 0xE10000C9, context 0xE10000CA) and 0x000D0000.
 *
 * Every function returns the major status and writes the minor status
 * through its first argument when that is not NULL. Buffers and OID sets
 * returned are released with qngss_release_buffer / qngss_release_oid_set;
 * handles with qngss_release_name, qngss_release_cred and
 * qngss_delete_sec_context.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_API_H
#define QNGSS_QNGSS_API_H

#include <stddef.h>

#include "qngss/cfg_image.h"
#include "qngss/ip_policy.h"
#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_mechinfo.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declared at file scope so that the prototype of qngss_add_address_to_policy_set can name it
   without pulling in a socket header. In C, a struct tag first seen inside a parameter list
   belongs to that prototype alone, and callers' pointers would then be of an incompatible type. */
struct sockaddr;

/* Minor codes of the dispatch. */
#define QNGSS_MIN_ACQUIRE_ONE_MECH 0xE1000087u
#define QNGSS_MIN_ACQUIRE_FAILED 0xE1000088u
#define QNGSS_MIN_INIT_SEC_CONTEXT_FAILED 0xE1000089u
#define QNGSS_MIN_ACCEPT_SEC_CONTEXT_FAILED 0xE100008Au
#define QNGSS_MIN_NAMES_FOR_MECH_FAILED 0xE100008Bu
#define QNGSS_MIN_NO_DEFAULT_FOR_OPERATION 0xE100008Cu
#define QNGSS_MIN_CANONICALIZE_FAILED 0xE100008Du
#define QNGSS_MIN_INDICATE_MECHS_FAILED 0xE100008Eu
#define QNGSS_MIN_PROPERTIES_FOR_USER 0xE1000092u
/* Near the bad-handle codes 0xE10000C8 to 0xE10000CA but not one of them, so a range test for
   handle errors must stop at 0xE10000CA. */
#define QNGSS_MIN_IP_POLICY_FAILED 0xE10000CCu
/* The top byte is 0xE3, where the two store codes below have 0xE1. Compare the full 32-bit value;
   matching on an assumed 0xE1 prefix would miss this one. */
#define QNGSS_MIN_IMPORT_CRED_NO_TOKEN 0xE300010Fu
#define QNGSS_MIN_STORE_CRED_NO_HANDLE 0xE100010Du
#define QNGSS_MIN_STORE_CRED_INTO_NO_HANDLE 0xE100010Eu
/* The top bit is clear here, unlike in the other minor codes of this group: 0x61 is 0xE1 without
   bit 31. A test such as (minor & 0x80000000u) would therefore skip it. The u suffix also matters,
   since the value fits a signed int and would otherwise have that type. */
#define QNGSS_MIN_FEDERATION_NOT_CONFIGURED 0x6100012Cu

#define QNGSS_PROP_NEGOTIATION_SUPPORTED 113u

/* ---- pre-headers ------------------------------------------------------------ */
/* Wraps *ppStructure (when both are non-NULL) in a new pre-header. Returns 1
 * when wrapped or when there was nothing to wrap, 0 when the pre-header
 * could not be allocated (the raw object then stays in *ppStructure). */
int qngss_INT_AllocPreHeader(void** ppStructure, int Mech, qngss_struct_type_t StructType);
/* Takes the pre-header itself, not the address of the handle, so the caller's handle value cannot
   change and other copies of it still point to the same pre-header. Nothing is returned, so a
   caller cannot learn of a failure here. */
void qngss_INT_RefreshPreHeader(PreHeader_t* pPreHeader, int Mech, qngss_struct_type_t StructType);
/* Takes the address of the handle variable and also returns an address, so one more dereference is
   needed to reach a structure pointer. C and C++ convert other object pointers to void* implicitly
   but not to void**, so the address of a differently typed handle needs a cast. */
void** qngss_INT_FreePreHeader(void** ppPreHeader);
/* The const of the argument is not carried over to the result, so the compiler will not stop
   writes through the returned pointer. The result does not tell which mechanism the object belongs
   to; pair it with qngss_INT_GetMech on the same handle before choosing a function table. */
void* qngss_INT_GetRealStruct(const void* pStructure);
/* The result is signed, so a range check before indexing a table has to cover both ends: below
   zero as well as past the last mechanism. */
int qngss_INT_GetMech(const void* pPreHeader);
int qngss_INT_OidToMechIndex(const qngss_OID_desc* pOid);
/* Index is a position in pSet, while the return value is a mechanism index; the two must not be
   mixed. A set of two OIDs has positions 0 and 1, whatever mechanisms they name. Index is
   unsigned, so passing -1 becomes a huge position rather than a negative one. */
int qngss_INT_OidSetIndexToMechIndex(const qngss_OID_set_desc* pSet, size_t Index,
                                     int fReturnDefaultOnNull);

/* ---- helpers ---------------------------------------------------------------- */
int qngss_INT_stricmp(const char* a, const char* b);
int qngss_INT_qn_strcmp(const char* a, const char* b);
int qngss_INT_TestNumeric(const char* pszText);
char* qngss_INT_GetValueString(const NameValueData_t* pList, const char* pszName);
/* The value comes back through ppszValue and the int is kept for the outcome, so test the return
   value before using the string. */
int qngss_INT_IndirectLookupNVL(const char* pszName, char** ppszValue,
                                const NameValueData_t* pList1, const NameValueData_t* pList2);
/* An Alignment of 0 has no multiple to round to, and a Size close to SIZE_MAX may have no larger
   multiple that fits in size_t. Keep both cases away from this call, because the plain size_t
   result has no separate way to report an error. */
size_t qngss_INT_RoundUpBufferSize(size_t Size, size_t Alignment);
/* With C linkage and no qngss_ prefix, this name can clash at link time with a C function of the
   same name in the host program. The (void) is needed for C11, where empty parentheses would leave
   the arguments unchecked. */
void AlgRoutines(void);

/* ---- credentials ------------------------------------------------------------ */
OM_uint32 qngss_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName, OM_uint32 TimeReq,
                             qngss_OID_set pDesiredMechs, qngss_cred_usage_t CredUsage,
                             qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs,
                             OM_uint32* pTimeRec);
/* Takes the address of the handle, so the call can update that one variable. Copies of the handle
   held elsewhere are not updated and must not be used after a successful release. */
OM_uint32 qngss_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle);
OM_uint32 qngss_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                             qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                             qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms);
/* Adds for a single mechanism OID, where qngss_acquire_cred takes a set, and splits the lifetime
   into initiator and acceptor parts. The input handle is passed by value, so the caller's variable
   keeps its value and a new handle can arrive only through ppOutputCredHandle. */
OM_uint32 qngss_add_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pInputCredHandle,
                         qngss_name_t pDesiredName, qngss_OID pDesiredMech,
                         qngss_cred_usage_t CredUsage, OM_uint32 InitiatorTimeReq,
                         OM_uint32 AcceptorTimeReq, qngss_cred_id_t* ppOutputCredHandle,
                         qngss_OID_set* ppActualMechs, OM_uint32* pInitiatorTimeRec,
                         OM_uint32* pAcceptorTimeRec);
/* Reports initiator and acceptor lifetimes separately for one mechanism; qngss_inquire_cred has a
   single lifetime for the whole credential. */
OM_uint32 qngss_inquire_cred_by_mech(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                     qngss_OID pMechType, qngss_name_t* ppName,
                                     OM_uint32* pInitiatorLifetime, OM_uint32* pAcceptorLifetime,
                                     qngss_cred_usage_t* pCredUsage);
OM_uint32 qngss_export_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                            qngss_buffer_t pQngssCredToken);
/* The token is the only input, so whoever holds it has what the call takes to build a credential
   handle; treat it as a secret. No mechanism is passed in, which is why ppMechType reports it. */
OM_uint32 qngss_import_cred(OM_uint32* pMinorStatus, qngss_buffer_t pQngssCredToken,
                            qngss_cred_id_t* ppOutputCredHandle, qngss_OID* ppMechType);
/* OverwriteCred and DefaultCred are neighbours of the same type, so swapping them compiles without
   a warning. CredUsage is the request and pCredUsageStored the result; compare them to see what
   was stored. */
OM_uint32 qngss_store_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                           qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                           OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                           qngss_OID_set* ppElementsStored, qngss_cred_usage_t* pCredUsageStored);
/* Has the parameters of qngss_store_cred with pCredStore inserted after DefaultCred. Keep the two
   signatures in step when changing either. */
OM_uint32 qngss_store_cred_into(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                                OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                                qngss_const_key_value_set_t pCredStore,
                                qngss_OID_set* ppElementsStored,
                                qngss_cred_usage_t* pCredUsageStored);
/* pName is a plain C string with no length, so it must end in NUL. The contents of a qngss buffer
   need not, and cannot be passed on without checking. */
OM_uint32 qngss_ccache_name_by_mech(OM_uint32* pMinorStatus, qngss_OID pMechType, const char* pName,
                                    const char** ppOutNameUnused);
/* Despite its name, mechanism is a buffer; the OID comes back through mechoid. The two buffers are
   separate results, and each needs its own release. */
OM_uint32 qngss_inquire_imported_cred(OM_uint32* pMinorStatus, qngss_cred_id_t cred_handle,
                                      qngss_buffer_t mechanism, qngss_OID* mechoid,
                                      qngss_buffer_t nativeCredToken, OM_uint32* credType);

/* ---- security contexts -------------------------------------------------------- */
OM_uint32 qngss_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                                 qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                                 qngss_OID pMechType, OM_uint32 ReqFlags, OM_uint32 TimeReq,
                                 qngss_channel_bindings_t pInputChanBindings,
                                 qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                                 qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                 OM_uint32* pTimeRec);
/* As in the GSS-API, this runs in a loop. The first round starts with a NULL context handle; each
   later round passes the same variable with the handle left by the previous one, plus the peer's
   next token. A non-empty output token has to be sent to the peer even when more rounds follow. A
   delegated credential is a handle of its own, released apart from the context. */
OM_uint32 qngss_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                   qngss_cred_id_t pAcceptorCredHandle,
                                   qngss_buffer_t pInputTokenBuffer,
                                   qngss_channel_bindings_t pInputChanBindings,
                                   qngss_name_t* ppSrcName, qngss_OID* ppMechType,
                                   qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                   OM_uint32* pTimeRec, qngss_cred_id_t* ppDelegatedCredHandle);
OM_uint32 qngss_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                   qngss_buffer_t pOutputToken);
/* Takes the address of the context handle, where qngss_export_cred takes its handle by value. In
   the GSS-API a successful export ends the local use of the context, so do not keep using copies
   of the old handle. */
OM_uint32 qngss_export_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                   qngss_buffer_t pInterprocessToken);
OM_uint32 qngss_process_context_token(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                      qngss_buffer_t pTokenBuffer);
OM_uint32 qngss_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen);
OM_uint32 qngss_import_sec_context(OM_uint32* pMinorStatus, qngss_buffer_t pInterprocessToken,
                                   qngss_ctx_id_t* ppContextHandle);
OM_uint32 qngss_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                             OM_uint32* pTimeRec);

/* ---- message protection ------------------------------------------------------ */
OM_uint32 qngss_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                                OM_uint32* pMaxInputSize);
/* ConfReqFlag only asks for encryption; pConfState tells whether it was applied. A caller that
   must not send plain text has to pass pConfState and check it before sending the output. */
OM_uint32 qngss_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                     qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                     qngss_buffer_t pOutputMessageBuffer);
OM_uint32 qngss_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                       qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                       int* pConfState, qngss_qop_t* pQopState);
/* The token does not replace the message: both must reach the peer, which passes the same message
   bytes and the token to qngss_verify_mic. */
OM_uint32 qngss_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                        qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken);
/* There is no yes-or-no output: the verdict is the major status itself. Ignoring the return value
   means accepting an unverified message. */
OM_uint32 qngss_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                           qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                           qngss_qop_t* pQopState);

/* ---- names -------------------------------------------------------------------- */
OM_uint32 qngss_import_name(OM_uint32* pMinorStatus, qngss_buffer_t pInputNameBuffer,
                            qngss_OID pInputNameType, qngss_name_t* ppOutputName);
OM_uint32 qngss_release_name(OM_uint32* pMinorStatus, qngss_name_t* ppName);
/* Two answers come back: the status says whether the comparison could be made, *pNameEqual whether
   the names match. Read the second only after the first reports success. */
OM_uint32 qngss_compare_name(OM_uint32* pMinorStatus, qngss_name_t pName1, qngss_name_t pName2,
                             int* pNameEqual);
OM_uint32 qngss_export_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                            qngss_buffer_t pExportedName);
OM_uint32 qngss_display_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                             qngss_buffer_t pOutputNameBuffer, qngss_OID* ppOutputNameType);
/* Source and copy are separate handles afterwards, and each needs its own qngss_release_name. */
OM_uint32 qngss_duplicate_name(OM_uint32* pMinorStatus, qngss_name_t pSrcName,
                               qngss_name_t* ppDestName);
OM_uint32 qngss_canonicalize_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                  qngss_OID pMechType, qngss_name_t* ppOutputName);
OM_uint32 qngss_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechanism,
                                       qngss_OID_set* ppNameTypes);
OM_uint32 qngss_inquire_mechs_for_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                       qngss_OID_set* ppMechTypes);

/* ---- buffers, OID sets and framework inquiries ----------------------------------- */
OM_uint32 qngss_release_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer);
OM_uint32 qngss_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet);
/* Takes the address of the set pointer, so the set may be replaced while it grows; read *ppOidSet
   again after each call instead of keeping an older copy. Usual order: create an empty set, add
   members, pass it to a call such as qngss_acquire_cred, release it. */
OM_uint32 qngss_add_oid_set_member(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                   qngss_OID_set* ppOidSet);
OM_uint32 qngss_release_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet);
OM_uint32 qngss_create_empty_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet);
OM_uint32 qngss_test_oid_set_member(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                    qngss_OID_set pOidSet, int* pPresent);
OM_uint32 qngss_inquire_version(OM_uint32* pMinorStatus, qngss_version_t Version);
OM_uint32 qngss_inquire_properties_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,
                                            qngss_buffer_t pMechPropBuffer);
OM_uint32 qngss_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                            qngss_buffer_t pUserPropBuffer);
OM_uint32 qngss_inquire_properties_for_user_with_encoding(OM_uint32* pMinorStatus,
                                                          qngss_ctx_id_t pContextHandle,
                                                          qngss_buffer_t pUserPropBuffer,
                                                          qngss_buffer_t pEncodedUserPropBuffer);
/* The psz prefix notwithstanding, both outputs are buffers; use their lengths rather than
   searching for a NUL. */
OM_uint32 qngss_inquire_mech_strings(OM_uint32* pMinorStatus, qngss_OID pMechanismOid,
                                     qngss_buffer_t pszMechNameStr, qngss_buffer_t pszMechOidStr);
OM_uint32 qngss_inquire_mech_oid(OM_uint32* pMinorStatus, qngss_buffer_t mechname_buffer,
                                 qngss_OID* mechanism_oid, qngss_buffer_t mechoid_buffer);
OM_uint32 qngss_inquire_elements_for_mech(OM_uint32* pMinorStatus, qngss_OID mechanism_oid,
                                          void* context, qngss_element_callback_t element_callback);
OM_uint32 qngss_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,
                                  qngss_buffer_t pQopString, qngss_qop_t* pQop);
/* Reverse of qngss_qop_string_to_int. Both need the mechanism OID because a QOP number has meaning
   only within its mechanism, so convert back with the same OID. */
OM_uint32 qngss_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid, qngss_qop_t Qop,
                                  qngss_buffer_t pQopString);
OM_uint32 qngss_random(OM_uint32* pMinorStatus, qngss_buffer_t random_bytes);
OM_uint32 qngss_inquire_configuration_sequence(OM_uint32* pMinorStatus, OM_uint32* pSequenceNumber);
OM_uint32 qngss_inquire_idp_parameters(OM_uint32* pMinorStatus, qngss_buffer_t idp_url,
                                       qngss_buffer_t client_id);
OM_uint32 qngss_register_logging_callback(OM_uint32* pMinorStatus,
                                          void (*pCallback)(const char*, void*), void* pClosure);
/* Takes the function but not the closure, so two registrations of one function with different
   closures cannot be told apart here. Keep the closure alive until the callback has been
   unregistered. */
OM_uint32 qngss_unregister_logging_callback(OM_uint32* pMinorStatus,
                                            void (*pCallback)(const char*, void*));
OM_uint32 qngss_set_logging_level(OM_uint32* pMinorStatus, int Level);
/* To change the level for a while, read it here first and give the saved value back to
   qngss_set_logging_level. */
OM_uint32 qngss_get_logging_level(OM_uint32* pMinorStatus, int* pLevel);

/* ---- policy sets (not available) ----------------------------------------------- */
OM_uint32 qngss_create_empty_policy_set(OM_uint32* pMinorStatus, qngss_policy_set_t* ppPolicySet);
/* No length accompanies the address, so its size can follow only from the address family stored in
   it. Set the family and pass the full structure for it. */
OM_uint32 qngss_add_address_to_policy_set(OM_uint32* pMinorStatus, const struct sockaddr* ip,
                                          qngss_policy_set_t pPolicySet);
OM_uint32 qngss_release_policy_set(OM_uint32* pMinorStatus, qngss_policy_set_t* ppPolicySet);
OM_uint32 qngss_inquire_policy_for_user(OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,
                                        qngss_name_t user, qngss_buffer_t user_properties);
OM_uint32 qngss_inquire_qop_for_policy(OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,
                                       qngss_qop_t* pQop);
OM_uint32 qngss_inquire_conf_req_flag_for_policy(OM_uint32* pMinorStatus,
                                                 qngss_policy_set_t pPolicySet, int* pConfReqFlag);
OM_uint32 qngss_inquire_option_for_policy(OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,
                                          qngss_buffer_t option, int* pPresent);
/* Two statuses are in play: the return value is about this call, *pStatus about the policy. Check
   the return value before reading *pStatus. */
OM_uint32 qngss_inquire_status_for_policy(OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,
                                          OM_uint32* pStatus);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_API_H */
