// The transport seam: one abstract byte-stream connection that plain TCP, TLS
// and the WebSocket gateway framing all implement, so the session code above
// moves messages without caring which of them carries the bytes.
//
// Deadlines: every connection has a read deadline and a write deadline. Either
// may be moved by any thread at any time; a blocked read or write notices the
// change at once (its poll also watches a wake-up eventfd) and fails with the
// Timeout kind when the deadline has passed. Moving the read deadline to "now"
// is how a request watcher interrupts a blocked read; the connection stays
// usable afterwards, for example for an Abort message.
//
// Apart from the deadline setters, a connection is used by one thread at a
// time (one exchange at a time per session).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Context.h"

namespace platform {

// ---- errors ----------------------------------------------------------------

enum class TransportErrorKind {
    Timeout,          // the read or write deadline passed (also after a cancel)
    EndOfStream,      // the peer closed or reset the connection
    Closed,           // the connection was already closed on this side
    Refused,          // connect refused or the address is unreachable
    Canceled,         // a dial or handshake was cancelled through its context
    Io,               // any other system-call failure (see m_nErrno)
    Tls,              // TLS handshake or record failure
    Protocol,         // malformed framing from the peer (WebSocket, HTTP)
    TooLarge,         // a length above the configured bound
    InvalidArgument,  // bad input from the caller (address, cipher, header text)
    Resolve,          // host-name lookup failed
};

// Stable lower-case name of a kind ("timeout", "end of stream", ...).
std::string_view transportErrorKindName(TransportErrorKind kind);

struct TransportError {
    TransportErrorKind m_kind = TransportErrorKind::Io;
    int m_nErrno = 0;     // errno of the failing call, 0 when none applies
    std::string m_sText;  // complete human-readable text

    bool isTimeout() const { return m_kind == TransportErrorKind::Timeout; }
    bool isEndOfStream() const { return m_kind == TransportErrorKind::EndOfStream; }
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

TransportError makeTransportError(TransportErrorKind kind, std::string text, int nErrno = 0);
// "<what>: <strerror(err)>" with the kind chosen from the errno (reset and
// broken pipe are end of stream, refused and unreachable are Refused).
TransportError makeErrnoError(std::string_view what, int err);

// ---- addresses -------------------------------------------------------------

struct NetAddress {
    std::string m_sHost;  // numeric IPv4 or IPv6 text, no brackets
    std::uint16_t m_uPort = 0;

    // host:port, an IPv6 host in square brackets.
    std::string toString() const;
    bool operator==(const NetAddress&) const = default;
};

// Joins host and port as host:port, bracketing a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" or "[v6]:port" into its host (without brackets) and port
// texts; nothing when the text does not split that way.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text);
// Parses "host:port" with a numeric host (IPv4 or IPv6) and a decimal port.
std::optional<NetAddress> parseNetAddress(std::string_view text);
// True when the text is a numeric IPv4 or IPv6 address.
bool isNumericAddress(std::string_view text);

// ---- deadlines ---------------------------------------------------------------

using Deadline = std::optional<Clock::time_point>;

// Read and write deadlines of one connection plus the eventfds that wake a
// poll blocked on the socket when a deadline moves. Shared (by shared_ptr)
// with cancellation callbacks so that a late callback never touches a
// destroyed connection.
class DeadlineControl {
public:
    enum class Direction { Read, Write };

    DeadlineControl();
    ~DeadlineControl();
    DeadlineControl(const DeadlineControl&) = delete;
    DeadlineControl& operator=(const DeadlineControl&) = delete;

    void set(Direction dir, Deadline deadline);
    Deadline get(Direction dir) const;
    bool passed(Direction dir) const;

    // Waits until fd reports one of `events` (or an error/hang-up, which the
    // following system call then reports), or the direction's deadline passes.
    // `what` names the operation in the timeout text.
    TransportResult<void> waitFd(int fd, short events, Direction dir, std::string_view what);
    // The same, returning the events fd reported.
    TransportResult<short> waitFdEvents(int fd, short events, Direction dir, std::string_view what);

private:
    int wakeFd(Direction dir) const { return dir == Direction::Read ? m_nReadWake : m_nWriteWake; }
    std::atomic<Clock::rep>& slot(Direction dir) {
        return dir == Direction::Read ? m_nRead : m_nWrite;
    }
    const std::atomic<Clock::rep>& slot(Direction dir) const {
        return dir == Direction::Read ? m_nRead : m_nWrite;
    }

