// The driver's registration and its Open / Close as the generic SQL access
// layer calls them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/sql_driver.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Driver.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Message kinds 10, 1 and 3 are answered, enough for an open up to and including the logon. For
// other kinds the handler returns nullopt, which means no answer. The kind 3 reply is wrapped by
// protectedMessage, the other two go out plain.
ScriptServer::Handler configOnly() {
    return [](const Bytes& raw, int) -> std::optional<Bytes> {
        if (kindOf(raw) == 10)
            return configReply();
        if (kindOf(raw) == 1)
            return response(1, 3, {ssoResponseParcel({})});
        if (kindOf(raw) == 3)
            return protectedMessage(response(3, 3, {successParcel()}));
        return std::nullopt;
    };
}

std::string dataSource(std::uint16_t uPort, ParamMap m) {
    return TestParams(std::move(m)).loopback(uPort).json();
}

}  // namespace

TEST(Driver, RegisteredUnderItsName) {
    EXPECT_TRUE(quendralDriverRegistered());
    EXPECT_TRUE(std::dynamic_pointer_cast<quendralDriver>(platform::sql::lookupDriver("quendral")));
}

TEST(Driver, InvalidParametersFailWithoutAnyLogLine) {
    auto driver = platform::sql::lookupDriver("quendral");
    ASSERT_TRUE(driver);
    // Two of the strings ask for log 15, so the empty output checked below shows that a rejected
    // parameter set does not switch logging on, even if its log value is well formed.
    for (const char* sJSON :
         {R"({"log":"15","nosuchkey":"x"})", R"({"log":"15","host":5})", "not json"}) {
        testing::internal::CaptureStdout();
        auto conn = driver->Open(sJSON);
        const std::string sOut = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(conn) << sJSON;
        EXPECT_EQ(sOut, "") << sJSON;
    }
}

TEST(Driver, OpenAndCloseASession) {
    ScopedShim shim(true);
    ScriptServer server(configOnly());
    auto driver = platform::sql::lookupDriver("quendral");
    testing::internal::CaptureStdout();
    auto conn = driver->Open(dataSource(server.port(), {{"logmech", "NONE"}, {"log", "1"}}));
    const std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_NE(sOut.find("> enter Driver.Open"), std::string::npos);
    EXPECT_NE(sOut.find("< leave Driver.Open"), std::string::npos);
    // The generic interface has no access to the socket, so the test casts to the driver's own
    // type. The pointer is borrowed from conn, which has to stay alive while it is used.
    auto* pConn = dynamic_cast<quendralConn*>(conn->get());
    ASSERT_NE(pConn, nullptr);
    ASSERT_TRUE(pConn->session()->m_socket);
    EXPECT_TRUE((*conn)->Prepare("SELECT 1"));  // nothing is sent
    EXPECT_TRUE((*conn)->Close());
    EXPECT_FALSE(pConn->session()->m_socket);
    EXPECT_TRUE((*conn)->Close());  // a second close does nothing
    // The server notices the close in its own time, so the count is polled for up to 100 x 20 ms =
    // 2 s before it is checked.
    for (int i = 0; i < 100 && server.closedByPeer() < 1; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.closedByPeer(), 1);
}

TEST(Driver, FailedDatabaseCommandReleasesTheSession) {
    ScopedShim shim(true);
    shim->m_aSteps = {{0, bytesOf("T0")}};
    ScriptServer server(configOnly());
    // The runner is global to the process. The old one goes back right after Open and before the
    // ASSERT, since a failing ASSERT returns from the test and would leave this runner to later
    // tests.
    auto previous = setSessionCommandExecutor(
        [](quendralConnection& con, const platform::ContextPtr&, std::string_view) {
            return Status(fail(con.formatDatabaseError(std::nullopt, 3802, "no such database")));
        });
    auto conn = platform::sql::lookupDriver("quendral")
                    ->Open(dataSource(server.port(),
                                      {{"user", "u"}, {"password", "p"}, {"database", "x"}}));
    setSessionCommandExecutor(previous);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find("[Error 3802] no such database"), std::string::npos);
    // Open handed out no connection that the test could close, so the one termination and the
    // closed socket must be the work of Open itself.
    EXPECT_EQ(shim->m_nTerms, 1);
    for (int i = 0; i < 100 && server.closedByPeer() < 1; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.closedByPeer(), 1);
}
