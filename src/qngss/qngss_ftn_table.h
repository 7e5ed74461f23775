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
 * The layout is part of the mechanism interface: each operation keeps its slot
 * number, and the checks at the end pin every slot to its offset.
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

/* Declared at file scope because the operations inquire_ip_policy_for_user (slot 46) and
   add_address_to_policy_set (slot 53) take a const struct sockaddr*. In C, a struct tag that first
   appears inside a parameter list belongs to that list alone, so without this line a caller's
   struct sockaddr pointer would have a different, incompatible type. Both operations pass a
   pointer, so an incomplete type is enough here and no socket header is pulled in. Code that looks
   inside the address has to include the system header itself. */
struct sockaddr;

/* Names the value for gssp_version, the word ahead of the slots. It is kept by hand: adding an
   operation to the list below changes the size of the table, the slot count and the layout checks,
   but not this number. */
#define QNGSS_FTN_TABLE_VERSION 1u

/* The operations of the table, in slot order: X(slot, operation, (parameters))
 * for each, the parameters those of the operation's signature. Everything below
 * is made from this list: the signature gssp_<operation>_fn, the slot type
 * pf_gssp_<operation>, the member ftn_gssp_<operation> of the table and the
 * pin of that member to its slot. A new operation takes the next slot at the end. */
