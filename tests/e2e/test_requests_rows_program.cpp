// Rows read through the generic layer while the driver reuses its row
// storage and the reply buffers: values the caller keeps never change. Rows
// split over parcels come whole among ordinary ones, in a plain SELECT and
// in a bulk export; a damaged reply fails the fetch.
#include <set>

#include "quendralsql/QuendralValue.h"
#include "requests_program.h"

namespace {

using e2e::RequestsProgram;
using e2e::text;
using platform::sql::Value;

// Enough rows for many Continue replies at the small message limit.
constexpr int kRows = 3000;

std::string note(int i) {
    return "note-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 40), 'x');
}

// A value of uBytes bytes that names its row: the id, then the fill.
std::string filled(int nId, char c, std::size_t uBytes) {
    std::string s = std::to_string(nId) + c;
    s.resize(std::max(uBytes, s.size()), c);
    return s;
}

// The rows of a query, read whole, and the fetch's error.
struct Fetched {
    std::vector<std::vector<Value>> aRows;
    std::string sError;
};
Fetched fetch(platform::sql::Conn& conn, const std::string& sSQL) {
    Fetched f;
    auto rows = conn.QueryContext(platform::Context::background(), sSQL);
    if (!rows) {
        f.sError = rows.error().text();
        return f;
    }
    auto cols = (*rows)->Columns();
    if (!cols) {
        f.sError = cols.error().text();
        return f;
    }
    while ((*rows)->Next()) {
        std::vector<Value> row(cols->size());
        if (auto st = (*rows)->Scan(row); !st) {
            f.sError = st.error().text();
            return f;
        }
        f.aRows.push_back(std::move(row));
    }
    if ((*rows)->Err())
        f.sError = (*rows)->Err()->text();
    return f;
}

}  // namespace

// Typed values (their bytes are slices of the reply) and native values of
// every row are kept while the rows go on, across many replies: at the end
// each kept value still holds its own row. ReadRow sees the same values as
// Scan.
TEST_F(RequestsProgram, KeptValuesOutliveLaterRowsAndReplies) {
    for (const char* sTyped : {"true", "false"}) {
        SCOPED_TRACE(sTyped);
        m_conn = connect({{"quendral_values", sTyped}, {"max_message_body", "65000"}});
        ASSERT_TRUE(m_conn);
        const std::string sTable = std::string("kept_") + sTyped;
        exec(*m_conn, "CREATE TABLE " + sTable + " (k INTEGER, v VARCHAR(64))");
        exec(*m_conn, "INSERT INTO " + sTable +
                          " WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c "
                          "WHERE n < " +
                          std::to_string(kRows - 1) +
                          ") SELECT n, 'note-' || n || '-' || substr('" + std::string(40, 'x') +
                          "', 1, n % 40) FROM c");
        auto rows = m_conn->QueryContext(platform::Context::background(),
                                         "SELECT k, v FROM " + sTable + " ORDER BY k");
        ASSERT_TRUE(rows) << rows.error().text();
        std::vector<std::vector<Value>> aKept;
        std::set<const void*> aTypedAddresses;
        while ((*rows)->Next()) {
            std::vector<Value> row(2);
            ASSERT_TRUE((*rows)->Scan(row));
            std::vector<std::string> asRead;
            ASSERT_TRUE((*rows)->ReadRow([&](std::span<const Value> a) {
                for (const Value& v : a)
                    asRead.push_back(text(v));
            }));
            ASSERT_EQ(asRead, (std::vector<std::string>{text(row[0]), text(row[1])}));
            if (const auto* p = row[1].typed<quendralsql::QuendralValue>())
                aTypedAddresses.insert(p);
            aKept.push_back(std::move(row));
        }
        ASSERT_FALSE((*rows)->Err()) << (*rows)->Err()->text();
        ASSERT_EQ(aKept.size(), static_cast<std::size_t>(kRows));
        for (int i = 0; i < kRows; ++i) {
            EXPECT_EQ(text(aKept[i][0]), std::to_string(i));
            EXPECT_EQ(text(aKept[i][1]), note(i));
        }
        // Held typed values are never written over by a later row.
        if (std::string(sTyped) == "true") {
            EXPECT_EQ(aTypedAddresses.size(), static_cast<std::size_t>(kRows));
        }
        auto pDb = m_db;
        m_conn.reset();
        (void)pDb->Close();
        m_db.reset();
    }
}

