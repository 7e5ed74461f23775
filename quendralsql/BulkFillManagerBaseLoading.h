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
//             was dropped, on new sessions.
//
// An abort runs under a context of its own, bounded as a Logoff is, when
// the application request's has ended (a cancel, its time-out): the load
// of an interrupted job still ends on the database.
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

// A table that another load holds answers every other access with this.
inline constexpr std::int64_t kDbErrTableLoading = 2652;

// A load whose session was dropped (its wait cut short) is taken over once the
// database has seen that session end: its BEGIN LOADING is tried again on
// 2652 this often, this far apart.
inline constexpr int kTakeOverAttempts = 50;
inline constexpr std::chrono::milliseconds kTakeOverPause{100};

inline constexpr std::string_view kMsgBulkFillRowsDiscarded =
    "BulkFill discarded the %v row(s) that earlier executions of this load reported loaded";

std::string usingRequestText(std::string_view sUsingInsertValues);
// The probe that fails with 2652 while a load holds the table.
std::string probeTableText(std::string_view sTableName);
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
