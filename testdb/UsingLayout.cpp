/*
 * Turns the text of a USING ... INSERT statement into a record layout, then reads binary records
 * by that layout. parseUsingInsert makes one left-to-right pass with a StatementScanner, resolves
 * the declared types through parseDeclaredType and links target columns to fields by index.
 * decodeRecord needs only the finished layout and walks its fields in declaration order with one
 * Reader. Its values come back in field order, so a caller goes through m_aColumnField to find the
 * value of a target column.
 */
#include "testdb/UsingLayout.h"

#include <cctype>

#include "testdb/Dialect.h"

namespace testdb {

namespace {

// A name is read before a comma is looked for, so an empty list and a trailing comma both fail.
// With bMarkers each name must follow a colon; a name qualified by a database is refused either
// way.
std::expected<std::vector<std::string>, std::string> nameList(StatementScanner& sc, bool bMarkers) {
    std::vector<std::string> a;
    if (!sc.punct('(')) {
        return std::unexpected("a parenthesised list is missing");
    }
    do {
        if (bMarkers && !sc.punct(':')) {
            return std::unexpected("VALUES must name USING fields as :name");
        }
        auto n = sc.name();
        if (!n || !n->m_sDatabase.empty()) {
            return std::unexpected("a name is missing in a list");
        }
        a.push_back(n->m_sTable);
    } while (sc.punct(','));
    if (!sc.punct(')')) {
        return std::unexpected("a list is not closed");
    }
    return a;
}

}  // namespace

bool isUsingStatement(const std::string& sStmt) {
    const std::string s = sStmt;
    StatementScanner sc(s);
    return sc.keyword("USING");
}

std::expected<UsingLayout, std::string> parseUsingInsert(const std::string& sStmt) {
    StatementScanner sc(sStmt);
    if (!sc.keyword("USING")) {
        return std::unexpected("the statement does not begin with USING");
    }
    UsingLayout layout;
    do {
        auto n = sc.name();
        if (!n || !n->m_sDatabase.empty()) {
            return std::unexpected("a USING field needs a name");
        }
        if (!sc.punct('(')) {
            return std::unexpected("USING field " + n->m_sTable + " needs a (type)");
        }
        auto sType = sc.parenthesised();
        if (!sType) {
            return std::unexpected("the type of USING field " + n->m_sTable + " is not closed");
        }
        auto type = parseDeclaredType(*sType);
        if (!type) {
            return std::unexpected("USING field " + n->m_sTable + " has an unknown type " + *sType);
        }
        BindField f;
        f.uCode = type->uCode;
        // The nullable form of a code is the cooked code plus one: 448 becomes 449.
        f.uRawType = static_cast<std::uint16_t>(type->uCode + 1);
        // a CHAR(n) field carries n bytes (a time's text, say), not a column's 4n
        f.uByteCount = type->uCode == 452 ? type->uLength : type->uByteCount;
        f.uPrecision = type->uPrecision;
        f.uScale = type->uScale;
        // VALUES refers to fields by name alone, so a repeated name would leave the later field
        // out of reach of the search below.
        for (const auto& e : layout.m_aFields) {
            if (e.m_sName == n->m_sTable) {
                return std::unexpected("USING field " + n->m_sTable + " is declared twice");
            }
        }
        layout.m_aFields.push_back({n->m_sTable, f});
    } while (sc.punct(','));
    if (!sc.keyword("INSERT") || !sc.keyword("INTO")) {
        return std::unexpected("the USING fields must be followed by INSERT INTO");
    }
    auto table = sc.name();
    if (!table) {
        return std::unexpected("INSERT INTO needs a table name");
    }
    layout.m_table = *table;
    auto columns = nameList(sc, false);
    if (!columns) {
        return std::unexpected("the column list: " + columns.error());
    }
    if (!sc.keyword("VALUES")) {
        return std::unexpected("the column list must be followed by VALUES");
    }
    auto values = nameList(sc, true);
    if (!values) {
        return std::unexpected("the VALUES list: " + values.error());
    }
    if (!sc.atEnd()) {
        return std::unexpected("text follows the VALUES list");
    }
    // Equal counts keep m_aColumnField parallel to m_aColumns, one index per target column.
    if (values->size() != columns->size()) {
        return std::unexpected("the VALUES list names " + std::to_string(values->size()) +
                               " fields for " + std::to_string(columns->size()) + " columns");
    }
    layout.m_aColumns = std::move(*columns);
    // With fields F_a, F_b and VALUES (:F_b, :F_a) the indices become 1, 0. Two columns may take
    // the same field, and a field no column names is accepted; it still occupies its place in the
    // record.
    for (const auto& sValue : *values) {
        std::size_t k = 0;
        while (k < layout.m_aFields.size() && layout.m_aFields[k].m_sName != sValue) {
            ++k;
        }
        if (k == layout.m_aFields.size()) {
            return std::unexpected("VALUES names :" + sValue + ", which USING does not declare");
        }
        layout.m_aColumnField.push_back(k);
    }
    return layout;
}

std::expected<std::vector<SqlValue>, RecordError> decodeRecord(const UsingLayout& layout,
                                                               ByteView record) {
    const std::size_t n = layout.m_aFields.size();
    Reader r(record);
    // One indicator bit per field, rounded up to whole bytes: 8 fields take 1 byte, 9 take 2. The
    // test for zero keeps n - 1 from wrapping round.
    ByteView indicators = r.bytes(n == 0 ? 1 : (n - 1) / 8 + 1);
    if (r.failed()) {
        return std::unexpected(
            RecordError{std::nullopt, "the record is shorter than its null indicators"});
    }
    std::vector<SqlValue> a;
    a.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Bits run from the high end of each byte: field 0 is 0x80 of byte 0, field 9 is 0x40 of
        // byte 1.
        const bool bNull = (indicators[k / 8] & (0x80 >> (k % 8))) != 0;
        // Null fields go through the decoder too, since it holds the reader and settles how far to
        // advance. The first failure ends the record, because each field starts where the one
        // before it stopped.
        auto v = decodeBoundValue(layout.m_aFields[k].m_field, bNull, r, nullptr);
        if (!v) {
            return std::unexpected(RecordError{k, v.error()});
        }
        a.push_back(std::move(*v));
    }
    // Left-over bytes mean that record and layout disagree, even though each field could be read.
    if (r.remaining() != 0) {
        return std::unexpected(RecordError{
            std::nullopt,
            "the record has " + std::to_string(r.remaining()) + " bytes after its last field"});
    }
    return a;
}

}  // namespace testdb
