/*
 * Mode initialisation of qngss_configure and the install paths, and the
 * configuration-cache entry with the identity-provider settings.
 *
 * In client mode the library asks its host process for the client
 * installation directory through four optional hooks that the host may
 * export; a host without them (such as the driver) gets the built-in
 * configuration image. Test mode takes a directory from the caller.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_MODE_H
#define QNGSS_QNGSS_MODE_H

#include "qngss/cfg_image.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque error token of the host hooks; NULL means no error. */
typedef void* QnClientErrorToken_t;

typedef const char* (*pfn_getErrorDescription)(QnClientErrorToken_t token);
typedef QnClientErrorToken_t (*pfn_getClientPath)(const char** ppPath);
typedef void (*pfn_freeError)(QnClientErrorToken_t token);
typedef void (*pfn_freeString)(const char* pszText);

/* Install types of the path builder. */
#define QNGSS_INSTALL_CLIENT 1
#define QNGSS_INSTALL_FIXED_2 2
#define QNGSS_INSTALL_FIXED_4 4
#define QNGSS_INSTALL_FIXED_5 5

OM_uint32 qngss_INT_ClientModeInit(OM_uint32* pMinorStatus, qngss_buffer_t pVersionBuf);
OM_uint32 qngss_INT_TestModeInit(OM_uint32* pMinorStatus, qngss_buffer_t pDirectoryBuf);
OM_uint32 qngss_INT_ServerModeInit(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer);
int qngss_INT_IsPavrinePresented(void);

const char* qngss_INT_call_pvq_getErrorDescription(QnClientErrorToken_t token);
QnClientErrorToken_t qngss_INT_call_pvq_getClientPath(const char** ppPath);
void qngss_INT_call_pvq_freeError(QnClientErrorToken_t token);
void qngss_INT_call_pvq_freeString(const char* pszText);

/* Path results are fresh malloc'ed texts owned by the caller. */
OM_uint32 GetUserClientPath(char** ppszPath, OM_uint32* pMinorStatus);
OM_uint32 GetUserInstallDir(char** ppszDirectory, OM_uint32* pMinorStatus, const char* pszVersion);
OM_uint32 GetQngssFilePath(OM_uint32* pMinorStatus, const char* pszAppend, char** ppszPath,
                           int InstallType, qngss_buffer_t pVersionBuf);
OM_uint32 GetQngssFilePath_Unix(OM_uint32* pMinorStatus, const char* pszAppend, char** ppszPath,
                                int InstallType, const char* pszVersion);

/* ---- configuration-cache entry ------------------------------------------- */
typedef struct gssp_cache_status_struct {
    OM_uint32 MajorStatus;
    OM_uint32 MinorStatus;
} gssp_cache_status_desc;

typedef struct qngss_config_cache_struct {
    qngss_buffer_desc idp_url;
    qngss_buffer_desc client_id;
    gssp_cache_status_desc cache_status;
} qngss_config_cache_desc;

/* Reads GlobalValues/IdpConfig (IdpUrl, ClientId) of the handle; NULL only
 * when memory runs out. */
void* qngss_INT_constructor(tcfg_handle_t hConfig);
void qngss_INT_destructor(void* pEntry);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_MODE_H */
