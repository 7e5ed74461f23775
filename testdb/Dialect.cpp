#include "testdb/Dialect.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <map>
#include <mutex>
#include <ranges>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "testdb/DecimalResultType.h"
#include "testdb/MomentArithmetic.h"
#include "testdb/StoredValue.h"
#include "testdb/Types.h"

namespace testdb {

namespace {

struct Token {
    enum class Kind { Word, QuotedName, String, Number, Punct, Space };
    Kind m_kind;
    std::string m_s;
};

bool isWordStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

// Reads a quoted run starting at s[i] (quote character q, doubled inside); returns its end.
std::size_t quotedEnd(const std::string& s, std::size_t i, char q) {
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (s[j] == q) {
            if (j + 1 < s.size() && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s.size();
}

// Whether s[i] is the point of a number written without its whole part (.5), not the dot of
// a qualified name (t.c) nor one after a number or a quoted name.
bool startsPointNumber(const std::string& s, std::size_t i) {
    if (s[i] != '.' || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        return false;
    }
    return i == 0 || (!isWordChar(s[i - 1]) && s[i - 1] != '"' && s[i - 1] != ')' &&
                      s[i - 1] != ']' && s[i - 1] != '.');
}

std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> a;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        std::size_t j = i + 1;
        Token::Kind k = Token::Kind::Punct;
        if (std::isspace(static_cast<unsigned char>(c))) {
            while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) {
                ++j;
            }
            k = Token::Kind::Space;
        } else if (c == '\'' || c == '"') {
            j = quotedEnd(s, i, c);
            k = c == '\'' ? Token::Kind::String : Token::Kind::QuotedName;
        } else if (isWordStart(c)) {
            while (j < s.size() && isWordChar(s[j])) {
                ++j;
            }
            k = Token::Kind::Word;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || startsPointNumber(s, i)) {
            while (j < s.size() &&
                   (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) {
                ++j;
            }
            k = Token::Kind::Number;
        } else if (c == '-' && j < s.size() && s[j] == '-') {
            const std::size_t e = s.find('\n', i);
            j = e == std::string::npos ? s.size() : e;
            k = Token::Kind::Space;
        }
        a.push_back({k, s.substr(i, j - i)});
        i = j;
    }
    return a;
}

bool isWord(const Token& t, std::string_view sUpper) {
    if (t.m_kind != Token::Kind::Word || t.m_s.size() != sUpper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < sUpper.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(t.m_s[i])) != sUpper[i]) {
            return false;
        }
    }
    return true;
}

bool isName(const Token& t) {
    return t.m_kind == Token::Kind::Word || t.m_kind == Token::Kind::QuotedName;
}

bool isPunct(const Token& t, char c) {
    return t.m_kind == Token::Kind::Punct && t.m_s.size() == 1 && t.m_s[0] == c;
}

// The index of the next token that is not blank, from i on; a.size() when none.
std::size_t nextSolid(const std::vector<Token>& a, std::size_t i) {
    while (i < a.size() && a[i].m_kind == Token::Kind::Space) {
        ++i;
    }
    return i;
}

// The index of the previous token before i that is not blank; npos when none.
std::size_t prevSolid(const std::vector<Token>& a, std::size_t i) {
    while (i > 0) {
        --i;
        if (a[i].m_kind != Token::Kind::Space) {
            return i;
        }
    }
    return std::string::npos;
}

void erase(std::vector<Token>& a, std::size_t uFrom, std::size_t uTo) {
    a.erase(a.begin() + static_cast<long>(uFrom), a.begin() + static_cast<long>(uTo));
}

// LOCKING [TABLE|ROW|DATABASE|VIEW] name FOR ACCESS|READ|WRITE|EXCLUSIVE [MODE] ahead of a
// statement: SQLite has its own locking, so the modifier goes.
void dropLockingModifier(std::vector<Token>& a) {
    const std::size_t b = nextSolid(a, 0);
    if (b >= a.size() || !isWord(a[b], "LOCKING")) {
        return;
    }
    for (std::size_t i = b + 1; i < a.size(); ++i) {
        if (isWord(a[i], "FOR")) {
            std::size_t k = nextSolid(a, i + 1);
            if (k >= a.size()) {
                return;
            }
            std::size_t uEnd = k + 1;
            const std::size_t m = nextSolid(a, uEnd);
            if (m < a.size() && isWord(a[m], "MODE")) {
                uEnd = m + 1;
            }
            erase(a, b, nextSolid(a, uEnd));
            return;
        }
    }
}

void rewriteTokens(std::vector<Token>& a, const DatabaseNamePredicate& isDatabase) {
    // SUBSTRING( x FROM a FOR b ): the keywords at the call's own depth become commas
    std::vector<int> aSubstringDepth;
    int nDepth = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        Token& t = a[i];
        if (isPunct(t, '(')) {
            ++nDepth;
            continue;
        }
        if (isPunct(t, ')')) {
            if (!aSubstringDepth.empty() && aSubstringDepth.back() == nDepth) {
                aSubstringDepth.pop_back();
            }
            --nDepth;
            continue;
        }
        const std::size_t n = nextSolid(a, i + 1);
        const bool bCall = n < a.size() && isPunct(a[n], '(');
        if (isWord(t, "SUBSTRING") && bCall) {
            t.m_s = "substr";
            aSubstringDepth.push_back(nDepth + 1);
        } else if ((isWord(t, "FROM") || isWord(t, "FOR")) && !aSubstringDepth.empty() &&
                   aSubstringDepth.back() == nDepth) {
            t = {Token::Kind::Punct, ","};
        } else if (isWord(t, "BYTES") && bCall) {
            t.m_s = "length";
        } else if (t.m_kind == Token::Kind::String && i + 1 < a.size() &&
                   (isWord(a[i + 1], "XB") || isWord(a[i + 1], "XBF"))) {
            t.m_s = "X" + t.m_s;
            erase(a, i + 1, i + 2);
        } else if (isWord(t, "AS") && n < a.size() &&
                   (isWord(a[n], "BYTE") || isWord(a[n], "VARBYTE"))) {
            // CAST(x AS BYTE(n)): a byte string
            std::size_t uEnd = n + 1;
            const std::size_t p = nextSolid(a, uEnd);
            if (p < a.size() && isPunct(a[p], '(')) {
                std::size_t q = p + 1;
                while (q < a.size() && !isPunct(a[q], ')')) {
                    ++q;
                }
                uEnd = std::min(q + 1, a.size());
            }
            a[n] = {Token::Kind::Word, "BLOB"};
            erase(a, n + 1, uEnd);
        } else if (isName(t) && n < a.size() && isPunct(a[n], '.')) {
            // database.table: the qualifier of a database goes
            const std::size_t m = nextSolid(a, n + 1);
            const std::size_t p = prevSolid(a, i);
            const bool bQualified = p != std::string::npos && isPunct(a[p], '.');
            if (m < a.size() && isName(a[m]) && !bQualified && isDatabase &&
                isDatabase(unquoteName(t.m_s))) {
                erase(a, i, m);
                --i;  // the table name, now at i, is looked at again
                continue;
            }
        }
    }
}

// DELETE table ALL: every row of the table.
void rewriteDeleteAll(std::vector<Token>& a) {
    const std::size_t b = nextSolid(a, 0);
    if (b >= a.size() || !isWord(a[b], "DELETE")) {
        return;
    }
    std::size_t e = a.size();
    while (e > 0 && (a[e - 1].m_kind == Token::Kind::Space || isPunct(a[e - 1], ';'))) {
        --e;
    }
    if (e == 0 || !isWord(a[e - 1], "ALL")) {
        return;
    }
    const std::size_t uFrom = e >= 2 && a[e - 2].m_kind == Token::Kind::Space ? e - 2 : e - 1;
    erase(a, uFrom, e);
    const std::size_t n = nextSolid(a, b + 1);
    if (n < a.size() && !isWord(a[n], "FROM")) {
        a.insert(a.begin() + static_cast<long>(n),
                 {{Token::Kind::Word, "FROM"}, {Token::Kind::Space, " "}});
    }
}

bool isAnyWord(const Token& t, std::initializer_list<std::string_view> aUpper) {
    return std::any_of(aUpper.begin(), aUpper.end(),
                       [&](std::string_view sUpper) { return isWord(t, sUpper); });
}

// Tokens a[m_uBegin, m_uEnd) written as m_s.
struct Replacement {
    std::size_t m_uBegin = 0;
    std::size_t m_uEnd = 0;
    std::string m_s;
};

// What the column definition a[b, e) gets: its type and its DEFAULT literal in place of theirs
// (in the order of the tokens), and what goes at its end. Empty unless it defines a column of
// a type whose values the stored-value rules decide.
struct ColumnRules {
    std::vector<Replacement> m_aReplacements;
    std::string m_sEnd;
};

// The type of the column definition a[b, e), unquoted, and the index of the token after it (a
// column constraint's first, or e); an empty type for a table constraint.
std::pair<std::string, std::size_t> columnType(const std::vector<Token>& a, std::size_t b,
                                               std::size_t e) {
    const std::size_t n = nextSolid(a, b);
    if (n >= e || !isName(a[n]) ||
        isAnyWord(a[n], {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"})) {
        return {};  // a table constraint
    }
    // the type: what comes before the first column constraint
    std::string sType;
    int nDepth = 0;
    std::size_t i = n + 1;
    for (; i < e; ++i) {
        if (nDepth == 0 &&
            isAnyWord(a[i], {"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK", "DEFAULT",
                             "COLLATE", "REFERENCES", "GENERATED", "AS"})) {
            break;
        }
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') ? -1 : 0;
        sType += a[i].m_s;
    }
    const std::size_t uFirst = sType.find_first_not_of(" \t\r\n");
    sType = uFirst == std::string::npos
                ? std::string()
                : sType.substr(uFirst, sType.find_last_not_of(" \t\r\n") + 1 - uFirst);
    return {unquoteName(sType), i};
}

// The value SQLite makes of a literal: a quoted string its text, a number without a point or
// an exponent an integer where it fits 64 bits, another number a double; nullopt for what is
// no such literal (an expression, a name, NULL).
std::optional<SqlValue> literalValue(const std::string& sLiteral) {
    if (sLiteral.size() >= 2 && sLiteral.front() == '\'' && sLiteral.back() == '\'') {
        std::string sText;
        for (std::size_t i = 1; i + 1 < sLiteral.size(); ++i) {
            sText += sLiteral[i];
            i += sLiteral[i] == '\'' ? 1 : 0;  // a quote doubled inside
        }
        return SqlValue(std::move(sText));
    }
    const std::size_t uDigits = sLiteral.find_first_not_of("+-");
    if (uDigits > 1 || uDigits == std::string::npos ||
        !(std::isdigit(static_cast<unsigned char>(sLiteral[uDigits])) ||
          sLiteral[uDigits] == '.') ||
        sLiteral.find_first_not_of("0123456789.eE+-", uDigits) != std::string::npos) {
        return std::nullopt;
    }
    if (sLiteral.find_first_of(".eE") == std::string::npos) {
        std::int64_t n = 0;
        const char* const pBegin = sLiteral.data() + (sLiteral.front() == '+' ? 1 : 0);
        const auto r = std::from_chars(pBegin, sLiteral.data() + sLiteral.size(), n);
        if (r.ec == std::errc() && r.ptr == sLiteral.data() + sLiteral.size()) {
            return SqlValue(n);
        }
    }
    char* pEnd = nullptr;
    const double d = std::strtod(sLiteral.c_str(), &pEnd);
    if (pEnd != sLiteral.c_str() + sLiteral.size()) {
        return std::nullopt;
    }
    return SqlValue(d);
}

// A value as an SQL literal.
std::string sqlLiteral(const SqlValue& v) {
    if (std::holds_alternative<SqlNull>(v)) {
        return "NULL";
    }
    if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) {
        return textOf(v);
    }
    const std::string s = textOf(v);
    if (std::holds_alternative<Bytes>(v)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out = "X'";
        for (const char c : s) {
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        }
        return out + "'";
    }
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? "''" : std::string(1, c);
    }
    return out + "'";
}

// The DEFAULT of the column definition a[i, e) (i: after its type), when it is a literal: its
// tokens, and the value the column keeps of it or the error an INSERT of it gets (a default is
// stored unchecked, where a string too long is refused in either mode); one the column cannot
// hold stays as written, for the column's CHECK to refuse when a row takes it.
struct DefaultLiteral {
    std::size_t m_uBegin = 0;
    std::size_t m_uEnd = 0;
    std::expected<SqlValue, ValueError> m_value;
};

std::optional<DefaultLiteral> defaultLiteral(const std::vector<Token>& a, std::size_t i,
                                             std::size_t e, const ColumnType& type) {
    int nDepth = 0;
    for (; i < e && !(nDepth == 0 && isWord(a[i], "DEFAULT")); ++i) {
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') ? -1 : 0;
    }
    if (i >= e) {
        return std::nullopt;
    }
    // the literal: the tokens up to a blank ("-1.5e+3" is several)
    const std::size_t b = nextSolid(a, i + 1);
    std::size_t j = b;
    std::string sLiteral;
    for (; j < e && a[j].m_kind != Token::Kind::Space; ++j) {
        sLiteral += a[j].m_s;
    }
    const auto value = literalValue(sLiteral);
    if (!value) {
        return std::nullopt;
    }
    return DefaultLiteral{b, j, storedValue(type, *value, LongStrings::Refuse)};
}

std::size_t closingParenthesis(const std::vector<Token>& a, std::size_t uOpen);
std::string textOf(const std::vector<Token>& a, std::size_t b, std::size_t e);

// The DEFAULT of the column definition a[i, e) (i: after its type) when it is an expression in
// parentheses: its tokens, the parentheses with them; nullopt for another.
std::optional<std::pair<std::size_t, std::size_t>> defaultExpression(const std::vector<Token>& a,
                                                                     std::size_t i, std::size_t e) {
    int nDepth = 0;
    for (; i < e && !(nDepth == 0 && isWord(a[i], "DEFAULT")); ++i) {
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') ? -1 : 0;
    }
    const std::size_t b = i < e ? nextSolid(a, i + 1) : e;
    if (b >= e || !isPunct(a[b], '(')) {
        return std::nullopt;
    }
    const std::size_t uClose = closingParenthesis(a, b);
    return uClose < e ? std::optional(std::pair(b, uClose + 1)) : std::nullopt;
}

// The type and the DEFAULT of the column definition a[b, e) of a type the rules decide.
std::optional<std::pair<ColumnType, std::optional<DefaultLiteral>>> ruledColumn(
    const std::vector<Token>& a, std::size_t b, std::size_t e) {
    const auto [sType, i] = columnType(a, b, e);
    const auto type = sType.empty() ? std::nullopt : parseDeclaredType(sType);
    if (!type || !hasStoreRules(type->uCode) || sType.find_first_of("'\"") != std::string::npos) {
        return std::nullopt;
    }
    return std::pair{*type, defaultLiteral(a, i, e, *type)};
}

ColumnRules columnRules(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    ColumnRules rules;
    const std::size_t n = nextSolid(a, b);
    const auto ruled = ruledColumn(a, b, e);
    if (!ruled) {
        return rules;
    }
    const auto [sType, i] = columnType(a, b, e);
    const ColumnType* const type = &ruled->first;
    const bool bNumber = type->uCode == 484 || type->uCode == 604;
    const bool bInterval = type->uCode >= 776 && type->uCode <= 824;
    const bool bDate = type->uCode == 752;
    if (bNumber || bInterval || bDate) {
        // SQLite gives a column the affinity its type's name reads as: a number's would make a
        // double of a decimal, and the "INT" of INTERVAL a number of "5.000000". Such a column
        // is declared with text affinity, an INTERVAL under another word, so that it keeps its
        // text; a number compares by value through its collation. A DATE's numeric affinity
        // would keep a date integer it is compared with a number, which no text equals: with
        // text affinity the integer meets the date through the column's collation.
        Replacement typeName{nextSolid(a, n + 1), i, {}};
        while (typeName.m_uEnd > typeName.m_uBegin &&
               a[typeName.m_uEnd - 1].m_kind == Token::Kind::Space) {
            --typeName.m_uEnd;
        }
        const std::string sDeclared =
            bInterval ? kIntervalColumnWord + sType.substr(sType.find_first_of(" \t\r\n")) : sType;
        typeName.m_s = "\"" + sDeclared + kExactNumberSuffix + "\"";
        rules.m_aReplacements.push_back(std::move(typeName));
        rules.m_sEnd = bNumber     ? std::string(" COLLATE ") + kNumberCollation
                       : bInterval ? std::string(" COLLATE ") + kIntervalCollation
                                   : std::string();
    }
    // dates, times and timestamps compare by the moments they stand for, strings as a database
    // compares them, padded with blanks ('ab' = 'ab   ')
    if (type->uCode >= 752 && type->uCode <= 772) {
        rules.m_sEnd += std::string(" COLLATE ") + kMomentCollation;
    } else if (type->uCode == 448 || type->uCode == 452 || type->uCode == 456) {
        rules.m_sEnd += " COLLATE RTRIM";
    }
    // a DEFAULT literal is kept as the column keeps the value (1.005 in a DECIMAL(10,2) as 1.01),
    // an expression passes through the store a row's value takes
    if (const auto& def = ruled->second; def && def->m_value) {
        rules.m_aReplacements.push_back({def->m_uBegin, def->m_uEnd, sqlLiteral(*def->m_value)});
    } else if (const auto expression = defaultExpression(a, i, e)) {
        rules.m_aReplacements.push_back({expression->first, expression->second,
                                         "(" + std::string(kStoreFunction) + "(" +
                                             textOf(a, expression->first, expression->second) +
                                             ", '" + sType + "'))"});
    }
    rules.m_sEnd +=
        std::string(" CHECK (") + kColumnFitsFunction + "(" + a[n].m_s + ", '" + sType + "'))";
    return rules;
}

// The index of the parenthesis that closes the one at a[uOpen]; a.size() when none does.
std::size_t closingParenthesis(const std::vector<Token>& a, std::size_t uOpen) {
    int nDepth = 0;
    for (std::size_t i = uOpen; i < a.size(); ++i) {
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') ? -1 : 0;
        if (nDepth == 0) {
            return i;
        }
    }
    return a.size();
}

std::size_t pastWindow(const std::vector<Token>& a, std::size_t e);
std::size_t beforeWindow(const std::vector<Token>& a, std::size_t e);
std::size_t pastGroup(const std::vector<Token>& a, std::size_t b);

// The end of the right operand of a division or modulo that begins at a[b] (its first token
// that is not blank): unary signs, a primary (a literal, a marker, a name or a.b.c, a call, a
// parenthesized expression, CASE ... END) with its COLLATE, and whatever || joins to it, which
// binds closer than / and %; npos for a form it does not know.
std::size_t divisorEnd(const std::vector<Token>& a, std::size_t b) {
    std::size_t j = b;
    while (true) {
        while (j < a.size() && (isPunct(a[j], '-') || isPunct(a[j], '+') || isPunct(a[j], '~'))) {
            j = nextSolid(a, j + 1);
        }
        if (j >= a.size()) {
            return std::string::npos;
        }
        const Token& t = a[j];
        if (isPunct(t, '(')) {
            // a divisor inside it already guarded opens with its call
            j = pastGroup(a, j);
        } else if (isWord(t, "CASE")) {
            int nDepth = 0;
            for (; j < a.size(); ++j) {
                nDepth += isWord(a[j], "CASE") ? 1 : isWord(a[j], "END") ? -1 : 0;
                if (nDepth == 0) {
                    break;
                }
            }
            ++j;
        } else if (isName(t)) {
            ++j;
            // a qualified name, a call, a blob constant X'..'
            for (std::size_t k = nextSolid(a, j);
                 k + 1 < a.size() && isPunct(a[k], '.') && isName(a[nextSolid(a, k + 1)]);
                 k = nextSolid(a, j)) {
                j = nextSolid(a, k + 1) + 1;
            }
            if (const std::size_t k = nextSolid(a, j); k < a.size() && isPunct(a[k], '(')) {
                j = pastGroup(a, k);
                j = j > a.size() ? j : pastWindow(a, j);
            } else if (j < a.size() && a[j].m_kind == Token::Kind::String) {
                ++j;
            }
        } else if (t.m_kind == Token::Kind::Number || t.m_kind == Token::Kind::String) {
            ++j;
        } else if (isPunct(t, '?')) {
            j += j + 1 < a.size() && a[j + 1].m_kind == Token::Kind::Number ? 2 : 1;
        } else if ((isPunct(t, ':') || isPunct(t, '@') || isPunct(t, '$') || isPunct(t, '.')) &&
                   j + 1 < a.size() &&
                   (a[j + 1].m_kind == Token::Kind::Word ||
                    a[j + 1].m_kind == Token::Kind::Number)) {
            j += 2;
        } else {
            return std::string::npos;
        }
        if (j > a.size()) {
            return std::string::npos;
        }
        if (const std::size_t k = nextSolid(a, j); k < a.size() && isWord(a[k], "COLLATE")) {
            j = nextSolid(a, k + 1) + 1;
        }
        const std::size_t k = nextSolid(a, j);
        if (k + 1 < a.size() && isPunct(a[k], '|') && isPunct(a[k + 1], '|')) {
            j = nextSolid(a, k + 2);
            continue;
        }
        return std::min(j, a.size());
    }
}

// Every divisor of a division or modulo passed through quendral_divisor(x), which refuses a
// zero (SQLite's quotient of it is NULL), from the last one back, so that a divisor holding a
// division is rewritten first.
void guardDivisors(std::vector<Token>& a) {
    for (std::size_t i = a.size(); i-- > 0;) {
        if (!isPunct(a[i], '/') && !isPunct(a[i], '%')) {
            continue;
        }
        const std::size_t b = nextSolid(a, i + 1);
        const std::size_t e = b < a.size() ? divisorEnd(a, b) : std::string::npos;
        if (e == std::string::npos || e <= b) {
            continue;
        }
        a.insert(a.begin() + static_cast<long>(e), Token{Token::Kind::Punct, ")"});
        a.insert(a.begin() + static_cast<long>(b),
                 Token{Token::Kind::Word, std::string(kDivisorFunction) + "("});
    }
}

// Whether a numeric literal holds more significant digits than a double keeps (15): SQLite
// would read it as a double (past 64 bits, or with a point or an exponent) and lose some.
bool isLongLiteral(std::string_view s) {
    if (s.find_first_not_of("0123456789.eE") != std::string_view::npos) {
        return false;
    }
    const std::string_view sMantissa = s.substr(0, s.find_first_of("eE"));
    std::string sDigits;
    for (const char c : sMantissa) {
        if (c != '.') {
            sDigits += c;
        }
    }
    const std::size_t uFirst = sDigits.find_first_not_of('0');
    const std::size_t uLast = sDigits.find_last_not_of('0');
    if (uFirst == std::string::npos || uLast - uFirst + 1 <= 15) {
        return false;
    }
    // a whole number of 64 bits is an integer to SQLite, exact as it is
    const std::string_view sWhole = std::string_view(sDigits).substr(uFirst);
    return sMantissa.size() != s.size() || sMantissa.find('.') != std::string_view::npos ||
           sWhole.size() > 19 || (sWhole.size() == 19 && sWhole > "9223372036854775807");
}

bool isComparison(const Token& t) {
    return isPunct(t, '=') || isPunct(t, '<') || isPunct(t, '>') || isPunct(t, '!');
}

// Whether a punctuation token binds an operand tighter than a comparison does.
bool isOperator(const Token& t) {
    return t.m_kind == Token::Kind::Punct && t.m_s.size() == 1 &&
           std::string_view("+-*/%|&~.").find(t.m_s[0]) != std::string_view::npos;
}

bool isColumnName(const Token& t) {
    return isName(t) && !isAnyWord(t, {"END", "NULL", "TRUE", "FALSE", "ELSE", "THEN"});
}

// Whether the operand that ends just before token i is a column name alone (a.b too).
bool columnEndsBefore(const std::vector<Token>& a, std::size_t i) {
    std::size_t j = prevSolid(a, i);
    if (j == std::string::npos || !isColumnName(a[j])) {
        return false;
    }
    for (std::size_t k = prevSolid(a, j); k != std::string::npos && isPunct(a[k], '.');
         k = prevSolid(a, j)) {
        j = prevSolid(a, k);
        if (j == std::string::npos || !isName(a[j])) {
            return false;
        }
    }
    const std::size_t k = prevSolid(a, j);
    return k == std::string::npos || !isOperator(a[k]);
}

// Whether the operand that begins at token i is a column name alone.
bool columnBeginsAt(const std::vector<Token>& a, std::size_t i) {
    if (i >= a.size() || !isColumnName(a[i])) {
        return false;
    }
    std::size_t k = nextSolid(a, i + 1);
    while (k + 1 < a.size() && isPunct(a[k], '.') && isName(a[nextSolid(a, k + 1)])) {
        k = nextSolid(a, nextSolid(a, k + 1) + 1);
    }
    return k >= a.size() || (!isOperator(a[k]) && !isPunct(a[k], '('));
}

// A numeric literal of more digits than a double keeps, compared with a column, becomes the
// text of its digits: a DECIMAL or NUMBER column compares it by value with every digit, a
// column of another type reads it as it read the number.
void keepLongLiteralsExact(std::vector<Token>& a) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].m_kind != Token::Kind::Number || !isLongLiteral(a[i].m_s)) {
            continue;
        }
        std::size_t uBegin = i;
        std::size_t p = prevSolid(a, i);
        std::string sSign;
        if (p != std::string::npos && (isPunct(a[p], '-') || isPunct(a[p], '+'))) {
            sSign = a[p].m_s == "-" ? "-" : "";
            uBegin = p;
            p = prevSolid(a, p);
        }
        bool bColumn = false;
        if (p != std::string::npos && isComparison(a[p])) {
            std::size_t o = p;
            while (o != std::string::npos && isComparison(a[o])) {
                p = o;
                o = prevSolid(a, o);
            }
            bColumn = columnEndsBefore(a, p);
        }
        const std::size_t n = nextSolid(a, i + 1);
        if (!bColumn && sSign.empty() && n < a.size() && isComparison(a[n])) {
            std::size_t o = n;
            while (o < a.size() && isComparison(a[o])) {
                o = nextSolid(a, o + 1);
            }
            const std::size_t q = prevSolid(a, i);
            bColumn = (q == std::string::npos || !isOperator(a[q])) && columnBeginsAt(a, o);
        }
        if (bColumn) {
            a[i] = Token{Token::Kind::String, "'" + sSign + a[i].m_s + "'"};
            erase(a, uBegin, i);
            i = uBegin;
        }
    }
}

