// The %v message formatter.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/UtilFormat.h"

using namespace quendralsql;

namespace {
// The formatter has no built-in case for this type, so its text has to come from String(). The
// tests pass it by value, by raw pointer, by shared_ptr and as a list element.
struct Named {
    std::string String() const { return "named"; }
};
}  // namespace

TEST(Format, Verbs) {
    const Named named;
    const Named* pNull = nullptr;
    // 0xAB is 171, so the same two bytes print as [1 171] under %v and as 01ab under %x, where a
    // byte below 16 keeps its leading zero.
    const std::vector<std::uint8_t> aby{1, 0xAB};
    // Both strings are built while the array is initialised, so the formatter calls have all run
    // before the first comparison.
    struct Case {
        std::string sGot;
        std::string sWant;
    } cases[] = {
        {formatText("a %v b %v c", 1, "x"), "a 1 b x c"},
        {formatText("%v %v %v %v", true, -5, std::uint8_t{200}, std::int8_t{-1}), "true -5 200 -1"},
        {formatText("%d (0x%X) %x", 1201u, 1201u, 255), "1201 (0x4B1) ff"},
        {formatText("%v|%v|%v", 1.5, 1e21, 0.0001), "1.5|1e+21|0.0001"},
        {formatText("%v %v", named, &named), "named named"},
        {formatText("%v", pNull), "<nil>"},
        {formatText("%v %v", std::optional<Error>(), std::optional<Error>(Error("e"))), "<nil> e"},
        {formatText("%v %x %s", aby, aby, std::string("s")), "[1 171] 01ab s"},
        {formatText("%q", "a\"b\n"), "\"a\\\"b\\n\""},
        {formatText("%03d|%-4v|%4v|%.2f|%.f", 7, "ab", "ab", 3.14159, 2.5), "007|ab  |  ab|3.14|2"},
        {formatText("100%% %v"), "100% %!v(MISSING)"},
        {formatText("%d", "text"), "%!d(string=text)"},
        {formatText("no verbs", 1), "no verbs"},
        {formatText("%v", 'c'), "c"},
        {formatText("%c", 65), "A"},
        {formatText("%x", -255), "-ff"},
        {formatText("%"), "%!(NOVERB)"},
        {listText(std::vector<std::uint32_t>{}), "[]"},
        {listText(std::vector<std::string>{"", "b"}), "[ b]"},
        {listText(std::array<std::uint8_t, 3>{17, 0, 4}), "[17 0 4]"},
        {listText(std::vector<Named>(2)), "[named named]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sGot, c.sWant);
    // The cast hides the type, so String() cannot apply and the address is printed. It differs
    // between runs, hence the search for just the prefix.
    EXPECT_NE(formatText("%v", static_cast<const void*>(&named)).find("0x"), std::string::npos);
    EXPECT_EQ(formatText("%v %v", std::make_shared<Named>(), std::shared_ptr<Named>()),
              "named <nil>");
    // The sum is not the double nearest to 0.3, so telling them apart takes all 17 digits.
    EXPECT_EQ(formatFloatShortest(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(formatFloatShortest(-2.0), "-2");
}
