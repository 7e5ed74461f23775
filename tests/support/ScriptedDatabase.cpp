/*
 * Builds the messages a test sends, reads the ones the driver sent, and runs loopback servers that
 * exchange them. The builders nest: values become parcel bodies, parcels are joined by response(),
 * and protectedMessage() wraps a finished clear message. The readers reverse this, so a protected
 * message must go through clearMessage() before parcelsOf() can split it. ScriptServer runs the
 * loop of readMessage(), record and handler for each connection and shares its record under a
 * mutex, while ScriptedServer leaves the whole exchange to its script. openSession() supplies the
 * driver's end with its logon state set by hand.
 */
#include "support/ScriptedDatabase.h"

#include <gtest/gtest.h>

#include "platform/TcpConnection.h"
#include "quendralsql/QuendralConnection.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"
#include "testdb/Wire.h"

namespace testsupport {

namespace {
// No driver message in these tests comes near this; a larger announced body is a fault.
constexpr std::uint32_t kMaxBody = 1u << 24;
}  // namespace

// ---- building ---------------------------------------------------------------------------

void put16(Bytes& b, std::uint16_t u) {
    // High byte first: 0x1234 is appended as 0x12, 0x34. The second cast keeps just the low eight
    // bits.
    b.push_back(static_cast<std::uint8_t>(u >> 8));
    b.push_back(static_cast<std::uint8_t>(u));
}

void put32(Bytes& b, std::uint32_t u) {
    put16(b, static_cast<std::uint16_t>(u >> 16));
    put16(b, static_cast<std::uint16_t>(u));
}

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes parcel(std::uint16_t uFlavor, const Bytes& body) {
    return testdb::makeParcel(uFlavor, body);
}

Bytes response(std::uint8_t uKind, std::uint32_t uSession, const std::vector<Bytes>& parcels,
               std::uint8_t uFlags, std::uint32_t uRequest) {
    // The parcels follow one another without padding or a count; the reader finds each next one
    // from the length in the one before.
    Bytes body;
    for (const Bytes& p : parcels)
        body.insert(body.end(), p.begin(), p.end());
    testdb::MessageHeader h;
    h.uClass = testdb::kClassResponse;
    h.uKind = uKind;
    h.uSessionNumber = uSession;
    h.uFlags = uFlags;
    h.uRequestNumber = uRequest;
    return testdb::buildMessage(h, body);
}

Bytes markProtected(Bytes message) {
    // Byte 1 is the class byte, the second field rawHeader() reads, so the message needs at least
    // two bytes. The bit is added to the class and the other class bits stay.
    message[1] |= testdb::kClassProtected;
    return message;
}

Bytes protectedMessage(const Bytes& clear) {
    // The wrapped part starts inside the header: bytes 24 onward hold the nonce and the request
    // number, which therefore can't be read until the message is unwrapped. The clear message must
    // have at least 24 bytes.
    return wrappedMessage(clear, ShimDouble::protect(Bytes(clear.begin() + 24, clear.end())));
}

Bytes wrappedMessage(const Bytes& clear, const Bytes& token) {
    Bytes wrapped(clear.begin(), clear.begin() + 24);
    wrapped.insert(wrapped.end(), token.begin(), token.end());
    // The token is rarely as long as what it replaces (the double adds four bytes), so the length
    // copied with the clear header no longer fits. readMessage() relies on the announced length to
    // find the end of the message.
    testdb::setBodyLength(wrapped);
    return markProtected(std::move(wrapped));
}

Bytes configReply(const ConfigOptions& o) {
    testdb::Writer cfg;
    cfg.u32(1)    // first session number
        .u32(1)   // first request number
        .u16(10)  // max sessions
        .u16(0)   // no virtual processors
        .u16(0)   // no AMPs
        .u8(testdb::kCharsetUtf8)
        .u8(0)
        .u16(0)  // no character sets
        .u8('N')
        .u8(1)
        .u16(1)
        .u16(1)
        .u8(static_cast<std::uint8_t>(o.cTransactionSemantics));
    // Items 11 and 12 are written as number, length and data, where the length counts the data
    // alone. The options sit at fixed positions in item 11, and the bytes between them stay zero.
    Bytes item11(16, 0);
    item11[0] = o.uLOB;
    item11[7] = o.uSIP;
    item11[15] = o.uClientAttributes;
    cfg.u16(11).u16(static_cast<std::uint16_t>(item11.size())).bytes(item11);
    Bytes item12(3, 0);
    item12[2] = o.uCheckWorkload;
    cfg.u16(12).u16(static_cast<std::uint16_t>(item12.size())).bytes(item12);

    std::vector<Bytes> parcels{parcel(testdb::kPclConfigResp, cfg.data())};
    if (o.bGateway) {
        testdb::Writer g;
        // Unlike the items above, these lengths include the four bytes of the item's own number
        // and length: 2 + 2 + 1 = 5 here, and 2 + 2 + 1 + 1 = 6 for the TLS item.
        g.u32(1).u16(12).u16(5).u8(o.uNegoMech);
        if (o.bSupportsTLS)
            g.u16(16).u16(6).u8(o.uOffersLegacy).u8(o.uOffersHTTPS);
        parcels.push_back(parcel(testdb::kPclGtwConfig, g.data()));
    }
    for (int i = 0; i < o.nAuthMechParcels; ++i) {
        testdb::Writer m;
        // The 3 is the number of bytes that follow. The last of them is the loop index, which
        // keeps the mechanisms distinct for up to 256 parcels.
        m.u32(0)  // no properties
            .u32(3)
            .u8(0x2B)
            .u8(0x06)
            .u8(static_cast<std::uint8_t>(i));
        parcels.push_back(parcel(testdb::kPclAuthMech, m.data()));
    }
    return response(testdb::kKindConfig, 0, parcels);
}

Bytes ssoResponseParcel(const Bytes& token) {
    testdb::Writer b;
    // The length field is a u16, so a token must not exceed 65,535 bytes.
    b.zeros(4).u16(static_cast<std::uint16_t>(token.size())).bytes(token);
    return parcel(testdb::kPclSsoResp, b.data());
}

std::vector<Bytes> completedRequest() {
    return {successParcel(), parcel(testdb::kPclEndStatement, {}),
            parcel(testdb::kPclEndRequest, {})};
}

Bytes successParcel() {
    testdb::Writer b;
    b.u16(1)      // statement number
        .u32(0)   // activity count
        .u16(0)   // warning code
        .u16(0)   // field count
        .u16(0)   // activity type
        .u16(0);  // warning length
    return parcel(testdb::kPclSuccess, b.data());
}

Bytes failureParcel(std::uint16_t uCode, std::string_view sMessage) {
    testdb::Writer b;
    b.u16(1)     // statement number
        .u16(0)  // info
        .u16(uCode)
        .varchar(sMessage);
    return parcel(testdb::kPclFailure, b.data());
}

Bytes assignResponseParcel(std::uint16_t uHostID) {
    testdb::Writer b;
    // The host number sits at offset 92 of the body; what precedes it is left zero.
    b.zeros(92).u16(uHostID);
    return parcel(testdb::kPclAssignRsp, b.data());
}

Bytes lsnParcel(std::uint32_t uLSN) {
    testdb::Writer b;
    b.u32(uLSN).u32(0);
    return parcel(testdb::kPclLsn, b.data());
}

// ---- reading ----------------------------------------------------------------------------

namespace {
// The header fields as they stand, without the checks a server applies to a request.
testdb::MessageHeader rawHeader(const Bytes& message) {
    testdb::Reader r(message);
    testdb::MessageHeader h;
    h.uVersion = r.u8();
    h.uClass = r.u8();
    h.uKind = r.u8();
    // Three bytes are read so far, so this lands on offset 20: session number in 20-23, nonce in
    // 24-31, request number in 32-35.
    r.skip(17);
    h.uSessionNumber = r.u32();
    h.uNonce = r.u64();
    h.uRequestNumber = r.u32();
    // The reader's failure is checked once, after all the reads. A short message loses its kind,
    // but the other fields keep whatever was read.
    if (r.failed() || message.size() < testdb::kHeaderLength)
        h.uKind = 0;
    return h;
}
}  // namespace

std::uint8_t kindOf(const Bytes& message) {
    return rawHeader(message).uKind;
}

std::vector<std::uint8_t> kindsOf(const std::vector<Bytes>& messages) {
    std::vector<std::uint8_t> out;
    for (const Bytes& m : messages)
        out.push_back(kindOf(m));
    return out;
}

std::uint32_t sessionOf(const Bytes& message) {
    return rawHeader(message).uSessionNumber;
}

std::uint32_t requestNumberOf(const Bytes& message) {
    return rawHeader(message).uRequestNumber;
}

bool isProtected(const Bytes& message) {
    return (rawHeader(message).uClass & testdb::kClassProtected) != 0;
}

std::vector<std::pair<std::uint16_t, Bytes>> parcelsOf(const Bytes& message) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    if (message.size() < testdb::kHeaderLength)
        return out;
    auto parcels = testdb::splitParcels(testdb::ByteView(message).subspan(testdb::kHeaderLength));
    if (!parcels) {
        // ADD_FAILURE marks the test as failed without stopping it; the caller goes on with an
        // empty list. A message shorter than its header gives an empty list too, but no failure.
        ADD_FAILURE() << "malformed message body: " << parcels.error();
        return out;
    }
    for (const testdb::Parcel& p : *parcels)
        out.emplace_back(p.uFlavor, Bytes(p.body.begin(), p.body.end()));
    return out;
}

