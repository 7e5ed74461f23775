// ASN.1 encode/decode handles: token shapes under implicit and explicit
// tagging, the sequence stack rules and the decoder's lookups and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qngss/asn1_gsspasn.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Short name for the success code that nearly every call below is compared with.
constexpr OM_uint32 kOk = QNGSS_MIN_SUCCESS;

// Finishes the token and copies it into a vector before freeing the buffer, which the library
// allocated and the caller owns. A successful close also sets the handle to null. The checks are
// not fatal, so after a failed close the returned bytes may be empty and the caller's comparison
// fails as well.
Bytes Close(gsspasn_encoding_t* handle) {
    qngss_buffer_desc out{};
    EXPECT_EQ(gsspasn_close_encode_handle(handle, &out), kOk);
    EXPECT_EQ(*handle, nullptr);
    const auto* p = static_cast<const std::uint8_t*>(out.value);
    Bytes bytes(p, p + out.length);
    std::free(out.value);
    return bytes;
}

// Decode handle that closes itself.
struct Decoder {
    gsspasn_decoding_t root = nullptr;
    // Keeps the status of the open call, so a test can expect a failure as well as a success.
    OM_uint32 open;
    // The bytes are moved into the object before the buffer is pointed at them. They stay in place
    // as long as the decoder does, so the handle may refer to them whether or not it copies.
    explicit Decoder(Bytes bytes) : data(std::move(bytes)) {
        qngss_buffer_desc buf{data.size(), data.data()};
        open = gsspasn_open_decode_handle(&root, &buf);
    }
    // A failed open leaves root null, and closing a null handle is itself an error, so only a
    // handle that was opened is closed. The body runs before the members are destroyed, so data is
    // still valid at this point.
    ~Decoder() {
        if (root != nullptr) {
            EXPECT_EQ(gsspasn_close_decode_handle(&root), kOk);
        }
    }
    Bytes data;
};

TEST(Asn1Handles, ImplicitTokenBytes) {
    gsspasn_encoding_t h = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&h), kOk);
    const std::int32_t five = 5;
    ASSERT_EQ(gsspasn_start_encode_sequence(h, 0), kOk);
    ASSERT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT32, &five), kOk);
    ASSERT_EQ(gsspasn_stop_encode_sequence(h, 0), kOk);
    const Bytes token = Close(&h);
    // E0 is private class, constructed, tag 0, followed by length 3. C1 is private class,
    // primitive, tag 1, with one content byte, 5. Under implicit tagging the INTEGER tag itself
    // does not appear.
    EXPECT_EQ(token, (Bytes{0xE0, 0x03, 0xC1, 0x01, 0x05}));

    Decoder d(token);
    ASSERT_EQ(d.open, kOk);
    // Preset to the opposite value, so a call that wrote nothing would be noticed.
    gssp_tagging_t tagging = GSSP_TAGGING_EXPLICIT;
    ASSERT_EQ(gsspasn_get_decode_tagging(d.root, &tagging), kOk);
    EXPECT_EQ(tagging, GSSP_TAGGING_IMPLICIT);
    gsspasn_decoding_t top = nullptr;
    OM_uint32 count = 0;
    // The top sequence is the root handle itself, not a new one, so it needs no close of its own.
    // The count is the number of elements directly inside it.
    ASSERT_EQ(gsspasn_get_top_decode_sequence(d.root, 0, &top, &count), kOk);
    EXPECT_EQ(top, d.root);
    EXPECT_EQ(count, 1u);
    std::int32_t value = 0;
    ASSERT_EQ(gsspasn_get_decode_item(top, 1, GSSPASN_QNGSS_TYPE_INT32, &value), kOk);
    EXPECT_EQ(value, 5);
    // Only the tag that the root carries, 0, is accepted here.
    EXPECT_EQ(gsspasn_get_top_decode_sequence(d.root, 3, &top, &count), GSSPASN_MIN_TAG_NOT_FOUND);
}

