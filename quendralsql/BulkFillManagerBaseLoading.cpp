#include "quendralsql/BulkFillManagerBaseLoading.h"

#include <algorithm>
#include <utility>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseErrorTables.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

std::string usingRequestText(std::string_view sUsingInsertValues) {
    return "{fn quendral_rpo(E)}" + std::string(sUsingInsertValues);
}

std::string probeTableText(std::string_view sTableName) {
    return "SELECT 1 FROM " + std::string(sTableName) + " WHERE 1=2";
}

std::string countRowsText(std::string_view sTableName) {
    return "{fn quendral_values_off}SELECT CAST(COUNT(*) AS BIGINT) FROM " +
           std::string(sTableName);
}

std::string deleteAllText(std::string_view sTableName) {
    return "{fn quendral_rpo(E)}DELETE " + std::string(sTableName) + " ALL";
}

std::string signedDifferenceText(std::uint64_t a, std::uint64_t b) {
    return a >= b ? std::to_string(a - b) : "-" + std::to_string(b - a);
}

std::string endRowCountMessage(std::uint64_t uRowsSent, std::uint64_t uRowCount,
                               std::string_view sTableName) {
    return formatText(kMsgEndRowCount, signedDifferenceText(uRowsSent, uRowCount), sTableName,
                      uRowsSent, uRowCount);
}

}  // namespace quendralsql

namespace quendralsql {

namespace {

// Runs the statements in order on the session; the first failure ends them.
MaybeError runInOrder(bulkSessionPort& port, quendralConnection& con,
                      const platform::ContextPtr& ctx,
                      std::initializer_list<std::string_view> asStatements) {
    for (std::string_view s : asStatements)
        if (auto r = port.exec(con, ctx, std::string(s), {}); !r)
            return r.error();
    return std::nullopt;
}

}  // namespace

bulkFillTidying::bulkFillTidying(bulkFillManagerBase& job, bool bNow) : m_job(job) {
    if (bNow)
        begin();
    else
        refresh();
}

bulkFillTidying::~bulkFillTidying() {
    if (!m_before)
        return;
    m_cancel();
    m_job.m_ctx = std::move(m_before);
    m_job.m_bTidying = false;
}

void bulkFillTidying::refresh() {
    if ((m_job.m_ctx && m_job.m_ctx->done()) || m_job.m_optTimedOutAt)
        begin();
}

void bulkFillTidying::begin() {
    // Within a tidy-up under way its deadline stands.
    if (m_before || m_job.m_bTidying)
        return;
    m_job.m_bTidying = true;
    // A job that was itself tidying up (under a close's final context) does not outlive it.
    // The tidy-up is final: an interrupted wait of it gives its session up, no Abort.
    auto [settling, cancelSettling] =
        settlingContext(m_job.getAppCon(), m_job.m_ctx, m_job.m_request.uRequestTimeout,
                        std::chrono::milliseconds::zero(), m_job.m_optTimedOutAt);
    auto [tidying, cancel] = withFinalEnd(settling);
    m_before = std::exchange(m_job.m_ctx, std::move(tidying));
    if (!m_before)
        m_before = platform::Context::background();
    m_cancel = [settling, cancelSettling, cancel] {
        cancel();
        cancelSettling();
    };
}

Status bulkFillManagerBase::beginBulkFill() {
    if (!m_bConnected || m_bBulkfilling)
        return ok();
    m_takenOverRows = TakenOverRows::Discarded;
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.beginBulkFill m_bConnected=%v m_bBulkfilling=%v "
               "m_sBeginLoading=%v",
               m_bConnected, m_bBulkfilling, m_sBeginLoading);
    MaybeError err = errorOf(abortBulkFill());
    // A load left by an earlier job that could not be ended is that job's: nothing of this
    // job's began, and its error already says how the table stands.
    const bool bEarlierLoadStands = err.has_value();
    if (!err)
        err = runInOrder(*m_port, *m_controlSession, m_ctx, {kSetDateFormInteger});
    if (!err) {
        m_loadStage = LoadStage::Begun;
        err = runInOrder(*m_port, *m_controlSession, m_ctx, {m_sBeginLoading});
        m_bBulkfilling = !err;
    }
    if (!err)
        err = runInOrder(*m_port, *m_controlSession, m_ctx, {kAutoCommitOff});
    if (!err) {
        err =
            runInOrder(*m_port, *m_controlSession, m_ctx, {usingRequestText(m_sUsingInsertValues)});
        m_bCheckBulkfillErrorTable2 = !err;
    }
    // An interrupted begin is settled by the execution (settleInterruptedLoad).
    if (err && !isInterruption(*err)) {
        err = bEarlierLoadStands ? m_appCon.chainErrors(err, errorOf(closeBulkFill()))
                                 : abandonLoad(*err);
        resetLoadState();
    }
    err = rowsMayRemain(err);
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.beginBulkFill m_sTableName=%v m_bConnected=%v "
               "m_bBulkfilling=%v m_bCheckBulkfillErrorTable2=%v",
               m_sTableName, m_bConnected, m_bBulkfilling, m_bCheckBulkfillErrorTable2);
    return toStatus(err);
}

