// Names of the Kerberos mechanism: the user's principal from the logon data,
// the service principal from the host-based target, system names made on
// demand, and the extra logon data (desired user and profile).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gssp2gss/gss_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/logon_data.h"
#include "qngss/secret_text.h"

namespace gssp2gss {

using qngss::SecretText;

namespace {

// A string the logon-data parser allocated, wiped and freed on scope exit.
struct ParsedValue {
    // The struct serves as an output slot: ParseLogon passes &psz to the parser, and a slot that
    // was not filled stays null, which the destructor skips.
    char* psz = nullptr;
    ParsedValue() = default;
    // Copying is disabled because two holders of one pointer would each wipe and free it.
    ParsedValue(const ParsedValue&) = delete;
    ParsedValue& operator=(const ParsedValue&) = delete;
    ~ParsedValue() {
        // The wipe covers the bytes up to the first NUL only, so code that shortens the string
        // must wipe the part it cuts off itself.
        if (psz != nullptr) {
            OPENSSL_cleanse(psz, std::strlen(psz));
            std::free(psz);
        }
    }
};

// Each value is released when the caller's ParsedLogon goes out of scope, so early returns after a
// failed or partial parse need no cleanup.
struct ParsedLogon {
    ParsedValue upn;
    ParsedValue user;
    ParsedValue profile;
};

// Refuses passwords in Kerberos logon data, then splits it into the principal
// and the desired user and profile (escapes resolved).
OM_uint32 ParseLogon(OM_uint32* pMinor, const char* pszText, ParsedLogon& out) {
    // Validation runs before the split, so refused text never reaches the output values. Both
    // calls get the same mapper, which turns parser status numbers into this mechanism's minor
    // codes.
    if (QNGSS_ERROR(qnat_validate_kerberos_logdata_f(GSSP2GSS_INT_mapper, pMinor, pszText))) {
        return QNGSS_S_FAILURE;
    }
    // Only the principal, user and profile slots are requested; the null arguments are outputs
    // this mechanism does not take.
    return qnat_parse_logon_f(GSSP2GSS_INT_mapper, pMinor, pszText, &out.upn.psz, nullptr, nullptr,
                              nullptr, nullptr, nullptr, &out.user.psz, &out.profile.psz, nullptr,
                              nullptr, nullptr, QNAT_FLAG_UNESCAPE_ALL);
}

// The order is a contract: callers pass the index on to ElementAsUtf8, which copies index 0 as it
// is and hands 1 to 3 to the converter as the source encoding. Index 4 is recognised but never
// converted, so callers must filter it out first.
const qngss_OID_desc* const* CredentialTypes() {
    static const qngss_OID_desc* types[5];
    types[0] = GSS_C_NT_QNAT_MECHDATA_ISO8859_1;
    types[1] = GSS_C_NT_QNAT_MECHDATA_UTF8;
    types[2] = GSS_C_NT_QNAT_MECHDATA_UTF16;
    types[3] = GSS_C_NT_QNAT_MECHDATA_UTF32;
    types[4] = GSS_C_NT_QNAT_MECHDATA_EBCDIC;
    return types;
}

// Compares by content, not by pointer. A null OID matches nothing, not even another null, and two
// zero-length OIDs match without their element pointers being read.
bool SameOid(const qngss_OID_desc* a, const qngss_OID_desc* b) {
    return a != nullptr && b != nullptr && a->length == b->length &&
           (a->length == 0 || std::memcmp(a->elements, b->elements, a->length) == 0);
}

// The first element's text as UTF-8 by its credential name type (index
// 0-3); other types are refused by the callers before this.
OM_uint32 ElementAsUtf8(OM_uint32* pMinor, const qngss_name_elem_desc& e, int typeIndex,
                        SecretText& out) {
    // The element's value is counted by its length and need not end in NUL, so it is read through
    // a string_view.
    const auto* p = static_cast<const char*>(e.Name.value);
    // Index 0 is copied byte for byte without conversion; a null value gives empty text.
    if (typeIndex == 0) {
        out.assign(p != nullptr ? std::string_view(p, e.Name.length) : std::string_view());
        return QNGSS_S_COMPLETE;
    }
    const gssp_utf_convert_flags_t flags{static_cast<uint32_t>(typeIndex), GSSP_UTF8,
                                         GSSP_UTF_STRICT_CONVERSION};
    qngss_buffer_desc converted{0, nullptr};
    // Strict conversion makes malformed input an error. The converter's minor status is left in
    // pMinor, while the major is flattened to QNGSS_S_FAILURE.
    const OM_uint32 major = gssp_convert_utf(pMinor, &e.Name, &converted, &flags);
    if (QNGSS_ERROR(major)) {
        return QNGSS_S_FAILURE;
    }
    out.assign(std::string_view(static_cast<const char*>(converted.value), converted.length));
    // The converted copy is logon data too, so it goes through the secure release, and only after
    // out has taken its own copy.
    gssp_release_secure_buffer(nullptr, &converted);
    return QNGSS_S_COMPLETE;
}

}  // namespace

// The fields are reset after the release, so emptying the same buffer twice is harmless, and a
// null pBuffer is ignored.
void EmptyBuffer(qngss_buffer_t pBuffer, bool secure) {
    if (pBuffer == nullptr) {
        return;
    }
    if (secure) {
        gssp_release_secure_buffer(nullptr, pBuffer);
    } else {
        gssp_release_buffer(nullptr, pBuffer);
    }
    pBuffer->value = nullptr;
    pBuffer->length = 0;
}

// Memory from the system library has to go back through that library's own release function, not
// the framework's. The minor status goes to a local, so a status already reported to the caller is
// not overwritten.
void ReleaseSystemBuffer(qngss_buffer_desc& buffer) {
    if (buffer.value != nullptr && sys().ftn_gssp_release_buffer != nullptr) {
        OM_uint32 minor = 0;
        sys().ftn_gssp_release_buffer(&minor, &buffer);
    }
    buffer.value = nullptr;
    buffer.length = 0;
}

// Elements are searched in order and the first one with a listed type decides; the result is the
// index of that type, not of the element. With elements of types {unlisted, UTF8} and the
// CredentialTypes list, the result is 1. A null name gives -1, so a result of 0 or more also
// proves that the name is non-null and has a matching element.
int gssp2gss_INT_CheckNameType(qngss_name_t pName, const qngss_OID_desc* const* pTypes,
                               int TypeCount) {
    const qngss_name_desc* n = NameRecord(pName);
    if (n == nullptr) {
        return -1;
    }
    for (std::size_t e = 0; e < n->Count; ++e) {
        for (int t = 0; t < TypeCount; ++t) {
            if (SameOid(n->pElements[e].pNameType, pTypes[t])) {
                return t;
            }
        }
    }
    return -1;
}

// A null name, or one that already has its system name, succeeds without calling the library, so
// repeated calls import once. Only element 0 is used, whatever the others hold.
OM_uint32 gssp2gss_INT_ImportGssName(OM_uint32* pMinor, qngss_name_t pName) {
    qngss_name_desc* n = NameRecord(pName);
    if (n == nullptr || n->pGssName != nullptr) {
        return Done(pMinor);
    }
    if (sys().ftn_gssp_import_name == nullptr) {
        return Unavailable(pMinor);
    }
    if (n->Count == 0 || n->pElements == nullptr) {
        return Answer(pMinor, GSSP2GSS_MIN_BAD_PARAMETER, QNGSS_S_BAD_NAME);
    }
    void* system = nullptr;
    const OM_uint32 major = sys().ftn_gssp_import_name(pMinor, &n->pElements[0].Name,
                                                       n->pElements[0].pNameType, &system);
    // The name takes the system handle only on success; after an error pGssName stays null and a
    // later call tries again. The library's own major and minor are passed through.
    if (!QNGSS_ERROR(major)) {
        n->pGssName = system;
    }
    return major;
}

// Asks the system library for the name's text and type, then builds a framework name from them.
// Ownership of pGssName moves only on success: on each error return it still belongs to the
// caller.
OM_uint32 gssp2gss_INT_MakeQngssName(OM_uint32* pMinor, void* pGssName, qngss_name_t* ppName) {
    if (sys().ftn_gssp_display_name == nullptr) {
        return Unavailable(pMinor);
    }
    qngss_buffer_desc text{0, nullptr};
    qngss_OID type = nullptr;
    OM_uint32 major = sys().ftn_gssp_display_name(pMinor, pGssName, &text, &type);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    qngss_name_t name = nullptr;
    // A name without a reported type is taken as a Kerberos principal. The text must be released
    // after this import, which reads it.
    major = gssp_import_name(nullptr, &text, type != nullptr ? type : GSS_KRB5_NT_PRINCIPAL_NAME,
                             &name);
    ReleaseSystemBuffer(text);
    if (QNGSS_ERROR(major) || name == nullptr) {
        return Answer(pMinor, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    // With the system handle attached here, gssp2gss_INT_ImportGssName later finds it set and does
    // not import the name again.
    NameRecord(name)->pGssName = pGssName;
    *ppName = name;
    return Done(pMinor);
}

// Success has two forms: *ppOut holds a principal name, or it stays null because the logon data
// names no principal. Callers must check both the status and the pointer.
OM_uint32 gssp2gss_INT_CredPrincipalNameTransform(OM_uint32* pMinor, qngss_name_t pName,
                                                  qngss_name_t* ppOut) {
    *ppOut = nullptr;
    const int typeIndex = gssp2gss_INT_CheckNameType(pName, CredentialTypes(), 5);
    // Index 4 is refused just like an unlisted type. Past this point the name is non-null and one
    // of its elements has type typeIndex, so the search below finds an element.
    if (typeIndex < 0 || typeIndex == 4) {
        return Answer(pMinor, GSSP2GSS_MIN_BAD_CRED_NAME_TYPE, QNGSS_S_FAILURE);
    }
    const qngss_name_desc* n = NameRecord(pName);
    const qngss_name_elem_desc* element = nullptr;
    for (std::size_t e = 0; e < n->Count && element == nullptr; ++e) {
        if (SameOid(n->pElements[e].pNameType, CredentialTypes()[typeIndex])) {
            element = &n->pElements[e];
        }
    }
    SecretText text;
    if (QNGSS_ERROR(ElementAsUtf8(pMinor, *element, typeIndex, text))) {
        return QNGSS_S_FAILURE;
    }
    if (typeIndex != 0) {
        // Only the text before the first '=' or space must be ASCII. "user=é" passes because the
        // scan stops at '=', while "jürgen" is refused at the first byte of its "ü", 0xC3.
        for (const char c : text.view()) {
            if (c == '=' || c == ' ') {
                break;
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                return Answer(pMinor, GSSP2GSS_MIN_NON_ASCII_NAME, QNGSS_S_FAILURE);
            }
        }
    }
    ParsedLogon parsed;
    OM_uint32 major = ParseLogon(pMinor, text.c_str(), parsed);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    if (parsed.upn.psz == nullptr || *parsed.upn.psz == '\0') {
        return Done(pMinor);  // the user's default credential
    }
    // Everything from the first "@@" on is dropped: "bob@REALM@@rest" becomes "bob@REALM". The
    // tail is wiped here because the destructor's strlen stops at the new end and would leave it
    // in freed memory.
    if (char* cut = std::strstr(parsed.upn.psz, "@@"); cut != nullptr) {
        OPENSSL_cleanse(cut, std::strlen(cut));
        *cut = '\0';
    }
    const qngss_buffer_desc principal{std::strlen(parsed.upn.psz), parsed.upn.psz};
    return gssp_import_name(pMinor, &principal, GSS_KRB5_NT_PRINCIPAL_NAME, ppOut);
}

}  // namespace gssp2gss

extern "C" OM_uint32 gssp2gss_INT_ServicePrincipalText(OM_uint32* pMinorStatus, const char* pszName,
                                                       size_t Length, char** ppszOut) {
    using namespace gssp2gss;
    std::string s(pszName != nullptr ? pszName : "", pszName != nullptr ? Length : 0);
    const std::size_t slash = s.find('/');
    const std::size_t at = s.find('@');
    std::size_t from = 0;
    std::size_t to = s.size();
    if (slash == std::string::npos) {
        // Without a slash the range starts at 0 and ends at the '@' or the end of the text:
        // "Db1.Example@REALM" becomes "db1.example@REALM".
        to = at == std::string::npos ? s.size() : at;
    } else {
        from = slash;
        // An '@' before the slash does not end the host, so the range then runs to the end of the
        // text.
        to = (at == std::string::npos || at < slash) ? s.size() : at;
    }
    for (std::size_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The ASCII test does not depend on the locale, and bytes outside A to Z, including those
        // of 0x80 and above, stay unchanged.
        if (c >= 'A' && c <= 'Z') {
            s[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_ALLOCATION, QNGSS_S_FAILURE);
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    *ppszOut = out;
    return Done(pMinorStatus);
}

namespace gssp2gss {

OM_uint32 gssp2gss_INT_ServicePrincipalNameTransform(OM_uint32* pMinor, qngss_name_t pName,
                                                     qngss_name_t* ppOut) {
    *ppOut = nullptr;
    const qngss_OID_desc* const types[] = {GSS_C_NT_HOSTBASED_SERVICE};
    const qngss_name_desc* n = NameRecord(pName);
    // A null or empty name is not an error: the call succeeds and *ppOut stays null.
    if (n == nullptr || n->Count == 0) {
        return Done(pMinor);
    }
    // Only the first element is judged; a host-based type further on does not help.
    if (!SameOid(n->pElements[0].pNameType, types[0])) {
        return Answer(pMinor, GSSP2GSS_MIN_BAD_SPN_NAME_TYPE, QNGSS_S_FAILURE);
    }
    char* text = nullptr;
    OM_uint32 major = gssp2gss_INT_ServicePrincipalText(
        pMinor, static_cast<const char*>(n->pElements[0].Name.value), n->pElements[0].Name.length,
        &text);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    const qngss_buffer_desc principal{std::strlen(text), text};
    // principal points into text, so text may be freed only after the import, which happens
    // whether or not it succeeded.
    major = gssp_import_name(pMinor, &principal, GSS_KRB5_NT_PRINCIPAL_NAME, ppOut);
    std::free(text);
    return major;
}

// Finds the credential element, parses it and rebuilds just the user and profile as new text. pOut
// is emptied first, so it is valid on each return.
OM_uint32 gssp2gss_INT_GetExtraLogdata(OM_uint32* pMinor, qngss_name_t pName, qngss_buffer_t pOut) {
    pOut->value = nullptr;
    pOut->length = 0;
    SecretText text;
    const int typeIndex = gssp2gss_INT_CheckNameType(pName, CredentialTypes(), 5);
    // Unlike gssp2gss_INT_CredPrincipalNameTransform, an unlisted type or index 4 is not refused
    // here; text simply stays empty and is parsed as such.
    if (typeIndex >= 0 && typeIndex <= 3) {
        const qngss_name_desc* n = NameRecord(pName);
        for (std::size_t e = 0; e < n->Count; ++e) {
            if (SameOid(n->pElements[e].pNameType, CredentialTypes()[typeIndex])) {
                if (QNGSS_ERROR(ElementAsUtf8(pMinor, n->pElements[e], typeIndex, text))) {
                    return QNGSS_S_FAILURE;
                }
                break;
            }
        }
    }
    ParsedLogon parsed;
    OM_uint32 major = ParseLogon(pMinor, text.c_str(), parsed);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    char* extra = nullptr;
    std::size_t length = 0;
    major = gssp2gss_INT_BuildExtraLogdata(pMinor, parsed.user.psz, parsed.profile.psz, &extra,
                                           &length);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    // gssp2gss_INT_BuildExtraLogdata allocates even for an empty result, so that block is freed
    // here and pOut stays empty.
    if (length == 0) {
        std::free(extra);
        return Done(pMinor);
    }
    // The malloc'd text passes to the caller through pOut; its terminating NUL is not counted in
    // length.
    pOut->value = extra;
    pOut->length = length;
    return Done(pMinor);
}

}  // namespace gssp2gss

// Each given value becomes key, quote, value, quote and a space. User "my user" with a null
// profile gives user="my user" plus the trailing space, 15 bytes in all. The outputs are cleared
// first, so a failure leaves null and 0.
extern "C" OM_uint32 gssp2gss_INT_BuildExtraLogdata(OM_uint32* pMinorStatus, const char* pszUser,
                                                    const char* pszProfile, char** ppszOut,
                                                    size_t* pLength) {
    using namespace gssp2gss;
    *ppszOut = nullptr;
    *pLength = 0;
    SecretText out;
    const struct {
        const char* pszKey;
        const char* pszValue;
    } pairs[] = {{"user=", pszUser}, {"profile=", pszProfile}};
    for (const auto& pair : pairs) {
        if (pair.pszValue == nullptr) {
            continue;
        }
        const bool single = std::strchr(pair.pszValue, '\'') != nullptr;
        const bool dbl = std::strchr(pair.pszValue, '"') != nullptr;
        // No quoting keeps such a value one value when the server reads it:
        // it could end its quotes early and smuggle in keys of its own.
        if (single && dbl) {
            return Answer(pMinorStatus, GSSP2GSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
        }
        // The quote chosen is one the value does not contain: o'neil gets double quotes and a"b
        // gets single quotes. A value with spaces but no quotes gets double quotes, and any other
        // value is written bare.
        const char* quote = "";
        if (single) {
            quote = "\"";
        } else if (dbl) {
            quote = "'";
        } else if (std::strchr(pair.pszValue, ' ') != nullptr) {
            quote = "\"";
        }
        out.append(pair.pszKey).append(quote).append(pair.pszValue).append(quote).append(" ");
    }
    // With both values null this still allocates one byte for the NUL, so after success the caller
    // has a block to free even when *pLength is 0.
    char* result = static_cast<char*>(std::malloc(out.size() + 1));
    if (result == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_ALLOCATION, QNGSS_S_FAILURE);
    }
    std::memcpy(result, out.c_str(), out.size() + 1);
    *ppszOut = result;
    *pLength = out.size();
    return Done(pMinorStatus);
}
