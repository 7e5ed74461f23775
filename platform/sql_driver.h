// The driver side of the generic SQL access layer: the interfaces a database
// driver implements, and the registry in which it files itself by name.
//
// A driver implements the required interfaces (Driver, Conn, Rows, Result and,
// when it prepares statements, Stmt) and any of the optional ones. The layer
// finds the optional ones at run time with dynamic_cast, so a connection
// class simply derives from every interface it offers, for example
//     class MyConnection : public driver::Conn, public driver::QueryerContext,
//                          public driver::ExecerContext, public driver::Pinger ...
//
// Threading: the layer makes every call on one connection, and on the
// statements and rows made from it, under one lock per connection, so a
// driver sees at most one call per connection at a time. The contexts it is
// given may be cancelled from any thread while a call runs; a call that waits
// on the network is expected to watch its context and return.
//
// Failures are returned as values. A driver's error text reaches the caller
// unchanged. The end of rows and the end of the result sets are not errors:
// they are reported as Cursor::EndOfRows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_value.h"

namespace platform::sql {

// Where a cursor stands after a move: on a new row (or a new result set), or
// past the end. EndOfRows is not a failure.
enum class Cursor { Advanced, EndOfRows };
using CursorResult = std::expected<Cursor, Error>;

// A scan-type descriptor names the native kind in which a driver delivers a
// column. Descriptors belong to the driver, which defines one object per kind
// and hands out its address; two descriptors are equal when they are the
// same object. The layer only carries them.
struct ScanTypeInfo {
    const char* m_sName;
};
using ScanType = const ScanTypeInfo*;

namespace driver {

// One bound argument: its name (empty for a positional argument), its
// 1-based position and its value.
struct NamedValue {
    std::string m_sName;
    int m_nOrdinal = 0;
    Value m_value;
};
using NamedValues = std::vector<NamedValue>;

class Rows;
class Stmt;

// A failed query may still hand back the rows object it built (for example
// one that was registered somewhere before the request failed). The layer
// closes such rows and reports the error.
struct QueryFailure {
    QueryFailure(Error e, std::shared_ptr<Rows> pRows = nullptr);
    QueryFailure(QueryFailure&&) noexcept;
    QueryFailure& operator=(QueryFailure&&) noexcept;
    ~QueryFailure();

