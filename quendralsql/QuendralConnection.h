// The session record: one database session over one socket.
//
// Every other part of the driver reaches the parameters, the database
// configuration, the socket, the session and request numbers, the error
// constructors and the per-session registries through it. The open sequence
// creates and fills it; the operations on an open session and its close live
// in their own files.
//
// A session is used by one thread at a time; only the deferred-LOB registry
// has a lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/Log.h"
#include "quendralsql/MessageBuffers.h"
#include "quendralsql/PendingReplies.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralRowsOutcome.h"

// The security shim's per-session logon state (C, opaque to the driver).
struct security_struct;

namespace platform {
class Connection;
}

namespace quendralsql {

struct config;
struct gtwConfig;
class bulkFillManager;
class bulkDrainManager;

// A bulk-load or bulk-export job, filed under its trimmed request text.
using bulkJob = std::variant<std::shared_ptr<bulkFillManager>, std::shared_ptr<bulkDrainManager>>;

// Sessions constructed in this process so far; the new value, in lower-case
// hexadecimal, is the connection id of the session being constructed.
extern std::atomic<std::uint64_t> g_uConnectionCount;

// A request sent ahead in send-only scope, whose answer a receive-only request reads and
// answers as the request would have: what its statements do to the transaction, a byte each
// (none when its text cannot be told in statements), whether it commits on its own (the
// session's automatic commit as it was when the request went out), the request number of
// each message whose answer it awaits, and that of its automatic commit when that went out
// right behind it (so that it commits the request's work alone, before any later request
// runs; the receive reads its answer after the request's).
// A batch also has its text (the key its error list goes under), the bounds of its segments
// (one request each: QuendralRowsExecute.h) and whether it runs in place of a try-mode bulk
// load; a single request has no bounds.
struct sentAheadRequest {
    std::optional<std::vector<StatementEffect>> optEffects;
    bool bCommitRequest = false;
    std::string sNativeSQL;
    std::vector<std::uint32_t> auBounds;
    std::vector<std::uint32_t> auRequests;
    bool bTryBulkFill = false;
    std::optional<std::uint32_t> optCommitAhead;

    bool isBatch() const { return !auBounds.empty(); }
};

class quendralConnection : public std::enable_shared_from_this<quendralConnection> {
public:
    // The start of the open sequence: a new id, the parameters, automatic commit
    // on, empty maps, every other member zero, false, empty or absent. The
    // open sequence then creates the empty configuration records.
    explicit quendralConnection(std::shared_ptr<ConParams> params);
    quendralConnection(const quendralConnection&) = delete;
    quendralConnection& operator=(const quendralConnection&) = delete;
    ~quendralConnection();

    // ---- the record --------------------------------------------------------------
    std::string m_sConnectionID;
    std::shared_ptr<ConParams> m_params;
    std::vector<std::uint32_t> m_auPorts;
    bool m_bAutoCommit = true;
    std::shared_ptr<config> m_config;
    std::shared_ptr<gtwConfig> m_gtwConfig;
    // Absent until the connect sets it and again after it is closed: an
    // absent socket is how every operation recognises a closed session.
    std::shared_ptr<platform::Connection> m_socket;
    std::string m_sCertStatus;
    std::string m_sConnectedHostName;
    bool m_bBrowserAuth = false;
    security_struct* m_pSecurity = nullptr;
    std::uint64_t m_uCryptoNonce = 0;
    std::uint32_t m_uSessionNumber = 0;
    std::uint16_t m_uHostID = 0;
    std::uint32_t m_uCurrentRequestNumber = 0;
    // Messages whose write to the session's socket began: a call that leaves
    // it unchanged sent the database nothing.
    std::uint64_t m_uMessagesWritten = 0;
    std::uint32_t m_uLogonSequenceNumber = 0;
    bool m_bLoggedOn = false;
    // While the open sequence runs under the logon's context: its interrupt errors tell that
    // the session was being opened.
    bool m_bInOpenSequence = false;
    // Whether the last reply read left a transaction standing.
    bool m_bInTransaction = false;
    // Whether a transaction stands after the last request sent ahead, as the texts of the
    // requests sent tell (their replies unread): what a request sent now runs in. Read only
    // while requests sent ahead wait for their replies (transactionAhead).
    bool m_bTransactionAhead = false;
    // The close of the session, begun on any thread (beginClose, QuendralConnectionOps.h):
    // ended when the close's deadline passes, so that a wait under way for the session on
    // another thread (the CANCEL of rows a cancel closes) ends by it too.
    const platform::ContextPtr m_ctxClosing = platform::Context::detached();
    // Reported by the RNP_ACTIVE and REDRIVE_ACTIVE escapes; nothing sets
    // them in this build, so both always read false.
    bool m_bRNPActive = false;
    bool m_bRedriveActive = false;
    std::mutex m_mutexDeferredLobs;
    std::int32_t m_nDeferredLobToken = 0;
    std::map<std::int32_t, std::vector<std::uint8_t>> m_mapDeferredLobs;
    std::int64_t m_nConnectAttempts = 0;
    std::int64_t m_nConnectFailures = 0;
    std::chrono::nanoseconds m_durConnectTime{0};
    std::chrono::nanoseconds m_durConnectTotalTime{0};
    std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
    std::map<std::string, bulkJob> m_mapRequestToManager;
    // In the order they were sent; one goes when its answers are read, or when none of
    // them is awaited any more.
    std::vector<sentAheadRequest> m_aSentAheadRequests;
    // What the session holds for its requests sent ahead (tests make it small).
    SentAheadBound m_sentAheadBound;
    // The bind description of a bulk-load session's rows (set by its job).
    std::vector<bindMetadata> m_bulkfillBindMetadata;
    std::int64_t m_nBulkFillCurrentRow = 0;
    std::int64_t m_nBulkDrainReqMsgLen = 0;
    std::uint8_t m_uSecurityRequired = 0;
    std::uint8_t m_uConfidentialityRequired = 0;
    std::uint32_t m_uSecurityLevel = 0;

