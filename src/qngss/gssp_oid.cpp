// OIDs, dotted OID texts and OID sets of the shared mechanism support.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

namespace gssp_internal {
// Defines the name-type OIDs, converts OIDs between dotted text and DER, and manages
// heap-allocated OID sets. The name types are static descriptors, reached through exported
// pointers and through a table that pairs each with its name and dotted text. A set owns its
// member array and a private copy of each member's octets; members are added through
// gssp_add_oid_set_member, which keeps duplicates out, and everything is freed by
// gssp_release_oid_set. Duplicating and repackaging a set are built on those same calls, so their
// results follow the same ownership rules.
struct name_type_row {
    const char* name;
    const qngss_OID_desc* oid;
    // Has to describe the same OID as the octets behind oid; nothing in this code derives one from
    // the other.
    const char* dotted;
};
// The extern declaration gives the table external linkage. A const object at namespace scope would
// otherwise be private to this source file.
extern const name_type_row g_aNameTypeRows[];
extern const std::size_t g_aNameTypeRowsCount;
}  // namespace gssp_internal

namespace {

// Static name-type OIDs (DER contents octets). Shared, never copied or freed.
// 1.3.6.1.4.1.191.1.1012.1.2.2
unsigned char k_GSS_C_NT_QNAT_MECHDATA_ISO8859_1_octets[] = {
    0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x02, 0x02};
// The length is written by hand and must equal the number of octets in the array above, here 13.
// The same holds for each descriptor below.
qngss_OID_desc k_GSS_C_NT_QNAT_MECHDATA_ISO8859_1_desc = {
    13, k_GSS_C_NT_QNAT_MECHDATA_ISO8859_1_octets};
// 1.3.6.1.4.1.191.1.1012.1.2.1
unsigned char k_GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA_octets[] = {
    0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x02, 0x01};
qngss_OID_desc k_GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA_desc = {
    13, k_GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA_octets};
// 1.3.6.4.1.191.1.1012.1.2.3
unsigned char k_GSS_C_NT_QNAT_MECHDATA_UTF8_octets[] = {0x2B, 0x06, 0x04, 0x01, 0x81, 0x3F,
                                                        0x01, 0x87, 0x74, 0x01, 0x02, 0x03};
qngss_OID_desc k_GSS_C_NT_QNAT_MECHDATA_UTF8_desc = {12, k_GSS_C_NT_QNAT_MECHDATA_UTF8_octets};
// 1.3.6.4.1.191.1.1012.1.2.4
unsigned char k_GSS_C_NT_QNAT_MECHDATA_UTF16_octets[] = {0x2B, 0x06, 0x04, 0x01, 0x81, 0x3F,
                                                         0x01, 0x87, 0x74, 0x01, 0x02, 0x04};
qngss_OID_desc k_GSS_C_NT_QNAT_MECHDATA_UTF16_desc = {12, k_GSS_C_NT_QNAT_MECHDATA_UTF16_octets};
// 1.3.6.4.1.191.1.1012.1.2.5
unsigned char k_GSS_C_NT_QNAT_MECHDATA_UTF32_octets[] = {0x2B, 0x06, 0x04, 0x01, 0x81, 0x3F,
                                                         0x01, 0x87, 0x74, 0x01, 0x02, 0x05};
qngss_OID_desc k_GSS_C_NT_QNAT_MECHDATA_UTF32_desc = {12, k_GSS_C_NT_QNAT_MECHDATA_UTF32_octets};
// 1.3.6.1.4.1.28698.4.302.3.1
unsigned char k_GSS_C_NT_QNAT_MECHDATA_EBCDIC_octets[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0,
                                                          0x1A, 0x04, 0x82, 0x2E, 0x03, 0x01};
qngss_OID_desc k_GSS_C_NT_QNAT_MECHDATA_EBCDIC_desc = {13, k_GSS_C_NT_QNAT_MECHDATA_EBCDIC_octets};
// 1.2.840.113554.1.2.1.4
unsigned char k_GSS_C_NT_HOSTBASED_SERVICE_octets[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                       0x12, 0x01, 0x02, 0x01, 0x04};
qngss_OID_desc k_GSS_C_NT_HOSTBASED_SERVICE_desc = {10, k_GSS_C_NT_HOSTBASED_SERVICE_octets};
// 1.3.6.1.5.6.2
unsigned char k_GSS_C_NT_HOSTBASED_SERVICE_X_octets[] = {0x2B, 0x06, 0x01, 0x05, 0x06, 0x02};
qngss_OID_desc k_GSS_C_NT_HOSTBASED_SERVICE_X_desc = {6, k_GSS_C_NT_HOSTBASED_SERVICE_X_octets};
// 1.2.840.113554.1.2.1.1
unsigned char k_GSS_C_NT_USER_NAME_octets[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                               0x12, 0x01, 0x02, 0x01, 0x01};
qngss_OID_desc k_GSS_C_NT_USER_NAME_desc = {10, k_GSS_C_NT_USER_NAME_octets};
// 1.2.840.113554.1.2.1.2
unsigned char k_GSS_C_NT_MACHINE_UID_NAME_octets[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                      0x12, 0x01, 0x02, 0x01, 0x02};
qngss_OID_desc k_GSS_C_NT_MACHINE_UID_NAME_desc = {10, k_GSS_C_NT_MACHINE_UID_NAME_octets};
// 1.2.840.113554.1.2.1.3
unsigned char k_GSS_C_NT_STRING_UID_NAME_octets[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                     0x12, 0x01, 0x02, 0x01, 0x03};
qngss_OID_desc k_GSS_C_NT_STRING_UID_NAME_desc = {10, k_GSS_C_NT_STRING_UID_NAME_octets};
// 1.3.6.1.5.6.3
unsigned char k_GSS_C_NT_ANONYMOUS_octets[] = {0x2B, 0x06, 0x01, 0x05, 0x06, 0x03};
qngss_OID_desc k_GSS_C_NT_ANONYMOUS_desc = {6, k_GSS_C_NT_ANONYMOUS_octets};
// 1.3.6.1.5.6.4
unsigned char k_GSS_C_NT_EXPORT_NAME_octets[] = {0x2B, 0x06, 0x01, 0x05, 0x06, 0x04};
qngss_OID_desc k_GSS_C_NT_EXPORT_NAME_desc = {6, k_GSS_C_NT_EXPORT_NAME_octets};
// 1.2.840.113554.1.2.2.1
unsigned char k_GSS_KRB5_NT_PRINCIPAL_NAME_octets[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                       0x12, 0x01, 0x02, 0x02, 0x01};
qngss_OID_desc k_GSS_KRB5_NT_PRINCIPAL_NAME_desc = {10, k_GSS_KRB5_NT_PRINCIPAL_NAME_octets};

}  // namespace

