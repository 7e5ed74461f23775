// Logon-string parsing: the entry grammar, separators, escapes and the UTF-16
// form.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qngss/logon_string.h"
#include "support/ParamNames.h"

namespace {

// Ties qnat_free to unique_ptr, so a parse result is released even when a failed ASSERT leaves the
// test early.
struct LogonDeleter {
    void operator()(qnat_logon_s* l) const { qnat_free(l); }
};
using Logon = std::unique_ptr<qnat_logon_s, LogonDeleter>;

// Keeps a missing field apart from an empty one: a null descriptor becomes nullopt. The text is
// built from the stored length and not up to a NUL, so an unescaped \0 inside a password survives
// the comparison.
std::optional<std::string> Text(const qnat_buffer_t* f) {
    if (f == nullptr) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(f->kb_value), f->kb_length);
}

// One input with the fields it should give. When ok is false the parser must return null and the
// three fields are not looked at. When it is true, nullopt means the getter must return null.
struct Expect {
    const char* input;
    int flags;
    bool ok;
    std::optional<std::string> user, realm, password;
};

void PrintTo(const Expect& c, std::ostream* os) {
    *os << '"' << c.input << "\" flags " << c.flags;
}

class LogonStringTable : public ::testing::TestWithParam<Expect> {};

TEST_P(LogonStringTable, ParsesOneEntry) {
    const Expect& c = GetParam();
    // Logon takes ownership at once, so neither the early return nor a failed ASSERT below leaks
    // the result.
    Logon l(qnat_parse(c.input, static_cast<qnat_flags_t>(c.flags)));
    if (!c.ok) {
        EXPECT_EQ(l, nullptr) << c.input;
        return;
    }
    ASSERT_NE(l, nullptr) << c.input;
    // Each accepted row is a single entry, so the count must be 1 before entry 0 is read.
    ASSERT_EQ(qnat_get_count(l.get()), 1u);
    EXPECT_EQ(Text(qnat_get_user(l.get(), 0)), c.user);
    EXPECT_EQ(Text(qnat_get_realm(l.get(), 0)), c.realm);
    EXPECT_EQ(Text(qnat_get_password(l.get(), 0)), c.password);
    EXPECT_EQ(qnat_in_utf16(l.get()), 0);
}

constexpr int kAll = QNAT_FLAG_UNESCAPE_ALL;
constexpr int kNone = QNAT_FLAG_NONE;
const auto N = std::nullopt;

// An entry is a user, an optional realm after "@" and an optional password after "@@". A separator
// with nothing behind it is refused, as is a further unescaped "@". A backslash protects the next
// character even with no flags, so "a\@b" stays one user, and the flags decide whether the
// backslash is then removed. In a realm "\." is accepted, while "\:", "\/" and "\0" are refused.
INSTANTIATE_TEST_SUITE_P(
    Grammar, LogonStringTable,
    ::testing::Values(
        Expect{"joe@REALM.ORG@@secret", kAll, true, "joe", "REALM.ORG", "secret"},
        Expect{"joe@@secret", kAll, true, "joe", N, "secret"},
        Expect{"joe@REALM", kAll, true, "joe", "REALM", N}, Expect{"joe", kAll, true, "joe", N, N},
        // whatever follows "@@" is the password, even if it looks like a realm
        Expect{"joe@@REALM.ORG", kAll, true, "joe", N, "REALM.ORG"},
        Expect{"@REALM", kAll, true, N, "REALM", N},  // empty user is allowed
        Expect{"joe@REALM@secret", kAll, false, N, N, N},
        Expect{"joe@@sec@ret", kAll, false, N, N, N}, Expect{"joe@@", kAll, false, N, N, N},
        Expect{"joe@", kAll, false, N, N, N}, Expect{"joe@@@x", kAll, false, N, N, N},
        Expect{"a\\@b", kAll, true, "a@b", N, N}, Expect{"a\\@b", kNone, true, "a\\@b", N, N},
        Expect{"joe@@sec\\@ret", kAll, true, "joe", N, "sec@ret"},
        Expect{"a\\/b", kAll, true, "a/b", N, N}, Expect{"joe@RE\\:ALM", kAll, false, N, N, N},
        Expect{"joe@RE\\/ALM", kAll, false, N, N, N}, Expect{"joe@RE\\0ALM", kAll, false, N, N, N},
        Expect{"joe@RE\\.ALM", kAll, true, "joe", "RE.ALM", N},
        Expect{"joe\\", kAll, false, N, N, N}, Expect{"joe@@pw\\", kAll, false, N, N, N},
        Expect{"joe@@pw\\n", QNAT_FLAG_UNESCAPE_PASSWORD, true, "joe", N, "pw\n"},
        Expect{"joe@@pw\\n", kNone, true, "joe", N, "pw\\n"},
        Expect{"joe@@\\b\\t\\0\\\\", QNAT_FLAG_UNESCAPE_PASSWORD, true, "joe", N,
               std::string("\b\t\0\\", 4)},
        // only the selected fields are unescaped
        Expect{"j\\@e@R\\.M@@p\\@w", QNAT_FLAG_UNESCAPE_REALM, true, "j\\@e", "R.M", "p\\@w"}),
    [](const ::testing::TestParamInfo<Expect>& info) {
        // The index goes in together with the text because some inputs, such as "a\@b", appear
        // twice with different flags, and GoogleTest requires unique names.
        return testsupport::paramName(info.index, info.param.input);
    });