Status bulkFillManagerBase::endBulkFill() {
    return endBulkFillAs("BulkFillManager");
}

Result<std::uint64_t> bulkFillManagerBase::endLoading() {
    return execRetrying(*m_controlSession, std::string(kEndLoading), "endLoading");
}

Status bulkFillManagerBase::endBulkFillAs(std::string_view sJob) {
    if (!m_bConnected || !m_bBulkfilling)
        return ok();
    QSQL_TRACE(m_appCon,
               "> enter %v.endBulkFill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
               "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v",
               sJob, m_sTableName, m_bConnected, m_bBulkfilling, m_uNumTotalRowsSent,
               getErrorCount(), m_asWarnings.size());
    m_takenOverRows = TakenOverRows::Discarded;
    std::string sWarning;
    const std::uint64_t uReported = m_uRowsReported;
    // END LOADING refused (2631) on every try: the load stands as it was on the database.
    bool bEndRefused = false;
    MaybeError err = [&]() -> MaybeError {
        quendralConnection& control = *m_controlSession;
        if (MaybeError e =
                runInOrder(*m_port, control, m_ctx, {kCheckpointLoadingEnd, kCommitRequest}))
            return e;
        auto rowCount = endLoading();
        if (!rowCount) {
            bEndRefused = getErrorCode(rowCount.error()) == kDbErrDdlRetryable;
            return rowCount.error();
        }
        m_loadStage = LoadStage::Ended;
        m_uEndedRowCount = *rowCount;
        if (*rowCount != m_uNumTotalRowsSent) {
            sWarning = makeDriverWarningCode(
                control.errorOrigin(), "", kWarnBulkFillEndRowCount, "%v",
                endRowCountMessage(m_uNumTotalRowsSent, *rowCount, m_sTableName));
            m_asWarnings.push_back(sWarning);
        }
        m_loadStage = LoadStage::Committing;
        if (MaybeError e = runInOrder(*m_port, control, m_ctx, {kCommitRequest}))
            return e;
        m_loadStage = LoadStage::Committed;
        return runInOrder(*m_port, control, m_ctx, {kAutoCommitOn});
    }();
    // An interruption, or a commit of the load that failed: the table tells how the load
    // stands. Once the commit answered, nothing after it changes the load.
    if (err && m_loadStage != LoadStage::Committed &&
        (isInterruption(*err) || m_loadStage == LoadStage::Committing))
        err = errorOf(settleInterruptedLoad(*err));
    if (m_loadStage == LoadStage::Committed) {
        // The rows are the table's: the call reports them, whatever else the end meets.
        if (err)
            QSQL_DEBUG(&m_appCon, "%v.endBulkFill m_sTableName=%v: the load is committed; %v", sJob,
                       m_sTableName, *err);
        err.reset();
        finishCommittedLoad(sJob);
    } else if (err && m_bConnected && bEndRefused) {
        // Its abort would end the load with the END LOADING just refused on every try: the
        // sessions go, and the next job of the table takes the load over and ends it.
        err = m_appCon.chainErrors(err, errorOf(closeBulkFill()));
        err = m_appCon.chainErrors(err, tableStillHeld());
        if (uReported > 0)
            err = m_appCon.chainErrors(err, rowsDiscarded(uReported));
    } else if (err && m_bConnected) {
        // A failure of the database's (an interruption is settled above).
        err = abandonLoad(*err);
        if (uReported > 0)
            err = m_appCon.chainErrors(err, rowsDiscarded(uReported));
    }
    err = rowsMayRemain(err);
    resetLoadState();
    QSQL_TRACE(m_appCon,
               "< leave %v.endBulkFill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
               "getErrorCount=%v len(m_asWarnings)=%v sWarning=%v",
               sJob, m_sTableName, m_bConnected, m_bBulkfilling, getErrorCount(),
               m_asWarnings.size(), sWarning);
    return toStatus(err);
}