extern "C" {
// These pointers are initialized with constant addresses, so they are already set before any
// dynamic initializer runs. They refer to static storage and must not be freed.
qngss_OID GSS_C_NT_QNAT_MECHDATA_ISO8859_1 = &k_GSS_C_NT_QNAT_MECHDATA_ISO8859_1_desc;
// A second name for the ISO-8859-1 descriptor. Both pointers hold the same address, so neither
// pointer nor content comparison can tell them apart.
qngss_OID GSS_C_NT_QNAT_MECHDATA = &k_GSS_C_NT_QNAT_MECHDATA_ISO8859_1_desc;
qngss_OID GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA = &k_GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA_desc;
qngss_OID GSS_C_NT_QNAT_MECHDATA_UTF8 = &k_GSS_C_NT_QNAT_MECHDATA_UTF8_desc;
qngss_OID GSS_C_NT_QNAT_MECHDATA_UTF16 = &k_GSS_C_NT_QNAT_MECHDATA_UTF16_desc;
qngss_OID GSS_C_NT_QNAT_MECHDATA_UTF32 = &k_GSS_C_NT_QNAT_MECHDATA_UTF32_desc;
qngss_OID GSS_C_NT_QNAT_MECHDATA_EBCDIC = &k_GSS_C_NT_QNAT_MECHDATA_EBCDIC_desc;
qngss_OID GSS_C_NT_HOSTBASED_SERVICE = &k_GSS_C_NT_HOSTBASED_SERVICE_desc;
qngss_OID GSS_C_NT_HOSTBASED_SERVICE_X = &k_GSS_C_NT_HOSTBASED_SERVICE_X_desc;
qngss_OID GSS_C_NT_USER_NAME = &k_GSS_C_NT_USER_NAME_desc;
qngss_OID GSS_C_NT_MACHINE_UID_NAME = &k_GSS_C_NT_MACHINE_UID_NAME_desc;
qngss_OID GSS_C_NT_STRING_UID_NAME = &k_GSS_C_NT_STRING_UID_NAME_desc;
qngss_OID GSS_C_NT_ANONYMOUS = &k_GSS_C_NT_ANONYMOUS_desc;
qngss_OID GSS_C_NT_EXPORT_NAME = &k_GSS_C_NT_EXPORT_NAME_desc;
qngss_OID GSS_KRB5_NT_PRINCIPAL_NAME = &k_GSS_KRB5_NT_PRINCIPAL_NAME_desc;
}  // extern "C"

