/*
 * Turns a JSON object of string values into a checked connection-parameter record, and turns such
 * a record back into text for encoding, handing on or printing. One table, kFields, ties a JSON
 * key to a member of the record, and reading, writing and printing all go through it.
 * ParseConParams copies the defaults, lets ConParamsDecoder assign the members the JSON names, and
 * then runs check, which refuses bad combinations and derives the TLS members from the texts. The
 * password and logdata texts get special care on the way: old storage is wiped, and the printed
 * and masked forms show a fixed mask in their place.
 */
#include "quendralsql/ConParams.h"

#include <array>
#include <charconv>
#include <limits>
#include <type_traits>
#include <variant>

#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/JSONText.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

using MemberPtr = std::variant<std::string ConParams::*, bool ConParams::*,
                               std::int32_t ConParams::*, std::uint16_t ConParams::*,
                               std::uint32_t ConParams::*, std::uint64_t ConParams::*>;

// One row of the table. The pointer to member carries the type as its variant alternative, so a
// std::visit on it selects the right parsing or printing without a separate type tag.
struct ParamField {
    std::string_view sKey;
    std::string_view sMember;
    MemberPtr pMember;
};

// The parameters in member order: JSON key, member name, member.
const std::array<ParamField, 59> kFields{{
    {"account", "M_sAccount", &ConParams::M_sAccount},
    {"browser", "M_sBrowser", &ConParams::M_sBrowser},
    {"browser_tab_timeout", "M_nBrowserTabTimeout", &ConParams::M_nBrowserTabTimeout},
    {"browser_timeout", "M_uBrowserTimeout", &ConParams::M_uBrowserTimeout},
    {"client_extra", "M_sClientExtra", &ConParams::M_sClientExtra},
    {"client_kind", "M_sClientKind", &ConParams::M_sClientKind},
    {"client_osname", "M_sClientOsName", &ConParams::M_sClientOsName},
    {"client_stack", "M_sClientStack", &ConParams::M_sClientStack},
    {"client_vmname", "M_sClientVmName", &ConParams::M_sClientVmName},
    {"column_name", "M_bColumnName", &ConParams::M_bColumnName},
    {"concurrent_interval", "M_uLCCIntervalMs", &ConParams::M_uLCCIntervalMs},
    {"concurrent_limit", "M_uLCCLimit", &ConParams::M_uLCCLimit},
    {"connect_failure_ttl", "M_uConnectFailureTTL", &ConParams::M_uConnectFailureTTL},
    {"connect_function", "M_uConnectFunction", &ConParams::M_uConnectFunction},
    {"connect_timeout", "M_uConnectTimeoutMs", &ConParams::M_uConnectTimeoutMs},
    {"cop", "M_bCop", &ConParams::M_bCop},
    {"coplast", "M_bCopLast", &ConParams::M_bCopLast},
    {"database", "M_sDatabase", &ConParams::M_sDatabase},
    {"dbs_port", "M_uDbsPort", &ConParams::M_uDbsPort},
    {"encryptdata", "M_bEncryptData", &ConParams::M_bEncryptData},
    {"error_query_count", "M_uErrorQueryCount", &ConParams::M_uErrorQueryCount},
    {"error_query_interval", "M_uErrorQueryInterval", &ConParams::M_uErrorQueryInterval},
    {"error_table_1_suffix", "M_sErrorTable1Suffix", &ConParams::M_sErrorTable1Suffix},
    {"error_table_2_suffix", "M_sErrorTable2Suffix", &ConParams::M_sErrorTable2Suffix},
    {"error_table_database", "M_sErrorTableDatabase", &ConParams::M_sErrorTableDatabase},
    {"fake_result_sets", "M_bFakeResultSets", &ConParams::M_bFakeResultSets},
    {"field_quote", "M_sFieldQuote", &ConParams::M_sFieldQuote},
    {"field_sep", "M_sFieldSeparator", &ConParams::M_sFieldSeparator},
    {"govern", "M_bGovern", &ConParams::M_bGovern},
    {"host", "M_sHostName", &ConParams::M_sHostName},
    {"https_port", "M_uHTTPSPort", &ConParams::M_uHTTPSPort},
    {"immediate", "M_bImmediate", &ConParams::M_bImmediate},
    {"lob_support", "M_bLOBSupport", &ConParams::M_bLOBSupport},
    {"log", "M_uLog", &ConParams::M_uLog},
    {"logdata", "M_sLogData", &ConParams::M_sLogData},
    {"logon_timeout", "M_uLogonTimeout", &ConParams::M_uLogonTimeout},
    {"logmech", "M_sLogMech", &ConParams::M_sLogMech},
    {"logon_sequence_number", "M_uLogonSequenceNumber", &ConParams::M_uLogonSequenceNumber},
    {"manage_error_tables", "M_bManageErrorTables", &ConParams::M_bManageErrorTables},
    {"max_message_body", "M_uMaxMessageBodySize", &ConParams::M_uMaxMessageBodySize},
    {"oidc_scope", "M_sOIDCScope", &ConParams::M_sOIDCScope},
    {"oidc_token", "M_sOIDCToken", &ConParams::M_sOIDCToken},
    {"partition", "M_sPartition", &ConParams::M_sPartition},
    {"password", "M_sPassword", &ConParams::M_sPassword},
    {"posixlt", "M_bPOSIXlt", &ConParams::M_bPOSIXlt},
    {"request_timeout", "M_uRequestTimeout", &ConParams::M_uRequestTimeout},
    {"sessions", "M_uSessions", &ConParams::M_uSessions},
    {"sip_support", "M_bSIPSupport", &ConParams::M_bSIPSupport},
    {"sslca", "M_sSSLCAFile", &ConParams::M_sSSLCAFile},
    {"sslcapath", "M_sSSLCAPath", &ConParams::M_sSSLCAPath},
    {"sslcipher", "M_sSSLCipher", &ConParams::M_sSSLCipher},
    {"sslcrc", "M_sSSLCRC", &ConParams::M_sSSLCRC},
    {"sslcrl", "M_bSSLCRL", &ConParams::M_bSSLCRL},
    {"sslmode", "M_sSSLMode", &ConParams::M_sSSLMode},
    {"sslocsp", "M_bSSLOCSP", &ConParams::M_bSSLOCSP},
    {"sslprotocol", "M_sSSLProtocol", &ConParams::M_sSSLProtocol},
    {"quendral_values", "M_bQuendralValues", &ConParams::M_bQuendralValues},
    {"tmode", "M_sTMode", &ConParams::M_sTMode},
    {"user", "M_sUserName", &ConParams::M_sUserName},
}};

