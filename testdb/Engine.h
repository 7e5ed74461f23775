// SQL execution of one session over SQLite: statement splitting, the database's own
// session statements (BT, ET, COMMIT, ROLLBACK, ABORT, DATABASE, HELP SESSION), transaction
// semantics of Quendral ("T") and ANSI ("A") mode, result materialisation with column types
// from the declared-type catalogue, an abortable sleep(ms) SQL function and client_file(name),
// the bytes of a client file the running request uploaded.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "testdb/CommitLog.h"
#include "testdb/Procedure.h"
#include "testdb/Settings.h"
#include "testdb/Types.h"

namespace testdb {

struct StoredSources;

struct ArgumentQuery;
struct FromSource;
struct ItemShape;

struct ResultColumn {
    ColumnType m_type;
    std::string m_sName;
    std::string m_sDatabase;
    std::string m_sTable;
    std::string m_sColumn;
    // A parameter of a called procedure: its metadata gives the parameter's type code.
    ParameterMode m_mode = ParameterMode::None;
};

// The rows of a large result, read from the database while its response is sent, so that
// the whole result never sits in memory. It holds the prepared statement with its bound
// values; it must go before the engine whose database it reads.
class RowCursor {
public:
    RowCursor(sqlite3_stmt* pStmt, int nColumns) : m_pStmt(pStmt), m_nColumns(nColumns) {}
    ~RowCursor();
    RowCursor(const RowCursor&) = delete;
    RowCursor& operator=(const RowCursor&) = delete;

    // The next row; nullopt at the end, or after a database error, which failed() tells.
    std::optional<std::vector<SqlValue>> next();
    bool failed() const { return m_bFailed; }
    std::uint16_t errorCode() const { return m_uErrorCode; }
    const std::string& errorMessage() const { return m_sErrorMessage; }

private:
    void finish();
    sqlite3_stmt* m_pStmt;
    int m_nColumns;
    bool m_bFailed = false;
    std::uint16_t m_uErrorCode = 0;
    std::string m_sErrorMessage;
};

struct StatementResult {
    std::string m_sText;
    std::uint32_t m_uStatementNumber = 0;  // 0: its position in the request
    std::uint16_t m_uActivityType = 0;
    std::uint64_t m_uActivityCount = 0;
    bool m_bFailed = false;
    std::uint16_t m_uErrorCode = 0;
    std::string m_sErrorMessage;
    bool m_bResultSet = false;
    std::vector<ResultColumn> m_aColumns;
    std::vector<std::vector<SqlValue>> m_aRows;
    // Set for a result of more than Settings::m_uStreamAfterRows rows: its rows (all
    // m_uActivityCount of them) come from here and m_aRows stays empty.
    std::shared_ptr<RowCursor> m_pCursor;
    // A CALL: every parameter of the procedure, the IN ones too (m_aColumns are those its
    // parameter row carries, the OUT and INOUT ones).
    std::vector<ResultColumn> m_aParameters;
};

inline constexpr std::uint16_t kErrAborted = 3110;
// The text of kErrAborted: a request an Abort ended.
inline constexpr const char* kAbortedText = "Transaction ABORTed due to user request.";
inline constexpr std::uint16_t kErrSyntax = 3706;
// The activity type of a CALL.
inline constexpr std::uint16_t kActivityCall = 105;
inline constexpr std::uint16_t kActivityEndTransaction = 27;
inline constexpr std::uint16_t kActivityAbort = 28;
inline constexpr std::uint16_t kActivityRollback = 38;
inline constexpr std::uint16_t kActivityCommit = 90;
// A procedure text whose body this database cannot run is not stored.
inline constexpr std::uint16_t kErrProcedureNotStored = 5526;

// The warnings a statement may be answered with that are errors of the request: 5526, 5603
// and 7980. A statement answered with one ends its request as a failure would: undone.
constexpr bool isErrorWarning(std::uint16_t uCode) {
    return uCode == kErrProcedureNotStored || uCode == 5603 || uCode == 7980;
}
// A request that waited for the write lock another session's transaction held, past the
// lock wait, fails with this code and text, and its transaction ends.
inline constexpr std::uint16_t kErrDeadlock = 2631;
inline constexpr const char* kLockWaitText =
    "Transaction ABORTed due to deadlock: another session's transaction held the database's "
    "write lock for longer than this request may wait for it.";
// A transaction that read what another session's transaction changed since cannot write: the
// request that would fails with kErrDeadlock and this text, and its transaction ends.
inline constexpr const char* kReadChangedText =
    "Transaction ABORTed due to deadlock: another session's transaction changed what this "
    "transaction read before it could write.";
// Whether the connection's last failure was SQLite's busy or locked: a lock another
// session's transaction held (past the lock wait, when the busy handler waited).
bool isLockedOut(sqlite3* pDb);

// A statement answered without SQLite: done with its activity type and count, or failed.
StatementResult statementDone(const std::string& sText, std::uint16_t uActivity,
                              std::uint64_t uCount = 0);
StatementResult statementFailed(const std::string& sText, std::uint16_t uCode,
                                std::string sMessage);
// Binds a value to a parameter of a prepared statement; a byte string without bytes stays
// an empty byte string (not NULL), a NaN the text "NaN" (not NULL).
void bindSqlValue(sqlite3_stmt* pStmt, int nIndex, const SqlValue& v);
void bindBlob(sqlite3_stmt* pStmt, int nIndex, ByteView aby);

// The activity type of a statement, from its first words.
std::uint16_t activityTypeOfStatement(const std::string& sStmt);
// Whether a statement may write to the database, so that its request takes the write lock
// before it runs: anything but a query, a transaction or session statement, and the loading
// and export statements that do not write (a load's USING request, CHECKPOINT LOADING, BEGIN
// and END BULKDRAIN). END LOADING ends its load first and waits for the lock then.
bool statementWrites(const std::string& sStmt);

// Splits a request text into statements at semicolons outside quotes and comments;
// pieces holding only blanks and comments are dropped.
std::vector<std::string> splitStatements(const std::string& sText);

class Engine {
public:
    Engine(const Settings& settings, std::atomic<bool>& bStopping);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::expected<void, std::string> open(const std::string& sDatabaseFile);

