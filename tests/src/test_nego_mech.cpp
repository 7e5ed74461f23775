// QNNEGO: the configured list, a client against a server in process over the
// real QN2 (the other mechanisms are fakes without context slots), the
// context-level token steps, the negotiation log and the status texts.
#include <string>

#include "gssp2qnnego/nego_internal.h"
#include "test_qn2_util.h"

namespace {

using namespace qn2_test;
using qnnego::NegContext;

// Builds the string from the byte range, so its length comes from the buffer and neither a missing
// terminator nor an embedded zero byte matters.
std::string Text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Turns a dotted OID into the encoded bytes that the negotiation lists keep in m_abyMechOid. The
// tests use it both for mechanisms the code knows and for made-up ones such as 1.2.3.4.
Bytes OidBytes(const char* dotted) {
    OM_uint32 minor = 0;
    OM_uint32 len = 0;
    unsigned char* der = nullptr;
    gssp_oidstr_to_oidder(&minor, 0, 0, dotted, &len, &der);
    Bytes out(der, der + len);
    // The library hands over the encoded block as plain heap memory, so it goes back with free and
    // not with gssp_release_buffer. The bytes were copied to out first.
    std::free(der);
    return out;
}

// Yields "?" when the lookup fails or gives no name. A std::string must not be built from a null
// pointer, and the "?" then shows up as an ordinary mismatch in the comparing test.
std::string MechNameOf(const qngss_OID_desc* oid) {
    const char* name = nullptr;
    OM_uint32 minor = 0;
    return gssp_oid_to_mechstr(&minor, oid, &name) == 0 && name != nullptr ? name : "?";
}

// The negotiation-log text among a context's user properties (record 20).
std::string NegLogOf(qngss_ctx_id_t ctx) {
    qngss_buffer_desc props{0, nullptr};
    OM_uint32 minor = 0;
    if (QNNEGO_inquire_properties_for_user(&minor, ctx, &props) != 0)
        return {};
    const Bytes b = Take(&props);
    // Walks records that start with three 16-bit fields: id, record length and text length. The
    // condition guarantees that all six bytes are there before they are read.
    for (std::size_t pos = 0; pos + 6 <= b.size();) {
        std::uint16_t id = 0;
        std::uint16_t len = 0;
        std::uint16_t text = 0;
        // The fields are copied out with memcpy because a record can start at an odd offset. They
        // are read in the byte order of the machine.
        std::memcpy(&id, &b[pos], 2);
        std::memcpy(&len, &b[pos + 2], 2);
        std::memcpy(&text, &b[pos + 4], 2);
        // The length counts from the start of the record, so it cannot be below the four bytes of
        // id and length. A length of 0 would leave pos where it is and loop forever, and one past
        // the end would lead out of the buffer.
        if (len < 4 || pos + len > b.size())
            break;
        if (id == QNNEGO_DATA_NEGLOG)
            return std::string(b.begin() + pos + 6, b.begin() + pos + 6 + text);
        // Steps over a record of another kind: one at offset 0 with length 30 puts the next at
        // offset 30.
        pos += len;
    }
    // An empty string also stands for a failed query or a malformed record, so a test that
    // searches for a text simply does not find it.
    return {};
}

// Holds one client context, one server context and one client credential. Client and Server
// advance their side by one leg and keep the handle between calls, so a test can run a normal
// exchange or put a forged token between two legs.
class NegoTest : public Qn2Test {
protected:
    // Puts the real QNNEGO_init into the vector table after the base class has set up its own
    // state. The tests then load a configuration with UseBuiltin, directly or through
    // AnswerToUnknown.
    void SetUp() override {
        Qn2Test::SetUp();
        qngss_init::SetVectorEntryForTests("QNNEGO_init", QNNEGO_init);
    }
    Leg AnswerToUnknown(std::size_t uUnknown, std::size_t& uListed);
    // Deletes the contexts before the credential they were started with, and both before the base
    // class tears down. Null handles are skipped, because some tests use one side only and a
    // failed test can stop at any leg.
    void TearDown() override {
        OM_uint32 minor = 0;
        for (qngss_ctx_id_t* p : {&m_client, &m_server}) {
            if (*p != nullptr)
                QNNEGO_delete_sec_context(&minor, p, nullptr);
        }
        if (m_cred != nullptr)
            QNNEGO_release_cred(&minor, &m_cred);
        Qn2Test::TearDown();
    }