// The keys alone, in table order, for callers that want a span of names. It is built from kFields,
// which must therefore stay defined above it, and its size must match: a new parameter raises both
// array sizes by one.
const std::array<std::string_view, 59> kKeys = [] {
    std::array<std::string_view, 59> a{};
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = kFields[i].sKey;
    return a;
}();

// The parameters handed on to the extra sessions opened for the same user.
constexpr std::array<std::string_view, 31> kDelegatedKeys{
    "account",
    "client_extra",
    "client_kind",
    "client_osname",
    "client_stack",
    "client_vmname",
    "concurrent_interval",
    "concurrent_limit",
    "connect_failure_ttl",
    "connect_timeout",
    "cop",
    "coplast",
    "dbs_port",
    "encryptdata",
    "govern",
    "host",
    "https_port",
    "log",
    "logdata",
    "logmech",
    "max_message_body",
    "password",
    "sslca",
    "sslcapath",
    "sslcipher",
    "sslcrl",
    "sslmode",
    "sslocsp",
    "sslprotocol",
    "quendral_values",
    "user",
};

// Of a fixed length, so that the mask does not tell how long the secret is.
constexpr std::string_view kMask = "******";

// Exact match first, then case-insensitive.
const ParamField* findField(std::string_view sKey) {
    // The pointer returned points into the static table and stays valid for the whole run.
    for (const ParamField& f : kFields)
        if (f.sKey == sKey)
            return &f;
    // This second pass lets "HOST" or "Host" find the row "host".
    for (const ParamField& f : kFields)
        if (equalFoldASCII(f.sKey, sKey))
            return &f;
    // A null result means an unknown key. What follows is up to the caller: the decoder makes it
    // an error, conParamText gives no value and paramTexts skips the key.
    return nullptr;
}

