// Stored procedures against the quendral-testdb program: a procedure with IN, INOUT and
// OUT parameters created and called through the driver, its parameter row read with the
// metadata the database gives it (parameter type codes, names) in every metadata form; a
// body statement that fails fails the call and leaves nothing of it, in both transaction
// modes; a procedure text interrupted in its segments creates and replaces nothing, and each
// segment is answered within the request's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"

namespace {

using namespace e2e;
using platform::sql::Value;

constexpr const char* kCreateTable = "CREATE TABLE acct (k INTEGER PRIMARY KEY, v DECIMAL(10,2))";

// IN a, INOUT total, OUT n, OUT label: stores (a, total), adds a to total, counts the rows
// of key a, names the key.
constexpr const char* kAddUp =
    "CREATE PROCEDURE add_up (IN a INTEGER, INOUT total DECIMAL(10,2), OUT n INTEGER, "
    "OUT label VARCHAR(20))\n"
    "BEGIN\n"
    "  INSERT INTO acct VALUES (:a, :total);\n"
    "  SET total = total + a;  -- the bare names in a SET\n"
    "  SELECT COUNT(*) INTO n FROM acct WHERE k = :a;\n"
    "  SET label = 'key ' || a;\n"
    "END;";

class ProceduresProgram : public RequestsProgram {
protected:
    // The rows of the first result set of a query, and its column types.
    struct Read {
        std::vector<platform::sql::ColumnType> aTypes;
        std::vector<std::vector<Value>> aRows;
        std::string sError;
    };
    Read query(const std::string& sText, std::vector<Value> aArgs = {}) {
        Read out;
        auto rows = m_conn->QueryContext(platform::Context::background(), sText, std::move(aArgs));
        if (!rows) {
            out.sError = rows.error().text();
            return out;
        }
        auto types = (*rows)->ColumnTypes();
        if (types)
            out.aTypes = *types;
        out.aRows = readAll(**rows);
        if (auto e = (*rows)->Err())
            out.sError = e->text();
        (void)(*rows)->Close();
        return out;
    }

    int errorCode(const std::string& sError) {
        return quendralsql::getErrorCode(std::string_view(sError));
    }

