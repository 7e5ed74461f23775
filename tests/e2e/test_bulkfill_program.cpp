// Bulk loads through the host interface (the exported go functions) against
// the quendral-testdb program: a 100,000-row batch dealt round robin over the
// data sessions, rows the database rejects reported by their number, a try
// load of values that do not fit their column run as an ordinary INSERT, a CSV
// file of 40,000 records, executions of one load with a column of NULLs alone
// before or after its values (stored as a plain batch INSERT stores them, for
// every kind of host value a column takes), the take-over of an orphaned
// load, the retry of a DDL statement the database answers with 2631,
// rollback, abort and a closing connection leaving the table as it was, and
// a load that waits for another session's writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/HostSession.h"

namespace {

using namespace e2e;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

constexpr const char* kInsert = "INSERT INTO bf VALUES (?, ?)";

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class BulkFillProgram : public RequestsProgram {
protected:
    std::string params(testsupport::ParamMap extra = {}) const {
        return testsupport::TestParams(std::move(extra))
            .loopback(static_cast<std::uint16_t>(m_server->dbsPort()))
            .logon(kUser, kPassword)
            .json();
    }

    std::unique_ptr<HostSession> host(testsupport::ParamMap extra = {}) {
        auto p = std::make_unique<HostSession>(params(std::move(extra)));
        EXPECT_TRUE(p->connected()) << p->error();
        return p;
    }

    // A host session with the empty table bf of the columns.
    std::unique_ptr<HostSession> hostWithTable(
        const std::string& sColumns = "a INTEGER, b VARCHAR(20)") {
        auto h = host();
        ok(*h, "CREATE TABLE bf (" + sColumns + ")");
        return h;
    }

    // The rows loaded into bf, over uSessions data sessions (0: the job's choice).
    static HostSession::Outcome load(HostSession& h, const std::vector<std::uint8_t>& abyRows,
                                     std::uint32_t uSessions = 0) {
        std::string sText = "{fn quendral_require_bulkfill}";
        if (uSessions)
            sText += "{fn quendral_sessions(" + std::to_string(uSessions) + ")}";
        return h.run(sText + kInsert, abyRows);
    }

    // An error's first line (its call stack left out).
    static std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

    static void ok(HostSession& h, const std::string& sText) {
        const auto out = h.run(sText);
        ASSERT_EQ(out.sError, "") << sText;
    }

    // Rows (k, "r<k>") for k = 1..uRows, the rows in asText given their own b.
    static std::vector<std::uint8_t> rows(
        std::uint32_t uRows, const std::map<std::uint32_t, std::string>& mapText = {}) {
        HostBindBuffer b;
        for (std::uint32_t k = 1; k <= uRows; ++k) {
            const auto it = mapText.find(k);
            b.row({HostValue::integer(static_cast<std::int32_t>(k)),
                   HostValue::text(it != mapText.end() ? it->second : "r" + std::to_string(k))});
        }
        return b.bytes();
    }

    static std::string one(HostSession& h, const std::string& sQuery) {
        const auto out = h.run(sQuery);
        EXPECT_EQ(out.sError, "") << sQuery;
        if (out.aRows.size() != 1 || out.aRows[0].empty() || !out.aRows[0][0])
            return "<no value>";
        return *out.aRows[0][0];
    }

    // The rows of a query, each its values joined by blanks, NULL as "-".
    static std::vector<std::string> rowTexts(HostSession& h, const std::string& sQuery) {
        const auto stored = h.run(sQuery);
        EXPECT_EQ(stored.sError, "") << sQuery;
        std::vector<std::string> asRows;
        for (const auto& aRow : stored.aRows) {
            std::string sRow;
            for (const auto& v : aRow)
                sRow += (sRow.empty() ? "" : " ") + v.value_or("-");
            asRows.push_back(sRow);
        }
        return asRows;
    }

    // The data requests of the data sessions (partition BULKFILL): per
    // connection, in order, the number of rows each carried.
    std::map<int, std::vector<int>> dataRequests() const {
        std::map<int, std::vector<int>> m;
        for (const auto& j : journal("Start"))
            if (upper(j.value("partition", "")) == "BULKFILL")
                m[j.value("conn", 0)].push_back(j.value("data_parcels", 0));
        return m;
    }

    std::vector<std::string> startsOf(int nConn) const {
        std::vector<std::string> a;
        for (const auto& j : journal("Start"))
            if (j.value("conn", 0) == nConn)
                a.push_back(j.value("text", ""));
        return a;
    }

    std::size_t countStarts(const std::string& sPart) const {
        std::size_t n = 0;
        for (const std::string& s : startTexts())
            n += s.find(sPart) != std::string::npos;
        return n;
    }
};

// 100,000 rows in one execution land, carried by four data sessions in
// several rounds (the request size limit holds a part of a session's rows),
// one row per session in turn: each session carries a quarter of the rows.
TEST_F(BulkFillProgram, ABatchOf100000RowsIsDealtRoundRobinOverTheDataSessions) {
    restart({{"config", {{"MaxRequestSizeInBytes", 200000}}}});
    auto h = hostWithTable();
    const auto out = load(*h, rows(100000), 4);
    ASSERT_EQ(out.sError, "");
    EXPECT_EQ(out.uActivityCount, 100000u);
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "100000");
    EXPECT_EQ(one(*h, "SELECT SUM(a) FROM bf"), "5000050000");
    EXPECT_EQ(one(*h, "SELECT b FROM bf WHERE a = 77777"), "r77777");

