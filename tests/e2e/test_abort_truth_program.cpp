// Cancels that land at the commit of a request, or in the middle of a batch's rows, against
// the quendral-testdb program, whose slow rules hold the commit or each row long enough for
// the driver's Abort to land there. Every answer the driver hands out (a success with its
// rows affected, an error, a batch's error list) is compared with what the table holds, in
// Quendral ("T") and ANSI ("A") mode, with automatic commit and in a transaction open over
// several requests: what the answer calls done is in the table and what it calls failed or
// not executed is not; an Abort the database answered (3110) ends the transaction it ran
// in, and a failure without one undoes its request alone in ANSI mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/HostSession.h"

using platform::sql::Value;

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr int kRows = 20;
// Keys of the rows a transaction holds before the request under test.
constexpr int kEarlierFirst = 1001;
constexpr int kEarlierRows = 5;

// Request texts that hold these are slowed by the server: each commit for a minute, each
// statement of each row 200 ms, or a single statement for a minute. The holds end at the
// Abort: the cancel, 300 ms after the server received the request, lands in them even on a
// loaded machine, and the test never waits them out.
constexpr const char* kSlowCommit = "/*slow commit*/";
constexpr const char* kSlowRows = "/*slow rows*/";
constexpr const char* kSlowStatement = "/*slow statement*/";

constexpr const char* kSendOnly = "{fn quendral_provide(request_scope_send_only)}";
constexpr const char* kReceiveOnly = "{fn quendral_provide(request_scope_receive_only)}";
// Request texts that hold this are pipelined: sent ahead in send-only scope, as segments of
// one batch, and read back by receive-only requests.
constexpr const char* kPipelined = "/*pipelined*/";
constexpr int kPipelinedRows = 450;
// The error of a receive-only request with nothing sent ahead.
constexpr const char* kNothingSentAhead = "No request sent on this session waits for its reply";

nlohmann::json slowRules() {
    auto rule = [](const char* sMarker, const char* sAt, int nMs) {
        return nlohmann::json{{"kind", "Start"},
                              {"text_contains", sMarker},
                              {"action", "slow"},
                              {"at", sAt},
                              {"delay_ms", nMs}};
    };
    return nlohmann::json::array({rule(kSlowCommit, "commit", 60000),
                                  rule(kSlowRows, "statement", 200),
                                  rule(kSlowStatement, "statement", 60000)});
}

// What the answer said of a request: its error text (empty on success) and rows affected,
// and of a batch, per row (1-based), what its error list says; whether the driver sent an
// Abort for it.
struct Answer {
    std::string sError;
    std::int64_t nRowsAffected = 0;
    enum class Row { Done, Failed, Unknown };
    std::map<int, Row> mapRows;
    bool bAbortSent = false;
    // The request failed in a way that ends the transaction it ran in: any failure in
    // Quendral mode; in ANSI mode a request the Abort stopped (a failure answered after an
    // Abort is the database's answer to it).
    bool endsTransaction(bool bAnsi) const { return !sError.empty() && (!bAnsi || bAbortSent); }
};

class AbortTruth : public RequestsProgram {
protected:
    void SetUp() override {
        RequestsProgram::SetUp();
        restart({{"rules", slowRules()}});
    }

    // The keys of the table as the session sees them (its open transaction included).
    std::vector<int> keysOf(const std::string& sTable) {
        std::vector<int> a;
        auto rows = m_conn->QueryContext(platform::Context::background(),
                                         "SELECT k FROM " + sTable + " ORDER BY k");
        EXPECT_TRUE(rows) << rows.error().text();
        if (rows) {
            for (const auto& row : readAll(**rows))
                a.push_back(std::stoi(text(row[0])));
        }
        return a;
    }

    // A request whose first result spans several messages, with a COMMIT (ET) of its own
    // before its last statement, which the server holds until the Abort.
    static std::string heldLastRequest(bool bAnsi) {
        return std::string(kHeldLastMarker) +
               (bAnsi ? "select v from big; insert into tc values (1); commit; "
                        "insert into tc values (2)"
                      : "bt; select v from big; insert into tc values (1); et; bt; "
                        "insert into tc values (2)");
    }

    // A fresh server with the rule that holds heldLastRequest's last statement and
    // aMoreRules, its tables made and big filled.
    void startForHeldLast(bool bAnsi, nlohmann::json aMoreRules = nlohmann::json::array()) {
        nlohmann::json aRules = nlohmann::json::array({{{"kind", "Start"},
                                                        {"text_contains", kHeldLastMarker},
                                                        {"action", "slow"},
                                                        {"at", "statement"},
                                                        {"statement", bAnsi ? 4 : 6},
                                                        {"delay_ms", 60000}}});
        for (const auto& rule : aMoreRules)
            aRules.push_back(rule);
        startWithTables(aRules);
    }

