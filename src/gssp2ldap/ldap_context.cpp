// The LDAP context services (delete, export, inquire, time, user properties)
// and its message protection, which is QN2's over the owned QN2 context with
// LDAP's argument checks and minor codes.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2ldap/ldap_internal.h"
#include "qngss/gsspapi.h"

using namespace ldap;

namespace {

// Joins a calling error with a routine error, which GSS-API keeps in separate bit fields, so a
// caller can test for either. The inquiry functions below answer a null context with the calling
// error alone.
constexpr OM_uint32 kNoContextMajor = QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT;

// The context must not be null. The core goes first, while the pointer to it can still be read;
// the record itself is overwritten next and freed last.
void Destroy(LdapSecCtx* ctx) {
    if (ctx->pCore != nullptr) {
        OM_uint32 ignored = 0;
        qn2::DestroyContext(ctx->pCore, &ignored);
    }
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    OPENSSL_cleanse(ctx, sizeof *ctx);
    std::free(ctx);
}

// The context of a protection call, or NULL with the status in *pMajor.
LdapSecCtx* Ready(OM_uint32* pMinor, qngss_ctx_id_t handle, OM_uint32* pMajor) {
    auto* ctx = static_cast<LdapSecCtx*>(handle);
    if (ctx == nullptr) {
        *pMajor = Answer(pMinor, LDAP_MIN_NO_CONTEXT, kNoContextMajor);
        return nullptr;
    }
    // The flag alone is not enough: callers dereference pCore straight after this, so a missing
    // core also counts as not ready.
    if ((ctx->uFlags & kProtReady) == 0 || ctx->pCore == nullptr) {
        *pMajor = Answer(pMinor, LDAP_MIN_NOT_READY, QNGSS_S_FAILURE);
        return nullptr;
    }
    return ctx;
}

// Shared by wrap, get_mic and wrap_size_limit, so a refused QOP gives the same pair of codes in
// all three.
OM_uint32 BadQop(OM_uint32* pMinor) {
    return Answer(pMinor, LDAP_MIN_BAD_INPUT, QNGSS_S_BAD_QOP);
}

}  // namespace

