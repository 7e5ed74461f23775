// One executed request and the cursor over its response.
//
// newQuendralRows builds the rows object of every execution: it translates
// the request text (the escape functions set the per-request options held in
// the NativeSQLFields part), registers the rows for the host interface when
// the text names a rows handle, hands bulk-load and bulk-export requests to
// their jobs, surrounds ordinary requests with the automatic transaction
// commands, sends the request (executeSQLRequest) and commits when asked:
//
//   rows handle      registered before anything is sent; stays registered
//                    until Close, also after a failure
//   no execute       nothing sent; one fake row holding the translated text
//   BT               commit off, not bypassed, not ANSI, not in a transaction
//   the request      one Start message (send-only / receive-only scopes)
//   COMMIT / ET      commit on, not bypassed, while the reply says the
//                    session is in a transaction; bounded, see kMaxAutoCommits
//
// Afterwards the generic SQL access layer reads it: Columns and the column
// types describe the current result set, Next decodes one row, the result
// sets follow one another through HasNextResultSet / NextResultSet, and Close
// tells the database to drop the response (one CANCEL) while it still holds it
// (SpoolState, QuendralRowsResponse.h).
//
// A rows object is used by one thread at a time, like its session. The
// session must outlive it; rows made through the layer keep their session
// alive themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_driver.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/Log.h"
#include "quendralsql/NativeSQL.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralRowsBatchSegments.h"
#include "quendralsql/QuendralRowsOutcome.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/QuendralRowsResponse.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

class quendralConnection;
class quendralStatement;
class bulkDrainManager;
class fileImporter;

// The automatic COMMIT / ET after a request is repeated while the database
// reports an open transaction, at most this many times; a database that never
// clears its flag gets an error instead of an endless loop.
inline constexpr int kMaxAutoCommits = 8;

// The cause with which the close of a rows handle interrupts a fetch of those rows.
inline constexpr const char* kCauseRowsClosed = "the rows are being closed";

// The close of rows whose request's later statements are unread reads the rest of the
// response for their outcome: at most this many bytes of further messages, and within the
// close's wait (tidyingWait). Past either bound the outcome is unknown (570).
inline constexpr std::uint64_t kCloseReadBound = std::uint64_t{16} << 20;

// The bounds of a close's read of the rest of the response (see kCloseReadBound).
struct CloseRead {
    std::uint64_t uBytesLeft = 0;
    std::chrono::steady_clock::time_point tDeadline;
    // A further message was needed once the bytes were spent: nothing more was sent.
    bool bBoundReached = false;
    // The read of a fetch after the request's Abort went out (readsOnAfterAbort): past the
    // bounds the outcome is unknown.
    bool bAfterAbort = false;
};

// Where QuendralRows::NextInPlace hands the row it moved to.
class RowSink {
public:
    // A record of a result set of typed values as it lies in *pStore, valid
    // only during the call. The sink cuts it with decoder.forEachField
    // (decoder.fill makes a column's typed value, sharing pStore); a failure
    // of the cut is the row's failure.
    virtual Status record(const RowDecoder& decoder, ByteView record,
                          const SharedBytes& pStore) = 0;
    // Any other row (the fake result set, exports, native values), as Next
    // delivers it.
    virtual void values(std::span<const platform::sql::Value> aRow) = 0;

protected:
    ~RowSink() = default;
};

