// What a column keeps. One place decides, for a column's type and a value in whatever form it
// reaches the database (a bound host value, a field of a load's record, the text of a CSV
// field, a value SQLite computed), the value the column stores or the error the database
// answers; the INSERT and UPDATE of the SQL path (through quendral_store), the columns'
// CHECK (quendral_fits), the records of a load and END LOADING all ask it, so that a value
// gets one answer, and one stored value, whichever way it comes.
//
// The rules, per type:
//   BYTEINT, SMALLINT, INTEGER, BIGINT  an integer of 1, 2, 4, 8 bytes; a fraction rounds
//       half away from zero (2.5 -> 3, -2.5 -> -3)
//   FLOAT        a finite double; NaN is no value (2620), an infinity too large (2616)
//   DECIMAL(p,s) p digits, s of them after the point, rounded half away from zero to s;
//       kept as decimal text without trailing zeros ("-12.5"), never as a double, so that a
//       value has one text whatever the column's scale
//   NUMBER(p,s)  the same; NUMBER and NUMBER(*) any 38 digits
//   DATE         a day of the calendar (2024-02-29, not 2023-02-29), kept as "YYYY-MM-DD"
//   TIME(n), TIMESTAMP(n) [WITH TIME ZONE]  a time of day 00:00:00 to 23:59:59, the date a
//       day of the calendar, the zone -14:00 to +14:00; the fraction of seconds cut or filled
//       with zeros to n digits
//   INTERVAL     its fields in their form ("-12 05:30:00.50" for DAY TO SECOND(2)): the
//       leading one of at most its digits, the others in their range (hours to 23, minutes
//       and seconds to 59, months to 11), else 7453; the fraction at the column's scale
//   PERIOD       two ends joined by a comma, each a value of the element type, the end after
//       the beginning (7548); the binary form a client bound as it is, its ends checked so
//       for a PERIOD(DATE)
//   CHAR(n), VARCHAR(n), LONG VARCHAR  at most n characters (UTF-8 code points, a character
//       is never cut), UTF-8 throughout (6706 for a byte that is none of it); CHAR is kept
//       without its trailing blanks
//   BYTE(n), VARBYTE(n), LONG VARBYTE  at most n bytes
//   A byte string is no number, date, time or interval, and a number no byte string: each is
//       refused in the other's column (2620), whatever its bytes or digits read as
//   other types  the value as it comes
// A number written as text may have blanks around it, a sign, a decimal point and an
// exponent; a double counts as the shortest text that reads back to it (0.1 is "0.1"), so
// that a host's double and its text are the same value. A string longer than its column is
// cut in Quendral mode and refused (3996) in ANSI mode, unless what is too much are blanks,
// which go in either mode.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "testdb/Types.h"

