/*
 * Services built on the configuration: the configuration cache (reference-
 * counted entries rebuilt when a configuration file changes), whole-file
 * record locks, mechanism property sets, user properties with the policy
 * helpers of an accepting side, and the credential token.
 *
 * Credential token (implicit private-class tagging):
 *   E0 len { E0 len { C0 len mech-OID, C1 len mech-token [, C2 len info] } }
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_CACHE_H
#define QNGSS_QNGSS_CACHE_H

#include <stdint.h>

#include "algapi/algapi.h"
#include "qngss/cfg_image.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- configuration cache -------------------------------------------------- */
#define GSSP_CACHE_TAG 0x13577531u

typedef void* gssp_cache_data_t;
typedef gssp_cache_data_t (*gssp_cache_constructor_f)(tcfg_handle_t hConfig);
typedef void (*gssp_cache_destructor_f)(gssp_cache_data_t pData);

typedef struct gssp_cache_header_desc {
    struct gssp_cache_header_desc* pNext;
    gssp_cache_data_t pData;
    OM_uint32 uRefCount;
} gssp_cache_header_desc;

typedef struct gssp_cache_desc {
    OM_uint32 uHeader;
    gssp_cache_constructor_f pfCtor;
    gssp_cache_destructor_f pfDtor;
    tcfg_handle_t tcfgHandle;
    gssp_cache_header_desc* pHead;
    OM_uint32 uTrailer;
} gssp_cache_desc;

typedef gssp_cache_desc* gssp_cache_handle_t;

OM_uint32 gssp_create_cache(OM_uint32* pMinorStatus, gssp_cache_constructor_f pfCtor,
                            gssp_cache_destructor_f pfDtor, gssp_cache_handle_t* ppCache);
OM_uint32 gssp_acquire_cache_entry(OM_uint32* pMinorStatus, gssp_cache_handle_t pCache,
                                   gssp_cache_data_t* ppData);
OM_uint32 gssp_release_cache_entry(OM_uint32* pMinorStatus, gssp_cache_handle_t pCache,
                                   gssp_cache_data_t pData);
OM_uint32 gssp_display_cache(OM_uint32* pMinorStatus, gssp_cache_handle_t pCache);
/* Destroys a cache, its entries and its configuration handle. The library's
 * own cache lives for the process; this serves caches made for a while. */
void gssp_destroy_cache(gssp_cache_handle_t pCache);

/* The library's cache, created by qngss_configure (NULL before). */
gssp_cache_handle_t qngss_INT_GetConfigCache(void);

/* ---- whole-file record locks ---------------------------------------------- */
OM_uint32 gssp_lock_file_exclusive(OM_uint32* pMinorStatus, int fd);
OM_uint32 gssp_lock_file_shared(OM_uint32* pMinorStatus, int fd);
OM_uint32 gssp_unlock_file(OM_uint32* pMinorStatus, int fd);

/* ---- mechanism property sets ---------------------------------------------- */
#define GSSP_KEYSTRING_MAX 256u
#define GSSP_DHKEY_SIZE 80u
#define GSSP_DHKEY2048_SIZE 256u

/* A Diffie-Hellman group value, big-endian, in a buffer of the set's own. */
typedef struct gssp_keystring_desc {
    OM_uint32 Length;
    unsigned char Data[GSSP_KEYSTRING_MAX];
} gssp_keystring_desc;

typedef struct qns_ldap_tlsprops_desc {
    char* tt_cacert;
    char* tt_cacertdir;
    char* tt_cert;
    char* tt_key;
    char* tt_randfile;
    char* tt_reqcert;
    char* tt_ciphersuite;
    char* tt_crlcheck;
} qns_ldap_tlsprops_t;

typedef struct qns_ldap_options_desc {
    char* tl_ldaprefer;
    char* tl_ldapderef;
    int32_t tl_ldapdebug;
    OM_uint32 tl_ldaprebind;
    char* tl_ldapsaslsecprops;
    qns_ldap_tlsprops_t tl_tlsprops;
    OM_uint32 tl_unsafeserverconnect;
} qns_ldap_options_t;

typedef struct qns_ldap_service_desc {
    char* ts_servicename;
    char* ts_server;
    int32_t ts_port;
    char* ts_realm;
    char* ts_systemfqdn;
    char* ts_basefqdn;
    char* ts_grpbasefqdn;
    char* ts_userbasefqdn;
    qns_ldap_options_t ts_ldapoptions;
    char* ts_randomdev;
    char* ts_mechanism;
    OM_uint32 ts_svcbindrqd;
    OM_uint32 ts_usetls;
    char* ts_svcfqdn;
    char* ts_svcpassword; /* secret: zeroed on release */
    OM_uint32 ts_svcpasswdprot;
    char* ts_svcpasswdfile;
    /* Owned by the LDAP mechanism; not filled here. */
    void* ts_svcmutex;
    void* ts_svcpasswdlist;
    int32_t ts_svcpasswdidx;
    int64_t ts_svcpfilemtime;
    void* ts_policy;
} qns_ldap_service_t;

