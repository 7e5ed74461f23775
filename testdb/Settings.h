// Settable behaviour of the test database: what its configuration reply says, which logon
// mechanisms it offers, the HELP SESSION row, and the misbehaviour rules a test asks for.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testdb/Wire.h"

namespace testdb {

// A misbehaviour, applied to the reply of a matching message.
struct Rule {
    enum class Action {
        Delay,             // wait m_uDelayMs before replying
        CloseAfterBytes,   // send the first m_uBytes of the reply, then close the connection
        PauseAfterBytes,   // send the first m_uBytes of the reply, wait m_uHoldMs, send the rest
        Garbage,           // send m_uBytes of garbage instead of the reply (connection stays)
        Close,             // close the connection without a reply
        Error,             // the chosen statement fails with m_uCode / m_sMessage
        Warning3514,       // the chosen statement is answered with the 3514 failure parcel
        StatementStatus,   // the statement's status comes as a statement-status parcel
        SuccessWarning,    // the statement's success parcel carries m_uCode / m_sMessage
        CutReply,          // reply messages end after every m_uParcels parcels / at m_aCutAfter
        MultipartRows,     // records with a body above m_uBytes go as MULTIPARTRECORD parcels
        LongParcels,       // every parcel of the reply in the long (0x8000) form
        ColumnType,        // the metadata gives column m_nColumn (0 = every one) type m_uType
        Messages,          // the statement returns m_aLines as a messages result set
        Metadata,          // the result metadata as m_sMetadata, RESULTSET parcel first when set
        FailRows,          // the batch rows m_aRows fail with m_uCode / m_sMessage
        ActivityCount,     // the statement reports m_uCount as its activity count
        ElicitFile,        // the request is answered by asking for client file m_sFile
        ElicitData,        // deferred LOB uploads: checked against m_uBytes, m_bNoAck, ...
        BlockRows,         // the export SELECT cuts its rows into blocks of m_uCount rows
        BlockError,        // the block requests numbered m_aRequests fail with m_uCode
        PlainReply,        // the reply goes out unprotected (see m_bFailure, m_sReplace, m_bLast)
        Unreadable,        // the message is answered as one that could not be unprotected
        ParcelFlavor,      // record parcel m_uRecord of the response goes with flavor m_uFlavor
        ClearProtection,   // a protected reply goes out with its protection bit cleared
        CorruptProtected,  // a protected reply goes out with its token's last byte changed
        Slow,              // the request's commits (or statements) wait m_uDelayMs, abortably
        Refuse,            // the request fails with m_uCode / m_sMessage before any of it runs
    };
    // matching: 0 / empty means any
    int m_nConnection = 0;        // 1-based number of the accepted connection
    std::string m_sKind;          // message kind name ("Start", "Config", ...)
    std::string m_sTextContains;  // substring of the request text
    int m_nStatement = 0;         // statement (1-based) the statement actions apply to; 0 = all
    int m_nTimes = -1;            // how many times the rule fires; -1 = always
    int m_nMessageNumber = 0;     // 1-based number of the received message on its connection
    int m_nSkip = 0;              // the first messages it matches that it lets pass

