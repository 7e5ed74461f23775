/*
 * Answers questions about 16-bit database type codes from one constant table, so nothing here
 * allocates or keeps changing state. A second table, built at compile time from the first, maps a
 * code straight to its row; dataTypeInfo and outboundType go through findRow to use it. The
 * remaining functions compare or switch on codes, names, sizes and activity numbers. Apart from
 * cookedDataType and isInParam, which take raw codes, the code-based functions expect a code that
 * has already been cooked.
 */
#include "quendralsql/DataTypes.h"

#include <algorithm>
#include <array>

namespace quendralsql {

namespace {

// Code, prefix width, variable length, precision/scale, bindable, SQL type
// name, native scan type.
constexpr DataTypeRow s_aDataTypes[] = {
    // clang-format off
    {400, 8, true, false, false, "BLOB", T_byteSlice},
    {404, 0, false, false, true, "BLOB", T_string},
    {408, 2, true, false, true, "LOCATOR(BLOB)", T_byteSlice},
    {412, 0, true, false, false, "BLOB", T_string},
    {416, 8, true, false, false, "CLOB", T_string},
    {420, 0, false, false, true, "CLOB", T_string},
    {424, 2, true, false, true, "LOCATOR(CLOB)", T_byteSlice},
    {428, 0, true, false, false, "CLOB", T_string},
    {440, 0, true, false, false, "STRUCT", T_string},
    {448, 2, true, false, true, "VARCHAR", T_string},
    {452, 0, false, false, true, "CHAR", T_string},
    {456, 2, true, false, true, "LONG VARCHAR", T_string},
    {464, 2, true, false, false, "VARGRAPHIC", T_string},
    {468, 0, false, false, false, "GRAPHIC", T_string},
    {472, 2, true, false, false, "LONG VARGRAPHIC", T_string},
    {480, 0, false, false, true, "FLOAT", T_float64},
    {484, 0, false, true, true, "DECIMAL", T_string},
    {496, 0, false, false, true, "INTEGER", T_int32},
    {500, 0, false, false, true, "SMALLINT", T_int16},
    {504, 2, true, false, false, "ARRAY", T_string},
    {508, 2, true, false, false, "ARRAY", T_string},
    {512, 2, true, false, false, "DATASET STORAGE FORMAT AVRO", T_string},
    {516, 2, true, false, false, "DATASET STORAGE FORMAT CSV", T_string},
    {600, 0, false, false, true, "BIGINT", T_int64},
    {604, 1, true, true, true, "NUMBER", T_string},
    {688, 2, true, false, true, "VARBYTE", T_byteSlice},
    {692, 0, false, false, true, "BYTE", T_byteSlice},
    {696, 2, true, false, true, "LONG VARBYTE", T_byteSlice},
    {748, 0, false, false, true, "DATE", T_string},
    {752, 0, false, false, true, "DATE", T_string},
    {756, 0, false, false, true, "BYTEINT", T_int8},
    {760, 0, false, true, true, "TIME", T_string},
    {764, 0, false, true, true, "TIMESTAMP", T_string},
    {768, 0, false, true, true, "TIME WITH TIME ZONE", T_string},
    {772, 0, false, true, true, "TIMESTAMP WITH TIME ZONE", T_string},
    {776, 0, false, false, true, "INTERVAL YEAR", T_string},
    {780, 0, false, false, true, "INTERVAL YEAR TO MONTH", T_string},
    {784, 0, false, false, true, "INTERVAL MONTH", T_string},
    {788, 0, false, false, true, "INTERVAL DAY", T_string},
    {792, 0, false, false, true, "INTERVAL DAY TO HOUR", T_string},
    {796, 0, false, false, true, "INTERVAL DAY TO MINUTE", T_string},
    {800, 0, false, true, true, "INTERVAL DAY TO SECOND", T_string},
    {804, 0, false, false, true, "INTERVAL HOUR", T_string},
    {808, 0, false, false, true, "INTERVAL HOUR TO MINUTE", T_string},
    {812, 0, false, true, true, "INTERVAL HOUR TO SECOND", T_string},
    {816, 0, false, false, true, "INTERVAL MINUTE", T_string},
    {820, 0, false, true, true, "INTERVAL MINUTE TO SECOND", T_string},
    {824, 0, false, true, true, "INTERVAL SECOND", T_string},
    {832, 0, false, false, true, "PERIOD(DATE)", T_string},
    {836, 0, false, true, true, "PERIOD(TIME)", T_string},
    {840, 0, false, true, true, "PERIOD(TIME WITH TIME ZONE)", T_string},
    {844, 2, false, true, true, "PERIOD(TIMESTAMP)", T_string},
    {848, 2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)", T_string},
    {852, 8, true, false, true, "XML", T_string},
    {856, 0, true, false, true, "XML", T_string},
    {860, 2, true, false, true, "LOCATOR(XML)", T_byteSlice},
    {880, 8, true, false, true, "JSON", T_string},
    {884, 2, true, false, true, "LOCATOR(JSON)", T_byteSlice},
    {888, 0, false, false, true, "JSON", T_string},
    // clang-format on
};

// Pairs are inclusive at both ends, so a single activity is written twice, as in {23, 23}. Gaps
// count: 101 and 103 are covered, 102 is not.
constexpr ActivityRange s_aMessagesResultSetRanges[] = {
    // clang-format off
    {6, 19}, {23, 23}, {24, 24}, {34, 34}, {35, 35}, {46, 46}, {97, 101}, {103, 103}, {104, 104}, {106, 106}, {107, 107}, {114, 114}, {115, 115}, {118, 120}, {122, 126}, {130, 130}, {134, 151}, {154, 154}, {164, 164}, {169, 172}, {177, 183}, {186, 194}, {216, 221}, {231, 231}, {233, 233}, {237, 237}, {238, 238}, {242, 244},
    // clang-format on
};

// The row of each code between the first and the last, -1 for none: a type
// is looked up for every column of every row.
constexpr std::uint16_t kFirstTypeCode = std::begin(s_aDataTypes)->uCode;
// Taking the first and last rows as the bounds relies on the table being in ascending code order.
// A row added out of order could fall outside them and index past the array built below.
constexpr std::uint16_t kLastTypeCode = (std::end(s_aDataTypes) - 1)->uCode;
// Holds one signed byte for each possible code, 888 - 400 + 1 = 489 entries, filled with -1 before
// the rows are entered. Code 448 is the tenth row, so entry 48 holds 9, while entry 49, for code
// 449, stays -1.
constexpr auto s_anRowOfCode = [] {
    std::array<std::int8_t, kLastTypeCode - kFirstTypeCode + 1> a{};
    a.fill(-1);
    for (std::size_t i = 0; i < std::size(s_aDataTypes); ++i)
        a[s_aDataTypes[i].uCode - kFirstTypeCode] = static_cast<std::int8_t>(i);
    return a;
}();
// Row numbers are stored in a signed byte whose negative values mean "no row", so the highest
// usable index is 127.
static_assert(std::size(s_aDataTypes) < 128);

// The range check has to come before the subtraction, which would otherwise give an index outside
// the array. A code inside the range but without a row, such as 449, gives nullptr as well, so
// callers have a single case to test.
const DataTypeRow* findRow(std::uint16_t uCode) {
    if (uCode < kFirstTypeCode || uCode > kLastTypeCode)
        return nullptr;
    const int n = s_anRowOfCode[uCode - kFirstTypeCode];
    return n < 0 ? nullptr : &s_aDataTypes[n];
}

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the life of the
// process.
std::span<const DataTypeRow> dataTypeTable() {
    return s_aDataTypes;
}

// An unknown code yields the member defaults of DataTypeInfo. The type name is a view of a string
// literal and can be kept by the caller.
DataTypeInfo dataTypeInfo(std::uint16_t uCookedDataType) {
    const DataTypeRow* p = findRow(uCookedDataType);
    if (!p)
        return {};
    return {p->uPrefixWidth, p->bHasVarLength, p->bHasPrecScale, p->bBindable, p->sTypeName};
}

// The flag is tested first, so with typed values on even an unknown code gives T_QuendralValue.
// With it off, an unknown code falls back to T_string.
ScanType outboundType(bool bQuendralValues, std::uint16_t uCookedDataType) {
    if (bQuendralValues)
        return T_QuendralValue;
    const DataTypeRow* p = findRow(uCookedDataType);
    return p ? p->tNative : T_string;
}

// A name can stand for several codes: "BLOB" is the name of 400, 404 and 412 and gives T_byteSlice
// here, while outboundType gives T_string for 404 and 412. The comparison is case-sensitive, and a
// name not listed here gives T_string.
ScanType NativeTypeFromDatabaseTypeName(std::string_view sTypeName) {
    static constexpr std::string_view s_asBytes[] = {"BLOB",
                                                     "LOCATOR(BLOB)",
                                                     "LOCATOR(CLOB)",
                                                     "VARBYTE",
                                                     "BYTE",
                                                     "LONG VARBYTE",
                                                     "LOCATOR(XML)",
                                                     "LOCATOR(JSON)",
                                                     "DATASET STORAGE FORMAT AVRO",
                                                     "DATASET STORAGE FORMAT CSV"};
    if (std::find(std::begin(s_asBytes), std::end(s_asBytes), sTypeName) != std::end(s_asBytes))
        return T_byteSlice;
    if (sTypeName == "FLOAT")
        return T_float64;
    if (sTypeName == "BYTEINT")
        return T_int8;
    if (sTypeName == "SMALLINT")
        return T_int16;
    if (sTypeName == "INTEGER")
        return T_int32;
    if (sTypeName == "BIGINT")
        return T_int64;
    return T_string;
}

bool isDeferredLobType(std::uint16_t uCookedDataType) {
    switch (uCookedDataType) {
        case kTypeBlobDeferred:
        case kTypeClobDeferred:
        case kTypeXmlDeferred:
        case kTypeJsonDeferred:
            return true;
        default:
            return false;
    }
}

// Examples are 688 to 404, 448 to 420, 852 to 856 and 880 to 888. A deferred code comes back as it
// went in, so applying this twice does no harm.
std::uint16_t deferredLobDataType(std::uint16_t uCookedDataType) {
    switch (uCookedDataType) {
        case kTypeVarbyte:
            return kTypeBlobDeferred;
        case kTypeVarchar:
            return kTypeClobDeferred;
        case kTypeXml:
            return kTypeXmlDeferred;
        case kTypeJson:
            return kTypeJsonDeferred;
        default:
            return uCookedDataType;
    }
}

// Each limit is the largest count of nines that fits a signed integer of that width: 18 digits
// stay below 2^63, 19 may not. Precision 0 gives 1 byte, and everything above 18 gives 16 without
// an upper check.
std::size_t byteCountFromDecimalPrecision(std::uint64_t uPrecision) {
    if (uPrecision <= 2)
        return 1;
    if (uPrecision <= 4)
        return 2;
    if (uPrecision <= 9)
        return 4;
    if (uPrecision <= 18)
        return 8;
    return 16;
}

// Widths between the real ones round up, so 3 bytes count as 4 and give 9. Going from precision to
// width and back gives the widest precision of that width: 5 becomes 4 bytes, then 9.
std::uint8_t decimalPrecisionFromByteCount(std::uint64_t uByteCount) {
    if (uByteCount <= 1)
        return 2;
    if (uByteCount == 2)
        return 4;
    if (uByteCount <= 4)
        return 9;
    if (uByteCount <= 8)
        return 18;
    return 38;
}

std::uint16_t cookedDataType(std::uint16_t uRawDataType) {
    // The two kinds of raw code cannot be confused: the highest table code plus one is 889, and
    // the lowest plus 500 is 900. So 949 becomes 449 and then 448, while 449 goes directly to 448.
    if (uRawDataType >= 900)
        uRawDataType = static_cast<std::uint16_t>(uRawDataType - 500);
    return static_cast<std::uint16_t>(uRawDataType & ~3u);
}

// The low bits can be tested without subtracting 500 first, because 500 is a multiple of 4. Thus
// 948 is an IN parameter, 949 is not, and 448 fails the first test.
bool isInParam(std::uint16_t uRawDataType) {
    return uRawDataType >= 900 && (uRawDataType & 3u) == 0;
}

bool messagesResultSet(std::uint16_t uActivityType) {
    return std::any_of(std::begin(s_aMessagesResultSetRanges), std::end(s_aMessagesResultSetRanges),
                       [uActivityType](const ActivityRange& r) {
                           return uActivityType >= r.uFirst && uActivityType <= r.uLast;
                       });
}

std::span<const ActivityRange> messagesResultSetRanges() {
    return s_aMessagesResultSetRanges;
}

}  // namespace quendralsql
