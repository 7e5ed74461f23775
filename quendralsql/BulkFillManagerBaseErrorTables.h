// The two error tables of a bulk load and the row errors made of them.
//
// Error table 1 holds the rows the database rejected while they arrived
// (ErrorCode, ErrorFieldName, DataParcel); the last four bytes of DataParcel
// are the row number the job gave the row, so a hexadecimal byte constant
// selects the rows of one execution. Error table 2 holds the rows END
// LOADING rejected as unique primary index violations; each is dumped
// column by column into a 519 error text. Every query reads native values
// ({fn quendral_values_off}) under LOCKING ... FOR ACCESS.
//
// DDL on the error tables retries 2631 (at most 5 attempts, 5 seconds
// apart) and counts 3807 (no such table) as done.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sql_value.h"

namespace quendralsql {

inline constexpr std::int64_t kDbErrDdlRetryable = 2631;
inline constexpr std::int64_t kDbErrNoSuchTable = 3807;
inline constexpr int kDdlAttempts = 5;
inline constexpr std::chrono::seconds kDdlRetryWait{5};
// Byte strings and texts of error table 2 are shown up to this length.
inline constexpr std::size_t kErrorTable2ShowLimit = 64000;

// '0000002a'xb: the row number as a 4-byte hexadecimal constant (at least
// 8 digits).
std::string rowNumberConstant(std::uint64_t uRowNumber);

std::string errorTable1CountQuery(std::string_view sTableNameErr1, std::uint64_t uFirstRowNumber);
std::string errorTable1SelectQuery(std::string_view sTableNameErr1, std::uint64_t uFirstRowNumber);
std::string errorTable2CountQuery(std::string_view sTableNameErr2);
std::string errorTable2SelectQuery(std::string_view sTableNameErr2);
std::string dropTableText(std::string_view sTableName);

// The place of a rejected field: the table, a point and the field name
// without its "F_" prefix as a quoted identifier ("" for no name).
std::string errorTable1Place(std::string_view sTableName,
                             const std::optional<std::string>& sErrorFieldName);

// The row number of a RowNumber value (4 big-endian bytes); none otherwise.
std::optional<std::uint32_t> rowNumberOfBytes(std::span<const std::uint8_t> aby);

// The message of one rejected row. For a batch: how many of how many rows
// failed (a signed difference, never a wrapped one) and the row's position
// in the execution (row number - first row number + 1).
std::string errorTable1Message(bool bBatch, std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                               std::int64_t nPosition, std::int64_t nErrorCode,
                               std::string_view sPlace);

// The dump of one error table 2 row: per column a line feed (none after a
// byte string, whose dump ends in one), then "name=value" cut to 64,000
// bytes, or for a byte string its length, the dumped length and the hex
// dump of up to 64,000 bytes.
std::string errorTable2RowDump(std::span<const std::string> aColumns,
                               std::span<const platform::sql::Value> aRow);

inline constexpr std::string_view kMsgErrorTable1Count =
    "Expected row count %v but obtained row count %v from BulkFill error table %v";
inline constexpr std::string_view kMsgUniqueViolation =
    "A row count of %v was found in BulkFill table %v. A row count of 0 was expected. Row %v has "
    "Unique Primary Index violation for data: %v";

}  // namespace quendralsql
