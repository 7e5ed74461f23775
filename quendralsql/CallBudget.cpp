#include "quendralsql/CallBudget.h"

#include <algorithm>
#include <mutex>

#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"

namespace quendralsql {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

SteadyTime interruptedWaitEnd(SteadyTime tInterrupted, bool bTimedOut,
                              std::optional<Clock::duration> ownWait) {
    Clock::duration wait = kCancelledAbortReplyWait;
    if (bTimedOut)
        wait = ownWait.value_or(Clock::duration::zero());
    else if (ownWait)
        wait = std::min<Clock::duration>(wait, *ownWait);
    return tInterrupted + std::max<Clock::duration>(wait, kMinAbortReplyWait);
}

SteadyTime abortReplyDeadline(const platform::ContextPtr& ctx, std::string_view sContextError,
                              SteadyTime sent) {
    const SteadyTime now = Clock::now();
    const std::optional<SteadyTime> deadline = ctx ? ctx->deadline() : std::nullopt;
    const bool bTimedOut = sContextError == platform::kContextDeadlineExceeded;
    std::optional<Clock::duration> ownWait;
    if (deadline)
        ownWait = *deadline - (bTimedOut ? sent : now);
    return interruptedWaitEnd(now, bTimedOut, ownWait);
}

std::chrono::seconds tidyingWait(const quendralConnection& con) {
    const std::uint32_t uTimeout = con.m_params ? con.m_params->M_uRequestTimeout : 0;
    return uTimeout > 0 ? std::chrono::seconds(uTimeout) : kTidyingReplyWait;
}

namespace {

// When the close under way on this thread began.
thread_local std::optional<std::chrono::steady_clock::time_point> t_closeBegan;

}  // namespace

CloseUnderWay::CloseUnderWay() : m_before(t_closeBegan) {
    if (!t_closeBegan)
        t_closeBegan = std::chrono::steady_clock::now();
}

CloseUnderWay::~CloseUnderWay() {
    t_closeBegan = m_before;
}

std::chrono::steady_clock::time_point CloseUnderWay::began() const {
    return *t_closeBegan;
}

void beginClose(quendralConnection& con, std::chrono::steady_clock::time_point tBegan) {
    std::lock_guard lock(con.m_mutexClosing);
    if (con.m_optCloseDeadline)
        return;
    const auto deadline = tBegan + tidyingWait(con);
    con.m_optCloseDeadline = deadline;
    con.m_ctxCloseTimer = platform::Context::withDeadline(platform::Context::background(), deadline).first;
    std::weak_ptr<platform::Context> weakClosing = con.m_ctxClosing;
    con.m_ctxCloseTimer->onDone([weakClosing] {
        if (auto closing = weakClosing.lock())
            closing->finish(platform::ContextState::DeadlineExceeded);
    });
}

std::optional<std::chrono::steady_clock::time_point> closeDeadline(const quendralConnection& con) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
        std::lock_guard lock(con.m_mutexClosing);
        deadline = con.m_optCloseDeadline;
    }
    if (t_closeBegan) {
        const auto onThisThread = *t_closeBegan + tidyingWait(con);
        deadline = deadline ? std::min(*deadline, onThisThread) : onThisThread;
    }
    return deadline;
}

std::pair<platform::ContextPtr, platform::CancelFunc> tidyingContext(
    const quendralConnection& con, const platform::ContextPtr& parent) {
    auto deadline = std::chrono::steady_clock::now() + tidyingWait(con);
    if (const auto closing = closeDeadline(con))
        deadline = std::min(deadline, *closing);
    return platform::Context::withDeadline(parent ? parent : platform::Context::background(),
                                           deadline);
}

SteadyTime interruptedCallDeadline(const quendralConnection& con, SteadyTime tInterrupted,
                                   std::uint32_t uRequestTimeout) {
    std::optional<Clock::duration> ownWait;
    if (uRequestTimeout > 0)
        ownWait = std::chrono::seconds(uRequestTimeout);
    auto deadline = interruptedWaitEnd(tInterrupted, false, ownWait);
    if (const auto closing = closeDeadline(con))
        deadline = std::min(deadline, *closing);
    return deadline;
}

std::pair<platform::ContextPtr, platform::CancelFunc> finishingCommitContext(
    const quendralConnection& con, const platform::ContextPtr& ctx, std::uint32_t uRequestTimeout) {
    const auto tNow = Clock::now();
    auto deadline = std::max(
        interruptedCallDeadline(con, ctx && ctx->doneAt() ? *ctx->doneAt() : tNow, uRequestTimeout),
        tNow + kMinAbortReplyWait);
    if (const auto closing = closeDeadline(con))
        deadline = std::min(deadline, *closing);
    return platform::Context::withDeadline(platform::Context::background(), deadline);
}

TidyingDeadlineScope::TidyingDeadlineScope(quendralConnection& con, const platform::ContextPtr& ctx)
    : m_con(con), m_before(con.m_tidyingDeadline) {
    if (ctx && ctx->deadline())
        m_con.m_tidyingDeadline = ctx->deadline();
}

TidyingDeadlineScope::~TidyingDeadlineScope() {
    m_con.m_tidyingDeadline = m_before;
}

}  // namespace quendralsql