TEST(LogonString, SixOctetPasswordWithoutSeparators) {
    Logon l(qnat_parse("u@R@@abcdef", QNAT_FLAG_UNESCAPE_ALL));
    ASSERT_NE(l, nullptr);
    const qnat_buffer_t* pw = qnat_get_password(l.get(), 0);
    ASSERT_NE(pw, nullptr);
    // The length covers the six password octets and leaves out the terminator, which is checked
    // separately at index 6.
    EXPECT_EQ(pw->kb_length, 6u);
    EXPECT_EQ(static_cast<const char*>(pw->kb_value)[6], '\0');  // NUL-terminated in the copy
    // Characters are not counted for the 8-bit form. The field is filled only for UTF-16 input,
    // where octets and characters differ.
    EXPECT_EQ(pw->kb_characters, 0u);
}

// A slash ends an entry. An empty entry between or before slashes counts and has a null user, but
// a final slash starts no new one. The empty string is valid and gives an object with zero
// entries, not null.
TEST(LogonString, SeparatorsAndEntryCounts) {
    struct Case {
        const char* input;
        std::vector<std::optional<std::string>> users;
    } cases[] = {
        {"", {}},
        {"a/b", {"a", "b"}},
        {"a/b/", {"a", "b"}},  // no empty last entry
        {"a//b", {"a", N, "b"}},
        {"/a", {N, "a"}},
        {"a\\/b", {"a/b"}},
    };
    for (const Case& c : cases) {
        Logon l(qnat_parse(c.input, QNAT_FLAG_UNESCAPE_ALL));
        ASSERT_NE(l, nullptr) << c.input;
        ASSERT_EQ(qnat_get_count(l.get()), c.users.size()) << c.input;
        for (std::uint32_t i = 0; i < c.users.size(); ++i) {
            EXPECT_EQ(Text(qnat_get_user(l.get(), i)), c.users[i]) << c.input << " #" << i;
        }
        // An index equal to the count is one past the last entry and must give null.
        EXPECT_EQ(qnat_get_user(l.get(), static_cast<std::uint32_t>(c.users.size())), nullptr);
    }
    // one bad entry fails the whole string
    EXPECT_EQ(Logon(qnat_parse("a/b@@/c", QNAT_FLAG_UNESCAPE_ALL)), nullptr);
}

// Each entry is closed by a slash, so the text also ends in one, and 25 entries are expected, not
// 26.
TEST(LogonString, GrowsPastTenEntries) {
    std::string text;
    for (int i = 0; i < 25; ++i) {
        text +=
            "u" + std::to_string(i) + "@R" + std::to_string(i) + "@@p" + std::to_string(i) + "/";
    }
    Logon l(qnat_parse(text.c_str(), QNAT_FLAG_UNESCAPE_ALL));
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(qnat_get_count(l.get()), 25u);
    // The capacity must have grown along with the entries. The entries read next, 0, 17 and 24,
    // show that early ones were kept and that later ones were stored properly.
    EXPECT_GE(l->kl_max, 25u);
    EXPECT_EQ(Text(qnat_get_user(l.get(), 0)), "u0");
    EXPECT_EQ(Text(qnat_get_realm(l.get(), 17)), "R17");
    EXPECT_EQ(Text(qnat_get_password(l.get(), 24)), "p24");
}

// A null text gives null, unlike an empty one, which parses. For a null object qnat_in_utf16
// returns -1, so the answer can be told from 0 for 8-bit and 1 for UTF-16.
TEST(LogonString, NullArgumentsAreHandled) {
    EXPECT_EQ(qnat_parse(nullptr, QNAT_FLAG_NONE), nullptr);
    EXPECT_EQ(qnat_get_count(nullptr), 0u);
    EXPECT_EQ(qnat_get_user(nullptr, 0), nullptr);
    EXPECT_EQ(qnat_in_utf16(nullptr), -1);
    EXPECT_EQ(qnat_unescape(nullptr), -1);
    qnat_free(nullptr);
}

// ---- UTF-16 ----------------------------------------------------------------

std::vector<std::uint16_t> U16(const std::u16string& s) {
    // char16_t and uint16_t are distinct types, so the units are copied one by one instead of
    // casting the pointer.
    return {s.begin(), s.end()};
}

// The field length is in octets, hence the division by two. A null field becomes a marker text, so
// a mismatch shows up as a readable failure and not a crash.
std::u16string Text16(const qnat_buffer_t* f) {
    if (f == nullptr) {
        return u"<null>";
    }
    std::u16string out(f->kb_length / 2, u'\0');
    std::memcpy(out.data(), f->kb_value, f->kb_length);
    return out;
}

