// Replies sent in the clear on a session that protects its messages, as someone on the
// path without the session's keys would send them (the test database's plain_reply rule):
// at integrity, at confidentiality and with `encryptdata`, such a reply never delivers rows,
// a warning or success. One carrying only a failure fails its request with an error that says
// the reply was not protected, the failure as its cause; any other is refused and the session
// closed. A Connect reply in the clear is taken only where no protection is required.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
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
    // The close reports nothing of the failure the fetch reported already.
    const auto closed = (*rows)->Close();
    EXPECT_TRUE(closed) << closed.error().text();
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
// cannot unprotect: the request fails with the error that says so and that failure as its
// cause, nothing of the result that follows it is delivered, and the session goes on.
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
            // In place of the last Continue's reply the failure leaves the response perhaps
            // held (see AContinueTheDatabaseCouldNotReadLeavesItsResponseToCancel): the close
            // cancels it, and the database, which had answered that Continue, refuses.
            if (!c.bFirstReply)
                m_uRefusedCancelsExpected = 1;
            EXPECT_EQ(quendralsql::getErrorCode(std::string_view(f.sError)), 8019) << f.sError;
            EXPECT_NE(f.sError.find("came unprotected in reply to a protected"), std::string::npos)
                << f.sError;
            EXPECT_NE(f.sError.find("The message could not be unprotected"), std::string::npos)
                << f.sError;
            EXPECT_EQ(plainReplies().size(), 1u);
            expectStartsProtected();
            EXPECT_TRUE(sessionUsable());
        }
    }
}

