// The JSON reader and writer of texts that carry secrets: what RFC 8259 accepts reads and
// writes back, what it refuses is refused with a text that quotes none of the input, deep
// nesting is refused before anything walks the text, and a secret read and written leaves no
// copy in freed memory.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "quendralsql/JSONText.h"
#include "support/HeapWatch.h"

using namespace quendralsql;
using testsupport::HeapWatch;

namespace {

std::string roundTrip(std::string_view sText) {
    auto value = decodeJSON(sText);
    if (!value)
        return "refused: " + value.error();
    platform::SecretText s;
    encodeJSON(*value, s);
    return s.str();
}

TEST(JSONText, AcceptedTextsReadAndWriteBack) {
    struct Case {
        std::string_view sText;
        std::string_view sWritten;
    } cases[] = {
        {R"( {"b" : "x", "a":[1, 2.5, -0, true, false, null]} )",
         R"({"a":[1,2.5,-0,true,false,null],"b":"x"})"},
        {R"({"k":"1","k":"2"})", R"({"k":"2"})"},
        {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00<&>"})",
         "{\"s\":\"\\\"\\\\/"
         "\\u0008\\u000c\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\\u003c\\u0026\\u003e\"}"},
        {"\xEF\xBB\xBF[\"\xe2\x80\xa8\"]", R"(["\u2028"])"},
        // A number read is written with the text it was read from.
        {"[1e-400, -1e-400, 1e300, 0.000001, 1E2, 9007199254740993]",
         "[1e-400,-1e-400,1e300,0.000001,1E2,9007199254740993]"},
        // Beyond what a double holds, too.
        {"[1e400, -1E+400, 123456789e99999, 0.1e-99999]",
         "[1e400,-1E+400,123456789e99999,0.1e-99999]"},
        {"\"\\u0000\"", R"("\u0000")"},
        {"{}", "{}"},
        {"null", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(c.sText), c.sWritten) << c.sText;
}

// A number made here, not read, is written as the shortest text that reads back as its value.
TEST(JSONText, NumbersMadeHereAreWrittenShortest) {
    for (auto [d, pszWritten] : {std::pair{0.0, "0"},
                                 {-0.0, "-0"},
                                 {1e300, "1e+300"},
                                 {0.000001, "0.000001"},
                                 {100.0, "100"},
                                 {2.5, "2.5"}}) {
        JSONValue v;
        v.kind = JSONValue::Kind::Number;
        v.d = d;
        platform::SecretText s;
        encodeJSON(v, s);
        EXPECT_EQ(s.str(), pszWritten) << d;
    }
}

TEST(JSONText, RefusedTextsNameThePlaceNotTheText) {
    // Each holds "Sekr3t" where it goes wrong or before it.
    for (std::string_view sText : {
             R"({"password":"Sekr3t)",
             R"({"password":"Sekr3t\q"})",
             "{\"password\":\"Sekr3t\x01\"}",
             "{\"password\":\"Sekr3t\xff\"}",
             "{\"password\":\"Sekr3t\xed\xa0\x80\"}",
             R"({"password":"Sekr3t\ud800"})",
             R"({"password":"Sekr3t\udc00"})",
             R"({"password":"Sekr3t\u12"})",
             R"({"password":"Sekr3t"} x)",
             R"({"password":"Sekr3t",})",
             R"({"password":"Sekr3t" "user":"u"})",
             R"({"password":"Sekr3t","n":01})",
             R"({"password":"Sekr3t","n":-})",
             R"({"password":"Sekr3t","n":1.})",
             R"({"password":"Sekr3t","n":tru})",
             R"({"password":"Sekr3t","n":NaN})",
             "",
         }) {
        auto value = decodeJSON(sText);
        ASSERT_FALSE(value) << sText;
        EXPECT_TRUE(value.error().starts_with("json: ")) << value.error();
        EXPECT_NE(value.error().find(" at offset "), std::string::npos) << value.error();
        EXPECT_EQ(value.error().find("Sekr3t"), std::string::npos) << value.error();
    }
}

TEST(JSONText, DeepNestingIsRefusedBeforeItIsWalked) {
    const auto nested = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += R"({"a":)";
        s += "1";
        s.append(n, '}');
        return s;
    };
    EXPECT_TRUE(decodeJSON(nested(512)));
    for (std::size_t n : {std::size_t{513}, std::size_t{100000}}) {
        const std::string sText = nested(n);
        ASSERT_TRUE(checkJSONNesting(sText)) << n;
        EXPECT_EQ(*checkJSONNesting(sText), "json: the text nests deeper than 512 levels");
        EXPECT_EQ(decodeJSON(sText).error(), "json: the text nests deeper than 512 levels");
    }
    // Brackets inside strings do not count.
    EXPECT_FALSE(checkJSONNesting("[\"" + std::string(1000, '[') + "\\\"\"]"));
}

TEST(JSONText, ASecretReadAndWrittenLeavesNoCopyInFreedMemory) {
    // The secret on the stack, made a character at a time; the text around it in the heap
    // is this test's, wiped before it goes.
    std::array<char, 41> acSecret{};
    for (std::size_t i = 0; i + 1 < acSecret.size(); ++i)
        acSecret[i] = static_cast<char>('A' + (i * 11 + 5) % 26);
    const std::string_view sSecret(acSecret.data(), acSecret.size() - 1);
    platform::SecretText sText(std::string_view(R"({"user":"u","password":")"));
    sText.append(sSecret).append(R"(","nested":[{"logdata":")").append(sSecret);
    sText.append(R"(\u00e9"}],"n":[1,2,3]})");

    HeapWatch::arm(sSecret);
    {
        auto value = decodeJSON(sText.view());
        ASSERT_TRUE(value) << value.error();
        platform::SecretText sOut;
        encodeJSON(*value, sOut);
        EXPECT_NE(sOut.view().find(sSecret), std::string_view::npos);
        EXPECT_GT(HeapWatch::liveHits(), 1u);
    }
    sText.clear();
    EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
    EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
    HeapWatch::disarm();
}

}  // namespace