    // A fresh server with aRules, table tc made and big filled with kPipelinedRows rows (in
    // Quendral mode, where no automatic COMMIT follows), m_conn a session on it.
    void startWithTables(const nlohmann::json& aRules) {
        restart({{"rules", aRules}});
        m_conn = connect({{"tmode", "QUEN"}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "create table tc (k integer)");
        exec(*m_conn, "create table big (v varchar(40))");
        std::vector<std::vector<Value>> aRows(kPipelinedRows, {Value(std::string(36, 'b'))});
        exec(*m_conn, "insert into big values (?)",
             {Value(platform::sql::makeBatch(std::move(aRows)))});
    }

    static constexpr const char* kHeldLastMarker = "/*last held*/";

    // Sends sText ahead on the host's session (send-only scope): the call answers success and
    // its rows are closed at once.
    static void sendAhead(testsupport::HostSession& con, const std::string& sText) {
        std::string sError;
        const std::uint64_t uSent = con.open(kSendOnly + sText, sError);
        ASSERT_EQ(sError, "");
        ASSERT_EQ(con.closeRows(uSent), "");
    }

    // Reads every result of the rows through, each call's answer added to asCalls; the first
    // failure, or "" when all were read.
    static std::string readThrough(testsupport::HostSession& con, std::uint64_t uRows,
                                   std::vector<std::string>& asCalls) {
        std::string sError;
        for (bool bMore = true; bMore && sError.empty();) {
            testsupport::HostSession::Outcome out;
            sError = con.read(uRows, out);
            asCalls.push_back("read: " + sError);
            if (sError.empty()) {
                bMore = con.nextResult(uRows, sError);
                asCalls.push_back("next result: " + sError);
            }
        }
        return sError;
    }

    // The calls' answers, a line each, for a trace.
    static std::string callsTrace(const std::vector<std::string>& asCalls) {
        std::string sCalls = "calls:";
        for (const std::string& s : asCalls)
            sCalls += "\n  " + s;
        return sCalls;
    }

    // Runs the request under a cancel that comes 300 ms after the server received it.
    // The call is cancelled 300 ms after the database received its Start, or, bWhenHeld, as
    // soon as the database holds back a reply after the run (a `delay` rule's wait).
    Answer runCancelled(const std::string& sText, std::vector<Value> aArgs, bool bBatch,
                        int nRows = kRows, bool bWhenHeld = false) {
        const std::size_t uSeen = startsHolding(sText) + 1;
        const std::size_t uHeld = journal("Held").size() + 1;
        const std::size_t uAborts = journal("Abort").size();
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        std::thread canceller([this, &sText, uSeen, uHeld, bWhenHeld, c = cancel] {
            if (bWhenHeld) {
                EXPECT_TRUE(awaitHeld(uHeld));
            } else {
                EXPECT_TRUE(awaitStarts(sText, uSeen));
                std::this_thread::sleep_for(300ms);
            }
            c();
        });
        auto r = m_conn->ExecContext(ctx, sText, std::move(aArgs));
        canceller.join();
        Answer a;
        if (r) {
            auto n = r->RowsAffected();
            EXPECT_TRUE(n);
            a.nRowsAffected = n ? *n : -1;
        } else {
            a.sError = r.error().text();
        }
        a.bAbortSent = journal("Abort").size() > uAborts;
        if (bBatch)
            a.mapRows = batchRows(sText, !a.sError.empty(), nRows);
        return a;
    }

    std::size_t startsHolding(const std::string& sText) const {
        std::size_t n = 0;
        for (const std::string& s : startTexts())
            n += s.find(sText) != std::string::npos ? 1 : 0;
        return n;
    }

    // Per row of the batch, what its error list says: a row it names failed, or was not
    // executed, or has an outcome it cannot tell; a row it does not name is done.
    std::map<int, Answer::Row> batchRows(const std::string& sText, bool bFailed,
                                         int nRows = kRows) {
        std::map<int, Answer::Row> m;
        for (int k = 1; k <= nRows; ++k)
            m[k] = Answer::Row::Done;
        if (!bFailed)
            return m;
        const std::string sList =
            text(queryOne(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + sText));
        const std::vector<testsupport::RowClaim> aClaims =
            testsupport::claimsOfErrorList(sList, static_cast<std::uint32_t>(nRows));
        for (int k = 1; k <= nRows; ++k)
            m[k] = aClaims[k] == testsupport::RowClaim::Failed    ? Answer::Row::Failed
                   : aClaims[k] == testsupport::RowClaim::Unknown ? Answer::Row::Unknown
                                                                  : Answer::Row::Done;
        return m;
    }

    // The table holds what the answer says: every row called done, no row called failed;
    // the rows of a transaction open before the request unless the failure ended it.
    void expectTableAsAnswered(const std::string& sTable, const Answer& a, bool bAnsi, bool bBatch,
                               bool bEarlier) {
        SCOPED_TRACE(a.sError.empty() ? "answered success" : "answered: " + a.sError);
        const std::vector<int> aKeys = keysOf(sTable);
        const auto has = [&](int k) { return std::ranges::find(aKeys, k) != aKeys.end(); };
        int nRequestRows = 0;
        for (int k = 1; k <= kRows; ++k) {
            nRequestRows += has(k) ? 1 : 0;
            const Answer::Row said = bBatch ? a.mapRows.at(k) : Answer::Row::Unknown;
            EXPECT_TRUE(said != Answer::Row::Done || has(k))
                << "row " << k << " is answered as done but not there";
            EXPECT_TRUE(said != Answer::Row::Failed || !has(k))
                << "row " << k << " is answered as failed but there";
        }
        if (a.sError.empty()) {
            EXPECT_EQ(a.nRowsAffected, nRequestRows);
        } else if (!bBatch) {
            EXPECT_EQ(nRequestRows, 0);
        }
        const bool bEarlierStay = bEarlier && !a.endsTransaction(bAnsi);
        for (int k = kEarlierFirst; k < kEarlierFirst + kEarlierRows; ++k)
            EXPECT_EQ(has(k), bEarlierStay) << "row " << k << " of the transaction before";
    }

    // The rows (first, last) of each segment of a batch whose text holds kPipelined, as the
    // server received them, once it received nRows rows (within a minute; else none).
    std::vector<std::pair<int, int>> receivedSegments(int nRows) const {
        const auto tEnd = std::chrono::steady_clock::now() + 1min;
        do {
            std::vector<std::pair<int, int>> a;
            for (const auto& j : journal("Start")) {
                if (j.value("text", "").find(kPipelined) == std::string::npos)
                    continue;
                const int nFirst = a.empty() ? 1 : a.back().second + 1;
                a.emplace_back(nFirst, nFirst + j.value("data_parcels", 0) - 1);
            }
            if (!a.empty() && a.back().second >= nRows)
                return a;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < tEnd);
        return {};
    }

    std::vector<Value> batchOf(int nFirst, int nCount) {
        std::vector<std::vector<Value>> aRows;
        for (int k = nFirst; k < nFirst + nCount; ++k)
            aRows.push_back({Value(static_cast<std::int32_t>(k))});
        return {Value(platform::sql::makeBatch(std::move(aRows)))};
    }
};

// A cancel at the commit or among the rows of a batch of 20 rows, or of an INSERT ... SELECT
// of 20 rows: the Abort lands, the database answers it, and the answer is the table's.
TEST_F(AbortTruth, TheAnswerOfARequestAnAbortEndedIsWhatTheTableHolds) {
    struct Case {
        const char* sName;
        const char* sMode;    // tmode
        bool bOpenBefore;     // automatic commit off, 5 rows in the transaction first
        const char* sMarker;  // where the server holds the request
        bool bBatch;          // else INSERT ... SELECT
    };
    const Case aCases[] = {
        {"T, at the commit, batch", "QUEN", false, kSlowCommit, true},
        {"T, at the commit, INSERT SELECT", "QUEN", false, kSlowCommit, false},
        {"T, among the rows, batch", "QUEN", false, kSlowRows, true},
        {"T, in a transaction, among the rows, batch", "QUEN", true, kSlowRows, true},
        {"T, in a transaction, INSERT SELECT", "QUEN", true, kSlowStatement, false},
        {"A, among the rows, batch", "ANSI", false, kSlowRows, true},
        {"A, INSERT SELECT", "ANSI", false, kSlowStatement, false},
        {"A, in a transaction, among the rows, batch", "ANSI", true, kSlowRows, true},
        {"A, in a transaction, INSERT SELECT", "ANSI", true, kSlowStatement, false},
    };
    int nCase = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const std::string sTable = "t" + std::to_string(++nCase);
        m_conn = connect({{"tmode", c.sMode}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE " + sTable + " (k INTEGER)");
        if (c.bOpenBefore) {
            exec(*m_conn, "{fn quendral_autocommit_off}");
            exec(*m_conn, "INSERT INTO " + sTable + " VALUES (?)",
                 batchOf(kEarlierFirst, kEarlierRows));
        }
        const std::string sText =
            c.bBatch ? std::string(c.sMarker) + "INSERT INTO " + sTable + " VALUES (?)"
                     : std::string(c.sMarker) + "INSERT INTO " + sTable +
                           " WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                           "WHERE n < 20) SELECT n FROM c";
        const Answer a =
            runCancelled(sText, c.bBatch ? batchOf(1, kRows) : std::vector<Value>{}, c.bBatch);
        // the Abort landed where it was placed, and the database answered it: a failure
        EXPECT_TRUE(a.bAbortSent);
        EXPECT_FALSE(a.sError.empty()) << "answered success with " << a.nRowsAffected << " rows";
        const bool bAnsi = std::string(c.sMode) == "ANSI";
        expectTableAsAnswered(sTable, a, bAnsi, c.bBatch, c.bOpenBefore);
        // what the session sees is what stays: committed, it is what another session sees
        const std::vector<int> aSeen = keysOf(sTable);
        exec(*m_conn, "{fn quendral_commit}");
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        EXPECT_EQ(keysOf(sTable), aSeen);
    }
}

// In ANSI mode, in a transaction open over requests: the commit an Abort stops keeps
// nothing of the transaction, and its answer says so; a failure without an Abort undoes the
// failing request alone, and the transaction's rows stay to be committed.
TEST_F(AbortTruth, InAnAnsiTransactionTheCommitAndAFailureAreAnsweredAsTheTableHoldsThem) {
    m_conn = connect({{"tmode", "ANSI"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE ta (k INTEGER UNIQUE)");
    exec(*m_conn, "{fn quendral_autocommit_off}");
    exec(*m_conn, "INSERT INTO ta VALUES (?)", batchOf(kEarlierFirst, kEarlierRows));

    // a failure (its third row repeats a key): the failing request is undone, its first two
    // rows with it, and the transaction before it stays
    auto failed = m_conn->ExecContext(
        platform::Context::background(),
        "INSERT INTO ta WITH c(n) AS (VALUES (1), (2), (1001)) SELECT n FROM c");
    ASSERT_FALSE(failed);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(failed.error().text())), 2801)
        << failed.error().text();
    Answer a;
    a.sError = failed.error().text();
    expectTableAsAnswered("ta", a, true, false, true);

    // the commit an Abort stops: the transaction is gone
    exec(*m_conn, "INSERT INTO ta VALUES (?)", batchOf(1, kRows));
    a = runCancelled(std::string(kSlowCommit) + "COMMIT", {}, false);
    EXPECT_TRUE(a.bAbortSent);
    EXPECT_TRUE(a.endsTransaction(true)) << "answered success";
    EXPECT_TRUE(keysOf("ta").empty());
    m_conn = connect({{"tmode", "ANSI"}});
    ASSERT_TRUE(m_conn);
    EXPECT_TRUE(keysOf("ta").empty());
}

// Where the cancel of the first receive lands: in the non-abortable hold of the first
// segment's reply, after it ran (the Abort names a request that has finished, while the
// second one runs), or while the first segment runs (the Abort names the running request).
enum class Landing { OnAFinishedRequest, OnTheRunningRequest };

nlohmann::json pipelinedRules(Landing landing) {
    const auto rule = [](nlohmann::json j) {
        j["kind"] = "Start";
        j["text_contains"] = kPipelined;
        return j;
    };
    if (landing == Landing::OnAFinishedRequest) {
        // segment 1 runs at once and its reply is held 5 s, whatever comes meanwhile; the
        // segments after it run 2 ms a row, so that the Abort arrives while one runs
        return nlohmann::json::array(
            {rule({{"action", "delay"}, {"delay_ms", 5000}, {"times", 1}}),
             rule({{"action", "slow"}, {"at", "statement"}, {"delay_ms", 2}, {"skip", 1}})});
    }
    // segment 1 runs a minute a row: the Abort lands in it
    return nlohmann::json::array(
        {rule({{"action", "slow"}, {"at", "statement"}, {"delay_ms", 60000}, {"times", 1}})});
}

// A batch sent ahead in send-only scope as segments of one request each, read back by one
// receive-only request, which reads the answers of all segments and answers as the plain
// batch would; its wait is cancelled while it awaits the first segment's answer, so the
// driver's Abort names the first segment's request. The database ends that request alone
// when it runs, and nothing when it has finished: the segments after it, running or still
// to come when the Abort arrives, are not touched. The receive's answer is what the table
// holds, in both modes.
TEST_F(AbortTruth, AnAbortOfAPipelinedRequestEndsTheRequestItNamesAlone) {
    struct Case {
        const char* sName;
        const char* sMode;
        Landing landing;
        bool bAutoCommit;  // else the batch runs in a transaction the test commits
    };
    const Case aCases[] = {
        {"T, the Abort names a finished request", "QUEN", Landing::OnAFinishedRequest, true},
        {"A, the Abort names a finished request", "ANSI", Landing::OnAFinishedRequest, true},
        {"A, in a transaction, the Abort names a finished request", "ANSI",
         Landing::OnAFinishedRequest, false},
        {"T, the Abort names the running request", "QUEN", Landing::OnTheRunningRequest, true},
        {"A, the Abort names the running request", "ANSI", Landing::OnTheRunningRequest, true},
    };
    const std::string sText = std::string(kPipelined) + "INSERT INTO tp VALUES (?, ?)";
    // A receive-only request bounded by 2 minutes (a reply that never comes fails the test),
    // cancelled after dCancel once the first segment reached the server (none: not
    // cancelled). Its error text; empty on success, with the rows affected.
    const auto receive = [&](std::optional<std::chrono::milliseconds> dCancel) {
        auto [bounded, endBound] =
            platform::Context::withTimeout(platform::Context::background(), 2min);
        auto [ctx, cancel] = platform::Context::withCancel(bounded);
        std::thread canceller;
        if (dCancel) {
            canceller = std::thread([this, c = cancel, d = *dCancel] {
                EXPECT_TRUE(awaitStarts(kPipelined, 1));
                std::this_thread::sleep_for(d);
                c();
            });
        }
        auto r = m_conn->ExecContext(ctx, kReceiveOnly);
        if (canceller.joinable())
            canceller.join();
        cancel();
        endBound();
        Answer a;
        if (r) {
            auto n = r->RowsAffected();
            a.nRowsAffected = n ? *n : -1;
        } else {
            a.sError = r.error().text();
        }
        return a;
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const bool bRunning = c.landing == Landing::OnTheRunningRequest;
        Answer a;
        std::vector<std::pair<int, int>> aSegments;
        std::vector<int> aKeys;
        // A cancel that came before the receive began ends that call before it ran: nothing
        // is sent, no Abort, the batch's answers are given up (530 alone). The case is made
        // again, cancelled as soon.
        for (int nAttempt = 1;; ++nAttempt) {
            restart({{"rules", pipelinedRules(c.landing)}});
            m_conn = connect({{"tmode", c.sMode}, {"max_message_body", "8000"}});
            ASSERT_TRUE(m_conn);
            exec(*m_conn, "CREATE TABLE tp (k INTEGER, v VARCHAR(40))");
            if (!c.bAutoCommit)
                exec(*m_conn, "{fn quendral_autocommit_off}");
            std::vector<std::vector<Value>> aRows;
            for (int k = 1; k <= kPipelinedRows; ++k)
                aRows.push_back({Value(static_cast<std::int32_t>(k)), Value(std::string(36, 'p'))});
            exec(*m_conn, kSendOnly + sText, {Value(platform::sql::makeBatch(std::move(aRows)))});

            a = receive(nAttempt == 1 && !bRunning ? 1500ms : 300ms);
            // one receive read the answers of every segment: nothing is left to receive
            const Answer again = receive(std::nullopt);
            EXPECT_NE(again.sError.find(kNothingSentAhead), std::string::npos)
                << (again.sError.empty() ? "answered success" : again.sError);
            // the segments, as the server received them: the rows of each
            aSegments = receivedSegments(kPipelinedRows);
            // served after the Abort (when one was sent), so that the journal holds it
            aKeys = keysOf("tp");
            const bool bEndedBeforeRunning =
                quendralsql::getErrorCode(std::string_view(a.sError)) == 530 &&
                journal("Abort").empty();
            if (!bEndedBeforeRunning || nAttempt == 5)
                break;
        }
        ASSERT_GE(aSegments.size(), 3u);
        a.mapRows = batchRows(sText, !a.sError.empty(), kPipelinedRows);

        // one Abort names the first segment's request; in ANSI mode with automatic commit the
        // batch's COMMIT went out behind its last segment, and the receive the cancel ended
        // stops it with an Abort of its own
        std::vector<std::uint32_t> auRequests;
        std::optional<std::uint32_t> optCommit;
        for (const auto& j : journal("Start")) {
            if (j.value("text", "").find(kPipelined) != std::string::npos)
                auRequests.push_back(j.value("request", 0u));
            else if (j.value("text", "") == "COMMIT" && !auRequests.empty() && !optCommit)
                optCommit = j.value("request", 0u);
        }
        ASSERT_EQ(auRequests.size(), aSegments.size());
        const bool bAnsi = std::string(c.sMode) == "ANSI";
        EXPECT_EQ(optCommit.has_value(), bAnsi && c.bAutoCommit);
        std::vector<nlohmann::json> aAborts = journal("Abort");
        const auto nCommitAborts = std::erase_if(aAborts, [&](const nlohmann::json& j) {
            return optCommit && j.value("request", 0u) == *optCommit;
        });
        ASSERT_EQ(aAborts.size(), 1u);
        const auto itNamed = std::ranges::find(auRequests, aAborts[0].value("request", 0u));
        ASSERT_NE(itNamed, auRequests.end()) << aAborts[0].dump();
        const std::size_t uNamed = static_cast<std::size_t>(itNamed - auRequests.begin());
        EXPECT_EQ(uNamed, 0u);

        // The automatic COMMIT the cancel stopped ends the transaction (the database's 3110),
        // and the batch's 528 carries that interruption. The transaction held every segment
        // the database ran: none of its rows stays, and the answer calls none of them done.
        // A COMMIT that ran before its Abort came commits them all.
        const bool bRolledBack =
            nCommitAborts > 0 && a.sError.find("\nFollowed by ") != std::string::npos &&
            quendralsql::getErrorCode(
                std::string_view(a.sError).substr(a.sError.rfind("\nFollowed by "))) == 530;
        EXPECT_TRUE(!bRolledBack || (bAnsi && c.bAutoCommit));

        // what the database did: the Abort ended the request it named only when that one still
        // ran (a minute a row: it cannot have finished), and no other segment, in both modes
        const auto has = [&](int k) { return std::ranges::find(aKeys, k) != aKeys.end(); };
        for (std::size_t i = 0; i < aSegments.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i + 1));
            const auto [nFirst, nLast] = aSegments[i];
            int nThere = 0;
            for (int k = nFirst; k <= nLast; ++k)
                nThere += has(k) ? 1 : 0;
            EXPECT_EQ(nThere, (i == uNamed && bRunning) || bRolledBack ? 0 : nLast - nFirst + 1);
        }

        // what the receive answered is what the table holds: the batch's 528 (its wait was
        // cancelled, so that the answers after the first segment's are given up), no row it
        // calls failed is there, and every row it calls done is; a success counts every row
        // of the table
        SCOPED_TRACE(a.sError.empty() ? "answered success" : "answered: " + a.sError);
        if (a.sError.empty()) {
            ADD_FAILURE() << "the cancelled receive answered success";
            EXPECT_EQ(a.nRowsAffected, static_cast<std::int64_t>(aKeys.size()));
        } else {
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(a.sError)), 528);
        }
        int nDone = 0;
        for (int k = 1; k <= kPipelinedRows; ++k) {
            const Answer::Row said = a.mapRows.at(k);
            nDone += said == Answer::Row::Done ? 1 : 0;
            EXPECT_TRUE(said != Answer::Row::Done || has(k))
                << "row " << k << " is answered as done but not there";
            EXPECT_TRUE(said != Answer::Row::Failed || !has(k))
                << "row " << k << " is answered as failed but there";
        }
        // the first segment's rows: failed where the Abort the database answered ended them;
        // called done where the segment was answered success before the Abort and committed
        // (automatic commit), not executed where the driver's ROLLBACK took them, of unknown
        // outcome in a transaction the Abort may have ended (the driver cannot tell it named a
        // finished request); the segments after it were given up, their rows of unknown
        // outcome
        const auto [nFirst1, nLast1] = aSegments[0];
        if (bRunning) {
            for (int k = nFirst1; k <= nLast1; ++k)
                EXPECT_EQ(a.mapRows.at(k), Answer::Row::Failed) << "row " << k;
        } else {
            EXPECT_EQ(nDone, c.bAutoCommit && !bRolledBack ? nLast1 - nFirst1 + 1 : 0);
        }
        for (int k = nLast1 + 1; k <= kPipelinedRows; ++k)
            EXPECT_EQ(a.mapRows.at(k), Answer::Row::Unknown) << "row " << k;

        // committed, the table is what another session sees
        exec(*m_conn, "{fn quendral_commit}");
        const std::vector<int> aSeen = keysOf("tp");
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        EXPECT_EQ(keysOf("tp"), aSeen);
    }
}

