// LDAP credentials: the desired name with the logon string held encrypted
// under the process-wide in-memory key, never in clear between calls.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2ldap/ldap_internal.h"
#include "qngss/gsspapi.h"

using namespace ldap;

namespace {

// A null handle stays null through the cast, and GetTheName relies on that when it tests the
// result instead of the handle.
qngss_name_desc* AsName(qngss_name_t name) {
    return static_cast<qngss_name_desc*>(name);
}

// The release status is dropped on purpose, and the fields are cleared by hand so that the
// descriptor reads as empty whatever the release left in it.
void WipeBuffer(qngss_buffer_desc& b) {
    OM_uint32 ignored = 0;
    gssp_release_secure_buffer(&ignored, &b);
    b.value = nullptr;
    b.length = 0;
}

// Replaces the copy's elements by the encrypted logon string: the last one
// holds it, the others (the same text in another form) are wiped.
OM_uint32 SealName(qngss_name_t name, OM_uint32* pMinor) {
    qngss_buffer_desc clear{0, nullptr};
    OM_uint32 minor = 0;
    // A failed extraction does not end the call. An empty buffer is encrypted in its place, so the
    // result then depends on the encryption and on the name having an element.
    if (gssp_extract_name(&minor, name, GSS_C_NT_QNAT_MECHDATA_UTF8, &clear) != QNGSS_S_COMPLETE) {
        clear = qngss_buffer_desc{0, nullptr};
    }
    qngss_buffer_desc sealed{0, nullptr};
    const OM_uint32 major = gssp_encrypt_buffer(&minor, &clear, &sealed);
    // Wiped before the status is tested, so the clear text is gone on the failure path as well.
    WipeBuffer(clear);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    qngss_name_desc* n = AsName(name);
    // The last element is emptied along with the others, because its old buffer would be lost when
    // the sealed one is stored over it. With Count 2, elements 0 and 1 are wiped and element 1
    // then receives the ciphertext.
    for (std::size_t i = 0; i < n->Count; ++i) {
        WipeBuffer(n->pElements[i].Name);
    }
    // Without an element there is no place for the ciphertext, and Count - 1 would wrap around.
    // Nothing owns the sealed buffer yet, so it is released here.
    if (n->Count == 0) {
        WipeBuffer(sealed);
        return Answer(pMinor, LDAP_MIN_DEFECTIVE_CREDENTIAL, QNGSS_S_FAILURE);
    }
    // The struct copy moves ownership to the name, so sealed must not be released after this
    // point.
    n->pElements[n->Count - 1].Name = sealed;
    return Done(pMinor);
}

}  // namespace

