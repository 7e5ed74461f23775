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

namespace {

// Texts of the error words 701-769 by code; NULL: no text.
constexpr const char* kErrorTexts[] = {
    /* 700 */ nullptr,
    /* 701 */ "Failure in GSSP2GSS mechanism operation.",
    /* 702 */ nullptr,
    /* 703 */ "Error while passing an invalid handle.",
    /* 704 */ "Error while checking an input or output token.",
    /* 705 */ "Error while checking a buffer.",
    /* 706 */ "Error while checking an input parameter.",
    /* 707 */ "Error while checking a buffer pointer.",
    /* 708 */ "Error while GSSP2GSS context passed as NULL.",
    /* 709 */ "Error while memory could not be accessed.",
    /* 710 */ "Error while checking the status type.",
    /* 711 */ "Error while failing to allocate memory.",
    /* 712 */ "Error while failing to allocate memory.",
    /* 713 */ "Error while an API is not fully implemented.",
    /* 714 */ "Error while inquiring credential.",
    /* 715 */ "Error while inquiring the security context.",
    /* 716 */ "Error while deleting security context.",
    /* 717 */ "Error while acquiring the security context time.",
    /* 718 */ "Error while acquiring the wrap size limit.",
    /* 719 */ "Error while tring to do wrap.",
    /* 720 */ "Error while tring to do unwrap.",
    /* 721 */ "Error while tring to do get mic.",
    /* 722 */ "Error while tring to do verify mic.",
    /* 723 */ "Error while inquiring properties for user.",
    /* 724 */ "Error while converting an expiry time to a relative time.",
    /* 725 */ "Error while generating the secret key.",
    /* 726 */ "Error while generating the ALG context.",
    /* 727 */ "Error while geting the ALG QOP from the mech OID.",
    /* 728 */ "Error while encrypting the secret key.",
    /* 729 */ "Error while decrypting the secret key.",
    /* 730 */ "Message header/trailer is not proper.",
    /* 731 */ "Failed to send confirmation message to a client.",
    /* 732 */ "Failed to the client whose version is prior to 12.0.",
    /* 733 */ "qngss_inquire_properties_for_user failed for the KRB5 mechanism.",
    /* 734 */ "qngss_inquire_properties_for_user requires a property buffer.",
    /* 735 */ "Failed retrieving authorization information for user.",
    /* 736 */ "Error while decrypting the Logdata.",
    /* 737 */ "Syntax error in the user's principal name (mechdata).",
    /* 738 */ "The user's principal name contains multiple authcid properties.",
    /* 739 */ "The user's principal name contains multiple password properties.",
    /* 740 */ "The user's principal name contains multiple realm properties.",
    /* 741 */ "The user's principal name contains multiple authzid properties.",
    /* 742 */ "The user's principal name contains multiple mech properties.",
    /* 743 */ "The user's principal name contains multiple user properties.",
    /* 744 */ "The user's principal name contains multiple profile properties.",
    /* 745 */ "The user's principal name contains an unknown property.",
    /* 746 */ "The user's GUID could not be read from the directory.",
    /* 747 */ "The user's GUID could not be transformed into an AuditTrailId.",
    /* 748 */ "A profile property must be included in the user's principal name (mechdata).",
    /* 749 */ "A user property must be included in the user's principal name (mechdata).",
    /* 750 */ "The user is not authorized to use the requested profile.",
    /* 751 */ "The user is not authorized to assume the specified Quendral user's identity.",
    /* 752 */ "The directory user is not authorized to access the database.",
    /* 753 */ "The user properties buffer is too small.",
    /* 754 */ "Invalid credential input name type.",
    /* 755 */ "Invalid SPN input name type.",
    /* 756 */ "Non-ASCII character appeared in the input name.",
    /* 757 */ "QNGSS config file: System FQDN is missing.",
    /* 758 */ "QNGSS config file: Canonicalization is missing.",
    /* 759 */ "Error while encrypting the Logdata.",
    /* 760 */ "Error while getting a third party credential.",
    /* 761 */ "Server does not have logdata capabilities.",
    /* 762 */ "An argument was not valid.",
    /* 763 */ "Invalid name encoding.",
    /* 764 */ "The OID passed is neither SSPI or GSS.",
    /* 765 */ "Invalid request is made after context is established.",
    /* 766 */ "Service requested by API is not supported",
    /* 767 */ "Error in the acquired cache entry.",
    /* 768 */ "The credential is not imported.",
    /* 769 */ "The encrypted service password uses a non-FIPS compliant algorithm.",
};
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] ==
              GSSP2GSS_STATUS_CODE_LAST - GSSP2GSS_STATUS_CODE_FIRST + 1);

