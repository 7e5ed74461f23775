// DER encoding tree: identifier, length and INTEGER octets, node rules,
// serialisation cache and the loader, including hostile input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qngss/der_gsspder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the octets into a vector and frees the library's malloc'd buffer, so callers hold nothing
// that needs releasing. It checks with EXPECT because gtest's ASSERT macros return without a value
// and fit only void functions.
Bytes Serialise(gssp_encoding_t node) {
    OM_uint32 minor = 0;
    // Zeroed first, so a failed call that leaves it alone gives an empty vector, which then fails
    // the caller's comparison.
    qngss_buffer_desc out{};
    EXPECT_EQ(gssp_get_encoding(&minor, node, &out), 0u);
    EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
    const auto* p = static_cast<const std::uint8_t*>(out.value);
    Bytes bytes(p, p + out.length);
    std::free(out.value);
    return bytes;
}

// Loads bytes; returns the root or nullptr, with the minor status.
gssp_encoding_t Load(const Bytes& in, OM_uint32* minor) {
    // The descriptor's pointer is not const, hence the cast. Callers pass temporaries and still
    // serialise the tree afterwards, so they rely on the tree not pointing into this buffer.
    qngss_buffer_desc buf{in.size(), const_cast<std::uint8_t*>(in.data())};
    gssp_encoding_t node = nullptr;
    if (gssp_load_encoding(minor, &buf, &node) != 0) {
        return nullptr;
    }
    return node;
}

// A failed ASSERT leaves only this helper, so the calling test carries on. Only roots may be
// passed: a child is refused and goes with its parent.
void Delete(gssp_encoding_t node) {
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_delete_encoding(&minor, node), 0u);
}

