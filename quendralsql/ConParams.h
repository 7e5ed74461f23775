// Connection parameters: the JSON object of string values that configures a
// session, parsed strictly into ConParams.
//
//     auto params = ParseConParams(R"({"host":"db1","user":"u","password":"p"})");
//     if (!params) return fail(params.error());
//
// Every key of the object must name a parameter (exact match first, then
// case-insensitive); every value is a JSON string (or null for the default).
// Numbers are decimal digits that fit the member, booleans "true" / "false".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SecretText.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/Log.h"

namespace quendralsql {

struct ConParams {
    ConParams() = default;
    ConParams(const ConParams&) = default;
    ConParams(ConParams&&) noexcept = default;
    // Through a copy, so that no storage of this record's secrets is freed unwiped.
    ConParams& operator=(const ConParams& o);
    ConParams& operator=(ConParams&&) noexcept = default;
    // The password and the logon data are wiped, with what a move left behind of them.
    ~ConParams();

    // One member per JSON key, in the order of the parameter list.
    std::string M_sAccount;                        // account
    std::string M_sBrowser;                        // browser
    std::int32_t M_nBrowserTabTimeout{5};          // browser_tab_timeout
    std::uint32_t M_uBrowserTimeout{180};          // browser_timeout
    std::string M_sClientExtra;                    // client_extra
    std::string M_sClientKind;                     // client_kind
    std::string M_sClientOsName;                   // client_osname
    std::string M_sClientStack;                    // client_stack
    std::string M_sClientVmName;                   // client_vmname
    bool M_bColumnName{false};                     // column_name
    std::uint32_t M_uLCCIntervalMs{1000};          // concurrent_interval
    std::uint32_t M_uLCCLimit{3};                  // concurrent_limit
    std::uint32_t M_uConnectFailureTTL{0};         // connect_failure_ttl
    std::uint16_t M_uConnectFunction{0};           // connect_function
    std::uint32_t M_uConnectTimeoutMs{10000};      // connect_timeout
    bool M_bCop{true};                             // cop
    bool M_bCopLast{false};                        // coplast
    std::string M_sDatabase;                       // database
    std::uint32_t M_uDbsPort{1025};                // dbs_port
    bool M_bEncryptData{false};                    // encryptdata
    std::uint32_t M_uErrorQueryCount{21};          // error_query_count
    std::uint32_t M_uErrorQueryInterval{500};      // error_query_interval
    std::string M_sErrorTable1Suffix{"_ERR_1"};    // error_table_1_suffix
    std::string M_sErrorTable2Suffix{"_ERR_2"};    // error_table_2_suffix
    std::string M_sErrorTableDatabase;             // error_table_database
    bool M_bFakeResultSets{false};                 // fake_result_sets
    std::string M_sFieldQuote{"\""};               // field_quote
    std::string M_sFieldSeparator{","};            // field_sep
    bool M_bGovern{true};                          // govern
    std::string M_sHostName;                       // host
    std::uint32_t M_uHTTPSPort{443};               // https_port
    bool M_bImmediate{true};                       // immediate
    bool M_bLOBSupport{true};                      // lob_support
    std::uint64_t M_uLog{0};                       // log
    std::string M_sLogData;                        // logdata
    std::uint32_t M_uLogonTimeout{0};              // logon_timeout
    std::string M_sLogMech{"QN2"};                 // logmech
    std::uint32_t M_uLogonSequenceNumber{0};       // logon_sequence_number
    bool M_bManageErrorTables{true};               // manage_error_tables
    std::uint32_t M_uMaxMessageBodySize{2097000};  // max_message_body
    std::string M_sOIDCScope;                      // oidc_scope
    std::string M_sOIDCToken{"access_token"};      // oidc_token
    std::string M_sPartition{"DBC/SQL"};           // partition
    std::string M_sPassword;                       // password
    bool M_bPOSIXlt{false};                        // posixlt
    std::uint32_t M_uRequestTimeout{0};            // request_timeout
    std::uint32_t M_uSessions{0};                  // sessions
    bool M_bSIPSupport{true};                      // sip_support
    std::string M_sSSLCAFile;                      // sslca
    std::string M_sSSLCAPath;                      // sslcapath
    std::string M_sSSLCipher;                      // sslcipher
    std::string M_sSSLCRC{"ALLOW"};                // sslcrc
    bool M_bSSLCRL{true};                          // sslcrl
    std::string M_sSSLMode{"PREFER"};              // sslmode
    bool M_bSSLOCSP{true};                         // sslocsp
    std::string M_sSSLProtocol{"TLSv1.2"};         // sslprotocol
    bool M_bQuendralValues{false};                 // quendral_values
    std::string M_sTMode{"DEFAULT"};               // tmode
    std::string M_sUserName;                       // user
    // Derived by ParseConParams; no JSON key reaches them.
    bool m_bSSLCRCSoftFail{true};               // sslcrc ALLOW (true) or REQUIRE (false)
    std::intptr_t m_nSSLModeLevel{3};           // 1 DISABLE .. 6 VERIFY-FULL
    std::vector<std::uint16_t> m_auTLSCiphers;  // empty, or the id of sslcipher
    std::uint16_t m_uTLSVersion{0x0303};        // lowest TLS version, from sslprotocol

