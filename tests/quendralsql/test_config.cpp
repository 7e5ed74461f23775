// Configuration records (decoding, JSON forms, malformed bodies) and the
// client-configuration parcel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "quendralsql/Config.h"
#include "quendralsql/support/Golden.h"

namespace quendralsql {
namespace {

// Checks the decoders and encoders of the two configuration records against bodies built byte by
// byte. One builder lays out a configuration response, the other a gateway parcel, and both append
// a list of items. The tests decode the result and compare members, JSON or error text; filler
// bytes count upwards so that a decoded number shows where it came from. An item's length is
// counted differently in the two formats, so a body of one kind cannot serve for the other. The
// last test compares complete text and JSON forms with golden files.
struct Item {
    std::uint16_t uId;
    Bytes value;
};

// A PCLCONFIGRESP body: the fixed part with the given lists, then the items.
Bytes configBody(const std::vector<Item>& aItems, std::uint16_t uVProcs = 0,
                 const std::vector<std::string>& aCharsets = {}) {
    // Without vprocs, charsets or items the body has 24 bytes, with the vproc count at offsets 10
    // and 11 and the extension flag last. MalformedBodiesAreErrors cuts and patches at these
    // places, so a change of layout here must be followed there.
    Bytes b;
    appendU32(b, 1000);  // first session number
    appendU32(b, 2000);  // first request number
    appendU16(b, 120);   // max sessions
    appendU16(b, uVProcs);
    // An entry takes four bytes. Numbers start at 30000, so the third of three is 30002 and cannot
    // be mistaken for an index.
    for (std::uint16_t i = 0; i < uVProcs; ++i) {
        appendU16(b, static_cast<std::uint16_t>(30000 + i));
        b.push_back(2);
        b.push_back(0);
    }
    appendU16(b, 2);  // AMPs
    appendU16(b, 0);
    appendU16(b, 1);
    b.push_back(191);  // default charset
    b.push_back(0);
    appendU16(b, static_cast<std::uint16_t>(aCharsets.size()));
    for (const std::string& s : aCharsets) {
        b.push_back(63);
        b.push_back(1);
        // The name field is 30 bytes wide: resize pads a short name with blanks and would cut a
        // longer one.
        std::string padded = s;
        padded.resize(30, ' ');
        b.insert(b.end(), padded.begin(), padded.end());
    }
    b.push_back('N');  // in-doubt sessions
    b.push_back(1);    // extension area follows
    for (const Item& it : aItems) {
        appendU16(b, it.uId);
        // The length counts the value alone, without the four header bytes: {1, {'A'}} becomes 00
        // 01 00 01 41.
        appendU16(b, static_cast<std::uint16_t>(it.value.size()));
        b.insert(b.end(), it.value.begin(), it.value.end());
    }
    return b;
}

// With the default start, offset k holds k + 1, so a decoded 0x05060708 came from offsets 4 to 7.
// The cast wraps after 255, so longer runs repeat values.
Bytes seq(std::size_t n, std::uint8_t uFirst = 1) {
    Bytes v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(static_cast<std::uint8_t>(uFirst + i));
    return v;
}

Bytes text(const std::string& s, std::size_t uWidth) {
    std::string p = s;
    p.resize(uWidth, ' ');
    return Bytes(p.begin(), p.end());
}

// The second u16, 0x0036, is 54: the parcel length includes its own header. Further in, 0x000C
// announces the 12 characters of the version text, so a text of another length changes both
// numbers.
TEST(ConfigRecords, ClientConfigParcelByteForByte) {
    const Bytes expected = {0x00, 0xA6, 0x00, 0x36, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00,
                            0x04, 0x0E, 0x0A, 0x00, 0x01, 0x00, 0x01, 0x00, 0x0C, 'V',  'J',
                            'Q',  ' ',  '1',  '5',  '.',  '0',  '0',  '.',  '0',  '0',  0x00,
                            0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x00, 0x0B, 0x00,
                            0x01, 0x01, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00};
    EXPECT_EQ(makeClientConfigParcel(), expected);
    EXPECT_EQ(expected.size(), 54u);
}

TEST(ConfigRecords, FixedPartOnly) {
    // One name ends in blanks and the other starts with them, so trimming has to work on both
    // sides.
    auto c = decodeConfigResponse(configBody({}, 0, {"UTF8    ", "  ASCII"}));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->M_uFirstSessionNumber, 1000u);
    EXPECT_EQ(c->M_uFirstRequestNumber, 2000u);
    EXPECT_EQ(c->M_uAMPCount, 2);
    EXPECT_EQ(c->M_auAMPNumbers, (std::vector<std::uint16_t>{0, 1}));
    ASSERT_EQ(c->M_aCharsets.size(), 2u);
    EXPECT_EQ(c->M_aCharsets[0].M_sCharsetName, "UTF8");
    EXPECT_EQ(c->M_aCharsets[1].M_sCharsetName, "ASCII");
    EXPECT_EQ(c->M_sInDoubtSessionsExist, "N");
    EXPECT_EQ(c->m_uExtensionAreaFollows, 1);
    EXPECT_EQ(c->M_sDefaultTransactionSemantics, "");
    EXPECT_EQ(c->M_uMaxRequestSizeInBytes, 0u);

