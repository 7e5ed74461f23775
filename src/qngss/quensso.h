/*
 * quensso: the driver-facing shim of the security-services library.
 *
 * The driver's session core keeps one security_struct per database
 * connection and hands the address of its reference to every call here. The
 * shim learns the mechanisms the database offers (AuthMech parcels of the
 * configuration reply), records the user's choice, chooses the logon
 * mechanism, builds the credential name, acquires the initiator credential,
 * runs the context-establishment steps of the logon token exchange and
 * protects message bodies with the established context.
 *
 * Every function returns 0 on success, one of the QUENSSO_ codes below, or a
 * major status of the library passed through (a failure when any of bits
 * 31-16 is set); minor statuses go through the reason / min_stat argument.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QUENSSO_H
#define QNGSS_QUENSSO_H

#include <stddef.h>

#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shim's functions and data are part of the shared library's C surface. */
#if defined(__GNUC__)
#define QUENSSO_API __attribute__((visibility("default")))
#else
#define QUENSSO_API
#endif

/* The shim's own status codes. */
#define QUENSSO_MEM_FAIL 1200u
#define QUENSSO_BADPARM_FAIL 1201u
#define QUENSSO_SECPKGMATCH_FAIL 1206u
#define QUENSSO_MECHUNAVAILABLE 1215u
#define QUENSSO_CHARSETNOTSUPP 1216u

/* Their texts, for callers that want to show them. */
extern QUENSSO_API const char QUENSSO_MEM_FAIL_T[];
extern QUENSSO_API const char QUENSSO_BADPARM_FAIL_T[];
extern QUENSSO_API const char QUENSSO_SECPKGMATCH_FAIL_T[];
extern QUENSSO_API const char QUENSSO_MECHUNAVAILABLE_T[];
extern QUENSSO_API const char QUENSSO_CHARSETNOTSUPP_T[];

/* Mechanism names travel in fixed fields of 8 bytes, blank-padded, no NUL. */
#define QUENSSO_MECH_NAME_LEN 8

/* The AuthMech parcel of the configuration reply. */
#define QUENSSO_PCLAUTHMECH 167u

/* Character-set codes of gss_set_mech_char_set. */
#define QUENSSO_CHARSET_DEFAULT 0u
#define QUENSSO_CHARSET_UTF16 190u
#define QUENSSO_CHARSET_UTF8 191u

/* Properties of one mechanism as the shim uses them. */
typedef struct mech_properties_struct {
    OM_uint32 DefaultMechanism;
    OM_uint32 DefaultNegotiatingMechanism;
    OM_uint32 desired_services;
    OM_uint32 desired_cred_time;
    OM_uint32 desired_ctx_time;
    OM_uint32 generate_cred_from_logon;
    OM_uint32 negotiation_supported;
} mech_properties_struct;

/* Per-connection logon state. The OIDs below point into local_mechs,
 * common_mechs or the library's own tables; the structure owns both sets,
 * the handles and every buffer. */
typedef struct security_struct {
    char eye_catcher[8];
    qngss_ctx_id_t context_hdl;
    qngss_cred_id_t cred_hdl;
    qngss_name_t target_name;
    qngss_channel_bindings_t input_bindings;
    qngss_OID_set local_mechs;
    qngss_OID_set common_mechs;
    qngss_OID server_default_mech;
    qngss_OID server_default_negomech;
    qngss_OID client_default_mech;
    qngss_OID client_default_negomech;
    qngss_OID userlgn_mech;
    qngss_OID desired_mech;
    qngss_OID actual_mech;
    qngss_OID desired_char_set;
    OM_uint32 desired_services_mask;
    OM_uint32 actual_services;
    OM_uint32 actual_ctx_time;
    OM_uint32 actual_cred_time;
    OM_uint32 min_stat;
    OM_uint32 io_buffers_local;
    OM_uint32 using_cache;
    OM_uint32 gtw_negomech_level;
    OM_uint32 max_token_size;
    mech_properties_struct mech_properties;
    char userlgn_mech_name[QUENSSO_MECH_NAME_LEN];
    char server_default_mech_name[QUENSSO_MECH_NAME_LEN];
    char server_default_negomech_name[QUENSSO_MECH_NAME_LEN];
    qngss_buffer_desc userlgn_data;
    qngss_buffer_desc quensso_status;
    qngss_buffer_desc wallet_username;
    qngss_buffer_desc wallet_password;
    qngss_buffer_desc wallet_userlgn_data;
    qngss_buffer_desc wallet_error_desc;
    qngss_buffer_desc wallet_qnpid;
} security_struct;

