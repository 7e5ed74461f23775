/*
 * Decodes the parcels that describe result columns and parameters into columnMetadata records, and
 * renders those records as log text or JSON. Each parser unwraps the parcel body, walks it with a
 * ParcelCursor, fills a record per entry, completes it with describeType and appends it to the
 * caller's ResultMetadata. The raw type has to be set first, because the cooked type derived from
 * it decides how the length field is read and which scan type is recorded. Entries appended before
 * an error stay in the lists, so a caller should not use them after a failed parse.
 */
#include "quendralsql/QuendralRowsMetadata.h"

#include <nlohmann/json.hpp>

#include "quendralsql/DataTypes.h"
#include "quendralsql/Log.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

namespace {

// Three 16-bit fields, layout, content and length: 2 + 2 + 2 bytes.
constexpr std::uint16_t kItemHeaderLength = 6;

Error malformed(const MetadataOptions& opt, std::uint16_t uFlavor) {
    return makeDriverError(opt.origin, std::nullopt, "Malformed %v parcel", flavorName(uFlavor));
}

Error summaryNotSupported(const MetadataOptions& opt) {
    return makeDriverError(opt.origin, std::nullopt, "Summary items are not supported");
}

// Any byte other than 'Y' reads as false, so an unexpected flag value is not an error.
bool readFlag(ParcelCursor& cur) {
    return cur.consumeByte() == 'Y';
}

// With bColumnName the name is taken even when it is empty. Otherwise the first text that is not
// empty wins, in the order AS-clause name, name, title; a column with none of them gets an empty
// label.
std::string columnLabel(const MetadataOptions& opt, const columnMetadata& cm) {
    if (opt.bColumnName)
        return cm.M_sName;
    if (!cm.M_sAsClauseName.empty())
        return cm.M_sAsClauseName;
    if (!cm.M_sName.empty())
        return cm.M_sName;
    return cm.M_sTitle;
}

// Keeps both codes: isInParam needs the raw one to recognise input parameters, while the length
// field, the NUMBER adjustment and the scan type go by the cooked one.
void setRawType(columnMetadata& cm, std::uint16_t uRaw) {
    cm.M_uRawDataType = uRaw;
    cm.M_uCookedDataType = cookedDataType(uRaw);
}

// With bPrecScale false, m_bHasPrecScale keeps its default of false even for a type that has
// precision and scale; DataInfo and PrepInfo columns are described this way.
void describeType(columnMetadata& cm, std::uint16_t uCode, bool bPrecScale) {
    const DataTypeInfo info = dataTypeInfo(uCode);
    cm.m_bHasVarLength = info.bHasVarLength;
    if (bPrecScale)
        cm.m_bHasPrecScale = info.bHasPrecScale;
    cm.M_sTypeName = std::string(info.sTypeName);
}

// The one place that adds a result column, so that the three column lists stay the same length.
// The record is moved last because the scan type is still read from it.
void appendColumn(const MetadataOptions& opt, ResultMetadata& md, columnMetadata cm,
                  std::string sLabel) {
    md.m_atColumnScanTypes.push_back(outboundType(opt.bQuendralValues, cm.M_uCookedDataType));
    md.m_asColumnNames.push_back(std::move(sLabel));
    md.m_aColumnMetadata.push_back(std::move(cm));
}

// A range test: it holds as long as the PERIOD codes between these two constants are contiguous
// and no other type lies among them.
bool isPeriodType(std::uint16_t uCode) {
    return uCode >= kTypePeriodDate && uCode <= kTypePeriodTimestampWithTimeZone;
}

// The length field of DataInfo and PrepInfo entries: 2 bytes, or 8 in the
// wide forms.
void readLengthField(ParcelCursor& cur, bool bWide, columnMetadata& cm) {
    // A field cut short leaves the record's sizes at zero. DataInfo rules this out by its count
    // check, and PrepInfo tests the cursor after each entry.
    const ByteView field = cur.consumeBytes(bWide ? 8 : 2);
    if (field.size() != (bWide ? 8u : 2u))
        return;
    // The wide form holds two 4-byte numbers and their last bytes carry the values: 0 0 0 18 0 0 0
    // 2 gives 18 and 2, the same as 18 2 in the narrow form.
    const std::size_t uFirst = bWide ? 3 : 0;
    const std::size_t uSecond = bWide ? 7 : 1;
    if (cm.M_uCookedDataType == kTypeDecimal) {
        cm.M_uPrecision = field[uFirst];
        cm.M_uScale = field[uSecond];
        // For DECIMAL the field holds precision and scale in place of a size, so the byte count is
        // derived from the precision.
        cm.M_uByteCount = byteCountFromDecimalPrecision(cm.M_uPrecision);
    } else if (isPeriodType(cm.M_uCookedDataType)) {
        cm.M_uByteCount = field[uFirst];
        cm.M_uScale = field[uSecond];
    } else {
        cm.M_uByteCount = bWide ? getU64(field, 0) : getU16(field, 0);
    }
}

void readLimitedContent(ParcelCursor& cur, columnMetadata& cm) {
    setRawType(cm, cur.consumeShort());
    cm.M_uByteCount = cur.consumeLong();
    // Precision and scale arrive as 16 bits and just the low 8 are kept; 128, which the caller
    // tests for, still fits.
    cm.M_uPrecision = static_cast<std::uint8_t>(cur.consumeShort());
    cm.M_uIntervalDigits = cur.consumeShort();
    cm.M_uScale = static_cast<std::uint8_t>(cur.consumeShort());
}

// The fields of a FullContent item that its record does not keep; shown in
// the item's DEBUG line.
struct fullContentExtras {
    std::uint8_t uParameterDirection = 0;
    std::uint16_t uStructDepth = 0;
    std::uint8_t uTemporal = 0;
    std::string sAttributeName;
    std::uint16_t uArrayDimensions = 0;

