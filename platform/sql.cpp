#include "platform/sql.h"

#include "platform/SecretText.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::sql {

namespace {

std::string addressText(const char* sWhat, const void* p) {
    char ac[64];
    std::snprintf(ac, sizeof ac, "%s@%p", sWhat, p);
    return ac;
}

void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // A failing close has nobody to report to; the rows are marked closed
        // before the driver is called, so nothing is left half done here.
    }
}

// The layer's one housekeeping thread. It closes rows whose context was
// cancelled, so that the thread that cancels (a host thread, or the deadline
// timer) never waits for the network. Started on first use, it lives for the
// rest of the process.
class Housekeeper {
public:
    static Housekeeper& instance() {
        static Housekeeper* g_pHousekeeper = new Housekeeper();  // never destroyed
        return *g_pHousekeeper;
    }

    void post(std::function<void()> fn) {
        std::lock_guard lock(m_mutex);
        m_aTasks.push_back(std::move(fn));
        if (!m_bStarted) {
            m_bStarted = true;
            std::thread([this] { run(); }).detach();
        }
        m_cv.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return !m_aTasks.empty(); });
            std::function<void()> fn = std::move(m_aTasks.front());
            m_aTasks.pop_front();
            lock.unlock();
            runGuarded(fn);
            fn = nullptr;  // drop what the task holds before waiting again
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_aTasks;
    bool m_bStarted = false;
};

}  // namespace

// ---- Session ----------------------------------------------------------------

// One driver connection and the lock around every call on it. The lock is a
// flag plus a queue of deferred work: whoever cannot wait (a cancel) queues
// its work, and the thread that holds the lock runs it before letting go.
//
// The flag is a word taken and given back with one atomic step while nobody
// else wants it (a row fetch takes it once per row). Once a thread waits for
// it or queues work, the kSlow bit sends every taker and giver through the
// state mutex until that is over; kSlow and kBusy change only under the mutex
// while kSlow is set.
class Session {
public:
    explicit Session(std::shared_ptr<driver::Conn> pConn) : m_pConn(std::move(pConn)) {}

    driver::Conn& conn() { return *m_pConn; }

    void lock() {
        unsigned uFree = 0;
        if (m_uState.compare_exchange_strong(uFree, kBusy, std::memory_order_acquire)) {
            return;
        }
        lockWhen([] { return true; });
    }

    // Waits for the lock and for pred() (evaluated under the state mutex).
    template <class Pred>
    void lockWhen(Pred pred) {
        std::unique_lock lock(m_mutex);
        ++m_uWaiters;
        for (;;) {
            m_uState.fetch_or(kSlow);
            if ((m_uState.load() & kBusy) == 0 && pred()) {
                m_uState.fetch_or(kBusy);
                break;
            }
            m_cv.wait(lock);
        }
        --m_uWaiters;
        settleLocked();
    }

    void unlock() {
        unsigned uBusy = kBusy;
        if (m_uState.compare_exchange_strong(uBusy, 0, std::memory_order_release)) {
            return;
        }
        unlockSlowly();
    }

    // Someone waits or work was deferred: the deferred work runs first.
    [[gnu::noinline]] void unlockSlowly() {
        for (;;) {
            std::vector<std::function<void()>> aTasks;
            {
                std::lock_guard lock(m_mutex);
                if (m_aDeferred.empty()) {
                    m_uState.fetch_and(~kBusy);
                    settleLocked();
                    m_cv.notify_all();
                    return;
                }
                aTasks.swap(m_aDeferred);
            }
            for (const auto& fn : aTasks) {
                runGuarded(fn);
            }
        }
    }

    // Runs fn under the lock now when the lock is free; otherwise the current
    // holder runs it when it lets go. Never waits.
    void runOrDefer(std::function<void()> fn) {
        {
            std::lock_guard lock(m_mutex);
            // The holder, if any, now lets go through the mutex and finds
            // the work.
            m_uState.fetch_or(kSlow);
            if ((m_uState.load() & kBusy) != 0) {
                m_aDeferred.push_back(std::move(fn));
                return;
            }
            m_uState.fetch_or(kBusy);
            settleLocked();
        }
        runGuarded(fn);
        unlock();
    }

    // State that leases keep under this session's mutex.
    std::mutex m_mutex;
    std::condition_variable m_cv;

private:
    static constexpr unsigned kBusy = 1;
    static constexpr unsigned kSlow = 2;

    // Back to the one-step lock once nobody waits and no work is queued.
    // The caller holds m_mutex.
    void settleLocked() {
        if (m_uWaiters == 0 && m_aDeferred.empty()) {
            m_uState.fetch_and(~kSlow);
        }
    }

    std::shared_ptr<driver::Conn> m_pConn;
    std::atomic<unsigned> m_uState{0};
    std::size_t m_uWaiters = 0;  // guarded by m_mutex
    std::vector<std::function<void()>> m_aDeferred;
};

namespace {

class SessionLock {
public:
    explicit SessionLock(Session& s) : m_session(s) { m_session.lock(); }
    ~SessionLock() { m_session.unlock(); }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    Session& m_session;
};

}  // namespace

// ---- DBCore -----------------------------------------------------------------

class DBCore {
public:
    DBCore(std::shared_ptr<driver::Driver> pDriver, std::string_view sDataSource)
        : m_pDriver(std::move(pDriver)), m_sDataSource(sDataSource) {}

