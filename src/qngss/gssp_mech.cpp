// Lookups in the loaded mechanism table and small support operations.
#include <strings.h>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_cache.h"
#include "qngss/qngss_status_text.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace gssp_internal {

// Looks up mechanisms in the table pMechInfo, converting between OID, OID text, name and index,
// and adds helpers for version, header checks, text comparison and status texts. Searches by name
// or OID text skip mechanisms whose fUseMech is clear, while some lookups that start from an OID
// or index ignore that flag. The OID lookup here serves the index, element id and function table
// calls: an empty OID selects the default mechanism, and the first matching entry decides, giving
// -1 if it is disabled. The OIDs, names and function tables handed out point into the table, so
// callers must not free them.
int mech_index_of(const qngss_OID_desc* oid) {
    if (oid_is_empty(oid)) {
        // mech_at checks the range of DefaultMech, so a missing table or an index outside it ends
        // as -1.
        const MechInfo_t* def = mech_at(DefaultMech);
        return (def != nullptr && def->fUseMech) ? DefaultMech : -1;
    }
    for (OM_uint32 i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
        if (oids_equal(pMechInfo[i].MechOid, *oid)) {
            return pMechInfo[i].fUseMech ? static_cast<int>(i) : -1;
        }
    }
    return -1;
}

}  // namespace gssp_internal

