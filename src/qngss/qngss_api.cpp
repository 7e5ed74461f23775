// Public interface of the security-services library and the dispatch to the
// logon mechanisms' function tables.
//
// Handles crossing this interface point to a pre-header {tag, mechanism
// index, kind, the mechanism's object}. The dispatch checks it, hands the
// mechanism its own object (never the pre-header), and wraps what the
// mechanism leaves behind again. An object is only ever handed to the
// mechanism that made it.
//
// The first initiator token carries the library trailer (mechanism OID and
// QOP OIDs), which the accepting side validates and strips before its
// mechanism sees the token.
#include "qngss/qngss_api.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "algapi/algapi.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_cache.h"
#include "qngss/qngss_mode.h"
#include "qngss/qngss_status.h"

namespace {

// Returning the major status lets a refusal be written as one return statement. The small helpers
// below are this call with a fixed pair of codes, so the minor status is set on each of those
// paths.
OM_uint32 Fail(OM_uint32* pMinor, OM_uint32 minor, OM_uint32 major) {
    qngss_set_minor(pMinor, minor);
    return major;
}

OM_uint32 Success(OM_uint32* pMinor) {
    return Fail(pMinor, QNGSS_MIN_SUCCESS, QNGSS_S_COMPLETE);
}

// LibraryStatus is shared by the whole process. Entry points that reach a mechanism test it first,
// because the mechanism table and DefaultMech are consulted right afterwards.
bool Ready() {
    return LibraryStatus == QNGSS_LIB_READY;
}

OM_uint32 NotReady(OM_uint32* pMinor) {
    return Fail(pMinor, QNGSS_MIN_NOT_READY, QNGSS_S_FAILURE);
}

// Means that the chosen mechanism left this slot of its table null. Stub, in contrast, answers for
// operations the library itself does not implement for any mechanism.
OM_uint32 NoSlot(OM_uint32* pMinor) {
    return Fail(pMinor, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
}

// Most callers of this helper answer without asking Ready, so they give the same status before and
// after configuration; qngss_inquire_mechs_for_name is one that does check first.
OM_uint32 Stub(OM_uint32* pMinor) {
    return Fail(pMinor, QNGSS_MIN_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
}

OM_uint32 NoMemory(OM_uint32* pMinor) {
    return Fail(pMinor, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
}

MechInfo_t* MechAt(int index) {
    return gssp_internal::mech_at(index);
}

// Dereferences the entry without a test, so the index must already have been resolved to an
// existing mechanism, for instance by qngss_INT_OidToMechIndex returning a value of 0 or more.
const qngss_ftn_table_struct& Table(int mech) {
    return MechAt(mech)->MechFtnTable;
}

// There is one minor code for each handle kind, so a caller who mixes up a name and a credential
// can tell which argument was refused. The code after the switch serves a kind value outside the
// enumerators.
OM_uint32 KindMinor(qngss_struct_type_t kind) {
    switch (kind) {
        case QNGSS_STRUCT_NAME:
            return QNGSS_MIN_BAD_NAME_PREHEADER;
        case QNGSS_STRUCT_CRED:
            return QNGSS_MIN_BAD_CRED_PREHEADER;
        case QNGSS_STRUCT_CONTEXT:
            return QNGSS_MIN_BAD_CONTEXT_PREHEADER;
    }
    return QNGSS_MIN_BAD_PREHEADER;
}

// A NULL handle passes; otherwise tag, kind and a usable mechanism.
bool Verified(const void* handle, qngss_struct_type_t kind) {
    // The minor status of the check is dropped on purpose of the split: BadHandle later reports
    // the code that belongs to the kind of handle.
    OM_uint32 minor = 0;
    return gssp_verify_preheader(&minor, handle, kind) == QNGSS_S_COMPLETE;
}

OM_uint32 BadHandle(OM_uint32* pMinor, qngss_struct_type_t kind) {
    return Fail(pMinor, KindMinor(kind), QNGSS_S_FAILURE);
}

// A verified, non-NULL handle that belongs to another mechanism than `mech`.
bool Foreign(const void* handle, int mech) {
    // The cast relies on an earlier Verified call. NULL is never foreign, which lets an omitted
    // credential through to any mechanism.
    return handle != nullptr && static_cast<const PreHeader_t*>(handle)->Mech != mech;
}

// Acts only for mechanisms that set fRepackageBuffer. A failure is printed but not returned, so
// the caller still receives the major status the mechanism gave for the operation itself.
void RepackageBuffer(qngss_buffer_t buffer, int mech) {
    const MechInfo_t* m = MechAt(mech);
    if (buffer == nullptr || m == nullptr || !m->fRepackageBuffer) {
        return;
    }
    OM_uint32 minor = 0;
    const OM_uint32 major = gssp_repackage_buffer(&minor, buffer, mech);
    if (major != QNGSS_S_COMPLETE) {
        std::printf("gssp_repackage_buffer returned %x.\n", major);
    }
}

// The counterpart of RepackageBuffer for OID sets, switched by its own flag. A null set pointer or
// an absent set is passed over, so callers can use it on optional outputs without a test of their
// own.
void RepackageOidSet(qngss_OID_set* set, int mech) {
    const MechInfo_t* m = MechAt(mech);
    if (set == nullptr || *set == nullptr || m == nullptr || !m->fRepackageOidSet) {
        return;
    }
    OM_uint32 minor = 0;
    const OM_uint32 major = gssp_repackage_oid_set(&minor, set, mech);
    if (major != QNGSS_S_COMPLETE) {
        std::printf("gssp_repackage_oid_set returned %x.\n", major);
    }
}

// Releases an object a mechanism handed back when it cannot be wrapped.
void ReleaseRaw(void** pp, int mech, qngss_struct_type_t kind) {
    if (pp == nullptr || *pp == nullptr) {
        return;
    }
    OM_uint32 minor = 0;
    const MechInfo_t* m = MechAt(mech);
    // The raw object goes back to the mechanism that made it, since only that mechanism knows its
    // layout. Names alone have a generic release routine to fall back on when the slot is null.
    switch (kind) {
        case QNGSS_STRUCT_NAME:
            if (m != nullptr && m->MechFtnTable.ftn_gssp_release_name != nullptr) {
                m->MechFtnTable.ftn_gssp_release_name(&minor, pp);
            } else {
                gssp_release_name(&minor, pp);
            }
            break;
        case QNGSS_STRUCT_CRED:
            if (m != nullptr && m->MechFtnTable.ftn_gssp_release_cred != nullptr) {
                m->MechFtnTable.ftn_gssp_release_cred(&minor, pp);
            }
            break;
        case QNGSS_STRUCT_CONTEXT:
            if (m != nullptr && m->MechFtnTable.ftn_gssp_delete_sec_context != nullptr) {
                m->MechFtnTable.ftn_gssp_delete_sec_context(&minor, pp, nullptr);
            }
            break;
    }
    *pp = nullptr;
}

// Wraps an object the mechanism returned. When no pre-header can be made the
// object is released and false is returned: the caller reports the failure
// rather than handing out a raw object as if it were a handle.
bool Wrap(void** pp, int mech, qngss_struct_type_t kind) {
    // An allocation that has nothing to wrap also counts as success, so a null pointer or a null
    // object yields true. Callers can therefore run this after a failed mechanism call that
    // produced no object and still return the mechanism's own status.
    if (qngss_INT_AllocPreHeader(pp, mech, kind) != 0) {
        return true;
    }
    ReleaseRaw(pp, mech, kind);
    return false;
}

// After a call that consumed the handle's pre-header: when the mechanism
// kept its object (`kept`), it is handed back wrapped again; otherwise, or
// when no pre-header can be made, the handle is cleared.
void HandBack(void** pp, int mech, qngss_struct_type_t kind, bool kept) {
    // The caller judges what `kept` means: qngss_release_cred passes any status other than
    // complete, qngss_delete_sec_context an error status, and qngss_export_sec_context always
    // true, leaving the decision to whether the object pointer is still set.
    if (kept && *pp != nullptr && qngss_INT_AllocPreHeader(pp, mech, kind) != 0) {
        return;
    }
    *pp = nullptr;
}

// The name's object, moved to `mech` when it belongs to another mechanism.
void* NameFor(qngss_name_t name, int mech) {
    // Only the tag in the pre-header changes; the object inside stays the same. The change lasts
    // beyond the call: a later qngss_release_name on this handle picks the routine of the new
    // mechanism. The name must be verified first, because its pre-header is read and may be
    // written.
    if (name == nullptr) {
        return nullptr;
    }
    auto* ph = static_cast<PreHeader_t*>(name);
    if (ph->Mech != mech) {
        qngss_INT_RefreshPreHeader(ph, mech, QNGSS_STRUCT_NAME);
    }
    return ph->pStructure;
}

using Ftn = qngss_ftn_table_struct;

// The mechanism entry point a call is handed to: the mechanism's index and
// its function-table slot. When the checks before it failed, `slot` is NULL
// and `major` holds the status the call returns (the minor status is set).
template <auto Member>
struct Dispatch {
    using Slot = std::remove_cvref_t<decltype(std::declval<const Ftn&>().*Member)>;
    // Stays -1 when a check failed before a mechanism was found, so it may be used as an index
    // only after ok() returned true.
    int mech = -1;
    Slot slot = nullptr;
    OM_uint32 major = QNGSS_S_COMPLETE;

    // The slot decides, not the major status: SlotOf and Refused both leave it null when the call
    // must stop.
    bool ok() const { return slot != nullptr; }
};

// A dispatch that stops before the mechanism: the call returns `major`.
template <auto Member>
Dispatch<Member> Refused(OM_uint32 major) {
    // The slot keeps its null default, which is what makes ok() false for the caller.
    Dispatch<Member> d;
    d.major = major;
    return d;
}

// The slot `Member` of mechanism `mech`; a mechanism without it reports
// QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE.
template <auto Member>
Dispatch<Member> SlotOf(OM_uint32* pMinor, int mech) {
    // The index must be valid, since Table does not test it. On a missing slot the minor status is
    // already written, so the caller only has to return `major`.
    Dispatch<Member> d;
    d.mech = mech;
    d.slot = Table(mech).*Member;
    if (d.slot == nullptr) {
        d.major = NoSlot(pMinor);
    }
    return d;
}

// Library check and the handle's pre-header (a NULL handle passes):
// QNGSS_S_COMPLETE, or the status to return with the minor status set.
OM_uint32 Checked(OM_uint32* pMinor, const void* handle, qngss_struct_type_t kind) {
    // Readiness is asked before the handle is examined, because a handle check also looks for a
    // usable mechanism and that has no meaning before configuration.
    if (!Ready()) {
        return NotReady(pMinor);
    }
    if (!Verified(handle, kind)) {
        return BadHandle(pMinor, kind);
    }
    return QNGSS_S_COMPLETE;
}

// The mechanism's own routine `Member`, or NULL where the library's generic
// code serves (the name routines).
template <auto Member>
typename Dispatch<Member>::Slot OwnSlot(int mech) {
    // A null result is no error here and sets no status, unlike SlotOf: it tells the caller to use
    // the generic gssp_ name routine instead.
    const MechInfo_t* m = MechAt(mech);
    return m != nullptr ? m->MechFtnTable.*Member : nullptr;
}

// A verified name's mechanism, its own object, and that mechanism's routine
// `Member` (NULL when the generic name code serves).
template <auto Member>
struct NameTarget {
    int mech;
    void* name;
    typename Dispatch<Member>::Slot own;
};

template <auto Member>
NameTarget<Member> NameTargetOf(qngss_name_t name) {
    // For a NULL name this gives the default mechanism and a null object. Any other name must have
    // passed Verified, because its pre-header is read here without a check.
    const int mech = qngss_INT_GetMech(name);
    return {mech, qngss_INT_GetRealStruct(name), OwnSlot<Member>(mech)};
}

// The handle's pre-header (a NULL handle passes), then the slot of the
// handle's mechanism.
template <auto Member>
Dispatch<Member> ForVerified(OM_uint32* pMinor, const void* handle, qngss_struct_type_t kind) {
    // A NULL handle passes the check and then resolves to DefaultMech, so the default mechanism's
    // routine runs with a null object. Callers that cannot accept this use ForRequired or test for
    // NULL themselves.
    if (!Verified(handle, kind)) {
        return Refused<Member>(BadHandle(pMinor, kind));
    }
    return SlotOf<Member>(pMinor, qngss_INT_GetMech(handle));
}

// Library check, then ForVerified: the checks most handle-taking calls share.
template <auto Member>
Dispatch<Member> ForHandle(OM_uint32* pMinor, const void* handle, qngss_struct_type_t kind) {
    // Same order as Checked, but the result also carries the slot, so an entry point needs a
    // single ok() test before it calls the mechanism.
    if (!Ready()) {
        return Refused<Member>(NotReady(pMinor));
    }
    return ForVerified<Member>(pMinor, handle, kind);
}

// As ForHandle for a handle that must be present: a NULL one is refused with
// `nullMinor` and "no credential" or "no context".
template <auto Member>
Dispatch<Member> ForRequired(OM_uint32* pMinor, const void* handle, qngss_struct_type_t kind,
                             OM_uint32 nullMinor = QNGSS_MIN_INVALID_ARGUMENT) {
    if (!Ready()) {
        return Refused<Member>(NotReady(pMinor));
    }
    // The test stands before ForVerified because that one lets NULL pass. The major status
    // combines a calling error with a routine error; the two occupy different bits of the word, so
    // both can be read back from it.
    if (handle == nullptr) {
        const OM_uint32 missing = kind == QNGSS_STRUCT_CRED ? QNGSS_S_NO_CRED : QNGSS_S_NO_CONTEXT;
        return Refused<Member>(Fail(pMinor, nullMinor, QNGSS_S_CALL_INACCESSIBLE_READ | missing));
    }
    return ForVerified<Member>(pMinor, handle, kind);
}

// A null text gives an empty string rather than a failure. The result is a major status, not the
// bool that the CopyText of the mechanism support returns.
OM_uint32 CopyText(const char* text, qngss_buffer_t out) {
    OM_uint32 minor = 0;
    return gssp_create_buffer_from_string(&minor, out, text != nullptr ? text : "");
}

// A fresh copy of a buffer's bytes into `out` (released by the caller).
bool CopyBuffer(const qngss_buffer_desc& from, qngss_buffer_t out) {
    OM_uint32 minor = 0;
    return gssp_duplicate_buffer(&minor, &from, out) == QNGSS_S_COMPLETE;
}

void ReleaseBuffer(qngss_buffer_t b) {
    OM_uint32 minor = 0;
    gssp_release_buffer(&minor, b);
}

}  // namespace

namespace qngss_api_test {
// Number of coming pre-header allocations that fail, for tests of the
// out-of-memory paths.
int g_nFailPreHeaders = 0;
}  // namespace qngss_api_test

extern "C" {

// ---- pre-headers --------------------------------------------------------------

int qngss_INT_AllocPreHeader(void** ppStructure, int Mech, qngss_struct_type_t StructType) {
    // Returns 1 when the object was wrapped or there was nothing to wrap, and 0 when memory is
    // short. On 0 the caller's variable still holds the raw object, which Wrap then releases so
    // that it is not mistaken for a handle.
    if (ppStructure == nullptr || *ppStructure == nullptr) {
        return 1;
    }
    // Stands after the null test, so calls without an object do not use up the count. With the
    // counter at 2, the next two calls that have something to wrap return 0 and the third
    // allocates normally.
    if (qngss_api_test::g_nFailPreHeaders > 0) {
        --qngss_api_test::g_nFailPreHeaders;
        return 0;
    }
    auto* ph = static_cast<PreHeader_t*>(std::calloc(1, sizeof(PreHeader_t)));
    if (ph == nullptr) {
        return 0;
    }
    ph->PreHeaderId = QNGSS_PREHEADER_ID;
    ph->Mech = Mech;
    ph->StructType = StructType;
    // From here on the pre-header is the only holder of the object: the caller's variable is
    // overwritten with the handle, and the object is reached again through qngss_INT_GetRealStruct
    // or qngss_INT_FreePreHeader.
    ph->pStructure = *ppStructure;
    *ppStructure = ph;
    return 1;
}

// Changes the pre-header in place and leaves pStructure alone, so the handle value that the caller
// holds remains valid. NameFor relies on this to move a name to another mechanism.
void qngss_INT_RefreshPreHeader(PreHeader_t* pPreHeader, int Mech, qngss_struct_type_t StructType) {
    if (pPreHeader == nullptr) {
        return;
    }
    pPreHeader->PreHeaderId = QNGSS_PREHEADER_ID;
    pPreHeader->Mech = Mech;
    pPreHeader->StructType = StructType;
}

// Swaps the handle in the caller's variable for the mechanism's object and returns the same
// address, so the call can stand directly as an argument of a slot. The mechanism may then replace
// or clear its own pointer. Afterwards the variable holds a raw object, which must be wrapped
// again or cleared before control returns to the application.
void** qngss_INT_FreePreHeader(void** ppPreHeader) {
    if (ppPreHeader != nullptr && *ppPreHeader != nullptr) {
        auto* ph = static_cast<PreHeader_t*>(*ppPreHeader);
        // Read before the memset, which wipes pStructure along with the tag.
        void* inner = ph->pStructure;
        std::memset(ph, 0, sizeof *ph);
        std::free(ph);
        *ppPreHeader = inner;
    }
    return ppPreHeader;
}

// Does no check of its own; a handle other than NULL must have been verified before. NULL gives
// NULL, so optional handles need no special case at the call.
void* qngss_INT_GetRealStruct(const void* pStructure) {
    return pStructure != nullptr ? static_cast<const PreHeader_t*>(pStructure)->pStructure
                                 : nullptr;
}

// Falls back to DefaultMech for a NULL handle and for a mechanism that is absent or not in use. It
// therefore never signals an error; entry points verify the handle first when a bad one must be
// refused.
int qngss_INT_GetMech(const void* pPreHeader) {
    if (pPreHeader != nullptr) {
        const int mech = static_cast<const PreHeader_t*>(pPreHeader)->Mech;
        const MechInfo_t* m = MechAt(mech);
        if (m != nullptr && m->fUseMech) {
            return mech;
        }
    }
    return DefaultMech;
}

// An empty OID asks for the default mechanism. The result is -1 when nothing matches, and also
// when the match is switched off: the search stops at the first equal OID instead of looking
// further.
int qngss_INT_OidToMechIndex(const qngss_OID_desc* pOid) {
    if (gssp_internal::oid_is_empty(pOid)) {
        const MechInfo_t* def = MechAt(DefaultMech);
        return def != nullptr && def->fUseMech ? DefaultMech : -1;
    }
    // The null test on pMechInfo sits in the loop condition, so without a table the loop is
    // skipped and the answer is -1.
    for (OM_uint32 i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
        if (gssp_internal::oids_equal(pMechInfo[i].MechOid, *pOid)) {
            return pMechInfo[i].fUseMech ? static_cast<int>(i) : -1;
        }
    }
    return -1;
}

// The fallback flag matters only for a missing or empty set; an index past the end gives -1
// whatever the flag says. With a set of one OID, index 0 is resolved and index 1 is refused.
int qngss_INT_OidSetIndexToMechIndex(const qngss_OID_set_desc* pSet, size_t Index,
                                     int fReturnDefaultOnNull) {
    if (pSet == nullptr || pSet->count == 0 || pSet->elements == nullptr) {
        return fReturnDefaultOnNull != 0 ? qngss_INT_OidToMechIndex(nullptr) : -1;
    }
    if (Index >= pSet->count) {
        return -1;
    }
    return qngss_INT_OidToMechIndex(&pSet->elements[Index]);
}

// ---- helpers --------------------------------------------------------------------

int qngss_INT_stricmp(const char* a, const char* b) {
    // The casts to unsigned char are required because tolower is undefined for negative values
    // other than EOF. When the folded characters are equal and one is NUL, both strings have
    // ended, so the loop cannot run past either of them.
    for (;; ++a, ++b) {
        const int ca = std::tolower(static_cast<unsigned char>(*a));
        const int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb) {
            return static_cast<signed char>(*a) < static_cast<signed char>(*b) ? -1 : 1;
        }
        if (*a == '\0') {
            return 0;
        }
    }
}

int qngss_INT_qn_strcmp(const char* a, const char* b) {
    return qngss_INT_stricmp(a, b);
}

// Checks the form only, not the range: one optional sign, then 1 to 10 decimal digits.
// "-2147483648" passes, a lone "+" fails because no digit follows, and a text of 11 digits fails
// on length. Spaces are refused as well.
int qngss_INT_TestNumeric(const char* pszText) {
    if (pszText == nullptr) {
        return 0;
    }
    if (*pszText == '+' || *pszText == '-') {
        ++pszText;
    }
    const std::size_t n = std::strlen(pszText);
    if (n < 1 || n > 10) {
        return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(pszText[i]))) {
            return 0;
        }
    }
    return 1;
}

// Names are compared without regard to case and the first match wins. The result points into the
// list, so it lives only as long as the list does and is not for the caller to free.
char* qngss_INT_GetValueString(const NameValueData_t* pList, const char* pszName) {
    if (pList == nullptr || pList->pPtr == nullptr || pszName == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < pList->Count; ++i) {
        const NameValueList_t& nv = pList->pPtr[i];
        if (nv.pszName != nullptr && qngss_INT_stricmp(nv.pszName, pszName) == 0) {
            return nv.pszValue;
        }
    }
    return nullptr;
}

// The value found in the first list serves as the name to look up in the second. If the first list
// maps "mode" to "fast" and the second maps "fast" to "7", the result is "7". Returns 0 when found
// and 1 otherwise; on 1 the output is left unchanged.
int qngss_INT_IndirectLookupNVL(const char* pszName, char** ppszValue,
                                const NameValueData_t* pList1, const NameValueData_t* pList2) {
    const char* first = qngss_INT_GetValueString(pList1, pszName);
    if (first == nullptr) {
        return 1;
    }
    char* second = qngss_INT_GetValueString(pList2, first);
    if (second == nullptr) {
        return 1;
    }
    if (ppszValue != nullptr) {
        *ppszValue = second;
    }
    return 0;
}

// A size of 10 with alignment 8 leaves a remainder of 2, so 6 is added and the result is 16; 16
// itself comes back unchanged. An alignment of 0 returns the size as it is, which also avoids a
// division by zero.
size_t qngss_INT_RoundUpBufferSize(size_t Size, size_t Alignment) {
    if (Alignment == 0 || Size % Alignment == 0) {
        return Size;
    }
    return Size + (Alignment - Size % Alignment);
}

void AlgRoutines(void) {}

// ---- credentials ----------------------------------------------------------------

OM_uint32 qngss_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName, OM_uint32 TimeReq,
                             qngss_OID_set pDesiredMechs, qngss_cred_usage_t CredUsage,
                             qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs,
                             OM_uint32* pTimeRec) {
    // The desired name is optional, so NULL passes this check and reaches the mechanism as a null
    // object.
    if (const OM_uint32 bad = Checked(pMinorStatus, pDesiredName, QNGSS_STRUCT_NAME);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    // An empty mechanism set is treated like an absent one and selects the default mechanism; more
    // than one entry is refused, since a credential here belongs to exactly one mechanism.
    const bool given = pDesiredMechs != nullptr && pDesiredMechs->count != 0;
    if (given && pDesiredMechs->count > 1) {
        return Fail(pMinorStatus, QNGSS_MIN_ACQUIRE_ONE_MECH, QNGSS_S_BAD_MECH);
    }
    const int mech = given ? qngss_INT_OidSetIndexToMechIndex(pDesiredMechs, 0, 0)
                           : qngss_INT_OidToMechIndex(nullptr);
    if (mech < 0) {
        return Fail(pMinorStatus, QNGSS_MIN_ACQUIRE_FAILED, QNGSS_S_BAD_MECH);
    }
    const auto d = SlotOf<&Ftn::ftn_gssp_acquire_cred>(pMinorStatus, mech);
    if (!d.ok()) {
        return d.major;
    }
    // Done only after the slot is known to exist, because NameFor may retag the caller's name and
    // a refused call should not leave that trace.
    void* name = NameFor(pDesiredName, mech);
    const OM_uint32 major = d.slot(pMinorStatus, name, TimeReq, pDesiredMechs, CredUsage,
                                   ppOutputCredHandle, ppActualMechs, pTimeRec);
    // Runs whatever the mechanism returned, since a failed call that left no credential passes
    // Wrap unharmed. If wrapping fails, the credential is already released and the set of actual
    // mechanisms is released too, so the caller owns nothing after the failure.
    if (ppOutputCredHandle != nullptr && !Wrap(ppOutputCredHandle, mech, QNGSS_STRUCT_CRED)) {
        if (ppActualMechs != nullptr) {
            gssp_release_oid_set(nullptr, ppActualMechs);
        }
        return NoMemory(pMinorStatus);
    }
    RepackageOidSet(ppActualMechs, mech);
    return major;
}

OM_uint32 qngss_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    // Releasing nothing is a success, so cleanup code can call this without testing its handle.
    if (ppCredHandle == nullptr || *ppCredHandle == nullptr) {
        return Success(pMinorStatus);
    }
    const auto d =
        ForVerified<&Ftn::ftn_gssp_release_cred>(pMinorStatus, *ppCredHandle, QNGSS_STRUCT_CRED);
    if (!d.ok()) {
        return d.major;
    }
    // The pre-header is freed before the call, so the mechanism receives the address of its own
    // pointer. Any status other than complete is taken to mean that it may still hold the
    // credential, and the remaining object is wrapped into a new handle.
    const OM_uint32 major = d.slot(pMinorStatus, qngss_INT_FreePreHeader(ppCredHandle));
    HandBack(ppCredHandle, d.mech, QNGSS_STRUCT_CRED, major != QNGSS_S_COMPLETE);
    return major;
}

