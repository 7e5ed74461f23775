// An Abort of a request the server holds with an abortable delay, or stops while its
// statement runs, or while it uploads: the request is answered with 3110 at once and
// nothing of it stays, nor of the transaction it ran in.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/Exchange.h"
#include "support/RawClient.h"
#include "support/TestServer.h"

using namespace rawclient;
using namespace std::chrono_literals;

namespace {

void addRule(testdb::Server& server, const nlohmann::json& j) {
    auto rule = testdb::ruleFromJson(j);
    ASSERT_TRUE(rule) << rule.error();
    server.addRule(*rule);
}

std::uint32_t countOf(RawClient& c, std::uint32_t uRequest, const std::string& sTable) {
    const auto p = run(c, uRequest, "SELECT COUNT(*) FROM " + sTable);
    if (p.size() < 3 || p[2].body.size() < 5) {
        ADD_FAILURE() << "no count row";
        return 0xFFFFFFFF;
    }
    return get32(&p[2].body[1]);
}

// The reply of the request is the Abort's failure alone.
void expectAborted(const std::optional<Reply>& r, std::uint32_t uRequest) {
    ASSERT_TRUE(r) << "no reply to the Abort within the time";
    EXPECT_EQ(r->uRequest, uRequest);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{9, 12}));
    EXPECT_EQ(failureOf(r->aParcels[0].body).uCode, 3110);
}

// A server and a session on it, whose request 1 made the table ta (k INTEGER).
struct TableSession {
    std::unique_ptr<testdb::Server> m_server;
    std::unique_ptr<RawClient> m_client;
};
TableSession sessionWithTable() {
    TableSession s;
    s.m_server = startTestServer();
    if (s.m_server) {
        s.m_client = trustSession(*s.m_server);
    }
    if (s.m_client) {
        run(*s.m_client, 1, "CREATE TABLE ta (k INTEGER)");
    }
    return s;
}

}  // namespace

// An INSERT whose reply an abortable delay holds, and whose statement is slowed, aborted in
// the delay or while the statement runs: 3110 comes at once (long before either wait is
// over) and the row is not in the table.
TEST(TestDbAborts, AnAbortInTheDelayOrTheStatementEndsTheRequestAndLeavesNothing) {
    struct Case {
        const char* sName;
        int nDelayMs;      // the abortable delay of the reply
        int nStatementMs;  // the slowdown of the statement (0: none)
        std::chrono::milliseconds abortAfter;
    };
    const Case aCases[] = {
        {"in the delay", 120000, 0, 300ms},
        {"in the delay, a slow statement after it", 120000, 120000, 300ms},
        {"while the statement runs", 200, 120000, 2000ms},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        auto server = startTestServer();
        ASSERT_TRUE(server);
        addRule(*server, {{"kind", "Start"},
                          {"text_contains", "INSERT INTO ta"},
                          {"action", "delay"},
                          {"delay_ms", k.nDelayMs},
                          {"abortable", true}});
        if (k.nStatementMs != 0) {
            addRule(*server, {{"kind", "Start"},
                              {"text_contains", "INSERT INTO ta"},
                              {"action", "slow"},
                              {"at", "statement"},
                              {"delay_ms", k.nStatementMs}});
        }
        auto c = trustSession(*server);
        ASSERT_TRUE(c);
        run(*c, 1, "CREATE TABLE ta (k INTEGER)");
        ASSERT_TRUE(c->start(2, "INSERT INTO ta VALUES (1)"));
        std::this_thread::sleep_for(k.abortAfter);
        ASSERT_TRUE(c->send(kAbort, 2, {parcel(6)}));
        // loose: a minute at any load, and half the waits the Abort cuts short
        expectAborted(c->receive(60000), 2);
        EXPECT_EQ(countOf(*c, 3, "ta"), 0u);
        // the session goes on
        EXPECT_EQ(flavorsOf(run(*c, 4, "SELECT 5")).front(), 8);
    }
}

