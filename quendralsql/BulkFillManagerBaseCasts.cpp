/*
 * Chooses, for each bulk-fill column, the USING field type that carries the bound value, and
 * builds the USING ... INSERT statement from those choices. getUsingInsertValues drives it: it
 * starts a row size with initialRowSize, calls getQuendralTypeCast per parameter to get a cast and
 * grow that size, then joins the casts in usingInsertValuesText and checks the total against the
 * row limit. The choice itself is made by castField, which tries declaredField first and then
 * falls back to rules per column type family. The data sessions must already hold bind metadata,
 * and the first session's metadata stands for them all.
 */
#include "quendralsql/BulkFillManagerBaseCasts.h"

#include <algorithm>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/Config.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralValueText.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

namespace {

bool isCharacterType(std::uint16_t u) {
    return u == kTypeVarchar || u == kTypeChar || u == kTypeLongVarchar;
}

bool isNumericType(std::uint16_t u) {
    switch (u) {
        case kTypeFloat:
        case kTypeDecimal:
        case kTypeInteger:
        case kTypeSmallint:
        case kTypeBigint:
        case kTypeNumber:
        case kTypeByteint:
            return true;
        default:
            return false;
    }
}

// The numeric types a value may be bound with as itself: every numeric
// type but DECIMAL.
bool isNumericBindType(std::uint16_t u) {
    return isNumericType(u) && u != kTypeDecimal;
}

bool isByteType(std::uint16_t u) {
    return u == kTypeVarbyte || u == kTypeByte || u == kTypeLongVarbyte;
}

bool isDateType(std::uint16_t u) {
    return u == kTypeDateANSI || u == kTypeDateInteger;
}

// TIME, TIMESTAMP, their time-zone forms and the thirteen INTERVAL types.
bool isTimeOrIntervalType(std::uint16_t u) {
    // The codes of these types are multiples of four, so the remainder test drops codes that fall
    // inside the range but between the types.
    return u >= kTypeTime && u <= kTypeIntervalSecond && u % 4 == 0;
}

bool isPeriodType(std::uint16_t u) {
    return u >= kTypePeriodDate && u <= kTypePeriodTimestampWithTimeZone && u % 4 == 0;
}

// The text length of a PERIOD value; the fraction of seconds adds two
// characters (point and digits) per bound for every scale above 0.
std::uint64_t periodTextLength(std::uint16_t uType, std::uint8_t uScale) {
    // Each of the two bounds gains a point plus uScale digits: scale 6 adds 2 * 7 = 14, so a
    // PERIOD(TIMESTAMP(6)) text takes 46 + 14 = 60. Scale 0 has no point either, hence the
    // separate case.
    const std::uint64_t f = uScale > 0 ? 2u * (uScale + 1u) : 0;
    // PERIOD(DATE) has no seconds and ignores f. The default branch covers what remains, so
    // callers must have checked isPeriodType first.
    switch (uType) {
        case kTypePeriodDate:
            return 28;
        case kTypePeriodTime:
            return 24 + f;
        case kTypePeriodTimeWithTimeZone:
            return 36 + f;
        case kTypePeriodTimestamp:
            return 46 + f;
        default:
            return 58 + f;
    }
}

// The two extra bytes are the length prefix of a variable-length field: VARCHAR(12) counts as 14
// in the row. castFieldAsVarChar takes the same two off again, so the two places must change
// together.
FieldCast varChar(std::uint64_t uLength) {
    return {CastFault::None, formatText("VARCHAR(%v)", uLength), uLength + 2};
}

// The value travels in its bound form, so the size is the bound byte count and not the column's.
FieldCast asBound(std::uint16_t uBindType, std::uint64_t uBindByteCount) {
    return {CastFault::None, std::string(dataTypeInfo(uBindType).sTypeName), uBindByteCount};
}

}  // namespace

// Gives the characters needed for the text of a numeric value. DECIMAL(10,2) needs 12, ten digits
// with a sign and a point, while scale 0 needs no point and gives 11. The 0 for other types is not
// reached from castField, which calls this only for numeric columns.
std::uint16_t preferredVarCharLength(std::uint16_t uType, std::uint8_t uPrecision,
                                     std::uint8_t uScale) {
    switch (uType) {
        case kTypeFloat:
            // 1.7976931348623157E+308 and one more
            return 24;
        case kTypeDecimal:
        case kTypeNumber: {
            // Precision 40 is widened to 130 before the sign and point are added, giving 131 at
            // scale 0 and 132 otherwise.
            const std::uint16_t p = uPrecision == 40 ? 130 : uPrecision;
            return uScale == 0 ? p + 1 : p + 2;
        }
        case kTypeInteger:
        case kTypeSmallint:
        case kTypeBigint:
        case kTypeByteint:
            return static_cast<std::uint16_t>(uPrecision + 1);
        default:
            return 0;
    }
}

