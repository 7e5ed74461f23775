// The DER wrap token at sizes that need the long length forms, and the
// decoder that hands the pieces out as views into the received token.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qnat/qnat.h"
#include "qngss/qn2_token_hdr.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The major status both decoders must give for every refused token; the cases in the last test
// differ only in the minor.
constexpr OM_uint32 kFail = QNAT_MAJ_FAILURE;

// Borrows the vector's storage, so the vector must outlive the descriptor and keep its size. An
// empty vector becomes a null value with length 0, which is how the tests pass a MAC or tag that
// is left out.
qngss_buffer_desc Buf(const Bytes& b) {
    return {b.size(), b.empty() ? nullptr : const_cast<unsigned char*>(b.data())};
}

// For buffers the library allocated: copies the bytes, frees them and clears the descriptor, so a
// second call yields an empty result instead of a double free. Never use it on a view, whose
// pointer lies inside someone else's storage.
Bytes Take(qngss_buffer_desc& b) {
    const auto* p = static_cast<const unsigned char*>(b.value);
    Bytes out(p, p + b.length);
    std::free(b.value);
    b.value = nullptr;
    b.length = 0;
    return out;
}

// Copies without freeing, because a view's bytes belong to the token it was cut from.
Bytes Span(const qngss_buffer_desc& b) {
    const auto* p = static_cast<const unsigned char*>(b.value);
    return Bytes(p, p + b.length);
}

// Repeatable filler, so a failure comes back the same on every run. Seed 1 starts 0, 16, 32: for i
// = 2, (262 + 1) >> 3 is 32.
Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>((i * 131u + seed) >> 3);
    }
    return b;
}

// Identifier plus definite length, written out by hand.
Bytes Tlv(unsigned char id, std::size_t length) {
    Bytes out{id};
    // Zero is handled here as a single 00 octet, so the loop below always yields at least one
    // digit.
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return out;
    }
    Bytes digits;
    // Takes the low octet each round and puts it in front, giving big-endian digits without
    // leading zeros. 300 gives 2C, then 01 2C, so the whole length reads 82 01 2C.
    for (std::size_t v = length; v != 0; v >>= 8) {
        digits.insert(digits.begin(), static_cast<unsigned char>(v));
    }
    out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

// The two vectors must be different objects, since inserting a vector's own range into itself is
// undefined.
void Append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// version 3, type 7, flags 0, QOP 0, length 1, sequence 9: one octet each.
Bytes HeaderElement() {
    Bytes fields;
    const unsigned char values[6] = {3, 7, 0, 0, 1, 9};
    for (unsigned char i = 0; i < 6; ++i) {
        // Each field is three octets, for instance C5 01 09 for the sequence, so the six come to
        // 18 and the whole element to 20.
        Append(fields, {static_cast<unsigned char>(0xC0 | i), 0x01, values[i]});
    }
    Bytes out = Tlv(0xE1, fields.size());
    Append(out, fields);
    return out;
}

// The packed form of the header that HeaderElement spells out. The two must change together,
// because the first test compares the encoder's output for this one with the other's bytes.
Qn2TokenHdr Header() {
    Qn2TokenHdr h{};
    QN2_INT_BuildTokenHdr(3, 7, 0, 0, 0x01, 0x00, 0, 0, 9, &h);
    QN2_INT_SetMsgLength(1, &h);
    return h;
}