class QuendralRows : public NativeSQLFields,
                     public platform::sql::driver::Rows,
                     public platform::sql::driver::RowsNextResultSet,
                     public platform::sql::driver::RowsColumnTypeScanType,
                     public platform::sql::driver::RowsColumnTypeDatabaseTypeName,
                     public platform::sql::driver::RowsColumnTypeLength,
                     public platform::sql::driver::RowsColumnTypeNullable,
                     public platform::sql::driver::RowsColumnTypePrecisionScale,
                     public platform::sql::driver::InterruptErrorMaker,
                     public std::enable_shared_from_this<QuendralRows> {
public:
    // Steps before the translation: the options from the parameters, the LOB
    // and statement-information modes and the message limits from the
    // parameters and the database's configuration.
    QuendralRows(std::shared_ptr<const quendralStatement> stmt, bool bResultSetExpected);
    ~QuendralRows() override;
    QuendralRows(const QuendralRows&) = delete;
    QuendralRows& operator=(const QuendralRows&) = delete;

    // ---- the generic layer's rows -------------------------------------------------------
    std::vector<std::string> Columns() override;
    platform::sql::Status Close() override;
    platform::sql::CursorResult Next(std::vector<platform::sql::Value>& dest) override;
    bool HasNextResultSet() override;
    platform::sql::CursorResult NextResultSet() override;
    platform::sql::ScanType ColumnTypeScanType(std::size_t i) override;
    std::string ColumnTypeDatabaseTypeName(std::size_t i) override;
    platform::sql::driver::ColumnLength ColumnTypeLength(std::size_t i) override;
    platform::sql::driver::ColumnNullable ColumnTypeNullable(std::size_t i) override;
    platform::sql::driver::ColumnPrecisionScale ColumnTypePrecisionScale(std::size_t i) override;

    // ---- what the driver and the host interface use ------------------------------------
    // Close with the driver's own error.
    Status closeRows();
    // The next row as typed values, before they are turned into the
    // caller's kind; false at the end of the result set.
    Result<bool> nextTypedRow(std::vector<QuendralValue>& dest);
    // Next without the values: the row goes to the sink in place, as its
    // record's fields when the result set holds typed values (nothing is
    // allocated or shared per row), else as Next's values. The caller holds
    // the session as for Next; the layer's rows close as after Next.
    // The control rows of a bulk export step the current block's rows
    // straight on, as those rows step their own records; only the block's
    // end (or failure) comes back to the job.
    platform::sql::CursorResult NextInPlace(RowSink& sink) {
        if (m_pDrainBlock) [[likely]]
            return nextDrainBlockRowInPlace(sink);
        return nextOwnRowInPlace(sink);
    }
    // Error 546 for the first column of the result set whose type a CSV
    // export cannot write, before any of its rows is read.
    Status checkExportColumns() const;
    // false: no further result set.
    Result<bool> nextResultSet();
    Status consumeCurrentResultSet();
    bool IsClosed() const {
        TraceScope trace(logMask(), "IsClosed");
        trace.enter("%v", this);
        return m_bClosed;
    }
    std::uint64_t ActivityCount() const;
    // Forgets the response read, as new rows of the request would have none
    // (rerunQuendralRows).
    void forgetResponse();
    void AvoidFreeingSpool();
    bool ResultPOSIXlt() const;
    // The close of the rows' handle begins (any thread): a later message of the request
    // that waits for the database (the Continue of a fetch) is interrupted as a cancel
    // interrupts it (the fetch ends with 530), so that the close does not wait for the
    // database's answer. The close's own CANCEL is not interrupted.
    void interruptForClose() const { m_ctxRowsClosing->cancelBecause(kCauseRowsClosed); }

    // "<statement> rows=<address> noex=... cols=<n>", how rows show in log lines.
    std::string String() const;

    quendralConnection& con() const;
    const quendralStatement& statement() const { return *m_stmt; }
    // The session's log levels (fixed when it was opened).
    std::uint64_t logMask() const { return m_uLogMask; }
    // The kind of the session (its partition), fixed when the rows are made.
    SessionKind sessionKind() const { return m_sessionKind; }

    // ---- the record (the request options are in NativeSQLFields) ------------------------
    std::shared_ptr<const quendralStatement> m_stmt;
    // Read by the host layer while a cancel's callback may close the rows on another thread.
    std::atomic<bool> m_bClosed{false};
    bool m_bWantBigRows = false;
    std::uint32_t m_uRequestLimit = 0;
    std::uint32_t m_uResponseLimit = 0;
    std::uint32_t m_uRequestNumber = 0;
    // A receive-only request: what the statements of the request sent ahead whose answer it
    // reads do to the transaction (none when the session kept nothing of them).
    std::optional<std::vector<StatementEffect>> m_optSentAheadEffects;
    // A receive-only request: the request number of the automatic commit that went out right
    // behind the request it reads, whose answer it reads next (or gives up).
    std::optional<std::uint32_t> m_optCommitAhead;
    // The call sent the BT that opens the transaction its request runs in.
    bool m_bBeganTransaction = false;
    // What the statements the response answers do to the transaction, in their order: those
    // of the request's own text, or for a receive those of the request sent ahead (none when
    // unknown).
    std::optional<std::vector<StatementEffect>> answeredEffects() const;
    // How many statements the response answers (none when unknown).
    std::optional<std::uint32_t> answeredStatementCount() const;
    std::shared_ptr<bulkDrainManager> m_bulkdrainManager;
    std::unique_ptr<fileImporter> m_fileImporter;
    bool m_bProcessingBatchRequest = false;
    std::uint32_t m_uBatchSegmentStartRow = 0;
    // The batch the request ran, as its answer was made, and the text its error list is
    // kept under: a transaction the driver rolls back after it changes that answer
    // (answerUncommitted in QuendralRowsExecute.h).
    std::optional<BatchOutcome> m_batchOutcome;
    std::string m_sBatchListKey;
    // An Abort went out while a reply of the request was awaited, whether it stopped the
    // request or found it finished; what that left of the response is m_response.spool().
    bool m_bAbortSent = false;
    // Why the first reply's wait sent it: the error of the context that ended (a cancel, the
    // request's time-out).
    std::optional<std::string> m_optAbortCause;
    // Why the Abort that went out while the first reply was awaited went out: the error of the
    // request's context, or of its time-out; none without such an Abort.
    std::optional<std::string> abortCause() const;
    // Such an Abort went out and statements after the current one are unread: what the Abort
    // did to them is in the rest of the response, which a fetch reads on for it within the
    // close's bounds.
    bool readsOnAfterAbort() const;
    // A failure read from the response, as the request's answer: the Abort's answer (3110)
    // ended the request and rolled its transaction back, so that the request answers as one
    // whose automatic commit did not run (uncommittedAnswer): what a commit of its own made
    // stand, or the interruption. Any other failure answers as it is.
    Error answerOfReadFailure(Error err) const;
    // The database had finished the request before its rows were read on: the automatic
    // commit after it was answered with success, or its reply left no transaction standing
    // (a request that is its own transaction, or that ended its transaction itself), so
    // that an Abort could stop nothing of it.
    bool m_bFinishedBefore = false;
    // A bulk job's session: the job tells from the table what an interrupted request of its
    // load did (its automatic commit answers with the wait's own error, a receive that
    // gives its reply up with the interruption).
    bool onBulkJobSession() const;
    // An Abort went out while a later reply of the request (a Continue's) was awaited.
    bool m_bReadAbortSent = false;
    // The call that runs the request runs: what it reads of the rows (an export to files)
    // is its own work, whose interruption answers as the call's.
    bool m_bRunningRequest = false;
    // A cancel while the rows are read stops the reading and nothing of the request: no
    // Abort went out for it (m_bAbortSent, m_bReadAbortSent), the database answered the
    // reading's Abort with the request's own reply, or it had finished the request
    // (m_bFinishedBefore). Such a cancel ends the rows with the cancellation itself (the
    // context's text), as one between two calls does, not with the interrupt error that says a
    // request was stopped; what the request did is as its answer said, and the close reads what is
    // left to tell.
    bool cancelStopsReadingAlone() const;
    // A failure of reading the rows as their owner is told it (see cancelStopsReadingAlone).
    Error readingFailure(Error err) const;
    // Why a call on the rows that a cancel reached fails (the layer asks).
    platform::sql::Error InterruptError(const std::string& sContextError) override;
    // What became of the last request the rows sent (its Start, or a later message of its
    // response): nothing sent until the next Start goes out (QuendralRowsOutcome.h). The
    // failure of a single request, the rows of a failed segment and what the database holds
    // of the response (SpoolState::Lost) follow from it.
    RequestFate requestFate() const { return m_response.fate(); }
    // The context the request was made under (the host's, before the request's own
    // time-out): a cancel of it interrupts the later messages of the request too (the
    // Continue requests of a fetch, the CANCEL of a close). None: no one can cancel them.
    platform::ContextPtr m_ctxRequest;
    // Ended by interruptForClose; joined into the waits of the request's later messages.
    const platform::ContextPtr m_ctxRowsClosing = platform::Context::detached();
    // The deferred LOBs this call registered; released on every way out of
    // the call (newQuendralRows), whatever became of them.
    std::vector<std::int32_t> m_anDeferredLobTokens;
    // The deferred LOBs the request in flight carries and has not uploaded:
    // the only values an ask of the database may take, each once. Released
    // with the request's reply.
    std::set<std::int32_t> m_setRequestLobTokens;

    // Set while the close reads the rest of the response: the Continue requests it sends
    // stay within its bounds, and neither the close of the rows' handle nor a cancel of the
    // request before the close interrupts them.
    std::optional<CloseRead> m_closeRead;

    // The database holds no response spool for the request (see SpoolState).
    bool freedSpool() const { return m_response.freedSpool(); }
    // The driver lets go of the response: nothing more is sent for it.
    void setFreedSpool() { m_response.noteEnd(SpoolState::Released); }

    // The response: statement outcome, metadata, cursor (see ResponseReader).
    ResponseReader m_response;

private:
    Result<bool> nextRowTyped(std::span<QuendralValue> dest);
    platform::sql::Value outbound(std::size_t iColumn) const;
    // Whether v is the typed value of column iColumn of the current block.
    bool pointsIntoRowBlock(const platform::sql::Value& v, std::size_t iColumn) const;
    // The block the next row is decoded into (at least uColumns values): the
    // previous one when nobody but dest (the caller's previous row) holds its
    // values any more, else a new one, so values handed out never change.
    // Values of dest that do not point into the block are let go first.
    std::vector<QuendralValue>& rowBlock(std::size_t uColumns,
                                         std::vector<platform::sql::Value>& dest);
    Status checkExportColumn(const QuendralValue& v, std::size_t iColumn) const;
    Error exportTypeError(std::size_t iColumn, std::uint16_t uType) const;
    void fillFakeRow(std::vector<platform::sql::Value>& dest) const;
    // Whether the response may still hold the outcome of statements of the request after
    // the current one, which a close reads (readLaterOutcome).
    bool laterOutcomeUnread() const;
    // Reads the rest of the response (within uBytes of further messages and the close's
    // wait) for the outcome of the later statements: their failure, a warning that is an
    // error, a rollback that ended the request; when a bound was reached first, 570 if
    // bBoundIsUnknown (else none); 570 when the read broke off unanswered. The first result's
    // count, type and statement number stay as they were when nothing failed; a failure leaves no
    // count.
    MaybeError readLaterOutcome(std::uint64_t uBytes, bool bBoundIsUnknown);
    // The CANCEL of a held response; bOnlyPerhapsHeld: a refusal answers it too (see
    // SpoolState::MaybeHeld).
    Status sendCancel(bool bOnlyPerhapsHeld);
    // The rows of a bulk export's control session (connect function 1).
    bool exportSessionControl() const { return m_bulkdrainManager && m_bControlSession; }

    // Whether the records of a result set (not the fake one, not a bulk
    // export's control rows) go out as their typed values, untouched (no
    // export or conversion to native values).
    bool valuesAsTheyAre() const {
        return m_bQuendralValues && m_sExportPathName.empty() && m_nFileExporterType != 1 &&
               !m_fileExporter;
    }
    // A row of the control rows of a bulk export, as the job read it.
    platform::sql::CursorResult exportedRow(TraceScope& trace, const Result<bool>& r) {
        if (!r) [[unlikely]]
            return exportFailure(trace, r.error());
        return *r ? platform::sql::Cursor::Advanced : platform::sql::Cursor::EndOfRows;
    }
    platform::sql::CursorResult exportFailure(TraceScope& trace, const Error& err);
    // NextInPlace of rows that read no block of a bulk export themselves.
    platform::sql::CursorResult nextOwnRowInPlace(RowSink& sink);
    // Whether nextOwnRowInPlace goes straight to nextRecordInPlace without
    // log lines (fixed for the rows of a block while the block is read).
    bool stepsRecordsQuietly() const;
    // NextInPlace of the control rows of a bulk export while they read a
    // block: the block's next row, else what nextDrainRowInPlace gives.
    platform::sql::CursorResult nextDrainBlockRowInPlace(RowSink& sink);
    // NextInPlace of the control rows of a bulk export once the block they
    // read (if any) gave rBlock, its end or its failure: the job's next row,
    // from its next block, or the block's failure.
    [[gnu::noinline]] platform::sql::CursorResult nextDrainRowInPlace(
        const platform::sql::CursorResult& rBlock, RowSink& sink);
    // NextInPlace's step over one record of the result set. The same work with
    // its log lines (bLogged: TRACE or DEBUG on) and without them.
    // Inlined into each caller: the per-row path of a plain SELECT and of a
    // bulk export's block.
    template <bool bLogged>
    [[gnu::always_inline]] platform::sql::CursorResult nextRecordInPlace(RowSink& sink,
                                                                         std::uint64_t uLogMask);
    [[gnu::noinline, gnu::cold]] platform::sql::CursorResult nextRecordInPlaceLogged(
        RowSink& sink, std::uint64_t uLogMask);
    // How many values Columns names, without building the names.
    std::size_t valueColumnCount();

    std::shared_ptr<std::vector<QuendralValue>> m_pRowBlock;
    std::vector<platform::sql::Value> m_aValueRow;  // NextInPlace's other rows
    // The control rows of a bulk export: the data session's rows that the
    // last row came from, held by the job until the job reads on (only
    // NextInPlace's rows read it; every other call to the job lets it go).
    // Set only on such rows, and only to rows that have none themselves.
    QuendralRows* m_pDrainBlock = nullptr;
    bool m_bDrainBlockQuiet = false;  // m_pDrainBlock->stepsRecordsQuietly()
    const std::uint64_t m_uLogMask;
    const bool m_bControlSession;  // the session's connect function is 1
    const SessionKind m_sessionKind;
};

