// Reading a mechanism's part of the configuration tree: its property buffer
// and walks over its other configuration elements.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qngss/cfg_image.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace {

// Nesting bound of the element walk, so that a hostile configuration cannot
// exhaust the stack.
constexpr int kMaxWalkDepth = 64;

// Owns the array filled in by TcfgEnumAttributes_r and frees it on each way out of a scope,
// exceptions included. Only the array is freed, not the strings its entries point to. Pass it by
// reference: a copy would free the same array again.
struct AttributeList {
    int count = 0;
    NameValueList_t* list = nullptr;
    ~AttributeList() { std::free(list); }
};

// The same ownership rule as for AttributeList, here for the array from TcfgEnumElements_r.
struct ElementListHolder {
    int count = 0;
    ElementList_t* list = nullptr;
    ~ElementListHolder() { std::free(list); }
};

// A null list or a count of 0 or less gives an empty vector; the clamp matters because a negative
// count cast to size_t would ask for an enormous reservation.
std::vector<gssp_attribute_desc> as_attributes(const AttributeList& a) {
    std::vector<gssp_attribute_desc> out;
    out.reserve(static_cast<std::size_t>(a.count > 0 ? a.count : 0));
    for (int i = 0; a.list != nullptr && i < a.count; ++i) {
        out.push_back({a.list[i].pszName, a.list[i].pszValue});
    }
    return out;
}

// The major status is the same for each failed configuration lookup, so the minor alone tells
// which step failed.
OM_uint32 read_failure(OM_uint32* pMinorStatus, OM_uint32 minor) {
    return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
}