    // ordered_json keeps the members in text order; plain nlohmann::json would sort them by key
    // and hide a wrong order.
    const auto j = nlohmann::ordered_json::parse(configToJSON(*c));
    EXPECT_EQ(j.size(), kConfigMemberCount - 1);  // m_uExtensionAreaFollows is not encoded
    EXPECT_EQ(j.begin().key(), "FirstSessionNumber");
    EXPECT_EQ(std::prev(j.end()).key(), "ExtendedObjectNamesInParcels");
    EXPECT_TRUE(j["VProcs"].is_null());
    EXPECT_EQ(j["DefaultTransactionSemantics"], "");
    EXPECT_EQ(j["Charsets"][0]["Name"], "UTF8");
    EXPECT_EQ(j["Charsets"][0].size(), 2u);  // the hash flag is not encoded
    EXPECT_EQ(j["AMPNumbers"], nlohmann::json::parse("[0,1]"));
    EXPECT_TRUE(j.contains("1MBExtendedResponseSupport"));

    // Member order: the keys as declared.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> head = {
        "FirstSessionNumber", "FirstRequestNumber", "MaxSessionCount", "IFPCount", "VProcs",
        "AMPCount",           "AMPNumbers"};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), keys.begin()));
}

// Items need not come in id order: 12 stands last, behind an unknown item that must be stepped
// over by exactly its length.
TEST(ConfigRecords, ItemExamples) {
    auto c = decodeConfigResponse(configBody(
        {
            {1, {'A'}},
            {6, {1, 'I'}},
            {10, seq(12)},
            {13,
             [] {
                 // Item 13 holds two fixed-width texts, 30 bytes and then 32. The first must have
                 // its full width, or the second would be read from the wrong offset.
                 Bytes v = text("17.20.03.18 PDE", 30);
                 Bytes d = text("17.20.03.18", 32);
                 v.insert(v.end(), d.begin(), d.end());
                 return v;
             }()},
            {14, {1, 0, 1, 1}},
            {99, seq(5)},  // unknown: skipped whole
            {12, {1, 1}},
        },
        3));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->M_aVProcs.size(), 3u);
    EXPECT_EQ(c->M_aVProcs[2].M_uVProcNumber, 30002);
    EXPECT_EQ(c->M_sDefaultTransactionSemantics, "A");
    EXPECT_EQ(c->M_sDefaultDateForm, "I");
    EXPECT_EQ(c->M_uAtomicUpsertSupport, 1);
    // Item 10 holds 1 to 12, so this is its last byte; the next member finds nothing left and
    // keeps 0.
    EXPECT_EQ(c->M_uQueryBandProxyUserSupport, 12);
    EXPECT_EQ(c->M_uUserDefinedIndexSupport, 0);  // item 10 of exactly 12 bytes
    EXPECT_EQ(c->M_sPDEVersion, "17.20.03.18 PDE");
    EXPECT_EQ(c->M_sDatabaseVersion, "17.20.03.18");
    // Made from the first three parts of the text: 17 * 10000 + 20 * 100 + 3. The fourth part, 18,
    // does not enter.
    EXPECT_EQ(c->M_uDatabaseVersionNumber, 172003u);
    EXPECT_EQ(c->M_uExtendedObjectNamesInParcels, 1);
    EXPECT_EQ(c->M_uLoadIdentityColumnSupport, 1);
    EXPECT_EQ(c->M_uCheckWorkloadSupport, 0);
    EXPECT_EQ(c->M_uBulkDrainNoSpoolSupport, 1);
    const auto j = nlohmann::ordered_json::parse(configToJSON(*c));
    EXPECT_EQ(j["VProcs"][2]["Number"], 30002);
    EXPECT_EQ(j["DatabaseVersion"], "17.20.03.18");
}

