// Shared set-up of the QN2 tests: the real QN2 table in a freshly configured
// library (built-in or a small test configuration), and a driver that runs
// an initiator against an acceptor in process, token by token.
#ifndef TESTS_SRC_TEST_QN2_UTIL_H
#define TESTS_SRC_TEST_QN2_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/builtin_dh_primes.h"
#include "qngss/gsspapi.h"
#include "test_secinit_fixture.h"

namespace qn2_test {

using Bytes = std::vector<std::uint8_t>;
using secinit_test::CfgNode;

// Copies the bytes into a vector and then hands the buffer back to the library, so the caller owns
// ordinary memory and has nothing to release. A null value yields an empty vector.
inline Bytes Take(qngss_buffer_desc* b) {
    Bytes out;
    if (b->value != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(b->value);
        out.assign(p, p + b->length);
    }
    gssp_release_buffer(nullptr, b);
    return out;
}

// A buffer over the bytes; an empty one still points somewhere.
inline qngss_buffer_desc View(const Bytes& b) {
    static std::uint8_t none = 0;
    // The descriptor borrows the vector's storage, so the vector must outlive it and must not be
    // resized meanwhile. The const_cast is there because the descriptor's pointer is not const.
    return qngss_buffer_desc{b.size(), b.empty() ? &none : const_cast<std::uint8_t*>(b.data())};
}

// Reads a big-endian word, so the bytes 00 00 01 02 give 258. There is no bounds check: at + 3
// must lie inside the vector.
inline std::uint32_t Be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Overwrites four bytes that must already exist; the vector is not grown. Be32 at the same offset
// reads the value back.
inline void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// The outcome of one call of a context-establishment slot.
struct Leg {
    // A default Leg has major 0, which looks just like a completed call. A leg that Pair::Run did
    // not reach therefore cannot be told from a success by its major status alone.
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    OM_uint32 time = 0;
    Bytes out;
};

// Runs one initiator call. The first call passes a handle that is still null and the library fills
// it in; later calls must pass the same handle. An empty input goes in as a zero-length buffer,
// not as a null descriptor.
inline Leg ClientStep(qngss_ctx_id_t* ctx, const Bytes& in, qngss_cred_id_t cred = nullptr,
                      qngss_name_t target = nullptr) {
    Leg leg;
    qngss_buffer_desc input = View(in);
    qngss_buffer_desc output{0, nullptr};
    qngss_OID actual = nullptr;
    leg.major = QN2_init_sec_context(&leg.minor, cred, ctx, target, nullptr, 0, 0, nullptr, &input,
                                     &actual, &output, &leg.flags, &leg.time);
    leg.out = Take(&output);
    return leg;
}

// The acceptor's counterpart of ClientStep. Note that the accept call takes the context before the
// credential, the reverse of the init call.
inline Leg ServerStep(qngss_ctx_id_t* ctx, const Bytes& in, qngss_cred_id_t cred = nullptr) {
    Leg leg;
    qngss_buffer_desc input = View(in);
    qngss_buffer_desc output{0, nullptr};
    qngss_OID mech = nullptr;
    leg.major = QN2_accept_sec_context(&leg.minor, ctx, cred, &input, nullptr, nullptr, &mech,
                                       &output, &leg.flags, &leg.time, nullptr);
    leg.out = Take(&output);
    return leg;
}

// The cast is unchecked, so the handle must come from the QN2 calls. The result is the same object
// and stays owned by the handle.
inline Qn2SecCtx_t Ctx(qngss_ctx_id_t h) {
    return static_cast<Qn2SecCtx_t>(h);
}

// The context's shared secret as the mechanism keys from it (|P| bytes).
inline Bytes Secret(qngss_ctx_id_t h) {
    qngss_buffer_desc b{0, nullptr};
    OM_uint32 minor = 0;
    EXPECT_EQ(qn2::FetchSecret(Ctx(h), &b, &minor), 0u);
    return Take(&b);
}

// A client and a server context; both deleted at the end of the test.
struct Pair {
    // Null until that side has made its first step. The destructor deletes the handles that are
    // set, and copying is disabled because two copies would delete the same contexts twice.
    qngss_ctx_id_t client = nullptr;
    qngss_ctx_id_t server = nullptr;
    Leg c1, s1, c2, s2, c3;
    Pair() = default;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        OM_uint32 minor = 0;
        if (client != nullptr) {
            QN2_delete_sec_context(&minor, &client, nullptr);
        }
        if (server != nullptr) {
            QN2_delete_sec_context(&minor, &server, nullptr);
        }
    }