OM_uint32 qngss_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                             qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                             qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms) {
    // A NULL credential is allowed and leads to the default mechanism. The name that comes back is
    // tagged with the same mechanism that answered, so later name calls return to it.
    const auto d =
        ForHandle<&Ftn::ftn_gssp_inquire_cred>(pMinorStatus, pCredHandle, QNGSS_STRUCT_CRED);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major = d.slot(pMinorStatus, qngss_INT_GetRealStruct(pCredHandle), ppName,
                                   pLifetimeRec, pCredUsage, ppMechanisms);
    if (ppName != nullptr && !Wrap(ppName, d.mech, QNGSS_STRUCT_NAME)) {
        return NoMemory(pMinorStatus);
    }
    RepackageOidSet(ppMechanisms, d.mech);
    return major;
}

OM_uint32 qngss_add_cred(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_name_t, qngss_OID,
                         qngss_cred_usage_t, OM_uint32, OM_uint32, qngss_cred_id_t*, qngss_OID_set*,
                         OM_uint32*, OM_uint32*) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_inquire_cred_by_mech(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_OID,
                                     qngss_name_t*, OM_uint32*, OM_uint32*, qngss_cred_usage_t*) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_export_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                            qngss_buffer_t pQngssCredToken) {
    // Tested ahead of the library check inside ForHandle, so a NULL credential is reported as such
    // even before configuration.
    if (pCredHandle == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_NO_CRED);
    }
    const auto d =
        ForHandle<&Ftn::ftn_gssp_export_cred>(pMinorStatus, pCredHandle, QNGSS_STRUCT_CRED);
    if (!d.ok()) {
        return d.major;
    }
    // Preset so that the caller still gets a defined minor status if the mechanism returns without
    // writing one.
    OM_uint32 local = QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE;
    // The mechanism writes into this local buffer, never into the caller's. The caller then
    // receives a separate copy, and the mechanism's token goes through the secure release on the
    // error path as well as after copying.
    qngss_buffer_desc token{0, nullptr};
    const OM_uint32 major = d.slot(&local, qngss_INT_GetRealStruct(pCredHandle),
                                   pQngssCredToken != nullptr ? &token : nullptr);
    // Only error statuses stop here; a status with mere informational bits goes on, and the token
    // is handed out together with that status.
    if (QNGSS_ERROR(major)) {
        gssp_release_secure_buffer(nullptr, &token);
        return Fail(pMinorStatus, local, major);
    }
    RepackageBuffer(&token, d.mech);
    if (pQngssCredToken != nullptr) {
        OM_uint32 copyMinor = 0;
        const OM_uint32 copyMajor = gssp_duplicate_buffer(&copyMinor, &token, pQngssCredToken);
        gssp_release_secure_buffer(nullptr, &token);
        if (copyMajor != QNGSS_S_COMPLETE) {
            return Fail(pMinorStatus, copyMinor, copyMajor);
        }
    }
    return Fail(pMinorStatus, local, major);
}

