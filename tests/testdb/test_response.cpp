// Responses held per request number: several open at once, Continue and Cancel by number,
// kept responses, the bound on open responses, and large results read as they are sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

namespace {

// A LOB-mode Start (options 'M' with the LOB select byte) with a kept or plain response.
bool startLob(RawClient& c, std::uint32_t uRequest, const std::string& sText,
              std::uint8_t uLobSelect, bool bKeep, const std::vector<Bytes>& aExtra = {},
              bool bBigRows = false) {
    return c.startWith(uRequest, lobOptionsBody(uLobSelect, bBigRows), sText, aExtra,
                       bKeep ? 154 : 153, 1 << 20);
}

testdb::Rule rule(const char* sJson) {
    auto r = testdb::ruleFromJson(nlohmann::json::parse(sJson));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : testdb::Rule{};
}

// The bodies of a record (RECORD, or a MULTIPARTRECORD chain) starting at parcel i, joined.
Bytes recordAt(const std::vector<ReplyParcel>& a, std::size_t i) {
    Bytes b = a[i].body;
    while (++i < a.size() && a[i].uFlavor == 144) {
        b.insert(b.end(), a[i].body.begin(), a[i].body.end());
    }
    return b;
}

}  // namespace

// A failure ends the request: once its FAILURE or ERROR parcel went out, the response is not
// held, kept or not, so a Cancel for it is refused as one for a request that holds nothing
// (as a database refuses it), and its place is free again.
TEST(TestDbResponse, ResponseEndedByAFailureIsNotHeldEvenWhenKept) {
    struct Case {
        const char* sName;
        std::uint16_t uResponseFlavor;  // 154 BIGKEEPRESP keeps, 153 BIGRESP does not
        std::vector<const char*> asRules;
        std::vector<std::uint16_t> auFlavors;  // of the replies read up to the failure
        std::size_t uReplies;
        std::uint32_t uLimit = 100000;  // of each reply's body
    } aCases[] = {
        {"kept, FAILURE", 154, {}, {8, 71, 10, 11, 9, 12}, 1},
        {"kept, ERROR",
         154,
         {R"({"action": "error", "kind": "Start", "statement": 2, "code": 3807,
              "message": "Object 'nosuch' does not exist.", "error_parcel": true, "times": 1})"},
         {8, 71, 10, 11, 49, 12},
         1},
        {"kept, FAILURE in a Continue reply",
         154,
         {R"({"action": "cut_reply", "kind": "Start", "after": [4], "times": 1})"},
         {8, 71, 10, 11, 9, 12},
         2},
        {"kept, ENDREQUEST still to come after the FAILURE",
         154,
         {R"({"action": "cut_reply", "kind": "Start", "after": [5], "times": 1})"},
         {8, 71, 10, 11, 9},
         1},
        {"not kept, FAILURE in a Continue reply",
         153,
         {R"({"action": "cut_reply", "kind": "Start", "after": [3], "times": 1})"},
         {8, 71, 10, 11, 9, 12},
         2},
        // a parcel a reply, so that the FAILURE is the one that does not fit the reply
        // before it: the response is held until the FAILURE itself went out
        {"kept, FAILURE left over for the next Continue", 154, {}, {8, 71, 10, 11, 9}, 5, 1},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        auto server =
            startTestServer([](testdb::ServerOptions& o) { o.m_settings.m_uMaxOpenResponses = 1; });
        ASSERT_TRUE(server);
        for (const char* sRule : k.asRules) {
            server->addRule(rule(sRule));
        }
        auto c = trustSession(*server);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->startWith(1, optionsBody(false), "SELECT 1; SELECT * FROM nosuch", {},
                                 k.uResponseFlavor, k.uLimit));
        const auto replies = readResponse(*c, 1, k.uLimit, k.uResponseFlavor);
        EXPECT_EQ(replies.size(), k.uReplies);
        EXPECT_EQ(flavorsOf(allParcels(replies)), k.auFlavors);
        // the statement's own failure, not a refusal of a Continue
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(failureCode(replies.back()), k.auFlavors[4] == 9 ? 3807 : 0);

        ASSERT_TRUE(sendCancel(*c, 1));
        auto refused = c->receive();
        ASSERT_TRUE(refused);
        ASSERT_TRUE(refused->find(9)) << "the Cancel was taken";
        EXPECT_EQ(failureCode(*refused), 8018);
        EXPECT_NE(failureOf(*refused->find(9)).sMessage.find("No response is held for request 1"),
                  std::string::npos);
        // the one place for a response is free
        EXPECT_EQ(flavorsOf(run(*c, 2, "SELECT 2")),
                  (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    }
}

