// QN2 credentials (a name and a usage; no secret), the name types and
// mechanism set it offers, and its QOP names.
#include <cstdlib>
#include <cstring>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"

using namespace qn2;

namespace {

// Frees the credential even if releasing a member fails, and reports the last such failure.
// Members that are still null are skipped, so acquisition can use it to clean up at any stage.
OM_uint32 ReleaseCred(OM_uint32* pMinor, Qn2CredDescStruct* cred) {
    OM_uint32 major = QNGSS_S_COMPLETE;
    OM_uint32 lastMinor = QN2_MIN_SUCCESS;
    OM_uint32 minor = 0;
    if (cred->PrincipalName != nullptr) {
        const OM_uint32 m = gssp_release_name(&minor, &cred->PrincipalName);
        if (m != QNGSS_S_COMPLETE) {
            major = m;
            lastMinor = minor;
        }
    }
    if (cred->oidMechs != nullptr) {
        const OM_uint32 m = gssp_release_oid_set(&minor, &cred->oidMechs);
        if (m != QNGSS_S_COMPLETE) {
            major = m;
            lastMinor = minor;
        }
    }
    std::free(cred);
    return Answer(pMinor, lastMinor, major);
}

}  // namespace

extern "C" {

// Creates a credential from a name and a usage. The requested lifetime and mechanisms are ignored:
// the lifetime is unlimited and the set holds just the QN2 OID. A null name is allowed and gives a
// credential without one. Outputs are cleared first, so an early failure leaves no stale handle.
OM_uint32 QN2_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName,
                           OM_uint32 /*TimeReq*/, qngss_OID_set /*pDesiredMechs*/,
                           qngss_cred_usage_t CredUsage, qngss_cred_id_t* ppOutputCredHandle,
                           qngss_OID_set* ppActualMechs, OM_uint32* pTimeRec) {
    if (ppOutputCredHandle == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    *ppOutputCredHandle = nullptr;
    if (ppActualMechs != nullptr) {
        *ppActualMechs = nullptr;
    }
    if (pTimeRec != nullptr) {
        *pTimeRec = 0;
    }
    // The range test relies on the usage constants being consecutive, from QNGSS_C_BOTH to
    // QNGSS_C_ACCEPT.
    if (CredUsage < QNGSS_C_BOTH || CredUsage > QNGSS_C_ACCEPT) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    auto* cred = static_cast<Qn2CredDescStruct*>(std::calloc(1, sizeof(Qn2CredDescStruct)));
    if (cred == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    OM_uint32 major = gssp_inquire_version(pMinorStatus, &cred->version);
    qngss_OID oid = nullptr;
    // From here each step runs only if the one before succeeded, so major and *pMinorStatus keep
    // the first failure and a single cleanup below serves them all.
    if (major == QNGSS_S_COMPLETE && pDesiredName != nullptr) {
        major = gssp_duplicate_name(pMinorStatus, pDesiredName, &cred->PrincipalName);
    }
    if (major == QNGSS_S_COMPLETE) {
        major = LookupOid(pMinorStatus, &oid);
    }
    if (major == QNGSS_S_COMPLETE) {
        major = gssp_create_empty_oid_set(pMinorStatus, &cred->oidMechs);
    }
    if (major == QNGSS_S_COMPLETE) {
        major = gssp_add_oid_set_member(pMinorStatus, oid, &cred->oidMechs);
    }
    // The caller's copy of the set is made last, so no later step can fail and leave the caller
    // holding a set without a credential.
    if (major == QNGSS_S_COMPLETE && ppActualMechs != nullptr) {
        major = gssp_duplicate_oid_set(pMinorStatus, cred->oidMechs, ppActualMechs);
    }
    if (major != QNGSS_S_COMPLETE) {
        // The cleanup writes its status elsewhere, so that *pMinorStatus still explains why the
        // acquisition failed.
        OM_uint32 ignored = 0;
        ReleaseCred(&ignored, cred);
        return major;
    }
    cred->LifeTime = 0xFFFFFFFFu;
    cred->pCredUsage = CredUsage;
    *ppOutputCredHandle = cred;
    if (pTimeRec != nullptr) {
        *pTimeRec = 0xFFFFFFFFu;
    }
    return Done(pMinorStatus);
}

// The handle is nulled even when a release step fails, because the credential memory is gone by
// then. A second call with the same handle variable therefore returns QNGSS_S_NO_CRED.
OM_uint32 QN2_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle) {
    if (ppCredHandle == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    if (*ppCredHandle == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_NO_CREDENTIALS, QNGSS_S_NO_CRED);
    }
    const OM_uint32 major =
        ReleaseCred(pMinorStatus, static_cast<Qn2CredDescStruct*>(*ppCredHandle));
    *ppCredHandle = nullptr;
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    return Done(pMinorStatus);
}

// Outputs are optional and are cleared before the handle is checked, so they hold defined values
// even for a null credential. The name and mechanism set are duplicates that the caller must
// release. A credential without a name yields a null name and still succeeds.
OM_uint32 QN2_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                           qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                           qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms) {
    if (ppName != nullptr) {
        *ppName = nullptr;
    }
    if (pLifetimeRec != nullptr) {
        *pLifetimeRec = 0;
    }
    if (pCredUsage != nullptr) {
        *pCredUsage = 0;
    }
    if (ppMechanisms != nullptr) {
        *ppMechanisms = nullptr;
    }
    const auto* cred = static_cast<const Qn2CredDescStruct*>(pCredHandle);
    if (cred == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_NO_CREDENTIALS, QNGSS_S_NO_CRED);
    }
    if (pLifetimeRec != nullptr) {
        *pLifetimeRec = cred->LifeTime;
    }
    if (pCredUsage != nullptr) {
        *pCredUsage = cred->pCredUsage;
    }
    if (ppName != nullptr && cred->PrincipalName != nullptr &&
        gssp_duplicate_name(pMinorStatus, cred->PrincipalName, ppName) != QNGSS_S_COMPLETE) {
        return QNGSS_S_DEFECTIVE_CREDENTIAL;
    }
    if (ppMechanisms != nullptr && cred->oidMechs != nullptr &&
        gssp_duplicate_oid_set(pMinorStatus, cred->oidMechs, ppMechanisms) != QNGSS_S_COMPLETE) {
        OM_uint32 ignored = 0;
        // The name may already have been duplicated, so it is released again; a failed call must
        // not leave the caller with something to free.
        if (ppName != nullptr && *ppName != nullptr) {
            gssp_release_name(&ignored, ppName);
        }
        return QNGSS_S_DEFECTIVE_CREDENTIAL;
    }
    return Done(pMinorStatus);
}

