// Requests through the generic SQL access layer against the quendral-testdb
// program, logged on with QN2: bound values in and rows out, several result
// sets, the automatic transaction commands, replies fetched with Continue,
// the CANCEL of unread rows, cancellation and time-outs, and the same with
// every message encrypted. The program's journal shows what went over the
// wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralRowsRegistry.h"
#include "requests_program.h"

using namespace std::chrono_literals;
using platform::sql::Value;

namespace {

using namespace e2e;

TEST_F(RequestsProgram, BoundValuesGoInAndComeBackEqual) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn,
         "CREATE TABLE t1 (k INTEGER, n BIGINT, f FLOAT, v VARCHAR(40), b VARBYTE(8), "
         "s SMALLINT)");
    const std::vector<std::vector<Value>> aRows = {
        {Value(std::int32_t{1}), Value(std::int64_t{9000000000}), Value(2.5), Value("abc"),
         Value(platform::sql::Bytes::copyOf(std::string_view("\x01\x02"))),
         Value(std::int16_t{-7})},
        {Value(std::int32_t{2}), Value(), Value(), Value(), Value(), Value()},
    };
    for (const auto& row : aRows)
        exec(*m_conn, "INSERT INTO t1 VALUES (?, ?, ?, ?, ?, ?)", row);
    auto rows = m_conn->QueryContext(platform::Context::background(),
                                     "SELECT k, n, f, v, b, s FROM t1 ORDER BY k");
    ASSERT_TRUE(rows) << rows.error().text();
    const auto got = readAll(**rows);
    ASSERT_FALSE((*rows)->Err()) << (*rows)->Err()->text();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[0][0]), "1");
    EXPECT_EQ(text(got[0][1]), "9000000000");
    EXPECT_EQ(text(got[0][2]), "2.5");
    EXPECT_EQ(text(got[0][3]), "abc");
    EXPECT_EQ(text(got[0][4]), "[1 2]");
    EXPECT_EQ(text(got[0][5]), "-7");
    for (std::size_t i = 1; i < got[1].size(); ++i)
        EXPECT_TRUE(got[1][i].isNull()) << i << " " << text(got[1][i]);
    EXPECT_TRUE((*rows)->Close());
}

TEST_F(RequestsProgram, ThreeStatementsGiveThreeResultSets) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE t2 (k INTEGER)");
    exec(*m_conn, "INSERT INTO t2 VALUES (1)");
    auto rows =
        m_conn->QueryContext(platform::Context::background(),
                             "SELECT k FROM t2; INSERT INTO t2 VALUES (2); SELECT k FROM t2 "
                             "ORDER BY k");
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(readAll(**rows).size(), 1u);
    ASSERT_TRUE((*rows)->NextResultSet());
    EXPECT_EQ((*rows)->Columns()->size(), 0u);
    EXPECT_EQ(readAll(**rows).size(), 0u);
    ASSERT_TRUE((*rows)->NextResultSet());
    EXPECT_EQ(readAll(**rows).size(), 2u);
    EXPECT_FALSE((*rows)->NextResultSet());
    EXPECT_FALSE((*rows)->Err());
}

TEST_F(RequestsProgram, TransactionCommandsFollowTheMode) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE t3 (k INTEGER)");
    exec(*m_conn, "{fn quendral_autocommit_off}");
    exec(*m_conn, "INSERT INTO t3 VALUES (1)");
    exec(*m_conn, "INSERT INTO t3 VALUES (2)");
    exec(*m_conn, "{fn quendral_commit}");
    auto a = startTexts();
    // One BT opens the transaction; the second INSERT runs inside it; the
    // bare commit sends ET.
    const std::vector<std::string> tail(a.end() - std::min<std::size_t>(a.size(), 4), a.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"BT", "INSERT INTO t3 VALUES (1)",
                                              "INSERT INTO t3 VALUES (2)", "ET"}));
    m_conn.reset();
    (void)m_db->Close();

    // ANSI mode: never a BT.
    m_conn = connect({{"tmode", "ANSI"}});
    ASSERT_TRUE(m_conn);
    const std::size_t uBefore = startTexts().size();
    exec(*m_conn, "{fn quendral_autocommit_off}");
    exec(*m_conn, "INSERT INTO t3 VALUES (3)");
    a = startTexts();
    for (std::size_t i = uBefore; i < a.size(); ++i)
        EXPECT_NE(a[i], "BT");
}

