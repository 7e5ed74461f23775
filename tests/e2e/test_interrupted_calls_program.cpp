// Calls interrupted outside their request's own exchange, against the quendral-testdb
// program, each answer compared with what the session and the table hold: a switch of a
// call that never ran, the automatic commit a call sends after its request, the answers of
// a batch sent ahead in send-only scope, a batch and a CSV import that a close of their
// connection ends. What an answer calls done is done, what it calls failed or not executed
// is not, and a call that ended before its request went out changed nothing.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/StalledStdout.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::heldReply;
using e2e::outcomesOf;
using e2e::text;
using e2e::Value;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

// An interrupted call comes back within the Abort's wait (10 s) and a little more, at any
// load; a hold the test never waits out is far longer.
constexpr auto kInterruptedBound = 40s;
constexpr int kLongHoldMs = 60000;

// A call the server holds, interrupted by a cancel or a close of its connection from another
// thread, in a hold that takes the Abort or not; the code the call answers.
struct HeldCase {
    const char* pcName;
    bool bAbortable;
    bool bClose;
    std::int64_t nCode;
    // A hold that does not take the Abort outlasts its wait of 10 s, yet ends within the test.
    int holdMs() const { return bAbortable ? kLongHoldMs : 25000; }
};

std::int64_t codeOf(const std::string& sError) {
    return quendralsql::getErrorCode(std::string_view(sError));
}

// An error text without the lines of its call stacks.
std::string headlines(const std::string& s) {
    static const std::regex reStackLine("\n at [^\n]*");
    return std::regex_replace(s, reStackLine, "");
}

class InterruptedCalls : public e2e::RequestsProgram {
protected:
    // Closes the connection as another thread of the host would; its error text.
    static std::string closeNow(std::uint64_t uCon) {
        char* pcError = nullptr;
        goCloseConnection(0, uCon, &pcError);
        return testsupport::takeHostError(pcError).value_or("");
    }

    // One value of a one-row request on a session of its own.
    std::string valueOnNewSession(const std::string& sSQL) {
        HostSession check(hostParams());
        const HostSession::Outcome out = check.run(sSQL);
        EXPECT_EQ(out.sError, "") << sSQL;
        return out.aRows.empty() || out.aRows[0].empty() ? "?" : out.aRows[0][0].value_or("NULL");
    }

    // The Start requests the server received whose text holds sText.
    std::size_t startsHolding(const std::string& sText) const {
        std::size_t n = 0;
        for (const std::string& s : startTexts())
            n += s.find(sText) != std::string::npos ? 1 : 0;
        return n;
    }