// A plain FAILURE of any code answers a protected request: 3514 (which in a protected reply
// is a warning) and an ordinary failure, at every protection, to an INSERT into a missing
// table, to the Start and to a later Continue of a 3,000-row SELECT, to an upload and to the
// automatic COMMIT after a request. The request fails with the error that says the reply was
// not protected, no forged success and no row reaches the caller, and the forged header,
// which says the session is in a transaction, is not believed: no automatic commit follows.
TEST_F(ProtectedReplies, APlainFailureOfAnyCodeFailsTheRequest) {
    const std::string sUpload = m_sConfig + ".upload";
    std::ofstream(sUpload, std::ios::binary) << std::string(1000, 'u');
    struct Request {
        const char* sName;
        nlohmann::json jMatch;  // which reply goes out in the clear
        const char* sSentKind;  // the kind of the message it answers
        const char* sReplyTo;   // the kind the test database journals it as a reply to
        bool bRowsBefore;       // real rows come before the forged reply
        bool bAnsi;             // the session runs in ANSI mode (a COMMIT follows each request)
        std::function<Fetched()> run;
    };
    auto execOnly = [this](const std::string& sSQL) {
        return [this, sSQL] {
            Fetched f;
            auto r = m_conn->ExecContext(platform::Context::background(), sSQL, {});
            f.bStarted = r.has_value();
            if (!r)
                f.sError = r.error().text();
            return f;
        };
    };
    auto query = [this] {
        Fetched f;
        fetchAll(*m_conn, f);
        return f;
    };
    const std::vector<Request> aRequests = {
        {"INSERT into a missing table",
         {{"kind", "Start"}, {"text_contains", "nosuch"}},
         "Start",
         "Start",
         false,
         false,
         execOnly("INSERT INTO nosuch VALUES (1)")},
        {"SELECT, its Start",
         {{"kind", "Start"}, {"text_contains", "FROM forged ORDER BY"}},
         "Start",
         "Start",
         false,
         false,
         query},
        {"SELECT, a later Continue",
         {{"kind", "Continue"}, {"times", 1}},
         "Continue",
         "Continue",
         true,
         false,
         query},
        {"upload",
         {{"kind", "Elicit"}},
         "Elicit",
         "Start",
         false,
         false,
         execOnly("INSERT INTO forged VALUES (-1, client_file('" + sUpload + "'))")},
        {"automatic COMMIT",
         {{"kind", "Start"}, {"text_contains", "COMMIT"}, {"times", 1}},
         "Start",
         "Start",
         false,
         true,
         execOnly("CREATE TABLE committed (k INTEGER)")},
    };
    for (const std::uint16_t uCode : {std::uint16_t{3514}, std::uint16_t{3807}}) {
        for (const Protection& p : protections()) {
            for (const Request& req : aRequests) {
                SCOPED_TRACE(std::string(p.sName) + ", code " + std::to_string(uCode) + ", " +
                             req.sName);
                nlohmann::json jRule = req.jMatch;
                jRule["action"] = "plain_reply";
                jRule["failure"] = true;
                jRule["code"] = uCode;
                jRule["message"] = "Forged in the clear";
                jRule["in_transaction"] = true;
                nlohmann::json config = {{"rules", {jRule}}};
                if (!p.jPolicy.is_null())
                    config["security_policy"] = p.jPolicy;
                if (req.bAnsi)
                    config["config"] = {{"DefaultTransactionSemantics", "A"}};
                restart(config);
                // In ANSI mode every statement is followed by a COMMIT: the first one, after
                // the request itself, is the one forged.
                if (req.bAnsi) {
                    testsupport::ParamMap extra = p.extra;
                    m_conn = connect(extra);
                } else {
                    connectWith(p);
                }
                ASSERT_TRUE(m_conn);
                const std::size_t uStartsBefore = journal("Start").size();
                const Fetched f = req.run();
                EXPECT_FALSE(f.bStarted && f.sError.empty()) << "the request succeeded";
                // Rows delivered are the table's own (fetchAll checks each), never all of them.
                if (req.bRowsBefore) {
                    EXPECT_GT(f.nDelivered, 0);
                    EXPECT_LT(f.nDelivered, kRows);
                } else {
                    EXPECT_EQ(f.nDelivered, 0);
                }
                EXPECT_NE(f.sError.find("came unprotected in reply to a protected " +
                                        std::string(req.sSentKind) + " message"),
                          std::string::npos)
                    << f.sError;
                EXPECT_EQ(quendralsql::getErrorCode(std::string_view(f.sError)), uCode) << f.sError;
                EXPECT_NE(f.sError.find("Forged in the clear"), std::string::npos) << f.sError;
                const auto aFaults = plainReplies();
                ASSERT_EQ(aFaults.size(), 1u);
                EXPECT_EQ(aFaults[0].value("reply_to", ""), req.sReplyTo);
                expectStartsProtected();
                // Only the request itself (and, for the COMMIT, the statement before it)
                // went out: no automatic commit on the forged header's word.
                const auto aStarts = journal("Start");
                for (std::size_t i = uStartsBefore; i < aStarts.size(); ++i) {
                    const std::string sText = aStarts[i].value("text", "");
                    if (req.bAnsi && sText == "COMMIT" && i + 1 == aStarts.size())
                        continue;
                    EXPECT_TRUE(sText != "ET" && sText != "COMMIT" && sText != "BT")
                        << "sent " << sText;
                }
                EXPECT_TRUE(sessionUsable());
            }
        }
    }
    std::filesystem::remove(sUpload);
}

// A database that could not unprotect a Continue answers it with a failure in the clear that
// names no request, and still holds the rest of the response: the fetch fails with the error
// that says the reply was not protected, and the close cancels the response. The database
// holds one response at a time, so a response left held would refuse the next request (8016).
TEST_F(ProtectedReplies, AContinueTheDatabaseCouldNotReadLeavesItsResponseToCancel) {
    for (const Protection& p : protections()) {
        SCOPED_TRACE(p.sName);
        nlohmann::json config = {
            {"rules", {{{"kind", "Continue"}, {"action", "unreadable"}, {"times", 1}}}},
            {"max_open_responses", 1}};
        if (!p.jPolicy.is_null())
            config["security_policy"] = p.jPolicy;
        restart(config);
        connectWith(p);
        ASSERT_TRUE(m_conn);
        Fetched f;
        fetchAll(*m_conn, f);
        EXPECT_TRUE(f.bStarted);
        EXPECT_GT(f.nDelivered, 0);
        EXPECT_LT(f.nDelivered, kRows);
        EXPECT_NE(f.sError.find("came unprotected in reply to a protected Continue message"),
                  std::string::npos)
            << f.sError;
        EXPECT_NE(f.sError.find("The message could not be unprotected"), std::string::npos)
            << f.sError;
        std::size_t uCancels = 0;
        for (const auto& j : journal("Continue"))
            if (j.value("continue", "") == "CANCEL") {
                ++uCancels;
                EXPECT_FALSE(j.contains("error")) << j.dump();
            }
        EXPECT_EQ(uCancels, 1u);
        EXPECT_TRUE(sessionUsable());
    }
}

