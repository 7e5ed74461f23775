// The quendral-testdb program checks its settings at start: a setting of the wrong type or
// outside its range, on the command line or in the configuration file, stops it before it
// listens, with status 2 and a message that names the setting; never read narrowed, wrapped
// or rounded (a lock wait of 4294967496 ms as 200 ms, of -1 as 49.7 days, of 1.5 as 1).
// Values at the edges of the ranges start it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testdb_process.h"

namespace {

using namespace e2e;

// Runs the real server program once per table row and judges it from outside, by exit status and
// printed text. A fixture gives each test its own configuration file path, and its helper writes a
// row's JSON there just before the program starts. The two refusal tests run the program to its
// end and look at status and output; the last test keeps the server up, asks for its port and
// stops it. Rows within a test share that one file, so they run one after another.
class TestdbSettings : public ::testing::Test {
protected:
    // Only the path is made here; the file appears when a test calls config(), so the command line
    // test never creates one.
    void SetUp() override {
        // Process id and test name together keep test processes running at the same time from
        // overwriting each other's file.
        m_sConfig = std::string(QSQL_BINARY_DIR) + "/e2e_testdb_settings_" +
                    std::to_string(getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    }
    // Removing a file that was never written is no error: remove() then just returns false.
    void TearDown() override { std::filesystem::remove(m_sConfig); }

    // The configuration file holding sJson.
    std::string config(const std::string& sJson) const {
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and closed before the path is returned. Opening truncates, so a short JSON
        // leaves no tail of a longer one before it.
        std::ofstream(m_sConfig) << sJson;
        return m_sConfig;
    }

    std::string m_sConfig;
};

// A gateway setting of identity-provider texts of these lengths.
std::string gatewayTexts(std::size_t uClient, std::size_t uUrl) {
    // The raw string ends with the opening quote of the value; the closing quote is added after
    // the filler.
    std::string s = R"({"gateway": {"IdentityProviderClientID": ")" + std::string(uClient, 'c') + "\"";
    // Length 0 leaves the URL key out altogether instead of writing an empty text.
    if (uUrl != 0) {
        s += R"(, "IdentityProviderURL": ")" + std::string(uUrl, 'u') + "\"";
    }
    // Closes the gateway object and then the outer one.
    return s + "}}";
}

