// Connection parameters: defaults, strict decoding, checks with their texts,
// derived members, delegation and masking.
#include <gtest/gtest.h>

#include <string>

#include "quendralsql/ConParams.h"

using namespace quendralsql;

namespace {

// The head of a bare error (before its stack lines).
std::string head(const Error& e) {
    // Cuts at the first stack line. Where there is none, find gives npos and substr returns the
    // whole text.
    return e.text().substr(0, e.text().find("\n at "));
}

// The shared head of the decoding failures. The problem itself is told in the "Caused by" part,
// which head() keeps only if it stands before the first stack line.
const char* const kJSONFail = "Unable to parse JSON connection parameters";

}  // namespace

TEST(ConParamsParse, DefaultsFromEmptyObjectAndNull) {
    // An empty object, a bare null, surrounding white space and a null member all mean the same:
    // nothing was given, so the defaults stay.
    for (const char* sText : {"{}", "null", " {} \r\n\t", "{\"host\":null}"}) {
        auto params = ParseConParams(sText);
        ASSERT_TRUE(params) << sText << ": " << params.error().text();
        // Compares against a default-built object, so parsing nothing and constructing directly
        // must agree.
        EXPECT_EQ(*params, ConParams{}) << sText;
    }
    // The values are spelled out here because the comparison above would still hold if a default
    // changed in both places at once.
    ConParams d;
    EXPECT_EQ(d.M_nBrowserTabTimeout, 5);
    EXPECT_EQ(d.M_uBrowserTimeout, 180u);
    EXPECT_EQ(d.M_uLCCIntervalMs, 1000u);
    EXPECT_EQ(d.M_uLCCLimit, 3u);
    EXPECT_EQ(d.M_uConnectTimeoutMs, 10000u);
    EXPECT_TRUE(d.M_bCop);
    EXPECT_EQ(d.M_uDbsPort, 1025u);
    EXPECT_EQ(d.M_uErrorQueryCount, 21u);
    EXPECT_EQ(d.M_uErrorQueryInterval, 500u);
    EXPECT_EQ(d.M_sErrorTable1Suffix, "_ERR_1");
    EXPECT_EQ(d.M_sErrorTable2Suffix, "_ERR_2");
    EXPECT_EQ(d.M_sFieldQuote, "\"");
    EXPECT_EQ(d.M_sFieldSeparator, ",");
    EXPECT_TRUE(d.M_bGovern);
    EXPECT_EQ(d.M_uHTTPSPort, 443u);
    EXPECT_TRUE(d.M_bImmediate);
    EXPECT_TRUE(d.M_bLOBSupport);
    EXPECT_EQ(d.M_sLogMech, "QN2");
    EXPECT_TRUE(d.M_bManageErrorTables);
    EXPECT_EQ(d.M_uMaxMessageBodySize, 2097000u);
    EXPECT_EQ(d.M_sOIDCToken, "access_token");
    EXPECT_EQ(d.M_sPartition, "DBC/SQL");
    EXPECT_TRUE(d.M_bSIPSupport);
    EXPECT_EQ(d.M_sSSLCRC, "ALLOW");
    EXPECT_TRUE(d.M_bSSLCRL);
    EXPECT_EQ(d.M_sSSLMode, "PREFER");
    EXPECT_TRUE(d.M_bSSLOCSP);
    EXPECT_EQ(d.M_sSSLProtocol, "TLSv1.2");
    EXPECT_EQ(d.M_sTMode, "DEFAULT");
    EXPECT_TRUE(d.m_bSSLCRCSoftFail);
    // The derived members need starting values that fit the defaults they come from: PREFER is
    // level 3, and TLSv1.2 is 0x0303.
    EXPECT_EQ(d.m_nSSLModeLevel, 3);
    EXPECT_TRUE(d.m_auTLSCiphers.empty());
    EXPECT_EQ(d.m_uTLSVersion, 0x0303);
    // Adding or removing a key changes these counts. The second one must also match the map size
    // in the delegation test below.
    EXPECT_EQ(conParamKeys().size(), 59u);
    EXPECT_EQ(delegatedConParamKeys().size(), 31u);
}