    std::vector<std::string> keys() {
        std::vector<std::string> a;
        for (const auto& row : query("SELECT k FROM acct ORDER BY k").aRows)
            a.push_back(text(row.at(0)));
        return a;
    }
};

// A CALL answers with its parameter row: the OUT and INOUT values after the body ran, typed
// and named as the procedure declares them, the IN parameter not among them; its metadata
// carries the parameter type codes (the type plus 500, the direction in the low bits:
// INOUT 1, OUT 2), whichever metadata parcel the database uses.
TEST_F(ProceduresProgram, ACallAnswersItsOutAndInOutValuesWithTheirParameterMetadata) {
    struct Case {
        const char* sMetadata;
        bool bNames;  // the metadata carries names (DataInfo does not)
    };
    const Case aCases[] = {
        {"auto", true},  // StatementInfo, which the driver asks for
        {"statementinfo", true},
        {"prepinfo", true},
        {"datainfo", false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sMetadata);
        restart({{"metadata", c.sMetadata}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, kCreateTable);
        exec(*m_conn, kAddUp);

        const Read r = query("{call add_up(?, ?, n, label)}",
                             {Value(std::int32_t{7}), Value(std::string("2.5"))});
        ASSERT_EQ(r.sError, "");
        ASSERT_EQ(r.aRows.size(), 1u);
        ASSERT_EQ(r.aRows[0].size(), 3u);
        EXPECT_EQ(text(r.aRows[0][0]), "9.50");
        EXPECT_EQ(text(r.aRows[0][1]), "1");
        EXPECT_EQ(text(r.aRows[0][2]), "key 7");
        ASSERT_EQ(r.aTypes.size(), 3u);
        EXPECT_EQ(r.aTypes[0].m_sDatabaseTypeName, "DECIMAL");
        EXPECT_EQ(r.aTypes[1].m_sDatabaseTypeName, "INTEGER");
        EXPECT_EQ(r.aTypes[2].m_sDatabaseTypeName, "VARCHAR");
        if (c.bNames) {
            EXPECT_EQ(r.aTypes[0].m_sName, "total");
            EXPECT_EQ(r.aTypes[1].m_sName, "n");
            EXPECT_EQ(r.aTypes[2].m_sName, "label");
        }
        EXPECT_EQ(keys(), std::vector<std::string>{"7"});

        // the metadata as the driver read it: the fake result set in front of the row
        auto rows =
            m_conn->QueryContext(platform::Context::background(),
                                 "{fn quendral_fake_result_sets}CALL add_up(8, 0.25, x, y)");
        ASSERT_TRUE(rows) << rows.error().text();
        const auto fake = readAll(**rows);
        ASSERT_EQ(fake.size(), 1u);
        EXPECT_EQ(text(fake[0][3]), "105");  // activity type Call
        const auto meta = nlohmann::json::parse(text(fake[0][7]));
        ASSERT_EQ(meta.size(), 3u) << meta.dump();
        const int anRaw[] = {484 + 501, 496 + 502, 448 + 502};
        const int anCooked[] = {484, 496, 448};
        const char* asNames[] = {"total", "n", "label"};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(meta[i]["RawDataType"], anRaw[i]) << i;
            EXPECT_EQ(meta[i]["CookedDataType"], anCooked[i]) << i;
            EXPECT_EQ(meta[i]["Name"], c.bNames ? asNames[i] : "") << i;
        }
        ASSERT_TRUE((*rows)->NextResultSet());
        const auto real = readAll(**rows);
        ASSERT_EQ(real.size(), 1u);
        EXPECT_EQ(text(real[0][0]), "8.25");
        EXPECT_EQ(text(real[0][2]), "key 8");
        (void)(*rows)->Close();
        EXPECT_EQ(keys(), (std::vector<std::string>{"7", "8"}));
    }
}

// A procedure without OUT or INOUT parameters answers with no row; its body's work stays as
// any request's does; a SELECT INTO that finds no row leaves its parameter as it was.
TEST_F(ProceduresProgram, ACallWithoutOutParametersAndASelectIntoWithoutARow) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, kCreateTable);
    exec(*m_conn,
         "CREATE PROCEDURE put (IN a INTEGER, IN b DECIMAL(10,2)) BEGIN "
         "INSERT INTO acct VALUES (:a, :b); UPDATE acct SET v = v * 2 WHERE k = :a; END;");
    exec(*m_conn,
         "CREATE PROCEDURE look (IN a INTEGER, INOUT v DECIMAL(10,2)) BEGIN "
         "SELECT v INTO :v FROM acct WHERE k = :a; END;");
    auto done = m_conn->ExecContext(platform::Context::background(), "CALL put(3, 1.5)");
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(text(queryOne("SELECT v FROM acct WHERE k = 3")), "3.00");
    const Read found = query("CALL look(3, -1)");
    ASSERT_EQ(found.sError, "");
    ASSERT_EQ(found.aRows.size(), 1u);
    EXPECT_EQ(text(found.aRows[0][0]), "3.00");
    const Read none = query("CALL look(4, -1)");
    ASSERT_EQ(none.sError, "");
    ASSERT_EQ(none.aRows.size(), 1u);
    EXPECT_EQ(text(none.aRows[0][0]), "-1.00");
}

