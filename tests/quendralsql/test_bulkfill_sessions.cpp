// How many data sessions a bulk load opens, and the parameters and
// requests its sessions are opened and set up with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBaseSessions.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"

using namespace quendralsql;
namespace sql = platform::sql;

// The rule used without an answer from the database: no request gives the smaller of the AMP count
// and 8, a request is capped at the AMP count, and the result is never below 1.
TEST(BulkFillSessions, DefaultRule) {
    struct Case {
        std::uint32_t uRequested;
        std::uint16_t uAMPs;
        std::uint32_t uPermitted;
        // Set only when an explicit request had to be lowered; a default of 8 on 20 AMPs overrides
        // nothing.
        bool bOverridden;
    };
    // The limit of 8 applies only when nothing was requested: 10 on 20 AMPs stays 10, while 30 on
    // 20 AMPs drops to 20 and counts as overridden. With no AMPs, a request for 5 becomes 1, also
    // overridden.
    const std::vector<Case> aCases = {
        {0, 20, 8, false},
        {0, 4, 4, false},
        {30, 20, 20, true},
        {10, 20, 10, false},
        {20, 20, 20, false},
        {0, 8, 8, false},
        {1, 1, 1, false},
        // A database that reports no AMPs still gets one session.
        {0, 0, 1, false},
        {5, 0, 1, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.uRequested << " of " << c.uAMPs);
        const SessionCount n = defaultSessionCount(c.uRequested, c.uAMPs);
        EXPECT_EQ(n.uPermitted, c.uPermitted);
        EXPECT_EQ(n.bOverridden, c.bOverridden);
    }
}

TEST(BulkFillSessions, WhenCheckWorkloadIsAsked) {
    // A first argument of 0 means no, even with both other arguments set.
    EXPECT_FALSE(wantsCheckWorkload(0, true, 1));
    EXPECT_TRUE(wantsCheckWorkload(1, true, 0));
    EXPECT_TRUE(wantsCheckWorkload(2, false, 1));
    // With 1 and neither of the other arguments set the answer is no; the true flag alone turned
    // it into yes above.
    EXPECT_FALSE(wantsCheckWorkload(1, false, 0));
}

