// Bulk exports in the test database, driven over its sockets: BEGIN / END BULKDRAIN on the
// session that started a logon sequence, the export SELECT answered with its block counts and
// metadata, block requests of EXPORT sessions served by number (spool) or dealt to whoever
// asks until 9112 (no spool), exports of several statements, the refusals, the journal of
// the dealing and the misbehaviour rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/Exchange.h"
#include "support/RawClient.h"
#include "support/Sequence.h"
#include "support/TestServer.h"
#include "testdb/BulkDrain.h"

using namespace rawclient;

namespace {

Bytes spoolPayload(std::uint32_t uStatement, std::uint32_t uBlock) {
    Bytes b;
    put32(b, uStatement);
    put32(b, uBlock);
    return b;
}

Bytes noSpoolPayload(std::uint32_t uStatement) {
    Bytes b;
    put32(b, uStatement);
    return b;
}

// A block request as an EXPORT session sends it: the payload in a REQUEST parcel, then
// BIGRESP.
Outcome blockRequest(RawClient& c, const Bytes& payload, std::uint32_t uLimit = 1000000) {
    const std::uint32_t uRequest = nextRequest();
    Bytes limit;
    put32(limit, uLimit);
    EXPECT_TRUE(c.send(kStart, uRequest, {parcel(1, payload), parcel(153, limit)}));
    return {allParcels(readResponse(c, uRequest, uLimit))};
}

// The export SELECT: LOB mode with LOB select S and a kept response.
Outcome exportSelect(RawClient& c, const std::string& sText) {
    const std::uint32_t uRequest = nextRequest();
    EXPECT_TRUE(c.startWith(uRequest, lobOptionsBody('S'), sText, {}, 154, 1000000));
    return {allParcels(readResponse(c, uRequest, 1000000, 154))};
}

// The values of records of one INTEGER column: an indicator byte, then 4 bytes.
std::vector<std::int32_t> integers(const Outcome& o) {
    std::vector<std::int32_t> a;
    for (const Bytes& r : o.records()) {
        EXPECT_EQ(r.size(), 5u);
        if (r.size() == 5) {
            a.push_back(static_cast<std::int32_t>(get32(&r[1])));
        }
    }
    return a;
}

std::vector<std::int32_t> range(std::int32_t nFrom, std::int32_t nTo) {
    std::vector<std::int32_t> a;
    for (std::int32_t n = nFrom; n <= nTo; ++n) {
        a.push_back(n);
    }
    return a;
}

// A server and an export's sessions: the application session, the control session that
// starts the logon sequence, and data sessions that join it.
struct ExportSessions {
    std::unique_ptr<testdb::Server> m_server;  // first, so that it goes last
    std::unique_ptr<RawClient> m_app;
    Logon m_control;
    std::vector<Logon> m_aData;
    testdb::Server& server() { return *m_server; }
    RawClient& control() { return *m_control.m_client; }
    RawClient& data(std::size_t i) { return *m_aData[i].m_client; }
};

// A server that exports in blocks of uBlockRows rows (and supports exports without spool,
// dealing their blocks as sDealing says), a table t (n INTEGER) of the rows 1..nRows and an
// export's sessions.
ExportSessions openExport(std::int32_t nRows, std::size_t uData, std::uint64_t uBlockRows,
                          const std::string& sDealing = "arrival") {
    ExportSessions s;
    s.m_server = startTestServer([&](testdb::ServerOptions& o) {
        o.m_settings.m_uDrainBlockRows = uBlockRows;
        o.m_settings.m_jConfig["BulkDrainNoSpoolSupport"] = 1;
        o.m_settings.m_sDrainDealing = sDealing;
    });
    if (!s.m_server) {
        return s;
    }
    s.m_app = trustSession(s.server());
    EXPECT_TRUE(exec(*s.m_app, "CREATE TABLE t (n INTEGER)").ok());
    Outcome filled = exec(*s.m_app,
                          "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                          "SELECT x + 1 FROM c WHERE x < " +
                              std::to_string(nRows) + ") SELECT x FROM c");
    EXPECT_TRUE(filled.ok()) << filled.message();
    s.m_control = logon(s.server(), "DBC/SQL", 0, 1);
    EXPECT_TRUE(s.m_control.ok());
    for (std::size_t i = 0; i < uData; ++i) {
        s.m_aData.push_back(logon(s.server(), "export", s.m_control.lsn(), 2, 'D'));
        EXPECT_TRUE(s.m_aData.back().ok());
    }
    return s;
}

std::vector<nlohmann::json> blockEntries(testdb::Server& server) {
    std::vector<nlohmann::json> a;
    for (const auto& j : server.journal().entries()) {
        if (j.value("kind", "") == "Block") {
            a.push_back(j);
        }
    }
    return a;
}

testdb::Rule rule(const char* sJson) {
    auto r = testdb::ruleFromJson(nlohmann::json::parse(sJson));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : testdb::Rule{};
}

}  // namespace