    std::string String() const {
        return formatText(
            "{ParameterDirection:%v StructDepth:%v Temporal:%v AttributeName:%v "
            "ArrayDimensions:%v}",
            uParameterDirection, uStructDepth, uTemporal, sAttributeName, uArrayDimensions);
    }
};

// The reads follow the order of the fields in the item, and each moves the cursor on, so a read
// that is added, dropped or moved shifts the meaning of all after it. No read is checked here: the
// caller tests item.ok() before it uses the record.
void readFullContent(ParcelCursor& cur, columnMetadata& cm, fullContentExtras& extras) {
    cm.M_sDatabaseName = cur.deserializeVarchar();
    cm.M_sObjectName = cur.deserializeVarchar();
    cm.M_sName = cur.deserializeVarchar();
    cm.M_uPosition = cur.consumeShort();
    cm.M_sAsClauseName = cur.deserializeVarchar();
    cm.M_sTitle = cur.deserializeVarchar();
    cm.M_sFormat = cur.deserializeVarchar();
    cm.M_sDefaultValue = cur.deserializeVarchar();
    cm.M_bIdentityColumn = readFlag(cur);
    cm.M_bDefinitelyWritable = readFlag(cur);
    cm.M_bNullable = readFlag(cur);
    cm.M_bMayBeNull = readFlag(cur);
    cm.M_bSearchable = readFlag(cur);
    cm.M_bWritable = readFlag(cur);
    setRawType(cm, cur.consumeShort());
    cm.M_uUDTKind = cur.consumeShort();
    cm.M_sUDTName = cur.deserializeVarchar();
    cm.M_sDataTypeMiscInfo = cur.deserializeVarchar();
    cm.M_uByteCount = cur.consumeLong();
    cm.M_uPrecision = static_cast<std::uint8_t>(cur.consumeShort());
    cm.M_uIntervalDigits = cur.consumeShort();
    cm.M_uScale = static_cast<std::uint8_t>(cur.consumeShort());
    cm.M_uServerCharsetCode = cur.consumeByte();
    cm.M_uMaxCharacterCount = cur.consumeLong();
    cm.M_bCaseSensitive = readFlag(cur);
    cm.M_bSigned = readFlag(cur);
    cm.M_bKeyColumn = readFlag(cur);
    cm.M_bUnique = readFlag(cur);
    cm.M_bExpression = readFlag(cur);
    cm.M_bSortable = readFlag(cur);
    extras.uParameterDirection = cur.consumeByte();
    // The tail is optional. Its smallest size is 2 for the struct depth, 1 for the temporal byte,
    // 2 for the length of an empty attribute name and 2 for the server type, 7 in all. Without it
    // M_uServerDataType stays 0 and the caller falls back to the cooked type.
    if (cur.remaining() >= 7) {
        extras.uStructDepth = cur.consumeShort();
        extras.uTemporal = cur.consumeByte();
        extras.sAttributeName = cur.deserializeVarchar();
        cm.M_uServerDataType = cur.consumeShort();
    }
    if (cur.ok() && cur.remaining() >= 2) {
        // Array dimensions: their cardinalities and lower bounds are not kept.
        extras.uArrayDimensions = cur.consumeShort();
        // Each dimension takes 8 bytes, so 2 dimensions skip 16. The count is widened first so
        // that the product is computed as size_t.
        cur.skip(std::size_t{extras.uArrayDimensions} * 8);
    }
}

}  // namespace

