// Message protection: wrap / unwrap round trips over every cipher mode in the
// old, legacy and ASN.1 token forms, token sizes, tampering, MIC tokens, the
// wrap size limit and the DER wrap-token codec.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "algapi/alg_status.h"
#include "algapi/algapi.h"
#include "qnat/qnat.h"
#include "qngss/qn2_token_hdr.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Small protection statuses become 0xE30000xx; crypto codes pass unchanged.
OM_uint32 Mapper(int status) {
    // Status 7, for example, becomes 0xE3000007, while 100 or a negative value keeps its own bit
    // pattern. The function is passed to the protection calls as their status mapper.
    return status >= 0 && status < 100 ? 0xE3000000u + static_cast<OM_uint32>(status)
                                       : static_cast<OM_uint32>(status);
}
// Expected minor codes go through the same mapping as the real ones, so a change to Mapper does
// not have to be repeated in the tests.
OM_uint32 St(int status) {
    return Mapper(status);
}

// Routine error 13 in the upper half of the GSS major status, the general failure.
constexpr OM_uint32 kFail = 0x000D0000u;
// Routine error 6, the bad signature. It is expected where a MIC does not match the message,
// whereas a damaged wrap token gives kFail.
constexpr OM_uint32 kBadSig = 0x00060000u;

// The first two forms end in a plain 16-byte header, while the third is a DER structure with the
// header as one of its elements. Caps turns the form into the capability word a Side is created
// with.
enum class Form { kSequenced, kLegacy, kAsn1 };

std::uint32_t Caps(Form f) {
    switch (f) {
        case Form::kSequenced:
            return 0x01;
        case Form::kLegacy:
            return 0x00;
        case Form::kAsn1:
            return 0x11;
    }
    // Reached just for a value that is none of the enumerators; it keeps the function from running
    // off its end.
    return 0;
}

// These strings become part of generated test names, which GoogleTest limits to letters, digits
// and underscores.
const char* FormName(Form f) {
    return f == Form::kSequenced ? "seq" : f == Form::kLegacy ? "legacy" : "asn1";
}

// GoogleTest finds this through argument-dependent lookup when it prints a parameter, so it has to
// stay in the namespace of Form.
void PrintTo(Form f, std::ostream* os) {
    *os << FormName(f);
}

// The tables below fill this by position, so the field order matters. It differs from the order in
// AlgQOP, which Side's constructor rearranges.
struct Suite {
    std::uint32_t mode;
    std::uint32_t padding;
    std::uint32_t digest;
    std::uint32_t keyBits;
};

// Modes that produce an authentication tag. The round-trip test uses this to decide which sealed
// tokens of the old forms have to be refused.
bool TagMode(std::uint32_t mode) {
    return mode == ALG_MODE_GCM || mode == ALG_MODE_CCM || mode == ALG_MODE_AEADGCM ||
           mode == ALG_MODE_GCM96;
}

// Takes ownership of a buffer that a protection call allocated with malloc, copies it and frees
// it. The descriptor is reset, so a second call returns an empty vector instead of freeing twice.
// Callers that drop the result use it just to free.
Bytes Take(qngss_buffer_desc& b) {
    Bytes out(static_cast<unsigned char*>(b.value),
              static_cast<unsigned char*>(b.value) + b.length);
    std::free(b.value);
    b.value = nullptr;
    b.length = 0;
    return out;
}

qngss_buffer_desc Buf(const Bytes& b) {
    // An empty vector becomes a null pointer with length 0, which the ASN.1 encoder treats as an
    // absent MAC or tag. The storage is borrowed, so the vector must outlive the descriptor.
    return {b.size(), b.empty() ? nullptr : const_cast<unsigned char*>(b.data())};
}

const Bytes kSecret = [] {
    Bytes s(64);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A fixed pattern reduced to a byte: index 36 gives 255 and index 37 wraps to 6. The
        // stored tokens in kKnownTokens depend on these values.
        s[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return s;
}();

// One side of a protected session: a crypto context with the cipher and
// HMAC keys installed and a protection state over it.
class Side {
public:
    Side(const Suite& s, std::uint32_t caps) {
        // Constructors cannot use the ASSERT macros, so a failed step is recorded and the set-up
        // carries on.
        OM_uint32 minor = 0;
        EXPECT_EQ(AlgINIT_InitializeLibrary(&minor), 1);
        m_qop = AlgQOP{1, ALG_CIPHER_AES, s.digest, s.keyBits, s.mode, s.padding, 0, 0};
        m_alg = AlgINIT_AllocateContext(&m_qop, &minor);
        EXPECT_NE(m_alg, nullptr);
        // Both keys are the first 32 bytes of the secret, whatever key size the suite names, while
        // the protection state below gets all 64 bytes. The keys go in before the state is created
        // over the crypto context.
        EXPECT_EQ(AlgCIPHER_InitializeContext(m_alg, &m_qop, kSecret.data(), 32, &minor), 1);
        EXPECT_EQ(AlgDIGEST_SetKeyInDigestCtx(m_alg, &m_qop, kSecret.data(), 32, &minor), 1);
        qngss_buffer_desc secret = Buf(kSecret);
        EXPECT_EQ(QnatSecCtx_init_f(Mapper, &minor, m_alg, &m_qop, &secret, caps, &m_ctx), 0u);
        EXPECT_EQ(minor, St(0));
    }
    ~Side() {
        OM_uint32 minor = 0;
        // The protection state was created over the crypto context, so it goes first and the
        // context after it.
        QnatSecCtx_delete_f(Mapper, &minor, &m_ctx);
        AlgINIT_FreeContext(m_alg, &minor);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
    QnatSecCtx_t ctx() { return m_ctx; }

private:
    // Held as a member because its address is handed to the set-up calls; this way it lives as
    // long as the two contexts.
    AlgQOP m_qop{};
    AlgCtx m_alg = nullptr;
    QnatSecCtx_t m_ctx = nullptr;
};

Qn2TokenHdr WrapHeader(Form f, bool conf, std::uint64_t seq, bool mic = false) {
    // The length field starts at 0 and is filled in by the protection call, so the header must be
    // passed on as that call left it. The legacy form stores no sequence number: seq is ignored
    // there and the field stays 0.
    Qn2TokenHdr h{};
    const unsigned char flags = conf ? QN2_FLAG_CONFIDENTIALITY : 0;
    if (f == Form::kLegacy) {
        QN2_INT_BuildTokenHdr(1, mic ? QN2_MSG_MIC_OLD : QN2_MSG_WRAP_OLD, 1, 0, 0xFF, flags, 0, 0,
                              0, &h);
    } else {
        QN2_INT_BuildTokenHdr(3, mic ? QN2_MSG_MIC : QN2_MSG_WRAP, 0, 0, 0x01, flags, 2, 0, seq,
                              &h);
    }
    return h;
}

struct Outcome {
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    Bytes message;
};

// The token as a peer sends it.
Bytes Wrap(Side& s, Form f, const Bytes& msg, bool conf, std::uint64_t seq = 1) {
    Qn2TokenHdr h = WrapHeader(f, conf, seq);
    qngss_buffer_desc in = Buf(msg);
    OM_uint32 minor = 0;
    // The old forms come out of one call as a finished token with the header at its end.
    if (f != Form::kAsn1) {
        qngss_buffer_desc token{};
        EXPECT_EQ(qnat_generic_wrap_f(Mapper, &minor, s.ctx(), &in, &h, &token), 0u);
        return Take(token);
    }
    qngss_buffer_desc tag{}, mac{}, part{}, token{};
    // Message protection yields the tag, the MAC and the message part separately, and the encoder
    // joins them. Encoding has to come second because the header gets its length during
    // protection. Mind the argument order: tag before MAC here, MAC before tag in the encoder.
    EXPECT_EQ(qnat_generic_new_wrap_f(Mapper, &minor, s.ctx(), &in, &h, &tag, &mac, &part), 0u);
    EXPECT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, &part, &h, &mac, &tag, &token), 0u);
    Take(tag);
    Take(mac);
    Take(part);
    return Take(token);
}

