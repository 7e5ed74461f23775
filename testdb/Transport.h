// Byte streams of a client connection (plain TCP, or TLS on the HTTPS port), the server
// side of the "GET /gateway" WebSocket upgrade, and the message channel that reads and
// writes whole messages, bare on the database port and one binary frame per message on
// the gateway.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "testdb/Wire.h"

namespace testdb {

class Stream {
public:
    virtual ~Stream() = default;
    // Fills the buffer; false at end of stream or on error.
    virtual bool readFull(std::uint8_t* p, std::size_t n) = 0;
    virtual bool writeAll(ByteView v) = 0;
    virtual int fd() const = 0;
    // Bytes already decrypted and waiting in the stream's own buffer.
    virtual bool hasBuffered() const { return false; }
};

std::unique_ptr<Stream> makePlainStream(int fd);

class TlsContext {
public:
    // Certificate and key from PEM files; with both empty a self-signed certificate for
    // localhost, 127.0.0.1 and ::1 is made with a fresh P-256 key.
    static std::expected<std::unique_ptr<TlsContext>, std::string> create(
        const std::string& sCertFile, const std::string& sKeyFile);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return m_pCtx; }

private:
    TlsContext() = default;
    SSL_CTX* m_pCtx = nullptr;
};

std::expected<std::unique_ptr<Stream>, std::string> acceptTls(const TlsContext& ctx, int fd);

// Reads the HTTP request (at most 8 KiB of header) and answers the gateway upgrade with
// "101 Switching Protocols"; any other request is answered 404 or 400 and refused.
std::expected<void, std::string> acceptGatewayUpgrade(Stream& s);

// Sec-WebSocket-Accept value of a key.
std::string webSocketAccept(const std::string& sKey);

struct ReadError {
    enum class Kind { Closed, Malformed, Fatal };
    ReadError(Kind kind, std::string sText) : m_kind(kind), m_sText(std::move(sText)) {}
    Kind m_kind;
    std::string m_sText;
    // set when the header was read, so that an error reply can echo its numbers
    bool m_bHaveHeader = false;
    MessageHeader m_header;
};

struct Incoming {
    MessageHeader m_header;
    Bytes m_abyMessage;  // header and body
};

class MessageChannel {
public:
    MessageChannel(Stream& s, bool bWebSocket, std::uint32_t uMaxBody)
        : m_stream(s), m_bWebSocket(bWebSocket), m_uMaxBody(uMaxBody) {}
    std::expected<Incoming, ReadError> read();
    bool write(ByteView message);
    // Writes raw bytes without framing (misbehaviour).
    bool writeRaw(ByteView v) { return m_stream.writeAll(v); }
    // Waits up to nTimeoutMs for input; true when a read would not block.
    bool waitReadable(int nTimeoutMs);
    bool webSocket() const { return m_bWebSocket; }

private:
    Stream& m_stream;
    bool m_bWebSocket;
    std::uint32_t m_uMaxBody;
};

}  // namespace testdb
