// Arithmetic on dates and the fields of dates and times: the test database's DATE + days,
// DATE - days, DATE - DATE and EXTRACT, which SQLite would compute on the number a date's text
// begins with (its year).
#pragma once

#include <cstdint>

struct sqlite3;

namespace testdb {

// quendral_days_after(x, y): of a DATE and a whole number of days (either first), the DATE
// that many days after; quendral_days_before(date, n) the DATE n days before;
// quendral_days_between(x, y) the INTEGER of days from y to x (x - y). NULL where an operand
// is NULL; 2665 for a day outside the calendar, 5407 for days that are no whole number.
inline constexpr const char* kDaysAfterFunction = "quendral_days_after";
inline constexpr const char* kDaysBeforeFunction = "quendral_days_before";
inline constexpr const char* kDaysBetweenFunction = "quendral_days_between";

// quendral_extract('FIELD', x): YEAR, MONTH or DAY of a DATE or TIMESTAMP, HOUR, MINUTE or
// SECOND of a TIME or TIMESTAMP (an INTEGER; SECOND with its fraction as decimal text), of the
// value's text; 5407 for a field the value has none of.
inline constexpr const char* kExtractFunction = "quendral_extract";

// What a database answers for arithmetic on dates, times, timestamps and intervals it does not
// define (TIMESTAMP + 1, DATE * 2, DATE + 1.5).
inline constexpr std::uint16_t kErrMomentOperation = 5407;
inline constexpr const char* kMomentOperationText = "Invalid operation for DateTime or Interval.";

void installMomentArithmetic(sqlite3* pDb);

}  // namespace testdb
