// The driver as the generic SQL access layer sees it: registered once, at
// library load (installDriverServices()), under the name "quendral"; its Open parses the connection
// parameters (the data-source text is their JSON) and runs the open
// sequence.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/Context.h"
#include "platform/sql_driver.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class quendralConnection;

inline constexpr const char* kDriverName = "quendral";

// The cause (platform::Context::cancelBecause) with which the host interface's close of a
// connection interrupts the calls running on it, so that they can tell it from a cancel:
// what they would leave for a later call of the connection to read (a batch's error list)
// cannot be read any more, and their error says it all.
inline constexpr const char* kCauseConnectionClosed = "the connection is being closed";

// Whether ctx was ended by the close of its connection.
inline bool endedByConnectionClose(const platform::ContextPtr& ctx) {
    return ctx && ctx->done() && ctx->cause() == kCauseConnectionClosed;
}

// A driver error as the generic layer carries it: its text, unchanged.
platform::sql::Error toLayerError(const Error& err);
// The driver's interrupt error for a call the layer ends because its context ended
// (sContextError), in the layer's form; the context's text when the driver makes none.
platform::sql::Error layerInterruptError(quendralConnection& con, const std::string& sContextError);

class quendralDriver : public platform::sql::driver::Driver {
public:
    std::expected<std::shared_ptr<platform::sql::driver::Conn>, platform::sql::Error> Open(
        const std::string& sName) override;
};

// The layer's connection over one session: statements are the SQL text only
// (preparing sends nothing), queries and execs run one request each. Queries
// and execs whose context ended before they ran come here too (the session
// sends nothing for them, and a receive gives up its reply: newQuendralRows).
class quendralConn : public platform::sql::driver::Conn,
                     public platform::sql::driver::ConnPrepareContext,
                     public platform::sql::driver::ExecerContext,
                     public platform::sql::driver::QueryerContext,
                     public platform::sql::driver::Pinger,
                     public platform::sql::driver::Queryer,
                     public platform::sql::driver::NamedValueChecker,
                     public platform::sql::driver::SessionResetter,
                     public platform::sql::driver::Validator,
                     public platform::sql::driver::InterruptErrorMaker,
                     public platform::sql::driver::ClosedErrorMaker,
                     public platform::sql::driver::EndedContextTaker,
                     public platform::sql::driver::CloseBeginner {
public:
    explicit quendralConn(std::shared_ptr<quendralConnection> con);
    ~quendralConn() override;

    platform::sql::driver::PrepareResult Prepare(const std::string& sQuery) override;
    platform::sql::driver::PrepareResult PrepareContext(const platform::ContextPtr& ctx,
                                                        const std::string& sQuery) override;
    platform::sql::driver::ExecResult ExecContext(
        const platform::ContextPtr& ctx, const std::string& sQuery,
        const platform::sql::driver::NamedValues& aArgs) override;
    platform::sql::driver::QueryResult QueryContext(
        const platform::ContextPtr& ctx, const std::string& sQuery,
        const platform::sql::driver::NamedValues& aArgs) override;
    // Logs off (when logged on), releases the session's security state and
    // closes the socket; a second call does nothing.
    platform::sql::Status Close() override;
    // The close's deadline begins now (beginClose): every wait for the session, on any
    // thread, ends by it.
    void BeginClose() override;
    // Runs the ping command on the session.
    platform::sql::Status Ping(const platform::ContextPtr& ctx) override;
    // Always refused: the layer uses the forms with a context.
    platform::sql::driver::QueryResult Query(
        const std::string& sQuery, const platform::sql::driver::NamedValues& aArgs) override;
    // Every value is taken as it is.
    platform::sql::Status CheckNamedValue(platform::sql::driver::NamedValue& nv) override;
    // A session whose socket is gone cannot be handed out again.
    platform::sql::Status ResetSession(const platform::ContextPtr& ctx) override;
    bool IsValid() override;
    // The interrupt error (530 / 531, nothing sent) of a context that ended
    // before the session was asked to run anything.
    platform::sql::Error InterruptError(const std::string& sContextError) override;
    // "Connection is closed", for a call that waited for the session while the
    // connection was closed.
    platform::sql::Error ClosedError() override;

    const std::shared_ptr<quendralConnection>& session() const { return m_con; }

private:
    std::shared_ptr<quendralConnection> m_con;
};

// Files the driver in the layer's registry under kDriverName;
// installDriverServices() does this when the library loads. Harmless to call
// again.
Status registerQuendralDriver();
// True once the driver is filed in the layer's registry.
bool quendralDriverRegistered();

}  // namespace quendralsql