// Values arrive as JSON strings, numbers and booleans included, and the text "null" keeps the
// default. Keys match in either case and a later duplicate wins, so "Host":"a" followed by
// "host":"b" gives b. The values of sslmode and sslcrc may be in lower case too. With sslcrc
// REQUIRE, one revocation check left on is enough, and soft fail is then off.
TEST(ConParamsParse, AcceptedValues) {
    struct Case {
        const char* sJSON;
        // A plain function pointer is enough because the lambdas capture nothing.
        bool (*check)(const ConParams&);
    } cases[] = {
        {R"({"dbs_port":"1026"})", [](const ConParams& p) { return p.M_uDbsPort == 1026; }},
        {R"({"cop":"false"})", [](const ConParams& p) { return !p.M_bCop; }},
        {R"({"HOST":"db1"})", [](const ConParams& p) { return p.M_sHostName == "db1"; }},
        {R"({"Host":"a","host":"b"})", [](const ConParams& p) { return p.M_sHostName == "b"; }},
        {R"({"host":"a","host":"b"})", [](const ConParams& p) { return p.M_sHostName == "b"; }},
        {R"({"sslmode":"verify-full"})", [](const ConParams& p) { return p.m_nSSLModeLevel == 6; }},
        {R"({"sslmode":"DISABLE"})", [](const ConParams& p) { return p.m_nSSLModeLevel == 1; }},
        {R"({"sslprotocol":"TLSv1.3"})",
         [](const ConParams& p) { return p.m_uTLSVersion == 0x0304; }},
        {R"({"sslprotocol":"TLSv1.0"})",
         [](const ConParams& p) { return p.m_uTLSVersion == 0x0301; }},
        {R"({"sslcrc":"require","sslmode":"VERIFY-FULL"})",
         [](const ConParams& p) { return !p.m_bSSLCRCSoftFail; }},
        {R"({"sslcrc":"require","sslmode":"VERIFY-FULL","sslcrl":"false"})",
         [](const ConParams& p) { return !p.m_bSSLCRCSoftFail && p.M_bSSLOCSP; }},
        {R"({"sslcrc":"ALLOW","sslmode":"VERIFY-FULL","sslcrl":"false","sslocsp":"false"})",
         [](const ConParams& p) { return p.m_bSSLCRCSoftFail; }},
        {R"({"tmode":"QUEN"})", [](const ConParams& p) { return p.M_sTMode == "QUEN"; }},
        {R"({"field_sep":"\t"})", [](const ConParams& p) { return p.M_sFieldSeparator == "\t"; }},
        {R"({"field_sep":"é"})", [](const ConParams& p) { return p.M_sFieldSeparator == "é"; }},
        {R"({"sslcipher":"TLS_AES_128_GCM_SHA256"})",
         [](const ConParams& p) { return p.m_auTLSCiphers == std::vector<std::uint16_t>{0x1301}; }},
        {R"({"log":"18446744073709551615"})",
         [](const ConParams& p) { return p.M_uLog == UINT64_MAX; }},
        {R"({"browser_tab_timeout":"-3"})",
         [](const ConParams& p) { return p.M_nBrowserTabTimeout == -3; }},
        {R"({"connect_function":"65535"})",
         [](const ConParams& p) { return p.M_uConnectFunction == 65535; }},
        {R"({"dbs_port":"null","cop":"null"})",
         [](const ConParams& p) { return p.M_uDbsPort == 1025 && p.M_bCop; }},
        {R"({"password":"p\"w\u00e9"})",
         [](const ConParams& p) { return p.M_sPassword == "p\"w\xc3\xa9"; }},
        // The partition's 16 bytes, in ASCII and in two-byte characters.
        {R"({"partition":"ABCDEFGHIJKLMNOP"})",
         [](const ConParams& p) { return p.M_sPartition == "ABCDEFGHIJKLMNOP"; }},
        {R"({"partition":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
         [](const ConParams& p) { return p.M_sPartition.size() == 16; }},
    };
    for (const auto& c : cases) {
        auto params = ParseConParams(c.sJSON);
        // Stops the test on a failed parse, since the next line reads the parameters.
        ASSERT_TRUE(params) << c.sJSON << ": " << params.error().text();
        EXPECT_TRUE(c.check(*params)) << c.sJSON;
    }
}