TEST_F(TestdbSettings, AValueTheSettingCannotTakeStopsTheProgramNamingIt) {
    struct Case {
        std::string sJson;  // the configuration file
        const char* sName;  // the setting the message names
    };
    // Several numbers would look valid if cut to a narrower type: 4294967297 is 2^32 + 1 and would
    // become 1, a permitted max_open_responses; 65536 would become host_id 0. Others lie one step
    // past an edge accepted in the last test, such as 3600001 against 3600000. The names keep
    // their quotation marks, so "help_session_columns" cannot pass for "help_session". For the
    // unknown key "requierd" the message has to name the enclosing object.
    const Case aCases[] = {
        {R"({"lock_wait_ms": 4294967496})", "\"lock_wait_ms\""},
        {R"({"lock_wait_ms": 9223372036854775808})", "\"lock_wait_ms\""},
        {R"({"lock_wait_ms": -1})", "\"lock_wait_ms\""},
        {R"({"lock_wait_ms": 1.5})", "\"lock_wait_ms\""},
        {R"({"lock_wait_ms": "60000"})", "\"lock_wait_ms\""},
        {R"({"lock_wait_ms": 3600001})", "\"lock_wait_ms\""},
        {R"({"max_open_responses": 0})", "\"max_open_responses\""},
        {R"({"max_open_responses": 4294967297})", "\"max_open_responses\""},
        {R"({"max_message_body": 0})", "\"max_message_body\""},
        {R"({"max_message_body": 4294967296})", "\"max_message_body\""},
        {R"({"stream_after_rows": -1})", "\"stream_after_rows\""},
        {R"({"drain_block_rows": 0})", "\"drain_block_rows\""},
        {R"({"drain_block_rows": 2.5})", "\"drain_block_rows\""},
        {R"({"drain_dealing": "random"})", "\"drain_dealing\""},
        {R"({"host_id": 65536})", "\"host_id\""},
        {R"({"logon_sequence_number": -3})", "\"logon_sequence_number\""},
        {R"({"help_session_columns": 0})", "\"help_session_columns\""},
        {R"({"help_session_columns": 1e9})", "\"help_session_columns\""},
        {R"({"help_session": {"-1": "x"}})", "\"help_session.-1\""},
        {R"({"help_session": {"43": 7}})", "\"help_session.43\""},
        {R"({"strict": 1})", "\"strict\""},
        {R"({"value_checks": "false"})", "\"value_checks\""},
        {R"({"plain_connect_reply": null})", "\"plain_connect_reply\""},
        {R"({"resultset_parcel": 0})", "\"resultset_parcel\""},
        {R"({"metadata": 5})", "\"metadata\""},
        {R"({"databases": "SALES"})", "\"databases\""},
        {R"({"databases": ["SALES", 1]})", "\"databases\""},
        {R"({"security_policy": {"required": 256}})", "\"security_policy.required\""},
        {R"({"security_policy": {"level": -1}})", "\"security_policy.level\""},
        {R"({"security_policy": {"requierd": 1}})", "\"security_policy\""},
        {R"({"check_workload": {"answer": "YES"}})", "\"check_workload.answer\""},
        {R"({"check_workload": {"sessions": 1.5}})", "\"check_workload.sessions\""},
        {R"({"auth_mechs": [{"oid": 5}]})", "\"auth_mechs.oid\""},
        {R"({"auth_mechs": [{"oid": "1.2.3", "default": "yes"}]})", "\"auth_mechs.default\""},
        {R"({"mech_policy": {"alice": "ldap"}})", "\"mech_policy.alice\""},
        {R"({"config": {"AMPCount": 65536}})", "\"config.AMPCount\""},
        {R"({"config": {"MaxRequestSizeInBytes": -1}})", "\"config.MaxRequestSizeInBytes\""},
        {R"({"config": {"ANSIDateTimeSupport": 256}})", "\"config.ANSIDateTimeSupport\""},
        {R"({"config": {"DefaultTransactionSemantics": "TA"}})",
         "\"config.DefaultTransactionSemantics\""},
        {R"({"config": {"DatabaseVersion": "123456789012345678901234567890123"}})",
         "\"config.DatabaseVersion\""},
        {R"({"gateway": {"GatewayNodeId": 70000}})", "\"gateway.GatewayNodeId\""},
        {R"({"gateway": {"IdentityProviderURL": 1}})", "\"gateway.IdentityProviderURL\""},
        {R"({"config": {"DefaultTransactionSemantics": ""}})",
         "\"config.DefaultTransactionSemantics\""},
        {R"({"gateway": {"QNGSSVersion": "20.00.256.01"}})", "\"gateway.QNGSSVersion\""},
        {R"({"gateway": {"QNGSSVersion": "20.00.01"}})", "\"gateway.QNGSSVersion\""},
        {R"({"gateway": {"QNGSSVersion": "20.00.01.02x"}})", "\"gateway.QNGSSVersion\""},
        // the texts of one 16-bit item: 65535 bytes with its 4 header bytes and their lengths
        {gatewayTexts(65528 - 30000, 30000), "\"gateway.IdentityProviderURL\""},
        {gatewayTexts(65528, 0), "\"gateway.IdentityProviderClientID\""},
        {R"({"gateway": {"OIDCScope": ")" + std::string(65530, 's') + R"("}})",
         "\"gateway.OIDCScope\""},
        {R"({"rules": [{"action": "delay", "delay_ms": -5}]})", "\"delay_ms\""},
        {R"({"rules": [{"action": "delay", "delay_ms": 4294967296}]})", "\"delay_ms\""},
        {R"({"rules": [{"action": "error", "code": 70000}]})", "\"code\""},
        {R"({"rules": [{"action": "error", "statement": 1.5}]})", "\"statement\""},
        {R"({"rules": [{"action": "close", "times": -2}]})", "\"times\""},
        {R"({"rules": [{"action": "delay", "abortable": "yes"}]})", "\"abortable\""},
        {R"({"rules": [{"action": "fail_rows", "rows": [1, -1]}]})", "\"rows\""},
    };
    // EXPECT rather than ASSERT is used in the loop, so one failing row does not hide the rows
    // after it.
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sJson);
        std::string sOutput;
        // config() writes the file while the arguments are evaluated, so it is complete before the
        // program starts. A program that took the bad value would go on to serve, hence the time
        // limit.
        const int nStatus =
            runProgram({kProgram, "--config", config(c.sJson)}, {}, &sOutput, std::chrono::seconds(60));
        EXPECT_EQ(nStatus, 2) << sOutput;
        // Status 2 alone would also fit a refusal for another reason; the name ties it to this
        // row's setting.
        EXPECT_NE(sOutput.find(c.sName), std::string::npos) << sOutput;
        EXPECT_EQ(sOutput.find("listening"), std::string::npos) << sOutput;
    }
}

