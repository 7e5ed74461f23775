// The JWT context services (delete, inquire, time, user properties) and its
// message protection: sequenced headers and ASN.1 wrap tokens over the
// protection contexts of the owned QN2 context, all four QOPs valid.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt_internal.h"
#include "qnat/qnat.h"
#include "qngss/gsspapi.h"

using namespace jwt;

namespace {

// Calling error and routine error sit in separate bit fields of a GSS major status, so the two can
// be combined with OR and tested apart.
constexpr OM_uint32 kNoContextMajor = QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT;
// Upper bound, exclusive, for a QOP: 0 to 3 pass, 4 is refused. The same bound guards QOPs
// requested by the caller and QOPs read from a token header, where the value goes on to index
// pQnatSecCtx.
constexpr OM_uint32 kQopCount = 4;

// Common entry check of the message calls. On success it returns the context and leaves *pMajor
// untouched; on refusal it returns null with the minor written and *pMajor set, and the caller
// must return that major at once. Only the null-handle major varies by caller, hence the
// parameter. The handle is cast without a type check, so it must be one this mechanism handed out.
JwtSecCtx* Ready(OM_uint32* pMinor, qngss_ctx_id_t handle, OM_uint32 noContextMajor,
                 OM_uint32* pMajor) {
    auto* ctx = static_cast<JwtSecCtx*>(handle);
    if (ctx == nullptr) {
        *pMajor = Answer(pMinor, JWT_MIN_BAD_CONTEXT, noContextMajor);
        return nullptr;
    }
    // Both conditions are needed: the calls that follow pass pCore on or read its pQnatSecCtx
    // without testing it again.
    if (ctx->fProtReady == 0 || ctx->pCore == nullptr) {
        *pMajor = Answer(pMinor, JWT_MIN_NOT_READY, QNGSS_S_FAILURE);
        return nullptr;
    }
    return ctx;
}

// Translates only the minor status; each caller picks its own major. A null pMinor is tolerated.
void ReturnsOnProtection(OM_uint32* pMinor, OM_uint32 qn2Minor) {
    if (pMinor != nullptr) {
        *pMinor = FromQn2Minor(qn2Minor);
    }
}

// Refuses a sequence number at or below the last one accepted (gaps ahead
// are allowed): a captured message cannot be played again in the session.
bool Replayed(const JwtSecCtx& ctx, std::uint64_t seq) {
    // bAccepted keeps a first message numbered 0 from being refused while nothing has been
    // accepted yet. With uLastAccepted at 5, numbers 5 and 3 are refused and 9 passes; once 9 is
    // accepted, 6 to 8 are refused too.
    return ctx.bAccepted && seq <= ctx.uLastAccepted;
}

}  // namespace

extern "C" {

// Tears down the owned pCore, then the context itself, and nulls the caller's handle, so a
// repeated call through the same variable ends in QNGSS_S_NO_CONTEXT. A failure from
// DestroyContext doesn't stop the teardown; it is held back and returned at the end, when the
// handle is already gone.
OM_uint32 JWT_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                 qngss_buffer_t pOutputToken) {
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    auto* ctx = static_cast<JwtSecCtx*>(*ppContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    OM_uint32 major = QNGSS_S_COMPLETE;
    OM_uint32 minor = JWT_MIN_SUCCESS;
    if (ctx->pCore != nullptr) {
        OM_uint32 m = 0;
        major = qn2::DestroyContext(ctx->pCore, &m);
        minor = FromQn2Minor(m);
    }
    // Must come after DestroyContext, because it wipes the pCore pointer along with the rest.
    // OPENSSL_cleanse is used since a plain memset just before free may be optimised away.
    OPENSSL_cleanse(ctx, sizeof *ctx);
    std::free(ctx);
    *ppContextHandle = nullptr;
    // Deletion produces no token. The descriptor is simply overwritten, so memory it pointed to
    // before isn't freed here.
    if (pOutputToken != nullptr) {
        pOutputToken->value = nullptr;
        pOutputToken->length = 0;
    }
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinorStatus, minor, major);
    }
    return Done(pMinorStatus);
}