// What the receiving mechanism does: take the header out of the token and
// hand the pieces to message protection.
Outcome Unwrap(Side& s, Form f, const Bytes& token, Qn2TokenHdr* seen = nullptr) {
    Outcome o;
    qngss_buffer_desc out{};
    if (f != Form::kAsn1) {
        Qn2TokenHdr h{};
        // A token shorter than a header leaves h zeroed, and refusing it is left to the unwrap
        // call. The header is parsed here, yet the whole token, header included, is passed on.
        if (token.size() >= 16) {
            EXPECT_EQ(QN2_INT_ExtractHeader_f(token.data() + token.size() - 16, &h), 0);
        }
        qngss_buffer_desc in = Buf(token);
        o.major = qnat_generic_unwrap_f(Mapper, &o.minor, s.ctx(), &in, &h, &out);
        if (seen != nullptr) {
            *seen = h;
        }
    } else {
        qngss_buffer_desc part{}, mac{}, tag{};
        Qn2TokenHdr h{};
        qngss_buffer_desc in = Buf(token);
        o.major = Qnat_ASN1_DecodeWrapToken(&o.minor, &part, &h, &mac, &tag, &in);
        // Nothing was decoded, so there are no pieces to free, and the caller's header copy stays
        // untouched.
        if (o.major != 0) {
            return o;
        }
        // The decoder returns MAC before tag, but this call takes the tag first. Both are buffers
        // of the same type, so the compiler would not notice a swap.
        o.major = qnat_generic_new_unwrap_f(Mapper, &o.minor, s.ctx(), &part, &h, &tag, &mac, &out);
        Take(part);
        Take(mac);
        Take(tag);
        if (seen != nullptr) {
            *seen = h;
        }
    }
    if (o.major == 0) {
        o.message = Take(out);
    } else {
        // A failed unwrap must not hand back memory: nobody would free it, and it could expose
        // data that did not pass the check.
        EXPECT_EQ(out.value, nullptr);
    }
    return o;
}

Bytes Message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Letters A to Z repeated, so the content follows from the length alone: Message(3) is 41
        // 42 43, and byte 26 is A again. Shifted or cut output shows up in a comparison.
        m[i] = static_cast<unsigned char>(0x41 + i % 26);
    }
    return m;
}

// ---- round trips --------------------------------------------------------------

struct ModeCase {
    std::uint32_t mode;
    std::uint32_t padding;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << "mode " << c.mode << " padding " << c.padding;
}

const ModeCase kModes[] = {
    {ALG_MODE_CBC, ALG_PADDING_PKCS5},  {ALG_MODE_ECB, ALG_PADDING_PKCS5},
    {ALG_MODE_CFB, ALG_PADDING_PKCS5},  {ALG_MODE_CFB, ALG_PADDING_NONE},
    {ALG_MODE_OFB, ALG_PADDING_PKCS5},  {ALG_MODE_OFB, ALG_PADDING_NONE},
    {ALG_MODE_GCM, ALG_PADDING_NONE},   {ALG_MODE_CCM, ALG_PADDING_NONE},
    {ALG_MODE_CTR, ALG_PADDING_NONE},   {ALG_MODE_AEADGCM, ALG_PADDING_NONE},
    {ALG_MODE_GCM96, ALG_PADDING_NONE},
};

using RoundTripParam = std::tuple<Form, ModeCase, std::uint32_t /*digest*/, bool /*conf*/>;

// Three forms, eleven mode and padding pairs, three digests and both protection levels make 198
// instances.
class RoundTrip : public ::testing::TestWithParam<RoundTripParam> {};

TEST_P(RoundTrip, EveryMessageSizeComesBack) {
    const auto [form, mc, digest, conf] = GetParam();
    // SHA-512 is paired with 256-bit keys and the other digests with 128-bit keys, which covers
    // both key sizes without another test dimension.
    const Suite suite{mc.mode, mc.padding, digest, digest == ALG_DIGEST_SHA512 ? 256u : 128u};
    // Two sides with equal keys but separate state, as between real peers. The receiver cannot
    // lean on anything the sender left behind.
    Side sender(suite, Caps(form));
    Side receiver(suite, Caps(form));
    // The old forms carry no authentication tag, so a tag mode cannot be
    // decrypted from them: such a token must be refused, not accepted.
    const bool refused = conf && form != Form::kAsn1 && TagMode(mc.mode);
    std::uint64_t seq = 1;
    // Empty, a single byte, both sides of the 16-byte AES block boundary, and several blocks.
    for (std::size_t n : {0, 1, 15, 16, 17, 100}) {
        const Bytes msg = Message(n);
        const Bytes token = Wrap(sender, form, msg, conf, seq++);
        Qn2TokenHdr seen{};
        Outcome o = Unwrap(receiver, form, token, &seen);
        if (refused) {
            // Wrapping succeeds even for these modes; it is the unwrap that must fail.
            EXPECT_EQ(o.major, kFail) << n;
            continue;
        }
        ASSERT_EQ(o.major, 0u) << "size " << n << " minor 0x" << std::hex << o.minor;
        EXPECT_EQ(o.minor, St(0));
        EXPECT_EQ(o.message, msg) << n;
        // Legacy headers carry no sequence number. For the others seq has already been incremented
        // by the Wrap call, hence the minus one.
        if (form != Form::kLegacy) {
            EXPECT_EQ(QN2_INT_GetSequenceNumber(&seen), seq - 1);
        }
    }
}

