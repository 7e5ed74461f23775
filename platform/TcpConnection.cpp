/*
 * Dials or takes over stream sockets, moves bytes through them under deadlines, and resolves host
 * names and addresses. Reads, writes and the dial first try the system call and wait through a
 * DeadlineControl when it cannot finish at once. A dial has a control of its own, while a finished
 * connection gets a fresh one that its reads and writes share. Ownership of the descriptor travels
 * in a UniqueFd, so an early return closes it. The dial takes numeric addresses alone, so a name
 * has to go through lookupHost first.
 */
#include "platform/TcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

using Direction = DeadlineControl::Direction;

void UniqueFd::reset(int fd) {
    (void)close();
    m_nFd = fd;
}

int UniqueFd::close() {
    // Letting go of the number before the system call makes a second close() a harmless 0. A
    // failed close is not repeated, because the system may already have given the same number to
    // another thread's file.
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) {
        return 0;
    }
    return errno;
}

// The family decides which structure is read, and len must cover that structure before its fields
// are touched. Another family or a short length gives an address with an empty host, which the
// callers in this file test for.
NetAddress netAddressFromSockaddr(const void* sa, unsigned len) {
    NetAddress out;
    char host[INET6_ADDRSTRLEN] = {};
    const auto* base = static_cast<const sockaddr*>(sa);
    if (base->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = static_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        out.m_sHost = host;
        // Ports are stored in network byte order: 443 is the bytes 01 BB, which a little-endian
        // machine would read as 47873 without the conversion.
        out.m_uPort = ntohs(in->sin_port);
    } else if (base->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        out.m_sHost = host;
        out.m_uPort = ntohs(in6->sin6_port);
    }
    return out;
}

namespace {

// Fills a sockaddr for a numeric address; false when the host is not numeric.
bool toSockaddr(const NetAddress& addr, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    // IPv4 is tried first, then IPv6, so "::1" fails here and succeeds below. The family and len
    // are set on success alone, and len is the size of the family's own structure, not of the
    // whole storage.
    if (::inet_pton(AF_INET, addr.m_sHost.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(addr.m_uPort);
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, addr.m_sHost.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(addr.m_uPort);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

NetAddress localOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return {};
    }
    return netAddressFromSockaddr(&ss, len);
}

NetAddress remoteOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Fails when the socket has no peer any more, for example after an early reset. The empty
    // address then looks the same as that of a non-IP socket.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return {};
    }
    return netAddressFromSockaddr(&ss, len);
}

void setNoDelay(int fd) {
    // Every message goes out in one write and the peer answers it; waiting for
    // the acknowledgement of a message's first segments before sending its
    // tail would only add latency.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string closedText(const char* op) {
    return std::string(op) + " on a closed connection";
}

}  // namespace

// The members are initialized in the order of their declaration, so m_remote is ready when the two
// failure texts read it. They must use the member, since the parameter has been moved from by
// then.
TcpConnection::TcpConnection(UniqueFd fd, NetAddress local, NetAddress remote)
    : m_fd(std::move(fd)),
      m_local(std::move(local)),
      m_remote(std::move(remote)),
      m_sReadFailure("read from " + m_remote.toString()),
      m_sWriteFailure("write to " + m_remote.toString()),
      m_deadlines(std::make_shared<DeadlineControl>()) {}

TcpConnection::~TcpConnection() = default;

