// Client side of the QN2 key exchange: the offer, the client key token (with
// the optional proof of the secret) and the server's verification answer.
#include <cstdlib>
#include <cstring>

#include "gssp2qn2/qn2_internal.h"
#include "gssp2qn2/qn2_setup.h"
#include "qngss/cipher_suite.h"
#include "qngss/gsspapi.h"

using namespace qn2;

namespace qn2 {

// Fetches the suites first, because their length fixes the token size: with 12 bytes of suites the
// token is 80 + 12 = 92 bytes. Each return after a successful fetch releases the suites, and
// pOutput is filled only when the result is success.
OM_uint32 QN2_INT_BuildOffer(std::uint32_t capabilities, unsigned char flags,
                             qngss_buffer_t pOutput, OM_uint32* pMinor) {
    gssp_cipher_suites suites{0, nullptr};
    OM_uint32 minor = 0;
    if (gssp_get_cipher_suites(&minor, &suites) != QNGSS_S_COMPLETE) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    minor = QN2_INT_AllocateOutputToken(pOutput, QN2_KEYS_OFFSET + suites.length);
    if (minor != QN2_MIN_SUCCESS) {
        gssp_release_cipher_suites(&suites);
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    Qn2OutputMessageFormatStruct view{};
    QN2_INT_BuildOutputMessageStruct(pOutput, &view, 0, 1);
    // The length passed here counts the bytes behind the 16-byte header: for 12 bytes of suites,
    // 64 + 12 = 76 of the 92 allocated.
    QN2_INT_BuildTokenHdr(1, QN2_MSG_CONTEXT_1, 1, 0, capabilities, flags, 0,
                          QN2_INITMSG_SIZE + suites.length, 0,
                          reinterpret_cast<Qn2TokenHdr_t>(view.pTokenHdr));
    InitMsg_struct body{};
    OM_uint32 ignored = 0;
    if (gssp_inquire_version(&ignored, &body.MethodVersion) != QNGSS_S_COMPLETE) {
        body.MethodVersion = qngss_version_desc{0, 0, 0, 0};
    }
    // The other length fields stay zero from the initialisation of body, since a client offer
    // carries no P, G or public key.
    body.cbParcelLength = suites.length;
    QN2_INT_WriteInitMsg(&body, view.pInitMsg);
    // An empty suite list may come with a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (suites.length != 0) {
        std::memcpy(view.pKeys, suites.ciphersuites, suites.length);
    }
    gssp_release_cipher_suites(&suites);
    return Done(pMinor);
}

// The server key token split by its declared lengths, which account for every
// byte after the body: bytes left over are nothing a server writes. Without
// the QOP-parcel capability a server declares no parcel.
OM_uint32 SplitServerKeys(const Qn2InputMessageFormatStruct& in, std::uint32_t caps,
                          ServerKeys* pOut, OM_uint32* pMinor) {
    const InitMsg_struct& m = in.InitMsg;
    const std::uint64_t parcel = m.cbParcelLength;
    // The first operand is widened to 64 bits, so the whole sum is computed there. In 32 bits,
    // lengths such as 0xFFFFFFFF and 1 would wrap to 0 and could match cbKeys.
    const std::uint64_t total =
        std::uint64_t{m.cbPKeyLength} + m.cbGKeyLength + m.cbPublicKey + parcel;
    // This check must come before the subspan calls, which have undefined behaviour when an offset
    // or count runs past the end of the span.
    if (total != in.cbKeys || ((caps & QN2_CAP_QOP_PARCEL) == 0 && parcel != 0)) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    std::span<const unsigned char> keys(in.pKeys, in.cbKeys);
    // The parts lie back to back in the order P, G, public key, parcel. With lengths 256, 1, 256
    // and 40 they start at 0, 256, 257 and 513, and cbKeys must be 553. The spans copy nothing, so
    // they are usable only while the input token lives.
    pOut->p = keys.subspan(0, m.cbPKeyLength);
    pOut->g = keys.subspan(m.cbPKeyLength, m.cbGKeyLength);
    pOut->pub = keys.subspan(std::size_t{m.cbPKeyLength} + m.cbGKeyLength, m.cbPublicKey);
    pOut->parcel = keys.subspan(std::size_t{m.cbPKeyLength} + m.cbGKeyLength + m.cbPublicKey,
                                static_cast<std::size_t>(parcel));
    return Done(pMinor);
}

}  // namespace qn2

