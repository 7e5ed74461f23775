/*
 * Builds the driver's constant tables, compiled patterns and shared big integers, each inside an
 * accessor whose function-local static is made once, on the first call, and then returned by
 * reference or pointer. Derived tables come from base ones: the name patterns from the two name
 * arrays, the cipher and version maps from the suite list, the run-time text from the platform
 * text. An accessor calls the accessors it depends on, so no call order has to be kept. The
 * host-name map and the two mutexes at the end are plain globals and the only objects here meant
 * to change after loading.
 */
#include "quendralsql/StartupState.h"

#include <algorithm>
#include <memory>

namespace quendralsql {

namespace {

// The array size is part of the type and must change with the list. One name too many does not
// compile, but one too few leaves an empty name at the end, whose pattern "(?i)^\s*" would match
// any text.
constexpr std::array<std::string_view, 38> kScalarFunctionNames{
    "ATAN2",      "CHAR",       "CONCAT", "CONVERT",   "COT",          "CURDATE",       "CURTIME",
    "DAYOFMONTH", "DIFFERENCE", "HOUR",   "IFNULL",    "INSERT",       "LCASE",         "LEFT",
    "LENGTH",     "LOCATE",     "LOG",    "LOG10",     "LTRIM",        "MINUTE",        "MOD",
    "MONTH",      "NOW",        "PI",     "RAND",      "REPEAT",       "REPLACE",       "RIGHT",
    "RTRIM",      "SECOND",     "SPACE",  "SUBSTRING", "TIMESTAMPADD", "TIMESTAMPDIFF", "TRUNCATE",
    "UCASE",      "WEEK",       "YEAR",
};

// The size rule of the scalar names applies here too. Where one name is the start of another, as
// QUENDRAL_AUTOCOMMIT is of QUENDRAL_AUTOCOMMIT_OFF, the longer one stands first, because the
// patterns have no end anchor and the shorter one also matches the longer text.
constexpr std::array<std::string_view, 51> kEscapeFunctionNames{
    "QUENDRAL_AMP_COUNT",
    "QUENDRAL_AUTOCOMMIT_OFF",
    "QUENDRAL_AUTOCOMMIT_ON",
    "QUENDRAL_AUTOCOMMIT",
    "QUENDRAL_BYPASS_TX_COMMANDS",
    "QUENDRAL_CLOBTRANSLATE",
    "QUENDRAL_COMMIT",
    "QUENDRAL_DATABASE_VERSION",
    "QUENDRAL_DRIVER_VERSION",
    "QUENDRAL_ERROR_QUERY_COUNT",
    "QUENDRAL_ERROR_QUERY_INTERVAL",
    "QUENDRAL_ERROR_TABLE_1_SUFFIX",
    "QUENDRAL_ERROR_TABLE_2_SUFFIX",
    "QUENDRAL_ERROR_TABLE_DATABASE",
    "QUENDRAL_FAILFAST",
    "QUENDRAL_FAKE_RESULT_SETS_OFF",
    "QUENDRAL_FAKE_RESULT_SETS",
    "QUENDRAL_FIELD_QUOTE",
    "QUENDRAL_FIELD_SEP",
    "QUENDRAL_GET_ERRORS",
    "QUENDRAL_GET_WARNINGS",
    "QUENDRAL_GETLOGLEVEL",
    "QUENDRAL_GOVERN_OFF",
    "QUENDRAL_GOVERN_ON",
    "QUENDRAL_LOBSELECT",
    "QUENDRAL_LOGON_SEQUENCE_NUMBER",
    "QUENDRAL_MANAGE_ERROR_TABLES_OFF",
    "QUENDRAL_MANAGE_ERROR_TABLES_ON",
    "QUENDRAL_NATIVESQL",
    "QUENDRAL_PARAMETER",
    "QUENDRAL_POSIXLT_OFF",
    "QUENDRAL_POSIXLT_ON",
    "QUENDRAL_PROGRAM_NAME",
    "QUENDRAL_PROVIDE",
    "QUENDRAL_READ_CSV",
    "QUENDRAL_REQUEST_TIMEOUT",
    "QUENDRAL_REQUIRE_BULKDRAIN",
    "QUENDRAL_REQUIRE_BULKFILL",
    "QUENDRAL_ROLLBACK",
    "QUENDRAL_ROWS_HANDLE",
    "QUENDRAL_RPO",
    "QUENDRAL_SESSION_NUMBER",
    "QUENDRAL_SESSIONS",
    "QUENDRAL_SET_FILE_EXPORTER",
    "QUENDRAL_SOCKET_INFO",
    "QUENDRAL_TRY_BULKDRAIN",
    "QUENDRAL_TRY_BULKFILL",
    "QUENDRAL_UNTRUSTED",
    "QUENDRAL_VALUES_OFF",
    "QUENDRAL_VALUES_ON",
    "QUENDRAL_WRITE_CSV",
};

// RE2 objects can be neither copied nor moved, so the map holds them through pointers.
std::unique_ptr<const RE2> compile(std::string_view sPattern) {
    // Quiet keeps RE2 from logging a pattern error. A bad pattern does not throw either; it gives
    // an object whose ok() is false and which matches nothing, so a change to a pattern needs its
    // own check.
    return std::make_unique<const RE2>(sPattern, RE2::Quiet);
}

// The keys are views of the string literals in the two arrays, which live as long as the process,
// so the map needs no copies of the names.
const std::map<std::string_view, std::unique_ptr<const RE2>, std::less<>>& functionNamePatterns() {
    static const auto s_map = [] {
        std::map<std::string_view, std::unique_ptr<const RE2>, std::less<>> map;
        // The name goes into the pattern unescaped, which holds only while names consist of
        // letters, digits and underscores. For LEFT the pattern is "(?i)^LEFT\s*", which on "left
        // (x, 2)" consumes "left " and stops before the parenthesis.
        auto add = [&map](std::string_view sName) {
            map.emplace(sName, compile("(?i)^" + std::string(sName) + "\\s*"));
        };
        for (std::string_view s : kScalarFunctionNames)
            add(s);
        // No name is in both arrays. If one were, emplace would keep the first entry.
        for (std::string_view s : kEscapeFunctionNames)
            add(s);
        return map;
    }();
    return s_map;
}

// Defines one accessor with its own static pattern. The pattern texts are raw string literals,
// each a single token to the preprocessor, so commas and parentheses inside them do not split the
// macro's arguments.
#define QSQL_PATTERN(fn, text)                   \
    const RE2& fn() {                            \
        static const RE2 s_re(text, RE2::Quiet); \
        return s_re;                             \
    }

}  // namespace

QSQL_PATTERN(regexNonAlphaNumeric, R"([\W])")
QSQL_PATTERN(regexBackslashAsterisk, R"(\\\*)")
QSQL_PATTERN(
    regexBulkFillInsertValuesStatement,
    R"RE((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)RE")
QSQL_PATTERN(regexErrorCode, R"(\[Error (\d+)\])")
QSQL_PATTERN(reNonDigits, R"(\D+)")
QSQL_PATTERN(reWhiteSpace, R"(\s+)")
QSQL_PATTERN(reD, R"((?i)^\{d\s+)")
QSQL_PATTERN(reT, R"((?i)^\{t\s+)")
QSQL_PATTERN(reTS, R"((?i)^\{ts\s+)")
QSQL_PATTERN(reFN, R"((?i)^\{fn\s+)")
QSQL_PATTERN(reOJ, R"((?i)^\{oj\s+)")
QSQL_PATTERN(reCALL, R"((?i)^\{call\s+)")
QSQL_PATTERN(reESCAPE, R"((?i)^\{escape\s+)")
QSQL_PATTERN(reParamTypeNumbers, R"( ?\(([0-9, ]+)\))")
QSQL_PATTERN(reDigitRun, R"(([0-9]+))")
QSQL_PATTERN(reIntervalSecondDigit, R"(([0-6]))")
QSQL_PATTERN(reToSecondScale, R"((?:.*)TO SECOND ?\(([0-6])\))")
QSQL_PATTERN(reIntervalLeadingDigits, R"(INTERVAL [A-Z]* ?\(([0-4])\).*)")

#undef QSQL_PATTERN

std::span<const std::string_view> scalarFunctionNames() {
    return kScalarFunctionNames;
}
std::span<const std::string_view> escapeFunctionNames() {
    return kEscapeFunctionNames;
}

// The lookup is case-sensitive although the patterns are not: "LOG" is found, "log" gives null.
// The returned pointer stays the map's and is valid until the process ends, as the map is not
// changed once built.
const RE2* functionNamePattern(std::string_view sName) {
    const auto& map = functionNamePatterns();
    auto it = map.find(sName);
    return it == map.end() ? nullptr : it->second.get();
}

// The choice is made by the preprocessor, so the text describes the build target and not the
// machine found at run time. Any target other than Apple's takes the linux branch.
const std::string& platformText() {
    static const std::string s_sText = [] {
#if defined(__APPLE__)
        std::string s = "darwin";
#else
        std::string s = "linux";
#endif
#if defined(__x86_64__)
        // The leading blank separates the two words; the run-time description relies on this text
        // having none in front.
        s += " amd64";
#elif defined(__aarch64__)
        s += " arm64";
#else
        s += " unknown";
#endif
        return s;
    }();
    return s_sText;
}

const std::string& runtimeDescription() {
    static const std::string s_sText = [] {
#if defined(__clang__)
        // Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as
        // gcc. The version literal is joined directly to the name, with no blank between them.
        std::string s = "clang" __clang_version__;
#elif defined(__GNUC__)
        std::string s = "gcc" __VERSION__;
#else
        std::string s = "c++";
#endif
        return s + " " + platformText();
    }();
    return s_sText;
}

// Each row holds the suite's number, its name, the protocol versions it can be used with and the
// insecure flag. The row order matters beyond this table, since the version list is collected in
// the order in which versions first appear here.
const std::vector<CipherSuite>& g_aCiphers() {
    static const std::vector<CipherSuite> s_a{
        {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", {0x0301, 0x0302, 0x0303}, false},
        {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", {0x0301, 0x0302, 0x0303}, false},
        {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", {0x0303}, false},
        {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", {0x0303}, false},
        {0x1301, "TLS_AES_128_GCM_SHA256", {0x0304}, false},
        {0x1302, "TLS_AES_256_GCM_SHA384", {0x0304}, false},
        {0x1303, "TLS_CHACHA20_POLY1305_SHA256", {0x0304}, false},
        {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", {0x0301, 0x0302, 0x0303}, false},
        {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", {0x0301, 0x0302, 0x0303}, false},
        {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", {0x0301, 0x0302, 0x0303}, false},
        {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", {0x0301, 0x0302, 0x0303}, false},
        {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", {0x0303}, false},
        {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", {0x0303}, false},
        {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", {0x0303}, false},
        {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", {0x0303}, false},
        {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", {0x0303}, false},
        {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", {0x0303}, false},
        {0x0005, "TLS_RSA_WITH_RC4_128_SHA", {0x0301, 0x0302, 0x0303}, true},
        {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", {0x0301, 0x0302, 0x0303}, true},
        {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", {0x0303}, true},
        {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", {0x0301, 0x0302, 0x0303}, true},
        {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", {0x0301, 0x0302, 0x0303}, true},
        {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", {0x0301, 0x0302, 0x0303}, true},
        {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", {0x0303}, true},
        {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", {0x0303}, true},
    };
    return s_a;
}

// Collects the distinct versions in order of first appearance. The first suite supplies 0x0301,
// 0x0302 and 0x0303, and 0x1301 adds 0x0304; the other rows add nothing. A version that no suite
// lists cannot appear.
const std::vector<std::uint16_t>& g_auTLSVersions() {
    static const std::vector<std::uint16_t> s_a = [] {
        std::vector<std::uint16_t> a;
        for (const CipherSuite& c : g_aCiphers())
            for (std::uint16_t v : c.auVersions)
                if (std::find(a.begin(), a.end(), v) == a.end())
                    a.push_back(v);
        return a;
    }();
    return s_a;
}

// Insecure suites are included and the map does not carry their flag, so a caller that cares has
// to look it up in the suite list.
const std::map<std::string, std::uint16_t, std::less<>>& g_mapCipherNameToID() {
    static const auto s_map = [] {
        std::map<std::string, std::uint16_t, std::less<>> map;
        for (const CipherSuite& c : g_aCiphers())
            map.emplace(std::string(c.sName), c.uID);
        return map;
    }();
    return s_map;
}

// Written out by hand rather than derived, so it can also name 0x0300, which no suite lists.
const std::map<std::uint16_t, std::string>& g_mapTLSVersionIDToName() {
    static const std::map<std::uint16_t, std::string> s_map{{0x0300, "SSLv3"},
                                                            {0x0301, "TLSv1.0"},
                                                            {0x0302, "TLSv1.1"},
                                                            {0x0303, "TLSv1.2"},
                                                            {0x0304, "TLSv1.3"}};
    return s_map;
}

// Inverts the names for just those versions that some suite supports, which is why SSLv3 is
// absent.
const std::map<std::string, std::uint16_t, std::less<>>& g_mapTLSVersionNameToID() {
    static const auto s_map = [] {
        std::map<std::string, std::uint16_t, std::less<>> map;
        for (std::uint16_t v : g_auTLSVersions()) {
            auto it = g_mapTLSVersionIDToName().find(v);
            // A version without a name is skipped silently, so a new version in the suite list
            // also needs a row in the name table.
            if (it != g_mapTLSVersionIDToName().end())
                map.emplace(it->second, v);
        }
        return map;
    }();
    return s_map;
}

const std::map<std::string, std::string, std::less<>>& g_mapOIDs() {
    static const std::map<std::string, std::string, std::less<>> s_map{
        {"1.3.6.1.4.1.11129.2.4.2", "CertificateExtension-SignedCertificateTimestampList"},
        {"1.3.6.1.4.1.11129.2.4.5", "OCSPExtension-SignedCertificateTimestampList"},
        {"1.3.6.1.5.5.7.1.1", "PKIX-AuthInfoAccess"},
        {"1.3.6.1.5.5.7.1.11", "PKIX-SubjectInfoAccess"},
        {"1.3.6.1.5.5.7.3.1", "KeyPurpose-ServerAuth"},
        {"1.3.6.1.5.5.7.3.2", "KeyPurpose-ClientAuth"},
        {"1.3.6.1.5.5.7.3.3", "KeyPurpose-CodeSigning"},
        {"1.3.6.1.5.5.7.3.4", "KeyPurpose-EmailProtection"},
        {"1.3.6.1.5.5.7.3.5", "KeyPurpose-IPsecEndSystem"},
        {"1.3.6.1.5.5.7.3.6", "KeyPurpose-IPsecTunnel"},
        {"1.3.6.1.5.5.7.3.7", "KeyPurpose-IPsecUser"},
        {"1.3.6.1.5.5.7.3.8", "KeyPurpose-TimeStamping"},
        {"1.3.6.1.5.5.7.3.9", "KeyPurpose-OCSPSigning"},
        {"1.3.6.1.5.5.7.48.1", "AccessDescriptor-OCSP"},
        {"1.3.6.1.5.5.7.48.1.1", "AccessDescriptor-OCSPBasicResponse"},
        {"1.3.6.1.5.5.7.48.1.2", "AccessDescriptor-OCSPNonceExt"},
        {"1.3.6.1.5.5.7.48.1.5", "AccessDescriptor-OCSPNoCheck"},
        {"1.3.6.1.5.5.7.48.2", "AccessDescriptor-CAIssuers"},
        {"1.3.6.1.5.5.7.48.3", "AccessDescriptor-TimeStamping"},
        {"1.3.6.1.5.5.7.48.5", "AccessDescriptor-CARepository"},
        {"2.5.4.3", "X500-CommonName"},
        {"2.5.4.4", "X500-Surname"},
        {"2.5.4.5", "X500-SerialNumber"},
        {"2.5.4.6", "X500-CountryName"},
        {"2.5.4.7", "X500-LocalityName"},
        {"2.5.4.8", "X500-StateName"},
        {"2.5.4.9", "X500-StreetAddress"},
        {"2.5.4.10", "X500-OrganizationName"},
        {"2.5.4.11", "X500-OrganizationalUnitName"},
        {"2.5.4.12", "X500-Title"},
        {"2.5.4.42", "X500-GivenName"},
        {"2.5.4.43", "X500-Initials"},
        {"2.5.4.44", "X500-GenerationQualifier"},
        {"2.5.4.46", "X500-DNQualifier"},
        {"2.5.29.9", "CertificateExtension-SubjectDirectoryAttributes"},
        {"2.5.29.14", "CertificateExtension-SubjectKeyID"},
        {"2.5.29.15", "CertificateExtension-KeyUsage"},
        {"2.5.29.16", "CertificateExtension-PrivateKeyUsage"},
        {"2.5.29.17", "CertificateExtension-SubjectAlternativeName"},
        {"2.5.29.18", "CertificateExtension-IssuerAlternativeName"},
        {"2.5.29.19", "CertificateExtension-BasicConstraints"},
        {"2.5.29.20", "CertificateExtension-CRLNumber"},
        {"2.5.29.21", "CertificateExtension-ReasonCode"},
        {"2.5.29.23", "CertificateExtension-HoldInstructionCode"},
        {"2.5.29.24", "CertificateExtension-InvalidityDate"},
        {"2.5.29.27", "CertificateExtension-DeltaCRLIndicator"},
        {"2.5.29.28", "CertificateExtension-IssuingDistributionPoint"},
        {"2.5.29.29", "CertificateExtension-CertificateIssuer"},
        {"2.5.29.30", "CertificateExtension-NameConstraints"},
        {"2.5.29.31", "CertificateExtension-CRLDistributionPoints"},
        {"2.5.29.32", "CertificateExtension-CertificatePolicies"},
        {"2.5.29.32.0", "CertificateExtension-AnyCertificatePolicy"},
        {"2.5.29.33", "CertificateExtension-PolicyMappings"},
        {"2.5.29.35", "CertificateExtension-AuthorityKeyID"},
        {"2.5.29.36", "CertificateExtension-PolicyConstraints"},
        {"2.5.29.37", "CertificateExtension-ExtendedKeyUsage"},
        {"2.5.29.37.0", "CertificateExtension-AnyExtendedKeyUsage"},
        {"2.5.29.46", "CertificateExtension-FreshestCRL"},
        {"2.5.29.54", "CertificateExtension-InhibitAnyPolicy"},
    };
    return s_map;
}

namespace {
// A big integer made once and never freed (it lives as long as the process).
mpz_srcptr constantBig(long nValue) {
    auto* p = new __mpz_struct;
    // Initialises and sets in one step; the fresh struct must not be used before this.
    mpz_init_set_si(p, nValue);
    return p;
}
}  // namespace

// The number is shared by all callers, so it may only be a source operand of GMP calls, never a
// destination.
mpz_srcptr BIG_ONE() {
    static const mpz_srcptr s_p = constantBig(1);
    return s_p;
}

mpz_srcptr BIG_TEN() {
    static const mpz_srcptr s_p = constantBig(10);
    return s_p;
}

// The map does no locking itself: whoever reads or changes it has to hold the mutex below for the
// whole access.
std::map<std::string, std::int64_t> g_mapHostNameRotations;
std::mutex g_mutexHostNameRotations;
std::mutex g_mutexGssInit;

// Calls the accessors only for their side effect of building the statics. Some are reached
// indirectly: the cipher map builds the suite list, the version map builds the version list and
// the version names, and the run-time description builds the platform text. A new accessor that
// none of these reaches needs a line here, or its first caller pays for building it.
void initStartupState() {
    (void)regexNonAlphaNumeric();
    (void)regexBackslashAsterisk();
    (void)runtimeDescription();
    (void)regexBulkFillInsertValuesStatement();
    (void)regexErrorCode();
    (void)reD(), (void)reT(), (void)reTS(), (void)reFN(), (void)reOJ(), (void)reCALL(),
        (void)reESCAPE();
    (void)reParamTypeNumbers(), (void)reDigitRun(), (void)reIntervalSecondDigit(),
        (void)reToSecondScale(), (void)reIntervalLeadingDigits();
    (void)functionNamePatterns();
    (void)g_mapCipherNameToID();
    (void)g_mapTLSVersionNameToID();
    (void)g_mapOIDs();
    (void)reNonDigits();
    (void)reWhiteSpace();
    (void)BIG_ONE();
    (void)BIG_TEN();
}

}  // namespace quendralsql
