// The client-attributes parcel: item order and forms, the 500-character cut,
// the defaults, item 45, the settings text and the security letter.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Transport.h"
#include "quendralsql/ClientAttributes.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Version.h"
#include "quendralsql/support/AddressOnlySocket.h"
#include "support/TestParams.h"

using namespace quendralsql;

namespace {

// Builds a session in memory with no server. The caller's map wins over the default host, so a
// test can pass its own "host" and still leave out the rest. The config objects are new for each
// call, which lets a test change them afterwards without touching another session.
std::unique_ptr<quendralConnection> makeSession(std::map<std::string, std::string> mapParams,
                                                bool bTls = false) {
    auto con = std::make_unique<quendralConnection>(
        testsupport::TestParams(std::move(mapParams)).otherwise("host", "db.example").build());
    con->m_config = std::make_shared<config>();
    // These three values stand for what the database reports. With the default parameters they
    // give LOB=Y, SIP=Y and TM=T in the settings text.
    con->m_config->M_uMultipartParcelAndLOBSupport = 1;
    con->m_config->M_uSIPResponseSupport = 1;
    con->m_config->M_sDefaultTransactionSemantics = "T";
    con->m_gtwConfig = std::make_shared<gtwConfig>();
    // The first address is the local end (items 31 and 32), the second the remote end (items 33
    // and 34). Using one IPv4 and one IPv6 address makes a swap of the two ends show up. bTls sets
    // whether the socket counts as a TLS one.
    con->m_socket = std::make_shared<quendralsql::testing::AddressOnlySocket>(
        platform::NetAddress{"127.0.0.1", 40001}, platform::NetAddress{"fd00::9", 1025}, bTls);
    return con;
}

// One decoded item: its id and its body, without the four header bytes.
struct Item {
    std::uint16_t uId;
    std::vector<std::uint8_t> aby;
    // Meant for text items only: on a port item such as 32 it would drop the high byte of the
    // number. An empty body gives an empty string.
    std::string text() const {  // a text item without its character-set byte
        return aby.empty() ? std::string() : std::string(aby.begin() + 1, aby.end());
    }
};

// Splits a parcel into its items. Numbers are big-endian, and the two kinds of length differ: the
// parcel's own length counts its four header bytes, while an item's length counts the body alone.
std::vector<Item> itemsOf(const std::vector<std::uint8_t>& parcel) {
    EXPECT_GE(parcel.size(), 4u);
    EXPECT_EQ((parcel[0] << 8) | parcel[1], PCLCLIENTATTRIBUTES);
    EXPECT_EQ(static_cast<std::size_t>((parcel[2] << 8) | parcel[3]), parcel.size());
    std::vector<Item> items;
    std::size_t off = 4;
    // An item header takes four bytes, so a tail of one to three stray bytes ends the loop and is
    // reported by the check on off below.
    while (off + 4 <= parcel.size()) {
        const std::uint16_t uId = static_cast<std::uint16_t>((parcel[off] << 8) | parcel[off + 1]);
        const std::size_t uLen = (parcel[off + 2] << 8) | parcel[off + 3];
        EXPECT_LE(off + 4 + uLen, parcel.size());
        items.push_back({uId, std::vector<std::uint8_t>(parcel.begin() + off + 4,
                                                        parcel.begin() + off + 4 + uLen)});
        // For a port item with a two-byte body this moves on by 6.
        off += 4 + uLen;
    }
    EXPECT_EQ(off, parcel.size());
    return items;
}

// Gives the first item with this id, or nullptr when there is none. The pointer goes into the
// caller's vector, so that vector must outlive it.
const Item* find(const std::vector<Item>& items, std::uint16_t uId) {
    for (const Item& it : items) {
        if (it.uId == uId)
            return &it;
    }
    return nullptr;
}

}  // namespace