namespace {

// Client offer: header, body with the own version and the cipher-suite parcel.
OM_uint32 FirstLeg(OM_uint32* pMinor, qngss_ctx_id_t* ppContext, qngss_buffer_t pInput,
                   qngss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    auto* ctx = static_cast<Qn2SecCtx_t>(*ppContext);
    // The client speaks first, so the opening call accepts only a null or empty input token.
    if (pInput != nullptr && pInput->length != 0) {
        return DeleteAndFail(pMinor, ppContext, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    OM_uint32 minor = 0;
    if (QN2_INT_BuildOffer(QN2_CLIENT_CAPABILITIES, 0, pOutput, &minor) != QNGSS_S_COMPLETE) {
        return DeleteAndFail(pMinor, ppContext, minor, QNGSS_S_FAILURE);
    }
    // The state moves on only once the offer exists; the next call is then dispatched to
    // SecondLeg.
    ctx->fCompletionStatus = CTX_SEND_KEYS;
    QN2_INT_ClientReturns(*ctx, QN2_MIN_CONTINUE, pRetFlags, pTimeRec);
    return Answer(pMinor, QN2_MIN_CONTINUE, QNGSS_S_CONTINUE_NEEDED);
}

// The QOPs the server assigned (capability 0x04) or the legacy QOP.
OM_uint32 TakeQops(Qn2SecCtx_t ctx, std::span<const unsigned char> parcel, OM_uint32* pMinor) {
    if ((ctx->peerCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        // The cast is there only because the parcel descriptor holds a non-const pointer; the
        // bytes still belong to the server's token.
        gssp_qop_parcel qp{static_cast<unsigned int>(parcel.size()),
                           const_cast<unsigned char*>(parcel.data())};
        OM_uint32 count = 0;
        AlgQOPEx* qops = nullptr;
        OM_uint32 minor = 0;
        const OM_uint32 major = gssp_inquire_qops(&minor, &qp, &count, &qops);
        // Exactly four QOPs are required, matching the per-slot context arrays of the record. A
        // wrong count can arrive together with an allocated array, so it is freed here; free
        // accepts null for the other cases. Each of these failures is reported as
        // QN2_MIN_QOP_COUNT, whatever minor the query gave.
        if (major != QNGSS_S_COMPLETE || count != kQn2QopSlots || qops == nullptr) {
            std::free(qops);
            return Answer(pMinor, QN2_MIN_QOP_COUNT, QNGSS_S_FAILURE);
        }
        // From here the context owns the array, which is released with free.
        ctx->pAlgQopEx = qops;
        ctx->algQopCount = count;
    } else {
        ctx->pLegacyAlgQop = static_cast<AlgQOP*>(std::calloc(1, sizeof(AlgQOP)));
        if (ctx->pLegacyAlgQop == nullptr) {
            return Answer(pMinor, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        const OM_uint32 major =
            gssp_mechqop_to_algqop(pMinor, ctx->pMechOid, 0, ctx->pLegacyAlgQop);
        if (major != QNGSS_S_COMPLETE) {
            // The pointer is cleared along with the free, so that a later release of the key state
            // does not free it a second time.
            std::free(ctx->pLegacyAlgQop);
            ctx->pLegacyAlgQop = nullptr;
            return major;
        }
    }
    // Every subkey must come out of the |P| bytes of the secret.
    if (KeyBytesNeeded(*ctx) > ctx->cbPKeySize) {
        // Needs both the QOPs stored above and cbPKeySize, which the caller sets beforehand. If
        // four QOPs took 32 bytes each, 128 in total, a 64-byte P would be refused. The QOPs stay
        // in the context on this path and go with its key state.
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    return Done(pMinor);
}

// Body of the client key token: the own public key (|P| bytes), then, when
// the server asked for it, the shared secret wrapped with QOP 0.
OM_uint32 QN2_INT_SendKeysToServer(Qn2SecCtx_t ctx, qngss_buffer_t pBody, OM_uint32* pMinor) {
    const std::uint32_t size = ctx->cbPKeySize;
    qngss_buffer_desc proof{0, nullptr};
    if (ctx->fVerifyDHKey != 0) {
        // The proof is wrapped while the exchange is still running, so protection is marked ready
        // ahead of time. SecondLeg takes the mark back if this method or the output allocation
        // fails.
        ctx->fProtReady = 1;
        qngss_buffer_desc secret{0, nullptr};
        OM_uint32 major = FetchSecret(ctx, &secret, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
        int conf = 0;
        major = QN2_wrap(pMinor, ctx, 1, 0, &secret, &conf, &proof);
        // The plain secret is zeroed and freed before the result of the wrap is looked at, so no
        // return path leaves it in memory.
        EmptyBuffer(&secret, true);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
    }
    // Without verification proof.length is 0 and the body is the public key alone. With a 256-byte
    // P and a 300-byte proof it is 556 bytes, the proof starting at offset 256.
    const OM_uint32 minor = QN2_INT_AllocateOutputToken(pBody, std::size_t{size} + proof.length);
    if (minor != QN2_MIN_SUCCESS) {
        EmptyBuffer(&proof);
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    auto* out = static_cast<unsigned char*>(pBody->value);
    std::uint32_t length = size;
    OM_uint32 algMinor = 0;
    // AlgDH_GetDHKey reports success as 1, not 0, and its own minor code is passed on to the
    // caller. On failure both buffers are released, so pBody comes back empty.
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_PUBLIC, out, &length, &algMinor) != 1) {
        EmptyBuffer(pBody);
        EmptyBuffer(&proof);
        return Answer(pMinor, algMinor, QNGSS_S_FAILURE);
    }
    if (proof.length != 0) {
        std::memcpy(out + size, proof.value, proof.length);
    }
    EmptyBuffer(&proof);
    return Done(pMinor);
}

// Handles the server's keys and answers with the client's. The order is fixed by dependencies:
// capabilities decide how the token is split, P and G build the DH context, the QOPs must be known
// before the protection contexts are keyed, and those are needed to wrap the proof.
// fCompletionStatus is advanced here only after the output token has been built.
OM_uint32 SecondLeg(OM_uint32* pMinor, Qn2SecCtx_t ctx, const Qn2CredDescStruct* cred,
                    qngss_name_t pTargetName, qngss_buffer_t pInput, qngss_buffer_t pOutput,
                    OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    if (pInput == nullptr || pInput->length == 0 || pInput->value == nullptr) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    Qn2InputMessageFormatStruct in{};
    OM_uint32 minor = QN2_INT_BuildInputMessageStruct(pInput, &in, 0, 0);
    // A header that fails its check yields QNGSS_S_FAILURE, while a token too short for its header
    // or body yields QNGSS_S_DEFECTIVE_TOKEN.
    if (minor == QN2_MIN_BAD_HEADER) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    if (minor != QN2_MIN_SUCCESS) {
        return Answer(pMinor, minor, QNGSS_S_DEFECTIVE_TOKEN);
    }
    ReleaseKeyState(ctx);  // a repeated second leg starts from scratch
    const auto* token = static_cast<const unsigned char*>(pInput->value);
    // Read straight from the raw header at offset 8, big-endian. The view built above has already
    // established that the token is long enough.
    ctx->peerCapabilities = GetBe32(token + 8);
    ServerKeys keys;
    OM_uint32 major = SplitServerKeys(in, ctx->peerCapabilities, &keys, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // Without a credential the source name is passed as null. Whether the client must prove the
    // secret is the server's choice, taken from its message body.
    major = QN2_INT_BuildSecCtx(cred != nullptr ? cred->PrincipalName : nullptr, pTargetName, 0, 0,
                                keys.p, keys.g, in.InitMsg.fVerifyDHKey, ctx, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // Must be set before TakeQops, which measures the key bytes against it, and before the client
    // key body is sized from it.
    ctx->cbPKeySize = static_cast<std::uint32_t>(keys.p.size());
    major = TakeQops(ctx, keys.parcel, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // Both directions count from 1. The numbers are set before QN2_INT_SendKeysToServer, which may
    // already wrap a first message with this context.
    if ((ctx->peerCapabilities & QN2_CAP_SEQUENCED) != 0) {
        ctx->mySeqNum = 1;
        ctx->peerSeqNum = 1;
    }
    major = KeyFromPeer(ctx, keys.pub, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        // The array is freed and its fields cleared together, so a repeated leg finds nothing left
        // to free there.
        std::free(ctx->pAlgQopEx);
        ctx->pAlgQopEx = nullptr;
        ctx->algQopCount = 0;
        return major;
    }
    qngss_buffer_desc body{0, nullptr};
    major = QN2_INT_SendKeysToServer(ctx, &body, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        ctx->fProtReady = 0;
        return major;
    }
    // This token has no InitMsg, so it is just the 16-byte header followed by the key and the
    // optional proof.
    minor = QN2_INT_AllocateOutputToken(pOutput, QN2_TOKEN_HDR_SIZE + body.length);
    if (minor != QN2_MIN_SUCCESS) {
        EmptyBuffer(&body);
        ctx->fProtReady = 0;
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    Qn2OutputMessageFormatStruct view{};
    QN2_INT_BuildOutputMessageStruct(pOutput, &view, 0, 0);
    // Header version 3 goes with sequence numbers; a server without that capability gets version
    // 1.
    const std::uint32_t version = (ctx->peerCapabilities & QN2_CAP_SEQUENCED) != 0 ? 3 : 1;
    QN2_INT_BuildTokenHdr(version, QN2_MSG_CONTEXT_1, 2, 0, 0, 0, 0,
                          static_cast<std::uint32_t>(body.length), 0,
                          reinterpret_cast<Qn2TokenHdr_t>(view.pTokenHdr));
    std::memcpy(view.pKeys, body.value, body.length);
    EmptyBuffer(&body);
    // Without key verification nothing has set this flag yet; with it, the proof step already has.
    ctx->fProtReady = 1;
    // When the server asked for the proof, the context is not complete until ThirdLeg has read the
    // verdict.
    if (ctx->fVerifyDHKey != 0) {
        ctx->fCompletionStatus = CTX_VERIFY_KEY;
        QN2_INT_ClientReturns(*ctx, QN2_MIN_CONTINUE, pRetFlags, pTimeRec);
        return Answer(pMinor, QN2_MIN_CONTINUE, QNGSS_S_CONTINUE_NEEDED);
    }
    ctx->fCompletionStatus = CTX_SETUP_COMPLETE;
    QN2_INT_ClientReturns(*ctx, QN2_MIN_SUCCESS, pRetFlags, pTimeRec);
    return Done(pMinor);
}

// The server's one-byte verdict on the client's proof of the secret: 0 the
// secrets match, 1 they do not; anything else is no verdict.
OM_uint32 ThirdLeg(OM_uint32* pMinor, Qn2SecCtx_t ctx, qngss_buffer_t pInput,
                   qngss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    if (pInput == nullptr || pInput->length == 0 || pInput->value == nullptr ||
        pOutput == nullptr) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    // The client has nothing more to send, so the output is emptied before the verdict is judged
    // and stays empty on failure too.
    EmptyOutput(pOutput);
    const unsigned char verdict = static_cast<const unsigned char*>(pInput->value)[0];
    // The verdict is a bare byte without a token header, so a longer input is refused even if its
    // first byte is 0.
    if (pInput->length != 1 || verdict > 1) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    if (verdict != 0) {
        return Answer(pMinor, QN2_MIN_SECRET_MISMATCH, QNGSS_S_FAILURE);
    }
    // Reached only with a verdict of 0; this is the sole way from CTX_VERIFY_KEY to
    // CTX_SETUP_COMPLETE.
    ctx->fCompletionStatus = CTX_SETUP_COMPLETE;
    QN2_INT_ClientReturns(*ctx, QN2_MIN_SUCCESS, pRetFlags, pTimeRec);
    return Done(pMinor);
}

// A complete context has read all the server sends. The client key token that
// completes it is answered with nothing (key verification ends with the verdict,
// which the third leg reads), so a token here is garbage or a replay.
OM_uint32 AfterCompletion(OM_uint32* pMinor, const Qn2SecCtxDescStruct& ctx,
                          qngss_buffer_t pInput, qngss_buffer_t pOutput, OM_uint32* pRetFlags,
                          OM_uint32* pTimeRec) {
    EmptyOutput(pOutput);
    if (pInput != nullptr && pInput->length != 0) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    // A call without a token is harmless: it reports the flags and lifetime again and leaves the
    // context unchanged.
    QN2_INT_ClientReturns(ctx, QN2_MIN_SUCCESS, pRetFlags, pTimeRec);
    return Done(pMinor);
}

}  // namespace

extern "C" {

// Runs one leg per call, chosen by the state the previous call stored in the context: CTX_NEW,
// then CTX_SEND_KEYS, then CTX_VERIFY_KEY if the server wants the proof, then CTX_SETUP_COMPLETE.
// The caller repeats the call with each server token while it gets QNGSS_S_CONTINUE_NEEDED.
// Requested flags, lifetime, mechanism and channel bindings are ignored.
OM_uint32 QN2_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                               qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                               qngss_OID /*pMechType*/, OM_uint32 /*ReqFlags*/,
                               OM_uint32 /*TimeReq*/,
                               qngss_channel_bindings_t /*pInputChanBindings*/,
                               qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                               qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                               OM_uint32* pTimeRec) {
    OM_uint32 major = QNGSS_S_COMPLETE;
    Qn2SecCtx_t ctx = OpenContext(pMinorStatus, ppContextHandle, ppActualMechType, &major);
    if (ctx == nullptr) {
        return major;
    }
    const auto* cred = static_cast<const Qn2CredDescStruct*>(pInitiatorCredHandle);
    switch (ctx->fCompletionStatus) {
        case CTX_NEW:
            return FirstLeg(pMinorStatus, ppContextHandle, pInputToken, pOutputToken, pRetFlags,
                            pTimeRec);
        case CTX_SEND_KEYS:
            return SecondLeg(pMinorStatus, ctx, cred, pTargetName, pInputToken, pOutputToken,
                             pRetFlags, pTimeRec);
        case CTX_VERIFY_KEY:
            return ThirdLeg(pMinorStatus, ctx, pInputToken, pOutputToken, pRetFlags, pTimeRec);
        case CTX_SETUP_COMPLETE:
            return AfterCompletion(pMinorStatus, *ctx, pInputToken, pOutputToken, pRetFlags,
                                   pTimeRec);
        // CTX_COMPUTE_KEY belongs to the server side, so a context in that state ends up here, as
        // does one with an unknown value.
        default:
            EmptyOutput(pOutputToken);
            return Answer(pMinorStatus, QN2_MIN_INTERNAL, QNGSS_S_FAILURE);
    }
}

}  // extern "C"
