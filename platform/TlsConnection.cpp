/*
 * Runs TLS client sessions over an already connected, non-blocking socket. A handshake builds a
 * fresh SSL_CTX from the caller's TlsConfig, ties an SSL object to the socket through a custom BIO
 * and drives SSL_do_handshake in a loop. Reads and writes follow the same pattern: try the SSL
 * call, ask SSL_get_error what it lacks, wait on the socket under the chosen deadline, try again.
 * OpenSSL reports failures through a per-thread queue and errno, so both are reset before those
 * calls and examined right after a failure. Suite ids from the configuration are resolved through
 * a table built once per process.
 */
#include "platform/TlsConnection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace platform {

using Direction = DeadlineControl::Direction;

// ---- cipher suite table ------------------------------------------------------

namespace {

// Every TLS 1.3 suite the library implements (its default list leaves the CCM
// ones out).
constexpr const char* kAllTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
    "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256";

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Asks a throwaway context for its cipher list and copies ids and names out of it. The stack
// belongs to the context, so it is read while ctx is alive and is not freed here. If no context
// can be created the table is empty and lookups find nothing.
std::vector<TlsCipherSuiteInfo> buildCipherTable() {
    std::vector<TlsCipherSuiteInfo> out;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        return out;
    }
    // Level 0 only so that the listing shows everything the library could
    // negotiate; connections keep the default security level. Suites without
    // authentication or without encryption are never offered.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "ALL:!aNULL:!eNULL");
    // SSL_CTX_set_cipher_list governs the suites of TLS 1.2 and older. Those of TLS 1.3 sit in a
    // separate list with its own setter, and SSL_CTX_get_ciphers returns both.
    SSL_CTX_set_ciphersuites(ctx.get(), kAllTls13Suites);
    STACK_OF(SSL_CIPHER)* sk = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; sk != nullptr && i < sk_SSL_CIPHER_num(sk); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(sk, i);
        const char* iana = SSL_CIPHER_standard_name(c);
        const char* name = SSL_CIPHER_get_name(c);
        // configureContext builds its cipher strings from these names, so a suite that lacks
        // either one is left out.
        if (iana == nullptr || name == nullptr) {
            continue;
        }
        TlsCipherSuiteInfo info;
        info.m_uId = SSL_CIPHER_get_protocol_id(c);
        info.m_sIanaName = iana;
        info.m_sOpenSslName = name;
        // The high byte of the id tells the families apart: 0x1301 >> 8 is 0x13, a TLS 1.3 suite,
        // while 0xC02F >> 8 is 0xC0, a suite for older versions.
        info.m_bTls13 = (info.m_uId >> 8) == 0x13;
        out.push_back(std::move(info));
    }
    return out;
}

// The pointer leads into the process-wide table, which does not change once built, so it stays
// valid for the caller.
const TlsCipherSuiteInfo* findSuite(std::uint16_t id) {
    for (const auto& s : tlsCipherSuites()) {
        if (s.m_uId == id) {
            return &s;
        }
    }
    return nullptr;
}

// Six characters and the terminator take seven of the eight bytes; the mask keeps a wider value
// from growing past four digits. 0x304 comes out as "0x0304".
std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return buf;
}

// The texts of the thread's OpenSSL error queue, joined; the queue is emptied.
std::string drainSslErrors() {
    std::string out;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the texts
    // are joined in the order the errors were raised.
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) {
            out += "; ";
        }
        out += buf;
    }
    return out;
}

}  // namespace

// Built on the first call; the initialization of a function-local static is thread-safe, so
// concurrent first callers share one table.
const std::vector<TlsCipherSuiteInfo>& tlsCipherSuites() {
    static const std::vector<TlsCipherSuiteInfo> g_aSuites = buildCipherTable();
    return g_aSuites;
}

// The match is exact and case-sensitive on the IANA name; a name in OpenSSL's own spelling gives
// nullopt.
std::optional<std::uint16_t> tlsCipherSuiteIdFromName(std::string_view ianaName) {
    for (const auto& s : tlsCipherSuites()) {
        if (s.m_sIanaName == ianaName) {
            return s.m_uId;
        }
    }
    return std::nullopt;
}

std::string tlsCipherSuiteName(std::uint16_t id) {
    const auto* s = findSuite(id);
    return s ? s->m_sIanaName : std::string();
}

// ---- socket BIO ----------------------------------------------------------------
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone. This BIO sends with MSG_NOSIGNAL instead and remembers end of
// stream so that the library can tell a truncated stream from other errors.

