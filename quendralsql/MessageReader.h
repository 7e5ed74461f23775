// The reader of one socket's messages: the 52-byte message header, then the
// body that the header announces.
//
// It keeps the bytes that arrived and were not used yet, so a message header
// cut short by a read deadline is completed by the next read and the stream
// keeps its place. It lives on its socket (with the socket's other receive
// state, platform::Connection::reader()), so those bytes live and die with
// the socket they came from.
//
// It never touches a socket: the caller reads into space() and reports the
// count through received(). A read that failed (a time-out) reports what
// arrived before the failure and leaves the reader where that put it, so the
// whole reading of a message can be driven by bytes in any cuts. WebSocket
// frames are taken off below it, by the socket (platform/WebSocket.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Transport.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

class MessageReader {
public:
    // Where the next received bytes go: the rest of the message header, or,
    // between startBody() and takeMessage(), the rest of the body; empty when
    // that is complete.
    std::span<std::uint8_t> space();
    // uCount bytes (at most space().size()) were written at space().
    void received(std::size_t uCount);

    bool headerComplete() const { return m_uHeaderHave == kMessageHeaderLength; }
    // Header bytes received so far.
    ByteView header() const { return {m_abyHeader.data(), m_uHeaderHave}; }
    // The complete header; the reader waits for the next message's header.
    Bytes takeHeader();

    // The body goes into message (at least a header long), whose first 52
    // bytes hold its header: space() is the rest of it until complete().
    void startBody(Bytes message);
    bool complete() const { return m_bBody && m_uBodyHave == m_abyMessage.size(); }
    // The complete message; the reader starts on the next one.
    Bytes takeMessage();

    // The stream lost its place (a body cut off): nothing kept is used again.
    void reset();

private:
    std::array<std::uint8_t, kMessageHeaderLength> m_abyHeader{};
    std::size_t m_uHeaderHave = 0;
    bool m_bBody = false;
    Bytes m_abyMessage;
    std::size_t m_uBodyHave = 0;
};

}  // namespace quendralsql
