/*
 * Texts of status words: the three facility tables and the display-status
 * operations.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_STATUS_TEXT_H
#define QNGSS_QNGSS_STATUS_TEXT_H

#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Static text of a minor status of the loader / library / crypto facility;
 * "?" for a value that is not in the table. */
const char* loadqngsserrtostr(OM_uint32 code);
const char* qngsserrtostr(OM_uint32 code);
const char* algerrtostr(OM_uint32 code);

/* Text of a major (StatusType 1) or minor (StatusType 2) status, built by the
 * framework alone. pStatusString receives a malloc'ed NUL-terminated text,
 * released with gssp_release_buffer / qngss_release_buffer. */
OM_uint32 gssp_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                              OM_uint32* pMessageContext, qngss_buffer_t pStatusString);

/* Public form: routes mechanism codes to the mechanism's display-status
 * entry and everything else to the framework's own texts. */
OM_uint32 qngss_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                               qngss_OID pMechType, OM_uint32* pMessageContext,
                               qngss_buffer_t pStatusString);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_STATUS_TEXT_H */
