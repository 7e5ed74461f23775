// Client side of the JWT logon: the ClientInfoToken, then, from the
// server's keys, the protection contexts and the EncryptedJwt that carries
// the token wrapped under them.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt_internal.h"
#include "qngss/cipher_suite.h"
#include "qngss/gsspapi.h"

using namespace jwt;

namespace {

// Every failure of the first leg ends here, so a context that never sent its token does not
// outlive the call. The minor code comes in by value and the deletion reports into a throwaway
// variable, so the original cause is what the caller sees.
OM_uint32 DeleteAndFail(OM_uint32* pMinor, qngss_ctx_id_t* ppContext, OM_uint32 minor,
                        OM_uint32 major) {
    OM_uint32 ignored = 0;
    JWT_delete_sec_context(&ignored, ppContext, nullptr);
    return Answer(pMinor, minor, major);
}

OM_uint32 FirstLeg(OM_uint32* pMinor, qngss_ctx_id_t* ppContext, OM_uint32 reqFlags,
                   qngss_buffer_t pInput, qngss_buffer_t pOutput, OM_uint32* pRetFlags,
                   OM_uint32* pTimeRec) {
    auto* ctx = static_cast<JwtSecCtx*>(*ppContext);
    // The client speaks first, so there can be no server token yet. A null buffer and one of
    // length zero are both accepted.
    if (pInput != nullptr && pInput->length != 0) {
        return DeleteAndFail(pMinor, ppContext, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    if (pOutput == nullptr) {
        return DeleteAndFail(pMinor, ppContext, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    gssp_cipher_suites suites{0, nullptr};
    OM_uint32 minor = 0;
    if (gssp_get_cipher_suites(&minor, &suites) != QNGSS_S_COMPLETE) {
        return DeleteAndFail(pMinor, ppContext, minor, QNGSS_S_FAILURE);
    }
    ClientInfoTokenDescStruct token{};
    // The 1/1 header described in jwt_mech.h. Only the low eight bits of the request flags travel:
    // 0x122 would be sent as 0x22.
    token.TokenHeader =
        TokenHeader_desc{1, 1, 0, JWT_CLIENT_CAPABILITIES, static_cast<std::uint8_t>(reqFlags)};
    // Points into the list obtained above without copying it, so the list may be released only
    // after the encoding, which happens on success and failure alike.
    token.CipherSuite = qngss_buffer_desc{suites.length, suites.ciphersuites};
    const OM_uint32 major = Jwt_EncodeClientInfoToken(&minor, pOutput, &token);
    gssp_release_cipher_suites(&suites);
    if (major != QNGSS_S_COMPLETE) {
        return DeleteAndFail(pMinor, ppContext, minor, major);
    }
    // Set only once the token is encoded; the next call then goes to SecondLeg.
    ctx->state = kSendKeys;
    // The ready flag is missing on purpose, as there are no keys yet; SecondLeg adds it.
    if (pRetFlags != nullptr) {
        *pRetFlags = QNGSS_C_CONF_FLAG | QNGSS_C_INTEG_FLAG;
    }
    if (pTimeRec != nullptr) {
        *pTimeRec = 0xFFFFFFFFu;
    }
    return Answer(pMinor, JWT_MIN_CONTINUE, QNGSS_S_CONTINUE_NEEDED);
}

// Keys the context from the server's group and public key and the QOPs it
// assigned.
OM_uint32 KeyContext(JwtSecCtx* ctx, const JwtCred* cred, const ServerInfoTokenDescStruct& sit,
                     OM_uint32* pMinor) {
    if (sit.KeyExchangeParams.KeyExchangeType != DIFFIE_HELLMAN) {
        return Answer(pMinor, JWT_MIN_BAD_KEY_EXCHANGE, QNGSS_S_FAILURE);
    }
    const DHParams_desc& dh = sit.KeyExchangeParams.DHParams;
    // The server's public key is read as |P| bytes: any other size is refused.
    if (dh.P.Length == 0 || dh.PeerPublicKey.Length != dh.P.Length || dh.G.Length > dh.P.Length) {
        // With a 256-byte P, for example, a public key of 255 bytes is refused even if only a
        // leading zero was dropped, whereas G may be shorter than P.
        return Answer(pMinor, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    Qn2SecCtx_t core = ctx->pCore;
    // SecondLeg leaves the state at kSendKeys when it fails, so this function can run again on the
    // same context. Old keys and the ready flag therefore go before anything new is set.
    qn2::ReleaseKeyState(core);
    ctx->fProtReady = 0;
    // Kept here exactly as the server sent them. The core gets them with the client's 0x15 added:
    // a server value of 0x02 gives 0x17 there.
    ctx->peerCapabilities = sit.TokenHeader.capabilities;
    // Protection always runs sequenced, with four QOPs and ASN.1 wrap tokens.
    core->peerCapabilities = ctx->peerCapabilities | JWT_CLIENT_CAPABILITIES;
    OM_uint32 minor = 0;
    // P and G are passed as views into the decoded server token, which SecondLeg keeps until this
    // function has returned.
    OM_uint32 major = qn2::QN2_INT_BuildSecCtx(
        cred->CredAddOn.PrincipalName, nullptr, 0, 0,
        std::span<const unsigned char>(dh.P.Data, dh.P.Length),
        std::span<const unsigned char>(dh.G.Data, dh.G.Length), 0, core, &minor);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, FromQn2Minor(minor), major);
    }
    core->pMechOid = settings().pOid;
    core->cbPKeySize = dh.P.Length;
    gssp_qop_parcel qp{sit.QOPParcel.length, sit.QOPParcel.qopparcel};
    OM_uint32 count = 0;
    AlgQOPEx* qops = nullptr;
    // Anything but exactly kQn2QopSlots entries is refused. Until the array is attached to the
    // core it belongs to this function, so the failure path frees it, and free accepts null.
    if (gssp_inquire_qops(&minor, &qp, &count, &qops) != QNGSS_S_COMPLETE ||
        count != kQn2QopSlots || qops == nullptr) {
        std::free(qops);
        return Answer(pMinor, JWT_MIN_QOP_COUNT, QNGSS_S_FAILURE);
    }
    core->pAlgQopEx = qops;
    core->algQopCount = count;
    // The QOP keys are cut from the agreed secret, which is no longer than P. If the QOPs needed
    // 160 bytes and P had 128, there would be too little, so the token is refused before any key
    // is derived. The sum reads the QOPs from the core, so they must be attached first.
    if (qn2::KeyBytesNeeded(*core) > core->cbPKeySize) {
        return Answer(pMinor, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    // Both directions start counting at 1. The payload SecondLeg wraps next is already a protected
    // message, so the counters have to be set by now.
    core->mySeqNum = 1;
    core->peerSeqNum = 1;
    major = qn2::KeyFromPeer(
        core, std::span<const unsigned char>(dh.PeerPublicKey.Data, dh.PeerPublicKey.Length),
        &minor);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, FromQn2Minor(minor), major);
    }
    // Turned on last, after every step that can fail. WrapPayload relies on it, as JWT_wrap runs
    // on this same context.
    core->fProtReady = 1;
    ctx->fProtReady = 1;
    return Done(pMinor);
}

// The payload {token} wrapped with confidentiality and QOP 0.
OM_uint32 WrapPayload(JwtSecCtx* ctx, const JwtCred* cred, qngss_buffer_t pWrapped,
                      OM_uint32* pMinor) {
    qngss_buffer_desc token{0, nullptr};
    OM_uint32 minor = 0;
    // The token exists in the clear from here until it has been copied into the payload, and is
    // wiped before the encoder's result is examined.
    if (gssp_decrypt_buffer(&minor, &cred->CredToken, &token) != QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    qngss_buffer_desc payload{0, nullptr};
    OM_uint32 major = JWT_EncodeEncryptedPayload(&minor, &token, &cred->ExtLogData, &payload);
    qn2::EmptyBuffer(&token, true);
    if (major != QNGSS_S_COMPLETE) {
        qn2::EmptyBuffer(&payload, true);
        return Answer(pMinor, minor, major);
    }
    int conf = 0;
    // Both codes of JWT_wrap go to the caller unchanged. The payload still holds the clear token,
    // so it is wiped after the call whatever the result.
    major = JWT_wrap(pMinor, ctx, 1, 0, &payload, &conf, pWrapped);
    qn2::EmptyBuffer(&payload, true);
    return major;
}

// Decodes the server's keys, keys the context, then sends the client's public key together with
// the wrapped token. Failures leave the context in place and its state at kSendKeys; unlike in the
// first leg, deleting it is up to the caller.
OM_uint32 SecondLeg(OM_uint32* pMinor, JwtSecCtx* ctx, const JwtCred* cred, OM_uint32 reqFlags,
                    qngss_buffer_t pInput, qngss_buffer_t pOutput, OM_uint32* pRetFlags,
                    OM_uint32* pTimeRec) {
    if (pInput == nullptr || pInput->length == 0 || pInput->value == nullptr) {
        return Answer(pMinor, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    if (pOutput == nullptr) {
        return Answer(pMinor, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    // Zero-initialised so that the release below can also run after a decoder failure.
    ServerInfoTokenDescStruct sit{};
    OM_uint32 minor = 0;
    OM_uint32 major = Jwt_DecodeServerInfoToken(&minor, pInput, &sit);
    if (major == QNGSS_S_COMPLETE) {
        major = KeyContext(ctx, cred, sit, &minor);
    }
    // The context is keyed by now and nothing after this reads the server token, so it is released
    // once for both outcomes.
    Jwt_ReleaseServerInfoToken(&sit);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, major);
    }
    EncryptedJwtTokenDescStruct ejt{};
    // Goes in as the buffer size, the length of P, and comes back as the length of the key
    // written.
    std::uint32_t keyLength = ctx->pCore->cbPKeySize;
    auto* key = static_cast<std::uint8_t*>(std::calloc(1, keyLength));
    if (key == nullptr) {
        return Answer(pMinor, JWT_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    // Success is 1 here, not a GSS-API major status.
    if (AlgDH_GetDHKey(ctx->pCore->pAlgDHCtx, ALG_DH_PUBLIC, key, &keyLength, &minor) != 1) {
        std::free(key);
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    ejt.TokenHeader = TokenHeader_desc{3, 1, 0, JWT_ENCRYPTED_JWT_CAPABILITIES,
                                       static_cast<std::uint8_t>(reqFlags)};
    ejt.KeyExchangeParams.KeyExchangeType = DIFFIE_HELLMAN;
    // In this direction the field named PeerPublicKey carries the client's own public key. It
    // borrows the local buffer, which must live until the token is encoded.
    ejt.KeyExchangeParams.DHParams.PeerPublicKey = JwtKeyString_desc{keyLength, key};
    // Wrapping comes first because the encoder needs the finished payload. On failure the payload
    // buffer is still in a state EmptyBuffer can take, as ejt started zeroed.
    major = WrapPayload(ctx, cred, &ejt.EncryptedPayload, &minor);
    if (major == QNGSS_S_COMPLETE) {
        major = Jwt_EncodeEncryptedJwt(&minor, pOutput, &ejt);
    }
    std::free(key);
    qn2::EmptyBuffer(&ejt.EncryptedPayload);
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, major);
    }
    ctx->state = kComplete;
    if (pRetFlags != nullptr) {
        *pRetFlags = QNGSS_C_CONF_FLAG | QNGSS_C_INTEG_FLAG | QNGSS_C_PROT_READY_FLAG;
    }
    if (pTimeRec != nullptr) {
        *pTimeRec = 0xFFFFFFFFu;
    }
    return Done(pMinor);
}

}  // namespace

extern "C" {

OM_uint32 JWT_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                               qngss_ctx_id_t* ppContextHandle, qngss_name_t /*pTargetName*/,
                               qngss_OID /*pMechType*/, OM_uint32 ReqFlags, OM_uint32 /*TimeReq*/,
                               qngss_channel_bindings_t /*pInputChanBindings*/,
                               qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                               qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                               OM_uint32* pTimeRec) {
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, 0xE300044Eu, QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    const auto* cred = static_cast<const JwtCred*>(pInitiatorCredHandle);
    // Checked on every call, even though only the second leg uses the token, so the caller must
    // keep passing the credential until the logon is complete.
    if (cred == nullptr || cred->CredToken.value == nullptr || cred->CredToken.length == 0) {
        return Answer(pMinorStatus, JWT_MIN_NO_CREDENTIALS, QNGSS_S_NO_CRED);
    }
    if (ppActualMechType != nullptr) {
        *ppActualMechType = settings().pOid;
    }
    auto* ctx = static_cast<JwtSecCtx*>(*ppContextHandle);
    if (ctx == nullptr) {
        if (settings().fMechanismIgnoresQop != 0) {
            return Answer(pMinorStatus, QNGSS_MIN_IGNORES_QOP_MISSET, QNGSS_S_FAILURE);
        }
        // Zeroed memory is a valid starting state: kNew is 0, protection is not ready and no
        // sequence number has been accepted.
        ctx = static_cast<JwtSecCtx*>(std::calloc(1, sizeof(JwtSecCtx)));
        if (ctx != nullptr) {
            ctx->pCore = qn2::NewContext();
            // The two records are created together or not at all, so the code below may use pCore
            // without a check.
            if (ctx->pCore == nullptr) {
                std::free(ctx);
                ctx = nullptr;
            }
        }
        if (ctx == nullptr) {
            return Answer(pMinorStatus, JWT_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        // These two core flags are off; the last number unwrap accepted is kept in the JwtSecCtx
        // instead.
        ctx->pCore->fReplay = 0;
        ctx->pCore->fSequence = 0;
        *ppContextHandle = ctx;
    }
    switch (ctx->state) {
        case kNew:
            // Gets the address of the handle, because a failing first leg deletes the context and
            // has to clear it. SecondLeg gets only the context.
            return FirstLeg(pMinorStatus, ppContextHandle, ReqFlags, pInputToken, pOutputToken,
                            pRetFlags, pTimeRec);
        case kSendKeys:
            return SecondLeg(pMinorStatus, ctx, cred, ReqFlags, pInputToken, pOutputToken,
                             pRetFlags, pTimeRec);
        case kComplete:
            // Nothing follows the EncryptedJwt: the database answers it with no token, so
            // a token here is garbage or a replay.
            if (pOutputToken == nullptr) {
                return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
            }
            qngss::mech::EmptyOutput(pOutputToken);
            if (pInputToken != nullptr && pInputToken->length != 0) {
                return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
            }
            return Done(pMinorStatus);
        // Reached for kComputeKey, which no step in this function or its two legs sets, and for
        // any other value.
        default:
            qngss::mech::EmptyOutput(pOutputToken);
            return Answer(pMinorStatus, JWT_MIN_INTERNAL, QNGSS_S_FAILURE);
    }
}

}  // extern "C"
