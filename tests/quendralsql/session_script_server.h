// A scripted database for the session tests: a loopback listener whose
// connection threads read whole messages and answer each with bytes the
// test builds by hand. Also the reply builders those tests share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sessiontest {

using Bytes = std::vector<std::uint8_t>;

// Builds the database's replies byte by byte, takes the driver's messages apart, and runs a
// loopback server that joins the two. The byte helpers write and read big-endian numbers; parcel()
// frames a body, and response() puts a 52-byte header before the parcels. ScriptServer accepts
// connections on one thread and serves each on its own, recording every complete message in clear
// before the handler sees it as sent. Tests inspect those records with parcelsOf(). stop(), also
// run by the destructor, ends and joins all the threads.
inline void put16(Bytes& b, std::uint16_t u) {
    b.push_back(static_cast<std::uint8_t>(u >> 8));
    b.push_back(static_cast<std::uint8_t>(u));
}
inline void put32(Bytes& b, std::uint32_t u) {
    put16(b, static_cast<std::uint16_t>(u >> 16));
    put16(b, static_cast<std::uint16_t>(u));
}
// The caller must make sure that off + 1 is inside the buffer; there is no range check.
inline std::uint16_t get16(const Bytes& b, std::size_t off) {
    return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}
inline std::uint32_t get32(const Bytes& b, std::size_t off) {
    return (std::uint32_t{get16(b, off)} << 16) | get16(b, off + 2);
}
inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes parcel(std::uint16_t uFlavor, const Bytes& body) {
    Bytes p;
    put16(p, uFlavor);
    // The length counts the 4 header bytes too, so a 14-byte body gives 18. It has 16 bits, which
    // limits the body to 65531 bytes.
    put16(p, static_cast<std::uint16_t>(body.size() + 4));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// A response message: class 2, the kind, the session number, the parcels.
inline Bytes response(std::uint8_t uKind, std::uint32_t uSession,
                      const std::vector<Bytes>& parcels) {
    Bytes body;
    for (const Bytes& p : parcels)
        body.insert(body.end(), p.begin(), p.end());
    Bytes m(52, 0);
    m[0] = 3;
    m[1] = 2;
    m[2] = uKind;
    // The body length is split over two places, high half in bytes 3 and 4, low half in 8 and 9;
    // serve() reads it the same way. A body of 300 bytes (0x012C) sets byte 8 to 1 and byte 9 to
    // 0x2C. The 52 header bytes are not counted.
    const auto uLen = static_cast<std::uint32_t>(body.size());
    m[3] = static_cast<std::uint8_t>(uLen >> 24);
    m[4] = static_cast<std::uint8_t>(uLen >> 16);
    m[8] = static_cast<std::uint8_t>(uLen >> 8);
    m[9] = static_cast<std::uint8_t>(uLen);
    m[20] = static_cast<std::uint8_t>(uSession >> 24);
    m[21] = static_cast<std::uint8_t>(uSession >> 16);
    m[22] = static_cast<std::uint8_t>(uSession >> 8);
    m[23] = static_cast<std::uint8_t>(uSession);
    m[37] = 191;
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

struct ConfigOptions {
    char cTransactionSemantics = 'T';
    std::uint8_t uLOB = 1;
    std::uint8_t uSIP = 1;
    std::uint8_t uClientAttributes = 1;
    std::uint8_t uCheckWorkload = 0;
    // Gateway parcel: none when absent.
    bool bGateway = false;
    bool bSupportsTLS = false;
    // This and the next field are sent only when both bGateway and bSupportsTLS are set.
    std::uint8_t uOffersLegacy = 0;
    std::uint8_t uOffersHTTPS = 0;
    std::uint8_t uNegoMech = 0;
    int nAuthMechParcels = 1;
};

// A Config reply: the configuration with items 1, 11 and 12, optionally the
// gateway configuration, and mechanism parcels.
inline Bytes configReply(const ConfigOptions& o = {}) {
    Bytes cfg;
    put32(cfg, 1);   // first session number
    put32(cfg, 1);   // first request number
    put16(cfg, 10);  // max sessions
    put16(cfg, 0);   // no virtual processors
    put16(cfg, 0);   // no AMPs
    cfg.push_back(191);
    cfg.push_back(0);
    put16(cfg, 0);  // no character sets
    cfg.push_back('N');
    cfg.push_back(1);
    // Each configuration item is a number, a length and the data, and the length covers the data
    // alone: here item 1 with one byte.
    put16(cfg, 1);
    put16(cfg, 1);
    cfg.push_back(static_cast<std::uint8_t>(o.cTransactionSemantics));
    Bytes item11(16, 0);
    item11[0] = o.uLOB;
    item11[7] = o.uSIP;
    item11[15] = o.uClientAttributes;
    put16(cfg, 11);
    put16(cfg, static_cast<std::uint16_t>(item11.size()));
    cfg.insert(cfg.end(), item11.begin(), item11.end());
    Bytes item12(3, 0);
    item12[2] = o.uCheckWorkload;
    put16(cfg, 12);
    put16(cfg, static_cast<std::uint16_t>(item12.size()));
    cfg.insert(cfg.end(), item12.begin(), item12.end());

    std::vector<Bytes> parcels{parcel(43, cfg)};
    if (o.bGateway) {
        Bytes g;
        put32(g, 1);
        put16(g, 12);
        // Unlike the configuration items above, a gateway item's length includes its own 4 header
        // bytes: 4 + 1 = 5 here, and 4 + 2 = 6 for item 16.
        put16(g, 5);
        g.push_back(o.uNegoMech);
        if (o.bSupportsTLS) {
            put16(g, 16);
            put16(g, 6);
            g.push_back(o.uOffersLegacy);
            g.push_back(o.uOffersHTTPS);
        }
        parcels.push_back(parcel(165, g));
    }
    for (int i = 0; i < o.nAuthMechParcels; ++i) {
        Bytes m;
        put32(m, 0);  // no properties
        put32(m, 3);
        m.push_back(0x2B);
        m.push_back(0x06);
        // The loop index ends the 3-byte identifier, so that several mechanism parcels differ from
        // one another.
        m.push_back(static_cast<std::uint8_t>(i));
        parcels.push_back(parcel(167, m));
    }
    return response(10, 0, parcels);
}

// An SSO Response parcel carrying the token.
inline Bytes ssoResponseParcel(const Bytes& token) {
    Bytes b(4, 0);
    // The token length counts the token only, while parcel() adds the 6 bytes before it and its
    // own header: a 5-byte token makes a 15-byte parcel.
    put16(b, static_cast<std::uint16_t>(token.size()));
    b.insert(b.end(), token.begin(), token.end());
    return parcel(134, b);
}

// A Success parcel (statement 1, activity 0).
inline Bytes successParcel() {
    Bytes b;
    put16(b, 1);  // statement number
    put32(b, 0);  // activity count
    put16(b, 0);  // warning code
    put16(b, 0);  // field count
    put16(b, 0);  // activity type
    put16(b, 0);  // warning length
    return parcel(8, b);
}

// A Failure parcel with the code and message.
inline Bytes failureParcel(std::uint16_t uCode, std::string_view sMessage) {
    Bytes b;
    put16(b, 1);  // statement number
    put16(b, 0);  // info
    put16(b, uCode);
    put16(b, static_cast<std::uint16_t>(sMessage.size()));
    b.insert(b.end(), sMessage.begin(), sMessage.end());
    return parcel(9, b);
}

// One received message, unwrapped when the driver protected it with the shim
// double (header bytes 0-23 kept, the rest "WRAP" + bytes XOR 0x5A).
inline Bytes clearMessage(const Bytes& raw) {
    // The high bit of byte 1 marks a protected message; anything else comes back unchanged.
    if (raw.size() < 52 || (raw[1] & 0x80) == 0)
        return raw;
    Bytes clear(raw.begin(), raw.begin() + 24);
    // Skips the 4 marker bytes, so the result is 4 bytes shorter than the input: 100 raw bytes
    // become 96. The length in the header is copied as it was and still describes the protected
    // form, so go by the vector's size.
    for (std::size_t i = 24 + 4; i < raw.size(); ++i)
        clear.push_back(raw[i] ^ 0x5A);
    clear[1] &= 0x7F;
    return clear;
}

// Parcels of a clear message: (flavor, body).
inline std::vector<std::pair<std::uint16_t, Bytes>> parcelsOf(const Bytes& m) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    std::size_t off = 52;
    while (off + 4 <= m.size()) {
        const std::uint16_t uFlavor = get16(m, off);
        std::size_t uLen = get16(m, off + 2);
        std::size_t uHead = 4;
        // The high bit of the flavor announces the long form: the real length is a 32-bit number
        // after the first 4 bytes, and the header grows to 8. The bit is masked off in the result.
        if (uFlavor & 0x8000) {
            uLen = get32(m, off + 4);
            uHead = 8;
        }
        // A length below the header size would stall or misalign the walk, and one past the end
        // would read outside the message. Parcels found so far are still returned.
        if (uLen < uHead || off + uLen > m.size())
            break;
        out.emplace_back(uFlavor & 0x7FFF, Bytes(m.begin() + off + uHead, m.begin() + off + uLen));
        off += uLen;
    }
    return out;
}

class ScriptServer {
public:
    // Answers one received message (as sent, possibly protected); nothing
    // closes the connection.
    using Handler = std::function<std::optional<Bytes>(const Bytes& message, int nConnection)>;

    explicit ScriptServer(Handler handler) : m_handler(std::move(handler)) {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the system picks a free one; getsockname() then tells which.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_nListen, 16);
        socklen_t len = sizeof sa;
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_uPort = ntohs(sa.sin_port);
        // Started last, because the loop uses the listening socket at once.
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    ~ScriptServer() { stop(); }

    void stop() {
        // Only the first call does the work; later ones, such as the destructor's after an
        // explicit stop(), return at once.
        if (m_bStop.exchange(true))
            return;
        ::shutdown(m_nListen, SHUT_RDWR);
        // The acceptor must be gone before the connections are shut down: after this no descriptor
        // or thread can be added, so none is missed below.
        if (m_acceptor.joinable())
            m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_anOpen)
                ::shutdown(fd, SHUT_RDWR);
        }
        // Joined without the mutex, which serve() needs to finish; holding it here would deadlock.
        // A handler that never returns would block this join.
        for (auto& t : m_aThreads)
            t.join();
        ::close(m_nListen);
    }

    std::uint16_t port() const { return m_uPort; }
    int connections() const { return m_nConnections.load(); }
    // Every message received so far, clear (unwrapped).
    std::vector<Bytes> received() const {
        std::lock_guard lock(m_mutex);
        return m_aReceived;
    }
    // Connections whose peer has closed them.
    int closedByPeer() const { return m_nClosedByPeer.load(); }

