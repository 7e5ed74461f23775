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
};

// One character set of the configuration reply.
struct charset {
    std::string M_sCharsetName;
    std::uint8_t M_uCharsetCode{};
    std::uint8_t m_uInternationalHash{};
};

// The database's configuration (PCLCONFIGRESP), members in wire order.
struct config {
    std::uint32_t M_uFirstSessionNumber{};               // fixed part
    std::uint32_t M_uFirstRequestNumber{};               // fixed part
    std::uint16_t M_uMaxSessionCount{};                  // fixed part
    std::uint16_t M_uIFPCount{};                         // fixed part
    std::vector<vproc> M_aVProcs{};                      // fixed part
    std::uint16_t M_uAMPCount{};                         // fixed part
    std::vector<std::uint16_t> M_auAMPNumbers{};         // fixed part
    std::uint8_t M_uDefaultCharsetCode{};                // fixed part
    std::uint16_t M_uCharsetCount{};                     // fixed part
    std::vector<charset> M_aCharsets{};                  // fixed part
    std::string M_sInDoubtSessionsExist{};               // fixed part
    std::uint8_t m_uExtensionAreaFollows{};              // fixed part
    std::string M_sDefaultTransactionSemantics{};        // item 1
    std::uint8_t M_uANSIDateTimeSupport{};               // item 6
    std::string M_sDefaultDateForm{};                    // item 6
    std::string M_sDefaultRowSize{};                     // item 7
    std::uint16_t M_uMaxMultiTSRSegmentCount{};          // item 7
    std::uint32_t M_uMaxMultiTSRSegmentSize{};           // item 7
    std::uint32_t M_uMaxRowSizeInBytes{};                // item 7, optional
    std::uint64_t M_uMaxLOBSizeInBytes{};                // item 7, optional
    std::uint32_t M_uMaxRequestSizeInBytes{};            // item 7, optional
    std::uint32_t M_uMaxResponseSizeInBytes{};           // item 7, optional
    std::uint32_t M_uMaxSPParameterCount{};              // item 7, optional
    std::uint32_t M_uMaxColumnsInGroupBy{};              // item 7, optional
    std::uint32_t M_uMaxColumnsInOrderBy{};              // item 7, optional
    std::uint32_t M_uMaxColumnsInSelect{};               // item 7, optional
    std::uint32_t M_uMaxColumnsInTable{};                // item 7, optional
    std::uint32_t M_uMaxObjectNameLengthInChars{};       // item 7, optional
    std::uint32_t M_uMaxTablesInSelect{};                // item 7, optional
    std::uint32_t M_uMaxUsingFieldCount{};               // item 7, optional
    std::uint32_t M_uMaxUsingDataSizeInBytes{};          // item 7, optional
    std::uint32_t M_uMaxByteLiteralLengthInChars{};      // item 7, optional
    std::uint32_t M_uMaxCharLiteralLengthInChars{};      // item 7, optional
    std::uint32_t M_uMaxDecimalPrecision{};              // item 7, optional
    std::uint32_t M_uMaxColumnDataSizeInBytes{};         // item 7, optional
    std::uint32_t M_uMaxVarcharLengthInChars{};          // item 7, optional
    std::uint32_t M_uMaxCharLengthInChars{};             // item 7, optional
    std::uint32_t M_uMaxGraphicLengthInChars{};          // item 7, optional
    std::uint32_t M_uMaxVargraphicLengthInChars{};       // item 7, optional
    std::uint32_t M_uMaxVarbyteSizeInBytes{};            // item 7, optional
    std::uint32_t M_uMaxByteSizeInBytes{};               // item 7, optional
    std::uint32_t M_uMaxParameterCountInRequest{};       // item 7, optional
    std::uint32_t M_uMaxTimeScale{};                     // item 7, optional
    std::uint32_t M_uMaxTimestampScale{};                // item 7, optional
    std::uint32_t M_uMaxIntervalToSecondScale{};         // item 7, optional
    std::uint32_t M_uMaxDeferredByNameFileNameBytes{};   // item 7, optional
    std::uint32_t M_uMaxAvailableBytesInResponseRow{};   // item 7, optional
    std::uint32_t M_uMaxJsonByteCount{};                 // item 7, optional
    std::uint32_t M_uMaxRequestTextByteCount{};          // item 7, optional
    std::uint32_t M_uMaxRecordCountInIteratedRequest{};  // item 7, optional
    std::uint8_t M_uSSOSupported{};                      // item 9
    std::uint8_t M_uAtomicUpsertSupport{};               // item 10
    std::uint8_t M_uDMLArraySupport{};                   // item 10
    std::uint8_t M_uMergeIntoSupport{};                  // item 10
    std::uint8_t M_uOUTParamArgMarkerSupport{};          // item 10
    std::uint8_t M_uLargeDecimalAndBigintSupport{};      // item 10
    std::uint8_t M_uAGKRSupport{};                       // item 10
    std::uint8_t M_uQueryBandSupport{};                  // item 10
    std::uint8_t M_uFullANSIMergeSupport{};              // item 10
    std::uint8_t M_uLoggingErrorsSupport{};              // item 10
    std::uint8_t M_uColumnCorrelationSupport{};          // item 10
    std::uint8_t M_uTemporalSemanticsSupport{};          // item 10
    std::uint8_t M_uQueryBandProxyUserSupport{};         // item 10
    std::uint8_t M_uUserDefinedIndexSupport{};           // item 10, optional
    std::uint8_t M_uTrustedSQLRequestSupport{};          // item 10, optional
    std::uint8_t M_uMandatoryAccessControlSupport{};     // item 10, optional
    std::uint8_t M_uUserDefinedOperatorSupport{};        // item 10, optional
    std::uint8_t M_uXMLDataTypeAndXQuerySupport{};       // item 10, optional
    std::uint8_t M_uTemporalEnabledLevel{};              // item 10, optional
    std::uint8_t M_uPartitionLevelLockingSupport{};      // item 10, optional
    std::uint8_t M_uBooleanDataTypeSupport{};            // item 10, optional
    std::uint8_t M_uJSONDataTypeSupport{};               // item 10, optional
    std::uint8_t M_uSecureZonesSupport{};                // item 10, optional
    std::uint8_t M_uUnicodePassThroughSupport{};         // item 10, optional
    std::uint8_t M_uAvroDatasetDataTypeSupport{};        // item 10, optional
    std::uint8_t M_uCSVDatasetDataTypeSupport{};         // item 10, optional
    std::uint8_t M_uMultipartParcelAndLOBSupport{};      // item 11
    std::uint8_t M_uAPHRequestSupport{};                 // item 11
    std::uint8_t M_u1MBExtendedResponseSupport{};        // item 11
    std::uint8_t M_uSSRCursorPositioningSupport{};       // item 11, optional
    std::uint8_t M_uUDTSupport{};                        // item 11, optional
    std::uint8_t M_uAPHResponseSupport{};                // item 11, optional
    std::uint8_t M_uSIPResponseSupport{};                // item 11, optional
    std::uint8_t M_uIncreasedHashBucketsSupport{};       // item 11, optional
    std::uint8_t M_uSPDynamicResultSetsSupport{};        // item 11, optional
    std::uint8_t M_uMSRCursorPositioningSupport{};       // item 11, optional
    std::uint8_t M_uSIPRequestSupport{};                 // item 11, optional
    std::uint8_t M_uStructSupport{};                     // item 11, optional
    std::uint8_t M_uPeriodDataTypeSupport{};             // item 11, optional
    std::uint8_t M_uElicitByNameSupport{};               // item 11, optional
    std::uint8_t M_uClientAttributesParcelSupport{};     // item 11, optional
    std::uint8_t M_uFetchRowCountParcelSupport{};        // item 11, optional
    std::uint8_t M_uStatementIndependenceSupport{};      // item 11, optional
    std::uint8_t M_uRNPSupport{};                        // item 11, optional
    std::uint8_t M_uArrayDataTypeSupport{};              // item 11, optional
    std::uint8_t M_uRowDataTypeSupport{};                // item 11, optional
    std::uint8_t M_uRedriveSupport{};                    // item 11, optional
    std::uint8_t M_uControlDataSupport{};                // item 11, optional
    std::uint8_t M_uOverrideGeneratedValuesSupport{};    // item 11, optional
    std::uint8_t M_uNumberDataTypeSupport{};             // item 11, optional
    std::uint8_t M_uEnhancedStatementStatusSupport{};    // item 11, optional
    std::uint8_t M_uQNWMFailFastSupport{};               // item 11, optional
    std::uint8_t M_uAmbrelClientAttributesSupport{};     // item 11, optional
    std::uint8_t M_uQNWMAmbrelSupport{};                 // item 11, optional
    std::uint8_t M_uAmbrelStoredProcedureSupport{};      // item 11, optional
    std::uint8_t M_uSLOBClientToServerSupport{};         // item 11, optional
    std::uint8_t M_uSLOBServerToClientSupport{};         // item 11, optional
    std::uint8_t M_uAmbrelCDCSupport{};                  // item 11, optional
    std::uint8_t M_uLoadIdentityColumnSupport{};         // item 12
    std::uint8_t M_uBulkDrainNoSpoolSupport{};           // item 12, optional
    std::uint8_t M_uCheckWorkloadSupport{};              // item 12, optional
    std::uint8_t M_uVfillXProtocolSupport{};             // item 12, optional
    std::uint8_t M_uMonitorPartitionAsyncAbort{};        // item 12, optional
    std::uint8_t M_uMultipleTransformSupport{};          // item 12, optional
    std::string M_sPDEVersion{};                         // item 13
    std::string M_sDatabaseVersion{};                    // item 13
    std::uint32_t M_uDatabaseVersionNumber{};            // item 13, derived
    std::uint8_t M_uExtendedObjectNamesOnDisk{};         // item 14
    std::uint8_t M_uExtendedObjectNamesInViews{};        // item 14
    std::uint8_t M_uExtendedObjectNameProcessing{};      // item 14
    std::uint8_t M_uExtendedObjectNamesInParcels{};      // item 14

