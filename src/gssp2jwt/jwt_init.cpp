// JWT's function table, its one-time configuration, status texts, the status
// mapper and the small services (names, mechanisms, QOPs, stubs).
#include "gssp2jwt/jwt_internal.h"
#include "qnat/qnat.h"
#include "qngss/gsspapi.h"

using namespace jwt;

// The JWT words (codes 1100-1152) and their texts.
constexpr qngss::mech::MinorText kTexts[] = {
    {0x2300044Cu, "Successful"},
    {0xE300044Du, "This API is not been implemented "},
    {0xE300044Eu, "An argument was not valid."},
    {0xE300044Fu, "Decryption key file is absent."},
    {0xE3000450u, "Verification key file is absent."},
    {0xE3000451u, "JWT malloc failed."},
    {0xE3000452u, "Empty Client Info Token"},
    {0xE3000453u, "Empty Token Header"},
    {0xE3000454u, "Empty ServerInfoToken"},
    {0xE3000455u, "Empty KeyExchangeParameter"},
    {0xE3000456u, "Empty DHPARAMS structure"},
    {0xE3000457u, "Empty ENCRYPTEDJWT structure"},
    {0xE3000458u, "Memory could not be accessed."},
    {0xE3000459u, "Invalid JWT context passed."},
    {0xE300045Au, "The security context was used before it was ready."},
    {0xE300045Bu, "The input is NULL or invalid"},
    {0xE300045Cu, "Token different from expected one."},
    {0xE300045Du, "Message header-trailor is not proper."},
    {0xE300045Eu, "JWT credentials not found."},
    {0xE300045Fu, "JWT token not found."},
    {0xA3000460u, "The mechanism OID passed to the API is not a JWT OID."},
    {0xA3000461u, "The status code passed doesn't belong to JWT mechanism."},
    {0xE3000462u, "qngss buffer descriptor (qngss_buffer_desc) passed to the API is NULL."},
    {0x23000463u,
     "Continue needed. Application needs to call this API again with a new input token."},
    {0xE3000464u, "Invalid number of QOPs (Quality of Protection) are returned."},
    {0xE3000465u, "JWT internal failure."},
    {0xE3000466u, "JWT encrypted JWT not present in the encoded JWT token."},
    {0xE3000467u, "Invalid key exchange algorithm is passed."},
    {0xE3000468u, "JWT encrypted payload not present ."},
    {0xE3000469u, "Error in setting decryption key."},
    {0xE300046Au, "Error in setting verification key."},
    {0xE300046Bu, "JWT subject claim in payload is not found ."},
    {0xE300046Cu, "JWT token reached before time."},
    {0xE300046Du, "JWT Token expired "},
    {0xE300046Eu, "Unable to get current time"},
    {0xE300046Fu, "The user's principal name contains multiple token properties."},
    {0xE3000470u, "The user's principal name contains an unknown property."},
    {0xE3000471u, "The credential is not imported."},
    {0xE3000472u, "An invalid JWT token is passed"},
    {0xE3000473u, "Failure in creating JWK cache."},
    {0xE3000474u, "Failure in populating JWK nodes to cache failed."},
    {0xE3000475u, "Could not locate the JWT mechanism; QNGSSCONFIG GDO is possibly corrupt"},
    {0xE3000476u, "Could not locate any mechanisms"},
    {0xE3000477u, "Url attribute in <IdentityProvider> is found to be NULL."},
    {0xE3000479u,
     "ValidateByTokenExchange should set to 'No' when 'Type' in IdentityProvider is "
     "'halcyra-keycloak'."},
    {0xE300047Au,
     "JWT comes from IdentityProvider that is not configured in the configuration file."},
    {0xE300047Bu, "Error while compiling a regular expression."},
    {0xE300047Cu, "Subject Issuer not found in the IdentityProvider for the corresponding issuer "},
    {0xE300047Du,
     "Subject Issuer attribute in <IdentityProvider> is not found. It is needed if "
     "ValidateByTokenExchange is set to yes."},
    {0xE300047Eu,
     "In JWT payload aud (Audience) claim is not found. It is required when AccountId is "
     "configured in QngssUserConfigFile."},
    {0xE300047Fu,
     "JWT aud (Audience) claim does not match with the AccountId Configured in the "
     "QngssUserConfigFile. "},
    {0xE3000480u, "JWT token length exceed the maximum supported size limit."},
};

