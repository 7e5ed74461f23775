// The requests of one socket waiting for their replies, without a socket: where
// a reply goes (taken by the wait, kept for another request, dropped for a
// request whose reply was given up, passed over), a reply that names no request
// answering the oldest message whose reply has not come, and a receive that gives
// up its reply.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quendralsql/PendingReplies.h"

namespace quendralsql {
namespace {

using Fate = PendingReplies::Fate;

PendingReplies::Reply replyNaming(std::uint8_t uTag) {
    return {Bytes{uTag}, false};
}

// The requests sent in order; those given up (the oldest first) and those with a
// reply kept already.
struct Waiting {
    std::vector<std::uint32_t> aSent;
    std::size_t uGivenUp = 0;
    std::vector<std::uint32_t> aKept;
};

PendingReplies make(const Waiting& s) {
    PendingReplies p;
    for (std::uint32_t u : s.aSent)
        p.sent({u, kKindStart});
    for (std::uint32_t u : s.aKept)
        p.keep(u, replyNaming(static_cast<std::uint8_t>(u)));
    for (std::size_t i = 0; i < s.uGivenUp; ++i)
        p.giveUpOldest();
    return p;
}

TEST(PendingReplies, AReplyGoesToTheRequestItAnswers) {
    struct Case {
        const char* sName;
        Waiting setup;
        std::uint32_t uNamed;
        std::uint32_t uAwaited;
        Fate fate;
        std::uint32_t uAddressee;
    };
    const std::vector<Case> aCases = {
        {"its own", {{11, 99}, 0, {}}, 99, 99, Fate::Taken, 99},
        {"naming none, the awaited is the oldest", {{11, 99}, 0, {}}, 0, 11, Fate::Taken, 11},
        {"naming none, an older request waits", {{11, 99}, 0, {}}, 0, 99, Fate::Kept, 11},
        {"naming none, the older one has its reply kept",
         {{11, 99}, 0, {11}},
         0,
         99,
         Fate::Taken,
         99},
        {"naming none, nothing waits", {}, 0, 5, Fate::Taken, 0},
        {"another request still waiting", {{11, 22, 33}, 0, {}}, 22, 33, Fate::Kept, 22},
        {"another request with its reply kept",
         {{11, 22, 33}, 0, {22}},
         22,
         33,
         Fate::PassedOver,
         22},
        {"a request nothing waits for", {{11}, 0, {}}, 7, 11, Fate::PassedOver, 7},
        {"a request whose reply was given up", {{11, 22}, 1, {}}, 11, 22, Fate::Dropped, 11},
        {"naming none, the oldest was given up", {{11, 22}, 1, {}}, 0, 22, Fate::Dropped, 11},
        {"the logon, whose replies are not matched", {{0}, 0, {}}, 5, 0, Fate::Taken, 5},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const PendingReplies p = make(c.setup);
        EXPECT_EQ(p.fateOf(c.uNamed, c.uAwaited), c.fate);
        EXPECT_EQ(p.addressee(c.uNamed), c.uAddressee);
    }
}

// A send-only request the database could not read (its failure names no request), then
// an ordinary request: the failure comes first and is kept for the request sent first,
// whose receive later takes it; the ordinary request takes its own reply.
TEST(PendingReplies, AFailureNamingNoRequestWaitsForTheOldestRequest) {
    PendingReplies p;
    p.sent({11, kKindStart});
    p.sent({99, kKindStart});
    ASSERT_EQ(p.fateOf(0, 99), Fate::Kept);
    p.keep(p.addressee(0), replyNaming(0));
    EXPECT_EQ(p.next()->uNumber, 99u);
    ASSERT_EQ(p.fateOf(99, 99), Fate::Taken);
    p.answered(99);
    ASSERT_EQ(p.oldest()->uNumber, 11u);
    auto kept = p.takeKept(11);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->message, Bytes{0});
    p.answered(11);
    EXPECT_TRUE(p.empty());
}

// A receive that ended before it read anything gives up the reply of the oldest request:
// the next receive waits for the request after it, and the reply given up is dropped when
// it comes, or at once when it came already.
TEST(PendingReplies, AReplyGivenUpIsNoLongerAwaited) {
    for (const bool bCameAlready : {false, true}) {
        SCOPED_TRACE(bCameAlready ? "kept already" : "still to come");
        PendingReplies p;
        p.sent({11, kKindStart});
        p.sent({22, kKindStart});
        if (bCameAlready)
            p.keep(11, replyNaming(11));
        p.giveUpOldest();
        ASSERT_TRUE(p.oldest());
        EXPECT_EQ(p.oldest()->uNumber, 22u);
        EXPECT_EQ(p.keptCount(), 0u);
        if (!bCameAlready) {
            EXPECT_EQ(p.next()->uNumber, 11u);
            ASSERT_EQ(p.fateOf(11, 22), Fate::Dropped);
            p.dropped(11);
        }
        EXPECT_EQ(p.next()->uNumber, 22u);
        EXPECT_EQ(p.fateOf(0, 22), Fate::Taken);
        p.answered(22);
        EXPECT_TRUE(p.empty());
        EXPECT_FALSE(p.oldest());
    }
}

// The answers of a batch sent ahead that a receive did not read are given up by request,
// whichever of them is the oldest: a later one's as well, kept or still to come.
TEST(PendingReplies, TheReplyOfAnyRequestCanBeGivenUp) {
    PendingReplies p;
    for (std::uint32_t u : {11u, 22u, 33u})
        p.sent({u, kKindStart});
    p.keep(33, replyNaming(33));
    p.giveUp(22);
    p.giveUp(33);
    p.giveUp(44);  // nothing waits for it
    EXPECT_EQ(p.keptCount(), 0u);
    ASSERT_TRUE(p.oldest());
    EXPECT_EQ(p.oldest()->uNumber, 11u);
    EXPECT_EQ(p.fateOf(22, 11), Fate::Dropped);
    p.dropped(22);
    EXPECT_EQ(p.fateOf(33, 11), Fate::PassedOver);
    p.answered(11);
    EXPECT_TRUE(p.empty());
}

// A reply read while a message is written, with no wait running: kept for the request it
// answers, dropped for one given up, passed over otherwise; never taken.
TEST(PendingReplies, AReplyReadWhileWritingGoesToItsRequest) {
    struct Case {
        const char* sName;
        Waiting setup;
        std::uint32_t uNamed;
        Fate fate;
    };
    const std::vector<Case> aCases = {
        {"a request waiting", {{11, 22}, 0, {}}, 22, Fate::Kept},
        {"naming none: the oldest", {{11, 22}, 0, {}}, 0, Fate::Kept},
        {"naming none, the oldest was given up", {{11, 22}, 1, {}}, 0, Fate::Dropped},
        {"its reply kept already", {{11, 22}, 0, {22}}, 22, Fate::PassedOver},
        {"naming none, nothing waits", {}, 0, Fate::PassedOver},
        {"a request nothing waits for", {{11}, 0, {}}, 7, Fate::PassedOver},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        EXPECT_EQ(make(c.setup).fateUnawaited(c.uNamed), c.fate);
    }
}

// What the bound counts: the requests whose replies are wanted and the bytes kept. A
// message whose write failed is withdrawn with a reply kept for it.
TEST(PendingReplies, TheBoundCountsWantedRequestsAndKeptBytes) {
    PendingReplies p;
    for (std::uint32_t u : {11u, 22u, 33u})
        p.sent({u, kKindStart});
    p.keep(22, {Bytes(100, 'x'), false});
    p.keep(33, {Bytes(50, 'y'), false});
    p.giveUp(11);
    EXPECT_EQ(p.wantedCount(), 2u);
    EXPECT_EQ(p.keptBytes(), 150u);
    ASSERT_TRUE(p.takeKept(22));
    p.answered(22);
    EXPECT_EQ(p.keptBytes(), 50u);
    p.withdraw(33);
    EXPECT_EQ(p.keptBytes(), 0u);
    EXPECT_EQ(p.keptCount(), 0u);
    EXPECT_EQ(p.wantedCount(), 0u);
    EXPECT_EQ(p.next()->uNumber, 11u);  // given up, its reply still to come
}

}  // namespace
}  // namespace quendralsql
