// Building the rows object of one execution and routing its request.
#include "quendralsql/QuendralRows.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <tuple>
#include <utility>

#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/BulkJob.h"
#include "quendralsql/Config.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/QuendralRowsElicit.h"
#include "quendralsql/QuendralRowsExecute.h"
#include "quendralsql/QuendralRowsProcedure.h"
#include "quendralsql/QuendralRowsRegistry.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

// The bound rows of a request without bind values.
constexpr std::span<const std::vector<QuendralValue>> kNoBoundRows;

// A CREATE or REPLACE PROCEDURE text goes in segments of its own.
bool isCreateProcedureRequest(const QuendralRows& rows) {
    TraceScope trace(rows.logMask(), "isCreateProcedure");
    trace.enter("%v", &rows);
    const bool bReturn = isCreateProcedure(rows.m_sNativeSQL);
    trace.leave("bReturn=%v %v", bReturn, &rows);
    return bReturn;
}

inline constexpr std::string_view kBeginTransaction = "{fn quendral_bypass_tx_commands}BT";
inline constexpr std::string_view kCommitAnsi = "{fn quendral_bypass_tx_commands}COMMIT";
inline constexpr std::string_view kCommitTera = "{fn quendral_bypass_tx_commands}ET";

// The bound values of one row in their positions; a batch is one value
// holding the rows.
std::vector<platform::sql::Value> positionalValues(
    const platform::sql::driver::NamedValues& aBindValues) {
    std::vector<platform::sql::Value> a;
    a.reserve(aBindValues.size());
    for (const auto& nv : aBindValues)
        a.push_back(nv.m_value);
    return a;
}

const platform::sql::Batch* batchOf(const platform::sql::driver::NamedValues& aBindValues) {
    return aBindValues.empty() ? nullptr : aBindValues.front().m_value.get<platform::sql::Batch>();
}

// The typed values of a validated row.
Result<std::vector<QuendralValue>> typedRow(const quendralConnection& con,
                                            std::span<const platform::sql::Value> aValues) {
    std::vector<QuendralValue> aRow;
    aRow.reserve(aValues.size());
    for (const auto& v : aValues) {
        const auto* pq = v.typed<QuendralValue>();
        if (!pq)
            return fail(con.makeDriverError(std::nullopt,
                                            "Bound value %v was not converted to a typed value",
                                            aRow.size() + 1));
        aRow.push_back(*pq);
    }
    return aRow;
}

// One row as an ordinary request. The caller's values are converted here
// also when a bulk load that gave up hands the request back: its job
// converted a copy of them, and its metadata describes them.
Status runOrdinaryRequest(QuendralRows& rows, const platform::ContextPtr& ctx,
                          const platform::sql::driver::NamedValues& aBindValues,
                          const std::vector<bindMetadata>* pJobMetadata) {
    auto aValues = positionalValues(aBindValues);
    auto metadata = validateBindValues(requestBindContext(rows, ctx), aValues);
    if (!metadata)
        return fail(metadata.error());
    auto aRow = typedRow(rows.con(), aValues);
    if (!aRow)
        return fail(aRow.error());
    const std::vector<QuendralValue> aRows[] = {std::move(*aRow)};
    return executeSQLRequest(rows, ctx, aRows, false, pJobMetadata ? *pJobMetadata : *metadata);
}

// A data request of a bulk-load session: the rows its job dealt it (one
// row, or the rows of a batch that fit into the request: the session's
// m_nBulkFillCurrentRow tells the job how many went, 0 for all), written
// straight into the request, described by the session's job metadata.
Status executeBulkLoadData(QuendralRows& rows, const platform::ContextPtr& ctx,
                           const platform::sql::driver::NamedValues& aBindValues) {
    const quendralConnection& con = rows.con();
    const bulkLoadRows* pRows =
        aBindValues.size() == 1 ? aBindValues.front().m_value.typed<bulkLoadRows>() : nullptr;
    if (!pRows)
        return fail(con.makeDriverError(std::nullopt,
                                        "A bulk-load session takes the rows of its job only"));
    if (pRows->size() == 0)
        return fail(con.makeDriverError(std::nullopt, "The batch holds no rows"));
    const std::unique_ptr<DataParcelSource> pSource = pRows->parcels(rows.m_bUseLOB);
    return executeSQLRequest(rows, ctx, *pSource, pRows->isBatch(), con.m_bulkfillBindMetadata);
}

// In a bulk-export session the three bound values describe the result
// columns that the session's reply does not describe.
Status applyExportSessionMetadata(QuendralRows& rows, const platform::ContextPtr& ctx,
                                  const platform::sql::driver::NamedValues& aBindValues) {
    quendralConnection& con = rows.con();
    if (batchOf(aBindValues))
        return fail(con.makeDriverErrorCode(std::nullopt, 536,
                                            "Cannot BulkDrain batched metadata parameters"));
    if (aBindValues.size() != 3)
        return fail(con.makeDriverErrorCode(std::nullopt, 537,
                                            "BulkDrain expected metadata parameter count 3, got %v",
                                            aBindValues.size()));
    // Views of the lists: a later value of a kind stands for an earlier one.
    std::span<const std::uint8_t> abyScale;
    std::span<const std::uint16_t> auRawDataType;
    std::span<const std::uint64_t> auByteCount;
    MaybeError err;
    for (std::size_t i = 0; i < aBindValues.size(); ++i) {
        const platform::sql::Value& v = aBindValues[i].m_value;
        if (const auto* p = v.get<platform::sql::Bytes>()) {
            abyScale = p->span();
        } else if (const auto* p = v.get<platform::sql::U16List>()) {
            auRawDataType = *p;
        } else if (const auto* p = v.get<platform::sql::U64List>()) {
            auByteCount = *p;
        } else {
            std::string sTypeName;
            if (const auto* pq = v.typed<QuendralValue>())
                sTypeName = "(" + std::string(dataTypeInfo(pq->m_uCookedDataType).sTypeName) + ")";
            err = con.makeDriverErrorCode(
                std::nullopt, 538,
                "BulkDrain found unexpected metadata parameter %v type %v%v value %v", i + 1,
                platform::sql::kindName(v), sTypeName, platform::sql::toText(v));
        }
    }
    if (err)
        return fail(*err);
    if (abyScale.size() != auRawDataType.size() || abyScale.size() != auByteCount.size())
        return fail(con.makeDriverErrorCode(
            std::nullopt, 539,
            "BulkDrain expected equal lengths for metadata parameters, got len(uaScale)=%v, "
            "len(uaRawDataType)=%v, len(uaByteCount)=%v",
            abyScale.size(), auRawDataType.size(), auByteCount.size()));
    // Rows run again for the next block describe the same lists already.
    const auto describes = [&](const ResultMetadata& md) {
        const auto& a = md.m_aColumnMetadata;
        if (a.empty() || a.size() != abyScale.size() || !md.m_aParamMetadata.empty())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].M_uRawDataType != auRawDataType[i] || a[i].M_uByteCount != auByteCount[i] ||
                a[i].M_uScale != abyScale[i])
                return false;
        return true;
    };
    if (!describes(std::as_const(rows.m_response).metadata())) {
        ResultMetadata& md = rows.m_response.metadata();
        md.clear();
        md.m_aColumnMetadata.reserve(abyScale.size());
        md.m_asColumnNames.resize(abyScale.size());
        md.m_atColumnScanTypes.reserve(abyScale.size());
        for (std::size_t i = 0; i < abyScale.size(); ++i) {
            columnMetadata& cm = md.m_aColumnMetadata.emplace_back();
            cm.M_uRawDataType = auRawDataType[i];
            cm.M_uByteCount = auByteCount[i];
            cm.M_uScale = abyScale[i];
            const std::uint16_t uRaw = auRawDataType[i];
            cm.M_uCookedDataType =
                static_cast<std::uint16_t>((uRaw >= 900 ? uRaw - 500 : uRaw) & ~3u);
            cm.M_sTypeName = dataTypeInfo(cm.M_uCookedDataType).sTypeName;
            md.m_atColumnScanTypes.push_back(
                outboundType(con.m_params->M_bQuendralValues, cm.M_uCookedDataType));
        }
    }
    return executeSQLRequest(rows, ctx, kNoBoundRows, false, {});
}

