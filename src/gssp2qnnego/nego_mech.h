/*
 * The QNNEGO negotiation mechanism: it has no cryptography of its own. The
 * client starts a context with every negotiable mechanism at once and sends
 * all their first tokens in one NegTokenInit; every later token in either
 * direction is a NegTokenResp carrying each mechanism's next token and state
 * (gssp2qnnego/nego_codec.h). The two sides settle on one mechanism, and the
 * finished context forwards message protection to it.
 *
 * Other mechanisms are reached only through their function-table slots in
 * the framework's mechanism array. Every entry returns a GSS-API major
 * status and writes a QNNEGO minor code (facility 3, codes 1000-1069).
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef GSSP2QNNEGO_NEGO_MECH_H
#define GSSP2QNNEGO_NEGO_MECH_H

#include <stdint.h>

#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mechanism property ids the negotiation reads of every negotiable mechanism. */
#define QNNEGO_PROP_AUTHENTICATION 2u
#define QNNEGO_PROP_AUTHORIZATION 3u
#define QNNEGO_PROP_SINGLE_SIGN_ON 8u
#define QNNEGO_PROP_RANK 17u

/* User-property record id of the negotiation log text. */
#define QNNEGO_DATA_NEGLOG 20u

/* Text of a QNNEGO status word; "?" for any other. */
const char* qnnegoerrtostr(OM_uint32 status);

/* Turns logon-data parser status numbers into QNNEGO minor codes. */
OM_uint32 QNNEGO_INT_mapper_func(int status);
typedef OM_uint32 (*qnnego_mapper_f)(int status);
extern qnnego_mapper_f QNNEGO_INT_mapper;

/* ---- credential ---------------------------------------------------------- */
typedef struct QnnegoCredDescStruct {
    qngss_name_t pDesiredName;
    OM_uint32 TimeReq;
    qngss_OID_set pDesiredMechs;
    qngss_cred_usage_t CredUsage;
} QnnegoCredDescStruct;

/* ---- entry points -------------------------------------------------------- */
qngss_ftn_table_struct* QNNEGO_init(void);

/* The operations QNNEGO offers, each the entry point QNNEGO_<operation> with the
 * operation's signature (qngss_ftn_table.h); its table offers these and no other. */
/* clang-format off */
#define QNNEGO_OPERATIONS(X, prefix) \
    QNGSS_CORE_OPERATIONS(X, prefix) \
    X(prefix, accept_sec_context)
/* clang-format on */
QNNEGO_OPERATIONS(QNGSS_DECLARE_OPERATION, QNNEGO)

/* Outside the table: answers success and returns nothing. */
OM_uint32 QNNEGO_get_client_domain_username(OM_uint32* pMinorStatus);

#ifdef __cplusplus
}
#endif

#endif /* GSSP2QNNEGO_NEGO_MECH_H */
