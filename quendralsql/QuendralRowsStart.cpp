// The Start request of a rows object and the Continue requests of its reply.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "quendralsql/CallBudget.h"
#include "quendralsql/Config.h"
#include "quendralsql/Log.h"
#include "quendralsql/NativeSQL.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralRowsElicit.h"
#include "quendralsql/QuendralRowsExecute.h"
#include "quendralsql/QuendralRowsParcels.h"

namespace quendralsql {

namespace {

void debugLogParcelHeaders(const quendralConnection& con, std::string_view sTitle,
                           std::span<const ByteView> aParcels) {
    if (!con.hasDebugLog())
        return;
    for (std::size_t i = 0; i < aParcels.size(); ++i) {
        const std::uint16_t uFlavor = cookedParcelFlavor(aParcels[i]);
        QSQL_DEBUG(&con, "%v: Parcel %v of %v %v %v", sTitle, i + 1, aParcels.size(),
                   flavorName(uFlavor), uFlavor);
    }
}

// A request's waits are abortable unless the budget of its call is final: an
// interrupted request of an application session or of a bulk job's session is
// aborted, and the session, when the Abort is answered, goes on (a job's then
// logs off); those of a request of the open sequence are not, nor those of a
// job that only tidies up (see endWaitWithoutAbort, withFinalEnd).
bool waitsAreAbortable(const platform::ContextPtr& ctx) {
    return !isFinal(ctx);
}

// What became of an exchange of the call's own message, noted on the rows.
void noteCallExchange(QuendralRows& rows, ExchangeResult& r, bool bAbortable) {
    if (!bAbortable)
        endWaitWithoutAbort(rows.con(), r);
    rows.m_bAbortSent = r.bAbortSent;
    noteExchangeEnd(rows, r);
}

// The reply of the Start message in the rows' scope; empty after a send-only
// request.
Result<std::optional<Bytes>> exchangeStart(QuendralRows& rows, const platform::ContextPtr& ctx,
                                           const StartParcels& parcels) {
    quendralConnection& con = rows.con();
    const bool bAbortable = waitsAreAbortable(ctx);
    ExchangeResult r;
    if (rows.m_bReceiveOnly) {
        // The reply of the oldest request sent ahead in send-only scope, awaited as the
        // request's own reply would be.
        if (!oldestWaitingRequest(con.m_socket.get()))
            return fail(
                con.makeDriverError(std::nullopt,
                                    "No request sent on this session waits for its reply: a "
                                    "receive-only request reads the reply of a send-only request"));
        r = receiveContext(con, ctx, bAbortable);
        if (r.bNothingSent && !rows.onBulkJobSession()) {
            // Ended before it waited, the receive gave the reply up unread: the request it
            // was of went out, and what became of it no one will tell.
            noteCallExchange(rows, r, bAbortable);
            rows.m_response.noteFate(RequestFate::Unanswered);
            return fail(*r.err);
        }
    } else {
        const MessageBlock message = makeRequestMessage(con, kKindStart, kNextRequestNumber,
                                                        parcels.aParcels, parcels.sourceRows);
        if (rows.m_bSendOnly) {
            r = sendContext(con, ctx, message);
            noteExchangeEnd(rows, r);
            if (r.err)
                return fail(*r.err);
            // The request whose reply a receive-only request reads.
            rows.m_uRequestNumber = messageRequestNumber(message);
            return std::optional<Bytes>();
        }
        r = socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, bAbortable, false);
    }
    noteCallExchange(rows, r, bAbortable);
    if (r.bAbortSent && ctx)
        rows.m_optAbortCause = ctx->err();
    if (r.err)
        return fail(*r.err);
    return std::optional<Bytes>(std::move(r.reply));
}

// The deferred LOBs one request carries: the tokens its rows hold are the
// only values its uploads may take, each once. Whatever it did not upload is
// released with its reply (or its failure): a later request of the batch
// carries values of its own, and no request is given another's.
class RequestLobs {
public:
    RequestLobs(QuendralRows& rows, std::span<const std::vector<QuendralValue>> aRows)
        : m_rows(rows) {
        m_rows.m_setRequestLobTokens.clear();
        for (const std::vector<QuendralValue>& row : aRows)
            for (const QuendralValue& v : row)
                if (const auto nToken = deferredLobToken(v))
                    m_rows.m_setRequestLobTokens.insert(*nToken);
    }
    RequestLobs(const RequestLobs&) = delete;
    RequestLobs& operator=(const RequestLobs&) = delete;
    ~RequestLobs() {
        for (const std::int32_t nToken : m_rows.m_setRequestLobTokens)
            (void)takeDeferredLob(m_rows.con(), nToken);
        m_rows.m_setRequestLobTokens.clear();
    }

private:
    QuendralRows& m_rows;
};

}  // namespace

