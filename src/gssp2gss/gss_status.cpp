// Status texts and the parser-status mapper of the Kerberos mechanism, its
// display_status, the user properties of a context, and its function table.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2gss/gss_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/logon_data.h"

using namespace gssp2gss;
using qngss::mech::ErrorText;

// The Kerberos words (codes 700-769) and their texts.
constexpr qngss::mech::MinorText kTexts[] = {
    {GSSP2GSS_MIN_SUCCESS, "Successful."},
    {GSSP2GSS_MIN_CONTINUE, "Successful and continuing for the server response."},
    ErrorText(701, "Failure in GSSP2GSS mechanism operation."),
    ErrorText(703, "Error while passing an invalid handle."),
    ErrorText(704, "Error while checking an input or output token."),
    ErrorText(705, "Error while checking a buffer."),
    ErrorText(706, "Error while checking an input parameter."),
    ErrorText(707, "Error while checking a buffer pointer."),
    ErrorText(708, "Error while GSSP2GSS context passed as NULL."),
    ErrorText(709, "Error while memory could not be accessed."),
    ErrorText(710, "Error while checking the status type."),
    ErrorText(711, "Error while failing to allocate memory."),
    ErrorText(712, "Error while failing to allocate memory."),
    ErrorText(713, "Error while an API is not fully implemented."),
    ErrorText(714, "Error while inquiring credential."),
    ErrorText(715, "Error while inquiring the security context."),
    ErrorText(716, "Error while deleting security context."),
    ErrorText(717, "Error while acquiring the security context time."),
    ErrorText(718, "Error while acquiring the wrap size limit."),
    ErrorText(719, "Error while tring to do wrap."),
    ErrorText(720, "Error while tring to do unwrap."),
    ErrorText(721, "Error while tring to do get mic."),
    ErrorText(722, "Error while tring to do verify mic."),
    ErrorText(723, "Error while inquiring properties for user."),
    ErrorText(724, "Error while converting an expiry time to a relative time."),
    ErrorText(725, "Error while generating the secret key."),
    ErrorText(726, "Error while generating the ALG context."),
    ErrorText(727, "Error while geting the ALG QOP from the mech OID."),
    ErrorText(728, "Error while encrypting the secret key."),
    ErrorText(729, "Error while decrypting the secret key."),
    ErrorText(730, "Message header/trailer is not proper."),
    ErrorText(731, "Failed to send confirmation message to a client."),
    ErrorText(732, "Failed to the client whose version is prior to 12.0."),
    ErrorText(733, "qngss_inquire_properties_for_user failed for the KRB5 mechanism."),
    ErrorText(734, "qngss_inquire_properties_for_user requires a property buffer."),
    ErrorText(735, "Failed retrieving authorization information for user."),
    ErrorText(736, "Error while decrypting the Logdata."),
    ErrorText(737, "Syntax error in the user's principal name (mechdata)."),
    ErrorText(738, "The user's principal name contains multiple authcid properties."),
    ErrorText(739, "The user's principal name contains multiple password properties."),
    ErrorText(740, "The user's principal name contains multiple realm properties."),
    ErrorText(741, "The user's principal name contains multiple authzid properties."),
    ErrorText(742, "The user's principal name contains multiple mech properties."),
    ErrorText(743, "The user's principal name contains multiple user properties."),
    ErrorText(744, "The user's principal name contains multiple profile properties."),
    ErrorText(745, "The user's principal name contains an unknown property."),
    ErrorText(746, "The user's GUID could not be read from the directory."),
    ErrorText(747, "The user's GUID could not be transformed into an AuditTrailId."),
    ErrorText(748, "A profile property must be included in the user's principal name (mechdata)."),
    ErrorText(749, "A user property must be included in the user's principal name (mechdata)."),
    ErrorText(750, "The user is not authorized to use the requested profile."),
    ErrorText(751, "The user is not authorized to assume the specified Quendral user's identity."),
    ErrorText(752, "The directory user is not authorized to access the database."),
    ErrorText(753, "The user properties buffer is too small."),
    ErrorText(754, "Invalid credential input name type."),
    ErrorText(755, "Invalid SPN input name type."),
    ErrorText(756, "Non-ASCII character appeared in the input name."),
    ErrorText(757, "QNGSS config file: System FQDN is missing."),
    ErrorText(758, "QNGSS config file: Canonicalization is missing."),
    ErrorText(759, "Error while encrypting the Logdata."),
    ErrorText(760, "Error while getting a third party credential."),
    ErrorText(761, "Server does not have logdata capabilities."),
    ErrorText(762, "An argument was not valid."),
    ErrorText(763, "Invalid name encoding."),
    ErrorText(764, "The OID passed is neither SSPI or GSS."),
    ErrorText(765, "Invalid request is made after context is established."),
    ErrorText(766, "Service requested by API is not supported"),
    ErrorText(767, "Error in the acquired cache entry."),
    ErrorText(768, "The credential is not imported."),
    ErrorText(769, "The encrypted service password uses a non-FIPS compliant algorithm."),
};

