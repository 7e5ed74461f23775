// NegMech / NegMechList / NegTokenInit / NegTokenResp codec.
#include "gssp2qnnego/nego_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using qnnego::Bytes;
using qnnego::NegMech;

// DER contents of 1.2.840.113554.1.2.2.
const Bytes kKrbOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
// Differs from kKrbOid in length, 8 bytes against 9, and already in the first byte, so the two
// cannot be confused by a partial comparison.
const Bytes kOtherOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01};

// Builds an entry that qualifies for a list as it stands: available, changed and local, with no
// statuses, token or text. Tests then alter just the field they are about.
NegMech Entry(const Bytes& oid, std::int32_t state = qnnego::kMechAvailable, bool changed = true) {
    NegMech m;
    m.m_abyMechOid = oid;
    m.m_nMechState = state;
    m.m_nMechReason = qnnego::kReasonAvailable;
    m.m_bMechStateChanged = changed;
    m.m_bMechLocal = true;
    return m;
}

// Takes the characters without a terminating null byte, so lengths in expected encodings equal the
// visible text.
Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Wraps contents in one [PRIVATE tag] element (short lengths only).
Bytes Elem(std::uint8_t tag, bool constructed, const Bytes& contents) {
    // 0xC0 marks the private class and 0xE0 adds the constructed bit, so Elem(2, false, ...)
    // starts with 0xC2 and Elem(0, true, ...) with 0xE0. The tag must stay below 31, the value
    // that announces a multi-byte tag.
    Bytes out{static_cast<std::uint8_t>((constructed ? 0xE0 : 0xC0) + tag)};
    // One length byte holds at most 127; from 0x80 on, DER reads it as the start of a long-form
    // length.
    out.push_back(static_cast<std::uint8_t>(contents.size()));
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
// Joins finished elements without adding a header, to form the contents of a constructed element
// or input with bytes after its end.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(NegMechEncode, KerberosExampleBytes) {
    // The outer length 0x11 is 17: 11 bytes for the OID element and 3 each for state and reason.
    // Statuses, token and text are absent because the entry has none.
    const Bytes expected = {0xE0, 0x11, 0xC0, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12,
                            0x01, 0x02, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x01};
    EXPECT_EQ(qnnego::EncodeNegMech(Entry(kKrbOid)), expected);
}

TEST(NegMechEncode, StatusWordsAsSigned32Bits) {
    NegMech m = Entry(kKrbOid, qnnego::kMechRejected);
    m.m_nMechReason = qnnego::kReasonGssError;
    // The two words show both signed cases. 0x000D0000 drops its leading zero byte and takes three
    // bytes; 0xE30002C0 has its top bit set, counts as negative and fits in four, where an
    // unsigned reading would need a fifth byte of zero in front.
    m.m_uGssMajorStatus = 0x000D0000;
    m.m_uGssMinorStatus = 0xE30002C0;
    m.m_abyGssMinorStatusText = B("bad");
    const Bytes out = qnnego::EncodeNegMech(m);
    const Bytes minorItem = {0xC4, 0x04, 0xE3, 0x00, 0x02, 0xC0};
    const Bytes majorItem = {0xC3, 0x03, 0x0D, 0x00, 0x00};
    // Searching for the items leaves their position in the encoding open; only their bytes are
    // fixed here.
    EXPECT_NE(std::search(out.begin(), out.end(), minorItem.begin(), minorItem.end()), out.end());
    EXPECT_NE(std::search(out.begin(), out.end(), majorItem.begin(), majorItem.end()), out.end());
    auto back = qnnego::DecodeNegMech(out);
    ASSERT_TRUE(back.has_value()) << std::hex << back.error();
    // Reading must turn the negative integer back into the same unsigned word.
    EXPECT_EQ(back->m_uGssMinorStatus, 0xE30002C0u);
    EXPECT_EQ(back->m_uGssMajorStatus, 0x000D0000u);
    EXPECT_EQ(back->m_abyGssMinorStatusText, B("bad"));
}

