// The slot every process-wide service lives in: its stand-in until something
// is installed, and an exchange that a test can undo exactly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "quendralsql/ServiceSlot.h"

using quendralsql::ServiceSlot;

namespace {

using Service = std::function<int()>;

TEST(ServiceSlot, StandInUntilInstalledAndAfterAnEmptyInstall) {
    ServiceSlot<Service> slot([] { return 0; });
    EXPECT_TRUE(slot.isStandIn());
    EXPECT_EQ(slot.current()(), 0);

    EXPECT_FALSE(slot.exchange([] { return 1; })) << "the stand-in is never handed out";
    EXPECT_FALSE(slot.isStandIn());
    EXPECT_EQ(slot.current()(), 1);

    const Service previous = slot.exchange(nullptr);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous(), 1);
    EXPECT_TRUE(slot.isStandIn());
    EXPECT_EQ(slot.current()(), 0);
}

TEST(ServiceSlot, PuttingThePreviousValueBackRestoresTheSlot) {
    ServiceSlot<Service> slot([] { return 0; });
    slot.exchange([] { return 1; });
    // What a test double does for its own duration.
    const Service saved = slot.exchange([] { return 2; });
    EXPECT_EQ(slot.current()(), 2);
    slot.exchange(saved);
    EXPECT_EQ(slot.current()(), 1);
    EXPECT_FALSE(slot.isStandIn());

    // The same from a slot that held its stand-in.
    ServiceSlot<Service> fresh([] { return 0; });
    const Service none = fresh.exchange([] { return 3; });
    fresh.exchange(none);
    EXPECT_TRUE(fresh.isStandIn());
    EXPECT_EQ(fresh.current()(), 0);
}

TEST(ServiceSlot, AnEmptyStandInAndASharedObjectService) {
    ServiceSlot<Service> optional;
    EXPECT_FALSE(optional.current()) << "a caller handles the absent service itself";

    ServiceSlot<std::shared_ptr<int>> shared(std::make_shared<int>(7));
    EXPECT_EQ(*shared.current(), 7);
    shared.exchange(std::make_shared<int>(8));
    EXPECT_EQ(*shared.current(), 8);
    shared.exchange(nullptr);
    EXPECT_EQ(*shared.current(), 7);
}

}  // namespace