    // An initiator credential over a logon text (none: no credential).
    void Credential(const char* logon) {
        // The descriptor wants a non-const pointer, hence the cast, and its length leaves out the
        // terminating zero. A failing ASSERT below returns from this helper, not from the test
        // that called it.
        qngss_buffer_desc text{std::strlen(logon), const_cast<char*>(logon)};
        qngss_name_t name = nullptr;
        OM_uint32 minor = 0;
        ASSERT_EQ(gssp_import_name(&minor, &text, GSS_C_NT_QNAT_MECHDATA_UTF8, &name), 0u);
        ASSERT_EQ(QNNEGO_acquire_cred(&minor, name, 0xFFFFFFFF, nullptr, QNGSS_C_INITIATE, &m_cred,
                                      nullptr, nullptr),
                  0u)
            << std::hex << minor;
        // The imported name belongs to this helper, so it is released here and not in TearDown.
        gssp_release_name(&minor, &name);
    }

    // Runs one initiator leg. An empty input on a null m_client starts the negotiation, and later
    // calls continue on the handle the first one stored. Without a call to Credential, m_cred is
    // null and no explicit credential is passed.
    Leg Client(const Bytes& in) {
        Leg leg;
        qngss_buffer_desc input = View(in);
        qngss_buffer_desc output{0, nullptr};
        leg.major =
            QNNEGO_init_sec_context(&leg.minor, m_cred, &m_client, nullptr, nullptr, 0, 0, nullptr,
                                    &input, &m_clientMech, &output, &leg.flags, &leg.time);
        leg.out = Take(&output);
        return leg;
    }
    // Runs one acceptor leg on m_server, which the first call fills in. No acceptor credential is
    // passed.
    Leg Server(const Bytes& in) {
        Leg leg;
        qngss_buffer_desc input = View(in);
        qngss_buffer_desc output{0, nullptr};
        leg.major =
            QNNEGO_accept_sec_context(&leg.minor, &m_server, nullptr, &input, nullptr, nullptr,
                                      &m_serverMech, &output, &leg.flags, &leg.time, nullptr);
        leg.out = Take(&output);
        return leg;
    }

    // Runs the exchange until both sides stop asking for more; false on a failure.
    bool Negotiate() {
        // The client speaks first, so its opening leg has no input. Each round then gives the
        // client's token to the server and the server's answer back to the client.
        Leg c = Client({});
        bool serverDone = false;
        // The bound keeps two sides that go on answering each other from hanging the test. Running
        // out of rounds counts as a failure.
        for (int round = 0; round < 8; ++round) {
            if (QNGSS_ERROR(c.major))
                return false;
            // With nothing left to send the exchange is over, and it succeeded only if this client
            // leg completed and the server had completed in the round before.
            if (c.out.empty())
                return c.major == 0 && serverDone;
            const Leg s = Server(c.out);
            if (QNGSS_ERROR(s.major))
                return false;
            serverDone = s.major == 0;
            // A silent server ends the exchange too. The client is not called again, so its last
            // leg must already have completed.
            if (s.out.empty())
                return serverDone && c.major == 0;
            c = Client(s.out);
        }
        return false;
    }

    // Looks behind the opaque handle to read or force negotiation state. The cast holds only for a
    // handle made by QNNEGO, and m_client must not be null, so a client leg has to come first.
    NegContext& ClientCtx() { return static_cast<qnnego::QnnegoSecCtx*>(m_client)->m_negCtx; }