// For each column type castField supports, the type returned here is one it accepts for that
// column. DECIMAL has to become NUMBER because isNumericBindType leaves DECIMAL out.
std::uint16_t derivedBindType(std::uint16_t uColumnType) {
    switch (uColumnType) {
        case kTypeChar:
        case kTypeLongVarchar:
            return kTypeVarchar;
        case kTypeDecimal:
            return kTypeNumber;
        case kTypeByte:
        case kTypeLongVarbyte:
            return kTypeVarbyte;
        default:
            return uColumnType;
    }
}

// Rounds (nParameters + 1) / 8 up to whole bytes, one bit per parameter and one for the added
// RowNumber field, then adds 4 for that field's INTEGER. Seven parameters give 1 + 4 = 5, eight
// give 2 + 4 = 6.
std::uint64_t initialRowSize(std::size_t nParameters) {
    return (nParameters + 8) / 8 + 4;
}

// The limit binds only while the configured maximum is at or below kBulkFillRowSizeLimitedUpTo;
// above that, no row size is refused here. A row of exactly kBulkFillMaxRowSize still passes.
bool rowSizeExceedsLimit(std::uint32_t uMaxUsingDataSizeInBytes, std::uint64_t uRowSize) {
    return uMaxUsingDataSizeInBytes <= kBulkFillRowSizeLimitedUpTo &&
           uRowSize > kBulkFillMaxRowSize;
}

namespace {

// A time or timestamp text of uBytes bytes in a field of its own type, at the
// scale whose text has that width ("TIMESTAMP(2) WITH TIME ZONE"); none when
// no scale has it.
std::optional<FieldCast> timeFieldOfWidth(std::uint16_t uType, std::uint64_t uBytes) {
    constexpr std::uint8_t kMaxScale = 6;
    for (std::uint8_t uScale = 0; uScale <= kMaxScale; ++uScale) {
        if (timeTextAtScaleLength(uType, uScale) != uBytes)
            continue;
        std::string sName(dataTypeInfo(uType).sTypeName);
        // The scale goes right after the first word, before any " WITH TIME ZONE". A name without
        // a space makes find return npos, which min turns into the end of the name, so the scale
        // is appended.
        sName.insert(std::min(sName.find(' '), sName.size()), formatText("(%v)", uScale));
        return FieldCast{CastFault::None, std::move(sName), uBytes};
    }
    return std::nullopt;
}

// A value of a type the request declared for its parameter (quendral_parameter)
// travels in a field of its own type and width, as the request's batch
// describes it, so that the database reads it as it reads the request's value:
// a CHAR text of n bytes in CHAR(n) wherever a text is taken, BYTE(n) in a
// byte column, DECIMAL(p,s) in a numeric or character column, an ANSI date's
// text in a character column as in a date column, a time's text in a
// character column as a time field of its width. None for another pair.
std::optional<FieldCast> declaredField(std::uint16_t T, const bindMetadata& bound) {
    const std::uint16_t B = bound.m_uCookedDataType;
    const std::uint64_t uBytes = bound.m_uByteCount;
    const bool bTextTaken = isCharacterType(T) || isNumericType(T) || isDateType(T) ||
                            isTimeOrIntervalType(T) || isPeriodType(T) || isByteType(T);
    // This takes CHAR for every column family castField knows, so its later rules see other
    // character binds only. A column type outside those families falls through and ends as
    // Unsupported.
    if (B == kTypeChar && bTextTaken)
        return FieldCast{CastFault::None, formatText("CHAR(%v)", uBytes), uBytes};
    if (B == kTypeByte && isByteType(T))
        return FieldCast{CastFault::None, formatText("BYTE(%v)", uBytes), uBytes};
    if (B == kTypeDecimal && (isNumericType(T) || isCharacterType(T))) {
        // The declared precision where the values have its width (else the widest
        // precision of theirs): the field's width is the values' own.
        const bool bDeclaredWidth = bound.m_uPrecision != 0 &&
                                    byteCountFromDecimalPrecision(bound.m_uPrecision) == uBytes;
        const std::uint8_t uPrecision =
            bDeclaredWidth ? bound.m_uPrecision : decimalPrecisionFromByteCount(uBytes);
        // The scale is the bound value's own, not the column's, since the field has to describe
        // the bytes actually sent.
        return FieldCast{CastFault::None,
                         formatText("DECIMAL(%v,%v)", uPrecision, bound.m_uScale), uBytes};
    }
    if (B == kTypeDateANSI && isCharacterType(T))
        return FieldCast{CastFault::None, "CHAR(10)", 10};
    // When no scale has this width the result is empty, and castField then reports Mismatch for
    // the character column.
    if (isTimeOfDayType(B) && isCharacterType(T))
        return timeFieldOfWidth(B, uBytes);
    return std::nullopt;
}

}  // namespace

