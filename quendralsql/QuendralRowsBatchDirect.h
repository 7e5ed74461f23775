// Batches whose host values travel as they stand: no typed value is made for
// a row, its data parcel is written straight from the host values.
//
// A batch qualifies when no parameter has an escape-declared type, every
// row has the first row's value count (1 to 65,535 values), every value is
// a NULL, an 8/16/32/64-bit integer, a double, a text of at most 32,000
// bytes or a byte string of at most 64,000 bytes, and the present values of
// a column are all of one kind. Such values need no conversion: their wire
// form is their bytes (integers and doubles big-endian, text its UTF-8
// bytes), and a column's description is the one validateBatchValues gives
// them (the type of the column's first present value, VARCHAR when it has
// none; the longest text or byte string). Any other batch goes the general
// way (validateBatchValues), which also tells what is wrong with it.
//
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/sql_value.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

// One record per column when the batch qualifies; none when it does not.
std::optional<std::vector<bindMetadata>> directBatchMetadata(const BindContext& ctx,
                                                             const platform::sql::Batch& batch);

// Whether directBatchMetadata gives a column of present values this type:
// the NULLs of a column described with such a type are written right by
// DirectRowsSource (its width of zero bytes, or an empty length prefix).
bool isDirectBatchType(std::uint16_t uCode);

// The rows of a qualifying batch as data parcels: rows auRows[i] of the
// batch (all of them in order when auRows is empty), each followed by its row
// number when the request carries one (a bulk load's, see
// BulkFillManagerBaseRows.h: the batch row's index plus nFirstRowNumber).
class DirectRowsSource : public DataParcelSource {
public:
    // Rows [uFirstRow, uFirstRow + uRowCount) of the batch. auLengths, when
    // given, holds their parcel lengths in order (what parcelLengths of a
    // source of these rows gave), so that they are not worked out again.
    DirectRowsSource(const platform::sql::Batch& batch, std::span<const bindMetadata> aMetadata,
                     bool bUseLOB, std::size_t uFirstRow, std::size_t uRowCount,
                     std::span<const std::size_t> auLengths = {});
    // A bulk load's rows: their batch indexes, each with its row number.
    DirectRowsSource(const platform::sql::Batch& batch, std::span<const bindMetadata> aMetadata,
                     bool bUseLOB, std::span<const std::uint32_t> auRows,
                     std::int32_t nFirstRowNumber);

    std::size_t rowCount() const override { return m_uRowCount; }
    std::size_t parcelLength(std::size_t i) const override {
        return m_auLengths.empty() ? measureParcel(i) : m_auLengths[i];
    }
    // parcelLength of every row, in order.
    std::vector<std::size_t> parcelLengths() const;
    void writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const override;

private:
    // How a column's values are written: a fixed width, or (0) a 2-byte
    // length prefix and the bytes.
    struct Column {
        std::uint8_t uFixedWidth = 0;
    };
    void describeColumns(std::span<const bindMetadata> aMetadata);
    std::size_t batchRow(std::size_t i) const {
        return m_auRows.empty() ? m_uFirstRow + i : m_auRows[i];
    }
    std::size_t bodyLength(std::span<const platform::sql::Value> aRow) const;
    std::size_t measureParcel(std::size_t i) const;
    void writeBody(std::span<std::uint8_t> body, std::span<const platform::sql::Value> aRow,
                   std::size_t uRow) const;

    const platform::sql::Batch& m_batch;
    std::vector<Column> m_aColumns;
    std::size_t m_uFixedBody = 0;  // indicator bytes, fixed widths, prefixes, row number
    bool m_bUseLOB = false;
    std::size_t m_uFirstRow = 0;
    std::size_t m_uRowCount = 0;
    std::span<const std::uint32_t> m_auRows;
    std::span<const std::size_t> m_auLengths;  // empty: worked out per call
    std::optional<std::int32_t> m_nFirstRowNumber;
};

}  // namespace quendralsql
