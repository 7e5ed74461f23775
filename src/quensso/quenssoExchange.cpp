// One step of the logon token exchange (gss_call): the context step, and on a failed step the
// mechanism's text for its minor status and the negotiation log, written to the DEBUG log.
#include <cstdlib>
#include <cstring>

#include "qngss/qngss_status_text.h"
#include "quensso/quenssoInternal.h"

namespace quensso {

namespace {

// The negotiation log among a context's user properties.
constexpr std::uint16_t kUserPropNegotiationLog = 20;

// A text record comes typed {type u32 = 2, length u16, text} or, as the negotiation mechanism
// writes it, untyped {length u16, text}; both after the id and the record length.
constexpr std::size_t kTypeAt = 4;
constexpr std::size_t kTypedTextLengthAt = 8;
constexpr std::size_t kTypedTextAt = 10;
constexpr std::size_t kUntypedTextLengthAt = 4;
constexpr std::size_t kUntypedTextAt = 6;

// The text of a record: where it starts and how long it is; an empty span when the record holds
// no text that fits it.
std::span<const std::uint8_t> recordText(std::span<const std::uint8_t> abyRecord) {
    const std::uint32_t uType = readHost32(abyRecord.data() + kTypeAt);
    const std::uint16_t uTypedLength = readHost16(abyRecord.data() + kTypedTextLengthAt);
    if (uType == QNGSS_DATA_TYPE_STRING && kTypedTextAt + uTypedLength <= abyRecord.size()) {
        return abyRecord.subspan(kTypedTextAt, uTypedLength);
    }
    const std::uint16_t uUntypedLength = readHost16(abyRecord.data() + kUntypedTextLengthAt);
    if (kUntypedTextAt + uUntypedLength <= abyRecord.size()) {
        return abyRecord.subspan(kUntypedTextAt, uUntypedLength);
    }
    return {};
}

// The negotiation log among a failed (or renegotiated) context's user properties, written to
// the DEBUG log.
void logNegotiationLog(security_struct* pState, OM_uint32 uLogMask) {
    if (pState->context_hdl == nullptr) {
        return;
    }
    qngss_buffer_desc records{0, nullptr};
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor =
        qngss_inquire_properties_for_user(&uMinor, pState->context_hdl, &records);
    if (QNGSS_ERROR(uMajor)) {
        QUENSSO_DEBUG(uLogMask,
                      "qngss_inquire_properties_for_user() error: maj_stat=0x%X, min_stat=0x%X",
                      uMajor, uMinor);
    }
    user_properties_struct properties{};
    if (!QNGSS_ERROR(uMajor) && records.value != nullptr) {
        forEachPropertyRecord(
            {static_cast<const std::uint8_t*>(records.value), records.length},
            [&](std::uint16_t uId, std::span<const std::uint8_t> abyRecord) {
                const std::span<const std::uint8_t> abyText = recordText(abyRecord);
                if (uId != kUserPropNegotiationLog || abyText.data() == nullptr ||
                    properties.qngss_QNNEGOLOG.value != nullptr) {
                    return;
                }
                void* pCopy = std::malloc(abyText.empty() ? 1 : abyText.size());
                if (pCopy == nullptr) {
                    return;
                }
                std::memcpy(pCopy, abyText.data(), abyText.size());
                properties.qngss_QNNEGOLOG = qngss_buffer_desc{abyText.size(), pCopy};
                QUENSSO_DEBUG(uLogMask, "gss_call() QNNEGOLOG: [%.*s]",
                              static_cast<int>(abyText.size()), static_cast<const char*>(pCopy));
            });
    }
    // user_properties_cleanup
    for (qngss_buffer_desc* pField :
         {&properties.qngss_UserName, &properties.qngss_Domain, &properties.qngss_AuthUserString,
          &properties.qngss_AuditTrailId, &properties.qngss_MechData, &properties.qngss_Role,
          &properties.qngss_Profile, &properties.qngss_QNNEGOLOG}) {
        releaseBuffer(*pField);
    }
    if (records.value != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_buffer(&uIgnored, &records);
    }
}

// The text the mechanism gives for the minor status of a failed step.
void logStatusText(security_struct* pState, OM_uint32 uLogMask) {
    if (!hasDebugLog(uLogMask)) {
        return;
    }
    qngss_buffer_desc text{0, nullptr};
    OM_uint32 uMinor = 0;
    OM_uint32 uMessageContext = 0;
    if (qngss_display_status(&uMinor, pState->min_stat, QNGSS_C_MECH_CODE, pState->desired_mech,
                             &uMessageContext, &text) == 0 &&
        text.value != nullptr) {
        QUENSSO_DEBUG(uLogMask, "qngss_init_sec_context() min_stat text: [%.*s]",
                      static_cast<int>(text.length), static_cast<const char*>(text.value));
    }
    OM_uint32 uIgnored = 0;
    qngss_release_buffer(&uIgnored, &text);
}

// A completed step: the properties of the mechanism actually used replace those of the chosen
// one, and the status of reading them is the step's result; a negotiation that settled on
// another mechanism logs why.
OM_uint32 takeActualMech(security_struct* pState, OM_uint32 uLogMask) {
    OM_uint32 uMinor = 0;
    printOid(uLogMask, "gss_call actual_mech", pState->actual_mech);
    int nDiffer = 0;
    if (pState->actual_mech != nullptr && pState->desired_mech != nullptr &&
        gssp_compare_oids(&uMinor, pState->actual_mech, pState->desired_mech, &nDiffer) == 0 &&
        nDiffer != 0) {
        logNegotiationLog(pState, uLogMask);
    }
    const OM_uint32 uMajor =
        get_mech_properties(uLogMask, &uMinor, pState->actual_mech, &pState->mech_properties);
    if (QNGSS_ERROR(uMajor)) {
        pState->min_stat = uMinor;
    }
    QUENSSO_DEBUG(uLogMask, "gss_call GenerateCredentialFromLogon = %d",
                  static_cast<int>(pState->mech_properties.generate_cred_from_logon));
    return uMajor;
}

}  // namespace

OM_uint32 exchangeStep(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                       qngss_buffer_t pInputToken, qngss_buffer_t pOutputToken) {
    printOid(uLogMask, "gss_call desired_mech", pState->desired_mech);
    qngss_buffer_desc noInput{0, nullptr};
    QUENSSO_TRACE(uLogMask, "> calling qngss_init_sec_context");
    OM_uint32 uMajor = qngss_init_sec_context(
        &pState->min_stat, pState->cred_hdl, &pState->context_hdl, pState->target_name,
        pState->desired_mech, pState->mech_properties.desired_services,
        pState->mech_properties.desired_ctx_time, nullptr,
        pInputToken != nullptr ? pInputToken : &noInput, &pState->actual_mech, pOutputToken,
        &pState->actual_services, &pState->actual_ctx_time);
    QUENSSO_TRACE(uLogMask, "< completed qngss_init_sec_context maj_stat=%d (0x%X)",
                  static_cast<int>(uMajor), uMajor);
    if (QNGSS_ERROR(uMajor)) {
        QUENSSO_DEBUG(uLogMask,
                      "qngss_init_sec_context() error: maj_stat=0x%X, min_stat=0x%X, "
                      "context_hdl=%p",
                      uMajor, pState->min_stat, pState->context_hdl);
        logStatusText(pState, uLogMask);
        logNegotiationLog(pState, uLogMask);
    } else if ((uMajor & QNGSS_S_CONTINUE_NEEDED) == 0u) {
        uMajor = takeActualMech(pState, uLogMask);
    }
    *puMinor = pState->min_stat;
    return uMajor;
}

}  // namespace quensso
