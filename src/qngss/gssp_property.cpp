// Mechanism property records: the builder, the readers over a mechanism's
// buffer or a caller's buffer, and the property name/id mapping.
//
// Record layout (machine byte order, packed back to back):
//   u16 id | u16 record length (header included) | u32 type | value
// Integer and boolean records are 12 octets; a text record is u16 text length
// and the text after the header, padded with zeros to a multiple of 4.
#include <strings.h>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace {

// Property names and ids of the built-in configuration (LegalValues /
// MechanismProperties), in configuration order.
const gssp_attribute_desc kBuiltinPropertyIds[] = {
    {"AnonymousAuthentication", "23"},
    {"AuthenticationSupported", "2"},
    {"AuthorizationSupported", "3"},
    {"CACertDir", "65"},
    {"CACertFile", "64"},
    {"CertificateFile", "60"},
    {"ConfidentialityDesired", "21"},
    {"CredentialIsUPN", "67"},
    {"CredentialUsage", "26"},
    {"DHKeyG", "101"},
    {"DHKeyG2048", "103"},
    {"DHKeyP", "100"},
    {"DHKeyP2048", "102"},
    {"DefaultMechanism", "16"},
    {"DefaultNegotiatingMechanism", "112"},
    {"DelegateCredentials", "18"},
    {"DesiredContextTime", "24"},
    {"DesiredCredentialTime", "25"},
    {"GenerateCredentialFromLogon", "41"},
    {"IntegrityDesired", "22"},
    {"JWTClientTlsCACertDir", "120"},
    {"JWTClientUseTls", "122"},
    {"JWTDecryptionKeyFile", "114"},
    {"JWTDynamicKey", "119"},
    {"JWTKeyCacheRefreshTime", "123"},
    {"JWTKeyDirectory", "118"},
    {"JWTRestAPIMaxTimeAllowed", "125"},
    {"JWTRestAPITimeLimit", "124"},
    {"JWTSkewTime", "116"},
    {"JWTTokenExchange", "121"},
    {"JWTTokenSizeLimit", "126"},
    {"JWTVerificationKeyFile", "115"},
    {"LdapAllowUnsafeServerConnect", "57"},
    {"LdapBaseFQDN", "32"},
    {"LdapClientDebug", "38"},
    {"LdapClientDeref", "37"},
    {"LdapClientMechanism", "43"},
    {"LdapClientRandomDevice", "40"},
    {"LdapClientRebindAuth", "39"},
    {"LdapClientReferrals", "36"},
    {"LdapClientSaslSecProps", "56"},
    {"LdapClientTlsCACert", "47"},
    {"LdapClientTlsCACertDir", "48"},
    {"LdapClientTlsCRLCheck", "54"},
    {"LdapClientTlsCert", "49"},
    {"LdapClientTlsCipherSuite", "53"},
    {"LdapClientTlsKey", "50"},
    {"LdapClientTlsRandFile", "51"},
    {"LdapClientTlsReqCert", "52"},
    {"LdapClientUseTls", "45"},
    {"LdapGroupBaseFQDN", "34"},
    {"LdapServerName", "28"},
    {"LdapServerPort", "29"},
    {"LdapServerRealm", "30"},
    {"LdapServiceBindRequired", "44"},
    {"LdapServiceFQDN", "46"},
    {"LdapServicePassword", "42"},
    {"LdapServicePasswordFile", "117"},
    {"LdapServicePasswordProtected", "55"},
    {"LdapSystemFQDN", "31"},
    {"LdapUserBaseFQDN", "35"},
    {"MechanismEnabled", "1"},
    {"MechanismIgnoresQop", "111"},
    {"MechanismRank", "17"},
    {"MutualAuthentication", "19"},
    {"NegotiationSupported", "113"},
    {"OutOfSequenceDetection", "33"},
    {"PrivateKeyFile", "61"},
    {"PrivateKeyPassword", "62"},
    {"PrivateKeyPasswordProtected", "63"},
    {"ProxySupported", "59"},
    {"ReplayDetection", "20"},
    {"SigningHashAlgorithm", "66"},
    {"SingleSignOnSupported", "8"},
    {"QuendralKeyTab", "110"},
    {"UseLdapConfig", "58"},
    {"VerifyDHKey", "27"},
};