    const auto requests = dataRequests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& [nConn, anRows] : requests) {
        int nSum = 0;
        for (int n : anRows)
            nSum += n;
        EXPECT_EQ(nSum, 25000) << "connection " << nConn;
        EXPECT_GT(anRows.size(), 1u) << "connection " << nConn << " took its rows in one request";
    }
    // No error table is left behind and the table is free.
    EXPECT_NE(h->run("SELECT COUNT(*) FROM bf_ERR_1").sError, "");
}

// Without autocommit the job goes on over executions: the dealing goes on
// where the last execution stopped (4 sessions: 5 rows go to 1 2 3 4 1, the
// next 3 rows to 2 3 4), and a session with no row gets no request. COMMIT
// ({fn quendral_commit}) ends the load.
TEST_F(BulkFillProgram, TheDealingGoesOnAcrossExecutionsOfOneLoad) {
    auto h = hostWithTable();
    ok(*h, "{fn quendral_autocommit_off}");
    auto out = load(*h, rows(5), 4);
    ASSERT_EQ(out.sError, "");
    EXPECT_EQ(out.uActivityCount, 5u);
    HostBindBuffer more;
    for (std::int32_t k = 6; k <= 8; ++k)
        more.row({HostValue::integer(k), HostValue::text("r" + std::to_string(k))});
    out = load(*h, more.bytes(), 4);
    ASSERT_EQ(out.sError, "");
    EXPECT_EQ(out.uActivityCount, 3u);
    ok(*h, "{fn quendral_commit}");
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "8");

    const auto requests = dataRequests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::vector<int>> aPerSession;
    for (const auto& [nConn, anRows] : requests)
        aPerSession.push_back(anRows);
    EXPECT_EQ(aPerSession, (std::vector<std::vector<int>>{{2}, {1, 1}, {1, 1}, {1, 1}}));
}

// Rows the database rejects (a text that is no number of the column) are
// found in error table 1 by the number the job gave them, also past 65,535;
// the execution counts only the rows that landed and the others are reported.
TEST_F(BulkFillProgram, RejectedRowsAreReportedByTheirNumber) {
    auto h = hostWithTable("a INTEGER, b DECIMAL(8,1)");
    std::map<std::uint32_t, std::string> mapText;
    for (std::uint32_t k = 1; k <= 70000; ++k)
        mapText[k] = std::to_string(k) + ".5";
    mapText[7] = "seven";
    mapText[66000] = "sixty-six thousand";
    const auto out = load(*h, rows(70000, mapText), 3);
    ASSERT_EQ(out.sError, "");
    EXPECT_EQ(out.uActivityCount, 69998u);
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "69998");
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf WHERE a IN (7, 66000)"), "0");

    const auto errors =
        h->run(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kInsert);
    ASSERT_EQ(errors.sError, "");
    ASSERT_EQ(errors.aRows.size(), 1u);
    const std::string sErrors = errors.aRows[0][0].value_or("");
    for (const char* sRow : {"Batched row 7 failed", "Batched row 66000 failed"})
        EXPECT_NE(sErrors.find(std::string("BulkFill failed to insert 2 of 70000 batched rows. ") +
                               sRow + " to insert because of Quendral Database error 2620"),
                  std::string::npos)
            << sErrors;
}

// A value past the inline limit cannot go into a load (its sessions send rows inline
// only): the error names the job and the limit, and nothing is loaded.
TEST_F(BulkFillProgram, AValueTooLongToBeSentInlineNamesTheJobAndTheLimit) {
    auto h = hostWithTable("a INTEGER, b VARCHAR(64000)");
    HostBindBuffer b;
    b.row({HostValue::integer(1), HostValue::text("short")});
    b.row({HostValue::integer(2), HostValue::text(std::string(40000, 'x'))});
    const auto out = load(*h, b.bytes());
    ASSERT_NE(out.sError, "");
    const std::string sFirst = firstLine(out.sError);
    EXPECT_EQ(quendralsql::getErrorCode(out.sError), quendralsql::kErrValueTooLongInline)
        << out.sError;
    for (const char* pcPart :
         {"Parameter 2 is too long to be sent inline", "VARCHAR value of 40000 bytes",
          "limit of 32000 bytes", "the BulkFill job of table \"DBC\".\"bf\""})
        EXPECT_NE(upper(sFirst).find(upper(pcPart)), std::string::npos) << pcPart << ": " << sFirst;
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "0");
}