TEST(NegMechEncode, OptionalFieldsFollowTheirConditions) {
    // Unchanged, small major, no token/sso: only OID and state.
    NegMech m = Entry(kKrbOid, qnnego::kMechAvailable, false);
    // Only the lower 16 bits are set. GSS-API keeps supplementary information there and errors
    // above, so the writer does not count this major as an error and leaves the statuses out.
    m.m_uGssMajorStatus = 0x0000FFFF;
    // The length 0x0E is 14: 11 bytes of OID element and 3 of state. The reason is missing
    // although the entry holds one, because the state is not marked as changed.
    EXPECT_EQ(qnnego::EncodeNegMech(m),
              Cat({Bytes{0xE0, 0x0E}, Elem(0, false, kKrbOid), Elem(1, false, {0x01})}));
    // Token and sso id depend only on being filled, so they are sent even for an unchanged entry.
    m.m_abyToken = B("tok");
    m.m_abySsoAuthenticationId = B("sso");
    auto back = qnnego::DecodeNegMech(qnnego::EncodeNegMech(m));
    ASSERT_TRUE(back.has_value());
    // The entry had kReasonAvailable, but the reason was not sent, and the reader leaves 0 for a
    // missing one.
    EXPECT_EQ(back->m_nMechReason, 0);
    EXPECT_EQ(back->m_abyToken, B("tok"));
    EXPECT_EQ(back->m_abySsoAuthenticationId, B("sso"));
}

TEST(NegMechDecode, RequiredAndOptionalFields) {
    const Bytes oid = Elem(0, false, kKrbOid);
    const Bytes state = Elem(1, false, {0x03});
    // Tags 3, 4 and 5 carry the major status, the minor status and the status text. Reason 2
    // requires all three of them; for other reasons they may be missing.
    const Bytes status =
        Cat({Elem(3, false, {0x0D, 0x00, 0x00}), Elem(4, false, {0x01}), Elem(5, false, B("x"))});
    // The refusals fall into three kinds: a required field is missing, an integer is empty or
    // longer than four bytes, or the framing is wrong. An unknown private tag such as 9 is
    // skipped, while an element of the universal class, like the plain INTEGER 02 01 00, makes the
    // record invalid.
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
    } cases[] = {
        {"minimal", Cat({oid, state}), true},
        {"any order", Cat({state, Elem(2, false, {0x05}), oid}), true},
        {"reason 2 with statuses", Cat({oid, state, Elem(2, false, {0x02}), status}), true},
        {"reason 2 without statuses", Cat({oid, state, Elem(2, false, {0x02})}), false},
        {"reason 2 without text",
         Cat({oid, state, Elem(2, false, {0x02}), Elem(3, false, {0x0D, 0x00, 0x00}),
              Elem(4, false, {0x01})}),
         false},
        {"reason 6 without statuses", Cat({oid, state, Elem(2, false, {0x06})}), true},
        {"unknown tag ignored", Cat({oid, state, Elem(9, false, {0x00})}), true},
        {"no oid", state, false},
        {"no state", oid, false},
        {"empty integer", Cat({oid, Elem(1, false, {})}), false},
        {"integer over 32 bits", Cat({oid, Elem(1, false, {0x01, 0, 0, 0, 0})}), false},
        {"constructed state", Cat({oid, Elem(1, true, {})}), false},
        {"universal child", Cat({oid, state, Bytes{0x02, 0x01, 0x00}}), false},
        {"child overruns", Cat({oid, Bytes{0xC1, 0x05, 0x01}}), false},
    };
    for (const Case& c : cases) {
        auto r = qnnego::DecodeNegMech(Elem(0, true, c.body));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        // error() may be asked only of a result without a value, so a wrongly accepted row is
        // reported by the line above and skipped here.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), qnnego::kMinorBadNegMech) << c.name;
        }
    }
}

