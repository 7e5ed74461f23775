// SecretText leaves no copy of its text in memory given back to the heap: not when it grows,
// moves, is cleared or is dropped, and not in the small buffer of a short text.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "platform/SecretText.h"
#include "support/HeapWatch.h"

using platform::SecretText;
using testsupport::HeapWatch;

namespace {

// A text on the stack, built a character at a time: no literal of it exists in the program
// and the test's own copy is not in the heap the watch searches.
struct StackNeedle {
    explicit StackNeedle(std::size_t n) : uLength(n) {
        for (std::size_t i = 0; i < n; ++i)
            ac[i] = static_cast<char>('a' + (i * 7 + 3) % 26);
    }
    std::string_view view() const { return {ac.data(), uLength}; }
    std::array<char, 64> ac{};
    std::size_t uLength;
};

// Keeps the compiler from leaving out a heap block the test allocates and frees.
template <class T>
T* kept(T* p) {
    asm volatile("" : : "r"(p) : "memory");
    return p;
}

class SecretTextTest : public ::testing::Test {
protected:
    void TearDown() override { HeapWatch::disarm(); }
};

TEST_F(SecretTextTest, GrowthMovesAndDropsLeaveNoCopyInFreedBlocks) {
    const StackNeedle needle(48);
    const std::string_view sLong = needle.view();
    const std::string_view sKey = sLong.substr(8, 24);  // what the watch looks for
    HeapWatch::arm(sKey);
    {
        SecretText s;
        for (char c : sLong)
            s.push_back(c);  // many moves to larger storage
        s.append(sLong);
        SecretText moved(std::move(s));
        SecretText assigned(std::string_view("other text that is long enough for the heap"));
        assigned = std::move(moved);
        SecretText taken{std::string(sLong)};
        taken.clear();
        EXPECT_GT(HeapWatch::liveHits(), 0u);
    }
    EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
    EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();

    // The same steps with std::string leave copies: the watch sees them.
    {
        std::string s;
        for (char c : sLong)
            s.push_back(c);
    }
    EXPECT_GT(HeapWatch::freedHits(), 0u);
}

TEST_F(SecretTextTest, ShortTextsAreWipedFromTheSmallBuffer) {
    // A short text lives inside the object: a move copies it, so both places are wiped.
    const StackNeedle needle(12);
    const std::string_view sShort = needle.view();
    HeapWatch::arm(sShort);
    auto* pHolder = kept(new SecretText(std::string_view(sShort)));
    auto* pMoved = kept(new SecretText(std::move(*pHolder)));
    EXPECT_EQ(pMoved->view(), sShort);
    EXPECT_TRUE(pHolder->empty());
    delete pHolder;
    delete pMoved;
    EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();

    auto* pPlain = kept(new std::string(sShort));
    delete pPlain;
    EXPECT_EQ(HeapWatch::freedHits(), 1u);
}

TEST_F(SecretTextTest, KeepsItsTextThroughEveryOperation) {
    SecretText s(std::string_view("ab"));
    s.append("cd").push_back('e');
    s.reserve(100);
    EXPECT_EQ(s.view(), "abcde");
    EXPECT_EQ(std::string(s.c_str()), "abcde");
    SecretText t(std::move(s));
    EXPECT_EQ(t, std::string_view("abcde"));
    EXPECT_TRUE(s.empty());
    t = SecretText(std::string("xyz"));
    EXPECT_EQ(t.str(), "xyz");
    t.clear();
    EXPECT_TRUE(t.empty());
}

}  // namespace