private:
    void acceptLoop() {
        while (!m_bStop) {
            pollfd pfd{m_nListen, POLLIN, 0};
            // The 50 ms timeout makes the loop look at m_bStop again even when nobody connects.
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Connections are numbered from 1 in order of acceptance; the handler gets this
            // number.
            const int n = ++m_nConnections;
            // Held until both the descriptor and the thread are stored, so that even a short-lived
            // serve() can't remove its descriptor before it has been added.
            std::lock_guard lock(m_mutex);
            m_anOpen.push_back(fd);
            m_aThreads.emplace_back([this, fd, n] { serve(fd, n); });
        }
    }

    bool readFull(int fd, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t r = ::read(fd, p, n);
            // End of stream and errors are treated alike. A request for 0 bytes succeeds without
            // reading, as for a message with no body.
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    void serve(int fd, int n) {
        for (;;) {
            Bytes m(52);
            if (!readFull(fd, m.data(), 52)) {
                // Any failed read counts, including one ended by the shutdown in stop(), so
                // compare closedByPeer() before stopping. Endings chosen by the handler do not
                // count.
                ++m_nClosedByPeer;
                break;
            }
            const std::uint32_t uLen = (std::uint32_t{m[3]} << 24) | (std::uint32_t{m[4]} << 16) |
                                       (std::uint32_t{m[8]} << 8) | m[9];
            // Caps the body at 16 MiB, so that a garbled header can't cause a huge allocation.
            if (uLen > (1u << 24))
                break;
            m.resize(52 + uLen);
            if (!readFull(fd, m.data() + 52, uLen)) {
                ++m_nClosedByPeer;
                break;
            }
            {
                // Recorded before the reply goes out, so a test that has its answer finds the
                // request in received().
                std::lock_guard lock(m_mutex);
                m_aReceived.push_back(clearMessage(m));
            }
            // Runs without the mutex and on the connection's own thread, so a handler may call
            // received() but must guard state it shares between connections.
            auto reply = m_handler(m, n);
            if (!reply)
                break;
            if (::write(fd, reply->data(), reply->size()) < 0)
                break;
        }
        // Removal and close happen under one lock; otherwise stop() could shut down a descriptor
        // number that was already closed and reused.
        std::lock_guard lock(m_mutex);
        std::erase(m_anOpen, fd);
        ::close(fd);
    }

    Handler m_handler;
    int m_nListen = -1;
    std::uint16_t m_uPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::atomic<int> m_nClosedByPeer{0};
    std::thread m_acceptor;
    // Guards m_anOpen, m_aReceived and additions to m_aThreads; mutable so that received() can
    // lock it while const.
    mutable std::mutex m_mutex;
    std::vector<int> m_anOpen;
    std::vector<std::thread> m_aThreads;
    std::vector<Bytes> m_aReceived;
};

// The number of open file descriptors of this process.
inline int openFdCount() {
    int n = 0;
    // The listing's own descriptor is counted as well, so compare two results rather than rely on
    // one.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}  // namespace sessiontest
