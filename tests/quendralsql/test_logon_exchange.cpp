// The logon token exchange and the Connect message against a scripted
// database and a scripted mechanism: the bytes of the Assign, SSO and Connect
// messages, the credential checks before any token is sent, and the replies
// that end the logon.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/TcpConnection.h"
#include "platform/Transport.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "support/OpenDescriptors.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace testsupport;

namespace {

// The session number that the scripted replies carry. The driver must take it over from the Assign
// reply and use it in the messages that follow.
constexpr std::uint32_t kSession = 77;

// What the scripted database answers; the default is a good logon.
struct Script {
    ConfigOptions cfg;
    // Tokens of the SSO Response parcels: the Assign reply's first, then one
    // per SSO message.
    std::vector<Bytes> aServerTokens{bytesOf("S0"), bytesOf("S1"), bytesOf("S2"), bytesOf("S3")};

    // The answers to a mechanism that takes these steps: a token to each one
    // that continues, none to the one that completes it (as a database does).
    explicit Script(const std::vector<ShimDouble::Step>& aSteps = {}) {
        // Token i answers step i, and a completing step (status 0) gets an empty one. Steps with
        // status 1, 1, 0 leave "S0", "S1", "", "S3". Steps beyond the fourth have no token here.
        for (std::size_t i = 0; i < aSteps.size() && i < aServerTokens.size(); ++i) {
            if (aSteps[i].uStatus == 0)
                aServerTokens[i].clear();
        }
    }
    std::function<std::optional<Bytes>()> assignReply;  // replaces the default when set
    std::function<std::optional<Bytes>()> connectReply;
    // The Connect reply carries one LSN parcel for each entry, in this order.
    std::vector<std::uint32_t> auLSNs{4242};
    // Number of SSO messages answered so far, which picks the next token. It is atomic because the
    // handler runs on the server's side while the test holds the same script.
    std::atomic<int> nSSO{0};
};

// Answers by message kind: 10 is the configuration request, 1 Assign, 12 SSO and 3 Connect. The
// handler shares ownership of the script, so tests may still change it after making the handler,
// and clearMessage() comes first so that protected messages can be told apart too.
ScriptServer::Handler scripted(std::shared_ptr<Script> s) {
    return [s](const Bytes& raw, int) -> std::optional<Bytes> {
        const Bytes m = clearMessage(raw);
        switch (kindOf(m)) {
            case 10:
                return configReply(s->cfg);
            case 1:
                if (s->assignReply)
                    return s->assignReply();
                return response(1, kSession,
                                {assignResponseParcel(9), ssoResponseParcel(s->aServerTokens[0])});
            case 12: {
                // Counted up before use: token 0 went out with the Assign reply, so the first SSO
                // message gets token 1. If the driver sends more messages than there are tokens,
                // at() throws instead of reading past the end.
                const int n = ++s->nSSO;
                return response(12, kSession, {ssoResponseParcel(s->aServerTokens.at(n))});
            }
            case 3: {
                if (s->connectReply)
                    return s->connectReply();
                std::vector<Bytes> parcels{successParcel()};
                for (std::uint32_t u : s->auLSNs)
                    parcels.push_back(lsnParcel(u));
                // The Connect message arrives protected, so its default reply is protected as
                // well. A reply made by connectReply goes out just as that function returns it.
                return protectedMessage(response(3, kSession, parcels));
            }
            // No answer means that the server closes the connection.
            default:
                return std::nullopt;
        }
    };
}

// Logs on as alice with "secret" unless m says otherwise. Tests rely on entries of m winning,
// empty ones included, to try odd or absent credentials.
std::shared_ptr<ConParams> params(std::uint16_t uPort, ParamMap m) {
    return TestParams(std::move(m)).loopback(uPort).logon("alice", "secret").build();
}

// The expected body of an SSO request parcel: a zero byte, the step, the token's length in 16 bits
// and the token. The length is cut to 16 bits, so tokens must stay below 65536 bytes.
Bytes ssoRequestBody(std::uint8_t uStep, const std::string& sToken) {
    Bytes b{0x00, uStep};
    put16(b, static_cast<std::uint16_t>(sToken.size()));
    b.insert(b.end(), sToken.begin(), sToken.end());
    return b;
}

}  // namespace

