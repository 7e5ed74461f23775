#include "quendralsql/BulkJob.h"

#include "quendralsql/QuendralConnection.h"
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

MaybeError closeBulkJob(quendralConnection& con, bulkFillManager* pJob) {
    if (!pJob || !pJob->Value())
        return std::nullopt;
    MaybeError chain;
    if (pJob->bulkfilling())
        chain = errorOf(pJob->rollbackBulkFill());
    return con.chainErrors(chain, errorOf(pJob->closeBulkFill()));
}

MaybeError closeBulkJob(quendralConnection&, bulkDrainManager* pJob) {
    if (!pJob || !pJob->Value())
        return std::nullopt;
    return errorOf(pJob->closeBulkDrain());
}

}  // namespace quendralsql