TransportResult<std::unique_ptr<TcpConnection>> TcpConnection::connect(
    const NetAddress& target, std::chrono::milliseconds timeout, const ContextPtr& cancel) {
    const std::string what = "connect to " + target.toString();
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!toSockaddr(target, ss, len)) {
        return std::unexpected(makeTransportError(TransportErrorKind::InvalidArgument,
                                                  what + ": not a numeric IP address"));
    }
    // Setting both flags at creation leaves no moment in which a child started by another thread
    // could inherit the descriptor. Non-blocking mode lets connect return at once, so that the
    // wait below can be bounded.
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) {
        return std::unexpected(makeErrnoError(what + ": socket", errno));
    }
    // This control serves the dial alone. The constructor makes another, so the dial's timeout
    // does not carry over to later writes.
    auto deadlines = std::make_shared<DeadlineControl>();
    if (timeout > std::chrono::milliseconds::zero()) {
        deadlines->set(Direction::Write, Clock::now() + timeout);
    }
    CancelHook hook(cancel, deadlines);
    // A context that has already ended stops the dial before any connection attempt is started.
    if (hook.fired()) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::Canceled, what + ": canceled"));
    }

    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len);
    // EINPROGRESS is the usual answer of a non-blocking socket. After EINTR the attempt also goes
    // on in the background, and a second connect would report EALREADY, so both cases wait for the
    // outcome instead of calling again.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        return std::unexpected(makeErrnoError(what, errno));
    }
    if (rc != 0) {
        auto ready = deadlines->waitFd(fd.get(), POLLOUT, Direction::Write, what);
        if (!ready) {
            // Asked before the wait's own error is looked at, so a dial whose context has ended
            // reports Canceled even if the wait ended as a timeout.
            if (hook.fired()) {
                return std::unexpected(
                    makeTransportError(TransportErrorKind::Canceled, what + ": canceled"));
            }
            if (ready.error().isTimeout()) {
                ready.error().m_sText = what + ": connect timed out";
            }
            return std::unexpected(ready.error());
        }
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        // Writable means that the attempt is over, not that it succeeded. A refused connection
        // also wakes the poll, and SO_ERROR then holds ECONNREFUSED.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) {
            return std::unexpected(makeErrnoError(what + ": getsockopt", errno));
        }
        if (soerr != 0) {
            return std::unexpected(makeErrnoError(what, soerr));
        }
    }
    setNoDelay(fd.get());
    NetAddress local = localOf(fd.get());
    NetAddress remote = remoteOf(fd.get());
    // The peer may be gone already; the dialed address takes its place so that the failure texts
    // still name a peer.
    if (remote.m_sHost.empty()) {
        remote = target;
    }
    return std::unique_ptr<TcpConnection>(
        new TcpConnection(std::move(fd), std::move(local), std::move(remote)));
}

// Ownership passes with the call: fd is a by-value parameter, so each error return closes the
// descriptor and the caller must not use it again.
TransportResult<std::unique_ptr<TcpConnection>> TcpConnection::adopt(UniqueFd fd) {
    if (!fd.valid()) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::InvalidArgument, "adopt: invalid descriptor"));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // The flags are read first and extended, so the ones already set survive. O_NONBLOCK belongs
    // to the open file description, so duplicates of this descriptor become non-blocking as well.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected(makeErrnoError("adopt: fcntl", errno));
    }
    // Close-on-exec is a flag of the descriptor itself and needs its own pair of commands.
    const int fdflags = ::fcntl(fd.get(), F_GETFD);
    if (fdflags < 0 || ::fcntl(fd.get(), F_SETFD, fdflags | FD_CLOEXEC) < 0) {
        return std::unexpected(makeErrnoError("adopt: fcntl", errno));
    }
    NetAddress local = localOf(fd.get());
    NetAddress remote = remoteOf(fd.get());
    // No peer host means a socket that is not IP, such as one end of a socketpair, or a peer that
    // is gone; the TCP option has no use there.
    if (!remote.m_sHost.empty()) {
        setNoDelay(fd.get());
    }
    return std::unique_ptr<TcpConnection>(
        new TcpConnection(std::move(fd), std::move(local), std::move(remote)));
}

