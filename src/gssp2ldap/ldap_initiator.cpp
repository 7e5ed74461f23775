// Client side of the LDAP logon: the QN2 key exchange, then the logon string
// wrapped under the agreed keys, then the user properties the server sends.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2ldap/ldap_internal.h"
#include "qngss/cipher_suite.h"
#include "qngss/gsspapi.h"

using namespace ldap;

namespace {

// For buffers that held clear text or the user's data. Ciphertext and outgoing tokens go through
// qn2::EmptyBuffer without the second argument.
void WipeAndRelease(qngss_buffer_desc& b) {
    qn2::EmptyBuffer(&b, true);
}

// Worked out anew for each token, so the header follows when ldapv3_init_sec_context drops kDeleg
// in the middle of the exchange.
unsigned char DelegFlag(const LdapSecCtx& ctx) {
    return (ctx.uFlags & kDeleg) != 0 ? QN2_FLAG_DELEGATION : 0;
}

// Depends on the server's capabilities, which ServerKeysLeg stores, so it has no meaning before
// that leg. The result is 3 for a sequenced peer and 1 for others; 2 does not occur.
std::uint32_t Version(const LdapSecCtx& ctx) {
    return (ctx.pCore->peerCapabilities & QN2_CAP_SEQUENCED) != 0 ? 3 : 1;
}

LdapSecCtx* NewContext(OM_uint32 reqFlags) {
    // Zeroed memory leaves the key size and the flags at zero until a leg sets them.
    auto* ctx = static_cast<LdapSecCtx*>(std::calloc(1, sizeof(LdapSecCtx)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->pCore = qn2::NewContext();
    if (ctx->pCore == nullptr) {
        // The outer struct owns nothing yet, so a plain free is enough here.
        std::free(ctx);
        return nullptr;
    }
    // The switches are copied into the context, which keeps them even if the settings change
    // later.
    const Settings& s = settings();
    ctx->pCore->fReplay = s.fReplayDetection;
    ctx->pCore->fSequence = s.fOutOfSequenceDetection;
    ctx->state = kNew;
    ctx->uFlags = kConf | kInteg;
    // Delegation needs the configuration's consent in both cases. With it enabled, reqFlags 255 or
    // 0x01 turns delegation on and 0x02 leaves it off; with it disabled, no request can turn it
    // on.
    const bool deleg = reqFlags == 255 ? s.fDelegateCredentials != 0
                                       : s.fDelegateCredentials != 0 && (reqFlags & 0x01) != 0;
    if (deleg) {
        ctx->uFlags |= kDeleg;
    }
    if (s.fReplayDetection != 0) {
        ctx->uFlags |= kReplay;
    }
    if (s.fOutOfSequenceDetection != 0) {
        ctx->uFlags |= kSequence;
    }
    return ctx;
}

OM_uint32 Continue(OM_uint32* pMinor, const LdapSecCtx& ctx, OM_uint32* pRetFlags,
                   OM_uint32* pTimeRec) {
    SetRetArgs(ctx, pRetFlags, pTimeRec);
    return Answer(pMinor, LDAP_MIN_SUCCESS, QNGSS_S_CONTINUE_NEEDED);
}

// The QOPs the server assigned (capability 0x04: exactly four) or the fixed
// legacy QOP.
OM_uint32 TakeQops(Qn2SecCtx_t core, std::span<const unsigned char> parcel, OM_uint32* pMinor) {
    if ((core->peerCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        // The parcel only borrows the token's bytes. The cast is there because the struct has no
        // const pointer.
        gssp_qop_parcel qp{static_cast<unsigned int>(parcel.size()),
                           const_cast<unsigned char*>(parcel.data())};
        OM_uint32 count = 0;
        AlgQOPEx* qops = nullptr;
        OM_uint32 minor = 0;
        if (gssp_inquire_qops(&minor, &qp, &count, &qops) != QNGSS_S_COMPLETE) {
            // Freed on failure as well, in case the call had already allocated; freeing null does
            // nothing.
            std::free(qops);
            return Answer(pMinor, minor, QNGSS_S_FAILURE);
        }
        // The array passes to the core only after this test, so a refused one has to be freed
        // here.
        if (count != kQn2QopSlots || qops == nullptr) {
            std::free(qops);
            return Answer(pMinor, LDAP_MIN_QOP_COUNT, QNGSS_S_FAILURE);
        }
        core->pAlgQopEx = qops;
        core->algQopCount = count;
    } else {
        // The context gets its own heap copy, so it shares no storage with the settings.
        core->pLegacyAlgQop = static_cast<AlgQOP*>(std::malloc(sizeof(AlgQOP)));
        if (core->pLegacyAlgQop == nullptr) {
            return Answer(pMinor, LDAP_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        *core->pLegacyAlgQop = settings().algQop;
    }
    // Every subkey must come out of the |P| bytes of the secret.
    if (qn2::KeyBytesNeeded(*core) > core->cbPKeySize) {
        // The need can be computed only after the QOPs are in the core. With a 256-byte P, a need
        // of 256 bytes passes and 257 is refused.
        return Answer(pMinor, LDAP_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    return Done(pMinor);
}

// The client's own public key, |P| bytes, at `out`.
OM_uint32 PutPublicKey(const LdapSecCtx& ctx, unsigned char* out, OM_uint32* pMinor) {
    // On entry length tells AlgDH_GetDHKey how much room there is, so out must have cbPKeySize
    // bytes. Success is 1 here, not QNGSS_S_COMPLETE.
    std::uint32_t length = ctx.cbPKeySize;
    OM_uint32 minor = 0;
    if (AlgDH_GetDHKey(ctx.pCore->pAlgDHCtx, ALG_DH_PUBLIC, out, &length, &minor) != 1) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    return Done(pMinor);
}

OM_uint32 Allocate(qngss_buffer_t pOut, std::size_t length, OM_uint32* pMinor) {
    if (pOut == nullptr) {
        return Answer(pMinor, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // The QN2 allocator returns a minor word and not a major status, hence the other constant and
    // the translation. The caller owns the buffer.
    const OM_uint32 minor = QN2_INT_AllocateOutputToken(pOut, length);
    if (minor != QN2_MIN_SUCCESS) {
        return Answer(pMinor, FromQn2Minor(minor), QNGSS_S_FAILURE);
    }
    return Done(pMinor);
}

// The logon string of the credential wrapped with confidentiality and QOP 0;
// `framed` first puts it behind a msgType 5 header and a NUL after it.
OM_uint32 WrapLogonString(LdapSecCtx* ctx, const LdapCred* cred, bool framed,
                          qngss_buffer_t pWrapped, OM_uint32* pMinor) {
    qngss_buffer_desc logon{0, nullptr};
    OM_uint32 major = GetTheName(cred, &logon, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // clear is only a borrowed view of logon or of framedText. It must not be released itself, or
    // the same memory would be freed twice.
    qngss_buffer_desc clear = logon;
    qngss_buffer_desc framedText{0, nullptr};
    if (framed) {
        // The extra byte is for the NUL and counts as payload: a 10-byte logon string needs 11
        // bytes behind the header, and the header declares 11.
        major = Allocate(&framedText, QN2_TOKEN_HDR_SIZE + logon.length + 1, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            WipeAndRelease(logon);
            return major;
        }
        auto* p = static_cast<unsigned char*>(framedText.value);
        QN2_INT_BuildTokenHdr(Version(*ctx), QN2_MSG_LOGON_DATA, 2, 0, 0, DelegFlag(*ctx), 0,
                              static_cast<std::uint32_t>(logon.length + 1), 0,
                              reinterpret_cast<Qn2TokenHdr_t>(p));
        // An empty logon string may come with a null pointer, which memcpy must not be given even
        // for zero bytes.
        if (logon.length != 0) {
            std::memcpy(p + QN2_TOKEN_HDR_SIZE, logon.value, logon.length);
        }
        clear = framedText;
    }
    int conf = 0;
    // Wrapping uses the context's keys, so the peer's key must have been processed before this
    // function is called.
    major = ldapv3_wrap(pMinor, ctx, 1, 0, &clear, &conf, pWrapped);
    // Both clear copies are wiped whether or not the wrap succeeded. Without framing framedText is
    // still empty.
    WipeAndRelease(framedText);
    WipeAndRelease(logon);
    return major;
}

// Server keys in: key the context, then send the own key with the wrapped
// logon string (one-token form) or alone (two-token form).
OM_uint32 ServerKeysLeg(OM_uint32* pMinor, LdapSecCtx* ctx, const LdapCred* cred,
                        qngss_name_t pTargetName, const qngss_buffer_desc& input,
                        qngss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    Qn2InputMessageFormatStruct in{};
    OM_uint32 minor = QN2_INT_BuildInputMessageStruct(&input, &in, 0, 0);
    if (minor != QN2_MIN_SUCCESS) {
        // A bad header is a plain failure, and other format errors are reported as a defective
        // token.
        return Answer(pMinor, FromQn2Minor(minor),
                      minor == QN2_MIN_BAD_HEADER ? QNGSS_S_FAILURE : QNGSS_S_DEFECTIVE_TOKEN);
    }
    Qn2SecCtx_t core = ctx->pCore;
    qn2::ReleaseKeyState(core);  // a repeated leg starts from scratch
    // Cleared together with the old keys, so a leg that fails halfway does not go on reporting
    // protection as ready.
    ctx->uFlags &= ~kProtReady;
    // The capabilities are a big-endian word at byte 8 of the token. They are stored first because
    // the split below, the QOP choice, the token version and the form of the logon all depend on
    // them.
    core->peerCapabilities = qn2::GetBe32(static_cast<const unsigned char*>(input.value) + 8);
    qn2::ServerKeys keys;
    OM_uint32 major = qn2::SplitServerKeys(in, core->peerCapabilities, &keys, &minor);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, FromQn2Minor(minor), major);
    }
    // The client key goes out as |P| bytes and the server's key is read as
    // |P| bytes: a server declaring another size is refused before either.
    if (keys.p.empty() || keys.pub.size() != keys.p.size() || keys.g.size() > keys.p.size()) {
        // With a 256-byte P, a public key of 255 bytes is refused, while a generator of one byte
        // is accepted because g only has an upper limit.
        return Answer(pMinor, LDAP_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    major = qn2::QN2_INT_BuildSecCtx(cred->PrincipalName, pTargetName, 0, 0, keys.p, keys.g, 0,
                                     core, &minor);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, FromQn2Minor(minor), QNGSS_S_FAILURE);
    }
    core->pMechOid = settings().pOid;
    // Must come before TakeQops, which compares the key bytes needed with the core's size.
    // PutPublicKey reads the copy in ctx.
    core->cbPKeySize = static_cast<std::uint32_t>(keys.p.size());
    ctx->cbPKeySize = core->cbPKeySize;
    major = TakeQops(core, keys.parcel, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // Set before the logon string is wrapped, since that is the first message this side protects.
    if ((core->peerCapabilities & QN2_CAP_SEQUENCED) != 0) {
        core->mySeqNum = 1;
        core->peerSeqNum = 1;
    }
    major = qn2::KeyFromPeer(core, keys.pub, &minor);
    if (major != QNGSS_S_COMPLETE) {
        // Pointer and count are reset together, so the core does not claim four QOPs without an
        // array.
        std::free(core->pAlgQopEx);
        core->pAlgQopEx = nullptr;
        core->algQopCount = 0;
        return Answer(pMinor, FromQn2Minor(minor), QNGSS_S_FAILURE);
    }
    // Reached only once the keys exist. Both the core and the outer context record it, and the
    // outer flag is the one SetRetArgs reports.
    core->fProtReady = 1;
    ctx->uFlags |= kProtReady;
    const std::size_t keySize = ctx->cbPKeySize;
    if ((core->peerCapabilities & QN2_CAP_ONE_LEG_LOGON) != 0) {
        // The logon string is wrapped before the token is allocated because the token's size
        // depends on the ciphertext's length.
        qngss_buffer_desc wrapped{0, nullptr};
        major = WrapLogonString(ctx, cred, false, &wrapped, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
        // The token holds the header, the InitMsg body, the public key and the ciphertext, in that
        // order. With a 256-byte key and 100 bytes of ciphertext it takes QN2_KEYS_OFFSET + 356
        // bytes.
        major = Allocate(pOutput, QN2_KEYS_OFFSET + keySize + wrapped.length, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            qn2::EmptyBuffer(&wrapped);
            return major;
        }
        auto* out = static_cast<unsigned char*>(pOutput->value);
        InitMsg_struct body{};
        OM_uint32 ignored = 0;
        // The version is only information for the server, so a failed query sends zeros and does
        // not stop the logon.
        if (gssp_inquire_version(&ignored, &body.MethodVersion) != QNGSS_S_COMPLETE) {
            body.MethodVersion = qngss_version_desc{0, 0, 0, 0};
        }
        body.cbPublicKey = static_cast<std::uint32_t>(keySize);
        body.cbEncryptedLogdata = static_cast<std::uint32_t>(wrapped.length);
        QN2_INT_WriteInitMsg(&body, out + QN2_TOKEN_HDR_SIZE);
        major = PutPublicKey(*ctx, out + QN2_KEYS_OFFSET, pMinor);
        // The ciphertext is copied only behind a key that was written, but it is released on both
        // paths.
        if (major == QNGSS_S_COMPLETE && wrapped.length != 0) {
            std::memcpy(out + QN2_KEYS_OFFSET + keySize, wrapped.value, wrapped.length);
        }
        qn2::EmptyBuffer(&wrapped);
        if (major != QNGSS_S_COMPLETE) {
            // A half-filled token is taken back. The state is still kSendKeys, so the leg can be
            // repeated.
            qn2::EmptyBuffer(pOutput);
            return major;
        }
        const bool sequenced = (core->peerCapabilities & QN2_CAP_SEQUENCED) != 0;
        // The version and message type go together: 3 with logon data for a sequenced peer, 1 with
        // the second context message otherwise. The declared length covers everything after the
        // header.
        QN2_INT_BuildTokenHdr(sequenced ? 3 : 1, sequenced ? QN2_MSG_LOGON_DATA : QN2_MSG_CONTEXT_2,
                              2, 0, 0, DelegFlag(*ctx), 0,
                              static_cast<std::uint32_t>(pOutput->length - QN2_TOKEN_HDR_SIZE), 0,
                              reinterpret_cast<Qn2TokenHdr_t>(out));
        // The logon string is already in this token, so the kBindable step is skipped.
        ctx->state = kUserProps;
    } else {
        major = Allocate(pOutput, QN2_TOKEN_HDR_SIZE + keySize, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
        // There is no InitMsg body in this form; the key follows the header directly.
        auto* out = static_cast<unsigned char*>(pOutput->value);
        major = PutPublicKey(*ctx, out + QN2_TOKEN_HDR_SIZE, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            qn2::EmptyBuffer(pOutput);
            return major;
        }
        QN2_INT_BuildTokenHdr(Version(*ctx), QN2_MSG_CONTEXT_2, 2, 0, 0, DelegFlag(*ctx), 0,
                              static_cast<std::uint32_t>(keySize), 0,
                              reinterpret_cast<Qn2TokenHdr_t>(out));
        // The logon string waits until the server has answered, and AcknowledgedLeg then sends it.
        ctx->state = kBindable;
    }
    return Continue(pMinor, *ctx, pRetFlags, pTimeRec);
}

// Two-token form: the server acknowledged the key; the logon string follows.
OM_uint32 AcknowledgedLeg(OM_uint32* pMinor, LdapSecCtx* ctx, const LdapCred* cred,
                          qngss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    // Tested first so that the logon string is not decrypted when there is nowhere to put the
    // result.
    if (pOutput == nullptr) {
        return Answer(pMinor, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // The wrapped message is itself the token. The server's acknowledgement is not passed in,
    // since only its header matters and ldapv3_init_sec_context has examined that.
    const OM_uint32 major = WrapLogonString(ctx, cred, true, pOutput, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    ctx->state = kUserProps;
    return Continue(pMinor, *ctx, pRetFlags, pTimeRec);
}

// The user-property records: u16 id, u16 record length (at least 6), u16
// name length, name; big-endian on the wire, kept in host order.
OM_uint32 UserPropsLeg(OM_uint32* pMinor, LdapSecCtx* ctx, const qngss_buffer_desc& input,
                       qngss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    // ldapv3_init_sec_context has made sure that the input holds at least a header, so the
    // subtraction below cannot wrap.
    const auto* bytes = static_cast<const unsigned char*>(input.value);
    const std::uint32_t declared = qn2::GetBe32(bytes + 4);
    // The records are the whole rest of the token: a shorter token cannot
    // hold them, bytes after them are nothing a server writes.
    if (declared != input.length - QN2_TOKEN_HDR_SIZE) {
        return Answer(pMinor, LDAP_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    qngss_buffer_desc props{0, nullptr};
    // A user without properties is valid: the buffer stays empty and the logon still completes.
    if (declared != 0) {
        const OM_uint32 major = Allocate(&props, declared, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
        auto* p = static_cast<unsigned char*>(props.value);
        std::memcpy(p, bytes + QN2_TOKEN_HDR_SIZE, declared);
        std::size_t at = 0;
        // at does not pass declared, because each step is at most what remains. Fewer than six
        // bytes left end the loop.
        while (declared - at >= LDAP_USER_PROP_HEADER_SIZE) {
            std::uint16_t fields[3];
            for (int i = 0; i < 3; ++i) {
                // Bytes 00 01 00 0A 00 04 give id 1, record length 10 and name length 4, and the
                // next record starts 10 bytes further on.
                fields[i] = static_cast<std::uint16_t>((p[at + 2 * i] << 8) | p[at + 2 * i + 1]);
            }
            // A length of 0 would keep the loop on the same record forever, and one beyond the
            // rest would lead outside the buffer. Stopping here is not an error for the logon.
            if (fields[1] < LDAP_USER_PROP_HEADER_SIZE || fields[1] > declared - at) {
                break;
            }
            // Copied with memcpy because a record of odd length puts the next one on an address
            // not aligned for 16-bit access.
            std::memcpy(p + at, fields, sizeof fields);
            at += fields[1];
        }
    }
    // The old properties are wiped before the core takes ownership of the new buffer.
    qn2::EmptyBuffer(&ctx->pCore->UserProperties, true);
    ctx->pCore->UserProperties = props;
    // Set before SetRetArgs, so the final call already reports the context as transferable.
    ctx->uFlags |= kTrans;
    ctx->state = kComplete;
    qngss::mech::EmptyOutput(pOutput);
    SetRetArgs(*ctx, pRetFlags, pTimeRec);
    return Done(pMinor);
}

}  // namespace

extern "C" {

OM_uint32 ldapv3_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                                  qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                                  qngss_OID /*pMechType*/, OM_uint32 ReqFlags,
                                  OM_uint32 /*TimeReq*/,
                                  qngss_channel_bindings_t /*pInputChanBindings*/,
                                  qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                                  qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                  OM_uint32* pTimeRec) {
    // Filled in before the checks, so a failing call sets it too. The OID belongs to the settings
    // and the caller must not free it.
    if (ppActualMechType != nullptr) {
        *ppActualMechType = settings().pOid;
    }
    const auto* cred = static_cast<const LdapCred*>(pInitiatorCredHandle);
    if (cred == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CREDENTIAL, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    // This is the case of an accept-only credential acquired without a name.
    if (cred->PrincipalName == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_DEFECTIVE_CREDENTIAL, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    auto* ctx = static_cast<LdapSecCtx*>(*ppContextHandle);
    // Calling again after completion is harmless: the input token is not looked at, and the answer
    // is success with an empty output.
    if (ctx != nullptr && ctx->state == kComplete) {
        qngss::mech::EmptyOutput(pOutputToken);
        SetRetArgs(*ctx, pRetFlags, pTimeRec);
        return Done(pMinorStatus);
    }
    if (ctx != nullptr) {
        if (pInputToken == nullptr || pInputToken->length == 0 || pInputToken->value == nullptr) {
            return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_FAILURE);
        }
        Qn2TokenHdr hdr{};
        // The length is tested first, so the header is not read from a token too short to hold
        // one. Both cases give the same minor word.
        if (pInputToken->length < QN2_TOKEN_HDR_SIZE ||
            QN2_INT_ExtractHeader_f(static_cast<const unsigned char*>(pInputToken->value), &hdr) !=
                QN2_HDR_ACCEPTED) {
            return Answer(pMinorStatus, ldapv3_INT_mapper(QN2_HDR_REFUSED), QNGSS_S_FAILURE);
        }
        const unsigned char flags = QN2_INT_GetFlags(&hdr);
        // Follows the latest token in both directions and is not kept from an earlier one.
        if ((flags & QN2_FLAG_CONFIDENTIALITY) != 0) {
            ctx->uFlags |= kPeerConf;
        } else {
            ctx->uFlags &= ~kPeerConf;
        }
        // Delegation can only be lost here, not regained. It survives ReqFlags 255 with the
        // server's flag set, and ends with ReqFlags 0 or with a token that lacks the flag.
        if ((ctx->uFlags & kDeleg) != 0 &&
            ((ReqFlags != 255 && (ReqFlags & 0x01) == 0) || (flags & QN2_FLAG_DELEGATION) == 0)) {
            ctx->uFlags &= ~kDeleg;
        }
    } else {
        // Tested only when a context is to be created, so one already under way is not
        // interrupted.
        if (settings().fMechanismIgnoresQop != 0) {
            return Answer(pMinorStatus, QNGSS_MIN_IGNORES_QOP_MISSET, QNGSS_S_FAILURE);
        }
        // The new context is stored in the caller's handle before the first leg runs, which lets
        // the failure path below delete it through that handle.
        ctx = NewContext(ReqFlags);
        if (ctx == nullptr) {
            return Answer(pMinorStatus, LDAP_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        *ppContextHandle = ctx;
    }
    // The states run from kNew through kSendKeys to kUserProps and kComplete, with kBindable in
    // between for the two-token form. A leg moves the state on only after it has succeeded.
    switch (ctx->state) {
        case kNew: {
            OM_uint32 minor = 0;
            if (qn2::QN2_INT_BuildOffer(LDAP_CLIENT_CAPABILITIES, DelegFlag(*ctx), pOutputToken,
                                        &minor) != QNGSS_S_COMPLETE) {
                // Only a failed offer deletes the context and lets the next call start afresh. A
                // failure in a later leg leaves it for the caller to delete.
                OM_uint32 ignored = 0;
                ldapv3_delete_sec_context(&ignored, ppContextHandle, nullptr);
                return Answer(pMinorStatus, FromQn2Minor(minor), QNGSS_S_FAILURE);
            }
            ctx->state = kSendKeys;
            return Continue(pMinorStatus, *ctx, pRetFlags, pTimeRec);
        }
        case kSendKeys:
            return ServerKeysLeg(pMinorStatus, ctx, cred, pTargetName, *pInputToken, pOutputToken,
                                 pRetFlags, pTimeRec);
        case kBindable:
            return AcknowledgedLeg(pMinorStatus, ctx, cred, pOutputToken, pRetFlags, pTimeRec);
        case kUserProps:
            return UserPropsLeg(pMinorStatus, ctx, *pInputToken, pOutputToken, pRetFlags, pTimeRec);
        // kComplete was answered above, so this catches a context whose state fits no leg.
        default:
            return Answer(pMinorStatus, LDAP_MIN_BAD_STATE, QNGSS_S_FAILURE);
    }
}

}  // extern "C"