// The token itself names its mechanism: the header is peeked for the mechanism name, the name is
// turned into an OID and the OID into an index. Only then can the import slot be chosen and given
// the whole token.
OM_uint32 qngss_import_cred(OM_uint32* pMinorStatus, qngss_buffer_t pQngssCredToken,
                            qngss_cred_id_t* ppOutputCredHandle, qngss_OID* ppMechType) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    if (pQngssCredToken == nullptr || pQngssCredToken->length == 0 ||
        pQngssCredToken->value == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_IMPORT_CRED_NO_TOKEN, QNGSS_S_FAILURE);
    }
    if (ppMechType != nullptr) {
        *ppMechType = nullptr;
    }
    char* mechName = nullptr;
    OM_uint32 minor = 0;
    OM_uint32 major = qngss_INT_PeekHeader(pQngssCredToken, &mechName, &minor);
    if (major != QNGSS_S_COMPLETE) {
        // The name string is freed on the failure path too, and right after its single use on the
        // success path; free accepts a null pointer.
        std::free(mechName);
        return Fail(pMinorStatus, minor, major);
    }
    qngss_OID oid = nullptr;
    major = gssp_mechstr_to_oid(&minor, mechName, &oid);
    std::free(mechName);
    if (major != QNGSS_S_COMPLETE) {
        // The minor status tells why the name was not recognised, while the major is always plain
        // failure here; the neighbouring steps pass their major status on.
        return Fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    int mech = -1;
    major = gssp_oid_to_mechindex(&minor, oid, &mech);
    if (major != QNGSS_S_COMPLETE) {
        return Fail(pMinorStatus, minor, major);
    }
    // The index lookup and the test for a usable mechanism are separate here, whereas
    // qngss_INT_OidToMechIndex folds both into -1.
    const MechInfo_t* m = MechAt(mech);
    if (m == nullptr || !m->fUseMech) {
        return Fail(pMinorStatus, QNGSS_MIN_MECH_INDEX_INVALID, QNGSS_S_BAD_MECH);
    }
    const auto d = SlotOf<&Ftn::ftn_gssp_import_cred>(pMinorStatus, mech);
    if (!d.ok()) {
        return d.major;
    }
    // The mechanism gets a place to report its OID, but the caller is given the address of the
    // library's own table entry instead. That OID belongs to the table and must not be freed by
    // the caller.
    qngss_OID actual = nullptr;
    major = d.slot(pMinorStatus, pQngssCredToken, ppOutputCredHandle, &actual);
    if (ppOutputCredHandle != nullptr && !Wrap(ppOutputCredHandle, mech, QNGSS_STRUCT_CRED)) {
        return NoMemory(pMinorStatus);
    }
    if (ppMechType != nullptr) {
        *ppMechType = &pMechInfo[mech].MechOid;
    }
    // The imported credential's mechanism becomes the default, but only
    // when the import succeeded.
    if (!QNGSS_ERROR(major)) {
        // This affects the whole process: later calls with an empty mechanism OID, calls with a
        // NULL handle and newly imported names all use this mechanism until DefaultMech changes
        // again.
        DefaultMech = mech;
    }
    return major;
}