std::vector<std::uint16_t> flavorsOf(const Bytes& message) {
    std::vector<std::uint16_t> out;
    for (const auto& [uFlavor, body] : parcelsOf(message))
        out.push_back(uFlavor);
    return out;
}

// The shim double keeps header bytes 0-23 clear and protects the rest as "WRAP" followed
// by every byte XOR 0x5A.
Bytes clearMessage(const Bytes& raw) {
    if (raw.size() < testdb::kHeaderLength || !isProtected(raw))
        return raw;
    return unwrappedMessage(raw, ShimDouble::unprotect(Bytes(raw.begin() + 24, raw.end())));
}

Bytes unwrappedMessage(const Bytes& raw, const Bytes& clearRest) {
    Bytes clear(raw.begin(), raw.begin() + 24);
    clear.insert(clear.end(), clearRest.begin(), clearRest.end());
    // With the bit gone the result counts as clear, so passing it to clearMessage() again returns
    // it unchanged.
    clear[1] &= static_cast<std::uint8_t>(~testdb::kClassProtected);
    // The unwrapped rest can be shorter than the header's remainder: a raw message of exactly
    // kHeaderLength bytes loses four to the prefix. Its length field is then left alone.
    if (clear.size() >= testdb::kHeaderLength)
        testdb::setBodyLength(clear);
    return clear;
}

