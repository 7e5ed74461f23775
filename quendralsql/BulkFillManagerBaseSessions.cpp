/*
 * Opens and closes the sessions of one bulk load job and works out how many data sessions it gets.
 * connectBulkFill opens the control session, then a second one carrying its logon sequence number,
 * settles the count over the control session, and opens that many data sessions. Session work goes
 * through the job's port, which the last part implements on the real driver, turning its outcomes
 * into Result values. The job's session members and m_bConnected are the shared state: a failure
 * while connecting leads to closeBulkFill, which closes whatever has been opened so far and resets
 * them, so a later connect starts afresh.
 */
#include "quendralsql/BulkFillManagerBaseSessions.h"

#include <algorithm>
#include <thread>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/Config.h"
#include "quendralsql/HelpSession.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/Util.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

Error sessionsOpenFailure(const quendralConnection& appCon, const platform::ContextPtr& ctx,
                          const Error& err) {
    // Without a context, or with one that has not ended, there is no interruption to report and
    // err goes back untouched.
    const std::optional<std::string> ctxErr = ctx ? ctx->err() : std::nullopt;
    if (!ctxErr)
        return err;
    const bool bInterrupted = isInterruption(err);
    // The interruption becomes the reported error. Passing err as a third argument keeps it as the
    // cause; when err is itself an interrupt error it is left out, so the same event is not told
    // twice. If no interrupt error is made, err is still returned.
    MaybeError interrupted = bInterrupted ? appCon.makeInterruptError(ctxErr, false)
                                          : appCon.makeInterruptError(ctxErr, false, err);
    return interrupted ? *interrupted : err;
}

// The map is taken by value, so the overrides stay in this copy. connectBulkFill relies on that:
// it derives the second and the data sessions' parameters from one delegated map.
platform::SecretMap bulkFillSessionParameters(platform::SecretMap m, BulkFillSessionKind kind,
                                              std::uint32_t uLogonSequenceNumber) {
    switch (kind) {
        case BulkFillSessionKind::Control:
            m["tmode"] = "QUEN";
            m["connect_function"] = "1";
            break;
        case BulkFillSessionKind::Second:
            m["tmode"] = "QUEN";
            m["connect_function"] = "2";
            m["logon_sequence_number"] = std::to_string(uLogonSequenceNumber);
            break;
        case BulkFillSessionKind::Data:
            // No tmode is set here, so a data session keeps whatever the delegated parameters say,
            // unlike the other two kinds.
            m["connect_function"] = "2";
            m["logon_sequence_number"] = std::to_string(uLogonSequenceNumber);
            m["partition"] = "bulkfill";
            break;
    }
    return m;
}

platform::SecretMap bulkJobDelegatedParameters(const ConParams& appParams,
                                               std::uint32_t uRequestTimeout) {
    platform::SecretMap m = appParams.getDelegatedConParams();
    // A limit of 0 means none was given: the entry is then not written, and any value already
    // among the delegated parameters stands.
    if (appParams.M_uLogonTimeout > 0)
        m["logon_timeout"] = std::to_string(appParams.M_uLogonTimeout);
    if (uRequestTimeout > 0)
        m["request_timeout"] = std::to_string(uRequestTimeout);
    return m;
}

SessionCount defaultSessionCount(std::uint32_t uRequested, std::uint16_t uAMPCount) {
    // A database without AMPs still gets one data session: rows are dealt
    // over the data sessions, and none would leave nowhere to send them.
    const std::uint32_t uAMPs = std::max<std::uint32_t>(uAMPCount, 1);
    // Without a request nothing can be overridden: 24 AMPs give 8 sessions, 4 AMPs give 4, both
    // with the flag false.
    if (uRequested == 0)
        return {std::min(uAMPs, kBulkFillDefaultMaxSessions), false};
    // A request of 10 on 4 AMPs gives 4 with the flag set; a request of 3 gives 3 with it clear.
    // With 0 AMPs reported, a request of 5 gives 1, flag set.
    const std::uint32_t uPermitted = std::min(uRequested, uAMPs);
    return {uPermitted, uPermitted < uRequested};
}