// Two kinds of refusal. The decoder refuses bad JSON, unknown keys, values that are not strings,
// and numbers out of range by as little as one: 4294967296 for dbs_port, 65536 for
// connect_function, 2147483648 for browser_tab_timeout. The later checks have texts of their own.
// Some of them need a default to fail: dbs_port 443 clashes with the default https_port, and a
// field_sep of one double quote with the default field_quote. The last partition is 1 + 8 * 2 = 17
// bytes but only 9 characters, so the limit counts bytes.
TEST(ConParamsParse, RejectedValuesWithTheirTexts) {
    struct Case {
        const char* sJSON;
        // A std::string, so that the shared constant and the literals compare by content further
        // down.
        std::string sHead;
    } cases[] = {
        {"", kJSONFail},
        {"[]", kJSONFail},
        {"\"text\"", kJSONFail},
        {"42", kJSONFail},
        {"{", kJSONFail},
        {R"({"dbs_port":1025})", kJSONFail},
        {R"({"cop":true})", kJSONFail},
        {R"({"cop":"TRUE"})", kJSONFail},
        {R"({"cop":""})", kJSONFail},
        {R"({"dbs_port":""})", kJSONFail},
        {R"({"dbs_port":"+5"})", kJSONFail},
        {R"({"dbs_port":" 5"})", kJSONFail},
        {R"({"dbs_port":"-1"})", kJSONFail},
        {R"({"dbs_port":"4294967296"})", kJSONFail},
        {R"({"connect_function":"65536"})", kJSONFail},
        {R"({"browser_tab_timeout":"2147483648"})", kJSONFail},
        {R"({"hostname":"x"})", kJSONFail},
        {R"({"host":{"a":"b"}})", kJSONFail},
        {R"({"host":["a"]})", kJSONFail},
        // One object and nothing after it but white space.
        {R"({"host":"h","log":"3"} garbage)", kJSONFail},
        {"{} {}", kJSONFail},
        {"null x", kJSONFail},
        {R"({"dbs_port":"443"})",
         "Different values must be specified for the dbs_port and https_port connection "
         "parameters, but the same "
         "value 443 was specified"},
        {R"({"sslcipher":"TLS_NOPE"})",
         "Invalid argument TLS_NOPE was specified for the sslcipher connection parameter"},
        {R"({"sslcipher":"tls_aes_128_gcm_sha256"})",
         "Invalid argument tls_aes_128_gcm_sha256 was specified for the sslcipher connection "
         "parameter"},
        {R"({"sslcrc":"MAYBE"})",
         "Invalid argument MAYBE was specified for the sslcrc connection parameter"},
        // REQUIRE with no check switched on would pass the certificate unchecked.
        {R"({"sslmode":"VERIFY-FULL","sslcrc":"REQUIRE","sslcrl":"false","sslocsp":"false"})",
         "sslcrc=REQUIRE cannot be met with sslcrl=false and sslocsp=false: no revocation check "
         "is switched on"},
        {R"({"sslmode":"STRICT"})",
         "Invalid argument STRICT was specified for the sslmode connection parameter"},
        {R"({"sslprotocol":"tlsv1.2"})",
         "Invalid argument tlsv1.2 was specified for the sslprotocol connection parameter"},
        {R"({"sslprotocol":"SSLv3"})",
         "Invalid argument SSLv3 was specified for the sslprotocol connection parameter"},
        {R"({"tmode":"ansi"})",
         "Invalid argument ansi was specified for the tmode connection parameter"},
        {R"({"field_quote":""})",
         "Invalid argument \"\" was specified for the field_quote connection parameter"},
        {R"({"field_sep":"\n"})",
         "Invalid argument \"\\n\" was specified for the field_sep connection parameter"},
        {R"({"field_sep":"\r"})",
         "Invalid argument \"\\r\" was specified for the field_sep connection parameter"},
        {R"({"field_sep":";;"})",
         "Invalid argument \";;\" was specified for the field_sep connection parameter"},
        {R"({"field_sep":"\ufffd"})",
         "Invalid argument \"\xef\xbf\xbd\" was specified for the field_sep connection "
         "parameter"},
        {R"({"field_sep":"\""})",
         "Different values must be specified for the field_quote and field_sep connection "
         "parameters, but the same "
         "value \" was specified"},
        // A longer partition would be cut to another one in the Connect message.
        {R"({"partition":"ABCDEFGHIJKLMNOPQ"})",
         "A value of at most 16 bytes must be specified for the partition connection parameter, "
         "but the value \"ABCDEFGHIJKLMNOPQ\" of 17 bytes was specified"},
        {R"({"partition":"x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
         "A value of at most 16 bytes must be specified for the partition connection parameter, "
         "but the value \"x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\" of "
         "17 "
         "bytes was specified"},
    };
    for (const auto& c : cases) {
        auto params = ParseConParams(c.sJSON);
        // Must stop here on a success, since the lines below read the error.
        ASSERT_FALSE(params) << c.sJSON;
        // Full equality, not a search: a changed word in a message fails the row.
        EXPECT_EQ(head(params.error()), c.sHead) << c.sJSON;
        // Bare errors: no version, session or code prefix.
        EXPECT_EQ(params.error().text().find("[Version"), std::string::npos);
        // A decoding failure has a general head, so the cause is what tells the user which part
        // was wrong.
        if (c.sHead == kJSONFail) {
            EXPECT_NE(params.error().text().find("\nCaused by "), std::string::npos) << c.sJSON;
        }
    }
}

