// Replies sent in the clear on a session that protects its messages, as someone on the
// path without the session's keys would send them (the test database's plain_reply rule):
// at integrity and at confidentiality, such a reply never delivers rows or success. One
// carrying only a failure ends its request with that failure; any other is refused and the
// session closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"

namespace {

using e2e::RequestsProgram;
using e2e::text;
using platform::sql::Value;

constexpr int kRows = 3000;
// The value of row k: long enough that the result takes several replies.
std::string rowValue(int k) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "row-%05d-", k);
    return sz + std::string(60, 'p');
}

struct Protection {
    const char* sName;
    nlohmann::json jPolicy;  // the database's security policy (null: none)
    testsupport::ParamMap extra;
};

const std::vector<Protection>& protections() {
    static const std::vector<Protection> s_a = {
        {"integrity", {{"required", 1}, {"confidentiality", 0}, {"level", 0}}, {}},
        {"confidentiality", {{"required", 1}, {"confidentiality", 1}, {"level", 0}}, {}},
        {"encryptdata", nullptr, {{"encryptdata", "true"}}},
    };
    return s_a;
}

constexpr const char* kQuery = "SELECT k, v FROM forged ORDER BY k";

// A forged reply to the query, at every protection.
struct Case {
    const char* sName;
    nlohmann::json jRule;
    bool bFirstReply;  // the reply to the Start, else the last Continue reply
};

// What the query brought: the rows delivered (each checked to be the table's own) and the
// error that ended it.
struct Fetched {
    bool bStarted = false;
    int nDelivered = 0;
    std::string sError;
};

void fetchAll(platform::sql::Conn& conn, Fetched& out) {
    auto rows = conn.QueryContext(platform::Context::background(), kQuery);
    if (!rows) {
        out.sError = rows.error().text();
        return;
    }
    out.bStarted = true;
    std::vector<Value> row(2);
    while ((*rows)->Next()) {
        ASSERT_TRUE((*rows)->Scan(row));
        ASSERT_EQ(text(row[0]), std::to_string(out.nDelivered));
        ASSERT_EQ(text(row[1]), rowValue(out.nDelivered)) << "a forged row was delivered";
        ++out.nDelivered;
    }
    ASSERT_TRUE((*rows)->Err()) << "the fetch reported success";
    out.sError = (*rows)->Err()->text();
}

class ProtectedReplies : public RequestsProgram {
protected:
    void restartWith(const Protection& p, const nlohmann::json& jRule) {
        nlohmann::json config = {{"rules", {jRule}}};
        if (!p.jPolicy.is_null())
            config["security_policy"] = p.jPolicy;
        restart(config);
    }

    void connectWith(const Protection& p) {
        testsupport::ParamMap extra = p.extra;
        extra.emplace("max_message_body", "65000");
        m_conn = connect(extra);
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE forged (k INTEGER, v VARCHAR(80))");
        exec(*m_conn,
             "INSERT INTO forged WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT "
             "n + 1 FROM c WHERE n < " +
                 std::to_string(kRows - 1) + ") SELECT n, printf('row-%05d-', n) || '" +
                 std::string(60, 'p') + "' FROM c");
    }

    // The Fault entries of the plain_reply rule; each answered a protected message.
    std::vector<nlohmann::json> plainReplies() const {
        std::vector<nlohmann::json> a;
        for (const auto& j : journal("Fault")) {
            EXPECT_EQ(j.value("protected_request", false), true) << j.dump();
            a.push_back(j);
        }
        return a;
    }

    // Every Start message went out protected: the session protects its messages.
    void expectStartsProtected() const {
        const auto aStarts = journal("Start");
        EXPECT_FALSE(aStarts.empty());
        for (const auto& j : aStarts)
            EXPECT_TRUE(j.value("protected", false)) << j.dump();
    }

    Fetched runForged(const Protection& p, const Case& c);

    bool sessionUsable() {
        auto rows = m_conn->QueryContext(platform::Context::background(), "SELECT 7");
        if (!rows)
            return false;
        const auto got = readAll(**rows);
        return got.size() == 1 && text(got[0][0]) == "7" && !(*rows)->Err();
    }
};

// A fresh server with the case's rule at the protection, the query over a fresh session:
// no row delivered unless it is the table's own, never the whole result, and the request
// fails at the reply the case forges.
Fetched ProtectedReplies::runForged(const Protection& p, const Case& c) {
    restartWith(p, c.jRule);
    connectWith(p);
    Fetched f;
    fetchAll(*m_conn, f);
    EXPECT_NE(f.bStarted, c.bFirstReply) << f.sError;
    EXPECT_LT(f.nDelivered, kRows);
    return f;
}

