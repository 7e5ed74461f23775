// Scalar-function templates, the driver's switches and its information
// functions, each as a table of request and outcome.
#include <gtest/gtest.h>

#include <string>

#include "quendralsql/FileExporterCSV.h"
#include "quendralsql/Util.h"
#include "quendralsql/Version.h"
#include "quendralsql/support/Golden.h"
#include "quendralsql/support/NativeSQLFixture.h"

namespace quendralsql {
namespace {

using testing::Case;
using testing::NativeSQLTest;

// ---- scalar templates -------------------------------------------------------------------

class ScalarTemplateTest : public NativeSQLTest {};

// Compares the complete translated text, so argument order, blanks and brackets are all pinned.
// Several templates move their arguments: ATAN2(x, y) comes out as ATAN2(y,x), LOCATE('b', s) puts
// the searched string first, and TIMESTAMPDIFF subtracts t1 from t2. In the last row the inner
// CONCAT is already translated when UCASE wraps it, which gives the double brackets of UPPER((a ||
// b)).
TEST_F(ScalarTemplateTest, TemplateTable) {
    // The CONVERT rows show that a type name is matched without regard to case and with or without
    // its SQL_ prefix: binary(4) and SQL_VARBINARY(10) both find a type and keep their length. A
    // bare NUMERIC becomes NUMBER, while NUMERIC(10,2) stays as it is, so the presence of a
    // precision decides the result.
    const Case aCases[] = {
        {"{fn ATAN2(x, y)}", "ATAN2(y,x)"},
        {"{fn LOCATE('b', s)}", "INDEX(s,'b')"},
        {"{fn LEFT(s, 3)}", "SUBSTRING(s FROM 1 FOR 3)"},
        {"{fn SPACE(3)}", "RPAD('', 3)"},
        {"{fn CONCAT('a', 'b')}", "('a' || 'b')"},
        {"{fn MOD(7, 3)}", "(7 MOD 3)"},
        {"{fn COT(x)}", "(1 / TAN(x))"},
        {"{fn DIFFERENCE(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))"},
        {"{fn PI()}", "3.14159265358979323"},
        {"{fn CURDATE()}", "CURRENT_DATE"},
        {"{fn curtime}", "CURRENT_TIME(0)"},
        {"{fn DAYOFMONTH(d)}", "EXTRACT(DAY FROM d)"},
        {"{fn HOUR(t)}", "EXTRACT(HOUR FROM t)"},
        {"{fn MINUTE(t)}", "EXTRACT(MINUTE FROM t)"},
        {"{fn SECOND(t)}", "EXTRACT(SECOND FROM t)"},
        {"{fn WEEK(d)}", "EXTRACT(WEEK FROM d)"},
        {"{fn YEAR(d)}", "EXTRACT(YEAR FROM d)"},
        {"{fn IFNULL(a, 0)}", "COALESCE(a,0)"},
        {"{fn INSERT(s, 1, 2, 'x')}", "ROVIZAZ.ESCINSERT(s,1,2,'x')"},
        {"{fn LENGTH(s)}", "CHARACTER_LENGTH(s)"},
        {"{fn LTRIM(s)}", "TRIM(LEADING FROM s)"},
        {"{fn REPEAT(s, 2)}", "ROVIZAZ.ESCREPEAT(s,2)"},
        {"{fn REPLACE(s, 'a', 'b')}", "OREPLACE(s,'a','b')"},
        {"{fn SUBSTRING(s, 2, 3)}", "SUBSTRING(s FROM 2 FOR 3)"},
        {"{fn TRUNCATE(x, 2)}", "TRUNC(x,2)"},
        {"{fn CHAR_LENGTH(s)}", "CHR(s)"},
        {"{fn MONTHNAME(d)}", "EXTRACT(MONTH FROM d)"},
        {"{fn CONVERT(x, SQL_VARBINARY(10))}", "CAST(x AS VARBYTE(10))"},
        {"{fn CONVERT(x, binary(4))}", "CAST(x AS BYTE(4))"},
        {"{fn CONVERT(x, sql_double)}", "CAST(x AS DOUBLE PRECISION)"},
        {"{fn CONVERT(x, SQL_LONGVARBINARY)}", "CAST(x AS VARBYTE(64000))"},
        {"{fn CONVERT(x, SQL_LONGVARCHAR)}", "CAST(x AS LONG VARCHAR)"},
        {"{fn CONVERT(x, SQL_TINYINT)}", "CAST(x AS BYTEINT)"},
        {"{fn CONVERT(x, NUMERIC)}", "CAST(x AS NUMBER)"},
        {"{fn CONVERT(x, NUMERIC(10,2))}", "CAST(x AS NUMERIC(10,2))"},
        {"{fn CONVERT(x, SQL_INTEGER)}", "CAST(x AS INTEGER)"},
        // Unicode upper case: U+0131 DOTLESS I becomes I.
        {"{fn CONVERT(x, sql_\xC4\xB1nteger)}", "CAST(x AS INTEGER)"},
        {"{fn TIMESTAMPADD(SQL_TSI_MONTH, 2, d)}", "ADD_MONTHS(d,2)"},
        {"{fn TIMESTAMPADD(sql_tsi_day, 2, d)}", "((d) + (2) * INTERVAL '1' DAY)"},
        {"{fn TIMESTAMPADD(SQL_TSI_QUARTER, 1, d)}", "((d) + (1) * INTERVAL '1' QUARTER)"},
        {"{fn TIMESTAMPDIFF(SQL_TSI_HOUR, t1, t2)}", "CAST((((t2) - (t1)) HOUR) AS INTEGER)"},
        {"{fn UCASE({fn CONCAT(a, b)})}", "UPPER((a || b))"},
    };
    // A mismatch does not stop the loop, so one run reports all the wrong rows, each with its
    // request.
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;
}

// ---- switches ---------------------------------------------------------------------------

class SwitchTest : public NativeSQLTest {};

// A writer that writes nothing, to hand over as a job's export writer.
class NoFileExporter : public fileExporter {
public:
    Status close() override { return {}; }
    void discard() override {}
    Status exportRecord(std::span<const platform::sql::Value>, std::int64_t, bool) override {
        return {};
    }
    // An empty optional means that no write has failed.
    MaybeError failedWrite() const override { return std::nullopt; }
    std::string fate() const override { return {}; }
    std::string getFileExportPath() const override { return {}; }
    std::string String() const override { return "none"; }
};

// All rows but the last must fail. A wrong argument count is reported with the function name as
// the request wrote it, while a bad value is reported with the name in upper case. Empty brackets
// count as zero arguments, and the quotes of 'S' belong to the argument, so it is not the letter
// S. Numbers are plain digits: a sign, an underscore or a blank inside is refused. 4294967296 is
// 2^32, one more than 32 bits hold, and 18446744073709551616 is 2^64, one more than the rows
// handle holds.
TEST_F(SwitchTest, ArgumentTable) {
    const Case aCases[] = {
        {"{fn quendral_rpo(EE)}", "ERROR: Invalid argument EE for escape function QUENDRAL_RPO"},
        {"{fn quendral_rpo(\xC3\x89)}",
         "ERROR: Invalid argument \xC3\x89 for escape function QUENDRAL_RPO"},
        {"{fn quendral_rpo()}",
         "ERROR: Escape function quendral_rpo expected 1 argument(s) but 0 argument(s) were "
         "provided"},
        {"{fn quendral_lobselect('S')}",
         "ERROR: Invalid argument 'S' for escape function QUENDRAL_LOBSELECT"},
        {"{fn quendral_clobtranslate(%v)}",
         "ERROR: Invalid argument %v for escape function QUENDRAL_CLOBTRANSLATE"},
        {"{fn quendral_sessions(+4)}",
         "ERROR: Escape function QUENDRAL_SESSIONS requires numeric argument"},
        {"{fn quendral_sessions(-1)}",
         "ERROR: Escape function QUENDRAL_SESSIONS requires numeric argument"},
        {"{fn quendral_sessions(4294967296)}",
         "ERROR: Escape function QUENDRAL_SESSIONS requires numeric argument"},
        {"{fn quendral_error_query_count(1_000)}",
         "ERROR: Escape function QUENDRAL_ERROR_QUERY_COUNT requires numeric argument"},
        {"{fn quendral_error_query_interval(1 0)}",
         "ERROR: Escape function QUENDRAL_ERROR_QUERY_INTERVAL requires numeric argument"},
        {"{fn quendral_request_timeout(x)}",
         "ERROR: Escape function QUENDRAL_REQUEST_TIMEOUT requires numeric argument"},
        {"{fn quendral_rows_handle(18446744073709551616)}",
         "ERROR: Escape function QUENDRAL_ROWS_HANDLE requires numeric argument"},
        {"{fn quendral_error_table_database()}",
         "ERROR: Escape function quendral_error_table_database expected 1 argument(s) but 0 "
         "argument(s) were provided"},
        {"{fn quendral_untrusted}SELECT 1", "SELECT 1"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;
}

// One text carries many switches at once. Each is cut out of the SQL and leaves only its field
// behind, so the text that remains must be exactly SELECT 1.
TEST_F(SwitchTest, FieldsTheSwitchesSet) {
    // With a nonzero connection parameter, the 0 checked below for the request time-out can only
    // come from the switch. This also shows that 0 is a value a request may set, not a sign for
    // "not given".
    con.m_params->M_uRequestTimeout = 30;
    auto t = translate(
        "{fn quendral_rpo(E)}{fn quendral_lobselect(s)}{fn quendral_clobtranslate(U)}"
        "{fn quendral_sessions(0004)}{fn quendral_request_timeout(0)}{fn quendral_rows_handle(0)}"
        "{fn quendral_error_query_count(3)}{fn quendral_error_query_interval(250)}"
        "{fn quendral_error_table_1_suffix(_E1)}{fn quendral_error_table_2_suffix(_E2)}"
        "{fn quendral_error_table_database(errs)}{fn quendral_failfast}"
        "{fn quendral_fake_result_sets}{fn quendral_posixlt_on}{fn quendral_values_on}"
        "{fn quendral_govern_off}{fn quendral_manage_error_tables_off}"
        "{fn quendral_try_bulkfill}{fn quendral_try_bulkdrain}{fn quendral_bypass_tx_commands}"
        "{fn quendral_read_csv(in.csv)}SELECT 1");
    // The fields mean nothing after a failed translation, so the test stops here and prints the
    // text that the helper returned.
    ASSERT_TRUE(t.bOk) << t.sText;
    EXPECT_EQ(t.sText, "SELECT 1");
    const NativeSQLFields& r = t.rows;
    EXPECT_EQ(r.m_byRPO, 'E');
    EXPECT_EQ(r.m_byLOBSelect, 's');  // stored as written
    EXPECT_EQ(r.m_byCLOBTranslate, 'U');
    // The leading zeros of 0004 are accepted and do not change the value or its base.
    EXPECT_EQ(r.m_uSessions, 4u);
    EXPECT_EQ(r.m_uRequestTimeout, 0u);
    EXPECT_EQ(r.m_uRowsHandle, 0u);
    EXPECT_EQ(r.m_uErrorQueryCount, 3u);
    EXPECT_EQ(r.m_uErrorQueryInterval, 250u);
    EXPECT_EQ(r.m_sErrorTable1Suffix, "_E1");
    EXPECT_EQ(r.m_sErrorTable2Suffix, "_E2");
    EXPECT_EQ(r.m_sErrorTableDatabase, "errs");
    EXPECT_TRUE(r.m_bFailFast);
    EXPECT_TRUE(r.m_bFakeResultSets);
    EXPECT_TRUE(r.m_bPOSIXlt);
    EXPECT_TRUE(r.m_bQuendralValues);
    // The switches ending in _off clear their fields, so these two are expected false although the
    // text names them.
    EXPECT_FALSE(r.m_bIsGoverned);
    EXPECT_FALSE(r.m_bManageErrorTables);
    EXPECT_TRUE(r.m_bTryBulkFill);
    EXPECT_TRUE(r.m_bTryBulkDrain);
    EXPECT_TRUE(r.m_bBypassTxCommands);
    EXPECT_EQ(r.m_sCSVPathName, "in.csv");
    // No switch in the text sets this mark, so it must still be unset after all the others.
    EXPECT_FALSE(r.m_bUntrusted);

    // The reference r is bound to t.rows, so from this assignment on it would show the second
    // translation. The checks below therefore read t.rows directly, and any further check of the
    // first text has to stand above this line.
    t = translate(
        "{fn quendral_rows_handle(18446744073709551615)}{fn quendral_require_bulkfill}"
        "{fn quendral_require_bulkdrain}{fn quendral_fake_result_sets_off}");
    ASSERT_TRUE(t.bOk) << t.sText;
    // This is 2^64 - 1, the largest handle accepted; the argument table holds the next number,
    // which is refused.
    EXPECT_EQ(t.rows.m_uRowsHandle, 18446744073709551615u);
    EXPECT_TRUE(t.rows.m_bRequireBulkFill);
    EXPECT_TRUE(t.rows.m_bRequireBulkDrain);
    EXPECT_FALSE(t.rows.m_bFakeResultSets);
}

// A failing switch leaves its field as it was, and its cause is the parser's.
TEST_F(SwitchTest, FailedNumberKeepsFieldAndNamesCause) {
    // The fields are made here and passed in, because the test needs a value in place before the
    // translation runs and must look at the same object after it fails.
    NativeSQLFields rows = nativeSQLDefaults(con);
    // 7 appears nowhere in the request, so finding it afterwards proves that the failed switch did
    // not write to the field.
    rows.m_uSessions = 7;
    auto st = toNativeSQL(con, "{fn quendral_sessions(4294967296)}", rows);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(rows.m_uSessions, 7u);
    // The argument table has the same request but expects only the leading message. This check
    // searches the full error text, where the cause with the offending digits is found.
    EXPECT_NE(st.error().text().find("Caused by parsing \"4294967296\": value out of range"),
              std::string::npos)
        << st.error().text();
}

// The translation notes the switch and leaves the session as it is; applied, it takes
// effect with the next request, and what applying it gave back undoes it.
TEST_F(SwitchTest, AutocommitTakesEffectWithTheNextRequest) {
    // The steps below depend on starting with autocommit on: only then does the off switch change
    // anything, and only then does undoing it give true again.
    ASSERT_TRUE(con.m_bAutoCommit);
    auto t = translate("{fn quendral_autocommit_off}SELECT 1");
    // Turning autocommit off also asks for a commit with this request, although the session itself
    // has not changed yet.
    EXPECT_TRUE(t.rows.m_bCommitRequest);
    EXPECT_TRUE(con.m_bAutoCommit);
    // The field is an optional, so a noted false differs from an empty one, which stands for a
    // text without the switch.
    EXPECT_EQ(t.rows.m_sessionSwitches.m_optAutoCommit, false);
    // Applying returns the switches that lead back to the state before, here autocommit on. The
    // caller must keep them if it may have to undo the change.
    const SessionSwitches undo = applySessionSwitches(con, t.rows.m_sessionSwitches);
    EXPECT_FALSE(con.m_bAutoCommit);
    // A text without session switches changes nothing when applied, so there is nothing to undo
    // and the returned set is empty. Autocommit stays off from the request before.
    EXPECT_TRUE(applySessionSwitches(con, translate("SELECT 2").rows.m_sessionSwitches).empty());
    EXPECT_FALSE(con.m_bAutoCommit);
    (void)applySessionSwitches(con, undo);
    // After this check the off switch is applied once more. The failing text that follows asks for
    // on, so if any of it reached the session, the flag would change from false to true.
    EXPECT_TRUE(con.m_bAutoCommit);
    (void)applySessionSwitches(con, t.rows.m_sessionSwitches);
    // A text that fails after the switch notes nothing the session could take.
    EXPECT_EQ(outcome("{fn quendral_autocommit_on}{fn quendral_rpo(EE)}"),
              "ERROR: Invalid argument EE for escape function QUENDRAL_RPO");
    EXPECT_FALSE(con.m_bAutoCommit);
    // The session still has autocommit off here, yet a plain text asks for no commit: the request
    // flag comes from the switches in the text, not from the session's state.
    t = translate("SELECT 1");
    EXPECT_FALSE(t.rows.m_bCommitRequest);
    t = translate("{fn quendral_commit}SELECT 1");
    EXPECT_TRUE(t.rows.m_bCommitRequest);
    // The session is off and stays off, but the information function answers "true" because it
    // sees the switch that stands before it in the same text. The answer is thus what will hold
    // once the switches are applied.
    t = translate("{fn quendral_autocommit_on}{fn quendral_nativesql}{fn quendral_autocommit}");
    EXPECT_EQ(t.sText, "true");
    EXPECT_TRUE(t.rows.m_bNoExecute);
    t = translate("{fn quendral_autocommit_off}{fn quendral_autocommit}");
    EXPECT_EQ(t.sText, "false");
}

// The transaction mode is decided first by the connection parameter. ANSI gives ROLLBACK whatever
// the semantics say, and QUEN gives ABORT even with semantics A. Only DEFAULT looks at the
// database's semantics, and there only the exact text A counts as ANSI: AA gives ABORT like T.
TEST_F(SwitchTest, RollbackByTransactionMode) {
    struct ModeCase {
        const char* sTMode;
        const char* sSemantics;
        const char* sExpected;
    };
    const ModeCase aCases[] = {
        {"ANSI", "T", "ROLLBACK"},  {"DEFAULT", "A", "ROLLBACK"}, {"DEFAULT", "T", "ABORT"},
        {"DEFAULT", "AA", "ABORT"}, {"QUEN", "A", "ABORT"},
    };
    // All rows share one connection, so each sets both inputs and none depends on what the row
    // before left behind.
    for (const ModeCase& c : aCases) {
        con.m_params->M_sTMode = c.sTMode;
        con.m_config->M_sDefaultTransactionSemantics = c.sSemantics;
        const auto t = translate("{fn quendral_rollback}");
        EXPECT_EQ(t.sText, c.sExpected) << c.sTMode << " " << c.sSemantics;
        // The rollback switch sets the same field as quendral_bypass_tx_commands, without that
        // switch being in the text.
        EXPECT_TRUE(t.rows.m_bBypassTxCommands);
        // The reported mode must agree with the statement chosen above: ROLLBACK goes with ANSI
        // and ABORT with QUEN. A change to one of the two decisions alone fails here.
        EXPECT_EQ(outcome("{fn quendral_nativesql}{fn quendral_provide(transaction_mode)}"),
                  std::string(c.sExpected) == "ROLLBACK" ? "ANSI" : "QUEN");
    }
}

// The argument is the text of another request and serves as the key into the connection's map of
// jobs. It is taken whole: the comma in "SELECT a, b FROM t" does not split it into two arguments,
// as the comma in quendral_provide(host_id, 1) does.
TEST_F(SwitchTest, SetFileExporterCases) {
    // No job under the key.
    EXPECT_EQ(outcome("{fn quendral_set_file_exporter(SELECT a, b FROM t)}"),
              "ERROR: Escape function QUENDRAL_SET_FILE_EXPORTER is unable to retrieve the "
              "BulkDrainManager associated with the query 'SELECT a, b FROM t'");
    // A bulk-load job under the key: nothing happens.
    con.m_mapRequestToManager["SELECT a, b FROM t"] = std::make_shared<testing::FillJobDouble>();
    // A job of the wrong kind is not an error, unlike a missing one: the translation succeeds and
    // the exporter fields keep their empty values.
    auto t = translate("{fn quendral_set_file_exporter(SELECT a, b FROM t)}");
    ASSERT_TRUE(t.bOk) << t.sText;
    EXPECT_EQ(t.rows.m_fileExporter, nullptr);
    EXPECT_EQ(t.rows.m_nFileExporterType, 0);
    // A bulk-export job: its writer and type.
    auto drain = std::make_shared<testing::DrainJobDouble>();
    drain->exporter = std::make_shared<NoFileExporter>();
    // This replaces the load job under the same key, so the lookup below finds the export job
    // only.
    con.m_mapRequestToManager["SELECT a, b FROM t"] = drain;
    // The blanks just inside the brackets are not part of the key; without trimming, the lookup
    // would miss the job and fail as in the first case.
    t = translate("{fn quendral_set_file_exporter( SELECT a, b FROM t )}");
    ASSERT_TRUE(t.bOk) << t.sText;
    // Comparing the shared pointers checks that the request got the job's own writer object, not
    // another one like it.
    EXPECT_EQ(t.rows.m_fileExporter, drain->exporter);
    EXPECT_EQ(t.rows.m_nFileExporterType, 1);
}

// An untrusted request keeps its mark and may not name files, whichever comes first.
TEST_F(SwitchTest, UntrustedRequestRefusesFileSwitches) {
    // The mark alone does not make a request fail; it is recorded in the fields, and the SQL goes
    // through unchanged.
    auto t = translate("{fn quendral_untrusted}SELECT 1");
    ASSERT_TRUE(t.bOk);
    EXPECT_TRUE(t.rows.m_bUntrusted);
    const Case aCases[] = {
        {"{fn quendral_untrusted}{fn quendral_read_csv(/etc/passwd)}INSERT INTO t VALUES (?)",
         "ERROR: Escape function QUENDRAL_READ_CSV cannot be used in a request marked with "
         "QUENDRAL_UNTRUSTED"},
        {"{fn quendral_write_csv(/tmp/x.csv)}SELECT 1{fn quendral_untrusted}",
         "ERROR: Escape function QUENDRAL_WRITE_CSV cannot be used in a request marked with "
         "QUENDRAL_UNTRUSTED"},
        {"{fn quendral_untrusted}{fn quendral_set_file_exporter(SELECT 1)}",
         "ERROR: Escape function QUENDRAL_SET_FILE_EXPORTER cannot be used in a request marked "
         "with QUENDRAL_UNTRUSTED"},
    };
    // In the second row the mark stands at the very end and still refuses the file switch before
    // it, so the decision cannot rest on what was read up to the switch. In the third row no job
    // exists for SELECT 1, yet the refusal is reported rather than the missing job.
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;
}

// ---- information -------------------------------------------------------------------------

class InformationTest : public NativeSQLTest {
protected:
    // Gives the connection fixed values, so that the tests can compare whole answers without a
    // database. The socket only has to supply its two addresses, local first and remote second;
    // both are IPv6, which makes the brackets in the socket description visible.
    InformationTest() {
        con.m_params->M_sHostName = "db.example";
        con.m_sConnectedHostName = "db.example";
        con.m_sConnectionID = "1f";
        con.m_uHostID = 513;
        con.m_uSessionNumber = 1234567;
        con.m_nConnectAttempts = 2;
        con.m_config->M_uAMPCount = 8;
        con.m_config->M_sDatabaseVersion = "17.20.03.08";
        con.m_socket = std::make_shared<testing::AddressOnlySocket>(
            platform::NetAddress{"fe80::1", 50123}, platform::NetAddress{"2001:db8::7", 1025});
    }
    // Wraps a bare function call in escape syntax and puts quendral_nativesql before it, the
    // switch that marks a text as not to be executed. What comes back is the function's answer
    // alone, or the error text.
    std::string info(std::string_view sFunction) {
        return outcome("{fn quendral_nativesql}{fn " + std::string(sFunction) + "}");
    }
};

// Names given to quendral_provide are matched without regard to case, and an unknown one is an
// error that repeats it. The remote address is given as host name, slash and numeric address,
// while the local one is numeric only. Rows about features that the constructor does not set up,
// such as rnp_active or lob_support, expect the answer of an untouched connection.
TEST_F(InformationTest, FunctionTable) {
    const Case aCases[] = {
        {"quendral_amp_count", "8"},
        {"quendral_database_version", "17.20.03.08"},
        {"quendral_driver_version", "17.20.23"},
        {"quendral_getloglevel", "0"},
        {"quendral_session_number", "1234567"},
        {"quendral_socket_info",
         "socket orig=db.example local=[fe80::1]:50123 remote=[2001:db8::7]:1025 "
         "connectattempts=2"},
        {"quendral_provide(host_id)", "513"},
        {"quendral_provide(Host_Id)", "513"},
        {"quendral_provide(host)",
         "ERROR: Unrecognized argument host for escape function QUENDRAL_PROVIDE"},
        {"quendral_provide(governed)", "true"},
        {"quendral_provide(local_port)", "50123"},
        {"quendral_provide(remote_port)", "1025"},
        {"quendral_provide(local_address)", "fe80::1"},
        {"quendral_provide(remote_address)", "db.example/2001:db8::7"},
        {"quendral_provide(rnp_active)", "false"},
        {"quendral_provide(redrive_active)", "false"},
        {"quendral_provide(lob_support)", "false"},
        {"quendral_provide(sip_support)", "false"},
        {"quendral_provide(connection_id)", "1f"},
        {"quendral_provide(transaction_mode)", "QUEN"},
        {"quendral_provide(java_charset_name)", "UTF8"},
        {"quendral_provide(session_charset_name)", "UTF8"},
        {"quendral_provide(session_charset_code)", "191"},
        {"quendral_provide(original_hostname)", "db.example"},
        {"quendral_provide(default_connection)", "false"},
        {"quendral_provide(uses_check_workload)", "false"},
        {"quendral_provide(host_id, 1)",
         "ERROR: Escape function quendral_provide expected 1 argument(s) but 2 argument(s) were "
         "provided"},
        {"quendral_amp_count(1)",
         "ERROR: Escape function quendral_amp_count expected 0 argument(s) but 1 argument(s) "
         "were provided"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(info(c.sRequest), c.sExpected) << "function: " << c.sRequest;
    // The level is read from the parameters at each translation, so a change after the table has
    // run shows at once.
    con.m_params->M_uLog = 10;
    EXPECT_EQ(info("quendral_getloglevel"), "10");
    // The name depends on the program that runs the tests, so it is compared with the helper's
    // result instead of a fixed text.
    EXPECT_EQ(info("quendral_program_name"), getOSProgramName(0));
}

TEST_F(InformationTest, InSentSQLAndWithSwitchesOfTheSameText) {
    // Inside a statement the call is replaced in place by its value, and the SQL around it is
    // kept.
    EXPECT_EQ(outcome("SELECT {fn quendral_amp_count} AS n"), "SELECT 8 AS n");
    // GOVERNED reports the connection parameter, not the request switch.
    EXPECT_EQ(outcome("{fn quendral_govern_off}{fn quendral_provide(governed)}"), "true");
    // The fields are prepared by hand because the request-scope functions below change them, and
    // the test has to start with LOB and SIP support switched on.
    NativeSQLFields rows = nativeSQLDefaults(con);
    rows.m_bUseLOB = rows.m_bWantSIP = rows.m_bSendSIP = true;
    // The text is worked through from left to right, and each function sees what the earlier ones
    // did. The first lob_support gives true; then the support is switched off, so the second gives
    // false, and sip_support after its own switch gives false as well. The request-scope functions
    // add no text, so only the three answers and the two commas remain.
    ASSERT_TRUE(toNativeSQL(con,
                            "{fn quendral_provide(lob_support)},"
                            "{fn quendral_provide(request_scope_lob_support_off)}"
                            "{fn quendral_provide(lob_support)},"
                            "{fn quendral_provide(request_scope_sip_support_off)}"
                            "{fn quendral_provide(sip_support)}"
                            "{fn quendral_rpo(S)}{fn quendral_provide(request_scope_refresh_rsmd)}"
                            "{fn quendral_provide(request_scope_receive_only)}",
                            rows)
                    .has_value());
    EXPECT_EQ(rows.m_sNativeSQL, "true,false,false");
    EXPECT_FALSE(rows.m_bUseLOB);
    EXPECT_FALSE(rows.m_bSendSIP);
    // The text first sets S with quendral_rpo, and the refresh function after it turns the value
    // into B. In this order the later function decides.
    EXPECT_EQ(rows.m_byRPO, 'B');
    EXPECT_TRUE(rows.m_bReceiveOnly);
}

// Changes one input at a time and keeps the earlier ones. Check-workload support counts while the
// connection is governed, and stops counting once governing is off. With fail-fast support added
// the answer is true again, although governing is still off.
TEST_F(InformationTest, UsesCheckWorkload) {
    con.m_config->M_uCheckWorkloadSupport = 1;
    EXPECT_EQ(info("quendral_provide(uses_check_workload)"), "true");
    con.m_params->M_bGovern = false;
    EXPECT_EQ(info("quendral_provide(uses_check_workload)"), "false");
    con.m_config->M_uQNWMFailFastSupport = 1;
    EXPECT_EQ(info("quendral_provide(uses_check_workload)"), "true");
}

// The answer must equal the stored text byte for byte, so changing a value here means changing the
// golden file too. The version text contains <, > and & so that the way these characters are
// written in JSON is compared as well.
TEST_F(InformationTest, ConfigResponseMatchesGoldenJson) {
    config& c = *con.m_config;
    c.M_uFirstSessionNumber = 1000;
    c.M_aVProcs = {{0, 1}, {16383, 2}};
    c.M_sDatabaseVersion = "17.20.03.08 <beta> & co";
    c.M_uDatabaseVersionNumber = 17200308;
    c.M_sDefaultTransactionSemantics = "T";
    c.M_uCheckWorkloadSupport = 1;
    const std::string sGolden = qsqltest::readGolden("config_response.json");
    // With an empty golden text the comparison below would say nothing useful, so the test stops
    // here.
    ASSERT_FALSE(sGolden.empty());
    EXPECT_EQ(info("quendral_provide(config_response)"), sGolden);
}

// The connection here has had no gateway reply, and the answer is still a complete object with
// zero, false or empty values. The comparison covers the whole text, so the order of the keys and
// the lack of blanks between them are fixed too.
TEST_F(InformationTest, GatewayConfigWithoutGatewayReplyIsAllZero) {
    EXPECT_EQ(info("quendral_provide(gateway_config)"),
              "{\"SSOSupport\":0,\"QNGSSVersion\":\"\",\"UTF16Credentials\":false,"
              "\"GatewayNodeId\":0,\"RecoverableProtocol\":false,\"ControlData\":false,"
              "\"Redrive\":false,\"SecurityPolicy\":0,\"NegoMech\":0,"
              "\"IdentityProviderClientID\":\"\",\"IdentityProviderURL\":\"\","
              "\"SupportsTLS\":false,\"OffersLegacyPort\":0,\"OffersHTTPSPort\":0,"
              "\"OIDCScope\":\"\"}");
}

TEST_F(InformationTest, DriverVersionFollowsTheProcessWideText) {
    // The version text is shared by the whole process, so it must be put back for the tests that
    // run later; the function table, for one, expects 17.20.23. The check in between is an EXPECT
    // for this reason: an ASSERT that failed would leave the function before the old text is
    // restored.
    const std::string sBefore = G_sVersionNumber.get();
    G_sVersionNumber.set("1.2.3");
    EXPECT_EQ(info("quendral_driver_version"), "1.2.3");
    G_sVersionNumber.set(sBefore);
}

}  // namespace
}  // namespace quendralsql
