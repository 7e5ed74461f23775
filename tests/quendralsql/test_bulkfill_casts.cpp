// The USING field casts of a bulk load, the data record's size limit and the
// USING ... INSERT text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBaseCasts.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "support/BindFixture.h"
#include "support/BulkFillColumns.h"

using namespace quendralsql;

using bulkfilltest::column;
using qsqltest::meta;

// castField gets a column, a bind type code and the byte count of the bound values, and answers
// with the USING field's type and the bytes that field takes in the record. Variable-length
// results take two bytes more than their declared length (VARCHAR(10) gives 12), fixed ones just
// their width (INTEGER gives 4).
TEST(BulkFillCasts, KnownAnswers) {
    struct Case {
        const char* sWhat;
        // The arguments of column() are the type code, the byte count, the precision and the
        // scale, in that order.
        columnMetadata col;
        std::uint16_t uBind;
        // Zero where the width has to come from the column instead: DECIMAL(18,2) with 0 here
        // still gives VARCHAR(20).
        std::uint64_t uBindBytes;
        std::string sCast;
        std::uint64_t uSize;
    };
    // DECIMAL(18,2) as text needs 18 digits, a sign and a point, so 20; with scale 0 the point
    // goes and 19 are left. A PERIOD is two bounds and eight further characters: 2 * 26 + 8 = 60
    // for TIMESTAMP(6), 2 * 19 + 8 = 46 for TIMESTAMP(0). A VARCHAR of 64000 is capped at 32000
    // while a VARBYTE keeps its 64000, and text bound to a BYTE column goes as VARBYTE.
    const std::vector<Case> aCases = {
        {"CHAR(10) as text", column(kTypeChar, 10), kTypeVarchar, 10, "VARCHAR(10)", 12},
        {"VARCHAR 64000 capped", column(kTypeVarchar, 64000), kTypeVarchar, 64000, "VARCHAR(32000)",
         32002},
        {"DECIMAL(18,2) as text", column(kTypeDecimal, 8, 18, 2), kTypeVarchar, 0, "VARCHAR(20)",
         22},
        {"DECIMAL(18,0) as text", column(kTypeDecimal, 8, 18, 0), kTypeVarchar, 0, "VARCHAR(19)",
         21},
        {"NUMBER(40) as text", column(kTypeNumber, 18, 40, 0), kTypeVarchar, 0, "VARCHAR(131)",
         133},
        {"FLOAT as text", column(kTypeFloat, 8), kTypeVarchar, 0, "VARCHAR(24)", 26},
        {"FLOAT as FLOAT", column(kTypeFloat, 8), kTypeFloat, 8, "FLOAT", 8},
        {"DECIMAL as NUMBER", column(kTypeDecimal, 8, 18, 2), kTypeNumber, 18, "NUMBER", 18},
        {"DECIMAL as INTEGER", column(kTypeDecimal, 8, 18, 2), kTypeInteger, 4, "INTEGER", 4},
        {"DECIMAL as SMALLINT", column(kTypeDecimal, 8, 18, 2), kTypeSmallint, 2, "SMALLINT", 2},
        {"DECIMAL as BIGINT", column(kTypeDecimal, 8, 18, 2), kTypeBigint, 8, "BIGINT", 8},
        {"DECIMAL as BYTEINT", column(kTypeDecimal, 8, 18, 2), kTypeByteint, 1, "BYTEINT", 1},
        {"DECIMAL as FLOAT", column(kTypeDecimal, 8, 18, 2), kTypeFloat, 8, "FLOAT", 8},
        {"INTEGER as text", column(kTypeInteger, 4, 10), kTypeVarchar, 0, "VARCHAR(11)", 13},
        {"DATE as ANSI date", column(kTypeDateInteger, 4), kTypeDateANSI, 10, "CHAR(10)", 10},
        {"DATE as text", column(kTypeDateInteger, 4), kTypeVarchar, 0, "VARCHAR(10)", 12},
        {"DATE as integer date", column(kTypeDateInteger, 4), kTypeDateInteger, 4, "DATE", 4},
        {"TIMESTAMP(6) as itself", column(kTypeTimestamp, 26, 0, 6), kTypeTimestamp, 26, "CHAR(26)",
         26},
        {"TIMESTAMP(6) as text", column(kTypeTimestamp, 26, 0, 6), kTypeVarchar, 0, "VARCHAR(26)",
         28},
        {"PERIOD(TIMESTAMP(6)) as text", column(kTypePeriodTimestamp, 0, 0, 6), kTypeVarchar, 0,
         "VARCHAR(60)", 62},
        {"PERIOD(TIMESTAMP(0)) as text", column(kTypePeriodTimestamp, 0, 0, 0), kTypeVarchar, 0,
         "VARCHAR(46)", 48},
        {"PERIOD(DATE) as text", column(kTypePeriodDate, 8), kTypeVarchar, 0, "VARCHAR(28)", 30},
        {"PERIOD(TIME(2)) as text", column(kTypePeriodTime, 0, 0, 2), kTypeVarchar, 0,
         "VARCHAR(30)", 32},
        {"PERIOD(TIME(0) WITH TIME ZONE) as text", column(kTypePeriodTimeWithTimeZone, 0, 0, 0),
         kTypeVarchar, 0, "VARCHAR(36)", 38},
        {"PERIOD(TIMESTAMP(3) WITH TIME ZONE) as text",
         column(kTypePeriodTimestampWithTimeZone, 0, 0, 3), kTypeVarchar, 0, "VARCHAR(66)", 68},
        {"PERIOD(TIMESTAMP) as itself", column(kTypePeriodTimestamp, 0, 0, 6), kTypePeriodTimestamp,
         24, "PERIOD(TIMESTAMP)", 24},
        {"BYTE(16) as text", column(kTypeByte, 16), kTypeVarchar, 0, "VARBYTE(16)", 18},
        {"VARBYTE 64000 not capped", column(kTypeVarbyte, 64000), kTypeVarbyte, 0, "VARBYTE(64000)",
         64002},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the trace tells
    // which one it was.
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        const FieldCast cast = castField(c.col, c.uBind, c.uBindBytes);
        EXPECT_EQ(cast.fault, CastFault::None);
        EXPECT_EQ(cast.sCast, c.sCast);
        EXPECT_EQ(cast.uSize, c.uSize);
    }
}

