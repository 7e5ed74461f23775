// QN2 costs beside the bare OpenSSL work they wrap:
//  - wrap + unwrap of one message through the driver's own protection path
//    (protectMessage / unprotectMessage of NetworkIO with the real security
//    shim, the library's dispatch and the QN2 mechanism; QOP 0 is
//    AES-128-GCM96 with SHA-256 in the DER token with sequence numbers)
//    against EVP AES-128-GCM encrypt + decrypt of the same bytes;
//  - one client logon (offer and key token, i.e. DH key generation and
//    derivation plus the key split) against EVP DH key generation and
//    derivation in the same 2048-bit group.
// Each benchmark times both sides per iteration and reports their times and
// the ratio as counters.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_api.h"
#include "qngss/qngss_init.h"
#include "qngss/quensso.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/WireProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

bool Configure() {
    static const bool done = [] {
        // The library finds QN2_init through a weak reference, which does
        // not pull the mechanism out of a static archive on its own.
        benchmark::DoNotOptimize(QN2_init());
        OM_uint32 minor = 0;
        const OM_uint32 major = qngss_configure(&minor, QNGSS_CLIENT, nullptr, nullptr);
        if (major != 0) {
            std::fprintf(stderr, "qngss_configure failed: 0x%X 0x%X\n", major, minor);
        }
        return major == 0;
    }();
    return done;
}

Bytes Take(qngss_buffer_desc* b) {
    Bytes out(static_cast<unsigned char*>(b->value),
              static_cast<unsigned char*>(b->value) + b->length);
    gssp_release_buffer(nullptr, b);
    return out;
}

OM_uint32 Client(qngss_ctx_id_t* ctx, const Bytes& in, Bytes* out) {
    static unsigned char none = 0;
    qngss_buffer_desc input{in.size(), in.empty() ? &none : const_cast<unsigned char*>(in.data())};
    qngss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    const OM_uint32 major =
        QN2_init_sec_context(&minor, nullptr, ctx, nullptr, nullptr, 0, 0, nullptr, &input, nullptr,
                             &output, &flags, nullptr);
    *out = Take(&output);
    return major;
}

OM_uint32 Server(qngss_ctx_id_t* ctx, const Bytes& in, Bytes* out) {
    qngss_buffer_desc input{in.size(), const_cast<unsigned char*>(in.data())};
    qngss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_accept_sec_context(&minor, ctx, nullptr, &input, nullptr, nullptr,
                                                   nullptr, &output, nullptr, nullptr, nullptr);
    *out = Take(&output);
    return major;
}

struct Established {
    qngss_ctx_id_t client = nullptr;
    qngss_ctx_id_t server = nullptr;
    Bytes serverKeys;  // the server's key token, reusable by new clients
    bool ok = false;
    Established() {
        if (!Configure()) {
            return;
        }
        Bytes offer, key, verdict;
        ok = Client(&client, {}, &offer) == 1 && Server(&server, offer, &serverKeys) == 1 &&
             Client(&client, serverKeys, &key) == 0 && Server(&server, key, &verdict) == 0;
    }
};

