// Flat-buffer DER routines: size, write and read single elements at an
// offset in one buffer, without a tree.
#include <cstdlib>
#include <cstring>
#include <span>

#include "qngss/der_codec.h"
#include "qngss/der_gsspder.h"

namespace {

namespace der = qngss::der;

constexpr OM_uint32 kOk = QNGSS_MIN_SUCCESS;
constexpr OM_uint32 kInvalid = QNGSS_MIN_INVALID_ARGUMENT;

// The cast to unsigned turns a negative class into a huge number, so one comparison refuses both
// ends: -1 becomes 4294967295, which is above 3.
bool ValidClass(gssp_encoding_class_t cls) {
    return static_cast<unsigned>(cls) <= static_cast<unsigned>(GSSP_ENC_PRIVATE);
}

bool Usable(const qngss_buffer_desc* buffer) {
    return buffer != nullptr && buffer->value != nullptr && buffer->length != 0;
}

// The `size` octets at *pOffset when they lie inside the buffer, else an
// empty span (nothing may then be written).
std::span<std::uint8_t> Room(const uint64_t* pOffset, qngss_buffer_desc* pBuffer, uint64_t size) {
    // The offset is compared with the length before the subtraction, so the subtraction cannot
    // wrap. With a length of 10 and an offset of 8, two octets remain: a size of 3 is refused and
    // a size of 2 is granted.
    if (pOffset == nullptr || !Usable(pBuffer) || *pOffset > pBuffer->length ||
        size > pBuffer->length - *pOffset) {
        return {};
    }
    return {static_cast<std::uint8_t*>(pBuffer->value) + *pOffset, static_cast<std::size_t>(size)};
}

// One element written in place at *pOffset: header, then the contents from
// `fill` (which writes exactly `contentsSize` octets). Refused, with nothing
// written, when it does not fit.
template <class Fill>
OM_uint32 PutElement(bool constructed, OM_uint32 tag, uint64_t length, uint64_t contentsSize,
                     uint64_t* pOffset, qngss_buffer_desc* pBuffer, Fill fill) {
    // `length` is the number stated in the header, `contentsSize` the number of octets written
    // after it. They differ when only a header is wanted: the stated length may then be 200 while
    // `contentsSize` is 0, and only the header has to fit.
    const uint64_t header = der::HeaderSize(tag, length);
    // Guards the sum below. A wrapped total would look small and pass the room check.
    if (contentsSize > UINT64_MAX - header) {
        return kInvalid;
    }
    const std::span<std::uint8_t> room = Room(pOffset, pBuffer, header + contentsSize);
    // A DER header takes at least two octets, so the requested size is never 0 and an empty span
    // can only mean refusal.
    if (room.empty()) {
        return kInvalid;
    }
    // Every element of this format is written as class PRIVATE.
    der::WriteHeader(room, GSSP_ENC_PRIVATE, constructed, tag, length);
    // The room was cut to header plus contents, so what is left after the header is exactly
    // `contentsSize` octets. The offset moves only after this, which leaves it unchanged on each
    // refusal above.
    fill(room.subspan(static_cast<std::size_t>(header)));
    *pOffset += room.size();
    return kOk;
}

// `header` has meaning only while `minor` is kOk; callers must test `minor` first.
struct Decoded {
    der::Header header;
    OM_uint32 minor = kOk;
};

// Reads a header at *pOffset, leaving the offset unchanged.
Decoded Peek(const qngss_buffer_desc* pBuffer, uint64_t offset) {
    Decoded d;
    // A null value with length 0 passes here as an empty buffer and is then refused below as too
    // short, so the caller sees a length error and not an argument error.
    if (pBuffer == nullptr || (pBuffer->value == nullptr && pBuffer->length != 0)) {
        d.minor = kInvalid;
        return d;
    }
    // The shortest element is one identifier octet and one length octet. Testing the offset first
    // keeps the subtraction from wrapping.
    if (offset >= pBuffer->length || pBuffer->length - offset < 2) {
        d.minor = GSSP_MIN_DER_BAD_LENGTH;
        return d;
    }
    const std::span<const std::uint8_t> in(
        static_cast<const std::uint8_t*>(pBuffer->value) + offset, pBuffer->length - offset);
    const der::HeaderResult r = der::ReadHeader(in);
    // Only a bad tag is reported as a bad encoding; the other header errors come back as a bad
    // length.
    if (!r.header) {
        d.minor = r.error == der::HeaderError::kBadTag ? GSSP_MIN_DER_BAD_ENCODING
                                                       : GSSP_MIN_DER_BAD_LENGTH;
        return d;
    }
    d.header = *r.header;
    return d;
}

// A primitive element with the expected tag at *pOffset; contents as a span.
OM_uint32 ReadPrimitive(const qngss_buffer_desc* pBuffer, OM_uint32 expectedTag, uint64_t* pOffset,
                        gssp_encoding_class_t* pClass, std::span<const std::uint8_t>* contents) {
    // Only these two pointers are checked here; `contents` must be valid, and Peek checks the
    // buffer. The offset, class and contents are written on success only.
    if (pOffset == nullptr || pClass == nullptr) {
        return kInvalid;
    }
    const Decoded d = Peek(pBuffer, *pOffset);
    if (d.minor != kOk) {
        return d.minor;
    }
    // The class is not compared with anything. It is handed back through pClass, so a caller that
    // cares about it has to check it.
    if (d.header.constructed || d.header.tag != expectedTag) {
        return GSSP_MIN_DER_BAD_ENCODING;
    }
    // The span points into the caller's buffer and lives no longer than that buffer does. It must
    // be computed while *pOffset still marks the start of the element, hence before the offset is
    // advanced.
    const auto* base = static_cast<const std::uint8_t*>(pBuffer->value);
    *contents = {base + *pOffset + d.header.headerLength,
                 static_cast<std::size_t>(d.header.length)};
    *pClass = static_cast<gssp_encoding_class_t>(d.header.cls);
    *pOffset += d.header.headerLength + d.header.length;
    return kOk;
}

}  // namespace

