// The test database's arithmetic on dates and EXTRACT (see MomentArithmetic.h). The dialect
// sends them where it finds a DATE operand (Dialect.cpp); a DATE is the text "YYYY-MM-DD" its
// column keeps, or a date integer.
#include "testdb/MomentArithmetic.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "testdb/StoredValue.h"

namespace testdb {

namespace {

std::string_view textOfValue(sqlite3_value* pValue) {
    // The text call has to come before sqlite3_value_bytes(), which then reports the length of
    // that UTF-8 text. The view points into SQLite's own value, so it must not outlive the SQL
    // function call.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(pValue));
    return p == nullptr
               ? std::string_view()
               : std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(pValue)));
}

// A DATE operand: its text, or the date integer SQLite gives a number as.
SqlValue dateOperand(sqlite3_value* pValue) {
    if (sqlite3_value_type(pValue) == SQLITE_INTEGER) {
        return static_cast<std::int64_t>(sqlite3_value_int64(pValue));
    }
    return std::string(textOfValue(pValue));
}

// A count of days: a whole number, as an integer, a double or its text; nullopt for another
// value (a fraction, a date, a string of no number).
std::optional<std::int64_t> wholeDays(sqlite3_value* pValue) {
    switch (sqlite3_value_type(pValue)) {
        case SQLITE_INTEGER:
            return sqlite3_value_int64(pValue);
        case SQLITE_FLOAT: {
            const double d = sqlite3_value_double(pValue);
            // The bound keeps the cast in range and rejects infinity, which equals its own
            // trunc(). 3.0 gives 3, while 2.5 gives nullopt.
            return std::trunc(d) == d && std::fabs(d) < 1e15
                       ? std::optional(static_cast<std::int64_t>(d))
                       : std::nullopt;
        }
        case SQLITE_TEXT: {
            const std::string_view s = textOfValue(pValue);
            std::int64_t n = 0;
            // The whole text must be consumed: "30" and "-5" count, but "2024-01-31" stops at its
            // first dash and is no number. Empty text, a leading blank and a leading plus sign
            // fail as well.
            const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            return ec == std::errc() && p == s.data() + s.size() ? std::optional(n)
                                                                 : std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Lets each SQL function return NULL as soon as one operand is NULL, before any operand is read as
// a date or number.
bool anyNull(int nArgs, sqlite3_value** apArgs) {
    for (int k = 0; k < nArgs; ++k) {
        if (sqlite3_value_type(apArgs[k]) == SQLITE_NULL) {
            return true;
        }
    }
    return false;
}

void resultDate(sqlite3_context* pCtx, const std::expected<std::string, ValueError>& date) {
    if (!date) {
        sqlite3_result_error(pCtx, date.error().sMessage.c_str(), -1);
        return;
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because the string is destroyed soon
    // after this call.
    sqlite3_result_text64(pCtx, date->data(), date->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// days_after(x, y) (sign 1), days_before(x, y) (sign -1)
template <int nSign>
void sqlDaysFrom(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    if (anyNull(nArgs, apArgs)) {
        sqlite3_result_null(pCtx);
        return;
    }
    // DATE + n and n + DATE: the days are the operand that is a whole number
    const bool bDaysFirst = nSign > 0 && sqlite3_value_type(apArgs[1]) == SQLITE_TEXT &&
                            wholeDays(apArgs[0]).has_value();
    // With (3, '2024-01-30') the second operand is text and the first a whole number, so the days
    // come first. With ('2024-01-30', 3) they come second. For sign -1 the count is always the
    // second operand. Two dates leave no whole number and end in the error below.
    const auto nDays = wholeDays(apArgs[bDaysFirst ? 0 : 1]);
    if (!nDays) {
        sqlite3_result_error(pCtx, kMomentOperationText, -1);
        return;
    }
    resultDate(pCtx, dateAfterDays(dateOperand(apArgs[bDaysFirst ? 1 : 0]), nSign * *nDays));
}

void sqlDaysBetween(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    if (anyNull(nArgs, apArgs)) {
        sqlite3_result_null(pCtx);
        return;
    }
    // The operands are passed in reverse: SQL arguments (x, y) become daysBetween(y, x). Keep that
    // order, as it decides which date the count starts from.
    const auto nDays = daysBetween(dateOperand(apArgs[1]), dateOperand(apArgs[0]));
    if (!nDays) {
        sqlite3_result_error(pCtx, nDays.error().sMessage.c_str(), -1);
        return;
    }
    sqlite3_result_int64(pCtx, *nDays);
}

// The field of a date, time or timestamp text ([YYYY-MM-DD][ ][hh:mm:ss[.f]][zone]).
std::optional<std::string> fieldOf(std::string_view sField, sqlite3_value* pValue) {
    std::string sText = std::string(textOfValue(pValue));
    if (sqlite3_value_type(pValue) == SQLITE_INTEGER) {
        const auto nDate = dateInteger(dateOperand(pValue));
        // A number that is not a valid date integer becomes empty text, which passes neither shape
        // test below and so yields nullopt.
        sText = nDate ? dateText(*nDate) : std::string();
    }
    // Taken only after sText has its final value, because assigning to the string could leave the
    // view dangling.
    const std::string_view s = sText;
    const bool bDate = s.size() >= 10 && s[4] == '-' && s[7] == '-';
    // After a date the clock starts at 11, past ten characters of date and one separator, whatever
    // that separator is; otherwise the text must begin with the clock. Each size test comes before
    // the indexing it protects.
    const std::size_t uClock = bDate ? 11 : 0;
    const bool bTime = s.size() >= uClock + 8 && s[uClock + 2] == ':' && s[uClock + 5] == ':';
    // Reads n characters at b and requires all of them to be part of the number. Going through int
    // drops leading zeros, so month "01" comes back as "1".
    const auto number = [&](std::size_t b, std::size_t n) {
        int v = 0;
        const auto [p, ec] = std::from_chars(s.data() + b, s.data() + b + n, v);
        return ec == std::errc() && p == s.data() + b + n ? std::optional(std::to_string(v))
                                                          : std::nullopt;
    };
    if (bDate && (sField == "YEAR" || sField == "MONTH" || sField == "DAY")) {
        return sField == "YEAR" ? number(0, 4) : number(sField == "MONTH" ? 5 : 8, 2);
    }
    if (bTime && (sField == "HOUR" || sField == "MINUTE")) {
        return number(uClock + (sField == "HOUR" ? 0 : 3), 2);
    }
    if (bTime && sField == "SECOND") {
        // Seconds stay as text to keep the fraction. In "2024-01-31 12:34:56.50+01:00" the clock
        // starts at 11, the scan runs from 19 to the plus sign at 22, and the result is the five
        // characters from 17, "56.50".
        std::size_t e = uClock + 8;
        while (e < s.size() && (s[e] == '.' || (s[e] >= '0' && s[e] <= '9'))) {
            ++e;
        }
        return std::string(s.substr(uClock + 6, e - uClock - 6));
    }
    return std::nullopt;
}

void sqlExtract(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    if (anyNull(nArgs, apArgs)) {
        sqlite3_result_null(pCtx);
        return;
    }
    const auto sField = fieldOf(textOfValue(apArgs[0]), apArgs[1]);
    // Reached when the value lacks the field, such as HOUR of a plain date, or when the field name
    // is not one of the six upper-case names that fieldOf() compares.
    if (!sField) {
        sqlite3_result_error(pCtx, kMomentOperationText, -1);
        return;
    }
    sqlite3_result_text64(pCtx, sField->data(), sField->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void installMomentArithmetic(sqlite3* pDb) {
    // SQLITE_DETERMINISTIC holds only while the results depend on nothing but the arguments, so
    // these functions must not read the clock or other state.
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    // SQLite registers functions per connection, so each connection that uses them needs this
    // call. The fixed count of 2 is what lets the functions index apArgs[0] and apArgs[1] without
    // checking nArgs.
    sqlite3_create_function_v2(pDb, kDaysAfterFunction, 2, kFlags, nullptr, sqlDaysFrom<1>,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(pDb, kDaysBeforeFunction, 2, kFlags, nullptr, sqlDaysFrom<-1>,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(pDb, kDaysBetweenFunction, 2, kFlags, nullptr, sqlDaysBetween,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(pDb, kExtractFunction, 2, kFlags, nullptr, sqlExtract, nullptr,
                               nullptr, nullptr);
}

}  // namespace testdb
