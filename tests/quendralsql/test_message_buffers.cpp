#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quendralsql/MessageBuffers.h"

using quendralsql::kMaxRecycledMessageBytes;
using quendralsql::kMaxSpareMessageBuffers;
using quendralsql::MessageBufferPool;

// The storage of a shared reply comes back with its last copy, not before,
// and the next take hands it out empty.
TEST(MessageBuffers, StorageReturnsWithTheLastHolder) {
    auto pool = std::make_shared<MessageBufferPool>();
    EXPECT_TRUE(pool->take().empty());
    MessageBufferPool::Buffer aby(1000, 0x5A);
    const std::uint8_t* pStorage = aby.data();
    auto p = pool->share(std::move(aby));
    auto pCopy = p;
    p.reset();
    EXPECT_EQ(pool->spareCount(), 0u);
    EXPECT_EQ((*pCopy)[999], 0x5A);
    pCopy.reset();
    ASSERT_EQ(pool->spareCount(), 1u);
    MessageBufferPool::Buffer again = pool->take();
    EXPECT_TRUE(again.empty());
    EXPECT_GE(again.capacity(), 1000u);
    EXPECT_EQ(again.data(), pStorage);
    EXPECT_EQ(pool->spareCount(), 0u);
}

// Only a few buffers are kept, none larger than the limit; a buffer shared
// by a pool that is gone meanwhile is simply freed.
TEST(MessageBuffers, KeepsAFewBuffersOfBoundedSize) {
    auto pool = std::make_shared<MessageBufferPool>();
    std::vector<std::shared_ptr<const MessageBufferPool::Buffer>> a;
    for (std::size_t i = 0; i < kMaxSpareMessageBuffers + 2; ++i)
        a.push_back(pool->share(MessageBufferPool::Buffer(64)));
    a.push_back(pool->share(MessageBufferPool::Buffer(kMaxRecycledMessageBytes + 1)));
    a.clear();
    EXPECT_EQ(pool->spareCount(), kMaxSpareMessageBuffers);
    while (pool->spareCount() > 0)
        EXPECT_LE(pool->take().capacity(), kMaxRecycledMessageBytes);

    auto p = pool->share(MessageBufferPool::Buffer(64));
    std::weak_ptr<MessageBufferPool> weak = pool;
    pool.reset();
    EXPECT_FALSE(weak.expired());  // the shared buffer holds its pool
    p.reset();
    EXPECT_TRUE(weak.expired());
}

// Copies let go on other threads return the storage once.
TEST(MessageBuffers, LastHolderOnAnotherThread) {
    auto pool = std::make_shared<MessageBufferPool>();
    for (int n = 0; n < 200; ++n) {
        auto p = pool->share(MessageBufferPool::Buffer(128));
        std::thread t([q = p]() mutable { q.reset(); });
        p.reset();
        t.join();
        ASSERT_EQ(pool->spareCount(), 1u);
        (void)pool->take();
    }
}

// A sized take of recycled storage has the size asked for, in the same
// storage; only bytes it never had before are zeroed.
TEST(MessageBuffers, SizedTakeReusesStorageWithoutClearingIt) {
    auto pool = std::make_shared<MessageBufferPool>();
    EXPECT_EQ(pool->takeSized(16), MessageBufferPool::Buffer(16, 0));
    auto p = pool->share(MessageBufferPool::Buffer(1000, 0x5A));
    const std::uint8_t* pStorage = p->data();
    p.reset();
    MessageBufferPool::Buffer smaller = pool->takeSized(600);
    EXPECT_EQ(smaller.size(), 600u);
    EXPECT_EQ(smaller.data(), pStorage);
    (void)pool->share(std::move(smaller));
    MessageBufferPool::Buffer larger = pool->takeSized(800);
    ASSERT_EQ(larger.size(), 800u);
    EXPECT_EQ(larger.data(), pStorage);
    EXPECT_EQ(larger[599], 0x5A);
    EXPECT_EQ(larger[600], 0);
}

// The replies of a long result differ a little in length: a longer one than
// the last still fits the storage taken for it, so the heap never holds two
// buffers of a reply's size side by side.
// The same for the replies of a bulk export's blocks of some tens of
// kilobytes.
TEST(MessageBuffers, SlightlyLongerRepliesReuseTheStorage) {
    const struct {
        std::size_t uFirst;
        std::vector<std::size_t> auNext;
    } aCases[] = {
        {2097000, {2097052, 2096960, 2097152}},
        {29078, {30078, 29000, 32768}},
    };
    for (const auto& c : aCases) {
        auto pool = std::make_shared<MessageBufferPool>();
        auto p = pool->share(pool->takeSized(c.uFirst));
        const std::uint8_t* pStorage = p->data();
        p.reset();
        for (const std::size_t uNext : c.auNext) {
            MessageBufferPool::Buffer aby = pool->takeSized(uNext);
            ASSERT_EQ(aby.size(), uNext);
            EXPECT_EQ(aby.data(), pStorage) << c.uFirst << " then " << uNext;
            (void)pool->share(std::move(aby));
        }
    }
    // Short messages are not rounded up.
    EXPECT_EQ(std::make_shared<MessageBufferPool>()->takeSized(100).capacity(), 100u);
    EXPECT_EQ(std::make_shared<MessageBufferPool>()->takeSized(4095).capacity(), 4095u);
}
