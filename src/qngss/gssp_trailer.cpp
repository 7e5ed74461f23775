// The trailer the framework appends to an initiator's first context token so
// that the acceptor learns the mechanism (and QOP OID) that produced it:
//
//   06 n <n mechanism OID octets>
//   { 46 m <m QOP OID octets> }        one per member of the QOP OID set
//   count(u8) length(u32 big-endian, whole trailer) version(u8 = 1)
#include <cstdlib>
#include <cstring>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace {

constexpr unsigned char kMechTag = 0x06;
constexpr unsigned char kQopTag = 0x46;
// Six octets: one for the count, four for the length and one for the version. They sit last, so a
// reader can find them from the end of the token alone.
constexpr std::size_t kFixed = GSSP_TRAILER_FIXED_SIZE;

// Reports every structural failure below with the same pair of codes, so a caller cannot tell a
// bad tag from a bad length.
OM_uint32 defective(OM_uint32* pMinorStatus) {
    return fail(pMinorStatus, QNGSS_MIN_TRAILER_INVALID, QNGSS_S_DEFECTIVE_TOKEN);
}

// Checks the trailer at the end of [p, p + len); yields its length.
bool trailer_ok(const unsigned char* p, std::size_t len, std::size_t& trailerLen) {
    if (len < kFixed) {
        return false;
    }
    const unsigned char* fixed = p + len - kFixed;
    const unsigned count = fixed[0];
    // The two high length octets must be zero because L is built below from the two low ones only.
    if (fixed[5] != GSSP_TRAILER_VERSION || count > 1 || fixed[1] != 0 || fixed[2] != 0) {
        return false;
    }
    const std::size_t L = (static_cast<std::size_t>(fixed[3]) << 8) | fixed[4];
    // The mechanism entry needs at least its tag and length octets.
    if (L > len || L < kFixed + 2) {
        return false;
    }
    const unsigned char* t = p + len - L;
    if (t[0] != kMechTag) {
        return false;
    }
    const std::size_t n = t[1];
    // 8 is the mechanism entry's tag and length plus the fixed part; a QOP entry adds tag, length
    // and at least one octet. For n = 9 and count = 1, L must reach 20, which keeps the reads at
    // t[2 + n] and t[3 + n] inside the trailer.
    if (L < 3 * count + n + 8) {
        return false;
    }
    if (count == 1) {
        if (t[2 + n] != kQopTag) {
            return false;
        }
        const std::size_t m = t[3 + n];
        // The entries must meet the fixed part exactly: 9 + 10 + 10 = 29, where the last 10 is two
        // tag and length pairs plus six fixed octets.
        if (L != n + m + 10) {
            return false;
        }
    }
    trailerLen = L;
    return true;
}

}  // namespace

extern "C" {

// Sizes the whole trailer, grows the token once, then writes the octets in order. pToken->value
// must be null or come from malloc, because it is passed to realloc. The token is left unchanged
// on each failure path.
OM_uint32 gssp_add_trailer(OM_uint32* pMinorStatus, qngss_buffer_t pToken, int MechIndex) {
    if (pToken == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NULL_BUFFER_HANDLE, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    const MechInfo_t* mech = gssp_internal::mech_at(MechIndex);
    if (mech == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MECH_PROPERTIES_INDEX, QNGSS_S_BAD_MECH);
    }
    const qngss_OID_desc& oid = mech->MechOid;
    const qngss_OID_set qops = mech->pQopOidSet;
    const std::size_t qopCount = (qops != nullptr && qops->elements != nullptr) ? qops->count : 0;
    // The entries' one-octet lengths and the two-octet trailer length bound
    // what a trailer can carry.
    if (oid.length > 0xFF || qopCount > 0xFF) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MECH_PROPERTIES_INDEX, QNGSS_S_BAD_MECH);
    }
    // The total is needed before writing, both for the allocation and because the trailer states
    // its own length. For OIDs of 9 and 10 octets it is 2 + 9 + 6 = 17, then 17 + 2 + 10 = 29.
    std::size_t L = 2 + oid.length + kFixed;
    for (std::size_t i = 0; i < qopCount; ++i) {
        if (qops->elements[i].length > 0xFF) {
            return fail(pMinorStatus, QNGSS_MIN_NO_MECH_PROPERTIES_INDEX, QNGSS_S_BAD_MECH);
        }
        L += 2 + qops->elements[i].length;
    }
    if (L > 0xFFFF) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MECH_PROPERTIES_INDEX, QNGSS_S_BAD_MECH);
    }
    // A null value counts as an empty token whatever its length field says; realloc then acts as
    // malloc.
    const std::size_t old = pToken->value != nullptr ? pToken->length : 0;
    // The result goes into a separate pointer because a failed realloc leaves the old block
    // allocated, and the token must go on owning it.
    auto* grown = static_cast<unsigned char*>(std::realloc(pToken->value, old + L));
    if (grown == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    unsigned char* w = grown + old;
    *w++ = kMechTag;
    *w++ = static_cast<unsigned char>(oid.length);
    if (oid.length != 0) {
        std::memcpy(w, oid.elements, oid.length);
        w += oid.length;
    }
    for (std::size_t i = 0; i < qopCount; ++i) {
        *w++ = kQopTag;
        *w++ = static_cast<unsigned char>(qops->elements[i].length);
        std::memcpy(w, qops->elements[i].elements, qops->elements[i].length);
        w += qops->elements[i].length;
    }
    *w++ = static_cast<unsigned char>(qopCount);
    *w++ = 0;
    *w++ = 0;
    *w++ = static_cast<unsigned char>(L / 256);
    *w++ = static_cast<unsigned char>(L % 256);
    *w++ = GSSP_TRAILER_VERSION;
    // The block may have moved, so the old pointer must not be used from here on.
    pToken->value = grown;
    pToken->length = old + L;
    return ok(pMinorStatus);
}