// A bound value whose type does not fit its column (a number bound to a
// VARCHAR column) makes a try load give up with warning 527: the request
// runs as an ordinary INSERT of the caller's values, one row as a batch.
TEST_F(BulkFillProgram, ATryLoadOfValuesThatDoNotFitRunsAsAnOrdinaryInsert) {
    constexpr const char* kTryInsert = "{fn quendral_try_bulkfill}INSERT INTO bf VALUES (?)";
    struct Case {
        const char* sWhat;
        std::vector<HostValue> aValues;
        std::vector<std::string> asStored;
    };
    const Case aCases[] = {
        {"one INTEGER", {HostValue::integer(41)}, {"41"}},
        {"two INTEGER", {HostValue::integer(41), HostValue::integer(42)}, {"41", "42"}},
        {"one FLOAT", {HostValue::floating(2.5)}, {"2.5"}},
        {"two FLOAT", {HostValue::floating(2.5), HostValue::floating(-0.25)}, {"-0.25", "2.5"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        auto h = hostWithTable("a VARCHAR(20)");
        HostBindBuffer b;
        for (const HostValue& v : c.aValues)
            b.row({v});
        const auto out = h->run(kTryInsert, b.bytes());
        ASSERT_EQ(out.sError, "");
        EXPECT_EQ(out.uActivityCount, c.aValues.size());
        const auto stored = h->run("SELECT a FROM bf ORDER BY a");
        ASSERT_EQ(stored.sError, "");
        std::vector<std::string> asStored;
        for (const auto& row : stored.aRows)
            asStored.push_back(row.at(0).value_or("<null>"));
        EXPECT_EQ(asStored, c.asStored);
        const auto warnings =
            h->run("{fn quendral_nativesql}{fn quendral_get_warnings}INSERT INTO bf VALUES (?)");
        ASSERT_EQ(warnings.sError, "");
        ASSERT_EQ(warnings.aRows.size(), 1u);
        EXPECT_NE(warnings.aRows[0].at(0).value_or("").find("527"), std::string::npos)
            << warnings.aRows[0].at(0).value_or("<null>");
        ok(*h, "DROP TABLE bf");
    }
}

// A CSV file of 40,000 records (and a header line) loads in one execution;
// every field travels as a VARCHAR and becomes the column's type.
TEST_F(BulkFillProgram, ACsvFileOf40000RecordsLoads) {
    const std::string sFile = m_sJournal + ".csv";
    {
        std::ofstream f(sFile);
        f << "a,b\n";
        for (int k = 1; k <= 40000; ++k)
            f << k << ",c" << k << "\n";
    }
    auto h = host();
    ok(*h, "CREATE TABLE bc (a INTEGER, b VARCHAR(20))");
    const auto out = h->run("{fn quendral_require_bulkfill}{fn quendral_read_csv(" + sFile +
                            ")}INSERT INTO bc VALUES (?, ?)");
    std::filesystem::remove(sFile);
    ASSERT_EQ(out.sError, "");
    EXPECT_EQ(out.uActivityCount, 40000u);
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bc"), "40000");
    EXPECT_EQ(one(*h, "SELECT SUM(a) FROM bc"), "800020000");
    EXPECT_EQ(one(*h, "SELECT b FROM bc WHERE a = 39999"), "c39999");
}

// Without autocommit, the executions of one load share the data sessions' bind
// types. A column that holds only NULLs in an execution (a batch, or a
// single row) loads with whatever type the sessions hold, and a column of
// NULLs alone in the first execution takes the type of its first values. A
// value of another type than the sessions hold since is still refused with
// 515, and the rows loaded before it stay.
TEST_F(BulkFillProgram, AColumnOfNullsLoadsWithTheTypeTheDataSessionsHold) {
    constexpr const char* kNullsInsert =
        "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}INSERT INTO bn VALUES (?, ?, ?)";
    const HostValue null = HostValue::null();
    const auto row = [](std::int32_t nId, HostValue i, const std::string& s) {
        return std::vector<HostValue>{HostValue::integer(nId), std::move(i), HostValue::text(s)};
    };
    const auto n = [](std::int32_t k) { return HostValue::integer(k); };
    struct Case {
        const char* sWhat;
        std::vector<std::vector<std::vector<HostValue>>> aaaExecutions;
        std::vector<std::string> asTable;  // "id i s" by id, NULL as "-"
    };
    const Case aCases[] = {
        {"values, then NULLs",
         {{row(1, n(10), "a"), row(2, n(20), "b")},
          {row(3, null, "c"), row(4, null, "d")},
          {row(5, null, "e")}},
         {"1 10 a", "2 20 b", "3 - c", "4 - d", "5 - e"}},
        {"NULLs, then values",
         {{row(1, null, "a"), row(2, null, "b")},
          {row(3, n(30), "c"), row(4, n(40), "d")},
          {row(5, n(50), "e")},
          {row(6, null, "f"), row(7, n(70), "g")}},
         {"1 - a", "2 - b", "3 30 c", "4 40 d", "5 50 e", "6 - f", "7 70 g"}},
        {"a single NULL, then values",
         {{row(1, null, "a")}, {row(2, n(20), "b"), row(3, null, "c")}},
         {"1 - a", "2 20 b", "3 - c"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        restart(nlohmann::json::object());
        auto h = host();
        ok(*h, "CREATE TABLE bn (id INTEGER, i INTEGER, s VARCHAR(8))");
        ok(*h, "{fn quendral_autocommit_off}");
        for (const auto& aaRows : c.aaaExecutions) {
            HostBindBuffer b;
            for (const auto& aRow : aaRows)
                b.row(aRow);
            const auto out = h->run(kNullsInsert, b.bytes());
            ASSERT_EQ(out.sError, "");
            EXPECT_EQ(out.uActivityCount, aaRows.size());
        }
        // A text where the sessions hold INTEGER, in a batch and alone.
        for (const auto& aaRows :
             {std::vector<std::vector<HostValue>>{row(8, null, "h"),
                                                  row(9, HostValue::text("9"), "i")},
              std::vector<std::vector<HostValue>>{row(8, HostValue::text("9"), "h")}}) {
            HostBindBuffer b;
            for (const auto& aRow : aaRows)
                b.row(aRow);
            const auto refused = h->run(kNullsInsert, b.bytes());
            EXPECT_NE(refused.sError.find("[Error 515] Bound parameter 2 type VARCHAR (448) "
                                          "differs from expected type INTEGER (496)"),
                      std::string::npos)
                << refused.sError;
        }
        ok(*h, "{fn quendral_commit}");
        EXPECT_EQ(rowTexts(*h, "SELECT id, i, s FROM bn ORDER BY id"), c.asTable);
        EXPECT_NE(h->run("SELECT COUNT(*) FROM bn_ERR_1").sError, "");
    }
}

// One column of a load and of a plain batch INSERT fed the same host
// values: the value kind of each (host kind, column type) pair in every
// order of NULLs and values over the executions of one load. A column that
// held only NULLs so far takes the type of its first values, so the load
// stores what the batch INSERT stores.
struct KindIntoColumn {
    const char* sColumn;  // the column's declared type
    HostValue first;      // the two values the executions bind
    HostValue second;
};

const KindIntoColumn kKindsIntoColumns[] = {
    {"INTEGER", HostValue::integer(30), HostValue::integer(-7)},
    {"SMALLINT", HostValue::integer(30), HostValue::integer(-7)},
    {"BYTEINT", HostValue::integer(30), HostValue::integer(-7)},
    {"BIGINT", HostValue::integer(30), HostValue::integer(2147483647)},
    {"DECIMAL(10,2)", HostValue::integer(30), HostValue::integer(-7)},
    {"FLOAT", HostValue::integer(30), HostValue::integer(-7)},
    {"BIGINT", HostValue::bigint(1099511627776), HostValue::bigint(-5)},
    {"INTEGER", HostValue::bigint(30), HostValue::bigint(-5)},
    {"FLOAT", HostValue::floating(2.5), HostValue::floating(-0.125)},
    {"DECIMAL(10,2)", HostValue::floating(2.5), HostValue::floating(1.25)},
    {"VARCHAR(8)", HostValue::text("x"), HostValue::text("yy")},
    {"CHAR(4)", HostValue::text("x"), HostValue::text("yy")},
    {"INTEGER", HostValue::text("30"), HostValue::text("-7")},
    {"DECIMAL(10,2)", HostValue::text("2.5"), HostValue::text("-1.25")},
    {"DATE", HostValue::text("2024-02-29"), HostValue::text("1999-12-31")},
    {"DECIMAL(10,2)", HostValue::counted('M', "2.5"), HostValue::counted('M', "-1.25")},
    {"NUMBER(10,3)", HostValue::counted('M', "2.5"), HostValue::counted('M', "-1.25")},
    {"DATE", HostValue::counted('U', "2024-02-29"), HostValue::counted('U', "1999-12-31")},
    {"TIMESTAMP(0)", HostValue::counted('X', "2024-02-29 10:11:12"),
     HostValue::counted('X', "1999-12-31 23:59:59")},
    {"TIMESTAMP(0)", HostValue::text("2024-02-29 10:11:12"),
     HostValue::text("1999-12-31 23:59:59")},
    {"TIME(0)", HostValue::counted('V', "10:11:12"), HostValue::counted('V', "23:59:59")},
};

class BulkFillNullsProgram : public BulkFillProgram {
protected:
    static constexpr const char* kLoad =
        "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}INSERT INTO bf VALUES (?, ?, ?)";
    static constexpr const char* kPlain = "INSERT INTO bi VALUES (?, ?, ?)";

    // The executions of an order: per execution its rows, each the value
    // it binds to the column (0 NULL, 1 the first value, 2 the second).
    using Order = std::vector<std::vector<int>>;

    // Rows (id, value, "r<id>"), ids counting on from *pnId.
    static std::vector<std::uint8_t> hostRows(const std::vector<HostValue>& aValues,
                                              std::int32_t* pnId) {
        HostBindBuffer b;
        for (const HostValue& v : aValues) {
            const std::int32_t nId = ++*pnId;
            b.row({HostValue::integer(nId), v, HostValue::text("r" + std::to_string(nId))});
        }
        return b.bytes();
    }
    static std::vector<std::uint8_t> hostRows(const KindIntoColumn& c,
                                              const std::vector<int>& anValues,
                                              std::int32_t* pnId) {
        std::vector<HostValue> aValues;
        for (const int n : anValues)
            aValues.push_back(n == 0 ? HostValue::null() : n == 1 ? c.first : c.second);
        return hostRows(aValues, pnId);
    }

    // The table's rows as "id v s" by id, NULL as "-".
    static std::vector<std::string> content(HostSession& h, const std::string& sTable) {
        return rowTexts(h, "SELECT id, v, s FROM " + sTable + " ORDER BY id");
    }

    // Tables bf (loaded) and bi (plain INSERT) with a column v of the type.
    static void createTables(HostSession& h, const std::string& sColumn) {
        for (const char* sTable : {"bf", "bi"})
            ok(h, std::string("CREATE TABLE ") + sTable + " (id INTEGER, v " + sColumn +
                      ", s VARCHAR(8))");
    }

    static void dropTables(HostSession& h) {
        ok(h, "DROP TABLE bf");
        ok(h, "DROP TABLE bi");
    }

    // For every pair of kKindsIntoColumns and every order: the executions
    // as plain batch INSERTs into bi, then as one load into bf; both tables
    // hold the same rows.
    void expectLoadStoresWhatABatchInsertStores(
        const std::vector<std::pair<const char*, Order>>& aOrders) {
        auto h = host();
        for (const KindIntoColumn& c : kKindsIntoColumns) {
            for (const auto& [sOrder, order] : aOrders) {
                SCOPED_TRACE(std::string(1, c.first.cLetter) + " into " + c.sColumn + ", " +
                             sOrder);
                createTables(*h, c.sColumn);
                std::int32_t nId = 0;
                for (const auto& anValues : order)
                    EXPECT_EQ(firstLine(h->run(kPlain, hostRows(c, anValues, &nId)).sError), "");
                ok(*h, "{fn quendral_autocommit_off}");
                nId = 0;
                for (const auto& anValues : order) {
                    const auto loaded = h->run(kLoad, hostRows(c, anValues, &nId));
                    EXPECT_EQ(firstLine(loaded.sError), "");
                    EXPECT_EQ(loaded.uActivityCount, anValues.size());
                }
                ok(*h, "{fn quendral_commit}");
                ok(*h, "{fn quendral_autocommit_on}");
                const std::vector<std::string> asInserted = content(*h, "bi");
                // Both values stored by the plain INSERT: the comparison is about them.
                EXPECT_EQ(asInserted.size(), static_cast<std::size_t>(nId));
                EXPECT_EQ(std::count_if(asInserted.begin(), asInserted.end(),
                                        [](const std::string& s) {
                                            return s.find(" - ") == std::string::npos;
                                        }),
                          2);
                EXPECT_EQ(content(*h, "bf"), asInserted);
                dropTables(*h);
            }
        }
    }
};

TEST_F(BulkFillNullsProgram, ALoadStoresWhatABatchInsertStoresWhenNullsComeFirst) {
    expectLoadStoresWhatABatchInsertStores({
        {"NULLs, then values", {{0, 0}, {1, 0}, {2}}},
        {"a single NULL, then values", {{0}, {1}, {0, 2}}},
    });
}

TEST_F(BulkFillNullsProgram, ALoadStoresWhatABatchInsertStoresWhenValuesComeFirst) {
    expectLoadStoresWhatABatchInsertStores({
        {"values, then NULLs", {{1}, {0, 0}, {2, 0}}},
        {"NULLs and values in one execution", {{0, 1}, {0}, {2, 0}}},
    });
}

// A value that does not fit its column, bound after executions that held
// only NULLs in it, gets the database error the plain INSERT gets: the load
// reports the row by the code, loads the other rows, and stores what the
// plain INSERTs stored. The value is a text that is no number of the column,
// or a number past the column's range (2616), each at the other bound too.
TEST_F(BulkFillNullsProgram, AValueThatDoesNotFitGetsTheErrorOfThePlainInsert) {
    const KindIntoColumn aCases[] = {
        {"INTEGER", HostValue::text("seven"), HostValue::text("7")},
        {"SMALLINT", HostValue::text("100000"), HostValue::text("7")},
        {"DECIMAL(10,2)", HostValue::text("123456789.5"), HostValue::text("7.5")},
        {"BYTEINT", HostValue::integer(-129), HostValue::integer(127)},
        {"SMALLINT", HostValue::integer(32768), HostValue::integer(-32768)},
        {"INTEGER", HostValue::bigint(-2147483649), HostValue::bigint(2147483647)},
        {"DECIMAL(10,2)", HostValue::floating(123456789.5), HostValue::floating(-99999999.99)},
        {"DECIMAL(10,2)", HostValue::counted('M', "-100000000"),
         HostValue::counted('M', "99999999.99")},
        {"NUMBER(10,3)", HostValue::counted('M', "12345678.5"),
         HostValue::counted('M', "-9999999.999")},
    };
    const Order order = {{0, 0}, {1}, {2}};
    const std::regex plainCode(R"(\[Quendral Database\] \[Error (\d+)\])");
    const std::regex loadCode(R"(because of Quendral Database error (\d+))");
    auto h = host();
    for (const KindIntoColumn& c : aCases) {
        SCOPED_TRACE(std::string(1, c.first.cLetter) + " into " + c.sColumn);
        createTables(*h, c.sColumn);
        std::vector<std::string> asPlainErrors;
        std::int32_t nId = 0;
        for (const auto& anValues : order)
            asPlainErrors.push_back(firstLine(h->run(kPlain, hostRows(c, anValues, &nId)).sError));
        std::smatch plain;
        ASSERT_TRUE(std::regex_search(asPlainErrors[1], plain, plainCode)) << asPlainErrors[1];
        ok(*h, "{fn quendral_autocommit_off}");
        nId = 0;
        for (const auto& anValues : order) {
            const auto loaded = h->run(kLoad, hostRows(c, anValues, &nId));
            EXPECT_EQ(firstLine(loaded.sError), "");
            EXPECT_EQ(loaded.uActivityCount, &anValues == &order[1] ? 0u : anValues.size());
            if (&anValues != &order[1])
                continue;
            const auto errors =
                h->run(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kLoad);
            ASSERT_EQ(errors.sError, "");
            ASSERT_EQ(errors.aRows.size(), 1u);
            const std::string sErrors = errors.aRows[0].at(0).value_or("");
            std::smatch loadedCode;
            ASSERT_TRUE(std::regex_search(sErrors, loadedCode, loadCode)) << sErrors;
            EXPECT_EQ(loadedCode[1], plain[1]) << sErrors << "\n" << asPlainErrors[1];
        }
        ok(*h, "{fn quendral_commit}");
        ok(*h, "{fn quendral_autocommit_on}");
        EXPECT_EQ(content(*h, "bf"), content(*h, "bi"));
        EXPECT_EQ(content(*h, "bf").size(), 3u);
        dropTables(*h);
    }
}

// Once an execution bound values to a column, the data sessions hold their
// type: a later value of another type is refused with 515 (nothing of that
// execution is sent), whether NULLs came before the first values or after.
TEST_F(BulkFillNullsProgram, AChangeOfTypeAfterAnExecutionWithValuesIsRefused) {
    const HostValue null = HostValue::null();
    const HostValue i = HostValue::integer(3);
    struct Case {
        const char* sWhat;
        std::vector<std::vector<HostValue>> aaLoaded;  // executions that load
        std::vector<HostValue> aRefused;               // then one that is refused
        const char* sError;
    };
    const Case aCases[] = {
        {"NULLs, values, then a BIGINT",
         {{null, null}, {i, null}},
         {null, HostValue::bigint(4)},
         "type BIGINT (600) differs from expected type INTEGER (496)"},
        {"values, NULLs, then a BIGINT",
         {{i}, {null, null}},
         {HostValue::bigint(4)},
         "type BIGINT (600) differs from expected type INTEGER (496)"},
        {"NULLs, values, NULLs, then a text",
         {{null}, {i}, {null}},
         {HostValue::text("4"), null},
         "type VARCHAR (448) differs from expected type INTEGER (496)"},
    };
    auto h = host();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        createTables(*h, "SMALLINT");
        ok(*h, "{fn quendral_autocommit_off}");
        std::int32_t nId = 0;
        std::size_t uLoaded = 0;
        for (const auto& aValues : c.aaLoaded) {
            EXPECT_EQ(firstLine(h->run(kLoad, hostRows(aValues, &nId)).sError), "");
            uLoaded += aValues.size();
        }
        const auto refused = h->run(kLoad, hostRows(c.aRefused, &nId));
        EXPECT_NE(firstLine(refused.sError)
                      .find(std::string("[Error 515] Bound parameter 2 ") + c.sError),
                  std::string::npos)
            << firstLine(refused.sError);
        ok(*h, "{fn quendral_commit}");
        ok(*h, "{fn quendral_autocommit_on}");
        EXPECT_EQ(content(*h, "bf").size(), uLoaded);
        dropTables(*h);
    }
}

// TIME and TIMESTAMP values, with and without a time zone, whose fractional
// digits (0, 1, 3 or 6) differ from their column's scale (0, 3 or 6): a load
// stores what a plain batch INSERT of the same rows stores, every row lands
// and no row is reported refused. Columns v0, v1, v3 and v6 hold values of
// that many digits; column m mixes them over the rows, and a NULL.
TEST_F(BulkFillProgram, TimeValuesOfAnyScaleLoadAsABatchInsertStoresThem) {
    struct TimeType {
        const char* sType;   // the column type, "(s)" where its scale goes
        char cLetter;        // the host letter of its values
        const char* sWhole;  // a value without fraction, %s where the seconds go
        const char* sZone;   // what follows the fraction
    };
    const TimeType aTypes[] = {
        {"TIMESTAMP(s)", 'X', "2024-02-29 10:11:", ""},
        {"TIME(s)", 'V', "10:11:", ""},
        {"TIMESTAMP(s) WITH TIME ZONE", 'Y', "1999-12-31 23:59:", "+05:30"},
        {"TIME(s) WITH TIME ZONE", 'W', "23:59:", "-08:00"},
    };
    const char* const asFractions[] = {"", ".5", ".125", ".654321"};
    constexpr const char* kColumns = "id, v0, v1, v3, v6, m";
    auto h = host();
    for (const TimeType& t : aTypes) {
        for (const int nScale : {0, 3, 6}) {
            std::string sType = t.sType;
            sType.replace(sType.find('s'), 1, std::to_string(nScale));
            SCOPED_TRACE(sType);
            for (const char* sTable : {"bf", "bi"})
                ok(*h, std::string("CREATE TABLE ") + sTable + " (id INTEGER, v0 " + sType +
                           ", v1 " + sType + ", v3 " + sType + ", v6 " + sType + ", m " + sType +
                           ")");
            const auto value = [&](int nSecond, int nFraction) {
                return HostValue::counted(t.cLetter, t.sWhole + std::to_string(10 + nSecond) +
                                                         asFractions[nFraction] + t.sZone);
            };
            HostBindBuffer b;
            for (int r = 0; r < 3; ++r)
                b.row({HostValue::integer(r + 1), value(r, 0), value(r, 1), value(r, 2),
                       value(r, 3), r == 2 ? HostValue::null() : value(r, r == 0 ? 0 : 3)});
            const auto inserted = h->run("INSERT INTO bi VALUES (?, ?, ?, ?, ?, ?)", b.bytes());
            ASSERT_EQ(inserted.sError, "");
            constexpr const char* kLoadTimes =
                "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}"
                "INSERT INTO bf VALUES (?, ?, ?, ?, ?, ?)";
            const auto loaded = h->run(kLoadTimes, b.bytes());
            ASSERT_EQ(loaded.sError, "");
            EXPECT_EQ(loaded.uActivityCount, 3u);
            const auto errors =
                h->run(std::string("{fn quendral_nativesql}{fn quendral_get_errors}") + kLoadTimes);
            ASSERT_EQ(errors.sError, "");
            EXPECT_EQ(firstLine(errors.aRows.at(0).at(0).value_or("")), "");
            // What the column holds: the fraction filled with zeros or cut to its scale.
            const auto stored = [&](int nSecond, int nFraction) {
                std::string sDigits = asFractions[nFraction];
                sDigits = sDigits.empty() ? "" : sDigits.substr(1);
                sDigits.resize(static_cast<std::size_t>(nScale), '0');
                return t.sWhole + std::to_string(10 + nSecond) + (nScale ? "." : "") + sDigits +
                       t.sZone;
            };
            std::vector<std::string> asExpected;
            for (int r = 0; r < 3; ++r)
                asExpected.push_back(std::to_string(r + 1) + " " + stored(r, 0) + " " +
                                     stored(r, 1) + " " + stored(r, 2) + " " + stored(r, 3) + " " +
                                     (r == 2 ? "-" : stored(r, r == 0 ? 0 : 3)));
            const auto asInserted =
                rowTexts(*h, std::string("SELECT ") + kColumns + " FROM bi ORDER BY id");
            EXPECT_EQ(asInserted, asExpected);
            EXPECT_EQ(rowTexts(*h, std::string("SELECT ") + kColumns + " FROM bf ORDER BY id"),
                      asInserted);
            ok(*h, "DROP TABLE bf");
            ok(*h, "DROP TABLE bi");
        }
    }
}

// A load whose sessions ended without END LOADING holds the table. The next
// load takes it over (BEGIN LOADING of the orphaned load), throws away what
// it held, and loads its own rows.
TEST_F(BulkFillProgram, AnOrphanedLoadIsTakenOverAndCleared) {
    auto h = hostWithTable();
    {
        // A session that starts a logon sequence and begins loading, then
        // goes away.
        auto orphan = host({{"connect_function", "1"}});
        ok(*orphan,
           "BEGIN LOADING \"DBC\".\"bf\" ERRORFILES \"DBC\".\"bf_ERR_1\", \"DBC\".\"bf_ERR_2\"");
        EXPECT_EQ(orphan->close(), "");
    }
    const auto held = h->run("SELECT COUNT(*) FROM bf");
    EXPECT_NE(held.sError.find("2652"), std::string::npos) << held.sError;

    const auto out = load(*h, rows(10));
    ASSERT_EQ(out.sError, "");
    EXPECT_EQ(out.uActivityCount, 10u);
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "10");
    // Two BEGIN LOADING of the job: the take-over and the job's own load.
    EXPECT_EQ(countStarts("BEGIN LOADING"), 3u);
    EXPECT_GE(countStarts("DELETE"), 1u);
}

// DDL on the error tables that the database answers with 2631 (a deadlock)
// is tried again after a pause, and the load goes on.
TEST_F(BulkFillProgram, ADdlStatementAnsweredWith2631IsTriedAgain) {
    restart({{"rules",
              {{{"kind", "Start"},
                {"text_contains", "DROP TABLE"},
                {"action", "error"},
                {"code", 2631},
                {"message", "Transaction ABORTed due to deadlock."},
                {"times", 1}}}}});
    auto h = hostWithTable();
    const auto out = load(*h, rows(20));
    ASSERT_EQ(out.sError, "");
    EXPECT_EQ(out.uActivityCount, 20u);
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "20");
    std::vector<std::string> aDrops;
    for (const std::string& s : startTexts())
        if (s.find("DROP TABLE") != std::string::npos)
            aDrops.push_back(s);
    ASSERT_GE(aDrops.size(), 2u);
    EXPECT_EQ(aDrops[0], aDrops[1]) << "the refused DROP comes again";
}

// A load that is rolled back (ROLLBACK, ABORT) or whose connection closes
// leaves the table as it was: empty, free, and without error tables.
TEST_F(BulkFillProgram, RollbackAbortAndCloseLeaveTheTableAsItWas) {
    for (const char* sEnd : {"ROLLBACK", "ABORT", "<close>"}) {
        SCOPED_TRACE(sEnd);
        restart(nlohmann::json::object());
        auto h = hostWithTable();
        ok(*h, "{fn quendral_autocommit_off}");
        const auto out = load(*h, rows(1000), 2);
        ASSERT_EQ(out.sError, "");
        EXPECT_EQ(out.uActivityCount, 1000u);
        if (std::string(sEnd) == "<close>") {
            EXPECT_EQ(h->close(), "");
            h = host();
        } else {
            // The application's own transaction, if any, ends with it.
            (void)h->run(sEnd);
        }
        EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "0");
        EXPECT_NE(h->run("SELECT COUNT(*) FROM bf_ERR_1").sError, "");
        EXPECT_NE(h->run("SELECT COUNT(*) FROM bf_ERR_2").sError, "");
        // The table takes a new load.
        ok(*h, "{fn quendral_autocommit_on}");
        const auto again = load(*h, rows(3));
        ASSERT_EQ(again.sError, "");
        EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "3");
    }
}

