/*
 * Runs a session's SQL on one SQLite connection. runOne answers transaction, DATABASE, procedure
 * and HELP SESSION statements itself and sends the rest through sqliteStatement, which rewrites
 * the text and wraps stored values, to runSqlite, which prepares, binds, steps and types the
 * result. The SQL functions and the authorizer that open registers call back into the engine and
 * leave their refusals in m_storeRefusal and m_sGuardRefusal, because SQLite itself carries no
 * more than a message. Rewritten texts and kept statements depend on the table definitions, so
 * runOne drops both after a statement that may change them. open has to succeed before SQL is run.
 */
#include "testdb/Engine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <thread>
#include <utility>

#include "testdb/Catalog.h"
#include "testdb/DecimalArithmetic.h"
#include "testdb/Dialect.h"
#include "testdb/MomentArithmetic.h"
#include "testdb/StoredValue.h"

namespace testdb {

namespace {

// Gives the first uMaxWords words in capitals, joined by single blanks, so that callers can
// compare statement heads without parsing. A "(" ends the scan as well as the word: "insert  into
// t(a)" with three words gives "INSERT INTO T", and a text that begins with "(" gives an empty
// string.
std::string upperWords(const std::string& s, std::size_t uMaxWords) {
    std::string out;
    std::size_t uWords = 0;
    std::size_t i = 0;
    while (i < s.size() && uWords < uMaxWords) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        if (i >= s.size()) {
            break;
        }
        if (!out.empty()) {
            out += ' ';
        }
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '(' &&
               s[i] != ';') {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
            ++i;
        }
        ++uWords;
        if (i < s.size() && s[i] == '(') {
            break;
        }
    }
    return out;
}

// The prefix has to end where a word ends: "CREATE TABLE" fits "CREATE TABLE T" but not "CREATE
// TABLESPACE". The text must be in capitals with single blanks, as upperWords gives it.
bool startsWithWords(const std::string& sUpper, std::string_view sPrefix) {
    return sUpper.rfind(sPrefix, 0) == 0 &&
           (sUpper.size() == sPrefix.size() || sUpper[sPrefix.size()] == ' ');
}

// Whether the text has one of the words (in capitals) in any case, also inside another word.
bool hasAnyWord(std::string_view s, std::initializer_list<std::string_view> aWords) {
    for (const std::string_view sWord : aWords) {
        // Only the text's character is raised, so a word given in small letters would never match.
        // Hits inside string constants, names and longer words count too, which makes this a cheap
        // test of whether a real look at the statement is worth it, not an answer by itself.
        const auto it = std::ranges::search(s, sWord, [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == b;
        });
        if (!it.empty()) {
            return true;
        }
    }
    return false;
}

// Whether a query stands in parentheses somewhere in s: "(", blanks of any kind, SELECT.
bool hasQueryInParentheses(std::string_view s) {
    for (std::size_t i = s.find('('); i != std::string_view::npos; i = s.find('(', i + 1)) {
        std::size_t j = i + 1;
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j])) != 0) {
            ++j;
        }
        // Six characters are the length of SELECT, so the word must begin right at j and cannot be
        // found further on. j is at most s.size(), where substr gives an empty view.
        if (hasAnyWord(s.substr(j, 6), {"SELECT"})) {
            return true;
        }
    }
    return false;
}

// The first entry that fits wins, so a longer form has to stand before its own beginning: "REPLACE
// VIEW" (34) before "REPLACE" (2). What no entry fits is 29, which runSqlite turns into 1 when the
// statement gives columns.
std::uint16_t activityTypeOf(const std::string& sUpper) {
    struct Entry {
        const char* sWords;
        std::uint16_t uType;
    };
    static const Entry s_a[] = {
        {"SELECT", 1},        {"WITH", 1},           {"VALUES", 1},           {"INSERT", 2},
        {"UPDATE", 3},        {"DELETE", 5},         {"CREATE TABLE", 6},     {"ALTER TABLE", 7},
        {"CREATE VIEW", 8},   {"DROP TABLE", 10},    {"DROP VIEW", 11},       {"DROP INDEX", 13},
        {"CREATE INDEX", 17}, {"CREATE UNIQUE", 17}, {"CREATE DATABASE", 18}, {"DROP DATABASE", 23},
        {"REPLACE VIEW", 34}, {"REPLACE", 2},        {"CREATE TRIGGER", 97},  {"DROP TRIGGER", 98},
        {"MERGE", 127},       {"PRAGMA", 1},
    };
    for (const auto& e : s_a) {
        if (startsWithWords(sUpper, e.sWords)) {
            return e.uType;
        }
    }
    return 29;
}

// Abbreviations the database accepts for the common statements.
std::string expandAbbreviation(const std::string& s) {
    static const std::pair<const char*, const char*> s_a[] = {
        {"SEL", "SELECT"}, {"INS", "INSERT"}, {"UPD", "UPDATE"}, {"DEL", "DELETE"}};
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return s;
    }
    for (const auto& [sShort, sLong] : s_a) {
        const std::size_t n = std::strlen(sShort);
        // The length is tested first so that the comparison stays inside the text. The blank or
        // end required after the short form keeps full words whole: "sel * from t" becomes "SELECT
        // * from t", while in "SELECT" an E follows SEL and nothing is replaced.
        if (s.size() >= b + n &&
            std::equal(
                s.begin() + static_cast<long>(b), s.begin() + static_cast<long>(b + n), sShort,
                [](char a, char c) { return std::toupper(static_cast<unsigned char>(a)) == c; }) &&
            (s.size() == b + n || std::isspace(static_cast<unsigned char>(s[b + n])))) {
            return s.substr(0, b) + sLong + s.substr(b + n);
        }
    }
    return s;
}

// SQLite reads a column type as words with at most one trailing "(n[,m])"; the
// database's types with a precision in the middle ("TIMESTAMP(3) WITH TIME ZONE",
// "INTERVAL DAY(2) TO SECOND(6)", "PERIOD(TIMESTAMP(6))") are put in double quotes, which
// SQLite keeps as the declared type.
std::string quoteTypePhrases(const std::string& sStmt) {
    // Static, so the pattern is compiled once per process. The PERIOD alternative takes in the
    // type inside its parentheses; the match begins at PERIOD, so "PERIOD(TIMESTAMP(6) WITH TIME
    // ZONE)" is quoted once as a whole and not again around the inner type. A plain TIMESTAMP(3)
    // fits no alternative and stays, since SQLite can read it.
    static const std::regex s_re(
        R"(\bINTERVAL\s+(YEAR|MONTH|DAY|HOUR|MINUTE|SECOND)(\s*\(\s*\d+\s*(,\s*\d+\s*)?\))?)"
        R"((\s+TO\s+(MONTH|HOUR|MINUTE|SECOND)(\s*\(\s*\d+\s*\))?)?)"
        R"(|\bPERIOD\s*\(\s*(DATE|TIME|TIMESTAMP)(\s*\(\s*\d+\s*\))?(\s+WITH\s+TIME\s+ZONE)?\s*\))"
        R"(|\b(TIME|TIMESTAMP)(\s*\(\s*\d+\s*\))?\s+WITH\s+TIME\s+ZONE\b)",
        std::regex::icase | std::regex::ECMAScript);
    // "$&" stands for the whole match: c TIMESTAMP(3) WITH TIME ZONE becomes c "TIMESTAMP(3) WITH
    // TIME ZONE".
    return std::regex_replace(sStmt, s_re, "\"$&\"");
}

struct SqliteError {
    std::uint16_t uCode;
    std::string sMessage;
};

// Turns the connection's last error into the database's code and text. It reads the message from
// the connection, so it must be called before another call on the connection replaces that
// message. The tests run from the particular to the general, and the first that fits decides.
SqliteError mapSqliteError(sqlite3* pDb, int rc) {
    const std::string sMsg = sqlite3_errmsg(pDb);
    if (rc == SQLITE_INTERRUPT) {
        return {kErrAborted, kAbortedText};
    }
    if (sMsg.find("no such table") != std::string::npos ||
        sMsg.find("no such column") != std::string::npos) {
        return {3807, "Object does not exist: " + sMsg};
    }
    if (sMsg.find("already exists") != std::string::npos) {
        return {3803, "Object already exists: " + sMsg};
    }
    if (sMsg.find("UNIQUE constraint") != std::string::npos) {
        return {2801, "Duplicate unique prime key error: " + sMsg};
    }
    if (sMsg.find("NOT NULL constraint") != std::string::npos) {
        return {3604, "Cannot place a null value in a NOT NULL field: " + sMsg};
    }
    // These two functions are never defined, so the prepare fails with a message that names the
    // missing function. sqliteText writes a call of one of them on purpose, and the name is all
    // that tells the two cases from an ordinary unknown function.
    if (sMsg.find(kMismatchedChoiceFunction) != std::string::npos) {
        return {kErrMismatchedChoice, kMismatchedChoiceText};
    }
    if (sMsg.find(kRefusedMomentFunction) != std::string::npos) {
        return {kErrMomentOperation, kMomentOperationText};
    }
    // The engine's own functions raise these texts as they are, so the message is compared whole
    // and needs no prefix of its own.
    if (sMsg == kDivisionByZeroText) {
        return {kErrDivisionByZero, sMsg};
    }
    if (sMsg == kOverflowText) {
        return {kErrOverflow, sMsg};
    }
    if (sMsg == kMomentOperationText) {
        return {kErrMomentOperation, sMsg};
    }
    if (sMsg.starts_with("The format or data contains a bad character: ")) {
        return {kErrBadCharacter, sMsg};  // a string of no number in arithmetic
    }
    if (sMsg.starts_with("Invalid date supplied: ")) {
        return {kErrInvalidDate, sMsg};  // date arithmetic that leaves the calendar
    }
    // Has to come before the general test below: the low byte of SQLITE_BUSY_SNAPSHOT (517) is 5,
    // SQLITE_BUSY, so the masked test would take it for an ordinary wait for a lock.
    if (sqlite3_extended_errcode(pDb) == SQLITE_BUSY_SNAPSHOT) {
        return {kErrDeadlock, kReadChangedText};
    }
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
        return {kErrDeadlock, kLockWaitText};
    }
    // Whatever no test above took ends here, whether or not the fault lies in the text. A new
    // error raised by a function of the engine needs a test above, or a way round this mapping as
    // m_storeRefusal has.
    return {kErrSyntax, "Syntax error: " + sMsg};
}

void sqlSleep(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    const auto* pEngine = static_cast<const Engine*>(sqlite3_user_data(pCtx));
    if (nArgs != 1) {
        sqlite3_result_error(pCtx, "sleep takes one argument", -1);
        return;
    }
    // at most ten minutes, so that a forgotten sleep cannot hold a test forever
    const std::int64_t nMs = std::clamp<std::int64_t>(sqlite3_value_int64(apArgs[0]), 0, 600000);
    // An aborted pause is reported as SQLITE_INTERRUPT, which mapSqliteError turns into the abort
    // error. A pause that ran its time gives the milliseconds after the clamp: sleep(-5) gives 0.
    if (!pEngine->pauseUnlessAborted(static_cast<std::uint32_t>(nMs))) {
        sqlite3_result_error_code(pCtx, SQLITE_INTERRUPT);
        return;
    }
    sqlite3_result_int64(pCtx, nMs);
}

// client_file(name): the bytes of the client file of that name the request uploaded.
void sqlClientFile(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    const auto* pEngine = static_cast<const Engine*>(sqlite3_user_data(pCtx));
    // The text is asked for before its length: the conversion of a number to text settles the byte
    // count that sqlite3_value_bytes then gives. An SQL NULL gives a null pointer and gets the
    // same error as a wrong count of arguments.
    const auto* pName = nArgs == 1 ? sqlite3_value_text(apArgs[0]) : nullptr;
    if (pName == nullptr) {
        sqlite3_result_error(pCtx, "client_file takes one file name", -1);
        return;
    }
    const std::string sName(reinterpret_cast<const char*>(pName),
                            static_cast<std::size_t>(sqlite3_value_bytes(apArgs[0])));
    const Bytes* pFile = pEngine->clientFile(sName);
    if (pFile == nullptr) {
        const std::string sError = "The client file " + sName + " was not uploaded";
        sqlite3_result_error(pCtx, sError.c_str(), -1);
        return;
    }
    if (pFile->empty()) {
        sqlite3_result_zeroblob(pCtx, 0);  // an empty file is an empty value, not NULL
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the result does not depend on how long the
    // uploaded file stays in the engine.
    sqlite3_result_blob64(pCtx, pFile->data(), pFile->size(), SQLITE_TRANSIENT);
}

// An argument of an SQL function as a value.
SqlValue sqlValueOf(sqlite3_value* pValue) {
    switch (sqlite3_value_type(pValue)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_value_int64(pValue));
        case SQLITE_FLOAT:
            return sqlite3_value_double(pValue);
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_value_text(pValue)),
                               static_cast<std::size_t>(sqlite3_value_bytes(pValue)));
        case SQLITE_BLOB: {
            // SQLite gives a null pointer for a blob without bytes. It becomes empty Bytes here,
            // so that it stays apart from SqlNull.
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(pValue));
            return p == nullptr
                       ? Bytes()
                       : Bytes(p, p + static_cast<std::size_t>(sqlite3_value_bytes(pValue)));
        }
        default:
            return SqlNull{};
    }
}