// ---- bulk routing --------------------------------------------------------------------------

struct BulkRouting {
    bool bDone = false;  // the rows are the result; nothing else is sent
    std::shared_ptr<QuendralRows> pResultRows;
    std::optional<std::vector<bindMetadata>> jobMetadata;
    bool bJobBatch = false;
    MaybeError err;
};

void forgetJobErrors(QuendralRows& rows, bulkManager& job) {
    rows.con().m_mapRequestToErrors.erase(rows.m_sNativeSQL);
    job.setWarnings({});
}

template <class Job>
std::shared_ptr<Job> storedJob(quendralConnection& con, const std::string& sKey) {
    auto it = con.m_mapRequestToManager.find(sKey);
    if (it == con.m_mapRequestToManager.end())
        return nullptr;
    const auto* pp = std::get_if<std::shared_ptr<Job>>(&it->second);
    return pp && *pp && (*pp)->Value() ? *pp : nullptr;
}

// The job stored under the request's trimmed text, or a new one (filed
// there) when there is none or the stored one was unusable when it was made;
// a bulk load also makes a new job when its sessions are gone.
template <class Job, class Maker>
Result<std::shared_ptr<Job>> jobForRequest(QuendralRows& rows, const platform::ContextPtr& ctx,
                                           ServiceSlot<Maker>& maker, bool bNeedsConnection) {
    quendralConnection& con = rows.con();
    const std::string sKey(trimSpaceUTF8(rows.m_sNativeSQL));
    QSQL_DEBUG(&con, "m_mapRequestToManager=%v", con.m_mapRequestToManager.size());
    auto job = storedJob<Job>(con, sKey);
    if (job && !job->hadWarningsAtNew() && (!bNeedsConnection || job->isConnected())) {
        job->setRequestContext(ctx);
        return job;
    }
    auto made = maker.current()(rows, ctx);
    if (!made)
        return fail(made.error());
    job = *made;
    job->setWarningsAtNew(!job->getWarnings().empty());
    con.m_mapRequestToManager[sKey] = job;
    QSQL_DEBUG(&con, "m_mapRequestToManager[%v]=%v", sKey, job.get());
    if constexpr (std::is_same_v<Job, bulkDrainManager>) {
        if (!rows.m_sExportPathName.empty())
            job->setFileExportPath(rows.m_sExportPathName);
    }
    return job;
}

// A load that a cancel or the request's time-out interrupted has ended itself (its load
// ended on the database, its sessions closed): the job closes whatever is left open, and
// the next execution of the text starts a new one. The close's failure follows the
// interruption's.
Error closeInterruptedJob(QuendralRows& rows, const std::shared_ptr<bulkFillManager>& job,
                          Error err) {
    quendralConnection& con = rows.con();
    if (!isInterruption(err))
        return err;
    QSQL_DEBUG(&con, "The bulk load was interrupted; closing its sessions");
    const MaybeError closeErr = closeBulkJob(con, job.get());
    con.m_mapRequestToManager.erase(std::string(trimSpaceUTF8(rows.m_sNativeSQL)));
    return *con.chainErrors(err, closeErr);
}

BulkRouting routeBulkFill(QuendralRows& rows, const platform::ContextPtr& ctx,
                          const platform::sql::driver::NamedValues& aBindValues) {
    auto found = jobForRequest<bulkFillManager>(rows, ctx, bulkFillMakerService(), true);
    if (!found)
        return {.err = found.error()};
    const auto& job = *found;
    if (auto st = job->learnTable(); !st)
        return {.bDone = true, .err = st.error()};
    if (job->hadWarningsAtNew())
        return {};
    forgetJobErrors(rows, *job);
    job->setParameterDataTypes(
        rows.m_mapParameterDataTypes.value_or(std::map<int, escParamDataTypeMetadata>{}));
    Status st;
    if (rows.m_fileImporter) {
        job->setFileImporter(rows.m_fileImporter.get());
        st = job->executeInsert(&rows.m_response.m_uActivityCount, {});
    } else {
        st = job->executeInsert(&rows.m_response.m_uActivityCount, aBindValues);
    }
    if (!st)
        return {.bDone = true, .err = closeInterruptedJob(rows, job, st.error())};
    if (job->getWarningsAtTypeCast().empty())
        return {.bDone = true};
    return {.jobMetadata = job->getBindMetadata(), .bJobBatch = job->isBatchInsert()};
}

BulkRouting routeBulkDrain(QuendralRows& rows, const platform::ContextPtr& ctx,
                           const platform::sql::driver::NamedValues& aBindValues) {
    quendralConnection& con = rows.con();
    auto found = jobForRequest<bulkDrainManager>(rows, ctx, bulkDrainMakerService(), false);
    if (!found)
        return {.err = found.error()};
    const auto& job = *found;
    if (job->hadWarningsAtNew())
        return {};
    // A connected job belongs to the rows it handed out, which are open still: a second
    // export of the text would read their rows and be closed with them.
    if (job->isConnected())
        return {.bDone = true,
                .err = con.makeDriverError(
                    std::nullopt,
                    "The BulkDrain job of this request is still in use by open rows: close them "
                    "before the request runs again")};
    forgetJobErrors(rows, *job);
    rows.m_bulkdrainManager = job;
    if (auto st = job->executeSelect(aBindValues); !st)
        return {.bDone = true, .err = st.error()};
    auto pControl = job->getControlRows();
    if (!pControl)
        return {.bDone = true,
                .err = con.makeDriverError(std::nullopt,
                                           "The BulkDrain job of this request has no result")};
    pControl->m_bulkdrainManager = job;
    QSQL_DEBUG(&con, "m_bulkdrainManager=%v", job.get());
    return {.bDone = true, .pResultRows = std::move(pControl)};
}

// What the pending bulk loads of a request came to.
struct PendingLoads {
    MaybeError err;
    // A load was committed: the request's commit has taken effect in part.
    bool bCommitted = false;
    // The request must not run: its commit could not end a load, or what it does to the
    // transaction cannot be told while a load is open.
    bool bRefused = false;
    // The tables whose open loads were committed (or discarded) before the request ran.
    std::vector<std::string> asSettledTables;
    bool bDiscarded = false;
};

