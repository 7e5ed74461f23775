// Internal view of the status-text tables (C++ only). The public lookups are
// declared in qngss/qngss_status_text.h.
#ifndef QNGSS_QNGSS_ERRTABLES_H
#define QNGSS_QNGSS_ERRTABLES_H

#include <cstddef>

#include "qngss/qngss_status.h"

namespace qngss_internal {

struct qngss_err_entry {
    OM_uint32 code;
    const char* text;
};

extern const char* const RoutineErrorMsgs[20];
extern const char* const CallingErrorMsgs[4];

// Each table is sorted by code (ascending, no duplicates).
extern const qngss_err_entry g_aLoaderErrors[];
extern const std::size_t g_aLoaderErrorsCount;
extern const qngss_err_entry g_aLibraryErrors[];
extern const std::size_t g_aLibraryErrorsCount;
extern const qngss_err_entry g_aAlgErrors[];
extern const std::size_t g_aAlgErrorsCount;

}  // namespace qngss_internal

#endif  // QNGSS_QNGSS_ERRTABLES_H
