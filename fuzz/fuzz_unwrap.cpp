// Feeds arbitrary octets to message protection as a received token: the old
// form (header taken from the last 16 bytes) and the DER form (decoded, then
// unwrapped), under every cipher mode with and without the sequenced and
// ASN.1 capabilities, and to MIC verification.
//
// Input: byte 0 selects the cipher mode, byte 1 the form; the rest is the
// token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "algapi/algapi.h"
#include "qnat/qnat.h"
#include "qngss/qn2_token_hdr.h"

namespace {

struct ModeCase {
    std::uint32_t mode;
    std::uint32_t padding;
};

constexpr ModeCase kModes[] = {
    {ALG_MODE_CBC, ALG_PADDING_PKCS5},  {ALG_MODE_ECB, ALG_PADDING_PKCS5},
    {ALG_MODE_CFB, ALG_PADDING_PKCS5},  {ALG_MODE_CFB, ALG_PADDING_NONE},
    {ALG_MODE_OFB, ALG_PADDING_PKCS5},  {ALG_MODE_OFB, ALG_PADDING_NONE},
    {ALG_MODE_GCM, ALG_PADDING_NONE},   {ALG_MODE_CCM, ALG_PADDING_NONE},
    {ALG_MODE_CTR, ALG_PADDING_NONE},   {ALG_MODE_AEADGCM, ALG_PADDING_NONE},
    {ALG_MODE_GCM96, ALG_PADDING_NONE},
};
constexpr std::size_t kModeCount = sizeof kModes / sizeof kModes[0];
constexpr std::uint32_t kCaps[] = {0x00, 0x01, 0x11};
constexpr std::size_t kCapCount = 3;

OM_uint32 Mapper(int status) {
    return static_cast<OM_uint32>(status);
}

QnatSecCtx_t State(std::size_t mode, std::size_t caps) {
    static QnatSecCtx_t states[kModeCount][kCapCount] = {};
    QnatSecCtx_t& s = states[mode][caps];
    if (s != nullptr) {
        return s;
    }
    OM_uint32 minor = 0;
    AlgINIT_InitializeLibrary(&minor);
    static unsigned char key[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    AlgQOP qop{
        1, ALG_CIPHER_AES, ALG_DIGEST_SHA256, 128, kModes[mode].mode, kModes[mode].padding, 0, 0};
    AlgCtx alg = AlgINIT_AllocateContext(&qop, &minor);  // kept for the process
    if (alg == nullptr) {
        std::abort();
    }
    AlgCIPHER_InitializeContext(alg, &qop, key, 32, &minor);
    AlgDIGEST_SetKeyInDigestCtx(alg, &qop, key, 32, &minor);
    qngss_buffer_desc secret{sizeof key, key};
    if (QnatSecCtx_init_f(Mapper, &minor, alg, &qop, &secret, kCaps[caps], &s) != 0) {
        std::abort();
    }
    return s;
}

void Release(qngss_buffer_desc& b) {
    std::free(b.value);
    b.value = nullptr;
    b.length = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t mode = data[0] % kModeCount;
    const std::size_t caps = data[1] % kCapCount;
    QnatSecCtx_t s = State(mode, caps);
    qngss_buffer_desc token{size - 2, const_cast<std::uint8_t*>(data + 2)};
    OM_uint32 minor = 0;
    qngss_buffer_desc out{};

    if (kCaps[caps] == 0x11) {
        qngss_buffer_desc part{}, mac{}, tag{};
        Qn2TokenHdr h{};
        if (Qnat_ASN1_DecodeWrapToken(&minor, &part, &h, &mac, &tag, &token) == 0) {
            if (qnat_generic_new_unwrap_f(Mapper, &minor, s, &part, &h, &tag, &mac, &out) == 0) {
                Release(out);
            }
            // Re-encoding what was decoded must work.
            qngss_buffer_desc again{};
            if (Qnat_ASN1_EncodeWrapToken(&minor, &part, &h, &mac, &tag, &again) != 0) {
                std::abort();
            }
            Release(again);
            Release(part);
            Release(mac);
            Release(tag);
        }
        return 0;
    }
    if (token.length >= 16) {
        Qn2TokenHdr h{};
        if (QN2_INT_ExtractHeader_f(data + size - 16, &h) == 0) {
            if (qnat_generic_unwrap_f(Mapper, &minor, s, &token, &h, &out) == 0) {
                if (out.length + 16 > token.length) {
                    std::abort();  // a message is never longer than its token body
                }
                Release(out);
            }
            qnat_generic_verifymic_f(Mapper, &minor, s, &token, &token, &h);
        }
    }
    return 0;
}
