// The reading of a message without a socket: the reader of one socket fed a
// stream in any cuts, and the header and body reads of the session over a
// scripted stream, plain and in WebSocket frames, with a read time-out in the
// middle of a frame header or a message header that a later read completes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WebSocket.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/MessageReader.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "support/ScriptedStream.h"

namespace quendralsql {
namespace {

using testing::ScriptedStream;

// A reply of uBody body bytes whose bytes all differ from their neighbours.
Bytes replyOf(std::size_t uBody, std::uint8_t uSeed) {
    Bytes body(uBody);
    for (std::size_t i = 0; i < uBody; ++i)
        body[i] = static_cast<std::uint8_t>(uSeed + i * 7);
    const Bytes parcels[] = {makeParcel(PCLRECORD, {ByteView(body)})};
    return makeMessage(kClassResponse, kKindStart, 5, 0, 9, kCharsetUTF8, parcels);
}

// Feeds the stream to the reader in pieces of the sizes given in turn (never
// more than the reader waits for) and returns the messages it read.
std::vector<Bytes> readAllCut(ByteView stream, const std::vector<std::size_t>& aCuts) {
    MessageReader reader;
    std::vector<Bytes> aOut;
    std::size_t uPos = 0;
    for (std::size_t k = 0; uPos < stream.size(); ++k) {
        const std::span<std::uint8_t> space = reader.space();
        const std::size_t n =
            std::min({aCuts[k % aCuts.size()], space.size(), stream.size() - uPos});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(uPos), n, space.begin());
        reader.received(n);
        uPos += n;
        if (reader.headerComplete()) {
            const Bytes header = reader.takeHeader();
            EXPECT_TRUE(reader.header().empty());
            Bytes message(kMessageHeaderLength + MessageBodyLength(header));
            std::copy(header.begin(), header.end(), message.begin());
            reader.startBody(std::move(message));
        }
        if (reader.complete())
            aOut.push_back(reader.takeMessage());
    }
    return aOut;
}

TEST(MessageReader, MessagesInAnyCuts) {
    const Bytes first = replyOf(300, 1);
    const Bytes empty = makeMessage(kClassResponse, kKindStart, 5, 0, 9, kCharsetUTF8, {});
    const Bytes second = replyOf(70000, 2);
    Bytes stream = first;
    stream.insert(stream.end(), empty.begin(), empty.end());
    stream.insert(stream.end(), second.begin(), second.end());
    const std::vector<std::vector<std::size_t>> aCutPatterns = {
        {1}, {7}, {51, 1}, {52}, {53}, {stream.size()}, {3, 90, 1, 17, 52, 4096},
    };
    for (const auto& aCuts : aCutPatterns) {
        SCOPED_TRACE(::testing::PrintToString(aCuts));
        const std::vector<Bytes> aRead = readAllCut(stream, aCuts);
        ASSERT_EQ(aRead.size(), 3u);
        EXPECT_EQ(aRead[0], first);
        EXPECT_EQ(aRead[1], empty);
        EXPECT_EQ(aRead[2], second);
    }
}

class SocketReader : public ::testing::Test {
protected:
    std::shared_ptr<ConParams> params = std::make_shared<ConParams>();
    quendralConnection con{params};
};

// A time-out cuts the header (or, on the gateway path, the frame header) at
// each interesting place; the failure says where it stopped, and the next
// read on the same socket continues there and reads the message whole.
TEST_F(SocketReader, TimeOutInAHeaderIsCompletedByTheNextRead) {
    const Bytes reply = replyOf(300, 3);
    Bytes frame = {0x82, 127};
    for (int i = 7; i >= 0; --i)
        frame.push_back(static_cast<std::uint8_t>(std::uint64_t{reply.size()} >> (8 * i)));
    frame.insert(frame.end(), reply.begin(), reply.end());
    struct Case {
        const char* sName;
        bool bFramed;
        std::size_t uBefore;  // bytes of the stream before the time-out
        const char* sError;
        std::int64_t nFrameBytesToRead;  // after the time-out
    };
    const std::vector<Case> aCases = {
        {"plain, before the header", false, 0, "Failure receiving message header", -1},
        {"plain, in the header", false, 20, "Failure receiving message header", -1},
        {"plain, one byte short", false, 51, "Failure receiving message header", -1},
        {"framed, before the frame", true, 0, "Failure receiving WebSocket frame", -1},
        {"framed, after two frame bytes", true, 2, "Failure receiving WebSocket frame", 8},
        {"framed, in the frame length", true, 6, "Failure receiving WebSocket frame", 4},
        {"framed, in the message header", true, 10 + 30, "Failure receiving message header", 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const Bytes& stream = c.bFramed ? frame : reply;
        auto pStream = std::make_unique<ScriptedStream>();
        pStream->bytes(ByteView(stream).first(c.uBefore), 3)
            .timeout()
            .bytes(ByteView(stream).subspan(c.uBefore), 11);
        std::unique_ptr<platform::Connection> socket = std::move(pStream);
        if (c.bFramed)
            socket = std::make_unique<platform::WebSocketConnection>(std::move(socket));

        auto header = socketReceiveMessageHeader(con, socket.get());
        ASSERT_FALSE(header.has_value());
        EXPECT_TRUE(header.error().bTimeout);
        EXPECT_NE(header.error().err.text().find(c.sError), std::string::npos)
            << header.error().err.text();
        if (c.bFramed)
            EXPECT_EQ(socket->webSocket()->frameBytesToRead(), c.nFrameBytesToRead);
        auto message = socketReceiveMessage(con, socket.get(), std::nullopt);
        ASSERT_TRUE(message.has_value()) << message.error().text();
        EXPECT_EQ(*message, reply);
    }
}

// What a socket kept of a cut header is its own: a new socket, even one made
// where the old one was, starts with nothing.
TEST_F(SocketReader, ACutHeaderDiesWithItsSocket) {
    const Bytes first = replyOf(10, 4);
    const Bytes second = replyOf(20, 5);
    std::optional<ScriptedStream> socket;
    socket.emplace().bytes(ByteView(first).first(20)).timeout();
    ASSERT_FALSE(socketReceiveMessageHeader(con, &*socket).has_value());
    socket.reset();
    socket.emplace().bytes(second, 5);
    auto message = socketReceiveMessage(con, &*socket, std::nullopt);
    ASSERT_TRUE(message.has_value()) << message.error().text();
    EXPECT_EQ(*message, second);
}

// A body cut by a time-out cannot be resumed: the socket is closed and its
// reader keeps nothing of the message.
TEST_F(SocketReader, TimeOutInTheBodyClosesTheSocket) {
    const Bytes reply = replyOf(300, 6);
    ScriptedStream socket;
    socket.bytes(ByteView(reply).first(100)).timeout().bytes(ByteView(reply).subspan(100));
    auto message = socketReceiveMessage(con, &socket, std::nullopt);
    ASSERT_FALSE(message.has_value());
    EXPECT_NE(message.error().text().find("Failure receiving Start Response message body"),
              std::string::npos)
        << message.error().text();
    EXPECT_FALSE(socket.isOpen());
}

}  // namespace
}  // namespace quendralsql
