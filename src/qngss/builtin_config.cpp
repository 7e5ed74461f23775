// Access to the built-in configuration image.
#include "qngss/builtin_config.h"

extern "C" tcfg_handle_t qngss_INT_OpenBuiltinConfig(void) {
    return TcfgOpenMappedImageSized(qngssConfigData, qngssConfigDataSize);
}