extern "C" {

// Gives the contents octets alone, without identifier or length octets. 127 needs one octet (7F),
// 128 needs two (00 80) because a leading 80 would read as negative, and -128 needs one (80).
OM_uint32 gsspder2_GetLengthof_INTEGER(int64_t value, uint64_t* pSize) {
    if (pSize == nullptr) {
        return kInvalid;
    }
    *pSize = der::IntegerContentsSize(value);
    return kOk;
}

// For tags below 31 the result steps with the contents size: 127 gives 2 octets, 128 gives 3
// (length octets 81 80) and 256 gives 4 (82 01 00). A tag of 31 adds one more identifier octet.
OM_uint32 gsspder2_GetLengthof_Header(OM_uint32 tag, uint64_t contentsSize, uint64_t* pSize) {
    if (pSize == nullptr) {
        return kInvalid;
    }
    *pSize = der::HeaderSize(tag, contentsSize);
    return kOk;
}

// Gives the number of octets by which gsspder2_Encode_INTEGER advances the offset for the same
// value and tag. Value 128 with tag 2 has two contents octets and a two-octet header, so 4.
OM_uint32 gsspder2_CalculateEncodedSize_INTEGER(int64_t value, OM_uint32 tag,
                                                gssp_tagging_t tagging, uint64_t* pSize) {
    if (pSize == nullptr || tagging != GSSP_TAGGING_IMPLICIT) {
        return kInvalid;
    }
    const std::size_t contents = der::IntegerContentsSize(value);
    *pSize = der::HeaderSize(tag, contents) + contents;
    return kOk;
}

// Only the length of pData is used, so a size can be asked for before the data exists. 300 octets
// under tag 4 need one identifier octet and three length octets, 304 in all.
OM_uint32 gsspder2_CalculateEncodedSize_OCTET(const qngss_buffer_desc* pData, OM_uint32 tag,
                                              gssp_tagging_t tagging, uint64_t* pSize) {
    if (pData == nullptr || pSize == nullptr || tagging != GSSP_TAGGING_IMPLICIT) {
        return kInvalid;
    }
    *pSize = der::HeaderSize(tag, pData->length) + pData->length;
    return kOk;
}

// Writes the header only; contentsLength is stated in it but no room for the contents is checked
// or reserved. The offset ends where the contents must go, and the caller writes them there.
// encClass is validated, yet has no influence on the octets written.
OM_uint32 gsspder2_GenerateHeader(uint64_t contentsLength, int constructed, OM_uint32 tag,
                                  gssp_encoding_class_t encClass, uint64_t* pOffset,
                                  qngss_buffer_desc* pBuffer) {
    if (!ValidClass(encClass)) {
        return kInvalid;
    }
    return PutElement(constructed != 0, tag, contentsLength, 0, pOffset, pBuffer,
                      [](std::span<std::uint8_t>) {});
}

// The caller must know the total size of the members beforehand, for instance by adding up the
// CalculateEncodedSize results, then write them after this header. With contentsLength 200 and tag
// 16 the header is F0 81 C8 and the offset moves by 3.
OM_uint32 gsspder2_Encode_SEQUENCE(uint64_t contentsLength, OM_uint32 tag, gssp_tagging_t tagging,
                                   gssp_encoding_class_t encClass, uint64_t* pOffset,
                                   qngss_buffer_desc* pBuffer) {
    if (tagging != GSSP_TAGGING_IMPLICIT) {
        return kInvalid;
    }
    return gsspder2_GenerateHeader(contentsLength, 1, tag, encClass, pOffset, pBuffer);
}

// Value -129 with tag 2 gives C2 02 FF 7F: private class with tag 2, two contents octets, then the
// minimal two's-complement form. The offset moves by 4.
OM_uint32 gsspder2_Encode_INTEGER(int64_t value, OM_uint32 tag, gssp_tagging_t tagging,
                                  gssp_encoding_class_t encClass, uint64_t* pOffset,
                                  qngss_buffer_desc* pBuffer) {
    if (tagging != GSSP_TAGGING_IMPLICIT || !ValidClass(encClass)) {
        return kInvalid;
    }
    const std::size_t n = der::IntegerContentsSize(value);
    return PutElement(false, tag, n, n, pOffset, pBuffer, [value](std::span<std::uint8_t> out) {
        der::WriteIntegerContents(out, value);
    });
}

OM_uint32 gsspder2_Encode_OCTET(const qngss_buffer_desc* pData, OM_uint32 tag,
                                gssp_tagging_t tagging, gssp_encoding_class_t encClass,
                                uint64_t* pOffset, qngss_buffer_desc* pBuffer) {
    // A null value is accepted when the length is 0; the element is then just a header with length
    // 0.
    if (pData == nullptr || (pData->value == nullptr && pData->length != 0) ||
        tagging != GSSP_TAGGING_IMPLICIT || !ValidClass(encClass)) {
        return kInvalid;
    }
    return PutElement(false, tag, pData->length, pData->length, pOffset, pBuffer,
                      [pData](std::span<std::uint8_t> out) {
                          // Keeps memcpy from being called with the null pointer that an empty
                          // string may carry.
                          if (!out.empty()) {
                              std::memcpy(out.data(), pData->value, out.size());
                          }
                      });
}

// Steps over one whole element of a sequence per call and reports its tag. *pCovered counts the
// octets of the sequence consumed so far and must start at 0. In a sequence of 10 octets holding
// elements of 4 and 6, it goes to 4, then 10, and the third call sets *pFound to 0. On an error no
// output is changed, *pFound included, so the return value must be checked first.
OM_uint32 gsspder2_PeekNextTag(const qngss_buffer_desc* pBuffer, uint64_t* pOffset,
                               uint64_t sequenceLength, OM_uint32* pTag, uint64_t* pCovered,
                               int* pFound) {
    if (pOffset == nullptr || pTag == nullptr || pCovered == nullptr || pFound == nullptr) {
        return kInvalid;
    }
    // The end of the sequence is a success, with *pTag left as it was. Past this point *pCovered
    // is below sequenceLength, which keeps the subtraction further down from wrapping.
    if (*pCovered >= sequenceLength) {
        *pFound = 0;
        return kOk;
    }
    const Decoded d = Peek(pBuffer, *pOffset);
    if (d.minor != kOk) {
        return d.minor;
    }
    const uint64_t size = d.header.headerLength + d.header.length;
    // The element must lie inside what remains of the sequence.
    if (size > sequenceLength - *pCovered) {
        return GSSP_MIN_DER_BAD_LENGTH;
    }
    *pTag = d.header.tag;
    *pOffset += size;
    *pCovered += size;
    *pFound = 1;
    return kOk;
}

// Advances past the header only, so the offset lands on the first contents octet. That lets a
// caller enter a constructed element and read its members in turn, where gsspder2_PeekNextTag
// would jump over them.
OM_uint32 gsspder2_DecodeHeader(const qngss_buffer_desc* pBuffer, uint64_t* pOffset,
                                uint64_t* pContentsLength, gssp_encoding_class_t* pClass,
                                int* pConstructed, OM_uint32* pTag) {
    if (pOffset == nullptr || pContentsLength == nullptr || pClass == nullptr ||
        pConstructed == nullptr || pTag == nullptr) {
        return kInvalid;
    }
    const Decoded d = Peek(pBuffer, *pOffset);
    if (d.minor != kOk) {
        return d.minor;
    }
    *pContentsLength = d.header.length;
    *pClass = static_cast<gssp_encoding_class_t>(d.header.cls);
    *pConstructed = d.header.constructed ? 1 : 0;
    *pTag = d.header.tag;
    *pOffset += d.header.headerLength;
    return kOk;
}

// On success with contents, pOut receives a fresh copy that the caller frees with
// gssp_release_buffer; a value already in pOut is overwritten, not freed.
OM_uint32 gsspder2_Decode_OCTET(const qngss_buffer_desc* pBuffer, OM_uint32 expectedTag,
                                uint64_t* pOffset, gssp_encoding_class_t* pClass,
                                qngss_buffer_desc* pOut) {
    if (pOut == nullptr) {
        return kInvalid;
    }
    std::span<const std::uint8_t> contents;
    // pOffset is tested here only to allow the read; ReadPrimitive is what refuses a null one.
    const uint64_t start = pOffset != nullptr ? *pOffset : 0;
    if (OM_uint32 minor = ReadPrimitive(pBuffer, expectedTag, pOffset, pClass, &contents);
        minor != kOk) {
        return minor;
    }
    // An empty string succeeds with the offset advanced and pOut untouched, so the caller must
    // have set pOut to empty before the call.
    if (contents.empty()) {
        return kOk;
    }
    void* copy = std::calloc(1, contents.size());
    // ReadPrimitive has already moved the offset. Putting it back lets the caller repeat the read
    // from the same element.
    if (copy == nullptr) {
        *pOffset = start;
        return QNGSS_MIN_NO_MEMORY;
    }
    std::memcpy(copy, contents.data(), contents.size());
    pOut->length = contents.size();
    pOut->value = copy;
    return kOk;
}

// *pValue is written on success only. When the contents are refused as an INTEGER, the offset
// returns to the start of the element, though *pClass has been set by then.
OM_uint32 gsspder2_Decode_INTEGER(const qngss_buffer_desc* pBuffer, OM_uint32 expectedTag,
                                  uint64_t* pOffset, gssp_encoding_class_t* pClass,
                                  int64_t* pValue) {
    if (pValue == nullptr || pOffset == nullptr) {
        return kInvalid;
    }
    std::span<const std::uint8_t> contents;
    const uint64_t start = *pOffset;
    if (OM_uint32 minor = ReadPrimitive(pBuffer, expectedTag, pOffset, pClass, &contents);
        minor != kOk) {
        return minor;
    }
    const auto value = der::DecodeInteger(contents);
    if (!value) {
        *pOffset = start;
        return GSSP_MIN_DER_BAD_ENCODING;
    }
    *pValue = *value;
    return kOk;
}

}  // extern "C"
