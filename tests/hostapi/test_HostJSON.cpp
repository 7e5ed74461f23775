#include <gtest/gtest.h>

#include "hostapi/HostJSON.h"

using namespace hostapi;

TEST(CombineJSON, SecondWinsKeysSortedCompact) {
    EXPECT_EQ(*combineJSON(R"({"user": "a", "log": "1"})", R"({"log": "3", "host": "h"})"),
              R"({"host":"h","log":"3","user":"a"})");
    EXPECT_EQ(*combineJSON(R"({"A": 1})", R"({"a": 2})"), R"({"A":1,"a":2})");
    EXPECT_EQ(*combineJSON(R"({"s": "x\n\"<>&\u2028"})", "{}"),
              R"({"s":"x\n\"\u003c\u003e\u0026\u2028"})");
    EXPECT_EQ(*combineJSON(R"({"n": [1.5, 100, -0.000001, 1e300, true, null]})", "{}"),
              R"({"n":[1.5,100,-0.000001,1e+300,true,null]})");
    EXPECT_EQ(*combineJSON("null", R"({"a":"b"})"), R"({"a":"b"})");
    EXPECT_EQ(*combineJSON(R"({"a":"b"})", "null"), "null");
    for (auto [a, b] : {std::pair{"", "{}"}, {"{}", "["}, {"[1]", "{}"}, {"{}", "\"text\""}})
        EXPECT_FALSE(combineJSON(a, b)) << a << " " << b;
}

TEST(DefaultValues, AddedOnlyWhenNoKeyMatchesInAnyCase) {
    const std::map<std::string, std::string> defaults{{"quendral_values", "true"}};
    EXPECT_EQ(*addDefaultValuesToJSON(R"({"user":"u"})", defaults),
              R"({"quendral_values":"true","user":"u"})");
    EXPECT_EQ(*addDefaultValuesToJSON(R"({"quendral_values":"false"})", defaults),
              R"({"quendral_values":"false"})");
    EXPECT_EQ(*addDefaultValuesToJSON(R"({"QUENDRAL_Values":"false"})", defaults),
              R"({"QUENDRAL_Values":"false"})");
    EXPECT_FALSE(addDefaultValuesToJSON("not json", defaults));
    EXPECT_FALSE(addDefaultValuesToJSON("[]", defaults));
}

TEST(CombineJSON, NegativeZeroKeepsItsSignThroughAnotherMerge) {
    // "-0" reads back as the floating-point value -0, so it stays "-0" however often the
    // text is merged; a "-0" inside a string is text and stays as it is.
    for (const char* s : {R"({"n":-0})", R"({"n":-0.00})", R"({"n":[-0,-0e0]})"}) {
        auto once = combineJSON(s, "{}");
        ASSERT_TRUE(once) << s;
        EXPECT_EQ(*combineJSON(*once, "{}"), *once) << s;
        EXPECT_NE(once->find("-0"), std::string::npos) << *once;
    }
    EXPECT_EQ(*combineJSON(R"({"s":"-0"})", "{}"), R"({"s":"-0"})");
    EXPECT_EQ(combineJSON(R"({"n":-01})", "{}").value_or("refused"), "refused");
}

TEST(CombineJSON, TextsNestedTooDeeplyAreRefusedNotCrashed) {
    auto nested = [](std::size_t n) {
        return R"({"a":)" + std::string(n, '[') + std::string(n, ']') + "}";
    };
    EXPECT_TRUE(combineJSON(nested(500), "{}"));
    for (std::size_t n : {std::size_t{600}, std::size_t{200000}}) {
        for (auto r : {combineJSON(nested(n), "{}"), combineJSON("{}", nested(n)),
                       addDefaultValuesToJSON(nested(n), {})}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "json: the text nests deeper than 512 levels");
        }
    }
}
