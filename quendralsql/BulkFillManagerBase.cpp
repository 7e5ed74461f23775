#include "quendralsql/BulkFillManagerBase.h"

#include "quendralsql/QuendralConnection.h"

namespace quendralsql {

__attribute__((noinline)) std::string formatWarning(std::string_view sWarningCause,
                                                    std::string_view sText) {
    return formatStackTrace(sWarningCause, sText);
}

bulkFillManagerBase::bulkFillManagerBase(const bulkFillRequest& request, quendralConnection& appCon,
                                         platform::ContextPtr ctx,
                                         std::shared_ptr<bulkSessionPort> port)
    : m_ctx(std::move(ctx)), m_request(request), m_appCon(appCon), m_port(std::move(port)) {}

std::string bulkFillManagerBase::String() const {
    return formatText("bulkFillManagerBase=%p key=%v", static_cast<const void*>(this),
                      m_request.sNativeSQL);
}

Result<std::uint64_t> bulkFillManagerBase::exec(quendralConnection& con, const std::string& sSQL,
                                                const platform::sql::driver::NamedValues& aArgs) {
    return m_port->exec(con, m_ctx, sSQL, aArgs);
}

Result<bulkQueryResult> bulkFillManagerBase::query(quendralConnection& con,
                                                   const std::string& sSQL) {
    return m_port->query(con, m_ctx, sSQL);
}

void bulkFillManagerBase::resetLoadState() {
    m_bBulkfilling = false;
    m_uNumTotalRowsSent = 0;
    m_nCurrentRowNumber = 0;
    m_bCheckBulkfillErrorTable2 = false;
    m_uRowsReported = 0;
    m_loadStage = LoadStage::None;
    m_uEndedRowCount = 0;
}

std::size_t bulkFillManagerBase::getErrorCount() const {
    const auto it = m_appCon.m_mapRequestToErrors.find(m_request.sNativeSQL);
    return it == m_appCon.m_mapRequestToErrors.end() ? 0 : it->second.size();
}

void bulkFillManagerBase::storeRowErrors(std::vector<std::string> asErrors) {
    m_appCon.m_mapRequestToErrors[m_request.sNativeSQL] = std::move(asErrors);
}

}  // namespace quendralsql
