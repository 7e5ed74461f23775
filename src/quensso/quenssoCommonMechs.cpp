// The mechanisms the database offers in its AuthMech parcels, kept when this library has them
// too, with the database's defaults; and the list of usable mechanisms handed to the driver.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qngss/ascii_fold.h"
#include "quensso/quenssoInternal.h"

namespace quensso {

namespace {

// AuthMech parcel: [u16 flavor][u16 length][u32 property flag][u32 OID length][OID][records],
// big-endian.
constexpr std::size_t kAuthMechHeader = 12;
constexpr std::size_t kAuthMechFlagAt = 4;
constexpr std::size_t kAuthMechOidLengthAt = 8;
constexpr std::uint32_t kAuthMechHasRecords = 1;

// An available-mechanism item: the 8-byte name, then its default and credential flags.
constexpr std::size_t kItemDefaultAt = QUENSSO_MECH_NAME_LEN;
constexpr std::size_t kItemGeneratesCredentialAt = QUENSSO_MECH_NAME_LEN + 1;

// One AuthMech parcel decoded from the bytes it covers (its own length field bounds it): the
// OID and whether its property records mark it as the database's default or default negotiating
// mechanism. A record that is too short or runs past the parcel ends the walk; what was read
// before stands.
struct AuthMechParcel {
    std::span<const std::uint8_t> abyOid;
    bool bDefault = false;
    bool bDefaultNego = false;
    bool bRecordsCut = false;
};

enum class AuthMechError { kNone, kShort, kOidLength };

AuthMechError decodeAuthMech(std::span<const std::uint8_t> abyParcel, AuthMechParcel& parcel) {
    if (abyParcel.size() < kAuthMechHeader) {
        return AuthMechError::kShort;
    }
    const std::uint32_t uFlag = readBigEndian32(abyParcel.data() + kAuthMechFlagAt);
    const std::uint32_t uOidLength = readBigEndian32(abyParcel.data() + kAuthMechOidLengthAt);
    if (uOidLength == 0 || uOidLength > abyParcel.size() - kAuthMechHeader) {
        return AuthMechError::kOidLength;
    }
    parcel.abyOid = abyParcel.subspan(kAuthMechHeader, uOidLength);
    if (uFlag != kAuthMechHasRecords) {
        return AuthMechError::kNone;
    }
    std::size_t uAt = kAuthMechHeader + uOidLength;
    while (uAt + kPropertyRecordMin <= abyParcel.size()) {
        const std::uint8_t* pbyRecord = abyParcel.data() + uAt;
        const std::uint16_t uLength = readBigEndian16(pbyRecord + 2);
        if (uLength < kPropertyRecordMin || uLength > abyParcel.size() - uAt) {
            parcel.bRecordsCut = true;
            break;
        }
        const std::uint16_t uId = readBigEndian16(pbyRecord);
        const std::uint32_t uValue = readBigEndian32(pbyRecord + kPropertyValueAt);
        if (uId == kPropDefaultMechanism && uValue != 0) {
            parcel.bDefault = true;
        } else if (uId == kPropDefaultNegotiatingMechanism && uValue != 0) {
            parcel.bDefaultNego = true;
        }
        uAt += uLength;
    }
    return AuthMechError::kNone;
}

// The whole field is replaced: a shorter name must not keep characters of a longer one
// recorded before.
void markServerDefault(OM_uint32 uLogMask, char* pcField8, const std::string& sName,
                       const char* pszWhat) {
    blankName(pcField8);
    std::memcpy(pcField8, sName.data(), std::min<std::size_t>(sName.size(), QUENSSO_MECH_NAME_LEN));
    QUENSSO_DEBUG(uLogMask, "%s = [%.*s]", pszWhat, QUENSSO_MECH_NAME_LEN, pcField8);
}

// The configured name of the parcel's mechanism, for the log and the defaults; empty when the
// library cannot name it.
std::string serverMechName(OM_uint32 uLogMask, qngss_OID pMech) {
    std::string sName;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = mechName(&uMinor, pMech, sName);
    if (QNGSS_ERROR(uMajor)) {
        QUENSSO_DEBUG(uLogMask,
                      "gss_append_common_mechs_list() could not obtain server_mech_name. maj_stat "
                      "= 0x%X, min_stat = 0x%X",
                      uMajor, uMinor);
        sName.clear();
    } else {
        QUENSSO_DEBUG(uLogMask, "PclAUTHMECH contains server_mech_name = [%.*s]",
                      static_cast<int>(sName.size()), sName.c_str());
    }
    return sName;
}

// Whether the mechanism is one of this library's; the sets come into being when missing.
OM_uint32 isLocal(security_struct* pState, qngss_OID pMech, int* pnLocal) {
    OM_uint32 uMajor = 0;
    if (pState->local_mechs == nullptr) {
        uMajor = qngss_indicate_mechs(&pState->min_stat, &pState->local_mechs);
    }
    if (uMajor == 0 && pState->common_mechs == nullptr) {
        uMajor = qngss_create_empty_oid_set(&pState->min_stat, &pState->common_mechs);
    }
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = qngss_test_oid_set_member(&pState->min_stat, pMech, pState->local_mechs, pnLocal);
    }
    return uMajor;
}

// Each default is looked up again by name: adding to the set may have moved its elements.
OM_uint32 findServerDefaults(security_struct* pState) {
    OM_uint32 uMajor = get_oid_from_set_by_mechname(&pState->min_stat, pState->common_mechs,
                                                    pState->server_default_mech_name,
                                                    &pState->server_default_mech);
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = get_oid_from_set_by_mechname(&pState->min_stat, pState->common_mechs,
                                              pState->server_default_negomech_name,
                                              &pState->server_default_negomech);
    }
    return uMajor;
}

