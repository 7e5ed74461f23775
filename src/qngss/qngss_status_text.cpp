// Texts of status words: table lookups, the framework's own text builder and
// the public display-status routing between the framework and mechanisms.
#include "qngss/qngss_status_text.h"

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "qngss/gsspapi.h"
#include "qngss/qngss_errtables.h"
#include "qngss/qngss_mechinfo.h"

namespace {

using qngss_internal::qngss_err_entry;

// Room for 80 characters and the terminator; append cuts off what does not fit.
constexpr std::size_t kMajorTextSize = 81;
// The fixed part takes 23 characters and the errno mask limits the number to 8388607, seven
// digits, so at most 31 bytes are used.
constexpr std::size_t kOsTextSize = 46;

// Binary search, so an entry out of order in a table could be missed. An unknown code yields "?"
// and never null, which lets minor_text take the length without a test.
const char* lookup(std::span<const qngss_err_entry> table, OM_uint32 code) {
    // The tables are sorted by code.
    auto it = std::lower_bound(table.begin(), table.end(), code,
                               [](const qngss_err_entry& e, OM_uint32 c) { return e.code < c; });
    if (it != table.end() && it->code == code) {
        return it->text;
    }
    return "?";
}

// Needs a terminated text. A full buffer is left unchanged, and snprintf shortens a part that is
// too long and still terminates it.
void append(char* text, std::size_t size, const char* part) {
    std::size_t used = std::strlen(text);
    if (used + 1 < size) {
        std::snprintf(text + used, size - used, "%s", part);
    }
}

// Builds one text from the routine error, the calling error and the continue bit, joined by
// slashes. With 0x010D0000 the routine field is 13 and the calling field 1, so the two table texts
// appear with "/" between them. The other supplementary bits add nothing.
OM_uint32 major_text(OM_uint32* pMinorStatus, OM_uint32 status, OM_uint32* pMessageContext,
                     qngss_buffer_t out) {
    out->length = kMajorTextSize;
    char* text = static_cast<char*>(std::malloc(kMajorTextSize));
    if (text == nullptr) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_NO_MEMORY);
        return QNGSS_S_FAILURE;
    }
    text[0] = '\0';
    const OM_uint32 routine = (status >> 16) & 0xFFu;
    const OM_uint32 calling = (status >> 24) & 0xFFu;
    if (routine > 19) {
        append(text, kMajorTextSize, "Undefined routine error");
    } else if (routine >= 1) {
        append(text, kMajorTextSize, qngss_internal::RoutineErrorMsgs[routine]);
    }
    // Looks at the two error fields only, so a status of 1 reads "Success/Continue needed".
    if (routine == 0 && calling == 0) {
        std::snprintf(text, kMajorTextSize, "%s", "Success");
    }
    if (routine != 0 && calling != 0) {
        append(text, kMajorTextSize, "/");
    }
    if (calling > 3) {
        append(text, kMajorTextSize, "Undefined calling error");
    } else if (calling >= 1) {
        append(text, kMajorTextSize, qngss_internal::CallingErrorMsgs[calling]);
    }
    if ((status & QNGSS_S_CONTINUE_NEEDED) != 0) {
        append(text, kMajorTextSize, "/Continue needed");
    }
    // The caller takes over the malloc'ed text; the length leaves out the terminator. A message
    // context of 0 says that no further text follows.
    out->value = text;
    out->length = std::strlen(text);
    *pMessageContext = 0;
    qngss_set_minor(pMinorStatus, QNGSS_MIN_SUCCESS);
    return QNGSS_S_COMPLETE;
}

