// Batches whose values travel as they stand: no typed value is made for a
// row, its data parcel is written straight from the batch's values.
//
// A batch qualifies when no parameter has an escape-declared type, every
// row has the first row's value count (1 to 65,535 values), every value is
// a NULL, an 8/16/32/64-bit integer, a double, a text of at most 32,000
// bytes, a byte string of at most 64,000 bytes or one of the typed items of
// the host's buffer below (QuendralValueBlock.h), and the present values of a
// column are all of one type:
//
//   host item                  travels as
//   NUMBER ('M')               NUMBER, its wire form (at most 19 bytes)
//   DATE text ('U')            DATE text of 10 bytes
//   TIME, TIMESTAMP and their  the text, of a length the type allows, each
//   zone forms ('V' .. 'Y')    brought to the column's longest with blanks
//   (the texts when the request wants no statement information: VARCHAR)
//
// Such values need no conversion: their wire form is their bytes (integers
// and doubles big-endian, text its UTF-8 bytes, a typed item its wire
// bytes), and a column's description is the one validateBatchValues
// gives them (the type of the column's first present value, VARCHAR when it
// has none; the longest text or byte string; the widest time text and its
// scale). Any other batch goes the general way (validateBatchValues), which
// also tells what is wrong with it: every value the checks there refuse
// makes a batch go that way.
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

// Whether directBatchMetadata gives a column of present host values (not
// typed ones) this type: the NULLs of a column described with such a type
// are written right by DirectRowsSource (its width of zero bytes, or an
// empty length prefix).
bool isDirectBatchType(std::uint16_t uCode);

// A TIME or TIMESTAMP column (of either zone form) whose texts a bulk load
// writes at its column's scale (see timeTextAtScale): each text is that
// long, a NULL as wide as the column's description says. bAsTheyStand: every
// text already is its text at the scale (it is copied as it stands).
struct DirectTimeScale {
    std::size_t uColumn = 0;
    std::uint16_t uCode = 0;
    std::uint8_t uScale = 0;
    bool bAsTheyStand = false;
};
// Whether every present value of the column (of the type uCode) has a text
// at the scale; ts.bAsTheyStand says whether each already is that text.
bool directTimeTextsFit(const platform::sql::Batch& batch, DirectTimeScale& ts);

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
    // A bulk load's rows: their batch indexes, each with its row number; the
    // time columns of aTimeScales written at their scales.
    DirectRowsSource(const platform::sql::Batch& batch, std::span<const bindMetadata> aMetadata,
                     bool bUseLOB, std::span<const std::uint32_t> auRows,
                     std::int32_t nFirstRowNumber,
                     std::span<const DirectTimeScale> aTimeScales = {});

    std::size_t rowCount() const override { return m_uRowCount; }
    std::size_t parcelLength(std::size_t i) const override {
        return m_auLengths.empty() ? measureParcel(i) : m_auLengths[i];
    }
    // parcelLength of every row, in order.
    std::vector<std::size_t> parcelLengths() const;
    void writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const override;

private:
    // How a column's present values are written; a NULL takes uNullWidth
    // zero bytes.
    enum class Form : std::uint8_t {
        Number,       // a host integer or double, big-endian in uWidth bytes
        Counted,      // a uPrefix-byte length and the bytes
        Item,         // a typed item's wire bytes after a 1-byte length (NUMBER)
        Text,         // the bytes, padded with blanks to uWidth
        TimeAtScale,  // the time text at uScale, uWidth bytes
    };
    struct Column {
        Form form = Form::Number;
        std::uint8_t uPrefix = 0;
        std::uint8_t uScale = 0;
        std::uint16_t uCode = 0;
        std::uint32_t uWidth = 0;
        std::uint32_t uNullWidth = 0;
    };
    void describeColumns(std::span<const bindMetadata> aMetadata,
                         std::span<const DirectTimeScale> aTimeScales);
    // Takes the rows' lengths from the bytes the batch's maker counted,
    // where they are those of the counted columns.
    void useRowBytes();
    std::size_t batchRow(std::size_t i) const {
        return m_auRows.empty() ? m_uFirstRow + i : m_auRows[i];
    }
    // The body length of the batch's row uRow.
    std::size_t bodyLength(std::size_t uRow) const;
    std::size_t measureParcel(std::size_t i) const;
    void writeBody(std::span<std::uint8_t> body, std::span<const platform::sql::Value> aRow,
                   std::size_t uRow) const;
    [[gnu::always_inline]] static inline void writeText(std::uint8_t* p, const Column& col,
                                                        std::span<const std::uint8_t> aby);

    const platform::sql::Batch& m_batch;
    std::vector<Column> m_aColumns;
    // Those whose bytes a row's length counts (with m_auRowBytes, those of a
    // NULL width of their own only).
    std::vector<std::size_t> m_auSizedColumns;
    std::size_t m_uFixedBody = 0;  // indicator bytes, fixed widths, prefixes, row number
    bool m_bUseLOB = false;
    std::size_t m_uFirstRow = 0;
    std::size_t m_uRowCount = 0;
    std::span<const std::uint32_t> m_auRows;
    std::span<const std::size_t> m_auLengths;  // empty: worked out per call
    // The bytes of each batch row's counted columns, as the batch's maker
    // counted them; empty: counted from the values.
    std::span<const std::size_t> m_auRowBytes;
    std::optional<std::int32_t> m_nFirstRowNumber;
};

}  // namespace quendralsql
