// The mechanism trailer of an initiator's first token, and the 16-byte
// key-exchange token header with its sequence check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qngss/qn2_token_hdr.h"
#include "qngss_fake_mechs.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The OID entry comes first: tag 06, length 0D and 13 octets. Six fixed octets follow: a count of
// QOP entries (00), a four-octet length with the high octet first, and a closing 01. The length
// covers the whole trailer, itself included: 2 + 13 + 6 = 21 = 0x15.
const Bytes kQn2Trailer = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87,
                           0x74, 0x01, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x15, 0x01};

// The storage comes from malloc because the tests pass the token through gssp_add_trailer and then
// release it with std::free. An empty input still allocates one octet, since malloc(0) may return
// null.
qngss_buffer_desc malloc_buffer(const Bytes& b) {
    void* p = std::malloc(b.size() ? b.size() : 1);
    std::memcpy(p, b.data(), b.size());
    return {b.size(), p};
}

Bytes bytes_of(const qngss_buffer_desc& b) {
    const auto* p = static_cast<const unsigned char*>(b.value);
    return Bytes(p, p + b.length);
}

TEST(Trailer, Qn2TrailerAddValidateRemove) {
    qngss_test::FakeMechs mechs;
    OM_uint32 minor = 0;
    qngss_buffer_desc token = malloc_buffer({0xAA, 0xBB, 0xCC});
    // The last argument is the mechanism's index, the same number that gssp_remove_trailer hands
    // back below.
    ASSERT_EQ(gssp_add_trailer(&minor, &token, 0), 0u);
    Bytes expected = {0xAA, 0xBB, 0xCC};
    expected.insert(expected.end(), kQn2Trailer.begin(), kQn2Trailer.end());
    EXPECT_EQ(bytes_of(token), expected);
    EXPECT_EQ(gssp_validate_trailer(&minor, &token), 0u);

    int index = -1;
    OM_uint32 version = 0;
    // The set starts as a non-null dummy, so the null check below proves that the call cleared it
    // when the trailer held no QOP entries.
    qngss_OID_set qops = reinterpret_cast<qngss_OID_set>(0x1);
    ASSERT_EQ(gssp_remove_trailer(&minor, &token, &index, &qops, &version), 0u);
    EXPECT_EQ(token.length, 3u);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(qops, nullptr);
    qngss_OID oid = nullptr;
    // With the trailer gone the token names no mechanism itself, and the lookup gives the OID of
    // mechanism 0.
    ASSERT_EQ(gssp_initmsg_to_oid(&minor, &token, &oid), 0u);
    EXPECT_EQ(oid, mechs.oid(0));
    std::free(token.value);
}

// The QOP OIDs of the local mechanism are written into the trailer and compared again on removal.
// The test first removes a trailer with an equal set, then changes the local set between adding
// and removing.
TEST(Trailer, QopOidEntryAndMatchingSet) {
    qngss_test::FakeMechs mechs;
    OM_uint32 minor = 0;
    Bytes qopOctets = {0x2A, 0x03};
    qngss_OID_desc qop{2, qopOctets.data()};
    gssp_create_empty_oid_set(&minor, &mechs.mech(1).pQopOidSet);
    gssp_add_oid_set_member(&minor, &qop, &mechs.mech(1).pQopOidSet);

    qngss_buffer_desc token = malloc_buffer({0x01});
    ASSERT_EQ(gssp_add_trailer(&minor, &token, 1), 0u);
    const Bytes b = bytes_of(token);
    // 06 09 <9 octets> 46 02 2A 03 | 01 00 00 00 13 01
    ASSERT_EQ(b.size(), 1u + 11 + 4 + 6);
    // Octet 0 is the token and octets 1 to 11 are the OID entry, so the QOP entry starts at 12
    // with its own tag, 0x46.
    EXPECT_EQ(b[12], 0x46);
    // The count is now 1 and the length is 11 + 4 + 6 = 21, again 0x15.
    EXPECT_EQ(Bytes(b.end() - 6, b.end()), (Bytes{0x01, 0, 0, 0, 0x15, 0x01}));
    EXPECT_EQ(gssp_validate_trailer(&minor, &token), 0u);
    qngss_OID_set got = nullptr;
    // Index and version are optional outputs. The returned set belongs to the caller, who releases
    // it below.
    ASSERT_EQ(gssp_remove_trailer(&minor, &token, nullptr, &got, nullptr), 0u);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->count, 1u);
    gssp_release_oid_set(&minor, &got);
    std::free(token.value);

    // A different local QOP OID refuses the token.
    token = malloc_buffer({0x01});
    gssp_add_trailer(&minor, &token, 1);
    // The token carries 2A 03 while the local set now holds 2A 04, so the sets no longer match.
    static_cast<unsigned char*>(mechs.mech(1).pQopOidSet->elements[0].elements)[1] = 0x04;
    EXPECT_EQ(gssp_remove_trailer(&minor, &token, nullptr, nullptr, nullptr), 0x000E0000u);
    EXPECT_EQ(minor, 0xE1000083u);
    std::free(token.value);
}