TEST(TestDbResponse, CutReplyEndsMessagesWhereTheRuleSays) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    // metadata at the very end of the first message, ENDSTATEMENT and ENDREQUEST in the next
    server->addRule(rule(R"({"action": "cut_reply", "kind": "Start", "after": [2], "times": 1})"));
    ASSERT_TRUE(c->start(1, "SELECT 1 WHERE 0"));
    auto replies = readResponse(*c, 1);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].flavors(), (std::vector<std::uint16_t>{8, 71}));
    EXPECT_EQ(replies[1].flavors(), (std::vector<std::uint16_t>{11, 12}));

    // three parcels a message and rows above 4 bytes in pieces: a multipart row spans a
    // Continue, ENDREQUEST comes with the last pieces
    server->addRule(rule(R"({"action": "cut_reply", "kind": "Start", "parcels": 3, "times": 1})"));
    server->addRule(
        rule(R"({"action": "multipart_rows", "kind": "Start", "bytes": 4, "times": 1})"));
    ASSERT_TRUE(c->start(2, "SELECT 'abcdefghij'"));
    replies = readResponse(*c, 2);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].flavors(), (std::vector<std::uint16_t>{8, 71, 144}));
    EXPECT_EQ(replies[1].flavors(), (std::vector<std::uint16_t>{144, 144, 144}));
    EXPECT_EQ(replies[2].flavors(), (std::vector<std::uint16_t>{145, 11, 12}));
    const auto p = allParcels(replies);
    const Bytes row = recordAt(p, 2);
    Bytes expected = {0x00, 0x00, 0x0A};
    for (char ch : std::string("abcdefghij")) {
        expected.push_back(static_cast<std::uint8_t>(ch));
    }
    EXPECT_EQ(row, expected);
    EXPECT_TRUE(p[6].body.empty());

    // the rules were used up: the next response is whole again, in short parcels
    auto whole = c->start(3, "SELECT 'abcdefghij'") ? c->receive() : std::nullopt;
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->flavors(), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
}

// The parcel_flavor rule sends one record parcel of the response, counted over RECORD and
// MULTIPARTRECORD parcels, with another flavor; its body and form stay as they were.
TEST(TestDbResponse, ParcelFlavorRuleChangesOneRecordParcel) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    server->addRule(
        rule(R"({"action": "parcel_flavor", "kind": "Start", "record": 2, "flavor": 11,
                 "times": 1})"));
    auto p = run(*c, 1, "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 10, 11, 12}));
    EXPECT_EQ(get32(&p[3].body[1]), 2u);

    server->addRule(rule(R"({"action": "long_parcels", "kind": "Start", "times": 1})"));
    server->addRule(
        rule(R"({"action": "multipart_rows", "kind": "Start", "bytes": 4, "times": 1})"));
    server->addRule(
        rule(R"({"action": "parcel_flavor", "kind": "Start", "record": 3, "flavor": 145,
                 "times": 1})"));
    p = run(*c, 2, "SELECT 'abcdefghij'");
    ASSERT_EQ(flavorsOf(p),
              (std::vector<std::uint16_t>{8, 71, 144, 144, 145, 144, 145, 11, 12}));
    EXPECT_TRUE(p[4].bLong);
    EXPECT_EQ(p[4].body, (Bytes{'f', 'g', 'h', 'i'}));

    for (const char* sJson : {R"({"action": "parcel_flavor", "record": 0, "flavor": 11})",
                              R"({"action": "parcel_flavor", "record": 1})",
                              R"({"action": "parcel_flavor", "record": 1, "flavor": 32768})"})
        EXPECT_FALSE(testdb::ruleFromJson(nlohmann::json::parse(sJson))) << sJson;
}

