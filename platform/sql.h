// The client side of the generic SQL access layer.
//
//   auto db = DB::Open("quendral", sJson);          // lazy: no session yet
//   auto con = (*db)->Conn(ctx);                     // one dedicated session
//   auto rows = (*con)->QueryContext(ctx, "SELECT 1", {Value(42)});
//   while ((*rows)->Next()) { (*rows)->Scan(aValues); ... }
//   if (auto err = (*rows)->Err()) ...
//   (*rows)->NextResultSet(); (*rows)->Close(); (*con)->Close(); (*db)->Close();
//
// Rules the layer keeps:
//   - Every driver call on one connection (and on its statements and rows)
//     runs under that connection's lock, so calls from several threads are
//     serialised.
//   - Rows close themselves when Next reached the end of the last result set,
//     when NextResultSet fails or reports the end, when Next fails, and when
//     the context they were opened under is done. The close after a cancel
//     never blocks the cancelling thread: when a driver call is in progress on
//     the connection, the thread making that call closes the rows as it
//     leaves the driver; otherwise a housekeeping thread of the layer closes
//     them at once.
//   - Conn::Close waits until the rows opened on the connection are closed and
//     the calls in progress have returned, then gives the session back to the
//     pool. DB::Close closes the pooled sessions.
//   - Errors of the driver are handed on with their text unchanged.
//   - A query, exec or ping whose context is done when its turn on the
//     session comes runs nothing and fails with the driver's interrupt error
//     (driver::InterruptErrorMaker), except the queries and execs of a driver
//     that ends such calls itself (driver::EndedContextTaker). A call on a
//     closed connection fails with the driver's closed error
//     (driver::ClosedErrorMaker), else kErrConnClosed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_driver.h"
#include "platform/sql_value.h"

namespace platform::sql {

// Texts of the layer's own failures.
inline constexpr const char* kErrRowsClosed = "sql: rows are closed";
inline constexpr const char* kErrConnClosed = "sql: connection is already closed";
inline constexpr const char* kErrDatabaseClosed = "sql: database is closed";
inline constexpr const char* kErrNoCurrentRow = "sql: Scan called without a current row";

class DBCore;
class Session;
class ConnCore;
class RowsCore;
class ResultCore;
class Conn;

// The description of one column of the current result set, as the driver
// reports it.
struct ColumnType {
    std::string m_sName;
    std::string m_sDatabaseTypeName;
    bool m_bHasLength = false;  // the driver reports a variable length
    std::int64_t m_nLength = 0;
    bool m_bHasPrecisionScale = false;
    std::int64_t m_nPrecision = 0;
    std::int64_t m_nScale = 0;
    bool m_bHasNullable = false;
    bool m_bNullable = false;
    ScanType m_scanType = nullptr;
};

class Result {
public:
    explicit Result(std::shared_ptr<ResultCore> pCore) : m_pCore(std::move(pCore)) {}
    std::expected<std::int64_t, Error> RowsAffected() const;
    std::expected<std::int64_t, Error> LastInsertId() const;

private:
    std::shared_ptr<ResultCore> m_pCore;
};

class Rows {
public:
    explicit Rows(std::shared_ptr<RowsCore> pCore);
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    // Closes the rows when the owner did not.
    ~Rows();