namespace {

// Library version: 17.20.0.4 (Linux build), 17.20.0.5 (macOS build).
#if defined(__APPLE__)
constexpr qngss_version_desc kVersion{17, 20, 0, 5};
#else
constexpr qngss_version_desc kVersion{17, 20, 0, 4};
#endif

// First usable mechanism whose name matches (same length, case ignored).
MechInfo_t* find_by_name(const char* name, std::size_t len) {
    // With no table loaded the loop body never runs and the result is simply not found.
    for (OM_uint32 i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
        MechInfo_t& m = pMechInfo[i];
        // Comparing lengths first demands a whole name, so a prefix does not match. It also lets
        // the name be a counted buffer without a NUL, since strncasecmp reads at most len octets
        // of it.
        if (m.fUseMech && m.pszMechName != nullptr && std::strlen(m.pszMechName) == len &&
            strncasecmp(m.pszMechName, name, len) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// Spots placeholder texts that carry no information, so that gssp_dual_mech_display_status can
// drop them. Length and case must match exactly: "?" is recognised, "Unknown Code 5" is not.
bool is_unknown_text(const qngss_buffer_desc& b) {
    static const char* const kUnknown[] = {"Unknown Code", "Unknown code", "?"};
    for (const char* u : kUnknown) {
        if (b.length == std::strlen(u) && b.value != nullptr &&
            std::memcmp(b.value, u, b.length) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

OM_uint32 gssp_mechstr_to_oid(OM_uint32* pMinorStatus, const char* pszMechName, qngss_OID* ppOid) {
    if (ppOid == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // A null name ends in the same QNGSS_S_BAD_MECH as an unknown one, and the output is written
    // only on success.
    MechInfo_t* m = pszMechName ? find_by_name(pszMechName, std::strlen(pszMechName)) : nullptr;
    if (m == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_BAD_MECH);
    }
    *ppOid = &m->MechOid;
    return ok(pMinorStatus);
}

// The text must match octet for octet, unlike mechanism names, where case is ignored.
OM_uint32 gssp_mechoidstr_to_oid(OM_uint32* pMinorStatus, const char* pszOid, qngss_OID* ppOid) {
    if (ppOid == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    for (OM_uint32 i = 0; pszOid != nullptr && pMechInfo != nullptr && i < MechCount; ++i) {
        MechInfo_t& m = pMechInfo[i];
        if (m.fUseMech && m.pszMechOidString != nullptr &&
            std::strcmp(m.pszMechOidString, pszOid) == 0) {
            *ppOid = &m.MechOid;
            return ok(pMinorStatus);
        }
    }
    return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_BAD_MECH);
}

// The string returned belongs to the table and is passed on as stored, even when it is null.
OM_uint32 gssp_mechstr_to_oidstr(OM_uint32* pMinorStatus, const char* pszMechName,
                                 const char** ppszOid) {
    if (pszMechName == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_BAD_MECH);
    }
    if (ppszOid == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    MechInfo_t* m = find_by_name(pszMechName, std::strlen(pszMechName));
    if (m == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_BAD_MECH);
    }
    *ppszOid = m->pszMechOidString;
    return ok(pMinorStatus);
}

OM_uint32 gssp_oid_to_mechstr(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                              const char** ppszMechName) {
    if (ppszMechName == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_STRING_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Only a null pointer selects the default here; an OID of length 0 goes through the table
    // search. The default is checked for range, not for fUseMech.
    if (pOid == nullptr) {
        const MechInfo_t* def = gssp_internal::mech_at(DefaultMech);
        if (def == nullptr) {
            return fail(pMinorStatus, QNGSS_MIN_MECH_STRING_FAILED, QNGSS_S_BAD_MECH);
        }
        *ppszMechName = def->pszMechName;
        return ok(pMinorStatus);
    }
    // fUseMech is not consulted, so a disabled mechanism can still be named.
    for (OM_uint32 i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
        if (gssp_internal::oids_equal(pMechInfo[i].MechOid, *pOid)) {
            *ppszMechName = pMechInfo[i].pszMechName;
            return ok(pMinorStatus);
        }
    }
    return fail(pMinorStatus, QNGSS_MIN_MECH_STRING_FAILED, QNGSS_S_BAD_MECH);
}

OM_uint32 gssp_inquire_mech_oid(OM_uint32* pMinorStatus, const qngss_buffer_desc* pMechName,
                                qngss_OID* ppOid, qngss_buffer_t pOidText) {
    if (pMechName == nullptr || pMechName->length == 0 || pMechName->value == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_BAD_MECH);
    }
    // Without a place for the OID the call succeeds at once: the name is not looked up and
    // pOidText stays untouched.
    if (ppOid == nullptr) {
        return ok(pMinorStatus);
    }
    MechInfo_t* m = find_by_name(static_cast<const char*>(pMechName->value), pMechName->length);
    if (m == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_BAD_MECH);
    }
    *ppOid = &m->MechOid;
    if (pOidText != nullptr) {
        // A mechanism without OID text yields an empty string. If creating the buffer fails,
        // *ppOid has already been set.
        const OM_uint32 major = gssp_create_buffer_from_string(
            pMinorStatus, pOidText, m->pszMechOidString ? m->pszMechOidString : "");
        if (QNGSS_ERROR(major)) {
            return major;
        }
    }
    return ok(pMinorStatus);
}

// Not finding a mechanism is still a success, reported as -1 in the index, so callers must test
// the index as well as the status.
OM_uint32 gssp_oid_to_mechindex(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                int* pMechIndex) {
    if (pMechIndex == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pMechIndex = gssp_internal::mech_index_of(pOid);
    return ok(pMinorStatus);
}

// Only the range is checked, so the index of a disabled mechanism also gives its OID.
OM_uint32 gssp_mechindex_to_oid(OM_uint32* pMinorStatus, int MechIndex, qngss_OID* ppOid) {
    if (ppOid == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    MechInfo_t* m = gssp_internal::mech_at(MechIndex);
    if (m == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_BAD_MECH);
    }
    *ppOid = &m->MechOid;
    return ok(pMinorStatus);
}

OM_uint32 gssp_get_element_id(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                              int* pElementId) {
    // mech_index_of would turn an empty OID into the default mechanism; testing for it first makes
    // it an error here. An index of 0 or more lies inside the table and can be used directly.
    const int index = gssp_internal::oid_is_empty(pOid) ? -1 : gssp_internal::mech_index_of(pOid);
    if (index < 0 || pElementId == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_BAD_MECH);
    }
    *pElementId = pMechInfo[index].MechElementId;
    return ok(pMinorStatus);
}

// Refuses an empty OID just as gssp_get_element_id does. The result points at the table's own
// entry, so a change made through it affects every user of that mechanism.
OM_uint32 gssp_get_ftn_table(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                             qngss_ftn_table_struct** ppTable) {
    const int index = gssp_internal::oid_is_empty(pOid) ? -1 : gssp_internal::mech_index_of(pOid);
    if (index < 0 || ppTable == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_BAD_MECH);
    }
    *ppTable = &pMechInfo[index].MechFtnTable;
    return ok(pMinorStatus);
}

// Clears the flag but leaves the entry in place, so the indexes of other mechanisms do not shift.
// Afterwards mech_index_of gives -1 for this OID and gssp_verify_preheader rejects structures that
// carry its index. Disabling it twice succeeds both times.
OM_uint32 gssp_disable_mech(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid) {
    for (OM_uint32 i = 0; pOid != nullptr && pMechInfo != nullptr && i < MechCount; ++i) {
        if (gssp_internal::oids_equal(pMechInfo[i].MechOid, *pOid)) {
            pMechInfo[i].fUseMech = 0;
            return ok(pMinorStatus);
        }
    }
    return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_BAD_MECH);
}

OM_uint32 gssp_verify_preheader(OM_uint32* pMinorStatus, const void* pStructure, int StructType) {
    // Null passes the check, so a caller that needs a structure must test for null itself.
    if (pStructure == nullptr) {
        return ok(pMinorStatus);
    }
    const auto* ph = static_cast<const PreHeader_t*>(pStructure);
    // The index comes from the structure being checked; mech_at turns one outside the table into
    // null, which the condition below rejects.
    const MechInfo_t* m = gssp_internal::mech_at(ph->Mech);
    if (ph->PreHeaderId != QNGSS_PREHEADER_ID || static_cast<int>(ph->StructType) != StructType ||
        m == nullptr || !m->fUseMech) {
        return fail(pMinorStatus, QNGSS_MIN_BAD_PREHEADER, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_inquire_version(OM_uint32* pMinorStatus, qngss_version_t pVersion) {
    if (pVersion == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NULL_VERSION, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pVersion = kVersion;
    return ok(pMinorStatus);
}

int gssp_strncasecmp(const char* pszText1, const char* pszText2, size_t n) {
    // A count of 0 is treated as 1, so the first characters are still compared: "a" against "B"
    // then gives -1, not 0.
    if (n == 0) {
        n = 1;
    }
    for (size_t i = 0; i < n; ++i) {
        // std::tolower needs a value in the unsigned char range, so the cast keeps octets above
        // 127 from arriving as negative numbers.
        const int a = std::tolower(static_cast<unsigned char>(pszText1[i]));
        const int b = std::tolower(static_cast<unsigned char>(pszText2[i]));
        if (a != b) {
            return a > b ? 1 : -1;
        }
        // Both characters are equal here, so a zero means both texts have ended. "ab" against "AB"
        // with n = 10 stops at index 2 and gives 0.
        if (a == 0) {
            break;
        }
    }
    return 0;
}

OM_uint32 gssp_inquire_mech_policy_for_user(OM_uint32* pMinorStatus, const char* pszUserName,
                                            qngss_OID_set* ppOidSet) {
    if (pszUserName == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
    }
    if (ppOidSet == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    return gssp_create_empty_oid_set(pMinorStatus, ppOidSet);
}

OM_uint32 gssp_decode_qngss_cred_token(OM_uint32* pMinorStatus, const qngss_buffer_desc* pToken,
                                       int* pMechIndex, qngss_buffer_t pMechToken,
                                       qngss_buffer_t pMechInfo) {
    return qngss_INT_DecodeQngssCredToken(pMinorStatus, pToken, pMechIndex, pMechToken, pMechInfo);
}

// Joins the mechanism's text and a second text fetched through pDisplayStatus, with pszMiddleText
// between them. "Denied", ": " and "Bad key" give "Denied: Bad key", length 6 + 2 + 7 = 15;
// without a second text the result is just "Denied". A mechanism text of "?" means there is none,
// and the second text then stands alone.
OM_uint32 gssp_dual_mech_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue,
                                        int StatusType, qngss_OID pMechType,
                                        OM_uint32* pMessageContext, qngss_buffer_t pStatusString,
                                        gssp_display_status_f pDisplayStatus,
                                        const char* pszMiddleText, const char* pszMechText) {
    if (pStatusString == nullptr || pszMiddleText == nullptr || pszMechText == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Cleared before the later failure returns, so that the caller does not find an old pointer in
    // the buffer after an error.
    pStatusString->length = 0;
    pStatusString->value = nullptr;
    qngss_buffer_desc second{0, nullptr};
    if (pDisplayStatus != nullptr) {
        // The callback gets local copies, so neither its minor status nor its message context
        // reaches the caller.
        OM_uint32 ignored = 0;
        OM_uint32 context = pMessageContext != nullptr ? *pMessageContext : 0;
        const OM_uint32 major =
            pDisplayStatus(&ignored, StatusValue, StatusType, pMechType, &context, &second);
        if (major != QNGSS_S_COMPLETE || is_unknown_text(second)) {
            gssp_release_buffer(nullptr, &second);
        }
    }
    const bool haveSecond = second.length != 0 && second.value != nullptr;
    // In this case the second buffer itself is handed to the caller, so it must not be released on
    // success. The other branch copies its octets and then releases it.
    if (std::strcmp(pszMechText, "?") == 0) {
        if (!haveSecond) {
            gssp_release_buffer(nullptr, &second);
            return fail(pMinorStatus, QNGSS_S_BAD_STATUS, QNGSS_S_BAD_STATUS);
        }
        *pStatusString = second;
    } else {
        const std::size_t mechLen = std::strlen(pszMechText);
        // The middle text counts only when a second text follows, so the result never ends in a
        // bare separator.
        const std::size_t midLen = haveSecond ? std::strlen(pszMiddleText) : 0;
        const std::size_t total = mechLen + midLen + (haveSecond ? second.length : 0);
        if (total == 0) {
            gssp_release_buffer(nullptr, &second);
            return fail(pMinorStatus, QNGSS_S_BAD_STATUS, QNGSS_S_BAD_STATUS);
        }
        char* text = static_cast<char*>(std::malloc(total + 1));
        if (text == nullptr) {
            gssp_release_buffer(nullptr, &second);
            return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        std::memcpy(text, pszMechText, mechLen);
        if (haveSecond) {
            std::memcpy(text + mechLen, pszMiddleText, midLen);
            std::memcpy(text + mechLen + midLen, second.value, second.length);
        }
        // The terminator takes the extra octet allocated above and is not counted in the length.
        text[total] = '\0';
        gssp_release_buffer(nullptr, &second);
        pStatusString->value = text;
        pStatusString->length = total;
    }
    // A context of 0 means no further message, so a caller looping until it is 0 stops after this
    // one.
    if (pMessageContext != nullptr) {
        *pMessageContext = 0;
    }
    qngss_set_minor(pMinorStatus, 0);
    return QNGSS_S_COMPLETE;
}

}  // extern "C"