// Picks the table by the facility bits and returns a malloc'ed copy of the text. Codes of the
// mechanism facility are refused here, since only the mechanism can explain them.
OM_uint32 minor_text(OM_uint32* pMinorStatus, OM_uint32 status, OM_uint32* pMessageContext,
                     qngss_buffer_t out) {
    if (!QNGSS_MINOR_IS_UNIX(status)) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_NOT_UNIX_STATUS);
        return QNGSS_S_BAD_STATUS;
    }
    // Must come before the facility switch: 0x2080000D has facility bits 0 and would be looked up
    // as a loader code, whereas here it becomes "System Error 13 (errno)."
    if (QNGSS_MINOR_IS_OS_ERROR(status)) {
        char* text = static_cast<char*>(std::malloc(kOsTextSize));
        if (text == nullptr) {
            out->length = kOsTextSize;
            qngss_set_minor(pMinorStatus, QNGSS_MIN_NO_MEMORY);
            return QNGSS_S_FAILURE;
        }
        std::snprintf(text, kOsTextSize, "System Error %d (errno).\n", QNGSS_MINOR_ERRNO(status));
        out->value = text;
        out->length = std::strlen(text);
        *pMessageContext = 0;
        qngss_set_minor(pMinorStatus, QNGSS_MIN_SUCCESS);
        return QNGSS_S_COMPLETE;
    }
    const char* found = nullptr;
    OM_uint32 success = QNGSS_MIN_SUCCESS;
    OM_uint32 noMemory = QNGSS_MIN_NO_MEMORY;
    switch (QNGSS_MINOR_FACILITY(status)) {
        case QNGSS_FACILITY_LIBRARY:
            found = qngsserrtostr(status);
            break;
        case QNGSS_FACILITY_CRYPTO:
            found = algerrtostr(status);
            break;
        case QNGSS_FACILITY_LOADER:
            // Loader codes also report their outcome with the loader's own success and no-memory
            // codes.
            found = loadqngsserrtostr(status);
            success = QNGSS_MIN_LOADER_SUCCESS;
            noMemory = QNGSS_MIN_LOADER_NO_MEMORY;
            break;
        default:
            qngss_set_minor(pMinorStatus, QNGSS_MIN_BAD_STATUS_VALUE);
            return QNGSS_S_BAD_STATUS;
    }
    const std::size_t len = std::strlen(found);
    out->length = len;
    char* text = static_cast<char*>(std::malloc(len + 1));
    if (text == nullptr) {
        qngss_set_minor(pMinorStatus, noMemory);
        return QNGSS_S_FAILURE;
    }
    std::memcpy(text, found, len + 1);
    out->value = text;
    *pMessageContext = 0;
    qngss_set_minor(pMinorStatus, success);
    return QNGSS_S_COMPLETE;
}

// An OID without length or without octets is treated like a missing one.
bool is_empty_oid(const qngss_OID_desc* oid) {
    return oid == nullptr || oid->length == 0 || oid->elements == nullptr;
}

}  // namespace

extern "C" {

// This and the two lookups below return the table's own text, which must not be freed.
const char* loadqngsserrtostr(OM_uint32 code) {
    return lookup({qngss_internal::g_aLoaderErrors, qngss_internal::g_aLoaderErrorsCount}, code);
}

const char* qngsserrtostr(OM_uint32 code) {
    return lookup({qngss_internal::g_aLibraryErrors, qngss_internal::g_aLibraryErrorsCount}, code);
}

const char* algerrtostr(OM_uint32 code) {
    return lookup({qngss_internal::g_aAlgErrors, qngss_internal::g_aAlgErrorsCount}, code);
}

// The framework's own texts, which need neither a configured library nor a mechanism. The output
// buffer is cleared before the remaining checks, so the caller finds no stale pointer after an
// error.
OM_uint32 gssp_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                              OM_uint32* pMessageContext, qngss_buffer_t pStatusString) {
    if (pStatusString == nullptr) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_BAD_STATUS_BUFFER);
        return QNGSS_S_CALL_INACCESSIBLE_WRITE;
    }
    pStatusString->length = 0;
    pStatusString->value = nullptr;
    if (pMessageContext == nullptr) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_NULL_MESSAGE_CONTEXT);
        return QNGSS_S_CALL_INACCESSIBLE_WRITE;
    }
    if (StatusType == QNGSS_C_GSS_CODE) {
        return major_text(pMinorStatus, StatusValue, pMessageContext, pStatusString);
    }
    if (StatusType == QNGSS_C_MECH_CODE) {
        return minor_text(pMinorStatus, StatusValue, pMessageContext, pStatusString);
    }
    qngss_set_minor(pMinorStatus, QNGSS_MIN_BAD_STATUS_TYPE);
    return QNGSS_S_BAD_STATUS;
}

