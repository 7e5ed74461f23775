// The warning texts of the bulk jobs and the statements of a load.
#include <gtest/gtest.h>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseLoading.h"
#include "quendralsql/Version.h"

using namespace quendralsql;

// An empty cause must leave out the "Caused by" line altogether; a given one must end the text.
TEST(BulkFillWarnings, DriverWarningWithStackAndCause) {
    const ErrorOrigin origin{42, "QN2"};
    // The trailing arguments fill the %v marks in order, whatever their type: 30 becomes the
    // session count, "cut" the last word.
    const std::string s =
        makeDriverWarningCode(origin, "", 511, "Requested SESSIONS=%v was %v", 30, "cut");
    const std::string sHead = "[Version " + std::string(G_sVersionNumber.get()) +
                              "] [Session 42] [Quendral SQL Driver] [Warning 511] Requested "
                              "SESSIONS=30 was cut";
    // Only the head is compared, so whatever follows the message stays free to change.
    EXPECT_TRUE(s.starts_with(sHead)) << s;
    EXPECT_EQ(s.find("\nCaused by "), std::string::npos);
    const std::string sCaused = makeDriverWarningCode(origin, "the cause", 518, "m");
    EXPECT_TRUE(sCaused.ends_with("\nCaused by the cause")) << sCaused;
}

TEST(BulkFillWarnings, EndRowCountNeverWraps) {
    EXPECT_EQ(endRowCountMessage(1000, 998, R"("d"."t")"),
              R"(Found 2 duplicate or faulty row(s) while ending BulkFill of database table )"
              R"("d"."t": expected a row count of 1000, got a row count of 998)");
    // More rows than expected gives a negative count: 998 - 1000 is printed as -2, not as a huge
    // unsigned number.
    EXPECT_EQ(endRowCountMessage(998, 1000, "t"),
              "Found -2 duplicate or faulty row(s) while ending BulkFill of database table t: "
              "expected a row count of 998, got a row count of 1000");
    // The operands are 0 and 2^64 - 1: plain 64-bit unsigned subtraction would wrap to 1, and no
    // signed 64-bit type holds the true result.
    EXPECT_EQ(signedDifferenceText(0, 18446744073709551615u), "-18446744073709551615");
    EXPECT_EQ(signedDifferenceText(18446744073709551615u, 0), "18446744073709551615");
}

TEST(BulkFillWarnings, LoadingStatements) {
    EXPECT_EQ(usingRequestText("USING x"), "{fn quendral_rpo(E)}USING x");
    // The condition 1=2 is never true, so the probe names the table yet selects no rows.
    EXPECT_EQ(probeTableText(R"("d"."t")"), R"(SELECT 1 FROM "d"."t" WHERE 1=2)");
    EXPECT_EQ(deleteAllText(R"("d"."t")"), R"({fn quendral_rpo(E)}DELETE "d"."t" ALL)");
}
