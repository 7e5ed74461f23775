// Batches, procedure texts, activity counts and HELP SESSION against the
// quendral-testdb program: batch rows the database fails by their number,
// with and without statement independence, reported by their number across
// segments and beyond row 65,535; a procedure text of a million bytes sent
// in two segments and read back; an activity count the database states read
// back as the rows affected; the HELP SESSION row read on a session.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quendralsql/Driver.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/HelpSession.h"
#include "requests_program.h"

using platform::sql::Value;

namespace {

using namespace e2e;

constexpr const char* kInsert = "INSERT INTO tb VALUES (?, ?)";

// The texts of quendral_get_errors, one per failed row: each begins with
// "[Version " and may go on over the lines of its call stack.
std::vector<std::string> errorTexts(const std::string& s) {
    std::vector<std::string> a;
    std::size_t uStart = 0;
    while (uStart < s.size()) {
        std::size_t uEnd = s.find('\n', uStart);
        if (uEnd == std::string::npos)
            uEnd = s.size();
        const std::string sLine = s.substr(uStart, uEnd - uStart);
        if (sLine.starts_with("[Version ") || a.empty())
            a.push_back(sLine);
        else
            a.back() += "\n" + sLine;
        uStart = uEnd + 1;
    }
    return a;
}

class BatchesProgram : public RequestsProgram {
protected:
    // The one value of a request's single row.
    std::string queryText(const std::string& sSQL) { return text(queryOne(sSQL)); }

    // A batch of uRows rows (k, "r<k>") for k = 1..uRows into table tb.
    std::expected<platform::sql::Result, platform::sql::Error> insertRows(
        std::uint32_t uRows, const platform::ContextPtr& ctx = platform::Context::background()) {
        std::vector<std::vector<Value>> aRows;
        for (std::uint32_t i = 1; i <= uRows; ++i)
            aRows.push_back({Value(static_cast<std::int32_t>(i)), Value("r" + std::to_string(i))});
        return m_conn->ExecContext(ctx, kInsert,
                                   {Value(platform::sql::makeBatch(std::move(aRows)))});
    }

    // The count of rows of table tb a condition holds for, read on a session of its own.
    std::string countOnNewConnection(const std::string& sWhere) {
        auto params = testsupport::TestParams()
                          .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
                          .logon(kUser, kPassword);
        auto db = platform::sql::DB::Open("quendral", params.json());
        if (!db)
            return db.error().text();
        auto conn = (*db)->Conn(platform::Context::background());
        if (!conn)
            return conn.error().text();
        auto rows = (*conn)->QueryContext(platform::Context::background(),
                                          "SELECT COUNT(*) FROM tb WHERE " + sWhere);
        std::string sCount = rows ? "no single value" : rows.error().text();
        if (rows) {
            const auto got = readAll(**rows);
            if (got.size() == 1 && got[0].size() == 1)
                sCount = text(got[0][0]);
            (void)(*rows)->Close();
        }
        (void)(*conn)->Close();
        (void)(*db)->Close();
        return sCount;
    }

    // The number of rows each Start of the text carried, in the order they came.
    std::vector<std::uint32_t> segmentRows(const std::string& sText) const {
        std::vector<std::uint32_t> a;
        for (const auto& j : starts(sText))
            a.push_back(j.value("data_parcels", 0u));
        return a;
    }