    // Offer, keys, client key (and verdict); hooks may change a token in flight.
    void Run(const std::function<void(Bytes&)>& onOffer = nullptr,
             const std::function<void(Bytes&)>& onClientKey = nullptr) {
        // A failed ASSERT leaves Run early but not the calling test, so the later legs keep their
        // defaults. Major status 1 means that a further token is expected.
        c1 = ClientStep(&client, {});
        ASSERT_EQ(c1.major, 1u) << std::hex << c1.minor;
        if (onOffer) {
            onOffer(c1.out);
        }
        s1 = ServerStep(&server, c1.out);
        ASSERT_EQ(s1.major, 1u) << std::hex << s1.minor;
        c2 = ClientStep(&client, s1.out);
        // The client may finish here with 0 or still wait for a verdict with 1, so the check is
        // just that there is no error.
        ASSERT_FALSE(QNGSS_ERROR(c2.major)) << std::hex << c2.minor;
        if (onClientKey) {
            onClientKey(c2.out);
        }
        s2 = ServerStep(&server, c2.out);
        // A server failure is left for the test to judge, since a hook may have provoked it. The
        // last client step is taken when the client still waits, so look at c2.major before
        // reading c3.
        if (QNGSS_ERROR(s2.major) || c2.major != 1u) {
            return;
        }
        c3 = ClientStep(&client, s2.out);
    }
};

// Wraps on one context, unwraps on the other; checks the round trip.
inline void RoundTrip(qngss_ctx_id_t from, qngss_ctx_id_t to, OM_uint32 qop, int conf,
                      const Bytes& message) {
    SCOPED_TRACE(::testing::Message() << "qop " << qop << " conf " << conf);
    qngss_buffer_desc in = View(message);
    qngss_buffer_desc token{0, nullptr};
    // Neither 0 nor 1, so a call that leaves the state unset is noticed. The value 99 for the QOP
    // below serves the same end.
    int confState = -1;
    OM_uint32 minor = 0;
    ASSERT_EQ(QN2_wrap(&minor, from, conf, qop, &in, &confState, &token), 0u) << std::hex << minor;
    EXPECT_EQ(confState, conf != 0 ? 1 : 0);
    qngss_buffer_desc out{0, nullptr};
    qngss_qop_t qopState = 99;
    confState = -1;
    const OM_uint32 major = QN2_unwrap(&minor, to, &token, &out, &confState, &qopState);
    // Released before the assertion, which would otherwise return from the function and leak the
    // token.
    gssp_release_buffer(nullptr, &token);
    ASSERT_EQ(major, 0u) << std::hex << minor;
    EXPECT_EQ(minor, QN2_MIN_SUCCESS);
    EXPECT_EQ(qopState, qop);
    EXPECT_EQ(confState, conf != 0 ? 1 : 0);
    EXPECT_EQ(Take(&out), message);
}

// ---- test configuration ---------------------------------------------------------

struct ConfigOptions {
    bool bVerifyDHKey = false;
    bool bIgnoresQop = false;
    bool bReplay = true;
    bool bSequence = true;
    // Global QOP names per level (Default, Low, Medium, High).
    std::vector<std::string> aLevels = {"GCM96-128", "GCM96-128", "GCM96-128", "GCM96-128"};
    std::string sLegacy = "CBC-128";  // empty: no legacy QOP
    std::string sDHKeyG = QNGSS_BUILTIN_DH_G640;
};

// Turns an offer into one with other capabilities (no suites without 0x04).
inline void SetOffer(Bytes& offer, std::uint32_t caps) {
    // Without 0x04 the offer is cut to 80 bytes, so the word at offset 4 becomes 64, sixteen less
    // than the new size, and the word at offset 36 is cleared. These must stay in step. The offer
    // has to be at least 12 bytes long, as PutBe32 does not check.
    PutBe32(offer, 8, caps);
    if ((caps & 0x04) == 0) {
        offer.resize(80);
        PutBe32(offer, 4, 64);
        PutBe32(offer, 36, 0);
    }
}

