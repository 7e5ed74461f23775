// ASN.1 encode/decode handles: numbered SEQUENCEs of typed items written
// through a stack of open sequences and read back from a loaded DER tree.
#include "qngss/asn1_gsspasn.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "qngss/der_codec.h"

namespace {

namespace der = qngss::der;

constexpr OM_uint32 kOk = QNGSS_MIN_SUCCESS;
constexpr OM_uint32 kInvalid = QNGSS_MIN_INVALID_ARGUMENT;
// Start refuses a new sequence once top is 9, so indices 0 to 9 of internal_handles are used. The
// array in the descriptor must have at least this many entries if the number is raised.
constexpr int kMaxOpen = 10;

// A pure range check: a new type has to lie between INT16 and ENUM to be let through, and
// ItemContents and Convert must then handle it.
bool ValidType(gsspasn_qngss_type_t type) {
    return type >= GSSPASN_QNGSS_TYPE_INT16 && type <= GSSPASN_QNGSS_TYPE_ENUM;
}

bool IsIntegerType(gsspasn_qngss_type_t type) {
    return type == GSSPASN_QNGSS_TYPE_INT16 || type == GSSPASN_QNGSS_TYPE_INT32 ||
           type == GSSPASN_QNGSS_TYPE_INT64 || type == GSSPASN_QNGSS_TYPE_BYTE ||
           type == GSSPASN_QNGSS_TYPE_ENUM;
}

// ---- encoding -------------------------------------------------------------

bool HasOpenSequence(const gsspasn_encoding_desc& h) {
    // The top index alone does not tell: once the outermost sequence is stopped, its entry stays
    // on the stack at index 0 with isOpen cleared.
    return h.top >= 0 && h.internal_handles[h.top].isOpen != 0;
}

// The universal tag an item of this type is written with under explicit
// tagging.
OM_uint32 UniversalTagFor(gsspasn_qngss_type_t type) {
    // The integer widths and BYTE share the default branch. TypeFits has to accept whatever is
    // chosen here, or an explicit item could not be read back as the type it was written with.
    switch (type) {
        case GSSPASN_QNGSS_TYPE_BUFFER:
            return GSSPASN_TYPE_OCTET_STRING;
        case GSSPASN_QNGSS_TYPE_OID:
            return GSSPASN_TYPE_OID;
        case GSSPASN_QNGSS_TYPE_STR:
            return GSSPASN_TYPE_UTF8String;
        case GSSPASN_QNGSS_TYPE_ENUM:
            return GSSPASN_TYPE_ENUM;
        default:
            return GSSPASN_TYPE_INTEGER;
    }
}

// The contents octets of a caller's value, viewed in place (integers are
// written into `scratch`); nullopt for an unusable value.
std::optional<std::span<const std::uint8_t>> ItemContents(gsspasn_qngss_type_t type,
                                                          const void* pValue,
                                                          std::array<std::uint8_t, 8>& scratch) {
    auto octets = [](const void* data,
                     std::size_t length) -> std::optional<std::span<const std::uint8_t>> {
        // A null pointer passes only with length 0, and a zero length gives an empty span without
        // looking at the pointer.
        if (data == nullptr && length != 0) {
            return std::nullopt;
        }
        if (length == 0) {
            return std::span<const std::uint8_t>{};
        }
        return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length);
    };
    // The returned span points into `scratch`, so the caller must keep that array alive until the
    // contents have been copied into a node. Eight bytes are enough for any 64-bit value in two's
    // complement.
    auto integer = [&scratch](std::int64_t value) -> std::optional<std::span<const std::uint8_t>> {
        return std::span<const std::uint8_t>(scratch.data(),
                                             der::WriteIntegerContents(scratch, value));
    };
    switch (type) {
        case GSSPASN_QNGSS_TYPE_INT16:
            return integer(*static_cast<const std::int16_t*>(pValue));
        case GSSPASN_QNGSS_TYPE_INT32:
            return integer(*static_cast<const std::int32_t*>(pValue));
        case GSSPASN_QNGSS_TYPE_INT64:
            return integer(*static_cast<const std::int64_t*>(pValue));
        case GSSPASN_QNGSS_TYPE_BYTE:
        case GSSPASN_QNGSS_TYPE_ENUM:
            // BYTE and ENUM are read as one signed byte, so an ENUM value must be passed as a
            // single byte too. The byte 0xFF is written as INTEGER -1, and Convert turns -1 back
            // into the same bit pattern.
            return integer(*static_cast<const std::int8_t*>(pValue));
        case GSSPASN_QNGSS_TYPE_BUFFER: {
            const auto* b = static_cast<const qngss_buffer_desc*>(pValue);
            return octets(b->value, b->length);
        }
        case GSSPASN_QNGSS_TYPE_OID: {
            const auto* o = static_cast<const qngss_OID_desc*>(pValue);
            return octets(o->elements, o->length);
        }
        case GSSPASN_QNGSS_TYPE_STR: {
            const auto* text = static_cast<const char*>(pValue);
            // For STR, pValue is the text itself, not the address of a pointer as in decoding. The
            // terminating NUL is not part of the contents.
            return octets(text, std::strlen(text));
        }
        default:
            return std::nullopt;
    }
}

