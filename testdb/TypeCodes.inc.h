// Database type codes: code, SQL name, length-prefix width, variable length, precision/scale.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testdb {

// One row says how a value of one type code is framed in bytes. The encoder and the decoder in
// Types.cpp both find their row through typeCodeInfo, so a changed row changes both directions at
// once.
struct TypeCodeInfo {
    // Unique within the table; a lookup stops at the first match, so a second row with the same
    // code would never be found.
    std::uint16_t uCode;
    // Not unique: 400, 404 and 412 all read BLOB, so a name cannot be mapped back to one code.
    const char* sName;
    // Bytes of the length that precedes the value; 0 means the length comes from the column or
    // field description. A width other than 0, 1, 2 or 8 needs its own case in encodeColumnValue
    // and decodeBoundValue.
    std::uint8_t uPrefix;
    // Cannot be derived from uPrefix: 412 is variable with no prefix, and 844 has a prefix of 2
    // but is not variable.
    bool bVarLength;
    // Also true for types whose only parameter is the digits of fractional seconds, such as TIME
    // (760).
    bool bPrecScale;
};

inline constexpr TypeCodeInfo g_aTypeCodes[] = {
    {400, "BLOB", 8, true, false},
    {404, "BLOB", 0, false, false},
    {408, "LOCATOR(BLOB)", 2, true, false},
    {412, "BLOB", 0, true, false},
    {416, "CLOB", 8, true, false},
    {420, "CLOB", 0, false, false},
    {424, "LOCATOR(CLOB)", 2, true, false},
    {428, "CLOB", 0, true, false},
    {440, "STRUCT", 0, true, false},
    {448, "VARCHAR", 2, true, false},
    {452, "CHAR", 0, false, false},
    {456, "LONG VARCHAR", 2, true, false},
    {464, "VARGRAPHIC", 2, true, false},
    {468, "GRAPHIC", 0, false, false},
    {472, "LONG VARGRAPHIC", 2, true, false},
    {480, "FLOAT", 0, false, false},
    {484, "DECIMAL", 0, false, true},
    {496, "INTEGER", 0, false, false},
    {500, "SMALLINT", 0, false, false},
    {504, "ARRAY", 2, true, false},
    {508, "ARRAY", 2, true, false},
    {512, "DATASET STORAGE FORMAT AVRO", 2, true, false},
    {516, "DATASET STORAGE FORMAT CSV", 2, true, false},
    {600, "BIGINT", 0, false, false},
    {604, "NUMBER", 1, true, true},
    {688, "VARBYTE", 2, true, false},
    {692, "BYTE", 0, false, false},
    {696, "LONG VARBYTE", 2, true, false},
    {748, "DATE", 0, false, false},
    {752, "DATE", 0, false, false},
    {756, "BYTEINT", 0, false, false},
    {760, "TIME", 0, false, true},
    {764, "TIMESTAMP", 0, false, true},
    {768, "TIME WITH TIME ZONE", 0, false, true},
    {772, "TIMESTAMP WITH TIME ZONE", 0, false, true},
    {776, "INTERVAL YEAR", 0, false, false},
    {780, "INTERVAL YEAR TO MONTH", 0, false, false},
    {784, "INTERVAL MONTH", 0, false, false},
    {788, "INTERVAL DAY", 0, false, false},
    {792, "INTERVAL DAY TO HOUR", 0, false, false},
    {796, "INTERVAL DAY TO MINUTE", 0, false, false},
    {800, "INTERVAL DAY TO SECOND", 0, false, true},
    {804, "INTERVAL HOUR", 0, false, false},
    {808, "INTERVAL HOUR TO MINUTE", 0, false, false},
    {812, "INTERVAL HOUR TO SECOND", 0, false, true},
    {816, "INTERVAL MINUTE", 0, false, false},
    {820, "INTERVAL MINUTE TO SECOND", 0, false, true},
    {824, "INTERVAL SECOND", 0, false, true},
    {832, "PERIOD(DATE)", 0, false, false},
    {836, "PERIOD(TIME)", 0, false, true},
    {840, "PERIOD(TIME WITH TIME ZONE)", 0, false, true},
    {844, "PERIOD(TIMESTAMP)", 2, false, true},
    {848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 2, false, true},
    {852, "XML", 8, true, false},
    {856, "XML", 0, true, false},
    {860, "LOCATOR(XML)", 2, true, false},
    {880, "JSON", 8, true, false},
    {884, "LOCATOR(JSON)", 2, true, false},
    {888, "JSON", 0, false, false},
};

// A literal that is not computed from the array, so it has to change together with the rows.
inline constexpr std::size_t g_uTypeCodeCount = 59;

}  // namespace testdb