// Calls the walker for each child of `element` (skipping the property and
// QOP elements), depth first.
template <typename Visit>
OM_uint32 walk(OM_uint32* pMinorStatus, tcfg_handle_t h, int element, int depth, Visit& visit) {
    // The walk starts at depth 0 and each level adds one, so depths 0 to 64 are read and 65 ends
    // the whole walk with an error. The test comes before the children are listed, so it also
    // fires for an element that has none.
    if (depth > kMaxWalkDepth) {
        return fail(pMinorStatus, QNGSS_MIN_ONE_MECH_PROPERTY, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    ElementListHolder children;
    if (TcfgEnumElements_r(h, element, &children.count, &children.list) != TCFG_OK) {
        // An element without children answers with an empty list.
        return ok(pMinorStatus);
    }
    for (int i = 0; children.list != nullptr && i < children.count; ++i) {
        const ElementList_t& child = children.list[i];
        const char* name = child.pszElementName != nullptr ? child.pszElementName : "";
        // Skipping happens before the visit and the descent, so everything beneath these two
        // elements is left out as well.
        if (std::strcmp(name, "MechanismProperties") == 0 || std::strcmp(name, "MechQop") == 0) {
            continue;
        }
        AttributeList attrs;
        // An element whose attributes cannot be read is still visited, with no attributes. The
        // count is reset so that a value left by the failed call is not used to index the list.
        if (TcfgEnumAttributes_r(h, child.ElementId, &attrs.count, &attrs.list) != TCFG_OK) {
            attrs.count = 0;
        }
        std::vector<gssp_attribute_desc> pairs = as_attributes(attrs);
        const OM_uint32 result = visit(name, child.ElementId, pairs);
        // A non-zero result from the visitor ends the walk at all levels and is returned
        // unchanged, without touching the minor status here.
        if (result != 0) {
            return result;
        }
        // The parent is visited before its children, and the children before the parent's next
        // sibling.
        const OM_uint32 major = walk(pMinorStatus, h, child.ElementId, depth + 1, visit);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
    }
    return ok(pMinorStatus);
}

}  // namespace

extern "C" {

// Follows two paths from the root: LegalValues to MechanismProperties for the permitted
// properties, and Mechanisms to the Mechanism whose ObjectId equals pszMechOid, then to its own
// MechanismProperties. The attributes of both go to gssp_build_property_buffer, which produces the
// output. The function-level try keeps exceptions from leaving a C interface; the holders have
// freed their arrays by the time the handler runs.
OM_uint32 gssp_get_properties_for_mech(OM_uint32* pMinorStatus, tcfg_handle_t hConfig,
                                       const char* pszMechOid, qngss_buffer_t pOutput) try {
    if (pOutput == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    // Cleared before any other check, so each early failure below leaves the caller an empty
    // buffer. A value already in it is not freed.
    pOutput->length = 0;
    pOutput->value = nullptr;
    if (hConfig == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_CFG_HANDLE_NULL,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    }
    if (pszMechOid == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    }
    int root = 0;
    int legalValues = 0;
    int legalProps = 0;
    int mechanisms = 0;
    if (TcfgGetRootElement_r(hConfig, &root) != TCFG_OK) {
        return read_failure(pMinorStatus, QNGSS_MIN_CFG_ROOT);
    }
    if (TcfgGetChildElement_r(hConfig, root, "LegalValues", &legalValues) != TCFG_OK) {
        return read_failure(pMinorStatus, QNGSS_MIN_CFG_LEGAL_VALUES);
    }
    if (TcfgGetChildElement_r(hConfig, legalValues, "MechanismProperties", &legalProps) !=
        TCFG_OK) {
        return read_failure(pMinorStatus, QNGSS_MIN_CFG_LEGAL_MECH_PROPS);
    }
    AttributeList legal;
    if (TcfgEnumAttributes_r(hConfig, legalProps, &legal.count, &legal.list) != TCFG_OK) {
        return read_failure(pMinorStatus, QNGSS_MIN_CFG_LEGAL_MECH_PROPS_ATTRS);
    }
    ElementListHolder mechs;
    if (TcfgGetChildElement_r(hConfig, root, "Mechanisms", &mechanisms) != TCFG_OK ||
        TcfgEnumElements_r(hConfig, mechanisms, &mechs.count, &mechs.list) != TCFG_OK) {
        return read_failure(pMinorStatus, QNGSS_MIN_CFG_MECHANISMS);
    }
    // -1 marks "not found". The comparison is an exact string match on the ObjectId text, and the
    // first matching element wins if several carry the same one.
    int mechElement = -1;
    for (int i = 0; mechs.list != nullptr && i < mechs.count; ++i) {
        char* oid = nullptr;
        if (mechs.list[i].pszElementName != nullptr &&
            std::strcmp(mechs.list[i].pszElementName, "Mechanism") == 0 &&
            TcfgGetAttribute_r(hConfig, mechs.list[i].ElementId, "ObjectId", &oid) == TCFG_OK &&
            oid != nullptr && std::strcmp(oid, pszMechOid) == 0) {
            mechElement = mechs.list[i].ElementId;
            break;
        }
    }
    if (mechElement < 0) {
        return read_failure(pMinorStatus, QNGSS_MIN_MECH_INDEX_INVALID);
    }
    int mechProps = 0;
    if (TcfgGetChildElement_r(hConfig, mechElement, "MechanismProperties", &mechProps) != TCFG_OK) {
        return read_failure(pMinorStatus, QNGSS_MIN_CFG_MECH_PROPS);
    }
    AttributeList props;
    if (TcfgEnumAttributes_r(hConfig, mechProps, &props.count, &props.list) != TCFG_OK) {
        return read_failure(pMinorStatus, QNGSS_MIN_CFG_MECH_PROPS_ATTRS);
    }
    const std::vector<gssp_attribute_desc> legalPairs = as_attributes(legal);
    const std::vector<gssp_attribute_desc> propPairs = as_attributes(props);
    return gssp_build_property_buffer(pMinorStatus, legalPairs.data(), legalPairs.size(),
                                      propPairs.data(), propPairs.size(), pOutput);
} catch (...) {
    return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
}

// Reports each element below the mechanism, at any depth, through a callback that has no say in
// the walk: the visitor returns 0 each time, so only an error of the walk itself stops it.
OM_uint32 gssp_inquire_elements_for_mech(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                         void* pContext, qngss_element_callback_t pCallback) {
    if (pCallback == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    int elementId = 0;
    // The minor status of the lookup is dropped by passing null; an unknown mechanism and an
    // absent configuration handle give the same answer.
    if (gssp_get_element_id(nullptr, pOid, &elementId) != QNGSS_S_COMPLETE ||
        pTcfgHandle == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_ONE_MECH_PROPERTY, QNGSS_S_BAD_MECH);
    }
    auto visit = [&](const char* name, int, std::vector<gssp_attribute_desc>& pairs) -> OM_uint32 {
        // The attribute array belongs to the current step of the walk and is gone after the
        // callback returns, so a callback must copy what it wants to keep.
        pCallback(pContext, name, static_cast<int>(pairs.size()), pairs.data());
        return 0;
    };
    try {
        return walk(pMinorStatus, pTcfgHandle, elementId, 0, visit);
    } catch (...) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
}

// Differs from gssp_inquire_elements_for_mech in that the callback also gets the element's id and
// can end the walk. A non-zero return comes back to the caller as the major status.
OM_uint32 gssp_inquire_multilevel_elements_for_mech(OM_uint32* pMinorStatus,
                                                    const qngss_OID_desc* pOid, void* pContext,
                                                    qngss_multilevel_element_callback_t pCallback) {
    if (pCallback == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    int elementId = 0;
    if (gssp_get_element_id(nullptr, pOid, &elementId) != QNGSS_S_COMPLETE ||
        pTcfgHandle == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_ONE_MECH_PROPERTY, QNGSS_S_BAD_MECH);
    }
    auto visit = [&](const char* name, int id,
                     std::vector<gssp_attribute_desc>& pairs) -> OM_uint32 {
        // The callback receives the caller's pMinorStatus, so when it stops the walk it can supply
        // the minor code that goes with its result. After a 0 the walk goes on and sets the minor
        // status itself.
        return pCallback(pMinorStatus, pContext, name, id, static_cast<int>(pairs.size()),
                         pairs.data());
    };
    try {
        return walk(pMinorStatus, pTcfgHandle, elementId, 0, visit);
    } catch (...) {
        // Whatever is thrown during the walk, by the callback too, is reported as out of memory
        // and does not cross the C boundary.
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
}

}  // extern "C"