// Reads the same table as JWT_display_status, so a new minor code needs one row in kTexts to get
// its text from both. The low half of a word is the decimal code: 0xE3000451 ends in 0x451, which
// is 1105. The table has no row for 0xE3000478.
extern "C" const char* jwterrtostr(OM_uint32 code) {
    return qngss::mech::TextOf(kTexts, code);
}

// QN2 words and the JWT words of the same meaning.
constexpr qngss::mech::MinorMinor kFromQn2[] = {
    {QN2_MIN_SUCCESS, JWT_MIN_SUCCESS},
    {QN2_MIN_NO_MEMORY, JWT_MIN_NO_MEMORY},
    {QN2_MIN_UNEXPECTED_TOKEN, JWT_MIN_UNEXPECTED_TOKEN},
    {QN2_MIN_BAD_HEADER, JWT_MIN_BAD_HEADER},
    {QN2_MIN_NULL_BUFFER, JWT_MIN_NULL_BUFFER},
    {QN2_MIN_INACCESSIBLE, JWT_MIN_INACCESSIBLE},
    {QN2_MIN_BAD_INPUT, JWT_MIN_BAD_INPUT},
    {QN2_MIN_BAD_CONTEXT, JWT_MIN_BAD_CONTEXT},
    {QN2_MIN_NOT_READY, JWT_MIN_NOT_READY},
    {QN2_MIN_QOP_COUNT, JWT_MIN_QOP_COUNT},
    {QN2_MIN_INTERNAL, JWT_MIN_INTERNAL},
};

// Applied where a QN2 call made for JWT fails, as in JWT_inquire_cred and KeyContext, so that
// callers can look the result up with jwterrtostr. QN2_MIN_NOT_READY, for example, comes out as
// JWT_MIN_NOT_READY.
OM_uint32 jwt::FromQn2Minor(OM_uint32 minor) {
    return qngss::mech::FromQn2(kFromQn2, minor);
}

// Status numbers of the protection layer and the logon parser and the JWT words of the same
// meaning.
constexpr qngss::mech::StatusMinor kFromStatus[] = {
    {0, JWT_MIN_SUCCESS},    {1, JWT_MIN_NO_MEMORY},   {2, JWT_MIN_UNEXPECTED_TOKEN},
    {3, JWT_MIN_BAD_HEADER}, {4, JWT_MIN_NULL_BUFFER}, {6, JWT_MIN_INACCESSIBLE},
    {16, 0xE3000470u},       {26, 0xE300046Fu},
};

// Status 26, for example, becomes 0xE300046F, whose text speaks of multiple token properties.
// Statuses without a row, such as 5, are left to MinorOfStatus.
extern "C" OM_uint32 JWT_INT_mapper_func(int status) {
    return qngss::mech::MinorOfStatus(kFromStatus, status);
}

extern "C" {
// A variable and not just a function, because callers such as TakeToken pass its current value on
// as a callback. It is initialised with a constant address, so it is set before any code of the
// program runs. The extern "C" block matches its declaration in jwt_mech.h.
jwt_mapper_f JWT_INT_mapper = JWT_INT_mapper_func;
}

extern "C" {

// A stub: it sets the minor code and leaves the output arguments untouched, so a caller must not
// expect the context handle or the output token to have been cleared.
OM_uint32 JWT_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t*, qngss_cred_id_t,
                                 qngss_buffer_t, qngss_channel_bindings_t, qngss_name_t*,
                                 qngss_OID*, qngss_buffer_t, OM_uint32*, OM_uint32*,
                                 qngss_cred_id_t*) {
    return qngss::mech::NotOffered(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED);
}

// Present because JWT_OPERATIONS lists export_cred; every operation in that list needs a JWT_
// entry point to link. The token buffer is not written.
OM_uint32 JWT_export_cred(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_buffer_t) {
    return qngss::mech::NotOffered(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED);
}

// The credential handle and the OID are left as the caller had them; only the status tells that
// nothing was imported.
OM_uint32 JWT_import_cred(OM_uint32* pMinorStatus, qngss_buffer_t, qngss_cred_id_t*, qngss_OID*) {
    return qngss::mech::NotOffered(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED);
}

// As with the other stubs, neither buffer, OID nor number is filled in.
OM_uint32 JWT_inquire_imported_cred(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_buffer_t,
                                    qngss_OID*, qngss_buffer_t, OM_uint32*) {
    return qngss::mech::NotOffered(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED);
}

