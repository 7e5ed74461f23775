/*
 * Turns a connected socket into a stream of whole messages. A stream, plain or TLS, hides partial
 * reads and writes behind calls that finish the full count or fail; the upgrade and the message
 * channel are written against that interface alone. On a gateway connection the TLS handshake
 * comes first, then the HTTP upgrade, then the channel's frames, all taking bytes in turn from one
 * stream, so none may read past its own part. Failures travel back as values: false from a stream,
 * an error text from the set-up steps, a ReadError from the channel.
 */
#include "testdb/Transport.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace testdb {

namespace {

// Borrows the descriptor: nothing here closes it, so its owner must keep it open while the stream
// lives and close it afterwards.
class PlainStream : public Stream {
public:
    explicit PlainStream(int fd) : m_fd(fd) {}
    // Loops because recv may hand over fewer bytes than asked. A request for 0 bytes succeeds
    // without touching the socket, which is what a message with an empty body relies on.
    bool readFull(std::uint8_t* p, std::size_t n) override {
        while (n > 0) {
            const ssize_t r = ::recv(m_fd, p, n, 0);
            // A signal that interrupts the call before any byte arrived is no failure; the same
            // request is made again.
            if (r < 0 && errno == EINTR) {
                continue;
            }
            // 0 is the peer's orderly end of stream, a negative result an error; the caller sees
            // false for both, and bytes already stored in the buffer do not count.
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    bool writeAll(ByteView v) override {
        const std::uint8_t* p = v.data();
        std::size_t n = v.size();
        while (n > 0) {
            // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of
            // raising SIGPIPE, which by default would end the process.
            const ssize_t r = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd() const override { return m_fd; }

private:
    int m_fd;
};

// Owns the SSL object, whose handshake must be complete, but not the descriptor: SSL_set_fd
// attaches the socket so that SSL_free leaves it open.
class TlsStream : public Stream {
public:
    TlsStream(SSL* pSsl, int fd) : m_pSsl(pSsl), m_fd(fd) {}
    ~TlsStream() override {
        // Sends the close notice without waiting for the peer's answer. It has to precede
        // SSL_free, and the descriptor must still be open here.
        SSL_shutdown(m_pSsl);
        SSL_free(m_pSsl);
    }
    bool readFull(std::uint8_t* p, std::size_t n) override {
        while (n > 0) {
            // SSL_read takes an int, so one call asks for at most 1 << 30 bytes; a larger count
            // would not survive the cast, and the loop fetches the rest.
            const int r = SSL_read(m_pSsl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    bool writeAll(ByteView v) override {
        std::size_t uDone = 0;
        while (uDone < v.size()) {
            const int r =
                SSL_write(m_pSsl, v.data() + uDone,
                          static_cast<int>(std::min<std::size_t>(v.size() - uDone, 1 << 30)));
            if (r <= 0) {
                return false;
            }
            uDone += static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd() const override { return m_fd; }
    // OpenSSL decrypts a whole record at a time, so bytes can wait here while the socket itself
    // has nothing to read; polling the descriptor alone would miss them.
    bool hasBuffered() const override { return SSL_pending(m_pSsl) > 0; }

private:
    SSL* m_pSsl;
    int m_fd;
};

// Takes the oldest entry off the thread's OpenSSL error queue, so a second call gives the next
// error or the fallback text. Call it straight after the failure, before other OpenSSL calls
// change the queue.
std::string sslErrorText() {
    const unsigned long e = ERR_get_error();
    if (e == 0) {
        return "unknown TLS error";
    }
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Builds the certificate field by field, signs it with the key it contains and installs both in
// the context. The context takes its own references, so both objects are freed here on success and
// failure alike; the free functions accept null.
bool makeSelfSigned(SSL_CTX* pCtx, std::string& sError) {
    EVP_PKEY* pKey = EVP_EC_gen("P-256");
    X509* pCert = X509_new();
    bool bOk = pKey != nullptr && pCert != nullptr;
    if (bOk) {
        // Versions count from zero, so 2 means X.509 v3, the version that allows the extension
        // added below.
        X509_set_version(pCert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(pCert), 1);
        // Valid from an hour ago, so that a client whose clock runs somewhat behind does not find
        // it not yet valid; it ends 365 days from now.
        X509_gmtime_adj(X509_getm_notBefore(pCert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(pCert), 3600L * 24 * 365);
        X509_set_pubkey(pCert, pKey);
        X509_NAME* pName = X509_get_subject_name(pCert);
        X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer and subject are the same name, which makes the certificate self-issued.
        X509_set_issuer_name(pCert, pName);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, pCert, pCert, nullptr, nullptr, 0);
        X509_EXTENSION* pExt = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                   "DNS:localhost,IP:127.0.0.1,IP:::1");
        // X509_add_ext stores a copy, so the extension is freed right after, whether or not it was
        // added.
        bOk = pExt != nullptr && X509_add_ext(pCert, pExt, -1) == 1;
        X509_EXTENSION_free(pExt);
        // Signing comes after every field and the extension, because the signature covers them; a
        // later change would invalidate it.
        bOk = bOk && X509_sign(pCert, pKey, EVP_sha256()) > 0 &&
              SSL_CTX_use_certificate(pCtx, pCert) == 1 && SSL_CTX_use_PrivateKey(pCtx, pKey) == 1;
    }
    if (!bOk) {
        sError = "cannot make a self-signed certificate: " + sslErrorText();
    }
    X509_free(pCert);
    EVP_PKEY_free(pKey);
    return bOk;
}

std::string base64(const unsigned char* p, std::size_t n) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. A 20-byte digest gives 4 * 7 + 1 = 29, and the resize below drops
    // the NUL to leave 28.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int nLen =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(nLen));
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips spaces and tabs only. A string of nothing else returns early, so the search from the end
// always finds a character.
std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::unique_ptr<Stream> makePlainStream(int fd) {
    return std::make_unique<PlainStream>(fd);
}

// The pointer is still null when create fails to make the context; SSL_CTX_free ignores null.
TlsContext::~TlsContext() {
    SSL_CTX_free(m_pCtx);
}

std::expected<std::unique_ptr<TlsContext>, std::string> TlsContext::create(
    const std::string& sCertFile, const std::string& sKeyFile) {
    // The constructor is private, so make_unique cannot reach it. Holding the object from the
    // start frees the context on every error return below.
    std::unique_ptr<TlsContext> p(new TlsContext());
    p->m_pCtx = SSL_CTX_new(TLS_server_method());
    if (p->m_pCtx == nullptr) {
        return std::unexpected("cannot create a TLS context: " + sslErrorText());
    }
    SSL_CTX_set_min_proto_version(p->m_pCtx, TLS1_2_VERSION);
    // True when exactly one of the two names is empty; both empty selects the self-signed
    // certificate.
    if (sCertFile.empty() != sKeyFile.empty()) {
        return std::unexpected("--tls-cert and --tls-key must be given together");
    }
    if (sCertFile.empty()) {
        std::string sError;
        if (!makeSelfSigned(p->m_pCtx, sError)) {
            return std::unexpected(sError);
        }
    } else if (SSL_CTX_use_certificate_chain_file(p->m_pCtx, sCertFile.c_str()) != 1 ||
               SSL_CTX_use_PrivateKey_file(p->m_pCtx, sKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(p->m_pCtx) != 1) {
        return std::unexpected("cannot load the TLS certificate or key: " + sslErrorText());
    }
    return p;
}

// Runs the server side of the handshake on the descriptor. On success the stream owns the SSL
// object, which holds its own reference to the context; on failure the descriptor stays open and
// remains the caller's.
std::expected<std::unique_ptr<Stream>, std::string> acceptTls(const TlsContext& ctx, int fd) {
    SSL* pSsl = SSL_new(ctx.get());
    if (pSsl == nullptr) {
        return std::unexpected("SSL_new failed: " + sslErrorText());
    }
    SSL_set_fd(pSsl, fd);
    if (SSL_accept(pSsl) != 1) {
        // The text is taken before SSL_free so that the clean-up cannot disturb the error queue.
        const std::string s = sslErrorText();
        SSL_free(pSsl);
        return std::unexpected("TLS handshake failed: " + s);
    }
    return std::make_unique<TlsStream>(pSsl, fd);
}

// The key is hashed as the text received, not base64-decoded, followed by the constant the
// WebSocket protocol fixes; the client computes the same value and compares. The result has 28
// characters.
std::string webSocketAccept(const std::string& sKey) {
    const std::string s = sKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    return base64(digest, sizeof digest);
}

std::expected<void, std::string> acceptGatewayUpgrade(Stream& s) {
    // read byte by byte so that nothing after the header block is consumed
    std::string sHead;
    // The size test comes first: below 4 characters the subtraction would wrap and compare would
    // throw.
    while (sHead.size() < 4 || sHead.compare(sHead.size() - 4, 4, "\r\n\r\n") != 0) {
        // Checked only while the block is unfinished, so a header of exactly 8192 bytes that ends
        // in the blank line still passes.
        if (sHead.size() >= 8192) {
            const std::string sReply = "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";
            (void)s.writeAll(asBytes(sReply));
            return std::unexpected("HTTP request header too large");
        }
        std::uint8_t c = 0;
        if (!s.readFull(&c, 1)) {
            return std::unexpected("connection closed inside the HTTP request");
        }
        sHead += static_cast<char>(c);
    }
    std::vector<std::string> aLines;
    std::size_t uPos = 0;
    while (uPos < sHead.size()) {
        // Always finds a match, since the block ends in two line breaks; an empty line at uPos
        // marks the end of the headers.
        const std::size_t uEnd = sHead.find("\r\n", uPos);
        if (uEnd == uPos) {
            break;
        }
        aLines.push_back(sHead.substr(uPos, uEnd - uPos));
        uPos = uEnd + 2;
    }
    // The reply is sent as a courtesy: its write result is ignored, because the connection is
    // refused either way and the caller gets the reason.
    auto refuse = [&](const char* sStatus, const std::string& sWhy) {
        const std::string sReply = std::string("HTTP/1.1 ") + sStatus +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)s.writeAll(asBytes(sReply));
        return std::unexpected(sWhy);
    };
    // The whole line must match, so "GET /gateway?x=1 HTTP/1.1" is answered 404 too.
    if (aLines.empty() || aLines[0] != "GET /gateway HTTP/1.1") {
        return refuse("404 Not Found",
                      "unexpected HTTP request line '" + (aLines.empty() ? "" : aLines[0]) + "'");
    }
    std::string sKey;
    bool bUpgrade = false;
    for (std::size_t i = 1; i < aLines.size(); ++i) {
        const std::size_t uColon = aLines[i].find(':');
        if (uColon == std::string::npos) {
            return refuse("400 Bad Request", "malformed HTTP header line");
        }
        // Header names and the word websocket are compared without regard to case, but the key
        // keeps its case, since it goes into the hash. Where a header is repeated, the last one
        // counts.
        const std::string sName = lower(trim(aLines[i].substr(0, uColon)));
        const std::string sValue = trim(aLines[i].substr(uColon + 1));
        if (sName == "upgrade") {
            bUpgrade = lower(sValue) == "websocket";
        } else if (sName == "sec-websocket-key") {
            sKey = sValue;
        }
    }
    if (!bUpgrade || sKey.empty()) {
        return refuse("400 Bad Request", "HTTP request is not a WebSocket upgrade");
    }
    const std::string sReply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        webSocketAccept(sKey) + "\r\n\r\n";
    if (!s.writeAll(asBytes(sReply))) {
        return std::unexpected("cannot send the upgrade response");
    }
    return {};
}

// Reads one message: the frame header on a WebSocket, then the message header, then the body of
// the length that header gives. Closed means the stream ended, failed or was closed by a close
// frame; Fatal means the bytes broke the framing, after which the position in the stream can no
// longer be relied on. Blocks until the message is complete.
std::expected<Incoming, ReadError> MessageChannel::read() {
    using K = ReadError::Kind;
    std::uint64_t uPayload = 0;
    bool bMasked = false;
    std::uint8_t abyMask[4] = {0, 0, 0, 0};
    if (m_bWebSocket) {
        for (;;) {
            std::uint8_t ab[2];
            if (!m_stream.readFull(ab, 2)) {
                return std::unexpected(ReadError{K::Closed, "connection closed"});
            }
            const std::uint8_t uOpcode = ab[0] & 0x0F;
            bMasked = (ab[1] & 0x80) != 0;
            uPayload = ab[1] & 0x7F;
            // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes,
            // highest byte first, so 126 then 01 00 means 256.
            if (uPayload == 126 || uPayload == 127) {
                std::uint8_t ext[8];
                const std::size_t n = uPayload == 126 ? 2 : 8;
                if (!m_stream.readFull(ext, n)) {
                    return std::unexpected(ReadError{K::Closed, "connection closed in a frame"});
                }
                uPayload = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    uPayload = (uPayload << 8) | ext[i];
                }
            }
            // The mask follows the length whenever its flag is set, so it is read before the
            // opcode is looked at; otherwise a ping's mask would be taken for payload.
            if (bMasked && !m_stream.readFull(abyMask, 4)) {
                return std::unexpected(ReadError{K::Closed, "connection closed in a frame"});
            }
            if (uOpcode == 0x8) {
                return std::unexpected(ReadError{K::Closed, "WebSocket close frame"});
            }
            if (uOpcode == 0x9 || uOpcode == 0xA) {
                // ping or pong: skip its (small) payload
                if (uPayload > 125) {
                    return std::unexpected(ReadError{K::Fatal, "oversized control frame"});
                }
                std::uint8_t skip[125];
                if (!m_stream.readFull(skip, uPayload)) {
                    return std::unexpected(ReadError{K::Closed, "connection closed in a frame"});
                }
                continue;
            }
            // Requires the binary opcode and the final bit, so text frames and fragmented messages
            // are refused.
            if (uOpcode != 0x2 || (ab[0] & 0x80) == 0) {
                return std::unexpected(
                    ReadError{K::Fatal, "WebSocket frame is not one final binary frame (byte 0x" +
                                            std::to_string(ab[0]) + ")"});
            }
            // Checked before anything is allocated or read. The sum is made in 64 bits so that a
            // body limit near the 32-bit maximum does not wrap.
            if (uPayload < kHeaderLength || uPayload > std::uint64_t{m_uMaxBody} + kHeaderLength) {
                return std::unexpected(ReadError{K::Fatal, "WebSocket frame length " +
                                                               std::to_string(uPayload) +
                                                               " cannot hold one message"});
            }
            break;
        }
    }
    Incoming in;
    in.m_abyMessage.resize(kHeaderLength);
    if (!m_stream.readFull(in.m_abyMessage.data(), kHeaderLength)) {
        return std::unexpected(ReadError{K::Closed, "connection closed inside a message header"});
    }
    if (bMasked) {
        // The mask repeats every 4 bytes from the start of the payload, which is the message
        // header; the body loop below goes on with the same index and so keeps in step.
        for (std::size_t i = 0; i < kHeaderLength; ++i) {
            in.m_abyMessage[i] ^= abyMask[i % 4];
        }
    }
    auto header = parseHeader(in.m_abyMessage, m_uMaxBody);
    if (!header) {
        return std::unexpected(ReadError{K::Fatal, header.error()});
    }
    in.m_header = *header;
    // The two lengths must agree exactly: a longer frame would leave bytes to be read as the next
    // frame header, a shorter one would let the body run into it.
    if (m_bWebSocket && uPayload != kHeaderLength + in.m_header.uBodyLength) {
        ReadError e{K::Fatal, "WebSocket frame of " + std::to_string(uPayload) +
                                  " bytes does not hold exactly one message"};
        e.m_bHaveHeader = true;
        e.m_header = in.m_header;
        return std::unexpected(e);
    }
    // Growing the buffer keeps the unmasked header in front, so the message ends up in one
    // contiguous block.
    in.m_abyMessage.resize(kHeaderLength + in.m_header.uBodyLength);
    if (!m_stream.readFull(in.m_abyMessage.data() + kHeaderLength, in.m_header.uBodyLength)) {
        return std::unexpected(ReadError{K::Closed, "connection closed inside a message body"});
    }
    if (bMasked) {
        for (std::size_t i = kHeaderLength; i < in.m_abyMessage.size(); ++i) {
            in.m_abyMessage[i] ^= abyMask[i % 4];
        }
    }
    return in;
}

// Sends the message as it is, or behind a frame header on a WebSocket. Frames from a server carry
// no mask, so the length byte goes out with its top bit clear.
bool MessageChannel::write(ByteView message) {
    if (!m_bWebSocket) {
        return m_stream.writeAll(message);
    }
    Writer w;
    // Final bit and binary opcode: each message is one complete frame.
    w.u8(0x82);
    // The shortest length form that fits is used: 125 bytes need one length byte, 126 the marker
    // 126 with 16 bits, 65536 the marker 127 with 64 bits.
    if (message.size() <= 125) {
        w.u8(static_cast<std::uint8_t>(message.size()));
    } else if (message.size() <= 0xFFFF) {
        w.u8(126).u16(static_cast<std::uint16_t>(message.size()));
    } else {
        w.u8(127).u64(message.size());
    }
    w.bytes(message);
    return m_stream.writeAll(w.data());
}

bool MessageChannel::waitReadable(int nTimeoutMs) {
    // Asked before poll, which sees only the socket and could wait out the timeout while decrypted
    // bytes are ready.
    if (m_stream.hasBuffered()) {
        return true;
    }
    pollfd p{m_stream.fd(), POLLIN, 0};
    // A hang-up or socket error counts as readable too, so the following read reports it. A
    // timeout (0) and a failed or interrupted poll (-1) both give false; a negative timeout waits
    // without limit.
    return ::poll(&p, 1, nTimeoutMs) > 0;
}

}  // namespace testdb
