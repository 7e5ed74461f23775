// What the database knows of a table: its columns with their declared types, looked up in
// SQLite's catalogue, and the qualified table names of the database's SQL.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testdb/Types.h"

namespace testdb {

struct CatalogColumn {
    std::string m_sName;
    std::string m_sDeclared;  // the declared type as written
    ColumnType m_type;        // VARCHAR(64000) for a declared type the catalogue does not know
    bool m_bNotNull = false;
};

// The columns of a table in declaration order; nullopt when there is no such table.
std::optional<std::vector<CatalogColumn>> tableColumns(sqlite3* pDb, const std::string& sTable);

// A table name as written: an optional database qualifier and the table, each unquoted.
struct QualifiedName {
    std::string m_sDatabase;  // empty when not qualified
    std::string m_sTable;
};

// Reads "db"."t", db.t, "t" or t from the front of s (after blanks); the number of
// characters read goes to *pUsed. nullopt when no name starts there.
std::optional<QualifiedName> readQualifiedName(std::string_view s, std::size_t* pUsed);

// Reads a statement front to back: keywords without regard to case, punctuation, names
// and parenthesised texts, each after blanks.
class StatementScanner {
public:
    explicit StatementScanner(const std::string& s) : m_s(s) {}
    void blanks();
    // The keyword (given in upper case) as a whole word; false leaves the position.
    bool keyword(std::string_view sUpper);
    bool punct(char c);
    std::optional<QualifiedName> name();
    // The text up to the parenthesis that closes one opened just before.
    std::optional<std::string> parenthesised();
    // Only blanks and semicolons remain.
    bool atEnd();
    // The rest of the text, from the position on.
    std::string rest() const { return m_s.substr(m_i); }

private:
    const std::string& m_s;
    std::size_t m_i = 0;
};

// A name quoted for SQLite.
std::string quoteSqlName(std::string_view sName);

}  // namespace testdb
