/*
 * Turns SQL text plus bound arguments into requests on a session, for prepared statements as well
 * as for direct calls on the connection. Both routes meet in the statement: the connection
 * functions check the socket, build a statement and pass it on as a shared pointer. Query calls go
 * straight to newQuendralRows and return open rows, while exec calls go through newQuendralResult,
 * which closes the rows unless they are send-only. Errors travel beside the result in outcome
 * structs and are converted to the layer's error type in the statement's own methods.
 */
#include "quendralsql/QuendralStatement.h"

#include "quendralsql/Driver.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"

namespace quendralsql {

namespace {

inline constexpr std::string_view kMsgDeprecatedStmtQuery = "Deprecated method driver.Stmt.Query";

// Takes the rows by value and moves them in, so the failure object shares ownership of whatever
// the request had built. Null is accepted, as Query shows.
platform::sql::driver::QueryFailure queryFailure(const Error& err,
                                                 std::shared_ptr<QuendralRows> rows) {
    return platform::sql::driver::QueryFailure(toLayerError(err), std::move(rows));
}

}  // namespace

// Locking the weak pointer gives null when no shared pointer owns the session, whereas
// shared_from_this would throw. In that case only the plain reference m_con remains, and the
// caller must guarantee the session's lifetime.
quendralStatement::quendralStatement(quendralConnection& con, std::string sRequestText)
    : m_con(con),
      m_pKeepAlive(con.weak_from_this().lock()),
      m_sRequestText(std::move(sRequestText)) {}

std::shared_ptr<quendralStatement> newQuendralStatement(quendralConnection& con,
                                                        const platform::ContextPtr&,
                                                        std::string sRequestText) {
    TraceScope trace(con.logMask(), "newQuendralStatement");
    trace.enter("%v", &con);
    // Shared ownership is required here: ExecContext and QueryContext call shared_from_this, which
    // throws std::bad_weak_ptr on a statement that no shared pointer owns.
    auto stmt = std::make_shared<quendralStatement>(con, std::move(sRequestText));
    trace.leave("%v", stmt.get());
    return stmt;
}

std::string quendralStatement::String() const {
    return formatText("%v stmt=%p sql=%v", &m_con, static_cast<const void*>(this), m_sRequestText);
}

// Changes no state, so the text and the session reference stay usable afterwards.
platform::sql::Status quendralStatement::Close() {
    TraceScope trace(m_con.logMask(), "Stmt.Close");
    trace.enter("%v", this);
    trace.leave("%v", this);
    return {};
}

int quendralStatement::NumInput() {
    TraceScope trace(m_con.logMask(), "Stmt.NumInput");
    trace.enter("%v", this);
    trace.leave("%v", this);
    return -1;
}

// The null context is passed unchanged through ExecContext and newQuendralResult down to
// newQuendralRows.
platform::sql::driver::ExecResult quendralStatement::Exec(
    const platform::sql::driver::NamedValues& aArgs) {
    return ExecContext(nullptr, aArgs);
}

platform::sql::driver::QueryResult quendralStatement::Query(
    const platform::sql::driver::NamedValues&) {
    TraceScope trace(m_con.logMask(), "Stmt.Query");
    trace.enter("%v", this);
    trace.leave("%v", this);
    // The arguments are ignored and no request is built; the failure carries null rows.
    return std::unexpected(
        queryFailure(m_con.makeDriverError(std::nullopt, kMsgDeprecatedStmtQuery), nullptr));
}

platform::sql::driver::ExecResult quendralStatement::ExecContext(
    const platform::ContextPtr& ctx, const platform::sql::driver::NamedValues& aArgs) {
    TraceScope trace(m_con.logMask(), "Stmt.ExecContext");
    trace.enter("%v bind=%v", this, aArgs.size());
    ResultOutcome out = newQuendralResult(shared_from_this(), ctx, aArgs);
    trace.leave("%v", this);
    // out.result is set even when the request failed, so the error must be tested first. On
    // failure the result object is dropped and only the converted error is returned.
    if (out.err)
        return std::unexpected(toLayerError(*out.err));
    return out.result;
}

platform::sql::driver::QueryResult quendralStatement::QueryContext(
    const platform::ContextPtr& ctx, const platform::sql::driver::NamedValues& aArgs) {
    TraceScope trace(m_con.logMask(), "Stmt.QueryContext");
    trace.enter("%v bind=%v", this, aArgs.size());
    // The final true marks a request that expects a result set; newQuendralResult passes false.
    RowsOutcome out = newQuendralRows(shared_from_this(), ctx, aArgs, true);
    trace.leave("%v", this);
    // Unlike the exec path, a failed query hands its rows to the caller inside the failure, and
    // they are not closed here.
    if (out.err)
        return std::unexpected(queryFailure(*out.err, std::move(out.rows)));
    return out.rows;
}

// The index is only traced; every parameter gets the same default converter.
const platform::sql::driver::ValueConverter& quendralStatement::ColumnConverter(int nIndex) {
    TraceScope trace(m_con.logMask(), "ColumnConverter.ColumnConverter");
    trace.enter("param=%v %v", nIndex, this);
    trace.leave("param=%v %v", nIndex, this);
    return platform::sql::driver::DefaultParameterConverter();
}

// ---- the exec result -------------------------------------------------------------------

std::expected<std::int64_t, platform::sql::Error> quendralResult::RowsAffected() {
    // A result without rows is allowed: it traces with mask 0 and reports 0 rows affected.
    const std::uint64_t uLog = m_rows ? m_rows->logMask() : 0;
    TraceScope trace(uLog, "Result.RowsAffected");
    trace.enter("%v", this);
    trace.leave("%v", this);
    return m_rows ? static_cast<std::int64_t>(m_rows->ActivityCount()) : 0;
}

std::string quendralResult::String() const {
    return formatText("%v res=%p", m_rows.get(), static_cast<const void*>(this));
}

ResultOutcome newQuendralResult(std::shared_ptr<const quendralStatement> stmt,
                                const platform::ContextPtr& ctx,
                                const platform::sql::driver::NamedValues& aBindValues) {
    TraceScope trace(stmt->con().logMask(), "newQuendralResult");
    trace.enter("%v bind=%v", stmt.get(), aBindValues.size());
    ResultOutcome out;
    // Created before the request runs, so callers receive a non-null result even when err is set.
    out.result = std::make_shared<quendralResult>();
    // stmt is empty after this move, so nothing below may use it.
    RowsOutcome r = newQuendralRows(std::move(stmt), ctx, aBindValues, false);
    // Copied rather than moved, because r.rows is still needed below to close the rows. The result
    // keeps the closed rows object so that RowsAffected can read its count later.
    out.result->m_rows = r.rows;
    if (r.err) {
        // The rows of a failed request are closed all the same; the request's
        // error stays the one reported.
        if (r.rows && !r.rows->m_bSendOnly)
            (void)r.rows->closeRows();
        out.err = r.err;
    } else if (r.rows && !r.rows->m_bSendOnly) {
        // A request that succeeded can still fail here: if closing reports an error, that becomes
        // the error of the whole exec.
        out.err = errorOf(r.rows->closeRows());
    }
    trace.leave("%v", out.result.get());
    return out;
}

// ---- the session's request operations ----------------------------------------------------

Result<std::shared_ptr<quendralStatement>> connectionPrepareContext(quendralConnection& con,
                                                                    const platform::ContextPtr& ctx,
                                                                    const std::string& sQuery) {
    TraceScope trace(con.logMask(), "ConnPrepareContext.PrepareContext");
    trace.enter("%v", &con);
    if (auto st = requireSocket(con); !st)
        return fail(st.error());
    auto stmt = newQuendralStatement(con, ctx, sQuery);
    trace.leave("%v", &con);
    return stmt;
}

ResultOutcome connectionExecContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                    const std::string& sQuery,
                                    const platform::sql::driver::NamedValues& aArgs) {
    TraceScope trace(con.logMask(), "ExecerContext.ExecContext");
    trace.enter("%v", &con);
    // This early exit is the one case where the exec outcome has a null result, so callers should
    // check err before touching result.
    if (auto st = requireSocket(con); !st)
        return {nullptr, st.error()};
    ResultOutcome out = newQuendralResult(newQuendralStatement(con, ctx, sQuery), ctx, aArgs);
    trace.leave("%v", &con);
    return out;
}

RowsOutcome connectionQueryContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                   const std::string& sQuery,
                                   const platform::sql::driver::NamedValues& aArgs) {
    TraceScope trace(con.logMask(), "Conn.QueryContext");
    trace.enter("%v sql=%v", &con, sQuery);
    if (auto st = requireSocket(con); !st)
        return {nullptr, st.error()};
    // The statement is a temporary made for this one call, and the rows come back open, to be
    // closed by whoever receives them.
    RowsOutcome out = newQuendralRows(newQuendralStatement(con, ctx, sQuery), ctx, aArgs, true);
    trace.leave("%v sql=%v", &con, sQuery);
    return out;
}

Status executeSessionCommandThroughRequest(quendralConnection& con, const platform::ContextPtr& ctx,
                                           std::string_view sSQL) {
    // Runs with no bound arguments. The view is copied into a string because the exec path takes
    // one, and only the error survives, as the returned status.
    ResultOutcome out = connectionExecContext(con, ctx, std::string(sSQL), {});
    return toStatus(out.err);
}

}  // namespace quendralsql