TEST(LogonExchange, AssignTwoSSORoundsAndConnectByteForByte) {
    ScopedShim shim(true);
    // Two steps that continue and one that completes give three tokens to send: T0 inside the
    // Assign message, T1 and T2 in an SSO message each.
    shim->m_aSteps = {{1, bytesOf("T0")}, {1, bytesOf("T1")}, {0, bytesOf("T2")}};
    auto script = std::make_shared<Script>(shim->m_aSteps);
    ScriptServer server(scripted(script));

    // A double quote in the user and password and a single quote in the account show that each is
    // doubled inside its own kind of quotes.
    auto r = newQuendralConnection(params(
        server.port(), {{"user", "al\"ice"}, {"password", "se\"cret"}, {"account", "ac'ct"}}));
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con);
    quendralConnection& con = *r.con;
    EXPECT_TRUE(con.m_bLoggedOn);
    EXPECT_EQ(con.m_uSessionNumber, kSession);
    EXPECT_EQ(con.m_uHostID, 9);
    EXPECT_EQ(con.m_uLogonSequenceNumber, 4242u);

    // What the mechanism saw.
    EXPECT_EQ(shim->m_sMechName, "QN2     ");
    EXPECT_EQ(shim->m_nCharset, 191);
    EXPECT_EQ(shim->m_sInitHost, "127.0.0.1");
    EXPECT_EQ(shim->m_sInitUser, "\"al\"\"ice\"");
    EXPECT_EQ(shim->m_sInitPassword, "\"se\"\"cret\"");
    // The first call has no input, and the next two get the server's tokens. The empty answer to
    // T2 makes no fourth call.
    ASSERT_EQ(shim->m_aInputs.size(), 3u);
    EXPECT_FALSE(shim->m_aInputs[0]);
    EXPECT_EQ(*shim->m_aInputs[1], bytesOf("S0"));
    EXPECT_EQ(*shim->m_aInputs[2], bytesOf("S1"));

    const auto messages = server.received();
    ASSERT_EQ(kindsOf(messages), (std::vector<std::uint8_t>{10, 1, 12, 12, 3}));

    // Assign: request number 0, 32 zero bytes, then step 0 with the first token.
    const auto assign = parcelsOf(messages[1]);
    ASSERT_EQ(assign.size(), 2u);
    EXPECT_EQ(assign[0].first, 100);
    EXPECT_EQ(assign[0].second, Bytes(32, 0));
    EXPECT_EQ(assign[1].first, 132);
    EXPECT_EQ(assign[1].second, ssoRequestBody(0, "T0"));
    EXPECT_EQ(requestNumberOf(messages[1]), 0u);

    // SSO messages: steps 2 and 4.
    EXPECT_EQ(parcelsOf(messages[2]).at(0).second, ssoRequestBody(2, "T1"));
    EXPECT_EQ(parcelsOf(messages[3]).at(0).second, ssoRequestBody(4, "T2"));
    EXPECT_EQ(sessionOf(messages[3]), kSession);

    // Connect: the first request number of the session, its parcels in order.
    const Bytes& connect = messages[4];
    EXPECT_EQ(requestNumberOf(connect), 0u);
    EXPECT_EQ(flavorsOf(connect), (std::vector<std::uint16_t>{36, 114, 88, 3, 189}));
    const auto parcels = parcelsOf(connect);
    // User and password stand in double quotes and the account in single ones, separated by
    // commas.
    EXPECT_EQ(parcels[0].second, bytesOf("\"al\"\"ice\",\"se\"\"cret\",'ac''ct'"));
    // The first byte is 'D' when no tmode is given; the next test sets tmode to QUEN and expects
    // 'T'.
    EXPECT_EQ(parcels[1].second, (Bytes{'D', 'N', 'N', 'D', 'E', 0, 0, 0, 1, 0}));
    // "DBC/SQL" padded with blanks to 16 bytes, then eight zero bytes.
    EXPECT_EQ(parcels[2].second, (Bytes{'D', 'B', 'C', '/', 'S', 'Q', 'L', ' ', ' ', ' ', ' ', ' ',
                                        ' ', ' ', ' ', ' ', 0,   0,   0,   0,   0,   0,   0,   0}));
    const std::string sClientText(parcels[3].second.begin(), parcels[3].second.end());
    // rfind() with position 0 tests for a prefix. The text between the process id and the ending
    // checked next is left open, as it depends on where the test runs.
    EXPECT_EQ(sClientText.rfind("127.0.0.1 " + std::to_string(::getpid()) + " ", 0), 0u);
    EXPECT_EQ(sClientText.substr(sClientText.size() - 7), " 01 LSS");
    // The socket is closed directly, without a logoff exchange, since the handler has answers for
    // the logon's messages alone.
    con.m_socket->close();
}