// A plain batch in segments whose cancel lands while the first segment's answer is held,
// after the segment ran: the Abort names a finished request, the segment's answer is
// success, and the batch stops there. With automatic commit in Quendral mode the first
// segment's rows committed on their own; in ANSI mode their automatic COMMIT never ran: the
// driver rolls the transaction back, and its 528 calls none of the batch's rows done.
TEST_F(AbortTruth, ABatchWhoseAutomaticCommitNeverRanCallsNoneOfItsRowsDone) {
    for (const char* sMode : {"QUEN", "ANSI"}) {
        SCOPED_TRACE(sMode);
        const bool bAnsi = std::string(sMode) == "ANSI";
        restart({{"rules", pipelinedRules(Landing::OnAFinishedRequest)}});
        m_conn = connect({{"tmode", sMode}, {"max_message_body", "8000"}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(40))");
        std::vector<std::vector<Value>> aRows;
        for (int k = 1; k <= kPipelinedRows; ++k)
            aRows.push_back({Value(static_cast<std::int32_t>(k)), Value(std::string(36, 'b'))});
        const std::string sText = std::string(kPipelined) + "INSERT INTO tb VALUES (?, ?)";
        const Answer a = runCancelled(sText, {Value(platform::sql::makeBatch(std::move(aRows)))},
                                      true, kPipelinedRows, true);
        SCOPED_TRACE("answered: " + a.sError);
        ASSERT_EQ(quendralsql::getErrorCode(std::string_view(a.sError)), 528);

        // the batch stopped after its first segment: no later one went out
        const std::vector<std::pair<int, int>> aSegments = receivedSegments(1);
        ASSERT_EQ(aSegments.size(), 1u);
        const int nLast1 = aSegments[0].second;
        ASSERT_LT(nLast1, kPipelinedRows);

        bool bRolledBack = false;
        for (const auto& j : journal("Start"))
            bRolledBack = bRolledBack || j.value("text", "") == "ROLLBACK";
        EXPECT_EQ(bRolledBack, bAnsi);
        // served after the Abort, which the database may read after it answered the segment
        const std::vector<int> aKeys = keysOf("tb");
        EXPECT_EQ(journal("Abort").size(), 1u);
        EXPECT_EQ(aKeys.size(), bAnsi ? 0u : static_cast<std::size_t>(nLast1));
        const auto has = [&](int k) { return std::ranges::find(aKeys, k) != aKeys.end(); };
        for (int k = 1; k <= kPipelinedRows; ++k) {
            const Answer::Row said = a.mapRows.at(k);
            EXPECT_EQ(said == Answer::Row::Done, has(k)) << "row " << k;
            EXPECT_EQ(said, has(k) ? Answer::Row::Done : Answer::Row::Failed) << "row " << k;
        }
        // the rollback is what the answer says after the segments' causes
        if (bAnsi) {
            EXPECT_NE(a.sError.find("\nFollowed by "), std::string::npos);
        }
    }
}

// A request that left a transaction open, whose automatic commit did not run: the Abort
// stopped it while the database held it, the cancel came while the request's own reply was
// held (so the commit was never sent), or the database refused it. The driver rolls back what
// is open, also for a refusal, so that no later request commits it. When a commit of the
// request's own had committed work (ANSI: up to its last COMMIT; Quendral mode: before the BT
// of the transaction left open, a statement outside BT ... ET being a transaction of its own),
// the answer is 579 naming the statements that stand, in place of the interruption's "nothing
// took effect" (530) or the refusal; otherwise the answer is the interruption's or the
// refusal's. The table holds what the answer says, in this session and in another one.
TEST_F(AbortTruth, ARequestThatCommittedItselfIsNotAnsweredAsUndone) {
    enum class Held { CommitUntilAbort, ReplyAfterRun, CommitRefused };
    struct Case {
        const char* sName;
        const char* sMode;
        const char* sText;
        const char* sHeld;  // the text of the Start the server holds or refuses
        Held held;
        std::int64_t nCode;
        const char* sSaid;       // a part of the answer
        std::vector<int> aKeys;  // what the table holds afterwards
    };
    const Case aCases[] = {
        {"A, the Abort stops the automatic COMMIT",
         "ANSI",
         "insert into tc values (1); commit; insert into tc values (2)",
         "COMMIT",
         Held::CommitUntilAbort,
         579,
         "Statements 1 through 2 of the request were committed",
         {1}},
        {"T, the Abort stops the automatic ET",
         "QUEN",
         "bt; insert into tc values (1); et; bt; insert into tc values (2)",
         "ET",
         Held::CommitUntilAbort,
         579,
         "Statements 1 through 3 of the request were committed",
         {1}},
        {"T, a statement outside BT ... ET commits on its own",
         "QUEN",
         "bt; insert into tc values (1); et; insert into tc values (2); bt; "
         "insert into tc values (3)",
         "ET",
         Held::CommitUntilAbort,
         579,
         "Statements 1 through 4 of the request were committed",
         {1, 2}},
        {"A, the automatic COMMIT is never sent",
         "ANSI",
         "/*held reply*/insert into tc values (1); commit; insert into tc values (2)",
         "/*held reply*/",
         Held::ReplyAfterRun,
         579,
         "Statements 1 through 2 of the request were committed",
         {1}},
        {"T, the automatic ET is never sent",
         "QUEN",
         "/*held reply*/bt; insert into tc values (1); et; bt; insert into tc values (2)",
         "/*held reply*/",
         Held::ReplyAfterRun,
         579,
         "Statements 1 through 3 of the request were committed",
         {1}},
        // the reply at hand holds only the first rows of the SELECT: the COMMIT after it may
        // have run, as the text says
        {"A, the commit is in a part of the response not read",
         "ANSI",
         "insert into tc values (1); select v from big; commit; insert into tc values (2)",
         "COMMIT",
         Held::CommitUntilAbort,
         579,
         "Statements 1 through 3 of the request may have been committed",
         {1}},
        {"A, the database refuses the automatic COMMIT",
         "ANSI",
         "insert into tc values (1); commit; insert into tc values (2)",
         "COMMIT",
         Held::CommitRefused,
         579,
         "Statements 1 through 2 of the request were committed",
         {1}},
        {"A, the refused COMMIT of a request without a commit of its own",
         "ANSI",
         "insert into tc values (1); insert into tc values (2)",
         "COMMIT",
         Held::CommitRefused,
         8016,
         "",
         {}},
        // commits that committed nothing of the request
        {"A, no commit of its own",
         "ANSI",
         "insert into tc values (1); insert into tc values (2)",
         "COMMIT",
         Held::CommitUntilAbort,
         530,
         "",
         {}},
        {"A, its commit comes first",
         "ANSI",
         "commit; insert into tc values (1); insert into tc values (2)",
         "COMMIT",
         Held::CommitUntilAbort,
         530,
         "",
         {}},
        {"A, its commit follows a query",
         "ANSI",
         "select 1; commit; insert into tc values (1)",
         "COMMIT",
         Held::CommitUntilAbort,
         530,
         "",
         {}},
        {"T, an empty BT ... ET first",
         "QUEN",
         "bt; et; bt; insert into tc values (1)",
         "ET",
         Held::CommitUntilAbort,
         530,
         "",
         {}},
        // the statements before the first BT are of its transaction
        {"T, work before the first BT",
         "QUEN",
         "insert into tc values (1); insert into tc values (2); bt; insert into tc values (3)",
         "ET",
         Held::CommitUntilAbort,
         530,
         "",
         {}},
        {"T, work before the first BT stands with its ET",
         "QUEN",
         "insert into tc values (1); bt; insert into tc values (2); et; insert into tc values "
         "(3); bt; insert into tc values (4)",
         "ET",
         Held::CommitUntilAbort,
         579,
         "Statements 1 through 5 of the request were committed",
         {1, 2, 3}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        nlohmann::json rule{{"kind", "Start"}, {"text_contains", c.sHeld}, {"times", 1}};
        if (c.held == Held::CommitRefused) {
            rule.update({{"action", "refuse"}, {"code", 8016}});
        } else {
            const bool bAbortable = c.held == Held::CommitUntilAbort;
            rule.update({{"action", "delay"},
                         {"delay_ms", bAbortable ? 60000 : 2000},
                         {"abortable", bAbortable}});
        }
        ASSERT_NO_FATAL_FAILURE(startWithTables(nlohmann::json::array({rule})));
        testsupport::ParamMap params{{"tmode", c.sMode}};
        if (std::string(c.sText).find("from big") != std::string::npos)
            params["max_message_body"] = "8000";
        m_conn = connect(params);
        ASSERT_TRUE(m_conn);

        const std::size_t uHeldStarts = startsHolding(c.sHeld) + 1;
        const std::size_t uHeld = journal("Held").size() + 1;
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        std::thread canceller([&, stop = cancel] {
            if (c.held == Held::CommitUntilAbort) {
                EXPECT_TRUE(awaitStarts(c.sHeld, uHeldStarts));
                std::this_thread::sleep_for(100ms);
                stop();
            } else if (c.held == Held::ReplyAfterRun) {
                EXPECT_TRUE(awaitHeld(uHeld));
                stop();
            }
        });
        auto r = m_conn->ExecContext(ctx, c.sText, {});
        canceller.join();
        ASSERT_FALSE(r) << "answered success";
        const std::string sError = r.error().text();
        SCOPED_TRACE("answered: " + sError);
        EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sError)), c.nCode);
        EXPECT_NE(sError.find(c.sSaid), std::string::npos);
        // a request after it commits nothing of it
        EXPECT_EQ(keysOf("tc"), c.aKeys);
        exec(*m_conn, "select 1");
        m_conn = connect({{"tmode", c.sMode}});
        ASSERT_TRUE(m_conn);
        EXPECT_EQ(keysOf("tc"), c.aKeys) << "as another session sees it";
    }
}