    std::vector<nlohmann::json> starts(const std::string& sText) const {
        std::vector<nlohmann::json> a;
        for (const auto& j : journal("Start"))
            if (j.value("text", "") == sText)
                a.push_back(j);
        return a;
    }
};

// A batch row the database refuses is reported by its number in the whole
// batch, also past row 65,535 (statement numbers count within a segment).
// With statement independence only that row fails and the others are in
// the table; without it the failing segment's rows are lost and reported
// as not executed. Either way the batch fails with 528.
TEST_F(BatchesProgram, FailingRowsAreReportedByTheirNumber) {
    struct Case {
        std::uint32_t uRows;
        std::uint32_t uFailing;
        bool bIndependent;
        std::size_t uSegments;
        std::uint32_t uFirstReported, uLastReported;  // rows of the 528 text
        std::uint32_t uNotExecuted;                   // a row reported with 529 (0: none)
        std::size_t uErrorTexts;
        std::uint64_t uRowsKept;
    };
    const Case aCases[] = {
        {40000, 20000, true, 3, 20000, 20000, 0, 1, 39999},
        {40000, 20000, false, 3, 16384, 32766, 16384, 16383, 40000 - 16383},
        {70000, 70000, true, 5, 70000, 70000, 0, 1, 69999},
        {70000, 70000, false, 5, 65533, 70000, 65533, 4468, 65532},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.uRows) + " rows, row " + std::to_string(c.uFailing) +
                     (c.bIndependent ? " independent" : " dependent"));
        restart({{"config", {{"StatementIndependenceSupport", c.bIndependent ? 1 : 0}}},
                 {"rules",
                  {{{"action", "fail_rows"},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO tb"},
                    {"rows", {c.uFailing}},
                    {"code", 2801},
                    {"message", "Duplicate row refused"}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(10))");
        auto r = insertRows(c.uRows);
        ASSERT_FALSE(r);
        const std::string sErr = r.error().text();
        EXPECT_NE(sErr.find("[Error 528] A failure occurred while executing rows " +
                            std::to_string(c.uFirstReported) + " through " +
                            std::to_string(c.uLastReported) + " of a batch request."),
                  std::string::npos)
            << sErr;
        EXPECT_NE(sErr.find("Duplicate row refused"), std::string::npos) << sErr;

        // Every segment went, with the independence flag (options byte 14) as configured.
        const auto aStarts = starts(kInsert);
        ASSERT_EQ(aStarts.size(), c.uSegments);
        for (const auto& j : aStarts) {
            const std::string sOptions = j.value("options", "");
            EXPECT_EQ(sOptions.size() >= 30 && sOptions.substr(28, 2) == "59", c.bIndependent)
                << sOptions;
        }

        const auto aTexts = errorTexts(
            queryText(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kInsert));
        ASSERT_EQ(aTexts.size(), c.uErrorTexts);
        const std::string sOf = " of " + std::to_string(c.uRows) + " batched statements.";
        bool bFailingRow = false;
        bool bNotExecuted = c.uNotExecuted == 0;
        for (const std::string& s : aTexts) {
            if (s.find("Batched statement " + std::to_string(c.uFailing) + " failed") !=
                std::string::npos) {
                bFailingRow = true;
                EXPECT_NE(s.find("[Error 2801] Batch request failed to execute " +
                                 std::to_string(c.uErrorTexts) + sOf),
                          std::string::npos)
                    << s;
                EXPECT_NE(s.find("because of Quendral Database error 2801, Duplicate row refused"),
                          std::string::npos)
                    << s;
            }
            if (c.uNotExecuted != 0 &&
                s.find("Batched statement " + std::to_string(c.uNotExecuted) + " failed") !=
                    std::string::npos) {
                bNotExecuted = true;
                EXPECT_NE(s.find("[Error 529] Batch request failed"), std::string::npos) << s;
                EXPECT_NE(s.find("because of Quendral SQL Driver error 529, An failure occurred "
                                 "while executing a batch request. The statement " +
                                 std::to_string(c.uNotExecuted) + " was not executed."),
                          std::string::npos)
                    << s;
            }
        }
        EXPECT_TRUE(bFailingRow);
        EXPECT_TRUE(bNotExecuted);
        EXPECT_EQ(queryText("SELECT COUNT(*) FROM tb"), std::to_string(c.uRowsKept));
        EXPECT_EQ(queryText("SELECT COUNT(*) FROM tb WHERE k = " + std::to_string(c.uFailing)),
                  "0");
    }
}

// Rows that failed on their own are all reported when the database's reply
// holding their STMTERROR parcels comes in several messages: cut after the
// SUCCESS parcel (the failures begin in the second message) or after every
// second parcel (they go on in later ones).
TEST_F(BatchesProgram, RowFailuresInLaterReplyMessagesAreKept) {
    for (int nParcels : {1, 2, 3}) {
        SCOPED_TRACE(nParcels);
        restart({{"rules",
                  {{{"action", "fail_rows"},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO tb"},
                    {"rows", {2, 3, 5}},
                    {"code", 2801},
                    {"message", "refused"}},
                   {{"action", "cut_reply"},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO tb"},
                    {"parcels", nParcels}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(10))");
        auto r = insertRows(6);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("rows 2 through 5 of a batch request"), std::string::npos)
            << r.error().text();
        const auto aTexts = errorTexts(
            queryText(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kInsert));
        ASSERT_EQ(aTexts.size(), 3u);
        EXPECT_NE(aTexts[0].find("Batched statement 2 failed"), std::string::npos) << aTexts[0];
        EXPECT_NE(aTexts[2].find("Batched statement 5 failed"), std::string::npos) << aTexts[2];
        EXPECT_EQ(queryText("SELECT COUNT(*) FROM tb"), "3");
        // The reply was read to its end: no CANCEL was needed.
        for (const auto& j : journal("Continue"))
            EXPECT_NE(j.value("continue", ""), "CANCEL");
    }
}

// A cancel while the database holds back the answer of a batch's first segment: the
// Abort finds the segment done, its reply is the answer, and the second segment is never
// sent. The error and the error list say of each row what the database did with it: the
// rows of the second segment were not executed; those of the first were, and stay so with
// automatic commit, while without it the Abort may have undone their transaction, so
// their outcome is unknown. No row that is in the table is reported as not executed.
TEST_F(BatchesProgram, ACancelAfterASegmentsAnswerReportsEachRowAsTheDatabaseLeftIt) {
    constexpr std::uint32_t kRows = 400;  // in segments of some 150 rows
    for (const bool bAutoCommit : {true, false}) {
        SCOPED_TRACE(bAutoCommit ? "automatic commit" : "no automatic commit");
        // The first segment runs at once, its reply is held back well past the cancel.
        restart({{"rules",
                  {{{"action", "delay"},
                    {"delay_ms", 3000},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO tb"},
                    {"times", 1}}}}});
        m_conn = connect({{"max_message_body", "3000"}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(10))");
        if (!bAutoCommit)
            exec(*m_conn, "{fn quendral_autocommit_off}");
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        std::thread canceller([this, c = cancel] {
            EXPECT_TRUE(awaitHeld(1));
            c();
        });
        auto r = insertRows(kRows, ctx);
        canceller.join();
        ASSERT_FALSE(r);
        ASSERT_EQ(starts(kInsert).size(), 1u);
        // The first segment's rows are in the table (in the session's own transaction
        // when there is one), and no other row is.
        const std::uint32_t uSegment =
            static_cast<std::uint32_t>(std::stoul(queryText("SELECT COUNT(*) FROM tb")));
        ASSERT_GT(uSegment, 0u);
        ASSERT_LT(uSegment, kRows);
        EXPECT_EQ(queryText("SELECT COUNT(*) FROM tb WHERE k <= " + std::to_string(uSegment)),
                  std::to_string(uSegment));

        const std::uint32_t uFirstReported = bAutoCommit ? uSegment + 1 : 1;
        const std::string sErr = r.error().text();
        EXPECT_NE(sErr.find("[Error 528] A failure occurred while executing rows " +
                            std::to_string(uFirstReported) + " through " + std::to_string(kRows) +
                            " of a batch request."),
                  std::string::npos)
            << sErr;
        EXPECT_NE(sErr.find("[Error 530]"), std::string::npos) << sErr;
        const auto aTexts = errorTexts(
            queryText(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kInsert));
        ASSERT_EQ(aTexts.size(), kRows - uFirstReported + 1);
        for (std::uint32_t uRow = uFirstReported; uRow <= kRows; ++uRow) {
            const std::string& sText = aTexts[uRow - uFirstReported];
            const char* sHead = uRow <= uSegment ? "[Error 570] Batch request cannot tell "
                                                   "whether batched statement "
                                                 : "[Error 529] Batch request failed to execute ";
            ASSERT_NE(sText.find(sHead), std::string::npos) << sText;
            ASSERT_NE(sText.find("tatement " + std::to_string(uRow) + " "), std::string::npos)
                << sText;
        }
    }
}

// A cancel while the database holds back the answer of a batch's segment and never answers
// the Abort: the session is closed, so the error list cannot be read, and the 528 says what
// became of every row instead. The rows of the segment whose answer never came are of
// unknown outcome, also with automatic commit (the database may have run them); the rows
// after them were not executed; rows that failed on their own in an answered segment are
// named with their code; without automatic commit the closed session took the transaction
// the rows before ran in, so they were not executed either. The 528 starts at the first of
// those rows, and the table agrees: no row said not executed or failed is in it, and with
// automatic commit every row said executed is.
TEST_F(BatchesProgram, AnUnansweredAbortClosesTheSessionAndTheErrorNamesEachRowsOutcome) {
    constexpr std::uint32_t kRows = 400;  // in segments of some 150 rows
    struct Case {
        bool bAutoCommit;
        std::size_t uHeld;  // the segment whose answer is held back, from 0
    };
    for (const Case& c : {Case{true, 1}, Case{false, 1}, Case{true, 0}, Case{false, 0}}) {
        SCOPED_TRACE(std::string(c.bAutoCommit ? "automatic commit" : "no automatic commit") +
                     ", segment " + std::to_string(c.uHeld + 1) + " held");
        // Rows 5 and 6 fail on their own; the held reply comes long after the session gave up.
        restart({{"rules",
                  {{{"action", "fail_rows"},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO tb"},
                    {"rows", {5, 6}},
                    {"code", 2801},
                    {"message", "Duplicate row refused"}},
                   {{"action", "delay"},
                    {"delay_ms", 60000},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO tb"},
                    {"skip", c.uHeld},
                    {"times", 1}}}}});
        // The request's time-out bounds the wait for the Abort's answer.
        m_conn = connect({{"max_message_body", "3000"}, {"request_timeout", "3"}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(10))");
        if (!c.bAutoCommit)
            exec(*m_conn, "{fn quendral_autocommit_off}");
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        std::thread canceller([this, c, cancel = cancel] {
            EXPECT_TRUE(awaitStarts(kInsert, c.uHeld + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel();
        });
        auto r = insertRows(kRows, ctx);
        canceller.join();
        ASSERT_FALSE(r);
        const std::string sErr = r.error().text();
        // Interrupted by the cancel, or by the time-out on a slow machine.
        EXPECT_TRUE(sErr.find("[Error 530]") != std::string::npos ||
                    sErr.find("[Error 531]") != std::string::npos)
            << sErr;
        auto next = m_conn->ExecContext(platform::Context::background(), "SELECT 1");
        ASSERT_FALSE(next);
        EXPECT_NE(next.error().text().find("Connection is closed"), std::string::npos)
            << next.error().text();

        const std::vector<std::uint32_t> auSegments = segmentRows(kInsert);
        ASSERT_EQ(auSegments.size(), c.uHeld + 1);
        const std::uint32_t b1 = auSegments[0];
        const std::uint32_t uHeldEnd = c.uHeld == 0 ? b1 : b1 + auSegments[1];
        ASSERT_LT(uHeldEnd, kRows);
        const std::string sNotExecuted = "rows " + std::to_string(uHeldEnd + 1) + " through " +
                                         std::to_string(kRows) +
                                         " were not executed (Quendral SQL Driver error 529)";
        const std::string sUnknownTail =
            " were executed is unknown (Quendral SQL Driver error 570)";
        const std::string sFailed = "rows 5 through 6 failed with Quendral Database error 2801";
        std::uint32_t uFirstReported = 1;
        std::string sOutcomes;
        if (c.uHeld == 0)
            sOutcomes =
                "whether rows 1 through " + std::to_string(b1) + sUnknownTail + "; " + sNotExecuted;
        else if (c.bAutoCommit) {
            uFirstReported = 5;
            sOutcomes = sFailed + "; whether rows " + std::to_string(b1 + 1) + " through " +
                        std::to_string(uHeldEnd) + sUnknownTail + "; " + sNotExecuted +
                        "; every other row was executed";
        } else {
            sOutcomes = "rows 1 through 4, 7 through " + std::to_string(b1) + ", " +
                        sNotExecuted.substr(5) + "; " + sFailed + "; whether rows " +
                        std::to_string(b1 + 1) + " through " + std::to_string(uHeldEnd) +
                        sUnknownTail;
        }
        EXPECT_NE(sErr.find("[Error 528] A failure occurred while executing rows " +
                            std::to_string(uFirstReported) + " through " + std::to_string(kRows) +
                            " of a batch request."),
                  std::string::npos)
            << sErr;
        EXPECT_EQ(outcomesOf(sErr), sOutcomes) << sErr;

        // The table, read on a new session.
        EXPECT_EQ(countOnNewConnection("k > " + std::to_string(uHeldEnd)), "0");
        if (c.uHeld == 1) {
            EXPECT_EQ(countOnNewConnection("k IN (5, 6)"), "0");
        }
        if (c.uHeld == 1 && !c.bAutoCommit) {
            EXPECT_EQ(countOnNewConnection("k <= " + std::to_string(uHeldEnd)), "0");
        }
        if (c.uHeld == 1 && c.bAutoCommit) {
            EXPECT_EQ(countOnNewConnection("k <= " + std::to_string(b1)), std::to_string(b1 - 2));
        }
    }
}

// A send-only batch behind a request the database holds: the database reads nothing
// meanwhile, so the batch's writes stop once the socket's buffers are full, and a cancel
// cuts the write of a segment, which closes the session. The segments that went out before
// it were sent without waiting for their answers: what the database does with their rows
// is not known, and the 528 says so from row 1 on; the rows from the cut segment on were
// not executed, and never reach the table.
TEST_F(BatchesProgram, ACancelledSendOnlyBatchCallsTheRowsSentAheadOfUnknownOutcome) {
    constexpr std::uint32_t kRows = 20000;  // 20 MB: more than a socket's buffers take
    restart({{"rules",
              {{{"action", "delay"},
                {"delay_ms", 60000},
                {"kind", "Start"},
                {"text_contains", "SELECT 44"},
                {"times", 1}}}}});
    m_conn = connect({{"max_message_body", "16000"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(2000))");
    const std::string sSendOnly = "{fn quendral_provide(request_scope_send_only)}";
    {
        auto held = m_conn->QueryContext(platform::Context::background(), sSendOnly + "SELECT 44");
        ASSERT_TRUE(held) << held.error().text();
        EXPECT_TRUE((*held)->Close());
    }
    ASSERT_TRUE(awaitStarts("SELECT 44", 1));
    std::vector<std::vector<Value>> aRows;
    for (std::uint32_t i = 1; i <= kRows; ++i)
        aRows.push_back({Value(static_cast<std::int32_t>(i)), Value(std::string(1000, 'x'))});
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        cancel();
    });
    auto r = m_conn->ExecContext(ctx, sSendOnly + kInsert,
                                 {Value(platform::sql::makeBatch(std::move(aRows)))});
    canceller.join();
    ASSERT_FALSE(r);
    const std::string sErr = r.error().text();
    EXPECT_NE(sErr.find("[Error 530]"), std::string::npos) << sErr;
    EXPECT_NE(sErr.find("[Error 528] A failure occurred while executing rows 1 through " +
                        std::to_string(kRows) + " of a batch request."),
              std::string::npos)
        << sErr;
    auto next = m_conn->ExecContext(platform::Context::background(), "SELECT 1");
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().text().find("Connection is closed"), std::string::npos)
        << next.error().text();

    // Some segments went out ahead of the one the cancel cut.
    const std::string sOutcomes = outcomesOf(sErr);
    static const std::regex reOutcomes(
        "whether rows 1 through ([0-9]+) were executed is unknown \\(Quendral SQL Driver error "
        "570\\); rows ([0-9]+) through ([0-9]+) were not executed \\(Quendral SQL Driver error "
        "529\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sOutcomes, m, reOutcomes)) << sErr;
    const std::uint32_t uSent = static_cast<std::uint32_t>(std::stoul(m[1].str()));
    EXPECT_LT(uSent, kRows);
    EXPECT_EQ(std::stoul(m[2].str()), uSent + 1);
    EXPECT_EQ(std::stoul(m[3].str()), kRows);
    EXPECT_EQ(countOnNewConnection("k > " + std::to_string(uSent)), "0");
}

// The error list of a text is that of its last execution: after a failed batch, a one-row
// execution of the text, or a batch that succeeds, leaves an empty list; a one-row
// execution that fails leaves none either (its error is the call's).
TEST_F(BatchesProgram, AnExecutionOfTheTextReplacesTheErrorListOfTheBatchBefore) {
    struct Case {
        const char* sWhat;
        std::uint32_t uRows;  // 1: a single row, not a batch
        bool bFails;          // the row after the failed batch's is refused too
    };
    const std::vector<Case> aCases = {
        {"one row", 1, false},
        {"a batch of two rows", 2, false},
        {"one row that fails", 1, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        // Rows are numbered over the connection's requests: the first batch is rows 1-3.
        std::vector<std::uint32_t> auFailing = {2};
        if (c.bFails)
            auFailing.push_back(4);
        restart({{"rules",
                  {{{"action", "fail_rows"},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO tb"},
                    {"rows", auFailing},
                    {"code", 2801},
                    {"message", "Duplicate row refused"}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(10))");
        const std::string sErrors =
            std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kInsert;
        ASSERT_FALSE(insertRows(3));
        ASSERT_EQ(errorTexts(queryText(sErrors)).size(), 1u);

        auto r = c.uRows == 1 ? m_conn->ExecContext(platform::Context::background(), kInsert,
                                                    {Value(std::int32_t{10}), Value("r10")})
                              : insertRows(c.uRows);
        EXPECT_EQ(static_cast<bool>(r), !c.bFails);
        if (!r) {
            EXPECT_NE(r.error().text().find("Duplicate row refused"), std::string::npos)
                << r.error().text();
        }
        EXPECT_EQ(queryText(sErrors), "");
    }
}

// The rows affected by a batch are those of all its segments.
TEST_F(BatchesProgram, RowsAffectedCountsEverySegment) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(10))");
    auto r = insertRows(40000);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(starts(kInsert).size(), 3u);
    auto n = r->RowsAffected();
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 40000);
}

// A batch without rows is refused before anything is sent.
TEST_F(BatchesProgram, EmptyBatchIsRefused) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    auto r = m_conn->ExecContext(platform::Context::background(), kInsert,
                                 {Value(platform::sql::makeBatch({}))});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("[Error 500] Empty batch contains no rows"), std::string::npos)
        << r.error().text();
    EXPECT_TRUE(starts(kInsert).empty());
}

// A procedure text of a million bytes goes in two segments, the first cut
// at a character start after 999,496 bytes; the database puts the text
// together again.
TEST_F(BatchesProgram, ProcedureTextGoesInTwoSegments) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    std::string sText = "REPLACE PROCEDURE big_proc () BEGIN /* ";
    sText.resize(999495, 'x');
    sText += "\xC3\xA9";  // a 2-byte character over the first cut point
    sText.resize(1000000 - 6, 'y');
    sText += " */END;";
    sText.resize(1000000);
    exec(*m_conn, sText, {Value(std::int32_t{7})});  // bind values are not sent

    const auto aStarts = journal("Start");
    std::vector<nlohmann::json> aSegments;
    for (const auto& j : aStarts)
        if (j.contains("segment"))
            aSegments.push_back(j);
    ASSERT_EQ(aSegments.size(), 2u);
    EXPECT_EQ(aSegments[0]["flavors"], nlohmann::json({128, 85, 69, 129, 153}));
    EXPECT_EQ(aSegments[1]["flavors"], nlohmann::json({128, 69, 153}));
    EXPECT_EQ(aSegments[0]["segment"], 1);
    EXPECT_EQ(aSegments[1]["segment"], 2);
    EXPECT_FALSE(aSegments[0]["last_segment"].get<bool>());
    EXPECT_TRUE(aSegments[1]["last_segment"].get<bool>());
    EXPECT_TRUE(aSegments[0]["segment_long_form"].get<bool>());
    EXPECT_TRUE(aSegments[1]["segment_long_form"].get<bool>());
    EXPECT_EQ(aSegments[0]["text"].get<std::string>().size(), 999497u);
    EXPECT_EQ(aSegments[1]["text"].get<std::string>().size(), 1000000u - 999497u);
    for (const auto& j : aSegments)
        EXPECT_EQ(j.value("data_parcels", 1), 0);

    EXPECT_EQ(queryText("SHOW PROCEDURE big_proc"), sText);
}

// A request cancelled while a procedure text is on its way stops between
// segments: the segment in flight is answered, an empty last segment closes
// the text at the database, and the caller gets 530; the session goes on.
TEST_F(BatchesProgram, CancelledProcedureTextIsClosedWithAnEmptyLastSegment) {
    restart({{"rules",
              {{{"action", "delay"},
                {"kind", "Start"},
                {"text_contains", "slow_proc"},
                {"delay_ms", 5000}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    std::string sText = "REPLACE PROCEDURE slow_proc () BEGIN /* ";
    sText.resize(1200000 - 7, 'z');
    sText += " */END;";
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([this, cancel = cancel] {
        // while the database holds the first segment's answer
        EXPECT_TRUE(awaitHeld(1));
        cancel();
    });
    auto r = m_conn->ExecContext(ctx, sText);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(r.error().text())), 530)
        << r.error().text();
    std::vector<nlohmann::json> aSegments;
    for (const auto& j : journal("Start"))
        if (j.contains("segment"))
            aSegments.push_back(j);
    ASSERT_EQ(aSegments.size(), 2u);
    EXPECT_EQ(aSegments[0]["text"].get<std::string>().size(), 999496u);
    EXPECT_FALSE(aSegments[0]["last_segment"].get<bool>());
    EXPECT_EQ(aSegments[1]["segment"], 2);
    EXPECT_TRUE(aSegments[1]["last_segment"].get<bool>());
    EXPECT_EQ(aSegments[1].value("text", ""), "");  // an empty text is not journaled
    EXPECT_EQ(aSegments[1]["flavors"], nlohmann::json({128, 69, 153}));
    EXPECT_EQ(queryText("SELECT 1"), "1");
}

// What the database answers to a procedure text reaches the caller: a name
// taken, a compile warning that is an error, and a plain success.
TEST_F(BatchesProgram, ProcedureOutcomes) {
    restart({{"rules",
              {{{"action", "success_warning"},
                {"kind", "Start"},
                {"text_contains", "warned_proc"},
                {"code", 5526},
                {"message", "SPL compilation failed"}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE PROCEDURE small_proc () BEGIN END;");
    EXPECT_EQ(queryText("SHOW PROCEDURE small_proc"), "CREATE PROCEDURE small_proc () BEGIN END;");
    struct Case {
        const char* sText;
        const char* sExpected;
    };
    const Case aCases[] = {
        {"CREATE PROCEDURE small_proc () BEGIN END;",
         "[Error 3803] Object already exists: procedure SMALL_PROC"},
        {"CREATE PROCEDURE warned_proc () BEGIN END;", "[Error 5526] SPL compilation failed"},
        {"CREATE PROCEDURE only_a_name", "[Error 3706] Syntax error"},
    };
    for (const Case& c : aCases) {
        auto r = m_conn->ExecContext(platform::Context::background(), c.sText);
        ASSERT_FALSE(r) << c.sText;
        EXPECT_NE(r.error().text().find(c.sExpected), std::string::npos) << r.error().text();
    }
    exec(*m_conn, "REPLACE PROCEDURE small_proc (OUT n INTEGER) BEGIN SET n = 1; END;");
    EXPECT_EQ(queryText("SHOW PROCEDURE small_proc"),
              "REPLACE PROCEDURE small_proc (OUT n INTEGER) BEGIN SET n = 1; END;");
}

// The activity count the database states is the rows affected, also above
// 32 bits when it comes in a statement-status parcel.
TEST_F(BatchesProgram, ActivityCountIsTheRowsAffected) {
    restart({{"rules",
              {{{"action", "activity_count"},
                {"kind", "Start"},
                {"text_contains", "UPDATE tc SET"},
                {"count", 1234567}},
               {{"action", "activity_count"},
                {"kind", "Start"},
                {"text_contains", "DELETE FROM tc"},
                {"count", 5000000000ULL}},
               {{"action", "statement_status"},
                {"kind", "Start"},
                {"text_contains", "DELETE FROM tc"}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tc (k INTEGER)");
    exec(*m_conn, "INSERT INTO tc VALUES (1), (2)");
    struct Case {
        const char* sText;
        std::int64_t nExpected;
    };
    const Case aCases[] = {
        {"UPDATE tc SET k = k + 1", 1234567},
        {"DELETE FROM tc", 5000000000LL},
        {"INSERT INTO tc VALUES (3)", 1},  // no rule: the real count
    };
    for (const Case& c : aCases) {
        auto r = m_conn->ExecContext(platform::Context::background(), c.sText);
        ASSERT_TRUE(r) << c.sText << ": " << r.error().text();
        auto n = r->RowsAffected();
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, c.nExpected) << c.sText;
    }
}

// The HELP SESSION row read on a session, and the two settings picked out of
// it; a short row gives empty settings; a failed request gives its error and
// no values.
TEST_F(BatchesProgram, HelpSessionValuesReadBack) {
    struct Case {
        nlohmann::json config;
        std::size_t uColumns;
        std::array<std::string, 3> asBands;
        bool bPassThrough;
        const char* sError;  // empty: none
    };
    const Case aCases[] = {
        {{{"help_session", {{"43", "=T> a=1; =S> b=2;"}, {"124", " s "}}}},
         130,
         {"a=1;", "b=2;", ""},
         true,
         ""},
        {{{"help_session", {{"43", "=S> b=2; =T> a=1;"}, {"124", "N"}}}},
         130,
         {"a=1;", "b=2;", ""},
         false,
         ""},
        {{{"help_session", {{"43", "=S> b=2;"}}}, {"help_session_columns", 43}},
         43,
         {"", "", ""},
         false,
         ""},
        {{{"rules",
           {{{"action", "error"},
             {"text_contains", "HELP SESSION"},
             {"code", 3523},
             {"message", "No HELP access"}}}}},
         0,
         {"", "", ""},
         false,
         "[Error 3523] No HELP access"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.config.dump());
        restart(c.config);
        auto params = testsupport::TestParams()
                          .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
                          .logon(kUser, kPassword);
        auto driver = platform::sql::lookupDriver(quendralsql::kDriverName);
        ASSERT_TRUE(driver);
        auto conn = driver->Open(params.json());
        ASSERT_TRUE(conn) << conn.error().text();
        auto* pConn = dynamic_cast<quendralsql::quendralConn*>(conn->get());
        ASSERT_NE(pConn, nullptr);
        const quendralsql::HelpSessionRow row =
            quendralsql::executeHelpSession(*pConn->session(), platform::Context::background());
        if (*c.sError != 0) {
            ASSERT_TRUE(row.err);
            EXPECT_NE(row.err->text().find(c.sError), std::string::npos) << row.err->text();
        } else {
            EXPECT_FALSE(row.err) << row.err->text();
        }
        EXPECT_EQ(row.aValues.size(), c.uColumns);
        EXPECT_EQ(quendralsql::getQueryBandFromHelpSessionResult(row.aValues), c.asBands);
        EXPECT_EQ(quendralsql::getUnicodePassThroughFromHelpSessionResult(row.aValues),
                  c.bPassThrough);
        // The request went with its escape functions translated away.
        const auto aStarts = starts("HELP SESSION");
        EXPECT_EQ(aStarts.size(), 1u);
        EXPECT_TRUE((*conn)->Close());
    }
}

}  // namespace
