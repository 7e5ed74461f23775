#include "quendralsql/BulkJob.h"

#include <chrono>

#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRows.h"

namespace quendralsql {

namespace {

Error bulkUnavailable(const QuendralRows& rows, std::string_view sKind) {
    return rows.con().makeDriverError(std::nullopt, "%v jobs are not available in this driver",
                                      sKind);
}

Result<std::shared_ptr<bulkFillManager>> bulkFillMakerStandIn(QuendralRows& rows,
                                                              const platform::ContextPtr&) {
    return fail(bulkUnavailable(rows, "BulkFill"));
}

Result<std::shared_ptr<bulkDrainManager>> bulkDrainMakerStandIn(QuendralRows& rows,
                                                                const platform::ContextPtr&) {
    return fail(bulkUnavailable(rows, "BulkDrain"));
}

}  // namespace

ServiceSlot<BulkFillMaker>& bulkFillMakerService() {
    static ServiceSlot<BulkFillMaker> s_slot(&bulkFillMakerStandIn);
    return s_slot;
}

ServiceSlot<BulkDrainMaker>& bulkDrainMakerService() {
    static ServiceSlot<BulkDrainMaker> s_slot(&bulkDrainMakerStandIn);
    return s_slot;
}

namespace {

// A job closes under a context of its own, bounded as a Logoff is: the request it
// last ran for may have been cancelled or have run out of time, and a stalled
// session must not hold the close for good.
class JobTidyingContext {
public:
    JobTidyingContext(const quendralConnection& con, bulkManager& job) {
        auto [ctx, cancel] = tidyingContext(con);
        m_cancel = std::move(cancel);
        job.setRequestContext(std::move(ctx));
    }
    ~JobTidyingContext() { m_cancel(); }
    JobTidyingContext(const JobTidyingContext&) = delete;
    JobTidyingContext& operator=(const JobTidyingContext&) = delete;

private:
    platform::CancelFunc m_cancel;
};

}  // namespace

MaybeError closeBulkJob(quendralConnection& con, bulkFillManager* pJob) {
    if (!pJob || !pJob->Value())
        return std::nullopt;
    const JobTidyingContext tidying(con, *pJob);
    MaybeError chain;
    if (pJob->bulkfilling())
        chain = errorOf(pJob->rollbackBulkFill());
    return con.chainErrors(chain, errorOf(pJob->closeBulkFill()));
}

MaybeError closeBulkJob(quendralConnection& con, bulkDrainManager* pJob) {
    if (!pJob || !pJob->Value())
        return std::nullopt;
    const JobTidyingContext tidying(con, *pJob);
    return errorOf(pJob->closeBulkDrain());
}

}  // namespace quendralsql
