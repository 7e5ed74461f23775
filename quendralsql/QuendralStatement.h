// A statement is the session and the SQL text, nothing more: preparing sends
// nothing to the database. Every execution builds a new rows object
// (QuendralRows.h): directly on the query path, and through the exec result
// (quendralResult), whose rows are closed before it is returned, on the exec
// path. A statement can be executed any number of times; closing it touches
// no rows made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Context.h"
#include "platform/sql_driver.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRows.h"

namespace quendralsql {

class quendralConnection;

class quendralStatement : public platform::sql::driver::Stmt,
                          public platform::sql::driver::StmtExecContext,
                          public platform::sql::driver::StmtQueryContext,
                          public platform::sql::driver::StmtColumnConverter,
                          public std::enable_shared_from_this<quendralStatement> {
public:
    // The session is kept alive by the statement when it is owned by a
    // shared pointer (a session of the generic layer); a session on the stack
    // must outlive its statements and their rows.
    quendralStatement(quendralConnection& con, std::string sRequestText);

    platform::sql::Status Close() override;
    // -1: any number of arguments; the layer does not count them.
    int NumInput() override;
    // Never called by the layer; runs like ExecContext without a context.
    platform::sql::driver::ExecResult Exec(
        const platform::sql::driver::NamedValues& aArgs) override;
    // The old form without a context is refused.
    platform::sql::driver::QueryResult Query(
        const platform::sql::driver::NamedValues& aArgs) override;
    platform::sql::driver::ExecResult ExecContext(
        const platform::ContextPtr& ctx, const platform::sql::driver::NamedValues& aArgs) override;
    platform::sql::driver::QueryResult QueryContext(
        const platform::ContextPtr& ctx, const platform::sql::driver::NamedValues& aArgs) override;
    const platform::sql::driver::ValueConverter& ColumnConverter(int nIndex) override;

    // "<session> stmt=<address> sql=<text>".
    std::string String() const;
    quendralConnection& con() const { return m_con; }
    const std::string& requestText() const { return m_sRequestText; }

private:
    quendralConnection& m_con;
    std::shared_ptr<quendralConnection> m_pKeepAlive;
    std::string m_sRequestText;
};

// Never fails; the context is not consulted.
std::shared_ptr<quendralStatement> newQuendralStatement(quendralConnection& con,
                                                        const platform::ContextPtr& ctx,
                                                        std::string sRequestText);

// The exec path's result: the activity count of the request's rows.
class quendralResult : public platform::sql::driver::Result {
public:
    std::expected<std::int64_t, platform::sql::Error> RowsAffected() override;
    std::string String() const;

    std::shared_ptr<QuendralRows> m_rows;
};

struct ResultOutcome {
    std::shared_ptr<quendralResult> result;
    MaybeError err;
};
// Runs the request expecting no result set and closes its rows, unless they
// were sent in the send-only scope (their reply is read by a later
// receive-only request).
ResultOutcome newQuendralResult(std::shared_ptr<const quendralStatement> stmt,
                                const platform::ContextPtr& ctx,
                                const platform::sql::driver::NamedValues& aBindValues);

// ---- the session's request operations --------------------------------------------------

// Each first checks that the session has its socket ("Connection is closed").
Result<std::shared_ptr<quendralStatement>> connectionPrepareContext(quendralConnection& con,
                                                                    const platform::ContextPtr& ctx,
                                                                    const std::string& sQuery);
ResultOutcome connectionExecContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                    const std::string& sQuery,
                                    const platform::sql::driver::NamedValues& aArgs);
RowsOutcome connectionQueryContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                   const std::string& sQuery,
                                   const platform::sql::driver::NamedValues& aArgs);

// The session command runner of the request code: the command through the
// exec path; the result is dropped (its rows are closed already).
Status executeSessionCommandThroughRequest(quendralConnection& con, const platform::ContextPtr& ctx,
                                           std::string_view sSQL);

}  // namespace quendralsql