// Wraps contents in a header of the given identifier octet.
Bytes Wrap(std::uint8_t id, const Bytes& contents) {
    // One identifier octet limits this to tags up to 30. The length takes its shortest form, so
    // the result can be compared with what the serialiser writes.
    Bytes out{id};
    const std::size_t n = contents.size();
    if (n <= 127) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        Bytes len;
        // Takes the low octet first and inserts each next one in front, giving big-endian order.
        // For 256 it inserts 00, then 01, so with the prefix the length reads 82 01 00.
        for (std::size_t v = n; v != 0; v >>= 8) {
            len.insert(len.begin(), static_cast<std::uint8_t>(v));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

TEST(DerTree, IdentifierOctets) {
    struct Case {
        gssp_encoding_class_t cls;
        bool constructed;
        OM_uint32 tag;
        Bytes identifier;
    };
    // The class fills the top two bits, 0x20 marks constructed and the low five bits hold tags up
    // to 30: context-specific, constructed, 5 is 0x80 | 0x20 | 5 = 0xA5. From 31 on those five
    // bits are all set and base-128 digits follow, with 0x80 on every digit but the last: 200 = 1
    // * 128 + 72 gives 81 48.
    const Case cases[] = {
        {GSSP_ENC_UNIVERSAL, false, 2, {0x02}},
        {GSSP_ENC_UNIVERSAL, true, 16, {0x30}},
        {GSSP_ENC_PRIVATE, true, 0, {0xE0}},
        {GSSP_ENC_PRIVATE, false, 1, {0xC1}},
        {GSSP_ENC_CONTEXT_SPECIFIC, true, 5, {0xA5}},
        {GSSP_ENC_APPLICATION, false, 30, {0x5E}},
        {GSSP_ENC_UNIVERSAL, false, 31, {0x1F, 0x1F}},
        {GSSP_ENC_UNIVERSAL, false, 127, {0x1F, 0x7F}},
        {GSSP_ENC_UNIVERSAL, false, 128, {0x1F, 0x81, 0x00}},
        {GSSP_ENC_UNIVERSAL, false, 200, {0x1F, 0x81, 0x48}},
        {GSSP_ENC_UNIVERSAL, false, 16383, {0x1F, 0xFF, 0x7F}},
        {GSSP_ENC_PRIVATE, true, 16384, {0xFF, 0x81, 0x80, 0x00}},
        {GSSP_ENC_UNIVERSAL, false, 0xFFFFFFFFu, {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        OM_uint32 minor = 0;
        gssp_encoding_t node = nullptr;
        if (c.constructed) {
            ASSERT_EQ(gssp_create_constructed_encoding(&minor, c.cls, c.tag, &node), 0u);
        } else {
            // A null data buffer is allowed and means empty contents.
            ASSERT_EQ(gssp_create_primitive_encoding(&minor, c.cls, c.tag, nullptr, &node), 0u);
        }
        Bytes expected = c.identifier;
        expected.push_back(0x00);
        const Bytes encoded = Serialise(node);
        EXPECT_EQ(encoded, expected);
        Delete(node);

        gssp_encoding_t loaded = Load(encoded, &minor);
        ASSERT_NE(loaded, nullptr);
        gssp_encoding_class_t cls{};
        OM_uint32 tag = 0;
        int constructed = -1;
        ASSERT_EQ(gssp_get_encoding_identifier(&minor, loaded, &cls, &tag, &constructed), 0u);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(constructed != 0, c.constructed);
        Delete(loaded);
    }
}

TEST(DerTree, LengthOctets) {
    struct Case {
        std::size_t length;
        Bytes octets;
    };
    // The rows sit on both sides of each change of form: up to 127 the octet is the length itself,
    // 128 needs 0x81 and one octet, 256 needs 0x82 and two, 65536 needs 0x83 and three.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x80}},
        {255, {0x81, 0xFF}},
        {256, {0x82, 0x01, 0x00}},
        {65535, {0x82, 0xFF, 0xFF}},
        {65536, {0x83, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes data(c.length, 0xAB);
        qngss_buffer_desc buf{data.size(), data.data()};
        OM_uint32 minor = 0;
        gssp_encoding_t node = nullptr;
        ASSERT_EQ(gssp_create_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 4, &buf, &node), 0u);
        const Bytes encoded = Serialise(node);
        Bytes header{0x04};
        header.insert(header.end(), c.octets.begin(), c.octets.end());
        // Fatal, because the header comparison slices header.size() octets off the front and a
        // shorter encoding would put that iterator past the end.
        ASSERT_EQ(encoded.size(), header.size() + c.length);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + header.size()), header);
        Delete(node);

        gssp_encoding_t loaded = Load(encoded, &minor);
        ASSERT_NE(loaded, nullptr);
        qngss_buffer_desc back{};
        ASSERT_EQ(gssp_get_encoding_data(&minor, loaded, &back), 0u);
        EXPECT_EQ(back.length, c.length);
        std::free(back.value);
        Delete(loaded);
    }
}

TEST(DerTree, IntegerContentsRoundTrip) {
    struct Case {
        std::int64_t value;
        Bytes contents;
    };
    // Contents are two's complement in the fewest octets. 128 needs a leading 00 because 80 alone
    // reads as -128, and -129 needs FF 7F because one octet reaches only down to -128.
    const Case cases[] = {
        {0, {0x00}},
        {5, {0x05}},
        {127, {0x7F}},
        {128, {0x00, 0x80}},
        {256, {0x01, 0x00}},
        {-1, {0xFF}},
        {-128, {0x80}},
        {-129, {0xFF, 0x7F}},
        {INT64_MAX, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INT64_MIN, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        OM_uint32 minor = 0;
        gssp_encoding_t node = nullptr;
        ASSERT_EQ(gssp_create_integer_encoding(&minor, GSSP_ENC_UNIVERSAL, 2, c.value, &node), 0u);
        Bytes expected{0x02, static_cast<std::uint8_t>(c.contents.size())};
        expected.insert(expected.end(), c.contents.begin(), c.contents.end());
        const Bytes encoded = Serialise(node);
        EXPECT_EQ(encoded, expected);
        Delete(node);

        gssp_encoding_t loaded = Load(encoded, &minor);
        ASSERT_NE(loaded, nullptr);
        std::int64_t back = 0;
        ASSERT_EQ(gssp_get_encoding_data_as_int(&minor, loaded, &back), 0u);
        EXPECT_EQ(back, c.value);
        Delete(loaded);
    }
}

TEST(DerTree, IntegerDecodingOfReceivedContents) {
    struct Case {
        Bytes contents;
        bool ok;
        std::int64_t value;
    };
    // Reading is looser than writing: sign octets that add nothing are dropped before the size is
    // judged, so 00 00 01 still gives 1. In the row for 2^63 the leading 00 is needed to keep the
    // value positive, so nine octets remain.
    const Case cases[] = {
        {{0x00, 0x00, 0x01}, true, 1},     // redundant sign octets
        {{0xFF, 0xFF, 0x80}, true, -128},  // redundant sign octets, negative
        {{0x00, 0xFF}, true, 255},
        {{}, false, 0},                                 // empty
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0},        // nine significant octets
        {{0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}, false, 0},  // 2^63 does not fit
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, true, INT64_MIN},
    };
    for (const Case& c : cases) {
        OM_uint32 minor = 0;
        const Bytes encoded = Wrap(0x02, c.contents);
        gssp_encoding_t node = Load(encoded, &minor);
        // The loader accepts even empty or oversized INTEGER contents. It does not interpret them,
        // so the refusal has to come from gssp_get_encoding_data_as_int.
        ASSERT_NE(node, nullptr);
        std::int64_t value = 0;
        const OM_uint32 major = gssp_get_encoding_data_as_int(&minor, node, &value);
        if (c.ok) {
            EXPECT_EQ(major, 0u);
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(major, QNGSS_S_FAILURE);
            EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
        }
        Delete(node);
    }
}

TEST(DerTree, BooleanStoredAsFFAndReadStrictly) {
    OM_uint32 minor = 0;
    gssp_encoding_t node = nullptr;
    // A nonzero argument such as 7 is normalised to the one true octet FF instead of being stored
    // as it is.
    ASSERT_EQ(gssp_create_boolean_encoding(&minor, GSSP_ENC_UNIVERSAL, 1, 7, &node), 0u);
    EXPECT_EQ(Serialise(node), (Bytes{0x01, 0x01, 0xFF}));
    Delete(node);

    struct Case {
        Bytes encoded;
        bool ok;
        int value;
    };
    // Reading accepts exactly one octet, FF or 00. A 01 is refused even though it is nonzero, as
    // are two octets or none.
    const Case cases[] = {
        {{0x01, 0x01, 0xFF}, true, GSSP_BOOL_TRUE},
        {{0x01, 0x01, 0x00}, true, GSSP_BOOL_FALSE},
        {{0x01, 0x01, 0x01}, false, 0},
        {{0x01, 0x02, 0xFF, 0xFF}, false, 0},
        {{0x01, 0x00}, false, 0},
    };
    for (const Case& c : cases) {
        gssp_encoding_t loaded = Load(c.encoded, &minor);
        ASSERT_NE(loaded, nullptr);
        int value = -1;
        const OM_uint32 major = gssp_get_encoding_data_as_boolean(&minor, loaded, &value);
        EXPECT_EQ(major == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
        Delete(loaded);
    }
}

TEST(DerTree, BuildsTheTokenOfTheAsn1Layer) {
    OM_uint32 minor = 0;
    gssp_encoding_t root = nullptr;
    gssp_encoding_t item = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(&minor, GSSP_ENC_PRIVATE, 0, &root), 0u);
    ASSERT_EQ(gssp_create_integer_encoding(&minor, GSSP_ENC_PRIVATE, 1, 5, &item), 0u);
    // The child comes first, the parent second. From here root owns item, so deleting root is
    // enough.
    ASSERT_EQ(gssp_append_encoding(&minor, item, root), 0u);
    // E0 03 is the private constructed tag 0 with three octets inside, C1 01 05 the private
    // primitive tag 1 holding 5.
    EXPECT_EQ(Serialise(root), (Bytes{0xE0, 0x03, 0xC1, 0x01, 0x05}));
    Delete(root);
}

TEST(DerTree, SerialisedNodeIsFrozen) {
    OM_uint32 minor = 0;
    gssp_encoding_t root = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(&minor, GSSP_ENC_UNIVERSAL, 16, &root), 0u);
    const std::uint8_t octets[] = {1, 2, 3};
    qngss_buffer_desc data{sizeof octets, const_cast<std::uint8_t*>(octets)};
    ASSERT_EQ(gssp_append_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 4, &data, root), 0u);
    const Bytes first = Serialise(root);
    EXPECT_EQ(first, (Bytes{0x30, 0x05, 0x04, 0x03, 1, 2, 3}));
    EXPECT_EQ(Serialise(root), first);

    // Cleared so that the check after the refused append can tell an untouched minor from a
    // leftover.
    minor = 0;
    EXPECT_EQ(gssp_append_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 4, &data, root),
              QNGSS_S_FAILURE);
    EXPECT_EQ(minor, 0u);  // the combined append reports through the major only
    gssp_encoding_t extra = nullptr;
    ASSERT_EQ(gssp_create_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 5, nullptr, &extra), 0u);
    EXPECT_EQ(gssp_append_encoding(&minor, extra, root), QNGSS_S_FAILURE);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
    // The refused append left extra without a parent, so it still belongs to the test and has to
    // be deleted here.
    Delete(extra);
    EXPECT_EQ(Serialise(root), first);
    Delete(root);

    // An empty constructed node is frozen by serialising too: a child added
    // afterwards would not match the cached zero length.
    gssp_encoding_t empty = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(&minor, GSSP_ENC_UNIVERSAL, 16, &empty), 0u);
    EXPECT_EQ(Serialise(empty), (Bytes{0x30, 0x00}));
    EXPECT_EQ(gssp_append_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 4, &data, empty),
              QNGSS_S_FAILURE);
    Delete(empty);
}