// Found by fuzz_nego_codec: reason 2 (GSS-API error) with a major status of 0x3A, which is no
// error. The writer leaves the status fields out for such a major, so the record written back
// would not read again; the reader refuses it instead.
TEST(NegMechDecode, GssErrorWithoutAnErrorMajorIsRefused) {
    // The six elements take 3 + 3 + 3 + 2 + 3 + 3 = 17 bytes, matching the length 0x11, and the
    // required and status fields are all there. The refusal therefore does not come from a missing
    // field or a wrong length.
    const Bytes fuzzed = {0xE0, 0x11, 0xC0, 0x01, 0x01, 0xC4, 0x01, 0x01, 0xC2, 0x01,
                          0x02, 0xC5, 0x00, 0xC3, 0x01, 0x3A, 0xC1, 0x01, 0xC2};
    auto r = qnnego::DecodeNegMech(fuzzed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), qnnego::kMinorBadNegMech);

    // The smallest error major reads and survives a round trip with its statuses.
    NegMech m = Entry(kKrbOid, qnnego::kMechRejected);
    // The text stays empty here. Since the reader refuses reason 2 without tag 5, the round trip
    // also shows that the writer sends an empty text element instead of dropping it.
    m.m_nMechReason = qnnego::kReasonGssError;
    m.m_uGssMajorStatus = qnnego::kMajorStatusSent;
    m.m_uGssMinorStatus = 1;
    auto back = qnnego::DecodeNegMech(qnnego::EncodeNegMech(m));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->m_uGssMajorStatus, qnnego::kMajorStatusSent);
    EXPECT_EQ(back->m_uGssMinorStatus, 1u);
    // Any other reason keeps accepting status fields of any value.
    m.m_nMechReason = 6;
    m.m_uGssMajorStatus = 0x3A;
    EXPECT_TRUE(qnnego::DecodeNegMech(qnnego::EncodeNegMech(m)).has_value());
}

TEST(NegMechList, WritesQualifyingEntriesOnceAndClearsChange) {
    // The first entry qualifies because it is available, the second does not because it is
    // rejected and unchanged; hence one entry is read back.
    std::vector<NegMech> list = {Entry(kKrbOid), Entry(kOtherOid, qnnego::kMechRejected, false)};
    auto first = qnnego::EncodeNegMechList(list);
    ASSERT_TRUE(first.has_value());
    // Encoding writes to the caller's list: it clears the flag of what it sent, so calling it has
    // an effect on the next message.
    EXPECT_FALSE(list[0].m_bMechStateChanged);
    auto decoded = qnnego::DecodeNegMechList(*first);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0].m_abyMechOid, kKrbOid);

    // Available entries stay in every list; a rejected one only after a change.
    list[0].m_nMechState = qnnego::kMechRejected;
    // The state was set by hand while the flag is still clear from the first encoding, so nothing
    // qualifies. Code that changes a state must also set m_bMechStateChanged if the peer is to
    // hear of a rejection.
    auto none = qnnego::EncodeNegMechList(list);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), qnnego::kMinorNothingToEncode);
}

TEST(NegMechList, DecodeErrors) {
    const Bytes mech = qnnego::EncodeNegMech(Entry(kKrbOid));
    // A well-formed list without entries has its own minor, while no input at all counts as a
    // malformed record. In the broken second mech, 0xE0 0x02 announces two bytes and one follows;
    // the good first entry does not save the list.
    struct Case {
        const char* name;
        Bytes der;
        std::uint32_t minor;
    } cases[] = {
        {"empty list", Elem(0, true, {}), qnnego::kMinorListEmpty},
        {"primitive outer", Elem(0, false, mech), qnnego::kMinorBadNegMech},
        {"broken second mech", Elem(0, true, Cat({mech, Bytes{0xE0, 0x02, 0xC0}})),
         qnnego::kMinorBadNegMech},
        {"empty input", {}, qnnego::kMinorBadNegMech},
    };
    for (const Case& c : cases) {
        auto r = qnnego::DecodeNegMechList(c.der);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.minor) << c.name;
    }
}