// A body statement that fails fails the CALL with the database's error, and nothing of the
// call stays (its earlier statements included), in both transaction modes; the transaction
// before it fares as any failing request's does.
TEST_F(ProceduresProgram, AFailingBodyStatementFailsTheCallAndLeavesNothing) {
    for (const char* sMode : {"QUEN", "ANSI"}) {
        SCOPED_TRACE(sMode);
        restart(nlohmann::json::object());
        m_conn = connect({{"tmode", sMode}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, kCreateTable);
        exec(*m_conn, kAddUp);
        exec(*m_conn, "INSERT INTO acct VALUES (1, 0)");
        exec(*m_conn,
             "CREATE PROCEDURE twice (IN a INTEGER, OUT n INTEGER) BEGIN "
             "INSERT INTO acct VALUES (:a + 100, 0); SET n = 1; INSERT INTO acct VALUES (:a, 0); "
             "END;");
        struct Case {
            const char* sCall;
            int nCode;
        };
        const Case aCases[] = {
            {"CALL twice(1, n)", 2801},                // the second INSERT repeats key 1
            {"CALL add_up(1, 5, n, label)", 2801},     // the first statement already fails
            {"CALL add_up(2, 1e12, n, label)", 2616},  // no DECIMAL(10,2)
            {"CALL nosuch(1)", 3807},
            {"CALL twice(1)", 3706},     // an argument missing
            {"CALL twice(1, 2)", 3706},  // an OUT argument is a name
        };
        for (const Case& c : aCases) {
            SCOPED_TRACE(c.sCall);
            const Read r = query(c.sCall);
            EXPECT_EQ(errorCode(r.sError), c.nCode) << r.sError;
            EXPECT_EQ(keys(), std::vector<std::string>{"1"});
        }
        // another session sees the same
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        EXPECT_EQ(keys(), std::vector<std::string>{"1"});
    }
}

// What the database cannot run is not stored: a CREATE of a body outside the statements a
// procedure may hold fails with 5526 and leaves no procedure.
TEST_F(ProceduresProgram, AProcedureTheDatabaseCannotRunIsNotStored) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, kCreateTable);
    const char* asTexts[] = {
        "CREATE PROCEDURE bad1 (OUT n INTEGER) BEGIN SELECT 1; END;",       // no INTO
        "CREATE PROCEDURE bad2 (IN a INTEGER) BEGIN SET a = 1; END;",       // IN assigned
        "CREATE PROCEDURE bad3 (OUT n INTEGER) BEGIN SET m = 1; END;",      // no such
        "CREATE PROCEDURE bad4 (IN a WIDGET) BEGIN END;",                   // no such type
        "CREATE PROCEDURE bad5 () BEGIN CREATE TABLE x (k INTEGER); END;",  // DDL
        "CREATE PROCEDURE bad6 (IN a INTEGER) BEGIN DELETE FROM acct WHERE k = ?; END;",
        "CREATE PROCEDURE bad7 (IN a INTEGER) INSERT INTO acct VALUES (:a, 0);",  // no BEGIN
    };
    for (const char* s : asTexts) {
        SCOPED_TRACE(s);
        auto r = m_conn->ExecContext(platform::Context::background(), s);
        ASSERT_FALSE(r);
        EXPECT_EQ(errorCode(r.error().text()), 5526) << r.error().text();
    }
    for (const char* sName : {"bad1", "bad2", "bad3", "bad4", "bad5", "bad6", "bad7"}) {
        const Read r = query(std::string("SHOW PROCEDURE ") + sName);
        EXPECT_EQ(errorCode(r.sError), 3807) << sName;
    }
}