// Dotted forms, in table order, for checks.
const gssp_internal::name_type_row gssp_internal::g_aNameTypeRows[] = {
    {"GSS_C_NT_QNAT_MECHDATA_ISO8859_1", &k_GSS_C_NT_QNAT_MECHDATA_ISO8859_1_desc,
     "1.3.6.1.4.1.191.1.1012.1.2.2"},
    {"GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA", &k_GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA_desc,
     "1.3.6.1.4.1.191.1.1012.1.2.1"},
    {"GSS_C_NT_QNAT_MECHDATA_UTF8", &k_GSS_C_NT_QNAT_MECHDATA_UTF8_desc,
     "1.3.6.4.1.191.1.1012.1.2.3"},
    {"GSS_C_NT_QNAT_MECHDATA_UTF16", &k_GSS_C_NT_QNAT_MECHDATA_UTF16_desc,
     "1.3.6.4.1.191.1.1012.1.2.4"},
    {"GSS_C_NT_QNAT_MECHDATA_UTF32", &k_GSS_C_NT_QNAT_MECHDATA_UTF32_desc,
     "1.3.6.4.1.191.1.1012.1.2.5"},
    {"GSS_C_NT_QNAT_MECHDATA_EBCDIC", &k_GSS_C_NT_QNAT_MECHDATA_EBCDIC_desc,
     "1.3.6.1.4.1.28698.4.302.3.1"},
    {"GSS_C_NT_HOSTBASED_SERVICE", &k_GSS_C_NT_HOSTBASED_SERVICE_desc, "1.2.840.113554.1.2.1.4"},
    {"GSS_C_NT_HOSTBASED_SERVICE_X", &k_GSS_C_NT_HOSTBASED_SERVICE_X_desc, "1.3.6.1.5.6.2"},
    {"GSS_C_NT_USER_NAME", &k_GSS_C_NT_USER_NAME_desc, "1.2.840.113554.1.2.1.1"},
    {"GSS_C_NT_MACHINE_UID_NAME", &k_GSS_C_NT_MACHINE_UID_NAME_desc, "1.2.840.113554.1.2.1.2"},
    {"GSS_C_NT_STRING_UID_NAME", &k_GSS_C_NT_STRING_UID_NAME_desc, "1.2.840.113554.1.2.1.3"},
    {"GSS_C_NT_ANONYMOUS", &k_GSS_C_NT_ANONYMOUS_desc, "1.3.6.1.5.6.3"},
    {"GSS_C_NT_EXPORT_NAME", &k_GSS_C_NT_EXPORT_NAME_desc, "1.3.6.1.5.6.4"},
    {"GSS_KRB5_NT_PRINCIPAL_NAME", &k_GSS_KRB5_NT_PRINCIPAL_NAME_desc, "1.2.840.113554.1.2.2.1"},
};
// Must be changed by hand together with the table: a larger value would let a loop run past the
// last row, and a smaller one would hide rows.
const std::size_t gssp_internal::g_aNameTypeRowsCount = 14;

