// TLS client connections (OpenSSL 3) over a TcpConnection.
//
// The library's own certificate and host-name verification is switched off
// (SSL_VERIFY_NONE): the driver's certificate check judges the peer chain
// after the handshake, from what this class exposes. Records are moved with a
// non-blocking SSL object whose waits honour the same movable deadlines as the
// TCP connection underneath. The plain text of each record read (logon data on
// the gateway) is wiped in the library's buffers once it has been handed on.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TcpConnection.h"
#include "platform/Transport.h"

namespace platform {

// Protocol version ids as they appear on the wire.
inline constexpr std::uint16_t kTlsVersion10 = 0x0301;
inline constexpr std::uint16_t kTlsVersion11 = 0x0302;
inline constexpr std::uint16_t kTlsVersion12 = 0x0303;
inline constexpr std::uint16_t kTlsVersion13 = 0x0304;

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct TlsConfig {
    // Lowest protocol version (0x0301 to 0x0304); 0 leaves the library's
    // default. No highest version is set.
    std::uint16_t m_uMinVersion = kTlsVersion12;
    // Cipher suites by IANA id; empty keeps the library's default lists. When
    // given, exactly these suites are offered: TLS 1.3 suites go to the 1.3
    // list, the others to the list for 1.2 and older, and a version family
    // without any listed suite is not offered at all.
    std::vector<std::uint16_t> m_auCipherSuites;
    // Server name indication; empty sends none. A numeric address is never
    // sent as a server name.
    std::string m_sServerName;
};

// One cipher suite known to the TLS library.
struct TlsCipherSuiteInfo {
    std::uint16_t m_uId = 0;
    std::string m_sIanaName;     // e.g. TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    std::string m_sOpenSslName;  // e.g. ECDHE-RSA-AES128-GCM-SHA256
    bool m_bTls13 = false;
};

// Every suite the TLS library can offer, in the library's order.
const std::vector<TlsCipherSuiteInfo>& tlsCipherSuites();
std::optional<std::uint16_t> tlsCipherSuiteIdFromName(std::string_view ianaName);
// The IANA name of a suite id; empty when the library does not know it.
std::string tlsCipherSuiteName(std::uint16_t id);

class TlsConnection : public Connection {
public:
    // Runs the client handshake over an established TCP connection before
    // `deadline` (none: no limit). A context that ends first cancels it. The
    // connection's own deadlines are used for the handshake and are clear
    // when it returns.
    static TransportResult<std::unique_ptr<TlsConnection>> handshake(
        std::unique_ptr<TcpConnection> tcp, const TlsConfig& config, Deadline deadline,
        const ContextPtr& cancel = nullptr);

    // TCP connect plus handshake, both within `timeout` (zero: no limit).
    static TransportResult<std::unique_ptr<TlsConnection>> dial(const NetAddress& target,
                                                                const TlsConfig& config,
                                                                std::chrono::milliseconds timeout,
                                                                const ContextPtr& cancel = nullptr);

    ~TlsConnection() override;

    TransportResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    TransportResult<void> writeAll(std::span<const std::uint8_t> data) override;
    using Connection::writeAll;
    TransportResult<void> writeAllReading(std::span<const std::uint8_t> data,
                                          const ReadWhileWriting& readWhileWriting) override;

    void setReadDeadline(Deadline deadline) override { m_tcp->setReadDeadline(deadline); }
    void setWriteDeadline(Deadline deadline) override { m_tcp->setWriteDeadline(deadline); }
    Deadline readDeadline() const override { return m_tcp->readDeadline(); }

    const NetAddress& localAddress() const override { return m_tcp->localAddress(); }
    const NetAddress& remoteAddress() const override { return m_tcp->remoteAddress(); }

    TransportResult<void> close() override;
    bool isOpen() const override { return m_ssl != nullptr && m_tcp->isOpen(); }
    const TlsConnection* tls() const override { return this; }

    // Negotiated protocol version id (0x0301 to 0x0304).
    std::uint16_t versionId() const { return m_uVersion; }
    // Negotiated cipher suite: IANA id and IANA name.
    std::uint16_t cipherSuiteId() const { return m_uCipherSuite; }
    const std::string& cipherSuiteName() const { return m_sCipherSuite; }
    // The certificates the server presented, in the order it sent them (the
    // server's own certificate first).
    const std::vector<std::vector<std::uint8_t>>& peerCertificatesDer() const {
        return m_aabyPeerDer;
    }
    // New references to the same certificates; the caller owns them.
    std::vector<X509Ptr> peerCertificates() const;

private:
    struct SslDeleter {
        void operator()(SSL* s) const { SSL_free(s); }
    };

    TlsConnection(std::unique_ptr<TcpConnection> tcp, std::unique_ptr<SSL, SslDeleter> ssl);
    void captureSession();
    TransportResult<void> waitFor(int sslErr, DeadlineControl::Direction dir,
                                  std::string_view what);
    TransportError sslFailure(int sslErr, std::string_view what) const;

    std::unique_ptr<TcpConnection> m_tcp;
    std::unique_ptr<SSL, SslDeleter> m_ssl;
    std::uint16_t m_uVersion = 0;
    std::uint16_t m_uCipherSuite = 0;
    std::string m_sCipherSuite;
    std::vector<X509Ptr> m_aPeerCerts;
    std::vector<std::vector<std::uint8_t>> m_aabyPeerDer;
};

}  // namespace platform