// The value as the result of an SQL function; a byte string without bytes stays one.
void resultOf(sqlite3_context* pCtx, const SqlValue& v) {
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        sqlite3_result_int64(pCtx, *pn);
    } else if (const auto* pd = std::get_if<double>(&v)) {
        sqlite3_result_double(pCtx, *pd);
    } else if (const auto* ps = std::get_if<std::string>(&v)) {
        sqlite3_result_text64(pCtx, ps->data(), ps->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* pb = std::get_if<Bytes>(&v)) {
        if (pb->empty()) {
            sqlite3_result_zeroblob(pCtx, 0);
        } else {
            sqlite3_result_blob64(pCtx, pb->data(), pb->size(), SQLITE_TRANSIENT);
        }
    } else {
        sqlite3_result_null(pCtx);
    }
}

// The view points into memory SQLite owns for the argument and holds only during the function's
// call, as long as the argument is not converted again. A caller that keeps or changes the text
// has to copy it. NULL reads as an empty view.
std::string_view textArgument(sqlite3_value* pValue) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(pValue));
    return p == nullptr
               ? std::string_view()
               : std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(pValue)));
}

// The fill is counted in characters, not bytes, so a text with multibyte characters gets its full
// share of blanks.
void sqlPadded(sqlite3_context* pCtx, int, sqlite3_value** apArgs) {
    const std::int64_t nLength = sqlite3_value_int64(apArgs[1]);
    if (sqlite3_value_type(apArgs[0]) != SQLITE_TEXT || nLength <= 0) {
        sqlite3_result_value(pCtx, apArgs[0]);
        return;
    }
    std::string s(textArgument(apArgs[0]));
    const std::size_t uCount = characterCount(s);
    // The larger of n and the count is taken first because the subtraction is unsigned: with n =
    // 5, "ab" gets 3 blanks, and "abcdefg" gets 7 - 7 = 0 instead of a huge number.
    s.append(std::max<std::size_t>(static_cast<std::size_t>(nLength), uCount) - uCount, ' ');
    sqlite3_result_text64(pCtx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// quendral_divisor(x): x as it is, unless it is a zero (an integer, a float, or the text of a
// decimal, as DECIMAL columns keep it): a division or modulo by it is refused.
void sqlDivisor(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    if (nArgs != 1) {
        sqlite3_result_error(pCtx, "quendral_divisor takes one argument", -1);
        return;
    }
    sqlite3_value* pValue = apArgs[0];
    bool bZero = false;
    switch (sqlite3_value_type(pValue)) {
        case SQLITE_INTEGER:
            bZero = sqlite3_value_int64(pValue) == 0;
            break;
        case SQLITE_FLOAT:
            bZero = sqlite3_value_double(pValue) == 0.0;
            break;
        case SQLITE_TEXT:
            // Compared by value, so that "0.00" is a zero as "0" is.
            bZero = compareAsNumbers(textArgument(pValue), "0") == 0;
            break;
        // NULL and bytes pass through unchanged, so a division by NULL is still NULL and no error.
        default:
            break;
    }
    if (bZero) {
        sqlite3_result_error(pCtx, kDivisionByZeroText, -1);
        return;
    }
    sqlite3_result_value(pCtx, pValue);
}

// The collation of DECIMAL and NUMBER columns: their texts by the numbers they stand for.
int compareNumbers(void*, int nA, const void* pA, int nB, const void* pB) {
    // The texts come with their lengths and without an ending zero, hence the views. SQLite sorts
    // indexes on such columns by this order, so a change of the comparison would leave the indexes
    // of existing database files in the wrong order. The same holds for the two collations below.
    return compareAsNumbers(
        std::string_view(static_cast<const char*>(pA), static_cast<std::size_t>(nA)),
        std::string_view(static_cast<const char*>(pB), static_cast<std::size_t>(nB)));
}

// The collation of DATE, TIME and TIMESTAMP columns: their texts by the moments they name.
int compareMoments(void*, int nA, const void* pA, int nB, const void* pB) {
    return compareAsMoments(
        std::string_view(static_cast<const char*>(pA), static_cast<std::size_t>(nA)),
        std::string_view(static_cast<const char*>(pB), static_cast<std::size_t>(nB)));
}

// The collation of INTERVAL columns: texts of one form by their fields' worth.
int compareIntervals(void*, int nA, const void* pA, int nB, const void* pB) {
    return compareAsIntervals(
        std::string_view(static_cast<const char*>(pA), static_cast<std::size_t>(nA)),
        std::string_view(static_cast<const char*>(pB), static_cast<std::size_t>(nB)));
}

// Copies the current row out of the statement, one value per column. SQLite's pointers to text and
// bytes end with the next step, so nothing of the row may be kept as a pointer. The storage type
// is asked before the value is read, since reading may convert it.
std::vector<SqlValue> readRow(sqlite3_stmt* pStmt, int nCols) {
    std::vector<SqlValue> row;
    row.reserve(static_cast<std::size_t>(nCols));
    for (int c = 0; c < nCols; ++c) {
        switch (sqlite3_column_type(pStmt, c)) {
            case SQLITE_INTEGER:
                row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(pStmt, c)));
                break;
            case SQLITE_FLOAT:
                row.emplace_back(sqlite3_column_double(pStmt, c));
                break;
            case SQLITE_TEXT: {
                // The text is fetched before its byte count, so that the count is the one of this
                // text. Taking the count also keeps zero characters inside the value.
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, c));
                row.emplace_back(
                    std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(pStmt, c))));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(pStmt, c));
                const auto n = static_cast<std::size_t>(sqlite3_column_bytes(pStmt, c));
                row.emplace_back(p == nullptr ? Bytes() : Bytes(p, p + n));
                break;
            }
            default:
                row.emplace_back(SqlNull{});
        }
    }
    return row;
}

// SQLite calls this when a lock is held by another connection, with the number of calls made so
// far for the same wait. 1 makes it try again; 0 makes the statement fail as busy.
int busyHandler(void* pArg, int nCount) {
    return static_cast<Engine*>(pArg)->waitForLock(nCount) ? 1 : 0;
}

}  // namespace