// Compares exactly, without folding case: String() passes the key as the table spells it.
bool isSecretKey(std::string_view sKey) {
    return sKey == "password" || sKey == "logdata";
}

// Names the member's type for the error text of invalid(). The last branch takes whatever is not
// listed before it, which for the types of MemberPtr is uint64 alone; a new alternative there
// needs its own branch here.
template <class T>
std::string_view typeName() {
    if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "int32";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "uint16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "uint32";
    else
        return "uint64";
}

// Decimal digits that fit T: an optional minus sign for signed members only,
// no blanks, no plus sign.
template <class T>
bool parseInteger(std::string_view s, T& out) {
    if (s.empty())
        return false;
    if constexpr (std::is_unsigned_v<T>) {
        if (s.front() == '-')
            return false;
    }
    if (s.front() == '+')
        return false;
    // Parsed into a local first, so that a refused text leaves the caller's member as it was.
    T value{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // Both conditions are needed: "70000" for a uint16 member sets ec as out of range, while "12x"
    // parses as 12 without an error and is caught because p stops at the x, before the end.
    if (ec != std::errc() || p != s.data() + s.size())
        return false;
    out = value;
    return true;
}

// The text form of one member. Booleans and numbers are written in the spelling that
// ConParamsDecoder::assign reads, so a record written as text can be parsed again. A secret is
// returned unmasked; hiding it is left to the caller.
std::string valueText(const ConParams& params, const MemberPtr& pMember) {
    return std::visit(
        [&params](auto p) -> std::string {
            using T = std::remove_cvref_t<decltype(params.*p)>;
            if constexpr (std::is_same_v<T, std::string>)
                return params.*p;
            else if constexpr (std::is_same_v<T, bool>)
                return params.*p ? "true" : "false";
            else
                return std::to_string(params.*p);
        },
        pMember);
}

// Assigns the members of the JSON value to the record: an object of string
// values whose keys name parameters, or null.
class ConParamsDecoder final {
public:
    // Keeps a reference to the record, which must outlive the decoder.
    explicit ConParamsDecoder(ConParams& params) : m_params(params) {}

    // Empty until decode() has returned false; then it holds the reason for the first failure.
    const std::string& errorText() const { return m_sError; }

    // Stops at the first bad member. Those assigned before it keep their new values, so after a
    // failure the record is half changed and must be dropped, as ParseConParams does with its own
    // copy.
    bool decode(const JSONValue& value) {
        if (value.kind == JSONValue::Kind::Null)
            return true;  // the whole text is null: every default stays
        if (value.kind != JSONValue::Kind::Object) {
            m_sError = formatText(
                "json: cannot unmarshal %v into connection parameters (an object is expected)",
                value.kindName());
            return false;
        }
        // Keys that differ only in case, such as "host" and "HOST", lead to the same member, and
        // the one visited later overwrites the other.
        for (const auto& [sKey, member] : value.o) {
            if (!assignMember(sKey, member))
                return false;
        }
        return true;
    }

private:
    bool assignMember(std::string_view sKey, const JSONValue& value) {
        // Set before anything is assigned, because assign() and invalid() take the key for their
        // messages from here.
        m_pField = findField(sKey);
        if (!m_pField) {
            m_sError = formatText("json: unknown field %q", quotedInError(sKey));
            return false;
        }
        if (value.kind == JSONValue::Kind::Null)
            return true;  // a null value leaves the parameter as it is
        // Numbers and booleans must be given as strings too: {"dbs_port":"1025"} is accepted,
        // {"dbs_port":1025} is not.
        if (value.kind != JSONValue::Kind::String) {
            m_sError = formatText(
                "json: cannot unmarshal %v into connection parameter %q (a string is expected)",
                value.kindName(), m_pField->sKey);
            return false;
        }
        // A NUL would cut the text where C code reads it ("localhost\0.evil" as localhost).
        if (value.s.view().find('\0') != std::string_view::npos) {
            m_sError =
                formatText("json: connection parameter %q holds a NUL character", m_pField->sKey);
            return false;
        }
        // The member's type picks the overload: a std::string goes to the plain assign(), and the
        // other types go to the template below it.
        return std::visit([this, &value](auto p) { return assign(m_params.*p, value.s.str()); },
                          m_pField->pMember);
    }

    // Takes the text as it stands. The word "null" is an ordinary value here, unlike in the
    // template for numbers and booleans.
    bool assign(std::string& member, const std::string& sValue) {
        // The member's old text may be a secret of its own.
        platform::wipeString(member);
        // The append counts on the wipe having left the member empty. Room is reserved first, so
        // the new text is written once into storage that is large enough.
        member.reserve(sValue.size());
        member.append(sValue);
        return true;
    }

    // Reads a boolean or an integer. The text "null" counts like a JSON null and leaves the member
    // alone, and so does a text that is refused.
    template <class T>
    bool assign(T& member, const std::string& sValue) {
        if (sValue == "null")
            return true;
        // Only the lower-case words are taken: "TRUE" or "1" ends in the error.
        if constexpr (std::is_same_v<T, bool>) {
            if (sValue == "true")
                member = true;
            else if (sValue == "false")
                member = false;
            else
                return invalid<T>(sValue);
        } else {
            if (!parseInteger(sValue, member))
                return invalid<T>(sValue);
        }
        return true;
    }

    // Sets the error text and gives false, so that a caller can return its result directly. T is
    // named by the caller, as it cannot be deduced from the arguments.
    template <class T>
    bool invalid(const std::string& sValue) {
        m_sError = formatText("json: invalid value %q for connection parameter %q of type %v",
                              quotedInError(sValue), m_pField->sKey, typeName<T>());
        return false;
    }

    ConParams& m_params;
    // The row of the member being assigned; null until the first key has been looked up, and also
    // after an unknown key.
    const ParamField* m_pField = nullptr;
    std::string m_sError;
};

// Checks the finished record and fills in the members derived from its texts. It runs after
// decoding, so defaults are checked together with given values: setting https_port alone to the
// number dbs_port has by default is refused. The first failure is returned, and members derived
// before it may already be set.
MaybeError check(ConParams& params) {
    if (params.M_uDbsPort == params.M_uHTTPSPort) {
        return formatError(std::nullopt,
                           "Different values must be specified for the dbs_port and https_port "
                           "connection parameters, "
                           "but the same value %v was specified",
                           params.M_uDbsPort);
    }

    // An empty cipher name is allowed and leaves the cipher list as the defaults brought it.
    if (!params.M_sSSLCipher.empty()) {
        const auto& map = g_mapCipherNameToID();
        auto it = map.find(params.M_sSSLCipher);
        if (it == map.end()) {
            return formatError(
                std::nullopt,
                "Invalid argument %v was specified for the sslcipher connection parameter",
                params.M_sSSLCipher);
        }
        // Replaces the whole list, so the named cipher is the only one left in it.
        params.m_auTLSCiphers = {it->second};
    }

    // Case does not matter, but one of the two words must be there: an empty text is refused as
    // well.
    if (equalFoldASCII(params.M_sSSLCRC, "ALLOW")) {
        params.m_bSSLCRCSoftFail = true;
    } else if (equalFoldASCII(params.M_sSSLCRC, "REQUIRE")) {
        params.m_bSSLCRCSoftFail = false;
    } else {
        return formatError(std::nullopt,
                           "Invalid argument %v was specified for the sslcrc connection parameter",
                           params.M_sSSLCRC);
    }

    // The order carries meaning: a mode's level is its position plus one, so "require" at index 3
    // gives level 4 and VERIFY-FULL gives 6. The level is compared with kSSLVerifyFull further
    // down, so the list and that constant must be kept in step.
    static constexpr std::array<std::string_view, 6> kModes{"DISABLE", "ALLOW",     "PREFER",
                                                            "REQUIRE", "VERIFY-CA", "VERIFY-FULL"};
    // Zero stands for "no mode matched". It must be set here because a record copied from the
    // defaults may already carry the level of an earlier parse.
    params.m_nSSLModeLevel = 0;
    for (std::size_t i = 0; i < kModes.size(); ++i) {
        if (equalFoldASCII(params.M_sSSLMode, kModes[i])) {
            params.m_nSSLModeLevel = static_cast<std::intptr_t>(i + 1);
            break;
        }
    }
    if (params.m_nSSLModeLevel == 0) {
        return formatError(std::nullopt,
                           "Invalid argument %v was specified for the sslmode connection parameter",
                           params.M_sSSLMode);
    }

    // The revocation check runs at VERIFY-FULL only: below it, a demand that the
    // check be completed could never be met, and would be ignored in silence.
    if (!params.m_bSSLCRCSoftFail && params.m_nSSLModeLevel != kSSLVerifyFull) {
        return formatError(std::nullopt,
                           "sslcrc=%v cannot be met at sslmode=%v: the certificate's revocation "
                           "is checked only at sslmode=VERIFY-FULL",
                           params.M_sSSLCRC, params.M_sSSLMode);
    }
    // Nor can it be met with both checks switched off: nothing would be checked, and the
    // certificate would pass as though it had been.
    if (!params.m_bSSLCRCSoftFail && !params.M_bSSLCRL && !params.M_bSSLOCSP) {
        return formatError(std::nullopt,
                           "sslcrc=%v cannot be met with sslcrl=false and sslocsp=false: no "
                           "revocation check is switched on",
                           params.M_sSSLCRC);
    }

    // Unlike the cipher, an empty protocol is not skipped but looked up like any other name, so
    // the record's default must be a name the map knows.
    const auto& mapVersions = g_mapTLSVersionNameToID();
    auto itVersion = mapVersions.find(params.M_sSSLProtocol);
    if (itVersion == mapVersions.end()) {
        return formatError(
            std::nullopt,
            "Invalid argument %v was specified for the sslprotocol connection parameter",
            params.M_sSSLProtocol);
    }
    params.m_uTLSVersion = itVersion->second;

    // The Connect message has room for this many bytes of it: a longer name would be
    // cut to another partition's.
    if (params.M_sPartition.size() > kMaxPartitionBytes) {
        return formatError(std::nullopt,
                           "A value of at most %v bytes must be specified for the partition "
                           "connection parameter, but the value %q of %v bytes was specified",
                           kMaxPartitionBytes, params.M_sPartition, params.M_sPartition.size());
    }

    // Compared exactly, so "ansi" is refused although sslmode and sslcrc accept any case.
    if (params.M_sTMode != "ANSI" && params.M_sTMode != "QUEN" && params.M_sTMode != "DEFAULT") {
        return formatError(std::nullopt,
                           "Invalid argument %v was specified for the tmode connection parameter",
                           params.M_sTMode);
    }

    if (!validFieldDelimiter(params.M_sFieldQuote)) {
        return formatError(
            std::nullopt,
            "Invalid argument %q was specified for the field_quote connection parameter",
            params.M_sFieldQuote);
    }
    if (!validFieldDelimiter(params.M_sFieldSeparator)) {
        return formatError(
            std::nullopt,
            "Invalid argument %q was specified for the field_sep connection parameter",
            params.M_sFieldSeparator);
    }
    // With one character in both roles, a quote could not be told from a separator. The comparison
    // comes after both were found to be single characters.
    if (params.M_sFieldQuote == params.M_sFieldSeparator) {
        return formatError(
            std::nullopt,
            "Different values must be specified for the field_quote and field_sep connection "
            "parameters, but the same value %v was specified",
            params.M_sFieldQuote);
    }
    return std::nullopt;
}

}  // namespace