// Rows read without keeping anything: the same values row after row, and a
// Scan after the end reports that there is no row.
TEST_F(RequestsProgram, ReadRowFollowsTheCursor) {
    m_conn = connect({{"quendral_values", "true"}, {"max_message_body", "65000"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE walk (k INTEGER, v VARCHAR(64))");
    for (int i = 0; i < 3; ++i)
        exec(*m_conn, "INSERT INTO walk VALUES (?, ?)", {Value(std::int32_t{i}), Value(note(i))});
    auto rows =
        m_conn->QueryContext(platform::Context::background(), "SELECT k, v FROM walk ORDER BY k");
    ASSERT_TRUE(rows) << rows.error().text();
    int n = 0;
    while ((*rows)->Next()) {
        std::vector<std::string> as;
        ASSERT_TRUE((*rows)->ReadRow([&](std::span<const Value> a) {
            for (const Value& v : a)
                as.push_back(text(v));
        }));
        EXPECT_EQ(as, (std::vector<std::string>{std::to_string(n), note(n)}));
        ++n;
    }
    EXPECT_EQ(n, 3);
    auto st = (*rows)->ReadRow([](std::span<const Value>) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), platform::sql::kErrRowsClosed);
}

// Rows too long for one parcel come split over MULTIPARTRECORD parcels (at a
// response-row limit below 64 KiB) or as long RECORDs (the default limit),
// in any arrangement among ordinary rows: every row whole, once, in order.
TEST_F(RequestsProgram, SplitRowsAmongOrdinaryRowsComeWholeOnceInOrder) {
    const std::vector<nlohmann::json> aConfigs = {
        {{"config", {{"MaxAvailableBytesInResponseRow", 65000}}}}, nlohmann::json::object()};
    // o: an ordinary row; s: a row of 70,000 bytes.
    const std::vector<std::string> aArrangements = {"ossos", "osos", "so", "os", "s", "sso"};
    for (const nlohmann::json& config : aConfigs) {
        SCOPED_TRACE(config.dump());
        restart(config);
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        for (std::size_t iArrangement = 0; iArrangement < aArrangements.size(); ++iArrangement) {
            const std::string& sArrangement = aArrangements[iArrangement];
            SCOPED_TRACE(sArrangement);
            const std::string sTable = "m" + std::to_string(iArrangement);
            exec(*m_conn,
                 "CREATE TABLE " + sTable + " (id INTEGER, a VARCHAR(64000), b VARCHAR(64000))");
            std::vector<std::vector<std::string>> aWant;
            for (std::size_t i = 0; i < sArrangement.size(); ++i) {
                const int nId = static_cast<int>(i) + 1;
                const bool bSplit = sArrangement[i] == 's';
                aWant.push_back({std::to_string(nId), filled(nId, 'a', bSplit ? 40000 : 1),
                                 filled(nId, 'b', bSplit ? 30000 : 1)});
                exec(*m_conn, "INSERT INTO " + sTable + " VALUES (?, ?, ?)",
                     {Value(std::int32_t{nId}), Value(aWant.back()[1]), Value(aWant.back()[2])});
            }
            const Fetched f = fetch(*m_conn, "SELECT id, a, b FROM " + sTable + " ORDER BY id");
            EXPECT_EQ(f.sError, "");
            std::vector<std::vector<std::string>> aGot;
            for (const auto& row : f.aRows)
                aGot.push_back({text(row.at(0)), text(row.at(1)), text(row.at(2))});
            EXPECT_EQ(aGot.size(), aWant.size());
            EXPECT_TRUE(aGot == aWant);
        }
    }
}

// A reply whose record parcel lost its flavor on the way (to ENDSTATEMENT,
// ENDREQUEST, MULTIPARTRECORD or ENDMULTIPARTRECORD) fails the fetch with an
// error: the rows before the damage come, none after it, and the result is
// never cut short or joined up in silence. The reply comes in messages of at
// most 65,000 bytes, or whole in one.
TEST_F(RequestsProgram, ARowParcelOfAnotherFlavorFailsTheFetch) {
    struct Case {
        std::uint64_t uRecord;
        std::uint16_t uFlavor;
        const char* pcError;
        const char* pcMaxMessageBody = "65000";
    };
    const Case aCases[] = {
        {2523, 11, "unexpected response parcel PCLRECORD 10"},
        {1000, 12, "unexpected response parcel PCLENDREQUEST 12"},
        {1000, 12, "unexpected response parcel PCLENDREQUEST 12", "2097000"},
        {kRows, 12, "unexpected response parcel PCLENDREQUEST 12"},
        {2000, 144, "unexpected data parcel PCLRECORD 10"},
        {kRows, 144, "unexpected data parcel PCLENDSTATEMENT 11"},
        {1500, 145, "unexpected data parcel PCLENDMULTIPARTRECORD 145"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.uRecord) + " as " + std::to_string(c.uFlavor) +
                     ", messages of at most " + c.pcMaxMessageBody + " bytes");
        restart({{"rules",
                  {{{"action", "parcel_flavor"},
                    {"kind", "Start"},
                    {"text_contains", "FROM damaged"},
                    {"record", c.uRecord},
                    {"flavor", c.uFlavor}}}}});
        m_conn = connect({{"max_message_body", c.pcMaxMessageBody}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE damaged (k INTEGER, v VARCHAR(64))");
        exec(*m_conn,
             "INSERT INTO damaged WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT "
             "n + 1 FROM c WHERE n < " +
                 std::to_string(kRows - 1) + ") SELECT n, 'note-' || n FROM c");
        const Fetched f = fetch(*m_conn, "SELECT k, v FROM damaged ORDER BY k");
        EXPECT_NE(f.sError.find(c.pcError), std::string::npos) << f.sError;
        EXPECT_LT(f.aRows.size(), c.uRecord);
        std::size_t uInOrder = 0;
        while (uInOrder < f.aRows.size() &&
               text(f.aRows[uInOrder].at(1)) == "note-" + std::to_string(uInOrder))
            ++uInOrder;
        EXPECT_EQ(uInOrder, f.aRows.size());
    }
}

// The blocks of a bulk export with split rows among ordinary ones: every row
// whole, once, in order.
TEST_F(RequestsProgram, ABulkExportWithSplitRowsReadsEveryRow) {
    constexpr int kExported = 300;
    restart({{"config", {{"AMPCount", 2}}},
             {"drain_block_rows", 40},
             {"rules",
              {{{"action", "multipart_rows"},
                {"kind", "Start"},
                {"text_contains", "FROM drained_split"},
                {"bytes", 1000}}}}});
    m_conn = connect({{"request_timeout", "60"}});
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE drained_split (a INTEGER, b VARCHAR(4000))");
    // Rows 1, 4, 7, ... are ordinary; the others are split over three parcels.
    const auto value = [](int n) { return filled(n, 'v', n % 3 == 1 ? 10 : 2500); };
    exec(*m_conn,
         "INSERT INTO drained_split WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT "
         "n + 1 FROM c WHERE n < " +
             std::to_string(kExported) + ") SELECT n, n || 'v' || substr('" +
             std::string(2500, 'v') +
             "', 1, CASE WHEN n % 3 = 1 THEN 10 ELSE 2500 END - length(n) - 1) FROM c");
    const Fetched f =
        fetch(*m_conn, "{fn quendral_require_bulkdrain}SELECT a, b FROM drained_split ORDER BY a");
    EXPECT_EQ(f.sError, "");
    ASSERT_EQ(f.aRows.size(), static_cast<std::size_t>(kExported));
    for (int n = 1; n <= kExported; ++n) {
        ASSERT_EQ(text(f.aRows[static_cast<std::size_t>(n - 1)].at(0)), std::to_string(n));
        ASSERT_EQ(text(f.aRows[static_cast<std::size_t>(n - 1)].at(1)), value(n));
    }
}