FieldCast castField(const columnMetadata& col, std::uint16_t uBindType,
                    std::uint64_t uBindByteCount) {
    // Only type and byte count are set; precision and scale keep the defaults of bindMetadata.
    bindMetadata bound;
    bound.m_uCookedDataType = uBindType;
    bound.m_uByteCount = uBindByteCount;
    return castField(col, bound);
}

// Column families are tested in turn, and each returns either a cast or Mismatch when the bind
// type does not suit it. Unsupported is left for a column type that belongs to no family. On
// either fault the cast text is empty and the size 0.
FieldCast castField(const columnMetadata& col, const bindMetadata& bound) {
    const std::uint16_t T = col.M_uCookedDataType;
    const std::uint16_t B = bound.m_uCookedDataType;
    const std::uint64_t uBindByteCount = bound.m_uByteCount;
    const std::uint64_t N = col.M_uByteCount;
    const FieldCast mismatch{CastFault::Mismatch, {}, 0};
    // This must come first: a DECIMAL bind on a numeric column, for example, is described here but
    // would be a Mismatch under the rules below.
    if (auto declared = declaredField(T, bound))
        return *declared;
    // N is capped at kBulkFillMaxCharField, so a wider column gets a field narrower than itself.
    if (isCharacterType(T))
        return B == kTypeVarchar ? varChar(std::min(N, kBulkFillMaxCharField)) : mismatch;
    if (isNumericType(T)) {
        // The width follows the column's precision and scale, not the bound text: DECIMAL(10,2)
        // gives VARCHAR(12) and a size of 14.
        if (isCharacterType(B))
            return varChar(preferredVarCharLength(T, col.M_uPrecision, col.M_uScale));
        // The cast names the bind type, which may differ from the column's numeric type.
        return isNumericBindType(B) ? asBound(B, uBindByteCount) : mismatch;
    }
    if (isByteType(T)) {
        // Text bound to a byte column also gets a VARBYTE field. Its length is the column's N, and
        // the 2 is the length prefix.
        if (B == kTypeVarbyte || isCharacterType(B))
            return {CastFault::None, formatText("VARBYTE(%v)", N), N + 2};
        return mismatch;
    }
    if (isDateType(T)) {
        if (B == kTypeDateANSI)
            return {CastFault::None, "CHAR(10)", 10};
        if (B == kTypeDateInteger)
            return asBound(B, uBindByteCount);
        return B == kTypeVarchar ? varChar(10) : mismatch;
    }
    if (isTimeOrIntervalType(T)) {
        // A value bound as the column's own type travels as fixed-width text of N characters, so
        // no length prefix is counted.
        if (B == T)
            return {CastFault::None, formatText("CHAR(%v)", N), N};
        return B == kTypeVarchar ? varChar(N) : mismatch;
    }
    if (isPeriodType(T)) {
        // Unlike times and intervals, a period bound as its own type keeps that type and its bound
        // byte count.
        if (B == T)
            return asBound(B, uBindByteCount);
        return B == kTypeVarchar ? varChar(periodTextLength(T, col.M_uScale)) : mismatch;
    }
    return {CastFault::Unsupported, {}, 0};
}