bool opensParenthesis(const Token& t) {
    return isPunct(t, '(') || (t.m_kind == Token::Kind::Word && t.m_s.ends_with('('));
}

// Words that begin or join clauses, never an operand of arithmetic.
bool isClauseWord(const Token& t) {
    return isAnyWord(t, {"SELECT",       "DISTINCT",     "ALL",
                         "WHERE",        "AND",          "OR",
                         "NOT",          "ON",           "BY",
                         "THEN",         "ELSE",         "WHEN",
                         "IS",           "IN",           "LIKE",
                         "BETWEEN",      "AS",           "SET",
                         "VALUES",       "HAVING",       "FROM",
                         "CASE",         "END",          "NULL",
                         "EXISTS",       "RETURNING",    "LIMIT",
                         "OFFSET",       "UNION",        "EXCEPT",
                         "INTERSECT",    "JOIN",         "USING",
                         "DATE",         "TIME",         "TIMESTAMP",
                         "INTERVAL",     "CAST",         "ESCAPE",
                         "GLOB",         "MATCH",        "REGEXP",
                         "COLLATE",      "DEFAULT",      "CHECK",
                         "PERIOD",       "TRUE",         "FALSE",
                         "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"});
}

bool isPlainNumber(const Token& t) {
    return t.m_kind == Token::Kind::Number &&
           t.m_s.find_first_not_of("0123456789.") == std::string::npos;
}

