/*
 * Maps handles to shared rows objects in one table guarded by a reader-writer lock. Registering
 * and unregistering take the lock exclusively, while lookups share it and can run side by side. An
 * entry keeps its rows object alive until it is unregistered.
 */
#include "quendralsql/QuendralRowsRegistry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "quendralsql/Log.h"

namespace quendralsql {

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<QuendralRows>> map;
};

// Made on first use, so that registrations from static initialisers of other
// files never find it unmade.
Registry& g_rowsHandles() {
    static Registry s_registry;
    return s_registry;
}

}  // namespace

Status registerRowsHandle(const ErrorOrigin& origin, std::uint64_t uRowsHandle,
                          std::shared_ptr<QuendralRows> pRows) {
    // Handle 0 or null rows count as success, so an ok status does not prove that an entry exists.
    if (uRowsHandle == 0 || !pRows)
        return ok();
    Registry& r = g_rowsHandles();
    std::unique_lock lock(r.mutex);
    // try_emplace leaves an existing entry as it is, so registering the same object again succeeds
    // and only a different one conflicts.
    const auto [it, bInserted] = r.map.try_emplace(uRowsHandle, pRows);
    if (!bInserted && it->second != pRows)
        return fail(makeDriverErrorCode(origin, std::nullopt, kErrRowsHandleConflict,
                                        "Rows handle %v is already in use by open rows",
                                        uRowsHandle));
    return ok();
}

void unregisterRowsHandle(std::uint64_t uRowsHandle, const QuendralRows* pRows) {
    Registry& r = g_rowsHandles();
    std::unique_lock lock(r.mutex);
    const auto it = r.map.find(uRowsHandle);
    if (it != r.map.end() && it->second.get() == pRows)
        r.map.erase(it);
}

std::shared_ptr<QuendralRows> QuendralRowsFromHandle(std::uint64_t uLog,
                                                     std::uint64_t uRowsHandle) {
    TraceScope trace(uLog, "QuendralRowsFromHandle");
    trace.enter("uRowsHandle=%v", uRowsHandle);
    Registry& r = g_rowsHandles();
    std::shared_lock lock(r.mutex);
    const auto it = r.map.find(uRowsHandle);
    // The shared pointer is copied before the lock is released, so a concurrent removal cannot
    // destroy the object first.
    return it == r.map.end() ? nullptr : it->second;
}

}  // namespace quendralsql
