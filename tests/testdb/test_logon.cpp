// Logon through a plugged-in acceptor, protected messages, Logoff, and elicited uploads.
#include <gtest/gtest.h>

#include <atomic>

#include "support/RawClient.h"
#include "support/TestServer.h"

using namespace rawclient;

namespace {

// A toy mechanism: two rounds of fixed tokens, then protection by XOR with a marker byte.
class ToyAcceptor : public testdb::SecurityAcceptor {
public:
    // A small state machine over m_nRound: "hello" in round 0 answers "chal" and leaves the
    // exchange open, then "proof" in round 1 completes it with an empty answer token. A token out
    // of turn is an error and leaves the round as it was, so after completion nothing further is
    // accepted.
    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override {
        const std::string s(token.begin(), token.end());
        if (m_nRound == 0 && s == "hello") {
            m_nRound = 1;
            return Step{{'c', 'h', 'a', 'l'}, false};
        }
        if (m_nRound == 1 && s == "proof") {
            m_nRound = 2;
            return Step{{}, true};
        }
        return std::unexpected("unexpected token '" + s + "'");
    }
    // Reverses wrap: the 'W' marker is checked and dropped, and the remaining bytes are XORed with
    // 0x5A. An empty token or another first byte is an error, which the junk-token test below
    // depends on.
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> t) override {
        if (t.empty() || t[0] != 'W') {
            return std::unexpected("not a protected token");
        }
        std::vector<std::uint8_t> out(t.begin() + 1, t.end());
        for (auto& b : out) {
            b ^= 0x5A;
        }
        return out;
    }
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> c,
                                                               bool bConfidential) override {
        s_bLastWrapConfidential = bConfidential;
        std::vector<std::uint8_t> out{'W'};
        for (auto b : c) {
            out.push_back(b ^ 0x5A);
        }
        return out;
    }

    // Static because the server creates its acceptors through a factory and the tests hold no
    // pointer to them. Being atomic, it can be written on one thread and read on another. It keeps
    // the value of the latest wrap across instances.
    static inline std::atomic<bool> s_bLastWrapConfidential{false};

private:
    int m_nRound = 0;
};

// Builds the protected form of a finished message. The first 24 bytes stay readable, with bit 0x80
// set in byte 1. The rest of the header and the body become one token, 'W' followed by the XORed
// bytes, starting at offset 24. The message must have its full 52-byte header, or the length below
// would wrap around.
Bytes protect(Bytes m) {
    Bytes out(m.begin(), m.begin() + 24);
    out[1] |= 0x80;
    out.push_back('W');
    for (std::size_t i = 24; i < m.size(); ++i) {
        out.push_back(m[i] ^ 0x5A);
    }
    // The length counts what follows the first 52 bytes, so the marker makes it one larger than
    // the original body: a 152-byte message becomes 153 bytes and n is 101. Its four bytes are not
    // adjacent: the high half goes to offsets 3 and 4, the low half to 8 and 9.
    const auto n = static_cast<std::uint32_t>(out.size() - 52);
    out[3] = static_cast<std::uint8_t>(n >> 24);
    out[4] = static_cast<std::uint8_t>(n >> 16);
    out[8] = static_cast<std::uint8_t>(n >> 8);
    out[9] = static_cast<std::uint8_t>(n);
    return out;
}

// The client's counterpart to ToyAcceptor::wrap, installed as m_unprotect. It receives the token
// alone, without the clear header bytes, and returns nullopt when the marker is absent.
std::optional<Bytes> unprotect(const Bytes& t) {
    if (t.empty() || t[0] != 'W') {
        return std::nullopt;
    }
    Bytes out(t.begin() + 1, t.end());
    for (auto& b : out) {
        b ^= 0x5A;
    }
    return out;
}

// The body is a zero byte, the step, a 16-bit token length and the token, so "hello" gives 9
// bytes. The step is left to the caller so that tests can send it out of order.
Bytes ssoReq(std::uint8_t uStep, const std::string& sToken) {
    Bytes b = {0, uStep};
    put16(b, static_cast<std::uint16_t>(sToken.size()));
    putText(b, sToken);
    return parcel(132, b);
}

