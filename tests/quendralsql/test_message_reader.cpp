// The reading of a message without a socket: the reader of one socket fed a
// stream in any cuts, and the header and body reads of the session over a
// scripted stream, plain and in WebSocket frames, with a read time-out in the
// middle of a frame header or a message header that a later read completes,
// and the matching of a reply to the request it answers.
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
        if (c.bFramed) {
            EXPECT_EQ(socket->webSocket()->frameBytesToRead(), c.nFrameBytesToRead);
        }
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

// The reply of uBody bytes to request uRequest; uFlags bit 0 says the session is in a
// transaction.
Bytes replyTo(std::uint32_t uRequest, std::uint8_t uSeed, std::uint8_t uFlags = 0) {
    Bytes reply = replyOf(40, uSeed);
    for (int i = 0; i < 4; ++i)
        reply[kOffRequestNumber + i] = static_cast<std::uint8_t>(uRequest >> (24 - 8 * i));
    reply[5] = uFlags;
    return reply;
}

// A reply is the answer to the request it names (or to whatever was sent, when it names
// none); the late reply of another request is passed over, and nothing of it is taken, not
// even its in-transaction flag. Too many of them in one wait put the session out of step:
// its socket is closed.
TEST_F(SocketReader, AReplyIsTakenOnlyForTheRequestItNames) {
    struct Case {
        const char* sName;
        std::uint32_t uSent;                  // the request number of the message sent
        std::vector<std::uint32_t> aNamed;    // the requests the replies name, in order
        std::optional<std::size_t> optTaken;  // the reply taken (none: the wait fails)
        bool bReceiveOnly = false;            // sent alone, then received alone
    };
    std::vector<std::uint32_t> aLateOnly(kMaxRepliesToOtherRequests + 1, 6);
    std::vector<std::uint32_t> aLateThenOwn(kMaxRepliesToOtherRequests, 6);
    aLateThenOwn.push_back(7);
    const std::vector<Case> aCases = {
        {"its own", 7, {7}, 0},
        {"naming none", 7, {0}, 0},
        {"an earlier request's first", 7, {6, 7}, 1},
        {"a later-numbered request's first (an older result's Continue)", 7, {9, 7}, 1},
        {"two late ones", 7, {5, 6, 7}, 2},
        {"a late one, received alone", 7, {6, 7}, 1, true},
        {"the most late ones a wait passes over", 7, aLateThenOwn, kMaxRepliesToOtherRequests},
        {"sent as request 0 (the logon)", 0, {5}, 0},
        {"out of step", 7, aLateOnly, std::nullopt},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScriptedStream socket;
        std::vector<Bytes> aReplies;
        for (std::size_t i = 0; i < c.aNamed.size(); ++i) {
            // Only the reply that is not taken says the session is in a transaction.
            const bool bTaken = c.optTaken == i;
            aReplies.push_back(
                replyTo(c.aNamed[i], static_cast<std::uint8_t>(i + 1), bTaken ? 0 : 1));
            socket.bytes(aReplies.back(), 13);
        }
        const Bytes request =
            makeMessage(kClassRequest, kKindStart, 5, 0, c.uSent, kCharsetUTF8, {});
        con.m_bLoggedOn = true;
        con.m_bInTransaction = false;
        Result<Bytes> reply = fail(Error("not run"));
        if (c.bReceiveOnly) {
            ASSERT_TRUE(socketSendMessage(con, &socket, request).has_value());
            reply = socketReceiveMessage(con, &socket, std::nullopt);
        } else {
            ExchangeResult r =
                socketSendAndReceiveContext(con, &socket, nullptr, request, false, false);
            reply = r.err ? Result<Bytes>(fail(*r.err)) : Result<Bytes>(std::move(r.reply));
        }
        if (!c.optTaken) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_NE(reply.error().text().find("out of step"), std::string::npos)
                << reply.error().text();
            EXPECT_FALSE(socket.isOpen());
            EXPECT_FALSE(con.m_bInTransaction);
            continue;
        }
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        EXPECT_EQ(*reply, aReplies[*c.optTaken]);
        EXPECT_FALSE(con.m_bInTransaction);
        EXPECT_TRUE(socket.isOpen());
    }
}

// Several requests waiting on one socket: requests sent ahead (send-only scope) and the
// exchange of another (a Continue of an older result). A reply of a request still waiting
// that comes during another's wait is kept for it and taken by its own wait, once, in the
// order the requests were sent; a reply of no waiting request is passed over.
TEST_F(SocketReader, RepliesOfRequestsStillWaitingAreKeptForThem) {
    enum class Op { Send, Exchange, Receive };
    struct Step {
        Op op;
        std::uint32_t uRequest = 0;           // Send, Exchange: the request of the message
        std::optional<std::size_t> optTaken;  // Exchange, Receive: the reply it gets
    };
    struct Case {
        const char* sName;
        std::vector<std::uint32_t> aNamed;  // the requests the replies name, in order
        std::vector<Step> aSteps;
    };
    const std::vector<Case> aCases = {
        {"two sent ahead, read in their order",
         {7, 8},
         {{Op::Send, 7}, {Op::Send, 8}, {Op::Receive, 0, 0}, {Op::Receive, 0, 1}}},
        {"the reply of one sent ahead comes before a Continue's",
         {7, 5, 9},
         {{Op::Send, 7}, {Op::Exchange, 5, 1}, {Op::Receive, 0, 0}, {Op::Exchange, 9, 2}}},
        {"a late reply of no waiting request between them",
         {6, 7, 5},
         {{Op::Send, 7}, {Op::Exchange, 5, 2}, {Op::Receive, 0, 1}}},
        {"a reply naming none answers the oldest request, not the exchange",
         {0, 5},
         {{Op::Send, 7}, {Op::Exchange, 5, 1}, {Op::Receive, 0, 0}}},
        {"two sent ahead, both before a Continue's",
         {7, 8, 5},
         {{Op::Send, 7},
          {Op::Send, 8},
          {Op::Exchange, 5, 2},
          {Op::Receive, 0, 0},
          {Op::Receive, 0, 1}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScriptedStream socket;
        std::vector<Bytes> aReplies;
        for (std::size_t i = 0; i < c.aNamed.size(); ++i) {
            aReplies.push_back(replyTo(c.aNamed[i], static_cast<std::uint8_t>(i + 1)));
            socket.bytes(aReplies.back(), 17);
        }
        con.m_bLoggedOn = true;
        for (const Step& step : c.aSteps) {
            const std::uint8_t uKind = step.op == Op::Exchange ? kKindContinue : kKindStart;
            const Bytes request =
                makeMessage(kClassRequest, uKind, 5, 0, step.uRequest, kCharsetUTF8, {});
            Result<Bytes> reply = fail(Error("not run"));
            switch (step.op) {
                case Op::Send:
                    ASSERT_TRUE(socketSendMessage(con, &socket, request).has_value());
                    continue;
                case Op::Exchange: {
                    ExchangeResult r =
                        socketSendAndReceiveContext(con, &socket, nullptr, request, false, false);
                    reply = r.err ? Result<Bytes>(fail(*r.err)) : Result<Bytes>(std::move(r.reply));
                    break;
                }
                case Op::Receive:
                    reply = socketReceiveMessage(con, &socket, std::nullopt);
                    break;
            }
            ASSERT_TRUE(reply.has_value()) << reply.error().text();
            EXPECT_EQ(*reply, aReplies.at(*step.optTaken));
        }
        EXPECT_FALSE(oldestWaitingRequest(&socket).has_value());
        EXPECT_TRUE(socket.isOpen());
    }
}

}  // namespace
}  // namespace quendralsql
