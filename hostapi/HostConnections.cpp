// Connection handles: open, close, ping and cancel.
#include <quendralsql.h>

#include <chrono>
#include <map>
#include <string>

#include "hostapi/HostFrame.h"
#include "hostapi/HostHandles.h"
#include "hostapi/HostJSON.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Driver.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/Version.h"

using namespace hostapi;
using quendralsql::formatText;

extern "C" void goCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams,
                                   char** ppcError, uint64_t* puConnHandle) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{puConnHandle, "puConnHandle"}}))
            return;
        // The parameters carry the password and the logon data: every copy of them is
        // wiped, and only their masked form reaches a log line.
        const platform::SecretText sConnectParams(
            std::string_view(pcConnectParams ? pcConnectParams : ""));
        quendralsql::G_sVersionNumber.set(pcVersionNumber ? pcVersionNumber : "");
        // A text that is not one JSON object (a text nested too deeply included) shows as
        // kParamsNotShown.
        HOST_TRACE(uLog, "> enter goCreateConnection G_sVersionNumber=%v sConnectParams=%v",
                   quendralsql::G_sVersionNumber.get(),
                   quendralsql::maskConParamsJSON(sConnectParams.view()));
        auto leave = [&] { HOST_TRACE(uLog, "< leave goCreateConnection"); };
        // The text is read once, as goParseParams reads it; the pool opens its sessions
        // from the record read, each parameter once, so that they take the values read here.
        auto params = parseHostConParams(sConnectParams.view());
        if (!params) {
            setError(ppcError, params.error().text());
            return leave();
        }
        const platform::SecretText sDataSource = quendralsql::encodeConParams(*params);
        HOST_DEBUG(uLog, "goCreateConnection opening pool for driver %v with %v",
                   quendralsql::kDriverName, quendralsql::maskConParamsJSON(sDataSource.view()));
        auto pool = platform::sql::DB::Open(quendralsql::kDriverName, sDataSource.view());
        if (!pool) {
            setError(ppcError, pool.error().text());
            return leave();
        }
        HOST_DEBUG(uLog, "goCreateConnection calling pool.Conn pool=%v", (*pool)->toString());
        auto con = (*pool)->Conn(platform::Context::background());
        if (!con) {
            setError(ppcError, con.error().text());
            (void)(*pool)->Close();
            return leave();
        }
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        const std::uint64_t uConnHandle = nextConnHandle();
        *puConnHandle = uConnHandle;
        HOST_DEBUG(uLog, "goCreateConnection uConnHandle=%v con=%v context=%v cancel=%v",
                   uConnHandle, (*con)->toString(), addressOf(ctx), addressOf(cancel));
        fileConnection(uConnHandle, leasedConnection{*pool, *con, ctx, cancel});
        *ppcError = nullptr;
        leave();
    });
}

namespace {

// How long a close waits for the calls running on its connection once it has
// interrupted them: a little longer than an interrupted request awaits the
// answer to its Abort (10 seconds at most). A call still running then is past
// the driver's bounds (its host blocked in a log line, say); the close goes on
// without it, and what it finds of the connection afterwards is closed.
constexpr auto kRunningCallsWait = std::chrono::seconds(15);

// The first half of a close: the calls running on the connection are interrupted
// as goCancelRequest interrupts them, its result sets first marked to be closed
// without freeing their spool (the Logoff frees it), and the close waits for them
// to leave.
void interruptRunningCalls(std::uint64_t uLog, std::uint64_t uConnHandle,
                           const leasedConnection& entry) {
    // The close's deadline already stands on the session (Conn::BeginClose): it reaches the
    // waits for it on other threads too (the CANCEL of rows a cancel closes on the layer's
    // housekeeping thread).
    for (const auto& pRows : rowsOfConnection(uConnHandle))
        pRows->AvoidFreeingSpool();
    HOST_DEBUG(uLog, "goCloseConnection uConnHandle=%v calling context=%v cancel=%v", uConnHandle,
               addressOf(entry.m_ctxCancel), addressOf(entry.m_cancelFunc));
    if (entry.m_ctxCancel)
        entry.m_ctxCancel->cancelBecause(quendralsql::kCauseConnectionClosed);
    if (entry.m_cancelFunc)
        entry.m_cancelFunc();
    if (!entry.m_pCalls->waitUntilIdle(std::chrono::steady_clock::now() + kRunningCallsWait))
        HOST_DEBUG(uLog, "goCloseConnection uConnHandle=%v calls still running after %v s",
                   uConnHandle, kRunningCallsWait.count());
}

}  // namespace