// The plain case without sso, which is why it carries an authentication id: the writer demands one
// unless sso is set.
qnnego::NegTokenInit InitToken() {
    qnnego::NegTokenInit t;
    t.m_nNegState = qnnego::kNegIncomplete;
    t.m_abyAuthenticationId = B("alice");
    t.m_abyUserName = B("user");
    t.m_abyProfileName = B("prof");
    return t;
}

TEST(NegTokenInit, RoundTrip) {
    std::vector<NegMech> list = {Entry(kKrbOid), Entry(kOtherOid)};
    // The mechanisms come from the list argument, not from the token's m_aNegMech, which InitToken
    // leaves empty; the reader fills that member.
    auto der = qnnego::EncodeNegTokenInit(list, InitToken());
    ASSERT_TRUE(der.has_value());
    // Private constructed tag 0 marks an init token; a response starts with 0xE1.
    EXPECT_EQ((*der)[0], 0xE0);
    auto t = qnnego::DecodeNegTokenInit(*der);
    ASSERT_TRUE(t.has_value()) << std::hex << t.error();
    EXPECT_EQ(t->m_aNegMech.size(), 2u);
    EXPECT_EQ(t->m_nNegState, qnnego::kNegIncomplete);
    EXPECT_EQ(t->m_abyAuthenticationId, B("alice"));
    EXPECT_EQ(t->m_nIsSso, 0);
    EXPECT_EQ(t->m_abyUserName, B("user"));
    EXPECT_EQ(t->m_abyProfileName, B("prof"));

    // With sso the authentication id has to stay empty, since the writer refuses the two together.
    qnnego::NegTokenInit sso;
    sso.m_nNegState = qnnego::kNegIncomplete;
    sso.m_nIsSso = 1;
    auto der2 = qnnego::EncodeNegTokenInit(list, sso);
    ASSERT_TRUE(der2.has_value());
    auto t2 = qnnego::DecodeNegTokenInit(*der2);
    ASSERT_TRUE(t2.has_value());
    EXPECT_EQ(t2->m_nIsSso, 1);
    EXPECT_TRUE(t2->m_abyAuthenticationId.empty());
}

TEST(NegTokenInit, WriterPreconditions) {
    // Each row breaks one rule and keeps the others, so the expected minor belongs to a single
    // cause.
    struct Case {
        const char* name;
        std::int32_t negState;
        std::int32_t isSso;
        std::string authId;
        bool emptyList;
        std::uint32_t minor;
    } cases[] = {
        {"completed", qnnego::kNegCompleted, 0, "a", false, qnnego::kMinorBadNegState},
        {"reject", qnnego::kNegReject, 0, "a", false, qnnego::kMinorBadNegState},
        {"empty list", qnnego::kNegIncomplete, 0, "a", true, qnnego::kMinorListEmpty},
        {"sso with auth id", qnnego::kNegIncomplete, 1, "a", false, qnnego::kMinorNoAuthIdWithSso},
        {"no sso, no auth id", qnnego::kNegIncomplete, 0, "", false, qnnego::kMinorNoAuthId},
    };
    for (const Case& c : cases) {
        std::vector<NegMech> list;
        if (!c.emptyList)
            list.push_back(Entry(kKrbOid));
        qnnego::NegTokenInit t;
        t.m_nNegState = c.negState;
        t.m_nIsSso = c.isSso;
        t.m_abyAuthenticationId = B(c.authId);
        auto r = qnnego::EncodeNegTokenInit(list, t);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.minor) << c.name;
    }
    std::vector<NegMech> list = {Entry(kKrbOid)};
    // The writer lets this state through, although the reader answers state 4 with
    // kMinorNegStateUnsupported; the two sides do not accept the same states.
    qnnego::NegTokenInit mic = InitToken();
    mic.m_nNegState = qnnego::kNegRequestMic;
    EXPECT_TRUE(qnnego::EncodeNegTokenInit(list, mic).has_value());
}