VarCharCast castFieldAsVarChar(const columnMetadata& col) {
    const std::uint16_t T = col.M_uCookedDataType;
    // castField would answer a byte column with VARBYTE, which is not the VARCHAR this method
    // promises.
    if (isByteType(T))
        return {CastFault::Unsupported, {}, 0};
    // The byte count of 0 is harmless, because no rule for a VARCHAR bind reads it. Those rules
    // all succeed through varChar, so uSize holds at least the 2 subtracted below, and the result
    // is the text length alone.
    const FieldCast cast = castField(col, kTypeVarchar, 0);
    if (cast.fault != CastFault::None)
        return {cast.fault, {}, 0};
    return {CastFault::None, cast.sCast, cast.uSize - 2};
}

bool isTimeOfDayType(std::uint16_t uType) {
    return uType == kTypeTime || uType == kTypeTimestamp || uType == kTypeTimeWithTimeZone ||
           uType == kTypeTimestampWithTimeZone;
}

std::optional<std::string> timeTextAtScale(std::uint16_t uType, std::string_view sValue,
                                           std::uint8_t uScale) {
    const std::size_t uLength = timeTextAtScaleLength(uType, uScale);
    // kNoValueText is a marker, not a length, and must be caught before it is used to size the
    // string.
    if (uLength == kNoValueText)
        return std::nullopt;
    std::string s(uLength, '\0');
    if (putTimeTextAtScale(uType, sValue, uScale, s.data()) == kNoValueText)
        return std::nullopt;
    return s;
}

// One field A cast as VARCHAR(12) in table t of database d gives: USING "F_A" (VARCHAR(12)),
// "RowNumber" (INTEGER) INSERT INTO "d"."t" ( "A" ) VALUES ( :"F_A" ). aFields must not be empty,
// since the table name and opening parenthesis are written with the first field.
std::string usingInsertValuesText(std::string_view sDatabase, std::string_view sTable,
                                  std::span<const UsingField> aFields, bool bRowNumberField) {
    std::string U = "USING ";
    std::string I = " INSERT INTO ";
    std::string V = " VALUES ( ";
    for (std::size_t i = 0; i < aFields.size(); ++i) {
        const UsingField& f = aFields[i];
        if (i == 0) {
            I += doubleQuote(sDatabase) + "." + doubleQuote(sTable) + " ( ";
        } else {
            U += ", ";
            I += ", ";
            V += ", ";
        }
        // The same quoted name is declared in USING and referenced in VALUES. The prefix also
        // keeps a column called RowNumber apart from the added field.
        const std::string sField = doubleQuote("F_" + f.sColumnName);
        U += sField + " (" + f.sCast + ")";
        I += doubleQuote(f.sColumnName);
        V += ":" + sField;
    }
    // RowNumber is declared as a field of the data row but is not inserted into a column;
    // initialRowSize has already counted its 4 bytes.
    if (bRowNumberField)
        U += ", " + doubleQuote("RowNumber") + " (INTEGER)";
    I += " )";
    V += " )";
    return U + I + V;
}

}  // namespace quendralsql

namespace quendralsql {

// ---- the job's casts ---------------------------------------------------------------------

Result<std::string> bulkFillManagerBase::getQuendralTypeCast(int nColumn, const columnMetadata& col,
                                                             const bindMetadata& bound,
                                                             std::uint64_t* puRowSize,
                                                             bool bMayWithdraw) {
    const std::uint16_t uBindType = bound.m_uCookedDataType;
    const std::uint64_t uBindByteCount = bound.m_uByteCount;
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.getQuendralTypeCast m_sTableName=%v col=%v type=%v "
               "(cookedType=%v, byteCount=%v, scale=%v) bind type=%v (cookedType=%v, "
               "byteCount=%v) anMaxDataParcelSize[0]=%v",
               m_sTableName, nColumn, col.M_sTypeName, col.M_uCookedDataType, col.M_uByteCount,
               col.M_uScale, dataTypeInfo(uBindType).sTypeName, uBindType, uBindByteCount,
               *puRowSize);
    const FieldCast cast = castField(col, bound);
    std::string sWarning;
    // On a fault sCast is empty, so unless an error replaces it below, the caller receives an
    // empty string as the sign that bulk fill is withdrawn. The row size grows only when there is
    // a cast.
    Result<std::string> result = cast.sCast;
    const ErrorOrigin origin = m_appCon.errorOrigin();
    if (cast.fault == CastFault::None) {
        *puRowSize += cast.uSize;
    } else if (cast.fault == CastFault::Mismatch) {
        const std::string sMessage =
            formatText(kMsgBulkFillBindType, nColumn, dataTypeInfo(uBindType).sTypeName, uBindType,
                       col.M_sTypeName, col.M_uCookedDataType);
        // Withdrawal needs both the request's try mode and the caller's consent; otherwise the
        // same message becomes an error. Mismatch warnings go to m_asWarningsAtTypeCast, those for
        // an unsupported column type to m_asWarnings.
        if (m_request.bTryBulkFill && bMayWithdraw) {
            sWarning = makeDriverWarningCode(origin, "", kWarnBulkFillBindType, "%v", sMessage);
            m_asWarningsAtTypeCast.push_back(sWarning);
        } else {
            result = fail(
                m_appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillBindType, "%v", sMessage));
        }
    } else {
        const std::string sMessage = formatText(kMsgBulkFillColumnType, col.M_sTypeName, nColumn);
        if (m_request.bTryBulkFill && bMayWithdraw) {
            sWarning = makeDriverWarningCode(origin, "", kWarnBulkFillColumnType, "%v", sMessage);
            m_asWarnings.push_back(sWarning);
        } else {
            result = fail(
                m_appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillColumnType, "%v", sMessage));
        }
    }
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.getQuendralTypeCast m_sTableName=%v col=%v colTypeCast=%v "
               "anMaxDataParcelSize[0]=%v sWarning=%v",
               m_sTableName, nColumn, cast.sCast, *puRowSize, sWarning);
    return result;
}

