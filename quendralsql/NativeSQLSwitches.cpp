// Driver escape functions that switch an option of the request or of its
// session: transactions, result forms, bulk jobs, CSV files, time-out, rows
// handle and the option bytes of the request. Each returns an empty text
// (QUENDRAL_ROLLBACK excepted), so the clause disappears from the SQL.
#include <string>
#include <string_view>
#include <variant>

#include "quendralsql/BulkJob.h"
#include "quendralsql/Config.h"
#include "quendralsql/NativeSQLDispatch.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/Util.h"

namespace quendralsql {

// Each escape function name maps to a small handler in kSwitches, and switchOutputs hands that
// table out. Handlers mostly store a value in the request's rows object; one that cannot accept
// its argument sets call.err and still returns an empty text. The file handlers first pass
// admitFileSwitch, which shares m_bUntrusted and sFileSwitch with escUntrusted, so that the
// combination is refused in either order. Autocommit takes another path: it is noted in
// m_sessionSwitches and reaches the connection only through applySessionSwitches, which returns
// the value it replaced.
bool admitFileSwitch(EscapeCall& call, std::string_view sFunction) {
    if (call.rows().m_bUntrusted) {
        call.err = call.con().makeDriverError(
            std::nullopt, "Escape function %v cannot be used in a request marked with %v",
            sFunction, "QUENDRAL_UNTRUSTED");
        return false;
    }
    // Only the first admitted name is kept, and escUntrusted later reports that one. With
    // QUENDRAL_READ_CSV, then QUENDRAL_WRITE_CSV, then QUENDRAL_UNTRUSTED, the error names
    // QUENDRAL_READ_CSV.
    if (call.scan.sFileSwitch.empty())
        call.scan.sFileSwitch = sFunction;
    return true;
}

namespace {

// ---- switches without arguments ---------------------------------------------------------

// The session's setting changes once the call goes ahead (SessionSwitches).
std::string escAutocommitOff(EscapeCall& c) {
    // An optional holding false is a request to switch off, while an empty one leaves the session
    // as it is. If a text has both the OFF and the ON form, the handler that runs last decides.
    c.rows().m_sessionSwitches.m_optAutoCommit = false;
    return {};
}
std::string escAutocommitOn(EscapeCall& c) {
    c.rows().m_sessionSwitches.m_optAutoCommit = true;
    return {};
}
std::string escCommit(EscapeCall& c) {
    // Only a mark on the request; nothing is sent to the database from here.
    c.rows().m_bCommitRequest = true;
    return {};
}
std::string escBypassTxCommands(EscapeCall& c) {
    c.rows().m_bBypassTxCommands = true;
    return {};
}
std::string escFailFast(EscapeCall& c) {
    c.rows().m_bFailFast = true;
    return {};
}
std::string escFakeResultSets(EscapeCall& c) {
    c.rows().m_bFakeResultSets = true;
    return {};
}
std::string escFakeResultSetsOff(EscapeCall& c) {
    // The OFF forms store false instead of doing nothing because an ON form may have set the field
    // earlier.
    c.rows().m_bFakeResultSets = false;
    return {};
}
std::string escGovernOn(EscapeCall& c) {
    c.rows().m_bIsGoverned = true;
    return {};
}
std::string escGovernOff(EscapeCall& c) {
    c.rows().m_bIsGoverned = false;
    return {};
}
std::string escManageErrorTablesOn(EscapeCall& c) {
    c.rows().m_bManageErrorTables = true;
    return {};
}
std::string escManageErrorTablesOff(EscapeCall& c) {
    c.rows().m_bManageErrorTables = false;
    return {};
}
std::string escNativeSQL(EscapeCall& c) {
    c.rows().m_bNoExecute = true;
    return {};
}
std::string escPOSIXltOn(EscapeCall& c) {
    c.rows().m_bPOSIXlt = true;
    return {};
}
std::string escPOSIXltOff(EscapeCall& c) {
    c.rows().m_bPOSIXlt = false;
    return {};
}
// The text came from outside the application. The mark stays on the rows
// object; a file-opening escape function before or after it fails the request.
std::string escUntrusted(EscapeCall& c) {
    // The mark has to be set before the check below: admitFileSwitch looks at it and would
    // otherwise admit the call.
    c.rows().m_bUntrusted = true;
    // A name here means that a file function was admitted earlier in the scan. The call is made
    // only for the error it leaves in c.err, so its result is dropped. What the earlier function
    // stored stays in the rows object.
    if (!c.scan.sFileSwitch.empty())
        (void)admitFileSwitch(c, c.scan.sFileSwitch);
    return {};
}
std::string escValuesOn(EscapeCall& c) {
    c.rows().m_bQuendralValues = true;
    return {};
}
std::string escValuesOff(EscapeCall& c) {
    c.rows().m_bQuendralValues = false;
    return {};
}
std::string escRequireBulkFill(EscapeCall& c) {
    // The require and try marks are separate fields, for fill and for drain alike. None of the
    // four handlers clears another's mark, so a text that names both forms leaves both set.
    c.rows().m_bRequireBulkFill = true;
    return {};
}
std::string escTryBulkFill(EscapeCall& c) {
    c.rows().m_bTryBulkFill = true;
    return {};
}
std::string escRequireBulkDrain(EscapeCall& c) {
    c.rows().m_bRequireBulkDrain = true;
    return {};
}
std::string escTryBulkDrain(EscapeCall& c) {
    c.rows().m_bTryBulkDrain = true;
    return {};
}
std::string escRollback(EscapeCall& c) {
    // Sets the same field as escBypassTxCommands; the clause then becomes the connection's own
    // rollback command.
    c.rows().m_bBypassTxCommands = true;
    return std::string(c.con().rollbackCommand());
}

// ---- text arguments ------------------------------------------------------------------------

std::string escErrorTable1Suffix(EscapeCall& c) {
    // The text is stored as given, with no check of its content. Like the other handlers that read
    // c.a[0], this one counts on at least one entry in c.a.
    c.rows().m_sErrorTable1Suffix = c.a[0];
    return {};
}
std::string escErrorTable2Suffix(EscapeCall& c) {
    c.rows().m_sErrorTable2Suffix = c.a[0];
    return {};
}
std::string escErrorTableDatabase(EscapeCall& c) {
    c.rows().m_sErrorTableDatabase = c.a[0];
    return {};
}
std::string escReadCSV(EscapeCall& c) {
    // On refusal the path is not stored, and c.err already holds the reason.
    if (admitFileSwitch(c, "QUENDRAL_READ_CSV"))
        c.rows().m_sCSVPathName = c.a[0];
    return {};
}
std::string escWriteCSV(EscapeCall& c) {
    if (admitFileSwitch(c, "QUENDRAL_WRITE_CSV")) {
        c.rows().m_sExportPathName = c.a[0];
        // The type is set together with the path. escSetFileExporter writes the same type field,
        // so if both run, the later one decides it.
        c.rows().m_nFileExporterType = kCsvFileExporter;
    }
    return {};
}

// The CSV writer of the bulk-export job that the request text in the
// argument started; nothing for a bulk-load job under that text.
std::string escSetFileExporter(EscapeCall& c) {
    if (!admitFileSwitch(c, "QUENDRAL_SET_FILE_EXPORTER"))
        return {};
    NativeSQLFields& rows = c.rows();
    // The first exporter found stays, and a later call changes nothing. Admission is tested before
    // this, so an untrusted request fails even when an exporter is already present.
    if (rows.m_fileExporter)
        return {};
    // The lookup uses the whole argument text, not c.a[0], because the key is the text of a
    // request. An unknown text is an error, whereas a known job without a usable exporter source
    // is passed over quietly.
    const auto& map = c.con().m_mapRequestToManager;
    auto it = map.find(c.sAllArgs);
    if (it == map.end()) {
        c.err = c.con().makeDriverError(
            std::nullopt,
            "Escape function QUENDRAL_SET_FILE_EXPORTER is unable to retrieve the "
            "BulkDrainManager associated with the query '%v'",
            c.sAllArgs);
        return {};
    }
    // get_if gives null when the entry holds another kind of job; the second test catches an empty
    // shared pointer. Both cases leave the rows object and c.err untouched.
    const auto* ppDrain = std::get_if<std::shared_ptr<bulkDrainManager>>(&it->second);
    if (!ppDrain || !*ppDrain)
        return {};
    // The exporter and its type are taken from the same job, so the two fields agree. A null
    // Value() leaves both as they were.
    if (const bulkDrainManager* pJob = (*ppDrain)->Value()) {
        rows.m_fileExporter = pJob->getFileExporter();
        rows.m_nFileExporterType = pJob->getFileExporterType();
    }
    return {};
}

// ---- numeric arguments ----------------------------------------------------------------------

template <class T>
void setNumber(EscapeCall& c, std::string_view sFunction, const ParsedNumber<T>& n, T& field) {
    // The parse error becomes the cause of the driver error, and the field keeps its earlier
    // value.
    if (n.err) {
        c.err = c.con().makeDriverError(n.err, "Escape function %v requires numeric argument",
                                        sFunction);
        return;
    }
    field = n.uValue;
}

// T is deduced from both the parser's result and the field, so the two must have the same width:
// changing a field's type needs the matching parser, or the call no longer compiles.
std::string escErrorQueryCount(EscapeCall& c) {
    setNumber(c, "QUENDRAL_ERROR_QUERY_COUNT", parse10Uint32(c.a[0]), c.rows().m_uErrorQueryCount);
    return {};
}
std::string escErrorQueryInterval(EscapeCall& c) {
    setNumber(c, "QUENDRAL_ERROR_QUERY_INTERVAL", parse10Uint32(c.a[0]),
              c.rows().m_uErrorQueryInterval);
    return {};
}
std::string escSessions(EscapeCall& c) {
    setNumber(c, "QUENDRAL_SESSIONS", parse10Uint32(c.a[0]), c.rows().m_uSessions);
    return {};
}
std::string escRequestTimeout(EscapeCall& c) {
    setNumber(c, "QUENDRAL_REQUEST_TIMEOUT", parse10Uint32(c.a[0]), c.rows().m_uRequestTimeout);
    return {};
}
std::string escRowsHandle(EscapeCall& c) {
    // Handed to the rows object, which enters itself under this number in the
    // rows-handle registry; the registry refuses to replace a live entry. A text
    // that names two handles is refused whole: the caller that gave the first one
    // (the host interface) would not find the rows, nor learn what the request did.
    const std::uint64_t uBefore = c.rows().m_uRowsHandle;
    setNumber(c, "QUENDRAL_ROWS_HANDLE", parse10Uint64(c.a[0]), c.rows().m_uRowsHandle);
    // Zero stands for no handle yet. From 0, the text 7 is taken; from 7, a second 7 is accepted;
    // from 7, the text 9 is refused. A failed parse already has its own error and is not reported
    // again here.
    if (!c.err && uBefore != 0 && c.rows().m_uRowsHandle != uBefore) {
        c.err = c.con().makeDriverErrorCode(
            std::nullopt, kErrRowsHandleConflict,
            "Escape function QUENDRAL_ROWS_HANDLE names rows handle %v, but the request is "
            "rows handle %v already",
            c.rows().m_uRowsHandle, uBefore);
        // Put back only now because the error text above reads the refused number from this field.
        c.rows().m_uRowsHandle = uBefore;
    }
    return {};
}

// ---- one-byte arguments ---------------------------------------------------------------------

void setOptionByte(EscapeCall& c, std::string_view sFunction, std::uint8_t& field) {
    // The length is counted in bytes, so an empty text, a longer one, or a single character that
    // takes two bytes in UTF-8 is refused and the field stays unchanged.
    if (c.a[0].size() != 1) {
        c.err = c.con().makeDriverError(std::nullopt, "Invalid argument %v for escape function %v",
                                        c.a[0], sFunction);
        return;
    }
    // The character's code is stored, not a digit's value: the argument 1 is stored as 49. Which
    // bytes make sense for the option is not checked here.
    field = static_cast<std::uint8_t>(c.a[0][0]);
}

std::string escRPO(EscapeCall& c) {
    setOptionByte(c, "QUENDRAL_RPO", c.rows().m_byRPO);
    return {};
}
std::string escLOBSelect(EscapeCall& c) {
    setOptionByte(c, "QUENDRAL_LOBSELECT", c.rows().m_byLOBSelect);
    return {};
}
std::string escCLOBTranslate(EscapeCall& c) {
    setOptionByte(c, "QUENDRAL_CLOBTRANSLATE", c.rows().m_byCLOBTranslate);
    return {};
}

// The file functions, the autocommit pair and QUENDRAL_ROLLBACK have session reach; the rest have
// request reach. Several handlers repeat their name as a literal for error texts, so a rename has
// to change both places.
constexpr EscapeOutputEntry kSwitches[] = {
    {"QUENDRAL_AUTOCOMMIT_OFF", escAutocommitOff, EscapeReach::kSession},
    {"QUENDRAL_AUTOCOMMIT_ON", escAutocommitOn, EscapeReach::kSession},
    {"QUENDRAL_BYPASS_TX_COMMANDS", escBypassTxCommands, EscapeReach::kRequest},
    {"QUENDRAL_COMMIT", escCommit, EscapeReach::kRequest},
    {"QUENDRAL_FAILFAST", escFailFast, EscapeReach::kRequest},
    {"QUENDRAL_FAKE_RESULT_SETS_OFF", escFakeResultSetsOff, EscapeReach::kRequest},
    {"QUENDRAL_FAKE_RESULT_SETS", escFakeResultSets, EscapeReach::kRequest},
    {"QUENDRAL_GOVERN_OFF", escGovernOff, EscapeReach::kRequest},
    {"QUENDRAL_GOVERN_ON", escGovernOn, EscapeReach::kRequest},
    {"QUENDRAL_MANAGE_ERROR_TABLES_OFF", escManageErrorTablesOff, EscapeReach::kRequest},
    {"QUENDRAL_MANAGE_ERROR_TABLES_ON", escManageErrorTablesOn, EscapeReach::kRequest},
    {"QUENDRAL_NATIVESQL", escNativeSQL, EscapeReach::kRequest},
    {"QUENDRAL_POSIXLT_OFF", escPOSIXltOff, EscapeReach::kRequest},
    {"QUENDRAL_POSIXLT_ON", escPOSIXltOn, EscapeReach::kRequest},
    {"QUENDRAL_UNTRUSTED", escUntrusted, EscapeReach::kRequest},
    {"QUENDRAL_VALUES_OFF", escValuesOff, EscapeReach::kRequest},
    {"QUENDRAL_VALUES_ON", escValuesOn, EscapeReach::kRequest},
    {"QUENDRAL_ERROR_TABLE_1_SUFFIX", escErrorTable1Suffix, EscapeReach::kRequest},
    {"QUENDRAL_ERROR_TABLE_2_SUFFIX", escErrorTable2Suffix, EscapeReach::kRequest},
    {"QUENDRAL_ERROR_TABLE_DATABASE", escErrorTableDatabase, EscapeReach::kRequest},
    {"QUENDRAL_REQUIRE_BULKFILL", escRequireBulkFill, EscapeReach::kRequest},
    {"QUENDRAL_TRY_BULKFILL", escTryBulkFill, EscapeReach::kRequest},
    {"QUENDRAL_REQUIRE_BULKDRAIN", escRequireBulkDrain, EscapeReach::kRequest},
    {"QUENDRAL_TRY_BULKDRAIN", escTryBulkDrain, EscapeReach::kRequest},
    {"QUENDRAL_ERROR_QUERY_COUNT", escErrorQueryCount, EscapeReach::kRequest},
    {"QUENDRAL_ERROR_QUERY_INTERVAL", escErrorQueryInterval, EscapeReach::kRequest},
    {"QUENDRAL_READ_CSV", escReadCSV, EscapeReach::kSession},
    {"QUENDRAL_WRITE_CSV", escWriteCSV, EscapeReach::kSession},
    {"QUENDRAL_SET_FILE_EXPORTER", escSetFileExporter, EscapeReach::kSession},
    {"QUENDRAL_SESSIONS", escSessions, EscapeReach::kRequest},
    {"QUENDRAL_ROLLBACK", escRollback, EscapeReach::kSession},
    {"QUENDRAL_REQUEST_TIMEOUT", escRequestTimeout, EscapeReach::kRequest},
    {"QUENDRAL_ROWS_HANDLE", escRowsHandle, EscapeReach::kRequest},
    {"QUENDRAL_RPO", escRPO, EscapeReach::kRequest},
    {"QUENDRAL_LOBSELECT", escLOBSelect, EscapeReach::kRequest},
    {"QUENDRAL_CLOBTRANSLATE", escCLOBTranslate, EscapeReach::kRequest},
};

}  // namespace

// Passing the returned value to this function again restores the session. With autocommit on and a
// switch to false, the connection goes to false and the result holds true; applying that result
// sets it back to true.
SessionSwitches applySessionSwitches(quendralConnection& con, const SessionSwitches& switches) {
    SessionSwitches undo;
    // Tests whether a value is present, not what it is, so a switch to false gets in too. Without
    // one, the connection and the returned value both stay untouched.
    if (switches.m_optAutoCommit) {
        // The old value must be saved before the next line overwrites it.
        undo.m_optAutoCommit = con.m_bAutoCommit;
        con.m_bAutoCommit = *switches.m_optAutoCommit;
    }
    return undo;
}

// The span points at a table that lives as long as the program, so callers may keep it.
std::span<const EscapeOutputEntry> switchOutputs() {
    return kSwitches;
}

}  // namespace quendralsql