    // ---- small operations -----------------------------------------------------

    // "<version> con=<address> sess=<session number>": how a session shows in
    // every TRACE line.
    std::string String() const;

    // True for tmode "ANSI", or "DEFAULT" when the database's default
    // transaction semantics are exactly "A". Needs the configuration record's
    // definition where it is called.
    template <class Cfg = config>
    bool isAnsiMode() const {
        const Cfg* pConfig = m_config.get();
        return isAnsiTransactionMode(
            m_params->M_sTMode, pConfig ? std::string_view(pConfig->M_sDefaultTransactionSemantics)
                                        : std::string_view());
    }
    static bool isAnsiTransactionMode(std::string_view sTMode,
                                      std::string_view sDefaultTransactionSemantics);
    // The command that rolls the session's transaction back in its mode.
    template <class Cfg = config>
    std::string_view rollbackCommand() const {
        return isAnsiMode<Cfg>() ? "ROLLBACK" : "ABORT";
    }

    std::uint64_t logMask() const { return m_params ? m_params->M_uLog : 0; }
    bool hasTraceLog() const { return quendralsql::hasTraceLog(logMask()); }
    bool hasDebugLog() const { return quendralsql::hasDebugLog(logMask()); }
    bool hasDumpLog() const { return quendralsql::hasDumpLog(logMask()); }
    bool hasTimingLog() const { return quendralsql::hasTimingLog(logMask()); }

    // The session number and logon mechanism the error heads name.
    ErrorOrigin errorOrigin() const;

    // ---- error constructors (texts in ErrorUtil.h) ----------------------------------

    template <class... A>
    Error makeDriverError(const MaybeError& cause, std::string_view sFormat,
                          const A&... args) const {
        TraceScope trace(logMask(), "makeDriverError");
        trace.enter("%v", this);
        Error err = quendralsql::makeDriverError(errorOrigin(), cause, sFormat, args...);
        QSQL_DEBUG(this, "makeDriverError: %v %v", this, err);
        return err;
    }

    template <class... A>
    Error makeDriverErrorCode(const MaybeError& cause, std::int64_t nCode, std::string_view sFormat,
                              const A&... args) const {
        TraceScope trace(logMask(), "makeDriverErrorCode");
        trace.enter("%v", this);
        Error err = quendralsql::makeDriverErrorCode(errorOrigin(), cause, nCode, sFormat, args...);
        QSQL_DEBUG(this, "makeDriverErrorCode: %v %v", this, err);
        return err;
    }

    // The statuses' texts come from the installed security shim, the minor one as the
    // session's mechanism reads it.
    Error makeSecurityError(std::string_view sFunctionName, std::uint32_t uMajor,
                            std::uint32_t uMinor, const MaybeError& cause = std::nullopt) const;
    Error formatDatabaseError(const MaybeError& cause, std::uint16_t uCode,
                              std::string_view sMessage) const;
    Error makeChainedDatabaseError(const MaybeError& cause,
                                   std::span<const std::uint8_t> parcel) const;
    Error makeDatabaseError(std::span<const std::uint8_t> parcel) const;
    std::string formatDatabaseWarning(std::uint16_t uCode, std::string_view sMessage) const;
    std::string formatDriverWarning(std::int64_t nCode, std::string_view sMessage) const;
    MaybeError makeInterruptError(const std::optional<std::string>& contextError,
                                  bool bAbortSent) const;
    MaybeError makeInterruptError(const std::optional<std::string>& contextError, bool bAbortSent,
                                  const MaybeError& cause) const;
    MaybeError chainErrors(const MaybeError& chain, const MaybeError& err) const;
    std::int64_t getErrorCode(const MaybeError& err) const;

    // The running program's path ("-" when unknown) and its last element.
    std::string getOSProgramName() const;
    std::string getOSProgramBaseName() const;

    // ---- the close's deadline (QuendralConnectionOps.cpp) ----
    // Guards the two below; taken by beginClose and closingDeadline only.
    mutable std::mutex m_mutexClosing;
    std::optional<std::chrono::steady_clock::time_point> m_optCloseDeadline;
    platform::ContextPtr m_ctxCloseTimer;

    // ---- wire protocol (NetworkIO) ----
    // Storage of replies read to their end, for the next replies.
    std::shared_ptr<MessageBufferPool> m_pMessageBuffers = std::make_shared<MessageBufferPool>();
};

}  // namespace quendralsql
