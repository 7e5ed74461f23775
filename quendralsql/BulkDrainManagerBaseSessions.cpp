// The sessions of a bulk export: how many data sessions it may use, the
// statements that copy the application session's settings to the control
// session, the workload check, connect, begin, end and close.
//
//   session          tmode  connect_function  logon_sequence_number  partition
//   control          QUEN   1                 -                      -
//   data (n of them) -      2                 the control session's  export
//
// The count follows the bulk load's rules (BulkFillManagerBaseSessions.h):
// the workload manager's answer when it is asked, else the requested count
// up to the AMP count, or without a request the AMP count up to 8; a database
// that reports no AMPs still gets one data session.
#include "quendralsql/BulkDrainManagerBaseSessions.h"

#include "quendralsql/BulkDrainManagerBase.h"
#include "quendralsql/BulkFillManagerBaseSessions.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/HelpSession.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

// The map is taken by value because both branches move from it, so connectBulkDrain can pass one
// delegated map for the control session and again for the data sessions. On the control branch
// uLogonSequenceNumber is ignored and 0 is passed on.
platform::SecretMap bulkDrainSessionParameters(platform::SecretMap mapDelegated, bool bControl,
                                               std::uint32_t uLogonSequenceNumber) {
    if (bControl)
        return bulkFillSessionParameters(std::move(mapDelegated), BulkFillSessionKind::Control, 0);
    auto m = bulkFillSessionParameters(std::move(mapDelegated), BulkFillSessionKind::Data,
                                       uLogonSequenceNumber);
    // Set after the shared bulk load rules have run, so any partition they put in the map is
    // replaced.
    m["partition"] = "export";
    return m;
}

// The name goes out as a quoted identifier with every inner double quote doubled, otherwise a
// quote in the name would end the identifier early: a"b becomes DATABASE "a""b".
std::string bulkDrainDatabaseText(std::string_view sDatabase) {
    std::string s = "{fn quendral_rpo(E)}DATABASE \"";
    for (char c : sDatabase) {
        s += c;
        if (c == '"')
            s += '"';
    }
    return s + "\"";
}

// Column index 74 wins when the row is long enough and holds a non-empty string there; otherwise
// index 4 is used, as for a row of only 60 columns. Each size check must come before its access,
// since a span does not check bounds. An empty result makes getSessionsCount leave the control
// session's database alone.
std::string bulkDrainCurrentDatabase(std::span<const platform::sql::Value> aRow) {
    if (aRow.size() > 74)
        if (const std::string* p = aRow[74].get<std::string>(); p && !p->empty())
            return *p;
    if (aRow.size() > 4)
        if (const std::string* p = aRow[4].get<std::string>())
            return *p;
    return {};
}

// The text carries no escape prefix because the workload check and the override warning use it as
// it stands; beginBulkDrain adds the prefix when it runs the statement.
std::string bulkDrainBeginText(std::uint8_t uNoSpoolSupport) {
    return uNoSpoolSupport >= 1 ? "BEGIN BULKDRAIN WITH NO SPOOL" : "BEGIN BULKDRAIN";
}

namespace {

// The workload check on the control session; its answer, or none when the
// default rule applies. Any failing statement is returned.
Result<std::optional<SessionCount>> checkWorkload(bulkDrainManagerBase& job,
                                                  std::uint32_t uRequested,
                                                  const std::string& sSessionQueryBand) {
    quendralConnection& control = *job.m_controlSession;
    auto run = [&](const std::string& sSQL) -> Status {
        auto r = job.m_port->exec(control, job.m_ctx, sSQL, {});
        return r ? ok() : Status(fail(r.error()));
    };
    // The order matters: the query bands are in place before the BEGIN and SELECT texts are
    // submitted for checking, and the answer is asked for last. The first failure ends the
    // sequence.
    if (auto st = run(std::string(kSetExportUtilityQueryBand)); !st)
        return fail(st.error());
    if (!sSessionQueryBand.empty())
        if (auto st = run(copySessionQueryBandText(sSessionQueryBand)); !st)
            return fail(st.error());
    if (auto st = run(checkWorkloadForText(job.m_sBeginBulkDrain)); !st)
        return fail(st.error());
    if (auto st = run(checkWorkloadForText(job.m_sSelectStmt)); !st)
        return fail(st.error());
    auto asked = askCheckWorkloadEnd(*job.m_port, control, job.m_ctx, uRequested,
                                     job.m_request.bIsGoverned, "BulkDrain");
    if (!asked)
        return fail(asked.error());
    // An answer without a count is not a failure. The reason, if there is one, is only traced, and
    // the empty optional sends getSessionsCount on to the default rule.
    const WorkloadAnswer& answer = *asked;
    if (!answer.count && !answer.sDefaultReason.empty())
        QSQL_TRACE(job.m_appCon, "%v", answer.sDefaultReason);
    return answer.count;
}

}  // namespace

