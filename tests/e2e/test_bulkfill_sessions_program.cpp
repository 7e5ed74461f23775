// The driver's sessions of a bulk-load job against the quendral-testdb
// program: a session opened from a parameter map, requests with activity
// counts, a query read whole, the prepare of an INSERT (request-processing
// option S: nothing runs, the parameters come back described as their target
// columns), HELP SESSION and the close, each as the job uses them.
#include <gtest/gtest.h>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseChecks.h"
#include "quendralsql/QuendralConnection.h"
#include "requests_program.h"

using namespace e2e;

TEST_F(RequestsProgram, BulkJobSessionsRunTheJobsRequests) {
    const auto port = quendralsql::driverBulkSessionPort();
    const auto params = testsupport::TestParams()
                            .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
                            .logon(kUser, kPassword);
    auto opened = port->open(platform::SecretMap(params.map().begin(), params.map().end()),
                             platform::Context::background());
    ASSERT_TRUE(opened) << opened.error().text();
    quendralsql::quendralConnection& con = **opened;
    const auto ctx = platform::Context::background();

    ASSERT_TRUE(port->exec(con, ctx, "CREATE TABLE bt (a INTEGER, b VARCHAR(20))", {}));
    auto inserted = port->exec(con, ctx, "INSERT INTO bt VALUES (?, ?)",
                               {{"", 1, Value(std::int32_t{7})}, {"", 2, Value("seven")}});
    ASSERT_TRUE(inserted) << inserted.error().text();
    EXPECT_EQ(*inserted, 1u);

    auto read = port->query(con, ctx, "{fn quendral_values_off}SELECT a, b FROM bt");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->asColumns.size(), 2u);
    ASSERT_EQ(read->aaRows.size(), 1u);
    EXPECT_EQ(text(read->aaRows[0][0]), "7");
    EXPECT_EQ(text(read->aaRows[0][1]), "seven");

    auto prepared = port->prepareInsert(
        con, ctx, std::string(quendralsql::kPrepareInsertPrefix) + "INSERT INTO bt VALUES (?, ?)");
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->uActivityType, 2u);
    EXPECT_FALSE(prepared->bMoreStatements);
    ASSERT_EQ(prepared->aParameters.size(), 2u);
    EXPECT_EQ(prepared->aParameters[0].M_sName, "a");
    EXPECT_EQ(prepared->aParameters[0].M_sObjectName, "bt");
    EXPECT_EQ(prepared->aParameters[1].M_uCookedDataType, 448u);  // VARCHAR
    auto stillOne = port->query(con, ctx, "{fn quendral_values_off}SELECT COUNT(*) FROM bt");
    ASSERT_TRUE(stillOne) << stillOne.error().text();
    EXPECT_EQ(text(stillOne->aaRows.at(0).at(0)), "1") << "the prepare ran nothing";

    auto failed = port->query(con, ctx, "SELECT * FROM no_such_table");
    EXPECT_FALSE(failed);

    auto help = port->helpSession(con, ctx);
    EXPECT_TRUE(help) << help.error().text();

    EXPECT_TRUE(port->close(con, ctx));
    EXPECT_FALSE(port->exec(con, ctx, "SELECT 1", {}));
}
