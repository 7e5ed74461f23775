// The Kerberos mechanism's services beside context establishment: message
// protection with its token header, context and credential services, and
// the name and OID-set operations handed to the system library.
#include <cstdlib>
#include <cstring>

#include "gssp2gss/gss_internal.h"
#include "qngss/gsspapi.h"

using namespace gssp2gss;

namespace {

// Plain cast with no check: the handle must be null or point to a Gssp2gssCtx, and a null handle
// stays null. Callers test for null before they use a field.
Gssp2gssCtx* ContextOf(qngss_ctx_id_t handle) {
    return static_cast<Gssp2gssCtx*>(handle);
}

// A null framework credential becomes a null system credential, which GSS-API reads as the default
// credential. A non-null handle must point to a Gssp2gssCred, as the cast is unchecked.
void* SystemCred(qngss_cred_id_t cred) {
    return cred != nullptr ? static_cast<Gssp2gssCred*>(cred)->phGssCredential : nullptr;
}

// Only reads the system name already held in the record and creates nothing. Callers therefore run
// gssp2gss_INT_ImportGssName on the name first.
void* SystemName(qngss_name_t name) {
    return name != nullptr ? NameRecord(name)->pGssName : nullptr;
}

// Used by the query services, which pass a null context on and leave the verdict to the system
// library. The message protection services test NoSystemContext instead and answer by themselves.
void* SystemContext(qngss_ctx_id_t handle) {
    return handle != nullptr ? ContextOf(handle)->phGssContext : nullptr;
}

// True in two cases: there is no framework handle, or the record exists but holds no system
// context. Both must be ruled out before phGssContext is handed to a per-message call.
bool NoSystemContext(qngss_ctx_id_t handle) {
    return handle == nullptr || ContextOf(handle)->phGssContext == nullptr;
}

// Joins a calling error and a routine error in one major status. GSS-API keeps the two in separate
// bit fields, so the caller can test for either.
OM_uint32 NoContext(OM_uint32* pMinor) {
    return Answer(pMinor, GSSP2GSS_MIN_BAD_HANDLE,
                  QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
}

// Replaces a returned system name by a framework name that owns it.
OM_uint32 WrapReturnedName(OM_uint32* pMinor, OM_uint32 major, qngss_name_t* ppName) {
    // A null ppName means the caller did not ask for the name, and a null *ppName means the
    // library returned none. In both cases, and on an earlier error, the incoming status passes
    // through unchanged, which lets calls be chained.
    if (QNGSS_ERROR(major) || ppName == nullptr || *ppName == nullptr) {
        return major;
    }
    // The slot briefly holds a system pointer under a framework type. It is moved to a local and
    // the slot cleared before wrapping, so that the caller is not left with a system name that it
    // would treat as a framework record.
    void* system = *ppName;
    *ppName = nullptr;
    OM_uint32 minor = 0;
    const OM_uint32 wrapped = gssp2gss_INT_MakeQngssName(&minor, system, ppName);
    // Without a wrapper nothing owns the system name, so it is released here. The release writes
    // its minor status to a throwaway variable, which keeps the wrapping error as the one
    // reported.
    if (QNGSS_ERROR(wrapped)) {
        if (sys().ftn_gssp_release_name != nullptr) {
            OM_uint32 ignored = 0;
            sys().ftn_gssp_release_name(&ignored, &system);
        }
        return Answer(pMinor, minor, wrapped);
    }
    return major;
}

// Frames a system token behind a header of the given message type.
OM_uint32 FrameMessage(OM_uint32* pMinor, unsigned char MsgType, qngss_buffer_desc& system,
                       std::size_t trailer, qngss_buffer_t pOut) {
    // The header records token plus trailer but not itself. A 60-byte token with no trailer gives
    // a body of 60 and an output of GSSP2GSS_TOKEN_HDR_SIZE + 60 bytes; a trailer adds its size to
    // both figures.
    const std::size_t body = system.length + trailer;
    auto* out = static_cast<unsigned char*>(std::malloc(GSSP2GSS_TOKEN_HDR_SIZE + body));
    if (out == nullptr) {
        ReleaseSystemBuffer(system);
        return Answer(pMinor, GSSP2GSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    GSSP2GSS_INT_BuildTokenHdr(MsgType, GSSP2GSS_NOTAPPLICABLE, static_cast<std::uint32_t>(body),
                               GSSP2GSS_CAP_NOT_APPLICABLE, out);
    // An empty token may come with a null value pointer, which memcpy must not be given even for
    // zero bytes.
    if (system.length != 0) {
        std::memcpy(out + GSSP2GSS_TOKEN_HDR_SIZE, system.value, system.length);
    }
    std::memset(out + GSSP2GSS_TOKEN_HDR_SIZE + system.length, 0, trailer);
    ReleaseSystemBuffer(system);
    pOut->value = out;
    pOut->length = GSSP2GSS_TOKEN_HDR_SIZE + body;
    return Done(pMinor);
}

// A failed store releases the set of stored elements; success reports our own minor.
OM_uint32 StoreResult(OM_uint32* pMinor, OM_uint32 major, qngss_OID_set* ppElementsStored) {
    if (!QNGSS_ERROR(major)) {
        return Done(pMinor, major);
    }
    // The set was filled by the system library, so it goes back through that library's release
    // function. The caller's pointer is passed itself, not a copy, so the release can also clear
    // it.
    if (ppElementsStored != nullptr && *ppElementsStored != nullptr &&
        sys().ftn_gssp_release_oid_set != nullptr) {
        OM_uint32 ignored = 0;
        sys().ftn_gssp_release_oid_set(&ignored, ppElementsStored);
    }
    return major;
}

// Shared answer for the credential services this mechanism does not provide. Their other arguments
// are neither read nor written, so output parameters keep the values they had.
OM_uint32 NotOffered(OM_uint32* pMinor) {
    return qngss::mech::NotOffered(pMinor, GSSP2GSS_MIN_NOT_IMPLEMENTED);
}

}  // namespace

extern "C" {

// Protects a message in two steps: the system library produces its own token, then FrameMessage
// puts the header in front and copies it into memory allocated here. The requested QOP is ignored
// and 0, the default, is passed on.
OM_uint32 gssp2gss_wrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle, int ConfReqFlag,
                        qngss_qop_t /*QopReq*/, qngss_buffer_t pInputMessageBuffer, int* pConfState,
                        qngss_buffer_t pOutputMessageBuffer) {
    // Table entries are filled by gssp2gss_configure, one per symbol found. An entry stays null
    // when the loaded library lacks that symbol, so each service tests its own entry before
    // calling through it.
    if (sys().ftn_gssp_wrap == nullptr) {
        return Unavailable(pMinorStatus);
    }
    if (NoSystemContext(pContextHandle)) {
        return NoContext(pMinorStatus);
    }
    // Checked before the system call, because afterwards there would be a finished token and
    // nowhere to put it.
    if (pOutputMessageBuffer == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_BUFFER_POINTER, QNGSS_S_FAILURE);
    }
    Gssp2gssCtx* ctx = ContextOf(pContextHandle);
    // Starts out empty so that the error path can pass it to ReleaseSystemBuffer even if the
    // library never wrote to it.
    qngss_buffer_desc system{0, nullptr};
    const OM_uint32 major = sys().ftn_gssp_wrap(pMinorStatus, ctx->phGssContext, ConfReqFlag, 0,
                                                pInputMessageBuffer, pConfState, &system);
    if (QNGSS_ERROR(major)) {
        ReleaseSystemBuffer(system);
        return major;
    }
    // Peers of type 1 get extra zero bytes after the token, counted in the header's length.
    // gssp2gss_unwrap tests the same field and takes the same amount off, so the two places must
    // change together.
    const std::size_t trailer = ctx->ContextAddOn.PeerType == 1 ? GSSP2GSS_TYPE1_TRAILER : 0;
    return FrameMessage(pMinorStatus, GSSP2GSS_ENCRYPTMSG, system, trailer, pOutputMessageBuffer);
}

// Reverses gssp2gss_wrap: checks and reads the header, removes the trailer for a type 1 peer, and
// gives the remaining token to the system library. The plaintext is copied into a framework
// buffer, and the library's own copy is zeroed before release.
OM_uint32 gssp2gss_unwrap(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                          qngss_buffer_t pInputMessageBuffer, qngss_buffer_t pOutputMessageBuffer,
                          int* pConfState, qngss_qop_t* pQopState) {
    if (sys().ftn_gssp_unwrap == nullptr) {
        return Unavailable(pMinorStatus);
    }
    if (NoSystemContext(pContextHandle)) {
        return NoContext(pMinorStatus);
    }
    if (pInputMessageBuffer == nullptr || pInputMessageBuffer->value == nullptr ||
        pInputMessageBuffer->length == 0) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_BUFFER, QNGSS_S_FAILURE);
    }
    // The whole fixed header must be present before the check and extract calls read from it. A
    // buffer of exactly the header size passes this test and is left to the later ones.
    if (pInputMessageBuffer->length < GSSP2GSS_TOKEN_HDR_SIZE) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_FAILURE);
    }
    const auto* bytes = static_cast<const unsigned char*>(pInputMessageBuffer->value);
    if (const OM_uint32 bad = GSSP2GSS_INT_CheckHeader(bytes, pInputMessageBuffer->length);
        bad != GSSP2GSS_MIN_SUCCESS) {
        return Answer(pMinorStatus, bad, QNGSS_S_FAILURE);
    }
    tokenHdr_s header{};
    GSSP2GSS_INT_ExtractHeader(bytes, &header);
    // The token length comes from the header field, not from the size of the caller's buffer, so
    // GSSP2GSS_INT_CheckHeader has to accept the header before this value is used.
    std::size_t length = header.ulMsgLength;
    if (ContextOf(pContextHandle)->ContextAddOn.PeerType == 1) {
        // The length is unsigned, so subtracting a larger trailer would wrap round to a huge
        // value. A length equal to the trailer is allowed and leaves an empty token for the system
        // library to judge.
        if (length < GSSP2GSS_TYPE1_TRAILER) {
            return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_FAILURE);
        }
        length -= GSSP2GSS_TYPE1_TRAILER;
    }
    // Points into the caller's token without copying it. The const_cast is needed only because the
    // descriptor's value pointer is not const.
    qngss_buffer_desc input{length, const_cast<unsigned char*>(bytes) + GSSP2GSS_TOKEN_HDR_SIZE};
    qngss_buffer_desc system{0, nullptr};
    const OM_uint32 major =
        sys().ftn_gssp_unwrap(pMinorStatus, ContextOf(pContextHandle)->phGssContext, &input,
                              &system, pConfState, pQopState);
    if (QNGSS_ERROR(major)) {
        ReleaseSystemBuffer(system);
        return major;
    }
    // Hand out a buffer of our own allocation so the caller's release works.
    if (pOutputMessageBuffer != nullptr) {
        // The output is emptied first, so an empty message yields a null value and length 0
        // without any allocation. A caller that passes no output buffer still has the token
        // processed, and the plaintext is then dropped.
        pOutputMessageBuffer->value = nullptr;
        pOutputMessageBuffer->length = 0;
        const qngss_buffer_desc clear{system.length, system.value};
        if (system.length != 0 &&
            QNGSS_ERROR(gssp_duplicate_buffer(nullptr, &clear, pOutputMessageBuffer))) {
            // The plaintext is wiped on this path too, since the early return skips the wipe
            // below.
            std::memset(system.value, 0, system.length);
            ReleaseSystemBuffer(system);
            return Answer(pMinorStatus, GSSP2GSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
    }
    // Must come before the release, while the memory still belongs to this call. The null test
    // matters because memset may not be given a null pointer.
    if (system.value != nullptr) {
        std::memset(system.value, 0, system.length);
    }
    ReleaseSystemBuffer(system);
    // Keeps the calling and routine error fields and drops the low 16 bits, where GSS-API puts
    // supplementary information. A status of 0x00000002, for example, is returned as 0.
    return Done(pMinorStatus, major & 0xFFFF0000u);
}

// Works like gssp2gss_wrap but frames the result as a signature message and never adds a trailer,
// whatever the peer type. gssp2gss_verify_mic relies on this when it takes the full header length
// as the MIC.
OM_uint32 gssp2gss_get_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                           qngss_qop_t /*QopReq*/, qngss_buffer_t pMessageBuffer,
                           qngss_buffer_t pMessageToken) {
    if (sys().ftn_gssp_get_mic == nullptr) {
        return Unavailable(pMinorStatus);
    }
    if (NoSystemContext(pContextHandle)) {
        return NoContext(pMinorStatus);
    }
    if (pMessageToken == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_BUFFER_POINTER, QNGSS_S_FAILURE);
    }
    qngss_buffer_desc system{0, nullptr};
    const OM_uint32 major = sys().ftn_gssp_get_mic(
        pMinorStatus, ContextOf(pContextHandle)->phGssContext, 0, pMessageBuffer, &system);
    if (QNGSS_ERROR(major)) {
        ReleaseSystemBuffer(system);
        return major;
    }
    return FrameMessage(pMinorStatus, GSSP2GSS_SIGNATUREMSG, system, 0, pMessageToken);
}