// Checks structure only. A trailer that passes can still name a mechanism absent from the local
// table, which gssp_remove_trailer reports.
OM_uint32 gssp_validate_trailer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pBuffer) {
    if (pBuffer == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NULL_BUFFER_HANDLE, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    std::size_t L = 0;
    if (pBuffer->value == nullptr ||
        !trailer_ok(static_cast<const unsigned char*>(pBuffer->value), pBuffer->length, L)) {
        return defective(pMinorStatus);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_remove_trailer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer, int* pMechIndex,
                              qngss_OID_set* ppQopOidSet, OM_uint32* pTrailerVersion) {
    if (pBuffer == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NULL_BUFFER_HANDLE, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    // Cleared before any later failure, so the caller never finds a stale set pointer after an
    // error.
    if (ppQopOidSet != nullptr) {
        *ppQopOidSet = nullptr;
    }
    const auto* p = static_cast<const unsigned char*>(pBuffer->value);
    if (p == nullptr || pBuffer->length < kFixed ||
        p[pBuffer->length - 1] != GSSP_TRAILER_VERSION) {
        return defective(pMinorStatus);
    }
    if (pTrailerVersion != nullptr) {
        *pTrailerVersion = GSSP_TRAILER_VERSION;
    }
    // The lengths inside the trailer are checked again here, so that a
    // caller that skipped validation cannot make us read outside the token.
    std::size_t L = 0;
    if (!trailer_ok(p, pBuffer->length, L)) {
        return defective(pMinorStatus);
    }
    const unsigned char* t = p + pBuffer->length - L;
    // Borrows the OID octets from the token without copying; the cast is needed only because the
    // descriptor's pointer is not const.
    const qngss_OID_desc mechOid{t[1], const_cast<unsigned char*>(t + 2)};
    const int index = mechOid.length == 0 ? -1 : gssp_internal::mech_index_of(&mechOid);
    if (index < 0) {
        return fail(pMinorStatus, QNGSS_MIN_TRAILER_BAD_MECH, QNGSS_S_BAD_MECH);
    }
    // Written before the QOP check, so it can be set even when the call then fails with
    // QNGSS_S_BAD_QOP.
    if (pMechIndex != nullptr) {
        *pMechIndex = index;
    }
    const unsigned count = p[pBuffer->length - kFixed];
    if (count >= 2) {
        return fail(pMinorStatus, QNGSS_MIN_TRAILER_BAD_QOP, QNGSS_S_BAD_QOP);
    }
    const qngss_OID_set local = pMechInfo[index].pQopOidSet;
    // The comparison runs only when the trailer and the local mechanism each have exactly one QOP
    // OID. Otherwise the call can still succeed, with *ppQopOidSet left null.
    if (count == 1 && local != nullptr && local->count == 1) {
        const std::size_t n = t[1];
        const qngss_OID_desc qop{t[3 + n], const_cast<unsigned char*>(t + 4 + n)};
        qngss_OID_set received = nullptr;
        OM_uint32 major = gssp_create_empty_oid_set(pMinorStatus, &received);
        if (!QNGSS_ERROR(major)) {
            major = gssp_add_oid_set_member(pMinorStatus, &qop, &received);
        }
        int equal = 0;
        if (!QNGSS_ERROR(major)) {
            major = gssp_compare_oid_set(pMinorStatus, received, local, &equal);
        }
        if (QNGSS_ERROR(major)) {
            // The null minor status keeps this cleanup from overwriting the code set by the call
            // that failed.
            gssp_release_oid_set(nullptr, &received);
            return major;
        }
        if (!equal) {
            gssp_release_oid_set(nullptr, &received);
            return fail(pMinorStatus, QNGSS_MIN_TRAILER_BAD_QOP, QNGSS_S_BAD_QOP);
        }
        // Ownership of the set passes to the caller here; without an output pointer it must be
        // released at once or it would leak.
        if (ppQopOidSet != nullptr) {
            *ppQopOidSet = received;
        } else {
            gssp_release_oid_set(nullptr, &received);
        }
    }
    // The octets stay where they are: the trailer still follows the new end.
    pBuffer->length -= L;
    return ok(pMinorStatus);
}

OM_uint32 gssp_initmsg_to_oid(OM_uint32* pMinorStatus, const qngss_buffer_desc* pBuffer,
                              qngss_OID* ppOid) {
    if (pBuffer == nullptr || pBuffer->value == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NULL_BUFFER_HANDLE, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (ppOid == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_TRAILER_NO_MECH_OID, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Reads the trailer that gssp_remove_trailer left behind the new end.
    const auto* end = static_cast<const unsigned char*>(pBuffer->value) + pBuffer->length;
    if (end[0] != kMechTag) {
        return fail(pMinorStatus, QNGSS_MIN_TRAILER_NO_MECH_OID, QNGSS_S_BAD_MECH);
    }
    const qngss_OID_desc oid{end[1], const_cast<unsigned char*>(end + 2)};
    // A zero-length OID is treated as unknown without a table lookup.
    const int index = oid.length == 0 ? -1 : gssp_internal::mech_index_of(&oid);
    if (index < 0) {
        return fail(pMinorStatus, QNGSS_MIN_TRAILER_NO_MECH_OID, QNGSS_S_BAD_MECH);
    }
    *ppOid = &pMechInfo[index].MechOid;
    return ok(pMinorStatus);
}

}  // extern "C"