// A request that commits or rolls back ends the open loads before it runs (its COMMIT or
// ROLLBACK may follow other statements): when it then fails, perhaps before its own COMMIT or
// ROLLBACK ran, its answer says what became of each load all the same.
MaybeError settledLoadsNote(const quendralConnection& con, const PendingLoads& settled) {
    if (settled.asSettledTables.empty())
        return std::nullopt;
    std::string sTables;
    for (const std::string& sTable : settled.asSettledTables)
        sTables += (sTables.empty() ? "" : ", ") + sTable;
    return con.makeDriverError(
        std::nullopt,
        settled.bDiscarded
            ? "The open load of table %v was discarded before the request ran: its rows are "
              "gone although the request failed"
            : "The open load of table %v was committed before the request ran: its rows are "
              "stored although the request failed",
        sTables);
}

// What a request does to the session's transaction, as far as the pending bulk loads are
// concerned. Its text is split into statements as the database reads them; each statement's
// words (letter case, comments and blanks between them ignored) are a commit (COMMIT,
// COMMIT WORK, and outside ANSI mode ET and END TRANSACTION), a rollback (ABORT, ROLLBACK,
// ROLLBACK WORK) or neither. The first of them that ends the transaction decides, as it is
// the one that ends the load's part of it on the database: a commit followed by a rollback
// commits the load, a rollback followed by a commit discards it. A request that commits
// ({fn quendral_commit}, autocommit on) or switches autocommit on commits after its last
// statement. A statement that begins as a commit or rollback with more words (a conditional
// ABORT, say), or a text that ends inside a quoted string or block comment, cannot be told
// apart safely: it is refused while a load is open. ET in ANSI mode is refused by the database,
// and a load stays as it was.
enum class TransactionText { kOther, kCommit, kRollback, kUnknown };

std::vector<std::string_view> wordsOf(std::string_view sStatement) {
    std::vector<std::string_view> asWords;
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    for (std::size_t i = sStatement.find_first_not_of(kBlanks); i != std::string_view::npos;
         i = sStatement.find_first_not_of(kBlanks, i)) {
        const std::size_t uEnd = std::min(sStatement.find_first_of(kBlanks, i), sStatement.size());
        asWords.push_back(sStatement.substr(i, uEnd - i));
        i = uEnd;
    }
    return asWords;
}

// The words begin with asExpected, letter case aside.
bool beginsWithWords(std::span<const std::string_view> asWords,
                     std::initializer_list<std::string_view> asExpected) {
    return asWords.size() >= asExpected.size() &&
           std::equal(asExpected.begin(), asExpected.end(), asWords.begin(),
                      [](std::string_view a, std::string_view b) { return equalFoldASCII(a, b); });
}

TransactionText transactionOfWords(std::span<const std::string_view> asWords, bool bAnsiMode) {
    const auto is = [&](std::initializer_list<std::string_view> asExpected) {
        return beginsWithWords(asWords, asExpected);
    };
    const bool bCommit =
        is({"COMMIT"}) || (!bAnsiMode && (is({"ET"}) || is({"END", "TRANSACTION"})));
    const bool bRollback = is({"ABORT"}) || is({"ROLLBACK"});
    if (!bCommit && !bRollback)
        return TransactionText::kOther;
    const std::size_t uWords =
        is({"END"}) || is({"COMMIT", "WORK"}) || is({"ROLLBACK", "WORK"}) ? 2 : 1;
    if (asWords.size() != uWords)
        return TransactionText::kUnknown;
    return bCommit ? TransactionText::kCommit : TransactionText::kRollback;
}

TransactionText transactionOfStatement(std::string_view sStatement, bool bAnsiMode) {
    return transactionOfWords(wordsOf(sStatement), bAnsiMode);
}

TransactionText transactionOfRequest(const QuendralRows& rows, bool bAnsiMode) {
    const auto asStatements = statementsOfNativeSQL(rows.m_sNativeSQL);
    if (!asStatements)
        return rows.m_bBypassTxCommands ? TransactionText::kOther : TransactionText::kUnknown;
    for (const std::string& sStatement : *asStatements)
        if (const TransactionText tx = transactionOfStatement(sStatement, bAnsiMode);
            tx != TransactionText::kOther)
            // A request that bypasses the transaction commands leaves the loads to a commit of
            // its own, but the driver's rollback, sent that way, still discards them.
            return rows.m_bBypassTxCommands && tx != TransactionText::kRollback
                       ? TransactionText::kOther
                       : tx;
    if (rows.m_bBypassTxCommands)
        return TransactionText::kOther;
    return rows.m_bCommitRequest || rows.m_sessionSwitches.m_optAutoCommit.value_or(false)
               ? TransactionText::kCommit
               : TransactionText::kOther;
}

// The open load of a session's BulkFill job, if any: the table it holds.
std::optional<std::string> openLoadTable(const quendralConnection& con) {
    for (const auto& [sKey, job] : con.m_mapRequestToManager) {
        const auto* pp = std::get_if<std::shared_ptr<bulkFillManager>>(&job);
        if (pp && *pp && (*pp)->Value() && (*pp)->bulkfilling())
            return (*pp)->tableName();
    }
    return std::nullopt;
}

// Pending bulk loads end (or roll back) before any other request, under its context. Every
// way the session commits ends them first, so that no commit answers while loaded rows stay
// uncommitted; every way it rolls back discards them. A commit whose loads could not be
// ended does not run (bRefused), nor does a request whose effect on the transaction cannot
// be told while a load is open; one that bypasses the transaction commands leaves them.
PendingLoads settlePendingBulkLoads(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    PendingLoads out;
    MaybeError& chain = out.err;
    const TransactionText tx = transactionOfRequest(rows, con.isAnsiMode());
    if (tx == TransactionText::kUnknown) {
        if (const auto sTable = openLoadTable(con)) {
            out.err = con.makeDriverError(
                std::nullopt,
                "The load of table %v is open and this request's commit or rollback cannot be "
                "told from its text: end the load with a COMMIT or ROLLBACK of its own first",
                *sTable);
            out.bRefused = true;
        }
        return out;
    }
    const bool bCommits = tx == TransactionText::kCommit;
    for (auto& [sKey, job] : con.m_mapRequestToManager) {
        const auto* pp = std::get_if<std::shared_ptr<bulkFillManager>>(&job);
        if (!pp || !*pp || !(*pp)->Value())
            continue;
        bulkFillManager& fill = **pp;
        fill.setRequestContext(ctx);
        // A job that ended itself, or keeps its errors for a later request, still has its
        // load ended when it holds one.
        const bool bLoading = fill.bulkfilling();
        if (bCommits &&
            (bLoading || (!fill.alreadyAutoCommitted() && !fill.saveErrorsAndWarnings()))) {
            if (!fill.alreadyAutoCommitted() && !fill.saveErrorsAndWarnings())
                forgetJobErrors(rows, fill);
            const Status ended = fill.endBulkFill();
            out.bCommitted = out.bCommitted || (bLoading && ended);
            if (bLoading && ended)
                out.asSettledTables.push_back(fill.tableName());
            out.bRefused = out.bRefused || !ended;
            chain = con.chainErrors(chain, errorOf(ended));
        } else if (tx == TransactionText::kRollback) {
            forgetJobErrors(rows, fill);
            const Status rolledBack = fill.rollbackBulkFill();
            if (bLoading && rolledBack) {
                out.asSettledTables.push_back(fill.tableName());
                out.bDiscarded = true;
            }
            chain = con.chainErrors(chain, errorOf(rolledBack));
        }
    }
    return out;
}

// ---- the steps -----------------------------------------------------------------------------