bool wantsCheckWorkload(std::uint8_t uCheckWorkloadSupport, bool bGoverned,
                        std::uint8_t uFailFastSupport) {
    // Support for CHECK WORKLOAD is required in both cases. For an ungoverned request fail-fast
    // support is needed too, because checkWorkloadEndText then puts the fail-fast escape in front
    // of the final request.
    return uCheckWorkloadSupport >= 1 && (bGoverned || uFailFastSupport >= 1);
}

std::string copySessionQueryBandText(std::string_view sSessionQueryBand) {
    // checkWorkload sends this after kSetUtilityQueryBand has already given the control session a
    // band, hence UPDATE, which that first request lacks. A band of k=a'b; goes out as 'k=a''b;'.
    return "{fn quendral_rpo(E)}SET QUERY_BAND=" + singleQuote(sSessionQueryBand) +
           " UPDATE FOR SESSION";
}

std::string checkWorkloadForText(std::string_view sBeginLoading) {
    return "{fn quendral_rpo(E)}CHECK WORKLOAD FOR " + std::string(sBeginLoading);
}

std::string checkWorkloadEndText(bool bGoverned) {
    return std::string(bGoverned ? "" : "{fn quendral_failfast}") +
           "{fn quendral_values_off}CHECK WORKLOAD END";
}

WorkloadAnswer interpretCheckWorkloadReply(std::uint32_t uRequested,
                                           std::span<const std::string> aColumns,
                                           std::span<const platform::sql::Value> aRow,
                                           std::string_view sEndText, std::string_view sJob) {
    // The answer starts with no count and no reason. A reply of the wrong shape returns it that
    // way, and getSessionsCount then falls back to the default rule without tracing why.
    WorkloadAnswer answer;
    // The second column must exist and have a name, and a row must be there; an empty row span, as
    // passed for a reply without rows, ends here too.
    if (aColumns.size() < 2 || aColumns[1].empty() || aRow.size() < 2)
        return answer;
    // The two values must hold exactly a string and a 32-bit integer. A NULL or another type gives
    // a null pointer and counts as an unusable reply.
    const std::string* psAnswer = aRow[0].get<std::string>();
    const std::int32_t* pnCount = aRow[1].get<std::int32_t>();
    if (!psAnswer || !pnCount)
        return answer;
    // Blanks around the answer and its case do not matter, so " y " is a yes. Anything else is an
    // instruction to use the default count.
    if (!equalFoldASCII(trimSpaceUTF8(*psAnswer), "Y")) {
        answer.sDefaultReason =
            formatText("%v was told to assume default SESSIONS count by %v.", sJob, sEndText);
        return answer;
    }
    const std::uint32_t uCount = static_cast<std::uint32_t>(*pnCount);
    // The signed value is tested, since a negative count cast to unsigned would look like a huge
    // permission. Zero is refused as well, because a job needs at least one data session to deal
    // its rows to.
    if (*pnCount <= 0) {
        answer.sDefaultReason = std::string(sJob) + " received no valid SESSIONS count from " +
                                std::string(sEndText) + ", thus assuming default SESSIONS count.";
        return answer;
    }
    // With a count of 4 from the database, a request of 10 gives 4 and is overridden, a request of
    // 3 gives 3, and no request (0) gives 4. The last two leave the flag false, as nothing is
    // below 0.
    const std::uint32_t uPermitted = uRequested == 0 ? uCount : std::min(uRequested, uCount);
    answer.count = SessionCount{uPermitted, uPermitted < uRequested};
    return answer;
}

}  // namespace quendralsql