    // 'A' or 'T'
    void setTransactionMode(char cMode) { m_cMode = cMode; }
    char transactionMode() const { return m_cMode; }
    // A transaction stays open after the request: BT in Quendral mode, any request in ANSI
    // mode until COMMIT or ROLLBACK.
    bool inTransaction() const;
    // How many transactions of the session have ended (committed or rolled back) so far.
    std::uint64_t transactionsEnded() const { return m_uTransactionsEnded; }
    const std::string& currentDatabase() const { return m_sDatabase; }

    // Runs every statement of the request with the bound rows (one execution per row; a
    // row's values are consumed by the statements' parameter markers in order). Stops at
    // the first failing statement, which ends the request. With bIndependent (a batch whose
    // rows are independent statements; also a batch of one row), a failing batch row is
    // recorded in aFailedRows and the others go on. The rows of mapForced (0-based) fail
    // with the code and message given there instead of running.
    // The answer is what stays: a request that fails is undone (in Quendral mode with its
    // transaction, in ANSI mode alone); one that an Abort ended, or whose commit or
    // savepoint failed, fails as a whole (3110 for an Abort) and leaves nothing, and an
    // Abort ends the transaction in either mode. When a failure took more with it than its
    // row (SQLite rolled the transaction back), the request fails as a whole.
    struct RowFailure {
        std::uint16_t m_uRow;  // 1-based
        std::uint16_t m_uCode;
        std::string m_sMessage;
    };
    struct ForcedFailure {
        std::uint16_t m_uCode;
        std::string m_sMessage;
    };
    using ForcedFailures = std::map<std::size_t, ForcedFailure>;
    // What a rule makes of statement n (1-based) of a request that is not a batch: a failure
    // in its place (m_bRuns false: it does not run), or, once it ran, the end of the request
    // as a failure ends it (a warning that is an error); none: it runs as it is. Either way
    // the request is undone and what follows the statement does not run.
    struct StatementEnd {
        bool m_bRuns = false;
        ForcedFailure m_failure;
    };
    using StatementEnds = std::function<std::optional<StatementEnd>(std::uint32_t)>;
    std::vector<StatementResult> execute(const std::string& sText,
                                         const std::vector<std::vector<SqlValue>>& aRows,
                                         bool bIndependent, std::vector<RowFailure>& aFailedRows,
                                         const ForcedFailures& mapForced = {},
                                         const StatementEnds& ends = {});

