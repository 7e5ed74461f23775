// Credentials and client context establishment of the Kerberos mechanism,
// with the token header every context token carries.
//
// Client context: NEW -> PARTIAL once the first system token (the AP-REQ,
// mutual authentication always requested) is framed as INITMSG ->
// COMPLETE after the server's answer. The context completes only after the
// system library has accepted the server's AP-REP: a confirmation token
// (CONFMSG) that arrives before that is defective, so a server that never
// proved its identity cannot end the exchange.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2gss/gss_internal.h"
#include "qngss/gsspapi.h"

using namespace gssp2gss;

extern "C" {

// Obtains Kerberos credentials from the system GSS library and drives the client side of the
// handshake, putting a fixed-size header in front of each outgoing token. An incoming token has
// its header checked and split off before the rest goes to the system library, whose reply is
// framed again for the server. Progress between calls is kept in the context's ContextAddOn, so
// the caller must pass the same context handle each round. Extra logon data is stored encrypted in
// the credential and sent at the end of the handshake, so the credential has to be supplied on
// that call too.
void GSSP2GSS_INT_BuildTokenHdr(unsigned char MsgType, unsigned char ByteVar, uint32_t Length,
                                uint32_t Capabilities, unsigned char* pHeader) {
    // The marker for capabilities that do not apply is local to the callers; on the wire it
    // becomes 0.
    if (Capabilities == GSSP2GSS_CAP_NOT_APPLICABLE) {
        Capabilities = 0;
    }
    // Bytes 13 to 15 are not assigned below. This fill gives them the zeros that
    // GSSP2GSS_INT_CheckHeader demands.
    std::memset(pHeader, 0, GSSP2GSS_TOKEN_HDR_SIZE);
    pHeader[0] = GSSP2GSS_TOKEN_VERSION;
    pHeader[1] = MsgType;
    pHeader[2] = ByteVar;
    pHeader[3] = 0;  // client
    // Big-endian count of the bytes behind the header, not of the whole token: a payload of 300
    // bytes is written as 0, 0, 1, 44.
    pHeader[4] = static_cast<unsigned char>(Length >> 24);
    pHeader[5] = static_cast<unsigned char>(Length >> 16);
    pHeader[6] = static_cast<unsigned char>(Length >> 8);
    pHeader[7] = static_cast<unsigned char>(Length);
    pHeader[8] = GSSP2GSS_FLAG_LIBRARY_TYPE2;  // library type 2, machine type 1
    pHeader[9] = static_cast<unsigned char>(Capabilities >> 24);
    pHeader[10] = static_cast<unsigned char>(Capabilities >> 16);
    pHeader[11] = static_cast<unsigned char>(Capabilities >> 8);
    pHeader[12] = static_cast<unsigned char>(Capabilities);
}

// Decodes the fields without judging them. It reads bytes 0 to 12 unconditionally, so the caller
// must have checked the token's length first.
void GSSP2GSS_INT_ExtractHeader(const unsigned char* pBytes, tokenHdr_s* pHeader) {
    auto be32 = [](const unsigned char* p) {
        // Each byte is widened to an unsigned 32-bit value before the shift; a plain int would
        // have its sign bit hit by a first byte of 0x80 or more.
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    };
    pHeader->Version = pBytes[0];
    pHeader->MsgType = pBytes[1];
    pHeader->ByteVar = pBytes[2];
    pHeader->ClientOrServer = pBytes[3];
    pHeader->ulMsgLength = be32(pBytes + 4);
    pHeader->Flag = pBytes[8];
    pHeader->Capabilities = be32(pBytes + 9);
}

// Returns a minor status, which the caller pairs with a major of its own. The length test comes
// first because everything after it reads header bytes.
OM_uint32 GSSP2GSS_INT_CheckHeader(const unsigned char* pToken, size_t Length) {
    if (pToken == nullptr || Length < GSSP2GSS_TOKEN_HDR_SIZE) {
        return GSSP2GSS_MIN_BAD_TOKEN;
    }
    tokenHdr_s header{};
    GSSP2GSS_INT_ExtractHeader(pToken, &header);
    // An older peer is singled out before the general test, so that it is reported as a version
    // problem and not as a damaged token.
    if (header.Version < GSSP2GSS_TOKEN_VERSION) {
        return GSSP2GSS_MIN_OLD_PEER;
    }
    // A later version, flag bits beyond the three defined, reserved bytes that
    // are not zero or a length that is not the rest of the token: nothing a
    // peer of this protocol writes.
    constexpr unsigned char kDefinedFlags = 0x07;
    // The subtraction cannot wrap, since the length was tested above. The match is exact: a header
    // announcing 300 bytes fails with 299 or 301 bytes behind it.
    if (header.Version != GSSP2GSS_TOKEN_VERSION || (header.Flag & ~kDefinedFlags) != 0 ||
        pToken[13] != 0 || pToken[14] != 0 || pToken[15] != 0 ||
        header.ulMsgLength != Length - GSSP2GSS_TOKEN_HDR_SIZE) {
        return GSSP2GSS_MIN_BAD_TOKEN;
    }
    return GSSP2GSS_MIN_SUCCESS;
}

}  // extern "C"