    // "{M_uFirstSessionNumber:1 ...}": the record with its member names.
    std::string String() const;
};

// The gateway's configuration (PCLGTWCONFIG).
struct gtwConfig {
    std::uint8_t M_uSSOSupport{};                     // item 1
    std::array<std::uint8_t, 4> m_abyQNGSSVersion{};  // item 2
    std::string
        M_sQNGSSVersion{};  // item 2, the four bytes as two-digit decimal numbers joined by dots
    bool M_bUTF16Credentials{};                 // true when item 3 is present
    std::uint16_t M_uGatewayNodeId{};           // item 4
    bool M_bRecoverableProtocol{};              // true when item 5 is present
    bool M_bControlData{};                      // true when item 6 is present
    bool M_bRedrive{};                          // true when item 7 is present
    std::uint8_t M_uSecurityPolicy{};           // item 10
    std::uint8_t M_uNegoMech{};                 // item 12
    std::string M_sIdentityProviderClientID{};  // item 15, first text
    std::string M_sIdentityProviderURL{};       // item 15, second text
    bool M_bSupportsTLS{};                      // true when item 16 is present
    std::uint8_t M_byOffersLegacyPort{};        // item 16
    std::uint8_t M_byOffersHTTPSPort{};         // item 16
    std::string M_sOIDCScope{};                 // item 17

    // The database port is usable unless the gateway speaks TLS only.
    bool databasePortAvailable() const { return !M_bSupportsTLS || M_byOffersLegacyPort >= 1; }
    bool httpsPortAvailable() const { return M_byOffersHTTPSPort >= 1; }

    std::string String() const;
};

inline constexpr std::size_t kConfigMemberCount = 121;
inline constexpr std::size_t kGtwConfigMemberCount = 16;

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