// A limit that does not fit is passed over without using up bytes, and reading goes on with the
// next one.
TEST(ConfigRecords, Item7OptionalLimits) {
    // character, unused byte, u16, u32 and then more.
    const Bytes fixed = {'S', 0, 0, 16, 0, 0, 1, 0};
    struct Case {
        std::size_t uExtra;
        std::uint32_t uRowSize;
        std::uint64_t uLobSize;
        std::uint32_t uRequestSize;
    };
    const Case cases[] = {
        {2, 0, 0, 0},                     // 10 bytes
        {6, 0x01020304, 0, 0},            // 14 bytes
        {10, 0x01020304, 0, 0x05060708},  // 18 bytes: the u64 does not fit, the next u32 does
        {20, 0x01020304, 0x05060708090A0B0Cull, 0x0D0E0F10},
    };
    for (const Case& k : cases) {
        Bytes v = fixed;
        // With 10 extra bytes the row size takes 01 to 04. Six are left, too few for the u64, so
        // the request size takes 05 to 08 and the last two bytes are ignored.
        const Bytes extra = seq(k.uExtra);
        v.insert(v.end(), extra.begin(), extra.end());
        auto c = decodeConfigResponse(configBody({{7, v}}));
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->M_sDefaultRowSize, "S") << k.uExtra;
        EXPECT_EQ(c->M_uMaxMultiTSRSegmentCount, 16) << k.uExtra;
        EXPECT_EQ(c->M_uMaxMultiTSRSegmentSize, 256u) << k.uExtra;
        EXPECT_EQ(c->M_uMaxRowSizeInBytes, k.uRowSize) << k.uExtra;
        EXPECT_EQ(c->M_uMaxLOBSizeInBytes, k.uLobSize) << k.uExtra;
        EXPECT_EQ(c->M_uMaxRequestSizeInBytes, k.uRequestSize) << k.uExtra;
        EXPECT_EQ(c->M_uMaxRecordCountInIteratedRequest, 0u);
    }
}

TEST(ConfigRecords, Item11SkipsItsUnusedByte) {
    // The values are 1 to 8, so the unused byte is the 6. If it were not skipped, the last two
    // members would get 6 and 7 instead of 7 and 8.
    Bytes v = seq(8);  // 3 always, 2 optional, unused, 2 more
    auto c = decodeConfigResponse(configBody({{11, v}}));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->M_uMultipartParcelAndLOBSupport, 1);
    EXPECT_EQ(c->M_uUDTSupport, 5);
    EXPECT_EQ(c->M_uAPHResponseSupport, 7);
    EXPECT_EQ(c->M_uSIPResponseSupport, 8);
    EXPECT_EQ(c->M_uIncreasedHashBucketsSupport, 0);
}

