// Loopback peers that stop part-way through the set-up of a connection, for tests of
// the connect's time limits:
//
//   DeafListener     never accepts and its accept queue is full: a TCP connect to it
//                    gets no answer at all (Linux drops the SYN)
//   StalledGateway   accepts and then stalls at one step of the HTTPS gateway's
//                    set-up (GatewayStall)
//
// Neither gives up on its own: a stalled connection lasts until the client closes it
// or the peer is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/Certificates.h"
#include "support/LoopbackServer.h"

namespace testsupport {

class DeafListener {
public:
    // On the address and port (0: an ephemeral one).
    explicit DeafListener(const char* sAddress = "127.0.0.1", std::uint16_t uPort = 0) {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uPort);
        ::inet_pton(AF_INET, sAddress, &sa.sin_addr);
        m_bOk = ::bind(m_nListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                ::listen(m_nListen, 0) == 0;
        socklen_t len = sizeof sa;
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_uPort = ntohs(sa.sin_port);
        // Fill the queue: these connects complete in the kernel and are never
        // accepted; later SYNs are dropped.
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            m_anFillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~DeafListener() {
        for (int fd : m_anFillers)
            ::close(fd);
        ::close(m_nListen);
    }
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;

    bool ok() const { return m_bOk; }
    std::uint16_t port() const { return m_uPort; }

private:
    int m_nListen = -1;
    std::uint16_t m_uPort = 0;
    bool m_bOk = false;
    std::vector<int> m_anFillers;
};

enum class GatewayStall {
    NoTls,            // accepts TCP and never answers the TLS handshake
    NoUpgradeAnswer,  // completes TLS and never answers the upgrade request
    StatusLineOnly,   // answers the upgrade with "HTTP/1.1 101 ..." and CR LF, then nothing
};

class StalledGateway {
public:
    explicit StalledGateway(GatewayStall stall)
        : m_server([stall](Peer& peer) { serve(stall, peer); }, options(stall, m_identity)) {}

    std::uint16_t port() const { return m_server.port(); }
    int connections() const { return m_server.connections(); }
    int handshakes() const { return m_server.handshakes(); }
    // Connections that have ended (the client closed them).
    int closed() const { return m_server.finished(); }
    // Waits for the threads of the connections that have ended to exit: a thread on its
    // way out may still hold a descriptor of the runtime's for a moment.
    void waitForHandlers() { m_server.waitForHandlers(); }

private:
    static LoopbackOptions options(GatewayStall stall, const certtest::Issued& identity) {
        LoopbackOptions o;
        o.readGuard = std::chrono::milliseconds::zero();  // waits until the client closes
        if (stall != GatewayStall::NoTls)
            o.withTls(identity.cert.get(), identity.key.get());
        return o;
    }

    static void serve(GatewayStall stall, Peer& peer) {
        if (stall == GatewayStall::StatusLineOnly) {
            std::string sRequest;
            std::uint8_t by = 0;
            while (!sRequest.ends_with("\r\n\r\n") && peer.readExact(&by, 1))
                sRequest.push_back(static_cast<char>(by));
            peer.writeAll("HTTP/1.1 101 Switching Protocols\r\n");
        }
        peer.drain();  // reads and drops whatever comes until the client closes
    }

    certtest::Issued m_identity = certtest::selfSigned("stalled-gateway");
    LoopbackServer m_server;  // last: its handlers run until it is destroyed
};

}  // namespace testsupport