    // A statement described without running it (a prepare): its activity type, and for a
    // SELECT its result columns as its execution describes them; a statement the database
    // cannot prepare (an unknown table, say) fails as its execution would.
    StatementResult describe(const std::string& sStmt);

    // A procedure text reassembled from its segments, run as one request: CREATE PROCEDURE
    // name ... stores it (3803 when the name is taken), REPLACE PROCEDURE stores or replaces
    // it; a text without a name and a body is a syntax error (3706). SHOW PROCEDURE name
    // returns a stored text as one row.
    StatementResult defineProcedure(const std::string& sText);

    // The client files the next request uploaded, by name, for client_file(name); set before
    // execute and kept until the next call.
    void setClientFiles(std::map<std::string, Bytes> mapFiles) {
        m_mapClientFiles = std::move(mapFiles);
    }
    const Bytes* clientFile(const std::string& sName) const;
    // The descriptions of the fields of the next request's bound rows (its DataInfo or
    // StatementInfo), for the types of its markers alone in a result list; set before execute
    // and kept until the next call (none: the values tell their types).
    void setBoundFields(std::vector<BindField> aFields) { m_aBoundFields = std::move(aFields); }
    // Statements answered outside SQLite (loading statements, session commands): the hook
    // sees each statement first; nullopt passes it on.
    using StatementHook = std::function<std::optional<StatementResult>(const std::string&)>;
    void setStatementHook(StatementHook hook) { m_statementHook = std::move(hook); }
    // Tables the session must not touch: the refusal (error 2652) of an access to a table,
    // empty when the access is allowed.
    using TableGuard = std::function<std::string(const std::string& sTable)>;
    void setTableGuard(TableGuard guard);
    // A HELP SESSION value this session set (0-based column), over the settings' value.
    void setHelpSessionValue(int nColumn, std::string sValue) {
        m_mapHelpSession[nColumn] = std::move(sValue);
    }
    sqlite3* database() const { return m_pDb; }

    // Abort of the running request (from another thread).
    void abort();
    void resetAbort() { m_bAbort = false; }
    bool abortRequested() const { return m_bAbort; }
    // A request answered with 3110 outside execute (an Abort before it ran) ends the
    // session's transaction as an Abort does; false when the rollback failed.
    bool abortTransaction();
    // The running request committed part of itself (COMMIT, ET): that part stays whatever
    // happens to the rest.
    bool committedInRequest() const { return m_bCommittedInRequest; }
    // Work outside SQLite that belongs to the open transaction (a statement hook's): fnUndo
    // runs when what SQLite did at this point is rolled back, and is dropped when it is
    // committed. Without an open transaction the work stays at once.
    void whenUndone(std::function<void()> fnUndo);
    // Waits uMs unless an Abort (or the server's stop) comes first; false when one did.
    bool pauseUnlessAborted(std::uint32_t uMs) const;
    // SQLite's busy handler: whether to wait (a little) for the write lock once more, the
    // nCount-th time in a row; not past the lock wait, nor after an Abort.
    bool waitForLock(int nCount);
    // The running request met a lock it could not wait for (its failure is kErrDeadlock): it
    // fails as a whole, and its transaction ends with it.
    void lockLost() { m_bLockLost = true; }
    // Steps a statement at its start. When it writes, and another session's transaction holds
    // the write lock, SQLite waits (the busy handler) unless this transaction has read: then
    // the step is tried again as the busy handler waits, until the lock is free or the wait
    // is over. A transaction that has read, when others committed since, goes on in the newest
    // snapshot unless one of them wrote a table it read (renewSnapshot); when it cannot, the
    // step answers busy and lockRefusal() tells why.
    int stepWaitingForLock(sqlite3_stmt* pStmt);
    // Why the last stepWaitingForLock could not take the write lock, when it could not
    // (kErrDeadlock and its text); the request met a lock it could not wait for (lockLost).
    struct LockRefusal {
        std::uint16_t m_uCode;
        std::string m_sMessage;
    };
    const std::optional<LockRefusal>& lockRefusal() const { return m_lockRefusal; }