ExchangeResult exchangeCallMessage(QuendralRows& rows, const platform::ContextPtr& ctx,
                                   ByteView message) {
    quendralConnection& con = rows.con();
    const bool bAbortable = waitsAreAbortable(ctx);
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, bAbortable, false);
    noteCallExchange(rows, r, bAbortable);
    return r;
}

RequestOptions requestOptionsOf(const QuendralRows& rows) {
    RequestOptions opt;
    opt.bUseLOB = rows.m_bUseLOB;
    opt.byRPO = rows.m_byRPO;
    opt.byLOBSelect = rows.m_byLOBSelect;
    opt.byCLOBTranslate = rows.m_byCLOBTranslate;
    opt.bWantSIP = rows.m_bWantSIP;
    opt.bProcessingBatchRequest = rows.m_bProcessingBatchRequest;
    opt.bFailFast = rows.m_bFailFast;
    opt.bWantBigRows = rows.m_bWantBigRows;
    return opt;
}

ResponseOptions responseOptionsOf(const QuendralRows& rows) {
    ResponseOptions opt;
    setResponseOptions(opt, rows);
    return opt;
}

void setResponseOptions(ResponseOptions& opt, const QuendralRows& rows) {
    const quendralConnection& con = rows.con();
    // Rows that run again keep the origin they had.
    ErrorOrigin& origin = opt.metadata.origin;
    if (origin.uSessionNumber != con.m_uSessionNumber ||
        origin.sLogMech != con.m_params->M_sLogMech)
        origin = con.errorOrigin();
    opt.metadata.uLogMask = rows.logMask();
    if (hasTraceLog(opt.metadata.uLogMask) || hasDebugLog(opt.metadata.uLogMask))
        opt.metadata.sLogSubject = rows.String();
    else
        opt.metadata.sLogSubject.clear();
    opt.metadata.bQuendralValues = rows.m_bQuendralValues;
    opt.metadata.bColumnName = con.m_params->M_bColumnName;
    opt.bKeepResponse = keepResponse(requestOptionsOf(rows));
    opt.bExportSession = rows.sessionKind() == SessionKind::BulkExport;
    opt.bProcessingBatchRequest = rows.m_bProcessingBatchRequest;
    opt.bFakeResultSets = rows.m_bFakeResultSets;
    opt.uBatchSegmentStartRow = rows.m_uBatchSegmentStartRow;
    opt.uResponseLimit = rows.m_uResponseLimit;
}

void noteExchangeEnd(QuendralRows& rows, const ExchangeResult& r) {
    const RequestFate fate =
        fateOfExchange(r.bNothingSent, r.err.has_value(), r.bAbortEnded || r.bRequestEnded,
                       r.bAbortSent, hasOpenSocket(rows.con()));
    // A later message that never went out leaves the request as its Start left it. An
    // unanswered one leaves the response lost (SpoolState::Lost, read from the fate).
    if (!r.bNothingSent || rows.requestFate() == RequestFate::NothingSent)
        rows.m_response.noteFate(fate);
    if (r.bAbortEnded)
        rows.m_response.noteEnd(SpoolState::EndedByAbort);
    else if (r.bRequestEnded)  // a failure in the clear ended it
        rows.m_response.noteEnd(SpoolState::EndedByDatabase);
}