namespace {

// Releases a system name this mechanism imported for its own use.
void ReleaseOwnedSystemName(void** ppSystem) {
    // A null handle is skipped and the pointer is cleared afterwards, so calling this twice on the
    // same field does no harm.
    if (*ppSystem != nullptr && sys().ftn_gssp_release_name != nullptr) {
        OM_uint32 ignored = 0;
        sys().ftn_gssp_release_name(&ignored, ppSystem);
    }
    *ppSystem = nullptr;
}

}  // namespace

namespace gssp2gss {

// Frames one token of the system library for the peer. It takes over systemToken and releases it
// on every path, so callers must not release it again. pOutput is filled only on success.
OM_uint32 GSSP2GSS_INT_SetupOutputToken(OM_uint32* pMinor, unsigned char MsgType,
                                        unsigned char ByteVar, std::uint32_t Capabilities,
                                        qngss_buffer_desc& systemToken, qngss_buffer_t pOutput) {
    if (systemToken.value == nullptr || systemToken.length == 0) {
        ReleaseSystemBuffer(systemToken);
        return Answer(pMinor, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    if (pOutput == nullptr) {
        ReleaseSystemBuffer(systemToken);
        return Answer(pMinor, GSSP2GSS_MIN_BAD_BUFFER_POINTER, QNGSS_S_FAILURE);
    }
    // Keeps header plus payload within 32 bits, so the cast of the length for the header field
    // loses nothing.
    if (systemToken.length > 0xFFFFFFFFu - GSSP2GSS_TOKEN_HDR_SIZE) {
        ReleaseSystemBuffer(systemToken);
        return Answer(pMinor, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    auto* out =
        static_cast<unsigned char*>(std::malloc(GSSP2GSS_TOKEN_HDR_SIZE + systemToken.length));
    if (out == nullptr) {
        ReleaseSystemBuffer(systemToken);
        return Answer(pMinor, GSSP2GSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    GSSP2GSS_INT_BuildTokenHdr(MsgType, ByteVar, static_cast<std::uint32_t>(systemToken.length),
                               Capabilities, out);
    // The payload has to be copied before systemToken is released below. The system library's
    // memory is never handed to the caller, who gets this malloc block instead.
    std::memcpy(out + GSSP2GSS_TOKEN_HDR_SIZE, systemToken.value, systemToken.length);
    pOutput->value = out;
    pOutput->length = GSSP2GSS_TOKEN_HDR_SIZE + systemToken.length;
    ReleaseSystemBuffer(systemToken);
    return Done(pMinor);
}

// Frees the record and what it owns, but not the system library's security context. Whoever calls
// this must delete phGssContext first if it is set, because its handle is lost with the record.
void FreeContextRecord(Gssp2gssCtx* ctx) {
    if (ctx == nullptr) {
        return;
    }
    EmptyBuffer(&ctx->ContextAddOn.WrappedSecretKey, true);
    EmptyBuffer(&ctx->ContextAddOn.UserProperties, true);
    ReleaseOwnedSystemName(&ctx->phGssTarget);
    std::free(ctx);
}

}  // namespace gssp2gss

namespace {

// Wipes and frees a credential record and the system name it imported (the
// system credential is released by the caller).
void FreeCredRecord(Gssp2gssCred* cred) {
    // The members are released before the record is wiped, since it holds the pointers to them.
    // Fields still null from calloc are expected here, because gssp2gss_acquire_cred also calls
    // this for half-built records.
    ReleaseOwnedSystemName(&cred->phGssName);
    EmptyBuffer(&cred->CredAddOn.ExtLogdata, true);
    EmptyBuffer(&cred->CredToken, true);
    if (cred->CredAddOn.mechanism != nullptr) {
        gssp_release_oid_set(nullptr, &cred->CredAddOn.mechanism);
    }
    // Wipes the whole record, including the handle values left in it, before the memory is
    // returned.
    OPENSSL_cleanse(cred, sizeof *cred);
    std::free(cred);
}

// Makes the Kerberos principal of a name through the transform and the system
// library; the system name goes to *ppSystem, owned by the caller. The name
// itself is left as it is: it may belong to another mechanism (a negotiation
// hands its own target name to every mechanism), whose release would not know
// of a system name attached to it.
template <typename Transform>
OM_uint32 ImportSystemName(OM_uint32* pMinor, qngss_name_t pName, Transform transform,
                           void** ppSystem) {
    qngss_name_t principal = nullptr;
    OM_uint32 major = transform(pMinor, pName, &principal);
    // A transform that succeeds without producing a principal is passed on as it is; *ppSystem
    // then stays untouched, which for both callers means null.
    if (QNGSS_ERROR(major) || principal == nullptr) {
        return major;
    }
    major = gssp2gss_INT_ImportGssName(pMinor, principal);
    if (!QNGSS_ERROR(major)) {
        *ppSystem = NameRecord(principal)->pGssName;
        // The handle now belongs to *ppSystem. It is detached from the principal so that releasing
        // the principal below cannot take the system name with it.
        NameRecord(principal)->pGssName = nullptr;
    }
    // The temporary principal goes whether or not the import worked. Null is passed for the minor
    // status so that the one set by the import survives.
    gssp_release_name(nullptr, &principal);
    return major;
}

// Wraps the extra logon data under the context and frames it as LOGDATAMSG.
OM_uint32 SendLogdata(OM_uint32* pMinor, Gssp2gssCtx* ctx, Gssp2gssCred* cred,
                      qngss_buffer_t pOutputToken) {
    qngss_buffer_desc clear{0, nullptr};
    // Without logon data, or without a credential on this call, clear stays empty and an empty
    // message is still wrapped and sent, because the server has announced that it handles this
    // message.
    if (ctx->ContextAddOn.fHaveLogdata != 0 && cred != nullptr) {
        const OM_uint32 major = gssp_decrypt_buffer(pMinor, &cred->CredAddOn.ExtLogdata, &clear);
        if (QNGSS_ERROR(major)) {
            return QNGSS_S_FAILURE;
        }
    }
    // Gives the wrap call a valid address even when there are zero bytes to protect.
    static char none = 0;
    qngss_buffer_desc input{clear.length, clear.value != nullptr ? clear.value : &none};
    qngss_buffer_desc wrapped{0, nullptr};
    int conf = 0;
    // A local minor status is used because a wrap failure is reported to the caller as
    // GSSP2GSS_MIN_ENCRYPT_LOGDATA.
    OM_uint32 minor = 0;
    // Runs while CompletionStatusFlag still says partial: the caller marks the context complete
    // only after this function has built the token.
    const OM_uint32 major = gssp2gss_wrap(&minor, ctx, 1, 0, &input, &conf, &wrapped);
    // The decrypted logon data is dropped before the result is looked at, so neither outcome keeps
    // it around.
    EmptyBuffer(&clear, true);
    if (QNGSS_ERROR(major)) {
        EmptyBuffer(&wrapped);
        return Answer(pMinor, GSSP2GSS_MIN_ENCRYPT_LOGDATA, QNGSS_S_FAILURE);
    }
    // The wrapped message is framed once more; it is our own buffer, so it
    // is released here rather than by the system library.
    auto* out = static_cast<unsigned char*>(std::malloc(GSSP2GSS_TOKEN_HDR_SIZE + wrapped.length));
    if (out == nullptr) {
        EmptyBuffer(&wrapped);
        return Answer(pMinor, GSSP2GSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    GSSP2GSS_INT_BuildTokenHdr(GSSP2GSS_INITCTXMSG, GSSP2GSS_LOGDATAMSG,
                               static_cast<std::uint32_t>(wrapped.length), 0, out);
    std::memcpy(out + GSSP2GSS_TOKEN_HDR_SIZE, wrapped.value, wrapped.length);
    pOutputToken->value = out;
    pOutputToken->length = GSSP2GSS_TOKEN_HDR_SIZE + wrapped.length;
    EmptyBuffer(&wrapped);
    return Done(pMinor);
}

}  // namespace

extern "C" {

// Builds a credential record around a system credential. The output handle is written only at the
// very end; each failure after the allocation frees the record, so the caller has nothing to clean
// up.
OM_uint32 gssp2gss_acquire_cred(OM_uint32* pMinorStatus, qngss_name_t pDesiredName,
                                OM_uint32 TimeReq, qngss_OID_set pDesiredMechs,
                                qngss_cred_usage_t CredUsage, qngss_cred_id_t* ppOutputCredHandle,
                                qngss_OID_set* ppActualMechs, OM_uint32* pTimeRec) {
    if (ppOutputCredHandle == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_HANDLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    if (sys().ftn_gssp_acquire_cred == nullptr) {
        return Unavailable(pMinorStatus);
    }
    // Zero-filled so that FreeCredRecord can be used from any point below, whichever fields have
    // been set by then.
    auto* cred = static_cast<Gssp2gssCred*>(std::calloc(1, sizeof(Gssp2gssCred)));
    if (cred == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_ALLOCATION, QNGSS_S_FAILURE);
    }
    // A name without a system name gets one that the credential owns and
    // releases (see ImportSystemName for why the name itself is left alone).
    qngss_buffer_desc extra{0, nullptr};
    if (pDesiredName != nullptr) {
        // A name that already carries a system name is only borrowed: phGssName stays null and the
        // credential will not release it.
        if (NameRecord(pDesiredName)->pGssName == nullptr) {
            const OM_uint32 major =
                ImportSystemName(pMinorStatus, pDesiredName,
                                 gssp2gss_INT_CredPrincipalNameTransform, &cred->phGssName);
            if (QNGSS_ERROR(major)) {
                FreeCredRecord(cred);
                return major;
            }
        }
        const OM_uint32 major = gssp2gss_INT_GetExtraLogdata(pMinorStatus, pDesiredName, &extra);
        if (QNGSS_ERROR(major)) {
            FreeCredRecord(cred);
            return major;
        }
    }
    // The logon data is kept only in encrypted form; the clear copy is emptied at once, even if
    // the encryption failed. SendLogdata decrypts it when it is needed.
    if (extra.length != 0) {
        const OM_uint32 major =
            gssp_encrypt_buffer(pMinorStatus, &extra, &cred->CredAddOn.ExtLogdata);
        EmptyBuffer(&extra, true);
        if (QNGSS_ERROR(major)) {
            FreeCredRecord(cred);
            return QNGSS_S_FAILURE;
        }
    }
    // The credential's own import comes first, then the system name attached to the caller's name.
    // With no name at all null is passed, which in GSS-API asks for the default identity.
    void* systemName = cred->phGssName != nullptr ? cred->phGssName
                       : pDesiredName != nullptr  ? NameRecord(pDesiredName)->pGssName
                                                  : nullptr;
    const OM_uint32 major =
        sys().ftn_gssp_acquire_cred(pMinorStatus, systemName, TimeReq, pDesiredMechs, CredUsage,
                                    &cred->phGssCredential, ppActualMechs, pTimeRec);
    if (QNGSS_ERROR(major)) {
        FreeCredRecord(cred);
        return major;
    }
    *ppOutputCredHandle = cred;
    return major;
}

// Performs one round of the client handshake; a null context handle marks the first. If the first
// round fails, the context is destroyed and the handle is null again. If a later round fails, the
// context stays with the caller, who still has to delete it.
OM_uint32 gssp2gss_init_sec_context(OM_uint32* pMinorStatus, qngss_cred_id_t pInitiatorCredHandle,
                                    qngss_ctx_id_t* ppContextHandle, qngss_name_t pTargetName,
                                    qngss_OID pMechType, OM_uint32 ReqFlags, OM_uint32 TimeReq,
                                    qngss_channel_bindings_t pInputChanBindings,
                                    qngss_buffer_t pInputToken, qngss_OID* ppActualMechType,
                                    qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                    OM_uint32* pTimeRec) {
    if (sys().ftn_gssp_init_sec_context == nullptr) {
        return Unavailable(pMinorStatus);
    }
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_HANDLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // Cleared up front so that the error returns below do not leave a stale pointer the caller
    // might release.
    if (pOutputToken != nullptr) {
        pOutputToken->value = nullptr;
        pOutputToken->length = 0;
    }
    auto* cred = static_cast<Gssp2gssCred*>(pInitiatorCredHandle);
    auto* ctx = static_cast<Gssp2gssCtx*>(*ppContextHandle);
    const bool first = ctx == nullptr;
    const bool haveInput = pInputToken != nullptr && pInputToken->length != 0;
    qngss_buffer_desc systemInput{0, nullptr};
    tokenHdr_s header{};
    if (first) {
        // The client speaks first, so there can be no server token before a context exists.
        if (haveInput) {
            return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
        }
        if (provider().fKrb5MechanismIgnoresQop == 0) {
            return Answer(pMinorStatus, QNGSS_MIN_IGNORES_QOP_MISSET, QNGSS_S_FAILURE);
        }
        ctx = static_cast<Gssp2gssCtx*>(std::calloc(1, sizeof(Gssp2gssCtx)));
        if (ctx == nullptr) {
            return Answer(pMinorStatus, GSSP2GSS_MIN_NO_MEMORY, QNGSS_S_NO_CONTEXT);
        }
        // The imported target is kept in the context, because every later round passes it to the
        // system library again. It is therefore imported only once per context.
        if (pTargetName != nullptr && NameRecord(pTargetName)->pGssName == nullptr) {
            const OM_uint32 major =
                ImportSystemName(pMinorStatus, pTargetName,
                                 gssp2gss_INT_ServicePrincipalNameTransform, &ctx->phGssTarget);
            if (QNGSS_ERROR(major)) {
                FreeContextRecord(ctx);
                return major;
            }
        }
        ctx->ContextAddOn.CompletionStatusFlag = CTX_NEW;
        // Decided once from the credential of the first call; later rounds rely on this flag to
        // know whether logon data must be delivered.
        ctx->ContextAddOn.fHaveLogdata =
            cred != nullptr && cred->CredAddOn.ExtLogdata.length != 0 ? 1 : 0;
    } else {
        if (!haveInput || pInputToken->value == nullptr ||
            pInputToken->length < GSSP2GSS_TOKEN_HDR_SIZE) {
            return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
        }
        const auto* bytes = static_cast<const unsigned char*>(pInputToken->value);
        if (const OM_uint32 bad = GSSP2GSS_INT_CheckHeader(bytes, pInputToken->length);
            bad != GSSP2GSS_MIN_SUCCESS) {
            return Answer(pMinorStatus, bad, QNGSS_S_DEFECTIVE_TOKEN);
        }
        GSSP2GSS_INT_ExtractHeader(bytes, &header);
        // A confirmation carries nothing for the system library, so this branch returns without
        // calling it and without an output token.
        if (header.ByteVar == GSSP2GSS_CONFMSG &&
            ctx->ContextAddOn.CompletionStatusFlag == CTX_SETUP_PARTIAL) {
            // Mutual authentication is never skipped: the confirmation only
            // completes a context whose AP-REP the system library accepted.
            if (ctx->ContextAddOn.fSystemComplete == 0) {
                return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
            }
            ctx->ContextAddOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
            return Done(pMinorStatus);
        }
        // The system library knows nothing of the header, so it is given a view of the bytes
        // behind it. The view points into the caller's buffer and must not be released here.
        systemInput.value = const_cast<unsigned char*>(bytes) + GSSP2GSS_TOKEN_HDR_SIZE;
        systemInput.length = pInputToken->length - GSSP2GSS_TOKEN_HDR_SIZE;
        ctx->ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
    }

    qngss_buffer_desc systemOutput{0, nullptr};
    // The mutual flag is added whatever the caller asked for, since the completion rules below
    // depend on the server's answer. The target held by the context takes precedence over the one
    // on the name.
    const OM_uint32 major = sys().ftn_gssp_init_sec_context(
        pMinorStatus, cred != nullptr ? cred->phGssCredential : nullptr, &ctx->phGssContext,
        ctx->phGssTarget != nullptr ? ctx->phGssTarget
        : pTargetName != nullptr    ? NameRecord(pTargetName)->pGssName
                                    : nullptr,
        pMechType, ReqFlags | QNGSS_C_MUTUAL_FLAG, TimeReq, pInputChanBindings, &systemInput,
        ppActualMechType, &systemOutput, pRetFlags, pTimeRec);
    if (QNGSS_ERROR(major)) {
        ReleaseSystemBuffer(systemOutput);
        // Only the first round cleans up, because the caller has not been given a handle yet. The
        // system context is deleted before the record that holds its handle, with a separate minor
        // status so that the original error is preserved.
        if (first) {
            OM_uint32 ignored = 0;
            if (ctx->phGssContext != nullptr && sys().ftn_gssp_delete_sec_context != nullptr) {
                sys().ftn_gssp_delete_sec_context(&ignored, &ctx->phGssContext, nullptr);
            }
            FreeContextRecord(ctx);
            *ppContextHandle = nullptr;
        }
        return major;
    }
    // The handle is published only once the system library has accepted the first round.
    if (first) {
        *ppContextHandle = ctx;
    }
    gssp2gss_ctx_id_add_on_desc_struct& addOn = ctx->ContextAddOn;
    if (first) {
        addOn.Version = GSSP2GSS_TOKEN_VERSION;
        addOn.HostType = 2;
        addOn.HostMachineType = 1;
        addOn.ClientOrServer = 0;
        addOn.PeerType = kPeerTypeUnknown;
        addOn.PeerMachineType = kPeerTypeUnknown;
    } else if (header.ByteVar == GSSP2GSS_INITMSG) {
        addOn.PeerType = (header.Flag & GSSP2GSS_FLAG_LIBRARY_TYPE2) != 0 ? 2 : 1;
        addOn.PeerMachineType = (header.Flag & GSSP2GSS_FLAG_MACHINE_TYPE2) != 0 ? 2 : 1;
    }
    if (addOn.CompletionStatusFlag != CTX_SETUP_COMPLETE) {
        addOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
    }
    // Remembered across calls: this is what lets a later CONFMSG complete the context.
    if (major == QNGSS_S_COMPLETE) {
        addOn.fSystemComplete = 1;
    }

    // The opening token announces that this client can send logon data, whether or not it has any;
    // follow-up tokens announce nothing. The framing call takes over systemOutput, so only the
    // other branch releases it.
    if (systemOutput.value != nullptr && systemOutput.length != 0) {
        const OM_uint32 frame = GSSP2GSS_INT_SetupOutputToken(
            pMinorStatus, GSSP2GSS_INITCTXMSG, first ? GSSP2GSS_INITMSG : GSSP2GSS_CONTMSG,
            first ? GSSP2GSS_CAP_LOGDATA : 0, systemOutput, pOutputToken);
        if (QNGSS_ERROR(frame)) {
            // The handle is already published at this point, so the context is taken down through
            // the regular delete call, which receives the handle's address.
            if (first) {
                OM_uint32 ignored = 0;
                gssp2gss_delete_sec_context(&ignored, ppContextHandle, nullptr);
            }
            return frame;
        }
        // The first round ends here, because the peer's capabilities can only be read from an
        // answer.
        if (first) {
            return major;
        }
    } else {
        // A buffer can have an address and still a length of 0, so it is released even though
        // there is nothing to send.
        ReleaseSystemBuffer(systemOutput);
        if (first) {
            return major;
        }
    }

    // Other message kinds stop here with the context still partial, even if the system library has
    // finished; fSystemComplete then holds that fact until the confirmation arrives.
    if (header.ByteVar != GSSP2GSS_INITMSG) {
        return major;
    }
    addOn.PeerCapabilities = header.Capabilities;
    // Compared as a whole value and not as a bit, so the branch is taken only when logon data is
    // the sole capability announced.
    if (header.Capabilities == GSSP2GSS_CAP_LOGDATA) {
        // The logon data rides on a context the server has proved itself
        // on; a library still asking for tokens has not seen its AP-REP.
        if (major != QNGSS_S_COMPLETE) {
            EmptyBuffer(pOutputToken);
            return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
        }
        // A call can return one token only. A follow-up token framed above is freed here, since
        // SendLogdata overwrites the buffer's pointer without looking at it.
        EmptyBuffer(pOutputToken);
        const OM_uint32 sent = SendLogdata(pMinorStatus, ctx, cred, pOutputToken);
        if (QNGSS_ERROR(sent)) {
            return sent;
        }
        // Set only after the logon data token exists; if SendLogdata fails, the context remains
        // partial.
        addOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
        return Done(pMinorStatus, major & 0xFFFF0000u);
    }
    // The server did not announce the logon data capability and there is none to send, so the
    // system library's result decides: complete now, or stay partial for another round.
    if (addOn.fHaveLogdata == 0) {
        if (major == QNGSS_S_COMPLETE) {
            addOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
        }
        return major;
    }
    // Logon data exists but the server did not announce that it can take it. The call fails rather
    // than dropping the data silently.
    return Answer(pMinorStatus, GSSP2GSS_MIN_NO_LOGDATA_CAPABILITY, QNGSS_S_FAILURE);
}

// Releasing a null credential counts as success, so the call can be repeated after the handle has
// been cleared.
OM_uint32 gssp2gss_release_cred(OM_uint32* pMinorStatus, qngss_cred_id_t* ppCredHandle) {
    if (ppCredHandle == nullptr) {
        return Answer(pMinorStatus, GSSP2GSS_MIN_BAD_HANDLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    auto* cred = static_cast<Gssp2gssCred*>(*ppCredHandle);
    if (cred == nullptr) {
        return Done(pMinorStatus);
    }
    OM_uint32 major = QNGSS_S_COMPLETE;
    if (cred->phGssCredential != nullptr) {
        // Returns before anything is freed, so the credential stays intact and the handle remains
        // valid.
        if (sys().ftn_gssp_release_cred == nullptr) {
            return Unavailable(pMinorStatus);
        }
        // An error from the system library is returned to the caller, but it does not stop the
        // cleanup: the record is freed and the handle cleared either way.
        major = sys().ftn_gssp_release_cred(pMinorStatus, &cred->phGssCredential);
    } else if (pMinorStatus != nullptr) {
        *pMinorStatus = GSSP2GSS_MIN_SUCCESS;
    }
    FreeCredRecord(cred);
    *ppCredHandle = nullptr;
    return major;
}

}  // extern "C"