// The lookup covers only the words in kTexts, so a minor word added to this mechanism needs a row
// there before it can get its own text.
extern "C" const char* gssperrtostr(OM_uint32 StatusValue) {
    return qngss::mech::TextOf(kTexts, StatusValue);
}

// Parser status numbers 0-24 and their minor words.
constexpr qngss::mech::StatusMinor kFromStatus[] = {
    {0, 0x230002BCu},  {1, 0xE30002C8u},  {2, 0xE30002C0u},  {3, 0xE30002DAu},  {4, 0xE30002C1u},
    {5, 0xE30002D1u},  {6, 0xE30002C5u},  {7, 0xE30002C2u},  {8, 0xE30002E1u},  {9, 0xE30002E2u},
    {10, 0xE30002E3u}, {11, 0xE30002E4u}, {12, 0xE30002E5u}, {13, 0xE30002E6u}, {14, 0xE30002E7u},
    {15, 0xE30002E8u}, {16, 0xE30002E9u}, {17, 0xE30002EAu}, {18, 0xE30002EBu}, {19, 0xE30002F0u},
    {20, 0xE30002ECu}, {21, 0xE30002EEu}, {22, 0xE30002EDu}, {23, 0xE30002EFu}, {24, 0xE30002F1u},
};

// The low 16 bits of each mapped word are a code from kTexts: status 2 gives 0xE30002C0, and 0x2C0
// is 704, the input or output token text. Statuses 8 to 18 run in step with codes 737 to 747, but
// from 19 on the order is broken (19 gives 752, 20 gives 748), so the word can't be computed from
// the status.
extern "C" OM_uint32 GSSP2GSS_INT_mapper_func(int status) {
    return qngss::mech::MinorOfStatus(kFromStatus, status);
}

extern "C" {
// Both qnat_fill_mechinfo_f calls below take the mapper through this variable, which is how parser
// statuses become words of this mechanism.
gssp2gss_mapper_f GSSP2GSS_INT_mapper = GSSP2GSS_INT_mapper_func;
}