// The failure in the clear went ahead of the database's own reply, which still comes, late:
// right behind it, or after the next request went out. That reply names the request it
// answers and is never taken for the next request's: every later request gets its own
// answer. A forged failure that names another request is passed over, and its request gets
// the database's answer.
TEST_F(ProtectedReplies, ALateRealReplyIsNeverTakenForTheNextRequest) {
    struct Case {
        const char* sName;
        std::optional<std::uint32_t> optNamed;  // the request the forged failure names
        std::uint32_t uLateMs;                  // the real reply follows it this late
        bool bForgedTaken;                      // the forged failure ends its request
    };
    const std::vector<Case> aCases = {
        {"naming its request, real reply right behind", std::nullopt, 0, true},
        {"naming its request, real reply after the next request", std::nullopt, 300, true},
        {"naming no request", 0, 300, true},
        {"naming another request", 999, 0, false},
    };
    // The single value of the query, or the text of its failure.
    auto valueOf = [this](const std::string& sSQL) -> std::string {
        auto rows = m_conn->QueryContext(platform::Context::background(), sSQL);
        if (!rows)
            return "error: " + rows.error().text();
        const auto got = readAll(**rows);
        if ((*rows)->Err())
            return "error: " + (*rows)->Err()->text();
        return got.size() == 1 ? text(got[0][0]) : "rows: " + std::to_string(got.size());
    };
    for (const Protection& p : protections()) {
        for (const Case& c : aCases) {
            SCOPED_TRACE(std::string(p.sName) + ", " + c.sName);
            nlohmann::json jRule = {{"kind", "Start"},
                                    {"text_contains", "'stale'"},
                                    {"action", "plain_reply"},
                                    {"failure", true},
                                    {"message", "Forged in the clear"},
                                    {"real_reply_after_ms", c.uLateMs}};
            if (c.optNamed)
                jRule["request_number"] = *c.optNamed;
            restartWith(p, jRule);
            m_conn = connect(p.extra);
            ASSERT_TRUE(m_conn);

            const std::string sFirst = valueOf("SELECT 'stale'");
            if (c.bForgedTaken) {
                EXPECT_NE(sFirst.find("came unprotected in reply to a protected Start message"),
                          std::string::npos)
                    << sFirst;
                EXPECT_NE(sFirst.find("Forged in the clear"), std::string::npos) << sFirst;
            } else {
                EXPECT_EQ(sFirst, "stale");
            }
            EXPECT_EQ(valueOf("SELECT 'fresh'"), "fresh");
            EXPECT_EQ(valueOf("SELECT 'third'"), "third");
            const auto aFaults = plainReplies();
            ASSERT_EQ(aFaults.size(), 1u);
            EXPECT_EQ(aFaults[0].value("real_reply_follows", false), true);
            expectStartsProtected();
        }
    }
}

// Someone on the path clears the protection bit of a protected reply: its request number
// field holds protected bytes, so the reply is checked against the message whose reply
// comes next before that number is trusted. It is refused at once and the session closed,
// never passed over as a reply to another request while the request waits out its time-out.
// A protected reply that cannot be unprotected (one byte of it changed) breaks the session's
// message sequence for good: the session is closed, and nothing more is sent.
TEST_F(ProtectedReplies, AProtectedReplyThatCannotBeTrustedClosesTheSession) {
    struct Case {
        const char* sName;
        const char* sAction;
        const char* sError;
    };
    const std::vector<Case> aCases = {
        {"protection bit cleared", "clear_protection",
         "came unprotected in reply to a protected Start message; it is refused and the "
         "session is closed"},
        {"token changed", "corrupt_protected",
         "could not be unprotected; the session is closed"},
    };
    for (const Protection& p : protections()) {
        for (const Case& c : aCases) {
            SCOPED_TRACE(std::string(p.sName) + ", " + c.sName);
            restartWith(p, {{"kind", "Start"}, {"text_contains", "'tampered'"}, {"action", c.sAction}});
            testsupport::ParamMap extra = p.extra;
            extra.emplace("request_timeout", "30");
            m_conn = connect(extra);
            ASSERT_TRUE(m_conn);
            const auto tStart = std::chrono::steady_clock::now();
            auto r = m_conn->ExecContext(platform::Context::background(),
                                         "SELECT 'tampered'", {});
            // loose: far below the request's time-out
            EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(20));
            ASSERT_FALSE(r) << "a tampered reply was taken";
            EXPECT_NE(r.error().text().find(c.sError), std::string::npos) << r.error().text();
            EXPECT_EQ(journal("Fault").size(), 1u);
            const std::size_t uStarts = journal("Start").size();
            auto again = m_conn->ExecContext(platform::Context::background(), "SELECT 1", {});
            ASSERT_FALSE(again);
            EXPECT_NE(again.error().text().find("Connection is closed"), std::string::npos)
                << again.error().text();
            EXPECT_EQ(journal("Start").size(), uStarts) << "a request went out after it";
        }
    }
}