namespace testdb {

inline constexpr std::uint16_t kErrOverflow = 2616;
inline constexpr const char* kOverflowText = "Numeric overflow occurred during computation.";
inline constexpr std::uint16_t kErrBadCharacter = 2620;
inline constexpr std::uint16_t kErrInvalidDate = 2665;
inline constexpr std::uint16_t kErrTruncation = 3996;
inline constexpr std::uint16_t kErrInvalidTimestamp = 6760;
inline constexpr std::uint16_t kErrInvalidTime = 6761;
inline constexpr std::uint16_t kErrIntervalOverflow = 7453;
inline constexpr std::uint16_t kErrUntranslatable = 6706;
inline constexpr std::uint16_t kErrPeriodBounds = 7548;

// The refusal of a value that reads as no number: 2620 naming what was read.
ValueError badCharacter(std::string_view sWhat);
// The same for a byte string, which is no number whatever its bytes: 2620 naming it X'...'.
ValueError badCharacter(ByteView aby);

// A string longer than its column: cut to the column's length, or refused with 3996.
enum class LongStrings { Cut, Refuse };
// Quendral mode ('T') cuts, ANSI mode ('A') refuses.
LongStrings longStringsIn(char cTransactionMode);

// The types whose values the rules decide: the numeric types, DATE, TIME, TIMESTAMP, INTERVAL
// and PERIOD, the character and byte types but CLOB and BLOB.
bool hasStoreRules(std::uint16_t uCode);

// The value as the column keeps it in SQLite (see above; NULL stays NULL), or the error the
// database answers for it.
std::expected<SqlValue, ValueError> storedValue(const ColumnType& column, const SqlValue& value,
                                                LongStrings longStrings);

// A value of the type source as the rules of the type target read it where one converts it to
// the other (a CAST): a DECIMAL's number as its text at the DECIMAL's scale for a character
// type (9.00, not 9), a number's text (a DECIMAL's) as a number for a byte type (which refuses it),
// a TIMESTAMP's day for a DATE and its time of day for a TIME, a DATE's midnight for a TIMESTAMP;
// any other value as it is.
SqlValue convertedValue(const ColumnType& source, const ColumnType& target, const SqlValue& value);

// The same, without a copy of a value the column keeps as it comes: nullopt for that.
std::expected<std::optional<SqlValue>, ValueError> storedChange(const ColumnType& column,
                                                                const SqlValue& value,
                                                                LongStrings longStrings);

// A DECIMAL or NUMBER value as an unscaled integer and its scale.
struct ScaledNumber {
    __int128 m_n = 0;
    int m_nScale = 0;
};
// The number a DECIMAL or NUMBER column holds for the value: rounded to the column's scale
// (a NUMBER without one keeps the digits the value has, at most 38 after the point), 2616 when
// it has more digits than the column, 2620 when the value is no number.
std::expected<ScaledNumber, ValueError> columnNumber(const ColumnType& column,
                                                     const SqlValue& value);

// The number a value reads as, unscaled at nScale (rounded half away from zero): 2620 when it
// is no number, 2616 when that takes more than 38 digits.
std::expected<__int128, ValueError> scaledInteger(const SqlValue& value, int nScale);

// The date integer ((year - 1900) * 10000 + month * 100 + day) of a DATE value given as text
// "YYYY-MM-DD" or as a date integer; 2665 unless it names a day of the calendar.
std::expected<std::int32_t, ValueError> dateInteger(const SqlValue& value);

// "YYYY-MM-DD" of a date integer.
std::string dateText(std::int32_t nDate);

// The DATE nDays days after (before, where negative) a DATE value, as a DATE column keeps it;
// 2665 when the value is no date or the day falls outside the years 1 to 9999.
std::expected<std::string, ValueError> dateAfterDays(const SqlValue& date, std::int64_t nDays);

// The days from the DATE value from to the DATE value to (negative where to is earlier); 2665
// when either is no date.
std::expected<std::int64_t, ValueError> daysBetween(const SqlValue& from, const SqlValue& to);

// The text a value reads as: a string as it is, an integer in decimal, a double as the
// shortest text that reads back to it, bytes as they are.
std::string textOf(const SqlValue& value);

// The characters (UTF-8 code points) of a text, and the bytes of its first uCharacters
// characters.
std::size_t characterCount(std::string_view s);
std::size_t bytesOfCharacters(std::string_view s, std::size_t uCharacters);

// Orders two texts by the numbers they read as (numbers of equal value are equal, whatever
// their form: "1.50" = "1.5" = "15e-1"); a text that is no number comes after every number,
// by its bytes. The collation of DECIMAL and NUMBER columns, whose values SQLite keeps as text.
int compareAsNumbers(std::string_view a, std::string_view b);

// Orders two DATE, TIME or TIMESTAMP texts by the moments they stand for: a TIMESTAMP(0) and a
// TIMESTAMP(6) of one instant are equal, so are one time in two zones (compared in UTC) and a
// date and its date integer ("2024-01-05" and "1240105"); texts of no such moment, and moments
// of two kinds, by their bytes. The collation of DATE, TIME and TIMESTAMP columns.
int compareAsMoments(std::string_view a, std::string_view b);

// The worth of an INTERVAL value of the column's type (as text the column takes) in the unit of
// its kind, as decimal text: months for YEAR and MONTH intervals, seconds (with the fraction)
// for the others, so that intervals of two types meet ('1 02:00:00' DAY TO SECOND and '26' HOUR
// are 93600); nullopt for a value the column cannot hold.
std::optional<std::string> intervalWorth(const ColumnType& column, std::string_view s);

// Orders two INTERVAL texts of one form by their fields' worth ('9' before '26', '-2 ...'
// before '-1 ...', a fraction of any scale); texts of other forms by their bytes. The collation
// of INTERVAL columns.
int compareAsIntervals(std::string_view a, std::string_view b);

}  // namespace testdb
