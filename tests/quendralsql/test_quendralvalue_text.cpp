// The codecs of the typed values against the same values worked out another
// way (support/ValueCodecsReference.h: schoolbook arithmetic on decimal
// digits, std::string and snprintf) and against wire bytes worked out by
// hand: the same wire bytes, texts and errors for random values at and
// around every edge (digit counts, the 64- and 128-bit limits, scales,
// widths, signs, malformed texts and bytes).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBaseCasts.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/QuendralValueBlock.h"
#include "quendralsql/QuendralValueText.h"
#include "quendralsql/QuendralValueTextInline.h"
#include "support/ValueCodecsReference.h"

using namespace quendralsql;
namespace ref = qsqltest::reference;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// The message of an error text, without the call stack (which tells where the
// error was made, not what it says).
std::string head(std::string_view s) {
    return std::string(s.substr(0, s.find("\n at ")));
}

std::string head(const MaybeError& err) {
    return err ? head(err->text()) : std::string();
}

ByteVec bytesOf(const QuendralValue& v) {
    const auto aby = v.m_abyValue.span();
    return {aby.begin(), aby.end()};
}

// ---- decimal texts ----------------------------------------------------------------------

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Texts at the edges: empty and lone signs and points, zeros, the powers of
// ten and of two around the 64- and 128-bit limits and the 38-digit one,
// fractions at 255 characters, NUMBER scales at the 16-bit limit, and texts
// that are no numbers.
std::vector<std::string> edgeTexts() {
    std::vector<std::string> a = {
        "",      ".",   "-",   "+",     "-.",      "+.",     "+.5",    ".-6",    ".+6",
        "5.",    "-5.", "0",   "-0",    "+0",      "-0.000", "00000",  "0.0",    ".0",
        "000.1", "1e5", " 1",  "1 ",    "1..2",    "1.2.3",  "--1",    "+-1",    "1-",
        "0x10",  "１",  "1,5", "12.34", "-12.340", "100",    "-100.0", "0.0100", "9.99"};
    for (const char* sPower : {"9223372036854775807", "9223372036854775808", "18446744073709551615",
                               "18446744073709551616", "170141183460469231731687303715884105727",
                               "170141183460469231731687303715884105728"}) {
        a.push_back(sPower);
        a.push_back(std::string("-") + sPower);
    }
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 9u, 10u, 17u, 18u, 19u, 20u, 37u, 38u, 39u, 40u}) {
        const std::string sNines = repeat('9', n);
        const std::string sTen = "1" + repeat('0', n);
        for (const std::string& s : {sNines, sTen, "0" + sNines, sNines + "0"}) {
            for (const char* sSign : {"", "-", "+"}) {
                a.push_back(sSign + s);
                a.push_back(sSign + s.substr(0, n / 2) + "." + s.substr(n / 2));
                a.push_back(std::string(sSign) + "." + s);
            }
        }
    }
    // A point at every place of texts of 8 to 20 characters, and the
    // characters next to the digits.
    for (const std::string sDigits :
         {"12345678", "123456789", "1234567890123456", "12345678901234567", "1234567890123456789",
          "9223372036854775807", "9999999999999999999"}) {
        for (std::size_t uAt = 0; uAt <= sDigits.size(); ++uAt) {
            a.push_back(sDigits.substr(0, uAt) + "." + sDigits.substr(uAt));
            a.push_back("-" + sDigits.substr(0, uAt) + "/" + sDigits.substr(uAt));
            a.push_back(sDigits.substr(0, uAt) + ":" + sDigits.substr(uAt) + "0");
        }
    }
    for (std::size_t n : {254u, 255u, 256u}) {
        a.push_back("1." + repeat('0', n - 1) + "1");
        a.push_back("." + repeat('0', n));
        a.push_back("-0." + repeat('1', n));
    }
    // NUMBER keeps trailing zeros in its scale, down to -32768.
    for (std::size_t n : {32767u, 32768u, 32769u}) {
        a.push_back("1" + repeat('0', n));
        a.push_back("-0" + repeat('0', n));
        a.push_back("12" + repeat('0', n) + ".0");
    }
    return a;
}