TransportResult<std::size_t> TcpConnection::read(std::span<std::uint8_t> buf) {
    if (!m_fd.valid()) {
        return std::unexpected(makeTransportError(TransportErrorKind::Closed, closedText("read")));
    }
    // A recv of zero bytes returns 0, which the code below would take for the end of the stream.
    if (buf.empty()) {
        return 0;
    }
    const std::string& what = m_sReadFailure;
    for (;;) {
        // A passed deadline fails the read even when data is waiting, so that
        // moving the deadline to now interrupts the reader deterministically.
        if (m_deadlines->passed(Direction::Read)) {
            return std::unexpected(
                makeTransportError(TransportErrorKind::Timeout, what + ": i/o deadline reached"));
        }
        // One successful recv ends the call, so the result may be shorter than the buffer: a
        // request for 4096 bytes can return 10. Callers that need more have to loop.
        const ssize_t n = ::recv(m_fd.get(), buf.data(), buf.size(), 0);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            // The end is an error, so a successful read into a buffer that is not empty brings at
            // least one byte, and a loop over read() always advances.
            return std::unexpected(
                makeTransportError(TransportErrorKind::EndOfStream, what + ": end of stream"));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(makeErrnoError(what, errno));
        }
        // Readiness is a hint. The loop goes round to the deadline test and recv again, and a
        // wakeup without data simply leads to another wait.
        if (auto ready = m_deadlines->waitFd(m_fd.get(), POLLIN, Direction::Read, what); !ready) {
            return std::unexpected(ready.error());
        }
    }
}

TransportResult<void> awaitRoomReading(DeadlineControl& deadlines, int fd,
                                       const Connection::ReadWhileWriting& readWhileWriting,
                                       bool& bReading, std::string_view what) {
    // Once the callback has answered false, POLLIN must not be polled for any more: unread bytes
    // would end each wait at once and turn the caller's loop into a busy one.
    if (!readWhileWriting || !bReading)
        return deadlines.waitFd(fd, POLLOUT, Direction::Write, what);
    // The write deadline bounds this wait even when incoming bytes end it, because the caller is
    // still writing.
    auto events = deadlines.waitFdEvents(fd, POLLOUT | POLLIN, Direction::Write, what);
    if (!events)
        return std::unexpected(std::move(events.error()));
    // Room (or an error, which the write reports) comes first.
    if ((*events & (POLLOUT | POLLERR | POLLHUP)) == 0)
        bReading = readWhileWriting();
    // Success means that it is worth trying again, not that there is room: after POLLIN alone the
    // next send may well find the socket still full.
    return {};
}

TransportResult<void> TcpConnection::writeAll(std::span<const std::uint8_t> data) {
    // With an empty callback the waits look for room alone, and incoming bytes stay in the socket.
    return writeAllReading(data, {});
}

TransportResult<void> TcpConnection::writeAllReading(std::span<const std::uint8_t> data,
                                                     const ReadWhileWriting& readWhileWriting) {
    if (!m_fd.valid()) {
        return std::unexpected(makeTransportError(TransportErrorKind::Closed, closedText("write")));
    }
    const std::string& what = m_sWriteFailure;
    // The deadline bounds the waits for room in the socket: what it takes at
    // once goes out even after the deadline, so a deadline that passes (or a
    // cancel that lands) just before a write does not cut a message that
    // would not have waited.
    std::size_t done = 0;
    // Lives for one message and is passed by reference into each wait, so a false answer holds
    // until this call ends and the next message starts with reading allowed again.
    bool bReading = true;
    while (done < data.size()) {
        if (!m_fd.valid()) {  // the reads while it waited closed it
            return std::unexpected(
                makeTransportError(TransportErrorKind::Closed, closedText("write")));
        }
        // MSG_NOSIGNAL: a closed peer gives EPIPE instead of SIGPIPE; a
        // library never touches the host's signal handling.
        const ssize_t n = ::send(m_fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            // A send may take a part. If 60000 of 100000 bytes go out, done becomes 60000 and the
            // next send offers the remaining 40000 from that offset.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(makeErrnoError(what, errno));
        }
        if (auto ready =
                awaitRoomReading(*m_deadlines, m_fd.get(), readWhileWriting, bReading, what);
            !ready) {
            TransportError err = ready.error();
            // The count tells whether the peer may hold the start of the message. With done above
            // 0, sending the whole message again would repeat bytes in the stream.
            if (err.isTimeout())
                err.m_sText += " after " + std::to_string(done) + " of " +
                               std::to_string(data.size()) + " bytes";
            return std::unexpected(std::move(err));
        }
    }
    return {};
}