TEST(TestDbBulkDrain, BlockRequestPayloadsAreDecoded) {
    auto spool = testdb::parseBlockRequest(Bytes{0, 0, 0, 1, 0, 0, 0, 5});
    ASSERT_TRUE(spool);
    EXPECT_EQ(spool->m_uStatement, 1u);
    EXPECT_EQ(spool->m_optBlock, std::optional<std::uint32_t>(5));
    auto noSpool = testdb::parseBlockRequest(Bytes{0, 0, 1, 2});
    ASSERT_TRUE(noSpool);
    EXPECT_EQ(noSpool->m_uStatement, 258u);
    EXPECT_FALSE(noSpool->m_optBlock);
    for (std::size_t n : {0u, 3u, 5u, 9u}) {
        auto bad = testdb::parseBlockRequest(Bytes(n, 0));
        ASSERT_FALSE(bad) << n;
        EXPECT_NE(bad.error().find("not " + std::to_string(n)), std::string::npos) << bad.error();
    }
    testdb::Settings s;
    for (const char* sBad : {R"({"drain_block_rows": 0})", R"({"drain_dealing": "random"})",
                             R"({"rules": [{"action": "block_rows"}]})",
                             R"({"rules": [{"action": "block_error", "requests": [0]}]})",
                             R"({"rules": [{"action": "block_error"}]})"}) {
        EXPECT_FALSE(testdb::applySettingsJson(s, nlohmann::json::parse(sBad))) << sBad;
    }
    ASSERT_TRUE(testdb::applySettingsJson(
        s, nlohmann::json::parse(R"({"drain_block_rows": 7, "drain_dealing": "sessions"})")));
    EXPECT_EQ(s.m_uDrainBlockRows, 7u);
    EXPECT_EQ(s.m_sDrainDealing, "sessions");
}

