/*
 * Binds a loopback listener and hands each accepted socket to a thread of its own, where a Peer
 * wraps it for the handler's blocking reads and writes. The acceptor thread records descriptor and
 * thread under m_mutex; the connection thread later strikes out its descriptor, closes it and
 * counts itself finished. Peer picks TLS or plain calls by whether its SSL pointer is null, and
 * owns neither that nor the descriptor. Shutdown runs in a fixed order: acceptor first, then the
 * open sockets, then the handler threads, and the listening socket last.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace testsupport {

// ---- a connection ---------------------------------------------------------------------

bool Peer::waitReadable() {
    // Bytes that TLS has already decrypted wait inside the SSL object, where poll cannot see them;
    // without this check a read could sit out the whole guard with its data at hand.
    if (m_readGuard.count() == 0 || (m_ssl && SSL_pending(m_ssl) > 0))
        return true;
    pollfd pfd{m_fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(m_readGuard.count())) > 0;
}

bool Peer::readExact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (!waitReadable())
            return false;
        // The cap keeps the length within the int that SSL_read takes: 2.5 MiB is asked for as 1,
        // 1 and 0.5 MiB. A short read just leaves more rounds, and the guard starts anew for each.
        const std::size_t uChunk = std::min<std::size_t>(n, 1 << 20);
        const long r =
            m_ssl ? SSL_read(m_ssl, p, static_cast<int>(uChunk)) : ::recv(m_fd, p, uChunk, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<Bytes> Peer::readExact(std::size_t n) {
    // Zero bytes give an empty vector, not nullopt; on failure the bytes already read are lost.
    Bytes aby(n);
    if (!readExact(aby.data(), n))
        return std::nullopt;
    return aby;
}

bool Peer::writeAll(std::span<const std::uint8_t> aby) {
    while (!aby.empty()) {
        const std::size_t uChunk = std::min<std::size_t>(aby.size(), 1 << 20);
        const long r = m_ssl ? SSL_write(m_ssl, aby.data(), static_cast<int>(uChunk))
                             : ::send(m_fd, aby.data(), uChunk, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        aby = aby.subspan(static_cast<std::size_t>(r));
    }
    return true;
}

bool Peer::writeAll(std::string_view s) {
    return writeAll(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void Peer::drain() {
    std::uint8_t buf[4096];
    for (;;) {
        if (!waitReadable())
            return;
        const long r = m_ssl ? SSL_read(m_ssl, buf, sizeof buf) : ::recv(m_fd, buf, sizeof buf, 0);
        if (r <= 0)
            return;
    }
}

LoopbackOptions& LoopbackOptions::withTls(X509* pCert, EVP_PKEY* pKey) {
    // The deleters each release one reference, so one is taken here first and the caller's own
    // stays valid.
    X509_up_ref(pCert);
    EVP_PKEY_up_ref(pKey);
    tlsCert.reset(pCert, X509_free);
    tlsKey.reset(pKey, EVP_PKEY_free);
    return *this;
}

// ---- the server -----------------------------------------------------------------------

LoopbackServer::LoopbackServer(Handler handler, LoopbackOptions options)
    : m_handler(std::move(handler)), m_options(options) {
    if (m_options.tlsCert) {
        m_ctx.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(m_ctx.get(), m_options.tlsCert.get());
        SSL_CTX_use_PrivateKey(m_ctx.get(), m_options.tlsKey.get());
        if (m_options.nMaxTlsVersion != 0)
            SSL_CTX_set_max_proto_version(m_ctx.get(), m_options.nMaxTlsVersion);
        SSL_CTX_set_tlsext_servername_callback(m_ctx.get(), &LoopbackServer::onServerName);
        SSL_CTX_set_tlsext_servername_arg(m_ctx.get(), this);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. If a step
    // fails, m_nListen stays -1 and no thread starts.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, m_options.nBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m_nListen = fd;
    m_uPort = ntohs(sa.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
}

int LoopbackServer::onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<LoopbackServer*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->m_mutex);
    self->m_sServerName = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
}

std::string LoopbackServer::serverName() const {
    std::lock_guard lock(m_mutex);
    return m_sServerName;
}

void LoopbackServer::acceptLoop() {
    while (!m_bStop) {
        // Reaching the limit ends only this thread; the listening socket stays open until stop().
        if (m_options.nMaxConnections != 0 && m_nConnections >= m_options.nMaxConnections)
            return;
        pollfd pfd{m_nListen, POLLIN, 0};
        // Waking every 50 ms lets the loop notice m_bStop even when no client comes.
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int n = ++m_nConnections;
        std::lock_guard lock(m_mutex);
        m_anOpen.push_back(fd);
        m_aThreads.emplace_back([this, fd, n] { serve(fd, n); });
    }
}

void LoopbackServer::serve(int fd, int nNumber) {
    // A write to a peer that has gone fails with EPIPE instead of raising SIGPIPE (TLS
    // writes cannot ask for MSG_NOSIGNAL); the signal stays blocked in this thread only.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (!m_ctx) {
        Peer peer(fd, nullptr, nNumber, m_options.readGuard);
        m_handler(peer);
    } else {
        // For example, 1500 ms becomes 1 s and 500000 µs.
        if (m_options.readGuard.count() != 0) {
            // the handshake waits no longer than a read
            timeval tv{static_cast<time_t>(m_options.readGuard.count() / 1000),
                       static_cast<suseconds_t>(m_options.readGuard.count() % 1000 * 1000)};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(m_ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) == 1) {
            ++m_nHandshakes;
            Peer peer(fd, ssl.get(), nNumber, m_options.readGuard);
            m_handler(peer);
            if (peer.tlsShutdownWanted())
                SSL_shutdown(ssl.get());
        }
        ERR_clear_error();
    }
    {
        // Strike the descriptor out before closing it: the kernel may reuse the number at once,
        // and stop() would then cut an unrelated socket.
        std::lock_guard lock(m_mutex);
        std::erase(m_anOpen, fd);
    }
    ::close(fd);
    ++m_nFinished;
}

void LoopbackServer::waitForHandlers() {
    std::vector<std::thread> aThreads;
    {
        // Joining happens outside the lock, since serve() needs m_mutex to finish. A handler must
        // not call this, as it would join its own thread.
        std::lock_guard lock(m_mutex);
        aThreads.swap(m_aThreads);
    }
    for (auto& t : aThreads)
        t.join();
}

void LoopbackServer::stop() {
    if (m_bStop.exchange(true) || m_nListen < 0)
        return;
    ::shutdown(m_nListen, SHUT_RDWR);
    // Once the acceptor has ended, no new descriptor can slip in behind the loop below, which
    // wakes handlers blocked on their sockets.
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_anOpen)
            ::shutdown(fd, SHUT_RDWR);
    }
    waitForHandlers();
    ::close(m_nListen);
}

}  // namespace testsupport
