// TLS client tests against a loopback TLS server that runs inside the test
// with a self-signed certificate made on the fly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/TlsConnection.h"
#include "platform/WebSocket.h"
#include "support/Certificates.h"
#include "support/HeapWatch.h"
#include "support/LoopbackServer.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr auto kHangGuard = 60s;

// A self-signed P-256 certificate for CN=quendral-test.
const certtest::Issued& testIdentity() {
    static const certtest::Issued kc = certtest::selfSigned("quendral-test");
    return kc;
}

std::vector<std::uint8_t> derOf(X509* x) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// One-connection TLS server on 127.0.0.1 that echoes what it receives; or a TCP
// server that never answers the client hello; or one that ends the connection right
// after the handshake, with or without its close notify.
class TlsEchoServer {
public:
    enum class Mode { Echo, SilentTcp, CloseAfterHandshake, DropAfterHandshake };

    // readGuard: how long the server waits for the client's next bytes.
    explicit TlsEchoServer(Mode mode = Mode::Echo, std::uint16_t maxVersion = 0,
                           std::chrono::milliseconds readGuard = 10s)
        : m_server(handler(mode), options(mode, maxVersion, readGuard)),
          m_addr{"127.0.0.1", m_server.port()} {}

    const NetAddress& address() const { return m_addr; }
    std::string serverName() { return m_server.serverName(); }

private:
    static testsupport::LoopbackServer::Handler handler(Mode mode) {
        switch (mode) {
            case Mode::Echo:
                return [](testsupport::Peer& peer) {
                    char buf[4096];
                    for (;;) {
                        const int n = SSL_read(peer.ssl(), buf, sizeof buf);
                        if (n <= 0 || SSL_write(peer.ssl(), buf, n) <= 0)
                            return;
                    }
                };
            case Mode::SilentTcp:
                return [](testsupport::Peer& peer) { peer.drain(); };
            case Mode::CloseAfterHandshake:
                return [](testsupport::Peer&) {};
            case Mode::DropAfterHandshake:
                return [](testsupport::Peer& peer) { peer.skipTlsShutdown(); };
        }
        return {};
    }
    static testsupport::LoopbackOptions options(Mode mode, std::uint16_t maxVersion,
                                                std::chrono::milliseconds readGuard) {
        testsupport::LoopbackOptions o;
        o.nMaxConnections = 1;
        o.readGuard = readGuard;
        if (mode != Mode::SilentTcp) {
            o.withTls(testIdentity().cert.get(), testIdentity().key.get());
            o.nMaxTlsVersion = maxVersion;
        }
        return o;
    }

    testsupport::LoopbackServer m_server;
    NetAddress m_addr;
};

std::string readText(Connection& conn, std::size_t n) {
    std::string out(n, '\0');
    auto fr = readFull(conn, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
    EXPECT_TRUE(fr.ok()) << (fr.m_err ? fr.m_err->m_sText : "");
    out.resize(fr.m_uCount);
    return out;
}

}  // namespace

