// Every wait ends at its limit and on a cancel. The quendral-testdb program is told to stall
// one step of a request (it answers after 60 s, and answers no Abort meanwhile); the host
// drives the request through the exported functions, and, where a cancel is named, another
// thread calls goCancelRequest. Each call must return with the cancel's or the time-out's
// error well before the server answers, and the connection must go on or say plainly that
// it cannot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "platform/Context.h"
#include "quendralsql.h"
#include "quendralsql/ErrorUtil.h"
#include "support/Eventually.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/ParamNames.h"
#include "support/TestParams.h"
#include "testdb_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

constexpr const char* kUser = "stalluser";
constexpr const char* kPassword = "Stall-Pass-31";
// What the server takes over a stalled step: every bound below is far from it.
constexpr int kStallMs = 60000;

const std::string kManyRows =
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 20000) "
    "SELECT n, 'some text to make the rows longer' FROM c";

class StalledSteps : public testing::Test {
protected:
    void SetUp() override {
        std::string sName = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(sName.begin(), sName.end(), '/', '_');
        m_sBase = std::string(QSQL_BINARY_DIR) + "/e2e_stalled_" + std::to_string(::getpid()) +
                  "_" + sName;
        m_sUpload = m_sBase + ".upload";
        // Five chunks of a request limit of 100,000 bytes.
        std::ofstream(m_sUpload, std::ios::binary) << std::string(450000, 'u');
    }
    void TearDown() override {
        m_server.reset();
        std::filesystem::remove(m_sBase + ".config");
        std::filesystem::remove(m_sBase + ".journal");
        std::filesystem::remove(m_sUpload);
    }

    void start(const nlohmann::json& config) {
        m_server.reset();
        std::ofstream(m_sBase + ".config") << config.dump();
        std::filesystem::remove(m_sBase + ".journal");
        m_server = std::make_unique<e2e::ServerProcess>(
            std::vector<std::string>{"--user", std::string(kUser) + ":" + kPassword, "--config",
                                     m_sBase + ".config", "--journal", m_sBase + ".journal"});
        ASSERT_NE(m_server->dbsPort(), 0u);
    }

    // Whether the server began to hold a reply (a delay rule's wait began).
    bool heldAReply() const {
        for (const nlohmann::json& j : e2e::journalEntries(m_sBase + ".journal"))
            if (j.value("kind", "") == "Held")
                return true;
        return false;
    }

    // The parameters of a session with the server; the case's own win.
    std::string params(testsupport::ParamMap extra) const {
        return testsupport::TestParams(std::move(extra))
            .loopback(m_server->dbsPort())
            .otherwise("cop", "false")
            .otherwise("user", kUser)
            .otherwise("password", kPassword)
            .otherwise("logon_timeout", "30")
            .otherwise("max_message_body", "65000")
            .json();
    }

    std::string m_sBase;
    std::string m_sUpload;
    std::unique_ptr<e2e::ServerProcess> m_server;
};

// A step stalled, a limit or a cancel, the call that waits, and what it must end with.
struct Case {
    const char* sName;
    nlohmann::json jRule;
    const char* sTimeout;  // the request_timeout parameter ("0": none)
    std::optional<std::chrono::milliseconds> cancelAfter;
    // The call's error code, one of these (none: any; 0: the cancellation's own text).
    std::vector<std::int64_t> anCodes;
    std::chrono::seconds bound;         // loose: the limit, the Abort's wait, a margin
    // Sets up (on the session) and runs the call that waits; its error (empty: none).
    std::function<std::string(HostSession&, const std::string& sUpload)> call;
};

// The call ended within its loose bound; the time it took and the head of its error are
// printed for the record.
void expectWithin(const char* sName, Clock::duration elapsed, Clock::duration bound,
                  const std::string& sError) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_LT(elapsed, bound) << ms << " ms";
    std::printf("[ timing   ] %s: %lld ms: %s\n", sName, static_cast<long long>(ms),
                sError.substr(0, sError.find('\n')).c_str());
}

// A call on a session the driver gave up answers at once with the closed error, its code
// heading it.
void expectSessionGone(const std::string& sError) {
    static const std::regex kGone(
        R"(\[Version [^\]]+\] \[Session \d+\] \[Quendral SQL Driver\] \[Error 503\] )"
        R"(Connection is closed)");
    EXPECT_TRUE(std::regex_match(sError.substr(0, sError.find('\n')), kGone)) << sError;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.sName;
}

nlohmann::json stall(nlohmann::json jMatch) {
    jMatch["action"] = "delay";
    jMatch["delay_ms"] = kStallMs;
    return jMatch;
}

std::string stalledSelect(HostSession& con, const std::string&) {
    return con.run("SELECT 'stallme'").sError;
}

std::string stalledContinue(HostSession& con, const std::string&) {
    return con.run(kManyRows).sError;
}

std::string stalledUpload(HostSession& con, const std::string& sUpload) {
    if (std::string err = con.run("CREATE TABLE tf (k INTEGER, c BLOB)").sError; !err.empty())
        return "setup: " + err;
    return con.run("INSERT INTO tf VALUES (1, client_file('" + sUpload + "'))").sError;
}

std::string stalledSecondSegment(HostSession& con, const std::string&) {
    if (std::string err = con.run("CREATE TABLE seg (k INTEGER, v VARCHAR(10))").sError;
        !err.empty())
        return "setup: " + err;
    HostBindBuffer batch;
    for (std::int32_t i = 1; i <= 20000; ++i)
        batch.row({HostValue::integer(i), HostValue::text("r" + std::to_string(i))});
    return con.run("INSERT INTO seg VALUES (?, ?)", batch.bytes()).sError;
}