TEST(Asn1Handles, ExplicitTokenBytes) {
    gsspasn_encoding_t h = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&h), kOk);
    // Chosen while the token is still empty, before the first sequence is started.
    ASSERT_EQ(gsspasn_set_encode_tagging(h, GSSP_TAGGING_EXPLICIT), kOk);
    const std::int32_t five = 5;
    ASSERT_EQ(gsspasn_start_encode_sequence(h, 0), kOk);
    ASSERT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT32, &five), kOk);
    ASSERT_EQ(gsspasn_stop_encode_sequence(h, 0), kOk);
    const Bytes token = Close(&h);
    // Read from the inside: 02 01 05 is the INTEGER, E1 03 wraps it as tag 1, 30 05 is the
    // universal SEQUENCE around that, and E0 07 is the outer tag 0. Each level adds two bytes, so
    // the contents grow from 3 to 5 to 7.
    EXPECT_EQ(token, (Bytes{0xE0, 0x07, 0x30, 0x05, 0xE1, 0x03, 0x02, 0x01, 0x05}));

    Decoder d(token);
    ASSERT_EQ(d.open, kOk);
    gssp_tagging_t tagging = GSSP_TAGGING_IMPLICIT;
    ASSERT_EQ(gsspasn_get_decode_tagging(d.root, &tagging), kOk);
    EXPECT_EQ(tagging, GSSP_TAGGING_EXPLICIT);
    std::int32_t value = 0;
    // The lookup by tag goes straight from the root, so the extra 30 layer does not show to the
    // caller.
    ASSERT_EQ(gsspasn_get_decode_item(d.root, 1, GSSPASN_QNGSS_TYPE_INT32, &value), kOk);
    EXPECT_EQ(value, 5);
    // A text is not an INTEGER: the explicit form says so.
    char* text = nullptr;
    EXPECT_EQ(gsspasn_get_decode_item(d.root, 1, GSSPASN_QNGSS_TYPE_STR, &text),
              GSSPASN_MIN_BAD_DECODE_TYPE);
    // The type is both input and output. The request for a string fails, and the variable then
    // names what the token holds: INT64, the type to which an INTEGER maps. The 0 in the call is a
    // position, not a tag.
    gsspasn_qngss_type_t type = GSSPASN_QNGSS_TYPE_STR;
    EXPECT_EQ(gsspasn_decode_as_item(d.root, 0, &type, &text), GSSPASN_MIN_BAD_DECODE_TYPE);
    EXPECT_EQ(type, GSSPASN_QNGSS_TYPE_INT64);
}