std::string RoundTripName(const ::testing::TestParamInfo<RoundTripParam>& info) {
    const auto [form, mc, digest, conf] = info.param;
    // Names have to be unique within the suite. The padding is included because CFB and OFB both
    // appear with two paddings and would otherwise collide.
    return std::string(FormName(form)) + "_mode" + std::to_string(mc.mode) + "_pad" +
           std::to_string(mc.padding) + "_dig" + std::to_string(digest) +
           (conf ? "_conf" : "_integ");
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, RoundTrip,
    ::testing::Combine(::testing::Values(Form::kSequenced, Form::kLegacy, Form::kAsn1),
                       ::testing::ValuesIn(kModes),
                       ::testing::Values(ALG_DIGEST_SHA1, ALG_DIGEST_SHA256, ALG_DIGEST_SHA512),
                       ::testing::Bool()),
    RoundTripName);

// ---- sizes --------------------------------------------------------------------

TEST(QnatSizes, OldFormTokenSizesAndLengthFields) {
    // The clear sizes are message, digest and header: 10 + 32 + 16 = 58 and 12 + 20 + 16 = 48. The
    // sealed sequenced token pads those 58 bytes to 64 and adds a 16-byte trailing header, giving
    // 80. The sealed legacy token has 12 + 20 = 32 bytes to pad; PKCS5 adds a full block, giving
    // 48, and the header brings it to 64. The length field of a sealed token leaves out the
    // trailing header.
    struct {
        Form form;
        std::uint32_t digest;
        bool conf;
        std::size_t m;
        std::size_t token;
        std::uint32_t lengthField;
    } cases[] = {
        {Form::kSequenced, ALG_DIGEST_SHA256, true, 10, 80, 64},
        {Form::kSequenced, ALG_DIGEST_SHA256, false, 10, 58, 58},
        {Form::kLegacy, ALG_DIGEST_SHA1, true, 12, 64, 48},
        {Form::kLegacy, ALG_DIGEST_SHA1, false, 12, 48, 48},
    };
    for (const auto& c : cases) {
        Side s({ALG_MODE_CBC, ALG_PADDING_PKCS5, c.digest, 128}, Caps(c.form));
        const Bytes token = Wrap(s, c.form, Message(c.m), c.conf);
        EXPECT_EQ(token.size(), c.token);
        Qn2TokenHdr h{};
        ASSERT_EQ(QN2_INT_ExtractHeader_f(token.data() + token.size() - 16, &h), 0);
        EXPECT_EQ(QN2_INT_GetMsgLength(&h), c.lengthField);
    }
}

TEST(QnatSizes, WrapSizeLimit) {
    // With capability 0x01 the clear overhead is 32 digest and 16 header bytes, so 100 leaves 52;
    // sealing costs another 16 and leaves 36. The result stops at 0 instead of wrapping below it:
    // 48 gives 0 and 49 gives 1.
    struct {
        std::uint32_t caps;
        int conf;
        std::uint32_t q;
        std::uint32_t want;
    } cases[] = {
        {0x01, 0, 100, 52}, {0x11, 0, 100, 100}, {0x01, 1, 100, 36}, {0x11, 1, 100, 84},
        {0x01, 0, 10, 0},   {0x11, 0, 10, 48},   {0x01, 1, 10, 0},   {0x11, 1, 10, 48},
        {0x01, 0, 48, 0},   {0x01, 0, 49, 1},
    };
    for (const auto& c : cases) {
        Side s({ALG_MODE_CBC, ALG_PADDING_PKCS5, ALG_DIGEST_SHA256, 128}, c.caps);
        // Several expected limits are 0, so the variable starts at another value to show that the
        // function really wrote it.
        std::uint32_t got = 12345;
        OM_uint32 minor = 0;
        EXPECT_EQ(qnat_generic_wrap_size_limit_f(Mapper, &minor, s.ctx(), c.conf, c.q, &got), 0u);
        EXPECT_EQ(got, c.want) << c.caps << " " << c.conf << " " << c.q;
    }
    Side s({ALG_MODE_CBC, ALG_PADDING_PKCS5, ALG_DIGEST_SHA256, 128}, 0x01);
    OM_uint32 minor = 0;
    // A missing output pointer is a GSS calling error, kept in the top byte of the major status,
    // and not the routine failure kFail.
    EXPECT_EQ(qnat_generic_wrap_size_limit_f(Mapper, &minor, s.ctx(), 0, 100, nullptr),
              0x02000000u);
    EXPECT_EQ(minor, St(6));
}

// ---- tampering ----------------------------------------------------------------

const Suite kCbc{ALG_MODE_CBC, ALG_PADDING_PKCS5, ALG_DIGEST_SHA256, 128};
// In counter mode a flipped ciphertext bit flips just the matching plaintext bit, with no padding
// to damage. The digest is then what detects the change, which makes the expected minor code
// predictable.
const Suite kCtr{ALG_MODE_CTR, ALG_PADDING_NONE, ALG_DIGEST_SHA256, 128};
// Sealed tokens in this mode rely on the tag alone and carry no MAC, unlike those of kGcm below,
// which carry both.
const Suite kGcm96{ALG_MODE_GCM96, ALG_PADDING_NONE, ALG_DIGEST_SHA256, 128};
const Suite kGcm{ALG_MODE_GCM, ALG_PADDING_NONE, ALG_DIGEST_SHA256, 128};

TEST(QnatTamper, OldForms) {
    // For a clear token of 10 bytes with SHA-256, offsets 0 to 9 are the message, 10 to 41 the
    // digest and 42 to 57 the header, so 3 hits the body and 25 the digest. Offset 80 - 1 is the
    // last byte of the sealed token's trailing header.
    struct Case {
        const char* name;
        Form form;
        Suite suite;
        bool conf;
        std::size_t flipAt;  // byte to flip, counted from the start
        OM_uint32 minor;
    } cases[] = {
        {"seq-clear-body", Form::kSequenced, kCbc, false, 3, ALG_MIN_DIGEST_MISMATCH},
        {"seq-clear-digest", Form::kSequenced, kCbc, false, 25, ALG_MIN_DIGEST_MISMATCH},
        {"seq-sealed-body", Form::kSequenced, kCtr, true, 3, ALG_MIN_DIGEST_MISMATCH},
        {"seq-sealed-trailing-header", Form::kSequenced, kCbc, true, 80 - 1, St(5)},
        {"legacy-clear-body", Form::kLegacy, kCbc, false, 3, ALG_MIN_DIGEST_MISMATCH},
        {"legacy-sealed-body", Form::kLegacy, kCtr, true, 3, ALG_MIN_DIGEST_MISMATCH},
    };
    for (const Case& c : cases) {
        Side s(c.suite, Caps(c.form));
        Bytes token = Wrap(s, c.form, Message(10), c.conf, 7);
        // Guards the write below: a token shorter than expected would otherwise be written past
        // its end.
        ASSERT_LT(c.flipAt, token.size()) << c.name;
        token[c.flipAt] ^= 0x01;
        Outcome o = Unwrap(s, c.form, token);
        EXPECT_EQ(o.major, kFail) << c.name;
        EXPECT_EQ(o.minor, c.minor) << c.name << std::hex << " got 0x" << o.minor;
    }
}

