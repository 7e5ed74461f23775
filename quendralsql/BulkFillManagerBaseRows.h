// How the rows of a bulk load travel: every row gets the next row number of
// the job as one more value (an INTEGER, the record's last four bytes, which
// the error tables read back), and the rows are dealt one at a time, round
// robin over the data sessions, starting where the previous execution of
// the job stopped:
//
//   3 sessions, a batch of 4 rows, then one of 2:  0 1 2 0  |  1 2
//
// A session takes as many of its rows into one request as fit; it reports
// how many it took, and the rest goes in the next round.
//
// The rows are dealt by their index in the execution's rows, which stay as
// the caller gave them where they need no conversion (the host values of a
// batch, the fields of CSV records): a data session writes each row's data
// parcel straight from them, its row number last. Rows that need converting
// are converted once, before they are dealt. Nothing is copied per round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sql_value.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

class CsvRecords;

// The rows of one execution of a bulk load, shared by the requests of all
// its rounds.
class bulkLoadBatch {
public:
    virtual ~bulkLoadBatch() = default;
    // The data parcels, in the session's LOB mode, of the rows with the
    // indexes auRows, each followed by its row number.
    virtual std::unique_ptr<DataParcelSource> parcels(
        bool bUseLOB, std::span<const std::uint32_t> auRows) const = 0;
};

// The host values of a batch that need no conversion (directBatchMetadata
// gave aMetadata for them); row i carries the row number nFirstRowNumber + i.
// The time columns of aTimeScales are written at their column's scale.
std::shared_ptr<const bulkLoadBatch> hostBulkLoadBatch(platform::sql::Batch batch,
                                                       std::vector<bindMetadata> aMetadata,
                                                       std::int32_t nFirstRowNumber,
                                                       std::vector<DirectTimeScale> aTimeScales);
// Converted rows, each with its row-number value already appended.
std::shared_ptr<const bulkLoadBatch> typedBulkLoadBatch(
    std::vector<std::vector<QuendralValue>> aRows);
// The records of a CSV segment, every field a VARCHAR (see csvFieldValue);
// record i carries the row number nFirstRowNumber + i.
std::shared_ptr<const bulkLoadBatch> csvBulkLoadBatch(std::shared_ptr<const CsvRecords> pRecords,
                                                      std::int32_t nFirstRowNumber);

// The one bound value of a data session's send-only request: the rows still
// to go on that session. auRows (indexes into the batch) stays with the job
// until the request has been sent.
class bulkLoadRows final : public platform::sql::TypedValue {
public:
    bulkLoadRows(std::shared_ptr<const bulkLoadBatch> pBatch, std::span<const std::uint32_t> auRows,
                 bool bBatch)
        : m_pBatch(std::move(pBatch)), m_auRows(auRows), m_bBatch(bBatch) {}

    // A batch (held to the request budget), or one row.
    bool isBatch() const { return m_bBatch; }
    std::size_t size() const { return m_auRows.size(); }
    std::unique_ptr<DataParcelSource> parcels(bool bUseLOB) const {
        return m_pBatch->parcels(bUseLOB, m_auRows);
    }
    std::string kindName() const override { return "bulkLoadRows"; }
    std::string toText() const override;

private:
    std::shared_ptr<const bulkLoadBatch> m_pBatch;
    std::span<const std::uint32_t> m_auRows;
    bool m_bBatch;
};

// The row number of the row that follows the last one handed out (wrapping
// as the 4-byte field does).
std::int32_t nextRowNumber(std::int32_t nCurrent);
// The row-number value: present, INTEGER, scale 0, the number as 4
// big-endian bytes.
QuendralValue rowNumberValue(std::int32_t nRowNumber);

// The session index of each of nRows rows dealt from *pnIndex on; *pnIndex
// moves past the last one (0 after the last session). With no sessions no
// row can be dealt: the result is empty and the index stays.
std::vector<std::size_t> dealingOrder(std::int64_t* pnIndex, std::size_t nSessions,
                                      std::size_t nRows);

// The bind description of the row-number value that every data session's
// rows end with.
bindMetadata rowNumberBindMetadata();

// The bind description a parameter gets when the data sessions are set up
// from values of it that were all NULL: that of the host values the column
// of this type reads as (an integer of the column's width, a double, a byte
// string), and a text for any other column (every column that can be loaded
// takes a text). It describes the NULLs alone: the parameter's first values
// fix its type, whatever it is (see bulkFillManagerBase::checkBindTypes).
bindMetadata nullColumnBindMetadata(std::uint16_t uColumnType);

// The request texts of a round: the rows go out on every session first
// (send-only), then every answer is read (receive-only).
inline constexpr std::string_view kSendOnlyRequest =
    "{fn quendral_provide(request_scope_send_only)}";
inline constexpr std::string_view kReceiveOnlyRequest =
    "{fn quendral_provide(request_scope_receive_only)}";

inline constexpr std::string_view kMsgBulkFillBatchRowCount =
    "Batched row %v actual bound parameter count %v differs from expected bound parameter count %v";
inline constexpr std::string_view kMsgBulkFillRowCount =
    "Actual bound parameter count %v differs from expected bound parameter count %v";
inline constexpr std::string_view kMsgBulkFillTypeChanged =
    "Bound parameter %v type %v (%v) differs from expected type %v (%v)";

// ---- DEBUG lines of the dealing -------------------------------------------------------

// The SQL type name of a typed value's type code in parentheses, as in
// "(INTEGER)"; the empty text for any other value.
std::string getQuendralValueTypeName(const platform::sql::Value& v);

// One dealt value as the DEBUG line shows it: the session index, the value's
// bind description (sBindMetadata: "m_aBindMetadata[i]=..." or "appended
// RowNumber"), its kind and SQL type name, its row and value index and the
// first 50 bytes of its text with the text's whole length. sJob is the job's
// name in the line ("BulkFillManager", "bulkFillManagerCSV").
std::string dealtValueLine(std::string_view sJob, std::string_view sTableName,
                           std::int64_t nConIndex, std::string_view sBindMetadata,
                           const platform::sql::Value& v, std::size_t uRow, std::size_t uValue);

// How many rows a session still has after a round in which it had nRows and
// reported nTaken (0 or less: it took them all).
std::size_t rowsLeftAfterRound(std::size_t nRows, std::int64_t nTaken);

}  // namespace quendralsql
