// What the shim learns of a mechanism: its properties, its configured name, the name types it
// takes, and whether some local mechanism can negotiate; with the readers of the records and the
// 8-byte names these come in.
#include <cstring>

#include "qngss/ascii_fold.h"
#include "quensso/quenssoInternal.h"

namespace quensso {

namespace {

// Property ids the shim reads besides the defaults.
constexpr std::uint16_t kPropNegotiationSupported = 113;
// These ids have fields of their own in mech_properties_struct. applyProperty compares them with
// the id of each record, which arrives in host byte order.
constexpr std::uint16_t kPropDesiredContextTime = 24;
constexpr std::uint16_t kPropDesiredCredentialTime = 25;
constexpr std::uint16_t kPropGenerateCredentialFromLogon = 41;

// The request flag each service property adds when it is non-zero.
struct ServiceFlag {
    // An id occurs once in the table, so one record sets at most one flag.
    std::uint16_t uId;
    OM_uint32 uFlag;
};
constexpr ServiceFlag kServiceFlags[] = {{18, QNGSS_C_DELEG_FLAG},  {19, QNGSS_C_MUTUAL_FLAG},
                                         {20, QNGSS_C_REPLAY_FLAG}, {33, QNGSS_C_SEQUENCE_FLAG},
                                         {21, QNGSS_C_CONF_FLAG},   {22, QNGSS_C_INTEG_FLAG},
                                         {23, QNGSS_C_ANON_FLAG}};

// Stores one decoded record. An id with its own field overwrites that field, so the last record
// wins, and the switch returns before the flag table is searched. An id known to neither the
// switch nor the table changes nothing.
void applyProperty(std::uint16_t uId, std::uint32_t uValue, mech_properties_struct& properties) {
    switch (uId) {
        case kPropDefaultMechanism:
            properties.DefaultMechanism = uValue;
            return;
        case kPropDefaultNegotiatingMechanism:
            properties.DefaultNegotiatingMechanism = uValue;
            return;
        case kPropNegotiationSupported:
            properties.negotiation_supported = uValue;
            return;
        case kPropDesiredContextTime:
            properties.desired_ctx_time = uValue;
            return;
        case kPropDesiredCredentialTime:
            properties.desired_cred_time = uValue;
            return;
        case kPropGenerateCredentialFromLogon:
            properties.generate_cred_from_logon = uValue;
            return;
        default:
            break;
    }
    // Flags only accumulate. Id 21 with value 1 adds QNGSS_C_CONF_FLAG, while id 21 with value 0
    // leaves desired_services as it was and does not clear a flag set earlier.
    for (const ServiceFlag& service : kServiceFlags) {
        if (service.uId == uId && uValue != 0) {
            properties.desired_services |= service.uFlag;
        }
    }
}

}  // namespace

// Counts up to the first blank or zero byte, so "ABC" padded with five blanks gives 3. A name that
// fills its field has no terminator, which is why the bound is tested before the byte is read.
std::size_t mechNameLength(const char* pcName8) {
    std::size_t uLength = 0;
    while (uLength < QUENSSO_MECH_NAME_LEN && pcName8[uLength] != ' ' && pcName8[uLength] != '\0') {
        ++uLength;
    }
    return uLength;
}

bool startsNoCase(const char* pcName8, const char* pszPrefix) {
    // The prefix sets how many bytes of the name are compared, so pcName8 must have at least that
    // many readable bytes.
    const std::size_t uLength = std::strlen(pszPrefix);
    return qngss::equalFoldASCII(std::string_view(pcName8, uLength), pszPrefix);
}

std::uint16_t readBigEndian16(const std::uint8_t* pby) {
    // The first byte is the high one: 0x01 0x02 gives 0x0102, which is 258.
    return static_cast<std::uint16_t>((pby[0] << 8) | pby[1]);
}

std::uint32_t readBigEndian32(const std::uint8_t* pby) {
    // The bytes are widened to unsigned before the shift, since a byte of 0x80 or more moved up 24
    // places would not fit a signed int.
    return (std::uint32_t{pby[0]} << 24) | (std::uint32_t{pby[1]} << 16) |
           (std::uint32_t{pby[2]} << 8) | pby[3];
}

std::uint16_t readHost16(const std::uint8_t* pby) {
    std::uint16_t uValue = 0;
    // Copying the bytes lets pby have any alignment. The value is taken in the byte order of the
    // machine, unlike in readBigEndian16.
    std::memcpy(&uValue, pby, sizeof uValue);
    return uValue;
}

std::uint32_t readHost32(const std::uint8_t* pby) {
    std::uint32_t uValue = 0;
    std::memcpy(&uValue, pby, sizeof uValue);
    return uValue;
}

void forEachPropertyRecord(
    std::span<const std::uint8_t> abyRecords,
    const std::function<void(std::uint16_t uId, std::span<const std::uint8_t> abyRecord)>&
        onRecord) {
    std::size_t uAt = 0;
    // Guarantees that the id and length can be read. It also keeps uAt within the data, so the
    // subtraction in the length check below cannot wrap.
    while (uAt + kPropertyRecordMin <= abyRecords.size()) {
        const std::uint16_t uId = readHost16(abyRecords.data() + uAt);
        const std::uint16_t uLength = readHost16(abyRecords.data() + uAt + 2);
        // The length counts the whole record, header included. One below the minimum could be 0
        // and would keep the loop on the same record for ever; one beyond the remaining bytes
        // would run past the data. Either ends the walk without an error, and records already
        // passed to onRecord stay applied.
        if (uLength < kPropertyRecordMin || uLength > abyRecords.size() - uAt) {
            return;
        }
        onRecord(uId, abyRecords.subspan(uAt, uLength));
        // A record of 12 bytes at offset 0 puts the next one at offset 12; no padding is skipped
        // in between.
        uAt += uLength;
    }
}

// Resets *pProperties before the inquiry, so after a failure or an empty answer the caller finds
// value-initialised properties and nothing from an earlier call.
OM_uint32 get_mech_properties(OM_uint32 uLogMask, OM_uint32* puMinor, qngss_OID pMech,
                              mech_properties_struct* pProperties) {
    *puMinor = 0;
    *pProperties = mech_properties_struct{};
    printOid(uLogMask, "get_mech_properties", pMech);
    qngss_buffer_desc records{0, nullptr};
    const OM_uint32 uMajor = qngss_inquire_properties_for_mech(puMinor, pMech, &records);
    if (!QNGSS_ERROR(uMajor) && records.value != nullptr && records.length > 0) {
        forEachPropertyRecord(
            {static_cast<const std::uint8_t*>(records.value), records.length},
            [&](std::uint16_t uId, std::span<const std::uint8_t> abyRecord) {
                // The property is stored before the trace lines below, because they print the
                // value from the structure and not from the record.
                applyProperty(uId, readHost32(abyRecord.data() + kPropertyValueAt), *pProperties);
                if (uId == kPropDefaultMechanism) {
                    QUENSSO_DEBUG(uLogMask,
                                  "get_mech_properties qngss_DataId=%d DefaultMechanism=%d", uId,
                                  static_cast<int>(pProperties->DefaultMechanism));
                }
                if (uId == kPropGenerateCredentialFromLogon) {
                    QUENSSO_DEBUG(uLogMask,
                                  "get_mech_properties qngss_DataId=%d generate_cred_from_logon=%d",
                                  uId, static_cast<int>(pProperties->generate_cred_from_logon));
                }
            });
    }
    // Runs after a failed inquiry too, in case a buffer was still handed back. The separate minor
    // status keeps the release from overwriting the one the caller is to see.
    if (records.value != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_buffer(&uIgnored, &records);
    }
    return uMajor;
}

// Copies the name into sName by its length, so it need not be zero-terminated, and does so before
// the buffer is released. When there is no name, sName is emptied so that no older text remains.
OM_uint32 mechName(OM_uint32* puMinor, qngss_OID pMech, std::string& sName) {
    qngss_buffer_desc name{0, nullptr};
    const OM_uint32 uMajor = qngss_inquire_mech_strings(puMinor, pMech, &name, nullptr);
    if (!QNGSS_ERROR(uMajor) && name.value != nullptr) {
        sName.assign(static_cast<const char*>(name.value), name.length);
    } else {
        sName.clear();
    }
    if (name.value != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_buffer(&uIgnored, &name);
    }
    return uMajor;
}

// Finds the first mechanism whose name equals the padded name, ignoring ASCII case. No match also
// returns 0, so callers must check *ppMech as well as the status. The result points into pSet and
// is valid only as long as that set.
OM_uint32 get_oid_from_set_by_mechname(OM_uint32* puMinor, qngss_OID_set pSet, const char* pcName8,
                                       qngss_OID* ppMech) {
    *ppMech = nullptr;
    // The padding has to go before the comparison, because the names from mechName are compared in
    // full. A blank name has length 0 and matches nothing.
    const std::size_t uLength = mechNameLength(pcName8);
    if (uLength == 0 || pSet == nullptr || pSet->count == 0) {
        return 0;
    }
    for (std::size_t i = 0; i < pSet->count; ++i) {
        std::string sName;
        const OM_uint32 uMajor = mechName(puMinor, &pSet->elements[i], sName);
        // One mechanism whose name cannot be read ends the search, even if a later one would have
        // matched.
        if (QNGSS_ERROR(uMajor)) {
            return uMajor;
        }
        if (qngss::equalFoldASCII(sName, std::string_view(pcName8, uLength))) {
            *ppMech = &pSet->elements[i];
            return 0;
        }
    }
    return 0;
}

// The status tells whether the question could be answered, and *pnPresent holds the answer. It is
// set to 0 first, so a failed inquiry reads as not present.
OM_uint32 test_name_for_mech(OM_uint32* puMinor, qngss_OID pMech, qngss_OID pNameType,
                             int* pnPresent) {
    *pnPresent = 0;
    qngss_OID_set pNameTypes = nullptr;
    OM_uint32 uMajor = qngss_inquire_names_for_mech(puMinor, pMech, &pNameTypes);
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = qngss_test_oid_set_member(puMinor, pNameType, pNameTypes, pnPresent);
    }
    // The set belongs to this call and is released whether or not the membership test succeeded.
    if (pNameTypes != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_oid_set(&uIgnored, &pNameTypes);
    }
    return uMajor;
}