TEST(ConParamsParse, DecoderCauseNamesTheProblem) {
    // An unknown key is named in quotes in the cause.
    EXPECT_NE(ParseConParams(R"({"hostname":"x"})").error().text().find("\"hostname\""),
              std::string::npos);
    // For a bad value the cause must name the key, since "x1" alone would not tell which parameter
    // to correct.
    EXPECT_NE(ParseConParams(R"({"dbs_port":"x1"})").error().text().find("dbs_port"),
              std::string::npos);
}

TEST(ConParamsParse, AValueHoldingNulIsRefusedNamingItsKey) {
    // C code reading the value would stop at the NUL: "localhost\0.evil" as localhost.
    for (const std::string sKey :
         {"host", "sslca", "sslcapath", "password", "logdata", "user", "dbs_port", "sslmode"}) {
        // The raw string passes the escape on as six characters, and the JSON decoder turns it
        // into the NUL. The C++ string itself therefore holds no NUL. Zq9Xv is a marker behind it
        // that the checks below look for.
        auto params = ParseConParams(R"({")" + sKey + R"(":"ab\u0000Zq9Xv"})");
        ASSERT_FALSE(params) << sKey;
        EXPECT_EQ(head(params.error()), kJSONFail);
        // The list includes dbs_port and sslmode, whose value would be wrong anyway: the NUL has
        // to be reported ahead of a bad number or an invalid argument.
        EXPECT_NE(params.error().text().find("json: connection parameter \"" + sKey +
                                             "\" holds a NUL character"),
                  std::string::npos)
            << params.error().text();
        // The value may be a password, so the error names the key and leaves the value out.
        EXPECT_EQ(params.error().text().find("Zq9Xv"), std::string::npos) << params.error().text();
    }
    // A NUL written as an escape of its own characters is text like any other.
    auto params = ParseConParams(R"({"host":"local\\u0000host"})");
    // The doubled backslash decodes to one backslash followed by u0000, which are ordinary
    // characters, so the value is accepted.
    ASSERT_TRUE(params) << params.error().text();
    EXPECT_EQ(params->M_sHostName, "local\\u0000host");
}

// Sends a parameter set through the map and the JSON text and back through the parser, the path by
// which one set is handed on to another. Only the delegated keys survive it.
TEST(ConParamsDelegate, RoundTripKeepsDelegatedKeys) {
    auto original = ParseConParams(
        R"({"host":"db1","user":"me","password":"pw","logdata":"x","log":"3","dbs_port":"2000","sslmode":"require",
            "sslcipher":"TLS_AES_256_GCM_SHA384","cop":"false","database":"notdelegated","tmode":"ANSI",
            "concurrent_limit":"7","quendral_values":"true"})");
    ASSERT_TRUE(original) << original.error().text();
    platform::SecretMap map = original->getDelegatedConParams();
    // The map holds all the delegated keys, including those the input above did not set.
    EXPECT_EQ(map.size(), 31u);
    EXPECT_EQ(map.at("password"), "pw");
    // Booleans and numbers are written as text, the only form the parser takes back.
    EXPECT_EQ(map.at("cop"), "false");
    EXPECT_EQ(map.at("dbs_port"), "2000");
    // Left out altogether, not sent as empty, so the receiving side falls back to its own
    // defaults.
    EXPECT_EQ(map.count("database"), 0u);
    EXPECT_EQ(map.count("tmode"), 0u);

    auto copy = ParseConParams(encodeConParamsJSON(map));
    ASSERT_TRUE(copy) << copy.error().text();
    EXPECT_EQ(copy->M_sHostName, "db1");
    EXPECT_EQ(copy->M_sPassword, "pw");
    EXPECT_EQ(copy->M_uDbsPort, 2000u);
    // The derived members are not in the map. Parsing works them out again, here level 4 from
    // "require" and the cipher list from its names.
    EXPECT_EQ(copy->m_nSSLModeLevel, 4);
    EXPECT_EQ(copy->m_auTLSCiphers, original->m_auTLSCiphers);
    EXPECT_FALSE(copy->M_bCop);
    // concurrent_limit sets M_uLCCLimit, whose default is 3, so 7 shows that the value came
    // across.
    EXPECT_EQ(copy->M_uLCCLimit, 7u);
    EXPECT_TRUE(copy->M_bQuendralValues);
    EXPECT_EQ(copy->M_sDatabase, "");      // not delegated: default
    EXPECT_EQ(copy->M_sTMode, "DEFAULT");  // not delegated: default

    // From the defaults: every delegated key comes back as its default.
    auto defaults = ParseConParams(encodeConParamsJSON(ConParams{}.getDelegatedConParams()));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, ConParams{});
}

