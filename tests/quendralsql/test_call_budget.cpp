// The one rule for what an interrupted call may still wait, and the Abort's wait that
// follows it: a table of interruptions and the end each gets.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/Context.h"
#include "quendralsql/CallBudget.h"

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
    const auto noDeadline = fromNow(
        quendralsql::abortReplyDeadline(nullptr, platform::kContextCanceled, Clock::now()));
    EXPECT_GT(noDeadline, 8s);
    EXPECT_LE(noDeadline, 10s);
    cancel();
}

}  // namespace