OM_uint32 negotiationSupport(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                             OM_uint32* puSupported) {
    *puSupported = 0;
    qngss_OID_set pOwnSet = nullptr;  // a fresh set when there is no structure
    // The set kept in the structure is preferred. It stays the property of the structure, so only
    // pOwnSet may be released at the end.
    qngss_OID_set pSet = pState != nullptr ? pState->local_mechs : nullptr;
    if (pSet == nullptr) {
        const OM_uint32 uMajor = qngss_indicate_mechs(puMinor, &pOwnSet);
        if (QNGSS_ERROR(uMajor)) {
            return uMajor;
        }
        pSet = pOwnSet;
    }
    // With an empty set the loop does not run, and the result is success with *puSupported at 0.
    OM_uint32 uMajor = 0;
    for (std::size_t i = 0; pSet != nullptr && i < pSet->count; ++i) {
        mech_properties_struct properties{};
        uMajor = get_mech_properties(uLogMask, puMinor, &pSet->elements[i], &properties);
        // Leaves by break and not by return, so that a set fetched here is still released below.
        // The failing status goes back to the caller.
        if (QNGSS_ERROR(uMajor)) {
            break;
        }
        // Only the value 1 counts as support. The first such mechanism settles the answer, and the
        // rest are not queried.
        if (properties.negotiation_supported == 1) {
            *puSupported = 1;
            QUENSSO_DEBUG(uLogMask, "gss_get_negomech_support() found a negotiating mechanism");
            break;
        }
    }
    if (pOwnSet != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_oid_set(&uIgnored, &pOwnSet);
    }
    return uMajor;
}

}  // namespace quensso
