#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "hostapi/HostJSON.h"

using namespace hostapi;

namespace {

// The merged text, or "refused: " and the error.
std::string text(const std::expected<platform::SecretText, std::string>& r) {
    return r ? r->str() : "refused: " + r.error();
}

}  // namespace

TEST(CombineJSON, SecondWinsKeysSortedCompact) {
    EXPECT_EQ(text(combineJSON(R"({"user": "a", "log": "1"})", R"({"log": "3", "host": "h"})")),
              R"({"host":"h","log":"3","user":"a"})");
    EXPECT_EQ(text(combineJSON(R"({"A": 1})", R"({"a": 2})")), R"({"A":1,"a":2})");
    EXPECT_EQ(text(combineJSON(R"({"s": "x\n\"<>&\u2028"})", "{}")),
              R"({"s":"x\n\"\u003c\u003e\u0026\u2028"})");
    EXPECT_EQ(text(combineJSON("null", R"({"a":"b"})")), R"({"a":"b"})");
    for (auto [a, b] : {std::pair{"", "{}"}, {"{}", "["}, {"[1]", "{}"}, {"{}", "\"text\""}})
        EXPECT_FALSE(combineJSON(a, b)) << a << " " << b;
}

// A null text counts as an empty object, as the second text too: it changes nothing of the
// first.
TEST(CombineJSON, ANullSecondTextChangesNothing) {
    EXPECT_EQ(text(combineJSON(R"({"a":"1","b":{"c":2}})", "null")), R"({"a":"1","b":{"c":2}})");
    EXPECT_EQ(text(combineJSON(R"({"a":"1"})", " null ")), R"({"a":"1"})");
    EXPECT_EQ(text(combineJSON("null", "null")), "{}");
}

// Every number keeps the text it came with, in the first text and the second, at any depth:
// none goes through a double (9007199254740993 is no double; 1.50 and 1e300 read back as
// other texts of the same double).
TEST(CombineJSON, NumbersKeepTheirText) {
    EXPECT_EQ(text(combineJSON(R"({"big": 9007199254740993, "n": [1.50, 100, -0.000001, 1e300]})",
                               R"({"m": {"k": -12345678901234567890.5E-2}, "t": true})")),
              R"({"big":9007199254740993,"m":{"k":-12345678901234567890.5E-2},)"
              R"("n":[1.50,100,-0.000001,1e300],"t":true})");
    // A replaced number goes with its member.
    EXPECT_EQ(text(combineJSON(R"({"a": 9007199254740993})", R"({"a": 2})")), R"({"a":2})");
    // Numbers no double holds are kept as well, not refused.
    EXPECT_EQ(text(combineJSON(R"({"huge": 1e400, "tiny": -1E-400})", R"({"n": [-1e400]})")),
              R"({"huge":1e400,"n":[-1e400],"tiny":-1E-400})");
}

TEST(CombineJSON, NegativeZeroKeepsItsSignThroughAnotherMerge) {
    // "-0" reads back as the floating-point value -0, so it stays "-0" however often the
    // text is merged; a "-0" inside a string is text and stays as it is.
    for (const char* s : {R"({"n":-0})", R"({"n":-0.00})", R"({"n":[-0,-0e0]})"}) {
        auto once = combineJSON(s, "{}");
        ASSERT_TRUE(once) << s;
        EXPECT_EQ(text(combineJSON(once->view(), "{}")), once->str()) << s;
        EXPECT_NE(once->str().find("-0"), std::string::npos) << once->str();
    }
    EXPECT_EQ(text(combineJSON(R"({"s":"-0"})", "{}")), R"({"s":"-0"})");
    EXPECT_FALSE(combineJSON(R"({"n":-01})", "{}"));
}

TEST(CombineJSON, TextsNestedTooDeeplyAreRefusedNotCrashed) {
    auto nested = [](std::size_t n) {
        return R"({"a":)" + std::string(n, '[') + std::string(n, ']') + "}";
    };
    EXPECT_TRUE(combineJSON(nested(500), "{}"));
    for (std::size_t n : {std::size_t{600}, std::size_t{200000}}) {
        const std::string sDeep = nested(n);
        for (const std::string& sError :
             {combineJSON(sDeep, "{}").error(), combineJSON("{}", sDeep).error()})
            EXPECT_EQ(sError, "json: the text nests deeper than 512 levels");
    }
}