    Action m_action = Action::Delay;
    std::uint32_t m_uDelayMs = 0;
    // Delay: an Abort naming the delayed request ends the wait, and the request is answered
    // with 3110 in place of the reply (its held response released). A Start that runs
    // something waits before it runs.
    bool m_bAbortable = false;
    // Slow: what waits m_uDelayMs, an Abort during the wait stopping it: each commit, or each
    // execution of a statement (each row of a batch runs it once).
    enum class SlowAt { Commit, Statement };
    SlowAt m_slowAt = SlowAt::Commit;
    // Delay: the replies sent during the request's uploads (asks, acknowledgements) go out at
    // once; only the replies after them wait.
    bool m_bSkipUploads = false;
    // CloseAfterBytes: the connection stays open this long first; PauseAfterBytes: the wait
    // between the reply's first bytes and the rest.
    std::uint32_t m_uHoldMs = 0;
    bool m_bKeepHeader = false;  // Garbage: the reply's header stays, its body is garbage
    std::optional<std::uint64_t> m_optSeed;  // Garbage: the same bytes for the same seed
    std::uint64_t m_uBytes = 0;
    std::uint16_t m_uCode = 0;
    std::string m_sMessage;
    bool m_bErrorParcel = false;   // Error action: ERROR (49) parcel instead of FAILURE (9)
    std::uint8_t m_uStatus = 0;    // StatementStatus action: status byte (0 = success)
    std::uint64_t m_uParcels = 0;  // CutReply: parcels per message (0: no limit)
    std::vector<std::uint64_t> m_aCutAfter;  // CutReply: 1-based parcel positions in the reply
    int m_nColumn = 0;                       // ColumnType: 1-based column, 0 = every column
    std::uint16_t m_uType = 464;             // ColumnType: raw type code the metadata gives
    std::vector<std::string> m_aLines;       // Messages: the rows
    std::string m_sTitle = "Messages";       // Messages: the column title
    std::string m_sMetadata;                 // Metadata: as the "metadata" setting
    bool m_bResultSetParcel = false;         // Metadata: RESULTSET before the metadata
    // FailRows: 1-based numbers of the rows that fail, counted over the rows of every Start
    // request the rule matched on the connection, so that a batch sent in several requests
    // is numbered as a whole.
    std::vector<std::uint64_t> m_aRows;
    std::uint64_t m_uCount = 0;  // ActivityCount: the count reported; BlockRows: rows a block
    // BlockError: 1-based ordinals of the block requests of an export that fail
    std::vector<std::uint64_t> m_aRequests;
    // ParcelFlavor: the 1-based number of a record parcel (RECORD or MULTIPARTRECORD) of the
    // response, counted over the whole response, and the flavor it is sent with.
    std::uint64_t m_uRecord = 0;
    std::uint16_t m_uFlavor = 0;

