// DER encoding tree: nodes, serialisation with a per-node cache, and the
// loader that turns received octets back into a tree.
#include "qngss/der_gsspder.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "qngss/der_codec.h"

namespace {

namespace der = qngss::der;

constexpr OM_uint32 kFailure = QNGSS_S_FAILURE;

OM_uint32 Ok(OM_uint32* pMinor) {
    qngss_set_minor(pMinor, QNGSS_MIN_SUCCESS);
    return QNGSS_S_COMPLETE;
}

// The major status is the same whatever went wrong, so the minor passed here is what tells bad
// input from a lack of memory.
OM_uint32 Bad(OM_uint32* pMinor, OM_uint32 minor) {
    qngss_set_minor(pMinor, minor);
    return kFailure;
}

OM_uint32 Invalid(OM_uint32* pMinor) {
    return Bad(pMinor, QNGSS_MIN_INVALID_ARGUMENT);
}

bool Alive(const gssp_encoding* node) {
    return node != nullptr &&
           (node->leader == GSSP_ENCODING_ALIVE || node->trailer == GSSP_ENCODING_ALIVE);
}

// The cast turns a negative value into a large one, so a single comparison covers both ends of the
// range.
bool ValidClass(gssp_encoding_class_t cls) {
    return static_cast<unsigned>(cls) <= static_cast<unsigned>(GSSP_ENC_PRIVATE);
}

// A malloc'ed copy of the octets; {0, NULL} for none. False when out of memory.
bool CopyOctets(const void* data, std::size_t length, qngss_buffer_desc* out) {
    // Set to none first, so that a failed allocation leaves a buffer that can still be released.
    // NULL data with a non-zero length also counts as none and succeeds.
    out->length = 0;
    out->value = nullptr;
    if (length == 0 || data == nullptr) {
        return true;
    }
    out->value = std::malloc(length);
    if (out->value == nullptr) {
        return false;
    }
    std::memcpy(out->value, data, length);
    out->length = length;
    return true;
}

// The octets may be a logon token or key material: they are wiped before they are freed.
void ReleaseOctets(qngss_buffer_desc* buffer) {
    if (buffer->value != nullptr) {
        // A plain memset right before free may be optimised away; OPENSSL_cleanse is not. The
        // length must still be the allocated one here, so it is reset only afterwards.
        OPENSSL_cleanse(buffer->value, buffer->length);
    }
    std::free(buffer->value);
    buffer->value = nullptr;
    buffer->length = 0;
}

// calloc leaves both buffers empty, the child list unallocated and the node without a parent.
// Serialise, AttachChild and DeleteTree rely on those zeros, so a node can be deleted at any point
// after this returns.
gssp_encoding* NewNode(gssp_encoding_class_t cls, OM_uint32 tag, bool constructed) {
    auto* node = static_cast<gssp_encoding*>(std::calloc(1, sizeof(gssp_encoding)));
    if (node == nullptr) {
        return nullptr;
    }
    node->leader = GSSP_ENCODING_ALIVE;
    node->trailer = GSSP_ENCODING_ALIVE;
    node->isConstructed = constructed ? 1 : 0;
    node->encClass = cls;
    node->tag = tag;
    node->tagging = GSSP_TAGGING_IMPLICIT;
    return node;
}

// Frees the node and its descendants depth first, without checking whether the node itself has a
// parent. Callers must pass a node that no child list still refers to, or that list is left with a
// dangling pointer.
void DeleteTree(gssp_encoding* node) {
    node->leader = GSSP_ENCODING_DEAD;
    node->trailer = GSSP_ENCODING_DEAD;
    ReleaseOctets(&node->dataBuffer);
    ReleaseOctets(&node->headerBuffer);
    for (std::size_t i = 0; i < node->nChildren; ++i) {
        gssp_encoding* child = node->childEncodings[i];
        child->isParented = 0;
        DeleteTree(child);
    }
    std::free(node->childEncodings);
    std::free(node);
}

// Appends without argument checks; false when out of memory.
bool AttachChild(gssp_encoding* parent, gssp_encoding* child) {
    if (parent->nChildren == parent->maxChildren) {
        // Grows by at least ten entries, and geometrically for long lists so
        // that hostile input with many siblings stays linear.
        const std::size_t grow = parent->maxChildren / 2 > 10 ? parent->maxChildren / 2 : 10;
        // Starting from an empty list the capacity goes 10, 20, 30, 45: half of 20 is not above
        // 10, so ten are added, while half of 30 adds fifteen.
        const std::size_t capacity = parent->maxChildren + grow;
        void* grown = std::realloc(parent->childEncodings, capacity * sizeof(gssp_encoding_t));
        // After a failed realloc the old array is still valid and owned by the parent. Nothing has
        // changed on either node, so the caller keeps the child and has to free it.
        if (grown == nullptr) {
            return false;
        }
        parent->childEncodings = static_cast<gssp_encoding_t*>(grown);
        parent->maxChildren = capacity;
    }
    parent->childEncodings[parent->nChildren++] = child;
    child->isParented = 1;
    return true;
}

// A node whose header has been built (it has been serialised) is frozen.
bool Serialised(const gssp_encoding* node) {
    // Either buffer is enough, because Serialise may fill the contents and then run out of memory
    // for the header. A constructed node fresh from Load has neither, so it can still take
    // children.
    return node->headerBuffer.value != nullptr || node->dataBuffer.value != nullptr;
}

// Fills the node's contents (constructed: from its children) and header
// caches. A constructed node's contents are sized from its children's
// caches and written into one allocation of exactly that size; children
// already serialised are reused as they stand. Returns the minor status.
OM_uint32 Serialise(gssp_encoding* node) {
    // Contents already present are kept: those of a primitive node were set when it was made,
    // those of a constructed one by an earlier call. Since children are serialised before their
    // parent, a cached node has only cached descendants, and the freeze in gssp_append_encoding
    // keeps these bytes from going stale. A constructed node without children keeps no contents
    // and gets length 0 in its header.
    if (node->isConstructed && node->dataBuffer.value == nullptr && node->nChildren > 0) {
        std::size_t size = 0;
        for (std::size_t i = 0; i < node->nChildren; ++i) {
            gssp_encoding* child = node->childEncodings[i];
            if (OM_uint32 minor = Serialise(child); minor != QNGSS_MIN_SUCCESS) {
                return minor;
            }
            // For example, a primitive child of class 3 with tag 16 and the value 5 has the header
            // D0 01 and the contents 05, so it adds three octets. A parent of class 3 with tag 2
            // and just this child becomes E2 03 D0 01 05.
            const std::size_t own = child->headerBuffer.length + child->dataBuffer.length;
            // Tested before the addition, because a wrapped sum would give an allocation too small
            // for the copy loop below.
            if (own > SIZE_MAX - size) {
                return QNGSS_MIN_NO_MEMORY;
            }
            size += own;
        }
        // The size is never zero here, since each serialised child has at least a two-octet
        // header. NULL therefore means only that memory ran out.
        auto* contents = static_cast<std::uint8_t*>(std::malloc(size));
        if (contents == nullptr) {
            return QNGSS_MIN_NO_MEMORY;
        }
        std::size_t pos = 0;
        for (std::size_t i = 0; i < node->nChildren; ++i) {
            const gssp_encoding* child = node->childEncodings[i];
            for (const qngss_buffer_desc* part : {&child->headerBuffer, &child->dataBuffer}) {
                if (part->length > 0) {
                    std::memcpy(contents + pos, part->value, part->length);
                    pos += part->length;
                }
            }
        }
        node->dataBuffer.value = contents;
        node->dataBuffer.length = size;
    }
    // The header has to come after the contents because it holds their length. It is at least two
    // octets long, so a NULL value reliably means that it has not been built yet.
    if (node->headerBuffer.value == nullptr) {
        // At most one class octet, five tag digits, one length-of-length
        // octet and eight length octets.
        std::uint8_t header[16];
        const std::size_t n = der::WriteHeader(header, node->encClass, node->isConstructed != 0,
                                               node->tag, node->dataBuffer.length);
        if (!CopyOctets(header, n, &node->headerBuffer)) {
            return QNGSS_MIN_NO_MEMORY;
        }
    }
    return QNGSS_MIN_SUCCESS;
}

// Loads one element at the start of `in` (octets behind it are left alone);
// `consumed` receives its length. Nesting is bounded by GSSP_DER_MAX_DEPTH.
OM_uint32 Load(std::span<const std::uint8_t> in, unsigned depth, gssp_encoding** out,
               std::size_t* consumed) {
    // The outermost element has depth 0, so an element at depth GSSP_DER_MAX_DEPTH itself is still
    // accepted. The limit keeps nested input from exhausting the stack through recursion.
    if (depth > GSSP_DER_MAX_DEPTH) {
        return QNGSS_MIN_INVALID_ARGUMENT;
    }
    const der::HeaderResult read = der::ReadHeader(in);
    if (!read.header) {
        return QNGSS_MIN_INVALID_ARGUMENT;
    }
    const der::Header& h = *read.header;
    // ReadHeader has checked that the length fits inside the input, so neither the cast nor the
    // subspan can go out of range.
    const auto contents = in.subspan(h.headerLength, static_cast<std::size_t>(h.length));
    gssp_encoding* node = NewNode(static_cast<gssp_encoding_class_t>(h.cls), h.tag, h.constructed);
    if (node == nullptr) {
        return QNGSS_MIN_NO_MEMORY;
    }
    // Primitive contents are kept octet for octet, and no header is cached. When the tree is
    // encoded again the header is written anew in its shortest form, so a received length of 81 05
    // comes back as 05.
    if (!h.constructed) {
        if (!CopyOctets(contents.data(), contents.size(), &node->dataBuffer)) {
            DeleteTree(node);
            return QNGSS_MIN_NO_MEMORY;
        }
    } else {
        std::size_t pos = 0;
        // The children must fill the contents exactly. Each sees only what is left of its parent's
        // contents, so a leftover single octet or a child running past the end fails the whole
        // load. A successful child uses at least two octets, which guarantees progress.
        while (pos < contents.size()) {
            gssp_encoding* child = nullptr;
            std::size_t used = 0;
            OM_uint32 minor = Load(contents.subspan(pos), depth + 1, &child, &used);
            // A child that could not be attached belongs to nobody and is freed here. If the
            // nested Load itself failed, it has already freed its own nodes and child is still
            // NULL.
            if (minor == QNGSS_MIN_SUCCESS && !AttachChild(node, child)) {
                DeleteTree(child);
                minor = QNGSS_MIN_NO_MEMORY;
            }
            if (minor != QNGSS_MIN_SUCCESS) {
                // Takes the children attached so far with it, so a failed load leaves nothing
                // allocated at any level.
                DeleteTree(node);
                return minor;
            }
            pos += used;
        }
    }
    *out = node;
    *consumed = h.headerLength + contents.size();
    return QNGSS_MIN_SUCCESS;
}

}  // namespace

