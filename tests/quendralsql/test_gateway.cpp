// The HTTPS gateway: the upgrade request and response check, HTTP header
// reading, address helpers, and whole exchanges over TLS against a scripted
// loopback server: the upgrade followed by the Config exchange inside
// WebSocket frames, and the driver's own framing on a bare TLS socket.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/TcpConnection.h"
#include "platform/TlsConnection.h"
#include "platform/WebSocket.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/Gateway.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "support/Certificates.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"

namespace quendralsql {
namespace {

using namespace std::chrono_literals;

// ---- a TLS server for one connection -------------------------------------------------

using testsupport::Peer;

// The request head up to its empty line.
std::string readHead(Peer& peer) {
    std::string s;
    std::uint8_t by;
    // Reading one byte at a time leaves whatever follows the empty line in the stream for
    // readFrame. The loop also ends at 8192 bytes or on a failed read, and the caller then gets
    // the partial text.
    while (s.size() < 8192 && peer.readExact(&by, 1)) {
        s.push_back(static_cast<char>(by));
        if (s.ends_with("\r\n\r\n"))
            break;
    }
    return s;
}

// One unmasked frame: its header bytes and payload.
struct Frame {
    // Kept exactly as received, so a test can check which length form the driver chose and not
    // just the length it means.
    Bytes header;
    Bytes payload;
};
// Gives nullopt when the peer's stream ends or fails inside the header or the payload. No masking
// key is read, so a masked frame would have its key taken for payload.
std::optional<Frame> readFrame(Peer& peer) {
    Frame f;
    f.header.resize(2);
    if (!peer.readExact(f.header.data(), 2))
        return std::nullopt;
    // The low seven bits of the second byte are the length itself up to 125. The value 126
    // announces two more length bytes and 127 announces eight.
    std::size_t uExtra = (f.header[1] & 0x7F) == 126 ? 2 : (f.header[1] & 0x7F) == 127 ? 8 : 0;
    f.header.resize(2 + uExtra);
    if (uExtra && !peer.readExact(f.header.data() + 2, uExtra))
        return std::nullopt;
    std::uint64_t uLen = f.header[1] & 0x7F;
    if (uExtra) {
        uLen = 0;
        // The extended length is big-endian. For the header 82 7E 00 7E the loop goes from 0 to 0
        // and then to 126.
        for (std::size_t i = 0; i < uExtra; ++i)
            uLen = (uLen << 8) | f.header[2 + i];
    }
    f.payload.resize(uLen);
    if (!peer.readExact(f.payload.data(), uLen))
        return std::nullopt;
    return f;
}

// Builds a final binary frame, which is what 0x82 means, and picks the shortest length form that
// fits. A payload of 125 bytes gets a two-byte header, 126 bytes a four-byte one, and 65536 bytes
// a ten-byte one.
Bytes frameOf(ByteView payload) {
    Bytes f = {0x82};
    if (payload.size() <= 125) {
        f.push_back(static_cast<std::uint8_t>(payload.size()));
    } else if (payload.size() <= 65535) {
        f.push_back(126);
        appendU16(f, static_cast<std::uint16_t>(payload.size()));
    } else {
        f.push_back(127);
        appendU64(f, payload.size());
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The scripted server over TLS, with a self-signed certificate for 127.0.0.1.
class TlsScriptedServer {
public:
    explicit TlsScriptedServer(testsupport::ScriptedServer::Script script)
        : m_server(std::move(script), tls(m_identity)) {}

    platform::NetAddress address() const { return m_server.address(); }
    void join() { m_server.join(); }
    // Returns null when the dial fails, so callers must check the result before using it. The move
    // also turns the TLS connection's pointer into one to the Connection base.
    std::unique_ptr<platform::Connection> dial() const {
        auto c = platform::TlsConnection::dial(address(), platform::TlsConfig{}, 5s);
        if (!c)
            return nullptr;
        return std::move(*c);
    }

private:
    // Passes raw pointers obtained with get(), so the certificate and key remain owned by the
    // identity, which has to be filled in before this is called.
    static testsupport::LoopbackOptions tls(const certtest::Issued& identity) {
        testsupport::LoopbackOptions o;
        o.withTls(identity.cert.get(), identity.key.get());
        return o;
    }
    // Must stay declared before m_server. Members are initialised in declaration order, and the
    // server's options are made from this certificate and key; it is also destroyed after the
    // server.
    certtest::Issued m_identity = certtest::selfSigned("127.0.0.1");
    testsupport::ScriptedServer m_server;
};

// ---- pure pieces -------------------------------------------------------------------------

TEST(Gateway, UpgradeRequestByteForByte) {
    // A fixed key makes the request fully predictable, so the whole text can be compared.
    const std::string sKey = "dGhlIHNhbXBsZSBub25jZQ==";
    auto v4 = makeGatewayUpgradeRequest("192.0.2.7:443", sKey);
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(*v4,
              "GET /gateway HTTP/1.1\r\nHost: 192.0.2.7:443\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // An IPv6 target keeps its brackets in the Host line, since without them the port could not be
    // told from the address.
    auto v6 = makeGatewayUpgradeRequest("[2001:db8::7]:443", sKey);
    ASSERT_TRUE(v6.has_value());
    EXPECT_NE(v6->find("\r\nHost: [2001:db8::7]:443\r\n"), std::string::npos);
    // Nothing from outside may end a header line early.
    EXPECT_FALSE(makeGatewayUpgradeRequest("1.2.3.4:443\r\nX-Evil: 1", sKey).has_value());
}

TEST(Gateway, ResponseCheck) {
    quendralConnection con(std::make_shared<ConParams>());
    using Lines = std::vector<std::string>;
    EXPECT_TRUE(checkGatewayUpgradeResponse(
        con, 80,
        Lines{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"}));
    struct Case {
        Lines lines;
        const char* sJoined;
    };
    // The check is on exact lines in an exact order. A lower-case header name, the two headers
    // swapped, another status and missing headers are each refused, although HTTP itself ignores
    // the case of names.
    const Case bad[] = {
        {{"HTTP/1.1 101 Switching Protocols", "upgrade: websocket"},
         "HTTP/1.1 101 Switching Protocols\nupgrade: websocket"},
        {{"HTTP/1.1 101 Switching Protocols", "Connection: Upgrade", "Upgrade: websocket"},
         "HTTP/1.1 101 Switching Protocols\nConnection: Upgrade\nUpgrade: websocket"},
        {{"HTTP/1.1 404 Not Found", "Content-Length: 5"},
         "HTTP/1.1 404 Not Found\nContent-Length: 5"},
        {{"HTTP/1.1 101 Switching Protocols"}, "HTTP/1.1 101 Switching Protocols"},
    };
    // The byte count is handed in rather than worked out from the lines, so 123 must reappear
    // unchanged in the message, followed by the lines joined with newlines.
    for (const Case& c : bad) {
        auto st = checkGatewayUpgradeResponse(con, 123, c.lines);
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().text().find(
                      std::string("The database returned an unexpected 123-byte length HTTP "
                                  "response ") +
                      c.sJoined),
                  std::string::npos)
            << st.error().text();
    }
}

TEST(Gateway, HostAndPortOfAnAddress) {
    struct Case {
        const char* sAddr;
        const char* sHost;
        const char* sPort;
    };
    // Brackets are dropped from an IPv6 host while a zone such as %eth0 stays. Text without a port
    // yields an empty host as well as an empty port, not the text as host.
    const Case cases[] = {
        {"127.0.0.1:1025", "127.0.0.1", "1025"},
        {"[::1]:443", "::1", "443"},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
        {"no-port", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostFromAddr(c.sAddr), c.sHost) << c.sAddr;
        EXPECT_EQ(portFromAddr(c.sAddr), c.sPort) << c.sAddr;
    }
    // The overloads for a NetAddress have nothing to parse, so a bare IPv6 host with its many
    // colons comes back whole.
    EXPECT_EQ(hostFromAddr(platform::NetAddress{"::1", 8443}), "::1");
    EXPECT_EQ(portFromAddr(platform::NetAddress{"::1", 8443}), "8443");
}

// Reads a header block from bytes written into the other end of a socket pair.
std::expected<HttpHeaders, HttpHeadersFailure> headersFrom(std::string_view sWire) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The whole input is written before anyone reads, so it has to fit in the socket's buffer, up
    // to 100 KiB for the largest case; otherwise this call would block.
    EXPECT_EQ(::write(fds[1], sWire.data(), sWire.size()), static_cast<ssize_t>(sWire.size()));
    ::close(fds[1]);
    // The writing end is closed by now, so the reader meets end of stream after the last byte
    // instead of waiting for more. UniqueFd hands the reading end to the connection, which is why
    // it is not closed here.
    auto conn = platform::TcpConnection::adopt(platform::UniqueFd(fds[0]));
    EXPECT_TRUE(conn.has_value());
    (*conn)->setReadDeadline(platform::Clock::now() + 5s);
    return readHttpHeaders(**conn);
}

TEST(Gateway, ReadHttpHeaders) {
    // A bare newline ends a line just as CR LF does. The raw part counts the terminators, 2 + 3 +
    // 2 = 7 bytes, and bytes read past the empty line are returned separately so that the next
    // reader can have them.
    auto two = headersFrom("A\nB\r\n\r\nrest");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->asLines, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(two->abyRaw.size(), 7u);
    EXPECT_EQ(std::string(two->abyRest.begin(), two->abyRest.end()), "rest");

    // The lone newline after the first line gives an empty line but does not end the block, which
    // takes CR LF CR LF. Both carriage returns after "X: y" are stripped.
    auto bareLf = headersFrom("HTTP/1.1 200 OK\r\n\nX: y\r\r\n\r\n");
    ASSERT_TRUE(bareLf.has_value());
    EXPECT_EQ(bareLf->asLines, (std::vector<std::string>{"HTTP/1.1 200 OK", "", "X: y"}));

    // When the stream ends early, the failure still carries the lines that were complete. The
    // unfinished "Upgr" is left out.
    auto cut = headersFrom("HTTP/1.1 101 Switching Protocols\r\nUpgr");
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().err.isEndOfStream());
    EXPECT_EQ(cut.error().asLines, (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols"}));

    const std::string sHuge(100 * 1024, 'h');
    auto huge = headersFrom(sHuge);
    ASSERT_FALSE(huge.has_value());  // bounded, not read forever
}

// ---- over TLS ----------------------------------------------------------------------------

Bytes configReply() {
    Bytes body;
    appendU32(body, 1);
    appendU32(body, 1);
    // This is the value that the exchange test expects back as M_uMaxSessionCount.
    appendU16(body, 10);
    appendU16(body, 0);  // no vprocs
    appendU16(body, 0);  // no AMPs
    body.push_back(191);
    body.push_back(0);
    appendU16(body, 0);
    body.push_back('N');
    body.push_back(0);
    Bytes gtw;
    appendU32(gtw, 1);
    for (int b : {0, 16, 0, 6, 1, 1})
        gtw.push_back(static_cast<std::uint8_t>(b));
    // The first two parcels are the source of con.m_config and con.m_gtwConfig, both of which the
    // exchange test requires to be set.
    const std::vector<Bytes> parcels = {
        makeParcel(PCLCONFIGRESP, {ByteView(body)}), makeParcel(PCLGTWCONFIG, {ByteView(gtw)}),
        makeParcel(PCLAUTHMECH, {ByteView(Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0x2A})})};
    return makeMessage(kClassResponse, kKindConfig, 0, 0, 0, kCharsetUTF8, parcels);
}

TEST(GatewayTls, UpgradeThenConfigExchangeInFrames) {
    testsupport::ScopedShim shim;
    // The script writes sHead and request through references, so they are declared before the
    // server and outlive it. The test must not read them until join() has returned.
    std::string sHead;
    Frame request;
    TlsScriptedServer server([&](Peer& peer) {
        sHead = readHead(peer);
        // The Config reply may be written right behind the response: the
        // driver must keep those bytes.
        std::string sResponse =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        if (!peer.writeAll(sResponse))
            return;
        auto f = readFrame(peer);
        if (!f)
            return;
        request = *f;
        const Bytes reply = configReply();
        peer.writeAll(frameOf(reply));
    });
    auto params = std::make_shared<ConParams>();
    params->M_bEncryptData = true;  // never applies on TLS
    quendralConnection con(params);
    auto tls = server.dial();
    ASSERT_TRUE(tls);
    const std::string sTarget = server.address().toString();
    // The TLS connection is moved into the upgrade and comes back wrapped as a WebSocket. The
    // session has no socket until the result is stored in con.m_socket, which the handshake below
    // then uses.
    auto ws = gatewayUpgrade(con, std::move(tls), sTarget, platform::Clock::now() + 10s);
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    con.m_socket = std::move(*ws);
    // The wrapper must still count as TLS, because that is what keeps the requested message
    // encryption from being applied.
    EXPECT_TRUE(isTLSSocket(con.m_socket.get()));

    auto st = configMessageHandshake(con, con.m_socket.get(), nullptr);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // Waiting for the script to finish makes its writes to sHead and request visible here.
    server.join();
    EXPECT_TRUE(sHead.starts_with("GET /gateway HTTP/1.1\r\nHost: " + sTarget + "\r\n")) << sHead;
    EXPECT_NE(sHead.find("\r\nSec-WebSocket-Key: "), std::string::npos);
    ASSERT_EQ(request.header.size(), 2u);
    EXPECT_EQ(request.header[0], 0x82);
    // The total of 106 is below 126, so it fits in the second byte. A set mask bit would have
    // added 128 and given 234.
    EXPECT_EQ(request.header[1], 52 + 54);         // unmasked, one Config message
    EXPECT_EQ(request.payload[1], kClassRequest);  // not wrapped
    EXPECT_EQ(request.payload[2], kKindConfig);
    ASSERT_TRUE(con.m_config);
    EXPECT_EQ(con.m_config->M_uMaxSessionCount, 10);
    ASSERT_TRUE(con.m_gtwConfig);
    EXPECT_TRUE(con.m_gtwConfig->M_bSupportsTLS);
    EXPECT_EQ(con.m_gtwConfig->M_byOffersHTTPSPort, 1);
    EXPECT_EQ(shim->m_aAppendedParcels.size(), 1u);
}

TEST(GatewayTls, UpgradeFailures) {
    struct Case {
        const char* sName;
        const char* sResponse;  // nullptr: close before the empty line
        const char* sExpect;
    };
    // The count covers the head with its line ends and the empty line, but not the body. For the
    // 404 that is 24 + 19 + 2 = 45, with "hello" left out; for the lower-case reply it is 34 + 20
    // + 2 = 56.
    const Case cases[] = {
        {"closed early", "HTTP/1.1 101 Switching Protocols\r\n",
         "Failed to read HTTP response from "},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello",
         "The database returned an unexpected 45-byte length HTTP response HTTP/1.1 404 Not "
         "Found\nContent-Length: 5"},
        {"lower case", "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n",
         "unexpected 56-byte length HTTP response"},
    };
    for (const Case& c : cases) {
        TlsScriptedServer server([&](Peer& peer) {
            (void)readHead(peer);
            // The first case sends no empty line, so when the script returns and the connection
            // closes, the driver is still waiting for the end of the head.
            peer.writeAll(std::string_view(c.sResponse));
        });
        quendralConnection con(std::make_shared<ConParams>());
        auto tls = server.dial();
        ASSERT_TRUE(tls);
        const std::string sTarget = server.address().toString();
        auto ws = gatewayUpgrade(con, std::move(tls), sTarget, platform::Clock::now() + 10s);
        // Joined before the assertions, so the script is done with c and its peer whichever way
        // the test leaves this round.
        server.join();
        ASSERT_FALSE(ws.has_value()) << c.sName;
        EXPECT_NE(ws.error().text().find(c.sExpect), std::string::npos)
            << c.sName << ": " << ws.error().text();
        // A read failure has to name the address and carry the underlying cause, unlike a complete
        // but unsuitable response, which is quoted instead.
        if (std::string_view(c.sExpect).starts_with("Failed")) {
            EXPECT_NE(ws.error().text().find(sTarget), std::string::npos);
            EXPECT_NE(ws.error().text().find("Caused by"), std::string::npos);
        }
    }
}

// The messages of a session over the gateway travel in the frames of the
// WebSocket connection that the upgrade makes of the TLS socket.
TEST(GatewayTls, MessagesTravelInFramesOfTheUpgradedSocket) {
    // Message sizes at the edges of the three frame-length forms.
    struct Case {
        std::size_t uMessage;
        Bytes header;
    };
    // 125 is the largest length held in the second byte, 126 the smallest that needs two more
    // bytes, and 65536, or 0x10000, the smallest that needs eight.
    const Case cases[] = {
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        Frame seen;
        TlsScriptedServer server([&](Peer& peer) {
            auto f = readFrame(peer);
            if (!f)
                return;
            seen = *f;
            // Echo the message back in a frame of the same form.
            peer.writeAll(frameOf(f->payload));
        });
        quendralConnection con(std::make_shared<ConParams>());
        auto tls = server.dial();
        ASSERT_TRUE(tls);
        // Wrapping the socket directly skips the HTTP upgrade, so the first thing the script reads
        // is already a frame.
        con.m_socket = std::make_shared<platform::WebSocketConnection>(std::move(tls));
        // The 52-byte message header and the 4-byte parcel header are taken off the wanted size.
        // For 125 that leaves 69 filler bytes.
        const Bytes parcels[] = {makeParcel(1, {ByteView(Bytes(c.uMessage - 52 - 4, 'q'))})};
        const Bytes message =
            makeMessage(con, kClassRequest, kKindStart, kNextRequestNumber, parcels);
        // Guards the subtraction above: if either header changed size, the cases would no longer
        // sit on the frame-length edges.
        ASSERT_EQ(message.size(), c.uMessage);
        auto reply = sendAndReceive(con, message);
        server.join();
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        // The header shows that the driver writes the expected length form, and the echoed reply
        // shows that it can read the same form back.
        EXPECT_EQ(seen.header, c.header) << c.uMessage;
        EXPECT_EQ(seen.payload, message);
        EXPECT_EQ(*reply, message);
    }
}

TEST(GatewayTls, FrameHeaderReadResumesAfterATimeout) {
    // Holds back the rest of the frame until the client has timed out, so the break falls inside
    // the header whatever the timing.
    std::promise<void> go;
    auto goFuture = go.get_future();
    const Bytes answer = makeMessage(kClassResponse, kKindStart, 0, 0, 0, kCharsetUTF8, {});
    TlsScriptedServer server([&](Peer& peer) {
        if (!readFrame(peer))
            return;
        // A frame with a 64-bit length whose header stops after two bytes.
        Bytes frame = {0x82, 127};
        // The eight-byte form is used although the answer is short, which is why frameOf is not
        // used here. It makes a ten-byte header that can be cut after its second byte.
        appendU64(frame, answer.size());
        frame.insert(frame.end(), answer.begin(), answer.end());
        if (!peer.writeAll(ByteView(frame).first(2)))
            return;
        // The limit lets the script end even if the test stops at a failed assertion and never
        // sets the promise.
        if (goFuture.wait_for(10s) != std::future_status::ready)
            return;
        peer.writeAll(ByteView(frame).subspan(2));
    });
    quendralConnection con(std::make_shared<ConParams>());
    auto tls = server.dial();
    ASSERT_TRUE(tls);
    // Kept under its concrete type as well as in con.m_socket, because the header counters checked
    // below belong to WebSocketConnection. Both pointers share one object.
    auto ws = std::make_shared<platform::WebSocketConnection>(std::move(tls));
    con.m_socket = ws;
    const Bytes parcels[] = {makeParcel(1, {})};
    const Bytes request = makeMessage(con, kClassRequest, kKindStart, kNextRequestNumber, parcels);
    // Has to run out well before the script's 10 s wait, so that the request fails while the
    // header is still incomplete.
    auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 150ms);
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, request, false, false);
    cancel();
    ASSERT_TRUE(r.err.has_value());
    // The time-out came in the frame header: a frame failure.
    EXPECT_NE(r.err->text().find("Failure receiving WebSocket frame"), std::string::npos)
        << r.err->text();
    // The two bytes received are kept across the failure. With 127 in the second one, the reader
    // knows that eight length bytes are still to come, and that is what it counts here, not the
    // payload.
    EXPECT_EQ(ws->partialHeaderBytes(), 2u);
    EXPECT_EQ(ws->frameBytesToRead(), 8);

    go.set_value();
    // The same socket carries on from the stored two bytes. Had they been dropped, the length
    // bytes would be taken for the start of a new frame and the answer lost.
    auto reply = receiveMessage(con);
    server.join();
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(*reply, answer);
}

}  // namespace
}  // namespace quendralsql