// The parsers append, so an object used for a second parcel is cleared first; emptying all lists
// together keeps the column lists parallel.
void ResultMetadata::clear() {
    m_aParamMetadata.clear();
    m_aColumnMetadata.clear();
    m_asColumnNames.clear();
    m_atColumnScanTypes.clear();
}

// Placeholders and arguments match by position: a new member needs its label and its argument at
// the same place in both lists.
std::string toText(const columnMetadata& cm) {
    return formatText(
        "{HasPrecScale:%v HasVarLength:%v RawDataType:%v CookedDataType:%v Nullable:%v "
        "TypeName:%v Name:%v Title:%v Format:%v ByteCount:%v Precision:%v Scale:%v "
        "ServerCharsetCode:%v CaseSensitive:%v DatabaseName:%v ObjectName:%v Position:%v "
        "AsClauseName:%v DefaultValue:%v IdentityColumn:%v DefinitelyWritable:%v MayBeNull:%v "
        "Searchable:%v Writable:%v UDTKind:%v UDTName:%v DataTypeMiscInfo:%v IntervalDigits:%v "
        "MaxCharacterCount:%v Signed:%v KeyColumn:%v Unique:%v Expression:%v Sortable:%v "
        "ServerDataType:%v}",
        cm.m_bHasPrecScale, cm.m_bHasVarLength, cm.M_uRawDataType, cm.M_uCookedDataType,
        cm.M_bNullable, cm.M_sTypeName, cm.M_sName, cm.M_sTitle, cm.M_sFormat, cm.M_uByteCount,
        cm.M_uPrecision, cm.M_uScale, cm.M_uServerCharsetCode, cm.M_bCaseSensitive,
        cm.M_sDatabaseName, cm.M_sObjectName, cm.M_uPosition, cm.M_sAsClauseName,
        cm.M_sDefaultValue, cm.M_bIdentityColumn, cm.M_bDefinitelyWritable, cm.M_bMayBeNull,
        cm.M_bSearchable, cm.M_bWritable, cm.M_uUDTKind, cm.M_sUDTName, cm.M_sDataTypeMiscInfo,
        cm.M_uIntervalDigits, cm.M_uMaxCharacterCount, cm.M_bSigned, cm.M_bKeyColumn, cm.M_bUnique,
        cm.M_bExpression, cm.M_bSortable, cm.M_uServerDataType);
}