ExchangeResult exchangeUnderRequestTimeout(QuendralRows& rows, ByteView message,
                                           const LaterExchange& how) {
    quendralConnection& con = rows.con();
    platform::ContextPtr parent = rows.m_ctxRequest;
    if (parent && parent->done() && how.bEvenAfterCancel)
        parent = nullptr;
    std::optional<std::chrono::seconds> wait = how.optFallbackWait;
    if (rows.m_uRequestTimeout > 0)
        wait = std::chrono::seconds(rows.m_uRequestTimeout);
    // Without a time-out the wait is as long as the server takes, as for the first reply.
    // A context holds its parent only weakly: each link of the chain is kept here until the
    // wait is over.
    platform::ContextPtr ctxTimeout = parent;
    platform::CancelFunc cancel;
    if (wait)
        std::tie(ctxTimeout, cancel) = platform::Context::withTimeout(
            parent ? parent : platform::Context::background(), *wait);
    // The close of the rows' handle ends a wait of the request; the close's own CANCEL ends
    // by the deadline of the session's close, which may begin on another thread while it
    // waits.
    auto [ctxJoined, cancelJoined] = platform::Context::joined(
        ctxTimeout, how.bEvenAfterCancel ? con.m_ctxClosing : rows.m_ctxRowsClosing);
    platform::ContextPtr ctx = ctxJoined;
    // A wait of a close ends by the close's deadline, and by its own when it has one.
    std::optional<SteadyTime> deadline = closeDeadline(con);
    if (how.optDeadline && (!deadline || *how.optDeadline < *deadline))
        deadline = how.optDeadline;
    platform::CancelFunc cancelClosing;
    if (deadline)
        std::tie(ctx, cancelClosing) = platform::Context::withDeadline(ctxJoined, *deadline);
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, how.bAbortable, false);
    if (cancelClosing)
        cancelClosing();
    cancelJoined();
    if (cancel)
        cancel();
    return r;
}

namespace {

// The exchange of a Continue: a fetch's, abortable when the request's waits are; a close's
// read of the rest of the response (rows.m_closeRead), within its bounds, not abortable (a
// close only tidies up) and not interrupted by the close of the handle that started it.
ExchangeResult exchangeContinue(QuendralRows& rows, ByteView message) {
    if (!rows.m_closeRead)
        return exchangeUnderRequestTimeout(rows, message,
                                           {.bAbortable = waitsAreAbortable(rows.m_ctxRequest)});
    return exchangeUnderRequestTimeout(rows, message,
                                       {.optFallbackWait = kTidyingReplyWait,
                                        .bEvenAfterCancel = true,
                                        .optDeadline = rows.m_closeRead->tDeadline});
}

// The answer of a read after the request's Abort went out that could not read the rest of
// the response (past its bounds, or its wait ended: cause): what the Abort did is unknown.
Error abortOutcomeUnknown(const quendralConnection& con, MaybeError cause) {
    return con.makeDriverErrorCode(
        std::move(cause), kErrOutcomeUnknown,
        "The request was interrupted and its Abort went out; the rest of its response, which "
        "tells what the Abort did, could not be read within the wait for the Abort's answer: "
        "whether its later statements were undone is unknown");
}

}  // namespace

