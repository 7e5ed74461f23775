// The query bands and the Unicode pass-through setting out of a HELP SESSION row.
#include <gtest/gtest.h>

#include <vector>

#include "quendralsql/HelpSession.h"

using namespace quendralsql;
namespace sql = platform::sql;

namespace {

// A row of 125 text columns with the given query band and pass-through texts.
std::vector<sql::Value> helpRow(sql::Value queryBand, sql::Value passThrough = sql::Value("N")) {
    // The filler "x" holds no band marker and is not "S", so a getter that reads a wrong column of
    // this row yields empty bands or false, and the cases that expect a value fail.
    std::vector<sql::Value> a(125, sql::Value("x"));
    // Indexes count from 0: the band is the 44th column and the pass-through setting the 125th,
    // the last one, so the row can't be made shorter.
    a[43] = std::move(queryBand);
    a[124] = std::move(passThrough);
    return a;
}

}  // namespace

// The place in the result follows the marker, not the order in the text: =T> fills the first
// string, =S> the second, and the third stays empty in each case here. "=S> b=2; =T> a=1;" gives
// "a=1;", "b=2;", "", with the blanks around each band trimmed. A missing, NULL or non-text column
// gives three empty strings.
TEST(HelpSession, QueryBandExtraction) {
    struct Case {
        const char* sWhat;
        std::vector<sql::Value> aRow;
        std::array<std::string, 3> expected;
    };
    // In the 43-column row the last index is 42, one short of the band, and each cell holds a
    // valid band, so a result taken from a neighbouring column would show.
    const std::vector<Case> aCases = {
        {"transaction then session",
         helpRow(sql::Value("=T> a=1; =S> b=2;")),
         {"a=1;", "b=2;", ""}},
        {"session then transaction",
         helpRow(sql::Value("=S> b=2; =T> a=1;")),
         {"a=1;", "b=2;", ""}},
        {"only the session marker", helpRow(sql::Value("=S> b=2;")), {"", "b=2;", ""}},
        {"only the transaction marker", helpRow(sql::Value("  =T>  a=1;\t")), {"a=1;", "", ""}},
        {"text before the first marker is ignored",
         helpRow(sql::Value("lead =T> a=1;=S> b=2;  ")),
         {"a=1;", "b=2;", ""}},
        {"no marker", helpRow(sql::Value("a=1;")), {"", "", ""}},
        {"an empty column", helpRow(sql::Value("")), {"", "", ""}},
        {"not a text", helpRow(sql::Value(std::int64_t{7})), {"", "", ""}},
        {"NULL", helpRow(sql::Value()), {"", "", ""}},
        {"a row of 43 columns", std::vector<sql::Value>(43, sql::Value("=T> a=1;")), {"", "", ""}},
        {"an empty row", {}, {"", "", ""}},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(getQueryBandFromHelpSessionResult(c.aRow), c.expected) << c.sWhat;
}

// The setting is on only when the whole text, blanks trimmed, is one S in either case: " s " is
// true, while "SS" is false, which rules out a prefix match.
TEST(HelpSession, UnicodePassThrough) {
    struct Case {
        const char* sWhat;
        std::vector<sql::Value> aRow;
        bool b;
    };
    // The 124-column row ends at index 123 and is filled with "S", so false here shows that no
    // other column stands in for the missing one.
    const std::vector<Case> aCases = {
        {"S", helpRow(sql::Value(""), sql::Value("S")), true},
        {"lower-case s with blanks", helpRow(sql::Value(""), sql::Value(" s ")), true},
        {"N", helpRow(sql::Value(""), sql::Value("N")), false},
        {"SS", helpRow(sql::Value(""), sql::Value("SS")), false},
        {"not a text", helpRow(sql::Value(""), sql::Value(std::int64_t{1})), false},
        {"missing column", std::vector<sql::Value>(124, sql::Value("S")), false},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(getUnicodePassThroughFromHelpSessionResult(c.aRow), c.b) << c.sWhat;
}