// Every value type survives a round trip in both tagging modes, nested.
TEST(Asn1Handles, AllTypesRoundTrip) {
    for (gssp_tagging_t tagging : {GSSP_TAGGING_IMPLICIT, GSSP_TAGGING_EXPLICIT}) {
        SCOPED_TRACE(tagging);
        // The values probe the edges: a negative that needs two bytes, 70000, which does not fit
        // 16 bits, the lowest 64-bit number, and octets with 0x00 and 0xFF, where treating the
        // data as text or as a signed number would show.
        const std::int16_t i16 = -300;
        const std::int32_t i32 = 70000;
        const std::int64_t i64 = INT64_MIN;
        std::uint8_t octets[] = {0x00, 0xFF, 0x10};
        const qngss_buffer_desc buffer{sizeof octets, octets};
        // The OID is given as its encoded content bytes, without tag and length.
        std::uint8_t oidBytes[] = {0x2A, 0x86, 0x48};
        const qngss_OID_desc oid{sizeof oidBytes, oidBytes};
        const char* text = "quendral";
        const std::int8_t byte = -2;
        const std::int8_t enumerated = 3;

        gsspasn_encoding_t h = nullptr;
        ASSERT_EQ(gsspasn_open_encode_handle(&h), kOk);
        ASSERT_EQ(gsspasn_set_encode_tagging(h, tagging), kOk);
        ASSERT_EQ(gsspasn_start_encode_sequence(h, 0), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT16, &i16), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 2, GSSPASN_QNGSS_TYPE_INT32, &i32), kOk);
        // The nested sequence is opened between items 2 and 6, which puts it at index 2 of the
        // root. The lookups by position further down rely on this.
        ASSERT_EQ(gsspasn_start_encode_sequence(h, 9), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 3, GSSPASN_QNGSS_TYPE_INT64, &i64), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 4, GSSPASN_QNGSS_TYPE_BUFFER, &buffer), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 5, GSSPASN_QNGSS_TYPE_OID, &oid), kOk);
        // The stop call names the tag of the sequence it ends, and this must be the innermost open
        // one.
        ASSERT_EQ(gsspasn_stop_encode_sequence(h, 9), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 6, GSSPASN_QNGSS_TYPE_STR, text), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 7, GSSPASN_QNGSS_TYPE_BYTE, &byte), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 8, GSSPASN_QNGSS_TYPE_ENUM, &enumerated), kOk);
        ASSERT_EQ(gsspasn_stop_encode_sequence(h, 0), kOk);
        Decoder d(Close(&h));
        ASSERT_EQ(d.open, kOk);

        std::int16_t r16 = 0;
        std::int32_t r32 = 0;
        std::int8_t rbyte = 0;
        std::int8_t renum = 0;
        // Text, buffer and OID results are allocated by the decoder and freed by the caller. The
        // numeric results are written in place.
        char* rtext = nullptr;
        EXPECT_EQ(gsspasn_get_decode_item(d.root, 1, GSSPASN_QNGSS_TYPE_INT16, &r16), kOk);
        EXPECT_EQ(gsspasn_get_decode_item(d.root, 2, GSSPASN_QNGSS_TYPE_INT32, &r32), kOk);
        EXPECT_EQ(gsspasn_get_decode_item(d.root, 6, GSSPASN_QNGSS_TYPE_STR, &rtext), kOk);
        EXPECT_EQ(gsspasn_get_decode_item(d.root, 7, GSSPASN_QNGSS_TYPE_BYTE, &rbyte), kOk);
        EXPECT_EQ(gsspasn_get_decode_item(d.root, 8, GSSPASN_QNGSS_TYPE_ENUM, &renum), kOk);
        EXPECT_EQ(r16, i16);
        EXPECT_EQ(r32, i32);
        ASSERT_NE(rtext, nullptr);
        EXPECT_STREQ(rtext, text);
        std::free(rtext);
        EXPECT_EQ(rbyte, byte);
        EXPECT_EQ(renum, enumerated);

        // A handle borrowed from the root: it is not closed here and goes when the decoder closes
        // the root.
        gsspasn_decoding_t inner = nullptr;
        OM_uint32 count = 0;
        ASSERT_EQ(gsspasn_get_decode_sequence(d.root, 9, &inner, &count), kOk);
        EXPECT_EQ(count, 3u);
        std::int64_t r64 = 0;
        qngss_buffer_desc rbuf{};
        qngss_OID_desc roid{};
        EXPECT_EQ(gsspasn_get_decode_item(inner, 3, GSSPASN_QNGSS_TYPE_INT64, &r64), kOk);
        EXPECT_EQ(gsspasn_get_decode_item(inner, 4, GSSPASN_QNGSS_TYPE_BUFFER, &rbuf), kOk);
        EXPECT_EQ(gsspasn_get_decode_item(inner, 5, GSSPASN_QNGSS_TYPE_OID, &roid), kOk);
        EXPECT_EQ(r64, i64);
        // The length check is fatal, so memcmp cannot read past a shorter result.
        ASSERT_EQ(rbuf.length, sizeof octets);
        EXPECT_EQ(std::memcmp(rbuf.value, octets, sizeof octets), 0);
        ASSERT_EQ(roid.length, sizeof oidBytes);
        EXPECT_EQ(std::memcmp(roid.elements, oidBytes, sizeof oidBytes), 0);
        std::free(rbuf.value);
        std::free(roid.elements);

        // A sequence is not an item and an item is not a sequence.
        EXPECT_EQ(gsspasn_get_decode_item(d.root, 9, GSSPASN_QNGSS_TYPE_INT32, &r32),
                  GSSPASN_MIN_NOT_ITEM);
        qngss_buffer_desc asItem{};
        gsspasn_qngss_type_t type = GSSPASN_QNGSS_TYPE_BUFFER;
        // Index 2 is the nested sequence, so it cannot be read as an item. Index 0 in the next
        // call is the INT16, which cannot be opened as a sequence.
        EXPECT_EQ(gsspasn_decode_as_item(d.root, 2, &type, &asItem), GSSPASN_MIN_NOT_ITEM);
        EXPECT_EQ(gsspasn_decode_as_sequence(d.root, 0, &inner, &count), GSSPASN_MIN_NOT_SEQUENCE);
        EXPECT_EQ(gsspasn_get_decode_item(d.root, 19, GSSPASN_QNGSS_TYPE_INT32, &r32),
                  GSSPASN_MIN_TAG_NOT_FOUND);

        // Identification by index: 0 INT16, 2 the nested sequence.
        gsspasn_encoding_type_t utype{};
        OM_uint32 tag = 0;
        // Index -1 means the handle's own element rather than a child, here the root with tag 0.
        ASSERT_EQ(gsspasn_get_decode_tag(d.root, -1, &utype, &tag), kOk);
        EXPECT_EQ(utype, GSSPASN_TYPE_SEQUENCE);
        EXPECT_EQ(tag, 0u);
        ASSERT_EQ(gsspasn_get_decode_tag(d.root, 2, &utype, &tag), kOk);
        EXPECT_EQ(utype, GSSPASN_TYPE_SEQUENCE);
        EXPECT_EQ(tag, 9u);
        ASSERT_EQ(gsspasn_get_decode_tag(d.root, 0, &utype, &tag), kOk);
        // Only the explicit form carries the universal tag. An implicit item has lost its type, so
        // it is reported as an OCTET STRING whatever was put in.
        EXPECT_EQ(utype, tagging == GSSP_TAGGING_EXPLICIT ? GSSPASN_TYPE_INTEGER
                                                          : GSSPASN_TYPE_OCTET_STRING);
        EXPECT_EQ(tag, 1u);
        EXPECT_EQ(gsspasn_get_decode_tag(d.root, 99, &utype, &tag), GSSPASN_MIN_TAG_NOT_FOUND);
    }
}

