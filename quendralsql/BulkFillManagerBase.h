// The bulk-load (BulkFill) job: the rows of one application INSERT loaded
// into an empty table over sessions of the job's own (a control session, a
// second session in QUEN mode and several data sessions), with two error
// tables for the rows the database rejects.
//
// The job is split over files by concern; each concern's texts and rules are
// pure functions over values, so that they can be tested without a socket:
//
//   BulkFillManagerBase          the warning texts of the bulk jobs
//   BulkFillManagerBaseCasts     USING field casts, row size, USING text
//   BulkFillManagerBaseChecks    eligibility checks, table names, BEGIN LOADING
//   BulkFillManagerBaseSessions  session count, session parameters, CHECK WORKLOAD
//   BulkFillManagerBaseRows      row numbers and the round-robin dealing order
//   BulkFillManagerBaseLoading   the statements of begin, end and abort
//   BulkFillManagerBaseErrorTables  error-table queries and row-error texts
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/SecretText.h"
#include "platform/sql_driver.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/BulkJob.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralRowsMetadata.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

// A warning is a text, not an error value: the head, the call-stack lines of
// the caller ("\n at <function> <module>:0x<offset>", innermost first) and, when
// the cause is not empty, "\nCaused by " and the cause.
std::string formatWarning(std::string_view sWarningCause, std::string_view sText);

// "[Version %v] [Session %v] [Quendral SQL Driver] [Warning %v] %v" of the
// session that reports it, then the stack and the cause as formatWarning.
template <class... A>
std::string makeDriverWarningCode(const ErrorOrigin& origin, std::string_view sWarningCause,
                                  std::int64_t nWarningCode, std::string_view sFormat,
                                  const A&... args) {
    return formatWarning(sWarningCause,
                         formatDriverWarning(origin, nWarningCode, formatText(sFormat, args...)));
}

// ---- what the job needs of the application request ------------------------------------

// The options of the application request that the job reads (taken from its
// rows object when the job is made).
struct bulkFillRequest {
    std::string sNativeSQL;
    bool bTryBulkFill = false;  // try mode; require mode otherwise
    bool bWantSIP = false;
    bool bSendSIP = false;
    bool bIsGoverned = false;
    std::uint32_t uSessions = 0;  // requested data sessions; 0: not given
    std::string sErrorTableDatabase;
    std::string sErrorTable1Suffix = "_ERR_1";
    std::string sErrorTable2Suffix = "_ERR_2";
    bool bManageErrorTables = true;
    std::uint32_t uErrorQueryCount = 21;
    std::uint32_t uErrorQueryInterval = 500;  // milliseconds
    bool bReadsCSV = false;                   // the rows come from a CSV file (QUENDRAL_READ_CSV)
    std::uint32_t uRequestTimeout = 0;        // seconds, the request's; 0: none
    // The types the executing request declared for its parameters (quendral_parameter): the
    // bound values are converted to them as the request's own batch converts them.
    std::map<int, escParamDataTypeMetadata> mapParameterDataTypes;
};

// What the prepare of the INSERT tells: its activity type, whether the
// request holds a further statement, and the parameters' metadata.
struct preparedInsert {
    std::uint16_t uActivityType = 0;
    bool bMoreStatements = false;
    std::vector<columnMetadata> aParameters;
};

// A query's whole answer, read with native values.
struct bulkQueryResult {
    std::vector<std::string> asColumns;
    std::vector<std::vector<platform::sql::Value>> aaRows;
};

