// The turn of the calls on one rows handle: one call holds it at a time, and
// every call that waits for it gets it once it is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "hostapi/HostHandles.h"

namespace {

using namespace std::chrono_literals;
using hostapi::RowsTurn;

// A call that never gets the turn, not a slow one.
constexpr auto kBound = 120s;

// Calls on threads of their own that share the turn; the threads own the
// state with the test, so that a test whose callers never end can give up
// on them.
struct Callers {
    RowsTurn turn;
    std::atomic<int> nInside{0};
    std::atomic<int> nMostInside{0};
    std::atomic<int> nEnded{0};
    long nPlainCount = 0;  // changed only under the turn
    std::promise<void> allEnded;

    // Inside the turn: no other caller is, and the plain count goes up by one.
    void underTheTurn() {
        const int nNow = nInside.fetch_add(1) + 1;
        int nMost = nMostInside.load();
        while (nNow > nMost && !nMostInside.compare_exchange_weak(nMost, nNow)) {
        }
        ++nPlainCount;
        nInside.fetch_sub(1);
    }
};

// Starts nThreads callers, each running fn(callers); the future is ready once
// they all ended.
std::future<void> startCallers(const std::shared_ptr<Callers>& pCallers, int nThreads,
                               std::function<void(Callers&)> fn) {
    std::future<void> ended = pCallers->allEnded.get_future();
    for (int i = 0; i < nThreads; ++i)
        std::thread([pCallers, nThreads, fn] {
            fn(*pCallers);
            if (pCallers->nEnded.fetch_add(1) + 1 == nThreads)
                pCallers->allEnded.set_value();
        }).detach();
    return ended;
}

TEST(RowsTurn, CallsTakeItOneAtATime) {
    constexpr int kThreads = 8;
    constexpr int kTakes = 20000;
    auto pCallers = std::make_shared<Callers>();
    std::future<void> ended = startCallers(pCallers, kThreads, [](Callers& c) {
        for (int i = 0; i < kTakes; ++i) {
            const auto held = c.turn.take();
            c.underTheTurn();
        }
    });
    ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready)
        << pCallers->nEnded.load() << " of " << kThreads << " callers ended";
    EXPECT_EQ(pCallers->nMostInside.load(), 1);
    const auto held = pCallers->turn.take();
    EXPECT_EQ(pCallers->nPlainCount, long{kThreads} * kTakes);
}

// Callers that find the turn held wait until it is given back, and each gets it then:
// the first one woken leaves the others marked as waiting, so its own give-back wakes
// the next.
TEST(RowsTurn, EveryCallerThatWaitsGetsItOnceGivenBack) {
    constexpr int kWaiters = 4;
    auto pCallers = std::make_shared<Callers>();
    std::optional<RowsTurn::Held> held;
    held.emplace(pCallers->turn);
    std::future<void> ended = startCallers(pCallers, kWaiters, [](Callers& c) {
        const auto turn = c.turn.take();
        c.underTheTurn();
    });
    // Time for the callers to reach their wait; none is inside meanwhile.
    EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(pCallers->nPlainCount, 0);
    held.reset();
    ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready)
        << pCallers->nEnded.load() << " of " << kWaiters << " waiting callers got the turn";
    EXPECT_EQ(pCallers->nMostInside.load(), 1);
    const auto again = pCallers->turn.take();
    EXPECT_EQ(pCallers->nPlainCount, kWaiters);
}

}  // namespace