void bulkFillManagerBase::finishCommittedLoad(std::string_view sJob) {
    bulkFillTidying tidying(*this, false);
    MaybeError err;
    if (m_bConnected && m_request.bManageErrorTables) {
        err = errorOf(selectBulkFillErrorTable2());
        tidying.refresh();
        err = m_appCon.chainErrors(err, errorOf(dropBulkFillErrorTables()));
        tidying.refresh();
    }
    err = m_appCon.chainErrors(err, errorOf(closeBulkFill()));
    if (err)
        QSQL_DEBUG(&m_appCon,
                   "%v.endBulkFill m_sTableName=%v: the load is committed; the end after it met "
                   "%v (error tables left behind are dropped by the next BulkFill job of the "
                   "table)",
                   sJob, m_sTableName, *err);
}

Status bulkFillManagerBase::rollbackBulkFill() {
    if (!m_bConnected || !m_bBulkfilling)
        return ok();
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.rollbackBulkFill m_sTableName=%v m_bConnected=%v "
               "m_bBulkfilling=%v m_uNumTotalRowsSent=%v m_bCheckBulkfillErrorTable2=%v "
               "getErrorCount=%v len(m_asWarnings)=%v",
               m_sTableName, m_bConnected, m_bBulkfilling, m_uNumTotalRowsSent,
               m_bCheckBulkfillErrorTable2, getErrorCount(), m_asWarnings.size());
    m_takenOverRows = TakenOverRows::Discarded;
    MaybeError err = errorOf(abortBulkFill());
    if (err && isInterruption(*err)) {
        // The load is discarded all the same: ended now, or by the next job of the table.
        err = endInterruptedLoad().bFreed ? MaybeError()
                                          : m_appCon.chainErrors(err, tableStillHeld());
    }
    err = m_appCon.chainErrors(err, errorOf(closeBulkFill()));
    err = rowsMayRemain(err);
    resetLoadState();
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.rollbackBulkFill m_sTableName=%v m_bConnected=%v "
               "m_bBulkfilling=%v getErrorCount=%v len(m_asWarnings)=%v",
               m_sTableName, m_bConnected, m_bBulkfilling, getErrorCount(), m_asWarnings.size());
    return toStatus(err);
}