    std::expected<std::shared_ptr<Session>, Error> acquire(const ContextPtr& ctx) {
        for (;;) {
            std::shared_ptr<Session> pSession;
            {
                std::lock_guard lock(m_mutex);
                if (m_bClosed) {
                    return std::unexpected(Error(kErrDatabaseClosed));
                }
                if (m_aIdle.empty()) {
                    break;
                }
                pSession = std::move(m_aIdle.back());
                m_aIdle.pop_back();
            }
            auto* pResetter = dynamic_cast<driver::SessionResetter*>(&pSession->conn());
            if (!pResetter) {
                return pSession;
            }
            SessionLock lock(*pSession);
            if (pResetter->ResetSession(ctx)) {
                return pSession;
            }
            (void)pSession->conn().Close();  // unusable: drop it and try the next
        }
        auto rConn = m_pDriver->Open(m_sDataSource.str());
        if (!rConn) {
            return std::unexpected(rConn.error());
        }
        if (!*rConn) {
            return std::unexpected(Error("sql: the driver opened no connection"));
        }
        auto pSession = std::make_shared<Session>(std::move(*rConn));
        {
            std::lock_guard lock(m_mutex);
            if (!m_bClosed) {
                return pSession;
            }
        }
        (void)pSession->conn().Close();
        return std::unexpected(Error(kErrDatabaseClosed));
    }

    // Takes a session back; the caller holds the session's lock.
    Status releaseLocked(const std::shared_ptr<Session>& pSession) {
        bool bKeep = true;
        if (auto* pValidator = dynamic_cast<driver::Validator*>(&pSession->conn())) {
            bKeep = pValidator->IsValid();
        }
        if (bKeep) {
            std::lock_guard lock(m_mutex);
            if (!m_bClosed && m_aIdle.size() < m_uMaxIdle) {
                m_aIdle.push_back(pSession);
                return {};
            }
        }
        return pSession->conn().Close();
    }

    Status close() {
        std::vector<std::shared_ptr<Session>> aIdle;
        {
            std::lock_guard lock(m_mutex);
            if (m_bClosed) {
                return {};
            }
            m_bClosed = true;
            aIdle.swap(m_aIdle);
        }
        Status result;
        for (const auto& pSession : aIdle) {
            SessionLock lock(*pSession);
            Status st = pSession->conn().Close();
            if (!st && result) {
                result = std::move(st);
            }
        }
        return result;
    }

    void setMaxIdle(std::size_t uMax) {
        std::vector<std::shared_ptr<Session>> aSurplus;
        {
            std::lock_guard lock(m_mutex);
            m_uMaxIdle = uMax;
            while (m_aIdle.size() > m_uMaxIdle) {
                aSurplus.push_back(std::move(m_aIdle.back()));
                m_aIdle.pop_back();
            }
        }
        for (const auto& pSession : aSurplus) {
            SessionLock lock(*pSession);
            (void)pSession->conn().Close();
        }
    }

    std::size_t idleCount() const {
        std::lock_guard lock(m_mutex);
        return m_aIdle.size();
    }

private:
    std::shared_ptr<driver::Driver> m_pDriver;
    platform::SecretText m_sDataSource;
    mutable std::mutex m_mutex;
    bool m_bClosed = false;
    std::size_t m_uMaxIdle = 2;
    std::vector<std::shared_ptr<Session>> m_aIdle;
};

// ---- ConnCore: one lease of a session ------------------------------------------

class ConnCore {
public:
    ConnCore(std::shared_ptr<DBCore> pDB, std::shared_ptr<Session> pSession)
        : m_pDB(std::move(pDB)), m_pSession(std::move(pSession)) {}

    ~ConnCore() {
        // Safety net: a lease that was never given back returns its session
        // (without waiting: this may run inside deferred work of the session).
        if (!m_bReleased) {
            m_bReleased = true;
            auto pDB = m_pDB;
            auto pSession = m_pSession;
            pSession->runOrDefer([pDB, pSession] { (void)pDB->releaseLocked(pSession); });
        }
    }

    Session& session() { return *m_pSession; }
    const std::shared_ptr<Session>& sessionPtr() const { return m_pSession; }

    // Marks the lease closed; false when it already was.
    bool markClosed() {
        std::lock_guard lock(m_pSession->m_mutex);
        if (m_bClosed) {
            return false;
        }
        m_bClosed = true;
        return true;
    }

    // Whether calls may still be made on the session; the caller holds the
    // session's lock.
    bool usableLocked() {
        std::lock_guard lock(m_pSession->m_mutex);
        return !m_bClosed && !m_bReleased;
    }

    void rowsOpened() {
        std::lock_guard lock(m_pSession->m_mutex);
        ++m_uOpenRows;
    }

    // The caller holds the session's lock.
    void rowsClosedLocked() {
        bool bRelease = false;
        {
            std::lock_guard lock(m_pSession->m_mutex);
            --m_uOpenRows;
            if (m_uOpenRows == 0 && m_bReleaseWhenIdle) {
                m_bReleaseWhenIdle = false;
                bRelease = true;
            }
            m_pSession->m_cv.notify_all();
        }
        if (bRelease) {
            (void)releaseLocked();
        }
    }

    // Conn::Close: wait for the open rows and the calls in progress, then
    // give the session back.
    Status closeAndRelease() {
        m_pSession->lockWhen([this] { return m_uOpenRows == 0; });
        Status st = releaseLocked();
        m_pSession->unlock();
        return st;
    }