extern "C" {

// The node receives its own copy of the data, so the caller may free pData afterwards. A NULL
// pData gives a node with empty contents. On success the caller owns the node until it is appended
// to another one.
OM_uint32 gssp_create_primitive_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                         OM_uint32 tag, const qngss_buffer_desc* pData,
                                         gssp_encoding_t* pNode) {
    if (!ValidClass(encClass) || pNode == nullptr) {
        return Invalid(pMinorStatus);
    }
    gssp_encoding* node = NewNode(encClass, tag, false);
    // Two failures share this branch: no node at all, or a node whose data could not be copied.
    // Only the second leaves something to delete.
    if (node == nullptr ||
        (pData != nullptr && !CopyOctets(pData->value, pData->length, &node->dataBuffer))) {
        if (node != nullptr) {
            DeleteTree(node);
        }
        return Bad(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    *pNode = node;
    return Ok(pMinorStatus);
}

// The vector needs to live only until the call returns, because the contents are copied into the
// node. The const_cast is there to fit the descriptor's type; the octets are only read.
OM_uint32 gssp_create_integer_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                       OM_uint32 tag, int64_t value, gssp_encoding_t* pNode) {
    const std::vector<std::uint8_t> contents = der::IntegerContents(value);
    const qngss_buffer_desc data{contents.size(), const_cast<std::uint8_t*>(contents.data())};
    return gssp_create_primitive_encoding(pMinorStatus, encClass, tag, &data, pNode);
}

// Any non-zero value is written as 0xFF, the one form of true that DER allows and that
// gssp_get_encoding_data_as_boolean accepts along with 0x00 for false.
OM_uint32 gssp_create_boolean_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                       OM_uint32 tag, int value, gssp_encoding_t* pNode) {
    std::uint8_t octet = value != 0 ? 0xFF : 0x00;
    const qngss_buffer_desc data{1, &octet};
    return gssp_create_primitive_encoding(pMinorStatus, encClass, tag, &data, pNode);
}