TEST(DerTree, OwnershipAndArgumentChecks) {
    OM_uint32 minor = 0;
    gssp_encoding_t root = nullptr;
    gssp_encoding_t child = nullptr;
    gssp_encoding_t leaf = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(&minor, GSSP_ENC_UNIVERSAL, 16, &root), 0u);
    ASSERT_EQ(gssp_create_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 4, nullptr, &child), 0u);
    ASSERT_EQ(gssp_append_encoding(&minor, child, root), 0u);

    EXPECT_EQ(gssp_delete_encoding(&minor, child), QNGSS_S_FAILURE);  // owned by its parent
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
    EXPECT_EQ(gssp_append_encoding(&minor, child, root), QNGSS_S_FAILURE);  // already parented

    ASSERT_EQ(gssp_create_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 4, nullptr, &leaf), 0u);
    EXPECT_EQ(gssp_append_encoding(&minor, root, leaf), QNGSS_S_FAILURE);  // primitive target

    gssp_encoding_t out = nullptr;
    // The class has two bits in the identifier octet, so 4 is the first value that does not fit.
    EXPECT_EQ(
        gssp_create_constructed_encoding(&minor, static_cast<gssp_encoding_class_t>(4), 1, &out),
        QNGSS_S_FAILURE);
    EXPECT_EQ(gssp_create_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, 1, nullptr, nullptr),
              QNGSS_S_FAILURE);

    OM_uint32 count = 0;
    ASSERT_EQ(gssp_get_encoding_child_count(&minor, root, &count), 0u);
    // One child shows that the second, refused append of the same node did not link it twice.
    EXPECT_EQ(count, 1u);
    gssp_encoding_t got = nullptr;
    EXPECT_EQ(gssp_get_encoding_child(&minor, root, 0, &got), 0u);
    // The handle is the child itself, still owned by root, so it must not be deleted.
    EXPECT_EQ(got, child);
    EXPECT_EQ(gssp_get_encoding_child(&minor, root, 1, &got), QNGSS_S_FAILURE);
    EXPECT_EQ(gssp_get_encoding_identifier(&minor, root, nullptr, nullptr, nullptr), 0u);

    // Starts with values no correct answer holds, so the checks show that empty contents set both
    // fields.
    qngss_buffer_desc data{99, reinterpret_cast<void*>(1)};
    ASSERT_EQ(gssp_get_encoding_data(&minor, child, &data), 0u);
    EXPECT_EQ(data.length, 0u);
    EXPECT_EQ(data.value, nullptr);

    std::int64_t value = 0;
    EXPECT_EQ(gssp_get_encoding_data_as_int(&minor, root, &value), QNGSS_S_FAILURE);  // constructed

    OM_uint32 flags = 0;
    ASSERT_EQ(gssp_set_flags(&minor, child, 1), 0u);
    ASSERT_EQ(gssp_get_flags(&minor, child, &flags), 0u);
    EXPECT_EQ(flags, 1u);

    Delete(leaf);
    Delete(root);
    // Delete works with a minor of its own, so this is the value gssp_get_flags left.
    EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
}