TEST_F(RequestsProgram, CancellingFromAnotherThreadEndsWith530) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto rows = m_conn->QueryContext(ctx, "SELECT sleep(150000)");
    canceller.join();
    ASSERT_FALSE(rows);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(rows.error().text())), 530)
        << rows.error().text();
    // loose (a busy machine), and far below the minutes the statement would run
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    auto again = m_conn->QueryContext(platform::Context::background(), "SELECT 1");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(readAll(**again).size(), 1u);
}

TEST_F(RequestsProgram, RequestTimeOutEndsWith531) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    auto rows = m_conn->QueryContext(platform::Context::background(),
                                     "{fn quendral_request_timeout(1)}SELECT sleep(5000)");
    ASSERT_FALSE(rows);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(rows.error().text())), 531)
        << rows.error().text();
    auto again = m_conn->QueryContext(platform::Context::background(), "SELECT 2");
    ASSERT_TRUE(again) << again.error().text();
}

// Continue requests fetch a reply cut after every few parcels: metadata at
// the very end of one message, ENDREQUEST first in the next, a split row
// across messages. The rows come out whole and in order.
TEST_F(RequestsProgram, RepliesCutAcrossMessagesAreFetchedWithContinue) {
    for (int nParcels : {1, 2, 3}) {
        SCOPED_TRACE(nParcels);
        restart({{"rules",
                  {{{"action", "cut_reply"},
                    {"kind", "Start"},
                    {"text_contains", "FROM t4"},
                    {"parcels", nParcels}},
                   {{"action", "multipart_rows"},
                    {"kind", "Start"},
                    {"text_contains", "FROM t4"},
                    {"bytes", 5}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE t4 (k INTEGER, v VARCHAR(20))");
        for (int i = 0; i < 5; ++i)
            exec(*m_conn, "INSERT INTO t4 VALUES (?, ?)",
                 {Value(std::int32_t{i}), Value("value-" + std::to_string(i))});
        auto rows =
            m_conn->QueryContext(platform::Context::background(), "SELECT k, v FROM t4 ORDER BY k");
        ASSERT_TRUE(rows) << rows.error().text();
        const auto got = readAll(**rows);
        ASSERT_FALSE((*rows)->Err()) << (*rows)->Err()->text();
        ASSERT_EQ(got.size(), 5u);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(text(got[i][1]), "value-" + std::to_string(i));
        EXPECT_FALSE((*rows)->NextResultSet());
        std::size_t uContinues = 0;
        for (const auto& j : journal("Continue"))
            uContinues += j["flavors"] == nlohmann::json::array({153}) ? 1 : 0;
        EXPECT_GT(uContinues, 0u);
    }
}

// Unread rows are dropped with exactly one CANCEL; rows read to their end
// send none.
TEST_F(RequestsProgram, ClosingUnreadRowsSendsOneCancel) {
    m_conn = connect({{"max_message_body", "65000"}});
    ASSERT_TRUE(m_conn);
    auto cancels = [this] {
        std::size_t n = 0;
        for (const auto& j : journal("Continue"))
            n += j["flavors"] == nlohmann::json::array({7}) ? 1 : 0;
        return n;
    };
    const std::string sMany =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 20000) "
        "SELECT n FROM c";
    auto rows = m_conn->QueryContext(platform::Context::background(), sMany);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_TRUE((*rows)->Next());
    EXPECT_TRUE((*rows)->Close());
    EXPECT_TRUE((*rows)->Close());
    EXPECT_EQ(cancels(), 1u);

    auto small = m_conn->QueryContext(platform::Context::background(), "SELECT 1");
    ASSERT_TRUE(small);
    EXPECT_EQ(readAll(**small).size(), 1u);
    EXPECT_TRUE((*small)->Close());
    EXPECT_EQ(cancels(), 1u);
}

// A response that a failure ended is gone from the database, kept or not, whether the
// failure came in the first reply or in a Continue reply: closing the rows sends no
// CANCEL for it (and answers with the failure when it was not read). A kept response read to its end without a failure is still held and
// gets its one CANCEL.
TEST_F(RequestsProgram, ClosingRowsAfterAFailureSendsNoCancel) {
    const nlohmann::json jFailureInContinue = {
        {"action", "cut_reply"}, {"kind", "Start"}, {"after", {4}}, {"times", 1}};
    struct Case {
        const char* sName;
        const char* sText;
        nlohmann::json jRules;
        bool bNextResultSet;  // move on to the failing statement before closing
        int nResponseFlavor;  // of the Start: 154 keeps the response, 153 does not
        std::size_t uCancels;
    } aCases[] = {
        {"failure at the start of a Continue reply", "SELECT 1 AS a; SELECT * FROM nosuch",
         nlohmann::json::array({jFailureInContinue}), true, 153, 0},
        {"kept, failure in the first reply, closed before it is read",
         "{fn quendral_lobselect(S)}SELECT 1 AS a; SELECT * FROM nosuch", nlohmann::json::array(),
         false, 154, 0},
        {"kept, failure at the start of a Continue reply",
         "{fn quendral_lobselect(S)}SELECT 1 AS a; SELECT * FROM nosuch",
         nlohmann::json::array({jFailureInContinue}), true, 154, 0},
        {"kept, read to its end without a failure",
         "{fn quendral_lobselect(S)}SELECT 1 AS a; SELECT 2 AS b", nlohmann::json::array(), true,
         154, 1},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        restart({{"rules", k.jRules}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        auto rows = m_conn->QueryContext(platform::Context::background(), k.sText);
        ASSERT_TRUE(rows) << rows.error().text();
        EXPECT_EQ(readAll(**rows).size(), 1u);
        if (k.bNextResultSet) {
            const bool bFails = k.uCancels == 0;
            EXPECT_NE((*rows)->NextResultSet(), bFails);
            if (bFails) {
                ASSERT_TRUE((*rows)->Err());
                EXPECT_EQ(quendralsql::getErrorCode(std::string_view((*rows)->Err()->text())), 3807)
                    << (*rows)->Err()->text();
            } else {
                EXPECT_EQ(readAll(**rows).size(), 1u);
            }
        }
        // A failure left unread is the close's answer: the request failed.
        const auto closed = (*rows)->Close();
        if (!k.bNextResultSet && k.uCancels == 0) {
            ASSERT_FALSE(closed);
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(closed.error().text())), 3807)
                << closed.error().text();
        } else {
            EXPECT_TRUE(closed);
        }
        const auto aStarts = journal("Start");
        ASSERT_FALSE(aStarts.empty());
        EXPECT_EQ(aStarts.back().value("response_flavor", 0), k.nResponseFlavor);
        std::size_t uCancels = 0;
        for (const auto& j : journal("Continue"))
            uCancels += j.value("continue", "") == "CANCEL" ? 1 : 0;
        EXPECT_EQ(uCancels, k.uCancels);
        EXPECT_EQ(text(queryOne("SELECT 3")), "3");
    }
}

// Two partly read result sets on one session, read in turns.
TEST_F(RequestsProgram, TwoResultSetsOpenAtOnce) {
    m_conn = connect({{"max_message_body", "65000"}});
    ASSERT_TRUE(m_conn);
    const std::string sMany =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30000) "
        "SELECT n FROM c";
    auto a = m_conn->QueryContext(platform::Context::background(), sMany);
    ASSERT_TRUE(a) << a.error().text();
    auto b = m_conn->QueryContext(platform::Context::background(), sMany + " WHERE n % 2 = 0");
    ASSERT_TRUE(b) << b.error().text();
    std::int64_t nA = 0, nB = 0;
    std::vector<Value> row(1);
    for (bool bMoreA = true, bMoreB = true; bMoreA || bMoreB;) {
        for (int i = 0; i < 1000 && (bMoreA = (*a)->Next()); ++i) {
            ASSERT_TRUE((*a)->Scan(row));
            EXPECT_EQ(text(row[0]), std::to_string(++nA));
        }
        for (int i = 0; i < 1000 && (bMoreB = (*b)->Next()); ++i) {
            ASSERT_TRUE((*b)->Scan(row));
            nB += 2;
            EXPECT_EQ(text(row[0]), std::to_string(nB));
        }
    }
    EXPECT_FALSE((*a)->Err());
    EXPECT_FALSE((*b)->Err());
    EXPECT_EQ(nA, 30000);
    EXPECT_EQ(nB, 30000);
}

// The Continue of the first of two open result sets outlasts the request time-out: the
// Abort names that result set's request, which the database stops alone. The reading of
// its rows ends with the time-out, the other result set stays readable and the session goes
// on.
// (The time-out leaves the Starts time to run on a loaded machine; the other result set
// has a longer one of its own.)
TEST_F(RequestsProgram, TimedOutContinueAbortsItsOwnRequest) {
    restart({{"rules",
              {{{"kind", "Continue"},
                {"action", "delay"},
                {"delay_ms", 60000},
                {"abortable", true},
                {"times", 1}}}}});
    m_conn = connect({{"max_message_body", "65000"}, {"request_timeout", "8"}});
    ASSERT_TRUE(m_conn);
    const std::string sMany =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30000) "
        "SELECT n FROM c";
    const std::string sEven = sMany + " WHERE n % 2 = 0";
    auto a = m_conn->QueryContext(platform::Context::background(), sMany);
    ASSERT_TRUE(a) << a.error().text();
    auto b = m_conn->QueryContext(platform::Context::background(),
                                  "{fn quendral_request_timeout(120)}" + sEven);
    ASSERT_TRUE(b) << b.error().text();
    std::uint32_t uRequestA = 0, uRequestB = 0;
    for (const auto& j : journal("Start")) {
        if (j.value("text", "") == sMany)
            uRequestA = j["request"];
        if (j.value("text", "") == sEven)
            uRequestB = j["request"];
    }
    ASSERT_NE(uRequestA, 0u);
    ASSERT_GT(uRequestB, uRequestA);  // B took the last number

    // A's first Continue is the delayed one. (On a loaded machine a Start may outlast the
    // one-second time-out too, its late answer taken after an Abort that found it ended: only
    // the Aborts from here on are this test's.)
    const std::size_t uAbortsBefore = journal("Abort").size();
    std::int64_t nA = 0;
    std::vector<Value> row(1);
    const auto tStart = std::chrono::steady_clock::now();
    while ((*a)->Next()) {
        ASSERT_TRUE((*a)->Scan(row));
        ASSERT_EQ(text(row[0]), std::to_string(++nA));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 50s);  // a guard against a hang only
    EXPECT_LT(nA, 30000);
    ASSERT_TRUE((*a)->Err());
    // A's SELECT, its own transaction, had ended on the database: the time-out stopped its
    // reading alone, and says so as itself.
    EXPECT_EQ((*a)->Err()->text(), platform::kContextDeadlineExceeded);
    const auto aAborts = journal("Abort");
    ASSERT_EQ(aAborts.size(), uAbortsBefore + 1);
    EXPECT_EQ(aAborts.back()["request"], uRequestA);
    EXPECT_EQ(aAborts.back()["abort"], "ABORT");

    std::int64_t nB = 0;
    while ((*b)->Next()) {
        ASSERT_TRUE((*b)->Scan(row));
        nB += 2;
        ASSERT_EQ(text(row[0]), std::to_string(nB));
    }
    EXPECT_FALSE((*b)->Err()) << (*b)->Err()->text();
    EXPECT_EQ(nB, 30000);
    EXPECT_TRUE((*a)->Close());
    EXPECT_TRUE((*b)->Close());
    EXPECT_EQ(text(queryOne("SELECT 3")), "3");
    // The Abort ended A's response: closing A sent no CANCEL for it.
    for (const auto& j : journal("Continue"))
        EXPECT_FALSE(j["request"] == uRequestA && j.value("continue", "") == "CANCEL") << j.dump();
}

// Whether closing the rows sends a CANCEL follows from how the response ended, over every
// way it can end. The database holds one open response at a time, so a response left held
// refuses the next request (8016), and a CANCEL for one it let go is refused (8018, checked
// by the fixture). The request time-out passing just as the database answers is the case of
// the Abort that finds the request finished: the reply comes, the response is still held and
// must be cancelled.
TEST_F(RequestsProgram, HowAResponseEndedDecidesItsCancel) {
    const std::string sMany =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30000) "
        "SELECT n FROM c";
    auto delayedStart = [](int nMs, bool bAbortable) {
        return nlohmann::json::array({{{"kind", "Start"},
                                       {"text_contains", "c WHERE n < 30000"},
                                       {"action", "delay"},
                                       {"delay_ms", nMs},
                                       {"abortable", bAbortable},
                                       {"times", 1}}});
    };
    enum class Read { One, FirstResultSet, All };
    struct Case {
        const char* sName;
        nlohmann::json jRules;
        std::string sText;
        Read read;
        std::int64_t nError;  // of the request; 0: it runs
        std::size_t uAborts;
        std::size_t uCancels;
        bool bLost;  // the connection breaks while the rows are read
    };
    const std::string sTimeout = "{fn quendral_request_timeout(3)}";
    const Case aCases[] = {
        {"read to its end", nlohmann::json::array(), sMany, Read::All, 0, 0, 0, false},
        {"rows left unread", nlohmann::json::array(), sMany, Read::One, 0, 0, 1, false},
        {"failure", nlohmann::json::array(), "SELECT * FROM nosuch", Read::All, 3807, 0, 0, false},
        {"Abort that ended it", delayedStart(600000, true), sTimeout + sMany, Read::One, 531, 1, 0,
         false},
        // the reply comes at 4.5 s, between the time-out at 3 s and the end of the wait for
        // the Abort's answer at 6 s
        {"Abort that found it finished", delayedStart(4500, false), sTimeout + sMany, Read::One, 0,
         1, 1, false},
        {"lost connection",
         nlohmann::json::array({{{"kind", "Continue"}, {"action", "close"}, {"times", 1}}}), sMany,
         Read::All, 0, 0, 0, true},
        {"fake result set read, the response held", nlohmann::json::array(),
         "{fn quendral_fake_result_sets}" + sMany, Read::FirstResultSet, 0, 0, 1, false},
        {"fake result set of a response read whole", nlohmann::json::array(),
         "{fn quendral_fake_result_sets}SELECT 1 AS a", Read::FirstResultSet, 0, 0, 0, false},
        {"not executed", nlohmann::json::array(), "{fn quendral_nativesql}SELECT 1", Read::All, 0,
         0, 0, false},
        {"kept response read to its end", nlohmann::json::array(),
         "{fn quendral_lobselect(S)}SELECT 1 AS a", Read::All, 0, 0, 1, false},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        restart({{"max_open_responses", 1}, {"rules", k.jRules}});
        m_conn = connect({{"max_message_body", "65000"}});
        ASSERT_TRUE(m_conn);
        auto rows = m_conn->QueryContext(platform::Context::background(), k.sText);
        if (k.nError != 0) {
            ASSERT_FALSE(rows);
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(rows.error().text())), k.nError)
                << rows.error().text();
        } else {
            ASSERT_TRUE(rows) << rows.error().text();
            if (k.read == Read::One) {
                ASSERT_TRUE((*rows)->Next());
            } else {
                readAll(**rows);
            }
            EXPECT_EQ(static_cast<bool>((*rows)->Err()), k.bLost);
            EXPECT_TRUE((*rows)->Close());
        }
        std::size_t uCancels = 0;
        for (const auto& j : journal("Continue"))
            uCancels += j.value("continue", "") == "CANCEL" ? 1 : 0;
        EXPECT_EQ(journal("Abort").size(), k.uAborts);
        EXPECT_EQ(uCancels, k.uCancels);
        if (!k.bLost) {
            EXPECT_EQ(text(queryOne("SELECT 3")), "3");
        }
    }
}

