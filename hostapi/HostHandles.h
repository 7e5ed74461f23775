// The two handle tables of the host interface.
//
//   connection handle -> leasedConnection   (pool, dedicated connection,
//                                            current cancellable context,
//                                            the calls running on it)
//   rows handle       -> activeRow          (connection handle, generic rows,
//                                            the driver's rows)
//
// Handles come from two process-wide counters (first 1, never reused). Each
// table has its own lock, held only for the table operation: never together,
// never while the generic layer or the driver runs. Taking an entry out is one
// step under the lock, so of two closes of one handle exactly one gets the
// entry. A rows entry is shared, not copied; a fetch loop finds its entry
// through the thread's last lookup, which holds while the table is unchanged.
//
// A connection's close begins before its entry is taken out: from then on no
// call finds the connection (a call that looks it up gets the unknown handle,
// having sent nothing), while the calls that found it before finish on it and
// the close waits for them to leave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/sql.h"

namespace quendralsql {
class QuendralRows;
}

namespace hostapi {

// The calls running on one connection, and whether its close has begun.
class ConnectionCalls {
public:
    // A call begins on the connection; false once its close has begun.
    bool enter();
    void leave();
    // The close begins: no call enters from now on. False when it had begun.
    bool beginClose();
    bool closing() const;
    // Waits until no call runs, at most until tEnd; whether none runs.
    bool waitUntilIdle(std::chrono::steady_clock::time_point tEnd);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_uRunning = 0;
    bool m_bClosing = false;
};

struct leasedConnection {
    std::shared_ptr<platform::sql::DB> m_pool;
    std::shared_ptr<platform::sql::Conn> m_con;
    platform::ContextPtr m_ctxCancel;
    platform::CancelFunc m_cancelFunc;
    std::shared_ptr<ConnectionCalls> m_pCalls = std::make_shared<ConnectionCalls>();
};

// A call running on a connection: the entry as the call found it. The
// connection's close waits for the call until it goes out of scope.
class ConnectionCall {
public:
    explicit ConnectionCall(leasedConnection entry) : m_entry(std::move(entry)) {}
    ConnectionCall(ConnectionCall&& other) noexcept : m_entry(std::move(other.m_entry)) {}
    ConnectionCall(const ConnectionCall&) = delete;
    ConnectionCall& operator=(const ConnectionCall&) = delete;
    ConnectionCall& operator=(ConnectionCall&&) = delete;
    ~ConnectionCall() {
        if (m_entry.m_pCalls)
            m_entry.m_pCalls->leave();
    }

    const leasedConnection& operator*() const { return m_entry; }
    const leasedConnection* operator->() const { return &m_entry; }

private:
    leasedConnection m_entry;
};

// The turn of the calls on one rows handle (goResultMetaData, goResultPOSIXlt, goFetchRow,
// goNextResult): they are served one after another, so that each answers as it would in
// some order of them (a fetch that comes after the end sees the end). goCloseRows takes no
// turn: it ends a fetch that waits for the database. An entry is moved only before it is
// filed, when no call can hold its turn: the move makes a fresh one.
//
// A fetch loop takes the turn once per row, nearly always with nobody else on the handle:
// then taking it is one atomic step and giving it back another. A call that finds it taken
// marks that it waits and sleeps on the word; the call that gives back a marked turn wakes
// one waiter, which takes the turn with the mark kept (others may still wait).
class RowsTurn {
public:
    RowsTurn() = default;
    RowsTurn(RowsTurn&&) noexcept {}
    RowsTurn(const RowsTurn&) = delete;
    RowsTurn& operator=(const RowsTurn&) = delete;
    RowsTurn& operator=(RowsTurn&&) = delete;

    // The turn of one call, given back when it goes out of scope.
    class Held {
    public:
        explicit Held(const RowsTurn& turn) : m_turn(turn) { m_turn.acquire(); }
        ~Held() { m_turn.release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        const RowsTurn& m_turn;
    };

    // Waits for the calls that took the turn before; the turn is this call's while the
    // result lives.
    [[nodiscard]] Held take() const { return Held(*this); }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kWaitedFor = 2;  // taken, and a call may wait for it

    void acquire() const {
        std::uint32_t uFree = kFree;
        if (!m_uState.compare_exchange_strong(uFree, kTaken, std::memory_order_acquire,
                                              std::memory_order_relaxed)) [[unlikely]]
            acquireSlowly();
    }
    [[gnu::noinline]] void acquireSlowly() const {
        while (m_uState.exchange(kWaitedFor, std::memory_order_acquire) != kFree)
            m_uState.wait(kWaitedFor, std::memory_order_relaxed);
    }
    void release() const {
        if (m_uState.exchange(kFree, std::memory_order_release) == kWaitedFor) [[unlikely]]
            m_uState.notify_one();
    }

