// QN2's function table and its one-time configuration.
#include <cstring>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"

using namespace qn2;

extern "C" {

qngss_ftn_table_struct* QN2_init(void) {
    static qngss_ftn_table_struct table;
    std::memset(&table, 0, sizeof table);
    table.gssp_version = QNGSS_FTN_TABLE_VERSION;
    table.ftn_gssp_acquire_cred = QN2_acquire_cred;
    table.ftn_gssp_release_cred = QN2_release_cred;
    table.ftn_gssp_inquire_cred = QN2_inquire_cred;
    table.ftn_gssp_init_sec_context = QN2_init_sec_context;
    table.ftn_gssp_accept_sec_context = QN2_accept_sec_context;
    table.ftn_gssp_delete_sec_context = QN2_delete_sec_context;
    table.ftn_gssp_export_sec_context = QN2_export_sec_context;
    table.ftn_gssp_inquire_context = QN2_inquire_context;
    table.ftn_gssp_context_time = QN2_context_time;
    table.ftn_gssp_wrap_size_limit = QN2_wrap_size_limit;
    table.ftn_gssp_wrap = QN2_wrap;
    table.ftn_gssp_unwrap = QN2_unwrap;
    table.ftn_gssp_get_mic = QN2_get_mic;
    table.ftn_gssp_verify_mic = QN2_verify_mic;
    table.ftn_gssp_inquire_names_for_mech = QN2_inquire_names_for_mech;
    table.ftn_gssp_indicate_mechs = QN2_indicate_mechs;
    table.ftn_gssp_display_status = QN2_display_status;
    table.ftn_gssp_configure = QN2_configure;
    table.ftn_gssp_inquire_properties_for_user = QN2_inquire_properties_for_user;
    table.ftn_gssp_qop_string_to_int = QN2_qop_string_to_int;
    table.ftn_gssp_qop_int_to_string = QN2_qop_int_to_string;
    return &table;
}

// Runs once, under the framework's configuration lock, before any credential
// or context exists.
OM_uint32 QN2_configure(OM_uint32* pMinorStatus, OM_uint32 /*Mode*/, qngss_buffer_t /*pVersion*/,
                        qngss_buffer_t /*pInfo*/) {
    Settings& s = settings();
    OM_uint32 major = LookupOid(pMinorStatus, &s.pQn2Oid);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    const struct {
        OM_uint32 uId;
        OM_uint32* pValue;
    } props[] = {{QN2_PROP_MECHANISM_IGNORES_QOP, &s.fMechanismIgnoresQop},
                 {QN2_PROP_REPLAY_DETECTION, &s.fReplayDetection},
                 {QN2_PROP_OUT_OF_SEQUENCE_DETECTION, &s.fOutOfSequenceDetection}};
    for (const auto& p : props) {
        major = gssp_inquire_one_mech_property_boolean(pMinorStatus, s.pQn2Oid, p.uId, p.pValue);
        if (QNGSS_ERROR(major)) {
            return major;
        }
    }
    return Done(pMinorStatus);
}

}  // extern "C"
