/*
 * Turns SQLite's description of a table into typed columns, and reads names and other tokens from
 * statement text by position. The name reader works on an index that it moves only past a name it
 * accepted. StatementScanner builds on it with one position that its calls advance in turn, so a
 * caller can try alternatives one after another: a keyword, punctuation mark or name that does not
 * match costs at most the blanks before it.
 */
#include "testdb/Catalog.h"

#include <cctype>

#include "testdb/Dialect.h"

namespace testdb {

std::string quoteSqlName(std::string_view sName) {
    std::string s = "\"";
    for (char c : sName) {
        s += c;
        if (c == '"') {
            s += '"';
        }
    }
    return s + "\"";
}

std::optional<std::vector<CatalogColumn>> tableColumns(sqlite3* pDb, const std::string& sTable) {
    const std::string sSql = "PRAGMA table_info(" + quoteSqlName(sTable) + ")";
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(pDb, sSql.c_str(), -1, &pStmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pStmt);
        return std::nullopt;
    }
    std::vector<CatalogColumn> a;
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        CatalogColumn c;
        // SQLite owns these texts only until the next step or finalize, so they are copied into
        // the column within this pass.
        const auto* sName = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 1));
        const auto* sDecl = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 2));
        c.m_sName = sName ? sName : "";
        c.m_sDeclared = sDecl ? sDecl : "";
        auto type = parseDeclaredType(sDecl ? sDecl : "");
        // The fallback is dereferenced unchecked, so parseDeclaredType must go on accepting this
        // text.
        c.m_type = type ? *type : *parseDeclaredType("VARCHAR(64000)");
        // Field 3 is the NOT NULL flag and field 5 the column's place in the primary key, 0
        // outside it. Key columns count as not null even where SQLite itself leaves the flag
        // unset.
        c.m_bNotNull = sqlite3_column_int(pStmt, 3) != 0 || sqlite3_column_int(pStmt, 5) != 0;
        c.m_type.bNullable = !c.m_bNotNull;
        a.push_back(std::move(c));
    }
    sqlite3_finalize(pStmt);
    if (a.empty()) {
        return std::nullopt;
    }
    return a;
}

namespace {

// One name part: a double-quoted name (quotes doubled inside) or a word.
std::optional<std::string> readNamePart(std::string_view s, std::size_t& i) {
    if (i >= s.size()) {
        return std::nullopt;
    }
    if (s[i] == '"') {
        std::size_t j = i + 1;
        while (j < s.size()) {
            if (s[j] == '"') {
                if (j + 1 < s.size() && s[j + 1] == '"') {
                    j += 2;
                    continue;
                }
                // The slice keeps both outer quotes for unquoteName: for "ab" at i = 0, j is 3 and
                // the length 4.
                const std::string sName = unquoteName(s.substr(i, j + 1 - i));
                i = j + 1;
                return sName;
            }
            ++j;
        }
        return std::nullopt;
    }
    const std::size_t b = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                            s[i] == '$' || s[i] == '#')) {
        ++i;
    }
    if (i == b) {
        return std::nullopt;
    }
    return std::string(s.substr(b, i - b));
}

void skipBlanks(std::string_view s, std::size_t& i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
}

}  // namespace

std::optional<QualifiedName> readQualifiedName(std::string_view s, std::size_t* pUsed) {
    std::size_t i = 0;
    skipBlanks(s, i);
    auto first = readNamePart(s, i);
    if (!first) {
        return std::nullopt;
    }
    QualifiedName q{{}, *first};
    // Looks ahead on a copy, so that i stays right after the first name unless a dot and a second
    // name both follow. Thus "t (" uses 1 character, and "db . t" uses 6.
    std::size_t j = i;
    skipBlanks(s, j);
    if (j < s.size() && s[j] == '.') {
        ++j;
        skipBlanks(s, j);
        if (auto second = readNamePart(s, j)) {
            q = {*first, *second};
            i = j;
        }
    }
    if (pUsed != nullptr) {
        *pUsed = i;
    }
    return q;
}

void StatementScanner::blanks() {
    while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i]))) {
        ++m_i;
    }
}

bool StatementScanner::keyword(std::string_view sUpper) {
    blanks();
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (m_s.size() - m_i < sUpper.size()) {
        return false;
    }
    for (std::size_t k = 0; k < sUpper.size(); ++k) {
        if (std::toupper(static_cast<unsigned char>(m_s[m_i + k])) != sUpper[k]) {
            return false;
        }
    }
    const std::size_t e = m_i + sUpper.size();
    // Rejects a longer word that merely begins with the keyword, such as ENDING for END.
    if (e < m_s.size() && (std::isalnum(static_cast<unsigned char>(m_s[e])) || m_s[e] == '_')) {
        return false;
    }
    m_i = e;
    return true;
}

bool StatementScanner::punct(char c) {
    blanks();
    if (m_i < m_s.size() && m_s[m_i] == c) {
        ++m_i;
        return true;
    }
    return false;
}

std::optional<QualifiedName> StatementScanner::name() {
    std::size_t uUsed = 0;
    auto q = readQualifiedName(std::string_view(m_s).substr(m_i), &uUsed);
    if (q) {
        m_i += uUsed;
    }
    return q;
}

// Depth starts at 1 for the parenthesis the caller has already consumed. From "a(b)c) x" it
// returns "a(b)c" and stops before " x"; without a closing one, the whole text is used up.
std::optional<std::string> StatementScanner::parenthesised() {
    int nDepth = 1;
    const std::size_t b = m_i;
    while (m_i < m_s.size()) {
        const char c = m_s[m_i++];
        if (c == '(') {
            ++nDepth;
        } else if (c == ')' && --nDepth == 0) {
            return m_s.substr(b, m_i - 1 - b);
        }
    }
    return std::nullopt;
}

bool StatementScanner::atEnd() {
    blanks();
    while (m_i < m_s.size() && m_s[m_i] == ';') {
        ++m_i;
        blanks();
    }
    return m_i >= m_s.size();
}

}  // namespace testdb