// Runs one execution of the statement (see the top of this file). The rows
// object comes back in every case, with the error when there is one.
struct RowsOutcome {
    std::shared_ptr<QuendralRows> rows;
    MaybeError err;
};
RowsOutcome newQuendralRows(std::shared_ptr<const quendralStatement> stmt,
                            const platform::ContextPtr& ctx,
                            const platform::sql::driver::NamedValues& aBindValues,
                            bool bResultSetExpected);
// A text that the caller sends again and again on the session (a bulk
// export's block requests): the length of its fixed head, and where the
// caller keeps its translation (toNativeSQLKept, NativeSQL.h).
struct KeptText {
    std::size_t uHead = 0;
    keptTranslation& kept;
};
// newQuendralRows for such a text.
RowsOutcome newQuendralRows(std::shared_ptr<const quendralStatement> stmt,
                            const platform::ContextPtr& ctx,
                            const platform::sql::driver::NamedValues& aBindValues,
                            bool bResultSetExpected, const KeptText& kept);
// Runs the request of rows that newQuendralRows made once more, as
// connectionQueryContext ran it, on the same rows and with the fields they
// hold (the caller may put the next text of its kind in m_sNativeSQL): the
// rows forget the response they read first. For a request a session makes
// again and again (a bulk export's block requests), on rows nobody else
// holds. Only the lines of running the request are written, none of making
// or translating the rows.
RowsOutcome rerunQuendralRows(const std::shared_ptr<QuendralRows>& pRows,
                              const platform::ContextPtr& ctx,
                              const platform::sql::driver::NamedValues& aBindValues);

