// Writer of configuration images.
#include "qngss/cfg_image_writer.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <string_view>

#include "qngss/cfg_image.h"

namespace qngss {

namespace {

// Largest image end the writer accepts. The header's offsets and sizes are written as signed
// 32-bit values, so nothing past this could be addressed.
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// One element record in the making. Its position in the vector is the element's index in the
// image, and nParent and nFirstChild are such indices. PlaceElements fills the tree fields;
// PlaceRecords later sets nFirstAttribute and nFirstData. pNode borrows from the caller's tree,
// which must stay unmoved until the image is written.
struct Placed {
    const CfgNode* pNode = nullptr;
    std::int32_t nParent = 0;
    std::int32_t nDepth = 0;
    std::int32_t nFirstChild = 0;
    std::int32_t nFirstAttribute = 0;
    std::int32_t nFirstData = 0;
};

// Element order: root, the root's children, then each top-level section's
// descendants breadth first. A leaf's first-child index is the position its
// children would take.
std::vector<Placed> PlaceElements(const CfgNode& root) {
    std::vector<Placed> order;
    order.push_back({&root, 0, 0, 1, 0, 0});
    for (const CfgNode& c : root.aChildren) {
        order.push_back({&c, 0, 1, 0, 0, 0});
    }
    // Each section has its own queue, so its descendants are all placed before the next section's,
    // and siblings stay contiguous. With root children A and B, A holding a1 and a2, and a1
    // holding x, the order is root, A, B, a1, a2, x. A gets first child 3 and a1 gets 5; the
    // leaves a2, x and B all get 6.
    for (std::size_t s = 0; s < root.aChildren.size(); ++s) {
        std::vector<std::size_t> queue{s + 1};
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::size_t e = queue[q];
            order[e].nFirstChild = static_cast<std::int32_t>(order.size());
            // The node pointer is copied out because push_back below may move the Placed records.
            // A reference into order would dangle, while indices and node pointers stay valid.
            const CfgNode* node = order[e].pNode;
            for (const CfgNode& c : node->aChildren) {
                queue.push_back(order.size());
                order.push_back({&c, static_cast<std::int32_t>(e), order[e].nDepth + 1, 0, 0, 0});
            }
        }
    }
    return order;
}

// Attribute and data records follow the document order of the elements.
void PlaceRecords(const CfgNode& node, std::map<const CfgNode*, std::size_t>& index,
                  std::vector<Placed>& order, std::int32_t& nAttr, std::int32_t& nData) {
    // The walk is preorder, so record numbers do not follow element numbers. If only A (one
    // attribute), its child a1 (two) and A's sibling B (one) have attributes, they start at 0, 1
    // and 3, although B's element record precedes a1's. An element without records gets the
    // current counter as its start.
    Placed& p = order[index.at(&node)];
    p.nFirstAttribute = nAttr;
    p.nFirstData = nData;
    nAttr += static_cast<std::int32_t>(node.aAttributes.size());
    nData += static_cast<std::int32_t>(node.aData.size());
    for (const CfgNode& c : node.aChildren) {
        PlaceRecords(c, index, order, nAttr, nData);
    }
}

// Builds the string area and hands out offsets into it. Offset 0 is the leading NUL and serves as
// the empty string. If "ab" is interned first it gets offset 1, and the next new text gets 4.
class StringPool {
public:
    StringPool() : m_area(1, '\0') {}