TEST(LogonStringUtf16, SameGrammarWithCharacterCounts) {
    // user with a surrogate pair (one character, four octets)
    const std::u16string in = u"j\U0001F600e@R\u00C9ALM@@p\\@w";
    auto units = U16(in);
    Logon l(qnat_parse_utf16(units.data(), units.size() * 2, QNAT_FLAG_UNESCAPE_ALL));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(qnat_in_utf16(l.get()), 1);
    // The input has 16 units, or 32 octets, and the copy adds a two-octet terminator, which makes
    // 34.
    EXPECT_EQ(l->kl_buflen, units.size() * 2 + 2);
    ASSERT_EQ(qnat_get_count(l.get()), 1u);
    const qnat_buffer_t* user = qnat_get_user(l.get(), 0);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(Text16(user), u"j\U0001F600e");
    // The user is four units, j, two surrogates and e, so eight octets. The surrogate pair counts
    // once, which gives three characters.
    EXPECT_EQ(user->kb_length, 8u);
    EXPECT_EQ(user->kb_characters, 3u);
    EXPECT_EQ(Text16(qnat_get_realm(l.get(), 0)), u"R\u00C9ALM");
    const qnat_buffer_t* pw = qnat_get_password(l.get(), 0);
    EXPECT_EQ(Text16(pw), u"p@w");
    EXPECT_EQ(pw->kb_characters, 3u);
}

// The escaped slash in "b\/c" does not split and the last slash adds nothing, so two entries
// remain. The rest covers malformed text and odd sizes.
TEST(LogonStringUtf16, SeparatorsAndBadText) {
    auto two = U16(u"a/b\\/c/");
    Logon l(qnat_parse_utf16(two.data(), two.size() * 2, QNAT_FLAG_UNESCAPE_ALL));
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(qnat_get_count(l.get()), 2u);
    EXPECT_EQ(Text16(qnat_get_user(l.get(), 1)), u"b/c");

    const std::vector<std::uint16_t> bad[] = {
        {u'a', 0xDC00},        // lone low surrogate
        {u'a', 0xD800, u'b'},  // high surrogate without a low one
        {u'a', 0xD800},        // high surrogate at the end
        {u'a', u'@', u'@'},    // empty password
        {u'a', u'\\'},         // trailing backslash
    };
    // No unescape flag is set, so these inputs must be refused by the grammar and the surrogate
    // checks alone.
    for (const auto& b : bad) {
        EXPECT_EQ(Logon(qnat_parse_utf16(b.data(), b.size() * 2, QNAT_FLAG_NONE)), nullptr);
    }
    const std::uint16_t odd[] = {u'a', u'b'};
    EXPECT_EQ(Logon(qnat_parse_utf16(odd, 3, QNAT_FLAG_NONE)), nullptr);  // odd trailing octet
    Logon empty(qnat_parse_utf16(odd, 0, QNAT_FLAG_NONE));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(qnat_get_count(empty.get()), 0u);
}

// The array holds a at octet 0, a surrogate pair at 2 to 5, a lone low surrogate at 6 and a high
// one at 8. A pair cut by the end is exhausted, and a low surrogate in first place is illegal.
// Size 0 alone does not mean an error: at pos equal to end it comes with UTFSourceComplete, so
// callers must look at the error code.
TEST(LogonStringUtf16, NextCharacterSize) {
    const std::uint16_t s[] = {u'a', 0xD83D, 0xDE00, 0xDC00, 0xD800};
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    struct Case {
        const void* pos;
        const void* end;
        size_t size;
        UTFMinorError err;
    } cases[] = {
        {b, b + 10, 2, UTFSourceComplete},      {b + 2, b + 10, 4, UTFSourceComplete},
        {b + 2, b + 5, 0, UTFSourceExhausted},  {b + 6, b + 10, 0, UTFSourceIllegal},
        {b + 8, b + 10, 0, UTFSourceExhausted}, {b, b + 1, 0, UTFSourceExhausted},
        {b, b, 0, UTFSourceComplete},           {b + 2, b, 0, UTFInvalidParameter},
        {nullptr, b, 0, UTFInvalidParameter},
    };
    for (const Case& c : cases) {
        UTFMinorError err = UTFSourceComplete;
        EXPECT_EQ(GetSizeOfNextUtf16Char(c.pos, c.end, &err), c.size);
        EXPECT_EQ(err, c.err);
    }
    // The second unit is present but is not a low surrogate, so the result is illegal. With the
    // input ending after the high surrogate it would be exhausted, as in the table.
    const std::uint16_t pairBadLow[] = {0xD800, u'x'};
    UTFMinorError err = UTFSourceComplete;
    EXPECT_EQ(GetSizeOfNextUtf16Char(pairBadLow, pairBadLow + 2, &err), 0u);
    EXPECT_EQ(err, UTFSourceIllegal);
}

}  // namespace
