// The one rule for what an interrupted call may still wait, and the Abort's wait that
// follows it: a table of interruptions and the end each gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/Context.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"

namespace {

using namespace std::chrono_literals;
using quendralsql::interruptedWaitEnd;
using quendralsql::SteadyTime;
using Clock = std::chrono::steady_clock;

TEST(CallBudget, AnInterruptedCallWaitsByOneRule) {
    const struct {
        const char* pcName;
        bool bTimedOut;
        std::optional<Clock::duration> ownWait;
        Clock::duration expected;
    } aCases[] = {
        {"cancel, no limit of its own", false, std::nullopt, 10s},
        {"cancel, a longer limit", false, 60s, 10s},
        {"cancel, a shorter limit", false, 3s, 3s},
        {"cancel, its limit nearly reached", false, 200ms, 1s},
        {"cancel, its limit passed", false, -5s, 1s},
        {"time-out after 30 s", true, 30s, 30s},
        {"time-out after 0.5 s", true, 500ms, 1s},
        {"time-out without a wait of its own", true, std::nullopt, 1s},
    };
    const SteadyTime t0 = Clock::now();
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcName);
        EXPECT_EQ(interruptedWaitEnd(t0, c.bTimedOut, c.ownWait) - t0, c.expected);
    }
}

// The Abort's wait is the rule from now: after a time-out as long as the request's reply
// was awaited, after a cancel what the context's deadline still left, at most 10 s.
TEST(CallBudget, TheAbortsWaitFollowsTheRule) {
    auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 4s);
    const SteadyTime sent = *ctx->deadline() - 4s;
    // How long from now a deadline is, read after it was made.
    const auto fromNow = [](SteadyTime end) { return end - Clock::now(); };
    const auto afterTimeOut =
        fromNow(quendralsql::abortReplyDeadline(ctx, platform::kContextDeadlineExceeded, sent));
    EXPECT_GT(afterTimeOut, 2s);
    EXPECT_LE(afterTimeOut, 4s);
    const auto afterCancel =
        fromNow(quendralsql::abortReplyDeadline(ctx, platform::kContextCanceled, sent));
    EXPECT_GT(afterCancel, 1s);
    EXPECT_LE(afterCancel, 4s);
    const auto noDeadline =
        fromNow(quendralsql::abortReplyDeadline(nullptr, platform::kContextCanceled, Clock::now()));
    EXPECT_GT(noDeadline, 8s);
    EXPECT_LE(noDeadline, 10s);
    cancel();
}

// A final budget reaches every context made from it, keeps its first end, and no wait for an
// Abort's answer under it outlives that end.
TEST(CallBudget, AFinalEndBindsEveryWaitMadeUnderIt) {
    auto [bounded, c1] = platform::Context::withTimeout(platform::Context::background(), 5s);
    auto [finalCtx, c2] = quendralsql::withFinalEnd(bounded);
    auto [request, c3] = platform::Context::withTimeout(finalCtx, 1h);
    auto [inner, c4] = quendralsql::withFinalEnd(
        platform::Context::withTimeout(platform::Context::background(), 1h).first);
    auto [unbounded, c5] = quendralsql::withFinalEnd(nullptr);
    const struct {
        const char* pcName;
        platform::ContextPtr ctx;
        bool bFinal;
        std::optional<SteadyTime> end;
    } aCases[] = {
        {"plain context", bounded, false, std::nullopt},
        {"final", finalCtx, true, bounded->deadline()},
        {"a request under a final one", request, true, bounded->deadline()},
        {"final without a deadline", unbounded, true, std::nullopt},
        {"none", nullptr, false, std::nullopt},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcName);
        EXPECT_EQ(quendralsql::isFinal(c.ctx), c.bFinal);
        EXPECT_EQ(quendralsql::finalEnd(c.ctx), c.end);
    }
    // A final budget made inside another keeps the earlier end.
    auto [nested, c6] = quendralsql::withFinalEnd(platform::Context::withCancel(request).first);
    EXPECT_EQ(quendralsql::finalEnd(nested), bounded->deadline());
    // After a time-out of 1 h the rule would wait another hour; the final end is sooner.
    const SteadyTime end = quendralsql::abortReplyDeadline(
        request, platform::kContextDeadlineExceeded, *request->deadline() - 1h);
    EXPECT_EQ(end, *bounded->deadline());
    for (const auto& cancel : {c1, c2, c3, c4, c5, c6})
        cancel();
}