extern "C" void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
    guarded(ppcError, [&] {
        HOST_TRACE(uLog, "> enter goCloseConnection uConnHandle=%v", uConnHandle);
        auto leave = [&] {
            HOST_TRACE(uLog, "< leave goCloseConnection uConnHandle=%v", uConnHandle);
        };
        // Of two concurrent closes only one begins the close, the other reports
        // the unknown handle; from here on no new call finds the handle.
        auto entry = beginClosingConnection(uConnHandle);
        if (!entry) {
            HOST_DEBUG(uLog, "goCloseConnection %v is not a valid connection pool handle",
                       uConnHandle);
            setError(ppcError, invalidConnText(uConnHandle));
            return leave();
        }
        // Every wait of the close, from here to its Logoff, on this thread or another, ends
        // by its one deadline, which begins now.
        entry->m_con->BeginClose();
        interruptRunningCalls(uLog, uConnHandle, *entry);
        (void)takeConnection(uConnHandle);
        HOST_DEBUG(uLog, "goCloseConnection delete from map uConnHandle=%v pool=%v con=%v",
                   uConnHandle, entry->m_pool->toString(), entry->m_con->toString());
        auto aOrphans = takeRowsOfConnection(uConnHandle);
        HOST_DEBUG(uLog, "goCloseConnection orphaned rows to close %v", aOrphans.size());
        platform::sql::Status rowsResult;
        for (auto& o : aOrphans) {
            HOST_DEBUG(uLog,
                       "goCloseConnection calling quendralRows.AvoidFreeingSpool uRowsHandle=%v "
                       "quendralRows=%v",
                       o.m_uRowsHandle, o.m_quendralRows->String());
            o.m_quendralRows->AvoidFreeingSpool();
            HOST_DEBUG(uLog, "goCloseConnection calling rows.Close uRowsHandle=%v rows=%v",
                       o.m_uRowsHandle, o.m_rows->toString());
            rowsResult = o.m_rows->Close();
            if (!rowsResult)
                HOST_DEBUG(uLog, "goCloseConnection rows.Close returned error %v",
                           rowsResult.error().text());
        }
        HOST_DEBUG(uLog, "goCloseConnection calling con.Close uConnHandle=%v con=%v", uConnHandle,
                   entry->m_con->toString());
        auto conResult = entry->m_con->Close();
        if (!conResult)
            HOST_DEBUG(uLog, "goCloseConnection con.Close returned error %v",
                       conResult.error().text());
        HOST_DEBUG(uLog, "goCloseConnection calling pool.Close uConnHandle=%v pool=%v", uConnHandle,
                   entry->m_pool->toString());
        auto poolResult = entry->m_pool->Close();
        if (ppcError) {
            if (!poolResult) {
                HOST_DEBUG(uLog, "goCloseConnection pool.Close returned error %v",
                           poolResult.error().text());
                setError(ppcError, poolResult.error().text());
            } else if (!conResult) {
                setError(ppcError, conResult.error().text());
            } else if (!rowsResult) {
                setError(ppcError, rowsResult.error().text());
            } else {
                *ppcError = nullptr;
            }
        }
        leave();
    });
}

extern "C" void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) {
    if (!pnStatus)
        return;
    try {
        waitForLibraryLoad();
        HOST_TRACE(uLog, "> enter goPingConnection uConnHandle=%v", uConnHandle);
        const auto call = enterConnection(uConnHandle);
        if (!call) {
            HOST_DEBUG(uLog, "goPingConnection %v is not a valid connection pool handle",
                       uConnHandle);
            *pnStatus = 0;
        } else {
            // Under the connection's context: a cancel or a close ends the wait.
            auto st = (*call)->m_con->PingContext((*call)->m_ctxCancel);
            if (!st)
                HOST_DEBUG(uLog, "goPingConnection con.PingContext returned error %v",
                           st.error().text());
            *pnStatus = st ? 1 : 0;
        }
        HOST_TRACE(uLog, "< leave goPingConnection uConnHandle=%v", uConnHandle);
    } catch (...) {
        *pnStatus = 0;
    }
}

extern "C" void goCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {}))
            return;
        HOST_TRACE(uLog, "> enter goCancelRequest uConnHandle=%v", uConnHandle);
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        auto old = swapContext(uConnHandle, ctx, cancel);
        if (!old) {
            cancel();
            HOST_DEBUG(uLog, "goCancelRequest %v is not a valid connection pool handle",
                       uConnHandle);
            setError(ppcError, invalidConnText(uConnHandle));
        } else {
            HOST_DEBUG(uLog, "goCancelRequest uConnHandle=%v new context=%v cancel=%v", uConnHandle,
                       addressOf(ctx), addressOf(cancel));
            HOST_DEBUG(uLog, "goCancelRequest uConnHandle=%v calling context=%v cancel=%v",
                       uConnHandle, addressOf(old->first), addressOf(old->second));
            if (old->second)
                old->second();
            HOST_DEBUG(uLog, "goCancelRequest uConnHandle=%v completed context=%v cancel=%v",
                       uConnHandle, addressOf(old->first), addressOf(old->second));
        }
        HOST_TRACE(uLog, "< leave goCancelRequest uConnHandle=%v", uConnHandle);
    });
}