// A refused pair leaves nothing usable behind: the cast text is empty and the size zero, so a
// caller has to look at the fault before it uses the other two.
TEST(BulkFillCasts, MismatchesAndUnsupportedTypes) {
    struct Case {
        const char* sWhat;
        std::uint16_t uColumn;
        std::uint16_t uBind;
        // Mismatch means that the bind type does not suit the column; Unsupported means that the
        // column type itself is refused.
        CastFault fault;
    };
    // The Unsupported cases pair their column with a text or byte bind, so the refusal comes from
    // the column type and not from an ill-suited value.
    const std::vector<Case> aCases = {
        {"DECIMAL bound to a date", kTypeDateInteger, kTypeDecimal, CastFault::Mismatch},
        {"INTEGER bound to a character column", kTypeChar, kTypeInteger, CastFault::Mismatch},
        {"BYTE bound to a character column", kTypeVarchar, kTypeByte, CastFault::Mismatch},
        {"INTEGER bound to a date", kTypeDateInteger, kTypeInteger, CastFault::Mismatch},
        {"TIME bound to a TIMESTAMP", kTypeTimestamp, kTypeTime, CastFault::Mismatch},
        {"INTEGER bound to bytes", kTypeByte, kTypeInteger, CastFault::Mismatch},
        {"BLOB", kTypeBlob, kTypeVarbyte, CastFault::Unsupported},
        {"CLOB", kTypeClob, kTypeVarchar, CastFault::Unsupported},
        {"XML", kTypeXml, kTypeVarchar, CastFault::Unsupported},
        {"JSON", kTypeJson, kTypeVarchar, CastFault::Unsupported},
        {"GRAPHIC", 468, kTypeVarchar, CastFault::Unsupported},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        // The same 8 is passed for both widths throughout, so the cases differ in their type codes
        // alone.
        const FieldCast cast = castField(column(c.uColumn, 8), c.uBind, 8);
        EXPECT_EQ(cast.fault, c.fault);
        EXPECT_EQ(cast.sCast, "");
        EXPECT_EQ(cast.uSize, 0u);
    }
}