// The level the database reports decides how the client describes itself in the Connect message: 0
// sends the client text (flavor 3), 2 the attributes (flavor 189), and 1 sends both.
TEST(LogonExchange, ClientTextAndAttributesBySupportLevel) {
    struct Case {
        std::uint8_t uSupport;
        std::vector<std::uint16_t> auFlavors;
    } aCases[] = {{0, {36, 114, 88, 3}}, {1, {36, 114, 88, 3, 189}}, {2, {36, 114, 88, 189}}};
    for (const Case& c : aCases) {
        ScopedShim shim(true);
        shim->m_aSteps = {{0, bytesOf("T0")}};
        auto script = std::make_shared<Script>(shim->m_aSteps);
        script->cfg.uClientAttributes = c.uSupport;
        script->cfg.uCheckWorkload = c.uSupport;  // also drives byte 5 of the session options
        ScriptServer server(scripted(script));
        auto r = newQuendralConnection(params(server.port(), {{"tmode", "QUEN"}}));
        ASSERT_FALSE(r.err) << r.err->text();
        const auto messages = server.received();
        // back() on an empty vector is undefined, so the test must stop here if nothing was
        // received.
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(flavorsOf(messages.back()), c.auFlavors) << int(c.uSupport);
        // Any level but 0 turns the sixth byte into the character '1', not the number 1; level 0
        // leaves it a zero byte.
        EXPECT_EQ(parcelsOf(messages.back()).at(1).second,
                  (Bytes{'T', 'N', 'N', 'D', 'E', static_cast<std::uint8_t>(c.uSupport ? '1' : 0),
                         0, 0, 1, 0}));
        r.con->m_socket->close();
    }
}

// Two ways to go from Assign straight to Connect. Either the mechanism completes with the first
// token, or its second call returns an empty token, which leaves nothing to send even though the
// status says continue.
TEST(LogonExchange, CompleteAtFirstTokenOrEmptyTokenSendsNoSSO) {
    struct Case {
        const char* sName;
        std::vector<ShimDouble::Step> aSteps;
        std::size_t uCalls;
    } aCases[] = {
        {"complete with the first token", {{0, bytesOf("T0")}}, 1},
        {"empty token ends the exchange", {{1, bytesOf("T0")}, {1, {}}}, 2},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim(true);
        shim->m_aSteps = c.aSteps;
        // In the first case the constructor empties S0, so the mechanism is called once. In the
        // second both steps continue, S0 is sent, and reading it is the second call.
        auto script = std::make_shared<Script>(shim->m_aSteps);
        ScriptServer server(scripted(script));
        auto r = newQuendralConnection(params(server.port(), {}));
        ASSERT_FALSE(r.err) << r.err->text();
        EXPECT_EQ(kindsOf(server.received()), (std::vector<std::uint8_t>{10, 1, 3}));
        EXPECT_EQ(shim->m_aInputs.size(), c.uCalls);
        r.con->m_socket->close();
    }
}

