// Hostile tokens on both sides of the LDAP logon: the server's key token and
// user-property records as the client reads them, wrap and MIC tokens of an
// established client context, and the client's offer, key and logon tokens
// as the test database's acceptor reads them (with its logon-string reader). The peers are the
// client mechanism and the test database's acceptor, in process.
//
// Input: byte 0 picks the reader (and, for the acceptor, the form it
// answers with); the rest is the token.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gssp2ldap/ldap_internal.h"
#include "gssp2ldap/ldap_mech.h"
#include "qngss/gsspapi.h"
#include "testdb/LdapAcceptor.h"
#include "testdb/Qn2Acceptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::map<std::string, std::string> kUsers{{"dir_user", "Dir-Secret"}};
constexpr std::uint32_t kForms[] = {0x1Du, 0x15u, 0u};

Bytes Take(qngss_buffer_desc& b) {
    Bytes out;
    if (b.value != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(b.value);
        out.assign(p, p + b.length);
    }
    OM_uint32 minor = 0;
    gssp_release_buffer(&minor, &b);
    return out;
}

qngss_buffer_desc View(const std::uint8_t* p, std::size_t n) {
    static std::uint8_t none = 0;
    return qngss_buffer_desc{n, n == 0 ? &none : const_cast<std::uint8_t*>(p)};
}

OM_uint32 Step(qngss_cred_id_t cred, qngss_ctx_id_t* ctx, const std::uint8_t* p, std::size_t n,
               Bytes* out) {
    qngss_buffer_desc input = View(p, n);
    qngss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major =
        ldapv3_init_sec_context(&minor, cred, ctx, nullptr, nullptr, 0, 0, nullptr, &input, nullptr,
                                &output, nullptr, nullptr);
    *out = Take(output);
    return major;
}

void Delete(qngss_ctx_id_t* ctx) {
    OM_uint32 minor = 0;
    if (*ctx != nullptr)
        ldapv3_delete_sec_context(&minor, ctx, nullptr);
}

struct Peers {
    bool ok = false;
    qngss_cred_id_t cred = nullptr;
    qngss_ctx_id_t done = nullptr;  // a completed one-token logon
};

Peers& Established() {
    static Peers p = [] {
        Peers e;
        if (auto ready = testdb::ensureSecurityLibrary(); !ready) {
            std::fprintf(stderr, "no security library: %s\n", ready.error().c_str());
            return e;
        }
        const std::string sText = "dir_user@@Dir-Secret";
        qngss_buffer_desc text{sText.size(), const_cast<char*>(sText.data())};
        qngss_name_t name = nullptr;
        OM_uint32 minor = 0;
        if (gssp_import_name(&minor, &text, GSS_C_NT_QNAT_MECHDATA, &name) != 0 ||
            ldapv3_acquire_cred(&minor, name, 0, nullptr, QNGSS_C_INITIATE, &e.cred, nullptr,
                                nullptr) != 0) {
            std::fprintf(stderr, "no LDAP credential: 0x%X\n", minor);
            return e;
        }
        gssp_release_name(&minor, &name);
        testdb::LdapAcceptor acceptor(kUsers, kForms[0]);
        Bytes out;
        Bytes in;
        for (int leg = 0; leg < 4; ++leg) {
            const OM_uint32 major = Step(e.cred, &e.done, in.data(), in.size(), &out);
            if (major == 0) {
                e.ok = true;
                break;
            }
            if (major != QNGSS_S_CONTINUE_NEEDED)
                break;
            auto answer = acceptor.accept(out);
            if (!answer)
                break;
            in = answer->m_abyToken;
        }
        if (!e.ok)
            std::fprintf(stderr, "no established LDAP context\n");
        return e;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Peers& e = Established();
    if (!e.ok || size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t* token = data + 1;
    const std::size_t n = size - 1;
    Bytes out;
    switch (mode % 5) {
        case 0: {  // the server's key token, after a genuine offer
            qngss_ctx_id_t ctx = nullptr;
            if (Step(e.cred, &ctx, nullptr, 0, &out) == QNGSS_S_CONTINUE_NEEDED)
                Step(e.cred, &ctx, token, n, &out);
            Delete(&ctx);
            break;
        }
        case 1: {  // user-property records, on a context that waits for them
            auto* ctx = static_cast<ldap::LdapSecCtx*>(e.done);
            ctx->state = ldap::kUserProps;
            qngss_ctx_id_t handle = e.done;
            Step(e.cred, &handle, token, n, &out);
            break;
        }
        case 2: {  // a wrap token
            qngss_buffer_desc in = View(token, n);
            qngss_buffer_desc output{0, nullptr};
            OM_uint32 minor = 0;
            int conf = 0;
            qngss_qop_t qop = 0;
            ldapv3_unwrap(&minor, e.done, &in, &output, &conf, &qop);
            Take(output);
            break;
        }
        case 3: {  // a MIC token over a fixed message
            static std::uint8_t message[] = {'m', 's', 'g'};
            qngss_buffer_desc msg{sizeof message, message};
            qngss_buffer_desc in = View(token, n);
            OM_uint32 minor = 0;
            qngss_qop_t qop = 0;
            ldapv3_verify_mic(&minor, e.done, &msg, &in, &qop);
            break;
        }
        default: {  // the acceptor: the input as the offer, then as the token after one
            const std::uint32_t uForm = kForms[(mode / 5) % 3];
            testdb::LdapAcceptor hostile(kUsers, uForm);
            (void)hostile.accept({token, n});
            (void)testdb::parseLdapLogon(std::string(reinterpret_cast<const char*>(token), n));
            if ((mode & 0x80) == 0)
                break;
            qngss_ctx_id_t ctx = nullptr;
            if (Step(e.cred, &ctx, nullptr, 0, &out) == QNGSS_S_CONTINUE_NEEDED) {
                testdb::LdapAcceptor acceptor(kUsers, uForm);
                if (acceptor.accept(out))
                    (void)acceptor.accept({token, n});
            }
            Delete(&ctx);
            break;
        }
    }
    return 0;
}