TEST(ClientAttributes, ItemsInOrderWithTheirForms) {
    auto con = makeSession({});
    const auto parcel = composeClientAttributesParcel(*con);
    const auto items = itemsOf(parcel);
    std::vector<std::uint16_t> auIds;
    for (const Item& it : items)
        auIds.push_back(it.uId);
    // Comparing the whole list catches a missing, added or moved item. Item 45 is absent because
    // this session has no connected host name.
    EXPECT_EQ(auIds, (std::vector<std::uint16_t>{7, 8, 9, 10, 11, 22, 28, 29, 30, 31, 32, 33, 34,
                                                 58, 0x7FFF}));
    for (const Item& it : items) {
        // These four have no character-set byte: two binary ports, the one-byte security letter
        // and the empty end item.
        if (it.uId == 32 || it.uId == 34 || it.uId == 58 || it.uId == 0x7FFF)
            continue;
        ASSERT_FALSE(it.aby.empty()) << it.uId;
        EXPECT_EQ(it.aby[0], 0xBF) << it.uId;
    }
    EXPECT_EQ(find(items, 7)->text(), "db.example");
    // The parcel is composed inside the test process, so the expected process id is the test's
    // own.
    EXPECT_EQ(find(items, 8)->text(), std::to_string(::getpid()));
    EXPECT_EQ(find(items, 11)->text(), "linux amd64");
    EXPECT_EQ(find(items, 22)->text(), runtimeDescription());
    EXPECT_EQ(find(items, 28)->text(), "G");
    EXPECT_EQ(find(items, 29)->text(), G_sVersionNumber.get());
    EXPECT_EQ(find(items, 31)->text(), "127.0.0.1");
    // 0x9C41 is 156 * 256 + 65, high byte first.
    EXPECT_EQ(find(items, 32)->aby, (std::vector<std::uint8_t>{0x9C, 0x41}));  // 40001
    EXPECT_EQ(find(items, 33)->text(), "fd00::9");
    EXPECT_EQ(find(items, 34)->aby, (std::vector<std::uint8_t>{0x04, 0x01}));  // 1025
    // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
    // of item 10 open.
    EXPECT_EQ(find(items, 10)->text().rfind(con->getOSProgramName(), 0), 0u);
    // The last four bytes are the end item.
    ASSERT_GE(parcel.size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(parcel.end() - 4, parcel.end()),
              (std::vector<std::uint8_t>{0x7F, 0xFF, 0x00, 0x00}));
}

TEST(ClientAttributes, ParametersOverrideDefaults) {
    auto con = makeSession({{"client_kind", "X"},
                            {"client_osname", "plan9 mips"},
                            {"client_vmname", "vm 1"},
                            {"client_stack", "app.py"}});
    const auto items = itemsOf(composeClientAttributesParcel(*con));
    EXPECT_EQ(find(items, 28)->text(), "X");
    EXPECT_EQ(find(items, 11)->text(), "plan9 mips");
    EXPECT_EQ(find(items, 22)->text(), "vm 1");
    // client_stack follows the program name after one space; what comes after it is not checked.
    EXPECT_EQ(find(items, 10)->text().rfind(con->getOSProgramName() + " app.py", 0), 0u);
}

TEST(ClientAttributes, LongTextIsCutTo500Characters) {
    const std::string sHost(600, 'h');
    auto con = makeSession({{"host", sHost}});
    auto items = itemsOf(composeClientAttributesParcel(*con));
    // 500 characters and the character-set byte in front of them, which does not count towards the
    // cut.
    EXPECT_EQ(find(items, 7)->aby.size(), 501u);
    EXPECT_EQ(find(items, 7)->text(), sHost.substr(0, 500));

    // Characters, not bytes: 600 two-byte characters keep 500 of them.
    std::string sWide;
    for (int i = 0; i < 600; ++i)
        sWide += "\xC3\xA9";
    // 500 characters of two bytes each.
    EXPECT_EQ(substringToRune(sWide, 500).size(), 1000u);
    // An invalid byte counts as one character.
    EXPECT_EQ(substringToRune("\xFF\xFF\x41\x42", 3), "\xFF\xFF\x41");
    EXPECT_EQ(substringToRune("", 500), "");
}

