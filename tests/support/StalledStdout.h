// Standard output as a full pipe, for tests that must hold a call of the library at one of
// its log lines: the line's write(2) blocks the calling thread until the pipe is drained.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// Standard output turned into a full pipe, so that the next log line of the library blocks
// its thread inside write(2) until release() drains the pipe; the old output comes back at
// the end. Between the two nothing else may write to standard output (no test assertions).
class StalledStdout {
public:
    StalledStdout() {
        std::fflush(stdout);
        int aFd[2];
        if (::pipe(aFd) != 0)
            return;
        m_nRead = aFd[0];
        m_nSaved = ::dup(STDOUT_FILENO);
        ::dup2(aFd[1], STDOUT_FILENO);
        ::close(aFd[1]);
        // Fill it to the last byte: a write of any size then waits.
        const int nFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
        ::fcntl(STDOUT_FILENO, F_SETFL, nFlags | O_NONBLOCK);
        const std::string sChunk(4096, '.');
        while (::write(STDOUT_FILENO, sChunk.data(), sChunk.size()) > 0) {
        }
        while (::write(STDOUT_FILENO, ".", 1) > 0) {
        }
        ::fcntl(STDOUT_FILENO, F_SETFL, nFlags);
        m_bStalled = m_nSaved >= 0;
    }
    ~StalledStdout() {
        release();
        if (m_nSaved >= 0) {
            ::dup2(m_nSaved, STDOUT_FILENO);  // the pipe's last writer goes: the drain ends
            ::close(m_nSaved);
        }
        if (m_drain.joinable())
            m_drain.join();
        if (m_nRead >= 0)
            ::close(m_nRead);
    }
    StalledStdout(const StalledStdout&) = delete;
    StalledStdout& operator=(const StalledStdout&) = delete;

    bool stalled() const { return m_bStalled; }

    void release() {
        if (m_nRead < 0 || m_drain.joinable())
            return;
        m_drain = std::thread([n = m_nRead] {
            char ac[4096];
            while (::read(n, ac, sizeof ac) > 0) {
            }
        });
    }

private:
    int m_nRead = -1;
    int m_nSaved = -1;
    bool m_bStalled = false;
    std::thread m_drain;
};

// Waits until thread nTid of this process sits in a write(2) to standard output.
inline bool blockedWritingStdout(long nTid, std::chrono::seconds limit) {
    const auto tEnd = std::chrono::steady_clock::now() + limit;
    const std::string sPath = "/proc/self/task/" + std::to_string(nTid) + "/syscall";
    while (std::chrono::steady_clock::now() < tEnd) {
        std::ifstream in(sPath);
        std::string sNumber, sFd;
        if (in >> sNumber >> sFd && sNumber == std::to_string(SYS_write) && sFd == "0x1")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace testsupport
