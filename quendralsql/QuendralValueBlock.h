// The typed items of a host's bind-value buffer, made in bulk. Each item is a
// QuendralHostValue in the block: its type code and its wire bytes, which
// lie in the block's own storage (a DATE, TIME or TIMESTAMP text copied
// there, a number parsed into its wire form), so that the items outlive the
// host's buffer. The block keeps its items, each followed by its bytes, in
// chunks that never move, so that an item takes no allocation of its own:
// the block takes a chunk for many items now and then. An item is handed out
// as a pointer that keeps the whole block (see shareValue), or as one that
// refers into it while rows that keep the block hold it (borrowValue).
//
// The block is filled by one thread and read-only after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql_value.h"
#include "quendralsql/CopyBytes.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/QuendralValueTextInline.h"

namespace quendralsql {

// A typed item of the host's buffer: it stands for the QuendralValue that
// value() makes of it (present, scale 0), and is named and shown as that
// value is.
class QuendralHostValue final : public platform::sql::TypedValue {
public:
    QuendralHostValue(std::uint16_t uCode, std::uint32_t uByteCount, const std::uint8_t* pby)
        : m_uCookedDataType(uCode), m_uByteCount(uByteCount), m_pby(pby) {}

    std::uint16_t m_uCookedDataType = 0;
    std::uint32_t m_uByteCount = 0;
    const std::uint8_t* m_pby = nullptr;  // the wire bytes, kept by the block

    std::span<const std::uint8_t> bytes() const { return {m_pby, m_uByteCount}; }
    // The typed value, with its own copy of the bytes.
    QuendralValue value() const;

    std::string kindName() const override { return "QuendralValue"; }
    std::string toText() const override { return value().String(); }
};

class QuendralValueBlock {
public:
    // The DATE, TIME or TIMESTAMP text (uCode) of the bytes aby, copied
    // into the block: what NewQuendralValueDateANSI and the time
    // constructors make of it.
    // Kept inline: the host's buffer adds its texts one after the other.
    [[gnu::always_inline]] const QuendralHostValue& addText(std::uint16_t uCode,
                                                            std::span<const std::uint8_t> aby) {
        std::uint8_t* const p = nextBytes(aby.size());
        copyBytes(p, aby.data(), aby.size());
        return add(uCode, aby.size(), p);
    }
    // The NUMBER ParseQuendralValueNumber makes of the text, when the text is
    // one of at most 38 significant digits; nullptr for any other (then
    // ParseQuendralValueNumber tells what it is).
    // Kept inline: the host's buffer adds its numbers one after the other.
    [[gnu::always_inline]] const QuendralHostValue* addNumber(std::string_view s) {
        std::uint8_t* const p = nextBytes(kMaxNumberWireBytes);
        const std::size_t uBytes = putShortNumberWire(s, p);
        if (uBytes == kNoValueText) [[unlikely]]
            return addOtherNumber(s, p);
        return &add(kTypeNumber, uBytes, p);
    }

private:
    static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
    static constexpr std::size_t kItemBytes = sizeof(QuendralHostValue);
    static_assert(kItemBytes % alignof(QuendralHostValue) == 0);

    // Where the next item's bytes go, right after the item in the last
    // chunk, which is given room for the item and uMost bytes.
    [[gnu::always_inline]] std::uint8_t* nextBytes(std::size_t uMost) {
        if (static_cast<std::size_t>(m_pEnd - m_pAt) < kItemBytes + uMost) [[unlikely]]
            addChunk(kItemBytes + uMost);
        return reinterpret_cast<std::uint8_t*>(m_pAt + kItemBytes);
    }
    // The next item, of the uSize bytes nextBytes gave (pby), made in place;
    // the item after it starts at the next place aligned for one. An item
    // holds nothing to release: the chunks go without their destructors.
    [[gnu::always_inline]] const QuendralHostValue& add(std::uint16_t uCode, std::size_t uSize,
                                                        const std::uint8_t* pby) {
        std::byte* const pItem = m_pAt;
        constexpr std::size_t kAlign = alignof(QuendralHostValue);
        m_pAt = pItem + ((kItemBytes + uSize + kAlign - 1) & ~(kAlign - 1));
        return *::new (pItem) QuendralHostValue(uCode, static_cast<std::uint32_t>(uSize), pby);
    }
    // A new last chunk, with room for at least uNeed bytes.
    void addChunk(std::size_t uNeed);
    // addNumber of a text putShortNumberWire does not take, at p.
    const QuendralHostValue* addOtherNumber(std::string_view s, std::uint8_t* p);

    // The items, each followed by its bytes, in chunks (new[] aligns them
    // for any item).
    std::vector<std::unique_ptr<std::byte[]>> m_apChunks;
    std::byte* m_pAt = nullptr;   // the next item's place in the last chunk
    std::byte* m_pEnd = nullptr;  // the end of the last chunk
};

// The item as a typed pointer that keeps its block.
inline platform::sql::TypedPtr shareValue(const std::shared_ptr<QuendralValueBlock>& pBlock,
                                          const QuendralHostValue& v) {
    return platform::sql::TypedPtr(pBlock, &v);
}

// The item as a typed pointer that does not hold its block: for a value of
// rows whose pKeep holds the block (see platform::sql::BatchRows).
inline platform::sql::TypedPtr borrowValue(const QuendralHostValue& v) {
    return platform::sql::TypedPtr(std::shared_ptr<const void>(), &v);
}

}  // namespace quendralsql
