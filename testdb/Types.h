// Column types of the test database: the catalogue that maps declared SQL types onto the
// database's type codes, the conversion of SQLite values into the wire forms of those codes,
// and the conversion of bound wire values into values SQLite can store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "testdb/Wire.h"

namespace testdb {

struct TypeCodeInfo;

// Length-prefix width, flags and SQL name of a cooked type code (nullptr when unknown).
const TypeCodeInfo* typeCodeInfo(std::uint16_t uCode);
std::uint8_t byteCountFromDecimalPrecision(std::uint8_t uPrecision);

struct ColumnType {
    std::uint16_t uCode = 448;     // cooked code
    std::uint64_t uByteCount = 0;  // of a value in a record (the longest, when it varies)
    // The declared length of a character type (characters) or a byte type (bytes): a CHAR(n)
    // holds n characters of up to four bytes each in its 4n bytes.
    std::uint64_t uLength = 0;
    std::uint8_t uPrecision = 0;
    std::uint8_t uScale = 0;
    std::uint16_t uIntervalDigits = 0;
    bool bNullable = true;
    std::string sTypeName;  // SQL type name of the code
};

// The word an INTERVAL column is declared to SQLite with in place of INTERVAL
// ("DURATION SECOND(2,6) TEXT"): a type name holding "INT" gives a column integer affinity, which
// would make a number of the text "5.000000"; the catalogue reads it as the INTERVAL it stands for.
inline constexpr const char* kIntervalColumnWord = "DURATION";

// Maps a declared type such as "DECIMAL(10,2)", "TIMESTAMP(3) WITH TIME ZONE" or
// "INTERVAL DAY(2) TO SECOND(6)" onto its code and attributes; nullopt for a type the
// catalogue does not know.
std::optional<ColumnType> parseDeclaredType(std::string_view sDecl);

// A value as SQLite holds it.
struct SqlNull {};
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, Bytes>;

// The type of an expression column, chosen from the values it holds.
ColumnType inferColumnType(const std::vector<const SqlValue*>& aValues);

// The same choice made value by value, so that a result read row by row needs no copy of
// its rows.
class TypeInference {
public:
    void add(const SqlValue& v);
    ColumnType result() const;

private:
    bool m_bInt = false;
    bool m_bBigInt = false;
    bool m_bFloat = false;
    bool m_bText = false;
    bool m_bBlob = false;
    std::uint64_t m_uMaxLen = 1;
};

// Appends the column's value in its record layout (fixed width, or with its length prefix).
// A NULL takes the room its layout needs; a value that does not fit the type fails with
// a database error text.
struct ValueError {
    std::uint16_t uCode;
    std::string sMessage;
};
std::expected<void, ValueError> encodeColumnValue(const ColumnType& type, const SqlValue& value,
                                                  Writer& w);

// BYTEINT, SMALLINT, INTEGER, BIGINT, FLOAT, DECIMAL and NUMBER.
bool isNumericCode(std::uint16_t uCode);
// The bytes of an integer type (BYTEINT, SMALLINT, INTEGER, BIGINT); 0 for another type.
std::size_t integerWidth(std::uint16_t uCode);
// Whether n is a signed integer of uWidth bytes (any n from 16 bytes on).
bool fitsSigned(__int128 n, std::size_t uWidth);

// One field of a request's data description (DataInfo, DataInfoX or StatementInfo).
struct BindField {
    std::uint16_t uRawType = 0;  // nullable form as sent
    std::uint16_t uCode = 0;     // cooked
    std::uint64_t uByteCount = 0;
    std::uint8_t uPrecision = 0;
    std::uint8_t uScale = 0;
};

// Reads one bound value of the field from the data parcel reader; a deferred LOB yields
// its token in *pnDeferredToken and a null value to be replaced once it is uploaded.
std::expected<SqlValue, std::string> decodeBoundValue(const BindField& field, bool bNull, Reader& r,
                                                      std::int32_t* pnDeferredToken);

bool isDeferredLobCode(std::uint16_t uCode);

// The declared type a bound field's description names, which a value bound alone as a result
// column (SELECT ?) is of: an integer type, FLOAT, DECIMAL(p,s), NUMBER(p,s), DATE, and TIME(n)
// or TIMESTAMP(n) (n the digits of the fraction its length leaves room for), with a zone too;
// nullopt for a type whose values tell it (character, byte and LOB types, locators, intervals,
// periods) and for a DECIMAL of no valid precision and scale.
std::optional<std::string> describedTypeName(const BindField& field);

// Decimal text of an unscaled 128-bit integer with the given scale.
std::string formatScaled(__int128 n, int nScale);

}  // namespace testdb
