// The driver's sessions of a bulk-load job against the quendral-testdb
// program: a session opened from a parameter map, requests with activity
// counts, a query read whole, HELP SESSION and the close, each as the job
// uses them. (The test database answers no prepare with request-processing
// option S yet, so the prepare of the INSERT is not exercised here.)
#include <gtest/gtest.h>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/QuendralConnection.h"
#include "requests_program.h"

using namespace e2e;

TEST_F(RequestsProgram, BulkJobSessionsRunTheJobsRequests) {
    const auto port = quendralsql::driverBulkSessionPort();
    const auto params = testsupport::TestParams()
                            .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
                            .logon(kUser, kPassword);
    auto opened = port->open(params.map());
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

    auto failed = port->query(con, ctx, "SELECT * FROM no_such_table");
    EXPECT_FALSE(failed);

    auto help = port->helpSession(con, ctx);
    EXPECT_TRUE(help) << help.error().text();

    EXPECT_TRUE(port->close(con));
    EXPECT_FALSE(port->exec(con, ctx, "SELECT 1", {}));
}
