// Plain TCP connections over a non-blocking, close-on-exec socket whose
// blocking operations are polls bounded by the connection's deadlines.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Transport.h"

namespace platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_nFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_nFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_nFd; }
    bool valid() const { return m_nFd >= 0; }
    int release() {
        const int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes the descriptor now: 0, or the errno of a failed close (the
    // descriptor is let go all the same and never closed twice).
    int close();

private:
    int m_nFd = -1;
};

class TcpConnection : public Connection {
public:
    // Connects to a numeric address within `timeout` (zero: no limit). The
    // dial fails with the Canceled kind when `cancel` ends first.
    static TransportResult<std::unique_ptr<TcpConnection>> connect(
        const NetAddress& target, std::chrono::milliseconds timeout,
        const ContextPtr& cancel = nullptr);

    // Takes over an already connected stream socket (an accepted socket, one
    // end of a socketpair). The descriptor is made non-blocking and
    // close-on-exec. Addresses of non-IP sockets are left empty.
    static TransportResult<std::unique_ptr<TcpConnection>> adopt(UniqueFd fd);

    ~TcpConnection() override;

    TransportResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    TransportResult<void> writeAll(std::span<const std::uint8_t> data) override;
    using Connection::writeAll;
    TransportResult<void> writeAllReading(std::span<const std::uint8_t> data,
                                          const ReadWhileWriting& readWhileWriting) override;

    void setReadDeadline(Deadline deadline) override;
    void setWriteDeadline(Deadline deadline) override;
    Deadline readDeadline() const override;

    const NetAddress& localAddress() const override { return m_local; }
    const NetAddress& remoteAddress() const override { return m_remote; }

    TransportResult<void> close() override;
    bool isOpen() const override { return m_fd.valid(); }

    // For the TLS layer, which runs its records over this socket.
    int fd() const { return m_fd.get(); }
    const std::shared_ptr<DeadlineControl>& deadlines() const { return m_deadlines; }
    // The heads of a failed read's and a failed write's texts ("read from <peer>").
    const std::string& readFailureText() const { return m_sReadFailure; }
    const std::string& writeFailureText() const { return m_sWriteFailure; }

private:
    TcpConnection(UniqueFd fd, NetAddress local, NetAddress remote);

    UniqueFd m_fd;
    NetAddress m_local;
    NetAddress m_remote;
    // The heads of the failures of a read and of a write, made once: a
    // transfer that succeeds formats no text.
    std::string m_sReadFailure;
    std::string m_sWriteFailure;
    std::shared_ptr<DeadlineControl> m_deadlines;
};

// The wait of a write for room in the socket fd, bounded by the write deadline. While
// bReading, bytes that arrive first are handed to readWhileWriting (see
// Connection::ReadWhileWriting), whose answer becomes bReading; the wait then returns, and
// the write is tried again (the connection may have been closed meanwhile).
TransportResult<void> awaitRoomReading(DeadlineControl& deadlines, int fd,
                                       const Connection::ReadWhileWriting& readWhileWriting,
                                       bool& bReading, std::string_view what);

// Text form of a socket address (numeric host and port).
NetAddress netAddressFromSockaddr(const void* sa, unsigned len);

// System host-name resolver. Lookups have no time limit of their own.
// All addresses of a name, numeric, in the resolver's order, duplicates removed.
TransportResult<std::vector<std::string>> lookupHost(std::string_view name);
// The host name of a numeric address (reverse lookup).
TransportResult<std::vector<std::string>> lookupAddr(std::string_view address);

}  // namespace platform