    std::uint32_t Intern(const std::string& s) {
        if (s.empty()) {
            return 0;
        }
        auto it = m_offsets.find(s);
        if (it != m_offsets.end()) {
            return it->second;
        }
        auto off = static_cast<std::uint32_t>(m_area.size());
        m_area.append(s);
        m_area.push_back('\0');
        m_offsets.emplace(s, off);
        return off;
    }
    // An empty data text gets a terminator of its own rather than the area's
    // leading empty string, as the built-in images lay it out.
    std::uint32_t EmptyDataText() {
        // The offset is not entered in m_offsets, so two empty data texts get two different
        // offsets and Distinct() counts neither.
        auto off = static_cast<std::uint32_t>(m_area.size());
        m_area.push_back('\0');
        return off;
    }
    const std::string& Area() const { return m_area; }
    std::size_t Distinct() const { return m_offsets.size(); }

private:
    std::string m_area;
    std::map<std::string, std::uint32_t> m_offsets;
};

// Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// caller must ensure that off + 4 does not exceed the size of out.
void Put32(std::vector<std::uint8_t>& out, std::size_t off, std::uint32_t v) {
    out[off] = static_cast<std::uint8_t>(v);
    out[off + 1] = static_cast<std::uint8_t>(v >> 8);
    out[off + 2] = static_cast<std::uint8_t>(v >> 16);
    out[off + 3] = static_cast<std::uint8_t>(v >> 24);
}

void PutI32(std::vector<std::uint8_t>& out, std::size_t off, std::int64_t v) {
    Put32(out, off, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
}

bool HasNul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// Texts are stored with a NUL terminator and no length, so an embedded NUL would cut one short.
// The walk stops at the first bad text. Empty attribute values and empty data texts pass.
std::expected<void, std::string> CheckTexts(const CfgNode& n) {
    if (n.sName.empty() || HasNul(n.sName)) {
        return std::unexpected("element name empty or holding a NUL byte");
    }
    for (const auto& [name, value] : n.aAttributes) {
        if (name.empty() || HasNul(name) || HasNul(value)) {
            return std::unexpected("attribute of <" + n.sName +
                                   "> with an empty name or a NUL byte");
        }
    }
    for (const std::string& d : n.aData) {
        if (HasNul(d)) {
            return std::unexpected("data text of <" + n.sName + "> holding a NUL byte");
        }
    }
    for (const CfgNode& c : n.aChildren) {
        if (auto r = CheckTexts(c); !r) {
            return r;
        }
    }
    return {};
}

}  // namespace

// The passes build on each other: element positions first, then record starts, then the strings.
// Only when the string area is complete are all offsets and the total size known, so no byte is
// written before that.
std::expected<std::vector<std::uint8_t>, std::string> WriteCfgImage(const CfgNode& root,
                                                                    std::uint32_t uSequence) {
    if (auto r = CheckTexts(root); !r) {
        return std::unexpected(r.error());
    }
    std::vector<Placed> order = PlaceElements(root);
    std::map<const CfgNode*, std::size_t> index;
    for (std::size_t i = 0; i < order.size(); ++i) {
        index.emplace(order[i].pNode, i);
    }
    std::int32_t nAttr = 0;
    std::int32_t nData = 0;
    PlaceRecords(root, index, order, nAttr, nData);
    // The header stores each table's highest index, its count minus one. An empty table would give
    // -1, which the image check reports as NegativeField.
    if (nAttr == 0 || nData == 0) {
        return std::unexpected("an image needs at least one attribute and one data record");
    }

    // Attribute records of each element sorted by name; each distinct string
    // stored once.
    StringPool pool;
    std::vector<std::uint32_t> elementNames;
    for (const Placed& p : order) {
        elementNames.push_back(pool.Intern(p.pNode->sName));
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> attrs(static_cast<std::size_t>(nAttr));
    std::vector<std::uint32_t> data(static_cast<std::size_t>(nData));
    for (const Placed& p : order) {
        // A copy is sorted, so the caller's tree stays as given. The stable sort keeps attributes
        // of equal name in their given order.
        auto sorted = p.pNode->aAttributes;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < sorted.size(); ++k) {
            attrs[static_cast<std::size_t>(p.nFirstAttribute) + k] = {
                pool.Intern(sorted[k].first), pool.Intern(sorted[k].second)};
        }
    }
    for (const Placed& p : order) {
        for (std::size_t k = 0; k < p.pNode->aData.size(); ++k) {
            const std::string& sText = p.pNode->aData[k];
            data[static_cast<std::size_t>(p.nFirstData) + k] =
                sText.empty() ? pool.EmptyDataText() : pool.Intern(sText);
        }
    }

    const std::int64_t elemOff = QNGSS_HEADER_SIZE;
    const std::int64_t attrOff =
        elemOff + static_cast<std::int64_t>(order.size()) * QNGSS_ELEMENT_SIZE;
    const std::int64_t dataOff = attrOff + static_cast<std::int64_t>(nAttr) * QNGSS_ATTRIBUTE_SIZE;
    const std::int64_t strOff = dataOff + static_cast<std::int64_t>(nData) * QNGSS_DATA_SIZE;
    std::int64_t strSize = static_cast<std::int64_t>(pool.Area().size());
    // Pads the end of the image, not just the area: with strOff 100 and 9 bytes of text, 109 % 4
    // is 1 and 3 bytes are added. The outer modulo turns a pad of 4 into 0.
    strSize += (4 - (strOff + strSize) % 4) % 4;
    // Must come before the allocation and the header writes, because PutI32 narrows to 32 bits
    // without a check of its own.
    if (strOff + strSize > kMax32) {
        return std::unexpected("image larger than its 32-bit offsets can address");
    }

    // The zero fill also supplies the padding, since only the pool's own bytes are copied into the
    // string area at the end.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(strOff + strSize), 0);
    PutI32(out, 0, QNGSS_CONFIG_VERSION);
    Put32(out, 4, uSequence);
    PutI32(out, 8, elemOff);
    PutI32(out, 12, static_cast<std::int64_t>(order.size()) - 1);
    PutI32(out, 16, attrOff);
    PutI32(out, 20, nAttr - 1);
    PutI32(out, 24, dataOff);
    PutI32(out, 28, nData - 1);
    PutI32(out, 32, strOff);
    // Counts non-empty strings only; the leading empty string and the terminators of empty data
    // texts are left out.
    PutI32(out, 36, static_cast<std::int64_t>(pool.Distinct()));
    PutI32(out, 40, strSize);

    for (std::size_t i = 0; i < order.size(); ++i) {
        const Placed& p = order[i];
        const std::size_t rec = static_cast<std::size_t>(elemOff) + i * QNGSS_ELEMENT_SIZE;
        PutI32(out, rec, p.nDepth);
        PutI32(out, rec + 4, p.nParent);
        Put32(out, rec + 8, elementNames[i]);
        PutI32(out, rec + 12, p.nFirstChild);
        PutI32(out, rec + 16, static_cast<std::int64_t>(p.pNode->aChildren.size()));
        PutI32(out, rec + 20, p.nFirstAttribute);
        PutI32(out, rec + 24, static_cast<std::int64_t>(p.pNode->aAttributes.size()));
        PutI32(out, rec + 28, p.nFirstData);
        PutI32(out, rec + 32, static_cast<std::int64_t>(p.pNode->aData.size()));
    }
    for (std::size_t k = 0; k < attrs.size(); ++k) {
        const std::size_t rec = static_cast<std::size_t>(attrOff) + k * QNGSS_ATTRIBUTE_SIZE;
        Put32(out, rec, attrs[k].first);
        Put32(out, rec + 4, attrs[k].second);
    }
    for (std::size_t k = 0; k < data.size(); ++k) {
        Put32(out, static_cast<std::size_t>(dataOff) + k * QNGSS_DATA_SIZE, data[k]);
    }
    std::copy(pool.Area().begin(), pool.Area().end(), out.begin() + strOff);
    return out;
}

}  // namespace qngss