// The span views a static array, so it may be kept for the whole run. The keys come in the order
// of the table.
std::span<const std::string_view> conParamKeys() {
    return kKeys;
}
std::span<const std::string_view> delegatedConParamKeys() {
    return kDelegatedKeys;
}

// Kept apart from check(): ParseConParams accepts a record without a host, and whoever needs one
// asks here.
MaybeError checkHostGiven(const ConParams& params) {
    if (params.M_sHostName.empty())
        return formatError(std::nullopt,
                           "A value must be specified for the host connection parameter");
    return std::nullopt;
}

// Starts from a default-constructed record, so parameters missing in the JSON take the defaults of
// ConParams.
Result<ConParams> ParseConParams(std::string_view sJSON) {
    return ParseConParams(sJSON, ConParams());
}

// Works on a copy of the defaults, which stay untouched whether parsing succeeds or fails. JSON
// and decoding errors are wrapped in a common message, while those of check() are returned as they
// are.
Result<ConParams> ParseConParams(std::string_view sJSON, const ConParams& defaults) {
    auto value = decodeJSON(sJSON);
    if (!value)
        return fail(
            formatError(Error(value.error()), "Unable to parse JSON connection parameters"));
    ConParams params(defaults);
    ConParamsDecoder decoder(params);
    if (!decoder.decode(*value))
        return fail(
            formatError(Error(decoder.errorText()), "Unable to parse JSON connection parameters"));
    // Must follow decode(), since the derived TLS members are computed from the final texts.
    if (MaybeError err = check(params))
        return fail(*err);
    return params;
}