// A receive begins nothing: the request whose reply it reads went out in the transaction its
// send-only call gave it. One sent while requests sent ahead wait for their replies runs in
// the transaction they leave. A send-only request sends its BT ahead of it, without waiting
// for the replies before (its answer is not read: a BT fails only where the request would
// fail the same way), and only when the request itself fits the session's bound.
Status beginTransactionIfNeeded(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    if (rows.m_bCommitRequest || rows.m_bBypassTxCommands || rows.m_bReceiveOnly ||
        con.isAnsiMode() || transactionAhead(con))
        return ok();
    if (rows.m_bSendOnly) {
        if (MaybeError refused = sentAheadRefusal(con, 1))
            return fail(*refused);
        const Bytes message = sessionCommandMessage(con, kBeginTransaction);
        if (ExchangeResult r = sendFollowerContext(con, ctx, message); r.err)
            return fail(*r.err);
        giveUpReply(con, messageRequestNumber(message));
        con.m_bTransactionAhead = true;
        rows.m_bBeganTransaction = true;
        return ok();
    }
    auto st = executeSessionCommand(con, ctx, kBeginTransaction);
    if (st) {
        con.m_bTransactionAhead = true;
        rows.m_bBeganTransaction = true;
    }
    return st;
}

// What became of a transaction command the call sent on its way, run as a request of its
// own under the call's context.
struct CommandOutcome {
    MaybeError err;
    // Known not to have run: nothing of it went out (the context had ended, or the session
    // was closed), the Abort stopped it (3110), or the database refused it (its answer is a
    // failure of its own).
    bool bNotRun = false;
    // It went out and no answer tells what the database did with it.
    bool bLost = false;
};

CommandOutcome runTransactionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                                     std::string_view sCommand) {
    const ResultOutcome r = connectionExecContext(con, ctx, std::string(sCommand), {});
    CommandOutcome out{r.err};
    if (!out.err)
        return out;
    const QuendralRows* pRows = r.result ? r.result->m_rows.get() : nullptr;
    if (!pRows) {  // the session was closed: nothing of it went out
        out.bNotRun = true;
        return out;
    }
    // The database's answer that an Abort ended the command, however it came to be read
    // (the read that took it need not be the Abort's own): the command did not run, and when
    // the call's context has ended, that is the interruption's doing.
    const bool bAbortAnswer = con.getErrorCode(out.err) == kDatabaseCodeRequestAborted;
    if (bAbortAnswer && ctx && ctx->done())
        if (MaybeError interrupt = con.makeInterruptError(ctx->err(), true, out.err))
            out.err = std::move(interrupt);
    out.bNotRun = bAbortAnswer || pRows->requestFate() == RequestFate::NothingSent ||
                  pRows->m_response.spool() == SpoolState::EndedByAbort ||
                  pRows->m_response.failureRead();
    out.bLost = !bAbortAnswer && pRows->requestFate() == RequestFate::Unanswered;
    return out;
}

// The transaction of a call whose automatic commit never ran is rolled back, so that
// nothing of the request stays in it to be committed by a later one. Sent although the
// call's context ended, its answer awaited within the Abort's bounded wait; a session
// whose transaction still stands then is closed, which ends it on the database. Why the
// session was closed, if it was (the transaction is gone all the same).
MaybeError rollbackUncommitted(quendralConnection& con, const platform::ContextPtr& ctx) {
    if (!con.m_bInTransaction || !hasOpenSocket(con))
        return std::nullopt;
    const std::string sContextError =
        ctx ? ctx->err().value_or(platform::kContextCanceled) : platform::kContextCanceled;
    auto [ctxRollback, cancel] = platform::Context::withDeadline(
        platform::Context::background(),
        abortReplyDeadline(con, ctx, sContextError, std::chrono::steady_clock::now()));
    MaybeError err = errorOf(runEndingSessionCommand(con, ctxRollback, con.rollbackCommand()));
    cancel();
    // Rolled back: its answer says so (a failure, 3514, in Quendral mode).
    if (!con.m_bInTransaction)
        return std::nullopt;
    if (hasOpenSocket(con)) {
        QSQL_DEBUG(&con, "The transaction still stands after the ROLLBACK; closing the session");
        alwaysCloseSocket(con, nullptr);
    }
    return err;
}

// What a statement whose answer was not read may have done, by its text: a commit of a form
// that cannot be told apart safely counts as one.
StatementEffect effectOfText(std::string_view sStatement, bool bAnsiMode) {
    const std::vector<std::string_view> asWords = wordsOf(sStatement);
    switch (transactionOfWords(asWords, bAnsiMode)) {
        case TransactionText::kCommit:
        case TransactionText::kUnknown:
            return StatementEffect::Commit;
        case TransactionText::kRollback:
            return StatementEffect::None;
        case TransactionText::kOther:
            break;
    }
    const auto is = [&](std::initializer_list<std::string_view> asExpected) {
        return beginsWithWords(asWords, asExpected);
    };
    if (!bAnsiMode && (is({"BT"}) || is({"BEGIN", "TRANSACTION"})))
        return StatementEffect::Begin;
    if (is({"SELECT"}) || is({"SEL"}) || is({"SHOW"}) || is({"HELP"}))
        return StatementEffect::None;
    return StatementEffect::MaybeWork;
}

// The part of a request that stands although the automatic commit after it did not run: what
// a commit of its own committed. The reply at hand tells what its statements did; those of a
// response that goes on in messages not read are told by the text it answers (unknown for a
// receive-only request whose request sent ahead the session did not keep).
std::optional<CommittedPart> committedByRequest(const QuendralRows& rows, bool bAnsiMode) {
    StatementsSeen seen = rows.m_response.statementsSeen();
    const std::size_t uRead = seen.aEffects.size();
    if (seen.bWhole)
        return committedPart(seen.aEffects, uRead, false, bAnsiMode);
    const auto aEffects = rows.answeredEffects();
    if (!aEffects)
        return committedPart(seen.aEffects, uRead, true, bAnsiMode);
    for (std::size_t i = uRead; i < aEffects->size(); ++i)
        seen.aEffects.push_back((*aEffects)[i]);
    return committedPart(seen.aEffects, uRead, false, bAnsiMode);
}

}  // namespace

std::optional<std::vector<StatementEffect>> statementEffects(std::string_view sNativeSQL,
                                                             bool bAnsiMode) {
    const auto asStatements = numberedStatements(sNativeSQL);
    if (!asStatements)
        return std::nullopt;
    std::vector<StatementEffect> aEffects;
    aEffects.reserve(asStatements->size());
    for (const std::string& sStatement : *asStatements)
        aEffects.push_back(effectOfText(sStatement, bAnsiMode));
    return aEffects;
}

bool transactionAfterText(std::string_view sNativeSQL, bool bAnsiMode, bool bBefore) {
    const auto asStatements = numberedStatements(sNativeSQL);
    if (!asStatements)
        return true;
    // In Quendral mode a BT inside BT ... ET nests: only the ET of the first ends the
    // transaction; a ROLLBACK or ABORT ends it whole.
    std::size_t uDepth = bBefore ? 1 : 0;
    for (const std::string& sStatement : *asStatements) {
        const std::vector<std::string_view> asWords = wordsOf(sStatement);
        const TransactionText tx = transactionOfWords(asWords, bAnsiMode);
        if (bAnsiMode)
            uDepth = tx == TransactionText::kOther ? 1 : 0;
        else if (tx == TransactionText::kCommit)
            uDepth = uDepth > 0 ? uDepth - 1 : 0;
        else if (tx != TransactionText::kOther)
            uDepth = 0;
        else if (effectOfText(sStatement, bAnsiMode) == StatementEffect::Begin)
            ++uDepth;
    }
    return uDepth > 0;
}