    // Each deadline as its clock's count (kNoDeadline: none), so that the check
    // before every transfer takes no lock; set from any thread.
    static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::min();
    std::atomic<Clock::rep> m_nRead{kNoDeadline};
    std::atomic<Clock::rep> m_nWrite{kNoDeadline};
    int m_nReadWake = -1;
    int m_nWriteWake = -1;
};

// Moves both deadlines of a DeadlineControl to "now" when a context ends,
// until disarmed. Used to make dials and handshakes cancellable.
class CancelHook {
public:
    CancelHook(const ContextPtr& ctx, std::shared_ptr<DeadlineControl> deadlines);
    ~CancelHook();
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;
    // True when the context ended (so a timeout means a cancel).
    bool fired() const;

private:
    struct State {
        std::mutex m_mutex;
        bool m_bArmed = true;
        bool m_bFired = false;
        std::shared_ptr<DeadlineControl> m_deadlines;
    };
    ContextPtr m_ctx;
    std::shared_ptr<State> m_state;
    Context::CallbackId m_id = 0;
};

class TlsConnection;
class WebSocketConnection;

// ---- the seam ----------------------------------------------------------------

class Connection {
public:
    virtual ~Connection() = default;

    // Reads at least one byte (fewer than buf.size() is normal). End of stream
    // is an error of kind EndOfStream, never a zero count; an empty buffer
    // returns 0 at once.
    virtual TransportResult<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    // Writes every byte or fails. On a WebSocket connection one call is one
    // frame, so a message must be written in one call.
    virtual TransportResult<void> writeAll(std::span<const std::uint8_t> data) = 0;

    // What a write does while it waits for room in the socket and bytes to read have
    // arrived: the protocol above reads them, for a peer that stops reading while its
    // answers are not read would never make room. It returns whether arriving bytes are
    // still watched for during this write (false: the write only waits for room). It may
    // close the connection; the write then fails with the Closed kind.
    using ReadWhileWriting = std::function<bool()>;
    // writeAll, with the reads above while it waits for room (none when readWhileWriting
    // is empty). A connection that cannot watch both ways only writes.
    virtual TransportResult<void> writeAllReading(std::span<const std::uint8_t> data,
                                                  const ReadWhileWriting& readWhileWriting) {
        (void)readWhileWriting;
        return writeAll(data);
    }

    // Thread-safe; takes effect on an operation that is already blocked.
    // Nothing clears the deadline.
    virtual void setReadDeadline(Deadline deadline) = 0;
    virtual void setWriteDeadline(Deadline deadline) = 0;
    virtual Deadline readDeadline() const = 0;

    virtual const NetAddress& localAddress() const = 0;
    virtual const NetAddress& remoteAddress() const = 0;

    // Closes the connection; later operations fail with the Closed kind.
    // The connection is closed also when this fails: the error only tells
    // what the system reported while letting it go (an I/O error of the
    // last writes, say). Closing a closed connection does nothing and
    // succeeds. Not to be called while another thread is inside read or
    // write (move the deadline to interrupt such a thread first).
    virtual TransportResult<void> close() = 0;
    virtual bool isOpen() const = 0;

    // The TLS layer under this connection, if any.
    virtual const TlsConnection* tls() const { return nullptr; }
    bool isTls() const { return tls() != nullptr; }
    // The WebSocket framing of this connection, if it is one.
    virtual const WebSocketConnection* webSocket() const { return nullptr; }

    // What the protocol above keeps of this connection's received stream
    // between two reads (the bytes of a message header cut by a read
    // deadline): it lives and dies with the connection. The platform never
    // looks at it.
    class Reader {
    public:
        virtual ~Reader() = default;
    };
    std::unique_ptr<Reader>& reader() { return m_reader; }

    TransportResult<void> writeAll(std::string_view text) {
        return writeAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void setDeadline(Deadline deadline) {
        setReadDeadline(deadline);
        setWriteDeadline(deadline);
    }

private:
    std::unique_ptr<Reader> m_reader;
};

// The outcome of filling a buffer: how many bytes arrived before the error, if
// any. A caller that wants to resume after a timeout continues at m_uCount.
struct FillResult {
    std::size_t m_uCount = 0;
    std::optional<TransportError> m_err;
    bool ok() const { return !m_err.has_value(); }
};

// Reads until the buffer is full or a read fails; an empty buffer returns at
// once.
FillResult readFull(Connection& conn, std::span<std::uint8_t> buf);

}  // namespace platform