// The CASE whose END is a[e] (searching back), or the END of the CASE at a[b] (searching on);
// npos when none closes it.
std::size_t caseBegin(const std::vector<Token>& a, std::size_t e) {
    for (std::size_t i = e + 1, nDepth = 0; i-- > 0;) {
        nDepth += isWord(a[i], "END") ? 1 : isWord(a[i], "CASE") ? -1 : 0;
        if (nDepth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

std::size_t caseEnd(const std::vector<Token>& a, std::size_t b) {
    for (std::size_t i = b, nDepth = 0; i < a.size(); ++i) {
        nDepth += isWord(a[i], "CASE") ? 1 : isWord(a[i], "END") ? -1 : 0;
        if (nDepth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// The first token of an operand of arithmetic that ends at a[e] (a column, a.b, a number
// without exponent, a marker, a call of a function, an expression in parentheses, CASE ...
// END, which binds as one operand); npos for another form.
std::size_t operandBegin(const std::vector<Token>& a, std::size_t e) {
    if (e == std::string::npos || opensParenthesis(a[e])) {
        return std::string::npos;  // a sign after an opening parenthesis is no operator
    }
    e = beforeWindow(a, e);
    if (isWord(a[e], "END")) {
        return caseBegin(a, e);
    }
    if (isPlainNumber(a[e]) || isPunct(a[e], '?') || isWord(a[e], "NULL")) {
        return e;
    }
    if (a[e].m_kind == Token::Kind::String) {
        // a string, a byte string X'..' with its prefix
        return e > 0 && a[e - 1].m_kind == Token::Kind::Word ? e - 1 : e;
    }
    if (isPunct(a[e], ')')) {
        int nDepth = 0;
        for (std::size_t i = e + 1; i-- > 0;) {
            nDepth += isPunct(a[i], ')') ? 1 : opensParenthesis(a[i]) ? -1 : 0;
            if (nDepth == 0) {
                if (a[i].m_kind == Token::Kind::Word && a[i].m_s.ends_with('(')) {
                    return i;
                }
                // a call (a CAST too), or an expression in parentheses
                const std::size_t n = prevSolid(a, i);
                return n != std::string::npos && isName(a[n]) &&
                               (!isClauseWord(a[n]) || isWord(a[n], "CAST"))
                           ? n
                           : i;
            }
        }
        return std::string::npos;
    }
    if (!isName(a[e]) || isClauseWord(a[e])) {
        return std::string::npos;
    }
    std::size_t b = e;
    for (std::size_t k = prevSolid(a, b); k != std::string::npos && isPunct(a[k], '.');
         k = prevSolid(a, b)) {
        b = prevSolid(a, k);
        if (b == std::string::npos || !isName(a[b])) {
            return std::string::npos;
        }
    }
    return b;
}

// One past the parenthesis that closes the one a[b] opens (a call the engine's rewriting
// made counts as one); npos when none does.
std::size_t pastGroup(const std::vector<Token>& a, std::size_t b) {
    int nDepth = 0;
    for (std::size_t i = b; i < a.size(); ++i) {
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') ? -1 : 0;
        if (nDepth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

// One past the window of a call that ends before a[e] (its FILTER (WHERE ...), its OVER (...) or
// OVER name), which belongs to the call's operand; e where none follows.
std::size_t pastWindow(const std::vector<Token>& a, std::size_t e) {
    std::size_t uEnd = e;
    std::size_t k = nextSolid(a, uEnd);
    if (k < a.size() && isWord(a[k], "FILTER")) {
        const std::size_t o = nextSolid(a, k + 1);
        const std::size_t f =
            o < a.size() && isPunct(a[o], '(') ? pastGroup(a, o) : std::string::npos;
        if (f == std::string::npos) {
            return e;
        }
        uEnd = f;
        k = nextSolid(a, uEnd);
    }
    if (k < a.size() && isWord(a[k], "OVER")) {
        const std::size_t o = nextSolid(a, k + 1);
        if (o < a.size() && isPunct(a[o], '(')) {
            const std::size_t f = pastGroup(a, o);
            return f == std::string::npos ? e : f;
        }
        if (o < a.size() && isName(a[o]) && !isClauseWord(a[o])) {
            return o + 1;
        }
    }
    return uEnd;
}

// The last token of the call whose window ends at a[e] (the ) of SUM(d) in SUM(d) OVER (...),
// OVER w or FILTER (...) OVER ...); e where a[e] ends no window.
std::size_t beforeWindow(const std::vector<Token>& a, std::size_t e) {
    std::size_t uLast = e;
    for (bool bOver = true;; bOver = false) {
        std::size_t w = prevSolid(a, uLast);  // OVER name
        if (isPunct(a[uLast], ')')) {
            int nDepth = 0;
            for (std::size_t i = uLast + 1; i-- > 0;) {
                nDepth += isPunct(a[i], ')') ? 1 : opensParenthesis(a[i]) ? -1 : 0;
                if (nDepth == 0) {
                    w = isPunct(a[i], '(') ? prevSolid(a, i) : std::string::npos;
                    break;
                }
            }
        } else if (!bOver || !isName(a[uLast])) {
            return uLast;
        }
        const bool bWindow =
            w != std::string::npos && (isWord(a[w], "FILTER") || (bOver && isWord(a[w], "OVER")));
        const std::size_t p = bWindow ? prevSolid(a, w) : std::string::npos;
        if (p == std::string::npos || !isPunct(a[p], ')')) {
            return uLast;
        }
        uLast = p;
    }
}

// The end (one past) of an operand of arithmetic that begins at a[b] (CASE ... END too); npos
// for another form.
std::size_t operandEnd(const std::vector<Token>& a, std::size_t b) {
    if (b >= a.size()) {
        return std::string::npos;
    }
    if (isPlainNumber(a[b]) || isPunct(a[b], '?') || isWord(a[b], "NULL") ||
        a[b].m_kind == Token::Kind::String) {
        return b + 1;
    }
    if (opensParenthesis(a[b])) {
        return pastGroup(a, b);
    }
    if (isWord(a[b], "CASE")) {
        const std::size_t e = caseEnd(a, b);
        return e == std::string::npos ? e : e + 1;
    }
    if (const std::size_t k = nextSolid(a, b + 1);
        isWord(a[b], "CAST") && k < a.size() && isPunct(a[k], '(')) {
        return pastGroup(a, k);
    }
    if (!isName(a[b]) || isClauseWord(a[b])) {
        return std::string::npos;
    }
    if (b + 1 < a.size() && a[b + 1].m_kind == Token::Kind::String) {
        return b + 2;  // a byte string X'..'
    }
    std::size_t e = b + 1;
    for (std::size_t k = nextSolid(a, e);
         k + 1 < a.size() && isPunct(a[k], '.') && isName(a[nextSolid(a, k + 1)]);
         k = nextSolid(a, e)) {
        e = nextSolid(a, k + 1) + 1;
    }
    if (const std::size_t k = nextSolid(a, e); k < a.size() && isPunct(a[k], '(')) {
        const std::size_t f = pastGroup(a, k);
        return f == std::string::npos ? f : pastWindow(a, f);
    }
    return e;
}

// Whether a token next to an operand of + or - (bAdditive) or of * takes that operand first:
// an operator that binds closer (or, before it, one of the same rank, which came first).
bool takesOperand(const Token& t, bool bAdditive, bool bBefore) {
    if (t.m_kind != Token::Kind::Punct || t.m_s.size() != 1) {
        return isWord(t, "COLLATE");
    }
    const std::string_view sTakes =
        bBefore ? (bAdditive ? "+-*/%|~." : "*/%|~.") : (bAdditive ? "*/%|~." : "|~.");
    return sTakes.find(t.m_s[0]) != std::string_view::npos;
}

// Whether a - after a[p] (npos: none) is a sign: nothing before it that ends an operand.
bool signFollows(const std::vector<Token>& a, std::size_t p) {
    if (p == std::string::npos) {
        return true;
    }
    const Token& t = a[p];
    if (t.m_kind == Token::Kind::Punct) {
        return !isPunct(t, ')') && !isPunct(t, '?');
    }
    if (t.m_kind == Token::Kind::Word && t.m_s.ends_with('(')) {
        return true;
    }
    return isClauseWord(t) && !isAnyWord(t, {"END", "NULL", "TRUE", "FALSE", "CURRENT_DATE",
                                             "CURRENT_TIME", "CURRENT_TIMESTAMP"});
}

bool isArithmetic(const Token& t) {
    return t.m_kind == Token::Kind::Punct && t.m_s.size() == 1 &&
           std::string_view("+-*/%").find(t.m_s[0]) != std::string_view::npos;
}

// Whether the signed number -a[b] is an operand of arithmetic (or a divisor), which computes
// with it exactly; elsewhere it stays the literal it makes (a DEFAULT, an item of a list).
bool signedOperand(const std::vector<Token>& a, std::size_t p, std::size_t b) {
    const std::size_t n = nextSolid(a, b + 1);
    return (p != std::string::npos &&
            (isArithmetic(a[p]) || a[p].m_s == std::string(kDivisorFunction) + "(")) ||
           (n < a.size() && isArithmetic(a[n]));
}

// -x, where x is a column, a marker, a call or an expression in parentheses (or a number that
// arithmetic takes), becomes a call of the engine's exact negation, which flips a decimal's
// sign without making a double of it; a sign binds closer than any operator, so the call takes
// its operand alone. From the right, so that - -x negates the negation.
void exactNegation(std::vector<Token>& a) {
    for (std::size_t i = a.size(); i-- > 0;) {
        const std::size_t p = prevSolid(a, i);
        if (!isPunct(a[i], '-') || !signFollows(a, p)) {
            continue;
        }
        const std::size_t b = nextSolid(a, i + 1);
        const bool bNumber = b < a.size() && isPlainNumber(a[b]);
        const std::size_t e =
            !bNumber || signedOperand(a, p, b) ? operandEnd(a, b) : std::string::npos;
        if (e == std::string::npos) {
            continue;
        }
        if (bNumber && (a[b].m_s.find('.') != std::string::npos || isLongLiteral(a[b].m_s))) {
            a[b] = Token{Token::Kind::String, "'" + a[b].m_s + "'"};  // exact: its digits
        }
        a.insert(a.begin() + static_cast<long>(e), Token{Token::Kind::Punct, ")"});
        a[i] = Token{Token::Kind::Word, std::string(kNegateFunction) + "("};
    }
}

std::vector<std::pair<std::size_t, std::size_t>> callArguments(const std::vector<Token>& a,
                                                               std::size_t uOpen,
                                                               std::size_t uClose);

// MOD(x, y) as the engine's remainder takes it: its divisor passed through the check for zero,
// and a literal with a point, or past 64 bits, as the text of its digits, exact as in x % y.
void exactRemainder(std::vector<Token>& a, std::size_t uOpen, std::size_t uClose) {
    const auto aArgs = callArguments(a, uOpen, uClose);
    for (const auto& [b, e] : aArgs) {
        const std::size_t f = nextSolid(a, b);
        if (f < e && nextSolid(a, f + 1) >= e && isPlainNumber(a[f]) &&
            (a[f].m_s.find('.') != std::string::npos || isLongLiteral(a[f].m_s))) {
            a[f] = Token{Token::Kind::String, "'" + a[f].m_s + "'"};
        }
    }
    a.insert(a.begin() + static_cast<long>(uClose), Token{Token::Kind::Punct, ")"});
    a.insert(a.begin() + static_cast<long>(aArgs[1].first),
             Token{Token::Kind::Word, std::string(kDivisorFunction) + "("});
}

// ABS, ROUND, CEIL, CEILING, FLOOR, TRUNC and MOD called with the arguments SQLite takes (TRUNC
// also with its places, which SQLite's lacks) become the engine's functions of them, exact of a
// decimal (SQLite's own compute in doubles); a call of other arguments stays as it is, for SQLite
// to refuse.
void exactFunctions(std::vector<Token>& a) {
    struct Function {
        std::string_view m_sUpper;
        const char* m_sExact;
        std::size_t m_uMinArgs;
        std::size_t m_uMaxArgs;
    };
    static constexpr std::array<Function, 7> s_aFunctions{{{"ABS", kAbsFunction, 1, 1},
                                                           {"ROUND", kRoundFunction, 1, 2},
                                                           {"CEIL", kCeilingFunction, 1, 1},
                                                           {"CEILING", kCeilingFunction, 1, 1},
                                                           {"FLOOR", kFloorFunction, 1, 1},
                                                           {"TRUNC", kTruncFunction, 1, 2},
                                                           {"MOD", kModFunction, 2, 2}}};
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t uOpen = nextSolid(a, i + 1);
        const std::size_t p = prevSolid(a, i);
        // not a table of that name (CREATE TABLE round (...), INSERT INTO abs (x) ...)
        if (a[i].m_kind != Token::Kind::Word || uOpen >= a.size() || !isPunct(a[uOpen], '(') ||
            (p != std::string::npos &&
             (isPunct(a[p], '.') || isAnyWord(a[p], {"TABLE", "INTO", "REFERENCES", "ON", "VIEW",
                                                     "INDEX", "EXISTS", "WITH", "TRIGGER"})))) {
            continue;
        }
        const auto it = std::ranges::find_if(
            s_aFunctions, [&](const Function& f) { return isWord(a[i], f.m_sUpper); });
        const std::size_t uClose = closingParenthesis(a, uOpen);
        if (it == s_aFunctions.end() || uClose >= a.size()) {
            continue;
        }
        std::size_t uArgs = nextSolid(a, uOpen + 1) < uClose ? 1 : 0;
        for (std::size_t k = uOpen + 1, nDepth = 0; k < uClose; ++k) {
            uArgs += nDepth == 0 && isPunct(a[k], ',') ? 1 : 0;
            nDepth += isPunct(a[k], '(') ? 1 : isPunct(a[k], ')') ? -1 : 0;
        }
        if (uArgs >= it->m_uMinArgs && uArgs <= it->m_uMaxArgs) {
            a[i].m_s = it->m_sExact;
            if (it->m_sExact == kModFunction) {
                exactRemainder(a, uOpen, uClose);
            }
        }
    }
}

// x + y, x - y, x * y, x / y and x % y, where x and y are columns, numbers, markers or calls,
// become calls of the engine's exact arithmetic (which computes with decimals exactly and else as
// SQLite does), products first, each from the left; a form it does not know stays SQLite's.
void exactArithmetic(std::vector<Token>& a) {
    exactNegation(a);
    for (const bool bAdditive : {false, true}) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            const bool bOperator =
                bAdditive ? isPunct(a[i], '+') || isPunct(a[i], '-')
                          : isPunct(a[i], '*') || isPunct(a[i], '/') || isPunct(a[i], '%');
            if (!bOperator) {
                continue;
            }
            const std::size_t b = operandBegin(a, prevSolid(a, i));
            const std::size_t r = nextSolid(a, i + 1);
            const std::size_t e = operandEnd(a, r);
            if (b == std::string::npos || e == std::string::npos) {
                continue;
            }
            const std::size_t p = prevSolid(a, b);
            const std::size_t n = nextSolid(a, e);
            if ((p != std::string::npos && takesOperand(a[p], bAdditive, true)) ||
                (n < a.size() && takesOperand(a[n], bAdditive, false))) {
                continue;
            }
            const char* sFunction = isPunct(a[i], '+')   ? kAddFunction
                                    : isPunct(a[i], '-') ? kSubtractFunction
                                    : isPunct(a[i], '*') ? kMultiplyFunction
                                    : isPunct(a[i], '/') ? kDivideFunction
                                                         : kModuloFunction;
            // a literal with a point, or past 64 bits, is exact too: the text of its digits
            // (also a divisor's, which the check for zero holds)
            const bool bDivisor = a[r].m_s == std::string(kDivisorFunction) + "(";
            const std::size_t uDivisor = bDivisor ? nextSolid(a, r + 1) : r;
            for (const std::size_t k : {b, r, uDivisor}) {
                if (isPlainNumber(a[k]) &&
                    (a[k].m_s.find('.') != std::string::npos || isLongLiteral(a[k].m_s))) {
                    a[k] = Token{Token::Kind::String, "'" + a[k].m_s + "'"};
                }
            }
            std::vector<Token> aCall;
            aCall.push_back(Token{Token::Kind::Word, std::string(sFunction) + "("});
            aCall.insert(aCall.end(), a.begin() + static_cast<long>(b),
                         a.begin() + static_cast<long>(i));
            aCall.push_back(Token{Token::Kind::Punct, ","});
            aCall.insert(aCall.end(), a.begin() + static_cast<long>(i) + 1,
                         a.begin() + static_cast<long>(e));
            aCall.push_back(Token{Token::Kind::Punct, ")"});
            erase(a, b, e);
            a.insert(a.begin() + static_cast<long>(b), aCall.begin(), aCall.end());
            i = b;
        }
    }
}

// The column definitions of CREATE TABLE name (definitions) or ALTER TABLE name ADD
// [COLUMN] definition, as [begin, end) token ranges.
std::vector<std::pair<std::size_t, std::size_t>> columnDefinitions(const std::vector<Token>& a) {
    std::vector<std::pair<std::size_t, std::size_t>> aDefs;
    const std::size_t b = nextSolid(a, 0);
    if (b < a.size() && isWord(a[b], "ALTER")) {
        std::size_t i = b + 1;
        while (i < a.size() && !isWord(a[i], "ADD")) {
            ++i;
        }
        if (i == a.size()) {
            return aDefs;
        }
        i = nextSolid(a, i + 1);
        if (i < a.size() && isWord(a[i], "COLUMN")) {
            ++i;
        }
        std::size_t e = a.size();
        while (e > i && (a[e - 1].m_kind == Token::Kind::Space || isPunct(a[e - 1], ';'))) {
            --e;
        }
        if (i < e) {
            aDefs.emplace_back(i, e);
        }
        return aDefs;
    }
    if (b >= a.size() || !isWord(a[b], "CREATE")) {
        return aDefs;
    }
    // CREATE [TEMP] TABLE [IF NOT EXISTS] name ( ...: no AS SELECT, no other object
    std::size_t i = nextSolid(a, b + 1);
    while (i < a.size() && isAnyWord(a[i], {"TEMP", "TEMPORARY"})) {
        i = nextSolid(a, i + 1);
    }
    if (i >= a.size() || !isWord(a[i], "TABLE")) {
        return aDefs;
    }
    i = nextSolid(a, i + 1);
    while (i < a.size() && !isPunct(a[i], '(') && (isName(a[i]) || isPunct(a[i], '.')) &&
           !isWord(a[i], "AS")) {
        i = nextSolid(a, i + 1);
    }
    if (i >= a.size() || !isPunct(a[i], '(')) {
        return aDefs;
    }
    const std::size_t uClose = closingParenthesis(a, i);
    int nDepth = 0;
    std::size_t uFrom = i + 1;
    for (std::size_t k = i + 1; k < uClose; ++k) {
        nDepth += isPunct(a[k], '(') ? 1 : isPunct(a[k], ')') ? -1 : 0;
        if (nDepth == 0 && isPunct(a[k], ',')) {
            aDefs.emplace_back(uFrom, k);
            uFrom = k + 1;
        }
    }
    if (uClose < a.size()) {
        aDefs.emplace_back(uFrom, uClose);
    }
    return aDefs;
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return u;
}

std::mutex g_mutexDatabaseNames;
std::set<std::string> g_setDatabaseNames = {"DBC"};

}  // namespace

std::string unquoteName(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') {
        return std::string(s);
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        out += s[i];
        if (s[i] == '"' && i + 2 < s.size() && s[i + 1] == '"') {
            ++i;
        }
    }
    return out;
}

void rememberDatabaseName(std::string_view sName) {
    const std::lock_guard lock(g_mutexDatabaseNames);
    g_setDatabaseNames.insert(upper(sName));
}

bool isRememberedDatabaseName(std::string_view sName) {
    const std::lock_guard lock(g_mutexDatabaseNames);
    return g_setDatabaseNames.contains(upper(sName));
}

namespace {

// The items of the result list of the SELECT at a[uSelect] (which ends before a[uEnd]), at the
// commas outside parentheses, as [begin, end) token ranges.
std::vector<std::pair<std::size_t, std::size_t>> resultItems(const std::vector<Token>& a,
                                                             std::size_t uSelect,
                                                             std::size_t uEnd) {
    std::size_t i = nextSolid(a, uSelect + 1);
    if (i < uEnd && (isWord(a[i], "DISTINCT") || isWord(a[i], "ALL"))) {
        ++i;
    }
    std::vector<std::pair<std::size_t, std::size_t>> aItems;
    std::size_t uItem = i;
    for (int nDepth = 0; i <= uEnd; ++i) {
        const bool bEnd =
            i == uEnd || (nDepth == 0 && isPunct(a[i], ')')) || isPunct(a[i], ';') ||
            (nDepth == 0 && isAnyWord(a[i], {"FROM", "WHERE", "GROUP", "HAVING", "WINDOW", "ORDER",
                                             "LIMIT", "UNION", "INTERSECT", "EXCEPT"}));
        if (bEnd || (nDepth == 0 && isPunct(a[i], ','))) {
            aItems.emplace_back(uItem, i);
            uItem = i + 1;
            if (bEnd) {
                break;
            }
            continue;
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') ? -1 : 0;
    }
    return aItems;
}

// An item of a result list: its expression [b, e) and the alias that names it, if any.
struct ResultItem {
    std::size_t m_uBegin;
    std::size_t m_uEnd;
    bool m_bAlias;
};

ResultItem resultItem(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    const std::size_t f = nextSolid(a, b);
    const std::size_t l = prevSolid(a, e);
    if (f >= e || l == std::string::npos || l < f) {
        return {f, f, false};
    }
    const std::size_t p = prevSolid(a, l);
    if (p != std::string::npos && p > f && isName(a[l]) && isWord(a[p], "AS")) {
        return {f, prevSolid(a, p) + 1, true};
    }
    const bool bNamed =
        p != std::string::npos && p >= f && isColumnName(a[l]) &&
        ((isName(a[p]) && !isClauseWord(a[p]) && !isWord(a[p], "COLLATE")) || isPunct(a[p], ')') ||
         a[p].m_kind == Token::Kind::Number || a[p].m_kind == Token::Kind::String);
    return bNamed ? ResultItem{f, p + 1, true} : ResultItem{f, l + 1, false};
}

// Whether the expression [b, e) is a column alone (a.b too), which SQLite titles by its name; not
// CASE ... END, nor a call over a named window (SUM(d) OVER x).
bool isColumnItem(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    const std::size_t l = prevSolid(a, e);
    return l != std::string::npos && l >= b && isColumnName(a[l]) && operandBegin(a, l) == b &&
           std::none_of(a.begin() + static_cast<long>(b), a.begin() + static_cast<long>(l),
                        [](const Token& t) { return isPunct(t, '('); });
}

// The name SQLite gives the result column of an expression [b, e): a column's name, else the
// expression's text.
std::string columnNameOf(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    const std::size_t l = prevSolid(a, e);
    if (isColumnItem(a, b, e)) {
        return a[l].m_s;
    }
    std::string sName = "\"";
    for (std::size_t i = b; i < e; ++i) {
        for (const char c : a[i].m_s) {
            sName += c == '"' ? "\"\"" : std::string(1, c);
        }
    }
    return sName + "\"";
}

// Whether the text has a run of more than 15 digits (a literal a double may not hold).
bool hasLongDigitRun(std::string_view s) {
    std::size_t uRun = 0;
    for (const char c : s) {
        uRun = std::isdigit(static_cast<unsigned char>(c)) ? uRun + 1 : 0;
        if (uRun > 15) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// The type of a numeric literal written without an exponent that a decimal holds (at most 38
// digits): DECIMAL(p,s) of its digits; nullopt for another literal.
std::optional<std::string> decimalLiteralType(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t uPoint = std::min(s.find('.'), s.size());
    const std::string_view sWhole = s.substr(0, uPoint);
    const std::size_t uScale = uPoint < s.size() ? s.size() - uPoint - 1 : 0;
    const std::size_t uFirst = sWhole.find_first_not_of('0');
    const std::size_t uPrecision =
        (uFirst == std::string_view::npos ? 0 : sWhole.size() - uFirst) + uScale;
    if (uPrecision > 38) {
        return std::nullopt;
    }
    return "DECIMAL(" + std::to_string(std::max<std::size_t>(uPrecision, 1)) + "," +
           std::to_string(uScale) + ")";
}

// decimalLiteralType of a literal of more digits than a double keeps; nullopt for another.
std::optional<std::string> exactLiteralType(std::string_view s) {
    return isLongLiteral(s) ? decimalLiteralType(s) : std::nullopt;
}

// The text of an item [b, e) that is a numeric literal alone, its sign with it; empty for
// another item.
std::string loneLiteral(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    std::size_t f = nextSolid(a, b);
    std::string sSign;
    if (f < e && (isPunct(a[f], '-') || isPunct(a[f], '+'))) {
        sSign = a[f].m_s == "-" ? "-" : "";
        f = nextSolid(a, f + 1);
    }
    return f < e && a[f].m_kind == Token::Kind::Number && nextSolid(a, f + 1) >= e
               ? sSign + a[f].m_s
               : std::string();
}

// A numeric literal of more digits than a double keeps, alone as an item of a SELECT's result
// list or of a row of VALUES, keeps every digit: in a result list as
// quendral_decimal('digits', 'DECIMAL(p,s)') (up to 38 digits), in VALUES and
// in the result list of an INSERT's query as the text of its digits (however many), which the
// column it fills decides as it decides the literal quoted.
void keepLongLiteralItems(std::vector<Token>& a) {
    struct Replacement {
        std::size_t m_uBegin;
        std::size_t m_uEnd;
        std::string m_s;
    };
    std::vector<Replacement> aReplacements;
    // what an INSERT's query gives goes into a column, which decides the text of its digits
    const std::size_t uFirst = nextSolid(a, 0);
    const bool bInsert = uFirst < a.size() && isWord(a[uFirst], "INSERT");
    const auto replace = [&](std::size_t b, std::size_t e, bool bResult) {
        const ResultItem item = resultItem(a, b, e);
        const std::string sLiteral = loneLiteral(a, item.m_uBegin, item.m_uEnd);
        const std::string_view sDigits =
            std::string_view(sLiteral).substr(sLiteral.starts_with('-') ? 1 : 0);
        // a literal with a point alone in a query's result list is a DECIMAL of its digits,
        // as a database types it, whatever its length
        const bool bPointItem = bResult && !bInsert && sDigits.find('.') != std::string_view::npos;
        const auto sType = bPointItem ? decimalLiteralType(sDigits) : exactLiteralType(sDigits);
        const bool bColumnDecides = (!bResult || bInsert) && isLongLiteral(sDigits) &&
                                    sDigits.find_first_of("eE") == std::string_view::npos;
        if (sLiteral.empty() || (!sType && !bColumnDecides)) {
            return;
        }
        std::string s = "'" + sLiteral + "'";
        if (bResult && sType) {
            // titled by its text as every rewritten item is (keepItemTitles)
            s = std::string(kDecimalFunction) + "(" + s + ", '" + *sType + "')";
        }
        aReplacements.push_back({item.m_uBegin, prevSolid(a, item.m_uEnd) + 1, std::move(s)});
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (isWord(a[i], "SELECT")) {
            for (const auto& [b, e] : resultItems(a, i, a.size())) {
                replace(b, e, true);
            }
            continue;
        }
        if (!isWord(a[i], "VALUES")) {
            continue;
        }
        // (row), (row), ...
        for (std::size_t r = nextSolid(a, i + 1); r < a.size() && isPunct(a[r], '(');) {
            const std::size_t uClose = closingParenthesis(a, r);
            std::size_t b = r + 1;
            for (std::size_t k = r + 1, nDepth = 0; k <= uClose && k < a.size(); ++k) {
                if (k == uClose || (nDepth == 0 && isPunct(a[k], ','))) {
                    replace(b, k, false);
                    b = k + 1;
                }
                nDepth += opensParenthesis(a[k]) ? 1 : isPunct(a[k], ')') && nDepth > 0 ? -1 : 0;
            }
            const std::size_t n = nextSolid(a, uClose + 1);
            r = n < a.size() && isPunct(a[n], ',') ? nextSolid(a, n + 1) : a.size();
        }
    }
    for (auto it = aReplacements.rbegin(); it != aReplacements.rend(); ++it) {
        erase(a, it->m_uBegin, it->m_uEnd);
        a.insert(a.begin() + static_cast<long>(it->m_uBegin),
                 Token{Token::Kind::Word, std::move(it->m_s)});
    }
}

// The SELECTs of a statement, in order.
std::vector<std::size_t> selectsOf(const std::vector<Token>& a) {
    std::vector<std::size_t> auSelects;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (isWord(a[i], "SELECT")) {
            auSelects.push_back(i);
        }
    }
    return auSelects;
}

std::string textOf(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    std::string s;
    for (std::size_t i = b; i < e; ++i) {
        s += a[i].m_s;
    }
    return s;
}

// An item of a result list that the rewriting changed, and that has no alias, is titled by the
// text the client wrote (SQLite would title it by the rewritten text): aOriginal are the tokens
// the client's statement has, a those that go to SQLite.
void keepItemTitles(const std::vector<Token>& aOriginal, std::vector<Token>& a) {
    const std::vector<std::size_t> auOriginal = selectsOf(aOriginal);
    const std::vector<std::size_t> auSelects = selectsOf(a);
    if (auOriginal.size() != auSelects.size()) {
        return;
    }
    std::vector<std::pair<std::size_t, std::string>> aTitles;  // after which token, which
    for (std::size_t k = 0; k < auSelects.size(); ++k) {
        const auto aWritten = resultItems(aOriginal, auOriginal[k], aOriginal.size());
        const auto aSent = resultItems(a, auSelects[k], a.size());
        for (std::size_t j = 0; j < aSent.size() && aWritten.size() == aSent.size(); ++j) {
            const ResultItem written = resultItem(aOriginal, aWritten[j].first, aWritten[j].second);
            const ResultItem sent = resultItem(a, aSent[j].first, aSent[j].second);
            const std::size_t l = prevSolid(aOriginal, written.m_uEnd);
            if (sent.m_bAlias || written.m_bAlias || sent.m_uBegin >= sent.m_uEnd ||
                isPunct(aOriginal[l], '*') ||
                isColumnItem(aOriginal, written.m_uBegin, written.m_uEnd) ||
                textOf(aOriginal, written.m_uBegin, written.m_uEnd) ==
                    textOf(a, sent.m_uBegin, sent.m_uEnd)) {
                continue;
            }
            aTitles.emplace_back(prevSolid(a, sent.m_uEnd),
                                 columnNameOf(aOriginal, written.m_uBegin, written.m_uEnd));
        }
    }
    std::ranges::sort(aTitles, std::greater<>{});
    for (const auto& [uAfter, sTitle] : aTitles) {
        a.insert(a.begin() + static_cast<long>(uAfter) + 1,
                 {Token{Token::Kind::Space, " "}, Token{Token::Kind::Word, "AS"},
                  Token{Token::Kind::Space, " "}, Token{Token::Kind::QuotedName, sTitle}});
    }
}

bool validPrecisionAndScale(std::string_view sType, bool bNumber);

// A number written without its whole part (.5) is sent with it (0.5), so that the exact
// arithmetic and the types of literals take it as they take 0.5.
void spellWholePart(std::vector<Token>& a) {
    for (Token& t : a) {
        if (t.m_kind == Token::Kind::Number && t.m_s.starts_with('.')) {
            t.m_s.insert(0, "0");
        }
    }
}

// The type of a TIME or TIMESTAMP literal's text: the fraction's digits as its precision, WITH
// TIME ZONE where it ends in a zone.
std::string momentLiteralType(std::string_view sKind, std::string_view sText) {
    const std::size_t uPoint = sText.find('.');
    std::size_t uDigits = 0;
    while (uPoint != std::string_view::npos && uPoint + 1 + uDigits < sText.size() &&
           std::isdigit(static_cast<unsigned char>(sText[uPoint + 1 + uDigits]))) {
        ++uDigits;
    }
    const bool bZone =
        sText.size() > 6 && (sText[sText.size() - 6] == '+' || sText[sText.size() - 6] == '-');
    return std::string(sKind) + "(" + std::to_string(std::min<std::size_t>(uDigits, 6)) + ")" +
           (bZone ? " WITH TIME ZONE" : "");
}

// The standard forms SQLite lacks, in forms it has: DATE 'YYYY-MM-DD', TIME '...' and
// TIMESTAMP '...' are the values a column of their type keeps of the text (or its refusal), of
// that type; EXTRACT(field FROM x) is quendral_extract('field', x), an INTEGER (SECOND a
// DECIMAL(8,6)); x MOD y is x % y. A definition keeps what it says.
void standardForms(std::vector<Token>& a) {
    const std::size_t uFirst = nextSolid(a, 0);
    if (uFirst < a.size() && isAnyWord(a[uFirst], {"CREATE", "ALTER", "REPLACE"})) {
        return;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t n = nextSolid(a, i + 1);
        const std::size_t p = prevSolid(a, i);
        if (isAnyWord(a[i], {"DATE", "TIME", "TIMESTAMP"}) && n < a.size() &&
            a[n].m_kind == Token::Kind::String) {
            const std::string_view sText =
                std::string_view(a[n].m_s).substr(1, a[n].m_s.size() - 2);
            const std::string sType = isWord(a[i], "DATE")
                                          ? std::string("DATE")
                                          : momentLiteralType(upper(a[i].m_s), sText);
            // CAST(... AS type): the value a column of the type keeps, as a CAST gives it
            a[i] = {Token::Kind::Word, "CAST"};
            erase(a, i + 1, n);
            a.insert(a.begin() + static_cast<long>(i) + 1, {Token::Kind::Punct, "("});
            const std::vector<Token> aAs = tokenize(" AS " + sType + ")");
            a.insert(a.begin() + static_cast<long>(i) + 3, aAs.begin(), aAs.end());
        } else if (isWord(a[i], "EXTRACT") && n < a.size() && isPunct(a[n], '(')) {
            const std::size_t f = nextSolid(a, n + 1);
            const std::size_t uFrom = f < a.size() ? nextSolid(a, f + 1) : a.size();
            const std::size_t uClose = closingParenthesis(a, n);
            if (uFrom >= uClose || uClose >= a.size() || !isWord(a[uFrom], "FROM") ||
                !isAnyWord(a[f], {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"})) {
                continue;
            }
            const std::string sType = isWord(a[f], "SECOND") ? "DECIMAL(8,6)" : "INTEGER";
            const std::vector<Token> aAs = tokenize(" AS " + sType + ")");
            a.insert(a.begin() + static_cast<long>(uClose) + 1, aAs.begin(), aAs.end());
            a[uFrom] = {Token::Kind::Punct, ","};
            a[f] = {Token::Kind::String, "'" + upper(a[f].m_s) + "'"};
            a[i] = {Token::Kind::Word, kExtractFunction};
            const std::vector<Token> aCast = tokenize("CAST(");
            a.insert(a.begin() + static_cast<long>(i), aCast.begin(), aCast.end());
        } else if (isWord(a[i], "MOD") && n < a.size() && !isPunct(a[n], '(') &&
                   p != std::string::npos &&
                   (isPunct(a[p], ')') || a[p].m_kind == Token::Kind::Number ||
                    a[p].m_kind == Token::Kind::QuotedName ||
                    (isName(a[p]) && !isClauseWord(a[p]))) &&
                   !isClauseWord(a[n]) && !isPunct(a[n], ',') && !isPunct(a[n], ')') &&
                   !isPunct(a[n], ';')) {
            a[i] = {Token::Kind::Punct, "%"};
        }
    }
}

// A unary plus (+x, e * +3) does nothing to its operand: it goes, so that the operand is what
// arithmetic and the comparisons take, a decimal exactly.
void dropUnaryPlus(std::vector<Token>& a) {
    for (std::size_t i = a.size(); i-- > 0;) {
        const std::size_t p = prevSolid(a, i);
        // DATE + 1 adds to a value the words name
        if (isPunct(a[i], '+') && signFollows(a, p) &&
            (p == std::string::npos || !isAnyWord(a[p], {"DATE", "TIME", "TIMESTAMP"}))) {
            erase(a, i, i + 1);
        }
    }
}

// The one form of decimals the choices take, of the type: its text, compared by worth.
std::string exactForm(const std::string& sValue, const std::string& sType) {
    return std::string("CAST(") + kDecimalFunction + "(" + sValue + ", '" + sType +
           "') AS TEXT) COLLATE " + kNumberCollation;
}

// A numeric literal of more digits than a double keeps that no rule before took (one in
// parentheses, an argument of COALESCE, a value of CASE, one compared with arithmetic or a
// choice, an item of IN or BETWEEN), its sign with it, keeps every digit: up to 38 digits it
// is a DECIMAL of its digits in the one form of decimals, past them the text of its digits
// compared by worth where it goes into a column (INSERT, UPDATE), which decides it as it
// decides the literal quoted; in a query a literal past 38 digits is SQLite's, a double. A
// definition (its DEFAULT) keeps its literals as written.
void keepLongLiteralsDecimal(std::vector<Token>& a) {
    const std::size_t uFirst = nextSolid(a, 0);
    if (uFirst < a.size() && isAnyWord(a[uFirst], {"CREATE", "ALTER"})) {
        return;
    }
    const bool bStored = uFirst < a.size() && isAnyWord(a[uFirst], {"INSERT", "UPDATE"});
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i].m_kind != Token::Kind::Number || !isLongLiteral(a[i].m_s) ||
            a[i].m_s.find_first_of("eE") != std::string::npos) {
            continue;
        }
        std::size_t uBegin = i;
        std::string sDigits = a[i].m_s;
        if (const std::size_t p = prevSolid(a, i); p != std::string::npos &&
                                                   (isPunct(a[p], '-') || isPunct(a[p], '+')) &&
                                                   signFollows(a, prevSolid(a, p))) {
            sDigits.insert(0, a[p].m_s == "-" ? "-" : "");
            uBegin = p;
        }
        const auto sType = exactLiteralType(a[i].m_s);
        if (!sType && !bStored) {
            continue;
        }
        const std::string sText = "'" + sDigits + "'";
        const std::string sForm =
            sType ? exactForm(sText, *sType)
                  : "CAST(" + sText + " AS TEXT) COLLATE " + std::string(kNumberCollation);
        erase(a, uBegin, i + 1);
        a.insert(a.begin() + static_cast<long>(uBegin), Token{Token::Kind::Word, sForm});
    }
}

// The type a CAST to a decimal names, DECIMAL(p,s) of DECIMAL, NUMERIC or NUMBER with its
// precision and scale (a NUMBER without them is a NUMBER), from a[b] on to the CAST's closing
// parenthesis at e; empty for another type.
std::string castDecimalType(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    if (b >= e || !isAnyWord(a[b], {"DECIMAL", "DEC", "NUMERIC", "NUMBER"})) {
        return {};
    }
    std::string sArguments;
    for (std::size_t k = nextSolid(a, b + 1); k < e; k = nextSolid(a, k + 1)) {
        if (a[k].m_kind != Token::Kind::Number && !isPunct(a[k], ',') && !isPunct(a[k], '(') &&
            !isPunct(a[k], ')') && !isPunct(a[k], '*')) {
            return {};
        }
        sArguments += a[k].m_s;
    }
    const bool bNumber = isWord(a[b], "NUMBER");
    if (sArguments.empty()) {
        return bNumber ? "NUMBER" : "DECIMAL(5,0)";
    }
    const std::string sType = (bNumber ? "NUMBER" : "DECIMAL") + sArguments;
    return validPrecisionAndScale(sType, bNumber) ? sType : std::string();
}

// The integer type a CAST names at a[b] (INT, INTEGER, SMALLINT, BIGINT, BYTEINT) alone before
// its closing parenthesis at e; empty for another type.
std::string castIntegerType(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    if (b >= e || nextSolid(a, b + 1) < e ||
        !isAnyWord(a[b], {"INT", "INTEGER", "SMALLINT", "BIGINT", "BYTEINT"})) {
        return {};
    }
    return isWord(a[b], "INT") ? std::string("INTEGER") : upper(a[b].m_s);
}

// The parts of a CAST at a[i]: its AS and its closing parenthesis; nullopt where a[i] begins
// no CAST(x AS type).
std::optional<std::pair<std::size_t, std::size_t>> castParts(const std::vector<Token>& a,
                                                             std::size_t i) {
    const std::size_t uOpen = nextSolid(a, i + 1);
    if (!isWord(a[i], "CAST") || uOpen >= a.size() || !isPunct(a[uOpen], '(')) {
        return std::nullopt;
    }
    const std::size_t uClose = closingParenthesis(a, uOpen);
    std::size_t uAs = uClose;
    for (std::size_t k = uOpen + 1, nDepth = 0; k < uClose && k < a.size(); ++k) {
        if (nDepth == 0 && isWord(a[k], "AS")) {
            uAs = k;
        }
        nDepth += opensParenthesis(a[k]) ? 1 : isPunct(a[k], ')') && nDepth > 0 ? -1 : 0;
    }
    if (uClose >= a.size() || uAs >= uClose) {
        return std::nullopt;
    }
    return std::pair(uAs, uClose);
}

// The type a CAST names from a[b] on to its closing parenthesis at e, when a column of it has
// values the stored-value rules decide (FLOAT, DATE, TIME, TIMESTAMP, INTERVAL, PERIOD, the
// character types); empty for another type (CLOB, BLOB, a byte string, a name of no type).
std::string castRuledType(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    std::string sType;
    for (std::size_t k = b; k < e; ++k) {
        sType += a[k].m_kind == Token::Kind::Space ? std::string(" ") : upper(a[k].m_s);
    }
    const auto type = b < e && isName(a[b]) ? parseDeclaredType(sType) : std::nullopt;
    return type && hasStoreRules(type->uCode) ? sType : std::string();
}

// CAST(x AS DECIMAL(p,s)) gives x as a DECIMAL(p,s) keeps it (rounded half away from zero to
// s places, 2616 where it has more than p digits then), in the one form of decimals, of that
// type; SQLite's own cast would give a double. A CAST to another type whose values the rules
// decide (the integer types, FLOAT, DATE, TIME, TIMESTAMP, INTERVAL, the character types) gives
// x as a column of the type keeps it, or the column's refusal, and is of that type.
void exactCasts(std::vector<Token>& a) {
    for (std::size_t i = a.size(); i-- > 0;) {
        const auto parts = castParts(a, i);
        if (!parts) {
            continue;
        }
        const auto [uAs, uClose] = *parts;
        const std::size_t uOpen = nextSolid(a, i + 1);
        const std::string sType = castDecimalType(a, nextSolid(a, uAs + 1), uClose);
        std::string sRuled =
            sType.empty() ? castIntegerType(a, nextSolid(a, uAs + 1), uClose) : std::string();
        if (sType.empty() && sRuled.empty()) {
            sRuled = castRuledType(a, nextSolid(a, uAs + 1), uClose);
        }
        if (sType.empty() && sRuled.empty()) {
            continue;
        }
        // the value cast is computed as it is elsewhere: its arithmetic and literals exact
        std::vector<Token> aValue(a.begin() + static_cast<long>(uOpen) + 1,
                                  a.begin() + static_cast<long>(uAs));
        exactArithmetic(aValue);
        keepLongLiteralsDecimal(aValue);
        const std::string sValue = std::string(kStoreFunction) + "(" +
                                   textOf(aValue, 0, aValue.size()) + ", '" +
                                   (sType.empty() ? sRuled : sType) + "')";
        erase(a, i, uClose + 1);
        // another type: what a column of it keeps (an integer's fraction rounded, 2616 past its
        // range, a date of the calendar, a string cut to its length), where SQLite's own cast
        // would cut the number, clamp it to 64 bits, read a date as its year or leave a string
        a.insert(a.begin() + static_cast<long>(i),
                 Token{Token::Kind::Word, sType.empty() ? sValue : exactForm(sValue, sType)});
    }
}

}  // namespace

std::string translateDialect(const std::string& sStmt, const DatabaseNamePredicate& isDatabase) {
    // most statements hold none of the forms: leave them alone without tokenizing
    const bool bCandidate =
        sStmt.find_first_of(".'/%+-*") != std::string::npos ||
        std::ranges::any_of(std::array{"ALL", "LOCKING", "BYTE", "CAST", "ABS", "ROUND", "CEIL",
                                       "FLOOR", "TRUNC", "MOD", "EXTRACT", "SUBSTRING"},
                            [sUpper = upper(sStmt)](const char* sWord) {
                                return sUpper.find(sWord) != std::string::npos;
                            }) ||
        hasLongDigitRun(sStmt);
    if (!bCandidate) {
        return sStmt;
    }
    std::vector<Token> a = tokenize(sStmt);
    spellWholePart(a);
    standardForms(a);
    dropUnaryPlus(a);
    dropLockingModifier(a);
    rewriteTokens(a, isDatabase);
    rewriteDeleteAll(a);
    guardDivisors(a);
    keepLongLiteralsExact(a);
    exactFunctions(a);
    exactCasts(a);
    exactArithmetic(a);
    keepLongLiteralItems(a);
    keepLongLiteralsDecimal(a);
    keepItemTitles(tokenize(sStmt), a);
    std::string out;
    out.reserve(sStmt.size());
    for (const auto& t : a) {
        out += t.m_s;
    }
    return out;
}

std::string withItemTitles(const std::string& sWritten, const std::string& sSql) {
    std::vector<Token> a = tokenize(sSql);
    keepItemTitles(tokenize(sWritten), a);
    return textOf(a, 0, a.size());
}

std::string withColumnChecks(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    std::string out;
    out.reserve(sSql.size());
    std::size_t uNext = 0;  // the next token to copy
    for (const auto& [b, e] : columnDefinitions(a)) {
        const ColumnRules rules = columnRules(a, b, e);
        auto itReplacement = rules.m_aReplacements.begin();
        for (; uNext < e; ++uNext) {
            if (itReplacement != rules.m_aReplacements.end() && uNext == itReplacement->m_uBegin) {
                out += itReplacement->m_s;
                uNext = itReplacement->m_uEnd - 1;
                ++itReplacement;
                continue;
            }
            out += a[uNext].m_s;
        }
        out += rules.m_sEnd;
    }
    for (; uNext < a.size(); ++uNext) {
        out += a[uNext].m_s;
    }
    return out;
}

std::string withComputedDefaults(const std::string& sSql, const DefaultValueOf& valueOf) {
    const std::vector<Token> a = tokenize(sSql);
    std::string out;
    std::size_t uNext = 0;  // the next token to copy
    for (const auto& [b, e] : columnDefinitions(a)) {
        const auto expression = defaultExpression(a, columnType(a, b, e).second, e);
        if (!expression) {
            continue;
        }
        const auto [uBegin, uEnd] = *expression;
        const bool bVarying = std::any_of(
            a.begin() + static_cast<long>(uBegin), a.begin() + static_cast<long>(uEnd),
            [](const Token& t) {
                return isAnyWord(t, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "USER",
                                     "RANDOM", "RANDOMBLOB"});
            });
        if (const auto value =
                bVarying ? std::nullopt : valueOf("SELECT " + textOf(a, uBegin, uEnd))) {
            out += textOf(a, uNext, uBegin) + sqlLiteral(*value);
            uNext = uEnd;
        }
    }
    return uNext == 0 ? sSql : out + textOf(a, uNext, a.size());
}

namespace {

// Whether the parenthesised arguments of a DECIMAL or NUMBER type ("(10,2)", "(*,2)", none)
// are a precision of 1 to 38 digits (NUMBER: or *) and a scale of 0 to the precision.
bool validPrecisionAndScale(std::string_view sType, bool bNumber) {
    const std::size_t uOpen = sType.find('(');
    if (uOpen == std::string_view::npos) {
        return true;
    }
    const std::size_t uClose = sType.find(')', uOpen);
    std::string_view sArgs = sType.substr(uOpen + 1, uClose - uOpen - 1);
    std::vector<long> anArgs;
    for (bool bFirst = true; anArgs.size() < 3; bFirst = false) {
        const std::size_t uComma = sArgs.find(',');
        std::string_view sArg = sArgs.substr(0, uComma);
        const std::size_t b = sArg.find_first_not_of(" \t\r\n");
        sArg = b == std::string_view::npos
                   ? std::string_view()
                   : sArg.substr(b, sArg.find_last_not_of(" \t\r\n") + 1 - b);
        if (bFirst && bNumber && sArg == "*") {
            anArgs.push_back(38);
        } else if (sArg.empty() || sArg.size() > 3 ||
                   sArg.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        } else {
            anArgs.push_back(std::stol(std::string(sArg)));
        }
        if (uComma == std::string_view::npos) {
            break;
        }
        sArgs.remove_prefix(uComma + 1);
    }
    const long nPrecision = anArgs.front();
    const long nScale = anArgs.size() > 1 ? anArgs[1] : 0;
    return anArgs.size() <= 2 && nPrecision >= 1 && nPrecision <= 38 && nScale <= nPrecision;
}

}  // namespace

namespace {
std::size_t outerSelect(const std::vector<Token>& a);
}  // namespace

namespace {

// The end of the window that follows an aggregate's closing parenthesis at a[uClose] (its FILTER
// (WHERE ...), its OVER (...) or OVER name), up to e: its last token; uClose where none follows.
std::size_t windowEnd(const std::vector<Token>& a, std::size_t uClose, std::size_t e) {
    const std::size_t uPast = pastWindow(a, uClose + 1);
    return uPast > e ? uClose : uPast - 1;
}

// The end of the argument of a call whose parenthesis opens at a[uOpen] and closes at
// a[uClose]: its closing parenthesis where it has one argument; with bFirst (LAG(x, 1, 0)) the
// comma after the first; a.size() for MIN(x, y), the smaller of its arguments.
std::size_t argumentEnd(const std::vector<Token>& a, std::size_t uOpen, std::size_t uClose,
                        bool bFirst) {
    int nDepth = 0;  // a comma of a call inside x is none of the aggregate's
    for (std::size_t k = uOpen + 1; k < uClose; ++k) {
        if (nDepth == 0 && isPunct(a[k], ',')) {
            return bFirst ? k : a.size();
        }
        nDepth += opensParenthesis(a[k]) ? 1 : isPunct(a[k], ')') ? -1 : 0;
    }
    return uClose;
}

}  // namespace

namespace {

// The parts of an item [b, e) of a result list that is a concatenation, x || y || ... [AS name]:
// a string literal by its length in characters, another part as the SELECT with it in place of
// the item; nullopt for another item.
std::optional<ArgumentQuery> concatenationParts(const std::vector<Token>& a, std::size_t b,
                                                std::size_t e) {
    const ResultItem item = resultItem(a, b, e);
    std::vector<std::pair<std::size_t, std::size_t>> aRanges;
    std::size_t uPart = item.m_uBegin;
    for (std::size_t k = item.m_uBegin, nDepth = 0; k < item.m_uEnd; ++k) {
        if (nDepth == 0 && k + 1 < item.m_uEnd && isPunct(a[k], '|') && isPunct(a[k + 1], '|')) {
            aRanges.emplace_back(uPart, k);
            uPart = ++k + 1;
            continue;
        }
        nDepth += opensParenthesis(a[k]) ? 1 : isPunct(a[k], ')') && nDepth > 0 ? -1 : 0;
    }
    if (aRanges.empty()) {
        return std::nullopt;
    }
    aRanges.emplace_back(uPart, item.m_uEnd);
    ArgumentQuery joined;
    joined.m_text = ArgumentQuery::Text::Joined;
    for (const auto& [pb, pe] : aRanges) {
        const std::size_t f = nextSolid(a, pb);
        const std::size_t l = prevSolid(a, pe) + 1;
        ArgumentQuery::Part& part = joined.m_aParts.emplace_back();
        if (l == f + 1 && a[f].m_kind == Token::Kind::String) {
            // its characters: UTF-8 sequences between the quotes, a doubled quote one
            const std::string_view sQuoted = a[f].m_s;
            for (std::size_t k = 1; k + 1 < sQuoted.size(); ++k) {
                part.m_uLength += (static_cast<unsigned char>(sQuoted[k]) & 0xC0) != 0x80 ? 1 : 0;
                k += sQuoted[k] == '\'' ? 1 : 0;
            }
            continue;
        }
        // a CHAR joined with its blanks is of its own type
        const std::size_t o = nextSolid(a, f + 1);
        const auto aPadded = a[f].m_s == kPaddedFunction && o < l && isPunct(a[o], '(')
                                 ? callArguments(a, o, prevSolid(a, l))
                                 : std::vector<std::pair<std::size_t, std::size_t>>{};
        const auto [xb, xe] = aPadded.size() == 2 ? aPadded.front() : std::pair(f, l);
        part.m_sQuery =
            textOf(a, 0, item.m_uBegin) + textOf(a, xb, xe) + textOf(a, item.m_uEnd, a.size());
    }
    return joined;
}

}  // namespace

std::vector<std::optional<ArgumentQuery>> aggregateArgumentQueries(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    const std::size_t uSelect = outerSelect(a);  // after a WITH clause too
    if (uSelect >= a.size() || !isWord(a[uSelect], "SELECT")) {
        return {};
    }
    const auto aItems = resultItems(a, uSelect, a.size());
    std::vector<std::optional<ArgumentQuery>> aQueries;
    for (const auto& [b, e] : aItems) {
        if (auto joined = concatenationParts(a, b, e)) {
            aQueries.push_back(std::move(joined));
            continue;
        }
        const std::size_t f = nextSolid(a, b);
        const std::size_t uOpen = f < e ? nextSolid(a, f + 1) : e;
        const bool bSum = f < e && isWord(a[f], "SUM");
        const bool bAverage = f < e && isWord(a[f], "AVG");
        // a window's function of its argument's type: LAG(x, 1, 0) OVER (...)
        const bool bValue =
            f < e && isAnyWord(a[f], {"LAG", "LEAD", "FIRST_VALUE", "LAST_VALUE", "NTH_VALUE"});
        // a string's function typed by its argument's type, not by its values' longest length:
        // UPPER(x) and LOWER(x) of x's (a CHAR(5)'s a CHAR(5)), TRIM(x) and SUBSTR(x, ...) a
        // VARCHAR of its length
        const ArgumentQuery::Text text =
            f >= e                                ? ArgumentQuery::Text::None
            : isAnyWord(a[f], {"UPPER", "LOWER"}) ? ArgumentQuery::Text::Same
            : isAnyWord(a[f], {"TRIM", "LTRIM", "RTRIM", "SUBSTR", "SUBSTRING"})
                ? ArgumentQuery::Text::Varying
                : ArgumentQuery::Text::None;
        const bool bCall = uOpen < e && isPunct(a[uOpen], '(') &&
                           (bValue || bSum || bAverage || text != ArgumentQuery::Text::None ||
                            isAnyWord(a[f], {"MIN", "MAX"}));
        const std::size_t uClose = bCall ? closingParenthesis(a, uOpen) : a.size();
        // the aggregate (a * item has no argument: its columns are the source's)
        const std::size_t uArgEnd =
            uClose < e ? argumentEnd(a, uOpen, uClose, bValue || text != ArgumentQuery::Text::None)
                       : a.size();
        const std::size_t uEnd = uClose < e ? windowEnd(a, uClose, e) : a.size();
        const bool bPlain = uArgEnd < a.size() && uEnd < e && (!bValue || uEnd > uClose);
        // with an alias or none
        const std::size_t uAfter = bPlain ? nextSolid(a, uEnd + 1) : e;
        const std::size_t uAlias =
            uAfter < e && isWord(a[uAfter], "AS") ? nextSolid(a, uAfter + 1) : uAfter;
        if (!bPlain || (uAlias < e && (!isName(a[uAlias]) || nextSolid(a, uAlias + 1) < e))) {
            aQueries.emplace_back();
            continue;
        }
        std::string sQuery;
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (k < f || k > uEnd || (k > uOpen && k < uArgEnd)) {
                sQuery += a[k].m_s;
            }
        }
        const std::size_t uLast = prevSolid(a, uArgEnd);
        const bool bName =
            uLast > uOpen && isName(a[uLast]) && operandBegin(a, uLast) == nextSolid(a, uOpen + 1);
        aQueries.emplace_back(ArgumentQuery{
            std::move(sQuery), bName ? unquoteName(a[uLast].m_s) : "", bSum, bAverage, text, {}});
    }
    return aQueries;
}

namespace {

// The name x of an item x AS sName (or q.x AS sName) of a result list: a column that a query
// renames; empty for none.
std::string renamedColumn(const std::vector<Token>& a, const std::string& sUpper) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t uAs = nextSolid(a, i + 1);
        const std::size_t uName = uAs < a.size() ? nextSolid(a, uAs + 1) : a.size();
        if (uName >= a.size() || !isColumnName(a[i]) || isClauseWord(a[i]) ||
            !isWord(a[uAs], "AS") || !isName(a[uName]) ||
            upper(unquoteName(a[uName].m_s)) != sUpper) {
            continue;
        }
        const std::size_t p = operandBegin(a, i) == std::string::npos
                                  ? std::string::npos
                                  : prevSolid(a, operandBegin(a, i));
        if (p != std::string::npos &&
            (isPunct(a[p], ',') || isAnyWord(a[p], {"SELECT", "DISTINCT", "ALL"}))) {
            return unquoteName(a[i].m_s);
        }
    }
    return {};
}

std::optional<std::string> decimalTypeOfName(const std::vector<Token>& a, std::string_view sName,
                                             int nRenames) {
    const std::string sUpper = upper(sName);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t uOpen = nextSolid(a, i + 1);
        if (!isWord(a[i], "QUENDRAL_DECIMAL") || uOpen >= a.size() || !isPunct(a[uOpen], '(')) {
            continue;
        }
        const std::size_t uClose = closingParenthesis(a, uOpen);
        const std::size_t uType = prevSolid(a, uClose);
        if (uClose >= a.size() || uType == std::string::npos ||
            a[uType].m_kind != Token::Kind::String || !isPunct(a[prevSolid(a, uType)], ',')) {
            continue;
        }
        std::size_t n = nextSolid(a, uClose + 1);
        if (const std::size_t t = n < a.size() && isWord(a[n], "AS") ? nextSolid(a, n + 1) : n;
            t < a.size() && isWord(a[t], "TEXT") && nextSolid(a, t + 1) < a.size() &&
            isPunct(a[nextSolid(a, t + 1)], ')')) {
            n = nextSolid(a, nextSolid(a, t + 1) + 1);  // CAST(quendral_decimal(x, 'type') AS TEXT)
        }
        if (n < a.size() && isWord(a[n], "COLLATE")) {
            n = nextSolid(a, nextSolid(a, n + 1) + 1);
        }
        if (n < a.size() && isWord(a[n], "AS")) {
            n = nextSolid(a, n + 1);
        }
        if (n < a.size() && isName(a[n]) && upper(unquoteName(a[n].m_s)) == sUpper) {
            return a[uType].m_s.substr(1, a[uType].m_s.size() - 2);
        }
    }
    // a column renamed by a query around the one that brought it to its type
    const std::string sRenamed = nRenames > 0 ? renamedColumn(a, sUpper) : std::string();
    return sRenamed.empty() || upper(sRenamed) == sUpper
               ? std::nullopt
               : decimalTypeOfName(a, sRenamed, nRenames - 1);
}

}  // namespace