OM_uint32 gssp_create_constructed_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                           OM_uint32 tag, gssp_encoding_t* pNode) {
    if (!ValidClass(encClass) || pNode == nullptr) {
        return Invalid(pMinorStatus);
    }
    gssp_encoding* node = NewNode(encClass, tag, true);
    if (node == nullptr) {
        return Bad(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    *pNode = node;
    return Ok(pMinorStatus);
}

// On success the source belongs to the target and goes away with it, so the caller must no longer
// delete it. On failure the caller still owns it. Children are encoded in the order in which they
// were appended.
OM_uint32 gssp_append_encoding(OM_uint32* pMinorStatus, gssp_encoding_t source,
                               gssp_encoding_t target) {
    // A node may have only one parent, since DeleteTree would otherwise free it twice. A
    // serialised target is refused because its cached contents and length would no longer match
    // its children.
    if (!Alive(source) || !Alive(target) || source == target || source->isParented ||
        !target->isConstructed || Serialised(target)) {
        return Invalid(pMinorStatus);
    }
    if (!AttachChild(target, source)) {
        return Bad(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    return Ok(pMinorStatus);
}

// Creates and attaches a node in one step, without ever handing it to the caller. The target is
// checked only by gssp_append_encoding, after the node exists.
OM_uint32 gssp_append_primitive_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                         OM_uint32 tag, const qngss_buffer_desc* pData,
                                         gssp_encoding_t target) {
    gssp_encoding_t node = nullptr;
    OM_uint32 minor = 0;
    if (gssp_create_primitive_encoding(&minor, encClass, tag, pData, &node) != 0) {
        qngss_set_minor(pMinorStatus, 0);
        return kFailure;
    }
    if (gssp_append_encoding(&minor, node, target) != 0) {
        // The append failed, so the new node has no parent and nobody else can free it. The caller
        // sees a minor status of 0 here and learns of the failure from the major status alone.
        DeleteTree(node);
        qngss_set_minor(pMinorStatus, 0);
        return kFailure;
    }
    return Ok(pMinorStatus);
}

OM_uint32 gssp_append_boolean_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                       OM_uint32 tag, int value, gssp_encoding_t target) {
    std::uint8_t octet = value != 0 ? 0xFF : 0x00;
    const qngss_buffer_desc data{1, &octet};
    return gssp_append_primitive_encoding(pMinorStatus, encClass, tag, &data, target);
}

// Returns header and contents in one malloc'ed block that the caller owns. The first call fills
// the caches of the node and its descendants, which freezes them against further appends; later
// calls only copy. The output is written only on success.
OM_uint32 gssp_get_encoding(OM_uint32* pMinorStatus, gssp_encoding_t node,
                            qngss_buffer_desc* pOut) {
    if (!Alive(node) || pOut == nullptr) {
        return Invalid(pMinorStatus);
    }
    if (OM_uint32 minor = Serialise(node); minor != QNGSS_MIN_SUCCESS) {
        return Bad(pMinorStatus, minor);
    }
    const std::size_t total = node->headerBuffer.length + node->dataBuffer.length;
    auto* out = static_cast<std::uint8_t*>(std::malloc(total));
    if (out == nullptr) {
        return Bad(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    std::memcpy(out, node->headerBuffer.value, node->headerBuffer.length);
    if (node->dataBuffer.length > 0) {
        std::memcpy(out + node->headerBuffer.length, node->dataBuffer.value,
                    node->dataBuffer.length);
    }
    pOut->length = total;
    pOut->value = out;
    return Ok(pMinorStatus);
}

// Builds a tree that shares no memory with the input, so the received buffer may be freed at once.
// Octets after the first complete element are ignored and not reported, because the consumed
// length stays local. The output is left untouched on failure.
OM_uint32 gssp_load_encoding(OM_uint32* pMinorStatus, const qngss_buffer_desc* pEncoded,
                             gssp_encoding_t* pNode) {
    if (pEncoded == nullptr || pNode == nullptr || pEncoded->value == nullptr ||
        pEncoded->length < 2) {
        return Invalid(pMinorStatus);
    }
    const std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(pEncoded->value),
                                           pEncoded->length);
    gssp_encoding* node = nullptr;
    std::size_t consumed = 0;
    if (OM_uint32 minor = Load(in, 0, &node, &consumed); minor != QNGSS_MIN_SUCCESS) {
        return Bad(pMinorStatus, minor);
    }
    *pNode = node;
    return Ok(pMinorStatus);
}

// Only the root of a tree can be deleted. A child is refused because its parent's list would still
// point at it. Pointers obtained from gssp_get_encoding_child become invalid along with the root.
OM_uint32 gssp_delete_encoding(OM_uint32* pMinorStatus, gssp_encoding_t node) {
    if (!Alive(node) || node->isParented) {
        return Invalid(pMinorStatus);
    }
    DeleteTree(node);
    return Ok(pMinorStatus);
}

// A primitive node succeeds with a count of 0, as does a constructed one without children.
OM_uint32 gssp_get_encoding_child_count(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                        OM_uint32* pCount) {
    if (!Alive(node) || pCount == nullptr) {
        return Invalid(pMinorStatus);
    }
    *pCount = static_cast<OM_uint32>(node->nChildren);
    return Ok(pMinorStatus);
}

// The returned child is borrowed. It still belongs to its parent, so it can be neither deleted nor
// appended elsewhere, and it lives only as long as the tree.
OM_uint32 gssp_get_encoding_child(OM_uint32* pMinorStatus, gssp_encoding_t node, size_t index,
                                  gssp_encoding_t* pChild) {
    if (!Alive(node) || pChild == nullptr || index >= node->nChildren) {
        return Invalid(pMinorStatus);
    }
    *pChild = node->childEncodings[index];
    return Ok(pMinorStatus);
}

// Each output is optional, so a caller that wants only the tag can pass NULL for the others.
OM_uint32 gssp_get_encoding_identifier(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                       gssp_encoding_class_t* pClass, OM_uint32* pTag,
                                       int* pConstructed) {
    if (!Alive(node)) {
        return Invalid(pMinorStatus);
    }
    if (pClass != nullptr) {
        *pClass = node->encClass;
    }
    if (pTag != nullptr) {
        *pTag = node->tag;
    }
    if (pConstructed != nullptr) {
        *pConstructed = node->isConstructed != 0 ? 1 : 0;
    }
    return Ok(pMinorStatus);
}

// Hands out a copy that the caller must free, never the node's own buffer. A constructed node has
// contents here only once it has been serialised; before that the call succeeds with {0, NULL}.
OM_uint32 gssp_get_encoding_data(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                 qngss_buffer_desc* pOut) {
    if (!Alive(node) || pOut == nullptr) {
        return Invalid(pMinorStatus);
    }
    qngss_buffer_desc copy{};
    if (!CopyOctets(node->dataBuffer.value, node->dataBuffer.length, &copy)) {
        return Bad(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    *pOut = copy;
    return Ok(pMinorStatus);
}

// The tag is not checked, so an integer under any implicit tag can be read and the caller has to
// test the identifier itself. Empty contents, or a value that does not fit in 64 bits, are
// reported as an invalid argument.
OM_uint32 gssp_get_encoding_data_as_int(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                        int64_t* pValue) {
    if (!Alive(node) || pValue == nullptr || node->isConstructed) {
        return Invalid(pMinorStatus);
    }
    const auto value = der::DecodeInteger(
        {static_cast<const std::uint8_t*>(node->dataBuffer.value), node->dataBuffer.length});
    if (!value) {
        return Invalid(pMinorStatus);
    }
    *pValue = *value;
    return Ok(pMinorStatus);
}

OM_uint32 gssp_get_encoding_data_as_boolean(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                            int* pValue) {
    // The length test also guards the read below, as a node without contents has a NULL buffer.
    if (!Alive(node) || pValue == nullptr || node->isConstructed || node->dataBuffer.length != 1) {
        return Invalid(pMinorStatus);
    }
    const std::uint8_t octet = *static_cast<const std::uint8_t*>(node->dataBuffer.value);
    if (octet != 0x00 && octet != 0xFF) {
        return Invalid(pMinorStatus);
    }
    *pValue = octet == 0xFF ? GSSP_BOOL_TRUE : GSSP_BOOL_FALSE;
    return Ok(pMinorStatus);
}

// The value is only stored for gssp_get_tagging. Serialise does not look at it, so it can change
// even after the node has been encoded.
OM_uint32 gssp_set_tagging(OM_uint32* pMinorStatus, gssp_encoding_t node, gssp_tagging_t tagging) {
    if (!Alive(node)) {
        return Invalid(pMinorStatus);
    }
    node->tagging = tagging;
    return Ok(pMinorStatus);
}

OM_uint32 gssp_get_tagging(OM_uint32* pMinorStatus, gssp_encoding_t node,
                           gssp_tagging_t* pTagging) {
    if (!Alive(node) || pTagging == nullptr) {
        return Invalid(pMinorStatus);
    }
    *pTagging = node->tagging;
    return Ok(pMinorStatus);
}

OM_uint32 gssp_get_class(OM_uint32* pMinorStatus, gssp_encoding_t node,
                         gssp_encoding_class_t* pClass) {
    if (!Alive(node) || pClass == nullptr) {
        return Invalid(pMinorStatus);
    }
    *pClass = node->encClass;
    return Ok(pMinorStatus);
}

// Replaces the whole word, so a caller that wants to add one flag must first read the others with
// gssp_get_flags. The flags have no effect on the encoded octets.
OM_uint32 gssp_set_flags(OM_uint32* pMinorStatus, gssp_encoding_t node, OM_uint32 flags) {
    if (!Alive(node)) {
        return Invalid(pMinorStatus);
    }
    node->flags = flags;
    return Ok(pMinorStatus);
}

OM_uint32 gssp_get_flags(OM_uint32* pMinorStatus, gssp_encoding_t node, OM_uint32* pFlags) {
    if (!Alive(node) || pFlags == nullptr) {
        return Invalid(pMinorStatus);
    }
    *pFlags = node->flags;
    return Ok(pMinorStatus);
}

}  // extern "C"