// Builds the node(s) of one item; the caller owns the result. The contents
// are copied once, into the primitive node.
OM_uint32 MakeItem(const gsspasn_encoding_desc& h, OM_uint32 tag, gsspasn_qngss_type_t type,
                   std::span<const std::uint8_t> contents, gssp_encoding_t* pItem) {
    // The descriptor's value pointer is not const, hence the cast.
    const qngss_buffer_desc data{contents.size(), const_cast<std::uint8_t*>(contents.data())};
    OM_uint32 minor = kOk;
    // Without explicit tagging the item is one primitive node with the caller's tag, and its type
    // is not recorded, so the reader has to know it. With tag 3, class PRIVATE and INT32 value 5,
    // DER gives C3 01 05 here, but E3 03 02 01 05 in the explicit form below, where the inner 02
    // says INTEGER.
    if (h.tagging != GSSP_TAGGING_EXPLICIT) {
        gssp_create_primitive_encoding(&minor, h.encClass, tag, &data, pItem);
        return minor;
    }
    gssp_encoding_t outer = nullptr;
    gssp_encoding_t inner = nullptr;
    if (gssp_create_constructed_encoding(&minor, h.encClass, tag, &outer) != 0) {
        return minor;
    }
    if (gssp_create_primitive_encoding(&minor, GSSP_ENC_UNIVERSAL, UniversalTagFor(type), &data,
                                       &inner) != 0 ||
        gssp_append_encoding(&minor, inner, outer) != 0) {
        // inner is still null when its own creation failed. When the append failed it has not been
        // handed over to outer, so it is deleted separately.
        if (inner != nullptr) {
            gssp_delete_encoding(nullptr, inner);
        }
        gssp_delete_encoding(nullptr, outer);
        return minor;
    }
    *pItem = outer;
    return kOk;
}

// ---- decoding -------------------------------------------------------------

gssp_encoding* Node(gsspasn_decoding_t handle) {
    // A decoding handle is the tree node itself, not an object of its own. Callers turn a null
    // result into kInvalid, also when they pass it straight on to GetField or SetField.
    auto* node = static_cast<gssp_encoding*>(handle);
    if (node == nullptr ||
        (node->leader != GSSP_ENCODING_ALIVE && node->trailer != GSSP_ENCODING_ALIVE)) {
        return nullptr;
    }
    return node;
}

// Null for a node without children, which Identify and ItemList use to refuse an empty explicit
// wrapper.
gssp_encoding* FirstChild(const gssp_encoding* node) {
    return node->nChildren > 0 ? node->childEncodings[0] : nullptr;
}

// The type counts only when minor is kOk; on an error it stays UNKNOWN.
struct Identity {
    OM_uint32 minor = kOk;
    gsspasn_encoding_type_t type = GSSPASN_TYPE_UNKNOWN;
};

// What a node is under the given tagging: a SEQUENCE or an item of some
// universal type.
Identity Identify(const gssp_encoding* node, gssp_tagging_t tagging) {
    Identity id;
    // Implicit nodes carry no universal tag, so only the constructed bit can be judged: a
    // primitive node is reported as OCTET STRING even if an integer or a text was written into it.
    if (tagging != GSSP_TAGGING_EXPLICIT) {
        id.type = node->isConstructed ? GSSPASN_TYPE_SEQUENCE : GSSPASN_TYPE_OCTET_STRING;
        return id;
    }
    // An explicit node must be a constructed PRIVATE wrapper whose first child is universal; that
    // child's tag is the type. An explicit token written under another class is therefore answered
    // with BAD_CLASS.
    const gssp_encoding* first = FirstChild(node);
    if (node->encClass != GSSP_ENC_PRIVATE || !node->isConstructed || first == nullptr ||
        first->encClass != GSSP_ENC_UNIVERSAL) {
        id.minor = GSSPASN_MIN_BAD_CLASS;
        return id;
    }
    // Tag numbers beyond the enumeration's range are reported as unknown.
    id.type = first->tag <= GSSPASN_TYPE_RANGE_ ? static_cast<gsspasn_encoding_type_t>(first->tag)
                                                : GSSPASN_TYPE_UNKNOWN;
    return id;
}

// The node whose children are a sequence's items: the node itself
// (implicit) or its inner universal SEQUENCE (explicit).
gssp_encoding* ItemList(gssp_encoding* seq) {
    // ChildAt calls this without going through Identify first, so the inner node is checked in
    // full here.
    if (seq->tagging != GSSP_TAGGING_EXPLICIT) {
        return seq;
    }
    gssp_encoding* inner = FirstChild(seq);
    if (inner == nullptr || !inner->isConstructed || inner->encClass != GSSP_ENC_UNIVERSAL ||
        inner->tag != GSSPASN_TYPE_SEQUENCE) {
        return nullptr;
    }
    return inner;
}