// The name/id list used by gssp_inquire_property_id and gssp_inquire_property_name. It is shared
// by the whole process and changed only through gssp_set_property_legal_list, with no lock taken
// here. The pointer and g_nLegal describe one array, so both must change together or a lookup
// walks past its end.
const gssp_attribute_desc* g_pLegal = kBuiltinPropertyIds;
std::size_t g_nLegal = sizeof(kBuiltinPropertyIds) / sizeof(kBuiltinPropertyIds[0]);

// The code below reads the id at offset 0, the record length at 2, the type at 4 and the value at
// 8, so these sizes have to agree with those literal offsets.
constexpr std::size_t kHeader = QNGSS_PROP_HEADER_SIZE;
constexpr std::size_t kMinRecord = QNGSS_PROP_MIN_RECORD_SIZE;
// Text starts behind id (2), record length (2), type (4) and text length (2), which makes 10. Text
// is therefore not aligned to 4 within its record.
constexpr std::size_t kTextOffset = 10;
// The largest length the 16-bit record length field can carry.
constexpr std::size_t kMaxRecord = 0xFFFF;

// Copies octet by octet because a caller's buffer may start at any address, where a direct 16-bit
// load could be misaligned. No byte swapping is done, so a buffer is only readable on machines
// with the byte order it was built with.
std::uint16_t get16(const unsigned char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t get32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void put16(unsigned char* p, std::uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}
void put32(unsigned char* p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// An optional sign followed by 1 to 10 decimal digits.
bool is_numeric(const char* s) {
    if (*s == '+' || *s == '-') {
        ++s;
    }
    // The length is taken after the sign, so "+" alone has no digits and is not a number, while
    // "-2147483648" with its 10 digits is. The limit of 10 digits also keeps the later strtoll
    // conversion far from overflow.
    const std::size_t n = std::strlen(s);
    if (n < 1 || n > 10) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// The result of classify: everything the builder needs to size and write one record. word has a
// meaning only for integer and boolean records, textLength only for text records.
struct Encoded {
    std::uint32_t type;
    std::uint32_t word;      // integer or boolean value
    std::size_t textLength;  // text records
    std::size_t size;        // whole record
};

// Picks the record type from the spelling of the value alone; the property's id plays no part.
// "YES" becomes boolean 1 and "no" boolean 0, "1" becomes an integer, and anything else, including
// "yes " with a trailing blank, becomes text. The typed readers compare this type later, so a
// property configured as "1" cannot be read as a boolean.
Encoded classify(const char* value) {
    if (strcasecmp(value, "yes") == 0) {
        return {QNGSS_DATA_TYPE_BOOLEAN, 1, 0, kMinRecord};
    }
    if (strcasecmp(value, "no") == 0) {
        return {QNGSS_DATA_TYPE_BOOLEAN, 0, 0, kMinRecord};
    }
    if (is_numeric(value)) {
        // The decimal value cut to 32 bits.
        const long long v = std::strtoll(value, nullptr, 10);
        // "-1" is stored as 4294967295 and comes back as -1 through the int32_t reader;
        // "4294967297" loses its upper bits and is stored as 1.
        return {QNGSS_DATA_TYPE_INT, static_cast<std::uint32_t>(v), 0, kMinRecord};
    }
    const std::size_t len = std::strlen(value);
    // Rounds header, text length and text up to a multiple of 4. "abc" gives 10 + 3 = 13, rounded
    // to 16. An empty text gives 10, rounded to 12, so even the shortest text record reaches the
    // size that check_record demands.
    return {QNGSS_DATA_TYPE_STRING, 0, len, (kTextOffset + len + 3) & ~static_cast<std::size_t>(3)};
}

// Linear search that ignores case and returns the first match, so of two entries with equal names
// the later one has no effect. A null name, an empty list or an entry without a name gives no
// match; the null test on name sits in the loop condition and so guards every strcasecmp.
const gssp_attribute_desc* find_legal(const gssp_attribute_desc* legal, std::size_t count,
                                      const char* name) {
    for (std::size_t i = 0; name != nullptr && i < count; ++i) {
        if (legal[i].AttributeName != nullptr && strcasecmp(legal[i].AttributeName, name) == 0) {
            return &legal[i];
        }
    }
    return nullptr;
}

// Checks the record at `off` of a buffer of `len` octets: it must hold a
// whole header, a length of at least one minimal record that stays inside the
// buffer, a known type and a value that fits. Returns the failure minor or 0.
enum class RecordCheck { Ok, Truncated, BadType };

// Every reader runs this before it touches a record's fields. The caller must pass off <= len,
// because len - off is unsigned and would wrap to a huge number otherwise; the walks keep this by
// advancing only over records that passed.
RecordCheck check_record(const unsigned char* base, std::size_t len, std::size_t off) {
    if (len - off < kHeader) {
        return RecordCheck::Truncated;
    }
    // The length is compared with the space left, not added to off, so the sum cannot overflow.
    // The lower limit also guarantees that the fields up to offset 10 can be read below.
    const std::size_t recLen = get16(base + off + 2);
    if (recLen < kMinRecord || recLen > len - off) {
        return RecordCheck::Truncated;
    }
    const std::uint32_t type = get32(base + off + 4);
    if (type < QNGSS_DATA_TYPE_INT || type > QNGSS_DATA_TYPE_BOOLEAN) {
        return RecordCheck::BadType;
    }
    // The text length is a second length inside the record and has to agree with the outer one. A
    // record of 12 octets that claims 3 octets of text needs 10 + 3 = 13 and is refused; with 2
    // octets it just fits.
    if (type == QNGSS_DATA_TYPE_STRING && kTextOffset + get16(base + off + 8) > recLen) {
        return RecordCheck::Truncated;
    }
    return RecordCheck::Ok;
}

// Writes a record's value: the 32-bit word, or a fresh NUL-terminated text.
bool write_value(const unsigned char* rec, void* pValue) {
    const std::uint32_t type = get32(rec + 4);
    if (type == QNGSS_DATA_TYPE_STRING) {
        const std::size_t n = get16(rec + 8);
        char* text = static_cast<char*>(std::malloc(n + 1));
        if (text == nullptr) {
            return false;
        }
        // The stored text has no terminator, and a text of length 2 fills its 12-octet record to
        // the last octet, so the NUL is added in the copy.
        std::memcpy(text, rec + kTextOffset, n);
        text[n] = '\0';
        *static_cast<char**>(pValue) = text;
    } else {
        const std::uint32_t word = get32(rec + 8);
        std::memcpy(pValue, &word, sizeof word);
    }
    return true;
}

// The record with that id in a mechanism's property buffer.
OM_uint32 find_in_mech(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid, OM_uint32 id,
                       const unsigned char** ppRecord) {
    const int index = gssp_internal::mech_index_of(pOid);
    if (index < 0) {
        return fail(pMinorStatus, QNGSS_MIN_ONE_MECH_PROPERTY, QNGSS_S_BAD_MECH);
    }
    const qngss_buffer_desc& buf = pMechInfo[index].MechPropBuffer;
    if (buf.length == 0 || buf.value == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MECH_PROPERTIES, QNGSS_S_FAILURE);
    }
    const auto* base = static_cast<const unsigned char*>(buf.value);
    for (std::size_t off = 0; off < buf.length;) {
        if (check_record(base, buf.length, off) != RecordCheck::Ok) {
            // A malformed record ends the search, because its length cannot be used to find the
            // next one. The caller gets the same status as for an id that is not present.
            break;
        }
        if (get16(base + off) == id) {
            *ppRecord = base + off;
            return ok(pMinorStatus);
        }
        // check_record has shown the length to be at least one minimal record and within the
        // buffer, so the walk moves forward and off does not pass buf.length.
        off += get16(base + off + 2);
    }
    return fail(pMinorStatus, QNGSS_MIN_PROPERTY_BUFFER_SMALL, QNGSS_S_FAILURE);
}

// find_in_mech for a reader whose output `pOut` must be there.
OM_uint32 find_for(OM_uint32* pMinorStatus, const void* pOut, const qngss_OID_desc* pOid,
                   OM_uint32 id, const unsigned char** ppRecord) {
    if (pOut == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_ONE_MECH_PROPERTY, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    return find_in_mech(pMinorStatus, pOid, id, ppRecord);
}

// The 32-bit value of a record that must be of `type`.
OM_uint32 find_word(OM_uint32* pMinorStatus, const void* pOut, const qngss_OID_desc* pOid,
                    OM_uint32 id, std::uint32_t type, std::uint32_t* pWord) {
    const unsigned char* rec = nullptr;
    const OM_uint32 major = find_for(pMinorStatus, pOut, pOid, id, &rec);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // Without this test the word at offset 8 of a text record, which is the text length plus the
    // first two characters, would be returned as a number.
    if (get32(rec + 4) != type) {
        return fail(pMinorStatus, QNGSS_MIN_ONE_MECH_PROPERTY, QNGSS_S_FAILURE);
    }
    *pWord = get32(rec + 8);
    return ok(pMinorStatus);
}

}  // namespace

extern "C" {

// Replaces the list for name and id lookups; null brings back the built-in one, whatever
// LegalCount says. Only the pointer is kept, so the caller's array and its strings must stay alive
// and unchanged until another list is set. The builder is not affected, as it receives its list as
// an argument.
void gssp_set_property_legal_list(const gssp_attribute_desc* pLegal, size_t LegalCount) {
    if (pLegal == nullptr) {
        g_pLegal = kBuiltinPropertyIds;
        g_nLegal = sizeof(kBuiltinPropertyIds) / sizeof(kBuiltinPropertyIds[0]);
    } else {
        g_pLegal = pLegal;
        g_nLegal = LegalCount;
    }
}

// Turns name/value pairs into one packed record buffer in two passes: the first adds up the record
// sizes, the second writes the records in the order of pProperties. Names missing from pLegal are
// skipped without an error, and repeated names yield repeated records, of which the readers by id
// find the first. On success the caller owns the calloc memory in pOutput.
OM_uint32 gssp_build_property_buffer(OM_uint32* pMinorStatus, const gssp_attribute_desc* pLegal,
                                     size_t LegalCount, const gssp_attribute_desc* pProperties,
                                     size_t PropertyCount, qngss_buffer_t pOutput) {
    if (pOutput == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    // Cleared before any other check, so each later failure leaves an empty buffer. An earlier
    // value is overwritten and not freed; the caller has to release it first.
    pOutput->length = 0;
    pOutput->value = nullptr;
    // A null list is acceptable as long as its count is 0; it then simply contributes nothing.
    if ((pLegal == nullptr && LegalCount != 0) || (pProperties == nullptr && PropertyCount != 0)) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    }
    // Size the buffer exactly: one record per attribute with a legal name.
    std::size_t total = 0;
    for (std::size_t i = 0; i < PropertyCount; ++i) {
        const gssp_attribute_desc& a = pProperties[i];
        if (find_legal(pLegal, LegalCount, a.AttributeName) == nullptr) {
            continue;
        }
        const Encoded e = classify(a.AttributeValue != nullptr ? a.AttributeValue : "");
        // Keeps the size within its 16-bit field. The longest text that passes has 65522 octets:
        // 10 + 65522 = 65532. One octet more rounds up to 65536 and fails the whole build, before
        // anything is allocated.
        if (e.size > kMaxRecord) {
            return fail(pMinorStatus, QNGSS_MIN_PROPERTY_BUFFER_UNDERSIZED, QNGSS_S_FAILURE);
        }
        total += e.size;
    }
    // No property had a legal name. This counts as success with length 0 and a null value, so
    // callers must be ready for an empty result.
    if (total == 0) {
        return ok(pMinorStatus);
    }
    // Zeroed memory supplies the padding behind each text, which the second pass does not write.
    auto* buf = static_cast<unsigned char*>(std::calloc(total, 1));
    if (buf == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    std::size_t used = 0;
    // Must select and classify exactly as the first pass did, or total no longer matches what is
    // written. A change to the skip rule or to the null value handling has to be made in both
    // loops.
    for (std::size_t i = 0; i < PropertyCount; ++i) {
        const gssp_attribute_desc& a = pProperties[i];
        const gssp_attribute_desc* legal = find_legal(pLegal, LegalCount, a.AttributeName);
        if (legal == nullptr) {
            continue;
        }
        const char* value = a.AttributeValue != nullptr ? a.AttributeValue : "";
        const Encoded e = classify(value);
        // Checked before every write: a record never runs past the buffer.
        if (e.size > total - used) {
            std::free(buf);
            return fail(pMinorStatus, QNGSS_MIN_PROPERTY_BUFFER_UNDERSIZED, QNGSS_S_FAILURE);
        }
        unsigned char* rec = buf + used;
        // The id comes from the legal entry, where it is kept as decimal text: "111" becomes 111.
        // An entry without a value gives id 0.
        const long id =
            legal->AttributeValue != nullptr ? std::strtol(legal->AttributeValue, nullptr, 10) : 0;
        put16(rec, static_cast<std::uint16_t>(id));
        put16(rec + 2, static_cast<std::uint16_t>(e.size));
        put32(rec + 4, e.type);
        if (e.type == QNGSS_DATA_TYPE_STRING) {
            put16(rec + 8, static_cast<std::uint16_t>(e.textLength));
            std::memcpy(rec + kTextOffset, value, e.textLength);
        } else {
            put32(rec + 8, e.word);
        }
        used += e.size;
    }
    pOutput->value = buf;
    pOutput->length = used;
    return ok(pMinorStatus);
}

// Hands out a duplicate of the mechanism's whole record buffer, made by gssp_duplicate_buffer. The
// result can be walked with the two readers below that take a buffer.
OM_uint32 gssp_inquire_properties_for_mech(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                           qngss_buffer_t pOutput) {
    if (pOutput == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    const int index = gssp_internal::mech_index_of(pOid);
    if (index < 0) {
        return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_BAD_MECH);
    }
    return gssp_duplicate_buffer(pMinorStatus, &pMechInfo[index].MechPropBuffer, pOutput);
}

// Returns the record in place. The pointer refers to the mechanism's own buffer: the caller must
// neither free it nor write through it, and may use it only as long as that buffer exists.
// *ppRecord is left alone on failure.
OM_uint32 gssp_inquire_one_mech_property_frame(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                               OM_uint32 Id, qngss_data_mech_prop_t** ppRecord) {
    const unsigned char* rec = nullptr;
    const OM_uint32 major = find_for(pMinorStatus, ppRecord, pOid, Id, &rec);
    if (major == QNGSS_S_COMPLETE) {
        *ppRecord = reinterpret_cast<qngss_data_mech_prop_t*>(const_cast<unsigned char*>(rec));
    }
    return major;
}

// Same lookup as the frame variant, but returns a malloc copy that the caller must free and that
// does not depend on the mechanism's buffer afterwards.
OM_uint32 gssp_inquire_one_mech_property(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                         OM_uint32 Id, qngss_data_mech_prop_t** ppRecord) {
    const unsigned char* rec = nullptr;
    const OM_uint32 major = find_for(pMinorStatus, ppRecord, pOid, Id, &rec);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // The record's own length covers header, value and padding, so the copy is a complete record
    // in the same layout.
    const std::size_t n = get16(rec + 2);
    void* copy = std::malloc(n);
    if (copy == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    std::memcpy(copy, rec, n);
    *ppRecord = static_cast<qngss_data_mech_prop_t*>(copy);
    return ok(pMinorStatus);
}

// Succeeds only for a record built from "yes" or "no"; another type is a failure, not a
// conversion. *pValue changes only on success.
OM_uint32 gssp_inquire_one_mech_property_boolean(OM_uint32* pMinorStatus,
                                                 const qngss_OID_desc* pOid, OM_uint32 Id,
                                                 OM_uint32* pValue) {
    std::uint32_t word = 0;
    const OM_uint32 major =
        find_word(pMinorStatus, pValue, pOid, Id, QNGSS_DATA_TYPE_BOOLEAN, &word);
    if (major == QNGSS_S_COMPLETE) {
        *pValue = word;
    }
    return major;
}

// Reads the stored 32 bits as signed, so a value configured as "4294967295" arrives as -1.
OM_uint32 gssp_inquire_one_mech_property_int(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                             OM_uint32 Id, int32_t* pValue) {
    std::uint32_t word = 0;
    const OM_uint32 major = find_word(pMinorStatus, pValue, pOid, Id, QNGSS_DATA_TYPE_INT, &word);
    if (major == QNGSS_S_COMPLETE) {
        *pValue = static_cast<int32_t>(word);
    }
    return major;
}

// Resolves the name through the current legal list and then fetches a copy by id, which the caller
// must free. A null ppRecord is caught by the second call, after the name has been looked up.
OM_uint32 gssp_inquire_one_mech_property_by_name(OM_uint32* pMinorStatus,
                                                 const qngss_OID_desc* pOid, const char* pszName,
                                                 qngss_data_mech_prop_t** ppRecord) {
    OM_uint32 id = 0;
    const OM_uint32 major = gssp_inquire_property_id(pMinorStatus, pszName, &id);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    return gssp_inquire_one_mech_property(pMinorStatus, pOid, id, ppRecord);
}

// Searches a caller's buffer for the first record with the id and decodes its value. Unlike the
// search in a mechanism's buffer, it tells a bad type, a broken length and a missing id apart by
// the minor status. Records behind the match are not checked. The rules of write_value apply to
// pValue, and pType may be null if the caller knows the type.
OM_uint32 gssp_inquire_one_mech_property_from_buffer(OM_uint32* pMinorStatus,
                                                     const qngss_buffer_desc* pBuffer, OM_uint32 Id,
                                                     OM_uint32* pType, void* pValue) {
    if (pBuffer == nullptr || pBuffer->value == nullptr || pBuffer->length == 0) {
        return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pValue == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    const auto* base = static_cast<const unsigned char*>(pBuffer->value);
    const std::size_t len = pBuffer->length;
    // Stops when fewer than the 2 octets of an id are left, so a single stray octet at the end
    // counts as the end of the records and not as a truncated one.
    for (std::size_t off = 0; off + 1 < len;) {
        switch (check_record(base, len, off)) {
            case RecordCheck::BadType:
                return fail(pMinorStatus, QNGSS_MIN_PROPERTY_BAD_TYPE, QNGSS_S_FAILURE);
            case RecordCheck::Truncated:
                // Includes record lengths below one minimal record, which
                // would otherwise never advance the walk.
                return fail(pMinorStatus, QNGSS_MIN_PROPERTY_BUFFER_SMALL, QNGSS_S_FAILURE);
            case RecordCheck::Ok:
                break;
        }
        if (get16(base + off) == Id) {
            if (pType != nullptr) {
                *pType = get32(base + off + 4);
            }
            if (!write_value(base + off, pValue)) {
                return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
            }
            return ok(pMinorStatus);
        }
        off += get16(base + off + 2);
    }
    return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_FAILURE);
}

// Steps through a buffer one record per call. *ppPosition starts as null and afterwards holds the
// address of the record returned last, so the same buffer must be passed, unmoved, until the walk
// ends. The next offset is derived from that record's length: a 16-octet record at offset 12 leads
// to offset 28. pId, pType and pValue may each be null; a text value is allocated and has to be
// freed by the caller.
OM_uint32 gssp_inquire_next_mech_property_from_buffer(OM_uint32* pMinorStatus,
                                                      const qngss_buffer_desc* pBuffer,
                                                      void** ppPosition, OM_uint32* pId,
                                                      OM_uint32* pType, void* pValue) {
    if (pBuffer == nullptr || pBuffer->value == nullptr || ppPosition == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    const auto* base = static_cast<const unsigned char*>(pBuffer->value);
    const std::size_t len = pBuffer->length;
    std::size_t next = 0;
    if (*ppPosition != nullptr) {
        const auto* pos = static_cast<const unsigned char*>(*ppPosition);
        // The position comes back from the caller, so it must lie inside this buffer and pass
        // check_record again before its length is used for the step.
        if (pos < base || pos >= base + len) {
            return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_FAILURE);
        }
        const std::size_t off = static_cast<std::size_t>(pos - base);
        if (check_record(base, len, off) != RecordCheck::Ok) {
            return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_FAILURE);
        }
        next = off + get16(base + off + 2);
    }
    // The end is reported with a complete major status, just like a record; only the minor status
    // tells them apart. *ppPosition stays on the last record, so a further call reports the end
    // again. An empty buffer lands here on the first call.
    if (next + 1 >= len) {
        // End of the walk.
        qngss_set_minor(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH);
        return QNGSS_S_COMPLETE;
    }
    switch (check_record(base, len, next)) {
        case RecordCheck::BadType:
            return fail(pMinorStatus, QNGSS_MIN_PROPERTY_BAD_TYPE, QNGSS_S_FAILURE);
        case RecordCheck::Truncated:
            return fail(pMinorStatus, QNGSS_MIN_PROPERTIES_FOR_MECH, QNGSS_S_FAILURE);
        case RecordCheck::Ok:
            break;
    }
    const unsigned char* rec = base + next;
    // The value is written before the position moves. If the text cannot be allocated, *ppPosition
    // still names the previous record and the same step can be repeated.
    if (pValue != nullptr && !write_value(rec, pValue)) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    *ppPosition = const_cast<unsigned char*>(rec);
    if (pId != nullptr) {
        *pId = get16(rec);
    }
    if (pType != nullptr) {
        *pType = get32(rec + 4);
    }
    return ok(pMinorStatus);
}

// Maps a name to its id through the list currently set, ignoring case: "mechanismrank" gives 17
// with the built-in list. An entry that has a name but no id text is treated like an unknown name.
OM_uint32 gssp_inquire_property_id(OM_uint32* pMinorStatus, const char* pszName, OM_uint32* pId) {
    if (pszName == nullptr || pId == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
    }
    const gssp_attribute_desc* legal = find_legal(g_pLegal, g_nLegal, pszName);
    if (legal == nullptr || legal->AttributeValue == nullptr) {
        // Not a property name of the configuration.
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
    }
    *pId = static_cast<OM_uint32>(std::strtoul(legal->AttributeValue, nullptr, 10));
    return ok(pMinorStatus);
}

// Compares ids as numbers, parsing each entry's decimal text, and takes the first match. The call
// completes even if nothing matches and then leaves *ppszName as it was, so a caller should set it
// to null beforehand to notice this. The returned name belongs to the list and must not be freed.
OM_uint32 gssp_inquire_property_name(OM_uint32* pMinorStatus, OM_uint32 Id, const char** ppszName) {
    for (std::size_t i = 0; ppszName != nullptr && i < g_nLegal; ++i) {
        const char* v = g_pLegal[i].AttributeValue;
        if (v != nullptr && std::strtoul(v, nullptr, 10) == Id) {
            *ppszName = g_pLegal[i].AttributeName;
            break;
        }
    }
    return ok(pMinorStatus);
}

}  // extern "C"