std::optional<std::string> decimalTypeOfName(const std::string& sSql, std::string_view sName) {
    return decimalTypeOfName(tokenize(sSql), sName, 8);
}

namespace {

// The arguments of a call whose ( is a[uOpen] and ) a[uClose], at its commas outside
// parentheses.
std::vector<std::pair<std::size_t, std::size_t>> callArguments(const std::vector<Token>& a,
                                                               std::size_t uOpen,
                                                               std::size_t uClose) {
    std::vector<std::pair<std::size_t, std::size_t>> aArgs;
    std::size_t uArg = uOpen + 1;
    for (std::size_t i = uOpen + 1, nDepth = 0; i <= uClose; ++i) {
        if (i == uClose || (nDepth == 0 && isPunct(a[i], ','))) {
            aArgs.emplace_back(uArg, i);
            uArg = i + 1;
            continue;
        }
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') && nDepth > 0 ? -1 : 0;
    }
    return aArgs;
}

// One arm of a compound: its SELECT (or VALUES) token and the end (one past) of its text.
struct Arm {
    std::size_t m_uSelect;
    std::size_t m_uEnd;
};

// A compound: its arms in order, and the ORDER of its own ORDER BY (npos for none).
struct Compound {
    std::vector<Arm> m_aArms;
    std::size_t m_uOrder = std::string::npos;
};

// The compounds of a statement (SELECTs and VALUES joined by UNION, INTERSECT or EXCEPT, at
// any depth).
std::vector<Compound> compoundsOf(const std::vector<Token>& a) {
    struct Level {
        std::vector<Arm> m_aArms;
        std::size_t m_uOpen = std::string::npos;  // the SELECT of the arm being read
        std::size_t m_uOrder = std::string::npos;
        bool m_bAfterOperator = false;
        bool m_bOther = false;  // an arm that is neither a SELECT nor VALUES
    };
    std::vector<Level> aLevels(1);
    std::vector<Compound> aCompounds;
    const auto close = [&](std::size_t i) {
        Level& l = aLevels.back();
        if (l.m_uOpen != std::string::npos && !l.m_aArms.empty()) {
            l.m_aArms.push_back({l.m_uOpen, i});
        }
        if (l.m_aArms.size() >= 2 && !l.m_bOther) {
            aCompounds.push_back({std::move(l.m_aArms), l.m_uOrder});
        }
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Token& t = a[i];
        if (opensParenthesis(t)) {
            aLevels.emplace_back();
            continue;
        }
        if (isPunct(t, ')') || isPunct(t, ';')) {
            close(i);
            aLevels.pop_back();
            if (aLevels.empty() || isPunct(t, ';')) {
                aLevels.assign(1, Level{});
            }
            continue;
        }
        Level& l = aLevels.back();
        if (isAnyWord(t, {"SELECT", "VALUES"}) && l.m_uOpen == std::string::npos &&
            (l.m_aArms.empty() || l.m_bAfterOperator)) {
            l.m_uOpen = i;
            l.m_bAfterOperator = false;
        } else if (isAnyWord(t, {"UNION", "INTERSECT", "EXCEPT"})) {
            if (l.m_uOpen == std::string::npos) {
                l.m_bOther = true;
            } else {
                l.m_aArms.push_back({l.m_uOpen, i});
            }
            l.m_uOpen = std::string::npos;
            l.m_bAfterOperator = true;
        } else if (isAnyWord(t, {"ORDER", "LIMIT"}) && !l.m_aArms.empty() &&
                   l.m_uOpen != std::string::npos) {
            l.m_aArms.push_back({l.m_uOpen, i});  // the compound's own ORDER BY or LIMIT
            l.m_uOpen = std::string::npos;
            l.m_uOrder = isWord(t, "ORDER") ? i : std::string::npos;
        }
    }
    close(a.size());
    return aCompounds;
}

// What an arm gives in a column of a compound, as far as comparing by worth goes.
enum class ArmValue {
    Decimal,  // a DECIMAL or NUMBER column: exact decimal text, compared by worth
    Float,    // a FLOAT column
    Number,   // a column of another numeric type, or an expression
    Other,    // a column of another type (a string, a date, bytes)
    Unknown   // an arm that cannot be looked at on its own (it names an outer query's columns)
};

ArmValue armValueOf(const std::optional<std::string>& sDeclared) {
    if (!sDeclared) {
        return ArmValue::Number;
    }
    const auto type = parseDeclaredType(*sDeclared);
    if (!type || !isNumericCode(type->uCode)) {
        return ArmValue::Other;
    }
    return type->uCode == 484 || type->uCode == 604 ? ArmValue::Decimal
           : type->uCode == 480                     ? ArmValue::Float
                                                    : ArmValue::Number;
}

// The type a compound's column is given where its arms mix decimals with numbers: FLOAT where
// the first arm is a FLOAT, a NUMBER where a decimal arm is one, else a DECIMAL of 38 digits at
// the largest scale of the decimal arms.
std::string compoundColumnType(ArmValue first, const std::vector<std::string>& asDecimals) {
    if (first == ArmValue::Float) {
        return "FLOAT";
    }
    int nScale = 0;
    for (const std::string& sDecimal : asDecimals) {
        const auto type = parseDeclaredType(sDecimal);
        if (!type || type->uCode != 484) {
            return "NUMBER";
        }
        nScale = std::max<int>(nScale, type->uScale);
    }
    return "DECIMAL(38," + std::to_string(nScale) + ")";
}

// The type of a numeric literal [b, e) (a sign in front of it allowed): one with a point a
// DECIMAL of its digits (0.0001 a DECIMAL(4,4)), an integer the smallest integer type that
// holds it; nullopt for another value.
std::optional<std::string> literalType(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    b = nextSolid(a, b);
    if (b < e && (isPunct(a[b], '-') || isPunct(a[b], '+'))) {
        b = nextSolid(a, b + 1);
    }
    if (b >= e || nextSolid(a, b + 1) < e || !isPlainNumber(a[b])) {
        return std::nullopt;
    }
    const auto shape = shapeOfLiteral(a[b].m_s);
    if (!shape) {
        return std::nullopt;
    }
    if (a[b].m_s.find('.') == std::string::npos) {
        for (const auto& [nDigits, sType] : {std::pair(3, "BYTEINT"), std::pair(5, "SMALLINT"),
                                             std::pair(10, "INTEGER"), std::pair(19, "BIGINT")}) {
            if (shape->m_nPrecision == nDigits) {
                return sType;
            }
        }
    }
    return declaredDecimal(*shape);
}

// The widest of the integer types among a compound's arms (BIGINT of INTEGER and BIGINT), at
// least an INTEGER beside an arm of no declared type; nullopt where it is the first arm's, which
// SQLite declares, and every arm declares one.
std::optional<std::string> widestInteger(const std::vector<std::optional<std::string>>& asArms) {
    std::optional<std::string> sWidest;
    int nDigits = 0;
    for (const auto& sArm : asArms) {
        const auto shape = sArm ? shapeOfDeclared(*sArm) : std::nullopt;
        if (shape && shape->m_nPrecision > nDigits) {
            nDigits = shape->m_nPrecision;
            sWidest = sArm;
        }
    }
    // an arm of no declared type (i * 2, f * 2) is typed by its values, as it is alone: an
    // INTEGER at least, a BIGINT or FLOAT where they are one; the column is brought to the widest
    // type of the arms and widened by its values where it runs
    if (sWidest && std::ranges::any_of(asArms, [](const auto& s) { return !s; })) {
        return nDigits < 10 ? std::string("INTEGER") : sWidest;
    }
    const auto first =
        asArms.empty() || !asArms.front() ? std::nullopt : shapeOfDeclared(*asArms.front());
    return first && first->m_nPrecision == nDigits ? std::nullopt : sWidest;
}

// The type of a compound's column from the types of its arms (nullopt for an arm that is an
// expression of no declared type: a NUMBER beside a decimal, else typed by its values), as a
// database gives it whichever arm comes first: FLOAT where an arm is a float, a NUMBER where a
// decimal arm is one, a DECIMAL of 38 digits at the largest scale of the decimal arms where one
// is a decimal, the widest integer type of integers alone; nullopt where every arm is of one
// type (or integers alone are of the first arm's), which the column keeps.
std::optional<std::string> compoundTypeOfArms(
    const std::vector<std::optional<std::string>>& asArms) {
    bool bFloat = false;
    // an arm of no declared type (ABS(d), a window's aggregate, an arm that names an outer
    // query's columns) says what it computes by its values alone: beside a decimal a NUMBER
    // holds every value it gives, where a DECIMAL(38,s) would round them
    bool bNumber = std::ranges::any_of(asArms, [](const auto& s) { return !s.has_value(); });
    std::optional<int> scale;
    for (const auto& sArm : asArms) {
        const auto type = sArm ? parseDeclaredType(*sArm) : std::nullopt;
        const ArmValue v = armValueOf(sArm);
        bFloat = bFloat || v == ArmValue::Float;
        if (v == ArmValue::Decimal) {
            bNumber = bNumber || type->uCode != 484;
            scale = std::max<int>(scale.value_or(0), type->uScale);
        }
    }
    const auto sameType = [](const std::optional<std::string>& s,
                             const std::optional<std::string>& t) {
        const auto x = s ? parseDeclaredType(*s) : std::nullopt;
        const auto y = t ? parseDeclaredType(*t) : std::nullopt;
        return x && y && x->uCode == y->uCode && x->uPrecision == y->uPrecision &&
               x->uScale == y->uScale;
    };
    const bool bOneType = std::ranges::all_of(
        asArms, [&](const auto& sArm) { return sameType(sArm, asArms.front()); });
    if (bOneType) {
        return std::nullopt;
    }
    if (!bFloat && !scale) {
        return widestInteger(asArms);
    }
    return bFloat    ? std::string("FLOAT")
           : bNumber ? std::string("NUMBER")
                     : "DECIMAL(38," + std::to_string(*scale) + ")";
}

// Per arm of a compound, the declared types of its result columns (nullopt for an arm that
// cannot be looked at, or whose columns the items do not count), and its result items.
struct ArmColumns {
    std::vector<std::pair<std::size_t, std::size_t>> m_aItems;
    // an arm of VALUES: per row, its values (m_aItems those of the first)
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> m_aRows;
    std::optional<std::vector<std::optional<std::string>>> m_types;
};

// The types of column c of a compound's arms as far as they are known: an arm's declared type
// or its literal's, and each row's of an arm of VALUES (nullopt for an expression of no
// declared type and an arm that cannot be looked at on its own); a NULL adds none.
bool isNullItem(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    const std::size_t f = nextSolid(a, b);
    return f < e && isWord(a[f], "NULL") && nextSolid(a, f + 1) >= e;
}

std::vector<std::optional<std::string>> armTypes(const std::vector<Token>& a,
                                                 const std::vector<ArmColumns>& aArms,
                                                 std::size_t c) {
    const auto isNull = [&](std::size_t b, std::size_t e) { return isNullItem(a, b, e); };
    std::vector<std::optional<std::string>> asTypes;
    for (const ArmColumns& arm : aArms) {
        for (const auto& aRow : arm.m_aRows) {
            if (const auto [b, e] = aRow[c]; !isNull(b, e)) {
                asTypes.push_back(literalType(a, b, e));
            }
        }
        if (!arm.m_aRows.empty()) {
            continue;
        }
        const ResultItem item = resultItem(a, arm.m_aItems[c].first, arm.m_aItems[c].second);
        if (!isNull(item.m_uBegin, item.m_uEnd)) {
            const auto sDeclared = arm.m_types ? (*arm.m_types)[c] : std::nullopt;
            asTypes.push_back(sDeclared ? sDeclared : literalType(a, item.m_uBegin, item.m_uEnd));
        }
    }
    return asTypes;
}

// The type column c of a compound is brought to, and whether every arm passes through
// quendral_decimal(x): where no arm is a string, the type its arms give (compoundTypeOfArms),
// every arm brought to it; where one is, the type of the decimal arms where they mix with
// numbers, the arms that are no decimal column brought to it (the first, a string, leaves the
// column a string); nullopt where the column stays as SQLite gives it.
std::optional<std::pair<std::string, bool>> compoundType(const std::vector<Token>& a,
                                                         const std::vector<ArmColumns>& aArms,
                                                         const std::vector<ArmValue>& aValues,
                                                         std::size_t c) {
    if (std::ranges::find(aValues, ArmValue::Other) == aValues.end()) {
        const auto asTypes = armTypes(a, aArms, c);
        auto sType = compoundTypeOfArms(asTypes);
        const auto [b, e] = aArms.front().m_aItems[c];
        if (!sType && !asTypes.empty() && asTypes.front() && isNullItem(a, b, e)) {
            sType = asTypes.front();  // a NULL first arm takes the type of the others
        }
        return sType ? std::optional(std::pair(*sType, true)) : std::nullopt;
    }
    std::vector<std::string> asDecimals;
    for (std::size_t k = 0; k < aArms.size(); ++k) {
        if (aValues[k] == ArmValue::Decimal) {
            asDecimals.push_back(*(*aArms[k].m_types)[c]);
        }
    }
    const bool bNumbers = std::ranges::any_of(aValues, [](ArmValue v) {
        return v == ArmValue::Float || v == ArmValue::Number || v == ArmValue::Unknown;
    });
    if (asDecimals.empty() || !bNumbers) {
        return std::nullopt;
    }
    return std::pair(compoundColumnType(aValues.front(), asDecimals), false);
}

// Brings column c of a compound to comparable decimal text where its arms differ in type: the
// arms pass through quendral_decimal(x), the first one with the compound's type and the
// collation of decimals (also one that names an outer query's columns, whose decimal text
// passes as it is; where the first arm is VALUES, the first arm that is a SELECT names the
// type too). Where an arm is a string, only the arms that are no decimal column are brought,
// and where the first arm is a string the numbers are brought to text as the decimals are and
// meet as strings do; the values of an arm of VALUES pass through quendral_decimal(x) row by
// row. Returns whether the first arm's item was brought with its type.
bool compareByWorth(const std::vector<Token>& a, const std::vector<ArmColumns>& aArms,
                    std::size_t c, std::vector<std::string>& asBefore,
                    std::vector<std::string>& asAfter) {
    std::vector<ArmValue> aValues;
    for (const ArmColumns& arm : aArms) {
        const auto [b, e] = arm.m_aItems[c];
        const std::size_t f = nextSolid(a, b);
        const bool bString = arm.m_aRows.empty() && f < e && a[f].m_kind == Token::Kind::String &&
                             resultItem(a, b, e).m_uEnd == f + 1;
        aValues.push_back(bString       ? ArmValue::Other
                          : arm.m_types ? armValueOf((*arm.m_types)[c])
                                        : ArmValue::Unknown);
    }
    const auto type = compoundType(a, aArms, aValues, c);
    if (!type) {
        return false;
    }
    const auto& [sType, bEveryArm] = *type;
    const bool bTyped = aValues.front() != ArmValue::Other;
    bool bNamed = false;  // an arm of SELECT named the compound's type
    // an arm brought to the compound's type is refused where the type cannot hold its value
    const std::string sClose = bEveryArm ? ", '" + sType + "')" : std::string(")");
    for (std::size_t k = 0; k < aArms.size(); ++k) {
        if ((aValues[k] == ArmValue::Decimal && k > 0 && !bEveryArm) ||
            aValues[k] == ArmValue::Other) {
            continue;
        }
        if (!aArms[k].m_aRows.empty()) {
            for (const auto& aRow : aArms[k].m_aRows) {
                const auto [b, e] = aRow[c];
                const std::size_t f = nextSolid(a, b);
                const std::size_t l = prevSolid(a, e);
                if (f < e && l != std::string::npos && l >= f) {
                    asBefore[f] += std::string(kDecimalFunction) + "(";
                    asAfter[l] += k == 0 && bTyped && &aRow == &aArms[k].m_aRows.front()
                                      ? ", '" + sType + "') COLLATE " + kNumberCollation
                                      : sClose;
                }
            }
            continue;
        }
        const auto [b, e] = aArms[k].m_aItems[c];
        const ResultItem item = resultItem(a, b, e);
        if (item.m_uBegin >= item.m_uEnd) {
            continue;  // an empty item: SQLite answers for the statement
        }
        asBefore[item.m_uBegin] += std::string(kDecimalFunction) + "(";
        std::string& sAfter = asAfter[prevSolid(a, item.m_uEnd)];
        if (!bTyped || bNamed || (k > 0 && !bEveryArm)) {
            sAfter += sClose;
            continue;
        }
        bNamed = true;
        sAfter += ", '" + sType + "') COLLATE " + kNumberCollation;
        if (k == 0 && !item.m_bAlias) {
            sAfter += " AS " + columnNameOf(a, item.m_uBegin, item.m_uEnd);
        }
    }
    return bTyped && aArms.front().m_aRows.empty();
}

// The rows of VALUES at a[uValues] (up to a[uEnd]), each its values as [begin, end) ranges;
// empty where the rows differ in their number of values.
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> valuesRows(
    const std::vector<Token>& a, std::size_t uValues, std::size_t uEnd) {
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> aRows;
    for (std::size_t i = nextSolid(a, uValues + 1); i < uEnd && isPunct(a[i], '(');) {
        const std::size_t uClose = closingParenthesis(a, i);
        if (uClose >= uEnd) {
            return {};
        }
        aRows.push_back(callArguments(a, i, uClose));
        if (aRows.back().size() != aRows.front().size()) {
            return {};
        }
        const std::size_t n = nextSolid(a, uClose + 1);
        i = n < uEnd && isPunct(a[n], ',') ? nextSolid(a, n + 1) : uEnd;
    }
    return aRows;
}

}  // namespace

