// The field layout of a load's data records, as the USING clause of its INSERT declares it:
//   USING "F_a" (VARCHAR(10)), "F_b" (INTEGER), "RowNumber" (INTEGER)
//   INSERT INTO "d"."t" ( "a", "b" ) VALUES ( :"F_a", :"F_b" )
// and the decoding of one data record (null indicators, then each field in its declared
// form) by that layout. Pure functions over texts and bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "testdb/Catalog.h"
#include "testdb/Types.h"
#include "testdb/Wire.h"

namespace testdb {

struct UsingField {
    std::string m_sName;  // unquoted
    BindField m_field;    // the declared type as the record carries it
};

struct UsingLayout {
    std::vector<UsingField> m_aFields;
    QualifiedName m_table;
    std::vector<std::string> m_aColumns;  // target columns, unquoted
    // per target column, the index of the field whose value it takes
    std::vector<std::size_t> m_aColumnField;
};

// Whether the statement begins with the USING keyword.
bool isUsingStatement(const std::string& sStmt);

// Reads a USING ... INSERT INTO ... VALUES text; an error names what is wrong with it.
std::expected<UsingLayout, std::string> parseUsingInsert(const std::string& sStmt);

// One record's field values; a failure names the field (its index) that could not be read,
// or none when the record as a whole does not match the layout.
struct RecordError {
    std::optional<std::size_t> m_uField;
    std::string m_sMessage;
};
std::expected<std::vector<SqlValue>, RecordError> decodeRecord(const UsingLayout& layout,
                                                               ByteView record);

}  // namespace testdb
