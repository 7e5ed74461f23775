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
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sql_value.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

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