typedef struct gssp_mechprops_desc {
    char* MechName;
    qngss_OID MechOID;
    OM_uint32 AuthenticationSupported;
    OM_uint32 AuthorizationSupported;
    OM_uint32 SingleSignOnSupported;
    OM_uint32 MechanismEnabled;
    OM_uint32 DefaultMechanism;
    int32_t MechanismRank;
    OM_uint32 GenerateCredentialFromLogon;
    OM_uint32 DelegateCredentials;
    OM_uint32 MutualAuthentication;
    OM_uint32 ReplayDetection;
    OM_uint32 OutOfSequenceDetection;
    OM_uint32 ConfidentialityDesired;
    OM_uint32 IntegrityDesired;
    OM_uint32 AnonymousAuthentication;
    int32_t DesiredContextTime;
    int32_t DesiredCredentialTime;
    int32_t CredentialUsage;
    OM_uint32 UseLdapConfig;
    qns_ldap_service_t LdapService;
    OM_uint32 ProxySupported;
    char* CertFile;
    char* PrivateKeyFile;
    char* PrivateKeyPasswd; /* secret: zeroed on release */
    OM_uint32 PrivateKeyPasswdProtected;
    char* CACertFile;
    char* CACertDir;
    OM_uint32 SigningHashAlg;
    OM_uint32 CredentialIsUPN;
    OM_uint32 VerifyDHKey;
    gssp_keystring_desc DHKeyP;
    gssp_keystring_desc DHKeyG;
    gssp_keystring_desc DHKeyP2048;
    gssp_keystring_desc DHKeyG2048;
    AlgQOP MechQop;
    OM_uint32 LdapNeedcanon;
    void* LdapRegex; /* owned by the LDAP mechanism */
    void* LdapError;
    void* AuthSearch;
    char* QuendralKeyTab;
    OM_uint32 MechanismIgnoresQop;
    char* JWTDecryptionKeyFile;
    char* JWTVerificationKeyFile;
    int32_t JWTSkewTime;
    char* JWTKeyDirectory;
    int32_t JWTKeyCacheRefreshTime;
    int32_t JWTRestAPITimeLimit;
    int32_t JWTRestAPITimeOutValue;
    int32_t JWTTokenSizelimit;
} gssp_mechprops_desc;

typedef gssp_mechprops_desc* gssp_mechprops_t;

OM_uint32 gssp_get_mechprops(OM_uint32* pMinorStatus, const char* pszMechName,
                             gssp_mechprops_t* ppProps);
OM_uint32 gssp_release_mechprops(OM_uint32* pMinorStatus, gssp_mechprops_t pProps);

/* ---- user properties and policy ---------------------------------------------- */
typedef struct qngss_user_properties_desc_struct {
    unsigned char authenticated;
    unsigned char authorized;
    unsigned char mechpolicyapplied;
    char* username;
    char* profile;
    char* authuser;
    char* mechname;
    qngss_OID mechoid;
    char* service;
    qngss_buffer_desc proxy_user_props;
    qngss_name_t user_name;
    qngss_buffer_t user_properties;
} qngss_user_properties_desc, *qngss_user_properties_t;

#define QNGSS_POLICY_HAS_POLICY 0x1u
#define QNGSS_POLICY_NO_DIRECT_CONNECT 0x2u
#define QNGSS_POLICY_NO_QOP_FOUND 0x4u

typedef struct qngss_policy_struct {
    qngss_qop_t qop;
    int conf_req_flag;
    OM_uint32 flags;
} qngss_policy_desc, *qngss_policy_t;

OM_uint32 qngss_INT_ParseUserProperties(const qngss_buffer_desc* pBuffer, qngss_name_t pName,
                                        qngss_user_properties_t pRecord);
/* Frees a NULL-terminated malloc'ed array of malloc'ed records, each with
 * the texts and buffers it owns. */
void qngss_INT_FreeUserProperties(qngss_user_properties_t* ppRecords);
int qngss_INT_IsMechanismRestricted(qngss_policy_t pPolicy, qngss_user_properties_t pRecord,
                                    const char* const* ppszMechNames);
void qngss_INT_FillQOP(qngss_policy_t pPolicy, qngss_user_properties_t pRecord,
                       const char* const* ppszConfQops, const char* const* ppszIntegQops);
void qngss_INT_FillOptions(qngss_policy_t pPolicy, qngss_user_properties_t pRecord,
                           const char* const* ppszOptions);

/* ---- credential token ------------------------------------------------------ */
OM_uint32 qngss_INT_EncodeMechCredToken(OM_uint32* pMinorStatus, int MechIndex,
                                        const qngss_buffer_desc* pMechToken,
                                        const qngss_buffer_desc* pInfo, qngss_buffer_t pToken);
OM_uint32 qngss_INT_DecodeQngssCredToken(OM_uint32* pMinorStatus, const qngss_buffer_desc* pToken,
                                         int* pMechIndex, qngss_buffer_t pMechToken,
                                         qngss_buffer_t pInfo);
OM_uint32 qngss_INT_PeekHeader(const qngss_buffer_desc* pToken, char** ppszMechName,
                               OM_uint32* pMinorStatus);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_CACHE_H */