Bytes ssoRequestToken(const Bytes& body) {
    testdb::Reader r(body);
    r.skip(2);
    const std::uint16_t uLength = r.u16();
    const testdb::ByteView token = r.bytes(uLength);
    // An empty result also stands for a token announced with length zero.
    return r.failed() ? Bytes{} : Bytes(token.begin(), token.end());
}

std::optional<Bytes> readMessage(Peer& peer) {
    // A protected message is read the same way, although part of its token then falls within these
    // first kHeaderLength bytes. An ended stream, a refused header and a body cut short all give
    // nullopt, so callers can't tell them apart.
    auto message = peer.readExact(testdb::kHeaderLength);
    if (!message)
        return std::nullopt;
    auto h = testdb::parseHeader(*message, kMaxBody);
    if (!h)
        return std::nullopt;
    message->resize(testdb::kHeaderLength + h->uBodyLength);
    if (!peer.readExact(message->data() + testdb::kHeaderLength, h->uBodyLength))
        return std::nullopt;
    return message;
}

// ---- servers ----------------------------------------------------------------------------

namespace {
LoopbackOptions oneConnection(LoopbackOptions options) {
    // Overrides whatever limit the caller's options carry, since a script is written for a single
    // peer.
    options.nMaxConnections = 1;
    return options;
}
LoopbackOptions unguarded() {
    LoopbackOptions options;
    // A zero guard lets reads wait until the client closes, so a driver may sit idle between
    // requests.
    options.readGuard = std::chrono::milliseconds(0);
    return options;
}
}  // namespace

