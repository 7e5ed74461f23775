// The pure pieces of the browser logon: query escaping and its one-time
// reverse, PKCE values, the discovery URL and document, the authorization
// URL and token form, the token member, the URL check and encoding, the
// state kept out of the shown URL and the browser
// command's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quendralsql/BrowserAuth.h"
#include "support/HeapWatch.h"

using namespace quendralsql;
using testsupport::HeapWatch;

namespace {

TEST(BrowserAuthPieces, QueryEscapingAndItsReverse) {
    EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(queryEscape("openid profile"), "openid+profile");
    EXPECT_EQ(queryEscape("http://localhost:1/cb?x=1&y"),
              "http%3A%2F%2Flocalhost%3A1%2Fcb%3Fx%3D1%26y");
    EXPECT_EQ(queryEscape("\xC3\xA9+%"), "%C3%A9%2B%25");

    struct Case {
        std::string sIn;
        std::optional<std::string> out;
    } aCases[] = {
        {"abc", "abc"},
        {"a+b", "a b"},
        {"%41%2b%2F", "A+/"},
        // Decoded once only: an escaped percent stays a percent.
        {"c0de%2F%2B%3D%2541", "c0de/+=%41"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"ab%4", std::nullopt},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(queryUnescape(c.sIn), c.out) << c.sIn;
    const std::string sAll = "any \x01 byte / ? & = + % \xFF";
    EXPECT_EQ(queryUnescape(queryEscape(sAll)), sAll);
}

TEST(BrowserAuthPieces, PkceValues) {
    // The example pair of the PKCE standard.
    EXPECT_EQ(codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::vector<std::uint8_t> aby32(32, 0xFB);
    const std::string sVerifier = base64UrlEncode(aby32);
    EXPECT_EQ(sVerifier.size(), 43u);
    EXPECT_EQ(sVerifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(base64UrlEncode(std::vector<std::uint8_t>{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(base64UrlEncode(std::vector<std::uint8_t>{'f'}), "Zg");
    EXPECT_EQ(base64UrlEncode(std::vector<std::uint8_t>{}), "");
}

TEST(BrowserAuthPieces, DiscoveryURLAndDocument) {
    EXPECT_EQ(discoveryURLOf("https://idp.test/realm//"),
              "https://idp.test/realm/.well-known/openid-configuration");
    EXPECT_EQ(discoveryURLOf("https://idp.test/.WELL-KNOWN/OPENID-CONFIGURATION/"),
              "https://idp.test/.WELL-KNOWN/OPENID-CONFIGURATION");
    EXPECT_EQ(discoveryURLOf("///"), std::nullopt);
    EXPECT_EQ(discoveryURLOf(""), std::nullopt);

    auto rec = parseDiscoveryDocument(
        R"({"Authorization_Endpoint": "https://a/auth", "token_endpoint": "https://a/token",
            "issuer": "x", "scopes_supported": ["openid"]})");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->M_sAuthURL, "https://a/auth");
    EXPECT_EQ(rec->M_sTokenURL, "https://a/token");
    rec = parseDiscoveryDocument(R"({"token_endpoint": 5})");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->M_sAuthURL, "");
    EXPECT_EQ(rec->M_sTokenURL, "");
    EXPECT_FALSE(parseDiscoveryDocument("[1, 2]"));
    EXPECT_FALSE(parseDiscoveryDocument("<html>"));
}

TEST(BrowserAuthPieces, AuthorizationURLAndTokenForm) {
    EXPECT_EQ(authorizationURL("https://idp/auth", "my client",
                               "http://localhost:5/openid-callback", "CH-_", "openid email", "ST"),
              "https://idp/auth?response_type=code&client_id=my+client"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A5%2Fopenid-callback&code_challenge=CH-_"
              "&code_challenge_method=S256&scope=openid+email&state=ST");
    // An endpoint with a query of its own keeps it; the parameters follow with "&".
    struct Case {
        const char* sEndpoint;
        const char* sStart;
    } aCases[] = {
        {"https://idp/authorize?tenant=abc",
         "https://idp/authorize?tenant=abc&response_type=code&"},
        {"https://idp/authorize?", "https://idp/authorize?response_type=code&"},
        {"https://idp/authorize?a=1&", "https://idp/authorize?a=1&response_type=code&"},
        {"https://idp/authorize", "https://idp/authorize?response_type=code&"},
    };
    for (const Case& c : aCases) {
        const std::string sURL = authorizationURL(c.sEndpoint, "c", "r", "h", "s", "ST");
        EXPECT_TRUE(sURL.starts_with(c.sStart)) << sURL;
        EXPECT_TRUE(sURL.ends_with("&scope=s&state=ST")) << sURL;
        EXPECT_EQ(std::count(sURL.begin(), sURL.end(), '?'), 1) << sURL;
    }
    EXPECT_EQ(tokenRequestForm("c", "a/b+c", "http://localhost:5/openid-callback", "V-_"),
              "grant_type=authorization_code&client_id=c&code=a%2Fb%2Bc"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A5%2Fopenid-callback&code_verifier=V-_");
}

// The form carries the code and the verifier: building it leaves no piece of either in freed
// memory, nor anywhere once the form is dropped.
TEST(BrowserAuthPieces, TokenFormLeavesNoCopyBehind) {
    // Longer than any text keeps inside its own object.
    const std::string_view sVerifier = "Vq3xZ8mN2pL7kR4tY9wB6cH1jF5gD0sA-_.~eU2iO8";
    const std::string_view sCode = "SplxlOBeZQQYbYS6WxSbIA-4f2c1b0a9e8d7c6b5a4";
    for (const std::string_view sSecret : {sVerifier, sCode}) {
        // (A trace message would put the text in the heap itself.)
        HeapWatch::arm(sSecret, 16);
        {
            const auto sForm = tokenRequestForm("quendral driver", sCode,
                                                "http://localhost:5/openid-callback", sVerifier);
            EXPECT_NE(std::string_view(sForm).find(sSecret), std::string_view::npos);
        }
        EXPECT_EQ(HeapWatch::freedHits(), 0u) << (sSecret == sCode ? "code" : "verifier") << '\n'
                                              << HeapWatch::report();
        EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
        HeapWatch::disarm();
    }
}

TEST(BrowserAuthPieces, TokenMember) {
    auto t =
        findTokenMember(R"({"access_token": "eyJ.x.y", "id_token": null, "n": 5})", "access_token");
    EXPECT_TRUE(t.bParsed);
    EXPECT_EQ(t.token, "eyJ.x.y");
    for (const char* sMember : {"id_token", "n", "missing"}) {
        t = findTokenMember(R"({"access_token": "eyJ.x.y", "id_token": null, "n": 5})", sMember);
        EXPECT_TRUE(t.bParsed);
        EXPECT_FALSE(t.token) << sMember;
    }
    EXPECT_FALSE(findTokenMember("not json", "access_token").bParsed);
}

// Reading the token out of the provider's answer leaves no copy of it in freed memory.
TEST(BrowserAuthPieces, TokenMemberLeavesNoCopyBehind) {
    // Long enough that no text keeps it inside its own object.
    const std::string_view sToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJyZXNpZHVlIn0.c2lnbmF0dXJl";
    platform::SecretText sBody(std::string_view(R"({"token_type":"Bearer","access_token":")"));
    sBody.append(sToken).append(R"(","expires_in":3600})");
    HeapWatch::arm(sToken);
    {
        tokenLookup lookup = findTokenMember(sBody.view(), "access_token");
        ASSERT_TRUE(lookup.token);
        EXPECT_EQ(*lookup.token, sToken);
    }
    sBody = platform::SecretText();
    EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
    EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
    HeapWatch::disarm();
}

TEST(BrowserAuthPieces, OnlyPlainHttpsURLsReachTheBrowser) {
    // Plain http would show the user's sign-on to anyone on the way; a blank,
    // quote or control character has no place in an address, and a host that
    // would need escaping names no host.
    for (const char* s : {"",
                          "https://",
                          "http://idp.test/auth",
                          "HTTP://idp.test/auth",
                          "https:/idp/x",
                          "file:///etc/passwd",
                          "javascript:alert(1)",
                          "ftp://idp/x",
                          "https://idp/a b",
                          "https://idp/a\"b",
                          "https://idp/a'b",
                          "https://idp/a`b",
                          "https://idp/a\nb",
                          "https://idp/a\x7F",
                          "https://idp/a\tb",
                          " https://idp/a",
                          "https:///auth",
                          "https://idp;touch/x",
                          "https://user@idp/x",
                          "https://idp$(id)/x",
                          "https://idp%41/x"})
        EXPECT_FALSE(encodeBrowserURL(s)) << s;
}

// Everything of the address that a command line or a shell could read as more
// than an address is percent-encoded; what an address needs stays.
TEST(BrowserAuthPieces, TheBrowserGetsAnEncodedAddress) {
    struct Case {
        const char* sIn;
        const char* sOut;
    } aCases[] = {
        {"https://idp.test/auth?a=1&b=%20", "https://idp.test/auth?a=1&b=%20"},
        {"HTTPS://idp.test/auth", "HTTPS://idp.test/auth"},
        {"https://[::1]:8443/a/b?x=y+z#frag", "https://[::1]:8443/a/b?x=y+z#frag"},
        {"https://idp/a?t=x;y$(id)|z>w&u=v", "https://idp/a?t=x%3By%24%28id%29%7Cz%3Ew&u=v"},
        {"https://idp/a?t=x;y$(touch%20m)|z>w", "https://idp/a?t=x%3By%24%28touch%20m%29%7Cz%3Ew"},
        {"https://idp/a?k=\\*!<>{}[]^@,;$",
         "https://idp/a?k=%5C%2A%21%3C%3E%7B%7D%5B%5D%5E%40%2C%3B%24"},
        {"https://idp/%zz%4", "https://idp/%25zz%254"},
        {"https://idp/\xC3\xA9", "https://idp/%C3%A9"},
    };
    for (const Case& c : aCases) {
        const auto sGot = encodeBrowserURL(c.sIn);
        ASSERT_TRUE(sGot) << c.sIn;
        EXPECT_EQ(*sGot, c.sOut) << c.sIn;
    }
}

TEST(BrowserAuthPieces, StateRedactedFromTheShownURL) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://idp/a?response_type=code&scope=openid&state=S3cr_t",
         "https://idp/a?response_type=code&scope=openid&state=<redacted>"},
        {"https://idp/a?state=S&x=1#f", "https://idp/a?state=<redacted>&x=1#f"},
        {"https://idp/a?mystate=keep&state=", "https://idp/a?mystate=keep&state=<redacted>"},
        {"https://idp/a", "https://idp/a"},
    };
    for (const auto& [sIn, sOut] : cases)
        EXPECT_EQ(redactURLState(sIn), sOut);
}

// The logon goes on only with a code, the state it sent and no error; the
// callback page says the same.
TEST(BrowserAuthPieces, CallbackVerdict) {
    using V = CallbackVerdict;
    struct Case {
        RequestParams params;
        V verdict;
    } aCases[] = {
        {{{"code", "c0de%2F"}, {"state", "St-_1"}}, V::Completed},
        {{{"code", "c"}, {"state", "St%2D_1"}}, V::Completed},  // the state compared decoded
        {{{"code", "c"}, {"state", "St-_1"}, {"error", "access_denied"}}, V::ProviderError},
        // Without this logon's state nothing else counts.
        {{{"error", "access_denied"}, {"error_description", "no"}}, V::WrongState},
        {{{"error", "access_denied"}, {"state", "forged"}}, V::WrongState},
        {{{"error", "access_denied"}, {"state", "St-_1"}}, V::ProviderError},
        {{{"state", "St-_1"}}, V::NoCode},
        {{{"code", ""}, {"state", "St-_1"}}, V::NoCode},
        {{{"code", "%zz"}, {"state", "St-_1"}}, V::NoCode},
        {{}, V::WrongState},
        {{{"code", "c"}}, V::WrongState},
        {{{"code", "c"}, {"state", "forged"}}, V::WrongState},
        {{{"code", "c"}, {"state", ""}}, V::WrongState},
        {{{"code", "c"}, {"state", "St-_1%"}}, V::WrongState},
    };
    for (const Case& c : aCases) {
        std::string sShown;
        for (const auto& [k, v] : c.params)
            sShown += k + "=" + std::string(v.view()) + " ";
        EXPECT_EQ(judgeCallback(c.params, "St-_1"), c.verdict) << sShown;
    }
}

TEST(BrowserAuthPieces, TheURLIsPutIntoWordsAlreadySplit) {
    const std::string sURL = "https://idp/auth?a=1&b=2;x";
    auto cmd =
        browserCommand(R"("/opt/my browser/run" --new-window PLACEHOLDER --app=PLACEHOLDER)", sURL);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->sProgram, "/opt/my browser/run");
    ASSERT_EQ(cmd->asArgs.size(), 3u);
    EXPECT_EQ(cmd->asArgs[0], "--new-window");
    EXPECT_EQ(cmd->asArgs[1], sURL);
    EXPECT_EQ(cmd->asArgs[2], "--app=" + sURL);

    // A URL that holds the placeholder word or blanks cannot add words.
    cmd = browserCommand("xdg-open PLACEHOLDER", "https://x/PLACEHOLDER");
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd->asArgs.size(), 1u);
    EXPECT_EQ(cmd->asArgs[0], "https://x/PLACEHOLDER");
    // Without a placeholder the template runs as it is.
    cmd = browserCommand("true", sURL);
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(cmd->asArgs.empty());
    EXPECT_FALSE(browserCommand("   ", sURL));
}

}  // namespace