// A procedure text of two segments interrupted in its first segment creates and replaces
// nothing, as the call's 530 or 531 says: a cancel while the database holds the segment's
// answer (an Abort it does not act on: the segment is answered, and the call ends between
// the segments), a time limit while it holds it abortably (the Abort ends the segment). The
// database drops what came of the text (which would have compiled) when the empty last
// segment closes it, the old procedure stays and runs, the session goes on, and the text
// sent again whole is stored. A segment whose Abort is never answered gives the session up,
// which drops the text too: 530 as well, never an unknown outcome, since nothing of a text
// runs before its last segment.
TEST_F(ProceduresProgram, AnInterruptedProcedureTextCreatesAndReplacesNothing) {
    restart({{"rules",
              {{{"action", "delay"},
                {"kind", "Start"},
                {"text_contains", "SLOWTEXT"},
                {"delay_ms", 800},
                {"times", 1}},
               {{"action", "delay"},
                {"kind", "Start"},
                {"text_contains", "HELDTEXT"},
                {"delay_ms", 60000},
                {"abortable", true},
                {"times", 1}},
               {{"action", "delay"},
                {"kind", "Start"},
                {"text_contains", "LOSTTEXT"},
                {"delay_ms", 60000},
                {"times", 1}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE PROCEDURE kept_proc (OUT n INTEGER) BEGIN SET n = 1; END;");
    // the first segment ends inside the comment, after END
    const auto longText = [](const std::string& sHead, const char* pcMarker) {
        std::string s = sHead + " BEGIN SET n = 2; END; /* " + pcMarker + " ";
        s.resize(1200000 - 3, 'z');
        return s + " */";
    };
    struct Case {
        const char* sName;
        std::string sText;
        bool bCancel;  // else a time limit
        int nCode;
        const char* sShownAfter;  // nullptr: no procedure
        bool bSessionGivenUp = false;
    };
    const Case aCases[] = {
        {"new_proc", longText("CREATE PROCEDURE new_proc (OUT n INTEGER)", "SLOWTEXT"), true, 530,
         nullptr},
        {"kept_proc", longText("REPLACE PROCEDURE kept_proc (OUT n INTEGER)", "HELDTEXT"), false,
         531, "CREATE PROCEDURE kept_proc (OUT n INTEGER) BEGIN SET n = 1; END;"},
        {"lost_proc", longText("CREATE PROCEDURE lost_proc (OUT n INTEGER)", "LOSTTEXT"), true, 530,
         nullptr, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        auto [ctx, cancel] = c.bCancel
                                 ? platform::Context::withCancel(platform::Context::background())
                                 : platform::Context::withTimeout(platform::Context::background(),
                                                                  std::chrono::milliseconds(200));
        std::thread canceller([cancel = cancel, bCancel = c.bCancel] {
            if (bCancel) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                cancel();
            }
        });
        auto r = m_conn->ExecContext(ctx, c.sText);
        canceller.join();
        cancel();
        ASSERT_FALSE(r);
        // the interrupt's answer, which is the truth: nothing of the text took effect
        EXPECT_EQ(errorCode(r.error().text()), c.nCode) << r.error().text();
        if (c.bSessionGivenUp) {
            m_conn = connect();
            ASSERT_TRUE(m_conn);
        }
        const Read shown = query(std::string("SHOW PROCEDURE ") + c.sName);
        if (c.sShownAfter == nullptr) {
            EXPECT_EQ(errorCode(shown.sError), 3807) << shown.sError;
        } else {
            ASSERT_EQ(shown.aRows.size(), 1u) << shown.sError;
            EXPECT_EQ(text(shown.aRows[0][0]), c.sShownAfter);
            const Read called = query(std::string("CALL ") + c.sName + "(n)");
            ASSERT_EQ(called.aRows.size(), 1u) << called.sError;
            EXPECT_EQ(text(called.aRows[0][0]), "1");
        }
        // sent again whole, the text is stored
        exec(*m_conn, c.sText);
        const Read called = query(std::string("CALL ") + c.sName + "(n)");
        ASSERT_EQ(called.aRows.size(), 1u) << called.sError;
        EXPECT_EQ(text(called.aRows[0][0]), "2");
    }
}

// A procedure text of three segments, one of them held by the database past the request's
// time-out (the first, the middle one, the last): the call ends with 531 at the time-out
// and the Abort's answer, not when the segments would have been answered; nothing is
// created, no text stays in progress on the session, and the text sent again whole is
// stored.
TEST_F(ProceduresProgram, EachSegmentIsAnsweredWithinTheRequestTimeout) {
    // about 2.5 MB: segments of just under a million bytes, a marker in each
    std::string sText = "CREATE PROCEDURE held_proc (OUT n INTEGER) BEGIN SET n = 3; END; /* ";
    for (const char* pcMarker : {"HOLD_ONE", "HOLD_TWO", "HOLD_THREE"}) {
        sText += pcMarker;
        sText.resize(sText.size() + 800000, 'z');
    }
    sText += " */";
    for (const char* pcHeld : {"HOLD_ONE", "HOLD_TWO", "HOLD_THREE"}) {
        SCOPED_TRACE(pcHeld);
        restart({{"rules",
                  {{{"action", "delay"},
                    {"kind", "Start"},
                    {"text_contains", pcHeld},
                    {"delay_ms", 60000},
                    {"abortable", true},
                    {"times", 1}}}}});
        m_conn = connect({{"request_timeout", "1"}});
        ASSERT_TRUE(m_conn);
        const auto tStart = std::chrono::steady_clock::now();
        auto r = m_conn->ExecContext(platform::Context::background(), sText);
        // loose: the time-out and the Abort's answer, far below the held 60 s
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(20));
        ASSERT_FALSE(r);
        EXPECT_EQ(errorCode(r.error().text()), 531) << r.error().text();
        // the session goes on with no text in progress (a request between segments would be
        // refused), or, when the Abort's answer did not come within its wait (a loaded
        // machine), it was closed, which drops the text as well
        const Read shownHere = query("SHOW PROCEDURE held_proc");
        if (shownHere.sError.find("Connection is closed") == std::string::npos)
            EXPECT_EQ(errorCode(shownHere.sError), 3807) << shownHere.sError;
        // nothing was stored; sent again whole (without a time-out that a loaded machine
        // could meet), the text is
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        const Read shown = query("SHOW PROCEDURE held_proc");
        EXPECT_EQ(errorCode(shown.sError), 3807) << shown.sError;
        exec(*m_conn, sText);
        const Read called = query("CALL held_proc(n)");
        ASSERT_EQ(called.aRows.size(), 1u) << called.sError;
        EXPECT_EQ(text(called.aRows[0][0]), "3");
    }
}

// A segment other than the last answered as a failing statement (a warning that is an
// error, or a failure) fails the call with the database's code; nothing is created, no
// text stays in progress on the session (its next request runs), and the text sent again
// whole is stored.
TEST_F(ProceduresProgram, ASegmentBeforeTheLastThatFailsLeavesNoTextInProgress) {
    std::string sText =
        "CREATE PROCEDURE seg_proc (OUT n INTEGER) BEGIN SET n = 4; END; /* SEGMARK ";
    sText.resize(1500000, 'z');
    sText += " */";
    struct Case {
        const char* sAction;
        int nCode;
    };
    const Case aCases[] = {{"success_warning", 5526}, {"statement_status", 7980}, {"error", 3807}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sAction);
        restart({{"rules",
                  {{{"action", c.sAction},
                    {"kind", "Start"},
                    {"text_contains", "SEGMARK"},
                    {"code", c.nCode},
                    {"message", "Refused at the first segment"},
                    {"times", 1}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        auto r = m_conn->ExecContext(platform::Context::background(), sText);
        ASSERT_FALSE(r);
        EXPECT_EQ(errorCode(r.error().text()), c.nCode) << r.error().text();
        const Read shown = query("SHOW PROCEDURE seg_proc");
        EXPECT_EQ(errorCode(shown.sError), 3807) << shown.sError;
        exec(*m_conn, sText);
        const Read called = query("CALL seg_proc(n)");
        ASSERT_EQ(called.aRows.size(), 1u) << called.sError;
        EXPECT_EQ(text(called.aRows[0][0]), "4");
    }
}

}  // namespace
