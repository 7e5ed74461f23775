// The LDAP and JWT initiators in process against the quendral-testdb acceptors: complete
// exchanges, hostile server tokens (short ones, oversized declared lengths, a public key
// whose size differs from the prime) refused without harm, a complete JWT context refusing
// any further token, and JWT unwrap refusing a replayed or older sequence number while
// allowing gaps.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gssp2jwt/jwt_mech.h"
#include "gssp2ldap/ldap_mech.h"
#include "logon_support.h"
#include "qngss/gsspapi.h"
#include "testdb/JwtAcceptor.h"
#include "testdb/LdapAcceptor.h"
#include "testdb/Qn2Acceptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUser = "dir_user";
constexpr const char* kPassword = "Dir-Secret-4kQ8z";
// MakeJwt signs with this key and the JWT tests hand the same bytes to JwtAcceptor, so both sides
// must keep using this one constant for the signatures to verify.
const std::string kKey = "mech-test-hs256-key";

// Copies the bytes into a vector first and releases the library's buffer afterwards, so the result
// stays valid on its own. A null value gives an empty vector, and the release call is still made,
// which lets callers use this on the output of a failed call too.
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

// Borrows the vector's storage without copying, so the vector must outlive the descriptor and must
// not be resized while it is in use. An empty vector becomes length 0 with a non-null pointer to a
// static byte, because data() of an empty vector may be null. The const_cast is there only because
// the descriptor's field is not const; the tests use these views as input.
qngss_buffer_desc View(const Bytes& b) {
    static std::uint8_t none = 0;
    return qngss_buffer_desc{b.size(), b.empty() ? &none : const_cast<std::uint8_t*>(b.data())};
}

// Overwrites four bytes in place, most significant first: the shifts are 24, 16, 8 and 0, so
// 0x7FFFFFFF is stored as 7F FF FF FF. There is no bounds check, so at + 3 must lie inside the
// vector.
void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

// The inverse of PutBe32, with the same precondition. The bytes are widened to 32 bits before the
// shift so that a top byte of 0x80 or more does not overflow a signed int.
std::uint32_t Be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The result of one initiator call. The output token is an owned copy, so it can be fed to an
// acceptor after the library's buffer is gone.
struct Leg {
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    Bytes out;
};

using InitFn = OM_uint32 (*)(OM_uint32*, qngss_cred_id_t, qngss_ctx_id_t*, qngss_name_t, qngss_OID,
                             OM_uint32, OM_uint32, qngss_channel_bindings_t, qngss_buffer_t,
                             qngss_OID*, qngss_buffer_t, OM_uint32*, OM_uint32*);

// Makes one initiator call for either mechanism; the LDAP and JWT functions share the InitFn
// signature. The context handle is in and out: a null handle starts a context, and later calls
// pass the same one. The output is taken whatever the status, so a refused call does not leak a
// buffer and the tests can check that it produced nothing.
Leg Step(InitFn init, qngss_cred_id_t cred, qngss_ctx_id_t* ctx, const Bytes& in) {
    Leg leg;
    qngss_buffer_desc input = View(in);
    qngss_buffer_desc output{0, nullptr};
    OM_uint32 flags = 0;
    OM_uint32 time = 0;
    leg.major = init(&leg.minor, cred, ctx, nullptr, nullptr, 0, 0, nullptr, &input, nullptr,
                     &output, &flags, &time);
    leg.out = Take(output);
    return leg;
}

// Builds a compact HS256 token: the encoded header and payload joined by a dot, then the MAC over
// exactly that string. The expiry is 600 seconds ahead of the current time, so it does not run out
// during a test.
std::string MakeJwt(const std::string& sub) {
    const nlohmann::json payload = {{"sub", sub}, {"exp", std::time(nullptr) + 600}};
    const std::string sSigned =
        logon_test::base64Url(R"({"alg":"HS256"})") + "." + logon_test::base64Url(payload.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(sSigned.data()), sSigned.size(), mac, &len);
    // Only the first len bytes of the buffer belong to the MAC, 32 for SHA-256, while the array
    // has room for the largest digest OpenSSL supports.
    return sSigned + "." +
           logon_test::base64Url(std::string(reinterpret_cast<const char*>(mac), len));
}