// A request whose first result spans several messages, with a COMMIT (ET) of its own before its
// last statement, sent as it is or ahead in send-only scope and read by a receive-only request:
// a cancel (once another session sees what the request's own commit stored) or the request's
// time-out (1 s) comes while that last statement runs, held by the server until the Abort, so
// that the database ends it with 3110 in a later message of the response, after the first
// result the call answered with. Whether the host closes the rows at once or reads them through,
// the call that reads that far (the close, or the move to the next result) answers 579 naming the
// statements that stand, never success or a bare interruption, and the table holds what it says.
TEST_F(AbortTruth, AnAbortAfterTheRequestsOwnCommitIsAnsweredWhereTheResponseIsRead) {
    struct Case {
        const char* sMode;
        bool bSentAhead;
        bool bReadThrough;
        bool bTimeOut;  // else a cancel
    };
    std::vector<Case> aCases;
    for (const char* sMode : {"ANSI", "QUEN"})
        for (const bool bSentAhead : {false, true})
            for (const bool bReadThrough : {false, true})
                for (const bool bTimeOut : {false, true})
                    aCases.push_back({sMode, bSentAhead, bReadThrough, bTimeOut});
    for (const Case& c : aCases) {
        const bool bAnsi = std::string(c.sMode) == "ANSI";
        SCOPED_TRACE(std::string(c.sMode) + (c.bSentAhead ? ", sent ahead" : ", as it is") +
                     (c.bReadThrough ? ", read through" : ", closed at once") +
                     (c.bTimeOut ? ", its time-out" : ", a cancel"));
        const std::string sText = heldLastRequest(bAnsi);
        ASSERT_NO_FATAL_FAILURE(startForHeldLast(bAnsi));
        testsupport::ParamMap params{{"tmode", c.sMode}, {"max_message_body", "8000"}};
        if (c.bTimeOut)
            params["request_timeout"] = "1";
        testsupport::HostSession con(hostParams(params));
        ASSERT_TRUE(con.error().empty()) << con.error();
        std::string sError;
        if (c.bSentAhead) {
            ASSERT_NO_FATAL_FAILURE(sendAhead(con, sText));
        }
        // The cancel once the request's own commit stored row 1 (its last statement is held
        // then); a receive is given a second first to be waiting for the reply.
        std::thread canceller([&] {
            if (c.bTimeOut)
                return;
            const auto tEnd = std::chrono::steady_clock::now() + 1min;
            while (keysOf("tc").empty() && std::chrono::steady_clock::now() < tEnd)
                std::this_thread::sleep_for(5ms);
            if (c.bSentAhead)
                std::this_thread::sleep_for(1s);
            con.cancel();
        });
        // Every call's answer in turn, up to the first failure.
        std::vector<std::string> asCalls;
        const std::uint64_t uRows = con.open(c.bSentAhead ? kReceiveOnly : sText, sError);
        canceller.join();
        asCalls.push_back("create: " + sError);
        if (sError.empty() && c.bReadThrough)
            sError = readThrough(con, uRows, asCalls);
        if (sError.empty() || c.bReadThrough) {
            const std::string sClose = con.closeRows(uRows);
            asCalls.push_back("close: " + sClose);
            if (sError.empty())
                sError = sClose;
        }
        SCOPED_TRACE(callsTrace(asCalls));
        EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sError)), 579);
        EXPECT_NE(sError.find(c.bTimeOut ? "[Error 531]" : "[Error 530]"), std::string::npos);
        const std::string sSaid = "Statements 1 through " + std::to_string(bAnsi ? 3 : 4) +
                                  " of the request were committed by the request itself";
        EXPECT_NE(sError.find(sSaid), std::string::npos);
        EXPECT_EQ(journal("Abort").size(), 1u);
        EXPECT_EQ(keysOf("tc"), std::vector<int>{1});
        // the session goes on, and its next request commits nothing of the interrupted one
        EXPECT_EQ(con.run("select 1").sError, "");
        EXPECT_EQ(keysOf("tc"), std::vector<int>{1});
    }
}