TEST(ClientAttributes, ConnectedHostNameOnlyWhenItDiffers) {
    struct Case {
        std::string sConnected;
        bool bPresent;
    } aCases[] = {{"", false}, {"db.example", false}, {"dbcop2.example", true}};
    for (const Case& c : aCases) {
        auto con = makeSession({});
        // Compared with the host parameter, db.example here: an empty or equal name leaves item 45
        // out.
        con->m_sConnectedHostName = c.sConnected;
        const auto items = itemsOf(composeClientAttributesParcel(*con));
        EXPECT_EQ(find(items, 45) != nullptr, c.bPresent) << c.sConnected;
        if (c.bPresent) {
            EXPECT_EQ(find(items, 45)->text(), c.sConnected);
        }
    }
}

TEST(ClientAttributes, SettingsTextWithDefaults) {
    auto con = makeSession({});
    // The whole text is compared, so the order of the settings and the closing semicolon count
    // too.
    EXPECT_EQ(clientSettingsText(*con),
              "VR=" + runtimeDescription() +
                  ";SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=T;ENC=N;DP=1025;HP=443;SSL=3;SSLM=PREFER;"
                  "CERT=U;BA=N;");
}

// LOB is switched off by the parameter and SIP by the database's config, so either side alone is
// enough to give N.
TEST(ClientAttributes, SettingsTextFollowsSessionAndDatabase) {
    auto con = makeSession({{"client_extra", "APP=x;"},
                            {"lob_support", "false"},
                            {"tmode", "ANSI"},
                            {"encryptdata", "true"},
                            {"sslmode", "REQUIRE"}},
                           true);
    con->m_config->M_uSIPResponseSupport = 0;
    // The status holds a semicolon itself and goes into the text unescaped, as "CERT=PV;H;".
    con->m_sCertStatus = "PV;H";
    con->m_bBrowserAuth = true;
    EXPECT_EQ(clientSettingsText(*con),
              "APP=x;VR=" + runtimeDescription() +
                  ";SCS=UTF8;CCS=UTF8;LOB=N;SIP=N;TM=A;ENC=Y;DP=1025;HP=443;SSL=4;SSLM=REQUIRE;"
                  "CERT=PV;H;BA=Y;");

    // tmode DEFAULT follows the database's default transaction semantics.
    auto def = makeSession({});
    def->m_config->M_sDefaultTransactionSemantics = "A";
    EXPECT_NE(clientSettingsText(*def).find(";TM=A;"), std::string::npos);
    // The same session gives a new answer, so the text must be worked out afresh at each call and
    // not kept.
    def->m_config->M_sDefaultTransactionSemantics = "T";
    EXPECT_NE(clientSettingsText(*def).find(";TM=T;"), std::string::npos);
    auto quen = makeSession({{"tmode", "QUEN"}});
    // An explicit tmode wins over the database's default: QUEN gives T even where the default is
    // A.
    quen->m_config->M_sDefaultTransactionSemantics = "A";
    EXPECT_NE(clientSettingsText(*quen).find(";TM=T;"), std::string::npos);
}

// With TLS on, the letter follows sslmode. Without TLS it depends on both sslmode and encryptdata:
// PREFER gives F or H, DISABLE gives E or U.
TEST(ClientAttributes, TransportSecurityLetter) {
    struct Case {
        const char* sMode;
        bool bTls;
        bool bEncrypt;
        char cLetter;
    } aCases[] = {
        {"VERIFY-FULL", true, false, 'V'}, {"VERIFY-CA", true, false, 'C'},
        {"REQUIRE", true, false, 'R'},     {"PREFER", true, true, 'R'},
        {"PREFER", false, true, 'F'},      {"PREFER", false, false, 'H'},
        {"REQUIRE", false, false, 'H'},    {"DISABLE", false, false, 'U'},
        {"DISABLE", false, true, 'E'},     {"ALLOW", false, true, 'E'},
    };
    for (const Case& c : aCases) {
        auto con = makeSession(
            {{"sslmode", c.sMode}, {"encryptdata", c.bEncrypt ? "true" : "false"}}, c.bTls);
        EXPECT_EQ(transportSecurityLetter(*con), c.cLetter)
            << c.sMode << " tls=" << c.bTls << " enc=" << c.bEncrypt;
        const auto items = itemsOf(composeClientAttributesParcel(*con));
        // Item 58 is the bare letter, one byte with no character-set byte, and must agree with the
        // function checked above.
        EXPECT_EQ(find(items, 58)->aby,
                  std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.cLetter)});
    }
}
