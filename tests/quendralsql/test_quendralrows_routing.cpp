// The routing of a request around its Start message, against a scripted
// database: the automatic BT / COMMIT / ET by transaction mode and the
// transaction flag of each reply, a bounded automatic commit, a bare commit,
// bulk jobs reached through their makers, and the metadata parameters of a
// bulk-export session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quendralsql/BulkJob.h"
#include "quendralsql/Config.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/WireProtocol.h"
#include "support/BulkJobDoubles.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"

using namespace quendralsql;
using namespace testsupport;

namespace {

// Passed as the last argument of response() while the scripted transaction is open; 0 is passed
// otherwise.
constexpr std::uint8_t kInTransaction = 1;

// Takes the first request parcel, with or without indicators, and returns its body unparsed. A
// message with neither flavor gives an empty string, which matches none of the commands TxDatabase
// looks for.
std::string textOf(const Bytes& startMessage) {
    for (const auto& [uFlavor, body] : parcelsOf(startMessage)) {
        if (uFlavor == PCLINDICREQ || uFlavor == PCLREQUEST)
            return std::string(body.begin(), body.end());
    }
    return "";
}

// Keeps the order of arrival and adds one entry for each Start, even when its text is empty, so
// the size of the result is also the number of Starts.
std::vector<std::string> startTexts(const ScriptServer& server) {
    std::vector<std::string> a;
    for (const Bytes& m : receivedOfKind(server, kKindStart))
        a.push_back(textOf(m));
    return a;
}

// A database that answers every Start with one successful statement; the
// transaction flag of the reply follows BT / ET / COMMIT, or stays set when
// bStuck.
struct TxDatabase {
    // The server's own view of the transaction. The connection keeps a separate flag, so a test
    // that begins inside a transaction sets both.
    bool bInTransaction = false;
    bool bStuck = false;
    // The handler captures this, so a TxDatabase must stay at one address while it serves. The
    // server is the last member, so the flags exist before it starts and outlive it on
    // destruction.
    ScriptServer server{[this](const Bytes& m, int) -> std::optional<Bytes> {
        const std::string s = textOf(m);
        if (s == "BT")
            bInTransaction = true;
        if ((s == "ET" || s == "COMMIT") && !bStuck)
            bInTransaction = false;
        // The flag is read after the command has been applied, so the reply to BT already reports
        // an open transaction and the reply to ET a closed one.
        return response(kindOf(m), 1234, completedRequest(), bInTransaction ? kInTransaction : 0);
    }};
};

// Drops the result and keeps the error alone, for tests that judge a request by what reached the
// server.
Status run(quendralConnection& con, const std::string& sSQL,
           const platform::sql::driver::NamedValues& aArgs = {}) {
    return toStatus(connectionExecContext(con, nullptr, sSQL, aArgs).err);
}

}  // namespace

TEST(RowsRouting, TransactionCommandsByMode) {
    struct Case {
        const char* name;
        const char* tmode;
        bool bAutoCommit;
        bool bStartInTransaction;
        std::vector<std::string> expected;
    };
    // BT comes first when QUEN mode runs without autocommit and no transaction is open. With
    // autocommit, the closing command follows because the reply to SELECT 1 still carries the
    // flag: ET in QUEN mode, COMMIT in ANSI mode. ANSI mode without autocommit adds nothing.
    const Case aCases[] = {
        {"quen, autocommit, no transaction", "QUEN", true, false, {"SELECT 1"}},
        {"quen, autocommit, open transaction", "QUEN", true, true, {"SELECT 1", "ET"}},
        {"quen, no autocommit", "QUEN", false, false, {"BT", "SELECT 1"}},
        {"quen, no autocommit, in transaction", "QUEN", false, true, {"SELECT 1"}},
        {"ansi, no autocommit", "ANSI", false, false, {"SELECT 1"}},
        {"ansi, autocommit, open transaction", "ANSI", true, true, {"SELECT 1", "COMMIT"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.name);
        ScopedShim shim;
        TxDatabase db;
        // The server and the connection must agree at the start, or the first reply would change
        // the state the case describes.
        db.bInTransaction = c.bStartInTransaction;
        auto con = openSession(db.server.port(), true, {{"tmode", c.tmode}});
        con->m_bAutoCommit = c.bAutoCommit;
        con->m_bInTransaction = c.bStartInTransaction;
        ASSERT_TRUE(run(*con, "SELECT 1"));
        EXPECT_EQ(startTexts(db.server), c.expected);
        // Bypassed: only the request itself.
        ASSERT_TRUE(run(*con, "{fn quendral_bypass_tx_commands}SELECT 2"));
        // The escape clause is stripped from the text that is sent. Exactly one more Start means
        // that no BT, ET or COMMIT came with it: a case that expects two Starts ends with three.
        EXPECT_EQ(startTexts(db.server).back(), "SELECT 2");
        EXPECT_EQ(startTexts(db.server).size(), c.expected.size() + 1);
    }
}

TEST(RowsRouting, AutomaticCommitIsBounded) {
    ScopedShim shim;
    TxDatabase db;
    // ET no longer clears the flag, so every reply asks for yet another commit and the limit alone
    // ends the loop.
    db.bStuck = true;
    db.bInTransaction = true;
    auto con = openSession(db.server.port(), true, {{"tmode", "QUEN"}});
    con->m_bInTransaction = true;
    auto st = run(*con, "SELECT 1");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("still reports an open transaction after 8 automatic commits"),
              std::string::npos)
        << st.error().text();
    // One Start for SELECT 1 itself, then one for each commit attempt up to the limit.
    EXPECT_EQ(startTexts(db.server).size(), 1u + kMaxAutoCommits);
}

