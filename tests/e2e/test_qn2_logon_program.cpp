// QN2 logons against the quendral-testdb program run as its own process: there the server
// configures the security library itself, with no driver in the process. Checks a good
// and a refused logon and the program's journal file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "platform/Transport.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "support/TestParams.h"
#include "testdb_process.h"

using namespace quendralsql;
using e2e::kProgram;
using e2e::ServerProcess;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

TEST(Qn2LogonProgram, ServerProgramAcceptsQn2AndRefusesAWrongPassword) {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is not built";
    installQuenssoShim();
    const std::string sJournal =
        std::string(QSQL_BINARY_DIR) + "/e2e_qn2_program_journal_" + std::to_string(getpid());
    std::filesystem::remove(sJournal);
    ServerProcess server({"--user", "alice:Open-Sesame-9", "--journal", sJournal});
    ASSERT_NE(server.dbsPort(), 0u);

    struct Case {
        const char* password;
        std::int64_t nCode;
    };
    for (const Case& c : {Case{"Open-Sesame-9", 0}, Case{"Open-Sesame-8", 8017}}) {
        SCOPED_TRACE(c.password);
        auto r = newQuendralConnection(testsupport::TestParams()
                                           .loopback(server.dbsPort())
                                           .logon("alice", c.password)
                                           .build());
        if (c.nCode == 0) {
            ASSERT_FALSE(r.err) << r.err->text();
            EXPECT_TRUE(r.con->m_bLoggedOn);
            std::uint32_t uMinor = 0;
            securityShim()->term(&r.con->m_pSecurity, 0, &uMinor);
            r.con->m_socket->close();
        } else {
            ASSERT_TRUE(r.err);
            EXPECT_EQ(getErrorCode(r.err), c.nCode) << r.err->text();
        }
    }
    EXPECT_EQ(server.stop(), 0);

    // Two protected Connect messages journaled, and neither password in the file.
    std::ifstream in(sJournal);
    std::string sAll((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(sJournal);
    int nConnects = 0;
    std::size_t uAt = 0;
    for (std::size_t uEol; (uEol = sAll.find('\n', uAt)) != std::string::npos; uAt = uEol + 1) {
        const auto j = nlohmann::json::parse(sAll.substr(uAt, uEol - uAt), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        if (j.value("kind", "") == "Connect") {
            ++nConnects;
            EXPECT_TRUE(j.value("protected", false)) << j.dump();
        }
    }
    EXPECT_EQ(nConnects, 2);
    EXPECT_EQ(sAll.find("Open-Sesame"), std::string::npos);
}

}  // namespace