// The message is both stored in out and returned as a copy; the tests use out. The credential goes
// in exactly as given, so callers write its quotes themselves. The text parcel 3 has to come
// before the attributes parcel 189, because the server checks that order.
Bytes connectParcels(const std::string& sCredential, Bytes& out) {
    Bytes logon;
    putText(logon, sCredential);
    Bytes sessopt = {'T', 'N', 'N', 'D', 'E', 0, 0, 0, 1, 0};
    Bytes connect;
    putText(connect, "DBC/SQL         ");
    put32(connect, 0);
    put16(connect, 0);
    put16(connect, 0);
    // the client text and the client attributes (the server's default support level 1)
    Bytes text;
    putText(text, "localhost 1 tester test_logon 01 LSS");
    Bytes attributes;
    put16(attributes, 0);
    put16(attributes, 0);
    out = message(1, 3, 0,
                  {parcel(36, logon), parcel(114, sessopt), parcel(88, connect), parcel(3, text),
                   parcel(189, attributes)});
    return out;
}

// A server that checks credentials and demands protection. The password contains a double quote so
// that the logon string has to escape it. The factory returns a new ToyAcceptor on each call,
// since one that has finished its rounds would refuse the next client's "hello".
std::unique_ptr<testdb::Server> logonServer() {
    return startTestServer([](testdb::ServerOptions& o) {
        o.m_bTrust = false;
        o.m_mapUsers["alice"] = "s3cr\"et";
        o.m_acceptorFactory = [] { return std::make_unique<ToyAcceptor>(); };
        o.m_settings.m_uSecurityRequired = 1;
        o.m_settings.m_uConfidentialityRequired = 1;
    });
}

// Config, Assign and one SSO round; returns the client ready for the Connect message.
std::unique_ptr<RawClient> exchangeTokens(testdb::Server& server) {
    auto c = RawClient::connectPlain(server.dbsPort());
    EXPECT_TRUE(c && c->config());
    // Google Test's ASSERT macros return without a value and cannot be used in a function that
    // returns a pointer. Failures are therefore recorded with EXPECT, and nullptr tells the caller
    // to stop.
    if (!c) {
        return nullptr;
    }
    // The client needs this before the first protected reply arrives, which is the answer to the
    // Connect message. The exchange itself runs in the clear.
    c->m_unprotect = unprotect;
    EXPECT_TRUE(c->send(1, 0, {parcel(100, Bytes(32, 0)), ssoReq(0, "hello")}));
    auto r = c->receive();
    EXPECT_TRUE(r);
    if (!r) {
        return nullptr;
    }
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{101, 134}));
    EXPECT_NE(r->uSession, 0u);
    const Bytes* assign = r->find(101);
    // The size check comes first because the 16-bit value is read at offsets 92 and 93, so the
    // body needs at least 94 bytes.
    EXPECT_TRUE(assign && assign->size() >= 94 && get16(&(*assign)[92]) == 1);
    const Bytes* sso = r->find(134);
    // Six bytes precede the token, so the four letters of "chal" make a body of 10.
    EXPECT_TRUE(sso && sso->size() == 10 && std::string(sso->begin() + 6, sso->end()) == "chal");
    // Client steps are even numbers: 0 went with the Assign message, so the next is 2. The
    // acceptor completes with an empty token, yet the server still answers with parcel 134.
    EXPECT_TRUE(c->send(12, 0, {ssoReq(2, "proof")}));
    r = c->receive();
    EXPECT_TRUE(r && r->find(134));
    return c;
}

}  // namespace

TEST(TestDbLogon, TokenExchangeConnectProtectedRequestsAndLogoff) {
    auto server = logonServer();
    ASSERT_TRUE(server);
    auto c = exchangeTokens(*server);
    ASSERT_TRUE(c);
    Bytes m;
    // A quote inside a quoted part is doubled: "s3cr""et" in the logon string stands for the
    // stored password s3cr"et.
    connectParcels("\"alice\",\"s3cr\"\"et\"", m);
    ASSERT_TRUE(c->sendRaw(protect(m)));
    auto r = c->receive();
    ASSERT_TRUE(r);
    // the reply to a protected message comes protected, with the security policy
    ASSERT_EQ(r->uClass, 0x82);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 206, 12}));
    // logonServer sets both requirements to 1, and the expected policy body begins with two ones.
    EXPECT_EQ(*r->find(206), (Bytes{1, 1, 0, 0, 0, 0, 0, 0}));
    Bytes text;
    putText(text, "SELECT 'protected'");
    Bytes limit;
    put32(limit, 100000);
    ASSERT_TRUE(c->sendRaw(protect(
        message(1, 5, 1, {parcel(85, optionsBody(false)), parcel(69, text), parcel(153, limit)}))));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uClass, 0x82);
    EXPECT_EQ(r->uRequest, 1u);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    // Index 2 is parcel 10, the record, as the flavor list above has established. Three bytes come
    // before the text.
    EXPECT_EQ(std::string(r->aParcels[2].body.begin() + 3, r->aParcels[2].body.end()), "protected");
    EXPECT_TRUE(ToyAcceptor::s_bLastWrapConfidential);
    // the security policy wants protection: an unprotected request is refused in the clear
    ASSERT_TRUE(c->start(2, "SELECT 1"));
    r = c->receive();
    ASSERT_TRUE(r);
    // Class 2 rather than 0x82: the refusal itself is not protected. The Logoff that follows
    // succeeds, which shows that the refusal does not end the session.
    EXPECT_EQ(r->uClass, 2);
    ASSERT_TRUE(r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8013);
    EXPECT_EQ(failureOf(*r->find(9)).sMessage,
              "The security policy of this session requires protected messages; the Start "
              "message was not protected");
    ASSERT_TRUE(c->sendRaw(protect(message(1, 8, 3, {parcel(37)}))));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 12}));
    EXPECT_TRUE(c->peerClosed());

    // the password never reaches the journal
    for (const auto& e : server->journal().entries()) {
        // The search uses the part of the password before its quote, so a match does not depend on
        // how the dump escapes the quote.
        EXPECT_EQ(e.dump().find("s3cr"), std::string::npos) << e.dump();
    }
}