namespace {

// The system library's display_status (entry 35), or none.
OM_uint32 SystemDisplayStatus(OM_uint32* pMinor, OM_uint32 StatusValue, int StatusType,
                              qngss_OID pMechType, OM_uint32* pMessageContext,
                              qngss_buffer_t pStatusString) {
    // Starts empty so that the null test and the release below work on defined values even if the
    // system call writes nothing.
    qngss_buffer_desc system{0, nullptr};
    const OM_uint32 major = sys().ftn_gssp_display_status(pMinor, StatusValue, StatusType,
                                                          pMechType, pMessageContext, &system);
    // Copy into our own allocation: the framework releases it with free.
    if (!QNGSS_ERROR(major) && system.value != nullptr) {
        // This is only a view of the system's text; the duplicate made from it is what the caller
        // receives. The duplicate call gets no minor pointer, so the minor word written by the
        // system call stays in place.
        const qngss_buffer_desc text{system.length, system.value};
        if (QNGSS_ERROR(gssp_duplicate_buffer(nullptr, &text, pStatusString))) {
            // The system buffer has to be given back on this early return too, because the release
            // further down is not reached.
            ReleaseSystemBuffer(system);
            return QNGSS_S_FAILURE;
        }
    }
    // Also reached when the system call failed or gave no text. In that case pStatusString has not
    // been touched and the system's major goes back unchanged.
    ReleaseSystemBuffer(system);
    return major;
}

// One user-property record {id, block length, text length, text, zeros}.
void AppendRecord(std::vector<unsigned char>& out, std::uint16_t id, const std::string& text) {
    // The header takes 6 bytes, and the sum rounds text plus 7 up to a multiple of 4, so at least
    // one zero follows the text. Five characters give 15 & ~3 = 12 (one zero), six give 16 (four
    // zeros), and an empty text gives 8.
    const std::size_t block = (text.size() + 7 + 3) & ~static_cast<std::size_t>(3);
    // The record's start is kept as an offset because the resize may move the storage. The resize
    // also supplies the zeros after the text, so they are never written explicitly.
    const std::size_t at = out.size();
    out.resize(at + block, 0);
    // Copies the number in host byte order. It calls out.data() each time rather than holding a
    // pointer into the vector.
    const auto put16 = [&](std::size_t off, std::uint16_t v) {
        std::memcpy(out.data() + at + off, &v, sizeof v);
    };
    put16(0, id);
    // The block length counts header, text and padding, so it leads from one record to the next,
    // while the text length after it leaves out the zeros.
    put16(2, static_cast<std::uint16_t>(block));
    put16(4, static_cast<std::uint16_t>(text.size()));
    std::memcpy(out.data() + at + 6, text.data(), text.size());
}

}  // namespace

extern "C" {

OM_uint32 gssp2gss_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                                  qngss_OID pMechType, OM_uint32* pMessageContext,
                                  qngss_buffer_t pStatusString) {
    // Passes on both sources of text: the system library's, through a callback that is null when
    // the entry was not loaded, and this mechanism's own. gssperrtostr runs on every call,
    // whatever StatusType is, because its result is an argument.
    return gssp_dual_mech_display_status(
        pMinorStatus, StatusValue, StatusType, pMechType, pMessageContext, pStatusString,
        sys().ftn_gssp_display_status != nullptr ? SystemDisplayStatus : nullptr,
        "krb5:", gssperrtostr(StatusValue));
}