// Parser status numbers 0-24 to minor words.
constexpr OM_uint32 kMapped[] = {
    0x230002BCu, 0xE30002C8u, 0xE30002C0u, 0xE30002DAu, 0xE30002C1u, 0xE30002D1u, 0xE30002C5u,
    0xE30002C2u, 0xE30002E1u, 0xE30002E2u, 0xE30002E3u, 0xE30002E4u, 0xE30002E5u, 0xE30002E6u,
    0xE30002E7u, 0xE30002E8u, 0xE30002E9u, 0xE30002EAu, 0xE30002EBu, 0xE30002F0u, 0xE30002ECu,
    0xE30002EEu, 0xE30002EDu, 0xE30002EFu, 0xE30002F1u,
};

// The system library's display_status (entry 35), or none.
OM_uint32 SystemDisplayStatus(OM_uint32* pMinor, OM_uint32 StatusValue, int StatusType,
                              qngss_OID pMechType, OM_uint32* pMessageContext,
                              qngss_buffer_t pStatusString) {
    qngss_buffer_desc system{0, nullptr};
    const OM_uint32 major = sys().ftn_gssp_display_status(pMinor, StatusValue, StatusType,
                                                          pMechType, pMessageContext, &system);
    // Copy into our own allocation: the framework releases it with free.
    if (!QNGSS_ERROR(major) && system.value != nullptr) {
        const qngss_buffer_desc text{system.length, system.value};
        if (QNGSS_ERROR(gssp_duplicate_buffer(nullptr, &text, pStatusString))) {
            ReleaseSystemBuffer(system);
            return QNGSS_S_FAILURE;
        }
    }
    ReleaseSystemBuffer(system);
    return major;
}

// One user-property record {id, block length, text length, text, zeros}.
void AppendRecord(std::vector<unsigned char>& out, std::uint16_t id, const std::string& text) {
    const std::size_t block = (text.size() + 7 + 3) & ~static_cast<std::size_t>(3);
    const std::size_t at = out.size();
    out.resize(at + block, 0);
    const auto put16 = [&](std::size_t off, std::uint16_t v) {
        std::memcpy(out.data() + at + off, &v, sizeof v);
    };
    put16(0, id);
    put16(2, static_cast<std::uint16_t>(block));
    put16(4, static_cast<std::uint16_t>(text.size()));
    std::memcpy(out.data() + at + 6, text.data(), text.size());
}

}  // namespace

extern "C" {

const char* gssperrtostr(OM_uint32 StatusValue) {
    if (StatusValue == GSSP2GSS_MIN_SUCCESS) {
        return "Successful.";
    }
    if (StatusValue == GSSP2GSS_MIN_CONTINUE) {
        return "Successful and continuing for the server response.";
    }
    if ((StatusValue & 0xFFFF0000u) != 0xE3000000u) {
        return "?";
    }
    const OM_uint32 code = StatusValue & 0xFFFFu;
    if (code < GSSP2GSS_STATUS_CODE_FIRST || code > GSSP2GSS_STATUS_CODE_LAST) {
        return "?";
    }
    const char* text = kErrorTexts[code - GSSP2GSS_STATUS_CODE_FIRST];
    return text != nullptr ? text : "?";
}

OM_uint32 GSSP2GSS_INT_mapper_func(int status) {
    if (status >= 0 && static_cast<std::size_t>(status) < sizeof kMapped / sizeof kMapped[0]) {
        return kMapped[status];
    }
    return static_cast<OM_uint32>(status);
}

gssp2gss_mapper_f GSSP2GSS_INT_mapper = GSSP2GSS_INT_mapper_func;

OM_uint32 gssp2gss_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                                  qngss_OID pMechType, OM_uint32* pMessageContext,
                                  qngss_buffer_t pStatusString) {
    return gssp_dual_mech_display_status(
        pMinorStatus, StatusValue, StatusType, pMechType, pMessageContext, pStatusString,
        sys().ftn_gssp_display_status != nullptr ? SystemDisplayStatus : nullptr,
        "krb5:", gssperrtostr(StatusValue));
}

