// The request paths beyond one Start message: a batch in segments, a CSV
// file imported segment by segment, a procedure text in segments, and the
// export of the result sets to CSV files.
#include "quendralsql/QuendralRowsExecute.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "quendralsql/CallBudget.h"
#include "quendralsql/Config.h"
#include "quendralsql/Driver.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsBatchSegments.h"
#include "quendralsql/QuendralRowsElicit.h"
#include "quendralsql/QuendralRowsEscParams.h"
#include "quendralsql/QuendralRowsExport.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/QuendralRowsProcedure.h"

namespace quendralsql {

namespace {

MaybeError interruptError(const QuendralRows& rows, const platform::ContextPtr& ctx,
                          bool bAbortSent) {
    return rows.con().makeInterruptError(ctx ? ctx->err() : std::nullopt, bAbortSent);
}

// What the failed request of a segment (of a batch or a file import) leaves of the batch.
BatchState segmentState(const QuendralRows& rows, const platform::ContextPtr& ctx) {
    return {wasInterrupted(ctx),   rows.m_bAbortSent,  rows.con().isAnsiMode(),
            rows.m_bCommitRequest, rows.requestFate(), !hasOpenSocket(rows.con())};
}

// The request's parcels other than its data, whose size the segments of a
// batch leave room for.
Result<std::uint64_t> segmentBudget(const QuendralRows& rows,
                                    std::span<const bindMetadata> aMetadata) {
    const quendralConnection& con = rows.con();
    std::vector<Bytes> aOther;
    aOther.push_back(makeParcel(
        PCLOPTIONS, {ByteView(composeOptionsParcel(requestOptionsOf(rows), configOf(con)))}));
    aOther.push_back(makeParcel(
        PCLINDICREQ, {ByteView(reinterpret_cast<const std::uint8_t*>(rows.m_sNativeSQL.data()),
                               rows.m_sNativeSQL.size())}));
    if (rows.m_bSendSIP) {
        aOther.push_back(composeStatementInfoParcel(aMetadata));
        aOther.push_back(makeParcel(PCLSTATEMENTINFOEND, {}));
    } else {
        auto description = composeDataInfoParcel(con.errorOrigin(), rows.m_bUseLOB, aMetadata);
        if (!description)
            return fail(description.error());
        aOther.push_back(std::move(*description));
    }
    aOther.push_back(composeResponseParcel(false, rows.m_uResponseLimit));
    return batchSegmentBudget(rows.m_uRequestLimit, aOther);
}

BindContext bindContextOf(QuendralRows& rows, const platform::ContextPtr& ctxCall) {
    BindContext ctx;
    ctx.ctx = ctxCall;
    ctx.origin = rows.con().errorOrigin();
    ctx.uLogMask = rows.logMask();
    if (hasTraceLog(ctx.uLogMask))
        ctx.sSubject = rows.String();
    ctx.bWantSIP = rows.m_bWantSIP;
    ctx.bSendSIP = rows.m_bSendSIP;
    if (rows.m_mapParameterDataTypes)
        ctx.pParameterDataTypes = &*rows.m_mapParameterDataTypes;
    // A send-only request's uploads would be asked for before its answer,
    // which a later request reads: its values go inline or not at all.
    if (rows.m_bSendOnly)
        ctx.sInlineOnly = "a send-only request (REQUEST_SCOPE_SEND_ONLY)";
    else
        ctx.registerDeferredLob = [&rows](platform::sql::Bytes aby) -> Result<std::uint32_t> {
            const std::int32_t nToken = registerDeferredLob(
                rows.con(), std::vector<std::uint8_t>(aby.span().begin(), aby.span().end()));
            rows.m_anDeferredLobTokens.push_back(nToken);
            return static_cast<std::uint32_t>(nToken);
        };
    ctx.convertMappedValue = [&rows, reg = ctx.registerDeferredLob](
                                 const escParamDataTypeMetadata& declared, bindMetadata& bm,
                                 const platform::sql::Value& v) {
        TraceScope trace(rows.logMask(), "convertMappedValue");
        trace.enter("%v %v", &rows, declared.m_uDataType);
        QuendralValue q = convertMappedValue(declared, bm, v, reg, rows.con().isAnsiMode());
        trace.leave("%v %v", &rows, q.m_uCookedDataType);
        return q;
    };
    return ctx;
}

}  // namespace

BindContext requestBindContext(QuendralRows& rows, const platform::ContextPtr& ctx) {
    return bindContextOf(rows, ctx);
}

// ---- batches ---------------------------------------------------------------------------

namespace {

// Whether the batch's rows may go without typed values: they qualify. The
// check then stands for validateBatchValues and writes its lines; whatever
// the log level, the same rows take the same way.
std::optional<std::vector<bindMetadata>> directMetadata(const BindContext& bindCtx,
                                                        const platform::sql::Batch& batch) {
    auto aMetadata = directBatchMetadata(bindCtx, batch);
    if (aMetadata && (hasTraceLog(bindCtx.uLogMask) || hasDebugLog(bindCtx.uLogMask)))
        [[unlikely]] {
        TraceScope trace(bindCtx.uLogMask, "validateBatchValues");
        trace.enter("%v", bindCtx.sSubject);
        if (hasDebugLog(bindCtx.uLogMask))
            for (std::size_t r = 0; r < batch.size(); ++r) {
                const std::span<const platform::sql::Value> aRow = batch.row(r);
                for (std::size_t c = 0; c < aRow.size(); ++c)
                    QSQL_DEBUG(bindCtx.uLogMask, "validateBatchValues: iParam=%v TypeOf=%v", c,
                               hostTypeName(aRow[c]));
            }
    }
    return aMetadata;
}

// Runs the segments between the bounds b (fnSegment sends rows [start, end), or reads the
// answer of the segment of a batch sent ahead, pSentAhead) and keeps the outcome of every
// row. A batch sent in send-only scope files itself for the receive that reads its answers.
Status executeSegments(QuendralRows& rows, const platform::ContextPtr& ctx,
                       std::span<const std::uint32_t> b,
                       const std::function<Status(std::uint32_t, std::uint32_t)>& fnSegment,
                       const sentAheadRequest* pSentAhead = nullptr);

void fileSentAhead(QuendralRows& rows, const platform::ContextPtr& ctx, sentAheadRequest sent);

}  // namespace

Status executeBatch(QuendralRows& rows, const platform::ContextPtr& ctx,
                    const platform::sql::Batch& batch,
                    const std::vector<bindMetadata>* pJobMetadata) {
    const ErrorOrigin origin = rows.con().errorOrigin();
    rows.m_bProcessingBatchRequest = true;
    const BindContext bindCtx = bindContextOf(rows, ctx);
    if (const auto direct = directMetadata(bindCtx, batch)) {
        // The host values go straight into each segment's request.
        const std::vector<bindMetadata>& aMetadata = pJobMetadata ? *pJobMetadata : *direct;
        auto budget = segmentBudget(rows, aMetadata);
        if (!budget)
            return fail(budget.error());
        // Each row's parcel length is worked out once: the bounds and the
        // segments' requests read it.
        const std::vector<std::size_t> auLengths =
            DirectRowsSource(batch, *direct, rows.m_bUseLOB, 0, batch.size()).parcelLengths();
        const DirectRowsSource all(batch, *direct, rows.m_bUseLOB, 0, batch.size(), auLengths);
        auto bounds = calculateBatchSegmentSizes(origin, all, *budget);
        if (!bounds)
            return fail(bounds.error());
        return executeSegments(rows, ctx, *bounds, [&](std::uint32_t uStart, std::uint32_t uEnd) {
            const DirectRowsSource segment(batch, *direct, rows.m_bUseLOB, uStart, uEnd - uStart,
                                           std::span(auLengths).subspan(uStart, uEnd - uStart));
            return executeSQLRequest(rows, ctx, segment, true, aMetadata);
        });
    }
    auto values = validateBatchValues(bindCtx, batch);
    if (!values)
        return fail(values.error());
    const std::vector<bindMetadata>& aMetadata = pJobMetadata ? *pJobMetadata : values->aMetadata;
    auto budget = segmentBudget(rows, aMetadata);
    if (!budget)
        return fail(budget.error());
    auto bounds = calculateBatchSegmentSizes(origin, values->aRows, *budget, rows.m_bUseLOB);
    if (!bounds)
        return fail(bounds.error());
    return executeSegments(rows, ctx, *bounds, [&](std::uint32_t uStart, std::uint32_t uEnd) {
        const std::span<const QuendralRow> segment(values->aRows.data() + uStart, uEnd - uStart);
        return executeSQLRequest(rows, ctx, segment, true, aMetadata);
    });
}

namespace {

// The answers of a batch sent ahead were not all read: the rest are given up, the database
// answering them to no one.
void giveUpAnswers(quendralConnection& con, std::span<const std::uint32_t> auRequests) {
    for (std::uint32_t uRequest : auRequests)
        if (replyAwaited(con, uRequest))
            giveUpReply(con, uRequest);
}

Status executeSegments(QuendralRows& rows, const platform::ContextPtr& ctx,
                       std::span<const std::uint32_t> b,
                       const std::function<Status(std::uint32_t, std::uint32_t)>& fnSegment,
                       const sentAheadRequest* pSentAhead) {
    quendralConnection& con = rows.con();
    const ErrorOrigin origin = con.errorOrigin();
    const std::uint32_t n = b.back();
    const std::size_t k = b.size() - 1;
    // Sent ahead, the replies of all its segments must fit what the session holds.
    if (rows.m_bSendOnly && !pSentAhead)
        if (MaybeError refused = sentAheadRefusal(con, k))
            return fail(*refused);
    BatchOutcome outcome(rows.m_response.m_batchStatementErrorMap, n);
    // The rows affected by the batch: the activity counts of all segments.
    std::uint64_t uAffected = 0;
    // Sent ahead in send-only scope: the request of each segment sent.
    std::vector<std::uint32_t> auSent;
    bool bFailed = false;
    for (std::size_t i = 0; i < k; ++i) {
        rows.m_uBatchSegmentStartRow = b[i];
        // Each segment's reply states its own outcome.
        rows.m_response.m_uStatementNumber = 0;
        Status st = fnSegment(b[i], b[i + 1]);
        if (st) {
            uAffected += rows.m_response.m_uActivityCount;
            if (rows.m_bSendOnly) {
                outcome.sentUnanswered(b[i], b[i + 1]);
                auSent.push_back(rows.m_uRequestNumber);
            }
            if (rows.m_bAbortSent && i + 1 < k) {
                // The segments after it went out already when their answers are read now.
                if (pSentAhead)
                    outcome.sentUnanswered(b[i + 1], n);
                outcome.abortedAfterSegment(rows.m_bCommitRequest, b[i + 1],
                                            interruptError(rows, ctx, true));
                bFailed = true;
                break;
            }
            continue;
        }
        bFailed = true;
        QSQL_DEBUG(&con,
                   "Batch request failed while executing segment %v of %v before row %v "
                   "(m_bTryBulkFill = %v, isAnsiMode = %v, m_bCommitRequest = %v, wasInterrupted "
                   "= %v & m_bAbortSent = %v).",
                   i + 1, k, b[i] + 1, rows.m_bTryBulkFill, con.isAnsiMode(), rows.m_bCommitRequest,
                   wasInterrupted(ctx), rows.m_bAbortSent);
        BatchState state = segmentState(rows, ctx);
        if (pSentAhead && (state.bInterrupted || state.fate == RequestFate::NothingSent)) {
            // The segment went out before: a read of its answer that ended without it
            // cannot tell what the database did with its rows, nor with those of the
            // segments after it, which went out as well.
            if (!state.bAbortSent || state.fate == RequestFate::Unanswered)
                state.fate = RequestFate::Unanswered;
            else
                state.fate = RequestFate::Answered;
            if (batchSegmentFailure(state, b[i], b[i + 1], n).bStop && i + 1 < k)
                outcome.sentUnanswered(b[i + 1], n);
        }
        const SegmentFailure f = outcome.segmentFailed(state, b[i], b[i + 1], st.error());
        if ((state.bInterrupted || state.bAbortSent) && f.bStop && f.uFirstRow == b[i] + 1)
            QSQL_DEBUG(&con, "Interrupted while processing batch segment starting at row %v",
                       b[i] + 1);
        if (f.bStop)
            break;
    }
    rows.m_response.m_uActivityCount = uAffected;
    // The list is read on this session: once it is closed, or its connection's close ended
    // the batch, the error says what it holds.
    const MaybeError batchErr = outcome.finish(origin, rows.m_bTryBulkFill,
                                               hasOpenSocket(con) && !endedByConnectionClose(ctx));
    const std::string& sListKey = pSentAhead ? pSentAhead->sNativeSQL : rows.m_sNativeSQL;
    con.m_mapRequestToErrors[sListKey] =
        batchErrorTexts(origin, rows.m_response.m_batchStatementErrorMap, n);
    rows.m_batchOutcome.emplace(outcome);
    rows.m_sBatchListKey = sListKey;
    if (pSentAhead) {
        giveUpAnswers(con, pSentAhead->auRequests);
    } else if (rows.m_bSendOnly && bFailed) {
        // The batch's answer is its error: what the segments sent ahead bring is not read.
        giveUpAnswers(con, auSent);
    } else if (rows.m_bSendOnly && !auSent.empty()) {
        fileSentAhead(rows, ctx,
                      sentAheadRequest{std::nullopt, rows.m_bCommitRequest, rows.m_sNativeSQL,
                                       std::vector<std::uint32_t>(b.begin(), b.end()),
                                       std::move(auSent), rows.m_bTryBulkFill});
    }
    return toStatus(batchErr);
}

}  // namespace

MaybeError answerUncommitted(QuendralRows& rows, const platform::ContextPtr& ctx,
                             const MaybeError& err, const Error& why, CommitFate fate) {
    if (!rows.m_batchOutcome || !rows.m_batchOutcome->anyRowListed())
        return chainError(err, why);
    quendralConnection& con = rows.con();
    const ErrorOrigin origin = con.errorOrigin();
    BatchOutcome& outcome = *rows.m_batchOutcome;
    outcome.uncommitted(origin, why, fate == CommitFate::Unknown);
    const MaybeError batchErr = outcome.finish(origin, rows.m_bTryBulkFill,
                                               hasOpenSocket(con) && !endedByConnectionClose(ctx));
    con.m_mapRequestToErrors[rows.m_sBatchListKey] =
        batchErrorTexts(origin, rows.m_response.m_batchStatementErrorMap, outcome.rowCount());
    return batchErr ? batchErr : chainError(err, why);
}

namespace {

// Whether an answer of the request sent ahead (its commit's included) is still awaited.
bool awaitsAnswer(const quendralConnection& con, const sentAheadRequest& sent) {
    return std::ranges::any_of(sent.auRequests,
                               [&con](std::uint32_t u) { return replyAwaited(con, u); }) ||
           (sent.optCommitAhead && replyAwaited(con, *sent.optCommitAhead));
}

// The request sent ahead whose answer comes next on the session: the one whose first
// message still awaited is the oldest request awaited. Answers are read (or given up) in the
// order their requests went out, so the requests at the front none of whose answers are
// awaited any more leave the session's list: one look at the first still awaited, not at all
// of them, on every send and receive.
std::vector<sentAheadRequest>::iterator sentAheadAnsweredNext(quendralConnection& con) {
    std::vector<sentAheadRequest>& aRequests = con.m_aSentAheadRequests;
    aRequests.erase(aRequests.begin(),
                    std::ranges::find_if(aRequests, [&con](const sentAheadRequest& sent) {
                        return awaitsAnswer(con, sent);
                    }));
    const std::optional<std::uint32_t> oldest = oldestWaitingRequest(con.m_socket.get());
    if (!oldest)
        return aRequests.end();
    return std::ranges::find_if(aRequests, [&](const sentAheadRequest& sent) {
        return sent.auRequests.front() == *oldest;
    });
}

// The same, taken out of the session's list.
std::optional<sentAheadRequest> takeSentAheadRequest(quendralConnection& con) {
    const auto it = sentAheadAnsweredNext(con);
    if (it == con.m_aSentAheadRequests.end())
        return std::nullopt;
    sentAheadRequest sent = std::move(*it);
    con.m_aSentAheadRequests.erase(it);
    return sent;
}

}  // namespace

bool transactionAhead(quendralConnection& con) {
    (void)sentAheadAnsweredNext(con);  // drops the requests whose answers were all read
    return con.m_aSentAheadRequests.empty() ? con.m_bInTransaction : con.m_bTransactionAhead;
}

namespace {

// The automatic commit of a request that went out in send-only scope, sent right behind
// it when the request commits on its own and may leave a transaction standing: its request
// number, none when it did not go out (the receive then commits as a request run as it is
// does).
std::optional<std::uint32_t> sendCommitAhead(QuendralRows& rows, const platform::ContextPtr& ctx,
                                             bool bMayLeaveTransaction) {
    quendralConnection& con = rows.con();
    if (!rows.m_bCommitRequest || rows.m_bBypassTxCommands || rows.onBulkJobSession() ||
        !bMayLeaveTransaction)
        return std::nullopt;
    const Bytes message = sessionCommandMessage(con, con.isAnsiMode() ? "COMMIT" : "ET");
    if (sendFollowerContext(con, ctx, message).err)
        return std::nullopt;
    QSQL_DEBUG(&con, "The automatic commit of request %v went out behind it as request %v",
               rows.m_uRequestNumber, messageRequestNumber(message));
    return messageRequestNumber(message);
}

// Files a request sent ahead, its automatic commit sent behind it when it has one, and
// notes what the next request runs in.
void fileSentAhead(QuendralRows& rows, const platform::ContextPtr& ctx, sentAheadRequest sent) {
    quendralConnection& con = rows.con();
    const bool bAnsiMode = con.isAnsiMode();
    const bool bAfter = transactionAfterText(rows.m_sNativeSQL, bAnsiMode,
                                             rows.m_bBeganTransaction || transactionAhead(con));
    sent.optCommitAhead = sendCommitAhead(rows, ctx, bAfter);
    con.m_bTransactionAhead = bAfter && !sent.optCommitAhead;
    con.m_aSentAheadRequests.push_back(std::move(sent));
}

}  // namespace

void noteSentAhead(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    fileSentAhead(rows, ctx,
                  sentAheadRequest{statementEffects(rows.m_sNativeSQL, con.isAnsiMode()),
                                   rows.m_bCommitRequest,
                                   {},
                                   {},
                                   {rows.m_uRequestNumber}});
}

void takeOnSentAheadRequest(QuendralRows& rows) {
    quendralConnection& con = rows.con();
    const auto it = sentAheadAnsweredNext(con);
    if (it == con.m_aSentAheadRequests.end())
        return;
    rows.m_optSentAheadEffects = it->optEffects;
    rows.m_bCommitRequest = it->bCommitRequest;
    rows.m_optCommitAhead = it->optCommitAhead;
}

bool giveUpSentAheadBatch(quendralConnection& con) {
    const std::optional<sentAheadRequest> sent = takeSentAheadRequest(con);
    if (!sent || !sent->isBatch())
        return false;
    giveUpAnswers(con, sent->auRequests);
    return true;
}

std::optional<Status> receiveSentAheadBatch(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    const auto it = sentAheadAnsweredNext(con);
    if (it == con.m_aSentAheadRequests.end() || !it->isBatch())
        return std::nullopt;
    const sentAheadRequest batch = std::move(*it);
    con.m_aSentAheadRequests.erase(it);
    rows.m_bProcessingBatchRequest = true;
    rows.m_bTryBulkFill = batch.bTryBulkFill;
    return executeSegments(
        rows, ctx, batch.auBounds,
        [&](std::uint32_t, std::uint32_t) {
            return executeSQLRequest(rows, ctx, std::span<const QuendralRow>(), true, {});
        },
        &batch);
}

// ---- CSV file imports --------------------------------------------------------------------

FileInterruption fileInterruption(const quendralConnection& con, platform::ContextPtr ctx) {
    return [&con, ctx = std::move(ctx)]() -> MaybeError {
        return wasInterrupted(ctx) ? con.makeInterruptError(ctx->err(), false) : std::nullopt;
    };
}

namespace {

// The import ends at a file that could not be read on: the rows from uFirstRow on were
// not inserted.
Error importReadError(QuendralRows& rows, const FileImportSegment& seg, std::uint32_t uFirstRow,
                      const MaybeError& collected) {
    const Error& readErr = *seg.err;
    quendralConnection& con = rows.con();
    const ErrorOrigin origin = con.errorOrigin();
    const std::string sLost =
        uFirstRow > 1 ? formatText("; rows %v and after were not inserted", uFirstRow) : "";
    if (seg.bInterrupted)
        return *chainError(readErr, fileReadError(origin,
                                                  Error(formatText("reading file %v was stopped%v",
                                                                   rows.m_sCSVPathName, sLost)),
                                                  collected));
    return fileReadError(origin, Error(readErr.text() + sLost), collected);
}

// A header line whose width is not the request's number of parameters: every
// record of the file has that width, so none of them could be inserted, and a
// file of a header alone would import nothing without a word.
MaybeError headerWidthError(QuendralRows& rows) {
    const std::size_t uFields = rows.m_fileImporter->headerFieldCount();
    const std::size_t uParameters = countParameterMarkers(rows.m_sNativeSQL);
    if (uFields == 0 || uFields == uParameters)
        return std::nullopt;
    return fileReadError(
        rows.con().errorOrigin(),
        Error(formatText("the header line of file %v has %v fields where the request has %v "
                         "parameters; no row was inserted",
                         rows.m_sCSVPathName, uFields, uParameters)),
        std::nullopt);
}

}  // namespace

namespace {

// How the texts of a file import's 528 name what a failed segment cost (f; bRequest: the
// segment's request failed, else only reading its records did).
ImportFailure importFailure(const SegmentFailure& f, bool bRequest) {
    if (!bRequest)
        return f.bStop ? ImportFailure::RemainingRows : ImportFailure::ReadErrors;
    if (f.uUnknownThrough != 0)
        return ImportFailure::OutcomeUnknown;
    if (f.bTransactionGone)
        return ImportFailure::EntireBatch;
    return f.bStop ? ImportFailure::RemainingRows : ImportFailure::SegmentNotInserted;
}

}  // namespace

namespace {

// The number of records of the import's file (uRead of them read so far), read on a reader
// of its own that the call's interruption does not stop: an import that stops names each
// record it never sent, as a batch that stops names each of its rows. The count takes no
// longer than an interrupted call may take to settle what it began (abortReplyDeadline), and
// names at most kMaxRecordsNamedAfterStop records past those read (each named record is an
// entry of the error list): a file too long for either, or one that cannot be read on,
// counts the records read before the count stopped.
constexpr std::uint32_t kMaxRecordsNamedAfterStop = 65536;

std::uint32_t fileRecordCount(const QuendralRows& rows, const platform::ContextPtr& ctx,
                              std::uint32_t uRead) {
    const SteadyTime tEnd = abortReplyDeadline(
        rows.con(), ctx, (ctx ? ctx->err() : std::nullopt).value_or(platform::kContextCanceled),
        std::chrono::steady_clock::now());
    auto importer = newFileImporter(rows.m_sCSVPathName, kFileTypeImportCSV, rows.m_sFieldSeparator,
                                    rows.m_sFieldQuote);
    if (!importer)
        return uRead;
    const std::uint32_t uMost = uRead + std::min(kMaxRecordsNamedAfterStop,
                                                 std::numeric_limits<std::uint32_t>::max() - uRead);
    std::uint32_t uCount = uRead;
    for (std::uint32_t uBefore = 0; uCount < uMost && std::chrono::steady_clock::now() < tEnd;
         uBefore = uCount) {
        const FileImportSegment seg = (*importer)->getBatchSegment(0, false);
        uCount = std::max(uCount, static_cast<std::uint32_t>(seg.nLastRecordProcessed));
        const bool bEnd = seg.aaBatchRecords.empty() && !seg.err;
        if (bEnd || (seg.err && !seg.bParseError) || uCount == uBefore)
            break;
    }
    (void)(*importer)->close();
    return std::min(uCount, uMost);
}

}  // namespace

Status executeFileImport(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    const ErrorOrigin origin = con.errorOrigin();
    rows.m_bProcessingBatchRequest = true;
    const BatchErrorMap& mapErrors = rows.m_response.m_batchStatementErrorMap;
    // The import is the batch of its file's records: their fates are decided as a batch's
    // rows' are, and what the automatic commit after it does to them too.
    BatchOutcome outcome(rows.m_response.m_batchStatementErrorMap, 0);
    MaybeError collected;
    // The records that could not be parsed: no row of the batch stands for them.
    MaybeError parseErrors;
    // Rows that failed on their own in segments that succeeded (statement
    // independence), and the rows affected by all segments.
    std::optional<RowRange> independent;
    std::uint64_t uAffected = 0;
    const auto finish = [&](MaybeError err) {
        rows.m_response.m_uActivityCount = uAffected;
        // Records that failed on their own are named also when a later segment failed.
        if (independent)
            err = chainError(
                err, independentRowsError(origin, rows.m_bTryBulkFill, *independent, mapErrors));
        // The list is read on this session: once it is closed, or its connection's close
        // ended the import, the error names each record's fate, as a batch's does.
        const bool bListReadable = hasOpenSocket(con) && !endedByConnectionClose(ctx);
        const MaybeError batchErr = outcome.finish(origin, rows.m_bTryBulkFill, bListReadable);
        if (outcome.anyRowListed())
            con.m_mapRequestToErrors[rows.m_sNativeSQL] =
                batchErrorTexts(origin, mapErrors, outcome.rowCount());
        rows.m_batchOutcome.emplace(outcome);
        rows.m_sBatchListKey = rows.m_sNativeSQL;
        if (batchErr && !bListReadable)
            return toStatus(chainError(batchErr, parseErrors));
        return toStatus(err);
    };
    // Record uFrom and those after it to the file's end were never sent (err says why).
    const auto stopBefore = [&](std::uint32_t uFrom, const Error& err) {
        outcome.extendTo(fileRecordCount(rows, ctx, uFrom - 1));
        BatchState state = segmentState(rows, ctx);
        state.fate = RequestFate::NothingSent;
        (void)outcome.segmentFailed(state, uFrom - 1, uFrom - 1, err);
    };
    // The rows of every segment in turn, so that their storage is reused.
    std::vector<QuendralRow> aRows;
    for (std::uint32_t uStart = 1;;) {
        FileImportSegment seg =
            rows.m_fileImporter->getBatchSegment(con.m_params->M_uMaxMessageBodySize, false);
        const auto uLast = static_cast<std::uint32_t>(seg.nLastRecordProcessed);
        QSQL_DEBUG(&con,
                   "Reading bind values (%v): maxSegmentSize=%v, nLastRecordProcessed=%v, "
                   "startRow=%v, records returned=%v, readErr=%v",
                   rows.m_fileImporter->String(), con.m_params->M_uMaxMessageBodySize,
                   seg.nLastRecordProcessed, uStart, seg.aaBatchRecords.size(), seg.err);
        outcome.extendTo(uLast);
        if (rows.m_bAbortSent && !seg.aaBatchRecords.empty()) {
            // The segment before ran, and the Abort went out before this one.
            const MaybeError interrupt = interruptError(rows, ctx, true);
            outcome.extendTo(fileRecordCount(rows, ctx, uLast));
            outcome.abortedAfterSegment(rows.m_bCommitRequest, uStart - 1, interrupt);
            return finish(con.chainErrors(
                collected, fileImportError(origin, ImportFailure::StoppedBeforeSegment, uStart,
                                           uStart, interrupt)));
        }
        if (seg.err && !seg.bParseError) {
            // The records before these went to the database.
            if (uStart > 1)
                stopBefore(uStart, *seg.err);
            return finish(
                con.chainErrors(collected, importReadError(rows, seg, uStart, collected)));
        }
        if (uStart == 1)
            if (MaybeError err = headerWidthError(rows))
                return finish(err);
        if (seg.aaBatchRecords.empty() && !seg.err)
            return finish(collected);
        MaybeError errRequest;
        if (!seg.aaBatchRecords.empty()) {
            csvBindRows(seg.aaBatchRecords, aRows);
            auto metadata = validateImportedFileValues(bindContextOf(rows, ctx), aRows);
            if (!metadata) {
                // The records before these went to the database: the answer names the
                // first one that did not.
                if (uStart > 1) {
                    stopBefore(uStart, metadata.error());
                    return finish(con.chainErrors(
                        collected, fileImportError(origin, ImportFailure::StoppedBeforeSegment,
                                                   uStart, uStart, metadata.error())));
                }
                return finish(con.chainErrors(collected, metadata.error()));
            }
            rows.m_uBatchSegmentStartRow = uStart - 1;
            // Each segment's reply states its own outcome.
            rows.m_response.m_uStatementNumber = 0;
            errRequest = errorOf(executeSQLRequest(rows, ctx, aRows, true, *metadata));
            if (!errRequest) {
                uAffected += rows.m_response.m_uActivityCount;
                if (auto failed = rowsFailedInSegment(mapErrors, uStart, uLast))
                    independent = RowRange{independent ? independent->uFirstRow : failed->uFirstRow,
                                           failed->uLastRow};
            }
        }
        if (errRequest || seg.err) {
            const MaybeError both = chainError(errRequest, seg.err);
            SegmentFailure f;
            if (errRequest) {
                const BatchState state = segmentState(rows, ctx);
                if (batchSegmentFailure(state, uStart - 1, uLast, uLast).bStop)
                    outcome.extendTo(fileRecordCount(rows, ctx, uLast));
                f = outcome.segmentFailed(state, uStart - 1, uLast, *errRequest);
            } else if (wasInterrupted(ctx) || rows.m_bAbortSent) {
                // Records could not be parsed, and the import was stopped after them.
                f = SegmentFailure{uLast + 1, uLast, true};
                stopBefore(uLast + 1,
                           interruptError(rows, ctx, rows.m_bAbortSent).value_or(*seg.err));
            }
            if (seg.err)
                parseErrors = chainError(parseErrors, seg.err);
            const ImportFailure failure = importFailure(f, errRequest.has_value());
            const std::uint32_t uFirst = f.uUnknownThrough != 0 ? f.uFirstRow : uStart;
            collected =
                con.chainErrors(collected, fileImportError(origin, failure, uFirst, uLast, both));
            if (f.bStop)
                return finish(collected);
        }
        uStart = uLast + 1;
    }
}

// ---- procedure texts ------------------------------------------------------------------------

namespace {

// A procedure text interrupted after segments went out is given up: the empty last segment
// closes it, so that the database stores nothing of it. That segment's answer is awaited as
// what an interrupted call sends to settle what it began (abortReplyDeadline); unanswered,
// the session is closed, which drops the text too.
MaybeError abandonProcedureText(QuendralRows& rows, const platform::ContextPtr& ctx,
                                std::uint16_t uSegment, bool bLongHeader) {
    quendralConnection& con = rows.con();
    const auto aClose =
        composeTSRStartParcels({}, uSegment, true, bLongHeader, {}, rows.m_uResponseLimit);
    const std::string sContextError = ctx->err().value_or(platform::kContextCanceled);
    auto [ctxClose, cancel] = platform::Context::withDeadline(
        platform::Context::background(),
        abortReplyDeadline(con, ctx, sContextError, std::chrono::steady_clock::now()));
    ExchangeResult r = socketSendAndReceiveContext(
        con, con.m_socket.get(), ctxClose,
        makeRequestMessage(con, kKindStart, kNextRequestNumber, aClose), false, false);
    cancel();
    endWaitWithoutAbort(con, r);
    return r.err;
}

}  // namespace

Status executeCreateProcedure(QuendralRows& rows, const platform::ContextPtr& ctx) {
    TraceScope trace(rows.logMask(), "executeCreateProcedure");
    trace.enter("%v", &rows);
    quendralConnection& con = rows.con();
    const std::string_view sText = rows.m_sNativeSQL;
    const ByteView text(reinterpret_cast<const std::uint8_t*>(sText.data()), sText.size());
    const bool bLongHeader = altHeaderRequired(sText.size());
    rows.m_byRPO = 'E';
    rows.m_response.options() = responseOptionsOf(rows);
    const Bytes optionsBody = composeOptionsParcel(requestOptionsOf(rows), configOf(con));
    std::uint16_t uSegment = 1;
    for (const ProcedureSegment& seg : procedureSegments(sText)) {
        // Each segment is sent and answered under the call's context: one that went out is
        // answered (its reply, or the Abort's answer) within the call's bounds.
        const bool bEndedBefore = wasInterrupted(ctx);
        ExchangeResult r;
        if (!bEndedBefore) {
            const auto aParcels = composeTSRStartParcels(
                text.subspan(seg.uOffset, seg.uLength), uSegment, seg.bLast, bLongHeader,
                uSegment == 1 ? ByteView(optionsBody) : ByteView(), rows.m_uResponseLimit);
            r = exchangeCallMessage(
                rows, ctx, makeRequestMessage(con, kKindStart, kNextRequestNumber, aParcels));
        }
        const bool bUnsent = bEndedBefore || r.bNothingSent;
        if (bUnsent || (r.bAbortEnded && !seg.bLast)) {
            // The call ended before this segment went out, or its Abort ended the segment
            // before the text was whole: the segments that went out are given up.
            MaybeError err = r.err ? r.err : interruptError(rows, ctx, false);
            const std::uint16_t uClosing = bUnsent ? uSegment : uSegment + 1;
            if (uClosing > 1 && hasOpenSocket(con))
                err = con.chainErrors(err, abandonProcedureText(rows, ctx, uClosing, bLongHeader));
            return toStatus(err);
        }
        // A segment before the last that failed leaves the text taken so far with the
        // database: the empty last segment drops it, so that the session's next request is
        // not taken for the text's next segment (a session given up dropped it already).
        const auto giveUpText = [&](const Error& err) -> Status {
            if (seg.bLast || !hasOpenSocket(con))
                return fail(err);
            return toStatus(
                con.chainErrors(err, abandonProcedureText(rows, ctx, uSegment + 1, bLongHeader)));
        };
        if (r.err) {
            // Nothing of a text runs before its last segment: one before it that went
            // unanswered leaves nothing.
            if (!seg.bLast)
                rows.m_response.noteFate(RequestFate::NothingSent);
            return giveUpText(*r.err);
        }
        if (Status st = takeStartReply(rows, ctx, con.m_pMessageBuffers->share(std::move(r.reply)));
            !st)
            return giveUpText(st.error());
        ++uSegment;
    }
    return ok();
}

// ---- CSV export ------------------------------------------------------------------------------

Status exportResultSet(QuendralRows& rows, bool bPartitionBulkDrain, int nResultSet) {
    quendralConnection& con = rows.con();
    ResponseReader& r = rows.m_response;
    switch (exportAction(r.m_uActivityType, bPartitionBulkDrain, rows.m_bFakeResultSets,
                         r.fakeState())) {
        case ExportAction::Skip:
            return ok();
        case ExportAction::ExportWithWarning:
            r.m_uWarningCode = 547;
            r.m_sWarningMsg = exportNoResultSetWarning(con.errorOrigin(), r.m_uStatementNumber,
                                                       r.m_uActivityType, rows.m_sExportPathName);
            break;
        case ExportAction::Export:
            break;
    }
    const ErrorOrigin origin = con.errorOrigin();
    const std::vector<std::string> asNames = rows.Columns();
    std::shared_ptr<fileExporter> pOwn;
    if (!rows.m_fileExporter) {
        // What can be refused is refused before the file is touched.
        if (r.fakeState() == kFakeNone)
            if (auto st = rows.checkExportColumns(); !st)
                return st;
        CreatedExporter created = createFileExporter(
            origin, getExportFilePathName(rows.m_sExportPathName, nResultSet - 1), asNames,
            rows.m_sFieldSeparator, rows.m_sFieldQuote);
        if (!created.pExporter)
            return fail(*created.err);
        if (created.err)
            return toStatus(finishFileExport(origin, *created.pExporter, created.err));
        pOwn = std::move(created.pExporter);
        rows.m_fileExporter = pOwn;
        rows.m_nFileExporterType = kCsvFileExporter;
    }
    // The rows are read and written under the caller's context: a cancel or a
    // close ends the export between two rows.
    const FileInterruption interrupted = fileInterruption(con, rows.m_ctxRequest);
    std::vector<platform::sql::Value> row(asNames.size());
    Status st = exportRows(*rows.m_fileExporter, asNames.size(),
                           [&](std::span<platform::sql::Value> dest) -> Result<bool> {
                               if (MaybeError err = interrupted())
                                   return fail(*err);
                               auto next = rows.Next(row);
                               if (!next)
                                   return fail(Error(next.error().text()));
                               if (*next == platform::sql::Cursor::EndOfRows)
                                   return false;
                               std::copy(row.begin(), row.end(), dest.begin());
                               return true;
                           });
    if (!pOwn)
        return st;
    rows.m_fileExporter.reset();
    // An export that its context ended never counts as done, however far it came.
    MaybeError err = errorOf(st);
    if (!err)
        err = interrupted();
    return toStatus(finishFileExport(origin, *pOwn, err));
}

Status exportResultSets(QuendralRows& rows) {
    const bool bBulkDrain = rows.sessionKind() == SessionKind::BulkExport;
    if (bBulkDrain)
        return exportResultSet(rows, true, 0);
    for (int n = 0;;) {
        if (resultSetExpected(rows.m_response.m_uActivityType) ||
            (rows.m_bFakeResultSets && rows.m_response.fakeState() == kFakeRowPending))
            ++n;
        if (auto st = exportResultSet(rows, false, n); !st)
            return st;
        auto next = rows.nextResultSet();
        if (!next)
            return fail(next.error());
        if (!*next)
            return ok();
    }
}

}  // namespace quendralsql
