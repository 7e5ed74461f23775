// Flat-buffer DER routines: sizes, encoders (always class PRIVATE, implicit
// tagging only, never past the buffer) and the offset-based decoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qngss/der_gsspder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The descriptor borrows the vector's storage, so the vector must outlive it and must not be
// resized while it is in use.
qngss_buffer_desc View(Bytes& bytes) {
    return {bytes.size(), bytes.data()};
}

TEST(DerFlat, Sizes) {
    struct IntCase {
        std::int64_t value;
        std::uint64_t size;
    };
    // These are content sizes in shortest two's complement form. 128 needs 00 80, because a lone
    // 80 would read as -128, and -129 needs FF 7F. 65535 takes a leading zero octet for the same
    // reason as 128.
    for (const IntCase& c :
         {IntCase{0, 1}, IntCase{127, 1}, IntCase{128, 2}, IntCase{-128, 1}, IntCase{-129, 2},
          IntCase{65535, 3}, IntCase{INT64_MAX, 8}, IntCase{INT64_MIN, 8}}) {
        std::uint64_t size = 0;
        ASSERT_EQ(gsspder2_GetLengthof_INTEGER(c.value, &size), QNGSS_MIN_SUCCESS);
        EXPECT_EQ(size, c.size) << c.value;
    }
    struct HeaderCase {
        OM_uint32 tag;
        std::uint64_t length;
        std::uint64_t size;
    };
    // Tags up to 30 fit in the first octet, and lengths up to 127 take one octet. Tag 200 needs
    // two further base-128 octets and length 256 is written 82 01 00, so that header has 3 + 3 = 6
    // octets.
    for (const HeaderCase& c :
         {HeaderCase{1, 5, 2}, HeaderCase{30, 127, 2}, HeaderCase{31, 5, 3}, HeaderCase{1, 128, 3},
          HeaderCase{200, 256, 6}, HeaderCase{1, 65536, 5}}) {
        std::uint64_t size = 0;
        ASSERT_EQ(gsspder2_GetLengthof_Header(c.tag, c.length, &size), QNGSS_MIN_SUCCESS);
        EXPECT_EQ(size, c.size) << c.tag << "/" << c.length;
    }
    std::uint64_t size = 0;
    ASSERT_EQ(gsspder2_CalculateEncodedSize_INTEGER(128, 1, GSSP_TAGGING_IMPLICIT, &size),
              QNGSS_MIN_SUCCESS);
    // Two header octets plus the contents 00 80.
    EXPECT_EQ(size, 4u);
    Bytes data(200, 0);
    qngss_buffer_desc buf = View(data);
    ASSERT_EQ(gsspder2_CalculateEncodedSize_OCTET(&buf, 2, GSSP_TAGGING_IMPLICIT, &size),
              QNGSS_MIN_SUCCESS);
    // A length of 200 is above 127 and is written 81 C8, so the total is 1 + 2 + 200 = 203.
    EXPECT_EQ(size, 203u);
    // Explicit tagging is refused already when sizing, before a caller could allocate for it.
    EXPECT_EQ(gsspder2_CalculateEncodedSize_INTEGER(1, 1, GSSP_TAGGING_EXPLICIT, &size),
              QNGSS_MIN_INVALID_ARGUMENT);
    EXPECT_EQ(gsspder2_CalculateEncodedSize_OCTET(&buf, 1, GSSP_TAGGING_EXPLICIT, &size),
              QNGSS_MIN_INVALID_ARGUMENT);
}