// The Connect message is always protected, but a database may answer it in the clear: such a
// reply logs the session on only where nothing requires protection (neither `encryptdata` nor
// the security policy the reply names); elsewhere it is refused. One carrying only a failure
// is the logon's failure either way. The test database answers in the clear through its
// plain_connect_reply option and, as a forger would, through a plain_reply rule.
TEST_F(ProtectedReplies, AConnectReplyInTheClearLogsOnOnlyWhereNothingRequiresIt) {
    struct Server {
        const char* sName;
        nlohmann::json config;
    };
    const std::vector<Server> aServers = {
        {"plain_connect_reply", {{"plain_connect_reply", true}}},
        {"plain_reply rule", {{"rules", {{{"kind", "Connect"}, {"action", "plain_reply"}}}}}},
    };
    struct Case {
        const char* sName;
        nlohmann::json jPolicy;  // null: none
        testsupport::ParamMap extra;
        bool bLogsOn;
    };
    const std::vector<Case> aCases = {
        {"nothing required", nullptr, {}, true},
        {"policy requires integrity",
         {{"required", 1}, {"confidentiality", 0}, {"level", 0}},
         {},
         false},
        {"policy requires confidentiality",
         {{"required", 0}, {"confidentiality", 1}, {"level", 0}},
         {},
         false},
        {"encryptdata", nullptr, {{"encryptdata", "true"}}, false},
    };
    for (const Server& srv : aServers) {
        for (const Case& c : aCases) {
            SCOPED_TRACE(std::string(srv.sName) + ", " + c.sName);
            nlohmann::json config = srv.config;
            if (!c.jPolicy.is_null())
                config["security_policy"] = c.jPolicy;
            restart(config);
            auto params = testsupport::TestParams(c.extra)
                              .loopback(m_server->dbsPort())
                              .logon(e2e::kUser, e2e::kPassword);
            auto db = platform::sql::DB::Open("quendral", params.json());
            ASSERT_TRUE(db);
            m_db = *db;
            auto conn = m_db->Conn(platform::Context::background());
            const auto aConnects = journal("Connect");
            ASSERT_EQ(aConnects.size(), 1u);
            EXPECT_TRUE(aConnects[0].value("protected", false));
            if (c.bLogsOn) {
                ASSERT_TRUE(conn) << conn.error().text();
                m_conn = *conn;
                EXPECT_TRUE(sessionUsable());
                continue;
            }
            ASSERT_FALSE(conn) << "logged on with a Connect reply in the clear";
            const std::string sError = conn.error().text();
            EXPECT_NE(sError.find("came unprotected in reply to a protected Connect message"),
                      std::string::npos)
                << sError;
        }
    }
    // A failure in the clear is the logon's failure.
    restart({{"rules",
              {{{"kind", "Connect"},
                {"action", "plain_reply"},
                {"failure", true},
                {"code", 8017},
                {"message", "The logon was refused"}}}}});
    auto params =
        testsupport::TestParams({}).loopback(m_server->dbsPort()).logon(e2e::kUser, e2e::kPassword);
    auto db = platform::sql::DB::Open("quendral", params.json());
    ASSERT_TRUE(db);
    m_db = *db;
    auto conn = m_db->Conn(platform::Context::background());
    ASSERT_FALSE(conn) << "logged on with a failure";
    const std::string sError = conn.error().text();
    EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sError)), 8017) << sError;
    EXPECT_NE(sError.find("The logon was refused"), std::string::npos) << sError;
    EXPECT_EQ(plainReplies().size(), 1u);
}

}  // namespace