Result<SharedBytes> sendContinue(QuendralRows& rows, std::span<const Bytes> aParcels) {
    quendralConnection& con = rows.con();
    if (auto st = requireSocket(con); !st)
        return fail(st.error());
    // A fetch after the request's Abort went out reads on although the request's context has
    // ended, as the close reads: the rest of the response tells what the Abort did. It is
    // awaited as the Abort's answer is.
    if (!rows.m_closeRead && rows.readsOnAfterAbort()) {
        rows.m_closeRead =
            CloseRead{.uBytesLeft = kCloseReadBound,
                      .tDeadline = abortReplyDeadline(con, rows.m_ctxRequest, *rows.abortCause(),
                                                      std::chrono::steady_clock::now()),
                      .bAfterAbort = true};
    }
    CloseRead* pRead = rows.m_closeRead ? &*rows.m_closeRead : nullptr;
    if (pRead && (pRead->uBytesLeft == 0 || std::chrono::steady_clock::now() >= pRead->tDeadline)) {
        pRead->bBoundReached = true;
        if (pRead->bAfterAbort)
            return fail(abortOutcomeUnknown(con, std::nullopt));
        return fail(
            con.makeDriverError(std::nullopt, "The close read as much of the response as it may"));
    }
    const Bytes message = makeRequestMessage(con, kKindContinue, rows.m_uRequestNumber, aParcels);
    const bool bAbortable = !pRead && waitsAreAbortable(rows.m_ctxRequest);
    ExchangeResult r = exchangeContinue(rows, message);
    if (!bAbortable)
        endWaitWithoutAbort(con, r);
    rows.m_bReadAbortSent = rows.m_bReadAbortSent || r.bAbortSent;
    if (pRead)
        pRead->uBytesLeft -= std::min<std::uint64_t>(pRead->uBytesLeft, r.reply.size());
    // A Continue answered by a failure in the clear may not have been read by the database:
    // then it still holds the rest of the response, and the close cancels it.
    if (r.bRequestEnded)
        rows.m_response.noteContinueUnanswered();
    else
        noteExchangeEnd(rows, r);
    if (r.err && pRead && pRead->bAfterAbort) {
        pRead->bBoundReached = true;
        return fail(abortOutcomeUnknown(con, r.err));
    }
    if (r.err)
        return fail(*r.err);
    // A Continue that the database answered with a failure ended the request.
    if (auto st = processMessageSuccessOrError(con, r.reply, false); !st) {
        rows.m_response.noteEnd(SpoolState::EndedByDatabase);
        rows.m_response.noteFailureRead();
        return fail(st.error());
    }
    debugLogReplyParcels(con, "fetchNextParcel", r.reply);
    return con.m_pMessageBuffers->share(std::move(r.reply));
}

void debugLogReplyParcels(const quendralConnection& con, std::string_view sTitle, ByteView reply) {
    if (!con.hasDebugLog() || reply.size() <= kMessageHeaderLength)
        return;
    if (auto parcels = getParcelHeadersFromMessage(reply, con.errorOrigin()))
        debugLogParcelHeaders(con, sTitle, *parcels);
}

MaybeError warningAsError(const QuendralRows& rows) {
    const ResponseReader& r = rows.m_response;
    return warningAsError(rows,
                          ParcelWarning{r.m_uWarningCode, r.m_sRawWarningMsg, r.m_sWarningMsg});
}

MaybeError warningAsError(const QuendralRows& rows, const ParcelWarning& w) {
    const quendralConnection& con = rows.con();
    if (!warningIsReallyError(w.uWarningCode))
        return std::nullopt;
    MaybeError cause;
    if (!w.sWarningMsg.empty())
        cause = formatError(std::nullopt, "%v", w.sWarningMsg);
    Error err = con.formatDatabaseError(cause, w.uWarningCode, w.sRawWarningMsg);
    QSQL_DEBUG(&con, "warningIsReallyError: %v %v", &rows, err);
    return err;
}

std::optional<std::vector<std::string>> numberedStatements(std::string_view sNativeSQL) {
    auto asStatements = statementsOfNativeSQL(sNativeSQL);
    if (asStatements)
        std::erase_if(*asStatements, [](const std::string& s) {
            return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
        });
    return asStatements;
}