// The answer of a request whose automatic commit did not run (why), the transaction rolled
// back: the interruption (530 / 531) when nothing of the request took effect, else 579 saying
// what a commit of the request's own made stand.
Error uncommittedAnswer(const QuendralRows& rows, Error why);

// The rows of an outcome, or its error once the rows that came with the
// error are closed (the caller has nothing left to close).
Result<std::shared_ptr<QuendralRows>> rowsOrClosedError(RowsOutcome outcome);

// Sends one request of the rows object as a Start message and processes the
// reply up to the first statement's result. aRows: the bound rows as typed
// values (one row, or the rows of a batch; empty without bind values).
Status executeSQLRequest(QuendralRows& rows, const platform::ContextPtr& ctx,
                         std::span<const std::vector<QuendralValue>> aRows, bool bBatch,
                         std::span<const bindMetadata> aMetadata);
// The same with rows that write their own data parcels.
Status executeSQLRequest(QuendralRows& rows, const platform::ContextPtr& ctx,
                         const DataParcelSource& source, bool bBatch,
                         std::span<const bindMetadata> aMetadata);

// What an exchange of the request's messages says of its response (see SpoolState) and of
// the request (requestFate, fateOfExchange): an Abort that stopped the request ended it;
// an exchange that failed after an Abort, or that left the session without its socket, lost
// it. A reply, also the request's own reply that an Abort brought when it found the request
// finished, is noted where it is read.
void noteExchangeEnd(QuendralRows& rows, const ExchangeResult& r);
// A message of the call's own request sent and its reply awaited under the call's context,
// as a Start is (abortable on an open session); what became of it is noted on the rows
// (m_bAbortSent, requestFate, the response's end).
ExchangeResult exchangeCallMessage(QuendralRows& rows, const platform::ContextPtr& ctx,
                                   ByteView message);

