// Validation of the rows of a batch and of the records of an imported CSV
// file: every value becomes a typed value and one bindMetadata record per
// column describes the values of every row, so that all requests of the
// batch share one description.
//
// validateBatchValues converts each row as validateBindValues does for one
// row (escape-declared conversion, host kinds, deferred LOBs, value checks),
// then makes each column consistent:
//   - a NULL takes the column's type (row 1's NULL is a NULL VARCHAR until a
//     later row gives the column a type);
//   - once a text or byte value of a column had to become a deferred LOB, the
//     column's later text or byte values (and NULLs) become deferred LOBs of
//     the same type, and the earlier ones are turned into them as well;
//   - any other change of type is error 502 (there is no numeric widening);
//   - CHAR, BYTE, time, timestamp and interval values are brought to the
//     column's width, DECIMAL values to its scale and then all to one width:
//     a value rescaled to the column's scale that needs more bytes widens
//     the column, so the description always matches every row;
//   - a CHAR column whose texts differ in how many bytes they take beyond
//     their characters (a multi-byte character in some rows) has no byte
//     width that keeps each at the column's characters: it travels as
//     VARCHAR, each row its text padded with blanks to the column's most
//     characters (a declared CHAR(n) text holds its n already), so a row
//     sends what it sends alone.
// Errors: 500 a batch without rows, 501 a row whose value count differs
// from row 1, 502 a type change, "Too many bound parameter values" above
// 65,535 values, and the errors of validateBindValues's checks. Row numbers
// in messages are 1-based and kept in 32 bits.
//
// validateImportedFileValues does the same for one segment of CSV records
// (VARCHAR values as the CSV reader makes them): a field of a parameter the
// request declared is the host's text of it (an empty field its NULL) and is
// converted and checked as a bound batch's text is, with the batch's errors;
// any other field of more than 32,000 bytes becomes a deferred CLOB, and so
// does the column of every other record of the segment. Each segment stands
// alone.
//
// Pure functions of their arguments; the session's part (registering a
// deferred LOB, converting an escape-typed parameter) comes in through
// BindContext. Deferred LOBs registered before a failure stay registered.
#pragma once

#include <span>
#include <vector>

#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

using QuendralRow = std::vector<QuendralValue>;

struct BatchValues {
    std::vector<QuendralRow> aRows;       // the converted rows, in order
    std::vector<bindMetadata> aMetadata;  // one record per column
};

Result<BatchValues> validateBatchValues(
    const BindContext& ctx, std::span<const std::vector<platform::sql::Value>> aHostRows);
Result<BatchValues> validateBatchValues(const BindContext& ctx, const platform::sql::Batch& batch);

// The segment's values are replaced in place; the result holds one record
// per column. A segment whose records differ in their field count is
// refused with error 501.
Result<std::vector<bindMetadata>> validateImportedFileValues(const BindContext& ctx,
                                                             std::vector<QuendralRow>& aRows);

}  // namespace quendralsql
