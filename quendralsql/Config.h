// The database's configuration records and the Config handshake.
//
// The first message on a database socket is the Config message: the client
// describes itself in a client-configuration parcel (PCLCLIENTCONFIG) and the
// database answers with its configuration (PCLCONFIGRESP), optionally the
// gateway's configuration (PCLGTWCONFIG) and one parcel per logon mechanism
// (PCLAUTHMECH) that goes to the security shim.
//
// PCLCONFIGRESP body: a fixed part (numbering, virtual processors, AMPs,
// character sets) followed by items [u16 id][u16 value length][value], where
// the length counts only the value. PCLGTWCONFIG: a u32 (0 = no
// configuration) followed by items [u16 id][u16 length][value], where the
// length counts the 4 header bytes as well.
//
// The decoders check that the body holds what they read: a fixed part or an
// item that runs past the body is a malformed reply. Inside an item, fields
// the item is too short for stay 0 (newer fields are optional by design).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/WireProtocol.h"

namespace platform {
class Connection;
}

namespace quendralsql {

class quendralConnection;

// One virtual processor of the configuration reply.
struct vproc {
    std::uint16_t M_uVProcNumber{};
    std::uint8_t M_uVProcState{};

    // "{M_uVProcNumber:1 M_uVProcState:2}".
    std::string String() const;
};

// One character set of the configuration reply.
struct charset {
    std::string M_sCharsetName;
    std::uint8_t M_uCharsetCode{};
    std::uint8_t m_uInternationalHash{};