TEST(DerTree, LoadCases) {
    struct Case {
        const char* name;
        Bytes input;
        bool ok;
    };
    // Several rows fail for one reason only. The tag digits 90 80 80 80 00 give 16 * 2^28 = 2^32,
    // one more than 32 bits hold. The nine length octets spell 1 and one octet follows, so the
    // count alone is refused. Eight FF octets would wrap if added to an offset, so a length has to
    // be compared with the octets left, not summed.
    const Case cases[] = {
        {"empty sequence", {0x30, 0x00}, true},
        {"length without contents", {0x04, 0x05}, false},
        {"trailing octets ignored", {0x04, 0x01, 0xAA, 0xFF, 0xFF}, true},
        {"one octet", {0x04}, false},
        {"high tag without length octet", {0x1F, 0x81}, false},
        {"high tag digits run out", {0x1F, 0x81, 0x81}, false},
        {"tag above 32 bits", {0x1F, 0x90, 0x80, 0x80, 0x80, 0x00, 0x00}, false},
        {"length octets run out", {0x04, 0x82, 0x01}, false},
        {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, false},
        {"nine length octets", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xAA}, false},
        {"eight length octets of a huge value",
         {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA},
         false},
        {"child longer than its parent", {0x30, 0x03, 0x04, 0x05, 0xAA}, false},
        {"child truncated inside parent", {0x30, 0x01, 0x04}, false},
        {"indefinite length stays inside", {0x30, 0x80, 0x00, 0x00}, true},
        {"nested", {0x30, 0x06, 0x30, 0x04, 0x02, 0x02, 0x00, 0x80}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OM_uint32 minor = 0;
        gssp_encoding_t node = Load(c.input, &minor);
        EXPECT_EQ(node != nullptr, c.ok);
        if (node != nullptr) {
            EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
            Delete(node);
        } else {
            EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
        }
    }

    OM_uint32 minor = 0;
    gssp_encoding_t seq = Load({0x30, 0x00}, &minor);
    ASSERT_NE(seq, nullptr);
    gssp_encoding_class_t cls{};
    OM_uint32 tag = 0;
    int constructed = 0;
    OM_uint32 count = 99;
    ASSERT_EQ(gssp_get_encoding_identifier(&minor, seq, &cls, &tag, &constructed), 0u);
    ASSERT_EQ(gssp_get_encoding_child_count(&minor, seq, &count), 0u);
    EXPECT_EQ(cls, GSSP_ENC_UNIVERSAL);
    EXPECT_EQ(tag, 16u);
    EXPECT_EQ(constructed, 1);
    EXPECT_EQ(count, 0u);
    Delete(seq);

    gssp_encoding_t node = nullptr;
    EXPECT_EQ(gssp_load_encoding(&minor, nullptr, &node), QNGSS_S_FAILURE);
}