std::string columnMetadataJson(const std::vector<columnMetadata>& a) {
    if (a.empty())
        return "null";
    // ordered_json keeps the keys in the order they are inserted, so the assignments below fix the
    // order in the text. The two derived flags, m_bHasPrecScale and m_bHasVarLength, are left out,
    // though toText shows them.
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const columnMetadata& cm : a) {
        nlohmann::ordered_json o;
        o["RawDataType"] = cm.M_uRawDataType;
        o["CookedDataType"] = cm.M_uCookedDataType;
        o["Nullable"] = cm.M_bNullable;
        o["TypeName"] = cm.M_sTypeName;
        o["Name"] = cm.M_sName;
        o["Title"] = cm.M_sTitle;
        o["Format"] = cm.M_sFormat;
        o["ByteCount"] = cm.M_uByteCount;
        o["Precision"] = cm.M_uPrecision;
        o["Scale"] = cm.M_uScale;
        o["ServerCharsetCode"] = cm.M_uServerCharsetCode;
        o["CaseSensitive"] = cm.M_bCaseSensitive;
        o["DatabaseName"] = cm.M_sDatabaseName;
        o["ObjectName"] = cm.M_sObjectName;
        o["Position"] = cm.M_uPosition;
        o["AsClauseName"] = cm.M_sAsClauseName;
        o["DefaultValue"] = cm.M_sDefaultValue;
        o["IdentityColumn"] = cm.M_bIdentityColumn;
        o["DefinitelyWritable"] = cm.M_bDefinitelyWritable;
        o["MayBeNull"] = cm.M_bMayBeNull;
        o["Searchable"] = cm.M_bSearchable;
        o["Writable"] = cm.M_bWritable;
        o["UDTKind"] = cm.M_uUDTKind;
        o["UDTName"] = cm.M_sUDTName;
        o["DataTypeMiscInfo"] = cm.M_sDataTypeMiscInfo;
        o["IntervalDigits"] = cm.M_uIntervalDigits;
        o["MaxCharacterCount"] = cm.M_uMaxCharacterCount;
        o["Signed"] = cm.M_bSigned;
        o["KeyColumn"] = cm.M_bKeyColumn;
        o["Unique"] = cm.M_bUnique;
        o["Expression"] = cm.M_bExpression;
        o["Sortable"] = cm.M_bSortable;
        o["ServerDataType"] = cm.M_uServerDataType;
        j.push_back(std::move(o));
    }
    // Texts from the database need not be valid UTF-8: replace, never throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The DEBUG line of a StatementInfo item; the record and its extras only for
// the two layouts that describe a column.
void debugLogItem(std::uint16_t uLayout, std::uint16_t uContent, std::size_t nColumn,
                  const columnMetadata& cm, const fullContentExtras& extras) {
    std::string sColumn;
    if (uLayout == kLayoutLimitedContent || uLayout == kLayoutFullContent)
        sColumn = formatText(" nColumn=%v %+v %+v", nColumn, toText(cm), extras);
    logMsg("DEBUG",
           formatText("parseStatementInfoParcel: uItemLayoutType=%v-%v uItemContentType=%v-%v%v",
                      uLayout, layoutType(uLayout), uContent, contentType(uContent), sColumn));
}

}  // namespace