// The same request read through, or closed at once, while the server holds every later reply
// (a Continue's answer comes after a minute, the Abort does not end that wait): the read after
// the cancel cannot learn what the Abort did within the wait for the Abort's answer, so the
// call that reads (or the close) answers 570, the outcome unknown, never a time-out of its own
// or success; what the request's own commit stored stays.
TEST_F(AbortTruth, AnAbortWhoseLaterRepliesNeverComeLeavesTheOutcomeUnknown) {
    for (const char* sMode : {"ANSI", "QUEN"})
        for (const bool bCloseAtOnce : {false, true})
            for (const bool bTimeOut : {false, true}) {
                SCOPED_TRACE(std::string(sMode) +
                             (bCloseAtOnce ? ", closed at once" : ", read through") +
                             (bTimeOut ? ", its time-out" : ", a cancel"));
                const bool bAnsi = std::string(sMode) == "ANSI";
                const std::string sText = heldLastRequest(bAnsi);
                ASSERT_NO_FATAL_FAILURE(startForHeldLast(
                    bAnsi,
                    nlohmann::json::array(
                        {{{"kind", "Continue"}, {"action", "delay"}, {"delay_ms", 60000}}})));
                testsupport::ParamMap params{{"tmode", sMode}, {"max_message_body", "8000"}};
                if (bTimeOut)
                    params["request_timeout"] = "1";
                testsupport::HostSession con(hostParams(params));
                ASSERT_TRUE(con.error().empty()) << con.error();
                std::thread canceller([&] {
                    if (bTimeOut)
                        return;
                    const auto tEnd = std::chrono::steady_clock::now() + 1min;
                    while (keysOf("tc").empty() && std::chrono::steady_clock::now() < tEnd)
                        std::this_thread::sleep_for(5ms);
                    con.cancel();
                });
                std::string sError;
                const std::uint64_t uRows = con.open(sText, sError);
                std::vector<std::string> asCalls{"create: " + sError};
                const auto tRead = std::chrono::steady_clock::now();
                if (sError.empty() && !bCloseAtOnce)
                    sError = readThrough(con, uRows, asCalls);
                canceller.join();
                const std::string sClose = con.closeRows(uRows);
                const auto tAnswered = std::chrono::steady_clock::now();
                asCalls.push_back("close: " + sClose);
                if (sError.empty())
                    sError = sClose;
                SCOPED_TRACE(callsTrace(asCalls));
                EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sError)), 570);
                // answered by the wait for the Abort's answer (10 s), not the close's own (30 s),
                // and long before the held reply would come
                EXPECT_LT(tAnswered - tRead, 25s);
                EXPECT_EQ(keysOf("tc"), std::vector<int>{1});
            }
}