OM_uint32 gssp2gss_inquire_properties_for_user(OM_uint32* pMinorStatus,
                                               qngss_ctx_id_t pContextHandle,
                                               qngss_buffer_t pBuffer) {
    if (pContextHandle == nullptr) {
        return Fail(pMinorStatus, GSSP2GSS_MIN_PROPERTIES_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    if (pBuffer == nullptr) {
        return Fail(pMinorStatus, GSSP2GSS_MIN_PROPERTIES_BUFFER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    pBuffer->value = nullptr;
    pBuffer->length = 0;
    auto* ctx = static_cast<Gssp2gssCtx*>(pContextHandle);
    if (ctx->ContextAddOn.CompletionStatusFlag != CTX_SETUP_COMPLETE) {
        return Done(pMinorStatus);
    }
    qngss_OID oid = nullptr;
    OM_uint32 major = gssp_mechstr_to_oid(pMinorStatus, "KRB5", &oid);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    const unsigned char authenticated = 1;
    if (ctx->ContextAddOn.UserProperties.length != 0) {
        qngss_buffer_desc copy{0, nullptr};
        if (QNGSS_ERROR(gssp_duplicate_buffer(nullptr, &ctx->ContextAddOn.UserProperties, &copy))) {
            return Fail(pMinorStatus, GSSP2GSS_MIN_ALLOCATION, QNGSS_S_FAILURE);
        }
        major = qnat_fill_mechinfo_f(GSSP2GSS_INT_mapper, pMinorStatus, &copy, pBuffer,
                                     &authenticated, oid);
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
    major = source != nullptr ? sys().ftn_gssp_display_name(pMinorStatus, source, &text, nullptr)
                              : QNGSS_S_BAD_NAME;
    std::string principal;
    if (!QNGSS_ERROR(major) && text.value != nullptr) {
        principal.assign(static_cast<const char*>(text.value), text.length);
        OPENSSL_cleanse(text.value, text.length);
    }
    ReleaseSystemBuffer(text);
    if (source != nullptr && sys().ftn_gssp_release_name != nullptr) {
        OM_uint32 ignored = 0;
        sys().ftn_gssp_release_name(&ignored, &source);
    }
    if (principal.empty()) {
        return Fail(pMinorStatus, GSSP2GSS_MIN_PROPERTIES_FAILED, QNGSS_S_BAD_NAME);
    }
    // user@realm; "user\@x@realm" keeps an escaped "@" in the user part.
    std::string user;
    std::string realm;
    if (principal[0] == '@') {
        realm = principal.substr(1);
    } else {
        const std::size_t at = principal.find('@', 1);
        if (at == std::string::npos) {
            user = principal;
        } else if (at == principal.size() - 1) {
            user = principal.substr(0, at);
        } else if (at >= 2 && principal[at - 1] == '\\' && principal[at - 2] != '\\') {
            user = principal.substr(0, at - 1);
            const std::size_t next = principal.find('@', at + 1);
            if (next != std::string::npos) {
                realm = principal.substr(next + 1);
            }
        } else {
            user = principal.substr(0, at);
            realm = principal.substr(at + 1);
        }
    }
    std::vector<unsigned char> records;
    AppendRecord(records, QNGSS_DATA_USERNAME_UTF8, user);
    AppendRecord(records, QNGSS_DATA_DOMAIN_UTF8, realm);
    qngss_buffer_desc base{records.size(), records.data()};
    major = qnat_fill_mechinfo_f(GSSP2GSS_INT_mapper, pMinorStatus, &base, pBuffer, &authenticated,
                                 oid);
    OPENSSL_cleanse(records.data(), records.size());
    OPENSSL_cleanse(principal.data(), principal.size());
    return major;
}

qngss_ftn_table_struct* gssp2gss_init(void) {
    static qngss_ftn_table_struct table;
    std::memset(&table, 0, sizeof table);
    table.gssp_version = QNGSS_FTN_TABLE_VERSION;
    table.ftn_gssp_acquire_cred = gssp2gss_acquire_cred;
    table.ftn_gssp_release_cred = gssp2gss_release_cred;
    table.ftn_gssp_inquire_cred = gssp2gss_inquire_cred;
    table.ftn_gssp_export_cred = gssp2gss_export_cred;
    table.ftn_gssp_import_cred = gssp2gss_import_cred;
    table.ftn_gssp_store_cred = gssp2gss_store_cred;
    table.ftn_gssp_store_cred_into = gssp2gss_store_cred_into;
    table.ftn_gssp_ccache_name_by_mech = gssp2gss_ccache_name_by_mech;
    table.ftn_gssp_init_sec_context = gssp2gss_init_sec_context;
    table.ftn_gssp_delete_sec_context = gssp2gss_delete_sec_context;
    table.ftn_gssp_export_sec_context = gssp2gss_export_sec_context;
    table.ftn_gssp_inquire_context = gssp2gss_inquire_context;
    table.ftn_gssp_context_time = gssp2gss_context_time;
    table.ftn_gssp_wrap_size_limit = gssp2gss_wrap_size_limit;
    table.ftn_gssp_wrap = gssp2gss_wrap;
    table.ftn_gssp_unwrap = gssp2gss_unwrap;
    table.ftn_gssp_get_mic = gssp2gss_get_mic;
    table.ftn_gssp_verify_mic = gssp2gss_verify_mic;
    table.ftn_gssp_compare_name = gssp2gss_compare_name;
    table.ftn_gssp_release_name = gssp2gss_release_name;
    table.ftn_gssp_export_name = gssp2gss_export_name;
    table.ftn_gssp_inquire_names_for_mech = gssp2gss_inquire_names_for_mech;
    table.ftn_gssp_inquire_mechs_for_name = gssp2gss_inquire_mechs_for_name;
    table.ftn_gssp_display_name = gssp2gss_display_name;
    table.ftn_gssp_canonicalize_name = gssp2gss_canonicalize_name;
    table.ftn_gssp_duplicate_name = gssp2gss_duplicate_name;
    table.ftn_gssp_release_buffer = gssp2gss_release_buffer;
    table.ftn_gssp_indicate_mechs = gssp2gss_indicate_mechs;
    table.ftn_gssp_display_status = gssp2gss_display_status;
    table.ftn_gssp_add_oid_set_member = gssp2gss_add_oid_set_member;
    table.ftn_gssp_release_oid_set = gssp2gss_release_oid_set;
    table.ftn_gssp_create_empty_oid_set = gssp2gss_create_empty_oid_set;
    table.ftn_gssp_test_oid_set_member = gssp2gss_test_oid_set_member;
    table.ftn_gssp_configure = gssp2gss_configure;
    table.ftn_gssp_inquire_properties_for_user = gssp2gss_inquire_properties_for_user;
    table.ftn_gssp_inquire_imported_cred = gssp2gss_inquire_imported_cred;
    table.ftn_gssp_qop_string_to_int = gssp2gss_qop_string_to_int;
    table.ftn_gssp_qop_int_to_string = gssp2gss_qop_int_to_string;
    return &table;
}

}  // extern "C"