TEST(Asn1Handles, SequenceStackRules) {
    gsspasn_encoding_t h = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&h), kOk);
    const std::int32_t one = 1;
    // An item needs an open sequence to go into, and a new handle has none.
    EXPECT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT32, &one),
              GSSPASN_MIN_NO_SEQUENCE);
    EXPECT_EQ(gsspasn_stop_encode_sequence(h, 0), GSSPASN_MIN_NO_SEQUENCE);
    qngss_buffer_desc out{};
    // A failed close leaves the handle alive: it is not set to null and goes on to take the
    // sequences below.
    EXPECT_EQ(gsspasn_close_encode_handle(&h, &out), GSSPASN_MIN_TAG_MISMATCH);  // none started
    ASSERT_NE(h, nullptr);

    // Ten sequences may be open at once. Tags 0 to 9 fill the stack and the eleventh start is
    // refused.
    for (OM_uint32 tag = 0; tag < 10; ++tag) {
        ASSERT_EQ(gsspasn_start_encode_sequence(h, tag), kOk) << tag;
    }
    EXPECT_EQ(gsspasn_start_encode_sequence(h, 10), GSSPASN_MIN_STACK_FULL);
    EXPECT_EQ(gsspasn_close_encode_handle(&h, &out), GSSPASN_MIN_TAG_MISMATCH);  // still open
    ASSERT_NE(h, nullptr);
    // The innermost open sequence is 9, so a stop for 3 does not match and closes nothing. The
    // item put next lands in sequence 9.
    EXPECT_EQ(gsspasn_stop_encode_sequence(h, 3), GSSPASN_MIN_TAG_MISMATCH);
    EXPECT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT32, &one), kOk);  // still open
    // Sequences must be closed in the reverse order of opening, 9 first and 0 last.
    for (int tag = 9; tag >= 0; --tag) {
        ASSERT_EQ(gsspasn_stop_encode_sequence(h, static_cast<OM_uint32>(tag)), kOk) << tag;
    }
    EXPECT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT32, &one),
              GSSPASN_MIN_NO_SEQUENCE);
    // Once the outermost sequence is closed the token is complete. A second one is refused,
    // although on a new handle starting with an empty stack is the normal first step.
    EXPECT_EQ(gsspasn_start_encode_sequence(h, 1), GSSPASN_MIN_NO_SEQUENCE);
    const Bytes token = Close(&h);
    // Ten sequences take two bytes each for tag and length, and the INT32 of value 1 takes three,
    // 23 in all. The longest content is 21 bytes, so each length fits one byte.
    EXPECT_EQ(token.size(), 2u * 10 + 3);

    // Argument checks.
    ASSERT_EQ(gsspasn_open_encode_handle(&h), kOk);
    ASSERT_EQ(gsspasn_start_encode_sequence(h, 0), kOk);
    // UNKNOWN and MAX mark the ends of the type list and are not types that can be encoded.
    EXPECT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_UNKNOWN, &one),
              QNGSS_MIN_INVALID_ARGUMENT);
    EXPECT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_MAX, &one),
              QNGSS_MIN_INVALID_ARGUMENT);
    EXPECT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT32, nullptr),
              QNGSS_MIN_INVALID_ARGUMENT);
    // An ASN.1 class is two bits wide, 0 to 3, so 4 is the first value out of range.
    EXPECT_EQ(gsspasn_set_encode_class(h, static_cast<gssp_encoding_class_t>(4)),
              QNGSS_MIN_INVALID_ARGUMENT);
    // Closing without output frees a handle in any state.
    EXPECT_EQ(gsspasn_close_encode_handle(&h, nullptr), kOk);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(gsspasn_open_encode_handle(nullptr), QNGSS_MIN_INVALID_ARGUMENT);
}

