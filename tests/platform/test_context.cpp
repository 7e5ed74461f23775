#include "platform/Context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/StalledTimer.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
    auto bg = Context::background();
    EXPECT_FALSE(bg->done());
    EXPECT_FALSE(bg->err().has_value());
    EXPECT_FALSE(bg->deadline().has_value());
}

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacksOnce) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(parent);
    std::atomic<int> calls{0};
    child->onDone([&] { ++calls; });
    cancelParent();
    cancelParent();
    EXPECT_TRUE(child->done());
    EXPECT_EQ(child->err().value(), "context canceled");
    EXPECT_EQ(calls.load(), 1);
    // A callback added after the fact runs at once.
    child->onDone([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);
    cancelChild();
}

// A cancel that tells why passes its cause on to the contexts made from the one it ends,
// those that end with it as well as those made after; err() stays the cancel's.
TEST(Context, ACancelsCauseIsPassedOnToChildren) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    EXPECT_FALSE(child->cause());
    parent->cancelBecause("closing");
    EXPECT_EQ(parent->err().value(), "context canceled");
    EXPECT_EQ(child->err().value(), "context canceled");
    EXPECT_EQ(child->cause(), "closing");
    auto [later, cancelLater] = Context::withCancel(child);
    EXPECT_EQ(later->cause(), "closing");
    // An end that came first stays as it was.
    auto [other, cancelOther] = Context::withCancel(Context::background());
    cancelOther();
    other->cancelBecause("closing");
    EXPECT_FALSE(other->cause());
    cancelChild();
    cancelLater();
    cancelParent();
}

// A joined context ends with whichever of its two owners ends first, taking that one's state
// and cause; one let go leaves nothing registered with the other.
TEST(Context, AJoinedContextEndsWithEitherOwner) {
    for (const bool bOtherFirst : {true, false}) {
        SCOPED_TRACE(bOtherFirst ? "the other ends it" : "the parent ends it");
        auto [parent, cancelParent] = Context::withTimeout(Context::background(), 1h);
        const ContextPtr other = Context::detached();
        auto [joined, cancelJoined] = Context::joined(parent, other);
        EXPECT_EQ(joined->deadline(), parent->deadline());
        EXPECT_FALSE(joined->done());
        if (bOtherFirst) {
            other->finish(ContextState::DeadlineExceeded, "the close's deadline");
            EXPECT_EQ(joined->err().value(), "context deadline exceeded");
            EXPECT_EQ(joined->cause(), "the close's deadline");
            EXPECT_FALSE(parent->done());
        } else {
            parent->cancelBecause("closing");
            EXPECT_EQ(joined->err().value(), "context canceled");
            EXPECT_EQ(joined->cause(), "closing");
            EXPECT_FALSE(other->done());
        }
        cancelJoined();
        cancelParent();
    }
    // Many joins let go one after another: the long-lived owner keeps no callback of them.
    const ContextPtr other = Context::detached();
    for (int i = 0; i < 1000; ++i) {
        auto [joined, cancelJoined] = Context::joined(Context::background(), other);
        cancelJoined();
    }
    EXPECT_FALSE(other->removeCallback(1));
    EXPECT_FALSE(other->removeCallback(1000));
    // An owner that is already done ends the joined context at once.
    other->cancelBecause("gone");
    auto [late, cancelLate] = Context::joined(Context::background(), other);
    EXPECT_EQ(late->cause(), "gone");
    cancelLate();
}

TEST(Context, CancellingChildLeavesParentActive) {
    auto [parent, cancelParent] = Context::withCancel(nullptr);
    auto [child, cancelChild] = Context::withCancel(parent);
    cancelChild();
    EXPECT_TRUE(child->done());
    EXPECT_FALSE(parent->done());
    cancelParent();
}

TEST(Context, DeadlineExpiresOnTimerThreadAndWakesWaiters) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
    std::atomic<bool> fired{false};
    ctx->onDone([&] { fired = true; });
    EXPECT_TRUE(ctx->waitFor(5s));
    // Waiters wake as soon as the state changes; the timer thread runs the
    // callbacks right after, so give it a moment.
    for (int i = 0; i < 500 && !fired.load(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fired.load());
    EXPECT_EQ(ctx->err().value(), "context deadline exceeded");
    cancel();  // no effect once done
    EXPECT_EQ(ctx->state(), ContextState::DeadlineExceeded);
}

// A deadline the clock has reached is the context's end even while the timer thread has
// not come to it (a starved timer): errNow says so and ends the context, children and
// callbacks included. An end that came first stays, and a deadline still ahead is no end.
TEST(Context, ErrNowTakesAReachedDeadlineFromTheClock) {
    testsupport::StalledTimer stalled;
    ASSERT_TRUE(stalled.holding());

    auto [expired, cancelExpired] = Context::withTimeout(nullptr, 50ms);
    auto [child, cancelChild] = Context::withCancel(expired);
    std::atomic<int> nCalls{0};
    expired->onDone([&] { ++nCalls; });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(expired->done()) << "the timer was not held";
    EXPECT_EQ(expired->errNow(), kContextDeadlineExceeded);
    EXPECT_EQ(expired->state(), ContextState::DeadlineExceeded);
    EXPECT_EQ(child->err(), kContextDeadlineExceeded);
    EXPECT_EQ(nCalls.load(), 1);
    EXPECT_EQ(expired->errNow(), kContextDeadlineExceeded);
    EXPECT_EQ(nCalls.load(), 1);

    auto [cancelled, cancel] = Context::withTimeout(nullptr, 50ms);
    cancel();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cancelled->errNow(), kContextCanceled);

    auto [ahead, cancelAhead] = Context::withTimeout(nullptr, 1h);
    EXPECT_EQ(ahead->errNow(), std::nullopt);
    EXPECT_FALSE(ahead->done());
    auto [none, cancelNone] = Context::withCancel(nullptr);
    EXPECT_EQ(none->errNow(), std::nullopt);
    cancelExpired();
    cancelChild();
    cancelAhead();
    cancelNone();
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
    auto [parent, c1] = Context::withTimeout(nullptr, 1h);
    auto [child, c2] = Context::withTimeout(parent, 2h);
    ASSERT_TRUE(child->deadline().has_value());
    EXPECT_EQ(*child->deadline(), *parent->deadline());
    auto [expired, c3] = Context::withDeadline(nullptr, Clock::now() - 1s);
    EXPECT_TRUE(expired->done());
    c1();
    c2();
    c3();
}