TEST(QnatTamper, OldFormLengthsAreCheckedBeforeReading) {
    for (Form form : {Form::kSequenced, Form::kLegacy}) {
        for (bool conf : {false, true}) {
            Side s(kCbc, Caps(form));
            const Bytes token = Wrap(s, form, Message(10), conf);
            Qn2TokenHdr h{};
            // The header comes from the intact token and is used with the shortened ones too, so
            // the refusal has to come from comparing lengths, not from an unreadable header.
            ASSERT_EQ(QN2_INT_ExtractHeader_f(token.data() + token.size() - 16, &h), 0);
            // Too short for a digest and a header, however the header reads.
            for (std::size_t n : {0, 1, 15, 16, 16 + 31}) {
                // Keeps the last n bytes, where the header sits. The largest n is 47, one less
                // than the 48 bytes that a SHA-256 digest and a header need.
                Bytes cut(token.end() - static_cast<std::ptrdiff_t>(std::min(n, token.size())),
                          token.end());
                qngss_buffer_desc in = Buf(cut);
                qngss_buffer_desc out{};
                OM_uint32 minor = 0;
                const OM_uint32 major =
                    qnat_generic_unwrap_f(Mapper, &minor, s.ctx(), &in, &h, &out);
                EXPECT_EQ(major, kFail) << FormName(form) << conf << " " << n;
                EXPECT_EQ(out.value, nullptr);
            }
            // A header whose length field claims more than the token holds.
            QN2_INT_SetMsgLength(static_cast<std::uint32_t>(token.size() + 100), &h);
            qngss_buffer_desc in = Buf(token);
            qngss_buffer_desc out{};
            OM_uint32 minor = 0;
            EXPECT_EQ(qnat_generic_unwrap_f(Mapper, &minor, s.ctx(), &in, &h, &out), kFail);
            // The false length has to be caught with the bad-input status before it is used to
            // reach into the token.
            EXPECT_EQ(minor, St(7));
        }
    }
}

TEST(QnatTamper, WrongHeaders) {
    struct Case {
        Form stateForm;
        Form headerForm;
    } cases[] = {{Form::kSequenced, Form::kLegacy}, {Form::kLegacy, Form::kSequenced}};
    for (const Case& c : cases) {
        // Both sides share the same keys, so the header alone can be the reason for the refusal.
        Side s(kCbc, Caps(c.stateForm));
        Side other(kCbc, Caps(c.headerForm));
        const Bytes token = Wrap(other, c.headerForm, Message(10), false);
        Outcome o = Unwrap(s, c.stateForm, token);
        EXPECT_EQ(o.major, kFail);
        EXPECT_EQ(o.minor, St(3));
    }
    // ASN.1 form: a MIC header in a wrap token
    Side s(kCbc, 0x11);
    Qn2TokenHdr mic = WrapHeader(Form::kAsn1, false, 1, /*mic=*/true);
    Bytes part = Message(4);
    // This MAC is made up and would not verify. Getting status 3 instead of a digest mismatch
    // shows that the header type is judged first.
    Bytes mac(32, 1);
    qngss_buffer_desc p = Buf(part), m = Buf(mac), none{}, out{};
    OM_uint32 minor = 0;
    EXPECT_EQ(qnat_generic_new_unwrap_f(Mapper, &minor, s.ctx(), &p, &mic, &none, &m, &out), kFail);
    EXPECT_EQ(minor, St(3));
}

// Rewrites an ASN.1 token's pieces: decode, change, encode again.
Bytes Reencode(const Bytes& token, bool dropMac, bool dropTag, int tagLength, int flipPart) {
    qngss_buffer_desc in = Buf(token), part{}, mac{}, tag{}, out{};
    Qn2TokenHdr h{};
    OM_uint32 minor = 0;
    EXPECT_EQ(Qnat_ASN1_DecodeWrapToken(&minor, &part, &h, &mac, &tag, &in), 0u);
    Bytes p = Take(part), m = Take(mac), t = Take(tag);
    // A cleared vector becomes a null buffer in Buf, so the encoder leaves that element out.
    if (dropMac) {
        m.clear();
    }
    if (dropTag) {
        t.clear();
    }
    // A negative value leaves the tag alone. Otherwise 15 cuts a 16-byte tag, 17 appends one
    // filler byte and 16 keeps the size, with the first byte altered in each case. Zero must not
    // be passed, because t[0] would then not exist.
    if (tagLength >= 0) {
        t.resize(static_cast<std::size_t>(tagLength), 0x5A);
        t[0] ^= 0x01;  // never the tag that was produced
    }
    // The index must lie inside the message part; a negative value changes nothing.
    if (flipPart >= 0) {
        p[static_cast<std::size_t>(flipPart)] ^= 0x80;
    }
    qngss_buffer_desc pb = Buf(p), mb = Buf(m), tb = Buf(t);
    EXPECT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, &pb, &h, &mb, &tb, &out), 0u);
    return Take(out);
}

TEST(QnatTamper, Asn1Form) {
    // In the two int columns -1 means no change. A missing MAC gives status 2 where the MAC is
    // needed, while GCM96 is content without one. Tags of the wrong length give status 7, and a
    // missing tag counts as a mismatch. GCM checks the MAC before the tag, so its flipped part is
    // reported as a digest mismatch.
    struct Case {
        const char* name;
        Suite suite;
        bool conf;
        bool dropMac, dropTag;
        int tagLength, flipPart;
        OM_uint32 major, minor;
    } cases[] = {
        {"clear-flipped", kCbc, false, false, false, -1, 2, kFail, ALG_MIN_DIGEST_MISMATCH},
        {"clear-no-mac", kCbc, false, true, false, -1, -1, kFail, St(2)},
        {"cbc-flipped", kCbc, true, false, false, -1, 2, kFail, ALG_MIN_DIGEST_MISMATCH},
        {"cbc-no-mac", kCbc, true, true, false, -1, -1, kFail, St(2)},
        {"gcm96-flipped", kGcm96, true, false, false, -1, 2, kFail, ALG_MIN_AES_TAG_MISMATCH},
        {"gcm96-no-mac-ok", kGcm96, true, true, false, -1, -1, 0, St(0)},
        {"gcm96-no-tag", kGcm96, true, false, true, -1, -1, kFail, ALG_MIN_AES_TAG_MISMATCH},
        {"gcm96-short-tag", kGcm96, true, false, false, 15, -1, kFail, St(7)},
        {"gcm96-long-tag", kGcm96, true, false, false, 17, -1, kFail, St(7)},
        {"gcm96-wrong-tag", kGcm96, true, false, false, 16, -1, kFail, ALG_MIN_AES_TAG_MISMATCH},
        {"gcm-short-tag", kGcm, true, false, false, 8, -1, kFail, St(7)},
        {"gcm-flipped-mac-first", kGcm, true, false, false, -1, 2, kFail, ALG_MIN_DIGEST_MISMATCH},
    };
    for (const Case& c : cases) {
        Side s(c.suite, 0x11);
        const Bytes token = Wrap(s, Form::kAsn1, Message(20), c.conf);
        const Bytes bad = Reencode(token, c.dropMac, c.dropTag, c.tagLength, c.flipPart);
        Outcome o = Unwrap(s, Form::kAsn1, bad);
        EXPECT_EQ(o.major, c.major) << c.name;
        EXPECT_EQ(o.minor, c.minor) << c.name << std::hex << " got 0x" << o.minor;
        // One case is meant to succeed, and there the message must still come back whole.
        if (c.major == 0) {
            EXPECT_EQ(o.message, Message(20)) << c.name;
        }
    }
}

