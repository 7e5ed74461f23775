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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql.h"
#include "platform/sql_value.h"

namespace hostapi {

inline constexpr std::uint64_t kMaxBufferBytes = 0x7FFFFFFF;

// A growable buffer with the value encoders; they never fail.
class BufferWriter {
public:
    void eightBytes(std::uint64_t u);
    void fourBytes(std::uint32_t u);
    void serializeNull() { m_aby.push_back('N'); }
    void serializeBytes(std::span<const std::uint8_t> aby);
    void serializeDouble(double d);
    void serializeInt(std::int32_t n);
    void serializeLong(std::int64_t n);
    void serializeCharacterValue(char cTypeCode, std::string_view s);
    void serializeString(std::string_view s) { serializeCharacterValue('S', s); }
    void serializeNumber(std::string_view s) { serializeCharacterValue('M', s); }
    void serializeDate(std::string_view s) { serializeCharacterValue('U', s); }
    void serializeTime(std::string_view s) { serializeCharacterValue('V', s); }
    void serializeTimeWithTimeZone(std::string_view s) { serializeCharacterValue('W', s); }
    void serializeTimestamp(std::string_view s) { serializeCharacterValue('X', s); }
    void serializeTimestampWithTimeZone(std::string_view s) { serializeCharacterValue('Y', s); }
    void serializeBool(bool b) { m_aby.push_back(b ? 'T' : 'F'); }
    // The type letter and a number's payload as it already stands
    // (big-endian, the payload's width).
    void serializeFixed(char cTypeCode, std::span<const std::uint8_t> abyBigEndian);
    void serializeTerminator() { m_aby.push_back('Z'); }

    const std::vector<std::uint8_t>& bytes() const { return m_aby; }
    std::size_t size() const { return m_aby.size(); }
    void clear() { m_aby.clear(); }
    // Lets go of storage beyond uKeep bytes (a writer kept from call to call
    // does not hold on to the largest row it ever encoded).
    void trim(std::size_t uKeep) {
        if (m_aby.capacity() > uKeep)
            std::vector<std::uint8_t>().swap(m_aby);
    }

private:
    // n more bytes at the end, to be written through the pointer.
    std::uint8_t* grow(std::size_t n);
    // The type letter, the u64 count and the bytes.
    void putCounted(char cTypeCode, std::span<const std::uint8_t> aby);

    std::vector<std::uint8_t> m_aby;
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

// ---- column-metadata buffer -------------------------------------------------------------

// The one-letter type code of a column.
std::string typeCode(const platform::sql::ColumnType& col);
void appendColumnMetadata(BufferWriter& w, const std::vector<platform::sql::ColumnType>& aCols);

// Refuses a buffer too long for its 32-bit count.
std::expected<std::int32_t, std::string> checkedBufferSize(std::string_view sWhat,
                                                           std::size_t uBytes);

}  // namespace hostapi
