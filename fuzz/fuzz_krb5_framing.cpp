// Hostile server tokens through the Kerberos mechanism's framing: the token
// header of the second and later context legs (confirmation, capabilities,
// logon data), and the headers of wrap and MIC tokens, with PEER types 1
// and 2. The system GSS-API library is replaced by a stand-in in process
// that answers every context leg with a token and echoes protected bytes,
// so only the framing reads the input.
//
// Input: byte 0 picks the reader (and the peer type for unwrap); the rest is
// the token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gssp2gss/gss_internal.h"
#include "gssp2gss/gss_mech.h"
#include "qngss/gsspapi.h"

namespace {

// ---- the stand-in system library ----------------------------------------------------------

struct SystemContext {
    int nLegs = 0;
};

void Give(qngss_buffer_t out, const void* p, std::size_t n) {
    out->value = std::malloc(n == 0 ? 1 : n);
    out->length = n;
    if (n != 0)
        std::memcpy(out->value, p, n);
}

OM_uint32 SysInit(OM_uint32* pMinor, qngss_cred_id_t, qngss_ctx_id_t* ppCtx, qngss_name_t,
                  qngss_OID, OM_uint32, OM_uint32, qngss_channel_bindings_t, qngss_buffer_t pInput,
                  qngss_OID*, qngss_buffer_t pOutput, OM_uint32*, OM_uint32*) {
    *pMinor = 0;
    auto* ctx = static_cast<SystemContext*>(*ppCtx);
    if (ctx == nullptr) {
        ctx = new SystemContext;
        *ppCtx = ctx;
    }
    ++ctx->nLegs;
    // The first byte of a later leg's system token says how the library
    // takes it: 'c' complete with an answer, 'C' complete silently, 'x'
    // refused, anything else another round.
    const auto* in = static_cast<const unsigned char*>(pInput->value);
    const unsigned char how = pInput->length == 0 ? 0 : in[0];
    if (how == 'x')
        return QNGSS_S_DEFECTIVE_TOKEN;
    if (how != 'C')
        Give(pOutput, "ap-token", 8);
    return how == 'c' || how == 'C' ? QNGSS_S_COMPLETE : QNGSS_S_CONTINUE_NEEDED;
}

OM_uint32 SysDelete(OM_uint32* pMinor, qngss_ctx_id_t* ppCtx, qngss_buffer_t) {
    *pMinor = 0;
    delete static_cast<SystemContext*>(*ppCtx);
    *ppCtx = nullptr;
    return QNGSS_S_COMPLETE;
}

OM_uint32 SysWrap(OM_uint32* pMinor, qngss_ctx_id_t, int, qngss_qop_t, qngss_buffer_t pIn,
                  int* pConf, qngss_buffer_t pOut) {
    *pMinor = 0;
    if (pConf != nullptr)
        *pConf = 1;
    Give(pOut, pIn->value, pIn->length);
    return QNGSS_S_COMPLETE;
}

OM_uint32 SysUnwrap(OM_uint32* pMinor, qngss_ctx_id_t, qngss_buffer_t pIn, qngss_buffer_t pOut,
                    int* pConf, qngss_qop_t* pQop) {
    *pMinor = 0;
    if (pConf != nullptr)
        *pConf = 1;
    if (pQop != nullptr)
        *pQop = 0;
    Give(pOut, pIn->value, pIn->length);
    return QNGSS_S_COMPLETE;
}

OM_uint32 SysVerifyMic(OM_uint32* pMinor, qngss_ctx_id_t, qngss_buffer_t, qngss_buffer_t pMic,
                       qngss_qop_t*) {
    *pMinor = 0;
    // Reads every byte it is given, as a real library would.
    unsigned sum = 0;
    for (std::size_t i = 0; i < pMic->length; ++i)
        sum += static_cast<const unsigned char*>(pMic->value)[i];
    return sum == 0 ? QNGSS_S_COMPLETE : QNGSS_S_BAD_SIG;
}

OM_uint32 SysRelease(OM_uint32* pMinor, qngss_buffer_t pBuffer) {
    *pMinor = 0;
    std::free(pBuffer->value);
    pBuffer->value = nullptr;
    pBuffer->length = 0;
    return QNGSS_S_COMPLETE;
}

void InstallStandIn() {
    gssp2gss::Provider& p = gssp2gss::provider();
    p.table.ftn_gssp_init_sec_context = SysInit;
    p.table.ftn_gssp_delete_sec_context = SysDelete;
    p.table.ftn_gssp_wrap = SysWrap;
    p.table.ftn_gssp_unwrap = SysUnwrap;
    p.table.ftn_gssp_verify_mic = SysVerifyMic;
    p.table.ftn_gssp_release_buffer = SysRelease;
    p.fKrb5MechanismIgnoresQop = 1;
}

// ---- the mechanism ------------------------------------------------------------------------

OM_uint32 Leg(qngss_ctx_id_t* ctx, const std::uint8_t* p, std::size_t n) {
    static std::uint8_t none = 0;
    qngss_buffer_desc in{n, n == 0 ? &none : const_cast<std::uint8_t*>(p)};
    qngss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major =
        gssp2gss_init_sec_context(&minor, nullptr, ctx, nullptr, nullptr, 0, 0, nullptr, &in,
                                  nullptr, &out, nullptr, nullptr);
    gssp_release_buffer(nullptr, &out);
    return major;
}

void Delete(qngss_ctx_id_t* ctx) {
    OM_uint32 minor = 0;
    if (*ctx != nullptr)
        gssp2gss_delete_sec_context(&minor, ctx, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool s_bInstalled = (InstallStandIn(), true);
    (void)s_bInstalled;
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t* token = data + 1;
    const std::size_t n = size - 1;

    qngss_ctx_id_t ctx = nullptr;
    if (Leg(&ctx, nullptr, 0) != QNGSS_S_CONTINUE_NEEDED) {
        Delete(&ctx);
        return 0;
    }
    switch (mode % 3) {
        case 0:  // the server's context tokens: the input twice, as two legs
            if (!QNGSS_ERROR(Leg(&ctx, token, n)) && ctx != nullptr)
                Leg(&ctx, token, n);
            break;
        case 1: {  // a wrap token from a peer of type 1 or 2
            static_cast<Gssp2gssCtx*>(ctx)->ContextAddOn.PeerType = (mode & 0x10) != 0 ? 1 : 2;
            static std::uint8_t none = 0;
            qngss_buffer_desc in{n, n == 0 ? &none : const_cast<std::uint8_t*>(token)};
            qngss_buffer_desc out{0, nullptr};
            OM_uint32 minor = 0;
            int conf = 0;
            qngss_qop_t qop = 0;
            gssp2gss_unwrap(&minor, ctx, &in, &out, &conf, &qop);
            gssp_release_buffer(nullptr, &out);
            break;
        }
        default: {  // a MIC token over a fixed message
            static std::uint8_t message[] = {'m', 's', 'g'};
            static std::uint8_t none = 0;
            qngss_buffer_desc msg{sizeof message, message};
            qngss_buffer_desc in{n, n == 0 ? &none : const_cast<std::uint8_t*>(token)};
            OM_uint32 minor = 0;
            qngss_qop_t qop = 0;
            gssp2gss_verify_mic(&minor, ctx, &msg, &in, &qop);
            break;
        }
    }
    Delete(&ctx);
    return 0;
}