std::optional<std::vector<StatementEffect>> QuendralRows::answeredEffects() const {
    if (m_bReceiveOnly)
        return m_optSentAheadEffects;
    return statementEffects(m_sNativeSQL, con().isAnsiMode());
}

std::optional<std::uint32_t> QuendralRows::answeredStatementCount() const {
    if (!m_bReceiveOnly)
        return statementCount(m_sNativeSQL);
    if (!m_optSentAheadEffects)
        return std::nullopt;
    return static_cast<std::uint32_t>(m_optSentAheadEffects->size());
}

Error uncommittedAnswer(const QuendralRows& rows, Error why) {
    const quendralConnection& con = rows.con();
    const auto part = committedByRequest(rows, con.isAnsiMode());
    if (!part)
        return why;
    // Without an automatic commit, what ended the transaction is the interruption alone.
    const std::string_view sEnded =
        rows.m_bCommitRequest
            ? "the automatic commit after the request did not run and the transaction was "
              "rolled back"
            : "the transaction was rolled back";
    if (part->uThrough == 0)
        return con.makeDriverErrorCode(
            why, kErrRequestPartlyUndone,
            "Statements of the request whose answers were not read may have committed work, "
            "which then stands; %v: what the request left uncommitted is undone",
            sEnded);
    if (part->bSure)
        return con.makeDriverErrorCode(
            why, kErrRequestPartlyUndone,
            "Statements 1 through %v of the request were committed by the request itself and "
            "stand; %v: the work of the statements after statement %v is undone",
            part->uThrough, sEnded, part->uThrough);
    return con.makeDriverErrorCode(
        why, kErrRequestPartlyUndone,
        "Statements 1 through %v of the request may have been committed by the request itself "
        "(not all of their answers were read) and then stand; %v: the work of the statements "
        "after statement %v is undone",
        part->uThrough, sEnded, part->uThrough);
}