    // ~Conn without Close: give the session back once no rows are open.
    void releaseWhenIdle() {
        {
            std::lock_guard lock(m_pSession->m_mutex);
            if (m_uOpenRows > 0) {
                m_bReleaseWhenIdle = true;
                return;
            }
        }
        SessionLock lock(*m_pSession);
        (void)releaseLocked();
    }

private:
    // The caller holds the session's lock.
    Status releaseLocked() {
        {
            std::lock_guard lock(m_pSession->m_mutex);
            if (m_bReleased) {
                return {};
            }
            m_bReleased = true;
        }
        return m_pDB->releaseLocked(m_pSession);
    }

    std::shared_ptr<DBCore> m_pDB;
    std::shared_ptr<Session> m_pSession;
    // Guarded by the session's mutex.
    bool m_bClosed = false;
    bool m_bReleased = false;
    bool m_bReleaseWhenIdle = false;
    std::size_t m_uOpenRows = 0;
};

namespace {
Error endedContextError(driver::Conn& conn, const std::string& sContextError);
}  // namespace

// ---- RowsCore ------------------------------------------------------------------

class RowsCore : public std::enable_shared_from_this<RowsCore> {
public:
    RowsCore(std::shared_ptr<ConnCore> pConn, std::shared_ptr<driver::Rows> pRows,
             std::shared_ptr<driver::Stmt> pStmt)
        : m_pConn(std::move(pConn)), m_pRows(std::move(pRows)), m_pStmt(std::move(pStmt)) {}

    Session& session() { return m_pConn->session(); }
    const std::shared_ptr<driver::Rows>& driverRows() const { return m_pRows; }

    // Closes the rows when ctx is done. Called with the session's lock held.
    void watchLocked(const ContextPtr& ctx) {
        if (!ctx || ctx == Context::background()) {
            return;
        }
        m_ctx = ctx;
        std::weak_ptr<RowsCore> weak = weak_from_this();
        m_uCallback = ctx->onDone([weak] {
            if (auto self = weak.lock()) {
                self->onContextDone();
            }
        });
    }

    // Runs on the thread that made the context done: record why, and have
    // the close done without waiting here.
    void onContextDone() {
        {
            std::lock_guard lock(m_mutex);
            if (m_bClosed || m_pendingCancel) {
                return;
            }
            m_pendingCancel = Error(m_ctx->err().value_or(kContextCanceled));
            m_bHalted.store(true, std::memory_order_release);
        }
        auto self = shared_from_this();
        Housekeeper::instance().post([self] {
            self->session().runOrDefer([self] { (void)self->closeLocked(std::nullopt, true); });
        });
    }

