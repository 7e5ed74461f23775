/*
 * Accepts connections on loopback and runs each one on a thread of its own. start() opens the
 * listeners and one accept thread; acceptLoop() hands every accepted socket to serve(), which
 * makes the stream, runs a Session and marks the connection done, and the accept thread then joins
 * and erases it. Sessions come back here for the shared rules and settings, which m_mutex guards
 * along with the connection list. stop() undoes start() in a fixed order: flag, accept thread,
 * sockets, session threads, listeners, temporary directory.
 */
#include "testdb/Server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "testdb/Session.h"
#include "testdb/Transport.h"

namespace testdb {

namespace {

// The system's largest listen backlog, so that a burst of connects is queued rather than
// left to SYN retries.
int listenBacklog() {
    int n = SOMAXCONN;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        int nSystem = 0;
        // A smaller system value changes nothing, since the kernel caps the backlog at its own
        // limit anyway; an unreadable file leaves SOMAXCONN.
        if (std::fscanf(f, "%d", &nSystem) == 1 && nSystem > n) {
            n = nSystem;
        }
        std::fclose(f);
    }
    return n;
}

// Binds a loopback listener; port 0 picks a free port. Returns the socket or -1.
int listenOn(bool bV6, std::uint16_t uPort, std::string& sError) {
    const int fd = ::socket(bV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        sError = std::strerror(errno);
        return -1;
    }
    const int nOne = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    int rc = 0;
    // IPV6_V6ONLY keeps the IPv6 socket off the IPv4 side, so that both listeners can hold the
    // same port number.
    if (bV6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof nOne);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(uPort);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uPort);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // listenPair() decides by errno after this returns, so a step added on the failure path must
    // leave errno as the failing call set it.
    if (rc != 0 || ::listen(fd, listenBacklog()) != 0) {
        sError = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the bound port, the one way to learn the number after binding port 0.
std::uint16_t portOf(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (a.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// An IPv4 listener on a free port and an IPv6 one on the same port; when ::1 is not
// available (no IPv6 on the host) only the IPv4 listener is kept.
std::expected<std::vector<int>, std::string> listenPair(std::uint16_t uPort) {
    std::string sError;
    for (int nTry = 0; nTry < 20; ++nTry) {
        const int fd4 = listenOn(false, uPort, sError);
        if (fd4 < 0) {
            return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(uPort) + ": " +
                                   sError);
        }
        // With port 0 the kernel may pick 41000 for IPv4; the IPv6 listener must then get 41000
        // too, so the real number is passed on.
        const std::uint16_t uBound = portOf(fd4);
        const int fd6 = listenOn(true, uBound, sError);
        if (fd6 >= 0) {
            return std::vector<int>{fd4, fd6};
        }
        // A fixed port taken on ::1 is an error at once, as another try would meet the same port;
        // a free one is picked anew, up to 20 times.
        if (uPort != 0 && errno == EADDRINUSE) {
            ::close(fd4);
            return std::unexpected("cannot listen on [::1]:" + std::to_string(uPort) + ": " +
                                   sError);
        }
        if (errno != EADDRINUSE) {
            return std::vector<int>{fd4};  // no IPv6 loopback here
        }
        ::close(fd4);  // the free IPv4 port is taken on ::1: pick another
    }
    return std::unexpected("cannot find a port free on both 127.0.0.1 and ::1");
}

}  // namespace

// The later members are initialised from m_options, not from the parameter, which has been moved
// from by then; this relies on m_options being declared first.
Server::Server(ServerOptions options)
    : m_options(std::move(options)),
      m_journal(m_options.m_bJournalInMemory),
      m_settings(m_options.m_settings),
      m_aRules(m_options.m_settings.m_aRules) {}

Server::~Server() {
    stop();
}

// Everything that can fail comes before m_bStarted is set, because stop() does nothing until then.
std::expected<void, std::string> Server::start() {
    if (m_bStarted) {
        return std::unexpected("the server is already started");
    }
    if (!m_options.m_sJournalPath.empty()) {
        if (auto r = m_journal.openFile(m_options.m_sJournalPath); !r) {
            return r;
        }
    }
    m_sDatabaseFile = m_options.m_sDatabaseFile;
    if (m_sDatabaseFile.empty()) {
        // mkdtemp writes the chosen name over the X characters, so the string must be writable and
        // holds the real path afterwards.
        std::string sTemplate =
            (std::filesystem::temp_directory_path() / "quendral-testdb-XXXXXX").string();
        if (::mkdtemp(sTemplate.data()) == nullptr) {
            return std::unexpected(std::string("cannot make a temporary directory: ") +
                                   std::strerror(errno));
        }
        m_sTempDir = sTemplate;
        m_sDatabaseFile = m_sTempDir + "/testdb.sqlite";
    }
    // The TLS context is made before a listener is opened, so a bad certificate leaves no socket
    // behind.
    if (m_options.m_bHttps) {
        auto tls = TlsContext::create(m_options.m_sTlsCert, m_options.m_sTlsKey);
        if (!tls) {
            return std::unexpected(tls.error());
        }
        m_pTls = std::move(*tls);
    }
    auto dbs = listenPair(m_options.m_uDbsPort);
    if (!dbs) {
        return std::unexpected(dbs.error());
    }
    m_aDbsListeners = *dbs;
    m_uDbsPort = portOf(m_aDbsListeners[0]);
    if (m_options.m_bHttps) {
        auto https = listenPair(m_options.m_uHttpsPort);
        if (!https) {
            // stop() would not close these, since the server does not count as started yet.
            for (int fd : m_aDbsListeners) {
                ::close(fd);
            }
            m_aDbsListeners.clear();
            return std::unexpected(https.error());
        }
        m_aHttpsListeners = *https;
        m_uHttpsPort = portOf(m_aHttpsListeners[0]);
    }
    m_bStarted = true;
    // Cleared before the thread starts: after an earlier stop() the flag is still true, and the
    // accept loop would end at once.
    m_bStopping = false;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return {};
}

void Server::stop() {
    if (!m_bStarted) {
        return;
    }
    // The accept loop sees the flag within its 100 ms poll timeout, and the sessions read it
    // through stopping().
    m_bStopping = true;
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    {
        // serve() closes its descriptor and sets it to -1 under the same lock, so shutdown cannot
        // hit a number already reused for another file.
        std::lock_guard lock(m_mutex);
        for (auto& c : m_listConnections) {
            if (c.m_fd >= 0) {
                ::shutdown(c.m_fd, SHUT_RDWR);
            }
        }
    }
    // Walked without m_mutex, because a session thread needs that lock to close its socket and the
    // join would wait for ever. The list is stable here: the accept thread, which alone adds and
    // erases entries, has ended.
    for (auto& c : m_listConnections) {
        if (c.m_thread.joinable()) {
            c.m_thread.join();
        }
    }
    m_listConnections.clear();
    for (int fd : m_aDbsListeners) {
        ::close(fd);
    }
    for (int fd : m_aHttpsListeners) {
        ::close(fd);
    }
    m_aDbsListeners.clear();
    m_aHttpsListeners.clear();
    // Set just when start() made the directory; a database file named in the options is left in
    // place.
    if (!m_sTempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_sTempDir, ec);
        m_sTempDir.clear();
    }
    m_bStarted = false;
}

void Server::acceptLoop() {
    std::vector<pollfd> aPoll;
    std::vector<bool> aTls;
    for (int fd : m_aDbsListeners) {
        aPoll.push_back({fd, POLLIN, 0});
        aTls.push_back(false);
    }
    for (int fd : m_aHttpsListeners) {
        aPoll.push_back({fd, POLLIN, 0});
        aTls.push_back(true);
    }
    while (!m_bStopping) {
        const int nReady = ::poll(aPoll.data(), aPoll.size(), 100);
        // Done after a timeout too, so ended sessions are cleared away even when nobody connects.
        reapEndedConnections();
        if (nReady <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < aPoll.size(); ++i) {
            if ((aPoll[i].revents & POLLIN) == 0) {
                continue;
            }
            const int fd = ::accept4(aPoll[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            const int nOne = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
            std::lock_guard lock(m_mutex);
            // A std::list keeps its elements in place, so the reference given to the thread stays
            // valid while other connections come and go.
            Connection& c = m_listConnections.emplace_back();
            c.m_fd = fd;
            const int nConnection = ++m_nConnections;
            const bool bTls = aTls[i];
            c.m_thread =
                std::thread([this, &c, nConnection, bTls] { serve(c, nConnection, bTls); });
        }
    }
}

// Joining under m_mutex cannot deadlock: m_bDone is the last thing serve() sets, after its last
// use of the lock.
void Server::reapEndedConnections() {
    bool bIdle = false;
    {
        std::lock_guard lock(m_mutex);
        bool bReaped = false;
        for (auto it = m_listConnections.begin(); it != m_listConnections.end();) {
            if (it->m_bDone) {
                it->m_thread.join();
                it = m_listConnections.erase(it);
                bReaped = true;
            } else {
                ++it;
            }
        }
        // Without bReaped the memory would be trimmed on every idle poll, about ten times a
        // second.
        bIdle = bReaped && m_listConnections.empty();
    }
    if (bIdle) {
        // The sessions' memory is free now but the allocator keeps much of it for reuse;
        // with no connection left, it goes back to the system.
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    }
}

void Server::serve(Connection& conn, int nConnection, bool bTls) {
    // a TLS write to a peer that has gone raises SIGPIPE; blocked in this thread it turns
    // into a plain write error instead of ending the process
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = conn.m_fd;
    log(nConnection, std::string("accepted on the ") + (bTls ? "HTTPS" : "database") + " port");
    try {
        std::unique_ptr<Stream> pStream;
        bool bReady = true;
        if (bTls) {
            // the handshake and the upgrade have ten seconds
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            auto tls = acceptTls(*m_pTls, fd);
            if (!tls) {
                log(nConnection, tls.error());
                bReady = false;
            } else {
                pStream = std::move(*tls);
                if (auto up = acceptGatewayUpgrade(*pStream); !up) {
                    log(nConnection, "gateway upgrade refused: " + up.error());
                    bReady = false;
                }
            }
            timeval zero{0, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof zero);
        } else {
            pStream = makePlainStream(fd);
        }
        if (bReady && !m_bStopping) {
            Session session(*this, nConnection, *pStream, bTls);
            session.run();
        }
        // The stream goes before the descriptor it was made on is closed below.
        pStream.reset();
    } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process.
        log(nConnection, std::string("session ended by an internal error: ") + e.what());
    }
    {
        std::lock_guard lock(m_mutex);
        ::close(fd);
        conn.m_fd = -1;
    }
    log(nConnection, "closed");
    // Must stay last: once it is true the accept thread may erase conn.
    conn.m_bDone = true;
}

// Ended connections stay in the list until the next reaping, so they are told apart by m_bDone
// rather than by the list's size.
std::size_t Server::openConnections() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& c : m_listConnections) {
        if (!c.m_bDone) {
            ++n;
        }
    }
    return n;
}

