// What every logon mechanism of this library builds the same way: its status answers, its
// process-wide settings, its code tables, its display_status, its function table and its OID
// sets. A mechanism declares only what is its own: codes, texts, slots and names (C++ only).
#ifndef QNGSS_MECH_SUPPORT_H
#define QNGSS_MECH_SUPPORT_H

#include <cstddef>
#include <initializer_list>
#include <span>
#include <type_traits>

#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_status.h"
#include "qngss/qngss_types.h"

namespace qngss::mech {

// ---- statuses ------------------------------------------------------------------------------

// A mechanism's answer to a call, success or failure: writes the minor status when the caller
// gave a place for it and returns the major status.
inline OM_uint32 Answer(OM_uint32* pMinor, OM_uint32 uMinor, OM_uint32 uMajor) {
    if (pMinor != nullptr) {
        *pMinor = uMinor;
    }
    return uMajor;
}

// A mechanism's answer of success: its success minor with the major status (complete unless
// given). Each mechanism names its own: `inline constexpr qngss::mech::Success Done{...};`.
struct Success {
    OM_uint32 uMinor;
    OM_uint32 operator()(OM_uint32* pMinor, OM_uint32 uMajor = QNGSS_S_COMPLETE) const {
        return Answer(pMinor, uMinor, uMajor);
    }
};

// An operation the mechanism does not offer: its minor code with GSS_S_UNAVAILABLE.
inline OM_uint32 NotOffered(OM_uint32* pMinor, OM_uint32 uMinor) {
    return Answer(pMinor, uMinor, QNGSS_S_UNAVAILABLE);
}

// The minor word of a mechanism code: severity, the UNIX-style flag, facility 3 and the code.
constexpr OM_uint32 MechanismMinor(OM_uint32 uSeverity, OM_uint32 uCode) {
    return (uSeverity << 30) | QNGSS_MINOR_UNIX_FLAG | (QNGSS_FACILITY_MECHANISM << 24) | uCode;
}

// ---- process-wide settings -----------------------------------------------------------------

// The one instance of a mechanism's settings, written by its configure and read after it.
template <class TSettings>
TSettings& ProcessSettings() {
    static TSettings s;
    return s;
}

// ---- code tables ---------------------------------------------------------------------------

template <class TKey, class TValue>
struct CodeRow {
    TKey key;
    TValue value;
};
// A minor word and its text.
using MinorText = CodeRow<OM_uint32, const char*>;
// A QN2 minor word and the mechanism's word of the same meaning.
using MinorMinor = CodeRow<OM_uint32, OM_uint32>;
// A status number of the protection layer or the logon parser and the mechanism's minor word.
using StatusMinor = CodeRow<int, OM_uint32>;

// The value of the first row with the key, else the fallback.
template <class TKey, class TValue>
constexpr TValue LookUp(std::span<const CodeRow<TKey, TValue>> aRows,
                        std::type_identity_t<TKey> key, std::type_identity_t<TValue> fallback) {
    for (const CodeRow<TKey, TValue>& row : aRows) {
        if (row.key == key) {
            return row.value;
        }
    }
    return fallback;
}

// The text of a minor word; nullptr for a word the table does not hold.
constexpr const char* FindText(std::span<const MinorText> aTexts, OM_uint32 uMinor) {
    return LookUp(aTexts, uMinor, nullptr);
}

// What a mechanism's errtostr shows for a word its table does not hold.
inline constexpr const char* kUnknownWordText = "?";

// The text of a minor word as the mechanism's errtostr shows it.
constexpr const char* TextOf(std::span<const MinorText> aTexts, OM_uint32 uMinor) {
    return LookUp(aTexts, uMinor, kUnknownWordText);
}

// The text row of an error word of the mechanism facility.
constexpr MinorText ErrorText(OM_uint32 uCode, const char* pszText) {
    return {MechanismMinor(QNGSS_SEVERITY_ERROR, uCode), pszText};
}

// A QN2 minor word as the mechanism's word of the same meaning; other words pass unchanged.
constexpr OM_uint32 FromQn2(std::span<const MinorMinor> aRows, OM_uint32 uQn2Minor) {
    return LookUp(aRows, uQn2Minor, uQn2Minor);
}

// A status number as the mechanism's minor word; a number without a row passes as it is.
constexpr OM_uint32 MinorOfStatus(std::span<const StatusMinor> aRows, int nStatus) {
    return LookUp(aRows, nStatus, static_cast<OM_uint32>(nStatus));
}

// ---- display_status ------------------------------------------------------------------------

// How the mechanism OID given to display_status must match the mechanism's own.
enum class OidMatch {
    kUnchecked,   // neither the OID nor the status type is checked
    kSame,        // the same bytes
    kStartsWith,  // the own OID's bytes begin the given one
};

// Which status words are refused as foreign before the output buffer is looked at; the others
// are refused after it.
enum class ForeignFirst {
    kNone,
    kOtherFacility,  // words outside the mechanism facility or without the UNIX-style flag
    kAll,            // those and the words without a text in the table
};

// How a mechanism answers display_status: the steps are every mechanism's, the text table, the
// minor words and the order of the checks its own.
struct StatusTextAnswers {
    std::span<const MinorText> aTexts;  // the mechanism's text table
    OidMatch eOidMatch = OidMatch::kSame;
    ForeignFirst eForeignFirst = ForeignFirst::kNone;
    OM_uint32 uSuccess;                          // the text is handed out
    OM_uint32 uOtherMech = 0;                    // another mechanism's OID, or not a mechanism code
    OM_uint32 uForeign;                          // the word has no text of this mechanism
    OM_uint32 uNoBuffer;                         // no output buffer...
    OM_uint32 uNoBufferMajor = QNGSS_S_FAILURE;  // ...and the major status that goes with it
    OM_uint32 uNoMemory;
};

// display_status: checks the OID against pOwnOid (when both are given) and the status type, then
// hands out a newly allocated copy of the word's text and sets the message context to 0.
OM_uint32 DisplayStatus(const StatusTextAnswers& answers, OM_uint32* pMinor, OM_uint32 uValue,
                        int nStatusType, const qngss_OID_desc* pMechType,
                        const qngss_OID_desc* pOwnOid, OM_uint32* pMessageContext,
                        qngss_buffer_t pStatusString);

// Leaves an output buffer empty (when there is one); what it held is not the mechanism's.
inline void EmptyOutput(qngss_buffer_t pOut) {
    if (pOut != nullptr) {
        pOut->value = nullptr;
        pOut->length = 0;
    }
}

// A NUL-terminated copy of a text in a new buffer (length without the NUL); false when memory is
// short.
bool CopyText(const char* pszText, qngss_buffer_t pOut);

// ---- function table ------------------------------------------------------------------------

// Clears a mechanism's table and sets its version.
void ClearTable(qngss_ftn_table_struct& table);

// Defines the init function <prefix>_init of a mechanism: its table in static storage, cleared,
// version 1, with the slot of every operation of its list (<NAME>_OPERATIONS, declared in its
// header) set to the mechanism's entry point. The framework calls it once per configure.
#define QNGSS_DEFINE_INIT(OPERATIONS, prefix)                \
    extern "C" qngss_ftn_table_struct* prefix##_init(void) { \
        static qngss_ftn_table_struct table;                 \
        qngss::mech::ClearTable(table);                      \
        OPERATIONS(QNGSS_FILL_SLOT, prefix)                  \
        return &table;                                       \
    }
// One slot of QNGSS_DEFINE_INIT.
#define QNGSS_FILL_SLOT(prefix, operation) table.ftn_gssp_##operation = prefix##_##operation;

// ---- OID sets ------------------------------------------------------------------------------

// A new set holding the OIDs in order; a set that cannot be completed is released again.
OM_uint32 OidSetOf(OM_uint32* pMinor, std::initializer_list<qngss_OID> aOids, qngss_OID_set* ppSet);

// A new set of the logon-data (mechdata) name types in every encoding the mechanisms read,
// followed by the extra types; released again when it cannot be completed.
OM_uint32 MechdataNameTypeSet(OM_uint32* pMinor, std::initializer_list<qngss_OID> aExtraTypes,
                              qngss_OID_set* ppSet);

}  // namespace qngss::mech

#endif  // QNGSS_MECH_SUPPORT_H