TEST(TestDbResponse, LongParcelsAndRowsLargerThanAShortParcel) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    server->addRule(rule(R"({"action": "long_parcels", "kind": "Start", "times": 1})"));
    auto p = run(*c, 1, "SELECT 5");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    for (const auto& q : p) {
        EXPECT_TRUE(q.bLong);
    }
    EXPECT_EQ(get32(&p[2].body[1]), 5u);

    // a row of 70,009 bytes: multipart pieces in LOB mode, a long RECORD when the request
    // takes big rows or outside LOB mode
    const std::string sBig = "SELECT zeroblob(70000)";
    ASSERT_TRUE(startLob(*c, 2, sBig, 'I', false));
    p = allParcels(readResponse(*c, 2));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 146, 144, 144, 145, 11, 12}));
    EXPECT_EQ(get16(&p[1].body[4]), 401);  // BLOB
    EXPECT_EQ(p[2].body.size(), 65531u);
    EXPECT_EQ(recordAt(p, 2).size(), 1u + 8u + 70000u);
    EXPECT_EQ(get64(&recordAt(p, 2)[1]), 70000u);
    ASSERT_TRUE(startLob(*c, 3, sBig, 'I', false, {}, true));
    p = allParcels(readResponse(*c, 3));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 146, 10, 11, 12}));
    EXPECT_TRUE(p[2].bLong);
    EXPECT_FALSE(p[0].bLong);
    p = run(*c, 4, sBig);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    EXPECT_TRUE(p[2].bLong);
}

TEST(TestDbResponse, MetadataRulesUnsupportedTypesAndMessagesResultSets) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);

    server->addRule(rule(R"({"action": "column_type", "kind": "Start", "column": 2, "times": 1})"));
    auto p = run(*c, 1, "SELECT 1, 'a'");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    EXPECT_EQ(get16(&p[1].body[2]), 497);
    EXPECT_EQ(get16(&p[1].body[6]), 464);  // the record keeps the VARCHAR layout
    EXPECT_EQ(p[2].body, (Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'a'}));

    // PrepInfo after a RESULTSET parcel, and PrepInfoX followed by DataInfoX in LOB mode
    server->addRule(rule(
        R"({"action": "metadata", "kind": "Start", "mode": "prepinfo", "resultset_parcel": true,
            "times": 1})"));
    p = run(*c, 2, "SELECT 7 AS seven");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 172, 86, 10, 11, 12}));
    const Bytes& prep = p[2].body;
    EXPECT_EQ(get16(&prep[8]), 0);  // no summary items
    EXPECT_EQ(get16(&prep[10]), 1);
    EXPECT_EQ(get16(&prep[12]), 497);
    EXPECT_EQ(get16(&prep[14]), 4);
    EXPECT_EQ(get16(&prep[18]), 5);  // name
    EXPECT_EQ(std::string(prep.begin() + 20, prep.begin() + 25), "seven");
    server->addRule(rule(
        R"({"action": "metadata", "kind": "Start", "mode": "prepinfo_datainfo", "times": 1})"));
    ASSERT_TRUE(startLob(*c, 3, "SELECT 7", 'I', false));
    p = allParcels(readResponse(*c, 3));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 125, 146, 10, 11, 12}));
    EXPECT_EQ(get64(&p[1].body[14]), 4u);  // the wide length field

    // a DDL statement answering with its messages as a result set
    server->addRule(rule(R"({"action": "messages", "kind": "Start", "text_contains": "CREATE",
                             "title": "Warnings", "lines": ["Table created.", "two"]})"));
    p = run(*c, 4, "CREATE TABLE d (a INTEGER)", true);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 169, 170, 10, 10, 11, 12}));
    const Success s = successOf(p[0].body);
    EXPECT_EQ(s.uActivity, 6);
    EXPECT_EQ(s.uFields, 1);
    EXPECT_EQ(s.uCount, 2u);
    EXPECT_NE(std::string(p[1].body.begin(), p[1].body.end()).find("Warnings"), std::string::npos);
    EXPECT_EQ(std::string(p[3].body.begin() + 3, p[3].body.end()), "Table created.");
    EXPECT_EQ(std::string(p[4].body.begin() + 3, p[4].body.end()), "two");
}