TEST(DerFlat, EncodesAndDecodesASequence) {
    Bytes message{'h', 'i'};
    qngss_buffer_desc msg = View(message);
    std::uint64_t intSize = 0;
    std::uint64_t octSize = 0;
    // Sizes are worked out from the inside out, because the sequence header must state the length
    // of its contents before they are written. Here that is 3 + 4 = 7, with a 2-octet header in
    // front.
    ASSERT_EQ(gsspder2_CalculateEncodedSize_INTEGER(5, 1, GSSP_TAGGING_IMPLICIT, &intSize),
              0x21000064u);
    ASSERT_EQ(gsspder2_CalculateEncodedSize_OCTET(&msg, 2, GSSP_TAGGING_IMPLICIT, &octSize),
              0x21000064u);
    std::uint64_t headerSize = 0;
    ASSERT_EQ(gsspder2_GetLengthof_Header(0, intSize + octSize, &headerSize), 0x21000064u);

    // The 0xEE fill makes any octet the encoders fail to write show up in the comparison below.
    Bytes out(headerSize + intSize + octSize, 0xEE);
    qngss_buffer_desc buf = View(out);
    // All three encoders share this offset. Each writes at it and moves it past its own output, so
    // the order of the calls is the order of the items.
    std::uint64_t offset = 0;
    // The class argument is checked but PRIVATE is always written.
    ASSERT_EQ(gsspder2_Encode_SEQUENCE(intSize + octSize, 0, GSSP_TAGGING_IMPLICIT,
                                       GSSP_ENC_UNIVERSAL, &offset, &buf),
              QNGSS_MIN_SUCCESS);
    ASSERT_EQ(gsspder2_Encode_INTEGER(5, 1, GSSP_TAGGING_IMPLICIT, GSSP_ENC_PRIVATE, &offset, &buf),
              QNGSS_MIN_SUCCESS);
    ASSERT_EQ(
        gsspder2_Encode_OCTET(&msg, 2, GSSP_TAGGING_IMPLICIT, GSSP_ENC_PRIVATE, &offset, &buf),
        QNGSS_MIN_SUCCESS);
    EXPECT_EQ(offset, out.size());
    // The first octet is E0, which is private, constructed, tag 0, although the call passed the
    // universal class.
    EXPECT_EQ(out, (Bytes{0xE0, 0x07, 0xC1, 0x01, 0x05, 0xC2, 0x02, 'h', 'i'}));

    // Decode it back: header, then walk the items with PeekNextTag.
    std::uint64_t pos = 0;
    std::uint64_t seqLength = 0;
    gssp_encoding_class_t cls{};
    int constructed = 0;
    OM_uint32 tag = 99;
    ASSERT_EQ(gsspder2_DecodeHeader(&buf, &pos, &seqLength, &cls, &constructed, &tag),
              QNGSS_MIN_SUCCESS);
    // Decoding the header moves the position to the first content octet and not past the contents,
    // so the walk can start from there.
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(seqLength, 7u);
    EXPECT_EQ(cls, GSSP_ENC_PRIVATE);
    EXPECT_EQ(constructed, 1);
    EXPECT_EQ(tag, 0u);

    std::uint64_t walk = pos;
    std::uint64_t covered = 0;
    int found = 0;
    std::vector<OM_uint32> tags;
    std::vector<std::uint64_t> starts;
    // Each pass steps walk over a whole element and adds its size to covered, which goes 0, 3, 7.
    // Once covered reaches seqLength the call still succeeds but reports found as 0, and that is
    // what ends the loop.
    for (;;) {
        // The start is saved before the call, since walk already points at the following element
        // afterwards. The decoders below need the position of the tag.
        const std::uint64_t start = walk;
        ASSERT_EQ(gsspder2_PeekNextTag(&buf, &walk, seqLength, &tag, &covered, &found),
                  QNGSS_MIN_SUCCESS);
        if (!found) {
            break;
        }
        tags.push_back(tag);
        starts.push_back(start);
    }
    EXPECT_EQ(tags, (std::vector<OM_uint32>{1, 2}));
    EXPECT_EQ(covered, seqLength);

    std::uint64_t at = starts[0];
    std::int64_t value = 0;
    ASSERT_EQ(gsspder2_Decode_INTEGER(&buf, 1, &at, &cls, &value), QNGSS_MIN_SUCCESS);
    EXPECT_EQ(value, 5);
    // The decoder leaves the offset on the next tag, so the same variable can go straight into the
    // OCTET STRING call.
    EXPECT_EQ(at, starts[1]);
    qngss_buffer_desc text{};
    ASSERT_EQ(gsspder2_Decode_OCTET(&buf, 2, &at, &cls, &text), QNGSS_MIN_SUCCESS);
    ASSERT_EQ(text.length, 2u);
    EXPECT_EQ(std::string(static_cast<char*>(text.value), 2), "hi");
    // The decoded contents are a separate allocation that the caller must free.
    std::free(text.value);
    EXPECT_EQ(at, out.size());
}