/* clang-format off */
#define QNGSS_FTN_SLOTS(X)                                                                        \
    X(1, acquire_cred, (OM_uint32* pMinorStatus, qngss_name_t pDesiredName, OM_uint32 TimeReq,    \
        qngss_OID_set pDesiredMechs, qngss_cred_usage_t CredUsage,                                \
        qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs, OM_uint32* pTimeRec))  \
    X(2, release_cred, (OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle))                  \
    X(3, inquire_cred, (OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,                     \
        qngss_name_t* ppName, OM_uint32* pLifetimeRec, qngss_cred_usage_t* pCredUsage,            \
        qngss_OID_set* ppMechanisms))                                                             \
    X(4, add_cred, (OM_uint32* pMinorStatus, qngss_cred_id_t pInputCredHandle,                    \
        qngss_name_t pDesiredName, qngss_OID pDesiredMech, qngss_cred_usage_t CredUsage,          \
        OM_uint32 InitiatorTimeReq, OM_uint32 AcceptorTimeReq,                                    \
        qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs,                        \
        OM_uint32* pInitiatorTimeRec, OM_uint32* pAcceptorTimeRec))                               \
    X(5, inquire_cred_by_mech, (OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,             \
        qngss_OID pMechType, qngss_name_t* ppName, OM_uint32* pInitiatorLifetime,                 \
        OM_uint32* pAcceptorLifetime, qngss_cred_usage_t* pCredUsage))                            \
    X(6, export_cred, (OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,                      \
        qngss_buffer_t pQngssCredToken))                                                          \
    X(7, import_cred, (OM_uint32* pMinorStatus, qngss_buffer_t pQngssCredToken,                   \
        qngss_cred_id_t* ppOutputCredHandle, qngss_OID* ppMechType))                              \
    X(8, store_cred, (OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,                       \
        qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech, OM_uint32 OverwriteCred,            \
        OM_uint32 DefaultCred, qngss_OID_set* ppElementsStored,                                   \
        qngss_cred_usage_t* pCredUsageStored))                                                    \
    X(9, store_cred_into, (OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,                  \
        qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech, OM_uint32 OverwriteCred,            \
        OM_uint32 DefaultCred, qngss_const_key_value_set_t pCredStore,                            \
        qngss_OID_set* ppElementsStored, qngss_cred_usage_t* pCredUsageStored))                   \
    X(10, ccache_name_by_mech, (OM_uint32* pMinorStatus, qngss_OID pMechType, const char* pName,  \
        const char** ppOutNameUnused))                                                            \
    X(11, init_sec_context, (OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,       \
        qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName, qngss_OID pMechType,           \
        OM_uint32 ReqFlags, OM_uint32 TimeReq, qngss_channel_bindings_t pInputChanBindings,       \
        qngss_buffer_t pInputToken, qngss_OID* ppActualMechType, qngss_buffer_t pOutputToken,     \
        OM_uint32* pRetFlags, OM_uint32* pTimeRec))                                               \
    X(12, accept_sec_context, (OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,          \
        qngss_cred_id_t pAcceptorCredHandle, qngss_buffer_t pInputTokenBuffer,                    \
        qngss_channel_bindings_t pInputChanBindings, qngss_name_t* ppSrcName,                     \
        qngss_OID* ppMechType, qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,                 \
        OM_uint32* pTimeRec, qngss_cred_id_t* ppDelegatedCredHandle))                             \
    X(13, delete_sec_context, (OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,          \
        qngss_buffer_t pOutputToken))                                                             \
    X(14, export_sec_context, (OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,          \
        qngss_buffer_t pInterprocessToken))                                                       \
    X(15, process_context_token, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,         \
        qngss_buffer_t pTokenBuffer))                                                             \
    X(16, inquire_context, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,               \
        qngss_name_t* ppSrcName, qngss_name_t* ppTargName, OM_uint32* pLifetimeRec,               \
        qngss_OID* ppMechType, OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen))         \
    X(17, import_sec_context, (OM_uint32* pMinorStatus, qngss_buffer_t pInterprocessToken,        \
        qngss_ctx_id_t* ppContextHandle))                                                         \
    X(18, context_time, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,                  \
        OM_uint32* pTimeRec))                                                                     \
    X(19, wrap_size_limit, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,               \
        int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize, OM_uint32* pMaxInputSize))  \
    X(20, wrap, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,         \
        qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,                  \
        qngss_buffer_t pOutputMessageBuffer))                                                     \
    X(21, unwrap, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,                        \
        qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,                  \
        int* pConfState, qngss_qop_t* pQopState))                                                 \
    X(22, get_mic, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,   \
        qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken))                             \
    X(23, verify_mic, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,                    \
        qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer, qngss_qop_t* pQopState))      \
    X(24, compare_name, (OM_uint32* pMinorStatus, qngss_name_t pName1, qngss_name_t pName2,       \
        int* pNameEqual))                                                                         \
    X(25, release_name, (OM_uint32* pMinorStatus, qngss_name_t* ppName))                          \
    X(26, export_name, (OM_uint32* pMinorStatus, qngss_name_t pInputName,                         \
        qngss_buffer_t pExportedName))                                                            \
    X(27, import_name, (OM_uint32* pMinorStatus, qngss_buffer_t pInputNameBuffer,                 \
        qngss_OID pInputNameType, qngss_name_t* ppOutputName))                                    \
    X(28, inquire_names_for_mech, (OM_uint32* pMinorStatus, qngss_OID pMechanism,                 \
        qngss_OID_set* ppNameTypes))                                                              \
    X(29, inquire_mechs_for_name, (OM_uint32* pMinorStatus, qngss_name_t pInputName,              \
        qngss_OID_set* ppMechTypes))                                                              \
    X(30, display_name, (OM_uint32* pMinorStatus, qngss_name_t pInputName,                        \
        qngss_buffer_t pOutputNameBuffer, qngss_OID* ppOutputNameType))                           \
    X(31, canonicalize_name, (OM_uint32* pMinorStatus, qngss_name_t pInputName,                   \
        qngss_OID pMechType, qngss_name_t* ppOutputName))                                         \
    X(32, duplicate_name, (OM_uint32* pMinorStatus, qngss_name_t pSrcName,                        \
        qngss_name_t* ppDestName))                                                                \
    X(33, release_buffer, (OM_uint32* pMinorStatus, qngss_buffer_t pBuffer))                      \
    X(34, indicate_mechs, (OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet))                    \
    X(35, display_status, (OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,        \
        qngss_OID pMechType, OM_uint32* pMessageContext, qngss_buffer_t pStatusString))           \
    X(36, add_oid_set_member, (OM_uint32* pMinorStatus, qngss_OID pMemberOid,                     \
        qngss_OID_set* ppOidSet))                                                                 \
    X(37, release_oid_set, (OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet))                    \
    X(38, create_empty_oid_set, (OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet))               \
    X(39, test_oid_set_member, (OM_uint32* pMinorStatus, qngss_OID pMemberOid,                    \
        qngss_OID_set pOidSet, int* pPresent))                                                    \
    X(40, inquire_version, (OM_uint32* pMinorStatus, qngss_version_t pVersion))                   \
    X(41, configure, (OM_uint32* pMinorStatus, OM_uint32 ClientServer,                            \
        qngss_buffer_t pLibPathBuf, qngss_buffer_t pConfigInfoBuf))                               \
    X(42, inquire_properties_for_mech, (OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,          \
        qngss_buffer_t pMechPropBuffer))                                                          \
    X(43, inquire_properties_for_user, (OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,   \
        qngss_buffer_t pUserPropBuffer))                                                          \
    X(44, inquire_mechstrings, (OM_uint32* pMinorStatus, qngss_OID pMechanismOid,                 \
        qngss_buffer_t pszMechNameStr, qngss_buffer_t pszMechOidStr))                             \
    X(45, terminate, (OM_uint32* pMinorStatus))                                                   \
    X(46, inquire_ip_policy_for_user, (OM_uint32* pMinorStatus, const struct sockaddr* ip,        \
        qngss_name_t user, qngss_buffer_t user_properties, qngss_ip_policy_t policy))             \
    X(47, use_ip_policy_file, (OM_uint32* pMinorStatus, qngss_buffer_t policy_file))              \
    X(48, inquire_elements_for_mech, (OM_uint32* pMinorStatus, qngss_OID mechanism_oid,           \
        void* context, qngss_element_callback_t element_callback))                                \
    X(49, inquire_properties_for_user_with_encoding, (OM_uint32* pMinorStatus,                    \
        qngss_ctx_id_t pContextHandle, qngss_buffer_t pUserPropBuffer,                            \
        qngss_buffer_t pEncodedUserPropBuffer))                                                   \
    X(50, inquire_imported_cred, (OM_uint32* pMinorStatus, qngss_cred_id_t cred_handle,           \
        qngss_buffer_t mechanism, qngss_OID* mechoid, qngss_buffer_t nativeCredToken,             \
        OM_uint32* credType))                                                                     \
    X(51, inquire_idp_parameters, (OM_uint32* pMinorStatus, qngss_buffer_t idp_url,               \
        qngss_buffer_t client_id))                                                                \
    X(52, create_empty_policy_set, (OM_uint32* pMinorStatus, qngss_policy_set_t* ppPolicySet))    \
    X(53, add_address_to_policy_set, (OM_uint32* pMinorStatus, const struct sockaddr* ip,         \
        qngss_policy_set_t pPolicySet))                                                           \
    X(54, release_policy_set, (OM_uint32* pMinorStatus, qngss_policy_set_t* ppPolicySet))         \
    X(55, inquire_policy_for_user, (OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,       \
        qngss_name_t user, qngss_buffer_t user_properties))                                       \
    X(56, inquire_qop_for_policy, (OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,        \
        qngss_qop_t* pQop))                                                                       \
    X(57, inquire_conf_req_flag_for_policy, (OM_uint32* pMinorStatus,                             \
        qngss_policy_set_t pPolicySet, int* pConfReqFlag))                                        \
    X(58, inquire_option_for_policy, (OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,     \
        qngss_buffer_t option, int* pPresent))                                                    \
    X(59, qop_string_to_int, (OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,                    \
        qngss_buffer_t pQopString, qngss_qop_t* pQop))                                            \
    X(60, qop_int_to_string, (OM_uint32* pMinorStatus, qngss_OID pMechTypeOid, qngss_qop_t Qop,   \
        qngss_buffer_t pQopString))                                                               \
    X(61, inquire_status_for_policy, (OM_uint32* pMinorStatus, qngss_policy_set_t pPolicySet,     \
        OM_uint32* pStatus))                                                                      \
    X(62, inquire_mech_oid, (OM_uint32* pMinorStatus, qngss_buffer_t mechname_buffer,             \
        qngss_OID* mechanism_oid, qngss_buffer_t mechoid_buffer))