// A million rows of about 110 bytes each (some 110 MB) stream through with
// the heap in use staying within a few reply messages.
TEST_F(RequestsProgram, AMillionRowsStreamWithBoundedMemory) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    auto rows = m_conn->QueryContext(
        platform::Context::background(),
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000) "
        "SELECT n, printf('%0100d', n) FROM c");
    ASSERT_TRUE(rows) << rows.error().text();
    const std::size_t uBase = heapInUse();
    std::size_t uPeak = uBase;
    std::int64_t nRows = 0;
    std::vector<Value> row(2);
    while ((*rows)->Next()) {
        ASSERT_TRUE((*rows)->Scan(row));
        if (++nRows % 10000 == 0) {
            uPeak = std::max(uPeak, heapInUse());
            ASSERT_EQ(text(row[0]), std::to_string(nRows));
        }
    }
    ASSERT_FALSE((*rows)->Err()) << (*rows)->Err()->text();
    EXPECT_EQ(nRows, 1000000);
    EXPECT_LT(uPeak - uBase, std::size_t{32} << 20) << "heap grew by " << (uPeak - uBase);
}

// The same requests with every message encrypted: the journal shows the
// Start and Continue messages protected, and the rows come back equal.
TEST_F(RequestsProgram, EncryptedSessionsWrapBothWays) {
    m_conn = connect({{"encryptdata", "true"}, {"max_message_body", "65000"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE t5 (k INTEGER, v VARCHAR(30))");
    exec(*m_conn, "INSERT INTO t5 VALUES (?, ?)", {Value(std::int32_t{7}), Value("secret row")});
    auto rows = m_conn->QueryContext(
        platform::Context::background(),
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) "
        "SELECT t5.v FROM c, t5");
    ASSERT_TRUE(rows) << rows.error().text();
    const auto got = readAll(**rows);
    ASSERT_FALSE((*rows)->Err()) << (*rows)->Err()->text();
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_EQ(text(got.back()[0]), "secret row");
    std::size_t uStarts = 0, uContinues = 0;
    for (const auto& j : journal()) {
        const std::string sKind = j.value("kind", "");
        if (sKind != "Start" && sKind != "Continue")
            continue;
        EXPECT_TRUE(j.value("protected", false)) << j.dump();
        (sKind == "Start" ? uStarts : uContinues) += 1;
    }
    EXPECT_GE(uStarts, 3u);
    EXPECT_GE(uContinues, 1u);
}

// A request that is not executed sends nothing: its one row is the
// translated text, and its rows handle is registered until it is closed. A
// second request naming a live handle is refused.
TEST_F(RequestsProgram, NotExecutedRequestsAndRowsHandles) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const std::size_t uStarts = startTexts().size();
    auto rows = m_conn->QueryContext(
        platform::Context::background(),
        "{fn quendral_nativesql}{fn quendral_rows_handle(4711)}SELECT {d '2026-12-13'}");
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(*(*rows)->Columns(), std::vector<std::string>{"NativeSQL"});
    EXPECT_NE(quendralsql::QuendralRowsFromHandle(0, 4711), nullptr);
    auto second = m_conn->QueryContext(platform::Context::background(),
                                       "{fn quendral_rows_handle(4711)}SELECT 1");
    EXPECT_FALSE(second);

    const auto got = readAll(**rows);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0][0]), "SELECT date '2026-12-13'");
    EXPECT_EQ(startTexts().size(), uStarts);
    // The layer closed the rows at their end, which took them out.
    EXPECT_TRUE((*rows)->isClosed());
    EXPECT_EQ(quendralsql::QuendralRowsFromHandle(0, 4711), nullptr);
}