TEST(DerFlat, EncodersRefuseBadArgumentsWithoutWriting) {
    Bytes out(4, 0xEE);
    qngss_buffer_desc buf = View(out);
    Bytes big(10, 1);
    qngss_buffer_desc data = View(big);
    std::uint64_t offset = 0;
    EXPECT_EQ(gsspder2_Encode_INTEGER(5, 1, GSSP_TAGGING_EXPLICIT, GSSP_ENC_PRIVATE, &offset, &buf),
              QNGSS_MIN_INVALID_ARGUMENT);
    // The class occupies two bits of the tag octet, so 4 is the first value that cannot be
    // encoded.
    EXPECT_EQ(gsspder2_Encode_INTEGER(5, 1, GSSP_TAGGING_IMPLICIT,
                                      static_cast<gssp_encoding_class_t>(4), &offset, &buf),
              QNGSS_MIN_INVALID_ARGUMENT);
    // Too little room: refused rather than written past the end.
    EXPECT_EQ(
        gsspder2_Encode_OCTET(&data, 1, GSSP_TAGGING_IMPLICIT, GSSP_ENC_PRIVATE, &offset, &buf),
        QNGSS_MIN_INVALID_ARGUMENT);
    // One octet is left from here, while the integer 128 needs four: C1 02 00 80. The encoder must
    // find this out before writing the tag, or the 0xEE check below would fail.
    offset = 3;
    EXPECT_EQ(
        gsspder2_Encode_INTEGER(128, 1, GSSP_TAGGING_IMPLICIT, GSSP_ENC_PRIVATE, &offset, &buf),
        QNGSS_MIN_INVALID_ARGUMENT);
    // A refused call leaves the shared offset where it was, as well as the buffer.
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(out, Bytes(4, 0xEE));
    qngss_buffer_desc none{0, nullptr};
    offset = 0;
    EXPECT_EQ(gsspder2_GenerateHeader(1, 0, 1, GSSP_ENC_PRIVATE, &offset, &none),
              QNGSS_MIN_INVALID_ARGUMENT);
}