// Checks that a node is a sequence and gives its item list.
OM_uint32 AsSequence(gssp_encoding* node, gssp_encoding** pItems) {
    // The node is judged by its own tagging field. Code that reaches a child must copy the
    // parent's tagging into it before calling this, as ChildAt and gsspasn_get_decode_sequence do.
    const Identity id = Identify(node, node->tagging);
    if (id.minor != kOk) {
        return id.minor;
    }
    if (id.type != GSSPASN_TYPE_SEQUENCE) {
        return GSSPASN_MIN_NOT_SEQUENCE;
    }
    // Identify goes by the tag number alone, so an inner node with the SEQUENCE tag that is
    // primitive gets this far and is refused here.
    gssp_encoding* items = ItemList(node);
    if (items == nullptr) {
        return GSSPASN_MIN_NOT_SEQUENCE;
    }
    *pItems = items;
    return kOk;
}

// The index-th child of a sequence; it inherits the sequence's tagging.
OM_uint32 ChildAt(gssp_encoding* seq, int index, gssp_encoding** pChild) {
    gssp_encoding* items = ItemList(seq);
    if (items == nullptr) {
        return GSSPASN_MIN_NOT_SEQUENCE;
    }
    // The sign is tested first because a negative index cast to size_t would turn into a huge
    // number. An index past the end reports the same code as a tag that is not there.
    if (index < 0 || static_cast<std::size_t>(index) >= items->nChildren) {
        return GSSPASN_MIN_TAG_NOT_FOUND;
    }
    gssp_encoding* child = items->childEncodings[index];
    // Detection sets the tagging on the root only. It travels down the tree one level at a time as
    // children are reached, so a change on a parent takes effect on a child the next time the
    // child is fetched.
    child->tagging = seq->tagging;
    *pChild = child;
    return kOk;
}

