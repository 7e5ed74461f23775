// Standard output as a full pipe, for tests that must hold a call of the library at one of
// its log lines: the line's write(2) blocks the calling thread until the pipe is drained.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

// Standard output turned into a full pipe, so that the next log line of the library blocks
// its thread inside write(2) until release() drains the pipe; the old output comes back at
// the end. Between the two nothing else may write to standard output (no test assertions).
// The pipe is in packet mode: every write takes a slot of its own, so a line let through
// fills the slot a read freed, and the next line waits again.
class StalledStdout {
public:
    StalledStdout() {
        std::fflush(stdout);
        int aFd[2];
        if (::pipe2(aFd, O_DIRECT) != 0)
            return;
        m_nRead = aFd[0];
        m_nSaved = ::dup(STDOUT_FILENO);
        ::dup2(aFd[1], STDOUT_FILENO);
        ::close(aFd[1]);
        // Every slot taken: a write of any size then waits.
        const int nFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
        ::fcntl(STDOUT_FILENO, F_SETFL, nFlags | O_NONBLOCK);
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

    // Lets the one blocked write of uBytes through and waits until it is in the pipe: the
    // writer's next line waits again.
    bool passWrite(std::size_t uBytes, std::chrono::seconds limit) {
        if (m_nRead < 0 || m_drain.joinable())
            return false;
        // The pipe stays as it is until a slot frees: what it will hold once the line is in.
        int nBefore = 0;
        if (::ioctl(m_nRead, FIONREAD, &nBefore) != 0)
            return false;
        char ac[4096];
        const ssize_t nRead = ::read(m_nRead, ac, sizeof ac);  // one packet: one slot free
        if (nRead <= 0)
            return false;
        const std::size_t uExpected = static_cast<std::size_t>(nBefore - nRead) + uBytes;
        const auto tEnd = std::chrono::steady_clock::now() + limit;
        int nNow = 0;
        while (::ioctl(m_nRead, FIONREAD, &nNow) == 0 &&
               static_cast<std::size_t>(nNow) < uExpected) {
            if (std::chrono::steady_clock::now() >= tEnd)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return static_cast<std::size_t>(nNow) >= uExpected;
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

// The text thread nTid of this process is writing to standard output while it waits in
// write(2); none once the thread is not in such a write within the limit. Its buffer is in
// this process and stays put during the call; the kernel copies it (through /proc/self/mem),
// as it does for the write itself, so this thread reads no memory the other one owns.
inline std::optional<std::string> blockedStdoutWrite(long nTid, std::chrono::seconds limit) {
    if (!blockedWritingStdout(nTid, limit))
        return std::nullopt;
    std::ifstream in("/proc/self/task/" + std::to_string(nTid) + "/syscall");
    std::string sNumber, sFd, sBuffer, sCount;
    if (!(in >> sNumber >> sFd >> sBuffer >> sCount) || sNumber != std::to_string(SYS_write))
        return std::nullopt;
    std::string sText(std::stoull(sCount, nullptr, 16), '\0');
    const int nMem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (nMem < 0)
        return std::nullopt;
    const ssize_t n = ::pread(nMem, sText.data(), sText.size(),
                              static_cast<off_t>(std::stoull(sBuffer, nullptr, 16)));
    ::close(nMem);
    if (n != static_cast<ssize_t>(sText.size()))
        return std::nullopt;
    return sText;
}

// Holds thread nTid at the first line it writes to the stalled standard output that holds
// sNeedle, letting the lines before it through; whether it stands there.
inline bool holdAtLine(StalledStdout& out, long nTid, const std::string& sNeedle,
                       std::chrono::seconds limit) {
    for (int i = 0; i < 100; ++i) {
        const std::optional<std::string> sLine = blockedStdoutWrite(nTid, limit);
        if (!sLine)
            return false;
        if (sLine->find(sNeedle) != std::string::npos)
            return true;
        if (!out.passWrite(sLine->size(), limit))
            return false;
    }
    return false;
}

}  // namespace testsupport
