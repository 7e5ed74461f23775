// Feeds arbitrary octets to the DER tree loader and the flat-buffer
// decoders: they must fail cleanly or produce a tree that serialises and
// walks without leaving the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qngss/der_gsspder.h"

namespace {

// Visits a node, then its children depth first. The integer, boolean and raw-data getters are
// called on each visited node whatever its type, and one that refuses is simply passed over.
void Walk(gssp_encoding_t node, unsigned depth) {
    OM_uint32 minor = 0;
    OM_uint32 count = 0;
    // The root has depth 0, so a call at GSSP_DER_MAX_DEPTH + 2 returns before the node is
    // touched, which bounds the recursion.
    if (depth > GSSP_DER_MAX_DEPTH + 1 ||
        gssp_get_encoding_child_count(&minor, node, &count) != 0) {
        return;
    }
    std::int64_t value = 0;
    int flag = 0;
    gssp_get_encoding_data_as_int(&minor, node, &value);
    gssp_get_encoding_data_as_boolean(&minor, node, &flag);
    qngss_buffer_desc data{};
    if (gssp_get_encoding_data(&minor, node, &data) == 0) {
        std::free(data.value);
    }
    for (OM_uint32 i = 0; i < count; ++i) {
        gssp_encoding_t child = nullptr;
        if (gssp_get_encoding_child(&minor, node, i, &child) == 0) {
            Walk(child, depth + 1);
        }
    }
}

// Reads the outer header, then steps through the elements after it straight from the buffer,
// without building a tree.
void FlatWalk(const qngss_buffer_desc& buf) {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    gssp_encoding_class_t cls{};
    int constructed = 0;
    OM_uint32 tag = 0;
    if (gsspder2_DecodeHeader(&buf, &offset, &length, &cls, &constructed, &tag) !=
        QNGSS_MIN_SUCCESS) {
        return;
    }
    std::uint64_t walk = offset;
    std::uint64_t covered = 0;
    // The cap ends the loop even if peeks keep succeeding without moving walk on.
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t start = walk;
        int found = 0;
        if (gsspder2_PeekNextTag(&buf, &walk, length, &tag, &covered, &found) !=
                QNGSS_MIN_SUCCESS ||
            !found) {
            break;
        }
        // The peek is handed walk to update, so both decoders start from the saved position, each
        // with at set afresh, and are given the tag just peeked.
        std::uint64_t at = start;
        std::int64_t value = 0;
        gsspder2_Decode_INTEGER(&buf, tag, &at, &cls, &value);
        at = start;
        qngss_buffer_desc out{};
        if (gsspder2_Decode_OCTET(&buf, tag, &at, &cls, &out) == QNGSS_MIN_SUCCESS) {
            std::free(out.value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qngss_buffer_desc buf{size, const_cast<std::uint8_t*>(data)};
    OM_uint32 minor = 0;
    gssp_encoding_t root = nullptr;
    if (gssp_load_encoding(&minor, &buf, &root) == 0) {
        Walk(root, 0);
        qngss_buffer_desc out{};
        if (gssp_get_encoding(&minor, root, &out) == 0) {
            if (out.length > size) {
                std::abort();  // a serialised tree never outgrows its input
            }
            std::free(out.value);
        }
        // Walk and the serialiser both use the tree, so the root is deleted only after them.
        gssp_delete_encoding(&minor, root);
    }
    // Runs even when the tree loader refused the input.
    FlatWalk(buf);
    return 0;
}