TEST(QnatTamper, ReplayedTokenIsCaughtBySequenceCheck) {
    // The legacy form is left out because its header has no sequence number to compare.
    for (Form form : {Form::kSequenced, Form::kAsn1}) {
        Side s(kCbc, Caps(form));
        const Bytes first = Wrap(s, form, Message(10), true, 1);
        std::uint64_t expected = 1;  // counting starts at 1 with capability 0x01
        for (int round = 0; round < 2; ++round) {
            Qn2TokenHdr seen{};
            Outcome o = Unwrap(s, form, first, &seen);
            ASSERT_EQ(o.major, 0u);  // protection itself accepts the bytes
            // In round 0 the token's number 1 meets the expected 1 and gives 0. In round 1 the
            // expected number is 2, so the same token gives 2, the GSS supplementary bit for a
            // duplicate. Unwrap does not detect this, so its caller has to make the check.
            const OM_uint32 supplementary =
                QN2_INT_CheckTokenSequence(expected, QN2_INT_GetSequenceNumber(&seen), 1, 1);
            EXPECT_EQ(supplementary, round == 0 ? 0u : 2u) << FormName(form);  // duplicate token
            ++expected;
        }
    }
}

// ---- what unwrap hands back -----------------------------------------------------

TEST(QnatUnwrap, NoKeyMaterialBehindTheMessage) {
    // The sequenced clear form works on a copy of the token with the hashed
    // secret written in: the handed-back allocation is that copy, so every
    // byte behind the message must be wiped.
    for (bool conf : {false, true}) {
        Side s(kCbc, 0x01);
        const Bytes token = Wrap(s, Form::kSequenced, Message(10), conf);
        Qn2TokenHdr h{};
        ASSERT_EQ(QN2_INT_ExtractHeader_f(token.data() + token.size() - 16, &h), 0);
        qngss_buffer_desc in = Buf(token), out{};
        OM_uint32 minor = 0;
        // The test needs the raw allocation, so it does not go through Unwrap and Take, which
        // would copy just the message and free the rest.
        ASSERT_EQ(qnat_generic_unwrap_f(Mapper, &minor, s.ctx(), &in, &h, &out), 0u);
        ASSERT_EQ(out.length, 10u);
        const auto* p = static_cast<const unsigned char*>(out.value);
        // 10 message bytes, then (at least) 32 digest and 16 header bytes.
        for (std::size_t i = 10; i < 10 + 32 + 16; ++i) {
            EXPECT_EQ(p[i], 0u) << "byte " << i << (conf ? " sealed" : " clear");
        }
        std::free(out.value);
    }
}

// ---- MIC tokens -----------------------------------------------------------------

TEST(QnatMic, RoundTripsAndFailures) {
    for (Form form : {Form::kSequenced, Form::kLegacy, Form::kAsn1}) {
        Side s(kCbc, Caps(form));
        const Bytes msg = Message(33);
        // The same header object serves both calls: getmic writes the length into it, and
        // verifymic then gets it in that state.
        Qn2TokenHdr h = WrapHeader(form, false, 4, /*mic=*/true);
        qngss_buffer_desc in = Buf(msg), mic{};
        OM_uint32 minor = 0;
        ASSERT_EQ(qnat_generic_getmic_f(Mapper, &minor, s.ctx(), &in, &h, &mic), 0u);
        Bytes token = Take(mic);
        // A MIC token holds the digest and the header but not the message, so its size does not
        // depend on the 33 bytes signed.
        EXPECT_EQ(token.size(), 32u + 16u);
        EXPECT_EQ(QN2_INT_GetMsgLength(&h), 32u);
        // The header follows the digest exactly as getmic left it in h, updated length included.
        EXPECT_EQ(0, std::memcmp(token.data() + 32, h.DoNotUse, 16));

        qngss_buffer_desc tb = Buf(token);
        EXPECT_EQ(qnat_generic_verifymic_f(Mapper, &minor, s.ctx(), &in, &tb, &h), 0u)
            << FormName(form);
        Bytes other = msg;
        other[0] ^= 1;
        qngss_buffer_desc ob = Buf(other);
        EXPECT_EQ(qnat_generic_verifymic_f(Mapper, &minor, s.ctx(), &ob, &tb, &h), kBadSig);
        EXPECT_EQ(minor, ALG_MIN_DIGEST_MISMATCH);
        // The token still ends in its proper MIC header and just the argument has the wrap type,
        // so the header passed in is what gets checked.
        Qn2TokenHdr wrong = WrapHeader(form, false, 4, /*mic=*/false);
        EXPECT_EQ(qnat_generic_verifymic_f(Mapper, &minor, s.ctx(), &in, &tb, &wrong), kFail);
        EXPECT_EQ(minor, St(3));
        // Five bytes cannot hold the 48 bytes of digest and header, so the token is refused as bad
        // input, not as a bad signature.
        qngss_buffer_desc shortToken{5, token.data()};
        EXPECT_EQ(qnat_generic_verifymic_f(Mapper, &minor, s.ctx(), &in, &shortToken, &h), kFail);
        EXPECT_EQ(minor, St(7));
    }
}

// ---- states and arguments -----------------------------------------------------