namespace {

// One of these hangs off each socket BIO: newSocketBio allocates it and bioDestroy deletes it. The
// descriptor is only borrowed from the TcpConnection, so destroying the BIO leaves the socket
// open.
struct SocketBioState {
    int m_nFd = -1;
    bool m_bEof = false;
};

// A full socket buffer sets the retry flag before -1 is returned, which SSL_get_error turns into
// SSL_ERROR_WANT_WRITE. A -1 without the flag surfaces as SSL_ERROR_SYSCALL, with errno left for
// sslFailure to read. The flags are cleared first because a leftover one would make a hard error
// look like a retry.
int bioWrite(BIO* bio, const char* data, int len) {
    auto* st = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(st->m_nFd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
}

int bioRead(BIO* bio, char* data, int len) {
    auto* st = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(st->m_nFd, data, static_cast<size_t>(len), 0);
        if (n > 0) {
            return static_cast<int>(n);
        }
        // recv returns 0 when the peer has closed its sending side. The mark lets bioCtrl answer
        // BIO_CTRL_EOF, from which the library raises the unexpected-EOF error that sslFailure
        // maps to EndOfStream.
        if (n == 0) {
            st->m_bEof = true;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
}

int bioPuts(BIO* bio, const char* str) {
    return bioWrite(bio, str, static_cast<int>(std::strlen(str)));
}

// Nothing is buffered in this BIO, so a flush succeeds at once; the library flushes during the
// handshake and would take 0 for a failure. Commands not listed answer 0, meaning unsupported.
long bioCtrl(BIO* bio, int cmd, long, void*) {
    auto* st = static_cast<SocketBioState*>(BIO_get_data(bio));
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return st != nullptr && st->m_bEof ? 1 : 0;
        default:
            return 0;
    }
}

int bioDestroy(BIO* bio) {
    delete static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

BIO_METHOD* socketBioMethod() {
    // Created once and kept for the life of the process.
    static BIO_METHOD* g_pMethod = [] {
        // The new index gives this BIO a type number of its own, and the source/sink bit marks it
        // as the end of a chain rather than a filter.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qsql socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return g_pMethod;
}

BIO* newSocketBio(int fd) {
    BIO_METHOD* method = socketBioMethod();
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, new SocketBioState{fd, false});
    // A BIO that is not marked initialized refuses reads and writes, so the mark is set once the
    // state is attached.
    BIO_set_init(bio, 1);
    return bio;
}

// Applies the configuration to a fresh context and stops at the first setting that cannot be met.
// The requested suites are split into a TLS 1.3 list and a legacy list, and an empty list narrows
// the version range. For example, {0x1301} with minimum 0x0303 raises the minimum to 0x0304, while
// {0xC02F} with the same minimum caps the maximum at 0x0303.
TransportResult<void> configureContext(SSL_CTX* ctx, const TlsConfig& config) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // By default a retried write must pass the same buffer address. This mode drops the address
    // check; the bytes themselves must still be the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The gateway's records carry logon data: the library wipes what it decrypted once it has
    // handed it on (by default the plain text of each record stays in its read buffer, also
    // when that is released).
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    // A minimum of 0 passes this check and skips the setter further down, unless a list of only
    // TLS 1.3 suites raises it first.
    int minVersion = config.m_uMinVersion;
    if (minVersion != 0 && (minVersion < kTlsVersion10 || minVersion > kTlsVersion13)) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::InvalidArgument,
                               "unsupported TLS protocol version " + hex4(config.m_uMinVersion)));
    }
    int maxVersion = 0;
    if (!config.m_auCipherSuites.empty()) {
        std::string legacy;
        std::string tls13;
        for (const auto id : config.m_auCipherSuites) {
            const auto* suite = findSuite(id);
            if (suite == nullptr) {
                return std::unexpected(
                    makeTransportError(TransportErrorKind::InvalidArgument,
                                       "unsupported TLS cipher suite " + hex4(id)));
            }
            std::string& list = suite->m_bTls13 ? tls13 : legacy;
            if (!list.empty()) {
                list += ':';
            }
            // The two setters expect different spellings, hence the choice of name. Names are
            // appended in the caller's order, which becomes the order of preference within each
            // list.
            list += suite->m_bTls13 ? suite->m_sIanaName : suite->m_sOpenSslName;
        }
        if (legacy.empty()) {
            // Only TLS 1.3 suites were asked for.
            if (minVersion < kTlsVersion13) {
                minVersion = kTlsVersion13;
            }
        } else if (SSL_CTX_set_cipher_list(ctx, legacy.c_str()) != 1) {
            return std::unexpected(makeTransportError(
                TransportErrorKind::Tls, "cannot set TLS cipher list: " + drainSslErrors()));
        }
        if (tls13.empty()) {
            maxVersion = kTlsVersion12;
            SSL_CTX_set_ciphersuites(ctx, "");
        } else if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
            return std::unexpected(makeTransportError(
                TransportErrorKind::Tls, "cannot set TLS 1.3 cipher suites: " + drainSslErrors()));
        }
    }
    // Reached when TLS 1.3 is demanded but only older suites are listed: the minimum is 0x0304 and
    // the maximum 0x0303.
    if (maxVersion != 0 && minVersion > maxVersion) {
        return std::unexpected(makeTransportError(
            TransportErrorKind::InvalidArgument,
            "no requested TLS cipher suite is usable with protocol version " + hex4(minVersion)));
    }
    if (minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) {
        return std::unexpected(makeTransportError(
            TransportErrorKind::Tls, "cannot set the lowest TLS version: " + drainSslErrors()));
    }
    if (maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1) {
        return std::unexpected(makeTransportError(
            TransportErrorKind::Tls, "cannot set the highest TLS version: " + drainSslErrors()));
    }
    return {};
}

}  // namespace