    // Runs goCreateRows of the text on the connection in a thread of its own: the error
    // text once it is joined.
    class Call {
    public:
        Call(std::uint64_t uCon, std::string sText, std::vector<std::uint8_t> abyBind = {})
            : m_thread([this, uCon, sText = std::move(sText), abyBind = std::move(abyBind)] {
                  HostSession con(uCon);
                  const auto tStart = Clock::now();
                  const std::uint64_t uRows = con.open(sText, m_sError, abyBind);
                  m_took = Clock::now() - tStart;
                  if (m_sError.empty() && uRows != 0)
                      (void)con.closeRows(uRows);
                  (void)con.release();
              }) {}
        ~Call() { join(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        const std::string& join() {
            if (m_thread.joinable())
                m_thread.join();
            return m_sError;
        }
        Clock::duration took() const { return m_took; }

    private:
        std::string m_sError;
        Clock::duration m_took{};
        std::thread m_thread;
    };

    // A call of sText (with the bound rows abyBind) on a new session of sParams while the
    // server holds the next Start whose text holds sHeld: 300 ms into the hold a cancel, or
    // a close of the connection from another thread, interrupts it, and the call comes back
    // within kInterruptedBound. Its error text.
    std::string interruptedInHold(const std::string& sParams, const std::string& sText,
                                  const std::string& sHeld, bool bClose,
                                  std::vector<std::uint8_t> abyBind = {}) {
        HostSession con(sParams);
        EXPECT_TRUE(con.connected()) << con.error();
        const std::size_t uHeld = startsHolding(sHeld);
        Call call(con.handle(), sText, std::move(abyBind));
        EXPECT_TRUE(awaitStarts(sHeld, uHeld + 1));
        std::this_thread::sleep_for(300ms);
        const auto tInterrupt = Clock::now();
        if (bClose)
            EXPECT_EQ(closeNow(con.release()), "");
        else
            con.cancel();
        const std::string sError = call.join();
        EXPECT_LT(Clock::now() - tInterrupt, kInterruptedBound);
        return sError;
    }

    // The value of sSQL on a session of its own once it is no longer sWhile (the hold of a
    // request the database runs after it ends), or after a minute.
    std::string valueOnceChanged(const std::string& sSQL, const std::string& sWhile) {
        std::string s = sWhile;
        for (const auto tEnd = Clock::now() + 60s; s == sWhile && Clock::now() < tEnd;) {
            std::this_thread::sleep_for(500ms);
            s = valueOnNewSession(sSQL);
        }
        return s;
    }
};

// ---- a call that ended before it ran changes nothing --------------------------------------

// A request holds the session; a second call on the connection, which turns automatic
// commit off, waits for it; a cancel ends both. The second call never ran: it says 530 and
// automatic commit stays on, so the next INSERT is committed as it reports.
TEST_F(InterruptedCalls, ASwitchOfACallThatEndedBeforeItRanChangesNothing) {
    restart({{"rules", {heldReply("'holder'", kLongHoldMs, true)}}});
    HostSession con(hostParams());
    ASSERT_TRUE(con.connected()) << con.error();
    ASSERT_EQ(con.run("CREATE TABLE ta (k INTEGER)").sError, "");

    Call holder(con.handle(), "SELECT 'holder'");
    ASSERT_TRUE(awaitStarts("'holder'", 1));
    Call switcher(con.handle(), "{fn quendral_autocommit_off}");
    // The switch waits for the session meanwhile.
    std::this_thread::sleep_for(300ms);
    con.cancel();
    EXPECT_EQ(codeOf(holder.join()), 530) << holder.join();
    const std::string sSwitch = switcher.join();
    EXPECT_EQ(codeOf(sSwitch), 530) << sSwitch;

    const HostSession::Outcome autocommit =
        con.run("{fn quendral_nativesql}{fn quendral_autocommit}");
    ASSERT_EQ(autocommit.sError, "");
    ASSERT_EQ(autocommit.aRows.size(), 1u);
    EXPECT_EQ(autocommit.aRows[0][0], "true");
    ASSERT_EQ(con.run("INSERT INTO ta VALUES (1)").sError, "");
    EXPECT_EQ(con.close(), "");
    EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM ta"), "1");
}

// ---- the automatic commit waits under the call's context ----------------------------------

// In ANSI mode with automatic commit the driver commits after the INSERT. The database holds
// that COMMIT; a cancel or a close of the connection lands in the hold. The call comes back
// within the Abort's wait, and its answer is the table's: 530 when the Abort stopped the
// COMMIT (the row is not there), 570 when the Abort went unanswered (the session is closed,
// the row may be there or not); never the COMMIT's success long after the interruption.
TEST_F(InterruptedCalls, AnInterruptedAutomaticCommitIsAnsweredAsTheTableHoldsIt) {
    const HeldCase aCases[] = {
        {"a cancel the Abort answers", true, false, 530},
        {"a close the Abort answers", true, true, 530},
        {"a cancel whose Abort goes unanswered", false, false, 570},
    };
    int nCase = 0;
    for (const HeldCase& c : aCases) {
        SCOPED_TRACE(c.pcName);
        restart({{"rules", {heldReply("COMMIT", c.holdMs(), c.bAbortable)}}});
        const std::string sTable = "tc" + std::to_string(++nCase);
        {
            // In Quendral mode: no COMMIT of its own that the server would hold.
            HostSession setup(hostParams());
            ASSERT_EQ(setup.run("CREATE TABLE " + sTable + " (k INTEGER)").sError, "");
        }
        const std::string sError =
            interruptedInHold(hostParams({{"tmode", "ANSI"}}),
                              "INSERT INTO " + sTable + " VALUES (7)", "COMMIT", c.bClose);
        EXPECT_EQ(codeOf(sError), c.nCode) << sError;
        if (c.nCode == 570) {
            EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
            continue;
        }
        EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM " + sTable), "0");
    }
}

// The database answers the automatic COMMIT that an Abort ended it (3110): the COMMIT did
// not run, so the call fails, and its row is rolled back rather than left in the session's
// open transaction for the next request's COMMIT to store.
TEST_F(InterruptedCalls, AnAutomaticCommitTheDatabaseAnsweredAbortedLeavesNothingToCommitLater) {
    restart({{"rules",
              {{{"kind", "Start"},
                {"text_contains", "COMMIT"},
                {"action", "error"},
                {"code", 3110},
                {"message", "Transaction ABORTed due to user request."},
                {"times", 1}}}}});
    {
        HostSession setup(hostParams());
        ASSERT_EQ(setup.run("CREATE TABLE tq (k INTEGER)").sError, "");
    }
    HostSession con(hostParams({{"tmode", "ANSI"}}));
    ASSERT_TRUE(con.connected()) << con.error();
    const std::string sError = con.run("INSERT INTO tq VALUES (7)").sError;
    EXPECT_EQ(codeOf(sError), 3110) << sError;
    ASSERT_EQ(con.run("INSERT INTO tq VALUES (8)").sError, "");
    EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM tq WHERE k = 7"), "0");
    EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM tq WHERE k = 8"), "1");
}

// A single INSERT (Quendral mode, automatic commit) whose Start the database holds; a cancel
// or a close of the connection lands in the hold. A hold that does not take the Abort
// outlasts its wait: the request went out and no answer came, and the database runs it all
// the same when the hold ends, so the answer is 570 (the interruption its cause), never 530,
// and the row is there afterwards. An Abort the database takes stops the request: 530 and
// no row.
TEST_F(InterruptedCalls, AnInterruptedSingleRequestNobodyAnsweredIsOfUnknownOutcome) {
    const HeldCase aCases[] = {
        {"a cancel whose Abort goes unanswered", false, false, 570},
        {"a close whose Abort goes unanswered", false, true, 570},
        {"a cancel the Abort answers", true, false, 530},
    };
    int nCase = 0;
    for (const HeldCase& c : aCases) {
        SCOPED_TRACE(c.pcName);
        const std::string sTable = "ts" + std::to_string(++nCase);
        const std::string sInsert = "INSERT INTO " + sTable;
        restart({{"rules", {heldReply(sInsert, c.holdMs(), c.bAbortable)}}});
        {
            HostSession setup(hostParams());
            ASSERT_EQ(setup.run("CREATE TABLE " + sTable + " (k INTEGER)").sError, "");
        }
        const std::string sError =
            interruptedInHold(hostParams(), sInsert + " VALUES (7)", sInsert, c.bClose);
        EXPECT_EQ(codeOf(sError), c.nCode) << sError;
        if (c.nCode == 530) {
            EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM " + sTable), "0");
            continue;
        }
        EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
        // The hold ends and the database runs the request it received: the row the
        // answer could not vouch for is stored.
        EXPECT_EQ(valueOnceChanged("SELECT COUNT(*) FROM " + sTable, "0"), "1");
    }
}

// ANSI mode with automatic commit: a batch INSERT of 50 rows whose row 7 is a duplicate key
// fails that row alone, and the database holds the automatic COMMIT after it without taking
// the Abort; a cancel or a close of the connection lands in the hold. The session is closed,
// so the 528 itself names each row's fate: row 7 failed, whether the others were executed is
// unknown (the COMMIT went out unanswered). A CSV import of the same 50 records answers as
// the batch does. The table agrees once the hold ends: row 7 holds its old value, and no row
// is called executed that is not there.
TEST_F(InterruptedCalls, ABatchWhoseCommitWentUnansweredNamesEachRowsFate) {
    constexpr int kRows = 50;
    constexpr int kDuplicate = 7;
    const std::string sPath =
        std::string(QSQL_BINARY_DIR) + "/e2e_commit_held_" + std::to_string(::getpid()) + ".csv";
    {
        std::ofstream out(sPath);
        out << "k,v\n";
        for (int k = 1; k <= kRows; ++k)
            out << k << ",r" << k << '\n';
    }
    HostBindBuffer bind;
    for (int k = 1; k <= kRows; ++k)
        bind.row({HostValue::integer(k), HostValue::text("r" + std::to_string(k))});
    struct Case {
        const char* pcName;
        bool bCsv;
        bool bClose;
    };
    const Case aCases[] = {{"a batch, a cancel", false, false},
                           {"a batch, a close", false, true},
                           {"a CSV import, a cancel", true, false},
                           {"a CSV import, a close", true, true}};
    int nCase = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        const std::string sTable = "tb" + std::to_string(++nCase);
        restart({{"rules", {heldReply("COMMIT", 25000, false)}}});
        {
            HostSession setup(hostParams());
            ASSERT_EQ(
                setup.run("CREATE TABLE " + sTable + " (k INTEGER UNIQUE, v VARCHAR(20))").sError,
                "");
            ASSERT_EQ(setup
                          .run("INSERT INTO " + sTable + " VALUES (" + std::to_string(kDuplicate) +
                               ", 'old')")
                          .sError,
                      "");
        }
        const std::string sInsert = "INSERT INTO " + sTable + " VALUES (?, ?)";
        const std::string sError =
            c.bCsv ? interruptedInHold(hostParams({{"tmode", "ANSI"}}),
                                       "{fn quendral_read_csv(" + sPath + ")}" + sInsert, "COMMIT",
                                       c.bClose)
                   : interruptedInHold(hostParams({{"tmode", "ANSI"}}), sInsert, "COMMIT", c.bClose,
                                       bind.bytes());
        EXPECT_EQ(codeOf(sError), 528) << sError;
        EXPECT_NE(sError.find("[Error 570]"), std::string::npos) << sError;
        const auto claims = testsupport::claimsOfOutcomes(outcomesOf(sError), kRows);
        ASSERT_TRUE(claims) << sError;
        for (int k = 1; k <= kRows; ++k)
            EXPECT_EQ((*claims)[k], k == kDuplicate ? testsupport::RowClaim::Failed
                                                    : testsupport::RowClaim::Unknown)
                << "row " << k << ": " << sError;
        // Once the hold ends the COMMIT runs; the table is read from another session then.
        (void)valueOnceChanged("SELECT COUNT(*) FROM " + sTable, "1");
        EXPECT_EQ(valueOnNewSession("SELECT v FROM " + sTable +
                                    " WHERE k = " + std::to_string(kDuplicate)),
                  "old");
    }
    std::filesystem::remove(sPath);
}

// A cancel that lands after the INSERT's answer came and before the automatic COMMIT went
// out (the call held at the log line of the answer's header): the COMMIT never goes out, the
// call says 530, and the driver rolls the transaction back, so that the commit of the
// session's next request does not store the row the call reported not stored.
TEST_F(InterruptedCalls, ACommitThatNeverWentOutLeavesNothingToCommitLater) {
    {
        HostSession setup(hostParams());
        ASSERT_EQ(setup.run("CREATE TABLE tr (k INTEGER)").sError, "");
    }
    // TIMING lines only: the first is that of the header of the INSERT's answer.
    HostSession con(hostParams({{"tmode", "ANSI"}, {"log", "8"}}));
    ASSERT_TRUE(con.connected()) << con.error();
    std::string sError;
    bool bHeld = false;
    {
        testsupport::StalledStdout stalled;
        ASSERT_TRUE(stalled.stalled());
        std::atomic<long> nCallTid{0};
        std::thread call([&, uCon = con.handle()] {
            nCallTid = static_cast<long>(::syscall(SYS_gettid));
            HostSession held(uCon);
            sError = held.run("INSERT INTO tr VALUES (9)").sError;
            (void)held.release();
        });
        while (nCallTid == 0)
            std::this_thread::yield();
        bHeld = testsupport::holdAtLine(stalled, nCallTid, "Receive header", 60s);
        con.cancel();
        stalled.release();
        call.join();
    }
    ASSERT_TRUE(bHeld) << "the call never wrote the line of its answer's header";
    EXPECT_EQ(codeOf(sError), 530) << sError;
    EXPECT_EQ(startsHolding("COMMIT"), 0u);
    // The session goes on; the commit of its next request finds nothing of the row.
    ASSERT_EQ(con.run("SELECT 1").sError, "");
    EXPECT_EQ(con.close(), "");
    EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM tr"), "0");
}

// ---- a batch sent ahead in send-only scope ---------------------------------------------------

// A batch INSERT sent ahead in send-only scope, in one segment or three, one of whose rows
// fails on its own (a duplicate key), is answered by the receive-only request that reads it
// exactly as the plain batch is: 528 over that row, the error list naming it, and the rows
// affected of a batch without a failing row; in both transaction modes.
TEST_F(InterruptedCalls, TheReceiveOfABatchSentAheadAnswersAsThePlainBatch) {
    constexpr const char* kSendOnly = "{fn quendral_provide(request_scope_send_only)}";
    constexpr const char* kReceiveOnly = "{fn quendral_provide(request_scope_receive_only)}";
    constexpr const char* kInsert = "INSERT INTO tu VALUES (?, ?)";
    const std::string sErrors =
        std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kInsert;
    struct Case {
        const char* pcTMode;
        int nRows;
        int nDuplicate;  // 0: none
        const char* pcMessageBody;
    };
    const Case aCases[] = {
        {"QUEN", 3, 2, "1000000"},  {"ANSI", 3, 2, "1000000"}, {"QUEN", 300, 250, "3000"},
        {"ANSI", 300, 250, "3000"}, {"QUEN", 300, 0, "3000"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pcTMode) + ", " + std::to_string(c.nRows) + " rows, row " +
                     std::to_string(c.nDuplicate) + " a duplicate");
        m_conn = connect({{"tmode", c.pcTMode}, {"max_message_body", c.pcMessageBody}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "DROP TABLE IF EXISTS tu");
        exec(*m_conn, "CREATE TABLE tu (k INTEGER UNIQUE, v VARCHAR(20))");
        std::vector<std::vector<Value>> aRows;
        for (int k = 1; k <= c.nRows; ++k)
            aRows.push_back({Value(std::int32_t{k}), Value("r" + std::to_string(k))});
        // What a run of the batch answered: its error, rows affected, error list and rows.
        struct Answer {
            std::string sError;
            std::int64_t nAffected = -1;
            std::string sList;
            std::string sCount;
        };
        const auto answerOf =
            [&](const std::expected<platform::sql::Result, platform::sql::Error>& r) {
                Answer a;
                if (r)
                    a.nAffected = r->RowsAffected().value_or(-2);
                else
                    a.sError = headlines(r.error().text());
                a.sList = text(queryOne(sErrors));
                a.sCount = text(queryOne("SELECT COUNT(*) FROM tu"));
                exec(*m_conn, "DELETE FROM tu");
                return a;
            };
        const auto prepare = [&] {
            if (c.nDuplicate != 0)
                exec(*m_conn, "INSERT INTO tu VALUES (" + std::to_string(c.nDuplicate) + ", 'x')");
        };
        prepare();
        const Answer plain = answerOf(m_conn->ExecContext(
            platform::Context::background(), kInsert, {Value(platform::sql::makeBatch(aRows))}));
        prepare();
        auto sent =
            m_conn->ExecContext(platform::Context::background(), std::string(kSendOnly) + kInsert,
                                {Value(platform::sql::makeBatch(aRows))});
        ASSERT_TRUE(sent) << sent.error().text();
        const Answer received =
            answerOf(m_conn->ExecContext(platform::Context::background(), kReceiveOnly));
        EXPECT_EQ(received.sError, plain.sError);
        EXPECT_EQ(received.nAffected, plain.nAffected);
        EXPECT_EQ(headlines(received.sList), headlines(plain.sList));
        EXPECT_EQ(received.sCount, plain.sCount);
        if (c.nDuplicate != 0) {
            EXPECT_EQ(codeOf(plain.sError), 528) << plain.sError;
            EXPECT_NE(plain.sError.find("rows " + std::to_string(c.nDuplicate) + " through " +
                                        std::to_string(c.nDuplicate)),
                      std::string::npos)
                << plain.sError;
        } else {
            EXPECT_EQ(plain.nAffected, c.nRows);
        }
        // Nothing is left to receive.
        auto again = m_conn->ExecContext(platform::Context::background(), kReceiveOnly);
        EXPECT_FALSE(again);
    }
}

// ---- a close of the connection ends a batch or a CSV import ---------------------------------

// A batch INSERT of 600 rows in segments; the database holds the answer of its second
// segment, and a close of the connection from another thread lands in the hold. The handle
// is gone, so the 528 itself names each row's outcome, and the table agrees: the rows it
// calls executed are there, those it calls not executed are not.
TEST_F(InterruptedCalls, ABatchAClosedConnectionEndedNamesEachRowsOutcome) {
    constexpr int kRows = 600;
    restart({{"rules",
              {{{"action", "delay"},
                {"delay_ms", kLongHoldMs},
                {"abortable", true},
                {"kind", "Start"},
                {"text_contains", "INSERT INTO tk"},
                {"skip", 1},
                {"times", 1}}}}});
    {
        HostSession setup(hostParams());
        ASSERT_EQ(setup.run("CREATE TABLE tk (k INTEGER, v VARCHAR(40))").sError, "");
    }
    HostSession con(hostParams({{"max_message_body", "8000"}}));
    ASSERT_TRUE(con.connected()) << con.error();
    HostBindBuffer bind;
    for (int k = 1; k <= kRows; ++k)
        bind.row({HostValue::integer(k), HostValue::text("row " + std::to_string(k))});
    Call batch(con.handle(), "INSERT INTO tk VALUES (?, ?)", bind.bytes());
    ASSERT_TRUE(awaitStarts("INSERT INTO tk", 2));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(closeNow(con.release()), "");
    const std::string sError = batch.join();
    EXPECT_EQ(codeOf(sError), 528) << sError;
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
    // Segment 1 ran and was committed; the Abort stopped segment 2; the rest never went.
    static const std::regex reOutcomes(
        "rows ([0-9]+) through 600 were not executed \\(Quendral SQL Driver error 529\\); every "
        "other row was executed");
    std::smatch m;
    const std::string sOutcomes = outcomesOf(sError);
    ASSERT_TRUE(std::regex_match(sOutcomes, m, reOutcomes)) << sError;
    const int nFirstNotExecuted = std::stoi(m[1].str());
    EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM tk"), std::to_string(nFirstNotExecuted - 1));
    EXPECT_EQ(valueOnNewSession("SELECT COUNT(*) FROM tk WHERE k >= " +
                                std::to_string(nFirstNotExecuted)),
              "0");
}

// A CSV import whose request the database holds; a close of the connection lands in the
// hold. The handle is gone, so the 528 itself names each record's fate, as a batch's does:
// of 198 records in one request, all not executed when the Abort stops the request, all of
// unknown outcome when the Abort goes unanswered (the hold outlasts its wait, and the
// database may still run them); of 400 records in several requests, records 5 and 250
// duplicate keys and the second request held past the Abort's wait, those of the first
// request executed or failed, the others of unknown outcome or not executed. Never is a
// stored record called failed or not executed, nor one called executed missing, in the
// table read from another session once the hold ended.
TEST_F(InterruptedCalls, ACsvImportAClosedConnectionEndedNeverCallsStoredRowsFailed) {
    using testsupport::RowClaim;
    struct Case {
        const char* pcName;
        int nRecords;
        bool bAbortable;
        bool bDuplicates;          // records 5 and 250 are stored before
        const char* pcMaxMessage;  // the request limit: 1200 cuts the 400 records
        int nSkip;                 // the requests that go through before the held one
    };
    const Case aCases[] = {
        {"the Abort stops the request", 198, true, false, "1000000", 0},
        {"the Abort goes unanswered", 198, false, false, "1000000", 0},
        {"the Abort of the second request goes unanswered", 400, false, true, "1200", 1},
    };
    int nCase = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        const std::string sTable = "ti" + std::to_string(++nCase);
        const std::string sPath = std::string(QSQL_BINARY_DIR) + "/e2e_interrupted_" +
                                  std::to_string(::getpid()) + ".csv";
        {
            std::ofstream out(sPath);
            out << "k,v\n";
            for (int k = 1; k <= c.nRecords; ++k)
                out << k << ",r" << k << '\n';
        }
        nlohmann::json rule = heldReply("INSERT INTO " + sTable + " VALUES (?",
                                        c.bAbortable ? kLongHoldMs : 25000, c.bAbortable);
        rule["skip"] = c.nSkip;
        rule["times"] = 1;
        restart({{"rules", nlohmann::json::array({rule})}});
        {
            HostSession setup(hostParams());
            ASSERT_EQ(
                setup.run("CREATE TABLE " + sTable + " (k INTEGER UNIQUE, v VARCHAR(20))").sError,
                "");
            if (c.bDuplicates)
                for (const char* pcKey : {"5", "250"})
                    ASSERT_EQ(setup.run("INSERT INTO " + sTable + " VALUES (" + pcKey + ", 'old')")
                                  .sError,
                              "");
        }
        HostSession con(hostParams({{"max_message_body", c.pcMaxMessage}}));
        ASSERT_TRUE(con.connected()) << con.error();
        Call import(con.handle(), "{fn quendral_read_csv(" + sPath + ")}INSERT INTO " + sTable +
                                      " VALUES (?, ?)");
        ASSERT_TRUE(awaitStarts("INSERT INTO " + sTable + " VALUES (?", c.nSkip + 1))
            << import.join();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(closeNow(con.release()), "");
        const std::string sError = import.join();
        EXPECT_LT(import.took(), kInterruptedBound);
        EXPECT_EQ(codeOf(sError), 528) << sError;
        EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
        const auto uRecords = static_cast<std::uint32_t>(c.nRecords);
        const auto claims = testsupport::claimsOfOutcomes(outcomesOf(sError), uRecords);
        ASSERT_TRUE(claims) << sError;
        if (!c.bDuplicates)
            for (std::uint32_t k = 1; k <= uRecords; ++k)
                EXPECT_EQ((*claims)[k], c.bAbortable ? RowClaim::Failed : RowClaim::Unknown)
                    << "record " << k << ": " << sError;
        else {
            // Record 5 failed in the first request; 250 went out in the held one.
            EXPECT_EQ((*claims)[5], RowClaim::Failed) << sError;
            EXPECT_EQ((*claims)[250], RowClaim::Unknown) << sError;
            EXPECT_EQ((*claims)[uRecords], RowClaim::Failed) << sError;
        }
        // The hold ends, and the database runs what it was given; then the table is read.
        if (!c.bAbortable)
            std::this_thread::sleep_for(std::chrono::milliseconds(25000) - 300ms);
        HostSession check(hostParams());
        const HostSession::Outcome stored =
            check.run("SELECT k FROM " + sTable + " WHERE v <> 'old'");
        ASSERT_EQ(stored.sError, "");
        std::vector<bool> abStored(uRecords + 1, false);
        for (const auto& row : stored.aRows)
            abStored[std::stoul(row[0].value_or("0"))] = true;
        for (std::uint32_t k = 1; k <= uRecords; ++k) {
            if ((*claims)[k] == RowClaim::Executed)
                EXPECT_TRUE(abStored[k]) << "record " << k << " is called executed: " << sError;
            if ((*claims)[k] == RowClaim::Failed)
                EXPECT_FALSE(abStored[k]) << "record " << k << " is called failed: " << sError;
        }
        std::filesystem::remove(sPath);
    }
}

}  // namespace