// The reply that carries rows comes in the clear: the first (with the metadata) or the last
// of the 3,000-row result, with one value changed. No forged row reaches the caller, the
// fetch fails (never success) and the session is closed.
TEST_F(ProtectedReplies, ForgedRowsAreRefusedAndTheSessionClosed) {
    const std::vector<Case> aCases = {
        {"last reply",
         {{"kind", "Continue"},
          {"action", "plain_reply"},
          {"last", true},
          {"replace", "row-02999"},
          {"with", "row-99999"}},
         false},
        {"first reply",
         {{"kind", "Start"},
          {"text_contains", "FROM forged ORDER BY"},
          {"action", "plain_reply"},
          {"replace", "row-00001"},
          {"with", "row-99999"}},
         true},
    };
    for (const Protection& p : protections()) {
        for (const Case& c : aCases) {
            SCOPED_TRACE(std::string(p.sName) + ", " + c.sName);
            const Fetched f = runForged(p, c);
            if (!c.bFirstReply) {
                EXPECT_GT(f.nDelivered, 0);  // the replies before the forged one were real
            }
            EXPECT_NE(f.sError.find("came unprotected in reply to a protected"), std::string::npos)
                << f.sError;
            const auto aFaults = plainReplies();
            ASSERT_EQ(aFaults.size(), 1u);
            EXPECT_EQ(aFaults[0].value("changed", false), true);
            expectStartsProtected();
            EXPECT_FALSE(sessionUsable());
        }
    }
}

// A reply that carries only a failure comes in the clear, as a database answers what it
// cannot unprotect: the request ends with that failure, nothing of the result that follows
// it is delivered, and the session goes on.
TEST_F(ProtectedReplies, AFailureInTheClearEndsTheRequestWithIt) {
    const std::vector<Case> aCases = {
        {"last reply",
         {{"kind", "Continue"}, {"action", "plain_reply"}, {"last", true}, {"failure", true}},
         false},
        {"first reply",
         {{"kind", "Start"},
          {"text_contains", "FROM forged ORDER BY"},
          {"action", "plain_reply"},
          {"failure", true}},
         true},
    };
    for (const Protection& p : protections()) {
        for (const Case& c : aCases) {
            SCOPED_TRACE(std::string(p.sName) + ", " + c.sName);
            const Fetched f = runForged(p, c);
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(f.sError)), 8019) << f.sError;
            EXPECT_NE(f.sError.find("The message could not be unprotected"), std::string::npos)
                << f.sError;
            EXPECT_EQ(plainReplies().size(), 1u);
            expectStartsProtected();
            EXPECT_TRUE(sessionUsable());
        }
    }
}

// The Connect message is always protected: its reply in the clear never logs the session
// on; one carrying only a failure is the logon's failure.
TEST_F(ProtectedReplies, AConnectReplyInTheClearNeverLogsOn) {
    struct Case {
        const char* sName;
        nlohmann::json jRule;
        std::int64_t nCode;  // 0: refused by the driver
        const char* sText;
    };
    const std::vector<Case> aCases = {
        {"success",
         {{"kind", "Connect"}, {"action", "plain_reply"}},
         0,
         "came unprotected in reply to a protected Connect message"},
        {"failure",
         {{"kind", "Connect"},
          {"action", "plain_reply"},
          {"failure", true},
          {"code", 8017},
          {"message", "The logon was refused"}},
         8017,
         "The logon was refused"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        restart({{"rules", {c.jRule}}});
        auto params = testsupport::TestParams({})
                          .loopback(m_server->dbsPort())
                          .logon(e2e::kUser, e2e::kPassword);
        auto db = platform::sql::DB::Open("quendral", params.json());
        ASSERT_TRUE(db);
        m_db = *db;
        auto conn = m_db->Conn(platform::Context::background());
        ASSERT_FALSE(conn) << "logged on with a forged Connect reply";
        const std::string sError = conn.error().text();
        if (c.nCode != 0) {
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sError)), c.nCode) << sError;
        }
        EXPECT_NE(sError.find(c.sText), std::string::npos) << sError;
        EXPECT_EQ(plainReplies().size(), 1u);
    }
}

}  // namespace