TEST(RowsRouting, BareCommitSendsOnlyTheCommit) {
    ScopedShim shim;
    TxDatabase db;
    db.bInTransaction = true;
    auto con = openSession(db.server.port(), true, {{"tmode", "QUEN"}});
    con->m_bInTransaction = true;
    ASSERT_TRUE(run(*con, "{fn quendral_commit}"));
    // Nothing is left of the text once the escape is removed. Comparing the whole list shows that
    // no empty request was sent, as that would appear as an extra empty entry.
    EXPECT_EQ(startTexts(db.server), std::vector<std::string>{"ET"});
}

TEST(RowsRouting, BulkLoadsAreMadeReusedEndedAndRolledBack) {
    ScopedShim shim;
    TxDatabase db;
    auto con = openSession(db.server.port(), true, {{"tmode", "QUEN"}});
    auto job = std::make_shared<quendralsql::testing::FillJobDouble>();
    job->uRowsLoaded = 3;
    int nMade = 0;
    // exchange() installs this maker and hands back the one it displaces, which the last line of
    // the test puts in place again.
    auto previous = bulkFillMakerService().exchange(
        [&](QuendralRows&,
            const platform::ContextPtr&) -> Result<std::shared_ptr<bulkFillManager>> {
            ++nMade;
            return job;
        });
    const platform::sql::driver::NamedValues aArgs{{"", 1, platform::sql::Value(std::int64_t{1})}};
    for (int i = 0; i < 2; ++i) {
        auto out = connectionExecContext(
            *con, nullptr, "{fn quendral_try_bulkfill}INSERT INTO t VALUES (?)", aArgs);
        ASSERT_FALSE(out.err) << out.err->text();
        // The count is the job's uRowsLoaded, not the number of rows bound here.
        EXPECT_EQ(*out.result->RowsAffected(), 3);
    }
    EXPECT_EQ(nMade, 1);  // one job for one text
    EXPECT_EQ(job->nInserts, 2);
    EXPECT_TRUE(startTexts(db.server).empty());  // the job did the loading

    // Another request ends the pending load first; a rollback rolls it back.
    ASSERT_TRUE(run(*con, "SELECT 1"));
    EXPECT_EQ(job->nEnds, 1);
    ASSERT_TRUE(run(*con, "{fn quendral_rollback}"));
    EXPECT_EQ(job->nRollbacks, 1);

    // A job whose rows could not be cast runs them as an ordinary INSERT.
    job->asWarningsAtTypeCast = {"cast"};
    // The width of 8 matches the eight bytes of the typed value bound below, which carries the
    // same type code, 600.
    job->aBindMetadata = {
        bindMetadata{.m_uCookedDataType = 600, .m_uNullableDataType = 601, .m_uByteCount = 8}};
    const platform::sql::driver::NamedValues aTyped{
        {"", 1,
         platform::sql::Value(
             platform::sql::TypedPtr(std::make_shared<QuendralValue>(newQuendralValue(
                 600, 0, platform::sql::Bytes::copyOf(std::string_view("12345678"))))))}};
    auto out = connectionExecContext(*con, nullptr,
                                     "{fn quendral_try_bulkfill}INSERT INTO t VALUES (?)", aTyped);
    ASSERT_FALSE(out.err) << out.err->text();
    // The INSERT arrives as an ordinary Start, without its escape clause.
    EXPECT_EQ(startTexts(db.server).back(), "INSERT INTO t VALUES (?)");
    bulkFillMakerService().exchange(previous);
}

TEST(RowsRouting, BulkExportSessionMetadataParameters) {
    ScopedShim shim;
    TxDatabase db;
    auto con = openSession(db.server.port(), true, {{"partition", "EXPORT"}});
    using platform::sql::Value;
    // The explicit length of 2 is needed because the first byte is zero; a view made from the bare
    // literal would end there and be empty.
    const auto scale = Value(platform::sql::Bytes::copyOf(std::string_view("\x00\x02", 2)));
    struct Case {
        const char* name;
        platform::sql::driver::NamedValues args;
        std::int64_t nCode;
    };
    // Three parameters of equal length are expected: bytes, a 16-bit list and a 64-bit list. Two
    // parameters give 537, a wrong kind gives 538, and lengths of 2, 2 and 3 give 539.
    const Case aCases[] = {
        {"two values", {{"", 1, scale}, {"", 2, scale}}, 537},
        {"unequal lengths",
         {{"", 1, scale},
          {"", 2, Value(platform::sql::U16List{497, 449})},
          {"", 3, Value(platform::sql::U64List{4, 10, 8})}},
         539},
        {"a text value",
         {{"", 1, scale}, {"", 2, Value("x")}, {"", 3, Value(platform::sql::U64List{4, 10})}},
         538},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.name);
        auto st = run(*con, "SELECT a, b FROM t", c.args);
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), c.nCode) << st.error().text();
    }
    // All three refusals happen before a request is sent.
    EXPECT_TRUE(startTexts(db.server).empty());
    const platform::sql::driver::NamedValues good{{"", 1, scale},
                                                  {"", 2, Value(platform::sql::U16List{497, 449})},
                                                  {"", 3, Value(platform::sql::U64List{4, 10})}};
    ASSERT_TRUE(run(*con, "SELECT a, b FROM t", good));
    const auto starts = receivedOfKind(db.server, kKindStart);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(parcelsOf(starts[0]).front().first, PCLREQUEST);  // no options in an export session
}