TEST(QnatState, CreationAndArguments) {
    OM_uint32 minor = 0;
    AlgINIT_InitializeLibrary(&minor);
    AlgQOP qop{1, ALG_CIPHER_AES, ALG_DIGEST_SHA256, 128, ALG_MODE_CBC, ALG_PADDING_PKCS5, 0, 0};
    AlgCtx alg = AlgINIT_AllocateContext(&qop, &minor);
    ASSERT_NE(alg, nullptr);
    qngss_buffer_desc secret = Buf(kSecret);
    QnatSecCtx_t ctx = nullptr;
    // The missing output pointer has its own major status and minor status 6, whereas a missing
    // crypto context or secret below counts as a plain failure.
    EXPECT_EQ(QnatSecCtx_init_f(Mapper, &minor, alg, &qop, &secret, 1, nullptr), 0x02000000u);
    EXPECT_EQ(minor, St(6));
    EXPECT_EQ(QnatSecCtx_init_f(Mapper, &minor, nullptr, &qop, &secret, 1, &ctx), kFail);
    EXPECT_EQ(minor, St(7));
    EXPECT_EQ(QnatSecCtx_init_f(Mapper, &minor, alg, &qop, nullptr, 1, &ctx), kFail);
    // The failed attempts must leave the handle null, so that there is nothing to delete after
    // them.
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(QnatSecCtx_init_f(Mapper, &minor, alg, &qop, &secret, 1, &ctx), 0u);
    // K is the digest of the shared secret
    unsigned char k[32];
    SHA256(kSecret.data(), kSecret.size(), k);
    // An assertion that stops the test, because the comparison below reads 32 bytes from this
    // buffer.
    ASSERT_EQ(ctx->HashSecretKeyBuffer.length, 32u);
    EXPECT_EQ(0, std::memcmp(ctx->HashSecretKeyBuffer.value, k, 32));
    // A new state has produced no wrap digest yet, so its recorded length starts at zero.
    EXPECT_EQ(ctx->WrapDigestCtx.DigestLength, 0u);

    Qn2TokenHdr h = WrapHeader(Form::kSequenced, false, 1);
    // A null pointer with a nonzero length is contradictory and must be refused before it is read.
    qngss_buffer_desc bad{5, nullptr}, out{};
    EXPECT_EQ(qnat_generic_wrap_f(Mapper, &minor, ctx, &bad, &h, &out), kFail);
    EXPECT_EQ(minor, St(7));
    EXPECT_EQ(qnat_generic_wrap_f(Mapper, &minor, ctx, &secret, &h, nullptr), 0x02000000u);
    EXPECT_EQ(qnat_generic_unwrap_f(Mapper, &minor, nullptr, &secret, &h, &out), kFail);
    EXPECT_EQ(
        qnat_generic_new_unwrap_f(Mapper, &minor, ctx, &secret, nullptr, nullptr, nullptr, &out),
        kFail);

    EXPECT_EQ(QnatSecCtx_delete_f(Mapper, &minor, &ctx), 0u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(QnatSecCtx_delete_f(Mapper, &minor, &ctx), 0u);  // a NULL handle is fine
    // Freed after the protection state that was created over it, in the same order as Side's
    // destructor.
    AlgINIT_FreeContext(alg, &minor);
}

// ---- DER wrap token -------------------------------------------------------------

TEST(QnatAsn1, EncodesTheFixedFieldLayout) {
    Qn2TokenHdr h{};
    QN2_INT_BuildTokenHdr(3, 7, 0, 1, 0x01, 0x04, 2, 0x102, 5, &h);  // server side: flags 0x84
    const Bytes part = {0xAA, 0xBB};
    const Bytes mac = {0x01};
    qngss_buffer_desc p = Buf(part), m = Buf(mac), none{}, token{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, &p, &h, &m, &none, &token), 0u);
    EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
    // The outer length 0x1C is 28: 4 bytes of message part, 21 of header and 3 of MAC. The
    // header's 19 content bytes are five fields of three bytes and one of four, since the length
    // 0x102 needs two value bytes. The empty tag produces no element at all.
    const Bytes want = {0xE0, 0x1C,                                //
                        0xC0, 0x02, 0xAA, 0xBB,                    // message part
                        0xE1, 0x13,                                // header
                        0xC0, 0x01, 0x03, 0xC1, 0x01, 0x07,        // version, type
                        0xC2, 0x01, 0x84, 0xC3, 0x01, 0x02,        // flags (-124), QOP
                        0xC4, 0x02, 0x01, 0x02, 0xC5, 0x01, 0x05,  // length, sequence
                        0xC2, 0x01, 0x01};                         // MAC
    EXPECT_EQ(Take(token), want);

    // Round trip of extreme field values.
    Qn2TokenHdr x{};
    // Bytes with their top bit set test the sign handling: the DER integers are signed, so these
    // values have to come back unchanged from both conversions.
    std::memset(x.DoNotUse, 0xFF, 16);
    x.DoNotUse[0] = static_cast<char>(0x80);
    qngss_buffer_desc empty{};
    ASSERT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, &empty, &x, nullptr, nullptr, &token), 0u);
    Bytes t = Take(token);
    qngss_buffer_desc tb = Buf(t), op{}, om{}, ot{};
    Qn2TokenHdr back{};
    ASSERT_EQ(Qnat_ASN1_DecodeWrapToken(&minor, &op, &back, &om, &ot, &tb), 0u);
    EXPECT_EQ(0, std::memcmp(back.DoNotUse, x.DoNotUse, 16));
    // An empty message still has its element, with length 0, whereas an absent MAC or tag is
    // reported by a null pointer. That is how a receiver tells empty from missing.
    EXPECT_EQ(op.length, 0u);
    EXPECT_EQ(om.value, nullptr);
    EXPECT_EQ(ot.value, nullptr);
    Take(op);

    // The message part is mandatory even when empty, so a null descriptor is an error here, while
    // null is accepted for the MAC and the tag.
    EXPECT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, nullptr, &h, nullptr, nullptr, &token), kFail);
    EXPECT_EQ(minor, QNAT_MIN_ASN1_BAD_ARGUMENT);
}

