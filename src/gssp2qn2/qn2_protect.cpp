// QN2 message protection over the protection contexts the key exchange
// keyed, one per QOP index. With capability 0x01 every token carries a
// 64-bit sequence number (header version 3); with 0x10 wrap tokens are DER.
#include <cstdlib>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"

using namespace qn2;

namespace {

// A null handle is reported as a calling error and a routine error at once, so a caller that tests
// either part of the major status sees it.
constexpr OM_uint32 kNoContextMajor = QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT;

// BuildHeader and SequenceBits both ask this one question, so the header form sent and the check
// made on receipt follow the same capability bit.
bool Sequenced(const Qn2SecCtxDescStruct& ctx) {
    return (ctx.peerCapabilities & QN2_CAP_SEQUENCED) != 0;
}

// The per-message header of a wrap (msgType 7 / 3) or MIC (8 / 4) token.
void BuildHeader(const Qn2SecCtxDescStruct& ctx, bool wrap, unsigned char flags, OM_uint32 qop,
                 Qn2TokenHdr* pHdr) {
    // The QOP index and the sequence number travel only in the sequenced form. The old form is
    // built with 0 in the place of the capabilities, the QOP and the number, whatever `qop` was
    // passed.
    if (Sequenced(ctx)) {
        // The number is read here but not advanced. The caller moves mySeqNum on once the token
        // exists, so a call that fails leaves its number for the next one.
        QN2_INT_BuildTokenHdr(3, wrap ? QN2_MSG_WRAP : QN2_MSG_MIC, 0, ctx.ClientOrServer,
                              ctx.peerCapabilities, flags, qop, 0, ctx.mySeqNum, pHdr);
    } else {
        QN2_INT_BuildTokenHdr(1, wrap ? QN2_MSG_WRAP_OLD : QN2_MSG_MIC_OLD, 2, ctx.ClientOrServer,
                              0, flags, 0, 0, 0, pHdr);
    }
}

// The header carried as the last 16 bytes of an old-form token; false when
// the token is too short or the header fails the check.
bool TrailingHeader(const qngss_buffer_desc& token, Qn2TokenHdr* pHdr) {
    // The length must be tested before the subtraction below: it is unsigned, so a 10-byte token
    // would give a huge offset instead of a negative one. A token of exactly 16 bytes passes and
    // is all header.
    if (token.value == nullptr || token.length < QN2_TOKEN_HDR_SIZE) {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(token.value);
    // The header is found by counting back from the end: in a 100-byte token it starts at offset
    // 84.
    return QN2_INT_ExtractHeader_f(bytes + token.length - QN2_TOKEN_HDR_SIZE, pHdr) ==
           QN2_HDR_ACCEPTED;
}

// Checks shared by every protection call: a context that is ready.
// Returns it, or NULL with *pMajor set.
Qn2SecCtx_t Usable(OM_uint32* pMinor, qngss_ctx_id_t handle, OM_uint32* pMajor) {
    // The handle is the context pointer itself, with no table behind it. Only null is recognised
    // here, so a caller must otherwise pass a context that still exists.
    auto* ctx = static_cast<Qn2SecCtx_t>(handle);
    if (ctx == nullptr) {
        *pMajor = Answer(pMinor, QN2_MIN_BAD_CONTEXT, kNoContextMajor);
        return nullptr;
    }
    if (ctx->fProtReady == 0) {
        *pMajor = Answer(pMinor, QN2_MIN_NOT_READY, QNGSS_S_FAILURE);
        return nullptr;
    }
    return ctx;
}

OM_uint32 NoOutput(OM_uint32* pMinor) {
    return Answer(pMinor, QN2_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
}

OM_uint32 BadQop(OM_uint32* pMinor) {
    return Answer(pMinor, QN2_MIN_BAD_INPUT, QNGSS_S_BAD_QOP);
}

// As Usable, for a call that fills `out`: the buffer must be there, and is
// emptied before anything else is looked at.
Qn2SecCtx_t UsableWithOutput(OM_uint32* pMinor, qngss_ctx_id_t handle, qngss_buffer_t out,
                             OM_uint32* pMajor) {
    // The context is judged before the buffer, so when both are bad the caller gets the context
    // error, and the output buffer is left untouched.
    Qn2SecCtx_t ctx = Usable(pMinor, handle, pMajor);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (out == nullptr) {
        *pMajor = NoOutput(pMinor);
        return nullptr;
    }
    // Whatever the buffer pointed to is dropped, not released, so a caller must not hand in a
    // buffer that holds its only pointer to allocated memory. From here on an early return leaves
    // an empty output.
    out->value = nullptr;
    out->length = 0;
    return ctx;
}

// The protection context of a QOP index; NULL when the index is not valid
// for the context or was never keyed.
QnatSecCtx_t Protection(const Qn2SecCtxDescStruct& ctx, OM_uint32 qop) {
    // In QN2_unwrap and QN2_verify_mic the index comes from the received header, so it must be
    // bounded by the slot count before it indexes the array. A valid index that was never keyed
    // yields its null slot, which callers report as a bad QOP like an invalid one.
    return QopValid(ctx, qop) && qop < kQn2QopSlots ? ctx.pQnatSecCtx[qop] : nullptr;
}

// With capability 0x01: the supplementary bits of the received number.
OM_uint32 SequenceBits(const Qn2SecCtxDescStruct& ctx, const Qn2TokenHdr& hdr) {
    // Old-form headers are built without a number, so there is nothing to compare.
    if (!Sequenced(ctx)) {
        return QNGSS_S_COMPLETE;
    }
    // The expected number is peerSeqNum as it stands, so callers must ask before they increment
    // it.
    return QN2_INT_CheckTokenSequence(ctx.peerSeqNum, QN2_INT_GetSequenceNumber(&hdr), ctx.fReplay,
                                      ctx.fSequence);
}

}  // namespace

extern "C" {

// The header is built first and goes into the protection call together with the message. Only a
// token that was really produced moves the sequence number on.
OM_uint32 QN2_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                   qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                   qngss_buffer_t pOutputMessageBuffer) {
    OM_uint32 major = 0;
    Qn2SecCtx_t ctx = UsableWithOutput(pMinorStatus, pContextHandle, pOutputMessageBuffer, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pInputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    // A null pointer is refused even with length 0, so an empty message still needs a non-null
    // value. Its minor code differs from the one for a missing descriptor.
    if (pInputMessageBuffer->value == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    if (pConfState != nullptr) {
        *pConfState = 0;
    }
    QnatSecCtx_t prot = Protection(*ctx, QopReq);
    if (prot == nullptr) {
        return BadQop(pMinorStatus);
    }
    // The header flag is the only place the confidentiality request is passed on, and pConfState
    // is later answered from the same flag. Any non-zero ConfReqFlag counts as a request.
    const unsigned char flags = ConfReqFlag != 0 ? QN2_FLAG_CONFIDENTIALITY : 0;
    Qn2TokenHdr hdr{};
    BuildHeader(*ctx, true, flags, QopReq, &hdr);
    if ((ctx->peerCapabilities & QN2_CAP_ASN1_WRAP) != 0) {
        // Protected and encoded in one step: the message part is made in its
        // place inside the token.
        major = qnat_generic_new_wrap_token_f(QN2_INT_mapper, pMinorStatus, prot,
                                              pInputMessageBuffer, &hdr, pOutputMessageBuffer);
    } else {
        major = qnat_generic_wrap_f(QN2_INT_mapper, pMinorStatus, prot, pInputMessageBuffer, &hdr,
                                    pOutputMessageBuffer);
    }
    // The protection call was given pMinorStatus and the mapper, so the minor status is left as it
    // stands and only the major is reduced to a plain failure.
    if (major != QNGSS_S_COMPLETE) {
        EmptyBuffer(pOutputMessageBuffer);
        return QNGSS_S_FAILURE;
    }
    // The count moves in both header forms, although only the sequenced form sends it.
    ++ctx->mySeqNum;
    if (pConfState != nullptr) {
        *pConfState = (flags & QN2_FLAG_CONFIDENTIALITY) != 0 ? 1 : 0;
    }
    return Done(pMinorStatus);
}

// The QOP is not the caller's choice here: it is read from the token's header, picks the
// protection context, and is reported back through pQopState.
OM_uint32 QN2_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                     qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                     int* pConfState, qngss_qop_t* pQopState) {
    // This is cleared before the context is looked at, so every failing return leaves it 0.
    if (pConfState != nullptr) {
        *pConfState = 0;
    }
    OM_uint32 major = 0;
    Qn2SecCtx_t ctx = UsableWithOutput(pMinorStatus, pContextHandle, pOutputMessageBuffer, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pInputMessageBuffer == nullptr || pInputMessageBuffer->length == 0 ||
        pInputMessageBuffer->value == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    // The agreed capability decides how the token is parsed; its bytes are not probed to find out
    // which form it has.
    const bool asn1 = (ctx->peerCapabilities & QN2_CAP_ASN1_WRAP) != 0;
    Qn2TokenHdr hdr{};
    qngss_buffer_desc part{0, nullptr};
    qngss_buffer_desc mac{0, nullptr};
    qngss_buffer_desc tag{0, nullptr};
    // The part, MAC and tag are views into the received token: nothing to
    // release, and no copy of a large message is made before it is checked.
    auto release = [] {};
    if (asn1) {
        major = Qnat_ASN1_ViewWrapToken(pMinorStatus, &part, &hdr, &mac, &tag, pInputMessageBuffer);
        if (major != QNGSS_S_COMPLETE) {
            release();
            return QNGSS_S_FAILURE;
        }
    } else if (!TrailingHeader(*pInputMessageBuffer, &hdr)) {
        return Answer(pMinorStatus, QN2_INT_mapper(QNAT_ST_BAD_HEADER), QNGSS_S_FAILURE);
    }
    // The header has not been verified yet at this point. pQopState is therefore written even when
    // a later step fails, and means something only if the call succeeds.
    const OM_uint32 qop = QN2_INT_GetQOP(&hdr);
    if (pQopState != nullptr) {
        *pQopState = qop;
    }
    QnatSecCtx_t prot = Protection(*ctx, qop);
    if (prot == nullptr) {
        release();
        return BadQop(pMinorStatus);
    }
    if (asn1) {
        // The tag comes before the MAC in this call, while Qnat_ASN1_ViewWrapToken takes the MAC
        // first. Both have the same type, so the compiler would not notice a swap.
        major = qnat_generic_new_unwrap_f(QN2_INT_mapper, pMinorStatus, prot, &part, &hdr, &tag,
                                          &mac, pOutputMessageBuffer);
    } else {
        major = qnat_generic_unwrap_f(QN2_INT_mapper, pMinorStatus, prot, pInputMessageBuffer, &hdr,
                                      pOutputMessageBuffer);
    }
    release();
    if (major != QNGSS_S_COMPLETE) {
        EmptyBuffer(pOutputMessageBuffer, true);
        return QNGSS_S_FAILURE;
    }
    // The number is looked at only once the token has been verified, and before peerSeqNum moves.
    // A token out of order still delivers its message; the finding is returned as bits in the
    // major status.
    const OM_uint32 bits = SequenceBits(*ctx, hdr);
    ++ctx->peerSeqNum;
    if (pConfState != nullptr) {
        *pConfState = (QN2_INT_GetFlags(&hdr) & QN2_FLAG_CONFIDENTIALITY) != 0 ? 1 : 0;
    }
    return Done(pMinorStatus, bits);
}

// MIC tokens draw their numbers from the same mySeqNum as wrap tokens, so the two kinds form one
// sequence in the order the calls succeed.
OM_uint32 QN2_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                      qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken) {
    OM_uint32 major = 0;
    Qn2SecCtx_t ctx = UsableWithOutput(pMinorStatus, pContextHandle, pMessageToken, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pMessageBuffer == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    if (pMessageBuffer->value == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    QnatSecCtx_t prot = Protection(*ctx, QopReq);
    if (prot == nullptr) {
        return BadQop(pMinorStatus);
    }
    Qn2TokenHdr hdr{};
    BuildHeader(*ctx, false, 0, QopReq, &hdr);
    major = qnat_generic_getmic_f(QN2_INT_mapper, pMinorStatus, prot, pMessageBuffer, &hdr,
                                  pMessageToken);
    if (major != QNGSS_S_COMPLETE) {
        EmptyBuffer(pMessageToken);
        return QNGSS_S_FAILURE;
    }
    ++ctx->mySeqNum;
    return Done(pMinorStatus);
}

// There is no output buffer to empty, so this call uses the plain Usable check.
OM_uint32 QN2_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                         qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                         qngss_qop_t* pQopState) {
    OM_uint32 major = 0;
    Qn2SecCtx_t ctx = Usable(pMinorStatus, pContextHandle, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pMessageBuffer == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    if (pTokenBuffer == nullptr || pTokenBuffer->length == 0 || pTokenBuffer->value == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_HEADER, QNGSS_S_DEFECTIVE_TOKEN);
    }
    Qn2TokenHdr hdr{};
    // The header is taken from the end whatever the capabilities say, since the DER form applies
    // to wrap tokens only.
    if (!TrailingHeader(*pTokenBuffer, &hdr)) {
        return Answer(pMinorStatus, QN2_INT_mapper(QNAT_ST_BAD_HEADER), QNGSS_S_DEFECTIVE_TOKEN);
    }
    const OM_uint32 qop = QN2_INT_GetQOP(&hdr);
    if (pQopState != nullptr) {
        *pQopState = qop;
    }
    QnatSecCtx_t prot = Protection(*ctx, qop);
    if (prot == nullptr) {
        return BadQop(pMinorStatus);
    }
    major = qnat_generic_verifymic_f(QN2_INT_mapper, pMinorStatus, prot, pMessageBuffer,
                                     pTokenBuffer, &hdr);
    // Unlike the other calls, the major status of the protection layer is passed on as it is, not
    // reduced to a plain failure.
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    const OM_uint32 bits = SequenceBits(*ctx, hdr);
    // QN2_unwrap advances the same counter, matching the single sequence on the sending side.
    ++ctx->peerSeqNum;
    return Done(pMinorStatus, bits);
}

OM_uint32 QN2_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                              OM_uint32* pMaxInputSize) {
    OM_uint32 major = 0;
    Qn2SecCtx_t ctx = Usable(pMinorStatus, pContextHandle, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pMaxInputSize == nullptr) {
        return NoOutput(pMinorStatus);
    }
    // An output of up to 15 bytes cannot hold even the header, so the answer is 0 with success.
    // This comes before the QOP lookup, so a bad QOP is reported only for sizes from 16 up.
    if (ReqOutputSize <= QN2_TOKEN_HDR_SIZE - 1) {
        *pMaxInputSize = 0;
        return Done(pMinorStatus);
    }
    QnatSecCtx_t prot = Protection(*ctx, QopReq);
    if (prot == nullptr) {
        return BadQop(pMinorStatus);
    }
    // The result goes into a local first, so the caller's variable keeps its value when the
    // protection layer fails.
    std::uint32_t max = 0;
    major = qnat_generic_wrap_size_limit_f(QN2_INT_mapper, pMinorStatus, prot, ConfReqFlag,
                                           ReqOutputSize, &max);
    if (major != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    *pMaxInputSize = max;
    return Done(pMinorStatus);
}

}  // extern "C"