OM_uint32 qngss_store_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                           qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                           OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                           qngss_OID_set* ppElementsStored, qngss_cred_usage_t* pCredUsageStored) {
    // Storing needs a credential to store, so NULL is refused here instead of falling through to
    // the default mechanism. The minor code is specific to this call; qngss_store_cred_into uses
    // its own.
    const auto d = ForRequired<&Ftn::ftn_gssp_store_cred>(
        pMinorStatus, pCredHandle, QNGSS_STRUCT_CRED, QNGSS_MIN_STORE_CRED_NO_HANDLE);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_GetRealStruct(pCredHandle), CredUsage, pDesiredMech,
               OverwriteCred, DefaultCred, ppElementsStored, pCredUsageStored);
    RepackageOidSet(ppElementsStored, d.mech);
    return major;
}

OM_uint32 qngss_store_cred_into(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                                OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                                qngss_const_key_value_set_t pCredStore,
                                qngss_OID_set* ppElementsStored,
                                qngss_cred_usage_t* pCredUsageStored) {
    const auto d = ForRequired<&Ftn::ftn_gssp_store_cred_into>(
        pMinorStatus, pCredHandle, QNGSS_STRUCT_CRED, QNGSS_MIN_STORE_CRED_INTO_NO_HANDLE);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_GetRealStruct(pCredHandle), CredUsage, pDesiredMech,
               OverwriteCred, DefaultCred, pCredStore, ppElementsStored, pCredUsageStored);
    RepackageOidSet(ppElementsStored, d.mech);
    return major;
}

OM_uint32 qngss_ccache_name_by_mech(OM_uint32* pMinorStatus, qngss_OID pMechType, const char* pName,
                                    const char** /*ppOutNameUnused*/) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    // An empty OID selects the default mechanism. The mechanism still receives the caller's OID
    // pointer as given, so it has to cope with an empty one.
    const int mech = qngss_INT_OidToMechIndex(pMechType);
    if (mech < 0) {
        return Fail(pMinorStatus, QNGSS_MIN_MECH_INDEX_INVALID, QNGSS_S_BAD_MECH);
    }
    const auto d = SlotOf<&Ftn::ftn_gssp_ccache_name_by_mech>(pMinorStatus, mech);
    if (!d.ok()) {
        return d.major;
    }
    // The caller's output variable is not passed on and stays unwritten; the mechanism sees a null
    // pointer in its place.
    return d.slot(pMinorStatus, pMechType, pName, nullptr);
}

OM_uint32 qngss_inquire_imported_cred(OM_uint32* pMinorStatus, qngss_cred_id_t cred_handle,
                                      qngss_buffer_t mechanism, qngss_OID* mechoid,
                                      qngss_buffer_t nativeCredToken, OM_uint32* credType) {
    // The outputs go back exactly as the mechanism filled them, with no repackaging step in
    // between.
    const auto d = ForRequired<&Ftn::ftn_gssp_inquire_imported_cred>(pMinorStatus, cred_handle,
                                                                     QNGSS_STRUCT_CRED);
    if (!d.ok()) {
        return d.major;
    }
    return d.slot(pMinorStatus, qngss_INT_GetRealStruct(cred_handle), mechanism, mechoid,
                  nativeCredToken, credType);
}

// ---- security contexts -------------------------------------------------------------