TEST(TestDbLogon, ConnectChecksTheUsersPassword) {
    auto server = logonServer();
    ASSERT_TRUE(server);
    struct Case {
        const char* sCredential;
        bool bAccepted;
    };
    const Case aCases[] = {
        {"\"alice\",\"s3cr\"\"et\"", true}, {"\"alice\",\"s3cret\"", false},   {"\"alice\"", false},
        {"\"bob\",\"s3cr\"\"et\"", false},  {"\"alice\",\"s3cr\"\"et", false},  // unterminated
    };
    // Wrong password, missing password, unknown user and unterminated quote must give the same
    // code and text, so the reply does not reveal which check failed. Each case opens a new
    // connection and runs its own token exchange before the Connect message.
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sCredential);
        auto c = exchangeTokens(*server);
        ASSERT_TRUE(c);
        Bytes m;
        connectParcels(k.sCredential, m);
        ASSERT_TRUE(c->sendRaw(protect(m)));
        auto r = c->receive();
        ASSERT_TRUE(r);
        if (k.bAccepted) {
            EXPECT_EQ(r->flavors().front(), 8);
        } else {
            ASSERT_TRUE(r->find(9));
            EXPECT_EQ(failureOf(*r->find(9)).uCode, 8017);
            EXPECT_EQ(failureOf(*r->find(9)).sMessage,
                      "The UserId, Password or Account is invalid.");
        }
    }
}

TEST(TestDbLogon, ConnectBeforeTheExchangeCompletesIsRefused) {
    auto server = logonServer();
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(c && c->config());
    Bytes m;
    connectParcels("\"alice\",\"s3cr\"\"et\"", m);
    // Sent without protect because no mechanism has been agreed yet. The refusal is 8018, distinct
    // from the 8017 of bad credentials, and the connection stays open for the Assign message
    // below.
    ASSERT_TRUE(c->sendRaw(m));
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8018);
    // a wrong token ends the exchange with the logon failure
    ASSERT_TRUE(c->send(1, 0, {parcel(100, Bytes(32, 0)), ssoReq(0, "nope")}));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8017);
}

TEST(TestDbLogon, TrustedConnectAndLogoff) {
    auto server = startTestServer(
        [](testdb::ServerOptions& o) { o.m_settings.m_uLogonSequenceNumber = 4711; });
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(c && c->config());
    Bytes m;
    connectParcels("\"anyone\"", m);
    ASSERT_TRUE(c->sendRaw(m));
    auto r = c->receive();
    ASSERT_TRUE(r);
    // No parcel 206 here, unlike the protected logon: the reply carries the logon sequence number
    // in parcel 89 instead. A quoted name without a password is enough.
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 89, 12}));
    EXPECT_EQ(get32(r->find(89)->data()), 4711u);
    // logged on: the in-transaction bit follows BT
    ASSERT_TRUE(c->start(1, "BT"));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uFlags & 1, 1);
    ASSERT_TRUE(c->start(2, "ET"));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uFlags & 1, 0);
    ASSERT_TRUE(c->send(8, 3, {parcel(37)}));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 12}));
    EXPECT_TRUE(c->peerClosed());
}

