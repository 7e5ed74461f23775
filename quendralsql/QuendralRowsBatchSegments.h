// Running a batch in segments: where the segments are cut, what a failed
// segment means for the rest of the batch, and the texts of the per-row
// failures.
//
// Segments. A batch goes to the database as a series of Start requests, each
// carrying one segment of rows. calculateBatchSegmentSizes returns the
// boundaries b[0] = 0 < b[1] < ... < b[k] = row count (segment i holds rows
// b[i] up to but excluding b[i+1]). A segment is cut
//   - before a row whose data parcel would take the segment's encoded size
//     (data parcels with headers, indicator bytes and length prefixes; the end
//     parcels in LOB mode) past the budget, so no request exceeds what the
//     database accepts;
//   - after 16,383 rows, the most one request may carry.
// The budget is the request limit (max_message_body) less the bytes of the
// request's other parcels (options, text, bind description, response size).
// A single row that does not fit the budget can never be sent and is refused.
//
// Batch errors. Each row of a failed batch that has no failure of its own
// is marked: as not executed (529), or as of unknown outcome (570) when its
// request went out but brought no answer that tells what the database did
// with it (a segment sent without waiting for its answer included).
// BatchOutcome keeps what the segments did and makes driver error 528 over
// the first to the last row marked or failed: every row before it is known
// to have run. While the session stays open the caller reads the per-row
// texts (batchErrorTexts, one per failed row in ascending order) through
// quendral_get_errors; once it is closed the 528 itself says what became of
// each row. In try mode (a batch run in place of a bulk load) there is no
// 528 while the texts can be read.
//
// All row numbers are 32-bit. Pure functions of their arguments; a
// BatchOutcome works on the error map it is given and nothing else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsOutcome.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/QuendralRowsResponse.h"

namespace quendralsql {

// The most rows one request of a batch carries.
inline constexpr std::uint32_t kMaxBatchSegmentRows = 16383;

Result<std::vector<std::uint32_t>> calculateBatchSegmentSizes(const ErrorOrigin& origin,
                                                              std::span<const QuendralRow> aRows,
                                                              std::uint64_t uBudget, bool bUseLOB);
// The same for rows that write their own data parcels.
Result<std::vector<std::uint32_t>> calculateBatchSegmentSizes(const ErrorOrigin& origin,
                                                              const DataParcelSource& source,
                                                              std::uint64_t uBudget);

// The budget of a segment's data parcels: the request limit less the other
// parcels of the request; 0 when those alone use it up.
std::uint64_t batchSegmentBudget(std::uint32_t uRequestLimit, std::span<const Bytes> aOtherParcels);

// Adds {570, "... Whether the statement %v was executed is unknown."} for
// every row s..uUnknownThrough and {529, "... The statement %v was not
// executed."} for every later row up to e, each only for a row without an
// entry.
void markBatchRows(BatchErrorMap& mapErrors, std::uint32_t uFirstRow, std::uint32_t uLastRow,
                   std::uint32_t uUnknownThrough = 0);

// Driver error 528 over the rows of the map within 1..uRowCount (the first to
// the last entry) with cause as its cause; none when there is no such entry,
// or in try mode while the list can be read. When it cannot (bListReadable
// false: the session is closed), the message goes on to name the rows of
// each outcome (batchRowOutcomes).
MaybeError batchFailedError(const ErrorOrigin& origin, bool bTryBulkFill,
                            const BatchErrorMap& mapErrors, std::uint32_t uRowCount,
                            const MaybeError& cause, bool bListReadable);

// What became of the rows 1..uRowCount, by outcome in the order of each one's
// first row: "rows 3 through 5, 9 failed with Quendral Database error 2801;
// whether row 10 was executed is unknown (Quendral SQL Driver error 570);
// rows 11 through 20 were not executed (Quendral SQL Driver error 529); every
// other row was executed".
std::string batchRowOutcomes(const BatchErrorMap& mapErrors, std::uint32_t uRowCount);

// The database error a row failed with (its map entry); none for a row
// without one.
MaybeError rowDatabaseError(const ErrorOrigin& origin, const BatchErrorMap& mapErrors,
                            std::uint32_t uRow);

// The rows uFirstRow..uLastRow (1-based) of a segment the database executed
// with statement independence: a row that failed on its own has an entry
// while the segment succeeded. Returns the first and last such row, or none.
struct RowRange {
    std::uint32_t uFirstRow = 0;
    std::uint32_t uLastRow = 0;
};
std::optional<RowRange> rowsFailedInSegment(const BatchErrorMap& mapErrors, std::uint32_t uFirstRow,
                                            std::uint32_t uLastRow);

// A file import whose segments all succeeded, but in which records failed on
// their own (statement independence), failed all the same: driver error 528
// over the first to the last such record, with the database error of the
// first as its cause; none in try mode, where the failures are read later.
MaybeError independentRowsError(const ErrorOrigin& origin, bool bTryBulkFill, RowRange failed,
                                const BatchErrorMap& mapErrors);

// One full error text per entry of rows 1..uRowCount, in ascending order:
// driver error 529 for a row that was not executed, 570 for a row of unknown
// outcome, else the database error of the row. The count of rows that failed
// to execute leaves out those of unknown outcome.
std::vector<std::string> batchErrorTexts(const ErrorOrigin& origin, const BatchErrorMap& mapErrors,
                                         std::uint32_t uRowCount);

// What a failed segment means for the batch.
struct SegmentFailure {
    std::uint32_t uFirstRow = 0;  // the rows reported as failed, 1-based, inclusive
    std::uint32_t uLastRow = 0;
    bool bStop = false;  // no later segment is sent
    // Of those rows, the ones up to this one (1-based, inclusive; 0: none) went to the
    // database, which did not say what became of them: their outcome is unknown. The
    // later ones were not executed.
    std::uint32_t uUnknownThrough = 0;
    // The failure took the whole transaction the rows ran in: the rows before uFirstRow
    // were not executed either, for good (529).
    bool bTransactionGone = false;
};
struct BatchState {
    bool bInterrupted = false;  // the request's context is done
    bool bAbortSent = false;
    bool bAnsiMode = false;
    bool bCommitRequest = false;               // each request commits on its own (automatic commit)
    RequestFate fate = RequestFate::Answered;  // of the segment's request
    bool bSessionGone = false;  // the session is closed: a transaction it held is rolled back
};
// Segment [uSegmentStart, uSegmentEnd) (0-based) failed in a batch of
// uRowCount rows. Outside ANSI mode without automatic commit, and for an
// interrupted ANSI request, the whole transaction is gone (rows 1..n, stop);
// so it is when the session is gone while a request without automatic commit
// held its transaction open, which the database rolls back (the rows before
// the segment were not executed for good, stop); an interruption or abort
// otherwise loses the rest of the batch (stop);
// any other failure costs the segment's rows and the batch goes on. A
// request that never went out loses the rest of the batch and nothing before
// it (stop); one that brought no answer leaves the fate of the rows up to the
// segment's last unknown: the database may have run them, and kept them. Batches and
// file imports alike.
SegmentFailure batchSegmentFailure(const BatchState& st, std::uint32_t uSegmentStart,
                                   std::uint32_t uSegmentEnd, std::uint32_t uRowCount);

// A segment succeeded (the database ran its rows) but an abort was sent
// before the batch ended: the rows from the next segment on were not
// executed. With automatic commit the rows before them are committed; without
// it they are in a transaction the abort may have rolled back, so their
// outcome is unknown.
SegmentFailure batchAbortAfterSegment(bool bCommitRequest, std::uint32_t uNextSegmentStart,
                                      std::uint32_t uRowCount);

// The outcome of a batch of uRowCount rows, segment by segment, kept in the
// rows' error map (the rows that failed on their own are entered as the
// answers are read).
class BatchOutcome {
public:
    BatchOutcome(BatchErrorMap& mapErrors, std::uint32_t uRowCount)
        : m_mapErrors(mapErrors), m_uRowCount(uRowCount) {}

