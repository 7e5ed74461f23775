/*
 * Builds protocol messages from length-prefixed parcels and takes replies apart again, over a
 * loopback TCP socket. A request passes from parcel() through message() and send() to sendRaw(),
 * and receive() reads the answer back through readFull(). The connect function used fixes the
 * transport: a set m_pSsl means TLS with WebSocket frames, a null one the bare socket. Both
 * directions rely on the same 52-byte header layout, so message() and receive() have to change
 * together.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rawclient {

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// The high half goes first: 0x00012345 is appended as 00 01 23 45.
void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
void put64(Bytes& b, std::uint64_t v) {
    put32(b, static_cast<std::uint32_t>(v >> 32));
    put32(b, static_cast<std::uint32_t>(v));
}
void putText(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}
// The get functions check no length; the caller makes sure that 2, 4 or 8 bytes are there.
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{get16(p)} << 16 | get16(p + 2);
}
std::uint64_t get64(const std::uint8_t* p) {
    return std::uint64_t{get32(p)} << 32 | get32(p + 4);
}

// The length field counts the parcel's own header. A 10-byte body gets length 14; 65531 bytes is
// the largest short body, with length 0xFFFF. One byte more switches to the long form: top flavor
// bit set, 16-bit length zero, then a 32-bit length, here 65532 + 8 = 65540.
Bytes parcel(std::uint16_t uFlavor, const Bytes& body) {
    Bytes b;
    if (body.size() + 4 <= 0xFFFF) {
        put16(b, uFlavor);
        put16(b, static_cast<std::uint16_t>(body.size() + 4));
    } else {
        put16(b, uFlavor | 0x8000);
        put16(b, 0);
        put32(b, static_cast<std::uint32_t>(body.size() + 8));
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes message(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uRequest,
              const std::vector<Bytes>& aParcels) {
    Bytes body;
    for (const auto& p : aParcels) {
        body.insert(body.end(), p.begin(), p.end());
    }
    Bytes m(52, 0);
    m[0] = 3;
    m[1] = uClass;
    m[2] = uKind;
    // The body length is split over two places, high 16 bits in bytes 3 and 4, low 16 bits in
    // bytes 8 and 9. For 70000 (0x00011170) these hold 00 01 and 11 70.
    const auto n = static_cast<std::uint32_t>(body.size());
    m[3] = static_cast<std::uint8_t>(n >> 24);
    m[4] = static_cast<std::uint8_t>(n >> 16);
    m[5] = 7;
    m[8] = static_cast<std::uint8_t>(n >> 8);
    m[9] = static_cast<std::uint8_t>(n);
    m[32] = static_cast<std::uint8_t>(uRequest >> 24);
    m[33] = static_cast<std::uint8_t>(uRequest >> 16);
    m[34] = static_cast<std::uint8_t>(uRequest >> 8);
    m[35] = static_cast<std::uint8_t>(uRequest);
    m[37] = 191;
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

std::vector<std::uint16_t> Reply::flavors() const {
    std::vector<std::uint16_t> a;
    for (const auto& p : aParcels) {
        a.push_back(p.uFlavor);
    }
    return a;
}

// The pointer leads into this Reply's own parcels, so it must not outlive the Reply or a change to
// aParcels.
const Bytes* Reply::find(std::uint16_t uFlavor) const {
    for (const auto& p : aParcels) {
        if (p.uFlavor == uFlavor) {
            return &p.body;
        }
    }
    return nullptr;
}

// A body shorter than the 8 fixed bytes gives code 0 and an empty message instead of an error.
Failure failureOf(const Bytes& b) {
    Failure f{0, 0, {}};
    if (b.size() >= 8) {
        f.uStatement = get16(b.data());
        f.uCode = get16(b.data() + 4);
        // The stated text length is cut to the bytes present, so a wrong length cannot read past
        // the body.
        const std::size_t n = std::min<std::size_t>(get16(b.data() + 6), b.size() - 8);
        f.sMessage.assign(b.begin() + 8, b.begin() + 8 + static_cast<long>(n));
    }
    return f;
}

Success successOf(const Bytes& b) {
    Success s{0, 0, 0, 0, 0, {}};
    if (b.size() >= 14) {
        s.uStatement = get16(b.data());
        s.uCount = get32(b.data() + 2);
        s.uWarning = get16(b.data() + 6);
        s.uFields = get16(b.data() + 8);
        s.uActivity = get16(b.data() + 10);
        // Same cut as in failureOf(), after 14 fixed bytes: a stated length of 40 in a 20-byte
        // body yields 6 characters.
        const std::size_t n = std::min<std::size_t>(get16(b.data() + 12), b.size() - 14);
        s.sWarning.assign(b.begin() + 14, b.begin() + 14 + static_cast<long>(n));
    }
    return s;
}

// Returns a connected socket that the caller must close, or -1. A failed socket() needs no test of
// its own, because connect() on -1 fails as well.
static int dial(std::uint16_t uPort, bool bV6) {
    const int fd = ::socket(bV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (bV6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(uPort);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uPort);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<RawClient> RawClient::connectPlain(std::uint16_t uPort, bool bV6) {
    const int fd = dial(uPort, bV6);
    if (fd < 0) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<RawClient> c(new RawClient());
    c->m_fd = fd;
    return c;
}

// Connects, does the TLS handshake and then the WebSocket upgrade. The client owns the socket from
// the start, so each early return below releases everything through the destructor.
std::unique_ptr<RawClient> RawClient::connectGateway(std::uint16_t uPort,
                                                     const std::string& sPath) {
    const int fd = dial(uPort, false);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<RawClient> c(new RawClient());
    c->m_fd = fd;
    // Set before the handshake, so that a server which accepts but never answers cannot hang the
    // test.
    c->setTimeout(10000);
    c->m_pCtx = SSL_CTX_new(TLS_client_method());
    // The handshake goes on whatever certificate the server presents, self-signed ones included.
    SSL_CTX_set_verify(c->m_pCtx, SSL_VERIFY_NONE, nullptr);
    c->m_pSsl = SSL_new(c->m_pCtx);
    SSL_set_fd(c->m_pSsl, fd);
    if (SSL_connect(c->m_pSsl) != 1) {
        return nullptr;
    }
    const std::string sRequest =
        "GET " + sPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(uPort) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(c->m_pSsl, sRequest.data(), static_cast<int>(sRequest.size())) <= 0) {
        return nullptr;
    }
    std::string sHead;
    // Read one byte at a time up to the blank line, so that no byte of a following WebSocket frame
    // is swallowed with the head. A head that outgrows 4096 bytes gives up.
    while (sHead.size() < 4 || sHead.compare(sHead.size() - 4, 4, "\r\n\r\n") != 0) {
        std::uint8_t ch = 0;
        if (!c->readFull(&ch, 1) || sHead.size() > 4096) {
            return nullptr;
        }
        sHead += static_cast<char>(ch);
    }
    // The match is exact: Upgrade has to be the first header after the status line. The accept
    // value is the one WebSocket derives from the fixed key sent above, so the two constants must
    // change together.
    if (sHead.rfind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 0) != 0 ||
        sHead.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
        return nullptr;
    }
    return c;
}

// SSL_set_fd() leaves the descriptor with its caller, so SSL_free() does not close it and it is
// closed here, last. No TLS close notice is sent; the peer just sees the connection end.
RawClient::~RawClient() {
    if (m_pSsl != nullptr) {
        SSL_free(m_pSsl);
    }
    if (m_pCtx != nullptr) {
        SSL_CTX_free(m_pCtx);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// 2500 ms becomes 2 s and 500000 µs. The limit holds for each single read, so a reply arriving in
// pieces may take longer in total; 0 would mean waiting without limit.
void RawClient::setTimeout(int nMs) {
    timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool RawClient::sendRaw(const Bytes& b) {
    if (m_pSsl != nullptr) {
        return SSL_write(m_pSsl, b.data(), static_cast<int>(b.size())) ==
               static_cast<int>(b.size());
    }
    // MSG_NOSIGNAL turns a write to a closed connection into a false result; otherwise SIGPIPE
    // would end the test program.
    return ::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool RawClient::send(std::uint8_t uKind, std::uint32_t uRequest, const std::vector<Bytes>& aParcels,
                     std::uint8_t uClass) {
    Bytes m = message(uClass, uKind, uRequest, aParcels);
    if (m_pSsl == nullptr) {
        return sendRaw(m);
    }
    // one unmasked binary frame per message, as the driver writes it
    Bytes f{0x82};
    // The WebSocket length takes the shortest of three forms. A 300-byte message does not fit in 7
    // bits, so its frame starts 82 7E 01 2C.
    if (m.size() <= 125) {
        f.push_back(static_cast<std::uint8_t>(m.size()));
    } else if (m.size() <= 0xFFFF) {
        f.push_back(126);
        put16(f, static_cast<std::uint16_t>(m.size()));
    } else {
        f.push_back(127);
        put64(f, m.size());
    }
    f.insert(f.end(), m.begin(), m.end());
    return sendRaw(f);
}

// Loops because a read may return less than asked. On failure the bytes already taken are lost, so
// the stream is out of step and the connection should not be read further. A count of 0 succeeds
// at once, which lets empty bodies through.
bool RawClient::readFull(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int r = m_pSsl != nullptr ? SSL_read(m_pSsl, p, static_cast<int>(n))
                                        : static_cast<int>(::recv(m_fd, p, n, 0));
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<Reply> RawClient::receive(int nTimeoutMs) {
    setTimeout(nTimeoutMs);
    if (m_pSsl != nullptr) {
        std::uint8_t ab[2];
        // Accepts only a final, unmasked binary frame; a ping, close or fragmented frame ends in
        // nullopt.
        if (!readFull(ab, 2) || ab[0] != 0x82 || (ab[1] & 0x80) != 0) {
            return std::nullopt;
        }
        // The extended length is read just to step over it; the message header below tells how
        // much to read.
        std::size_t uExt = (ab[1] & 0x7F) == 126 ? 2 : (ab[1] & 0x7F) == 127 ? 8 : 0;
        std::uint8_t ext[8];
        if (uExt > 0 && !readFull(ext, uExt)) {
            return std::nullopt;
        }
    }
    Bytes h(52);
    if (!readFull(h.data(), 52) || h[0] != 3) {
        return std::nullopt;
    }
    Reply r;
    r.uClass = h[1];
    r.uKind = h[2];
    r.uFlags = h[5];
    r.uSession = get32(&h[20]);
    r.uRequest = get32(&h[32]);
    const std::uint32_t uLen = std::uint32_t{get16(&h[3])} << 16 | get16(&h[8]);
    Bytes body(uLen);
    if (uLen > (64u << 20) || !readFull(body.data(), uLen)) {
        return std::nullopt;
    }
    // The token starts at header offset 24, so its first 52 - 24 = 28 clear bytes are the rest of
    // the header. The request number at header offset 32 is therefore at 8, and the parcels start
    // at 28. With no m_unprotect set, the body is parsed as it came.
    if ((h[1] & 0x80) != 0 && m_unprotect) {
        Bytes token(h.begin() + 24, h.end());
        token.insert(token.end(), body.begin(), body.end());
        auto clear = m_unprotect(token);
        if (!clear || clear->size() < 28) {
            return std::nullopt;
        }
        r.uRequest = get32(&(*clear)[8]);
        body.assign(clear->begin() + 28, clear->end());
    }
    std::size_t i = 0;
    while (i < body.size()) {
        if (body.size() - i < 4) {
            return std::nullopt;
        }
        const std::uint16_t uRaw = get16(&body[i]);
        std::size_t uHead = 4;
        std::size_t uPLen = get16(&body[i + 2]);
        if (uRaw & 0x8000) {
            if (body.size() - i < 8) {
                return std::nullopt;
            }
            uHead = 8;
            uPLen = get32(&body[i + 4]);
        }
        // The length includes the parcel's header, so a smaller value is malformed; accepting 0
        // would keep the loop in place forever. The upper bound keeps the copy inside the body.
        if (uPLen < uHead || uPLen > body.size() - i) {
            return std::nullopt;
        }
        r.aParcels.push_back({static_cast<std::uint16_t>(uRaw & 0x7FFF),
                              Bytes(body.begin() + static_cast<long>(i + uHead),
                                    body.begin() + static_cast<long>(i + uPLen)),
                              (uRaw & 0x8000) != 0});
        i += uPLen;
    }
    return r;
}

// Reads and drops whatever still arrives until the end of the stream, so no reply can be received
// afterwards. On a plain connection a timeout gives false, while another error such as a reset
// counts as closed.
bool RawClient::peerClosed(int nTimeoutMs) {
    setTimeout(nTimeoutMs);
    std::uint8_t buf[4096];
    for (;;) {
        const int r = m_pSsl != nullptr ? SSL_read(m_pSsl, buf, sizeof buf)
                                        : static_cast<int>(::recv(m_fd, buf, sizeof buf, 0));
        if (r == 0) {
            return true;
        }
        if (r < 0) {
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }
}

// poll() takes nothing from the socket, so a later receive() still gets the data. A close by the
// peer also makes it readable and so counts as not silent.
bool RawClient::silentFor(int nTimeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, nTimeoutMs) == 0;
}

// Ends the sending direction alone; replies can still be read.
void RawClient::shutdownWrite() {
    ::shutdown(m_fd, SHUT_WR);
}

Bytes clientConfigParcel() {
    Bytes b = {0, 0, 0, 1, 0, 2, 0, 4, 0x0E, 0x0A, 0, 1, 0, 1, 0, 12};
    putText(b, "VJQ 15.00.00");
    const Bytes tail = {0, 4, 0, 0, 0, 8, 0, 1, 1, 0, 0x0B, 0, 1, 1, 0, 0x0E, 0, 0, 0, 0x0F, 0, 0};
    b.insert(b.end(), tail.begin(), tail.end());
    return parcel(166, b);
}

// Uses request number 0. A failed send and a missing reply both come back as nullopt.
std::optional<Reply> RawClient::config() {
    if (!send(10, 0, {clientConfigParcel()})) {
        return std::nullopt;
    }
    return receive();
}

// An option not wanted leaves its byte at 0, not 'N'.
Bytes optionsBody(bool bStatementInfo, bool bIndependent) {
    Bytes b(18, 0);
    b[0] = 'I';
    b[1] = 'E';
    b[4] = 'Y';
    b[5] = bStatementInfo ? 'Y' : 0;
    b[7] = 0x26;
    b[14] = bIndependent ? 'Y' : 0;
    return b;
}

bool RawClient::start(std::uint32_t uRequest, const std::string& sText,
                      const std::vector<Bytes>& aExtra, std::uint32_t uResponseLimit,
                      bool bStatementInfo) {
    return startWith(uRequest, optionsBody(bStatementInfo), sText, aExtra, 153, uResponseLimit);
}

// The parcels go out in a fixed order: options, text, the caller's extras, then the response
// parcel. The limit is written with 32 bits, so uResponseFlavor must not be flavor 4, which
// sendContinue() writes with 16.
bool RawClient::startWith(std::uint32_t uRequest, const Bytes& options, const std::string& sText,
                          const std::vector<Bytes>& aExtra, std::uint16_t uResponseFlavor,
                          std::uint32_t uResponseLimit) {
    Bytes text;
    putText(text, sText);
    std::vector<Bytes> a = {parcel(85, options), parcel(69, text)};
    a.insert(a.end(), aExtra.begin(), aExtra.end());
    Bytes limit;
    put32(limit, uResponseLimit);
    a.push_back(parcel(uResponseFlavor, limit));
    return send(5, uRequest, a);
}

Bytes lobOptionsBody(std::uint8_t uLobSelect, bool bBigRows) {
    Bytes b = optionsBody(false);
    // Grows the 18-byte body first, since byte 20 is set below.
    b.resize(21, 0);
    b[0] = 'M';
    b[2] = uLobSelect;
    b[3] = 'L';
    b[20] = bBigRows ? 1 : 0;
    return b;
}

}  // namespace rawclient
