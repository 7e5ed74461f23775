// The request-text scanner and the escape-function dispatch: line ends,
// comments, strings, pass-through sections, the escape clauses, their
// parentheses, the tail checks, and how a function clause finds its entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quendralsql/Util.h"
#include "quendralsql/NativeSQLDispatch.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Version.h"
#include "quendralsql/support/NativeSQLFixture.h"

namespace quendralsql {
namespace {

using testing::Case;
using testing::NativeSQLTest;
using testing::driverMessage;

class ScannerTest : public NativeSQLTest {};

TEST_F(ScannerTest, RequestTextTable) {
    const Case aCases[] = {
        // Line ends outside quotes, comments and pass-through become CR.
        {"SELECT 1,\r\nFROM t", "SELECT 1,\r\rFROM t"},
        {"SELECT 1\nFROM t", "SELECT 1\rFROM t"},
        {"SELECT 'a\nb', \"c\nd\" /* e\nf */ x", "SELECT 'a\nb', \"c\nd\" /* e\nf */ x"},
        {"@BEGIN_PASS_THRU a\nb {fn now} @END_PASS_THRU\nx",
         "@BEGIN_PASS_THRU a\nb {fn now} @END_PASS_THRU\rx"},
        {"SELECT 1 -- note {x}\nFROM t", "SELECT 1 -- note {x}\rFROM t"},
        {"SELECT 1 -- note\r\nFROM t", "SELECT 1 -- note\r\rFROM t"},
        // Comment starts inside strings, quotes inside comments.
        {"SELECT '--', '/*' {fn now}", "SELECT '--', '/*' CURRENT_TIMESTAMP(0)"},
        {"SELECT /* ' */ {fn now}", "SELECT /* ' */ CURRENT_TIMESTAMP(0)"},
        {"SELECT '{x}', \"{y}\" FROM t", "SELECT '{x}', \"{y}\" FROM t"},
        {"SELECT 'it''s' {fn now}", "SELECT 'it''s' CURRENT_TIMESTAMP(0)"},
        {"@begin_pass_thru {fn now}", "@begin_pass_thru CURRENT_TIMESTAMP(0)"},
        // Unterminated sections are copied in their state.
        {"SELECT 'abc {fn now}", "SELECT 'abc {fn now}"},
        {"SELECT /* {fn now}\n", "SELECT /* {fn now}"},
        // Unicode white space is trimmed from both ends, an invalid byte is not.
        {"\xC2\xA0 SELECT 1 \xE3\x80\x80\n", "SELECT 1"},
        {" SELECT 1 \xFF", "SELECT 1 \xFF"},
        // The seven clauses.
        {"{d '2024-01-31'}", "date '2024-01-31'"},
        {"{TS '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
        {"{T\t'10:00:00'}", "time '10:00:00'"},
        {"{oj a LEFT OUTER JOIN b ON a.x = b.x}", "a LEFT OUTER JOIN b ON a.x = b.x"},
        {"x LIKE 'a\\%' {escape '\\'}", "x LIKE 'a\\%' escape '\\'"},
        {"{FN  \r\n now}", "CURRENT_TIMESTAMP(0)"},
        {"{call p}", "call p()"},
        {"{call p;;}", "call p()"},
        {"{call p ;}", "call p ()"},
        {"{call p(1, 2)}", "call p(1, 2)"},
        {"{fn UCASE({fn LCASE(x)})}", "UPPER(LOWER(x))"},
        // An invalid byte is copied alone: it does not swallow the "(".
        {"{fn UCASE\xE2(\xA1)}", "UPPER(\xA1)"},
        // Failures.
        {"SELECT {d'2024-01-31'} FROM t",
         "ERROR: Unrecognized escape syntax {d'2024-01-31'} FROM t"},
        {"{fn\xC2\xA0now}", "ERROR: Unrecognized escape syntax {fn\xC2\xA0now}"},
        {"{x 100%v}", "ERROR: Unrecognized escape syntax {x 100%v}"},
        {"{oj a JOIN b ON (x = 1) AND (y = 2)}",
         "ERROR: Too many pairs of parentheses inside escape syntax"},
        {"SELECT {fn NOW()", "ERROR: Missing escape syntax character }"},
        {"SELECT 1 }", "ERROR: Unexpected escape syntax character }"},
        {"{fn f(a}", "ERROR: Too many open parentheses inside escape syntax"},
        {"{fn f(a))}", "ERROR: Too many close parentheses inside escape syntax"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;
}

TEST_F(ScannerTest, FailedScanLeavesNativeSQLUnwritten) {
    NativeSQLFields rows = nativeSQLDefaults(con);
    rows.m_sNativeSQL = "before";
    EXPECT_FALSE(toNativeSQL(con, "{fn now", rows).has_value());
    EXPECT_EQ(rows.m_sNativeSQL, "before");
}

// Function clauses nested n deep around a text: {fn UCASE({fn UCASE(x)})}.
std::string nestedUcase(std::size_t n, std::string_view sInner) {
    std::string s;
    s.reserve(n * 12 + sInner.size());
    for (std::size_t i = 0; i < n; ++i)
        s += "{fn UCASE(";
    s += sInner;
    for (std::size_t i = 0; i < n; ++i)
        s += ")}";
    return s;
}

// Escape clauses nest as deep as the bound; one level more, and a text of
// 200,000 levels (2.4 MB), fail at once naming the bound and leave the
// request's text unwritten.
TEST_F(ScannerTest, NestingIsBounded) {
    std::string sExpected;
    for (std::size_t i = 0; i < kMaxEscapeNesting; ++i)
        sExpected += "UPPER(";
    sExpected += "x";
    sExpected.append(kMaxEscapeNesting, ')');
    EXPECT_EQ(outcome(nestedUcase(kMaxEscapeNesting, "x")), sExpected);
    // Clauses one after another are no nesting.
    std::string sMany;
    for (int i = 0; i < 1000; ++i)
        sMany += nestedUcase(kMaxEscapeNesting, "x");
    const testing::Translation many = translate(sMany);
    ASSERT_TRUE(many.bOk) << many.sText;
    EXPECT_EQ(many.sText.size(), 1000 * sExpected.size());

    const std::string sTooDeep = "Escape syntax is nested more than " +
                                 std::to_string(kMaxEscapeNesting) + " levels deep";
    EXPECT_EQ(outcome(nestedUcase(kMaxEscapeNesting + 1, "x")), "ERROR: " + sTooDeep);
    NativeSQLFields rows = nativeSQLDefaults(con);
    rows.m_sNativeSQL = "before";
    const std::string sHuge = nestedUcase(200000, "x");
    ASSERT_GT(sHuge.size(), 2'400'000u);
    auto st = toNativeSQL(con, sHuge, rows);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(driverMessage(st.error()), sTooDeep);
    EXPECT_EQ(rows.m_sNativeSQL, "before");
}

// The translation is a step of the call: a context that ends while a long
// text is translated (each nest rewrites a 4 MB text 256 times over) ends the
// translation with the call's 530 or 531, long before its end.
TEST_F(ScannerTest, CallContextEndsALongTranslation) {
    std::string sLong;
    for (int i = 0; i < 8; ++i)
        sLong += nestedUcase(kMaxEscapeNesting, std::string(4 << 20, 'x'));
    struct Row {
        const char* sName;
        const char* sExpected;
    };
    for (const Row& r : {Row{"cancelled", "[Error 530] "}, Row{"deadline", "[Error 531] "}}) {
        SCOPED_TRACE(r.sName);
        platform::ContextPtr ctx;
        platform::CancelFunc cancel;
        if (std::string_view(r.sName) == "deadline")
            std::tie(ctx, cancel) = platform::Context::withTimeout(
                platform::Context::background(), std::chrono::milliseconds(20));
        else
            std::tie(ctx, cancel) = platform::Context::withCancel(platform::Context::background());
        std::thread canceller;
        if (std::string_view(r.sName) == "cancelled")
            canceller = std::thread([cancel] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                cancel();
            });
        NativeSQLFields rows = nativeSQLDefaults(con);
        const auto tStart = std::chrono::steady_clock::now();
        auto st = toNativeSQL(con, sLong, rows, ctx);
        const auto elapsed = std::chrono::steady_clock::now() - tStart;
        if (canceller.joinable())
            canceller.join();
        cancel();
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().text().find(r.sExpected), std::string::npos) << st.error().text();
        EXPECT_TRUE(rows.m_sNativeSQL.empty());
        EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
}

// A bulk-export data session sends two clauses and then a binary block that
// is never scanned.
TEST_F(ScannerTest, BulkExportBlockIsCopiedUnscanned) {
    const std::string sBlock("{'\r\n\xFF\"\x00 ", 8);
    const std::string sRequest =
        "{fn quendral_provide(request_scope_send_only)}{fn quendral_rpo(E)}" + sBlock;
    con.m_nBulkDrainReqMsgLen = 8;
    for (const char* sPartition : {"EXPORT", "export", "Export"}) {
        con.m_params->M_sPartition = sPartition;
        const auto t = translate(sRequest);
        ASSERT_TRUE(t.bOk) << t.sText;
        EXPECT_EQ(t.sText, sBlock);
        EXPECT_TRUE(t.rows.m_bSendOnly);
        EXPECT_EQ(t.rows.m_byRPO, 'E');
    }
    // Any other partition trims the text and scans the block like any text.
    con.m_params->M_sPartition = "DBC/SQL";
    // (The error repeats the block as UTF-8: its invalid byte as U+FFFD.)
    EXPECT_EQ(outcome(sRequest), "ERROR: Unrecognized escape syntax " +
                                     toValidUTF8(sBlock.substr(0, sBlock.size() - 1)));
}

// Before the block can come, each step consumes one character: an invalid
// byte alone, so that it does not swallow the "(" behind it.
TEST_F(ScannerTest, StepwiseScanCopiesAnInvalidByteAlone) {
    con.m_params->M_sPartition = "export";
    con.m_nBulkDrainReqMsgLen = 1000;
    EXPECT_EQ(outcome("{fn quendral_provide(request_scope_send_only)}{fn UCASE\xE2(\xA1)}\n"),
              "UPPER(\xA1)\r");
}

TEST_F(ScannerTest, LogonSequenceNumberErrorsAndWarnings) {
    con.m_uLogonSequenceNumber = 4242;
    quendralConnection control{std::make_shared<ConParams>()};
    control.m_uLogonSequenceNumber = 77;
    auto fill = std::make_shared<testing::FillJobDouble>();
    fill->pControl = &control;
    fill->asWarnings = {"w1", "w2"};
    con.m_mapRequestToManager["INSERT INTO t VALUES (?)"] = fill;
    con.m_mapRequestToErrors[" INSERT INTO t VALUES (?)"] = {"e1", "e2"};

    const std::string sNative = "{fn quendral_nativesql}";
    const Case aCases[] = {
        {"{fn quendral_nativesql}{fn quendral_logon_sequence_number}", "4242"},
        {"{fn quendral_nativesql}{fn quendral_logon_sequence_number} INSERT INTO t VALUES (?)",
         "77"},
        {"{fn quendral_nativesql}{fn quendral_logon_sequence_number} SELECT 1", ""},
        {"{fn quendral_nativesql}{fn quendral_get_errors} INSERT INTO t VALUES (?)", "e1\ne2"},
        {"{fn quendral_nativesql}{fn quendral_get_errors}INSERT INTO t VALUES (?)", ""},
        {"{fn quendral_nativesql}{fn quendral_get_warnings} INSERT INTO t VALUES (?)", "w1\nw2"},
        {"{fn quendral_logon_sequence_number}",
         "ERROR: Escape function quendral_nativesql is required with escape function "
         "quendral_logon_sequence_number"},
        {"{fn quendral_nativesql}{fn quendral_logon_sequence_number}{fn quendral_get_errors}",
         "ERROR: Escape functions quendral_logon_sequence_number and quendral_get_errors cannot "
         "be used together"},
        {"{fn quendral_nativesql}{fn quendral_logon_sequence_number}{fn quendral_get_warnings}",
         "ERROR: Escape functions quendral_logon_sequence_number and quendral_get_warnings cannot "
         "be used together"},
        {"{fn quendral_get_errors}",
         "ERROR: Escape function quendral_nativesql is required with escape function "
         "quendral_get_errors"},
        {"{fn quendral_nativesql}{fn quendral_get_errors}{fn quendral_get_warnings}",
         "ERROR: Escape functions quendral_get_errors and quendral_get_warnings cannot be used "
         "together"},
        {"{fn quendral_get_warnings}",
         "ERROR: Escape function quendral_nativesql is required with escape function "
         "quendral_get_warnings"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;

    // A job that is not connected has no logon sequence number but still
    // reports its warnings.
    fill->bConnected = false;
    EXPECT_EQ(outcome(sNative + "{fn quendral_logon_sequence_number} INSERT INTO t VALUES (?)"),
              "");
    EXPECT_EQ(outcome(sNative + "{fn quendral_get_warnings} INSERT INTO t VALUES (?)"), "w1\nw2");
    // An empty entry and a vanished job count as none.
    fill->bPresent = false;
    EXPECT_EQ(outcome(sNative + "{fn quendral_get_warnings} INSERT INTO t VALUES (?)"), "");
    con.m_mapRequestToManager["INSERT INTO t VALUES (?)"] = std::shared_ptr<bulkDrainManager>();
    EXPECT_EQ(outcome(sNative + "{fn quendral_get_warnings} INSERT INTO t VALUES (?)"), "");
}

class ExportFileTest : public NativeSQLTest {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("native_sql_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

TEST_F(ExportFileTest, NativeSQLTouchesNoFile) {
    const auto path = dir / "out.csv";
    const auto t =
        translate("{fn quendral_nativesql}{fn quendral_write_csv(" + path.string() + ")}SELECT 1");
    ASSERT_TRUE(t.bOk) << t.sText;
    EXPECT_EQ(t.sText, "SELECT 1");
    EXPECT_EQ(t.rows.m_sExportPathName, "");
    EXPECT_EQ(t.rows.m_nFileExporterType, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ExportFileTest, ExportFileIsCreatedButNotTruncated) {
    const auto path = dir / "out.csv";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("kept", f);
        std::fclose(f);
    }
    const auto t = translate("{fn quendral_write_csv(" + path.string() + ")}SELECT 1");
    ASSERT_TRUE(t.bOk) << t.sText;
    EXPECT_EQ(t.rows.m_sExportPathName, path.string());
    EXPECT_EQ(t.rows.m_nFileExporterType, 1);
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

// 548: the file cannot be created in a read-only directory. A superuser
// writes through directory permissions, so it gets a directory of a
// read-only file system instead.
TEST_F(ExportFileTest, InaccessibleExportFileIs548) {
    std::filesystem::path path;
    if (::geteuid() == 0) {
        path = "/proc/native_sql_test/out.csv";
    } else {
        std::filesystem::permissions(
            dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        path = dir / "out.csv";
    }
    const auto t = translate("{fn quendral_write_csv(" + path.string() + ")}SELECT 1");
    ASSERT_FALSE(t.bOk);
    EXPECT_EQ(t.sText,
              "[Error 548] Escape function QUENDRAL_WRITE_CSV specifies an inaccessible "
              "file " +
                  path.string());
    EXPECT_NE(lastError->text().find("\nCaused by "), std::string::npos) << lastError->text();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ScannerTest, EqualFieldDelimitersAre550) {
    EXPECT_EQ(outcome("{fn quendral_field_sep('|')}{fn quendral_field_quote('|')}SELECT 1"),
              "ERROR: [Error 550] Different values must be specified for the field quote and field "
              "separator characters, but the same value | was used");
    con.m_params->M_sFieldSeparator = "%v";
    con.m_params->M_sFieldQuote = "%v";
    EXPECT_EQ(outcome("SELECT 1"),
              "ERROR: [Error 550] Different values must be specified for the field quote and field "
              "separator characters, but the same value %v was used");
}

// ---- translations a session keeps ----------------------------------------------------

// Every field of a translation as text, so that two translations compare whole.
std::string fieldsText(const NativeSQLFields& f) {
    std::string s = "native=";
    for (unsigned char c : f.m_sNativeSQL)
        s += std::to_string(c) + ",";
    const auto add = [&s](const char* pcName, const auto& v) {
        std::ostringstream out;
        out << " " << pcName << "=" << v;
        s += out.str();
    };
    add("send", f.m_bSendOnly);
    add("receive", f.m_bReceiveOnly);
    add("noex", f.m_bNoExecute);
    add("lsn", f.m_bLSN);
    add("errors", f.m_bGetErrors);
    add("warnings", f.m_bGetWarnings);
    add("untrusted", f.m_bUntrusted);
    add("sep", f.m_sFieldSeparator);
    add("quote", f.m_sFieldQuote);
    add("csv", f.m_sCSVPathName);
    add("export", f.m_sExportPathName);
    add("exporter", f.m_nFileExporterType);
    add("exporterset", f.m_fileExporter != nullptr);
    add("handle", f.m_uRowsHandle);
    add("paramtypes", f.m_mapParameterDataTypes ? f.m_mapParameterDataTypes->size() : 99);
    add("fake", f.m_bFakeResultSets);
    add("posixlt", f.m_bPOSIXlt);
    add("timeout", f.m_uRequestTimeout);
    add("rpo", f.m_byRPO);
    add("lobselect", f.m_byLOBSelect);
    add("clob", f.m_byCLOBTranslate);
    add("failfast", f.m_bFailFast);
    add("lob", f.m_bUseLOB);
    add("wantsip", f.m_bWantSIP);
    add("sendsip", f.m_bSendSIP);
    add("values", f.m_bQuendralValues);
    add("commit", f.m_bCommitRequest);
    add("bypass", f.m_bBypassTxCommands);
    add("errcount", f.m_uErrorQueryCount);
    add("errinterval", f.m_uErrorQueryInterval);
    add("suffix1", f.m_sErrorTable1Suffix);
    add("suffix2", f.m_sErrorTable2Suffix);
    add("errdb", f.m_sErrorTableDatabase);
    add("manage", f.m_bManageErrorTables);
    add("sessions", f.m_uSessions);
    add("governed", f.m_bIsGoverned);
    add("requirefill", f.m_bRequireBulkFill);
    add("tryfill", f.m_bTryBulkFill);
    add("requiredrain", f.m_bRequireBulkDrain);
    add("trydrain", f.m_bTryBulkDrain);
    return s;
}

constexpr std::string_view kSendOnly =
    "{fn quendral_provide(request_scope_send_only)}{fn quendral_rpo(E)}";
constexpr std::string_view kReceiveOnly =
    "{fn quendral_provide(request_scope_receive_only)}{fn quendral_rpo(E)}";

// A bulk-export data session, whose block requests carry 8 bytes of payload.
class KeptTranslationTest : public NativeSQLTest {
protected:
    KeptTranslationTest() {
        con.m_params->M_sPartition = "EXPORT";
        con.m_nBulkDrainReqMsgLen = 8;
    }

    // The text translated through kept (its fields, or the error), which must be what
    // toNativeSQL gives; and whether the translation is the one kept.
    std::pair<std::string, bool> keptOf(std::string_view sText, std::size_t uHead) {
        NativeSQLFields fresh = nativeSQLDefaults(con);
        const Status stFresh = toNativeSQL(con, sText, fresh);
        NativeSQLFields rows = nativeSQLDefaults(con);
        const Status st = toNativeSQLKept(con, sText, uHead, rows, kept);
        const std::string sFresh =
            stFresh ? fieldsText(fresh) : "ERROR: " + driverMessage(stFresh.error());
        const std::string sKept = st ? fieldsText(rows) : "ERROR: " + driverMessage(st.error());
        EXPECT_EQ(sKept, sFresh) << "text: " << sText;
        return {sKept, kept.bKept};
    }

    keptTranslation kept;
};

// The first block request is translated and kept; every later one, whatever its payload,
// gets the kept fields and its own payload without a scan.
TEST_F(KeptTranslationTest, EveryPayloadOfABlockRequestGetsTheKeptTranslation) {
    ASSERT_TRUE(keptOf(std::string(kSendOnly) + "12345678", kSendOnly.size()).second);
    EXPECT_EQ(kept.fields.m_sNativeSQL, "");
    EXPECT_TRUE(kept.fields.m_bSendOnly);
    // Taken from what was kept: a mark put there comes out.
    kept.fields.m_byLOBSelect = 'X';
    NativeSQLFields marked = nativeSQLDefaults(con);
    ASSERT_TRUE(toNativeSQLKept(con, std::string(kSendOnly) + "87654321", kSendOnly.size(),
                                marked, kept));
    EXPECT_EQ(marked.m_byLOBSelect, 'X');
    EXPECT_EQ(marked.m_sNativeSQL, "87654321");
    kept.fields.m_byLOBSelect = nativeSQLDefaults(con).m_byLOBSelect;
    // Every byte value in every place, and payloads that would mean something if scanned.
    std::vector<std::string> asPayloads = {"{fn now}", "}}}}}}}}", "'\r\n\"/*--", "@BEGIN_P",
                                           std::string(8, '\0'), "\xE2\x82\xAC\xF0\x9F}{ "};
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 256; ++c) {
            std::string s(8, 'a');
            s[static_cast<std::size_t>(i)] = static_cast<char>(c);
            asPayloads.push_back(s);
        }
    for (const std::string& sPayload : asPayloads) {
        const auto [sFields, bKept] = keptOf(std::string(kSendOnly) + sPayload, kSendOnly.size());
        EXPECT_TRUE(bKept) << sFields;
    }
    EXPECT_TRUE(keptOf(kReceiveOnly, kReceiveOnly.size()).second);
}

// A translation is kept only where another tail would go out as it is, and is not taken
// when what the scan starts from changed; either way the fields are toNativeSQL's.
TEST_F(KeptTranslationTest, WhatChangesTheTranslationIsNotTakenFromAKeptOne) {
    const std::string sSend = std::string(kSendOnly) + "ABCDEFGH";
    struct Case {
        const char* pcWhat;
        std::function<void(quendralConnection&)> change;
        std::string sText;
        std::size_t uHead;
        bool bKept;
    };
    const Case aCases[] = {
        {"the same", {}, sSend, kSendOnly.size(), true},
        {"a shorter payload",
         [](quendralConnection& c) { c.m_nBulkDrainReqMsgLen = 4; },
         std::string(kSendOnly) + "ABCD",
         kSendOnly.size(),
         true},
        {"a payload longer than the session's", {}, sSend + "IJKL", kSendOnly.size(), false},
        {"automatic commit off", [](quendralConnection& c) { c.m_bAutoCommit = false; }, sSend,
         kSendOnly.size(), true},
        {"another partition",
         [](quendralConnection& c) { c.m_params->M_sPartition = "DBC/SQL"; },
         sSend,
         kSendOnly.size(),
         false},
        {"a head that does not end with a brace", {}, std::string(kSendOnly) + " ABCDEFGH",
         kSendOnly.size() + 1, false},
        {"a tail after a receive-only head", {}, std::string(kReceiveOnly) + "x",
         kReceiveOnly.size(), false},
        {"a failing text", {}, std::string(kSendOnly) + "{fn nosuch(ABCDEFGH",
         kSendOnly.size() + 12, false},
        {"a text that names a file", {},
         std::string(kSendOnly) + "{fn quendral_write_csv(/tmp/x.csv)}ABCDEFGH",
         kSendOnly.size() + 35, false},
        {"a session that writes its DEBUG lines",
         [](quendralConnection& c) { c.m_params->M_uLog = kLogDebug; },
         sSend,
         kSendOnly.size(),
         false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        con.m_params->M_sPartition = "EXPORT";
        con.m_nBulkDrainReqMsgLen = 8;
        con.m_bAutoCommit = true;
        con.m_params->M_uLog = 0;
        kept = {};
        ASSERT_TRUE(keptOf(sSend, kSendOnly.size()).second);
        if (c.change)
            c.change(con);
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        const bool bKept = keptOf(c.sText, c.uHead).second;
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(bKept, c.bKept);
    }
}

// What the escape functions read or change beyond the request, in two states: the one
// a translation is kept in, and a later one that leaves the kept start as it was.
void setSession(quendralConnection& c, bool bLater,
                const std::shared_ptr<testing::DrainJobDouble>& job) {
    c.m_params->M_sPartition = "EXPORT";
    c.m_nBulkDrainReqMsgLen = 8;
    c.m_bAutoCommit = true;
    c.m_params->M_uLog = bLater ? kLogTiming : 0;
    c.m_params->M_sTMode = bLater ? "ANSI" : "QUEN";
    c.m_params->M_sHostName = bLater ? "later.example" : "first.example";
    c.m_uSessionNumber = bLater ? 2002 : 1001;
    c.m_uHostID = bLater ? 2 : 1;
    c.m_uLogonSequenceNumber = bLater ? 22 : 11;
    c.m_sConnectionID = bLater ? "c2" : "c1";
    c.m_bRNPActive = bLater;
    c.m_bRedriveActive = bLater;
    c.m_nConnectAttempts = bLater ? 2 : 1;
    c.m_config->M_uAMPCount = bLater ? 8 : 4;
    c.m_config->M_sDatabaseVersion = bLater ? "17.20" : "17.10";
    c.m_config->M_uCheckWorkloadSupport = bLater ? 1 : 0;
    c.m_config->M_uQNWMFailFastSupport = 1;
    c.m_mapRequestToErrors.clear();
    c.m_mapRequestToManager.clear();
    if (!bLater) {
        c.m_mapRequestToErrors[""] = {"E1"};
        c.m_mapRequestToManager["SELECT 1"] = job;
        c.m_mapRequestToManager[""] = job;
    }
    job->asWarnings = {bLater ? "W2" : "W1"};
    G_sVersionNumber.set(bLater ? "99.1.1" : kDriverVersion);
}

// A kept translation gives what a fresh one gives even after the session changed: a text
// whose escape functions read or change the session is translated every time, one that
// sets options of the request alone is kept.
TEST_F(KeptTranslationTest, TextsThatReachTheSessionAreTranslatedEveryTime) {
    auto job = std::make_shared<testing::DrainJobDouble>();
    struct Case {
        std::string_view sEscapes;  // between the block head and its payload
        bool bKept;
    };
    const Case aCases[] = {
        {"{fn quendral_getloglevel}", false},
        {"{fn quendral_session_number}", false},
        {"{fn quendral_autocommit}", false},
        {"{fn quendral_autocommit_off}", false},
        {"{fn quendral_autocommit_on}", false},
        {"{fn quendral_rollback}", false},
        {"{fn quendral_amp_count}", false},
        {"{fn quendral_database_version}", false},
        {"{fn quendral_driver_version}", false},
        {"{fn quendral_program_name}", false},
        {"{fn quendral_socket_info}", false},
        {"{fn quendral_set_file_exporter(SELECT 1)}", false},
        {"{fn quendral_read_csv(/tmp/in.csv)}", false},
        {"{fn quendral_nativesql}{fn quendral_logon_sequence_number}", false},
        {"{fn quendral_nativesql}{fn quendral_get_errors}", false},
        {"{fn quendral_nativesql}{fn quendral_get_warnings}", false},
        {"{fn quendral_provide(host_id)}", false},
        {"{fn quendral_provide(transaction_mode)}", false},
        {"{fn quendral_provide(connection_id)}", false},
        {"{fn quendral_provide(rnp_active)}", false},
        {"{fn quendral_provide(redrive_active)}", false},
        {"{fn quendral_provide(original_hostname)}", false},
        {"{fn quendral_provide(config_response)}", false},
        {"{fn quendral_provide(uses_check_workload)}", false},
        {"{fn quendral_provide(remote_address)}", false},
        // Options of the request alone.
        {"{fn quendral_nativesql}", true},
        {"{fn quendral_provide(lob_support)}{fn quendral_provide(session_charset_code)}", true},
        {"{fn quendral_field_sep(';')}{fn quendral_parameter(1, DECIMAL(18,2))}", true},
        {"{fn quendral_request_timeout(5)}{fn quendral_rows_handle(7)}{fn quendral_commit}", true},
        {"{fn quendral_untrusted}{fn quendral_failfast}{fn ucase(x)}{fn now}", true},
    };
    // The translation's fields (or its error) and the session's autocommit setting after it.
    const auto outcome = [this](const std::string& sText, std::size_t uHead, bool bKept) {
        NativeSQLFields rows = nativeSQLDefaults(con);
        const Status st =
            bKept ? toNativeSQLKept(con, sText, uHead, rows, kept) : toNativeSQL(con, sText, rows);
        return (st ? fieldsText(rows) : "ERROR: " + driverMessage(st.error())) +
               " autocommit=" + std::to_string(con.m_bAutoCommit);
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sEscapes);
        // A text that only asks for its translation reads the answer of a request of its
        // own: it has no payload.
        const bool bNoExecute = c.sEscapes.starts_with("{fn quendral_nativesql}");
        const std::string sHead =
            std::string(bNoExecute ? kReceiveOnly : kSendOnly) + std::string(c.sEscapes);
        const std::string sText = bNoExecute ? sHead : sHead + "ABCDEFGH";
        setSession(con, false, job);
        kept = {};
        const std::string sFirst = outcome(sText, sHead.size(), true);
        EXPECT_EQ(kept.bKept, c.bKept) << sFirst;
        setSession(con, true, job);
        const std::string sKept = outcome(sText, sHead.size(), true);
        setSession(con, true, job);
        EXPECT_EQ(sKept, outcome(sText, sHead.size(), false));
    }
    G_sVersionNumber.set(kDriverVersion);
}

// ---- dispatch -------------------------------------------------------------------------

class DispatchTest : public NativeSQLTest {};

TEST_F(DispatchTest, DispatchTable) {
    const Case aCases[] = {
        {"{fn now}", "CURRENT_TIMESTAMP(0)"},
        {"{fn NOW()}", "CURRENT_TIMESTAMP(0)"},
        {"{fn Now ( )}", "CURRENT_TIMESTAMP(0)"},
        {"{fn NOW(1)}",
         "ERROR: Escape function NOW expected 0 argument(s) but 1 argument(s) were provided"},
        {"{fn LCASE()}",
         "ERROR: Escape function LCASE expected 1 argument(s) but 0 argument(s) were provided"},
        {"{fn Left (x)}",
         "ERROR: Escape function Left  expected 2 argument(s) but 1 argument(s) were provided"},
        {"{fn CONCAT(a, )}", "(a || )"},
        {"{fn CONCAT(a, (b, c))}", "(a || (b, c))"},
        {"{fn CONCAT('a,b', /* , */ \"c,d\")}", "('a,b' || /* , */ \"c,d\")"},
        {"{fn CONCAT(a, b, c, d, e)}",
         "ERROR: Escape function CONCAT expected 2 argument(s) but 5 argument(s) were provided"},
        {"{fn ABS(x)}", "ABS(x)"},
        {"{fn foo}", "foo"},
        {"{fn char_length(x)}", "CHR(x)"},
        {"{fn LOG10(x)}", "LOG(x)"},
        {"{fn log(x)}", "LN(x)"},
        {"{fn RAND(5)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
        {"{fn RAND()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
        {"{fn RAND(1, 2)}",
         "ERROR: Escape function RAND expected 0 argument(s) but 2 argument(s) were provided"},
        // Names match by their beginning...
        {"{fn LOGIN_COUNT(x)}", "LN(x)"},
        {"{fn quendral_rpoX(E)}", ""},
        // ...and text after the closing parenthesis is dropped.
        {"{fn NOW() + 1}", "CURRENT_TIMESTAMP(0)"},
        // Case variants outside ASCII: U+017F LONG S folds to S.
        {"{fn \xC5\xBFpace(3)}", "RPAD('', 3)"},
        {"{fn quendral_set_file_exporter(SELECT a, b FROM t)}",
         "ERROR: Escape function QUENDRAL_SET_FILE_EXPORTER is unable to retrieve the "
         "BulkDrainManager associated with the query 'SELECT a, b FROM t'"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;
}

TEST_F(DispatchTest, RightOnlyBelowVersion151000) {
    con.m_config->M_uDatabaseVersionNumber = 150999;
    EXPECT_EQ(outcome("{fn RIGHT(s, 3)}"), "ROVIZAZ.ESCRIGHT(s,3)");
    con.m_config->M_uDatabaseVersionNumber = 151000;
    EXPECT_EQ(outcome("{fn RIGHT(s, 3)}"), "RIGHT(s, 3)");
    // RTRIM comes after RIGHT and is reached either way.
    EXPECT_EQ(outcome("{fn RTRIM(s)}"), "TRIM(TRAILING FROM s)");
}

TEST_F(DispatchTest, DebugLineNamesTheParts) {
    con.m_params->M_uLog = 2;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(outcome("{fn LEFT (x, 2)}"), "SUBSTRING(x FROM 1 FOR 2)");
    const std::string sLog = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(
        sLog.find("processEscapeBlock: abyFuncName=LEFT  nActualArgCount=2 a1=x a2=2 a3= a4="),
        std::string::npos)
        << sLog;
}

// The table holds the 38 scalar functions and 51 driver escape functions,
// each with a compiled pattern and an output; no escape function returns the
// run-time description (it goes only into the client attributes).
TEST_F(DispatchTest, TableIsCompleteAndOrdered) {
    const auto table = escapeFunctionTable();
    ASSERT_EQ(table.size(), 89u);
    EXPECT_EQ(escapeFunctionNames().size(), 51u);
    for (const auto& e : table)
        EXPECT_TRUE(e.bHasOutput) << e.sName;
    auto indexOf = [&](std::string_view s) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].sName == s)
                return i;
        return table.size();
    };
    EXPECT_LT(indexOf("LOG10"), indexOf("LOG"));
    EXPECT_LT(indexOf("QUENDRAL_AUTOCOMMIT_OFF"), indexOf("QUENDRAL_AUTOCOMMIT"));
    EXPECT_LT(indexOf("QUENDRAL_FAKE_RESULT_SETS_OFF"), indexOf("QUENDRAL_FAKE_RESULT_SETS"));
    EXPECT_EQ(table.back().sName, "QUENDRAL_PROVIDE");
    EXPECT_EQ(outcome("{fn quendral_runtime_version}"), "quendral_runtime_version");
}

}  // namespace
}  // namespace quendralsql