    // Closes the rows if their context was done meanwhile; returns whether
    // they are closed. bCallRan: the driver ran a call on them meanwhile, which
    // the cancel interrupted (see cancelOfTheCallLocked). The caller holds the
    // session's lock.
    bool closedOrCancelledLocked(bool bCallRan = false) {
        bool bCancel = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_bClosed) {
                return true;
            }
            bCancel = m_pendingCancel.has_value();
        }
        if (bCancel) {
            (void)closeLocked(bCallRan ? cancelOfTheCallLocked() : std::nullopt, true);
        }
        return bCancel;
    }

    // Why a call that a cancel reached while the driver ran it fails: the driver's
    // interrupt error (its code and first line), as any interrupted call of the driver
    // fails; the context's bare text is only for rows a cancel closed between two calls.
    // None without a cancel. The caller holds the session's lock.
    std::optional<Error> cancelOfTheCallLocked() {
        std::optional<Error> pending;
        {
            std::lock_guard lock(m_mutex);
            pending = m_pendingCancel;
        }
        if (!pending) {
            return std::nullopt;
        }
        // The rows may tell it themselves: a cancel of their reading alone, say.
        if (auto* pMaker = dynamic_cast<driver::InterruptErrorMaker*>(m_pRows.get())) {
            return pMaker->InterruptError(pending->text());
        }
        return endedContextError(session().conn(), pending->text());
    }

    // Closes the rows at the clean end of their last result set. That result
    // set stays described: its columns are answered as before its end, until
    // the rows are closed by their owner. The caller holds the session's lock.
    void endLocked(std::vector<ColumnType> aColumns) {
        {
            std::lock_guard lock(m_mutex);
            m_lastColumns = std::move(aColumns);
        }
        (void)closeLocked(cancelOfTheCallLocked(), true);
    }

    // The caller holds the session's lock. bAuto: the layer closes the rows
    // on its own, so a close failure becomes the rows' error (if they have
    // none yet) instead of a result.
    Status closeLocked(std::optional<Error> reason, bool bAuto) {
        {
            std::lock_guard lock(m_mutex);
            if (m_bClosed) {
                return {};
            }
            m_bClosed = true;
            m_bHalted.store(true, std::memory_order_release);
            m_bHasRow = false;
            m_aCurrent.clear();
            if (!reason) {
                reason = m_pendingCancel;
            }
            if (reason && !m_lastErr) {
                m_lastErr = std::move(reason);
            }
        }
        if (m_ctx && m_uCallback != 0) {
            m_ctx->removeCallback(m_uCallback);
        }
        Status st = m_pRows->Close();
        if (m_pStmt) {
            (void)m_pStmt->Close();
        }
        if (!st && bAuto) {
            std::lock_guard lock(m_mutex);
            if (!m_lastErr) {
                m_lastErr = st.error();
            }
            m_autoCloseFailure = st.error();
        }
        m_pConn->rowsClosedLocked();
        return st;
    }

    bool next() { return advance(nullptr, nullptr, nullptr); }

    std::expected<bool, Error> nextRow(Rows::RowReader pfnRead, void* pContext) {
        std::optional<Error> closedBefore;
        const bool bRow = advance(pfnRead, pContext, &closedBefore);
        if (closedBefore) {
            return std::unexpected(std::move(*closedBefore));
        }
        return bRow;
    }

    // Moves to the next row; with pfnRead, hands the new row to it in the
    // same step. pClosedBefore (when given) receives why rows that were
    // closed before the call are closed.
    bool advance(Rows::RowReader pfnRead, void* pContext, std::optional<Error>* pClosedBefore) {
        SessionLock lock(session());
        std::optional<std::size_t> uColumns;
        std::vector<Value> aRow;
        bool bCancel = false;
        {
            // What closedOrCancelledLocked checks, in the same step as the
            // hand-over of the previous row.
            std::lock_guard lockState(m_mutex);
            if (m_bClosed) {
                if (pClosedBefore) {
                    *pClosedBefore = m_lastErr.value_or(Error(kErrRowsClosed));
                }
                return false;
            }
            bCancel = m_pendingCancel.has_value();
            if (!bCancel) {
                m_bHasRow = false;
                uColumns = m_uColumns;
                // The previous row's storage serves the next row.
                aRow.swap(m_aCurrent);
            }
        }
        if (bCancel) {
            (void)closeLocked(std::nullopt, true);
            return false;
        }
        if (!uColumns) {
            // The driver fills a row of exactly as many values as the current
            // result set has columns.
            uColumns = m_pRows->Columns().size();
            std::lock_guard lockState(m_mutex);
            m_uColumns = uColumns;
        }
        // The driver gets the previous row's values (nobody can read them
        // any more) and sets every one: it may keep a value that shows the
        // new row as it stands, and lets go of the others.
        aRow.resize(*uColumns);
        if (!movedLocked(m_pRows->Next(aRow))) {
            return false;
        }
        {
            std::lock_guard lockState(m_mutex);
            if (m_bClosed) {
                return false;
            }
            if (!m_pendingCancel) {
                m_aCurrent = std::move(aRow);
                m_bHasRow = true;
                if (pfnRead) {
                    pfnRead(pContext, m_aCurrent);
                }
                return true;
            }
        }
        // Cancelled while the driver read the row.
        (void)closeLocked(cancelOfTheCallLocked(), true);
        return false;
    }

    // The driver's own step in place of its Next (see Rows::NextVia). The
    // rows' state is checked before and after it as advance checks it; while
    // nothing closed or cancelled them and no row of advance is current, the
    // checks take no lock: closing needs the session's lock, held here, and a
    // cancel raises the halted flag before anything else.
    std::expected<bool, Error> nextVia(Rows::DriverStep pfnStep, void* pContext) {
        SessionLock lock(session());
        if (m_bHalted.load(std::memory_order_acquire) ||
            m_bHasRow.load(std::memory_order_relaxed)) {
            bool bCancel = false;
            {
                std::lock_guard lockState(m_mutex);
                if (m_bClosed) {
                    return std::unexpected(m_lastErr.value_or(Error(kErrRowsClosed)));
                }
                bCancel = m_pendingCancel.has_value();
                m_bHasRow = false;
                m_aCurrent.clear();
            }
            if (bCancel) {
                (void)closeLocked(std::nullopt, true);
                return false;
            }
        }
        const CursorResult r = pfnStep(pContext, *m_pRows);
        if (!r || *r != Cursor::Advanced) {
            return movedLocked(r);
        }
        if (!m_bHalted.load(std::memory_order_acquire)) {
            return true;
        }
        // Cancelled while the driver read the row.
        (void)closeLocked(cancelOfTheCallLocked(), true);
        return false;
    }

    // Whether the driver's move reached a row. A failure closes the rows with
    // it; at the end of the current result set the rows close unless another
    // result set follows. The caller holds the session's lock.
    bool movedLocked(const CursorResult& r) {
        if (!r) {
            (void)closeLocked(r.error(), true);
            return false;
        }
        if (*r == Cursor::Advanced) {
            return true;
        }
        auto* pMore = dynamic_cast<driver::RowsNextResultSet*>(m_pRows.get());
        if (!pMore || !pMore->HasNextResultSet()) {
            endLocked(describeLocked());
        } else {
            (void)closedOrCancelledLocked(true);
        }
        return false;
    }

    bool nextResultSet() {
        SessionLock lock(session());
        if (closedOrCancelledLocked()) {
            return false;
        }
        {
            std::lock_guard lockState(m_mutex);
            m_bHasRow = false;
            m_aCurrent.clear();
            m_uColumns.reset();
        }
        auto* pMore = dynamic_cast<driver::RowsNextResultSet*>(m_pRows.get());
        if (!pMore) {
            endLocked(describeLocked());
            return false;
        }
        // Described before the move: past the last result set the driver has
        // no columns left to tell.
        std::vector<ColumnType> aColumns = describeLocked();
        CursorResult r = pMore->NextResultSet();
        if (!r) {
            (void)closeLocked(r.error(), true);
            return false;
        }
        if (*r == Cursor::EndOfRows) {
            endLocked(std::move(aColumns));
            return false;
        }
        return !closedOrCancelledLocked(true);
    }

    Status readRow(Rows::RowReader pfnRead, void* pContext) {
        std::lock_guard lock(m_mutex);
        if (auto st = currentRowLocked(); !st) {
            return st;
        }
        pfnRead(pContext, m_aCurrent);
        return {};
    }

    // Whether there is a current row to read; the caller holds m_mutex.
    Status currentRowLocked() const {
        if (m_bClosed) {
            return std::unexpected(m_lastErr.value_or(Error(kErrRowsClosed)));
        }
        if (m_pendingCancel) {
            return std::unexpected(*m_pendingCancel);
        }
        if (!m_bHasRow) {
            return std::unexpected(Error(kErrNoCurrentRow));
        }
        return {};
    }

    Status scan(std::span<Value> dest) {
        std::lock_guard lock(m_mutex);
        if (auto st = currentRowLocked(); !st) {
            return st;
        }
        if (dest.size() != m_aCurrent.size()) {
            return std::unexpected(Error("sql: Scan expects " + std::to_string(m_aCurrent.size()) +
                                         " destination values, got " +
                                         std::to_string(dest.size())));
        }
        for (std::size_t i = 0; i < dest.size(); ++i) {
            if (const Bytes* pBytes = m_aCurrent[i].get<Bytes>()) {
                dest[i] = pBytes->copy();
            } else {
                dest[i] = m_aCurrent[i];
            }
        }
        return {};
    }

    // Fails when the rows are closed (with the failure that closed them).
    // The caller holds the session's lock.
    Status checkOpenLocked() {
        closedOrCancelledLocked();
        std::lock_guard lock(m_mutex);
        if (m_bClosed) {
            return std::unexpected(m_lastErr.value_or(Error(kErrRowsClosed)));
        }
        return {};
    }

    std::expected<std::vector<std::string>, Error> columns() {
        SessionLock lock(session());
        if (auto st = checkOpenLocked(); !st) {
            return std::unexpected(st.error());
        }
        return m_pRows->Columns();
    }

    std::expected<std::vector<ColumnType>, Error> columnTypes() {
        SessionLock lock(session());
        if (auto st = checkOpenLocked(); !st) {
            std::lock_guard lockState(m_mutex);
            if (m_lastColumns && !m_lastErr) {
                return *m_lastColumns;
            }
            return std::unexpected(st.error());
        }
        return describeLocked();
    }

    // The columns of the current result set as the driver reports them; the
    // caller holds the session's lock and the rows are open.
    std::vector<ColumnType> describeLocked() {
        driver::Rows* pRows = m_pRows.get();
        auto* pScan = dynamic_cast<driver::RowsColumnTypeScanType*>(pRows);
        auto* pName = dynamic_cast<driver::RowsColumnTypeDatabaseTypeName*>(pRows);
        auto* pLength = dynamic_cast<driver::RowsColumnTypeLength*>(pRows);
        auto* pNullable = dynamic_cast<driver::RowsColumnTypeNullable*>(pRows);
        auto* pPrecision = dynamic_cast<driver::RowsColumnTypePrecisionScale*>(pRows);
        const std::vector<std::string> asNames = pRows->Columns();
        std::vector<ColumnType> aTypes(asNames.size());
        for (std::size_t i = 0; i < asNames.size(); ++i) {
            ColumnType& ct = aTypes[i];
            ct.m_sName = asNames[i];
            if (pScan) {
                ct.m_scanType = pScan->ColumnTypeScanType(i);
            }
            if (pName) {
                ct.m_sDatabaseTypeName = pName->ColumnTypeDatabaseTypeName(i);
            }
            if (pLength) {
                const driver::ColumnLength len = pLength->ColumnTypeLength(i);
                ct.m_nLength = len.m_nLength;
                ct.m_bHasLength = len.m_bOk;
            }
            if (pNullable) {
                const driver::ColumnNullable nul = pNullable->ColumnTypeNullable(i);
                ct.m_bNullable = nul.m_bNullable;
                ct.m_bHasNullable = nul.m_bOk;
            }
            if (pPrecision) {
                const driver::ColumnPrecisionScale ps = pPrecision->ColumnTypePrecisionScale(i);
                ct.m_nPrecision = ps.m_nPrecision;
                ct.m_nScale = ps.m_nScale;
                ct.m_bHasPrecisionScale = ps.m_bOk;
            }
        }
        return aTypes;
    }

    std::optional<Error> err() const {
        std::lock_guard lock(m_mutex);
        return m_lastErr;
    }

    bool isClosed() const {
        std::lock_guard lock(m_mutex);
        return m_bClosed;
    }

    // The owner's close. Rows the layer closed on its own (a cancel's close on the
    // housekeeping thread, say) report the failure of that close here, once: nobody else
    // was told of it.
    Status close() {
        SessionLock lock(session());
        {
            std::lock_guard lockState(m_mutex);
            m_lastColumns.reset();
            if (m_bClosed && m_autoCloseFailure) {
                Error err = std::move(*m_autoCloseFailure);
                m_autoCloseFailure.reset();
                return std::unexpected(std::move(err));
            }
        }
        return closeLocked(std::nullopt, false);
    }