TEST(QnatWrapToken, LongFormLengthsAtEverySize) {
    const Qn2TokenHdr h = Header();
    // Part sizes around each change of the length form (1, 2, 3 octets),
    // with MAC and tag present or left out.
    for (std::size_t n : {0u, 100u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
        for (bool withMac : {false, true}) {
            const Bytes part = Pattern(n, 1);
            const Bytes mac = withMac ? Pattern(32, 2) : Bytes{};
            const Bytes tag = Pattern(16, 3);
            // An empty part still gets its element, C0 00, while an empty MAC gets none at all.
            Bytes body = Tlv(0xC0, part.size());
            Append(body, part);
            Append(body, HeaderElement());
            if (withMac) {
                Append(body, Tlv(0xC2, mac.size()));
                Append(body, mac);
            }
            Append(body, Tlv(0xC3, tag.size()));
            Append(body, tag);
            // The outer length changes form earlier than the part's. With n = 100 and no MAC the
            // body is 2 + 100 + 20 + 2 + 16 = 140 octets, already the long form 81 8C.
            Bytes want = Tlv(0xE0, body.size());
            Append(want, body);

            qngss_buffer_desc p = Buf(part), m = Buf(mac), t = Buf(tag), token{};
            OM_uint32 minor = 1;
            ASSERT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, &p, &h, &m, &t, &token), 0u) << n;
            EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
            const Bytes got = Take(token);
            ASSERT_EQ(got.size(), want.size()) << n;
            EXPECT_TRUE(got == want) << "size " << n << " mac " << withMac;
        }
    }
}

TEST(QnatWrapToken, ViewsPointIntoTheTokenAndMatchTheCopies) {
    const Qn2TokenHdr h = Header();
    // 70000 needs three length octets, so the views start behind long-form lengths.
    const Bytes part = Pattern(70000, 4);
    const Bytes mac = Pattern(48, 5);
    for (bool withTag : {false, true}) {
        const Bytes tag = withTag ? Pattern(16, 6) : Bytes{};
        qngss_buffer_desc p = Buf(part), m = Buf(mac), t = Buf(tag), enc{};
        OM_uint32 minor = 0;
        ASSERT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, &p, &h, &m, &t, &enc), 0u);
        // The views made below point into this vector, so it has to stay alive and unchanged until
        // the last check.
        const Bytes token = Take(enc);
        qngss_buffer_desc in = Buf(token);

        qngss_buffer_desc cp{}, cm{}, ct{};
        Qn2TokenHdr copied{};
        ASSERT_EQ(Qnat_ASN1_DecodeWrapToken(&minor, &cp, &copied, &cm, &ct, &in), 0u);
        qngss_buffer_desc vp{}, vm{}, vt{};
        Qn2TokenHdr viewed{};
        minor = 1;
        ASSERT_EQ(Qnat_ASN1_ViewWrapToken(&minor, &vp, &viewed, &vm, &vt, &in), 0u);
        EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);

        EXPECT_EQ(0, std::memcmp(viewed.DoNotUse, copied.DoNotUse, 16));
        // Comparing with the original as well catches an error that both decoders share.
        EXPECT_EQ(0, std::memcmp(viewed.DoNotUse, h.DoNotUse, 16));
        EXPECT_TRUE(Span(vp) == part);
        EXPECT_TRUE(Span(vm) == mac);
        EXPECT_TRUE(Take(cp) == part);
        EXPECT_TRUE(Take(cm) == mac);
        const auto* begin = token.data();
        const auto* end = token.data() + token.size();
        for (const qngss_buffer_desc* piece : {&vp, &vm}) {
            const auto* at = static_cast<const unsigned char*>(piece->value);
            // The end may equal the token's end, which is one past the last octet.
            EXPECT_TRUE(at >= begin && at + piece->length <= end);
        }
        if (withTag) {
            EXPECT_TRUE(Span(vt) == tag);
            EXPECT_TRUE(Take(ct) == tag);
        } else {
            // An absent tag comes back as null with length 0 from the view; the copy is null too,
            // so there is nothing to free.
            EXPECT_EQ(vt.value, nullptr);
            EXPECT_EQ(vt.length, 0u);
            EXPECT_EQ(ct.value, nullptr);
        }
    }
}