// The answer does not depend on the mechanism argument, which is ignored; the set has a single
// name type.
OM_uint32 QN2_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID /*pMechanism*/,
                                     qngss_OID_set* ppNameTypes) {
    if (ppNameTypes == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    const OM_uint32 major = qngss::mech::MechdataNameTypeSet(
        pMinorStatus, {GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA}, ppNameTypes);
    return major != QNGSS_S_COMPLETE ? major : Done(pMinorStatus);
}

// Returns a new set holding only the QN2 OID. Any lookup failure becomes QNGSS_S_FAILURE, while a
// failure to build the set keeps its own status.
OM_uint32 QN2_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet) {
    if (ppMechSet == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    qngss_OID oid = nullptr;
    if (LookupOid(pMinorStatus, &oid) != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    const OM_uint32 major = qngss::mech::OidSetOf(pMinorStatus, {oid}, ppMechSet);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    return Done(pMinorStatus);
}

// Passes the name to the shared QOP lookup under the caller's mechanism OID. Only a status that
// QNGSS_ERROR counts as an error is returned as it is; any other ends in plain completion.
OM_uint32 QN2_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    const OM_uint32 major = gssp_qop_string_to_int_DLMH(pMinorStatus, pMechOid, pQopString, pQop);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    return Done(pMinorStatus);
}

// The reverse lookup, from number to name, with the same treatment of non-error statuses.
OM_uint32 QN2_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                qngss_buffer_t pQopString) {
    const OM_uint32 major = gssp_qop_int_to_string_DLMH(pMinorStatus, pMechOid, Qop, pQopString);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    return Done(pMinorStatus);
}

}  // extern "C"