// Returns the statement text and an error, and callers need to look at both: empty text without an
// error can mean withdrawal or no parameters, while an oversized row returns its text together
// with an error.
std::pair<std::string, MaybeError> bulkFillManagerBase::getUsingInsertValues(bool bMayWithdraw) {
    QSQL_TRACE(m_appCon, "> enter BulkFillManager.getUsingInsertValues m_sTableName=%v",
               m_sTableName);
    const std::vector<columnMetadata>& aParameters = m_preparedRows.aParameters;
    // The loop below indexes the first session's metadata by parameter, so it must have at least
    // one entry for each.
    if (m_bulkfillCon.empty() || !m_bulkfillCon.front() ||
        m_bulkfillCon.front()->m_bulkfillBindMetadata.size() < aParameters.size())
        return {std::string(),
                m_appCon.makeDriverError(std::nullopt,
                                         "BulkFill has no bind metadata for its data sessions")};
    const std::vector<bindMetadata>& aBound = m_bulkfillCon.front()->m_bulkfillBindMetadata;
    // Two parameters start at 5; a VARCHAR(12) field adds 14 and a CHAR(10) field adds 10, for a
    // row of 29.
    std::uint64_t uRowSize = initialRowSize(aParameters.size());
    std::vector<UsingField> aFields;
    for (std::size_t i = 0; i < aParameters.size(); ++i) {
        // Column numbers in messages and traces count from 1.
        auto cast = getQuendralTypeCast(static_cast<int>(i + 1), aParameters[i], aBound[i],
                                        &uRowSize, bMayWithdraw);
        // A failed or empty cast ends the work. Metadata is cleared on every session, which also
        // empties the vector aBound refers to, so nothing may read it afterwards, and a new call
        // needs the metadata filled again.
        if (!cast || cast->empty()) {
            for (const auto& con : m_bulkfillCon)
                if (con)
                    con->m_bulkfillBindMetadata.clear();
            return {std::string(), errorOf(cast)};
        }
        aFields.push_back({aParameters[i].M_sName, *cast});
    }
    // The database and table names come from the first parameter and stand for all of them; the
    // empty check protects front().
    const std::string sText =
        aParameters.empty()
            ? std::string()
            : usingInsertValuesText(aParameters.front().M_sDatabaseName,
                                    aParameters.front().M_sObjectName, aFields, true);
    MaybeError err;
    if (rowSizeExceedsLimit(configOf(m_appCon).M_uMaxUsingDataSizeInBytes, uRowSize)) {
        // The control session reports the error when there is one, otherwise the application's
        // connection does.
        const quendralConnection& reporter = m_controlSession ? *m_controlSession : m_appCon;
        err = reporter.makeDriverErrorCode(std::nullopt, kErrBulkFillRowSize, kMsgBulkFillRowSize,
                                           uRowSize);
    }
    QSQL_TRACE(m_appCon, "< leave BulkFillManager.getUsingInsertValues usingInsertValues=%v",
               sText);
    return {sText, err};
}

}  // namespace quendralsql
