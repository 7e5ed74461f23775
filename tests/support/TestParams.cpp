/*
 * Fills in the defaults of the in-process test database wherever the test gave no value, then puts
 * the collected pairs through the driver's own JSON parser.
 */
#include "support/TestParams.h"

#include <gtest/gtest.h>

#include "testdb/Server.h"

namespace testsupport {

TestParams& TestParams::testdb(const testdb::Server& server) {
    return otherwise("host", "127.0.0.1")
        .otherwise("sslmode", "DISABLE")
        .otherwise("dbs_port", std::to_string(server.dbsPort()))
        .otherwise("https_port", std::to_string(server.httpsPort()))
        .otherwise("connect_timeout", kConnectTimeout)
        .otherwise("logon_timeout", kLogonTimeout);
}

std::shared_ptr<quendralsql::ConParams> TestParams::build() const {
    auto params = quendralsql::ParseConParams(json());
    EXPECT_TRUE(params) << params.error().text();
    // EXPECT_TRUE does not stop the test, so refused parameters still give the caller a default
    // object, not null.
    return std::make_shared<quendralsql::ConParams>(params ? *params : quendralsql::ConParams{});
}

}  // namespace testsupport
