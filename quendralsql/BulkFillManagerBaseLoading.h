// The statements that move the target table through a load, all sent on
// the job's control session:
//
//   begin     abort, SET SESSION DateForm, BEGIN LOADING, autocommit off,
//             the USING ... INSERT text
//   end       CHECKPOINT LOADING END, commit, END LOADING (its count is the
//             table's row count), commit, autocommit on, error tables
//   abort     probe the table; when a load holds it (2652): autocommit on,
//             BEGIN LOADING (takes the load over), autocommit off,
//             END LOADING, commit, autocommit on, DELETE ... ALL; then drop
//             the error tables. From a load, or when the control session
//             was dropped, on a new control session (the old sessions
//             logged off first, so that the database lets go of their load).
//
// END LOADING, like the DDL of the error tables, is tried again when the
// database answers 2631 (kDdlAttempts, kDdlRetryWait apart), each pause
// under the job's context.
//
// The answer of a call whose job was interrupted (a cancel, a close, a
// request of the job that timed out) agrees with the table: once the
// commit after END LOADING has answered, the rows are the table's and the
// call succeeds with their count, whatever the rest of the end meets; before
// that commit went out, the job ends its load on the database (on a new
// control session, by the deadline of an interrupted call) and the call
// fails with the interruption; when that commit went out and its answer did
// not come, the table tells: free with END LOADING's count of rows, the
// commit went through; a load the job takes over and ends, it did not;
// otherwise the outcome is unknown (570). A table that the job could not
// free in time stays held until the next BulkFill job of the table takes
// its load over, and the call's error says so.
//
// The autocommit switches are answered by the driver itself (no round trip).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quendralsql {

inline constexpr std::string_view kSetDateFormInteger =
    "{fn quendral_rpo(E)}SET SESSION DateForm = IntegerDate";
inline constexpr std::string_view kAutoCommitOff =
    "{fn quendral_nativesql}{fn quendral_autocommit_off}";
inline constexpr std::string_view kAutoCommitOn =
    "{fn quendral_nativesql}{fn quendral_autocommit_on}";
inline constexpr std::string_view kCommitRequest = "{fn quendral_commit}";
inline constexpr std::string_view kCheckpointLoadingEnd =
    "{fn quendral_rpo(E)}CHECKPOINT LOADING END";
inline constexpr std::string_view kEndLoading = "{fn quendral_rpo(E)}END LOADING";
// What an interrupted end sends after END LOADING went through and before its commit did.
inline constexpr std::string_view kRollbackRequest = "ROLLBACK";

// A table that another load holds answers every other access with this.
inline constexpr std::int64_t kDbErrTableLoading = 2652;

// A load whose session was dropped (its wait cut short) is taken over once the
// database has seen that session end: its BEGIN LOADING is tried again on
// 2652 this often, this far apart (never past the job's context).
inline constexpr int kTakeOverAttempts = 50;
inline constexpr std::chrono::milliseconds kTakeOverPause{100};

inline constexpr std::string_view kMsgBulkFillRowsDiscarded =
    "BulkFill discarded the %v row(s) that earlier executions of this load reported loaded";
inline constexpr std::string_view kMsgBulkFillLoadEnded =
    "BulkFill ended the load of table %v after the failure above; the %v row(s) this execution "
    "had loaded were discarded with it";
inline constexpr std::string_view kMsgBulkFillTableHeld =
    "BulkFill could not end the load of table %v: while the database still holds the table for "
    "it (error 2652), the next BulkFill job of the table takes that load over and ends it, "
    "discarding its rows, once the database has ended the sessions of this job";
// Error 570: a take-over (of a load this job or an earlier one left holding the table) had its
// end committed, or its commit sent unanswered, and the delete of the rows did not answer.
inline constexpr std::string_view kMsgBulkFillTakenOverRowsMayRemain =
    "BulkFill may have left rows in table %v: it took over the load that held the table to "
    "discard its rows, and was stopped after that load's end was committed (or its commit went "
    "out unanswered) and before the rows were deleted; if that commit did not run, the table is "
    "still held, and the next BulkFill job of the table takes the load over and discards them";
// Error 570, the outcome of the load unknown.
inline constexpr std::string_view kMsgBulkFillCommitUnknown =
    "Whether the BulkFill load of table %v was committed is unknown: the answer to its commit "
    "did not come";

std::string usingRequestText(std::string_view sUsingInsertValues);
// The probe that fails with 2652 while a load holds the table.
std::string probeTableText(std::string_view sTableName);
// The rows of the table (a count that fails with 2652 while a load holds it).
std::string countRowsText(std::string_view sTableName);
std::string deleteAllText(std::string_view sTableName);

// The text of a - b; negative when b is the larger, exact for every pair.
std::string signedDifferenceText(std::uint64_t a, std::uint64_t b);

inline constexpr std::string_view kMsgEndRowCount =
    "Found %v duplicate or faulty row(s) while ending BulkFill of database table %v: expected a "
    "row count of %v, got a row count of %v";
// The message of warning 518: rows accepted while loading and the table's
// row count after END LOADING.
std::string endRowCountMessage(std::uint64_t uRowsSent, std::uint64_t uRowCount,
                               std::string_view sTableName);

}  // namespace quendralsql
