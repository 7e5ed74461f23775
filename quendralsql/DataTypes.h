// Database type codes and the questions the driver asks about them.
//
// Every column, parameter and bound value carries a 16-bit type code. The
// database reports a raw code: the cooked code + 1 for a nullable column, and
// in procedure-parameter metadata the cooked code + 500 with the two low bits
// carrying nullability and direction. Everything here takes the cooked code
// (a multiple of 4) unless it says otherwise; all functions are pure table
// lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quendralsql/StartupState.h"

namespace quendralsql {

// The codes the driver builds values of or treats specially.
inline constexpr std::uint16_t kTypeBlob = 400;
inline constexpr std::uint16_t kTypeBlobDeferred = 404;
inline constexpr std::uint16_t kTypeBlobLocator = 408;
inline constexpr std::uint16_t kTypeBlobOther = 412;
inline constexpr std::uint16_t kTypeClob = 416;
inline constexpr std::uint16_t kTypeClobDeferred = 420;
inline constexpr std::uint16_t kTypeClobLocator = 424;
inline constexpr std::uint16_t kTypeClobOther = 428;
inline constexpr std::uint16_t kTypeVarchar = 448;
inline constexpr std::uint16_t kTypeChar = 452;
inline constexpr std::uint16_t kTypeLongVarchar = 456;
inline constexpr std::uint16_t kTypeFloat = 480;
inline constexpr std::uint16_t kTypeDecimal = 484;
inline constexpr std::uint16_t kTypeInteger = 496;
inline constexpr std::uint16_t kTypeSmallint = 500;
inline constexpr std::uint16_t kTypeDatasetAvro = 512;
inline constexpr std::uint16_t kTypeDatasetCsv = 516;
inline constexpr std::uint16_t kTypeBigint = 600;
inline constexpr std::uint16_t kTypeNumber = 604;
inline constexpr std::uint16_t kTypeVarbyte = 688;
inline constexpr std::uint16_t kTypeByte = 692;
inline constexpr std::uint16_t kTypeLongVarbyte = 696;
inline constexpr std::uint16_t kTypeDateANSI = 748;
inline constexpr std::uint16_t kTypeDateInteger = 752;
inline constexpr std::uint16_t kTypeByteint = 756;
inline constexpr std::uint16_t kTypeTime = 760;
inline constexpr std::uint16_t kTypeTimestamp = 764;
inline constexpr std::uint16_t kTypeTimeWithTimeZone = 768;
inline constexpr std::uint16_t kTypeTimestampWithTimeZone = 772;
inline constexpr std::uint16_t kTypeIntervalYear = 776;
inline constexpr std::uint16_t kTypeIntervalYearToMonth = 780;
inline constexpr std::uint16_t kTypeIntervalMonth = 784;
inline constexpr std::uint16_t kTypeIntervalDay = 788;
inline constexpr std::uint16_t kTypeIntervalDayToHour = 792;
inline constexpr std::uint16_t kTypeIntervalDayToMinute = 796;
inline constexpr std::uint16_t kTypeIntervalDayToSecond = 800;
inline constexpr std::uint16_t kTypeIntervalHour = 804;
inline constexpr std::uint16_t kTypeIntervalHourToMinute = 808;
inline constexpr std::uint16_t kTypeIntervalHourToSecond = 812;
inline constexpr std::uint16_t kTypeIntervalMinute = 816;
inline constexpr std::uint16_t kTypeIntervalMinuteToSecond = 820;
inline constexpr std::uint16_t kTypeIntervalSecond = 824;
inline constexpr std::uint16_t kTypePeriodDate = 832;
inline constexpr std::uint16_t kTypePeriodTime = 836;
inline constexpr std::uint16_t kTypePeriodTimeWithTimeZone = 840;
inline constexpr std::uint16_t kTypePeriodTimestamp = 844;
inline constexpr std::uint16_t kTypePeriodTimestampWithTimeZone = 848;
inline constexpr std::uint16_t kTypeXml = 852;
inline constexpr std::uint16_t kTypeXmlDeferred = 856;
inline constexpr std::uint16_t kTypeXmlLocator = 860;
inline constexpr std::uint16_t kTypeJson = 880;
inline constexpr std::uint16_t kTypeJsonLocator = 884;
inline constexpr std::uint16_t kTypeJsonDeferred = 888;

// What the type-code table says about one code.
struct DataTypeInfo {
    std::uint8_t uPrefixWidth = 0;  // length-prefix bytes in data parcels and rows: 0, 1, 2 or 8
    bool bHasVarLength = false;
    bool bHasPrecScale = false;
    bool bBindable = false;
    std::string_view sTypeName = "unknown";
};

// One row of the type-code table.
struct DataTypeRow {
    std::uint16_t uCode;
    std::uint8_t uPrefixWidth;
    bool bHasVarLength;
    bool bHasPrecScale;
    bool bBindable;
    std::string_view sTypeName;
    ScanType tNative;  // the scan type when typed values are off
};

// The whole table, in ascending code order (59 rows).
std::span<const DataTypeRow> dataTypeTable();

// Prefix width, flags and SQL type name of a cooked code; any code not in the
// table (every odd code among them) gives 0, false, false, false, "unknown".
DataTypeInfo dataTypeInfo(std::uint16_t uCookedDataType);

// The scan type a result column of the code is delivered as.
ScanType outboundType(bool bQuendralValues, std::uint16_t uCookedDataType);
// The same rule keyed by the exact (upper-case) SQL type name.
ScanType NativeTypeFromDatabaseTypeName(std::string_view sTypeName);

// 404, 420, 856 and 888: a 4-byte token stands in for the value.
bool isDeferredLobType(std::uint16_t uCookedDataType);
// VARBYTE, VARCHAR, XML and JSON to their deferred forms; others unchanged.
std::uint16_t deferredLobDataType(std::uint16_t uCookedDataType);

// Wire width of a DECIMAL of the precision: 1, 2, 4, 8 or 16 bytes.
std::size_t byteCountFromDecimalPrecision(std::uint64_t uPrecision);
// The precision a DECIMAL of that width can hold: 2, 4, 9, 18 or 38.
std::uint8_t decimalPrecisionFromByteCount(std::uint64_t uByteCount);

// A raw code of 900 or more loses 500 first; then the two low bits are cleared.
std::uint16_t cookedDataType(std::uint16_t uRawDataType);
// A procedure parameter of direction IN: raw code of 900 or more, low bits 00.
bool isInParam(std::uint16_t uRawDataType);

// Whether a statement of the activity type returns its messages as a result
// set (the data-definition statements).
bool messagesResultSet(std::uint16_t uActivityType);
// The activity-type ranges (inclusive) for which messagesResultSet is true.
struct ActivityRange {
    std::uint16_t uFirst;
    std::uint16_t uLast;
};
std::span<const ActivityRange> messagesResultSetRanges();

}  // namespace quendralsql