// Owns the credentials the tests acquire. Contexts are local to the test bodies, so their
// destructors run before TearDown releases the credentials they were made with.
class MechTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto ready = testdb::ensureSecurityLibrary();
        ASSERT_TRUE(ready) << ready.error();
    }
    void TearDown() override {
        OM_uint32 minor = 0;
        // Each entry carries the release function of its own mechanism, so LDAP and JWT
        // credentials can share one list.
        for (auto& [release, cred] : m_creds) {
            release(&minor, &cred);
        }
    }

    // Turns the logon text into a mechanism name and acquires an initiator credential from it. The
    // fixture keeps ownership, so callers must not release the result. The checks are EXPECT
    // because gtest's ASSERT macros need a function returning void. The name is needed only for
    // the acquire call and is released right after it.
    qngss_cred_id_t Credential(const std::string& sText, bool bJwt) {
        qngss_buffer_desc text{sText.size(), const_cast<char*>(sText.data())};
        qngss_name_t name = nullptr;
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_import_name(&minor, &text, GSS_C_NT_QNAT_MECHDATA, &name), 0u);
        qngss_cred_id_t cred = nullptr;
        const OM_uint32 major =
            bJwt ? JWT_acquire_cred(&minor, name, 0, nullptr, QNGSS_C_INITIATE, &cred, nullptr,
                                    nullptr)
                 : ldapv3_acquire_cred(&minor, name, 0, nullptr, QNGSS_C_INITIATE, &cred, nullptr,
                                       nullptr);
        EXPECT_EQ(major, 0u) << std::hex << minor;
        gssp_release_name(&minor, &name);
        m_creds.emplace_back(bJwt ? JWT_release_cred : ldapv3_release_cred, cred);
        return cred;
    }

    std::map<std::string, std::string> Users() const { return {{kUser, kPassword}}; }

    std::vector<std::pair<OM_uint32 (*)(OM_uint32*, qngss_cred_id_t*), qngss_cred_id_t>> m_creds;
};

// A fresh LDAP context with its offer sent and the server's key token for it.
struct LdapStart {
    qngss_ctx_id_t ctx = nullptr;
    Bytes serverKeys;
    ~LdapStart() {
        OM_uint32 minor = 0;
        ldapv3_delete_sec_context(&minor, &ctx, nullptr);
    }
};

// An empty input on a null handle makes the initiator produce its offer, and the acceptor answers
// that with its key token. The result goes out through s because the ASSERT macros need a void
// function.
void StartLdap(qngss_cred_id_t cred, testdb::LdapAcceptor& acceptor, LdapStart* s) {
    Leg offer = Step(ldapv3_init_sec_context, cred, &s->ctx, {});
    ASSERT_EQ(offer.major, QNGSS_S_CONTINUE_NEEDED) << std::hex << offer.minor;
    auto keys = acceptor.accept(offer.out);
    ASSERT_TRUE(keys) << keys.error();
    s->serverKeys = keys->m_abyToken;
}

