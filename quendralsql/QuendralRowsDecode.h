// Rows of a result set: the body of a record parcel decoded into one typed
// value per column.
//
// A record (a PCLRECORD, or the bodies of a split row joined: PCLMULTIPARTRECORD
// parts, the first of them possibly a PCLRECORD that alone is not a whole row)
// of n columns is ceil(n / 8) indicator bytes (1 when n is 0; bit 0x80 >>
// (i mod 8) of byte i / 8 set: column i is NULL), then every column, NULL ones
// included, and nothing after them:
//
//   inline LOB   400, 416, 852, 880      u64 length L, L bytes (a NULL: the
//                                        length field only)
//   2-byte len   408, 424, 688, 696,     u16 length L, L bytes
//                844, 848, 860, 884,
//                448, 456
//   fixed        452, 480, 496, 500,     the column's byte count
//                600, 692, 748..840,
//                484 DECIMAL
//   1-byte len   604 NUMBER              u8 length L, L bytes
//
// Any other type cannot be decoded and fails every row of its result set.
// Numbers stay big-endian: a value holds its bytes as the record has them.
//
// Each column's decoding is decided once, when the metadata arrives
// (RowDecoder); decoding a row then allocates nothing: the values are slices
// of the shared buffer that holds the record. Every length is checked against
// the bytes that remain before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsMetadata.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A row split over MULTIPARTRECORD parcels is joined up to this size.
inline constexpr std::size_t kMaxMultipartRecordBytes = std::size_t{1} << 30;

// Appends one part of a split record; a record that would grow past uCap is
// refused.
Status appendRecordPart(const ErrorOrigin& origin, std::vector<std::uint8_t>& abyRecord,
                        ByteView part, std::size_t uCap = kMaxMultipartRecordBytes);

class RowDecoder {
public:
    enum class Layout : std::uint8_t { InlineLob, Length16, Length8, Fixed, Unsupported };
    // How a value text column's texts are written (QuendralValueTextInline.h),
    // decided once for the column: a DECIMAL of 8 bytes (writeDecimal8Text)
    // or of 16 (writeDecimal16Text) at a scale that way takes, another
    // DECIMAL (writeShortDecimalText), a NUMBER (writeShortNumberText), each
    // the general way (writeValueText) for the values its own does not take;
    // an integer DATE the general way only.
    enum class TextWay : std::uint8_t { General, Decimal8, Decimal16, ShortDecimal, Number };

    struct Column {
        Layout layout = Layout::Unsupported;
        std::uint8_t uPrefix = 0;  // bytes of the length before the value (0: fixed)
        std::uint16_t uCode = 0;
        std::uint8_t uPresentScale = 0;
        std::uint8_t uNullScale = 0;
        bool bValueText = false;  // a DECIMAL, NUMBER or integer DATE (see writeValueText)
        TextWay textWay = TextWay::General;  // the way of its text, when bValueText
        std::uint64_t uWidth = 0;            // fixed: bytes of the value
        std::uint64_t uNullByteCount = 0;    // what a NULL reports as its byte count
        // The kind a present value's bytes stand for as they are (see
        // QuendralValue::nativeView); none: only its typed value tells.
        std::optional<ScanKind> nativeKind;
    };

    // One column of a record: its value's bytes, a view into the record
    // (empty for a NULL).
    struct Field {
        ByteView aby;
        bool bPresent = false;
    };

    RowDecoder() = default;
    RowDecoder(ErrorOrigin origin, std::span<const columnMetadata> aColumns);

    std::size_t columnCount() const { return m_aColumns.size(); }
    std::span<const Column> columns() const { return m_aColumns; }
    // The columns whose values have a text written by hand (DECIMAL, NUMBER
    // and integer DATE: see writeValueText).
    std::size_t valueTextColumns() const { return m_uValueTextColumns; }

    // Decodes the record, a view into *pStore, into dest (sized to the
    // column count). The values share pStore. On failure dest is partly
    // filled.
    Status decode(const SharedBytes& pStore, ByteView record, std::span<QuendralValue> dest) const;
    // Cuts the record into its columns' fields (aFields sized to the column
    // count), with the checks of decode; allocates nothing.
    Status slice(ByteView record, std::span<Field> aFields) const;
    // The same cut with each field handed to fn(iColumn, column, field) as
    // soon as it is checked, so that a reader of every field goes over the
    // record once. On a failure fn has seen the fields before it.
    template <class Fn>
    Status forEachField(ByteView record, Fn&& fn) const;
    // Whether the record is one whole row: its columns take all of its bytes.
    bool holdsWholeRow(ByteView record) const;
    // The typed value of column iColumn from its field, which lies in *pStore
    // (the value shares pStore).
    void fill(QuendralValue& v, std::size_t iColumn, const Field& f,
              const SharedBytes& pStore) const;

private:
    Status unsupportedColumn() const;
    Status noIndicators(std::size_t uRecordBytes) const;
    Status malformedColumn(std::size_t iColumn, std::uint64_t uNeed, std::size_t uLeft) const;
    Status bytesAfterColumns(std::size_t uUsed, std::size_t uRecordBytes) const;

