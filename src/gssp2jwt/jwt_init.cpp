// JWT's function table, its one-time configuration, status texts, the status
// mapper and the small services (names, mechanisms, QOPs, stubs).
#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt_internal.h"
#include "qnat/qnat.h"
#include "qngss/gsspapi.h"

using namespace jwt;

namespace {

struct StatusText {
    OM_uint32 uMinor;
    const char* pszText;
};

constexpr StatusText kTexts[] = {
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

constexpr struct {
    OM_uint32 uQn2;
    OM_uint32 uJwt;
} kFromQn2[] = {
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

constexpr OM_uint32 kPropMechanismIgnoresQop = 111u;

}  // namespace

namespace jwt {

Settings& settings() {
    static Settings s;
    return s;
}

OM_uint32 FromQn2Minor(OM_uint32 minor) {
    for (const auto& m : kFromQn2) {
        if (m.uQn2 == minor) {
            return m.uJwt;
        }
    }
    return minor;
}

}  // namespace jwt

extern "C" {

OM_uint32 JWT_INT_mapper_func(int status) {
    switch (status) {
        case 0:
            return JWT_MIN_SUCCESS;
        case 1:
            return JWT_MIN_NO_MEMORY;
        case 2:
            return JWT_MIN_UNEXPECTED_TOKEN;
        case 3:
            return JWT_MIN_BAD_HEADER;
        case 4:
            return JWT_MIN_NULL_BUFFER;
        case 6:
            return JWT_MIN_INACCESSIBLE;
        case 16:
            return 0xE3000470u;
        case 26:
            return 0xE300046Fu;
        default:
            return static_cast<OM_uint32>(status);
    }
}

jwt_mapper_f JWT_INT_mapper = JWT_INT_mapper_func;

const char* jwterrtostr(OM_uint32 code) {
    for (const StatusText& t : kTexts) {
        if (t.uMinor == code) {
            return t.pszText;
        }
    }
    return "?";
}

OM_uint32 JWT_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t*, qngss_cred_id_t,
                                 qngss_buffer_t, qngss_channel_bindings_t, qngss_name_t*,
                                 qngss_OID*, qngss_buffer_t, OM_uint32*, OM_uint32*,
                                 qngss_cred_id_t*) {
    return Fail(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED, QNGSS_S_UNAVAILABLE);
}

OM_uint32 JWT_export_cred(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_buffer_t) {
    return Fail(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED, QNGSS_S_UNAVAILABLE);
}

OM_uint32 JWT_import_cred(OM_uint32* pMinorStatus, qngss_buffer_t, qngss_cred_id_t*, qngss_OID*) {
    return Fail(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED, QNGSS_S_UNAVAILABLE);
}

OM_uint32 JWT_inquire_imported_cred(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_buffer_t,
                                    qngss_OID*, qngss_buffer_t, OM_uint32*) {
    return Fail(pMinorStatus, JWT_MIN_NOT_IMPLEMENTED, QNGSS_S_UNAVAILABLE);
}

qngss_ftn_table_struct* JWT_init(void) {
    static qngss_ftn_table_struct table;
    std::memset(&table, 0, sizeof table);
    table.gssp_version = QNGSS_FTN_TABLE_VERSION;
    table.ftn_gssp_acquire_cred = JWT_acquire_cred;
    table.ftn_gssp_release_cred = JWT_release_cred;
    table.ftn_gssp_inquire_cred = JWT_inquire_cred;
    table.ftn_gssp_export_cred = JWT_export_cred;
    table.ftn_gssp_import_cred = JWT_import_cred;
    table.ftn_gssp_init_sec_context = JWT_init_sec_context;
    table.ftn_gssp_accept_sec_context = JWT_accept_sec_context;
    table.ftn_gssp_delete_sec_context = JWT_delete_sec_context;
    table.ftn_gssp_inquire_context = JWT_inquire_context;
    table.ftn_gssp_context_time = JWT_context_time;
    table.ftn_gssp_wrap_size_limit = JWT_wrap_size_limit;
    table.ftn_gssp_wrap = JWT_wrap;
    table.ftn_gssp_unwrap = JWT_unwrap;
    table.ftn_gssp_get_mic = JWT_get_mic;
    table.ftn_gssp_verify_mic = JWT_verify_mic;
    table.ftn_gssp_inquire_names_for_mech = JWT_inquire_names_for_mech;
    table.ftn_gssp_indicate_mechs = JWT_indicate_mechs;
    table.ftn_gssp_display_status = JWT_display_status;
    table.ftn_gssp_configure = JWT_configure;
    table.ftn_gssp_inquire_properties_for_user = JWT_inquire_properties_for_user;
    table.ftn_gssp_inquire_imported_cred = JWT_inquire_imported_cred;
    table.ftn_gssp_qop_string_to_int = JWT_qop_string_to_int;
    table.ftn_gssp_qop_int_to_string = JWT_qop_int_to_string;
    return &table;
}

OM_uint32 JWT_configure(OM_uint32* pMinorStatus, OM_uint32 /*Mode*/, qngss_buffer_t /*pVersion*/,
                        qngss_buffer_t /*pInfo*/) {
    Settings& s = settings();
    OM_uint32 major = gssp_mechstr_to_oid(pMinorStatus, "JWT", &s.pOid);
    if (major != QNGSS_S_COMPLETE) {
        s.pOid = nullptr;
        return major;
    }
    OM_uint32 minor = 0;
    major = gssp_inquire_one_mech_property_boolean(&minor, s.pOid, kPropMechanismIgnoresQop,
                                                   &s.fMechanismIgnoresQop);
    if (major != QNGSS_S_COMPLETE) {
        return Fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                             qngss_OID pMechType, OM_uint32* pMessageContext,
                             qngss_buffer_t pStatusString) {
    const qngss_OID oid = settings().pOid;
    if (pMechType != nullptr && oid != nullptr &&
        (pMechType->length != oid->length ||
         (oid->length != 0 &&
          (pMechType->elements == nullptr ||
           std::memcmp(pMechType->elements, oid->elements, oid->length) != 0)))) {
        return Fail(pMinorStatus, JWT_MIN_NOT_JWT_OID, QNGSS_S_BAD_MECH);
    }
    if (StatusType != QNGSS_C_MECH_CODE) {
        return Fail(pMinorStatus, JWT_MIN_NOT_JWT_OID, QNGSS_S_BAD_STATUS);
    }
    if (pStatusString == nullptr) {
        return Fail(pMinorStatus, JWT_MIN_NULL_BUFFER, QNGSS_S_FAILURE);
    }
    const char* text = jwterrtostr(StatusValue);
    if (std::strcmp(text, "?") == 0) {
        return Fail(pMinorStatus, JWT_MIN_FOREIGN_STATUS, QNGSS_S_BAD_STATUS);
    }
    if (!qn2::CopyStatusText(text, pStatusString)) {
        return Fail(pMinorStatus, JWT_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    if (pMessageContext != nullptr) {
        *pMessageContext = 0;
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID /*pMechanism*/,
                                     qngss_OID_set* ppNameTypes) {
    if (ppNameTypes == nullptr) {
        return Fail(pMinorStatus, JWT_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    OM_uint32 major = gssp_create_empty_oid_set(pMinorStatus, ppNameTypes);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    const qngss_OID types[] = {GSS_C_NT_QNAT_MECHDATA_ISO8859_1, GSS_C_NT_QNAT_MECHDATA_UTF8,
                               GSS_C_NT_QNAT_MECHDATA_UTF16, GSS_C_NT_QNAT_MECHDATA_UTF32,
                               GSS_C_NT_QNAT_MECHDATA_EBCDIC};
    for (qngss_OID t : types) {
        major = gssp_add_oid_set_member(pMinorStatus, t, ppNameTypes);
        if (major != QNGSS_S_COMPLETE) {
            OM_uint32 ignored = 0;
            gssp_release_oid_set(&ignored, ppNameTypes);
            return QNGSS_S_FAILURE;
        }
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet) {
    if (ppMechSet == nullptr) {
        return Fail(pMinorStatus, JWT_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *ppMechSet = nullptr;
    qngss_OID oid = nullptr;
    if (gssp_mechstr_to_oid(pMinorStatus, "JWT", &oid) != QNGSS_S_COMPLETE ||
        qn2::OidSetOfOne(pMinorStatus, oid, ppMechSet) != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    const OM_uint32 major = QN2_qop_string_to_int(pMinorStatus, pMechOid, pQopString, pQop);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus);
}

OM_uint32 JWT_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                qngss_buffer_t pQopString) {
    const OM_uint32 major = QN2_qop_int_to_string(pMinorStatus, pMechOid, Qop, pQopString);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus);
}

}  // extern "C"
