// Writer of configuration images (format in cfg_image.h).
//
// Used by the build-time generator that turns the readable configuration into
// the built-in image, and by tests to make small images. The layout follows
// the conventions of the built-in images: element records root first, then
// the root's children, then each top-level section's descendants level by
// level; attribute and data records in document order; attributes of an
// element sorted by name (byte order); each distinct string stored once; the
// string area padded with NUL bytes to a multiple of 4 image bytes.
#ifndef QNGSS_CFG_IMAGE_WRITER_H
#define QNGSS_CFG_IMAGE_WRITER_H

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qngss {

struct CfgNode {
    std::string sName;
    std::vector<std::pair<std::string, std::string>> aAttributes;
    std::vector<std::string> aData;  // one data record per entry
    std::vector<CfgNode> aChildren;
};

// Lays the tree out as an image. Fails (with a reason) for trees the format
// cannot carry: an empty or NUL-containing name, a text with a NUL byte, no
// attribute or no data record anywhere (each table holds at least one
// record), or sizes beyond the 32-bit fields.
std::expected<std::vector<std::uint8_t>, std::string> WriteCfgImage(const CfgNode& root,
                                                                    std::uint32_t uSequence = 0);

}  // namespace qngss

#endif  // QNGSS_CFG_IMAGE_WRITER_H