namespace ldap {

// Decrypts the last element, the slot SealName fills, into a buffer the caller owns and has to
// wipe. pOut must not be null; it is emptied first, so a credential without a name yields an empty
// buffer.
OM_uint32 GetTheName(const LdapCred* cred, qngss_buffer_t pOut, OM_uint32* pMinor) {
    pOut->value = nullptr;
    pOut->length = 0;
    const qngss_name_desc* n = cred != nullptr ? AsName(cred->PrincipalName) : nullptr;
    if (n == nullptr || n->Count == 0) {
        return Answer(pMinor, LDAP_MIN_DEFECTIVE_CREDENTIAL, QNGSS_S_FAILURE);
    }
    OM_uint32 minor = 0;
    if (gssp_decrypt_buffer(&minor, &n->pElements[n->Count - 1].Name, pOut) != QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    return Done(pMinor);
}

}  // namespace ldap

extern "C" {

OM_uint32 ldapv3_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName,
                              OM_uint32 /*TimeReq*/, qngss_OID_set /*pDesiredMechs*/,
                              qngss_cred_usage_t CredUsage, qngss_cred_id_t* ppOutputCredHandle,
                              qngss_OID_set* ppActualMechs, OM_uint32* pTimeRec) {
    if (ppOutputCredHandle == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *ppOutputCredHandle = nullptr;
    if (ppActualMechs != nullptr) {
        *ppActualMechs = nullptr;
    }
    // An accept-only credential may lack a name. PrincipalName then stays null, and both
    // GetTheName and ldapv3_init_sec_context refuse such a credential.
    if (pDesiredName == nullptr && CredUsage != QNGSS_C_ACCEPT) {
        return Answer(pMinorStatus, LDAP_MIN_NO_NAME, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (CredUsage < QNGSS_C_BOTH || CredUsage > QNGSS_C_ACCEPT) {
        return Answer(pMinorStatus, LDAP_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    // The zero fill matters: if a later step fails, QN2_release_cred gets a struct whose unbuilt
    // parts are null.
    auto* cred = static_cast<LdapCred*>(std::calloc(1, sizeof(LdapCred)));
    if (cred == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    OM_uint32 minor = LDAP_MIN_SUCCESS;
    // Each following step runs only while major is still complete, so minor keeps the word of the
    // first step that failed.
    OM_uint32 major = gssp_inquire_version(&minor, &cred->version);
    if (major == QNGSS_S_COMPLETE && pDesiredName != nullptr) {
        // Sealing overwrites the elements, so it works on a duplicate and the caller's name keeps
        // its text.
        major = gssp_duplicate_name(&minor, pDesiredName, &cred->PrincipalName);
        if (major == QNGSS_S_COMPLETE) {
            major = SealName(cred->PrincipalName, &minor);
        }
    }
    if (major == QNGSS_S_COMPLETE) {
        major = gssp_create_empty_oid_set(&minor, &cred->oidMechs);
    }
    if (major == QNGSS_S_COMPLETE) {
        major = gssp_add_oid_set_member(&minor, settings().pOid, &cred->oidMechs);
    }
    // The caller gets a set of its own. This is the last step that can fail, so the error path has
    // no finished copy to take back.
    if (major == QNGSS_S_COMPLETE && ppActualMechs != nullptr) {
        major = gssp_duplicate_oid_set(&minor, cred->oidMechs, ppActualMechs);
    }
    // The release reports into a separate variable to keep the original minor for the answer.
    if (major != QNGSS_S_COMPLETE) {
        OM_uint32 ignored = 0;
        qngss_cred_id_t handle = cred;
        QN2_release_cred(&ignored, &handle);
        return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    cred->LifeTime = 0xFFFFFFFFu;
    cred->pCredUsage = CredUsage;
    *ppOutputCredHandle = cred;
    if (pTimeRec != nullptr) {
        *pTimeRec = 0xFFFFFFFFu;
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle) {
    if (ppCredHandle == nullptr || *ppCredHandle == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CREDENTIAL, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_release_cred(&minor, ppCredHandle);
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, QNGSS_S_FAILURE, minor);
    }
    return Done(pMinorStatus);
}

// As QN2's, with the logon string of the name's copy in clear.
OM_uint32 ldapv3_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                              qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                              qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms) {
    OM_uint32 minor = 0;
    const OM_uint32 major =
        QN2_inquire_cred(&minor, pCredHandle, ppName, pLifetimeRec, pCredUsage, ppMechanisms);
    // QN2 has already been called with the null handle; its status is replaced here, and the
    // lifetime is still filled in.
    if (pCredHandle == nullptr) {
        if (pLifetimeRec != nullptr) {
            *pLifetimeRec = 0xFFFFFFFFu;
        }
        return Answer(pMinorStatus, LDAP_MIN_NO_CREDENTIAL, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, QNGSS_S_FAILURE, minor);
    }
    if (ppName != nullptr && *ppName != nullptr) {
        qngss_buffer_desc clear{0, nullptr};
        // The text is decrypted from the credential itself, not from the copy QN2 returned.
        if (GetTheName(static_cast<const LdapCred*>(pCredHandle), &clear, &minor) !=
            QNGSS_S_COMPLETE) {
            OM_uint32 ignored = 0;
            // The copy is withdrawn, so a failed call does not hand out a name that still holds
            // ciphertext.
            gssp_release_name(&ignored, ppName);
            return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
        }
        qngss_name_desc* n = AsName(*ppName);
        // The success of GetTheName shows that the credential's name has an element, and the index
        // relies on the copy having as many. The sealed buffer is released before the clear one
        // takes its place, and the clear one then belongs to the caller's name.
        WipeBuffer(n->pElements[n->Count - 1].Name);
        n->pElements[n->Count - 1].Name = clear;
    }
    return Done(pMinorStatus);
}

}  // extern "C"