TEST(TlsCipherSuites, TableMapsIanaNamesAndIds) {
    EXPECT_GT(tlsCipherSuites().size(), 10u);
    struct Case {
        const char* name;
        std::uint16_t id;
    };
    const Case cases[] = {
        {"TLS_AES_128_GCM_SHA256", 0x1301},
        {"TLS_AES_256_GCM_SHA384", 0x1302},
        {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
        {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tlsCipherSuiteIdFromName(c.name), c.id) << c.name;
        EXPECT_EQ(tlsCipherSuiteName(c.id), c.name);
    }
    EXPECT_FALSE(tlsCipherSuiteIdFromName("TLS_NO_SUCH_SUITE").has_value());
    EXPECT_EQ(tlsCipherSuiteName(0x0000), "");  // the null suite is never offered
}

TEST(TlsConnection, HandshakeWithVersionAndCipherChoice) {
    struct Case {
        const char* name;
        std::uint16_t minVersion;
        std::vector<std::uint16_t> suites;
        std::uint16_t serverMax;
        std::uint16_t wantVersion;
        std::uint16_t wantSuite;  // 0: any
    };
    const Case cases[] = {
        {"defaults", kTlsVersion12, {}, 0, kTlsVersion13, 0},
        {"TLS 1.3 suite", kTlsVersion12, {0x1302}, 0, kTlsVersion13, 0x1302},
        {"TLS 1.2 suite only", kTlsVersion12, {0xC02B}, 0, kTlsVersion12, 0xC02B},
        {"server capped at 1.2", kTlsVersion10, {}, kTlsVersion12, kTlsVersion12, 0},
    };
    const auto serverDer = derOf(testIdentity().cert.get());
    for (const auto& c : cases) {
        TlsEchoServer server(TlsEchoServer::Mode::Echo, c.serverMax);
        TlsConfig cfg;
        cfg.m_uMinVersion = c.minVersion;
        cfg.m_auCipherSuites = c.suites;
        auto conn = TlsConnection::dial(server.address(), cfg, 5000ms);
        ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().m_sText;
        auto& tls = **conn;
        EXPECT_TRUE(tls.isTls());
        EXPECT_EQ(tls.versionId(), c.wantVersion) << c.name;
        if (c.wantSuite != 0) {
            EXPECT_EQ(tls.cipherSuiteId(), c.wantSuite) << c.name;
        }
        EXPECT_EQ(tls.cipherSuiteName(), tlsCipherSuiteName(tls.cipherSuiteId())) << c.name;
        EXPECT_FALSE(tls.cipherSuiteName().empty());

        // The presented chain: the self-signed certificate, as DER and handle.
        ASSERT_EQ(tls.peerCertificatesDer().size(), 1u) << c.name;
        EXPECT_EQ(tls.peerCertificatesDer()[0], serverDer);
        auto handles = tls.peerCertificates();
        ASSERT_EQ(handles.size(), 1u);
        EXPECT_EQ(X509_cmp(handles[0].get(), testIdentity().cert.get()), 0);

        EXPECT_EQ(tls.remoteAddress(), server.address());
        EXPECT_EQ(tls.localAddress().m_sHost, "127.0.0.1");
        ASSERT_TRUE(tls.writeAll(std::string_view("hello tls")).has_value());
        EXPECT_EQ(readText(tls, 9), "hello tls") << c.name;
    }
}

TEST(TlsConnection, HandshakeFailuresAndBadConfig) {
    // Client insists on 1.3, server stops at 1.2.
    {
        TlsEchoServer server(TlsEchoServer::Mode::Echo, kTlsVersion12);
        TlsConfig cfg;
        cfg.m_uMinVersion = kTlsVersion13;
        auto conn = TlsConnection::dial(server.address(), cfg, 5000ms);
        ASSERT_FALSE(conn.has_value());
        EXPECT_EQ(conn.error().m_kind, TransportErrorKind::Tls) << conn.error().m_sText;
    }
    struct Bad {
        const char* name;
        std::uint16_t minVersion;
        std::vector<std::uint16_t> suites;
    };
    const Bad bad[] = {
        {"unknown version", 0x0300, {}},
        {"unknown suite", kTlsVersion12, {0xFFFF}},
        {"1.2 suite with 1.3 minimum", kTlsVersion13, {0xC02B}},
    };
    for (const auto& b : bad) {
        TlsEchoServer server(TlsEchoServer::Mode::SilentTcp);
        TlsConfig cfg;
        cfg.m_uMinVersion = b.minVersion;
        cfg.m_auCipherSuites = b.suites;
        auto conn = TlsConnection::dial(server.address(), cfg, 5000ms);
        ASSERT_FALSE(conn.has_value()) << b.name;
        EXPECT_EQ(conn.error().m_kind, TransportErrorKind::InvalidArgument) << b.name;
    }
}

TEST(TlsConnection, HandshakeTimeoutAndCancel) {
    // The server accepts TCP but never answers the client hello.
    {
        TlsEchoServer server(TlsEchoServer::Mode::SilentTcp);
        auto conn = TlsConnection::dial(server.address(), TlsConfig{}, 100ms);
        ASSERT_FALSE(conn.has_value());
        EXPECT_EQ(conn.error().m_kind, TransportErrorKind::Timeout) << conn.error().m_sText;
    }
    {
        TlsEchoServer server(TlsEchoServer::Mode::SilentTcp);
        auto [ctx, cancel] = Context::withCancel(Context::background());
        std::thread canceller([cancel = cancel] {
            std::this_thread::sleep_for(50ms);
            cancel();
        });
        const auto start = Clock::now();
        auto conn = TlsConnection::dial(server.address(), TlsConfig{}, 60000ms, ctx);
        canceller.join();
        ASSERT_FALSE(conn.has_value());
        EXPECT_EQ(conn.error().m_kind, TransportErrorKind::Canceled) << conn.error().m_sText;
        EXPECT_LT(Clock::now() - start, kHangGuard);
    }
}

TEST(TlsConnection, ServerNameIndication) {
    struct Case {
        const char* configured;
        const char* seen;
    };
    const Case cases[] = {{"db.example.test", "db.example.test"}, {"127.0.0.1", ""}, {"", ""}};
    for (const auto& c : cases) {
        TlsEchoServer server;
        TlsConfig cfg;
        cfg.m_sServerName = c.configured;
        auto conn = TlsConnection::dial(server.address(), cfg, 5000ms);
        ASSERT_TRUE(conn.has_value()) << conn.error().m_sText;
        // One round trip so that the server has surely run its callback.
        ASSERT_TRUE((*conn)->writeAll(std::string_view("x")).has_value());
        EXPECT_EQ(readText(**conn, 1), "x");
        EXPECT_EQ(server.serverName(), c.seen) << c.configured;
    }
}

TEST(TlsConnection, CancelledReadThenStillUsableThenEndOfStream) {
    TlsEchoServer server;
    auto conn = TlsConnection::dial(server.address(), TlsConfig{}, 5000ms);
    ASSERT_TRUE(conn.has_value()) << conn.error().m_sText;
    auto& tls = **conn;

    std::thread watcher([&] {
        std::this_thread::sleep_for(50ms);
        tls.setReadDeadline(Clock::now());
    });
    const auto start = Clock::now();
    std::uint8_t buf[52];
    auto n = tls.read(buf);
    watcher.join();
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().isTimeout());
    EXPECT_LT(Clock::now() - start, kHangGuard);

    tls.setReadDeadline(std::nullopt);
    ASSERT_TRUE(tls.writeAll(std::string_view("after cancel")).has_value());
    EXPECT_EQ(readText(tls, 12), "after cancel");

    // Two records in flight: the second is served from the TLS buffer or the
    // socket, either way without losing bytes.
    ASSERT_TRUE(tls.writeAll(std::string_view("ab")).has_value());
    ASSERT_TRUE(tls.writeAll(std::string_view("cd")).has_value());
    EXPECT_EQ(readText(tls, 4), "abcd");
}