// Decides who explains a status: the framework or the mechanism named by pMechType. Majors always
// stay with the framework. Minors do so when no OID is given and the code is not UNIX-style,
// carries an errno, or belongs to the library or crypto facility.
OM_uint32 qngss_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                               qngss_OID pMechType, OM_uint32* pMessageContext,
                               qngss_buffer_t pStatusString) {
    if (pStatusString == nullptr) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_BAD_STATUS_BUFFER);
        return QNGSS_S_CALL_INACCESSIBLE_WRITE;
    }
    pStatusString->length = 0;
    pStatusString->value = nullptr;
    if (StatusType != QNGSS_C_GSS_CODE && StatusType != QNGSS_C_MECH_CODE) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_BAD_STATUS_TYPE);
        return QNGSS_S_BAD_STATUS;
    }
    if (pMessageContext == nullptr) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_NULL_MESSAGE_CONTEXT);
        return QNGSS_S_CALL_INACCESSIBLE_WRITE;
    }

    const OM_uint32 facility = QNGSS_MINOR_FACILITY(StatusValue);
    const bool frameworkPath =
        StatusType == QNGSS_C_GSS_CODE ||
        (pMechType == nullptr &&
         (!QNGSS_MINOR_IS_UNIX(StatusValue) || QNGSS_MINOR_IS_OS_ERROR(StatusValue) ||
          facility == QNGSS_FACILITY_LIBRARY || facility == QNGSS_FACILITY_CRYPTO));
    // Taken before the readiness test, so these texts are available even while the library is not
    // configured.
    if (frameworkPath) {
        OM_uint32 minor = 0;
        const OM_uint32 major =
            gssp_display_status(&minor, StatusValue, StatusType, pMessageContext, pStatusString);
        qngss_set_minor(pMinorStatus, QNGSS_ERROR(major) ? minor : QNGSS_MIN_SUCCESS);
        return major;
    }

    // pMechInfo may be read without a lock only once configuration has finished.
    if (LibraryStatus != QNGSS_LIB_READY) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_NOT_READY);
        return QNGSS_S_FAILURE;
    }
    int index = -1;
    OM_uint32 lookupMinor = 0;
    // The returned status is not used; an index still negative afterwards means that no mechanism
    // was found.
    gssp_oid_to_mechindex(&lookupMinor, is_empty_oid(pMechType) ? nullptr : pMechType, &index);
    if (index < 0) {
        qngss_set_minor(pMinorStatus, QNGSS_MIN_DISPLAY_STATUS_FAILED);
        return QNGSS_S_BAD_MECH;
    }
    MechInfo_t& mech = pMechInfo[index];
    const char* type = mech.pszInterfaceType != nullptr ? mech.pszInterfaceType : "";
    // The facility bits count only for a UNIX-style code without the errno flag. 0xE300010F
    // qualifies, with facility 3.
    const bool mechCode = QNGSS_MINOR_IS_UNIX(StatusValue) &&
                          !QNGSS_MINOR_IS_OS_ERROR(StatusValue) &&
                          facility == QNGSS_FACILITY_MECHANISM;
    // Mechanisms of type gss or negotiate, compared without regard to case, explain every minor
    // that gets this far; other types only those of the mechanism facility. What remains goes to
    // the framework's tables below.
    if (strcasecmp(type, "gss") == 0 || strcasecmp(type, "negotiate") == 0 || mechCode) {
        if (mech.MechFtnTable.ftn_gssp_display_status == nullptr) {
            qngss_set_minor(pMinorStatus, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE);
            return QNGSS_S_UNAVAILABLE;
        }
        // Passes the OID from the mechanism table, so the mechanism sees its own OID even if the
        // caller's was empty.
        const OM_uint32 major = mech.MechFtnTable.ftn_gssp_display_status(
            pMinorStatus, StatusValue, StatusType, &mech.MechOid, pMessageContext, pStatusString);
        // The separate minor keeps the mechanism's own status pair intact for the caller.
        if (mech.fRepackageBuffer) {
            OM_uint32 repackMinor = 0;
            gssp_repackage_buffer(&repackMinor, pStatusString, index);
        }
        return major;
    }
    return gssp_display_status(pMinorStatus, StatusValue, StatusType, pMessageContext,
                               pStatusString);
}

}  // extern "C"
