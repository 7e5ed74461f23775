// Responses held per request number: several open at once, Continue and Cancel by number,
// kept responses, the bound on open responses, and large results read as they are sent.
#include <gtest/gtest.h>

#include <string>

#include "support/Exchange.h"
#include "support/RawClient.h"
#include "support/TestServer.h"

using namespace rawclient;

namespace {

// The INTEGER values of the records of a response whose first column is INTEGER.
std::vector<std::uint32_t> firstIntegers(const std::vector<ReplyParcel>& a) {
    std::vector<std::uint32_t> out;
    for (const auto& p : a) {
        if (p.uFlavor == 10) {
            out.push_back(get32(&p.body[1]));
        }
    }
    return out;
}

std::vector<std::uint32_t> oneTo(std::uint32_t n) {
    std::vector<std::uint32_t> a;
    for (std::uint32_t i = 1; i <= n; ++i) {
        a.push_back(i);
    }
    return a;
}

std::uint16_t failureCode(const Reply& r) {
    const Bytes* p = r.find(9);
    return p ? failureOf(*p).uCode : 0;
}

const std::string kFill =
    "CREATE TABLE r (n INTEGER);"
    "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 40) "
    "INSERT INTO r SELECT x FROM k";

}  // namespace

TEST(TestDbResponse, TwoResponsesOpenAtOnceWithANestedRequestAndCancelByNumber) {
    for (const std::uint64_t uStreamAfter : {1000u, 5u}) {  // kept whole, and read as sent
        SCOPED_TRACE(uStreamAfter);
        auto server = startTestServer(
            [&](testdb::ServerOptions& o) { o.m_settings.m_uStreamAfterRows = uStreamAfter; });
        ASSERT_TRUE(server);
        auto c = trustSession(*server);
        ASSERT_TRUE(c);
        run(*c, 1, kFill);

        ASSERT_TRUE(c->start(2, "SELECT n FROM r ORDER BY n", {}, 60));
        auto first2 = c->receive();
        ASSERT_TRUE(first2);
        ASSERT_FALSE(first2->find(12));
        ASSERT_TRUE(c->start(3, "SELECT n FROM r ORDER BY n DESC", {}, 60));
        auto first3 = c->receive();
        ASSERT_TRUE(first3);
        ASSERT_FALSE(first3->find(12));
        EXPECT_EQ(successOf(*first2->find(8)).uCount, 40u);

        // a nested request, even one that writes, while both are partly read
        auto p = run(*c, 4, "SELECT 7; INSERT INTO r VALUES (41)");
        EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 8, 11, 12}));

        // the rest of 3 and of 2, by their numbers, in turns
        std::vector<Reply> r2 = {*first2};
        std::vector<Reply> r3 = {*first3};
        while (!r2.back().find(12) || !r3.back().find(12)) {
            for (auto* pr : {&r2, &r3}) {
                if (pr->back().find(12)) {
                    continue;
                }
                const std::uint32_t uRequest = pr == &r2 ? 2 : 3;
                ASSERT_TRUE(sendContinue(*c, uRequest, 60));
                auto next = c->receive();
                ASSERT_TRUE(next);
                EXPECT_EQ(next->uRequest, uRequest);
                ASSERT_FALSE(next->find(9));
                pr->push_back(*next);
            }
        }
        EXPECT_EQ(firstIntegers(allParcels(r2)), oneTo(40));
        auto desc = oneTo(40);
        std::reverse(desc.begin(), desc.end());
        EXPECT_EQ(firstIntegers(allParcels(r3)), desc);

        // an earlier response cancelled while a later one is open; unknown numbers refused
        ASSERT_TRUE(c->start(5, "SELECT n FROM r ORDER BY n", {}, 60));
        ASSERT_TRUE(c->receive());
        ASSERT_TRUE(c->start(6, "SELECT n FROM r ORDER BY n", {}, 60));
        auto first6 = c->receive();
        ASSERT_TRUE(first6);
        ASSERT_TRUE(sendCancel(*c, 5));
        auto cancelled = c->receive();
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->uRequest, 5u);
        EXPECT_EQ(cancelled->flavors(), (std::vector<std::uint16_t>{8, 12}));
        for (auto send : {+[](RawClient& k) { return sendContinue(k, 5, 60); },
                          +[](RawClient& k) { return sendCancel(k, 5); },
                          +[](RawClient& k) { return sendContinue(k, 77, 60); }}) {
            ASSERT_TRUE(send(*c));
            auto refused = c->receive();
            ASSERT_TRUE(refused);
            EXPECT_EQ(failureCode(*refused), 8018);
            EXPECT_NE(failureOf(*refused->find(9)).sMessage.find("No response is held"),
                      std::string::npos);
        }
        ASSERT_TRUE(sendContinue(*c, 6, 1000000));
        auto rest = readResponse(*c, 6, 1000000);
        ASSERT_FALSE(rest.empty());
        EXPECT_TRUE(rest.back().find(12));
        rest.insert(rest.begin(), *first6);
        EXPECT_EQ(firstIntegers(allParcels(rest)), oneTo(41));
    }
}

