// quendral-testdb as its own process for a suite of tests of the host interface: one server
// for the suite, with one user, and the connection parameters that reach it over plain TCP.
//
//     class MySuite : public testsupport::HostTestdbSuite {
//     protected:
//         static void SetUpTestSuite() { startServer("user", "Pass-Word-1"); }
//     };
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/testdb_process.h"
#include "quendralsql.h"
#include "support/TestParams.h"

namespace testsupport {

// The text of an error out-pointer, given back to the library; none when no error was set.
inline std::optional<std::string> takeHostError(char* pc) {
    if (pc == nullptr)
        return std::nullopt;
    std::string s(pc);
    goFreePointer(0, pc);
    return s;
}

// The JSON connection parameters of a user of a quendral-testdb program at the port over
// plain TCP; a parameter of extra wins.
inline std::string hostTestdbParams(unsigned uPort, const std::string& sUser,
                                    const std::string& sPassword, ParamMap extra = {}) {
    return TestParams(std::move(extra))
        .loopback(static_cast<std::uint16_t>(uPort))
        .otherwise("cop", "false")
        .otherwise("user", sUser)
        .otherwise("password", sPassword)
        .otherwise("connect_timeout", "20000")
        .json();
}

class HostTestdbSuite : public testing::Test {
protected:
    // Starts the suite's server with the one user and the further arguments (from
    // SetUpTestSuite).
    static void startServer(const std::string& sUser, const std::string& sPassword,
                            const std::vector<std::string>& aArgs = {}) {
        s_sUser = sUser;
        s_sPassword = sPassword;
        std::vector<std::string> aAll{"--user", sUser + ":" + sPassword};
        aAll.insert(aAll.end(), aArgs.begin(), aArgs.end());
        s_pServer = std::make_unique<e2e::ServerProcess>(std::move(aAll));
        ASSERT_NE(s_pServer->dbsPort(), 0u) << "quendral-testdb did not start";
    }
    static void TearDownTestSuite() { s_pServer.reset(); }

    // The JSON connection parameters of the user; a parameter of extra wins.
    static std::string params(ParamMap extra = {}) {
        return hostTestdbParams(s_pServer->dbsPort(), s_sUser, s_sPassword, std::move(extra));
    }

private:
    inline static std::unique_ptr<e2e::ServerProcess> s_pServer;
    inline static std::string s_sUser;
    inline static std::string s_sPassword;
};

}  // namespace testsupport