// Works from the list in jwt_mech.h that also declares the entry points, so an operation is added
// or removed there and the table follows.
QNGSS_DEFINE_INIT(JWT_OPERATIONS, JWT)

OM_uint32 JWT_configure(OM_uint32* pMinorStatus, OM_uint32 /*Mode*/, qngss_buffer_t /*pVersion*/,
                        qngss_buffer_t /*pInfo*/) {
    // The settings are shared by the whole process. JWT_acquire_cred, KeyContext,
    // JWT_init_sec_context and JWT_display_status read them later without any check that this
    // function has run, so it must come before them.
    Settings& s = settings();
    OM_uint32 major = gssp_mechstr_to_oid(pMinorStatus, "JWT", &s.pOid);
    if (major != QNGSS_S_COMPLETE) {
        // Keeps a failed lookup from leaving a stale or half-set OID for later readers.
        s.pOid = nullptr;
        return major;
    }
    OM_uint32 minor = 0;
    // JWT_init_sec_context refuses to open a new context while this setting is non-zero, since
    // JWT's protection depends on the QOPs the server assigns. The OID found above is the key of
    // the query, so the order of the two steps is fixed.
    major = gssp_inquire_one_mech_property_boolean(&minor, s.pOid, QNGSS_PROP_MECHANISM_IGNORES_QOP,
                                                   &s.fMechanismIgnoresQop);
    if (major != QNGSS_S_COMPLETE) {
        // The minor code of the query is kept, but its major is reduced to a plain failure. The
        // OID stays stored.
        return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                             qngss_OID pMechType, OM_uint32* pMessageContext,
                             qngss_buffer_t pStatusString) {
    // Gives the shared status formatter JWT's texts and the minor codes it should answer with: one
    // for an OID of another mechanism, one for a status that is not JWT's, one for a null buffer
    // and one for lack of memory. All of it is constant, so one static copy serves every call.
    static constexpr qngss::mech::StatusTextAnswers kAnswers{
        .aTexts = kTexts,
        .uSuccess = JWT_MIN_SUCCESS,
        .uOtherMech = JWT_MIN_NOT_JWT_OID,
        .uForeign = JWT_MIN_FOREIGN_STATUS,
        .uNoBuffer = JWT_MIN_NULL_BUFFER,
        .uNoMemory = JWT_MIN_NO_MEMORY,
    };
    // The OID is passed separately because it is known only at run time, after JWT_configure, and
    // so cannot be part of the constant answers.
    return qngss::mech::DisplayStatus(kAnswers, pMinorStatus, StatusValue, StatusType, pMechType,
                                      settings().pOid, pMessageContext, pStatusString);
}

OM_uint32 JWT_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID /*pMechanism*/,
                                     qngss_OID_set* ppNameTypes) {
    if (ppNameTypes == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // JWT adds nothing of its own to the list, hence the empty braces. The helper writes the minor
    // code itself, so on failure only the major is set here.
    if (qngss::mech::MechdataNameTypeSet(pMinorStatus, {}, ppNameTypes) != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet) {
    if (ppMechSet == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *ppMechSet = nullptr;
    // Looked up afresh instead of being read from the settings, so this call does not depend on
    // JWT_configure.
    qngss_OID oid = nullptr;
    // The || stops at the first failure, so a set is built only from an OID that was found. Both
    // helpers write the minor code directly, which is why the failure branch leaves it alone. On
    // success the set holds the JWT OID as its one member.
    if (gssp_mechstr_to_oid(pMinorStatus, "JWT", &oid) != QNGSS_S_COMPLETE ||
        qngss::mech::OidSetOf(pMinorStatus, {oid}, ppMechSet) != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    const OM_uint32 major = QN2_qop_string_to_int(pMinorStatus, pMechOid, pQopString, pQop);
    // Tests for an error, not for anything other than complete: a major with only informational
    // bits counts as success. Done then replaces QN2's minor with JWT's success word and the major
    // with a plain complete.
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus);
}

OM_uint32 JWT_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                qngss_buffer_t pQopString) {
    // The reverse of JWT_qop_string_to_int, with the same treatment of the result. The string
    // buffer is passed straight through to QN2.
    const OM_uint32 major = QN2_qop_int_to_string(pMinorStatus, pMechOid, Qop, pQopString);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus);
}

}  // extern "C"
