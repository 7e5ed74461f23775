// The types of result columns SQLite declares none for: a column read through a derived table,
// a common table expression or a view (by name, or among the columns of a * or t.*), a query in
// parentheses, a value brought to one form of decimals, an aggregate of a column, a function of
// one result type. Each is found
// where the value is computed, in a query of its own, as deep as the reading goes.
#include <strings.h>
#include <algorithm>
#include <cstring>
#include <string>

#include "testdb/Dialect.h"
#include "testdb/Engine.h"

namespace testdb {

namespace {

// How deep a column is followed through the queries it is read from.
constexpr int kMaxReadDepth = 8;

// Holds one prepared statement for as long as its column descriptions are needed. m_p stays null
// when SQLite refuses the text, and also when the text holds no statement, so users test m_p
// before asking about columns. Copying is deleted because two owners would finalize the same
// statement.
struct PreparedQuery {
    sqlite3_stmt* m_p = nullptr;
    PreparedQuery(sqlite3* pDb, const std::string& sQuery) {
        if (sqlite3_prepare_v2(pDb, sQuery.c_str(), static_cast<int>(sQuery.size()), &m_p,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_p);
            m_p = nullptr;
        }
    }
    PreparedQuery(const PreparedQuery&) = delete;
    PreparedQuery& operator=(const PreparedQuery&) = delete;
    ~PreparedQuery() { sqlite3_finalize(m_p); }
};

// The lengths are compared first because a string_view need not end in a zero: strncasecmp then
// stays within both views.
bool sameName(std::string_view s1, std::string_view s2) {
    return s1.size() == s2.size() && strncasecmp(s1.data(), s2.data(), s1.size()) == 0;
}

}  // namespace

// Gives -1, not 0, for a query that does not prepare: readColumnType must tell an unknown width
// from a known one, since it cannot count past a * of unknown width.
int Engine::columnCount(const std::string& sQuery) const {
    const PreparedQuery q(m_pDb, sQuery);
    return q.m_p ? sqlite3_column_count(q.m_p) : -1;
}

std::optional<std::vector<std::string>> Engine::columnNames(const std::string& sQuery) const {
    const PreparedQuery q(m_pDb, sQuery);
    if (!q.m_p) {
        return std::nullopt;
    }
    std::vector<std::string> asNames;
    for (int c = 0; c < sqlite3_column_count(q.m_p); ++c) {
        const char* s = sqlite3_column_name(q.m_p, c);
        // A missing name is kept as an empty one, so that an index in the list remains the
        // column's number.
        asNames.emplace_back(s ? s : "");
    }
    return asNames;
}

// The first match wins when several columns share the name; -1 stands both for no match and for a
// query that does not prepare.
int Engine::columnNamed(const std::string& sQuery, std::string_view sName) const {
    const PreparedQuery q(m_pDb, sQuery);
    for (int c = 0; q.m_p && c < sqlite3_column_count(q.m_p); ++c) {
        const char* s = sqlite3_column_name(q.m_p, c);
        if (s && sameName(s, sName)) {
            return c;
        }
    }
    return -1;
}

// The entry point of the recursion: a declared type ends it at once, otherwise computedType looks
// into the expression and may come back here for an inner query. The depth is passed on as it is;
// whoever steps into an inner query adds one, and readColumnType and textType refuse at the limit.
std::optional<ColumnType> Engine::queryColumnType(const std::string& sQuery, int nColumn,
                                                  int nDepth) const {
    const PreparedQuery q(m_pDb, sQuery);
    if (!q.m_p || nColumn < 0 || nColumn >= sqlite3_column_count(q.m_p)) {
        return std::nullopt;
    }
    if (const char* sDecl = sqlite3_column_decltype(q.m_p, nColumn)) {
        return parseDeclaredType(sDecl);
    }
    return computedType(q.m_p, nColumn, nDepth);
}

// The type of a text result: the argument's own type when the text stays the same, otherwise a
// VARCHAR as long as its parts together. Parts of lengths 10 and 3 give VARCHAR(13). One part that
// is not character leaves the whole without a type.
std::optional<ColumnType> Engine::textType(const ArgumentQuery& query, int nColumn,
                                           int nDepth) const {
    if (nDepth >= kMaxReadDepth) {
        return std::nullopt;
    }
    // a character argument or part; nullopt for another type
    const auto character = [&](const std::string& sQuery) {
        auto type = queryColumnType(sQuery, nColumn, nDepth + 1);
        const bool bCharacter =
            type && (type->uCode == 448 || type->uCode == 452 || type->uCode == 456);
        return bCharacter ? type : std::nullopt;
    };
    if (query.m_text == ArgumentQuery::Text::Same) {
        return character(query.m_sQuery);
    }
    std::uint64_t uLength = 0;
    for (const ArgumentQuery::Part& part :
         query.m_text == ArgumentQuery::Text::Joined
             ? query.m_aParts
             : std::vector<ArgumentQuery::Part>{{query.m_sQuery, 0}}) {
        // A part without a query brings its length in m_uLength; one with a query takes the length
        // of the type found for it.
        const auto type = part.m_sQuery.empty() ? std::nullopt : character(part.m_sQuery);
        if (!part.m_sQuery.empty() && !type) {
            return std::nullopt;
        }
        uLength += type ? type->uLength : part.m_uLength;
    }
    // The length is at least 1, so parts that add up to 0 give VARCHAR(1).
    return parseDeclaredType("VARCHAR(" + std::to_string(std::max<std::uint64_t>(uLength, 1)) + ")");
}

// Gives a query whose columns are those of the source. A view is replaced by the query that
// defines it, so that its computed columns can be followed further; a table, or a view whose query
// cannot be taken from its text, is read with SELECT *.
std::string Engine::sourceQuery(const FromSource& source) const {
    if (source.m_bQuery) {
        return source.m_sQuery;
    }
    sqlite3_stmt* pView = nullptr;
    std::string sQuery = "SELECT * FROM \"" + source.m_sTable + "\"";
    static constexpr const char* kView =
        "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?1 COLLATE NOCASE";
    if (sqlite3_prepare_v2(m_pDb, kView, -1, &pView, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(pView, 1, source.m_sTable.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(pView) == SQLITE_ROW && sqlite3_column_text(pView, 0)) {
            const auto* s = reinterpret_cast<const char*>(sqlite3_column_text(pView, 0));
            // viewQuery has to run before the finalize below, which frees the text s points to.
            sQuery = viewQuery(s).value_or(sQuery);
        }
    }
    sqlite3_finalize(pView);
    return sQuery;
}

// The outer optional is empty when the column was not located, and computedType then tries its
// other ways. A filled outer one with an empty inner one means that the column was located but has
// no known type, which ends the search.
std::optional<std::optional<ColumnType>> Engine::starColumnType(const std::string& sSql,
                                                                const ItemShape& star, int nOffset,
                                                                int nDepth) const {
    std::vector<std::string> asBefore;  // the names of the columns of the sources before
    for (const FromSource& source : fromSources(sSql)) {
        const std::string sQuery = sourceQuery(source);
        const auto asNames = columnNames(sQuery);
        if (!asNames) {
            // Without this source's column count, no position after it can be told.
            return std::nullopt;
        }
        if (!star.m_sQualifier.empty() && !sameName(star.m_sQualifier, source.m_sName)) {
            asBefore.insert(asBefore.end(), asNames->begin(), asNames->end());
            continue;
        }
        for (std::size_t c = 0; c < asNames->size(); ++c) {
            const auto sharedWith = [&](const std::vector<std::string>& as) {
                return std::ranges::any_of(
                    as, [&](const std::string& s) { return sameName(s, (*asNames)[c]); });
            };
            // a column NATURAL JOIN or USING shares is the * column of the source before
            if (star.m_sQualifier.empty() &&
                ((source.m_bNatural && sharedWith(asBefore)) || sharedWith(source.m_asUsing))) {
                continue;
            }
            // Counts down over the columns the * really shows. For a(x, y) JOIN b(x, z) USING (x)
            // and offset 2, a.x and a.y bring it to 0, b.x is skipped, and b.z is the match, with
            // c = 1 in b's own query.
            if (nOffset-- == 0) {
                return queryColumnType(sQuery, static_cast<int>(c), nDepth + 1);
            }
        }
        asBefore.insert(asBefore.end(), asNames->begin(), asNames->end());
    }
    return std::nullopt;
}

// Sources are tried in their order and the first that has the name decides. The result's two
// optionals mean the same as in starColumnType.
std::optional<std::optional<ColumnType>> Engine::namedColumnType(const std::string& sSql,
                                                                 const ItemShape& name,
                                                                 int nDepth) const {
    for (const FromSource& source : fromSources(sSql)) {
        if (!name.m_sQualifier.empty() && !sameName(name.m_sQualifier, source.m_sName)) {
            continue;
        }
        const std::string sQuery = sourceQuery(source);
        int nColumn = -1;
        // A source's own column list renames its query's columns by position: for c(a, b) over
        // SELECT x, y, the name b leads to column 1, the type of y. With such a list the query's
        // inner names are not searched.
        for (std::size_t c = 0; c < source.m_asColumns.size() && nColumn < 0; ++c) {
            nColumn = sameName(source.m_asColumns[c], name.m_sName) ? static_cast<int>(c) : -1;
        }
        if (source.m_asColumns.empty()) {
            nColumn = columnNamed(sQuery, name.m_sName);
        }
        if (nColumn >= 0) {
            return queryColumnType(sQuery, nColumn, nDepth + 1);
        }
    }
    return std::nullopt;
}

// Finds the item of the select list that yields the column, then follows it by its kind. uItem is
// an output too: computedType uses it to index lists that hold one entry per item, not per column.
std::optional<std::optional<ColumnType>> Engine::readColumnType(sqlite3_stmt* pStmt, int nColumn,
                                                                std::size_t& uItem,
                                                                int nDepth) const {
    const char* s = sqlite3_sql(pStmt);
    const std::string sSql = s ? s : "";
    const std::vector<ItemShape> aShapes = resultItemShapes(sSql);
    int nOffset = nColumn;
    for (uItem = 0; uItem < aShapes.size(); ++uItem) {
        const int nWidth = aShapes[uItem].m_kind == ItemShape::Kind::Star
                               ? columnCount(aShapes[uItem].m_sQuery)
                               : 1;
        if (nWidth < 0) {
            return std::nullopt;
        }
        if (nOffset < nWidth) {
            break;
        }
        // With SELECT a, t.*, b and three columns in t, column 4 becomes offset 3 after a and 0
        // after t.*, so b is found as item 2.
        nOffset -= nWidth;
    }
    // The depth is tested only after the item is found, so that at the limit uItem is still set
    // for the caller's other lookups.
    if (uItem >= aShapes.size() || nDepth >= kMaxReadDepth) {
        return std::nullopt;
    }
    const ItemShape& shape = aShapes[uItem];
    switch (shape.m_kind) {
        case ItemShape::Kind::Star:
            return starColumnType(sSql, shape, nOffset, nDepth);
        case ItemShape::Kind::Name:
            return namedColumnType(sSql, shape, nDepth);
        case ItemShape::Kind::Subquery:
            // A query in parentheses used as a value has one column, hence column 0.
            return queryColumnType(shape.m_sQuery, 0, nDepth + 1);
        case ItemShape::Kind::Other:
            break;
    }
    return std::nullopt;
}

// Tries the ways in a fixed order: a column read from a source, the decimal functions, functions
// of one result type, and last the arguments. The first that finds something decides.
std::optional<ColumnType> Engine::computedType(sqlite3_stmt* pStmt, int nColumn, int nDepth) const {
    std::size_t uItem = static_cast<std::size_t>(nColumn);
    if (auto type = readColumnType(pStmt, nColumn, uItem, nDepth)) {
        // May be an empty type: the column was located, so the later ways are not tried.
        return *type;
    }
    const char* sSql = sqlite3_sql(pStmt);
    if (sSql != nullptr && (std::strstr(sSql, kDecimalFunction) != nullptr ||
                            std::strstr(sSql, kStoreFunction) != nullptr)) {
        const auto aTypes = decimalItemTypes(sSql);
        // Indexed by item, because a * before it makes the column number larger than the item's;
        // the bound covers a list shorter than that.
        if (uItem < aTypes.size() && aTypes[uItem]) {
            return parseDeclaredType(*aTypes[uItem]);
        }
    }
    if (sSql != nullptr) {
        // a function of SQLite's of one result type (SIGN, POWER, SQRT, ...)
        const auto aTypes = functionItemTypes(sSql);
        if (uItem < aTypes.size() && aTypes[uItem]) {
            return parseDeclaredType(*aTypes[uItem]);
        }
    }
    return argumentType(pStmt, nColumn, uItem, nDepth);
}

}  // namespace testdb