namespace {

// The statement's WITH clause (up to its first SELECT outside parentheses), so that an arm
// that reads a common table expression can be looked at on its own; empty without one.
// As [begin, end) tokens; an empty range without one.
std::pair<std::size_t, std::size_t> withClauseRange(const std::vector<Token>& a) {
    const std::size_t b = nextSolid(a, 0);
    if (b >= a.size() || !isWord(a[b], "WITH")) {
        return {0, 0};
    }
    for (std::size_t i = b, nDepth = 0; i < a.size(); ++i) {
        if (nDepth == 0 && isWord(a[i], "SELECT")) {
            return {b, i};
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') && nDepth > 0 ? -1 : 0;
    }
    return {0, 0};
}

std::string withClauseOf(const std::vector<Token>& a) {
    const auto [b, e] = withClauseRange(a);
    return textOf(a, b, e);
}

// The solid tokens of a[b, e) as one text, words in capitals, so that two spellings of an
// expression that differ in blanks or case are one.
std::string solidText(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    std::string s;
    for (std::size_t i = b; i < e; ++i) {
        if (a[i].m_kind != Token::Kind::Space) {
            s += (a[i].m_kind == Token::Kind::Word ? upper(a[i].m_s) : a[i].m_s) + " ";
        }
    }
    return s;
}

// A term of a compound's ORDER BY at a[uOrder] that names an item of the first arm by its
// expression (b.i), which SQLite no longer finds there once the item passes through
// quendral_decimal, is put as the item's place (aExpressions: an item's expression as
// solidText gives it, and its place from 1).
void orderByPlaces(const std::vector<Token>& a, std::size_t uOrder,
                   const std::vector<std::pair<std::string, std::size_t>>& aExpressions,
                   std::vector<std::string>& asBefore, std::vector<bool>& abDrop) {
    const std::size_t uBy = nextSolid(a, uOrder + 1);
    if (uBy >= a.size() || !isWord(a[uBy], "BY")) {
        return;
    }
    std::size_t b = uBy + 1;
    for (std::size_t k = b, nDepth = 0; k <= a.size(); ++k) {
        const bool bEnd =
            k == a.size() ||
            (nDepth == 0 && (isPunct(a[k], ')') || isPunct(a[k], ';') || isWord(a[k], "LIMIT")));
        if (!bEnd && !(nDepth == 0 && isPunct(a[k], ','))) {
            nDepth += opensParenthesis(a[k]) ? 1 : isPunct(a[k], ')') && nDepth > 0 ? -1 : 0;
            continue;
        }
        // the term's expression: up to its ASC, DESC, COLLATE or NULLS
        std::size_t e = b;
        for (std::size_t d = 0; e < k; ++e) {
            if (d == 0 && isAnyWord(a[e], {"ASC", "DESC", "COLLATE", "NULLS"})) {
                break;
            }
            d += opensParenthesis(a[e]) ? 1 : isPunct(a[e], ')') && d > 0 ? -1 : 0;
        }
        const std::string sTerm = solidText(a, b, e);
        auto it =
            std::ranges::find(aExpressions, sTerm, &std::pair<std::string, std::size_t>::first);
        if (const std::size_t l = prevSolid(a, e), p = prevSolid(a, l);
            it == aExpressions.end() && p != std::string::npos && p > b && isPunct(a[p], '.') &&
            isName(a[l])) {
            it = std::ranges::find(aExpressions, ". " + solidText(a, l, l + 1),
                                   &std::pair<std::string, std::size_t>::first);
        }
        if (it != aExpressions.end() && nextSolid(a, b) < e) {
            asBefore[nextSolid(a, b)] += std::to_string(it->second);
            for (std::size_t j = b; j < e; ++j) {
                abDrop[j] = a[j].m_kind != Token::Kind::Space;
            }
        }
        b = k + 1;
        if (bEnd) {
            break;
        }
    }
}

}  // namespace

std::string withComparableCompounds(const std::string& sSql, const DeclaredTypesOf& typesOf) {
    const std::vector<Token> a = tokenize(sSql);
    const std::string sWith = withClauseOf(a);
    std::vector<std::string> asBefore(a.size());
    std::vector<std::string> asAfter(a.size());
    std::vector<bool> abDrop(a.size(), false);
    bool bChanged = false;
    for (const Compound& compound : compoundsOf(a)) {
        std::vector<ArmColumns> aArms;
        for (const Arm& arm : compound.m_aArms) {
            if (isWord(a[arm.m_uSelect], "VALUES")) {
                // its values are numbers, strings and expressions, which SQLite declares none
                ArmColumns columns{{}, valuesRows(a, arm.m_uSelect, arm.m_uEnd), std::nullopt};
                if (!columns.m_aRows.empty()) {
                    columns.m_aItems = columns.m_aRows.front();
                    columns.m_types.emplace(columns.m_aItems.size());
                }
                aArms.push_back(std::move(columns));
                continue;
            }
            ArmColumns columns{resultItems(a, arm.m_uSelect, arm.m_uEnd), {}, std::nullopt};
            std::string sArm = sWith;
            for (std::size_t i = arm.m_uSelect; i < arm.m_uEnd; ++i) {
                sArm += a[i].m_s;
            }
            columns.m_types = typesOf(sArm);
            if (columns.m_types && columns.m_types->size() != columns.m_aItems.size()) {
                columns.m_types.reset();  // a * stands for columns of its own
            }
            aArms.push_back(std::move(columns));
        }
        const std::size_t uColumns = aArms.front().m_aItems.size();
        if (!std::ranges::all_of(
                aArms, [&](const ArmColumns& arm) { return arm.m_aItems.size() == uColumns; })) {
            continue;
        }
        std::vector<std::pair<std::string, std::size_t>> aExpressions;
        for (std::size_t c = 0; c < uColumns; ++c) {
            if (compareByWorth(a, aArms, c, asBefore, asAfter)) {
                const auto [b, e] = aArms.front().m_aItems[c];
                const ResultItem item = resultItem(a, b, e);
                aExpressions.emplace_back(solidText(a, item.m_uBegin, item.m_uEnd), c + 1);
                // a column, which a term may name with its table (a.d for d)
                const std::size_t l = prevSolid(a, item.m_uEnd);
                if (operandBegin(a, l) == item.m_uBegin && isName(a[l])) {
                    aExpressions.emplace_back(". " + solidText(a, l, l + 1), c + 1);
                }
            }
        }
        if (compound.m_uOrder != std::string::npos && !aExpressions.empty()) {
            orderByPlaces(a, compound.m_uOrder, aExpressions, asBefore, abDrop);
        }
        bChanged = true;
    }
    if (!bChanged) {
        return sSql;
    }
    std::string out;
    out.reserve(sSql.size() + 64);
    for (std::size_t i = 0; i < a.size(); ++i) {
        out += asBefore[i];
        out += abDrop[i] ? std::string() : a[i].m_s;
        out += asAfter[i];
    }
    return out;
}

namespace {

// A choice among values (CASE ... END, COALESCE(...), IFNULL(...), NULLIF(...)), a call of
// the exact arithmetic, or a SUM or AVG of one value: its tokens [m_uBegin, m_uEnd), the values it
// takes (a choice's after its THENs and ELSE, a call's operands), and the SELECT whose rows it
// reads (npos for none: it stands in another statement).
struct Choice {
    std::size_t m_uBegin;
    std::size_t m_uEnd;
    std::vector<std::pair<std::size_t, std::size_t>> m_aArms;
    std::size_t m_uSelect;
    bool m_bArithmetic = false;
    bool m_bNullIf = false;    // NULLIF(x, y): y is compared with x, never its value
    bool m_bExtreme = false;   // MIN(x) or MAX(x): x's own value, of x's type
    bool m_bTotal = false;     // SUM(x) or AVG(x): x's exact sum or mean
    bool m_bQuery = false;     // (SELECT x ...), a query's value: x's, of x's type
    bool m_bCompared = false;  // its values are compared with each other: each takes the form
    bool m_bStore = false;     // quendral_store(x, 'type') of a CAST: x's own type is looked at
    bool m_bJoined = false;    // an operand of x || y: a CHAR's value joined with its blanks
};

// The values a CASE at a[b] gives (after its THENs and ELSE) and the index of its END
// (a.size() when none).
std::pair<std::vector<std::pair<std::size_t, std::size_t>>, std::size_t> caseArms(
    const std::vector<Token>& a, std::size_t b) {
    std::vector<std::pair<std::size_t, std::size_t>> aArms;
    std::size_t uArm = std::string::npos;
    int nCases = 0;
    int nDepth = 0;
    for (std::size_t i = b; i < a.size(); ++i) {
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') ? -1 : 0;
        if (nDepth < 0) {
            break;
        }
        if (nDepth > 0) {
            continue;
        }
        nCases += isWord(a[i], "CASE") ? 1 : isWord(a[i], "END") ? -1 : 0;
        const bool bOwn = nCases == 1 || (nCases == 0 && isWord(a[i], "END"));
        if (!bOwn || !isAnyWord(a[i], {"WHEN", "THEN", "ELSE", "END"})) {
            continue;
        }
        if (uArm != std::string::npos) {
            aArms.emplace_back(uArm, i);
        }
        uArm = isAnyWord(a[i], {"THEN", "ELSE"}) ? i + 1 : std::string::npos;
        if (nCases == 0) {
            return {std::move(aArms), i};
        }
    }
    return {{}, a.size()};
}

bool isExactArithmeticCall(const Token& t) {
    static constexpr std::array<std::string_view, 12> s_asFunctions{
        kAddFunction,     kSubtractFunction, kMultiplyFunction, kDivideFunction,
        kModuloFunction,  kNegateFunction,   kAbsFunction,      kRoundFunction,
        kCeilingFunction, kFloorFunction,    kTruncFunction,    kModFunction};
    return t.m_kind == Token::Kind::Word &&
           std::ranges::find(s_asFunctions, t.m_s) != s_asFunctions.end();
}

std::pair<std::size_t, std::size_t> fromClauseRange(const std::vector<Token>& a,
                                                    std::size_t uSelect);

// Whether the parenthesis a[uOpen] opens a query that is a value (a scalar subquery): compared,
// computed with, an argument, an item of a result list, a value of SET; not a derived table
// (uSelect: the SELECT around it), nor the query of IN, EXISTS or a compound.
bool isScalarQuery(const std::vector<Token>& a, std::size_t uOpen, std::size_t uSelect) {
    const std::size_t n = nextSolid(a, uOpen + 1);
    const std::size_t p = prevSolid(a, uOpen);
    if (n >= a.size() || !isWord(a[n], "SELECT") || p == std::string::npos) {
        return false;
    }
    if (isPunct(a[p], ',')) {
        const auto [uFrom, uEnd] = uSelect == std::string::npos
                                       ? std::pair<std::size_t, std::size_t>()
                                       : fromClauseRange(a, uSelect);
        return uOpen < uFrom || uOpen >= uEnd;
    }
    return isComparison(a[p]) || isArithmetic(a[p]) || opensParenthesis(a[p]) ||
           isAnyWord(a[p], {"SELECT", "DISTINCT", "WHERE", "AND", "OR", "WHEN", "THEN", "ELSE",
                            "ON", "HAVING", "BETWEEN", "BY"});
}

// Whether a[i] begins the operator ||.
bool isConcatenation(const std::vector<Token>& a, std::size_t i) {
    return i + 1 < a.size() && isPunct(a[i], '|') && isPunct(a[i + 1], '|');
}

// The operands of the || at a[i] that are no literal (a column, a call, an expression in
// parentheses), each as a choice of one arm, once.
void addJoinedOperands(const std::vector<Token>& a, std::size_t i, std::size_t uSelect,
                       std::vector<Choice>& aChoices) {
    const std::size_t l = prevSolid(a, i);
    const std::size_t uBefore = operandBegin(a, l);
    const std::size_t r = nextSolid(a, i + 2);
    const std::size_t uAfter = r < a.size() ? operandEnd(a, r) : std::string::npos;
    for (const auto& [b, e] :
         {std::pair(uBefore, l == std::string::npos ? l : l + 1), std::pair(r, uAfter)}) {
        if (b == std::string::npos || e == std::string::npos || b >= e ||
            (e == b + 1 && (a[b].m_kind != Token::Kind::Word || isWord(a[b], "NULL"))) ||
            std::ranges::any_of(aChoices, [&](const Choice& c) {
                return c.m_bJoined && c.m_uBegin == b && c.m_uEnd == e;
            })) {
            continue;
        }
        Choice joined{b, e, {{b, e}}, uSelect};
        joined.m_bJoined = true;
        aChoices.push_back(std::move(joined));
    }
}

// The choices of a statement (the calls of exact arithmetic, MIN(x) and MAX(x), IIF and the
// queries that are values among them, the operands of a concatenation), each with the SELECT it
// belongs to: the nearest one around it.
std::vector<Choice> choicesOf(const std::vector<Token>& a) {
    std::vector<Choice> aChoices;
    std::vector<std::size_t> auSelect{std::string::npos};  // per parenthesis level
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (isConcatenation(a, i)) {
            addJoinedOperands(a, i, auSelect.back(), aChoices);
            ++i;
        } else if (isPunct(a[i], '(')) {
            if (isScalarQuery(a, i, auSelect.back())) {
                const std::size_t uEnd = closingParenthesis(a, i) + 1;
                if (uEnd <= a.size()) {
                    Choice query{i, uEnd, {{i, uEnd}}, auSelect.back()};
                    query.m_bQuery = true;
                    aChoices.push_back(std::move(query));
                }
            }
            auSelect.push_back(auSelect.back());
        } else if (isPunct(a[i], ')') && auSelect.size() > 1) {
            auSelect.pop_back();
        } else if (isWord(a[i], "SELECT")) {
            auSelect.back() = i;
        } else if (isWord(a[i], "CASE")) {
            auto [aArms, uEnd] = caseArms(a, i);
            if (uEnd < a.size()) {
                aChoices.push_back({i, uEnd + 1, std::move(aArms), auSelect.back()});
            }
        } else if (a[i].m_kind == Token::Kind::Word && a[i].m_s == kStoreFunction &&
                   nextSolid(a, i + 1) < a.size() && isPunct(a[nextSolid(a, i + 1)], '(')) {
            const std::size_t uClose = closingParenthesis(a, nextSolid(a, i + 1));
            const auto aArms = uClose < a.size()
                                   ? callArguments(a, nextSolid(a, i + 1), uClose)
                                   : std::vector<std::pair<std::size_t, std::size_t>>{};
            if (aArms.size() == 2) {
                Choice store{i, uClose + 1, {aArms[0]}, auSelect.back()};
                store.m_bStore = true;
                aChoices.push_back(std::move(store));
            }
        } else if (isAnyWord(a[i],
                             {"COALESCE", "IFNULL", "NULLIF", "MIN", "MAX", "IIF", "SUM", "AVG"}) ||
                   isExactArithmeticCall(a[i])) {
            const std::size_t uOpen = nextSolid(a, i + 1);
            const std::size_t uClose = uOpen < a.size() && isPunct(a[uOpen], '(')
                                           ? closingParenthesis(a, uOpen)
                                           : a.size();
            auto aArms = uClose < a.size() ? callArguments(a, uOpen, uClose)
                                           : std::vector<std::pair<std::size_t, std::size_t>>{};
            // an aggregate of a window or a filter is SQLite's
            const bool bExtreme = isAnyWord(a[i], {"MIN", "MAX"});
            const std::size_t uNext = nextSolid(a, uClose + 1);
            const bool bOver = uNext < a.size() && isAnyWord(a[uNext], {"OVER", "FILTER"});
            // MIN(x, y, ...) and MAX(x, y, ...) pick among values compared with each other;
            // IIF(c, x, y) chooses as CASE WHEN c THEN x ELSE y END does
            const bool bPick = bExtreme && aArms.size() > 1;
            const bool bTotal = isAnyWord(a[i], {"SUM", "AVG"});
            if (isWord(a[i], "IIF") && !aArms.empty()) {
                aArms.erase(aArms.begin());
            }
            if (isExactArithmeticCall(a[i]) &&
                aArms.size() == (a[i].m_s == kNegateFunction ? 2u : 3u)) {
                aArms.pop_back();  // the width of an integer result, not an operand
            }
            if (!aArms.empty() && (!bExtreme || bPick || !bOver) &&
                (!bTotal || (aArms.size() == 1 && !bOver))) {
                Choice choice{i,
                              uClose + 1,
                              std::move(aArms),
                              auSelect.back(),
                              isExactArithmeticCall(a[i]),
                              isWord(a[i], "NULLIF"),
                              bExtreme && !bPick};
                choice.m_bTotal = bTotal;
                choice.m_bCompared = bPick || choice.m_bNullIf;
                aChoices.push_back(std::move(choice));
            }
        }
    }
    return aChoices;
}

// The FROM clause of the SELECT at a[uSelect] (empty for none), so that its values can be
// looked at in a query of their own.
// As [begin, end) tokens; an empty range for none.
std::pair<std::size_t, std::size_t> fromClauseRange(const std::vector<Token>& a,
                                                    std::size_t uSelect) {
    std::size_t uFrom = std::string::npos;
    std::size_t i = uSelect + 1;
    for (std::size_t nDepth = 0; i < a.size(); ++i) {
        if (nDepth == 0 && (isPunct(a[i], ')') || isPunct(a[i], ';') ||
                            isAnyWord(a[i], {"WHERE", "GROUP", "HAVING", "WINDOW", "ORDER", "LIMIT",
                                             "UNION", "INTERSECT", "EXCEPT"}))) {
            break;
        }
        if (uFrom == std::string::npos && nDepth == 0 && isWord(a[i], "FROM")) {
            uFrom = i;
        }
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') ? -1 : 0;
    }
    return uFrom == std::string::npos ? std::pair(i, i) : std::pair(uFrom, i);
}

// The WINDOW clause of the SELECT whose FROM clause ends at a[uFrom] (an empty range for none), so
// that a window its values name is there where they are looked at.
std::pair<std::size_t, std::size_t> windowClauseRange(const std::vector<Token>& a,
                                                      std::size_t uFrom) {
    std::size_t uWindow = std::string::npos;
    std::size_t i = uFrom;
    for (int nDepth = 0; i < a.size(); ++i) {
        if (nDepth == 0 && (isPunct(a[i], ')') || isPunct(a[i], ';') ||
                            isAnyWord(a[i], {"ORDER", "LIMIT", "UNION", "INTERSECT", "EXCEPT"}))) {
            break;
        }
        if (nDepth == 0 && isWord(a[i], "WINDOW")) {
            uWindow = i;
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') ? -1 : 0;
    }
    return uWindow == std::string::npos ? std::pair(i, i) : std::pair(uWindow, i);
}

// Where a value outside any SELECT reads its rows: FROM the table of an UPDATE or DELETE (with
// the alias it names it by, AS x), from none in the values of an INSERT; nullopt in another
// statement.
std::optional<std::string> statementSource(const std::vector<Token>& a) {
    std::size_t i = nextSolid(a, 0);
    if (i < a.size() && isWord(a[i], "INSERT")) {
        return std::string();
    }
    if (i < a.size() && isWord(a[i], "DELETE")) {
        i = nextSolid(a, i + 1);
        if (i >= a.size() || !isWord(a[i], "FROM")) {
            return std::nullopt;
        }
    } else if (i >= a.size() || !isWord(a[i], "UPDATE")) {
        return std::nullopt;
    }
    std::string sTable;
    for (i = nextSolid(a, i + 1); i < a.size() && (isName(a[i]) || isPunct(a[i], '.')) &&
                                  !isAnyWord(a[i], {"SET", "WHERE", "AS"});
         i = nextSolid(a, i + 1)) {
        sTable += a[i].m_s;
    }
    if (sTable.empty()) {
        return std::nullopt;
    }
    const std::size_t uAlias = i < a.size() && isWord(a[i], "AS") ? nextSolid(a, i + 1) : a.size();
    if (uAlias < a.size() && isName(a[uAlias]) && !isAnyWord(a[uAlias], {"SET", "WHERE"})) {
        sTable += " AS " + a[uAlias].m_s;
    }
    return "FROM " + sTable;
}

// The value of the tokens [b, e): without the blanks, the parentheses that enclose the whole
// and the check of a divisor for zero around it.
std::pair<std::size_t, std::size_t> innerRange(const std::vector<Token>& a, std::size_t b,
                                               std::size_t e) {
    for (;;) {
        b = nextSolid(a, b);
        while (e > b && a[e - 1].m_kind == Token::Kind::Space) {
            --e;
        }
        const std::size_t uOpen = b < e && a[b].m_s == kDivisorFunction ? nextSolid(a, b + 1) : b;
        if (e - uOpen < 2 || !isPunct(a[uOpen], '(') || closingParenthesis(a, uOpen) != e - 1) {
            return {b, e};
        }
        b = uOpen + 1;
        --e;
    }
}

// innerRange, but a query keeps its parentheses: (SELECT x ...) is a value as it stands.
std::pair<std::size_t, std::size_t> valueRange(const std::vector<Token>& a, std::size_t b,
                                               std::size_t e) {
    const auto r = innerRange(a, b, e);
    const std::size_t o = prevSolid(a, r.first);
    if (r.first >= r.second || !isWord(a[r.first], "SELECT") || o == std::string::npos || o < b ||
        !isPunct(a[o], '(')) {
        return r;
    }
    return {o, closingParenthesis(a, o) + 1};
}

// The value an operand of exact arithmetic [b, e) takes its type from: valueRange's, and that
// of the operand of a negation, which keeps its operand's type.
std::pair<std::size_t, std::size_t> operandRange(const std::vector<Token>& a, std::size_t b,
                                                 std::size_t e) {
    for (auto r = valueRange(a, b, e);;) {
        const std::size_t uOpen = nextSolid(a, r.first + 1);
        // a negation is of its operand's type, a divisor checked for zero of its own
        if (r.first >= r.second ||
            !isAnyWord(a[r.first], {"QUENDRAL_NEGATE", "QUENDRAL_DIVISOR"}) || uOpen >= r.second ||
            !isPunct(a[uOpen], '(') || closingParenthesis(a, uOpen) != r.second - 1) {
            return r;
        }
        r = valueRange(a, uOpen + 1, r.second - 1);
    }
}

// The range of a choice's value k that its type is looked at in.
std::pair<std::size_t, std::size_t> armRange(const std::vector<Token>& a, const Choice& choice,
                                             std::size_t k) {
    const auto [b, e] = choice.m_aArms[k];
    return choice.m_bArithmetic ? operandRange(a, b, e) : valueRange(a, b, e);
}

// The digits of a numeric literal [b, e), a sign in front of it allowed (a literal with a point
// comes to arithmetic as the text of its digits); nullopt for another value.
std::optional<std::string_view> literalDigits(const std::vector<Token>& a, std::size_t b,
                                              std::size_t e) {
    if (b < e && (isPunct(a[b], '-') || isPunct(a[b], '+'))) {
        b = nextSolid(a, b + 1);
    }
    if (e != b + 1 || (!isPlainNumber(a[b]) && a[b].m_kind != Token::Kind::String)) {
        return std::nullopt;
    }
    const std::string_view s = a[b].m_s;
    return a[b].m_kind == Token::Kind::String ? s.substr(1, s.size() - 2) : s;
}

bool isCharacterType(const std::optional<std::string>& sDeclared) {
    const auto type = sDeclared ? parseDeclaredType(*sDeclared) : std::nullopt;
    const std::uint16_t u = type ? type->uCode & ~1u : 0;
    return u == 448 || u == 452 || u == 456;
}

// What a choice's values are: a string among known numbers is a mismatch the database refuses;
// otherwise the type they are brought to where they mix a decimal with numbers alone: a FLOAT
// with a float among them, else a decimal of 38 digits at the largest scale of the decimals (a
// NUMBER with a NUMBER among them; for arithmetic the DECIMAL its operands derive, else a NUMBER).
struct ChoiceValues {
    bool m_bMismatch = false;
    std::optional<std::string> m_sType;
    bool m_bNarrowInteger = false;  // integer arithmetic of an INTEGER result (narrowInteger)
};

// What arithmetic on a date is: the function that computes it and the type of its result, or
// a form a database refuses.
struct MomentValues {
    std::string m_sFunction;
    std::string m_sType;
    bool m_bRefused = false;
};

bool isMarker(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    return e == b + 1 && isPunct(a[b], '?');
}

// The places ROUND's second argument [b, e) names: an integer literal's value (its sign
// allowed); nullopt for another value, whose places are known only as it runs.
std::optional<int> roundingPlaces(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    const auto sDigits = literalDigits(a, b, e);
    int n = 0;
    const std::string_view s = sDigits ? *sDigits : std::string_view();
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!sDigits || ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return b < e && isPunct(a[b], '-') ? -n : n;
}

// The shape of the result of exact arithmetic as a database derives it from its operands' (a
// literal's digits, a column's or a computed value's declared type; a marker's, that of the
// decimal it is computed with, as a literal of its kind); nullopt where it is a NUMBER.
std::optional<DecimalShape> derivedShape(const std::vector<Token>& a, const Choice& choice,
                                         const std::vector<std::optional<std::string>>& aTypes) {
    std::vector<std::optional<DecimalShape>> aShapes;
    std::vector<bool> abDecimal;  // a decimal: a literal with a point, a DECIMAL
    for (std::size_t k = 0; k < choice.m_aArms.size(); ++k) {
        const auto [b, e] = armRange(a, choice, k);
        if (const auto sDigits = literalDigits(a, b, e)) {
            aShapes.push_back(shapeOfLiteral(*sDigits));
            abDecimal.push_back(sDigits->find('.') != std::string_view::npos);
        } else {
            aShapes.push_back(aTypes[k] ? shapeOfDeclared(*aTypes[k]) : std::nullopt);
            abDecimal.push_back(armValueOf(aTypes[k]) == ArmValue::Decimal);
        }
    }
    aShapes.resize(2);
    abDecimal.resize(2);
    for (std::size_t k = 0; k < 2 && choice.m_aArms.size() == 2; ++k) {
        if (const auto [b, e] = armRange(a, choice, k); isMarker(a, b, e)) {
            aShapes[k] = abDecimal[1 - k] ? aShapes[1 - k] : std::nullopt;
        }
    }
    const std::string& sFunction = a[choice.m_uBegin].m_s;
    if (sFunction == kRoundFunction || (sFunction == kTruncFunction && choice.m_aArms.size() > 1)) {
        // ROUND(x) rounds to a whole number
        const auto places =
            choice.m_aArms.size() < 2
                ? std::optional(0)
                : roundingPlaces(a, armRange(a, choice, 1).first, armRange(a, choice, 1).second);
        return roundedShape(aShapes[0], places);
    }
    return resultShape(sFunction, aShapes[0], aShapes[1]);
}

// The shape of the result of exact arithmetic, from its operands' (a literal's digits, a
// column's or a computed value's declared type; a marker's, that of the decimal it is computed
// with, as a literal of its kind); nullopt where it is a NUMBER. A marker's value is not known
// before it is bound: the result keeps the scale so derived, with 38 digits, so that whatever
// value of up to 38 digits is bound computes (what a column holds is decided where it is stored).
std::optional<DecimalShape> arithmeticShape(const std::vector<Token>& a, const Choice& choice,
                                            const std::vector<std::optional<std::string>>& aTypes) {
    auto shape = derivedShape(a, choice, aTypes);
    const bool bMarker = std::ranges::any_of(
        std::views::iota(std::size_t{0}, choice.m_aArms.size()), [&](std::size_t k) {
            const auto [b, e] = armRange(a, choice, k);
            return isMarker(a, b, e);
        });
    if (shape && bMarker) {
        shape->m_nPrecision = kMaxDecimalDigits;
    }
    return shape;
}

// An operand of arithmetic as dates see it: whole days (an integer literal or column, a marker,
// a NULL of no type), a character literal that is a date, a DATE, another date, time, interval
// or period, or anything else.
enum class MomentOperand { Days, DateText, Date, Moment, Other };

MomentOperand momentOperand(const std::vector<Token>& a, std::size_t b, std::size_t e,
                            const std::optional<std::string>& sType) {
    if (isMarker(a, b, e) || (e == b + 1 && isWord(a[b], "NULL"))) {
        return MomentOperand::Days;
    }
    if (const auto sDigits = literalDigits(a, b, e)) {
        return sDigits->find_first_not_of("0123456789") == std::string_view::npos
                   ? MomentOperand::Days
               : e == b + 1 && a[b].m_kind == Token::Kind::String &&
                       dateInteger(SqlValue(std::string(*sDigits)))
                   ? MomentOperand::DateText
                   : MomentOperand::Other;
    }
    const auto type = sType ? parseDeclaredType(*sType) : std::nullopt;
    const std::uint16_t u = type ? type->uCode & ~1u : 0;
    return u == 748 || u == 752                                   ? MomentOperand::Date
           : u >= 760 && u <= 848                                 ? MomentOperand::Moment
           : isNumericCode(u) && u != 480 && u != 484 && u != 604 ? MomentOperand::Days
                                                                  : MomentOperand::Other;
}

// The form of x op y of two operands as dates see them: DATE + days (either first) and DATE -
// days a DATE, DATE - DATE the INTEGER of days between; nullopt for another.
std::optional<MomentValues> momentForm(const std::string& sFunction,
                                       const std::vector<MomentOperand>& aOperands) {
    const auto is = [&](MomentOperand x, MomentOperand y) {
        return aOperands.size() == 2 && aOperands[0] == x && aOperands[1] == y;
    };
    if (sFunction == kAddFunction && (is(MomentOperand::Date, MomentOperand::Days) ||
                                      is(MomentOperand::Days, MomentOperand::Date))) {
        return MomentValues{kDaysAfterFunction, "DATE"};
    }
    if (sFunction == kSubtractFunction && is(MomentOperand::Date, MomentOperand::Days)) {
        return MomentValues{kDaysBeforeFunction, "DATE"};
    }
    if (sFunction == kSubtractFunction && is(MomentOperand::Date, MomentOperand::Date)) {
        return MomentValues{kDaysBetweenFunction, "INTEGER"};
    }
    return std::nullopt;
}

// Arithmetic with a date, time, timestamp, interval or period operand: DATE + days (either
// first) and DATE - days a DATE, DATE - DATE the INTEGER of days between; any other form is
// refused, as a database refuses TIMESTAMP + 1 or DATE * 2 (and as the test database refuses
// the interval arithmetic it does not compute). Beside such a value a character literal that is
// a date is a DATE, and a NULL of no type whole days, as a marker is: dt - NULL is a DATE, and
// NULL - dt refused as 1 - dt is. nullopt where no operand is such a value.
std::optional<MomentValues> momentArithmetic(
    const std::vector<Token>& a, const Choice& choice,
    const std::vector<std::optional<std::string>>& aTypes) {
    std::vector<MomentOperand> aOperands;
    for (std::size_t k = 0; k < choice.m_aArms.size(); ++k) {
        const auto [b, e] = armRange(a, choice, k);
        aOperands.push_back(momentOperand(a, b, e, aTypes[k]));
    }
    if (std::ranges::none_of(aOperands, [](MomentOperand o) {
            return o == MomentOperand::Date || o == MomentOperand::Moment;
        })) {
        return std::nullopt;
    }
    std::ranges::replace(aOperands, MomentOperand::DateText, MomentOperand::Date);
    return momentForm(a[choice.m_uBegin].m_s, aOperands).value_or(MomentValues{{}, {}, true});
}

ChoiceValues choiceValues(const std::vector<Token>& a, const Choice& choice,
                          const std::vector<std::optional<std::string>>& aTypes) {
    // NULL computed with a number (d + NULL, NULL * f) is a NULL of that number's type
    for (std::size_t k = 0; choice.m_bArithmetic && choice.m_aArms.size() == 2 && k < 2; ++k) {
        const auto [b, e] = armRange(a, choice, k);
        const auto partner = aTypes[1 - k] ? parseDeclaredType(*aTypes[1 - k]) : std::nullopt;
        if (e == b + 1 && isWord(a[b], "NULL") && partner && isNumericCode(partner->uCode)) {
            return {false, aTypes[1 - k]};
        }
    }
    bool bDecimal = false;
    bool bFloat = false;
    bool bNumber = choice.m_bArithmetic;
    bool bString = false;
    bool bKnownNumber = false;
    bool bOther = false;
    bool bMarker = false;  // arithmetic of a marker: its type is not the value bound's
    int nScale = 0;
    for (std::size_t k = 0; k < choice.m_aArms.size(); ++k) {
        const auto [b, e] = armRange(a, choice, k);
        const bool bCompared = choice.m_bNullIf && k > 0;
        bMarker = bMarker || (choice.m_bArithmetic && isMarker(a, b, e));
        if (e == b + 1 &&
            (a[b].m_kind == Token::Kind::String || isWord(a[b], "NULL") || isPlainNumber(a[b]))) {
            // an exact literal of arithmetic is the text of its digits, one with a point a
            // decimal of them
            const bool bText = a[b].m_kind == Token::Kind::String && !choice.m_bArithmetic;
            bString = bString || (bText && !bCompared);
            bKnownNumber = bKnownNumber || isPlainNumber(a[b]);
            const auto sDigits = choice.m_bArithmetic ? literalDigits(a, b, e) : std::nullopt;
            bDecimal = bDecimal || (sDigits && sDigits->find('.') != std::string_view::npos);
            continue;
        }
        if (isCharacterType(aTypes[k])) {
            bString = bString || !bCompared;
            bOther = true;
            continue;
        }
        switch (armValueOf(aTypes[k])) {
            case ArmValue::Decimal: {
                const auto type = parseDeclaredType(*aTypes[k]);
                bDecimal = true;
                bKnownNumber = true;
                bNumber = bNumber || type->uCode != 484;
                nScale = std::max<int>(nScale, type->uScale);
                break;
            }
            case ArmValue::Float:
                bFloat = true;
                bKnownNumber = true;
                break;
            case ArmValue::Number:
                bKnownNumber = bKnownNumber || aTypes[k].has_value();
                break;
            default:
                bOther = true;
        }
    }
    if (bString && bKnownNumber && !choice.m_bArithmetic) {
        return {true, std::nullopt};
    }
    if (choice.m_bExtreme || choice.m_bQuery) {
        return {false, bDecimal ? aTypes[0] : std::nullopt};
    }
    if (choice.m_bTotal) {
        // the SUM of a DECIMAL(p,s) a DECIMAL(38,s), of a NUMBER a NUMBER; an AVG a NUMBER
        const bool bAverage = isWord(a[choice.m_uBegin], "AVG");
        return {false, !bDecimal             ? std::nullopt
                       : bAverage || bNumber ? std::optional<std::string>("NUMBER")
                                             : "DECIMAL(38," + std::to_string(nScale) + ")"};
    }
    if ((!bDecimal && !bMarker) || bOther || bString || (bFloat && choice.m_bArithmetic)) {
        return {};
    }
    if (const auto shape =
            choice.m_bArithmetic ? arithmeticShape(a, choice, aTypes) : std::nullopt) {
        return {false, declaredDecimal(*shape)};
    }
    return {false, bFloat    ? std::string("FLOAT")
                   : bNumber ? std::string("NUMBER")
                             : "DECIMAL(38," + std::to_string(nScale) + ")"};
}

// Whether the tokens [b, e) name a column alone (x, t.x), whose declared type is its own.
bool isColumnName(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    return b < e && std::ranges::all_of(std::views::iota(b, e), [&](std::size_t i) {
               return isName(a[i]) || isPunct(a[i], '.');
           });
}

// Whether the tokens [b, e) are a CAST as the stored-value rules give it, quendral_store(x,
// 'type'), whose value is of that type.
bool isStoreCall(const std::vector<Token>& a, std::size_t b, std::size_t e) {
    const std::size_t uOpen = nextSolid(a, b + 1);
    return b < e && a[b].m_s == kStoreFunction && uOpen < e && isPunct(a[uOpen], '(') &&
           closingParenthesis(a, uOpen) == e - 1;
}

// Whether x + y, x - y, x * y, x / y or -x is integer arithmetic whose result is an INTEGER, as
// a database types it: each operand an integer literal of 32 bits, a column of BYTEINT, SMALLINT
// or INTEGER or a CAST to one (a marker described as one), or such arithmetic itself
// (kNarrowInteger in mapDone). A BIGINT, a decimal, a float or a value of no known type makes it
// none.
inline constexpr const char* kNarrowInteger = "INTEGER";
bool narrowInteger(const std::vector<Token>& a, const Choice& choice,
                   const std::vector<std::optional<std::string>>& aTypes,
                   const std::map<std::pair<std::size_t, std::size_t>, std::string>& mapDone) {
    const std::string& sFunction = a[choice.m_uBegin].m_s;
    const std::size_t uOperands = sFunction == kNegateFunction ? 1 : 2;
    if (choice.m_aArms.size() != uOperands ||
        (sFunction != kAddFunction && sFunction != kSubtractFunction &&
         sFunction != kMultiplyFunction && sFunction != kDivideFunction &&
         sFunction != kNegateFunction)) {
        return false;
    }
    return std::ranges::all_of(std::views::iota(std::size_t{0}, uOperands), [&](std::size_t k) {
        const auto [b, e] = armRange(a, choice, k);
        const auto sDigits = literalDigits(a, b, e);
        std::int32_t n = 0;
        if (sDigits && isPlainNumber(a[e - 1])) {
            const auto [p, ec] =
                std::from_chars(sDigits->data(), sDigits->data() + sDigits->size(), n);
            return ec == std::errc() && p == sDigits->data() + sDigits->size();
        }
        if (const auto it = mapDone.find({b, e}); it != mapDone.end()) {
            return it->second == kNarrowInteger;
        }
        const auto type = (isColumnName(a, b, e) || isStoreCall(a, b, e)) && aTypes[k]
                              ? parseDeclaredType(*aTypes[k])
                              : std::nullopt;
        const std::size_t uWidth = type ? integerWidth(type->uCode) : 0;
        return uWidth > 0 && uWidth <= 4;
    });
}

// Per choice, the types of its values as a query of their own over the rows it reads sees
// them: the type of a choice among them that was brought to one form stands for it; nullopt
// where it cannot be looked at on its own.
std::optional<std::vector<std::optional<std::string>>> choiceArmTypes(
    const std::vector<Token>& a, const Choice& choice, const std::string& sWith,
    const std::string& sSource, const DeclaredTypesOf& typesOf,
    const std::map<std::pair<std::size_t, std::size_t>, std::string>& mapDone) {
    std::string sProbe;
    for (std::size_t k = 0; k < choice.m_aArms.size(); ++k) {
        const auto [f, l] = armRange(a, choice, k);
        // as written: a comparison of two characters (<=, <>) is two tokens
        sProbe += (sProbe.empty() ? "" : ", ") + textOf(a, f, l);
    }
    auto aTypes = typesOf(sWith + "SELECT " + sProbe + " " + sSource);
    if (!aTypes || aTypes->size() != choice.m_aArms.size()) {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < choice.m_aArms.size(); ++k) {
        if (const auto it = mapDone.find(armRange(a, choice, k)); it != mapDone.end()) {
            (*aTypes)[k] = it->second;
        }
    }
    if (choice.m_bQuery) {
        // a query's value brought to one form where it is computed (SELECT MAX(d) ..., SELECT
        // d + 1 ...): of the type it was given there
        const std::size_t uSelect = nextSolid(a, choice.m_uBegin + 1);
        const auto aItems = resultItems(a, uSelect, choice.m_uEnd - 1);
        const ResultItem item = aItems.size() == 1
                                    ? resultItem(a, aItems[0].first, aItems[0].second)
                                    : ResultItem{0, 0, false};
        if (const auto it = mapDone.find(innerRange(a, item.m_uBegin, item.m_uEnd));
            item.m_uBegin < item.m_uEnd && it != mapDone.end()) {
            (*aTypes)[0] = it->second;
        }
    }
    return aTypes;
}

// The items of the result list of the SELECT at a[uSelect].
std::vector<ResultItem> resultItemsOf(const std::vector<Token>& a, std::size_t uSelect) {
    std::vector<ResultItem> aItems;
    for (const auto& [b, e] : resultItems(a, uSelect, a.size())) {
        aItems.push_back(resultItem(a, b, e));
    }
    return aItems;
}

// The text put around the tokens of a statement as its choices take their one form.
struct ChoiceForms {
    explicit ChoiceForms(const std::vector<Token>& a)
        : m_a(a), m_asBefore(a.size()), m_asAfter(a.size()), m_asAlias(a.size()) {
        for (const Token& t : a) {
            m_asToken.push_back(t.m_s);
        }
    }

    // A CAST's value of a known type: the type named after the type it is cast to, so that
    // the value is converted from it (a decimal's text at its scale, a timestamp's day).
    void castFrom(const Choice& choice, const std::string& sType) {
        m_asBefore[choice.m_uEnd - 1] = ", '" + sType + "'" + m_asBefore[choice.m_uEnd - 1];
    }

    // Arithmetic on a date as the function that computes it, its value as a column of its
    // type keeps it; an item of the result list around it keeps the name it had.
    void moment(const Choice& choice, const std::string& sFunction, const std::string& sType) {
        m_asToken[choice.m_uBegin] = sFunction;
        m_asBefore[choice.m_uBegin] =
            std::string(kStoreFunction) + "(" + m_asBefore[choice.m_uBegin];
        m_asAfter[choice.m_uEnd - 1] += ", '" + sType + "')";
        keepTitle(choice);
    }

    // The tokens [b, e) in the one form of decimals of the type: the text of their worth,
    // compared by it.
    void oneForm(std::size_t b, std::size_t e, const std::string& sType) {
        m_asBefore[b] = std::string("CAST(") + kDecimalFunction + "(" + m_asBefore[b];
        m_asAfter[e - 1] += ", '" + sType + "') AS TEXT) COLLATE " + kNumberCollation;
    }

    // The choice in its one form (NULLIF's values too, which it compares); an item of the
    // result list around it keeps the name it had. A MIN or MAX that is an item of its own of
    // the statement's result list stays as it is, its column of its argument's type; in a
    // query inside the statement (a derived table, a common table expression) it takes the
    // one form, since its column there is compared where it is read. So does a SUM or AVG
    // there, whose value is computed with where it is read.
    void give(const Choice& choice, const std::string& sType) {
        const std::vector<ResultItem> aItems = choice.m_uSelect == std::string::npos
                                                   ? std::vector<ResultItem>{}
                                                   : resultItemsOf(m_a, choice.m_uSelect);
        const auto range = std::pair(choice.m_uBegin, choice.m_uEnd);
        // a SUM or AVG read where it is computed is marked exact as it is; read through a
        // derived table or a common table expression, a value keeps no mark
        if (choice.m_bTotal && !nested(choice.m_uSelect)) {
            return;
        }
        if (choice.m_bExtreme && !nested(choice.m_uSelect) &&
            std::ranges::any_of(aItems, [&](const ResultItem& item) {
                return innerRange(m_a, item.m_uBegin, item.m_uEnd) == range;
            })) {
            return;
        }
        oneForm(choice.m_uBegin, choice.m_uEnd, sType);
        for (const auto& [b, e] : choice.m_bCompared
                                      ? choice.m_aArms
                                      : std::vector<std::pair<std::size_t, std::size_t>>{}) {
            const auto [f, l] = valueRange(m_a, b, e);
            oneForm(f, l, sType);
        }
        keepTitle(choice);
    }

    // An item of the result list around the choice keeps the name it had.
    void keepTitle(const Choice& choice) {
        if (choice.m_uSelect == std::string::npos) {
            return;
        }
        for (const ResultItem& item : resultItemsOf(m_a, choice.m_uSelect)) {
            if (!item.m_bAlias && item.m_uBegin <= choice.m_uBegin &&
                choice.m_uEnd <= item.m_uEnd) {
                m_asAlias[prevSolid(m_a, item.m_uEnd)] =
                    " AS " + columnNameOf(m_a, item.m_uBegin, item.m_uEnd);
            }
        }
    }

    // A CHAR(n) operand of a concatenation joined with its blanks, quendral_padded(x, n).
    void pad(const Choice& choice, std::uint64_t uLength) {
        m_asBefore[choice.m_uBegin] =
            std::string(kPaddedFunction) + "(" + m_asBefore[choice.m_uBegin];
        m_asAfter[choice.m_uEnd - 1] += ", " + std::to_string(uLength) + ")";
        keepTitle(choice);
    }

    // Integer arithmetic of an INTEGER result: its call is given the width, 4 bytes.
    void narrow(const Choice& choice) {
        m_asBefore[choice.m_uEnd - 1] = ", 4" + m_asBefore[choice.m_uEnd - 1];
    }

    // Whether the SELECT at m_a[uSelect] stands inside parentheses.
    bool nested(std::size_t uSelect) const {
        int nDepth = 0;
        for (std::size_t i = 0; i < uSelect && i < m_a.size(); ++i) {
            nDepth += opensParenthesis(m_a[i]) ? 1 : isPunct(m_a[i], ')') ? -1 : 0;
        }
        return nDepth > 0;
    }

    std::string text(std::size_t uSize) const { return text(0, m_a.size(), uSize); }

    // The tokens [b, e) with the forms given so far, so that a query of a choice around them
    // meets them in their one form.
    std::string text(std::size_t b, std::size_t e, std::size_t uSize = 0) const {
        std::string out;
        out.reserve(uSize + 64);
        for (std::size_t i = b; i < e; ++i) {
            out += m_asBefore[i] + m_asToken[i] + m_asAfter[i] + m_asAlias[i];
        }
        return out;
    }

    const std::vector<Token>& m_a;
    std::vector<std::string> m_asToken;  // each token as it is sent
    std::vector<std::string> m_asBefore;
    std::vector<std::string> m_asAfter;
    std::vector<std::string> m_asAlias;
};

}  // namespace

namespace {

// Where the common table expressions of a WITH clause a[uWith, uWithEnd) end: the commas
// between them and the clause's end.
std::vector<std::size_t> tableExpressionEnds(const std::vector<Token>& a, std::size_t uWith,
                                             std::size_t uWithEnd) {
    std::vector<std::size_t> auEnds;
    for (std::size_t i = uWith, nDepth = 0; i < uWithEnd; ++i) {
        if (nDepth == 0 && isPunct(a[i], ',')) {
            auEnds.push_back(i);
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') && nDepth > 0 ? -1 : 0;
    }
    auEnds.push_back(uWithEnd);
    return auEnds;
}

}  // namespace

ComparableChoices withComparableChoices(const std::string& sSql, const DeclaredTypesOf& typesOf) {
    const std::vector<Token> a = tokenize(sSql);
    std::vector<Choice> aChoices = choicesOf(a);
    // the inner choices first, so that a choice among them meets them in their one form, and
    // those of the common table expressions before those of the queries that read them
    const auto [uWith, uWithEnd] = withClauseRange(a);
    const std::vector<std::size_t> auExpressionEnds = tableExpressionEnds(a, uWith, uWithEnd);
    std::ranges::sort(aChoices, std::greater<>{}, [&](const Choice& c) {
        // a common table expression before the ones after it, which may read it
        const auto nLater = std::ranges::count_if(
            auExpressionEnds, [&c](std::size_t uEnd) { return uEnd > c.m_uBegin; });
        return std::tuple(c.m_uBegin < uWithEnd, nLater, c.m_uBegin);
    });
    const std::optional<std::string> sStatementSource = statementSource(a);
    std::map<std::pair<std::size_t, std::size_t>, std::string> mapDone;
    ChoiceForms forms(a);
    bool bFormed = false;  // a CAST names its value's own type, a CHAR is joined with its blanks
    for (const Choice& choice : aChoices) {
        const auto range = choice.m_uSelect == std::string::npos
                               ? std::pair<std::size_t, std::size_t>()
                               : fromClauseRange(a, choice.m_uSelect);
        const auto window = choice.m_uSelect == std::string::npos
                                ? std::pair<std::size_t, std::size_t>()
                                : windowClauseRange(a, range.second);
        const std::optional<std::string> sSource =
            choice.m_uSelect == std::string::npos
                ? sStatementSource
                : std::optional<std::string>(forms.text(range.first, range.second) + " " +
                                             forms.text(window.first, window.second));
        const auto aTypes = sSource ? choiceArmTypes(a, choice, forms.text(uWith, uWithEnd),
                                                     *sSource, typesOf, mapDone)
                                    : std::nullopt;
        if (choice.m_bStore) {
            if (aTypes && aTypes->front()) {
                forms.castFrom(choice, *aTypes->front());
                bFormed = true;
            }
            continue;
        }
        if (choice.m_bJoined) {
            const auto type =
                aTypes && aTypes->front() ? parseDeclaredType(*aTypes->front()) : std::nullopt;
            if (type && (type->uCode & ~1u) == 452) {
                forms.pad(choice, type->uLength);
                bFormed = true;
            }
            continue;
        }
        const auto moment =
            aTypes && choice.m_bArithmetic ? momentArithmetic(a, choice, *aTypes) : std::nullopt;
        if (moment && moment->m_bRefused) {
            return {sSql, false, true};
        }
        if (moment) {
            mapDone.emplace(std::pair(choice.m_uBegin, choice.m_uEnd), moment->m_sType);
            forms.moment(choice, moment->m_sFunction, moment->m_sType);
            continue;
        }
        ChoiceValues values = aTypes ? choiceValues(a, choice, *aTypes) : ChoiceValues{};
        values.m_bNarrowInteger = aTypes && !values.m_bMismatch && !values.m_sType &&
                                  narrowInteger(a, choice, *aTypes, mapDone);
        if (values.m_bMismatch) {
            return {sSql, true};
        }
        if (values.m_sType) {
            mapDone.emplace(std::pair(choice.m_uBegin, choice.m_uEnd), *values.m_sType);
            forms.give(choice, *values.m_sType);
        } else if (values.m_bNarrowInteger) {
            // the result is an INTEGER: the engine refuses one past 32 bits
            mapDone.emplace(std::pair(choice.m_uBegin, choice.m_uEnd), kNarrowInteger);
            forms.narrow(choice);
        }
    }
    return {mapDone.empty() && !bFormed ? sSql : forms.text(sSql.size()), false};
}

namespace {

std::vector<std::pair<std::size_t, std::size_t>> listItems(const std::vector<Token>& a,
                                                           std::size_t uFrom, std::size_t uTo);

bool isNumericType(const std::optional<std::string>& sDeclared) {
    const auto type = sDeclared ? parseDeclaredType(*sDeclared) : std::nullopt;
    const std::uint16_t u = type ? type->uCode & ~1u : 0;
    return u == 480 || u == 484 || u == 496 || u == 500 || u == 600 || u == 604 || u == 756;
}

// An operand of a comparison, as far as a string compared with a number is concerned: a
// column alone (whose type is looked at), a number (a literal, a decimal in its one form), or
// anything else.
struct ComparedOperand {
    enum class Kind { Column, Number, Other } m_kind = Kind::Other;
    std::size_t m_uBegin = 0;
    std::size_t m_uEnd = 0;
};

// Whether the tokens end at a[e] with the one form of decimals (... COLLATE quendral_number).
bool endsInOneForm(const std::vector<Token>& a, std::size_t e) {
    const std::size_t k = prevSolid(a, e);
    return a[e].m_s == kNumberCollation && k != std::string::npos && isWord(a[k], "COLLATE");
}

// The operand that ends just before a[p], the first token of a comparison.
ComparedOperand operandBefore(const std::vector<Token>& a, std::size_t p) {
    const std::size_t j = prevSolid(a, p);
    if (j == std::string::npos) {
        return {};
    }
    if (endsInOneForm(a, j)) {
        return {ComparedOperand::Kind::Number, j, j + 1};
    }
    if (columnEndsBefore(a, p)) {
        return {ComparedOperand::Kind::Column, operandBegin(a, j), j + 1};
    }
    if (!isPlainNumber(a[j])) {
        return {};
    }
    std::size_t b = j;
    std::size_t o = prevSolid(a, j);
    if (o != std::string::npos && (isPunct(a[o], '-') || isPunct(a[o], '+'))) {
        b = o;
        o = prevSolid(a, o);
    }
    // a literal alone, not an operand of arithmetic
    if (o == std::string::npos || isClauseWord(a[o]) || opensParenthesis(a[o]) ||
        isPunct(a[o], ',') || isComparison(a[o])) {
        return {ComparedOperand::Kind::Number, b, j + 1};
    }
    return {};
}

// The operand that begins at a[r], after a comparison.
ComparedOperand operandAt(const std::vector<Token>& a, std::size_t r) {
    if (r >= a.size()) {
        return {};
    }
    if (isWord(a[r], "CAST")) {
        const std::size_t o = nextSolid(a, r + 1);
        const std::size_t f = o < a.size() ? nextSolid(a, o + 1) : a.size();
        const std::size_t c =
            o < a.size() && isPunct(a[o], '(') ? closingParenthesis(a, o) : a.size();
        const std::size_t k = c < a.size() ? nextSolid(a, c + 1) : a.size();
        const std::size_t n = k < a.size() ? nextSolid(a, k + 1) : a.size();
        if (f < a.size() && a[f].m_s == kDecimalFunction && n < a.size() && endsInOneForm(a, n)) {
            return {ComparedOperand::Kind::Number, r, n + 1};
        }
        return {};
    }
    if (columnBeginsAt(a, r)) {
        const std::size_t e = operandEnd(a, r);
        const std::size_t k = nextSolid(a, e);
        if (e != std::string::npos && (k >= a.size() || !isWord(a[k], "COLLATE"))) {
            return {ComparedOperand::Kind::Column, r, e};
        }
        return {};
    }
    const std::size_t j = (isPunct(a[r], '-') || isPunct(a[r], '+')) ? nextSolid(a, r + 1) : r;
    if (j < a.size() && isPlainNumber(a[j])) {
        const std::size_t k = nextSolid(a, j + 1);
        if (k >= a.size() || !isOperator(a[k])) {
            return {ComparedOperand::Kind::Number, r, j + 1};
        }
    }
    return {};
}

// The comparisons of a statement that meet a string with a number, and the strings that a
// database converts to numbers there.
class StringComparisons {
public:
    StringComparisons(const std::vector<Token>& a, const DeclaredTypesOf& typesOf)
        : m_a(a),
          m_typesOf(typesOf),
          m_sWith(withClauseOf(a)),
          m_sStatementSource(statementSource(a)),
          m_asBefore(a.size()),
          m_asAfter(a.size()) {}