    // While it stands, the statements the session runs leave out the columns' CHECKs: they
    // store values the stored-value rules decided already (the rows END LOADING inserts), which
    // the CHECKs would decide again.
    class DecidedValues {
    public:
        explicit DecidedValues(Engine& engine) : m_engine(engine), m_bBefore(engine.m_bChecksOff) {
            m_engine.leaveOutChecks(true);
        }
        ~DecidedValues() { m_engine.leaveOutChecks(m_bBefore); }
        DecidedValues(const DecidedValues&) = delete;
        DecidedValues& operator=(const DecidedValues&) = delete;

    private:
        Engine& m_engine;
        bool m_bBefore;
    };

    // Slower work, where a test wants an Abort to land: every commit waits m_uCommitMs at
    // its start, every execution of a statement of a request (each row of a batch runs
    // it once) m_uStatementMs once it runs, and a request whose statements have all run
    // m_uEndMs before it ends. An Abort during the wait stops the commit or the statement as
    // SQLite stops them: a stopped commit keeps nothing, a stopped write rolls the whole
    // transaction back; at the end it rolls back what the request left open. With
    // m_uStatementOnly only that statement of the request's text (1-based) waits.
    struct Slowdown {
        std::uint32_t m_uCommitMs = 0;
        std::uint32_t m_uStatementMs = 0;
        std::uint32_t m_uEndMs = 0;
        std::uint32_t m_uStatementOnly = 0;
    };
    void setSlowdown(const Slowdown& slow);

private:
    // The statement as a request runs it: its SQLite text with the values an INSERT or UPDATE
    // stores decided by the stored-value rules, a marker alone by the engine before it binds
    // the marker's value (the column of the marker in m_aMarkerTypes, by the marker's place),
    // any other value by quendral_store; m_bDecided when that decides every value the
    // statement stores into a column with a CHECK, which then runs without the CHECKs. Kept
    // for the rows of the request.
    struct SqliteStatement {
        std::string m_sSql;
        std::uint16_t m_uActivity = 0;
        bool m_bDecided = false;
        std::vector<std::optional<ColumnType>> m_aMarkerTypes;
    };
    struct Outcome {
        bool m_bFailed = false;
        std::uint16_t m_uCode = 0;
        std::string m_sMessage;
    };
    Outcome exec(const char* sSql);
    // The commit hook, and the progress handler of a statement slowdown.
    void installTransactionHooks();
    // The session's transaction and the savepoints the engine sets in it. Each returns the
    // failure of its statement; one that could not leave SQLite where it should also puts
    // the engine's view right (see lostTransaction).
    enum class Level { Transaction, Request, Row };
    Outcome begin();
    // COMMIT; one that fails keeps nothing (what SQLite did not roll back is rolled back).
    Outcome commit();
    // ROLLBACK of the whole transaction, tried again when it is interrupted.
    Outcome rollbackAll();
    Outcome savepoint(Level level);
    Outcome rollbackTo(Level level);
    Outcome release(Level level);
    // SQLite ended the transaction the engine held open (it rolls a transaction back when a
    // write is interrupted, a disk is full ...): the engine forgets it and runs its undo
    // work. False when the transaction stands.
    bool lostTransaction();
    // Follows a statement SQLite ran that may have begun or ended a transaction itself.
    void followSqlite();
    void closed();
    std::uint64_t m_uTransactionsEnded = 0;
    void undoFrom(Level level);
    Level currentLevel() const;
    Outcome aborted() const;
    // Runs the rows of a request; false when the request failed (its failure is the last of
    // aResults).
    bool runRows(const std::vector<std::string>& aStmts,
                 const std::vector<std::vector<SqlValue>>& aRows, bool bIndependent,
                 std::vector<StatementResult>& aResults, std::vector<RowFailure>& aFailedRows,
                 const ForcedFailures& mapForced, const StatementEnds& ends);
    // The request fails as a whole with r: nothing of it is answered as done but what it
    // committed itself.
    void failWhole(std::vector<StatementResult>& aResults, std::vector<RowFailure>& aFailedRows,
                   StatementResult r) const;
    // bMayStream: a large result of this statement may be left to a RowCursor (only the
    // last statement of a request that is not a batch, so that no later statement of the
    // request runs before its rows are read).
    StatementResult runOne(const std::string& sStmt, const std::vector<SqlValue>* pRow,
                           std::size_t& uNextParam, bool bMayStream);
    StatementResult runSqlite(const SqliteStatement& st, const std::vector<SqlValue>* pRow,
                              std::size_t& uNextParam, bool bMayStream);
    // The statement prepared, or kept prepared for the next rows of the request (bKeep: a
    // statement of a batch row); nullptr with the failure when it cannot be prepared.
    sqlite3_stmt* prepared(const SqliteStatement& st, bool bKeep, StatementResult& failed);
    // Binds the row's values to the statement's markers, deciding those the statement wants
    // decided; the failure of one that cannot be.
    std::optional<StatementResult> bindRow(const SqliteStatement& st, sqlite3_stmt* pStmt,
                                           const std::vector<SqlValue>* pRow,
                                           std::size_t& uNextParam);
    void finalizeKept();
    // SQLite compiles the CHECKs into a statement when it prepares it, and prepares every
    // statement anew once this changes (so a statement always runs with the CHECKs of the
    // moment): off while statements of decided values run, on for any other.
    void leaveOutChecks(bool bOff);
    // The statement with its markers alone in a result list of the types the request's bound
    // fields from uFirstParam on were described with (withDescribedMarkers).
    std::string withBoundTypes(const std::string& sStmt, std::size_t uFirstParam) const;
    // The statement as SQLite runs it: the database's own forms rewritten.
    std::string sqliteText(const std::string& sStmt) const;
    const SqliteStatement& sqliteStatement(const std::string& sStmt);
    SqliteStatement withStoreRules(std::string sSql) const;
    // Per value an INSERT or UPDATE stores into a column of the declared type asTypes[k], its own
    // type where the column converts from it (a DECIMAL into a character type, a TIMESTAMP into a
    // DATE or TIME, a DATE into a TIMESTAMP) or refuses its text (a number into a byte type): the
    // type of its column, arithmetic or literal (9.00 a DECIMAL(3,2)), and so per row of VALUES of
    // several rows and its value; empty where it is another or not known.
    StoredSources convertedFromTypes(const std::string& sSql,
                                     const std::vector<std::string>& asTypes) const;
    // The column type of a declared type text, parsed once; nullptr for one the catalogue
    // does not know.
    const ColumnType* declaredType(std::string_view sType);
    // quendral_store(value, 'type'): the value the column keeps, by the session's transaction
    // mode; quendral_fits(value, 'type'), the CHECK: 1 when the column may hold the value as it
    // is. A refused value fails the statement with the error left in m_storeRefusal.
    static void sqlStore(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs);
    static void sqlFits(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs);
    // quendral_interval_worth(value, 'type'): an INTERVAL value as its worth (intervalWorth).
    static void sqlIntervalWorth(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs);
    // The type an aggregate (MIN(x), MAX(x), SUM(x), AVG(x), over a window too, or a window's
    // LAG(x) and the like) gives result column nColumn, item uItem of the result list (after
    // the columns of a * before it): that of its argument x; nullopt for another column.
    std::optional<ColumnType> argumentType(sqlite3_stmt* pStmt, int nColumn, std::size_t uItem,
                                           int nDepth) const;
    // The type of column nColumn of a string's function typed by its argument (UPPER(x),
    // TRIM(x), ...) or of a concatenation, by the character types of its argument or parts;
    // nullopt where one is of another type (its values type it then).
    std::optional<ColumnType> textType(const ArgumentQuery& query, int nColumn, int nDepth) const;
    // The type of result column nColumn that SQLite declares none for: that of the column it
    // reads through a derived table, a common table expression or a view (by name, or among
    // a * or t.*), of the query in parentheses it is, of quendral_decimal(x, 'type'), of an
    // aggregate's argument; nDepth counts the queries followed so far (EngineResultTypes.cpp).
    std::optional<ColumnType> computedType(sqlite3_stmt* pStmt, int nColumn, int nDepth) const;
    // The type of column nColumn of a query prepared on its own; nullopt for none.
    std::optional<ColumnType> queryColumnType(const std::string& sQuery, int nColumn,
                                              int nDepth) const;
    // Where column nColumn is read from a source of the FROM clause (or a query in
    // parentheses): the type it has there, empty inside when it has none; nullopt when it is
    // no such column. uItem is left at the column's item of the result list.
    std::optional<std::optional<ColumnType>> readColumnType(sqlite3_stmt* pStmt, int nColumn,
                                                            std::size_t& uItem, int nDepth) const;
    std::optional<std::optional<ColumnType>> starColumnType(const std::string& sSql,
                                                            const ItemShape& star, int nOffset,
                                                            int nDepth) const;
    std::optional<std::optional<ColumnType>> namedColumnType(const std::string& sSql,
                                                             const ItemShape& name,
                                                             int nDepth) const;
    // The query of a source's columns: a derived table's, a view's, or SELECT * of the table.
    std::string sourceQuery(const FromSource& source) const;
    // A query's number of columns (-1: it cannot be prepared), the place of its column named
    // so (-1: none).
    int columnCount(const std::string& sQuery) const;
    int columnNamed(const std::string& sQuery, std::string_view sName) const;
    // The names of a query's columns; nullopt where it cannot be prepared.
    std::optional<std::vector<std::string>> columnNames(const std::string& sQuery) const;
    // The declared types of a query's result columns (nullopt for an expression's); nullopt
    // when SQLite cannot prepare the query on its own.
    // The first value of the first row of a query of the database's SQL, as SQLite runs it
    // (a constant expression's value); nullopt where it fails or gives no row.
    std::optional<SqlValue> firstValue(const std::string& sQuery) const;
    std::optional<std::vector<std::optional<std::string>>> declaredTypes(
        const std::string& sQuery) const;
    // The types of an arm of a compound's result columns as its own result reports them: the
    // declared types, and MIN, MAX and SUM of their argument's (nullopt for another expression).
    std::optional<std::vector<std::optional<std::string>>> armTypes(
        const std::string& sQuery) const;
    std::vector<ResultColumn> resultColumns(sqlite3_stmt* pStmt,
                                            const std::vector<TypeInference>& aInferred) const;
    // Of a compound of INTERSECT or EXCEPT with a column of no declared type, per column the
    // values of all its arms (unionOfArms, its markers' values in place); empty for another.
    std::vector<TypeInference> armsInference(sqlite3_stmt* pStmt) const;
    StatementResult helpSession();
    StatementResult storeProcedure(const std::string& sText);
    StatementResult showProcedure(const std::string& sStmt);
    // CALL name (arguments): runs the procedure's body with the arguments (markers take the
    // row's values from uNextParam on) and answers with its parameter row.
    StatementResult callProcedure(const std::string& sStmt, const ProcedureCall& call,
                                  const std::vector<SqlValue>* pRow, std::size_t& uNextParam);
    // The stored text of a procedure; nullopt when there is none of that name.
    std::optional<std::string> procedureText(const std::string& sName);
    // bWrites: a statement of the request may write, so the request takes the write lock
    // first (takeWriteLock).
    Outcome beginRequest(bool bWrites);
    // Takes the database's write lock for the transaction, waiting for another session's
    // transaction that holds it as for a lock. A transaction that has read keeps its reads:
    // when another one committed since it began to read, it cannot write, and fails at once
    // with kErrDeadlock (as after the lock wait); either failure ends the transaction.
    Outcome takeWriteLock();
    // The write lock taken within a transaction that has read, without writing anything, as
    // long as its snapshot is the newest; waits while another session's transaction holds it.
    Outcome lockForWriting();
    // The write lock taken by a transaction that has not read yet (SQLite's transaction has
    // not begun to read): it begins again holding the lock, waiting for it as BEGIN does.
    Outcome lockBeforeReading();
    // A transaction that has read and written nothing, when others committed since it began
    // to read (SQLite writes only in the newest snapshot): unless one of those commits wrote a
    // table it read, it begins again in the newest snapshot holding the write lock (what it
    // read is the same there), its savepoints set again; else it fails with kErrDeadlock.
    Outcome renewSnapshot();
    // Where SQLite's transaction has not begun to read, the snapshot it will read is at least
    // as new as the commits visible now, and it has read nothing yet.
    void snapshotMayBegin();
    // SQLite's authorizer and update hook: the tables the transaction reads and writes.
    void noteAccess(int nAction, const char* s1, const char* s2, const char* s3);
    void noteWrite(const char* pszTable);
    // Whether a statement of a request writes, so that the request takes the write lock first:
    // one the words of statementWrites name, that SQLite prepares and finds not read-only. A
    // statement of SQLite's own that is no statement at all (a syntax error) does not write;
    // the first such sets malformed to its failure.
    bool writes(const std::string& sStmt, std::optional<StatementResult>& malformed);
    // The refusal (3706) of a form that is SQLite's and not the database's (foreignForm).
    std::optional<StatementResult> foreignRefusal(const std::string& sStmt);
    // BEGIN IMMEDIATE, tried again as the busy handler waits while the connection reads (a
    // result still being sent), where SQLite does not wait itself.
    Outcome beginImmediate();
    // After SQLite answered busy without waiting (the connection reads): whether to try again,
    // the nCount-th time in a row (waitForLock).
    bool mayWaitAgain(int nCount);
    // Ends the request: undoes it when it failed or an Abort came (see execute), else keeps
    // it (commits the request's own transaction in Quendral mode); the failure of that.
    Outcome endRequest(bool bFailed);
    StatementResult failure(const std::string& sText, std::uint16_t uCode, std::string sMsg);
    // The refusal (3706) of a statement that defines a column, or CASTs, to a DECIMAL or NUMBER
    // of no valid precision and scale, alike where it runs and where it is described.
    std::optional<StatementResult> invalidNumberTypeOf(const std::string& sStmt);

