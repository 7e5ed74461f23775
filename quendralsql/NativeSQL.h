// Escape translation: every request text becomes the native SQL that is sent.
//
//     NativeSQLFields rows = nativeSQLDefaults(con);   // the rows object's part
//     if (auto st = toNativeSQL(con, sRequestText, rows); !st)
//         return st;                                    // nothing is sent
//     send(rows.m_sNativeSQL, ...);
//
// One pass over the text (NativeSQLScanner.cpp) keeps comments, quoted
// strings, identifiers and pass-through sections as they are, turns line ends
// elsewhere into CR and rewrites the escape clauses written in braces: date,
// time and timestamp literals, outer joins, calls, LIKE escape characters and
// function clauses. A function clause goes to the escape-function table
// (NativeSQLFunctions.cpp) when its brace closes: a scalar function becomes
// the database's SQL, a driver escape function switches an option of the
// request or notes a switch of its session (NativeSQLSwitches.cpp, applied
// only once the call goes ahead: SessionSwitches), answers a question about
// the session (NativeSQLInformation.cpp) or declares a parameter type or a
// CSV delimiter (NativeSQLParameters.cpp). Names match by their beginning in
// any letter case; a name no entry matches is sent as written.
//
// The translation is a step of the call: it ends with the call's 530 / 531
// when the call's context ends (goCancelRequest, goCloseConnection, the
// request's time-out), looking at it every few hundred steps and at every
// function clause it rewrites. Escape clauses nest at most kMaxEscapeNesting
// deep: a function clause's rewrite copies the rewritten clauses inside it,
// so the bound keeps the work linear in the text (a text nested deeper fails
// naming the bound, before anything is sent).
//
// Every pattern is RE2, compiled once at load time (StartupState.h). The
// translation takes no lock: it writes the request's fields and reads the
// session that runs the request, which one thread uses at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsBind.h"

namespace quendralsql {

class quendralConnection;
class fileExporter;

// The deepest nesting of escape clauses a request text may have.
inline constexpr std::size_t kMaxEscapeNesting = 256;

// What a request's escape functions ask of its session beyond the request
// itself: the translation only notes it, and the rows object applies it once
// the call goes ahead (applySessionSwitches), so that a call that ends before
// its request went out, or whose text fails to translate, changes nothing.
struct SessionSwitches {
    // QUENDRAL_AUTOCOMMIT_OFF / _ON: the session's automatic commit from the
    // next request on (the request itself keeps m_bCommitRequest).
    std::optional<bool> m_optAutoCommit;

    bool empty() const { return !m_optAutoCommit; }
    bool operator==(const SessionSwitches&) const = default;
};

// Applies the switches to the session; returns what undoes them (the
// session's settings they replaced).
SessionSwitches applySessionSwitches(quendralConnection& con, const SessionSwitches& switches);

// NativeSQLFields::m_nFileExporterType: where a request's result rows go.
inline constexpr int kNoFileExporter = 0;   // to the host
inline constexpr int kCsvFileExporter = 1;  // to the CSV file m_sExportPathName

// The fields of a request's rows object that the translation reads and sets.
// The rows object holds them; the escape functions write them while the text
// is scanned and the request code acts on them afterwards.
struct NativeSQLFields {
    // The translated text (written only when the scan succeeds).
    std::string m_sNativeSQL;

    // Request scope.
    bool m_bSendOnly = false;     // send, leave the answer unread
    bool m_bReceiveOnly = false;  // send nothing, read the pending answer
    bool m_bNoExecute = false;    // QUENDRAL_NATIVESQL: return the text only
    bool m_bLSN = false;          // QUENDRAL_LOGON_SEQUENCE_NUMBER
    bool m_bGetErrors = false;    // QUENDRAL_GET_ERRORS
    bool m_bGetWarnings = false;  // QUENDRAL_GET_WARNINGS
    // QUENDRAL_UNTRUSTED: the text came from outside the application; the
    // escape functions that open files are refused in it.
    bool m_bUntrusted = false;

    // CSV files.
    std::string m_sFieldSeparator{","};
    std::string m_sFieldQuote{"\""};
    std::string m_sCSVPathName;
    std::string m_sExportPathName;
    int m_nFileExporterType = kNoFileExporter;
    std::shared_ptr<fileExporter> m_fileExporter;

    // The number under which the rows object enters the driver's rows-handle
    // registry (0: not entered). The registry refuses to replace a live entry,
    // so a second request naming a handle still in use fails there instead of
    // taking over the first one's rows.
    std::uint64_t m_uRowsHandle = 0;

    // Declared parameter types (escParamDataTypeMetadata, QuendralRowsBind.h)
    // by 1-based parameter index; absent until the first declaration of the
    // request. An index outside the range of int is accepted but not kept: a
    // request has at most 65535 parameters, so it could never be looked up.
    std::optional<std::map<int, escParamDataTypeMetadata>> m_mapParameterDataTypes;

    // Options of the request.
    bool m_bFakeResultSets = false;
    bool m_bPOSIXlt = false;
    std::uint32_t m_uRequestTimeout = 0;  // seconds, 0 none
    std::uint8_t m_byRPO = 'B';
    std::uint8_t m_byLOBSelect = 'I';
    std::uint8_t m_byCLOBTranslate = 'L';
    bool m_bFailFast = false;
    bool m_bUseLOB = false;
    bool m_bWantSIP = false;
    bool m_bSendSIP = false;
    bool m_bQuendralValues = false;
    bool m_bCommitRequest = false;
    bool m_bBypassTxCommands = false;

