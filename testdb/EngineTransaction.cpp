// The transactions of an engine's session: the request's own transaction (Quendral mode) or
// savepoint (ANSI mode), the savepoints of independent batch rows, commits that may fail and
// the rollbacks SQLite does on its own, all followed so that a request is answered with what
// stays of it; the Abort of a running request, which ends the transaction, and the slowdowns
// that let a test place one at a commit or among a batch's rows.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "testdb/Engine.h"

namespace testdb {

namespace {

// SAVEPOINT, ROLLBACK TO or RELEASE of the request's or the row's savepoint.
std::string savepointStatement(const char* pszVerb, bool bRow) {
    return std::string(pszVerb) + (bRow ? " quendral_row" : " quendral_request");
}

}  // namespace

// SQLite's commit hook: the commit waits its slowdown first; an Abort that came before the
// commit's point of no return turns it into a rollback (non-zero). A commit that goes on is
// logged with the tables it wrote.
int holdCommit(void* pArg) {
    auto* pEngine = static_cast<Engine*>(pArg);
    if (pEngine->m_slow.m_uCommitMs != 0) {
        (void)pEngine->pauseUnlessAborted(pEngine->m_slow.m_uCommitMs);
    }
    if (pEngine->abortRequested()) {
        return 1;
    }
    pEngine->m_uCommitting = pEngine->m_pCommits->committing(
        pEngine->m_uSession, std::exchange(pEngine->m_setWritten, {}));
    pEngine->m_sLastWritten.clear();
    return 0;
}

// SQLite's rollback hook: what the transaction wrote is gone.
void forgetWrites(void* pArg) {
    auto* pEngine = static_cast<Engine*>(pArg);
    pEngine->m_setWritten.clear();
    pEngine->m_sLastWritten.clear();
}

// SQLite's update hook: a row of a table changes (a statement prepared before the transaction
// began writes in it too).
void noteUpdate(void* pArg, int, const char* pszDb, const char* pszTable, sqlite3_int64) {
    if (pszDb != nullptr && std::strcmp(pszDb, "main") == 0) {
        static_cast<Engine*>(pArg)->noteWrite(pszTable);
    }
}

// SQLite's WAL hook, once a commit is in the database's log and the write lock is free: the
// commit is visible to every transaction that begins to read from now on. The hook takes the
// place of SQLite's own checkpoint after a commit, so it checkpoints as that one would.
int commitVisible(void* pArg, sqlite3* pDb, const char* pszDb, int nPages) {
    constexpr int kCheckpointPages = 1000;
    auto* pEngine = static_cast<Engine*>(pArg);
    if (pEngine->m_uCommitting != 0) {
        pEngine->m_pCommits->visible(std::exchange(pEngine->m_uCommitting, 0));
    }
    if (nPages >= kCheckpointPages) {
        (void)sqlite3_wal_checkpoint_v2(pDb, pszDb, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
}

// SQLite's progress handler while statements are slowed: a statement of a request waits its
// slowdown once it runs; an Abort interrupts it (non-zero).
int holdStatement(void* pArg) {
    auto* pEngine = static_cast<Engine*>(pArg);
    if (!pEngine->m_bInStatement) {
        return 0;
    }
    const std::uint32_t uOnly = pEngine->m_slow.m_uStatementOnly;
    if (!pEngine->m_bStatementHeld && (uOnly == 0 || uOnly == pEngine->m_uStatementRunning)) {
        pEngine->m_bStatementHeld = true;
        (void)pEngine->pauseUnlessAborted(pEngine->m_slow.m_uStatementMs);
    }
    return pEngine->abortRequested() ? 1 : 0;
}

void Engine::installTransactionHooks() {
    const char* pszFile = sqlite3_db_filename(m_pDb, "main");
    m_pCommits = CommitLog::forDatabase(pszFile == nullptr ? std::string() : std::string(pszFile));
    sqlite3_commit_hook(m_pDb, holdCommit, this);
    sqlite3_rollback_hook(m_pDb, forgetWrites, this);
    sqlite3_update_hook(m_pDb, noteUpdate, this);
    sqlite3_wal_hook(m_pDb, commitVisible, this);
    setSlowdown(m_slow);
}

bool Engine::waitForLock(int nCount) {
    const auto tNow = std::chrono::steady_clock::now();
    if (nCount == 0) {
        m_tLockWaitStart = tNow;
    }
    if (m_bAbort || m_bStopping ||
        tNow - m_tLockWaitStart >= std::chrono::milliseconds(m_settings.m_uLockWaitMs)) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

int Engine::stepWaitingForLock(sqlite3_stmt* pStmt) {
    m_lockRefusal.reset();
    int rc = sqlite3_step(pStmt);
    for (int nCount = 0; rc == SQLITE_BUSY && mayWaitAgain(nCount); ++nCount) {
        sqlite3_reset(pStmt);
        rc = sqlite3_step(pStmt);
    }
    if (rc != SQLITE_BUSY || sqlite3_extended_errcode(m_pDb) != SQLITE_BUSY_SNAPSHOT ||
        sqlite3_txn_state(m_pDb, "main") != SQLITE_TXN_READ) {
        return rc;
    }
    sqlite3_reset(pStmt);
    if (const Outcome o = renewSnapshot(); o.m_bFailed) {
        m_lockRefusal = LockRefusal{o.m_uCode, o.m_sMessage};
        lockLost();
        return SQLITE_BUSY;
    }
    return sqlite3_step(pStmt);
}

bool Engine::pauseUnlessAborted(std::uint32_t uMs) const {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(uMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        if (m_bAbort || m_bStopping) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !m_bAbort && !m_bStopping;
}

void Engine::setSlowdown(const Slowdown& slow) {
    m_slow = slow;
    if (m_pDb != nullptr) {
        // every virtual machine step while statements are slowed, none otherwise
        sqlite3_progress_handler(m_pDb, m_slow.m_uStatementMs != 0 ? 1 : 0,
                                 m_slow.m_uStatementMs != 0 ? holdStatement : nullptr, this);
    }
}

void Engine::abort() {
    m_bAbort = true;
    if (m_pDb != nullptr) {
        sqlite3_interrupt(m_pDb);
    }
}

bool Engine::inTransaction() const {
    return m_cMode == 'A' ? m_bOpen : m_bExplicit;
}

Engine::Outcome Engine::aborted() const {
    return {true, kErrAborted, kAbortedText};
}

// ---- the transaction and its savepoints ------------------------------------------------

Engine::Outcome Engine::begin() {
    const Outcome o = exec("BEGIN");
    m_bOpen = m_bOpen || !o.m_bFailed;
    return o;
}

Engine::Outcome Engine::commit() {
    const Outcome o = exec("COMMIT");
    if (!o.m_bFailed) {
        closed();
        m_aUndo.clear();
        m_bCommittedInRequest = true;
        return o;
    }
    // a COMMIT that failed (interrupted, busy, an I/O error) keeps nothing
    (void)rollbackAll();
    return o;
}

Engine::Outcome Engine::rollbackAll() {
    Outcome o;
    // an interruption meant for a statement may stop the ROLLBACK: it is tried again
    for (int nTry = 0; nTry < 3 && sqlite3_get_autocommit(m_pDb) == 0; ++nTry) {
        o = exec("ROLLBACK");
    }
    if (sqlite3_get_autocommit(m_pDb) == 0) {
        return o;
    }
    closed();
    undoFrom(Level::Transaction);
    return {};
}

Engine::Outcome Engine::savepoint(Level level) {
    const Outcome o = exec(savepointStatement("SAVEPOINT", level == Level::Row).c_str());
    if (!o.m_bFailed) {
        (level == Level::Row ? m_bRowSavepoint : m_bRequestSavepoint) = true;
    }
    return o;
}

Engine::Outcome Engine::rollbackTo(Level level) {
    const Outcome o = exec(savepointStatement("ROLLBACK TO", level == Level::Row).c_str());
    if (!o.m_bFailed) {
        // the savepoint stays; those inside it are gone
        m_bRowSavepoint = m_bRowSavepoint && level == Level::Row;
        undoFrom(level);
    }
    return o;
}

Engine::Outcome Engine::release(Level level) {
    const Outcome o = exec(savepointStatement("RELEASE", level == Level::Row).c_str());
    if (!o.m_bFailed) {
        m_bRowSavepoint = false;
        if (level == Level::Request) {
            m_bRequestSavepoint = false;
        }
        // the work done inside it now belongs to the level around it
        const Level outer = currentLevel();
        for (Undo& u : m_aUndo) {
            u.m_level = std::min(u.m_level, outer);
        }
    }
    return o;
}

bool Engine::lostTransaction() {
    if (!m_bOpen || sqlite3_get_autocommit(m_pDb) == 0) {
        return false;
    }
    closed();
    undoFrom(Level::Transaction);
    return true;
}

void Engine::followSqlite() {
    const bool bOpen = sqlite3_get_autocommit(m_pDb) == 0;
    if (m_bOpen && !bOpen) {
        // the statement committed (END): what the transaction did stays
        closed();
        m_aUndo.clear();
        m_bCommittedInRequest = true;
    } else if (!m_bOpen && bOpen) {
        m_bOpen = true;  // the statement began one (BEGIN)
    }
}

void Engine::closed() {
    if (m_bOpen) {
        ++m_uTransactionsEnded;
    }
    m_bOpen = false;
    m_bExplicit = false;
    m_uNestedBT = 0;
    m_bRequestTxn = false;
    m_bRequestSavepoint = false;
    m_bRowSavepoint = false;
}

Engine::Level Engine::currentLevel() const {
    return m_bRowSavepoint ? Level::Row : m_bRequestSavepoint ? Level::Request : Level::Transaction;
}

void Engine::undoFrom(Level level) {
    // the latest work first
    for (auto it = m_aUndo.rbegin(); it != m_aUndo.rend(); ++it) {
        if (it->m_level >= level && it->m_fn) {
            std::exchange(it->m_fn, nullptr)();
        }
    }
    std::erase_if(m_aUndo, [level](const Undo& u) { return u.m_level >= level; });
}

void Engine::whenUndone(std::function<void()> fnUndo) {
    if (m_bOpen) {
        m_aUndo.push_back({currentLevel(), std::move(fnUndo)});
    }
}

bool Engine::abortTransaction() {
    return !rollbackAll().m_bFailed;
}

// ---- a request -------------------------------------------------------------------------

Engine::Outcome Engine::takeWriteLock() {
    if (!m_bOpen) {
        const Outcome o = beginImmediate();
        m_bOpen = !o.m_bFailed;
        return o;
    }
    // A transaction that holds the lock goes on. One that has read nothing has no snapshot to
    // keep: it asks for the lock as a new one does, waiting through the busy handler, before
    // the request reads anything. One that has read keeps what it read: it takes the lock in
    // its own snapshot, which it may only while nobody committed since it began to read.
    const int nState = sqlite3_txn_state(m_pDb, "main");
    if (nState == SQLITE_TXN_NONE && sqlite3_get_autocommit(m_pDb) == 0) {
        return lockBeforeReading();
    }
    if (nState != SQLITE_TXN_READ) {
        return {};
    }
    const Outcome o = lockForWriting();
    if (o.m_bFailed) {
        // it read what another transaction changed, or waited past the lock wait: it ends,
        // holding nothing
        (void)rollbackAll();
    }
    return o;
}

Engine::Outcome Engine::lockBeforeReading() {
    // SQLite's transaction, begun without a lock, begins again holding it; the work the
    // transaction did outside SQLite stays its own
    if (const Outcome o = exec("ROLLBACK"); o.m_bFailed) {
        return o;
    }
    const Outcome o = beginImmediate();
    if (o.m_bFailed) {
        (void)rollbackAll();  // waited past the lock wait: the transaction ends
    }
    return o;
}

Engine::Outcome Engine::lockForWriting() {
    // The header's user version written as it is (a change of nothing) takes the lock: SQLite
    // answers busy while another session's transaction holds it, and busy with a stale
    // snapshot once another one committed since this one began to read.
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "PRAGMA main.user_version", -1, &pStmt, nullptr) != SQLITE_OK) {
        return exec("PRAGMA main.user_version");  // the same failure
    }
    const int rc = sqlite3_step(pStmt);
    const std::int64_t nVersion = rc == SQLITE_ROW ? sqlite3_column_int64(pStmt, 0) : 0;
    sqlite3_finalize(pStmt);
    if (rc != SQLITE_ROW) {
        return exec("PRAGMA main.user_version");
    }
    const std::string sWrite = "PRAGMA main.user_version = " + std::to_string(nVersion);
    Outcome o = exec(sWrite.c_str());
    for (int nCount = 0; o.m_bFailed && mayWaitAgain(nCount); ++nCount) {
        o = exec(sWrite.c_str());
    }
    if (o.m_bFailed && !m_bAbort && sqlite3_extended_errcode(m_pDb) == SQLITE_BUSY_SNAPSHOT) {
        return renewSnapshot();
    }
    return o;
}

Engine::Outcome Engine::renewSnapshot() {
    const Outcome changed{true, kErrDeadlock, kReadChangedText};
    if (m_pCommits->changedSince(m_uSnapshotFrom, m_uSession, m_setRead)) {
        return changed;
    }
    // a result still being read keeps its snapshot: it cannot begin again
    for (sqlite3_stmt* p = sqlite3_next_stmt(m_pDb, nullptr); p != nullptr;
         p = sqlite3_next_stmt(m_pDb, p)) {
        if (sqlite3_stmt_busy(p) != 0) {
            return changed;
        }
    }
    if (const Outcome o = exec("ROLLBACK"); o.m_bFailed) {
        return o;
    }
    if (const Outcome o = beginImmediate(); o.m_bFailed) {
        return o;
    }
    // holding the lock, every commit there is shows: one may have come before the lock
    if (m_pCommits->changedSince(m_uSnapshotFrom, m_uSession, m_setRead)) {
        return changed;
    }
    m_uSnapshotFrom = m_pCommits->latest();
    for (const auto& [bSet, level] :
         {std::pair{m_bRequestSavepoint, Level::Request}, std::pair{m_bRowSavepoint, Level::Row}}) {
        if (bSet) {
            if (const Outcome o = savepoint(level); o.m_bFailed) {
                return o;
            }
        }
    }
    return {};
}

void Engine::snapshotMayBegin() {
    if (sqlite3_txn_state(m_pDb, "main") == SQLITE_TXN_NONE) {
        m_uSnapshotFrom = m_pCommits->visibleUpTo();
        m_setRead.clear();
    }
}

Engine::Outcome Engine::beginImmediate() {
    Outcome o = exec("BEGIN IMMEDIATE");
    for (int nCount = 0; o.m_bFailed && mayWaitAgain(nCount); ++nCount) {
        o = exec("BEGIN IMMEDIATE");
    }
    return o;
}

bool Engine::mayWaitAgain(int nCount) {
    // the busy handler has waited already unless the connection reads
    return (sqlite3_errcode(m_pDb) & 0xFF) == SQLITE_BUSY &&
           sqlite3_txn_state(m_pDb, "main") == SQLITE_TXN_READ &&
           sqlite3_extended_errcode(m_pDb) != SQLITE_BUSY_SNAPSHOT && waitForLock(nCount);
}

Engine::Outcome Engine::beginRequest(bool bWrites) {
    m_bCommittedInRequest = false;
    m_bLockLost = false;
    snapshotMayBegin();
    if (bWrites) {
        if (const Outcome o = takeWriteLock(); o.m_bFailed) {
            return o;
        }
    }
    if (m_cMode == 'A') {
        if (!m_bOpen) {
            if (const Outcome o = begin(); o.m_bFailed) {
                return o;
            }
        }
        return savepoint(Level::Request);
    }
    if (!m_bExplicit) {
        if (!m_bOpen) {
            if (const Outcome o = begin(); o.m_bFailed) {
                return o;
            }
        }
        m_bRequestTxn = true;
    }
    return {};
}

Engine::Outcome Engine::endRequest(bool bFailed) {
    // An Abort that comes once the request's statements have run and its own COMMIT (or ET)
    // has ended its transaction comes too late: there is nothing left for it to stop, and
    // the request answers as it ran.
    const bool bAbort = m_bAbort && !(m_bCommittedInRequest && !m_bOpen);
    // An Abort ends the transaction in either mode, a failure in Quendral mode (or one after
    // the request's own COMMIT, in the transaction it began).
    if (bAbort || m_bLockLost || (bFailed && (m_cMode == 'T' || !m_bRequestSavepoint))) {
        const Outcome o = rollbackAll();
        return bAbort ? aborted() : o;
    }
    if (m_cMode == 'A') {
        if (!m_bRequestSavepoint) {
            return {};  // the request ended its transaction itself
        }
        // a failure undoes its request alone: the transaction before it stays
        const Outcome o = bFailed ? rollbackTo(Level::Request) : Outcome{};
        const Outcome released = o.m_bFailed ? o : release(Level::Request);
        if (released.m_bFailed && !lostTransaction()) {
            // SQLite could not undo or keep the request alone: the transaction goes with it
            (void)rollbackAll();
        }
        return bFailed ? Outcome{} : released;
    }
    const bool bCommit = m_bRequestTxn && !m_bExplicit && m_bOpen;
    m_bRequestTxn = false;
    return bCommit ? commit() : Outcome{};
}

void Engine::failWhole(std::vector<StatementResult>& aResults, std::vector<RowFailure>& aFailedRows,
                       StatementResult r) const {
    aFailedRows.clear();
    if (m_bCommittedInRequest) {
        aResults.push_back(std::move(r));  // what the request committed itself stays answered
        return;
    }
    aResults.assign(1, std::move(r));
}

bool Engine::runRows(const std::vector<std::string>& aStmts,
                     const std::vector<std::vector<SqlValue>>& aRows, bool bIndependent,
                     std::vector<StatementResult>& aResults, std::vector<RowFailure>& aFailedRows,
                     const ForcedFailures& mapForced, const StatementEnds& ends) {
    const bool bBatch = aRows.size() > 1 || (bIndependent && !aRows.empty());
    const bool bRowsAlone = bBatch && bIndependent;
    const std::size_t uRuns = std::max<std::size_t>(aRows.size(), 1);
    for (std::size_t uRow = 0; uRow < uRuns; ++uRow) {
        const std::vector<SqlValue>* pRow = aRows.empty() ? nullptr : &aRows[uRow];
        const auto uRowNumber = static_cast<std::uint32_t>(uRow + 1);
        // The request fails as a whole with the failure of one of its own statements.
        auto failRequest = [&](const std::string& sStmt, const Outcome& o) {
            StatementResult r = failure(sStmt, o.m_uCode, o.m_sMessage);
            r.m_uStatementNumber = bBatch ? uRowNumber : 0;
            failWhole(aResults, aFailedRows, std::move(r));
            return false;
        };
        if (bRowsAlone && m_bOpen) {
            if (const Outcome o = savepoint(Level::Row); o.m_bFailed) {
                return failRequest(aStmts.front(), o);
            }
        }
        std::size_t uNextParam = 0;
        const auto itForced = mapForced.find(uRow);
        for (std::size_t i = 0; i < aStmts.size(); ++i) {
            m_uStatementRunning = static_cast<std::uint32_t>(i + 1);
            const std::optional<StatementEnd> end =
                !bBatch && ends ? ends(static_cast<std::uint32_t>(i + 1)) : std::nullopt;
            StatementResult r =
                itForced != mapForced.end()
                    ? failure(aStmts[i], itForced->second.m_uCode, itForced->second.m_sMessage)
                : end && !end->m_bRuns
                    ? failure(aStmts[i], end->m_failure.m_uCode, end->m_failure.m_sMessage)
                    : runOne(aStmts[i], pRow, uNextParam, !bBatch && i + 1 == aStmts.size());
            if (!r.m_bFailed && pRow != nullptr && i + 1 == aStmts.size() &&
                uNextParam != pRow->size()) {
                r = failure(aStmts[i], 3939,
                            "There is a mismatch between the number of parameters specified "
                            "and the number of parameters required.");
            }
            if (r.m_bFailed) {
                const bool bLost = lostTransaction();
                if (m_bAbort) {
                    return failRequest(aStmts[i], aborted());
                }
                if (m_bLockLost) {
                    return failRequest(aStmts[i], {true, r.m_uErrorCode, r.m_sErrorMessage});
                }
                if (!bBatch) {
                    aResults.push_back(std::move(r));
                    return false;
                }
                if (!bRowsAlone || bLost) {
                    // the failure took more than its row with it
                    return failRequest(aStmts[i], {true, r.m_uErrorCode, r.m_sErrorMessage});
                }
                aFailedRows.push_back(
                    {static_cast<std::uint16_t>(uRowNumber), r.m_uErrorCode, r.m_sErrorMessage});
                if (m_bRowSavepoint) {
                    if (const Outcome o = rollbackTo(Level::Row); o.m_bFailed) {
                        return failRequest(aStmts[i], o);
                    }
                }
                break;
            }
            if (!bBatch && end) {
                // answered as it ran, the request ends there as a failure ends it: undone
                aResults.push_back(std::move(r));
                return false;
            }
            if (!bBatch) {
                // a rollback ends the request with the transaction: what follows it does not run
                const bool bRolledBack =
                    r.m_uActivityType == kActivityAbort || r.m_uActivityType == kActivityRollback;
                aResults.push_back(std::move(r));
                if (bRolledBack) {
                    return true;
                }
            } else if (aResults.size() <= i) {
                aResults.push_back(std::move(r));
            } else {
                aResults[i].m_uActivityCount += r.m_uActivityCount;
                for (auto& row : r.m_aRows) {
                    aResults[i].m_aRows.push_back(std::move(row));
                }
            }
        }
        if (m_bRowSavepoint) {
            if (const Outcome o = release(Level::Row); o.m_bFailed) {
                return failRequest(aStmts.back(), o);
            }
        }
    }
    return true;
}

std::vector<StatementResult> Engine::execute(const std::string& sText,
                                             const std::vector<std::vector<SqlValue>>& aRows,
                                             bool bIndependent,
                                             std::vector<RowFailure>& aFailedRows,
                                             const ForcedFailures& mapForced,
                                             const StatementEnds& ends) {
    std::vector<StatementResult> aResults;
    // a request reads the tables' columns anew, and prepares its statements anew
    finalizeKept();
    m_mapStatements.clear();
    const std::vector<std::string> aStmts = splitStatements(sText);
    const std::string sFirst = aStmts.empty() ? std::string() : aStmts.front();
    // A database reads the whole request before it runs any of it: a statement that is no
    // statement fails the request (not a batch's rows, each of which fails alone) at once.
    std::optional<StatementResult> malformed;
    bool bWrites = false;
    for (std::size_t i = 0; i < aStmts.size(); ++i) {
        const bool bWasMalformed = malformed.has_value();
        bWrites = writes(aStmts[i], malformed) || bWrites;
        if (malformed && !bWasMalformed) {
            malformed->m_uStatementNumber = static_cast<std::uint32_t>(i + 1);
        }
    }
    const bool bBatch = aRows.size() > 1 || (bIndependent && !aRows.empty());
    if (malformed && !bBatch) {
        bWrites = false;
    } else {
        malformed.reset();
    }
    if (const Outcome o = beginRequest(bWrites); o.m_bFailed) {
        if (m_bAbort) {
            (void)rollbackAll();  // an Abort ends the transaction
        }
        aResults.push_back(failure(sFirst, o.m_uCode, o.m_sMessage));
        return aResults;
    }
    bool bFailed = false;
    if (aStmts.empty()) {
        aResults.push_back(statementDone("", 29));  // a null request, e.g. a comment only
    } else if (malformed) {
        aResults.push_back(std::move(*malformed));
        bFailed = true;
    } else {
        bFailed = !runRows(aStmts, aRows, bIndependent, aResults, aFailedRows, mapForced, ends);
        if (!bFailed && aResults.empty()) {
            // every row failed independently
            aResults.push_back(statementDone(sFirst, activityTypeOfStatement(sFirst)));
        }
    }
    finalizeKept();  // nothing of the request's statements stays with the database
    leaveOutChecks(false);
    if (m_slow.m_uEndMs != 0) {
        (void)pauseUnlessAborted(m_slow.m_uEndMs);
    }
    const Outcome o = endRequest(bFailed);
    if (o.m_bFailed && !(bFailed && aResults.back().m_uErrorCode == o.m_uCode)) {
        failWhole(aResults, aFailedRows,
                  failure(aStmts.empty() ? sFirst : aStmts.back(), o.m_uCode, o.m_sMessage));
    }
    return aResults;
}

}  // namespace testdb