Status bulkFillManagerBase::abortBulkFill() {
    if (!m_bConnected)
        return ok();
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.abortBulkFill m_sTableName=%v m_bConnected=%v "
               "m_bBulkfilling=%v m_bCheckBulkfillErrorTable2=%v",
               m_sTableName, m_bConnected, m_bBulkfilling, m_bCheckBulkfillErrorTable2);
    const bool bFromLoading = m_bBulkfilling;
    // A control session whose wait was cut short was dropped (the database ends its work
    // when it sees it gone): what it did last is not known, and the table is probed.
    const bool bUsable = m_controlSession && m_port->isUsable(*m_controlSession);
    heldLoadEnd end;
    end.found = HeldLoad::Free;
    MaybeError err = [&]() -> MaybeError {
        if (bFromLoading || !bUsable) {
            // A new control session: the old sessions may still be in the middle of the load,
            // which holds the table while the job cannot end it.
            const auto held = [&](const Error& e) {
                return bFromLoading ? *m_appCon.chainErrors(e, tableStillHeld()) : e;
            };
            if (auto st = closeBulkFill(); !st)
                return held(st.error());
            if (auto st = openControlSession(); !st)
                return held(st.error());
        }
        end = endHeldLoad(bFromLoading && bUsable, bFromLoading && m_bCheckBulkfillErrorTable2);
        // The job's own load, if any, is over: the table was free, or the take-over ended it.
        // What fails after that (an error table's drop) leaves no load for a tidy-up to end.
        if (end.found != HeldLoad::StillHeld)
            m_loadStage = LoadStage::None;
        // A probe that failed found no load; only the job's own can be said to hold the table.
        if (end.found == HeldLoad::StillHeld && (bFromLoading || !end.bUnprobed))
            return m_appCon.chainErrors(end.err, tableStillHeld());
        return end.err;
    }();
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.abortBulkFill m_sTableName=%v bulkfillTableLocked=%v",
               m_sTableName, end.found != HeldLoad::Free);
    return toStatus(err);
}

bulkFillManagerBase::heldLoadEnd bulkFillManagerBase::endHeldLoad(bool bKnownHeld,
                                                                  bool bReadErrorTable2,
                                                                  bool bCountRows) {
    quendralConnection& control = *m_controlSession;
    heldLoadEnd end;
    auto failed = [&](Error e) {
        end.err = std::move(e);
        return end;
    };
    if (!bKnownHeld) {
        auto probe =
            query(control, bCountRows ? countRowsText(m_sTableName) : probeTableText(m_sTableName));
        if (!probe && getErrorCode(probe.error()) != kDbErrTableLoading) {
            end.bUnprobed = true;
            return failed(probe.error());
        }
        if (probe) {
            end.found = HeldLoad::Free;
            if (bCountRows && !probe->aaRows.empty() && !probe->aaRows.front().empty())
                if (auto n = platform::sql::asInt64Bits(probe->aaRows.front().front()))
                    end.uRowsWhenFree = static_cast<std::uint64_t>(*n);
            // A count looks at a load whose commit may still be under way: its error tables
            // stay for the next job of the table, which drops them, unless the table holds
            // none of its rows (a load whose transaction was undone is over).
            if (!bCountRows || end.uRowsWhenFree == 0)
                end.err = errorOf(dropBulkFillErrorTables());
            return end;
        }
    }
    if (MaybeError e = runInOrder(*m_port, control, m_ctx, {kAutoCommitOn}))
        return failed(*e);
    if (MaybeError e = takeOverLoad())
        return failed(*e);
    // From here the job's own load holds the table until its end is committed.
    if (MaybeError e = runInOrder(*m_port, control, m_ctx, {kAutoCommitOff}))
        return failed(*e);
    if (auto r = endLoading(); !r)
        return failed(r.error());
    if (MaybeError e = runInOrder(*m_port, control, m_ctx, {kCommitRequest})) {
        // A commit answered by a failure did not run: the rows are not the table's (its undone
        // transaction left the load holding the table, or ended it).
        if (mayHaveRun(control, *e))
            rowsLeftInTable();
        return failed(*e);
    }
    // The load's end is the table's: its rows are in it until the delete below answers.
    end.found = HeldLoad::Ended;
    if (MaybeError e = runInOrder(*m_port, control, m_ctx, {kAutoCommitOn})) {
        rowsLeftInTable();
        return failed(*e);
    }
    if (bReadErrorTable2)
        end.err = errorOf(selectBulkFillErrorTable2());
    if (auto r = exec(control, deleteAllText(m_sTableName)); !r) {
        rowsLeftInTable();
        return failed(*m_appCon.chainErrors(end.err, r.error()));
    }
    end.err = m_appCon.chainErrors(end.err, errorOf(dropBulkFillErrorTables()));
    return end;
}