TEST(DerTree, LoaderBoundsNesting) {
    // Wraps an empty leaf 05 00 in the given number of sequences, innermost first. Wrap copies the
    // token each time, which is affordable only at small depths.
    auto nested = [](std::size_t levels) {
        Bytes token{0x05, 0x00};
        for (std::size_t i = 0; i < levels; ++i) {
            token = Wrap(0x30, token);
        }
        return token;
    };
    OM_uint32 minor = 0;
    // Depth 0 is the root: GSSP_DER_MAX_DEPTH sequences around a leaf load.
    gssp_encoding_t ok = Load(nested(GSSP_DER_MAX_DEPTH), &minor);
    ASSERT_NE(ok, nullptr);
    const Bytes again = Serialise(ok);
    EXPECT_EQ(again, nested(GSSP_DER_MAX_DEPTH));
    Delete(ok);

    EXPECT_EQ(Load(nested(GSSP_DER_MAX_DEPTH + 1), &minor), nullptr);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);

    // Far deeper nesting with consistent lengths fails cleanly instead of
    // exhausting the stack. Built back to front to stay linear.
    Bytes reversed{0x00, 0x05};
    for (int i = 0; i < 100000; ++i) {
        // All octets so far are the contents of the next sequence out, so the current size is its
        // length.
        std::size_t n = reversed.size();
        if (n <= 127) {
            reversed.push_back(static_cast<std::uint8_t>(n));
        } else {
            std::uint8_t count = 0;
            // The vector is read backwards later, so the low length octet goes in first and the
            // count octet after the length. A size of 130 pushes 82, 81, 30 and reads as 30 81 82.
            for (; n != 0; n >>= 8, ++count) {
                reversed.push_back(static_cast<std::uint8_t>(n));
            }
            reversed.push_back(static_cast<std::uint8_t>(0x80 | count));
        }
        reversed.push_back(0x30);
    }
    const Bytes deep(reversed.rbegin(), reversed.rend());
    // With every length right, only the depth limit can refuse this input.
    EXPECT_EQ(Load(deep, &minor), nullptr);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
}

TEST(DerTree, LoadsManySiblings) {
    Bytes contents;
    // Leaves side by side do not add depth, so the nesting limit must not count them. The 40000
    // content octets also give a two-octet length, 82 9C 40.
    for (int i = 0; i < 20000; ++i) {
        contents.insert(contents.end(), {0x05, 0x00});
    }
    OM_uint32 minor = 0;
    gssp_encoding_t root = Load(Wrap(0x30, contents), &minor);
    ASSERT_NE(root, nullptr);
    OM_uint32 count = 0;
    ASSERT_EQ(gssp_get_encoding_child_count(&minor, root, &count), 0u);
    EXPECT_EQ(count, 20000u);
    EXPECT_EQ(Serialise(root), Wrap(0x30, contents));
    Delete(root);
}

}  // namespace