TEST(NegTokenInit, ReaderStates) {
    // Tag 0 is used at three levels: for the token, for the list inside it and for each mechanism
    // in the list. Only the nesting tells them apart, so each test input has to wrap them in the
    // right number of layers.
    const Bytes list = Elem(0, true, qnnego::EncodeNegMech(Entry(kKrbOid)));
    auto token = [&](std::uint8_t state) {
        return Elem(0, true, Cat({list, Elem(1, false, {state}), Elem(2, false, B("id"))}));
    };
    // The writer refuses to send a completed init token, but the reader takes one and records it
    // in m_bPeerChangedState instead of failing.
    auto completed = qnnego::DecodeNegTokenInit(token(1));
    ASSERT_TRUE(completed.has_value());
    EXPECT_TRUE(completed->m_bPeerChangedState);
    EXPECT_EQ(completed->m_abyAuthenticationId, B("id"));

    // A well-formed token with an unacceptable state gets a state minor; a wrong tag, an empty
    // body or a missing field gets kMinorBadInitToken. The empty list keeps the list's own minor
    // and is not turned into a general token error.
    struct Case {
        const char* name;
        Bytes der;
        std::uint32_t minor;
    } cases[] = {
        {"request mic", token(4), qnnego::kMinorNegStateUnsupported},
        {"reject", token(3), qnnego::kMinorBadNegState},
        {"zero", token(0), qnnego::kMinorBadNegState},
        {"resp tag", Elem(1, true, Cat({list, Elem(1, false, {2})})), qnnego::kMinorBadInitToken},
        {"no content", Elem(0, true, {}), qnnego::kMinorBadInitToken},
        {"primitive", Elem(0, false, {0x01}), qnnego::kMinorBadInitToken},
        {"no list", Elem(0, true, Elem(1, false, {2})), qnnego::kMinorBadInitToken},
        {"no state", Elem(0, true, list), qnnego::kMinorBadInitToken},
        {"empty list", Elem(0, true, Cat({Elem(0, true, {}), Elem(1, false, {2})})),
         qnnego::kMinorListEmpty},
    };
    for (const Case& c : cases) {
        auto r = qnnego::DecodeNegTokenInit(c.der);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.minor) << c.name;
    }
}

TEST(NegTokenResp, RoundTripAndSelection) {
    std::vector<NegMech> list = {Entry(kKrbOid), Entry(kOtherOid)};
    // kOtherOid stands second in the list, so the lookup below has to give index 1 and cannot pass
    // by returning the first entry. The last argument is the policy flag, sent as tag 3.
    auto der = qnnego::EncodeNegTokenResp(list, qnnego::kNegCompleted, kOtherOid, 1);
    ASSERT_TRUE(der.has_value());
    EXPECT_EQ((*der)[0], 0xE1);
    // The 0 says that this reader has not applied policy yet, so the flag in the token is read and
    // m_bPolicyRead is set.
    auto t = qnnego::DecodeNegTokenResp(*der, 0);
    ASSERT_TRUE(t.has_value()) << std::hex << t.error();
    EXPECT_EQ(t->m_nNegState, qnnego::kNegCompleted);
    EXPECT_EQ(t->m_abySelectedOid, kOtherOid);
    EXPECT_TRUE(t->m_bPolicyRead);
    EXPECT_EQ(t->m_nIsPolicyApplied, 1);
    auto idx = qnnego::FindSelectedEntry(list, t->m_abySelectedOid);
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(*idx, 1u);

    // Once the reader has applied policy, tag 3 is not read again.
    auto again = qnnego::DecodeNegTokenResp(*der, 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->m_bPolicyRead);

    // A selected OID unknown locally; a prefix of a known OID is not equal.
    const std::vector<NegMech> local = {Entry(kKrbOid)};
    auto missing = qnnego::FindSelectedEntry(local, kOtherOid);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), qnnego::kMinorSelectedNotFound);
    // Eight of the nine bytes match, so a comparison over the shorter length would wrongly find
    // the entry.
    const Bytes prefix(kKrbOid.begin(), kKrbOid.end() - 1);
    EXPECT_EQ(qnnego::FindSelectedEntry(local, prefix).error(), qnnego::kMinorSelectedNotFound);
    // An empty OID means that nothing was selected and has a minor apart from the one for a
    // selection that is unknown here.
    EXPECT_EQ(qnnego::FindSelectedEntry(local, {}).error(), qnnego::kMinorNoSelectedMech);
}