namespace {

// The automatic COMMIT / ET after the request, under the call's context: the call's answer
// stands once the database answered it with success. One known not to have run (nothing went
// out, or the Abort stopped it) or refused by the database leaves nothing of the request
// committed but what a commit of the request's own committed: the transaction is rolled back
// and the call ends with the interruption (530 / 531) or the refusal, or with 579 saying what
// stands when a commit of the request's own had committed work. One that went out and brought
// no answer that tells (the Abort's answer did not come) leaves it unknown whether the
// request's changes were committed: 570. A send-only request has none: whether it left a
// transaction open comes with its answer, and the receive that reads it commits.
struct AutoCommit {
    MaybeError err;
    // How the transaction ended, when the commit failed so that the request's changes are
    // gone (the commit did not run) or of unknown fate (it went out unanswered).
    std::optional<CommitFate> fate;
};
// The automatic commit that went out behind a request sent ahead, read by the receive of that
// request once the request's reply is read. Given up unread when the request's reply was not
// read (the receive answers for it as for a reply given up) or left no transaction (the
// commit finds nothing to do). Read under the call's context as the commit a request run as
// it is sends, and stopped by an Abort when that context has ended already: answered with
// success, the request's work is committed; refused or stopped by the Abort (the Abort ends
// the transaction), nothing of it stands but what a commit of its own made stand;
// unanswered, the outcome is unknown (570). None when the rest is left to the commits of the
// receive itself (a transaction still stands after it: a nested BT).
std::optional<AutoCommit> receiveCommitAhead(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    const std::uint32_t uCommit = *rows.m_optCommitAhead;
    rows.m_optCommitAhead.reset();
    if (!replyAwaited(con, uCommit))
        return std::nullopt;
    const auto unread = [&](const MaybeError& cause) {
        return AutoCommit{con.makeDriverErrorCode(
                              cause, kErrOutcomeUnknown,
                              "The automatic commit of the request went out with it and the "
                              "call ended before its answer was read, so whether the changes of "
                              "the request were committed is unknown"),
                          CommitFate::Unknown};
    };
    const bool bReplyRead = rows.requestFate() == RequestFate::Answered;
    if (!bReplyRead || !con.m_bInTransaction) {
        giveUpReply(con, uCommit);
        // A single request whose reply went unread answers so (570); the rows a batch's
        // answered segments ran are committed or not as the commit goes.
        if (!bReplyRead && rows.m_bProcessingBatchRequest)
            return unread(std::nullopt);
        return AutoCommit{};
    }
    if (oldestWaitingRequest(con.m_socket.get()) != uCommit) {
        giveUpReply(con, uCommit);
        return std::nullopt;
    }
    // A call whose context has ended stops the commit as it would stop a request of its own:
    // an Abort of it, its answer awaited within the Abort's bounded wait.
    const bool bAbortable = !isFinal(ctx);
    ExchangeResult r = ctx && ctx->done() && bAbortable
                           ? abortEndedContext(con, ctx, uCommit, false)
                           : receiveContext(con, ctx, bAbortable);
    if (r.bNothingSent)
        return unread(r.err);
    MaybeError err = r.err;
    if (!err)
        err = errorOf(processMessageSuccessOrError(con, r.reply, true));
    if (!err) {
        rows.m_bFinishedBefore = true;
        if (con.m_bInTransaction)
            return std::nullopt;
        return AutoCommit{};
    }
    const bool bAnswered = !r.err || r.bAbortEnded || r.bRequestEnded;
    if (!bAnswered)
        return AutoCommit{con.makeDriverErrorCode(
                              err, kErrOutcomeUnknown,
                              "The automatic commit of the request was sent, but its answer did "
                              "not come, so whether the changes of the request were committed is "
                              "unknown"),
                          CommitFate::Unknown};
    if (con.getErrorCode(err) == kDatabaseCodeRequestAborted && ctx && ctx->done())
        if (MaybeError interrupt = con.makeInterruptError(ctx->err(), true, err))
            err = std::move(interrupt);
    // Refused or stopped: the transaction ends with the request's changes unless the database
    // kept it; requests sent ahead after this one have run in it since, so it is not rolled
    // back for them.
    if (con.m_bInTransaction && oldestWaitingRequest(con.m_socket.get()))
        return AutoCommit{con.makeDriverErrorCode(
                              err, kErrOutcomeUnknown,
                              "The automatic commit of the request failed with its transaction "
                              "still standing, and requests sent ahead after it ran in that "
                              "transaction, so whether the changes of the request are committed "
                              "is unknown"),
                          CommitFate::Unknown};
    const MaybeError why = con.chainErrors(err, rollbackUncommitted(con, ctx));
    return AutoCommit{uncommittedAnswer(rows, *why), CommitFate::RolledBack};
}

AutoCommit commitIfNeeded(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    if (!rows.m_bCommitRequest || rows.m_bBypassTxCommands || rows.m_bSendOnly)
        return {};
    if (rows.m_optCommitAhead) {
        if (std::optional<AutoCommit> ahead = receiveCommitAhead(rows, ctx))
            return std::move(*ahead);
    }
    const std::string_view sCommand = con.isAnsiMode() ? kCommitAnsi : kCommitTera;
    for (int n = 0; con.m_bInTransaction; ++n) {
        if (n == kMaxAutoCommits)
            return {con.makeDriverError(
                std::nullopt,
                "The Quendral Database still reports an open transaction after %v automatic "
                "commits",
                n)};
        if (rows.onBulkJobSession()) {
            if (auto st = executeSessionCommand(con, ctx, sCommand); !st)
                return {st.error()};
            rows.m_bFinishedBefore = true;
            continue;
        }
        CommandOutcome commit = runTransactionCommand(con, ctx, sCommand);
        if (!commit.err) {
            rows.m_bFinishedBefore = true;
            continue;
        }
        if (commit.bLost)
            return {con.makeDriverErrorCode(
                        commit.err, kErrOutcomeUnknown,
                        "The automatic commit of the request was sent, but its answer did not "
                        "come, so whether the changes of the request were committed is unknown"),
                    CommitFate::Unknown};
        if (!commit.bNotRun)
            return {commit.err};
        // The transaction it was to end may stand still with the request's changes: it is
        // rolled back so that no later commit stores them.
        const MaybeError why = con.chainErrors(commit.err, rollbackUncommitted(con, ctx));
        return {uncommittedAnswer(rows, *why), CommitFate::RolledBack};
    }
    return {};
}

Status executeChosenPath(QuendralRows& rows, const platform::ContextPtr& ctx,
                         const platform::sql::driver::NamedValues& aBindValues,
                         const BulkRouting& routing) {
    quendralConnection& con = rows.con();
    const SessionKind kind = rows.sessionKind();
    if (rows.m_bCommitRequest && rows.m_sNativeSQL.empty() && !rows.m_bSendOnly &&
        !rows.m_bReceiveOnly && kind == SessionKind::Application)
        return ok();
    if (isCreateProcedureRequest(rows))
        return executeCreateProcedure(rows, ctx);
    if (rows.m_bReceiveOnly && aBindValues.empty())
        if (auto received = receiveSentAheadBatch(rows, ctx))
            return *received;
    if (aBindValues.empty() && !rows.m_fileImporter)
        return executeSQLRequest(rows, ctx, kNoBoundRows, false, {});
    if (kind == SessionKind::BulkLoad && !con.m_bulkfillBindMetadata.empty())
        return executeBulkLoadData(rows, ctx, aBindValues);
    if (kind == SessionKind::BulkExport)
        return applyExportSessionMetadata(rows, ctx, aBindValues);
    if (rows.m_fileImporter)
        return executeFileImport(rows, ctx);
    const bool bBatch = routing.jobMetadata ? routing.bJobBatch : batchOf(aBindValues) != nullptr;
    if (bBatch) {
        const platform::sql::Batch* pBatch = batchOf(aBindValues);
        if (!pBatch)
            return fail(con.makeDriverError(std::nullopt, "The batch holds no rows"));
        return executeBatch(rows, ctx, *pBatch,
                            routing.jobMetadata ? &*routing.jobMetadata : nullptr);
    }
    return runOrdinaryRequest(rows, ctx, aBindValues,
                              routing.jobMetadata ? &*routing.jobMetadata : nullptr);
}

// Steps after the translation up to the request; the rows' error, and the
// rows to hand back when a bulk export replaced them.
struct RunOutcome {
    MaybeError err;
    std::shared_ptr<QuendralRows> pResultRows{};
};

RunOutcome runRequest(const std::shared_ptr<QuendralRows>& pRows, platform::ContextPtr ctx,
                      const platform::sql::driver::NamedValues& aBindValues) {
    QuendralRows& rows = *pRows;
    quendralConnection& con = rows.con();
    if (rows.m_uRowsHandle != 0) {
        if (auto st = registerRowsHandle(con.errorOrigin(), rows.m_uRowsHandle, pRows); !st)
            return {st.error()};
    }
    if (rows.m_bNoExecute) {
        rows.m_response.setFakeState(kFakeRowPending);
        return {};
    }
    // The error list of the text is that of its last execution: a request that
    // runs it (one row, or a batch that stores its own) begins without the list of
    // the one before. A receive-only request only reads an earlier one's answer.
    if (!rows.m_bReceiveOnly)
        con.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
    rows.m_batchOutcome.reset();
    // A bulk job runs under the request's own context, each of its sessions' requests under
    // the request's time-out (see bulkManager::setRequestContext).
    const platform::ContextPtr ctxJob = ctx;
    platform::CancelFunc cancelDeadline;
    if (rows.m_uRequestTimeout > 0) {
        auto [c, cancel] =
            platform::Context::withTimeout(ctx ? ctx : platform::Context::background(),
                                           std::chrono::seconds(rows.m_uRequestTimeout));
        ctx = c;
        cancelDeadline = cancel;
    }
    struct Cleanup {
        platform::CancelFunc& cancel;
        QuendralRows& rows;
        ~Cleanup() {
            if (cancel)
                cancel();
            if (rows.m_fileImporter) {
                (void)rows.m_fileImporter->close();
                rows.m_fileImporter.reset();
            }
        }
    } cleanup{cancelDeadline, rows};

    if (!rows.m_sCSVPathName.empty()) {
        // The file is read under the request's context, its time-out included.
        auto importer =
            newFileImporter(rows.m_sCSVPathName, kFileTypeImportCSV, rows.m_sFieldSeparator,
                            rows.m_sFieldQuote, {}, fileInterruption(con, ctx));
        if (!importer)
            return {con.makeDriverErrorCode(
                importer.error(), 542,
                "Escape function QUENDRAL_READ_CSV specifies an inaccessible file %v",
                rows.m_sCSVPathName)};
        rows.m_fileImporter = std::move(*importer);
    }
    BulkRouting routing;
    if (rows.m_bTryBulkFill || rows.m_bRequireBulkFill)
        routing = routeBulkFill(rows, ctxJob, aBindValues);
    else if (rows.m_bTryBulkDrain || rows.m_bRequireBulkDrain)
        routing = routeBulkDrain(rows, ctxJob, aBindValues);
    if (routing.bDone || routing.err)
        return {routing.err, routing.pResultRows};

    const PendingLoads settled = settlePendingBulkLoads(rows, ctxJob);
    const MaybeError& pending = settled.err;
    if (settled.bRefused)
        return {pending};
    if (auto st = beginTransactionIfNeeded(rows, ctx); !st)
        return {con.chainErrors(pending, st.error())};
    MaybeError err = errorOf(executeChosenPath(rows, ctx, aBindValues, routing));
    // A single request answers by its fate; the rows of batches and imports by theirs.
    if (err && !rows.m_bProcessingBatchRequest && !rows.onBulkJobSession())
        err = requestFailure(con.errorOrigin(), rows.requestFate(), *err);
    AutoCommit commit;
    if (!settled.bCommitted) {
        commit = commitIfNeeded(rows, ctx);
    } else {
        auto [ctxFinish, cancelFinish] =
            settlingContext(con, ctx, rows.m_uRequestTimeout, kMinAbortReplyWait);
        commit = commitIfNeeded(rows, ctxFinish);
        cancelFinish();
    }
    if (commit.fate && commit.err)
        err = answerUncommitted(rows, ctx, err, *commit.err, *commit.fate);
    else
        err = chainError(err, commit.err);
    if (err)
        err = con.chainErrors(err, settledLoadsNote(con, settled));
    return {con.chainErrors(pending, err)};
}

}  // namespace