// A fresh malloc'ed copy, with a NUL behind it when asked.
void* Copy(std::span<const std::uint8_t> octets, bool terminate) {
    const std::size_t size = octets.size() + (terminate ? 1 : 0);
    // Null can mean "nothing to copy" as well as "no memory". Convert tells them apart by whether
    // the contents are empty; with the NUL asked for, the size is at least 1 and null means only
    // no memory.
    if (size == 0) {
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(std::malloc(size));
    if (out == nullptr) {
        return nullptr;
    }
    if (!octets.empty()) {
        std::memcpy(out, octets.data(), octets.size());
    }
    if (terminate) {
        out[octets.size()] = 0;
    }
    return out;
}

// Converts contents octets to the requested output type.
OM_uint32 Convert(std::span<const std::uint8_t> contents, gsspasn_qngss_type_t type, void* pValue) {
    if (IsIntegerType(type)) {
        const auto value = der::DecodeInteger(contents);
        if (!value) {
            return kInvalid;
        }
        switch (type) {
            case GSSPASN_QNGSS_TYPE_INT16:
                *static_cast<std::int16_t*>(pValue) = static_cast<std::int16_t>(*value);
                break;
            case GSSPASN_QNGSS_TYPE_INT32:
                *static_cast<std::int32_t*>(pValue) = static_cast<std::int32_t>(*value);
                break;
            case GSSPASN_QNGSS_TYPE_INT64:
                *static_cast<std::int64_t*>(pValue) = *value;
                break;
            // Example: 200 is accepted and stored as the bit pattern of -56, which an unsigned
            // reader sees as 200 again, while 256 is refused.
            default:
                // A byte field holds the byte read as signed or unsigned; a
                // wider INTEGER is a malformed token, not a byte to cut.
                if (*value < -128 || *value > 255) {
                    return kInvalid;
                }
                *static_cast<std::int8_t*>(pValue) = static_cast<std::int8_t>(*value);
                break;
        }
        return kOk;
    }
    // pValue is a char** here. The caller gets a malloc'ed text to free, and empty contents give
    // an empty string rather than a null pointer.
    if (type == GSSPASN_QNGSS_TYPE_STR) {
        void* text = Copy(contents, true);
        if (text == nullptr) {
            return QNGSS_MIN_NO_MEMORY;
        }
        *static_cast<char**>(pValue) = static_cast<char*>(text);
        return kOk;
    }
    // For OID and buffer the caller owns the malloc'ed copy. Empty contents give length 0 with a
    // null pointer, which is a success.
    void* copy = Copy(contents, false);
    if (copy == nullptr && !contents.empty()) {
        return QNGSS_MIN_NO_MEMORY;
    }
    if (type == GSSPASN_QNGSS_TYPE_OID) {
        // The OID length field has 32 bits, so longer contents are refused instead of being stored
        // with a cut length. The copy exists already and has to be freed on this path.
        if (contents.size() > UINT32_MAX) {
            std::free(copy);
            return kInvalid;
        }
        auto* oid = static_cast<qngss_OID_desc*>(pValue);
        oid->length = static_cast<OM_uint32>(contents.size());
        oid->elements = copy;
    } else {
        auto* buffer = static_cast<qngss_buffer_desc*>(pValue);
        buffer->length = contents.size();
        buffer->value = copy;
    }
    return kOk;
}

// A view into the node's own storage, valid only while the tree lives; that is why Convert copies
// before handing anything out.
std::span<const std::uint8_t> Contents(const gssp_encoding* node) {
    return {static_cast<const std::uint8_t*>(node->dataBuffer.value), node->dataBuffer.length};
}

// The return code can be ignored because the conversion fails only for a null out-pointer. An
// INTEGER gives INT64 whatever width was written, and a tag without a mapping gives UNKNOWN.
gsspasn_qngss_type_t TypeOfUniversal(OM_uint32 tag) {
    gsspasn_qngss_type_t type = GSSPASN_QNGSS_TYPE_UNKNOWN;
    gsspasn_convert_to_qngss_type(tag, &type);
    return type;
}

// Whether an explicit item's universal tag fits the requested type.
bool TypeFits(gsspasn_qngss_type_t type, OM_uint32 universalTag) {
    // BUFFER fits every universal tag, so a caller can fetch the raw contents of a primitive item
    // without knowing its type.
    switch (type) {
        case GSSPASN_QNGSS_TYPE_BUFFER:
            return true;
        case GSSPASN_QNGSS_TYPE_OID:
            return universalTag == GSSPASN_TYPE_OID;
        case GSSPASN_QNGSS_TYPE_STR:
            return universalTag == GSSPASN_TYPE_UTF8String;
        case GSSPASN_QNGSS_TYPE_ENUM:
            // Written as ENUMERATED; INTEGER is accepted as well.
            return universalTag == GSSPASN_TYPE_INTEGER || universalTag == GSSPASN_TYPE_ENUM;
        default:
            return universalTag == GSSPASN_TYPE_INTEGER;
    }
}

// Reads one item node as the requested type. On a type mismatch of an
// explicit item, *pDerived receives the type its universal tag stands for.
OM_uint32 ReadItem(gssp_encoding* item, gsspasn_qngss_type_t type, void* pValue,
                   gsspasn_qngss_type_t* pDerived) {
    const Identity id = Identify(item, item->tagging);
    if (id.minor != kOk) {
        // An explicit item whose only element is constructed is a sequence.
        return id.minor;
    }
    // There is no universal tag to compare with, so implicit contents are converted as whatever
    // the caller asks for. The type check further down applies to explicit items only.
    if (item->tagging != GSSP_TAGGING_EXPLICIT) {
        if (item->isConstructed) {
            return GSSPASN_MIN_NOT_ITEM;
        }
        return Convert(Contents(item), type, pValue);
    }
    // Not null: Identify has already refused an explicit node without a first child.
    const gssp_encoding* inner = FirstChild(item);
    if (inner->isConstructed) {
        return GSSPASN_MIN_NOT_ITEM;
    }
    if (!TypeFits(type, inner->tag)) {
        if (pDerived != nullptr) {
            *pDerived = TypeOfUniversal(inner->tag);
        }
        return GSSPASN_MIN_BAD_DECODE_TYPE;
    }
    return Convert(Contents(inner), type, pValue);
}

// An item read refuses a SEQUENCE: those are opened with the sequence calls instead.
OM_uint32 ReadLeafItem(gssp_encoding* item, gsspasn_qngss_type_t type, void* pValue,
                       gsspasn_qngss_type_t* pDerived) {
    // An Identify error is not handled here, since ReadItem meets the same one and returns it. The
    // check matters for a primitive inner node with the SEQUENCE tag: read as BUFFER, it would
    // pass both tests in ReadItem.
    const Identity id = Identify(item, item->tagging);
    if (id.minor == kOk && id.type == GSSPASN_TYPE_SEQUENCE) {
        return GSSPASN_MIN_NOT_ITEM;
    }
    return ReadItem(item, type, pValue, pDerived);
}

// Where a sequence's members go: inside the universal SEQUENCE of an explicitly tagged
// sequence, else straight into the tagged node.
gssp_encoding_t MemberHolder(const gsspasn_internal_handle& entry) {
    // The inner node is set only when tagging was explicit at the start of the sequence, so
    // changing the handle's tagging later does not move the members of a sequence that is already
    // open.
    return entry.inner_enc_handle != nullptr ? entry.inner_enc_handle : entry.enc_handle;
}

// The plain accessors share one rule: a missing handle or out-pointer, or a value out of
// range, is refused; otherwise the field is copied.
template <typename Owner, typename Field>
OM_uint32 GetField(const Owner* p, Field Owner::*field, Field* pOut) {
    if (p == nullptr || pOut == nullptr) {
        return kInvalid;
    }
    *pOut = p->*field;
    return kOk;
}

template <typename Owner, typename Field>
OM_uint32 SetField(Owner* p, Field Owner::*field, Field value, bool bValid) {
    // Callers pass the verdict on the value as bValid, and a refused value leaves the old one in
    // place.
    if (p == nullptr || !bValid) {
        return kInvalid;
    }
    p->*field = value;
    return kOk;
}

bool ValidTagging(gssp_tagging_t tagging) {
    return tagging == GSSP_TAGGING_IMPLICIT || tagging == GSSP_TAGGING_EXPLICIT;
}

// The node behind a decoding handle, which must be a sequence, and its member list.
OM_uint32 OpenSequence(gsspasn_decoding_t handle, bool bOutputs, gssp_encoding** pNode,
                       gssp_encoding** pItems) {
    *pNode = Node(handle);
    // bOutputs is the caller's own test of its out-pointers, passed in so that handle and pointers
    // are refused together before the tree is looked at.
    if (*pNode == nullptr || !bOutputs) {
        return kInvalid;
    }
    return AsSequence(*pNode, pItems);
}

// Hands a sequence out as a decoding handle together with its member count.
OM_uint32 HandOut(gssp_encoding* seq, const gssp_encoding* items, gsspasn_decoding_t* pChild,
                  OM_uint32* pCount) {
    *pChild = seq;
    *pCount = static_cast<OM_uint32>(items->nChildren);
    return kOk;
}

// The node behind a decoding handle when index is negative, else that node's index-th child.
OM_uint32 NodeOrChild(gsspasn_decoding_t handle, int index, bool bOutputs,
                      gssp_encoding** pTarget) {
    gssp_encoding* node = Node(handle);
    if (node == nullptr || !bOutputs) {
        return kInvalid;
    }
    *pTarget = node;
    // A negative index means the handle's own node; only 0 and up select a child.
    if (index >= 0) {
        return ChildAt(node, index, pTarget);
    }
    return kOk;
}

}  // namespace

