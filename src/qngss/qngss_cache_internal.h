// Internal helpers of the property sets (C++ only).
#ifndef QNGSS_QNGSS_CACHE_INTERNAL_H
#define QNGSS_QNGSS_CACHE_INTERNAL_H

#include "qngss/qngss_cache.h"

namespace qngss_cache {

// Overwrites the passwords a property set holds with zeros (their memory
// stays allocated); gssp_release_mechprops does this before freeing.
void WipeMechpropsSecrets(gssp_mechprops_desc& set);

}  // namespace qngss_cache

#endif  // QNGSS_QNGSS_CACHE_INTERNAL_H
