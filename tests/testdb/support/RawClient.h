// A raw protocol client for the test database's tests: hand-built bytes over a plain or
// TLS + WebSocket connection, with its own minimal big-endian helpers so that the tests do
// not share the server's codec.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rawclient {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v);
void put32(Bytes& b, std::uint32_t v);
void put64(Bytes& b, std::uint64_t v);
void putText(Bytes& b, const std::string& s);
std::uint16_t get16(const std::uint8_t* p);
std::uint32_t get32(const std::uint8_t* p);
std::uint64_t get64(const std::uint8_t* p);

// One parcel, short form (or long form when it does not fit).
Bytes parcel(std::uint16_t uFlavor, const Bytes& body = {});
Bytes message(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uRequest,
              const std::vector<Bytes>& aParcels);

struct ReplyParcel {
    std::uint16_t uFlavor;  // without the long-form bit
    Bytes body;
    bool bLong = false;  // came in the long form
};
struct Reply {
    std::uint8_t uClass = 0;
    std::uint8_t uKind = 0;
    std::uint8_t uFlags = 0;
    std::uint32_t uSession = 0;
    std::uint32_t uRequest = 0;
    std::vector<ReplyParcel> aParcels;
    std::vector<std::uint16_t> flavors() const;
    // body of the first parcel of that flavor (nullptr when absent)
    const Bytes* find(std::uint16_t uFlavor) const;
};

// FAILURE / ERROR body: statement, code, message
struct Failure {
    std::uint16_t uStatement;
    std::uint16_t uCode;
    std::string sMessage;
};
Failure failureOf(const Bytes& body);
// SUCCESS body: statement, count, warning code, field count, activity, warning text
struct Success {
    std::uint16_t uStatement;
    std::uint32_t uCount;
    std::uint16_t uWarning;
    std::uint16_t uFields;
    std::uint16_t uActivity;
    std::string sWarning;
};
Success successOf(const Bytes& body);

class RawClient {
public:
    static std::unique_ptr<RawClient> connectPlain(std::uint16_t uPort, bool bV6 = false);
    static std::unique_ptr<RawClient> connectGateway(std::uint16_t uPort,
                                                     const std::string& sPath = "/gateway");
    ~RawClient();

    bool sendRaw(const Bytes& b);
    bool send(std::uint8_t uKind, std::uint32_t uRequest, const std::vector<Bytes>& aParcels,
              std::uint8_t uClass = 1);
    // nullopt on timeout, close or a malformed reply
    std::optional<Reply> receive(int nTimeoutMs = 20000);
    // true when the peer closes the connection (or sends nothing) within the time
    bool peerClosed(int nTimeoutMs = 5000);
    // true when nothing arrives within the time
    bool silentFor(int nTimeoutMs);
    void shutdownWrite();

    // Undoes the protection of a reply whose class carries 0x80: takes the message bytes
    // from offset 24 on and returns them in the clear.
    std::function<std::optional<Bytes>(const Bytes&)> m_unprotect;

    // Config exchange; returns the reply
    std::optional<Reply> config();
    // Start request with the text and optional data description and rows
    bool start(std::uint32_t uRequest, const std::string& sText,
               const std::vector<Bytes>& aExtra = {}, std::uint32_t uResponseLimit = 1000000,
               bool bStatementInfo = false);
    // Start request with the options body given and the response parcel uResponseFlavor
    // (BIGRESP, BIGKEEPRESP) holding uResponseLimit.
    bool startWith(std::uint32_t uRequest, const Bytes& options, const std::string& sText,
                   const std::vector<Bytes>& aExtra, std::uint16_t uResponseFlavor,
                   std::uint32_t uResponseLimit);

private:
    RawClient() = default;
    bool readFull(std::uint8_t* p, std::size_t n);
    void setTimeout(int nMs);
    int m_fd = -1;
    SSL_CTX* m_pCtx = nullptr;
    SSL* m_pSsl = nullptr;
};

// The client configuration parcel the driver sends.
Bytes clientConfigParcel();
// Options parcel body: 'I' mode, statement info wanted or not, 18 bytes.
Bytes optionsBody(bool bStatementInfo, bool bIndependent = false);
// Options parcel body of LOB mode ('M') with the LOB select byte ('I' inline, 'D' locators),
// 21 bytes, byte 20 (big rows) as given.
Bytes lobOptionsBody(std::uint8_t uLobSelect, bool bBigRows = false);

}  // namespace rawclient