// Looks at the connection's last error, so it has to be asked right after the call that failed.
// The mask folds the extended codes into their base: 517 & 0xFF is 5, SQLITE_BUSY.
bool isLockedOut(sqlite3* pDb) {
    const int rc = sqlite3_errcode(pDb) & 0xFF;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// Two words are enough, as no entry of activityTypeOf has more.
std::uint16_t activityTypeOfStatement(const std::string& sStmt) {
    return activityTypeOf(upperWords(expandAbbreviation(sStmt), 2));
}

// The list names the heads of statements that do not write. A head not in it counts as writing, so
// a new statement form errs on the side of a writer until it is added here.
bool statementWrites(const std::string& sStmt) {
    static constexpr std::string_view s_asReading[] = {
        "SELECT",      "WITH",       "VALUES", "LOCKING",           "HELP",
        "SHOW",        "BT",         "ET",     "BEGIN TRANSACTION", "END TRANSACTION",
        "COMMIT",      "ROLLBACK",   "ABORT",  "DATABASE",          "SET",
        "CHECK",       "CHECKPOINT", "USING",  "BEGIN BULKDRAIN",   "END BULKDRAIN",
        "END LOADING", "EXPLAIN",    "LOCK",
    };
    const std::string sWords = upperWords(expandAbbreviation(sStmt), 2);
    // a query in parentheses reads as the query does
    const std::size_t uFirst = sStmt.find_first_not_of(" \t\r\n");
    // A leading "(" has to be looked at in the text itself, because upperWords gives no words for
    // it and an empty head would count as writing.
    return (uFirst == std::string::npos || sStmt[uFirst] != '(') &&
           std::ranges::none_of(s_asReading,
                                [&](std::string_view s) { return startsWithWords(sWords, s); });
}

namespace {

// Whether SQLite's failure to prepare a text says it is no statement it can read (a fault of
// the text alone, whatever the tables hold).
bool isSyntaxError(sqlite3* pDb) {
    const std::string_view sMsg = sqlite3_errmsg(pDb);
    return sMsg.find("syntax error") != std::string_view::npos ||
           sMsg.find("incomplete input") != std::string_view::npos ||
           sMsg.find("unrecognized token") != std::string_view::npos;
}

// Whether a statement is one SQLite itself reads, by its activity type (not one the session
// answers itself, as a load's or a CALL).
bool isSqliteStatement(const std::string& sStmt) {
    // The types activityTypeOf gives for INSERT, UPDATE, DELETE and the CREATE, ALTER and DROP
    // forms that SQLite has. The DATABASE forms (18, 23), REPLACE VIEW (34) and MERGE (127) are
    // left out, as SQLite reads none of them and its syntax error would say nothing about them.
    static constexpr std::uint16_t s_auTypes[] = {2, 3, 5, 6, 7, 8, 10, 11, 13, 17, 97, 98};
    return std::ranges::find(s_auTypes, activityTypeOfStatement(sStmt)) != std::end(s_auTypes);
}

// Whether a query names the engine's one form of decimals or a value cast to a type, in
// whatever case it is written (a probe of a choice's values has its words in capitals).
bool namesDecimalFunction(std::string_view sQuery) {
    return std::ranges::any_of(std::array{kDecimalFunction, kStoreFunction}, [&](const char* s) {
        // The function names are in small letters, so lowering the query's characters alone is
        // enough.
        return !std::ranges::search(sQuery, std::string_view(s), [](char c, char n) {
                    return std::tolower(static_cast<unsigned char>(c)) == n;
                }).empty();
    });
}

}  // namespace

// The words are a quick filter in front of foreignForm, which reads the statement and decides. A
// column called ORDERS holds OR and is merely looked at more closely. A form that foreignForm
// learns to refuse needs one of its words in this list, or it is never asked about it.
std::optional<StatementResult> Engine::foreignRefusal(const std::string& sStmt) {
    if (const auto sForm =
            hasAnyWord(sStmt, {"OR", "REPLACE", "RETURNING", "CONFLICT", "LIKELY", "UNLIKELY",
                               "LIKELIHOOD", "SQLITE_", "ATTACH", "DETACH", "PRAGMA", "VACUUM",
                               "REINDEX", "ANALYZE", "TEMP", "VIRTUAL"})
                ? foreignForm(sStmt)
                : std::nullopt) {
        return failure(sStmt, kErrSyntax,
                       "Syntax error: " + *sForm + " is not a form of this database's SQL.");
    }
    return std::nullopt;
}

// Tells whether a statement will write, before it runs. A statement that is bound to fail counts
// as not writing, and its failure goes to malformed. An earlier failure there is left alone, so
// one variable can be passed for several statements and ends with the first.
bool Engine::writes(const std::string& sStmt, std::optional<StatementResult>& malformed) {
    // Refused before SQLite prepares it: a prepare alone applies some of SQLite's settings.
    if (auto refused = foreignRefusal(sStmt)) {
        if (!malformed) {
            malformed = std::move(*refused);
        }
        return false;
    }
    if (!statementWrites(sStmt)) {
        return false;
    }
    // What SQLite prepares tells: one it finds read-only only reads. One it cannot prepare
    // may be the session's own (a load's, say): its words decide.
    const std::string sSql = sqliteText(sStmt);
    sqlite3_stmt* pStmt = nullptr;
    // While this is set, noteAccess leaves the tables of the statement unrecorded: it is only
    // looked at here, and recording it would make it seem to have run.
    m_bProbing = true;
    const int rc =
        sqlite3_prepare_v2(m_pDb, sSql.c_str(), static_cast<int>(sSql.size()), &pStmt, nullptr);
    m_bProbing = false;
    // The refusal is taken out of the member so that a later prepare does not find it. A refusal
    // by the guard is no fault of the text: the statement counts as writing here, and the prepare
    // for its run reports the refusal.
    const bool bGuarded = !std::exchange(m_sGuardRefusal, {}).empty();
    if (rc != SQLITE_OK && !bGuarded && isSyntaxError(m_pDb) && isSqliteStatement(sStmt)) {
        // a text that is no statement writes nothing: it fails as it is, before any lock
        if (!malformed) {
            const SqliteError e = mapSqliteError(m_pDb, rc);
            malformed = failure(sStmt, e.uCode, e.sMessage);
        }
        sqlite3_finalize(pStmt);
        return false;
    }
    // A text without a statement prepares well and gives a null pointer, which writes nothing. A
    // failed prepare that is not a plain syntax error counts as writing; a missing table, for one,
    // may exist by the time the statement runs.
    const bool bWrites = rc != SQLITE_OK || (pStmt != nullptr && sqlite3_stmt_readonly(pStmt) == 0);
    sqlite3_finalize(pStmt);
    return bWrites;
}

// SQLite's authorizer: the tables a statement reads and writes are noted; an access to a table
// the session's guard refuses fails the prepare.
int guardTables(void* pArg, int nAction, const char* s1, const char* s2, const char* s3,
                const char*) {
    auto* pEngine = static_cast<Engine*>(pArg);
    // Noted ahead of the guard and also without one, so the record of tables does not depend on
    // whether a guard is set.
    pEngine->noteAccess(nAction, s1, s2, s3);
    if (!pEngine->m_tableGuard) {
        return SQLITE_OK;
    }
    const char* sTable = nullptr;
    switch (nAction) {
        case SQLITE_READ:
        case SQLITE_UPDATE:
        case SQLITE_INSERT:
        case SQLITE_DELETE:
        case SQLITE_DROP_TABLE:
        case SQLITE_CREATE_INDEX:
            // SQLite passes the index name first and its table second for CREATE INDEX, and the
            // database name first for ALTER TABLE. The other actions listed here have the table
            // first.
            sTable = nAction == SQLITE_CREATE_INDEX ? s2 : s1;
            break;
        case SQLITE_ALTER_TABLE:
            sTable = s2;
            break;
        default:
            return SQLITE_OK;
    }
    // SQLite's own tables are let through because each definition of a table or index writes the
    // schema table; a guard that refused it would refuse those statements whatever table they
    // name.
    if (sTable == nullptr || std::strncmp(sTable, "sqlite_", 7) == 0) {
        return SQLITE_OK;
    }
    std::string sRefusal = pEngine->m_tableGuard(sTable);
    if (sRefusal.empty()) {
        return SQLITE_OK;
    }
    // SQLite reports a denied access in words of its own, so the guard's text is kept here for the
    // caller of the prepare, which fails the statement with 2652 and this text.
    pEngine->m_sGuardRefusal = std::move(sRefusal);
    return SQLITE_DENY;
}

// With an empty guard guardTables still notes the accesses and refuses none.
void Engine::setTableGuard(TableGuard guard) {
    m_tableGuard = std::move(guard);
}

void Engine::noteAccess(int nAction, const char* s1, const char* s2, const char* s3) {
    // s3 is the name of the database the access goes to. It is null for ALTER TABLE, whose
    // database comes as s1, so a null counts as the main database.
    if (m_bProbing || (s3 != nullptr && std::strcmp(s3, "main") != 0)) {
        return;  // a statement looked at, not run; a temporary table, which others never see
    }
    switch (nAction) {
        case SQLITE_READ:
            if (s1 != nullptr && std::strncmp(s1, "sqlite_", 7) != 0) {
                m_setRead.insert(tableKey(s1));
            }
            return;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_CREATE_TABLE:
        case SQLITE_DROP_TABLE:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_VIEW:
            noteWrite(s1);
            return;
        // For indexes and triggers s1 is their own name. What counts as changed is the table they
        // belong to, in s2.
        case SQLITE_ALTER_TABLE:
        case SQLITE_CREATE_INDEX:
        case SQLITE_DROP_INDEX:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_DROP_TRIGGER:
            noteWrite(s2);
            return;
        default:
            return;
    }
}

// The last name is remembered so that many writes of one table, as a batch makes them, skip the
// key and the set. Code that empties m_setWritten therefore has to reset m_sLastWritten too, or
// the next write of that same table would go unrecorded.
void Engine::noteWrite(const char* pszTable) {
    if (pszTable == nullptr || std::strncmp(pszTable, "sqlite_", 7) == 0 ||
        m_sLastWritten == pszTable) {
        return;
    }
    m_sLastWritten = pszTable;
    m_setWritten.insert(tableKey(pszTable));
}

// Cuts a request at the semicolons outside quotes and comments. Quoted text is copied whole and a
// comment becomes one blank: "SELECT 'a;b'; -- x" gives the single statement SELECT 'a;b'. The
// statements come out trimmed and without their semicolons, the form runOne compares whole heads
// in.
std::vector<std::string> splitStatements(const std::string& sText) {
    std::vector<std::string> a;
    std::string sCur;
    bool bContent = false;
    std::size_t i = 0;
    auto push = [&] {
        // A piece of blanks and comments alone is dropped, so ";;" gives nothing. With content
        // there is a character that is no blank, so both searches find a place.
        if (bContent) {
            const std::size_t b = sCur.find_first_not_of(" \t\r\n");
            const std::size_t e = sCur.find_last_not_of(" \t\r\n");
            a.push_back(sCur.substr(b, e - b + 1));
        }
        sCur.clear();
        bContent = false;
    };
    while (i < sText.size()) {
        const char c = sText[i];
        if (c == '\'' || c == '"') {
            // A doubled quote needs no case of its own: 'it''s' is read as 'it' followed by 's',
            // both copied whole, which gives the same text. A quote or comment without an end runs
            // to the end of the request.
            const std::size_t uEnd = sText.find(c, i + 1);
            const std::size_t uStop = uEnd == std::string::npos ? sText.size() : uEnd + 1;
            sCur.append(sText, i, uStop - i);
            bContent = true;
            i = uStop;
        } else if (c == '-' && i + 1 < sText.size() && sText[i + 1] == '-') {
            // a line ends at LF or CR (clients send line ends as CR)
            const std::size_t uEnd = sText.find_first_of("\r\n", i);
            i = uEnd == std::string::npos ? sText.size() : uEnd;
            // The blank keeps the words on both sides of the comment apart. It does not set
            // bContent, so a comment alone makes no statement.
            sCur += ' ';
        } else if (c == '/' && i + 1 < sText.size() && sText[i + 1] == '*') {
            const std::size_t uEnd = sText.find("*/", i + 2);
            i = uEnd == std::string::npos ? sText.size() : uEnd + 2;
            sCur += ' ';
        } else if (c == ';') {
            push();
            ++i;
        } else {
            bContent = bContent || !std::isspace(static_cast<unsigned char>(c));
            sCur += c;
            ++i;
        }
    }
    push();
    if (a.size() > 1 && startsWithWords(upperWords(a[0], 3), "CHECK WORKLOAD FOR")) {
        // the statement asks about the rest of the request, every statement of it
        for (std::size_t k = 1; k < a.size(); ++k) {
            a[0] += "; " + a[k];
        }
        a.resize(1);
    }
    return a;
}

// There is no connection until open makes one, so nothing that runs SQL may be called before it.
// The stop flag is shared, not copied: it must outlive the engine, and setting it ends the loops
// that step through rows.
Engine::Engine(const Settings& settings, std::atomic<bool>& bStopping)
    : m_settings(settings), m_bStopping(bStopping) {}

Engine::~Engine() {
    // The kept statements go before the connection they belong to. A result's RowCursor may still
    // hold a statement at this point; sqlite3_close_v2 then leaves the connection alive until that
    // statement is finalized, where sqlite3_close would refuse.
    finalizeKept();
    if (m_pDb != nullptr) {
        // a transaction the session left open is undone, its work outside SQLite with it
        (void)rollbackAll();
        sqlite3_close_v2(m_pDb);
    }
}

// The busy handler is set before the first statement runs, so that the settings below already wait
// for locks. Functions and collations belong to the connection, not to the file: each connection
// has to register all of them, since the CHECKs and column collations of existing tables name them
// and a statement on such a table cannot be prepared without them.
std::expected<void, std::string> Engine::open(const std::string& sDatabaseFile) {
    if (sqlite3_open_v2(sDatabaseFile.c_str(), &m_pDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually gives a handle even when the open fails, and the message is read from it.
        // It stays in m_pDb for the destructor to close. A null handle means there was no memory
        // for one.
        return std::unexpected(std::string("cannot open the database: ") +
                               (m_pDb ? sqlite3_errmsg(m_pDb) : "out of memory"));
    }
    sqlite3_busy_handler(m_pDb, busyHandler, this);
    installTransactionHooks();
    sqlite3_set_authorizer(m_pDb, guardTables, this);
    sqlite3_create_function_v2(m_pDb, "sleep", 1, SQLITE_UTF8, this, sqlSleep, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(m_pDb, "client_file", 1, SQLITE_UTF8, this, sqlClientFile, nullptr,
                               nullptr, nullptr);
    // not deterministic: the answers follow the session's transaction mode, and the values
    // decided already
    sqlite3_create_function_v2(m_pDb, kColumnFitsFunction, 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, this,
                               sqlFits, nullptr, nullptr, nullptr);
    // SQLite picks a function by name and number of arguments, so the form with a value's own type
    // as its third argument is registered separately.
    for (const int nArgs : {2, 3}) {
        sqlite3_create_function_v2(m_pDb, kStoreFunction, nArgs, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                                   this, sqlStore, nullptr, nullptr, nullptr);
    }
    // The answer of this function and the next follows from the arguments alone, so SQLite may
    // compute a call with constant arguments once. Neither needs the engine, hence no user data.
    sqlite3_create_function_v2(m_pDb, kDivisorFunction, 1,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               sqlDivisor, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(m_pDb, kPaddedFunction, 2,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               sqlPadded, nullptr, nullptr, nullptr);
    installDecimalArithmetic(m_pDb);
    installMomentArithmetic(m_pDb);
    sqlite3_create_collation_v2(m_pDb, kNumberCollation, SQLITE_UTF8, nullptr, compareNumbers,
                                nullptr);
    sqlite3_create_collation_v2(m_pDb, kMomentCollation, SQLITE_UTF8, nullptr, compareMoments,
                                nullptr);
    sqlite3_create_collation_v2(m_pDb, kIntervalCollation, SQLITE_UTF8, nullptr, compareIntervals,
                                nullptr);
    sqlite3_create_function_v2(m_pDb, kIntervalWorthFunction, 2, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                               this, sqlIntervalWorth, nullptr, nullptr, nullptr);
    // Sessions that open a new database file at the same moment all switch it to WAL, and
    // SQLite answers some of them busy without asking the busy handler (waiting could
    // deadlock): such a setting is tried again within the busy handler's bounds. A session
    // keeps at most 256 KiB of database pages cached (SQLite's own bound, 2 MiB, held by every
    // long-lived session, is what its memory grows by); the system's file cache has the rest.
    for (const char* sPragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=OFF", "PRAGMA cache_size=-256"}) {
        Outcome o = exec(sPragma);
        // Tried again only while the failure is a lock: up to 1000 times with 5 ms between them,
        // so about five seconds of pauses before the open fails. Another failure ends it at once.
        for (int nCount = 0; o.m_bFailed && nCount < 1000 && isLockedOut(m_pDb); ++nCount) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            o = exec(sPragma);
        }
        if (o.m_bFailed) {
            return std::unexpected("cannot set up the database: " + o.m_sMessage);
        }
    }
    return {};
}

// The pointer leads into the engine's map and holds as long as the entry does. A file that was not
// uploaded gives nullptr; an empty one gives a pointer to empty Bytes, a difference sqlClientFile
// relies on.
const Bytes* Engine::clientFile(const std::string& sName) const {
    auto it = m_mapClientFiles.find(sName);
    return it == m_mapClientFiles.end() ? nullptr : &it->second;
}

Engine::Outcome Engine::exec(const char* sSql) {
    char* pErr = nullptr;
    Outcome o;
    const int rc = sqlite3_exec(m_pDb, sSql, nullptr, nullptr, &pErr);
    if (rc != SQLITE_OK) {
        // The message is read from the connection, not from pErr, so that one mapping serves all
        // failures. pErr is taken only to be freed, and freeing a null pointer does nothing.
        const SqliteError e = mapSqliteError(m_pDb, rc);
        // whatever SQLite says, a statement that fails once an Abort came failed for it
        o = m_bAbort ? aborted() : Outcome{true, e.uCode, e.sMessage};
    }
    sqlite3_free(pErr);
    return o;
}

StatementResult Engine::failure(const std::string& sText, std::uint16_t uCode, std::string sMsg) {
    return statementFailed(sText, uCode, std::move(sMsg));
}

StatementResult statementDone(const std::string& sText, std::uint16_t uActivity,
                              std::uint64_t uCount) {
    StatementResult r;
    r.m_sText = sText;
    r.m_uActivityType = uActivity;
    r.m_uActivityCount = uCount;
    return r;
}

StatementResult statementFailed(const std::string& sText, std::uint16_t uCode,
                                std::string sMessage) {
    StatementResult r;
    r.m_sText = sText;
    r.m_bFailed = true;
    r.m_uErrorCode = uCode;
    r.m_sErrorMessage = std::move(sMessage);
    return r;
}

void bindBlob(sqlite3_stmt* pStmt, int nIndex, ByteView aby) {
    if (aby.empty()) {
        // SQLite takes a blob without bytes (a null pointer) as NULL
        sqlite3_bind_zeroblob(pStmt, nIndex, 0);
        return;
    }
    // Copied by SQLite, so the caller's bytes may go before the statement is stepped.
    sqlite3_bind_blob64(pStmt, nIndex, aby.data(), aby.size(), SQLITE_TRANSIENT);
}

// nIndex counts from 1, as SQLite's markers do. Texts are copied into the statement, so the row
// may change or go once this returns.
void bindSqlValue(sqlite3_stmt* pStmt, int nIndex, const SqlValue& v) {
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        sqlite3_bind_int64(pStmt, nIndex, *pn);
    } else if (const auto* pd = std::get_if<double>(&v); pd != nullptr && std::isnan(*pd)) {
        // SQLite would make a NULL of it: it is the text it reads as, which no column takes
        // as a number
        sqlite3_bind_text(pStmt, nIndex, "NaN", 3, SQLITE_STATIC);
    } else if (const auto* pd = std::get_if<double>(&v)) {
        sqlite3_bind_double(pStmt, nIndex, *pd);
    } else if (const auto* ps = std::get_if<std::string>(&v)) {
        sqlite3_bind_text64(pStmt, nIndex, ps->data(), ps->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* pb = std::get_if<Bytes>(&v)) {
        bindBlob(pStmt, nIndex, *pb);
    } else {
        sqlite3_bind_null(pStmt, nIndex);
    }
}

// The order of the branches matters. What the session answers itself comes first; only a statement
// on its way to SQLite opens a transaction in ANSI mode, so a COMMIT or DATABASE alone does not
// start one. uNextParam is the place in pRow of the next unused value and moves on with each
// marker bound, so that the statements of a request can share one row of values.
StatementResult Engine::runOne(const std::string& sStmt, const std::vector<SqlValue>* pRow,
                               std::size_t& uNextParam, bool bMayStream) {
    if (m_bAbort) {
        return failure(sStmt, kErrAborted, kAbortedText);
    }
    if (m_statementHook) {
        // The hook sees a statement before all other handling but the abort, and an answer from it
        // ends the matter. Without one the statement goes on as usual.
        if (auto r = m_statementHook(sStmt)) {
            return std::move(*r);
        }
    }
    // Three words although the forms compared whole have at most two: a third word shows that
    // something follows, so "COMMIT WORK AND CHAIN" is not taken for "COMMIT WORK".
    const std::string sUpper = upperWords(sStmt, 3);
    StatementResult ok;
    ok.m_sText = sStmt;
    if (sUpper == "BT" || sUpper == "BEGIN TRANSACTION") {
        if (m_cMode == 'A') {
            return failure(sStmt, 3932, "BT is not allowed in ANSI mode.");
        }
        if (!m_bOpen) {
            if (const Outcome o = begin(); o.m_bFailed) {
                return failure(sStmt, o.m_uCode, o.m_sMessage);
            }
        }
        // A BT inside BT ... ET nests: only the ET of the first one ends the transaction.
        if (m_bExplicit) {
            ++m_uNestedBT;
        }
        m_bExplicit = true;
        ok.m_uActivityType = 26;
        return ok;
    }
    // In mode T a COMMIT is an END TRANSACTION: it closes a BT, counts down a nested one, and
    // fails with 3510 where no BT came before it. Only the activity type tells the two apart.
    if (sUpper == "ET" || sUpper == "END TRANSACTION" ||
        ((sUpper == "COMMIT" || sUpper == "COMMIT WORK") && m_cMode == 'T')) {
        if (m_cMode == 'A') {
            return failure(sStmt, 3932, "ET is not allowed in ANSI mode.");
        }
        if (!m_bExplicit) {
            return failure(sStmt, 3510, "Too many END TRANSACTION statements.");
        }
        // For BT; BT; ET; ET the second BT raises the count to 1, the first ET takes it back to 0
        // and commits nothing, and the second ET commits. The inner ET still reports success.
        if (m_uNestedBT > 0) {
            --m_uNestedBT;
            ok.m_uActivityType =
                sUpper.rfind("COMMIT", 0) == 0 ? kActivityCommit : kActivityEndTransaction;
            return ok;
        }
        if (const Outcome o = commit(); o.m_bFailed) {
            return failure(sStmt, o.m_uCode, o.m_sMessage);
        }
        ok.m_uActivityType =
            sUpper.rfind("COMMIT", 0) == 0 ? kActivityCommit : kActivityEndTransaction;
        return ok;
    }
    if (sUpper == "COMMIT" || sUpper == "COMMIT WORK") {
        // A COMMIT with no transaction open succeeds and does nothing.
        if (m_bOpen) {
            if (const Outcome o = commit(); o.m_bFailed) {
                return failure(sStmt, o.m_uCode, o.m_sMessage);
            }
        }
        ok.m_uActivityType = kActivityCommit;
        return ok;
    }
    if (sUpper == "ROLLBACK" || sUpper == "ROLLBACK WORK" || sUpper == "ABORT") {
        if (const Outcome o = rollbackAll(); o.m_bFailed) {
            return failure(sStmt, o.m_uCode, o.m_sMessage);
        }
        if (m_cMode == 'T') {
            // the database reports a user abort as the 3514 failure
            return failure(sStmt, 3514, "User-generated transaction ABORT.");
        }
        ok.m_uActivityType = sUpper == "ABORT" ? kActivityAbort : kActivityRollback;
        return ok;
    }
    if (sUpper.rfind("DATABASE ", 0) == 0) {
        // Everything after the first blank is the name, with its case kept as written. That counts
        // on a text without leading blanks, as splitStatements gives it.
        std::string sName = sStmt.substr(sStmt.find_first_of(" \t\r\n"));
        const std::size_t b = sName.find_first_not_of(" \t\r\n");
        sName = b == std::string::npos ? "" : sName.substr(b);
        if (sName.size() >= 2 && sName.front() == '"' && sName.back() == '"') {
            std::string sUnquoted;
            // Runs from after the opening quote to before the closing one and takes a doubled
            // quote as one: "a""b" in its outer quotes gives a"b. The step over the second quote
            // of a pair is the extra ++i.
            for (std::size_t i = 1; i + 1 < sName.size(); ++i) {
                sUnquoted += sName[i];
                if (sName[i] == '"' && sName[i + 1] == '"') {
                    ++i;
                }
            }
            sName = sUnquoted;
        }
        // An empty set of databases in the settings means that any name is accepted; DBC is
        // accepted with any set.
        if (!m_settings.m_setDatabases.empty() && !m_settings.m_setDatabases.contains(sName) &&
            sName != "DBC") {
            return failure(sStmt, 3802, "Database '" + sName + "' does not exist.");
        }
        m_sDatabase = sName;
        // Remembered for the whole process, so that sqliteText from now on drops this name where
        // it stands in front of a table name.
        rememberDatabaseName(sName);
        ok.m_uActivityType = 25;
        return ok;
    }
    if (startsWithWords(sUpper, "SHOW PROCEDURE")) {
        return showProcedure(sStmt);
    }
    if (startsWithWords(sUpper, "CALL")) {
        // Three outcomes: no value means the text is not a call this engine reads, and it goes on
        // to SQLite below; an error is a call with a fault in its text; otherwise the call runs,
        // taking its markers from the row at uNextParam.
        auto call = parseProcedureCall(sStmt);
        if (call && !*call) {
            return failure(sStmt, kErrSyntax, "Syntax error: " + call->error() + ".");
        }
        if (call) {
            return callProcedure(sStmt, **call, pRow, uNextParam);
        }
    }
    if (sUpper == "HELP SESSION") {
        StatementResult r = helpSession();
        r.m_sText = sStmt;
        return r;
    }
    if (m_cMode == 'A' && !m_bOpen) {
        // a statement after the request's COMMIT begins the next transaction
        if (const Outcome o = begin(); o.m_bFailed) {
            return failure(sStmt, o.m_uCode, o.m_sMessage);
        }
    }
    // Both refusals look at the statement as it was written, before the rewriting changes types
    // and forms, and before sqliteStatement would cache a text that cannot run.
    if (auto refused = invalidNumberTypeOf(sStmt)) {
        return std::move(*refused);
    }
    if (auto refused = foreignRefusal(sStmt)) {
        return std::move(*refused);
    }
    const SqliteStatement& st = sqliteStatement(withBoundTypes(sStmt, uNextParam));
    // Copied now because st refers to an entry of m_mapStatements, which is cleared below. After
    // the clear st must not be used.
    const std::uint16_t uActivity = st.m_uActivity;
    StatementResult r = runSqlite(st, pRow, uNextParam, bMayStream);
    // The types left out are queries, INSERT, UPDATE and DELETE, which change no definition. The
    // caches go even if the statement failed. A cached text holds the declared types its columns
    // had, and a kept statement was prepared for them.
    if (uActivity != 1 && uActivity != 2 && uActivity != 3 && uActivity != 5) {
        // the tables may have changed
        finalizeKept();
        m_mapStatements.clear();
    }
    if (!r.m_bFailed) {
        followSqlite();
    }
    return r;
}

// The described types become part of the text, so sqliteStatement caches the same statement
// separately for each set of types. uFirstParam is the place of the statement's first value in the
// row: after a statement with two markers, marker 0 of the next one takes field 2.
std::string Engine::withBoundTypes(const std::string& sStmt, std::size_t uFirstParam) const {
    if (!m_settings.m_bValueChecks || uFirstParam >= m_aBoundFields.size() ||
        sStmt.find('?') == std::string::npos) {
        return sStmt;
    }
    return withDescribedMarkers(expandAbbreviation(sStmt), [&](std::size_t uPlace) {
        const std::size_t k = uFirstParam + uPlace;
        return k < m_aBoundFields.size() ? describedTypeName(m_aBoundFields[k]) : std::nullopt;
    });
}

// The rewriting reads the catalogue and prepares queries of its own, so its result is kept by the
// text and each batch row reuses it. The reference holds until the map is cleared.
const Engine::SqliteStatement& Engine::sqliteStatement(const std::string& sStmt) {
    auto it = m_mapStatements.find(sStmt);
    if (it == m_mapStatements.end()) {
        SqliteStatement st = withStoreRules(sqliteText(sStmt));
        // Taken from the written text, not from the rewritten one. runOne decides by it whether
        // the caches may stay.
        st.m_uActivity = activityTypeOfStatement(sStmt);
        it = m_mapStatements.emplace(sStmt, std::move(st)).first;
    }
    return it->second;
}

// Routes the values of an INSERT or UPDATE through quendral_store by the types of their columns.
// Where a step cannot be done it returns the statement with its text alone, and the CHECKs of the
// table then judge the values as SQLite stores them.
Engine::SqliteStatement Engine::withStoreRules(std::string sSql) const {
    SqliteStatement st;
    st.m_sSql = std::move(sSql);
    if (!m_settings.m_bValueChecks) {
        return st;
    }
    const auto targets = storeTargets(st.m_sSql);
    const auto columns = targets ? tableColumns(m_pDb, targets->m_sTable) : std::nullopt;
    // an INSERT of a query without a column list fills every column
    const std::size_t uValues =
        targets && targets->m_bQuery && targets->m_aColumns.empty() && columns ? columns->size()
        : targets                                                              ? targets->m_uValues
                                                                               : 0;
    // No columns means another kind of statement or a table the catalogue does not have. Without a
    // column list the values must match the table: two values for a table of three columns go on
    // unchanged, and SQLite reports the count.
    if (!columns || (targets->m_aColumns.empty() && uValues != columns->size())) {
        return st;  // SQLite answers what is wrong with it
    }
    const auto upper = [](std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    };
    // Three lists with three different indexes: asTypes by value, aMarkerTypes by the marker's
    // place in the whole statement, abDecided by the table's column. An empty type or nullopt
    // means that nothing is decided there.
    std::vector<std::string> asTypes(uValues);
    std::vector<std::optional<ColumnType>> aMarkerTypes(targets->m_uMarkers);
    std::vector<bool> abDecided(columns->size(), false);
    for (std::size_t k = 0; k < uValues; ++k) {
        std::size_t c = k;
        if (!targets->m_aColumns.empty()) {
            const std::string sName = upper(targets->m_aColumns[k]);
            c = 0;
            // Names are compared in capitals, as SQL names ignore case. For a name the table lacks
            // the text is left as it is and SQLite names the unknown column.
            while (c < columns->size() && upper((*columns)[c].m_sName) != sName) {
                ++c;
            }
            if (c == columns->size()) {
                return st;
            }
        }
        const CatalogColumn& column = (*columns)[c];
        const auto type = parseDeclaredType(column.m_sDeclared);
        if (!type || !hasStoreRules(type->uCode)) {
            continue;
        }
        abDecided[c] = true;
        // A value that is a marker alone gets no call in the text: bindRow applies the same rules
        // to the bound value, so that its refusal comes before the statement steps. For the values
        // of a query the list gives no marker.
        if (const std::size_t uMarker =
                k < targets->m_auMarker.size() ? targets->m_auMarker[k] : std::string::npos;
            uMarker != std::string::npos) {
            aMarkerTypes[uMarker] = type;  // its bound value is decided before it is bound
        } else {
            asTypes[k] = column.m_sDeclared;
        }
    }
    // The own types are looked up in the text as it is before the calls go in, because that query
    // has to show the plain values.
    st.m_sSql = withStoredValues(st.m_sSql, asTypes, convertedFromTypes(st.m_sSql, asTypes));
    st.m_aMarkerTypes = std::move(aMarkerTypes);
    // an UPDATE checks the columns it sets alone; an INSERT every column, those it leaves to
    // their defaults too
    st.m_bDecided = true;
    // Decided means that no column with rules is left to the CHECKs. For t (a DECIMAL(5,2), b
    // DECIMAL(5,2)) an INSERT that names only a leaves b undecided, so the CHECKs stay on; one
    // that names both lets runSqlite switch them off. For an UPDATE the loop does not run.
    for (std::size_t c = 0; c < columns->size() && targets->m_bInsert; ++c) {
        st.m_bDecided =
            st.m_bDecided && (abDecided[c] || !hasStoreRules(columns->at(c).m_type.uCode));
    }
    return st;
}

// Finds per value the type it has of its own, but names it only where the column converts from
// that type; elsewhere the entry stays empty and quendral_store gets two arguments. Without such
// columns it returns early, which saves preparing the query of the values.
StoredSources Engine::convertedFromTypes(const std::string& sSql,
                                         const std::vector<std::string>& asTypes) const {
    // A missing or unknown type has the code 0, which none of the tests below accept, so it leads
    // to no conversion.
    const auto codeOf = [](const std::string& sType) -> std::uint16_t {
        const auto type = sType.empty() ? std::nullopt : parseDeclaredType(sType);
        return type ? type->uCode : 0;
    };
    const auto isCharacter = [](std::uint16_t u) { return u == 448 || u == 452 || u == 456; };
    const auto isDate = [](std::uint16_t u) { return u == 748 || u == 752; };
    const auto isTimestamp = [](std::uint16_t u) { return u == 764 || u == 772; };
    const auto isByte = [](std::uint16_t u) { return u == 688 || u == 692 || u == 696; };
    // whether a column of the type converts values of the source type (or refuses them: a
    // decimal's text is a number a byte column does not take)
    const auto converts = [&](std::uint16_t uColumn, std::uint16_t uSource) {
        return (uSource == 484 && isCharacter(uColumn)) ||
               (isNumericCode(uSource) && isByte(uColumn)) ||
               (isTimestamp(uSource) && (isDate(uColumn) || uColumn == 760 || uColumn == 768)) ||
               (isDate(uSource) && isTimestamp(uColumn));
    };
    const auto takesConversions = [&](const std::string& sType) {
        const std::uint16_t u = codeOf(sType);
        return isCharacter(u) || isByte(u) || isDate(u) || isTimestamp(u) || u == 760 || u == 768;
    };
    if (std::ranges::none_of(asTypes, takesConversions)) {
        return {};
    }
    // per value, its own type where its column converts from it
    const auto convertedOf = [&](const StoredValueSources& sources) {
        // This prepares the query of the values. Where that fails only the types of literals are
        // known, and the other values go without one.
        const auto aQueryTypes = armTypes(sources.m_sQuery);
        std::vector<std::string> asSources(asTypes.size());
        for (std::size_t k = 0; k < asTypes.size(); ++k) {
            // A literal's own type goes first: 9.00 for a character column is a DECIMAL(3,2), and
            // with that named its text can keep the scale.
            std::string sSource =
                k < sources.m_asLiteralTypes.size() ? sources.m_asLiteralTypes[k] : std::string();
            if (sSource.empty() && aQueryTypes && k < aQueryTypes->size() && (*aQueryTypes)[k]) {
                sSource = *(*aQueryTypes)[k];
            }
            if (converts(codeOf(asTypes[k]), codeOf(sSource))) {
                asSources[k] = sSource;
            }
        }
        return asSources;
    };
    const auto sources = storedValueSources(sSql);
    if (!sources) {
        return {};
    }
    // the rows of VALUES are looked at each on its own, their column is of none of them
    StoredSources converted{
        sources->m_aRows.empty() ? convertedOf(*sources) : std::vector<std::string>(asTypes.size()),
        {}};
    for (const StoredValueSources& row : sources->m_aRows) {
        converted.m_aasRows.push_back(convertedOf(row));
    }
    return converted;
}

// Called for each value stored, so a type's text is parsed once and its result kept, also the
// result that it is unknown. sqlStore holds one pointer while it asks for the second, so the map
// must keep its entries in place as it grows.
const ColumnType* Engine::declaredType(std::string_view sType) {
    auto it = m_mapDeclaredTypes.find(sType);
    if (it == m_mapDeclaredTypes.end()) {
        it = m_mapDeclaredTypes.emplace(std::string(sType), parseDeclaredType(sType)).first;
    }
    return it->second ? &*it->second : nullptr;
}

// Gives the value the column will hold, or fails the statement. The treatment of strings that are
// too long follows the session's mode, so equal arguments may give different answers over a
// session's life; the function must not be registered as deterministic.
void Engine::sqlStore(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    auto* pEngine = static_cast<Engine*>(sqlite3_user_data(pCtx));
    if (nArgs != 2 && nArgs != 3) {
        sqlite3_result_error(pCtx, "quendral_store takes a value, a type and its own type", -1);
        return;
    }
    const ColumnType* pType = pEngine->declaredType(textArgument(apArgs[1]));
    if (pType == nullptr) {
        sqlite3_result_value(pCtx, apArgs[0]);  // a type the catalogue does not know
        return;
    }
    // a value whose own type is named (a CAST's) is converted from it first
    const ColumnType* pSource =
        nArgs == 3 ? pEngine->declaredType(textArgument(apArgs[2])) : nullptr;
    const SqlValue value =
        pSource ? convertedValue(*pSource, *pType, sqlValueOf(apArgs[0])) : sqlValueOf(apArgs[0]);
    auto v = storedValue(*pType, value, longStringsIn(pEngine->m_cMode));
    if (!v) {
        // SQLite passes on the message but not the database's code, so the whole refusal is kept
        // for runSqlite. Without it mapSqliteError would report most of these as syntax errors.
        pEngine->m_storeRefusal = v.error();
        sqlite3_result_error(pCtx, v.error().sMessage.c_str(), -1);
        return;
    }
    resultOf(pCtx, *v);
}

// quendral_interval_worth(x, 'type'): an INTERVAL value of the type as its worth in months or
// seconds (decimal text); another value as it is.
void Engine::sqlIntervalWorth(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    auto* pEngine = static_cast<Engine*>(sqlite3_user_data(pCtx));
    const ColumnType* pType = nArgs == 2 && sqlite3_value_type(apArgs[0]) == SQLITE_TEXT
                                  ? pEngine->declaredType(textArgument(apArgs[1]))
                                  : nullptr;
    // Anything but a text, a type that is not known and a text that intervalWorth cannot read all
    // go the same way and come back unchanged.
    const auto sWorth = pType ? intervalWorth(*pType, textArgument(apArgs[0])) : std::nullopt;
    if (!sWorth) {
        sqlite3_result_value(pCtx, apArgs[0]);
        return;
    }
    sqlite3_result_text64(pCtx, sWorth->data(), sWorth->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Gives 1 or raises an error, and never 0: a CHECK that fails on a 0 would give SQLite's general
// message, while the error carries the rule's own code and text.
void Engine::sqlFits(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    auto* pEngine = static_cast<Engine*>(sqlite3_user_data(pCtx));
    if (nArgs != 2) {
        sqlite3_result_error(pCtx, "quendral_fits takes a value and a type", -1);
        return;
    }
    const ColumnType* pType = pEngine->declaredType(textArgument(apArgs[1]));
    if (pType == nullptr) {
        sqlite3_result_int(pCtx, 1);  // a type the catalogue does not know is not checked
        return;
    }
    // what comes here unchecked (INSERT ... SELECT, a default) is stored as it is: a string too
    // long for the column cannot be cut, and is refused in either mode
    if (auto v = storedValue(*pType, sqlValueOf(apArgs[0]), LongStrings::Refuse); !v) {
        pEngine->m_storeRefusal = v.error();
        sqlite3_result_error(pCtx, v.error().sMessage.c_str(), -1);
        return;
    }
    sqlite3_result_int(pCtx, 1);
}

// Rewrites a statement into SQLite's SQL in a fixed order: constant defaults, the dialect's forms,
// choices and arithmetic, compounds, strings compared with numbers, titles, and column types and
// checks of definitions. Each step reads the form the one before it left. Several prepare queries
// on the connection to learn types, so the outcome depends on the tables as they are now.
std::string Engine::sqliteText(const std::string& sWritten) const {
    // a constant DEFAULT expression is computed as its column is defined (SQLite takes none in
    // ALTER TABLE ... ADD), and kept as a literal of its value is
    const std::string sWords = upperWords(sWritten, 2);
    const std::string sStmt =
        startsWithWords(sWords, "ALTER TABLE") || startsWithWords(sWords, "CREATE TABLE")
            ? withComputedDefaults(sWritten,
                                   [this](const std::string& sQuery) { return firstValue(sQuery); })
            : sWritten;
    std::string sSql = translateDialect(expandAbbreviation(sStmt), [this](std::string_view s) {
        return isRememberedDatabaseName(s) || m_settings.m_setDatabases.contains(std::string(s));
    });
    // a value SQLite declares no type for is typed where it is computed (a view's arithmetic)
    const auto typesOf = [this](const std::string& sQuery) { return armTypes(sQuery); };
    // the choices and arithmetic first, so that a compound meets them in the form they take
    if (m_settings.m_bValueChecks &&
        (hasAnyWord(sSql,
                    {"CASE", "COALESCE", "IFNULL", "NULLIF", "MIN", "MAX", "IIF", "QUENDRAL_"}) ||
         hasQueryInParentheses(sSql) || sSql.find("||") != std::string::npos)) {
        ComparableChoices choices = withComparableChoices(sSql, typesOf);
        if (choices.m_bMismatch || choices.m_bMomentRefused) {
            // a function no one defines: the statement fails as it is prepared, whatever its
            // rows, and the failure is told by its name
            return std::string("SELECT ") +
                   (choices.m_bMismatch ? kMismatchedChoiceFunction : kRefusedMomentFunction) +
                   "()";
        }
        sSql = std::move(choices.m_sSql);
    }
    if (m_settings.m_bValueChecks && hasAnyWord(sSql, {"UNION", "INTERSECT", "EXCEPT"})) {
        sSql = withComparableCompounds(
            sSql, [this](const std::string& sQuery) { return armTypes(sQuery); });
    }
    const std::string sUpper = upperWords(sStmt, 3);
    const bool bDefines =
        startsWithWords(sUpper, "CREATE TABLE") || startsWithWords(sUpper, "ALTER TABLE");
    // a string compared with a number is compared by worth, after the choices and compounds
    // took the form they compare in
    bool bStringsAsNumbers = false;
    if (m_settings.m_bValueChecks && !bDefines) {
        std::string sCompared = withStringsComparedAsNumbers(sSql, typesOf);
        // The rewriting wraps operands in a CAST and so makes the text longer; an equal length
        // means that nothing was changed.
        bStringsAsNumbers = sCompared.size() != sSql.size();
        sSql = std::move(sCompared);
    }
    // SQLite names a column without an alias by the text of its expression, so clients would
    // otherwise see the quendral_ calls as titles.
    if (bStringsAsNumbers || sSql.find(kDecimalFunction) != std::string::npos) {
        // a choice or aggregate brought to one form keeps the title its written text gives it
        sSql = withItemTitles(expandAbbreviation(sStmt), sSql);
    }
    // Only definitions declare column types, so type phrases elsewhere, as in a CAST, are not
    // quoted.
    if (bDefines) {
        sSql = quoteTypePhrases(sSql);
        if (m_settings.m_bValueChecks) {
            sSql = withColumnChecks(sSql);
        }
    }
    return sSql;
}

// The value of the first column of the first row, copied before the finalize frees it. A query
// that cannot be prepared, fails or has no row gives nullopt, and withComputedDefaults then leaves
// the expression as it was written.
std::optional<SqlValue> Engine::firstValue(const std::string& sQuery) const {
    const std::string sSql = sqliteText(sQuery);
    sqlite3_stmt* pStmt = nullptr;
    std::optional<SqlValue> value;
    if (sqlite3_prepare_v2(m_pDb, sSql.c_str(), static_cast<int>(sSql.size()), &pStmt, nullptr) ==
            SQLITE_OK &&
        pStmt != nullptr && sqlite3_column_count(pStmt) > 0 && sqlite3_step(pStmt) == SQLITE_ROW) {
        value = sqlValueOf(sqlite3_column_value(pStmt, 0));
    }
    sqlite3_finalize(pStmt);
    return value;
}

// Prepares the query without running it. It must be in SQLite's form already, as no rewriting is
// done here. SQLite declares no type for an expression; such a gap is nullopt, filled afterwards
// only where the item names its type in a call of the engine.
std::optional<std::vector<std::optional<std::string>>> Engine::declaredTypes(
    const std::string& sQuery) const {
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, sQuery.c_str(), static_cast<int>(sQuery.size()), &pStmt,
                           nullptr) != SQLITE_OK ||
        pStmt == nullptr) {
        sqlite3_finalize(pStmt);
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> aTypes;
    for (int c = 0; c < sqlite3_column_count(pStmt); ++c) {
        const char* sDecl = sqlite3_column_decltype(pStmt, c);
        aTypes.push_back(sDecl ? std::optional<std::string>(sDecl) : std::nullopt);
    }
    sqlite3_finalize(pStmt);
    if (namesDecimalFunction(sQuery)) {
        // an item brought to one form of decimals declares the type it names
        const auto aItemTypes = decimalItemTypes(sQuery);
        // A declared type is not replaced, and the shorter of the two lists bounds the loop, since
        // both come from different readings of the query.
        for (std::size_t c = 0; c < aTypes.size() && c < aItemTypes.size(); ++c) {
            if (!aTypes[c]) {
                aTypes[c] = aItemTypes[c];
            }
        }
    }
    return aTypes;
}

// declaredTypes with its gaps filled by computedType where that knows the expression. The query is
// prepared a second time because declaredTypes has already finalized its statement; the count of
// columns is compared so that the places fit.
std::optional<std::vector<std::optional<std::string>>> Engine::armTypes(
    const std::string& sQuery) const {
    auto aTypes = declaredTypes(sQuery);
    if (!aTypes || std::ranges::all_of(*aTypes, [](const auto& s) { return s.has_value(); })) {
        return aTypes;
    }
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, sQuery.c_str(), static_cast<int>(sQuery.size()), &pStmt,
                           nullptr) == SQLITE_OK &&
        pStmt != nullptr &&
        static_cast<std::size_t>(sqlite3_column_count(pStmt)) == aTypes->size()) {
        for (std::size_t c = 0; c < aTypes->size(); ++c) {
            const auto type =
                (*aTypes)[c] ? std::nullopt : computedType(pStmt, static_cast<int>(c), 0);
            // A decimal's name alone would lose its digits, so it is written out with them:
            // precision 5 and scale 2 give DECIMAL(5,2). Other types go by their name.
            if (type) {
                (*aTypes)[c] = type->uCode == 484 ? "DECIMAL(" + std::to_string(type->uPrecision) +
                                                        "," + std::to_string(type->uScale) + ")"
                                                  : type->sTypeName;
            }
        }
    }
    sqlite3_finalize(pStmt);
    return aTypes;
}

// The type of an aggregate or string function follows from its argument. The statement's SELECT is
// prepared again with the argument in the item's place, and the type of that column is asked for.
// nullopt leaves the column to be typed by its values. nDepth grows with each source looked into,
// so that the search can be bounded.
std::optional<ColumnType> Engine::argumentType(sqlite3_stmt* pStmt, int nColumn, std::size_t uItem,
                                               int nDepth) const {
    const char* sSql = sqlite3_sql(pStmt);
    const auto aQueries = aggregateArgumentQueries(sSql ? sSql : "");
    const std::size_t uColumn = uItem;  // the item, after the columns of a * before it
    if (uColumn >= aQueries.size() || !aQueries[uColumn]) {
        return std::nullopt;
    }
    if (aQueries[uColumn]->m_text != ArgumentQuery::Text::None) {
        return textType(*aQueries[uColumn], nColumn, nDepth);
    }
    const std::string& sQuery = aQueries[uColumn]->m_sQuery;
    sqlite3_stmt* pArgument = nullptr;
    std::optional<ColumnType> type;
    bool bRead = false;  // the argument is a column read from a source of the FROM clause
    // The changed query must have as many columns as the statement, or nColumn would point at
    // another item.
    if (sqlite3_prepare_v2(m_pDb, sQuery.c_str(), static_cast<int>(sQuery.size()), &pArgument,
                           nullptr) == SQLITE_OK &&
        pArgument != nullptr && sqlite3_column_count(pArgument) == sqlite3_column_count(pStmt)) {
        if (const char* sDecl = sqlite3_column_decltype(pArgument, nColumn)) {
            type = parseDeclaredType(sDecl);
        }
        std::size_t uArgumentItem = 0;
        // A type found by following the column to its source goes before the one SQLite declares.
        // A column that was found but has no type there keeps SQLite's, and bRead bars the search
        // by name below.
        if (auto read = readColumnType(pArgument, nColumn, uArgumentItem, nDepth + 1)) {
            bRead = true;
            type = *read ? *read : type;
        }
    }
    sqlite3_finalize(pArgument);
    if (!type && sQuery.find(kDecimalFunction) != std::string::npos) {
        // an argument brought to one form of decimals: the type it names
        const auto aItemTypes = decimalItemTypes(sQuery);
        if (uColumn < aItemTypes.size() && aItemTypes[uColumn]) {
            type = parseDeclaredType(*aItemTypes[uColumn]);
        }
    }
    if (!bRead && !aQueries[uColumn]->m_sName.empty() &&
        sQuery.find(kDecimalFunction) != std::string::npos) {
        // a column of a compound that brings decimals and numbers to one type (SQLite declares
        // it of one of the arms, if any)
        if (const auto sType = decimalTypeOfName(sQuery, aQueries[uColumn]->m_sName)) {
            type = parseDeclaredType(*sType);
        }
    }
    if (aQueries[uColumn]->m_bAverage) {
        // the average of decimals keeps 38 significant digits at any scale: a NUMBER
        const bool bDecimal = type && (type->uCode == 484 || type->uCode == 604);
        return bDecimal ? parseDeclaredType("NUMBER") : std::nullopt;
    }
    if (aQueries[uColumn]->m_bSum) {
        // the sum of decimals is a decimal of their scale and of 38 digits, of floats a FLOAT;
        // of other numbers the type its values give
        if (type && type->uCode == 480) {
            return type;
        }
        if (!type || (type->uCode != 484 && type->uCode != 604)) {
            return std::nullopt;
        }
        // MIN and MAX keep the argument's type as it is; a sum needs room for more digits, so the
        // sum of a DECIMAL(5,2) is a DECIMAL(38,2).
        type->uPrecision = std::max<std::uint8_t>(type->uPrecision, 38);
    }
    return type;
}

namespace {

// The type of a computed column given its values: an integer type (a compound's of integers,
// one of whose arms is typed by its values) widened to what they are, a BIGINT past 32 bits, a
// FLOAT with a float among them; the values' type where none was computed.
ColumnType widenedByValues(const std::optional<ColumnType>& computed, const ColumnType& values) {
    if (!computed) {
        return values;
    }
    // A width of 0 means that the computed type is no integer, and it stays. A 4-byte integer
    // gives way to values of code 600 or 480; an 8-byte one only to 480.
    const std::size_t uWidth = integerWidth(computed->uCode);
    const bool bWider = values.uCode == 480 || (values.uCode == 600 && uWidth < 8);
    return uWidth > 0 && bWider ? values : *computed;
}

}  // namespace

// Reads the rows of all arms once more to type the columns SQLite declares no type for. An empty
// list means there is nothing to add, and resultColumns then uses what the statement's own rows
// showed.
std::vector<TypeInference> Engine::armsInference(sqlite3_stmt* pStmt) const {
    const int nCols = sqlite3_column_count(pStmt);
    bool bUntyped = false;
    for (int c = 0; c < nCols; ++c) {
        bUntyped = bUntyped || sqlite3_column_decltype(pStmt, c) == nullptr;
    }
    const char* sSql = sqlite3_sql(pStmt);
    if (!bUntyped || sSql == nullptr || !hasAnyWord(sSql, {"INTERSECT", "EXCEPT"})) {
        return {};
    }
    // The text with the bound values written into it, because the new statement gets no bindings
    // of its own. SQLite allocates it and it has to go back through sqlite3_free.
    char* pExpanded = sqlite3_expanded_sql(pStmt);
    const auto sUnion = pExpanded != nullptr ? unionOfArms(pExpanded) : std::nullopt;
    sqlite3_free(pExpanded);
    sqlite3_stmt* pUnion = nullptr;
    if (!sUnion || sqlite3_prepare_v2(m_pDb, sUnion->c_str(), static_cast<int>(sUnion->size()),
                                      &pUnion, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pUnion);
        return {};
    }
    std::vector<TypeInference> aInferred(static_cast<std::size_t>(nCols));
    int rc = SQLITE_ROW;
    // With another count of columns the loop does not begin and rc stays SQLITE_ROW. The test for
    // SQLITE_DONE below then gives the empty list, as it does when a step fails, so types from
    // half the rows are never used.
    while (sqlite3_column_count(pUnion) == nCols && (rc = sqlite3_step(pUnion)) == SQLITE_ROW) {
        const std::vector<SqlValue> row = readRow(pUnion, nCols);
        for (std::size_t c = 0; c < row.size(); ++c) {
            aInferred[c].add(row[c]);
        }
    }
    sqlite3_finalize(pUnion);
    return rc == SQLITE_DONE ? aInferred : std::vector<TypeInference>{};
}

// Describes each result column: the declared type if SQLite has one, else the computed type
// widened by the values seen. aInferred needs one entry per column.
std::vector<ResultColumn> Engine::resultColumns(sqlite3_stmt* pStmt,
                                                const std::vector<TypeInference>& aInferred) const {
    std::vector<ResultColumn> aColumns;
    const int nCols = sqlite3_column_count(pStmt);
    // a compound of INTERSECT or EXCEPT is typed by the values of all its arms, as a UNION is
    const std::vector<TypeInference> aArms = armsInference(pStmt);
    for (int c = 0; c < nCols; ++c) {
        ResultColumn col;
        col.m_sName = sqlite3_column_name(pStmt, c) ? sqlite3_column_name(pStmt, c) : "";
        // These three names are null for an expression. SQLite offers them only when it is built
        // with SQLITE_ENABLE_COLUMN_METADATA.
        const char* sDb = sqlite3_column_database_name(pStmt, c);
        const char* sTable = sqlite3_column_table_name(pStmt, c);
        const char* sOrigin = sqlite3_column_origin_name(pStmt, c);
        col.m_sTable = sTable ? sTable : "";
        col.m_sColumn = sOrigin ? sOrigin : "";
        // SQLite's own name for the database would be main, so the client is told the session's
        // current database instead, or DBC before one was chosen.
        col.m_sDatabase = sTable ? (m_sDatabase.empty() ? std::string("DBC") : m_sDatabase) : "";
        std::optional<ColumnType> type;
        if (const char* sDecl = sqlite3_column_decltype(pStmt, c)) {
            type = parseDeclaredType(sDecl);
        }
        if (!type) {
            type = widenedByValues(
                computedType(pStmt, c, 0),
                (aArms.empty() ? aInferred : aArms)[static_cast<std::size_t>(c)].result());
        }
        // A column may be null unless it comes straight from a table column declared NOT NULL; an
        // expression over such a column is still reported as nullable.
        type->bNullable = true;
        if (sTable && sOrigin) {
            int nNotNull = 0;
            if (sqlite3_table_column_metadata(m_pDb, sDb, sTable, sOrigin, nullptr, nullptr,
                                              &nNotNull, nullptr, nullptr) == SQLITE_OK) {
                type->bNullable = nNotNull == 0;
            }
        }
        col.m_type = *type;
        aColumns.push_back(std::move(col));
    }
    return aColumns;
}

std::optional<StatementResult> Engine::invalidNumberTypeOf(const std::string& sStmt) {
    const std::string sWords = upperWords(sStmt, 3);
    const bool bDefines =
        startsWithWords(sWords, "CREATE TABLE") || startsWithWords(sWords, "ALTER TABLE");
    if (const auto sType = bDefines                      ? invalidNumberType(sStmt)
                           : hasAnyWord(sStmt, {"CAST"}) ? invalidCastType(sStmt)
                                                         : std::nullopt) {
        return failure(sStmt, kErrSyntax,
                       "Syntax error: " + *sType +
                           " wants a precision of 1 to 38 digits and a scale of 0 to it.");
    }
    return std::nullopt;
}

// Tells what a statement would return without binding or changing anything. The refusals come in
// the same order as in runOne, so that a statement is refused here as its run refuses it. A
// statement that is no query returns with its activity type alone.
StatementResult Engine::describe(const std::string& sStmt) {
    if (auto refused = invalidNumberTypeOf(sStmt)) {
        return std::move(*refused);  // as its execution refuses it
    }
    if (auto refused = foreignRefusal(sStmt)) {
        return std::move(*refused);
    }
    StatementResult r;
    r.m_sText = sStmt;
    r.m_uActivityType = activityTypeOfStatement(sStmt);
    const std::string sSql = sqliteText(sStmt);
    // Asked of the rewritten text, where a leading LOCKING modifier is gone: the written text
    // would give 29, and the query behind it would go without a description.
    if (activityTypeOf(upperWords(sSql, 2)) != 1) {
        return r;
    }
    sqlite3_stmt* pStmt = nullptr;
    m_sGuardRefusal.clear();
    snapshotMayBegin();
    const int rc =
        sqlite3_prepare_v2(m_pDb, sSql.c_str(), static_cast<int>(sSql.size()), &pStmt, nullptr);
    // Releases the statement on each of the returns below; a statement left open would hold its
    // read of the database.
    struct Finalizer {
        sqlite3_stmt* p;
        ~Finalizer() { sqlite3_finalize(p); }
    } fin{pStmt};
    if (rc != SQLITE_OK && !m_sGuardRefusal.empty()) {
        return failure(sStmt, 2652, std::exchange(m_sGuardRefusal, {}));
    }
    if (rc != SQLITE_OK || pStmt == nullptr) {
        // A good result code with no statement means the text held none. It is mapped as an error,
        // since there is nothing to describe.
        const SqliteError e = mapSqliteError(m_pDb, rc == SQLITE_OK ? SQLITE_ERROR : rc);
        return failure(sStmt, e.uCode, e.sMessage);
    }
    const int nCols = sqlite3_column_count(pStmt);
    if (nCols == 0) {
        return r;
    }
    r.m_uActivityType = 1;
    r.m_bResultSet = true;
    // A column without a declared type is typed by its values, as its execution types it:
    // the rows are read (a statement that only reads; nothing changes).
    std::vector<TypeInference> aInferred(static_cast<std::size_t>(nCols));
    bool bUntyped = false;
    for (int c = 0; c < nCols; ++c) {
        bUntyped = bUntyped || sqlite3_column_decltype(pStmt, c) == nullptr;
    }
    // Markers have no values yet, and SQLite reads an unbound one as NULL, so a column that
    // depends on one is typed by what NULL gives. If all columns have declared types the rows are
    // not read at all.
    if (bUntyped && sqlite3_stmt_readonly(pStmt) != 0) {
        int rcStep = SQLITE_ROW;
        while (!m_bAbort && !m_bStopping && (rcStep = sqlite3_step(pStmt)) == SQLITE_ROW) {
            const std::vector<SqlValue> row = readRow(pStmt, nCols);
            for (std::size_t c = 0; c < row.size(); ++c) {
                aInferred[c].add(row[c]);
            }
        }
        if (m_bAbort) {
            return failure(sStmt, kErrAborted, kAbortedText);
        }
        // rcStep is still SQLITE_ROW when the stop flag ended the loop; the columns are then typed
        // by the rows read so far.
        if (rcStep != SQLITE_DONE && rcStep != SQLITE_ROW) {
            const SqliteError e = mapSqliteError(m_pDb, rcStep);
            return failure(sStmt, e.uCode, e.sMessage);
        }
    }
    r.m_aColumns = resultColumns(pStmt, aInferred);
    return r;
}

void Engine::leaveOutChecks(bool bOff) {
    if (bOff != m_bChecksOff && !exec(bOff ? "PRAGMA ignore_check_constraints = ON"
                                           : "PRAGMA ignore_check_constraints = OFF")
                                     .m_bFailed) {
        m_bChecksOff = bOff;
    }
}

// Pointers from m_mapKept are dead after this, so it must not run while a kept statement is still
// being stepped.
void Engine::finalizeKept() {
    for (auto& [sSql, pStmt] : m_mapKept) {
        sqlite3_finalize(pStmt);
    }
    m_mapKept.clear();
}

// With bKeep the map owns the statement and the caller may only reset it; without it the caller
// has to finalize it. A nullptr means that failed holds the reason.
sqlite3_stmt* Engine::prepared(const SqliteStatement& st, bool bKeep, StatementResult& failed) {
    if (bKeep) {
        if (auto it = m_mapKept.find(st.m_sSql); it != m_mapKept.end()) {
            // SQLite takes no new values while a statement is part way through its rows, hence the
            // reset. Clearing the bindings keeps a value of the row before from standing in for
            // one that is not bound.
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
    }
    sqlite3_stmt* pStmt = nullptr;
    // Emptied first, so that a refusal found after the prepare belongs to this statement and not
    // to an earlier one.
    m_sGuardRefusal.clear();
    const int rc = sqlite3_prepare_v2(m_pDb, st.m_sSql.c_str(), static_cast<int>(st.m_sSql.size()),
                                      &pStmt, nullptr);
    if (rc == SQLITE_OK && pStmt != nullptr &&
        static_cast<std::size_t>(sqlite3_bind_parameter_count(pStmt)) != st.m_aMarkerTypes.size() &&
        !st.m_aMarkerTypes.empty()) {
        // not the markers the rules were laid out for: SQLite's CHECKs decide
        sqlite3_finalize(pStmt);
        pStmt = nullptr;
        return prepared(SqliteStatement{st.m_sSql, st.m_uActivity, false, {}}, false, failed);
    }
    if (rc != SQLITE_OK && !m_sGuardRefusal.empty()) {
        sqlite3_finalize(pStmt);
        failed = failure(st.m_sSql, 2652, std::exchange(m_sGuardRefusal, {}));
        return nullptr;
    }
    if (rc != SQLITE_OK || pStmt == nullptr) {
        const SqliteError e = mapSqliteError(m_pDb, rc == SQLITE_OK ? SQLITE_ERROR : rc);
        sqlite3_finalize(pStmt);
        failed = failure(st.m_sSql, e.uCode, e.sMessage);
        return nullptr;
    }
    if (bKeep) {
        m_mapKept.emplace(st.m_sSql, pStmt);
    }
    return pStmt;
}

// Binds one value of the row to each marker and moves uNextParam along. nullopt means that all are
// bound. A row with too few values is an error; values left over stay for the next statement.
std::optional<StatementResult> Engine::bindRow(const SqliteStatement& st, sqlite3_stmt* pStmt,
                                               const std::vector<SqlValue>* pRow,
                                               std::size_t& uNextParam) {
    const int nParams = sqlite3_bind_parameter_count(pStmt);
    // Without store rules the list is empty and the values are bound as they come. A list of
    // another length would put types on the wrong markers, so it is not used.
    const bool bDecide = static_cast<std::size_t>(nParams) == st.m_aMarkerTypes.size();
    for (int i = 1; i <= nParams; ++i) {
        if (pRow == nullptr || uNextParam >= pRow->size()) {
            return failure(st.m_sSql, 3939,
                           "There is a mismatch between the number of parameters specified and "
                           "the number of parameters required.");
        }
        const SqlValue& v = (*pRow)[uNextParam++];
        const ColumnType* pType = bDecide && st.m_aMarkerTypes[static_cast<std::size_t>(i - 1)]
                                      ? &*st.m_aMarkerTypes[static_cast<std::size_t>(i - 1)]
                                      : nullptr;
        if (pType == nullptr) {
            bindSqlValue(pStmt, i, v);
            continue;
        }
        // a value of the type its field was described with, converted as a CAST converts it
        const std::size_t uField = uNextParam - 1;
        const auto sSource = uField < m_aBoundFields.size()
                                 ? describedTypeName(m_aBoundFields[uField])
                                 : std::nullopt;
        const ColumnType* pSource = sSource ? declaredType(*sSource) : nullptr;
        const SqlValue value = pSource ? convertedValue(*pSource, *pType, v) : v;
        auto stored = storedChange(*pType, value, longStringsIn(m_cMode));
        if (!stored) {
            return failure(st.m_sSql, stored.error().uCode, stored.error().sMessage);
        }
        // An empty result without an error means that the value already has the form the column
        // keeps, and it is bound as it is.
        bindSqlValue(pStmt, i, *stored ? **stored : value);
    }
    return std::nullopt;
}

// Prepares, binds and steps one statement and collects its rows, types and counts. The rules of
// the statement have to be in force before the prepare, and the values bound before the first
// step.
StatementResult Engine::runSqlite(const SqliteStatement& st, const std::vector<SqlValue>* pRow,
                                  std::size_t& uNextParam, bool bMayStream) {
    const std::string& sStmt = st.m_sSql;
    // Cleared here so that a refusal found after the loop was raised by this run.
    m_storeRefusal.reset();
    // a batch row's statement is kept for the next rows; another is prepared for its run
    const bool bKeep = pRow != nullptr && !bMayStream;
    leaveOutChecks(st.m_bDecided);
    StatementResult failed;
    sqlite3_stmt* pStmt = prepared(st, bKeep, failed);
    if (pStmt == nullptr) {
        return failed;
    }
    struct Finalizer {
        sqlite3_stmt* p;
        bool bKept;
        ~Finalizer() {
            // a kept statement lets go of what it holds of the database until its next row
            (void)(bKept ? sqlite3_reset(p) : sqlite3_finalize(p));
        }
    } fin{pStmt, bKeep};

    if (auto refused = bindRow(st, pStmt, pRow, uNextParam)) {
        return std::move(*refused);
    }

    StatementResult r;
    r.m_sText = sStmt;
    const int nCols = sqlite3_column_count(pStmt);
    r.m_bResultSet = nCols > 0;
    r.m_uActivityType = activityTypeOf(upperWords(sStmt, 2));
    // A statement whose head is in no list but which gives columns is reported as a query, as
    // EXPLAIN SELECT 1 is.
    if (r.m_bResultSet && r.m_uActivityType == 29) {
        r.m_uActivityType = 1;
    }
    // Rows are kept until there are more than the streaming threshold; from then on a result
    // that only reads is counted and typed here and read again, row by row, as it is sent.
    const bool bStreamable = bMayStream && r.m_bResultSet && sqlite3_stmt_readonly(pStmt) != 0;
    std::vector<TypeInference> aInferred(static_cast<std::size_t>(std::max(nCols, 0)));
    bool bStreaming = false;
    std::uint64_t uRows = 0;
    // Marks the engine as stepping and clears the mark on each way out of this method, also on the
    // failures returned from below the loop.
    struct Stepping {
        Engine& m_engine;
        explicit Stepping(Engine& engine) : m_engine(engine) {
            m_engine.m_bInStatement = true;
            m_engine.m_bStatementHeld = false;
        }
        ~Stepping() { m_engine.m_bInStatement = false; }
        Stepping(const Stepping&) = delete;
        Stepping& operator=(const Stepping&) = delete;
    } stepping(*this);
    int rc = SQLITE_OK;
    while ((rc = uRows == 0 ? stepWaitingForLock(pStmt) : sqlite3_step(pStmt)) == SQLITE_ROW) {
        ++uRows;
        std::vector<SqlValue> row = readRow(pStmt, nCols);
        for (std::size_t c = 0; c < row.size(); ++c) {
            aInferred[c].add(row[c]);
        }
        if (!bStreaming) {
            r.m_aRows.push_back(std::move(row));
            // With a threshold of 1000 the 1001st row starts streaming. The loop still goes on to
            // the end, because the count and the types of untyped columns need all the rows.
            if (bStreamable && r.m_aRows.size() > m_settings.m_uStreamAfterRows) {
                bStreaming = true;
                // The swap with an empty list gives the memory back, where clear would keep the
                // capacity.
                std::vector<std::vector<SqlValue>>().swap(r.m_aRows);
            }
        }
        // Gives the loop a way to end between rows. With the stop flag alone set, mapSqliteError
        // turns this code into the abort error.
        if (m_bAbort || m_bStopping) {
            rc = SQLITE_INTERRUPT;
            break;
        }
    }
    if (rc != SQLITE_DONE) {
        // One failure may leave several traces, and the nearest cause goes first: an abort, a
        // stored value refused with its own code, a lock refused, and last what SQLite says.
        if (m_bAbort) {
            return failure(sStmt, kErrAborted, kAbortedText);
        }
        if (m_storeRefusal) {
            return failure(sStmt, m_storeRefusal->uCode, m_storeRefusal->sMessage);
        }
        if (m_lockRefusal) {
            return failure(sStmt, m_lockRefusal->m_uCode, m_lockRefusal->m_sMessage);
        }
        if (isLockedOut(m_pDb)) {
            lockLost();
        }
        const SqliteError e = mapSqliteError(m_pDb, rc);
        return failure(sStmt, e.uCode, e.sMessage);
    }
    if (!r.m_bResultSet) {
        r.m_uActivityCount = static_cast<std::uint64_t>(sqlite3_changes64(m_pDb));
        return r;
    }
    r.m_uActivityCount = uRows;
    r.m_aColumns = resultColumns(pStmt, aInferred);
    if (bStreaming) {
        // The reset takes the statement back to its first row and keeps the bound values, so the
        // cursor gives the whole result again from the start.
        sqlite3_reset(pStmt);
        r.m_pCursor = std::make_shared<RowCursor>(pStmt, nCols);
        // From here on the cursor owns the statement. sqlite3_finalize does nothing with the null
        // pointer left behind.
        fin.p = nullptr;  // the cursor finalizes it
        fin.bKept = false;
    }
    return r;
}

RowCursor::~RowCursor() {
    finish();
}

// May be called more than once: the pointer is cleared, so the destructor does nothing after next
// has reached the end.
void RowCursor::finish() {
    if (m_pStmt != nullptr) {
        sqlite3_finalize(m_pStmt);
        m_pStmt = nullptr;
    }
}

// Gives nullopt both at the end of the rows and on a failure; only m_bFailed tells them apart, so
// the caller has to look at it before taking the result as complete. Later calls keep giving
// nullopt.
std::optional<std::vector<SqlValue>> RowCursor::next() {
    if (m_pStmt == nullptr) {
        return std::nullopt;
    }
    const int rc = sqlite3_step(m_pStmt);
    if (rc == SQLITE_ROW) {
        return readRow(m_pStmt, m_nColumns);
    }
    if (rc != SQLITE_DONE) {
        // The error is read before finish, since the connection is reached through the statement.
        const SqliteError e = mapSqliteError(sqlite3_db_handle(m_pStmt), rc);
        m_bFailed = true;
        m_uErrorCode = e.uCode;
        m_sErrorMessage = e.sMessage;
    }
    finish();  // ends the statement's read of the database
    return std::nullopt;
}

namespace {

// The words of a procedure statement: after the first uSkip words, the name (up to a blank,
// "(" or ";"), and what follows it.
struct ProcedureWords {
    std::string sName;
    std::string sRest;
};
// For "CREATE PROCEDURE p1(IN a INTEGER) BEGIN" with two words skipped the name is P1 and the rest
// "(IN a INTEGER) BEGIN". The name is put in capitals both when a procedure is stored and when it
// is shown, so its case does not matter.
ProcedureWords procedureWords(const std::string& s, int nSkip) {
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
    };
    for (int n = 0; n < nSkip; ++n) {
        blanks();
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
    }
    blanks();
    ProcedureWords w;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '(' &&
           s[i] != ';') {
        w.sName += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
    }
    const std::size_t b = s.find_first_not_of(" \t\r\n", i);
    w.sRest = b == std::string::npos ? "" : s.substr(b);
    return w;
}

}  // namespace

// Runs as a request of its own: beginRequest and endRequest go around the store, and endRequest is
// told whether it failed. Results carry the first 64 bytes of the text instead of a whole
// procedure body.
StatementResult Engine::defineProcedure(const std::string& sText) {
    const std::string sHead = sText.substr(0, 64);
    Outcome o = m_bAbort ? aborted() : beginRequest(true);
    if (o.m_bFailed) {
        if (m_bAbort) {
            (void)rollbackAll();  // an Abort ends the transaction
        }
        return failure(sHead, o.m_uCode, o.m_sMessage);
    }
    StatementResult r = storeProcedure(sText);
    o = endRequest(r.m_bFailed);
    // A failure at the end replaces the result, since the procedure was not kept after all. Only
    // when the store already failed with the same code does its own, more telling message stay.
    if (o.m_bFailed && !(r.m_bFailed && r.m_uErrorCode == o.m_uCode)) {
        r = failure(sHead, o.m_uCode, o.m_sMessage);
    }
    return r;
}

StatementResult Engine::storeProcedure(const std::string& sText) {
    const std::string sHead = sText.substr(0, 64);
    const std::string sUpper = upperWords(sText, 2);
    const bool bReplace = startsWithWords(sUpper, "REPLACE PROCEDURE");
    if (!bReplace && !startsWithWords(sUpper, "CREATE PROCEDURE")) {
        return failure(sHead, kErrSyntax,
                       "Syntax error: a procedure text begins with CREATE PROCEDURE or REPLACE "
                       "PROCEDURE.");
    }
    const ProcedureWords w = procedureWords(sText, 2);
    if (w.sName.empty() || w.sRest.empty()) {
        return failure(sHead, kErrSyntax,
                       "Syntax error: the procedure text lacks a procedure name or body.");
    }
    // Compiled only to find faults; the result is dropped and the text itself is what is stored.
    // This comes before the table is touched, so a faulty text changes nothing.
    if (auto compiled = compileProcedure(sText); !compiled) {
        return failure(sHead, kErrProcedureNotStored,
                       "The procedure " + w.sName + " is not stored: " + compiled.error() + ".");
    }
    // The table is made when the first procedure is stored. procedureText copes with a database
    // that does not have it yet.
    if (const Outcome o = exec("CREATE TABLE IF NOT EXISTS quendral_procedures "
                               "(name TEXT PRIMARY KEY, body TEXT NOT NULL)");
        o.m_bFailed) {
        return failure(sHead, o.m_uCode, o.m_sMessage);
    }
    sqlite3_stmt* pStmt = nullptr;
    const char* sSql = bReplace ? "INSERT OR REPLACE INTO quendral_procedures VALUES (?, ?)"
                                : "INSERT INTO quendral_procedures VALUES (?, ?)";
    if (sqlite3_prepare_v2(m_pDb, sSql, -1, &pStmt, nullptr) != SQLITE_OK) {
        const SqliteError e = mapSqliteError(m_pDb, SQLITE_ERROR);
        sqlite3_finalize(pStmt);
        return failure(sHead, e.uCode, e.sMessage);
    }
    sqlite3_bind_text64(pStmt, 1, w.sName.data(), w.sName.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    // SQLITE_STATIC spares a copy of the body. That needs sText to live until the statement is
    // finalized, which it does, two lines down.
    sqlite3_bind_text64(pStmt, 2, sText.data(), sText.size(), SQLITE_STATIC, SQLITE_UTF8);
    const int rc = sqlite3_step(pStmt);
    sqlite3_finalize(pStmt);
    // The name is the primary key, so a plain INSERT of a known name ends here, while REPLACE
    // PROCEDURE overwrites the row. The mask also takes the extended constraint codes.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
        return failure(sHead, 3803, "Object already exists: procedure " + w.sName);
    }
    // The error is still on the connection after the finalize, as finalizing a failed statement
    // reports the same failure again.
    if (rc != SQLITE_DONE) {
        const SqliteError e = mapSqliteError(m_pDb, rc);
        return failure(sHead, e.uCode, e.sMessage);
    }
    StatementResult r;
    r.m_sText = sHead;
    r.m_uActivityType = bReplace ? 107 : 104;
    return r;
}

StatementResult Engine::showProcedure(const std::string& sStmt) {
    const ProcedureWords w = procedureWords(sStmt, 2);
    std::optional<std::string> sBody = procedureText(w.sName);
    if (!sBody) {
        return failure(sStmt, 3807, "Object does not exist: procedure " + w.sName);
    }
    StatementResult r;
    r.m_sText = sStmt;
    r.m_bResultSet = true;
    r.m_uActivityType = 49;  // Show
    r.m_uActivityCount = 1;
    ResultColumn col;
    col.m_sName = "RequestText";
    // The type fits the body by its length in bytes: up to 64000 a VARCHAR of that length, at
    // 64001 a CLOB. It has to be settled before the body is moved into the row below.
    col.m_type = *parseDeclaredType(
        sBody->size() > 64000
            ? std::string("CLOB")
            : "VARCHAR(" + std::to_string(std::max<std::size_t>(sBody->size(), 1)) + ")");
    r.m_aColumns.push_back(std::move(col));
    r.m_aRows.push_back({SqlValue(std::move(*sBody))});
    return r;
}

// The name must be in capitals, as storeProcedure keeps it. An unknown name gives nullopt, and so
// does a database without the table, where the prepare fails.
std::optional<std::string> Engine::procedureText(const std::string& sName) {
    sqlite3_stmt* pStmt = nullptr;
    std::optional<std::string> sBody;
    if (sqlite3_prepare_v2(m_pDb, "SELECT body FROM quendral_procedures WHERE name = ?", -1, &pStmt,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text64(pStmt, 1, sName.data(), sName.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (sqlite3_step(pStmt) == SQLITE_ROW) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0));
            sBody =
                std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(pStmt, 0)));
        }
    }
    sqlite3_finalize(pStmt);
    return sBody;
}