// ---- connection ------------------------------------------------------------------

TlsConnection::TlsConnection(std::unique_ptr<TcpConnection> tcp,
                             std::unique_ptr<SSL, SslDeleter> ssl)
    : m_tcp(std::move(tcp)), m_ssl(std::move(ssl)) {}

// The result of close() is dropped here; a caller who needs to know whether closing the socket
// failed has to call close() beforehand.
TlsConnection::~TlsConnection() {
    (void)close();
}

// Takes over the TCP connection whatever the outcome: on failure it is destroyed with the
// parameter or, once built, with conn, so a caller cannot retry on the same socket.
TransportResult<std::unique_ptr<TlsConnection>> TlsConnection::handshake(
    std::unique_ptr<TcpConnection> tcp, const TlsConfig& config, Deadline deadline,
    const ContextPtr& cancel) {
    if (!tcp || !tcp->isOpen()) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::Closed, "TLS handshake on a closed connection"));
    }
    const std::string what = "TLS handshake with " + tcp->remoteAddress().toString();
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::Tls, what + ": " + drainSslErrors()));
    }
    if (auto ok = configureContext(ctx.get(), config); !ok) {
        ok.error().m_sText = what + ": " + ok.error().m_sText;
        return std::unexpected(ok.error());
    }
    // SSL_new takes its own reference to the context, so ctx can be released at the end of this
    // function while the connection lives on.
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    BIO* bio = ssl ? newSocketBio(tcp->fd()) : nullptr;
    if (!bio) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::Tls, what + ": " + drainSslErrors()));
    }
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO now
    if (!config.m_sServerName.empty() && !isNumericAddress(config.m_sServerName) &&
        SSL_set_tlsext_host_name(ssl.get(), config.m_sServerName.c_str()) != 1) {
        return std::unexpected(makeTransportError(TransportErrorKind::InvalidArgument,
                                                  what + ": invalid server name"));
    }
    SSL_set_connect_state(ssl.get());

    std::unique_ptr<TlsConnection> conn(new TlsConnection(std::move(tcp), std::move(ssl)));
    const auto& deadlines = conn->m_tcp->deadlines();
    // Both deadlines are set before the hook exists. A cancel moves them to the present, and
    // setting them afterwards would undo it.
    deadlines->set(Direction::Read, deadline);
    deadlines->set(Direction::Write, deadline);
    {
        // The hook's scope ends before the deadlines are cleared below. Otherwise a late cancel
        // could expire the deadlines of a connection that has already been handed to the caller.
        CancelHook hook(cancel, deadlines);
        for (;;) {
            if (hook.fired()) {
                return std::unexpected(
                    makeTransportError(TransportErrorKind::Canceled, what + ": canceled"));
            }
            ERR_clear_error();
            errno = 0;
            const int rc = SSL_do_handshake(conn->m_ssl.get());
            if (rc == 1) {
                break;
            }
            const int err = SSL_get_error(conn->m_ssl.get(), rc);
            // The direction selects only the deadline and its wake-up, while the error code
            // decides between waiting for input or for room. Both deadlines are equal here, so
            // Read serves either case.
            auto waited = conn->waitFor(err, Direction::Read, what);
            if (!waited) {
                // A cancel works by expiring the deadline, so the wait reports a timeout. The hook
                // tells the two apart and the error becomes Canceled.
                if (hook.fired()) {
                    return std::unexpected(
                        makeTransportError(TransportErrorKind::Canceled, what + ": canceled"));
                }
                return std::unexpected(waited.error());
            }
        }
    }
    deadlines->set(Direction::Read, std::nullopt);
    deadlines->set(Direction::Write, std::nullopt);
    conn->captureSession();
    return conn;
}