/* clang-format on */

/* The number of slots. */
#define QNGSS_FTN_COUNT_SLOT(slot, operation, parameters) +1
/* Expands the list with a helper that turns each entry into +1, giving (0 +1 +1 ...), which is 62
   for the present list. The result is an integer constant expression, so it can stand in a static
   assertion or an array size. The outer parentheses keep it whole inside larger expressions such
   as QNGSS_FTN_SLOT_COUNT + 1. It counts entries and ignores their slot numbers. It can't be used
   in a macro that is itself handed to QNGSS_FTN_SLOTS, because the preprocessor does not expand a
   macro again inside its own expansion. */
#define QNGSS_FTN_SLOT_COUNT (0 QNGSS_FTN_SLOTS(QNGSS_FTN_COUNT_SLOT))

/* The signature of each operation a mechanism may offer, and the slot type that
 * points to it. A mechanism's entry point for an operation is named
 * <prefix>_<operation> and declared with it (QNGSS_DECLARE_OPERATION below). */
#define QNGSS_FTN_DECLARE_TYPES(slot, operation, parameters) \
    typedef OM_uint32 gssp_##operation##_fn parameters;      \
    typedef gssp_##operation##_fn* pf_gssp_##operation;
/* For wrap this yields the function type gssp_wrap_fn and the pointer type pf_gssp_wrap. The
   function type is what lets QNGSS_DECLARE_OPERATION declare an entry point without repeating its
   parameters, though the function's definition still has to spell them out. Each parameter list is
   wrapped in parentheses in the list, so its commas do not split it into several macro arguments.
   The macro supplies its own semicolons, hence none here. The line must come before the table,
   whose members use the pointer types. */
