// One client connection, from the Config message to Logoff: the logon exchange, requests
// with their parcels, response splitting with Continue and Cancel, Abort of a running
// request, elicited uploads of client files and deferred LOBs (SessionElicit.cpp), and the
// misbehaviour rules.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testdb/Acceptor.h"
#include "testdb/BulkDrain.h"
#include "testdb/BulkLoad.h"
#include "testdb/Engine.h"
#include "testdb/Procedure.h"
#include "testdb/Response.h"
#include "testdb/SessionCommands.h"
#include "testdb/Settings.h"
#include "testdb/Transport.h"
#include "testdb/Types.h"

namespace testdb {

class Server;

// Error codes this server uses for what it refuses itself.
inline constexpr std::uint16_t kErrMalformed = 8019;   // malformed message or parcel
inline constexpr std::uint16_t kErrLogon = 8017;       // logon refused
inline constexpr std::uint16_t kErrState = 8018;       // message not allowed in this state
inline constexpr std::uint16_t kErrResponses = 8016;   // too many responses held open
inline constexpr std::uint16_t kErrTooLarge = 8015;    // request above MaxRequestSizeInBytes
inline constexpr std::uint16_t kErrLocator = 8014;     // unknown or released LOB locator
inline constexpr std::uint16_t kErrProtection = 8013;  // unprotected message the policy refuses
inline constexpr std::uint16_t kErrPartition = 8012;   // partition or logon sequence refused

// What a session reads ahead while it serves a request (for an Abort that may come): at most
// this many messages, or bytes of them, wait their turn.
inline constexpr std::size_t kMaxPendingMessages = 64;
inline constexpr std::size_t kMaxPendingBytes = std::size_t{16} << 20;

// A parsed Start request: everything the parcels say, checked for order and lengths.
struct StartRequest {
    Bytes m_abyOptions;
    std::string m_sText;
    std::vector<BindField> m_aFields;
    std::vector<std::vector<SqlValue>> m_aRows;
    struct Deferred {
        std::size_t m_uRow;
        std::size_t m_uField;
        std::int32_t m_nToken;
    };
    std::vector<Deferred> m_aDeferred;
    std::uint16_t m_uResponseFlavor = 0;
    std::uint32_t m_uResponseLimit = 0;
};

std::expected<StartRequest, std::string> parseStartRequest(const std::vector<Parcel>& aParcels);

// The names of the client files a request text reads: the quoted argument of every
// client_file('NAME') call ('' standing for a quote), each name once, in order.
std::vector<std::string> clientFileNames(const std::string& sText);

// The journal fields of a message's parcels: for a Start its options body (hex), bound-field
// descriptions, data parcel count and bytes and response parcel; for a Continue or an Abort
// the parcel it carried.
void addParcelDetails(std::uint8_t uKind, const std::vector<Parcel>& aParcels, nlohmann::json& j);

class Session {
public:
    Session(Server& server, int nConnection, Stream& stream, bool bWebSocket);
    ~Session();
    void run();

private:
    enum class State { Fresh, Configured, Assigned, LoggedOn };
    // A LOB value a locator of a held response stands for.
    struct LobValue {
        std::uint32_t m_uRequestNumber = 0;
        SqlValue m_value;
    };