// Each case spoils one field of a good trailer or gives a buffer too small to hold one. Validation
// and removal must both refuse it.
TEST(Trailer, DefectiveTrailers) {
    qngss_test::FakeMechs mechs;
    // The two octets put in front stand for the token, so in the result the OID tag is at index 2
    // and its length at index 3.
    auto with_trailer = [](Bytes t) {
        Bytes b = {0x10, 0x20};
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    Bytes good = with_trailer(kQn2Trailer);
    struct Case {
        const char* what;
        Bytes buf;
    } cases[] = {
        {"last octet not 1",
         [&] {
             Bytes b = good;
             b.back() = 2;
             return b;
         }()},
        {"count 2",
         [&] {
             Bytes b = good;
             // The count is the sixth octet from the end. It now promises two QOP entries, but the
             // trailer has none.
             b[b.size() - 6] = 2;
             return b;
         }()},
        {"high length octets",
         [&] {
             Bytes b = good;
             // The length reads 0x01000015 instead of 0x15, so a reader looking only at the lowest
             // octet would miss the damage.
             b[b.size() - 5] = 1;
             return b;
         }()},
        {"length past buffer",
         [&] {
             Bytes b = good;
             // The trailer claims 64 octets in a buffer of 23.
             b[b.size() - 2] = 0x40;
             return b;
         }()},
        {"no 06 tag",
         [&] {
             Bytes b = good;
             b[2] = 0x07;
             return b;
         }()},
        {"OID longer than trailer",
         [&] {
             Bytes b = good;
             // The OID claims 48 octets although the whole trailer has 21.
             b[3] = 0x30;
             return b;
         }()},
        {"shorter than fixed part", {0x00, 0x00, 0x01}},
        {"length below entry", {0x00, 0x00, 0x00, 0x00, 0x03, 0x01}},
    };
    for (const Case& c : cases) {
        qngss_buffer_desc buf{c.buf.size(), const_cast<unsigned char*>(c.buf.data())};
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_validate_trailer(&minor, &buf), 0x00090000u) << c.what;
        EXPECT_EQ(minor, 0xE10000C6u) << c.what;
        EXPECT_NE(gssp_remove_trailer(&minor, &buf, nullptr, nullptr, nullptr), 0u) << c.what;
        // A failed removal must leave the length as it was, so the caller still holds the complete
        // token.
        EXPECT_EQ(buf.length, c.buf.size()) << c.what;
    }
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_validate_trailer(&minor, nullptr), 0x01000000u);
    EXPECT_EQ(minor, 0xE10000DAu);

    // A well-formed trailer of an unknown mechanism validates but is not removed.
    Bytes unknown = good;
    unknown[unknown.size() - 7] = 0x0A;  // last OID octet
    qngss_buffer_desc buf{unknown.size(), unknown.data()};
    EXPECT_EQ(gssp_validate_trailer(&minor, &buf), 0u);
    EXPECT_EQ(gssp_remove_trailer(&minor, &buf, nullptr, nullptr, nullptr), 0x00010000u);
    EXPECT_EQ(minor, 0xE1000082u);

    qngss_buffer_desc token = malloc_buffer({1});
    EXPECT_EQ(gssp_add_trailer(&minor, &token, 5), 0x00010000u);
    EXPECT_EQ(minor, 0xE10000D9u);
    std::free(token.value);
}

// All 16 octets are taken raw, so the tests compare the wire form and not what the readers make of
// it.
Bytes header_bytes(const Qn2TokenHdr& h) {
    return Bytes(reinterpret_cast<const unsigned char*>(h.DoNotUse),
                 reinterpret_cast<const unsigned char*>(h.DoNotUse) + 16);
}

