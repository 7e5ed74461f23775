// Process-wide state of the driver that is set up once when the library is
// loaded: compiled patterns, the TLS cipher-suite and version tables, the OID
// names, the scan-type descriptors and the empty process-wide maps.
//
// Nothing here reads a file or the environment and nothing can fail: every
// pattern is fixed and valid. The tables are read-only after start-up; the
// maps that change later carry their own lock. Each accessor builds its
// object on first use (thread-safe function-local statics), and
// initStartupState() touches all of them when the library loads
// (hostapi/exports.cpp), so that the work is done before any exported call.
//
// The same load-time hook then runs installDriverServices(), which puts every
// process-wide service of the driver in its slot in one visible order.
#pragma once

#include <gmp.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quendralsql {

// ---- patterns ---------------------------------------------------------------------

const RE2& regexNonAlphaNumeric();    // [\W]
const RE2& regexBackslashAsterisk();  // \\\*
const RE2& regexBulkFillInsertValuesStatement();
const RE2& regexErrorCode();  // \[Error (\d+)\]
const RE2& reNonDigits();     // \D+
const RE2& reWhiteSpace();    // \s+

// Escape clauses, each "(?i)^\{<keyword>\s+".
const RE2& reD();
const RE2& reT();
const RE2& reTS();
const RE2& reFN();
const RE2& reOJ();
const RE2& reCALL();
const RE2& reESCAPE();

// Scalar functions of the escape syntax (38) and the driver's own escape
// functions (51). Each name N has the pattern "(?i)^N\s*" (no end anchor: LOG
// also matches the start of LOG10). The order in which the translator tries
// them is that of its dispatch table (NativeSQLFunctions.cpp), not this one.
// No escape function returns the run-time description: it goes only into
// the client attributes.
std::span<const std::string_view> scalarFunctionNames();
std::span<const std::string_view> escapeFunctionNames();
// The pattern of one of those names (exact, upper-case name); null when the
// name is in neither table.
const RE2* functionNamePattern(std::string_view sName);

// Parameter type declarations of the escape syntax.
const RE2& reParamTypeNumbers();       // " ?\(([0-9, ]+)\)": numbers in parentheses
const RE2& reDigitRun();               // "([0-9]+)"
const RE2& reIntervalSecondDigit();    // "([0-6])"
const RE2& reToSecondScale();          // "(?:.*)TO SECOND ?\(([0-6])\)"
const RE2& reIntervalLeadingDigits();  // "INTERVAL [A-Z]* ?\(([0-4])\).*"

// "linux amd64": the operating system and processor of this build.
const std::string& platformText();
// The run-time description: the language run time's version, one blank and the
// platform text.
const std::string& runtimeDescription();

// ---- TLS --------------------------------------------------------------------------------

struct CipherSuite {
    std::uint16_t uID;
    std::string_view sName;  // IANA name
    std::vector<std::uint16_t> auVersions;
    bool bInsecure;
};

// The 17 secure suites followed by the 8 insecure ones.
const std::vector<CipherSuite>& g_aCiphers();
// Every TLS version one of the suites supports (0x0301 .. 0x0304).
const std::vector<std::uint16_t>& g_auTLSVersions();
const std::map<std::string, std::uint16_t, std::less<>>& g_mapCipherNameToID();
// 0x0300 SSLv3 .. 0x0304 TLSv1.3
const std::map<std::uint16_t, std::string>& g_mapTLSVersionIDToName();
// "TLSv1.0" .. "TLSv1.3" (not SSLv3).
const std::map<std::string, std::uint16_t, std::less<>>& g_mapTLSVersionNameToID();

// ---- OIDs ------------------------------------------------------------------------------

// Dotted object identifier -> name (59 entries).
const std::map<std::string, std::string, std::less<>>& g_mapOIDs();

// ---- scan types -------------------------------------------------------------------------

// The native kind in which a column is delivered. Two descriptors are equal
// exactly when they name the same kind.
enum class ScanKind : std::uint8_t {
    ByteSlice,
    Float64,
    Int8,
    Int16,
    Int32,
    Int64,
    String,
    QuendralValue
};

struct ScanType {
    ScanKind kind;
    std::string_view sName;
    friend constexpr bool operator==(const ScanType& a, const ScanType& b) {
        return a.kind == b.kind;
    }
    std::string String() const { return std::string(sName); }
};

inline constexpr ScanType T_byteSlice{ScanKind::ByteSlice, "[]uint8"};
inline constexpr ScanType T_float64{ScanKind::Float64, "float64"};
inline constexpr ScanType T_int8{ScanKind::Int8, "int8"};
inline constexpr ScanType T_int16{ScanKind::Int16, "int16"};
inline constexpr ScanType T_int32{ScanKind::Int32, "int32"};
inline constexpr ScanType T_int64{ScanKind::Int64, "int64"};
inline constexpr ScanType T_string{ScanKind::String, "string"};
inline constexpr ScanType T_QuendralValue{ScanKind::QuendralValue, "QuendralValue"};

// Scan types of the nine fake-result-set columns.
inline constexpr std::array<ScanType, 9> s_atFakeColumnScanTypes{
    T_string, T_int32, T_int16, T_int16, T_int64, T_int16, T_string, T_string, T_string};

// ---- big-integer constants -------------------------------------------------------------

// 1 and 10 as arbitrary-precision integers (read-only).
mpz_srcptr BIG_ONE();
mpz_srcptr BIG_TEN();

// ---- process-wide maps and locks ------------------------------------------------------------

// COP discovery: host name -> next rotation index, under g_mutexHostNameRotations.
extern std::map<std::string, std::int64_t> g_mapHostNameRotations;
extern std::mutex g_mutexHostNameRotations;

// Held only around the security library's version call of the open sequence.
extern std::mutex g_mutexGssInit;

// Builds every item above; called once when the library loads and harmless
// to call again.
void initStartupState();

// ---- process-wide services ---------------------------------------------------------------

// Installs every process-wide service of the driver, in this order: the
// security shim, the certificate check, the password decryptor, the browser
// logon, the session command and session request executors, the bulk-job
// closer, the bulk-load maker, the asynchronous abort, and last the driver's
// registration (the layer can open sessions only once everything else is in
// place). Services
// whose real implementation does not exist yet keep their stand-in; the
// installer names them, so the code that brings one replaces it there.
//
// Runs when the library loads (hostapi/exports.cpp) and from the test
// programs' environment; a second call does nothing, so a test's double is
// never overwritten.
void installDriverServices();

// One process-wide service as the installer sees it.
struct DriverService {
    std::string_view sName;
    // False while only the stand-in exists: installDriverServices() leaves it.
    bool bImplemented;
    // True while the slot holds its stand-in (for the registration: while
    // the driver is not registered).
    bool (*pfnIsStandIn)();
};
// Every service, in the order installDriverServices() installs them.
std::span<const DriverService> driverServices();

}  // namespace quendralsql
