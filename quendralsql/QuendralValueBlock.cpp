#include "quendralsql/QuendralValueBlock.h"

#include <cstring>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValueText.h"

namespace quendralsql {

QuendralValue QuendralHostValue::value() const {
    return newQuendralValue(m_uCookedDataType, 0, bytes());
}

void QuendralValueBlock::addChunk() {
    static_assert(alignof(QuendralHostValue) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    auto pChunk =
        std::make_unique_for_overwrite<std::byte[]>(kChunkValues * sizeof(QuendralHostValue));
    m_pChunk = pChunk.get();
    m_apChunks.push_back(std::move(pChunk));
    m_uNextInChunk = 0;
}

void QuendralValueBlock::addByteChunk() {
    auto pChunk = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
    m_pbyByteChunk = pChunk.get();
    m_apByteChunks.push_back(std::move(pChunk));
    m_uBytesUsed = 0;
}

const std::uint8_t* QuendralValueBlock::keepLonger(std::span<const std::uint8_t> aby) {
    if (aby.size() > kChunkBytes / 4) {
        // Storage of its own; the last chunk keeps its room for the next.
        auto pOwn = std::make_unique_for_overwrite<std::uint8_t[]>(aby.size());
        std::memcpy(pOwn.get(), aby.data(), aby.size());
        m_apByteChunks.push_back(std::move(pOwn));
        return m_apByteChunks.back().get();
    }
    addByteChunk();
    std::uint8_t* const p = m_pbyByteChunk;
    std::memcpy(p, aby.data(), aby.size());
    m_uBytesUsed = aby.size();
    return p;
}

const QuendralHostValue* QuendralValueBlock::addOtherNumber(std::string_view s, std::uint8_t* p) {
    const auto digits = readDecimalDigits(s, false);
    if (!digits)
        return nullptr;
    const std::size_t uBytes = putNumberWire(*digits, p);
    m_uBytesUsed += uBytes;
    return &add(kTypeNumber, uBytes, p);
}

}  // namespace quendralsql