namespace quendralsql {

namespace {

// The CHECK WORKLOAD exchange on the control session, with the
// application session's query band and pass-through setting copied over.
Result<WorkloadAnswer> checkWorkload(bulkFillManagerBase& job, std::uint32_t uRequested) {
    quendralConnection& control = *job.m_controlSession;
    auto run = [&](const std::string& sSQL) -> Status {
        auto r = job.m_port->exec(control, job.m_ctx, sSQL, {});
        return r ? ok() : Status(fail(r.error()));
    };
    if (auto st = run(std::string(kSetUtilityQueryBand)); !st)
        return fail(st.error());
    // This is the one step that asks the application session; the other requests run on the
    // control session.
    auto row = job.m_port->helpSession(job.getAppCon(), job.m_ctx);
    if (!row)
        return fail(row.error());
    const std::string sSessionQueryBand = getQueryBandFromHelpSessionResult(*row)[1];
    // An empty band is not copied, so the control session keeps just the one set above.
    if (!sSessionQueryBand.empty())
        if (auto st = run(copySessionQueryBandText(sSessionQueryBand)); !st)
            return fail(st.error());
    if (getUnicodePassThroughFromHelpSessionResult(*row))
        if (auto st = run(std::string(kUnicodePassThroughOn)); !st)
            return fail(st.error());
    if (auto st = run(checkWorkloadForText(job.m_sBeginLoading)); !st)
        return fail(st.error());
    return askCheckWorkloadEnd(*job.m_port, control, job.m_ctx, uRequested,
                               job.m_request.bIsGoverned, "BulkFill");
}

}  // namespace

Result<WorkloadAnswer> askCheckWorkloadEnd(bulkSessionPort& port, quendralConnection& control,
                                           const platform::ContextPtr& ctx,
                                           std::uint32_t uRequested, bool bGoverned,
                                           std::string_view sJob) {
    const std::string sEndText = checkWorkloadEndText(bGoverned);
    auto reply = port.query(control, ctx, sEndText);
    if (!reply)
        return fail(reply.error());
    // A view into reply, not a copy, so reply has to live until the answer has been interpreted.
    // It stays empty when the reply has no rows.
    std::span<const platform::sql::Value> aFirstRow;
    if (!reply->aaRows.empty())
        aFirstRow = reply->aaRows.front();
    return interpretCheckWorkloadReply(uRequested, reply->asColumns, aFirstRow, sEndText, sJob);
}

// Needs an open control session, whose configuration supplies the AMP count; the support levels
// come from the application session's. The workload manager is asked first where that applies, and
// the default rule fills in whenever it gave no count. A failed exchange is an error, though, not
// a reason for the default.
Result<std::uint32_t> bulkFillManagerBase::getSessionsCount(std::uint32_t uRequested) {
    const std::uint16_t uAMPs = configOf(*m_controlSession).M_uAMPCount;
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.getSessionsCount m_sTableName=%v ampCnt=%v "
               "requestedSessions=%v",
               m_sTableName, uAMPs, uRequested);
    std::string sWarning;
    std::uint32_t uPermitted = 0;
    const config& appConfig = configOf(m_appCon);
    std::optional<SessionCount> count;
    if (wantsCheckWorkload(appConfig.M_uCheckWorkloadSupport, m_request.bIsGoverned,
                           appConfig.M_uQNWMFailFastSupport)) {
        auto answer = checkWorkload(*this, uRequested);
        if (!answer) {
            // The sessions are closed here already. When connectBulkFill sees the error and calls
            // closeBulkFill again, m_bConnected is false and the second call does nothing, so
            // close errors are chained once.
            const MaybeError closeErr = errorOf(closeBulkFill());
            return fail(*m_appCon.chainErrors(answer.error(), closeErr));
        }
        if (answer->count) {
            count = answer->count;
            QSQL_TRACE(m_appCon, "Permitted BulkFill sessions count: %v", count->uPermitted);
            // Only a count below the requested one becomes a warning for the application; a reason
            // for using the default goes to the trace alone.
            if (count->bOverridden) {
                sWarning = makeDriverWarningCode(
                    m_controlSession->errorOrigin(), "", kWarnBulkFillSessionsWorkload,
                    kMsgSessionsWorkload, uRequested, count->uPermitted, m_sBeginLoading);
                m_asWarnings.push_back(sWarning);
            }
        } else if (!answer->sDefaultReason.empty()) {
            QSQL_TRACE(m_appCon, "%v", answer->sDefaultReason);
        }
    }
    // Reached with no count when CHECK WORKLOAD was not wanted, or its answer was unusable, not Y,
    // or not positive.
    if (!count) {
        count = defaultSessionCount(uRequested, uAMPs);
        if (count->bOverridden) {
            sWarning = makeDriverWarningCode(m_controlSession->errorOrigin(), "",
                                             kWarnBulkFillSessionsAmpLimit, kMsgSessionsAmpLimit,
                                             uRequested, count->uPermitted, m_sBeginLoading);
            m_asWarnings.push_back(sWarning);
        }
    }
    uPermitted = count->uPermitted;
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.getSessionsCount m_sTableName=%v permittedSessions=%v "
               "sWarning=%v",
               m_sTableName, uPermitted, sWarning);
    return uPermitted;
}