    // returns false when the connection must close
    bool handle(Incoming& in);
    // The handler of the message's kind, once the message passed the common checks.
    bool dispatch(const Incoming& in, const std::vector<Parcel>& aParcels);
    bool handleConfig(const Incoming& in, const std::vector<Parcel>& aParcels);
    bool handleAssign(const Incoming& in, const std::vector<Parcel>& aParcels);
    bool handleSso(const Incoming& in, const std::vector<Parcel>& aParcels);
    bool handleConnect(const Incoming& in, const std::vector<Parcel>& aParcels);
    bool handleStart(const Incoming& in, const std::vector<Parcel>& aParcels);
    bool handleContinue(const Incoming& in, const std::vector<Parcel>& aParcels);
    // A Start message of a procedure text segment (MULTITSR first).
    bool handleProcedureSegment(const Incoming& in, const std::vector<Parcel>& aParcels);
    // Releases an earlier response of the request number and checks that another response
    // may be held; when not, refuses the request and returns the handler's result.
    std::optional<bool> refuseResponse(const Incoming& in);
    // Holds the response of the request's results and sends its first chunk.
    bool respond(const Incoming& in, const StartRequest& req, std::vector<StatementResult> aResults,
                 const std::vector<Engine::RowFailure>& aFailed);
    bool handleLogoff(const Incoming& in, const std::vector<Parcel>& aParcels);
    std::string connectParcelsProblem(const std::vector<Parcel>& aParcels) const;
    // Takes the partition, logon sequence number and connect function of the Connect
    // message's connect parcel; the refusal when the server does not serve them.
    std::optional<std::string> takePartition(ByteView connect);
    bool handleDataRequest(const Incoming& in, const std::vector<Parcel>& aParcels);
    // Bulk exports (SessionBulkDrain.cpp): BEGIN / END BULKDRAIN; whether a request of the
    // control session is its export SELECT, or why it is refused; the export SELECT's results
    // cut into blocks (their rows leave the reply); a block request of a data session.
    std::optional<StatementResult> drainStatement(const std::string& sStmt);
    std::expected<bool, DrainRefusal> isExportSelect(const StartRequest& req) const;
    void exportResults(std::vector<StatementResult>& aResults);
    bool handleBlockRequest(const Incoming& in, const std::vector<Parcel>& aParcels);
    // How the replies of the message being answered are cut, from its rules.
    ReplyShape replyShape() const;
    // Whether the response held for uRequest is of a request that settled its own transaction.
    bool settledResponse(std::uint32_t uRequest) const;
    // Asks for the request's client files and deferred LOB values and takes them; false when
    // the request was answered (refused) or the connection is to close.
    bool elicit(const Incoming& in, StartRequest& req);
    // The rows of a request of uRows rows that the FailRows rules of the message make fail;
    // advances the rules' row counts.
    Engine::ForcedFailures forcedRowFailures(std::size_t uRows);
    // What the statement rules of the request (error, warning_3514, and a success_warning or
    // statement_status whose warning is an error) make of its statements.
    Engine::StatementEnds statementEnds() const;
    enum class UploadEnd { Complete, Answered, Lost };
    struct UploadLimits {
        bool m_bLob = false;         // the first chunk begins with the 8-byte length field
        std::uint64_t m_uChunk = 0;  // largest chunk body (0: no limit)
        std::uint64_t m_uTotal = 0;  // largest value
        bool m_bNoAck = false;       // the first non-final chunk ends the request unacknowledged
        std::uint32_t m_uAckDelayMs = 0;  // each acknowledgement waits this long first
        std::string m_sLimitName;         // the limit's name in the refusal
    };
    struct Upload {
        Bytes m_abyData;
        std::uint64_t m_uChunks = 0;
    };
    UploadEnd elicitUpload(const Incoming& in, ByteView ask, const UploadLimits& limits,
                           const nlohmann::json& jWhat, Upload& up);
    // Takes the chunks of one upload; the journal entry (jWhat and the counts) is made before
    // the reply that ends the request, so a client that read the reply finds it.
    // The plain_reply rules of kind Elicit that match the upload chunk just read join the
    // request's rules: they answer the chunk (its acknowledgement, or the request's reply).
    void takeElicitRules();
    UploadEnd receiveUpload(const Incoming& in, const UploadLimits& limits,
                            const nlohmann::json& jWhat, Upload& up);
    void journalUpload(const Incoming& in, nlohmann::json j, const Upload& up, UploadEnd end);
    // How much slower the engine works for the message being answered (its slow rules).
    Engine::Slowdown slowdown() const;
    std::optional<std::vector<StatementResult>> runRequest(
        const Incoming& in, const StartRequest& req, std::vector<Engine::RowFailure>& aFailed);
    // Replies with the next chunk of the request's held response, and drops the response once
    // it has been sent completely unless it is kept.
    bool sendChunk(const Incoming& in, std::uint32_t uRequestNumber, std::uint32_t uLimit);
    void dropResponse(std::uint32_t uRequestNumber);
    ResponseOptions responseOptions(const StartRequest& req, std::uint32_t uRequestNumber);
    // A locator for a LOB value of the response to the request, and the value of a locator.
    Bytes makeLocator(std::uint32_t uRequestNumber, const SqlValue& value);
    std::expected<void, std::string> resolveLocators(StartRequest& req) const;