extern "C" {

OM_uint32 ldapv3_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_buffer_t pOutputToken) {
    // A null handle, or one already deleted, is not an error: the call still succeeds. Clearing
    // the handle is what makes a repeated delete harmless.
    if (ppContextHandle != nullptr && *ppContextHandle != nullptr) {
        Destroy(static_cast<LdapSecCtx*>(*ppContextHandle));
        *ppContextHandle = nullptr;
    }
    // Nothing has to be sent to the peer on deletion, so the token comes back empty. The old
    // contents of the buffer are overwritten, not freed.
    if (pOutputToken != nullptr) {
        pOutputToken->value = nullptr;
        pOutputToken->length = 0;
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_export_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                    qngss_buffer_t pInterprocessToken) {
    auto* ctx = ppContextHandle != nullptr ? static_cast<LdapSecCtx*>(*ppContextHandle) : nullptr;
    if (ctx == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CONTEXT, kNoContextMajor);
    }
    if ((ctx->uFlags & kProtReady) == 0 || ctx->pCore == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NOT_READY, QNGSS_S_FAILURE);
    }
    // The last of the argument checks. All of them come before the export, so a refused call
    // leaves the context usable.
    if (pInterprocessToken == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // The same token as QN2's; exporting consumes the QN2 context.
    qngss_ctx_id_t core = ctx->pCore;
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_export_sec_context(&minor, &core, pInterprocessToken);
    // QN2 works on a local handle and may change it. Writing the result back makes Destroy release
    // just what QN2 has left, and not a core that is already gone.
    ctx->pCore = static_cast<Qn2SecCtx_t>(core);
    // The LDAP context ends here even if the export failed, so the caller cannot try again with
    // the same handle.
    Destroy(ctx);
    *ppContextHandle = nullptr;
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, major, minor);
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                 OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                 OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen) {
    const auto* ctx = static_cast<const LdapSecCtx*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CONTEXT, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    OM_uint32 minor = 0;
    if (ppSrcName != nullptr) {
        *ppSrcName = nullptr;
        // A context without a source name is no failure: the output stays null and the call goes
        // on.
        if (ctx->pCore->pSrcName != nullptr &&
            gssp_duplicate_name(&minor, ctx->pCore->pSrcName, ppSrcName) != QNGSS_S_COMPLETE) {
            return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
        }
    }
    if (ppTargName != nullptr) {
        *ppTargName = nullptr;
        if (ctx->pCore->pTargetName != nullptr &&
            gssp_duplicate_name(&minor, ctx->pCore->pTargetName, ppTargName) != QNGSS_S_COMPLETE) {
            OM_uint32 ignored = 0;
            // The source name was already handed out, so it is taken back here; otherwise a failed
            // call would leave the caller with a name to release.
            if (ppSrcName != nullptr && *ppSrcName != nullptr) {
                gssp_release_name(&ignored, ppSrcName);
            }
            return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
        }
    }
    if (ppMechType != nullptr) {
        *ppMechType = settings().pOid;
    }
    // Flags and lifetime are worked out from the context by a shared helper.
    SetRetArgs(*ctx, pCtxFlags, pLifetimeRec);
    // ClientOrServer is 0 on the side that started the logon, so the result is the reverse: 0
    // gives 1, anything else gives 0.
    if (pLocallyInitiated != nullptr) {
        *pLocallyInitiated = ctx->pCore->ClientOrServer == 0 ? 1 : 0;
    }
    // Open means that the logon has reached kComplete; a context still exchanging tokens reports
    // 0.
    if (pOpen != nullptr) {
        *pOpen = ctx->state == kComplete ? 1 : 0;
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              OM_uint32* pTimeRec) {
    if (pContextHandle == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CONTEXT, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    // The context is tested for null but not read: the same fixed lifetime is given for every
    // context, whatever its state.
    if (pTimeRec == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pTimeRec = 0xFFFFFFFFu;
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                             qngss_buffer_t pBuffer) {
    const auto* ctx = static_cast<const LdapSecCtx*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CONTEXT, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pBuffer == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    OM_uint32 minor = 0;
    // The answer is QN2's, taken from the core. No readiness check comes first, so the call is not
    // tied to finished protection.
    const OM_uint32 major = QN2_inquire_properties_for_user(&minor, ctx->pCore, pBuffer);
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, major, minor);
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                      qngss_qop_t QopReq, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                      qngss_buffer_t pOutputMessageBuffer) {
    if (pOutputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Emptied before the remaining checks, so a caller that looks at the buffer after one of them
    // fails finds no stale pointer. Earlier contents are not freed.
    pOutputMessageBuffer->value = nullptr;
    pOutputMessageBuffer->length = 0;
    if (pInputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    OM_uint32 major = 0;
    LdapSecCtx* ctx = Ready(pMinorStatus, pContextHandle, &major);
    if (ctx == nullptr) {
        return major;
    }
    // Has to follow Ready, since it dereferences the core.
    if (!qn2::QopValid(*ctx->pCore, QopReq)) {
        return BadQop(pMinorStatus);
    }
    OM_uint32 minor = 0;
    major = QN2_wrap(&minor, ctx->pCore, ConfReqFlag, QopReq, pInputMessageBuffer, pConfState,
                     pOutputMessageBuffer);
    // Anything other than complete is a failure here, unlike in unwrap and verify_mic, where a
    // major may also carry informational bits.
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, major, minor);
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                        qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                        int* pConfState, qngss_qop_t* pQopState) {
    OM_uint32 major = 0;
    // Here the context is checked before the buffers, so a missing context is reported even if the
    // buffers are null as well. In wrap it is the other way round.
    LdapSecCtx* ctx = Ready(pMinorStatus, pContextHandle, &major);
    if (ctx == nullptr) {
        return major;
    }
    if (pOutputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // An empty message cannot be a wrapped one, so length zero is refused along with null.
    if (pInputMessageBuffer == nullptr || pInputMessageBuffer->length == 0 ||
        pInputMessageBuffer->value == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_FAILURE);
    }
    OM_uint32 minor = 0;
    major = QN2_unwrap(&minor, ctx->pCore, pInputMessageBuffer, pOutputMessageBuffer, pConfState,
                       pQopState);
    // Only real errors take this path. Supplementary bits, which GSS-API uses for notes such as an
    // old or out-of-order token, are passed to the caller by the Done call below.
    if (QNGSS_ERROR(major)) {
        return Remapped(pMinorStatus, major, minor);
    }
    return Done(pMinorStatus, major);
}

OM_uint32 ldapv3_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, qngss_qop_t QopReq,
                         qngss_buffer_t pMessageBuffer, qngss_buffer_t pMessageToken) {
    // The order of checks decides which error wins. A null context is reported before a null token
    // buffer, but on a context that is not ready the null token buffer is reported first, because
    // Ready comes after it.
    auto* ctx = static_cast<LdapSecCtx*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CONTEXT, kNoContextMajor);
    }
    if (pMessageToken == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    OM_uint32 major = 0;
    if (Ready(pMinorStatus, pContextHandle, &major) == nullptr) {
        return major;
    }
    if (!qn2::QopValid(*ctx->pCore, QopReq)) {
        return BadQop(pMinorStatus);
    }
    // An empty message may be signed: length 0 with a null value passes, while length 5 with a
    // null value is refused.
    if (pMessageBuffer == nullptr ||
        (pMessageBuffer->length != 0 && pMessageBuffer->value == nullptr)) {
        return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    OM_uint32 minor = 0;
    major = QN2_get_mic(&minor, ctx->pCore, QopReq, pMessageBuffer, pMessageToken);
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, major, minor);
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                            qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                            qngss_qop_t* pQopState) {
    OM_uint32 major = 0;
    LdapSecCtx* ctx = Ready(pMinorStatus, pContextHandle, &major);
    if (ctx == nullptr) {
        return major;
    }
    // A missing or empty token can never match, so it is answered as defective without calling
    // QN2.
    if (pTokenBuffer == nullptr || pTokenBuffer->length == 0 || pTokenBuffer->value == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_BAD_HEADER, QNGSS_S_DEFECTIVE_TOKEN);
    }
    if (pMessageBuffer == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NULL_BUFFER, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    OM_uint32 minor = 0;
    major = QN2_verify_mic(&minor, ctx->pCore, pMessageBuffer, pTokenBuffer, pQopState);
    if (QNGSS_ERROR(major)) {
        // A token that QN2 finds defective is reported as a plain failure, so the defective status
        // from this function points to the empty token caught above. Other majors go through as
        // they are.
        return Remapped(pMinorStatus, major == QNGSS_S_DEFECTIVE_TOKEN ? QNGSS_S_FAILURE : major,
                        minor);
    }
    return Done(pMinorStatus, major);
}

OM_uint32 ldapv3_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                 int ConfReqFlag, qngss_qop_t QopReq, OM_uint32 ReqOutputSize,
                                 OM_uint32* pMaxInputSize) {
    auto* ctx = static_cast<LdapSecCtx*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_NO_CONTEXT, kNoContextMajor);
    }
    // Checked before readiness, so a bad QOP is reported as such even while the logon is
    // unfinished. Ready has not run yet, hence the separate test that a core exists.
    if (ctx->pCore != nullptr && !qn2::QopValid(*ctx->pCore, QopReq)) {
        return BadQop(pMinorStatus);
    }
    if (pMaxInputSize == nullptr) {
        return Answer(pMinorStatus, LDAP_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    OM_uint32 major = 0;
    // Called for its checks alone. It guarantees the core that the QN2 call below needs, which the
    // QOP test above does not.
    if (Ready(pMinorStatus, pContextHandle, &major) == nullptr) {
        return major;
    }
    OM_uint32 minor = 0;
    // Gives the largest input whose wrapped form still fits into ReqOutputSize for this QOP and
    // confidentiality choice.
    major =
        QN2_wrap_size_limit(&minor, ctx->pCore, ConfReqFlag, QopReq, ReqOutputSize, pMaxInputSize);
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, major, minor);
    }
    return Done(pMinorStatus);
}

}  // extern "C"