// Calling it again while connected does nothing. Either all sessions are open on return, or all
// have been closed again and the error is returned.
Status bulkFillManagerBase::connectBulkFill() {
    if (m_bConnected)
        return ok();
    TraceScope trace(m_appCon.logMask(), "BulkFillManager.connectBulkFill");
    trace.enter("m_sTableName=%v m_bConnected=%v m_controlSession=%v m_quenCon=%v m_bulkfillCon=%v",
                m_sTableName, m_bConnected, m_controlSession.get(), m_quenCon.get(),
                m_bulkfillCon.size());
    const std::uint32_t uRequested = m_request.uSessions;
    // The steps run in a lambda so that every early return meets the same leave trace and cleanup
    // below.
    const MaybeError err = [&]() -> MaybeError {
        if (auto st = openControlSession(); !st)
            return st.error();
        const platform::SecretMap mapDelegated =
            bulkJobDelegatedParameters(*m_appCon.m_params, m_request.uRequestTimeout);
        // Available only once the control session is open; the number ties the second and the data
        // sessions to it.
        const std::uint32_t uLSN = m_controlSession->m_uLogonSequenceNumber;
        auto second = m_port->open(
            bulkFillSessionParameters(mapDelegated, BulkFillSessionKind::Second, uLSN), m_ctx);
        if (!second)
            return second.error();
        // Stored before the count is asked for, so that a failure there closes this session too.
        m_quenCon = *second;
        auto count = getSessionsCount(uRequested);
        if (!count)
            return count.error();
        // Every slot starts out null. If the third of four opens fails, two slots hold sessions
        // and two are null, and closeBulkFill skips the null ones.
        m_bulkfillCon.assign(*count, nullptr);
        const auto mapData =
            bulkFillSessionParameters(mapDelegated, BulkFillSessionKind::Data, uLSN);
        for (auto& session : m_bulkfillCon) {
            auto data = m_port->open(mapData, m_ctx);
            if (!data)
                return data.error();
            session = *data;
        }
        return std::nullopt;
    }();
    trace.leave("m_sTableName=%v m_bConnected=%v m_controlSession=%v m_quenCon=%v m_bulkfillCon=%v",
                m_sTableName, m_bConnected, m_controlSession.get(), m_quenCon.get(),
                m_bulkfillCon.size());
    if (!err)
        return ok();
    // Closing comes first, and its errors are chained behind the one that stopped the opening,
    // which stays the leading error.
    const MaybeError closeErr = errorOf(closeBulkFill());
    return fail(*m_appCon.chainErrors(sessionsOpenFailure(m_appCon, m_ctx, *err), closeErr));
}

Status bulkFillManagerBase::openControlSession() {
    // Set before the open, not after it: closeBulkFill returns at once while this is false, and it
    // is also what clears the flag again after a failed open.
    m_bConnected = true;
    const platform::SecretMap mapDelegated =
        bulkJobDelegatedParameters(*m_appCon.m_params, m_request.uRequestTimeout);
    // The logon sequence number 0 is a filler; the Control kind does not use it.
    auto control = m_port->open(
        bulkFillSessionParameters(mapDelegated, BulkFillSessionKind::Control, 0), m_ctx);
    if (!control)
        return fail(control.error());
    m_controlSession = *control;
    return ok();
}

