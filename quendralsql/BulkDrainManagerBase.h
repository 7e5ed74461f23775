// The bulk-export (BulkDrain) job: the result of one application SELECT read
// in blocks over sessions of the job's own. A control session (connect
// function 1) runs BEGIN BULKDRAIN, the SELECT and END BULKDRAIN; the data
// sessions (partition "export", connect function 2) fetch one block of the
// result per request. The control session's rows are handed to the
// application; their Next reads the rows out of the data sessions' blocks,
// in block order.
//
// The job is split over files by concern:
//
//   BulkDrainManagerBase          the record, construction and checks, the
//                                 driver's rows port
//   BulkDrainManagerBaseSessions  session count and parameters, connect,
//                                 begin, end and close
//   BulkDrainManagerBaseBlocks    block requests, their payload, receiving,
//                                 the reading order and the result sets
//   BulkDrainManagerCSV           the variant that writes CSV files
//
// Parallelism comes from the database, not from threads: a pass first sends
// a block request on every data session (send-only scope), then reads every
// answer (receive-only scope). After the start one pass stays in flight
// while blocks remain. The job holds at most one received block per data
// session, and drops a block once it has been read, so its memory grows with
// the number of sessions, not with the size of the result. What the two
// requests of a block have in common with the last block's (their
// translation, their rows, the description of the columns) is worked out
// once per data session (drainBlockRequests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_driver.h"
#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkJob.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsMetadata.h"