    // Moves to the next row of the current result set; false at its end or
    // on a failure (then Err() tells which).
    bool Next();
    // Copies the current row into dest, which must hold one element per
    // column. Byte strings arrive as private copies, every other value as the
    // driver delivered it.
    Status Scan(std::span<Value> dest);
    Status Scan(std::vector<Value>& dest) { return Scan(std::span<Value>(dest)); }
    // Hands the current row to fn(std::span<const Value>) in place, without
    // the copies of Scan (byte strings included). fn runs under the rows'
    // state lock: it must not keep the values past its return nor call back
    // into these rows. Fails like Scan.
    template <class F>
    Status ReadRow(F&& fn) {
        return readRowWith(
            [](void* p, std::span<const Value> aRow) {
                (*static_cast<std::remove_reference_t<F>*>(p))(aRow);
            },
            const_cast<void*>(static_cast<const void*>(&fn)));
    }
    using RowReader = void (*)(void* pContext, std::span<const Value> aRow);
    // Next and ReadRow in one step: moves to the next row and hands it to
    // fn(std::span<const Value>) in place, under the same rules as ReadRow.
    // true: fn saw the row; false: the end, or a failure of the move (Err()
    // tells which, as after Next). Rows that were already closed before the
    // call fail with the failure that closed them (kErrRowsClosed after a
    // clean end or a Close).
    template <class F>
    std::expected<bool, Error> NextRow(F&& fn) {
        return nextRowWith(
            [](void* p, std::span<const Value> aRow) {
                (*static_cast<std::remove_reference_t<F>*>(p))(aRow);
            },
            const_cast<void*>(static_cast<const void*>(&fn)));
    }
    // NextRow with a step of the caller's in place of the driver's Next:
    // pfnStep(pContext, rows) moves the driver's rows (the object the driver
    // made for this query) to the next row and hands that on in its own way,
    // under the session's lock. The layer treats its result as Next's: the
    // rows close at the end of the last result set and on a failure, and a
    // cancel that arrived meanwhile wins over the row. No row becomes current
    // for Scan or ReadRow. Returns as NextRow does.
    using DriverStep = CursorResult (*)(void* pContext, driver::Rows& rows);
    std::expected<bool, Error> NextVia(DriverStep pfnStep, void* pContext);
    std::expected<std::vector<std::string>, Error> Columns();
    // The columns of the current result set. Once the rows ended cleanly (read
    // to the end of their last result set, or moved past it) that last result
    // set's columns are still answered; after Close or a failure it fails.
    std::expected<std::vector<ColumnType>, Error> ColumnTypes();
    // Moves to the start of the next result set; false at the end, on a
    // failure (Err() tells) or when the rows are closed.
    bool NextResultSet();
    // The failure that ended Next or NextResultSet, or nothing after a clean
    // end. Stays available after the rows were closed.
    std::optional<Error> Err() const;
    // Closes the rows and returns the driver's close failure; closing rows
    // that are already closed succeeds, but for rows the layer closed on its own
    // (after a cancel, on its housekeeping thread) whose close failed: the first
    // Close after that returns the failure.
    Status Close();
    bool isClosed() const;
    std::string toString() const;
    // The driver's rows behind these (the object the driver made for the
    // query), for a caller that knows the driver's class: it calls them only
    // from a step of NextVia, which holds the session's lock.
    const std::shared_ptr<driver::Rows>& driverRows() const;

private:
    Status readRowWith(RowReader pfnRead, void* pContext);
    std::expected<bool, Error> nextRowWith(RowReader pfnRead, void* pContext);

    std::shared_ptr<RowsCore> m_pCore;
};

// One dedicated session taken from a DB.
class Conn {
public:
    explicit Conn(std::shared_ptr<ConnCore> pCore);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // Hands the session back when the owner did not close it: at once when
    // no rows are open on it, else when the last of them is closed.
    ~Conn();

    // Runs a query with positional arguments (one argument holding a Batch
    // carries many rows). The rows stay bound to ctx: when ctx is done they
    // are closed with its error as their failure.
    std::expected<std::shared_ptr<Rows>, Error> QueryContext(const ContextPtr& ctx,
                                                             const std::string& sQuery,
                                                             std::vector<Value> aArgs = {});
    std::expected<Result, Error> ExecContext(const ContextPtr& ctx, const std::string& sQuery,
                                             std::vector<Value> aArgs = {});
    Status PingContext(const ContextPtr& ctx);
    // The owner closes the connection: tells the driver (driver::CloseBeginner), which
    // bounds every wait for the session from now on. Does not wait; calls in progress
    // go on.
    void BeginClose();
    // Waits for the rows opened on this connection to be closed and for the
    // calls in progress to return, then gives the session back to the pool.
    // A second Close fails with kErrConnClosed.
    Status Close();
    std::string toString() const;

private:
    std::shared_ptr<ConnCore> m_pCore;
};

// A lazily opened pool of sessions of one driver and data source.
class DB {
public:
    // Finds the driver; opens nothing yet. Fails only for an unknown driver. The data
    // source text may carry a password: the pool's copy of it is wiped when the pool goes.
    static std::expected<std::shared_ptr<DB>, Error> Open(const std::string& sDriverName,
                                                          std::string_view sDataSource);
    explicit DB(std::shared_ptr<DBCore> pCore);
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;
    ~DB();

    // Takes a dedicated session: an idle pooled one, or a new one opened
    // through the driver. The driver's open failure is returned unchanged.
    std::expected<std::shared_ptr<sql::Conn>, Error> Conn(const ContextPtr& ctx);
    Status PingContext(const ContextPtr& ctx);
    // How many idle sessions the pool keeps (2 by default; 0 keeps none).
    void SetMaxIdleConns(std::size_t uMax);
    std::size_t idleCount() const;
    // Closes the idle sessions and refuses new ones; sessions in use are
    // closed when they come back. Returns the first close failure.
    Status Close();
    std::string toString() const;

private:
    std::shared_ptr<DBCore> m_pCore;
};

}  // namespace platform::sql