    bool reply(const Incoming& in, ByteView body);
    bool replyFailure(const Incoming& in, std::uint16_t uCode, const std::string& sMessage,
                      std::uint16_t uStatement = 1);
    // The request ends with 3110: an Abort ends the session's transaction, so that nothing
    // of the request, nor of the transaction it ran in, stays.
    bool replyAborted(const Incoming& in);
    // Rolls back the session's transaction after an Abort; a failure is logged.
    void endAbortedTransaction();
    bool send(const MessageHeader& request, ByteView body, bool bWrap);
    // Header fields of a reply in place of the usual ones (unset: the request's number, the
    // session's in-transaction flag).
    struct ReplyHeader {
        std::optional<std::uint32_t> m_optRequestNumber;
        std::optional<bool> m_optInTransaction;
    };
    // The reply message to the request: header and body, protected when bWrap asks for it and
    // the session can; none when it cannot be protected.
    std::optional<Bytes> replyMessage(const MessageHeader& request, ByteView body, bool bWrap,
                                      const ReplyHeader& fields);
    void journal(const Incoming& in, const std::vector<Parcel>* pParcels, const std::string& sText,
                 const std::string& sError);
    void log(const std::string& sLine);
    // Ends the logon sequence the session started, if any (at its Logoff or its end).
    void endStartedSequence();
    void pauseFor(std::uint32_t uMs);  // ends early when the server stops
    // Waits uMs before the reply to the request, reading what the client sends meanwhile; true
    // when an Abort naming the request came, which ends the wait (see readWhileServing).
    bool abortedWhilePausing(const MessageHeader& request, std::uint32_t uMs);
    // Reads what the client sends while request uServed is being served (delayed, run or
    // uploaded), for up to nTimeoutMs: an Abort is taken at once (takeAbort), any other message
    // waits its turn in m_aPending; once that holds kMaxPendingMessages messages (or
    // kMaxPendingBytes) nothing more is read until they are served.
    enum class Interjection { None, AbortOfServed, Lost };
    Interjection readWhileServing(std::uint32_t uServed, int nTimeoutMs);
    // An Abort read while a request is being served: unprotected and journaled; whether it
    // names the request being served (routeAbort).
    bool takeAbort(Incoming& abort, std::uint32_t uServed);
    // An Abort ends the request it names: true for the one being served (optServed), which the
    // caller ends. One naming a Start not served yet ends that one when it would start
    // (answerAbortedAhead); one naming a request that has ended, or was never sent, changes
    // nothing.
    bool routeAbort(std::uint32_t uNamed, std::optional<std::uint32_t> optServed);
    // A Start an Abort ended before it was served is answered with 3110 in its place; false
    // when the Start is to be served.
    std::optional<bool> answerAbortedAhead(const Incoming& in);
    // The abortable delays of a Start's reply, waited before its request runs (so that an
    // Abort during them finds nothing done, and one during the run finds no delay after it);
    // true when an Abort came, or the client went away.
    bool abortedBeforeRunning(const Incoming& in);
    // Journals what a rule did to a reply of uReplyBytes bytes: uSent of them went out (jMore:
    // further fields of the entry).
    void journalFault(const MessageHeader& request, const char* pszAction, std::size_t uReplyBytes,
                      std::size_t uSent, const nlohmann::json& jMore = nlohmann::json::object());
    bool unwrap(Incoming& in, std::string& sError);
    // Why the message must not be served unprotected; empty when it may be.
    std::string protectionProblem(const Incoming& in) const;
    // Why a Continue message (a CANCEL included) is refused before anything else is read of
    // it: no response is held for its request number. Empty for other messages.
    std::string heldResponseProblem(const Incoming& in) const;
    // Refuses a message that could not be unprotected: its request number is unreadable.
    bool refuseUnreadable(const Incoming& in, const std::string& sError);
    // An unreadable rule matched the message: refused the same way, unread.
    bool refuseAsUnreadable(const Incoming& in);
    // What the answer to a message that could not be unprotected names: no request; the
    // answer goes in the clear.
    Incoming unreadableAnswer(const Incoming& in);

    Server& m_server;
    int m_nConnection;
    int m_nMessages = 0;  // messages received on the connection
    MessageChannel m_channel;
    Settings m_settings;
    Engine m_engine;
    SessionCommands m_commands;
    BulkLoadSession m_bulk;
    std::string m_sPartition = "DBC/SQL";
    bool m_bDataSession = false;           // partition BULKFILL: requests carry only data parcels
    bool m_bExportSession = false;         // partition EXPORT: requests are block requests
    std::uint32_t m_uStartedSequence = 0;  // the logon sequence this session started
    State m_state = State::Fresh;
    bool m_bWebSocket;            // the gateway port: messages are never protected there
    std::uint8_t m_uSsoStep = 0;  // step number of the last SSO request of the logon
    std::uint32_t m_uSessionNumber = 0;
    std::unique_ptr<SecurityAcceptor> m_pAcceptor;
    bool m_bExchangeComplete = false;
    bool m_bReplyProtected = false;    // the message being answered came protected
    bool m_bReplyAborted = false;      // an Abort during a delay replaced the last reply with 3110
    bool m_bDelayedBeforeRun = false;  // the abortable delays of the message were waited
    bool m_bSendingLastChunk = false;  // the reply being sent is the last chunk of a response
    bool m_bUploading = false;         // the replies being sent belong to an elicited upload
    bool m_bClose = false;
    std::string m_sUser;
    std::vector<Rule> m_aCurrentRules;  // connection-level rules of the message being answered
    std::map<std::uint32_t, std::unique_ptr<Spool>> m_mapSpools;  // by request number
    std::map<std::uint32_t, LobValue> m_mapLobs;                  // by locator number
    std::map<std::size_t, std::uint64_t> m_mapRowsCounted;        // FailRows rule position -> rows
    std::uint32_t m_uNextLob = 1;
    std::deque<Incoming> m_aPending;   // messages read while a request was served, in order
    std::uint32_t m_uServedStart = 0;  // the highest request number of a Start being served
    // Starts an Abort ended before they were served, by request number (at most
    // kMaxPendingMessages)
    std::set<std::uint32_t> m_setAbortedAhead;
    ProcedureAssembly m_procedure;  // a procedure text whose segments are arriving
};

}  // namespace testdb