    // Set by the server when it matches the rule: the rule's place in its list, which keys
    // the rows a FailRows rule has counted on a connection.
    std::size_t m_uPosition = 0;
    std::string m_sFile;  // ElicitFile: the name asked for (empty: the text's)
    // ElicitData: a token asked for before the request's own, each token asked for twice, the
    // first non-final chunk answered without ELICITDATARECEIVED; ElicitFile and ElicitData:
    // m_uBytes (when not 0) is the chunk limit in place of the configuration's.
    std::optional<std::int32_t> m_optToken;
    bool m_bRepeat = false;
    bool m_bNoAck = false;
    // ElicitFile: the files are asked for after the deferred LOB values, not before them.
    bool m_bAfterData = false;
    // ElicitFile and ElicitData: every ELICITDATARECEIVED of the upload waits this long first.
    std::uint32_t m_uAckDelayMs = 0;
    // PlainReply: only a FAILURE parcel (m_uCode, m_sMessage) and ENDREQUEST go out in place of
    // the reply; the first occurrence of the bytes m_sReplace in the reply becomes m_sWith (of
    // the same length); m_bLast: only the reply with the last chunk of a response is sent plain.
    bool m_bFailure = false;
    std::string m_sReplace;
    std::string m_sWith;
    bool m_bLast = false;
    // PlainReply: the in-transaction flag of the plain reply's header (unset: the session's).
    std::optional<bool> m_optInTransaction;
    // PlainReply: the request number of the plain reply's header (unset: the request's).
    std::optional<std::uint32_t> m_optRequestNumber;
    // PlainReply with m_bFailure: the real reply also goes out, this long after the plain
    // failure that took its place (as when someone on the path answers first).
    std::optional<std::uint32_t> m_optRealReplyAfterMs;
};

// Names the "metadata" setting and the metadata rule accept.
bool isMetadataMode(const std::string& s);

std::expected<Rule, std::string> ruleFromJson(const nlohmann::json& j);
// The first refuse rule of the rules that match a request; none when no such rule matches.
const Rule* refusingRule(const std::vector<Rule>& aRules);

struct AuthMechOffer {
    std::string m_sOid;  // dotted form
    bool m_bDefault = false;
    bool m_bNegoDefault = false;
};

// Per user, the logon mechanisms (by configured name) the server lets that user negotiate; a
// user not listed may use any.
using MechPolicy = std::map<std::string, std::set<std::string>>;

struct Settings {
    // Configuration-reply fields by their JSON names (e.g. "MaxRequestSizeInBytes",
    // "DefaultTransactionSemantics", "DatabaseVersion", "AMPCount"); unset ones keep defaults.
    nlohmann::json m_jConfig = nlohmann::json::object();
    // Gateway configuration by JSON name; sent when m_bGateway.
    bool m_bGateway = true;
    nlohmann::json m_jGateway = nlohmann::json::object();
    std::vector<AuthMechOffer> m_aAuthMechs = {
        {"1.3.6.1.4.1.191.1.1012.1.1.9", true, false},  // QN2
        {"1.3.6.1.4.1.191.1.1012.1.20", false, false},  // LDAP
        {"1.3.6.1.4.1.28698.4.302.1.4", false, false},  // JWT
        {"1.3.6.1.4.1.28698.4.302.1.3", false, false},  // QNNEGO
        {"1.2.840.113554.1.2.2", false, false},         // KRB5
    };
    // HELP SESSION row: 0-based column -> value; the row has m_uHelpSessionColumns columns.
    std::map<int, std::string> m_mapHelpSession;
    std::uint32_t m_uHelpSessionColumns = 130;
    // Databases that DATABASE accepts; empty accepts any name.
    std::set<std::string> m_setDatabases;
    // Security policy sent in the Connect reply when a security acceptor is in use.
    std::uint8_t m_uSecurityRequired = 0;
    std::uint8_t m_uConfidentialityRequired = 0;
    std::uint32_t m_uSecurityLevel = 0;
    std::uint16_t m_uHostId = 1;
    // Logon sequence number sent in an LSN parcel of the Connect reply; 0 sends none.
    std::uint32_t m_uLogonSequenceNumber = 0;
    // Largest message body accepted, checked before a buffer is allocated.
    std::uint32_t m_uMaxMessageBody = 64u << 20;
    // Result metadata: "auto" (statement information when the request asks for it),
    // "statementinfo", "datainfo", "prepinfo" or "prepinfo_datainfo".
    std::string m_sMetadata = "auto";
    // RESULTSET parcel in front of each result's metadata.
    bool m_bResultSetParcel = false;
    // A result of more rows than this is read from the database while it is sent.
    std::uint64_t m_uStreamAfterRows = 1000;
    // Responses a session holds open at once; a Start beyond them is refused.
    std::uint32_t m_uMaxOpenResponses = 16;
    // How long a request waits for the write lock that another session's transaction holds
    // (SQLite has one writer) before it fails with 2631; the client's Abort ends it sooner.
    // A configuration file sets at most an hour.
    std::uint32_t m_uLockWaitMs = 60000;
    // Refuse what a database refuses of a client: a malformed client configuration, SSO
    // steps out of order, Connect parcels that do not follow ClientAttributesParcelSupport,
    // and unprotected messages the security policy wants protected.
    bool m_bStrict = true;
    // Values are stored as the stored-value rules decide them (StoredValue.h). Off, they go
    // into SQLite as they come, unchecked and not rounded, and tables get no checks: what
    // the rules cost is measured against that (bench/bench_stored_values.cpp).
    bool m_bValueChecks = true;
    // The Connect reply goes out in the clear even when the Connect message came protected,
    // as a database may answer it; every other reply is protected as usual.
    bool m_bPlainConnectReply = false;
    std::vector<Rule> m_aRules;
    MechPolicy m_mapMechPolicy;
    // The answer of CHECK WORKLOAD END: "Y" with a session count, or "N".
    std::string m_sCheckWorkloadAnswer = "N";
    std::uint32_t m_uCheckWorkloadSessions = 0;
    // Bulk exports: rows per block of an export SELECT, and how a no-spool export deals its
    // blocks ("arrival": to the first request that comes; "sessions": a fixed share per data
    // session).
    std::uint64_t m_uDrainBlockRows = 1000;
    std::string m_sDrainDealing = "arrival";

    // The value of a configuration field: the override or the default.
    nlohmann::json configValue(const std::string& sName) const;
};

// Reads a configuration file's JSON object into the settings: unknown keys are refused, and so
// is a value of another type than its setting's or outside its range, with a text naming the
// setting.
std::expected<void, std::string> applySettingsJson(Settings& s, const nlohmann::json& j);

// The Config reply body: PCLCONFIGRESP, the gateway parcel when enabled, one PCLAUTHMECH
// per offered mechanism.
Bytes buildConfigReplyBody(const Settings& s);

// The configuration response body alone and the DER content octets of a dotted OID.
Bytes buildConfigResponseBody(const Settings& s);
Bytes buildGatewayConfigParcel(const Settings& s);
std::expected<Bytes, std::string> oidContent(const std::string& sDotted);

}  // namespace testdb