TEST(Asn1Handles, RepeatedSequencesAndItems) {
    gsspasn_encoding_t h = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&h), kOk);
    const std::int32_t values[] = {10, 20};
    ASSERT_EQ(gsspasn_start_encode_sequence(h, 0), kOk);
    // Both sequences get the same tag, 4, and differ only in the item they hold.
    for (const std::int32_t& v : values) {
        ASSERT_EQ(gsspasn_start_encode_sequence(h, 4), kOk);
        ASSERT_EQ(gsspasn_put_encode_item(h, 1, GSSPASN_QNGSS_TYPE_INT32, &v), kOk);
        ASSERT_EQ(gsspasn_stop_encode_sequence(h, 4), kOk);
    }
    ASSERT_EQ(gsspasn_put_encode_item(h, 2, GSSPASN_QNGSS_TYPE_INT32, &values[1]), kOk);
    ASSERT_EQ(gsspasn_stop_encode_sequence(h, 0), kOk);
    Decoder d(Close(&h));
    ASSERT_EQ(d.open, kOk);

    // Fetching a sequence marks it as used, so asking for the same tag again moves on to the next
    // one, in the order written: 10 first, then 20.
    for (const std::int32_t& v : values) {
        gsspasn_decoding_t seq = nullptr;
        OM_uint32 count = 0;
        ASSERT_EQ(gsspasn_get_decode_sequence(d.root, 4, &seq, &count), kOk);
        EXPECT_EQ(count, 1u);
        std::int32_t got = 0;
        ASSERT_EQ(gsspasn_get_decode_item(seq, 1, GSSPASN_QNGSS_TYPE_INT32, &got), kOk);
        EXPECT_EQ(got, v);
        // A borrowed handle cannot be closed on its own.
        EXPECT_EQ(gsspasn_close_decode_handle(&seq), QNGSS_MIN_INVALID_ARGUMENT);
    }
    gsspasn_decoding_t seq = nullptr;
    OM_uint32 count = 0;
    // Both sequences with tag 4 have been handed out, so a third request finds none.
    EXPECT_EQ(gsspasn_get_decode_sequence(d.root, 4, &seq, &count), GSSPASN_MIN_TAG_NOT_FOUND);
    // Items are not marked: the same one comes back each time.
    for (int i = 0; i < 2; ++i) {
        std::int32_t got = 0;
        ASSERT_EQ(gsspasn_get_decode_item(d.root, 2, GSSPASN_QNGSS_TYPE_INT32, &got), kOk);
        EXPECT_EQ(got, 20);
    }
}

