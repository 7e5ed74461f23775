// The test database's QN2 acceptor against the security library's own initiator, token by
// token: the exchange, protection in both directions with the request's quality of
// protection echoed, and the refusals (bad tokens, use before completion, a second
// attempt after a failure, a changed protected message).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "qngss/qngss_api.h"
#include "qngss/qngss_status.h"
#include "testdb/Qn2Acceptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t g_qn2Oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F,
                           0x01, 0x87, 0x74, 0x01, 0x01, 0x09};

Bytes take(qngss_buffer_desc& b) {
    Bytes out;
    if (b.value != nullptr) {
        out.assign(static_cast<std::uint8_t*>(b.value),
                   static_cast<std::uint8_t*>(b.value) + b.length);
    }
    OM_uint32 uMinor = 0;
    qngss_release_buffer(&uMinor, &b);
    return out;
}

// The client side through the library's public interface.
class Initiator {
public:
    ~Initiator() {
        OM_uint32 uMinor = 0;
        if (m_ctx != nullptr) {
            qngss_delete_sec_context(&uMinor, &m_ctx, nullptr);
        }
    }
    // One step; the major status goes to *puMajor.
    Bytes step(const Bytes& in, OM_uint32* puMajor) {
        qngss_OID_desc oid{sizeof g_qn2Oid, g_qn2Oid};
        static std::uint8_t none = 0;
        qngss_buffer_desc input{in.size(),
                                in.empty() ? &none : const_cast<std::uint8_t*>(in.data())};
        qngss_buffer_desc output{0, nullptr};
        OM_uint32 uMinor = 0;
        OM_uint32 uFlags = 0;
        OM_uint32 uTime = 0;
        *puMajor = qngss_init_sec_context(&uMinor, nullptr, &m_ctx, nullptr, &oid, 0, 0, nullptr,
                                          &input, nullptr, &output, &uFlags, &uTime);
        return take(output);
    }
    Bytes wrap(const Bytes& clear, int nConf, OM_uint32 uQop) {
        qngss_buffer_desc input{clear.size(), const_cast<std::uint8_t*>(clear.data())};
        qngss_buffer_desc output{0, nullptr};
        OM_uint32 uMinor = 0;
        int nState = 0;
        EXPECT_EQ(qngss_wrap(&uMinor, m_ctx, nConf, uQop, &input, &nState, &output), 0u)
            << std::hex << uMinor;
        return take(output);
    }
    Bytes unwrap(const Bytes& token, OM_uint32* puQop) {
        qngss_buffer_desc input{token.size(), const_cast<std::uint8_t*>(token.data())};
        qngss_buffer_desc output{0, nullptr};
        OM_uint32 uMinor = 0;
        int nConf = 0;
        qngss_qop_t uQop = 99;
        EXPECT_EQ(qngss_unwrap(&uMinor, m_ctx, &input, &output, &nConf, &uQop), 0u)
            << std::hex << uMinor;
        *puQop = uQop;
        return take(output);
    }

private:
    qngss_ctx_id_t m_ctx = nullptr;
};

class Qn2AcceptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto ready = testdb::ensureSecurityLibrary();
        ASSERT_TRUE(ready) << ready.error();
    }

    // Runs the exchange to completion; false (with a test failure) when it does not get there.
    static bool establish(Initiator& client, testdb::Qn2Acceptor& server) {
        OM_uint32 uMajor = 0;
        Bytes token = client.step({}, &uMajor);
        for (int nRound = 0; nRound < 4 && !server.complete(); ++nRound) {
            auto answer = server.accept(token);
            if (!answer) {
                ADD_FAILURE() << answer.error();
                return false;
            }
            if (uMajor == QNGSS_S_COMPLETE && answer->m_abyToken.empty()) {
                break;
            }
            token = client.step(answer->m_abyToken, &uMajor);
            EXPECT_FALSE(QNGSS_ERROR(uMajor)) << std::hex << uMajor;
        }
        EXPECT_EQ(uMajor, QNGSS_S_COMPLETE);
        return server.complete();
    }
};

TEST_F(Qn2AcceptorTest, ExchangeCompletesAndProtectsBothWays) {
    Initiator client;
    testdb::Qn2Acceptor server;
    ASSERT_TRUE(establish(client, server));
    EXPECT_NE(server.contextHandle(), nullptr);

    const Bytes message = {'C', 'o', 'n', 'n', 'e', 'c', 't', 0x00, 0xFF};
    for (OM_uint32 uQop : {0u, 2u, 3u}) {
        SCOPED_TRACE(uQop);
        auto clear = server.unwrap(client.wrap(message, 1, uQop));
        ASSERT_TRUE(clear) << clear.error();
        EXPECT_EQ(*clear, message);
        // The reply goes back with the quality of protection the request came with.
        auto reply = server.wrap(message, true);
        ASSERT_TRUE(reply) << reply.error();
        OM_uint32 uQopApplied = 99;
        EXPECT_EQ(client.unwrap(*reply, &uQopApplied), message);
        EXPECT_EQ(uQopApplied, uQop);
    }
    // Once complete the acceptor takes no further token.
    EXPECT_FALSE(server.accept(Bytes{1, 2, 3}));
}

TEST_F(Qn2AcceptorTest, RefusesWhatItCannotUse) {
    {
        SCOPED_TRACE("protection before the exchange completed");
        testdb::Qn2Acceptor server;
        EXPECT_FALSE(server.unwrap(Bytes(40, 1)));
        EXPECT_FALSE(server.wrap(Bytes(4, 1), true));
    }
    OM_uint32 uMajor = 0;
    Initiator offerer;
    const Bytes offer = offerer.step({}, &uMajor);
    ASSERT_EQ(uMajor, QNGSS_S_CONTINUE_NEEDED);
    Bytes truncated(offer.begin(), offer.begin() + 40);
    Bytes badHeader = offer;
    badHeader[1] = 7;  // not a client key token
    const Bytes cases[] = {{}, Bytes(3, 0), truncated, badHeader};
    for (const Bytes& token : cases) {
        SCOPED_TRACE(token.size());
        testdb::Qn2Acceptor server;
        EXPECT_FALSE(server.accept(token));
        EXPECT_EQ(server.contextHandle(), nullptr);
        // A failed exchange is not started over on the same session.
        EXPECT_FALSE(server.accept(offer));
        EXPECT_FALSE(server.complete());
    }
    {
        SCOPED_TRACE("a changed protected message");
        Initiator client;
        testdb::Qn2Acceptor server;
        ASSERT_TRUE(establish(client, server));
        Bytes token = client.wrap(Bytes(32, 'x'), 1, 0);
        token[token.size() / 2] ^= 0x01;
        EXPECT_FALSE(server.unwrap(token));
    }
}

}  // namespace