    // The comparison whose operators are a[p, q], in the SELECT at a[uSelect] (npos: the
    // statement's own rows).
    void compare(std::size_t p, std::size_t q, std::size_t uSelect) {
        const ComparedOperand left = operandBefore(m_a, p);
        const std::size_t r = nextSolid(m_a, q + 1);
        const ComparedOperand right = operandAt(m_a, r);
        meet(left, right, uSelect);
        meet(right, left, uSelect);
        meetIntervals(left, right, uSelect);
        const std::size_t l = prevSolid(m_a, p);
        if (l != std::string::npos && (isLongDecimal(l) || endsInOneForm(m_a, l))) {
            meetDecimal(right, uSelect);
        }
        if (isLongDecimal(r) ||
            (right.m_kind == ComparedOperand::Kind::Number && isWord(m_a[r], "CAST"))) {
            meetDecimal(left, uSelect);
        }
    }

    // x [NOT] IN (...), x [NOT] BETWEEN y AND z at a[p] (the IN, the BETWEEN or the NOT).
    void compareWithList(std::size_t p, std::size_t uWord, std::size_t uSelect) {
        const ComparedOperand left = operandBefore(m_a, p);
        const std::size_t r = nextSolid(m_a, uWord + 1);
        if (left.m_kind != ComparedOperand::Kind::Column || r >= m_a.size()) {
            return;
        }
        if (isWord(m_a[uWord], "BETWEEN")) {
            meet(left, operandAt(m_a, r), uSelect);
            const std::size_t uAnd = betweenAnd(r);
            for (const std::size_t b : {r, uAnd < m_a.size() ? nextSolid(m_a, uAnd + 1) : uAnd}) {
                meetDecimalAt(left, b, uSelect);
            }
            return;
        }
        if (!isPunct(m_a[r], '(')) {
            return;
        }
        const std::size_t c = closingParenthesis(m_a, r);
        const std::size_t s = nextSolid(m_a, r + 1);
        if (c >= m_a.size() || s >= c) {
            return;
        }
        if (isWord(m_a[s], "SELECT")) {
            const auto aTypes = m_typesOf(m_sWith + textOf(m_a, s, c));
            if (aTypes && aTypes->size() == 1 && isNumericType(aTypes->front())) {
                meetNumber(left, uSelect);
            }
            return;
        }
        for (const auto& [b, e] : listItems(m_a, r + 1, c)) {
            meetDecimalAt(left, nextSolid(m_a, b), uSelect);
        }
        for (const auto& [b, e] : listItems(m_a, r + 1, c)) {
            const ComparedOperand item = operandAt(m_a, b);
            if (item.m_kind == ComparedOperand::Kind::Number && item.m_uEnd == e) {
                meetNumber(left, uSelect);
                return;
            }
        }
    }

