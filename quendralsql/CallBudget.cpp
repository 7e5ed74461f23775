/*
 * Works out when waits must end, as points on the steady clock or as contexts that end there.
 * Bounds are combined by taking the earlier, and an absent one limits nothing. A final end travels
 * as a value inside the context and is read back with finalEnd. The close's deadline is kept on
 * the connection under m_mutexClosing: beginClose sets it once and starts a timer that finishes
 * m_ctxClosing, to which the tidying and settling contexts are joined, so that those made before
 * the close end by it too.
 */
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
    // The floor comes last, so a zero or negative wait still gives one second. A cancel with 40 s
    // left waits 10 s, with 3 s left 3 s, with 200 ms left 1 s.
    return tInterrupted + std::max<Clock::duration>(wait, kMinAbortReplyWait);
}

namespace {

// What a final budget holds: its end, when it has one.
struct FinalEnd {
    std::optional<SteadyTime> end;
};

// The key under which a context carries its final end.
constexpr char kFinalEndKey = 0;

std::optional<SteadyTime> earliest(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
    // Empty means no limit here, whereas std::min on the optionals themselves would rank empty as
    // the earliest.
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

SteadyTime notPast(SteadyTime t, std::optional<SteadyTime> limit) {
    return limit ? std::min(t, *limit) : t;
}

}  // namespace

std::pair<platform::ContextPtr, platform::CancelFunc> withFinalEnd(
    const platform::ContextPtr& parent) {
    const platform::ContextPtr& base = parent ? parent : platform::Context::background();
    // A final budget inside a final one keeps the earlier end.
    auto end = earliest(base->deadline(), finalEnd(base));
    // Stored even when end is empty: isFinal tests for the value's presence, not for an end.
    return platform::Context::withValue(base, &kFinalEndKey,
                                        std::make_shared<const FinalEnd>(FinalEnd{end}));
}

bool isFinal(const platform::ContextPtr& ctx) {
    return ctx && ctx->value(&kFinalEndKey) != nullptr;
}

std::optional<SteadyTime> finalEnd(const platform::ContextPtr& ctx) {
    if (!ctx)
        return std::nullopt;
    const auto pFinal = std::static_pointer_cast<const FinalEnd>(ctx->value(&kFinalEndKey));
    return pFinal ? pFinal->end : std::nullopt;
}

SteadyTime abortReplyDeadline(const platform::ContextPtr& ctx, std::string_view sContextError,
                              SteadyTime sent) {
    const SteadyTime now = Clock::now();
    const std::optional<SteadyTime> deadline = ctx ? ctx->deadline() : std::nullopt;
    const bool bTimedOut = sContextError == platform::kContextDeadlineExceeded;
    std::optional<Clock::duration> ownWait;
    // Sent at 0 s with a deadline at 30 s: a time-out noticed at 30 s waits until 60 s; a cancel
    // at 12 s has 18 s left, cut to 10 s, so until 22 s.
    if (deadline)
        ownWait = *deadline - (bTimedOut ? sent : now);
    // The final end is applied after the one-second floor and may cut the wait below it.
    return notPast(interruptedWaitEnd(now, bTimedOut, ownWait), finalEnd(ctx));
}

SteadyTime abortReplyDeadline(const quendralConnection& con, const platform::ContextPtr& ctx,
                              std::string_view sContextError, SteadyTime sent) {
    return notPast(abortReplyDeadline(ctx, sContextError, sent), closeDeadline(con));
}

std::chrono::seconds tidyingWait(const quendralConnection& con) {
    const std::uint32_t uTimeout = con.m_params ? con.m_params->M_uRequestTimeout : 0;
    return uTimeout > 0 ? std::chrono::seconds(uTimeout) : kTidyingReplyWait;
}

void beginClose(quendralConnection& con, std::chrono::steady_clock::time_point tBegan) {
    std::lock_guard lock(con.m_mutexClosing);
    if (con.m_optCloseDeadline)
        return;
    const auto deadline = tBegan + tidyingWait(con);
    con.m_optCloseDeadline = deadline;
    con.m_ctxCloseTimer =
        platform::Context::withDeadline(platform::Context::background(), deadline).first;
    // The callback holds neither the connection nor its closing context, so it does nothing if
    // that context is gone when the timer fires.
    std::weak_ptr<platform::Context> weakClosing = con.m_ctxClosing;
    con.m_ctxCloseTimer->onDone([weakClosing] {
        if (auto closing = weakClosing.lock())
            closing->finish(platform::ContextState::DeadlineExceeded);
    });
}

std::optional<SteadyTime> closeDeadline(const quendralConnection& con) {
    std::lock_guard lock(con.m_mutexClosing);
    return con.m_optCloseDeadline;
}

std::pair<platform::ContextPtr, platform::CancelFunc> tidyingContext(
    const quendralConnection& con, const platform::ContextPtr& parent) {
    const SteadyTime deadline = notPast(Clock::now() + tidyingWait(con), closeDeadline(con));
    auto [bounded, cancelBounded] = platform::Context::withDeadline(
        parent ? parent : platform::Context::background(), deadline);
    // A close that begins later ends it by its deadline too.
    auto [closing, cancelClosing] = platform::Context::joined(bounded, con.m_ctxClosing);
    // Comes after the deadline is set, because withFinalEnd takes the final end from the context
    // it is given.
    auto [ctx, cancel] = withFinalEnd(closing);
    // The final context keeps the contexts it was made from alive while it is used.
    return {ctx, [bounded, closing, cancelBounded, cancelClosing, cancel] {
                cancel();
                cancelClosing();
                cancelBounded();
            }};
}

namespace {

// When a call was interrupted, and whether by its time-out.
struct Interruption {
    SteadyTime at;
    bool bTimedOut = false;
};

// The earlier of ctx's end and optTimedOutAt (see settlingContext); tNow while neither came.
Interruption interruptionOf(const platform::ContextPtr& ctx,
                            std::optional<SteadyTime> optTimedOutAt, SteadyTime tNow) {
    const std::optional<SteadyTime> ended = ctx ? ctx->doneAt() : std::nullopt;
    // On a tie ctx decides, so a cancel at the very moment of the time-out counts as a cancel.
    if (ended && (!optTimedOutAt || *ended <= *optTimedOutAt))
        return {*ended, ctx->state() == platform::ContextState::DeadlineExceeded};
    if (optTimedOutAt)
        return {*optTimedOutAt, true};
    return {tNow, false};
}

}  // namespace

std::pair<platform::ContextPtr, platform::CancelFunc> settlingContext(
    const quendralConnection& con, const platform::ContextPtr& ctx, std::uint32_t uRequestTimeout,
    std::chrono::milliseconds leastWait, std::optional<SteadyTime> optTimedOutAt) {
    const SteadyTime tNow = Clock::now();
    std::optional<Clock::duration> ownWait;
    if (uRequestTimeout > 0)
        ownWait = std::chrono::seconds(uRequestTimeout);
    const Interruption interrupted = interruptionOf(ctx, optTimedOutAt, tNow);
    // A time-out is the call's own limit only when it has one.
    const bool bTimedOut = interrupted.bTimedOut && ownWait;
    // The rule counts from the interruption, leastWait from now. With a 30 s time-out that struck
    // at 30 s, a call at 58 s ends at 60 s, or at 63 s with a leastWait of 5 s.
    SteadyTime deadline =
        std::max(interruptedWaitEnd(interrupted.at, bTimedOut, ownWait), tNow + leastWait);
    // Applied after leastWait, so the final end and the close override that minimum.
    deadline = notPast(notPast(deadline, finalEnd(ctx)), closeDeadline(con));
    // Based on the background context, since a child of ctx would end with it.
    auto [bounded, cancelBounded] =
        platform::Context::withDeadline(platform::Context::background(), deadline);
    // A close that begins later ends it by its deadline too.
    auto [settling, cancel] = platform::Context::joined(bounded, con.m_ctxClosing);
    return {settling, [bounded, cancelBounded, cancel] {
                cancel();
                cancelBounded();
            }};
}

}  // namespace quendralsql
