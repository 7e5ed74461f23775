// Acceptor side of the QN2 key exchange: answers the client's offer with the
// group, the own public key and the QOP parcel, then keys the protection
// contexts from the client's key and checks its proof of the secret.
#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_internal.h"
#include "gssp2qn2/qn2_setup.h"
#include "qngss/cipher_suite.h"
#include "qngss/gsspapi.h"
#include "qngss/logon_data.h"

using namespace qn2;

namespace {

using Key = std::vector<unsigned char>;

// The minor status of the deletion goes into a throwaway variable, so the minor code that the
// failing step already stored for the caller stays the one reported.
OM_uint32 DeleteAndReturn(qngss_ctx_id_t* ppContext, OM_uint32 major) {
    OM_uint32 ignored = 0;
    QN2_delete_sec_context(&ignored, ppContext, nullptr);
    return major;
}

// Expects a hex digit and accepts both cases: 'A' is 65 and 65 - 55 = 10, and toupper brings 'f'
// to 'F', 70 - 55 = 15.
unsigned char QN2_INT_CvtHex(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    return static_cast<unsigned char>(std::toupper(c) - 55);
}

// A text property (hex digits, most significant byte first) as bytes. Other
// property types leave the key empty.
OM_uint32 QN2_INT_GetOneKey(Key* pKey, const qngss_OID_desc* pOid, OM_uint32 id,
                            OM_uint32* pMinor) {
    // Clearing first means that a failed lookup also leaves an empty key, never the bytes of an
    // earlier one.
    pKey->clear();
    qngss_data_mech_prop_t* rec = nullptr;
    const OM_uint32 major = gssp_inquire_one_mech_property(pMinor, pOid, id, &rec);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    // The record is read as raw bytes, length at offset 2 and type at offset 4. Copying with
    // memcpy makes no demand on the alignment of the record.
    const auto* raw = reinterpret_cast<const unsigned char*>(rec);
    std::uint16_t recLength = 0;
    std::uint32_t type = 0;
    std::memcpy(&recLength, raw + 2, sizeof recLength);
    std::memcpy(&type, raw + 4, sizeof type);
    // The value of a text property starts with its own two-byte length, so a record too short to
    // hold that field is treated like one of another type.
    if (type == QNGSS_DATA_TYPE_STRING && recLength >= QNGSS_PROP_HEADER_SIZE + 2) {
        std::uint16_t textLength = 0;
        std::memcpy(&textLength, raw + QNGSS_PROP_HEADER_SIZE, sizeof textLength);
        // Room is what the record has left after its header and the text length field. A text
        // length above it is cut down: with 10 bytes of room and a stated length of 12, only 10
        // characters are read, so the read stays within the record's length.
        const std::size_t room = recLength - QNGSS_PROP_HEADER_SIZE - 2u;
        std::string text(reinterpret_cast<const char*>(raw + QNGSS_PROP_HEADER_SIZE + 2),
                         textLength <= room ? textLength : room);
        // A legacy generator written as "05" followed by zeros means 5.
        if (id == QN2_PROP_DH_KEY_G && text.size() == 160 && text.compare(0, 2, "05") == 0 &&
            text.find_first_not_of('0', 2) == std::string::npos) {
            // With the most significant byte first, a leading 05 in 80 bytes would be a huge
            // number. Moving the pair to the end keeps all 160 digits, so the key is still 80
            // bytes long but its value is 5.
            text = std::string(158, '0') + "05";
        }
        try {
            // Two digits make one byte, so 160 digits give 80 bytes; an odd last digit is not
            // converted.
            pKey->resize(text.size() / 2);
        } catch (...) {
            // The record belongs to this function once the lookup has succeeded, so this exit must
            // free it as the normal one does.
            std::free(rec);
            return Answer(pMinor, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        // The first digit of a pair is the high half: "1F" becomes (1 << 4) + 15 = 31.
        for (std::size_t i = 0; i < pKey->size(); ++i) {
            (*pKey)[i] = static_cast<unsigned char>(
                (QN2_INT_CvtHex(static_cast<unsigned char>(text[2 * i])) << 4) +
                QN2_INT_CvtHex(static_cast<unsigned char>(text[2 * i + 1])));
        }
        if (qn2_debug_on != 0) {
            std::printf("ASCII string for P key: \n%s\n", text.c_str());
            QN2_INT_printmem(pKey->data(), pKey->size());
        }
    }
    std::free(rec);
    return Done(pMinor);
}

// The group for the offer: the 2048-bit group with capability 0x04, else the
// legacy one; and whether the client must prove the secret.
OM_uint32 QN2_INT_GetPGKeys(std::uint32_t caps, const qngss_OID_desc* pOid, Key* pP, Key* pG,
                            std::uint32_t* pVerify, OM_uint32* pMinor) {
    OM_uint32 major = qn2::GetGroup(caps, pOid, pP, pG, pMinor);
    if (major == QNGSS_S_COMPLETE) {
        OM_uint32 verify = 0;
        major =
            gssp_inquire_one_mech_property_boolean(pMinor, pOid, QN2_PROP_VERIFY_DH_KEY, &verify);
        *pVerify = verify != 0 ? 1 : 0;
    }
    // GetGroup empties both keys when it fails itself; this also covers a failed lookup of the
    // verify property, after P and G were already filled. Callers therefore get a whole group or
    // none.
    if (major != QNGSS_S_COMPLETE) {
        pP->clear();
        pG->clear();
    }
    return major;
}

// Server key token: header, body, P, G, own public key and the QOP parcel.
OM_uint32 QN2_INT_SendKeysToClient(Qn2SecCtx_t ctx, qngss_buffer_t pOutput, const Key& p,
                                   const Key& g, const gssp_qop_parcel& parcel, OM_uint32* pMinor) {
    // Legacy mode has no parcel, in which case its length counts as 0 and nothing is appended
    // after the public key.
    const std::size_t parcelLength = parcel.qopparcel != nullptr ? parcel.length : 0;
    // P is counted twice because the own public key takes a field of |P| bytes. With P and G of
    // 256 bytes and a parcel of 40, the token is 256 + 512 + 40 = 808 bytes plus QN2_KEYS_OFFSET,
    // which covers the header and body in front of the keys.
    const std::size_t length = g.size() + 2 * p.size() + parcelLength + QN2_KEYS_OFFSET;
    OM_uint32 minor = QN2_INT_AllocateOutputToken(pOutput, length);
    if (minor != QN2_MIN_SUCCESS) {
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    Qn2OutputMessageFormatStruct view{};
    QN2_INT_BuildOutputMessageStruct(pOutput, &view, 1, 1);
    InitMsg_struct body{};
    if (gssp_inquire_version(&minor, &body.MethodVersion) != QNGSS_S_COMPLETE) {
        // From here on the token is allocated, so each failure empties it and no half-written key
        // token is left for the caller to send.
        EmptyBuffer(pOutput);
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    body.cbPKeyLength = static_cast<std::uint32_t>(p.size());
    body.cbGKeyLength = static_cast<std::uint32_t>(g.size());
    body.cbPublicKey = static_cast<std::uint32_t>(g.size());
    body.fVerifyDHKey = ctx->fVerifyDHKey;
    body.cbParcelLength = static_cast<std::uint32_t>(parcelLength);
    QN2_INT_WriteInitMsg(&body, view.pInitMsg);
    unsigned char* out = view.pKeys;
    std::memcpy(out, p.data(), p.size());
    out += p.size();
    std::memcpy(out, g.data(), g.size());
    out += g.size();
    // Goes in as the space available for the public key, which is exactly the |P| bytes reserved
    // for it above.
    std::uint32_t pubLength = static_cast<std::uint32_t>(p.size());
    OM_uint32 algMinor = 0;
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_PUBLIC, out, &pubLength, &algMinor) != 1) {
        EmptyBuffer(pOutput);
        return Answer(pMinor, algMinor, QNGSS_S_FAILURE);
    }
    // Advances by the full field of |P| bytes, not by the length returned, so the parcel starts at
    // the place the length calculation reserved for it.
    out += p.size();
    if (parcelLength != 0) {
        std::memcpy(out, parcel.qopparcel, parcelLength);
    }
    return Done(pMinor);
}

// 0 without 0x01 in the offer; else 0x01, plus 0x04 and 0x10 when offered.
std::uint32_t AnswerCapabilities(std::uint32_t offer) {
    if ((offer & QN2_CAP_SEQUENCED) == 0) {
        return 0;
    }
    // The answer never holds a bit the client did not offer, and other offered bits are dropped:
    // 0x1D is answered with 0x15, since 0x08 is not passed on. An offer of 0x14 lacks 0x01 and has
    // already returned 0.
    return QN2_CAP_SEQUENCED | (offer & (QN2_CAP_QOP_PARCEL | QN2_CAP_ASN1_WRAP));
}

// Picks the protection algorithms by ctx->peerCapabilities, which FirstLeg must have set to its
// answer before. With 0x04 the result is an array of QOPs in the context and a parcel for the
// client; otherwise it is a single legacy QOP in the context and the parcel stays empty. The
// caller releases the parcel and deletes the context on failure.
OM_uint32 ChooseQops(Qn2SecCtx_t ctx, const Qn2InputMessageFormatStruct& in,
                     gssp_qop_parcel* pParcel, OM_uint32* pMinor) {
    if ((ctx->peerCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        // The suite list lies directly behind the message body and its length comes from the
        // client, so it must fit into the bytes really received before it is handed on.
        if (in.InitMsg.cbParcelLength > in.cbKeys) {
            return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_DEFECTIVE_TOKEN);
        }
        gssp_cipher_suites suites{in.InitMsg.cbParcelLength, const_cast<unsigned char*>(in.pKeys)};
        OM_uint32 count = 0;
        AlgQOPEx* qops = nullptr;
        const OM_uint32 major =
            gssp_calculate_qops(pMinor, ctx->pMechOid, &suites, pParcel, &count, &qops);
        if (major != QNGSS_S_COMPLETE) {
            std::free(qops);
            return major;
        }
        // A successful calculation is still refused unless it gave a parcel and exactly
        // kQn2QopSlots QOPs. Only after this check does the context take over the array; until
        // then each failure frees it here.
        if (pParcel->qopparcel == nullptr || count != kQn2QopSlots || qops == nullptr) {
            std::free(qops);
            gssp_release_qop_parcel(pParcel);
            return Answer(pMinor, QN2_MIN_QOP_COUNT, QNGSS_S_FAILURE);
        }
        ctx->pAlgQopEx = qops;
        ctx->algQopCount = count;
        return Done(pMinor);
    }
    // The context holds the record from the start, so the failures below need no free of their
    // own: FirstLeg deletes the context.
    ctx->pLegacyAlgQop = static_cast<AlgQOP*>(std::calloc(1, sizeof(AlgQOP)));
    if (ctx->pLegacyAlgQop == nullptr) {
        return Answer(pMinor, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    OM_uint32 minor = 0;
    const OM_uint32 major = gssp_mechqop_to_algqop(&minor, nullptr, 0, ctx->pLegacyAlgQop);
    if (major != QNGSS_S_COMPLETE) {
        // A disabled legacy QOP gets QN2's own minor code, while other failures keep the minor and
        // major they came with.
        if (minor == QNGSS_MIN_NO_LEGACY_QOP) {
            return Answer(pMinor, QN2_MIN_LEGACY_QOP_DISABLED, QNGSS_S_FAILURE);
        }
        return Answer(pMinor, minor, major);
    }
    return Done(pMinor);
}

// Handles the client's offer. The order matters: the capabilities select the QOPs and the group,
// the group gives the key size, and the header comes last because it needs the finished token's
// length. Every failure deletes the context, which is why this takes the address of the handle and
// SecondLeg does not.
OM_uint32 FirstLeg(OM_uint32* pMinor, qngss_ctx_id_t* ppContext, const Qn2CredDescStruct* cred,
                   qngss_buffer_t pInput, qngss_buffer_t pOutput, OM_uint32* pRetFlags,
                   OM_uint32* pTimeRec) {
    auto* ctx = static_cast<Qn2SecCtx_t>(*ppContext);
    if (pInput == nullptr || pInput->length == 0 || pInput->value == nullptr) {
        return DeleteAndFail(pMinor, ppContext, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    Qn2InputMessageFormatStruct in{};
    const OM_uint32 viewMinor = QN2_INT_BuildInputMessageStruct(pInput, &in, 1, 1);
    if (viewMinor != QN2_MIN_SUCCESS) {
        // A bad header is reported as a general failure, any other fault in the layout as a
        // defective token. SecondLeg draws the same line.
        return DeleteAndFail(
            pMinor, ppContext, viewMinor,
            viewMinor == QN2_MIN_BAD_HEADER ? QNGSS_S_FAILURE : QNGSS_S_DEFECTIVE_TOKEN);
    }
    ReleaseKeyState(ctx);
    // The capabilities are a big-endian word at offset 8 of the token header, read only after the
    // token's layout has been accepted.
    const std::uint32_t offer = GetBe32(static_cast<const unsigned char*>(pInput->value) + 8);
    // The server keys by what it answers, as the client does: an offer with
    // 0x04 or 0x10 but without 0x01 is answered 0 and runs in legacy mode.
    const std::uint32_t answer = AnswerCapabilities(offer);
    // Despite its name the field holds the answer, not the client's offer. ChooseQops and the
    // choice of the group both follow it, so they agree with what the header will tell the client.
    ctx->peerCapabilities = answer;
    if ((offer & QN2_CAP_SEQUENCED) != 0) {
        // Both directions start counting at 1, and only when the client offered sequence numbers.
        ctx->mySeqNum = 1;
        ctx->peerSeqNum = 1;
    }
    OM_uint32 major = LookupOid(pMinor, &ctx->pMechOid);
    if (major != QNGSS_S_COMPLETE) {
        return DeleteAndReturn(ppContext, major);
    }
    gssp_qop_parcel parcel{0, nullptr};
    major = ChooseQops(ctx, in, &parcel, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return DeleteAndReturn(ppContext, major);
    }
    Key p;
    Key g;
    std::uint32_t verify = 0;
    major = QN2_INT_GetPGKeys(answer, ctx->pMechOid, &p, &g, &verify, pMinor);
    if (major == QNGSS_S_COMPLETE) {
        ctx->cbPKeySize = static_cast<std::uint32_t>(p.size());
        major = QN2_INT_BuildSecCtx(nullptr, cred != nullptr ? cred->PrincipalName : nullptr, 1, 0,
                                    p, g, verify, ctx, pMinor);
    }
    // The shared secret is as long as P, so the keys that the context needs must fit into that
    // many bytes. With P of 80 bytes, a need of 81 ends in QN2_MIN_KEY_SIZE before any token is
    // built.
    if (major == QNGSS_S_COMPLETE && KeyBytesNeeded(*ctx) > ctx->cbPKeySize) {
        major = Answer(pMinor, QN2_MIN_KEY_SIZE, QNGSS_S_FAILURE);
    }
    if (major == QNGSS_S_COMPLETE) {
        major = QN2_INT_SendKeysToClient(ctx, pOutput, p, g, parcel, pMinor);
    }
    // The parcel has been copied into the token by now, so it is released on success and failure
    // alike.
    gssp_release_qop_parcel(&parcel);
    if (major != QNGSS_S_COMPLETE) {
        return DeleteAndReturn(ppContext, major);
    }
    // The header's length field counts only what follows the header, hence the subtraction. Its
    // first value is 3 when the client offered sequence numbers and 1 in legacy mode.
    QN2_INT_BuildTokenHdr((offer & QN2_CAP_SEQUENCED) != 0 ? 3 : 1, QN2_MSG_CONTEXT_2, 1, 1, answer,
                          0, 0, static_cast<std::uint32_t>(pOutput->length - QN2_TOKEN_HDR_SIZE), 0,
                          static_cast<Qn2TokenHdr_t>(pOutput->value));
    // The state moves on only when the token is complete; it sends the next call to SecondLeg.
    ctx->fCompletionStatus = CTX_COMPUTE_KEY;
    QN2_INT_ServerReturns(*ctx, QN2_MIN_CONTINUE, pRetFlags, pTimeRec);
    return Answer(pMinor, QN2_MIN_CONTINUE, QNGSS_S_CONTINUE_NEEDED);
}

// Unwraps the client's proof and compares it with the own secret: *pMatch 0
// when equal, 1 otherwise.
OM_uint32 QN2_INT_VerifySecretKey(OM_uint32* pMinor, Qn2SecCtx_t ctx,
                                  std::span<const unsigned char> proof, unsigned char* pMatch) {
    *pMatch = 1;
    qngss_buffer_desc wrapped{proof.size(), const_cast<unsigned char*>(proof.data())};
    qngss_buffer_desc unwrapped{0, nullptr};
    int conf = 0;
    qngss_qop_t qop = 0;
    // The proof goes through the ordinary unwrap with the keys just derived, so KeyFromPeer must
    // have run first. An error here leaves *pMatch at 1.
    const OM_uint32 major = QN2_unwrap(pMinor, ctx, &wrapped, &unwrapped, &conf, &qop);
    if (QNGSS_ERROR(major)) {
        EmptyBuffer(&unwrapped, true);
        return major;
    }
    qngss_buffer_desc own{0, nullptr};
    OM_uint32 minor = 0;
    if (FetchSecret(ctx, &own, &minor) != QNGSS_S_COMPLETE) {
        EmptyBuffer(&unwrapped, true);
        return Answer(pMinor, minor, QNGSS_S_FAILURE);
    }
    // The lengths are compared first, so the comparison cannot read past the shorter buffer.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
    // much of the secret matched.
    if (unwrapped.length == own.length && own.length == ctx->cbPKeySize &&
        CRYPTO_memcmp(unwrapped.value, own.value, own.length) == 0) {
        *pMatch = 0;
    }
    EmptyBuffer(&unwrapped, true);
    EmptyBuffer(&own, true);
    // A different secret is not an error of this function: it returns the major of the unwrap and
    // reports the difference through *pMatch alone, so callers must look at both.
    return Done(pMinor, major);
}

// Handles the client's key and, when asked for, its proof. Failures return without deleting the
// context, so the handle stays with the caller.
OM_uint32 SecondLeg(OM_uint32* pMinor, Qn2SecCtx_t ctx, qngss_buffer_t pInput,
                    qngss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    if (pInput == nullptr || pInput->length == 0 || pInput->value == nullptr) {
        return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
    }
    Qn2InputMessageFormatStruct in{};
    const OM_uint32 viewMinor = QN2_INT_BuildInputMessageStruct(pInput, &in, 1, 0);
    if (viewMinor != QN2_MIN_SUCCESS) {
        return Answer(pMinor, viewMinor,
                      viewMinor == QN2_MIN_BAD_HEADER ? QNGSS_S_FAILURE : QNGSS_S_DEFECTIVE_TOKEN);
    }
    // What follows the body is the client's public key of |P| bytes and then the proof. With P of
    // 256 bytes and 300 bytes here, the proof is the last 44.
    std::span<const unsigned char> rest(in.pKeys, in.cbKeys);
    OM_uint32 major = KeyFromPeer(ctx, rest, pMinor);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (ctx->fVerifyDHKey != 0) {
        // Set ahead of the final state because the proof is itself a wrapped message that
        // QN2_unwrap has to process.
        ctx->fProtReady = 1;
        unsigned char match = 1;
        OM_uint32 verifyMinor = 0;
        const OM_uint32 verifyMajor =
            QN2_INT_VerifySecretKey(&verifyMinor, ctx, rest.subspan(ctx->cbPKeySize), &match);
        // The one-byte token, 0 for a match and 1 otherwise, is written before the result is
        // judged, so that there is a token to tell the client of a refusal too. The result of the
        // check waits in variables of its own until then.
        const OM_uint32 allocMinor = QN2_INT_AllocateOutputToken(pOutput, 1);
        if (allocMinor != QN2_MIN_SUCCESS) {
            return Answer(pMinor, allocMinor, QNGSS_S_FAILURE);
        }
        *static_cast<unsigned char*>(pOutput->value) = match;
        // A proof that does not unwrap keeps the major of the unwrap, while one that unwraps to a
        // different secret gives QNGSS_S_FAILURE. The minor code is the same for both.
        if (QNGSS_ERROR(verifyMajor)) {
            return Answer(pMinor, QN2_MIN_SECRET_MISMATCH, verifyMajor);
        }
        if (match != 0) {
            return Answer(pMinor, QN2_MIN_SECRET_MISMATCH, QNGSS_S_FAILURE);
        }
    } else {
        // Without a proof there is nothing to tell the client, but the caller must still pass an
        // output buffer, which comes back empty.
        if (pOutput == nullptr) {
            return Answer(pMinor, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
        }
        EmptyOutput(pOutput);
    }
    ctx->fCompletionStatus = CTX_SETUP_COMPLETE;
    ctx->fProtReady = 1;
    const unsigned char authenticated = 0;
    major = qnat_fill_mechinfo_f(QN2_INT_mapper, pMinor, nullptr, &ctx->UserProperties,
                                 &authenticated, ctx->pMechOid);
    if (major != QNGSS_S_COMPLETE) {
        // Properties filled in only partly are dropped, so the context does not keep them after a
        // failure.
        EmptyBuffer(&ctx->UserProperties, true);
        return major;
    }
    QN2_INT_ServerReturns(*ctx, QN2_MIN_SUCCESS, pRetFlags, pTimeRec);
    return Done(pMinor);
}

}  // namespace

namespace qn2 {

// Looks up P and G under the same capability, so that both come from one group and never from a
// mix of the two. If either lookup fails both are emptied, so a caller cannot go on with P alone.
OM_uint32 GetGroup(std::uint32_t caps, const qngss_OID_desc* pOid, std::vector<unsigned char>* pP,
                   std::vector<unsigned char>* pG, OM_uint32* pMinor) {
    const bool big = (caps & QN2_CAP_QOP_PARCEL) != 0;
    OM_uint32 major =
        QN2_INT_GetOneKey(pP, pOid, big ? QN2_PROP_DH_KEY_P2048 : QN2_PROP_DH_KEY_P, pMinor);
    if (major == QNGSS_S_COMPLETE) {
        major =
            QN2_INT_GetOneKey(pG, pOid, big ? QN2_PROP_DH_KEY_G2048 : QN2_PROP_DH_KEY_G, pMinor);
    }
    if (major != QNGSS_S_COMPLETE) {
        pP->clear();
        pG->clear();
    }
    return major;
}

}  // namespace qn2

extern "C" {

// Runs one step of the exchange per call; the state kept in the context decides which. The caller
// passes the same handle again with the client's next token as long as QNGSS_S_CONTINUE_NEEDED is
// returned. Channel bindings are not looked at, and the source name and delegated credential are
// not written.
OM_uint32 QN2_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* ppContextHandle,
                                 qngss_cred_id_t pAcceptorCredHandle, qngss_buffer_t pInputToken,
                                 qngss_channel_bindings_t /*pInputChanBindings*/,
                                 qngss_name_t* /*ppSrcName*/, qngss_OID* ppMechType,
                                 qngss_buffer_t pOutputToken, OM_uint32* pRetFlags,
                                 OM_uint32* pTimeRec, qngss_cred_id_t* /*ppDelegatedCredHandle*/) {
    OM_uint32 major = QNGSS_S_COMPLETE;
    Qn2SecCtx_t ctx = OpenContext(pMinorStatus, ppContextHandle, ppMechType, &major);
    // OpenContext has already put the reason into major, so it is returned as it is.
    if (ctx == nullptr) {
        return major;
    }
    const auto* cred = static_cast<const Qn2CredDescStruct*>(pAcceptorCredHandle);
    switch (ctx->fCompletionStatus) {
        case CTX_NEW:
            return FirstLeg(pMinorStatus, ppContextHandle, cred, pInputToken, pOutputToken,
                            pRetFlags, pTimeRec);
        case CTX_COMPUTE_KEY:
            return SecondLeg(pMinorStatus, ctx, pInputToken, pOutputToken, pRetFlags, pTimeRec);
        // A further call after completion does no work on the token: it returns success again with
        // an empty output and the context's flags.
        case CTX_SETUP_COMPLETE:
            EmptyOutput(pOutputToken);
            QN2_INT_ServerReturns(*ctx, QN2_MIN_SUCCESS, pRetFlags, pTimeRec);
            return Done(pMinorStatus);
        // The two legs here set no other state, so this is reported as an internal error and the
        // context is left as it was.
        default:
            if (pOutputToken == nullptr) {
                return Answer(pMinorStatus, QN2_MIN_UNEXPECTED_TOKEN, QNGSS_S_FAILURE);
            }
            EmptyOutput(pOutputToken);
            return Answer(pMinorStatus, QN2_MIN_INTERNAL, QNGSS_S_FAILURE);
    }
}

}  // extern "C"