// Each output pointer is optional, and a null one is skipped. The context is only read, and one
// that is still being established can be queried as well: it then reports fewer flags and pOpen as
// 0.
OM_uint32 JWT_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                              OM_uint32* pLifetimeRec, qngss_OID* ppMechType, OM_uint32* pCtxFlags,
                              int* pLocallyInitiated, int* pOpen) {
    const auto* ctx = static_cast<const JwtSecCtx*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    static char anonymous[] = "<anonymous>";
    // The length leaves out the terminating NUL: sizeof is 12, so 11 characters are imported.
    qngss_buffer_desc anon{sizeof anonymous - 1, anonymous};
    OM_uint32 minor = 0;
    for (qngss_name_t* pp : {ppSrcName, ppTargName}) {
        if (pp != nullptr) {
            *pp = nullptr;
            // A failed import isn't reported: the name stays null and the call still completes, so
            // callers must be ready for a null name.
            if (gssp_import_name(&minor, &anon, GSS_C_NT_ANONYMOUS, pp) != QNGSS_S_COMPLETE) {
                *pp = nullptr;
            }
        }
    }
    if (pLifetimeRec != nullptr) {
        *pLifetimeRec = 0xFFFFFFFFu;
    }
    if (ppMechType != nullptr) {
        *ppMechType = settings().pOid;
    }
    const bool complete = ctx->state == kComplete;
    if (pCtxFlags != nullptr) {
        *pCtxFlags = QNGSS_C_CONF_FLAG | QNGSS_C_INTEG_FLAG;
        // Protection-ready and delegation are reported only in state kComplete, while
        // confidentiality and integrity are announced from the start.
        if (complete) {
            *pCtxFlags |= QNGSS_C_PROT_READY_FLAG;
            if (ctx->setDelegatedCred == 1) {
                *pCtxFlags |= QNGSS_C_DELEG_FLAG;
            }
        }
    }
    if (pLocallyInitiated != nullptr) {
        *pLocallyInitiated = ctx->pCore != nullptr && ctx->pCore->ClientOrServer == 0 ? 1 : 0;
    }
    if (pOpen != nullptr) {
        *pOpen = complete ? 1 : 0;
    }
    return Done(pMinorStatus);
}

// The handle is only tested for null and never dereferenced; the answer is the same for every
// context.
OM_uint32 JWT_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                           OM_uint32* pTimeRec) {
    if (pContextHandle == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    if (pTimeRec == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pTimeRec = 0xFFFFFFFFu;
    return Done(pMinorStatus);
}

OM_uint32 JWT_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                          qngss_buffer_t pBuffer) {
    const auto* ctx = static_cast<const JwtSecCtx*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_CONTEXT, kNoContextMajor);
    }
    if (pBuffer == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_inquire_properties_for_user(&minor, ctx->pCore, pBuffer);
    // Unlike the message calls, which reduce a QN2 failure to QNGSS_S_FAILURE, this one passes the
    // major through unchanged.
    if (major != QNGSS_S_COMPLETE) {
        ReturnsOnProtection(pMinorStatus, minor);
        return major;
    }
    return Done(pMinorStatus);
}

// Checks the arguments, then leaves building the token to QN2_wrap on the owned pCore. An empty
// message is accepted as long as its value pointer isn't null.
OM_uint32 JWT_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                   qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                   qngss_buffer_t pOutputMessageBuffer) {
    OM_uint32 major = 0;
    JwtSecCtx* ctx = Ready(pMinorStatus, pContextHandle, kNoContextMajor, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pOutputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Cleared before the remaining checks, so that a later refusal leaves an empty descriptor and
    // not a stale pointer the caller might release.
    pOutputMessageBuffer->value = nullptr;
    pOutputMessageBuffer->length = 0;
    if (pInputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pInputMessageBuffer->value == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    if (pConfState != nullptr) {
        *pConfState = 0;
    }
    if (QopReq >= kQopCount) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_BAD_QOP);
    }
    OM_uint32 minor = 0;
    major = QN2_wrap(&minor, ctx->pCore, ConfReqFlag, QopReq, pInputMessageBuffer, pConfState,
                     pOutputMessageBuffer);
    // The major is flattened to QNGSS_S_FAILURE; the detail survives only in the mapped minor.
    if (major != QNGSS_S_COMPLETE) {
        ReturnsOnProtection(pMinorStatus, minor);
        return QNGSS_S_FAILURE;
    }
    return Done(pMinorStatus);
}

