// Moving a rows object from one result set to the next, and closing it.
#include <chrono>

#include "quendralsql/BulkJob.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/Driver.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralRowsExecute.h"
#include "quendralsql/QuendralRowsRegistry.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

// The answers of the request's later statements cannot be read any more.
Error laterOutcomeUnknown(const quendralConnection& con) {
    return con.makeDriverErrorCode(
        std::nullopt, kErrOutcomeUnknown,
        "The rows were closed before the outcome of the request's later statements was read: "
        "the database may have undone the request or not");
}

}  // namespace

bool QuendralRows::HasNextResultSet() {
    TraceScope trace(logMask(), "RowsNextResultSet.HasNextResultSet");
    trace.enter("%v", this);
    const bool b = m_response.hasNextResultSet(m_bNoExecute);
    trace.leave("%v", this);
    return b;
}

Result<bool> QuendralRows::nextResultSet() {
    TraceScope trace(logMask(), "RowsNextResultSet.NextResultSet");
    trace.enter("%v", this);
    if (m_bNoExecute)
        return false;
    // The move from a fake result set to its statement's own reads no new answer.
    const bool bNewStatement = m_response.fakeState() == kFakeNone;
    auto r = m_response.nextResultSet();
    trace.leave("%v", this);
    if (!r)
        return fail(answerOfReadFailure(r.error()));
    if (*r && bNewStatement)
        if (auto err = statementOutcomeError(*this))
            return fail(*err);
    return r;
}

platform::sql::CursorResult QuendralRows::NextResultSet() {
    // The control rows of a bulk export move the job to its next statement
    // first; their own response then moves to that statement.
    m_pDrainBlock = nullptr;
    if (exportSessionControl() && m_response.fakeState() == kFakeNone)
        if (auto st = m_bulkdrainManager->nextExportResultSet(); !st)
            return std::unexpected(toLayerError(st.error()));
    auto r = nextResultSet();
    if (!r)
        return std::unexpected(toLayerError(readingFailure(r.error())));
    return *r ? platform::sql::Cursor::Advanced : platform::sql::Cursor::EndOfRows;
}

Status QuendralRows::consumeCurrentResultSet() {
    TraceScope trace(logMask(), "consumeCurrentResultSet");
    trace.enter("%v", this);
    Status st = m_response.consumeCurrentResultSet();
    trace.leave("%v", this);
    return st;
}

// Tells the database to drop the rest of the response: a Continue message
// of the request's number carrying one empty CANCEL parcel.
Status QuendralRows::sendCancel(bool bOnlyPerhapsHeld) {
    quendralConnection& c = con();
    // A session without its socket holds no spool any more.
    if (!hasOpenSocket(c))
        return ok();
    const Bytes aParcels[] = {makeParcel(PCLCANCEL, {})};
    const Bytes message = makeRequestMessage(c, kKindContinue, m_uRequestNumber, aParcels);
    // Not abortable: the CANCEL ends the request itself. Its wait is bounded whatever the
    // session's time-out, and a cancel of the request before the close does not keep it
    // from freeing the spool.
    ExchangeResult r = exchangeUnderRequestTimeout(
        *this, message, {.optFallbackWait = kTidyingReplyWait, .bEvenAfterCancel = true});
    // Its answer may still come, to be read by no one: the session is closed, as after a
    // request whose Abort went unanswered, so that the next request fails at once; the
    // close fails with the cancel's or the time-out's error.
    endWaitWithoutAbort(c, r);
    if (r.err)
        return fail(*r.err);
    if (auto st = processMessageSuccessOrError(c, r.reply, false); !st) {
        // A response only perhaps held: the database's refusal says it held nothing more.
        if (bOnlyPerhapsHeld) {
            QSQL_DEBUG(&c, "Rows.Close: the response was not held any more: %v", st.error());
            return ok();
        }
        return st;
    }
    debugLogReplyParcels(c, "Rows.Close", r.reply);
    return ok();
}