TEST(TokenHeader, BuiltBytes) {
    // The expected octets show two forms. The context form has the length in octets 4 to 7,
    // capabilities in 8 to 11 and flags in 12; it drops QOP and sequence number. The per-message
    // form has flags in octet 2 together with 0x80, QOP in octet 3 and the sequence number in 8 to
    // 15. Numbers are stored high octet first: 300 becomes 00 00 01 2C.
    struct Case {
        uint32_t version, type, byteVar, side, caps;
        unsigned char flags;
        uint32_t qop, length;
        uint64_t seq;
        Bytes bytes;
    } cases[] = {
        {3,
         7,
         0,
         1,
         0x01,
         0x04,
         2,
         0,
         5,
         {0x03, 0x07, 0x84, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}},
        {1,
         1,
         1,
         0,
         0x15,
         0x10,
         0,
         300,
         0,
         {0x01, 0x01, 0x01, 0x00, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x15, 0x10, 0, 0, 0}},
        {1,
         1,
         2,
         0,
         0x15,
         0x10,
         0,
         300,
         0,
         {0x01, 0x01, 0x02, 0x00, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x00, 0x10, 0, 0, 0}},
        // Old-form per-message tokens: capabilities 0xFF give the context form.
        {1,
         3,
         1,
         1,
         0xFF,
         0x04,
         3,
         16,
         9,
         {0x01, 0x03, 0x01, 0x01, 0, 0, 0, 0x10, 0, 0, 0, 0, 0x04, 0, 0, 0}},
        // Type 8 without the sequencing capability stays in the context form.
        {3,
         8,
         1,
         0,
         0x04,
         0x00,
         1,
         4,
         7,
         {0x03, 0x08, 0x01, 0x00, 0, 0, 0, 0x04, 0, 0, 0, 0, 0x00, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Qn2TokenHdr h;
        // Filling with 0xEE first makes any octet the builder leaves unwritten show up in the
        // comparison.
        std::memset(&h, 0xEE, sizeof h);
        QN2_INT_BuildTokenHdr(c.version, c.type, c.byteVar, c.side, c.caps, c.flags, c.qop,
                              c.length, c.seq, &h);
        EXPECT_EQ(header_bytes(h), c.bytes) << "type " << c.type;
    }
}

// Result 0 accepts a header and 3 refuses it. The refused rows vary version, type, octet 2, side
// and capabilities; for example, a capability of 0x15 passes with type 1, while 1 is refused with
// type 3. The length is not judged, as the row with four 0xFF octets shows.
TEST(TokenHeader, AcceptanceAndReaders) {
    struct Case {
        Bytes bytes;
        int result;
    } cases[] = {
        {{1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
        {{3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{3, 7, 0x84, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0},
        {{2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
        {{1, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
        {{1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
        {{1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
        {{1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 3},
        {{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0, 0, 0}, 0},
        {{1, 5, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        Qn2TokenHdr h;
        std::memset(&h, 0, sizeof h);
        EXPECT_EQ(QN2_INT_ExtractHeader_f(c.bytes.data(), &h), c.result)
            << int(c.bytes[0]) << "/" << int(c.bytes[1]);
        // A refused header must not be copied out even in part, so h keeps the zeros from memset.
        EXPECT_EQ(header_bytes(h), c.result == 0 ? c.bytes : Bytes(16, 0));
    }
    Qn2TokenHdr h;
    EXPECT_EQ(QN2_INT_ExtractHeader_f(nullptr, &h), 3);

    QN2_INT_BuildTokenHdr(1, 1, 1, 0, 0x15, 0x10, 0, 300, 0, &h);
    const unsigned char word[4] = {0, 0, 0, 0x15};
    uint32_t raw = 0;
    // Copying the octets gives the expected word on either kind of host: 0x15 on big-endian,
    // 0x15000000 on little-endian.
    std::memcpy(&raw, word, 4);
    EXPECT_EQ(QN2_INT_GetCapabilities(&h), raw);  // as stored, not converted
    // In the context form the QOP reader returns the same stored word as the capabilities reader.
    EXPECT_EQ(QN2_INT_GetQOP(&h), raw);
    EXPECT_EQ(QN2_INT_GetMsgLength(&h), 300u);
    EXPECT_EQ(QN2_INT_GetFlags(&h), 0x10);
    EXPECT_EQ(QN2_INT_GetByteVar(&h), 1);
    QN2_INT_SetMsgLength(0x01020304, &h);
    EXPECT_EQ(header_bytes(h)[4], 0x01);
    EXPECT_EQ(header_bytes(h)[7], 0x04);

    // Capability 0x01 puts type 8 into the per-message form, so the readers now take QOP and flags
    // from other octets than before. Every octet of the sequence number differs, so a swapped
    // order would show.
    QN2_INT_BuildTokenHdr(3, 8, 0, 0, 0x01, 0x04, 3, 0, 0x0102030405060708ull, &h);
    EXPECT_EQ(QN2_INT_GetSequenceNumber(&h), 0x0102030405060708ull);
    EXPECT_EQ(QN2_INT_GetQOP(&h), 3u);
    EXPECT_EQ(QN2_INT_GetFlags(&h), 0x04);
    EXPECT_EQ(QN2_INT_GetMsgType(&h), 8);
    EXPECT_EQ(QN2_INT_GetVersion(&h), 3);
}

// The bits are the GSS-API supplementary ones: 2 duplicate, 4 old, 8 out of sequence, 16 gap. With
// 10 expected, 9 is the token just before and gives 2, 7 gives 4 + 8 = 12, and 12 gives 16. Replay
// detection controls 2 and 4, and sequence detection controls 8 and 16, so 7 with replay alone
// gives only 4.
TEST(TokenHeader, SequenceCheck) {
    struct Case {
        uint64_t expected, received;
        uint32_t replay, ooo;
        OM_uint32 bits;
    } cases[] = {
        {10, 10, 1, 1, 0}, {10, 9, 1, 1, 2},  {10, 7, 1, 1, 12}, {10, 12, 1, 1, 16},
        {10, 7, 1, 0, 4},  {10, 12, 1, 0, 0}, {10, 9, 0, 1, 0},  {10, 3, 0, 0, 0},
        {1, 0, 1, 1, 2},   {0, 0, 1, 1, 0},   {0, 5, 0, 1, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QN2_INT_CheckTokenSequence(c.expected, c.received, c.replay, c.ooo), c.bits)
            << c.expected << " " << c.received << " " << c.replay << c.ooo;
    }
}

}  // namespace