    // What the request asks of its session (applied when the call goes ahead).
    SessionSwitches m_sessionSwitches;

    // Bulk jobs.
    std::uint32_t m_uErrorQueryCount = 0;
    std::uint32_t m_uErrorQueryInterval = 0;  // milliseconds
    std::string m_sErrorTable1Suffix;
    std::string m_sErrorTable2Suffix;
    std::string m_sErrorTableDatabase;
    bool m_bManageErrorTables = false;
    std::uint32_t m_uSessions = 0;
    bool m_bIsGoverned = false;
    bool m_bRequireBulkFill = false;
    bool m_bTryBulkFill = false;
    bool m_bRequireBulkDrain = false;
    bool m_bTryBulkDrain = false;

    bool operator==(const NativeSQLFields&) const = default;
};

// The fields as a new request of the session starts them: the options from
// the connection parameters, m_bCommitRequest from the session's autocommit
// setting, everything else cleared. m_bUseLOB, m_bWantSIP and m_bSendSIP
// depend on the request and the database and are left to the rows object.
NativeSQLFields nativeSQLDefaults(const quendralConnection& con);

// Translates the request text into rows.m_sNativeSQL, running the escape
// functions on the way, then checks the combination of options. The first
// failure ends the translation; it is a driver error naming the escape
// function. rows.m_sNativeSQL is untouched when the scan itself fails. ctx is
// the call's context (none: nothing ends the translation but its text).
Status toNativeSQL(quendralConnection& con, std::string_view sRequestText, NativeSQLFields& rows,
                   const platform::ContextPtr& ctx = nullptr);

// The question-mark parameters of a native SQL text: those outside quoted
// strings, quoted identifiers and comments.
std::size_t countParameterMarkers(std::string_view sNativeSQL);

// The statements of a translated text as the database reads them: split at each semicolon
// outside quoted strings, quoted identifiers, comments and pass-through sections, with every
// comment and pass-through mark turned into a blank. None when the text ends inside a quoted
// string, a quoted identifier, a block comment or a pass-through section.
std::optional<std::vector<std::string>> statementsOfNativeSQL(std::string_view sNativeSQL);

// ---- texts a session sends again and again ------------------------------------------

// What the translation of a text's fixed head gave on a session, with what it
// started from beside the text (see toNativeSQLKept). bKept: the last
// translation through it is the one kept.
struct keptTranslation {
    // What the translation starts from beside the text: the request's fields
    // and what the scan reads of the session.
    struct Start {
        NativeSQLFields fields;
        std::string sPartition;
        std::int64_t nBulkDrainReqMsgLen = 0;
        std::uint32_t uDatabaseVersion = 0;
        bool operator==(const Start&) const = default;
    };
    bool bKept = false;
    std::string sHead;
    std::size_t uTail = 0;  // the bytes after the head, which went out unscanned
    Start start;
    NativeSQLFields fields;  // as the translation left them, without the tail
};

// toNativeSQL of a text whose first uHead bytes are the same in every request
// of its kind on the session, and whose escape clauses set options of the
// request alone: a bulk export's block requests (their scope and processing
// option, then in a send-only request the block's payload, which an export
// session sends unscanned). rows are as a new request of the session starts
// them. kept, which the caller holds for the session and the kind of
// request, takes what the translation gave; a text of the same head and a
// tail of the same length that starts from the same (keptTranslation::Start)
// gets it again without a scan, its tail appended. The translation is kept
// only when the scan sent the whole tail unscanned, each escape function of
// the text set or read the request's fields alone (a text that reads or
// changes the session, such as {fn quendral_getloglevel}, is translated
// every time), and not when it failed.
// A session that writes TRACE or DEBUG lines translates every text, since
// those lines come from the scan.
Status toNativeSQLKept(quendralConnection& con, std::string_view sRequestText, std::size_t uHead,
                       NativeSQLFields& rows, keptTranslation& kept,
                       const platform::ContextPtr& ctx = nullptr);

// ---- parameter types and delimiters ------------------------------------------------

struct ParsedParameterType {
    std::string sBaseType;  // the type text without its numbers
    std::uint8_t uPrecision = 0;
    std::uint8_t uScale = 0;
    std::uint16_t uIntervalDigits = 0;
    std::uint64_t uByteCount = 0;
    // A number of the text does not fit its field (DECIMAL(300,2)); the
    // declaration is refused rather than keeping the number's low bits.
    bool bOverflow = false;
};

// Reduces "DECIMAL(18, 2)" to DECIMAL with precision 18 and scale 2,
// "TIMESTAMP(3) WITH TIME ZONE" to TIMESTAMP WITH TIME ZONE with scale 3, and
// so on. Never fails: an unknown type gives its reduced name and zeros.
ParsedParameterType parseEscapeParameterMetadata(std::string_view sType);

// A quoted one-character delimiter: 'x' or "x" (also '''' and """"). The
// delimiter is the middle character; CR, LF and an invalid byte are refused.
struct FieldDelimiter {
    bool bValid = false;
    std::string sDelimiter;
};
FieldDelimiter validateFieldDelimiter(std::string_view s);

}  // namespace quendralsql