// Sends a Continue request of the rows' request made of the given parcels
// (bounded by the request's time-out, abortable) and returns its checked reply.
Result<SharedBytes> sendContinue(QuendralRows& rows, std::span<const Bytes> aParcels);
// One exchange of a later message of the request (a Continue, a CANCEL) under the context
// the request was made under: a cancel of it interrupts the wait, and the request's
// time-out, when it has one, bounds the wait for the reply as it bounded the first one.
// Without a time-out, optFallbackWait (when given) bounds it. A context already cancelled
// interrupts nothing when bEvenAfterCancel: the message goes out all the same (a close
// must free the database's spool). bAbortable as for socketSendAndReceiveContext.
struct LaterExchange {
    bool bAbortable = false;
    std::optional<std::chrono::seconds> optFallbackWait;
    bool bEvenAfterCancel = false;
    // A deadline of its own (a close's read of the rest of the response), besides the rest.
    std::optional<std::chrono::steady_clock::time_point> optDeadline;
};
ExchangeResult exchangeUnderRequestTimeout(QuendralRows& rows, ByteView message,
                                           const LaterExchange& how);

// The options of the rows object as the options body sees them.
RequestOptions requestOptionsOf(const QuendralRows& rows);
// The reader's options from the rows object and its session.
ResponseOptions responseOptionsOf(const QuendralRows& rows);
// The same written over opt, every field of it (a request run again keeps the
// storage of their texts).
void setResponseOptions(ResponseOptions& opt, const QuendralRows& rows);

// JSON text of a value; an encoding failure gives the empty text.
std::string safeMarshal(const quendralConnection& con, const std::vector<columnMetadata>& a);

}  // namespace quendralsql
