/*
 * Supplies the shared steps by which logon mechanisms answer display_status, copy texts, clear
 * function tables and build OID sets. DisplayStatus screens the mechanism OID and status type,
 * then passes the word to HandOutText, which chooses a refusal or has CopyText allocate the text.
 * The set builders create a set, append through AddOids and send each result through Unbuilt, so a
 * failure part way leaves the caller no half-filled set. Nothing is remembered between calls;
 * texts, minor words and check order come from the caller's StatusTextAnswers.
 */
#include "qngss/mech_support.h"

#include <cstdlib>
#include <cstring>

#include "qngss/gsspapi.h"

namespace qngss::mech {

namespace {

// Two empty OIDs match whatever their element pointers hold, because the length test settles that
// case before memcmp is reached.
bool SameOid(const qngss_OID_desc& given, const qngss_OID_desc& own) {
    return given.length == own.length &&
           (own.length == 0 || (given.elements != nullptr &&
                                std::memcmp(given.elements, own.elements, own.length) == 0));
}

// The length test comes first so that memcmp stays inside the given OID. With an own OID of 9
// bytes, a given one of 11 bytes matches when its first 9 agree, and one of 8 bytes never does.
bool StartsWithOid(const qngss_OID_desc& given, const qngss_OID_desc& own) {
    return given.length >= own.length && given.elements != nullptr &&
           std::memcmp(given.elements, own.elements, own.length) == 0;
}

bool OwnFacility(OM_uint32 uValue) {
    return QNGSS_MINOR_FACILITY(uValue) == QNGSS_FACILITY_MECHANISM && QNGSS_MINOR_IS_UNIX(uValue);
}

// The step every mechanism shares once the request is its own: the text of the word.
OM_uint32 HandOutText(const StatusTextAnswers& answers, OM_uint32* pMinor, OM_uint32 uValue,
                      OM_uint32* pMessageContext, qngss_buffer_t pStatusString) {
    const char* pszText = FindText(answers.aTexts, uValue);
    const bool bNoText = pszText == nullptr;
    // Decides which refusal wins when the word is foreign and the buffer is missing as well. With
    // kNone a word without text and no buffer answers uNoBuffer; with kAll the same call answers
    // uForeign.
    const bool bRefusedFirst =
        (answers.eForeignFirst != ForeignFirst::kNone && !OwnFacility(uValue)) ||
        (answers.eForeignFirst == ForeignFirst::kAll && bNoText);
    if (bRefusedFirst) {
        return Answer(pMinor, answers.uForeign, QNGSS_S_BAD_STATUS);
    }
    if (pStatusString == nullptr) {
        return Answer(pMinor, answers.uNoBuffer, answers.uNoBufferMajor);
    }
    // Still needed for kNone and kOtherFacility, where a word without text gets past the first
    // refusal. It also keeps a null text away from the strlen in CopyText.
    if (bNoText) {
        return Answer(pMinor, answers.uForeign, QNGSS_S_BAD_STATUS);
    }
    if (!CopyText(pszText, pStatusString)) {
        return Answer(pMinor, answers.uNoMemory, QNGSS_S_FAILURE);
    }
    if (pMessageContext != nullptr) {
        *pMessageContext = 0;
    }
    return Answer(pMinor, answers.uSuccess, QNGSS_S_COMPLETE);
}

OM_uint32 AddOids(OM_uint32* pMinor, std::initializer_list<qngss_OID> aOids, qngss_OID_set* ppSet) {
    for (qngss_OID pOid : aOids) {
        const OM_uint32 uMajor = gssp_add_oid_set_member(pMinor, pOid, ppSet);
        if (uMajor != QNGSS_S_COMPLETE) {
            return uMajor;
        }
    }
    return QNGSS_S_COMPLETE;
}

// Releases a set that could not be completed; the minor of the failure stays.
OM_uint32 Unbuilt(OM_uint32 uMajor, qngss_OID_set* ppSet) {
    if (uMajor != QNGSS_S_COMPLETE && ppSet != nullptr && *ppSet != nullptr) {
        OM_uint32 uIgnored = 0;
        gssp_release_oid_set(&uIgnored, ppSet);
    }
    return uMajor;
}

}  // namespace

OM_uint32 DisplayStatus(const StatusTextAnswers& answers, OM_uint32* pMinor, OM_uint32 uValue,
                        int nStatusType, const qngss_OID_desc* pMechType,
                        const qngss_OID_desc* pOwnOid, OM_uint32* pMessageContext,
                        qngss_buffer_t pStatusString) {
    if (answers.eOidMatch != OidMatch::kUnchecked) {
        // A null OID on either side counts as a match, so only two present and differing OIDs lead
        // to BAD_MECH.
        const bool bOther =
            pMechType != nullptr && pOwnOid != nullptr &&
            !(answers.eOidMatch == OidMatch::kSame ? SameOid(*pMechType, *pOwnOid)
                                                   : StartsWithOid(*pMechType, *pOwnOid));
        if (bOther) {
            return Answer(pMinor, answers.uOtherMech, QNGSS_S_BAD_MECH);
        }
        if (nStatusType != QNGSS_C_MECH_CODE) {
            return Answer(pMinor, answers.uOtherMech, QNGSS_S_BAD_STATUS);
        }
    }
    return HandOutText(answers, pMinor, uValue, pMessageContext, pStatusString);
}

bool CopyText(const char* pszText, qngss_buffer_t pOut) {
    const std::size_t uLength = std::strlen(pszText);
    // The output buffer is written only after the allocation succeeds, so a false return leaves it
    // as it was.
    auto* pCopy = static_cast<char*>(std::malloc(uLength + 1));
    if (pCopy == nullptr) {
        return false;
    }
    std::memcpy(pCopy, pszText, uLength + 1);
    pOut->value = pCopy;
    pOut->length = uLength;
    return true;
}

// Slots the mechanism does not fill stay null, which the dispatch in qngss_api.cpp reads as an
// operation not offered.
void ClearTable(qngss_ftn_table_struct& table) {
    std::memset(&table, 0, sizeof table);
    table.gssp_version = QNGSS_FTN_TABLE_VERSION;
}

OM_uint32 OidSetOf(OM_uint32* pMinor, std::initializer_list<qngss_OID> aOids,
                   qngss_OID_set* ppSet) {
    OM_uint32 uMajor = gssp_create_empty_oid_set(pMinor, ppSet);
    if (uMajor == QNGSS_S_COMPLETE) {
        uMajor = AddOids(pMinor, aOids, ppSet);
    }
    return Unbuilt(uMajor, ppSet);
}

OM_uint32 MechdataNameTypeSet(OM_uint32* pMinor, std::initializer_list<qngss_OID> aExtraTypes,
                              qngss_OID_set* ppSet) {
    OM_uint32 uMajor = OidSetOf(
        pMinor,
        {GSS_C_NT_QNAT_MECHDATA_ISO8859_1, GSS_C_NT_QNAT_MECHDATA_UTF8,
         GSS_C_NT_QNAT_MECHDATA_UTF16, GSS_C_NT_QNAT_MECHDATA_UTF32, GSS_C_NT_QNAT_MECHDATA_EBCDIC},
        ppSet);
    // On failure OidSetOf has already released the set, so the extra types are added only to a
    // complete one.
    if (uMajor == QNGSS_S_COMPLETE) {
        uMajor = AddOids(pMinor, aExtraTypes, ppSet);
    }
    return Unbuilt(uMajor, ppSet);
}

}  // namespace qngss::mech