    mutable std::atomic<std::uint32_t> m_uState{kFree};
};

struct activeRow {
    std::uint64_t m_uConnHandle = 0;
    std::shared_ptr<platform::sql::Rows> m_rows;
    std::shared_ptr<quendralsql::QuendralRows> m_quendralRows;
    // The driver's rows m_rows steps: m_quendralRows, or the rows a bulk
    // export hands back in their place (nullptr: rows of another class).
    std::shared_ptr<quendralsql::QuendralRows> m_steppedRows;
    RowsTurn m_turn;
};

// How log lines show a context and a cancel function: the address of the
// object at hand (nullptr: none).
inline const void* addressOf(const platform::ContextPtr& ctx) {
    return ctx.get();
}
inline const void* addressOf(const platform::CancelFunc& cancel) {
    return cancel ? static_cast<const void*>(&cancel) : nullptr;
}

// The texts of unknown handles.
std::string invalidConnText(std::uint64_t uConnHandle);
std::string invalidRowsText(std::uint64_t uRowsHandle);

// ---- connections ------------------------------------------------------------------------

std::uint64_t nextConnHandle();
void fileConnection(std::uint64_t uConnHandle, leasedConnection entry);
// A call begins on the connection: none for an unknown handle or one whose
// close has begun.
std::optional<ConnectionCall> enterConnection(std::uint64_t uConnHandle);
bool connectionExists(std::uint64_t uConnHandle);
// The close of the connection begins (see ConnectionCalls::beginClose): a copy
// of the entry, its context the one current from now on; none for an unknown
// handle or one whose close began before, so of two closes one goes on.
std::optional<leasedConnection> beginClosingConnection(std::uint64_t uConnHandle);
// Takes the entry out; none when it is not there.
std::optional<leasedConnection> takeConnection(std::uint64_t uConnHandle);
// Installs a new context and cancel function; returns the old pair, or none
// for an unknown handle or one whose close has begun.
std::optional<std::pair<platform::ContextPtr, platform::CancelFunc>> swapContext(
    std::uint64_t uConnHandle, platform::ContextPtr ctx, platform::CancelFunc cancel);

// ---- rows -----------------------------------------------------------------------------

std::uint64_t nextRowsHandle();
using activeRowPtr = std::shared_ptr<const activeRow>;
void fileRows(std::uint64_t uRowsHandle, activeRow entry);
// The entry, or nullptr for an unknown handle.
activeRowPtr findRows(std::uint64_t uRowsHandle);
// findRows for a loop of calls on one thread. The thread keeps its last
// lookup (a fetch files it in the thread's slot after a row); while the table
// has not changed since, the next lookup of the same handle is that one,
// taken without the table's lock or a new reference. A lookup holds a
// reference of its own, so the entry stays valid while the caller has it.
struct RowsLookup {
    std::uint64_t uHandle = 0;
    std::uint64_t uChanges = 0;  // the table's changes when it was looked up
    activeRowPtr entry;          // nullptr: unknown handle
};
// The lookup of the handle for a call on this thread, and in *ppKept the
// thread's slot, where the caller files a lookup for the thread's next call:
// the slot's own lookup (moved out of it) while it holds. One access to the
// thread's storage per call, which is not free in a position-independent
// library.
RowsLookup lookUpRowsOnThisThread(std::uint64_t uRowsHandle, RowsLookup** ppKept);
// Lets go of the thread's kept lookup (takeRows and takeRowsOfConnection do).
void forgetRowsOfThisThread();
activeRowPtr takeRows(std::uint64_t uRowsHandle);

// The driver's rows of the connection's entries (the table stays as it is).
std::vector<std::shared_ptr<quendralsql::QuendralRows>> rowsOfConnection(std::uint64_t uConnHandle);

struct orphanedRows {
    std::uint64_t m_uRowsHandle = 0;
    std::shared_ptr<platform::sql::Rows> m_rows;
    std::shared_ptr<quendralsql::QuendralRows> m_quendralRows;
};
// Takes out every entry of the connection, in handle order.
std::vector<orphanedRows> takeRowsOfConnection(std::uint64_t uConnHandle);

}  // namespace hostapi
