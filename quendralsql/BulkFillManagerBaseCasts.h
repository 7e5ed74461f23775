// The USING clause of a bulk load: one field per parameter of the INSERT,
// cast from the target column's type and the type of the values bound to
// it, and a trailing row-number field that every data record ends with.
//
//   USING "F_a" (VARCHAR(10)), "F_b" (INTEGER), "RowNumber" (INTEGER)
//    INSERT INTO "d"."t" ( "a", "b" ) VALUES ( :"F_a", :"F_b" )
//
// The data record's maximum size is summed while the fields are cast; a
// record that may exceed 64,000 bytes cannot be loaded unless the database
// takes larger USING data (more than 64,230 bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralRowsMetadata.h"

namespace quendralsql {

inline constexpr std::uint64_t kBulkFillMaxRowSize = 64000;
// Databases that take USING data beyond this have no 64,000-byte row limit.
inline constexpr std::uint32_t kBulkFillRowSizeLimitedUpTo = 64230;
// Character fields are never declared longer than this.
inline constexpr std::uint64_t kBulkFillMaxCharField = 32000;

inline constexpr std::string_view kMsgBulkFillColumnType =
    "Cannot BulkFill because a data type of %v in column %v of the destination database table is "
    "not supported";
inline constexpr std::string_view kMsgBulkFillBindType =
    "Bound parameter %v type %v (%v) is not supported with target column type %v (%v)";
inline constexpr std::string_view kMsgBulkFillRowSize =
    "Cannot BulkFill because the potential row data size of %v bytes exceeds 64000 bytes";

// The text length that holds a numeric column's value bound as text: 24 for
// FLOAT, p + 1 (scale 0) or p + 2 for DECIMAL and NUMBER (precision 40 counts
// as 130), p + 1 for the integer types, 0 for any other type.
std::uint16_t preferredVarCharLength(std::uint16_t uType, std::uint8_t uPrecision,
                                     std::uint8_t uScale);

// The bind type the job assumes for a column before values are bound: CHAR
// and LONG VARCHAR as VARCHAR, DECIMAL as NUMBER, BYTE and LONG VARBYTE as
// VARBYTE, every other type as itself.
std::uint16_t derivedBindType(std::uint16_t uColumnType);

// The start of the running row size for n parameters: (n + 8) / 8 + 4.
std::uint64_t initialRowSize(std::size_t nParameters);

// Whether the row size is refused by a database with this USING data limit.
bool rowSizeExceedsLimit(std::uint32_t uMaxUsingDataSizeInBytes, std::uint64_t uRowSize);

enum class CastFault {
    None,
    Mismatch,     // the bound type does not suit the column (516 / 527)
    Unsupported,  // the column type cannot be loaded at all (510 / 526)
};

// One field's cast text and what it adds to the row size; both empty / 0
// after a fault.
struct FieldCast {
    CastFault fault = CastFault::None;
    std::string sCast;
    std::uint64_t uSize = 0;
};

// The cast of a field by target column type and the bound values' description.
// A type the request declared for the parameter travels as it is bound: CHAR(n)
// of the text's n bytes where the column takes a text, BYTE(n) into a byte
// column, DECIMAL(p,s) into a numeric or character column, a date or time into
// a character column as a field of its type.
FieldCast castField(const columnMetadata& col, const bindMetadata& bound);
// The same by bound type and byte count alone (no precision or scale).
FieldCast castField(const columnMetadata& col, std::uint16_t uBindType,
                    std::uint64_t uBindByteCount);

// The cast of a field fed from a CSV file: always a VARCHAR (the length in
// uVarCharLength), the same text a VARCHAR bound value gets; byte columns
// and every type without a text form are unsupported.
struct VarCharCast {
    CastFault fault = CastFault::None;
    std::string sCast;
    std::uint64_t uVarCharLength = 0;
};
VarCharCast castFieldAsVarChar(const columnMetadata& col);

// TIME, TIMESTAMP and their time-zone forms.
bool isTimeOfDayType(std::uint16_t uType);

// A TIME, TIMESTAMP, TIME WITH TIME ZONE or TIMESTAMP WITH TIME ZONE value
// travels in a field of its column's width (CHAR(n)): its text as the
// column holds it, the fraction of seconds filled with zeros or cut to the
// column's scale (a database keeps the leading digits of a longer one), the
// time zone kept; trailing blanks are no part of the value. None for
// another type, or a text not of the type's form.
//
//   TIMESTAMP(3): 2024-02-29 10:11:12.5  ->  2024-02-29 10:11:12.500
//   TIME(0) WITH TIME ZONE: 10:11:12.654321+05:30  ->  10:11:12+05:30
std::optional<std::string> timeTextAtScale(std::uint16_t uType, std::string_view sValue,
                                           std::uint8_t uScale);

// One USING field: the column name and its cast.
struct UsingField {
    std::string sColumnName;
    std::string sCast;
};

// USING <fields>[, "RowNumber" (INTEGER)] INSERT INTO "db"."table" ( <columns> )
// VALUES ( <:fields> ); every name a quoted identifier, "F_" in front of
// the field names inside the quotes.
std::string usingInsertValuesText(std::string_view sDatabase, std::string_view sTable,
                                  std::span<const UsingField> aFields, bool bRowNumberField);

}  // namespace quendralsql
