/*
 * Answers a prepare request: describes each statement without running it and lists the parameters
 * its "?" markers stand for. prepareResponse splits the text and, for each statement, asks
 * describeInsertMarkers first, since a marker that fills a column of an INSERT can take that
 * column's type and names. Other markers are counted by countMarkers and described as a generic
 * VARCHAR. The first statement that fails ends the loop, and the parcels collected so far are
 * still closed with an end of request.
 */
#include "testdb/Prepare.h"

#include <algorithm>
#include <cctype>

#include "testdb/Catalog.h"
#include "testdb/Dialect.h"

namespace testdb {

namespace {

// The parameter markers of a text outside string constants and quoted names.
std::size_t countMarkers(const std::string& s) {
    std::size_t n = 0;
    char cQuote = 0;
    for (char c : s) {
        if (cQuote != 0) {
            // A doubled quote inside a constant closes and reopens it at once, so 'it''s ?' holds
            // no marker.
            cQuote = c == cQuote ? 0 : cQuote;
        } else if (c == '\'' || c == '"') {
            cQuote = c;
        } else if (c == '?') {
            ++n;
        }
    }
    return n;
}

// The comma-separated items of a list, commas inside parentheses and quotes kept.
std::vector<std::string> topLevelItems(const std::string& s) {
    // Starts with one item, so an empty list yields one empty item rather than none. "a, f(b, c)"
    // gives "a" and " f(b, c)"; the blanks stay, and callers trim them.
    std::vector<std::string> a(1);
    int nDepth = 0;
    char cQuote = 0;
    for (char c : s) {
        if (cQuote != 0) {
            cQuote = c == cQuote ? 0 : cQuote;
        } else if (c == '\'' || c == '"') {
            cQuote = c;
        } else if (c == '(') {
            ++nDepth;
        } else if (c == ')') {
            --nDepth;
        } else if (c == ',' && nDepth == 0) {
            a.emplace_back();
            continue;
        }
        a.back() += c;
    }
    return a;
}

std::string trimmed(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    // A text of blanks only has no first position, and substr would throw on npos, hence the test.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

ResultColumn anonymousMarker() {
    ResultColumn c;
    c.m_type = *parseDeclaredType("VARCHAR(64000)");
    return c;
}

}  // namespace

// Describes the markers of an INSERT with a VALUES list, in the order they appear. Any other
// statement, INSERT with a SELECT included, returns empty and without an error, which tells
// prepareResponse to count the markers itself.
InsertMarkers describeInsertMarkers(const Engine& engine, const std::string& sStmt) {
    InsertMarkers d;
    StatementScanner sc(sStmt);
    if (!sc.keyword("INSERT") && !sc.keyword("INS")) {
        return d;
    }
    (void)sc.keyword("INTO");
    auto table = sc.name();
    if (!table) {
        return d;
    }
    std::vector<std::string> aColumns;
    std::string sItems;
    if (sc.punct('(')) {
        auto sFirst = sc.parenthesised();
        if (!sFirst) {
            return d;
        }
        // What the first parentheses hold is known only now: column names if VALUES follows,
        // otherwise the values themselves.
        if (sc.keyword("VALUES")) {
            if (!sc.punct('(')) {
                return d;
            }
            auto sSecond = sc.parenthesised();
            if (!sSecond) {
                return d;
            }
            for (const auto& s : topLevelItems(*sFirst)) {
                aColumns.push_back(unquoteName(trimmed(s)));
            }
            sItems = *sSecond;
        } else {
            sItems = *sFirst;  // INSERT INTO t (values) without a column list
        }
    } else if (sc.keyword("VALUES") && sc.punct('(')) {
        auto s = sc.parenthesised();
        if (!s) {
            return d;
        }
        sItems = *s;
    } else {
        return d;
    }
    auto columns = tableColumns(engine.database(), table->m_sTable);
    if (!columns) {
        d.m_uError = 3807;
        d.m_sError = "Object '" + table->m_sTable + "' does not exist.";
        return d;
    }
    // The database reported for each column: the one written in the statement, else the session's
    // current one, else DBC.
    const std::string sDatabase = !table->m_sDatabase.empty()        ? table->m_sDatabase
                                  : engine.currentDatabase().empty() ? std::string("DBC")
                                                                     : engine.currentDatabase();
    const std::vector<std::string> aItems = topLevelItems(sItems);
    for (std::size_t i = 0; i < aItems.size(); ++i) {
        const std::string sItem = trimmed(aItems[i]);
        // Only an item that is a bare marker takes its column's type. In INSERT INTO t (a, b)
        // VALUES (?, ? + ?) the first marker is described as column a, and the two in the
        // expression become generic ones, three parameters in all.
        if (sItem != "?") {
            for (std::size_t k = countMarkers(sItem); k > 0; --k) {
                d.m_aParams.push_back(anonymousMarker());
            }
            continue;
        }
        const CatalogColumn* pColumn = nullptr;
        // Without a column list the values match the table's columns by position; with one, the
        // name at the same position is looked up.
        if (aColumns.empty() && i < columns->size()) {
            pColumn = &(*columns)[i];
        } else if (i < aColumns.size()) {
            for (const auto& c : *columns) {
                // A name matches exactly after unquoting, or regardless of case. The cast to
                // unsigned char is needed because toupper is undefined for negative char values.
                if (unquoteName(c.m_sName) == aColumns[i] ||
                    std::equal(c.m_sName.begin(), c.m_sName.end(), aColumns[i].begin(),
                               aColumns[i].end(), [](char a, char b) {
                                   return std::toupper(static_cast<unsigned char>(a)) ==
                                          std::toupper(static_cast<unsigned char>(b));
                               })) {
                    pColumn = &c;
                }
            }
        }
        // Reached for an unknown column name or for more values than columns. With two columns and
        // VALUES (?, ?, ?) the message names column 3, counted from 1.
        if (pColumn == nullptr) {
            d.m_uError = 5628;
            d.m_sError = "Column " + (i < aColumns.size() ? aColumns[i] : std::to_string(i + 1)) +
                         " not found in " + table->m_sTable + ".";
            return d;
        }
        ResultColumn p;
        p.m_type = pColumn->m_type;
        p.m_sName = pColumn->m_sName;
        p.m_sColumn = pColumn->m_sName;
        p.m_sTable = table->m_sTable;
        p.m_sDatabase = sDatabase;
        d.m_aParams.push_back(std::move(p));
    }
    return d;
}

ResponseParts prepareResponse(Engine& engine, const std::string& sText,
                              const ResponseOptions& options) {
    ResponseParts parts;
    const std::vector<std::string> aStmts = splitStatements(sText);
    std::uint32_t uStmt = 0;
    for (const auto& sStmt : aStmts) {
        // Statements are numbered from 1 in the parcels.
        ++uStmt;
        InsertMarkers d = describeInsertMarkers(engine, sStmt);
        // An error found while matching markers takes the place of the engine's description, so
        // the engine is not asked about that statement.
        const StatementResult described = d.m_uError != 0
                                              ? statementFailed(sStmt, d.m_uError, d.m_sError)
                                              : engine.describe(sStmt);
        if (described.m_bFailed) {
            parts.m_aHead.push_back(failureParcel(kPclFailure, static_cast<std::uint16_t>(uStmt),
                                                  described.m_uErrorCode,
                                                  described.m_sErrorMessage));
            break;
        }
        // Covers statements describeInsertMarkers did not describe. An INSERT without markers also
        // gets here, and the count of 0 adds nothing.
        if (d.m_aParams.empty()) {
            for (std::size_t k = countMarkers(sStmt); k > 0; --k) {
                d.m_aParams.push_back(anonymousMarker());
            }
        }
        parts.m_aHead.push_back(
            successParcel(uStmt, 0, 0, static_cast<std::uint16_t>(described.m_aColumns.size()),
                          described.m_uActivityType, ""));
        // With a result set the parameters travel along with the column metadata. Without one they
        // need their own statement information, closed by its end parcel, and a statement with
        // neither gets none.
        if (described.m_bResultSet) {
            appendResultMetadata(described.m_aColumns, uStmt, options, parts.m_aHead, d.m_aParams);
        } else if (!d.m_aParams.empty()) {
            parts.m_aHead.push_back(statementInfoParcel(d.m_aParams, 1));
            parts.m_aHead.push_back(makeParcel(kPclStatementInfoEnd));
        }
        parts.m_aHead.push_back(makeParcel(kPclEndStatement));
    }
    parts.m_aHead.push_back(makeParcel(kPclEndRequest));
    return parts;
}

}  // namespace testdb