    friend int holdCommit(void*);
    friend int commitVisible(void*, sqlite3*, const char*, int);
    friend void forgetWrites(void*);
    friend void noteUpdate(void*, int, const char*, const char*, sqlite3_int64);
    friend int holdStatement(void*);

    const Settings& m_settings;
    std::atomic<bool>& m_bStopping;
    std::atomic<bool> m_bAbort{false};
    Slowdown m_slow;
    bool m_bInStatement = false;            // a statement of a request is being stepped
    bool m_bStatementHeld = false;          // and it waited its m_uStatementMs
    std::uint32_t m_uStatementRunning = 0;  // its number in the request's text (1-based)
    sqlite3* m_pDb = nullptr;
    char m_cMode = 'T';
    bool m_bOpen = false;              // a transaction is open (SQLite outside autocommit)
    bool m_bExplicit = false;          // BT ... ET open (Quendral mode)
    std::uint32_t m_uNestedBT = 0;     // BTs inside the first one, each ended by its own ET
    bool m_bRequestTxn = false;        // implicit transaction of the running request
    bool m_bRequestSavepoint = false;  // the running request's savepoint (ANSI mode)
    bool m_bRowSavepoint = false;      // the running batch row's savepoint
    bool m_bCommittedInRequest = false;
    bool m_bLockLost = false;  // the running request met a lock it could not wait for
    std::chrono::steady_clock::time_point m_tLockWaitStart;  // of the busy handler's wait
    struct Undo {
        Level m_level;
        std::function<void()> m_fn;
    };
    std::vector<Undo> m_aUndo;  // in the order the work was done
    std::string m_sDatabase;
    std::map<std::string, Bytes> m_mapClientFiles;
    std::vector<BindField> m_aBoundFields;
    std::unordered_map<std::string, SqliteStatement> m_mapStatements;  // of the running request
    // The statements the batch rows of the running request run, prepared once, by SQLite text
    std::unordered_map<std::string, sqlite3_stmt*> m_mapKept;
    std::map<std::string, std::optional<ColumnType>, std::less<>> m_mapDeclaredTypes;
    bool m_bChecksOff = false;
    StatementHook m_statementHook;
    TableGuard m_tableGuard;
    std::string m_sGuardRefusal;               // why the guard refused the statement being prepared
    std::optional<ValueError> m_storeRefusal;  // a value the statement being run may not store
    std::map<int, std::string> m_mapHelpSession;
    // The commits of the database file, and what this session's transaction did among them:
    // the tables it read since its snapshot began (at least as new as commit
    // m_uSnapshotFrom), the tables it wrote, and its commit not yet known to be visible.
    std::shared_ptr<CommitLog> m_pCommits;
    std::uint64_t m_uSession = CommitLog::newSession();
    TableSet m_setRead;
    TableSet m_setWritten;
    std::string m_sLastWritten;  // the last table the update hook named
    std::uint64_t m_uSnapshotFrom = 0;
    std::uint64_t m_uCommitting = 0;
    bool m_bProbing = false;  // statements are prepared to be looked at, not run
    std::optional<LockRefusal> m_lockRefusal;
    friend int guardTables(void*, int, const char*, const char*, const char*, const char*);
};

}  // namespace testdb