using gssp_internal::fail;
using gssp_internal::ok;

namespace {

// A DER OID (contents, plus a two-octet header when asked) must fit the
// one-octet short length form.
constexpr std::size_t kMaxOidContents = 127;
// Number of member slots added at a time. The add function also derives the current capacity from
// it, so the two uses must agree.
constexpr std::size_t kOidSetGrowth = 8;

// Makes a deep copy with malloc, so the octets can later be released with free. An empty source
// gives an empty copy and still counts as success; false means only that memory ran out, and dst
// is then left empty.
bool copy_oid(const qngss_OID_desc& src, qngss_OID_desc& dst) {
    dst.length = 0;
    dst.elements = nullptr;
    if (src.length == 0 || src.elements == nullptr) {
        return true;
    }
    void* octets = std::malloc(src.length);
    if (octets == nullptr) {
        return false;
    }
    std::memcpy(octets, src.elements, src.length);
    dst.length = src.length;
    dst.elements = octets;
    return true;
}

// Linear search by OID content. A set without an array contains nothing, whatever its count says.
bool set_contains(const qngss_OID_set_desc& set, const qngss_OID_desc& oid) {
    if (set.elements == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < set.count; ++i) {
        if (gssp_internal::oids_equal(set.elements[i], oid)) {
            return true;
        }
    }
    return false;
}

// Appends one base-128 arc (most significant septet first).
std::size_t put_arc(unsigned char* out, std::uint32_t arc) {
    // Five septets hold 35 bits, enough for any 32-bit arc.
    unsigned char tmp[5];
    std::size_t n = 0;
    // Septets are collected lowest first. The do-while form makes arc 0 produce one zero octet
    // instead of none.
    do {
        tmp[n++] = static_cast<unsigned char>(arc & 0x7Fu);
        arc >>= 7;
    } while (arc != 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Reverses the order and sets the high bit on all octets but the last. Arc 840 is 6 * 128
        // + 72, so tmp holds 0x48, 0x06 and the output is 0x86, 0x48.
        out[i] = static_cast<unsigned char>(tmp[n - 1 - i] | (i + 1 < n ? 0x80u : 0u));
    }
    return n;
}

}  // namespace

