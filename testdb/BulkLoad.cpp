/*
 * Runs a bulk load from BEGIN LOADING to END LOADING. The control session reserves the table in a
 * shared registry, creates two error tables and declares the record layout; data sessions then
 * decode records into rows, which wait in memory under the load. Records that do not fit go to
 * error table 1 as they arrive, and END LOADING inserts the waiting rows, sending those that break
 * a constraint to error table 2. The registry's mutex guards the loads, which are keyed by
 * upper-case table name and owned by a logon sequence. A layout is accepted once the error tables
 * exist, and records once there is a layout.
 */
#include "testdb/BulkLoad.h"

#include <algorithm>
#include <cctype>

#include "testdb/Dialect.h"

namespace testdb {

namespace {

// Makes the registry keys and name comparisons independent of case. The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return u;
}

std::string shownName(const QualifiedName& q) {
    return q.m_sDatabase.empty() ? q.m_sTable : q.m_sDatabase + "." + q.m_sTable;
}

std::string heldText(const std::string& sShown) {
    return "Operation not allowed: " + sShown + " is being Loaded.";
}

StatementResult done(const std::string& sStmt, std::uint16_t uActivity, std::uint64_t uCount) {
    return statementDone(sStmt, uActivity, uCount);
}

StatementResult failed(const std::string& sStmt, const LoadError& e) {
    return statementFailed(sStmt, e.m_uCode, e.m_sMessage);
}

LoadError noLoad() {
    return {8018, "No load is in progress on this session; BEGIN LOADING comes first"};
}

// Runs one statement that takes no values; the SQLite error text when it fails.
std::optional<std::string> run(sqlite3* pDb, const std::string& sSql) {
    char* pErr = nullptr;
    const int rc = sqlite3_exec(pDb, sSql.c_str(), nullptr, nullptr, &pErr);
    std::optional<std::string> sError;
    if (rc != SQLITE_OK) {
        // The text is copied before pErr is freed below; the result code supplies one when SQLite
        // gave no message.
        sError = pErr ? pErr : sqlite3_errstr(rc);
    }
    sqlite3_free(pErr);
    return sError;
}

// A record error table 1 takes: the error, the field it is about, the record's bytes.
struct RejectedRecord {
    std::uint16_t m_uCode;
    std::optional<std::string> m_sField;
    ByteView m_record;
};

// Inserts the rejected records into error table 1, all or none of them (in a transaction of
// their own); the error when that failed.
std::optional<LoadError> writeRejected(sqlite3* pDb, const std::string& sErr1,
                                       const std::vector<RejectedRecord>& aRejected) {
    // Builds the error and undoes the transaction. The lock question is put before the ROLLBACK,
    // because a further call on the connection replaces its last error, and sError is a string of
    // its own for the same reason.
    const auto failure = [pDb](const std::string& sError) {
        // a write another session's transaction holds up past the lock wait is the
        // retryable deadlock
        const bool bLocked = isLockedOut(pDb);
        const std::uint16_t uCode = bLocked ? kErrDeadlock : 3807;
        const std::string sWhy = bLocked ? kLockWaitText : sError;
        // Autocommit is off while a transaction is open. A failed BEGIN leaves nothing to undo,
        // but a failed insert or COMMIT can leave the transaction open, and it would then hold on
        // to its rows and locks. run gives a value when the ROLLBACK itself failed.
        if (sqlite3_get_autocommit(pDb) == 0 && run(pDb, "ROLLBACK")) {
            return LoadError{uCode,
                             "Error table 1 cannot be written, nor its rows undone: " + sWhy};
        }
        return LoadError{uCode, "Error table 1 cannot be written: " + sWhy};
    };
    if (auto e = run(pDb, "BEGIN")) {
        return failure(*e);
    }
    sqlite3_stmt* pStmt = nullptr;
    const std::string sSql = "INSERT INTO " + quoteSqlName(sErr1) +
                             " (ErrorCode, ErrorFieldName, DataParcel) VALUES (?, ?, ?)";
    if (sqlite3_prepare_v2(pDb, sSql.c_str(), -1, &pStmt, nullptr) != SQLITE_OK) {
        return failure(sqlite3_errmsg(pDb));
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizer(pStmt, sqlite3_finalize);
    for (const auto& r : aRejected) {
        sqlite3_reset(pStmt);
        sqlite3_bind_int(pStmt, 1, r.m_uCode);
        if (r.m_sField) {
            sqlite3_bind_text64(pStmt, 2, r.m_sField->data(), r.m_sField->size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
        } else {
            sqlite3_bind_null(pStmt, 2);
        }
        bindBlob(pStmt, 3, r.m_record);
        if (sqlite3_step(pStmt) != SQLITE_DONE) {
            return failure(sqlite3_errmsg(pDb));
        }
    }
    if (auto e = run(pDb, "COMMIT")) {
        return failure(*e);
    }
    return std::nullopt;
}

// An INSERT of every column of the table, prepared once for many rows.
class RowInserter {
public:
    // Three columns give VALUES (?, ?, ?). No column names are listed, so a row must hold its
    // values in the table's own column order. A failed prepare leaves its text in error(), which
    // has to be checked before the first insert.
    RowInserter(sqlite3* pDb, const std::string& sTable, std::size_t uColumns) {
        std::string sSql = "INSERT INTO " + quoteSqlName(sTable) + " VALUES (";
        for (std::size_t i = 0; i < uColumns; ++i) {
            sSql += i == 0 ? "?" : ", ?";
        }
        sSql += ")";
        if (sqlite3_prepare_v2(pDb, sSql.c_str(), -1, &m_pStmt, nullptr) != SQLITE_OK) {
            m_sError = sqlite3_errmsg(pDb);
        }
    }
    ~RowInserter() { sqlite3_finalize(m_pStmt); }
    RowInserter(const RowInserter&) = delete;
    RowInserter& operator=(const RowInserter&) = delete;
    const std::string& error() const { return m_sError; }
    // SQLITE_DONE, or the step's error code (after the wait for the write lock)
    int insert(const std::vector<SqlValue>& row, Engine& engine) {
        // A statement that was stepped must be reset before new values can be bound. Its return
        // value repeats the previous step's error, which the caller has already had.
        sqlite3_reset(m_pStmt);
        sqlite3_clear_bindings(m_pStmt);
        for (std::size_t i = 0; i < row.size(); ++i) {
            bindSqlValue(m_pStmt, static_cast<int>(i + 1), row[i]);
        }
        return engine.stepWaitingForLock(m_pStmt);
    }

private:
    sqlite3_stmt* m_pStmt = nullptr;
    std::string m_sError;
};

}  // namespace

// NULL is tested against the column first; what passes is turned into the form the column stores,
// or into the error that the stored-value rules give.
std::expected<SqlValue, LoadError> convertForColumn(const CatalogColumn& c, const SqlValue& v,
                                                    LongStrings longStrings) {
    if (std::holds_alternative<SqlNull>(v) && c.m_bNotNull) {
        return std::unexpected(
            LoadError{kErrNullNotAllowed, "Cannot place a null value in a NOT NULL field."});
    }
    auto stored = storedValue(c.m_type, v, longStrings);
    if (!stored) {
        return std::unexpected(LoadError{stored.error().uCode, stored.error().sMessage});
    }
    return std::move(*stored);
}

// ---- the registry ---------------------------------------------------------------------

std::string LoadRegistry::holdRefusal(const std::string& sTable) const {
    // The counter is read without the mutex, so statements pay next to nothing while no load
    // exists. It has to change together with m_mapLoads wherever an entry is added or erased, or
    // held tables would go unnoticed. An empty answer means the table is not held.
    if (m_uLoads.load() == 0) {
        return {};
    }
    const std::lock_guard lock(m_mutex);
    auto it = m_mapLoads.find(upper(sTable));
    return it == m_mapLoads.end() ? std::string() : heldText(it->second.m_sShown);
}

// The caller must hold m_mutex for as long as it uses the pointer, which leads into the map.
// reserve keeps a sequence to one load, so the first match is the one.
LoadRegistry::Load* LoadRegistry::findOwned(std::uint32_t uOwner) {
    for (auto& [sKey, load] : m_mapLoads) {
        if (load.m_uOwner == uOwner) {
            return &load;
        }
    }
    return nullptr;
}

const LoadRegistry::Load* LoadRegistry::findOwned(std::uint32_t uOwner) const {
    for (const auto& [sKey, load] : m_mapLoads) {
        if (load.m_uOwner == uOwner) {
            return &load;
        }
    }
    return nullptr;
}

// Returns false for a new load, whose error tables the caller must still create before calling
// ready, and true for an orphaned one taken over with its rows, layout and error tables. The tests
// run in order: the table is loaded by this owner already, it is held by someone else, this owner
// is loading another table.
std::expected<bool, LoadError> LoadRegistry::reserve(const std::string& sTable,
                                                     const std::string& sShown,
                                                     std::uint32_t uOwner) {
    const std::lock_guard lock(m_mutex);
    const std::string sKey = upper(sTable);
    const Load* pMine = findOwned(uOwner);
    auto it = m_mapLoads.find(sKey);
    if (it != m_mapLoads.end()) {
        Load& load = it->second;
        if (load.m_uOwner == uOwner) {
            return std::unexpected(
                LoadError{8018, "This session is loading " + load.m_sShown + " already"});
        }
        // A load that is not ready still has its error tables being made, so it cannot be taken
        // over even when its owner is gone. A ready one can, once the owner's sequence has ended.
        if (!load.m_bReady || m_sequences.isLive(load.m_uOwner)) {
            return std::unexpected(LoadError{kErrTableLoading, heldText(load.m_sShown)});
        }
        if (pMine != nullptr) {
            return std::unexpected(
                LoadError{8018, "This session is loading " + pMine->m_sShown + " already"});
        }
        load.m_uOwner = uOwner;  // the orphaned load is this session's now
        return true;
    }
    if (pMine != nullptr) {
        return std::unexpected(
            LoadError{8018, "This session is loading " + pMine->m_sShown + " already"});
    }
    Load load;
    load.m_sTable = sTable;
    load.m_sShown = sShown;
    load.m_uOwner = uOwner;
    m_mapLoads.emplace(sKey, std::move(load));
    ++m_uLoads;
    return false;
}

// The counter drops just when an entry was erased. That matters because a failed BEGIN LOADING
// calls this directly and the undo of its transaction calls it again.
void LoadRegistry::forget(const std::string& sTable) {
    const std::lock_guard lock(m_mutex);
    if (m_mapLoads.erase(upper(sTable)) != 0) {
        --m_uLoads;
    }
}

// Opens the load for setShape and for a takeover. Nothing happens when the entry is gone, as after
// an undo.
void LoadRegistry::ready(const std::string& sTable, std::string sErr1, std::string sErr2,
                         std::vector<CatalogColumn> aTarget) {
    const std::lock_guard lock(m_mutex);
    auto it = m_mapLoads.find(upper(sTable));
    if (it == m_mapLoads.end()) {
        return;
    }
    it->second.m_sErr1 = std::move(sErr1);
    it->second.m_sErr2 = std::move(sErr2);
    it->second.m_aTarget = std::move(aTarget);
    it->second.m_bReady = true;
}

std::optional<std::string> LoadRegistry::ownedTable(std::uint32_t uOwner) const {
    const std::lock_guard lock(m_mutex);
    const Load* p = findOwned(uOwner);
    return p ? std::optional<std::string>(p->m_sTable) : std::nullopt;
}

// Checks the declared layout against the load and stores it with a copy of what the data sessions
// need. For a table with columns A, B, C and an insert into C, A, m_aTargetOfColumn becomes {2,
// 0}. An unknown column is an error that leaves an earlier shape in place.
std::expected<void, LoadError> LoadRegistry::setShape(std::uint32_t uOwner,
                                                      const UsingLayout& layout) {
    const std::lock_guard lock(m_mutex);
    Load* p = findOwned(uOwner);
    if (p == nullptr || !p->m_bReady) {
        return std::unexpected(noLoad());
    }
    if (upper(layout.m_table.m_sTable) != upper(p->m_sTable)) {
        return std::unexpected(LoadError{8018, "The USING request inserts into " +
                                                   shownName(layout.m_table) +
                                                   ", but this session is loading " + p->m_sShown});
    }
    auto shape = std::make_shared<Shape>();
    shape->m_sTable = p->m_sTable;
    shape->m_sErr1 = p->m_sErr1;
    shape->m_layout = layout;
    shape->m_aTarget = p->m_aTarget;
    for (const auto& sColumn : layout.m_aColumns) {
        std::size_t k = 0;
        while (k < p->m_aTarget.size() && upper(p->m_aTarget[k].m_sName) != upper(sColumn)) {
            ++k;
        }
        if (k == p->m_aTarget.size()) {
            return std::unexpected(
                LoadError{5628, "Column " + sColumn + " not found in " + p->m_sShown + "."});
        }
        shape->m_aTargetOfColumn.push_back(k);
    }
    // The finished shape replaces the pointer in one step. A data session still working with the
    // earlier shape keeps that one alive through its own shared_ptr.
    p->m_pShape = std::move(shape);
    return {};
}

std::shared_ptr<const LoadRegistry::Shape> LoadRegistry::shapeOf(std::uint32_t uOwner) const {
    const std::lock_guard lock(m_mutex);
    const Load* p = findOwned(uOwner);
    return p ? p->m_pShape : nullptr;
}

// Records are converted without the lock, so the load may have ended since shapeOf was called, or
// the owner may have begun another one. Owner and table are therefore both checked again before
// the rows are added.
std::expected<void, LoadError> LoadRegistry::addRows(std::uint32_t uOwner,
                                                     const std::string& sTable,
                                                     std::vector<std::vector<SqlValue>> aRows) {
    const std::lock_guard lock(m_mutex);
    Load* p = findOwned(uOwner);
    if (p == nullptr || upper(p->m_sTable) != upper(sTable)) {
        return std::unexpected(LoadError{8018, "The load ended while the records arrived"});
    }
    for (auto& row : aRows) {
        p->m_aRows.push_back(std::move(row));
    }
    return {};
}

std::expected<std::uint64_t, LoadError> LoadRegistry::checkpoint(std::uint32_t uOwner, bool bEnd) {
    const std::lock_guard lock(m_mutex);
    Load* p = findOwned(uOwner);
    if (p == nullptr) {
        return std::unexpected(noLoad());
    }
    // Once END was given the mark stays, even if a plain CHECKPOINT LOADING follows.
    p->m_bCheckpointEnd = p->m_bCheckpointEnd || bEnd;
    return p->m_aRows.size();
}

std::expected<LoadRegistry::Load, LoadError> LoadRegistry::finish(std::uint32_t uOwner) {
    const std::lock_guard lock(m_mutex);
    Load* p = findOwned(uOwner);
    if (p == nullptr) {
        return std::unexpected(noLoad());
    }
    // *p is emptied by the move, so the key for the erase has to come from the moved-to load. From
    // here on the table is no longer held and late addRows calls are refused.
    Load load = std::move(*p);
    m_mapLoads.erase(upper(load.m_sTable));
    --m_uLoads;
    return load;
}

void LoadRegistry::restore(Load load) {
    const std::lock_guard lock(m_mutex);
    const std::string sKey = upper(load.m_sTable);
    // The counter rises just when the entry went in; emplace leaves an existing entry of that
    // table as it is.
    if (m_mapLoads.emplace(sKey, std::move(load)).second) {
        ++m_uLoads;
    }
}

// ---- the session side -------------------------------------------------------------------

std::string BulkLoadSession::tableGuard(const std::string& sTable) const {
    // Set while this session runs statements of its own on the table it has reserved, which the
    // registry would otherwise report as held.
    if (m_bInternal) {
        return {};
    }
    return m_loads.holdRefusal(sTable);
}

// Returns nothing for a statement that is not part of a load, which leaves it to the caller. Each
// form is tried with a fresh scanner, because one that matched BEGIN but not LOADING has already
// moved past the first word.
std::optional<StatementResult> BulkLoadSession::statement(const std::string& sStmt) {
    StatementScanner sc(sStmt);
    if (sc.keyword("BEGIN") && sc.keyword("LOADING")) {
        return beginLoading(sStmt);
    }
    StatementScanner cp(sStmt);
    if (cp.keyword("CHECKPOINT") && cp.keyword("LOADING")) {
        const bool bEnd = cp.keyword("END");
        if (!cp.atEnd()) {
            return failed(sStmt, {kErrSyntax, "Syntax error: CHECKPOINT LOADING [END]"});
        }
        return checkpointLoading(sStmt, bEnd);
    }
    StatementScanner el(sStmt);
    if (el.keyword("END") && el.keyword("LOADING")) {
        if (!el.atEnd()) {
            return failed(sStmt, {kErrSyntax, "Syntax error: END LOADING takes nothing more"});
        }
        return endLoading(sStmt);
    }
    // USING belongs to the load just when this session started a logon sequence that owns one;
    // otherwise the statement is passed on like any other.
    if (isUsingStatement(sStmt) && m_uSequence != 0 && m_bStarted &&
        m_loads.ownedTable(m_uSequence)) {
        return usingInsert(sStmt);
    }
    return std::nullopt;
}

std::optional<LoadError> BulkLoadSession::checkDatabase(const QualifiedName& name) const {
    if (name.m_sDatabase.empty()) {
        return std::nullopt;
    }
    rememberDatabaseName(name.m_sDatabase);
    // An empty set of configured databases accepts any name, and DBC is accepted whatever the set
    // holds.
    if (!m_settings.m_setDatabases.empty() &&
        !m_settings.m_setDatabases.contains(name.m_sDatabase) && upper(name.m_sDatabase) != "DBC") {
        return LoadError{3802, "Database '" + name.m_sDatabase + "' does not exist."};
    }
    return std::nullopt;
}

StatementResult BulkLoadSession::beginLoading(const std::string& sStmt) {
    StatementScanner sc(sStmt);
    (void)sc.keyword("BEGIN");
    (void)sc.keyword("LOADING");
    auto table = sc.name();
    std::optional<QualifiedName> err1;
    std::optional<QualifiedName> err2;
    // A part that does not parse leaves its optional empty and skips what depends on it, so the
    // single test further down covers them all.
    if (table && sc.keyword("ERRORFILES")) {
        err1 = sc.name();
        if (err1 && sc.punct(',')) {
            err2 = sc.name();
        }
    }
    if (sc.keyword("WITH")) {
        (void)sc.keyword("INTERVAL");
    }
    if (!table || !err1 || !err2 || !sc.atEnd()) {
        return failed(sStmt, {kErrSyntax,
                              "Syntax error: BEGIN LOADING table ERRORFILES error_table_1, "
                              "error_table_2 [WITH INTERVAL]"});
    }
    for (const auto* q : {&*table, &*err1, &*err2}) {
        if (auto e = checkDatabase(*q)) {
            return failed(sStmt, *e);
        }
    }
    if (m_uSequence == 0 || !m_bStarted) {
        return failed(sStmt, {8018,
                              "BEGIN LOADING needs a session that started a logon sequence "
                              "(connect function 1)"});
    }
    const std::string sShown = shownName(*table);
    // Reserving comes before the error tables are made, so two sessions cannot both set up a load
    // of the same table.
    auto reserved = m_loads.reserve(table->m_sTable, sShown, m_uSequence);
    if (!reserved) {
        return failed(sStmt, reserved.error());
    }
    if (*reserved) {
        return done(sStmt, 51, 0);  // an orphaned load taken over
    }
    // the error tables go when the transaction that made them is undone, and the load too
    m_engine.whenUndone([&loads = m_loads, sTable = table->m_sTable] { loads.forget(sTable); });
    std::vector<CatalogColumn> aTarget;
    if (auto e = createErrorTables(table->m_sTable, err1->m_sTable, err2->m_sTable, aTarget)) {
        m_loads.forget(table->m_sTable);
        return failed(sStmt, *e);
    }
    m_loads.ready(table->m_sTable, err1->m_sTable, err2->m_sTable, std::move(aTarget));
    return done(sStmt, 51, 0);
}

// Fills aTarget with the table's columns, then requires the table to be empty and both error table
// names to be unused before it creates anything. The caller has reserved the table and must give
// it up when an error comes back.
std::optional<LoadError> BulkLoadSession::createErrorTables(const std::string& sTable,
                                                            const std::string& sErr1,
                                                            const std::string& sErr2,
                                                            std::vector<CatalogColumn>& aTarget) {
    sqlite3* pDb = m_engine.database();
    auto columns = tableColumns(pDb, sTable);
    if (!columns) {
        return LoadError{3807, "Object '" + sTable + "' does not exist."};
    }
    aTarget = std::move(*columns);
    // The table is already reserved at this point, so without the flag tableGuard would refuse
    // this session's own probe.
    m_bInternal = true;
    bool bRows = false;
    sqlite3_stmt* pStmt = nullptr;
    const std::string sProbe = "SELECT 1 FROM " + quoteSqlName(sTable) + " LIMIT 1";
    if (sqlite3_prepare_v2(pDb, sProbe.c_str(), -1, &pStmt, nullptr) == SQLITE_OK) {
        bRows = sqlite3_step(pStmt) == SQLITE_ROW;
    }
    sqlite3_finalize(pStmt);
    m_bInternal = false;
    if (bRows) {
        return LoadError{kErrTableNotEmpty, sTable + " must be empty for a load."};
    }
    for (const auto* p : {&sErr1, &sErr2}) {
        if (tableColumns(pDb, *p)) {
            return LoadError{3803, "Table '" + *p + "' already exists."};
        }
    }
    // An Abort that stops the statement (SQLite interrupted) leaves nothing of it behind; a
    // lock it could not wait for ends the transaction.
    const auto failedAs = [&](const std::string& sErr, const std::string& sWhy) {
        // Reads the connection's last error, so it must be called right after the statement that
        // failed. An interrupt and a lost lock have codes of their own; what remains is reported
        // as a table that cannot be created.
        if (sqlite3_errcode(pDb) == SQLITE_INTERRUPT) {
            return LoadError{kErrAborted, kAbortedText};
        }
        if (isLockedOut(pDb)) {
            m_engine.lockLost();
            return LoadError{kErrDeadlock, kLockWaitText};
        }
        return LoadError{3706, "Cannot create error table " + sErr + ": " + sWhy};
    };
    if (auto e = run(pDb, "CREATE TABLE " + quoteSqlName(sErr1) +
                              " (ErrorCode INTEGER, ErrorFieldName VARCHAR(128), "
                              "DataParcel VARBYTE(64000))")) {
        return failedAs(sErr1, *e);
    }
    // Error table 2 gets the target's columns in the same order, so one row can be bound to either
    // insert. NOT NULL and unique rules are not carried over, which lets it take rows the target
    // refused. A column without a declared type gets none here either.
    std::string sCreate2 = "CREATE TABLE " + quoteSqlName(sErr2) + " (";
    for (std::size_t i = 0; i < aTarget.size(); ++i) {
        // the declared type in quotes stays one type, whatever it holds (PERIOD(DATE),
        // TIMESTAMP(3) WITH TIME ZONE)
        const std::string& sDecl = aTarget[i].m_sDeclared;
        sCreate2 += (i == 0 ? "" : ", ") + quoteSqlName(aTarget[i].m_sName) + " " +
                    (sDecl.empty() ? std::string() : quoteSqlName(sDecl));
    }
    sCreate2 += ")";
    if (auto e = run(pDb, sCreate2)) {
        // Worked out before the DROP, which would replace the connection error that failedAs looks
        // at.
        const LoadError err = failedAs(sErr2, *e);
        (void)run(pDb, "DROP TABLE " + quoteSqlName(sErr1));
        return err;
    }
    return std::nullopt;
}

// Inserts nothing: it declares the layout by which acceptRecords reads the records that follow, so
// the activity count is 0.
StatementResult BulkLoadSession::usingInsert(const std::string& sStmt) {
    auto layout = parseUsingInsert(sStmt);
    if (!layout) {
        return failed(sStmt, {kErrSyntax, "Syntax error: " + layout.error()});
    }
    if (auto e = checkDatabase(layout->m_table)) {
        return failed(sStmt, *e);
    }
    if (auto r = m_loads.setShape(m_uSequence, *layout); !r) {
        return failed(sStmt, r.error());
    }
    return done(sStmt, 2, 0);
}

StatementResult BulkLoadSession::checkpointLoading(const std::string& sStmt, bool bEnd) {
    auto r = m_loads.checkpoint(m_uSequence, bEnd);
    if (!r) {
        return failed(sStmt, r.error());
    }
    return done(sStmt, 52, *r);
}

StatementResult BulkLoadSession::endLoading(const std::string& sStmt) {
    // The load ends here when its rows are inserted: the table is free from then on. A
    // failing END LOADING leaves the load as it stood (the table held, its rows pending), so
    // that END LOADING can be sent again; its transaction undoes what it inserted.
    auto finished = m_loads.finish(m_uSequence);
    if (!finished) {
        return failed(sStmt, finished.error());
    }
    const LoadRegistry::Load& load = *finished;
    // load refers into *finished, which is moved away here, so the function has to return straight
    // after calling this.
    const auto failedKeepingLoad = [&](LoadError e) {
        m_loads.restore(std::move(*finished));
        return failed(sStmt, e);
    };
    sqlite3* pDb = m_engine.database();
    RowInserter target(pDb, load.m_sTable, load.m_aTarget.size());
    RowInserter duplicates(pDb, load.m_sErr2, load.m_aTarget.size());
    // The connection's error code tells about the last prepare. If the first one was interrupted
    // and the second succeeded, just the saved text still shows it, so the texts are searched as
    // well.
    if (!target.error().empty() || !duplicates.error().empty()) {
        if (sqlite3_errcode(pDb) == SQLITE_INTERRUPT ||
            (target.error() + duplicates.error()).find("interrupted") != std::string::npos) {
            return failedKeepingLoad({kErrAborted, kAbortedText});
        }
        return failedKeepingLoad(
            {3807, "Cannot insert the loaded rows: " + target.error() + duplicates.error()});
    }
    // the rows hold what the stored-value rules decided when their records came
    const Engine::DecidedValues decided(m_engine);
    std::uint64_t uInserted = 0;
    for (const auto& row : load.m_aRows) {
        // The result may be an extended code, whose low byte is the primary one:
        // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT. A constraint
        // error sends the row to error table 2 and the loop goes on; the other errors end the
        // request and put the load back.
        const int rc = target.insert(row, m_engine);
        if (rc == SQLITE_DONE) {
            ++uInserted;
        } else if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
            (void)duplicates.insert(row, m_engine);  // a unique index violation: error table 2
        } else if ((rc & 0xFF) == SQLITE_INTERRUPT) {
            // an Abort stopped it: the request fails, and its transaction rolls back
            return failedKeepingLoad({kErrAborted, kAbortedText});
        } else if (const auto& refusal = m_engine.lockRefusal()) {
            return failedKeepingLoad({refusal->m_uCode, refusal->m_sMessage});
        } else if (isLockedOut(pDb)) {
            m_engine.lockLost();
            return failedKeepingLoad({kErrDeadlock, kLockWaitText});
        } else {
            return failedKeepingLoad({2631, "The loaded rows could not be inserted: " +
                                                std::string(sqlite3_errmsg(pDb))});
        }
    }
    // Rows sent to error table 2 are not counted: five rows of which two break a unique index give
    // 3.
    return done(sStmt, 53, uInserted);
}

// Turns the records of one request into rows of the load and returns how many were accepted. A bad
// record does not fail the request; it goes to error table 1 with its first error, and the others
// carry on. The views in aRecords must stay valid until the function returns, because rejected
// records are written from them at the end.
std::expected<std::uint64_t, LoadError> BulkLoadSession::acceptRecords(
    const std::vector<ByteView>& aRecords) {
    if (m_uSequence == 0 || !m_sequences.isLive(m_uSequence)) {
        return std::unexpected(
            LoadError{8018, "The logon sequence " + std::to_string(m_uSequence) + " has ended"});
    }
    // The shape is a snapshot held by this call, so the records can be decoded without keeping the
    // registry locked.
    auto shape = m_loads.shapeOf(m_uSequence);
    if (!shape) {
        return std::unexpected(
            LoadError{8018, "No load of logon sequence " + std::to_string(m_uSequence) +
                                " has declared its record layout (USING ... INSERT)"});
    }
    sqlite3* pDb = m_engine.database();
    std::vector<std::vector<SqlValue>> aAccepted;
    aAccepted.reserve(aRecords.size());
    std::vector<RejectedRecord> aRejected;
    for (ByteView record : aRecords) {
        auto fields = decodeRecord(shape->m_layout, record);
        if (!fields) {
            std::optional<std::string> sField;
            if (fields.error().m_uField) {
                sField = shape->m_layout.m_aFields[*fields.error().m_uField].m_sName;
            }
            aRejected.push_back({kErrRecordLayout, sField, record});
            continue;
        }
        // Starts as wide as the table and all NULL, so columns the layout leaves out stay NULL.
        std::vector<SqlValue> row(shape->m_aTarget.size(), SqlValue(SqlNull{}));
        std::optional<RejectedRecord> rejected;
        for (std::size_t c = 0; c < shape->m_aTargetOfColumn.size() && !rejected; ++c) {
            // c counts the columns of the INSERT. With table columns A, B, C and an insert into C,
            // A fed by fields 0 and 1, c = 0 takes field 0 to row[2] and c = 1 takes field 1 to
            // row[0]. The loop stops at the first value that does not fit.
            const std::size_t uTarget = shape->m_aTargetOfColumn[c];
            const std::size_t uField = shape->m_layout.m_aColumnField[c];
            auto v = m_settings.m_bValueChecks
                         ? convertForColumn(shape->m_aTarget[uTarget], (*fields)[uField],
                                            longStringsIn(m_engine.transactionMode()))
                         : std::expected<SqlValue, LoadError>((*fields)[uField]);
            if (!v) {
                rejected = RejectedRecord{v.error().m_uCode,
                                          shape->m_layout.m_aFields[uField].m_sName, record};
            } else {
                row[uTarget] = std::move(*v);
            }
        }
        // a NOT NULL column the layout does not fill
        for (std::size_t t = 0; t < row.size() && !rejected; ++t) {
            // Runs even when value checks are off. No field of the record is to blame, so the
            // error row is written with a NULL field name.
            const bool bFilled =
                std::find(shape->m_aTargetOfColumn.begin(), shape->m_aTargetOfColumn.end(), t) !=
                shape->m_aTargetOfColumn.end();
            if (!bFilled && shape->m_aTarget[t].m_bNotNull) {
                rejected = RejectedRecord{kErrNullNotAllowed, std::nullopt, record};
            }
        }
        if (rejected) {
            aRejected.push_back(*rejected);
        } else {
            aAccepted.push_back(std::move(row));
        }
    }
    if (!aRejected.empty()) {
        // the request fails when they cannot be kept: none of its records is taken then
        if (auto e = writeRejected(pDb, shape->m_sErr1, aRejected)) {
            return std::unexpected(*e);
        }
    }
    // Taken before the move below, which gives the rows away.
    const std::uint64_t uAccepted = aAccepted.size();
    if (auto r = m_loads.addRows(m_uSequence, shape->m_sTable, std::move(aAccepted)); !r) {
        return std::unexpected(r.error());
    }
    return uAccepted;
}

}  // namespace testdb
