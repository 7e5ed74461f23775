// How a request's end reaches the host, through the host interface against the
// quendral-testdb program, each answer held against the table as another session reads it
// afterwards: a ROLLBACK or ABORT inside a request ends it (the statements after it do not
// run, and the host is told which); a later statement's failure reaches a host that reads
// only the first result and closes, and no count stands for work the database undid; a
// rows handle in the text and a session switch of a call that fails change nothing; a
// messages result set answers alike wherever its statement stands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/HostSession.h"

namespace {

using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

std::int64_t codeOf(const std::string& sError) {
    return quendralsql::getErrorCode(std::string_view(sError));
}

// The first line of an error text.
std::string firstLine(const std::string& sError) {
    return sError.substr(0, sError.find('\n'));
}

// A SELECT of uRows rows of about 110 bytes each (n, then a text that names n).
std::string bigSelect(std::uint32_t uRows) {
    return "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
           std::to_string(uRows) +
           ") SELECT n, 'row ' || n || ' of a first result that takes several messages, and a "
           "few more words' AS v FROM c";
}

// The Continue requests of the journal: those that read on, and the CANCELs.
struct Continues {
    std::size_t uReads = 0;
    std::size_t uCancels = 0;
};

class RequestEndings : public e2e::RequestsProgram {
protected:
    // A table t of one key column, made and committed by a session of its own.
    void makeTable(const char* sMode) {
        HostSession admin(hostParams({{"tmode", sMode}}));
        ASSERT_EQ(admin.run("CREATE TABLE t (k INTEGER PRIMARY KEY NOT NULL)").sError, "");
    }
    // The keys of t in order, as another session reads them.
    std::vector<std::string> committedKeys(const char* sMode) {
        HostSession other(hostParams({{"tmode", sMode}}));
        std::string sError;
        const std::uint64_t uRows = other.open("SELECT k FROM t ORDER BY k", sError);
        EXPECT_EQ(sError, "");
        HostSession::Outcome out;
        EXPECT_EQ(other.read(uRows, out), "");
        EXPECT_EQ(other.closeRows(uRows), "");
        std::vector<std::string> a;
        for (const auto& row : out.aRows)
            a.push_back(row.empty() ? "?" : row[0].value_or("NULL"));
        return a;
    }
    // The first result of sText (at most uMost of its rows) as a host reads it on session s
    // (autocommit off first when asked) before it closes the rows, and the close's answer.
    struct FirstOnly {
        HostSession::Outcome first;
        std::string sClose;
        std::chrono::steady_clock::duration closeTook{};
    };
    FirstOnly readFirstAndClose(HostSession& s, bool bAutoCommitOff, const std::string& sText,
                                std::size_t uMost = SIZE_MAX) {
        FirstOnly r;
        EXPECT_TRUE(s.connected()) << s.error();
        if (bAutoCommitOff) {
            EXPECT_EQ(s.run("{fn quendral_autocommit_off}").sError, "");
        }
        std::string sError;
        const std::uint64_t uRows = s.open(sText, sError);
        EXPECT_EQ(sError, "");
        EXPECT_EQ(s.read(uRows, r.first, uMost), "");
        const auto tClose = std::chrono::steady_clock::now();
        r.sClose = s.closeRows(uRows);
        r.closeTook = std::chrono::steady_clock::now() - tClose;
        return r;
    }
    // For a later statement that fails and for one that succeeds after the first result
    // sFirst, in QUEN and ANSI mode on a database started afresh with config: a host that read
    // the first row and closed (on a session with the parameters extra) is answered 570, and
    // `check` sees the session after it; the table read afterwards holds what the database
    // made of the request, which the 570 claimed neither way. `check` sees the session and
    // what the host read after the close.
    template <typename Check>
    void expectOutcomeUnknown(const std::string& sFirst, const nlohmann::json& config,
                              const testsupport::ParamMap& extra, Check check) {
        struct Case {
            const char* sTail;
            std::vector<std::string> asKept;
        };
        const Case aCases[] = {
            {"; INSERT INTO t VALUES (1); SELECT * FROM nosuch", {}},
            {"; INSERT INTO t VALUES (1)", {"1"}},
        };
        for (const char* sMode : {"QUEN", "ANSI"}) {
            for (const Case& c : aCases) {
                SCOPED_TRACE(std::string(sMode) + ": " + c.sTail);
                restart(config);
                makeTable(sMode);
                testsupport::ParamMap params = extra;
                params["tmode"] = sMode;
                HostSession s(hostParams(params));
                const FirstOnly r = readFirstAndClose(s, false, sFirst + c.sTail, 1);
                EXPECT_EQ(r.first.aRows.size(), 1u);
                EXPECT_EQ(codeOf(r.sClose), quendralsql::kErrOutcomeUnknown) << r.sClose;
                check(s, r);
                EXPECT_EQ(committedKeys(sMode), c.asKept);
            }
        }
    }
    // The Continue requests the database received since it started.
    Continues continuesSent() const {
        Continues c;
        for (const auto& j : journal("Continue"))
            ++(j.value("continue", "") == "CANCEL" ? c.uCancels : c.uReads);
        return c;
    }
    // Runs `body` for each case in QUEN and ANSI mode with autocommit on and off, each on a
    // database started afresh (with config) that holds the empty table t.
    template <typename Case, std::size_t N, typename Body>
    void forEachSetting(const Case (&aCases)[N], Body body,
                        const nlohmann::json& config = nlohmann::json::object()) {
        for (const char* sMode : {"QUEN", "ANSI"}) {
            for (const bool bAutoCommitOff : {false, true}) {
                for (const Case& c : aCases) {
                    SCOPED_TRACE(std::string(sMode) +
                                 (bAutoCommitOff ? " autocommit off: " : ": ") + c.sText);
                    restart(config);
                    makeTable(sMode);
                    body(sMode, bAutoCommitOff, c);
                }
            }
        }
    }
};

// A ROLLBACK or ABORT ends the transaction and the request in either mode: what follows it
// does not run. The host reads each result, and the move to the statement that ended the
// request early fails as a failing statement's does (576, naming the statements that did
// not run; in Quendral mode the database's 3514 as its cause). A rollback as the last
// statement is a result of its own with nothing counted. The first statement's count does
// not stand for the row the rollback undid; with autocommit off the rows of the
// transaction's earlier requests are gone too.
TEST_F(RequestEndings, ARollbackInsideARequestEndsItAndTellsWhatDidNotRun) {
    struct Case {
        const char* sText;
        std::uint64_t uFirstCount;  // the first statement's count
        std::size_t uResults;       // results read before the end
        std::string sEnd;           // the first line of the end's error, empty: none
        bool bCause3514;            // (Quendral mode) the database's 3514 is its cause
    };
    const std::string s576 =
        "[Error 576] Statement 2 of the request rolled back the transaction "
        "and ended the request: statements ";
    const Case aCases[] = {
        {"INSERT INTO t VALUES (1); ROLLBACK; INSERT INTO t VALUES (2)", 0, 1,
         s576 + "3 through 3 did not run", true},
        {"INSERT INTO t VALUES (1); ABORT; INSERT INTO t VALUES (2)", 0, 1,
         s576 + "3 through 3 did not run", true},
        {"SELECT 7 AS x; ABORT; SELECT 8 AS y; SELECT 9 AS z", 1, 1,
         s576 + "3 through 4 did not run", true},
        {"INSERT INTO t VALUES (1); ROLLBACK", 0, 2, "", false},
        {"INSERT INTO t VALUES (1);\nrollback work ;", 0, 2, "", false},
    };
    forEachSetting(aCases, [&](const char* sMode, bool bAutoCommitOff, const Case& c) {
        HostSession s(hostParams({{"tmode", sMode}}));
        ASSERT_TRUE(s.connected()) << s.error();
        if (bAutoCommitOff) {
            ASSERT_EQ(s.run("{fn quendral_autocommit_off}").sError, "");
            ASSERT_EQ(s.run("INSERT INTO t VALUES (5)").sError, "");
        }
        std::string sError;
        const std::uint64_t uRows = s.open(c.sText, sError);
        ASSERT_EQ(sError, "");
        HostSession::Outcome first;
        EXPECT_EQ(s.read(uRows, first), "");
        EXPECT_EQ(first.uActivityCount, c.uFirstCount);
        std::size_t uResults = 1;
        std::string sEnd;
        while (s.nextResult(uRows, sEnd)) {
            HostSession::Outcome next;
            EXPECT_EQ(s.read(uRows, next), "");
            EXPECT_EQ(next.uActivityCount, 0u) << "the rollback counts nothing";
            ++uResults;
        }
        EXPECT_EQ(uResults, c.uResults);
        if (c.sEnd.empty()) {
            EXPECT_EQ(sEnd, "");
        } else {
            EXPECT_EQ(codeOf(sEnd), quendralsql::kErrRequestEndedByRollback) << sEnd;
            EXPECT_NE(firstLine(sEnd).find("[Quendral SQL Driver] " + c.sEnd), std::string::npos)
                << sEnd;
            const bool bCause = sEnd.find("[Quendral Database] [Error 3514]") != std::string::npos;
            EXPECT_EQ(bCause, c.bCause3514 && std::string(sMode) == "QUEN") << sEnd;
        }
        EXPECT_EQ(s.closeRows(uRows), "");
        if (bAutoCommitOff) {
            EXPECT_EQ(s.run("{fn quendral_commit}").sError, "");
        }
        EXPECT_EQ(committedKeys(sMode), std::vector<std::string>{});
    });
}

// A host that reads only the first result and closes still learns that the request failed:
// the close reports the later statement's failure it finds while it ends the request (the
// rollback that ended it early too). The first statement's count is 0: the database undid
// its row with the request.
TEST_F(RequestEndings, ALaterStatementsFailureReachesAHostThatReadsOnlyTheFirstResult) {
    struct Case {
        const char* sText;
        std::int64_t nCode;
    };
    const Case aCases[] = {
        {"INSERT INTO t VALUES (1); SELECT * FROM nosuch", 3807},
        {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)", 2801},
        {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); SELECT * FROM nosuch", 3807},
        {"INSERT INTO t VALUES (1); ROLLBACK; INSERT INTO t VALUES (2)",
         quendralsql::kErrRequestEndedByRollback},
    };
    forEachSetting(aCases, [&](const char* sMode, bool bAutoCommitOff, const Case& c) {
        HostSession s(hostParams({{"tmode", sMode}}));
        const FirstOnly r = readFirstAndClose(s, bAutoCommitOff, c.sText);
        EXPECT_EQ(r.first.uActivityCount, 0u);
        EXPECT_EQ(codeOf(r.sClose), c.nCode) << r.sClose;
        if (bAutoCommitOff) {
            EXPECT_EQ(s.run("{fn quendral_commit}").sError, "");
        }
        EXPECT_EQ(committedKeys(sMode), std::vector<std::string>{});
    });
}

// When the later statement's answer comes in a later message (the first result fills several
// messages), the close reads on for it: the host that read only the first row and closed is
// told the failure (and no CANCEL goes out for a response the database ended), and a request
// whose later statements succeeded closes without an error, what it did kept.
TEST_F(RequestEndings, ALaterStatementsFailureInALaterMessageReachesTheClose) {
    struct Case {
        std::string sText;
        std::uint64_t uFirstCount;  // the first result's count, read before the close
        std::int64_t nCode;         // the close's, 0: none
        std::vector<std::string> asKept;
    };
    const std::string sBig = bigSelect(60000);
    const Case aCases[] = {
        {sBig + "; INSERT INTO t VALUES (1); SELECT * FROM nosuch", 60000, 3807, {}},
        {sBig + "; INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)", 60000, 2801, {}},
        {sBig + "; INSERT INTO t VALUES (1); ROLLBACK; INSERT INTO t VALUES (2)",
         60000,
         quendralsql::kErrRequestEndedByRollback,
         {}},
        {"INSERT INTO t VALUES (1); " + sBig + "; SELECT * FROM nosuch", 1, 3807, {}},
        {sBig + "; INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", 60000, 0, {"1", "2"}},
    };
    forEachSetting(aCases, [&](const char* sMode, bool bAutoCommitOff, const Case& c) {
        HostSession s(hostParams({{"tmode", sMode}}));
        const FirstOnly r = readFirstAndClose(s, bAutoCommitOff, c.sText, 1);
        EXPECT_EQ(r.first.uActivityCount, c.uFirstCount);
        if (c.uFirstCount == 60000) {
            ASSERT_EQ(r.first.aRows.size(), 1u);
            EXPECT_EQ(r.first.aRows[0][0], "1");
        }
        EXPECT_EQ(codeOf(r.sClose), c.nCode) << r.sClose;
        const Continues sent = continuesSent();
        EXPECT_GE(sent.uReads, 2u) << "the first result fills several messages";
        EXPECT_EQ(sent.uCancels, 0u) << "the response was read to its end";
        expectEveryContinueHeld();
        if (bAutoCommitOff) {
            EXPECT_EQ(s.run("{fn quendral_commit}").sError, "");
        }
        EXPECT_EQ(committedKeys(sMode), c.asKept);
    });
}

// A response whose rest runs past what the close reads (16 MiB of further messages) leaves the
// outcome of the later statements unknown: the close answers 570 and ends the request on the
// database with a CANCEL. The table another session reads afterwards holds what the database
// made of the request: nothing of it when a later statement failed, all of it when none did;
// the 570 claimed neither.
TEST_F(RequestEndings, AResponsePastTheCloseReadBoundLeavesTheOutcomeUnknown) {
    // About 27 MB of rows.
    expectOutcomeUnknown(bigSelect(250000), nlohmann::json::object(), {},
                         [&](HostSession& s, const FirstOnly&) {
                             const Continues sent = continuesSent();
                             EXPECT_GE(sent.uReads, 8u) << "16 MiB of messages read";
                             EXPECT_EQ(sent.uCancels, 1u);
                             expectEveryContinueHeld();
                             // The session goes on.
                             EXPECT_EQ(s.run("SELECT 1").sError, "");
                         });
}

// The close reads the rest within its wait (request_timeout here): a database that does not
// answer its Continue within it leaves the outcome unknown (570), and the close does not wait
// for the stalled reply. The table read afterwards holds what the database made of the request.
TEST_F(RequestEndings, ACloseWhoseReadOfTheRestOutlastsItsWaitLeavesTheOutcomeUnknown) {
    const nlohmann::json config = {
        {"rules",
         {{{"kind", "Continue"}, {"action", "delay"}, {"delay_ms", 60000}, {"times", 1}}}}};
    expectOutcomeUnknown(bigSelect(60000), config, {{"request_timeout", "10"}},
                         [&](HostSession&, const FirstOnly& r) {
                             EXPECT_EQ(continuesSent().uReads, 1u);
                             EXPECT_LT(r.closeTook, std::chrono::seconds(40))
                                 << "the close waited for the stalled reply";
                         });
}

// A warning that is an error (5526, 5603, 7980) fails the request wherever its statement
// stands, as the database answers it: it undid the request, and what followed did not run.
// The host learns it from the call that runs the request when the first statement has it,
// else from the move to its result or, when it reads only the first result, from the close
// (the warning in the first reply message or in a later one). Another warning fails nothing.
TEST_F(RequestEndings, AWarningThatIsAnErrorFailsTheRequestWhereverItsStatementStands) {
    struct Case {
        std::string sText;
        std::int64_t nCode;  // 0: none
        std::vector<std::string> asKept;
    };
    const auto warning = [](const char* sMarker, int nStatement, int nCode) {
        return nlohmann::json{{"action", "success_warning"},
                              {"kind", "Start"},
                              {"text_contains", sMarker},
                              {"statement", nStatement},
                              {"code", nCode},
                              {"message", "the statement is suspect"}};
    };
    // the same warnings in a statement-status parcel, also one whose status byte is not 0
    const auto status = [&](const char* sMarker, int nStatement, int nCode, int nStatus) {
        nlohmann::json rule = warning(sMarker, nStatement, nCode);
        rule["action"] = "statement_status";
        rule["status"] = nStatus;
        return rule;
    };
    const nlohmann::json config = {
        {"rules",
         {warning("(11)", 1, 5603), warning("(21)", 2, 7980), warning("(31)", 2, 5526),
          warning("(41)", 2, 3212), status("(51)", 2, 5526, 0), status("(61)", 2, 7980, 1)}}};
    const Case aCases[] = {
        {"INSERT INTO t VALUES (11); INSERT INTO t VALUES (12)", 5603, {}},
        {"INSERT INTO t VALUES (21); INSERT INTO t VALUES (22); INSERT INTO t VALUES (23)",
         7980,
         {}},
        {bigSelect(60000) + "; INSERT INTO t VALUES (31)", 5526, {}},
        {"INSERT INTO t VALUES (41); INSERT INTO t VALUES (42)", 0, {"41", "42"}},
        {"INSERT INTO t VALUES (51); INSERT INTO t VALUES (52)", 5526, {}},
        {"INSERT INTO t VALUES (61); INSERT INTO t VALUES (62)", 549, {}},
    };
    for (const bool bReadAll : {false, true}) {
        SCOPED_TRACE(bReadAll ? "the host reads every result" : "the host reads the first row");
        forEachSetting(
            aCases,
            [&](const char* sMode, bool bAutoCommitOff, const Case& c) {
                HostSession s(hostParams({{"tmode", sMode}}));
                ASSERT_TRUE(s.connected()) << s.error();
                if (bAutoCommitOff) {
                    ASSERT_EQ(s.run("{fn quendral_autocommit_off}").sError, "");
                }
                std::string sEnd;
                const std::uint64_t uRows = s.open(c.sText, sEnd);
                if (sEnd.empty()) {
                    HostSession::Outcome first;
                    EXPECT_EQ(s.read(uRows, first, 1), "");
                    // a count stands only for work the database keeps
                    if (c.asKept.empty() && c.sText.starts_with("INSERT")) {
                        EXPECT_EQ(first.uActivityCount, 0u);
                    }
                    std::string sNext;
                    while (bReadAll && s.nextResult(uRows, sNext)) {
                        HostSession::Outcome next;
                        EXPECT_EQ(s.read(uRows, next), "");
                    }
                    const std::string sClose = s.closeRows(uRows);
                    sEnd = sNext.empty() ? sClose : sNext;
                }
                EXPECT_EQ(codeOf(sEnd), c.nCode) << sEnd;
                if (bAutoCommitOff) {
                    EXPECT_EQ(s.run("{fn quendral_commit}").sError, "");
                }
                EXPECT_EQ(committedKeys(sMode), c.asKept);
            },
            config);
    }
}

// A text that names a rows handle of its own besides the one the host interface gives it is
// refused with a coded error before anything runs; the host finds nothing left open.
TEST_F(RequestEndings, ARowsHandleInTheTextRefusesTheRequest) {
    makeTable("QUEN");
    HostSession s(hostParams());
    const auto out = s.run("{fn quendral_rows_handle(999999)}INSERT INTO t VALUES (1)");
    EXPECT_EQ(codeOf(out.sError), quendralsql::kErrRowsHandleConflict) << out.sError;
    EXPECT_NE(firstLine(out.sError)
                  .find("[Quendral SQL Driver] [Error 577] Escape function "
                        "QUENDRAL_ROWS_HANDLE names rows handle 999999"),
              std::string::npos)
        << out.sError;
    EXPECT_EQ(committedKeys("QUEN"), std::vector<std::string>{});
    // The session goes on.
    EXPECT_EQ(s.run("INSERT INTO t VALUES (2)").sError, "");
    EXPECT_EQ(committedKeys("QUEN"), std::vector<std::string>{"2"});
}

// A session switch takes effect with a call that succeeds, and with no call that fails,
// wherever it fails: the driver's refusals before anything went out, a value that does not
// convert to its declared type, the database's failure. The next INSERT of the session shows
// which: with autocommit on another session sees its row at once.
TEST_F(RequestEndings, ASwitchTakesEffectOnlyWithACallThatSucceeds) {
    struct Case {
        const char* sName;
        std::string sText;
        std::vector<std::uint8_t> abyBind;
        std::int64_t nCode;  // 0: the call succeeds
    };
    const std::string sMissing = std::string(QSQL_BINARY_DIR) + "/no_such_dir/none.csv";
    const Case aCases[] = {
        {"a missing CSV file (542)",
         "{fn quendral_autocommit_off}{fn quendral_read_csv(" + sMissing +
             ")}INSERT INTO t VALUES (?)",
         {},
         542},
        {"bound values with a CSV file (540)",
         "{fn quendral_autocommit_off}{fn quendral_read_csv(" + sMissing +
             ")}INSERT INTO t VALUES (?)",
         HostBindBuffer().row({HostValue::integer(3)}).bytes(), 540},
        {"a value that does not convert to its declared type",
         "{fn quendral_autocommit_off}{fn quendral_parameter(1, INTEGER)}INSERT INTO t "
         "VALUES (?)",
         HostBindBuffer().row({HostValue::text("abc")}).bytes(), -1},
        {"the database's failure",
         "{fn quendral_autocommit_off}INSERT INTO nosuch VALUES (1)",
         {},
         3807},
        {"a call that succeeds", "{fn quendral_autocommit_off}SELECT 1", {}, 0},
    };
    int nKey = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        restart(nlohmann::json::object());
        makeTable("QUEN");
        HostSession s(hostParams());
        const auto out = s.run(c.sText, c.abyBind);
        if (c.nCode == 0) {
            EXPECT_EQ(out.sError, "");
        } else {
            EXPECT_NE(out.sError, "");
            if (c.nCode > 0) {
                EXPECT_EQ(codeOf(out.sError), c.nCode) << out.sError;
            }
        }
        const std::string sKey = std::to_string(++nKey);
        ASSERT_EQ(s.run("INSERT INTO t VALUES (" + sKey + ")").sError, "");
        EXPECT_EQ(committedKeys("QUEN"),
                  c.nCode == 0 ? std::vector<std::string>{} : std::vector<std::string>{sKey});
    }
}