TEST(TestDbResponse, LobColumnsInlineOrAsLocatorsThatSelectReads) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1,
        "CREATE TABLE l (c CLOB, b BLOB); INSERT INTO l VALUES ('clob text', x'0102ff');"
        "INSERT INTO l VALUES (NULL, NULL)");

    // inline: u64 length, then the bytes
    ASSERT_TRUE(startLob(*c, 2, "SELECT c, b FROM l", 'I', false));
    auto p = allParcels(readResponse(*c, 2));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 146, 10, 10, 11, 12}));
    EXPECT_EQ(get16(&p[1].body[4]), 417);
    EXPECT_EQ(get16(&p[1].body[14]), 401);
    EXPECT_EQ(get64(&p[2].body[1]), 9u);
    EXPECT_EQ(p[3].body, (Bytes{0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // locators in a kept response
    ASSERT_TRUE(startLob(*c, 3, "SELECT c, b FROM l", 'D', true));
    auto kept = c->receive();
    ASSERT_TRUE(kept && kept->find(12));
    p = kept->aParcels;
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 146, 10, 10, 11, 12}));
    EXPECT_EQ(get16(&p[1].body[4]), 425);
    EXPECT_EQ(get64(&p[1].body[6]), 12u);
    EXPECT_EQ(get16(&p[1].body[14]), 409);
    const Bytes& rec = p[2].body;
    ASSERT_EQ(rec.size(), 1u + 14u + 14u);
    EXPECT_EQ(get16(&rec[1]), 12);
    const Bytes clobLocator(rec.begin() + 3, rec.begin() + 15);
    const Bytes blobLocator(rec.begin() + 17, rec.end());
    EXPECT_EQ(p[3].body, (Bytes{0xC0, 0, 0, 0, 0}));  // NULLs: zero lengths

    // SELECT ? with a locator gives the value
    auto selectLocator = [&](std::uint32_t uRequest, std::uint16_t uType, const Bytes& loc) {
        Bytes info;
        put16(info, 1);
        put16(info, uType);
        put16(info, 12);
        Bytes row = {0x00};
        put16(row, static_cast<std::uint16_t>(loc.size()));
        row.insert(row.end(), loc.begin(), loc.end());
        EXPECT_TRUE(c->start(uRequest, "SELECT ?", {parcel(71, info), parcel(68, row)}));
        return allParcels(readResponse(*c, uRequest));
    };
    p = selectLocator(4, 425, clobLocator);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    EXPECT_EQ(get16(&p[1].body[2]), 449);
    EXPECT_EQ(std::string(p[2].body.begin() + 3, p[2].body.end()), "clob text");
    p = selectLocator(5, 409, blobLocator);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    EXPECT_EQ(get16(&p[1].body[2]), 689);
    EXPECT_EQ(p[2].body, (Bytes{0x00, 0x00, 0x03, 0x01, 0x02, 0xFF}));

    // a forged locator, and one whose response was cancelled, are refused
    Bytes forged = clobLocator;
    forged.back() ^= 0x55;
    for (int i = 0; i < 2; ++i) {
        if (i == 1) {
            ASSERT_TRUE(sendCancel(*c, 3));
            ASSERT_TRUE(c->receive());
        }
        p = selectLocator(6 + i, 425, i == 0 ? forged : clobLocator);
        ASSERT_FALSE(p.empty());
        ASSERT_EQ(p[0].uFlavor, 9);
        EXPECT_EQ(failureOf(p[0].body).uCode, 8014);
    }
}

