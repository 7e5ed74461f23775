// The quendral-testdb program run as its own process for end-to-end tests, with its first
// output line ("listening dbs=N https=M") read.
#ifndef TESTS_E2E_TESTDB_PROCESS_H
#define TESTS_E2E_TESTDB_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace e2e {

inline const std::string kProgram = std::string(QSQL_BINARY_DIR) + "/testdb/quendral-testdb";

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
            m_uHttpsPort = uHttps;
        }
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned dbsPort() const { return m_uDbsPort; }
    unsigned httpsPort() const { return m_uHttpsPort; }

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
    unsigned m_uHttpsPort = 0;
};

}  // namespace e2e

#endif  // TESTS_E2E_TESTDB_PROCESS_H