extern "C" {

// ---- encoding -------------------------------------------------------------

OM_uint32 gsspasn_open_encode_handle(gsspasn_encoding_t* pHandle) {
    if (pHandle == nullptr) {
        return kInvalid;
    }
    // calloc leaves every stack entry with null nodes and isOpen 0.
    auto* h = static_cast<gsspasn_encoding_desc*>(std::calloc(1, sizeof(gsspasn_encoding_desc)));
    if (h == nullptr) {
        return QNGSS_MIN_NO_MEMORY;
    }
    // Must be set by hand, because the zero from calloc would mean that one entry is on the stack.
    h->top = -1;
    h->tagging = GSSP_TAGGING_IMPLICIT;
    h->encClass = GSSP_ENC_PRIVATE;
    *pHandle = h;
    return kOk;
}

OM_uint32 gsspasn_set_encode_tagging(gsspasn_encoding_t handle, gssp_tagging_t tagging) {
    return SetField(handle, &gsspasn_encoding_desc::tagging, tagging, ValidTagging(tagging));
}

OM_uint32 gsspasn_get_encode_tagging(gsspasn_encoding_t handle, gssp_tagging_t* pTagging) {
    return GetField(handle, &gsspasn_encoding_desc::tagging, pTagging);
}

OM_uint32 gsspasn_set_encode_class(gsspasn_encoding_t handle, gssp_encoding_class_t encClass) {
    // The cast to unsigned makes a negative value large, so one comparison covers both ends of the
    // range.
    return SetField(handle, &gsspasn_encoding_desc::encClass, encClass,
                    static_cast<unsigned>(encClass) <= GSSP_ENC_PRIVATE);
}

OM_uint32 gsspasn_get_encode_class(gsspasn_encoding_t handle, gssp_encoding_class_t* pClass) {
    return GetField(handle, &gsspasn_encoding_desc::encClass, pClass);
}

OM_uint32 gsspasn_start_encode_sequence(gsspasn_encoding_t handle, OM_uint32 tag) {
    if (handle == nullptr) {
        return kInvalid;
    }
    if (handle->top >= kMaxOpen - 1) {
        return GSSPASN_MIN_STACK_FULL;
    }
    // The outermost sequence has been stopped already. A handle builds one top-level sequence, and
    // a second one cannot be started next to it.
    if (handle->top >= 0 && !HasOpenSequence(*handle)) {
        return GSSPASN_MIN_NO_SEQUENCE;
    }
    const int index = handle->top + 1;
    OM_uint32 minor = kOk;
    gssp_encoding_t node = nullptr;
    gssp_encoding_t inner = nullptr;
    // The new node is not attached to its parent yet. Until the matching stop call the stack entry
    // owns it.
    if (gssp_create_constructed_encoding(&minor, handle->encClass, tag, &node) != 0) {
        return minor;
    }
    if (handle->tagging == GSSP_TAGGING_EXPLICIT &&
        (gssp_create_constructed_encoding(&minor, GSSP_ENC_UNIVERSAL, GSSPASN_TYPE_SEQUENCE,
                                          &inner) != 0 ||
         gssp_append_encoding(&minor, inner, node) != 0)) {
        // If inner already hangs under node, deleting node takes it along; deleting it here as
        // well would free it twice.
        if (inner != nullptr && !inner->isParented) {
            gssp_delete_encoding(nullptr, inner);
        }
        gssp_delete_encoding(nullptr, node);
        return minor;
    }
    // The entry is filled and top raised only after every node exists, so a failure above leaves
    // the stack as it was.
    handle->internal_handles[index] = {node, inner, tag, 1};
    handle->top = index;
    return kOk;
}

OM_uint32 gsspasn_stop_encode_sequence(gsspasn_encoding_t handle, OM_uint32 tag) {
    if (handle == nullptr) {
        return kInvalid;
    }
    if (!HasOpenSequence(*handle)) {
        return GSSPASN_MIN_NO_SEQUENCE;
    }
    gsspasn_internal_handle& entry = handle->internal_handles[handle->top];
    // Sequences close innermost first, each with the tag it was started with. A wrong tag changes
    // nothing, so the call can be repeated with the right one.
    if (entry.seq_id != tag) {
        return GSSPASN_MIN_TAG_MISMATCH;
    }
    // The outermost sequence has no parent to go into. It stays at index 0, marked closed, for
    // gsspasn_close_encode_handle to serialize.
    if (handle->top == 0) {
        entry.isOpen = 0;
        return kOk;
    }
    const gsspasn_internal_handle& parent = handle->internal_handles[handle->top - 1];
    gssp_encoding_t target = MemberHolder(parent);
    OM_uint32 minor = kOk;
    // On failure the entry remains open and still owns its node, so closing the handle frees it.
    if (gssp_append_encoding(&minor, entry.enc_handle, target) != 0) {
        return minor;
    }
    // The parent's tree owns the node from here on. The entry is dropped so that closing the
    // handle does not delete the node a second time.
    entry = gsspasn_internal_handle{};
    --handle->top;
    return kOk;
}

OM_uint32 gsspasn_put_encode_item(gsspasn_encoding_t handle, OM_uint32 tag,
                                  gsspasn_qngss_type_t type, const void* pValue) {
    if (handle == nullptr || pValue == nullptr || !ValidType(type)) {
        return kInvalid;
    }
    if (!HasOpenSequence(*handle)) {
        return GSSPASN_MIN_NO_SEQUENCE;
    }
    // Lives in this frame because `contents` may point into it until MakeItem has copied the
    // octets.
    std::array<std::uint8_t, 8> scratch{};
    const auto contents = ItemContents(type, pValue, scratch);
    if (!contents) {
        return kInvalid;
    }
    gssp_encoding_t item = nullptr;
    if (OM_uint32 minor = MakeItem(*handle, tag, type, *contents, &item); minor != kOk) {
        return minor;
    }
    const gsspasn_internal_handle& entry = handle->internal_handles[handle->top];
    gssp_encoding_t target = MemberHolder(entry);
    OM_uint32 minor = kOk;
    // The item belongs to this function until the append succeeds, so a failed append has to
    // delete it.
    if (gssp_append_encoding(&minor, item, target) != 0) {
        gssp_delete_encoding(nullptr, item);
        return minor;
    }
    return kOk;
}

OM_uint32 gsspasn_close_encode_handle(gsspasn_encoding_t* pHandle, qngss_buffer_desc* pOut) {
    if (pHandle == nullptr || *pHandle == nullptr) {
        return kInvalid;
    }
    gsspasn_encoding_desc* h = *pHandle;
    OM_uint32 result = kOk;
    // A null pOut discards the handle in whatever state it is, with sequences still open or none
    // ever started.
    if (pOut != nullptr) {
        // top is -1 when nothing was started and above 0 when nested sequences are open. This
        // early return keeps the handle alive, so the caller can stop the remaining sequences or
        // call again with a null pOut.
        if (h->top != 0 || h->internal_handles[0].isOpen != 0) {
            return GSSPASN_MIN_TAG_MISMATCH;
        }
        gssp_get_encoding(&result, h->internal_handles[0].enc_handle, pOut);
    }
    // Open sequences are not linked to each other until they are stopped, so each entry is the
    // root of its own tree. With three open, entries 0, 1 and 2 are deleted one by one. A failed
    // serialization also comes through here, and the handle is gone afterwards.
    for (int i = 0; i <= h->top; ++i) {
        if (h->internal_handles[i].enc_handle != nullptr) {
            gssp_delete_encoding(nullptr, h->internal_handles[i].enc_handle);
        }
    }
    std::free(h);
    *pHandle = nullptr;
    return result;
}

// ---- decoding -------------------------------------------------------------

OM_uint32 gsspasn_open_decode_handle(gsspasn_decoding_t* pHandle, const qngss_buffer_desc* pDer) {
    if (pHandle == nullptr || pDer == nullptr) {
        return kInvalid;
    }
    OM_uint32 minor = kOk;
    gssp_encoding_t root = nullptr;
    if (gssp_load_encoding(&minor, pDer, &root) != 0) {
        return minor;
    }
    // Sets the tagging that all later reads start from. If the root is refused, the tree is
    // deleted here and *pHandle is not written.
    minor = gsspasn_auto_detect_tagging(root, nullptr);
    if (minor != kOk) {
        gssp_delete_encoding(nullptr, root);
        return minor;
    }
    *pHandle = root;
    return kOk;
}

OM_uint32 gsspasn_close_decode_handle(gsspasn_decoding_t* pHandle) {
    if (pHandle == nullptr || Node(*pHandle) == nullptr) {
        return kInvalid;
    }
    OM_uint32 minor = kOk;
    // When deletion fails, the caller's handle is left as it is; it is cleared only after success.
    if (gssp_delete_encoding(&minor, Node(*pHandle)) != 0) {
        return minor;
    }
    *pHandle = nullptr;
    return kOk;
}

OM_uint32 gsspasn_auto_detect_tagging(gsspasn_decoding_t handle, gssp_tagging_t* pTagging) {
    gssp_encoding* root = Node(handle);
    if (root == nullptr) {
        return kInvalid;
    }
    if (!root->isConstructed) {
        return GSSPASN_MIN_NOT_SEQUENCE;
    }
    // Tag number 0 at the root is accepted only in class PRIVATE.
    if (root->tag == 0 && root->encClass != GSSP_ENC_PRIVATE) {
        return GSSPASN_MIN_BAD_CLASS;
    }
    // Explicit tagging is inferred from the shape: the root has exactly one child, and it is
    // constructed and universal or context-specific. In DER, a root E1 holding just a 30 element
    // is explicit, while E1 holding C2 and C3 is implicit. gsspasn_set_decode_tagging can override
    // the result.
    const gssp_encoding* only = root->nChildren == 1 ? root->childEncodings[0] : nullptr;
    const bool explicitly =
        only != nullptr && only->isConstructed &&
        (only->encClass == GSSP_ENC_UNIVERSAL || only->encClass == GSSP_ENC_CONTEXT_SPECIFIC);
    root->tagging = explicitly ? GSSP_TAGGING_EXPLICIT : GSSP_TAGGING_IMPLICIT;
    if (pTagging != nullptr) {
        *pTagging = root->tagging;
    }
    return kOk;
}

OM_uint32 gsspasn_get_top_decode_sequence(gsspasn_decoding_t handle, OM_uint32 tag,
                                          gsspasn_decoding_t* pChild, OM_uint32* pCount) {
    gssp_encoding* node = nullptr;
    gssp_encoding* items = nullptr;
    if (OM_uint32 minor =
            OpenSequence(handle, pChild != nullptr && pCount != nullptr, &node, &items);
        minor != kOk) {
        return minor;
    }
    // The tag is compared after the sequence check, so a node that is no sequence reports that
    // error even when its tag differs too.
    if (node->tag != tag) {
        return GSSPASN_MIN_TAG_NOT_FOUND;
    }
    // *pChild receives the very node passed in as `handle`, so only one of the two may be closed.
    // The node is not marked as handed out, and the call can be repeated.
    return HandOut(node, items, pChild, pCount);
}

OM_uint32 gsspasn_get_decode_sequence(gsspasn_decoding_t handle, OM_uint32 tag,
                                      gsspasn_decoding_t* pChild, OM_uint32* pCount) {
    gssp_encoding* node = nullptr;
    gssp_encoding* items = nullptr;
    if (OM_uint32 minor =
            OpenSequence(handle, pChild != nullptr && pCount != nullptr, &node, &items);
        minor != kOk) {
        return minor;
    }
    if (items->nChildren == 0) {
        return GSSPASN_MIN_TAG_NOT_FOUND;
    }
    for (std::size_t i = 0; i < items->nChildren; ++i) {
        gssp_encoding* child = items->childEncodings[i];
        if (child->tag != tag) {
            continue;
        }
        // Has to come before AsSequence, which judges the child by its own tagging field.
        child->tagging = node->tagging;
        gssp_encoding* childItems = nullptr;
        // The first child with this tag that is not a sequence ends the search with an error, even
        // if a proper one follows. For a child, BAD_CLASS just means it is not a sequence, so it
        // is reported as that.
        if (OM_uint32 minor = AsSequence(child, &childItems); minor != kOk) {
            return minor == GSSPASN_MIN_BAD_CLASS ? GSSPASN_MIN_NOT_SEQUENCE : minor;
        }
        // Repeated calls with one tag walk through the siblings: with two sequences tagged 5, the
        // first call gives the first, the second call the second, and the third TAG_NOT_FOUND. Any
        // nonzero flag skips a child, including one set through gsspasn_set_flags.
        if (child->flags != 0) {
            continue;
        }
        child->flags = GSSPASN_FLAG_HANDED_OUT;
        return HandOut(child, childItems, pChild, pCount);
    }
    return GSSPASN_MIN_TAG_NOT_FOUND;
}

OM_uint32 gsspasn_get_decode_item(gsspasn_decoding_t handle, OM_uint32 tag,
                                  gsspasn_qngss_type_t type, void* pValue) {
    gssp_encoding* node = Node(handle);
    if (node == nullptr || pValue == nullptr || !ValidType(type)) {
        return kInvalid;
    }
    gssp_encoding* items = nullptr;
    if (OM_uint32 minor = AsSequence(node, &items); minor != kOk) {
        return minor;
    }
    for (std::size_t i = 0; i < items->nChildren; ++i) {
        gssp_encoding* child = items->childEncodings[i];
        // Only the first child with this tag is read, and it is not marked, so asking again gives
        // the same item. Further items with the same tag are reached by index through
        // gsspasn_decode_as_item.
        if (child->tag != tag) {
            continue;
        }
        child->tagging = node->tagging;
        return ReadLeafItem(child, type, pValue, nullptr);
    }
    return GSSPASN_MIN_TAG_NOT_FOUND;
}

OM_uint32 gsspasn_get_decode_tagging(gsspasn_decoding_t handle, gssp_tagging_t* pTagging) {
    return GetField(Node(handle), &gssp_encoding::tagging, pTagging);
}

OM_uint32 gsspasn_set_decode_tagging(gsspasn_decoding_t handle, gssp_tagging_t tagging) {
    return SetField(Node(handle), &gssp_encoding::tagging, tagging, ValidTagging(tagging));
}

OM_uint32 gsspasn_get_decode_class(gsspasn_decoding_t handle, gssp_encoding_class_t* pClass) {
    return GetField(Node(handle), &gssp_encoding::encClass, pClass);
}

OM_uint32 gsspasn_get_decode_tag(gsspasn_decoding_t handle, int index,
                                 gsspasn_encoding_type_t* pType, OM_uint32* pTag) {
    gssp_encoding* target = nullptr;
    if (OM_uint32 minor = NodeOrChild(handle, index, pType != nullptr && pTag != nullptr, &target);
        minor != kOk) {
        return minor;
    }
    // For an explicit node the type comes from the inner element, while the tag returned is that
    // of the outer node, the one given when encoding.
    const Identity id = Identify(target, target->tagging);
    if (id.minor != kOk) {
        return id.minor;
    }
    *pType = id.type;
    *pTag = target->tag;
    return kOk;
}

OM_uint32 gsspasn_decode_as_sequence(gsspasn_decoding_t handle, int index,
                                     gsspasn_decoding_t* pChild, OM_uint32* pCount) {
    gssp_encoding* target = nullptr;
    if (OM_uint32 minor =
            NodeOrChild(handle, index, pChild != nullptr && pCount != nullptr, &target);
        minor != kOk) {
        return minor;
    }
    gssp_encoding* items = nullptr;
    if (OM_uint32 minor = AsSequence(target, &items); minor != kOk) {
        return minor;
    }
    // Unlike gsspasn_get_decode_sequence, this neither looks at the flags nor sets them, so the
    // same index can be opened repeatedly.
    return HandOut(target, items, pChild, pCount);
}

OM_uint32 gsspasn_decode_as_item(gsspasn_decoding_t handle, int index, gsspasn_qngss_type_t* pType,
                                 void* pValue) {
    gssp_encoding* node = Node(handle);
    if (node == nullptr || index < 0 || pType == nullptr || pValue == nullptr ||
        !ValidType(*pType)) {
        return kInvalid;
    }
    gssp_encoding* child = nullptr;
    if (OM_uint32 minor = ChildAt(node, index, &child); minor != kOk) {
        return minor;
    }
    // pType is both input and output: after BAD_DECODE_TYPE it holds the type derived from the
    // universal tag. Asking for STR on an INTEGER item leaves INT64 there, and a retry then needs
    // a pValue with room for 64 bits.
    return ReadLeafItem(child, *pType, pValue, pType);
}

OM_uint32 gsspasn_get_flags(gsspasn_decoding_t handle, OM_uint32* pFlags) {
    return GetField(Node(handle), &gssp_encoding::flags, pFlags);
}

OM_uint32 gsspasn_set_flags(gsspasn_decoding_t handle, OM_uint32 flags) {
    // Every value is allowed. Setting 0 on a sequence lets gsspasn_get_decode_sequence find it
    // again.
    return SetField(Node(handle), &gssp_encoding::flags, flags, true);
}

OM_uint32 gsspasn_convert_to_qngss_type(OM_uint32 universalTag, gsspasn_qngss_type_t* pType) {
    if (pType == nullptr) {
        return kInvalid;
    }
    // A tag without a mapping, ENUMERATED among them, still returns kOk, so callers have to look
    // for UNKNOWN in the result.
    switch (universalTag) {
        case GSSPASN_TYPE_INTEGER:
            *pType = GSSPASN_QNGSS_TYPE_INT64;
            break;
        case GSSPASN_TYPE_OCTET_STRING:
            *pType = GSSPASN_QNGSS_TYPE_BUFFER;
            break;
        case GSSPASN_TYPE_OID:
            *pType = GSSPASN_QNGSS_TYPE_OID;
            break;
        case GSSPASN_TYPE_UTF8String:
        case GSSPASN_TYPE_IA5String:
            *pType = GSSPASN_QNGSS_TYPE_STR;
            break;
        default:
            *pType = GSSPASN_QNGSS_TYPE_UNKNOWN;
            break;
    }
    return kOk;
}

OM_uint32 gsspasn_convert_to_asn_type(gsspasn_qngss_type_t type, gsspasn_encoding_type_t* pTag) {
    if (pTag == nullptr) {
        return kInvalid;
    }
    // BYTE and ENUM fall to the default and give UNKNOWN. The encoder does not go through this
    // mapping; the tags it writes come from UniversalTagFor.
    switch (type) {
        case GSSPASN_QNGSS_TYPE_INT16:
        case GSSPASN_QNGSS_TYPE_INT32:
        case GSSPASN_QNGSS_TYPE_INT64:
            *pTag = GSSPASN_TYPE_INTEGER;
            break;
        case GSSPASN_QNGSS_TYPE_BUFFER:
            *pTag = GSSPASN_TYPE_OCTET_STRING;
            break;
        case GSSPASN_QNGSS_TYPE_OID:
            *pTag = GSSPASN_TYPE_OID;
            break;
        case GSSPASN_QNGSS_TYPE_STR:
            *pTag = GSSPASN_TYPE_UTF8String;
            break;
        default:
            *pTag = GSSPASN_TYPE_UNKNOWN;
            break;
    }
    return kOk;
}

}  // extern "C"
