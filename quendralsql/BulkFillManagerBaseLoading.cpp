#include "quendralsql/BulkFillManagerBaseLoading.h"

#include "quendralsql/BulkFillManagerBase.h"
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

// While it lives, the job's requests run under a bounded context of their
// own when the one they ran under has ended.
class TidyingScope {
public:
    TidyingScope(const quendralConnection& appCon, platform::ContextPtr& ctx) : m_ctx(ctx) {
        if (!ctx || !ctx->err())
            return;
        m_before = ctx;
        auto [tidying, cancel] = tidyingContext(appCon);
        ctx = std::move(tidying);
        m_cancel = std::move(cancel);
    }
    ~TidyingScope() {
        if (!m_before)
            return;
        m_cancel();
        m_ctx = std::move(m_before);
    }
    // Whether the context it replaced had ended.
    bool active() const { return m_before != nullptr; }
    TidyingScope(const TidyingScope&) = delete;
    TidyingScope& operator=(const TidyingScope&) = delete;

private:
    platform::ContextPtr& m_ctx;
    platform::ContextPtr m_before;
    platform::CancelFunc m_cancel;
};

}  // namespace

Status bulkFillManagerBase::beginBulkFill() {
    if (!m_bConnected || m_bBulkfilling)
        return ok();
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.beginBulkFill m_bConnected=%v m_bBulkfilling=%v "
               "m_sBeginLoading=%v",
               m_bConnected, m_bBulkfilling, m_sBeginLoading);
    MaybeError err = errorOf(abortBulkFill());
    if (!err)
        err = runInOrder(*m_port, *m_controlSession, m_ctx, {kSetDateFormInteger});
    if (!err) {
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
    if (err) {
        err = m_appCon.chainErrors(err, errorOf(abortBulkFill()));
        err = m_appCon.chainErrors(err, errorOf(closeBulkFill()));
    }
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.beginBulkFill m_sTableName=%v m_bConnected=%v "
               "m_bBulkfilling=%v m_bCheckBulkfillErrorTable2=%v",
               m_sTableName, m_bConnected, m_bBulkfilling, m_bCheckBulkfillErrorTable2);
    return toStatus(err);
}

Status bulkFillManagerBase::endBulkFill() {
    return endBulkFillAs("BulkFillManager");
}

Status bulkFillManagerBase::endBulkFillAs(std::string_view sJob) {
    if (!m_bConnected || !m_bBulkfilling)
        return ok();
    QSQL_TRACE(m_appCon,
               "> enter %v.endBulkFill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
               "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v",
               sJob, m_sTableName, m_bConnected, m_bBulkfilling, m_uNumTotalRowsSent,
               getErrorCount(), m_asWarnings.size());
    std::string sWarning;
    const std::uint64_t uReported = m_uRowsReported;
    bool bEnded = false;  // END LOADING went through: the rows are the table's
    MaybeError err = [&]() -> MaybeError {
        quendralConnection& control = *m_controlSession;
        if (MaybeError e =
                runInOrder(*m_port, control, m_ctx, {kCheckpointLoadingEnd, kCommitRequest}))
            return e;
        auto rowCount = exec(control, std::string(kEndLoading));
        if (!rowCount)
            return rowCount.error();
        bEnded = true;
        if (*rowCount != m_uNumTotalRowsSent) {
            sWarning = makeDriverWarningCode(
                control.errorOrigin(), "", kWarnBulkFillEndRowCount, "%v",
                endRowCountMessage(m_uNumTotalRowsSent, *rowCount, m_sTableName));
            m_asWarnings.push_back(sWarning);
        }
        if (MaybeError e = runInOrder(*m_port, control, m_ctx, {kCommitRequest, kAutoCommitOn}))
            return e;
        MaybeError errTable2;
        if (m_request.bManageErrorTables) {
            errTable2 = errorOf(selectBulkFillErrorTable2());
            if (auto st = dropBulkFillErrorTables(); !st)
                return m_appCon.chainErrors(errTable2, st.error());
        }
        return m_appCon.chainErrors(errTable2, errorOf(closeBulkFill()));
    }();
    if (err) {
        const bool bInterrupted = isInterruption(*err);
        err = m_appCon.chainErrors(err, errorOf(abortBulkFill()));
        // Nothing more runs under the ended request: the job's sessions go.
        if (bInterrupted)
            err = m_appCon.chainErrors(err, errorOf(closeBulkFill()));
        if (!bEnded && uReported > 0)
            err = m_appCon.chainErrors(err, rowsDiscarded(uReported));
    }
    resetLoadState();
    QSQL_TRACE(m_appCon,
               "< leave %v.endBulkFill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
               "getErrorCount=%v len(m_asWarnings)=%v sWarning=%v",
               sJob, m_sTableName, m_bConnected, m_bBulkfilling, getErrorCount(),
               m_asWarnings.size(), sWarning);
    return toStatus(err);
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
    MaybeError err = errorOf(abortBulkFill());
    if (!err)
        err = errorOf(closeBulkFill());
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
    const TidyingScope tidying(m_appCon, m_ctx);
    const bool bFromLoading = m_bBulkfilling;
    // After an interruption, what the job's sessions did last is not known: the
    // step waited for may have run or not, and a control session whose wait was
    // cut short was dropped (the database ends its work when it sees it gone).
    // The sessions are replaced, their open work rolled back, and the table is
    // probed.
    const bool bUnknown =
        tidying.active() || !m_controlSession || !m_port->isUsable(*m_controlSession);
    bool bLocked = false;
    MaybeError err = [&]() -> MaybeError {
        if (bFromLoading || bUnknown) {
            // New sessions: the old ones may still be in the middle of the load.
            if (auto st = closeBulkFill(); !st)
                return st.error();
            if (auto st = connectBulkFill(); !st)
                return st.error();
            bLocked = bFromLoading && !bUnknown;
        }
        if (!bLocked) {
            if (auto probe = query(*m_controlSession, probeTableText(m_sTableName)); !probe) {
                if (getErrorCode(probe.error()) != kDbErrTableLoading)
                    return probe.error();
                bLocked = true;
            }
        }
        MaybeError errTable2;
        if (bLocked) {
            quendralConnection& control = *m_controlSession;
            if (MaybeError e = runInOrder(*m_port, control, m_ctx, {kAutoCommitOn}))
                return e;
            if (MaybeError e = takeOverLoad())
                return e;
            if (MaybeError e =
                    runInOrder(*m_port, control, m_ctx,
                               {kAutoCommitOff, kEndLoading, kCommitRequest, kAutoCommitOn}))
                return e;
            if (bFromLoading && m_bCheckBulkfillErrorTable2)
                errTable2 = errorOf(selectBulkFillErrorTable2());
            if (auto r = exec(control, deleteAllText(m_sTableName)); !r)
                return m_appCon.chainErrors(errTable2, r.error());
        }
        return m_appCon.chainErrors(errTable2, errorOf(dropBulkFillErrorTables()));
    }();
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.abortBulkFill m_sTableName=%v bulkfillTableLocked=%v",
               m_sTableName, bLocked);
    return toStatus(err);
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
        m_port->sleep(kTakeOverPause);
    }
}

}  // namespace quendralsql