TEST_F(TestdbSettings, ACommandLineValueTheProgramCannotTakeStopsItNamingIt) {
    struct Case {
        std::vector<std::string> aArgs;
        // Text the output must contain, which need not be an option that was passed: a certificate
        // without a key must be answered with --tls-key.
        const char* sName;
    };
    // Covers numbers outside 16 bits, a fraction, an option with its value left off, and texts the
    // option does not accept.
    const Case aCases[] = {
        {{"--dbs-port", "65536"}, "--dbs-port"},
        {{"--dbs-port", "-1"}, "--dbs-port"},
        {{"--https-port", "80.5"}, "--https-port"},
        {{"--https-port"}, "--https-port"},
        {{"--user", "nopassword"}, "--user"},
        {{"--ldap-form", "three-token"}, "--ldap-form"},
        {{"--tls-cert", "/nonexistent.pem"}, "--tls-key"},
    };
    for (const Case& c : aCases) {
        // The program path comes first, as runProgram takes the whole argument list; rows hold
        // only what follows it.
        std::vector<std::string> aArgs{kProgram};
        aArgs.insert(aArgs.end(), c.aArgs.begin(), c.aArgs.end());
        SCOPED_TRACE(c.sName);
        std::string sOutput;
        EXPECT_EQ(runProgram(aArgs, {}, &sOutput, std::chrono::seconds(60)), 2) << sOutput;
        EXPECT_NE(sOutput.find(c.sName), std::string::npos) << sOutput;
        EXPECT_EQ(sOutput.find("listening"), std::string::npos) << sOutput;
    }
}

// The edges of the ranges are settings the program takes.
TEST_F(TestdbSettings, ValuesAtTheEdgesOfTheRangesStartTheProgram) {
    // The first entry holds lower edges, the second upper ones. 18446744073709551615 is 2^64 - 1,
    // which neither a signed 64-bit integer nor a double can hold exactly. The last two fill a
    // 65535-byte item: one text leaves 65535 - 4 - 2 = 65529 bytes, two texts share 65535 - 4 - 2
    // - 2 = 65527. One byte more is refused in the first test.
    const std::string aConfigs[] = {
        R"({"lock_wait_ms": 0, "max_open_responses": 1, "max_message_body": 1,
            "drain_block_rows": 1, "help_session_columns": 1, "host_id": 0})",
        R"({"lock_wait_ms": 3600000, "max_open_responses": 65535,
            "max_message_body": 4294967295, "stream_after_rows": 18446744073709551615,
            "help_session_columns": 2048, "help_session": {"2047": "x"}, "host_id": 65535,
            "security_policy": {"required": 255, "confidentiality": 0, "level": 4294967295},
            "config": {"AMPCount": 65535, "MaxLOBSizeInBytes": 18446744073709551615,
                       "DefaultTransactionSemantics": "A", "SSOSupported": true},
            "gateway": {"SupportsTLS": true, "GatewayNodeId": 65535},
            "rules": [{"action": "delay", "delay_ms": 4294967295, "times": -1,
                       "text_contains": "never sent"}]})",
        R"({"gateway": {"QNGSSVersion": "255.0.255.0", "OIDCScope": ")" +
            std::string(65529, 's') + R"("}})",
        gatewayTexts(65527 - 30000, 30000),
    };
    for (const std::string& sJson : aConfigs) {
        SCOPED_TRACE(sJson);
        // Declared inside the loop, so each server is gone before the next row rewrites the file.
        ServerProcess server({"--config", config(sJson)});
        // A nonzero port shows that the program got past its settings and is listening.
        EXPECT_NE(server.dbsPort(), 0u);
        // Exit status 0 tells an ordinary stop from the status 2 of a refused setting.
        EXPECT_EQ(server.stop(), 0);
    }
}

}  // namespace