// Damage to the structure is an error, whereas an item that is merely short leaves its missing
// members at their defaults.
TEST(ConfigRecords, MalformedBodiesAreErrors) {
    const Bytes good = configBody({});
    struct Case {
        const char* sName;
        Bytes body;
    };
    Bytes manyVprocs = configBody({});
    // Low byte of the vproc count: 200 entries of four bytes need 800 bytes, but only 12 follow.
    manyVprocs[11] = 200;  // IFP count far past the body
    Bytes lyingItem = configBody({{1, {'A'}}});
    // The body ends with the item's length and its single value byte, so this is the low byte of
    // the length: 50 announced, 1 present.
    lyingItem[lyingItem.size() - 2] = 50;  // item length past the body
    const Case cases[] = {
        {"empty", {}},
        {"cut in the fixed part", Bytes(good.begin(), good.begin() + 10)},
        {"cut before the extension flag", Bytes(good.begin(), good.end() - 1)},
        {"vproc count past the body", manyVprocs},
        {"item past the body", lyingItem},
    };
    for (const Case& k : cases) {
        auto c = decodeConfigResponse(k.body);
        ASSERT_FALSE(c.has_value()) << k.sName;
        EXPECT_NE(c.error().text().find("Malformed PCLCONFIGRESP parcel"), std::string::npos)
            << c.error().text();
    }
    // 1 to 3 bytes after the last item are too short for an item header.
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_TRUE(decodeConfigResponse(trailing).has_value());
}

Bytes gtwParcel(std::uint32_t uWord, const std::vector<Item>& aItems) {
    Bytes body;
    appendU32(body, uWord);
    for (const Item& it : aItems) {
        appendU16(body, it.uId);
        // Here the length includes the four header bytes, unlike in configBody: a one-byte value
        // gives 5, an empty one 4.
        appendU16(body, static_cast<std::uint16_t>(it.value.size() + 4));
        body.insert(body.end(), it.value.begin(), it.value.end());
    }
    return makeParcel(PCLGTWCONFIG, {ByteView(body)});
}

// Texts each after its u16 length.
Bytes varchars(std::initializer_list<std::string_view> as) {
    Bytes v;
    for (const std::string_view s : as) {
        appendU16(v, static_cast<std::uint16_t>(s.size()));
        v.insert(v.end(), s.begin(), s.end());
    }
    return v;
}

