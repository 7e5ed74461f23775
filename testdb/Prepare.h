// Requests the client asks to prepare (request-processing option S): nothing runs; each
// statement is answered with its activity type, its parameter markers in StatementInfo (an
// INSERT's markers described as the target columns they fill, with database, table and
// column names; other markers as VARCHAR) and, for a SELECT, its result columns in the
// metadata the options ask for (StatementInfo then also holds the markers).
#pragma once

#include <string>
#include <vector>

#include "testdb/Engine.h"
#include "testdb/Response.h"

namespace testdb {

ResponseParts prepareResponse(Engine& engine, const std::string& sText,
                              const ResponseOptions& options);

// The parameter markers of INSERT INTO table [(columns)] [VALUES] (items), in order: a
// marker that is a whole item is described as the column it fills (m_sColumn set), any
// other as VARCHAR(64000) without a column. Empty for a statement of another form; an
// unknown table (3807) or column (5628) gives its error.
struct InsertMarkers {
    std::vector<ResultColumn> m_aParams;
    std::uint16_t m_uError = 0;
    std::string m_sError;
};
InsertMarkers describeInsertMarkers(const Engine& engine, const std::string& sStmt);

}  // namespace testdb