// A request sent ahead that the database holds (it reads nothing meanwhile), then requests
// sent ahead of 2 MB each until one cannot be written: the socket's buffers fill.
std::string stalledWrite(HostSession& con, const std::string&) {
    const std::string sSendOnly = "{fn quendral_provide(request_scope_send_only)}";
    if (std::string err = con.run(sSendOnly + "SELECT 'stallme'").sError; !err.empty())
        return "setup: " + err;
    const std::string sBig = sSendOnly + "SELECT '" + std::string(2000000, 'w') + "'";
    for (int i = 0; i < 50; ++i)
        if (std::string err = con.run(sBig).sError; !err.empty())
            return err;
    return "";
}

std::string stalledCloseCancel(HostSession& con, const std::string&) {
    std::string err;
    const std::uint64_t uRows = con.open(kManyRows, err);
    if (!err.empty())
        return "setup: " + err;
    HostSession::Outcome read;
    if (std::string fetched = con.read(uRows, read, 10); !fetched.empty())
        return "setup: " + fetched;
    return con.closeRows(uRows);
}

const nlohmann::json kContinueStall = stall({{"kind", "Continue"}, {"times", 1}});
// The header of the reply and a few bytes of its body come; the rest never does.
const nlohmann::json kBodyStall = {{"kind", "Start"},
                                   {"text_contains", "stallme"},
                                   {"action", "pause_after_bytes"},
                                   {"bytes", 60},
                                   {"hold_ms", kStallMs}};

const std::vector<Case>& stalledCases() {
    static const nlohmann::json jUploadAck = {{"kind", "Start"},
                                              {"text_contains", "INSERT INTO tf"},
                                              {"action", "elicit_file"},
                                              {"ack_delay_ms", kStallMs}};
    static const nlohmann::json jAfterLastChunk =
        stall({{"kind", "Start"}, {"text_contains", "INSERT INTO tf"}, {"skip_uploads", true}});
    static const std::vector<Case> s_aCases = {
        {"Start, no time-out, cancel at 3 s",
         stall({{"kind", "Start"}, {"text_contains", "stallme"}}),
         "0",
         3s,
         {530},
         35s,
         stalledSelect},
        {"Start, time-out 3 s, cancel at 1 s",
         stall({{"kind", "Start"}, {"text_contains", "stallme"}}),
         "3",
         1s,
         {530},
         25s,
         stalledSelect},
        {"Start, time-out 10 s, cancel at 1 s",
         stall({{"kind", "Start"}, {"text_contains", "stallme"}}),
         "10",
         1s,
         {530},
         35s,
         stalledSelect},
        // The SELECT (its own transaction) had ended on the database before its rows were
        // read: the cancel stops the reading alone, and answers as itself (code 0 here).
        {"Continue, no time-out, cancel at 3 s",
         kContinueStall,
         "0",
         3s,
         {0},
         35s,
         stalledContinue},
        {"upload chunk acknowledgement, cancel at 3 s",
         jUploadAck,
         "0",
         3s,
         {530},
         35s,
         stalledUpload},
        {"upload chunk acknowledgement, time-out 3 s, cancel at 3 s",
         jUploadAck,
         "3",
         3s,
         {530, 531},
         25s,
         stalledUpload},
        {"reply after the last chunk, cancel at 3 s",
         jAfterLastChunk,
         "0",
         3s,
         {530},
         35s,
         stalledUpload},
        {"reply after the last chunk, time-out 3 s, cancel at 3 s",
         jAfterLastChunk,
         "3",
         3s,
         {530, 531},
         25s,
         stalledUpload},
        {"second segment of a batch, cancel at 3 s",
         stall({{"kind", "Start"}, {"text_contains", "INSERT INTO seg"}, {"skip", 1}}),
         "0",
         3s,
         {530},
         35s,
         stalledSecondSegment},
        {"write not taken, no time-out, cancel at 3 s",
         stall({{"kind", "Start"}, {"text_contains", "stallme"}}),
         "0",
         3s,
         {530},
         35s,
         stalledWrite},
        {"write not taken, time-out 3 s",
         stall({{"kind", "Start"}, {"text_contains", "stallme"}}),
         "3",
         std::nullopt,
         {531},
         25s,
         stalledWrite},
        {"reply body, no time-out, cancel at 3 s", kBodyStall, "0", 3s, {530}, 35s, stalledSelect},
        {"reply body, time-out 3 s", kBodyStall, "3", std::nullopt, {531}, 25s, stalledSelect},
        {"CANCEL of a close, no time-out, cancel at 3 s",
         kContinueStall,
         "0",
         3s,
         {0},
         35s,
         stalledCloseCancel},
        {"CANCEL of a close, time-out 3 s",
         kContinueStall,
         "3",
         std::nullopt,
         {531},
         25s,
         stalledCloseCancel},
    };
    return s_aCases;
}

class StalledStep : public StalledSteps, public testing::WithParamInterface<Case> {};