// What the statement outcome does to the request: warnings that are
// errors, the 3514 warning that ends the rows, a messages result set that
// becomes the warning text, an undecodable column type.
TEST_F(RequestsProgram, StatementOutcomes) {
    restart({{"rules",
              {{{"action", "success_warning"},
                {"kind", "Start"},
                {"text_contains", "w5603"},
                {"code", 5603},
                {"message", "the request is suspect"}},
               {{"action", "warning_3514"}, {"kind", "Start"}, {"text_contains", "w3514"}},
               {{"action", "messages"},
                {"kind", "Start"},
                {"text_contains", "CREATE TABLE m"},
                {"lines", {"first line", "second line"}}},
               {{"action", "column_type"},
                {"kind", "Start"},
                {"text_contains", "t464"},
                {"type", 464}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const auto ctx = platform::Context::background();

    auto r5603 = m_conn->QueryContext(ctx, "SELECT 1 AS w5603");
    ASSERT_FALSE(r5603);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(r5603.error().text())), 5603);
    EXPECT_NE(r5603.error().text().find("[Quendral Database] [Error 5603] the request is suspect"),
              std::string::npos)
        << r5603.error().text();

    auto r3514 = m_conn->QueryContext(ctx, "SELECT 1 AS w3514");
    ASSERT_TRUE(r3514) << r3514.error().text();
    EXPECT_EQ(readAll(**r3514).size(), 0u);
    EXPECT_FALSE((*r3514)->Err());

    auto fake =
        m_conn->QueryContext(ctx, "{fn quendral_fake_result_sets}CREATE TABLE m (k INTEGER)");
    ASSERT_TRUE(fake) << fake.error().text();
    const auto fakeRows = readAll(**fake);
    ASSERT_EQ(fakeRows.size(), 1u);
    ASSERT_EQ(fakeRows[0].size(), 9u);
    EXPECT_NE(text(fakeRows[0][6]).find("first line\nsecond line"), std::string::npos)
        << text(fakeRows[0][6]);

    exec(*m_conn, "CREATE TABLE t464 (k INTEGER)");
    exec(*m_conn, "INSERT INTO t464 VALUES (1)");
    auto bad = m_conn->QueryContext(ctx, "SELECT k FROM t464");
    ASSERT_TRUE(bad) << bad.error().text();
    EXPECT_FALSE((*bad)->Next());
    ASSERT_TRUE((*bad)->Err());
    EXPECT_NE((*bad)->Err()->text().find("Column 1 unsupported data type 464"), std::string::npos)
        << (*bad)->Err()->text();
}

// Two statements with fake result sets give four result sets: fake, real,
// fake, real.
TEST_F(RequestsProgram, FakeResultSetsPrecedeEachStatement) {
    m_conn = connect({{"fake_result_sets", "true"}});
    ASSERT_TRUE(m_conn);
    auto rows = m_conn->QueryContext(platform::Context::background(), "SELECT 1; SELECT 2, 3");
    ASSERT_TRUE(rows) << rows.error().text();
    std::vector<std::size_t> aColumns;
    do {
        aColumns.push_back((*rows)->Columns()->size());
        readAll(**rows);
    } while ((*rows)->NextResultSet());
    EXPECT_FALSE((*rows)->Err());
    EXPECT_EQ(aColumns, (std::vector<std::size_t>{9, 1, 9, 2}));
}

// A CLOB column comes inline, or as a locator when the request asks the
// database to keep its LOBs; the locator bound to "SELECT ?" reads the text.
TEST_F(RequestsProgram, ClobsInlineAndThroughLocators) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const auto ctx = platform::Context::background();
    exec(*m_conn, "CREATE TABLE tc (k INTEGER, c CLOB)");
    exec(*m_conn, "INSERT INTO tc VALUES (1, ?)", {Value(std::string(3000, 'x'))});
    auto inlineRows = m_conn->QueryContext(ctx, "SELECT c FROM tc");
    ASSERT_TRUE(inlineRows) << inlineRows.error().text();
    auto got = readAll(**inlineRows);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0][0]), std::string(3000, 'x'));

    auto located = m_conn->QueryContext(
        ctx, "{fn quendral_values_on}{fn quendral_lobselect(S)}SELECT c FROM tc");
    ASSERT_TRUE(located) << located.error().text();
    ASSERT_TRUE((*located)->Next());
    std::vector<Value> row(1);
    ASSERT_TRUE((*located)->Scan(row));
    const auto* pLocator = row[0].typed<quendralsql::QuendralValue>();
    ASSERT_NE(pLocator, nullptr);
    EXPECT_EQ(pLocator->m_uCookedDataType, 424);
    auto text = m_conn->QueryContext(ctx, "SELECT ?", {row[0]});
    ASSERT_TRUE(text) << text.error().text();
    got = readAll(**text);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(platform::sql::toText(got[0][0]), std::string(3000, 'x'));
    EXPECT_TRUE((*located)->Close());
}

