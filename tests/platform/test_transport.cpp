#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/TcpConnection.h"
#include "platform/Transport.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Generous guard against hangs; never a speed assertion.
constexpr auto kHangGuard = 60s;

// A connected socketpair: `conn` is the connection under test, `peer` the raw
// other end.
struct Pair {
    std::unique_ptr<TcpConnection> conn;
    UniqueFd peer;
};

Pair makePair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto conn = TcpConnection::adopt(UniqueFd(sv[0]));
    EXPECT_TRUE(conn.has_value());
    return Pair{std::move(*conn), UniqueFd(sv[1])};
}

void peerWrite(int fd, std::string_view s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::string peerRead(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const auto r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// A loopback listener on an ephemeral port.
struct Listener {
    UniqueFd fd;
    NetAddress addr;

    static std::optional<Listener> open(const char* host, int backlog = 16) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        int family = AF_INET;
        if (std::strchr(host, ':') != nullptr) {
            family = AF_INET6;
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, host, &in6->sin6_addr);
            len = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            ::inet_pton(AF_INET, host, &in->sin_addr);
            len = sizeof *in;
        }
        UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(fd.get(), backlog) != 0) {
            return std::nullopt;
        }
        socklen_t l = sizeof ss;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &l);
        return Listener{std::move(fd), netAddressFromSockaddr(&ss, l)};
    }
};

}  // namespace

TEST(TransportAddress, SplitAndJoinHostPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"192.0.2.7:443", true, "192.0.2.7", "443"},
        {"[2001:db8::1]:1025", true, "2001:db8::1", "1025"},
        {"dbhost:1025", true, "dbhost", "1025"},
        {":80", true, "", "80"},
        {"2001:db8::1:80", false, "", ""},  // IPv6 without brackets
        {"[::1]", false, "", ""},
        {"[::1]80", false, "", ""},
        {"noport", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto parts = splitHostPort(c.text);
        ASSERT_EQ(parts.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parts->first, c.host) << c.text;
            EXPECT_EQ(parts->second, c.port) << c.text;
            EXPECT_EQ(joinHostPort(parts->first, parts->second), c.text);
        }
    }
    EXPECT_EQ((NetAddress{"::1", 443}).toString(), "[::1]:443");
    EXPECT_EQ((NetAddress{"127.0.0.1", 1025}).toString(), "127.0.0.1:1025");
    ASSERT_TRUE(parseNetAddress("[::1]:443").has_value());
    EXPECT_EQ(parseNetAddress("[::1]:443")->m_uPort, 443);
    EXPECT_FALSE(parseNetAddress("dbhost:443").has_value());
    EXPECT_FALSE(parseNetAddress("127.0.0.1:65536").has_value());
    EXPECT_FALSE(parseNetAddress("127.0.0.1:").has_value());
    EXPECT_TRUE(isNumericAddress("10.1.2.3"));
    EXPECT_TRUE(isNumericAddress("fe80::1"));
    EXPECT_FALSE(isNumericAddress("localhost"));
    EXPECT_FALSE(isNumericAddress(""));
}

TEST(TransportRead, PartialReadsFullBuffersAndEndOfStream) {
    auto p = makePair();
    peerWrite(p.peer.get(), "abc");
    std::uint8_t buf[16];
    auto n = p.conn->read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");

    // readFull gathers bytes that arrive in pieces.
    std::thread writer([&] {
        peerWrite(p.peer.get(), "hello ");
        std::this_thread::sleep_for(20ms);
        peerWrite(p.peer.get(), "world");
    });
    std::uint8_t full[11];
    auto fr = readFull(*p.conn, full);
    writer.join();
    ASSERT_TRUE(fr.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(full), 11), "hello world");

    // An empty buffer returns at once.
    EXPECT_EQ(p.conn->read(std::span<std::uint8_t>()).value(), 0u);

    // Bytes written before the close still arrive, then end of stream; a
    // readFull that runs into it reports how far it got.
    peerWrite(p.peer.get(), "xy");
    p.peer.reset();
    std::uint8_t four[4];
    fr = readFull(*p.conn, four);
    EXPECT_EQ(fr.m_uCount, 2u);
    ASSERT_FALSE(fr.ok());
    EXPECT_EQ(fr.m_err->m_kind, TransportErrorKind::EndOfStream);
    n = p.conn->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().isEndOfStream());
}