// The name an available mechanism is listed under: the legacy names QN1, NTLMC and KRB5C as
// their current names, unless the current one is there too (then NULL: not listed).
const char* listedName(const std::string& sName, qngss_OID pQn2, qngss_OID pNtlm, qngss_OID pKrb5) {
    const struct {
        const char* pszLegacy;
        const char* pszCurrent;
        qngss_OID pCurrent;
    } kLegacyNames[] = {{"QN1", "QN2", pQn2}, {"NTLMC", "NTLM", pNtlm}, {"KRB5C", "KRB5", pKrb5}};
    for (const auto& legacy : kLegacyNames) {
        if (qngss::equalFoldASCII(sName, legacy.pszLegacy)) {
            return legacy.pCurrent != nullptr ? nullptr : legacy.pszCurrent;
        }
    }
    return sName.c_str();
}

// The set the list is made of: the common mechanisms when there are any, else the local ones,
// else (no structure) a fresh set of the library's mechanisms in *ppOwnSet.
OM_uint32 listedSet(security_struct* pState, OM_uint32* puMinor, qngss_OID_set* ppSet,
                    qngss_OID_set* ppOwnSet) {
    if (pState != nullptr && pState->common_mechs != nullptr && pState->common_mechs->count > 0) {
        *ppSet = pState->common_mechs;
    } else if (pState != nullptr && pState->local_mechs != nullptr) {
        *ppSet = pState->local_mechs;
    } else {
        const OM_uint32 uMajor = qngss_indicate_mechs(puMinor, ppOwnSet);
        if (QNGSS_ERROR(uMajor)) {
            return uMajor;
        }
        *ppSet = *ppOwnSet;
    }
    return 0;
}

}  // namespace

OM_uint32 appendCommonMech(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor,
                           const std::uint8_t* pbyParcel) {
    OM_uint32 uMajor = security_struct_init(uLogMask, puMinor, ppState, true);
    if (uMajor != 0) {
        return uMajor;
    }
    security_struct* pState = *ppState;
    *puMinor = 0;
    const std::uint16_t uFlavor = readBigEndian16(pbyParcel);
    QUENSSO_DEBUG(uLogMask, "gss_append_common_mechs_list() got parcel flavor %d", uFlavor);
    if (uFlavor != QUENSSO_PCLAUTHMECH) {
        return 0;
    }

    // The parcel's length (header included) is all the driver's buffer is known to hold.
    const std::uint16_t uParcelLength = readBigEndian16(pbyParcel + 2);
    AuthMechParcel parcel;
    switch (decodeAuthMech(std::span<const std::uint8_t>(pbyParcel, uParcelLength), parcel)) {
        case AuthMechError::kShort:
            QUENSSO_DEBUG(uLogMask, "gss_append_common_mechs_list() parcel length %d is too short",
                          uParcelLength);
            return QUENSSO_BADPARM_FAIL;
        case AuthMechError::kOidLength:
            QUENSSO_DEBUG(uLogMask,
                          "gss_append_common_mechs_list() OID length %u does not fit the parcel "
                          "length %d",
                          readBigEndian32(pbyParcel + kAuthMechOidLengthAt), uParcelLength);
            return QUENSSO_BADPARM_FAIL;
        case AuthMechError::kNone:
            break;
    }
    if (parcel.bRecordsCut) {
        QUENSSO_DEBUG(uLogMask,
                      "gss_append_common_mechs_list() bad property record; rest of the parcel "
                      "ignored");
    }
    std::vector<std::uint8_t> abyOid(parcel.abyOid.begin(), parcel.abyOid.end());
    qngss_OID_desc oid{static_cast<OM_uint32>(abyOid.size()), abyOid.data()};
    const std::string sName = serverMechName(uLogMask, &oid);

    int nLocal = 0;
    uMajor = isLocal(pState, &oid, &nLocal);
    if (!QNGSS_ERROR(uMajor) && nLocal != 0) {
        uMajor = qngss_add_oid_set_member(&pState->min_stat, &oid, &pState->common_mechs);
    }
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = pState->min_stat;
        return uMajor;
    }
    if (nLocal == 0) {
        return 0;
    }
    if (parcel.bDefault && !sName.empty()) {
        markServerDefault(uLogMask, pState->server_default_mech_name, sName,
                          "server_default_mech_name");
    }
    if (parcel.bDefaultNego && !sName.empty()) {
        markServerDefault(uLogMask, pState->server_default_negomech_name, sName,
                          "server_default_negomech_name");
    }
    uMajor = findServerDefaults(pState);
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = pState->min_stat;
        return uMajor;
    }
    *puMinor = 0;
    return 0;
}