ConParams& ConParams::operator=(const ConParams& o) {
    // The copy is complete before this record changes, so if memory runs out while copying, the
    // record keeps its old values.
    if (this != &o) {
        ConParams copy(o);
        // The move hands this record's old storage to the copy, which wipes it.
        *this = std::move(copy);
    }
    return *this;
}

// Runs for temporary copies as well, such as the one in the copy assignment, so the secrets are
// wiped there too. isSecretKey and maskConParamsJSON name the same two parameters; the three
// places belong together.
ConParams::~ConParams() {
    platform::wipeString(M_sPassword);
    platform::wipeString(M_sLogData);
}

// No value means that the key is unknown; a known parameter that is not set gives an empty string
// instead. The key may be in any case, and secrets come back unmasked.
std::optional<std::string> conParamText(const ConParams& params, std::string_view sKey) {
    const ParamField* pField = findField(sKey);
    if (!pField)
        return std::nullopt;
    return valueText(params, pField->pMember);
}

namespace {

// The parameters of the keys as key -> text.
platform::SecretMap paramTexts(const ConParams& params, std::span<const std::string_view> asKeys) {
    platform::SecretMap map;
    // The map is keyed by the name as passed in. A name without a row in the table is skipped
    // silently, so a misspelled entry in a key list would simply be missing from the result.
    for (std::string_view sKey : asKeys) {
        const ParamField* pField = findField(sKey);
        if (!pField)
            continue;
        // A text member goes straight from the record into the node's value: no string
        // between them holds a secret (a short one would stay in the string's own bytes).
        if (const auto* pText = std::get_if<std::string ConParams::*>(&pField->pMember))
            map.try_emplace(std::string(sKey), std::string_view(params.**pText));
        else
            map.try_emplace(std::string(sKey), valueText(params, pField->pMember));
    }
    return map;
}

}  // namespace