    std::uint64_t logMask() const { return M_uLog; }
    bool hasTraceLog() const { return quendralsql::hasTraceLog(M_uLog); }
    bool hasDebugLog() const { return quendralsql::hasDebugLog(M_uLog); }
    bool hasDumpLog() const { return quendralsql::hasDumpLog(M_uLog); }
    bool hasTimingLog() const { return quendralsql::hasTimingLog(M_uLog); }

    // 31 of the parameters, as JSON key -> text value, for the extra sessions
    // opened on the same user's behalf (browser logon helper, bulk jobs). The
    // password is among them: the map wipes what it held when it goes.
    platform::SecretMap getDelegatedConParams() const;

    // Every member with its name and value, for log lines; the password and
    // the logon data show as "******" when they are set.
    std::string String() const;

    friend bool operator==(const ConParams&, const ConParams&) = default;
};

// The JSON keys in member order (59) and the keys that getDelegatedConParams
// hands on (31).
std::span<const std::string_view> conParamKeys();
std::span<const std::string_view> delegatedConParamKeys();

// The parameter's value as the text its JSON key takes (text as it is,
// numbers in decimal, booleans "true" / "false"); nothing for an unknown key.
std::optional<std::string> conParamText(const ConParams& params, std::string_view sKey);

// The longest partition name the Connect message carries.
inline constexpr std::size_t kMaxPartitionBytes = 16;

// Parses the JSON text into a new record with the defaults, the checks and the
// derived members. The text is one JSON object or null, with nothing but white
// space after it. Errors are bare driver errors (no version or session); one
// of the decoding is "Unable to parse JSON connection parameters" caused by
// the decoder's description. Every entry that takes the host's parameters
// (goParseParams, goCreateConnection, the driver's open) reads them here.
// The members of the object are taken in the order of the text: of a key given
// twice (in any letter case) the later value stands.
Result<ConParams> ParseConParams(std::string_view sJSON);
// The same over a record of other defaults: what the text leaves out (or gives
// as null) keeps the value of defaults.
Result<ConParams> ParseConParams(std::string_view sJSON, const ConParams& defaults);

// The check a connect makes of the record before anything else: the host
// must be given. ParseConParams leaves it out, since a text read for its log
// mask alone (goParseParams) or a record of defaults names no host. A bare
// driver error, as ParseConParams's.
MaybeError checkHostGiven(const ConParams& params);

// Every parameter of the record as one JSON object, each key once: ParseConParams
// reads the same record back from it.
platform::SecretText encodeConParams(const ConParams& params);

// Encodes a key -> text map as one JSON object (for ParseConParams).
platform::SecretText encodeConParamsJSON(const platform::SecretMap& mapParams);
platform::SecretText encodeConParamsJSON(const std::map<std::string, std::string>& mapParams);

// The JSON text with the values of "password" and "logdata" (any letter case)
// masked, for log lines. A text that is not a JSON object is replaced whole
// (by kParamsNotShown).
std::string maskConParamsJSON(std::string_view sJSON);
inline constexpr std::string_view kParamsNotShown = "<connection parameters not shown>";

// True when the text is one Unicode scalar value other than CR, LF and U+FFFD.
bool validFieldDelimiter(std::string_view s);

}  // namespace quendralsql
