// The fields of dates and times: the test database's EXTRACT, which SQLite lacks.
#pragma once

#include <cstdint>

struct sqlite3;

namespace testdb {

// quendral_extract('FIELD', x): YEAR, MONTH or DAY of a DATE or TIMESTAMP, HOUR, MINUTE or
// SECOND of a TIME or TIMESTAMP (an INTEGER; SECOND with its fraction as decimal text), of the
// value's text; 5407 for a field the value has none of.
inline constexpr const char* kExtractFunction = "quendral_extract";

// What a database answers for an operation on dates, times, timestamps and intervals it does
// not define (EXTRACT(HOUR FROM a DATE)).
inline constexpr std::uint16_t kErrMomentOperation = 5407;
inline constexpr const char* kMomentOperationText = "Invalid operation for DateTime or Interval.";

void installMomentArithmetic(sqlite3* pDb);

}  // namespace testdb
