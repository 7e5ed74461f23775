/*
 * Library initialisation of the security-services library: qngss_configure,
 * the load-status text, mechanism loading and the process-wide state that
 * configuration writes once.
 *
 * qngss_configure(minor, ClientServer, LibPath, ConfigInfo):
 *   ClientServer 1 client, 3 test; 4 and 6 the same with the alternate image
 *   file named by QNGSS_BIN_FILE; 2 and 5 (server) are refused.
 *   ConfigInfo (optional) receives the load-status text followed by the
 *   mechanisms' configure texts (not NUL-terminated; release it with
 *   gssp_release_buffer).
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_INIT_H
#define QNGSS_QNGSS_INIT_H

#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QNGSS_CLIENT 1u
#define QNGSS_SERVER 2u
#define QNGSS_TEST 3u
#define QNGSS_CLIENT_ALTBIN 4u
#define QNGSS_SERVER_ALTBIN 5u
#define QNGSS_TEST_ALTBIN 6u

OM_uint32 qngss_configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer,
                          qngss_buffer_t pLibPathBuf, qngss_buffer_t pConfigInfoBuf);
OM_uint32 qngss_terminate(OM_uint32* pMinorStatus);
void qngss_INT_LibTerminate(void);

/* ---- load-status text ------------------------------------------------------ */
void qngss_INT_AddLoadStrings(const char* pszPath, const char* pszMessage);
void qngss_INT_AddLoadStatus(int Ignored, const char* pszMessage);
/* Hands the text over (length = bytes used, no terminator counted) or,
 * without a buffer, discards it; the text is empty afterwards. */
void qngss_INT_GetLoadStatus(qngss_buffer_t pBuffer);
void qngss_INT_LogConfigIssue(OM_uint32 Code);
void qngss_INT_LogConfigFilenameIssue(const char* pszFirst, const char* pszSecond);

/* ---- mechanism loading ----------------------------------------------------- */
typedef enum loadLibraryFlagsEnum { STATIC_LIBRARY = 0, DYNAMIC_LIBRARY = 1 } loadLibraryFlagsEnum;

typedef struct vector_table_entry_struct {
    const char* mechInitFunctName;
    pf_qngss_init initFunct;
} vector_table_entry;

qngss_ftn_table_struct* qngss_INT_get_call_vector(void* LibHandle, const char* pszEntryName);
void* qngss_INT_linux_loadLibrary(const char* pszPath, int Flags);

/* Directory of mechanism libraries and path of the configuration file set
 * by the mode initialisation; NULL unless set. */
const char* qngss_INT_GetMechLibPath(void);
const char* qngss_INT_GetConfigFilePath(void);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_INIT_H */