namespace quendralsql {

// ---- codes and texts ---------------------------------------------------------------------

inline constexpr std::int64_t kErrBulkDrainNotSelect = 532;
inline constexpr std::int64_t kErrBulkDrainColumnType = 533;
inline constexpr std::int64_t kWarnBulkDrainNotSelect = 534;
inline constexpr std::int64_t kWarnBulkDrainColumnType = 535;
inline constexpr std::int64_t kErrBulkDrainSameQuoteAndSeparator = 550;
// A data session in no-spool mode has no further block.
inline constexpr std::int64_t kDatabaseBulkDrainNoMoreBlocks = 9112;

inline constexpr std::uint16_t kActivitySelect = 1;
inline constexpr std::uint16_t kActivityBulkDrainNoSpool = 196;
// The block count of a no-spool statement, which has none beforehand.
inline constexpr std::uint64_t kBulkDrainNoSpoolBlockCount = 0x7FFFFFFFFFFFFFFEull;

inline constexpr std::string_view kMsgBulkDrainNotSelect =
    "Cannot BulkDrain because statement is not a SELECT";
inline constexpr std::string_view kMsgBulkDrainColumnType =
    "Cannot BulkDrain because a data type of %v (%v) in column %v of the selected table %v.%v is "
    "not supported";

// Whether a BulkDrain job exports columns of the cooked type.
bool isBulkDrainTypeSupported(std::uint16_t uCookedDataType);

// ---- what the job needs of the application request ------------------------------------

struct bulkDrainRequest {
    std::string sNativeSQL;
    bool bTryBulkDrain = false;  // try mode wins over require mode
    bool bIsGoverned = false;
    bool bFakeResultSets = false;
    std::uint32_t uSessions = 0;  // requested data sessions; 0: not given
    std::string sExportPathName;  // CSV export: the file of the first statement
    int nFileExporterType = 0;    // 1: CSV
    std::string sFieldSeparator;  // the request's own, empty when it set none
    std::string sFieldQuote;
    std::uint32_t uRequestTimeout = 0;  // seconds, the request's; 0: none
};

// One statement of the metadata-only run: its activity type and columns.
struct preparedStatement {
    std::uint16_t uActivityType = 0;
    ResultMetadata md;
};

// The job's row from a move of the driver's rows of a block: true when they
// reached a row; a failure keeps its text.
inline Result<bool> drainRowOf(const platform::sql::CursorResult& r) {
    if (!r)
        return fail(Error(r.error().text()));
    return *r == platform::sql::Cursor::Advanced;
}

// What the job reads and drives of a rows object: the control rows of the
// SELECT, or a data session's rows of one received block.
class drainRows {
public:
    virtual ~drainRows() = default;
    virtual std::uint16_t activityType() const = 0;
    virtual std::uint32_t statementNumber() const = 0;
    virtual std::uint64_t activityCount() const = 0;
    // The current result set's column metadata and names.
    virtual std::vector<columnMetadata> columns() const = 0;
    virtual std::vector<std::string> columnNames() const = 0;
    // The next row; false once the block (or result set) is read.
    virtual Result<bool> next(std::vector<platform::sql::Value>& dest) = 0;
    // The same with the row handed to the sink (by default as next's values).
    virtual Result<bool> nextInPlace(RowSink& sink);
    // Reads and drops the rest of the current result set.
    virtual Status consumeCurrentResultSet() = 0;
    // Moves to the next statement's result; false when there is none.
    virtual Result<bool> nextResultSet() = 0;
    // The control rows describe their columns with the statement's metadata.
    virtual void describe(const ResultMetadata& md) = 0;
    virtual Status close() = 0;
    // The driver's rows object behind it; null for a scripted one.
    virtual std::shared_ptr<QuendralRows> quendralRows() const { return nullptr; }
    // The same without a reference of the caller's own.
    virtual QuendralRows* driverRows() const { return nullptr; }
};

// The requests a bulk-export job makes on one data session for every block:
// the send-only block request (kBulkDrainSendOnlyPrefix and the block's
// payload), and the receive-only request that reads its answer with the
// statement's bind metadata. What is the same for every block may be worked
// out once for the session.
class drainBlockRequests {
public:
    virtual ~drainBlockRequests() = default;
    virtual Status send(const platform::ContextPtr& ctx, std::string_view sPayload) = 0;
    // sText: the receive-only request's text; bFixedText: it is the same for
    // every block of the job (the CSV variant's names the current statement's
    // writer).
    virtual Result<std::shared_ptr<drainRows>> receive(
        const platform::ContextPtr& ctx, const std::string& sText, bool bFixedText,
        const platform::sql::driver::NamedValues& aBindMetadata) = 0;
};

// What a bulk-export job asks of sessions beyond what a bulk load does: the
// metadata-only run of the SELECT and requests whose rows stay open.
class bulkDrainRowsPort {
public:
    virtual ~bulkDrainRowsPort() = default;
    // The statements of the request, run with request-processing option S
    // (metadata only) on the application session.
    virtual Result<std::vector<preparedStatement>> prepareSelect(quendralConnection& appCon,
                                                                 const platform::ContextPtr& ctx,
                                                                 const std::string& sNativeSQL) = 0;
    // Runs a request and hands back its open rows (none for a send-only
    // request, whose answer the following receive-only request reads).
    virtual Result<std::shared_ptr<drainRows>> openRows(
        quendralConnection& con, const platform::ContextPtr& ctx, const std::string& sSQL,
        const platform::sql::driver::NamedValues& aArgs) = 0;
    // The block requests of a data session (see drainBlockRequests); by
    // default each runs through openRows with its whole text.
    virtual std::unique_ptr<drainBlockRequests> blockRequests(quendralConnection& con);
};

std::shared_ptr<bulkDrainRowsPort> driverBulkDrainRowsPort();

// ---- the job ----------------------------------------------------------------------------

class bulkDrainManagerBase;

struct bulkDrainMade {
    std::shared_ptr<bulkDrainManager> job;       // the base job or its CSV variant
    std::shared_ptr<bulkDrainManagerBase> base;  // the base job's state
    MaybeError err;                              // a failed check in require mode, a failed run
};

// Makes the job for a SELECT and runs its checks; opens no session. In try
// mode a failed check leaves a warning in the job and no error. pAppRows is
// the application's rows object (null in tests); block activity counts are
// added to its activity count.
bulkDrainMade newBulkDrainManager(const bulkDrainRequest& request, quendralConnection& appCon,
                                  std::shared_ptr<QuendralRows> pAppRows,
                                  const platform::ContextPtr& ctx,
                                  std::shared_ptr<bulkSessionPort> port,
                                  std::shared_ptr<bulkDrainRowsPort> rowsPort);

bulkDrainRequest bulkDrainRequestOf(const QuendralRows& rows);
// The maker the request code calls (bulkDrainMakerService).
Result<std::shared_ptr<bulkDrainManager>> makeBulkDrainManager(QuendralRows& rows,
                                                               const platform::ContextPtr& ctx);

class bulkDrainManagerBase : public bulkDrainManager,
                             public std::enable_shared_from_this<bulkDrainManagerBase> {
public:
    bulkDrainManagerBase(const bulkDrainRequest& request, quendralConnection& appCon,
                         std::shared_ptr<QuendralRows> pAppRows, platform::ContextPtr ctx,
                         std::shared_ptr<bulkSessionPort> port,
                         std::shared_ptr<bulkDrainRowsPort> rowsPort);

    // ---- bulkManager / bulkDrainManager ----
    bool isConnected() const override { return m_bConnected; }
    const quendralConnection* getControlSession() const override { return m_controlSession.get(); }
    std::vector<std::string> getWarnings() const override { return m_asWarnings; }
    void setWarnings(std::vector<std::string> a) override { m_asWarnings = std::move(a); }
    bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
    void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
    void setRequestContext(platform::ContextPtr ctx) override { m_ctx = std::move(ctx); }
    const bulkDrainManager* Value() const override { return this; }
    std::shared_ptr<fileExporter> getFileExporter() const override { return m_fileExporter; }
    int getFileExporterType() const override { return m_nFileExporterType; }
    void setFileExportPath(const std::string& sPath) override { m_sExportPathName = sPath; }
    Status executeSelect(const platform::sql::driver::NamedValues& aBindValues) override;
    std::shared_ptr<QuendralRows> getControlRows() const override;
    std::shared_ptr<QuendralRows> getAppRows() const override { return m_appRows; }
    Status closeBulkDrain() override;
    Result<bool> nextRow(std::vector<platform::sql::Value>& dest) override;
    Result<bool> nextRowInPlace(RowSink& sink) override;
    QuendralRows* blockRows() override;
    void copyColMDToControlRows() override;
    Status nextExportResultSet() override;

    quendralConnection& getAppCon() const { return m_appCon; }
    // "bulkDrainManagerBase=<address> key=<request text>", for log lines.
    std::string String() const;

    // ---- checks ----
    // The column check of one statement: an error in require mode, a warning
    // (and no error) in try mode.
    Status isQuendralTypeSupported(const ResultMetadata& md);

    // ---- sessions ----
    Status connectBulkDrain();
    Result<std::uint32_t> getSessionsCount(std::uint32_t uRequested);
    Status beginBulkDrain(const platform::sql::driver::NamedValues& aBindValues);
    Status endBulkDrain();

    // ---- blocks ----
    void initStatementBlock();
    void initBindMetadata();
    Status requestResults();
    Status receiveResults();
    // The rows of the current data session (null when it holds none).
    drainRows* getBulkDrainRows() const;
    // The next data session's rows in round-robin order; null after a round
    // that found none.
    drainRows* getNextBulkDrainRows();
    // The column names of the current statement, as the metadata-only run
    // described them.
    std::vector<std::string> statementColumnNames() const;
    // The number of data sessions in use for the current statement.
    std::size_t sessionsInUse() const;
    // Whether a receive pass can still bring a block.
    bool blocksRemain() const;
    // The block requests of data session i.
    drainBlockRequests& blockRequestsOf(std::size_t i);

    // ---- the record ----
    platform::ContextPtr m_ctx;
    bulkDrainRequest m_request;
    quendralConnection& m_appCon;
    std::shared_ptr<QuendralRows> m_appRows;
    std::uint64_t m_uActivityCount = 0;  // rows received, also without application rows
    std::shared_ptr<bulkSessionPort> m_port;
    std::shared_ptr<bulkDrainRowsPort> m_rowsPort;
    std::vector<preparedStatement> m_aStatements;  // of the metadata-only run
    std::size_t m_nColumnMetadataIndex = 0;        // the current statement among them
    std::shared_ptr<quendralConnection> m_controlSession;
    std::shared_ptr<drainRows> m_controlRows;
    std::vector<std::shared_ptr<quendralConnection>> m_bulkdrainCon;
    // Per data session, its received block not yet read to its end.
    std::vector<std::shared_ptr<drainRows>> m_bulkdrainRows;
    // Per data session: it has no more blocks (no-spool mode).
    std::vector<bool> m_bulkdrainRowsSkip;
    // Per data session: a block request was sent and its answer not read.
    std::vector<bool> m_abInFlight;
    // Per data session: its block requests, made at its first block.
    std::vector<std::unique_ptr<drainBlockRequests>> m_aBlockRequests;
    platform::sql::driver::NamedValues m_aBindMetadata;
    std::size_t m_nBulkDrainRowsIndex = 0;
    std::vector<std::string> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::string m_sBeginBulkDrain;
    std::string m_sSelectStmt;
    bool m_bConnected = false;
    bool m_bBulkdraining = false;
    bool m_noSpoolEnabled = false;
    std::uint32_t m_uStmtNumber = 0;
    std::uint64_t m_uBlkNumberSend = 0;
    std::uint64_t m_uBlkNumberReceive = 0;
    std::uint64_t m_uBlkCount = 0;
    std::shared_ptr<fileExporter> m_fileExporter;
    std::string m_sExportPathName;
    int m_nFileExporterType = 0;

    // The receive-only request text; the CSV variant names its file writer.
    virtual std::string receiveRequestText() const;
    // Opens a data session; the CSV variant also files the job in it.
    virtual Result<std::shared_ptr<quendralConnection>> openDataSession(
        const platform::SecretMap& mapParams);
    // Before a data session is closed.
    virtual void forgetDataSession(quendralConnection&) {}
    // The rows of the current statement were all received: the variants
    // that write files do not read them here.
    virtual void acceptReceived(std::size_t i, std::shared_ptr<drainRows> pRows);

protected:
    // The failure, after the job was closed (its close failure chained).
    Status closeOnFailure(Status st);
    Result<std::uint64_t> exec(quendralConnection& con, const std::string& sSQL);
    // The running reader's current block: next rows or none.
    drainRows* currentBlock();

private:
    // nextRow's walk over the blocks; read(block) reads the block's next row.
    template <class Read>
    Result<bool> nextRowFromBlocks(Read&& read);
};

// The block request of a statement: the request-text prefix followed by the
// payload, 4 bytes (statement number) in no-spool mode, else 8 bytes
// (statement number * 2^32 + block number), big-endian.
inline constexpr std::string_view kBulkDrainSendOnlyPrefix =
    "{fn quendral_provide(request_scope_send_only)}{fn quendral_rpo(E)}";
inline constexpr std::string_view kBulkDrainReceiveOnlyRequest =
    "{fn quendral_provide(request_scope_receive_only)}{fn quendral_rpo(E)}";
std::string bulkDrainBlockPayload(bool bNoSpool, std::uint32_t uStmtNumber,
                                  std::uint64_t uBlkNumber);

}  // namespace quendralsql
