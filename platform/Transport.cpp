/*
 * Holds what the connection classes share: building transport errors, parsing and printing
 * addresses, waits with movable deadlines, cancellation and reading a full buffer. A wait polls
 * the socket together with an eventfd; setting a deadline stores the new value and signals that
 * eventfd, so a thread already waiting picks the change up. Cancellation builds on this: when the
 * context ends, CancelHook moves both deadlines to the present, and its fired() tells a cancel
 * from a real timeout.
 */
#include "platform/Transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace platform {

// ---- errors ----------------------------------------------------------------

std::string_view transportErrorKindName(TransportErrorKind kind) {
    // There is no default case, so a compiler can warn when a new kind lacks a name. A value
    // outside the enumerators falls through to "unknown".
    switch (kind) {
        case TransportErrorKind::Timeout:
            return "timeout";
        case TransportErrorKind::EndOfStream:
            return "end of stream";
        case TransportErrorKind::Closed:
            return "closed";
        case TransportErrorKind::Refused:
            return "refused";
        case TransportErrorKind::Canceled:
            return "canceled";
        case TransportErrorKind::Io:
            return "i/o error";
        case TransportErrorKind::Tls:
            return "tls error";
        case TransportErrorKind::Protocol:
            return "protocol error";
        case TransportErrorKind::TooLarge:
            return "too large";
        case TransportErrorKind::InvalidArgument:
            return "invalid argument";
        case TransportErrorKind::Resolve:
            return "resolve error";
    }
    return "unknown";
}

TransportError makeTransportError(TransportErrorKind kind, std::string text, int nErrno) {
    return TransportError{kind, nErrno, std::move(text)};
}

// Sorts an errno value into a kind and appends the system's text to `what`: ECONNREFUSED with
// "connect" gives kind Refused and "connect: Connection refused". Values not listed stay Io, and
// the number is kept in the error.
TransportError makeErrnoError(std::string_view what, int err) {
    TransportErrorKind kind = TransportErrorKind::Io;
    switch (err) {
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED:
            // The peer is gone: for the session this is the same as a close.
            kind = TransportErrorKind::EndOfStream;
            break;
        case ECONNREFUSED:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EADDRNOTAVAIL:
            kind = TransportErrorKind::Refused;
            break;
        default:
            break;
    }
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* msg = strerror_r(err, buf, sizeof buf);
    std::string text(what);
    text += ": ";
    text += msg;
    return TransportError{kind, err, std::move(text)};
}

// ---- addresses -------------------------------------------------------------

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
    // port: "::1" and "443" give "[::1]:443".
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += port;
    return out;
}

std::string NetAddress::toString() const {
    return joinHostPort(m_sHost, std::to_string(m_uPort));
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // A closing bracket must be followed directly by a colon, so "[::1]" alone is refused. In
        // "[::1]:443" the bracket is at index 4, the host is the 3 characters from index 1 and the
        // port starts at index 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        const auto host = text.substr(1, close - 1);
        const auto port = text.substr(close + 2);
        if (host.find_first_of("[]") != std::string_view::npos ||
            port.find_first_of("[]:") != std::string_view::npos) {
            return std::nullopt;
        }
        return std::pair{std::string(host), std::string(port)};
    }
    // Splitting at the last colon leaves any others in the host, where the next check finds them:
    // "::1:443" is refused. Empty parts are let through, so ":443" gives an empty host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto host = text.substr(0, colon);
    // A bare IPv6 address has several colons and must be bracketed.
    if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = text.substr(colon + 1);
    if (port.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(host), std::string(port)};
}