// Requests the driver cannot run fail clearly instead of passing.
TEST_F(RequestsProgram, RefusedCombinations) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const auto ctx = platform::Context::background();
    auto csv = m_conn->ExecContext(ctx, "{fn quendral_read_csv(/dev/null)}INSERT INTO t VALUES (?)",
                                   {Value(std::int32_t{1})});
    ASSERT_FALSE(csv);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(csv.error().text())), 540)
        << csv.error().text();
    // A bulk load of a table that does not exist fails with the database's
    // error of its prepare.
    auto fill = m_conn->ExecContext(ctx, "{fn quendral_require_bulkfill}INSERT INTO t VALUES (?)",
                                    {Value(std::int32_t{1})});
    ASSERT_FALSE(fill);
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(fill.error().text())), 3807)
        << fill.error().text();
}

// A text above the inline limit travels as a deferred LOB: the database asks
// for it and gets it in chunks the using-data limit allows.
TEST_F(RequestsProgram, LargeBoundTextIsUploadedInChunks) {
    restart({{"config", {{"MaxUsingDataSizeInBytes", 64100}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tl (k INTEGER, c CLOB)");
    std::string sBig(150000, 'a');
    for (std::size_t i = 0; i < sBig.size(); ++i)
        sBig[i] = static_cast<char>('a' + i % 26);
    exec(*m_conn, "INSERT INTO tl VALUES (1, ?)", {Value(sBig)});
    std::vector<std::size_t> aChunks;
    for (const auto& j : journal("Elicit"))
        aChunks.push_back(j["flavors"].size());
    EXPECT_EQ(aChunks, (std::vector<std::size_t>{1, 1, 2}));  // the last carries the end parcel
    auto rows = m_conn->QueryContext(platform::Context::background(), "SELECT c FROM tl");
    ASSERT_TRUE(rows) << rows.error().text();
    const auto got = readAll(**rows);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0][0]), sBig);
}

// A batch of 40,000 rows goes in three segments and reads back whole.
TEST_F(RequestsProgram, BatchGoesInSegments) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tb (k INTEGER, v VARCHAR(10))");
    std::vector<std::vector<Value>> aRows;
    for (std::int32_t i = 1; i <= 40000; ++i)
        aRows.push_back({Value(i), Value("r" + std::to_string(i))});
    exec(*m_conn, "INSERT INTO tb VALUES (?, ?)", {Value(platform::sql::makeBatch(aRows))});
    std::size_t uSegments = 0;
    for (const auto& t : startTexts())
        uSegments += t == "INSERT INTO tb VALUES (?, ?)" ? 1 : 0;
    EXPECT_EQ(uSegments, 3u);
    auto rows =
        m_conn->QueryContext(platform::Context::background(), "SELECT COUNT(*), SUM(k) FROM tb");
    ASSERT_TRUE(rows) << rows.error().text();
    const auto got = readAll(**rows);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0][0]), "40000");
    EXPECT_EQ(text(got[0][1]), "800020000");
}

