// The QN2 context: construction, the Diffie-Hellman context, the key split
// into algorithm and protection contexts, token views, and the context
// services (delete, export, inquire, time, user properties).
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"

namespace qn2 {

// Turns a lookup that reports success but yields no OID into QNGSS_S_FAILURE, so callers need to
// test only the major status. On either failure *ppOid is null.
OM_uint32 LookupOid(OM_uint32* pMinor, qngss_OID* ppOid) {
    qngss_OID oid = nullptr;
    const OM_uint32 major = gssp_mechstr_to_oid(pMinor, "QN2", &oid);
    if (major != QNGSS_S_COMPLETE || oid == nullptr) {
        *ppOid = nullptr;
        return major != QNGSS_S_COMPLETE ? major : QNGSS_S_FAILURE;
    }
    *ppOid = oid;
    return QNGSS_S_COMPLETE;
}

// Frees what the buffer points to, not the descriptor itself, so value must come from the malloc
// family. A null descriptor or null value is accepted, and resetting both fields makes a second
// call harmless.
void EmptyBuffer(qngss_buffer_t pBuffer, bool secure) {
    if (pBuffer == nullptr) {
        return;
    }
    if (pBuffer->value != nullptr) {
        // OPENSSL_cleanse is used because a plain memset just before free may be dropped by the
        // optimiser, leaving key bytes in the heap.
        if (secure) {
            OPENSSL_cleanse(pBuffer->value, pBuffer->length);
        }
        std::free(pBuffer->value);
    }
    pBuffer->value = nullptr;
    pBuffer->length = 0;
}

// Reads four bytes, most significant first, whatever the host order: 00 00 01 00 gives 256. Each
// byte is widened to unsigned before the shift, since shifting a promoted int by 24 would overflow
// for bytes of 0x80 and above. The caller guarantees four readable bytes.
std::uint32_t GetBe32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void PutBe32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The zero fill from calloc matters: ReleaseKeyState and DestroyContext decide what to release by
// testing pointers for null, so a context abandoned at any stage of setup can go to either.
// Returns null when memory runs out.
Qn2SecCtx_t NewContext() {
    auto* ctx = static_cast<Qn2SecCtx_t>(std::calloc(1, sizeof(Qn2SecCtxDescStruct)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->fCompletionStatus = CTX_NEW;
    // The replay and sequence settings are copied here, so a later change of the settings does not
    // alter a context that already exists.
    ctx->fReplay = settings().fReplayDetection;
    ctx->fSequence = settings().fOutOfSequenceDetection;
    return ctx;
}

namespace {

// Allocates the DH context for the group of P, sets P and G and generates the
// own key pair.
OM_uint32 QN2_INT_SetDHCtx(Qn2SecCtx_t ctx, std::span<const unsigned char> p,
                           std::span<const unsigned char> g, std::uint32_t fVerifyDHKey,
                           OM_uint32* pMinor) {
    OM_uint32 minor = 0;
    // The size is given in bits, so a 256-byte prime asks for a 2048-bit context.
    AlgDHCtx dh = AlgDH_Allocate(static_cast<std::uint32_t>(p.size() * 8), &minor);
    if (dh == nullptr) {
        return Answer(pMinor, minor, QNGSS_S_NO_CONTEXT);
    }
    // The short-circuit chain fixes the order: the prime and the generator must both be in place
    // before a key pair can be generated in that group. The first call that does not return 1
    // stops the chain and leaves its cause in minor.
    if (AlgDH_SetDHKey(dh, ALG_DH_PRIME, p.data(), static_cast<std::uint32_t>(p.size()), &minor) !=
            1 ||
        AlgDH_SetDHKey(dh, ALG_DH_GENERATOR, g.data(), static_cast<std::uint32_t>(g.size()),
                       &minor) != 1 ||
        AlgDH_GenerateKey(dh, &minor) != 1) {
        // A separate variable takes the status of the free, so that minor still holds the reason
        // for the original failure.
        OM_uint32 ignored = 0;
        AlgDH_Free(dh, &ignored);
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    // The context takes ownership only once key generation has succeeded, so a half-built DH
    // context is never stored in it.
    ctx->pAlgDHCtx = dh;
    ctx->fVerifyDHKey = fVerifyDHKey;
    return Done(pMinor);
}

// Converts a key size in bits to whole bytes, rounding down: 256 gives 32. Both the size check and
// the slicing of the secret go through this function, which keeps them in step.
std::uint32_t KeyBytes(const AlgQOP& q) {
    return q.iKeySize / 8;
}

// Skips empty slots and nulls each one it deletes, so it can run after a partly failed setup and
// again during the final release.
void DeleteProtectionContexts(Qn2SecCtx_t ctx) {
    for (QnatSecCtx_t& p : ctx->pQnatSecCtx) {
        if (p != nullptr) {
            OM_uint32 ignored = 0;
            QnatSecCtx_delete_f(QN2_INT_mapper, &ignored, &p);
            p = nullptr;
        }
    }
}

}  // namespace

// Fills a context in steps and returns at the first failure without undoing earlier ones.
// Duplicated names and the DH context stay attached to ctx, so the caller must still release it.
// Either name may be null and is then left unset.
OM_uint32 QN2_INT_BuildSecCtx(qngss_name_t pSrcName, qngss_name_t pTargetName, unsigned char side,
                              unsigned char peerLibraryType, std::span<const unsigned char> p,
                              std::span<const unsigned char> g, std::uint32_t fVerifyDHKey,
                              Qn2SecCtx_t ctx, OM_uint32* pMinor) {
    OM_uint32 major = QNGSS_S_COMPLETE;
    if (pSrcName != nullptr) {
        major = gssp_duplicate_name(pMinor, pSrcName, &ctx->pSrcName);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
    }
    if (pTargetName != nullptr) {
        major = gssp_duplicate_name(pMinor, pTargetName, &ctx->pTargetName);
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
    }
    ctx->ClientOrServer = side;
    ctx->PeerLibraryType = peerLibraryType;
    major = LookupOid(pMinor, &ctx->pMechOid);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    major = QN2_INT_SetDHCtx(ctx, p, g, fVerifyDHKey, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // This is the length of the prime in bytes, held in 16 bits. The secret routines work from
    // cbPKeySize instead, which is not set here.
    ctx->cbKeyLength = static_cast<std::uint16_t>(p.size());
    return Done(pMinor);
}

// Adds up how many bytes of the shared secret the negotiated QOPs consume. With the parcel
// capability, key sizes of 256 and 128 bits give 32 + 16 = 48; otherwise only the legacy QOP
// counts, or 0 if there is none. The 64-bit total cannot wrap, as it sums fewer than 2^32 values
// of 32 bits each.
std::uint64_t KeyBytesNeeded(const Qn2SecCtxDescStruct& ctx) {
    if ((ctx.peerCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        std::uint64_t total = 0;
        for (std::uint32_t i = 0; i < ctx.algQopCount && ctx.pAlgQopEx != nullptr; ++i) {
            total += KeyBytes(ctx.pAlgQopEx[i].legacyQOP);
        }
        return total;
    }
    return ctx.pLegacyAlgQop != nullptr ? KeyBytes(*ctx.pLegacyAlgQop) : 0;
}

// Copies the shared secret out of the DH context into a new heap buffer. The caller owns the copy
// and should release it with EmptyBuffer in secure mode. On failure pOut is left untouched.
OM_uint32 FetchSecret(Qn2SecCtx_t ctx, qngss_buffer_t pOut, OM_uint32* pMinor) {
    const std::uint32_t size = ctx->cbPKeySize;
    // At least one byte is requested, because calloc of zero bytes may return null and would then
    // look like lack of memory.
    auto* bytes = static_cast<unsigned char*>(std::calloc(1, size == 0 ? 1 : size));
    if (bytes == nullptr) {
        return Answer(pMinor, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    // Goes in as the capacity of the buffer; the value found there after the call becomes the
    // length of the secret.
    std::uint32_t length = size;
    OM_uint32 minor = 0;
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_SECRET, bytes, &length, &minor) != 1) {
        // The buffer is wiped even on failure, since the call may have written part of the secret
        // before it gave up.
        OPENSSL_cleanse(bytes, size);
        std::free(bytes);
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    pOut->value = bytes;
    pOut->length = length;
    return Done(pMinor);
}

// The subkeys are consecutive slices from the start of the secret: QOP i
// takes iKeySize_i/8 bytes after those of QOPs 0..i-1. The same bytes key the
// cipher and the HMAC of that QOP. Legacy mode keys one context from the start.
OM_uint32 QN2_INT_SetAlgCtx(Qn2SecCtx_t ctx, OM_uint32* pMinor) {
    // Checked before anything is allocated, because the loop below advances through the secret
    // without a bounds check of its own. With a 128-byte cbPKeySize, four 256-bit QOPs need
    // exactly 128 bytes and pass, while a fifth would bring the need to 160 and be refused.
    if (KeyBytesNeeded(*ctx) > ctx->cbPKeySize) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    qngss_buffer_desc secret{0, nullptr};
    OM_uint32 major = FetchSecret(ctx, &secret, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    const auto* s = static_cast<const unsigned char*>(secret.value);
    OM_uint32 minor = QNGSS_MIN_ALG_SUCCESS;
    bool ok = true;
    if ((ctx->peerCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        std::uint32_t offset = 0;
        // The ok test ends the loop at the first failing QOP, which keeps that call's minor
        // status. Contexts created up to then stay in pAlgCtx and are freed with the rest of the
        // key state.
        for (std::uint32_t i = 0; ok && i < kQn2QopSlots && i < ctx->algQopCount; ++i) {
            const AlgQOP& q = ctx->pAlgQopEx[i].legacyQOP;
            const std::uint32_t n = KeyBytes(q);
            ctx->pAlgCtx[i] = AlgINIT_AllocateContext(&q, &minor);
            ok = ctx->pAlgCtx[i] != nullptr &&
                 AlgCIPHER_InitializeContext(ctx->pAlgCtx[i], &q, s + offset, static_cast<int>(n),
                                             &minor) == 1 &&
                 AlgDIGEST_SetKeyInDigestCtx(ctx->pAlgCtx[i], &q, s + offset, n, &minor) == 1;
            // For key sizes of 256 and 128 bits the slices start at offsets 0 and 32.
            // QN2_INT_SetQnatSecCtx walks the secret in the same way, so a change to the slicing
            // has to be made in both.
            offset += n;
        }
    } else if (ctx->pLegacyAlgQop != nullptr) {
        ctx->pAlgCtx[0] = AlgINIT_AllocateContext(ctx->pLegacyAlgQop, &minor);
        // The HMAC key too: the ASN.1 wrap form (capability 0x10) MACs with
        // it, also when the server keyed from its legacy QOP.
        ok = ctx->pAlgCtx[0] != nullptr &&
             AlgCIPHER_InitializeContext(ctx->pAlgCtx[0], ctx->pLegacyAlgQop, s,
                                         static_cast<int>(secret.length), &minor) == 1 &&
             AlgDIGEST_SetKeyInDigestCtx(ctx->pAlgCtx[0], ctx->pLegacyAlgQop, s,
                                         static_cast<std::uint32_t>(secret.length), &minor) == 1;
    } else {
        // With no legacy QOP KeyBytesNeeded returns 0 and the size check passes, so the missing
        // QOP is caught here.
        ok = false;
        minor = QN2_MIN_ALG_CONTEXT;
    }
    // Runs before the result is examined, so that this copy of the secret is wiped on success and
    // failure alike.
    EmptyBuffer(&secret, true);
    if (!ok) {
        return Answer(pMinor, minor, QNGSS_S_NO_CONTEXT);
    }
    return Done(pMinor);
}

// Builds one protection context on each algorithm context, so QN2_INT_SetAlgCtx must have
// succeeded first. A null pSecret is treated as an empty one. If any slot fails, all protection
// contexts are deleted again, while the algorithm contexts stay.
OM_uint32 QN2_INT_SetQnatSecCtx(Qn2SecCtx_t ctx, const qngss_buffer_desc* pSecret,
                                OM_uint32* pMinor) {
    const qngss_buffer_desc empty{0, nullptr};
    const qngss_buffer_desc& secret = pSecret != nullptr ? *pSecret : empty;
    OM_uint32 major = QNGSS_S_COMPLETE;
    if ((ctx->peerCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        std::size_t offset = 0;
        for (std::uint32_t i = 0; i < kQn2QopSlots && i < ctx->algQopCount; ++i) {
            const AlgQOP& q = ctx->pAlgQopEx[i].legacyQOP;
            const std::size_t n = KeyBytes(q);
            // Without capability 0x01 no secret is handed over (nor needed).
            qngss_buffer_desc subkey{0, nullptr};
            // The subkey points into the caller's secret instead of copying it. KeyFromPeer wipes
            // and frees that secret straight after this function, so the pointer is good only
            // during the init call. When there is no secret, or the slice would run past its end,
            // the subkey stays empty.
            if (secret.value != nullptr && offset + n <= secret.length) {
                subkey.length = n;
                subkey.value = static_cast<unsigned char*>(secret.value) + offset;
            }
            major = QnatSecCtx_init_f(QN2_INT_mapper, pMinor, ctx->pAlgCtx[i], &q, &subkey,
                                      ctx->peerCapabilities, &ctx->pQnatSecCtx[i]);
            if (major != QNGSS_S_COMPLETE) {
                break;
            }
            offset += n;
        }
    } else {
        major = QnatSecCtx_init_f(QN2_INT_mapper, pMinor, ctx->pAlgCtx[0], ctx->pLegacyAlgQop,
                                  &secret, ctx->peerCapabilities, &ctx->pQnatSecCtx[0]);
    }
    if (major != QNGSS_S_COMPLETE) {
        // The init call has already put its cause in *pMinor, so it is read back to be reported
        // along with the single major status used for every failure here.
        OM_uint32 minor = pMinor != nullptr ? *pMinor : QN2_MIN_INTERNAL;
        DeleteProtectionContexts(ctx);
        return Answer(pMinor, minor, QNGSS_S_NO_CONTEXT);
    }
    return Done(pMinor);
}

// Takes the peer's public key to a fully keyed context: compute the shared secret, key the
// algorithm contexts, then build the protection contexts on top of them. Each stage uses the
// result of the one before, so the order is fixed. After a failure, what was built in earlier
// stages remains in ctx for the caller to release.
OM_uint32 KeyFromPeer(Qn2SecCtx_t ctx, std::span<const unsigned char> peerKey, OM_uint32* pMinor) {
    // A longer input is accepted, but only its first cbPKeySize bytes are used as the key. A
    // shorter one is refused, because AlgDH_ComputeKey is told to read that many.
    if (peerKey.size() < ctx->cbPKeySize) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
    }
    OM_uint32 minor = 0;
    if (AlgDH_ComputeKey(ctx->pAlgDHCtx, peerKey.data(), ctx->cbPKeySize, &minor) != 1) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    OM_uint32 major = QN2_INT_SetAlgCtx(ctx, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        // A defective token keeps its own status, because it means the negotiated QOPs need more
        // key bytes than the secret size offers. Other failures are reported as a missing context.
        return major == QNGSS_S_DEFECTIVE_TOKEN ? major : QNGSS_S_NO_CONTEXT;
    }
    qngss_buffer_desc secret{0, nullptr};
    // QN2_INT_SetAlgCtx has already wiped its own copy, so the secret is fetched again, and only
    // when sequencing was negotiated. Otherwise the buffer stays empty, which the next call and
    // EmptyBuffer both accept.
    if ((ctx->peerCapabilities & QN2_CAP_SEQUENCED) != 0) {
        major = FetchSecret(ctx, &secret, pMinor);
        if (major != QNGSS_S_COMPLETE) {
            return QNGSS_S_FAILURE;
        }
    }
    major = QN2_INT_SetQnatSecCtx(ctx, &secret, pMinor);
    EmptyBuffer(&secret, true);
    return major;
}

// Derives the flags from a minor status that stands for the state of the setup. While more tokens
// are expected, confidentiality and integrity are announced without the protection-ready and
// transferable flags; those two come with success. Any other minor starts from no flags. Both
// outputs are optional, and the time is the all-ones value for no expiry.
void QN2_INT_ClientReturns(const Qn2SecCtxDescStruct& ctx, OM_uint32 minor, OM_uint32* pRetFlags,
                           OM_uint32* pTimeRec) {
    if (pTimeRec != nullptr) {
        *pTimeRec = 0xFFFFFFFFu;
    }
    if (pRetFlags == nullptr) {
        return;
    }
    OM_uint32 flags = 0;
    if (minor == QN2_MIN_CONTINUE) {
        flags = QNGSS_C_CONF_FLAG | QNGSS_C_INTEG_FLAG;
    } else if (minor == QN2_MIN_SUCCESS) {
        flags =
            QNGSS_C_CONF_FLAG | QNGSS_C_INTEG_FLAG | QNGSS_C_PROT_READY_FLAG | QNGSS_C_TRANS_FLAG;
    }
    // Replay and sequence detection are reported only if the peer negotiated sequencing as well as
    // the local setting being on.
    if ((ctx.peerCapabilities & QN2_CAP_SEQUENCED) != 0) {
        if (ctx.fReplay != 0) {
            flags |= QNGSS_C_REPLAY_FLAG;
        }
        if (ctx.fSequence != 0) {
            flags |= QNGSS_C_SEQUENCE_FLAG;
        }
    }
    *pRetFlags = flags;
}

// With the parcel capability a QOP is an index into the slot arrays, so this check bounds it. It
// does not tell whether that slot was filled. Without the capability only slot 0 is in use.
bool QopValid(const Qn2SecCtxDescStruct& ctx, OM_uint32 qop) {
    if ((ctx.peerCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        return qop < kQn2QopSlots;
    }
    return qop == 0;
}

// Strips a context of its names, keys and QOPs but leaves the structure itself and UserProperties
// in place, so the handle stays valid. Failures are ignored. DestroyContext can still follow,
// because the released key pointers are nulled here.
void ReleaseKeyState(Qn2SecCtx_t ctx) {
    OM_uint32 ignored = 0;
    if (ctx->pSrcName != nullptr) {
        gssp_release_name(&ignored, &ctx->pSrcName);
    }
    if (ctx->pTargetName != nullptr) {
        gssp_release_name(&ignored, &ctx->pTargetName);
    }
    if (ctx->pAlgDHCtx != nullptr) {
        AlgDH_Free(ctx->pAlgDHCtx, &ignored);
        ctx->pAlgDHCtx = nullptr;
    }
    // The protection contexts were built on the algorithm contexts, so they go first.
    DeleteProtectionContexts(ctx);
    for (AlgCtx& a : ctx->pAlgCtx) {
        if (a != nullptr) {
            AlgINIT_FreeContext(a, &ignored);
        }
        a = nullptr;
    }
    std::free(ctx->pLegacyAlgQop);
    ctx->pLegacyAlgQop = nullptr;
    std::free(ctx->pAlgQopEx);
    ctx->pAlgQopEx = nullptr;
    // The count must drop together with the array it describes, or loops over the QOPs would read
    // freed memory.
    ctx->algQopCount = 0;
    ctx->fProtReady = 0;
}

// Frees everything the context owns and then the context, so ctx must not be used afterwards. A
// failing release does not stop the rest; the last failure is the one reported. The mechanism OID
// is not freed here or in ReleaseKeyState.
OM_uint32 DestroyContext(Qn2SecCtx_t ctx, OM_uint32* pMinor) {
    OM_uint32 major = QNGSS_S_COMPLETE;
    OM_uint32 lastMinor = QN2_MIN_SUCCESS;
    auto note = [&](OM_uint32 m, OM_uint32 n) {
        major = m;
        lastMinor = n;
    };
    OM_uint32 minor = 0;
    if (ctx->pSrcName != nullptr && gssp_release_name(&minor, &ctx->pSrcName) != 0) {
        note(QNGSS_S_FAILURE, minor);
    }
    if (ctx->pTargetName != nullptr && gssp_release_name(&minor, &ctx->pTargetName) != 0) {
        note(QNGSS_S_FAILURE, minor);
    }
    if (ctx->pAlgDHCtx != nullptr && AlgDH_Free(ctx->pAlgDHCtx, &minor) != 1) {
        note(QNGSS_S_FAILURE, minor);
    }
    for (AlgCtx& a : ctx->pAlgCtx) {
        if (a != nullptr && AlgINIT_FreeContext(a, &minor) != 1) {
            note(QNGSS_S_FAILURE, minor);
        }
        a = nullptr;
    }
    for (QnatSecCtx_t& p : ctx->pQnatSecCtx) {
        if (p != nullptr) {
            const OM_uint32 m = QnatSecCtx_delete_f(QN2_INT_mapper, &minor, &p);
            if (m != QNGSS_S_COMPLETE) {
                note(m, minor);
            }
        }
        p = nullptr;
    }
    std::free(ctx->pLegacyAlgQop);
    std::free(ctx->pAlgQopEx);
    EmptyBuffer(&ctx->UserProperties, true);
    // The structure is wiped as a whole before it is freed, which must come after the last use of
    // any member.
    OPENSSL_cleanse(ctx, sizeof *ctx);
    std::free(ctx);
    return Answer(pMinor, lastMinor, major);
}

}  // namespace qn2

using namespace qn2;

extern "C" {

// Returns a minor status, not a major one. A zero Length still gives a non-null value with length
// 0, so a null value never results from success. The bytes start as zero, and on failure the
// descriptor is left as it was.
OM_uint32 QN2_INT_AllocateOutputToken(qngss_buffer_t pBuffer, size_t Length) {
    if (pBuffer == nullptr) {
        return QN2_MIN_UNEXPECTED_TOKEN;
    }
    void* bytes = std::calloc(1, Length == 0 ? 1 : Length);
    if (bytes == nullptr) {
        return QN2_MIN_NO_MEMORY;
    }
    pBuffer->value = bytes;
    pBuffer->length = Length;
    return QN2_MIN_SUCCESS;
}

// Decodes the body that follows the token header: four version bytes, then big-endian 32-bit
// fields. It has no length to check against, so the caller must first make sure the body is there,
// as QN2_INT_BuildInputMessageStruct does.
void QN2_INT_ExtractInitMsg(const unsigned char* pBytes, InitMsg_struct* pInitMsg) {
    std::memset(pInitMsg, 0, sizeof *pInitMsg);
    pInitMsg->MethodVersion.MajorRelease = pBytes[0];
    pInitMsg->MethodVersion.MinorRelease = pBytes[1];
    pInitMsg->MethodVersion.MaintenanceRelease = pBytes[2];
    pInitMsg->MethodVersion.EmergencyRelease = pBytes[3];
    pInitMsg->cbPKeyLength = GetBe32(pBytes + 4);
    pInitMsg->cbGKeyLength = GetBe32(pBytes + 8);
    pInitMsg->cbPublicKey = GetBe32(pBytes + 12);
    pInitMsg->fVerifyDHKey = GetBe32(pBytes + 16);
    pInitMsg->cbParcelLength = GetBe32(pBytes + 20);
}

void QN2_INT_WriteInitMsg(const InitMsg_struct* pInitMsg, unsigned char* pBytes) {
    // Clears the full body first, so that any byte not assigned below goes out as zero instead of
    // old memory. The caller must provide QN2_INITMSG_SIZE writable bytes.
    std::memset(pBytes, 0, QN2_INITMSG_SIZE);
    pBytes[0] = pInitMsg->MethodVersion.MajorRelease;
    pBytes[1] = pInitMsg->MethodVersion.MinorRelease;
    pBytes[2] = pInitMsg->MethodVersion.MaintenanceRelease;
    pBytes[3] = pInitMsg->MethodVersion.EmergencyRelease;
    PutBe32(pBytes + 4, pInitMsg->cbPKeyLength);
    PutBe32(pBytes + 8, pInitMsg->cbGKeyLength);
    PutBe32(pBytes + 12, pInitMsg->cbPublicKey);
    PutBe32(pBytes + 16, pInitMsg->fVerifyDHKey);
    PutBe32(pBytes + 20, pInitMsg->cbParcelLength);
    PutBe32(pBytes + 24, pInitMsg->cbEncryptedLogdata);
}

// Parses a received token into a view whose pKeys points into the token, so the token must outlive
// the view. The view is zeroed before any check, so a refused token leaves no stale key pointer.
// The lengths inside InitMsg are not compared with cbKeys here; the caller has to do that.
OM_uint32 QN2_INT_BuildInputMessageStruct(const qngss_buffer_desc* pToken,
                                          Qn2InputMessageFormatStruct* pView,
                                          uint32_t ClientOrServer, uint32_t fInitialMessage) {
    std::memset(pView, 0, sizeof *pView);
    if (pToken == nullptr || pToken->value == nullptr || pToken->length < QN2_TOKEN_HDR_SIZE) {
        return QN2_MIN_UNEXPECTED_TOKEN;
    }
    const auto* bytes = static_cast<const unsigned char*>(pToken->value);
    if (QN2_INT_ExtractHeader_f(bytes, &pView->TokenHdr) != QN2_HDR_ACCEPTED) {
        return QN2_MIN_BAD_HEADER;
    }
    std::size_t keys = QN2_TOKEN_HDR_SIZE;
    // Side 0 is the client, whose incoming tokens all carry a body. The server expects one only in
    // the initial message; in later tokens the keys start right after the header.
    if (ClientOrServer == 0 || fInitialMessage != 0) {
        if (pToken->length < QN2_KEYS_OFFSET) {
            return QN2_MIN_UNEXPECTED_TOKEN;
        }
        QN2_INT_ExtractInitMsg(bytes + QN2_TOKEN_HDR_SIZE, &pView->InitMsg);
        keys = QN2_KEYS_OFFSET;
    }
    // The subtraction cannot wrap, since the length was checked against the chosen offset above.
    // The limit keeps the narrowing to 32 bits below from losing bits.
    if (pToken->length - keys > 0xFFFFFFFFu) {
        return QN2_MIN_UNEXPECTED_TOKEN;
    }
    pView->pKeys = bytes + keys;
    pView->cbKeys = static_cast<uint32_t>(pToken->length - keys);
    return QN2_MIN_SUCCESS;
}

// Only computes write positions inside a token that is already allocated. The token length is not
// looked at, so the caller must have sized it for the same fInitialMessage value.
void QN2_INT_BuildOutputMessageStruct(qngss_buffer_t pToken, Qn2OutputMessageFormatStruct* pView,
                                      uint32_t /*ClientOrServer*/, uint32_t fInitialMessage) {
    // Only a side's first token (the client's offer, the server's keys)
    // carries a body; the client's key token has its key right after the
    // header.
    auto* bytes = static_cast<unsigned char*>(pToken->value);
    pView->pTokenHdr = bytes;
    if (fInitialMessage != 0) {
        pView->pInitMsg = bytes + QN2_TOKEN_HDR_SIZE;
        pView->pKeys = bytes + QN2_KEYS_OFFSET;
    } else {
        pView->pInitMsg = nullptr;
        pView->pKeys = bytes + QN2_TOKEN_HDR_SIZE;
    }
}

OM_uint32 QN2_delete_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                 qngss_buffer_t pOutputToken) {
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    if (*ppContextHandle == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    if (pOutputToken != nullptr) {
        // An output only: whatever the caller left in it is not ours to free.
        pOutputToken->value = nullptr;
        pOutputToken->length = 0;
    }
    OM_uint32 minor = 0;
    // The handle is nulled whatever the outcome, because DestroyContext frees the context even
    // when it reports a failure.
    const OM_uint32 major = DestroyContext(static_cast<Qn2SecCtx_t>(*ppContextHandle), &minor);
    *ppContextHandle = nullptr;
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinorStatus, minor, major);
    }
    return Done(pMinorStatus);
}

// Moves the shared secret into a token and consumes the context. Every error return before the
// teardown leaves the context and its handle intact, so the caller may try again; after it the
// handle is null.
OM_uint32 QN2_export_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                 qngss_buffer_t pInterprocessToken) {
    if (ppContextHandle == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    auto* ctx = static_cast<Qn2SecCtx_t>(*ppContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_CONTEXT,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_NO_CONTEXT);
    }
    if (ctx->fProtReady == 0) {
        return Answer(pMinorStatus, QN2_MIN_NOT_READY, QNGSS_S_FAILURE);
    }
    if (pInterprocessToken == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    qngss_buffer_desc secret{0, nullptr};
    OM_uint32 major = FetchSecret(ctx, &secret, pMinorStatus);
    if (major != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    // The four extra bytes are the fixed part, so a 256-byte secret makes a 260-byte token.
    const std::size_t length = 4 + secret.length;
    auto* token = static_cast<unsigned char*>(std::calloc(1, length));
    if (token == nullptr) {
        EmptyBuffer(&secret, true);
        return Answer(pMinorStatus, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    // {2, reserved, secret length as u16 in host order, secret}
    token[0] = 2;
    const auto n = static_cast<std::uint16_t>(secret.length);
    std::memcpy(token + 2, &n, sizeof n);
    std::memcpy(token + 4, secret.value, secret.length);
    EmptyBuffer(&secret, true);
    if (qn2_debug_on != 0) {
        // Only the token's fixed part: the rest is the shared secret.
        std::printf("QN2 export security token:\n");
        QN2_INT_printmem(token, 4);
    }
    OM_uint32 minor = 0;
    major = DestroyContext(ctx, &minor);
    *ppContextHandle = nullptr;
    // The token is handed over before the teardown status is checked. The context is gone by then,
    // so the caller gets the token even when an error is returned.
    pInterprocessToken->value = token;
    pInterprocessToken->length = length;
    if (major != QNGSS_S_COMPLETE) {
        return Answer(pMinorStatus, minor, major);
    }
    return Done(pMinorStatus);
}

// Each output is optional. Both names are reported as anonymous, not as the names stored in the
// context. A failed name import or OID lookup does not fail the call; an OID that cannot be found
// is returned as null.
OM_uint32 QN2_inquire_context(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                              qngss_name_t* ppSrcName, qngss_name_t* ppTargName,
                              OM_uint32* pLifetimeRec, qngss_OID* ppMechType, OM_uint32* pCtxFlags,
                              int* pLocallyInitiated, int* pOpen) {
    const auto* ctx = static_cast<const Qn2SecCtxDescStruct*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    static char anonymous[] = "<anonymous>";
    // One is subtracted to leave out the terminating NUL, giving a length of 11.
    qngss_buffer_desc anon{sizeof anonymous - 1, anonymous};
    OM_uint32 minor = 0;
    if (ppSrcName != nullptr) {
        *ppSrcName = nullptr;
        if (gssp_import_name(&minor, &anon, GSS_C_NT_ANONYMOUS, ppSrcName) != 0 &&
            qn2_debug_on != 0) {
            std::printf("%s: gssp_import_name for src_name failed\n", "QN2_inquire_context");
        }
    }
    if (ppTargName != nullptr) {
        *ppTargName = nullptr;
        if (gssp_import_name(&minor, &anon, GSS_C_NT_ANONYMOUS, ppTargName) != 0 &&
            qn2_debug_on != 0) {
            std::printf("%s: gssp_import_name for target_name failed\n", "QN2_inquire_context");
        }
    }
    if (pLifetimeRec != nullptr) {
        *pLifetimeRec = 0xFFFFFFFFu;
    }
    if (ppMechType != nullptr) {
        qngss_OID oid = nullptr;
        *ppMechType = LookupOid(&minor, &oid) == QNGSS_S_COMPLETE ? oid : nullptr;
    }
    const bool complete = ctx->fCompletionStatus == CTX_SETUP_COMPLETE;
    if (pCtxFlags != nullptr) {
        // The completion state is translated into the minor status that QN2_INT_ClientReturns
        // expects, so an unfinished context does not show the protection-ready flag.
        QN2_INT_ClientReturns(*ctx, complete ? QN2_MIN_SUCCESS : QN2_MIN_CONTINUE, pCtxFlags,
                              nullptr);
    }
    if (pLocallyInitiated != nullptr) {
        *pLocallyInitiated = ctx->ClientOrServer == 0 ? 1 : 0;
    }
    if (pOpen != nullptr) {
        *pOpen = complete ? 1 : 0;
    }
    return Done(pMinorStatus);
}

// Contexts do not expire: any non-null handle gets the all-ones value, and the context itself is
// not read.
OM_uint32 QN2_context_time(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                           OM_uint32* pTimeRec) {
    if (pContextHandle == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    if (pTimeRec == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_INPUT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pTimeRec = 0xFFFFFFFFu;
    return Done(pMinorStatus);
}

// Hands out a malloc copy that the caller owns, so it stays valid after the context is deleted.
// Having no properties is not an error: the call completes with an empty buffer.
OM_uint32 QN2_inquire_properties_for_user(OM_uint32* pMinorStatus, qngss_ctx_id_t pContextHandle,
                                          qngss_buffer_t pBuffer) {
    const auto* ctx = static_cast<const Qn2SecCtxDescStruct*>(pContextHandle);
    if (ctx == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_BAD_CONTEXT, QNGSS_S_NO_CONTEXT);
    }
    if (pBuffer == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_INACCESSIBLE, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    pBuffer->value = nullptr;
    pBuffer->length = 0;
    if (ctx->UserProperties.length == 0 || ctx->UserProperties.value == nullptr) {
        return Done(pMinorStatus);
    }
    void* copy = std::malloc(ctx->UserProperties.length);
    if (copy == nullptr) {
        return Answer(pMinorStatus, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    std::memcpy(copy, ctx->UserProperties.value, ctx->UserProperties.length);
    pBuffer->value = copy;
    pBuffer->length = ctx->UserProperties.length;
    return Done(pMinorStatus);
}

}  // extern "C"
