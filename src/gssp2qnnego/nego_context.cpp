// QNNEGO context establishment on both sides, socket-free: each call takes
// the peer's token and returns the next one.
//
// Client:  call 1  -> NegTokenInit with every mechanism's first token, continue
//          call n  <- NegTokenResp: each mechanism's next step, selection, and a
//                     NegTokenResp back while the server is still Incomplete
//          done when the server (or this side) selected an established mechanism
// Server:  call 1  <- NegTokenInit: mechanisms the client lacks are rejected,
//                     the policy is applied once, each mechanism's first answer
//          call n  <- NegTokenResp: the same, until one mechanism is selected
//
// A failing mechanism never fails the negotiation by itself: it is rejected
// with its status and text, and the rejection travels to the peer. The
// negotiation fails when no mechanism is left.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "gssp2qnnego/nego_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/logon_data.h"
#include "qngss/logon_string.h"
#include "qngss/secret_text.h"

using namespace qnnego;

namespace {

// Tells a mechanism's display_status that the number passed is a minor status, which the mechanism
// itself defines, and not a general major status.
constexpr OM_uint32 kMechCode = QNGSS_C_MECH_CODE;

// Wipes and frees a C string the logon-data parser returned.
void FreeSecret(char*& p) {
    // The text is wiped before free, since freed memory keeps its contents. OPENSSL_cleanse is
    // used because a plain memset right before free may be optimised away. The pointer is taken by
    // reference and nulled, so a second call does nothing.
    if (p != nullptr) {
        OPENSSL_cleanse(p, std::strlen(p));
        std::free(p);
        p = nullptr;
    }
}

// The terminator is not copied, and a null pointer gives an empty vector. Callers therefore test
// for "not supplied" with empty() alone.
Bytes TextBytes(const char* p) {
    return p != nullptr ? Bytes(p, p + std::strlen(p)) : Bytes{};
}

// The text of a mechanism's minor status, from its own display_status.
std::string StatusText(const MechInfo_t* mi, OM_uint32 minor) {
    // Minor numbers have a meaning only within their mechanism, so the mechanism that failed is
    // asked for the text. A single call with context 0 is made, so of a multi-part message just
    // the first part is used. A missing function, a failing call or an empty text ends in the
    // fixed text below.
    if (mi != nullptr && mi->MechFtnTable.ftn_gssp_display_status != nullptr) {
        qngss_buffer_desc text{0, nullptr};
        OM_uint32 ignored = 0;
        OM_uint32 context = 0;
        const OM_uint32 major = mi->MechFtnTable.ftn_gssp_display_status(
            &ignored, minor, kMechCode, const_cast<qngss_OID>(&mi->MechOid), &context, &text);
        if (major == QNGSS_S_COMPLETE && text.value != nullptr && text.length != 0) {
            // The text is copied with its length before the buffer is released, as the descriptor
            // does not promise a terminator.
            std::string s(static_cast<const char*>(text.value), text.length);
            gssp_release_buffer(nullptr, &text);
            return s;
        }
        // The buffer is also released when the text is not used, because a call can leave an
        // allocation behind together with an empty length or an error.
        gssp_release_buffer(nullptr, &text);
    }
    return "(display_status function not available)";
}

// The one way this file rejects a mechanism because of a failure, a rule or the peer's list;
// SelectMechanism calls NegMechStateChange itself for the losers by rank. Status and text are
// passed when a mechanism's own call failed (kReasonGssError); the other reasons leave them at
// zero and null.
void Reject(NegContext& ctx, std::size_t i, std::int32_t reason, OM_uint32 major = 0,
            OM_uint32 minor = 0, const std::string* pText = nullptr) {
    OM_uint32 ignored = 0;
    NegMechStateChange(&ignored, ctx.m_aMech[i], kMechRejected, reason, major, minor, pText);
}

// Creates the context with one entry per usable configured mechanism. On failure it returns null
// with the status in *pMajor and has already deleted the object, so the caller has nothing to
// release.
QnnegoSecCtx* NewContext(OM_uint32* pMinor, bool initiator, OM_uint32* pMajor) {
    auto* sc = new (std::nothrow) QnnegoSecCtx;
    if (sc == nullptr) {
        *pMajor = Answer(pMinor, kMinorListGrow, QNGSS_S_FAILURE);
        return nullptr;
    }
    NegContext& ctx = sc->m_negCtx;
    ctx.m_bInitiator = initiator;
    *pMajor = InitNegLog(pMinor, &ctx);
    if (*pMajor != QNGSS_S_COMPLETE) {
        delete sc;
        return nullptr;
    }
    try {
        // The configured list is checked again because it was built once, at configuration time,
        // and each mechanism's fUseMech flag is read anew for every context. The list's order is
        // kept, and with it the preference used in SelectMechanism.
        for (const ConfiguredMech& c : settings().m_aList) {
            if (c.m_nMechIndex < 0 || pMechInfo == nullptr ||
                static_cast<OM_uint32>(c.m_nMechIndex) >= MechCount ||
                pMechInfo[c.m_nMechIndex].fUseMech == 0)
                continue;
            NegMech m;
            const auto* p = static_cast<const std::uint8_t*>(c.m_pOid->elements);
            m.m_abyMechOid.assign(p, p + c.m_pOid->length);
            m.m_nMechState = kMechAvailable;
            m.m_nMechReason = kReasonAvailable;
            // A fresh entry counts as changed, which makes the list writer send it; the writer
            // clears the flag once the entry is on its way.
            m.m_bMechStateChanged = true;
            m.m_bMechLocal = true;
            MechSlot slot;
            slot.m_nMechIndex = c.m_nMechIndex;
            slot.m_uAuthentication = c.m_uAuthentication;
            slot.m_uAuthorization = c.m_uAuthorization;
            slot.m_uSingleSignOn = c.m_uSingleSignOn;
            slot.m_nRank = c.m_nRank;
            // m_aMech and m_aSlot are parallel: index i must mean the same mechanism in both, and
            // the rest of the file relies on that. Whoever adds, removes or reorders entries has
            // to do it in both vectors. If the second push_back throws, the whole context is
            // deleted, so a half-added pair is never used.
            ctx.m_aMech.push_back(std::move(m));
            ctx.m_aSlot.push_back(slot);
            LogMech(ctx, "QNNEGO_INT_GetNegMechList: Mechanism is available for negotiation",
                    ctx.m_aMech.size() - 1);
        }
    } catch (const std::bad_alloc&) {
        delete sc;
        *pMajor = Answer(pMinor, kMinorListGrow, QNGSS_S_FAILURE);
        return nullptr;
    }
    // Without a single entry there is nothing to negotiate, so the attempt ends here and no token
    // is produced.
    if (ctx.m_aMech.empty()) {
        delete sc;
        *pMajor = Answer(pMinor, kMinorNoMechs, QNGSS_S_FAILURE);
        return nullptr;
    }
    return sc;
}

// Gets each Available mechanism a credential of its own, using the name, time and usage that
// QNNEGO_acquire_cred stored. A mechanism that fails is rejected with its status and the loop goes
// on; the function itself reports no failure.
void AcquireCreds(NegContext& ctx, const QnnegoCredDescStruct* cred) {
    // An acceptor without a credential leaves the slots as they are, and their null credential is
    // what accept_sec_context then receives.
    if (!ctx.m_bInitiator && cred == nullptr) {
        LogEvent(ctx,
                 "QNNEGO_INT_Mechs_Acquire_Creds: acquire_cred not needed for NULL credential at "
                 "Server");
        return;
    }
    for (std::size_t i = 0; i < ctx.m_aMech.size(); ++i) {
        MechSlot& slot = ctx.m_aSlot[i];
        const MechInfo_t* mi = MechOf(slot);
        // Entries already rejected are passed over. On the acceptor these include the mechanisms
        // the client lacks, so no credential is fetched for them.
        if (ctx.m_aMech[i].m_nMechState != kMechAvailable || mi == nullptr)
            continue;
        const pf_gssp_acquire_cred acquire = mi->MechFtnTable.ftn_gssp_acquire_cred;
        // A missing acquire_cred is no reason for rejection: the mechanism stays Available and
        // continues without a credential of its own.
        if (acquire == nullptr) {
            LogMech(ctx,
                    "QNNEGO_INT_Mechs_Acquire_Creds: acquire_cred not supported, skip for this "
                    "mechanism",
                    i);
            continue;
        }
        qngss_OID_desc oid = OidOf(ctx.m_aMech[i]);
        qngss_OID_set set = nullptr;
        OM_uint32 minor = 0;
        // The set holds just this mechanism's OID, so the call asks for this mechanism alone. If
        // building the set fails, acquire is skipped and the mechanism is rejected below, just as
        // if acquire had failed.
        OM_uint32 major = gssp_create_empty_oid_set(&minor, &set);
        if (major == QNGSS_S_COMPLETE)
            major = gssp_add_oid_set_member(&minor, &oid, &set);
        if (major == QNGSS_S_COMPLETE) {
            // The defaults for a null credential are no name, the longest lifetime and initiator
            // usage. They apply to the initiator alone, since an acceptor without a credential has
            // already returned above.
            major = acquire(&minor, cred != nullptr ? cred->pDesiredName : nullptr,
                            cred != nullptr ? cred->TimeReq : 0xFFFFFFFFu, set,
                            cred != nullptr ? cred->CredUsage : QNGSS_C_INITIATE,
                            &slot.m_pCredential, nullptr, nullptr);
        }
        // Released on success and failure alike, because the set was needed for the duration of
        // the call only.
        gssp_release_oid_set(nullptr, &set);
        if (!QNGSS_ERROR(major)) {
            LogMech(ctx, "QNNEGO_INT_Mechs_Acquire_Creds: acquire_cred succeeded for mechanism", i);
            continue;
        }
        // Whatever the failed call left in the handle is dropped, so that ReleaseNegMechList does
        // not later try to release it.
        slot.m_pCredential = nullptr;
        const std::string text = StatusText(mi, minor);
        Reject(ctx, i, kReasonGssError, major, minor, &text);
        LogMech(ctx, "QNNEGO_INT_Mechs_Acquire_Creds: acquire_cred failed for mechanism", i);
    }
}

// The text of a name's last element (it can hold a password), or empty.
qngss::SecretText LastElementText(qngss_name_t name) {
    // Only the last element of the name is read. With three elements, for example, that is index
    // 2; the others are ignored. A null name, no elements or an empty element all give an empty
    // text, which SetAuthInfo takes as "no logon data".
    const auto* n = static_cast<const qngss_name_desc*>(name);
    if (n == nullptr || n->Count == 0 || n->pElements == nullptr)
        return {};
    const qngss_buffer_desc& b = n->pElements[n->Count - 1].Name;
    if (b.value == nullptr || b.length == 0)
        return {};
    return qngss::SecretText(std::string_view(static_cast<const char*>(b.value), b.length));
}

// The principal of a single sign-on logon text: exactly one element with a
// user part.
bool GetPrincipal(const qngss::SecretText& text, Bytes* pOut) {
    // Needs exactly one logon entry with a non-empty user. No entry, or two and more, gives false,
    // as it would be unclear which user is the principal.
    qnat_logon_t logon = qnat_parse(text.c_str(), QNAT_FLAG_UNESCAPE_ALL);
    if (logon == nullptr)
        return false;
    bool ok = false;
    if (qnat_get_count(logon) == 1) {
        const qnat_buffer_t* user = qnat_get_user(logon, 0);
        if (user != nullptr && user->kb_value != nullptr && user->kb_length != 0) {
            const auto* p = static_cast<const std::uint8_t*>(user->kb_value);
            // The user part is copied while the parsed logon still exists; qnat_free below ends
            // its life.
            pOut->assign(p, p + user->kb_length);
            ok = true;
        }
    }
    qnat_free(logon);
    return ok;
}

// Finds out who is logging on, in one of two ways. If the credential's name holds a parsable text
// with an authentication ID, that identity serves all mechanisms. Otherwise this is a single
// sign-on: each mechanism must name the principal of its own credential, and one that cannot is
// rejected. m_bSso ends up true if at least one mechanism named a principal.
void SetAuthInfo(NegContext& ctx, const QnnegoCredDescStruct* cred) {
    ctx.m_bSso = false;
    const qngss::SecretText text =
        cred != nullptr ? LastElementText(cred->pDesiredName) : qngss::SecretText();
    if (!text.empty()) {
        char* authcid = nullptr;
        char* user = nullptr;
        char* profile = nullptr;
        OM_uint32 minor = 0;
        const OM_uint32 major = qnat_parse_logon_f(
            QNNEGO_INT_mapper, &minor, text.c_str(), nullptr, &authcid, nullptr, nullptr, nullptr,
            nullptr, &user, &profile, nullptr, nullptr, nullptr, QNAT_FLAG_UNESCAPE_ALL);
        // A parse failure is not reported. The ID stays empty and control falls through to the
        // single sign-on part. The same happens when the text parses but has no authentication ID;
        // a user or profile name found in it is then kept and used together with single sign-on.
        if (major == QNGSS_S_COMPLETE) {
            ctx.m_abyAuthenticationId = TextBytes(authcid);
            ctx.m_abyUserName = TextBytes(user);
            ctx.m_abyProfileName = TextBytes(profile);
        }
        // Freed after success and failure alike; FreeSecret skips pointers the parser left null.
        FreeSecret(authcid);
        FreeSecret(user);
        FreeSecret(profile);
        if (!ctx.m_abyAuthenticationId.empty())
            return;
    }
    for (std::size_t i = 0; i < ctx.m_aMech.size(); ++i) {
        if (ctx.m_aMech[i].m_nMechState != kMechAvailable)
            continue;
        MechSlot& slot = ctx.m_aSlot[i];
        const MechInfo_t* mi = MechOf(slot);
        // From here on no explicit identity exists, so a mechanism without the single sign-on
        // property has no way to tell who the user is.
        if (slot.m_uSingleSignOn == 0 || mi == nullptr) {
            Reject(ctx, i, kReasonSsoRequired);
            LogMech(ctx, "QNNEGO_INT_SetAuthInfo: SSO required but not supported by mechanism", i);
            continue;
        }
        Bytes principal;
        bool found = false;
        if (mi->MechFtnTable.ftn_gssp_inquire_cred != nullptr) {
            qngss_name_t name = nullptr;
            OM_uint32 minor = 0;
            // Asks the mechanism for the name behind the credential AcquireCreds stored in the
            // slot, which is why AcquireCreds has to run before this function.
            if (mi->MechFtnTable.ftn_gssp_inquire_cred(&minor, slot.m_pCredential, &name, nullptr,
                                                       nullptr, nullptr) == QNGSS_S_COMPLETE) {
                const qngss::SecretText ssoText = LastElementText(name);
                found = !ssoText.empty() && GetPrincipal(ssoText, &principal);
            }
            // The name is released even if the call failed but left one. The mechanism's own
            // release function comes first, since the mechanism made the name; the framework's is
            // the fallback.
            if (name != nullptr) {
                if (mi->MechFtnTable.ftn_gssp_release_name != nullptr)
                    mi->MechFtnTable.ftn_gssp_release_name(&minor, &name);
                else
                    gssp_release_name(&minor, &name);
            }
        }
        // Covers every way of having no principal: no inquire_cred function, a failing call, a
        // name without text, or a text GetPrincipal refuses.
        if (!found) {
            Reject(ctx, i, kReasonNoAuthId);
            LogMech(ctx, "QNNEGO_INT_SetAuthInfo: Could not get Authentication ID for SSO", i);
            continue;
        }
        // The principal is stored with the entry and not with the context, because mechanisms may
        // hold credentials of different principals. ApplyPolicy later takes that of the first
        // entry not rejected.
        ctx.m_aMech[i].m_abySsoAuthenticationId = std::move(principal);
        ctx.m_bSso = true;
    }
}

// Runs one context step of every mechanism still in the race.
struct StepArgs {
    // What the caller of the outer API passed, bundled for the loop. An acceptor sets pChan and
    // leaves the rest at the defaults. The three want-flags say whether the caller gave a pointer
    // for that result: the results go to the slot first, since it is not yet known which mechanism
    // will win.
    qngss_name_t pTargetName = nullptr;
    OM_uint32 uReqFlags = 0;
    OM_uint32 uTimeReq = 0;
    qngss_channel_bindings_t pChan = nullptr;
    bool bWantMech = false;
    bool bWantFlags = false;
    bool bWantTime = false;
};

// Gives each running mechanism one step: its m_abyToken goes in as the peer's token and is
// replaced by the mechanism's answer. A failing mechanism is rejected and the loop continues. The
// function fails as a whole only when memory runs out or a failed mechanism's context cannot be
// deleted.
OM_uint32 RunContextSteps(OM_uint32* pMinor, NegContext& ctx, const StepArgs& a) {
    const bool init = ctx.m_bInitiator;
    for (std::size_t i = 0; i < ctx.m_aMech.size(); ++i) {
        NegMech& mech = ctx.m_aMech[i];
        MechSlot& slot = ctx.m_aSlot[i];
        // An established mechanism may have to wait several rounds for its selection. It must not
        // be stepped again meanwhile, because its context is complete and expects no further
        // token.
        if (mech.m_nMechState == kMechRejected || mech.m_bEstablished)
            continue;
        const MechInfo_t* mi = MechOf(slot);
        // An entry without a token, as on the initiator's first call, is passed as a descriptor
        // with length 0 and a null value, not as a null pointer.
        qngss_buffer_desc input{mech.m_abyToken.size(),
                                mech.m_abyToken.empty() ? nullptr : mech.m_abyToken.data()};
        qngss_buffer_desc output{0, nullptr};
        qngss_OID_desc oid = OidOf(mech);
        OM_uint32 minor = 0;
        // This start value stands when no function can be called. It counts as an error, so such a
        // mechanism takes the same path as one whose call failed and is rejected with
        // kReasonGssError.
        OM_uint32 major = QNGSS_S_UNAVAILABLE;
        if (mi == nullptr) {
            minor = QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE;
        } else if (init && mi->MechFtnTable.ftn_gssp_init_sec_context != nullptr) {
            major = mi->MechFtnTable.ftn_gssp_init_sec_context(
                &minor, slot.m_pCredential, &slot.m_pContext, a.pTargetName, &oid, a.uReqFlags,
                a.uTimeReq, a.pChan, &input, a.bWantMech ? &slot.m_pMechType : nullptr, &output,
                a.bWantFlags ? &slot.m_uRetFlags : nullptr,
                a.bWantTime ? &slot.m_uTimeRec : nullptr);
        } else if (!init && mi->MechFtnTable.ftn_gssp_accept_sec_context != nullptr) {
            // Unlike the initiator's call, this one collects every result in the slot on each
            // step, whether or not the caller wants it. AcceptReturns picks them up if this
            // mechanism is selected.
            major = mi->MechFtnTable.ftn_gssp_accept_sec_context(
                &minor, &slot.m_pContext, slot.m_pCredential, &input, a.pChan, &slot.m_pSrcName,
                &slot.m_pMechType, &output, &slot.m_uRetFlags, &slot.m_uTimeRec,
                &slot.m_pDelegatedCred);
        } else {
            minor = QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE;
        }
        try {
            const auto* p = static_cast<const std::uint8_t*>(output.value);
            // The assignment also runs for an empty output: with a null value the range is empty
            // and the vector is cleared. Without that, the token just received would stay in the
            // entry and could be taken for the answer.
            mech.m_abyToken.assign(p, p + (p != nullptr ? output.length : 0));
        } catch (const std::bad_alloc&) {
            // Leaving early would leak the mechanism's output, so it is released before the
            // return.
            gssp_release_buffer(nullptr, &output);
            return Answer(pMinor, kMinorMalloc, QNGSS_S_FAILURE);
        }
        gssp_release_buffer(nullptr, &output);
        // The entry keeps the token of this last step, because the peer may still need it to
        // finish its own side.
        if (major == QNGSS_S_COMPLETE) {
            mech.m_bEstablished = true;
            LogMech(ctx,
                    init ? "QNNEGO_INT_Mechs_Init_Contexts: Mechanism established context"
                         : "QNNEGO_INT_Mechs_Accept_Contexts: Mechanism established context",
                    i);
            continue;
        }
        if (!QNGSS_ERROR(major)) {
            LogMech(ctx,
                    init ? "QNNEGO_INT_Mechs_Init_Contexts: Continue needed for mechanism to "
                           "establish context"
                         : "QNNEGO_INT_Mechs_Accept_Contexts: Continue needed for mechanism to "
                           "establish context",
                    i);
            continue;
        }
        // A failed step may have produced a token as well. It is discarded, so that the entry
        // carries the rejection, its status and its text but no token.
        mech.m_abyToken.clear();
        // A partly built context is deleted at once, since a rejected entry is not stepped again.
        // The deletion has its own status variables, so the minor of the failed step is still
        // there for the text and the rejection below.
        if (slot.m_pContext != nullptr && mi != nullptr &&
            mi->MechFtnTable.ftn_gssp_delete_sec_context != nullptr) {
            OM_uint32 delMinor = 0;
            const OM_uint32 delMajor =
                mi->MechFtnTable.ftn_gssp_delete_sec_context(&delMinor, &slot.m_pContext, nullptr);
            if (delMajor != QNGSS_S_COMPLETE)
                return Answer(pMinor, delMinor, delMajor);
        }
        slot.m_pContext = nullptr;
        const std::string text = StatusText(mi, minor);
        Reject(ctx, i, kReasonGssError, major, minor, &text);
        LogMech(ctx,
                init ? "QNNEGO_INT_Mechs_Init_Contexts: init_sec_context failed for mechanism"
                     : "QNNEGO_INT_Mechs_Accept_Contexts: accept_sec_context failed for mechanism",
                i);
    }
    return Done(pMinor);
}

// Decides after each round whether the negotiation is finished. Either the peer already chose and
// this side confirms it, or this side chooses its first Available entry if that one is
// established. Returning success without a choice is normal: m_nNegState stays as it was and
// another round follows.
OM_uint32 SelectMechanism(OM_uint32* pMinor, NegContext& ctx) {
    // The peer's choice is accepted only if the index is in range and the mechanism is established
    // here too. A selection this side cannot use ends in an internal failure.
    if (ctx.m_nNegStateFromPeer == kNegCompleted) {
        const int sel = ctx.m_nSelectedMechListIndex;
        if (sel < 0 || static_cast<std::size_t>(sel) >= ctx.m_aMech.size() ||
            !ctx.m_aMech[static_cast<std::size_t>(sel)].m_bEstablished)
            return Answer(pMinor, kMinorNoAuthIdWithSso, QNGSS_S_FAILURE);
        ctx.m_nNegState = kNegCompleted;
        LogEvent(ctx, "QNNEGO_INT_SelectMechanism: Negotiation State set to Completed");
        return Done(pMinor);
    }
    std::size_t rejected = 0;
    for (const NegMech& m : ctx.m_aMech) {
        // A Selected entry is a contradiction here: when this side selects, the state becomes
        // Completed in the same call, and both context functions then return before they reach
        // another selection.
        if (m.m_nMechState == kMechSelected)
            return Answer(pMinor, kMinorBadNegState, QNGSS_S_FAILURE);
        rejected += m.m_nMechState == kMechRejected ? 1 : 0;
    }
    // With every entry rejected the state becomes Reject, which SetReturns also reports as a
    // failure with kMinorNoMechs if it is asked later.
    if (rejected == ctx.m_aMech.size()) {
        ctx.m_nNegState = kNegReject;
        return Answer(pMinor, kMinorNoMechs, QNGSS_S_FAILURE);
    }
    // The loop needs no bound: no entry is Selected and not all are Rejected, so an Available one
    // must exist.
    std::size_t first = 0;
    while (ctx.m_aMech[first].m_nMechState != kMechAvailable)
        ++first;
    // A lower-placed mechanism does not win by being faster. If entry 0 still needs a round and
    // entry 1 is established, nothing is selected yet; entry 1 gets its turn only if entry 0 is
    // rejected. Nor is there a selection before the policy has been applied, since the policy
    // could still remove the candidate.
    if (!ctx.m_aMech[first].m_bEstablished || ctx.m_nPolicyApplied != 1)
        return Done(pMinor);
    ctx.m_nNegState = kNegCompleted;
    // Two different indexes are kept: the first points into m_aMech and m_aSlot of this context,
    // the second into the framework's pMechInfo table.
    ctx.m_nSelectedMechListIndex = static_cast<int>(first);
    ctx.m_nSelectedMechInfoIndex = ctx.m_aSlot[first].m_nMechIndex;
    // Closes the race. With the states Rejected, Available, Available and the second one
    // established, first is 1 and the result is Rejected, Selected, Rejected. Entries rejected
    // earlier keep their original reason.
    for (std::size_t i = 0; i < ctx.m_aMech.size(); ++i) {
        if (ctx.m_aMech[i].m_nMechState != kMechAvailable)
            continue;
        OM_uint32 ignored = 0;
        NegMechStateChange(&ignored, ctx.m_aMech[i], i == first ? kMechSelected : kMechRejected,
                           kReasonRank, 0, 0, nullptr);
        LogMech(ctx, "QNNEGO_INT_SelectMechanism: A mechanism has been selected", i);
    }
    return Done(pMinor);
}

// Turns m_nNegState into the caller's results and status. Until completion the caller gets
// QNNEGO's OID and zero flags and lifetime; afterwards it gets the values the selected mechanism
// left in its slot. The context functions also use it as a gate before a step: they go on only if
// it answers continue.
OM_uint32 SetReturns(OM_uint32* pMinor, const NegContext& ctx, qngss_OID* ppActualMech,
                     OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    if (ppActualMech != nullptr)
        *ppActualMech = settings().m_pOid;
    if (pRetFlags != nullptr)
        *pRetFlags = 0;
    if (pTimeRec != nullptr)
        *pTimeRec = 0;
    switch (ctx.m_nNegState) {
        case kNegCompleted: {
            const int sel = ctx.m_nSelectedMechListIndex;
            // The index alone is not enough; the entry must also be marked Selected. Otherwise
            // flags of a mechanism that was never chosen could be reported.
            if (sel < 0 || static_cast<std::size_t>(sel) >= ctx.m_aMech.size() ||
                ctx.m_aMech[static_cast<std::size_t>(sel)].m_nMechState != kMechSelected)
                return Answer(pMinor, kMinorCompletedNoSelection, QNGSS_S_FAILURE);
            const MechSlot& slot = ctx.m_aSlot[static_cast<std::size_t>(sel)];
            if (ppActualMech != nullptr)
                *ppActualMech = slot.m_pMechType;
            if (pRetFlags != nullptr)
                *pRetFlags = slot.m_uRetFlags;
            if (pTimeRec != nullptr)
                *pTimeRec = slot.m_uTimeRec;
            return Done(pMinor);
        }
        case kNegIncomplete:
            return Answer(pMinor, kMinorContinue, QNGSS_S_CONTINUE_NEEDED);
        case kNegReject:
            return Answer(pMinor, kMinorNoMechs, QNGSS_S_FAILURE);
        case kNegRequestMic:
            return Answer(pMinor, kMinorNegStateUnsupported, QNGSS_S_FAILURE);
        default:
            return Answer(pMinor, kMinorBadNegState, QNGSS_S_FAILURE);
    }
}

// Separates "keep negotiating" from completion and from errors; in both of those cases the context
// functions return at once.
bool SaysContinue(OM_uint32 major) {
    return major == QNGSS_S_CONTINUE_NEEDED;
}

std::string AsText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Rejects the mechanisms the user's policy does not list. The name looked up is, in this order,
// the user name, under single sign-on the principal of the first entry not rejected, or else the
// authentication ID. Each way out sets m_nPolicyApplied, which keeps the policy from being applied
// twice and which SelectMechanism waits for.
OM_uint32 ApplyPolicy(OM_uint32* pMinor, NegContext& ctx) {
    std::string user = AsText(ctx.m_abyUserName);
    if (user.empty() && ctx.m_bSso) {
        for (const NegMech& m : ctx.m_aMech) {
            if (m.m_nMechState != kMechRejected) {
                user = AsText(m.m_abySsoAuthenticationId);
                break;
            }
        }
    } else if (user.empty()) {
        user = AsText(ctx.m_abyAuthenticationId);
    }
    if (user.empty()) {
        ctx.m_nPolicyApplied = 1;
        LogEvent(ctx,
                 "QNNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (no user name)");
        return Done(pMinor);
    }
    qngss_OID_set allowed = nullptr;
    OM_uint32 minor = 0;
    const OM_uint32 major = gssp_inquire_mech_policy_for_user(&minor, user.c_str(), &allowed);
    if (QNGSS_ERROR(major) || allowed == nullptr || allowed->count == 0) {
        // A set can be allocated and still be empty, so it is released on this path as well.
        gssp_release_oid_set(nullptr, &allowed);
        ctx.m_nPolicyApplied = 1;
        LogEvent(ctx,
                 "QNNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (empty policy)");
        return Done(pMinor);
    }
    // Counts every entry outside the policy, including those already rejected. If it reaches the
    // list size, the policy and the list have nothing in common.
    std::size_t outside = 0;
    for (std::size_t i = 0; i < ctx.m_aMech.size(); ++i) {
        qngss_OID_desc oid = OidOf(ctx.m_aMech[i]);
        // Starts at 0, so if the membership test fails without writing it, the mechanism counts as
        // not allowed.
        int present = 0;
        gssp_test_oid_set_member(&minor, &oid, allowed, &present);
        if (present != 0)
            continue;
        ++outside;
        if (ctx.m_aMech[i].m_nMechState == kMechRejected)
            continue;
        Reject(ctx, i, kReasonPolicy);
        LogMech(ctx, "QNNEGO_INT_Apply_Policy_Info: Mechanism disallowed due to policy", i);
    }
    gssp_release_oid_set(nullptr, &allowed);
    ctx.m_nPolicyApplied = 1;
    LogEvent(ctx,
             "QNNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (non-empty policy)");
    // Other dead ends pass this test. With three entries, the first allowed but rejected earlier
    // and the other two outside the policy, outside is 2 and the call succeeds; SelectMechanism
    // then counts three rejected entries and ends the negotiation.
    if (outside == ctx.m_aMech.size())
        return Answer(pMinor, kMinorNoMechs, QNGSS_S_FAILURE);
    return Done(pMinor);
}

// If a user or profile name was given, a mechanism that authenticates has to support authorization
// too, or it is rejected. Mechanisms without the authentication property are exempt. Unlike the
// policy this runs on every acceptor call, which does no harm because rejected entries are
// skipped.
void ApplyAuthorizationRules(NegContext& ctx) {
    if (ctx.m_abyUserName.empty() && ctx.m_abyProfileName.empty())
        return;
    for (std::size_t i = 0; i < ctx.m_aMech.size(); ++i) {
        const MechSlot& slot = ctx.m_aSlot[i];
        if (ctx.m_aMech[i].m_nMechState == kMechRejected || slot.m_uAuthentication == 0 ||
            slot.m_uAuthorization != 0)
            continue;
        Reject(ctx, i, kReasonAuthzRequired);
        LogMech(ctx,
                "QNNEGO_INT_Apply_Authorization_Rules: Authorization required but not supported "
                "by mechanism",
                i);
    }
}

// The acceptor's results: on completion also the source name (a copy) and
// the delegated credential (moved out of the entry).
OM_uint32 AcceptReturns(OM_uint32* pMinor, NegContext& ctx, qngss_name_t* ppSrcName,
                        qngss_OID* ppMechType, OM_uint32* pRetFlags, OM_uint32* pTimeRec,
                        qngss_cred_id_t* ppDelegated) {
    const OM_uint32 major = SetReturns(pMinor, ctx, ppMechType, pRetFlags, pTimeRec);
    // Continue leaves here as well, so the source name and the delegated credential are delivered
    // only on completion.
    if (major != QNGSS_S_COMPLETE)
        return major;
    // The index needs no check of its own: SetReturns answers complete only after verifying its
    // range and the entry's state.
    MechSlot& slot = ctx.m_aSlot[static_cast<std::size_t>(ctx.m_nSelectedMechListIndex)];
    if (ppSrcName != nullptr && slot.m_pSrcName != nullptr) {
        OM_uint32 minor = 0;
        if (gssp_duplicate_name(&minor, slot.m_pSrcName, ppSrcName) != QNGSS_S_COMPLETE)
            return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    if (ppDelegated != nullptr) {
        *ppDelegated = slot.m_pDelegatedCred;
        // Ownership passes to the caller, so the slot must forget the handle or ReleaseNegMechList
        // would release it a second time. If the caller gives no pointer, the credential stays in
        // the slot and is released with the context.
        slot.m_pDelegatedCred = nullptr;
    }
    return major;
}

// The handle must come from NewContext; the cast cannot check that. Callers in this file test for
// null before they dereference the result.
NegContext* NegOf(qngss_ctx_id_t h) {
    return h != nullptr ? &static_cast<QnnegoSecCtx*>(h)->m_negCtx : nullptr;
}

// The selected mechanism's record and the entry's own context, or null when
// there is no completed selection.
const MechInfo_t* Selected(const NegContext& ctx, qngss_ctx_id_t* ppInner) {
    const int sel = ctx.m_nSelectedMechListIndex;
    // *ppInner is written only when a completed selection exists, so callers start it at null. The
    // returned record and the inner context belong to the same entry and must be used together.
    if (ctx.m_nNegState != kNegCompleted || sel < 0 ||
        static_cast<std::size_t>(sel) >= ctx.m_aSlot.size())
        return nullptr;
    const MechSlot& slot = ctx.m_aSlot[static_cast<std::size_t>(sel)];
    *ppInner = slot.m_pContext;
    return MechOf(slot);
}

// The shared checks of wrap, unwrap, get_mic and verify_mic; returns the
// selected mechanism's record, or null with the status to return.
const MechInfo_t* ProtectionTarget(OM_uint32* pMinor, qngss_ctx_id_t h, bool haveInput,
                                   qngss_ctx_id_t* ppInner, OM_uint32* pMajor) {
    // The checks run in a fixed order: handle, input, selection. A null handle is therefore
    // reported as a bad context even if the message is missing too, and a call before completion
    // gets kMinorMechUnavailable.
    if (h == nullptr) {
        *pMajor =
            Answer(pMinor, kMinorBadContext, QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
        return nullptr;
    }
    if (!haveInput) {
        *pMajor = Answer(pMinor, kMinorNullToken, QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
        return nullptr;
    }
    const NegContext& ctx = *NegOf(h);
    const MechInfo_t* mi = Selected(ctx, ppInner);
    if (mi == nullptr) {
        *pMajor = Answer(pMinor, kMinorMechUnavailable, QNGSS_S_FAILURE);
        return nullptr;
    }
    return mi;
}

// The length is not looked at: an empty message with a valid pointer counts as present and is
// passed on to the mechanism.
bool Has(const qngss_buffer_desc* b) {
    return b != nullptr && b->value != nullptr;
}

// A protection call passed on to the same slot of the selected mechanism,
// with that mechanism's own context.
template <auto Slot, typename... Args>
OM_uint32 Forward(OM_uint32* pMinor, qngss_ctx_id_t h, bool haveInput, Args... args) {
    // Slot is a pointer to a member of the function table, so one template serves four calls. The
    // arguments after haveInput have to be exactly the mechanism function's parameters after minor
    // status and context, in the same order, because they are passed on unchanged.
    qngss_ctx_id_t inner = nullptr;
    OM_uint32 major = 0;
    const MechInfo_t* mi = ProtectionTarget(pMinor, h, haveInput, &inner, &major);
    if (mi == nullptr)
        return major;
    const auto slot = mi->MechFtnTable.*Slot;
    if (slot == nullptr)
        return Answer(pMinor, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
    return slot(pMinor, inner, args...);
}

}  // namespace

namespace qnnego {

// Releases everything the mechanisms left in the slots. A failure does not stop the loop, as the
// remaining handles would then leak; the last failure seen is what the caller gets, or success if
// there was none.
OM_uint32 ReleaseNegMechList(OM_uint32* pMinor, NegContext& ctx) {
    OM_uint32 lastMajor = QNGSS_S_COMPLETE;
    OM_uint32 lastMinor = kMinorSuccess;
    for (MechSlot& slot : ctx.m_aSlot) {
        const MechInfo_t* mi = MechOf(slot);
        if (mi == nullptr)
            continue;
        const qngss_ftn_table_struct& t = mi->MechFtnTable;
        OM_uint32 minor = 0;
        OM_uint32 major = QNGSS_S_COMPLETE;
        // Captures major and minor by reference, so it must be called right after each release,
        // before the next one overwrites them.
        auto note = [&] {
            if (major != QNGSS_S_COMPLETE) {
                lastMajor = major;
                lastMinor = minor;
            }
        };
        // Both credentials are treated alike. The pointer is nulled even if the release failed or
        // no release function exists, so a handle is never tried twice.
        for (qngss_cred_id_t* pp : {&slot.m_pCredential, &slot.m_pDelegatedCred}) {
            if (*pp != nullptr && t.ftn_gssp_release_cred != nullptr) {
                major = t.ftn_gssp_release_cred(&minor, pp);
                note();
            }
            *pp = nullptr;
        }
        if (slot.m_pContext != nullptr && t.ftn_gssp_delete_sec_context != nullptr) {
            major = t.ftn_gssp_delete_sec_context(&minor, &slot.m_pContext, nullptr);
            note();
        }
        slot.m_pContext = nullptr;
        if (slot.m_pSrcName != nullptr) {
            // The name came from the mechanism, so its own release function is preferred; the
            // framework's is used if there is none.
            major = t.ftn_gssp_release_name != nullptr
                        ? t.ftn_gssp_release_name(&minor, &slot.m_pSrcName)
                        : gssp_release_name(&minor, &slot.m_pSrcName);
            note();
        }
        slot.m_pSrcName = nullptr;
    }
    // Both vectors are emptied together to keep them parallel. This has to wait until after the
    // loop, which reads the handles from the slots.
    ctx.m_aSlot.clear();
    ctx.m_aMech.clear();
    return Answer(pMinor, lastMinor, lastMajor);
}

}  // namespace qnnego

extern "C" {

// Contacts no mechanism: it checks the request and stores copies of the name, the mechanisms, the
// time and the usage. The mechanisms' credentials are acquired in AcquireCreds when a context is
// created, so a wrong password, for instance, does not show up here.
OM_uint32 QNNEGO_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName, OM_uint32 TimeReq,
                              qngss_OID_set pDesiredMechs, qngss_cred_usage_t CredUsage,
                              qngss_cred_id_t* ppOutputCredHandle, qngss_OID_set* ppActualMechs,
                              OM_uint32* pTimeRec) {
    if (ppActualMechs != nullptr)
        *ppActualMechs = nullptr;
    if (pTimeRec != nullptr)
        *pTimeRec = 0;
    if (ppOutputCredHandle == nullptr)
        return Answer(pMinorStatus, kMinorNoCred,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_NO_CRED);
    OM_uint32 minor = 0;
    // Every element's type must be in the supported set; the first unsupported one refuses the
    // whole name. Without a name there is nothing to check.
    if (const auto* n = static_cast<const qngss_name_desc*>(pDesiredName); n != nullptr) {
        for (std::size_t i = 0; i < n->Count; ++i) {
            int present = 0;
            if (gssp_test_oid_set_member(&minor, n->pElements[i].pNameType,
                                         settings().m_pSupportedCredNameTypes,
                                         &present) != QNGSS_S_COMPLETE)
                return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
            if (present == 0)
                return Answer(pMinorStatus, kMinorBadNameType, QNGSS_S_FAILURE);
        }
    }
    if (CredUsage < 0 || CredUsage > QNGSS_C_ACCEPT)
        return Answer(pMinorStatus, kMinorBadUsage, QNGSS_S_NO_CRED);
    // calloc leaves the pointers null, which lets QNNEGO_release_cred clean up a half-filled
    // record, as the error path below does. The record must be freed with free, not delete.
    auto* cred = static_cast<QnnegoCredDescStruct*>(std::calloc(1, sizeof(QnnegoCredDescStruct)));
    if (cred == nullptr)
        return Answer(pMinorStatus, kMinorListGrow, QNGSS_S_FAILURE);
    cred->TimeReq = TimeReq;
    cred->CredUsage = CredUsage;
    OM_uint32 major = gssp_duplicate_name(&minor, pDesiredName, &cred->pDesiredName);
    if (major == QNGSS_S_COMPLETE && pDesiredMechs != nullptr)
        major = gssp_duplicate_oid_set(&minor, pDesiredMechs, &cred->pDesiredMechs);
    if (major == QNGSS_S_COMPLETE && ppActualMechs != nullptr)
        major = gssp_duplicate_oid_set(&minor, settings().m_pOidSet, ppActualMechs);
    if (major != QNGSS_S_COMPLETE) {
        qngss_cred_id_t h = cred;
        OM_uint32 ignored = 0;
        // The clean-up gets its own status variable, so the minor returned below is still that of
        // the failed copy.
        QNNEGO_release_cred(&ignored, &h);
        return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    // This is the requested time and not a granted one, since no mechanism has been asked yet.
    if (pTimeRec != nullptr)
        *pTimeRec = TimeReq;
    *ppOutputCredHandle = cred;
    return Done(pMinorStatus);
}

OM_uint32 QNNEGO_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle) {
    if (ppCredHandle == nullptr)
        return Answer(pMinorStatus, kMinorNoCred,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_NO_CRED);
    if (*ppCredHandle == nullptr)
        return Answer(pMinorStatus, kMinorNoCred, QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CRED);
    auto* cred = static_cast<QnnegoCredDescStruct*>(*ppCredHandle);
    OM_uint32 minor = kMinorSuccess;
    OM_uint32 major = QNGSS_S_COMPLETE;
    OM_uint32 m = 0;
    // A failing release is remembered but stops nothing: the record is freed and the handle nulled
    // in any case, so the caller must not release it again. If both releases fail, the second
    // status is reported.
    if (cred->pDesiredName != nullptr) {
        const OM_uint32 r = gssp_release_name(&m, &cred->pDesiredName);
        if (r != QNGSS_S_COMPLETE) {
            major = r;
            minor = m;
        }
    }
    if (cred->pDesiredMechs != nullptr) {
        const OM_uint32 r = gssp_release_oid_set(&m, &cred->pDesiredMechs);
        if (r != QNGSS_S_COMPLETE) {
            major = r;
            minor = m;
        }
    }
    std::free(cred);
    *ppCredHandle = nullptr;
    return Answer(pMinorStatus, minor, major);
}

OM_uint32 QNNEGO_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                              qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                              qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms) {
    if (ppName != nullptr)
        *ppName = nullptr;
    if (pLifetimeRec != nullptr)
        *pLifetimeRec = 0;
    if (pCredUsage != nullptr)
        *pCredUsage = 0;
    if (ppMechanisms != nullptr)
        *ppMechanisms = nullptr;
    // Answers from the copies QNNEGO_acquire_cred stored, without asking a mechanism. There is no
    // default credential to fall back on, so a null handle is an error.
    const auto* cred = static_cast<const QnnegoCredDescStruct*>(pCredHandle);
    if (cred == nullptr)
        return Answer(pMinorStatus, kMinorNoCred, QNGSS_S_NO_CRED);
    if (pLifetimeRec != nullptr)
        *pLifetimeRec = cred->TimeReq;
    if (pCredUsage != nullptr)
        *pCredUsage = cred->CredUsage;
    OM_uint32 minor = 0;
    if (ppName != nullptr &&
        gssp_duplicate_name(&minor, cred->pDesiredName, ppName) != QNGSS_S_COMPLETE)
        return Answer(pMinorStatus, minor, 0x000A0000u);
    // If no mechanisms were requested on acquiring, the record holds none and the caller's pointer
    // stays null with a successful status.
    if (ppMechanisms != nullptr && cred->pDesiredMechs != nullptr &&
        gssp_duplicate_oid_set(&minor, cred->pDesiredMechs, ppMechanisms) != QNGSS_S_COMPLETE)
        return Answer(pMinorStatus, minor, 0x000A0000u);
    return Done(pMinorStatus);
}

// The first call creates the context and the credentials; a later one reads the peer's token. Both
// then share the tail: one step per mechanism, the selection, the output token. Once the context
// is created its handle belongs to the caller, even if a later step of the same call fails, so the
// caller has to delete it in that case too.
OM_uint32 QNNEGO_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                                  qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                                  qngss_OID /*pMechType*/, OM_uint32 ReqFlags, OM_uint32 TimeReq,
                                  qngss_channel_bindings_t pInputChanBindings,
                                  qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                                  qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                  OM_uint32* pTimeRec) {
    if (ppActualMechType != nullptr)
        *ppActualMechType = settings().m_pOid;
    if (ppContextHandle == nullptr)
        return Answer(pMinorStatus, kMinorBadContext,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_NO_CONTEXT);
    if (pOutputToken == nullptr)
        return Answer(pMinorStatus, kMinorNullBuffer,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    // Emptied before any work, so the error returns below do not leave an old token that could be
    // sent by mistake.
    qngss::mech::EmptyOutput(pOutputToken);
    const auto* cred = static_cast<const QnnegoCredDescStruct*>(pInitiatorCredHandle);
    OM_uint32 major = QNGSS_S_COMPLETE;
    int kind = kTokenResp;
    auto* sc = static_cast<QnnegoSecCtx*>(*ppContextHandle);
    if (sc == nullptr) {
        sc = NewContext(pMinorStatus, true, &major);
        if (sc == nullptr)
            return major;
        *ppContextHandle = sc;
        // The order matters: SetAuthInfo queries the credentials stored here, and it looks only at
        // entries that AcquireCreds left Available.
        AcquireCreds(sc->m_negCtx, cred);
        SetAuthInfo(sc->m_negCtx, cred);
        kind = kTokenInit;
    } else {
        NegContext& ctx = sc->m_negCtx;
        // A completed negotiation has read all the peer sends: the token that completed it
        // is answered with nothing, so a token here is garbage or a replay.
        if (ctx.m_nNegState == kNegCompleted) {
            if (pInputToken != nullptr && pInputToken->length != 0)
                return Answer(pMinorStatus, kMinorAfterEstablished, QNGSS_S_DEFECTIVE_TOKEN);
            // A repeated call without a token just reports the stored results again; no mechanism
            // is stepped.
            return SetReturns(pMinorStatus, ctx, ppActualMechType, pRetFlags, pTimeRec);
        }
        ++ctx.m_uTokenNum;
        major = ProcessInputToken(pMinorStatus, kTokenResp, pInputToken, &ctx);
        if (major != QNGSS_S_COMPLETE)
            return major;
        // A peer that rejected the negotiation ends it: nothing is selected, and no later
        // step (protecting a message, say) is to fail in its place.
        if (ctx.m_nNegStateFromPeer == kNegReject) {
            ctx.m_nNegState = kNegReject;
            return Answer(pMinorStatus, kMinorPeerRejected, QNGSS_S_FAILURE);
        }
        // Used as a gate: anything but continue ends the call. If the peer has completed, this
        // side's own state is still Incomplete, so the tail runs once more and SelectMechanism
        // confirms the choice.
        major = SetReturns(pMinorStatus, ctx, ppActualMechType, pRetFlags, pTimeRec);
        if (!SaysContinue(major))
            return major;
    }
    NegContext& ctx = sc->m_negCtx;
    StepArgs args;
    args.pTargetName = pTargetName;
    args.uReqFlags = ReqFlags;
    args.uTimeReq = TimeReq;
    args.pChan = pInputChanBindings;
    // Without a caller's pointer the mechanism gets null for that result and the slot keeps its
    // previous value.
    args.bWantMech = ppActualMechType != nullptr;
    args.bWantFlags = pRetFlags != nullptr;
    args.bWantTime = pTimeRec != nullptr;
    major = RunContextSteps(pMinorStatus, ctx, args);
    // The selection has to lie between the steps and the token: it needs to know which mechanisms
    // are established, and the token reports the state it sets.
    if (major == QNGSS_S_COMPLETE)
        major = SelectMechanism(pMinorStatus, ctx);
    if (major == QNGSS_S_COMPLETE)
        major = ConstructOutputToken(pMinorStatus, kind, &ctx, pOutputToken);
    if (major != QNGSS_S_COMPLETE)
        return major;
    // The work succeeded, so the answer now depends on the state alone: complete if
    // SelectMechanism finished the negotiation, continue if another round is needed.
    return SetReturns(pMinorStatus, ctx, ppActualMechType, pRetFlags, pTimeRec);
}

// Mirrors the initiator but starts with the peer's token on the first call too. The filters come
// next (the client's list, the policy, the authorization rule), and only the mechanisms that
// survive them are stepped. As there, the context belongs to the caller from its creation on, also
// when the call fails.
OM_uint32 QNNEGO_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_cred_id_t pAcceptorCredHandle, qngss_buffer_t pInputToken,
                                    qngss_channel_bindings_t pInputChanBindings,
                                    qngss_name_t* ppSrcName, qngss_OID* ppMechType,
                                    qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                    OM_uint32* pTimeRec, qngss_cred_id_t* ppDelegatedCredHandle) {
    if (ppMechType != nullptr)
        *ppMechType = settings().m_pOid;
    if (ppSrcName != nullptr)
        *ppSrcName = nullptr;
    if (ppDelegatedCredHandle != nullptr)
        *ppDelegatedCredHandle = nullptr;
    if (ppContextHandle == nullptr)
        return Answer(pMinorStatus, kMinorBadContext,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_NO_CONTEXT);
    if (pOutputToken == nullptr)
        return Answer(pMinorStatus, kMinorNullBuffer,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    qngss::mech::EmptyOutput(pOutputToken);
    const auto* cred = static_cast<const QnnegoCredDescStruct*>(pAcceptorCredHandle);
    OM_uint32 major = QNGSS_S_COMPLETE;
    auto* sc = static_cast<QnnegoSecCtx*>(*ppContextHandle);
    if (sc == nullptr) {
        sc = NewContext(pMinorStatus, false, &major);
        if (sc == nullptr)
            return major;
        *ppContextHandle = sc;
        NegContext& ctx = sc->m_negCtx;
        major = ProcessInputToken(pMinorStatus, kTokenInit, pInputToken, &ctx);
        if (major != QNGSS_S_COMPLETE)
            return major;
        // Runs after the client's token was merged, which marks the entries the client knows as
        // well. The rest are rejected before AcquireCreds, so no credentials are acquired for
        // mechanisms that cannot win.
        for (std::size_t i = 0; i < ctx.m_aMech.size(); ++i) {
            if (!ctx.m_aMech[i].m_bMechInPeer && ctx.m_aMech[i].m_nMechState != kMechRejected)
                Reject(ctx, i, kReasonNotAtClient);
        }
        AcquireCreds(ctx, cred);
    } else {
        NegContext& ctx = sc->m_negCtx;
        ++ctx.m_uTokenNum;
        major = ProcessInputToken(pMinorStatus, kTokenResp, pInputToken, &ctx);
        if (major != QNGSS_S_COMPLETE)
            return major;
    }
    NegContext& ctx = sc->m_negCtx;
    // The policy is applied once per context. ApplyPolicy sets the flag on each of its ways out,
    // so later calls skip this.
    if (ctx.m_nPolicyApplied == 0) {
        major = ApplyPolicy(pMinorStatus, ctx);
        if (major != QNGSS_S_COMPLETE)
            return major;
    }
    ApplyAuthorizationRules(ctx);
    // The gate before the step: a state other than Incomplete is reported at once. It also gives
    // the caller defined outputs if a later step fails.
    major = AcceptReturns(pMinorStatus, ctx, ppSrcName, ppMechType, pRetFlags, pTimeRec,
                          ppDelegatedCredHandle);
    if (!SaysContinue(major))
        return major;
    // An acceptor has no target name, flags or lifetime to request, so the channel bindings are
    // the only input it passes on.
    StepArgs args;
    args.pChan = pInputChanBindings;
    major = RunContextSteps(pMinorStatus, ctx, args);
    if (major == QNGSS_S_COMPLETE)
        major = SelectMechanism(pMinorStatus, ctx);
    if (major == QNGSS_S_COMPLETE)
        major = ConstructOutputToken(pMinorStatus, kTokenResp, &ctx, pOutputToken);
    if (major != QNGSS_S_COMPLETE)
        return major;
    // Called again because the state may have changed: if this round completed the negotiation,
    // the source name and the delegated credential are handed over now.
    return AcceptReturns(pMinorStatus, ctx, ppSrcName, ppMechType, pRetFlags, pTimeRec,
                         ppDelegatedCredHandle);
}

OM_uint32 QNNEGO_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_buffer_t pOutputToken) {
    if (ppContextHandle == nullptr)
        return Answer(pMinorStatus, kMinorBadContext,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_NO_CONTEXT);
    if (*ppContextHandle == nullptr)
        return Answer(pMinorStatus, kMinorBadContext,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    auto* sc = static_cast<QnnegoSecCtx*>(*ppContextHandle);
    NegContext& ctx = sc->m_negCtx;
    // The logon texts are wiped before the vectors are destroyed, since freed memory keeps its
    // contents. The empty test avoids passing a null data pointer.
    for (Bytes* b : {&ctx.m_abyAuthenticationId, &ctx.m_abyUserName, &ctx.m_abyProfileName}) {
        if (!b->empty())
            OPENSSL_cleanse(b->data(), b->size());
    }
    const OM_uint32 major = ReleaseNegMechList(pMinorStatus, ctx);
    // The status is saved now and written again at the end, so the caller sees the outcome of
    // releasing the mechanisms and not that of the steps in between. Without a status pointer
    // success stands in.
    const OM_uint32 minor = pMinorStatus != nullptr ? *pMinorStatus : kMinorSuccess;
    ReleaseNegLog(&ctx);
    gssp_release_secure_buffer(nullptr, &sc->m_UserProperties);
    // The context goes away even if a mechanism reported an error while releasing, and the handle
    // is nulled, so the caller must not repeat the call.
    delete sc;
    qngss::mech::EmptyOutput(pOutputToken);
    *ppContextHandle = nullptr;
    return Answer(pMinorStatus, minor, major);
}

OM_uint32 QNNEGO_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                 OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                 OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen) {
    if (pContextHandle == nullptr)
        return Answer(pMinorStatus, kMinorInaccessible,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    const NegContext& ctx = *NegOf(pContextHandle);
    qngss_ctx_id_t inner = nullptr;
    // After completion the question is passed to the selected mechanism with its own context, and
    // its answer is returned unchanged, so the caller sees that mechanism's OID and flags and not
    // QNNEGO's.
    if (const MechInfo_t* mi = Selected(ctx, &inner); mi != nullptr) {
        if (mi->MechFtnTable.ftn_gssp_inquire_context == nullptr)
            return Answer(pMinorStatus, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
        return mi->MechFtnTable.ftn_gssp_inquire_context(pMinorStatus, inner, ppSrcName, ppTargName,
                                                         pLifetimeRec, ppMechType, pCtxFlags,
                                                         pLocallyInitiated, pOpen);
    }
    if (ppSrcName != nullptr)
        *ppSrcName = nullptr;
    if (ppTargName != nullptr)
        *ppTargName = nullptr;
    // Before completion no mechanism can answer, so fixed values stand in: no names, the highest
    // possible lifetime, QNNEGO's OID and a context that is not open. Only the initiator flag
    // comes from the context itself.
    if (pLifetimeRec != nullptr)
        *pLifetimeRec = 0xFFFFFFFFu;
    if (ppMechType != nullptr)
        *ppMechType = settings().m_pOid;
    if (pCtxFlags != nullptr)
        *pCtxFlags = QNGSS_C_CONF_FLAG | QNGSS_C_INTEG_FLAG;
    if (pLocallyInitiated != nullptr)
        *pLocallyInitiated = ctx.m_bInitiator ? 1 : 0;
    if (pOpen != nullptr)
        *pOpen = 0;
    return Done(pMinorStatus);
}

OM_uint32 QNNEGO_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                                 OM_uint32* pMaxInputSize) {
    if (pContextHandle == nullptr)
        return Answer(pMinorStatus, kMinorInvalidInput,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    if (pMaxInputSize == nullptr)
        return Answer(pMinorStatus, kMinorInaccessible, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    qngss_ctx_id_t inner = nullptr;
    // This call does not go through Forward: it has no input message to check, and before
    // completion it answers kMinorNotReady with no context instead of kMinorMechUnavailable.
    const MechInfo_t* mi = Selected(*NegOf(pContextHandle), &inner);
    if (mi == nullptr)
        return Answer(pMinorStatus, kMinorNotReady, QNGSS_S_NO_CONTEXT);
    if (mi->MechFtnTable.ftn_gssp_wrap_size_limit == nullptr)
        return Answer(pMinorStatus, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
    const OM_uint32 major = mi->MechFtnTable.ftn_gssp_wrap_size_limit(
        pMinorStatus, inner, ConfReqFlag, QopReq, ReqOutputSize, pMaxInputSize);
    // On success the mechanism's minor is replaced by QNNEGO's own success word; on any other
    // result its minor stays for the caller.
    return major == QNGSS_S_COMPLETE ? Done(pMinorStatus) : major;
}

OM_uint32 QNNEGO_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                      qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                      qngss_buffer_t pOutputMessageBuffer) {
    if (pConfState != nullptr)
        *pConfState = 0;
    if (pOutputMessageBuffer == nullptr)
        return Answer(pMinorStatus, kMinorNullBuffer,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    // Emptied before the checks in Forward, so a refused call leaves no stale output that could be
    // sent as a protected message.
    qngss::mech::EmptyOutput(pOutputMessageBuffer);
    return Forward<&qngss_ftn_table_struct::ftn_gssp_wrap>(
        pMinorStatus, pContextHandle, Has(pInputMessageBuffer), ConfReqFlag, QopReq,
        pInputMessageBuffer, pConfState, pOutputMessageBuffer);
}

OM_uint32 QNNEGO_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                        qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                        int* pConfState, qngss_qop_t* pQopState) {
    if (pConfState != nullptr)
        *pConfState = 0;
    if (pQopState != nullptr)
        *pQopState = 0;
    if (pOutputMessageBuffer == nullptr)
        return Answer(pMinorStatus, kMinorNullBuffer,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    qngss::mech::EmptyOutput(pOutputMessageBuffer);
    // The argument order is that of the unwrap slot, with the confidentiality state and the
    // quality of protection last; in wrap the request values come before the message.
    return Forward<&qngss_ftn_table_struct::ftn_gssp_unwrap>(
        pMinorStatus, pContextHandle, Has(pInputMessageBuffer), pInputMessageBuffer,
        pOutputMessageBuffer, pConfState, pQopState);
}

OM_uint32 QNNEGO_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                         qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken) {
    if (pMessageToken == nullptr)
        return Answer(pMinorStatus, kMinorNullBuffer,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    qngss::mech::EmptyOutput(pMessageToken);
    // Only the message is tested as input. The token is this call's output, and it has been
    // checked and emptied above.
    return Forward<&qngss_ftn_table_struct::ftn_gssp_get_mic>(
        pMinorStatus, pContextHandle, Has(pMessageBuffer), QopReq, pMessageBuffer, pMessageToken);
}

OM_uint32 QNNEGO_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                            qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                            qngss_qop_t* pQopState) {
    if (pQopState != nullptr)
        *pQopState = 0;
    // Both the message and its token are inputs here, so a missing one of either gives
    // kMinorNullToken before the mechanism is called.
    return Forward<&qngss_ftn_table_struct::ftn_gssp_verify_mic>(
        pMinorStatus, pContextHandle, Has(pMessageBuffer) && Has(pTokenBuffer), pMessageBuffer,
        pTokenBuffer, pQopState);
}

}  // extern "C"