// Checks a framed signature against the message. The system library's major and minor status are
// returned unaltered, supplementary bits included, so the caller can see what it reported about
// the token.
OM_uint32 gssp2gss_verify_mic(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              qngss_buffer_t pMessageBuffer, qngss_buffer_t pTokenBuffer,
                              qngss_qop_t* pQopState) {
    if (sys().ftn_gssp_verify_mic == nullptr) {
        return Unavailable(pMinorStatus);
    }
    if (NoSystemContext(pContextHandle)) {
        return NoContext(pMinorStatus);
    }
    // An empty message is refused with the same status as a missing or short token, before the
    // system library is asked.
    if (pMessageBuffer == nullptr || pMessageBuffer->length == 0 || pTokenBuffer == nullptr ||
        pTokenBuffer->value == nullptr || pTokenBuffer->length < GSSP2GSS_TOKEN_HDR_SIZE) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    const auto* bytes = static_cast<const unsigned char*>(pTokenBuffer->value);
    if (const OM_uint32 bad = GSSP2GSS_INT_CheckHeader(bytes, pTokenBuffer->length);
        bad != GSSP2GSS_MIN_SUCCESS) {
        // An old peer is reported as a general failure rather than a defective token; other header
        // errors count as defective. gssp2gss_unwrap makes no such distinction and answers
        // QNGSS_S_FAILURE for all of them.
        return Answer(pMinorStatus, bad,
                      bad == GSSP2GSS_MIN_OLD_PEER ? QNGSS_S_FAILURE : QNGSS_S_DEFECTIVE_TOKEN);
    }
    tokenHdr_s header{};
    GSSP2GSS_INT_ExtractHeader(bytes, &header);
    // No trailer is subtracted here, because gssp2gss_get_mic frames its token with a trailer of
    // 0.
    qngss_buffer_desc mic{header.ulMsgLength,
                          const_cast<unsigned char*>(bytes) + GSSP2GSS_TOKEN_HDR_SIZE};
    return sys().ftn_gssp_verify_mic(pMinorStatus, ContextOf(pContextHandle)->phGssContext,
                                     pMessageBuffer, &mic, pQopState);
}