TransportResult<std::unique_ptr<TlsConnection>> TlsConnection::dial(
    const NetAddress& target, const TlsConfig& config, std::chrono::milliseconds timeout,
    const ContextPtr& cancel) {
    // The deadline is fixed before connecting, so the handshake gets what the connect leaves over:
    // with a timeout of 5000 ms and a connect that takes 1200 ms, 3800 ms remain.
    Deadline deadline;
    if (timeout > std::chrono::milliseconds::zero()) {
        deadline = Clock::now() + timeout;
    }
    auto tcp = TcpConnection::connect(target, timeout, cancel);
    if (!tcp) {
        return std::unexpected(tcp.error());
    }
    return handshake(std::move(*tcp), config, deadline, cancel);
}

// Copies the negotiated values and the peer chain out of the SSL object, so the accessors still
// work after close() has freed it. It appends to the certificate lists and is called once, after a
// successful handshake.
void TlsConnection::captureSession() {
    SSL* ssl = m_ssl.get();
    m_uVersion = static_cast<std::uint16_t>(SSL_version(ssl));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
        m_uCipherSuite = SSL_CIPHER_get_protocol_id(c);
        const char* name = SSL_CIPHER_standard_name(c);
        m_sCipherSuite = name ? name : "";
    }
    // On the client side the chain includes the server's own certificate.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* x = sk_X509_value(chain, i);
            unsigned char* der = nullptr;
            // With a null output pointer i2d_X509 allocates the buffer itself, hence the
            // OPENSSL_free. A certificate that cannot be encoded is skipped in both lists, which
            // keeps their indexes aligned.
            const int len = i2d_X509(x, &der);
            if (len <= 0) {
                continue;
            }
            m_aabyPeerDer.emplace_back(der, der + len);
            OPENSSL_free(der);
            // The chain is borrowed from the SSL object, so a reference of our own is needed
            // before X509Ptr takes charge of freeing it.
            X509_up_ref(x);
            m_aPeerCerts.emplace_back(x);
        }
    }
}

std::vector<X509Ptr> TlsConnection::peerCertificates() const {
    std::vector<X509Ptr> out;
    out.reserve(m_aPeerCerts.size());
    for (const auto& x : m_aPeerCerts) {
        X509_up_ref(x.get());
        out.emplace_back(x.get());
    }
    return out;
}

// Maps an SSL_get_error code to a transport error and empties the error queue where it holds
// details. It must run before another call can change errno or the queue.
TransportError TlsConnection::sslFailure(int sslErr, std::string_view what) const {
    const std::string prefix(what);
    switch (sslErr) {
        case SSL_ERROR_ZERO_RETURN:
            return makeTransportError(TransportErrorKind::EndOfStream,
                                      prefix + ": end of stream (close notify)");
        case SSL_ERROR_SYSCALL: {
            // errno is saved first because draining the queue may change it. With an empty queue
            // and no telling errno, the failure counts as end of stream.
            const int e = errno;
            std::string queued = drainSslErrors();
            if (queued.empty() && e != 0 && e != EAGAIN) {
                return makeErrnoError(prefix, e);
            }
            if (queued.empty()) {
                return makeTransportError(TransportErrorKind::EndOfStream,
                                          prefix + ": end of stream");
            }
            return makeTransportError(TransportErrorKind::Tls, prefix + ": " + queued);
        }
        case SSL_ERROR_SSL: {
            // Peeked before draining, since draining removes the entry. A peer that closes without
            // a close notify ends up here and is reported as EndOfStream, not as a TLS error.
            const unsigned long first = ERR_peek_error();
            std::string queued = drainSslErrors();
            if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
                ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                return makeTransportError(TransportErrorKind::EndOfStream,
                                          prefix + ": end of stream: " + queued);
            }
            return makeTransportError(TransportErrorKind::Tls, prefix + ": " + queued);
        }
        default:
            return makeTransportError(
                TransportErrorKind::Tls,
                prefix + ": TLS error " + std::to_string(sslErr) + " " + drainSslErrors());
    }
}

