// SecretText leaves no copy of its text in memory given back to the heap: not when it grows
// (a character, a text or bytes at a time), moves, is reassigned, cleared or dropped, and not in
// the small buffer of a short text. The logon-data reader that builds its values with it leaves
// no piece of a password or token behind either. A WipedString keeps even a short text out of
// its own bytes, where no allocator would wipe it.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qngss/logon_data.h"
#include "qngss/secret_text.h"
#include "support/HeapWatch.h"

using qngss::SecretText;
using qngss::WipedString;
using testsupport::HeapWatch;

namespace {

// A text on the stack, built a character at a time: no literal of it exists in the program
// and the test's own copy is not in the heap the watch searches.
struct StackNeedle {
    explicit StackNeedle(std::size_t n) : uLength(n) {
        for (std::size_t i = 0; i < n; ++i)
            ac[i] = static_cast<char>('a' + (i * 7 + 3) % 26);
    }
    std::string_view view() const { return {ac.data(), uLength}; }
    std::array<char, 64> ac{};
    std::size_t uLength;
};

// Keeps the compiler from leaving out a heap block the test allocates and frees.
template <class T>
T* kept(T* p) {
    asm volatile("" : : "r"(p) : "memory");
    return p;
}

class SecretTextTest : public ::testing::Test {
protected:
    void TearDown() override { HeapWatch::disarm(); }
};

TEST_F(SecretTextTest, GrowthMovesAndDropsLeaveNoCopyInFreedBlocks) {
    const StackNeedle needle(48);
    const std::string_view sLong = needle.view();
    HeapWatch::arm(sLong, 16);
    {
        SecretText s;
        for (char c : sLong)
            s.push_back(c);  // many moves to larger storage
        s.append(sLong);
        SecretText bytes;
        for (char c : sLong) {
            const auto by = static_cast<std::uint8_t>(c);
            bytes.append(&by, 1);  // the same a byte at a time
        }
        SecretText moved(std::move(s));
        SecretText assigned(std::string_view("other text that is long enough for the heap"));
        assigned = std::move(moved);
        assigned.assign(std::string_view("a third text, longer than the small buffer"));
        SecretText taken{std::string(sLong)};
        taken.clear();
        EXPECT_GT(HeapWatch::liveHits(), 0u);
    }
    EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
    EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();

    // The same steps with std::string leave copies: the watch sees them.
    {
        std::string s;
        for (char c : sLong)
            s.push_back(c);
    }
    EXPECT_GT(HeapWatch::freedHits(), 0u);
}

TEST_F(SecretTextTest, ShortTextsAreWipedFromTheSmallBuffer) {
    // A short text lives inside the object: a move copies it, so both places are wiped.
    const StackNeedle needle(12);
    const std::string_view sShort = needle.view();
    HeapWatch::arm(sShort);
    auto* pHolder = kept(new SecretText(std::string_view(sShort)));
    auto* pMoved = kept(new SecretText(std::move(*pHolder)));
    EXPECT_EQ(pMoved->view(), sShort);
    EXPECT_TRUE(pHolder->empty());
    delete pHolder;
    delete pMoved;
    EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();

    auto* pPlain = kept(new std::string(sShort));
    delete pPlain;
    EXPECT_EQ(HeapWatch::freedHits(), 1u);
}

// Whether the bytes hold any 4 consecutive bytes of the text.
bool holdsPieceOf(std::span<const unsigned char> aby, std::string_view s) {
    constexpr std::size_t kPiece = 4;
    const std::string_view sBytes(reinterpret_cast<const char*>(aby.data()), aby.size());
    for (std::size_t i = 0; i + kPiece <= s.size(); ++i)
        if (sBytes.find(s.substr(i, kPiece)) != std::string_view::npos)
            return true;
    return false;
}

TEST_F(SecretTextTest, WipedStringKeepsNoShortTextInItsOwnBytes) {
    // A 12-byte text fits a std::string's small buffer. Each case builds a WipedString in a
    // buffer of the test's, does one thing to it and looks at the buffer: the object's own
    // bytes. What the text's storage leaves in the heap is the watch's to find.
    const StackNeedle needle(12);
    const std::string_view sShort = needle.view();
    const StackNeedle longer(40);
    struct Case {
        const char* pszName;
        void (*step)(WipedString& w, std::string_view sLonger);
    } const aCases[] = {
        {"destroyed", [](WipedString& w, std::string_view) { w.~WipedString(); }},
        {"moved from",
         [](WipedString& w, std::string_view) {
             WipedString moved(std::move(w));
             kept(&moved);
             w.~WipedString();
         }},
        {"moved into another",
         [](WipedString& w, std::string_view) {
             WipedString other("x");
             other = std::move(w);
             kept(&other);
             w.~WipedString();
         }},
        {"given a shorter text",
         [](WipedString& w, std::string_view) {
             w = "ab";
             kept(&w);
             w.~WipedString();
         }},
        {"grown beyond the small buffer",
         [](WipedString& w, std::string_view sLonger) {
             w.append(sLonger);
             kept(&w);
             w.~WipedString();
         }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        HeapWatch::arm(sShort);
        alignas(WipedString) std::array<unsigned char, sizeof(WipedString)> abyObject{};
        auto* p = kept(::new (abyObject.data()) WipedString(sShort));
        EXPECT_EQ(std::string_view(*p), sShort);
        c.step(*p, longer.view());
        kept(abyObject.data());
        EXPECT_FALSE(holdsPieceOf(abyObject, sShort));
        EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
        EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
    }
}

TEST_F(SecretTextTest, WipedStringKeepsItsTextThroughEveryOperation) {
    WipedString w("ab");
    w.append("cd").push_back('e');
    EXPECT_EQ(w, "abcde");
    EXPECT_EQ(std::string_view(w.c_str()), "abcde");
    WipedString copy(w);
    EXPECT_EQ(copy, w);
    w = w.view().substr(1);  // a piece of its own storage
    EXPECT_EQ(w, std::string_view("bcde"));
    copy = std::string("a text longer than any small buffer of a string");
    w = std::move(copy);
    EXPECT_EQ(w.view(), "a text longer than any small buffer of a string");
    EXPECT_TRUE(copy.empty());
    w.append(w.view().substr(0, 6));  // a piece of itself
    EXPECT_EQ(w.view(), "a text longer than any small buffer of a stringa text");
    w.clear();
    EXPECT_TRUE(w.empty());
}

TEST_F(SecretTextTest, KeepsItsTextThroughEveryOperation) {
    SecretText s(std::string_view("ab"));
    s.append("cd").push_back('e');
    const std::uint8_t abyMore[] = {'f', 'g'};
    s.append(abyMore, sizeof abyMore);
    s.reserve(100);
    EXPECT_GE(s.capacity(), 100u);
    EXPECT_EQ(s.view(), "abcdefg");
    EXPECT_EQ(std::string(s.c_str()), "abcdefg");
    EXPECT_EQ(s.size(), 7u);
    s.data()[0] = 'A';
    EXPECT_EQ(s.bytes()[0], 'A');
    SecretText t(std::move(s));
    EXPECT_EQ(t, std::string_view("Abcdefg"));
    EXPECT_TRUE(s.empty());
    t = SecretText(std::string("xyz"));
    EXPECT_EQ(t.str(), "xyz");
    t.assign("uvw");
    EXPECT_EQ(t.view(), "uvw");
    t.clear();
    EXPECT_TRUE(t.empty());
}

// The outputs of the logon-data reader are the caller's: wiped, then freed.
void wipeAndFree(char*& p) {
    if (p != nullptr) {
        OPENSSL_cleanse(p, std::strlen(p));
        std::free(p);
        p = nullptr;
    }
}

OM_uint32 passThrough(int status) {
    return static_cast<OM_uint32>(status);
}

TEST_F(SecretTextTest, ReadingLogonDataLeavesNoPieceOfItsSecrets) {
    // The reader takes each value a character at a time: every growth of the value must wipe
    // the storage it leaves. The secret is longer than the small buffer several times over.
    const StackNeedle needle(48);
    const std::string_view sSecret = needle.view();
    struct Case {
        const char* pszName;
        const char* pszFormat;  // %.*s is the secret
        qnat_flags_t flags;
        int nOutput;  // 1 authcid, 2 password, 10 token: where the secret must come out
    } const aCases[] = {
        {"password item", "authcid=joe password=%.*s", QNAT_FLAG_UNESCAPE_PASSWORD, 2},
        {"quoted password item", "authcid=joe password='%.*s'", QNAT_FLAG_NONE, 2},
        {"token item", "authcid=joe token=%.*s", QNAT_FLAG_NONE, 10},
        {"plain principal", "joe@@%.*s", QNAT_FLAG_UNESCAPE_PASSWORD, 2},
        {"plain principal, all unescaped", "joe@@%.*s", QNAT_FLAG_UNESCAPE_ALL, 2},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        std::array<char, 128> acText{};
        std::snprintf(acText.data(), acText.size(), c.pszFormat, static_cast<int>(sSecret.size()),
                      sSecret.data());
        HeapWatch::arm(sSecret, 16);
        std::array<char*, 11> apOut{};
        OM_uint32 uMinor = 0;
        const OM_uint32 uMajor = qnat_parse_logon_f(
            passThrough, &uMinor, acText.data(), &apOut[0], &apOut[1], &apOut[2], &apOut[3],
            &apOut[4], &apOut[5], &apOut[6], &apOut[7], &apOut[8], &apOut[9], &apOut[10], c.flags);
        EXPECT_EQ(uMajor, 0u);
        ASSERT_NE(apOut[c.nOutput], nullptr);
        EXPECT_EQ(std::string_view(apOut[c.nOutput]), sSecret);
        for (char*& p : apOut)
            wipeAndFree(p);
        OPENSSL_cleanse(acText.data(), acText.size());
        EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
        EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
    }
}

}  // namespace
