// Feeds arbitrary octets to the ASN.1 decode handles and asks for sequences
// and items of every type by tag number and by index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qngss/asn1_gsspasn.h"

namespace {

// Asks for one item by tag and type and releases what a successful call handed over. The union
// lets one variable receive whichever result shape the type calls for.
void ReadItem(gsspasn_decoding_t seq, OM_uint32 tag, gsspasn_qngss_type_t type) {
    union {
        std::int64_t i64;
        qngss_buffer_desc buffer;
        qngss_OID_desc oid;
        char* text;
    } value{};
    if (gsspasn_get_decode_item(seq, tag, type, &value) != QNGSS_MIN_SUCCESS) {
        return;
    }
    // The member read here has to match the type asked for, because the members share storage.
    // Types outside these three have nothing to free.
    if (type == GSSPASN_QNGSS_TYPE_BUFFER) {
        std::free(value.buffer.value);
    } else if (type == GSSPASN_QNGSS_TYPE_OID) {
        std::free(value.oid.elements);
    } else if (type == GSSPASN_QNGSS_TYPE_STR) {
        std::free(value.text);
    }
}

// Probes one sequence twice, by tag and then by index. Only sequences found by tag are descended
// into; depths 0 to 12 are visited, which bounds the recursion on deeply nested input.
void Visit(gsspasn_decoding_t seq, OM_uint32 count, int depth) {
    if (depth > 12) {
        return;
    }
    for (OM_uint32 tag = 0; tag < 6; ++tag) {
        for (int t = GSSPASN_QNGSS_TYPE_INT16; t <= GSSPASN_QNGSS_TYPE_ENUM; ++t) {
            ReadItem(seq, tag, static_cast<gsspasn_qngss_type_t>(t));
        }
        gsspasn_decoding_t child = nullptr;
        OM_uint32 childCount = 0;
        // The loop ends only when the call stops succeeding. Child handles are not closed here;
        // the entry point closes the root alone, after the walk.
        while (gsspasn_get_decode_sequence(seq, tag, &child, &childCount) == QNGSS_MIN_SUCCESS) {
            Visit(child, childCount, depth + 1);
        }
    }
    // Starts at -1, the index the entry point uses on the root, and stops after 63: a count of 0
    // still gives one turn, a count of 100 gives 65.
    for (int i = -1; i < static_cast<int>(count) && i < 64; ++i) {
        gsspasn_encoding_type_t type{};
        OM_uint32 tag = 0;
        gsspasn_get_decode_tag(seq, i, &type, &tag);
        gsspasn_decoding_t child = nullptr;
        OM_uint32 childCount = 0;
        gsspasn_decode_as_sequence(seq, i, &child, &childCount);
        if (i >= 0) {
            gsspasn_qngss_type_t asked = GSSPASN_QNGSS_TYPE_BUFFER;
            qngss_buffer_desc buffer{};
            if (gsspasn_decode_as_item(seq, i, &asked, &buffer) == QNGSS_MIN_SUCCESS) {
                std::free(buffer.value);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qngss_buffer_desc buf{size, const_cast<std::uint8_t*>(data)};
    gsspasn_decoding_t root = nullptr;
    if (gsspasn_open_decode_handle(&root, &buf) != QNGSS_MIN_SUCCESS) {
        return 0;
    }
    gsspasn_decoding_t top = nullptr;
    OM_uint32 count = 0;
    OM_uint32 tag = 0;
    gsspasn_encoding_type_t type{};
    // The tag read from the root selects the top sequence, so the order matters, and Visit runs
    // only when both calls succeeded.
    if (gsspasn_get_decode_tag(root, -1, &type, &tag) == QNGSS_MIN_SUCCESS &&
        gsspasn_get_top_decode_sequence(root, tag, &top, &count) == QNGSS_MIN_SUCCESS) {
        Visit(top, count, 0);
    }
    gsspasn_close_decode_handle(&root);
    return 0;
}