// Walks the items with one cursor and decodes each through a second one. An item of a content type
// that is neither a parameter marker nor a result column is passed over without an error.
Status parseStatementInfoParcel(const MetadataOptions& opt, ByteView parcel, ResultMetadata& md) {
    TraceScope trace(opt.uLogMask, "parseStatementInfoParcel");
    trace.enter("%v", opt.sLogSubject);
    auto body = parcelBody(parcel, opt.origin);
    if (!body)
        return fail(body.error());
    ParcelCursor items(*body);
    // The items of one content type in a row are counted for the log.
    std::uint16_t uCountedContent = 0;
    std::size_t nColumn = 0;
    while (items.remaining() > 0) {
        if (!items.has(kItemHeaderLength))
            return fail(malformed(opt, PCLSTATEMENTINFO));
        const std::uint16_t uLayout = items.consumeShort();
        const std::uint16_t uContent = items.consumeShort();
        const std::uint16_t uLength = items.consumeShort();
        if (!items.has(uLength))
            return fail(malformed(opt, PCLSTATEMENTINFO));
        // The inner cursor covers just this item, and the outer one already stands at the next. A
        // field therefore cannot read into the following item, and bytes left undecoded at an
        // item's end do no harm.
        ParcelCursor item(items.consumeBytes(uLength));
        // Tested before the layout, so one summary item fails the whole parcel whatever its
        // layout.
        if (uContent == kContentRSSummary)
            return fail(summaryNotSupported(opt));
        columnMetadata cm;
        fullContentExtras extras;
        if (uLayout == kLayoutLimitedContent)
            readLimitedContent(item, cm);
        else if (uLayout == kLayoutFullContent)
            readFullContent(item, cm, extras);
        if (uLayout == kLayoutLimitedContent || uLayout == kLayoutFullContent) {
            // Counts from 1 and restarts when the content type changes: contents 2, 2, 2, 1 are
            // numbered 1, 2, 3, 1. Input parameters skipped further down are counted too, so the
            // number need not match the position in the lists.
            nColumn = nColumn > 0 && uContent == uCountedContent ? nColumn + 1 : 1;
            uCountedContent = uContent;
        }
        // For NUMBER, 128 is replaced by 40 as precision and by 0 as scale before the record is
        // logged or stored; other types keep a 128 as it came.
        if (item.ok() && cm.M_uCookedDataType == kTypeNumber) {
            if (cm.M_uPrecision == 128)
                cm.M_uPrecision = 40;
            if (cm.M_uScale == 128)
                cm.M_uScale = 0;
        }
        // Logged ahead of the tests below, so that items which are skipped or turn out malformed
        // still appear in the log.
        if (hasDebugLog(opt.uLogMask)) [[unlikely]]
            debugLogItem(uLayout, uContent, nColumn, cm, extras);
        if (uLayout != kLayoutLimitedContent && uLayout != kLayoutFullContent)
            continue;  // statistics, end of list and structure items add nothing
        if (!item.ok())
            return fail(malformed(opt, PCLSTATEMENTINFO));
        // Applies to parameter markers as well as to result columns, since it comes before the two
        // are told apart.
        if (isInParam(cm.M_uRawDataType))
            continue;
        const bool bColumn = uContent == kContentRSColumn || uContent == kContentAGKColumn ||
                             uContent == kContentSPParameter || uContent == kContentSPRSColumn;
        if (uContent != kContentParamMarker && !bColumn)
            continue;
        // The server type, when the item gave one, decides the type name and the two flags. The
        // scan type still comes from the cooked type, in appendColumn.
        describeType(cm, cm.M_uServerDataType != 0 ? cm.M_uServerDataType : cm.M_uCookedDataType,
                     true);
        if (uContent == kContentParamMarker) {
            md.m_aParamMetadata.push_back(std::move(cm));
        } else {
            // Built in a statement of its own: as an argument beside std::move(cm) it could be
            // evaluated after the move and read emptied strings.
            std::string sLabel = columnLabel(opt, cm);
            appendColumn(opt, md, std::move(cm), std::move(sLabel));
        }
    }
    return ok();
}

