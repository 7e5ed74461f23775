// QN2's function table and its one-time configuration.
#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"

using namespace qn2;

QNGSS_DEFINE_INIT(QN2_OPERATIONS, QN2)

extern "C" {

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