TEST(TestDbResponse, OpenResponsesAreBoundedAndKeptOnesStayUntilCancelled) {
    auto server =
        startTestServer([](testdb::ServerOptions& o) { o.m_settings.m_uMaxOpenResponses = 2; });
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1, kFill);

    // a kept response stays after its end; a partly read one stays too
    ASSERT_TRUE(c->startWith(2, optionsBody(false), "SELECT 1", {}, 154, 100000));
    auto kept = c->receive();
    ASSERT_TRUE(kept && kept->find(12));
    ASSERT_TRUE(c->start(3, "SELECT n FROM r", {}, 60));
    ASSERT_TRUE(c->receive());

    // a third is refused before it runs
    ASSERT_TRUE(c->start(4, "INSERT INTO r VALUES (99)", {}, 60));
    auto refused = c->receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(failureCode(*refused), 8016);
    EXPECT_NE(failureOf(*refused->find(9)).sMessage.find("Too many open responses"),
              std::string::npos);
    auto count = run(*c, 1, "SELECT count(*) FROM r");  // number 1 is free again: refused too
    ASSERT_FALSE(count.empty());
    EXPECT_EQ(count[0].uFlavor, 9);

    // the kept response has nothing more to send and is released by its cancel
    ASSERT_TRUE(sendContinue(*c, 2, 1000, 154));
    auto more = c->receive();
    ASSERT_TRUE(more);
    EXPECT_EQ(failureCode(*more), 8018);
    ASSERT_TRUE(sendCancel(*c, 2));
    auto cancelled = c->receive();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->flavors(), (std::vector<std::uint16_t>{8, 12}));

    // now there is room: a response read to its end (without keeping) frees its place itself
    auto p = run(*c, 5, "SELECT count(*) FROM r");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    EXPECT_EQ(get32(&p[2].body[1]), 40u);
    p = run(*c, 6, "SELECT 2");
    EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
}

TEST(TestDbResponse, LargeResultIsReadAsItIsSentWithItsCountAndTypes) {
    auto server =
        startTestServer([](testdb::ServerOptions& o) { o.m_settings.m_uStreamAfterRows = 100; });
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    constexpr std::uint32_t kRows = 200000;
    // the last rows hold the widest values: the types cover every row, not the first ones
    ASSERT_TRUE(c->start(1,
                         "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x "
                         "< 200000) SELECT x, 'v' || x FROM k",
                         {}, 1 << 20));
    auto replies = readResponse(*c, 1, 1 << 20);
    ASSERT_FALSE(replies.empty());
    ASSERT_TRUE(replies.back().find(12));
    EXPECT_GT(replies.size(), 2u);
    const auto p = allParcels(replies);
    EXPECT_EQ(successOf(p[0].body).uCount, kRows);
    ASSERT_EQ(p[1].uFlavor, 71);
    EXPECT_EQ(get16(&p[1].body[2]), 497);  // INTEGER
    EXPECT_EQ(get16(&p[1].body[6]), 449);  // VARCHAR(7): 'v200000'
    EXPECT_EQ(get16(&p[1].body[8]), 7);
    std::uint32_t uExpected = 0;
    std::size_t uRecords = 0;
    for (const auto& q : p) {
        if (q.uFlavor != 10) {
            continue;
        }
        ++uRecords;
        ++uExpected;
        if (get32(&q.body[1]) != uExpected) {
            FAIL() << "record " << uRecords << " holds " << get32(&q.body[1]);
        }
    }
    EXPECT_EQ(uRecords, kRows);
    EXPECT_EQ(flavorsOf({p.end() - 2, p.end()}), (std::vector<std::uint16_t>{11, 12}));

    // a large result left partly read and cancelled; the session and the database go on,
    // and another session writes meanwhile
    ASSERT_TRUE(c->start(2,
                         "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k "
                         "WHERE x < 5000) SELECT x FROM k",
                         {}, 1000));
    ASSERT_TRUE(c->receive());
    auto other = trustSession(*server);
    ASSERT_TRUE(other);
    auto w = run(*other, 1, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)");
    EXPECT_EQ(flavorsOf(w), (std::vector<std::uint16_t>{8, 11, 8, 11, 12}));
    ASSERT_TRUE(sendCancel(*c, 2));
    auto cancelled = c->receive();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->flavors(), (std::vector<std::uint16_t>{8, 12}));
    auto after = run(*c, 3, "SELECT a FROM t");
    EXPECT_EQ(flavorsOf(after), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
}
