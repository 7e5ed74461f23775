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
// Batch errors. generateBatchErrors marks the rows s..e (1-based) that have
// no failure of their own as not executed (529), or as of unknown outcome
// (570) those whose request went out but brought no answer that tells what
// the database did with them, and returns driver error 528 over the rows with
// the segment's error as cause; in try mode (a batch run in place of a bulk
// load) it returns no error, the failures are read later. batchErrorTexts
// turns the map into the texts that quendral_get_errors returns, one per
// failed row in ascending order.
//
// All row numbers are 32-bit. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsBatch.h"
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
// entry; returns none when bTryBulkFill, else error 528 over the rows s..e
// with base as its cause.
MaybeError generateBatchErrors(const ErrorOrigin& origin, bool bTryBulkFill,
                               std::uint32_t uFirstRow, std::uint32_t uLastRow,
                               const MaybeError& base, BatchErrorMap& mapErrors,
                               std::uint32_t uUnknownThrough = 0);

// The rows uFirstRow..uLastRow (1-based) of a segment the database executed
// with statement independence: a row that failed on its own has an entry
// while the segment succeeded. Returns the first and last such row, or none.
struct RowRange {
    std::uint32_t uFirstRow = 0;
    std::uint32_t uLastRow = 0;
};
std::optional<RowRange> rowsFailedInSegment(const BatchErrorMap& mapErrors, std::uint32_t uFirstRow,
                                            std::uint32_t uLastRow);

// A batch whose segments all succeeded, but in which rows failed on their own
// (statement independence), failed all the same: driver error 528 over the
// first to the last such row, with the database error of the first as its
// cause; none in try mode, where the failures are read later.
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
};
struct BatchState {
    bool bInterrupted = false;  // the request's context is done
    bool bAbortSent = false;
    bool bAnsiMode = false;
    bool bCommitRequest = false;  // each request commits on its own (automatic commit)
    bool bRequestLost = false;    // the segment's request went out and brought no answer
    bool bRequestUnsent = false;  // the segment's request never went out
};
// Segment [uSegmentStart, uSegmentEnd) (0-based) failed in a batch of
// uRowCount rows. Outside ANSI mode without automatic commit, and for an
// interrupted ANSI request, the whole transaction is gone (rows 1..n, stop);
// an interruption or abort otherwise loses the rest of the batch (stop);
// any other failure costs the segment's rows and the batch goes on. A
// request that never went out loses the rest of the batch and nothing before
// it (stop); one that brought no answer leaves the fate of the rows up to the
// segment's last unknown: the database may have run them, and kept them.
SegmentFailure batchSegmentFailure(const BatchState& st, std::uint32_t uSegmentStart,
                                   std::uint32_t uSegmentEnd, std::uint32_t uRowCount);

// A segment succeeded (the database ran its rows) but an abort was sent
// before the batch ended: the rows from the next segment on were not
// executed. With automatic commit the rows before them are committed; without
// it they are in a transaction the abort may have rolled back, so their
// outcome is unknown.
SegmentFailure batchAbortAfterSegment(bool bCommitRequest, std::uint32_t uNextSegmentStart,
                                      std::uint32_t uRowCount);

// ---- CSV file imports ---------------------------------------------------------------

// What went wrong with the records r..L of an imported file.
enum class ImportFailure {
    AbortBeforeSegment,  // an abort was sent before records r.. were sent
    EntireBatch,         // the request failed and the whole transaction is gone
    RemainingRows,       // interrupted or aborted: the rest of the file is lost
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
