// The rows-handle registry: one live entry per handle, removal only by its
// owner, and lookups that keep what they found alive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quendralsql/QuendralRowsRegistry.h"

using namespace quendralsql;

namespace {

// A stand-in rows object: the registry only stores and compares pointers.
std::shared_ptr<QuendralRows> fakeRows() {
    auto pStore = std::make_shared<int>(0);
    return std::shared_ptr<QuendralRows>(pStore, reinterpret_cast<QuendralRows*>(pStore.get()));
}

}  // namespace

TEST(RowsHandleRegistry, OneOwnerPerHandle) {
    const std::uint64_t h = 0x5151000000000001ull;
    auto pA = fakeRows();
    auto pB = fakeRows();
    EXPECT_EQ(QuendralRowsFromHandle(0, h), nullptr);
    ASSERT_TRUE(registerRowsHandle(ErrorOrigin{}, h, pA));
    EXPECT_EQ(QuendralRowsFromHandle(0, h), pA);
    EXPECT_TRUE(registerRowsHandle(ErrorOrigin{}, h, pA));  // the same rows again
    auto st = registerRowsHandle(ErrorOrigin{}, h, pB);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(),
                testing::HasSubstr("Rows handle " + std::to_string(h) + " is already in use"));
    EXPECT_EQ(QuendralRowsFromHandle(0, h), pA);

    // Only the owner's close removes the entry.
    unregisterRowsHandle(h, pB.get());
    EXPECT_EQ(QuendralRowsFromHandle(0, h), pA);
    auto pFound = QuendralRowsFromHandle(0, h);
    unregisterRowsHandle(h, pA.get());
    EXPECT_EQ(QuendralRowsFromHandle(0, h), nullptr);
    // What a lookup returned stays alive after the entry is gone.
    pA.reset();
    EXPECT_EQ(pFound.use_count(), 1);
    // Now the handle is free again.
    EXPECT_TRUE(registerRowsHandle(ErrorOrigin{}, h, pB));
    unregisterRowsHandle(h, pB.get());
    // Handle 0 is never registered.
    EXPECT_TRUE(registerRowsHandle(ErrorOrigin{}, 0, pB));
    EXPECT_EQ(QuendralRowsFromHandle(0, 0), nullptr);
}

TEST(RowsHandleRegistry, LookupsRaceClose) {
    const std::uint64_t h = 0x5151000000000002ull;
    std::atomic<bool> bStop{false};
    std::atomic<int> nFound{0};
    std::vector<std::thread> aReaders;
    for (int i = 0; i < 3; ++i) {
        aReaders.emplace_back([&] {
            while (!bStop) {
                if (auto p = QuendralRowsFromHandle(0, h))
                    ++nFound;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        auto p = fakeRows();
        ASSERT_TRUE(registerRowsHandle(ErrorOrigin{}, h, p));
        unregisterRowsHandle(h, p.get());
    }
    bStop = true;
    for (auto& t : aReaders)
        t.join();
    EXPECT_EQ(QuendralRowsFromHandle(0, h), nullptr);
}