private:
    std::shared_ptr<ConnCore> m_pConn;
    std::shared_ptr<driver::Rows> m_pRows;
    std::shared_ptr<driver::Stmt> m_pStmt;  // a statement prepared for these rows alone
    // Set once under the session's lock before anyone else sees the rows.
    ContextPtr m_ctx;
    Context::CallbackId m_uCallback = 0;

    // Guarded by m_mutex, which is only ever taken inside the session's lock
    // or on its own, never the other way round.
    mutable std::mutex m_mutex;
    bool m_bClosed = false;
    std::optional<Error> m_lastErr;
    std::optional<Error> m_pendingCancel;
    // The failure of a close the layer made on its own, until the owner's Close reports it.
    std::optional<Error> m_autoCloseFailure;
    std::vector<Value> m_aCurrent;
    // Written under m_mutex; nextVia reads the two flags without it.
    std::atomic<bool> m_bHasRow{false};
    std::atomic<bool> m_bHalted{false};     // m_bClosed or m_pendingCancel
    std::optional<std::size_t> m_uColumns;  // column count of the current result set
    // The columns of the last result set once the rows ended cleanly on it.
    std::optional<std::vector<ColumnType>> m_lastColumns;
};

// ---- ResultCore ------------------------------------------------------------------

class ResultCore {
public:
    ResultCore(std::shared_ptr<Session> pSession, std::shared_ptr<driver::Result> pResult)
        : m_pSession(std::move(pSession)), m_pResult(std::move(pResult)) {}