OM_uint32 qngss_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                                 qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                                 qngss_OID pMechType, OM_uint32 ReqFlags, OM_uint32 TimeReq,
                                 qngss_channel_bindings_t pInputChanBindings,
                                 qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                                 qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                 OM_uint32* pTimeRec) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pInitiatorCredHandle, QNGSS_STRUCT_CRED);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    // Must come before NameFor, which reads and may write the name's pre-header.
    if (!Verified(pTargetName, QNGSS_STRUCT_NAME)) {
        return BadHandle(pMinorStatus, QNGSS_STRUCT_NAME);
    }
    const int mech = qngss_INT_OidToMechIndex(pMechType);
    if (mech < 0) {
        return Fail(pMinorStatus, QNGSS_MIN_INIT_SEC_CONTEXT_FAILED, QNGSS_S_BAD_MECH);
    }
    // A credential holds data only its own mechanism can read, so a mismatch is refused. The
    // target name is treated differently: NameFor moves it to the chosen mechanism.
    if (Foreign(pInitiatorCredHandle, mech)) {
        return BadHandle(pMinorStatus, QNGSS_STRUCT_CRED);
    }
    MechInfo_t& m = *MechAt(mech);
    void* target = NameFor(pTargetName, mech);
    if (ppActualMechType != nullptr) {
        *ppActualMechType = &m.MechOid;
    }
    if (ppContextHandle == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INIT_SEC_CONTEXT_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    // Catches a continued call whose mechanism OID does not match the one the context was started
    // with; a NULL context passes both tests and begins a new exchange.
    if (!Verified(*ppContextHandle, QNGSS_STRUCT_CONTEXT) || Foreign(*ppContextHandle, mech)) {
        return BadHandle(pMinorStatus, QNGSS_STRUCT_CONTEXT);
    }
    // Has to be recorded now, because the slot call and Wrap change the handle variable and the
    // start of an exchange can no longer be recognised afterwards.
    const bool first = *ppContextHandle == nullptr;
    const auto d = SlotOf<&Ftn::ftn_gssp_init_sec_context>(pMinorStatus, mech);
    if (!d.ok()) {
        return d.major;
    }
    // The mechanism gets the resolved OID from the library's table, so a caller who asked for the
    // default still has a concrete OID passed on. On later legs the old pre-header is freed in the
    // argument list and Wrap makes a new one, so the handle value may change from call to call.
    const OM_uint32 major = d.slot(pMinorStatus, qngss_INT_GetRealStruct(pInitiatorCredHandle),
                                   qngss_INT_FreePreHeader(ppContextHandle), target, &m.MechOid,
                                   ReqFlags, TimeReq, pInputChanBindings, pInputToken,
                                   ppActualMechType, pOutputToken, pRetFlags, pTimeRec);
    if (!Wrap(ppContextHandle, mech, QNGSS_STRUCT_CONTEXT)) {
        return NoMemory(pMinorStatus);
    }
    // Later tokens travel without a trailer because the accepting side, once it has a context,
    // takes the mechanism from its handle. A failed first call returns its own status and adds
    // nothing to the output.
    if (!first || (major != QNGSS_S_COMPLETE && major != QNGSS_S_CONTINUE_NEEDED)) {
        return major;
    }
    // The first token carries the library trailer.
    OM_uint32 trailerMinor = 0;
    // The finished token is checked at once with the same validation that qngss_accept_sec_context
    // applies to a first token, so a trailer that it would refuse is noticed on this side.
    OM_uint32 trailerMajor = gssp_add_trailer(&trailerMinor, pOutputToken, mech);
    if (trailerMajor == QNGSS_S_COMPLETE) {
        trailerMajor = gssp_validate_trailer(&trailerMinor, pOutputToken);
    }
    RepackageBuffer(pOutputToken, mech);
    // Without a valid trailer the peer could not pick a mechanism, so the context has no use and
    // is deleted. The status returned is the trailer's, not the earlier success of the mechanism.
    if (trailerMajor != QNGSS_S_COMPLETE) {
        if (m.MechFtnTable.ftn_gssp_delete_sec_context != nullptr) {
            OM_uint32 local = 0;
            m.MechFtnTable.ftn_gssp_delete_sec_context(
                &local, qngss_INT_FreePreHeader(ppContextHandle), nullptr);
        }
        if (*ppContextHandle != nullptr) {
            // The mechanism kept its context: hand it back as a handle.
            Wrap(ppContextHandle, mech, QNGSS_STRUCT_CONTEXT);
        }
        return Fail(pMinorStatus, trailerMinor, trailerMajor);
    }
    return major;
}

OM_uint32 qngss_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                   qngss_cred_id_t pAcceptorCredHandle,
                                   qngss_buffer_t pInputTokenBuffer,
                                   qngss_channel_bindings_t pInputChanBindings,
                                   qngss_name_t* ppSrcName, qngss_OID* ppMechType,
                                   qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                   OM_uint32* pTimeRec, qngss_cred_id_t* ppDelegatedCredHandle) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pAcceptorCredHandle, QNGSS_STRUCT_CRED);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    // The address is required even for a new exchange, since the context handle is returned
    // through it. The handle itself may be NULL, which marks the first token.
    if (ppContextHandle == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_ACCEPT_SEC_CONTEXT_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    if (!Verified(*ppContextHandle, QNGSS_STRUCT_CONTEXT)) {
        return BadHandle(pMinorStatus, QNGSS_STRUCT_CONTEXT);
    }
    int mech = -1;
    // A copy of the descriptor only: removing the trailer can shorten this local view, while the
    // caller's length and pointer stay as they were. The bytes are still the caller's memory.
    qngss_buffer_desc input{0, nullptr};
    if (pInputTokenBuffer != nullptr) {
        input = *pInputTokenBuffer;
    }
    // A continued exchange already knows its mechanism from the handle. A first token must first
    // show a valid trailer, from which the mechanism index is taken and which is then stripped, so
    // the mechanism sees only its own token.
    if (*ppContextHandle != nullptr) {
        mech = qngss_INT_GetMech(*ppContextHandle);
    } else {
        OM_uint32 minor = 0;
        OM_uint32 major = gssp_validate_trailer(&minor, &input);
        if (major != QNGSS_S_COMPLETE) {
            return Fail(pMinorStatus, minor, major);
        }
        qngss_OID_set qops = nullptr;
        OM_uint32 version = 0;
        major = gssp_remove_trailer(&minor, &input, &mech, &qops, &version);
        // The QOP set is not used further and is released at once, before the status is tested, so
        // both outcomes free it.
        gssp_release_oid_set(nullptr, &qops);
        if (major != QNGSS_S_COMPLETE) {
            return Fail(pMinorStatus, minor, major);
        }
    }
    // The index may come from the token's trailer, so it is checked for existence and use before
    // the entry is dereferenced.
    MechInfo_t* mp = MechAt(mech);
    if (mp == nullptr || !mp->fUseMech) {
        return Fail(pMinorStatus, QNGSS_MIN_MECH_INDEX_INVALID, QNGSS_S_BAD_MECH);
    }
    // Can be tested only now, because on a first call the mechanism is not known until the trailer
    // has been read.
    if (Foreign(pAcceptorCredHandle, mech)) {
        return BadHandle(pMinorStatus, QNGSS_STRUCT_CRED);
    }
    MechInfo_t& m = *mp;
    if (ppMechType != nullptr) {
        *ppMechType = &m.MechOid;
    }
    const auto d = SlotOf<&Ftn::ftn_gssp_accept_sec_context>(pMinorStatus, mech);
    if (!d.ok()) {
        return d.major;
    }
    qngss_OID reported = nullptr;
    // Cleared so that the later Wrap cannot mistake an old value in the caller's variable for a
    // name the mechanism has just made.
    if (ppSrcName != nullptr) {
        *ppSrcName = nullptr;
    }
    // The trailer-free view is handed over, or NULL when the caller gave no token at all. The
    // mechanism's own OID goes to `reported`, separate from the caller's output, because it is
    // needed for two decisions below.
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_FreePreHeader(ppContextHandle),
               qngss_INT_GetRealStruct(pAcceptorCredHandle),
               pInputTokenBuffer != nullptr ? &input : nullptr, pInputChanBindings, ppSrcName,
               &reported, pOutputToken, pRetFlags, pTimeRec, ppDelegatedCredHandle);
    if (!Wrap(ppContextHandle, mech, QNGSS_STRUCT_CONTEXT) ||
        (ppSrcName != nullptr && !Wrap(ppSrcName, mech, QNGSS_STRUCT_NAME))) {
        return NoMemory(pMinorStatus);
    }
    RepackageBuffer(pOutputToken, mech);
    if (ppDelegatedCredHandle != nullptr && *ppDelegatedCredHandle != nullptr &&
        major == QNGSS_S_COMPLETE) {
        // The delegated credential is tagged with the mechanism that was reported, not the one
        // from the trailer, as the two can differ when a mechanism negotiates. A wrong tag would
        // send later calls on this credential to another mechanism's table.
        int credMech = -1;
        OM_uint32 minor = 0;
        const OM_uint32 m2 = gssp_oid_to_mechindex(&minor, reported, &credMech);
        if (m2 != QNGSS_S_COMPLETE) {
            return Fail(pMinorStatus, minor, m2);
        }
        if (credMech < 0) {
            return Fail(pMinorStatus, QNGSS_MIN_MECH_INDEX_INVALID, QNGSS_S_BAD_MECH);
        }
        if (!Wrap(ppDelegatedCredHandle, credMech, QNGSS_STRUCT_CRED)) {
            return NoMemory(pMinorStatus);
        }
    }
    if (ppMechType != nullptr) {
        // The reported OID is given out only when the mechanism supports negotiation and did
        // report one; otherwise the caller gets the OID of the mechanism that handled the token.
        // This replaces the provisional value set before the slot call.
        OM_uint32 negotiates = 0;
        OM_uint32 minor = 0;
        const OM_uint32 m3 = gssp_inquire_one_mech_property_boolean(
            &minor, &m.MechOid, QNGSS_PROP_NEGOTIATION_SUPPORTED, &negotiates);
        if (m3 != QNGSS_S_COMPLETE) {
            return Fail(pMinorStatus, minor, m3);
        }
        *ppMechType = negotiates != 0 && reported != nullptr ? reported : &m.MechOid;
    }
    return major;
}