// Deletes the system context first and the framework record after it, since the record holds the
// only pointer used to reach the system context. On the normal path the caller's handle ends up
// null.
OM_uint32 gssp2gss_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                      qngss_buffer_t pOutputToken) {
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_HANDLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    Gssp2gssCtx* ctx = ContextOf(*ppContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_DELETE_CONTEXT,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    // No token is ever produced for the peer, so the length is set to 0 and the value pointer is
    // left alone.
    if (pOutputToken != nullptr) {
        pOutputToken->length = 0;
    }
    OM_uint32 major = QNGSS_S_COMPLETE;
    // Set in advance because the system call, which would otherwise write the minor status, is
    // skipped for a context that never got a system handle. Such a context is deleted with
    // QNGSS_S_COMPLETE.
    if (pMinorStatus != nullptr) {
        *pMinorStatus = GSSP2GSS_MIN_SUCCESS;
    }
    if (ctx->phGssContext != nullptr) {
        if (sys().ftn_gssp_delete_sec_context == nullptr) {
            return Unavailable(pMinorStatus);
        }
        major = sys().ftn_gssp_delete_sec_context(pMinorStatus, &ctx->phGssContext, nullptr);
    }
    // Runs even when the system library reported an error. That error is still returned, but the
    // handle is gone and must not be deleted a second time.
    FreeContextRecord(ctx);
    *ppContextHandle = nullptr;
    return major;
}

// Has no successful outcome. Once the arguments pass, the context is marked as only partly set up
// and a failure is returned. The caller keeps the handle and still has to delete it, and
// pInterprocessToken is not written.
OM_uint32 gssp2gss_export_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                      qngss_buffer_t pInterprocessToken) {
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_HANDLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    if (*ppContextHandle == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_NULL_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    if (pInterprocessToken == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // A client context holds no wrapped secret key to build the token from.
    ContextOf(*ppContextHandle)->ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
    return Answer(pMinorStatus, GSSP2GSS_MIN_DECRYPT_SECRET_KEY, QNGSS_S_FAILURE);
}

OM_uint32 gssp2gss_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                   qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                                   OM_uint32* pLifetimeRec, qngss_OID* ppMechType,
                                   OM_uint32* pCtxFlags, int* pLocallyInitiated, int* pOpen) {
    if (sys().ftn_gssp_inquire_context == nullptr) {
        return Unavailable(pMinorStatus);
    }
    void* system = SystemContext(pContextHandle);
    OM_uint32 major =
        sys().ftn_gssp_inquire_context(pMinorStatus, system, ppSrcName, ppTargName, pLifetimeRec,
                                       ppMechType, pCtxFlags, pLocallyInitiated, pOpen);
    // The library wrote system names straight into the caller's slots, so each is exchanged for a
    // framework name. The status of the first exchange feeds the second, and so an error reaches
    // the return value.
    major = WrapReturnedName(pMinorStatus, major, ppSrcName);
    return WrapReturnedName(pMinorStatus, major, ppTargName);
}

OM_uint32 gssp2gss_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                OM_uint32* pTimeRec) {
    if (sys().ftn_gssp_context_time == nullptr) {
        return Unavailable(pMinorStatus);
    }
    void* system = SystemContext(pContextHandle);
    return sys().ftn_gssp_context_time(pMinorStatus, system, pTimeRec);
}

