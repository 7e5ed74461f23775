/*
 * Reading the configuration tree into the legal-value lists and the
 * mechanism records (MechInfo_t, qngss_mechinfo.h).
 *
 * Schema read here (element names exact unless noted):
 *   QngssConfigFile
 *     Mechanisms/<any>              one mechanism each, in record order:
 *       attributes Name, LibraryName, Prefix, InterfaceType, ObjectId
 *       (required), Directory (optional)
 *       RequiredLibrary (any case)  Path
 *       MechanismProperties         one attribute per property
 *       MechQop                     Value = Default|Low|Medium|High (any
 *                                   case) or a decimal legacy QOP number;
 *                                   data = global QOP names
 *       NegotiatedMechanism (any case)  ObjectId, Enable
 *     LegalValues/AlgorithmName, KeyLength, KeyLengthP, Mode, Padding,
 *       MechanismProperties        name = decimal number
 *     GlobalQOPs/<any>              Value and the algorithm attributes
 *
 * Runs inside qngss_configure on one thread; the records are read without
 * locks afterwards.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_CFG_TREE_H
#define QNGSS_CFG_TREE_H

#include "qngss/qngss_mechinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LegalInfo_struct {
    NameValueData_t AlgNameTypeNVL;
    NameValueData_t KeyLengthTypeNVL;
    NameValueData_t KeyLengthPTypeNVL;
    NameValueData_t ModeTypeNVL;
    NameValueData_t PaddingTypeNVL;
    NameValueData_t MechPropTypeNVL;
} LegalInfo_t;

/* The six legal-value lists of the active configuration. */
extern LegalInfo_t LegalInfo;

/* Reads the tree of pTcfgHandle into LegalInfo, MechCount and pMechInfo.
 * Major 0 on success, else 0x000D0000 with the failing step's minor. */
OM_uint32 read_config_data(OM_uint32* pMinorStatus);

/* Over the children of mechanism MechIndex whose name equals pszElement in
 * any case (MechIndex -1: the children of the root), collects the values of
 * attribute pszAttribute: *pCount = number of such children, *pppList = a
 * zeroed array of that many text pointers holding the values found, in
 * order (free the array only). A child without the attribute logs a
 * configuration warning with WarningCode. */
OM_uint32 qngss_INT_GetMechElementAttributes(OM_uint32* pMinorStatus, int MechIndex,
                                             const char* pszElement, const char* pszAttribute,
                                             OM_uint32 WarningCode, OM_uint32* pCount,
                                             char*** pppList);

/* Releases the mechanism records and the legal-value lists (the texts they
 * point to belong to the configuration image). Property buffers are zeroed
 * first, since they may carry passwords. */
void qngss_INT_FreeConfigRecords(void);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_CFG_TREE_H */
