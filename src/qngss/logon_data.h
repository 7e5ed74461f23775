/*
 * Logon data (mechdata) parsing and the user-property records an accepting
 * side hands back after logon.
 *
 * Logon data is either a plain principal (user[@realm][@@password], or user
 * and password joined by "@@") or white-space separated key=value items:
 * authcid=, password=, realm=, authzid=, mech=, user=, profile=,
 * userproperties=, cred=, token=. A value may be quoted with ' or " (a
 * doubled quote stands for one); a ',' ends the list. Text that begins with
 * ",," carries one leading field that is skipped.
 *
 * All functions take the mechanism's status mapper first, return 0 or
 * 0x000D0000 and write mapper(status) through the minor-status pointer when
 * that is not NULL (success: mapper(0x21000064)).
 *
 * User-property records, back to back in the machine's byte order:
 *   u16 id | u16 record length (multiple of 4) | u16 text length | text | 0..
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_LOGON_DATA_H
#define QNGSS_LOGON_DATA_H

#include <stdint.h>

#include "qnat/qnat.h"
#include "qngss/logon_string.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parser status numbers. */
#define QNAT_ST_LEADING_FIELD 8
#define QNAT_ST_DUP_AUTHCID 9
#define QNAT_ST_DUP_PASSWORD 10
#define QNAT_ST_DUP_REALM 11
#define QNAT_ST_DUP_AUTHZID 12
#define QNAT_ST_DUP_MECH 13
#define QNAT_ST_DUP_USER 14
#define QNAT_ST_DUP_PROFILE 15
#define QNAT_ST_UNKNOWN_PROPERTY 16
#define QNAT_ST_PROFILE_NOT_NAMED 20
#define QNAT_ST_PROFILE_NOT_AUTHORIZED 21
#define QNAT_ST_USER_NOT_NAMED 22
#define QNAT_ST_USER_NOT_AUTHORIZED 23
#define QNAT_ST_BUFFER_TOO_SMALL 24
#define QNAT_ST_DUP_USERPROPERTIES 25
#define QNAT_ST_DUP_TOKEN 26
#define QNAT_ST_DUP_CRED 29

/* User-property record ids. */
#define QNGSS_DATA_MECHDATA 5u
#define QNGSS_DATA_ATTRIBUTES 8u
#define QNGSS_DATA_USERNAME_UTF8 9u
#define QNGSS_DATA_DOMAIN_UTF8 10u
#define QNGSS_DATA_AUTHUSERSTRING_UTF8 11u
#define QNGSS_DATA_AUDITTRAIL_ID_UTF8 12u
#define QNGSS_DATA_ROLE_UTF8 13u
#define QNGSS_DATA_PROFILE_UTF8 14u
#define QNGSS_DATA_MECHNAME_UTF8 15u
#define QNGSS_DATA_MECHOIDSTR_UTF8 16u
#define QNGSS_DATA_MECHOIDDER 17u
#define QNGSS_DATA_SERVICE 19u

#define QNGSS_ATTRIBUTES_RECORD_SIZE 16u

typedef struct qngss_data_attributes_struct {
    uint16_t qngss_DataId; /* 8 */
    uint16_t qngss_Length; /* 16 */
    uint16_t qngss_AttributesLength;
    unsigned char qngss_Authorized;
    unsigned char qngss_Authenticated;
    unsigned char qngss_MechPolicyApplied;
    unsigned char qngss_RFU[7];
} qngss_data_attributes_t;

typedef enum qns_authorizeas_enum {
    QNS_AUTHZ_ILLEGAL = -1,
    QNS_AUTHZ_DEFAULT = 0,
    QNS_AUTHZ_NONE = 1,
    QNS_AUTHZ_USER = 2,
    QNS_AUTHZ_SERVICE = 3
} qns_authorizeas_t;

typedef enum qns_authtype_enum {
    QNS_AUTHTYPE_LEGACY = 0,
    QNS_AUTHTYPE_LIGHTWEIGHT = 1
} qns_authtype_t;

typedef char* qns_name_t;
typedef qns_name_t* qns_namelist_t; /* NULL-terminated */

typedef struct qns_authorizations_struct {
    qns_authorizeas_t ta_authorizeas;
    char* ta_service;
    char* ta_userfqdn;
    char* ta_ldapurl;
    char* ta_databasename;
    qns_namelist_t ta_roles;
    qns_namelist_t ta_profile;
    qns_namelist_t ta_user;
    qns_authtype_t ta_authtype;
} qns_authorizations_t;

OM_uint32 qnat_parse_logon_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus, const char* text,
                             char** upn, char** authcid, char** password, char** realm,
                             char** authzid, char** mech, char** user, char** profile,
                             char** encuserprops, char** encexpcredtoken, char** token,
                             qnat_flags_t flags);

OM_uint32 qnat_fill_authorizations_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                     qngss_buffer_t pProperties, const char* authcid,
                                     const char* domain, const qns_authorizations_t* pAuth,
                                     const char* desiredUser, const char* desiredProfile,
                                     uint32_t fillService);

OM_uint32 qnat_fill_mechinfo_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                               qngss_buffer_t pExisting, qngss_buffer_t pNew,
                               const unsigned char* pAuthenticated, const qngss_OID_desc* pMechOid);

OM_uint32 qnat_validate_kerberos_logdata_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                           const char* logdata);

/* Case-insensitive compares through the C library's lower-case table. */
int qnat_stricmp(const char* a, const char* b);
int qnat_strnicmp(const char* a, const char* b, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_LOGON_DATA_H */
