// The installer of the driver's process-wide services (see StartupState.h).
#include <array>
#include <mutex>
#include <variant>

#include "quendralsql/BrowserAuth.h"
#include "quendralsql/BulkDrainManagerBase.h"
#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkJob.h"
#include "quendralsql/CertChecker.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/DecryptPass.h"
#include "quendralsql/Driver.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/StartupState.h"

namespace quendralsql {

namespace {

// The bulk-job closer: each job of a closing session, of either kind.
MaybeError closeEachBulkJob(quendralConnection& con, bulkJob& job) {
    // The visitor's generic lambda is compiled once for each pointer type the variant can hold, so
    // overload resolution picks the matching closeBulkJob. It passes a raw pointer and leaves the
    // variant's own pointer in place, so the job remains owned by the caller's bulkJob.
    return std::visit([&con](const auto& pJob) { return closeBulkJob(con, pJob.get()); }, job);
}

// Runs inside installDriverServices' call_once, so it needs no locking of its own. A service added
// here also needs a row in kDriverServices, or a missing installation would not show there.
void installEachService() {
    installQuenssoShim();
    installCertificateCheck();
    installDecryptPass();
    installBrowserLogon();
    setSessionCommandExecutor(&executeSessionCommand);
    setSessionRequestExecutor(&executeSessionCommandThroughRequest);
    setBulkJobCloser(&closeEachBulkJob);
    bulkFillMakerService().exchange(&makeBulkFillManager);
    bulkDrainMakerService().exchange(&makeBulkDrainManager);
    setAsynchronousAbortHandler(&executeAsynchronousAbort);
    // A name already taken by another driver leaves this one unregistered,
    // which the layer reports as an unknown driver on open.
    (void)registerQuendralDriver();
}

// In each row a true answer means "not installed"; the last row negates its call because
// quendralDriverRegistered answers the other way round. The lambdas capture nothing and ask when
// they are called, so the table can be constexpr and still report the present state. The array
// size must change together with the rows.
constexpr std::array<DriverService, 11> kDriverServices{{
    {"security shim", true, [] { return securityShimService().isStandIn(); }},
    {"certificate check", true, [] { return certificateCheckService().isStandIn(); }},
    {"password decryptor", true, [] { return passwordDecryptorService().isStandIn(); }},
    {"browser logon", true, [] { return browserLogonService().isStandIn(); }},
    {"session command executor", true, [] { return sessionCommandExecutorService().isStandIn(); }},
    {"session request executor", true, [] { return sessionRequestExecutorService().isStandIn(); }},
    {"bulk-job closer", true, [] { return bulkJobCloserService().isStandIn(); }},
    {"bulk-load maker", true, [] { return bulkFillMakerService().isStandIn(); }},
    {"bulk-export maker", true, [] { return bulkDrainMakerService().isStandIn(); }},
    {"asynchronous abort", true, [] { return asynchronousAbortService().isStandIn(); }},
    {"driver registration", true, [] { return !quendralDriverRegistered(); }},
}};

}  // namespace

// Callers that arrive while the first one is still installing wait in call_once, so the services
// are in place for whoever returns from here. If the installer threw, the flag would stay unset
// and the next call would run it again.
void installDriverServices() {
    static std::once_flag s_once;
    std::call_once(s_once, installEachService);
}

// The span views a table with static storage, so it stays valid after the call.
std::span<const DriverService> driverServices() {
    return kDriverServices;
}

}  // namespace quendralsql