// Another session's open write transaction while a load begins (its BEGIN LOADING makes the
// error tables) or ends (the commit that sends END LOADING, autocommit off): SQLite has one
// writer, and the load waits for the other transaction as a database waits for a lock. The
// other commits within the wait: the load goes on and its rows are in the table. It holds on
// past the wait at the beginning: the load fails with the database's lock error and nothing
// holds the table. It holds on past every try of END LOADING: the commit fails with that
// error and says the table is still held, which it is (2652), none of the load's rows in it;
// once the other has let go, the next BulkFill job of the table takes the load over.
TEST_F(BulkFillProgram, ALoadWaitsForAnotherWriter) {
    struct Case {
        const char* sName;
        bool bAtTheEnd;      // else at its beginning
        bool bOtherCommits;  // a second after the load reached the step
        std::uint32_t uLockWaitMs;
    };
    const Case aCases[] = {
        {"the beginning waits for a writer that commits", false, true, 60000},
        {"the end waits for a writer that commits", true, true, 60000},
        {"the end waits past the lock wait", true, false, 2000},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        restart({{"lock_wait_ms", c.uLockWaitMs}});
        auto h = hostWithTable();
        ok(*h, "CREATE TABLE other (n INTEGER)");
        auto other = host();
        ok(*other, "{fn quendral_autocommit_off}");
        std::thread committer;
        const auto holdWrites = [&] {
            ok(*other, "INSERT INTO other VALUES (1)");  // holds the writes from here on
            if (c.bOtherCommits) {
                committer = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    ok(*other, "COMMIT");
                });
            }
        };
        HostSession::Outcome out;
        if (c.bAtTheEnd) {
            ok(*h, "{fn quendral_autocommit_off}");
            ASSERT_EQ(firstLine(load(*h, rows(1000), 2).sError), "");
            holdWrites();
            out = h->run("{fn quendral_commit}");
        } else {
            holdWrites();
            out = load(*h, rows(1000), 2);
        }
        if (committer.joinable())
            committer.join();
        if (c.bOtherCommits) {
            EXPECT_EQ(firstLine(out.sError), "");
            EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM bf"), "1000");
            EXPECT_EQ(h->close(), "");
        } else {
            EXPECT_NE(out.sError.find("[Error 2631] Transaction ABORTed due to deadlock: another "
                                      "session's transaction held the database's write lock"),
                      std::string::npos)
                << firstLine(out.sError);
            EXPECT_NE(out.sError.find("could not end the load of table"), std::string::npos)
                << out.sError;
            (void)h->close();
            // the load stands as it was while the other still holds its writes
            auto after = host();
            EXPECT_NE(after->run("SELECT COUNT(*) FROM bf").sError.find("[Error 2652]"),
                      std::string::npos);
            ok(*other, "ROLLBACK");
            EXPECT_EQ(firstLine(load(*after, rows(3), 2).sError), "");
            EXPECT_EQ(one(*after, "SELECT COUNT(*) FROM bf"), "3");
        }
    }
}

}  // namespace
