// The binary buffers between host and driver, as pure functions:
//
//   bind-value buffer (goCreateRows)   rows of items, each row closed by 'Z',
//                                      one more 'Z' at the end
//   row buffer (goFetchRow)            one row of items, then 'Z'
//   column-metadata buffer             six fields per column, then 'Z'
//
// An item is a type letter and its payload, numbers big-endian:
// N (none), B (u64 count + bytes), D (binary64), I (i32), L (i64),
// S M U V W X Y (u64 count + UTF-8 text). Every buffer handed to the host
// has its byte count as a signed 32-bit number, so a buffer longer than
// kMaxBufferBytes is refused with an error, never cut or wrapped.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql.h"
#include "platform/sql_value.h"
#include "quendralsql/QuendralRowsDecode.h"

namespace hostapi {

inline constexpr std::uint64_t kMaxBufferBytes = 0x7FFFFFFF;

// A growable buffer with the value encoders; they never fail.
class BufferWriter {
public:
    void eightBytes(std::uint64_t u) { storeBigEndian(grow(8), u); }
    void fourBytes(std::uint32_t u) { storeBigEndian(grow(4), u); }
    void serializeNull() { putByte('N'); }
    void serializeBytes(std::span<const std::uint8_t> aby) { putCounted('B', aby); }
    void serializeDouble(double d) { putLetterAnd('D', std::bit_cast<std::uint64_t>(d)); }
    void serializeInt(std::int32_t n) { putLetterAnd('I', static_cast<std::uint32_t>(n)); }
    void serializeLong(std::int64_t n) { putLetterAnd('L', static_cast<std::uint64_t>(n)); }
    void serializeCharacterValue(char cTypeCode, std::string_view s) {
        putCounted(cTypeCode, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    void serializeString(std::string_view s) { serializeCharacterValue('S', s); }
    void serializeNumber(std::string_view s) { serializeCharacterValue('M', s); }
    void serializeDate(std::string_view s) { serializeCharacterValue('U', s); }
    void serializeTime(std::string_view s) { serializeCharacterValue('V', s); }
    void serializeTimeWithTimeZone(std::string_view s) { serializeCharacterValue('W', s); }
    void serializeTimestamp(std::string_view s) { serializeCharacterValue('X', s); }
    void serializeTimestampWithTimeZone(std::string_view s) { serializeCharacterValue('Y', s); }
    void serializeBool(bool b) { putByte(b ? 'T' : 'F'); }
    // The type letter and a number's payload as it already stands
    // (big-endian, the payload's width).
    void serializeFixed(char cTypeCode, std::span<const std::uint8_t> abyBigEndian) {
        std::uint8_t* p = grow(1 + abyBigEndian.size());
        *p = static_cast<std::uint8_t>(cTypeCode);
        if (!abyBigEndian.empty())
            std::memcpy(p + 1, abyBigEndian.data(), abyBigEndian.size());
    }
    void serializeTerminator() { putByte('Z'); }

    std::span<const std::uint8_t> bytes() const { return {m_pby.get(), m_uSize}; }
    std::size_t size() const { return m_uSize; }
    void clear() { m_uSize = 0; }
    // Lets go of storage beyond uKeep bytes (a writer kept from call to call
    // does not hold on to the largest row it ever encoded).
    void trim(std::size_t uKeep) {
        if (m_uCapacity > uKeep) {
            m_pby.reset();
            m_uSize = m_uCapacity = 0;
        }
    }

private:
    // n more bytes at the end, to be written through the pointer; the
    // storage grows without zeroing what the encoders write anyway.
    std::uint8_t* grow(std::size_t n) {
        if (n > m_uCapacity - m_uSize)
            reserveMore(n);
        std::uint8_t* p = m_pby.get() + m_uSize;
        m_uSize += n;
        return p;
    }
    void reserveMore(std::size_t n);
    template <class U>
    static void storeBigEndian(std::uint8_t* p, U u) {
        if constexpr (std::endian::native == std::endian::little)
            u = std::byteswap(u);
        std::memcpy(p, &u, sizeof u);
    }
    template <class U>
    void putLetterAnd(char cTypeCode, U u) {
        std::uint8_t* p = grow(1 + sizeof u);
        *p = static_cast<std::uint8_t>(cTypeCode);
        storeBigEndian(p + 1, u);
    }
    // The type letter, the u64 count and the bytes.
    void putCounted(char cTypeCode, std::span<const std::uint8_t> aby) {
        std::uint8_t* p = grow(1 + 8 + aby.size());
        *p = static_cast<std::uint8_t>(cTypeCode);
        storeBigEndian(p + 1, static_cast<std::uint64_t>(aby.size()));
        if (!aby.empty())
            std::memcpy(p + 9, aby.data(), aby.size());
    }
    void putByte(char c) { *grow(1) = static_cast<std::uint8_t>(c); }

    std::unique_ptr<std::uint8_t[]> m_pby;
    std::size_t m_uSize = 0;
    std::size_t m_uCapacity = 0;
};

// ---- bind-value buffer ---------------------------------------------------------------

using BindRow = std::vector<platform::sql::Value>;

// Decodes the host's bind values. aby is the private copy; byte strings refer
// into it without a copy of their own. uLog: DEBUG lines per item. Errors are
// the texts the host receives.
std::expected<std::vector<BindRow>, std::string> decodeBindValues(
    std::shared_ptr<const std::vector<std::uint8_t>> pCopy, std::uint64_t uLog);

// ---- row buffer ------------------------------------------------------------------------

// Appends one column value (typed values by their cooked code). Returns false
// when the value is of a kind that has no letter (it was written as 'N').
bool appendRowValue(BufferWriter& w, const platform::sql::Value& v);
// Appends the values of a record's fields as appendRowValue appends their
// typed values, most of them straight from the fields' bytes. Returns false
// when some value had no letter.
bool appendRecordValues(BufferWriter& w, const quendralsql::RowDecoder& decoder,
                        std::span<const quendralsql::RowDecoder::Field> aFields,
                        const quendralsql::SharedBytes& pStore);

// ---- column-metadata buffer -------------------------------------------------------------

// The one-letter type code of a column.
std::string typeCode(const platform::sql::ColumnType& col);
void appendColumnMetadata(BufferWriter& w, const std::vector<platform::sql::ColumnType>& aCols);

// Refuses a buffer too long for its 32-bit count.
std::expected<std::int32_t, std::string> checkedBufferSize(std::string_view sWhat,
                                                           std::size_t uBytes);

}  // namespace hostapi
