// Inside the escape translation: one open escape clause, the state shared by
// the clauses of one request, one function clause being dispatched, and the
// output functions that the escape-function table points at.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/NativeSQL.h"

namespace re2 {
class RE2;
}

namespace quendralsql {

class quendralConnection;

// One open escape clause. Offsets are into the output built so far.
struct blockElement {
    std::int64_t iBlockStart = 0;  // output length when the clause opened
    bool bFunc = false;            // {fn ...}
    bool bCall = false;            // {call ...}
    std::int64_t nParenDepth = 0;
    std::int64_t nParenPairCount = 0;
    // The top-level opening parenthesis, each comma at depth 1 and the
    // closing parenthesis back to depth 0.
    std::vector<std::int64_t> aiSeparators;
};

// What the function clauses of one request share.
struct NativeSQLScan {
    quendralConnection& con;
    NativeSQLFields& rows;
    // The first escape function of the request that names a file to open,
    // for refusing it when the request is marked untrusted.
    std::string_view sFileSwitch;
    // Some escape function of the request reached past the request's fields
    // (EscapeReach::kSession): the translation is not kept.
    bool bReachedSession = false;
};

// One function clause: its parts as the dispatch derived them and the error
// slot that the count check and the output function fill.
struct EscapeCall {
    NativeSQLScan& scan;
    std::string_view sFuncName;  // as written, up to the opening parenthesis
    std::int64_t nActualArgCount = 0;
    std::string sAllArgs;          // between the parentheses, trimmed
    std::array<std::string, 4> a;  // a1..a4, trimmed; "" when absent
    MaybeError err;

    quendralConnection& con() const { return scan.con; }
    NativeSQLFields& rows() const { return scan.rows; }
};

// Runs the function clause that just closed: the first table entry whose name
// matches either refuses the argument count or replaces the clause's output.
Status processEscapeBlock(NativeSQLScan& scan, const blockElement& block, std::string& abyOutput);

// Whether the name pattern (?i)^NAME\s* matches the start of the text.
// ASCII text is compared directly; a non-ASCII byte (a case variant such as
// U+212A KELVIN SIGN for K) is left to the compiled pattern.
bool escapeNameMatches(const re2::RE2& re, std::string_view sName, std::string_view sText);

// ---- output functions ----------------------------------------------------------

using EscapeOutput = std::string (*)(EscapeCall&);

// What an escape function's output and effect depend on besides its clause.
// kRequest: the request's fields and the database version alone, so a
// translation made of such functions gives the same whenever it starts from
// the same fields (toNativeSQLKept keeps it). kSession: it reads or changes
// the session, the process or a file (log level, session number,
// autocommit, transaction mode, the session's bulk jobs, the driver
// version...).
enum class EscapeReach { kRequest, kSession };

struct EscapeOutputEntry {
    std::string_view sName;
    EscapeOutput fn;
    EscapeReach reach;
};

// The driver escape functions by concern; the table in NativeSQLFunctions.cpp
// puts them in order.
std::span<const EscapeOutputEntry> switchOutputs();       // NativeSQLSwitches.cpp
std::span<const EscapeOutputEntry> informationOutputs();  // NativeSQLInformation.cpp
std::span<const EscapeOutputEntry> parameterOutputs();    // NativeSQLParameters.cpp

// One entry of the escape-function table, as the tests see it.
struct EscapeFunctionInfo {
    std::string_view sName;
    std::span<const std::int64_t> anExpectedArgCounts;
    bool bHasOutput;
};
std::vector<EscapeFunctionInfo> escapeFunctionTable();

// Marks the translation as reaching past its request (see EscapeReach).
inline void noteReach(EscapeCall& call, EscapeReach reach) {
    if (reach == EscapeReach::kSession)
        call.scan.bReachedSession = true;
}

// Refuses a file-opening escape function in a request marked untrusted and
// otherwise remembers it for a mark that comes later; false when refused
// (the error slot is set).
bool admitFileSwitch(EscapeCall& call, std::string_view sFunction);

}  // namespace quendralsql
