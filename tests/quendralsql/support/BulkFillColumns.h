// Parameter metadata of a bulk-load target table "d"."t" for tests.
#pragma once

#include <cstdint>
#include <string>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsMetadata.h"

namespace bulkfilltest {

// Builds one column's metadata, looking the type name up from the type code through dataTypeInfo
// so that the two agree; byte count, precision and scale are stored exactly as passed, and columns
// made without a name all share "c".
inline quendralsql::columnMetadata column(std::uint16_t uType, std::uint64_t uByteCount,
                                          std::uint8_t uPrecision = 0, std::uint8_t uScale = 0,
                                          std::string sName = "c") {
    quendralsql::columnMetadata c;
    c.M_uCookedDataType = uType;
    c.M_sTypeName = std::string(quendralsql::dataTypeInfo(uType).sTypeName);
    c.M_uByteCount = uByteCount;
    c.M_uPrecision = uPrecision;
    c.M_uScale = uScale;
    c.M_sName = std::move(sName);
    c.M_sDatabaseName = "d";
    c.M_sObjectName = "t";
    return c;
}

}  // namespace bulkfilltest