// Values of a type the request declared travel in a field of their own type and
// width, as the request's batch describes them: the record holds them as sent.
TEST(BulkFillCasts, DeclaredTypesTravelAsTheyAreBound) {
    // Unlike in KnownAnswers, the bound side is a whole bindMetadata, which brings the byte count,
    // precision and scale of the values with it.
    struct Case {
        const char* sWhat;
        columnMetadata col;
        bindMetadata bound;
        std::string sCast;
        std::uint64_t uSize;
    };
    // The field follows the bound value and not the column: CHAR(2) stays CHAR(2) even for an
    // INTEGER column. Time scales are worked out from the width: a TIMESTAMP text of 22 bytes is
    // 19 plus a point and two digits, hence TIMESTAMP(2), and a TIME of 14 bytes is 8 plus 6 for
    // the zone, hence scale 0. A DECIMAL of 8 bytes without a precision is given 18.
    const std::vector<Case> aCases = {
        {"CHAR(3) into VARCHAR", column(kTypeVarchar, 20), meta(kTypeChar, 3), "CHAR(3)", 3},
        {"CHAR of 5 bytes into CHAR", column(kTypeChar, 8), meta(kTypeChar, 5), "CHAR(5)", 5},
        {"CHAR into INTEGER", column(kTypeInteger, 4, 10), meta(kTypeChar, 2), "CHAR(2)", 2},
        {"CHAR into DATE", column(kTypeDateInteger, 4), meta(kTypeChar, 10), "CHAR(10)", 10},
        {"CHAR into VARBYTE", column(kTypeVarbyte, 8), meta(kTypeChar, 4), "CHAR(4)", 4},
        {"BYTE(4) into BYTE", column(kTypeByte, 4), meta(kTypeByte, 4), "BYTE(4)", 4},
        {"BYTE(4) into VARBYTE", column(kTypeVarbyte, 8), meta(kTypeByte, 4), "BYTE(4)", 4},
        {"DECIMAL(6,2) into DECIMAL", column(kTypeDecimal, 8, 10, 2), meta(kTypeDecimal, 4, 6, 2),
         "DECIMAL(6,2)", 4},
        {"DECIMAL of 8 bytes, no precision", column(kTypeNumber, 18, 40, 0),
         meta(kTypeDecimal, 8, 0, 3), "DECIMAL(18,3)", 8},
        {"DECIMAL(6,2) into VARCHAR", column(kTypeVarchar, 20), meta(kTypeDecimal, 4, 6, 2),
         "DECIMAL(6,2)", 4},
        {"TIMESTAMP text of 22 bytes into VARCHAR", column(kTypeVarchar, 40),
         meta(kTypeTimestamp, 22), "TIMESTAMP(2)", 22},
        {"TIME WITH TIME ZONE text of 14 bytes into CHAR", column(kTypeChar, 40),
         meta(kTypeTimeWithTimeZone, 14), "TIME(0) WITH TIME ZONE", 14},
        {"ANSI date into VARCHAR", column(kTypeVarchar, 20), meta(kTypeDateANSI, 10), "CHAR(10)",
         10},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        // The size equals the bound byte count, with no length bytes added: CHAR(3) takes 3 bytes
        // where a VARCHAR(3) would take 5.
        const FieldCast cast = castField(c.col, c.bound);
        EXPECT_EQ(cast.fault, CastFault::None);
        EXPECT_EQ(cast.sCast, c.sCast);
        EXPECT_EQ(cast.uSize, c.uSize);
    }
}