Status QuendralRows::closeRows() {
    TraceScope trace(logMask(), "Rows.Close");
    trace.enter("%v", this);
    quendralConnection& c = con();
    if (!m_bulkdrainManager && c.m_params->M_uConnectFunction == 1 && m_byLOBSelect == 'S') {
        QSQL_DEBUG(&c, "Avoiding close because this BulkDrain is still in use");
        return ok();
    }
    if (m_bClosed.exchange(true))
        return ok();
    // Closed rows are no longer found by their handle, whichever way they close.
    if (m_uRowsHandle != 0)
        unregisterRowsHandle(m_uRowsHandle, this);
    if (m_bulkdrainManager) {
        m_pDrainBlock = nullptr;
        auto pJob = std::move(m_bulkdrainManager);
        QSQL_DEBUG(&c, "found rows.m_bulkdrainManager=%v", pJob.get());
        MaybeError err = closeBulkJob(c, pJob.get());
        QSQL_DEBUG(&c, "delete rows.m_bulkdrainManager=%v", pJob.get());
        auto pApp = pJob->getAppRows();
        if (!pApp)
            return toStatus(err);
        QSQL_DEBUG(&c, "delete from rows.m_stmt.m_con.m_mapRequestToManager key=%v", m_sNativeSQL);
        pApp->con().m_mapRequestToManager.erase(std::string(trimSpaceUTF8(m_sNativeSQL)));
        pApp->setFreedSpool();
        return toStatus(c.chainErrors(err, errorOf(pApp->closeRows())));
    }
    // Closed rows read nothing more: the reply they were in is let go now,
    // not when the last holder of the rows object lets go of it.
    const auto release = [this] {
        m_response.releaseMessage();
        m_pRowBlock.reset();
        m_aValueRow.clear();
    };
    // Only a response the database still holds is cancelled (see SpoolState). One that
    // ended holds the answers of its later statements in the message at hand: a failure
    // among them, unread, failed the request, and so did a warning that is an error.
    if (!m_response.spoolHeld()) {
        MaybeError unread = unreadRequestFailure(*this);
        if (unread)
            unread = answerOfReadFailure(*unread);
        if (!unread && m_response.spool() == SpoolState::EndedByDatabase && laterOutcomeUnread())
            unread = readLaterOutcome(0, false);
        // The Abort of a cancel that stopped only the reading ended the response in place of
        // the later statements' answers: what they did, the reading that stopped never told.
        if (!unread && m_response.spool() == SpoolState::EndedByAbort && m_bFinishedBefore &&
            laterOutcomeUnread())
            unread = laterOutcomeUnknown(c);
        release();
        return toStatus(unread);
    }
    // A held response may hold the failure of a later statement, which undid the request: it
    // is read for it, within bounds; past them the outcome is unknown.
    MaybeError later;
    if (m_response.spool() == SpoolState::Held && laterOutcomeUnread())
        later = readLaterOutcome(kCloseReadBound, true);
    if (!m_response.spoolHeld()) {
        release();
        trace.leave("%v", this);
        return toStatus(later);
    }
    // Marked first, so that a failed cancel is not repeated by a later Close.
    const bool bOnlyPerhapsHeld = m_response.spool() == SpoolState::MaybeHeld;
    setFreedSpool();
    // Every answer of the request was read by now. When its automatic commit was answered, a
    // cancel that cuts the CANCEL stops the tidying alone, as it stops a read
    // (readingFailure); the session, whose CANCEL went unanswered, is closed all the same.
    Status st = sendCancel(bOnlyPerhapsHeld);
    if (!st && m_bFinishedBefore && getErrorCode(st.error()) == kErrRequestCanceled)
        st = fail(readingFailure(st.error()));
    release();
    trace.leave("%v", this);
    if (later)
        return fail(*c.chainErrors(later, errorOf(st)));
    return st;
}

bool QuendralRows::onBulkJobSession() const {
    return con().m_params->M_uConnectFunction != 0;
}

bool QuendralRows::laterOutcomeUnread() const {
    if (m_bProcessingBatchRequest || m_bSendOnly || m_bNoExecute || onBulkJobSession() ||
        m_response.failureRead())
        return false;
    // A receive reads the answer of a text sent earlier: when the session kept none for it,
    // its statements are unknown, and their outcome is at stake once its Abort went out.
    if (m_bReceiveOnly && !m_optSentAheadEffects)
        return m_bAbortSent;
    const auto statements = answeredStatementCount();
    return !statements || m_response.m_uStatementNumber < *statements;
}

std::optional<std::string> QuendralRows::abortCause() const {
    if (!m_bAbortSent)
        return std::nullopt;
    // The time-out is a context of the call's own, below m_ctxRequest.
    if (m_optAbortCause)
        return m_optAbortCause;
    if (m_ctxRequest && m_ctxRequest->done())
        return m_ctxRequest->err().value_or(std::string(platform::kContextCanceled));
    return std::nullopt;
}

bool QuendralRows::readsOnAfterAbort() const {
    return abortCause() && laterOutcomeUnread();
}

