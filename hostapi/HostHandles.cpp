#include "hostapi/HostHandles.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "quendralsql/UtilFormat.h"

namespace hostapi {

namespace {

// One handle table: its counter, its map and its lock. The lock is held for a
// map operation and the copy of one entry only, so a plain mutex serves
// readers as well as a reader/writer lock would, at half the cost.
template <class Entry>
class HandleTable {
public:
    std::uint64_t next() { return m_uCount.fetch_add(1) + 1; }

    void file(std::uint64_t uHandle, Entry entry) {
        std::lock_guard lock(m_mutex);
        m_map[uHandle] = std::move(entry);
        changed();
    }

    std::optional<Entry> find(std::uint64_t uHandle) { return findCounted(uHandle).first; }

    // find, and the number of changes of the table the answer holds for.
    std::pair<std::optional<Entry>, std::uint64_t> findCounted(std::uint64_t uHandle) {
        std::lock_guard lock(m_mutex);
        const std::uint64_t uChanges = m_uChanges.load(std::memory_order_relaxed);
        auto it = m_map.find(uHandle);
        if (it == m_map.end())
            return {std::nullopt, uChanges};
        return {it->second, uChanges};
    }

    // How often entries were filed or taken out so far: while the number
    // stands, every answer of find stands.
    std::uint64_t changes() const { return m_uChanges.load(std::memory_order_acquire); }

    bool contains(std::uint64_t uHandle) {
        std::lock_guard lock(m_mutex);
        return m_map.contains(uHandle);
    }

    // Runs fn(entry) for every entry under the lock, the table unchanged.
    template <class F>
    void forEach(F&& fn) {
        std::lock_guard lock(m_mutex);
        for (const auto& [uHandle, entry] : m_map)
            fn(entry);
    }

    // Runs fn(entry or nullptr) under the lock, the table unchanged.
    template <class F>
    auto visit(std::uint64_t uHandle, F&& fn) {
        std::lock_guard lock(m_mutex);
        auto it = m_map.find(uHandle);
        return fn(it == m_map.end() ? nullptr : &it->second);
    }

    std::optional<Entry> take(std::uint64_t uHandle) {
        std::lock_guard lock(m_mutex);
        auto node = m_map.extract(uHandle);
        if (node.empty())
            return std::nullopt;
        changed();
        return std::move(node.mapped());
    }

    // Runs fn(map) under the write lock.
    template <class F>
    auto withMap(F&& fn) {
        std::lock_guard lock(m_mutex);
        changed();
        return fn(m_map);
    }

private:
    // Under m_mutex, before the lock is let go.
    void changed() { m_uChanges.fetch_add(1, std::memory_order_release); }

    std::mutex m_mutex;
    std::map<std::uint64_t, Entry> m_map;
    std::atomic<std::uint64_t> m_uCount{0};
    std::atomic<std::uint64_t> m_uChanges{0};
};

// The rows lookup a thread made last, kept between its fetches (see
// lookUpRowsOnThisThread). A take on the thread forgets it. The slot is reached through
// a plain pointer, one access to the thread's storage; its owner, reached
// only when the slot is made, frees it when the thread ends.
thread_local RowsLookup* t_pLastRows = nullptr;
struct LastRowsOwner {
    std::unique_ptr<RowsLookup> pSlot;
    ~LastRowsOwner() { t_pLastRows = nullptr; }
};
thread_local LastRowsOwner t_lastRowsOwner;

[[gnu::noinline]] RowsLookup& makeLastRowsSlot() {
    t_lastRowsOwner.pSlot = std::make_unique<RowsLookup>();
    t_pLastRows = t_lastRowsOwner.pSlot.get();
    return *t_pLastRows;
}

// Never destroyed: exports may still run on other threads while the process
// exits.
HandleTable<leasedConnection>& g_mapConnHandles() {
    static auto* s_p = new HandleTable<leasedConnection>;
    return *s_p;
}

HandleTable<activeRowPtr>& g_mapRowsHandles() {
    static auto* s_p = new HandleTable<activeRowPtr>;
    return *s_p;
}

}  // namespace

bool ConnectionCalls::enter() {
    std::lock_guard lock(m_mutex);
    if (m_bClosing)
        return false;
    ++m_uRunning;
    return true;
}

void ConnectionCalls::leave() {
    std::lock_guard lock(m_mutex);
    if (--m_uRunning == 0)
        m_cv.notify_all();
}

bool ConnectionCalls::beginClose() {
    std::lock_guard lock(m_mutex);
    return !std::exchange(m_bClosing, true);
}

bool ConnectionCalls::closing() const {
    std::lock_guard lock(m_mutex);
    return m_bClosing;
}

bool ConnectionCalls::waitUntilIdle(std::chrono::steady_clock::time_point tEnd) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_until(lock, tEnd, [this] { return m_uRunning == 0; });
}