OM_uint32 availableMechs(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor,
                         void** ppList, OM_uint32* puListLength, OM_uint32 uItemLength) {
    security_struct* pState = *ppState;
    qngss_OID_set pOwnSet = nullptr;
    qngss_OID_set pSet = nullptr;
    const OM_uint32 uSetMajor = listedSet(pState, puMinor, &pSet, &pOwnSet);
    if (uSetMajor != 0) {
        return uSetMajor;
    }
    struct SetGuard {
        qngss_OID_set& pSet;
        ~SetGuard() {
            if (pSet != nullptr) {
                OM_uint32 uIgnored = 0;
                qngss_release_oid_set(&uIgnored, &pSet);
            }
        }
    } ownSetGuard{pOwnSet};

    const std::size_t uCount = pSet != nullptr ? pSet->count : 0;
    const std::size_t uBytes = uCount * uItemLength;
    auto* pbyList = static_cast<std::uint8_t*>(std::calloc(uBytes > 0 ? uBytes : 1, 1));
    if (pbyList == nullptr) {
        return QUENSSO_MEM_FAIL;
    }

    OM_uint32 uMinor = 0;
    qngss_OID pNtlm = nullptr;
    qngss_OID pKrb5 = nullptr;
    qngss_OID pQn2 = nullptr;
    OM_uint32 uMajor = get_oid_from_set_by_mechname(&uMinor, pSet, "NTLM    ", &pNtlm);
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = get_oid_from_set_by_mechname(&uMinor, pSet, "KRB5    ", &pKrb5);
    }
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = get_oid_from_set_by_mechname(&uMinor, pSet, "QN2     ", &pQn2);
    }

    std::size_t uItems = 0;
    for (std::size_t i = 0; i < uCount && !QNGSS_ERROR(uMajor); ++i) {
        std::string sName;
        uMajor = mechName(&uMinor, &pSet->elements[i], sName);
        if (QNGSS_ERROR(uMajor)) {
            break;
        }
        const char* pszListed = listedName(sName, pQn2, pNtlm, pKrb5);
        if (pszListed == nullptr) {
            continue;
        }
        mech_properties_struct properties{};
        uMajor = get_mech_properties(uLogMask, &uMinor, &pSet->elements[i], &properties);
        if (QNGSS_ERROR(uMajor)) {
            break;
        }
        std::uint8_t* pbyItem = pbyList + uItems * uItemLength;
        std::memset(pbyItem, ' ', QUENSSO_MECH_NAME_LEN);
        std::memcpy(pbyItem, pszListed,
                    std::min<std::size_t>(std::strlen(pszListed), QUENSSO_MECH_NAME_LEN));
        pbyItem[kItemDefaultAt] = properties.DefaultMechanism == 1 ? 'D' : ' ';
        pbyItem[kItemGeneratesCredentialAt] = properties.generate_cred_from_logon == 1 ? 'Y' : 'N';
        ++uItems;
    }
    if (QNGSS_ERROR(uMajor)) {
        std::free(pbyList);
        *puMinor = uMinor;
        return uMajor;
    }
    *ppList = pbyList;
    *puListLength = static_cast<OM_uint32>(uItems * uItemLength);
    *puMinor = pState != nullptr ? pState->min_stat : 0;
    return 0;
}

}  // namespace quensso