// INET6_ADDRSTRLEN counts the terminator, so longer texts cannot be valid addresses. inet_pton
// needs a terminated string, hence the copy; the buffer is sized for the larger IPv6 result.
bool isNumericAddress(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    const std::string s(text);
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<NetAddress> parseNetAddress(std::string_view text) {
    auto parts = splitHostPort(text);
    if (!parts || !isNumericAddress(parts->first) || parts->second.empty()) {
        return std::nullopt;
    }
    unsigned port = 0;
    const auto& p = parts->second;
    const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole text must be digits and fit: "80a" stops before the end and "65536" is out of
    // range. Port 0 is accepted.
    if (ec != std::errc() || ptr != p.data() + p.size() || port > 65535) {
        return std::nullopt;
    }
    return NetAddress{parts->first, static_cast<std::uint16_t>(port)};
}

// ---- deadlines ---------------------------------------------------------------

namespace {

void signalWake(int fd) {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; EAGAIN would only mean a
    // wake-up is already pending, which is all that is needed.
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

// A single read resets the eventfd counter to zero however many signals it holds. The descriptor
// is non-blocking, so with none pending this returns at once.
void drainWake(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
}

// Returns 0 only when the deadline has passed, which waitFdEvents relies on: 0.3 ms left becomes
// 1. A wait too long for an int is cut to INT_MAX, and the caller's loop polls again.
int pollTimeoutMs(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Round up so that a poll never returns just before the deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// eventfd gives -1 on failure. set() then skips the signal, and waits in that direction fail with
// an Io error.
DeadlineControl::DeadlineControl()
    : m_nReadWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_nWriteWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

DeadlineControl::~DeadlineControl() {
    if (m_nReadWake >= 0) {
        ::close(m_nReadWake);
    }
    if (m_nWriteWake >= 0) {
        ::close(m_nWriteWake);
    }
}

// Clearing a deadline signals as well, so a waiter that is polling with the old timeout starts
// over without one.
void DeadlineControl::set(Direction dir, Deadline deadline) {
    slot(dir).store(deadline ? deadline->time_since_epoch().count() : kNoDeadline,
                    std::memory_order_release);
    // Signalled after the store: a waiter that drained before the store sees
    // the new value, and one that polls after it wakes up.
    if (const int fd = wakeFd(dir); fd >= 0) {
        signalWake(fd);
    }
}

Deadline DeadlineControl::get(Direction dir) const {
    const Clock::rep n = slot(dir).load(std::memory_order_acquire);
    if (n == kNoDeadline)
        return std::nullopt;
    return Clock::time_point(Clock::duration(n));
}

bool DeadlineControl::passed(Direction dir) const {
    const auto d = get(dir);
    return d && Clock::now() >= *d;
}

TransportResult<void> DeadlineControl::waitFd(int fd, short events, Direction dir,
                                              std::string_view what) {
    auto r = waitFdEvents(fd, events, dir, what);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

TransportResult<short> DeadlineControl::waitFdEvents(int fd, short events, Direction dir,
                                                     std::string_view what) {
    const int wake = wakeFd(dir);
    if (wake < 0) {
        return std::unexpected(makeTransportError(
            TransportErrorKind::Io, "cannot wait for the socket: no wake-up descriptor"));
    }
    for (;;) {
        // Drained before the deadline is read. In the reverse order, a set() between the two steps
        // would lose its signal and the poll would sleep on the old deadline.
        drainWake(wake);
        const auto deadline = get(dir);
        int timeout = -1;
        if (deadline) {
            timeout = pollTimeoutMs(*deadline);
            if (timeout == 0) {
                return std::unexpected(makeTransportError(
                    TransportErrorKind::Timeout, std::string(what) + ": i/o deadline reached"));
            }
        }
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(makeErrnoError(std::string(what) + ": poll", errno));
        }
        if (fds[0].revents & POLLNVAL) {
            return std::unexpected(makeTransportError(TransportErrorKind::Closed,
                                                      std::string(what) + ": socket closed"));
        }
        // Errors and hang-ups count as ready too, so the caller's next recv or send brings out the
        // actual cause.
        if (fds[0].revents & (events | POLLERR | POLLHUP)) {
            return fds[0].revents;
        }
        // A timeout or a moved deadline: check the deadline again.
    }
}

CancelHook::CancelHook(const ContextPtr& ctx, std::shared_ptr<DeadlineControl> deadlines)
    : m_ctx(ctx), m_state(std::make_shared<State>()) {
    m_state->m_deadlines = std::move(deadlines);
    if (!m_ctx) {
        m_state->m_bArmed = false;
        return;
    }
    // The callback holds only a weak reference, so one that runs after the hook is gone finds no
    // state and does nothing.
    std::weak_ptr<State> weak = m_state;
    m_id = m_ctx->onDone([weak] {
        auto st = weak.lock();
        if (!st) {
            return;
        }
        std::lock_guard lock(st->m_mutex);
        if (!st->m_bArmed) {
            return;
        }
        // The mutex is held until both deadlines are set. A waiter woken by the first one
        // therefore sees fired() as true, and the hook's destructor cannot finish halfway through.
        st->m_bFired = true;
        const auto now = Clock::now();
        st->m_deadlines->set(DeadlineControl::Direction::Read, now);
        st->m_deadlines->set(DeadlineControl::Direction::Write, now);
    });
}

CancelHook::~CancelHook() {
    {
        // Disarmed first, so a callback that starts later changes nothing. The lock is released
        // before removeCallback because a running callback needs the same mutex to finish.
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_bArmed = false;
    }
    if (m_ctx && m_id != 0) {
        m_ctx->removeCallback(m_id);
    }
}

bool CancelHook::fired() const {
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_bFired;
}

// ---- helpers -------------------------------------------------------------------

FillResult readFull(Connection& conn, std::span<std::uint8_t> buf) {
    // Keeps the count when a read fails, so the caller can tell a clean end from a cut message: 5
    // bytes and then end of stream on an 8-byte buffer give count 5 plus the error. An empty
    // buffer succeeds without a read.
    FillResult result;
    while (result.m_uCount < buf.size()) {
        auto n = conn.read(buf.subspan(result.m_uCount));
        if (!n) {
            result.m_err = std::move(n.error());
            return result;
        }
        result.m_uCount += *n;
    }
    return result;
}

}  // namespace platform
