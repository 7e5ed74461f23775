// The database's own SQL forms that SQLite does not speak, rewritten into SQLite's before a
// statement runs: a database qualifier in front of a table name ("sales"."orders" is the
// table orders), a leading LOCKING ... FOR ACCESS modifier, hexadecimal byte constants
// ('0000002a'xb), SUBSTRING(x FROM a FOR b), BYTES(x), CAST(x AS BYTE(n)) and
// DELETE table ALL. String constants and quoted names are never touched.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace testdb {

// Whether a name is a database name: a qualifier of this name is dropped from table names.
using DatabaseNamePredicate = std::function<bool(std::string_view sName)>;

std::string translateDialect(const std::string& sStmt, const DatabaseNamePredicate& isDatabase);

// The database names every session of this process has named (DATABASE statements, the
// qualifiers of loads); "DBC" always counts.
void rememberDatabaseName(std::string_view sName);
bool isRememberedDatabaseName(std::string_view sName);

// A numeric column holds only what its type holds: CREATE TABLE gives each column of a numeric
// type (BYTEINT, SMALLINT, INTEGER, BIGINT, FLOAT, DECIMAL, NUMBER) the constraint
// CHECK (quendral_fits(column, 'type')), and so does ALTER TABLE ... ADD [COLUMN] to the column
// it adds; the SQL function (the engine's) refuses a value the column cannot hold. Other
// statements stay as they are.
inline constexpr const char* kColumnFitsFunction = "quendral_fits";
std::string withColumnChecks(const std::string& sSql);

// The unquoted form of a name: "a""b" -> a"b; an unquoted name stays as it is.
std::string unquoteName(std::string_view sName);

}  // namespace testdb