OM_uint32 qngss_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                   qngss_buffer_t pOutputToken) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    // No context to delete counts as success, with an empty output token. qngss_export_sec_context
    // treats the same input as an error.
    if (ppContextHandle == nullptr || *ppContextHandle == nullptr) {
        if (pOutputToken != nullptr) {
            pOutputToken->length = 0;
        }
        return Success(pMinorStatus);
    }
    const auto d = ForVerified<&Ftn::ftn_gssp_delete_sec_context>(pMinorStatus, *ppContextHandle,
                                                                  QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_FreePreHeader(ppContextHandle), pOutputToken);
    // Repackaging comes before the handle is settled but does not depend on it, and a failure
    // there leaves the status unchanged.
    RepackageBuffer(pOutputToken, d.mech);
    // Error codes of a major status lie above the low 16 bits, which carry supplementary
    // information. A status with only such bits therefore counts as deleted and clears the handle,
    // while a real error keeps the context reachable for the caller.
    HandBack(ppContextHandle, d.mech, QNGSS_STRUCT_CONTEXT, major > 0xFFFFu);
    return major;
}

OM_uint32 qngss_export_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                   qngss_buffer_t pInterprocessToken) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    // There is nothing to export, so the call fails, but the token length is set to 0 first and
    // the caller cannot take an old value for a result.
    if (ppContextHandle == nullptr || *ppContextHandle == nullptr) {
        if (pInterprocessToken != nullptr) {
            pInterprocessToken->length = 0;
        }
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_NO_CONTEXT);
    }
    const auto d = ForVerified<&Ftn::ftn_gssp_export_sec_context>(pMinorStatus, *ppContextHandle,
                                                                  QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_FreePreHeader(ppContextHandle), pInterprocessToken);
    // Whether the context survives is left to the mechanism: if it cleared its pointer the handle
    // becomes NULL, and if it kept the object the caller receives a new handle for it, on success
    // as well as on failure.
    HandBack(ppContextHandle, d.mech, QNGSS_STRUCT_CONTEXT, true);
    RepackageBuffer(pInterprocessToken, d.mech);
    return major;
}

OM_uint32 qngss_process_context_token(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                      qngss_buffer_t pTokenBuffer) {
    const auto d = ForHandle<&Ftn::ftn_gssp_process_context_token>(pMinorStatus, pContextHandle,
                                                                   QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    return d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), pTokenBuffer);
}

OM_uint32 qngss_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen) {
    // Tested before ForHandle, which would let NULL through and ask the default mechanism about a
    // context that does not exist.
    if (pContextHandle == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    const auto d = ForHandle<&Ftn::ftn_gssp_inquire_context>(pMinorStatus, pContextHandle,
                                                             QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), ppSrcName, ppTargName,
               pLifetimeRec, ppMechType, pCtxFlags, pLocallyInitiated, pOpen);
    // Evaluated from left to right with a stop at the first failure, so the target name is wrapped
    // only when the source name was absent or wrapped. An output the caller did not ask for counts
    // as done.
    const bool wrapped = (ppSrcName == nullptr || Wrap(ppSrcName, d.mech, QNGSS_STRUCT_NAME)) &&
                         (ppTargName == nullptr || Wrap(ppTargName, d.mech, QNGSS_STRUCT_NAME));
    if (!wrapped) {
        // A source name that is still set has become a proper handle by now, so the public release
        // is used, which strips the pre-header before freeing the name. If wrapping the source
        // name itself failed, Wrap has already cleared it.
        if (ppSrcName != nullptr && *ppSrcName != nullptr) {
            OM_uint32 ignored = 0;
            qngss_release_name(&ignored, ppSrcName);
        }
        return NoMemory(pMinorStatus);
    }
    return major;
}

OM_uint32 qngss_import_sec_context(OM_uint32* pMinorStatus, qngss_buffer_t, qngss_ctx_id_t*) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                             OM_uint32* pTimeRec) {
    // As in qngss_inquire_context, NULL is refused here because ForHandle would route it to the
    // default mechanism.
    if (pContextHandle == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    const auto d =
        ForHandle<&Ftn::ftn_gssp_context_time>(pMinorStatus, pContextHandle, QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    return d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), pTimeRec);
}

// ---- message protection ---------------------------------------------------------------

OM_uint32 qngss_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                                OM_uint32* pMaxInputSize) {
    // The result is a number rather than a buffer, so nothing has to be repackaged and the
    // mechanism's status is returned directly.
    const auto d = ForRequired<&Ftn::ftn_gssp_wrap_size_limit>(pMinorStatus, pContextHandle,
                                                               QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    return d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), ConfReqFlag, QopReq,
                  ReqOutputSize, pMaxInputSize);
}

OM_uint32 qngss_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                     qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                     qngss_buffer_t pOutputMessageBuffer) {
    const auto d =
        ForRequired<&Ftn::ftn_gssp_wrap>(pMinorStatus, pContextHandle, QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), ConfReqFlag, QopReq,
               pInputMessageBuffer, pConfState, pOutputMessageBuffer);
    // Done whatever the status was. The mechanism therefore has to leave the output descriptor in
    // a defined state on failure too, at least when it asks for repackaging.
    RepackageBuffer(pOutputMessageBuffer, d.mech);
    return major;
}

OM_uint32 qngss_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                       qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                       int* pConfState, qngss_qop_t* pQopState) {
    // A NULL context is refused before the message is looked at. The mechanism's status is kept as
    // it is, including informational bits such as those for duplicate or old tokens.
    const auto d =
        ForRequired<&Ftn::ftn_gssp_unwrap>(pMinorStatus, pContextHandle, QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major =
        d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), pInputMessageBuffer,
               pOutputMessageBuffer, pConfState, pQopState);
    RepackageBuffer(pOutputMessageBuffer, d.mech);
    return major;
}

OM_uint32 qngss_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                        qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken) {
    // Follows the pattern of qngss_wrap, except that the message is only read and the output is a
    // separate token that the caller must pass on beside it.
    const auto d =
        ForRequired<&Ftn::ftn_gssp_get_mic>(pMinorStatus, pContextHandle, QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    const OM_uint32 major = d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), QopReq,
                                   pMessageBuffer, pMessageToken);
    RepackageBuffer(pMessageToken, d.mech);
    return major;
}

OM_uint32 qngss_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                           qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                           qngss_qop_t* pQopState) {
    // Both buffers are inputs here, so no output needs repackaging; the result is the status and,
    // if asked for, the QOP.
    const auto d =
        ForRequired<&Ftn::ftn_gssp_verify_mic>(pMinorStatus, pContextHandle, QNGSS_STRUCT_CONTEXT);
    if (!d.ok()) {
        return d.major;
    }
    return d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), pMessageBuffer,
                  pTokenBuffer, pQopState);
}

// ---- names ------------------------------------------------------------------------------

OM_uint32 qngss_import_name(OM_uint32* pMinorStatus, qngss_buffer_t pInputNameBuffer,
                            qngss_OID pInputNameType, qngss_name_t* ppOutputName) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    // Without this test the generic import would have no place to put the name; the status marks
    // an output, not an input, as the inaccessible argument.
    if (ppOutputName == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_IMPORT_NAME_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_BAD_NAME);
    }
    // A name is made by the library's generic code before any mechanism is involved. It is tagged
    // with the default mechanism for the time being, and NameFor retags it when a call names
    // another one.
    const OM_uint32 major =
        gssp_import_name(pMinorStatus, pInputNameBuffer, pInputNameType, ppOutputName);
    if (major == QNGSS_S_COMPLETE && !Wrap(ppOutputName, DefaultMech, QNGSS_STRUCT_NAME)) {
        return NoMemory(pMinorStatus);
    }
    return major;
}

OM_uint32 qngss_release_name(OM_uint32* pMinorStatus, qngss_name_t* ppName) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    // A missing name is not refused here; it goes on to the release routine as it is. A present
    // one must be verified before its pre-header is taken apart.
    if (ppName != nullptr && *ppName != nullptr && !Verified(*ppName, QNGSS_STRUCT_NAME)) {
        return BadHandle(pMinorStatus, QNGSS_STRUCT_NAME);
    }
    // Must be read before the pre-header is freed, since the mechanism index is stored there.
    const int mech = ppName != nullptr ? qngss_INT_GetMech(*ppName) : DefaultMech;
    const auto own = OwnSlot<&Ftn::ftn_gssp_release_name>(mech);
    void** inner = qngss_INT_FreePreHeader(ppName);
    if (own != nullptr) {
        return own(pMinorStatus, inner);
    }
    return gssp_release_name(pMinorStatus, inner);
}

OM_uint32 qngss_compare_name(OM_uint32* pMinorStatus, qngss_name_t pName1, qngss_name_t pName2,
                             int* pNameEqual) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    if (!Verified(pName1, QNGSS_STRUCT_NAME) || !Verified(pName2, QNGSS_STRUCT_NAME)) {
        return BadHandle(pMinorStatus, QNGSS_STRUCT_NAME);
    }
    const int m1 = qngss_INT_GetMech(pName1);
    const int m2 = qngss_INT_GetMech(pName2);
    // Names of one mechanism are compared by that mechanism; for two different ones the default
    // decides. With indexes 2 and 2 the routine of 2 runs, with 1 and 2 that of DefaultMech.
    // Neither name is retagged.
    const int mech = m1 == m2 ? m1 : DefaultMech;
    const auto own = OwnSlot<&Ftn::ftn_gssp_compare_name>(mech);
    void* n1 = qngss_INT_GetRealStruct(pName1);
    void* n2 = qngss_INT_GetRealStruct(pName2);
    if (own != nullptr) {
        return own(pMinorStatus, n1, n2, pNameEqual);
    }
    return gssp_compare_name(pMinorStatus, n1, n2, pNameEqual);
}

