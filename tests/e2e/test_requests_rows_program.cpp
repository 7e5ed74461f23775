// Rows read through the generic layer while the driver reuses its row
// storage and the reply buffers: values the caller keeps never change.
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
