// Requests the client asks to prepare (request-processing option S): nothing runs; each
// statement is answered with its activity type and, in StatementInfo, its parameter markers
// (an INSERT's markers described as the target columns they fill, with database, table and
// column names; other markers as VARCHAR).
#pragma once

#include <string>

#include "testdb/Engine.h"
#include "testdb/Response.h"

namespace testdb {

ResponseParts prepareResponse(Engine& engine, const std::string& sText);

}  // namespace testdb