// Passes QOP 0 just as gssp2gss_wrap does, so the limit is worked out for the same protection that
// wrapping will apply.
OM_uint32 gssp2gss_wrap_size_limit(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                   int ConfReqFlag, qngss_qop_t /*QopReq*/, OM_uint32 ReqOutputSize,
                                   OM_uint32* pMaxInputSize) {
    if (sys().ftn_gssp_wrap_size_limit == nullptr) {
        return Unavailable(pMinorStatus);
    }
    void* system = SystemContext(pContextHandle);
    return sys().ftn_gssp_wrap_size_limit(pMinorStatus, system, ConfReqFlag, 0, ReqOutputSize,
                                          pMaxInputSize);
}

OM_uint32 gssp2gss_inquire_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                qngss_name_t* ppName, OM_uint32* pLifetimeRec,
                                qngss_cred_usage_t* pCredUsage, qngss_OID_set* ppMechanisms) {
    if (sys().ftn_gssp_inquire_cred == nullptr) {
        return Unavailable(pMinorStatus);
    }
    void* system = SystemCred(pCredHandle);
    const OM_uint32 major = sys().ftn_gssp_inquire_cred(pMinorStatus, system, ppName, pLifetimeRec,
                                                        pCredUsage, ppMechanisms);
    // Only the name needs converting; lifetime, usage and the mechanism set are handed out as the
    // system library wrote them.
    return WrapReturnedName(pMinorStatus, major, ppName);
}

