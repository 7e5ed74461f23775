// The context-level steps of the negotiation tokens: writing the next token
// from a negotiation context (or nothing once the peer has finished), and
// reading the peer's token into it, merging each of its mechanism records
// into the local list.
#include <cstdlib>
#include <cstring>
#include <new>

#include "gssp2qnnego/nego_internal.h"

namespace qnnego {

// Records one outcome in a mechanism's record. Both range checks run before the first assignment,
// so a refused state or reason leaves the record as it was. The bounds are inclusive and rest on
// the numeric order of the constants: a new state or reason is accepted here if its value lies
// between the two named ones.
OM_uint32 NegMechStateChange(OM_uint32* pMinor, NegMech& mech, std::int32_t state,
                             std::int32_t reason, OM_uint32 major, OM_uint32 minor,
                             const std::string* pText) {
    if (state < kMechAvailable || state > kMechRejected)
        return Answer(pMinor, kMinorBadStateChange, QNGSS_S_FAILURE);
    if (reason < kReasonAvailable || reason > kReasonAuthzRequired)
        return Answer(pMinor, kMinorBadReason, QNGSS_S_FAILURE);
    mech.m_nMechState = state;
    mech.m_nMechReason = reason;
    mech.m_uGssMajorStatus = major;
    mech.m_uGssMinorStatus = minor;
    // A null pText keeps the text of an earlier change, while an empty string clears it. The bytes
    // are copied without a terminating zero.
    if (pText != nullptr)
        mech.m_abyGssMinorStatusText.assign(pText->begin(), pText->end());
    // Set even when the new state equals the old one: the flag says that an outcome was recorded,
    // not that the value differs.
    mech.m_bMechStateChanged = true;
    return Done(pMinor);
}

namespace {

std::expected<Bytes, std::uint32_t> WriteInit(NegContext& ctx) {
    if (!ctx.m_bInitiator || ctx.m_uTokenNum != 0)
        return std::unexpected(kMinorInitNotFirst);
    // The context's fields are copied rather than moved, so the context still holds them after the
    // token is written. The mechanism records go to the encoder directly from the list.
    NegTokenInit t;
    t.m_nNegState = ctx.m_nNegState;
    t.m_abyAuthenticationId = ctx.m_abyAuthenticationId;
    t.m_nIsSso = ctx.m_bSso ? 1 : 0;
    t.m_abyUserName = ctx.m_abyUserName;
    t.m_abyProfileName = ctx.m_abyProfileName;
    return EncodeNegTokenInit(ctx.m_aMech, t);
}

std::expected<Bytes, std::uint32_t> WriteResp(NegContext& ctx) {
    // Stays empty unless the negotiation is completed, so the encoder gets a selected OID in that
    // state alone.
    Bytes selected;
    if (ctx.m_nNegState == kNegCompleted) {
        const int i = ctx.m_nSelectedMechListIndex;
        // The sign is tested before the cast, which would turn -1 into a huge unsigned index. An
        // entry without an OID is refused as well, because the reading side finds the selected
        // mechanism by its OID and not by its position.
        if (i < 0 || static_cast<std::size_t>(i) >= ctx.m_aMech.size() ||
            ctx.m_aMech[static_cast<std::size_t>(i)].m_abyMechOid.empty())
            return std::unexpected(kMinorInvalidInput);
        selected = ctx.m_aMech[static_cast<std::size_t>(i)].m_abyMechOid;
    }
    return EncodeNegTokenResp(ctx.m_aMech, ctx.m_nNegState, selected, ctx.m_nPolicyApplied);
}

// Merges one peer record into the list, with the log lines of each outcome.
OM_uint32 MergeNegMech(OM_uint32* pMinor, NegContext& ctx, NegMech peer) {
    // The index found here addresses both m_aMech and m_aSlot. The two run in parallel, so any
    // change to this function has to keep them equally long and in the same order.
    const auto known = FindSelectedEntry(ctx.m_aMech, peer.m_abyMechOid);
    if (peer.m_abyMechOid.empty())
        return Answer(pMinor, kMinorBadNegMech, QNGSS_S_FAILURE);
    if (known) {
        const std::size_t i = *known;
        const NegMech& local = ctx.m_aMech[i];
        // The peer's values as the log shows them: the local OID, index and
        // established flag, and the local reason when the peer sent none.
        NegMech shown;
        shown.m_abyMechOid = local.m_abyMechOid;
        shown.m_nMechState = peer.m_nMechState;
        shown.m_nMechReason = peer.m_nMechReason != 0 ? peer.m_nMechReason : local.m_nMechReason;
        shown.m_uGssMajorStatus = peer.m_uGssMajorStatus;
        shown.m_uGssMinorStatus = peer.m_uGssMinorStatus;
        shown.m_abyGssMinorStatusText = peer.m_abyGssMinorStatusText;
        shown.m_bEstablished = local.m_bEstablished;
        OM_uint32 ignored = 0;
        NegLogEntry(&ignored, "QNNEGO_INT_ProcessNegMech: Peer reporting Mech state", &shown,
                    &ctx.m_aSlot[i], &ctx);
        // Copied by value because ProcessNegMech may alter the entry that local refers to. The log
        // record above is also built before that call, since peer is moved from there.
        const std::int32_t before = local.m_nMechState;
        const auto r = ProcessNegMech(ctx.m_aMech, std::move(peer), ctx.m_bInitiator);
        if (!r)
            return Answer(pMinor, r.error(), QNGSS_S_FAILURE);
        if (ctx.m_aMech[i].m_nMechState != before) {
            LogMech(ctx,
                    "QNNEGO_INT_ProcessNegMech: Local Mech state changing due to Peer Mech state",
                    i);
        }
        return Done(pMinor);
    }
    try {
        // The slot is added before the mechanism record, so a failed allocation here leaves both
        // lists unchanged. If ProcessNegMech then refuses the record, the new slot is taken off
        // again to keep the lists parallel.
        ctx.m_aSlot.emplace_back();
    } catch (const std::bad_alloc&) {
        return Answer(pMinor, kMinorListGrow, QNGSS_S_FAILURE);
    }
    LogEvent(ctx, "QNNEGO_INT_ProcessNegMech: Peer reports a mechanism not known locally");
    const auto r = ProcessNegMech(ctx.m_aMech, std::move(peer), ctx.m_bInitiator);
    if (!r) {
        ctx.m_aSlot.pop_back();
        return Answer(pMinor, r.error(), QNGSS_S_FAILURE);
    }
    // An unknown mechanism ends up as the last entry of the list, hence size() - 1, which is also
    // the index of the slot added above.
    LogMech(
        ctx,
        "QNNEGO_INT_ProcessNegMech: Reject peer mechanism because not available on local system",
        ctx.m_aMech.size() - 1);
    return Done(pMinor);
}

OM_uint32 MergeList(OM_uint32* pMinor, NegContext& ctx, std::vector<NegMech>& peers) {
    // Records are merged in token order and the first failure stops the loop. Those merged before
    // it stay in the context; nothing is rolled back.
    for (NegMech& peer : peers) {
        const OM_uint32 major = MergeNegMech(pMinor, ctx, std::move(peer));
        if (major != QNGSS_S_COMPLETE)
            return major;
    }
    return Done(pMinor);
}

OM_uint32 ReadInit(OM_uint32* pMinor, ByteView in, NegContext& ctx) {
    auto t = DecodeNegTokenInit(in);
    if (!t)
        return Answer(pMinor, t.error(), QNGSS_S_FAILURE);
    // The merge comes before the context-level fields are stored. A refused record therefore
    // leaves the peer state, user name and profile name as they were, even though earlier records
    // of the same token may already be in the list.
    OM_uint32 major = MergeList(pMinor, ctx, t->m_aNegMech);
    if (major != QNGSS_S_COMPLETE)
        return major;
    ctx.m_nNegStateFromPeer = t->m_nNegState;
    if (t->m_bPeerChangedState)
        LogEvent(ctx, "QNNEGO_INT_DecodeNegTokenInit: Peer has changed Negotiation State");
    ctx.m_abyAuthenticationId = std::move(t->m_abyAuthenticationId);
    ctx.m_bSso = t->m_nIsSso != 0;
    ctx.m_abyUserName = std::move(t->m_abyUserName);
    ctx.m_abyProfileName = std::move(t->m_abyProfileName);
    return Done(pMinor);
}

OM_uint32 ReadResp(OM_uint32* pMinor, ByteView in, NegContext& ctx) {
    auto t = DecodeNegTokenResp(in, ctx.m_nPolicyApplied);
    if (!t)
        return Answer(pMinor, t.error(), QNGSS_S_FAILURE);
    OM_uint32 major = MergeList(pMinor, ctx, t->m_aNegMech);
    if (major != QNGSS_S_COMPLETE)
        return major;
    ctx.m_nNegStateFromPeer = t->m_nNegState;
    if (t->m_nNegState == kNegReject || t->m_nNegState == kNegCompleted)
        LogEvent(ctx, "QNNEGO_INT_DecodeNegTokenResp: Peer has changed Negotiation State");
    if (t->m_nNegState == kNegCompleted) {
        // The selection arrives as an OID and is turned into an index of the local list, after the
        // merge so that the list already reflects this token. The same index then picks the slot
        // that supplies m_nMechIndex.
        const auto i = FindSelectedEntry(ctx.m_aMech, t->m_abySelectedOid);
        if (!i)
            return Answer(pMinor, i.error(), QNGSS_S_FAILURE);
        ctx.m_nSelectedMechListIndex = static_cast<int>(*i);
        ctx.m_nSelectedMechInfoIndex = ctx.m_aSlot[*i].m_nMechIndex;
    }
    // A token that carried no policy value leaves the earlier one in place. Whatever value was
    // read is stored, but only 1 is logged.
    if (t->m_bPolicyRead) {
        ctx.m_nPolicyApplied = t->m_nIsPolicyApplied;
        if (t->m_nIsPolicyApplied == 1)
            LogEvent(
                ctx,
                "QNNEGO_INT_DecodeNegTokenResp: Mechanism Policy has been applied at the Server");
    }
    return Done(pMinor);
}

}  // namespace

OM_uint32 ConstructOutputToken(OM_uint32* pMinor, int kind, NegContext* pCtx, qngss_buffer_t pOut) {
    if (pOut == nullptr)
        return Answer(pMinor, kMinorNullBuffer, QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    // Emptied ahead of the remaining checks, so each later return without a token leaves {0,
    // null}. Callers must look at the length too: QNGSS_S_COMPLETE with length 0 means there is
    // nothing to send.
    pOut->length = 0;
    pOut->value = nullptr;
    if (pCtx == nullptr)
        return Answer(pMinor, kMinorInvalidInput, QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    NegContext& ctx = *pCtx;
    // Nothing goes out once the peer has completed or rejected.
    if (ctx.m_nNegStateFromPeer != kNegIncomplete)
        return Done(pMinor);
    // Starts out as an error, so a kind that matches neither branch below falls through to the
    // common check and is reported as kMinorBadTokenType.
    std::expected<Bytes, std::uint32_t> token = std::unexpected(kMinorBadTokenType);
    if (kind == kTokenInit) {
        if (!ctx.m_bInitiator || ctx.m_uTokenNum != 0)
            return Answer(pMinor, kMinorInitNotFirst, QNGSS_S_FAILURE);
        token = WriteInit(ctx);
    } else if (kind == kTokenResp) {
        token = WriteResp(ctx);
    }
    if (!token)
        return Answer(pMinor, token.error(), QNGSS_S_FAILURE);
    // The mechanisms' tokens have gone out with it: what arrives next for an
    // entry is the peer's answer, or nothing.
    for (NegMech& m : ctx.m_aMech)
        m.m_abyToken.clear();
    // One byte is requested for an empty token because malloc(0) may return null, which would then
    // be taken for a lack of memory.
    auto* p = static_cast<std::uint8_t*>(std::malloc(token->empty() ? 1 : token->size()));
    if (p == nullptr)
        return Answer(pMinor, kMinorMalloc, QNGSS_S_FAILURE);
    std::memcpy(p, token->data(), token->size());
    pOut->value = p;
    pOut->length = token->size();
    return Done(pMinor);
}

OM_uint32 ProcessInputToken(OM_uint32* pMinor, int kind, const qngss_buffer_desc* pIn,
                            NegContext* pCtx) {
    // Both argument checks come before the entries' tokens are cleared, so a call refused here
    // does not disturb the context.
    if (kind != kTokenInit && kind != kTokenResp)
        return Answer(pMinor, kMinorBadTokenType, QNGSS_S_FAILURE);
    if (pIn == nullptr || pIn->length == 0 || pIn->value == nullptr || pCtx == nullptr)
        return Answer(pMinor, kMinorInvalidInput, QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    // A view of the caller's bytes, not a copy: the input buffer must stay in place until this
    // call returns.
    const ByteView in(static_cast<const std::uint8_t*>(pIn->value), pIn->length);
    // Every entry's input comes from this token alone.
    for (NegMech& m : pCtx->m_aMech)
        m.m_abyToken.clear();
    return kind == kTokenInit ? ReadInit(pMinor, in, *pCtx) : ReadResp(pMinor, in, *pCtx);
}

}  // namespace qnnego