TEST(TestDbBulkDrain, SpooledExportServesEveryBlockByNumber) {
    // 2,500 rows: more than stream_after_rows, so the rows come from the result's cursor
    ExportSessions s = openExport(2500, 3, 1000);
    ASSERT_TRUE(s.m_server);

    Outcome early = blockRequest(s.data(0), spoolPayload(1, 1));
    EXPECT_EQ(early.code(), 8018);
    EXPECT_NE(early.message().find("No bulk export is running"), std::string::npos);

    Outcome begin = exec(s.control(), "BEGIN BULKDRAIN");
    ASSERT_TRUE(begin.ok()) << begin.message();
    EXPECT_EQ(begin.success().uActivity, 74);
    EXPECT_EQ(blockRequest(s.data(0), spoolPayload(1, 1)).code(), 8018);  // no SELECT yet
    Outcome plain = exec(s.control(), "SELECT n FROM t");
    EXPECT_EQ(plain.code(), 8018);
    EXPECT_NE(plain.message().find("LOB select S"), std::string::npos) << plain.message();

    Outcome select = exportSelect(s.control(), "SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(select.ok()) << select.message();
    EXPECT_EQ(flavorsOf(select.m_aParcels), (std::vector<std::uint16_t>{8, 146, 11, 12}));
    EXPECT_EQ(select.success().uStatement, 1);
    EXPECT_EQ(select.success().uActivity, 1);
    EXPECT_EQ(select.success().uCount, 3u);                                // blocks, not rows
    EXPECT_EQ(exportSelect(s.control(), "SELECT n FROM t").code(), 8018);  // one SELECT per export

    // any block, from any data session, in any order, again and again
    const struct {
        std::size_t uSession;
        std::uint32_t uBlock;
        std::int32_t nFirst;
        std::int32_t nLast;
    } aServed[] = {{2, 3, 2001, 2500}, {0, 1, 1, 1000}, {1, 2, 1001, 2000}, {1, 1, 1, 1000}};
    for (const auto& c : aServed) {
        Outcome block = blockRequest(*s.m_aData[c.uSession].m_client, spoolPayload(1, c.uBlock));
        ASSERT_TRUE(block.ok()) << block.message();
        EXPECT_EQ(block.success().uStatement, 1);
        EXPECT_EQ(block.success().uCount, static_cast<std::uint32_t>(c.nLast - c.nFirst + 1));
        EXPECT_EQ(block.m_aParcels[1].uFlavor, 10);  // rows at once: no metadata
        EXPECT_EQ(block.m_aParcels.back().uFlavor, 12);
        EXPECT_EQ(integers(block), range(c.nFirst, c.nLast)) << "block " << c.uBlock;
    }
    // a small response limit splits a block over Continue requests
    Outcome split = blockRequest(s.data(0), spoolPayload(1, 2), 1000);
    EXPECT_EQ(integers(split), range(1001, 2000));

    const struct {
        Bytes payload;
        std::uint16_t uCode;
        const char* sWhy;
    } aRefused[] = {
        {spoolPayload(1, 0), 8011, "has no block 0 (it has 3 blocks)"},
        {spoolPayload(1, 4), 8011, "has no block 4"},
        {spoolPayload(2, 1), 8011, "has no statement 2 (it has 1)"},
        {noSpoolPayload(1), 8011, "is spooled"},
        {Bytes(5, 0), 8019, "not 5"},
    };
    for (const auto& r : aRefused) {
        Outcome o = blockRequest(s.data(0), r.payload);
        EXPECT_EQ(o.code(), r.uCode) << r.sWhy;
        EXPECT_NE(o.message().find(r.sWhy), std::string::npos) << o.message();
    }
    // an EXPORT session sends no request text
    EXPECT_EQ(exec(s.data(0), "SELECT 1").code(), 8019);

    // the journal tells which session got which block
    const auto aBlocks = blockEntries(s.server());
    ASSERT_GE(aBlocks.size(), 6u);
    EXPECT_EQ(aBlocks[0]["error"], 8018);  // before BEGIN BULKDRAIN
    EXPECT_EQ(aBlocks[1]["error"], 8018);  // before the SELECT
    EXPECT_EQ(aBlocks[2]["session"], s.m_aData[2].sessionNumber());
    EXPECT_EQ(aBlocks[2]["block"], 3);
    EXPECT_EQ(aBlocks[2]["rows"], 500);
    EXPECT_EQ(aBlocks[2]["mode"], "spool");
    EXPECT_EQ(aBlocks[2]["logon_sequence_number"], s.m_control.lsn());
    EXPECT_EQ(aBlocks[3]["session"], s.m_aData[0].sessionNumber());
    EXPECT_EQ(aBlocks[3]["block"], 1);
    bool bPayload = false;
    for (const auto& j : s.server().journal().entries()) {
        bPayload =
            bPayload || (j.value("partition", "") == "EXPORT" &&
                         j.value("payload", "") == "0000000100000003" && !j.contains("text"));
    }
    EXPECT_TRUE(bPayload);

    Outcome end = exec(s.control(), "END BULKDRAIN");
    ASSERT_TRUE(end.ok()) << end.message();
    EXPECT_EQ(end.success().uActivity, 75);
    EXPECT_EQ(exec(s.control(), "END BULKDRAIN").code(), 8018);
    EXPECT_EQ(blockRequest(s.data(0), spoolPayload(1, 1)).code(), 8018);
    // a new export of the same sequence, now with an empty result: no blocks
    ASSERT_TRUE(exec(s.control(), "BEGIN BULKDRAIN").ok());
    Outcome none = exportSelect(s.control(), "SELECT n FROM t WHERE n < 0");
    ASSERT_TRUE(none.ok()) << none.message();
    EXPECT_EQ(none.success().uCount, 0u);
    EXPECT_EQ(blockRequest(s.data(0), spoolPayload(1, 1)).code(), 8011);
}

TEST(TestDbBulkDrain, NoSpoolExportDealsTheNextBlockToWhoeverAsksThen9112) {
    ExportSessions s = openExport(5, 2, 2);
    ASSERT_TRUE(s.m_server);
    ASSERT_TRUE(exec(s.control(), "BEGIN BULKDRAIN WITH NO SPOOL").ok());
    Outcome select = exportSelect(s.control(), "SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(select.ok()) << select.message();
    EXPECT_EQ(select.success().uActivity, 196);
    EXPECT_EQ(select.success().uCount, 0u);

    RawClient& first = s.data(0);
    RawClient& second = s.data(1);
    EXPECT_EQ(blockRequest(first, spoolPayload(1, 1)).code(), 8011);  // no block numbers here
    Outcome a = blockRequest(second, noSpoolPayload(1));
    Outcome b = blockRequest(first, noSpoolPayload(1));
    Outcome c = blockRequest(second, noSpoolPayload(1));
    for (const Outcome* p : {&a, &b, &c}) {
        ASSERT_TRUE(p->ok()) << p->message();
        EXPECT_EQ(p->success().uActivity, 196);
    }
    EXPECT_EQ(integers(a), range(1, 2));
    EXPECT_EQ(integers(b), range(3, 4));
    EXPECT_EQ(integers(c), range(5, 5));
    for (RawClient* p : {&first, &second, &first}) {
        Outcome over = blockRequest(*p, noSpoolPayload(1));
        EXPECT_EQ(over.code(), 9112);
        EXPECT_NE(over.message().find("no more blocks of statement 1"), std::string::npos);
    }
    EXPECT_EQ(blockRequest(first, noSpoolPayload(2)).code(), 8011);
    const auto aBlocks = blockEntries(s.server());
    ASSERT_EQ(aBlocks.size(), 8u);
    EXPECT_EQ(aBlocks[1]["mode"], "no_spool");
    EXPECT_EQ(aBlocks[1]["block"], 1);
    EXPECT_EQ(aBlocks[1]["session"], s.m_aData[1].sessionNumber());
    EXPECT_EQ(aBlocks[2]["block"], 2);
    EXPECT_EQ(aBlocks[4]["error"], 9112);
    ASSERT_TRUE(exec(s.control(), "END BULKDRAIN").ok());

    // without the database's support WITH NO SPOOL is refused
    auto plainServer = startTestServer();
    ASSERT_TRUE(plainServer);
    Logon plainControl = logon(*plainServer, "DBC/SQL", 0, 1);
    Outcome refused = exec(*plainControl.m_client, "BEGIN BULKDRAIN WITH NO SPOOL");
    EXPECT_EQ(refused.code(), 3706);
    EXPECT_NE(refused.message().find("not supported"), std::string::npos);
    EXPECT_TRUE(exec(*plainControl.m_client, "BEGIN BULKDRAIN").ok());
}

TEST(TestDbBulkDrain, SessionDealingGivesEachDataSessionAFixedShare) {
    ExportSessions s = openExport(7, 3, 1, "sessions");
    ASSERT_TRUE(s.m_server);
    ASSERT_TRUE(exec(s.control(), "BEGIN BULKDRAIN WITH NO SPOOL").ok());
    ASSERT_TRUE(exportSelect(s.control(), "SELECT n FROM t ORDER BY n").ok());
    Logon late = logon(s.server(), "EXPORT", s.m_control.lsn(), 2, 'D');
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(blockRequest(*late.m_client, noSpoolPayload(1)).code(), 9112);

    // whatever the order of asking, session i gets rows i+1, i+4, i+7 (1 row a block)
    const struct {
        std::size_t uSession;
        std::int32_t nRow;  // 0: 9112
    } aTurns[] = {{2, 3}, {1, 2}, {0, 1}, {0, 4}, {0, 7}, {0, 0}, {2, 6}, {1, 5}, {1, 0}, {2, 0}};
    for (const auto& t : aTurns) {
        Outcome o = blockRequest(*s.m_aData[t.uSession].m_client, noSpoolPayload(1));
        if (t.nRow == 0) {
            EXPECT_EQ(o.code(), 9112) << t.uSession;
        } else {
            EXPECT_EQ(integers(o), std::vector<std::int32_t>{t.nRow}) << t.uSession;
        }
    }
}

TEST(TestDbBulkDrain, ExportOfSeveralStatementsNumbersTheirBlocks) {
    ExportSessions s = openExport(5, 1, 2);
    ASSERT_TRUE(s.m_server);
    ASSERT_TRUE(exec(*s.m_app, "CREATE TABLE u (w VARCHAR(10), c CLOB)").ok());
    ASSERT_TRUE(exec(*s.m_app, "INSERT INTO u VALUES ('x', 'long text')").ok());
    ASSERT_TRUE(exec(s.control(), "BEGIN BULKDRAIN").ok());

    // a statement that is not a SELECT refuses the whole request before anything runs
    Outcome mixed = exportSelect(s.control(), "SELECT n FROM t; DELETE FROM t");
    EXPECT_EQ(mixed.code(), 8011);
    EXPECT_NE(mixed.message().find("statement 2 is not one"), std::string::npos);
    // a LOB column cannot be exported
    Outcome lob = exportSelect(s.control(), "SELECT w, c FROM u");
    EXPECT_EQ(lob.code(), 8011);
    EXPECT_NE(lob.message().find("LOB column 2"), std::string::npos) << lob.message();

    Outcome select = exportSelect(s.control(), "SELECT n FROM t ORDER BY n; SELECT w FROM u");
    ASSERT_TRUE(select.ok()) << select.message();
    ASSERT_EQ(flavorsOf(select.m_aParcels),
              (std::vector<std::uint16_t>{8, 146, 11, 8, 146, 11, 12}));
    EXPECT_EQ(successOf(select.m_aParcels[0].body).uCount, 3u);
    EXPECT_EQ(successOf(select.m_aParcels[3].body).uStatement, 2);
    EXPECT_EQ(successOf(select.m_aParcels[3].body).uCount, 1u);

    Outcome second = blockRequest(s.data(0), spoolPayload(2, 1));
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(second.success().uStatement, 2);
    ASSERT_EQ(second.records().size(), 1u);
    const Bytes r = second.records()[0];
    EXPECT_EQ(std::string(r.begin() + 3, r.end()), "x");
    EXPECT_EQ(integers(blockRequest(s.data(0), spoolPayload(1, 3))), range(5, 5));
    EXPECT_EQ(blockRequest(s.data(0), spoolPayload(2, 2)).code(), 8011);
    EXPECT_EQ(blockRequest(s.data(0), spoolPayload(3, 1)).code(), 8011);
    EXPECT_EQ(integers(exec(*s.m_app, "SELECT n FROM t ORDER BY n")),
              range(1, 5));  // nothing deleted
}

TEST(TestDbBulkDrain, RefusalsOutsideAnExportAndRulesOnBlockRequests) {
    ExportSessions s = openExport(4, 2, 1);
    ASSERT_TRUE(s.m_server);

    // only the session that started a sequence exports; one export at a time
    EXPECT_EQ(exec(*s.m_app, "BEGIN BULKDRAIN").code(), 8018);
    EXPECT_EQ(exec(*s.m_app, "END BULKDRAIN").code(), 8018);
    EXPECT_EQ(exec(s.control(), "END BULKDRAIN").code(), 8018);
    EXPECT_EQ(exec(s.control(), "BEGIN BULKDRAIN WITH SPOOL").code(), 3706);
    ASSERT_TRUE(exec(s.control(), "BEGIN BULKDRAIN WITH NO SPOOL").ok());
    EXPECT_EQ(exec(s.control(), "BEGIN BULKDRAIN").code(), 8018);

    // the block size of a matching export SELECT, an error on the 2nd and 3rd block request
    // of the export (no block is used up), an error on the data session's connection
    s.server().addRule(rule(R"({"action": "block_rows", "text_contains": "FROM t", "count": 2})"));
    s.server().addRule(rule(R"({"action": "block_error", "requests": [2, 3], "code": 2631,
                             "message": "Transaction ABORTed due to deadlock."})"));
    ASSERT_TRUE(exportSelect(s.control(), "SELECT n FROM t ORDER BY n").ok());
    EXPECT_EQ(integers(blockRequest(s.data(0), noSpoolPayload(1))), range(1, 2));
    Outcome failed = blockRequest(s.data(0), noSpoolPayload(1));
    EXPECT_EQ(failed.code(), 2631);
    EXPECT_EQ(failed.message(), "Transaction ABORTed due to deadlock.");
    EXPECT_EQ(blockRequest(s.data(1), noSpoolPayload(1)).code(), 2631);
    s.server().addRule(rule(R"({"action": "error", "kind": "Start", "connection": 4, "times": 1,
                             "code": 2646, "message": "No more spool space."})"));
    EXPECT_EQ(blockRequest(s.data(1), noSpoolPayload(1)).code(), 2646);
    EXPECT_EQ(integers(blockRequest(s.data(1), noSpoolPayload(1))), range(3, 4));
    EXPECT_EQ(blockRequest(s.data(0), noSpoolPayload(1)).code(), 9112);

    // the export goes with its s.control() session
    s.m_control.m_client.reset();
    bool bGone = false;
    for (int i = 0; i < 300 && !bGone; ++i) {
        Outcome o = blockRequest(s.data(0), noSpoolPayload(1));
        bGone = o.code() == 8018;
        if (!bGone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(bGone);
}