void TcpConnection::setReadDeadline(Deadline deadline) {
    // The control is shared through deadlines(), so other holders of it work with the same value.
    m_deadlines->set(Direction::Read, deadline);
}

void TcpConnection::setWriteDeadline(Deadline deadline) {
    m_deadlines->set(Direction::Write, deadline);
}

Deadline TcpConnection::readDeadline() const {
    return m_deadlines->get(Direction::Read);
}

TransportResult<void> TcpConnection::close() {
    // The connection counts as closed even when this reports an error: later reads and writes fail
    // with Closed, and another close() succeeds without doing anything.
    if (const int err = m_fd.close(); err != 0) {
        return std::unexpected(makeErrnoError("close", err));
    }
    return {};
}

// ---- resolver ----------------------------------------------------------------

// A DNS name is at most 253 bytes: a longer one is refused before any lookup,
// and its error names its length rather than repeating it.
inline constexpr std::size_t kMostHostNameBytes = 253;

TransportResult<std::vector<std::string>> lookupHost(std::string_view name) {
    if (name.size() > kMostHostNameBytes)
        return std::unexpected(makeTransportError(
            TransportErrorKind::Resolve,
            "lookup refused: a host name of " + std::to_string(name.size()) +
                " bytes is longer than the " + std::to_string(kMostHostNameBytes) +
                " bytes a host name may have",
            0));
    // getaddrinfo needs terminated text, which a string_view does not promise.
    const std::string host(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once per type, such as stream and
    // datagram.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // Only EAI_SYSTEM leaves its reason in errno; for other codes errno would be unrelated, so
        // 0 is stored. It is read before the message is built, which could change it.
        const int err = rc == EAI_SYSTEM ? errno : 0;
        return std::unexpected(makeTransportError(
            TransportErrorKind::Resolve, "lookup " + host + ": " + ::gai_strerror(rc), err));
    }
    std::vector<std::string> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        auto addr = netAddressFromSockaddr(ai->ai_addr, ai->ai_addrlen);
        // The search through the results so far keeps the resolver's order: A, B, A becomes A, B.
        // Entries that are not IP have an empty host and are skipped.
        if (!addr.m_sHost.empty() && std::find(out.begin(), out.end(), addr.m_sHost) == out.end()) {
            out.push_back(std::move(addr.m_sHost));
        }
    }
    ::freeaddrinfo(res);
    // Makes a successful result hold at least one address, so callers may take the first without a
    // test.
    if (out.empty()) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::Resolve, "lookup " + host + ": no addresses"));
    }
    return out;
}

TransportResult<std::vector<std::string>> lookupAddr(std::string_view address) {
    const std::string text(address);
    sockaddr_storage ss{};
    socklen_t len = 0;
    // The port is 0 because no service name is asked for; the host part alone decides the lookup.
    if (!toSockaddr(NetAddress{text, 0}, ss, len)) {
        return std::unexpected(makeTransportError(TransportErrorKind::InvalidArgument,
                                                  "lookup " + text + ": not a numeric IP address"));
    }
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail. Otherwise its numeric text would come back
    // and pass for a host name.
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host,
                                 nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        const int err = rc == EAI_SYSTEM ? errno : 0;
        return std::unexpected(makeTransportError(
            TransportErrorKind::Resolve, "lookup " + text + ": " + ::gai_strerror(rc), err));
    }
    // getnameinfo gives a single name, so a successful list has exactly one entry.
    return std::vector<std::string>{host};
}

}  // namespace platform
