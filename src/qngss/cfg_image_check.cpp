// Validation of configuration images.
#include "qngss/cfg_image_check.h"

#include <cstring>
#include <memory>
#include <new>

#include "qngss/cfg_image.h"

namespace qngss {

namespace {

// Builds the value from single bytes, so the result depends on neither the host's byte order nor
// the alignment of off. Each byte is widened to 32 bits unsigned before its shift, which keeps a
// high top byte from overflowing a signed int: FF FF FF FF gives -1. Nothing is bounds-checked
// here; the caller must already know that off + 3 lies inside b.
std::int32_t I32(std::span<const std::uint8_t> b, std::size_t off) {
    std::uint32_t v =
        static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
        static_cast<std::uint32_t>(b[off + 2]) << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
    return static_cast<std::int32_t>(v);
}

// The round trip through the signed value keeps all 32 bits. A string offset with the top bit set
// thus stays a huge number and fails the size test in StringArea instead of turning negative.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint32_t>(I32(b, off));
}

// The nine header fields that must not be negative, as read from the image.
struct HeaderFields {
    std::int32_t eOff, eCnt, aOff, aCnt, dOff, dCnt, sOff, sCnt, sSize;
};

// Needs the full 44 header bytes, as the last read covers bytes 40 to 43. The values fill the
// struct by position, so their order must match the member order of HeaderFields. The version and
// Sequence at bytes 0 to 7 are left out.
HeaderFields ReadHeader(std::span<const std::uint8_t> b) {
    return {I32(b, 8),  I32(b, 12), I32(b, 16), I32(b, 20), I32(b, 24),
            I32(b, 28), I32(b, 32), I32(b, 36), I32(b, 40)};
}

bool AnyNegative(const HeaderFields& h) {
    return h.eOff < 0 || h.eCnt < 0 || h.aOff < 0 || h.aCnt < 0 || h.dOff < 0 || h.dCnt < 0 ||
           h.sOff < 0 || h.sCnt < 0 || h.sSize < 0;
}

// String offsets relative to the area; the area is known to lie inside the
// image and to begin and end with NUL, so every accepted offset names a
// terminated string.
class StringArea {
public:
    StringArea(std::span<const std::uint8_t> area) : m_area(area) {}

    // The byte before the offset must be NUL, so only the start of a string is accepted, not a
    // position inside one. With the area 00 'a' 'b' 00, offset 1 passes, while 2 and 3 are
    // refused.
    bool NonEmpty(std::uint32_t o) const {
        return o > 0 && o < m_area.size() && m_area[o] != 0 && m_area[o - 1] == 0;
    }
    bool PossiblyEmpty(std::uint32_t o) const {
        // Offset 0 is accepted before m_area[o - 1] is evaluated, since o - 1 would wrap around
        // there.
        return o < m_area.size() && (o == 0 || m_area[o - 1] == 0);
    }

private:
    std::span<const std::uint8_t> m_area;
};

// lastIndex is an index, not a count, hence the + 1: elements at offset 44 with last index 2 end
// at 44 + 3 * 36 = 152. The 64-bit arithmetic holds the result for any 32-bit inputs.
bool TableFits(std::int32_t off, std::int32_t lastIndex, std::int64_t recSize,
               std::int64_t imageEnd) {
    std::int64_t end =
        static_cast<std::int64_t>(off) + (static_cast<std::int64_t>(lastIndex) + 1) * recSize;
    return end <= imageEnd;
}

// A range {index, Count} of a table whose last record index is `lastIndex`:
// it lies within the Count + 1 records; an empty range may start just past
// the last record.
bool RangeFits(std::int32_t index, std::int32_t count, std::int32_t lastIndex) {
    if (index < 0 || count < 0) {
        return false;
    }
    // With last index 4, {3, 2} gives 4 and fits, {5, 0} also gives 4 and fits as an empty range,
    // and {4, 2} gives 5 and is refused. The sum is widened first so that two large values cannot
    // wrap.
    return static_cast<std::int64_t>(index) + count - 1 <= lastIndex;
}

// Walks the child ranges from the root; every element may be reached once.
// A range that reaches an element again would make any tree walk loop (or
// visit a subtree twice), so such images are refused.
CfgImageFault CheckAcyclic(std::span<const std::uint8_t> b, const HeaderFields& h) {
    const std::size_t n = static_cast<std::size_t>(h.eCnt) + 1;
    // The trailing parentheses zero the marks; the stack needs no clearing because each slot is
    // written before it is read. The nothrow form turns exhausted memory into a fault code, which
    // matters because CheckCfgImage is noexcept and an exception would end the process.
    std::unique_ptr<std::uint8_t[]> seen(new (std::nothrow) std::uint8_t[n]());
    std::unique_ptr<std::int32_t[]> stack(new (std::nothrow) std::int32_t[n]);
    if (!seen || !stack) {
        return CfgImageFault::NoMemory;
    }
    std::size_t depth = 0;
    stack[depth++] = 0;
    // The root is marked up front, so a child range that leads back to element 0 counts as a
    // repeat.
    seen[0] = 1;
    while (depth > 0) {
        std::int32_t id = stack[--depth];
        std::size_t rec =
            static_cast<std::size_t>(h.eOff) + static_cast<std::size_t>(id) * QNGSS_ELEMENT_SIZE;
        std::int32_t first = I32(b, rec + 12);
        std::int32_t count = I32(b, rec + 16);
        for (std::int32_t k = 0; k < count; ++k) {
            std::int32_t child = first + k;
            // No bounds check is needed on child, because CheckCfgImage has already passed every
            // element's child range through RangeFits.
            if (seen[child]) {
                return CfgImageFault::CyclicChildren;
            }
            seen[child] = 1;
            stack[depth++] = child;  // at most n pushes in total: each element once
        }
    }
    return CfgImageFault::None;
}

}  // namespace