// Three SELECTs exported to CSV files: out.csv, out_1.csv, out_2.csv, each
// with its header; a CSV file imported back into a table.
TEST_F(RequestsProgram, CsvExportAndImport) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const std::string sDir = m_sConfig + ".csv";
    std::filesystem::create_directories(sDir);
    exec(*m_conn, "CREATE TABLE te (k INTEGER, v VARCHAR(10))");
    exec(*m_conn, "INSERT INTO te VALUES (1, 'a'), (2, 'b,c')");
    auto exported =
        m_conn->ExecContext(platform::Context::background(),
                            "{fn quendral_write_csv(" + sDir +
                                "/out.csv)}SELECT k, v FROM te ORDER BY k; "
                                "SELECT v FROM te WHERE k = 2; SELECT k FROM te WHERE k = 1");
    ASSERT_TRUE(exported) << exported.error().text();
    auto slurp = [](const std::string& sPath) {
        std::ifstream in(sPath);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(slurp(sDir + "/out.csv"), "k,v\n1,a\n2,\"b,c\"\n");
    EXPECT_EQ(slurp(sDir + "/out_1.csv"), "v\n\"b,c\"\n");
    EXPECT_EQ(slurp(sDir + "/out_2.csv"), "k\n1\n");

    exec(*m_conn, "CREATE TABLE ti (k INTEGER, v VARCHAR(10))");
    exec(*m_conn, "{fn quendral_read_csv(" + sDir + "/out.csv)}INSERT INTO ti VALUES (?, ?)");
    auto rows =
        m_conn->QueryContext(platform::Context::background(), "SELECT k, v FROM ti ORDER BY k");
    ASSERT_TRUE(rows) << rows.error().text();
    const auto got = readAll(**rows);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[1][1]), "b,c");
    std::filesystem::remove_all(sDir);
}

// An export that is refused, by the driver or by the database, neither makes its file nor
// touches one that is there.
TEST_F(RequestsProgram, RefusedCsvExportLeavesTheFileAlone) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const std::string sDir = m_sConfig + ".refused";
    std::filesystem::create_directories(sDir);
    exec(*m_conn, "CREATE TABLE tr (k INTEGER)");
    const std::string sKept = sDir + "/kept.csv";
    { std::ofstream(sKept) << "k\n7\n"; }
    const struct {
        const char* sWhat;
        const char* sRefused;  // what follows the export's escape
    } aCases[] = {
        {"refused by the driver", "{fn quendral_logon_sequence_number}SELECT k FROM tr"},
        {"refused by the database", "SELECT k FROM no_such_table"},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        for (const std::string& sPath : {sKept, sDir + "/new.csv"}) {
            auto exported =
                m_conn->ExecContext(platform::Context::background(),
                                    "{fn quendral_write_csv(" + sPath + ")}" + c.sRefused);
            EXPECT_FALSE(exported) << sPath;
        }
        std::ifstream in(sKept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "k\n7\n");
        EXPECT_FALSE(std::filesystem::exists(sDir + "/new.csv"));
    }
    std::filesystem::remove_all(sDir);
}

}  // namespace