TEST(TestDbResponse, RequestAboveTheMaximumRequestSizeIsRefused) {
    auto server = startTestServer(
        [](testdb::ServerOptions& o) { o.m_settings.m_jConfig["MaxRequestSizeInBytes"] = 200; });
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    // 18 + 4 options, 4 + text, 8 response parcel: a 166-byte text makes a 200-byte body
    const std::string sText = "SELECT '" + std::string(157, 'x') + "'";
    ASSERT_EQ(sText.size(), 166u);
    auto p = run(*c, 1, sText);
    EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    p = run(*c, 2, sText + " ");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{9, 12}));
    EXPECT_EQ(failureOf(p[0].body).uCode, 8015);
    EXPECT_EQ(failureOf(p[0].body).sMessage,
              "The request of 201 bytes exceeds the maximum request size of 200 bytes.");
}

TEST(TestDbResponse, JournalRecordsRequestOptionsBindsDataAndContinueAndAbortParcels) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1, "CREATE TABLE j (d DECIMAL(18,2), v VARCHAR(5))");
    // DECIMAL(18,2) and VARCHAR(5), two rows of 1 + 8 + 2 + 2 bytes
    Bytes info;
    put16(info, 2);
    put16(info, 485);
    info.push_back(18);
    info.push_back(2);
    put16(info, 449);
    put16(info, 5);
    Bytes row = {0x00};
    put64(row, 1234);
    put16(row, 2);
    putText(row, "ab");
    ASSERT_TRUE(c->start(2, "INSERT INTO j VALUES (?, ?)",
                         {parcel(71, info), parcel(68, row), parcel(68, row)}, 100));
    ASSERT_TRUE(c->receive());
    ASSERT_TRUE(c->startWith(3, lobOptionsBody('D'), "SELECT d FROM j", {}, 154, 30));
    ASSERT_TRUE(c->receive());
    ASSERT_TRUE(sendContinue(*c, 3, 30, 154));
    ASSERT_TRUE(c->receive());
    ASSERT_TRUE(sendCancel(*c, 3));
    ASSERT_TRUE(c->receive());
    ASSERT_TRUE(c->start(4, "SELECT sleep(60000)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(c->send(kAbort, 4, {parcel(40)}));
    ASSERT_TRUE(c->receive());

    auto a = server->journal().entries();
    ASSERT_EQ(a.size(), 8u);
    const auto& insert = a[2];
    EXPECT_EQ(insert["options"], "494500005900002600000000000000000000");
    EXPECT_EQ(insert["bind"], nlohmann::json::parse(R"([
        {"type": 485, "bytes": 8, "precision": 18, "scale": 2},
        {"type": 449, "bytes": 5, "precision": 0, "scale": 0}])"));
    EXPECT_EQ(insert["data_parcels"], 2);
    EXPECT_EQ(insert["data_bytes"], 2 * 13);
    EXPECT_EQ(insert["response_flavor"], 153);
    EXPECT_EQ(insert["response_limit"], 100);
    const auto& select = a[3];
    EXPECT_EQ(select["options"], "4D45444C5900002600000000000000000000000000");
    EXPECT_EQ(select["response_flavor"], 154);
    EXPECT_EQ(select["data_parcels"], 0);
    EXPECT_FALSE(select.contains("bind"));
    EXPECT_EQ(a[4]["continue"], "BIGKEEPRESP");
    EXPECT_EQ(a[4]["response_limit"], 30);
    EXPECT_EQ(a[5]["continue"], "CANCEL");
    EXPECT_EQ(a[7]["kind"], "Abort");
    EXPECT_EQ(a[7]["abort"], "UCABORT");
}