    ErrorOrigin m_origin;
    std::vector<Column> m_aColumns;
    std::size_t m_uIndicatorBytes = 1;
    std::size_t m_uValueTextColumns = 0;
    int m_nFirstUnsupported = -1;  // 0-based column, -1: none
};

// Every row of a result set goes through here: the loop reads each column's
// length where its layout has one and checks it against the bytes that
// remain, nothing else. The columns must use up the record: bytes after them
// would be a row read wrong or lost.
template <class Fn>
Status RowDecoder::forEachField(ByteView record, Fn&& fn) const {
    if (m_nFirstUnsupported >= 0) [[unlikely]]
        return unsupportedColumn();
    const std::size_t n = m_aColumns.size();
    const std::uint8_t* const p = record.data();
    const std::size_t uSize = record.size();
    if (uSize < m_uIndicatorBytes) [[unlikely]]
        return noIndicators(uSize);
    const Column* pColumn = m_aColumns.data();
    std::size_t uPos = m_uIndicatorBytes;
    // The indicator byte of column i, shifted so that its bit is 0x80: read
    // once for 8 columns, moved on a bit a column.
    unsigned uNulls = 0;
    for (std::size_t i = 0; i < n; ++i, ++pColumn) {
        if (i % 8 == 0)
            uNulls = p[i / 8];
        const bool bNull = (uNulls & 0x80) != 0;
        uNulls <<= 1;
        const std::size_t uPrefix = pColumn->uPrefix;
        const std::size_t uLeft = uSize - uPos;
        if (uPrefix > uLeft) [[unlikely]]
            return malformedColumn(i, uPrefix, uLeft);
        // A fixed width costs one test; 2-byte lengths are the next most common.
        std::uint64_t uLength = pColumn->uWidth;
        if (uPrefix != 0) {
            if (uPrefix == 2)
                uLength = getU16(record, uPos);
            else if (uPrefix == 8)
                uLength = bNull ? 0 : getU64(record, uPos);
            else
                uLength = p[uPos];
        }
        if (uLength > uLeft - uPrefix) [[unlikely]]
            return malformedColumn(i, uPrefix + uLength, uLeft);
        fn(i, *pColumn, Field{bNull ? ByteView() : ByteView(p + uPos + uPrefix, uLength), !bNull});
        uPos += uPrefix + uLength;
    }
    if (uPos != uSize) [[unlikely]]
        return bytesAfterColumns(uPos, uSize);
    return ok();
}

// The fetch's DEBUG line of each column of a record, as "Rows.Next: iColumn=%v
// uCookedDataType=%v uColumnByteCount=%v uColumnScale=%v bPresent=%v
// len(abyColumnValues)=%v" (the column's metadata, whether its value is
// present, and the bytes of the record from the column on). Only the fields
// that the record holds are shown: a malformed record fails where it is read.
void debugLogRecordColumns(const RowDecoder& decoder, std::span<const columnMetadata> aColumns,
                           ByteView record);

// ---- the fake result set -----------------------------------------------------------

inline constexpr std::size_t kFakeColumnCount = 9;
inline constexpr std::array<std::string_view, kFakeColumnCount> s_asFakeColumnNames{
    "NativeSQL",   "RequestNumber",  "StatementNumber", "ActivityType",     "ActivityCount",
    "WarningCode", "WarningMessage", "ColumnMetadata",  "ParameterMetadata"};
inline constexpr std::array<std::string_view, kFakeColumnCount> s_asFakeColumnTypeNames{
    "VARCHAR",  "INTEGER", "SMALLINT", "SMALLINT", "BIGINT",
    "SMALLINT", "VARCHAR", "VARCHAR",  "VARCHAR"};
inline constexpr std::array<std::int64_t, kFakeColumnCount> s_anFakeColumnLengths{
    2147483647, 0, 0, 0, 0, 0, 2147483647, 2147483647, 2147483647};
inline constexpr std::array<bool, kFakeColumnCount> s_anFakeColumnHasVarLen{
    true, false, false, false, false, false, true, true, true};

}  // namespace quendralsql