// What a job does with database sessions. The driver's port opens real
// sessions and runs requests through the request code; tests put a
// scripted database in its place.
class bulkSessionPort {
public:
    virtual ~bulkSessionPort() = default;
    // Opens and logs on a session with the parameters (key -> text), under the
    // context (see newQuendralConnection).
    virtual Result<std::shared_ptr<quendralConnection>> open(const platform::SecretMap& mapParams,
                                                             const platform::ContextPtr& ctx) = 0;
    // Runs a request without a result set; its activity count.
    virtual Result<std::uint64_t> exec(quendralConnection& con, const platform::ContextPtr& ctx,
                                       const std::string& sSQL,
                                       const platform::sql::driver::NamedValues& aArgs) = 0;
    virtual Result<bulkQueryResult> query(quendralConnection& con, const platform::ContextPtr& ctx,
                                          const std::string& sSQL) = 0;
    // Closes the session; its Logoff waits under the context as well.
    virtual Status close(quendralConnection& con, const platform::ContextPtr& ctx) = 0;
    // The HELP SESSION row of the session.
    // Whether the session can carry a request still: false once a wait of it
    // was cut short and it was dropped (or a reply of it is still owed).
    virtual bool isUsable(quendralConnection&) { return true; }
    virtual Result<std::vector<platform::sql::Value>> helpSession(
        quendralConnection& con, const platform::ContextPtr& ctx) = 0;
    // The prepare of the INSERT on the application session.
    virtual Result<preparedInsert> prepareInsert(quendralConnection& appCon,
                                                 const platform::ContextPtr& ctx,
                                                 const std::string& sNativeSQL) = 0;
    // The pauses between counts of error table 1, between DDL attempts and
    // between take-over attempts, under the context: false when it ended first.
    virtual bool sleep(const platform::ContextPtr& ctx, std::chrono::milliseconds d) = 0;
};

// The driver's port: sessions opened by the open sequence, requests run
// through the session's exec and query operations, the prepare as a request
// with request-processing option S, real pauses.
std::shared_ptr<bulkSessionPort> driverBulkSessionPort();

struct WorkloadAnswer;
// Runs CHECK WORKLOAD END on the control session and reads the permitted
// session count from its answer (see BulkFillManagerBaseSessions.h); sJob
// names the job in the reason for the default rule.
Result<WorkloadAnswer> askCheckWorkloadEnd(bulkSessionPort& port, quendralConnection& control,
                                           const platform::ContextPtr& ctx,
                                           std::uint32_t uRequested, bool bGoverned,
                                           std::string_view sJob);

// ---- the job ----------------------------------------------------------------------------

class bulkFillManagerBase;

struct bulkFillMade {
    std::shared_ptr<bulkFillManager> job;       // always set: the base job or its CSV variant
    std::shared_ptr<bulkFillManagerBase> base;  // the base job's state
    MaybeError err;                             // a failed check in require mode, a failed prepare
};

// Makes the job for an INSERT and runs its checks (see
// BulkFillManagerBaseChecks.h). In try mode a failed check leaves a warning
// in the job and no error. Opens no session.
bulkFillMade newBulkFillManager(const bulkFillRequest& request, quendralConnection& appCon,
                                const platform::ContextPtr& ctx,
                                std::shared_ptr<bulkSessionPort> port);

// The options of the application rows' request.
bulkFillRequest bulkFillRequestOf(const QuendralRows& rows);
// The job for the application rows over the driver's sessions: the maker the
// request code calls (bulkFillMakerService) once loads run end to end.
Result<std::shared_ptr<bulkFillManager>> makeBulkFillManager(QuendralRows& rows,
                                                             const platform::ContextPtr& ctx);