// Fills pBuffer from one of two sources: the properties already stored in the context or, if there
// are none, two records built from the source principal's name. Both routes end in
// qnat_fill_mechinfo_f with the same mapper, flag and OID.
OM_uint32 gssp2gss_inquire_properties_for_user(OM_uint32* pMinorStatus,
                                               qngss_ctx_id_t pContextHandle,
                                               qngss_buffer_t pBuffer) {
    if (pContextHandle == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_PROPERTIES_FAILED,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    if (pBuffer == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_PROPERTIES_BUFFER,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Cleared before any later exit, so a caller never finds an old pointer after a failure.
    // Whatever the buffer held before is not freed here.
    pBuffer->value = nullptr;
    pBuffer->length = 0;
    auto* ctx = static_cast<Gssp2gssCtx*>(pContextHandle);
    // A context still being set up is answered through Done rather than with an error word, and
    // pBuffer stays empty. Callers therefore have to look at the buffer and not just at the
    // status.
    if (ctx->ContextAddOn.CompletionStatusFlag != CTX_SETUP_COMPLETE) {
        return Done(pMinorStatus);
    }
    qngss_OID oid = nullptr;
    OM_uint32 major = gssp_mechstr_to_oid(pMinorStatus, "KRB5", &oid);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    // Passed by address to the fill calls, so it has to be a variable that lives until they
    // return.
    const unsigned char authenticated = 1;
    if (ctx->ContextAddOn.UserProperties.length != 0) {
        // The parser is given a duplicate, so the buffer owned by the context is not the one
        // handed to it.
        qngss_buffer_desc copy{0, nullptr};
        if (QNGSS_ERROR(gssp_duplicate_buffer(nullptr, &ctx->ContextAddOn.UserProperties, &copy))) {
            // The duplicate call was given no minor pointer, so the allocation word has to be set
            // here.
            return Answer(pMinorStatus, GSSP2GSS_MIN_ALLOCATION, QNGSS_S_FAILURE);
        }
        major = qnat_fill_mechinfo_f(GSSP2GSS_INT_mapper, pMinorStatus, &copy, pBuffer,
                                     &authenticated, oid);
        // Runs whether or not the fill succeeded. It takes a null minor so that the word the fill
        // left in pMinorStatus survives.
        gssp_release_secure_buffer(nullptr, &copy);
        return major;
    }
    // The user name and realm of the context's source principal.
    if (sys().ftn_gssp_inquire_context == nullptr || sys().ftn_gssp_display_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    void* source = nullptr;
    major = sys().ftn_gssp_inquire_context(pMinorStatus, ctx->phGssContext, &source, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    qngss_buffer_desc text{0, nullptr};
    // A context without a source name skips the display call and takes the same path as a name
    // that can't be displayed.
    major = source != nullptr ? sys().ftn_gssp_display_name(pMinorStatus, source, &text, nullptr)
                              : QNGSS_S_BAD_NAME;
    std::string principal;
    if (!QNGSS_ERROR(major) && text.value != nullptr) {
        principal.assign(static_cast<const char*>(text.value), text.length);
        // Wiped before the release, while the memory is still ours to write. OPENSSL_cleanse is
        // used because a plain memset just before a free may be optimized away.
        OPENSSL_cleanse(text.value, text.length);
    }
    ReleaseSystemBuffer(text);
    if (source != nullptr && sys().ftn_gssp_release_name != nullptr) {
        // The release writes to its own minor so that it can't overwrite the one already reported
        // to the caller.
        OM_uint32 ignored = 0;
        sys().ftn_gssp_release_name(&ignored, &source);
    }
    // One test covers a missing source name, a failed display call and an empty text; all of them
    // are reported as a bad name.
    if (principal.empty()) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_PROPERTIES_FAILED, QNGSS_S_BAD_NAME);
    }
    // user@realm; "user\@x@realm" keeps an escaped "@" in the user part.
    std::string user;
    std::string realm;
    // "@REALM" gives an empty user and the realm "REALM". A lone "@" leaves both empty, since
    // substr(1) on a one-character string is valid.
    if (principal[0] == '@') {
        realm = principal.substr(1);
    } else {
        // Position 0 was dealt with above, so the search starts at 1 and the user part has at
        // least one character.
        const std::size_t at = principal.find('@', 1);
        if (at == std::string::npos) {
            user = principal;
        } else if (at == principal.size() - 1) {
            // A trailing "@" is dropped: "alice@" gives the user "alice" and an empty realm.
            user = principal.substr(0, at);
        } else if (at >= 2 && principal[at - 1] == '\\' && principal[at - 2] != '\\') {
            user = principal.substr(0, at - 1);
            const std::size_t next = principal.find('@', at + 1);
            if (next != std::string::npos) {
                realm = principal.substr(next + 1);
            }
        } else {
            // Splits at the first "@": "alice@EXAMPLE" has at = 5, giving "alice" and "EXAMPLE". A
            // further "@" stays in the realm, so "a@b@c" gives "a" and "b@c".
            user = principal.substr(0, at);
            realm = principal.substr(at + 1);
        }
    }
    // Both records are written even when one text is empty. For "alice" and "EXAMPLE" they take 12
    // and 16 bytes, 28 in all.
    std::vector<unsigned char> records;
    AppendRecord(records, QNGSS_DATA_USERNAME_UTF8, user);
    AppendRecord(records, QNGSS_DATA_DOMAIN_UTF8, realm);
    // Points into the vector's own storage, so records must not grow or go away until the fill
    // call has returned.
    qngss_buffer_desc base{records.size(), records.data()};
    major = qnat_fill_mechinfo_f(GSSP2GSS_INT_mapper, pMinorStatus, &base, pBuffer, &authenticated,
                                 oid);
    // The wipe has to come after the fill call, which reads these bytes through base.
    OPENSSL_cleanse(records.data(), records.size());
    OPENSSL_cleanse(principal.data(), principal.size());
    return major;
}

}  // extern "C"

QNGSS_DEFINE_INIT(GSSP2GSS_OPERATIONS, gssp2gss)