bulkFillManagerBase::interruptedEnd bulkFillManagerBase::endInterruptedLoad() {
    interruptedEnd e;
    e.stage = m_loadStage;
    QSQL_DEBUG(&m_appCon,
               "BulkFillManager.endInterruptedLoad m_sTableName=%v stage=%v: ending the load and "
               "closing the sessions",
               m_sTableName, static_cast<int>(e.stage));
    bulkFillTidying tidying(*this, true);
    MaybeError errTidy;
    // END LOADING went through in the control session's transaction, which is rolled back
    // before the session goes: the load is back as it was, for the take-over below.
    if (e.stage == LoadStage::Ended && m_controlSession && m_port->isUsable(*m_controlSession))
        errTidy = errorOf(exec(*m_controlSession, std::string(kRollbackRequest)));
    // The sessions go: a session whose wait was cut short is dropped, the others log off
    // (the database lets go of their part of the load).
    errTidy = m_appCon.chainErrors(errTidy, errorOf(closeBulkFill()));
    if (e.stage != LoadStage::None) {
        if (auto st = openControlSession(); !st)
            e.end.err = st.error();
        else
            e.end = endHeldLoad(false, false, e.stage == LoadStage::Committing);
        errTidy = m_appCon.chainErrors(errTidy, e.end.err);
        errTidy = m_appCon.chainErrors(errTidy, errorOf(closeBulkFill()));
    }
    e.bFreed = e.stage == LoadStage::None || e.end.found != HeldLoad::StillHeld;
    if (errTidy)
        QSQL_DEBUG(&m_appCon, "BulkFillManager.endInterruptedLoad m_sTableName=%v: %v",
                   m_sTableName, *errTidy);
    return e;
}

Status bulkFillManagerBase::settleInterruptedLoad(const Error& err) {
    const std::uint64_t uReported = m_bBulkfilling ? m_uRowsReported : 0;
    const std::uint64_t uEndedRowCount = m_uEndedRowCount;
    // The commit's request is over on the database when its session still carries requests:
    // its answer came (a failure, or the one to the Abort). A dropped session's commit may
    // still run after the count below.
    const bool bCommitOver = m_loadStage == LoadStage::Committing && m_controlSession &&
                             m_port->isUsable(*m_controlSession);
    const interruptedEnd e = endInterruptedLoad();
    resetLoadState();
    const auto freeWith = [&](std::uint64_t uRows) {
        return e.stage == LoadStage::Committing && e.end.found == HeldLoad::Free &&
               e.end.uRowsWhenFree == uRows;
    };
    if (freeWith(uEndedRowCount)) {
        // The commit went through before the interruption stopped it.
        m_loadStage = LoadStage::Committed;
        return ok();
    }
    // The load's table was empty at BEGIN LOADING. A commit that is over and left the table
    // free without any of END LOADING's rows did not run: undoing the load's transaction
    // ended the load, its rows discarded.
    const bool bNotCommitted = bCommitOver && uEndedRowCount > 0 && freeWith(0);
    MaybeError out = err;
    if (e.stage == LoadStage::Committing && e.end.found != HeldLoad::Ended && !bNotCommitted) {
        out = m_appCon.makeDriverErrorCode(err, kErrOutcomeUnknown, kMsgBulkFillCommitUnknown,
                                           m_sTableName);
        out = m_appCon.chainErrors(out, tableStillHeld());
    } else {
        if (!e.bFreed)
            out = m_appCon.chainErrors(out, tableStillHeld());
        if (uReported > 0)
            out = m_appCon.chainErrors(out, rowsDiscarded(uReported));
    }
    return fail(*rowsMayRemain(out));
}