Status parseDataInfoParcel(const MetadataOptions& opt, std::uint16_t uFlavor, ByteView parcel,
                           ResultMetadata& md) {
    TraceScope trace(opt.uLogMask, "parseDataInfoParcel");
    trace.enter("%v", opt.sLogSubject);
    auto body = parcelBody(parcel, opt.origin);
    if (!body)
        return fail(body.error());
    // The top bit of the flavor is ignored: 0x8092 and 0x0092 (146) both select the wide form.
    const bool bWide = (uFlavor & 0x7FFF) == PCLDATAINFOX;
    ParcelCursor cur(*body);
    const std::uint64_t uCount = bWide ? cur.consumeInt() : cur.consumeShort();
    // Entries have a fixed size: a 2-byte type plus a length field of 8 or 2 bytes.
    const std::size_t uEntry = bWide ? 10 : 4;
    // Dividing the bytes at hand avoids the overflow that count times size could bring: 40 bytes
    // allow up to 10 narrow entries. It also bounds the reserve below and lets the loop read
    // without further checks.
    if (!cur.ok() || uCount > cur.remaining() / uEntry)
        return fail(malformed(opt, uFlavor));
    md.m_aColumnMetadata.reserve(md.m_aColumnMetadata.size() + uCount);
    for (std::uint64_t i = 0; i < uCount; ++i) {
        columnMetadata cm;
        setRawType(cm, cur.consumeShort());
        readLengthField(cur, bWide, cm);
        QSQL_DEBUG(opt.uLogMask, "parseDataInfoParcel: %v nColumn=%v %+v", flavorName(uFlavor),
                   i + 1, toText(cm));
        describeType(cm, cm.M_uCookedDataType, false);
        // DataInfo entries carry no names; the empty label keeps the name list in step with the
        // columns.
        appendColumn(opt, md, std::move(cm), std::string());
    }
    return ok();
}

Status parsePrepInfoParcel(const MetadataOptions& opt, std::uint16_t uFlavor, ByteView parcel,
                           ResultMetadata& md) {
    TraceScope trace(opt.uLogMask, "parsePrepInfoParcel");
    trace.enter("%v", opt.sLogSubject);
    auto body = parcelBody(parcel, opt.origin);
    if (!body)
        return fail(body.error());
    const bool bWide = (uFlavor & 0x7FFF) == PCLPREPINFOX;
    ParcelCursor cur(*body);
    cur.skipLong();
    const std::uint16_t uSummaryItems = cur.consumeShort();
    const std::uint16_t uCount = cur.consumeShort();
    // Checked before the two counts are used, since neither means anything if the fixed head was
    // cut short.
    if (!cur.ok())
        return fail(malformed(opt, uFlavor));
    if (uSummaryItems != 0)
        return fail(summaryNotSupported(opt));
    // The smallest entry: type, length field, character set, flags, three empty texts.
    const std::size_t uMinEntry = 2 + (bWide ? 8 : 2) + 1 + 1 + 6;
    // Narrow entries take at least 12 bytes and wide ones 18, so 30 bytes can hold no more than 2
    // narrow entries. This is just a lower bound, as the texts vary in length; the loop therefore
    // checks the cursor again after each entry.
    if (uCount > cur.remaining() / uMinEntry)
        return fail(malformed(opt, uFlavor));
    for (std::uint16_t i = 0; i < uCount; ++i) {
        columnMetadata cm;
        setRawType(cm, cur.consumeShort());
        readLengthField(cur, bWide, cm);
        cm.M_uServerCharsetCode = cur.consumeByte();
        cm.M_bCaseSensitive = (cur.consumeByte() & 0x80) != 0;
        cm.M_sName = cur.deserializeVarchar();
        cm.M_sFormat = cur.deserializeVarchar();
        cm.M_sTitle = cur.deserializeVarchar();
        if (!cur.ok())
            return fail(malformed(opt, uFlavor));
        QSQL_DEBUG(opt.uLogMask, "parsePrepInfoParcel: %v nColumn=%v %+v", flavorName(uFlavor),
                   i + 1, toText(cm));
        // Skipped after the whole entry was read, so the cursor already stands at the next one.
        if (isInParam(cm.M_uRawDataType))
            continue;
        describeType(cm, cm.M_uCookedDataType, false);
        // The label is the name even when it is empty; bColumnName and the title play no part
        // here. It is copied before the record is moved away.
        std::string sLabel = cm.M_sName;
        appendColumn(opt, md, std::move(cm), std::move(sLabel));
    }
    return ok();
}

}  // namespace quendralsql