// Success means only that the socket is ready and the caller should repeat its SSL call. The
// awaited event and the direction are independent, because a TLS read may need to send and a write
// may need to receive.
TransportResult<void> TlsConnection::waitFor(int sslErr, Direction dir, std::string_view what) {
    switch (sslErr) {
        case SSL_ERROR_WANT_READ:
            return m_tcp->deadlines()->waitFd(m_tcp->fd(), POLLIN, dir, what);
        case SSL_ERROR_WANT_WRITE:
            return m_tcp->deadlines()->waitFd(m_tcp->fd(), POLLOUT, dir, what);
        default:
            return std::unexpected(sslFailure(sslErr, what));
    }
}

TransportResult<std::size_t> TlsConnection::read(std::span<std::uint8_t> buf) {
    if (!isOpen()) {
        return std::unexpected(
            makeTransportError(TransportErrorKind::Closed, "read on a closed connection"));
    }
    // A count of 0 is returned just for an empty buffer; the end of the stream arrives as an
    // EndOfStream error.
    if (buf.empty()) {
        return 0;
    }
    const std::string& what = m_tcp->readFailureText();
    const auto& deadlines = m_tcp->deadlines();
    for (;;) {
        // Checked before the library is asked, so a passed deadline fails the read even if
        // decrypted bytes are still buffered.
        if (deadlines->passed(Direction::Read)) {
            return std::unexpected(
                makeTransportError(TransportErrorKind::Timeout, what + ": i/o deadline reached"));
        }
        // Decrypted bytes already buffered (SSL_pending) come back from this
        // call without touching the socket; only an empty buffer waits.
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        const int size = buf.size() > INT_MAX ? INT_MAX : static_cast<int>(buf.size());
        if (SSL_read_ex(m_ssl.get(), buf.data(), static_cast<std::size_t>(size), &n) == 1) {
            return n;
        }
        const int err = SSL_get_error(m_ssl.get(), 0);
        if (auto waited = waitFor(err, Direction::Read, what); !waited) {
            return std::unexpected(waited.error());
        }
    }
}

TransportResult<void> TlsConnection::writeAll(std::span<const std::uint8_t> data) {
    return writeAllReading(data, {});
}

TransportResult<void> TlsConnection::writeAllReading(std::span<const std::uint8_t> data,
                                                     const ReadWhileWriting& readWhileWriting) {
    // As on a plain socket, the deadline bounds the waits: what the socket
    // takes at once goes out.
    std::size_t done = 0;
    bool bReading = true;
    while (done < data.size()) {
        // (Checked again after the reads while it waited, which may have closed it.)
        if (!isOpen()) {
            return std::unexpected(
                makeTransportError(TransportErrorKind::Closed, "write on a closed connection"));
        }
        const std::string& what = m_tcp->writeFailureText();
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        // The size depends only on `done`, so a retry asks for the same chunk. For 3221225472
        // bytes the first chunk is 2147483647 and the second 1073741825.
        const std::size_t chunk = std::min<std::size_t>(data.size() - done, INT_MAX);
        if (SSL_write_ex(m_ssl.get(), data.data() + done, chunk, &n) == 1) {
            done += n;
            continue;
        }
        const int err = SSL_get_error(m_ssl.get(), 0);
        // A retried SSL_write must repeat the same arguments, which the loop
        // does since `done` only moves on success. Records read meanwhile (while
        // it waits for room) do not touch the pending write.
        if (err == SSL_ERROR_WANT_WRITE) {
            if (auto waited = awaitRoomReading(*m_tcp->deadlines(), m_tcp->fd(), readWhileWriting,
                                               bReading, what);
                !waited)
                return std::unexpected(waited.error());
        } else if (auto waited = waitFor(err, Direction::Write, what); !waited) {
            return std::unexpected(waited.error());
        }
    }
    return {};
}

// Can be called repeatedly: the first call frees the SSL object, which makes isOpen() false, and
// later ones go straight to the socket's close. The close notify has to be sent while the socket
// is still open.
TransportResult<void> TlsConnection::close() {
    if (m_ssl) {
        // Best effort close notify; the socket is non-blocking, so this never
        // waits for the peer.
        ERR_clear_error();
        if (m_tcp && m_tcp->isOpen()) {
            SSL_shutdown(m_ssl.get());
        }
        // A failed SSL_shutdown may leave entries in the thread's queue, where they would show up
        // in the error text of another connection.
        ERR_clear_error();
        m_ssl.reset();
    }
    // Only the socket's own close can fail; the close notify above is a courtesy.
    return m_tcp ? m_tcp->close() : TransportResult<void>{};
}

}  // namespace platform
