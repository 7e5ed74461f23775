// User properties of a negotiation context: the selected mechanism's own
// records once the negotiation completed, the policy flag in the
// authentication record, and the negotiation log as the record of id 20.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gssp2qnnego/nego_internal.h"
#include "qngss/gsspapi.h"

using namespace qnnego;

namespace {

// Builds a context's user properties as a run of records, each starting with a 16-bit id and a
// 16-bit total length. The entry point fetches the selected mechanism's records once the
// negotiation is completed, and FillQnnegoInfo then adds the policy flag and the text from
// GetNegLog. A completed context keeps the result in m_UserProperties and answers later calls from
// there; before completion the records are rebuilt on each call.
constexpr std::uint16_t kDataAttributes = 8;
constexpr std::size_t kAttributesRecord = 16;
// Two bytes each for id, record length and text length, plus one zero byte after the text.
constexpr std::size_t kRecordOverhead = 7;
// The largest multiple of four that a 16-bit length can hold.
constexpr std::size_t kMaxRecord = 0xFFFC;

// Copies bytes in the machine's own order, which also works at unaligned offsets. The caller must
// have sized the vector to cover at + 2.
void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    std::memcpy(out.data() + at, &v, sizeof v);
}
std::uint16_t GetU16(const std::uint8_t* p) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Appends the policy flag and the log records to the mechanism's records.
void FillQnnegoInfo(std::vector<std::uint8_t>& props, std::uint8_t policy,
                    const qngss_buffer_desc& log) {
    bool haveAttributes = false;
    // pos cannot pass the end, because a record longer than the remaining bytes stops the walk;
    // the subtraction therefore never wraps.
    for (std::size_t pos = 0; props.size() - pos >= 4;) {
        const std::uint16_t id = GetU16(props.data() + pos);
        const std::uint16_t len = GetU16(props.data() + pos + 2);
        // A length below 4 could not cover its own header, and a length of 0 would keep the loop
        // in place forever.
        if (len < 4 || len > props.size() - pos)
            break;
        // The flag sits at offset 8, so a record needs at least 9 bytes to be updated in place.
        if (id == kDataAttributes && len >= 9) {
            PutU16(props, pos + 4, 2);
            props[pos + 8] = policy;
            haveAttributes = true;
        }
        pos += len;
    }
    // Also the path for an unfinished negotiation, where props starts empty: a 16-byte record is
    // appended whose unset bytes stay zero.
    if (!haveAttributes) {
        const std::size_t at = props.size();
        props.resize(at + kAttributesRecord, 0);
        PutU16(props, at, kDataAttributes);
        PutU16(props, at + 2, kAttributesRecord);
        PutU16(props, at + 4, 2);
        props[at + 8] = policy;
    }
    if (log.value == nullptr || log.length == 0)
        return;
    // A record's length is 16 bits: a longer log keeps its beginning.
    const std::size_t text = std::min(log.length, kMaxRecord - kRecordOverhead);
    // Rounds up to a multiple of four: 10 bytes of text need 17 and take 20. The longest text,
    // 65525 bytes, gives exactly 65532 and so still fits the 16-bit length.
    const std::size_t block = (text + kRecordOverhead + 3) & ~std::size_t{3};
    const std::size_t at = props.size();
    // The zero fill supplies both the terminator and the padding. It may move the storage, so
    // positions are kept as offsets, not pointers.
    props.resize(at + block, 0);
    PutU16(props, at, QNNEGO_DATA_NEGLOG);
    PutU16(props, at + 2, static_cast<std::uint16_t>(block));
    PutU16(props, at + 4, static_cast<std::uint16_t>(text));
    std::memcpy(props.data() + at + 6, log.value, text);
}

