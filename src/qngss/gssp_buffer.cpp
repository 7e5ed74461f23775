// Buffer operations of the shared mechanism support.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace gssp_internal {

// The wipe has to come before the free, and OPENSSL_cleanse is used because a plain memset on
// memory about to be freed may be optimised away. `n` must not exceed the allocation; with 0 the
// block is freed without a wipe.
void secure_free(void* p, std::size_t n) {
    if (p != nullptr) {
        if (n != 0) {
            OPENSSL_cleanse(p, n);
        }
        std::free(p);
    }
}

}  // namespace gssp_internal

extern "C" {

// The terminating NUL is copied but not counted: "abc" allocates 4 octets and reports length 3. An
// earlier value in pBuffer is overwritten without being freed.
OM_uint32 gssp_create_buffer_from_string(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer,
                                         const char* pszText) {
    if (pBuffer == nullptr || pszText == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
    }
    const std::size_t len = std::strlen(pszText);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    std::memcpy(copy, pszText, len + 1);
    pBuffer->length = len;
    pBuffer->value = copy;
    return ok(pMinorStatus);
}

// Two null pointers count as nothing to do and succeed; a single one fails, with a major status
// that tells the source (read) from the destination (write). An earlier value in pDestination is
// not freed.
OM_uint32 gssp_duplicate_buffer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pSource,
                                qngss_buffer_t pDestination) {
    if (pSource == nullptr && pDestination == nullptr) {
        return ok(pMinorStatus);
    }
    if (pSource == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_DUPLICATE_BUFFER_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pDestination == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_DUPLICATE_BUFFER_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // A source with either field empty yields a fully empty destination, so no zero-length
    // allocation is handed out.
    if (pSource->length == 0 || pSource->value == nullptr) {
        pDestination->length = 0;
        pDestination->value = nullptr;
        return ok(pMinorStatus);
    }
    // One spare NUL keeps texts usable as C strings; it is not counted.
    char* copy = static_cast<char*>(std::malloc(pSource->length + 1));
    if (copy == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    std::memcpy(copy, pSource->value, pSource->length);
    copy[pSource->length] = '\0';
    pDestination->length = pSource->length;
    pDestination->value = copy;
    return ok(pMinorStatus);
}

// Both fields are reset after the free, so releasing the same descriptor again does nothing.
OM_uint32 gssp_release_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer) {
    if (pBuffer != nullptr) {
        std::free(pBuffer->value);
        pBuffer->value = nullptr;
        pBuffer->length = 0;
    }
    return ok(pMinorStatus);
}

// Meant for key material: exactly `length` octets are wiped, so the caller must not shorten
// `length` before the release.
OM_uint32 gssp_release_secure_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer) {
    if (pBuffer != nullptr) {
        if (pBuffer->length != 0 && pBuffer->value != nullptr) {
            gssp_internal::secure_free(pBuffer->value, pBuffer->length);
            pBuffer->value = nullptr;
        }
        pBuffer->length = 0;
    }
    return ok(pMinorStatus);
}

// Moves a buffer allocated by a mechanism into memory of this library, so that callers can release
// it with gssp_release_buffer whichever mechanism made it.
OM_uint32 gssp_repackage_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer, int MechIndex) {
    MechInfo_t* mech = gssp_internal::mech_at(MechIndex);
    if (mech == nullptr || !mech->fUseMech) {
        return fail(pMinorStatus, QNGSS_MIN_REPACKAGE_BUFFER_FAILED, QNGSS_S_BAD_MECH);
    }
    // Without a buffer or a release function of the mechanism there is nothing to exchange, and
    // the buffer stays as it is.
    if (pBuffer == nullptr || mech->MechFtnTable.ftn_gssp_release_buffer == nullptr) {
        return ok(pMinorStatus);
    }
    qngss_buffer_desc copy{0, nullptr};
    OM_uint32 major = gssp_duplicate_buffer(pMinorStatus, pBuffer, &copy);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    // The copy is made first, so a failed allocation leaves the original intact. The original goes
    // back through the mechanism's own function because it may come from another allocator. If
    // that release fails, the copy is dropped and the descriptor is not replaced.
    major = mech->MechFtnTable.ftn_gssp_release_buffer(pMinorStatus, pBuffer);
    if (major != QNGSS_S_COMPLETE) {
        gssp_release_buffer(nullptr, &copy);
        return major;
    }
    *pBuffer = copy;
    return ok(pMinorStatus);
}

}  // extern "C"