// A random text: a sign, integer and fraction digits of lengths around the
// limits (leading and trailing zeros, nines), and now and then a character
// that makes it no number.
std::string randomDecimalText(std::mt19937_64& rng) {
    const auto pick = [&](std::initializer_list<std::size_t> a) {
        return *(a.begin() + rng() % a.size());
    };
    std::string s;
    s += pick({0, 0, 0, 1, 2}) == 0 ? "" : (rng() % 2 ? "-" : "+");
    const std::size_t uInteger =
        pick({0, 1, 2, 3, 5, 9, 12, 17, 18, 19, 20, 25, 36, 37, 38, 39, 40});
    const std::size_t uFraction =
        pick({0, 0, 1, 2, 3, 6, 12, 18, 19, 20, 30, 37, 38, 39, 255, 256});
    const int nStyle = static_cast<int>(rng() % 6);
    const auto digit = [&](std::size_t i, std::size_t n) {
        switch (nStyle) {
            case 0:
                return '9';
            case 1:
                return i == 0 ? '1' : '0';
            case 2:
                return i + 1 == n ? '5' : '0';
            default:
                return static_cast<char>('0' + rng() % 10);
        }
    };
    for (std::size_t i = 0; i < uInteger; ++i)
        s += digit(i, uInteger);
    if (uFraction > 0 || rng() % 4 == 0)
        s += '.';
    for (std::size_t i = 0; i < uFraction; ++i)
        s += nStyle == 4 ? '0' : digit(i, uFraction);
    if (rng() % 8 == 0)
        s.append(rng() % 40, '0');
    if (rng() % 7 == 0 && !s.empty()) {
        static constexpr char s_acBad[] = ".+-e x9";
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng() % (s.size() + 1)),
                 s_acBad[rng() % (sizeof s_acBad - 1)]);
    }
    return s;
}

std::vector<std::string> decimalTexts() {
    std::vector<std::string> a = edgeTexts();
    std::mt19937_64 rng(20240131);
    for (int i = 0; i < 40000; ++i)
        a.push_back(randomDecimalText(rng));
    return a;
}

std::string shown(const std::string& s) {
    return s.size() > 80 ? s.substr(0, 40) + "...(" + std::to_string(s.size()) + ")" : s;
}

}  // namespace

TEST(ValueTextDifferential, NumberAndDecimalTextsGiveTheSameWireBytesAndErrors) {
    QuendralValueBlock block;
    std::size_t uFast = 0;
    for (const std::string& s : decimalTexts()) {
        SCOPED_TRACE(shown(s));
        for (const bool bWiden : {false, true}) {
            const ref::Decimal want = ref::parseDecimal(s, bWiden);
            const ParsedDecimal got = parseDecimal(s, bWiden);
            ASSERT_EQ(head(got.err), head(want.sError)) << bWiden;
            if (want.sError.empty()) {
                ASSERT_EQ(got.aby, want.aby) << bWiden;
                ASSERT_EQ(got.uScale, want.uScale) << bWiden;
            }
            uFast += readDecimalDigits(s, bWiden).has_value();
        }
        const ref::Decimal wantNumber = ref::numberWire(s);
        // The value alone, and the one a host's item in a block stands for
        // (when the block takes the text).
        const QuendralValue number = ParseQuendralValueNumber(s);
        const QuendralHostValue* pItem = block.addNumber(s);
        ASSERT_EQ(pItem != nullptr, readDecimalDigits(s, false).has_value());
        const QuendralValue item = pItem ? pItem->value() : number;
        for (const QuendralValue* pv : {&number, &item}) {
            ASSERT_EQ(head(pv->Err()), head(wantNumber.sError));
            if (wantNumber.sError.empty()) {
                ASSERT_TRUE(pv->Valid());
                ASSERT_EQ(pv->CookedDataType(), kTypeNumber);
                ASSERT_EQ(pv->m_uScale, 0);
                ASSERT_EQ(bytesOf(*pv), wantNumber.aby);
            }
        }
        const ref::Decimal wantDecimal = ref::parseDecimal(s, true);
        const QuendralValue decimal = ParseQuendralValueDecimal(s);
        ASSERT_EQ(head(decimal.Err()), head(wantDecimal.sError));
        if (wantDecimal.sError.empty()) {
            ASSERT_EQ(decimal.CookedDataType(), kTypeDecimal);
            ASSERT_EQ(decimal.m_uScale, wantDecimal.uScale);
            ASSERT_EQ(bytesOf(decimal), wantDecimal.aby);
        }
    }
    // Most texts took the 128-bit way; the rest went through GMP.
    EXPECT_GT(uFast, 30000u);
}

