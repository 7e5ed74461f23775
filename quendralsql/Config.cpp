#include "quendralsql/Config.h"

#include <nlohmann/json.hpp>

#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/Util.h"

namespace quendralsql {

const config& configOf(const quendralConnection& con) {
    static const config s_empty{};
    return con.m_config ? *con.m_config : s_empty;
}

const gtwConfig& gtwConfigOf(const quendralConnection& con) {
    static const gtwConfig s_empty{};
    return con.m_gtwConfig ? *con.m_gtwConfig : s_empty;
}

std::mutex mutexAppendMech;

namespace {

using ordered_json = nlohmann::ordered_json;

// A one-byte character field: the byte taken as a code point, in UTF-8.
std::string charField(std::uint8_t by) {
    std::string s;
    if (by < 0x80) {
        s.push_back(static_cast<char>(by));
    } else {
        s.push_back(static_cast<char>(0xC0 | (by >> 6)));
        s.push_back(static_cast<char>(0x80 | (by & 0x3F)));
    }
    return s;
}

bool isSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A fixed-width text field without its leading and trailing white space.
std::string fixedText(ByteView v) {
    std::size_t b = 0, e = v.size();
    while (b < e && isSpace(v[b]))
        ++b;
    while (e > b && isSpace(v[e - 1]))
        --e;
    return std::string(v.begin() + static_cast<std::ptrdiff_t>(b),
                       v.begin() + static_cast<std::ptrdiff_t>(e));
}

// Reads a field of the item value only when the value still holds it; a
// field too wide for what remains stays 0 and the next one is tried.
template <class T>
void optionalField(ParcelCursor& cur, T& field) {
    if (!cur.has(sizeof(T)))
        return;
    if constexpr (sizeof(T) == 1)
        field = cur.consumeByte();
    if constexpr (sizeof(T) == 2)
        field = cur.consumeShort();
    if constexpr (sizeof(T) == 4)
        field = cur.consumeInt();
    if constexpr (sizeof(T) == 8)
        field = cur.consumeLong();
}

void optionalChar(ParcelCursor& cur, std::string& field) {
    if (cur.has(1))
        field = charField(cur.consumeByte());
}

void optionalText(ParcelCursor& cur, std::size_t uWidth, std::string& field) {
    if (cur.has(uWidth))
        field = fixedText(cur.consumeBytes(uWidth));
}

// One u8 flag per entry; a null entry is an unused byte, skipped when present.
void flagList(ParcelCursor& cur, config& c, std::initializer_list<std::uint8_t config::*> aFields) {
    for (std::uint8_t config::*pField : aFields) {
        if (!cur.has(1))
            return;
        const std::uint8_t by = cur.consumeByte();
        if (pField)
            c.*pField = by;
    }
}

void decodeItem7(ParcelCursor& cur, config& c) {
    optionalChar(cur, c.M_sDefaultRowSize);
    if (cur.has(1))
        cur.skipByte();
    optionalField(cur, c.M_uMaxMultiTSRSegmentCount);
    optionalField(cur, c.M_uMaxMultiTSRSegmentSize);
    optionalField(cur, c.M_uMaxRowSizeInBytes);
    optionalField(cur, c.M_uMaxLOBSizeInBytes);
    for (std::uint32_t config::*pField : {&config::M_uMaxRequestSizeInBytes,
                                          &config::M_uMaxResponseSizeInBytes,
                                          &config::M_uMaxSPParameterCount,
                                          &config::M_uMaxColumnsInGroupBy,
                                          &config::M_uMaxColumnsInOrderBy,
                                          &config::M_uMaxColumnsInSelect,
                                          &config::M_uMaxColumnsInTable,
                                          &config::M_uMaxObjectNameLengthInChars,
                                          &config::M_uMaxTablesInSelect,
                                          &config::M_uMaxUsingFieldCount,
                                          &config::M_uMaxUsingDataSizeInBytes,
                                          &config::M_uMaxByteLiteralLengthInChars,
                                          &config::M_uMaxCharLiteralLengthInChars,
                                          &config::M_uMaxDecimalPrecision,
                                          &config::M_uMaxColumnDataSizeInBytes,
                                          &config::M_uMaxVarcharLengthInChars,
                                          &config::M_uMaxCharLengthInChars,
                                          &config::M_uMaxGraphicLengthInChars,
                                          &config::M_uMaxVargraphicLengthInChars,
                                          &config::M_uMaxVarbyteSizeInBytes,
                                          &config::M_uMaxByteSizeInBytes,
                                          &config::M_uMaxParameterCountInRequest,
                                          &config::M_uMaxTimeScale,
                                          &config::M_uMaxTimestampScale,
                                          &config::M_uMaxIntervalToSecondScale,
                                          &config::M_uMaxDeferredByNameFileNameBytes,
                                          &config::M_uMaxAvailableBytesInResponseRow,
                                          &config::M_uMaxJsonByteCount,
                                          &config::M_uMaxRequestTextByteCount,
                                          &config::M_uMaxRecordCountInIteratedRequest}) {
        optionalField(cur, c.*pField);
    }
}

void decodeItem10(ParcelCursor& cur, config& c) {
    flagList(cur, c,
             {&config::M_uAtomicUpsertSupport,
              &config::M_uDMLArraySupport,
              &config::M_uMergeIntoSupport,
              &config::M_uOUTParamArgMarkerSupport,
              &config::M_uLargeDecimalAndBigintSupport,
              &config::M_uAGKRSupport,
              &config::M_uQueryBandSupport,
              &config::M_uFullANSIMergeSupport,
              &config::M_uLoggingErrorsSupport,
              &config::M_uColumnCorrelationSupport,
              &config::M_uTemporalSemanticsSupport,
              &config::M_uQueryBandProxyUserSupport,
              &config::M_uUserDefinedIndexSupport,
              &config::M_uTrustedSQLRequestSupport,
              &config::M_uMandatoryAccessControlSupport,
              &config::M_uUserDefinedOperatorSupport,
              &config::M_uXMLDataTypeAndXQuerySupport,
              &config::M_uTemporalEnabledLevel,
              nullptr,
              &config::M_uPartitionLevelLockingSupport,
              &config::M_uBooleanDataTypeSupport,
              &config::M_uJSONDataTypeSupport,
              &config::M_uSecureZonesSupport,
              &config::M_uUnicodePassThroughSupport,
              &config::M_uAvroDatasetDataTypeSupport,
              &config::M_uCSVDatasetDataTypeSupport});
}

void decodeItem11(ParcelCursor& cur, config& c) {
    flagList(cur, c,
             {&config::M_uMultipartParcelAndLOBSupport,
              &config::M_uAPHRequestSupport,
              &config::M_u1MBExtendedResponseSupport,
              &config::M_uSSRCursorPositioningSupport,
              &config::M_uUDTSupport,
              nullptr,
              &config::M_uAPHResponseSupport,
              &config::M_uSIPResponseSupport,
              &config::M_uIncreasedHashBucketsSupport,
              &config::M_uSPDynamicResultSetsSupport,
              &config::M_uMSRCursorPositioningSupport,
              &config::M_uSIPRequestSupport,
              &config::M_uStructSupport,
              &config::M_uPeriodDataTypeSupport,
              &config::M_uElicitByNameSupport,
              &config::M_uClientAttributesParcelSupport,
              &config::M_uFetchRowCountParcelSupport,
              &config::M_uStatementIndependenceSupport,
              &config::M_uRNPSupport,
              &config::M_uArrayDataTypeSupport,
              &config::M_uRowDataTypeSupport,
              &config::M_uRedriveSupport,
              &config::M_uControlDataSupport,
              &config::M_uOverrideGeneratedValuesSupport,
              &config::M_uNumberDataTypeSupport,
              &config::M_uEnhancedStatementStatusSupport,
              &config::M_uQNWMFailFastSupport,
              &config::M_uAmbrelClientAttributesSupport,
              &config::M_uQNWMAmbrelSupport,
              &config::M_uAmbrelStoredProcedureSupport,
              &config::M_uSLOBClientToServerSupport,
              &config::M_uSLOBServerToClientSupport,
              &config::M_uAmbrelCDCSupport});
}

void decodeItem12(ParcelCursor& cur, config& c) {
    flagList(cur, c,
             {&config::M_uLoadIdentityColumnSupport, &config::M_uBulkDrainNoSpoolSupport,
              &config::M_uCheckWorkloadSupport, &config::M_uVfillXProtocolSupport,
              &config::M_uMonitorPartitionAsyncAbort, &config::M_uMultipleTransformSupport});
}

void decodeItem13(ParcelCursor& cur, config& c) {
    optionalText(cur, 30, c.M_sPDEVersion);
    optionalText(cur, 32, c.M_sDatabaseVersion);
    c.M_uDatabaseVersionNumber = composeParseAllUint32(c.M_sDatabaseVersion, 2, 3);
}

void decodeItem14(ParcelCursor& cur, config& c) {
    flagList(cur, c,
             {&config::M_uExtendedObjectNamesOnDisk, &config::M_uExtendedObjectNamesInViews,
              &config::M_uExtendedObjectNameProcessing, &config::M_uExtendedObjectNamesInParcels});
}

void decodeConfigItem(std::uint16_t uId, ParcelCursor& cur, config& c) {
    switch (uId) {
        case 1:
            optionalChar(cur, c.M_sDefaultTransactionSemantics);
            break;
        case 6:
            optionalField(cur, c.M_uANSIDateTimeSupport);
            optionalChar(cur, c.M_sDefaultDateForm);
            break;
        case 7:
            decodeItem7(cur, c);
            break;
        case 9:
            optionalField(cur, c.M_uSSOSupported);
            break;
        case 10:
            decodeItem10(cur, c);
            break;
        case 11:
            decodeItem11(cur, c);
            break;
        case 12:
            decodeItem12(cur, c);
            break;
        case 13:
            decodeItem13(cur, c);
            break;
        case 14:
            decodeItem14(cur, c);
            break;
        default:  // unknown items are skipped whole
            break;
    }
}

Error malformed(const ErrorOrigin& origin, std::string_view sParcel, std::string_view sWhat,
                std::size_t uSize) {
    return makeDriverError(origin, std::nullopt, "Malformed %v parcel: %v (body of %v bytes)",
                           sParcel, sWhat, uSize);
}

void decodeGtwItem(std::uint16_t uId, ParcelCursor& cur, gtwConfig& g) {
    switch (uId) {
        case 1:
            optionalField(cur, g.M_uSSOSupport);
            break;
        case 2:
            if (cur.has(4)) {
                ByteView v = cur.consumeBytes(4);
                std::copy(v.begin(), v.end(), g.m_abyQNGSSVersion.begin());
                char sz[32];
                std::snprintf(sz, sizeof sz, "%02u.%02u.%02u.%02u", unsigned{v[0]}, unsigned{v[1]},
                              unsigned{v[2]}, unsigned{v[3]});
                g.M_sQNGSSVersion = sz;
            }
            break;
        case 3:
            g.M_bUTF16Credentials = true;
            break;
        case 4:
            optionalField(cur, g.M_uGatewayNodeId);
            break;
        case 5:
            g.M_bRecoverableProtocol = true;
            break;
        case 6:
            g.M_bControlData = true;
            break;
        case 7:
            g.M_bRedrive = true;
            break;
        case 10:
            optionalField(cur, g.M_uSecurityPolicy);
            break;
        case 12:
            optionalField(cur, g.M_uNegoMech);
            break;
        case 15: {
            std::string sClientID = cur.deserializeVarchar();
            if (!cur.ok())
                break;
            g.M_sIdentityProviderClientID = std::move(sClientID);
            std::string sURL = cur.deserializeVarchar();
            if (cur.ok())
                g.M_sIdentityProviderURL = std::move(sURL);
            break;
        }
        case 16:
            g.M_bSupportsTLS = true;
            optionalField(cur, g.M_byOffersLegacyPort);
            optionalField(cur, g.M_byOffersHTTPSPort);
            break;
        case 17: {
            std::string sScope = cur.deserializeVarchar();
            if (cur.ok())
                g.M_sOIDCScope = std::move(sScope);
            break;
        }
        default:
            break;
    }
}

// ---- JSON and text forms ------------------------------------------------------------

ordered_json toJson(const vproc& v) {
    ordered_json j;
    j["Number"] = v.M_uVProcNumber;
    j["State"] = v.M_uVProcState;
    return j;
}

ordered_json toJson(const charset& cs) {
    ordered_json j;
    j["Name"] = cs.M_sCharsetName;
    j["Code"] = cs.M_uCharsetCode;
    return j;
}

ordered_json toJson(std::uint16_t u) {
    return u;
}

template <class T>
ordered_json jsonList(const std::vector<T>& a) {
    if (a.empty())
        return nullptr;
    ordered_json j = ordered_json::array();
    for (const T& e : a)
        j.push_back(toJson(e));
    return j;
}

std::string dumpJson(const ordered_json& j) {
    // Texts from the wire need not be valid UTF-8: replace, never throw.
    const std::string sCompact = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // Like the usual JSON writers of web services, <, > and & (and the two
    // line separators that end a script line) are escaped, so that the text
    // can be embedded in HTML. Outside strings compact JSON has none of them.
    std::string s;
    s.reserve(sCompact.size());
    for (std::size_t i = 0; i < sCompact.size(); ++i) {
        const char c = sCompact[i];
        if (c == '<')
            s += "\\u003c";
        else if (c == '>')
            s += "\\u003e";
        else if (c == '&')
            s += "\\u0026";
        else if (c == '\xE2' && sCompact.compare(i + 1, 1, "\x80") == 0 &&
                 i + 2 < sCompact.size() &&
                 (sCompact[i + 2] == '\xA8' || sCompact[i + 2] == '\xA9')) {
            s += sCompact[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            s.push_back(c);
    }
    return s;
}

std::string plain(const std::string& s) {
    return s;
}
std::string plain(bool b) {
    return b ? "true" : "false";
}
template <std::unsigned_integral T>
std::string plain(T u) {
    return formatUint64(u, 10);
}
std::string plain(const std::array<std::uint8_t, 4>& a) {
    return formatText("[%v %v %v %v]", a[0], a[1], a[2], a[3]);
}
std::string plain(const vproc& v) {
    return formatText("{M_uVProcNumber:%v M_uVProcState:%v}", v.M_uVProcNumber, v.M_uVProcState);
}
std::string plain(const charset& cs) {
    return formatText("{M_sCharsetName:%v M_uCharsetCode:%v m_uInternationalHash:%v}",
                      cs.M_sCharsetName, cs.M_uCharsetCode, cs.m_uInternationalHash);
}
template <class T>
std::string plain(const std::vector<T>& a) {
    std::string s = "[";
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i)
            s += ' ';
        s += plain(a[i]);
    }
    return s + "]";
}

template <class T>
void field(std::string& s, std::string_view sName, const T& value) {
    s += s.size() > 1 ? " " : "";
    s += sName;
    s += ':';
    s += plain(value);
}

}  // namespace

std::string config::String() const {
    const config& c = *this;
    std::string s = "{";
    field(s, "M_uFirstSessionNumber", c.M_uFirstSessionNumber);
    field(s, "M_uFirstRequestNumber", c.M_uFirstRequestNumber);
    field(s, "M_uMaxSessionCount", c.M_uMaxSessionCount);
    field(s, "M_uIFPCount", c.M_uIFPCount);
    field(s, "M_aVProcs", c.M_aVProcs);
    field(s, "M_uAMPCount", c.M_uAMPCount);
    field(s, "M_auAMPNumbers", c.M_auAMPNumbers);
    field(s, "M_uDefaultCharsetCode", c.M_uDefaultCharsetCode);
    field(s, "M_uCharsetCount", c.M_uCharsetCount);
    field(s, "M_aCharsets", c.M_aCharsets);
    field(s, "M_sInDoubtSessionsExist", c.M_sInDoubtSessionsExist);
    field(s, "m_uExtensionAreaFollows", c.m_uExtensionAreaFollows);
    field(s, "M_sDefaultTransactionSemantics", c.M_sDefaultTransactionSemantics);
    field(s, "M_uANSIDateTimeSupport", c.M_uANSIDateTimeSupport);
    field(s, "M_sDefaultDateForm", c.M_sDefaultDateForm);
    field(s, "M_sDefaultRowSize", c.M_sDefaultRowSize);
    field(s, "M_uMaxMultiTSRSegmentCount", c.M_uMaxMultiTSRSegmentCount);
    field(s, "M_uMaxMultiTSRSegmentSize", c.M_uMaxMultiTSRSegmentSize);
    field(s, "M_uMaxRowSizeInBytes", c.M_uMaxRowSizeInBytes);
    field(s, "M_uMaxLOBSizeInBytes", c.M_uMaxLOBSizeInBytes);
    field(s, "M_uMaxRequestSizeInBytes", c.M_uMaxRequestSizeInBytes);
    field(s, "M_uMaxResponseSizeInBytes", c.M_uMaxResponseSizeInBytes);
    field(s, "M_uMaxSPParameterCount", c.M_uMaxSPParameterCount);
    field(s, "M_uMaxColumnsInGroupBy", c.M_uMaxColumnsInGroupBy);
    field(s, "M_uMaxColumnsInOrderBy", c.M_uMaxColumnsInOrderBy);
    field(s, "M_uMaxColumnsInSelect", c.M_uMaxColumnsInSelect);
    field(s, "M_uMaxColumnsInTable", c.M_uMaxColumnsInTable);
    field(s, "M_uMaxObjectNameLengthInChars", c.M_uMaxObjectNameLengthInChars);
    field(s, "M_uMaxTablesInSelect", c.M_uMaxTablesInSelect);
    field(s, "M_uMaxUsingFieldCount", c.M_uMaxUsingFieldCount);
    field(s, "M_uMaxUsingDataSizeInBytes", c.M_uMaxUsingDataSizeInBytes);
    field(s, "M_uMaxByteLiteralLengthInChars", c.M_uMaxByteLiteralLengthInChars);
    field(s, "M_uMaxCharLiteralLengthInChars", c.M_uMaxCharLiteralLengthInChars);
    field(s, "M_uMaxDecimalPrecision", c.M_uMaxDecimalPrecision);
    field(s, "M_uMaxColumnDataSizeInBytes", c.M_uMaxColumnDataSizeInBytes);
    field(s, "M_uMaxVarcharLengthInChars", c.M_uMaxVarcharLengthInChars);
    field(s, "M_uMaxCharLengthInChars", c.M_uMaxCharLengthInChars);
    field(s, "M_uMaxGraphicLengthInChars", c.M_uMaxGraphicLengthInChars);
    field(s, "M_uMaxVargraphicLengthInChars", c.M_uMaxVargraphicLengthInChars);
    field(s, "M_uMaxVarbyteSizeInBytes", c.M_uMaxVarbyteSizeInBytes);
    field(s, "M_uMaxByteSizeInBytes", c.M_uMaxByteSizeInBytes);
    field(s, "M_uMaxParameterCountInRequest", c.M_uMaxParameterCountInRequest);
    field(s, "M_uMaxTimeScale", c.M_uMaxTimeScale);
    field(s, "M_uMaxTimestampScale", c.M_uMaxTimestampScale);
    field(s, "M_uMaxIntervalToSecondScale", c.M_uMaxIntervalToSecondScale);
    field(s, "M_uMaxDeferredByNameFileNameBytes", c.M_uMaxDeferredByNameFileNameBytes);
    field(s, "M_uMaxAvailableBytesInResponseRow", c.M_uMaxAvailableBytesInResponseRow);
    field(s, "M_uMaxJsonByteCount", c.M_uMaxJsonByteCount);
    field(s, "M_uMaxRequestTextByteCount", c.M_uMaxRequestTextByteCount);
    field(s, "M_uMaxRecordCountInIteratedRequest", c.M_uMaxRecordCountInIteratedRequest);
    field(s, "M_uSSOSupported", c.M_uSSOSupported);
    field(s, "M_uAtomicUpsertSupport", c.M_uAtomicUpsertSupport);
    field(s, "M_uDMLArraySupport", c.M_uDMLArraySupport);
    field(s, "M_uMergeIntoSupport", c.M_uMergeIntoSupport);
    field(s, "M_uOUTParamArgMarkerSupport", c.M_uOUTParamArgMarkerSupport);
    field(s, "M_uLargeDecimalAndBigintSupport", c.M_uLargeDecimalAndBigintSupport);
    field(s, "M_uAGKRSupport", c.M_uAGKRSupport);
    field(s, "M_uQueryBandSupport", c.M_uQueryBandSupport);
    field(s, "M_uFullANSIMergeSupport", c.M_uFullANSIMergeSupport);
    field(s, "M_uLoggingErrorsSupport", c.M_uLoggingErrorsSupport);
    field(s, "M_uColumnCorrelationSupport", c.M_uColumnCorrelationSupport);
    field(s, "M_uTemporalSemanticsSupport", c.M_uTemporalSemanticsSupport);
    field(s, "M_uQueryBandProxyUserSupport", c.M_uQueryBandProxyUserSupport);
    field(s, "M_uUserDefinedIndexSupport", c.M_uUserDefinedIndexSupport);
    field(s, "M_uTrustedSQLRequestSupport", c.M_uTrustedSQLRequestSupport);
    field(s, "M_uMandatoryAccessControlSupport", c.M_uMandatoryAccessControlSupport);
    field(s, "M_uUserDefinedOperatorSupport", c.M_uUserDefinedOperatorSupport);
    field(s, "M_uXMLDataTypeAndXQuerySupport", c.M_uXMLDataTypeAndXQuerySupport);
    field(s, "M_uTemporalEnabledLevel", c.M_uTemporalEnabledLevel);
    field(s, "M_uPartitionLevelLockingSupport", c.M_uPartitionLevelLockingSupport);
    field(s, "M_uBooleanDataTypeSupport", c.M_uBooleanDataTypeSupport);
    field(s, "M_uJSONDataTypeSupport", c.M_uJSONDataTypeSupport);
    field(s, "M_uSecureZonesSupport", c.M_uSecureZonesSupport);
    field(s, "M_uUnicodePassThroughSupport", c.M_uUnicodePassThroughSupport);
    field(s, "M_uAvroDatasetDataTypeSupport", c.M_uAvroDatasetDataTypeSupport);
    field(s, "M_uCSVDatasetDataTypeSupport", c.M_uCSVDatasetDataTypeSupport);
    field(s, "M_uMultipartParcelAndLOBSupport", c.M_uMultipartParcelAndLOBSupport);
    field(s, "M_uAPHRequestSupport", c.M_uAPHRequestSupport);
    field(s, "M_u1MBExtendedResponseSupport", c.M_u1MBExtendedResponseSupport);
    field(s, "M_uSSRCursorPositioningSupport", c.M_uSSRCursorPositioningSupport);
    field(s, "M_uUDTSupport", c.M_uUDTSupport);
    field(s, "M_uAPHResponseSupport", c.M_uAPHResponseSupport);
    field(s, "M_uSIPResponseSupport", c.M_uSIPResponseSupport);
    field(s, "M_uIncreasedHashBucketsSupport", c.M_uIncreasedHashBucketsSupport);
    field(s, "M_uSPDynamicResultSetsSupport", c.M_uSPDynamicResultSetsSupport);
    field(s, "M_uMSRCursorPositioningSupport", c.M_uMSRCursorPositioningSupport);
    field(s, "M_uSIPRequestSupport", c.M_uSIPRequestSupport);
    field(s, "M_uStructSupport", c.M_uStructSupport);
    field(s, "M_uPeriodDataTypeSupport", c.M_uPeriodDataTypeSupport);
    field(s, "M_uElicitByNameSupport", c.M_uElicitByNameSupport);
    field(s, "M_uClientAttributesParcelSupport", c.M_uClientAttributesParcelSupport);
    field(s, "M_uFetchRowCountParcelSupport", c.M_uFetchRowCountParcelSupport);
    field(s, "M_uStatementIndependenceSupport", c.M_uStatementIndependenceSupport);
    field(s, "M_uRNPSupport", c.M_uRNPSupport);
    field(s, "M_uArrayDataTypeSupport", c.M_uArrayDataTypeSupport);
    field(s, "M_uRowDataTypeSupport", c.M_uRowDataTypeSupport);
    field(s, "M_uRedriveSupport", c.M_uRedriveSupport);
    field(s, "M_uControlDataSupport", c.M_uControlDataSupport);
    field(s, "M_uOverrideGeneratedValuesSupport", c.M_uOverrideGeneratedValuesSupport);
    field(s, "M_uNumberDataTypeSupport", c.M_uNumberDataTypeSupport);
    field(s, "M_uEnhancedStatementStatusSupport", c.M_uEnhancedStatementStatusSupport);
    field(s, "M_uQNWMFailFastSupport", c.M_uQNWMFailFastSupport);
    field(s, "M_uAmbrelClientAttributesSupport", c.M_uAmbrelClientAttributesSupport);
    field(s, "M_uQNWMAmbrelSupport", c.M_uQNWMAmbrelSupport);
    field(s, "M_uAmbrelStoredProcedureSupport", c.M_uAmbrelStoredProcedureSupport);
    field(s, "M_uSLOBClientToServerSupport", c.M_uSLOBClientToServerSupport);
    field(s, "M_uSLOBServerToClientSupport", c.M_uSLOBServerToClientSupport);
    field(s, "M_uAmbrelCDCSupport", c.M_uAmbrelCDCSupport);
    field(s, "M_uLoadIdentityColumnSupport", c.M_uLoadIdentityColumnSupport);
    field(s, "M_uBulkDrainNoSpoolSupport", c.M_uBulkDrainNoSpoolSupport);
    field(s, "M_uCheckWorkloadSupport", c.M_uCheckWorkloadSupport);
    field(s, "M_uVfillXProtocolSupport", c.M_uVfillXProtocolSupport);
    field(s, "M_uMonitorPartitionAsyncAbort", c.M_uMonitorPartitionAsyncAbort);
    field(s, "M_uMultipleTransformSupport", c.M_uMultipleTransformSupport);
    field(s, "M_sPDEVersion", c.M_sPDEVersion);
    field(s, "M_sDatabaseVersion", c.M_sDatabaseVersion);
    field(s, "M_uDatabaseVersionNumber", c.M_uDatabaseVersionNumber);
    field(s, "M_uExtendedObjectNamesOnDisk", c.M_uExtendedObjectNamesOnDisk);
    field(s, "M_uExtendedObjectNamesInViews", c.M_uExtendedObjectNamesInViews);
    field(s, "M_uExtendedObjectNameProcessing", c.M_uExtendedObjectNameProcessing);
    field(s, "M_uExtendedObjectNamesInParcels", c.M_uExtendedObjectNamesInParcels);
    return s + "}";
}

std::string gtwConfig::String() const {
    const gtwConfig& g = *this;
    std::string s = "{";
    field(s, "M_uSSOSupport", g.M_uSSOSupport);
    field(s, "m_abyQNGSSVersion", g.m_abyQNGSSVersion);
    field(s, "M_sQNGSSVersion", g.M_sQNGSSVersion);
    field(s, "M_bUTF16Credentials", g.M_bUTF16Credentials);
    field(s, "M_uGatewayNodeId", g.M_uGatewayNodeId);
    field(s, "M_bRecoverableProtocol", g.M_bRecoverableProtocol);
    field(s, "M_bControlData", g.M_bControlData);
    field(s, "M_bRedrive", g.M_bRedrive);
    field(s, "M_uSecurityPolicy", g.M_uSecurityPolicy);
    field(s, "M_uNegoMech", g.M_uNegoMech);
    field(s, "M_sIdentityProviderClientID", g.M_sIdentityProviderClientID);
    field(s, "M_sIdentityProviderURL", g.M_sIdentityProviderURL);
    field(s, "M_bSupportsTLS", g.M_bSupportsTLS);
    field(s, "M_byOffersLegacyPort", g.M_byOffersLegacyPort);
    field(s, "M_byOffersHTTPSPort", g.M_byOffersHTTPSPort);
    field(s, "M_sOIDCScope", g.M_sOIDCScope);
    return s + "}";
}

std::string configToJSON(const config& c) {
    ordered_json j = ordered_json::object();
    j["FirstSessionNumber"] = c.M_uFirstSessionNumber;
    j["FirstRequestNumber"] = c.M_uFirstRequestNumber;
    j["MaxSessionCount"] = c.M_uMaxSessionCount;
    j["IFPCount"] = c.M_uIFPCount;
    j["VProcs"] = jsonList(c.M_aVProcs);
    j["AMPCount"] = c.M_uAMPCount;
    j["AMPNumbers"] = jsonList(c.M_auAMPNumbers);
    j["DefaultCharsetCode"] = c.M_uDefaultCharsetCode;
    j["CharsetCount"] = c.M_uCharsetCount;
    j["Charsets"] = jsonList(c.M_aCharsets);
    j["InDoubtSessionsExist"] = c.M_sInDoubtSessionsExist;
    j["DefaultTransactionSemantics"] = c.M_sDefaultTransactionSemantics;
    j["ANSIDateTimeSupport"] = c.M_uANSIDateTimeSupport;
    j["DefaultDateForm"] = c.M_sDefaultDateForm;
    j["DefaultRowSize"] = c.M_sDefaultRowSize;
    j["MaxMultiTSRSegmentCount"] = c.M_uMaxMultiTSRSegmentCount;
    j["MaxMultiTSRSegmentSize"] = c.M_uMaxMultiTSRSegmentSize;
    j["MaxRowSizeInBytes"] = c.M_uMaxRowSizeInBytes;
    j["MaxLOBSizeInBytes"] = c.M_uMaxLOBSizeInBytes;
    j["MaxRequestSizeInBytes"] = c.M_uMaxRequestSizeInBytes;
    j["MaxResponseSizeInBytes"] = c.M_uMaxResponseSizeInBytes;
    j["MaxSPParameterCount"] = c.M_uMaxSPParameterCount;
    j["MaxColumnsInGroupBy"] = c.M_uMaxColumnsInGroupBy;
    j["MaxColumnsInOrderBy"] = c.M_uMaxColumnsInOrderBy;
    j["MaxColumnsInSelect"] = c.M_uMaxColumnsInSelect;
    j["MaxColumnsInTable"] = c.M_uMaxColumnsInTable;
    j["MaxObjectNameLengthInChars"] = c.M_uMaxObjectNameLengthInChars;
    j["MaxTablesInSelect"] = c.M_uMaxTablesInSelect;
    j["MaxUsingFieldCount"] = c.M_uMaxUsingFieldCount;
    j["MaxUsingDataSizeInBytes"] = c.M_uMaxUsingDataSizeInBytes;
    j["MaxByteLiteralLengthInChars"] = c.M_uMaxByteLiteralLengthInChars;
    j["MaxCharLiteralLengthInChars"] = c.M_uMaxCharLiteralLengthInChars;
    j["MaxDecimalPrecision"] = c.M_uMaxDecimalPrecision;
    j["MaxColumnDataSizeInBytes"] = c.M_uMaxColumnDataSizeInBytes;
    j["MaxVarcharLengthInChars"] = c.M_uMaxVarcharLengthInChars;
    j["MaxCharLengthInChars"] = c.M_uMaxCharLengthInChars;
    j["MaxGraphicLengthInChars"] = c.M_uMaxGraphicLengthInChars;
    j["MaxVargraphicLengthInChars"] = c.M_uMaxVargraphicLengthInChars;
    j["MaxVarbyteSizeInBytes"] = c.M_uMaxVarbyteSizeInBytes;
    j["MaxByteSizeInBytes"] = c.M_uMaxByteSizeInBytes;
    j["MaxParameterCountInRequest"] = c.M_uMaxParameterCountInRequest;
    j["MaxTimeScale"] = c.M_uMaxTimeScale;
    j["MaxTimestampScale"] = c.M_uMaxTimestampScale;
    j["MaxIntervalToSecondScale"] = c.M_uMaxIntervalToSecondScale;
    j["MaxDeferredByNameFileNameBytes"] = c.M_uMaxDeferredByNameFileNameBytes;
    j["MaxAvailableBytesInResponseRow"] = c.M_uMaxAvailableBytesInResponseRow;
    j["MaxJsonByteCount"] = c.M_uMaxJsonByteCount;
    j["MaxRequestTextByteCount"] = c.M_uMaxRequestTextByteCount;
    j["MaxRecordCountInIteratedRequest"] = c.M_uMaxRecordCountInIteratedRequest;
    j["SSOSupported"] = c.M_uSSOSupported;
    j["AtomicUpsertSupport"] = c.M_uAtomicUpsertSupport;
    j["DMLArraySupport"] = c.M_uDMLArraySupport;
    j["MergeIntoSupport"] = c.M_uMergeIntoSupport;
    j["OUTParamArgMarkerSupport"] = c.M_uOUTParamArgMarkerSupport;
    j["LargeDecimalAndBigintSupport"] = c.M_uLargeDecimalAndBigintSupport;
    j["AGKRSupport"] = c.M_uAGKRSupport;
    j["QueryBandSupport"] = c.M_uQueryBandSupport;
    j["FullANSIMergeSupport"] = c.M_uFullANSIMergeSupport;
    j["LoggingErrorsSupport"] = c.M_uLoggingErrorsSupport;
    j["ColumnCorrelationSupport"] = c.M_uColumnCorrelationSupport;
    j["TemporalSemanticsSupport"] = c.M_uTemporalSemanticsSupport;
    j["QueryBandProxyUserSupport"] = c.M_uQueryBandProxyUserSupport;
    j["UserDefinedIndexSupport"] = c.M_uUserDefinedIndexSupport;
    j["TrustedSQLRequestSupport"] = c.M_uTrustedSQLRequestSupport;
    j["MandatoryAccessControlSupport"] = c.M_uMandatoryAccessControlSupport;
    j["UserDefinedOperatorSupport"] = c.M_uUserDefinedOperatorSupport;
    j["XMLDataTypeAndXQuerySupport"] = c.M_uXMLDataTypeAndXQuerySupport;
    j["TemporalEnabledLevel"] = c.M_uTemporalEnabledLevel;
    j["PartitionLevelLockingSupport"] = c.M_uPartitionLevelLockingSupport;
    j["BooleanDataTypeSupport"] = c.M_uBooleanDataTypeSupport;
    j["JSONDataTypeSupport"] = c.M_uJSONDataTypeSupport;
    j["SecureZonesSupport"] = c.M_uSecureZonesSupport;
    j["UnicodePassThroughSupport"] = c.M_uUnicodePassThroughSupport;
    j["AvroDatasetDataTypeSupport"] = c.M_uAvroDatasetDataTypeSupport;
    j["CSVDatasetDataTypeSupport"] = c.M_uCSVDatasetDataTypeSupport;
    j["MultipartParcelAndLOBSupport"] = c.M_uMultipartParcelAndLOBSupport;
    j["APHRequestSupport"] = c.M_uAPHRequestSupport;
    j["1MBExtendedResponseSupport"] = c.M_u1MBExtendedResponseSupport;
    j["SSRCursorPositioningSupport"] = c.M_uSSRCursorPositioningSupport;
    j["UDTSupport"] = c.M_uUDTSupport;
    j["APHResponseSupport"] = c.M_uAPHResponseSupport;
    j["SIPResponseSupport"] = c.M_uSIPResponseSupport;
    j["IncreasedHashBucketsSupport"] = c.M_uIncreasedHashBucketsSupport;
    j["SPDynamicResultSetsSupport"] = c.M_uSPDynamicResultSetsSupport;
    j["MSRCursorPositioningSupport"] = c.M_uMSRCursorPositioningSupport;
    j["SIPRequestSupport"] = c.M_uSIPRequestSupport;
    j["StructSupport"] = c.M_uStructSupport;
    j["PeriodDataTypeSupport"] = c.M_uPeriodDataTypeSupport;
    j["ElicitByNameSupport"] = c.M_uElicitByNameSupport;
    j["ClientAttributesParcelSupport"] = c.M_uClientAttributesParcelSupport;
    j["FetchRowCountParcelSupport"] = c.M_uFetchRowCountParcelSupport;
    j["StatementIndependenceSupport"] = c.M_uStatementIndependenceSupport;
    j["RNPSupport"] = c.M_uRNPSupport;
    j["ArrayDataTypeSupport"] = c.M_uArrayDataTypeSupport;
    j["RowDataTypeSupport"] = c.M_uRowDataTypeSupport;
    j["RedriveSupport"] = c.M_uRedriveSupport;
    j["ControlDataSupport"] = c.M_uControlDataSupport;
    j["OverrideGeneratedValuesSupport"] = c.M_uOverrideGeneratedValuesSupport;
    j["NumberDataTypeSupport"] = c.M_uNumberDataTypeSupport;
    j["EnhancedStatementStatusSupport"] = c.M_uEnhancedStatementStatusSupport;
    j["QNWMFailFastSupport"] = c.M_uQNWMFailFastSupport;
    j["AmbrelClientAttributesSupport"] = c.M_uAmbrelClientAttributesSupport;
    j["QNWMAmbrelSupport"] = c.M_uQNWMAmbrelSupport;
    j["AmbrelStoredProcedureSupport"] = c.M_uAmbrelStoredProcedureSupport;
    j["SLOBClientToServerSupport"] = c.M_uSLOBClientToServerSupport;
    j["SLOBServerToClientSupport"] = c.M_uSLOBServerToClientSupport;
    j["AmbrelCDCSupport"] = c.M_uAmbrelCDCSupport;
    j["LoadIdentityColumnSupport"] = c.M_uLoadIdentityColumnSupport;
    j["BulkDrainNoSpoolSupport"] = c.M_uBulkDrainNoSpoolSupport;
    j["CheckWorkloadSupport"] = c.M_uCheckWorkloadSupport;
    j["VfillXProtocolSupport"] = c.M_uVfillXProtocolSupport;
    j["MonitorPartitionAsyncAbort"] = c.M_uMonitorPartitionAsyncAbort;
    j["MultipleTransformSupport"] = c.M_uMultipleTransformSupport;
    j["PDEVersion"] = c.M_sPDEVersion;
    j["DatabaseVersion"] = c.M_sDatabaseVersion;
    j["DatabaseVersionNumber"] = c.M_uDatabaseVersionNumber;
    j["ExtendedObjectNamesOnDisk"] = c.M_uExtendedObjectNamesOnDisk;
    j["ExtendedObjectNamesInViews"] = c.M_uExtendedObjectNamesInViews;
    j["ExtendedObjectNameProcessing"] = c.M_uExtendedObjectNameProcessing;
    j["ExtendedObjectNamesInParcels"] = c.M_uExtendedObjectNamesInParcels;
    return dumpJson(j);
}

std::string gtwConfigToJSON(const gtwConfig& g) {
    ordered_json j = ordered_json::object();
    j["SSOSupport"] = g.M_uSSOSupport;
    j["QNGSSVersion"] = g.M_sQNGSSVersion;
    j["UTF16Credentials"] = g.M_bUTF16Credentials;
    j["GatewayNodeId"] = g.M_uGatewayNodeId;
    j["RecoverableProtocol"] = g.M_bRecoverableProtocol;
    j["ControlData"] = g.M_bControlData;
    j["Redrive"] = g.M_bRedrive;
    j["SecurityPolicy"] = g.M_uSecurityPolicy;
    j["NegoMech"] = g.M_uNegoMech;
    j["IdentityProviderClientID"] = g.M_sIdentityProviderClientID;
    j["IdentityProviderURL"] = g.M_sIdentityProviderURL;
    j["SupportsTLS"] = g.M_bSupportsTLS;
    j["OffersLegacyPort"] = g.M_byOffersLegacyPort;
    j["OffersHTTPSPort"] = g.M_byOffersHTTPSPort;
    j["OIDCScope"] = g.M_sOIDCScope;
    return dumpJson(j);
}

// ---- decoders -------------------------------------------------------------------------

Result<config> decodeConfigResponse(ByteView body, const ErrorOrigin& origin) {
    constexpr std::string_view kParcel = "PCLCONFIGRESP";
    ParcelCursor cur(body);
    config c;
    c.M_uFirstSessionNumber = cur.consumeInt();
    c.M_uFirstRequestNumber = cur.consumeInt();
    c.M_uMaxSessionCount = cur.consumeShort();
    c.M_uIFPCount = cur.consumeShort();
    if (!cur.ok() || !cur.has(std::size_t{c.M_uIFPCount} * 4)) {
        return fail(malformed(origin, kParcel, "the virtual processor list runs past the end",
                              body.size()));
    }
    c.M_aVProcs.reserve(c.M_uIFPCount);
    for (std::uint16_t i = 0; i < c.M_uIFPCount; ++i) {
        vproc v;
        v.M_uVProcNumber = cur.consumeShort();
        v.M_uVProcState = cur.consumeByte();
        cur.skipByte();
        c.M_aVProcs.push_back(v);
    }
    c.M_uAMPCount = cur.consumeShort();
    if (!cur.ok() || !cur.has(std::size_t{c.M_uAMPCount} * 2)) {
        return fail(malformed(origin, kParcel, "the AMP list runs past the end", body.size()));
    }
    c.M_auAMPNumbers.reserve(c.M_uAMPCount);
    for (std::uint16_t i = 0; i < c.M_uAMPCount; ++i)
        c.M_auAMPNumbers.push_back(cur.consumeShort());
    c.M_uDefaultCharsetCode = cur.consumeByte();
    cur.skipByte();
    c.M_uCharsetCount = cur.consumeShort();
    if (!cur.ok() || !cur.has(std::size_t{c.M_uCharsetCount} * 32 + 2)) {
        return fail(
            malformed(origin, kParcel, "the character set list runs past the end", body.size()));
    }
    c.M_aCharsets.reserve(c.M_uCharsetCount);
    for (std::uint16_t i = 0; i < c.M_uCharsetCount; ++i) {
        charset cs;
        cs.M_uCharsetCode = cur.consumeByte();
        cs.m_uInternationalHash = cur.consumeByte();
        cs.M_sCharsetName = fixedText(cur.consumeBytes(30));
        c.M_aCharsets.push_back(std::move(cs));
    }
    c.M_sInDoubtSessionsExist = charField(cur.consumeByte());
    c.m_uExtensionAreaFollows = cur.consumeByte();

    while (cur.has(4)) {
        const std::uint16_t uId = cur.consumeShort();
        const std::uint16_t uLength = cur.consumeShort();
        if (!cur.has(uLength)) {
            return fail(malformed(origin, kParcel,
                                  formatText("item %v of %v bytes runs past the end", uId, uLength),
                                  body.size()));
        }
        ParcelCursor item(cur.consumeBytes(uLength));
        decodeConfigItem(uId, item, c);
    }
    return c;
}

Result<gtwConfig> decodeGtwConfig(ByteView parcel, const ErrorOrigin& origin) {
    constexpr std::string_view kParcel = "PCLGTWCONFIG";
    auto body = parcelBody(parcel, origin);
    if (!body)
        return fail(body.error());
    ParcelCursor cur(*body);
    gtwConfig g;
    const std::uint32_t uPresent = cur.consumeInt();
    if (!cur.ok())
        return fail(malformed(origin, kParcel, "no configuration word", body->size()));
    if (uPresent == 0)
        return g;
    while (cur.has(4)) {
        const std::uint16_t uId = cur.consumeShort();
        const std::uint16_t uLength = cur.consumeShort();
        // The item length counts its own 4 header bytes.
        if (uLength < 4 || !cur.has(uLength - 4u)) {
            return fail(malformed(origin, kParcel,
                                  formatText("item %v has the bad length %v", uId, uLength),
                                  body->size()));
        }
        ParcelCursor item(cur.consumeBytes(uLength - 4u));
        decodeGtwItem(uId, item, g);
    }
    return g;
}

Result<config> parseConfigResponse(quendralConnection& con, ByteView body) {
    TraceScope trace(con.logMask(), "parseConfigResponse");
    trace.enter("%v", &con);
    auto c = decodeConfigResponse(body, con.errorOrigin());
    if (c)
        QSQL_DEBUG(&con, "Config Response = %v", *c);
    return c;
}

Result<gtwConfig> parseGtwConfig(quendralConnection& con, ByteView parcel) {
    TraceScope trace(con.logMask(), "parseGtwConfig");
    trace.enter("%v", &con);
    auto g = decodeGtwConfig(parcel, con.errorOrigin());
    // An empty record (a zero configuration word) is not logged.
    if (g && g->String() != gtwConfig().String())
        QSQL_DEBUG(&con, "GtwConfig Response = %v", *g);
    return g;
}

// ---- the handshake --------------------------------------------------------------------

Bytes makeClientConfigParcel() {
    static constexpr std::uint8_t kBody[] = {
        0x00, 0x00, 0x00, 0x01,                          // one configuration
        0x00, 0x02, 0x00, 0x04, 0x0E, 0x0A, 0x00, 0x01,  // item 2
        0x00, 0x01, 0x00, 0x0C, 'V',  'J',  'Q',  ' ',
        '1',  '5',  '.',  '0',  '0',  '.',  '0',  '0',  // item 1
        0x00, 0x04, 0x00, 0x00,                         // item 4
        0x00, 0x08, 0x00, 0x01, 0x01,                   // item 8
        0x00, 0x0B, 0x00, 0x01, 0x01,                   // item 11
        0x00, 0x0E, 0x00, 0x00,                         // item 14
        0x00, 0x0F, 0x00, 0x00,                         // item 15
    };
    return makeParcel(PCLCLIENTCONFIG, {ByteView(kBody)});
}

Status configMessageHandshake(quendralConnection& con, platform::Connection* socket,
                              const platform::ContextPtr& ctx) {
    const Bytes aParcels[] = {makeClientConfigParcel()};
    const Bytes request = makeMessage(con, kClassRequest, kKindConfig, 0, aParcels);
    ExchangeResult ex = socketSendAndReceiveContext(con, socket, ctx, request, false, false);
    if (ex.err)
        return fail(*ex.err);

    auto aViews = getParcelHeadersFromMessage(ex.reply, con.errorOrigin());
    if (!aViews)
        return fail(aViews.error());
    if (aViews->empty() || cookedParcelFlavor(aViews->front()) != PCLCONFIGRESP) {
        return fail(con.makeDriverError(
            std::nullopt,
            "The Quendral Database did not provide the expected Config Response parcel"));
    }
    auto body = parcelBody(aViews->front(), con.errorOrigin());
    if (!body)
        return fail(body.error());
    auto c = parseConfigResponse(con, *body);
    if (!c)
        return fail(c.error());
    con.m_config = std::make_shared<config>(std::move(*c));

    const std::size_t uCount = aViews->size();
    for (std::size_t i = 0; i < uCount; ++i) {
        ByteView view = (*aViews)[i];
        const std::uint16_t uFlavor = cookedParcelFlavor(view);
        QSQL_DEBUG(&con, "Parcel %v of %v %v %v", i + 1, uCount, flavorName(uFlavor), uFlavor);
        if (uFlavor == PCLGTWCONFIG) {
            auto g = parseGtwConfig(con, view);
            if (!g)
                return fail(g.error());
            con.m_gtwConfig = std::make_shared<gtwConfig>(std::move(*g));
        } else if (uFlavor == PCLAUTHMECH) {
            std::uint32_t uMinor = 0;
            std::uint32_t uMajor = 0;
            {
                std::lock_guard lock(mutexAppendMech);
                uMajor = securityShim()->appendCommonMechsList(
                    &con.m_pSecurity, static_cast<std::uint32_t>(con.logMask()), &uMinor,
                    view.data());
            }
            if (uMajor != 0)
                return fail(con.makeSecurityError("gss_append_common_mechs_list", uMajor, uMinor));
            QSQL_DEBUG(&con, "gss_append_common_mechs_list SUCCESS");
        }
    }
    return ok();
}

}  // namespace quendralsql