// Items 3 and 6 have no value bytes; their presence alone turns a flag on. A flag whose item was
// not sent stays false, as M_bRecoverableProtocol shows.
TEST(ConfigRecords, GatewayConfig) {
    const Bytes idp = varchars({"client-1", "https://idp.example/auth"});
    auto g = decodeGtwConfig(gtwParcel(1, {{1, {1}},
                                           {2, {17, 20, 0, 4}},
                                           {3, {}},
                                           {4, {0, 9}},
                                           {6, {}},
                                           {10, {2}},
                                           {12, {3}},
                                           {15, idp},
                                           {16, {1, 0}},
                                           {17, {0, 6, 'o', 'p', 'e', 'n', 'i', 'd'}},
                                           {99, {1, 2, 3}}}));
    ASSERT_TRUE(g.has_value()) << g.error().text();
    EXPECT_EQ(g->M_uSSOSupport, 1);
    EXPECT_EQ(g->M_sQNGSSVersion, "17.20.00.04");
    EXPECT_TRUE(g->M_bUTF16Credentials);
    EXPECT_FALSE(g->M_bRecoverableProtocol);
    EXPECT_TRUE(g->M_bControlData);
    EXPECT_EQ(g->M_uGatewayNodeId, 9);
    EXPECT_EQ(g->M_uSecurityPolicy, 2);
    EXPECT_EQ(g->M_uNegoMech, 3);
    EXPECT_EQ(g->M_sIdentityProviderClientID, "client-1");
    EXPECT_EQ(g->M_sIdentityProviderURL, "https://idp.example/auth");
    EXPECT_TRUE(g->M_bSupportsTLS);
    // The first byte of item 16 stands for the database port and the second for the HTTPS port.
    // TLS support follows from the item being there, even as {0, 0}, as tlsOnly shows below.
    EXPECT_TRUE(g->databasePortAvailable());
    EXPECT_FALSE(g->httpsPortAvailable());
    EXPECT_EQ(g->M_sOIDCScope, "openid");
    const auto j = nlohmann::ordered_json::parse(gtwConfigToJSON(*g));
    EXPECT_EQ(j.size(), kGtwConfigMemberCount - 1);
    EXPECT_EQ(j.begin().key(), "SSOSupport");
    EXPECT_EQ(std::next(j.begin()).key(), "QNGSSVersion");
    EXPECT_EQ(j["OIDCScope"], "openid");

    // A zero word: an empty record even with items behind it.
    auto empty = decodeGtwConfig(gtwParcel(0, {{16, {0, 0}}}));
    ASSERT_TRUE(empty.has_value());
    // Had the item been read, TLS support would be on and the database port ruled out, as in the
    // next case. Without item 16 the database port counts as available.
    EXPECT_FALSE(empty->M_bSupportsTLS);
    EXPECT_TRUE(empty->databasePortAvailable());

    auto tlsOnly = decodeGtwConfig(gtwParcel(1, {{16, {0, 0}}}));
    ASSERT_TRUE(tlsOnly.has_value());
    EXPECT_TRUE(tlsOnly->M_bSupportsTLS);
    EXPECT_FALSE(tlsOnly->databasePortAvailable());
    EXPECT_FALSE(tlsOnly->httpsPortAvailable());

    // Long-form parcel header.
    Bytes body;
    appendU32(body, 1);
    appendU16(body, 10);
    appendU16(body, 5);
    body.push_back(7);
    // 70000 bytes do not fit a u16 parcel length, which forces the long header. Item 10 is well
    // formed, so the failure comes from the item after it.
    Bytes big(70000, 0);
    appendU16(body, 200);
    appendU16(body, static_cast<std::uint16_t>(0));
    auto longForm = decodeGtwConfig(makeParcel(PCLGTWCONFIG, {ByteView(body), ByteView(big)}));
    EXPECT_FALSE(longForm.has_value());  // item 200 with length 0 is malformed
}

// A value made from another field is made only once that field was read.
TEST(ConfigRecords, DerivedValuesNeedTheirSourceField) {
    // After the 30 bytes of the PDE version only 10 are left of the 32 that the database version
    // needs, so it stays empty instead of being read in part.
    auto c = decodeConfigResponse(configBody({{13, text("17.20.03.18 PDE", 40)}}));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->M_sPDEVersion, "17.20.03.18 PDE");
    EXPECT_EQ(c->M_sDatabaseVersion, "");
    EXPECT_EQ(c->M_uDatabaseVersionNumber, 0u);

    auto g = decodeGtwConfig(gtwParcel(1, {{2, {17, 20, 0}}}));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->m_abyQNGSSVersion, (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(g->M_sQNGSSVersion, "");
    auto zeros = decodeGtwConfig(gtwParcel(1, {{2, {0, 0, 0, 0}}}));
    ASSERT_TRUE(zeros.has_value());
    // Four zero bytes that were really sent give a text, so zero bytes cannot serve as the sign of
    // a missing version.
    EXPECT_EQ(zeros->M_sQNGSSVersion, "00.00.00.00");
}

