// Local processes that flood a loopback port with connections, as a hostile
// local user would: each loops connect(), keeps every second connection open
// (up to a ring of them, the oldest closed as a new one opens) and closes the
// others at once. A kept connection stays silent or sends the start of a
// request head that never ends. Bounded in rate, in count of open connections
// and in time: every process ends when the fixture stops it, when the test
// process goes, or after its time limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

class ConnectFlood {
public:
    struct Options {
        int nProcesses = 4;
        int nPerSecondEach = 2'500;  // connections a second of each process
        std::chrono::seconds limit{30};
        int nHeldEach = 100;               // open connections kept by each process, at most kMaxHeld
        const char* szPartialHead = nullptr;  // sent on each kept connection; none: silent
    };
    static constexpr int kMaxHeld = 1'000;

    // Starts the processes; ready() tells whether each has made its first connections.
    ConnectFlood(std::uint16_t uPort, Options opt) {
        int aStop[2];
        int aReport[2];
        if (::pipe2(aStop, O_CLOEXEC) != 0 || ::pipe2(aReport, O_CLOEXEC) != 0)
            return;
        m_fdStop = aStop[1];
        m_fdReport = aReport[0];
        for (int i = 0; i < opt.nProcesses; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(aStop[1]);
                ::close(aReport[0]);
                run(uPort, opt, aStop[0], aReport[1]);
            }
            if (pid > 0)
                m_aPids.push_back(pid);
        }
        ::close(aStop[0]);
        ::close(aReport[1]);
    }
    ~ConnectFlood() { stop(); }
    ConnectFlood(const ConnectFlood&) = delete;
    ConnectFlood& operator=(const ConnectFlood&) = delete;

    // Waits (at most the time given) until every process is flooding.
    bool ready(std::chrono::milliseconds wait = std::chrono::milliseconds(20'000)) {
        std::size_t uReady = 0;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (uReady < m_aPids.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fdReport, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            Report r{};
            if (::read(m_fdReport, &r, sizeof r) != sizeof r)
                return false;
            if (r.uKind == kReady)
                ++uReady;
            else
                m_uConnections += r.uCount;
        }
        return true;
    }

    // Stops the processes; the connections they made in all.
    std::uint64_t stop() {
        if (m_fdStop >= 0) {
            ::close(m_fdStop);
            m_fdStop = -1;
        }
        for (pid_t pid : m_aPids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        m_aPids.clear();
        if (m_fdReport >= 0) {
            Report r{};
            while (::read(m_fdReport, &r, sizeof r) == sizeof r)
                if (r.uKind == kCount)
                    m_uConnections += r.uCount;
            ::close(m_fdReport);
            m_fdReport = -1;
        }
        return m_uConnections;
    }

private:
    static constexpr std::uint32_t kReady = 1;
    static constexpr std::uint32_t kCount = 2;
    struct Report {
        std::uint32_t uKind;
        std::uint64_t uCount;
    };

    // The body of one process: system calls only (it is forked from a
    // program with threads).
    [[noreturn]] static void run(std::uint16_t uPort, const Options& opt, int fdStop,
                                 int fdReport) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Nothing of the test process stays open here (its listeners above all).
        const unsigned a = static_cast<unsigned>(std::min(fdStop, fdReport));
        const unsigned b = static_cast<unsigned>(std::max(fdStop, fdReport));
        ::close_range(3, a - 1, 0);
        ::close_range(a + 1, b - 1, 0);
        ::close_range(b + 1, ~0U, 0);
        const std::size_t kHeld =
            static_cast<std::size_t>(std::clamp(opt.nHeldEach, 1, kMaxHeld));
        std::array<int, kMaxHeld> aHeld;
        aHeld.fill(-1);
        std::size_t uNext = 0;
        std::uint64_t uCount = 0;
        const auto tStart = std::chrono::steady_clock::now();
        const auto tEnd = tStart + opt.limit;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            pollfd p{fdStop, POLLIN, 0};
            if (now >= tEnd || ::poll(&p, 1, 0) != 0)
                break;
            // Paced to the rate asked for.
            const double dDue =
                std::chrono::duration<double>(now - tStart).count() * opt.nPerSecondEach;
            if (static_cast<double>(uCount) > dDue) {
                ::usleep(200);
                continue;
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            timeval tv{0, 200'000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            const bool bConnected =
                ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
            ++uCount;
            if (uCount == 100) {
                const Report r{kReady, 0};
                [[maybe_unused]] auto n = ::write(fdReport, &r, sizeof r);
            }
            if (bConnected && uCount % 2 == 0) {
                if (opt.szPartialHead != nullptr)
                    [[maybe_unused]] auto w = ::send(fd, opt.szPartialHead,
                                                     std::strlen(opt.szPartialHead), MSG_NOSIGNAL);
                if (aHeld[uNext] >= 0)
                    ::close(aHeld[uNext]);
                aHeld[uNext] = fd;
                uNext = (uNext + 1) % kHeld;
            } else {
                ::close(fd);
            }
        }
        const Report r{kCount, uCount};
        [[maybe_unused]] auto n = ::write(fdReport, &r, sizeof r);
        ::_exit(0);
    }

    std::vector<pid_t> m_aPids;
    int m_fdStop = -1;
    int m_fdReport = -1;
    std::uint64_t m_uConnections = 0;
};

}  // namespace testsupport