Established& Pair() {
    static Established e;
    return e;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void SetRatio(benchmark::State& state, double qn2, double raw) {
    const double n = static_cast<double>(state.iterations());
    state.counters["qn2_us"] = qn2 / n * 1e6;
    state.counters["openssl_us"] = raw / n * 1e6;
    state.counters["ratio"] = raw > 0 ? qn2 / raw : 0;
}

// AES-128-GCM encrypt then decrypt of n bytes with a 12-byte IV.
bool RawGcm(const unsigned char* key, const unsigned char* msg, std::size_t size, Bytes& cipher,
            Bytes& plain) {
    unsigned char iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    unsigned char tag[16];
    int n = 0;
    int m = 0;
    const int len = static_cast<int>(size);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(c, cipher.data(), &n, msg, len) == 1 &&
              EVP_EncryptFinal_ex(c, cipher.data() + n, &m) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    ok = ok && EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
         EVP_DecryptUpdate(c, plain.data(), &n, cipher.data(), len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(c, plain.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// The QN2 object identifier the library dispatches on.
unsigned char g_qn2Oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F,
                            0x01, 0x87, 0x74, 0x01, 0x01, 0x09};

// A session's two ends as the driver meets them: library contexts made by
// the library's own initiator and acceptor, each behind a shim state of a
// connection, the client with security level (QOP) 0.
struct Sessions {
    qngss_ctx_id_t client = nullptr;
    qngss_ctx_id_t server = nullptr;
    security_struct clientState{};
    security_struct serverState{};
    quendralsql::quendralConnection clientCon{nullptr};
    quendralsql::quendralConnection serverCon{nullptr};
    bool ok = false;

    Sessions() {
        if (!Configure()) {
            return;
        }
        quendralsql::installQuenssoShim();
        qngss_OID_desc oid{sizeof g_qn2Oid, g_qn2Oid};
        Bytes token;
        Bytes answer;
        OM_uint32 clientMajor = 0;
        OM_uint32 serverMajor = 1;
        for (int round = 0; round < 4; ++round) {
            static unsigned char none = 0;
            qngss_buffer_desc in{answer.size(), answer.empty() ? &none : answer.data()};
            qngss_buffer_desc out{0, nullptr};
            OM_uint32 minor = 0;
            clientMajor = qngss_init_sec_context(&minor, nullptr, &client, nullptr, &oid, 0, 0,
                                                 nullptr, &in, nullptr, &out, nullptr, nullptr);
            token = Take(&out);
            if (QNGSS_ERROR(clientMajor) || (token.empty() && serverMajor == 0)) {
                break;
            }
            qngss_buffer_desc sin{token.size(), token.data()};
            serverMajor = qngss_accept_sec_context(&minor, &server, nullptr, &sin, nullptr, nullptr,
                                                   nullptr, &out, nullptr, nullptr, nullptr);
            answer = Take(&out);
            if (QNGSS_ERROR(serverMajor) || (clientMajor == 0 && serverMajor == 0)) {
                break;
            }
        }
        if (clientMajor != 0 || serverMajor != 0) {
            std::fprintf(stderr, "QN2 exchange failed: 0x%X 0x%X\n", clientMajor, serverMajor);
            return;
        }
        std::memcpy(clientState.eye_catcher, "QUENSSO", 8);
        std::memcpy(serverState.eye_catcher, "QUENSSO", 8);
        clientState.context_hdl = client;
        serverState.context_hdl = server;
        clientCon.m_pSecurity = &clientState;
        serverCon.m_pSecurity = &serverState;
        ok = true;
    }
    ~Sessions() {
        clientCon.m_pSecurity = nullptr;
        serverCon.m_pSecurity = nullptr;
        OM_uint32 minor = 0;
        qngss_delete_sec_context(&minor, &client, nullptr);
        qngss_delete_sec_context(&minor, &server, nullptr);
    }
};

// A Start request of the given total size (header plus body).
Bytes Request(std::size_t size) {
    Bytes m(size);
    RAND_bytes(m.data(), static_cast<int>(m.size()));
    m[0] = 3;  // version
    m[quendralsql::kOffClass] = 1;
    m[quendralsql::kOffKind] = 1;
    quendralsql::setMessageBodyLength(
        m, static_cast<std::uint32_t>(size - quendralsql::kMessageHeaderLength));
    return m;
}

// range(0) bytes are protected: the message is the 24 clear header bytes
// plus that many. Per iteration the client's connection wraps it, the bytes
// travel (copied into the receiving buffer, as the socket would), and the
// server's connection unwraps them in that buffer; then the same range(0)
// bytes are encrypted and decrypted by EVP. The copy is counted in qn2_us
// and shown on its own as transfer_us.
void BM_Qn2WrapUnwrap(benchmark::State& state) {
    static Sessions s;
    if (!s.ok) {
        state.SkipWithError("no QN2 sessions");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes msg = Request(quendralsql::kOffNonce + size);
    unsigned char key[16];
    RAND_bytes(key, sizeof key);
    Bytes cipher(size + 32);
    Bytes plain(size + 32);
    Bytes received;
    received.reserve(msg.size() + 256);
    double qn2 = 0;
    double raw = 0;
    double transfer = 0;  // the socket's copy, part of qn2
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto wrapped = quendralsql::protectMessage(s.clientCon, msg, true);
        if (!wrapped) {
            state.SkipWithError(wrapped.error().text().c_str());
            break;
        }
        const quendralsql::ByteView head = wrapped->head();
        const quendralsql::ByteView token = wrapped->token();
        const auto c0 = Clock::now();
        received.assign(head.begin(), head.end());
        received.insert(received.end(), token.begin(), token.end());
        transfer += Seconds(Clock::now() - c0);
        if (auto st = wrapped->release(s.clientCon); !st) {
            state.SkipWithError(st.error().text().c_str());
            break;
        }
        if (auto st = quendralsql::unprotectMessage(s.serverCon, received); !st) {
            state.SkipWithError(st.error().text().c_str());
            break;
        }
        const auto t1 = Clock::now();
        if (!RawGcm(key, msg.data() + quendralsql::kOffNonce, size, cipher, plain)) {
            state.SkipWithError("EVP failed");
            break;
        }
        const auto t2 = Clock::now();
        if (received != msg) {
            state.SkipWithError("the unwrapped message differs");
            break;
        }
        qn2 += Seconds(t1 - t0);
        raw += Seconds(t2 - t1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    SetRatio(state, qn2, raw);
    state.counters["transfer_us"] = transfer / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_Qn2WrapUnwrap)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// EVP DH in the group of the server's key token: generate a key pair and
// derive the secret from the server's public value.
bool RawDh(const Bytes& p, const Bytes& g, const Bytes& peer) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM* bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr);
    BIGNUM* by = BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg);
    OSSL_PARAM_BLD_push_uint(bld, OSSL_PKEY_PARAM_DH_PRIV_LEN, 512);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD* pbld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(pbld, OSSL_PKEY_PARAM_FFC_P, bp);
    OSSL_PARAM_BLD_push_BN(pbld, OSSL_PKEY_PARAM_FFC_G, bg);
    OSSL_PARAM_BLD_push_BN(pbld, OSSL_PKEY_PARAM_PUB_KEY, by);
    OSSL_PARAM* peerParams = OSSL_PARAM_BLD_to_param(pbld);

    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* domain = nullptr;
    EVP_PKEY* peerKey = nullptr;
    EVP_PKEY* own = nullptr;
    bool ok = EVP_PKEY_fromdata_init(pctx) == 1 &&
              EVP_PKEY_fromdata(pctx, &domain, EVP_PKEY_KEY_PARAMETERS, params) == 1 &&
              EVP_PKEY_fromdata(pctx, &peerKey, EVP_PKEY_PUBLIC_KEY, peerParams) == 1;
    EVP_PKEY_CTX* kctx = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr) : nullptr;
    ok = ok && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_generate(kctx, &own) == 1;
    EVP_PKEY_CTX* dctx = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
    unsigned char secret[512];
    size_t len = sizeof secret;
    ok = ok && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peerKey) == 1 &&
         EVP_PKEY_derive(dctx, secret, &len) == 1;
    OPENSSL_cleanse(secret, sizeof secret);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(peerKey);
    EVP_PKEY_free(domain);
    OSSL_PARAM_free(params);
    OSSL_PARAM_free(peerParams);
    OSSL_PARAM_BLD_free(bld);
    OSSL_PARAM_BLD_free(pbld);
    BN_free(bp);
    BN_free(bg);
    BN_free(by);
    return ok;
}