std::optional<std::uint32_t> statementCount(std::string_view sNativeSQL) {
    const auto asStatements = numberedStatements(sNativeSQL);
    if (!asStatements)
        return std::nullopt;
    return static_cast<std::uint32_t>(asStatements->size());
}

namespace {

// A statement numbered uStatement rolled the transaction back (sRawAbort: the text of the
// database's 3514, empty when it answered with success): the statements after it in the
// text did not run, and it answers as a failing statement would.
MaybeError rollbackEndedRequest(const QuendralRows& rows, std::uint32_t uStatement,
                                const std::string& sRawAbort, bool bAbortAnswered) {
    const auto statements = rows.answeredStatementCount();
    if (!statements || uStatement == 0)
        return std::nullopt;
    const std::uint32_t uStatements = *statements;
    if (uStatement >= uStatements)
        return std::nullopt;
    const quendralConnection& con = rows.con();
    MaybeError cause;
    if (bAbortAnswered)
        cause = con.formatDatabaseError(std::nullopt, kErrorIsReallyWarning, sRawAbort);
    return con.makeDriverErrorCode(
        cause, kErrRequestEndedByRollback,
        "Statement %v of the request rolled back the transaction and ended the request: "
        "statements %v through %v did not run",
        uStatement, uStatement + 1, uStatements);
}

}  // namespace

MaybeError statementOutcomeError(const QuendralRows& rows) {
    if (auto err = warningAsError(rows))
        return err;
    const ResponseReader& r = rows.m_response;
    const bool bAbortAnswered = r.m_uWarningCode == kErrorIsReallyWarning;
    if (rows.m_bProcessingBatchRequest ||
        (!bAbortAnswered && !rollsBackTransaction(r.m_uActivityType)))
        return std::nullopt;
    return rollbackEndedRequest(rows, r.m_uStatementNumber, r.m_sRawWarningMsg, bAbortAnswered);
}

MaybeError unreadRequestFailure(const QuendralRows& rows) {
    if (rows.m_bProcessingBatchRequest)
        return std::nullopt;
    const auto parcel = rows.m_response.laterUndoingParcel();
    if (!parcel)
        return std::nullopt;
    quendralConnection& con = rows.con();
    const std::uint16_t uFlavor = cookedParcelFlavor(*parcel);
    if (uFlavor == PCLSUCCESS || uFlavor == PCLSTMTSTATUS) {
        const auto outcome = [&]() -> Result<StatementOutcome> {
            if (uFlavor == PCLSUCCESS)
                return processSuccessParcel(con, *parcel);
            auto status = processStatementStatusParcel(con, *parcel);
            if (!status)
                return std::unexpected(status.error());
            if (status->err)  // the status that reports failure answers first, as when read
                return std::unexpected(*status->err);
            return status->outcome;
        };
        const Result<StatementOutcome> r = outcome();
        if (!r)
            return r.error();
        if (MaybeError err = warningAsError(rows, r->warning))
            return err;
        return rollbackEndedRequest(rows, r->uStatementNumber, {}, false);
    }
    ErrorParcelOutcome out = processErrorParcel(con, std::nullopt, *parcel);
    if (out.err)
        return out.err;
    auto d = retrieveErrorParcelDetails(con, *parcel);
    return d ? rollbackEndedRequest(rows, d->uStatementNumber, d->sMessage, true) : d.error();
}