    std::expected<std::int64_t, Error> rowsAffected() {
        SessionLock lock(*m_pSession);
        return m_pResult->RowsAffected();
    }
    std::expected<std::int64_t, Error> lastInsertId() {
        SessionLock lock(*m_pSession);
        return m_pResult->LastInsertId();
    }

private:
    std::shared_ptr<Session> m_pSession;
    std::shared_ptr<driver::Result> m_pResult;
};

// ---- argument conversion -----------------------------------------------------------

namespace {

std::expected<driver::NamedValues, Error> namedArgs(driver::Conn& conn, driver::Stmt* pStmt,
                                                    std::vector<Value>& aArgs) {
    auto* pChecker = dynamic_cast<driver::NamedValueChecker*>(&conn);
    auto* pConverter = pStmt ? dynamic_cast<driver::StmtColumnConverter*>(pStmt) : nullptr;
    driver::NamedValues aNamed;
    aNamed.reserve(aArgs.size());
    for (std::size_t i = 0; i < aArgs.size(); ++i) {
        driver::NamedValue nv{std::string(), static_cast<int>(i + 1), std::move(aArgs[i])};
        if (pChecker) {
            if (Status st = pChecker->CheckNamedValue(nv); !st) {
                return std::unexpected(st.error());
            }
        } else {
            const driver::ValueConverter& conv =
                pConverter ? pConverter->ColumnConverter(static_cast<int>(i))
                           : driver::DefaultParameterConverter();
            auto rValue = conv.ConvertValue(nv.m_value);
            if (!rValue) {
                return std::unexpected(rValue.error());
            }
            nv.m_value = std::move(*rValue);
        }
        aNamed.push_back(std::move(nv));
    }
    return aNamed;
}

driver::PrepareResult prepare(driver::Conn& conn, const ContextPtr& ctx,
                              const std::string& sQuery) {
    if (auto* pPrepare = dynamic_cast<driver::ConnPrepareContext*>(&conn)) {
        return pPrepare->PrepareContext(ctx, sQuery);
    }
    return conn.Prepare(sQuery);
}

Status checkArgCount(driver::Stmt& stmt, std::size_t uArgs) {
    const int nWant = stmt.NumInput();
    if (nWant >= 0 && static_cast<std::size_t>(nWant) != uArgs) {
        return std::unexpected(Error("sql: expected " + std::to_string(nWant) + " arguments, got " +
                                     std::to_string(uArgs)));
    }
    return {};
}

// Runs a query through a prepared statement, for drivers whose connections
// cannot query directly. On success the statement belongs to the rows.
driver::QueryResult queryPrepared(driver::Conn& conn, const ContextPtr& ctx,
                                  const std::string& sQuery, std::vector<Value>& aArgs,
                                  std::shared_ptr<driver::Stmt>& pStmtOut) {
    auto rStmt = prepare(conn, ctx, sQuery);
    if (!rStmt) {
        return std::unexpected(driver::QueryFailure(rStmt.error()));
    }
    std::shared_ptr<driver::Stmt> pStmt = std::move(*rStmt);
    auto rArgs = namedArgs(conn, pStmt.get(), aArgs);
    Status stCount = rArgs ? checkArgCount(*pStmt, rArgs->size()) : Status{};
    if (!rArgs || !stCount) {
        (void)pStmt->Close();
        return std::unexpected(driver::QueryFailure(rArgs ? stCount.error() : rArgs.error()));
    }
    driver::QueryResult r;
    if (auto* pQuery = dynamic_cast<driver::StmtQueryContext*>(pStmt.get())) {
        r = pQuery->QueryContext(ctx, *rArgs);
    } else {
        r = pStmt->Query(*rArgs);
    }
    if (!r) {
        (void)pStmt->Close();
    } else {
        pStmtOut = std::move(pStmt);
    }
    return r;
}

driver::ExecResult execPrepared(driver::Conn& conn, const ContextPtr& ctx,
                                const std::string& sQuery, std::vector<Value>& aArgs) {
    auto rStmt = prepare(conn, ctx, sQuery);
    if (!rStmt) {
        return std::unexpected(rStmt.error());
    }
    std::shared_ptr<driver::Stmt> pStmt = std::move(*rStmt);
    auto rArgs = namedArgs(conn, pStmt.get(), aArgs);
    driver::ExecResult r;
    if (!rArgs) {
        r = std::unexpected(rArgs.error());
    } else {
        if (Status st = checkArgCount(*pStmt, rArgs->size()); !st) {
            r = std::unexpected(st.error());
        } else if (auto* pExec = dynamic_cast<driver::StmtExecContext*>(pStmt.get())) {
            r = pExec->ExecContext(ctx, *rArgs);
        } else {
            r = pStmt->Exec(*rArgs);
        }
    }
    (void)pStmt->Close();
    return r;
}

ContextPtr orBackground(const ContextPtr& ctx) {
    return ctx ? ctx : Context::background();
}

// Why a call whose context ended before the driver ran fails: the driver's
// own error when it makes one, else the context's text. The caller holds the
// session's lock.
Error endedContextError(driver::Conn& conn, const std::string& sContextError) {
    if (auto* pMaker = dynamic_cast<driver::InterruptErrorMaker*>(&conn)) {
        return pMaker->InterruptError(sContextError);
    }
    return Error(sContextError);
}

// Why a query or exec whose context ended before the driver ran fails, when the layer
// ends it; none when the driver takes such calls itself. The caller holds the session's
// lock.
std::optional<Error> endedBeforeTheDriver(driver::Conn& conn, const ContextPtr& ctx) {
    auto sErr = ctx->err();
    if (!sErr || dynamic_cast<driver::EndedContextTaker*>(&conn)) {
        return std::nullopt;
    }
    return endedContextError(conn, *sErr);
}

// Why a call on a closed connection fails: the driver's own error when it makes one, else
// kErrConnClosed. The caller holds the session's lock.
Error closedConnError(driver::Conn& conn) {
    if (auto* pMaker = dynamic_cast<driver::ClosedErrorMaker*>(&conn)) {
        return pMaker->ClosedError();
    }
    return Error(kErrConnClosed);
}

}  // namespace