// Ties derivedBindType and castField together over the whole type table: a row whose derived bind
// type does not suit its own column fails here.
TEST(BulkFillCasts, DerivedBindTypesAlwaysFitTheirColumn) {
    for (const DataTypeRow& row : dataTypeTable()) {
        const FieldCast cast =
            castField(column(row.uCode, 8, 10, 2), derivedBindType(row.uCode), 8);
        SCOPED_TRACE(row.uCode);
        // Unsupported passes this check, since no choice of bind type helps a column type that
        // cannot be loaded.
        EXPECT_NE(cast.fault, CastFault::Mismatch);
    }
    // Fixed and long forms derive to the variable one, and DECIMAL goes to NUMBER, while TIMESTAMP
    // keeps its own type.
    EXPECT_EQ(derivedBindType(kTypeChar), kTypeVarchar);
    EXPECT_EQ(derivedBindType(kTypeLongVarchar), kTypeVarchar);
    EXPECT_EQ(derivedBindType(kTypeDecimal), kTypeNumber);
    EXPECT_EQ(derivedBindType(kTypeByte), kTypeVarbyte);
    EXPECT_EQ(derivedBindType(kTypeLongVarbyte), kTypeVarbyte);
    EXPECT_EQ(derivedBindType(kTypeTimestamp), kTypeTimestamp);
}

// A parameter of NULLs alone in the execution that sets the data sessions up
// takes the type of its column's host values: a number of the column's own
// type and width, a byte string for the byte columns, a text for the rest.
// Every column takes it as a field, and host values of it travel as they
// stand.
TEST(BulkFillCasts, NullColumnsTakeTheTypeOfTheirColumnsHostValues) {
    struct Case {
        std::uint16_t uColumn;
        std::uint16_t uBind;
        // Zero for the variable-length types, as a NULL has no width to tell.
        std::uint64_t uByteCount;
    };
    // DECIMAL takes text here although derivedBindType gives NUMBER for it, so the two functions
    // cannot replace one another.
    const Case aCases[] = {
        {kTypeInteger, kTypeInteger, 4}, {kTypeSmallint, kTypeSmallint, 2},
        {kTypeByteint, kTypeByteint, 1}, {kTypeBigint, kTypeBigint, 8},
        {kTypeFloat, kTypeFloat, 8},     {kTypeByte, kTypeVarbyte, 0},
        {kTypeDecimal, kTypeVarchar, 0}, {kTypeDateANSI, kTypeVarchar, 0},
        {kTypeChar, kTypeVarchar, 0},    {kTypeTimestamp, kTypeVarchar, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.uColumn);
        const bindMetadata bm = nullColumnBindMetadata(c.uColumn);
        EXPECT_EQ(bm.m_uCookedDataType, c.uBind);
        // The nullable code is the plain code with its lowest bit set.
        EXPECT_EQ(bm.m_uNullableDataType, c.uBind | 1);
        EXPECT_EQ(bm.m_uByteCount, c.uByteCount);
    }
    // The second pass goes from the ten types listed above to the whole table, where a column of
    // an unsupported type again passes.
    for (const DataTypeRow& row : dataTypeTable()) {
        SCOPED_TRACE(row.uCode);
        const bindMetadata bm = nullColumnBindMetadata(row.uCode);
        EXPECT_NE(
            castField(column(row.uCode, 8, 10, 2), bm.m_uCookedDataType, bm.m_uByteCount).fault,
            CastFault::Mismatch);
        // A type that castField accepts is not enough: the direct batch must be able to carry it
        // too, or host values could not go out as they stand.
        EXPECT_TRUE(isDirectBatchType(bm.m_uCookedDataType));
    }
}