    std::string String() const;
};

// The database's configuration (PCLCONFIGRESP), members in wire order: the
// fixed part, then the items by id. Which item holds a member and how it is
// read is in the field table of Config.cpp, which also writes the records'
// text and JSON forms.
struct config {
    std::uint32_t M_uFirstSessionNumber{};
    std::uint32_t M_uFirstRequestNumber{};
    std::uint16_t M_uMaxSessionCount{};
    std::uint16_t M_uIFPCount{};
    std::vector<vproc> M_aVProcs{};
    std::uint16_t M_uAMPCount{};
    std::vector<std::uint16_t> M_auAMPNumbers{};
    std::uint8_t M_uDefaultCharsetCode{};
    std::uint16_t M_uCharsetCount{};
    std::vector<charset> M_aCharsets{};
    std::string M_sInDoubtSessionsExist{};
    std::uint8_t m_uExtensionAreaFollows{};
    std::string M_sDefaultTransactionSemantics{};
    std::uint8_t M_uANSIDateTimeSupport{};
    std::string M_sDefaultDateForm{};
    std::string M_sDefaultRowSize{};
    std::uint16_t M_uMaxMultiTSRSegmentCount{};
    std::uint32_t M_uMaxMultiTSRSegmentSize{};
    std::uint32_t M_uMaxRowSizeInBytes{};
    std::uint64_t M_uMaxLOBSizeInBytes{};
    std::uint32_t M_uMaxRequestSizeInBytes{};
    std::uint32_t M_uMaxResponseSizeInBytes{};
    std::uint32_t M_uMaxSPParameterCount{};
    std::uint32_t M_uMaxColumnsInGroupBy{};
    std::uint32_t M_uMaxColumnsInOrderBy{};
    std::uint32_t M_uMaxColumnsInSelect{};
    std::uint32_t M_uMaxColumnsInTable{};
    std::uint32_t M_uMaxObjectNameLengthInChars{};
    std::uint32_t M_uMaxTablesInSelect{};
    std::uint32_t M_uMaxUsingFieldCount{};
    std::uint32_t M_uMaxUsingDataSizeInBytes{};
    std::uint32_t M_uMaxByteLiteralLengthInChars{};
    std::uint32_t M_uMaxCharLiteralLengthInChars{};
    std::uint32_t M_uMaxDecimalPrecision{};
    std::uint32_t M_uMaxColumnDataSizeInBytes{};
    std::uint32_t M_uMaxVarcharLengthInChars{};
    std::uint32_t M_uMaxCharLengthInChars{};
    std::uint32_t M_uMaxGraphicLengthInChars{};
    std::uint32_t M_uMaxVargraphicLengthInChars{};
    std::uint32_t M_uMaxVarbyteSizeInBytes{};
    std::uint32_t M_uMaxByteSizeInBytes{};
    std::uint32_t M_uMaxParameterCountInRequest{};
    std::uint32_t M_uMaxTimeScale{};
    std::uint32_t M_uMaxTimestampScale{};
    std::uint32_t M_uMaxIntervalToSecondScale{};
    std::uint32_t M_uMaxDeferredByNameFileNameBytes{};
    std::uint32_t M_uMaxAvailableBytesInResponseRow{};
    std::uint32_t M_uMaxJsonByteCount{};
    std::uint32_t M_uMaxRequestTextByteCount{};
    std::uint32_t M_uMaxRecordCountInIteratedRequest{};
    std::uint8_t M_uSSOSupported{};
    std::uint8_t M_uAtomicUpsertSupport{};
    std::uint8_t M_uDMLArraySupport{};
    std::uint8_t M_uMergeIntoSupport{};
    std::uint8_t M_uOUTParamArgMarkerSupport{};
    std::uint8_t M_uLargeDecimalAndBigintSupport{};
    std::uint8_t M_uAGKRSupport{};
    std::uint8_t M_uQueryBandSupport{};
    std::uint8_t M_uFullANSIMergeSupport{};
    std::uint8_t M_uLoggingErrorsSupport{};
    std::uint8_t M_uColumnCorrelationSupport{};
    std::uint8_t M_uTemporalSemanticsSupport{};
    std::uint8_t M_uQueryBandProxyUserSupport{};
    std::uint8_t M_uUserDefinedIndexSupport{};
    std::uint8_t M_uTrustedSQLRequestSupport{};
    std::uint8_t M_uMandatoryAccessControlSupport{};
    std::uint8_t M_uUserDefinedOperatorSupport{};
    std::uint8_t M_uXMLDataTypeAndXQuerySupport{};
    std::uint8_t M_uTemporalEnabledLevel{};
    std::uint8_t M_uPartitionLevelLockingSupport{};
    std::uint8_t M_uBooleanDataTypeSupport{};
    std::uint8_t M_uJSONDataTypeSupport{};
    std::uint8_t M_uSecureZonesSupport{};
    std::uint8_t M_uUnicodePassThroughSupport{};
    std::uint8_t M_uAvroDatasetDataTypeSupport{};
    std::uint8_t M_uCSVDatasetDataTypeSupport{};
    std::uint8_t M_uMultipartParcelAndLOBSupport{};
    std::uint8_t M_uAPHRequestSupport{};
    std::uint8_t M_u1MBExtendedResponseSupport{};
    std::uint8_t M_uSSRCursorPositioningSupport{};
    std::uint8_t M_uUDTSupport{};
    std::uint8_t M_uAPHResponseSupport{};
    std::uint8_t M_uSIPResponseSupport{};
    std::uint8_t M_uIncreasedHashBucketsSupport{};
    std::uint8_t M_uSPDynamicResultSetsSupport{};
    std::uint8_t M_uMSRCursorPositioningSupport{};
    std::uint8_t M_uSIPRequestSupport{};
    std::uint8_t M_uStructSupport{};
    std::uint8_t M_uPeriodDataTypeSupport{};
    std::uint8_t M_uElicitByNameSupport{};
    std::uint8_t M_uClientAttributesParcelSupport{};
    std::uint8_t M_uFetchRowCountParcelSupport{};
    std::uint8_t M_uStatementIndependenceSupport{};
    std::uint8_t M_uRNPSupport{};
    std::uint8_t M_uArrayDataTypeSupport{};
    std::uint8_t M_uRowDataTypeSupport{};
    std::uint8_t M_uRedriveSupport{};
    std::uint8_t M_uControlDataSupport{};
    std::uint8_t M_uOverrideGeneratedValuesSupport{};
    std::uint8_t M_uNumberDataTypeSupport{};
    std::uint8_t M_uEnhancedStatementStatusSupport{};
    std::uint8_t M_uQNWMFailFastSupport{};
    std::uint8_t M_uAmbrelClientAttributesSupport{};
    std::uint8_t M_uQNWMAmbrelSupport{};
    std::uint8_t M_uAmbrelStoredProcedureSupport{};
    std::uint8_t M_uSLOBClientToServerSupport{};
    std::uint8_t M_uSLOBServerToClientSupport{};
    std::uint8_t M_uAmbrelCDCSupport{};
    std::uint8_t M_uLoadIdentityColumnSupport{};
    std::uint8_t M_uBulkDrainNoSpoolSupport{};
    std::uint8_t M_uCheckWorkloadSupport{};
    std::uint8_t M_uVfillXProtocolSupport{};
    std::uint8_t M_uMonitorPartitionAsyncAbort{};
    std::uint8_t M_uMultipleTransformSupport{};
    std::string M_sPDEVersion{};
    std::string M_sDatabaseVersion{};
    std::uint32_t M_uDatabaseVersionNumber{};
    std::uint8_t M_uExtendedObjectNamesOnDisk{};
    std::uint8_t M_uExtendedObjectNamesInViews{};
    std::uint8_t M_uExtendedObjectNameProcessing{};
    std::uint8_t M_uExtendedObjectNamesInParcels{};