// A request sent ahead and read by a receive answers, and leaves stored, what the same request
// run as it is does, with no interruption: its automatic commit is the one the session had
// when it went out, also when its text turns the automatic commit off for the requests after
// it, and a statement after its first result that fails is told by the close of the receive's
// rows as by that of the request's own. The table is read once the session has ended.
TEST_F(AbortTruth, ARequestSentAheadAnswersAndStoresWhatItDoesRunAsItIs) {
    struct Case {
        const char* sMode;
        const char* sText;
        std::int64_t nClose;  // the code the close of its rows answers
        std::vector<int> aStored;
    };
    const char* kFailsLast =
        "select v from big; insert into tc values (1); insert into nosuch values (2)";
    const Case aCases[] = {
        {"ANSI", "{fn quendral_autocommit_off}insert into tc values (1)", 0, {1}},
        {"QUEN", "{fn quendral_autocommit_off}bt; insert into tc values (1)", 0, {1}},
        {"QUEN", "{fn quendral_autocommit_off}insert into tc values (1)", 0, {1}},
        {"ANSI", kFailsLast, 3807, {}},
        {"QUEN", kFailsLast, 3807, {}},
        {"QUEN",
         "bt; select v from big; insert into tc values (1); insert into nosuch values (2)",
         3807,
         {}},
        {"ANSI",
         "select v from big; insert into tc values (1); insert into tc values (2)",
         0,
         {1, 2}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.sMode) + ": " + c.sText);
        std::vector<std::string> asAnswers[2];
        std::vector<int> aKeys[2];
        for (const bool bSentAhead : {false, true}) {
            ASSERT_NO_FATAL_FAILURE(startWithTables(nlohmann::json::array()));
            {
                testsupport::HostSession con(
                    hostParams({{"tmode", c.sMode}, {"max_message_body", "8000"}}));
                ASSERT_TRUE(con.error().empty()) << con.error();
                std::string sError;
                if (bSentAhead) {
                    ASSERT_NO_FATAL_FAILURE(sendAhead(con, c.sText));
                }
                const std::uint64_t uRows =
                    con.open(bSentAhead ? std::string(kReceiveOnly) : c.sText, sError);
                std::vector<std::string>& asCalls = asAnswers[bSentAhead];
                asCalls.push_back("create: " + std::to_string(quendralsql::getErrorCode(sError)));
                if (sError.empty())
                    asCalls.push_back("close: " + std::to_string(quendralsql::getErrorCode(
                                                      con.closeRows(uRows))));
                asCalls.push_back("next: " + con.run("select 1").sError);
                EXPECT_EQ(con.close(), "");
            }
            aKeys[bSentAhead] = keysOf("tc");
        }
        SCOPED_TRACE("as it is, " + callsTrace(asAnswers[0]));
        EXPECT_EQ(asAnswers[0].at(1), "close: " + std::to_string(c.nClose));
        EXPECT_EQ(aKeys[0], c.aStored);
        EXPECT_EQ(asAnswers[1], asAnswers[0]);
        EXPECT_EQ(aKeys[1], aKeys[0]);
    }
}