// Reads only the header, so a caller can pass just its 44 bytes and learn how large the image says
// it is. The result may exceed image.size(); -1 means a short header or a negative field. The
// version is not looked at.
std::int64_t CfgImageClaimedSize(std::span<const std::uint8_t> image) noexcept {
    if (image.size() < QNGSS_HEADER_SIZE) {
        return -1;
    }
    HeaderFields h = ReadHeader(image);
    if (AnyNegative(h)) {
        return -1;
    }
    return static_cast<std::int64_t>(h.sOff) + h.sSize;
}

// The order of the checks matters: each stage reads only bytes that earlier stages proved to be
// inside b, and the first failure decides the fault returned.
CfgImageFault CheckCfgImage(std::span<const std::uint8_t> b) noexcept {
    if (b.size() < QNGSS_HEADER_SIZE) {
        return CfgImageFault::Truncated;
    }
    if (I32(b, 0) != QNGSS_CONFIG_VERSION) {
        return CfgImageFault::BadVersion;
    }
    const HeaderFields h = ReadHeader(b);
    if (AnyNegative(h)) {
        return CfgImageFault::NegativeField;
    }
    // The size is checked before anything behind the header is read.
    const std::int64_t end = static_cast<std::int64_t>(h.sOff) + h.sSize;
    if (end > static_cast<std::int64_t>(b.size())) {
        return CfgImageFault::Truncated;
    }
    // The zero-size test must come first: an empty area may start exactly at the end of b, where
    // there is no byte to read. It also guarantees that end - 1 below lies within the area.
    if (h.sSize == 0 || b[static_cast<std::size_t>(h.sOff)] != 0) {
        return CfgImageFault::BadStringArea;
    }
    if (b[static_cast<std::size_t>(end - 1)] != 0) {
        return CfgImageFault::UnterminatedString;
    }
    // Tables are measured against the end of the string area, not b.size(), so bytes trailing the
    // image cannot hold records.
    if (!TableFits(h.eOff, h.eCnt, QNGSS_ELEMENT_SIZE, end) ||
        !TableFits(h.aOff, h.aCnt, QNGSS_ATTRIBUTE_SIZE, end) ||
        !TableFits(h.dOff, h.dCnt, QNGSS_DATA_SIZE, end)) {
        return CfgImageFault::TableOutOfImage;
    }
    const StringArea strings(
        b.subspan(static_cast<std::size_t>(h.sOff), static_cast<std::size_t>(h.sSize)));

    // The bound is inclusive because eCnt is the last index, so element 0 always exists. The
    // 64-bit counter also keeps the record offset from overflowing.
    for (std::int64_t i = 0; i <= h.eCnt; ++i) {
        const std::size_t rec = static_cast<std::size_t>(h.eOff + i * QNGSS_ELEMENT_SIZE);
        const std::int32_t parent = I32(b, rec + 4);
        if (parent < 0 || parent > h.eCnt) {
            return CfgImageFault::BadParent;
        }
        if (!strings.NonEmpty(U32(b, rec + 8))) {
            return CfgImageFault::BadElementName;
        }
        if (!RangeFits(I32(b, rec + 12), I32(b, rec + 16), h.eCnt) ||
            !RangeFits(I32(b, rec + 20), I32(b, rec + 24), h.aCnt) ||
            !RangeFits(I32(b, rec + 28), I32(b, rec + 32), h.dCnt)) {
            return CfgImageFault::BadRange;
        }
    }
    for (std::int64_t i = 0; i <= h.aCnt; ++i) {
        const std::size_t rec = static_cast<std::size_t>(h.aOff + i * QNGSS_ATTRIBUTE_SIZE);
        // A name must have text, but a value may be the empty string.
        if (!strings.NonEmpty(U32(b, rec)) || !strings.PossiblyEmpty(U32(b, rec + 4))) {
            return CfgImageFault::BadAttribute;
        }
    }
    for (std::int64_t i = 0; i <= h.dCnt; ++i) {
        const std::size_t rec = static_cast<std::size_t>(h.dOff + i * QNGSS_DATA_SIZE);
        if (!strings.PossiblyEmpty(U32(b, rec))) {
            return CfgImageFault::BadData;
        }
    }
    // Runs last because the walk follows child ranges without checking them.
    return CheckAcyclic(b, h);
}

const char* CfgImageFaultText(CfgImageFault fault) noexcept {
    switch (fault) {
        case CfgImageFault::None:
            return "valid";
        case CfgImageFault::Truncated:
            return "image shorter than its header or string area claims";
        case CfgImageFault::BadVersion:
            return "unsupported image version";
        case CfgImageFault::NegativeField:
            return "negative offset, count or size in the header";
        case CfgImageFault::BadStringArea:
            return "string area empty or not starting with NUL";
        case CfgImageFault::UnterminatedString:
            return "string area not NUL-terminated";
        case CfgImageFault::TableOutOfImage:
            return "table runs past the end of the image";
        case CfgImageFault::BadParent:
            return "element parent outside the element table";
        case CfgImageFault::BadElementName:
            return "element name is not a string of the image";
        case CfgImageFault::BadRange:
            return "element range outside its table";
        case CfgImageFault::BadAttribute:
            return "attribute name or value is not a string of the image";
        case CfgImageFault::BadData:
            return "data text is not a string of the image";
        case CfgImageFault::CyclicChildren:
            return "child ranges reach an element twice";
        case CfgImageFault::NoMemory:
            return "out of memory";
    }
    // Reached only by a value outside the listed faults. Without a default label, compilers can
    // warn when a new enumerator is not handled above.
    return "unknown";
}

}  // namespace qngss