TEST_F(MechTest, LdapFormsCompleteAgainstTheServer) {
    // The same user and password in two spellings, user@@password and authcid=/password= pairs.
    // Both credentials are reused for a new context with every form, so a context must not use up
    // its credential.
    qngss_cred_id_t userPassword = Credential(std::string(kUser) + "@@" + kPassword, false);
    qngss_cred_id_t logonData =
        Credential(std::string("authcid=") + kUser + " password=" + kPassword, false);
    // The form is given to the acceptor alone. The initiator has to work out how to go on from the
    // tokens it receives.
    for (std::uint32_t form : {0x1Du, 0x15u, 0x00u}) {
        for (qngss_cred_id_t cred : {userPassword, logonData}) {
            SCOPED_TRACE(form);
            testdb::LdapAcceptor acceptor(Users(), form);
            LdapStart s;
            StartLdap(cred, acceptor, &s);
            Bytes in = s.serverKeys;
            Leg leg;
            // The first round feeds the key token and later rounds feed the acceptor's latest
            // answer. The break comes before accept, so the output of the completing leg is not
            // passed on. The limit of three stops an exchange that would not end: leg.major is
            // then still CONTINUE_NEEDED and the ASSERT after the loop fails.
            for (int round = 0; round < 3; ++round) {
                leg = Step(ldapv3_init_sec_context, cred, &s.ctx, in);
                if (leg.major != QNGSS_S_CONTINUE_NEEDED) {
                    break;
                }
                auto answer = acceptor.accept(leg.out);
                ASSERT_TRUE(answer) << answer.error();
                in = answer->m_abyToken;
            }
            ASSERT_EQ(leg.major, 0u) << std::hex << leg.minor;
            EXPECT_EQ(acceptor.authenticatedUser(), kUser);
            // The user properties: one record naming the user, its fields in host order.
            qngss_buffer_desc props{0, nullptr};
            OM_uint32 minor = 0;
            ASSERT_EQ(ldapv3_inquire_properties_for_user(&minor, s.ctx, &props), 0u);
            Bytes p = Take(props);
            // Three 16-bit fields make 6 bytes, followed by at least the name. For the 8
            // characters of dir_user the record needs 14 bytes or more, which also keeps the
            // memcpy below in bounds.
            ASSERT_GE(p.size(), 6u + std::strlen(kUser));
            std::uint16_t fields[3];
            // Copied rather than read through a cast pointer, since the byte vector promises no
            // suitable type for 16-bit access.
            std::memcpy(fields, p.data(), sizeof fields);
            EXPECT_EQ(fields[0], 9u);
            EXPECT_EQ(fields[2], std::strlen(kUser));
            // Protected messages both ways.
            const Bytes message = {'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'};
            qngss_buffer_desc in1 = View(message);
            qngss_buffer_desc wrapped{0, nullptr};
            int conf = 0;
            ASSERT_EQ(ldapv3_wrap(&minor, s.ctx, 1, 0, &in1, &conf, &wrapped), 0u);
            auto clear = acceptor.unwrap(Take(wrapped));
            ASSERT_TRUE(clear) << clear.error();
            EXPECT_EQ(*clear, message);
            auto reply = acceptor.wrap(message, true);
            ASSERT_TRUE(reply) << reply.error();
            qngss_buffer_desc in2 = View(*reply);
            qngss_buffer_desc out{0, nullptr};
            qngss_qop_t qop = 0;
            ASSERT_EQ(ldapv3_unwrap(&minor, s.ctx, &in2, &out, &conf, &qop), 0u)
                << std::hex << minor;
            EXPECT_EQ(Take(out), message);
        }
    }
}