extern "C" {

// Tests equality only: the result is 0 for equal and -1 for different, so it cannot be used for
// sorting. If any of the three pointers is null, the call fails and the result is not written.
OM_uint32 gssp_compare_oids(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid1,
                            const qngss_OID_desc* pOid2, int* pResult) {
    if (pOid1 == nullptr || pOid2 == nullptr || pResult == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MECH_OID_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pResult = gssp_internal::oids_equal(*pOid1, *pOid2) ? 0 : -1;
    return ok(pMinorStatus);
}

// Turns dotted text into DER contents, optionally preceded by a tag octet and a length octet. For
// example, "1.2.840" gives 2A 86 48, and with a header and class 0 it gives 06 03 2A 86 48. The
// result is allocated with malloc and belongs to the caller; both outputs are written only on
// success.
OM_uint32 gssp_oidstr_to_oidder(OM_uint32* pMinorStatus, int fWithHeader, int OidClass,
                                const char* pszOid, OM_uint32* pDerLength, unsigned char** ppDer) {
    if (pDerLength == nullptr || ppDer == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_FAILED, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // The shortest text with two arcs has three characters, as in "1.2".
    if (pszOid == nullptr || std::strlen(pszOid) <= 2) {
        return fail(pMinorStatus, QNGSS_MIN_OID_STRING_TOO_SMALL, QNGSS_S_FAILURE);
    }
    // Arcs: decimal numbers truncated to 32 bits, each followed by at most one '.'.
    std::uint32_t arcs[kMaxOidContents + 2];
    std::size_t arcCount = 0;
    const char* p = pszOid;
    // The loop needs a digit to start each arc, so a leading dot or two dots in a row stop it
    // early and the check after it rejects the text. A single trailing dot is accepted.
    while (*p >= '0' && *p <= '9') {
        std::uint32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10u + static_cast<std::uint32_t>(*p - '0');
            ++p;
        }
        // Checked before the store, so the array of 129 arcs cannot be overrun by a long text.
        if (arcCount == sizeof(arcs) / sizeof(arcs[0])) {
            return fail(pMinorStatus, QNGSS_MIN_OID_DER_FAILED, QNGSS_S_FAILURE);
        }
        arcs[arcCount++] = value;
        if (*p == '.') {
            ++p;
        }
    }
    if (*p != '\0') {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_FAILED, QNGSS_S_FAILURE);
    }
    // The first two arcs share one octet. Under roots 0 and 1 the second arc must stay below 40 to
    // be distinguishable; under root 2 it may reach 175, since 2 * 40 + 175 = 255 still fits.
    if (arcCount < 2 || arcs[0] > 2 || arcs[1] > 175 || (arcs[0] < 2 && arcs[1] >= 40)) {
        return fail(pMinorStatus, QNGSS_MIN_OID_STRING_TO_DER, QNGSS_S_FAILURE);
    }
    // Sized for the worst case before the length is checked: one octet for the first two arcs plus
    // five for each of up to 127 more is 636, within the 645 available.
    unsigned char contents[(kMaxOidContents + 2) * 5];
    std::size_t n = 0;
    contents[n++] = static_cast<unsigned char>(40u * arcs[0] + arcs[1]);
    for (std::size_t i = 2; i < arcCount; ++i) {
        n += put_arc(contents + n, arcs[i]);
    }
    // The length octet below holds n directly, which works only up to 127; larger values need
    // DER's long form.
    if (n > kMaxOidContents) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_FAILED, QNGSS_S_FAILURE);
    }
    const std::size_t header = fWithHeader ? 2 : 0;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(n + header));
    if (out == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    if (fWithHeader) {
        // The class takes the top two bits and 6 is the OID tag. Class 0 gives 0x06 and class 2
        // gives 0x86; higher bits of OidClass are masked off.
        out[0] = static_cast<unsigned char>(((static_cast<unsigned>(OidClass) & 0x3u) << 6) + 6u);
        out[1] = static_cast<unsigned char>(n);
    }
    std::memcpy(out + header, contents, n);
    *pDerLength = static_cast<OM_uint32>(n + header);
    *ppDer = out;
    return ok(pMinorStatus);
}

// Turns DER contents, with or without the two-octet header, into dotted text allocated with malloc
// for the caller. The function-level try block is needed because std::string can throw, and an
// exception must not travel through a C interface.
OM_uint32 gssp_oidder_to_oidstr(OM_uint32* pMinorStatus, int fWithHeader, int* pOidClass,
                                OM_uint32 DerLength, const unsigned char* pDer,
                                char** ppszOid) try {
    if (pDer == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (ppszOid == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    const unsigned char* contents = pDer;
    std::size_t n = DerLength;
    if (fWithHeader) {
        // The length octet names the contents; it must not reach past what
        // the caller handed over.
        if (DerLength < 2) {
            return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_FAILURE);
        }
        // The class is optional output. It is stored before the length is checked, so it may be
        // set even when the call fails. The tag bits are not examined.
        if (pOidClass != nullptr) {
            *pOidClass = pDer[0] >> 6;
        }
        n = pDer[1];
        contents = pDer + 2;
        // The length octet plus the header must fit in DerLength, and with a header the contents
        // may be at most 125 octets. Octets after the stated length are ignored.
        if (n + 2 > DerLength || n + 2 >= 128) {
            return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_FAILURE);
        }
    } else if (n >= 128) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_FAILURE);
    }
    // At least one octet is required, because contents[0] is read next.
    if (n == 0) {
        return fail(pMinorStatus, QNGSS_MIN_OID_DER_TO_STRING, QNGSS_S_FAILURE);
    }
    std::string text;
    const unsigned c = contents[0];
    char part[32];
    // Values from 120 up can only belong to root 2, since roots 0 and 1 end at 79. For example, 42
    // gives "1.2", 81 gives "2.1" through the division below, and 120 gives "2.40", where dividing
    // by 40 would wrongly give root 3.
    if (c >= 120) {
        std::snprintf(part, sizeof part, "2.%u", c - 80);
    } else {
        std::snprintf(part, sizeof part, "%u.%u", c / 40, c % 40);
    }
    text += part;
    std::uint64_t arc = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // Each octet adds seven bits, and a clear high bit ends the arc. For 0x86 0x48, arc
        // becomes 6 and then 6 * 128 + 72 = 840, which is appended as ".840".
        arc = (arc << 7) | (contents[i] & 0x7Fu);
        if ((contents[i] & 0x80u) == 0) {
            std::snprintf(part, sizeof part, ".%" PRIu64, arc);
            text += part;
            arc = 0;
        }
    }
    // The text is copied out of the std::string because the caller must be able to keep it, and
    // one extra byte holds the terminator. Nothing after this allocation throws, so it cannot leak
    // through the catch block.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    *ppszOid = out;
    return ok(pMinorStatus);
} catch (...) {
    // The expected exception is a failed string allocation, so it is reported like a failed
    // malloc.
    return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
}

