// The shim's per-connection structure: its creation, its clean-up, its mechanism sets and its
// hand-over to the structure of a logon exchange, and the buffers and names it keeps.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "quensso/quenssoInternal.h"

namespace quensso {

namespace {

// The array has room for a terminator, but blankName and isBlankName use only the first
// QUENSSO_MECH_NAME_LEN bytes, so name fields receive blanks and no zero byte.
constexpr char kBlankName[QUENSSO_MECH_NAME_LEN + 1] = "        ";
// Seven letters and the terminator fill the eight bytes exactly, and all eight are copied into a
// new structure.
constexpr char kEyeCatcher[8] = "QUENSSO";
constexpr OM_uint32 kAllServices = 0xFFFFFFFFu;

// Releases a handle when there is one; the first failure of a clean-up is kept in *puFirst.
template <class Release>
void releaseHandle(void*& pHandle, Release release, OM_uint32* puFirst) {
    // A null handle counts as already released, which lets security_struct_clean run on a
    // structure that was never used or was cleaned before.
    if (pHandle == nullptr) {
        return;
    }
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = release(&uMinor, &pHandle);
    // Later failures do not replace the first one, and the minor status of a release is dropped.
    if (QNGSS_ERROR(uMajor) && *puFirst == 0) {
        *puFirst = uMajor;
    }
    // Cleared even after a failed release, so a second clean-up does not try the same handle
    // again.
    pHandle = nullptr;
}

// Releases a set that failed to come into being together with the structure.
void freeUnbuilt(security_struct* pState) {
    OM_uint32 uIgnored = 0;
    // This set exists here when the mechanisms were listed but creating the empty common set then
    // failed.
    if (pState->local_mechs != nullptr) {
        qngss_release_oid_set(&uIgnored, &pState->local_mechs);
    }
    if (pState->common_mechs != nullptr) {
        qngss_release_oid_set(&uIgnored, &pState->common_mechs);
    }
    std::free(pState);
}

}  // namespace

// The memory must come from the malloc family, as it goes to free. The buffer ends up empty, so
// releasing it twice does no harm.
void releaseBuffer(qngss_buffer_desc& buffer) {
    std::free(buffer.value);
    buffer.value = nullptr;
    buffer.length = 0;
}

// For buffers that hold secrets. The length must still cover the whole secret, as only that many
// bytes are wiped. OPENSSL_cleanse is used because a plain memset just before free may be
// optimised away.
void wipeAndRelease(qngss_buffer_desc& buffer) {
    if (buffer.value != nullptr && buffer.length != 0) {
        OPENSSL_cleanse(buffer.value, buffer.length);
    }
    releaseBuffer(buffer);
}

void blankName(char* pcName8) {
    std::memcpy(pcName8, kBlankName, QUENSSO_MECH_NAME_LEN);
}

// Only blanks count. A field of zero bytes is not blank here, although mechNameLength gives 0 for
// both.
bool isBlankName(const char* pcName8) {
    return std::memcmp(pcName8, kBlankName, QUENSSO_MECH_NAME_LEN) == 0;
}

security_struct* stateOf(security_struct** ppState) {
    // Accepts a null at either level, so callers can pass on whatever they were given.
    return ppState != nullptr ? *ppState : nullptr;
}

// Does nothing when *ppState is already set, even if mechanism sets are asked for and the
// structure has none. *ppState receives the new structure only once it is complete, and stays null
// on failure.
OM_uint32 security_struct_init(OM_uint32 uLogMask, OM_uint32* puMinor, security_struct** ppState,
                               bool bCreateMechSets) {
    if (*ppState != nullptr) {
        return 0;
    }
    // Zeroed memory matters: the clean-up functions take null handles, null sets and empty buffers
    // to mean there is nothing to release.
    auto* pState = static_cast<security_struct*>(std::calloc(1, sizeof(security_struct)));
    if (pState == nullptr) {
        return QUENSSO_MEM_FAIL;
    }
    QUENSSO_DEBUG(uLogMask, "security_struct_init allocated %p", static_cast<void*>(pState));
    std::memcpy(pState->eye_catcher, kEyeCatcher, sizeof kEyeCatcher);
    pState->desired_char_set = GSS_C_NT_QNAT_MECHDATA;
    blankName(pState->userlgn_mech_name);
    blankName(pState->server_default_mech_name);
    blankName(pState->server_default_negomech_name);
    pState->desired_services_mask = kAllServices;
    // prepareForExchange passes false, because it moves the existing sets into the new structure
    // and sets created here would be lost.
    if (bCreateMechSets) {
        OM_uint32 uMajor = qngss_indicate_mechs(&pState->min_stat, &pState->local_mechs);
        if (!QNGSS_ERROR(uMajor)) {
            uMajor = qngss_create_empty_oid_set(&pState->min_stat, &pState->common_mechs);
        }
        // The minor status lives inside the structure, so it has to be copied out before
        // freeUnbuilt frees it.
        if (QNGSS_ERROR(uMajor)) {
            *puMinor = pState->min_stat;
            freeUnbuilt(pState);
            *ppState = nullptr;
            return uMajor;
        }
    }
    *ppState = pState;
    return 0;
}

// Every handle is released even when an earlier release fails, so nothing of the exchange is
// left behind; the first failure is returned.
OM_uint32 security_struct_clean(security_struct* pState, bool bReconnect) {
    // These pointers are only dropped, not released. The structure itself and its mechanism sets
    // also survive a clean-up; releaseMechSets deals with the sets.
    pState->input_bindings = nullptr;
    pState->desired_mech = nullptr;
    pState->actual_mech = nullptr;
    releaseBuffer(pState->quensso_status);
    pState->actual_services = 0;
    pState->actual_ctx_time = 0;
    pState->actual_cred_time = 0;
    pState->min_stat = 0;
    pState->max_token_size = 0;
    pState->io_buffers_local = 0;
    pState->mech_properties = mech_properties_struct{};
    // User name, password and logon data are wiped before they are freed, while the error text and
    // wallet_qnpid are simply freed.
    wipeAndRelease(pState->wallet_username);
    wipeAndRelease(pState->wallet_password);
    wipeAndRelease(pState->wallet_userlgn_data);
    releaseBuffer(pState->wallet_error_desc);
    releaseBuffer(pState->wallet_qnpid);

    OM_uint32 uFirstFailure = 0;
    releaseHandle(pState->cred_hdl, qngss_release_cred, &uFirstFailure);
    releaseHandle(pState->target_name, qngss_release_name, &uFirstFailure);
    // Deleting a context takes a third argument, so the lambda adapts it to the two-argument call
    // that releaseHandle makes.
    releaseHandle(
        pState->context_hdl,
        [](OM_uint32* puMinor, qngss_ctx_id_t* ppContext) {
            return qngss_delete_sec_context(puMinor, ppContext, nullptr);
        },
        &uFirstFailure);
    // On a reconnect the logon mechanism, its name, its data and the character set are kept for
    // the next exchange. Otherwise they return to the values security_struct_init gives them.
    if (!bReconnect) {
        pState->userlgn_mech = nullptr;
        wipeAndRelease(pState->userlgn_data);
        pState->desired_char_set = GSS_C_NT_QNAT_MECHDATA;
        blankName(pState->userlgn_mech_name);
    }
    return uFirstFailure;
}

// The first failing release is returned; the other set is still released.
OM_uint32 releaseMechSets(security_struct* pState) {
    OM_uint32 uFirstFailure = 0;
    OM_uint32 uMinor = 0;
    if (pState->local_mechs != nullptr) {
        uFirstFailure = qngss_release_oid_set(&uMinor, &pState->local_mechs);
        pState->local_mechs = nullptr;
    }
    if (pState->common_mechs != nullptr) {
        const OM_uint32 uMajor = qngss_release_oid_set(&uMinor, &pState->common_mechs);
        // A status of 0 from the first set lets the second one's status through; any other value
        // is kept.
        if (uFirstFailure == 0) {
            uFirstFailure = uMajor;
        }
        pState->common_mechs = nullptr;
    }
    // Pointers found with get_oid_from_set_by_mechname lead into a set's elements and would dangle
    // once that set is gone, so the mechanism choices are reset with the sets.
    pState->server_default_mech = nullptr;
    pState->server_default_negomech = nullptr;
    pState->client_default_mech = nullptr;
    pState->client_default_negomech = nullptr;
    pState->userlgn_mech = nullptr;
    pState->desired_mech = nullptr;
    pState->gtw_negomech_level = 0;
    return uFirstFailure;
}

// Readies the structure for another exchange, in place or by replacing it. *ppState must point to
// an existing structure. After a replacement, copies of the old pointer are invalid; if creating
// the new one fails, the old one stays in place untouched.
OM_uint32 prepareForExchange(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor) {
    security_struct* pCurrent = *ppState;
    // A structure made by an earlier call is reused: only the leftovers of the last exchange go,
    // and the logon data stays. A failed release during this clean-up is not reported.
    if (pCurrent->using_cache == 1) {
        security_struct_clean(pCurrent, true);
        return 0;
    }
    security_struct* pFresh = nullptr;
    const OM_uint32 uMajor = security_struct_init(uLogMask, puMinor, &pFresh, false);
    if (uMajor != 0) {
        return uMajor;
    }
    // Only pointers are copied, so for a moment both structures refer to the same sets. The
    // default mechanisms can be copied as they are, because the sets' elements do not move.
    pFresh->local_mechs = pCurrent->local_mechs;
    pFresh->common_mechs = pCurrent->common_mechs;
    pFresh->server_default_mech = pCurrent->server_default_mech;
    pFresh->server_default_negomech = pCurrent->server_default_negomech;
    pFresh->client_default_mech = pCurrent->client_default_mech;
    pFresh->client_default_negomech = pCurrent->client_default_negomech;
    pFresh->gtw_negomech_level = pCurrent->gtw_negomech_level;
    pFresh->userlgn_mech = pCurrent->userlgn_mech;
    // Takes over the buffer itself, not a copy of its bytes, so the old structure must forget it
    // before it is cleaned.
    pFresh->userlgn_data = pCurrent->userlgn_data;
    pFresh->desired_char_set = pCurrent->desired_char_set;
    pFresh->desired_services_mask = pCurrent->desired_services_mask;
    std::memcpy(pFresh->userlgn_mech_name, pCurrent->userlgn_mech_name, QUENSSO_MECH_NAME_LEN);
    std::memcpy(pFresh->server_default_mech_name, pCurrent->server_default_mech_name,
                QUENSSO_MECH_NAME_LEN);
    std::memcpy(pFresh->server_default_negomech_name, pCurrent->server_default_negomech_name,
                QUENSSO_MECH_NAME_LEN);
    pFresh->wallet_qnpid = pCurrent->wallet_qnpid;
    // Makes the next call take the short path above and keep this structure.
    pFresh->using_cache = 1;

    // The old structure no longer owns what moved; everything else of it is released with it.
    pCurrent->local_mechs = nullptr;
    pCurrent->common_mechs = nullptr;
    pCurrent->userlgn_data = qngss_buffer_desc{0, nullptr};
    pCurrent->wallet_qnpid = qngss_buffer_desc{0, nullptr};
    // The logon buffer is already empty here, so the full clean-up wipes only what stayed behind,
    // such as the wallet credentials and the old context.
    security_struct_clean(pCurrent, false);
    // Both sets have moved by now, so this releases none and only clears the old mechanism
    // pointers.
    releaseMechSets(pCurrent);
    QUENSSO_DEBUG(uLogMask, "gss_init freeing replaced structure %p", static_cast<void*>(pCurrent));
    // Comes last, after all that had to be carried over has been read from the old structure; the
    // caller's pointer is then switched to the new one.
    std::free(pCurrent);
    *ppState = pFresh;
    return 0;
}

}  // namespace quensso