// What settles an interrupted call is counted from its interruption: the earlier of its
// context's end and a time-out of its request that the context does not show (a session's own
// timer), by the rule for that interruption; from now while neither came.
TEST(CallBudget, ASettlingContextCountsFromTheCallsInterruption) {
    auto params = std::make_shared<quendralsql::ConParams>();
    quendralsql::quendralConnection con(params);
    auto [active, cancelActive] = platform::Context::withCancel(platform::Context::background());
    auto [cancelled, cancel] = platform::Context::withCancel(platform::Context::background());
    cancel();
    const SteadyTime t0 = Clock::now();
    const struct {
        const char* pcName;
        const platform::ContextPtr& ctx;
        std::uint32_t uRequestTimeout;
        std::optional<SteadyTime> optTimedOutAt;
        Clock::duration fromNow;  // less the time the cases took
    } aCases[] = {
        {"nothing came", active, 4, std::nullopt, 4s},
        {"cancelled now", cancelled, 4, std::nullopt, 4s},
        {"timed out 3 s ago", active, 4, t0 - 3s, 1s},
        {"timed out 3 s before the cancel", cancelled, 4, t0 - 3s, 1s},
        {"cancelled before a time-out", cancelled, 4, t0 + 1s, 4s},
        // after a time-out as long again as the request's own wait, also past 10 s
        {"timed out 5 s ago, a limit of 20 s", active, 20, t0 - 5s, 15s},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcName);
        auto [settling, cancelSettling] = quendralsql::settlingContext(
            con, c.ctx, c.uRequestTimeout, std::chrono::milliseconds::zero(), c.optTimedOutAt);
        ASSERT_TRUE(settling->deadline().has_value());
        const Clock::duration fromNow = *settling->deadline() - Clock::now();
        EXPECT_LE(fromNow, c.fromNow);
        EXPECT_GT(fromNow, c.fromNow - 2s);
        cancelSettling();
    }
    cancelActive();
}

// What settles an interrupted call gets at least the least wait, no cancel of the call, and
// ends by the session's close once that began; a tidying message's context is final.
TEST(CallBudget, ASettlingContextOutlivesTheCallsCancelAndEndsByTheClose) {
    auto params = std::make_shared<quendralsql::ConParams>();
    params->M_uRequestTimeout = 4;
    quendralsql::quendralConnection con(params);
    auto [call, cancelCall] = platform::Context::withCancel(platform::Context::background());
    cancelCall();
    auto [settling, c1] = quendralsql::settlingContext(con, call, params->M_uRequestTimeout,
                                                       quendralsql::kMinAbortReplyWait);
    ASSERT_TRUE(settling->deadline().has_value());
    EXPECT_GE(*settling->deadline() - Clock::now(), 2s);
    EXPECT_LE(*settling->deadline() - Clock::now(), 4s);
    EXPECT_FALSE(settling->done()) << "no cancel of the call reaches it";
    // The close began 3.5 s ago: its deadline (the request time-out, 4 s) is half a second off.
    quendralsql::beginClose(con, Clock::now() - 3500ms);
    auto [closing, c2] = quendralsql::settlingContext(con, call, params->M_uRequestTimeout);
    EXPECT_LE(*closing->deadline() - Clock::now(), 500ms);
    auto [tidying, c3] = quendralsql::tidyingContext(con);
    EXPECT_TRUE(quendralsql::isFinal(tidying));
    EXPECT_LE(*tidying->deadline() - Clock::now(), 500ms);
    const SteadyTime abortEnd =
        quendralsql::abortReplyDeadline(con, nullptr, platform::kContextCanceled, Clock::now());
    EXPECT_LE(abortEnd - Clock::now(), 500ms);
    c1();
    c2();
    c3();
}

}  // namespace
