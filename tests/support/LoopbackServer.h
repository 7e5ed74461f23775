// A server on 127.0.0.1 and an ephemeral port for tests that need a peer.
//
//     testsupport::LoopbackServer server([](testsupport::Peer& peer) {
//         auto head = peer.readExact(52);
//         ...
//     });
//     connect to server.port()
//
// It accepts on a thread of its own and runs the handler for each connection on a
// further thread, over plain TCP or, given a TLS identity, after the server side of
// the TLS handshake (a connection whose handshake fails never reaches the handler).
// Every read gives up after the read guard, so a handler always ends; stop() (and the
// destructor) stops accepting, cuts the open connections and waits for the handlers.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// One accepted connection as the handler sees it.
class Peer {
public:
    Peer(int fd, SSL* ssl, int nNumber, std::chrono::milliseconds readGuard)
        : m_fd(fd), m_ssl(ssl), m_nNumber(nNumber), m_readGuard(readGuard) {}

    int fd() const { return m_fd; }
    SSL* ssl() const { return m_ssl; }        // null over plain TCP
    int number() const { return m_nNumber; }  // 1 for the first connection

    // Exactly n bytes; false at the end of the stream, on an error or after the guard.
    bool readExact(std::uint8_t* p, std::size_t n);
    std::optional<Bytes> readExact(std::size_t n);
    bool writeAll(std::span<const std::uint8_t> aby);
    bool writeAll(std::string_view s);
    // Reads and drops what comes until the peer closes (or the guard ends it).
    void drain();
    // Ends a TLS connection without its close_notify, as a peer that drops the line.
    void skipTlsShutdown() { m_bTlsShutdown = false; }
    bool tlsShutdownWanted() const { return m_bTlsShutdown; }

private:
    bool waitReadable();
    int m_fd;
    SSL* m_ssl;
    int m_nNumber;
    std::chrono::milliseconds m_readGuard;
    bool m_bTlsShutdown = true;
};

struct LoopbackOptions {
    // TLS with this certificate and key; the options hold their own references.
    LoopbackOptions& withTls(X509* pCert, EVP_PKEY* pKey);
    std::shared_ptr<X509> tlsCert;
    std::shared_ptr<EVP_PKEY> tlsKey;
    int nMaxTlsVersion = 0;   // e.g. TLS1_2_VERSION; 0 leaves the library's highest
    int nMaxConnections = 0;  // accepted at the most; 0 for no limit
    int nBacklog = 16;
    // How long one read may wait; zero waits until the connection is cut.
    std::chrono::milliseconds readGuard{10000};
};

class LoopbackServer {
public:
    using Handler = std::function<void(Peer&)>;

    explicit LoopbackServer(Handler handler, LoopbackOptions options = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return m_uPort; }
    bool listening() const { return m_nListen >= 0; }
    // Connections accepted, TLS handshakes completed, connections finished.
    int connections() const { return m_nConnections.load(); }
    int handshakes() const { return m_nHandshakes.load(); }
    int finished() const { return m_nFinished.load(); }
    // The server name the last TLS client asked for, empty when none.
    std::string serverName() const;
    // Waits for the handlers that run now to return (the accept loop goes on).
    void waitForHandlers();
    void stop();

private:
    void acceptLoop();
    void serve(int fd, int nNumber);
    static int onServerName(SSL* ssl, int*, void* arg);

    Handler m_handler;
    LoopbackOptions m_options;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_ctx{nullptr, SSL_CTX_free};
    int m_nListen = -1;
    std::uint16_t m_uPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::atomic<int> m_nHandshakes{0};
    std::atomic<int> m_nFinished{0};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<int> m_anOpen;            // guarded by m_mutex
    std::vector<std::thread> m_aThreads;  // guarded by m_mutex
    std::string m_sServerName;            // guarded by m_mutex
};

}  // namespace testsupport