OM_uint32 gssp2gss_export_cred(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_buffer_t) {
    return NotOffered(pMinorStatus);
}

OM_uint32 gssp2gss_import_cred(OM_uint32* pMinorStatus, qngss_buffer_t, qngss_cred_id_t*,
                               qngss_OID*) {
    return NotOffered(pMinorStatus);
}

OM_uint32 gssp2gss_inquire_imported_cred(OM_uint32* pMinorStatus, qngss_cred_id_t, qngss_buffer_t,
                                         qngss_OID*, qngss_buffer_t, OM_uint32*) {
    return NotOffered(pMinorStatus);
}

// Stores the system credential behind the handle; a null handle stands for the default credential.
// StoreResult then settles the minor status and the set of stored elements.
OM_uint32 gssp2gss_store_cred(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                              qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                              OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                              qngss_OID_set* ppElementsStored,
                              qngss_cred_usage_t* pCredUsageStored) {
    if (sys().ftn_gssp_store_cred == nullptr) {
        return Unavailable(pMinorStatus);
    }
    void* system = SystemCred(pCredHandle);
    const OM_uint32 major =
        sys().ftn_gssp_store_cred(pMinorStatus, system, CredUsage, pDesiredMech, OverwriteCred,
                                  DefaultCred, ppElementsStored, pCredUsageStored);
    return StoreResult(pMinorStatus, major, ppElementsStored);
}

