/*
 * Connects the quendralsql session code to the platform's SQL layer. Registration puts a
 * quendralDriver under kDriverName; its Open turns a parameter string into a session and wraps it
 * in a quendralConn, whose methods mostly pass the call on to free functions working on that
 * shared session. Errors change type on the way out: the session side reports Error, the layer
 * expects platform::sql::Error, so failures go through toLayerError. Destroying the quendralConn
 * gives up its session.
 */
#include "quendralsql/Driver.h"

#include <exception>

#include "platform/Transport.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/SecurityShim.h"

namespace quendralsql {

// Only the text crosses over; whatever else an Error holds is not available to the layer's
// callers.
platform::sql::Error toLayerError(const Error& err) {
    return platform::sql::Error(err.text());
}

namespace {

// What is left of a session that will not be used again.
void abandonSession(quendralConnection& con) {
    releaseSession(con, true);
    // Cleared after the release, so releaseSession still finds the logon flag as the session left
    // it.
    con.m_bLoggedOn = false;
}

}  // namespace

// A repeated call finds the name taken and succeeds without registering a second driver object.
Status registerQuendralDriver() {
    if (quendralDriverRegistered())
        return ok();
    auto st = platform::sql::registerDriver(kDriverName, std::make_shared<quendralDriver>());
    if (!st)
        return fail(Error(st.error().text()));
    return ok();
}

bool quendralDriverRegistered() {
    return platform::sql::lookupDriver(kDriverName) != nullptr;
}

std::expected<std::shared_ptr<platform::sql::driver::Conn>, platform::sql::Error>
quendralDriver::Open(const std::string& sName) {
    // Nothing is logged before the parameters are parsed: the log mask is
    // one of them.
    auto params = ParseConParams(sName);
    if (!params)
        return std::unexpected(toLayerError(params.error()));
    // Shared because the session gets the parameters too, while this function still reads the log
    // mask from them.
    auto pParams = std::make_shared<ConParams>(std::move(*params));

    TraceScope trace(pParams->logMask(), "Driver.Open");
    trace.enter("");
    OpenResult r = newQuendralConnection(pParams);
    if (r.err) {
        // A session handed back with its error (a failed DATABASE command)
        // goes no further than here.
        if (r.con)
            abandonSession(*r.con);
        trace.leave("%v", r.err->text());
        return std::unexpected(toLayerError(*r.err));
    }
    trace.leave("%v", r.con.get());
    return std::make_shared<quendralConn>(std::move(r.con));
}

quendralConn::quendralConn(std::shared_ptr<quendralConnection> con) : m_con(std::move(con)) {}

// Runs after an explicit Close() as well, so releaseSession must cope with a session that
// connectionClose has already handled.
quendralConn::~quendralConn() {
    if (m_con)
        abandonSession(*m_con);
}

// Works without a context, hence the nullptr. The socket is tested first, so a session without one
// yields an error and no statement is created.
platform::sql::driver::PrepareResult quendralConn::Prepare(const std::string& sQuery) {
    TraceScope trace(m_con->logMask(), "Conn.Prepare");
    trace.enter("%v", m_con.get());
    if (auto st = requireSocket(*m_con); !st)
        return std::unexpected(toLayerError(st.error()));
    return newQuendralStatement(*m_con, nullptr, sQuery);
}

platform::sql::driver::PrepareResult quendralConn::PrepareContext(const platform::ContextPtr& ctx,
                                                                  const std::string& sQuery) {
    auto stmt = connectionPrepareContext(*m_con, ctx, sQuery);
    if (!stmt)
        return std::unexpected(toLayerError(stmt.error()));
    return *stmt;
}

// On failure the outcome's result is dropped and only the error is returned, unlike QueryContext.
platform::sql::driver::ExecResult quendralConn::ExecContext(
    const platform::ContextPtr& ctx, const std::string& sQuery,
    const platform::sql::driver::NamedValues& aArgs) {
    ResultOutcome out = connectionExecContext(*m_con, ctx, sQuery, aArgs);
    if (out.err)
        return std::unexpected(toLayerError(*out.err));
    return out.result;
}

platform::sql::driver::QueryResult quendralConn::QueryContext(
    const platform::ContextPtr& ctx, const std::string& sQuery,
    const platform::sql::driver::NamedValues& aArgs) {
    RowsOutcome out = connectionQueryContext(*m_con, ctx, sQuery, aArgs);
    // Rows can accompany an error, so they are moved into the QueryFailure and the caller gets
    // both.
    if (out.err)
        return std::unexpected(
            platform::sql::driver::QueryFailure(toLayerError(*out.err), std::move(out.rows)));
    return out.rows;
}

platform::sql::Status quendralConn::Close() {
    if (auto st = connectionClose(*m_con); !st)
        return std::unexpected(toLayerError(st.error()));
    return {};
}

void quendralConn::BeginClose() {
    beginClose(*m_con, std::chrono::steady_clock::now());
}

platform::sql::Status quendralConn::Ping(const platform::ContextPtr& ctx) {
    if (auto st = connectionPing(*m_con, ctx); !st)
        return std::unexpected(toLayerError(st.error()));
    return {};
}

platform::sql::Error layerInterruptError(quendralConnection& con,
                                         const std::string& sContextError) {
    const MaybeError err = con.makeInterruptError(sContextError, false);
    // The session may supply no error of its own; the context's text is then returned as it came.
    return err ? toLayerError(*err) : platform::sql::Error(sContextError);
}

platform::sql::Error quendralConn::InterruptError(const std::string& sContextError) {
    return layerInterruptError(*m_con, sContextError);
}

platform::sql::Error quendralConn::ClosedError() {
    return toLayerError(connectionClosed(*m_con));
}

// Refuses whatever the arguments and the state of the socket; queries have to come through
// QueryContext.
platform::sql::driver::QueryResult quendralConn::Query(const std::string&,
                                                       const platform::sql::driver::NamedValues&) {
    TraceScope trace(m_con->logMask(), "Queryer.Query");
    trace.enter("%v", m_con.get());
    return std::unexpected(platform::sql::driver::QueryFailure{
        toLayerError(m_con->makeDriverError(std::nullopt, kMsgDeprecatedQuery))});
}

// Accepts a value of any kind and leaves it unchanged; the only failure is a missing socket. The
// debug line logs ordinal and type, not the value itself.
platform::sql::Status quendralConn::CheckNamedValue(platform::sql::driver::NamedValue& nv) {
    TraceScope trace(m_con->logMask(), "NamedValueChecker.CheckNamedValue");
    trace.enter("%v", m_con.get());
    if (auto st = requireSocket(*m_con); !st)
        return std::unexpected(toLayerError(st.error()));
    QSQL_DEBUG(m_con.get(), "CheckNamedValue: Ordinal=%v TypeOf=%v", nv.m_nOrdinal,
               platform::sql::kindName(nv.m_value));
    return {};
}

// Sends nothing and resets no session state here: success just means that the socket is still
// there.
platform::sql::Status quendralConn::ResetSession(const platform::ContextPtr&) {
    if (auto st = requireSocket(*m_con); !st)
        return std::unexpected(toLayerError(st.error()));
    return {};
}

bool quendralConn::IsValid() {
    return hasOpenSocket(*m_con);
}

}  // namespace quendralsql