    qngss_cred_id_t m_cred = nullptr;
    qngss_ctx_id_t m_client = nullptr;
    qngss_ctx_id_t m_server = nullptr;
    // The legs write these two OID pointers and the fixture reads them without releasing them.
    qngss_OID m_clientMech = nullptr;
    qngss_OID m_serverMech = nullptr;
};

TEST_F(NegoTest, ConfiguredListPutsAuthenticatingMechanismsFirstByRank) {
    UseBuiltin();
    std::vector<std::string> names;
    for (const auto& m : qnnego::settings().m_aList)
        names.push_back(MechNameOf(m.m_pOid));
    // Comparing the whole vector catches a missing or an extra mechanism as well as a wrong order.
    EXPECT_EQ(names, (std::vector<std::string>{"JWT", "KRB5", "ldap", "QN2"}));
}

TEST_F(NegoTest, DisabledKerberosLeavesTheList) {
    // Must be set before UseBuiltin, since the list read below is the result of loading the
    // configuration. KRB5 drops out and the other three keep their order.
    secinit_test::g_fake.uKrbMinor = 0xA100012B;
    UseBuiltin();
    std::vector<std::string> names;
    for (const auto& m : qnnego::settings().m_aList)
        names.push_back(MechNameOf(m.m_pOid));
    EXPECT_EQ(names, (std::vector<std::string>{"JWT", "ldap", "QN2"}));
}

// Pins how ties are resolved. Ranks 40 (b), 40 (c) and 30 (a) start in the order b, c, a.
// Exchanging the smaller a with b at the front gives a, c, b, where a stable sort would give a, b,
// c. Replacing the algorithm with a stable one would therefore change the list.
TEST(NegoOrder, EqualRanksKeepTheExchangePassOrder) {
    qngss_OID_desc a{1, nullptr}, b{2, nullptr}, c{3, nullptr};
    std::vector<qnnego::ConfiguredMech> list = {
        {&b, 0, 1, 0, 0, 40}, {&c, 1, 1, 0, 0, 40}, {&a, 2, 1, 0, 0, 30}, {&a, 3, 0, 0, 0, 10}};
    qnnego::OrderNegMechList(list);
    EXPECT_EQ(list[0].m_pOid, &a);
    EXPECT_EQ(list[1].m_pOid, &c);
    EXPECT_EQ(list[2].m_pOid, &b);
    // Two entries share the OID a, so the index tells them apart. The entry whose third field is 0
    // ends up last although its rank of 10 is the lowest.
    EXPECT_EQ(list[3].m_nMechIndex, 3);
}

TEST_F(NegoTest, ClientAgainstServerSelectsQn2) {
    UseBuiltin();
    Credential("authcid=alice password=Secr3t-pw");
    // Both logs are printed on failure, because Negotiate returns no more than true or false.
    ASSERT_TRUE(Negotiate()) << NegLogOf(m_client) << NegLogOf(m_server);
    ASSERT_NE(m_clientMech, nullptr);
    EXPECT_EQ(MechNameOf(m_clientMech), "QN2");
    EXPECT_EQ(MechNameOf(m_serverMech), "QN2");

    // Protection goes through the selected mechanism both ways.
    const Bytes msg = {'s', 'e', 'l', 'e', 'c', 't'};
    qngss_buffer_desc in = View(msg);
    qngss_buffer_desc wrapped{0, nullptr};
    qngss_buffer_desc clear{0, nullptr};
    int conf = 0;
    OM_uint32 minor = 0;
    // The arguments ask for confidentiality with QOP 0. The client wraps and the server unwraps,
    // so the call has to reach matching QN2 contexts behind both negotiation handles.
    ASSERT_EQ(QNNEGO_wrap(&minor, m_client, 1, 0, &in, &conf, &wrapped), 0u) << std::hex << minor;
    ASSERT_EQ(QNNEGO_unwrap(&minor, m_server, &wrapped, &clear, &conf, nullptr), 0u)
        << std::hex << minor;
    EXPECT_EQ(Take(&clear), msg);
    // Unwrapping leaves the token with the caller, so it is released here, while Take has already
    // dealt with the clear text.
    gssp_release_buffer(nullptr, &wrapped);

    // The fakes have no context slots: rejected with the framework's status and sent along.
    const std::string log = NegLogOf(m_client);
    EXPECT_NE(log.find("QNNEGO Negotiation Log"), std::string::npos);
    // The expected texts pin the column layout of the log. Several literals are split inside a run
    // of blanks, so the blanks on both sides of a split count when a line is edited.
    EXPECT_NE(log.find("Record 0: QNNEGO_init_sec_context call 1\n"
                       "   Text:             QNNEGO_INT_GetNegMechList: Mechanism is available "
                       "for negotiation\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("   Mechanism:        JWT\n   MechState:        Rejected\n   MechReason:  "
                       "     GSSAPI Error\n   GSS MajorStatus:  00100000\n   GSS MinorStatus:  "
                       "E1000067\n   GSS MinorStatusText:  (display_status function not "
                       "available)\n"),
              std::string::npos)
        << log;
    // The log writes the OID as the hex of its encoded bytes and not in dotted decimal, unlike the
    // strings given to OidBytes.
    EXPECT_NE(log.find("QNNEGO_INT_SelectMechanism: A mechanism has been selected\n"
                       "   Mechanism OID:    2b.06.01.04.01.81.3f.01.87.74.01.01.09\n"
                       "   Mechanism:        QN2\n   MechState:        Selected\n"),
              std::string::npos)
        << log;
    // Never the password or the authentication id.
    EXPECT_EQ(log.find("Secr3t"), std::string::npos);
    EXPECT_EQ(log.find("alice"), std::string::npos);
    EXPECT_EQ(NegLogOf(m_server).find("Secr3t"), std::string::npos);
}

TEST_F(NegoTest, WithoutAuthenticationIdOrSingleSignOnNothingIsUsable) {
    UseBuiltin();
    // Credential is not called, so the client has neither an authentication id nor a logon text
    // and must depend on single sign-on.
    const Leg c = Client({});
    EXPECT_EQ(c.major, QNGSS_S_FAILURE);
    EXPECT_EQ(c.minor, qnnego::kMinorNoMechs);
    EXPECT_TRUE(c.out.empty());
    // The failed first leg keeps its context. Otherwise there would be no handle left from which
    // to read the log that explains the failure.
    ASSERT_NE(m_client, nullptr);
    EXPECT_EQ(ClientCtx().m_nNegState, qnnego::kNegReject);
    const std::string log = NegLogOf(m_client);
    EXPECT_NE(log.find("QNNEGO_INT_SetAuthInfo: SSO required but not supported by mechanism"),
              std::string::npos);
    EXPECT_NE(log.find("   MechReason:       Single Sign-On Required\n"), std::string::npos);
}

TEST_F(NegoTest, ProtectionAndQueriesBeforeCompletion) {
    UseBuiltin();
    Credential("authcid=alice password=pw");
    const Leg c = Client({});
    // The negotiation is now half open: a context exists, but no mechanism has been selected, so
    // there is nothing a wrap could be passed on to.
    ASSERT_EQ(c.major, QNGSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(c.minor, qnnego::kMinorContinue);
    const Bytes msg = {1};
    qngss_buffer_desc in = View(msg);
    qngss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    EXPECT_EQ(QNNEGO_wrap(&minor, m_client, 1, 0, &in, nullptr, &out), QNGSS_S_FAILURE);
    EXPECT_EQ(minor, qnnego::kMinorMechUnavailable);
    OM_uint32 flags = 0;
    qngss_OID mech = nullptr;
    // Both start at the opposite of the expected result, so the checks below also show that the
    // query wrote them.
    int local = 0;
    int open = 1;
    EXPECT_EQ(QNNEGO_inquire_context(&minor, m_client, nullptr, nullptr, nullptr, &mech, &flags,
                                     &local, &open),
              0u);
    EXPECT_EQ(flags, 48u);
    // Before a selection the query reports the negotiation mechanism itself and not one of the
    // candidates.
    EXPECT_EQ(MechNameOf(mech), "QNNEGO");
    EXPECT_EQ(local, 1);
    EXPECT_EQ(open, 0);
    // A second NegTokenInit cannot be written; unknown kinds are refused both ways.
    NegContext& ctx = ClientCtx();
    // Set by hand so that the context counts as past its first token, the one place where an init
    // token may be written.
    ctx.m_uTokenNum = 1;
    EXPECT_EQ(qnnego::ConstructOutputToken(&minor, qnnego::kTokenInit, &ctx, &out),
              QNGSS_S_FAILURE);
    EXPECT_EQ(minor, qnnego::kMinorInitNotFirst);
    EXPECT_EQ(qnnego::ConstructOutputToken(&minor, 3, &ctx, &out), QNGSS_S_FAILURE);
    EXPECT_EQ(minor, qnnego::kMinorBadTokenType);
    // The input has content, so the refusal below is due to the unknown kind 3 and not to an empty
    // buffer.
    const Bytes some = {0xE1, 0x00};
    qngss_buffer_desc someIn = View(some);
    EXPECT_EQ(qnnego::ProcessInputToken(&minor, 3, &someIn, &ctx), QNGSS_S_FAILURE);
    EXPECT_EQ(minor, qnnego::kMinorBadTokenType);
    qngss_buffer_desc empty{0, nullptr};
    // The top byte is the GSS-API calling error: 01 for an input that cannot be read, and 02
    // further down for an output that cannot be written.
    EXPECT_EQ(qnnego::ProcessInputToken(&minor, qnnego::kTokenResp, &empty, &ctx), 0x010D0000u);
    EXPECT_EQ(minor, qnnego::kMinorInvalidInput);
    EXPECT_EQ(qnnego::ConstructOutputToken(&minor, qnnego::kTokenResp, &ctx, nullptr), 0x020D0000u);
    EXPECT_EQ(minor, qnnego::kMinorNullBuffer);
    // Once the peer completed, nothing more is written.
    ctx.m_nNegStateFromPeer = qnnego::kNegCompleted;
    EXPECT_EQ(qnnego::ConstructOutputToken(&minor, qnnego::kTokenResp, &ctx, &out), 0u);
    // Success with a length of zero tells the caller that there is no token to send.
    EXPECT_EQ(out.length, 0u);
}

TEST_F(NegoTest, ServerResponsesThatCannotBeTaken) {
    UseBuiltin();
    Credential("authcid=alice password=pw");
    ASSERT_EQ(Client({}).major, QNGSS_S_CONTINUE_NEEDED);
    const Bytes qn2 = OidBytes(secinit_test::kQn2Oid);
    const Bytes unknown = OidBytes("1.2.3.4");
    // Builds a well-formed response that lists QN2 as available, with the state and the selected
    // mechanism of the caller's choice. The refusals below thus come from what the response says
    // and not from how it is encoded.
    auto resp = [&](std::int32_t state, const Bytes& selected) {
        std::vector<qnnego::NegMech> list(1);
        list[0].m_abyMechOid = qn2;
        list[0].m_nMechState = qnnego::kMechAvailable;
        return *qnnego::EncodeNegTokenResp(list, state, selected, 1);
    };
    // Completed naming a mechanism this side does not know.
    Leg c = Client(resp(qnnego::kNegCompleted, unknown));
    EXPECT_EQ(c.major, QNGSS_S_FAILURE);
    EXPECT_EQ(c.minor, qnnego::kMinorSelectedNotFound);
    // Completed naming QN2, whose context here is not established yet.
    c = Client(resp(qnnego::kNegCompleted, qn2));
    EXPECT_EQ(c.major, QNGSS_S_FAILURE);
    EXPECT_EQ(c.minor, qnnego::kMinorNoAuthIdWithSso);
    // The server rejected the negotiation: said so, not taken for more to come (nor found
    // out later, when a message is to be protected).
    c = Client(resp(qnnego::kNegReject, {}));
    EXPECT_EQ(c.major, QNGSS_S_FAILURE);
    EXPECT_EQ(c.minor, qnnego::kMinorPeerRejected);
    EXPECT_TRUE(c.out.empty());
    EXPECT_STREQ(qnnegoerrtostr(c.minor),
                 "The peer rejected the QNNEGO negotiation: it accepts none of the mechanisms "
                 "offered.");
}

// A client that completed the negotiation has read all the server sends: the server
// answers the completing token with nothing. Any token after that (garbage, a replay of
// the server's response, a well-formed response) is refused and leaves the client complete.
TEST_F(NegoTest, CompletedClientRefusesAnyFurtherToken) {
    UseBuiltin();
    Credential("authcid=alice password=pw");
    Bytes lastResp;
    Leg c = Client({});
    // Runs the legs by hand instead of through Negotiate, because the server's last response is
    // needed again below.
    for (int round = 0; round < 8 && c.major == QNGSS_S_CONTINUE_NEEDED; ++round) {
        const Leg s = Server(c.out);
        ASSERT_FALSE(QNGSS_ERROR(s.major)) << std::hex << s.minor;
        lastResp = s.out;
        c = Client(s.out);
    }
    ASSERT_EQ(c.major, 0u) << std::hex << c.minor;
    ASSERT_FALSE(c.out.empty());  // this side completed first and says so
    const Leg s = Server(c.out);
    ASSERT_EQ(s.major, 0u) << std::hex << s.minor;
    ASSERT_TRUE(s.out.empty());

    // A complete response naming the mechanism that really was selected: the most plausible of the
    // late tokens, and still one too many.
    std::vector<qnnego::NegMech> list(1);
    list[0].m_abyMechOid = OidBytes(secinit_test::kQn2Oid);
    list[0].m_nMechState = qnnego::kMechAvailable;
    const auto completed =
        qnnego::EncodeNegTokenResp(list, qnnego::kNegCompleted, list[0].m_abyMechOid, 1);
    ASSERT_TRUE(completed) << std::hex << completed.error();
    // Differs from the plain replay by one trailing zero byte.
    Bytes respThenMore = lastResp;
    respThenMore.push_back(0);
    const std::pair<const char*, Bytes> rows[] = {
        {"garbage", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
        {"the server's response again", lastResp},
        {"the server's response and one byte more", respThenMore},
        {"a completed response naming QN2", *completed},
        {"one zero byte", Bytes{0}},
    };
    // The tokens are tried in turn on one completed context, so the state is checked after each to
    // show that no refusal has disturbed it for the next.
    for (const auto& [name, token] : rows) {
        SCOPED_TRACE(name);
        const Leg leg = Client(token);
        EXPECT_EQ(leg.major, 0x00090000u) << std::hex << leg.minor;
        EXPECT_EQ(leg.minor, qnnego::kMinorAfterEstablished) << std::hex << leg.minor;
        EXPECT_TRUE(leg.out.empty());
        EXPECT_EQ(ClientCtx().m_nNegState, qnnego::kNegCompleted);
    }
    // An empty input is not a further token: the completed client reports success again and sends
    // nothing.
    const Leg none = Client({});
    EXPECT_EQ(none.major, 0u) << std::hex << none.minor;
    EXPECT_TRUE(none.out.empty());
    EXPECT_EQ(MechNameOf(m_clientMech), "QN2");
    EXPECT_STREQ(qnnegoerrtostr(qnnego::kMinorAfterEstablished),
                 "Invalid request is made after context is established.");
}

TEST_F(NegoTest, ServerRefusesAnInitInRequestMicState) {
    UseBuiltin();
    // The init token is built by hand so that it can carry the request-MIC state. It is the first
    // token of a fresh server, and no client or credential takes part.
    std::vector<qnnego::NegMech> list(1);
    list[0].m_abyMechOid = OidBytes(secinit_test::kQn2Oid);
    list[0].m_nMechState = qnnego::kMechAvailable;
    qnnego::NegTokenInit init;
    init.m_nNegState = qnnego::kNegRequestMic;
    init.m_abyAuthenticationId = {'a'};
    const auto token = qnnego::EncodeNegTokenInit(list, init);
    ASSERT_TRUE(token.has_value());
    const Leg s = Server(*token);
    EXPECT_EQ(s.major, QNGSS_S_FAILURE);
    EXPECT_EQ(s.minor, qnnego::kMinorNegStateUnsupported);
}

TEST_F(NegoTest, UnknownPeerMechanismIsRejectedAndSentBack) {
    UseBuiltin();
    Credential("authcid=alice password=pw");
    const Leg c1 = Client({});
    ASSERT_EQ(c1.major, QNGSS_S_CONTINUE_NEEDED);
    const Leg s1 = Server(c1.out);
    ASSERT_EQ(s1.major, QNGSS_S_CONTINUE_NEEDED) << std::hex << s1.minor;
    // The server's answer with one more mechanism that only it knows.
    auto resp = qnnego::DecodeNegTokenResp(s1.out, 0);
    ASSERT_TRUE(resp.has_value());
    qnnego::NegMech other;
    other.m_abyMechOid = OidBytes("1.2.3.4");
    other.m_nMechState = qnnego::kMechAvailable;
    // Adds the foreign mechanism to a genuine answer, so the rest of the token is what the client
    // expects and the negotiation can go on.
    resp->m_aNegMech.push_back(other);
    const Leg c = Client(*qnnego::EncodeNegTokenResp(resp->m_aNegMech, resp->m_nNegState, {},
                                                     resp->m_nIsPolicyApplied));
    ASSERT_FALSE(QNGSS_ERROR(c.major)) << std::hex << c.minor;
    const auto back = qnnego::DecodeNegTokenResp(c.out, 0);
    ASSERT_TRUE(back.has_value());
    // Without this flag a reply that left the mechanism out would pass, because the checks in the
    // loop would not run.
    bool found = false;
    for (const auto& m : back->m_aNegMech) {
        if (m.m_abyMechOid == other.m_abyMechOid) {
            found = true;
            EXPECT_EQ(m.m_nMechState, qnnego::kMechRejected);
            EXPECT_EQ(m.m_nMechReason, qnnego::kReasonNotAtClient);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_NE(NegLogOf(m_client).find("QNNEGO_INT_ProcessNegMech: Peer reports a mechanism not "
                                      "known locally"),
              std::string::npos);
}

TEST(NegoLog, RecordLayoutAndGrowth) {
    // Works on a bare context with no configuration or mechanism behind it. InitNegLog has to come
    // before the first entry.
    NegContext ctx;
    ctx.m_bInitiator = true;
    OM_uint32 minor = 0;
    ASSERT_EQ(qnnego::InitNegLog(&minor, &ctx), 0u);
    qnnego::NegMech krb;
    krb.m_abyMechOid = OidBytes(secinit_test::kKrbOid);
    krb.m_nMechState = qnnego::kMechRejected;
    krb.m_nMechReason = qnnego::kReasonGssError;
    krb.m_uGssMajorStatus = 0x000D0000;
    krb.m_uGssMinorStatus = 0xE30002C0;
    krb.m_abyGssMinorStatusText = {'n', 'o', ' ', 't', 'k', 't'};
    ASSERT_EQ(qnnego::NegLogEntry(&minor, "rejected", &krb, nullptr, &ctx), 0u);
    ASSERT_EQ(qnnego::NegLogEntry(&minor, "plain", nullptr, nullptr, &ctx), 0u);
    // A mechanism without an OID is refused, and the refused entry leaves no record: the count
    // below stays at two.
    qnnego::NegMech noOid;
    EXPECT_EQ(qnnego::NegLogEntry(&minor, "x", &noOid, nullptr, &ctx), QNGSS_S_FAILURE);
    EXPECT_EQ(minor, qnnego::kMinorBadMechOid);
    ASSERT_EQ(ctx.m_log.m_aRecords.size(), 2u);

    const std::string first = qnnego::FormatOneNegLogRecord(ctx.m_log.m_aRecords[0], 0);
    EXPECT_NE(first.find("Record 0: QNNEGO_init_sec_context call 1\n   Text:             "
                         "rejected\n   Mechanism OID:    2a.86.48.86.f7.12.01.02.02\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("   GSS MajorStatus:  000D0000\n   GSS MinorStatus:  E30002C0\n   GSS "
                         "MinorStatusText:  no tkt\n   IsCtxEstablished: FALSE\n"),
              std::string::npos)
        << first;
    const std::string second = qnnego::FormatOneNegLogRecord(ctx.m_log.m_aRecords[1], 1);
    // The second record was logged without a mechanism, so no mechanism line may appear in it, not
    // even an empty one.
    EXPECT_EQ(second.find("Mechanism"), std::string::npos);
    // The expected text stops right after the label of the elapsed time, because the value differs
    // from run to run.
    EXPECT_NE(second.find("   Text:             plain\n   IsPolicyApplied:  FALSE\n   NegState: "
                          "        Incomplete\n   NegStateFromPeer: Incomplete\n   Elapsed "
                          "Time:     "),
              std::string::npos)
        << second;

    // Two records exist already, so this adds 62 and fills the log exactly to its capacity of 64.
    // The next entry makes it grow by 16, to 80.
    while (ctx.m_log.m_aRecords.size() < 64)
        qnnego::NegLogEntry(&minor, nullptr, nullptr, nullptr, &ctx);
    EXPECT_EQ(ctx.m_log.m_uMaxCount, 64u);
    qnnego::NegLogEntry(&minor, nullptr, nullptr, nullptr, &ctx);
    EXPECT_EQ(ctx.m_log.m_uMaxCount, 80u);
    // An entry with neither text nor mechanism nor any other detail is still recorded, with this
    // warning as its text.
    EXPECT_EQ(ctx.m_log.m_aRecords.back().m_sText,
              "QNNEGO_INT_NegLogEntry: ***WARNING*** No information provided for logging.");

    qngss_buffer_desc text{0, nullptr};
    ASSERT_EQ(qnnego::GetNegLog(&minor, &ctx, 0, &text), 0u);
    const std::string all(static_cast<const char*>(text.value), text.length);
    gssp_release_buffer(nullptr, &text);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(all.rfind("\nQNNEGO Negotiation Log\n\n\nPackage: QuenGSS\nVersion: 17.20.00.0", 0),
              0u);
    // Numbering starts at 0, so the 65th record, the one that made the log grow, is number 64.
    EXPECT_NE(all.find("Record 64: "), std::string::npos);

    // A log that was set up but never written to still gives a text, with a sentence in place of
    // the records.
    NegContext none;
    ASSERT_EQ(qnnego::InitNegLog(&minor, &none), 0u);
    ASSERT_EQ(qnnego::GetNegLog(&minor, &none, 0, &text), 0u);
    const std::string empty(static_cast<const char*>(text.value), text.length);
    gssp_release_buffer(nullptr, &text);
    EXPECT_NE(empty.find("\nNo records found in Negotiation Log.\n\n"), std::string::npos);
}

TEST_F(NegoTest, StatusTexts) {
    UseBuiltin();
    qngss_OID own = qnnego::settings().m_pOid;
    qngss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    // Starts at 7 so that the check for 0 below shows the call has reset it: there is no further
    // part of the message to fetch.
    OM_uint32 context = 7;
    ASSERT_EQ(QNNEGO_display_status(&minor, 0xE3000406, 2, own, &context, &out), 0u);
    EXPECT_EQ(Text(Take(&out)),
              "The QNNEGO security mechanism could not find any mechanisms available for "
              "negotiation.");
    EXPECT_EQ(context, 0u);
    // Three refusals follow: a code without a text, a code of another component, and a known code
    // asked for as type 1, a GSS-API major status, instead of type 2, a mechanism status.
    EXPECT_EQ(QNNEGO_display_status(&minor, 0xE3000190, 2, own, &context, &out),
              QNGSS_S_BAD_STATUS);
    EXPECT_EQ(minor, 0xA3000403u);
    EXPECT_EQ(QNNEGO_display_status(&minor, 0xE1000067, 2, own, &context, &out),
              QNGSS_S_BAD_STATUS);
    EXPECT_EQ(QNNEGO_display_status(&minor, 0xE3000406, 1, own, &context, &out),
              QNGSS_S_BAD_STATUS);
    EXPECT_EQ(std::string(qnnegoerrtostr(0xE300040C)),
              "An INIT Token can only be generated as the first Client token.  ");
    // An unknown code gives "?" and not a null pointer, so callers can use the result as a string.
    EXPECT_EQ(std::string(qnnegoerrtostr(0xE30003E9)), "?");
    // Small internal numbers are mapped to full status codes where a mapping exists, as for 16,
    // while 11 comes back unchanged.
    EXPECT_EQ(QNNEGO_INT_mapper(16), 0xE300042Au);
    EXPECT_EQ(QNNEGO_INT_mapper(11), 11u);
}


// The client's answer to a server answer that adds uUnknown mechanisms only the server knows
// to its list; uListed: how many the server's answer lists.
Leg NegoTest::AnswerToUnknown(std::size_t uUnknown, std::size_t& uListed) {
    UseBuiltin();
    Credential("authcid=alice password=pw");
    const Leg c1 = Client({});
    EXPECT_EQ(c1.major, QNGSS_S_CONTINUE_NEEDED);
    const Leg s1 = Server(c1.out);
    EXPECT_EQ(s1.major, QNGSS_S_CONTINUE_NEEDED) << std::hex << s1.minor;
    auto resp = qnnego::DecodeNegTokenResp(s1.out, 0);
    EXPECT_TRUE(resp.has_value());
    if (!resp)
        return {};
    for (std::size_t i = 0; i < uUnknown; ++i) {
        qnnego::NegMech other;
        // The running number makes the OIDs distinct, 1.2.3.4.0, 1.2.3.4.1 and so on, so that they
        // count as separate mechanisms.
        other.m_abyMechOid = OidBytes(("1.2.3.4." + std::to_string(i)).c_str());
        other.m_nMechState = qnnego::kMechAvailable;
        resp->m_aNegMech.push_back(other);
    }
    // Counts the server's own mechanisms too, so it is larger than uUnknown. This total is what
    // the client's bound applies to.
    uListed = resp->m_aNegMech.size();
    return Client(*qnnego::EncodeNegTokenResp(resp->m_aNegMech, resp->m_nNegState, {},
                                              resp->m_nIsPolicyApplied));
}

// A server's answer that lists many mechanisms only it knows, within the list's bound: every
// one is taken, rejected and sent back (the client's work one lookup and one log record
// each).
TEST_F(NegoTest, APeerListUpToItsBoundIsTakenWhole) {
    std::size_t uListed = 0;
    const Leg c = AnswerToUnknown(200, uListed);
    // Ties the test to the constant: if the bound were lowered below this list, the test would
    // stop here instead of failing further down for a reason that is harder to see.
    ASSERT_LE(uListed, qnnego::kMaxNegMechs);
    ASSERT_FALSE(QNGSS_ERROR(c.major)) << std::hex << c.minor;
    const auto back = qnnego::DecodeNegTokenResp(c.out, 0);
    ASSERT_TRUE(back.has_value());
    // The reason has to be checked as well as the state, since mechanisms known to the client can
    // also be rejected, but for other reasons.
    std::size_t uRejected = 0;
    for (const auto& m : back->m_aNegMech)
        if (m.m_nMechState == qnnego::kMechRejected && m.m_nMechReason == qnnego::kReasonNotAtClient)
            ++uRejected;
    EXPECT_EQ(uRejected, 200u);
}

// A list past the bound (a hostile server's thousands of mechanisms) is refused whole before
// any of it is merged: the negotiation fails at once.
TEST_F(NegoTest, APeerListPastItsBoundIsRefused) {
    std::size_t uListed = 0;
    const Leg c = AnswerToUnknown(3000, uListed);
    // Makes sure that the list really is past the bound, so that the refusal below is due to its
    // length.
    ASSERT_GT(uListed, qnnego::kMaxNegMechs);
    EXPECT_EQ(c.major, QNGSS_S_FAILURE);
    EXPECT_EQ(c.minor, qnnego::kMinorBadNegMech) << std::hex << c.minor;
}

}  // namespace