// ---- the rows object -------------------------------------------------------------------------

QuendralRows::QuendralRows(std::shared_ptr<const quendralStatement> stmt, bool bResultSetExpected)
    : NativeSQLFields(nativeSQLDefaults(stmt->con())),
      m_stmt(std::move(stmt)),
      m_response(m_stmt->con(), {},
                 [this](std::span<const Bytes> aParcels) { return sendContinue(*this, aParcels); }),
      m_uLogMask(m_stmt->con().logMask()),
      m_bControlSession(m_stmt->con().m_params->M_uConnectFunction == 1),
      m_sessionKind(sessionKindOf(m_stmt->con().m_params->M_sPartition)) {
    const quendralConnection& con = m_stmt->con();
    const ConParams& p = *con.m_params;
    const config& c = configOf(con);
    m_bUseLOB = bResultSetExpected && p.M_bLOBSupport && c.M_uMultipartParcelAndLOBSupport > 0;
    m_bWantSIP = p.M_bSIPSupport && c.M_uSIPResponseSupport > 0;
    m_bSendSIP = p.M_bSIPSupport && c.M_uSIPRequestSupport > 0;
    m_bWantBigRows =
        std::min(c.M_uMaxAvailableBytesInResponseRow, p.M_uMaxMessageBodySize) > kBigRowThreshold;
    m_uRequestLimit = std::min(c.M_uMaxRequestSizeInBytes, p.M_uMaxMessageBodySize);
    m_uResponseLimit = std::min(c.M_uMaxResponseSizeInBytes, p.M_uMaxMessageBodySize);
}

QuendralRows::~QuendralRows() = default;

quendralConnection& QuendralRows::con() const {
    return m_stmt->con();
}

std::string QuendralRows::String() const {
    const ResponseReader& r = m_response;
    return formatText(
        "%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v "
        "params=%v cols=%v",
        m_stmt.get(), static_cast<const void*>(this), m_bNoExecute, r.fakeState(), freedSpool(),
        m_bClosed.load(), m_uRequestNumber, r.m_uStatementNumber, r.m_uActivityType,
        r.m_uActivityCount, r.metadata().m_aParamMetadata.size(),
        r.metadata().m_aColumnMetadata.size());
}

