// Validation of configuration images (see cfg_image.h for the format).
//
// The check is a pure function over a byte view: every offset, count and
// string it looks at is bounds-checked against the view itself, with 64-bit
// arithmetic, so it is safe on hostile input (files, fuzzers). The Tcfg open
// and reload operations accept an image only when this check passes.
#ifndef QNGSS_CFG_IMAGE_CHECK_H
#define QNGSS_CFG_IMAGE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace qngss {

enum class CfgImageFault {
    None = 0,
    Truncated,           // shorter than the header, or than Strings.offset + Strings.Size
    BadVersion,          // QngssConfigVersion is not 2
    NegativeField,       // a header offset, count or size below 0
    BadStringArea,       // empty string area, or it does not begin with NUL
    UnterminatedString,  // the last byte of the string area is not NUL
    TableOutOfImage,     // a table runs past the end of the image
    BadParent,           // an element's ParentId lies outside the element table
    BadElementName,      // an element name is not a non-empty string of the area
    BadRange,            // a child/attribute/data range is negative or outside its table
    BadAttribute,        // an attribute name or value is not a string of the area
    BadData,             // a data text is not a string of the area
    CyclicChildren,      // a child range reaches an element a second time (cycle or sharing)
    NoMemory,            // the check itself ran out of memory
};

// Returns CfgImageFault::None when `image` is a valid configuration image.
CfgImageFault CheckCfgImage(std::span<const std::uint8_t> image) noexcept;

// Short English text of a fault, for diagnostics.
const char* CfgImageFaultText(CfgImageFault fault) noexcept;

// Number of bytes an image claims (Strings.offset + Strings.Size), or -1 when
// the view is shorter than a header or a field is negative.
std::int64_t CfgImageClaimedSize(std::span<const std::uint8_t> image) noexcept;

}  // namespace qngss

#endif  // QNGSS_CFG_IMAGE_CHECK_H