// Tries to close every session even when an earlier close fails, and chains the errors. The
// members are reset in any case, so a second call returns ok. The control session, on which the
// others' logon sequence number rests, goes last.
Status bulkFillManagerBase::closeBulkFill() {
    if (!m_bConnected)
        return ok();
    TraceScope trace(m_appCon.logMask(), "BulkFillManager.closeBulkFill");
    trace.enter("m_sTableName=%v m_bConnected=%v m_controlSession=%v m_quenCon=%v m_bulkfillCon=%v",
                m_sTableName, m_bConnected, m_controlSession.get(), m_quenCon.get(),
                m_bulkfillCon.size());
    // After an interruption the sessions still log off, by its deadline.
    const bulkFillTidying tidying(*this, false);
    MaybeError err;
    auto closeOne = [&](const std::shared_ptr<quendralConnection>& con) {
        if (con)
            err = m_appCon.chainErrors(err, errorOf(m_port->close(*con, m_ctx)));
    };
    closeOne(m_quenCon);
    for (const auto& con : m_bulkfillCon)
        closeOne(con);
    closeOne(m_controlSession);
    m_bConnected = false;
    m_quenCon.reset();
    m_bulkfillCon.clear();
    m_controlSession.reset();
    trace.leave("m_sTableName=%v m_bConnected=%v m_controlSession=%v m_quenCon=%v m_bulkfillCon=%v",
                m_sTableName, m_bConnected, m_controlSession.get(), m_quenCon.get(),
                m_bulkfillCon.size());
    return toStatus(err);
}

}  // namespace quendralsql

// ---- the driver's sessions ----------------------------------------------------------------

namespace quendralsql {

namespace {

// The budget of a job's request: under a bounded context (its request time-out, the tidy-up
// of an interrupted job, a close) it is final, so that an interrupted wait gives the job's
// session up (which ends its part of the load on the database) instead of awaiting an
// Abort's answer.
struct JobRequestBudget {
    // A null context, or one without a deadline, is used as it is and cancel stays empty. The
    // parameter hides the member of the same name, hence this->ctx.
    explicit JobRequestBudget(const platform::ContextPtr& ctx) : ctx(ctx) {
        if (ctx && ctx->deadline())
            std::tie(this->ctx, cancel) = withFinalEnd(ctx);
    }
    ~JobRequestBudget() {
        if (cancel)
            cancel();
    }
    // A copy would call cancel a second time, and the first copy to go would end a context still
    // in use.
    JobRequestBudget(const JobRequestBudget&) = delete;
    JobRequestBudget& operator=(const JobRequestBudget&) = delete;

    platform::ContextPtr ctx;
    platform::CancelFunc cancel;
};

// Holds no data of its own; what a call needs comes in as the session and the context, so one
// instance can serve many jobs.
class driverSessionPort : public bulkSessionPort {
public:
    Result<std::shared_ptr<quendralConnection>> open(const platform::SecretMap& mapParams,
                                                     const platform::ContextPtr& ctx) override {
        return openSessionWithParameters(mapParams, ctx);
    }

    Result<std::uint64_t> exec(quendralConnection& con, const platform::ContextPtr& ctx,
                               const std::string& sSQL,
                               const platform::sql::driver::NamedValues& aArgs) override {
        const JobRequestBudget budget(ctx);
        ResultOutcome outcome = connectionExecContext(con, budget.ctx, sSQL, aArgs);
        if (outcome.err)
            return fail(*outcome.err);
        // A request that left no result or no rows counts as 0 affected rows, not as a failure.
        return outcome.result && outcome.result->m_rows ? outcome.result->m_rows->ActivityCount()
                                                        : 0;
    }