void Server::setRules(std::vector<Rule> aRules) {
    std::lock_guard lock(m_mutex);
    m_aRules = std::move(aRules);
}

void Server::addRule(Rule rule) {
    std::lock_guard lock(m_mutex);
    m_aRules.push_back(std::move(rule));
}

// A rule fires when every filter it sets fits; 0 or an empty text leaves a filter open. The result
// holds copies, so a session can go on using them while setRules() replaces the originals.
std::vector<Rule> Server::matchRules(int nConnection, int nMessage, std::uint8_t uKind,
                                     const std::string& sText) {
    std::vector<Rule> a;
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_aRules.size(); ++i) {
        Rule& r = m_aRules[i];
        // The position lets a session keep a row count for each rule across requests.
        r.m_uPosition = i;
        if (r.m_nTimes == 0) {
            continue;
        }
        if (r.m_nConnection != 0 && r.m_nConnection != nConnection) {
            continue;
        }
        if (r.m_nMessageNumber != 0 && r.m_nMessageNumber != nMessage) {
            continue;
        }
        if (!r.m_sKind.empty() && r.m_sKind != messageKindName(uKind)) {
            continue;
        }
        if (!r.m_sTextContains.empty() && sText.find(r.m_sTextContains) == std::string::npos) {
            continue;
        }
        // Just messages that pass the filters use up skips. With skip 2 and times 1, the third
        // match fires and later ones do not; a negative times is not counted down and so has no
        // end.
        if (r.m_nSkip > 0) {
            --r.m_nSkip;
            continue;
        }
        if (r.m_nTimes > 0) {
            --r.m_nTimes;
        }
        a.push_back(r);
    }
    return a;
}

Settings Server::settings() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void Server::setSettings(Settings s) {
    std::lock_guard lock(m_mutex);
    m_settings = std::move(s);
}

void Server::log(int nConnection, const std::string& sLine) {
    if (!m_options.m_bLog) {
        return;
    }
    std::lock_guard lock(m_mutexLog);
    std::fprintf(stderr, "quendral-testdb: conn %d: %s\n", nConnection, sLine.c_str());
}

}  // namespace testdb
