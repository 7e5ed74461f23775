// A one-connection loopback server for wire tests: it accepts one client on
// 127.0.0.1 and runs a script (a function over the accepted socket) on its own
// thread, so a test can answer the driver with hand-built bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/TcpConnection.h"

namespace testwire {

using Bytes = std::vector<std::uint8_t>;

inline bool readExact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0)
            return false;  // guard against hangs
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline bool writeAllFd(int fd, std::span<const std::uint8_t> aby) {
    while (!aby.empty()) {
        const ssize_t r = ::send(fd, aby.data(), aby.size(), MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        aby = aby.subspan(static_cast<std::size_t>(r));
    }
    return true;
}

// One message: the 52-byte header, then as many body bytes as it announces.
inline std::optional<Bytes> readMessageFd(int fd) {
    Bytes msg(52);
    if (!readExact(fd, msg.data(), 52))
        return std::nullopt;
    const std::size_t uBody = (std::size_t{msg[3]} << 24) | (std::size_t{msg[4]} << 16) |
                              (std::size_t{msg[8]} << 8) | msg[9];
    msg.resize(52 + uBody);
    if (!readExact(fd, msg.data() + 52, uBody))
        return std::nullopt;
    return msg;
}

class ScriptedServer {
public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedServer(Script script) {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_nListen, 4);
        socklen_t len = sizeof sa;
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_uPort = ntohs(sa.sin_port);
        m_thread = std::thread([this, script = std::move(script)] {
            pollfd pfd{m_nListen, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0)
                return;
            const int fd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            script(fd);
            ::close(fd);
        });
    }
    ~ScriptedServer() {
        ::shutdown(m_nListen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_nListen);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return m_uPort; }
    platform::NetAddress address() const { return {"127.0.0.1", m_uPort}; }
    // Waits for the script to finish.
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

    // A plain TCP client connected to this server.
    std::shared_ptr<platform::Connection> connect() const {
        auto c = platform::TcpConnection::connect(address(), std::chrono::seconds(5));
        if (!c)
            return nullptr;
        return std::shared_ptr<platform::Connection>(std::move(*c));
    }

private:
    int m_nListen = -1;
    std::uint16_t m_uPort = 0;
    std::thread m_thread;
};

}  // namespace testwire