TEST(BulkFillSessions, CheckWorkloadReplies) {
    const std::vector<std::string> aColumns = {"Answer", "Sessions"};
    // Passed to the interpreter as the request that was answered, so the expected reasons must
    // quote this same text.
    const std::string sEnd = checkWorkloadEndText(false);
    struct Case {
        const char* sWhat;
        std::uint32_t uRequested;
        std::vector<std::string> aColumns;
        std::vector<sql::Value> aRow;
        // Empty when the reply yields no usable count. The reason then tells two situations apart:
        // it is filled when the database answered N or gave a count below 1, and empty when the
        // reply did not have the expected shape.
        std::optional<std::uint32_t> uPermitted;
        bool bOverridden;
        std::string sReason;
    };
    // The answer is matched without regard to case or surrounding blanks, as " y " shows. A
    // granted count is an upper bound on a request: 6 granted against 10 requested gives 6 and
    // overridden, against 4 requested gives 4. With no request the grant is taken whole, so 12 is
    // not cut to the default limit of 8. The count must be an integer value; the text "6" is not
    // converted.
    const std::vector<Case> aCases = {
        {"Y 6, none requested",
         0,
         aColumns,
         {sql::Value(" y "), sql::Value(std::int32_t{6})},
         6,
         false,
         ""},
        {"Y 6, 10 requested",
         10,
         aColumns,
         {sql::Value("Y"), sql::Value(std::int32_t{6})},
         6,
         true,
         ""},
        {"Y 6, 4 requested",
         4,
         aColumns,
         {sql::Value("Y"), sql::Value(std::int32_t{6})},
         4,
         false,
         ""},
        {"Y 12 beyond AMPs and 8",
         0,
         aColumns,
         {sql::Value("Y"), sql::Value(std::int32_t{12})},
         12,
         false,
         ""},
        {"Y 0",
         0,
         aColumns,
         {sql::Value("Y"), sql::Value(std::int32_t{0})},
         std::nullopt,
         false,
         "BulkFill received no valid SESSIONS count from " + sEnd +
             ", thus assuming default SESSIONS count."},
        {"a negative count is no count",
         0,
         aColumns,
         {sql::Value("Y"), sql::Value(std::int32_t{-1})},
         std::nullopt,
         false,
         "BulkFill received no valid SESSIONS count from " + sEnd +
             ", thus assuming default SESSIONS count."},
        {"N",
         3,
         aColumns,
         {sql::Value("N"), sql::Value(std::int32_t{6})},
         std::nullopt,
         false,
         "BulkFill was told to assume default SESSIONS count by " + sEnd + "."},
        {"one column", 0, {"Answer"}, {sql::Value("Y")}, std::nullopt, false, ""},
        {"unnamed second column",
         0,
         {"Answer", ""},
         {sql::Value("Y"), sql::Value(std::int32_t{6})},
         std::nullopt,
         false,
         ""},
        {"no row", 0, aColumns, {}, std::nullopt, false, ""},
        {"count of another kind",
         0,
         aColumns,
         {sql::Value("Y"), sql::Value("6")},
         std::nullopt,
         false,
         ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        const WorkloadAnswer a =
            interpretCheckWorkloadReply(c.uRequested, c.aColumns, c.aRow, sEnd);
        // Has to be an ASSERT: the block below dereferences c.uPermitted, which is undefined when
        // only the answer holds a count. A failure here leaves the test, so later cases do not
        // run.
        ASSERT_EQ(a.count.has_value(), c.uPermitted.has_value());
        if (a.count) {
            EXPECT_EQ(a.count->uPermitted, *c.uPermitted);
            EXPECT_EQ(a.count->bOverridden, c.bOverridden);
        }
        // Checked for counted answers too, where the reason must stay empty.
        EXPECT_EQ(a.sDefaultReason, c.sReason);
    }
}

TEST(BulkFillSessions, CheckWorkloadTexts) {
    // The flag only decides whether the failfast escape leads the text; the rest is the same in
    // both forms.
    EXPECT_EQ(checkWorkloadEndText(true), "{fn quendral_values_off}CHECK WORKLOAD END");
    EXPECT_EQ(checkWorkloadEndText(false),
              "{fn quendral_failfast}{fn quendral_values_off}CHECK WORKLOAD END");
    EXPECT_EQ(checkWorkloadForText("BEGIN LOADING \"d\".\"t\""),
              "{fn quendral_rpo(E)}CHECK WORKLOAD FOR BEGIN LOADING \"d\".\"t\"");
    // The band's own trailing semicolon stays inside the quotes.
    EXPECT_EQ(copySessionQueryBandText("App=x;"),
              "{fn quendral_rpo(E)}SET QUERY_BAND='App=x;' UPDATE FOR SESSION");
    // An apostrophe in the band cannot end the literal early.
    EXPECT_EQ(copySessionQueryBandText("App=it's';DROP TABLE t;--"),
              "{fn quendral_rpo(E)}SET QUERY_BAND='App=it''s'';DROP TABLE t;--' UPDATE FOR "
              "SESSION");
}

// Every kind starts from the delegated parameters and adds its own. Comparing whole maps means a
// key too many fails the test just like a missing one.
TEST(BulkFillSessions, ParametersOfEachKind) {
    const platform::SecretMap mapDelegated = {{"host", "h"}, {"user", "u"}};
    using M = platform::SecretMap;
    // The control session gets no logon_sequence_number, although 77 is passed in.
    EXPECT_EQ(bulkFillSessionParameters(mapDelegated, BulkFillSessionKind::Control, 77),
              (M{{"host", "h"}, {"user", "u"}, {"tmode", "QUEN"}, {"connect_function", "1"}}));
    // The second session keeps the tmode of the control session but connects with function 2 and
    // carries the number 77.
    EXPECT_EQ(bulkFillSessionParameters(mapDelegated, BulkFillSessionKind::Second, 77),
              (M{{"host", "h"},
                 {"user", "u"},
                 {"tmode", "QUEN"},
                 {"connect_function", "2"},
                 {"logon_sequence_number", "77"}}));
    // Data sessions carry no tmode and name the bulkfill partition instead. 4294967295 is the
    // largest 32-bit unsigned value, so a signed conversion on the way to text would show up as
    // -1.
    EXPECT_EQ(bulkFillSessionParameters(mapDelegated, BulkFillSessionKind::Data, 4294967295u),
              (M{{"host", "h"},
                 {"user", "u"},
                 {"connect_function", "2"},
                 {"logon_sequence_number", "4294967295"},
                 {"partition", "bulkfill"}}));
}

// A bulk job's sessions cut short by the request's cancel: the failure names the
// application's session, never the number a session without a logon has (0).
TEST(BulkJobSessions, AnOpeningCutShortIsReportedByTheApplicationSession) {
    auto params = std::make_shared<ConParams>();
    quendralConnection app(params);
    // Gives the application's connection a number that can be told from the 0 of the unopened one,
    // although both share the same parameters.
    app.m_uSessionNumber = 1234;
    const quendralConnection unopened(params);  // no session number yet
    auto [cancelled, cancel] = platform::Context::withCancel(platform::Context::background());
    // Cancelled before any failure is built, so the context is already done when
    // sessionsOpenFailure looks at it.
    cancel();
    const Error cut = *unopened.makeInterruptError(std::string("context canceled"), false);
    // Used both with and without a cancel, so the context alone must account for the different
    // first lines.
    const Error refused = unopened.makeDriverErrorCode(std::nullopt, 8017, "Logon refused");
    struct Case {
        const char* pcName;
        platform::ContextPtr ctx;
        Error err;
        std::string sHead;  // of the first line
        // Also states whether "[Session 0]" may appear, since that text can only come from the
        // session's own failure. When that failure is merely the interrupt caused by the cancel,
        // it is left out.
        bool bRefusalKept;  // the session's own failure follows as the cause
    };
    const std::string sCancelHead = "[Session 1234] [Quendral SQL Driver] [Error 530] ";
    // After a cancel the first line names session 1234 and error 530, and a refusal follows below
    // it. Without a cancel the refusal itself is the first line, with its own session 0 and error
    // 8017.
    const std::vector<Case> aCases = {
        {"interrupted in its logon", cancelled, cut, sCancelHead, false},
        {"another failure after the cancel", cancelled, refused, sCancelHead, true},
        {"no cancel", platform::Context::background(), refused,
         "[Session 0] [Quendral SQL Driver] [Error 8017] Logon refused", true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        const std::string sText = sessionsOpenFailure(app, c.ctx, c.err).text();
        // With no line break, find returns npos and substr keeps the whole text, so a one-line
        // failure works as well.
        const std::string sFirst = sText.substr(0, sText.find('\n'));
        // Looks in the first line only, because the head must not come from a cause further down.
        EXPECT_NE(sFirst.find(c.sHead), std::string::npos) << sText;
        EXPECT_EQ(sText.find("Logon refused") != std::string::npos, c.bRefusalKept) << sText;
        EXPECT_EQ(sText.find("[Session 0]") != std::string::npos, c.bRefusalKept) << sText;
    }
}
