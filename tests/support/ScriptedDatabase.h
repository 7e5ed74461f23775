// A scripted database for driver tests: loopback servers that answer the driver with
// messages the test builds, and the builders and readers of those messages. Messages
// are built and split with the test database's own codec (testdb/Wire.h), so a test
// names kinds and parcels, never byte offsets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Transport.h"
#include "support/LoopbackServer.h"

namespace quendralsql {
class quendralConnection;
}

namespace testsupport {

// ---- building ---------------------------------------------------------------------------

void put16(Bytes& b, std::uint16_t u);
void put32(Bytes& b, std::uint32_t u);
Bytes bytesOf(std::string_view s);

// One parcel: the short form, or the long form once header and body pass 65,535 bytes.
Bytes parcel(std::uint16_t uFlavor, const Bytes& body = {});

// A response message (class 2) of the kind for the session, holding the parcels; flag
// bit 0 says the session is inside a transaction. Its header names request uRequest.
Bytes response(std::uint8_t uKind, std::uint32_t uSession, const std::vector<Bytes>& parcels,
               std::uint8_t uFlags = 0, std::uint32_t uRequest = 0);
// The message marked protected without changing its body (a body no shim can unwrap).
Bytes markProtected(Bytes message);
// The message as the shim double protects it: header bytes 0-23 clear, the rest wrapped.
Bytes protectedMessage(const Bytes& clear);
// The protected message of a clear one: its header bytes 0-23, then the token that wraps the
// rest.
Bytes wrappedMessage(const Bytes& clear, const Bytes& token);

struct ConfigOptions {
    char cTransactionSemantics = 'T';
    std::uint8_t uLOB = 1;
    std::uint8_t uSIP = 1;
    std::uint8_t uClientAttributes = 1;
    std::uint8_t uCheckWorkload = 0;
    // Gateway parcel: none when absent.
    bool bGateway = false;
    bool bSupportsTLS = false;
    std::uint8_t uOffersLegacy = 0;
    std::uint8_t uOffersHTTPS = 0;
    std::uint8_t uNegoMech = 0;
    int nAuthMechParcels = 1;
};

// A Config reply: the configuration with items 1, 11 and 12, optionally the gateway
// configuration, and mechanism parcels.
Bytes configReply(const ConfigOptions& o = {});
// An SSO Response parcel carrying the token.
Bytes ssoResponseParcel(const Bytes& token);
// A Success parcel (statement 1, activity 0).
Bytes successParcel();
// The parcels of a request that ran one statement without rows: Success,
// EndStatement, EndRequest.
std::vector<Bytes> completedRequest();
// A Failure parcel with the code and message.
Bytes failureParcel(std::uint16_t uCode, std::string_view sMessage);
// An Assign Response parcel naming the host.
Bytes assignResponseParcel(std::uint16_t uHostID = 0);
// A logon sequence number parcel.
Bytes lsnParcel(std::uint32_t uLSN = 1);

// ---- reading ----------------------------------------------------------------------------

// The message kind of a whole message (0 when it is shorter than its header).
std::uint8_t kindOf(const Bytes& message);
std::vector<std::uint8_t> kindsOf(const std::vector<Bytes>& messages);
// The session and request numbers in the header of a whole message.
std::uint32_t sessionOf(const Bytes& message);
std::uint32_t requestNumberOf(const Bytes& message);
// Whether the body of the message came protected.
bool isProtected(const Bytes& message);
// The parcels of a clear message: (flavor without the long-form bit, body). A malformed
// body yields the parcels before the fault.
std::vector<std::pair<std::uint16_t, Bytes>> parcelsOf(const Bytes& message);
std::vector<std::uint16_t> flavorsOf(const Bytes& message);

// A received message, unwrapped when the driver protected it with the shim double.
Bytes clearMessage(const Bytes& raw);
// The clear message of a protected one: its header bytes 0-23, then the unwrapped rest.
Bytes unwrappedMessage(const Bytes& raw, const Bytes& clearRest);
// The token of an SSO Request parcel body (0x00, step, u16 token length, token); empty
// when the body is shorter than it says.
Bytes ssoRequestToken(const Bytes& body);

// One whole message from the peer: its header, then as many body bytes as that announces.
std::optional<Bytes> readMessage(Peer& peer);

// ---- servers ----------------------------------------------------------------------------

// A server for one connection whose script talks to the driver over the accepted peer.
class ScriptedServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit ScriptedServer(Script script, LoopbackOptions options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return m_server.port(); }
    platform::NetAddress address() const { return {"127.0.0.1", port()}; }
    // A plain TCP client connected to this server.
    std::shared_ptr<platform::Connection> connect() const;
    // Waits for the script to finish.
    void join() { m_server.waitForHandlers(); }

private:
    LoopbackServer m_server;
};

// A database whose connections read whole messages and answer each through the handler;
// no answer closes the connection.
class ScriptServer {
public:
    using Handler = std::function<std::optional<Bytes>(const Bytes& message, int nConnection)>;

    explicit ScriptServer(Handler handler);
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    void stop() { m_server.stop(); }
    std::uint16_t port() const { return m_server.port(); }
    int connections() const { return m_server.connections(); }
    // Every message received so far, clear (unwrapped).
    std::vector<Bytes> received() const;
    // Connections whose peer has closed them.
    int closedByPeer() const { return m_nClosedByPeer.load(); }
    // Connections the server has finished with and closed its socket of (after
    // closedByPeer counts them, on the server's thread).
    int finished() const { return m_server.finished(); }

private:
    void serve(Peer& peer);

    Handler m_handler;
    std::atomic<int> m_nClosedByPeer{0};
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_aReceived;  // guarded by m_mutex
    LoopbackServer m_server;         // last: its threads use the members above
};

// A logged-on session over a loopback socket to the server (parameters from
// the map), with a stand-in shim state that only the shim double sees.
std::shared_ptr<quendralsql::quendralConnection> openSession(
    std::uint16_t uPort, bool bLoggedOn, std::map<std::string, std::string> m = {});
// The messages of one kind the server received so far.
std::vector<Bytes> receivedOfKind(const ScriptServer& server, std::uint8_t uKind);

}  // namespace testsupport