OM_uint32 qngss_export_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                            qngss_buffer_t pExportedName) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pInputName, QNGSS_STRUCT_NAME);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    const auto t = NameTargetOf<&Ftn::ftn_gssp_export_name>(pInputName);
    // The mechanism's routine takes precedence. Only its output may need repackaging, because the
    // buffer of the generic routine is made by the library itself.
    if (t.own != nullptr) {
        const OM_uint32 major = t.own(pMinorStatus, t.name, pExportedName);
        RepackageBuffer(pExportedName, t.mech);
        return major;
    }
    return gssp_export_name(pMinorStatus, t.name, pExportedName);
}

OM_uint32 qngss_display_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                             qngss_buffer_t pOutputNameBuffer, qngss_OID* ppOutputNameType) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pInputName, QNGSS_STRUCT_NAME);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    const auto t = NameTargetOf<&Ftn::ftn_gssp_display_name>(pInputName);
    // Same choice as in qngss_export_name; the name type OID is passed back as the routine set it.
    if (t.own != nullptr) {
        const OM_uint32 major = t.own(pMinorStatus, t.name, pOutputNameBuffer, ppOutputNameType);
        RepackageBuffer(pOutputNameBuffer, t.mech);
        return major;
    }
    return gssp_display_name(pMinorStatus, t.name, pOutputNameBuffer, ppOutputNameType);
}

OM_uint32 qngss_duplicate_name(OM_uint32* pMinorStatus, qngss_name_t pSrcName,
                               qngss_name_t* ppDestName) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pSrcName, QNGSS_STRUCT_NAME);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    // The copy is tagged with the mechanism of the source, so both handles lead to the same
    // routines and can be released independently of each other.
    const auto t = NameTargetOf<&Ftn::ftn_gssp_duplicate_name>(pSrcName);
    const OM_uint32 major = t.own != nullptr
                                ? t.own(pMinorStatus, t.name, ppDestName)
                                : gssp_duplicate_name(pMinorStatus, t.name, ppDestName);
    if (ppDestName != nullptr && !Wrap(ppDestName, t.mech, QNGSS_STRUCT_NAME)) {
        return NoMemory(pMinorStatus);
    }
    return major;
}

OM_uint32 qngss_canonicalize_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                  qngss_OID pMechType, qngss_name_t* ppOutputName) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pInputName, QNGSS_STRUCT_NAME);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    // Must stand before qngss_INT_OidToMechIndex, which would quietly turn an empty OID into the
    // default mechanism; this operation insists on an explicit one.
    if (gssp_internal::oid_is_empty(pMechType)) {
        return Fail(pMinorStatus, QNGSS_MIN_NO_DEFAULT_FOR_OPERATION, QNGSS_S_BAD_MECH);
    }
    const int mech = qngss_INT_OidToMechIndex(pMechType);
    if (mech < 0) {
        return Fail(pMinorStatus, QNGSS_MIN_CANONICALIZE_FAILED, QNGSS_S_BAD_MECH);
    }
    // The caller's input name is moved to the requested mechanism as a side effect, even if the
    // call below fails.
    void* name = NameFor(pInputName, mech);
    const MechInfo_t& m = *MechAt(mech);
    // Either routine returns a raw name, so the same Wrap serves both and tags the result with the
    // requested mechanism.
    const OM_uint32 major =
        m.MechFtnTable.ftn_gssp_canonicalize_name != nullptr
            ? m.MechFtnTable.ftn_gssp_canonicalize_name(pMinorStatus, name, pMechType, ppOutputName)
            : gssp_canonicalize_name(pMinorStatus, name, pMechType, ppOutputName);
    if (ppOutputName != nullptr && !Wrap(ppOutputName, mech, QNGSS_STRUCT_NAME)) {
        return NoMemory(pMinorStatus);
    }
    return major;
}

OM_uint32 qngss_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechanism,
                                       qngss_OID_set* ppNameTypes) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    const int mech = qngss_INT_OidToMechIndex(pMechanism);
    if (mech < 0) {
        return Fail(pMinorStatus, QNGSS_MIN_NAMES_FOR_MECH_FAILED, QNGSS_S_BAD_MECH);
    }
    MechInfo_t& m = *MechAt(mech);
    const auto d = SlotOf<&Ftn::ftn_gssp_inquire_names_for_mech>(pMinorStatus, mech);
    if (!d.ok()) {
        return d.major;
    }
    // The OID from the library's table is passed instead of the caller's, so a request for the
    // default mechanism arrives with a concrete OID.
    const OM_uint32 major = d.slot(pMinorStatus, &m.MechOid, ppNameTypes);
    RepackageOidSet(ppNameTypes, mech);
    return major;
}

OM_uint32 qngss_inquire_mechs_for_name(OM_uint32* pMinorStatus, qngss_name_t, qngss_OID_set*) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    return Stub(pMinorStatus);
}

// ---- buffers, OID sets and framework inquiries ---------------------------------------------

OM_uint32 qngss_release_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer) {
    // Does not ask Ready, so this layer never keeps a caller from giving back a buffer, whatever
    // state the library is in.
    return gssp_release_buffer(pMinorStatus, pBuffer);
}

OM_uint32 qngss_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    if (ppMechSet == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INDICATE_MECHS_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // The caller gets a copy of the library's set and has to release it; the shared original stays
    // untouched.
    return gssp_duplicate_oid_set(pMinorStatus, pIndicateMechsOidSet, ppMechSet);
}

OM_uint32 qngss_add_oid_set_member(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                   qngss_OID_set* ppOidSet) {
    // This and the following forwarding calls add only the readiness check; the arguments are
    // judged by the gssp_ routine behind them.
    return Ready() ? gssp_add_oid_set_member(pMinorStatus, pMemberOid, ppOidSet)
                   : NotReady(pMinorStatus);
}

OM_uint32 qngss_release_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet) {
    return Ready() ? gssp_release_oid_set(pMinorStatus, ppOidSet) : NotReady(pMinorStatus);
}

OM_uint32 qngss_create_empty_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet) {
    return Ready() ? gssp_create_empty_oid_set(pMinorStatus, ppOidSet) : NotReady(pMinorStatus);
}

OM_uint32 qngss_test_oid_set_member(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                    qngss_OID_set pOidSet, int* pPresent) {
    return Ready() ? gssp_test_oid_set_member(pMinorStatus, pMemberOid, pOidSet, pPresent)
                   : NotReady(pMinorStatus);
}

OM_uint32 qngss_inquire_version(OM_uint32* pMinorStatus, qngss_version_t Version) {
    return Ready() ? gssp_inquire_version(pMinorStatus, Version) : NotReady(pMinorStatus);
}

OM_uint32 qngss_inquire_properties_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,
                                            qngss_buffer_t pMechPropBuffer) {
    return Ready() ? gssp_inquire_properties_for_mech(pMinorStatus, pMechTypeOid, pMechPropBuffer)
                   : NotReady(pMinorStatus);
}

OM_uint32 qngss_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                            qngss_buffer_t pUserPropBuffer) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pContextHandle, QNGSS_STRUCT_CONTEXT);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    // Checked before a mechanism is chosen, so the missing output is reported even when the
    // mechanism has no such routine.
    if (pUserPropBuffer == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_USER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    const int mech = qngss_INT_GetMech(pContextHandle);
    const auto d = SlotOf<&Ftn::ftn_gssp_inquire_properties_for_user>(pMinorStatus, mech);
    if (!d.ok()) {
        return d.major;
    }
    return d.slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), pUserPropBuffer);
}