namespace {

// A receive that gave up the reply it was to read, unread, answers for the request that
// reply was of: it went out and ran or not, and nothing will tell (570, the interruption
// as its cause).
Error unreadReplyAnswer(QuendralRows& rows, const Error& err) {
    if (rows.onBulkJobSession())
        return err;  // the job tells what became of its own requests
    rows.m_response.noteFate(RequestFate::Unanswered);
    if (getErrorCode(err) == kErrOutcomeUnknown)
        return err;
    return requestFailure(rows.con().errorOrigin(), RequestFate::Unanswered, err);
}

// The automatic commit sent ahead behind the request a receive reads goes with the receive:
// whatever way the call ends, a reply of it still awaited is given up, so that the next
// receive reads the next request's reply.
class CommitAheadRelease {
public:
    explicit CommitAheadRelease(QuendralRows& rows) : m_rows(rows) {}
    CommitAheadRelease(const CommitAheadRelease&) = delete;
    CommitAheadRelease& operator=(const CommitAheadRelease&) = delete;
    ~CommitAheadRelease() {
        if (m_rows.m_optCommitAhead)  // nothing happens to a reply taken or given up already
            giveUpReply(m_rows.con(), *m_rows.m_optCommitAhead);
        m_rows.m_optCommitAhead.reset();
    }

private:
    QuendralRows& m_rows;
};

// A request whose context ended before it ran (before the call, or while it waited
// for the session) runs nothing: 530 / 531, nothing sent. A receive gives up the
// reply it would have read, as a receive that a cancel ends before it waits does, so
// that the next receive reads the next reply.
MaybeError endedBeforeRunning(QuendralRows& rows, const platform::ContextPtr& ctx) {
    if (!ctx || !ctx->done())
        return std::nullopt;
    quendralConnection& con = rows.con();
    rows.m_response.noteFate(RequestFate::NothingSent);
    const Error interrupted = *con.makeInterruptError(ctx->err(), false);
    if (!rows.m_bReceiveOnly)
        return interrupted;
    // The commit sent behind the request whose reply it gives up goes with it.
    takeOnSentAheadRequest(rows);
    const CommitAheadRelease commitAhead(rows);
    if (giveUpSentAheadBatch(con))
        return unreadReplyAnswer(rows, interrupted);
    if (!oldestWaitingRequest(con.m_socket.get()))
        return interrupted;
    return unreadReplyAnswer(rows, receiveContext(con, ctx, false).err.value_or(interrupted));
}

// Whether the text names the receive-only scope (in any case): only such a text can be a
// receive-only request.
bool namesReceiveOnlyScope(std::string_view sText) {
    constexpr std::string_view kScope = "request_scope_receive_only";
    const auto sameLetter = [](char a, char b) {
        return qngss::foldASCII(a) == qngss::foldASCII(b);
    };
    return std::search(sText.begin(), sText.end(), kScope.begin(), kScope.end(), sameLetter) !=
           sText.end();
}

// A translation its context ended may have stopped before the clause that makes the request
// receive-only (the host's rows handle clause comes first): whether it is one is read from a
// translation of its own, without the context, made only when the text names that scope.
// Nothing of the session changes: the translation notes the request's fields alone.
bool isReceiveOnlyText(quendralConnection& con, std::string_view sText) {
    if (!namesReceiveOnlyScope(sText))
        return false;
    NativeSQLFields fields = nativeSQLDefaults(con);
    return toNativeSQL(con, sText, fields, nullptr) && fields.m_bReceiveOnly;
}

// A receive-only request that an interruption (a cancel, its time-out) ended before it read
// the reply it waits for, request uAwaited's, gives that reply up as one that ended before it
// ran: the next receive reads the next reply, and this one answers as one whose reply went
// unread. One that read it, or gave it up, leaves the session and its answer as they are.
Error giveUpUnreadReply(QuendralRows& rows, const platform::ContextPtr& ctx, const Error& err,
                        std::uint32_t uAwaited) {
    quendralConnection& con = rows.con();
    const std::int64_t nCode = con.getErrorCode(err);
    if (!wasInterrupted(ctx) && nCode != kErrRequestCanceled && nCode != kErrRequestTimeout)
        return err;
    if (oldestWaitingRequest(con.m_socket.get()) != uAwaited)
        return err;
    QSQL_DEBUG(&con, "The receive ended before it read the reply of request %v: given up",
               uAwaited);
    if (!giveUpSentAheadBatch(con))
        giveUpReply(con, uAwaited);
    return unreadReplyAnswer(rows, err);
}

// Every deferred LOB the call registered goes with the call, on every way out
// of it: the driver's refusal before anything was sent, the database's, an
// interruption, success. Each request releases its own at its reply; this
// takes what no request carried.
class CallLobs {
public:
    explicit CallLobs(QuendralRows& rows) : m_rows(rows) {}
    CallLobs(const CallLobs&) = delete;
    CallLobs& operator=(const CallLobs&) = delete;
    ~CallLobs() {
        for (const std::int32_t nToken : m_rows.m_anDeferredLobTokens)
            (void)takeDeferredLob(m_rows.con(), nToken);
        m_rows.m_anDeferredLobTokens.clear();
    }

private:
    QuendralRows& m_rows;
};

// The steps of newQuendralRows after the translation: the rows to hand back
// (a bulk export hands back its control rows) and the error.
RowsOutcome runTranslatedRows(const std::shared_ptr<QuendralRows>& pRows,
                              const platform::ContextPtr& ctx,
                              const platform::sql::driver::NamedValues& aBindValues) {
    QuendralRows& rows = *pRows;
    quendralConnection& con = rows.con();
    const CallLobs lobs(rows);
    if (!aBindValues.empty() && !rows.m_sCSVPathName.empty())
        return {pRows, con.makeDriverErrorCode(std::nullopt, 540,
                                               "Bound parameter values cannot be specified when "
                                               "using escape function QUENDRAL_READ_CSV")};
    QSQL_DEBUG(&con,
               "newQuendralRows: m_uRowsHandle=%v m_uRequestTimeout=%v m_bUseLOB=%v m_bWantSIP=%v "
               "m_byRPO=%c m_byLOBSelect=%c m_sNativeSQL=%v",
               rows.m_uRowsHandle, rows.m_uRequestTimeout, rows.m_bUseLOB, rows.m_bWantSIP,
               rows.m_byRPO, rows.m_byLOBSelect, rows.m_sNativeSQL);
    const std::optional<std::uint32_t> awaited =
        rows.m_bReceiveOnly ? oldestWaitingRequest(con.m_socket.get()) : std::nullopt;
    if (awaited)
        takeOnSentAheadRequest(rows);
    const CommitAheadRelease commitAhead(rows);
    if (MaybeError err = endedBeforeRunning(rows, ctx))
        return {pRows, std::move(err)};
    // The call goes ahead: the session takes the switches its text asked for (its bulk job
    // runs under them), and keeps them only when the call succeeds: a call that failed
    // changed nothing of the session.
    const SessionSwitches undo = applySessionSwitches(con, rows.m_sessionSwitches);
    rows.m_bRunningRequest = true;
    RunOutcome run = runRequest(pRows, ctx, aBindValues);
    rows.m_bRunningRequest = false;
    // A request run as it is, answered, is the last one the session sent: a request sent ahead
    // after it runs in the transaction its answer left.
    if (!rows.m_bSendOnly && !rows.m_bReceiveOnly && rows.requestFate() == RequestFate::Answered)
        con.m_bTransactionAhead = con.m_bInTransaction;
    if (run.err && awaited)
        run.err = giveUpUnreadReply(rows, ctx, *run.err, *awaited);
    if (!undo.empty() && run.err)
        (void)applySessionSwitches(con, undo);
    return {run.pResultRows ? run.pResultRows : pRows, run.err};
}

// newQuendralRows, the text's translation kept by the caller when pKept is
// given.
RowsOutcome makeRows(std::shared_ptr<const quendralStatement> stmt, const platform::ContextPtr& ctx,
                     const platform::sql::driver::NamedValues& aBindValues, bool bResultSetExpected,
                     const KeptText* pKept) {
    quendralConnection& con = stmt->con();
    TraceScope trace(con.logMask(), "newQuendralRows");
    trace.enter("%v bind=%v", stmt.get(), aBindValues.size());
    auto pRows = std::make_shared<QuendralRows>(std::move(stmt), bResultSetExpected);
    QuendralRows& rows = *pRows;
    if (ctx && ctx != platform::Context::background())
        rows.m_ctxRequest = ctx;
    QSQL_DEBUG(&con,
               "newQuendralRows: m_bUseLOB=%v m_bWantSIP=%v m_bSendSIP=%v m_uResponseLimit=%v",
               rows.m_bUseLOB, rows.m_bWantSIP, rows.m_bSendSIP, rows.m_uResponseLimit);
    const std::string& sText = rows.statement().requestText();
    // The translation is a step of the call: the call's context ends it, and so
    // does the request's time-out as the connection sets it (a time-out the text
    // sets is known only once it is translated).
    platform::ContextPtr ctxTranslate = ctx;
    platform::CancelFunc cancelTranslate;
    if (rows.m_uRequestTimeout > 0)
        std::tie(ctxTranslate, cancelTranslate) =
            platform::Context::withTimeout(ctx ? ctx : platform::Context::background(),
                                           std::chrono::seconds(rows.m_uRequestTimeout));
    Status translated =
        pKept ? toNativeSQLKept(con, sText, pKept->uHead, rows, pKept->kept, ctxTranslate)
              : toNativeSQL(con, sText, rows, ctxTranslate);
    // A translation the context ended is a call that ended before it ran: nothing of it
    // went out (and a receive gives up its reply).
    MaybeError err;
    if (!translated) {
        if (wasInterrupted(ctxTranslate) && !rows.m_bReceiveOnly)
            rows.m_bReceiveOnly = isReceiveOnlyText(con, sText);
        err = endedBeforeRunning(rows, ctxTranslate);
        if (!err)
            err = translated.error();
    }
    if (cancelTranslate)
        cancelTranslate();
    if (err) {
        trace.leave("%v", pRows.get());
        return {pRows, std::move(err)};
    }
    RowsOutcome out = runTranslatedRows(pRows, ctx, aBindValues);
    trace.leave("%v", out.rows.get());
    return out;
}

}  // namespace

RowsOutcome newQuendralRows(std::shared_ptr<const quendralStatement> stmt,
                            const platform::ContextPtr& ctx,
                            const platform::sql::driver::NamedValues& aBindValues,
                            bool bResultSetExpected) {
    return makeRows(std::move(stmt), ctx, aBindValues, bResultSetExpected, nullptr);
}

RowsOutcome newQuendralRows(std::shared_ptr<const quendralStatement> stmt,
                            const platform::ContextPtr& ctx,
                            const platform::sql::driver::NamedValues& aBindValues,
                            bool bResultSetExpected, const KeptText& kept) {
    return makeRows(std::move(stmt), ctx, aBindValues, bResultSetExpected, &kept);
}

RowsOutcome rerunQuendralRows(const std::shared_ptr<QuendralRows>& pRows,
                              const platform::ContextPtr& ctx,
                              const platform::sql::driver::NamedValues& aBindValues) {
    QuendralRows& rows = *pRows;
    if (auto st = requireSocket(rows.con()); !st)
        return {pRows, st.error()};
    // A send-only request's rows read no response.
    if (!rows.m_bSendOnly)
        rows.forgetResponse();
    rows.m_ctxRequest = ctx != platform::Context::background() ? ctx : nullptr;
    return runTranslatedRows(pRows, ctx, aBindValues);
}

void QuendralRows::forgetResponse() {
    m_response.restart();
    m_uRequestNumber = 0;
    m_bAbortSent = false;
    m_bReadAbortSent = false;
    m_bFinishedBefore = false;
    m_optAbortCause.reset();
    m_anDeferredLobTokens.clear();
    m_pRowBlock.reset();
    m_aValueRow.clear();
    m_pDrainBlock = nullptr;
    m_bDrainBlockQuiet = false;
}

Result<std::shared_ptr<QuendralRows>> rowsOrClosedError(RowsOutcome outcome) {
    if (!outcome.err)
        return std::move(outcome.rows);
    if (outcome.rows)
        (void)outcome.rows->closeRows();
    return fail(*outcome.err);
}

}  // namespace quendralsql