// Requests sent ahead together, then read by their receives in order, answer and leave stored
// what the same requests run one by one do: a request's automatic commit covers its own work
// alone (a ROLLBACK sent after it does not undo it, nor does its commit take a later request's
// work sent without automatic commit), and a request of a session without automatic commit
// that follows one that ended its transaction runs in a transaction of its own. The host's
// last command (none, or a ROLLBACK) runs once every receive has read its reply; the table is
// read once the session has ended.
TEST_F(AbortTruth, RequestsSentAheadTogetherAnswerAndStoreWhatTheyDoRunOneByOne) {
    struct Case {
        const char* sMode;
        const char* sBefore;  // run as it is first ("": nothing)
        std::vector<const char*> asTexts;
        const char* sLast;  // the host's command after the receives ("": none)
        std::vector<int> aStored;
    };
    const Case aCases[] = {
        {"ANSI", "", {"insert into tc values (1)", "rollback"}, "", {1}},
        {"ANSI",
         "",
         {"insert into tc values (1)", "commit", "insert into tc values (2)", "rollback"},
         "",
         {1, 2}},
        {"QUEN", "", {"bt; insert into tc values (1)", "insert into tc values (2)"}, "", {1, 2}},
        {"QUEN", "", {"bt; insert into tc values (1)", "et"}, "", {1}},
        {"ANSI",
         "",
         {"insert into tc values (1)", "{fn quendral_autocommit_off}insert into tc values (2)",
          "insert into tc values (3)"},
         "rollback",
         {1, 2}},
        {"QUEN",
         "{fn quendral_autocommit_off}select 1",
         {"insert into tc values (1); et", "insert into tc values (2)"},
         "rollback",
         {1}},
        {"QUEN",
         "{fn quendral_autocommit_off}select 1",
         {"insert into tc values (1)", "et", "insert into tc values (2)",
          "insert into tc values (3); et"},
         "",
         {1, 2, 3}},
        // a BT of the request's own nests in the one the driver opened: its ET ends only that
        {"QUEN",
         "{fn quendral_autocommit_off}select 1",
         {"bt; insert into tc values (1); et", "insert into tc values (2)"},
         "et",
         {1, 2}},
        // a request run as it is between them ('!') ends the transaction they run in
        {"QUEN",
         "{fn quendral_autocommit_off}select 1",
         {"insert into tc values (1)", "!et", "insert into tc values (2)"},
         "rollback",
         {1}},
        {"QUEN",
         "{fn quendral_autocommit_off}select 1",
         {"insert into tc values (1)", "!rollback", "insert into tc values (2)"},
         "",
         {}},
    };
    for (const Case& c : aCases) {
        std::string sCell = std::string(c.sMode) + ":";
        for (const char* sText : c.asTexts)
            sCell += std::string(" [") + sText + "]";
        SCOPED_TRACE(sCell);
        std::vector<std::string> asAnswers[2];
        std::vector<int> aKeys[2];
        for (const bool bSentAhead : {false, true}) {
            ASSERT_NO_FATAL_FAILURE(startWithTables(nlohmann::json::array()));
            {
                testsupport::HostSession con(hostParams({{"tmode", c.sMode}}));
                ASSERT_TRUE(con.error().empty()) << con.error();
                if (*c.sBefore) {
                    ASSERT_EQ(con.run(c.sBefore).sError, "");
                }
                std::vector<std::string>& asCalls = asAnswers[bSentAhead];
                const auto answer = [&](const std::string& sText) {
                    std::string sError;
                    const std::uint64_t uRows = con.open(sText, sError);
                    if (sError.empty())
                        sError = con.closeRows(uRows);
                    asCalls.push_back(std::to_string(quendralsql::getErrorCode(sError)));
                };
                // a text marked '!' runs as it is in both forms, where it stands; its answer
                // is kept in its place
                std::vector<std::string> asInPlace(c.asTexts.size());
                std::vector<std::size_t> auSentAhead;
                for (std::size_t i = 0; i < c.asTexts.size(); ++i) {
                    const std::string sText = c.asTexts[i];
                    if (sText.starts_with("!") || !bSentAhead) {
                        answer(sText.starts_with("!") ? sText.substr(1) : sText);
                        asInPlace[i] = asCalls.back();
                        asCalls.pop_back();
                        continue;
                    }
                    ASSERT_NO_FATAL_FAILURE(sendAhead(con, sText));
                    auSentAhead.push_back(i);
                }
                for (const std::size_t i : auSentAhead) {
                    answer(kReceiveOnly);
                    asInPlace[i] = asCalls.back();
                    asCalls.pop_back();
                }
                asCalls.insert(asCalls.end(), asInPlace.begin(), asInPlace.end());
                if (*c.sLast)
                    asCalls.push_back("last: " + con.run(c.sLast).sError);
                EXPECT_EQ(con.close(), "");
            }
            aKeys[bSentAhead] = keysOf("tc");
        }
        SCOPED_TRACE("one by one, " + callsTrace(asAnswers[0]));
        EXPECT_EQ(aKeys[0], c.aStored);
        EXPECT_EQ(asAnswers[1], asAnswers[0]);
        EXPECT_EQ(aKeys[1], aKeys[0]);
    }
}

// A cancel lands while the rows of the request's first statement are read, in a Continue the
// server holds until the Abort, which it answers in place of the rest of the response. What
// the answers say is what the table holds: a request the database had finished (its own
// transaction) whose later statement failed leaves the fetch stopped alone and the close
// unable to tell (570, never OK); in an open transaction, what the request's own COMMIT made
// stand is named (579), the rest undone. Held past the Abort (2 s, not abortable), the
// Continue's own reply answers the Abort: the request was past its run and the Abort stopped
// nothing, so the fetch stops alone and the host's COMMIT stores the request's work.
TEST_F(AbortTruth, ACancelWhileRowsAreReadIsAnsweredByWhatTheAbortLeft) {
    struct Case {
        const char* sMode;
        bool bAutoCommitOff;
        const char* sText;
        std::int64_t nFetch;  // 0: the cancellation itself
        std::int64_t nClose;
        std::vector<int> aStored;  // once the host committed
        bool bHeldPastAbort = false;
    };
    const Case aCases[] = {
        {"QUEN",
         false,
         "select v from big; insert into tc values (1); insert into nosuch values (2)",
         0,
         570,
         {}},
        {"ANSI",
         false,
         "select v from big; insert into tc values (1); insert into nosuch values (2)",
         0,
         570,
         {}},
        {"ANSI",
         true,
         "select v from big; insert into tc values (1); commit; insert into tc values (2)",
         579,
         0,
         {1}},
        {"ANSI",
         true,
         "select v from big; insert into tc values (1); insert into tc values (2)",
         0,
         0,
         {1, 2},
         true},
        {"QUEN",
         true,
         "select v from big; insert into tc values (1); insert into tc values (2)",
         0,
         0,
         {1, 2},
         true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.sMode) + (c.bAutoCommitOff ? ", autocommit off: " : ": ") +
                     c.sText);
        ASSERT_NO_FATAL_FAILURE(
            startWithTables(nlohmann::json::array({{{"kind", "Continue"},
                                                    {"action", "delay"},
                                                    {"delay_ms", c.bHeldPastAbort ? 2000 : 60000},
                                                    {"abortable", !c.bHeldPastAbort},
                                                    {"times", 1}}})));
        {
            testsupport::HostSession con(
                hostParams({{"tmode", c.sMode}, {"max_message_body", "8000"}}));
            ASSERT_TRUE(con.error().empty()) << con.error();
            if (c.bAutoCommitOff)
                ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
            std::string sError;
            const std::uint64_t uRows = con.open(c.sText, sError);
            ASSERT_EQ(sError, "");
            const std::size_t uHeld = journal("Held").size() + 1;
            std::thread canceller([&] {
                EXPECT_TRUE(awaitHeld(uHeld));
                con.cancel();
            });
            std::vector<std::string> asCalls;
            const std::string sFetch = readThrough(con, uRows, asCalls);
            canceller.join();
            const std::string sClose = con.closeRows(uRows);
            asCalls.push_back("close: " + sClose);
            SCOPED_TRACE(callsTrace(asCalls));
            if (c.nFetch == 0) {
                EXPECT_EQ(sFetch, platform::kContextCanceled);
            } else {
                EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sFetch)), c.nFetch);
                EXPECT_NE(sFetch.find("Statements 1 through 3"), std::string::npos);
                // a session without automatic commit has none that could have run
                EXPECT_EQ(sFetch.find("automatic commit") == std::string::npos, c.bAutoCommitOff);
            }
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sClose)), c.nClose);
            EXPECT_EQ(journal("Abort").size(), 1u);
            if (c.bAutoCommitOff)
                EXPECT_EQ(con.run(c.sMode == std::string("ANSI") ? "commit" : "et").sError, "");
        }
        EXPECT_EQ(keysOf("tc"), c.aStored);
    }
}