void BM_Qn2ClientLogon(benchmark::State& state) {
    Established& e = Pair();
    if (!e.ok) {
        state.SkipWithError("no QN2 context");
        return;
    }
    const Bytes& keys = e.serverKeys;
    const std::size_t size = 256;
    const Bytes p(keys.begin() + 80, keys.begin() + 80 + size);
    const Bytes g(keys.begin() + 80 + size, keys.begin() + 80 + 2 * size);
    const Bytes y(keys.begin() + 80 + 2 * size, keys.begin() + 80 + 3 * size);
    double qn2 = 0;
    double raw = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        qngss_ctx_id_t ctx = nullptr;
        Bytes offer, key;
        const bool ok = Client(&ctx, {}, &offer) == 1 && Client(&ctx, keys, &key) == 0;
        OM_uint32 minor = 0;
        QN2_delete_sec_context(&minor, &ctx, nullptr);
        const auto t1 = Clock::now();
        if (!ok || !RawDh(p, g, y)) {
            state.SkipWithError("logon failed");
            break;
        }
        const auto t2 = Clock::now();
        qn2 += Seconds(t1 - t0);
        raw += Seconds(t2 - t1);
    }
    SetRatio(state, qn2, raw);
}
BENCHMARK(BM_Qn2ClientLogon)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
