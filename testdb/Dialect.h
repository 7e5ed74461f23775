// The database's own SQL forms that SQLite does not speak, rewritten into SQLite's before a
// statement runs: a database qualifier in front of a table name ("sales"."orders" is the
// table orders), a leading LOCKING ... FOR ACCESS modifier, hexadecimal byte constants
// ('0000002a'xb), SUBSTRING(x FROM a FOR b), BYTES(x), CAST(x AS BYTE(n)) and
// DELETE table ALL. String constants and quoted names are never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testdb/Types.h"

namespace testdb {

// Whether a name is a database name: a qualifier of this name is dropped from table names.
using DatabaseNamePredicate = std::function<bool(std::string_view sName)>;

std::string translateDialect(const std::string& sStmt, const DatabaseNamePredicate& isDatabase);
// sSql, the statement sWritten as it goes to SQLite, with the items of its result lists that
// it rewrote and that have no alias titled by the text sWritten has for them.
std::string withItemTitles(const std::string& sWritten, const std::string& sSql);

// The divisor of every division and modulo is passed through this function of the engine,
// which refuses a zero (an integer, float or decimal one) with 2618 where SQLite's quotient
// would be NULL, and else gives the divisor as it is.
inline constexpr const char* kDivisorFunction = "quendral_divisor";
inline constexpr std::uint16_t kErrDivisionByZero = 2618;
// x + y, x - y, x * y, x / y and x % y of columns, numbers, markers and calls are computed by
// these functions of the engine: exactly where a decimal takes part (a quotient to 38 digits),
// else as SQLite computes them.
inline constexpr const char* kAddFunction = "quendral_add";
inline constexpr const char* kSubtractFunction = "quendral_subtract";
inline constexpr const char* kMultiplyFunction = "quendral_multiply";
inline constexpr const char* kDivideFunction = "quendral_divide";
inline constexpr const char* kModuloFunction = "quendral_modulo";
// -x of a column, marker, call or expression in parentheses: a decimal's sign flipped exactly
// (-0 is 0), else as SQLite negates.
inline constexpr const char* kNegateFunction = "quendral_negate";
// ABS(x), ROUND(x [, n]), CEIL(x), CEILING(x), FLOOR(x) and TRUNC(x [, n]) are computed by these
// functions of the engine: exactly of a decimal (ROUND half away from zero, to tens where n is
// negative; CEILING and FLOOR to a whole number, TRUNC to n places, none without n), else as
// SQLite computes them (TRUNC(x, n) of an integer or a float cut as a decimal is).
inline constexpr const char* kAbsFunction = "quendral_abs";
inline constexpr const char* kRoundFunction = "quendral_round";
inline constexpr const char* kCeilingFunction = "quendral_ceiling";
inline constexpr const char* kFloorFunction = "quendral_floor";
inline constexpr const char* kTruncFunction = "quendral_trunc";
// MOD(x, y): the remainder of x % y (quendral_modulo), its divisor checked for zero, but of
// floats SQLite's mod(), the remainder in floating point.
inline constexpr const char* kModFunction = "quendral_mod";
inline constexpr const char* kDivisionByZeroText = "Invalid calculation: division by zero.";

// The database names every session of this process has named (DATABASE statements, the
// qualifiers of loads); "DBC" always counts.
void rememberDatabaseName(std::string_view sName);
bool isRememberedDatabaseName(std::string_view sName);

// A column holds only what its type holds: CREATE TABLE gives each column of a type whose
// values the stored-value rules decide (StoredValue.h) the constraint
// CHECK (quendral_fits(column, 'type')), and so does ALTER TABLE ... ADD [COLUMN] to the column
// it adds; the SQL function (the engine's) refuses a value the column cannot hold. A DECIMAL or
// NUMBER column is declared to SQLite as "DECIMAL(p,s) TEXT" with COLLATE quendral_number: it
// keeps its values as exact decimal text (SQLite's numeric affinity would make doubles of them)
// and compares them by value. Other statements stay as they are.
inline constexpr const char* kColumnFitsFunction = "quendral_fits";
inline constexpr const char* kNumberCollation = "quendral_number";
// The collation of DATE, TIME and TIMESTAMP columns (compareAsMoments); CHAR and VARCHAR columns
// take SQLite's RTRIM, which compares them padded with blanks.
inline constexpr const char* kMomentCollation = "quendral_moment";
// The collation of INTERVAL columns (compareAsIntervals), and the function that gives an
// interval's worth (intervalWorth), quendral_interval_worth(x, 'type'), which two columns of two
// INTERVAL types are compared by.
inline constexpr const char* kIntervalCollation = "quendral_interval";
inline constexpr const char* kIntervalWorthFunction = "quendral_interval_worth";
inline constexpr const char* kExactNumberSuffix = " TEXT";
std::string withColumnChecks(const std::string& sSql);

// CREATE TABLE or ALTER TABLE ... ADD with a DEFAULT that is a constant expression in
// parentheses (SQLite takes none in ALTER TABLE): the statement with the literal of the value
// valueOf gives for the query "SELECT expression" in the expression's place, computed once as
// the column is defined, so that the column keeps it as it keeps a DEFAULT literal. An
// expression that reads the clock, the session or chance (CURRENT_DATE, USER, RANDOM()),
// which a literal would freeze, stays as written, and so does one valueOf gives nothing for.
using DefaultValueOf = std::function<std::optional<SqlValue>(const std::string& sQuery)>;
std::string withComputedDefaults(const std::string& sSql, const DefaultValueOf& valueOf);

// The type of a column that CREATE TABLE or ALTER TABLE ... ADD would define as a DECIMAL or
// NUMBER of no valid precision and scale ("NUMBER(38,-2)", "DECIMAL(5,6)", "DECIMAL(0,0)",
// "NUMBER(39,2)": the precision 1 to 38 digits, the scale 0 to the precision), which the
// database refuses; nullopt when there is none.
std::optional<std::string> invalidNumberType(const std::string& sSql);
// The DECIMAL or NUMBER type of a CAST in the statement that no column could be defined with
// (CAST(x AS DECIMAL(3,5))), which the database refuses as it refuses the column; nullopt when
// there is none.
std::optional<std::string> invalidCastType(const std::string& sSql);
// The form of the statement that is SQLite's and not the database's, which the database refuses
// as a syntax error: a write form ("INSERT OR REPLACE", "REPLACE INTO", "UPDATE OR IGNORE", "ON
// CONFLICT", "RETURNING"), whose stored values would escape the rules every other way of storing
// follows, a call of a hint to SQLite's planner ("LIKELY()", "UNLIKELY()", "LIKELIHOOD()"),
// no function of the database, one of SQLite's statements on its files, settings and planner
// (ATTACH, DETACH, PRAGMA, VACUUM, REINDEX, ANALYZE), a temporary or virtual table, or a name
// of SQLite's catalog (sqlite_master ...); nullopt when there is none.
std::optional<std::string> foreignForm(const std::string& sSql);
// The compound the statement is with each INTERSECT and EXCEPT outside parentheses made UNION
// ALL, whose rows are the values of all its arms: a column no arm declares a type for is typed by
// them, as a UNION's is, whatever rows INTERSECT or EXCEPT keep; nullopt for a statement without
// them.
std::optional<std::string> unionOfArms(const std::string& sSql);

// An aggregate's argument as a query of its own: the SELECT with x in place of MIN(x), MAX(x),
// SUM(x) or AVG(x), also one over a window (SUM(x) OVER (...)), and of a window's LAG(x, ...),
// LEAD, FIRST_VALUE, LAST_VALUE or NTH_VALUE, whose result column x declares the type the
// aggregate's type follows. So are the functions of a string whose type follows its argument's
// (Text), and the parts of a concatenation.
struct ArgumentQuery {
    std::string m_sQuery;
    std::string m_sName;      // x where it is a name (a.x: x), unquoted; else empty
    bool m_bSum = false;      // SUM(x), not MIN(x) or MAX(x)
    bool m_bAverage = false;  // AVG(x)
    // UPPER(x) and LOWER(x) are of x's character type (Same); TRIM(x) and SUBSTR(x, ...) a
    // VARCHAR of x's length (Varying); x || y || ... (m_aParts, m_sQuery empty) a VARCHAR of its
    // parts' lengths added (Joined). Of another argument they are typed by their values.
    enum class Text { None, Same, Varying, Joined };
    Text m_text = Text::None;
    struct Part {
        std::string m_sQuery;       // the SELECT with the part in place of the item
        std::uint64_t m_uLength{};  // of a string literal (its characters), m_sQuery empty
    };
    std::vector<Part> m_aParts;
};
// Per item of a SELECT's result list: for MIN(x), MAX(x), SUM(x), AVG(x), UPPER(x), LOWER(x),
// TRIM(x), SUBSTR(x, ...) (and a window's LAG, LEAD, FIRST_VALUE, LAST_VALUE, NTH_VALUE), its
// argument query; for x || y || ..., its parts; nullopt for another item (a * or t.* too, one
// item for its columns). Empty for a statement that is no SELECT.
std::vector<std::optional<ArgumentQuery>> aggregateArgumentQueries(const std::string& sSql);
// The type that quendral_decimal(x, 'type') [COLLATE c] [AS] name (CAST(...) AS TEXT around it
// too) names, for the item of a query (at any depth) that the name stands for, also through the
// items that rename it (x AS name); nullopt for none.
std::optional<std::string> decimalTypeOfName(const std::string& sSql, std::string_view sName);

// A compound (SELECTs joined by UNION, INTERSECT or EXCEPT, at any depth) whose arms give
// numbers of more than one type in one column brings them to the type they give together (a
// FLOAT where one is a float, a NUMBER where one is a NUMBER, a DECIMAL(38,s) of the largest
// scale where one is a decimal, the widest integer type of integers alone) and compares them by
// worth: every arm passes that column through quendral_decimal(x, 'type') of the engine, which
// gives a number as its decimal text (a text, bytes and NULL as they are) and refuses one the
// type cannot hold, and the first arm so gets the collation of decimals and its name kept,
// quendral_decimal(x, 'type') COLLATE quendral_number AS name. Where an arm is a string, the
// arms that are no decimal column are brought to decimal text where decimals mix with numbers.
// typesOf gives an arm's column types as its own result reports them.
inline constexpr const char* kDecimalFunction = "quendral_decimal";
// The declared types of a query's result columns (nullopt for one that is an expression);
// nullopt when the query cannot be prepared on its own.
using DeclaredTypesOf = std::function<std::optional<std::vector<std::optional<std::string>>>(
    const std::string& sQuery)>;
std::string withComparableCompounds(const std::string& sSql, const DeclaredTypesOf& typesOf);
// A choice among values (CASE ... END, COALESCE, IFNULL, NULLIF) among a decimal and numbers
// (integers, floats, expressions, NULL), and the exact arithmetic of a decimal
// (quendral_add(x, y) and the others), wherever they stand (a result list, WHERE, ON, GROUP BY,
// HAVING, ORDER BY, the SET and WHERE of UPDATE and DELETE, the values of INSERT), give their
// values one form, so that they compare, group, order and are stored by worth:
// CAST(quendral_decimal(choice, 'type') AS TEXT) COLLATE quendral_number, its type a
// DECIMAL(38,s) of the decimals' largest scale (a FLOAT with a float among them; for arithmetic
// the DECIMAL(p,s) derived from its operands, DecimalResultType.h, or else a NUMBER); an item of
// the result list keeps its name, and a MIN or MAX inside parentheses takes that form too. The
// values are looked at in a query of their own over the rows they read (a choice among them in the
// form it was given); one that cannot be stays as SQLite compares it. A choice whose values mix
// a string with numbers is a mismatch the database refuses (kErrMismatchedChoice); NULLIF
// compares its second value, which may be a string, with its first.
inline constexpr std::uint16_t kErrMismatchedChoice = 3800;
inline constexpr const char* kMismatchedChoiceText = "Datatype Mismatch in THEN/ELSE expression.";
// The engine never defines this function: a statement with a mismatched choice is prepared as
// a call of it, so that it fails before it runs.
inline constexpr const char* kMismatchedChoiceFunction = "quendral_mismatched_choice";
// Nor this one: a statement of arithmetic on a date or time that no database computes
// (TIMESTAMP + 1, DATE * 2) is prepared as a call of it (5407).
inline constexpr const char* kRefusedMomentFunction = "quendral_refused_moment_operation";
struct ComparableChoices {
    std::string m_sSql;
    bool m_bMismatch = false;  // a choice mixes a string with numbers: m_sSql is the statement
    bool m_bMomentRefused = false;  // arithmetic on a date or time no database computes
};
ComparableChoices withComparableChoices(const std::string& sSql, const DeclaredTypesOf& typesOf);
// A character column compared with a number (a numeric literal or column, a decimal in its one
// form, a query of numbers after IN; with =, <, ..., IN and BETWEEN, either side) is compared as
// a database compares them, by worth: it becomes the number it reads as, as a NUMBER column
// keeps it, CAST(quendral_store(s, 'NUMBER') AS TEXT) COLLATE quendral_number, so that '9.0' = 9
// and '10' > 9, and a text that is no number fails the statement with 2620. A column's type is
// looked at in a query over the rows it reads; one that cannot be stays as SQLite compares it.
std::string withStringsComparedAsNumbers(const std::string& sSql, const DeclaredTypesOf& typesOf);
// A numeric literal of more digits than a double keeps (up to 38, without an exponent) alone
// as an item of a result list becomes quendral_decimal('digits', 'DECIMAL(p,s)') under its own
// name, and alone in a row of VALUES or as an item of an INSERT's query the text of its digits
// (however many), so that the column it fills decides it as it decides the literal quoted. An
// item of a result list that the rewriting changed is titled by the text the client wrote.
// Per item of the result list of the statement's first SELECT outside parentheses (itself in
// parentheses or not), the type that a quendral_decimal(x, 'type') there names, or for a name
// alone (a column of a derived table or a common table expression) the type that
// decimalTypeOfName gives it; nullopt for another item.
std::vector<std::optional<std::string>> decimalItemTypes(const std::string& sSql);

// Per item of the result list of the statement's first SELECT outside parentheses, the type of
// an item that is a call of a function of SQLite's whose result is of one type, whatever its
// argument: SIGN an INTEGER; POWER, SQRT, EXP, LN, LOG, the angles and TOTAL a FLOAT, computed
// in floating point as a database computes them; nullopt for another item.
std::vector<std::optional<std::string>> functionItemTypes(const std::string& sSql);

// A source of the FROM clause of the statement's first SELECT outside parentheses: its name (the
// alias, else the table's, unquoted), and for a derived table or a common table expression the
// query of its columns alone (after the statement's WITH clause) and the names a column list
// gives them. fromSources is empty where the clause holds a form it does not look into.
struct FromSource {
    std::string m_sName;
    std::string m_sQuery;
    std::vector<std::string> m_asColumns;
    bool m_bQuery = false;  // else a table or a view
    std::string m_sTable;   // the table's or view's name, unquoted
    // joined by NATURAL JOIN, or by JOIN ... USING (m_asUsing): a * leaves out its columns of
    // the names it shares with the sources before it (those the USING names)
    bool m_bNatural = false;
    std::vector<std::string> m_asUsing;
};
std::vector<FromSource> fromSources(const std::string& sSql);
// Per item of the same result list: a * or t.* (with the query of its columns alone), a column
// name (t.x or x), a query in parentheses (after the statement's WITH clause), or another item.
struct ItemShape {
    enum class Kind { Other, Star, Name, Subquery };
    Kind m_kind = Kind::Other;
    std::string m_sQualifier;  // t of t.* or t.x, unquoted
    std::string m_sName;       // x of a name, unquoted
    std::string m_sQuery;
};
std::vector<ItemShape> resultItemShapes(const std::string& sSql);
// The query of a CREATE VIEW statement (what follows its AS); nullopt for none.
std::optional<std::string> viewQuery(const std::string& sCreateView);

// The values an INSERT INTO table [(columns)] VALUES (values) (one row, nothing after it), an
// INSERT INTO table [(columns)] followed by a query (SELECT ..., WITH ..., or VALUES of several
// rows; no ON CONFLICT or RETURNING after it) or an UPDATE table SET column = value, ... stores,
// each passed through quendral_store(value, 'type') of the engine: the value the column keeps,
// as the stored-value rules decide it, or the statement fails with the database's error. A
// query's rows are read through a common table expression whose columns are the targets':
// INSERT INTO t (a, b) WITH quendral_rows(quendral_c1, quendral_c2) AS (query)
// SELECT quendral_store(quendral_c1, 'type'), ... FROM quendral_rows.
inline constexpr const char* kStoreFunction = "quendral_store";
// A CHAR operand of a concatenation, kept without its trailing blanks, is joined with them:
// quendral_padded(x, n) is a string of fewer than n characters filled with blanks to n, any other
// value as it is.
inline constexpr const char* kPaddedFunction = "quendral_padded";
struct StoreTargets {
    bool m_bInsert = false;
    // the values are the columns of a query, one per target column: m_uValues is the number
    // of columns named (0 without a column list: the table's columns), m_auMarker npos each
    bool m_bQuery = false;
    std::string m_sTable;                 // unquoted, as the statement names it
    std::vector<std::string> m_aColumns;  // per value its column; an INSERT without a column
                                          // list names none: the table's columns in order
    std::size_t m_uValues = 0;
    // Per value that is a parameter marker alone, the marker's place among the statement's
    // markers (from 0), npos for another value; the statement's markers, all of them "?".
    std::vector<std::size_t> m_auMarker;
    std::size_t m_uMarkers = 0;
};
// nullopt for another statement, and for one with markers of another form (?1, :name).
std::optional<StoreTargets> storeTargets(const std::string& sSql);
// The statement with value i passed through quendral_store(value, 'asTypes[i]') for each i
// whose type is not empty (a marker alone whose bound value the engine decides before it
// binds it gets none); the statement as it is when it is none of those forms. For an INSERT of
// a query, asTypes has one type per target column.
// A value's own type, where one is named in sources (a DECIMAL, a TIMESTAMP), is passed third,
// quendral_store(value, 'type', 'own type'), so that it is converted from it as a CAST converts it
// (a DECIMAL's text at its scale into a character column, a TIMESTAMP's day into a DATE): per
// value in m_asValues; per row of an INSERT of VALUES of several rows and its value in
// m_aasRows, each such value stored in its row as a value of one row is, before the column of
// the rows stores it again.
struct StoredSources {
    std::vector<std::string> m_asValues;
    std::vector<std::vector<std::string>> m_aasRows;
};
std::string withStoredValues(const std::string& sSql, const std::vector<std::string>& asTypes,
                             const StoredSources& sources = {});
// The query whose result columns are the values an INSERT or UPDATE of storeTargets stores, so
// that their own types can be looked at: an INSERT's query (after the statement's WITH clause),
// SELECT v1, v2, ... of a row of VALUES, SELECT v1, v2, ... FROM the table of an UPDATE; and per
// value of a row of VALUES or of SET, a numeric literal's type (literalType: 9.00 a
// DECIMAL(3,2)), empty for another value; for an INSERT of VALUES of several rows, the same of
// each row in m_aRows. nullopt for another statement.
struct StoredValueSources {
    std::string m_sQuery;
    std::vector<std::string> m_asLiteralTypes;
    std::vector<StoredValueSources> m_aRows;
};
std::optional<StoredValueSources> storedValueSources(const std::string& sSql);

// The markers whose bound values the client described take the described type where a database
// computes with it: a marker alone as an item of a query's result list (SELECT ?, SELECT (?) AS
// v) is of any such type, and a marker that is an operand of arithmetic of an integer type (an
// INTEGER's arithmetic refused past 32 bits) or a DATE, TIME or TIMESTAMP (a date's days): each
// becomes CAST(? AS type), an item of the result list it changed titled as it was written. typeOf
// gives the type of the marker at a place among the statement's markers (from 0), if any; a
// statement with markers of another form (?1, :name) stays as it is.
using MarkerTypeOf = std::function<std::optional<std::string>(std::size_t uPlace)>;
std::string withDescribedMarkers(const std::string& sSql, const MarkerTypeOf& typeOf);

// The unquoted form of a name: "a""b" -> a"b; an unquoted name stays as it is.
std::string unquoteName(std::string_view sName);

}  // namespace testdb