// Besides counting, this prepares the control session, so m_controlSession must be open and
// m_sBeginBulkDrain set before the call. On failure it closes the whole job itself, after which
// m_controlSession is null.
Result<std::uint32_t> bulkDrainManagerBase::getSessionsCount(std::uint32_t uRequested) {
    const std::uint16_t uAMPs = configOf(*m_controlSession).M_uAMPCount;
    TraceScope trace(m_appCon.logMask(), "BulkDrainManager.getSessionsCount");
    trace.enter("ampCnt=%v requestedSessions=%v", uAMPs, uRequested);
    auto counted = [&]() -> Result<SessionCount> {
        // The settings are read from the application session, while the statements that apply them
        // below run on the control session.
        auto row = m_port->helpSession(m_appCon, m_ctx);
        if (!row)
            return fail(row.error());
        const std::string sDatabase = bulkDrainCurrentDatabase(*row);
        const std::string sSessionQueryBand = getQueryBandFromHelpSessionResult(*row)[1];
        if (getUnicodePassThroughFromHelpSessionResult(*row))
            if (auto r = exec(*m_controlSession, std::string(kUnicodePassThroughOn)); !r)
                return fail(r.error());
        // The SELECT runs on the control session, so its unqualified names resolve against that
        // session's database; it has to match the application's before the workload check sees the
        // SELECT.
        if (!sDatabase.empty())
            if (auto r = exec(*m_controlSession, bulkDrainDatabaseText(sDatabase)); !r)
                return fail(r.error());
        const config& appConfig = configOf(m_appCon);
        if (wantsCheckWorkload(appConfig.M_uCheckWorkloadSupport, m_request.bIsGoverned,
                               appConfig.M_uQNWMFailFastSupport)) {
            auto answer = checkWorkload(*this, uRequested, sSessionQueryBand);
            if (!answer)
                return fail(answer.error());
            // There are three outcomes: a failure was returned above, a count is used here, and an
            // empty optional falls through to the default rule.
            if (*answer) {
                QSQL_TRACE(m_appCon, "Permitted BulkDrain sessions count: %v",
                           (*answer)->uPermitted);
                if ((*answer)->bOverridden)
                    m_asWarnings.push_back(makeDriverWarningCode(
                        m_controlSession->errorOrigin(), "", kWarnBulkFillSessionsWorkload,
                        kMsgDrainSessionsWorkload, uRequested, (*answer)->uPermitted,
                        m_sBeginBulkDrain));
                return **answer;
            }
        }
        // For example, with 4 AMPs a request for 6 sessions is cut to 4. An overridden count adds
        // a warning and the job goes on.
        const SessionCount count = defaultSessionCount(uRequested, uAMPs);
        if (count.bOverridden)
            m_asWarnings.push_back(makeDriverWarningCode(
                m_controlSession->errorOrigin(), "", kWarnBulkFillSessionsAmpLimit,
                kMsgSessionsAmpLimit, uRequested, count.uPermitted, m_sSelectStmt));
        return count;
    }();
    if (!counted) {
        const MaybeError closeErr = errorOf(closeBulkDrain());
        return fail(*m_appCon.chainErrors(counted.error(), closeErr));
    }
    trace.leave("permittedSessions=%v", counted->uPermitted);
    return counted->uPermitted;
}

Result<std::shared_ptr<quendralConnection>> bulkDrainManagerBase::openDataSession(
    const platform::SecretMap& mapParams) {
    return m_port->open(mapParams, m_ctx);
}