TEST(DerFlat, DecodersRejectMalformedInput) {
    // Both decoders run on the same input with separate expected results, because the integer
    // decoder adds checks on tag, form and content size to those of the header.
    struct Case {
        const char* name;
        Bytes input;
        std::uint64_t offset;
        OM_uint32 header;   // DecodeHeader result
        OM_uint32 integer;  // Decode_INTEGER with expected tag 1
    };
    const OM_uint32 kLen = GSSP_MIN_DER_BAD_LENGTH;
    const OM_uint32 kEnc = GSSP_MIN_DER_BAD_ENCODING;
    const OM_uint32 kOk = QNGSS_MIN_SUCCESS;
    // The middle rows have a valid header that cannot be an integer with tag 1. Nine content
    // octets are one more than a 64-bit value can hold. In the truncated high tag, DF 81 01 spells
    // tag 129 and then stops, and this counts as bad encoding rather than bad length.
    const Case cases[] = {
        {"at the end", {0xC1, 0x01, 0x05}, 3, kLen, kLen},
        {"past the end", {0xC1, 0x01, 0x05}, 9, kLen, kLen},
        {"one octet left", {0xC1, 0x01, 0x05}, 2, kLen, kLen},
        {"contents past the end", {0xC1, 0x05, 0x05}, 0, kLen, kLen},
        {"length octets past the end", {0xC1, 0x84, 0x01}, 0, kLen, kLen},
        {"high tag without length", {0xDF, 0x81, 0x01}, 0, kEnc, kEnc},
        {"wrong tag", {0xC2, 0x01, 0x05}, 0, kOk, kEnc},
        {"constructed item", {0xE1, 0x01, 0x05}, 0, kOk, kEnc},
        {"empty integer", {0xC1, 0x00}, 0, kOk, kEnc},
        {"nine octet integer", {0xC1, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, kOk, kEnc},
        {"valid", {0xC1, 0x02, 0x00, 0x80}, 0, kOk, kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const but View needs a mutable vector, hence the copy.
        Bytes input = c.input;
        qngss_buffer_desc buf = View(input);
        std::uint64_t offset = c.offset;
        std::uint64_t length = 0;
        gssp_encoding_class_t cls{};
        int constructed = 0;
        OM_uint32 tag = 0;
        EXPECT_EQ(gsspder2_DecodeHeader(&buf, &offset, &length, &cls, &constructed, &tag),
                  c.header);
        // The header call may have moved the offset, so it is reset for the integer decoder to
        // start from the same place.
        offset = c.offset;
        std::int64_t value = 0;
        EXPECT_EQ(gsspder2_Decode_INTEGER(&buf, 1, &offset, &cls, &value), c.integer);
        if (c.integer == kOk) {
            // The value is fixed at 128 because a single row decodes successfully. Another valid
            // row would need its own expected value.
            EXPECT_EQ(value, 128);
        }
    }

    // An empty OCTET STRING leaves the output untouched.
    Bytes empty{0xC2, 0x00};
    qngss_buffer_desc buf = View(empty);
    std::uint64_t offset = 0;
    gssp_encoding_class_t cls{};
    // The odd length 7 makes any write to the descriptor visible. The offset still moves past the
    // two header octets, so a walk can go on after an empty item.
    qngss_buffer_desc out{7, nullptr};
    EXPECT_EQ(gsspder2_Decode_OCTET(&buf, 2, &offset, &cls, &out), QNGSS_MIN_SUCCESS);
    EXPECT_EQ(out.length, 7u);
    EXPECT_EQ(offset, 2u);
}

TEST(DerFlat, PeekNextTagStaysInsideTheSequence) {
    struct Case {
        const char* name;
        Bytes input;
        std::uint64_t sequenceLength;
        std::uint64_t covered;
        OM_uint32 result;
        int found;
    };
    // The first row starts with everything covered, which is a normal end and not an error. The
    // fourth has all five octets of its element in the buffer, but the sequence ends after four,
    // so the sequence and not the buffer sets the limit. Two octets are enough when the length is
    // zero.
    const Case cases[] = {
        {"all covered", {0xC1, 0x01, 0x05}, 3, 3, QNGSS_MIN_SUCCESS, 0},
        {"one octet remains", {0xC1}, 1, 0, GSSP_MIN_DER_BAD_LENGTH, 0},
        {"two octets, non-zero length", {0xC1, 0x01}, 2, 0, GSSP_MIN_DER_BAD_LENGTH, 0},
        {"element longer than the sequence",
         {0xC1, 0x03, 1, 2, 3},
         4,
         0,
         GSSP_MIN_DER_BAD_LENGTH,
         0},
        {"two octets, zero length", {0xC1, 0x00}, 2, 0, QNGSS_MIN_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = c.input;
        qngss_buffer_desc buf = View(input);
        std::uint64_t offset = 0;
        std::uint64_t covered = c.covered;
        OM_uint32 tag = 0;
        int found = -1;
        EXPECT_EQ(gsspder2_PeekNextTag(&buf, &offset, c.sequenceLength, &tag, &covered, &found),
                  c.result);
        // found is compared only after success, so its value in the failing rows is not checked.
        if (c.result == QNGSS_MIN_SUCCESS) {
            EXPECT_EQ(found, c.found);
        }
    }
}

}  // namespace