// The waits of an application request under a cancel or a time-out: each ends within its
// bound with the cancel's error, or the time-out's where that came first (also a close's
// CANCEL, which no Abort follows).
TEST_P(StalledStep, EndsAtItsLimitOrOnACancel) {
    const Case& c = GetParam();
    start({{"config", {{"MaxRequestSizeInBytes", 100000}}}, {"rules", {c.jRule}}});
    HostSession con(params({{"request_timeout", c.sTimeout}}));
    ASSERT_TRUE(con.error().empty()) << con.error();
    std::thread canceller;
    if (c.cancelAfter)
        canceller = std::thread([&con, after = *c.cancelAfter] {
            std::this_thread::sleep_for(after);
            con.cancel();
        });
    const auto tStart = Clock::now();
    const std::string err = c.call(con, m_sUpload);
    const auto elapsed = Clock::now() - tStart;
    if (canceller.joinable())
        canceller.join();
    ASSERT_FALSE(err.empty()) << "the stalled call succeeded";
    EXPECT_EQ(err.rfind("setup: ", 0), std::string::npos) << err;
    // The code heads the error, or its cause where the request reports in its own terms
    // (a batch names the rows that did not go in).
    if (!c.anCodes.empty()) {
        EXPECT_TRUE(std::any_of(c.anCodes.begin(), c.anCodes.end(), [&](std::int64_t n) {
            if (n == 0)
                return err == platform::kContextCanceled;
            return err.find("[Error " + std::to_string(n) + "]") != std::string::npos;
        })) << err;
    }
    expectWithin(c.sName, elapsed, c.bound, err);
    // Of the requests written one after another, the cancel may end one before any byte of it
    // went out (a slow machine spends the time before the writes fill the buffers): nothing
    // of it was sent, the stream keeps its place, and the next request would wait out the
    // stall behind the requests already sent.
    const bool bNothingOfItSent = err.find("[Error 570]") == std::string::npos &&
                                  (err.find("[Error 530]") != std::string::npos ||
                                   err.find("[Error 531]") != std::string::npos);
    if (std::string_view(c.sName).starts_with("write not taken") && bNothingOfItSent)
        return;
    // A slow machine may end the call before the step the rule holds came (a cancel at 3 s
    // while the first segment of a batch is still answered): the Abort was answered and the
    // stream kept its place; nothing here is about a stall.
    if (c.jRule.value("action", "") == "delay" && !heldAReply())
        return;
    // The server answers no Abort while it stalls, so the session has lost its place in the
    // stream: it says so at once, and never waits out another time-out.
    const auto tNext = Clock::now();
    const std::string next = con.run("SELECT 1").sError;
    ASSERT_FALSE(next.empty()) << "the session went on after its stream lost its place";
    expectSessionGone(next);
    EXPECT_LT(Clock::now() - tNext, 2s);
}

// The body of a reply whose header came stalls past the request's time-out, and then comes
// within the wait an Abort's answer would have had: the request gets its answer and the
// session goes on. (A cancel in the body: see the NetIO unit tests.)
TEST_F(StalledSteps, AReplyBodyThatComesLateIsTheAnswer) {
    nlohmann::json jRule = kBodyStall;
    jRule["hold_ms"] = 6000;
    jRule["times"] = 1;
    start({{"rules", {jRule}}});
    HostSession con(params({{"request_timeout", "5"}}));
    ASSERT_TRUE(con.error().empty()) << con.error();
    const auto tStart = Clock::now();
    const HostSession::Outcome out = con.run("SELECT 'stallme'");
    expectWithin("time-out 5 s, body at 6 s", Clock::now() - tStart, 30s, out.sError);
    EXPECT_EQ(out.sError, "");
    ASSERT_EQ(out.aRows.size(), 1u);
    EXPECT_EQ(out.aRows[0].at(0), "stallme");
    const HostSession::Outcome next = con.run("SELECT 1");
    EXPECT_EQ(next.sError, "");
    ASSERT_EQ(next.aRows.size(), 1u);
    EXPECT_EQ(next.aRows[0].at(0), "1");
}

// Cases by their names.
auto caseName = [](const auto& info) {
    return testsupport::paramName(info.index, info.param.sName);
};

INSTANTIATE_TEST_SUITE_P(Waits, StalledStep, testing::ValuesIn(stalledCases()), caseName);

// ---- the open's and the close's own requests ----------------------------------------------

// A request of the open after the logon, or the close's Logoff, stalled: no request is under
// way that a cancel could reach, so its limits end it: the logon's time-out or its own
// request time-out, whichever ends first.
struct SessionCase {
    const char* sName;
    nlohmann::json jRule;
    testsupport::ParamMap params;
    bool bClose;  // the close stalls, else the open
};

void PrintTo(const SessionCase& c, std::ostream* os) {
    *os << c.sName;
}

const std::vector<SessionCase>& sessionCases() {
    static const nlohmann::json jDatabase =
        stall({{"kind", "Start"}, {"text_contains", "DATABASE"}});
    static const std::vector<SessionCase> s_aCases = {
        {"DATABASE command, logon time-out 3 s",
         jDatabase,
         {{"database", "stalldb"}, {"logon_timeout", "3"}},
         false},
        {"DATABASE command, request time-out 3 s",
         jDatabase,
         {{"database", "stalldb"}, {"request_timeout", "3"}},
         false},
        {"Logoff, request time-out 3 s",
         stall({{"kind", "Logoff"}}),
         {{"request_timeout", "3"}},
         true},
    };
    return s_aCases;
}

class StalledSessionStep : public StalledSteps, public testing::WithParamInterface<SessionCase> {};