// ---- Result ------------------------------------------------------------------------

std::expected<std::int64_t, Error> Result::RowsAffected() const {
    return m_pCore->rowsAffected();
}

std::expected<std::int64_t, Error> Result::LastInsertId() const {
    return m_pCore->lastInsertId();
}

// ---- Rows --------------------------------------------------------------------------

Rows::Rows(std::shared_ptr<RowsCore> pCore) : m_pCore(std::move(pCore)) {}

Rows::~Rows() {
    (void)m_pCore->close();
}

bool Rows::Next() {
    return m_pCore->next();
}

Status Rows::Scan(std::span<Value> dest) {
    return m_pCore->scan(dest);
}

Status Rows::readRowWith(RowReader pfnRead, void* pContext) {
    return m_pCore->readRow(pfnRead, pContext);
}

std::expected<bool, Error> Rows::nextRowWith(RowReader pfnRead, void* pContext) {
    return m_pCore->nextRow(pfnRead, pContext);
}

std::expected<bool, Error> Rows::NextVia(DriverStep pfnStep, void* pContext) {
    return m_pCore->nextVia(pfnStep, pContext);
}

const std::shared_ptr<driver::Rows>& Rows::driverRows() const {
    return m_pCore->driverRows();
}

std::expected<std::vector<std::string>, Error> Rows::Columns() {
    return m_pCore->columns();
}

std::expected<std::vector<ColumnType>, Error> Rows::ColumnTypes() {
    return m_pCore->columnTypes();
}

bool Rows::NextResultSet() {
    return m_pCore->nextResultSet();
}

std::optional<Error> Rows::Err() const {
    return m_pCore->err();
}

Status Rows::Close() {
    return m_pCore->close();
}

bool Rows::isClosed() const {
    return m_pCore->isClosed();
}

std::string Rows::toString() const {
    return addressText("sql.Rows", this);
}

// ---- Conn --------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<ConnCore> pCore) : m_pCore(std::move(pCore)) {}

Conn::~Conn() {
    if (m_pCore->markClosed()) {
        m_pCore->releaseWhenIdle();
    }
}