TEST(NegTokenResp, WriterPreconditions) {
    // States 0 and 5 lie just outside the range 1 to 4. Only a completed response must name its
    // mechanism; an incomplete one may leave the OID empty.
    struct Case {
        const char* name;
        std::int32_t negState;
        Bytes oid;
        bool emptyList;
        std::uint32_t minor;
    } cases[] = {
        {"state 0", 0, {}, false, qnnego::kMinorBadNegState},
        {"state 5", 5, {}, false, qnnego::kMinorBadNegState},
        {"empty list", qnnego::kNegIncomplete, {}, true, qnnego::kMinorListEmpty},
        {"completed without oid", qnnego::kNegCompleted, {}, false, qnnego::kMinorInvalidInput},
    };
    for (const Case& c : cases) {
        std::vector<NegMech> list;
        if (!c.emptyList)
            list.push_back(Entry(kKrbOid));
        auto r = qnnego::EncodeNegTokenResp(list, c.negState, c.oid, 0);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.minor) << c.name;
    }
}

TEST(NegTokenResp, ReaderStates) {
    const Bytes list = Elem(0, true, qnnego::EncodeNegMech(Entry(kKrbOid)));
    // extra goes after the state and holds ready-made elements: tag 2 for the selected OID, tag 3
    // for the policy flag.
    auto token = [&](std::uint8_t state, const Bytes& extra) {
        return Elem(1, true, Cat({list, Elem(1, false, {state}), extra}));
    };
    // Incomplete and reject are accepted without a selected OID, unlike completed, which is
    // refused below both with no OID and with an empty one.
    for (std::uint8_t ok : {2, 3}) {
        EXPECT_TRUE(qnnego::DecodeNegTokenResp(token(ok, {}), 0).has_value()) << int(ok);
    }
    struct Case {
        const char* name;
        Bytes der;
        std::uint32_t minor;
    } cases[] = {
        {"request mic", token(4, {}), qnnego::kMinorNegStateUnsupported},
        {"state 5", token(5, {}), qnnego::kMinorBadNegState},
        {"completed, no oid", token(1, {}), qnnego::kMinorNoSelectedMech},
        {"completed, empty oid", token(1, Elem(2, false, {})), qnnego::kMinorNoSelectedMech},
        {"init tag", Elem(0, true, Cat({list, Elem(1, false, {2})})), qnnego::kMinorBadRespToken},
        {"no content", Elem(1, true, {}), qnnego::kMinorBadRespToken},
        {"bad policy", token(2, Elem(3, false, {})), qnnego::kMinorBadRespToken},
        // Nothing a sender writes follows the token's element.
        {"a byte left over", Cat({token(2, {}), Bytes{0}}), qnnego::kMinorBadRespToken},
        {"60,000 bytes left over", Cat({token(2, {}), Bytes(60'000, 0x41)}),
         qnnego::kMinorBadRespToken},
        {"a second token after it", Cat({token(2, {}), token(2, {})}), qnnego::kMinorBadRespToken},
    };
    for (const Case& c : cases) {
        // The 0 matters for the bad policy row: tag 3 is read only while policy has not been
        // applied, and only then is its empty integer noticed.
        auto r = qnnego::DecodeNegTokenResp(c.der, 0);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.minor) << c.name;
    }
}

TEST(NegTokenDecode, HostileInputsFailCleanly) {
    std::vector<NegMech> list = {Entry(kKrbOid), Entry(kOtherOid)};
    // 300 is 0x012C and needs the length bytes 82 01 2C, and the elements around the token need
    // long lengths as well.
    list[0].m_abyToken = Bytes(300, 0x5A);  // long-form lengths inside
    auto der = qnnego::EncodeNegTokenResp(list, qnnego::kNegIncomplete, {}, 0);
    ASSERT_TRUE(der.has_value());
    // The full encoding has to be readable first; otherwise the failures in the loop would say
    // nothing about truncation.
    ASSERT_TRUE(qnnego::DecodeNegTokenResp(*der, 0).has_value());
    // Every truncation fails; none reads past the view.
    for (std::size_t n = 0; n < der->size(); ++n) {
        // Any cut leaves the outer element announcing more bytes than there are. n = 0 covers
        // empty input, and n = 1 to 3 cut inside the tag and its long-form length.
        EXPECT_FALSE(qnnego::DecodeNegTokenResp(std::span(der->data(), n), 0).has_value()) << n;
    }
    // The huge length is eight bytes of 0xFF, the largest 64-bit value: adding it to an offset
    // would wrap around, so it has to be compared with the bytes that remain. 0x80 is the
    // indefinite form, which DER does not allow, and 0xFF starts a multi-byte tag.
    struct Case {
        const char* name;
        Bytes der;
    } cases[] = {
        {"length past end", {0xE1, 0x7F, 0xE0, 0x00}},
        {"huge long-form length", {0xE1, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"indefinite length", {0xE1, 0x80, 0xE0, 0x00, 0x00, 0x00}},
        {"lone tag", {0xE1}},
        {"high tag form", {0xFF, 0x81, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(qnnego::DecodeNegTokenResp(c.der, 0).has_value()) << c.name;
        EXPECT_FALSE(qnnego::DecodeNegTokenInit(c.der).has_value()) << c.name;
    }
    // Deep nesting of constructed elements is just a malformed NegMech.
    Bytes deep = {0xC1, 0x01, 0x02};
    // Each round adds a two-byte header. The last one wraps 3 + 59 * 2 = 121 bytes, still within
    // the 127 that Elem can express; more than 63 rounds would give wrong length bytes.
    for (int i = 0; i < 60; ++i)
        deep = Elem(0, true, deep);
    EXPECT_FALSE(qnnego::DecodeNegTokenInit(deep).has_value());
    EXPECT_FALSE(qnnego::DecodeNegMechList(deep).has_value());
}

TEST(ProcessNegMech, UnknownMechanismIsRejectedAndSentBack) {
    // The reason names the side that lacks the mechanism, so it depends on the role: the initiator
    // answers "not at client", the acceptor "not at server".
    for (bool initiator : {true, false}) {
        std::vector<NegMech> local = {Entry(kKrbOid, qnnego::kMechAvailable, false)};
        NegMech peer = Entry(kOtherOid);
        peer.m_abyToken = B("tok");
        peer.m_abySsoAuthenticationId = B("sso");
        peer.m_abyGssMinorStatusText = B("text");
        ASSERT_TRUE(qnnego::ProcessNegMech(local, peer, initiator).has_value());
        ASSERT_EQ(local.size(), 2u);
        const NegMech& added = local[1];
        EXPECT_EQ(added.m_abyMechOid, kOtherOid);
        EXPECT_EQ(added.m_nMechState, qnnego::kMechRejected);
        EXPECT_EQ(added.m_nMechReason,
                  initiator ? qnnego::kReasonNotAtClient : qnnego::kReasonNotAtServer);
        EXPECT_TRUE(added.m_bMechInPeer);
        // The entry is made from the peer's record but goes back as a rejection, so the peer's
        // token, sso id and text must not travel with it.
        EXPECT_TRUE(added.m_abyToken.empty());
        EXPECT_TRUE(added.m_abySsoAuthenticationId.empty());
        EXPECT_TRUE(added.m_abyGssMinorStatusText.empty());

        auto next = qnnego::EncodeNegMechList(local);
        ASSERT_TRUE(next.has_value());
        auto sent = qnnego::DecodeNegMechList(*next);
        ASSERT_TRUE(sent.has_value());
        // The first entry is sent because it is available. The second is rejected and would be
        // left out unless changed, so two entries show that ProcessNegMech marked the new one as
        // changed.
        ASSERT_EQ(sent->size(), 2u);
        EXPECT_EQ((*sent)[1].m_nMechState, qnnego::kMechRejected);
        EXPECT_EQ((*sent)[1].m_nMechReason, added.m_nMechReason);
    }
}

TEST(ProcessNegMech, KnownMechanismStateMerge) {
    // The peer's state is adopted only if the local one is available and the peer's is something
    // else. A mechanism already rejected or selected here keeps its state whatever the peer says.
    struct Case {
        const char* name;
        std::int32_t localState;
        std::int32_t peerState;
        std::int32_t expectState;
    } cases[] = {
        {"peer rejects available", qnnego::kMechAvailable, qnnego::kMechRejected,
         qnnego::kMechRejected},
        {"peer selects available", qnnego::kMechAvailable, qnnego::kMechSelected,
         qnnego::kMechSelected},
        {"peer available keeps local", qnnego::kMechRejected, qnnego::kMechAvailable,
         qnnego::kMechRejected},
        {"local not available keeps", qnnego::kMechSelected, qnnego::kMechRejected,
         qnnego::kMechSelected},
    };
    for (const Case& c : cases) {
        // The flag starts out true so that clearing it can be seen.
        std::vector<NegMech> local = {Entry(kKrbOid, c.localState, true)};
        NegMech peer = Entry(kKrbOid, c.peerState);
        peer.m_nMechReason = 5;
        peer.m_abyToken = B("peer-token");
        peer.m_abySsoAuthenticationId = B("peer-sso");
        ASSERT_TRUE(qnnego::ProcessNegMech(local, peer, true).has_value()) << c.name;
        ASSERT_EQ(local.size(), 1u) << c.name;
        EXPECT_TRUE(local[0].m_bMechInPeer) << c.name;
        EXPECT_EQ(local[0].m_nMechState, c.expectState) << c.name;
        // When the peer rejects an available mechanism, the state is adopted, the flag is cleared
        // since the peer already knows, and reason 5 is taken over. When the local state is
        // selected, the flag stays true and the reason remains kReasonAvailable.
        const bool adopted = c.expectState != c.localState;
        EXPECT_EQ(local[0].m_bMechStateChanged, !adopted) << c.name;
        EXPECT_EQ(local[0].m_nMechReason, adopted ? 5 : qnnego::kReasonAvailable) << c.name;
        // Token and sso id are taken from the peer in every row, even where its state is ignored.
        EXPECT_EQ(local[0].m_abyToken, B("peer-token")) << c.name;
        EXPECT_EQ(local[0].m_abySsoAuthenticationId, B("peer-sso")) << c.name;
    }
    std::vector<NegMech> local = {Entry(kKrbOid)};
    // A default record has no OID to match or add, so it is refused as malformed instead of being
    // appended as an unknown mechanism.
    auto r = qnnego::ProcessNegMech(local, NegMech{}, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), qnnego::kMinorBadNegMech);
}

}  // namespace