Status bulkDrainManagerBase::connectBulkDrain() {
    if (m_bConnected)
        return ok();
    TraceScope trace(m_appCon.logMask(), "BulkDrainManager.connectBulkDrain");
    trace.enter("%v", String());
    const std::uint32_t uRequested = m_request.uSessions;
    // Set before anything is opened, because closeBulkDrain returns at once while this is false; a
    // failure halfway would otherwise leave the opened sessions behind.
    m_bConnected = true;
    const MaybeError err = [&]() -> MaybeError {
        const platform::SecretMap mapDelegated =
            bulkJobDelegatedParameters(*m_appCon.m_params, m_request.uRequestTimeout);
        // The control session comes first: its configuration picks the BEGIN text, and its logon
        // sequence number goes into the parameters of every data session.
        auto control = m_port->open(bulkDrainSessionParameters(mapDelegated, true, 0), m_ctx);
        if (!control)
            return control.error();
        m_controlSession = *control;
        m_sBeginBulkDrain =
            bulkDrainBeginText(configOf(*m_controlSession).M_uBulkDrainNoSpoolSupport);
        auto count = getSessionsCount(uRequested);
        if (!count)
            return count.error();  // the job is closed already
        const auto mapData = bulkDrainSessionParameters(mapDelegated, false,
                                                        m_controlSession->m_uLogonSequenceNumber);
        // All slots exist as null before the first open. If the third of four opens fails, two
        // slots hold sessions and two stay null, and closeBulkDrain skips the null ones.
        m_bulkdrainCon.assign(*count, nullptr);
        for (auto& session : m_bulkdrainCon) {
            auto data = openDataSession(mapData);
            if (!data)
                return data.error();
            session = *data;
        }
        // These lists run parallel to m_bulkdrainCon: index i means the same session in each, and
        // sessionsInUse takes the smallest of the sizes.
        m_bulkdrainRows.assign(*count, nullptr);
        m_bulkdrainRowsSkip.assign(*count, false);
        m_abInFlight.assign(*count, false);
        return std::nullopt;
    }();
    trace.leave("%v sessions=%v err=%v", String(), m_bulkdrainCon.size(), err.has_value());
    if (!err)
        return ok();
    // A count that failed closed the job itself; closing again does nothing.
    const MaybeError closeErr = errorOf(closeBulkDrain());
    return fail(*m_appCon.chainErrors(sessionsOpenFailure(m_appCon, m_ctx, *err), closeErr));
}

// Does nothing when the job is not connected or has already begun, so executeSelect connects
// first.
Status bulkDrainManagerBase::beginBulkDrain(const platform::sql::driver::NamedValues& aBindValues) {
    if (!m_bConnected || m_bBulkdraining)
        return ok();
    TraceScope trace(m_appCon.logMask(), "BulkDrainManager.beginBulkDrain");
    trace.enter("%v", String());
    if (auto r = exec(*m_controlSession, "{fn quendral_rpo(E)}" + m_sBeginBulkDrain); !r)
        return fail(r.error());
    std::string sQuery = "{fn quendral_rpo(E)}{fn quendral_lobselect(S)}" + m_sSelectStmt;
    if (m_request.bFakeResultSets)
        sQuery = "{fn quendral_fake_result_sets}" + sQuery;
    // These rows become the control rows, from which initStatementBlock takes the statement number
    // and the block count.
    auto rows = m_rowsPort->openRows(*m_controlSession, m_ctx, sQuery, aBindValues);
    if (!rows)
        return fail(rows.error());
    if (!*rows)
        return fail(
            m_appCon.makeDriverError(std::nullopt, "BulkDrain got no result set for the SELECT"));
    m_controlRows = *rows;
    m_bBulkdraining = true;
    return ok();
}

// The flag is cleared before the statement is sent, so an END that fails is not sent a second time
// by a later closeBulkDrain.
Status bulkDrainManagerBase::endBulkDrain() {
    if (!m_bConnected || !m_bBulkdraining)
        return ok();
    m_bBulkdraining = false;
    auto r = exec(*m_controlSession, std::string(kEndBulkDrain));
    return r ? ok() : Status(fail(r.error()));
}

// END goes first because it needs the control session, then the data sessions close, then the
// control session. A failure stops none of these steps; the errors are chained and returned
// together at the end.
Status bulkDrainManagerBase::closeBulkDrain() {
    if (!m_bConnected)
        return ok();
    TraceScope trace(m_appCon.logMask(), "BulkDrainManager.closeBulkDrain");
    trace.enter("%v sessions=%v", String(), m_bulkdrainCon.size());
    MaybeError err = errorOf(endBulkDrain());
    for (const auto& con : m_bulkdrainCon) {
        if (!con)
            continue;
        forgetDataSession(*con);
        err = m_appCon.chainErrors(err, errorOf(m_port->close(*con, m_ctx)));
    }
    if (m_controlSession)
        err = m_appCon.chainErrors(err, errorOf(m_port->close(*m_controlSession, m_ctx)));
    // Lets connectBulkDrain start the job again, and makes nextRowFromBlocks report the end of the
    // rows although m_controlRows is still set.
    m_bConnected = false;
    m_bulkdrainCon.clear();
    // Blocks of closed sessions cannot be read any more.
    m_bulkdrainRows.clear();
    m_bulkdrainRowsSkip.clear();
    m_abInFlight.clear();
    // Each entry was made for one particular session. If kept, blockRequestsOf would reuse it
    // after a reconnect instead of making one for the new session.
    m_aBlockRequests.clear();
    m_controlSession.reset();
    return toStatus(err);
}

}  // namespace quendralsql