// A value goes to every context made from the one that carries it, joined ones too, and
// outlives the contexts between; a newer value under the same key hides it, another key
// does not.
TEST(Context, AValueIsCarriedByEveryContextMadeFromIt) {
    static const char kKey = 0;
    static const char kOtherKey = 0;
    auto [withOne, c1] = Context::withValue(nullptr, &kKey, std::make_shared<const int>(1));
    auto [other, c2] = Context::withValue(nullptr, &kOtherKey, std::make_shared<const int>(9));
    ContextPtr grandchild;
    {
        auto [child, c3] = Context::withTimeout(withOne, 1h);
        auto [joined, c4] = Context::joined(child, other);
        grandchild = Context::withCancel(joined).first;
        c3();
        c4();
    }
    ASSERT_NE(grandchild->value(&kKey), nullptr);
    EXPECT_EQ(*std::static_pointer_cast<const int>(grandchild->value(&kKey)), 1);
    EXPECT_EQ(grandchild->value(&kOtherKey), nullptr);
    auto [hidden, c5] = Context::withValue(withOne, &kKey, std::make_shared<const int>(2));
    EXPECT_EQ(*std::static_pointer_cast<const int>(hidden->value(&kKey)), 2);
    EXPECT_EQ(*std::static_pointer_cast<const int>(withOne->value(&kKey)), 1);
    EXPECT_EQ(Context::background()->value(&kKey), nullptr);
    // A value changes nothing of when its context ends.
    c1();
    EXPECT_TRUE(hidden->done());
    c2();
    c5();
}

TEST(Context, RemovedCallbackDoesNotRun) {
    auto [ctx, cancel] = Context::withCancel(nullptr);
    bool ran = false;
    auto id = ctx->onDone([&] { ran = true; });
    EXPECT_TRUE(ctx->removeCallback(id));
    cancel();
    EXPECT_FALSE(ran);
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
    auto [ctx, cancel] = Context::withCancel(nullptr);
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(20ms);
        c();
    });
    ctx->wait();
    EXPECT_TRUE(ctx->done());
    t.join();
}

// A context with a far deadline gives its timer entry back as soon as it ends, however it
// ends: cancelled, ended by its parent, let go without a cancel, or expired. Otherwise
// every request under a time-out of hours would hold its context's memory that long.
TEST(Context, EndedContextsLeaveNoPendingDeadline) {
    const std::size_t uBefore = Context::pendingDeadlines();
    constexpr int kContexts = 1000;
    {
        auto [parent, cancelParent] = Context::withCancel(nullptr);
        std::vector<ContextPtr> aKept;
        std::vector<CancelFunc> aCancels;
        for (int i = 0; i < kContexts; ++i) {
            auto [ctx, cancel] = Context::withTimeout(i % 2 == 0 ? nullptr : parent, 5h);
            aKept.push_back(ctx);
            aCancels.push_back(cancel);
        }
        EXPECT_EQ(Context::pendingDeadlines(), uBefore + kContexts);
        // half cancelled one by one, the other half by their parent
        for (int i = 0; i < kContexts; i += 2)
            aCancels[i]();
        cancelParent();
        for (const ContextPtr& c : aKept)
            EXPECT_TRUE(c->done());
        EXPECT_EQ(Context::pendingDeadlines(), uBefore);
    }
    // let go while still active
    for (int i = 0; i < kContexts; ++i)
        (void)Context::withTimeout(nullptr, 5h);
    EXPECT_EQ(Context::pendingDeadlines(), uBefore);
    // expired by the timer
    auto [expiring, cancel] = Context::withTimeout(nullptr, 10ms);
    EXPECT_TRUE(expiring->waitFor(60s));
    for (int i = 0; i < 3000 && Context::pendingDeadlines() > uBefore; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Context::pendingDeadlines(), uBefore);
    cancel();
}

// Contexts made, cancelled and let go on several threads while deadlines expire on the
// timer thread: every entry is given back exactly once.
TEST(Context, DeadlineEntriesUnderConcurrentCancelAndExpiry) {
    const std::size_t uBefore = Context::pendingDeadlines();
    std::vector<std::thread> aThreads;
    for (int t = 0; t < 4; ++t) {
        aThreads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                auto [parent, cancelParent] = Context::withTimeout(nullptr, (i % 3) * 1ms);
                auto [child, cancelChild] = Context::withTimeout(parent, 1h);
                if ((i + t) % 2 == 0)
                    cancelChild();
                if (i % 5 == 0)
                    cancelParent();
            }
        });
    }
    for (auto& t : aThreads)
        t.join();
    EXPECT_EQ(Context::pendingDeadlines(), uBefore);
}
