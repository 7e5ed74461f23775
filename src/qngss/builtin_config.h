/*
 * The built-in configuration image of the security-services library.
 *
 * qngssConfigData is generated at build time from config/qngssconfig.xml
 * (tools/qngss_cfggen) for the platform being built; its format is that of
 * cfg_image.h.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_BUILTIN_CONFIG_H
#define QNGSS_BUILTIN_CONFIG_H

#include <stddef.h>

#include "qngss/cfg_image.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char qngssConfigData[];
extern const size_t qngssConfigDataSize;

/* A memory-image handle on the built-in image (validated against its known
 * size), or NULL when it cannot be opened. Close with TcfgCloseFile. */
tcfg_handle_t qngss_INT_OpenBuiltinConfig(void);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_BUILTIN_CONFIG_H */