TEST(ConfigRecords, MalformedGatewayConfig) {
    Bytes lenThree = gtwParcel(1, {});
    // An item with id 1 and length 3, less than its own header.
    for (int b : {0, 1, 0, 3})
        lenThree.push_back(static_cast<std::uint8_t>(b));
    // The item was added after makeParcel wrote the parcel length, so the low length byte is set
    // again, to 12. Otherwise the item would lie outside the parcel and its length would go
    // untested.
    lenThree[3] = static_cast<std::uint8_t>(lenThree.size());
    Bytes pastEnd = gtwParcel(1, {{1, {1}}});
    pastEnd[pastEnd.size() - 2] = 40;
    // Two bytes are too few for the leading u32. The temporary body lives until the end of this
    // statement, so the view stays valid during the call.
    const Bytes noWord = makeParcel(PCLGTWCONFIG, {ByteView(Bytes{0, 0})});
    for (const Bytes* p : std::initializer_list<const Bytes*>{&lenThree, &pastEnd, &noWord}) {
        auto g = decodeGtwConfig(*p);
        ASSERT_FALSE(g.has_value());
        EXPECT_NE(g.error().text().find("Malformed"), std::string::npos) << g.error().text();
    }
}

TEST(ConfigRecords, NonUtf8TextsStillEncode) {
    // 0xFF and 0xFE occur in no valid UTF-8 text, yet JSON has to be UTF-8, so the encoder must
    // deal with them. accept only tells whether the result parses, not what replaced them.
    auto c = decodeConfigResponse(configBody({{13, text("\xff\xfe", 62)}}));
    ASSERT_TRUE(c.has_value());
    const std::string s = configToJSON(*c);
    EXPECT_TRUE(nlohmann::json::accept(s));
}

// Every item of both records at its full length, each byte different: each
// member decoded from its own bytes, named and written in its own place. The
// text forms and JSON are the known answers of the golden files.
TEST(ConfigRecords, EveryFieldInTextAndJson) {
    Bytes version = text("17.20.03.18 PDE", 30);
    const Bytes database = text("17.20.03.18", 32);
    version.insert(version.end(), database.begin(), database.end());
    // The counting bytes run from 0x10 to 0x99, so 0xFF would stand out if the unused byte ended
    // up in a number.
    Bytes limits = {'L', 0xFF};  // row size, unused byte, then the numbers
    const Bytes numbers = seq(138, 0x10);
    limits.insert(limits.end(), numbers.begin(), numbers.end());
    // 0xE9 alone is not valid UTF-8, which covers such a byte in a one-character text. Items 10,
    // 11, 12 and 14 use ranges that do not overlap, so a mix-up between them shows.
    auto c = decodeConfigResponse(configBody({{1, {0xE9}},
                                              {6, {2, 'A'}},
                                              {7, limits},
                                              {9, {3}},
                                              {10, seq(26, 0x20)},
                                              {11, seq(33, 0x40)},
                                              {12, seq(6, 0x70)},
                                              {13, version},
                                              {14, seq(4, 0x80)}},
                                             2, {"UTF8", "LATIN1"}));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    // The complete output is compared, so an intended change of a member's name, place or format
    // needs new golden files too.
    EXPECT_EQ(c->String(), qsqltest::readGolden("config_every_field.txt"));
    EXPECT_EQ(configToJSON(*c), qsqltest::readGolden("config_every_field.json"));

    auto g = decodeGtwConfig(gtwParcel(1, {{1, {5}},
                                           {2, {17, 20, 0, 4}},
                                           {3, {}},
                                           {4, {0x12, 0x34}},
                                           {5, {}},
                                           {6, {}},
                                           {7, {}},
                                           {10, {2}},
                                           {12, {3}},
                                           {15, varchars({"client-<1>", "https://idp/?a&b"})},
                                           {16, {1, 2}},
                                           {17, varchars({"openid profile"})}}));
    ASSERT_TRUE(g.has_value()) << g.error().text();
    EXPECT_EQ(g->String(), qsqltest::readGolden("gtw_config_every_field.txt"));
    EXPECT_EQ(gtwConfigToJSON(*g), qsqltest::readGolden("gtw_config_every_field.json"));
}

}  // namespace
}  // namespace quendralsql
