// The one case-blind comparison of the security library and the driver: ASCII letters only, every
// other byte as it is.
#include "qngss/ascii_fold.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct FoldCase {
    std::string_view a;
    std::string_view b;
    bool bEqual;
};

constexpr FoldCase kCases[] = {
    {"", "", true},
    {"QN2", "qn2", true},
    {"Krb5", "kRB5", true},
    {"ldap", "ldap ", false},  // lengths differ
    {"abc", "abd", false},
    {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are no letters
    {"[", "{", false},                // 0x5B and 0x7B likewise
    {"\xC4", "\xE4", false},          // Latin-1 capital and small A-umlaut: not ASCII, not folded
    {"\xC3\x84", "\xC3\xA4", false},  // the same letters in UTF-8
    {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
    {std::string_view("a\0b", 3), "a", false},
};

TEST(AsciiFold, ComparesOnlyAsciiLettersWithoutCase) {
    for (const FoldCase& c : kCases) {
        EXPECT_EQ(qngss::equalFoldASCII(c.a, c.b), c.bEqual) << "[" << c.a << "] [" << c.b << "]";
        EXPECT_EQ(qngss::equalFoldASCII(c.b, c.a), c.bEqual) << "[" << c.b << "] [" << c.a << "]";
    }
}

}  // namespace
