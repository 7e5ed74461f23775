/*
 * Checks the WebSocket frame codec, the connection that turns frames into a byte stream or whole
 * messages, and the HTTP header code used around the upgrade. The codec tests compare against
 * literal bytes; the connection tests then use the same encoder to build their wire data. Each
 * connection test works over a local socket pair: the connection under test holds one end, and the
 * test plays the server on the raw other end. Short read deadlines stop a reader part way, and the
 * following read must pick up exactly there.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/HttpIO.h"
#include "platform/TcpConnection.h"
#include "platform/WebSocket.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints and cuts each to its low 8 bits, so numbers and character literals can be mixed in
// one list.
Bytes hdr(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) {
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

// Test payload that makes lost, repeated or shifted bytes visible: pattern(3) is 3, 10, 17, and
// because 7 is odd the values repeat only after 256 bytes.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A masked frame as a gateway must not send but a tolerant client decodes.
Bytes maskedFrame(std::uint8_t b0, const Bytes& payload, std::array<std::uint8_t, 4> key) {
    Bytes out{b0};
    // Up to 125 the length sits in the second byte beside the mask bit 0x80. Longer payloads put
    // the marker 126 there and the length in the next two bytes, high byte first. Only 16 bits are
    // written, so a payload must stay below 65536 bytes.
    if (payload.size() <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    out.insert(out.end(), key.begin(), key.end());
    // The four key bytes are used in turn: payload byte 4 is combined with key byte 0 again.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(payload[i] ^ key[i & 3]);
    }
    return out;
}

// Encodes a normal unmasked frame, then replaces its first byte, which holds the final-fragment
// bit 0x80 and the opcode; the length stays right. So 0x02 is a binary frame with more to follow,
// 0x80 the last continuation, 0x88 a close, 0x89 a ping and 0x8A a pong.
Bytes frame(std::uint8_t b0, const Bytes& payload) {
    Bytes out = encodeWebSocketFrame(payload);
    out[0] = b0;
    return out;
}

struct WsPair {
    std::unique_ptr<WebSocketConnection> ws;
    UniqueFd peer;
};

// No upgrade handshake takes place: the connection expects frames from the first byte.
// `prefetched` stands for bytes already taken from the socket before the connection was built. The
// checks are EXPECT because gtest's ASSERT macros need a function that returns void.
WsPair makeWsPair(WebSocketOptions options = {}, Bytes prefetched = {}) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto tcp = TcpConnection::adopt(UniqueFd(sv[0]));
    EXPECT_TRUE(tcp.has_value());
    return WsPair{
        std::make_unique<WebSocketConnection>(std::move(*tcp), options, std::move(prefetched)),
        UniqueFd(sv[1])};
}

// The whole buffer must go out in one write, which blocks while the socket buffer is full. Large
// data therefore has to be sent from a second thread while the test reads. A failed ASSERT leaves
// only this helper, not the calling test.
void peerSend(int fd, const Bytes& b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// Blocks until n bytes have come, and returns fewer only on end of stream or an error, so a short
// result shows up in the caller's comparison.
Bytes peerRecv(int fd, std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        const auto r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- codec -------------------------------------------------------------------

TEST(WebSocketCodec, HeaderKnownAnswers) {
    struct Case {
        std::uint64_t len;
        Bytes header;
    };
    // The lengths sit on both sides of each change of form: up to 125 in the second byte, up to
    // 65535 in two extra bytes, above that in eight, high byte first. 65536 is 0x10000, so the
    // 0x01 is the sixth of the eight.
    const Case cases[] = {
        {0, hdr({0x82, 0x00})},
        {125, hdr({0x82, 0x7D})},
        {126, hdr({0x82, 0x7E, 0x00, 0x7E})},
        {65535, hdr({0x82, 0x7E, 0xFF, 0xFF})},
        {65536, hdr({0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
        {0x1'0000'0000ull, hdr({0x82, 0x7F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
    };
    // The decoder gets the bound ~0ull >> 1, which is 2^63 - 1, so that the 4 GiB case is not
    // refused as too large.
    for (const auto& c : cases) {
        const auto h = encodeWebSocketFrameHeader(c.len);
        EXPECT_EQ(Bytes(h.bytes().begin(), h.bytes().end()), c.header) << c.len;
        // The second byte alone fixes the header size: 0x7D gives 2, 0x7E gives 4 and 0x7F gives
        // 10.
        EXPECT_EQ(webSocketFrameHeaderLength(c.header[1]), c.header.size()) << c.len;
        // Decoding gives the same length back, unmasked and final.
        auto dec = decodeWebSocketFrameHeader(c.header, ~0ull >> 1);
        ASSERT_TRUE(dec.has_value()) << c.len;
        ASSERT_TRUE(dec->m_bComplete);
        EXPECT_EQ(dec->m_header.m_uPayloadLength, c.len);
        EXPECT_EQ(dec->m_header.m_uHeaderLength, c.header.size());
        EXPECT_TRUE(dec->m_header.m_bFin);
        EXPECT_FALSE(dec->m_header.m_bMasked);
        EXPECT_EQ(dec->m_header.m_uOpcode, kWsOpBinary);
    }
    // The whole frame is one buffer: header then payload.
    const auto f = encodeWebSocketFrame(pattern(126));
    // 126 is the first length that needs the two extra bytes: 4 header bytes + 126 payload bytes =
    // 130.
    ASSERT_EQ(f.size(), 130u);
    EXPECT_EQ(Bytes(f.begin() + 4, f.end()), pattern(126));
}

TEST(WebSocketCodec, DecodePartialHeadersAndErrors) {
    struct Case {
        const char* name;
        Bytes buf;
        bool complete;
        std::size_t needed;
    };
    // Too few bytes are not an error: the result says how long the header is as far as can be
    // told. That is 2 until both start bytes are there, then 2 plus 0, 2 or 8 length bytes plus 4
    // for a mask key. 0x85 means masked with length 5, so 2 + 4 = 6; 0xFF gives 2 + 8 + 4 = 14.
    const Case partial[] = {
        {"empty", {}, false, 2},
        {"one byte", hdr({0x82}), false, 2},
        {"16-bit length missing", hdr({0x82, 0x7E}), false, 4},
        {"16-bit length half", hdr({0x82, 0x7E, 0x01}), false, 4},
        {"64-bit length partial", hdr({0x82, 0x7F, 0, 0, 0}), false, 10},
        {"mask key missing", hdr({0x82, 0x85, 1, 2}), false, 6},
        {"masked 64-bit", hdr({0x82, 0xFF}), false, 14},
        {"complete with payload after", hdr({0x82, 0x03, 'a', 'b', 'c'}), true, 2},
    };
    for (const auto& c : partial) {
        auto dec = decodeWebSocketFrameHeader(c.buf);
        ASSERT_TRUE(dec.has_value()) << c.name;
        EXPECT_EQ(dec->m_bComplete, c.complete) << c.name;
        EXPECT_EQ(dec->m_uNeeded, c.needed) << c.name;
    }

    struct Bad {
        const char* name;
        Bytes buf;
        TransportErrorKind kind;
    };
    // All these headers are complete, so the refusal comes from their content. The case with the
    // top length bit set is also far above the 1 MiB bound used below, yet must be reported as
    // Protocol, so that check has to come before the bound. Control frames may not be fragmented
    // or carry more than 125 bytes.
    const Bad bad[] = {
        {"reserved data opcode", hdr({0x83, 0x00}), TransportErrorKind::Protocol},
        {"reserved control opcode", hdr({0x8B, 0x00}), TransportErrorKind::Protocol},
        {"top bit of 64-bit length", hdr({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}),
         TransportErrorKind::Protocol},
        {"fragmented ping", hdr({0x09, 0x00}), TransportErrorKind::Protocol},
        {"long ping", hdr({0x89, 0x7E, 0x00, 0x7E}), TransportErrorKind::Protocol},
        {"above bound", hdr({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}), TransportErrorKind::TooLarge},
    };
    for (const auto& c : bad) {
        auto dec = decodeWebSocketFrameHeader(c.buf, 1u << 20);
        ASSERT_FALSE(dec.has_value()) << c.name;
        EXPECT_EQ(dec.error().m_kind, c.kind) << c.name;
    }

    // A masked header carries its key.
    auto dec = decodeWebSocketFrameHeader(hdr({0x81, 0x82, 9, 8, 7, 6}));
    // The header counts as complete after its 6 bytes, although none of the 2 announced payload
    // bytes is present.
    ASSERT_TRUE(dec.has_value() && dec->m_bComplete);
    EXPECT_TRUE(dec->m_header.m_bMasked);
    EXPECT_EQ(dec->m_header.m_uOpcode, kWsOpText);
    EXPECT_EQ(dec->m_header.m_abyMaskKey, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(dec->m_header.m_uHeaderLength, 6u);
}

TEST(WebSocketCodec, MaskAndKeys) {
    // Masking from any offset equals masking the whole payload at once.
    const std::array<std::uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
    Bytes whole = pattern(11);
    applyWebSocketMask(whole, key, 0);
    Bytes pieces = pattern(11);
    applyWebSocketMask(std::span(pieces).first(5), key, 0);
    // The offset picks the key byte: 5 & 3 = 1, so this piece starts with 0xFA. Starting again at
    // 0 would use 0x37 and give different bytes.
    applyWebSocketMask(std::span(pieces).subspan(5), key, 5);
    EXPECT_EQ(whole, pieces);

    // The accept value of the example key of the WebSocket standard.
    EXPECT_EQ(webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    auto k1 = makeWebSocketKey();
    auto k2 = makeWebSocketKey();
    ASSERT_TRUE(k1.has_value() && k2.has_value());
    // 16 bytes in base64 make 22 characters and two padding signs, 24 in all.
    EXPECT_EQ(k1->size(), 24u);
    EXPECT_EQ(k1->substr(22), "==");
    EXPECT_NE(*k1, *k2);
    unsigned char raw[24];
    // EVP_DecodeBlock counts the padding as decoded bytes, so 24 characters give 24 / 4 * 3 = 18,
    // not 16.
    EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(k1->data()), 24), 18);
}

// ---- connection --------------------------------------------------------------

TEST(WebSocketConnection, WritesOneUnmaskedFramePerCall) {
    // One length for each header form: 2, 4 and 10 bytes.
    for (std::size_t len : {std::size_t{5}, std::size_t{300}, std::size_t{70000}}) {
        auto p = makeWsPair();
        const Bytes msg = pattern(len);
        // Written from a second thread because 70000 bytes may not fit the socket buffers;
        // writeAll could then block until peerRecv below drains them.
        std::thread writer([&] { ASSERT_TRUE(p.ws->writeAll(msg).has_value()); });
        const auto h = encodeWebSocketFrameHeader(len);
        const Bytes got = peerRecv(p.peer.get(), h.m_uSize + len);
        writer.join();
        EXPECT_EQ(got, concat({Bytes(h.bytes().begin(), h.bytes().end()), msg})) << len;
    }
}

TEST(WebSocketConnection, HeaderSplitAcrossReadsResumesAfterTimeout) {
    // Splits in the 2-byte start, in the 16-bit and in the 64-bit length.
    struct Case {
        std::size_t payload;
        std::size_t firstPart;
    };
    // With payload 126 the header has 4 bytes, so the cuts fall inside the start, right after it,
    // and between the two length bytes. With 65536 it has 10, cut before the length and after 4 of
    // its 8 bytes.
    const Case cases[] = {{126, 1}, {126, 2}, {126, 3}, {65536, 2}, {65536, 6}};
    for (const auto& c : cases) {
        auto p = makeWsPair();
        const Bytes msg = pattern(c.payload);
        const Bytes wire = encodeWebSocketFrame(msg);
        peerSend(p.peer.get(), Bytes(wire.begin(), wire.begin() + c.firstPart));

        p.ws->setReadDeadline(Clock::now() + 30ms);
        std::uint8_t buf[16];
        auto n = p.ws->read(buf);
        ASSERT_FALSE(n.has_value());
        EXPECT_TRUE(n.error().isTimeout());
        // The bytes read so far must be kept across the timeout. If they were dropped, the next
        // read would take the rest of the header for the start of a new frame.
        EXPECT_EQ(p.ws->partialHeaderBytes(), c.firstPart);

        p.ws->setReadDeadline(std::nullopt);
        std::thread writer(
            [&] { peerSend(p.peer.get(), Bytes(wire.begin() + c.firstPart, wire.end())); });
        Bytes got(c.payload);
        auto fr = readFull(*p.ws, got);
        writer.join();
        ASSERT_TRUE(fr.ok()) << fr.m_err->m_sText;
        EXPECT_EQ(got, msg) << c.payload << "/" << c.firstPart;
    }
}

TEST(WebSocketConnection, StreamReadsAcrossFramesAndControlFrames) {
    auto p = makeWsPair();
    // Two data frames (one fragmented message and one masked frame) with a
    // ping and a pong in between: the reader sees only the payload bytes.
    peerSend(p.peer.get(),
             concat({frame(0x02, Bytes{'a', 'b'}), frame(0x89, Bytes{'p'}), frame(0x80, Bytes{'c'}),
                     frame(0x8A, Bytes{}), maskedFrame(0x82, Bytes{'d', 'e', 'f'}, {1, 2, 3, 4}),
                     frame(0x82, Bytes{})}));
    // Room for exactly the payload bytes "ab", "c" and "def". The ping falls between the two
    // fragments of one message and must not break it. The last frame is empty, so the read after
    // this one has to pass over it to reach the close frame.
    std::uint8_t buf[6];
    auto fr = readFull(*p.ws, buf);
    ASSERT_TRUE(fr.ok()) << fr.m_err->m_sText;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");

    // A close frame ends the stream for good.
    peerSend(p.peer.get(), frame(0x88, Bytes{0x03, 0xE8}));
    auto n = p.ws->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().isEndOfStream());
    // The close payload begins with the status, high byte first: 0x03 0xE8 is 3 * 256 + 232 =
    // 1000.
    EXPECT_NE(n.error().m_sText.find("status 1000"), std::string::npos);
    // The peer's socket is still open here, so the end of stream has to be remembered from the
    // close frame.
    EXPECT_TRUE(p.ws->read(buf).error().isEndOfStream());
}

TEST(WebSocketConnection, ReadMessageReassemblesAndResumes) {
    auto p = makeWsPair();
    const Bytes part1 = pattern(200);
    const Bytes part2 = pattern(50);
    const Bytes f1 = frame(0x02, part1);
    peerSend(p.peer.get(), concat({f1, frame(0x89, Bytes{'x'})}));
    // The continuation arrives in two pieces with a timeout in between.
    const Bytes f2 = maskedFrame(0x80, part2, {9, 9, 9, 9});
    // The masked header takes 2 + 4 = 6 bytes, so 14 of the 50 payload bytes arrive before the
    // deadline. The timeout thus hits in the middle of a payload, with the first fragment already
    // gathered.
    peerSend(p.peer.get(), Bytes(f2.begin(), f2.begin() + 20));
    p.ws->setReadDeadline(Clock::now() + 30ms);
    auto m = p.ws->readMessage();
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().isTimeout());

    p.ws->setReadDeadline(std::nullopt);
    peerSend(p.peer.get(), Bytes(f2.begin() + 20, f2.end()));
    // The second call must return all 250 bytes, including those the timed-out call had collected.
    m = p.ws->readMessage();
    ASSERT_TRUE(m.has_value()) << m.error().m_sText;
    EXPECT_EQ(*m, concat({part1, part2}));

    // The next message starts clean.
    peerSend(p.peer.get(), frame(0x82, Bytes{'z'}));
    m = p.ws->readMessage();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, Bytes{'z'});
}

TEST(WebSocketConnection, BoundsAndProtocolErrorsAreFinal) {
    struct Case {
        const char* name;
        Bytes wire;
        bool message;  // readMessage instead of read
        TransportErrorKind kind;
    };
    // Both bounds are set to 1000 below. 1001 bytes break the frame bound by one, while two
    // fragments of 600 each pass it and fail only as a message of 1200. The huge frame sends no
    // payload, so a reader that waited for it would hang instead of failing.
    const Case cases[] = {
        // 2^40 bytes announced: refused from the header alone.
        {"huge frame", hdr({0x82, 0x7F, 0, 0, 1, 0, 0, 0, 0, 0}), false,
         TransportErrorKind::TooLarge},
        {"frame above bound", encodeWebSocketFrame(pattern(1001)), true,
         TransportErrorKind::TooLarge},
        {"fragments above message bound",
         concat({frame(0x02, pattern(600)), frame(0x80, pattern(600))}), true,
         TransportErrorKind::TooLarge},
        {"continuation first", frame(0x80, Bytes{'a'}), true, TransportErrorKind::Protocol},
        {"new message inside fragments", concat({frame(0x02, Bytes{'a'}), frame(0x82, Bytes{'b'})}),
         true, TransportErrorKind::Protocol},
        {"reserved opcode", frame(0x85, Bytes{'a'}), false, TransportErrorKind::Protocol},
    };
    for (const auto& c : cases) {
        WebSocketOptions opts;
        opts.m_uMaxFrameLength = 1000;
        opts.m_uMaxMessageLength = 1000;
        auto p = makeWsPair(opts);
        peerSend(p.peer.get(), c.wire);
        std::uint8_t buf[2048];
        // The failure must be shared by both ways of reading: after a failed readMessage, the
        // plain read below has to report the same kind.
        auto err = c.message ? p.ws->readMessage().error() : p.ws->read(buf).error();
        EXPECT_EQ(err.m_kind, c.kind) << c.name << ": " << err.m_sText;
        // Later reads fail the same way instead of reading mid-frame.
        EXPECT_EQ(p.ws->read(buf).error().m_kind, c.kind) << c.name;
    }
}

TEST(WebSocketConnection, PrefetchedBytesComeFirst) {
    const Bytes wire = encodeWebSocketFrame(pattern(10));
    // The header and three payload bytes were read with the upgrade response.
    auto p = makeWsPair({}, Bytes(wire.begin(), wire.begin() + 5));
    // The frame has 2 + 10 = 12 bytes, of which 5 were prefetched and 7 come through the socket.
    // Reading the socket first would take payload bytes for a header.
    peerSend(p.peer.get(), Bytes(wire.begin() + 5, wire.end()));
    auto m = p.ws->readMessage();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, pattern(10));
}

// ---- HTTP header blocks -------------------------------------------------------

TEST(HttpHeaders, ParserRules) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        std::size_t raw;   // raw byte count of the block
        std::size_t used;  // bytes taken from the input
    };
    // A line ends at LF and loses its trailing CRs, but only an empty line ended by CR LF closes
    // the block. In the third case the bare LF yields an empty line that is kept, the block ends
    // after 9 bytes, and "BODY" is left to the caller. The raw count includes the line ends and
    // the closing empty line.
    const Case cases[] = {
        {"bare LF line then CR LF", "A\nB\r\n\r\n", {"A", "B"}, 7, 7},
        {"upgrade response",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"},
         77,
         77},
        {"bare LF empty line does not end", "A\r\n\nB\r\n\r\nBODY", {"A", "", "B"}, 9, 9},
        {"trailing CRs stripped", "A\r\r\n\r\n", {"A"}, 6, 6},
    };
    for (const auto& c : cases) {
        // Fed whole and fed byte by byte.
        HttpHeaderParser whole;
        auto used = whole.feed(bytesOf(c.input));
        ASSERT_TRUE(used.has_value()) << c.name;
        EXPECT_TRUE(whole.done()) << c.name;
        EXPECT_EQ(*used, c.used) << c.name;
        EXPECT_EQ(whole.block().m_asLines, c.lines) << c.name;
        EXPECT_EQ(whole.block().m_abyRaw.size(), c.raw) << c.name;

        HttpHeaderParser bytewise;
        // Feeding single bytes puts a cut between every CR and its LF, so the parser must carry
        // its state from call to call. The loop stops at c.used, and done() must stay false until
        // the last of those bytes.
        for (std::size_t i = 0; i < c.used; ++i) {
            ASSERT_FALSE(bytewise.done());
            ASSERT_EQ(bytewise.feed(bytesOf(c.input).subspan(i, 1)).value(), 1u);
        }
        EXPECT_TRUE(bytewise.done());
        EXPECT_EQ(bytewise.block().m_asLines, c.lines) << c.name;
    }

    // The first line alone is longer than the limit of 16, so the block is refused even though its
    // end is in the same input.
    HttpHeaderParser small(16);
    auto big = small.feed(bytesOf("X-Long: aaaaaaaaaaaaaaaaaaaa\r\n\r\n"));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().m_kind, TransportErrorKind::TooLarge);
}

TEST(HttpHeaders, ReadFromConnection) {
    auto p = makeWsPair();
    // The header functions work on the plain connection below the WebSocket layer, so nothing here
    // is decoded as frames.
    auto& conn = p.ws->inner();
    // The first frame follows the response in the same segment: it is handed
    // back, not dropped.
    const std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const Bytes wire = concat({Bytes(resp.begin(), resp.end()), encodeWebSocketFrame(pattern(3))});
    peerSend(p.peer.get(), wire);
    auto r = readHttpHeaders(conn);
    ASSERT_TRUE(r.has_value()) << r.error().m_err.m_sText;
    EXPECT_EQ(r->m_block.m_asLines.size(), 3u);
    // The 5 bytes left over, 2 of header and 3 of payload, are what a WebSocketConnection would
    // take as its prefetched bytes.
    EXPECT_EQ(r->m_abyRest, encodeWebSocketFrame(pattern(3)));

    // A reader that times out keeps its lines and finishes later.
    peerSend(p.peer.get(),
             hdr({'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '4', '\r', '\n', 'X'}));
    // The same reader object must be used for both calls, since it holds what has arrived so far.
    HttpHeaderReader reader;
    conn.setReadDeadline(Clock::now() + 30ms);
    auto t = reader.read(conn);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().m_err.isTimeout());
    // Only finished lines are listed. The lone 'X' is missing here but is still held, as it
    // becomes "X: y" in the second call.
    EXPECT_EQ(t.error().m_partial.m_asLines, std::vector<std::string>{"HTTP/1.1 404"});
    conn.setReadDeadline(std::nullopt);
    peerSend(p.peer.get(), hdr({':', ' ', 'y', '\r', '\n', '\r', '\n'}));
    t = reader.read(conn);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->m_block.m_asLines, (std::vector<std::string>{"HTTP/1.1 404", "X: y"}));

    // End of stream before the empty line.
    peerSend(p.peer.get(), hdr({'H', 'T', 'T', 'P', '\r', '\n'}));
    // The 6 bytes sent before the close are still delivered, so the error carries the one finished
    // line along with the end of stream.
    p.peer.reset();
    auto e = readHttpHeaders(conn);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().m_err.isEndOfStream());
    EXPECT_EQ(e.error().m_partial.m_asLines, std::vector<std::string>{"HTTP"});
}

TEST(HttpHeaders, BuildRequestAndStatusLine) {
    auto req = buildHttpRequest("GET", "/gateway",
                                {{"Host", "[2001:db8::1]:443"}, {"Upgrade", "websocket"}});
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(*req,
              "GET /gateway HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nUpgrade: websocket\r\n\r\n");

    struct Bad {
        const char* method;
        const char* target;
        HttpHeaderList headers;
    };
    // Each input would change the structure of the request: a space splits the request line, CR LF
    // starts a new line, and a colon moves the border between name and value. The last value is
    // built with an explicit length because a plain literal would end at the NUL byte.
    const Bad bad[] = {
        {"GET", "/a b", {}},
        {"GE\r\nT", "/", {}},
        {"GET", "/", {{"Host", "x\r\nInjected: 1"}}},
        {"GET", "/", {{"Bad:Name", "v"}}},
        {"GET", "/", {{"", "v"}}},
        {"GET", "/", {{"Host", std::string("a\0b", 3)}}},
    };
    for (const auto& b : bad) {
        auto r = buildHttpRequest(b.method, b.target, b.headers);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().m_kind, TransportErrorKind::InvalidArgument);
    }

    auto s = parseHttpStatusLine("HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->m_sVersion, "HTTP/1.1");
    EXPECT_EQ(s->m_nCode, 101);
    EXPECT_EQ(s->m_sReason, "Switching Protocols");
    // The reason text may be missing, but the code may not.
    EXPECT_EQ(parseHttpStatusLine("HTTP/1.0 404")->m_nCode, 404);
    // In order: no code, a code with a letter in it, a code of four digits, and a version that is
    // not HTTP.
    for (const char* line : {"HTTP/1.1", "HTTP/1.1 1x1 Bad", "HTTP/1.1 1011 X", "FTP/1.1 200 OK"}) {
        EXPECT_FALSE(parseHttpStatusLine(line).has_value()) << line;
    }
}