// Carries the texts of the chosen parameters, not the derived members: these come into being again
// when the receiver parses the texts.
platform::SecretMap ConParams::getDelegatedConParams() const {
    return paramTexts(*this, kDelegatedKeys);
}

// Writes all parameters, secrets included, with numbers and booleans as strings, which is the form
// ParseConParams reads.
platform::SecretText encodeConParams(const ConParams& params) {
    return encodeConParamsJSON(paramTexts(params, kKeys));
}

// A readable line such as "{M_sAccount: M_sBrowser:...}" with member names instead of JSON keys,
// followed by the members that check() derives.
std::string ConParams::String() const {
    std::string s = "{";
    for (const ParamField& f : kFields) {
        // The text starts as "{", so a longer one already holds an entry and needs a blank before
        // the next.
        if (s.size() > 1)
            s += ' ';
        s += f.sMember;
        s += ':';
        if (isSecretKey(f.sKey)) {
            // Only whether the secret is set shows: its text is never copied, not even into
            // a buffer of this line.
            const auto* pSecret = std::get_if<std::string ConParams::*>(&f.pMember);
            s += pSecret != nullptr && !(this->**pSecret).empty() ? kMask : "";
        } else {
            s += valueText(*this, f.pMember);
        }
    }
    s += formatText(" m_bSSLCRCSoftFail:%v m_nSSLModeLevel:%v m_auTLSCiphers:[", m_bSSLCRCSoftFail,
                    m_nSSLModeLevel);
    // The IDs are separated by blanks, with none before the first: 1 and 2 print as [1 2], and an
    // empty list as [].
    for (std::size_t i = 0; i < m_auTLSCiphers.size(); ++i)
        s += (i ? " " : "") + std::to_string(m_auTLSCiphers[i]);
    s += formatText("] m_uTLSVersion:%v}", m_uTLSVersion);
    return s;
}