// Builds one row of as many columns as the settings ask for. A value the session set itself goes
// before one of the settings, and both go before the built-in ones; a place with none is an empty
// string. m_sText is left for the caller to fill.
StatementResult Engine::helpSession() {
    StatementResult r;
    r.m_bResultSet = true;
    r.m_uActivityType = 50;  // Help
    r.m_uActivityCount = 1;
    std::vector<SqlValue> row;
    for (std::uint32_t i = 0; i < m_settings.m_uHelpSessionColumns; ++i) {
        std::string sValue;
        if (auto own = m_mapHelpSession.find(static_cast<int>(i)); own != m_mapHelpSession.end()) {
            sValue = own->second;
        } else if (auto it = m_settings.m_mapHelpSession.find(static_cast<int>(i));
                   it != m_settings.m_mapHelpSession.end()) {
            sValue = it->second;
        } else if (i == 3) {
            sValue = m_sDatabase;
        } else if (i == 74) {
            // the current database where the bulk jobs read it, DBC before any DATABASE
            sValue = m_sDatabase.empty() ? "DBC" : m_sDatabase;
        } else if (i == 4) {
            sValue = m_cMode == 'A' ? "ANSI" : "QUEN";
        }
        ResultColumn col;
        col.m_sName = "Column" + std::to_string(i + 1);
        // An empty value still gets a VARCHAR(1), so that no column is declared with the length 0.
        col.m_type = *parseDeclaredType(
            "VARCHAR(" + std::to_string(std::max<std::size_t>(sValue.size(), 1)) + ")");
        r.m_aColumns.push_back(col);
        row.emplace_back(sValue);
    }
    r.m_aRows.push_back(std::move(row));
    return r;
}

}  // namespace testdb