MaybeError bulkFillManagerBase::abandonLoad(const Error& err) {
    MaybeError out = err;
    auto aborted = abortBulkFill();
    if (!aborted && isInterruption(aborted.error())) {
        out = m_appCon.chainErrors(out, aborted.error());
        if (!endInterruptedLoad().bFreed)
            out = m_appCon.chainErrors(out, tableStillHeld());
    } else {
        out = m_appCon.chainErrors(out, errorOf(aborted));
    }
    return m_appCon.chainErrors(out, errorOf(closeBulkFill()));
}

Status bulkFillManagerBase::endFailedLoad(const Error& err, std::uint64_t uRowsSentNow) {
    if (!m_bBulkfilling || isInterruption(err))
        return fail(err);
    const std::uint64_t uReported = m_uRowsReported;
    MaybeError out = abandonLoad(err);
    if (m_takenOverRows == TakenOverRows::Discarded)
        out =
            m_appCon.chainErrors(out, m_appCon.makeDriverError(std::nullopt, kMsgBulkFillLoadEnded,
                                                               m_sTableName, uRowsSentNow));
    if (uReported > 0)
        out = m_appCon.chainErrors(out, rowsDiscarded(uReported));
    resetLoadState();
    return fail(*rowsMayRemain(out));
}

bool bulkFillManagerBase::isInterruption(const Error& err) const {
    return quendralsql::isInterruption(err);
}

MaybeError bulkFillManagerBase::tableStillHeld() const {
    if (m_takenOverRows != TakenOverRows::Discarded)
        return std::nullopt;
    return m_appCon.makeDriverError(std::nullopt, kMsgBulkFillTableHeld, m_sTableName);
}

void bulkFillManagerBase::rowsLeftInTable() {
    if (m_takenOverRows == TakenOverRows::Discarded)
        m_takenOverRows = TakenOverRows::MayRemain;
}

bool bulkFillManagerBase::mayHaveRun(quendralConnection& con, const Error& err) const {
    return errorMeaning(err) == ErrorMeaning::OutcomeUnknown || !m_port->isUsable(con);
}

MaybeError bulkFillManagerBase::rowsMayRemain(MaybeError err) {
    if (m_takenOverRows != TakenOverRows::MayRemain)
        return err;
    m_takenOverRows = TakenOverRows::Said;
    return m_appCon.makeDriverErrorCode(err, kErrOutcomeUnknown, kMsgBulkFillTakenOverRowsMayRemain,
                                        m_sTableName);
}

Status bulkFillManagerBase::pause(std::chrono::milliseconds d) {
    if (m_port->sleep(m_ctx, d))
        return ok();
    return fail(*m_appCon.makeInterruptError(m_ctx ? m_ctx->err() : std::nullopt, false));
}

}  // namespace quendralsql

namespace quendralsql {

MaybeError bulkFillManagerBase::takeOverLoad() {
    for (int nAttempt = 1;; ++nAttempt) {
        auto r = exec(*m_controlSession, m_sBeginLoading);
        if (r)
            return std::nullopt;
        if (getErrorCode(r.error()) != kDbErrTableLoading || nAttempt == kTakeOverAttempts)
            return r.error();
        QSQL_DEBUG(&m_appCon,
                   "BulkFillManager.takeOverLoad m_sTableName=%v is still held (attempt %v); "
                   "waiting for the database to end the session that held it",
                   m_sTableName, nAttempt);
        // The job's context ending stops the attempts: the table still held.
        if (!m_port->sleep(m_ctx, kTakeOverPause))
            return r.error();
    }
}

}  // namespace quendralsql
