// Recording one client session against quendral-testdb and serving it again
// from a child process, for the benchmarks that must not count the server.
//
// A recording proxy forwards one session, one reply per message, and keeps
// every reply. A replay child then answers each message a client sends with
// the next recorded reply, without looking at it, so the server costs
// nothing. The same session must be run again (same driver, same requests,
// no random logon exchange: trust mode, no mechanism).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quendralsql/WireProtocol.h"

namespace benchreplay {

using Message = std::vector<std::uint8_t>;

// ---- sockets --------------------------------------------------------------------------

inline int listenLoopback(unsigned& uPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        std::abort();
    uPort = ntohs(a.sin_port);
    return fd;
}

inline int connectLoopback(unsigned uPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(uPort));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        std::abort();
    return fd;
}

inline bool readFull(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline bool writeFull(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One whole message (header and body), or false at the end of the stream.
inline bool readMessage(int fd, Message& m) {
    m.resize(quendralsql::kMessageHeaderLength);
    if (!readFull(fd, m.data(), m.size()))
        return false;
    const std::uint32_t uBody = quendralsql::MessageBodyLength(m);
    m.resize(m.size() + uBody);
    return readFull(fd, m.data() + quendralsql::kMessageHeaderLength, uBody);
}

// ---- recording -------------------------------------------------------------------------

struct Recording {
    std::vector<Message> aReplies;  // the answer to each message of the session, in order
    std::size_t uMarkedFirst = 0;   // the reply to the message that held the marker
};

// Forwards one client session (accepted on listenFd) to the server, one reply
// per message, and records the replies. The message whose bytes hold sMarker
// (a request's text) is remembered.
inline void recordSession(int listenFd, unsigned uServerPort, std::string_view sMarker,
                          Recording& rec) {
    const int client = ::accept(listenFd, nullptr, nullptr);
    const int server = connectLoopback(uServerPort);
    Message m;
    while (readMessage(client, m)) {
        const std::string_view sText(reinterpret_cast<const char*>(m.data()), m.size());
        if (!sMarker.empty() && sText.find(sMarker) != std::string_view::npos)
            rec.uMarkedFirst = rec.aReplies.size();
        if (!writeFull(server, m.data(), m.size()))
            break;
        Message reply;
        if (!readMessage(server, reply))
            break;
        writeFull(client, reply.data(), reply.size());
        rec.aReplies.push_back(std::move(reply));
    }
    ::close(client);
    ::close(server);
}

// ---- the replay child ---------------------------------------------------------------------

// Serves the recording to every session that connects on sessionFd, one at
// a time, until it is killed.
[[noreturn]] inline void serveRecording(int sessionFd, const Recording& rec) {
    for (;;) {
        const int fd = ::accept(sessionFd, nullptr, nullptr);
        Message m;
        for (std::size_t i = 0; i < rec.aReplies.size() && readMessage(fd, m); ++i)
            writeFull(fd, rec.aReplies[i].data(), rec.aReplies[i].size());
        ::close(fd);
    }
}

// A child process that serves one recording on a loopback port of its own;
// killed with the object.
class ReplayChild {
public:
    explicit ReplayChild(const Recording& rec) {
        const int fd = listenLoopback(m_uPort);
        m_pid = ::fork();
        if (m_pid == 0)
            serveRecording(fd, rec);
        ::close(fd);
    }
    ~ReplayChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ReplayChild(const ReplayChild&) = delete;
    ReplayChild& operator=(const ReplayChild&) = delete;

    unsigned port() const { return m_uPort; }

private:
    pid_t m_pid = -1;
    unsigned m_uPort = 0;
};

}  // namespace benchreplay