TEST(TransportRead, DeadlinePassesThenSocketStillWorks) {
    auto p = makePair();
    std::uint8_t buf[8];

    // A deadline in the past fails at once, even with data waiting.
    peerWrite(p.peer.get(), "z");
    p.conn->setReadDeadline(Clock::now() - 1s);
    auto n = p.conn->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().m_kind, TransportErrorKind::Timeout);

    // A future deadline expires while blocked.
    p.conn->setReadDeadline(std::nullopt);
    ASSERT_EQ(p.conn->read(buf).value(), 1u);
    const auto start = Clock::now();
    p.conn->setReadDeadline(start + 50ms);
    n = p.conn->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().isTimeout());
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_NE(n.error().m_sText.find("deadline"), std::string::npos);

    // Cleared deadline: the next read works and nothing was lost.
    p.conn->setReadDeadline(std::nullopt);
    peerWrite(p.peer.get(), "ok");
    auto fr = readFull(*p.conn, std::span(buf, 2));
    ASSERT_TRUE(fr.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ok");
}

TEST(TransportRead, BlockedReadCancelledFromAnotherThread) {
    auto p = makePair();
    std::atomic<bool> returned{false};
    std::thread watcher([&] {
        std::this_thread::sleep_for(50ms);
        // What the request watcher does on cancel: move the deadline to now.
        p.conn->setReadDeadline(Clock::now());
    });
    const auto start = Clock::now();
    std::uint8_t buf[52];
    auto n = p.conn->read(buf);  // no deadline yet: blocks until moved
    returned = true;
    watcher.join();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().m_kind, TransportErrorKind::Timeout);
    EXPECT_LT(Clock::now() - start, kHangGuard);

    // The socket stays usable: write an abort-like message and read a reply.
    p.conn->setReadDeadline(std::nullopt);
    ASSERT_TRUE(p.conn->writeAll(std::string_view("ABORT")).has_value());
    EXPECT_EQ(peerRead(p.peer.get(), 5), "ABORT");
    peerWrite(p.peer.get(), "REPLY");
    auto fr = readFull(*p.conn, std::span(buf, 5));
    ASSERT_TRUE(fr.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "REPLY");
}

TEST(TransportWrite, WriteDeadlineAndClosedPeer) {
    auto p = makePair();
    // The peer never reads: a large write fills the buffers and then waits
    // until its deadline.
    std::vector<std::uint8_t> big(8 * 1024 * 1024, 0x5A);
    p.conn->setWriteDeadline(Clock::now() + 100ms);
    auto w = p.conn->writeAll(big);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().isTimeout());

    // Writing to a closed peer is end of stream, not SIGPIPE.
    auto q = makePair();
    q.peer.reset();
    w = q.conn->writeAll(std::string_view("hello"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().m_kind, TransportErrorKind::EndOfStream);
    EXPECT_EQ(w.error().m_nErrno, EPIPE);

    // Operations after close fail with Closed; a second close does nothing.
    EXPECT_TRUE(q.conn->close().has_value());
    EXPECT_FALSE(q.conn->isOpen());
    EXPECT_TRUE(q.conn->close().has_value());
    std::uint8_t b[1];
    EXPECT_EQ(q.conn->read(b).error().m_kind, TransportErrorKind::Closed);
    EXPECT_EQ(q.conn->writeAll(std::string_view("x")).error().m_kind, TransportErrorKind::Closed);
}

// A close the system refuses is reported with its errno; the descriptor is let go all the
// same and never closed a second time.
TEST(TransportTcp, AFailedCloseIsReportedAndTheDescriptorLetGo) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd other(fds[1]);
    UniqueFd fd(fds[0]);
    ASSERT_EQ(::close(fds[0]), 0);  // behind its back: its own close now fails
    EXPECT_EQ(fd.close(), EBADF);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.close(), 0);
    EXPECT_EQ(other.close(), 0);
}

TEST(TransportTcp, LoopbackConnectAddressesAndEcho) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto listener = Listener::open(host);
        if (!listener) {
            ASSERT_STREQ(host, "::1") << "IPv4 loopback must be available";
            continue;  // no IPv6 loopback on this machine
        }
        auto conn = TcpConnection::connect(listener->addr, 5000ms);
        ASSERT_TRUE(conn.has_value()) << conn.error().m_sText;
        UniqueFd server(::accept(listener->fd.get(), nullptr, nullptr));
        ASSERT_TRUE(server.valid());

        EXPECT_EQ((*conn)->remoteAddress(), listener->addr);
        EXPECT_EQ((*conn)->localAddress().m_sHost, host);
        EXPECT_NE((*conn)->localAddress().m_uPort, 0);
        EXPECT_FALSE((*conn)->isTls());

        ASSERT_TRUE((*conn)->writeAll(std::string_view("ping")).has_value());
        EXPECT_EQ(peerRead(server.get(), 4), "ping");
        peerWrite(server.get(), "pong");
        std::uint8_t buf[4];
        ASSERT_TRUE(readFull(**conn, buf).ok());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");

        // The descriptor is close-on-exec.
        EXPECT_TRUE(::fcntl((*conn)->fd(), F_GETFD) & FD_CLOEXEC);
    }
}