TEST(TestDbElicit, DeferredLobIsUploadedInChunks) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(c && c->config());
    ASSERT_TRUE(c->start(1, "CREATE TABLE l (n INTEGER, c CLOB)"));
    ASSERT_TRUE(c->receive());
    // INTEGER 7 and a deferred CLOB (420, nullable 421) bound by token 1
    Bytes info;
    // A column count, then a type and a length for each column. The CLOB's length is 4 because the
    // row holds its 32-bit token, not its data.
    put16(info, 2);
    put16(info, 497);
    put16(info, 4);
    put16(info, 421);
    put16(info, 4);
    Bytes row = {0x00};
    put32(row, 7);
    put32(row, 1);
    ASSERT_TRUE(c->start(2, "INSERT INTO l VALUES (?, ?)", {parcel(71, info), parcel(68, row)}));
    auto r = c->receive();
    ASSERT_TRUE(r);
    // The INSERT does not finish yet. The server first asks for the data of token 1, and the
    // statement's own success arrives after the last chunk.
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{150}));
    EXPECT_EQ(get32(r->aParcels[0].body.data()), 1u);
    // The first chunk starts with an 8-byte length field, left at zero here; later chunks carry
    // data alone.
    Bytes first(8, 0);
    putText(first, "hello ");
    // Chunks go out under request number 2, the number of the INSERT they belong to.
    ASSERT_TRUE(c->send(13, 2, {parcel(140, first)}, 2));
    r = c->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{152}));
    Bytes second;
    putText(second, "world");
    // Parcel 141 marks the end of the data. Without it the server would answer 152 again and wait
    // for another chunk.
    ASSERT_TRUE(c->send(13, 2, {parcel(140, second), parcel(141)}, 2));
    r = c->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 11, 12}));
    EXPECT_EQ(successOf(r->aParcels[0].body).uCount, 1u);
    ASSERT_TRUE(c->start(3, "SELECT c FROM l WHERE n = 7"));
    r = c->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    const Bytes& rec = r->aParcels[2].body;
    // The record has one leading byte, an 8-byte length and then the text at offset 9. The length
    // is 6 + 5 = 11, so the first chunk's length field was not stored as data.
    EXPECT_EQ(get64(&rec[1]), 11u);
    EXPECT_EQ(std::string(rec.begin() + 9, rec.end()), "hello world");
}

TEST(TestDbElicit, SomethingElseThanAChunkEndsTheUpload) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(c && c->config());
    ASSERT_TRUE(c->start(1, "CREATE TABLE l (c CLOB)"));
    ASSERT_TRUE(c->receive());
    Bytes info;
    put16(info, 1);
    put16(info, 421);
    put16(info, 4);
    Bytes row = {0x00};
    put32(row, 1);
    ASSERT_TRUE(c->start(2, "INSERT INTO l VALUES (?)", {parcel(71, info), parcel(68, row)}));
    ASSERT_TRUE(c->receive());
    ASSERT_TRUE(c->send(13, 2, {parcel(140, Bytes{1, 2})}, 2));  // shorter than the length field
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8019);
    // The failed upload must leave the session usable and no row behind, so the count is 0.
    ASSERT_TRUE(c->start(3, "SELECT COUNT(*) FROM l"));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(get32(&r->aParcels[2].body[1]), 0u);
}