    std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < m_a.size(); ++i) {
            out += m_asBefore[i] + m_a[i].m_s + m_asAfter[i];
        }
        return out;
    }

    bool changed() const { return m_bChanged; }

private:
    void meet(const ComparedOperand& x, const ComparedOperand& y, std::size_t uSelect) {
        if (x.m_kind != ComparedOperand::Kind::Column ||
            (y.m_kind == ComparedOperand::Kind::Column && !isNumericType(typeOf(y, uSelect))) ||
            y.m_kind == ComparedOperand::Kind::Other) {
            return;
        }
        meetNumber(x, uSelect);
    }

    // A character column x compared with a number: converted to the number it reads as, as a
    // NUMBER column keeps it (2620 for a text that is none), in the one form of decimals.
    void meetNumber(const ComparedOperand& x, std::size_t uSelect) {
        if (!m_asBefore[x.m_uBegin].empty() || !isCharacterType(typeOf(x, uSelect))) {
            return;
        }
        byWorth(x);
    }

    // The column x as the number it holds or reads as, as a NUMBER column keeps it, in the one
    // form of decimals.
    void byWorth(const ComparedOperand& x) {
        m_asBefore[x.m_uBegin] = std::string("CAST(") + kStoreFunction + "(";
        m_asAfter[x.m_uEnd - 1] = std::string(", 'NUMBER') AS TEXT) COLLATE ") + kNumberCollation;
        m_bChanged = true;
    }

    // Whether a[i] is a numeric literal of more digits than a double keeps, as the text of its
    // digits (the form a literal compared with a column takes) or quoted so.
    bool isLongDecimal(std::size_t i) const {
        if (i >= m_a.size() || m_a[i].m_kind != Token::Kind::String || m_a[i].m_s.size() < 3) {
            return false;
        }
        std::string_view s = std::string_view(m_a[i].m_s).substr(1, m_a[i].m_s.size() - 2);
        s.remove_prefix(s.starts_with('-') || s.starts_with('+') ? 1 : 0);
        return isLongLiteral(s);
    }

    // The AND of x BETWEEN a[r] ... AND ...; npos for none.
    std::size_t betweenAnd(std::size_t r) const {
        for (std::size_t k = r, nDepth = 0; k < m_a.size(); ++k) {
            if (nDepth == 0 && isWord(m_a[k], "AND")) {
                return k;
            }
            nDepth += opensParenthesis(m_a[k]) ? 1 : isPunct(m_a[k], ')') && nDepth > 0 ? -1 : 0;
        }
        return std::string::npos;
    }

    // x compared with the value that begins at a[b], where that is a decimal of more digits
    // than a double keeps (a long literal, a decimal in its one form).
    void meetDecimalAt(const ComparedOperand& x, std::size_t b, std::size_t uSelect) {
        if (b < m_a.size() &&
            (isLongDecimal(b) || (isWord(m_a[b], "CAST") &&
                                  operandAt(m_a, b).m_kind == ComparedOperand::Kind::Number))) {
            meetDecimal(x, uSelect);
        }
    }

    // An integer column x compared with a decimal of more digits than a double keeps, which
    // SQLite would read as a double beside it: compared by worth, x as the decimal text of its
    // number, in the one form of decimals (b = 9007199254740993.0 finds 9007199254740993).
    void meetDecimal(const ComparedOperand& x, std::size_t uSelect) {
        if (x.m_kind != ComparedOperand::Kind::Column || !m_asBefore[x.m_uBegin].empty()) {
            return;
        }
        const auto sType = typeOf(x, uSelect);
        const auto type = sType ? parseDeclaredType(*sType) : std::nullopt;
        if (type && integerWidth(type->uCode) > 0) {
            byWorth(x);
        }
    }

    // Two INTERVAL columns of two types of one kind (DAY TO SECOND and HOUR), whose texts have
    // two forms: each compared by its worth in months or seconds.
    void meetIntervals(const ComparedOperand& x, const ComparedOperand& y, std::size_t uSelect) {
        if (x.m_kind != ComparedOperand::Kind::Column ||
            y.m_kind != ComparedOperand::Kind::Column) {
            return;
        }
        const auto sX = typeOf(x, uSelect);
        const auto sY = typeOf(y, uSelect);
        const auto tX = sX ? parseDeclaredType(*sX) : std::nullopt;
        const auto tY = sY ? parseDeclaredType(*sY) : std::nullopt;
        const auto kindOf = [](const std::optional<ColumnType>& t) {
            return !t || t->uCode < 776 || t->uCode > 824 ? 0 : t->uCode <= 784 ? 1 : 2;
        };
        if (kindOf(tX) == 0 || kindOf(tX) != kindOf(tY) || tX->uCode == tY->uCode ||
            !m_asBefore[x.m_uBegin].empty() || !m_asBefore[y.m_uBegin].empty()) {
            return;
        }
        for (const auto& [z, sType] : {std::pair(x, *sX), std::pair(y, *sY)}) {
            m_asBefore[z.m_uBegin] = std::string("CAST(") + kIntervalWorthFunction + "(";
            m_asAfter[z.m_uEnd - 1] =
                ", '" + sType + "') AS TEXT) COLLATE " + std::string(kNumberCollation);
        }
        m_bChanged = true;
    }

    std::optional<std::string> typeOf(const ComparedOperand& x, std::size_t uSelect) {
        std::optional<std::string> sSource = m_sStatementSource;
        if (uSelect != std::string::npos) {
            const auto [b, e] = fromClauseRange(m_a, uSelect);
            sSource = textOf(m_a, b, e);
        }
        if (!sSource) {
            return std::nullopt;
        }
        const std::string sQuery =
            m_sWith + "SELECT " + textOf(m_a, x.m_uBegin, x.m_uEnd) + " " + *sSource;
        auto it = m_mapTypes.find(sQuery);
        if (it == m_mapTypes.end()) {
            const auto aTypes = m_typesOf(sQuery);
            it =
                m_mapTypes
                    .emplace(sQuery, aTypes && aTypes->size() == 1 ? aTypes->front() : std::nullopt)
                    .first;
        }
        return it->second;
    }

    const std::vector<Token>& m_a;
    const DeclaredTypesOf& m_typesOf;
    std::string m_sWith;
    std::optional<std::string> m_sStatementSource;
    std::vector<std::string> m_asBefore;
    std::vector<std::string> m_asAfter;
    std::map<std::string, std::optional<std::string>> m_mapTypes;
    bool m_bChanged = false;
};

}  // namespace

std::string withStringsComparedAsNumbers(const std::string& sSql, const DeclaredTypesOf& typesOf) {
    const std::vector<Token> a = tokenize(sSql);
    StringComparisons comparisons(a, typesOf);
    std::vector<std::size_t> auSelect{std::string::npos};  // per parenthesis level
    const std::size_t uFirst = nextSolid(a, 0);
    const bool bUpdate = uFirst < a.size() && isWord(a[uFirst], "UPDATE");
    bool bInSet = false;  // in the assignments of an UPDATE, whose = is no comparison
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (opensParenthesis(a[i])) {
            auSelect.push_back(auSelect.back());
        } else if (isPunct(a[i], ')') && auSelect.size() > 1) {
            auSelect.pop_back();
        } else if (isWord(a[i], "SELECT")) {
            auSelect.back() = i;
        } else if (bUpdate && auSelect.size() == 1 && isAnyWord(a[i], {"SET", "WHERE", "FROM"})) {
            bInSet = isWord(a[i], "SET");
        } else if (isComparison(a[i]) && !(bInSet && auSelect.size() == 1)) {
            std::size_t q = i;
            while (q + 1 < a.size() && isComparison(a[q + 1])) {
                ++q;
            }
            comparisons.compare(i, q, auSelect.back());
            i = q;
        } else if (isAnyWord(a[i], {"IN", "BETWEEN"})) {
            const std::size_t n = prevSolid(a, i);
            const std::size_t p = n != std::string::npos && isWord(a[n], "NOT") ? n : i;
            comparisons.compareWithList(p, i, auSelect.back());
        }
    }
    return comparisons.changed() ? comparisons.text() : sSql;
}

namespace {

// The items of the result list of the first SELECT outside parentheses (the one whose columns
// are the statement's), each without its alias and the parentheses around it; none without one.
std::vector<std::pair<std::size_t, std::size_t>> firstSelectItems(const std::vector<Token>& a) {
    std::size_t uSelect = 0;
    for (int nDepth = 0; uSelect < a.size(); ++uSelect) {
        if (nDepth == 0 && isWord(a[uSelect], "SELECT")) {
            break;
        }
        nDepth += opensParenthesis(a[uSelect]) ? 1 : isPunct(a[uSelect], ')') ? -1 : 0;
    }
    std::vector<std::pair<std::size_t, std::size_t>> aItems;
    for (const auto& [uItem, uItemEnd] : uSelect < a.size()
                                             ? resultItems(a, uSelect, a.size())
                                             : std::vector<std::pair<std::size_t, std::size_t>>{}) {
        const ResultItem item = resultItem(a, uItem, uItemEnd);
        aItems.push_back(innerRange(a, item.m_uBegin, item.m_uEnd));
    }
    return aItems;
}

}  // namespace

std::vector<std::optional<std::string>> decimalItemTypes(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    std::vector<std::optional<std::string>> aTypes;
    for (const auto& [b, e] : firstSelectItems(a)) {
        aTypes.emplace_back();
        if (const std::size_t l = e > b ? e - 1 : e;
            l < e && isName(a[l]) && operandBegin(a, l) == b && !isClauseWord(a[l])) {
            // a column read through a derived table or a common table expression: the type
            // the item it names was brought to
            aTypes.back() = decimalTypeOfName(sSql, unquoteName(a[l].m_s));
            continue;
        }
        std::size_t f = nextSolid(a, b);
        if (f < e && isWord(a[f], "CAST") && nextSolid(a, f + 1) < e &&
            isPunct(a[nextSolid(a, f + 1)], '(')) {
            f = nextSolid(a, nextSolid(a, f + 1) + 1);  // CAST(quendral_decimal(x, 'type') ...
        }
        const std::size_t uOpen = f < e ? nextSolid(a, f + 1) : e;
        if (f >= e || !isAnyWord(a[f], {"QUENDRAL_DECIMAL", "QUENDRAL_STORE"}) || uOpen >= e ||
            !isPunct(a[uOpen], '(')) {
            continue;
        }
        // quendral_decimal(x, 'type'), quendral_store(x, 'type' [, 'its own type']) (a CAST),
        // the whole item (not a part of a concatenation or of a comparison)
        const std::size_t uClose = closingParenthesis(a, uOpen);
        const std::size_t uAfter = uClose < e ? nextSolid(a, uClose + 1) : e;
        const bool bWhole = uAfter >= e || !(isPunct(a[uAfter], '|') || isArithmetic(a[uAfter]) ||
                                             isComparison(a[uAfter]));
        const auto aArguments = uClose < e && bWhole
                                    ? callArguments(a, uOpen, uClose)
                                    : std::vector<std::pair<std::size_t, std::size_t>>{};
        const std::size_t uType = aArguments.size() >= 2 ? nextSolid(a, aArguments[1].first) : e;
        if (uType < e && nextSolid(a, uType + 1) >= aArguments[1].second &&
            a[uType].m_kind == Token::Kind::String) {
            aTypes.back() = a[uType].m_s.substr(1, a[uType].m_s.size() - 2);
        }
    }
    return aTypes;
}

std::vector<std::optional<std::string>> functionItemTypes(const std::string& sSql) {
    struct Function {
        std::string_view m_sUpper;
        const char* m_sType;
    };
    static constexpr std::array<Function, 26> s_aFunctions{{
        {"SIGN", "INTEGER"},  {"POWER", "FLOAT"}, {"POW", "FLOAT"},   {"SQRT", "FLOAT"},
        {"EXP", "FLOAT"},     {"LN", "FLOAT"},    {"LOG", "FLOAT"},   {"LOG10", "FLOAT"},
        {"LOG2", "FLOAT"},    {"PI", "FLOAT"},    {"SIN", "FLOAT"},   {"COS", "FLOAT"},
        {"TAN", "FLOAT"},     {"ASIN", "FLOAT"},  {"ACOS", "FLOAT"},  {"ATAN", "FLOAT"},
        {"ATAN2", "FLOAT"},   {"SINH", "FLOAT"},  {"COSH", "FLOAT"},  {"TANH", "FLOAT"},
        {"ASINH", "FLOAT"},   {"ACOSH", "FLOAT"}, {"ATANH", "FLOAT"}, {"DEGREES", "FLOAT"},
        {"RADIANS", "FLOAT"}, {"TOTAL", "FLOAT"},
    }};
    const std::vector<Token> a = tokenize(sSql);
    std::vector<std::optional<std::string>> aTypes;
    for (const auto& [b, e] : firstSelectItems(a)) {
        aTypes.emplace_back();
        const std::size_t f = nextSolid(a, b);
        const std::size_t uOpen = f < e ? nextSolid(a, f + 1) : e;
        if (uOpen >= e || !isPunct(a[uOpen], '(') || closingParenthesis(a, uOpen) + 1 != e) {
            continue;  // not a call alone
        }
        if (isWord(a[f], "CAST")) {
            // CAST(x AS FLOAT), REAL, DOUBLE PRECISION: a FLOAT
            const auto parts = castParts(a, f);
            const std::size_t uType = parts ? nextSolid(a, parts->first + 1) : e;
            if (uType < e && isAnyWord(a[uType], {"FLOAT", "REAL", "DOUBLE"})) {
                aTypes.back() = "FLOAT";
            }
            continue;
        }
        const auto it = std::ranges::find_if(
            s_aFunctions, [&](const Function& fn) { return isWord(a[f], fn.m_sUpper); });
        if (it != s_aFunctions.end()) {
            aTypes.back() = it->m_sType;
        }
    }
    return aTypes;
}