ScriptedServer::ScriptedServer(Script script, LoopbackOptions options)
    : m_server(std::move(script), oneConnection(options)) {}

std::shared_ptr<platform::Connection> ScriptedServer::connect() const {
    auto c = platform::TcpConnection::connect(address(), std::chrono::seconds(5));
    if (!c)
        return nullptr;
    return std::shared_ptr<platform::Connection>(std::move(*c));
}

ScriptedServer::~ScriptedServer() {
    // the script ends on its own (its reads are guarded); then the server stops
    m_server.waitForHandlers();
}

ScriptServer::ScriptServer(Handler handler)
    : m_handler(std::move(handler)), m_server([this](Peer& peer) { serve(peer); }, unguarded()) {}

std::vector<Bytes> ScriptServer::received() const {
    std::lock_guard lock(m_mutex);
    return m_aReceived;
}

void ScriptServer::serve(Peer& peer) {
    for (;;) {
        auto m = readMessage(peer);
        if (!m) {
            ++m_nClosedByPeer;
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler runs, so once the driver has a reply, received() already
            // contains its request. The lock ends with this block, which lets a handler call
            // received() itself.
            m_aReceived.push_back(clearMessage(*m));
        }
        // The handler gets the message as it came over the wire, possibly still protected, unlike
        // the recorded copy.
        auto reply = m_handler(*m, peer.number());
        if (!reply || !peer.writeAll(*reply))
            return;
    }
}

std::shared_ptr<quendralsql::quendralConnection> openSession(std::uint16_t uPort, bool bLoggedOn,
                                                             std::map<std::string, std::string> m) {
    using namespace std::chrono_literals;
    auto con = std::make_shared<quendralsql::quendralConnection>(TestParams(std::move(m)).build());
    auto socket = platform::TcpConnection::connect({"127.0.0.1", uPort}, 5000ms);
    // A failed connect is reported but not fatal: the session is still returned, without a socket.
    EXPECT_TRUE(socket);
    if (socket)
        con->m_socket = std::shared_ptr<platform::Connection>(std::move(*socket));
    // Fixed numbers in place of those a logon would assign; tests can compare them with
    // sessionOf() and requestNumberOf().
    con->m_uSessionNumber = 1234;
    con->m_uCurrentRequestNumber = 5;
    con->m_bLoggedOn = bLoggedOn;
    // Only the address matters, and being static it outlives every session. It points to no real
    // shim state, so a ShimDouble must be installed before the session uses its security.
    static int s_nState = 0;
    con->m_pSecurity = reinterpret_cast<security_struct*>(&s_nState);
    return con;
}

std::vector<Bytes> receivedOfKind(const ScriptServer& server, std::uint8_t uKind) {
    std::vector<Bytes> out;
    for (const Bytes& m : server.received()) {
        if (kindOf(m) == uKind)
            out.push_back(m);
    }
    return out;
}

}  // namespace testsupport
