// Helpers shared by the gssp_ support files (C++ only).
#ifndef QNGSS_GSSP_INTERNAL_H
#define QNGSS_GSSP_INTERNAL_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qngss/qngss_mechinfo.h"
#include "qngss/qngss_status.h"
#include "qngss/qngss_types.h"

namespace gssp_internal {

// Sets the minor status and returns the major status in one expression.
inline OM_uint32 fail(OM_uint32* pMinorStatus, OM_uint32 minor, OM_uint32 major) {
    qngss_set_minor(pMinorStatus, minor);
    return major;
}

inline OM_uint32 ok(OM_uint32* pMinorStatus) {
    qngss_set_minor(pMinorStatus, QNGSS_MIN_SUCCESS);
    return QNGSS_S_COMPLETE;
}

inline bool oid_is_empty(const qngss_OID_desc* oid) {
    return oid == nullptr || oid->length == 0 || oid->elements == nullptr;
}

inline bool oids_equal(const qngss_OID_desc& a, const qngss_OID_desc& b) {
    if (a.length != b.length) {
        return false;
    }
    if (a.length == 0) {
        return true;
    }
    if (a.elements == nullptr || b.elements == nullptr) {
        return a.elements == b.elements;
    }
    return std::memcmp(a.elements, b.elements, a.length) == 0;
}

// The mechanism record at an index, or nullptr outside the table.
inline MechInfo_t* mech_at(int index) {
    if (index < 0 || pMechInfo == nullptr || static_cast<OM_uint32>(index) >= MechCount) {
        return nullptr;
    }
    return &pMechInfo[index];
}

// Index of the usable mechanism with this OID; an empty OID means the usable
// default mechanism; -1 otherwise.
int mech_index_of(const qngss_OID_desc* oid);

// Secret-buffer key hooks for tests.
void crypt_wipe_for_tests();
bool crypt_context_released_for_tests();

// Zeroes (in a way the optimiser keeps) and frees a block.
void secure_free(void* p, std::size_t n);

}  // namespace gssp_internal

#endif  // QNGSS_GSSP_INTERNAL_H