TEST(TestDbLogon, StrictServerRefusesWhatADatabaseRefuses) {
    // client configuration bodies
    struct ConfigCase {
        const char* sName;
        Bytes body;
        const char* sProblem;
    };
    const Bytes whole = clientConfigParcel();
    // The first four bytes are the parcel header, which parcel() adds again when the body is sent.
    const Bytes good(whole.begin() + 4, whole.end());
    Bytes twice = good;
    twice.insert(twice.end(), {0, 4, 0, 0});
    // Items are a 16-bit number, a 16-bit length and the contents. In "past the end", item 1
    // announces 9 bytes but one follows; in "twice", an empty item 4 is appended to a body that
    // already has one.
    const ConfigCase aConfig[] = {
        {"lead", Bytes{0, 0, 0, 2, 0, 1, 0, 0}, "it does not begin with 00 00 00 01"},
        {"past the end", Bytes{0, 0, 0, 1, 0, 1, 0, 9, 'x'}, "item 1 runs past the parcel"},
        {"twice", twice, "item 4 comes twice"},
        {"no version", Bytes{0, 0, 0, 1, 0, 4, 0, 0}, "the client version item is missing"},
    };
    // The same bodies go to both kinds of server: the strict one refuses them with the exact
    // problem, the lenient one answers with its normal configuration reply, parcel 43.
    for (const bool bStrict : {true, false}) {
        auto server =
            startTestServer([&](testdb::ServerOptions& o) { o.m_settings.m_bStrict = bStrict; });
        ASSERT_TRUE(server);
        for (const ConfigCase& k : aConfig) {
            SCOPED_TRACE(k.sName);
            auto c = RawClient::connectPlain(server->dbsPort());
            ASSERT_TRUE(c && c->send(10, 0, {parcel(166, k.body)}));
            auto r = c->receive();
            ASSERT_TRUE(r);
            if (!bStrict) {
                EXPECT_EQ(r->flavors().front(), 43);
                continue;
            }
            ASSERT_TRUE(r->find(9));
            EXPECT_EQ(failureOf(*r->find(9)).uCode, 8019);
            EXPECT_EQ(failureOf(*r->find(9)).sMessage,
                      std::string("Malformed client configuration: ") + k.sProblem);
        }
    }

    // SSO steps: 0 in the Assign message, then 2, 4, ...
    auto server = logonServer();
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(c && c->config());
    ASSERT_TRUE(c->send(1, 0, {parcel(100, Bytes(32, 0)), ssoReq(2, "hello")}));
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).sMessage,
              "The SSO request of the Assign message must be step 0, not step 2");
    // The refused step does not use up the exchange: the same connection can start again with step
    // 0. The error after the next request, which expects step 2, confirms that this one was taken.
    ASSERT_TRUE(c->send(1, 0, {parcel(100, Bytes(32, 0)), ssoReq(0, "hello")}));
    ASSERT_TRUE(c->receive());
    ASSERT_TRUE(c->send(12, 0, {ssoReq(4, "proof")}));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).sMessage,
              "SSO request step 4 out of order: step 2 was expected");

    // after the exchange the Connect message must come protected; a token that cannot be
    // unprotected is refused without taking its bytes for a request number
    c = exchangeTokens(*server);
    ASSERT_TRUE(c);
    Bytes m;
    connectParcels("\"alice\",\"s3cr\"\"et\"", m);
    ASSERT_TRUE(c->sendRaw(m));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8013);
    Bytes junk = protect(m);
    // Offset 24 is where protect places the marker, so unwrap fails while the clear header stays
    // valid.
    junk[24] = 'X';  // not this mechanism's token
    ASSERT_TRUE(c->sendRaw(junk));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(r->uClass, 2);
    // The request number lies in the part that could not be unprotected, so the reply uses 0.
    EXPECT_EQ(r->uRequest, 0u);
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8019);
}

TEST(TestDbLogon, ConnectParcelsFollowTheClientAttributesSupport) {
    struct Case {
        int nSupport;
        std::vector<std::uint16_t> aTail;
        bool bAccepted;
    };
    // Level 0 wants the text parcel 3 alone, level 1 wants 3 and then 189, level 2 wants 189
    // alone. Reversing the pair at level 1 is refused, and level 3 is refused here with neither
    // parcel.
    const Case aCases[] = {
        {0, {3}, true},      {0, {3, 189}, false}, {0, {189}, false},
        {1, {3, 189}, true}, {1, {3}, false},      {1, {189, 3}, false},
        {2, {189}, true},    {2, {3, 189}, false}, {3, {}, false},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.nSupport);
        // The level belongs to the server's configuration, so each case starts its own server.
        auto server = startTestServer([&](testdb::ServerOptions& o) {
            o.m_settings.m_jConfig["ClientAttributesParcelSupport"] = k.nSupport;
        });
        ASSERT_TRUE(server);
        auto c = RawClient::connectPlain(server->dbsPort());
        ASSERT_TRUE(c && c->config());
        Bytes logon;
        putText(logon, "\"anyone\"");
        Bytes connect;
        putText(connect, "DBC/SQL         ");
        connect.resize(24, 0);
        std::vector<Bytes> a = {parcel(36, logon),
                                parcel(114, Bytes{'T', 'N', 'N', 'D', 'E', 0, 0, 0, 1, 0}),
                                parcel(88, connect)};
        for (std::uint16_t u : k.aTail) {
            a.push_back(parcel(u, u == 3 ? Bytes{'h'} : Bytes{0, 0, 0, 0}));
        }
        ASSERT_TRUE(c->send(3, 0, a));
        auto r = c->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->flavors().front(), k.bAccepted ? 8 : 9);
    }
}

TEST(TestDbLogon, TrustModeAnswersALogoffLikeAnyRequest) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(c && c->config());
    // No Connect message has been sent: configuration alone is enough for the Logoff to be
    // answered, after which the server closes the connection.
    ASSERT_TRUE(c->send(8, 1, {parcel(37)}));
    auto r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 12}));
    EXPECT_TRUE(c->peerClosed());
}