// The call ends within its bound with the time-out's error. The session is given up, not
// the request: no Abort is sent and waited for.
TEST_P(StalledSessionStep, EndsAtTheEarlierLimit) {
    const SessionCase& c = GetParam();
    start({{"rules", {c.jRule}}});
    std::string err;
    auto tStart = Clock::now();
    if (c.bClose) {
        HostSession con(params(c.params));
        ASSERT_TRUE(con.error().empty()) << con.error();
        tStart = Clock::now();
        err = con.close();
    } else {
        HostSession con(params(c.params));
        EXPECT_FALSE(con.connected());
        err = con.error();
    }
    const auto elapsed = Clock::now() - tStart;
    ASSERT_FALSE(err.empty()) << "the stalled call succeeded";
    // The time-out heads the error: what the session's requests did ends with the session.
    EXPECT_NE(err.substr(0, err.find('\n')).find("[Error 531]"), std::string::npos) << err;
    EXPECT_EQ(err.find("[Error 570]"), std::string::npos) << err;
    EXPECT_NE(err.find("deadline"), std::string::npos) << "no cause: " << err;
    EXPECT_EQ(err.find("Abort Request was sent"), std::string::npos) << err;
    expectWithin(c.sName, elapsed, 25s, err);
}

INSTANTIATE_TEST_SUITE_P(Session, StalledSessionStep, testing::ValuesIn(sessionCases()), caseName);

// The reply to a message of the open sends its header, and then its body stalls: the open
// ends at the logon's deadline with the time-out's error, not after the bounded wait that
// keeps a request's session when its body comes late (that would end it at about twice
// logon_timeout).
struct OpenBodyCase {
    const char* sName;
    const char* sKind;      // of the message whose reply stalls
    const char* sContains;  // in its text ("": any)
    testsupport::ParamMap params;
};

void PrintTo(const OpenBodyCase& c, std::ostream* os) {
    *os << c.sName;
}

const std::vector<OpenBodyCase>& openBodyCases() {
    static const std::vector<OpenBodyCase> s_aCases = {
        {"Connect reply", "Connect", "", {}},
        {"DATABASE reply", "Start", "DATABASE", {{"database", "stalldb"}}},
        // The request's own time-out ends the wait for the body first; the wait that follows
        // would outlive the logon.
        {"DATABASE reply, request time-out 8 s",
         "Start",
         "DATABASE",
         {{"database", "stalldb"}, {"request_timeout", "8"}}},
    };
    return s_aCases;
}

class StalledOpenBody : public StalledSteps, public testing::WithParamInterface<OpenBodyCase> {};

TEST_P(StalledOpenBody, EndsAtTheLogonDeadline) {
    constexpr auto kLogonTimeout = 10s;
    const OpenBodyCase& c = GetParam();
    nlohmann::json jRule = {
        {"kind", c.sKind}, {"action", "pause_after_bytes"}, {"bytes", 52}, {"hold_ms", kStallMs}};
    if (*c.sContains != '\0')
        jRule["text_contains"] = c.sContains;
    start({{"rules", {jRule}}});
    testsupport::ParamMap m = c.params;
    m["logon_timeout"] = std::to_string(kLogonTimeout.count());
    const auto tStart = Clock::now();
    HostSession con(params(m));
    const auto elapsed = Clock::now() - tStart;
    EXPECT_FALSE(con.connected());
    const std::string err = con.error();
    EXPECT_NE(err.find("[Error 531]"), std::string::npos) << err;
    EXPECT_NE(err.find("message body"), std::string::npos) << "not the body's wait: " << err;
    EXPECT_GE(elapsed, kLogonTimeout - 1s) << err;
    // loose: the logon's deadline and a margin, well short of twice logon_timeout
    expectWithin(c.sName, elapsed, kLogonTimeout + 5s, err);
}

INSTANTIATE_TEST_SUITE_P(Open, StalledOpenBody, testing::ValuesIn(openBodyCases()), caseName);

// A reply that breaks the gateway's WebSocket framing breaks the session's transport: the
// request fails with the framing error, and the session is closed, so every later request
// says so at once, and the close has nothing left to do.
TEST_F(StalledSteps, BrokenGatewayFramingClosesTheSession) {
    // On the gateway port the garbage goes out outside any frame: its first byte, 0xFF, reads
    // as a frame header of the reserved opcode 15.
    start({{"rules",
            {{{"kind", "Start"},
              {"text_contains", "brokenframe"},
              {"action", "garbage"},
              {"bytes", 8},
              {"seed", 1}}}}});
    HostSession con(
        params({{"sslmode", "REQUIRE"}, {"https_port", std::to_string(m_server->httpsPort())}}));
    ASSERT_TRUE(con.error().empty()) << con.error();
    ASSERT_EQ(con.run("SELECT 1").sError, "");
    const std::string err = con.run("SELECT 'brokenframe'").sError;
    EXPECT_NE(err.find("reserved opcode 15"), std::string::npos) << err;
    for (const char* sText : {"SELECT 1", "SELECT 2"}) {
        const std::string next = con.run(sText).sError;
        expectSessionGone(next);
    }
    EXPECT_EQ(con.close(), "");
}

// ---- the calls after a session was given up -----------------------------------------------

// A way the driver gives a session up, and the call that does.
struct GiveUpCase {
    const char* sName;
    nlohmann::json jRule;
    testsupport::ParamMap params;  // beside the test's own
    std::int64_t nCode;            // the code the call that gives the session up ends with
    std::string (*call)(HostSession&, const std::string& sUpload);
};