OM_uint32 qngss_inquire_properties_for_user_with_encoding(OM_uint32* pMinorStatus,
                                                          qngss_ctx_id_t pContextHandle,
                                                          qngss_buffer_t pUserPropBuffer,
                                                          qngss_buffer_t pEncodedUserPropBuffer) {
    if (const OM_uint32 bad = Checked(pMinorStatus, pContextHandle, QNGSS_STRUCT_CONTEXT);
        bad != QNGSS_S_COMPLETE) {
        return bad;
    }
    // Follows the general check because that one lets NULL pass, and this call needs an actual
    // context to ask about.
    if (pContextHandle == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    if (pUserPropBuffer == nullptr && pEncodedUserPropBuffer == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_USER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    const int mech = qngss_INT_GetMech(pContextHandle);
    const auto slot = Table(mech).ftn_gssp_inquire_properties_for_user;
    if (slot == nullptr) {
        return QNGSS_S_FAILURE;
    }
    // The mechanism always fills this local buffer. On success it is either moved to the caller by
    // copying the descriptor, after which the caller owns the memory, or released here; exactly
    // one of the two happens, so it is never freed twice.
    qngss_buffer_desc local{0, nullptr};
    const OM_uint32 major = slot(pMinorStatus, qngss_INT_GetRealStruct(pContextHandle), &local);
    if (major != QNGSS_S_COMPLETE) {
        gssp_release_secure_buffer(nullptr, &local);
        return QNGSS_S_FAILURE;
    }
    if (pUserPropBuffer != nullptr) {
        *pUserPropBuffer = local;
    } else {
        gssp_release_secure_buffer(nullptr, &local);
    }
    return QNGSS_S_COMPLETE;
}

OM_uint32 qngss_inquire_mech_strings(OM_uint32* pMinorStatus, qngss_OID pMechanismOid,
                                     qngss_buffer_t pszMechNameStr, qngss_buffer_t pszMechOidStr) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    const int mech = qngss_INT_OidToMechIndex(pMechanismOid);
    if (mech < 0) {
        return Fail(pMinorStatus, QNGSS_MIN_MECH_STRING_FAILED, QNGSS_S_BAD_MECH);
    }
    const MechInfo_t& m = *MechAt(mech);
    // Both outputs are optional. If the second copy fails, the first is released again, so the
    // caller receives everything it asked for or nothing.
    if (pszMechNameStr != nullptr && CopyText(m.pszMechName, pszMechNameStr) != QNGSS_S_COMPLETE) {
        return NoMemory(pMinorStatus);
    }
    if (pszMechOidStr != nullptr &&
        CopyText(m.pszMechOidString, pszMechOidStr) != QNGSS_S_COMPLETE) {
        if (pszMechNameStr != nullptr) {
            ReleaseBuffer(pszMechNameStr);
        }
        return NoMemory(pMinorStatus);
    }
    return Success(pMinorStatus);
}

OM_uint32 qngss_inquire_mech_oid(OM_uint32* pMinorStatus, qngss_buffer_t mechname_buffer,
                                 qngss_OID* mechanism_oid, qngss_buffer_t mechoid_buffer) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    // The generic routine reports into a local variable, so the caller's minor status is written
    // once, with the success code or with the reason for the failure.
    OM_uint32 minor = 0;
    const OM_uint32 major =
        gssp_inquire_mech_oid(&minor, mechname_buffer, mechanism_oid, mechoid_buffer);
    if (major != QNGSS_S_COMPLETE) {
        return Fail(pMinorStatus, minor, major);
    }
    return Success(pMinorStatus);
}

OM_uint32 qngss_inquire_elements_for_mech(OM_uint32* pMinorStatus, qngss_OID mechanism_oid,
                                          void* context,
                                          qngss_element_callback_t element_callback) {
    return gssp_inquire_elements_for_mech(pMinorStatus, mechanism_oid, context, element_callback);
}

OM_uint32 qngss_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid,
                                  qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    return Ready() ? gssp_qop_string_to_int(pMinorStatus, pMechTypeOid, pQopString, pQop)
                   : NotReady(pMinorStatus);
}

OM_uint32 qngss_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechTypeOid, qngss_qop_t Qop,
                                  qngss_buffer_t pQopString) {
    return Ready() ? gssp_qop_int_to_string(pMinorStatus, pMechTypeOid, Qop, pQopString)
                   : NotReady(pMinorStatus);
}

OM_uint32 qngss_random(OM_uint32* pMinorStatus, qngss_buffer_t random_bytes) {
    // The generator takes a 32-bit count, so longer requests are refused. Otherwise a length of
    // 0x100000010 would be cut to 0x10, and only the first 16 bytes would be filled while the call
    // reported success.
    if (random_bytes == nullptr || random_bytes->length == 0 || random_bytes->value == nullptr ||
        random_bytes->length > 0xFFFFFFFFu) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    // Works before configuration too: the crypto layer is made ready here.
    OM_uint32 minor = 0;
    // The crypto layer reports success as 1, unlike the status words of this library where
    // complete is 0, so both of its calls are compared with 1.
    if (AlgINIT_InitializeLibrary(&minor) != 1) {
        return Fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    if (AlgPRNG_Generate(static_cast<unsigned char*>(random_bytes->value),
                         static_cast<std::uint32_t>(random_bytes->length), &minor) != 1) {
        return Fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    return Success(pMinorStatus);
}

OM_uint32 qngss_inquire_configuration_sequence(OM_uint32* pMinorStatus,
                                               OM_uint32* pSequenceNumber) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    if (pSequenceNumber == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pSequenceNumber = 0;
    // The number reported is a constant 0, so it cannot be used to notice a change of
    // configuration.
    return Success(pMinorStatus);
}

OM_uint32 qngss_inquire_idp_parameters(OM_uint32* pMinorStatus, qngss_buffer_t idp_url,
                                       qngss_buffer_t client_id) {
    if (!Ready()) {
        return NotReady(pMinorStatus);
    }
    if (idp_url == nullptr || client_id == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *idp_url = qngss_buffer_desc{0, nullptr};
    *client_id = qngss_buffer_desc{0, nullptr};
    // From a successful acquire on, each way out of this function has to release the entry once.
    // That is why the release is repeated on the error paths and why nothing is read from the
    // entry after it.
    gssp_cache_handle_t cache = qngss_INT_GetConfigCache();
    gssp_cache_data_t data = nullptr;
    OM_uint32 minor = 0;
    OM_uint32 major = gssp_acquire_cache_entry(&minor, cache, &data);
    if (major != QNGSS_S_COMPLETE) {
        return Fail(pMinorStatus, minor, major);
    }
    const auto* entry = static_cast<const qngss_config_cache_desc*>(data);
    // The status stored with the entry tells whether its contents can be used. It is copied out
    // here so that it can still be returned after the entry is released; a null entry counts as a
    // failure with minor 0.
    const OM_uint32 storedMajor =
        entry != nullptr ? entry->cache_status.MajorStatus : QNGSS_S_FAILURE;
    const OM_uint32 storedMinor = entry != nullptr ? entry->cache_status.MinorStatus : 0;
    // Stops on a stored error, and also on the "not configured" minor when the stored major is no
    // error. Past this point the entry is not null, since a null one was given a failure status
    // above.
    if (storedMajor > 0xFFFFu || storedMinor == QNGSS_MIN_FEDERATION_NOT_CONFIGURED) {
        major = gssp_release_cache_entry(&minor, cache, data);
        if (major != QNGSS_S_COMPLETE) {
            return Fail(pMinorStatus, minor, major);
        }
        return Fail(pMinorStatus, storedMinor, storedMajor);
    }
    // The caller gets its own copies, because the cached buffers may not be used once the entry is
    // released.
    if (!CopyBuffer(entry->idp_url, idp_url) || !CopyBuffer(entry->client_id, client_id)) {
        // Both are released even if only the second copy failed, so the caller never holds one
        // value without the other. A failing cache release is reported ahead of the memory
        // shortage.
        ReleaseBuffer(idp_url);
        ReleaseBuffer(client_id);
        major = gssp_release_cache_entry(&minor, cache, data);
        return major != QNGSS_S_COMPLETE ? Fail(pMinorStatus, minor, major)
                                         : NoMemory(pMinorStatus);
    }
    major = gssp_release_cache_entry(&minor, cache, data);
    // The values are withdrawn although they were copied correctly, so that any failing status
    // means the caller has nothing to free.
    if (major != QNGSS_S_COMPLETE) {
        ReleaseBuffer(idp_url);
        ReleaseBuffer(client_id);
        return Fail(pMinorStatus, minor, major);
    }
    return Success(pMinorStatus);
}

OM_uint32 qngss_register_logging_callback(OM_uint32* pMinorStatus,
                                          void (*pCallback)(const char*, void*), void* pClosure) {
    // The logging calls skip the readiness check in this layer, so a callback or level can be
    // passed on before the library is configured.
    return gssp_register_logging_callback(pMinorStatus, pCallback, pClosure);
}

OM_uint32 qngss_unregister_logging_callback(OM_uint32* pMinorStatus,
                                            void (*pCallback)(const char*, void*)) {
    return gssp_unregister_logging_callback(pMinorStatus, pCallback);
}

OM_uint32 qngss_set_logging_level(OM_uint32* pMinorStatus, int Level) {
    return gssp_set_logging_level(pMinorStatus, Level);
}

OM_uint32 qngss_get_logging_level(OM_uint32* pMinorStatus, int* pLevel) {
    return gssp_get_logging_level(pMinorStatus, pLevel);
}

// ---- policy sets --------------------------------------------------------------------------

OM_uint32 qngss_create_empty_policy_set(OM_uint32* pMinorStatus, qngss_policy_set_t*) {
    // The policy calls share this answer. Their arguments are not looked at and no output is
    // written, so a caller must not read the set variable after this returns.
    return Stub(pMinorStatus);
}

OM_uint32 qngss_add_address_to_policy_set(OM_uint32* pMinorStatus, const struct sockaddr*,
                                          qngss_policy_set_t) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_release_policy_set(OM_uint32* pMinorStatus, qngss_policy_set_t*) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_inquire_policy_for_user(OM_uint32* pMinorStatus, qngss_policy_set_t, qngss_name_t,
                                        qngss_buffer_t) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_inquire_qop_for_policy(OM_uint32* pMinorStatus, qngss_policy_set_t, qngss_qop_t*) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_inquire_conf_req_flag_for_policy(OM_uint32* pMinorStatus, qngss_policy_set_t,
                                                 int*) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_inquire_option_for_policy(OM_uint32* pMinorStatus, qngss_policy_set_t,
                                          qngss_buffer_t, int*) {
    return Stub(pMinorStatus);
}

OM_uint32 qngss_inquire_status_for_policy(OM_uint32* pMinorStatus, qngss_policy_set_t, OM_uint32*) {
    return Stub(pMinorStatus);
}

}  // extern "C"