// Same flow as gssp2gss_store_cred, with the target store description passed through unchanged.
OM_uint32 gssp2gss_store_cred_into(OM_uint32* pMinorStatus, qngss_cred_id_t pCredHandle,
                                   qngss_cred_usage_t CredUsage, qngss_OID pDesiredMech,
                                   OM_uint32 OverwriteCred, OM_uint32 DefaultCred,
                                   qngss_const_key_value_set_t pCredStore,
                                   qngss_OID_set* ppElementsStored,
                                   qngss_cred_usage_t* pCredUsageStored) {
    if (sys().ftn_gssp_store_cred_into == nullptr) {
        return Unavailable(pMinorStatus);
    }
    void* system = SystemCred(pCredHandle);
    const OM_uint32 major =
        sys().ftn_gssp_store_cred_into(pMinorStatus, system, CredUsage, pDesiredMech, OverwriteCred,
                                       DefaultCred, pCredStore, ppElementsStored, pCredUsageStored);
    return StoreResult(pMinorStatus, major, ppElementsStored);
}

OM_uint32 gssp2gss_ccache_name_by_mech(OM_uint32* pMinorStatus, qngss_OID /*pMechType*/,
                                       const char* pName, const char** /*ppOutNameUnused*/) {
    if (pName == nullptr || *pName == '\0') {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_PARAMETER, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    // This function is specific to Kerberos and is looked up by name in gssp2gss_configure,
    // outside the numbered provider table, so it is tested on the provider itself.
    if (provider().ftn_gss_krb5_ccache_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    // The null third argument tells the library that the previous cache name is not wanted. The
    // caller's own output parameter is likewise ignored and never written.
    const OM_uint32 major = provider().ftn_gss_krb5_ccache_name(pMinorStatus, pName, nullptr);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus, major);
}

OM_uint32 gssp2gss_compare_name(OM_uint32* pMinorStatus, qngss_name_t pName1, qngss_name_t pName2,
                                int* pNameEqual) {
    if (sys().ftn_gssp_compare_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    // Both names must go through the import step before SystemName reads them below. The first
    // failure ends the call, so the second name may not have been touched.
    for (qngss_name_t n : {pName1, pName2}) {
        const OM_uint32 major = gssp2gss_INT_ImportGssName(pMinorStatus, n);
        if (QNGSS_ERROR(major)) {
            return major;
        }
    }
    return sys().ftn_gssp_compare_name(pMinorStatus, SystemName(pName1), SystemName(pName2),
                                       pNameEqual);
}

// Releases the two layers in order: the system name inside the record, then the framework name
// around it. Null names skip the first step and are left to gssp_release_name.
OM_uint32 gssp2gss_release_name(OM_uint32* pMinorStatus, qngss_name_t* ppName) {
    OM_uint32 systemMajor = QNGSS_S_COMPLETE;
    OM_uint32 systemMinor = 0;
    if (ppName != nullptr && *ppName != nullptr && NameRecord(*ppName)->pGssName != nullptr) {
        if (sys().ftn_gssp_release_name == nullptr) {
            return Unavailable(pMinorStatus);
        }
        systemMajor = sys().ftn_gssp_release_name(&systemMinor, &NameRecord(*ppName)->pGssName);
        // Cleared before the record is released, so nothing later can reach a system name that has
        // already been given up.
        NameRecord(*ppName)->pGssName = nullptr;
    }
    const OM_uint32 major = gssp_release_name(pMinorStatus, ppName);
    // A system failure takes precedence in the report, although the framework release has already
    // been carried out by then. Its minor status was kept aside because gssp_release_name was
    // given the caller's minor pointer.
    if (QNGSS_ERROR(systemMajor)) {
        return Answer(pMinorStatus, systemMinor, systemMajor);
    }
    return major;
}

OM_uint32 gssp2gss_export_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                               qngss_buffer_t pExportedName) {
    if (sys().ftn_gssp_export_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    const OM_uint32 major = gssp2gss_INT_ImportGssName(pMinorStatus, pInputName);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    return sys().ftn_gssp_export_name(pMinorStatus, SystemName(pInputName), pExportedName);
}

OM_uint32 gssp2gss_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID /*pMechanism*/,
                                          qngss_OID_set* ppNameTypes) {
    if (ppNameTypes == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_PARAMETER, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Answers from the set built by gssp2gss_configure, without a call to the system library. The
    // caller receives a duplicate and can release it without disturbing the provider's set.
    const OM_uint32 major =
        gssp_duplicate_oid_set(pMinorStatus, provider().pGssSupportedNameOids, ppNameTypes);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus);
}

OM_uint32 gssp2gss_inquire_mechs_for_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                          qngss_OID_set* ppMechTypes) {
    if (sys().ftn_gssp_inquire_mechs_for_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    const OM_uint32 major = gssp2gss_INT_ImportGssName(pMinorStatus, pInputName);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    return sys().ftn_gssp_inquire_mechs_for_name(pMinorStatus, SystemName(pInputName), ppMechTypes);
}

OM_uint32 gssp2gss_display_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                qngss_buffer_t pOutputNameBuffer, qngss_OID* ppOutputNameType) {
    if (sys().ftn_gssp_display_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    const OM_uint32 major = gssp2gss_INT_ImportGssName(pMinorStatus, pInputName);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    return sys().ftn_gssp_display_name(pMinorStatus, SystemName(pInputName), pOutputNameBuffer,
                                       ppOutputNameType);
}

// The system library returns its own kind of name, so the result is wrapped as well as the input
// being imported. Without the wrapping, the caller's later calls would read a system name as a
// framework record.
OM_uint32 gssp2gss_canonicalize_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                     qngss_OID pMechType, qngss_name_t* ppOutputName) {
    if (sys().ftn_gssp_canonicalize_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    OM_uint32 major = gssp2gss_INT_ImportGssName(pMinorStatus, pInputName);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    major = sys().ftn_gssp_canonicalize_name(pMinorStatus, SystemName(pInputName), pMechType,
                                             ppOutputName);
    return WrapReturnedName(pMinorStatus, major, ppOutputName);
}

OM_uint32 gssp2gss_duplicate_name(OM_uint32* pMinorStatus, qngss_name_t pSrcName,
                                  qngss_name_t* ppDestName) {
    if (sys().ftn_gssp_duplicate_name == nullptr) {
        return Unavailable(pMinorStatus);
    }
    OM_uint32 major = gssp2gss_INT_ImportGssName(pMinorStatus, pSrcName);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    // Duplicates only the system name and builds a new framework name around the copy, so source
    // and duplicate can be released independently.
    major = sys().ftn_gssp_duplicate_name(pMinorStatus, SystemName(pSrcName), ppDestName);
    return WrapReturnedName(pMinorStatus, major, ppDestName);
}

OM_uint32 gssp2gss_release_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer) {
    if (sys().ftn_gssp_release_buffer == nullptr) {
        return Unavailable(pMinorStatus);
    }
    return sys().ftn_gssp_release_buffer(pMinorStatus, pBuffer);
}

