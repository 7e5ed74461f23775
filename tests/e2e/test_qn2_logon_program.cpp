// QN2 logons against the quendral-testdb program run as its own process: there the server
// configures the security library itself, with no driver in the process. Checks a good
// and a refused logon and the program's journal file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
#include "quendralsql/QuensoShimAdapter.h"
#include "quendralsql/SecurityShim.h"

extern char** environ;

using namespace quendralsql;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

const std::string kProgram = std::string(QSQL_BINARY_DIR) + "/testdb/quendral-testdb";

// The program with its first output line ("listening dbs=N https=M") read.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> aArgs) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        aArgs.insert(aArgs.begin(), kProgram);
        std::vector<char*> argv;
        for (auto& s : aArgs) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string sLine;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_pid > 0 && sLine.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < tEnd) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                continue;
            }
            char buf[256];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            sLine.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        unsigned uDbs = 0;
        unsigned uHttps = 0;
        if (std::sscanf(sLine.c_str(), "listening dbs=%u https=%u", &uDbs, &uHttps) == 2) {
            m_uDbsPort = uDbs;
        }
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned dbsPort() const { return m_uDbsPort; }

    // SIGTERM, then the exit status.
    int stop() {
        if (m_pid <= 0) {
            return -1;
        }
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    unsigned m_uDbsPort = 0;
};

TEST(Qn2LogonProgram, ServerProgramAcceptsQn2AndRefusesAWrongPassword) {
    if (!std::filesystem::exists(kProgram)) {
        GTEST_SKIP() << kProgram << " is not built";
    }
    installQuensoShim();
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
        auto p = ParseConParams(encodeConParamsJSON({{"host", "127.0.0.1"},
                                                     {"dbs_port", std::to_string(server.dbsPort())},
                                                     {"sslmode", "DISABLE"},
                                                     {"user", "alice"},
                                                     {"password", c.password},
                                                     {"logon_timeout", "30"}}));
        ASSERT_TRUE(p) << p.error().text();
        auto r = newQuendralConnection(std::make_shared<ConParams>(*p));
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