class bulkFillManagerBase : public bulkFillManager,
                            public std::enable_shared_from_this<bulkFillManagerBase> {
public:
    bulkFillManagerBase(const bulkFillRequest& request, quendralConnection& appCon,
                        platform::ContextPtr ctx, std::shared_ptr<bulkSessionPort> port);

    // ---- bulkManager / bulkFillManager ----
    bool isConnected() const override { return m_bConnected; }
    const quendralConnection* getControlSession() const override { return m_controlSession.get(); }
    std::vector<std::string> getWarnings() const override { return m_asWarnings; }
    void setWarnings(std::vector<std::string> a) override { m_asWarnings = std::move(a); }
    bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
    void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
    // A new call: no request of the job has run out of its time-out in it yet.
    void setRequestContext(platform::ContextPtr ctx) override {
        m_ctx = std::move(ctx);
        m_optTimedOutAt.reset();
    }
    const bulkFillManager* Value() const override { return this; }
    void setFileImporter(fileImporter*) override {}
    void setParameterDataTypes(std::map<int, escParamDataTypeMetadata> mapDeclared) override {
        m_request.mapParameterDataTypes = std::move(mapDeclared);
    }
    Status learnTable() override;
    Status executeInsert(std::uint64_t* pActivityCount,
                         const platform::sql::driver::NamedValues& aBindValues) override;
    // What an execution of the load (st, the rows it reported) ends with. On
    // success its rows count as reported loaded while the load goes on. An
    // interruption (a cancel, the time-out) ends the job: its load ends on
    // the database, its sessions close, and the error says so when rows that
    // earlier executions reported loaded were discarded with the load.
    Status settleExecution(Status st, std::uint64_t uActivityCount);
    std::vector<std::string> getWarningsAtTypeCast() const override {
        return m_asWarningsAtTypeCast;
    }
    std::vector<bindMetadata> getBindMetadata() const override { return m_aBindMetadata; }
    bool isBatchInsert() const override { return m_bBatchInsert; }
    bool alreadyAutoCommitted() const override { return m_bAlreadyAutoCommitted; }
    bool saveErrorsAndWarnings() const override { return m_bSaveErrorsWarnings; }
    bool bulkfilling() const override { return m_bBulkfilling; }
    std::string tableName() const override { return m_sTableName; }
    Status endBulkFill() override;
    // The same end, its TRACE lines under the name of the job that ends
    // ("BulkFillManager", "bulkFillManagerCSV").
    Status endBulkFillAs(std::string_view sJob);
    Status rollbackBulkFill() override;
    Status closeBulkFill() override;

    quendralConnection& getAppCon() const { return m_appCon; }
    // "bulkFillManagerBase=<address> key=<request text>", for log lines.
    std::string String() const;
    // The row errors stored for the application request.
    std::size_t getErrorCount() const;

    // ---- the steps, each of its own concern file ----
    // Casts: one field's cast; an empty text without error after a try-mode
    // warning (bMayWithdraw: the job has not loaded yet and can still give
    // the request back; a mismatch is an error otherwise). The running row
    // size grows by the field's size.
    Result<std::string> getQuendralTypeCast(int nColumn, const columnMetadata& col,
                                            const bindMetadata& bound, std::uint64_t* puRowSize,
                                            bool bMayWithdraw = true);
    // The USING ... INSERT text from the first data session's bind types; the
    // text comes back also with the row-size error.
    std::pair<std::string, MaybeError> getUsingInsertValues(bool bMayWithdraw = true);
    // Sessions.
    Status connectBulkFill();
    Result<std::uint32_t> getSessionsCount(std::uint32_t uRequested);
    // Loading.
    Status beginBulkFill();
    Status abortBulkFill();
    // What an end of the load that holds the job's table found: the table
    // free (no load held it), the load ended by the job (its rows deleted),
    // or the table still held (or perhaps held: it could not be told) by a
    // load the job could not end; and what failed on the way.
    enum class HeldLoad { Free, Ended, StillHeld };
    struct heldLoadEnd {
        HeldLoad found = HeldLoad::StillHeld;
        MaybeError err;
        std::optional<std::uint64_t> uRowsWhenFree;  // counted when asked for
        bool bUnprobed = false;  // the probe failed: whether a load holds the table is unknown
    };
    // What a take-over left of the rows of the load it ended. The end of a taken-over load
    // is committed before its rows are deleted: from the moment that commit goes out until
    // the delete answers, the rows may be the table's.
    enum class TakenOverRows : std::uint8_t {
        Discarded,  // no take-over stopped between the two (or none ran)
        MayRemain,  // one did: the call's answer must say so (rowsMayRemain)
        Said,       // and the answer said it
    };
    // On the control session: probes the table (unless bKnownHeld), takes over
    // and ends the load that holds it (reading error table 2 first when
    // bReadErrorTable2) and deletes its rows, then drops the error tables (not
    // while the table is still held). With bCountRows, the probe counts the
    // rows of a free table.
    heldLoadEnd endHeldLoad(bool bKnownHeld, bool bReadErrorTable2, bool bCountRows = false);
    // BEGIN LOADING of the load that holds the table, on the control session,
    // tried again while the database still holds it for a session that is
    // going (kTakeOverAttempts, within the job's context).
    MaybeError takeOverLoad();
    // END LOADING on the control session, tried again on 2631 as the DDL of
    // the error tables is; its row count.
    Result<std::uint64_t> endLoading();
    // The job's context ended (a cancel, a close) or a request of it timed
    // out (err, 530 / 531) while its load was at m_loadStage: its sessions go
    // and the load is ended on the database on a new control session, all under
    // the settling context of an interrupted call (settlingContext). The call's
    // answer agrees with the table: success when the load's commit is found to
    // have gone through, 530 / 531 when its rows are not the table's, 570 when
    // that is unknown; a table the job could not free is named in the error.
    Status settleInterruptedLoad(const Error& err);
    // The execution failed with err, after its load began, on what feeds the load (the file
    // it reads): the load is ended on the database as a failed end is, its sessions go, and
    // the error says which rows were discarded with it (uRowsSentNow of this execution, and
    // those earlier executions reported). An interruption is left to settleExecution.
    Status endFailedLoad(const Error& err, std::uint64_t uRowsSentNow);
    // Whether the error is the interruption of the application request (530, 531).
    bool isInterruption(const Error& err) const;
    // A request of the job that began at tBegan failed with err: when that is the request's
    // time-out (531), it came uRequestTimeout after tBegan (now, when that is sooner), and the
    // call counts as interrupted from then (m_optTimedOutAt, the earliest one).
    void noteTimedOut(const Error& err, SteadyTime tBegan);
    // Error tables.
    Status verifyBulkFillErrorTable1RowCount(std::int64_t nExpectedRowCount,
                                             std::uint64_t uFirstRowNumber);
    Status selectBulkFillErrorTable1Rows(std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                                         std::uint64_t uFirstRowNumber);
    Status selectBulkFillErrorTable2();
    Status dropBulkFillErrorTables();
    Status executeCreateOrDrop(quendralConnection& con, const std::string& sDDL);
    // The one rule for a statement the database may refuse with 2631 (END LOADING, the DDL
    // of the error tables): tried again kDdlRetryWait apart, kDdlAttempts times at most, no
    // try after the job's deadline. A failure after a 2631 names that 2631 too (after an
    // interruption, before any other failure); sStep names the step in the DEBUG line.
    Result<std::uint64_t> execRetrying(quendralConnection& con, const std::string& sSQL,
                                       std::string_view sStep);

    // ---- the record ----
    platform::ContextPtr m_ctx;
    bulkFillRequest m_request;
    quendralConnection& m_appCon;
    std::shared_ptr<bulkSessionPort> m_port;
    preparedInsert m_preparedRows;
    // m_preparedRows and what the checks made of it are the table's as the next execution finds
    // it: set when the job is made, spent by the execution that follows (see learnTable).
    bool m_bTableLearned = false;
    std::shared_ptr<quendralConnection> m_controlSession;
    std::shared_ptr<quendralConnection> m_quenCon;
    std::vector<std::shared_ptr<quendralConnection>> m_bulkfillCon;
    std::vector<bindMetadata> m_aBindMetadata;
    std::int64_t m_nBulkFillConIndex = 0;
    std::vector<std::string> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::vector<std::string> m_asWarningsAtTypeCast;
    bool m_bSaveErrorsWarnings = false;
    std::string m_sTableName;
    std::string m_sTableNameErr1;
    std::string m_sTableNameErr2;
    std::string m_sBeginLoading;
    std::string m_sUsingInsertValues;
    bool m_bConnected = false;
    bool m_bBulkfilling = false;
    // How far the job's load has come on the database: what an interruption
    // leaves to end, and what the answer of the interrupted call is.
    enum class LoadStage {
        None,        // no BEGIN LOADING of the job went out
        Begun,       // BEGIN LOADING went out: the job's load may hold the table
        Ended,       // END LOADING answered; its commit did not go out
        Committing,  // the commit after END LOADING went out; its answer did not come
        Committed,   // that commit answered: the rows are the table's
    };
    LoadStage m_loadStage = LoadStage::None;
    // A tidy-up after an interruption is under way (bulkFillTidying).
    bool m_bTidying = false;
    // What the take-overs of the running call left of the rows they ended (set by endHeldLoad,
    // back to Discarded when a call of the job begins).
    TakenOverRows m_takenOverRows = TakenOverRows::Discarded;
    // When a request of the job ran out of the request's time-out in the present call: the
    // call's interruption, from which its tidy-up is counted. The sessions keep that time-out
    // on a timer of their own, which m_ctx does not show; their requests are watched for it
    // (noteTimedOut).
    std::optional<SteadyTime> m_optTimedOutAt;
    // The row count END LOADING answered.
    std::uint64_t m_uEndedRowCount = 0;
    bool m_bCheckBulkfillErrorTable2 = false;
    std::int32_t m_nCurrentRowNumber = 0;
    std::uint64_t m_uNumTotalRowsSent = 0;
    // Rows of the load that executions which succeeded reported loaded.
    std::uint64_t m_uRowsReported = 0;
    bool m_bAlreadyAutoCommitted = false;
    bool m_bBatchInsert = false;
    // Per parameter, set while the type the data sessions hold for it came
    // from NULLs alone: no execution since the sessions were set up bound a
    // value to it, so its type is not fixed yet (see checkBindTypes).
    std::vector<bool> m_abHeldForNulls;

    // ---- steps the CSV variant shares ----
    // The rows dealt to one data session in an execution: their indexes in
    // the execution's rows, in the order dealt, and how many of them the
    // database took so far.
    struct dealtRows {
        bool bBatch = false;
        std::vector<std::uint32_t> auRows;
        std::size_t uSent = 0;
    };
    // The rows of an execution and how they were dealt (one entry a data
    // session).
    struct dealing {
        std::shared_ptr<const bulkLoadBatch> pRows;
        std::vector<dealtRows> aDealt;
    };
    // Gives every data session the bind metadata aBound of the job's fields
    // and that of the row number, when the first one has none yet.
    void giveSessionsBindMetadata(std::span<const bindMetadata> aBound);
    // With DEBUG, one line per bind description of the job's fields; sJob is
    // the job's name in the lines.
    void logBindMetadata(std::string_view sJob) const;
    // Deals the rows 0 to uRows - 1 of the execution one at a time to the
    // sessions, round robin from m_nBulkFillConIndex on, each with the next
    // row number. With DEBUG, a line per value (fnValues gives a row's
    // values; it is called for that alone).
    void dealRows(dealing& d, std::size_t uRows, bool bBatch, std::string_view sJob,
                  const std::function<std::vector<platform::sql::Value>(std::size_t)>& fnValues);
    // Sends the dealt rows: send-only on every session that has rows, then
    // receive-only on each; rows a session could not take go in the next
    // round. The accepted rows.
    Result<std::uint64_t> sendRounds(dealing& d);
    // The rows of an execution, the bind metadata they travel with and the
    // parameters whose values in them are all NULL.
    struct boundRows {
        std::shared_ptr<const bulkLoadBatch> pRows;
        std::vector<bindMetadata> aMetadata;
        std::vector<bool> abNullsOnly;
    };
    // How the job's rows are validated: converted as the request's own batch converts them
    // (its declared parameter types, the session's mode), every value inline.
    BindContext rowsBindContext() const;
    // Converted rows (aMetadata describes them) as they travel: a parameter whose values are
    // all NULL typed as nullParameterMetadata says, the time values of a column of their own
    // type in the column's form (fitTimeFields), each row ending in its row number, from
    // nFirst on.
    boundRows travellingRows(std::vector<std::vector<QuendralValue>> aRows,
                             std::vector<bindMetadata> aMetadata, std::int32_t nFirst) const;
    // The type check of the rows' metadata against the sessions' bind
    // metadata, or the USING text for the first rows; false when the job
    // withdrew (try-mode warnings; never without bMayWithdraw, where a type
    // that does not suit its column is an error). A parameter that held only
    // NULLs so far takes the type of its first values: the sessions hold it
    // from then on, and the database is told the new record layout before
    // those values go out (the NULLs sent before read the same under either
    // layout).
    Result<bool> checkBindTypes(const boundRows& rows, bool bMayWithdraw = true);
    // Error 515 for the first type of aBound that differs from the one the
    // data sessions were set up with (or from aHeld).
    Status checkHeldTypes(std::span<const bindMetadata> aBound) const;
    Status checkHeldTypes(std::span<const bindMetadata> aBound,
                          std::span<const bindMetadata> aHeld) const;
    // Looks for the rows the database did not accept in error table 1.
    Status checkErrorTable1(std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                            std::uint64_t uFirstRowNumber);

private:
    Status executeRows(std::uint64_t* pActivityCount,
                       const platform::sql::driver::NamedValues& aBindValues);
    // Opens the control session alone (the job then only ends a load).
    Status openControlSession();
    // What an end of the load after an interruption found.
    struct interruptedEnd {
        LoadStage stage = LoadStage::None;  // where the load stood
        heldLoadEnd end;                    // what the end of the load found
        bool bFreed = false;                // no load of the job's holds the table
    };
    // The job's sessions closed and its load ended on a new control session,
    // all by the deadline of an interrupted call; the load state is kept.
    interruptedEnd endInterruptedLoad();
    // The load failed with err, a failure of the database's: it is ended on
    // the database where it can be (abortBulkFill; after an interruption of
    // that, endInterruptedLoad), and the sessions go, so that a load still
    // holding the table is left for the next job of the table to take over.
    MaybeError abandonLoad(const Error& err);
    // After the commit of the load: error table 2 read and the error tables
    // dropped (when the request manages them), the sessions closed. The rows
    // are the table's whatever these meet: a failure is logged, and what an
    // interruption leaves (an error table) the next job of the table drops.
    void finishCommittedLoad(std::string_view sJob);
    // A pause of the job under its context; the interrupt error when that
    // ended first.
    Status pause(std::chrono::milliseconds d);
    // The note that the job could not free the table (see kMsgBulkFillTableHeld); none once a
    // take-over may have left rows in the table (rowsMayRemain says how it stands).
    MaybeError tableStillHeld() const;
    // The note that the rows earlier executions reported loaded were discarded; none once a
    // take-over may have left rows in the table.
    MaybeError rowsDiscarded(std::uint64_t uRows) const;
    // The answer of a call that ends with err: once a take-over of the call may have left
    // rows in the table, 570 with err as its cause (kMsgBulkFillTakenOverRowsMayRemain), said
    // once per call; else err.
    MaybeError rowsMayRemain(MaybeError err);
    // A take-over stopped where its rows may be the table's (see TakenOverRows).
    void rowsLeftInTable();
    // Whether a request of the session that failed with err may still have run: it went out
    // unanswered (570), or the session was dropped.
    bool mayHaveRun(quendralConnection& con, const Error& err) const;
    Result<dealing> distributeRows(const platform::sql::driver::NamedValues& aBindValues,
                                   std::uint64_t uRowsToSend);
    // The execution's rows: the batch's host values as they stand, or
    // converted. m_aBindMetadata describes the values as bound; the rows
    // travel with the same metadata, but for a parameter whose values are
    // all NULL (nullParameterMetadata): a NULL fits any type.
    Result<boundRows> bindRows(const platform::sql::driver::NamedValues& aBindValues,
                               std::size_t* puRows);
    // The type a parameter whose values in an execution are all NULL travels
    // with: the one the data sessions hold, or, before they hold one, that of
    // its column's own values (nullColumnBindMetadata).
    bindMetadata nullParameterMetadata(std::size_t i) const;
    // The metadata a direct batch's rows travel with (aMetadata, with that
    // of its parameters of NULLs alone, abNullsOnly); none when such a
    // parameter's type is one the host values cannot be written as.
    std::optional<std::vector<bindMetadata>> directNullParameters(
        const std::vector<bool>& abNullsOnly, std::vector<bindMetadata> aMetadata) const;
    // The metadata converted rows travel with (aMetadata, with that of
    // their parameters of NULLs alone, abNullsOnly); those NULLs become
    // NULLs of it.
    std::vector<bindMetadata> typeNullParameters(std::vector<std::vector<QuendralValue>>& aRows,
                                                 const std::vector<bool>& abNullsOnly,
                                                 std::vector<bindMetadata> aMetadata) const;
    // The TIME and TIMESTAMP parameters bound as their column's own type,
    // whose values travel in the column's form, which their USING field
    // declares (timeTextAtScale), NULLs in the column's width: aMetadata
    // takes the column's width and scale for them.
    std::vector<DirectTimeScale> fitTimeColumns(std::vector<bindMetadata>& aMetadata) const;
    // Brings those parameters' values to the column's form.
    void fitTimeFields(std::vector<std::vector<QuendralValue>>& aRows,
                       std::vector<bindMetadata>& aMetadata) const;
    // Whether the values of parameter i (described by bound) need another USING field than
    // the one the data sessions hold for it (held): one of their width (a CHAR text's bytes, a
    // DECIMAL's precision and scale, a time text's scale), or, for a parameter of a type the
    // request declared, of the other type its conversion made of them (CHAR texts of mixed
    // byte widths travel as VARCHAR). Such values are a new record layout, not a change of
    // type (515): the host bound the same kind of value.
    bool needsOtherField(std::size_t i, const bindMetadata& held, const bindMetadata& bound) const;
    // Gives the data sessions aHeld (the row number's last) and the database
    // the record layout of those types; the layout held before stays when
    // the new one cannot be built or is refused.
    Status redeclareLayout(const std::vector<bindMetadata>& aHeld);
    Result<std::uint64_t> exec(quendralConnection& con, const std::string& sSQL,
                               const platform::sql::driver::NamedValues& aArgs = {});
    Result<bulkQueryResult> query(quendralConnection& con, const std::string& sSQL);
    void resetLoadState();
    void storeRowErrors(std::vector<std::string> asErrors);
};