TEST(QnatWrapToken, ViewRefusesWhatTheDecoderRefuses) {
    const Qn2TokenHdr h = Header();
    const Bytes part = Pattern(300, 7);
    qngss_buffer_desc p = Buf(part), none{}, enc{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Qnat_ASN1_EncodeWrapToken(&minor, &p, &h, &none, &none, &enc), 0u);
    const Bytes token = Take(enc);
    // Hand-built tokens from the message part, the header and whatever else.
    Bytes partElement = Tlv(0xC0, part.size());
    Append(partElement, part);
    Bytes extra = Tlv(0xC9, 60'000);
    extra.resize(extra.size() + 60'000, 0x42);
    // Computes the outer length from the elements given, so the envelope is consistent and a
    // refusal comes from the elements inside.
    const auto wrapped = [](std::initializer_list<Bytes> elements) {
        Bytes content;
        for (const Bytes& e : elements) {
            Append(content, e);
        }
        Bytes out = Tlv(0xE0, content.size());
        Append(out, content);
        return out;
    };
    {
        // The hand-built form itself is sound.
        const Bytes plain = wrapped({partElement, HeaderElement()});
        qngss_buffer_desc in = Buf(plain), vp{}, vm{}, vt{};
        Qn2TokenHdr back{};
        // Without this check, a mistake in the hand-built bytes could make the cases below fail
        // for the wrong reason and still pass the test.
        ASSERT_EQ(Qnat_ASN1_ViewWrapToken(&minor, &vp, &back, &vm, &vt, &in), 0u);
        EXPECT_EQ(Span(vp), part);
    }
    Bytes headerWithExtra = HeaderElement();
    // Raises the header's length from 18 to 21 to cover the added field; it still fits the short
    // form's single octet.
    headerWithExtra[1] = static_cast<unsigned char>(headerWithExtra[1] + 3);
    Append(headerWithExtra, {0xC6, 0x01, 0x05});
    struct Case {
        const char* name;
        Bytes token;
        OM_uint32 minor;
    } cases[] = {
        {"truncated", Bytes(token.begin(), token.end() - 1), QNAT_MIN_ASN1_BAD_TOKEN},
        {"part-only", Bytes(token.begin(), token.begin() + 4 + 4 + 300), QNAT_MIN_ASN1_BAD_TOKEN},
        {"not-private",
         [&] {
             Bytes b = token;
             // Clears the two class bits of 0xE0, turning private into universal, and leaves the
             // constructed bit set.
             b[0] = 0x20;
             return b;
         }(),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"empty", {}, QNAT_MIN_ASN1_BAD_ARGUMENT},
        // Nothing a sender writes follows the token's one element.
        {"a byte left over",
         [&] {
             // The outer length is left as it was, so the extra octet lies outside the element.
             Bytes b = token;
             b.push_back(0);
             return b;
         }(),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"60,000 bytes left over",
         [&] {
             Bytes b = token;
             b.resize(b.size() + 60'000, 0x41);
             return b;
         }(),
         QNAT_MIN_ASN1_BAD_TOKEN},
        // Elements no sender writes, outside what the MAC covers.
        {"an unknown element of 60,000 bytes first", wrapped({extra, partElement, HeaderElement()}),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"an unknown element of 60,000 bytes last", wrapped({partElement, HeaderElement(), extra}),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"an empty unknown element", wrapped({partElement, {0xC4, 0x00}, HeaderElement()}),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"a seventh header field", wrapped({partElement, headerWithExtra}),
         QNAT_MIN_ASN1_BAD_TOKEN},
        {"a second token after it",
         [&] {
             Bytes b = token;
             Append(b, token);
             return b;
         }(),
         QNAT_MIN_ASN1_BAD_TOKEN},
    };
    for (const Case& c : cases) {
        // The empty case arrives as a null value with length 0, which is why it expects the
        // bad-argument minor.
        qngss_buffer_desc in = Buf(c.token);
        qngss_buffer_desc vp{}, vm{}, vt{};
        Qn2TokenHdr back{};
        EXPECT_EQ(Qnat_ASN1_ViewWrapToken(&minor, &vp, &back, &vm, &vt, &in), kFail) << c.name;
        EXPECT_EQ(minor, c.minor) << c.name;
        // A refusal must not leave a part view behind for the caller to use.
        EXPECT_EQ(vp.value, nullptr) << c.name;
        qngss_buffer_desc cp{}, cm{}, ct{};
        EXPECT_EQ(Qnat_ASN1_DecodeWrapToken(&minor, &cp, &back, &cm, &ct, &in), kFail) << c.name;
        EXPECT_EQ(minor, c.minor) << c.name;
    }
}

}  // namespace