OM_uint32 gssp_create_empty_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet) {
    if (ppOidSet == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_BAD_OID_SET, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Zeroed memory is already a valid empty set: count 0 and no member array. The array is first
    // allocated when a member is added.
    auto* set = static_cast<qngss_OID_set>(std::calloc(1, sizeof(qngss_OID_set_desc)));
    if (set == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    *ppOidSet = set;
    return ok(pMinorStatus);
}

// Adds a private copy of the OID to the end of the set. A null member, or one that is already
// present, succeeds without changing anything, so sets built here hold no duplicates.
OM_uint32 gssp_add_oid_set_member(OM_uint32* pMinorStatus, const qngss_OID_desc* pMemberOid,
                                  qngss_OID_set* ppOidSet) {
    if (pMemberOid == nullptr) {
        return ok(pMinorStatus);
    }
    if (ppOidSet == nullptr || *ppOidSet == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_BAD_OID_SET, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    qngss_OID_set set = *ppOidSet;
    if (set_contains(*set, *pMemberOid)) {
        return ok(pMinorStatus);
    }
    // Capacity is not stored but implied by count, so the array must have been grown by this
    // function. Counts 1 to 7 still have room in the first 8 slots; at count 8 the array is
    // enlarged to 16.
    if (set->elements == nullptr || set->count % kOidSetGrowth == 0) {
        // The array grows by eight members whenever the count reaches a
        // multiple of eight.
        const std::size_t capacity = set->count + kOidSetGrowth;
        void* grown = std::realloc(set->elements, capacity * sizeof(qngss_OID_desc));
        // When realloc fails the old array is still valid and still owned by the set, so the set
        // remains usable.
        if (grown == nullptr) {
            return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        set->elements = static_cast<qngss_OID>(grown);
    }
    if (!copy_oid(*pMemberOid, set->elements[set->count])) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    // Count rises only after the copy has succeeded. If copying fails, the slot stays outside the
    // counted range, and release never looks at it.
    ++set->count;
    return ok(pMinorStatus);
}

// A null member is not an error and is reported as absent. A null set is an error, and the result
// is then not written.
OM_uint32 gssp_test_oid_set_member(OM_uint32* pMinorStatus, const qngss_OID_desc* pMemberOid,
                                   const qngss_OID_set_desc* pOidSet, int* pPresent) {
    if (pPresent == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_BAD_OID_SET_FLAG, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    if (pOidSet == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_BAD_OID_SET, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    *pPresent = (pMemberOid != nullptr && set_contains(*pOidSet, *pMemberOid)) ? 1 : 0;
    return ok(pMinorStatus);
}

// Compares two sets regardless of member order. The result is cleared first, so it reads as
// unequal on each early return, including the error for a null set.
OM_uint32 gssp_compare_oid_set(OM_uint32* pMinorStatus, const qngss_OID_set_desc* pSet1,
                               const qngss_OID_set_desc* pSet2, int* pEqual) {
    if (pEqual == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_BAD_OID_SET_FLAG, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pEqual = 0;
    if (pSet1 == nullptr || pSet2 == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_BAD_OID_SET, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pSet1->count != pSet2->count) {
        return ok(pMinorStatus);
    }
    // With equal counts and no duplicates, finding each member of the first set in the second is
    // enough, and the reverse search is unnecessary. Two empty sets skip the loop and compare
    // equal.
    for (std::size_t i = 0; i < pSet1->count; ++i) {
        if (pSet1->elements == nullptr || !set_contains(*pSet2, pSet1->elements[i])) {
            return ok(pMinorStatus);
        }
    }
    *pEqual = 1;
    return ok(pMinorStatus);
}

// Frees each member's octets, then the array, then the set, and nulls the caller's pointer. Null
// input succeeds. Everything is released with free, so a set whose memory came from another
// allocator must not be passed here.
OM_uint32 gssp_release_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet) {
    if (ppOidSet != nullptr && *ppOidSet != nullptr) {
        qngss_OID_set set = *ppOidSet;
        if (set->elements != nullptr) {
            // The octets must go before the array, because the pointers to them are stored in it.
            for (std::size_t i = 0; i < set->count; ++i) {
                std::free(set->elements[i].elements);
            }
            std::free(set->elements);
        }
        std::free(set);
        *ppOidSet = nullptr;
    }
    return ok(pMinorStatus);
}

// Builds an independent deep copy by adding the members one by one, in their original order. Since
// adding skips duplicates, the copy of a source with repeated members has a smaller count. A null
// source succeeds and yields a null set.
OM_uint32 gssp_duplicate_oid_set(OM_uint32* pMinorStatus, const qngss_OID_set_desc* pSource,
                                 qngss_OID_set* ppOidSet) {
    if (ppOidSet == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_DUPLICATE_OID_SET_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *ppOidSet = nullptr;
    if (pSource == nullptr) {
        return ok(pMinorStatus);
    }
    qngss_OID_set copy = nullptr;
    OM_uint32 major = gssp_create_empty_oid_set(pMinorStatus, &copy);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    for (std::size_t i = 0; pSource->elements != nullptr && i < pSource->count; ++i) {
        major = gssp_add_oid_set_member(pMinorStatus, &pSource->elements[i], &copy);
        if (QNGSS_ERROR(major)) {
            // Passing a null status pointer keeps the minor status of the failed add in
            // pMinorStatus.
            gssp_release_oid_set(nullptr, &copy);
            return major;
        }
    }
    *ppOidSet = copy;
    return ok(pMinorStatus);
}

// Replaces a set allocated by a mechanism with an equal one allocated here, so that
// gssp_release_oid_set can free it later. The original goes back to the mechanism's own release
// function.
OM_uint32 gssp_repackage_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet, int MechIndex) {
    MechInfo_t* mech = gssp_internal::mech_at(MechIndex);
    if (mech == nullptr || !mech->fUseMech) {
        return fail(pMinorStatus, QNGSS_MIN_REPACKAGE_OID_SET_FAILED, QNGSS_S_BAD_MECH);
    }
    // Without a set there is nothing to replace, and without a release function the original could
    // not be given back, so the caller's set stays as it is and the call succeeds.
    if (ppOidSet == nullptr || *ppOidSet == nullptr ||
        mech->MechFtnTable.ftn_gssp_release_oid_set == nullptr) {
        return ok(pMinorStatus);
    }
    qngss_OID_set copy = nullptr;
    // The copy has to be made before the release below, which destroys the source. If copying
    // fails, the caller still holds the original set.
    OM_uint32 major = gssp_duplicate_oid_set(pMinorStatus, *ppOidSet, &copy);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    major = mech->MechFtnTable.ftn_gssp_release_oid_set(pMinorStatus, ppOidSet);
    // Anything other than full completion counts as failure here, which is stricter than
    // QNGSS_ERROR. The copy is then dropped, and the mechanism's status is returned.
    if (major != QNGSS_S_COMPLETE) {
        gssp_release_oid_set(nullptr, &copy);
        return major;
    }
    *ppOidSet = copy;
    return ok(pMinorStatus);
}

}  // extern "C"