namespace {

// The first SELECT outside parentheses of a query (which may begin with a WITH clause): the
// one whose columns are the query's; a.size() for none, and in another statement.
std::size_t outerSelect(const std::vector<Token>& a) {
    const std::size_t uFirst = nextSolid(a, 0);
    if (uFirst >= a.size() || !isAnyWord(a[uFirst], {"SELECT", "WITH"})) {
        return a.size();
    }
    std::size_t uSelect = 0;
    for (int nDepth = 0; uSelect < a.size(); ++uSelect) {
        if (nDepth == 0 && isWord(a[uSelect], "SELECT")) {
            break;
        }
        nDepth += opensParenthesis(a[uSelect]) ? 1 : isPunct(a[uSelect], ')') ? -1 : 0;
    }
    return uSelect;
}

// The common table expressions of the statement's WITH clause by name (in capitals): the
// names of their column list, unquoted, and their query.
struct TableExpression {
    std::vector<std::string> m_asColumns;
    std::string m_sQuery;
};

std::map<std::string, TableExpression> tableExpressions(const std::vector<Token>& a) {
    std::map<std::string, TableExpression> mapExpressions;
    const auto [uWith, uWithEnd] = withClauseRange(a);
    std::size_t i = uWith < uWithEnd ? nextSolid(a, uWith + 1) : uWithEnd;
    if (i < uWithEnd && isWord(a[i], "RECURSIVE")) {
        i = nextSolid(a, i + 1);
    }
    while (i < uWithEnd && isName(a[i])) {
        const std::string sName = upper(unquoteName(a[i].m_s));
        TableExpression expression;
        i = nextSolid(a, i + 1);
        if (i < uWithEnd && isPunct(a[i], '(')) {
            const std::size_t uClose = closingParenthesis(a, i);
            for (std::size_t k = i + 1; k < uClose && k < uWithEnd; ++k) {
                if (isName(a[k])) {
                    expression.m_asColumns.push_back(unquoteName(a[k].m_s));
                }
            }
            i = nextSolid(a, uClose + 1);
        }
        while (i < uWithEnd && !isPunct(a[i], '(')) {
            i = nextSolid(a, i + 1);  // AS [NOT] [MATERIALIZED]
        }
        if (i >= uWithEnd) {
            break;
        }
        const std::size_t uClose = closingParenthesis(a, i);
        expression.m_sQuery = textOf(a, uWith, uWithEnd) + textOf(a, i + 1, uClose);
        mapExpressions.emplace(sName, std::move(expression));
        i = nextSolid(a, uClose + 1);
        i = i < uWithEnd && isPunct(a[i], ',') ? nextSolid(a, i + 1) : uWithEnd;
    }
    return mapExpressions;
}

bool isJoinWord(const Token& t) {
    return isAnyWord(t, {"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "NATURAL", "FULL"});
}

// The source that begins at a[i] in a FROM clause ending before a[e]: a derived table or a
// table's name, its alias; i is left at the token after it.
std::optional<FromSource> fromSource(const std::vector<Token>& a, std::size_t& i, std::size_t e,
                                     const std::map<std::string, TableExpression>& mapWith,
                                     const std::string& sWith) {
    FromSource source;
    if (isPunct(a[i], '(')) {
        const std::size_t uClose = closingParenthesis(a, i);
        const std::size_t f = nextSolid(a, i + 1);
        if (uClose >= e || f >= uClose || !isAnyWord(a[f], {"SELECT", "WITH", "VALUES"})) {
            i = uClose < e ? nextSolid(a, uClose + 1) : e;
            return std::nullopt;  // a join in parentheses
        }
        source.m_sQuery = (isWord(a[f], "WITH") ? std::string() : sWith) + textOf(a, f, uClose);
        source.m_bQuery = true;
        i = nextSolid(a, uClose + 1);
    } else {
        std::size_t l = i;
        for (std::size_t n = nextSolid(a, i + 1); n + 1 < e && isPunct(a[n], '.');
             n = nextSolid(a, l + 1)) {
            l = nextSolid(a, n + 1);  // a database in front of the table
        }
        source.m_sName = unquoteName(a[l].m_s);
        source.m_sTable = source.m_sName;
        const auto it = mapWith.find(upper(source.m_sName));
        source.m_bQuery = it != mapWith.end();
        source.m_sQuery = source.m_bQuery ? it->second.m_sQuery : std::string();
        if (source.m_bQuery) {
            source.m_asColumns = it->second.m_asColumns;
        }
        i = nextSolid(a, l + 1);
    }
    if (i < e && isWord(a[i], "AS")) {
        i = nextSolid(a, i + 1);
    }
    if (i < e && isName(a[i]) && !isClauseWord(a[i]) && !isJoinWord(a[i]) &&
        !isAnyWord(a[i], {"ON", "USING"})) {
        source.m_sName = unquoteName(a[i].m_s);
        i = nextSolid(a, i + 1);
    }
    return source;
}

}  // namespace

std::vector<FromSource> fromSources(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    const std::size_t uSelect = outerSelect(a);
    if (uSelect >= a.size()) {
        return {};
    }
    const auto mapWith = tableExpressions(a);
    const std::string sWith = withClauseOf(a);
    const auto [uFrom, e] = fromClauseRange(a, uSelect);
    std::vector<FromSource> aSources;
    bool bNatural = false;  // the next source is joined by NATURAL JOIN
    for (std::size_t i = uFrom < e ? nextSolid(a, uFrom + 1) : e; i < e;) {
        if (isPunct(a[i], ',') || isJoinWord(a[i])) {
            bNatural = bNatural || isWord(a[i], "NATURAL");
            i = nextSolid(a, i + 1);
            continue;
        }
        if (const std::size_t p = nextSolid(a, i + 1);
            isWord(a[i], "USING") && p < e && isPunct(a[p], '(') && !aSources.empty()) {
            for (std::size_t k = p + 1; k < closingParenthesis(a, p) && k < e; ++k) {
                if (isName(a[k])) {
                    aSources.back().m_asUsing.push_back(unquoteName(a[k].m_s));
                }
            }
        }
        if (isAnyWord(a[i], {"ON", "USING"})) {
            for (int nDepth = 0; i < e && (nDepth > 0 || !(isPunct(a[i], ',') || isJoinWord(a[i])));
                 ++i) {
                nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') ? -1 : 0;
            }
            continue;
        }
        if (!isName(a[i]) && !isPunct(a[i], '(')) {
            return {};  // a form not looked into: a table-valued call, say
        }
        if (auto source = fromSource(a, i, e, mapWith, sWith)) {
            source->m_bNatural = std::exchange(bNatural, false);
            aSources.push_back(std::move(*source));
        } else {
            return {};
        }
    }
    return aSources;
}

std::vector<ItemShape> resultItemShapes(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    const std::size_t uSelect = outerSelect(a);
    if (uSelect >= a.size()) {
        return {};
    }
    const auto aItems = resultItems(a, uSelect, a.size());
    const std::string sWith = withClauseOf(a);
    std::vector<ItemShape> aShapes;
    for (const auto& [uItem, uItemEnd] : aItems) {
        ItemShape& shape = aShapes.emplace_back();
        const ResultItem item = resultItem(a, uItem, uItemEnd);
        const auto [b, e] = innerRange(a, item.m_uBegin, item.m_uEnd);
        if (b >= e) {
            continue;
        }
        const std::size_t l = e - 1;
        const std::size_t uDot = prevSolid(a, l);
        const bool bQualified =
            uDot != std::string::npos && uDot > b && isPunct(a[uDot], '.') && uDot == b + 1;
        if (isPunct(a[l], '*') && (l == b || bQualified)) {
            shape.m_kind = ItemShape::Kind::Star;
            shape.m_sQualifier = bQualified ? unquoteName(a[b].m_s) : std::string();
            shape.m_sQuery = textOf(a, 0, aItems.front().first) + " " + textOf(a, b, e) + " " +
                             textOf(a, aItems.back().second, a.size());
        } else if (isName(a[l]) && !isClauseWord(a[l]) && operandBegin(a, l) == b &&
                   (l == b || bQualified)) {
            shape.m_kind = ItemShape::Kind::Name;
            shape.m_sQualifier = bQualified ? unquoteName(a[b].m_s) : std::string();
            shape.m_sName = unquoteName(a[l].m_s);
        } else if (isWord(a[b], "SELECT")) {
            shape.m_kind = ItemShape::Kind::Subquery;
            shape.m_sQuery = sWith + textOf(a, b, e);
        }
    }
    return aShapes;
}

std::optional<std::string> viewQuery(const std::string& sCreateView) {
    const std::vector<Token> a = tokenize(sCreateView);
    for (std::size_t i = 0, nDepth = 0; i < a.size(); ++i) {
        if (nDepth == 0 && isWord(a[i], "AS")) {
            return textOf(a, i + 1, a.size());
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') && nDepth > 0 ? -1 : 0;
    }
    return std::nullopt;
}

std::optional<std::string> invalidCastType(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto parts = castParts(a, i);
        const std::size_t t = parts ? nextSolid(a, parts->first + 1) : a.size();
        if (!parts || t >= parts->second ||
            !isAnyWord(a[t], {"DECIMAL", "DEC", "NUMERIC", "NUMBER"})) {
            continue;
        }
        const std::string sType = textOf(a, t, parts->second);
        if (!validPrecisionAndScale(sType, isWord(a[t], "NUMBER"))) {
            return sType;
        }
    }
    return std::nullopt;
}

std::optional<std::string> invalidNumberType(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    for (const auto& [b, e] : columnDefinitions(a)) {
        const std::string sType = columnType(a, b, e).first;
        const auto type = parseDeclaredType(sType);
        if (type && (type->uCode == 484 || type->uCode == 604) &&
            !validPrecisionAndScale(sType, type->uCode == 604)) {
            return sType;
        }
    }
    return std::nullopt;
}

namespace {

// The end of a statement: blanks and semicolons from uFrom on.
bool onlyEndAfter(const std::vector<Token>& a, std::size_t uFrom) {
    for (std::size_t i = uFrom; i < a.size(); ++i) {
        if (a[i].m_kind != Token::Kind::Space && !isPunct(a[i], ';')) {
            return false;
        }
    }
    return true;
}

// The items a[uFrom, uTo) separated by commas outside parentheses, as [begin, end) token
// ranges without the blanks around them.
std::vector<std::pair<std::size_t, std::size_t>> listItems(const std::vector<Token>& a,
                                                           std::size_t uFrom, std::size_t uTo) {
    std::vector<std::pair<std::size_t, std::size_t>> aItems;
    const auto push = [&](std::size_t b, std::size_t e) {
        b = nextSolid(a, b);
        while (e > b && a[e - 1].m_kind == Token::Kind::Space) {
            --e;
        }
        aItems.emplace_back(b, e);
    };
    int nDepth = 0;
    std::size_t b = uFrom;
    for (std::size_t i = uFrom; i < uTo; ++i) {
        nDepth += isPunct(a[i], '(') ? 1 : isPunct(a[i], ')') ? -1 : 0;
        if (nDepth == 0 && isPunct(a[i], ',')) {
            push(b, i);
            b = i + 1;
        }
    }
    push(b, uTo);
    return aItems;
}

// The statement's targets, and the token ranges of its values.
struct ValueRanges {
    StoreTargets m_targets;
    std::vector<std::pair<std::size_t, std::size_t>> m_aValues;
};

// The query of an INSERT from a[i] on (SELECT, WITH, VALUES of several rows) as the one value
// range of r, up to the end of the statement; nullopt when an ON CONFLICT or RETURNING clause
// follows it.
std::optional<ValueRanges> insertQuery(const std::vector<Token>& a, std::size_t i, ValueRanges r) {
    if (i >= a.size() || !isAnyWord(a[i], {"SELECT", "WITH", "VALUES"})) {
        return std::nullopt;
    }
    std::size_t e = a.size();
    while (e > i && (a[e - 1].m_kind == Token::Kind::Space || isPunct(a[e - 1], ';'))) {
        --e;
    }
    int nDepth = 0;
    for (std::size_t k = i; k < e; ++k) {
        nDepth += isPunct(a[k], '(') ? 1 : isPunct(a[k], ')') ? -1 : 0;
        if ((nDepth == 0 && isAnyWord(a[k], {"RETURNING", "CONFLICT"})) || isPunct(a[k], ';')) {
            return std::nullopt;
        }
    }
    r.m_targets.m_bQuery = true;
    r.m_aValues = {{i, e}};
    return r;
}

std::optional<ValueRanges> insertValues(const std::vector<Token>& a, std::size_t i) {
    // INSERT INTO name [(columns)] VALUES (items)
    i = nextSolid(a, i);
    if (i >= a.size() || !isWord(a[i], "INTO")) {
        return std::nullopt;
    }
    i = nextSolid(a, i + 1);
    if (i >= a.size() || !isName(a[i])) {
        return std::nullopt;
    }
    ValueRanges r;
    r.m_targets.m_bInsert = true;
    r.m_targets.m_sTable = unquoteName(a[i].m_s);
    i = nextSolid(a, i + 1);
    if (i < a.size() && isPunct(a[i], '(')) {
        const std::size_t uClose = closingParenthesis(a, i);
        for (const auto& [b, e] : listItems(a, i + 1, uClose)) {
            if (e != b + 1 || !isName(a[b])) {
                return std::nullopt;
            }
            r.m_targets.m_aColumns.push_back(unquoteName(a[b].m_s));
        }
        i = nextSolid(a, uClose + 1);
    }
    if (i < a.size() && isWord(a[i], "VALUES")) {
        const std::size_t uOpen = nextSolid(a, i + 1);
        if (uOpen >= a.size() || !isPunct(a[uOpen], '(')) {
            return std::nullopt;
        }
        const std::size_t uClose = closingParenthesis(a, uOpen);
        if (uClose < a.size() && onlyEndAfter(a, uClose + 1)) {
            r.m_aValues = listItems(a, uOpen + 1, uClose);
            return r;
        }
    }
    return insertQuery(a, i, std::move(r));
}

std::optional<ValueRanges> updateValues(const std::vector<Token>& a, std::size_t i) {
    // UPDATE name [AS alias] SET column = value, ... [WHERE | FROM | RETURNING | ORDER | LIMIT ...]
    i = nextSolid(a, i);
    if (i >= a.size() || !isName(a[i]) || isWord(a[i], "OR")) {
        return std::nullopt;
    }
    ValueRanges r;
    r.m_targets.m_sTable = unquoteName(a[i].m_s);
    i = nextSolid(a, i + 1);
    if (i < a.size() && isWord(a[i], "AS")) {
        i = nextSolid(a, nextSolid(a, i + 1) + 1);  // UPDATE name AS alias SET
    }
    if (i >= a.size() || !isWord(a[i], "SET")) {
        return std::nullopt;
    }
    std::size_t uEnd = i + 1;
    for (int nDepth = 0; uEnd < a.size(); ++uEnd) {
        nDepth += isPunct(a[uEnd], '(') ? 1 : isPunct(a[uEnd], ')') ? -1 : 0;
        if (nDepth == 0 && (isPunct(a[uEnd], ';') ||
                            isAnyWord(a[uEnd], {"WHERE", "FROM", "RETURNING", "ORDER", "LIMIT"}))) {
            break;
        }
    }
    for (const auto& [b, e] : listItems(a, i + 1, uEnd)) {
        const std::size_t uEquals = nextSolid(a, b + 1);
        if (b >= e || !isName(a[b]) || uEquals >= e || !isPunct(a[uEquals], '=')) {
            return std::nullopt;  // (a, b) = (...), or not an assignment
        }
        r.m_targets.m_aColumns.push_back(unquoteName(a[b].m_s));
        r.m_aValues.emplace_back(nextSolid(a, uEquals + 1), e);
    }
    return r;
}

// The first solid token of the statement past a WITH clause of its own: the INSERT of WITH x AS
// (...) INSERT ..., so that such a statement stores its values as it does without the clause.
std::size_t statementBegin(const std::vector<Token>& a) {
    const std::size_t b = nextSolid(a, 0);
    if (b >= a.size() || !isWord(a[b], "WITH")) {
        return b;
    }
    for (std::size_t i = b + 1, nDepth = 0; i < a.size(); ++i) {
        if (nDepth == 0 &&
            isAnyWord(a[i], {"SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "VALUES"})) {
            return i;
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') && nDepth > 0 ? -1 : 0;
    }
    return a.size();
}

// The place of each "?" among the statement's markers (npos for other tokens); nullopt when a
// marker of another form is there (?1, :name, @name, $name).
std::optional<std::vector<std::size_t>> markerPlaces(const std::vector<Token>& a) {
    std::vector<std::size_t> aPlace(a.size(), std::string::npos);
    std::size_t uMarkers = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (isPunct(a[i], ':') || isPunct(a[i], '@') || isPunct(a[i], '$')) {
            if (i + 1 < a.size() && isName(a[i + 1])) {
                return std::nullopt;
            }
        } else if (isPunct(a[i], '?')) {
            if (i + 1 < a.size() && a[i + 1].m_kind == Token::Kind::Number) {
                return std::nullopt;
            }
            aPlace[i] = uMarkers++;
        }
    }
    return aPlace;
}

std::optional<ValueRanges> valueRanges(const std::vector<Token>& a) {
    const std::size_t b = statementBegin(a);
    if (b >= a.size()) {
        return std::nullopt;
    }
    std::optional<ValueRanges> r;
    if (isWord(a[b], "INSERT")) {
        r = insertValues(a, b + 1);
    } else if (isWord(a[b], "UPDATE")) {
        r = updateValues(a, b + 1);
    }
    const auto aPlace = r ? markerPlaces(a) : std::nullopt;
    if (!aPlace) {
        return std::nullopt;
    }
    StoreTargets& t = r->m_targets;
    if (t.m_bQuery) {
        t.m_uValues = t.m_aColumns.size();
        t.m_auMarker.assign(t.m_uValues, std::string::npos);
        t.m_uMarkers = static_cast<std::size_t>(std::count_if(
            aPlace->begin(), aPlace->end(), [](std::size_t u) { return u != std::string::npos; }));
        return r;
    }
    t.m_uValues = r->m_aValues.size();
    t.m_uMarkers = static_cast<std::size_t>(std::count_if(
        aPlace->begin(), aPlace->end(), [](std::size_t u) { return u != std::string::npos; }));
    for (const auto& [vb, ve] : r->m_aValues) {
        if (vb >= ve) {
            return std::nullopt;  // an empty item
        }
        t.m_auMarker.push_back(ve == vb + 1 ? (*aPlace)[vb] : std::string::npos);
    }
    return r;
}

}  // namespace

std::optional<std::string> foreignForm(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (const std::size_t o = nextSolid(a, i + 1);
            isAnyWord(a[i], {"LIKELY", "UNLIKELY", "LIKELIHOOD"}) && o < a.size() &&
            isPunct(a[o], '(')) {
            return upper(a[i].m_s) + "()";
        }
    }
    for (const Token& t : a) {
        // SQLite's own catalog and its internal tables
        const std::string sName = upper(t.m_s);
        if ((t.m_kind == Token::Kind::Word && sName.starts_with("SQLITE_")) ||
            (t.m_kind == Token::Kind::QuotedName && sName.starts_with("\"SQLITE_"))) {
            return sName;
        }
    }
    const std::size_t b = statementBegin(a);
    if (b < a.size() &&
        isAnyWord(a[b], {"ATTACH", "DETACH", "PRAGMA", "VACUUM", "REINDEX", "ANALYZE"})) {
        return upper(a[b].m_s);  // SQLite's statements on its files and its planner
    }
    if (const std::size_t k = nextSolid(a, b + 1);
        b < a.size() && isWord(a[b], "CREATE") && k < a.size() &&
        isAnyWord(a[k], {"TEMP", "TEMPORARY", "VIRTUAL"})) {
        return "CREATE " + upper(a[k].m_s);
    }
    if (b >= a.size() || !isAnyWord(a[b], {"INSERT", "UPDATE", "DELETE", "REPLACE"})) {
        return std::nullopt;
    }
    const std::size_t n = nextSolid(a, b + 1);
    if (n < a.size() && isWord(a[n], "OR") && !isWord(a[b], "DELETE")) {
        const std::size_t k = nextSolid(a, n + 1);
        return upper(a[b].m_s) + " OR" + (k < a.size() ? " " + upper(a[k].m_s) : "");
    }
    if (isWord(a[b], "REPLACE") && n < a.size() && isWord(a[n], "INTO")) {
        return std::string("REPLACE INTO");
    }
    for (std::size_t i = b, nDepth = 0; i < a.size(); ++i) {
        if (nDepth == 0 && isWord(a[i], "RETURNING")) {
            return std::string("RETURNING");
        }
        if (const std::size_t k = nextSolid(a, i + 1);
            nDepth == 0 && isWord(a[i], "ON") && k < a.size() && isWord(a[k], "CONFLICT")) {
            return std::string("ON CONFLICT");
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') && nDepth > 0 ? -1 : 0;
    }
    return std::nullopt;
}

std::optional<std::string> unionOfArms(const std::string& sSql) {
    std::vector<Token> a = tokenize(sSql);
    bool bChanged = false;
    for (std::size_t i = 0, nDepth = 0; i < a.size(); ++i) {
        if (nDepth == 0 && isAnyWord(a[i], {"INTERSECT", "EXCEPT"})) {
            a[i].m_s = "UNION ALL";
            bChanged = true;
        }
        nDepth += opensParenthesis(a[i]) ? 1 : isPunct(a[i], ')') && nDepth > 0 ? -1 : 0;
    }
    return bChanged ? std::optional(textOf(a, 0, a.size())) : std::nullopt;
}

std::optional<StoreTargets> storeTargets(const std::string& sSql) {
    auto r = valueRanges(tokenize(sSql));
    if (!r) {
        return std::nullopt;
    }
    return std::move(r->m_targets);
}

namespace {

bool isStoreType(const std::string& sType) {
    return !sType.empty() && sType.find('\'') == std::string::npos;
}

// The third argument of quendral_store that names value k's own type, where it is known.
std::string sourceArgument(const std::vector<std::string>& asSources, std::size_t k) {
    return k < asSources.size() && !asSources[k].empty() ? ", '" + asSources[k] + "'" : "";
}

// The rows of the VALUES a query [b, e) is, each its values; empty for another query.
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> queryRows(
    const std::vector<Token>& a, std::pair<std::size_t, std::size_t> query) {
    const std::size_t f = nextSolid(a, query.first);
    if (f >= query.second || !isWord(a[f], "VALUES")) {
        return {};
    }
    return valuesRows(a, f, query.second);
}

// INSERT INTO t [(columns)] WITH quendral_rows(quendral_c1, ...) AS (query) SELECT
// quendral_store(quendral_c1, 'type'), ... FROM quendral_rows; a value of a row of VALUES whose
// own type is named is stored in its row first, quendral_store(value, 'type', 'own type').
std::string withStoredQuery(const std::vector<Token>& a, std::pair<std::size_t, std::size_t> query,
                            const std::vector<std::string>& asTypes, const StoredSources& sources) {
    const std::vector<std::string>& asSources = sources.m_asValues;
    std::vector<std::string> asBefore(a.size());
    std::vector<std::string> asAfter(a.size());
    const auto aRows = queryRows(a, query);
    for (std::size_t r = 0; r < aRows.size() && r < sources.m_aasRows.size(); ++r) {
        for (std::size_t k = 0; k < aRows[r].size() && k < asTypes.size(); ++k) {
            if (isStoreType(asTypes[k]) && k < sources.m_aasRows[r].size() &&
                !sources.m_aasRows[r][k].empty()) {
                const auto [b, e] = aRows[r][k];
                asBefore[nextSolid(a, b)] += std::string(kStoreFunction) + "(";
                asAfter[prevSolid(a, e)] +=
                    ", '" + asTypes[k] + "'" + sourceArgument(sources.m_aasRows[r], k) + ")";
            }
        }
    }
    std::string sNames;
    std::string sItems;
    for (std::size_t k = 0; k < asTypes.size(); ++k) {
        const std::string sName = "quendral_c" + std::to_string(k + 1);
        sNames += (k == 0 ? "" : ", ") + sName;
        sItems += k == 0 ? "" : ", ";
        sItems += isStoreType(asTypes[k])
                      ? std::string(kStoreFunction) + "(" + sName + ", '" + asTypes[k] + "'" +
                            sourceArgument(asSources, k) + ")"
                      : sName;
    }
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == query.first) {
            out += "WITH quendral_rows(" + sNames + ") AS (";
        }
        out += asBefore[i];
        out += a[i].m_s;
        out += asAfter[i];
        if (i + 1 == query.second) {
            out += ") SELECT " + sItems + " FROM quendral_rows";
        }
    }
    return out;
}

}  // namespace

namespace {

// SELECT v1, v2, ... of a row's values (after the statement's WITH clause), and their literals'
// types.
StoredValueSources rowSources(const std::vector<Token>& a,
                              const std::vector<std::pair<std::size_t, std::size_t>>& aValues,
                              const std::string& sWith) {
    StoredValueSources sources;
    std::string sItems;
    for (const auto& [vb, ve] : aValues) {
        sItems += (sItems.empty() ? "" : ", ") + textOf(a, vb, ve);
        sources.m_asLiteralTypes.push_back(literalType(a, vb, ve).value_or(""));
    }
    sources.m_sQuery = sWith + "SELECT " + sItems;
    return sources;
}

}  // namespace

std::optional<StoredValueSources> storedValueSources(const std::string& sSql) {
    const std::vector<Token> a = tokenize(sSql);
    const auto r = valueRanges(a);
    const std::size_t b = statementBegin(a);
    if (!r || r->m_aValues.empty()) {
        return std::nullopt;
    }
    StoredValueSources sources;
    // the statement's own WITH clause, which its values may read
    const std::size_t uFirst = nextSolid(a, 0);
    const std::string sWith = uFirst < b ? textOf(a, uFirst, b) : std::string();
    if (r->m_targets.m_bQuery) {
        const auto [qb, qe] = r->m_aValues.front();
        sources.m_sQuery = sWith + textOf(a, qb, qe);
        for (const auto& aRow : queryRows(a, r->m_aValues.front())) {
            sources.m_aRows.push_back(rowSources(a, aRow, sWith));
        }
        return sources;
    }
    sources = rowSources(a, r->m_aValues, sWith);
    std::string sFrom;
    if (isWord(a[b], "UPDATE")) {
        // the table (under its alias) whose rows the values are computed over
        std::size_t uSet = b + 1;
        while (uSet < a.size() && !isWord(a[uSet], "SET")) {
            ++uSet;
        }
        sFrom = " FROM " + textOf(a, b + 1, uSet);
    }
    sources.m_sQuery += sFrom;
    return sources;
}

std::string withStoredValues(const std::string& sSql, const std::vector<std::string>& asTypes,
                             const StoredSources& sources) {
    const std::vector<Token> a = tokenize(sSql);
    const auto r = valueRanges(a);
    if (r && r->m_targets.m_bQuery && !asTypes.empty()) {
        return withStoredQuery(a, r->m_aValues.front(), asTypes, sources);
    }
    const std::vector<std::string>& asSources = sources.m_asValues;
    if (!r || r->m_aValues.size() != asTypes.size()) {
        return sSql;
    }
    std::vector<std::string> asBefore(a.size());
    std::vector<std::string> asAfter(a.size());
    for (std::size_t k = 0; k < asTypes.size(); ++k) {
        if (!isStoreType(asTypes[k])) {
            continue;
        }
        const auto [b, e] = r->m_aValues[k];
        asBefore[b] += std::string(kStoreFunction) + "(";
        asAfter[e - 1] += ", '" + asTypes[k] + "'" + sourceArgument(asSources, k) + ")";
    }
    std::string out;
    out.reserve(sSql.size() + 32 * asTypes.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        out += asBefore[i];
        out += a[i].m_s;
        out += asAfter[i];
    }
    return out;
}

namespace {

// Whether arithmetic computes with a value of the declared type as a database does with a
// marker described so: an integer type of its width, a date in days (a time or timestamp
// refused); a decimal's and a float's markers stay the operands they are.
bool computesAsDescribed(const std::string& sType) {
    const auto type = parseDeclaredType(sType);
    const std::uint16_t u = type ? type->uCode : 0;
    return integerWidth(u) > 0 || u == 752 || u == 760 || u == 764 || u == 768 || u == 772;
}

}  // namespace

std::string withDescribedMarkers(const std::string& sSql, const MarkerTypeOf& typeOf) {
    const std::vector<Token> a = tokenize(sSql);
    const auto aPlace = markerPlaces(a);
    if (!aPlace) {
        return sSql;
    }
    std::vector<std::string> asBefore(a.size());
    std::vector<std::string> asAfter(a.size());
    const auto cast = [&](std::size_t b, std::size_t e, const std::string& sType) {
        asBefore[b] = "CAST(";
        asAfter[e - 1] = " AS " + sType + ")";
    };
    // operands of arithmetic
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t p = prevSolid(a, i);
        const std::size_t n = nextSolid(a, i + 1);
        const bool bOperand =
            isPunct(a[i], '?') && ((p != std::string::npos && isArithmetic(a[p])) ||
                                   (n < a.size() && isArithmetic(a[n])));
        if (const auto sType = bOperand ? typeOf((*aPlace)[i]) : std::nullopt;
            sType && computesAsDescribed(*sType)) {
            cast(i, i + 1, *sType);
        }
    }
    // markers alone as items of a query's result list, and the titles of the items rewritten
    const std::size_t uBegin = statementBegin(a);
    const std::size_t uSelect = outerSelect(a);
    const bool bQuery = uBegin < a.size() && isWord(a[uBegin], "SELECT") && uSelect < a.size();
    for (const auto& [uItem, uItemEnd] : bQuery
                                             ? resultItems(a, uSelect, a.size())
                                             : std::vector<std::pair<std::size_t, std::size_t>>{}) {
        const ResultItem item = resultItem(a, uItem, uItemEnd);
        if (const auto [b, e] = innerRange(a, item.m_uBegin, item.m_uEnd);
            e == b + 1 && isPunct(a[b], '?')) {
            if (const auto sType = typeOf((*aPlace)[b])) {
                cast(item.m_uBegin, item.m_uEnd, *sType);
            }
        }
        const bool bRewritten = std::any_of(asBefore.begin() + static_cast<long>(item.m_uBegin),
                                            asBefore.begin() + static_cast<long>(item.m_uEnd),
                                            [](const std::string& s) { return !s.empty(); });
        if (bRewritten && !item.m_bAlias) {
            // titled as it was written
            asAfter[item.m_uEnd - 1] += " AS " + columnNameOf(a, item.m_uBegin, item.m_uEnd);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        out += asBefore[i] + a[i].m_s + asAfter[i];
    }
    return out;
}

}  // namespace testdb