TEST(TransportTcp, ConnectFailures) {
    // Refused: a loopback port with no listener.
    NetAddress closedPort;
    {
        auto l = Listener::open("127.0.0.1");
        ASSERT_TRUE(l.has_value());
        closedPort = l->addr;
    }
    auto refused = TcpConnection::connect(closedPort, 5000ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().m_kind, TransportErrorKind::Refused);
    EXPECT_EQ(refused.error().m_nErrno, ECONNREFUSED);
    EXPECT_NE(refused.error().m_sText.find(closedPort.toString()), std::string::npos);

    // Not a numeric address.
    auto bad = TcpConnection::connect(NetAddress{"dbhost", 1025}, 100ms);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().m_kind, TransportErrorKind::InvalidArgument);
}

TEST(TransportTcp, ConnectTimeoutAndCancelOnFullBacklog) {
    // A listener that never accepts: once its accept queue is full the kernel
    // drops further handshakes, so a connect waits until its time limit.
    auto l = Listener::open("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    std::vector<std::unique_ptr<TcpConnection>> fillers;
    bool timedOut = false;
    for (int i = 0; i < 32 && !timedOut; ++i) {
        auto c = TcpConnection::connect(l->addr, 200ms);
        if (c) {
            fillers.push_back(std::move(*c));
        } else {
            ASSERT_EQ(c.error().m_kind, TransportErrorKind::Timeout) << c.error().m_sText;
            EXPECT_NE(c.error().m_sText.find("timed out"), std::string::npos);
            timedOut = true;
        }
    }
    if (!timedOut) {
        GTEST_SKIP() << "kernel kept accepting handshakes";
    }

    // The same hanging dial, cancelled through its context.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    const auto start = Clock::now();
    auto c = TcpConnection::connect(l->addr, 60000ms, ctx);
    canceller.join();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().m_kind, TransportErrorKind::Canceled);
    EXPECT_LT(Clock::now() - start, kHangGuard);

    // A context that has already ended stops the dial before it starts.
    auto again = TcpConnection::connect(l->addr, 60000ms, ctx);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().m_kind, TransportErrorKind::Canceled);
}

TEST(TransportResolver, LoopbackLookups) {
    auto numeric = lookupHost("127.0.0.1");
    ASSERT_TRUE(numeric.has_value());
    EXPECT_EQ(*numeric, std::vector<std::string>{"127.0.0.1"});

    auto local = lookupHost("localhost");
    ASSERT_TRUE(local.has_value()) << local.error().m_sText;
    bool loopback = false;
    for (const auto& a : *local) {
        loopback = loopback || a == "127.0.0.1" || a == "::1";
    }
    EXPECT_TRUE(loopback);

    auto notIp = lookupAddr("localhost");
    ASSERT_FALSE(notIp.has_value());
    EXPECT_EQ(notIp.error().m_kind, TransportErrorKind::InvalidArgument);
}

// A name longer than a host name may be is refused before any lookup, and the error
// says its length instead of repeating it.
TEST(TransportResolver, OverlongNamesAreRefusedBeforeTheLookup) {
    auto refused = lookupHost(std::string(1 << 20, 'h'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().m_kind, TransportErrorKind::Resolve);
    EXPECT_EQ(refused.error().m_sText,
              "lookup refused: a host name of 1048576 bytes is longer than the 253 bytes a host "
              "name may have");
    auto numeric = lookupHost("127.0.0.1" + std::string(244, ' '));
    if (!numeric)  // 253 bytes may be looked up (and fail there)
        EXPECT_FALSE(numeric.error().m_sText.starts_with("lookup refused"));
}

TEST(TransportError, ErrnoClassification) {
    struct Case {
        int err;
        TransportErrorKind kind;
    };
    const Case cases[] = {
        {ECONNRESET, TransportErrorKind::EndOfStream},
        {EPIPE, TransportErrorKind::EndOfStream},
        {ECONNREFUSED, TransportErrorKind::Refused},
        {EHOSTUNREACH, TransportErrorKind::Refused},
        {EBADF, TransportErrorKind::Io},
    };
    for (const auto& c : cases) {
        const auto e = makeErrnoError("op", c.err);
        EXPECT_EQ(e.m_kind, c.kind) << c.err;
        EXPECT_EQ(e.m_nErrno, c.err);
        EXPECT_EQ(e.m_sText.rfind("op: ", 0), 0u);
    }
    EXPECT_EQ(transportErrorKindName(TransportErrorKind::Timeout), "timeout");
}
