// Requests whose reply came with a good header and a body that cannot be read, against the
// quendral-testdb program: the request went out and the database may have run it, so its
// answer is of unknown outcome (570, each row's fate unknown in a batch's or an import's
// 528), the session is closed and sends nothing more (no automatic COMMIT), and the table
// read from another session holds all that the request stores or none of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/HostSession.h"

namespace {

using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

constexpr int kBatchRows = 10;

std::int64_t codeOf(const std::string& sError) {
    return quendralsql::getErrorCode(std::string_view(sError));
}

// An error text without the lines of its call stacks.
std::string headlines(const std::string& s) {
    static const std::regex reStackLine("\n at [^\n]*");
    return std::regex_replace(s, reStackLine, "");
}

bool holds(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// A kind of request: its text, the text the server's rule finds it by, and the rows it
// stores when it runs. A batch and an import answer their rows' fates in a 528.
struct RequestKind {
    const char* pcName;
    std::string sText;
    const char* pcFound;
    int nRows;
    bool bRowFates;
    std::vector<std::uint8_t> abyBind;
};

// The reply the server garbles: the request's own, or that of the automatic COMMIT after it.
struct Fault {
    const char* pcName;
    const char* pcTMode;
    bool bOnCommit;
};

class UnreadableReplies : public e2e::RequestsProgram {
protected:
    void TearDown() override {
        std::filesystem::remove(m_sCsvPath);
        e2e::RequestsProgram::TearDown();
    }

    // The CSV file of the rows 1..nRows, and the same rows bound for a batch.
    std::vector<std::uint8_t> writeRows(int nRows) {
        std::ofstream out(m_sCsvPath);
        out << "a\n";
        HostBindBuffer bind;
        for (int k = 1; k <= nRows; ++k) {
            out << k << '\n';
            bind.row({HostValue::integer(k)});
        }
        return bind.bytes();
    }

    std::vector<RequestKind> kinds() {
        const std::vector<std::uint8_t> abyBind = writeRows(kBatchRows);
        return {
            {"single", "INSERT INTO tg VALUES (1)", "INSERT INTO tg", 1, false, {}},
            {"multi-statement",
             "INSERT INTO tg VALUES (1); INSERT INTO tg VALUES (2)",
             "INSERT INTO tg",
             2,
             false,
             {}},
            {"batch", "INSERT INTO tg VALUES (?)", "INSERT INTO tg", kBatchRows, true, abyBind},
            {"CSV import",
             "{fn quendral_read_csv(" + m_sCsvPath + ")}INSERT INTO tg VALUES (?)",
             "INSERT INTO tg",
             kBatchRows,
             true,
             {}},
            {"CALL", "CALL pg()", "CALL pg", 2, false, {}},
            {"procedure text",
             "CREATE PROCEDURE qg () BEGIN INSERT INTO tg VALUES (9); END",
             "PROCEDURE qg",
             0,
             false,
             {}},
        };
    }

    // The server garbles the body of the next reply to a Start whose text holds sFound.
    void garbleNextReply(const std::string& sFound) {
        restart({{"rules",
                  {{{"kind", "Start"},
                    {"text_contains", sFound},
                    {"times", 1},
                    {"action", "garbage"},
                    {"bytes", 100},
                    {"keep_header", true},
                    {"seed", 1}}}}});
    }

    std::size_t commitsSent() const {
        std::size_t n = 0;
        for (const std::string& s : startTexts())
            n += holds(s, "COMMIT") ? 1 : 0;
        return n;
    }

    std::string countOnNewSession() {
        HostSession check(hostParams());
        const HostSession::Outcome out = check.run("SELECT COUNT(*) FROM tg");
        EXPECT_EQ(out.sError, "");
        return out.aRows.empty() || out.aRows[0].empty() ? "?" : out.aRows[0][0].value_or("NULL");
    }

    const std::string m_sCsvPath =
        std::string(QSQL_BINARY_DIR) + "/e2e_unreadable_" + std::to_string(::getpid()) + ".csv";
};

TEST_F(UnreadableReplies, ARequestWhoseReplyCannotBeReadIsOfUnknownOutcome) {
    for (const RequestKind& kind : kinds()) {
        for (const Fault& fault : {Fault{"its reply, Quendral mode", "QUEN", false},
                                   Fault{"its reply, ANSI mode", "ANSI", false},
                                   Fault{"the automatic COMMIT's reply", "ANSI", true}}) {
            SCOPED_TRACE(std::string(kind.pcName) + ": " + fault.pcName);
            garbleNextReply(fault.bOnCommit ? "COMMIT" : kind.pcFound);
            {
                HostSession setup(hostParams());
                ASSERT_EQ(setup.run("CREATE TABLE tg (a INTEGER)").sError, "");
                if (std::string(kind.pcFound) == "CALL pg") {
                    ASSERT_EQ(setup
                                  .run("CREATE PROCEDURE pg () BEGIN INSERT INTO tg VALUES (1); "
                                       "INSERT INTO tg VALUES (2); END")
                                  .sError,
                              "");
                }
            }
            HostSession con(hostParams({{"tmode", fault.pcTMode}}));
            ASSERT_TRUE(con.connected()) << con.error();
            const std::string sError = headlines(con.run(kind.sText, kind.abyBind).sError);

            // The reply's own failure is the cause; nothing calls the work failed.
            EXPECT_TRUE(holds(sError, "Malformed message")) << sError;
            EXPECT_FALSE(holds(sError, "rows were inserted")) << sError;
            EXPECT_FALSE(holds(sError, "were not executed (")) << sError;
            EXPECT_FALSE(holds(sError, "was not executed")) << sError;
            EXPECT_FALSE(holds(sError, "failed")) << sError;
            if (kind.bRowFates && !fault.bOnCommit) {
                EXPECT_EQ(codeOf(sError), 528) << sError;
                EXPECT_TRUE(holds(sError,
                                  "were executed is unknown (Quendral SQL Driver error "
                                  "570)"))
                    << sError;
            } else {
                EXPECT_EQ(codeOf(sError), 570) << sError;
            }
            // The stream is not trusted after it: nothing more goes out on the session.
            EXPECT_EQ(commitsSent(), fault.bOnCommit ? 1U : 0U);
            EXPECT_EQ(codeOf(con.run("SELECT COUNT(*) FROM tg").sError),
                      quendralsql::kErrLostConnection);

            const std::string sCount = countOnNewSession();
            EXPECT_TRUE(sCount == "0" || sCount == std::to_string(kind.nRows)) << sCount;
        }
    }
}

}  // namespace

namespace {

// A procedure text long enough to go in two segments.
std::string twoSegmentProcedure() {
    std::string s = "CREATE PROCEDURE gp (OUT n INTEGER) BEGIN SET n = 5; END; /* GARBLEDSEG ";
    s.resize(1200000, 'z');
    return s + " */";
}

}  // namespace

// A reply that cannot be read where nothing of what it answers can have run (a result's later
// rows, a procedure text's segment before the last) is no unknown outcome: it answers the
// coded closed error, the session is given up, and nothing is stored.
TEST_F(UnreadableReplies, AnUnreadableReplyWhereNothingCanHaveRunAnswersTheCodedClosedError) {
    for (const bool bContinue : {true, false}) {
        SCOPED_TRACE(bContinue ? "a Continue of a large result" : "a segment before the last");
        restart({{"rules",
                  {{{"kind", bContinue ? "Continue" : "Start"},
                    {"text_contains", bContinue ? "" : "GARBLEDSEG"},
                    {"times", 1},
                    {"action", "garbage"},
                    {"bytes", 100},
                    {"keep_header", true},
                    {"seed", 1}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        std::string sError;
        if (bContinue) {
            auto rows = m_conn->QueryContext(
                platform::Context::background(),
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000) "
                "SELECT n, 'a row of a result that takes several messages' FROM c");
            ASSERT_TRUE(rows) << rows.error().text();
            const auto got = readAll(**rows);
            EXPECT_LT(got.size(), 100000u);
            auto err = (*rows)->Err();
            ASSERT_TRUE(err);
            sError = err->text();
        } else {
            auto r = m_conn->ExecContext(platform::Context::background(), twoSegmentProcedure());
            ASSERT_FALSE(r);
            sError = r.error().text();
        }
        EXPECT_EQ(codeOf(sError), 503) << sError;
        EXPECT_TRUE(holds(headlines(sError), "Malformed message")) << sError;
        // nothing was stored; the text sent again whole on a new session is
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        if (!bContinue) {
            auto shown = m_conn->QueryContext(platform::Context::background(), "SHOW PROCEDURE gp");
            EXPECT_FALSE(shown && !readAll(**shown).empty());
            exec(*m_conn, twoSegmentProcedure());
        }
    }
}

// A batch or an import without automatic commit whose later segment's reply cannot be read:
// the session is given up with its transaction open, and the database rolls that back. The
// rows of the segments before ran in it, so they are gone too: the answer names them not
// executed, never executed, and the table holds none of the rows.
TEST_F(UnreadableReplies, ASessionLostInALaterSegmentTookTheRowsOfItsOpenTransaction) {
    constexpr int kRows = 400;
    const std::vector<RequestKind> aKinds = {
        {"batch", "INSERT INTO tg VALUES (?)", "INSERT INTO tg", kRows, true, writeRows(kRows)},
        {"CSV import",
         "{fn quendral_read_csv(" + m_sCsvPath + ")}INSERT INTO tg VALUES (?)",
         "INSERT INTO tg",
         kRows,
         true,
         {}},
    };
    for (const RequestKind& kind : aKinds) {
        for (const char* pcTMode : {"ANSI", "QUEN"}) {
            SCOPED_TRACE(std::string(kind.pcName) + ", " + pcTMode + " mode");
            // The second segment's reply is garbled.
            restart({{"rules",
                      {{{"kind", "Start"},
                        {"text_contains", kind.pcFound},
                        {"skip", 1},
                        {"times", 1},
                        {"action", "garbage"},
                        {"bytes", 100},
                        {"keep_header", true},
                        {"seed", 1}}}}});
            {
                HostSession setup(hostParams());
                ASSERT_EQ(setup.run("CREATE TABLE tg (a INTEGER)").sError, "");
            }
            HostSession con(hostParams({{"tmode", pcTMode}, {"max_message_body", "700"}}));
            ASSERT_TRUE(con.connected()) << con.error();
            ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
            const std::string sError = headlines(con.run(kind.sText, kind.abyBind).sError);

            EXPECT_EQ(codeOf(sError), 528) << sError;
            EXPECT_TRUE(holds(sError, "A failure occurred while executing rows 1 through 400 "))
                << sError;
            EXPECT_TRUE(std::regex_search(sError, std::regex("rows 1 through [0-9]+(, [0-9]+ "
                                                             "through 400)? were not executed")))
                << sError;
            EXPECT_TRUE(holds(sError, "were executed is unknown")) << sError;
            EXPECT_FALSE(holds(sError, "every other row was executed")) << sError;
            EXPECT_EQ(countOnNewSession(), "0");
        }
    }
}
