// The quendral-testdb program: its listening line, its options and SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RawClient.h"

using namespace rawclient;

namespace {

const char* const kProgram = QSQL_BINARY_DIR "/testdb/quendral-testdb";

// Owns the process and the read end of its output pipe. The destructor also runs when an ASSERT
// leaves the test early, so no program is left running, and waitpid() after the kill leaves no
// zombie.
struct Child {
    pid_t m_pid = -1;
    int m_fdOut = -1;
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_fdOut >= 0) {
            ::close(m_fdOut);
        }
    }
};

// Starts the program with its standard output on a pipe. True means only that fork() worked; a
// program that cannot be executed shows up later as exit status 127.
bool spawn(Child& c, const std::vector<std::string>& aArgs) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    c.m_pid = ::fork();
    if (c.m_pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kProgram));
        for (const auto& a : aArgs) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv() needs the null pointer to find the end of the arguments.
        argv.push_back(nullptr);
        ::execv(kProgram, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now; left open, it would keep readLine() from seeing the
    // end of output when the child dies.
    c.m_fdOut = fds[0];
    return c.m_pid > 0;
}

// First line of standard output, waiting at most the given time.
std::string readLine(int fd, int nTimeoutMs) {
    std::string s;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
        // arrives.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char ch = 0;
        // End of output or an error returns the partial line, which the caller's parsing then
        // rejects.
        if (::read(fd, &ch, 1) != 1) {
            break;
        }
        if (ch == '\n') {
            return s;
        }
        s += ch;
    }
    return s;
}

// Exit status, or -1 when the child does not end within the time.
int waitExit(Child& c, int nTimeoutMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        int nStatus = 0;
        if (::waitpid(c.m_pid, &nStatus, WNOHANG) == c.m_pid) {
            // The process has been reaped and its number may be reused, so the destructor must not
            // signal it.
            c.m_pid = -1;
            // Death by a signal is told apart from an exit: SIGTERM (15) gives 143.
            return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace

TEST(TestDbProgram, ServesUntilSigterm) {
    // The process id keeps test programs running at the same time out of each other's directory.
    const std::string sDir = ::testing::TempDir() + "testdb-program-" + std::to_string(::getpid());
    std::filesystem::create_directories(sDir);
    const std::string sJournal = sDir + "/journal.jsonl";
    const std::string sConfig = sDir + "/config.json";
    {
        // The inner block closes the stream, so the file is fully written before the program reads
        // it.
        std::ofstream f(sConfig);
        f << R"({"config": {"AMPCount": 3}, "rules": [{"text_contains": "/*boom*/",
                 "action": "error", "code": 2631, "message": "deadlock"}]})";
    }
    Child child;
    ASSERT_TRUE(spawn(child, {"--trust", "--journal", sJournal, "--config", sConfig, "--user",
                              "u1:pw-not-logged"}));
    const std::string sLine = readLine(child.m_fdOut, 30000);
    unsigned uDbs = 0;
    unsigned uHttps = 0;
    // The ports are known only from this line, so both numbers must parse before any connection is
    // tried.
    ASSERT_EQ(std::sscanf(sLine.c_str(), "listening dbs=%u https=%u", &uDbs, &uHttps), 2) << sLine;
    EXPECT_NE(uDbs, 0u);
    EXPECT_NE(uHttps, 0u);

    auto c = RawClient::connectPlain(static_cast<std::uint16_t>(uDbs));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->config());
    // The text contains the rule's marker, so the configured error 2631 must come back instead of
    // a result row.
    ASSERT_TRUE(c->start(1, "/*boom*/ SELECT 1"));
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 2631);
    auto g = RawClient::connectGateway(static_cast<std::uint16_t>(uHttps));
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->config());

    // Both clients are still connected here, so the program has to end with status 0 in spite of
    // open sessions.
    ASSERT_EQ(::kill(child.m_pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(child, 30000), 0);
    EXPECT_TRUE(c->peerClosed());

    // Read after the program has ended, so that nothing is still being written.
    std::ifstream j(sJournal);
    std::string sAll((std::istreambuf_iterator<char>(j)), std::istreambuf_iterator<char>());
    EXPECT_NE(sAll.find("\"text\":\"/*boom*/ SELECT 1\""), std::string::npos) << sAll;
    // The password given on the command line must not reach the journal.
    EXPECT_EQ(sAll.find("pw-not-logged"), std::string::npos);
    std::filesystem::remove_all(sDir);
}

TEST(TestDbProgram, RefusesBadArguments) {
    const std::vector<std::vector<std::string>> aCases = {
        {"--dbs-port", "70000"},
        {"--user", "nopassword"},
        {"--tls-cert", "/nonexistent.pem"},
        {"--config", "/nonexistent.json"},
        {"--frobnicate"},
    };
    for (const auto& aArgs : aCases) {
        SCOPED_TRACE(aArgs[0]);
        Child child;
        ASSERT_TRUE(spawn(child, aArgs));
        // Status 2 is the program's own refusal; it cannot be mistaken for a failed start (127), a
        // signal (above 128) or a timeout (-1).
        EXPECT_EQ(waitExit(child, 30000), 2);
    }
}
