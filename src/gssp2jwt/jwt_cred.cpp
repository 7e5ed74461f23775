// JWT credentials: the token of the logon string ("token=...") converted to
// UTF-8 and held encrypted under the process-wide in-memory key.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gssp2jwt/jwt_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/logon_data.h"

using namespace jwt;

namespace {

// Callers use this for buffers that have held token text, hence the true passed to EmptyBuffer;
// the wrapped payload in jwt_initiator.cpp is emptied without it.
void Wipe(qngss_buffer_desc& b) {
    qn2::EmptyBuffer(&b, true);
}

// The length comes from strlen, so the text must still be NUL-terminated here. Taking the pointer
// by reference lets it be set to null, which makes a second call on the same variable do nothing.
void WipeText(char*& p) {
    if (p != nullptr) {
        OPENSSL_cleanse(p, std::strlen(p));
        std::free(p);
        p = nullptr;
    }
}

// Wipes the token and releases the credential through QN2's release (the
// common record comes first).
OM_uint32 ReleaseCred(OM_uint32* pMinor, JwtCred* cred) {
    // These two buffers are JWT's own members behind the common record, so they are emptied here
    // before the record is handed to QN2's release. After that call cred must not be used again.
    Wipe(cred->CredToken);
    Wipe(cred->ExtLogData);
    qngss_cred_id_t handle = cred;
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_release_cred(&minor, &handle);
    return Answer(pMinor, major == QNGSS_S_COMPLETE ? JWT_MIN_SUCCESS : minor, major);
}

// The token of the name's logon string as UTF-8, encrypted into CredToken.
// The name copy keeps its elements but not their texts, which hold the token.
OM_uint32 TakeToken(JwtCred* cred, qngss_name_t pDesiredName, OM_uint32* pMinor) {
    OM_uint32 minor = 0;
    // The copy goes straight into the credential, so every failure below can simply return:
    // JWT_acquire_cred then runs ReleaseCred on the whole record.
    if (gssp_duplicate_name(&minor, pDesiredName, &cred->CredAddOn.PrincipalName) !=
        QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    auto* name = static_cast<qngss_name_desc*>(cred->CredAddOn.PrincipalName);
    if (name->Count == 0) {
        return Answer(pMinor, JWT_MIN_NO_TOKEN, QNGSS_S_FAILURE);
    }
    // Only the first element is read as the logon string. Copying it by length into a std::string
    // supplies the terminating NUL that the parser's c_str() argument needs, and a null value
    // becomes an empty string because std::string must not be built from a null pointer.
    const qngss_buffer_desc& first = name->pElements[0].Name;
    std::string text(static_cast<const char*>(first.value) != nullptr
                         ? std::string(static_cast<const char*>(first.value), first.length)
                         : std::string());
    // Runs over all the elements, not just the one read, and before parsing, so no later return
    // leaves text in the stored name.
    for (std::size_t i = 0; i < name->Count; ++i) {
        Wipe(name->pElements[i].Name);
    }
    // Starts as null so that WipeText on the failure path is harmless when the parser has stored
    // nothing.
    char* token = nullptr;
    // The token is the one output asked for. Parser status numbers turn into JWT minor codes
    // through the mapper: status 16, for example, becomes 0xE3000470, the unknown property text.
    const OM_uint32 parsed = qnat_parse_logon_f(
        JWT_INT_mapper, &minor, text.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, &token, QNAT_FLAG_UNESCAPE_ALL);
    // Done before the result is looked at, so success and failure both clear the string; its
    // destructor would free the memory without overwriting it.
    OPENSSL_cleanse(text.data(), text.size());
    if (parsed != QNGSS_S_COMPLETE) {
        WipeText(token);
        return Answer(pMinor, minor, parsed);
    }
    // A logon string can parse well and still carry no token, or an empty one; both are reported
    // as a missing token.
    if (token == nullptr || *token == '\0') {
        WipeText(token);
        return Answer(pMinor, JWT_MIN_NO_TOKEN, QNGSS_S_FAILURE);
    }
    // Borrows the token's memory without copying it, so the token may be wiped only after the
    // conversion. Latin-1 bytes from 0x80 up grow to two bytes in UTF-8 (0xE9 becomes C3 A9),
    // while ASCII stays as it is.
    qngss_buffer_desc latin{std::strlen(token), token};
    qngss_buffer_desc utf8{0, nullptr};
    const gssp_utf_convert_flags_t flags{GSSP_ISO8859_1, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
    OM_uint32 major = gssp_convert_utf(&minor, &latin, &utf8, &flags);
    WipeText(token);
    if (major != QNGSS_S_COMPLETE) {
        Wipe(utf8);
        return Answer(pMinor, minor, major);
    }
    major = gssp_encrypt_buffer(&minor, &utf8, &cred->CredToken);
    // The clear UTF-8 text goes whether or not the encryption worked. A partly filled CredToken is
    // left to ReleaseCred.
    Wipe(utf8);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    return Done(pMinor);
}

}  // namespace

extern "C" {

// Each setup step runs only while major is still complete, so the first failure skips the rest and
// its minor code reaches the single cleanup block at the end. The outputs are cleared up front and
// the handle is stored last, so a failed call hands out no credential.
OM_uint32 JWT_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName,
                           OM_uint32 /*TimeReq*/, qngss_OID_set /*pDesiredMechs*/,
                           qngss_cred_usage_t CredUsage, qngss_cred_id_t* ppOutputCredHandle,
                           qngss_OID_set* ppActualMechs, OM_uint32* pTimeRec) {
    if (ppOutputCredHandle == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    *ppOutputCredHandle = nullptr;
    if (ppActualMechs != nullptr) {
        *ppActualMechs = nullptr;
    }
    if (pTimeRec != nullptr) {
        *pTimeRec = 0;
    }
    if (CredUsage < QNGSS_C_BOTH || CredUsage > QNGSS_C_ACCEPT) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    // The zeroed record matters: ReleaseCred may run after any step below and must find empty
    // buffers and null pointers where nothing was set yet.
    auto* cred = static_cast<JwtCred*>(std::calloc(1, sizeof(JwtCred)));
    if (cred == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    OM_uint32 minor = JWT_MIN_SUCCESS;
    OM_uint32 major = gssp_inquire_version(&minor, &cred->CredAddOn.version);
    cred->CredAddOn.pCredUsage = CredUsage;
    cred->CredAddOn.LifeTime = 0xFFFFFFFFu;
    if (major == QNGSS_S_COMPLETE) {
        major = gssp_create_empty_oid_set(&minor, &cred->CredAddOn.oidMechs);
    }
    if (major == QNGSS_S_COMPLETE) {
        // The OID is the one JWT_configure stored, so configuration has to come first.
        major = gssp_add_oid_set_member(&minor, settings().pOid, &cred->CredAddOn.oidMechs);
    }
    if (major == QNGSS_S_COMPLETE && ppActualMechs != nullptr) {
        major = gssp_duplicate_oid_set(&minor, cred->CredAddOn.oidMechs, ppActualMechs);
    }
    // An accept-only credential takes no token and its name is ignored. JWT_init_sec_context later
    // refuses such a credential because its CredToken is empty.
    if (major == QNGSS_S_COMPLETE && CredUsage != QNGSS_C_ACCEPT) {
        if (pDesiredName == nullptr) {
            minor = JWT_MIN_NO_TOKEN;
            major = QNGSS_S_FAILURE;
        } else {
            major = TakeToken(cred, pDesiredName, &minor);
        }
    }
    if (major != QNGSS_S_COMPLETE) {
        // Cleanup statuses go to a throwaway variable so that the caller still sees the minor and
        // major of the step that failed.
        OM_uint32 ignored = 0;
        if (ppActualMechs != nullptr && *ppActualMechs != nullptr) {
            gssp_release_oid_set(&ignored, ppActualMechs);
        }
        ReleaseCred(&ignored, cred);
        return Answer(pMinorStatus, minor, major);
    }
    *ppOutputCredHandle = cred;
    if (pTimeRec != nullptr) {
        *pTimeRec = 0xFFFFFFFFu;
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle) {
    if (ppCredHandle == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    if (*ppCredHandle == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_NO_CREDENTIALS, QNGSS_S_NO_CRED);
    }
    // The caller's handle is cleared even if the release reports an error, so the same record
    // cannot be released twice through it.
    const OM_uint32 major = ReleaseCred(pMinorStatus, static_cast<JwtCred*>(*ppCredHandle));
    *ppCredHandle = nullptr;
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                           qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                           qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms) {
    auto* cred = static_cast<JwtCred*>(pCredHandle);
    OM_uint32 minor = 0;
    // The name comes from the common record, whose element texts TakeToken wiped, so the token
    // does not come back through ppName. Without a credential the status of this call is replaced
    // by the one below.
    const OM_uint32 major = QN2_inquire_cred(&minor, cred != nullptr ? &cred->CredAddOn : nullptr,
                                             ppName, pLifetimeRec, pCredUsage, ppMechanisms);
    if (cred == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_NO_CREDENTIALS, QNGSS_S_NO_CRED);
    }
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinorStatus, FromQn2Minor(minor), major);
    }
    return Done(pMinorStatus);
}

}  // extern "C"