namespace {

// A template, so that both public overloads share one body and neither kind of map has to be
// converted into the other. An empty map gives {}.
template <class Map>
platform::SecretText encodeParamMap(const Map& mapParams) {
    platform::SecretText sJSON;
    sJSON.push_back('{');
    for (const auto& [sKey, sValue] : mapParams) {
        // A size above one means that an entry follows the opening brace already; the first one
        // gets no comma.
        if (sJSON.size() > 1)
            sJSON.push_back(',');
        encodeJSONString(sKey, sJSON);
        sJSON.push_back(':');
        encodeJSONString(sValue, sJSON);
    }
    sJSON.push_back('}');
    return sJSON;
}

}  // namespace

platform::SecretText encodeConParamsJSON(const platform::SecretMap& mapParams) {
    return encodeParamMap(mapParams);
}

platform::SecretText encodeConParamsJSON(const std::map<std::string, std::string>& mapParams) {
    return encodeParamMap(mapParams);
}

// Rewrites the JSON with its secrets masked, for showing. A text that cannot be parsed, or is no
// object, is replaced as a whole by kParamsNotShown, because there is no telling where a secret
// may stand in it.
std::string maskConParamsJSON(std::string_view sJSON) {
    auto value = decodeJSON(sJSON);
    if (!value || value->kind != JSONValue::Kind::Object)
        return std::string(kParamsNotShown);
    for (auto& [sKey, member] : value->o) {
        // A null or an empty string is left as it is, so that a reader can see that the secret was
        // not set. A value of another kind, such as a number given as the password, counts as set
        // and is masked.
        const bool bSet = member.kind != JSONValue::Kind::Null &&
                          !(member.kind == JSONValue::Kind::String && member.s.empty());
        // Case is ignored because the decoder accepts "PASSWORD" as well.
        if ((equalFoldASCII(sKey, "password") || equalFoldASCII(sKey, "logdata")) && bSet)
            member = JSONValue::string(kMask);
    }
    platform::SecretText sMasked;
    encodeJSON(*value, sMasked);
    // Copied into an ordinary string only now that the masks are in place.
    return sMasked.str();
}

// Accepts exactly one character, which may take several bytes: "é" is two bytes and passes, while
// "ab" fails because its first character covers only one of two. Line ends are refused, since they
// separate the records.
bool validFieldDelimiter(std::string_view s) {
    if (s == "\r" || s == "\n")
        return false;
    if (s.empty())
        return false;
    // The empty text has been turned away above, so there is at least one byte to decode.
    auto [cp, n] = decodeRuneUTF8(s);
    if (n != s.size())
        return false;  // more than one character
    // A text that does not decode is refused even when the decoder consumed all of it, as with a
    // single stray byte.
    return cp != kRuneError;
}

}  // namespace quendralsql