/* User properties of an established or failed context (only the
 * negotiation log is read by the shim). */
typedef struct user_properties_struct {
    qngss_buffer_desc qngss_UserName;
    qngss_buffer_desc qngss_Domain;
    qngss_buffer_desc qngss_AuthUserString;
    qngss_buffer_desc qngss_AuditTrailId;
    qngss_buffer_desc qngss_MechData;
    qngss_buffer_desc qngss_Role;
    qngss_buffer_desc qngss_Profile;
    qngss_buffer_desc qngss_QNNEGOLOG;
} user_properties_struct;

/* 1 once the library has been configured by this process. The driver
 * serialises the calls that read and write it. */
extern QUENSSO_API int g_isQNGSSInitialized;

/* ---- configuration and the mechanism lists ---------------------------------- */
QUENSSO_API OM_uint32 do_gss_inquire_version_v2(OM_uint32 uLog, OM_uint32* min_stat,
                                                qngss_version_t version, qngss_buffer_t errmsg_p);
QUENSSO_API OM_uint32 gss_append_common_mechs_list(security_struct** handle_temp, OM_uint32 uLog,
                                                   OM_uint32* reason, void* authrespbuf);
QUENSSO_API OM_uint32 gss_get_available_mechs(security_struct** handle_temp, OM_uint32 uLog,
                                              OM_uint32* reason, void** alm_str,
                                              OM_uint32* alm_str_len, OM_uint32 alm_item_len);
QUENSSO_API OM_uint32 gss_set_user_mech_info(security_struct** handle_temp, OM_uint32 uLog,
                                             OM_uint32* reason, char* userlgn_mech_name,
                                             char* userlgn_data_ptr, OM_uint32 userlgn_data_len);
QUENSSO_API OM_uint32 gss_set_mech_char_set(security_struct** handle_temp, OM_uint32* reason,
                                            unsigned char mech_char_set);
QUENSSO_API OM_uint32 gss_set_gtw_negomech_level(security_struct** handle_temp,
                                                 OM_uint32 gtw_negomech_level);
QUENSSO_API OM_uint32 gss_set_desired_services(security_struct** handle_temp, OM_uint32 uLog,
                                               OM_uint32* reason, OM_uint32 desired_services_mask);
QUENSSO_API OM_uint32 gss_get_negomech_support(security_struct** handle_temp, OM_uint32 uLog,
                                               OM_uint32* min_stat,
                                               OM_uint32* client_negomech_support);
QUENSSO_API void gss_free(void* mem);

/* ---- logon token exchange and message protection ---------------------------- */
QUENSSO_API OM_uint32 gss_init(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                               OM_uint32* max_token_size, char** package_enum, char* QNPid,
                               int usernamel, char* username, int passwordl, char* password,
                               int domainl, char* domain);
QUENSSO_API OM_uint32 gss_gen_cred_from_logon(security_struct** handle_temp);
QUENSSO_API OM_uint32 gss_call(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                               qngss_buffer_t in, qngss_buffer_t out);
QUENSSO_API OM_uint32 gss_get_actual_mech_name(security_struct** handle_temp, OM_uint32 uLog,
                                               OM_uint32* reason, qngss_buffer_t mechname_found);
QUENSSO_API OM_uint32 quensso_gss_wrap(security_struct** handle_temp, OM_uint32* min_stat,
                                       int conf_req_flag, qngss_qop_t qop_req,
                                       qngss_buffer_t buffer_in, int* conf_state,
                                       qngss_buffer_t buffer_out);
QUENSSO_API OM_uint32 quensso_gss_unwrap(security_struct** handle_temp, OM_uint32* min_stat,
                                         qngss_buffer_t buffer_in, qngss_buffer_t buffer_out,
                                         int* conf_state, qngss_qop_t* qop_state);
QUENSSO_API OM_uint32 do_gss_release_buffer(OM_uint32* reason, qngss_buffer_t buffer);
/* The texts of a failed call's statuses: of the major status when it is the library's
 * (0x10000 and above), and of the minor status, read by the session's mechanism when the
 * session has one (handle_temp may be NULL or point to NULL). Joined by "; " into a text
 * released with do_gss_release_buffer; empty when neither status has a text. */
QUENSSO_API OM_uint32 gss_status_text(security_struct** handle_temp, OM_uint32 major,
                                      OM_uint32 minor, qngss_buffer_t text);
QUENSSO_API OM_uint32 gss_term(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QUENSSO_H */