void PrintTo(const GiveUpCase& c, std::ostream* os) {
    *os << c.sName;
}

const std::vector<GiveUpCase>& giveUpCases() {
    static const std::vector<GiveUpCase> s_aCases = {
        // On the gateway port the garbage breaks the WebSocket framing: the socket is broken.
        {"the transport broke",
         {{"kind", "Start"},
          {"text_contains", "stallme"},
          {"action", "garbage"},
          {"bytes", 8},
          {"seed", 1}},
         {{"sslmode", "REQUIRE"}},
         quendralsql::kErrOutcomeUnknown,
         stalledSelect},
        {"the Abort after a time-out went unanswered",
         stall({{"kind", "Start"}, {"text_contains", "stallme"}}),
         {{"request_timeout", "3"}},
         quendralsql::kErrOutcomeUnknown,
         stalledSelect},
        // The close's CANCEL only tidies up: its wait is final and no Abort follows it.
        {"a final wait was cut (the CANCEL of a close)",
         kContinueStall,
         {{"request_timeout", "3"}},
         quendralsql::kErrRequestTimeout,
         stalledCloseCancel},
    };
    return s_aCases;
}

// A call that comes after the session was given up, on the connection or on rows opened
// before; its error.
struct NextCall {
    const char* sName;
    std::string (*call)(HostSession&, std::uint64_t uReadInPart, std::uint64_t uUnread);
};

const NextCall kNextCalls[] = {
    {"goCreateRows",
     [](HostSession& con, std::uint64_t, std::uint64_t) { return con.run("SELECT 1").sError; }},
    {"goCreateRows of a batch",
     [](HostSession& con, std::uint64_t, std::uint64_t) {
         HostBindBuffer batch;
         batch.row({HostValue::integer(1)}).row({HostValue::integer(2)});
         return con.run("SELECT ?", batch.bytes()).sError;
     }},
    {"goCreateRows sent ahead",
     [](HostSession& con, std::uint64_t, std::uint64_t) {
         return con.run("{fn quendral_provide(request_scope_send_only)}SELECT 1").sError;
     }},
    {"goFetchRow past the rows of the first reply",
     [](HostSession& con, std::uint64_t uReadInPart, std::uint64_t) {
         HostSession::Outcome out;
         return con.read(uReadInPart, out);
     }},
    {"goNextResult of rows not read",
     [](HostSession& con, std::uint64_t, std::uint64_t uUnread) {
         std::string sError;
         con.nextResult(uUnread, sError);
         return sError;
     }},
};

class GivenUpSession : public StalledSteps, public testing::WithParamInterface<GiveUpCase> {};