// The database's answer to the token that completed the mechanism is read too: an empty
// one is taken without a call; any other goes to the mechanism, whose refusal ends the logon
// before the Connect message, and which must stay complete with nothing to send.
TEST(LogonExchange, LastTokenIsTheMechanismsToJudge) {
    // 589824 in decimal; the error texts below show both forms.
    constexpr std::uint32_t kDefective = 0x90000;
    struct Case {
        const char* sName;
        std::vector<ShimDouble::Step> aSteps;  // the last one reads the last token
        std::vector<Bytes> aServerTokens;
        std::vector<std::uint8_t> auKinds;
        std::string sError;  // empty: the logon succeeds
    } aCases[] = {
        {"a replay refused after two rounds",
         {{1, bytesOf("T0")}, {0, bytesOf("T1")}, {kDefective, {}}},
         {bytesOf("S0"), bytesOf("S0")},
         {10, 1, 12},
         "from gss_call maj_stat=589824 (0x90000)"},
        {"refused after a first token that completed",
         {{0, bytesOf("T0")}, {kDefective, {}}},
         {Bytes(60'000, 0)},
         {10, 1},
         "from gss_call maj_stat=589824 (0x90000)"},
        {"taken by the mechanism",
         {{1, bytesOf("T0")}, {0, bytesOf("T1")}, {0, {}}},
         {bytesOf("S0"), bytesOf("S1")},
         {10, 1, 12, 3},
         ""},
        {"answered with a token",
         {{1, bytesOf("T0")}, {0, bytesOf("T1")}, {0, bytesOf("T2")}},
         {bytesOf("S0"), bytesOf("S1")},
         {10, 1, 12},
         "a logon token of 2 bytes after the logon mechanism was complete, and the mechanism "
         "answered it with a token of 2 bytes"},
        {"answered with continue",
         {{1, bytesOf("T0")}, {0, bytesOf("T1")}, {1, {}}},
         {bytesOf("S0"), bytesOf("S1")},
         {10, 1, 12},
         "and the mechanism asked for more"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim(true);
        shim->m_aSteps = c.aSteps;
        // Built without steps on purpose: given them, the constructor would empty the token after
        // the completing step, which is the very token this test is about.
        auto script = std::make_shared<Script>();
        script->aServerTokens = c.aServerTokens;
        ScriptServer server(scripted(script));
        auto r = newQuendralConnection(params(server.port(), {}));
        EXPECT_EQ(kindsOf(server.received()), c.auKinds);
        // One call for each step proves that the last token was read and no further call made. It
        // also has to hold before back() is used.
        ASSERT_EQ(shim->m_aInputs.size(), c.aSteps.size());
        // The token must arrive whole, the one of 60,000 zero bytes included.
        EXPECT_EQ(shim->m_aInputs.back(), c.aServerTokens.back());
        if (c.sError.empty()) {
            ASSERT_FALSE(r.err) << r.err->text();
            r.con->m_socket->close();
            continue;
        }
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.con);
        EXPECT_NE(r.err->text().find(c.sError), std::string::npos) << r.err->text();
        // A failed logon must release the mechanism once, neither leaving it open nor releasing it
        // twice.
        EXPECT_EQ(shim->m_nTerms, 1);
    }
}

// The mechanism's name is compared without regard to case. QN2 needs both user and password (error
// 544). LDAP fails with 545 when it has nothing at all, but logdata alone is enough for it.
TEST(LogonExchange, CredentialChecksFailBeforeAnyToken) {
    struct Case {
        const char* sName;
        std::map<std::string, std::string> mapParams;
        std::int64_t nCode;  // 0: the checks pass
    } aCases[] = {
        {"qn2 without password", {{"logmech", "qn2"}, {"password", ""}}, 544},
        {"QN2 without user", {{"logmech", "QN2"}, {"user", ""}}, 544},
        {"LDAP with nothing", {{"logmech", "LDAP"}, {"user", ""}, {"password", ""}}, 545},
        {"ldap with logdata only",
         {{"logmech", "ldap"}, {"user", ""}, {"password", ""}, {"logdata", "u@x"}},
         0},
        {"JWT is not checked", {{"logmech", "JWT"}, {"user", ""}, {"password", ""}}, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim(true);
        shim->m_aSteps = {{0, bytesOf("T0")}};
        auto script = std::make_shared<Script>(shim->m_aSteps);
        ScriptServer server(scripted(script));
        // Taken after the server has started, so that its own descriptors are in both counts and a
        // difference can only come from the connection.
        const std::size_t nFdsBefore = openDescriptorCount();
        auto r = newQuendralConnection(params(server.port(), c.mapParams));
        if (c.nCode == 0) {
            ASSERT_FALSE(r.err) << r.err->text();
            r.con->m_socket->close();
            continue;
        }
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.con);
        EXPECT_EQ(getErrorCode(r.err), c.nCode) << r.err->text();
        // The configuration request goes out before the check, so it is the one message the server
        // may have seen.
        EXPECT_EQ(kindsOf(server.received()), (std::vector<std::uint8_t>{10}));
        EXPECT_EQ(shim->m_nInitCalls, 0);
        EXPECT_TRUE(shim->m_aInputs.empty());
        EXPECT_EQ(shim->m_nTerms, 1);  // the failed session's shim state is released
        // The open closed its socket before it returned: the server sees the end of
        // the stream. The count waits for the server's own socket of the
        // connection, which its thread closes once it has seen that end.
        for (int i = 0; i < 500 && server.finished() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(server.closedByPeer(), 1);
        EXPECT_EQ(server.finished(), 1);
        EXPECT_EQ(openDescriptorCount(), nFdsBefore);
    }
}

// Each case replaces one reply, and a null function keeps the default. The Connect cases thus pass
// through a good Assign and SSO exchange before they fail.
TEST(LogonExchange, RepliesThatEndTheLogon) {
    struct Case {
        const char* sName;
        std::function<std::optional<Bytes>()> assignReply;
        std::function<std::optional<Bytes>()> connectReply;
        std::string sExpected;
    };
    const std::vector<Case> aCases = {
        {"error parcel wins over an SSO response",
         [] {
             // The failure parcel comes second, so the driver has to look through the whole reply
             // before it goes on with the token.
             return response(1, kSession,
                             {ssoResponseParcel(bytesOf("S0")), failureParcel(8017, "bad user")});
         },
         nullptr, "[Quendral Database] [Error 8017] bad user"},
        {"no SSO response", [] { return response(1, kSession, {assignResponseParcel(1)}); },
         nullptr, "The Quendral Database did not provide the expected SSO Response parcel"},
        {"SSO response whose token runs past its body",
         [] {
             // The length says 50 bytes while a single one, 'x', follows. Taking it at its word
             // would read past the parcel.
             return response(1, kSession, {parcel(134, Bytes{0, 0, 0, 0, 0, 50, 'x'})});
         },
         nullptr, "malformed SSO Response parcel"},
        {"SSO response too short for its length field",
         [] {
             return response(1, kSession, {parcel(134, Bytes{0, 0, 0})});
         },
         nullptr, "malformed SSO Response parcel"},
        {"Connect refused", nullptr,
         [] { return response(3, kSession, {failureParcel(3004, "logons are disabled")}); },
         "[Error 3004] logons are disabled"},
        {"Connect answered with something else", nullptr,
         [] { return protectedMessage(response(3, kSession, {lsnParcel(1)})); },
         "unexpected parcel"},
        // (where nothing requires protection a Connect reply in the clear is taken)
        {"Connect answered in the clear under a policy that requires protection", nullptr,
         [] {
             return response(3, kSession,
                             {successParcel(), lsnParcel(1),
                              parcel(PCLSECURITYPOLICY, Bytes{1, 1, 0, 0, 0, 0, 0, 0})});
         },
         "came unprotected in reply to a protected Connect message"},
        {"database closes during the logon", [] { return std::optional<Bytes>(); }, nullptr,
         "[Quendral SQL Driver]"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim(true);
        shim->m_aSteps = {{1, bytesOf("T0")}, {0, bytesOf("T1")}};
        auto script = std::make_shared<Script>(shim->m_aSteps);
        script->assignReply = c.assignReply;
        script->connectReply = c.connectReply;
        ScriptServer server(scripted(script));
        auto r = newQuendralConnection(params(server.port(), {}));
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.con);
        EXPECT_NE(r.err->text().find(c.sExpected), std::string::npos) << r.err->text();
        // The driver closed its socket: the server sees the end of the
        // stream (unless it closed first itself).
        const bool bServerClosed = c.assignReply && !c.assignReply();
        for (int i = 0; i < 100 && !bServerClosed && server.closedByPeer() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // If the server closed first, it never sees the end of the stream from the driver, and the
        // count stays 0.
        EXPECT_EQ(server.closedByPeer(), bServerClosed ? 0 : 1);
    }
}

// When the mechanism reports generated credentials, user and password are left out of the logon
// text. Their commas stay if an account follows (,,'acct'), and without an account the parcel is
// empty.
TEST(LogonExchange, GeneratedCredentialsAndLastLSN) {
    struct Case {
        std::string sAccount;
        std::string sExpected;
    } aCases[] = {{"acct", ",,'acct'"}, {"", ""}};
    for (const Case& c : aCases) {
        ScopedShim shim(true);
        shim->m_aSteps = {{0, bytesOf("T0")}};
        shim->m_uGenCred = 1;
        auto script = std::make_shared<Script>(shim->m_aSteps);
        // Two LSN parcels in one Connect reply: the later one, 6, must be kept.
        script->auLSNs = {5, 6};
        ScriptServer server(scripted(script));
        auto r = newQuendralConnection(params(server.port(), {{"account", c.sAccount}}));
        ASSERT_FALSE(r.err) << r.err->text();
        EXPECT_EQ(parcelsOf(server.received().back()).at(0).second, bytesOf(c.sExpected));
        EXPECT_EQ(r.con->m_uLogonSequenceNumber, 6u);
        r.con->m_socket->close();
    }
}

// The mechanism fails while it is being set up, before it makes a token, so no Assign message may
// follow the configuration request. The status 1215 shows up in the error as 0x4BF.
TEST(LogonExchange, ShimFailuresAreSecurityErrors) {
    ScopedShim shim(true);
    shim->m_uInitStatus = 1215;
    auto script = std::make_shared<Script>(shim->m_aSteps);
    ScriptServer server(scripted(script));
    auto r = newQuendralConnection(params(server.port(), {}));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("[Quendral Security]"), std::string::npos) << r.err->text();
    EXPECT_NE(r.err->text().find("from gss_init maj_stat=1215 (0x4BF)"), std::string::npos)
        << r.err->text();
    EXPECT_EQ(kindsOf(server.received()), (std::vector<std::uint8_t>{10}));
}

// For krb5 and QNNEGO the mechanism gets the host's name found by reverse lookup; for JWT it gets
// the host parameter unchanged.
TEST(LogonExchange, ServiceHostNameFromReverseLookupForKerberos) {
    // The expected name: the resolver's first name for the address without
    // trailing dots, or the host parameter when the lookup fails.
    auto names = platform::lookupAddr("127.0.0.1");
    std::string sExpected = "127.0.0.1";
    if (names && !names->empty()) {
        sExpected = names->front();
        // A name such as "localhost." becomes "localhost"; the check for an empty string comes
        // first, as back() must not be called on one.
        while (!sExpected.empty() && sExpected.back() == '.')
            sExpected.pop_back();
    }
    struct Case {
        const char* sMech;
        std::string sHost;
    } aCases[] = {{"krb5", sExpected}, {"QNNEGO", sExpected}, {"JWT", "127.0.0.1"}};
    for (const Case& c : aCases) {
        ScopedShim shim(true);
        shim->m_aSteps = {{0, bytesOf("T0")}};
        auto script = std::make_shared<Script>(shim->m_aSteps);
        ScriptServer server(scripted(script));
        auto r = newQuendralConnection(params(server.port(), {{"logmech", c.sMech}}));
        ASSERT_FALSE(r.err) << r.err->text();
        EXPECT_EQ(shim->m_sInitHost, c.sHost) << c.sMech;
        r.con->m_socket->close();
    }
}
