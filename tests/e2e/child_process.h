// Child programs for end-to-end tests: run one to completion with a time limit, or keep
// one running (a server) and read the first line it prints. Extra environment entries
// ("NAME=value") are added to the test's own environment for the child alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// The test's environment with the extra entries replacing same-named ones.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& aExtra) {
    std::vector<std::string> aEnv;
    for (char** p = environ; *p != nullptr; ++p) {
        const std::string s = *p;
        const std::string sName = s.substr(0, s.find('='));
        bool bReplaced = false;
        for (const auto& e : aExtra) {
            bReplaced = bReplaced || e.substr(0, e.find('=')) == sName;
        }
        if (!bReplaced) {
            aEnv.push_back(s);
        }
    }
    aEnv.insert(aEnv.end(), aExtra.begin(), aExtra.end());
    return aEnv;
}

class ChildProcess {
public:
    // Starts the program with standard input from /dev/null and standard output (and, with
    // bMergeErrors, standard error) into a pipe.
    ChildProcess(const std::vector<std::string>& aArgs, const std::vector<std::string>& aExtraEnv,
                 bool bMergeErrors = false)
        : ChildProcess(argumentPointers(aArgs), aExtraEnv, bMergeErrors) {}
    // The same with the arguments where the caller keeps them: a secret among them (a
    // password the server is to know) is never copied into this process's heap.
    ChildProcess(std::span<const char* const> apszArgs, const std::vector<std::string>& aExtraEnv,
                 bool bMergeErrors = false) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (bMergeErrors) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        }
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (const char* psz : apszArgs) {
            argv.push_back(const_cast<char*>(psz));  // the program gets copies of its own
        }
        argv.push_back(nullptr);
        std::vector<std::string> aEnv = childEnvironment(aExtraEnv);
        std::vector<char*> envp;
        for (auto& s : aEnv) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_fd = fds[0];
    }
    ~ChildProcess() {
        stop();
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Output read until a line feed arrives, the output ends or the time is up.
    std::string readLine(std::chrono::seconds limit) {
        const auto tEnd = std::chrono::steady_clock::now() + limit;
        while (m_fd >= 0 && m_sOutput.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < tEnd) {
            if (!readSome(1000)) {
                break;
            }
        }
        const std::size_t uEol = m_sOutput.find('\n');
        std::string sLine = m_sOutput.substr(0, uEol);
        m_sOutput.erase(0, uEol == std::string::npos ? m_sOutput.size() : uEol + 1);
        return sLine;
    }

    // Waits for the exit (killing the child when the time is up); the exit status, or -1.
    // The output that remained is in *pOutput.
    int wait(std::chrono::seconds limit, std::string* pOutput = nullptr) {
        const auto tEnd = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (m_pid > 0) {
            readSome(100);
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= tEnd) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                status = -1;
                break;
            }
        }
        while (readSome(0)) {
        }
        if (pOutput != nullptr) {
            *pOutput = m_sOutput;
        }
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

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
    static std::vector<const char*> argumentPointers(const std::vector<std::string>& aArgs) {
        std::vector<const char*> apsz;
        for (const std::string& s : aArgs) {
            apsz.push_back(s.c_str());
        }
        return apsz;
    }

    bool readSome(int nTimeoutMs) {
        if (m_fd < 0) {
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, nTimeoutMs) <= 0) {
            return nTimeoutMs > 0;  // nothing yet: keep waiting while time remains
        }
        char buf[512];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0) {
            close(m_fd);
            m_fd = -1;
            return false;
        }
        m_sOutput.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_sOutput;
};

// Runs a program to its end; the exit status (-1 when it could not run or ran too long).
inline int runProgram(const std::vector<std::string>& aArgs, const std::vector<std::string>& aEnv,
                      std::string* pOutput, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ChildProcess child(aArgs, aEnv, true);
    if (!child.started()) {
        return -1;
    }
    return child.wait(limit, pOutput);
}

}  // namespace e2e
