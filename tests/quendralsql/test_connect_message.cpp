// The texts and parcel bodies of the logon and Connect messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendralsql/QuendralConnectionOpen.h"

using namespace quendralsql;

// The three parts are positional: user, password, account. An empty password leaves its slot open
// when an account follows, as in "u",,'a', but trailing empty parts vanish with their commas. With
// bGenerated true, user and password stay out even when given, so only the account can appear,
// behind two commas.
TEST(ConnectMessage, CredentialStrings) {
    struct Case {
        bool bGenerated;
        const char* sUser;
        const char* sPassword;
        const char* sAccount;
        const char* sExpected;
    } aCases[] = {
        {false, "u", "p", "a", R"("u","p",'a')"},
        {false, "u", "", "a", R"("u",,'a')"},
        {false, "u", "p", "", R"("u","p")"},
        {false, "u", "", "", R"("u")"},
        {false, "", "", "", ""},
        {true, "u", "p", "a", ",,'a'"},
        {true, "u", "p", "", ""},
        {false, R"(q"u)", R"(p"w)", "a'c", R"("q""u","p""w",'a''c')"},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(composeCredString(c.bGenerated, c.sUser, c.sPassword, c.sAccount).str(),
                  c.sExpected)
            << c.sUser << "/" << c.sPassword << "/" << c.sAccount << "/" << c.bGenerated;
    }
    // Each inner quote is doubled before the outer pair goes on, so the two quotes between a and b
    // become four.
    EXPECT_EQ(doubleQuote(R"(a""b)"), R"("a""""b")");
    // Quoting an empty string still yields a pair of quotes, so it is composeCredString that
    // leaves an empty account out.
    EXPECT_EQ(singleQuote(""), "''");
}

TEST(ConnectMessage, SessionOptions) {
    struct Case {
        const char* sTMode;
        std::uint8_t uCheckWorkload;
        std::vector<std::uint8_t> aby;
    } aCases[] = {
        {"QUEN", 0, {'T', 'N', 'N', 'D', 'E', 0x00, 0, 0, 1, 0}},
        {"ANSI", 0, {'A', 'N', 'N', 'D', 'E', 0x00, 0, 0, 1, 0}},
        {"DEFAULT", 1, {'D', 'N', 'N', 'D', 'E', '1', 0, 0, 1, 0}},
        {"DEFAULT", 3, {'D', 'N', 'N', 'D', 'E', '1', 0, 0, 1, 0}},
    };
    // The first byte follows the mode's first letter. Byte 5 stays zero for a uCheckWorkload of 0
    // and is the character '1' for both 1 and 3, so the value itself is not passed on.
    for (const Case& c : aCases)
        EXPECT_EQ(sessionOptionsBody(c.sTMode, c.uCheckWorkload), c.aby) << c.sTMode;
}

TEST(ConnectMessage, ConnectParcelBody) {
    // The 24 bytes are a 16-byte name padded with spaces (7 letters and 9 spaces here), four bytes
    // of the second argument with the high byte first, two bytes of the third, and two zeros.
    const auto aby = connectParcelBody("DBC/SQL", 0x01020304, 7);
    ASSERT_EQ(aby.size(), 24u);
    EXPECT_EQ(std::string(aby.begin(), aby.begin() + 16), "DBC/SQL         ");
    EXPECT_EQ(std::vector<std::uint8_t>(aby.begin() + 16, aby.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 7, 0, 0}));
    const auto cut = connectParcelBody("ABCDEFGHIJKLMNOPQRST", 0, 0);
    EXPECT_EQ(std::string(cut.begin(), cut.begin() + 16), "ABCDEFGHIJKLMNOP");
    // A cut never splits a character: the two-byte é at bytes 15-16 goes whole.
    const auto wide = connectParcelBody("ABCDEFGHIJKLMNO\xC3\xA9", 0, 0);
    // The input is 17 bytes long. A plain cut at 16 would leave a lone \xC3, so 15 letters remain
    // and a space fills the last place.
    EXPECT_EQ(std::string(wide.begin(), wide.begin() + 16), "ABCDEFGHIJKLMNO ");
}

TEST(ConnectMessage, ClientDataText) {
    const std::string sHost(40, 'h');
    const std::string sUser(25, 'u');
    const std::string sProgram(40, 'p');
    // Each text has its own limit: 30 characters for the host, 20 for the user and 32 for the
    // program.
    EXPECT_EQ(clientDataText(sHost, 1234, sUser, sProgram), std::string(30, 'h') + " 1234 " +
                                                                std::string(20, 'u') + " " +
                                                                std::string(32, 'p') + " 01 LSS");
    // An empty user keeps its separators, hence the two spaces.
    EXPECT_EQ(clientDataText("db", 1, "", "prog"), "db 1  prog 01 LSS");
}

TEST(ConnectMessage, DatabaseCommand) {
    EXPECT_EQ(databaseCommandText("sales", false), R"(DATABASE "sales")");
    EXPECT_EQ(databaseCommandText(R"(my"db)", true), R"(DATABASE "my""db" ; COMMIT)");
}

TEST(ConnectMessage, SSOParcels) {
    const std::vector<std::uint8_t> token{9, 8, 7};
    auto p = makeSSORequestParcel(4, token);
    ASSERT_TRUE(p);
    // The length 11 counts the whole parcel: 4 header bytes, 2 for the first argument, 2 for the
    // token length and 3 token bytes.
    EXPECT_EQ(*p, (std::vector<std::uint8_t>{0, 132, 0, 11, 0, 4, 0, 3, 9, 8, 7}));
    // A token that does not fit the 16-bit length is refused.
    EXPECT_FALSE(makeSSORequestParcel(2, std::vector<std::uint8_t>(65536, 1)));
    // 65535 is the largest value 16 bits can hold, so this pair of calls tests both sides of the
    // limit.
    EXPECT_TRUE(makeSSORequestParcel(2, std::vector<std::uint8_t>(65535, 1)));

    struct Case {
        std::vector<std::uint8_t> parcel;
        bool bOk;
        std::vector<std::uint8_t> token;
    } aCases[] = {
        {{0, 134, 0, 12, 0, 0, 0, 0, 0, 2, 5, 6}, true, {5, 6}},
        {{0, 134, 0, 13, 0, 0, 0, 0, 0, 2, 5, 6, 99}, true, {5, 6}},  // trailing bytes ignored
        {{0, 134, 0, 10, 0, 0, 0, 0, 0, 0}, true, {}},
        {{0, 134, 0, 11, 0, 0, 0, 0, 0, 2, 5}, false, {}},  // token runs past the body
        {{0, 134, 0, 9, 0, 0, 0, 0, 0}, false, {}},         // no room for the length
        {{0, 134, 0, 40, 0, 0, 0, 0, 0, 0}, false, {}},     // parcel runs past the view
    };
    // The token length sits at offset 8, so a parcel needs at least 10 bytes. In the first case 12
    // is those 10 plus a 2-byte token. An empty token is a valid answer, which is why success is
    // checked apart from the contents.
    for (const Case& c : aCases) {
        auto r = readSSOResponseToken(c.parcel);
        EXPECT_EQ(static_cast<bool>(r), c.bOk);
        if (r) {
            EXPECT_EQ(*r, c.token);
        }
    }
}