    // "{M_uFirstSessionNumber:1 ...}": the record with its member names.
    std::string String() const;
};

// The gateway's configuration (PCLGTWCONFIG), members in wire order.
struct gtwConfig {
    std::uint8_t M_uSSOSupport{};
    std::array<std::uint8_t, 4> m_abyQNGSSVersion{};
    std::string M_sQNGSSVersion{};
    bool M_bUTF16Credentials{};
    std::uint16_t M_uGatewayNodeId{};
    bool M_bRecoverableProtocol{};
    bool M_bControlData{};
    bool M_bRedrive{};
    std::uint8_t M_uSecurityPolicy{};
    std::uint8_t M_uNegoMech{};
    std::string M_sIdentityProviderClientID{};
    std::string M_sIdentityProviderURL{};
    bool M_bSupportsTLS{};
    std::uint8_t M_byOffersLegacyPort{};
    std::uint8_t M_byOffersHTTPSPort{};
    std::string M_sOIDCScope{};

    // The database port is usable unless the gateway speaks TLS only.
    bool databasePortAvailable() const { return !M_bSupportsTLS || M_byOffersLegacyPort >= 1; }
    bool httpsPortAvailable() const { return M_byOffersHTTPSPort >= 1; }

    std::string String() const;
};

namespace detail {

// Turns into a value of any member type; named only in checks that are never run.
struct AnyMember {
    template <class T>
    operator T() const;
};

template <class R, std::size_t... I>
constexpr bool initializableFrom(std::index_sequence<I...>) {
    return requires {
        R{(static_cast<void>(I), AnyMember{})...};
    };
}

// The number of members of the aggregate R: the most initializers R{...}
// takes, found between uLow (taken) and uHigh (refused) by halving.
template <class R, std::size_t uLow = 0, std::size_t uHigh = 1024>
constexpr std::size_t memberCount() {
    if constexpr (uHigh - uLow <= 1) {
        return uLow;
    } else {
        constexpr std::size_t uMid = uLow + (uHigh - uLow) / 2;
        if constexpr (initializableFrom<R>(std::make_index_sequence<uMid>{}))
            return memberCount<R, uMid, uHigh>();
        else
            return memberCount<R, uLow, uMid>();
    }
}

}  // namespace detail

// How many members the records have: the field tables of Config.cpp name each
// of them once.
inline constexpr std::size_t kConfigMemberCount = detail::memberCount<config>();
inline constexpr std::size_t kGtwConfigMemberCount = detail::memberCount<gtwConfig>();

// The session's configuration records; an empty one where the session has
// none yet, so that every reader sees the zero values.
const config& configOf(const quendralConnection& con);
const gtwConfig& gtwConfigOf(const quendralConnection& con);

// JSON forms: the encoded members in declaration order; a list that received
// no element is null.
std::string configToJSON(const config& c);
std::string gtwConfigToJSON(const gtwConfig& g);

// Decoders. The origin names the session in error texts.
Result<config> decodeConfigResponse(ByteView body, const ErrorOrigin& origin = {});
Result<gtwConfig> decodeGtwConfig(ByteView parcel, const ErrorOrigin& origin = {});

// The decoders with their log lines.
Result<config> parseConfigResponse(quendralConnection& con, ByteView body);
Result<gtwConfig> parseGtwConfig(quendralConnection& con, ByteView parcel);

// The client-configuration parcel (54 bytes) every Config message carries.
Bytes makeClientConfigParcel();

// Held around every hand-over of a mechanism parcel to the security shim.
extern std::mutex mutexAppendMech;

// Sends the Config message on the socket and takes the reply apart: the
// configuration replaces the session's m_config, a gateway parcel replaces
// m_gtwConfig, each mechanism parcel goes to the security shim.
Status configMessageHandshake(quendralConnection& con, platform::Connection* socket,
                              const platform::ContextPtr& ctx);

}  // namespace quendralsql
