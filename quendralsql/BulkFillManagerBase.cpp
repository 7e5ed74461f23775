/*
 * Gives a bulk-load job its watched port and the small pieces of state its other steps rely on.
 * The constructor wraps the given port, so requests sent through exec, query and helpSession
 * report their failures to noteTimedOut. That keeps the earliest time-out of the call in
 * m_optTimedOutAt, from which the tidy-up after an interruption is counted. Row errors are kept on
 * the application session, under the request text, not in the job.
 */
#include "quendralsql/BulkFillManagerBase.h"

#include <algorithm>
#include <chrono>

#include "quendralsql/QuendralConnection.h"

namespace quendralsql {

// Kept out of line so that it has a frame of its own: the stack lines are to begin at the caller,
// and inlining could shift which frame that is.
__attribute__((noinline)) std::string formatWarning(std::string_view sWarningCause,
                                                    std::string_view sText) {
    return formatStackTrace(sWarningCause, sText);
}

namespace {

// The job's sessions as its requests see them: every request that fails is shown to the job
// (noteTimedOut), which tells a time-out of the session's own timer from it. The job owns the
// port, and the port lives no longer than the job.
class timeOutWatchingPort final : public bulkSessionPort {
public:
    // May only store the reference. It runs from the job's member initialisers, when members
    // declared after m_port, such as m_optTimedOutAt, do not exist yet.
    timeOutWatchingPort(std::shared_ptr<bulkSessionPort> inner, bulkFillManagerBase& job)
        : m_inner(std::move(inner)), m_job(job) {}

    Result<std::shared_ptr<quendralConnection>> open(const platform::SecretMap& mapParams,
                                                     const platform::ContextPtr& ctx) override {
        return m_inner->open(mapParams, ctx);
    }
    Result<std::uint64_t> exec(quendralConnection& con, const platform::ContextPtr& ctx,
                               const std::string& sSQL,
                               const platform::sql::driver::NamedValues& aArgs) override {
        // Taken in a statement of its own because C++ leaves the order of evaluating arguments
        // open: inside the call below, the clock could be read after the request had already run.
        const SteadyTime tBegan = std::chrono::steady_clock::now();
        return watched(tBegan, m_inner->exec(con, ctx, sSQL, aArgs));
    }
    Result<bulkQueryResult> query(quendralConnection& con, const platform::ContextPtr& ctx,
                                  const std::string& sSQL) override {
        const SteadyTime tBegan = std::chrono::steady_clock::now();
        return watched(tBegan, m_inner->query(con, ctx, sSQL));
    }
    Status close(quendralConnection& con, const platform::ContextPtr& ctx) override {
        return m_inner->close(con, ctx);
    }
    // Has to be forwarded, since the interface's default answers true and would hide a dropped
    // session.
    bool isUsable(quendralConnection& con) override { return m_inner->isUsable(con); }
    Result<std::vector<platform::sql::Value>> helpSession(
        quendralConnection& con, const platform::ContextPtr& ctx) override {
        const SteadyTime tBegan = std::chrono::steady_clock::now();
        return watched(tBegan, m_inner->helpSession(con, ctx));
    }
    Result<preparedInsert> prepareInsert(quendralConnection& appCon,
                                         const platform::ContextPtr& ctx,
                                         const std::string& sNativeSQL) override {
        return m_inner->prepareInsert(appCon, ctx, sNativeSQL);
    }
    bool sleep(const platform::ContextPtr& ctx, std::chrono::milliseconds d) override {
        return m_inner->sleep(ctx, d);
    }

private:
    // Passes the result on unchanged, whatever its value type; a failure is only noted on the way.
    template <class R>
    R watched(SteadyTime tBegan, R r) {
        if (!r)
            m_job.noteTimedOut(r.error(), tBegan);
        return r;
    }

    std::shared_ptr<bulkSessionPort> m_inner;
    // A plain reference, because the job owns this port: a shared_ptr back to it would keep both
    // alive for good.
    bulkFillManagerBase& m_job;
};

}  // namespace

bulkFillManagerBase::bulkFillManagerBase(const bulkFillRequest& request, quendralConnection& appCon,
                                         platform::ContextPtr ctx,
                                         std::shared_ptr<bulkSessionPort> port)
    : m_ctx(std::move(ctx)),
      m_request(request),
      m_appCon(appCon),
      m_port(std::make_shared<timeOutWatchingPort>(std::move(port), *this)) {}

void bulkFillManagerBase::noteTimedOut(const Error& err, SteadyTime tBegan) {
    if (m_request.uRequestTimeout == 0 || getErrorCode(err) != kErrRequestTimeout)
        return;
    // With a time-out of 30 s and a request begun at second 100, a failure seen at 130.4 is dated
    // 130, so the delay in noticing it does not count; one seen at 129.9 keeps that time. A later
    // request timing out at 145 then changes nothing, as the earliest moment stands until
    // setRequestContext clears it.
    const SteadyTime tTimedOut = std::min(std::chrono::steady_clock::now(),
                                          tBegan + std::chrono::seconds(m_request.uRequestTimeout));
    if (!m_optTimedOutAt || tTimedOut < *m_optTimedOutAt)
        m_optTimedOutAt = tTimedOut;
}

std::string bulkFillManagerBase::String() const {
    return formatText("bulkFillManagerBase=%p key=%v", static_cast<const void*>(this),
                      m_request.sNativeSQL);
}

Result<std::uint64_t> bulkFillManagerBase::exec(quendralConnection& con, const std::string& sSQL,
                                                const platform::sql::driver::NamedValues& aArgs) {
    // m_ctx is read at each call, so a context exchanged between two requests governs the next
    // one.
    return m_port->exec(con, m_ctx, sSQL, aArgs);
}

Result<bulkQueryResult> bulkFillManagerBase::query(quendralConnection& con,
                                                   const std::string& sSQL) {
    return m_port->query(con, m_ctx, sSQL);
}

// Forgets the load but not the job: sessions, table names, the dealing index and the time-out
// record stay. m_uEndedRowCount and m_loadStage are lost here, so whatever an answer needs from
// them must be read first.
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
    // Looked up with find, as operator[] would add an empty entry to the application session's map
    // just by counting.
    const auto it = m_appCon.m_mapRequestToErrors.find(m_request.sNativeSQL);
    return it == m_appCon.m_mapRequestToErrors.end() ? 0 : it->second.size();
}

void bulkFillManagerBase::storeRowErrors(std::vector<std::string> asErrors) {
    // Replaces the errors stored earlier for the same request text instead of adding to them; an
    // empty list brings the count back to 0.
    m_appCon.m_mapRequestToErrors[m_request.sNativeSQL] = std::move(asErrors);
}

}  // namespace quendralsql