// A messages result set gives the same answer as statement 1, 2 or 3 of a request: no rows,
// its lines in the warning text its fake result set shows.
TEST_F(RequestEndings, AMessagesResultSetAnswersAlikeAtEveryPosition) {
    for (int nStatement = 1; nStatement <= 3; ++nStatement) {
        SCOPED_TRACE("statement " + std::to_string(nStatement));
        restart({{"rules",
                  {{{"action", "messages"},
                    {"kind", "Start"},
                    {"text_contains", "CREATE TABLE"},
                    {"statement", nStatement},
                    {"lines", {"first line", "second line"}}}}}});
        HostSession s(hostParams({{"fake_result_sets", "true"}}));
        std::string sError;
        const std::uint64_t uRows = s.open(
            "CREATE TABLE m1 (k INTEGER); CREATE TABLE m2 (k INTEGER); CREATE TABLE m3 "
            "(k INTEGER)",
            sError);
        ASSERT_EQ(sError, "");
        // fake, real, per statement
        std::vector<HostSession::Outcome> aResults(1);
        EXPECT_EQ(s.read(uRows, aResults.back()), "");
        while (s.nextResult(uRows, sError)) {
            aResults.emplace_back();
            EXPECT_EQ(s.read(uRows, aResults.back()), "");
        }
        EXPECT_EQ(sError, "");
        EXPECT_EQ(s.closeRows(uRows), "");
        ASSERT_EQ(aResults.size(), 6u);
        for (int n = 1; n <= 3; ++n) {
            const auto& fake = aResults[2 * (n - 1)];
            const auto& real = aResults[2 * (n - 1) + 1];
            ASSERT_EQ(fake.aRows.size(), 1u);
            ASSERT_GE(fake.aRows[0].size(), 7u);
            const std::string sWarning = fake.aRows[0][6].value_or("");
            EXPECT_EQ(sWarning.find("first line\nsecond line") != std::string::npos,
                      n == nStatement)
                << n << ": " << sWarning;
            EXPECT_EQ(real.aRows.size(), 0u) << n;
        }
    }
}

}  // namespace