OM_uint32 CopyOut(OM_uint32* pMinor, const std::uint8_t* p, std::size_t n, qngss_buffer_t pOut) {
    // Empty input succeeds without touching pOut, so the caller must have cleared it beforehand.
    if (n == 0)
        return Done(pMinor);
    auto* copy = static_cast<std::uint8_t*>(std::malloc(n));
    if (copy == nullptr)
        return Answer(pMinor, kMinorListGrow, QNGSS_S_FAILURE);
    std::memcpy(copy, p, n);
    pOut->value = copy;
    pOut->length = n;
    return Done(pMinor);
}

}  // namespace

extern "C" OM_uint32 QNNEGO_inquire_properties_for_user(OM_uint32* pMinorStatus,
                                                        qngss_ctx_id_t pContextHandle,
                                                        qngss_buffer_t pUserPropBuffer) {
    if (pContextHandle == nullptr)
        return Answer(pMinorStatus, kMinorInaccessible,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    if (pUserPropBuffer == nullptr)
        return Answer(pMinorStatus, kMinorInaccessible,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    pUserPropBuffer->length = 0;
    pUserPropBuffer->value = nullptr;
    auto* sc = static_cast<QnnegoSecCtx*>(pContextHandle);
    const NegContext& ctx = sc->m_negCtx;
    const bool completed = ctx.m_nNegState == kNegCompleted;
    // Once stored, the properties are fixed: log records added after that first successful build
    // do not appear in later answers.
    if (completed && sc->m_UserProperties.value != nullptr) {
        return CopyOut(pMinorStatus, static_cast<const std::uint8_t*>(sc->m_UserProperties.value),
                       sc->m_UserProperties.length, pUserPropBuffer);
    }
    std::vector<std::uint8_t> props;
    std::uint8_t policy = 0;
    if (completed) {
        // Relies on a completed negotiation having set m_nSelectedMechListIndex to a valid entry;
        // the initial -1 would index far outside the list.
        const MechSlot& slot = ctx.m_aSlot[static_cast<std::size_t>(ctx.m_nSelectedMechListIndex)];
        const MechInfo_t* mi = MechOf(slot);
        // A mechanism without this operation is no error; the result then holds just the policy
        // and log records.
        if (mi != nullptr && mi->MechFtnTable.ftn_gssp_inquire_properties_for_user != nullptr) {
            qngss_buffer_desc own{0, nullptr};
            const OM_uint32 major = mi->MechFtnTable.ftn_gssp_inquire_properties_for_user(
                pMinorStatus, slot.m_pContext, &own);
            // The mechanism's major status is passed on unchanged, along with the minor it was
            // given pMinorStatus to write.
            if (QNGSS_ERROR(major)) {
                gssp_release_buffer(nullptr, &own);
                return major;
            }
            const auto* p = static_cast<const std::uint8_t*>(own.value);
            if (p != nullptr)
                props.assign(p, p + own.length);
            gssp_release_secure_buffer(nullptr, &own);
        }
        policy = static_cast<std::uint8_t>(ctx.m_nPolicyApplied);
    }
    qngss_buffer_desc log{0, nullptr};
    // The log is required: a context whose log was never started fails here, and the caller's
    // buffer stays empty.
    OM_uint32 major = GetNegLog(pMinorStatus, &ctx, 0, &log);
    if (major != QNGSS_S_COMPLETE)
        return major;
    try {
        FillQnnegoInfo(props, policy, log);
    } catch (const std::bad_alloc&) {
        gssp_release_buffer(nullptr, &log);
        return Answer(pMinorStatus, kMinorListGrow, QNGSS_S_FAILURE);
    }
    gssp_release_buffer(nullptr, &log);
    // Stored only after completion, since until then the state and the log may still change.
    if (completed) {
        major = CopyOut(pMinorStatus, props.data(), props.size(), &sc->m_UserProperties);
        if (major != QNGSS_S_COMPLETE)
            return major;
    }
    // The caller receives a separate copy and can release it without affecting the one held by the
    // context.
    return CopyOut(pMinorStatus, props.data(), props.size(), pUserPropBuffer);
}