std::string invalidConnText(std::uint64_t uConnHandle) {
    return quendralsql::formatText("%v is not a valid connection pool handle", uConnHandle);
}

std::string invalidRowsText(std::uint64_t uRowsHandle) {
    return quendralsql::formatText("%v is not a valid rows handle", uRowsHandle);
}

std::uint64_t nextConnHandle() {
    return g_mapConnHandles().next();
}

void fileConnection(std::uint64_t uConnHandle, leasedConnection entry) {
    g_mapConnHandles().file(uConnHandle, std::move(entry));
}

// The connection table's lock is taken before the lock of an entry's calls,
// never the other way round: a close that begins and a context swap are one
// step each, so a swap either comes before the close (whose cancel then ends
// the new context) or finds the close begun.
std::optional<ConnectionCall> enterConnection(std::uint64_t uConnHandle) {
    return g_mapConnHandles().visit(uConnHandle,
                                    [](const leasedConnection* p) -> std::optional<ConnectionCall> {
                                        if (!p || !p->m_pCalls->enter())
                                            return std::nullopt;
                                        return std::optional<ConnectionCall>(std::in_place, *p);
                                    });
}

bool connectionExists(std::uint64_t uConnHandle) {
    return g_mapConnHandles().contains(uConnHandle);
}

std::optional<leasedConnection> beginClosingConnection(std::uint64_t uConnHandle) {
    return g_mapConnHandles().visit(
        uConnHandle, [](const leasedConnection* p) -> std::optional<leasedConnection> {
            if (!p || !p->m_pCalls->beginClose())
                return std::nullopt;
            return *p;
        });
}

std::optional<leasedConnection> takeConnection(std::uint64_t uConnHandle) {
    return g_mapConnHandles().take(uConnHandle);
}

std::optional<std::pair<platform::ContextPtr, platform::CancelFunc>> swapContext(
    std::uint64_t uConnHandle, platform::ContextPtr ctx, platform::CancelFunc cancel) {
    return g_mapConnHandles().withMap(
        [&](auto& map) -> std::optional<std::pair<platform::ContextPtr, platform::CancelFunc>> {
            auto it = map.find(uConnHandle);
            if (it == map.end() || it->second.m_pCalls->closing())
                return std::nullopt;
            std::pair old{std::move(it->second.m_ctxCancel), std::move(it->second.m_cancelFunc)};
            it->second.m_ctxCancel = std::move(ctx);
            it->second.m_cancelFunc = std::move(cancel);
            return old;
        });
}

std::uint64_t nextRowsHandle() {
    return g_mapRowsHandles().next();
}

void fileRows(std::uint64_t uRowsHandle, activeRow entry) {
    g_mapRowsHandles().file(uRowsHandle, std::make_shared<const activeRow>(std::move(entry)));
}

activeRowPtr findRows(std::uint64_t uRowsHandle) {
    return g_mapRowsHandles().find(uRowsHandle).value_or(nullptr);
}

RowsLookup lookUpRowsOnThisThread(std::uint64_t uRowsHandle, RowsLookup** ppKept) {
    RowsLookup* pKept = t_pLastRows;
    if (!pKept) [[unlikely]]
        pKept = &makeLastRowsSlot();
    *ppKept = pKept;
    auto& table = g_mapRowsHandles();
    RowsLookup last = std::move(*pKept);
    if (last.entry && last.uHandle == uRowsHandle && last.uChanges == table.changes())
        return last;
    auto [entry, uChanges] = table.findCounted(uRowsHandle);
    return {uRowsHandle, uChanges, entry.value_or(nullptr)};
}

void forgetRowsOfThisThread() {
    if (RowsLookup* p = t_pLastRows)
        p->entry.reset();
}

activeRowPtr takeRows(std::uint64_t uRowsHandle) {
    forgetRowsOfThisThread();
    return g_mapRowsHandles().take(uRowsHandle).value_or(nullptr);
}

std::vector<std::shared_ptr<quendralsql::QuendralRows>> rowsOfConnection(
    std::uint64_t uConnHandle) {
    std::vector<std::shared_ptr<quendralsql::QuendralRows>> a;
    g_mapRowsHandles().forEach([&](const activeRowPtr& entry) {
        if (entry->m_uConnHandle == uConnHandle)
            a.push_back(entry->m_quendralRows);
    });
    return a;
}

std::vector<orphanedRows> takeRowsOfConnection(std::uint64_t uConnHandle) {
    forgetRowsOfThisThread();
    return g_mapRowsHandles().withMap([&](auto& map) {
        std::vector<orphanedRows> a;
        for (auto it = map.begin(); it != map.end();) {
            if (it->second->m_uConnHandle == uConnHandle) {
                a.push_back({it->first, it->second->m_rows, it->second->m_quendralRows});
                it = map.erase(it);
            } else {
                ++it;
            }
        }
        return a;
    });
}

}  // namespace hostapi
