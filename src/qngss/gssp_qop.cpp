// QOP names and numbers: the Default/Low/Medium/High conversion, the
// conversion of mechanisms that ignore QOPs, the dispatch to a mechanism's
// own conversion and the legacy algorithm QOP.
#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "algapi/algapi.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

// Used in two ways: the name lookup searches the rows, and gssp_qop_int_to_string_DLMH takes the
// QOP number as the row index. Each row must therefore stand at the index equal to its QopInteger.
extern "C" const qngss_qop_map_t gssp_qop_map[4] = {
    {QNGSS_C_QOP_DEFAULT, "Default", 'D'},
    {QNGSS_C_QOP_LOW, "Low", 'L'},
    {QNGSS_C_QOP_MEDIUM, "Medium", 'M'},
    {QNGSS_C_QOP_HIGH, "High", 'H'},
};

namespace {

// Reads property 111 (MechanismIgnoresQop); the caller's behaviour must match it.
OM_uint32 require_ignores_qop(OM_uint32* pMinorStatus, qngss_OID oid, bool wanted) {
    OM_uint32 ignores = 0;
    const OM_uint32 major = gssp_inquire_one_mech_property_boolean(
        pMinorStatus, oid, QNGSS_PROP_MECHANISM_IGNORES_QOP, &ignores);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    if ((ignores != 0) != wanted) {
        return fail(pMinorStatus, QNGSS_MIN_IGNORES_QOP_MISSET, QNGSS_S_FAILURE);
    }
    return QNGSS_S_COMPLETE;
}

}  // namespace

extern "C" {

// Accepts either a full name in any case or a one-letter shortcut. The mechanism's property is
// checked before the arguments, so a mismatch there is reported first even when a pointer is null.
// *pQop is written only on a match.
OM_uint32 gssp_qop_string_to_int_DLMH(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                      qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    OM_uint32 major = require_ignores_qop(pMinorStatus, pMechOid, false);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (pQop == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    if (pQopString == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pQopString->length == 0 || pQopString->value == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_BAD_QOP);
    }
    const auto* name = static_cast<const char*>(pQopString->value);
    // Length 1 selects the shortcut, which is case-sensitive: "H" matches and "h" does not.
    // Otherwise the length must equal that of the name, so "HIGH" matches "High" but "Hi" is
    // refused. The input is bounded by its length because a buffer need not end with a NUL.
    for (const qngss_qop_map_t& row : gssp_qop_map) {
        const bool match = pQopString->length == 1
                               ? name[0] == row.QopShortcut
                               : (std::strlen(row.pszQopString) == pQopString->length &&
                                  strncasecmp(row.pszQopString, name, pQopString->length) == 0);
        if (match) {
            *pQop = row.QopInteger;
            return ok(pMinorStatus);
        }
    }
    return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_BAD_QOP);
}

// Reverse of the DLMH name lookup; it yields the full name, not the shortcut. The text is placed
// in pQopString by gssp_create_buffer_from_string.
OM_uint32 gssp_qop_int_to_string_DLMH(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                      qngss_buffer_t pQopString) {
    OM_uint32 major = require_ignores_qop(pMinorStatus, pMechOid, false);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (pQopString == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Has to come before the table access below, since Qop is used there directly as the index.
    if (Qop > QNGSS_C_QOP_HIGH) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_BAD_QOP);
    }
    return gssp_create_buffer_from_string(pMinorStatus, pQopString, gssp_qop_map[Qop].pszQopString);
}

// For mechanisms that ignore QOPs: the string parameter is unnamed and not examined, so an unknown
// name or a null buffer still gives the default QOP.
OM_uint32 gssp_qop_string_to_int_None(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_buffer_t,
                                      qngss_qop_t* pQop) {
    OM_uint32 major = require_ignores_qop(pMinorStatus, pMechOid, true);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (pQop == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pQop = QNGSS_C_QOP_DEFAULT;
    return ok(pMinorStatus);
}

// Counterpart for the other direction: every QOP number, even one outside the table, is reported
// as "Default".
OM_uint32 gssp_qop_int_to_string_None(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t,
                                      qngss_buffer_t pQopString) {
    OM_uint32 major = require_ignores_qop(pMinorStatus, pMechOid, true);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (pQopString == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    return gssp_create_buffer_from_string(pMinorStatus, pQopString, "Default");
}

// Entry point that forwards to the conversion in the mechanism's function table. Apart from the
// OID nothing is checked here; the remaining arguments are left to that function, which also
// receives the OID and can thus look up the mechanism's properties itself.
OM_uint32 gssp_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                 qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    const int index = gssp_internal::mech_index_of(pMechOid);
    if (index < 0) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_BAD_MECH);
    }
    pf_gssp_qop_string_to_int f = pMechInfo[index].MechFtnTable.ftn_gssp_qop_string_to_int;
    // The table entry may be empty; the mechanism then counts as having no QOP conversion, which
    // is a different status from an unknown OID.
    if (f == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
    }
    return f(pMinorStatus, pMechOid, pQopString, pQop);
}

// Number-to-name counterpart of the dispatcher above, with its own table entry, so a mechanism can
// offer one direction without the other.
OM_uint32 gssp_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                 qngss_buffer_t pQopString) {
    const int index = gssp_internal::mech_index_of(pMechOid);
    if (index < 0) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_BAD_MECH);
    }
    pf_gssp_qop_int_to_string f = pMechInfo[index].MechFtnTable.ftn_gssp_qop_int_to_string;
    if (f == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
    }
    return f(pMinorStatus, pMechOid, Qop, pQopString);
}

// Copies the algorithm QOP stored with the mechanism into the caller's structure. Only mechanism
// QOP 0 is accepted, and this is tested before the OID, so a nonzero QOP gives a bad-QOP status
// even for an unknown mechanism.
OM_uint32 gssp_mechqop_to_algqop(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                 qngss_qop_t MechQop, struct AlgQOP* pAlgQop) {
    if (pAlgQop == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_ALG_QOP_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    if (MechQop != 0) {
        return fail(pMinorStatus, QNGSS_MIN_ALG_QOP_FAILED, QNGSS_S_BAD_QOP);
    }
    const int index = gssp_internal::mech_index_of(pOid);
    if (index < 0) {
        return fail(pMinorStatus, QNGSS_MIN_ALG_QOP_FAILED, QNGSS_S_BAD_MECH);
    }
    // A count of 0 means that the mechanism carries no legacy entry; QopInfo is then not handed
    // out and *pAlgQop stays unchanged.
    if (pMechInfo[index].LegacyQopCount == 0) {
        return fail(pMinorStatus, QNGSS_MIN_NO_LEGACY_QOP, QNGSS_S_FAILURE);
    }
    *pAlgQop = pMechInfo[index].QopInfo.AlgQop;
    return ok(pMinorStatus);
}

}  // extern "C"