// Whichever way the session was given up, every later call that needs it answers at once
// with the closed error, coded as every error the driver gives; a ping says the session is
// gone, and the close finds nothing left to do.
TEST_P(GivenUpSession, EveryLaterCallAnswersTheCodedClosedError) {
    const GiveUpCase& c = GetParam();
    start({{"rules", {c.jRule}}});
    testsupport::ParamMap m = c.params;
    if (m.contains("sslmode"))
        m["https_port"] = std::to_string(m_server->httpsPort());
    HostSession con(params(m));
    ASSERT_TRUE(con.error().empty()) << con.error();
    std::string err;
    const std::uint64_t uReadInPart = con.open(kManyRows, err);
    ASSERT_EQ(err, "");
    HostSession::Outcome read;
    ASSERT_EQ(con.read(uReadInPart, read, 5), "");
    const std::uint64_t uUnread = con.open(kManyRows, err);
    ASSERT_EQ(err, "");

    err = c.call(con, m_sUpload);
    ASSERT_EQ(quendralsql::getErrorCode(std::string_view(err)), c.nCode) << err;
    for (const NextCall& next : kNextCalls) {
        SCOPED_TRACE(next.sName);
        const auto tStart = Clock::now();
        expectSessionGone(next.call(con, uReadInPart, uUnread));
        EXPECT_LT(Clock::now() - tStart, 2s);
    }
    std::int32_t nStatus = -1;
    goPingConnection(0, con.handle(), &nStatus);
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(con.closeRows(uReadInPart), "");
    EXPECT_EQ(con.closeRows(uUnread), "");
    EXPECT_EQ(con.close(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, GivenUpSession, testing::ValuesIn(giveUpCases()), caseName);

// ---- bulk jobs ---------------------------------------------------------------------------

// The connections of a job's sessions in accept order: the application session is 1.
//   BulkFill:  control 2, second 3, data sessions 4 to 7
//   BulkDrain: control 2, data sessions 3 to 6
constexpr int kFirstFillDataSession = 4;
constexpr int kFirstDrainDataSession = 3;
constexpr int kDataSessions = 4;

constexpr const char* kBulkFill =
    "{fn quendral_require_bulkfill}{fn quendral_sessions(4)}INSERT INTO bl VALUES (?, ?)";
constexpr const char* kBulkDrain = "{fn quendral_require_bulkdrain}SELECT k, v FROM dr ORDER BY k";

std::string bulkFillSetup(HostSession& con) {
    return con.run("CREATE TABLE bl (k INTEGER, v VARCHAR(10))").sError;
}

std::string bulkFill(HostSession& con) {
    HostBindBuffer batch;
    for (std::int32_t i = 1; i <= 20000; ++i)
        batch.row({HostValue::integer(i), HostValue::text("r" + std::to_string(i))});
    return con.run(kBulkFill, batch.bytes()).sError;
}

std::string bulkDrainSetup(HostSession& con) {
    if (std::string err = con.run("CREATE TABLE dr (k INTEGER, v VARCHAR(10))").sError;
        !err.empty())
        return err;
    return con
        .run(
            "INSERT INTO dr WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
            "FROM c WHERE n < 3000) SELECT n, 'r' || n FROM c")
        .sError;
}

std::string bulkDrain(HostSession& con) {
    return con.run(kBulkDrain).sError;
}

// A stall on each of the connections first .. first + n - 1.
nlohmann::json stallOnSessions(nlohmann::json jMatch, int nFirst, int n) {
    nlohmann::json a = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
        jMatch["connection"] = nFirst + i;
        a.push_back(stall(jMatch));
    }
    return a;
}

struct BulkCase {
    const char* sName;
    nlohmann::json jRules;
    bool bCancel;  // else the time-out (request_timeout 3, logon_timeout 3)
    // Each gives its error (empty: none).
    std::string (*setup)(HostSession&);
    std::string (*call)(HostSession&);
    // The request runs to its end once nothing stalls; not where the database's own stalled
    // statement still holds the table (END LOADING, until it ends).
    bool bRunsAgain = true;
    // Rows of an export block, where several blocks a data session are wanted (0: the
    // server's own).
    int nDrainBlockRows = 0;
    // Loose: the limit, the Abort's wait, a margin; and where the job must end a load the
    // stalled statement keeps it from seeing end, the wait of its clean-up (bounded as a
    // Logoff is: the request time-out, else 30 s).
    std::chrono::seconds bound = 25s;
};

void PrintTo(const BulkCase& c, std::ostream* os) {
    *os << c.sName;
}

const std::vector<BulkCase>& bulkCases() {
    static const nlohmann::json jFillData =
        stallOnSessions({{"kind", "Start"}}, kFirstFillDataSession, 1);
    static const nlohmann::json jFillLogon =
        stallOnSessions({{"kind", "Connect"}}, kFirstFillDataSession, 1);
    static const nlohmann::json jEndLoading = nlohmann::json::array(
        {stall({{"kind", "Start"}, {"text_contains", "END LOADING"}, {"times", 1}})});
    static const nlohmann::json jDrainBlocks =
        stallOnSessions({{"kind", "Start"}}, kFirstDrainDataSession, kDataSessions);
    // The first block of each data session comes; the next one stalls.
    static const nlohmann::json jDrainLaterBlocks =
        stallOnSessions({{"kind", "Start"}, {"skip", 1}}, kFirstDrainDataSession, kDataSessions);
    static const nlohmann::json jDrainLogon =
        stallOnSessions({{"kind", "Connect"}}, kFirstDrainDataSession, 1);
    static const nlohmann::json jBegin = nlohmann::json::array(
        {stall({{"kind", "Start"}, {"text_contains", "BEGIN BULKDRAIN"}, {"connection", 2}})});
    static const std::vector<BulkCase> s_aCases = {
        {"BulkFill, a data request, time-out", jFillData, false, bulkFillSetup, bulkFill},
        {"BulkFill, a data request, cancel", jFillData, true, bulkFillSetup, bulkFill},
        {"BulkFill, a data session's logon, time-out", jFillLogon, false, bulkFillSetup, bulkFill},
        {"BulkFill, a data session's logon, cancel", jFillLogon, true, bulkFillSetup, bulkFill},
        {"BulkFill, END LOADING, time-out", jEndLoading, false, bulkFillSetup, bulkFill, false},
        {"BulkFill, END LOADING, cancel", jEndLoading, true, bulkFillSetup, bulkFill, false, 0,
         75s},
        {"BulkDrain, the block requests, time-out", jDrainBlocks, false, bulkDrainSetup, bulkDrain},
        {"BulkDrain, the block requests, cancel", jDrainBlocks, true, bulkDrainSetup, bulkDrain},
        {"BulkDrain, a later block request, time-out", jDrainLaterBlocks, false, bulkDrainSetup,
         bulkDrain, true, 100},
        {"BulkDrain, a later block request, cancel", jDrainLaterBlocks, true, bulkDrainSetup,
         bulkDrain, true, 100},
        {"BulkDrain, a data session's logon, time-out", jDrainLogon, false, bulkDrainSetup,
         bulkDrain},
        {"BulkDrain, a data session's logon, cancel", jDrainLogon, true, bulkDrainSetup, bulkDrain},
        {"BulkDrain, BEGIN BULKDRAIN, time-out", jBegin, false, bulkDrainSetup, bulkDrain},
        {"BulkDrain, BEGIN BULKDRAIN, cancel", jBegin, true, bulkDrainSetup, bulkDrain},
    };
    return s_aCases;
}

class BulkStalledStep : public StalledSteps, public testing::WithParamInterface<BulkCase> {};

// A bulk job's sessions, control and data, log on and run every request under the
// application request's time-out and cancel: a stalled session ends the job with the
// time-out's or the cancel's error, the job closes what it opened, and the application's
// session goes on.
TEST_P(BulkStalledStep, EndsTheJobAtItsLimitOrOnACancel) {
    const BulkCase& c = GetParam();
    nlohmann::json jSettings = {{"config", {{"AMPCount", kDataSessions}}}, {"rules", c.jRules}};
    if (c.nDrainBlockRows > 0)
        jSettings["drain_block_rows"] = c.nDrainBlockRows;
    start(jSettings);
    HostSession con(params(
        c.bCancel ? testsupport::ParamMap()
                  : testsupport::ParamMap{{"request_timeout", "3"}, {"logon_timeout", "3"}}));
    ASSERT_TRUE(con.error().empty()) << con.error();
    ASSERT_EQ(c.setup(con), "");
    std::thread canceller;
    if (c.bCancel)
        canceller = std::thread([&con] {
            std::this_thread::sleep_for(3s);
            con.cancel();
        });
    const auto tStart = Clock::now();
    const std::string err = c.call(con);
    const auto elapsed = Clock::now() - tStart;
    if (canceller.joinable())
        canceller.join();
    ASSERT_FALSE(err.empty()) << "the stalled job succeeded";
    const std::string sCode = c.bCancel ? "[Error 530]" : "[Error 531]";
    EXPECT_NE(err.find(sCode), std::string::npos) << err;
    expectWithin(c.sName, elapsed, c.bound, err);
    // The application's session goes on, and the job that stalled left nothing behind that
    // keeps the request from running to its end now that nothing stalls.
    EXPECT_EQ(con.run("SELECT 1").sError, "");
    if (c.bRunsAgain) {
        EXPECT_EQ(c.call(con), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, BulkStalledStep, testing::ValuesIn(bulkCases()), caseName);

// ---- a close on another thread ------------------------------------------------------------

// A fetch waits for a Continue the database holds (and whose Abort it leaves unanswered);
// goCloseRows from another thread ends that wait at once, as a cancel would: the fetch ends
// after the Abort's bounded wait (with the cancellation itself: the SELECT, its own
// transaction, had ended on the database, so only its reading stopped), goCloseRows returns
// right after it, and the session, whose stream lost its place, says so. With a request time-out that would hold
// the fetch longer, and with none.
TEST_F(StalledSteps, CloseRowsEndsAFetchThatWaitsForTheDatabase) {
    for (const char* sTimeout : {"0", "40"}) {
        SCOPED_TRACE(std::string("request_timeout ") + sTimeout);
        start({{"rules", {kContinueStall}}});
        HostSession con(params({{"request_timeout", sTimeout}}));
        ASSERT_TRUE(con.error().empty()) << con.error();
        std::string err;
        const std::uint64_t uRows = con.open(kManyRows, err);
        ASSERT_EQ(err, "");
        std::string sFetch;
        Clock::duration fetching{};
        std::thread fetcher([&] {
            const auto tStart = Clock::now();
            HostSession::Outcome out;
            sFetch = con.read(uRows, out);
            fetching = Clock::now() - tStart;
        });
        // the fetch waits once the server holds its Continue's reply (a loaded machine may
        // take long to send it: a close before it would be no close of a waiting fetch)
        EXPECT_TRUE(testsupport::eventually([this] { return heldAReply(); }))
            << "the fetch's Continue never reached the server";
        const auto tClose = Clock::now();
        const std::string sClose = con.closeRows(uRows);
        const auto closing = Clock::now() - tClose;
        fetcher.join();
        EXPECT_EQ(sFetch, platform::kContextCanceled);
        EXPECT_EQ(sClose, "");
        expectWithin("fetch ended by goCloseRows", fetching, 25s, sFetch);
        expectWithin("goCloseRows of a waiting fetch", closing, 25s, sClose);
        EXPECT_EQ(con.closeRows(uRows), std::to_string(uRows) + " is not a valid rows handle");
        const std::string next = con.run("SELECT 1").sError;
        expectSessionGone(next);
    }
}

// A cancel closes open rows on the layer's housekeeping thread, and their CANCEL is held:
// goCloseRows waits for that CANCEL within its own bound and reports its time-out (531);
// a close of the connection 0.5 s after the cancel ends by the close's deadline
// (request_timeout 3), not by the rows' longer request time-out, and reports the same.
TEST_F(StalledSteps, TheCancelOfRowsClosedAfterACancelEndsByTheClose) {
    const nlohmann::json jCancelStall = stall({{"kind", "Continue"}});
    struct CloseCase {
        const char* sName;
        const char* sEscape;    // before the request text
        bool bCloseConnection;  // else goCloseRows
        std::chrono::seconds atLeast;
        std::chrono::seconds bound;  // loose: the deadline and a margin
    };
    const CloseCase aCases[] = {
        {"goCloseRows, the CANCEL's time-out 3 s", "", false, 2s, 15s},
        {"goCloseConnection, the rows' time-out 20 s, the close's 3 s",
         "{fn quendral_request_timeout(20)}", true, 2s, 15s},
    };
    for (const CloseCase& c : aCases) {
        SCOPED_TRACE(c.sName);
        start({{"rules", {jCancelStall}}});
        HostSession con(params({{"request_timeout", "3"}}));
        ASSERT_TRUE(con.error().empty()) << con.error();
        std::string err;
        const std::uint64_t uRows = con.open(std::string(c.sEscape) + kManyRows, err);
        ASSERT_EQ(err, "");
        HostSession::Outcome read;
        ASSERT_EQ(con.read(uRows, read, 10), "");
        con.cancel();
        std::this_thread::sleep_for(500ms);
        const auto tStart = Clock::now();
        const std::string sClose = c.bCloseConnection ? con.close() : con.closeRows(uRows);
        const auto elapsed = Clock::now() - tStart;
        EXPECT_EQ(quendralsql::getErrorCode(std::string_view(sClose)), 531) << sClose;
        EXPECT_GE(elapsed, c.atLeast) << sClose;
        expectWithin(c.sName, elapsed, c.bound, sClose);
    }
}

// A cancel reaches a fetch that waits for a Continue the database answers late (after 3 s,
// reading no Abort meanwhile): the answer comes while the Abort's is awaited, and the
// cancel still ends the fetch. The request (a SELECT, its own transaction) had ended on the
// database before its rows were read, so the cancel stopped the reading alone: the fetch
// answers with the cancellation itself, and the session goes on.
TEST_F(StalledSteps, AFetchACancelReachesEndsWithTheCancellationAndTheSessionGoesOn) {
    nlohmann::json jLate = stall({{"kind", "Continue"}, {"times", 1}});
    jLate["delay_ms"] = 3000;
    start({{"rules", {jLate}}});
    HostSession con(params({}));
    ASSERT_TRUE(con.error().empty()) << con.error();
    std::string err;
    const std::uint64_t uRows = con.open(kManyRows, err);
    ASSERT_EQ(err, "");
    std::thread canceller([&con] {
        std::this_thread::sleep_for(1s);
        con.cancel();
    });
    const auto tStart = Clock::now();
    HostSession::Outcome out;
    const std::string sFetch = con.read(uRows, out);
    const auto elapsed = Clock::now() - tStart;
    canceller.join();
    EXPECT_EQ(sFetch, platform::kContextCanceled);
    expectWithin("fetch cancelled, Continue answered late", elapsed, 25s, sFetch);
    // The database answered the request while its Abort's answer was awaited: the session
    // keeps its place and goes on.
    EXPECT_EQ(con.closeRows(uRows), "");
    EXPECT_EQ(con.run("SELECT 1").sError, "");
}

// ---- the close ---------------------------------------------------------------------------

// goCloseConnection takes its handle out before the Logoff: a cancel from another thread
// finds no connection, and the Logoff's wait ends at the request time-out, not earlier.
TEST_F(StalledSteps, TheLogoffOfACloseEndsAtTheTimeOutAndNoCancelReachesIt) {
    start({{"rules", {stall({{"kind", "Logoff"}})}}});
    HostSession con(params({{"request_timeout", "3"}}));
    ASSERT_TRUE(con.error().empty()) << con.error();
    const std::uint64_t uCon = con.handle();
    std::optional<std::string> cancelError;
    std::thread canceller([&] {
        std::this_thread::sleep_for(1s);
        char* pcError = nullptr;
        goCancelRequest(0, uCon, &pcError);
        cancelError = testsupport::takeHostError(pcError);
    });
    const auto tStart = Clock::now();
    const std::string err = con.close();
    const auto elapsed = Clock::now() - tStart;
    canceller.join();
    EXPECT_EQ(cancelError, std::to_string(uCon) + " is not a valid connection pool handle");
    EXPECT_FALSE(err.empty()) << "the unanswered Logoff went unnoticed";
    EXPECT_GE(elapsed, 2500ms) << err;
    expectWithin("Logoff of a close, time-out 3 s, cancel at 1 s", elapsed, 25s, err);
}

}  // namespace

// A close ends by its own deadline (request_timeout 1) also when what it ends began waiting
// before it: the answer to the Abort of a request a cancel or its own time-out interrupted,
// which the database never gives (it would be awaited 10 s after the cancel, or as long
// again as the request's own 6 s). The interrupted call ends with its code by then too.
TEST_F(StalledSteps, ACloseEndsByItsDeadlineWhateverWaitBeganBeforeIt) {
    struct CloseCase {
        const char* sName;
        const char* sEscape;
        bool bCancel;
        std::chrono::milliseconds closeAfter;  // from the call's start
    };
    const CloseCase aCases[] = {
        {"the Abort of a cancelled request", "{fn quendral_request_timeout(60)}", true, 2000ms},
        {"the Abort after the request's own time-out", "{fn quendral_request_timeout(6)}", false,
         6500ms},
    };
    for (const CloseCase& c : aCases) {
        SCOPED_TRACE(c.sName);
        start({{"rules", {stall({{"kind", "Start"}, {"text_contains", "stallme"}})}}});
        HostSession con(params({{"request_timeout", "1"}}));
        ASSERT_TRUE(con.error().empty()) << con.error();
        const auto tStart = Clock::now();
        std::string sCall;
        std::thread call(
            [&] { sCall = con.run(std::string(c.sEscape) + "SELECT 'stallme'").sError; });
        if (c.bCancel) {
            std::this_thread::sleep_until(tStart + c.closeAfter - 500ms);
            con.cancel();
        }
        std::this_thread::sleep_until(tStart + c.closeAfter);
        const auto tClose = Clock::now();
        char* pcError = nullptr;
        goCloseConnection(0, con.handle(), &pcError);
        const auto closeTook = Clock::now() - tClose;
        call.join();
        const auto callTook = Clock::now() - tClose;
        con.release();
        if (pcError)
            goFreePointer(0, pcError);
        // Without the close the Abort's wait would last 8 s or 5.5 s from here.
        expectWithin(c.sName, closeTook, 4500ms, "");
        expectWithin(c.sName, callTook, 4500ms, sCall);
        EXPECT_TRUE(sCall.find("[Error 530]") != std::string::npos ||
                    sCall.find("[Error 531]") != std::string::npos)
            << sCall;
    }
}