// The set comes directly from the system library. Unlike names, OID sets are passed between the
// two sides without a wrapper.
OM_uint32 gssp2gss_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet) {
    if (sys().ftn_gssp_indicate_mechs == nullptr) {
        return Unavailable(pMinorStatus);
    }
    return sys().ftn_gssp_indicate_mechs(pMinorStatus, ppMechSet);
}

OM_uint32 gssp2gss_add_oid_set_member(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                      qngss_OID_set* ppOidSet) {
    if (sys().ftn_gssp_add_oid_set_member == nullptr) {
        return Unavailable(pMinorStatus);
    }
    return sys().ftn_gssp_add_oid_set_member(pMinorStatus, pMemberOid, ppOidSet);
}

OM_uint32 gssp2gss_release_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet) {
    if (sys().ftn_gssp_release_oid_set == nullptr) {
        return Unavailable(pMinorStatus);
    }
    return sys().ftn_gssp_release_oid_set(pMinorStatus, ppOidSet);
}

OM_uint32 gssp2gss_create_empty_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet) {
    if (sys().ftn_gssp_create_empty_oid_set == nullptr) {
        return Unavailable(pMinorStatus);
    }
    return sys().ftn_gssp_create_empty_oid_set(pMinorStatus, ppOidSet);
}

OM_uint32 gssp2gss_test_oid_set_member(OM_uint32* pMinorStatus, qngss_OID pMemberOid,
                                       qngss_OID_set pOidSet, int* pPresent) {
    if (sys().ftn_gssp_test_oid_set_member == nullptr) {
        return Unavailable(pMinorStatus);
    }
    return sys().ftn_gssp_test_oid_set_member(pMinorStatus, pMemberOid, pOidSet, pPresent);
}

// Uses the framework's own QOP conversion and so does not depend on any provider table entry. On
// success the minor status is reset through Done, while a failure keeps the one the conversion
// reported.
OM_uint32 gssp2gss_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                     qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    const OM_uint32 major = gssp_qop_string_to_int_None(pMinorStatus, pMechOid, pQopString, pQop);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus, major);
}

OM_uint32 gssp2gss_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                     qngss_buffer_t pQopString) {
    const OM_uint32 major = gssp_qop_int_to_string_None(pMinorStatus, pMechOid, Qop, pQopString);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus, major);
}

}  // extern "C"