std::expected<std::shared_ptr<Rows>, Error> Conn::QueryContext(const ContextPtr& ctx,
                                                               const std::string& sQuery,
                                                               std::vector<Value> aArgs) {
    const ContextPtr c = orBackground(ctx);
    Session& session = m_pCore->session();
    SessionLock lock(session);
    driver::Conn& conn = session.conn();
    if (!m_pCore->usableLocked()) {
        return std::unexpected(closedConnError(conn));
    }
    // A context that is done (before the call or while it waited for the
    // session) runs nothing, unless the driver ends such calls itself.
    if (auto err = endedBeforeTheDriver(conn, c)) {
        return std::unexpected(std::move(*err));
    }
    std::shared_ptr<driver::Stmt> pStmt;
    driver::QueryResult r;
    if (auto* pQuery = dynamic_cast<driver::QueryerContext*>(&conn)) {
        auto rArgs = namedArgs(conn, nullptr, aArgs);
        if (!rArgs) {
            return std::unexpected(rArgs.error());
        }
        r = pQuery->QueryContext(c, sQuery, *rArgs);
    } else {
        r = queryPrepared(conn, c, sQuery, aArgs, pStmt);
    }
    if (!r) {
        // Rows that came back with the failure would otherwise stay open for
        // good: nobody else can reach them.
        if (r.error().m_pRows) {
            (void)r.error().m_pRows->Close();
        }
        return std::unexpected(r.error().m_err);
    }
    if (!*r) {
        if (pStmt) {
            (void)pStmt->Close();
        }
        return std::unexpected(Error("sql: the driver returned no rows"));
    }
    auto pRowsCore = std::make_shared<RowsCore>(m_pCore, std::move(*r), std::move(pStmt));
    m_pCore->rowsOpened();
    // From now on the end of the context closes the rows. An end while the
    // driver ran the request does not: the driver saw it and still handed
    // back the request's answer, which the caller gets; the driver's own
    // later requests for these rows end with its error for that end.
    if (!c->done()) {
        pRowsCore->watchLocked(c);
    }
    return std::make_shared<Rows>(std::move(pRowsCore));
}

std::expected<Result, Error> Conn::ExecContext(const ContextPtr& ctx, const std::string& sQuery,
                                               std::vector<Value> aArgs) {
    const ContextPtr c = orBackground(ctx);
    Session& session = m_pCore->session();
    SessionLock lock(session);
    driver::Conn& conn = session.conn();
    if (!m_pCore->usableLocked()) {
        return std::unexpected(closedConnError(conn));
    }
    if (auto err = endedBeforeTheDriver(conn, c)) {
        return std::unexpected(std::move(*err));
    }
    driver::ExecResult r;
    if (auto* pExec = dynamic_cast<driver::ExecerContext*>(&conn)) {
        auto rArgs = namedArgs(conn, nullptr, aArgs);
        if (!rArgs) {
            return std::unexpected(rArgs.error());
        }
        r = pExec->ExecContext(c, sQuery, *rArgs);
    } else {
        r = execPrepared(conn, c, sQuery, aArgs);
    }
    if (!r) {
        return std::unexpected(r.error());
    }
    if (!*r) {
        return std::unexpected(Error("sql: the driver returned no result"));
    }
    return Result(std::make_shared<ResultCore>(m_pCore->sessionPtr(), std::move(*r)));
}

Status Conn::PingContext(const ContextPtr& ctx) {
    const ContextPtr c = orBackground(ctx);
    Session& session = m_pCore->session();
    SessionLock lock(session);
    if (!m_pCore->usableLocked()) {
        return std::unexpected(closedConnError(session.conn()));
    }
    if (auto sErr = c->err()) {
        return std::unexpected(endedContextError(session.conn(), *sErr));
    }
    if (auto* pPinger = dynamic_cast<driver::Pinger*>(&session.conn())) {
        return pPinger->Ping(c);
    }
    return {};
}

void Conn::BeginClose() {
    // The session's driver connection is set when the session is made and never
    // changes: it is reached without the session's lock, which a running call holds.
    if (auto* pBeginner = dynamic_cast<driver::CloseBeginner*>(&m_pCore->session().conn()))
        pBeginner->BeginClose();
}

Status Conn::Close() {
    if (!m_pCore->markClosed()) {
        return std::unexpected(Error(kErrConnClosed));
    }
    return m_pCore->closeAndRelease();
}

std::string Conn::toString() const {
    return addressText("sql.Conn", this);
}

// ---- DB ----------------------------------------------------------------------------

std::expected<std::shared_ptr<DB>, Error> DB::Open(const std::string& sDriverName,
                                                   std::string_view sDataSource) {
    auto pDriver = lookupDriver(sDriverName);
    if (!pDriver) {
        return std::unexpected(Error("sql: unknown driver \"" + sDriverName + "\""));
    }
    return std::make_shared<DB>(std::make_shared<DBCore>(std::move(pDriver), sDataSource));
}

DB::DB(std::shared_ptr<DBCore> pCore) : m_pCore(std::move(pCore)) {}

DB::~DB() {
    (void)m_pCore->close();
}

std::expected<std::shared_ptr<sql::Conn>, Error> DB::Conn(const ContextPtr& ctx) {
    const ContextPtr c = orBackground(ctx);
    if (auto sErr = c->err()) {
        return std::unexpected(Error(*sErr));
    }
    auto rSession = m_pCore->acquire(c);
    if (!rSession) {
        return std::unexpected(rSession.error());
    }
    return std::make_shared<sql::Conn>(std::make_shared<ConnCore>(m_pCore, std::move(*rSession)));
}

Status DB::PingContext(const ContextPtr& ctx) {
    auto rConn = Conn(ctx);
    if (!rConn) {
        return std::unexpected(rConn.error());
    }
    Status st = (*rConn)->PingContext(ctx);
    Status stClose = (*rConn)->Close();
    return st ? stClose : st;
}

void DB::SetMaxIdleConns(std::size_t uMax) {
    m_pCore->setMaxIdle(uMax);
}

std::size_t DB::idleCount() const {
    return m_pCore->idleCount();
}

Status DB::Close() {
    return m_pCore->close();
}

std::string DB::toString() const {
    return addressText("sql.DB", this);
}

}  // namespace platform::sql
