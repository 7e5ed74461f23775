// The two handle tables of the host interface.
//
//   connection handle -> leasedConnection   (pool, dedicated connection,
//                                            current cancellable context)
//   rows handle       -> activeRow          (connection handle, generic rows,
//                                            the driver's rows)
//
// Handles come from two process-wide counters (first 1, never reused). Each
// table has its own lock, held only for the table operation: never together,
// never while the generic layer or the driver runs. Taking an entry out is one
// step under the lock, so of two closes of one handle exactly one gets the
// entry. A rows entry is shared, not copied; a fetch loop finds its entry
// through the thread's last lookup, which holds while the table is unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/sql.h"

namespace quendralsql {
class QuendralRows;
}

namespace hostapi {

struct leasedConnection {
    std::shared_ptr<platform::sql::DB> m_pool;
    std::shared_ptr<platform::sql::Conn> m_con;
    platform::ContextPtr m_ctxCancel;
    platform::CancelFunc m_cancelFunc;
};

struct activeRow {
    std::uint64_t m_uConnHandle = 0;
    std::shared_ptr<platform::sql::Rows> m_rows;
    std::shared_ptr<quendralsql::QuendralRows> m_quendralRows;
    // The driver's rows m_rows steps: m_quendralRows, or the rows a bulk
    // export hands back in their place (nullptr: rows of another class).
    std::shared_ptr<quendralsql::QuendralRows> m_steppedRows;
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
// A copy of the entry (read lock).
std::optional<leasedConnection> findConnection(std::uint64_t uConnHandle);
bool connectionExists(std::uint64_t uConnHandle);
// Takes the entry out (write lock); none when another call took it first.
std::optional<leasedConnection> takeConnection(std::uint64_t uConnHandle);
// Installs a new context and cancel function; returns the old pair, or none
// for an unknown handle.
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

struct orphanedRows {
    std::uint64_t m_uRowsHandle = 0;
    std::shared_ptr<platform::sql::Rows> m_rows;
    std::shared_ptr<quendralsql::QuendralRows> m_quendralRows;
};
// Takes out every entry of the connection, in handle order.
std::vector<orphanedRows> takeRowsOfConnection(std::uint64_t uConnHandle);

}  // namespace hostapi