QNGSS_FTN_SLOTS(QNGSS_FTN_DECLARE_TYPES)

#define QNGSS_FTN_MEMBER(slot, operation, parameters) pf_gssp_##operation ftn_gssp_##operation;
typedef struct qngss_ftn_table_struct {
    /* Stands first, so a reader can find it at offset 0 without knowing how many slots follow. On
       LP64 it takes 4 bytes and the compiler adds 4 more so that the first pointer is aligned to
       8. A second 4-byte field placed right after it would land in that gap: no slot would move
       and the size would stay the same, so the checks at the end would still pass. An 8-byte field
       there would shift each slot and make them fail. */
    OM_uint32 gssp_version;
    /* Makes one member per operation, for example pf_gssp_wrap ftn_gssp_wrap. The members are laid
       out in the order in which the entries stand in the list; the slot number written in an entry
       has no effect here and is compared with the real position further down. Since each member
       has its own pointer type, storing an entry point with a different signature is a type
       mismatch that the compiler reports. As a slot may be NULL, a caller has to test the member
       before calling through it. */
    QNGSS_FTN_SLOTS(QNGSS_FTN_MEMBER)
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

/* ---- layout pins (LP64: a 4-byte version word padded to 8, then one pointer
 * per slot) ------------------------------------------------------------------ */
#if defined(__cplusplus)
#define QNGSS_LAYOUT_ASSERT(e) static_assert(e, #e)
#else
/* C11 has _Static_assert as a keyword, while the spelling static_assert would need <assert.h>,
   which this header does not include. The #e turns the condition, as it was passed and before its
   macros are expanded, into the message. A failed slot check therefore shows the operation's
   member name and its slot number instead of bare arithmetic. The semicolon is left to the place
   of use. */
#define QNGSS_LAYOUT_ASSERT(e) _Static_assert(e, #e)
#endif

#if defined(__LP64__) || defined(_LP64)
/* Slot numbers start at 1, so one is subtracted before scaling by the pointer size: slot 1 lies at
   8, slot 20 (wrap) at 8 + 19 * 8 = 160 and slot 62 at 8 + 61 * 8 = 496. The leading 8 is the
   version word with its padding, which holds where pointers are 8 bytes and aligned to 8, so the
   definition sits under the LP64 condition. The casts to size_t give the result the same type as
   offsetof and sizeof, which it is compared with. */
#define QNGSS_FTN_SLOT_OFFSET(n) ((size_t)8u + ((size_t)(n)-1u) * sizeof(void*))
/* Compares the slot number written in a list entry with the place the compiler gave the member. If
   an entry were inserted before wrap without renumbering, wrap would move from 160 to 168 while
   its number 20 still gives 160, and the build would stop. The check covers only position against
   number. Two operations that trade both place and number still pass, and so does a changed
   parameter list, so existing entries must keep their number and signature for mechanisms already
   built against the table. */
#define QNGSS_FTN_PIN_SLOT(slot, operation, parameters)                           \
    QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, ftn_gssp_##operation) == \
                        QNGSS_FTN_SLOT_OFFSET(slot));
/* Fails if a field is ever put in front of the version word. C and C++ place the first member of
   such a struct at offset 0, so no padding can cause a failure here. */
QNGSS_LAYOUT_ASSERT(offsetof(qngss_ftn_table_struct, gssp_version) == 0);
/* Requires the table to end right after its last slot, by computing where one further slot would
   begin: 8 + 62 * 8 = 504 bytes. This catches what the checks per slot can't see, such as a
   pointer member added by hand after the generated ones. An operation added through the list
   raises both sides together, to 512 for a 63rd slot, and so needs no change here. */
QNGSS_LAYOUT_ASSERT(sizeof(qngss_ftn_table_struct) ==
                    QNGSS_FTN_SLOT_OFFSET(QNGSS_FTN_SLOT_COUNT + 1));
/* Emits one assertion per list entry. It has to follow the struct, since offsetof needs the
   complete type. The checks run whenever a C or C++ source including this header is compiled for
   an LP64 target, and they add nothing to the program. On other targets the whole block is
   skipped, so a change to the list should be built for LP64 at least once to have its numbering
   checked. */
QNGSS_FTN_SLOTS(QNGSS_FTN_PIN_SLOT)
#endif

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_FTN_TABLE_H */