TEST(ValueTextDifferential, DecimalTextsGiveTheWireBytesWorkedOutByHand) {
    // text, DECIMAL's bytes and scale, NUMBER's wire (scale and value).
    struct Case {
        const char* sText;
        ByteVec abyDecimal;
        std::uint16_t uDecimalScale;
        ByteVec abyNumber;
    };
    const Case aCases[] = {
        {"0", {0x00}, 0, {}},
        {"-0.00", {0x00}, 2, {}},
        {"-1.50", {0xff, 0x6a}, 2, {0x00, 0x01, 0xf1}},
        {"+127", {0x00, 0x7f}, 0, {0x00, 0x00, 0x7f}},
        {"128", {0x00, 0x80}, 0, {0x00, 0x00, 0x00, 0x80}},
        {"-128", {0xff, 0x80}, 0, {0x00, 0x00, 0x80}},
        {"-129", {0xff, 0x7f}, 0, {0x00, 0x00, 0xff, 0x7f}},
        {"100", {0x00, 0x64}, 0, {0xff, 0xfe, 0x01}},
        {".05", {0x05}, 2, {0x00, 0x02, 0x05}},
        {"1234567890.12", {0x00, 0x00, 0x00, 0x1c, 0xbe, 0x99, 0x1a, 0x14}, 2,
         {0x00, 0x02, 0x1c, 0xbe, 0x99, 0x1a, 0x14}},
        {"-9223372036854775808", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0},
         0, {0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"12345678901234567890", {0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x54, 0xa9, 0x8c, 0xeb, 0x1f, 0x0a, 0xd2},
         // NUMBER: its trailing zero in the scale, -1.
         0, {0xff, 0xff, 0x11, 0x22, 0x10, 0xf4, 0x7d, 0xe9, 0x81, 0x15}},
        // 10^38 - 1 and its negative: the widest DECIMAL.
        {"99999999999999999999999999999999999999",
         {0x4b, 0x3b, 0x4c, 0xa8, 0x5a, 0x86, 0xc4, 0x7a, 0x09, 0x8a, 0x22, 0x3f, 0xff, 0xff, 0xff, 0xff},
         0, {0x00, 0x00, 0x4b, 0x3b, 0x4c, 0xa8, 0x5a, 0x86, 0xc4, 0x7a, 0x09, 0x8a, 0x22, 0x3f, 0xff, 0xff, 0xff, 0xff}},
        {"-9999999999999999999999999999.9999999999",
         {0xb4, 0xc4, 0xb3, 0x57, 0xa5, 0x79, 0x3b, 0x85, 0xf6, 0x75, 0xdd, 0xc0, 0x00, 0x00, 0x00, 0x01},
         10, {0x00, 0x0a, 0xb4, 0xc4, 0xb3, 0x57, 0xa5, 0x79, 0x3b, 0x85, 0xf6, 0x75, 0xdd, 0xc0, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sText);
        const QuendralValue decimal = ParseQuendralValueDecimal(c.sText);
        ASSERT_FALSE(decimal.Err());
        EXPECT_EQ(bytesOf(decimal), c.abyDecimal);
        EXPECT_EQ(decimal.m_uScale, c.uDecimalScale);
        EXPECT_EQ(bytesOf(ParseQuendralValueNumber(c.sText)), c.abyNumber);
        QuendralValueBlock block;
        const QuendralHostValue* pItem = block.addNumber(c.sText);
        ASSERT_NE(pItem, nullptr);
        EXPECT_EQ(ByteVec(pItem->bytes().begin(), pItem->bytes().end()), c.abyNumber);
        // The reference agrees.
        EXPECT_EQ(ref::parseDecimal(c.sText, true).aby, c.abyDecimal);
        EXPECT_EQ(ref::numberWire(c.sText).aby, c.abyNumber);
    }
}

TEST(ValueTextDifferential, NumberTextsAtEveryPlaceOfThePointAndOfAStrayCharacter) {
    // Digit strings of 0 to 39 digits (up to 16 characters read in two
    // words, the 19 of a 64-bit run, the 38 of the fast form and past it),
    // some with trailing or leading zeros and below 2^63; a point, or a
    // character that is no digit, at every place of each, with every sign:
    // what a block's item holds is what the reference gives, and a text the
    // block leaves is one the reference refuses or one of more than 38
    // digits.
    const std::string sDigits = "1234567890987654321012345678909876543210";
    std::vector<std::string> aStrings{""};
    for (std::size_t n = 1; n <= 39; ++n) {
        aStrings.push_back(sDigits.substr(0, n));
        if (n < 4)
            continue;
        aStrings.push_back(sDigits.substr(0, n - 3) + "000");
        aStrings.push_back("0000" + sDigits.substr(0, n - 4));
    }
    aStrings.push_back("9223372036854775808");
    aStrings.push_back("18446744073709551616");
    aStrings.push_back(repeat('9', 38));
    QuendralValueBlock block;
    for (const std::string& sString : aStrings) {
        for (std::size_t uAt = 0; uAt <= sString.size(); ++uAt) {
            for (const char* sSign : {"", "-", "+"}) {
                for (const char c : {'.', '/', ':', 'e'}) {
                    if (c != '.' && uAt == sString.size())
                        continue;
                    const std::string s = sSign + sString.substr(0, uAt) + c + sString.substr(uAt);
                    SCOPED_TRACE(s);
                    const ref::Decimal want = ref::numberWire(s);
                    const QuendralHostValue* pItem = block.addNumber(s);
                    if (pItem == nullptr) {
                        EXPECT_TRUE(!want.sError.empty() || sString.size() > 38);
                        continue;
                    }
                    ASSERT_TRUE(want.sError.empty());
                    EXPECT_EQ(ByteVec(pItem->bytes().begin(), pItem->bytes().end()), want.aby);
                }
            }
        }
    }
}

namespace {

// NUMBER's wire bytes of a sign, digits and a point after the first uWhole
// of them (none when uWhole is npos), worked out with 128-bit integers: the
// scale (its trailing zeros taken out of the value) and the fewest
// big-endian two's-complement bytes of the value; none for zero.
ByteVec numberWireOfDigits(bool bNegative, const std::string& sDigits, std::size_t uWhole) {
    unsigned __int128 u = 0;
    for (const char c : sDigits)
        u = u * 10 + static_cast<unsigned>(c - '0');
    int nScale = uWhole == std::string::npos ? 0 : static_cast<int>(sDigits.size() - uWhole);
    if (u == 0)
        return {};
    while (u % 10 == 0) {
        u /= 10;
        --nScale;
    }
    const __int128 n = bNegative ? -static_cast<__int128>(u) : static_cast<__int128>(u);
    std::size_t uBytes = 1;
    while (uBytes < 16 && (n < -(static_cast<__int128>(1) << (8 * uBytes - 1)) ||
                           n >= (static_cast<__int128>(1) << (8 * uBytes - 1))))
        ++uBytes;
    ByteVec aby{static_cast<std::uint8_t>(static_cast<std::uint16_t>(nScale) >> 8),
                static_cast<std::uint8_t>(nScale)};
    for (std::size_t i = uBytes; i-- > 0;)
        aby.push_back(static_cast<std::uint8_t>(static_cast<unsigned __int128>(n) >> (8 * i)));
    return aby;
}

}  // namespace

TEST(ValueTextDifferential, LongNumberTextsGiveTheWireOfTheirDigitsAsIntegers) {
    // Texts of 17 to 40 characters (the last 32 of 32 or more read at once,
    // the point taken out by a second reading from 33 on): the edges of 64
    // and 128 bits and of 38 digits, with a point at every place (scales 38
    // to 0) or none, each sign, and trailing zeros.
    const std::string aDigits[] = {
        "1" + repeat('0', 18),                        // 10^18
        "1" + repeat('0', 19),                        // 10^19
        "9223372036854775807",                        // 2^63 - 1
        "9223372036854775808",                        // 2^63
        "18446744073709551615",                       // 2^64 - 1
        "18446744073709551616",                       // 2^64
        "1" + repeat('0', 37),                        // 10^37
        repeat('9', 38),                              // 10^38 - 1
        "170141183460469231731687303715884105727",    // 2^127 - 1: 39 digits, refused
        "1234567890123456789012345678901",            // 31 digits
        "12345678901234567890123456789012",           // 32
        "123456789012345678901234567890123",          // 33
        "0000000000000000000000000000000042",         // leading zeros
        "9081726354" + repeat('0', 20) + "12345600",  // zeros inside and at the end
        repeat('0', 38),
    };
    QuendralValueBlock block;
    std::size_t uTaken = 0;
    for (const std::string& sDigits : aDigits) {
        for (std::size_t uWhole = 0; uWhole <= sDigits.size() + 1; ++uWhole) {
            const std::size_t uPoint = uWhole > sDigits.size() ? std::string::npos : uWhole;
            for (const char* sSign : {"", "-", "+"}) {
                const std::string s =
                    sSign + sDigits.substr(0, uPoint) +
                    (uPoint == std::string::npos ? std::string() : "." + sDigits.substr(uPoint));
                SCOPED_TRACE(s);
                const QuendralHostValue* pItem = block.addNumber(s);
                if (sDigits.size() > 38) {
                    EXPECT_EQ(pItem, nullptr);
                    continue;
                }
                ASSERT_NE(pItem, nullptr);
                ++uTaken;
                EXPECT_EQ(ByteVec(pItem->bytes().begin(), pItem->bytes().end()),
                          numberWireOfDigits(*sSign == '-', sDigits, uPoint));
            }
        }
    }
    EXPECT_GT(uTaken, 1000u);
}

namespace {

// Big-endian two's-complement values of the width: the limits, 0, -1, 1,
// and random bytes.
std::vector<ByteVec> integerBytes(std::size_t uWidth, std::mt19937_64& rng) {
    std::vector<ByteVec> a;
    const auto filled = [&](std::uint8_t byFirst, std::uint8_t byRest) {
        ByteVec v(uWidth, byRest);
        if (uWidth > 0)
            v[0] = byFirst;
        return v;
    };
    a.push_back(filled(0x00, 0x00));
    a.push_back(filled(0xFF, 0xFF));
    a.push_back(filled(0x80, 0x00));
    a.push_back(filled(0x7F, 0xFF));
    ByteVec one = filled(0x00, 0x00);
    if (uWidth > 0)
        one.back() = 1;
    a.push_back(one);
    ByteVec minusTwo = filled(0xFF, 0xFF);
    if (uWidth > 0)
        minusTwo.back() = 0xFE;
    a.push_back(minusTwo);
    for (int i = 0; i < 300; ++i) {
        ByteVec v(uWidth);
        for (auto& b : v)
            b = static_cast<std::uint8_t>(rng());
        // Small values too: leading sign bytes.
        const std::size_t uLead = uWidth == 0 ? 0 : rng() % uWidth;
        for (std::size_t j = 0; j < uLead; ++j)
            v[j] = (v[uLead] & 0x80) ? 0xFF : 0x00;
        a.push_back(std::move(v));
    }
    return a;
}

}  // namespace

TEST(ValueTextDifferential, DecimalNumberAndDateTextsAreTheSame) {
    std::mt19937_64 rng(7919);
    std::size_t uShort = 0;
    const auto expectText = [&uShort](std::uint16_t uCode, std::uint8_t uScale,
                                      const ByteVec& aby) {
        const std::string sWant = ref::valueText(uCode, uScale, aby);
        QuendralValue v = newQuendralValue(uCode, uScale, std::span<const std::uint8_t>(aby));
        ASSERT_EQ(v.String(), sWant)
            << uCode << " scale " << int{uScale} << " " << ref::hexText(aby);
        // The row writer's short way, where it takes the value.
        std::string sShort(kShortValueTextRoom, '#');
        const std::size_t uShortLength =
            uCode == kTypeDecimal  ? writeShortDecimalText(uScale, aby, sShort.data())
            : uCode == kTypeNumber ? writeShortNumberText(aby, sShort.data())
                                   : kNoValueText;
        if (uShortLength != kNoValueText) {
            ++uShort;
            ASSERT_EQ(sShort.substr(0, uShortLength), sWant)
                << uCode << " scale " << int{uScale} << " " << ref::hexText(aby);
        }
        // A column of 8-byte DECIMALs at a scale it takes: the short way's
        // answer for every value, decided without the value's checks.
        if (uCode == kTypeDecimal && aby.size() == 8 && uScale <= kMaxDecimal8TextScale) {
            std::string s8(kShortValueTextRoom, '#');
            const std::size_t u8 = writeDecimal8Text(uScale, aby.data(), s8.data());
            ASSERT_EQ(u8, uShortLength) << "scale " << int{uScale} << " " << ref::hexText(aby);
            if (u8 != kNoValueText)
                ASSERT_EQ(s8.substr(0, u8), sWant)
                    << "scale " << int{uScale} << " " << ref::hexText(aby);
        }
        // The row writer's form: the whole text in room enough, nothing
        // written in room too small.
        const std::size_t uLength = writeValueText(uCode, uScale, aby, nullptr, 0);
        if (uLength == kNoValueText)
            return;
        std::string sText(uLength, '#');
        ASSERT_EQ(writeValueText(uCode, uScale, aby, sText.data(), uLength), uLength);
        ASSERT_EQ(sText, sWant);
        // The room a row gives it.
        std::string sRow(aby.size() + kValueTextGrowth, '#');
        if (uLength <= sRow.size()) {
            ASSERT_EQ(writeValueText(uCode, uScale, aby, sRow.data(), sRow.size()), uLength);
            ASSERT_EQ(sRow.substr(0, uLength), sWant);
        }
        std::string sSmall(uLength - 1, '#');
        EXPECT_EQ(writeValueText(uCode, uScale, aby, sSmall.data(), sSmall.size()), uLength);
        EXPECT_EQ(sSmall, std::string(uLength - 1, '#'));
    };
    for (const std::size_t uWidth : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u}) {
        for (const ByteVec& aby : integerBytes(uWidth, rng)) {
            for (const std::uint8_t uScale :
                 {0, 1, 2, 3, 5, 8, 9, 12, 16, 17, 18, 19, 20, 37, 38, 39, 40, 100, 255}) {
                expectText(kTypeDecimal, uScale, aby);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            for (const std::int16_t nScale :
                 {0, 1, 2, 18, 38, 39, -1, -2, -38, -100, 255, 256, 32767, -32768}) {
                ByteVec number = {
                    static_cast<std::uint8_t>(static_cast<std::uint16_t>(nScale) >> 8),
                    static_cast<std::uint8_t>(nScale)};
                number.insert(number.end(), aby.begin(), aby.end());
                expectText(kTypeNumber, 0, number);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
    }
    // NUMBER's zero, and bytes too short for a scale and a value.
    for (const ByteVec& aby : {ByteVec{}, ByteVec{0x01}, ByteVec{0x00, 0x02}})
        expectText(kTypeNumber, 0, aby);
    // Every date of the years 1 to 9999 is written alike; the ends of the
    // 32-bit range give negative and overlong parts.
    std::vector<std::int32_t> anDates = {
        INT32_MIN, INT32_MAX, 0,        -1,       -19000000,       -19000001,  -18990000, -18999999,
        -19009999, 80991231,  80991232, 99999999, -2147483647 + 5, 1231231231, 1240131};
    for (int i = 0; i < 20000; ++i)
        anDates.push_back(static_cast<std::int32_t>(rng()));
    for (int i = 0; i < 20000; ++i)
        anDates.push_back(static_cast<std::int32_t>(rng() % 100000000) - 19000000);
    for (const std::int32_t n : anDates) {
        const auto u = static_cast<std::uint32_t>(n);
        const ByteVec aby = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                             static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
        expectText(kTypeDateInteger, 0, aby);
        if (::testing::Test::HasFatalFailure())
            return;
        // A period of two dates writes both the same way.
        ByteVec period = aby;
        period.insert(period.end(), aby.rbegin(), aby.rend());
        const ByteVec second(aby.rbegin(), aby.rend());
        EXPECT_EQ(NewQuendralValuePeriodDate(period).String(),
                  ref::valueText(kTypeDateInteger, 0, aby) + "," +
                      ref::valueText(kTypeDateInteger, 0, second));
    }
    for (const ByteVec& aby : {ByteVec{1, 2, 3}, ByteVec{1, 2, 3, 4, 5}})
        expectText(kTypeDateInteger, 0, aby);
    // The short way took the most values of up to 8 bytes at a scale of up
    // to 16 (sixteen digits or fewer).
    EXPECT_GT(uShort, 10000u);
}

// The ways a column of DECIMALs of 8 or 16 bytes writes its values' texts
// (its width and scale decided once): every digit count from 0 to 38, the
// edges of each (1 and 10^(d-1), 10^d - 1, digits that differ), both signs
// and every scale from 0 to 38, against the reference's text; nothing
// written past the room each way claims. A value of 39 digits is left to
// writeValueText.
TEST(ValueTextDifferential, DecimalColumnTextsOfEveryDigitCountAndScale) {
    const auto expectColumnTexts = [](const std::string& sDigits, bool bNegative) {
        const ByteVec aby16 = ref::signExtended(ref::minimalBytes(bNegative, sDigits), 16);
        const ByteVec aby8 = ref::signExtended(ref::minimalBytes(bNegative, sDigits), 8);
        for (unsigned uScale = 0; uScale <= kMaxDecimal16TextScale; ++uScale) {
            const std::string sWant = ref::formatScaled(aby16, uScale);
            const std::string sWhat =
                (bNegative ? "-" : "") + sDigits + " scale " + std::to_string(uScale);
            std::string s16(kDecimal16TextRoom + 8, '#');
            const std::size_t u16 = writeDecimal16Text(uScale, aby16.data(), s16.data());
            ASSERT_EQ(s16.substr(0, u16 == kNoValueText ? 0 : u16), sWant) << sWhat;
            EXPECT_EQ(s16.substr(kDecimal16TextRoom), std::string(8, '#')) << sWhat;
            if (aby8.size() != 8 || uScale > kMaxDecimal8TextScale)
                continue;
            std::string s8(kShortValueTextRoom + 8, '#');
            const std::size_t u8 = writeDecimal8Text(uScale, aby8.data(), s8.data());
            // Up to 16 digits; the others are left to writeValueText.
            if (sDigits.size() > 16) {
                EXPECT_EQ(u8, kNoValueText) << sWhat;
                continue;
            }
            ASSERT_EQ(s8.substr(0, u8 == kNoValueText ? 0 : u8), sWant) << sWhat;
            EXPECT_EQ(s8.substr(kShortValueTextRoom), std::string(8, '#')) << sWhat;
        }
    };
    expectColumnTexts("0", false);
    for (std::size_t uDigits = 1; uDigits <= 38; ++uDigits) {
        std::string sDiffering;
        for (std::size_t i = 0; i < uDigits; ++i)
            sDiffering += static_cast<char>('0' + (i * 7 + 3) % 9 + 1);
        for (const std::string& sDigits :
             {"1" + std::string(uDigits - 1, '0'), std::string(uDigits, '9'), sDiffering,
              std::string(uDigits - 1, '1') + "2"}) {
            for (const bool bNegative : {false, true}) {
                expectColumnTexts(sDigits, bNegative);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
    }
    // 39 digits, the widest 16-byte values among them.
    for (const ByteVec& aby :
         {ref::signExtended(ref::minimalBytes(false, "1" + std::string(38, '0')), 16),
          ref::signExtended(ref::minimalBytes(true, "1" + std::string(38, '0')), 16),
          ByteVec{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0xFF, 0xFF, 0xFF},
          ByteVec{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        std::string s16(kDecimal16TextRoom, '#');
        EXPECT_EQ(writeDecimal16Text(10, aby.data(), s16.data()), kNoValueText)
            << ref::hexText(aby);
    }
}

// The 16 digits of two halves below 10^8 made at once, as printf pads them,
// with the mask of the digits that are no '0': the edges of every 4-, 2- and
// 1-digit part of each half (where the divisions by 10^4, 100 and 10 carry),
// and random halves; nothing written past the 16 bytes.
TEST(ValueTextDifferential, SixteenDigitCharsAsPrintfPadsThem) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> aHalves = {
        {0, 0},
        {99999999, 99999999},
        {1, 0},
        {0, 1},
        {10000000, 9},
        {9999, 10000},
        {99, 100},
        {9, 10},
        {12345678, 87654321},
        {10101010, 1010101},
        {99990000, 9999},
        {50005000, 40004},
    };
    std::mt19937_64 rng(1609);
    for (int i = 0; i < 20000; ++i)
        aHalves.emplace_back(static_cast<std::uint32_t>(rng() % 100000000),
                             static_cast<std::uint32_t>(rng() % 100000000));
    for (const auto& [uFirst, uSecond] : aHalves) {
        char acWant[17];
        std::snprintf(acWant, sizeof acWant, "%08u%08u", uFirst, uSecond);
        unsigned uWantOthers = 0;
        for (unsigned i = 0; i < 16; ++i)
            uWantOthers |= (acWant[i] != '0' ? 1u : 0u) << i;
        std::string s(24, '#');
        const unsigned uOthers = valuetext::putSixteenDigitChars(uFirst, uSecond, s.data());
        ASSERT_EQ(s, std::string(acWant) + std::string(8, '#')) << uFirst << " " << uSecond;
        ASSERT_EQ(uOthers, uWantOthers) << uFirst << " " << uSecond;
    }
}

TEST(ValueTextDifferential, PaddedNumbersAsPrintfWritesThem) {
    std::mt19937_64 rng(4711);
    std::vector<std::int64_t> an = {0,     1,         -1,        9,         10,       -9,
                                    -10,   99,        100,       999,       1000,     -999,
                                    -1000, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
    for (int i = 0; i < 5000; ++i)
        an.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    for (const std::int64_t n : an) {
        for (const unsigned uWidth : {0u, 1u, 2u, 4u, 6u, 21u}) {
            char acWant[64];
            const int nWant = std::snprintf(acWant, sizeof acWant, "%0*lld",
                                            static_cast<int>(uWidth), static_cast<long long>(n));
            char acGot[64];
            const char* pEnd = putPadded(acGot, n, uWidth);
            ASSERT_EQ(std::string(static_cast<const char*>(acGot), pEnd),
                      std::string(acWant, static_cast<std::size_t>(nWant)))
                << n << " width " << uWidth;
        }
    }
}

// Big-endian two's complement of 1 to 16 bytes, read byte by byte with the
// first byte's sign, and the fewest bytes that hold n, found by trying
// every width.
__int128 signedOfBytes(const ByteVec& aby) {
    __int128 n = static_cast<std::int8_t>(aby[0]);
    for (std::size_t i = 1; i < aby.size(); ++i)
        n = n * 256 + aby[i];
    return n;
}

ByteVec minimalBytesOf(__int128 n) {
    for (std::size_t uWidth = 1;; ++uWidth) {
        ByteVec aby(uWidth);
        auto u = static_cast<unsigned __int128>(n);
        for (std::size_t i = uWidth; i-- > 0; u >>= 8)
            aby[i] = static_cast<std::uint8_t>(u);
        if (uWidth == 16 || signedOfBytes(aby) == n)
            return aby;
    }
}

TEST(ValueTextDifferential, SignedBytesOfEveryWidthReadAndWrittenAsByByteArithmetic) {
    std::mt19937_64 rng(2718);
    for (std::size_t uWidth = 1; uWidth <= 16; ++uWidth) {
        for (int i = 0; i < 2000; ++i) {
            ByteVec aby(uWidth);
            for (std::uint8_t& b : aby)
                b = static_cast<std::uint8_t>(rng());
            // The edges: all ones, all zeros, one sign bit, its neighbours.
            if (i < 6) {
                std::fill(aby.begin(), aby.end(), i % 2 ? 0xff : 0x00);
                aby[0] ^= i < 2 ? 0 : i < 4 ? 0x80 : 0x7f;
            }
            const __int128 n = signedOfBytes(aby);
            ASSERT_TRUE(readSignedBE(aby) == n) << uWidth << " bytes, try " << i;
            std::uint8_t ab[16];
            const std::size_t uBytes = putMinimalBE(n, ab);
            ASSERT_EQ(ByteVec(ab, ab + uBytes), minimalBytesOf(n)) << uWidth << " bytes, try " << i;
        }
    }
}

TEST(ValueTextDifferential, DecimalRescaledAsItsDigitsWithZerosAfterThem) {
    std::mt19937_64 rng(1031);
    for (const std::size_t uWidth : {1u, 2u, 4u, 8u, 16u}) {
        for (const ByteVec& aby : integerBytes(uWidth, rng)) {
            for (int i = 0; i < 6; ++i) {
                const auto uValueScale = static_cast<std::uint8_t>(rng() % 40);
                const auto uScale =
                    static_cast<std::uint8_t>(rng() % 2 ? uValueScale + rng() % 40 : rng() % 45);
                const auto uPrecision = static_cast<std::uint8_t>(rng() % 40);
                SCOPED_TRACE(ref::hexText(aby) + " scale " + std::to_string(uValueScale) + " to " +
                             std::to_string(uScale) + " precision " + std::to_string(uPrecision));
                const ref::Decimal want =
                    ref::adjustDecimalScale(aby, uValueScale, uPrecision, uScale);
                QuendralValue v = NewQuendralValueDecimal(aby, uValueScale);
                v.adjustDecimalScale(uPrecision, uScale);
                ASSERT_EQ(head(v.Err()), head(want.sError));
                ASSERT_EQ(bytesOf(v), want.aby);
                ASSERT_EQ(v.m_uScale, want.uScale);
            }
        }
    }
}

namespace {

// Time texts of every type: well-formed with fractions of 0 to 12 digits
// and trailing blanks, and malformed ones (no fraction after the point,
// letters, a zone without its sign, too short).
std::vector<std::string> timeTexts(std::uint16_t uType, std::mt19937_64& rng) {
    const bool bTimestamp = uType == kTypeTimestamp || uType == kTypeTimestampWithTimeZone;
    const bool bZone = uType == kTypeTimeWithTimeZone || uType == kTypeTimestampWithTimeZone;
    std::vector<std::string> a = {
        "",          " ",           "12:34:56",       "2024-02-29 10:11:12",
        "12:34:56.", "12:34:56.5x", "12:34:56+05:30", "12:34:56 05:30"};
    for (int i = 0; i < 400; ++i) {
        std::string s = bTimestamp ? "2024-02-29 10:11:12" : "10:11:12";
        const std::size_t uFraction = rng() % 13;
        if (uFraction > 0 || rng() % 5 == 0)
            s += '.';
        for (std::size_t j = 0; j < uFraction; ++j)
            s += static_cast<char>('0' + rng() % 10);
        if (bZone)
            s += rng() % 2 ? "+05:30" : "-00:45";
        s.append(rng() % 3, ' ');
        if (rng() % 6 == 0)
            s[rng() % s.size()] = "x.:-+ 9"[rng() % 7];
        if (rng() % 10 == 0)
            s.resize(rng() % s.size());
        a.push_back(std::move(s));
    }
    return a;
}

}  // namespace

TEST(ValueTextDifferential, TimeTextsAtAScaleAsBefore) {
    std::mt19937_64 rng(31);
    for (const std::uint16_t uType : {kTypeTime, kTypeTimestamp, kTypeTimeWithTimeZone,
                                      kTypeTimestampWithTimeZone, kTypeDateANSI, kTypeVarchar}) {
        for (const std::string& s : timeTexts(uType, rng)) {
            for (const std::uint8_t uScale : {0, 1, 3, 6, 7, 8, 9, 12}) {
                SCOPED_TRACE(std::to_string(uType) + " \"" + s + "\" scale " +
                             std::to_string(uScale));
                const auto want = ref::timeTextAtScale(uType, s, uScale);
                ASSERT_EQ(timeTextAtScale(uType, s, uScale), want);
                if (want) {
                    EXPECT_EQ(want->size(), timeTextAtScaleLength(uType, uScale));
                }
                // What a bulk load asks of a column's texts: none, the text as
                // it stands, or a text rewritten; the inline check of a shape
                // says "as it stands" for exactly those texts (up to scale 9).
                const bool bAsItStands = want && *want == s;
                const TimeTextFit fit = timeTextFit(uType, s, uScale);
                EXPECT_EQ(fit == TimeTextFit::None, !want);
                EXPECT_EQ(fit == TimeTextFit::AsItStands, bAsItStands);
                EXPECT_EQ(
                    hasTimeTextShape(timeTextShape(uType, uScale),
                                     reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
                    bAsItStands && uScale <= 9);
            }
        }
    }
}
