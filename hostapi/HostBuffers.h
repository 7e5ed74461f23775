// The binary buffers between host and driver, as pure functions:
//
//   bind-value buffer (goCreateRows)   rows of items, each row closed by 'Z',
//                                      one more 'Z' at the end
//   row buffer (goFetchRow)            one row of items, then 'Z'
//   column-metadata buffer             seven fields per column (name, type
//                                      name, type code, length, precision,
//                                      scale, nullable), then 'Z'
//
// An item is a type letter and its payload, numbers big-endian:
// N (none), B (u64 count + bytes), D (binary64), I (i32), L (i64),
// S M U V W X Y (u64 count + UTF-8 text), T F (true, false; no payload). Every buffer handed to the
// host has its byte count as a signed 32-bit number, so a buffer longer than kMaxBufferBytes is
// refused with an error, never cut or wrapped.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/sql.h"
#include "platform/sql_value.h"
#include "quendralsql/CopyBytes.h"
#include "quendralsql/QuendralRowsDecode.h"

namespace hostapi {

inline constexpr std::uint64_t kMaxBufferBytes = 0x7FFFFFFF;

// A growable buffer with the value encoders; they never fail. Its storage is
// a block of the C heap, so that a finished buffer goes to the host as it is
// (release), without a copy.
class BufferWriter {
public:
    void serializeNull() { byteAt(grow(1), 'N'); }
    void serializeBytes(std::span<const std::uint8_t> aby) {
        countedAt(grow(9 + aby.size()), 'B', aby);
    }
    void serializeDouble(double d) { putLetterAnd('D', std::bit_cast<std::uint64_t>(d)); }
    void serializeInt(std::int32_t n) { putLetterAnd('I', static_cast<std::uint32_t>(n)); }
    void serializeLong(std::int64_t n) { putLetterAnd('L', static_cast<std::uint64_t>(n)); }
    void serializeCharacterValue(char cTypeCode, std::string_view s) {
        countedAt(grow(9 + s.size()), cTypeCode,
                  {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    void serializeString(std::string_view s) { serializeCharacterValue('S', s); }
    void serializeNumber(std::string_view s) { serializeCharacterValue('M', s); }
    void serializeDate(std::string_view s) { serializeCharacterValue('U', s); }
    void serializeTime(std::string_view s) { serializeCharacterValue('V', s); }
    void serializeTimeWithTimeZone(std::string_view s) { serializeCharacterValue('W', s); }
    void serializeTimestamp(std::string_view s) { serializeCharacterValue('X', s); }
    void serializeTimestampWithTimeZone(std::string_view s) { serializeCharacterValue('Y', s); }
    void serializeBool(bool b) { byteAt(grow(1), b ? 'T' : 'F'); }
    void serializeTerminator() { byteAt(grow(1), 'Z'); }

    // ---- items written into room taken before ------------------------------------------
    // room(n) gives room for n more bytes at the end; the encoders below
    // write one item each there and return the byte after it; commit(pEnd)
    // takes what they wrote (the writer is not used in between). A row
    // encoder keeps its place in a register this way, instead of the
    // writer's fields in memory.
    std::uint8_t* room(std::size_t n) {
        reserve(n);
        return m_pby.get() + m_uSize;
    }
    void commit(const std::uint8_t* pEnd) {
        m_uSize = static_cast<std::size_t>(pEnd - m_pby.get());
    }
    static std::uint8_t* byteAt(std::uint8_t* p, char c) {
        *p = static_cast<std::uint8_t>(c);
        return p + 1;
    }
    // The type letter, the u64 count and the bytes.
    [[gnu::always_inline]] static std::uint8_t* countedAt(std::uint8_t* p, char cTypeCode,
                                                          std::span<const std::uint8_t> aby) {
        *p = static_cast<std::uint8_t>(cTypeCode);
        storeBigEndian(p + 1, static_cast<std::uint64_t>(aby.size()));
        quendralsql::copyBytes(p + 9, aby.data(), aby.size());
        return p + 9 + aby.size();
    }
    // The type letter and a number's payload as it already stands
    // (big-endian, N bytes: the payload's width).
    template <std::size_t N>
    static std::uint8_t* fixedAt(std::uint8_t* p, char cTypeCode,
                                 const std::uint8_t* pbyBigEndian) {
        *p = static_cast<std::uint8_t>(cTypeCode);
        std::memcpy(p + 1, pbyBigEndian, N);
        return p + 1 + N;
    }
    // The type letter and a number, big-endian.
    template <class U>
    static std::uint8_t* letterAndAt(std::uint8_t* p, char cTypeCode, U u) {
        *p = static_cast<std::uint8_t>(cTypeCode);
        storeBigEndian(p + 1, u);
        return p + 1 + sizeof u;
    }

    std::span<const std::uint8_t> bytes() const { return {m_pby.get(), m_uSize}; }
    std::size_t size() const { return m_uSize; }
    void clear() { m_uSize = 0; }
    // Room for n more bytes. A writer without storage takes a block of
    // exactly that many (the encoders after it write in place); one with
    // storage grows as it does for any write.
    void reserve(std::size_t n) {
        if (n <= m_uCapacity - m_uSize)
            return;
        if (m_pby)
            return reserveMore(n);
        m_pby.reset(static_cast<std::uint8_t*>(std::malloc(n)));
        if (!m_pby)
            throw std::bad_alloc();
        m_uCapacity = n;
    }
    // Hands the bytes written over as a block of the C heap (std::free, that
    // is goFreePointer, releases it; a writer that wrote nothing gives a
    // block of one byte) and starts again empty.
    std::uint8_t* release() {
        if (!m_pby)
            reserve(1);
        m_uSize = m_uCapacity = 0;
        return m_pby.release();
    }

private:
    // n more bytes at the end, to be written through the pointer; the
    // storage grows without zeroing what the encoders write anyway.
    std::uint8_t* grow(std::size_t n) {
        std::uint8_t* p = room(n);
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
        letterAndAt(grow(1 + sizeof u), cTypeCode, u);
    }

    struct FreeBlock {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], FreeBlock> m_pby;
    std::size_t m_uSize = 0;
    std::size_t m_uCapacity = 0;
};

// ---- bind-value buffer ---------------------------------------------------------------

using BindRow = std::vector<platform::sql::Value>;

// Decodes the host's bind values aby, which the values outlive: they do not
// refer into aby (byte strings refer into one copy of it, made for them).
// uLog: DEBUG lines per item. Errors are the texts the host receives.
std::expected<std::vector<BindRow>, std::string> decodeBindValues(std::span<const std::uint8_t> aby,
                                                                  std::uint64_t uLog);
// The same values one after the other in one block, with where each row ends.
// Once ctx (may be null) has ended, the rows decoded so far: the call sends
// nothing then. The typed items of a buffer of several rows refer into the
// rows' pKeep (see BatchRows): holdKept before a value leaves the rows.
std::expected<platform::sql::BatchRows, std::string> decodeBindRows(
    std::span<const std::uint8_t> aby, std::uint64_t uLog,
    const platform::ContextPtr& ctx = nullptr);

// ---- row buffer ------------------------------------------------------------------------

// Appends one column value (typed values by their cooked code). Returns false
// when the value is of a kind that has no letter (it was written as 'N').
bool appendRowValue(BufferWriter& w, const platform::sql::Value& v);
// Appends the values of a record as appendRowValue appends their typed
// values, most of them straight from the fields' bytes; the record is cut by
// decoder.forEachField (and fails as it fails), *pStore holds it. Room for
// the items written from their bytes and a terminator is reserved first, so
// that a fresh writer takes one block that holds the row.
quendralsql::Status appendRecordValues(BufferWriter& w, const quendralsql::RowDecoder& decoder,
                                       quendralsql::ByteView record,
                                       const quendralsql::SharedBytes& pStore);

// ---- column-metadata buffer -------------------------------------------------------------

// The one-letter type code of a column.
std::string typeCode(const platform::sql::ColumnType& col);
void appendColumnMetadata(BufferWriter& w, const std::vector<platform::sql::ColumnType>& aCols);

// Refuses a buffer too long for its 32-bit count.
std::string tooLongBufferText(std::string_view sWhat, std::size_t uBytes);
inline std::expected<std::int32_t, std::string> checkedBufferSize(std::string_view sWhat,
                                                                  std::size_t uBytes) {
    if (uBytes > kMaxBufferBytes) [[unlikely]]
        return std::unexpected(tooLongBufferText(sWhat, uBytes));
    return static_cast<std::int32_t>(uBytes);
}

}  // namespace hostapi
