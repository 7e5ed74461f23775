/*
 * Grows the block's storage chunk by chunk and turns decimal text into NUMBER items encoded in
 * place.
 */
#include "quendralsql/QuendralValueBlock.h"

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValueText.h"

namespace quendralsql {

QuendralValue QuendralHostValue::value() const {
    return newQuendralValue(m_uCookedDataType, 0, bytes());
}

// Abandons whatever room the current chunk has left.
void QuendralValueBlock::addChunk(std::size_t uNeed) {
    static_assert(alignof(QuendralHostValue) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    // A long text's chunk keeps room for the items after it.
    const std::size_t uBytes = uNeed > kChunkBytes / 4 ? uNeed + kChunkBytes : kChunkBytes;
    auto pChunk = std::make_unique_for_overwrite<std::byte[]>(uBytes);
    // Taken before the move below, which empties pChunk but leaves the array where it is.
    m_pAt = pChunk.get();
    m_pEnd = m_pAt + uBytes;
    m_apChunks.push_back(std::move(pChunk));
}

const QuendralHostValue* QuendralValueBlock::addOtherNumber(std::string_view s, std::uint8_t* p) {
    const auto digits = readDecimalDigits(s, false);
    // Unreadable text returns null before anything is written at p or added.
    if (!digits)
        return nullptr;
    return &add(kTypeNumber, putNumberWire(*digits, p), p);
}

}  // namespace quendralsql
