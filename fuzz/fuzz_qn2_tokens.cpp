// Feeds hostile peer tokens to every QN2 reader: the server's key token (client
// second leg), the client's offer and key token (acceptor legs), the
// verification answer, and wrap and MIC tokens of an established context.
// The first input byte picks the reader; the rest is the token.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_init.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Peers {
    Bytes offer;  // a genuine client offer (capabilities 0x15)
    qngss_ctx_id_t client = nullptr;
    qngss_ctx_id_t server = nullptr;
    bool ok = false;
};

Bytes Take(qngss_buffer_desc* b) {
    Bytes out(static_cast<std::uint8_t*>(b->value),
              static_cast<std::uint8_t*>(b->value) + b->length);
    gssp_release_buffer(nullptr, b);
    return out;
}

OM_uint32 Init(qngss_ctx_id_t* ctx, const std::uint8_t* data, std::size_t size, Bytes* out) {
    static std::uint8_t none = 0;
    qngss_buffer_desc in{size, size == 0 ? &none : const_cast<std::uint8_t*>(data)};
    qngss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_init_sec_context(&minor, nullptr, ctx, nullptr, nullptr, 0, 0,
                                                 nullptr, &in, nullptr, &output, nullptr, nullptr);
    *out = Take(&output);
    return major;
}

OM_uint32 Accept(qngss_ctx_id_t* ctx, const std::uint8_t* data, std::size_t size, Bytes* out) {
    static std::uint8_t none = 0;
    qngss_buffer_desc in{size, size == 0 ? &none : const_cast<std::uint8_t*>(data)};
    qngss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_accept_sec_context(&minor, ctx, nullptr, &in, nullptr, nullptr,
                                                   nullptr, &output, nullptr, nullptr, nullptr);
    *out = Take(&output);
    return major;
}

void Delete(qngss_ctx_id_t* ctx) {
    OM_uint32 minor = 0;
    if (*ctx != nullptr) {
        QN2_delete_sec_context(&minor, ctx, nullptr);
    }
}

Peers& Established() {
    static Peers p = [] {
        Peers e;
        // The library reaches QN2_init through a weak reference, which alone
        // does not pull the mechanism out of a static archive.
        if (QN2_init() == nullptr) {
            return e;
        }
        OM_uint32 minor = 0;
        if (qngss_configure(&minor, QNGSS_CLIENT, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "qngss_configure failed: 0x%X\n", minor);
            return e;
        }
        Bytes keys, key, verdict;
        e.ok = Init(&e.client, nullptr, 0, &e.offer) == 1 &&
               Accept(&e.server, e.offer.data(), e.offer.size(), &keys) == 1 &&
               Init(&e.client, keys.data(), keys.size(), &key) == 0 &&
               Accept(&e.server, key.data(), key.size(), &verdict) == 0;
        if (!e.ok) {
            std::fprintf(stderr, "no established QN2 context\n");
        }
        return e;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Peers& e = Established();
    if (!e.ok || size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint8_t* token = data + 1;
    const std::size_t n = size - 1;
    Bytes out;
    switch (mode % 5) {
        case 0: {  // server key token
            qngss_ctx_id_t ctx = nullptr;
            if (Init(&ctx, nullptr, 0, &out) == 1) {
                Init(&ctx, token, n, &out);
                Init(&ctx, token, n, &out);  // and as a verification answer
            }
            Delete(&ctx);
            break;
        }
        case 1: {  // client offer
            qngss_ctx_id_t ctx = nullptr;
            Accept(&ctx, token, n, &out);
            Delete(&ctx);
            break;
        }
        case 2: {  // client key token after a genuine offer
            qngss_ctx_id_t ctx = nullptr;
            if (Accept(&ctx, e.offer.data(), e.offer.size(), &out) == 1) {
                Accept(&ctx, token, n, &out);
            }
            Delete(&ctx);
            break;
        }
        case 3: {  // wrap token
            static std::uint8_t none = 0;
            qngss_buffer_desc in{n, n == 0 ? &none : const_cast<std::uint8_t*>(token)};
            qngss_buffer_desc output{0, nullptr};
            OM_uint32 minor = 0;
            int conf = 0;
            qngss_qop_t qop = 0;
            QN2_unwrap(&minor, e.server, &in, &output, &conf, &qop);
            gssp_release_buffer(nullptr, &output);
            break;
        }
        default: {  // MIC token over a fixed message
            static std::uint8_t none = 0;
            static std::uint8_t message[] = {'m', 's', 'g'};
            qngss_buffer_desc msg{sizeof message, message};
            qngss_buffer_desc in{n, n == 0 ? &none : const_cast<std::uint8_t*>(token)};
            OM_uint32 minor = 0;
            qngss_qop_t qop = 0;
            QN2_verify_mic(&minor, e.server, &msg, &in, &qop);
            Qn2InputMessageFormatStruct view;
            QN2_INT_BuildInputMessageStruct(&in, &view, mode & 1u, (mode >> 1) & 1u);
            break;
        }
    }
    return 0;
}