inline CfgNode Qn2Config(const ConfigOptions& o) {
    using secinit_test::Find;
    using secinit_test::GlobalQop;
    using secinit_test::SetAttr;
    CfgNode root = secinit_test::MiniConfig();
    CfgNode& qn2 = secinit_test::MechNode(root, 0);
    CfgNode& props = secinit_test::PropsNode(root, 0);
    SetAttr(props, "DHKeyP", QNGSS_BUILTIN_DH_P640);
    SetAttr(props, "DHKeyG", o.sDHKeyG);
    SetAttr(props, "DHKeyP2048", QNGSS_BUILTIN_DH_P2048);
    SetAttr(props, "DHKeyG2048", QNGSS_BUILTIN_DH_G2048);
    SetAttr(props, "VerifyDHKey", o.bVerifyDHKey ? "yes" : "no");
    SetAttr(props, "MechanismIgnoresQop", o.bIgnoresQop ? "yes" : "no");
    SetAttr(props, "ReplayDetection", o.bReplay ? "yes" : "no");
    SetAttr(props, "OutOfSequenceDetection", o.bSequence ? "yes" : "no");
    secinit_test::RemoveChild(qn2, "MechQop");
    const char* levels[] = {"Default", "Low", "Medium", "High"};
    // Entries beyond the fourth are ignored and a shorter list leaves the upper levels undefined:
    // two names configure just Default and Low.
    for (std::size_t i = 0; i < o.aLevels.size() && i < 4; ++i) {
        qn2.aChildren.push_back(CfgNode{"MechQop", {{"Value", levels[i]}}, {o.aLevels[i]}, {}});
    }
    if (!o.sLegacy.empty()) {
        qn2.aChildren.push_back(CfgNode{"MechQop", {{"Value", "0"}}, {o.sLegacy}, {}});
    }
    // Find is dereferenced unchecked, so the mini configuration must contain these nodes. K192 is
    // added because the GCM96-192 QOP below refers to it, and the five property names because they
    // are set on the mechanism above.
    CfgNode& legal = *Find(root, "LegalValues");
    CfgNode& keyLength = *Find(legal, "KeyLength");
    SetAttr(keyLength, "K192", "192");
    CfgNode& legalProps = *Find(legal, "MechanismProperties");
    SetAttr(legalProps, "ReplayDetection", "20");
    SetAttr(legalProps, "VerifyDHKey", "27");
    SetAttr(legalProps, "OutOfSequenceDetection", "33");
    SetAttr(legalProps, "DHKeyG2048", "103");
    SetAttr(legalProps, "MechanismIgnoresQop", "111");
    CfgNode& qops = *Find(root, "GlobalQOPs");
    qops.aChildren.push_back(GlobalQop("GCM96-192", "GCM96", "K192", "SHA256"));
    qops.aChildren.push_back(GlobalQop("GCM96-256", "GCM96", "K256", "SHA256"));
    return root;
}

// A fresh library with the real QN2 table (the other mechanisms are fakes).
class Qn2Test : public secinit_test::SecInitTest {
protected:
    void SetUp() override {
        SecInitTest::SetUp();
        // Put in before a test calls UseBuiltin or UseConfig, so that configuring the library
        // picks up the real entry point.
        qngss_init::SetVectorEntryForTests("QN2_init", QN2_init);
    }

    void UseBuiltin() {
        OM_uint32 minor = 0;
        // A failure here returns from the helper but not from the test, which goes on with an
        // unconfigured library.
        ASSERT_EQ(ConfigureClient(&minor), 0u) << std::hex << minor << " " << InfoText();
    }

    void UseConfig(const ConfigOptions& o) {
        OM_uint32 minor = 0;
        ASSERT_EQ(ConfigureWith(Qn2Config(o), &minor), 0u)
            << std::hex << minor << " " << InfoText();
    }
};

}  // namespace qn2_test

#endif  // TESTS_SRC_TEST_QN2_UTIL_H