TEST(QnatAsn1, RefusesMalformedTokens) {
    // Six fields of three bytes make the content length 0x12, that is 18: version 3, type 7, then
    // flags, QOP and length 0, and sequence number 1.
    const Bytes hdr = {0xE1, 0x12, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x07, 0xC2, 0x01,
                       0x00, 0xC3, 0x01, 0x00, 0xC4, 0x01, 0x00, 0xC5, 0x01, 0x01};
    auto wrap = [](Bytes body) {
        // Writes the length as a single byte, which DER allows up to 127. The bodies built here
        // stay far below that.
        Bytes t = {0xE0, static_cast<unsigned char>(body.size())};
        t.insert(t.end(), body.begin(), body.end());
        return t;
    };
    auto with = [&](Bytes first, Bytes second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    const Bytes part = {0xC0, 0x01, 0x42};
    // Confirms the 3 + 20 = 23 body bytes that two of the cases below write out by hand as their
    // outer length.
    ASSERT_EQ(wrap(with(part, hdr)).size(), 2u + 3u + 20u);
    // A refused case differs from the good token in one respect, so its name tells which check
    // failed. The outer-too-long token claims 48 bytes but has 3, and the huge length would
    // overflow an end computed by plain addition. The out-of-range header values are 256 for a
    // one-byte field and 2 to the power of 32 for the four-byte length.
    struct Case {
        const char* name;
        Bytes token;
        OM_uint32 minor;
    } cases[] = {
        {"good", wrap(with(part, hdr)), QNGSS_MIN_SUCCESS},
        {"empty", {}, QNAT_MIN_ASN1_BAD_ARGUMENT},
        {"outer-not-private", with({0x30, 23}, with(part, hdr)), QNAT_MIN_ASN1_BAD_TOKEN},
        {"outer-primitive", with({0xC0, 23}, with(part, hdr)), QNAT_MIN_ASN1_BAD_TOKEN},
        {"outer-empty", {0xE0, 0x00}, QNAT_MIN_ASN1_BAD_TOKEN},
        {"outer-too-long", {0xE0, 0x30, 0xC0, 0x01, 0x42}, QNAT_MIN_ASN1_BAD_TOKEN},
        {"outer-huge-length",
         {0xE0, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0},
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"inner-runs-out", wrap(with(with(part, hdr), {0xC2, 0x05, 0x01})),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"inner-not-private", wrap(with({0x80, 0x01, 0x42}, hdr)), QNAT_MIN_ASN1_BAD_TOKEN},
        {"no-header", wrap(part), QNAT_MIN_ASN1_BAD_TOKEN},
        {"no-part", wrap(hdr), QNAT_MIN_ASN1_BAD_TOKEN},
        {"two-parts", wrap(with(with(part, part), hdr)), QNAT_MIN_ASN1_BAD_TOKEN},
        {"header-field-missing",
         wrap(with(part, {0xE1, 0x0F, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x00, 0xC3,
                          0x01, 0x00, 0xC4, 0x01, 0x00})),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"header-byte-out-of-range",
         wrap(with(part, {0xE1, 0x13, 0xC0, 0x02, 0x01, 0x00, 0xC1, 0x01, 0x07, 0xC2, 0x01,
                          0x00, 0xC3, 0x01, 0x00, 0xC4, 0x01, 0x00, 0xC5, 0x01, 0x01})),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"header-length-out-of-range",
         wrap(with(part, {0xE1, 0x16, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x00, 0xC3,
                          0x01, 0x00, 0xC4, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC5, 0x01, 0x01})),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"header-integer-empty",
         wrap(with(part, {0xE1, 0x11, 0xC0, 0x00, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x00, 0xC3, 0x01,
                          0x00, 0xC4, 0x01, 0x00, 0xC5, 0x01, 0x01})),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"header-primitive", wrap(with(part, {0xC1, 0x00})), QNAT_MIN_ASN1_BAD_TOKEN},
    };
    for (const Case& c : cases) {
        // Fresh empty buffers for each case, so a non-null part afterwards must come from the
        // decoder.
        qngss_buffer_desc in = Buf(c.token), part{}, mac{}, tag{};
        Qn2TokenHdr h{};
        OM_uint32 minor = 0;
        const OM_uint32 major = Qnat_ASN1_DecodeWrapToken(&minor, &part, &h, &mac, &tag, &in);
        EXPECT_EQ(minor, c.minor) << c.name;
        EXPECT_EQ(major, c.minor == QNGSS_MIN_SUCCESS ? 0u : kFail) << c.name;
        if (major == 0) {
            EXPECT_EQ(Take(part), Bytes{0x42});
            EXPECT_EQ(QN2_INT_GetSequenceNumber(&h), 1u);
        } else {
            // Even when the message part was read before the fault was found, it must not be
            // handed back, or it would leak.
            EXPECT_EQ(part.value, nullptr) << c.name;
        }
    }
}

TEST(QnatAsn1, BareHeaderCodecRoundTrips) {
    Qn2TokenHdr h{};
    // Both the length and the sequence number have their top bit set, so a codec that mixes up
    // signed and unsigned values would change them.
    QN2_INT_BuildTokenHdr(3, 8, 0, 1, 0x01, 0x04, 3, 0x80000001u, 0x8000000000000002ull, &h);
    qngss_buffer_desc enc{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Qnat_INT_ASN1_EncodeTokenHeader(&minor, &h, &enc), 0u) << std::hex << minor;
    Bytes der = Take(enc);
    // Stops the test before der[0] is read from an encoding that is too short.
    ASSERT_GE(der.size(), 2u);
    EXPECT_EQ(der[0], 0xE1);  // [PRIVATE 1] constructed
    qngss_buffer_desc in = Buf(der);
    Qn2TokenHdr back{};
    ASSERT_EQ(Qnat_INT_ASN1_DecodeTokenHeader(&minor, &in, &back), 0u) << std::hex << minor;
    EXPECT_EQ(0, std::memcmp(back.DoNotUse, h.DoNotUse, 16));
    // a truncated encoding is refused
    qngss_buffer_desc cut{der.size() - 1, der.data()};
    EXPECT_EQ(Qnat_INT_ASN1_DecodeTokenHeader(&minor, &cut, &back), kFail);
    EXPECT_EQ(Qnat_INT_ASN1_EncodeTokenHeader(&minor, nullptr, &enc), kFail);
}

// ---- ASN.1 wrap tokens built in place -------------------------------------------

std::string HexOf(const Bytes& b) {
    // Lower case, to match the stored token strings.
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes WrapInPlace(Side& s, const Bytes& msg, bool conf, std::uint64_t seq) {
    // Builds the same header as Wrap does for the ASN.1 form, so for equal arguments and equal
    // state the two results can be compared byte by byte.
    Qn2TokenHdr h = WrapHeader(Form::kAsn1, conf, seq);
    qngss_buffer_desc in = Buf(msg);
    qngss_buffer_desc token{};
    OM_uint32 minor = 0;
    EXPECT_EQ(qnat_generic_new_wrap_token_f(Mapper, &minor, s.ctx(), &in, &h, &token), 0u)
        << std::hex << minor;
    return Take(token);
}

struct KnownToken {
    const char* name;
    Suite suite;
    bool conf;
    // The size of the first message; the second is one byte longer.
    std::size_t size;
    std::vector<std::string> tokens;  // two messages in a row
};

// Fixed keys, headers and messages give fixed tokens. The second token of a
// MAC mode shows the length field taking in the digest length of the first.
const KnownToken kKnownTokens[] = {
    {"gcm96-sha256-sealed",
     {ALG_MODE_GCM96, ALG_PADDING_NONE, ALG_DIGEST_SHA256, 128},
     true,
     3,
     {"e03bc013921ea3ffb1d89d1ec48b152fcbe82b3436297be112c00103c10107c20104c30102c40123"
      "c50107c31069d91dafef079153c610ec2bc6b42e47",
      "e03cc014527fce3c82ea320ae51d75852db5a26d211842a6e112c00103c10107c20104c30102c401"
      "24c50108c31038a0d116324611bfeb7b04b5f030fa38"}},
    {"gcm96-sha256-clear",
     {ALG_MODE_GCM96, ALG_PADDING_NONE, ALG_DIGEST_SHA256, 128},
     false,
     3,
     {"e03bc003414243e112c00103c10107c20100c30102c40133c50107c22006f099aef93143f965ae65"
      "2e437da6eb0fe49316ce22f22c6b29f684a2081e9b",
      "e03cc00441424344e112c00103c10107c20100c30102c40134c50108c220086827d28b849874fb04"
      "280d01e9cd97594618750284d1ac498f6a739118b67c"}},
    {"cbc-sha256-sealed",
     {ALG_MODE_CBC, ALG_PADDING_PKCS5, ALG_DIGEST_SHA256, 128},
     true,
     17,
     {"e068c030194bfb85e47be9f07baf944ef1e5319d456dadead779331368e80daf2a66644b245ebbfc"
      "8d25f9b0f14147f05b3b2172e112c00103c10107c20104c30102c40140c50107c220feab2d93b6d7"
      "94d996f6cc386751ab8577bdd36e0d9365ba4b1e06640ce495f4",
      "e068c0301245050ddc223824c10b82b0d2f0f8a05be50bfc597b9aa6d8ae68db9803ac1266f17a6a"
      "ed1b16a2733528edc0a15139e112c00103c10107c20104c30102c40160c50108c220646a8158f69c"
      "321165e3a70abe8e7586e73dfc2668bdfa3756d35416a55de190"}},
    {"gcm-sha512-sealed",
     {ALG_MODE_GCM, ALG_PADDING_NONE, ALG_DIGEST_SHA512, 256},
     true,
     0,
     {"e07ac0104c28604f59e028ba57c251df8b7a08f2e112c00103c10107c20104c30102c40120c50107"
      "c2408c3ce74a0c9b02a70882fab880b806a83be1a588de8c233581cc44e6b027f2f38286ac202b9e"
      "f0677dd522a89eb8a4e2af237ddd8143557c2982172f52785bd7c3106e42961b8630e48a0390f577"
      "54d60163",
      "e07bc01117ad85220de3766f5dfd8da7b5b03fc828e112c00103c10107c20104c30102c40161c501"
      "08c2401d72c2024ddfbee1a5a3ffa68f0eddfa1f03147266e3a3cba66e364ac00e347e53e7bc4635"
      "475b35eb97786eba5de7060228621552581e8b1fe6700f2f821330c310900d7a7dc99a2cb6c3755e"
      "b46ade4ff7"}},
    {"ofb-sha1-sealed",
     {ALG_MODE_OFB, ALG_PADDING_PKCS5, ALG_DIGEST_SHA1, 192},
     true,
     5,
     {"e04cc0207000999dab74fc64859919d9c6786ca30e0d17176e136267f948f1f76b783f8de112c001"
      "03c10107c20104c30102c40130c50107c214e59298ce3889d4a8f740c43e7a7cfd45407bfa63",
      "e04cc020ae8208defdc44841bd8b16488f6452e1d2faee2ba71b3fa3ee55c68ef63ebd78e112c001"
      "03c10107c20104c30102c40144c50108c214b37c0e16eefb905a8940d12897a206f62e2fa8af"}},
};

TEST(QnatAsn1Wrap, KnownTokensFromBothPaths) {
    for (const KnownToken& k : kKnownTokens) {
        // Each path gets its own side because wrapping changes the state that the next token
        // depends on. Sharing one would alter the second token.
        Side pieces(k.suite, Caps(Form::kAsn1));
        Side inPlace(k.suite, Caps(Form::kAsn1));
        // The order matters in the MAC modes. In the CBC entry both message parts are 48 bytes;
        // the first length field is 48 + 16 = 64, or 0x40, and the second is 96, or 0x60, because
        // the 32 digest bytes of the first token are added. The sequence numbers are 7 and 8.
        for (std::size_t i = 0; i < k.tokens.size(); ++i) {
            const Bytes msg = Message(k.size + i);
            const Bytes a = Wrap(pieces, Form::kAsn1, msg, k.conf, 7 + i);
            const Bytes b = WrapInPlace(inPlace, msg, k.conf, 7 + i);
            EXPECT_EQ(HexOf(a), k.tokens[i]) << k.name << " #" << i;
            EXPECT_EQ(HexOf(b), k.tokens[i]) << k.name << " #" << i;
        }
    }
}

// Every mode and size: the in-place token equals the encoded pieces, and the
// receiver reads it back.
TEST(QnatAsn1Wrap, InPlaceTokenEqualsEncodedPieces) {
    for (const ModeCase& mc : kModes) {
        for (bool conf : {false, true}) {
            const Suite suite{mc.mode, mc.padding, ALG_DIGEST_SHA256, 128};
            Side pieces(suite, Caps(Form::kAsn1));
            Side inPlace(suite, Caps(Form::kAsn1));
            Side receiver(suite, Caps(Form::kAsn1));
            std::uint64_t seq = 1;
            // Adding 70000 to the usual sizes forces DER lengths of three bytes, since it is above
            // 65535. An in-place builder has to reserve the right room for those in front of the
            // data.
            for (std::size_t n : {0, 1, 15, 16, 17, 100, 70000}) {
                const Bytes msg = Message(n);
                const Bytes a = Wrap(pieces, Form::kAsn1, msg, conf, seq);
                const Bytes b = WrapInPlace(inPlace, msg, conf, seq);
                ++seq;
                // Stops at the first difference, because the sides' states would no longer match
                // and later sizes would fail as a consequence.
                ASSERT_EQ(a, b) << mc.mode << " conf " << conf << " size " << n;
                Outcome o = Unwrap(receiver, Form::kAsn1, b);
                ASSERT_EQ(o.major, 0u) << mc.mode << " size " << n;
                EXPECT_EQ(o.message, msg);
            }
        }
    }
}

TEST(QnatAsn1Wrap, InPlaceArgumentsAreChecked) {
    Side s({ALG_MODE_GCM96, ALG_PADDING_NONE, ALG_DIGEST_SHA256, 128}, Caps(Form::kAsn1));
    Qn2TokenHdr h = WrapHeader(Form::kAsn1, true, 1);
    const Bytes msg = Message(4);
    qngss_buffer_desc in = Buf(msg);
    // Starts with a pointer that must not be read or freed, so an implementation that trusts the
    // old content of its output would crash here. Do not pass this descriptor to Take.
    qngss_buffer_desc token{3, reinterpret_cast<void*>(1)};
    OM_uint32 minor = 0;
    EXPECT_EQ(qnat_generic_new_wrap_token_f(Mapper, &minor, s.ctx(), &in, &h, nullptr),
              QNAT_MAJ_NO_OUTPUT);
    EXPECT_EQ(minor, St(QNAT_ST_NO_OUTPUT));
    EXPECT_EQ(qnat_generic_new_wrap_token_f(Mapper, &minor, nullptr, &in, &h, &token), kFail);
    EXPECT_EQ(minor, St(QNAT_ST_BAD_INPUT));
    // A length without data, which must be refused before the message is copied into the token.
    qngss_buffer_desc bad{5, nullptr};
    EXPECT_EQ(qnat_generic_new_wrap_token_f(Mapper, &minor, s.ctx(), &bad, &h, &token), kFail);
    EXPECT_EQ(qnat_generic_new_wrap_token_f(Mapper, &minor, s.ctx(), &in, nullptr, &token), kFail);
}

}  // namespace