// Malformed input can be refused at two points. Damage to the outer element fails the open call,
// while damage inside an item can pass it and is reported only when that item is read.
TEST(Asn1Handles, ReceivedTokenFailures) {
    struct Case {
        const char* name;
        Bytes token;
        OM_uint32 open;
    };
    // C0 lacks the constructed bit, so it cannot hold elements. A0 is constructed but of the
    // context class instead of private. The truncated token announces 5 content bytes and brings
    // one. E0 00 is a valid sequence with nothing in it.
    const Case opens[] = {
        {"primitive root", {0xC0, 0x01, 0x05}, GSSPASN_MIN_NOT_SEQUENCE},
        {"tag 0 root not private", {0xA0, 0x00}, GSSPASN_MIN_BAD_CLASS},
        {"truncated", {0xE0, 0x05, 0xC1}, QNGSS_MIN_INVALID_ARGUMENT},
        {"empty sequence", {0xE0, 0x00}, kOk},
    };
    for (const Case& c : opens) {
        SCOPED_TRACE(c.name);
        Decoder d(c.token);
        EXPECT_EQ(d.open, c.open);
        // The root is set exactly when the open call succeeds, which the Decoder destructor relies
        // on.
        EXPECT_EQ(d.root != nullptr, c.open == kOk);
    }

    {
        // Opening an empty sequence is fine, and a lookup in it reports that the tag was not
        // found, like any other miss.
        Decoder empty({0xE0, 0x00});
        gsspasn_decoding_t seq = nullptr;
        OM_uint32 count = 0;
        EXPECT_EQ(gsspasn_get_decode_sequence(empty.root, 1, &seq, &count),
                  GSSPASN_MIN_TAG_NOT_FOUND);
    }
    {
        // Nine significant INTEGER octets do not fit any integer type.
        Decoder wide({0xE0, 0x0B, 0xC1, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        ASSERT_EQ(wide.open, kOk);
        std::int64_t value = 0;
        // The item is well formed, so the open call accepted it. Only the conversion fails,
        // because nine bytes exceed the eight of an INT64.
        EXPECT_EQ(gsspasn_get_decode_item(wide.root, 1, GSSPASN_QNGSS_TYPE_INT64, &value),
                  QNGSS_MIN_INVALID_ARGUMENT);
        // Implicit items convert to any requested type.
        qngss_buffer_desc raw{};
        // The failed conversion did not use up the item, and the same nine bytes can still be
        // fetched raw.
        ASSERT_EQ(gsspasn_get_decode_item(wide.root, 1, GSSPASN_QNGSS_TYPE_BUFFER, &raw), kOk);
        EXPECT_EQ(raw.length, 9u);
        std::free(raw.value);
    }
    {
        // Explicit-looking token whose item wrapper holds nothing.
        Decoder hollow({0xE0, 0x04, 0x30, 0x02, 0xE1, 0x00});
        ASSERT_EQ(hollow.open, kOk);
        std::int32_t value = 0;
        // E1 00 is a wrapper with no universal element inside, so there is nothing to check the
        // type against. The tag query below fails in the same way.
        EXPECT_EQ(gsspasn_get_decode_item(hollow.root, 1, GSSPASN_QNGSS_TYPE_INT32, &value),
                  GSSPASN_MIN_BAD_CLASS);
        gsspasn_encoding_type_t type{};
        OM_uint32 tag = 0;
        EXPECT_EQ(gsspasn_get_decode_tag(hollow.root, 0, &type, &tag), GSSPASN_MIN_BAD_CLASS);
    }
    {
        // Explicit item whose universal element is constructed.
        Decoder nested({0xE0, 0x06, 0x30, 0x04, 0xE1, 0x02, 0x22, 0x00});
        ASSERT_EQ(nested.open, kOk);
        std::int32_t value = 0;
        // 22 is the INTEGER tag 02 with the constructed bit 20 set. An item has to be primitive,
        // so it is refused as not being one.
        EXPECT_EQ(gsspasn_get_decode_item(nested.root, 1, GSSPASN_QNGSS_TYPE_INT32, &value),
                  GSSPASN_MIN_NOT_ITEM);
    }
    gsspasn_decoding_t none = nullptr;
    EXPECT_EQ(gsspasn_open_decode_handle(&none, nullptr), QNGSS_MIN_INVALID_ARGUMENT);
    // The failed open left the handle null, and closing null is an error here, not a silent
    // success.
    EXPECT_EQ(gsspasn_close_decode_handle(&none), QNGSS_MIN_INVALID_ARGUMENT);
}

// Converting there and back does not restore the type: INT16, INT32 and INT64 all become INTEGER,
// and INTEGER comes back as INT64.
TEST(Asn1Handles, TypeConversions) {
    // The tags are ASN.1 universal numbers: 2 INTEGER, 4 OCTET STRING, 6 OID, 12 UTF8String, 22
    // IA5String, 10 ENUMERATED and 16 SEQUENCE. Both string kinds map to the one text type, and
    // the last two have no counterpart.
    struct ToQngss {
        OM_uint32 tag;
        gsspasn_qngss_type_t type;
    };
    for (const ToQngss& c :
         {ToQngss{2, GSSPASN_QNGSS_TYPE_INT64}, ToQngss{4, GSSPASN_QNGSS_TYPE_BUFFER},
          ToQngss{6, GSSPASN_QNGSS_TYPE_OID}, ToQngss{12, GSSPASN_QNGSS_TYPE_STR},
          ToQngss{22, GSSPASN_QNGSS_TYPE_STR}, ToQngss{10, GSSPASN_QNGSS_TYPE_UNKNOWN},
          ToQngss{16, GSSPASN_QNGSS_TYPE_UNKNOWN}}) {
        // Starts at a value that no case expects, so an output left unwritten fails the
        // comparison.
        gsspasn_qngss_type_t type = GSSPASN_QNGSS_TYPE_MAX;
        // A tag without a counterpart is not a failure: the call returns success and gives
        // UNKNOWN, so callers have to look at the type as well.
        ASSERT_EQ(gsspasn_convert_to_qngss_type(c.tag, &type), kOk);
        EXPECT_EQ(type, c.type) << c.tag;
    }
    // BYTE and ENUM can be encoded as items, as the round trip shows, yet they have no ASN.1 type
    // in this mapping and give UNKNOWN.
    struct ToAsn {
        gsspasn_qngss_type_t type;
        gsspasn_encoding_type_t tag;
    };
    for (const ToAsn& c : {ToAsn{GSSPASN_QNGSS_TYPE_INT16, GSSPASN_TYPE_INTEGER},
                           ToAsn{GSSPASN_QNGSS_TYPE_INT32, GSSPASN_TYPE_INTEGER},
                           ToAsn{GSSPASN_QNGSS_TYPE_INT64, GSSPASN_TYPE_INTEGER},
                           ToAsn{GSSPASN_QNGSS_TYPE_BUFFER, GSSPASN_TYPE_OCTET_STRING},
                           ToAsn{GSSPASN_QNGSS_TYPE_OID, GSSPASN_TYPE_OID},
                           ToAsn{GSSPASN_QNGSS_TYPE_STR, GSSPASN_TYPE_UTF8String},
                           ToAsn{GSSPASN_QNGSS_TYPE_BYTE, GSSPASN_TYPE_UNKNOWN},
                           ToAsn{GSSPASN_QNGSS_TYPE_ENUM, GSSPASN_TYPE_UNKNOWN},
                           ToAsn{GSSPASN_QNGSS_TYPE_MAX, GSSPASN_TYPE_UNKNOWN}}) {
        // SEQUENCE is not expected by any case, so it serves as the marker for an unwritten
        // output.
        gsspasn_encoding_type_t tag = GSSPASN_TYPE_SEQUENCE;
        ASSERT_EQ(gsspasn_convert_to_asn_type(c.type, &tag), kOk);
        EXPECT_EQ(tag, c.tag) << c.type;
    }
}

}  // namespace