// While it lives, the job's requests run under the settling context of an
// interrupted call (settlingContext), counted from the call's interruption:
// when the application request's context ended, or when a request of the job
// ran out of the request's time-out (m_optTimedOutAt), whichever came first,
// so that the wait for an Abort's answer and the tidy-up share the call's one
// budget; from now when neither came. What the job does after an interruption
// never holds the caller past that, and sends no Abort. Without bNow it takes
// over only once the call was interrupted (refresh() looks again).
class bulkFillTidying {
public:
    bulkFillTidying(bulkFillManagerBase& job, bool bNow);
    ~bulkFillTidying();
    void refresh();
    bulkFillTidying(const bulkFillTidying&) = delete;
    bulkFillTidying& operator=(const bulkFillTidying&) = delete;

private:
    void begin();

    bulkFillManagerBase& m_job;
    platform::ContextPtr m_before;
    platform::CancelFunc m_cancel;
};

// For the TRACE lines of the dealing: the number of sessions that were dealt
// rows, and the rows of each session as a list ("[2 1 1]").
std::size_t sessionsWithRows(std::span<const bulkFillManagerBase::dealtRows> aDealt);
std::string rowsPerSession(std::span<const bulkFillManagerBase::dealtRows> aDealt);

}  // namespace quendralsql
