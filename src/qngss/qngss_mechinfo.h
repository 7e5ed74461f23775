/*
 * The framework's table of configured logon mechanisms and the library-wide
 * state that configuration writes once and everything else reads without a
 * lock afterwards.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_MECHINFO_H
#define QNGSS_QNGSS_MECHINFO_H

#include "algapi/algapi.h"
#include "qngss/cfg_image.h"
#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An element id with its attribute list. */
typedef struct NameValueData_struct {
    int ElementId;
    int Count;
    NameValueList_t* pPtr;
} NameValueData_t;

typedef struct NegMechInfo_struct {
    int fEnabled;
    char* pNegotiatedMech;
} NegMechInfo_t;

typedef struct NewQopData_struct {
    int MechQopElementId;
    char* pszMechQopValue;
    char* pszGlobalQop;
    NameValueData_t GlobalQopNVL;
} NewQopData_t;

typedef struct QopInfo_struct {
    int MechQop;
    AlgQOP AlgQop;
} QopInfo_t;

/* One configured logon mechanism. Texts point into the working copy of the
 * configuration image unless marked own. */
typedef struct MechInfo_struct {
    int MechElementId;
    char* pszMechName;
    int MechId;
    char* pszLibraryName;
    char* pszMechPrefix;
    char* pszInterfaceType;
    char* pszMechOidString;
    char* pszDirectoryName;
    OM_uint32 RequiredLibCount;
    char** ppRequiredLib; /* own */
    NameValueData_t MechPropNVL;
    OM_uint32 NegotiatedMechCount;
    NegMechInfo_t* pNegMechInfo; /* own */
    int NewQopDataCount;
    NewQopData_t* pNewQopData; /* own */
    int MechQopElementId;
    char* pszMechQopValue;
    char* pszGlobalQop;
    NameValueData_t GlobalQopNVL;
    OM_uint32 DefaultQopCount;
    AlgQOPEx* pDefaultQOPs; /* own */
    OM_uint32 LowQopCount;
    AlgQOPEx* pLowQOPs;
    OM_uint32 MediumQopCount;
    AlgQOPEx* pMediumQOPs;
    OM_uint32 HighQopCount;
    AlgQOPEx* pHighQOPs;
    OM_uint32 LegacyQopCount;
    int MechQopValue;
    QopInfo_t QopInfo;
    char* pszQopOid;          /* own */
    qngss_OID_set pQopOidSet; /* own */
    qngss_OID_desc MechOid;   /* own octets */
    void* LibHandle;
    qngss_buffer_desc MechPropBuffer; /* own */
    int fEnabled;
    int fUseMech;
    int fDefaultMech;
    int fRepackageBuffer;
    int fRepackageOidSet;
    int fUseDirectoryName;
    qngss_ftn_table_struct MechFtnTable;
} MechInfo_t;

/* Pre-header that wraps every name, credential and context handle crossing
 * the public interface. */
#define QNGSS_PREHEADER_ID 0x1234ABCD
typedef enum qngss_struct_type_enum {
    QNGSS_STRUCT_NAME = 0,
    QNGSS_STRUCT_CRED = 1,
    QNGSS_STRUCT_CONTEXT = 2
} qngss_struct_type_t;

typedef struct PreHeader_struct {
    int PreHeaderId;
    int Mech;
    qngss_struct_type_t StructType;
    void* pStructure;
} PreHeader_t;

/* Library states. */
#define QNGSS_LIB_NOT_CONFIGURED 1
#define QNGSS_LIB_CONFIGURING 2
#define QNGSS_LIB_READY 3

/* Library-wide state (defined in qngss_globals.cpp). */
extern int LibraryStatus;
extern OM_uint32 MechCount;
extern MechInfo_t* pMechInfo;
extern int DefaultMech;
extern qngss_OID_set pIndicateMechsOidSet;

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_MECHINFO_H */