Status takeStartReply(QuendralRows& rows, const platform::ContextPtr& ctx, SharedBytes pReply) {
    quendralConnection& con = rows.con();
    if (pReply->size() < kMessageHeaderLength)
        return fail(con.makeDriverError(std::nullopt, "The reply holds no message header"));
    rows.m_uRequestNumber = messageRequestNumber(*pReply);
    // Every parcel is checked, but only the first is kept: a reply of a few
    // megabytes holds tens of thousands of rows.
    auto replyParcels = checkMessageParcels(*pReply, rows.m_response.options().metadata.origin);
    if (!replyParcels)
        return fail(replyParcels.error());
    rows.m_response.noteReply(rows.m_uRequestNumber, *replyParcels);
    debugLogReplyParcels(con, "newQuendralRows", *pReply);

    // Uploads first: the client files and deferred LOB values the database asks for.
    if (auto st = answerElicits(rows, ctx, pReply, *replyParcels); !st)
        return st;

    if (auto st = rows.m_response.start(pReply, std::nullopt, *replyParcels); !st)
        return st;
    if (auto st = rows.m_response.fetchMessagesFromResultSet(); !st)
        return st;
    if (auto err = statementOutcomeError(rows))
        return fail(*err);
    // Answered with no transaction standing after it, the request has ended on the
    // database, its work committed or undone as its answer says.
    if (con.m_bLoggedOn && !con.m_bInTransaction)
        rows.m_bFinishedBefore = true;
    return ok();
}

namespace {

// Sends the Start request whose rows (and their description) req holds and
// reads its reply.
Status executeStart(QuendralRows& rows, const platform::ContextPtr& ctx, StartRequest req) {
    quendralConnection& con = rows.con();
    const RequestLobs lobs(rows, req.aRows);
    rows.m_response.noteFate(RequestFate::NothingSent);
    if (auto st = requireSocket(con); !st)
        return st;

    const bool bBatch = req.bBatch;
    req.kind = rows.sessionKind();
    req.sNativeSQL = rows.m_sNativeSQL;
    req.options = requestOptionsOf(rows);
    req.bSendSIP = rows.m_bSendSIP;
    req.uResponseLimit = rows.m_uResponseLimit;
    req.uRequestLimit = rows.m_uRequestLimit;
    const std::string sLogSubject = hasTraceLog(rows.logMask()) ? rows.String() : std::string();
    req.log = {rows.logMask(), sLogSubject};
    if (bBatch)
        con.m_nBulkFillCurrentRow = 0;
    // A receive-only request sends nothing: its parcels are made only for the
    // checks of its bound rows.
    setResponseOptions(rows.m_response.options(), rows);
    const ErrorOrigin& origin = rows.m_response.options().metadata.origin;
    const bool bSendsNothing = rows.m_bReceiveOnly && req.aRows.empty() && !req.pSource;
    auto parcels = bSendsNothing ? Result<StartParcels>(StartParcels{})
                                 : composeStartParcels(origin, req, configOf(con));
    if (!parcels)
        return fail(parcels.error());
    if (bBatch && req.kind == SessionKind::BulkLoad)
        con.m_nBulkFillCurrentRow = parcels->nRowsPacked;

    auto reply = exchangeStart(rows, ctx, *parcels);
    if (!reply)
        return fail(reply.error());
    if (!*reply) {
        // send-only: the reply is read by a later request
        if (!bBatch)
            noteSentAhead(rows, ctx);
        return ok();
    }

    if (auto st = takeStartReply(rows, ctx, con.m_pMessageBuffers->share(std::move(**reply))); !st)
        return st;
    if (!rows.m_sExportPathName.empty())
        return exportResultSets(rows);
    return ok();
}

}  // namespace

Status executeSQLRequest(QuendralRows& rows, const platform::ContextPtr& ctx,
                         std::span<const std::vector<QuendralValue>> aRows, bool bBatch,
                         std::span<const bindMetadata> aMetadata) {
    StartRequest req;
    req.aMetadata = aMetadata;
    req.aRows = aRows;
    req.bBatch = bBatch;
    return executeStart(rows, ctx, req);
}

Status executeSQLRequest(QuendralRows& rows, const platform::ContextPtr& ctx,
                         const DataParcelSource& source, bool bBatch,
                         std::span<const bindMetadata> aMetadata) {
    StartRequest req;
    req.aMetadata = aMetadata;
    req.pSource = &source;
    req.bBatch = bBatch;
    return executeStart(rows, ctx, req);
}

}  // namespace quendralsql