// A request sent ahead whose transaction has ended (its own COMMIT / ET, or the automatic commit
// sent behind it) has its rows read while the next request sent ahead, without automatic commit,
// has already run in a new transaction. A cancel while the first one's rows are read (its
// Continue held by the server until an Abort) stops the reading alone: the Abort ends the
// response of a request that had nothing else left to stop, and leaves the next request's work
// where it is, for the host's COMMIT.
TEST_F(AbortTruth, ACancelWhileASettledRequestsRowsAreReadLeavesTheWorkSentAfterIt) {
    struct Case {
        const char* sMode;
        bool bAutoCommitOff;  // from the start
        std::vector<std::string> asTexts;
    };
    const Case aCases[] = {
        {"ANSI",
         true,
         {"select v from big; insert into tc values (1); commit", "insert into tc values (2)"}},
        {"QUEN",
         true,
         {"select v from big; insert into tc values (1); et", "insert into tc values (2)"}},
        {"ANSI",
         false,
         {"select v from big; insert into tc values (1)", "{fn quendral_autocommit_off}select 1",
          "insert into tc values (2)"}},
    };
    for (const Case& c : aCases) {
        const bool bAnsi = std::string(c.sMode) == "ANSI";
        SCOPED_TRACE(std::string(c.sMode) + ": " + c.asTexts.front());
        ASSERT_NO_FATAL_FAILURE(startWithTables(nlohmann::json::array({{{"kind", "Continue"},
                                                                        {"action", "delay"},
                                                                        {"delay_ms", 60000},
                                                                        {"abortable", true},
                                                                        {"times", 1}}})));
        {
            testsupport::HostSession con(
                hostParams({{"tmode", c.sMode}, {"max_message_body", "8000"}}));
            ASSERT_TRUE(con.error().empty()) << con.error();
            if (c.bAutoCommitOff) {
                ASSERT_EQ(con.run("{fn quendral_autocommit_off}").sError, "");
            }
            for (const std::string& sText : c.asTexts)
                ASSERT_NO_FATAL_FAILURE(sendAhead(con, sText));
            std::string sError;
            const std::uint64_t uRows = con.open(kReceiveOnly, sError);
            ASSERT_EQ(sError, "");
            const std::size_t uHeld = journal("Held").size() + 1;
            std::thread canceller([&] {
                EXPECT_TRUE(awaitHeld(uHeld));
                con.cancel();
            });
            std::vector<std::string> asCalls;
            const std::string sFetch = readThrough(con, uRows, asCalls);
            canceller.join();
            asCalls.push_back("close: " + con.closeRows(uRows));
            SCOPED_TRACE(callsTrace(asCalls));
            EXPECT_EQ(sFetch, platform::kContextCanceled);
            // the Abort ended the response: the close cannot tell how its later statements ended
            const std::string sClose = asCalls.back().substr(std::string("close: ").size());
            EXPECT_TRUE(sClose.empty() ||
                        quendralsql::getErrorCode(std::string_view(sClose)) == 570)
                << sClose;
            for (std::size_t i = 1; i < c.asTexts.size(); ++i) {
                const std::uint64_t uNext = con.open(kReceiveOnly, sError);
                EXPECT_EQ(sError, "");
                EXPECT_EQ(con.closeRows(uNext), "");
            }
            EXPECT_EQ(con.run(bAnsi ? "commit" : "et").sError, "");
        }
        EXPECT_EQ(keysOf("tc"), (std::vector<int>{1, 2}));
    }
}

// A request that ran whole and whose automatic commit (COMMIT, or the ET of the BT it left
// open) the database answered, or that was its own transaction: its rows are still being
// read, in messages the server holds back, when a cancel comes. The cancel stops the reading and
// nothing of the request: the call that reads ends with the cancellation itself (the text of a
// cancel between two calls), not with the interrupt error that says a request was stopped, and
// neither it nor the close claims the request undone or of unknown outcome; the session goes on.
TEST_F(AbortTruth, ACancelWhileAFinishedRequestsRowsAreReadStopsTheReadingAlone) {
    enum class Read { Fetch, NextResult, CloseAfterARow };
    const std::pair<Read, const char*> aReads[] = {{Read::Fetch, "fetch"},
                                                   {Read::NextResult, "next result"},
                                                   {Read::CloseAfterARow, "close after a row"}};
    // ANSI and Quendral mode with a BT: the automatic commit ends the transaction; Quendral
    // mode without one: the request is its own transaction, ended as it ran.
    const std::pair<const char*, const char*> aShapes[] = {
        {"ANSI", ""}, {"QUEN", "bt; "}, {"QUEN", ""}};
    for (const auto& [sMode, sBegin] : aShapes)
        for (const auto& [read, sRead] : aReads)
            for (const bool bTimeOut : {false, true}) {
                // The close's CANCEL is not the request's: no time-out of it comes so soon.
                if (read == Read::CloseAfterARow && bTimeOut)
                    continue;
                SCOPED_TRACE(std::string(sMode) + ", " + (*sBegin ? "bt, " : "") + sRead +
                             (bTimeOut ? ", its time-out" : ", a cancel"));
                ASSERT_NO_FATAL_FAILURE(
                    startWithTables(nlohmann::json::array({{{"kind", "Continue"},
                                                            {"action", "delay"},
                                                            {"delay_ms", 60000},
                                                            {"abortable", true}}})));
                testsupport::ParamMap params{{"tmode", sMode}, {"max_message_body", "8000"}};
                if (bTimeOut)
                    params["request_timeout"] = "1";
                testsupport::HostSession con(hostParams(params));
                ASSERT_TRUE(con.error().empty()) << con.error();
                const std::string sText =
                    std::string(sBegin) +
                    "insert into tc values (1); insert into tc values (2); select v from big";
                const int nBefore = *sBegin ? 3 : 2;  // the results before the select's
                std::string sError;
                const std::uint64_t uRows = con.open(sText, sError);
                ASSERT_EQ(sError, "");
                const std::size_t uHeld = journal("Held").size() + 1;
                std::thread canceller([&] {
                    EXPECT_TRUE(awaitHeld(uHeld));
                    if (!bTimeOut)
                        con.cancel();
                });
                std::vector<std::string> asCalls;
                if (read == Read::NextResult) {
                    while (sError.empty() && con.nextResult(uRows, sError))
                        asCalls.push_back("next result: ");
                    asCalls.push_back("next result: " + sError);
                } else if (read == Read::Fetch) {
                    sError = readThrough(con, uRows, asCalls);
                } else {
                    // Every answer of the request is read with the select's first row: the
                    // close only frees the rest of the rows, and the cancel lands in that.
                    for (int i = 0; i < nBefore && sError.empty(); ++i)
                        con.nextResult(uRows, sError);
                    testsupport::HostSession::Outcome out;
                    if (sError.empty())
                        sError = con.read(uRows, out, 1);
                    asCalls.push_back("to the select's first row: " + sError);
                }
                const std::string sClose = con.closeRows(uRows);
                canceller.join();
                asCalls.push_back("close: " + sClose);
                SCOPED_TRACE(callsTrace(asCalls));
                const std::string sStopped =
                    bTimeOut ? platform::kContextDeadlineExceeded : platform::kContextCanceled;
                if (read == Read::CloseAfterARow) {
                    EXPECT_EQ(sError, "");
                    // the CANCEL's answer is left unread: the session is closed
                    EXPECT_EQ(sClose, sStopped);
                    EXPECT_EQ(journal("Abort").size(), 0u);
                } else {
                    EXPECT_EQ(sError, sStopped);
                    EXPECT_EQ(sClose, "");
                    EXPECT_EQ(journal("Abort").size(), 1u);
                    EXPECT_EQ(con.run("select 1").sError, "");
                }
                EXPECT_EQ(keysOf("tc"), (std::vector<int>{1, 2}));
            }
}

}  // namespace