bool QuendralRows::cancelStopsReadingAlone() const {
    if (m_bFinishedBefore)
        return true;
    if (m_bAbortSent)
        return false;
    if (!m_bReadAbortSent)
        return true;
    // The database answered the reading's Abort with the request's own reply: the request
    // was past its run, and the Abort stopped nothing of it.
    const SpoolState spool = m_response.spool();
    return spool == SpoolState::Held || spool == SpoolState::EndedByDatabase;
}

Error QuendralRows::readingFailure(Error err) const {
    if (m_bRunningRequest)
        return err;
    const std::int64_t nCode = getErrorCode(err);
    if (nCode == kErrRequestCanceled && cancelStopsReadingAlone())
        return Error(platform::kContextCanceled);
    // The request's time-out, once the database had finished the request, ends the reading
    // alone as well.
    if (nCode == kErrRequestTimeout && m_bFinishedBefore)
        return Error(platform::kContextDeadlineExceeded);
    // The Abort of the reading ended the request (its answer came in place of the rest): what
    // a commit of the request's own made stand stays, and the answer names it.
    if ((nCode == kErrRequestCanceled || nCode == kErrRequestTimeout) && m_bReadAbortSent &&
        !m_bProcessingBatchRequest && m_response.spool() == SpoolState::EndedByAbort)
        return uncommittedAnswer(*this, std::move(err));
    return err;
}

platform::sql::Error QuendralRows::InterruptError(const std::string& sContextError) {
    if (cancelStopsReadingAlone())
        return platform::sql::Error(sContextError);
    return layerInterruptError(con(), sContextError);
}

Error QuendralRows::answerOfReadFailure(Error err) const {
    const quendralConnection& c = con();
    if (!m_bAbortSent || m_bProcessingBatchRequest ||
        c.getErrorCode(err) != kDatabaseCodeRequestAborted)
        return err;
    const MaybeError why = c.makeInterruptError(m_optAbortCause, true, err);
    return uncommittedAnswer(*this, why.value_or(err));
}

MaybeError QuendralRows::readLaterOutcome(std::uint64_t uBytes, bool bBoundIsUnknown) {
    ResponseReader& r = m_response;
    const std::uint64_t uCount = r.m_uActivityCount;
    const std::uint16_t uType = r.m_uActivityType;
    const std::uint32_t uStatement = r.m_uStatementNumber;
    const auto now = std::chrono::steady_clock::now();
    SteadyTime tDeadline = now + tidyingWait(con());
    // After the request's Abort the rest tells what the Abort did: awaited as its answer is.
    if (const auto cause = abortCause())
        tDeadline = std::min(tDeadline, abortReplyDeadline(con(), m_ctxRequest, *cause, now));
    m_closeRead = CloseRead{.uBytesLeft = uBytes, .tDeadline = tDeadline};
    MaybeError err;
    for (;;) {
        auto next = nextResultSet();
        if (!next) {
            err = next.error();
            break;
        }
        if (!*next)
            break;
    }
    const bool bBoundReached = m_closeRead->bBoundReached;
    m_closeRead.reset();
    QSQL_DEBUG(&con(), "Rows.Close: the rest of the response read: bound=%v err=%v", bBoundReached,
               err);
    if (!err) {
        r.m_uActivityCount = uCount;
        r.m_uActivityType = uType;
        r.m_uStatementNumber = uStatement;
        return std::nullopt;
    }
    // What the request did may be undone: no count stands for it.
    r.m_uActivityCount = 0;
    // A read that a cancel or a time-out ended left the later answers unread, as the bound does.
    if (bBoundReached || (bBoundIsUnknown && isInterruption(*err)))
        return bBoundIsUnknown ? MaybeError(laterOutcomeUnknown(con())) : std::nullopt;
    return requestFailure(con().errorOrigin(), requestFate(), *err);
}

platform::sql::Status QuendralRows::Close() {
    if (auto st = closeRows(); !st)
        return std::unexpected(toLayerError(st.error()));
    return {};
}

std::uint64_t QuendralRows::ActivityCount() const {
    TraceScope trace(logMask(), "ActivityCount");
    trace.enter("%v", this);
    return m_response.m_uActivityCount;
}

void QuendralRows::AvoidFreeingSpool() {
    TraceScope trace(logMask(), "AvoidFreeingSpool");
    trace.enter("%v", this);
    setFreedSpool();
}

bool QuendralRows::ResultPOSIXlt() const {
    TraceScope trace(logMask(), "ResultPOSIXlt");
    trace.enter("%v", this);
    return m_bPOSIXlt;
}

}  // namespace quendralsql