    // Segment [uSegmentStart, uSegmentEnd) went out and its answer was left
    // for later (send-only): what the database does with its rows is not
    // known here. They are of unknown outcome if the batch fails.
    void sentUnanswered(std::uint32_t uSegmentStart, std::uint32_t uSegmentEnd);
    // The segment failed with err: what that costs (batchSegmentFailure).
    SegmentFailure segmentFailed(const BatchState& st, std::uint32_t uSegmentStart,
                                 std::uint32_t uSegmentEnd, const Error& err);
    // A segment succeeded but an abort went out before the batch ended
    // (batchAbortAfterSegment); no later segment is sent.
    void abortedAfterSegment(bool bCommitRequest, std::uint32_t uNextSegmentStart,
                             const MaybeError& interrupt);
    // The batch's error (batchFailedError): the segments' errors in order
    // are its cause, or, when every segment succeeded, the database error of
    // the first row that failed on its own.
    MaybeError finish(const ErrorOrigin& origin, bool bTryBulkFill, bool bListReadable);
    // The transaction the batch ran in was rolled back after it (err says
    // why): none of its rows stayed. Every row without an entry was not
    // executed (529); a row of unknown outcome keeps it. bUnknown: whether it
    // was committed cannot be told, so every row without an entry is of
    // unknown outcome (570). finish() makes the batch's error again, with err
    // after the segments' errors as its cause.
    void uncommitted(const ErrorOrigin& origin, const Error& err, bool bUnknown);
    // Whether a row has an entry: the batch failed, or rows failed on their own.
    bool anyRowListed() const;
    std::uint32_t rowCount() const { return m_uRowCount; }
    // The batch has uRowCount rows, when that is more than it had: a file import's rows
    // are known as its file is read.
    void extendTo(std::uint32_t uRowCount) { m_uRowCount = std::max(m_uRowCount, uRowCount); }

private:
    // The segments' errors, or the database error of the first row that failed on its own.
    MaybeError cause(const ErrorOrigin& origin) const;
    void markUnanswered();
    void mark(const SegmentFailure& f, const MaybeError& err);

    BatchErrorMap& m_mapErrors;
    std::uint32_t m_uRowCount = 0;
    std::vector<RowRange> m_aUnanswered;  // 1-based, inclusive
    MaybeError m_cause;
};

// ---- CSV file imports ---------------------------------------------------------------

// What went wrong with the records r..L of an imported file.
enum class ImportFailure {
    StoppedBeforeSegment,  // records r.. were not sent: an abort went out before, or their values
                           // failed
    EntireBatch,           // the request failed and the whole transaction is gone
    RemainingRows,         // interrupted or aborted: the rest of the file is lost
    // The request went out and no answer tells what the database did with its records
    // (570): the rest of the file is not sent.
    OutcomeUnknown,
    SegmentNotInserted,  // the request failed; the import goes on
    ReadErrors,          // records could not be parsed; the import goes on
};
// Driver error 528 of the failure with its cause (the request and read
// errors, or the interrupt error).
Error fileImportError(const ErrorOrigin& origin, ImportFailure failure, std::uint32_t uFirstRow,
                      std::uint32_t uLastRow, const MaybeError& cause);
// Driver error 541 "Read error: %v" for a file that cannot be read.
Error fileReadError(const ErrorOrigin& origin, const Error& readError, const MaybeError& cause);

}  // namespace quendralsql
