// Steps the initiator and the acceptor of a QN2 context setup share
// (C++ only).
#ifndef GSSP2QN2_QN2_SETUP_H
#define GSSP2QN2_QN2_SETUP_H

#include "gssp2qn2/qn2_internal.h"
#include "qngss/qngss_status.h"

namespace qn2 {

using qngss::mech::EmptyOutput;

// Drops a context whose setup failed and reports the failure.
inline OM_uint32 DeleteAndFail(OM_uint32* pMinor, qngss_ctx_id_t* ppContext, OM_uint32 minor,
                               OM_uint32 major) {
    OM_uint32 ignored = 0;
    QN2_delete_sec_context(&ignored, ppContext, nullptr);
    return Answer(pMinor, minor, major);
}

// What every setup call starts with: a place to keep the context, the
// mechanism OID when the caller asks for it, and a new context on the first
// call. Returns the context, or NULL with the status to return in *pMajor.
inline Qn2SecCtx_t OpenContext(OM_uint32* pMinor, qngss_ctx_id_t* ppContextHandle,
                               qngss_OID* ppMechType, OM_uint32* pMajor) {
    if (ppContextHandle == nullptr) {
        *pMajor =
            Answer(pMinor, QN2_MIN_BAD_INPUT, QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
        return nullptr;
    }
    if (ppMechType != nullptr) {
        *pMajor = LookupOid(pMinor, ppMechType);
        if (*pMajor != QNGSS_S_COMPLETE) {
            *ppMechType = nullptr;
            return nullptr;
        }
    }
    auto* ctx = static_cast<Qn2SecCtx_t>(*ppContextHandle);
    if (ctx == nullptr) {
        if (settings().fMechanismIgnoresQop != 0) {
            *pMajor = Answer(pMinor, QNGSS_MIN_IGNORES_QOP_MISSET, QNGSS_S_FAILURE);
            return nullptr;
        }
        ctx = NewContext();
        if (ctx == nullptr) {
            *pMajor = Answer(pMinor, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
            return nullptr;
        }
        *ppContextHandle = ctx;
    }
    return ctx;
}

}  // namespace qn2

#endif  // GSSP2QN2_QN2_SETUP_H