    Error m_err;
    std::shared_ptr<Rows> m_pRows;
};
// Driver objects are handed over as shared pointers: a driver may keep
// references of its own (a registry of open rows, rows that refer to their
// session), and a std::unique_ptr converts on return.
using QueryResult = std::expected<std::shared_ptr<Rows>, QueryFailure>;

class Result {
public:
    virtual ~Result() = default;
    virtual std::expected<std::int64_t, Error> RowsAffected() = 0;
    // The layer never needs it; drivers without one answer with an error.
    virtual std::expected<std::int64_t, Error> LastInsertId();
};
using ExecResult = std::expected<std::shared_ptr<Result>, Error>;

// The result of a query: column names, then rows one at a time.
class Rows {
public:
    virtual ~Rows() = default;
    // The column names of the current result set.
    virtual std::vector<std::string> Columns() = 0;
    virtual Status Close() = 0;
    // Fills dest (sized by the caller to the number of columns) with the next
    // row, or reports EndOfRows at the end of the current result set. dest
    // holds the values of the previous row, if any: the driver sets every
    // one of them.
    virtual CursorResult Next(std::vector<Value>& dest) = 0;
};

// Optional: several result sets.
class RowsNextResultSet {
public:
    virtual ~RowsNextResultSet() = default;
    // Asked after Next reported EndOfRows: whether another result set follows.
    virtual bool HasNextResultSet() = 0;
    // Moves to the next result set (Advanced) or reports EndOfRows.
    virtual CursorResult NextResultSet() = 0;
};

// Optional column descriptions; index i is below the number of Columns().
class RowsColumnTypeScanType {
public:
    virtual ~RowsColumnTypeScanType() = default;
    virtual ScanType ColumnTypeScanType(std::size_t i) = 0;
};
class RowsColumnTypeDatabaseTypeName {
public:
    virtual ~RowsColumnTypeDatabaseTypeName() = default;
    virtual std::string ColumnTypeDatabaseTypeName(std::size_t i) = 0;
};
struct ColumnLength {
    std::int64_t m_nLength = 0;
    bool m_bOk = false;  // whether the type has a variable length
};
class RowsColumnTypeLength {
public:
    virtual ~RowsColumnTypeLength() = default;
    virtual ColumnLength ColumnTypeLength(std::size_t i) = 0;
};
struct ColumnNullable {
    bool m_bNullable = false;
    bool m_bOk = false;  // whether nullability is known
};
class RowsColumnTypeNullable {
public:
    virtual ~RowsColumnTypeNullable() = default;
    virtual ColumnNullable ColumnTypeNullable(std::size_t i) = 0;
};
struct ColumnPrecisionScale {
    std::int64_t m_nPrecision = 0;
    std::int64_t m_nScale = 0;
    bool m_bOk = false;  // whether precision and scale apply
};
class RowsColumnTypePrecisionScale {
public:
    virtual ~RowsColumnTypePrecisionScale() = default;
    virtual ColumnPrecisionScale ColumnTypePrecisionScale(std::size_t i) = 0;
};

// Converts one argument into a value the driver accepts.
class ValueConverter {
public:
    virtual ~ValueConverter() = default;
    virtual std::expected<Value, Error> ConvertValue(const Value& v) const = 0;
};
// The layer's own converter: keeps null, bool, int64, float64, text and
// bytes; widens the smaller integer kinds to int64 (uint64 only when it
// fits); refuses typed values, batches and lists.
const ValueConverter& DefaultParameterConverter();

// A prepared statement.
class Stmt {
public:
    virtual ~Stmt() = default;
    virtual Status Close() = 0;
    // The number of arguments, or -1 when the driver does not know it (the
    // layer then does not check argument counts).
    virtual int NumInput() = 0;
    // The forms without a context; the layer uses the context forms when a
    // statement offers them.
    virtual ExecResult Exec(const NamedValues& aArgs) = 0;
    virtual QueryResult Query(const NamedValues& aArgs) = 0;
};
class StmtExecContext {
public:
    virtual ~StmtExecContext() = default;
    virtual ExecResult ExecContext(const ContextPtr& ctx, const NamedValues& aArgs) = 0;
};
class StmtQueryContext {
public:
    virtual ~StmtQueryContext() = default;
    virtual QueryResult QueryContext(const ContextPtr& ctx, const NamedValues& aArgs) = 0;
};
// Optional: a per-parameter converter, consulted when the connection has no
// NamedValueChecker.
class StmtColumnConverter {
public:
    virtual ~StmtColumnConverter() = default;
    virtual const ValueConverter& ColumnConverter(int nIndex) = 0;
};

using PrepareResult = std::expected<std::shared_ptr<Stmt>, Error>;

// A session with the database.
class Conn {
public:
    virtual ~Conn() = default;
    virtual PrepareResult Prepare(const std::string& sQuery) = 0;
    virtual Status Close() = 0;
};

// Optional interfaces of a connection.
class ConnPrepareContext {
public:
    virtual ~ConnPrepareContext() = default;
    virtual PrepareResult PrepareContext(const ContextPtr& ctx, const std::string& sQuery) = 0;
};
class ExecerContext {
public:
    virtual ~ExecerContext() = default;
    virtual ExecResult ExecContext(const ContextPtr& ctx, const std::string& sQuery,
                                   const NamedValues& aArgs) = 0;
};
class QueryerContext {
public:
    virtual ~QueryerContext() = default;
    virtual QueryResult QueryContext(const ContextPtr& ctx, const std::string& sQuery,
                                     const NamedValues& aArgs) = 0;
};
// The form without a context; never called by the layer.
class Queryer {
public:
    virtual ~Queryer() = default;
    virtual QueryResult Query(const std::string& sQuery, const NamedValues& aArgs) = 0;
};
class Pinger {
public:
    virtual ~Pinger() = default;
    virtual Status Ping(const ContextPtr& ctx) = 0;
};
// Told that the owner closes the connection, before anything of the close waits and while
// calls may still run on it on other threads (the driver guards what it touches): from then
// on the driver bounds every wait for the session by the close's deadline.
class CloseBeginner {
public:
    virtual ~CloseBeginner() = default;
    virtual void BeginClose() = 0;
};
// Checks (and may replace) each argument before a query or exec. A failure
// ends the call with the checker's error, unchanged.
class NamedValueChecker {
public:
    virtual ~NamedValueChecker() = default;
    virtual Status CheckNamedValue(NamedValue& nv) = 0;
};
// Asked before a pooled connection is handed out again.
class SessionResetter {
public:
    virtual ~SessionResetter() = default;
    virtual Status ResetSession(const ContextPtr& ctx) = 0;
};
// The driver's own error for a call the layer ends because its context ended
// before the driver ran (sContextError: the context's error text). Without
// it the call ends with the context's text. Rows may make it too: a call on
// them that a cancel reached while the driver ran it fails with theirs.
class InterruptErrorMaker {
public:
    virtual ~InterruptErrorMaker() = default;
    virtual Error InterruptError(const std::string& sContextError) = 0;
};
// The driver ends the queries and execs whose context ended before they ran (before
// the call, or while it waited for the session) itself: the layer hands them over as any
// other, the context done. The driver runs nothing of such a call and settles what its
// end leaves behind: a request that would have read the reply of one sent earlier gives
// that reply up, so that the next such request reads the next reply. Without it the
// layer ends them before the driver runs (see InterruptErrorMaker).
class EndedContextTaker {
public:
    virtual ~EndedContextTaker() = default;
};
// The driver's own error for a call the layer refuses because the connection was closed
// (Conn::Close) while the call waited for the session. Without it the call ends with
// kErrConnClosed.
class ClosedErrorMaker {
public:
    virtual ~ClosedErrorMaker() = default;
    virtual Error ClosedError() = 0;
};
// Asked when a connection goes back to the pool; an invalid one is closed.
class Validator {
public:
    virtual ~Validator() = default;
    virtual bool IsValid() = 0;
};

class Driver {
public:
    virtual ~Driver() = default;
    // Opens a new session from the data-source text. A driver whose open
    // fails after it made a session closes that session itself.
    virtual std::expected<std::shared_ptr<Conn>, Error> Open(const std::string& sName) = 0;
};

}  // namespace driver

// ---- registry --------------------------------------------------------------

// Files a driver under a name (typically once, while the library loads, from
// a static initialiser such as
//     const bool g_bRegistered =
//         platform::sql::registerDriver("name", std::make_shared<MyDriver>()).has_value();
// the registry itself is safe to use from any static initialiser).
// Fails for an empty name, a missing driver or a name already taken.
Status registerDriver(const std::string& sName, std::shared_ptr<driver::Driver> pDriver);
// The driver filed under the name, or nullptr.
std::shared_ptr<driver::Driver> lookupDriver(const std::string& sName);
// The names of all registered drivers, sorted.
std::vector<std::string> drivers();

}  // namespace platform::sql