TEST(TlsConnection, PeerCloseIsEndOfStream) {
    // With a close notify and with the TCP connection simply dropped.
    for (auto mode :
         {TlsEchoServer::Mode::CloseAfterHandshake, TlsEchoServer::Mode::DropAfterHandshake}) {
        TlsEchoServer server(mode);
        auto conn = TlsConnection::dial(server.address(), TlsConfig{}, 5000ms);
        ASSERT_TRUE(conn.has_value()) << conn.error().m_sText;
        (*conn)->setReadDeadline(Clock::now() + kHangGuard);
        std::uint8_t buf[8];
        auto n = (*conn)->read(buf);
        ASSERT_FALSE(n.has_value());
        EXPECT_TRUE(n.error().isEndOfStream()) << n.error().m_sText;

        // Writing to the departed peer fails (the first write may still be
        // accepted by the kernel) and never raises SIGPIPE.
        bool failed = false;
        for (int i = 0; i < 20 && !failed; ++i) {
            failed = !(*conn)->writeAll(std::string_view("late")).has_value();
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(failed);

        EXPECT_TRUE((*conn)->close().has_value());
        EXPECT_EQ((*conn)->read(buf).error().m_kind, TransportErrorKind::Closed);
    }
}

// A peer that stops reading while what it writes back is not read: a large write goes on only
// by reading meanwhile, here through TLS and WebSocket frames over TLS. Every byte written
// comes back, in order.
TEST(TlsConnection, AWriteReadsWhileItWaitsForRoom) {
    // Made before the connection: the server's read guard runs from its handshake, and
    // filling 64 MiB under a sanitizer on a loaded machine can take longer than it.
    std::vector<std::uint8_t> msg(64 * 1024 * 1024);
    for (std::size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<std::uint8_t>(i * 7);
    for (const bool bWebSocket : {false, true}) {
        SCOPED_TRACE(bWebSocket ? "WebSocket over TLS" : "TLS");
        TlsEchoServer server(TlsEchoServer::Mode::Echo, 0, kHangGuard);
        auto conn = TlsConnection::dial(server.address(), TlsConfig{}, 5000ms);
        ASSERT_TRUE(conn.has_value()) << conn.error().m_sText;
        std::unique_ptr<Connection> pConn = std::move(*conn);
        if (bWebSocket)
            pConn = std::make_unique<WebSocketConnection>(std::move(pConn));
        pConn->setDeadline(Clock::now() + kHangGuard);
        std::vector<std::uint8_t> back(msg.size());
        std::size_t uBack = 0;
        std::size_t uReads = 0;
        auto written = pConn->writeAllReading(msg, [&] {
            ++uReads;
            auto n = pConn->read(std::span(back).subspan(uBack));
            if (!n)
                return false;
            uBack += *n;
            return true;
        });
        ASSERT_TRUE(written.has_value()) << written.error().m_sText;
        EXPECT_GT(uReads, 0u);
        auto rest = readFull(*pConn, std::span(back).subspan(uBack));
        ASSERT_TRUE(rest.ok()) << rest.m_err->m_sText;
        EXPECT_TRUE(back == msg);
    }
}

TEST(TlsConnection, WebSocketFramesOverTls) {
    // The echo server returns our unmasked frame unchanged, which is exactly
    // what a gateway frame looks like on the way back.
    TlsEchoServer server;
    auto conn = TlsConnection::dial(server.address(), TlsConfig{}, 5000ms);
    ASSERT_TRUE(conn.has_value()) << conn.error().m_sText;
    WebSocketConnection ws(std::move(*conn));
    EXPECT_TRUE(ws.isTls());
    EXPECT_EQ(ws.tls()->peerCertificatesDer().size(), 1u);
    std::vector<std::uint8_t> msg(70000);
    for (std::size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(ws.writeAll(msg).has_value());
    auto back = ws.readMessage();
    ASSERT_TRUE(back.has_value()) << back.error().m_sText;
    EXPECT_EQ(*back, msg);
}

TEST(TlsConnection, WhatItReadsIsWipedFromTheLibrarysBuffers) {
    // Over the gateway the records carry logon data. The server sends a secret made on the
    // stack (its write buffer holds it only encrypted); the client reads it into the stack.
    // Once the connection is gone, no block freed by the TLS library held the plain text.
    std::array<unsigned char, 48> abySecret{};
    ASSERT_EQ(RAND_bytes(abySecret.data(), static_cast<int>(abySecret.size())), 1);
    const std::string_view sSecret(reinterpret_cast<const char*>(abySecret.data()),
                                   abySecret.size());
    testsupport::HeapWatch::arm(sSecret, 16);
    {
        testsupport::LoopbackOptions options;
        options.nMaxConnections = 1;
        options.withTls(testIdentity().cert.get(), testIdentity().key.get());
        testsupport::LoopbackServer server(
            [sSecret](testsupport::Peer& peer) { peer.writeAll(sSecret); }, options);
        auto conn = TlsConnection::dial({"127.0.0.1", server.port()}, TlsConfig{}, 5000ms);
        ASSERT_TRUE(conn.has_value()) << conn.error().m_sText;
        (*conn)->setReadDeadline(Clock::now() + kHangGuard);
        std::array<std::uint8_t, 48> abyRead{};
        const FillResult read = readFull(**conn, abyRead);
        EXPECT_TRUE(read.ok()) << (read.m_err ? read.m_err->m_sText : "");
        EXPECT_TRUE(std::equal(abyRead.begin(), abyRead.end(), abySecret.begin()));
        OPENSSL_cleanse(abyRead.data(), abyRead.size());
        EXPECT_TRUE((*conn)->close().has_value());
    }
    OPENSSL_cleanse(abySecret.data(), abySecret.size());
    EXPECT_EQ(testsupport::HeapWatch::freedHits(), 0u) << testsupport::HeapWatch::report();
    EXPECT_EQ(testsupport::HeapWatch::liveHits(), 0u) << testsupport::HeapWatch::report();
    testsupport::HeapWatch::disarm();
}