// For the integer and DECIMAL cases the length is the digits, a sign and, with a scale above zero,
// a point: BIGINT has 19 + 1 = 20. NUMBER(40) gets 131, far more than its precision, and the point
// of a scale of 5 makes that 132.
TEST(BulkFillCasts, PreferredVarCharLengths) {
    EXPECT_EQ(preferredVarCharLength(kTypeFloat, 0, 0), 24);
    EXPECT_EQ(preferredVarCharLength(kTypeDecimal, 18, 2), 20);
    EXPECT_EQ(preferredVarCharLength(kTypeDecimal, 18, 0), 19);
    EXPECT_EQ(preferredVarCharLength(kTypeNumber, 40, 0), 131);
    EXPECT_EQ(preferredVarCharLength(kTypeNumber, 40, 5), 132);
    EXPECT_EQ(preferredVarCharLength(kTypeBigint, 19, 0), 20);
    EXPECT_EQ(preferredVarCharLength(kTypeByteint, 3, 0), 4);
    // Zero says that the type has no preferred length, so the width must come from elsewhere, such
    // as the column's byte count.
    EXPECT_EQ(preferredVarCharLength(kTypeVarchar, 10, 0), 0);
}

// castFieldAsVarChar looks at the column alone, as a field of a CSV file has no bind type. BYTE
// and VARBYTE columns, which castField loads, are refused here.
TEST(BulkFillCasts, CsvFieldsAreVarChars) {
    struct Case {
        const char* sWhat;
        columnMetadata col;
        CastFault fault;
        std::string sCast;
        // The declared length without the two length bytes: DECIMAL(18,2) gives 20 here where
        // castField gives a size of 22.
        std::uint64_t uLength;
    };
    // INTERVAL DAY takes the column's byte count, 4, as its length, whereas DATE has the same 4
    // bytes but needs the 10 characters of a written date.
    const std::vector<Case> aCases = {
        {"CHAR(10)", column(kTypeChar, 10), CastFault::None, "VARCHAR(10)", 10},
        {"DECIMAL(18,2)", column(kTypeDecimal, 8, 18, 2), CastFault::None, "VARCHAR(20)", 20},
        {"DATE", column(kTypeDateInteger, 4), CastFault::None, "VARCHAR(10)", 10},
        {"INTERVAL DAY", column(kTypeIntervalDay, 4), CastFault::None, "VARCHAR(4)", 4},
        {"PERIOD(TIMESTAMP(6))", column(kTypePeriodTimestamp, 0, 0, 6), CastFault::None,
         "VARCHAR(60)", 60},
        {"VARBYTE", column(kTypeVarbyte, 16), CastFault::Unsupported, "", 0},
        {"BYTE", column(kTypeByte, 16), CastFault::Unsupported, "", 0},
        {"BLOB", column(kTypeBlob, 16), CastFault::Unsupported, "", 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        const VarCharCast cast = castFieldAsVarChar(c.col);
        EXPECT_EQ(cast.fault, c.fault);
        EXPECT_EQ(cast.sCast, c.sCast);
        EXPECT_EQ(cast.uVarCharLength, c.uLength);
    }
}

TEST(BulkFillCasts, RowSizeLimit) {
    // The starting size grows by a byte as the column count reaches 8; the 40 columns further down
    // start at 10.
    EXPECT_EQ(initialRowSize(7), 5u);
    EXPECT_EQ(initialRowSize(8), 6u);
    // With 64230 as the first argument, 64000 bytes still pass and 64001 do not, and a first
    // argument of 0 is just as strict. At 64231 the 64000 limit is gone, even for a row of 1000000
    // bytes.
    EXPECT_FALSE(rowSizeExceedsLimit(64230, 64000));
    EXPECT_TRUE(rowSizeExceedsLimit(64230, 64001));
    EXPECT_TRUE(rowSizeExceedsLimit(0, 64001));
    EXPECT_FALSE(rowSizeExceedsLimit(64231, 1000000));

    // Forty VARCHAR(2000) columns.
    std::uint64_t uRowSize = initialRowSize(40);
    // uSize already counts the two length bytes, so a column adds 2002 and the total is 10 + 40 *
    // 2002 = 80090.
    for (int i = 0; i < 40; ++i)
        uRowSize += castField(column(kTypeVarchar, 2000), kTypeVarchar, 2000).uSize;
    EXPECT_EQ(uRowSize, 80090u);
    EXPECT_TRUE(rowSizeExceedsLimit(64230, uRowSize));
    EXPECT_FALSE(rowSizeExceedsLimit(1048500, uRowSize));
}

// The last argument adds the row number to the end of the USING list. The INSERT columns and
// VALUES leave it out, so it travels in the data record without being stored in the target table.
TEST(BulkFillCasts, UsingInsertValuesText) {
    const std::vector<UsingField> aFields = {{"a", "VARCHAR(10)"}, {"b", "INTEGER"}};
    EXPECT_EQ(usingInsertValuesText("d", "t", aFields, true),
              R"(USING "F_a" (VARCHAR(10)), "F_b" (INTEGER), "RowNumber" (INTEGER))"
              R"( INSERT INTO "d"."t" ( "a", "b" ) VALUES ( :"F_a", :"F_b" ))");
    EXPECT_EQ(usingInsertValuesText("d", "t", aFields, false),
              R"(USING "F_a" (VARCHAR(10)), "F_b" (INTEGER))"
              R"( INSERT INTO "d"."t" ( "a", "b" ) VALUES ( :"F_a", :"F_b" ))");
    // Double quotes in names are doubled in all three lists.
    const std::vector<UsingField> aQuoted = {{"a\"b", "INTEGER"}};
    // The F_ prefix goes inside the quotes, ahead of the doubled name, so that field and
    // placeholder stay the same identifier.
    EXPECT_EQ(usingInsertValuesText("x\"y", "t", aQuoted, true),
              R"(USING "F_a""b" (INTEGER), "RowNumber" (INTEGER))"
              R"( INSERT INTO "x""y"."t" ( "a""b" ) VALUES ( :"F_a""b" ))");
}

// A time value's text at its column's scale: the fraction filled or cut, the
// zone and the batch's padding handled; a text not of the type's form, or a
// type that is no time of day, gives none (the value then travels as it is).
TEST(BulkFillCasts, TimeTextsAtTheColumnsScale) {
    struct Case {
        std::uint16_t uType;
        const char* sValue;
        std::uint8_t uScale;
        // An absent text is not the same as an empty one, and the comparison below keeps them
        // apart.
        std::optional<std::string> sText;
    };
    // Extra digits are cut, not rounded: 12.654321 at scale 0 gives 12 where rounding would give
    // 13. Padding has to come off before the fraction is filled, so that 12.5 with trailing spaces
    // becomes 12.500 at scale 3.
    const Case aCases[] = {
        {kTypeTimestamp, "2024-02-29 10:11:12", 6, "2024-02-29 10:11:12.000000"},
        {kTypeTimestamp, "2024-02-29 10:11:12.654321", 0, "2024-02-29 10:11:12"},
        {kTypeTimestamp, "2024-02-29 10:11:12.654321", 3, "2024-02-29 10:11:12.654"},
        {kTypeTimestamp, "2024-02-29 10:11:12.5      ", 3, "2024-02-29 10:11:12.500"},
        {kTypeTime, "10:11:12.5", 1, "10:11:12.5"},
        {kTypeTimeWithTimeZone, "10:11:12.654321+05:30", 0, "10:11:12+05:30"},
        {kTypeTimestampWithTimeZone, "1999-12-31 23:59:59-08:00", 3,
         "1999-12-31 23:59:59.000-08:00"},
        {kTypeTimeWithTimeZone, "10:11:12.5", 1, std::nullopt},  // no zone
        {kTypeTime, "10:11:12.", 1, std::nullopt},
        {kTypeTime, "10:11:12,5", 1, std::nullopt},
        {kTypeTime, "10:11:12.5x", 1, std::nullopt},
        {kTypeTime, "10:11", 0, std::nullopt},
        {kTypeDateANSI, "2024-02-29", 0, std::nullopt},
        {kTypeIntervalSecond, " 12.5", 1, std::nullopt},
    };
    for (const Case& c : aCases) {
        // One value appears at several scales, so the trace needs both to name the case.
        SCOPED_TRACE(std::string(c.sValue) + " at scale " + std::to_string(c.uScale));
        EXPECT_EQ(timeTextAtScale(c.uType, c.sValue, c.uScale), c.sText);
    }
}