// In ANSI mode, with a row inserted in the session's open transaction: an Abort in the
// delay of the next request, or in place of an upload it asks for, ends the transaction with
// the request, as an Abort does: the row is gone too.
TEST(TestDbAborts, AnAbortAnsweredBeforeTheRequestRanEndsTheTransaction) {
    for (const bool bUpload : {false, true}) {
        SCOPED_TRACE(bUpload ? "upload" : "delay");
        auto server = startTestServer([](testdb::ServerOptions& o) {
            o.m_settings.m_jConfig["DefaultTransactionSemantics"] = "A";
        });
        ASSERT_TRUE(server);
        addRule(*server, {{"kind", "Start"},
                          {"text_contains", "INSERT INTO ta VALUES (2)"},
                          {"action", "delay"},
                          {"delay_ms", 120000},
                          {"abortable", true}});
        auto c = trustSession(*server);
        ASSERT_TRUE(c);
        ASSERT_EQ(flavorsOf(run(*c, 1, "CREATE TABLE ta (k INTEGER); COMMIT")).back(), 12);
        ASSERT_EQ(flavorsOf(run(*c, 2, "INSERT INTO ta VALUES (1)")).front(), 8);
        ASSERT_EQ(countOf(*c, 3, "ta"), 1u);
        if (bUpload) {
            ASSERT_TRUE(c->start(4, "INSERT INTO ta SELECT length(client_file('f1'))"));
            auto ask = c->receive();
            ASSERT_TRUE(ask && ask->find(151)) << "no ELICITFILE";
        } else {
            ASSERT_TRUE(c->start(4, "INSERT INTO ta VALUES (2)"));
            std::this_thread::sleep_for(300ms);
        }
        ASSERT_TRUE(c->send(kAbort, 4, {parcel(6)}));
        expectAborted(c->receive(60000), 4);
        EXPECT_EQ(countOf(*c, 5, "ta"), 0u);
    }
}

// Requests sent one behind the other without waiting for their replies, and Aborts that name
// other requests than the one running: an Abort ends the request it names alone. One naming a
// request that has finished, or one never sent, changes nothing; one naming a request whose
// Start waits its turn ends that request when it would start (3110 in its reply, nothing of it
// done); the request running meanwhile runs to its end and keeps its row.
TEST(TestDbAborts, AnAbortEndsTheRequestItNamesAlone) {
    const TableSession s = sessionWithTable();
    ASSERT_TRUE(s.m_client);
    RawClient* c = s.m_client.get();
    // request 2 runs 3 s; 3 and 4 wait their turn behind it
    ASSERT_TRUE(c->start(2, "INSERT INTO ta SELECT 2 FROM (SELECT sleep(3000))"));
    ASSERT_TRUE(c->start(3, "INSERT INTO ta VALUES (3)"));
    ASSERT_TRUE(c->start(4, "INSERT INTO ta VALUES (4)"));
    std::this_thread::sleep_for(200ms);
    for (const std::uint32_t uNamed : {1u, 4u, 99u}) {
        ASSERT_TRUE(c->send(kAbort, uNamed, {parcel(6)}));
    }
    for (const std::uint32_t uRequest : {2u, 3u}) {
        auto r = c->receive(60000);
        ASSERT_TRUE(r) << "no reply of request " << uRequest;
        EXPECT_EQ(r->uRequest, uRequest);
        ASSERT_TRUE(r->find(8)) << "request " << uRequest << " did not succeed";
        EXPECT_EQ(successOf(*r->find(8)).uCount, 1u);
    }
    expectAborted(c->receive(60000), 4);
    // nothing else came: no answer of the Aborts themselves
    const auto p = run(*c, 5, "SELECT k FROM ta ORDER BY k");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 10, 11, 12}));
    EXPECT_EQ(get32(&p[2].body[1]), 2u);
    EXPECT_EQ(get32(&p[3].body[1]), 3u);
}

// An Abort naming another request while the running one uploads a client file does not end
// the upload: the file comes whole and the request's row stays.
TEST(TestDbAborts, AnAbortOfAnotherRequestLeavesAnUploadGoing) {
    const TableSession s = sessionWithTable();
    ASSERT_TRUE(s.m_client);
    RawClient* c = s.m_client.get();
    ASSERT_TRUE(c->start(2, "INSERT INTO ta SELECT length(client_file('f1'))"));
    auto ask = c->receive();
    ASSERT_TRUE(ask && ask->find(151)) << "no ELICITFILE";
    ASSERT_TRUE(c->send(kAbort, 1, {parcel(6)}));
    Bytes body;
    putText(body, "abcde");
    ASSERT_TRUE(c->send(kElicit, 2, {parcel(140, body), parcel(141)}, 2));
    auto r = c->receive(60000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uRequest, 2u);
    ASSERT_TRUE(r->find(8)) << "the request did not succeed";
    EXPECT_EQ(countOf(*c, 3, "ta"), 1u);
}