    Result<bulkQueryResult> query(quendralConnection& con, const platform::ContextPtr& ctx,
                                  const std::string& sSQL) override {
        // Declared first so that it is destroyed last: the budget must cover reading the rows and
        // closing them, not just sending the request.
        const JobRequestBudget budget(ctx);
        RowsOutcome outcome = connectionQueryContext(con, budget.ctx, sSQL, {});
        auto opened = rowsOrClosedError(std::move(outcome));
        if (!opened)
            return fail(opened.error());
        QuendralRows& rows = **opened;
        bulkQueryResult result;
        result.asColumns = rows.Columns();
        MaybeError err;
        for (;;) {
            std::vector<platform::sql::Value> aRow(result.asColumns.size());
            auto moved = rows.Next(aRow);
            if (!moved) {
                // A failed read stops the loop but does not return yet, since the rows still have
                // to be closed. The rows read so far are then dropped, as the caller gets the
                // error alone.
                err = Error(moved.error().text());
                break;
            }
            if (*moved == platform::sql::Cursor::EndOfRows)
                break;
            result.aaRows.push_back(std::move(aRow));
        }
        err = con.chainErrors(err, errorOf(rows.closeRows()));
        if (err)
            return fail(*err);
        return result;
    }

    // A session that still waits for the reply of a request (its wait was cut short by the
    // application request's time-out or cancel, or the job closes before its replies came)
    // is dropped without a Logoff: the Logoff would be answered only behind that reply, and
    // the database ends the session's work when its connection goes.
    Status close(quendralConnection& con, const platform::ContextPtr& ctx) override {
        // The result of dropping the socket is ignored; connectionClose runs in both cases and its
        // status is the one reported.
        if (hasOpenSocket(con) && oldestWaitingRequest(con.m_socket.get())) {
            QSQL_DEBUG(&con, "The session still waits for a reply; closing it without a Logoff");
            (void)closeSocket(con, *con.m_socket);
        }
        return connectionClose(con, ctx);
    }

    bool isUsable(quendralConnection& con) override {
        // A session still waiting for a reply is not usable even with its socket open, matching
        // the test by which close drops it.
        return hasOpenSocket(con) && !oldestWaitingRequest(con.m_socket.get());
    }

    Result<std::vector<platform::sql::Value>> helpSession(
        quendralConnection& con, const platform::ContextPtr& ctx) override {
        HelpSessionRow row = executeHelpSession(con, ctx);
        if (row.err)
            return fail(*row.err);
        return std::move(row.aValues);
    }

    Result<preparedInsert> prepareInsert(quendralConnection& appCon,
                                         const platform::ContextPtr& ctx,
                                         const std::string& sSQL) override {
        TraceScope trace(appCon.logMask(), "BulkFillManager.prepareInsert");
        trace.enter("sQuery=%v", sSQL);
        auto stmt = newQuendralStatement(appCon, ctx, sSQL);
        RowsOutcome outcome = newQuendralRows(stmt, ctx, {}, true);
        auto opened = rowsOrClosedError(std::move(outcome));
        if (!opened)
            return fail(opened.error());
        QuendralRows& rows = **opened;
        trace.leave("sQuery=%v %v", sSQL, &rows);
        preparedInsert prepared;
        // Both are taken before nextResultSet, which moves rows on to the next statement and its
        // response.
        prepared.uActivityType = rows.m_response.m_uActivityType;
        prepared.aParameters = rows.m_response.metadata().m_aParamMetadata;
        auto more = rows.nextResultSet();
        MaybeError err = errorOf(more);
        // False when moving on failed, but the caller never sees that value: the same failure is
        // in err and is returned once the rows are closed.
        prepared.bMoreStatements = more && *more;
        err = appCon.chainErrors(err, errorOf(rows.closeRows()));
        if (err)
            return fail(*err);
        return prepared;
    }

    // Returns true when the whole pause has passed and false when the context ended it early.
    // Without a context nothing can cut it short, so the answer is true.
    bool sleep(const platform::ContextPtr& ctx, std::chrono::milliseconds d) override {
        if (!ctx) {
            std::this_thread::sleep_for(d);
            return true;
        }
        return !ctx->waitFor(d);
    }
};

}  // namespace

std::shared_ptr<bulkSessionPort> driverBulkSessionPort() {
    // Created on the first call, which the language makes thread-safe, and shared by every caller
    // from then on.
    static const auto s_port = std::make_shared<driverSessionPort>();
    return s_port;
}

}  // namespace quendralsql