TEST_F(MechTest, LdapHostileServerKeyTokensAreRefused) {
    qngss_cred_id_t cred = Credential(std::string(kUser) + "@@" + kPassword, false);
    // The token header takes 16 bytes, and the offsets below count from its end. Big-endian
    // lengths stand at body offsets 4 for the prime, 8 for the generator, 12 for the public key
    // and 20 for the parcel. The variable data starts at byte 80, with the public key after the
    // prime and generator and the parcel last.
    constexpr std::size_t kBody = 16;
    // Each damage function changes a copy of a genuine key token in place, so everything it does
    // not touch stays as the acceptor made it.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"shorter than a header", [](Bytes& t) { t.resize(10); }},
        {"header without body", [](Bytes& t) { t.resize(40); }},
        {"prime length beyond the token", [](Bytes& t) { PutBe32(t, kBody + 4, 0xFFFFFFF0u); }},
        {"generator length beyond the token", [](Bytes& t) { PutBe32(t, kBody + 8, 0x7FFFFFFFu); }},
        {"parcel length beyond the token", [](Bytes& t) { PutBe32(t, kBody + 20, 0xFFFFFFFFu); }},
        {"token cut short of its parcel", [](Bytes& t) { t.pop_back(); }},
        {"public key longer than the prime",
         [](Bytes& t) {
             // Declared and present: 64 more key bytes inserted before the parcel.
             const std::uint32_t p = Be32(t, kBody + 4);
             const std::uint32_t g = Be32(t, kBody + 8);
             PutBe32(t, kBody + 12, p + 64);
             // An honest public key is as long as the prime, so 80 + p + g + p is where it ends
             // and the parcel begins. With a 256-byte prime and a 1-byte generator, the 64 bytes
             // go in at 593 and the declared key length becomes 320.
             t.insert(t.begin() + 80 + p + g + p, 64, 0x5A);
         }},
        {"public key shorter than the prime",
         [](Bytes& t) {
             const std::uint32_t p = Be32(t, kBody + 4);
             const std::uint32_t g = Be32(t, kBody + 8);
             PutBe32(t, kBody + 12, p - 32);
             // Removes the first 32 bytes of the key itself, so the parcel moves down and still
             // starts where the reduced key length says.
             t.erase(t.begin() + 80 + p + g, t.begin() + 80 + p + g + 32);
         }},
        {"empty prime", [](Bytes& t) { PutBe32(t, kBody + 4, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testdb::LdapAcceptor acceptor(Users(), 0x1Du);
        LdapStart s;
        StartLdap(cred, acceptor, &s);
        // The damage is done to a copy because the untouched token is needed again for the second
        // attempt.
        Bytes token = s.serverKeys;
        c.damage(token);
        Leg leg = Step(ldapv3_init_sec_context, cred, &s.ctx, token);
        // Only the fact of an error is checked, not its code, since the cases can fail at
        // different checks.
        EXPECT_TRUE(QNGSS_ERROR(leg.major)) << std::hex << leg.major;
        EXPECT_TRUE(leg.out.empty());
        // The context stays where it was: the good token still completes the leg.
        Leg good = Step(ldapv3_init_sec_context, cred, &s.ctx, s.serverKeys);
        EXPECT_EQ(good.major, QNGSS_S_CONTINUE_NEEDED) << std::hex << good.minor;
    }
}

// The records are the whole rest of the token: a token shorter or longer than
// its length field says is refused.
TEST_F(MechTest, LdapUserPropertiesOtherThanTheTokenAreRefused) {
    qngss_cred_id_t cred = Credential(std::string(kUser) + "@@" + kPassword, false);
    testdb::LdapAcceptor acceptor(Users(), 0x1Du);
    LdapStart s;
    StartLdap(cred, acceptor, &s);
    Leg leg = Step(ldapv3_init_sec_context, cred, &s.ctx, s.serverKeys);
    ASSERT_EQ(leg.major, QNGSS_S_CONTINUE_NEEDED);
    auto props = acceptor.accept(leg.out);
    ASSERT_TRUE(props) << props.error();
    Bytes bad = props->m_abyToken;
    // The length field is at offset 4 in big-endian order; this value claims 16,777,215 bytes.
    PutBe32(bad, 4, 0x00FFFFFFu);
    EXPECT_EQ(Step(ldapv3_init_sec_context, cred, &s.ctx, bad).major, QNGSS_S_DEFECTIVE_TOKEN);
    // Zero bytes are appended while the length field keeps its old value, once by the smallest
    // excess and once by a large one.
    for (std::size_t extra : {std::size_t{1}, std::size_t{60'000}}) {
        Bytes longer = props->m_abyToken;
        longer.resize(longer.size() + extra, 0);
        // The refusals run on one context, and the last step of this test must still complete it,
        // so a refused token may not end or advance the exchange.
        EXPECT_EQ(Step(ldapv3_init_sec_context, cred, &s.ctx, longer).major,
                  QNGSS_S_DEFECTIVE_TOKEN)
            << extra;
    }
    // A record claiming more than is left stops the walk; the bytes are still kept.
    Bytes odd = props->m_abyToken;
    // Byte 19 lies in the second 16-bit field after the 16-byte header. As the upper byte of a
    // little-endian length, 0xF0 makes it at least 0xF000, or 61,440. The token's own length is
    // unchanged, so this one is accepted, unlike those above.
    odd[16 + 3] = 0xF0;
    EXPECT_EQ(Step(ldapv3_init_sec_context, cred, &s.ctx, odd).major, 0u);
}

// A JWT context run until the server's ServerInfoToken (and, when completed, the client's
// EncryptedJwt) is in hand.
struct JwtStart {
    qngss_ctx_id_t ctx = nullptr;
    Bytes serverInfo;
    Bytes encryptedJwt;
    ~JwtStart() {
        OM_uint32 minor = 0;
        if (ctx != nullptr) {
            JWT_delete_sec_context(&minor, &ctx, nullptr);
        }
    }
};

void StartJwt(qngss_cred_id_t cred, testdb::JwtAcceptor& acceptor, JwtStart* s) {
    Leg info = Step(JWT_init_sec_context, cred, &s->ctx, {});
    ASSERT_EQ(info.major, QNGSS_S_CONTINUE_NEEDED) << std::hex << info.minor;
    auto answer = acceptor.accept(info.out);
    ASSERT_TRUE(answer) << answer.error();
    s->serverInfo = answer->m_abyToken;
}

// A JWT context run to completion against the acceptor, which answers the EncryptedJwt
// with no token.
void CompleteJwt(qngss_cred_id_t cred, testdb::JwtAcceptor& acceptor, JwtStart* s) {
    StartJwt(cred, acceptor, s);
    // One leg finishes the client: it returns 0 and the EncryptedJwt together, before the server
    // has seen that token. The acceptor's own completion is therefore checked separately below.
    Leg last = Step(JWT_init_sec_context, cred, &s->ctx, s->serverInfo);
    ASSERT_EQ(last.major, 0u) << std::hex << last.minor;
    s->encryptedJwt = last.out;
    auto done = acceptor.accept(last.out);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->m_bComplete);
    ASSERT_TRUE(done->m_abyToken.empty());
}

TEST_F(MechTest, JwtHostileServerInfoTokensAreRefused) {
    qngss_cred_id_t cred = Credential("token=" + MakeJwt(kUser), true);
    struct Case {
        const char* name;
        std::function<void(ServerInfoTokenDescStruct&)> damage;
        // The minor status the refusal must carry; 0 means that only the major status is checked.
        OM_uint32 uMinor;
    };
    const Case cases[] = {
        {"public key longer than the prime",
         [](ServerInfoTokenDescStruct& t) { ++t.KeyExchangeParams.DHParams.PeerPublicKey.Length; },
         JWT_MIN_UNEXPECTED_TOKEN},
        {"public key shorter than the prime",
         [](ServerInfoTokenDescStruct& t) {
             t.KeyExchangeParams.DHParams.PeerPublicKey.Length -= 8;
         },
         JWT_MIN_UNEXPECTED_TOKEN},
        {"generator longer than the prime",
         [](ServerInfoTokenDescStruct& t) {
             // One more than the prime, whatever the acceptor's prime size is. The copy the
             // generator is read from must therefore hold at least that many bytes.
             t.KeyExchangeParams.DHParams.G.Length = t.KeyExchangeParams.DHParams.P.Length + 1;
         },
         0},
        {"two QOPs", [](ServerInfoTokenDescStruct& t) { t.QOPParcel.length /= 2; },
         JWT_MIN_QOP_COUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testdb::JwtAcceptor acceptor(Users(), Bytes(kKey.begin(), kKey.end()));
        JwtStart s;
        StartJwt(cred, acceptor, &s);
        qngss_buffer_desc in = View(s.serverInfo);
        ServerInfoTokenDescStruct sit{};
        OM_uint32 minor = 0;
        ASSERT_EQ(Jwt_DecodeServerInfoToken(&minor, &in, &sit), 0u);
        // Longer keys are read from larger copies, so the encoder never reads past them.
        DHParams_desc& dh = sit.KeyExchangeParams.DHParams;
        // Keeps the pointers and lengths the decoder set, because the descriptor is about to point
        // into local vectors.
        const DHParams_desc saved = dh;
        // The copies are made with the true lengths, so they must come before the damage; a length
        // already raised would read past the decoded key.
        Bytes pub(dh.PeerPublicKey.Data, dh.PeerPublicKey.Data + dh.PeerPublicKey.Length);
        Bytes gen(dh.G.Data, dh.G.Data + dh.G.Length);
        pub.resize(pub.size() + 16, 0x11);
        // Sized like the enlarged key, 16 bytes above its true length. With a key as long as the
        // prime, say 256 bytes, both copies hold 272, enough for the 257 that the cases declare.
        gen.resize(pub.size(), 0x00);
        dh.PeerPublicKey.Data = pub.data();
        dh.G.Data = gen.data();
        c.damage(sit);
        qngss_buffer_desc out{0, nullptr};
        ASSERT_EQ(Jwt_EncodeServerInfoToken(&minor, &out, &sit), 0u);
        // Must come before the release, which would otherwise be given pointers to the vectors'
        // memory instead of what the decoder set.
        dh = saved;
        Jwt_ReleaseServerInfoToken(&sit);
        // The temporary from Take lives until the whole call has returned, so the view Step makes
        // of it stays valid.
        Leg leg = Step(JWT_init_sec_context, cred, &s.ctx, Take(out));
        EXPECT_TRUE(QNGSS_ERROR(leg.major)) << std::hex << leg.major;
        if (c.uMinor != 0) {
            EXPECT_EQ(leg.minor, c.uMinor) << std::hex << leg.minor;
        }
        EXPECT_TRUE(leg.out.empty());
    }
    // Short and cut tokens.
    testdb::JwtAcceptor acceptor(Users(), Bytes(kKey.begin(), kKey.end()));
    JwtStart s;
    StartJwt(cred, acceptor, &s);
    // The cuts run one after another on the same context. The token must be longer than 40 bytes
    // for the fixed lengths to stay within it, and the last cut lacks a single byte.
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{40},
                            s.serverInfo.size() / 2, s.serverInfo.size() - 1}) {
        Bytes cut(s.serverInfo.begin(), s.serverInfo.begin() + len);
        EXPECT_TRUE(QNGSS_ERROR(Step(JWT_init_sec_context, cred, &s.ctx, cut).major)) << len;
    }
}

TEST_F(MechTest, JwtUnwrapRefusesReplayedAndOlderSequenceNumbers) {
    qngss_cred_id_t cred = Credential("token=" + MakeJwt(kUser), true);
    testdb::JwtAcceptor acceptor(Users(), Bytes(kKey.begin(), kKey.end()));
    JwtStart s;
    // A failed ASSERT inside the helper returns only from the helper; this wrapper ends the test
    // as well, so it does not go on with an incomplete context.
    ASSERT_NO_FATAL_FAILURE(CompleteJwt(cred, acceptor, &s));
    EXPECT_EQ(acceptor.authenticatedUser(), kUser);

    std::vector<Bytes> sent;
    // The four messages, m0 to m3, are wrapped before the first is unwrapped, so they carry rising
    // sequence numbers and can be delivered in another order.
    for (std::uint8_t i = 0; i < 4; ++i) {
        auto token = acceptor.wrap(Bytes{'m', static_cast<std::uint8_t>('0' + i)}, true);
        ASSERT_TRUE(token) << token.error();
        sent.push_back(*token);
    }
    // Returns just the major status. The output is taken and dropped even on refusal so that
    // nothing leaks.
    auto unwrap = [&](const Bytes& token) {
        qngss_buffer_desc in = View(token);
        qngss_buffer_desc out{0, nullptr};
        int conf = 0;
        qngss_qop_t qop = 0;
        OM_uint32 minor = 0;
        const OM_uint32 major = JWT_unwrap(&minor, s.ctx, &in, &out, &conf, &qop);
        Take(out);
        return major;
    };
    EXPECT_EQ(unwrap(sent[0]), 0u);
    EXPECT_TRUE(QNGSS_ERROR(unwrap(sent[0]))) << "replayed";
    EXPECT_EQ(unwrap(sent[2]), 0u) << "a gap ahead is allowed";
    // This token has not been delivered before. It is refused purely because sent[2] was accepted
    // first, so a number skipped by a gap cannot be used later.
    EXPECT_TRUE(QNGSS_ERROR(unwrap(sent[1]))) << "older than the last accepted";
    EXPECT_TRUE(QNGSS_ERROR(unwrap(sent[2]))) << "replayed after a gap";
    EXPECT_EQ(unwrap(sent[3]), 0u);
    // A tampered token does not move the window.
    auto next = acceptor.wrap(Bytes{'x'}, true);
    ASSERT_TRUE(next);
    Bytes bad = *next;
    // Flips one bit in the middle of a copy. The intact token has the same sequence number, so if
    // the failed attempt had recorded it, the next unwrap would be refused as a replay.
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_TRUE(QNGSS_ERROR(unwrap(bad)));
    EXPECT_EQ(unwrap(*next), 0u);
}

// Nothing follows the EncryptedJwt: the acceptor answers it with no token. A complete
// context refuses any token (garbage, the ServerInfoToken again, bytes where there are
// none) and stays complete; an empty one is what the server sends.
TEST_F(MechTest, JwtCompleteContextRefusesAnyFurtherToken) {
    qngss_cred_id_t cred = Credential("token=" + MakeJwt(kUser), true);
    testdb::JwtAcceptor acceptor(Users(), Bytes(kKey.begin(), kKey.end()));
    JwtStart s;
    ASSERT_NO_FATAL_FAILURE(CompleteJwt(cred, acceptor, &s));
    Bytes infoThenMore = s.serverInfo;
    infoThenMore.push_back(0);
    const std::pair<const char*, Bytes> rows[] = {
        {"garbage", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
        {"the ServerInfoToken again", s.serverInfo},
        {"the ServerInfoToken and one byte more", infoThenMore},
        {"the client's own EncryptedJwt", s.encryptedJwt},
        {"one zero byte", Bytes{0}},
        {"60,000 zero bytes", Bytes(60'000, 0)},
    };
    for (const auto& [name, token] : rows) {
        SCOPED_TRACE(name);
        // The rows share one context, so every refusal must leave it complete for the next row and
        // for the empty token and unwrap that follow.
        const Leg leg = Step(JWT_init_sec_context, cred, &s.ctx, token);
        EXPECT_EQ(leg.major, 0x00090000u) << std::hex << leg.minor;
        // The exact codes are compared so that an error of another kind, such as one from a
        // context that had been torn down, does not pass for this refusal.
        EXPECT_EQ(leg.minor, JWT_MIN_UNEXPECTED_TOKEN) << std::hex << leg.minor;
        EXPECT_TRUE(leg.out.empty());
    }
    const Leg none = Step(JWT_init_sec_context, cred, &s.ctx, {});
    EXPECT_EQ(none.major, 0u) << std::hex << none.minor;
    EXPECT_TRUE(none.out.empty());
    // Still keyed as before: a protected message from the server unwraps.
    auto token = acceptor.wrap(Bytes{'o', 'k'}, true);
    ASSERT_TRUE(token) << token.error();
    qngss_buffer_desc in = View(*token);
    qngss_buffer_desc out{0, nullptr};
    int conf = 0;
    qngss_qop_t qop = 0;
    OM_uint32 minor = 0;
    EXPECT_EQ(JWT_unwrap(&minor, s.ctx, &in, &out, &conf, &qop), 0u) << std::hex << minor;
    EXPECT_EQ(Take(out), (Bytes{'o', 'k'}));
}

TEST_F(MechTest, JwtCredentialNeedsAToken) {
    // 13 is the length of the text without its terminating zero: 8 characters for authcid= and 5
    // for alice.
    qngss_buffer_desc text{13, const_cast<char*>("authcid=alice")};
    qngss_name_t name = nullptr;
    OM_uint32 minor = 0;
    // Importing the name has to succeed, as the missing token is reported only when the credential
    // is acquired.
    ASSERT_EQ(gssp_import_name(&minor, &text, GSS_C_NT_QNAT_MECHDATA, &name), 0u);
    qngss_cred_id_t cred = nullptr;
    EXPECT_EQ(JWT_acquire_cred(&minor, name, 0, nullptr, QNGSS_C_INITIATE, &cred, nullptr, nullptr),
              QNGSS_S_FAILURE);
    EXPECT_TRUE(minor == JWT_MIN_NO_TOKEN || minor == 0xE3000470u) << std::hex << minor;
    // The handle stays null on failure, so there is no credential to release. The name is still
    // the test's own and is released below.
    EXPECT_EQ(cred, nullptr);
    gssp_release_name(&minor, &name);
}

}  // namespace