// Splits the token into header and parts, uses the header to choose the protection context and
// test the sequence number, and only then unwraps. The context's sequence state changes only after
// the unwrap has succeeded.
OM_uint32 JWT_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                     qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                     int* pConfState, qngss_qop_t* pQopState) {
    if (pConfState != nullptr) {
        *pConfState = 0;
    }
    OM_uint32 major = 0;
    JwtSecCtx* ctx = Ready(pMinorStatus, pContextHandle, kNoContextMajor, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pOutputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    pOutputMessageBuffer->value = nullptr;
    pOutputMessageBuffer->length = 0;
    if (pInputMessageBuffer == nullptr || pInputMessageBuffer->length == 0 ||
        pInputMessageBuffer->value == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    Qn2TokenHdr hdr{};
    // No path below frees these three descriptors; they serve as views for the duration of the
    // call.
    qngss_buffer_desc part{0, nullptr};
    qngss_buffer_desc mac{0, nullptr};
    qngss_buffer_desc tag{0, nullptr};
    major = Qnat_ASN1_ViewWrapToken(pMinorStatus, &part, &hdr, &mac, &tag, pInputMessageBuffer);
    // The minor was handed to the parser directly, so only the major is left to set.
    if (major != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    // This value comes from the token and is stored for the caller before it is checked, so
    // *pQopState means something only when the call succeeds.
    const OM_uint32 qop = QN2_INT_GetQOP(&hdr);
    if (pQopState != nullptr) {
        *pQopState = qop;
    }
    // The range test has to stand first, as it protects the array access. A QOP in range is still
    // refused when it has no protection context.
    if (qop >= kQopCount || ctx->pCore->pQnatSecCtx[qop] == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_BAD_QOP);
    }
    const std::uint64_t seq = QN2_INT_GetSequenceNumber(&hdr);
    if (Replayed(*ctx, seq)) {
        // The supplementary bit tells the caller which case applied: with 5 accepted last, another
        // 5 is a duplicate and 4 is an old token.
        return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN,
                      QNGSS_S_FAILURE | (seq == ctx->uLastAccepted ? QNGSS_S_DUPLICATE_TOKEN
                                                                   : QNGSS_S_OLD_TOKEN));
    }
    major = qnat_generic_new_unwrap_f(JWT_INT_mapper, pMinorStatus, ctx->pCore->pQnatSecCtx[qop],
                                      &part, &hdr, &tag, &mac, pOutputMessageBuffer);
    if (major != QNGSS_S_COMPLETE) {
        // Keeps output of a failed unwrap from reaching the caller.
        qn2::EmptyBuffer(pOutputMessageBuffer, true);
        return QNGSS_S_FAILURE;
    }
    // Recorded only now, so a message that fails the unwrap can't move the mark forward and cause
    // genuine lower numbers to be refused. peerSeqNum holds the next number: after 9 it is 10.
    ctx->bAccepted = true;
    ctx->uLastAccepted = seq;
    ctx->pCore->peerSeqNum = seq + 1;
    // Set from the header flag only once the unwrap has succeeded; on every earlier return it
    // stays 0.
    if (pConfState != nullptr) {
        *pConfState = (QN2_INT_GetFlags(&hdr) & QN2_FLAG_CONFIDENTIALITY) != 0 ? 1 : 0;
    }
    return Done(pMinorStatus);
}

// Same shape as JWT_wrap, with the token as the output, but a null handle gives QNGSS_S_FAILURE in
// place of QNGSS_S_NO_CONTEXT.
OM_uint32 JWT_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                      qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken) {
    OM_uint32 major = 0;
    JwtSecCtx* ctx = Ready(pMinorStatus, pContextHandle,
                           QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pMessageToken == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    pMessageToken->value = nullptr;
    pMessageToken->length = 0;
    if (pMessageBuffer == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    if (pMessageBuffer->value == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    if (QopReq >= kQopCount) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_BAD_QOP);
    }
    OM_uint32 minor = 0;
    major = QN2_get_mic(&minor, ctx->pCore, QopReq, pMessageBuffer, pMessageToken);
    if (major != QNGSS_S_COMPLETE) {
        ReturnsOnProtection(pMinorStatus, minor);
        return QNGSS_S_FAILURE;
    }
    return Done(pMinorStatus);
}

OM_uint32 JWT_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                         qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                         qngss_qop_t* pQopState) {
    OM_uint32 major = 0;
    JwtSecCtx* ctx = Ready(pMinorStatus, pContextHandle, kNoContextMajor, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pMessageBuffer == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_FAILURE);
    }
    // The minimum length keeps the header offset computed below from going negative.
    if (pTokenBuffer == nullptr || pTokenBuffer->length < QN2_TOKEN_HDR_SIZE ||
        pTokenBuffer->value == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_HEADER, QNGSS_S_DEFECTIVE_TOKEN);
    }
    Qn2TokenHdr hdr{};
    const auto* bytes = static_cast<const unsigned char*>(pTokenBuffer->value);
    // The header is the last QN2_TOKEN_HDR_SIZE bytes of the token, so it is located from the end;
    // in a token of exactly that size it starts at offset 0.
    if (QN2_INT_ExtractHeader_f(bytes + pTokenBuffer->length - QN2_TOKEN_HDR_SIZE, &hdr) !=
        QN2_HDR_ACCEPTED) {
        // QNAT_ST_BAD_HEADER is a status of the qnat layer, so it goes through the mapper, unlike
        // the JWT_MIN_ codes.
        return Answer(pMinorStatus, JWT_INT_mapper(QNAT_ST_BAD_HEADER), QNGSS_S_DEFECTIVE_TOKEN);
    }
    const OM_uint32 qop = QN2_INT_GetQOP(&hdr);
    if (pQopState != nullptr) {
        *pQopState = qop;
    }
    if (qop >= kQopCount || ctx->pCore->pQnatSecCtx[qop] == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_BAD_QOP);
    }
    ctx->pCore->peerSeqNum = QN2_INT_GetSequenceNumber(&hdr);
    major = qnat_generic_verifymic_f(JWT_INT_mapper, pMinorStatus, ctx->pCore->pQnatSecCtx[qop],
                                     pMessageBuffer, pTokenBuffer, &hdr);
    // The major is returned as it came, so the caller sees the reason the verification gave;
    // JWT_unwrap flattens it.
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    ++ctx->pCore->peerSeqNum;
    return Done(pMinorStatus);
}

OM_uint32 JWT_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                              OM_uint32* pMaxInputSize) {
    OM_uint32 major = 0;
    JwtSecCtx* ctx = Ready(pMinorStatus, pContextHandle,
                           QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pMaxInputSize == nullptr) {
        return Answer(pMinorStatus, JWT_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // An output too small for even the header leaves no room for a message, which is answered as a
    // limit of 0 and not as an error. This precedes the QOP check, so QopReq isn't looked at in
    // that case.
    if (ReqOutputSize < QN2_TOKEN_HDR_SIZE) {
        *pMaxInputSize = 0;
        return Done(pMinorStatus);
    }
    if (QopReq >= kQopCount) {
        return Answer(pMinorStatus, JWT_MIN_BAD_INPUT, QNGSS_S_BAD_QOP);
    }
    OM_uint32 minor = 0;
    major =
        QN2_wrap_size_limit(&minor, ctx->pCore, ConfReqFlag, QopReq, ReqOutputSize, pMaxInputSize);
    if (major != QNGSS_S_COMPLETE) {
        ReturnsOnProtection(pMinorStatus, minor);
        return QNGSS_S_FAILURE;
    }
    return Done(pMinorStatus);
}

}  // extern "C"