// Covers three ways a secret could reach a log: the text of the parameters, a parser error and the
// raw JSON.
TEST(ConParamsSecrets, LogTextsMaskPasswordAndLogonData) {
    auto params =
        ParseConParams(R"({"user":"me","password":"Sup3rSecret","logdata":"token=abc.def"})");
    ASSERT_TRUE(params);
    const std::string s = params->String();
    EXPECT_EQ(s.find("Sup3rSecret"), std::string::npos) << s;
    EXPECT_EQ(s.find("abc.def"), std::string::npos) << s;
    // The stars stand in place of the password, while ordinary members such as the user name stay
    // readable.
    EXPECT_NE(s.find("M_sPassword:******"), std::string::npos) << s;
    EXPECT_NE(s.find("M_sUserName:me"), std::string::npos) << s;
    EXPECT_NE(s.find("M_uDbsPort:1025"), std::string::npos) << s;
    // An empty password is shown as empty, without stars, so a log can tell that none was given.
    EXPECT_NE(ConParams{}.String().find("M_sPassword: "), std::string::npos);

    // A syntax error inside the password does not show the password.
    auto bad = ParseConParams(R"({"user":"me","password":"Sup3r\qSecret"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().find("Sup3r"), std::string::npos) << bad.error().text();
    // The cause must still be there, even though it cannot quote the input.
    EXPECT_NE(bad.error().text().find("\nCaused by "), std::string::npos);

    // Masks the JSON text itself, before any parsing into parameters. Since the parser takes keys
    // in either case, the masking has to match "PassWord" and "LOGDATA" as well.
    const std::string sJSON =
        maskConParamsJSON(R"({"user":"me","PassWord":"Sup3rSecret","LOGDATA":"t"})");
    EXPECT_EQ(sJSON.find("Sup3rSecret"), std::string::npos) << sJSON;
    EXPECT_NE(sJSON.find("\"user\":\"me\""), std::string::npos) << sJSON;
    // Text that is not JSON must not come back with the value still in it. The search includes the
    // closing quote, so an x elsewhere in the result does not count.
    EXPECT_EQ(maskConParamsJSON("not json \"password\":\"x\"").find("x\""), std::string::npos);
}

// A delimiter is exactly one well-formed UTF-8 character of one to four bytes; the emoji row has
// four. Line feed and carriage return are refused. So is EF BF BD, which is well formed but
// encodes U+FFFD, the character decoders put in place of bad input.
TEST(ConParamsDelimiter, ValidFieldDelimiter) {
    struct Case {
        std::string s;
        bool bValid;
    } cases[] = {
        {",", true},
        {"\t", true},
        {"|", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"", false},
        {"\n", false},
        {"\r", false},
        {",,", false},
        {"\xff", false},
        {"\xef\xbf\xbd", false},
        {"\xed\xa0\x80", false},  // surrogate
        {"\xc3", false},          // cut short
    };
    // These call the check directly with raw bytes, so the rows with broken UTF-8 do not depend on
    // how the JSON decoder treats such bytes.
    for (const auto& c : cases)
        EXPECT_EQ(validFieldDelimiter(c.s), c.bValid) << c.s;
}
