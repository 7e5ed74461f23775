// The short ways of QuendralValueText.h, kept inline where a row writer
// and the host's bind values call them value after value: the text of a
// DECIMAL or NUMBER of up to 16 digits, and NUMBER's wire form of a text of
// up to 16 characters after its sign; with the word-at-a-time helpers they
// share with QuendralValueText.cpp.
//
// Pure functions over byte views.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "quendralsql/QuendralValueText.h"

namespace quendralsql {

namespace valuetext {

// 10^0 .. 10^19.
inline constexpr auto kPowersOfTen = [] {
    std::array<std::uint64_t, 20> a{};
    a[0] = 1;
    for (std::size_t i = 1; i < a.size(); ++i)
        a[i] = a[i - 1] * 10;
    return a;
}();

// 9 * 10^0 .. 9 * 10^16.
inline constexpr auto kNinesTimesPowersOfTen = [] {
    std::array<std::uint64_t, 17> a{};
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = 9 * kPowersOfTen[i];
    return a;
}();

[[gnu::always_inline]] inline std::uint64_t bigEndian64(std::uint64_t u) {
    if constexpr (std::endian::native == std::endian::little)
        return std::byteswap(u);
    return u;
}

// The 1 to 8 bytes at p as a big-endian two's-complement integer: read as
// two 4-byte numbers that overlap (or three bytes) and put together, then
// moved to the top of 64 bits and shifted down with their sign.
[[gnu::always_inline]] inline std::int64_t upTo8BytesBE(const std::uint8_t* p, std::size_t uBytes) {
    std::uint64_t u = 0;
    if (uBytes >= 4) {
        std::uint32_t uFirst = 0;
        std::uint32_t uLast = 0;
        std::memcpy(&uFirst, p, 4);
        std::memcpy(&uLast, p + uBytes - 4, 4);
        if constexpr (std::endian::native == std::endian::little) {
            uFirst = std::byteswap(uFirst);
            uLast = std::byteswap(uLast);
        }
        u = std::uint64_t{uFirst} << (8 * (uBytes - 4)) | uLast;
    } else {
        u = std::uint64_t{p[0]} << (8 * (uBytes - 1)) |
            std::uint64_t{p[uBytes / 2]} << (8 * (uBytes - 1 - uBytes / 2)) | p[uBytes - 1];
    }
    return static_cast<std::int64_t>(u << (64 - 8 * uBytes)) >> (64 - 8 * uBytes);
}

// The 8 digits of u (below 10^8, leading zeros) as bytes of 0 to 9 in
// memory order, in three steps of halving in 64-bit lanes: 4 + 4 digits,
// 2 + 2 in each, then 1 + 1.
[[gnu::always_inline]] inline std::uint64_t eightDigitBytes(std::uint32_t u) {
    std::uint64_t w = u + (0x100000000ULL - 10000) * ((std::uint64_t{u} * 109951163) >> 40);
    w += (0x10000 - 100) * (((w * 5243) >> 19) & 0x0000007F0000007FULL);
    w += (0x100 - 10) * (((w * 103) >> 10) & 0x000F000F000F000FULL);
    // The lowest lane holds the last digit: the first digit goes first in memory.
    return std::byteswap(w);
}

// The high bit of each byte of x that is no digit's value, x being a word
// whose bytes had '0' taken from them by XOR (a digit's byte holds its
// value).
[[gnu::always_inline]] inline std::uint64_t nonDigitValues(std::uint64_t x) {
    // A byte is a digit when its value is below 10: no borrow crosses
    // bytes, as each is at least 0x80 when 10 is taken.
    return (((x | 0x8080808080808080) - 0x0A0A0A0A0A0A0A0A) | x) & 0x8080808080808080;
}

// The high bit of each byte of w that is no digit character.
[[gnu::always_inline]] inline std::uint64_t nonDigitBytes(std::uint64_t w) {
    return nonDigitValues(w ^ 0x3030303030303030);
}

// The value of 8 digits of 0 to 9 in w (in memory order, little-endian).
[[gnu::always_inline]] inline std::uint64_t eightDigitValues(std::uint64_t w) {
    w = w * 10 + (w >> 8);
    return (((w & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((w >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
}

// The n bytes at p (below 8) as a word's first bytes in memory order, the
// others zero (which no digit is): read without passing p + n.
[[gnu::always_inline]] inline std::uint64_t shortWord(const char* p, std::size_t n) {
    if (n >= 4) {
        std::uint32_t uLow = 0;
        std::uint32_t uHigh = 0;
        std::memcpy(&uLow, p, 4);
        std::memcpy(&uHigh, p + n - 4, 4);
        return uLow | std::uint64_t{uHigh} << (8 * (n - 4));
    }
    if (n == 0)
        return 0;
    return std::uint64_t{static_cast<unsigned char>(p[0])} |
           std::uint64_t{static_cast<unsigned char>(p[n / 2])} << (8 * (n / 2)) |
           std::uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1));
}

// The text [p, pEnd) right-aligned in words of 8, the last word first, with
// '0' taken from each byte by XOR: the word of the 8 bytes that end uEnd
// bytes before pEnd, or of those of them from p on moved to the word's end
// (after zero bytes, as leading zero digits are) when fewer than 8 are
// there; zero when none is.
[[gnu::always_inline]] inline std::uint64_t textWord(const char* p, const char* pEnd,
                                                     std::size_t uEnd) {
    const auto n = static_cast<std::size_t>(pEnd - p);
    if (n >= uEnd + 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, pEnd - uEnd - 8, 8);
        return w ^ 0x3030303030303030;
    }
    if (n <= uEnd)
        return 0;
    // The first characters (fewer than 8), from the text's start.
    const std::size_t uHead = n - uEnd;
    std::uint64_t w = 0;
    if (n >= 8)
        std::memcpy(&w, p, 8);
    else
        w = shortWord(p, n);
    return (w ^ 0x3030303030303030) << (8 * (8 - uHead));
}

// The text's optional sign at p, into bNegative: the position after it.
[[gnu::always_inline]] inline const char* skipSign(const char* p, const char* pEnd,
                                                   bool& bNegative) {
    bNegative = false;
    if (p == pEnd)
        return p;
    const char c = *p;
    bNegative = c == '-';
    return p + ((c == '-') | (c == '+'));
}

// NUMBER's wire form at p of a magnitude below 2^63 with a scale, read
// from the text that ends at pEnd (its trailing zeros go into the scale).
// The 8 bytes after the scale are written, in the room there is.
[[gnu::always_inline]] inline std::size_t putNumberWire64(std::uint64_t u, bool bNegative,
                                                          std::int32_t nScale, const char* pEnd,
                                                          std::uint8_t* p) {
    if (u == 0)
        return 0;
    if ((pEnd[-1] == '.' ? pEnd[-2] : pEnd[-1]) == '0') {
        while (u % 10 == 0) {
            u /= 10;
            --nScale;
        }
    }
    const auto uScale = static_cast<std::uint16_t>(static_cast<std::int16_t>(nScale));
    p[0] = static_cast<std::uint8_t>(uScale >> 8);
    p[1] = static_cast<std::uint8_t>(uScale);
    // The minimal bytes of the 64-bit two's complement, moved to the top of
    // the word: its first bytes.
    const std::size_t uBytes =
        static_cast<std::size_t>(std::bit_width(bNegative ? u - 1 : u)) / 8 + 1;
    const std::uint64_t uBig = bigEndian64((bNegative ? 0 - u : u) << (64 - 8 * uBytes));
    std::memcpy(p + 2, &uBig, 8);
    return 2 + uBytes;
}

// The digits of a text of 1 to 16 characters [q, pEnd) with at most one
// point among them, read in two words at once: the magnitude (below 10^16)
// in u and the digits after the point in uFraction. false for any other
// text.
//
// The point, if any, is read as a zero digit: V = A * 10^(f + 1) + B for the
// A before it and the f digits B after it, whose value A * 10^f + B is V less
// A * 9 * 10^f.
[[gnu::always_inline]] inline bool readTwoWordDigits(const char* q, const char* pEnd,
                                                     std::uint64_t& u, std::size_t& uFraction) {
    // The text right-aligned in two words of values, the first characters
    // in xHead: byte j of xTail is the character 7 - j from the end.
    std::uint64_t xHead = textWord(q, pEnd, 8);
    std::uint64_t xTail = textWord(q, pEnd, 0);
#if defined(__SSE2__) && defined(__x86_64__)
    // Both words in one register, byte b the character 15 - b from the end:
    // a digit's byte holds at most 9, the point's more; the point read as 0.
    const __m128i x = _mm_set_epi64x(static_cast<long long>(xTail), static_cast<long long>(xHead));
    const __m128i digits = _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(9)), _mm_setzero_si128());
    const auto uOthers = static_cast<unsigned>(~_mm_movemask_epi8(digits) & 0xFFFF);
    const __m128i d1 = _mm_and_si128(x, digits);
    // Two digits a 16-bit lane (the first in its low byte), four a 32-bit
    // lane, eight: the first eight and the last eight.
    const __m128i d2 =
        _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(d1, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                      _mm_srli_epi16(d1, 8));
    const __m128i d4 = _mm_madd_epi16(d2, _mm_set1_epi32(100 | 1 << 16));
    const __m128i d8 = _mm_madd_epi16(_mm_packs_epi32(d4, d4), _mm_set1_epi32(10000 | 1 << 16));
    u = static_cast<std::uint64_t>(_mm_cvtsi128_si32(d8)) * kPowersOfTen[8] +
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(d8, 4)));
    uFraction = 0;
    if (uOthers == 0)
        return pEnd != q;
    // One character that is no digit, the point, and a digit beside it.
    if ((uOthers & (uOthers - 1)) != 0 || pEnd - q == 1)
        return false;
    uFraction = 15 - static_cast<unsigned>(std::countr_zero(uOthers));
#else
    const std::uint64_t uHeadOthers = nonDigitValues(xHead);
    const std::uint64_t uTailOthers = nonDigitValues(xTail);
    xHead &= ~((uHeadOthers >> 7) * 0xFF);
    xTail &= ~((uTailOthers >> 7) * 0xFF);
    u = eightDigitValues(xHead) * kPowersOfTen[8] + eightDigitValues(xTail);
    uFraction = 0;
    const std::uint64_t uOthers = uHeadOthers | uTailOthers;
    if (uOthers == 0)
        return pEnd != q;
    // One character that is no digit, the point, and a digit beside it.
    if ((uHeadOthers != 0 && uTailOthers != 0) || (uOthers & (uOthers - 1)) != 0 || pEnd - q == 1)
        return false;
    uFraction = uTailOthers != 0 ? 7 - static_cast<unsigned>(std::countr_zero(uTailOthers)) / 8
                                 : 15 - static_cast<unsigned>(std::countr_zero(uHeadOthers)) / 8;
#endif
    if (pEnd[-1 - static_cast<std::ptrdiff_t>(uFraction)] != '.')
        return false;
    u -= u / kPowersOfTen[uFraction + 1] * kNinesTimesPowersOfTen[uFraction];
    return true;
}

// putShortNumberWire of a text [q, pEnd) of more than 16 characters after
// its sign (bNegative: a minus).
std::size_t putLongerNumberWire(const char* q, const char* pEnd, bool bNegative, std::uint8_t* p);

#if defined(__SSE2__) && defined(__x86_64__)
// c, which the compiler then takes as unknown: a multiplication of 16-bit
// lanes by it stays one instruction, not the shifts and adds of a known one.
[[gnu::always_inline]] inline __m128i opaqueLanes(__m128i c) {
    __asm__("" : "+x"(c));
    return c;
}
#endif

// The digits of uFirst and uSecond (each below 10^8, 8 digits with leading
// zeros) as 16 characters at p, uFirst's first; bit i of the result set
// when the character at p + i is no '0'.
//
// SSE2 makes both halves at once: each half divided by 10^4 in its 64-bit
// lane, each of the four 4-digit parts by 100 in its 32-bit lane, each of
// the eight 2-digit parts by 10 in its 16-bit lane, the quotient of every
// step kept before its rest (the first digits first in memory).
[[gnu::always_inline]] inline unsigned putSixteenDigitChars(std::uint32_t uFirst,
                                                            std::uint32_t uSecond, char* p) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i x = _mm_set_epi64x(uSecond, uFirst);
    // x / 10^4 is (x * ceil(2^45 / 10^4)) >> 45 below 10^8.
    const __m128i x4 = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi64x(3518437209)), 45);
    const __m128i y4 = _mm_sub_epi32(x, _mm_mul_epu32(x4, _mm_set1_epi64x(10000)));
    const __m128i v4 = _mm_or_si128(x4, _mm_slli_epi64(y4, 32));
    // v / 100 is (v * 5243) >> 19 below 43,699: the high half of the
    // product shifted by 3 (the 32-bit lanes' high halves stay zero).
    const __m128i x2 = _mm_srli_epi16(_mm_mulhi_epu16(v4, _mm_set1_epi32(5243)), 3);
    const __m128i y2 = _mm_sub_epi16(v4, _mm_mullo_epi16(x2, opaqueLanes(_mm_set1_epi16(100))));
    const __m128i v2 = _mm_or_si128(x2, _mm_slli_epi32(y2, 16));
    // v / 10 is (v * 6554) >> 16 below 16,384; the lane's two bytes are
    // v / 10 and v - 10 (v / 10), that is (v << 8) + (1 - 10 * 256) (v / 10).
    const __m128i x1 = _mm_mulhi_epu16(v2, _mm_set1_epi16(6554));
    const __m128i v1 = _mm_add_epi16(
        _mm_slli_epi16(v2, 8), _mm_mullo_epi16(x1, opaqueLanes(_mm_set1_epi16(1 - 10 * 256))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(v1, _mm_set1_epi8('0')));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v1, _mm_setzero_si128()))) &
           0xFFFF;
#else
    const std::uint64_t auWords[2] = {eightDigitBytes(uFirst), eightDigitBytes(uSecond)};
    unsigned uOthers = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const auto uDigit = static_cast<unsigned>(auWords[i / 8] >> (8 * (i % 8)) & 0xFF);
        p[i] = static_cast<char>('0' + uDigit);
        uOthers |= (uDigit != 0 ? 1u : 0u) << i;
    }
    return uOthers;
#endif
}

// The text of the kDigits digits at the start of ac (characters, leading
// zeros) of which the last uKept are written (at least one), at a scale of
// 0 to uKept: the fraction's digits moved one place on for the point there,
// and the text (from its first digit kept, or from the point when no whole
// digit is kept) copied at once after the sign. Its length; the kDigits + 2
// bytes at p may be written over, and so may the rest of ac.
template <std::size_t kDigits>
[[gnu::always_inline]] inline std::size_t putScratchDigitsText(char (&ac)[2 * kDigits],
                                                               bool bNegative, unsigned uKept,
                                                               unsigned uScale, char* p) {
    // Zeros after the digits: every byte the moves below read is written.
    std::memset(ac + kDigits, 0, kDigits);
    if (uScale != 0) {
        char acFraction[kDigits];
        std::memcpy(acFraction, ac + kDigits - uScale, kDigits);
        std::memcpy(ac + kDigits + 1 - uScale, acFraction, kDigits);
        ac[kDigits - uScale] = '.';
    }
    *p = '-';
    p += bNegative ? 1 : 0;
    std::memcpy(p, ac + kDigits - uKept, kDigits + 1);
    return (bNegative ? 1 : 0) + uKept + (uScale != 0 ? 1 : 0);
}

// The room writeShort64 writes in (putScratchDigitsText's of 16 digits, 18
// bytes, within it).
inline constexpr std::size_t kShortTextRoom = kShortValueTextRoom;
static_assert(kShortTextRoom >= 18);

// writeScaledText of a magnitude below 10^16 with a scale of 0 to 16
// (little-endian, uRoom at least kShortTextRoom): the 16 digits made at
// once, written by putScratchDigitsText.
[[gnu::always_inline]] inline std::size_t writeShort64(std::uint64_t u, bool bNegative,
                                                       unsigned uScale, char* p) {
    const auto uHigh = static_cast<std::uint32_t>(u / 100000000);
    alignas(16) char ac[32];
    const unsigned uOthers = putSixteenDigitChars(
        uHigh, static_cast<std::uint32_t>(u - std::uint64_t{uHigh} * 100000000), ac);
    // The leading zero digits; the last digit is kept.
    const unsigned uDigits = 16 - static_cast<unsigned>(std::countr_zero(uOthers | 0x8000u));
    const unsigned uKept = uDigits > uScale ? uDigits : uScale;
    return putScratchDigitsText<16>(ac, bNegative, uKept, uScale, p);
}

// A big-endian two's-complement integer of 1, 2, 4 or 8 bytes (others:
// readSignedBE).
[[gnu::always_inline]] inline std::int64_t readSigned64(std::span<const std::uint8_t> aby) {
    switch (aby.size()) {
        case 1:
            return static_cast<std::int8_t>(aby[0]);
        case 2:
            return static_cast<std::int16_t>((aby[0] << 8) | aby[1]);
        case 4: {
            std::uint32_t u = 0;
            std::memcpy(&u, aby.data(), 4);
            if constexpr (std::endian::native == std::endian::little)
                u = std::byteswap(u);
            return static_cast<std::int32_t>(u);
        }
        case 8: {
            std::uint64_t u = 0;
            std::memcpy(&u, aby.data(), 8);
            return static_cast<std::int64_t>(bigEndian64(u));
        }
        default:
            return static_cast<std::int64_t>(readSignedBE(aby));
    }
}

[[gnu::always_inline]] inline std::uint64_t magnitude64(std::int64_t n) {
    return n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

}  // namespace valuetext

// putNumberWire of the common text of at most 38 digits (leading and
// trailing zeros counted) and one point, read and written at once: its
// length, or kNoValueText for any other text (then readDecimalDigits and
// putNumberWire tell). The bytes after the wire form, up to
// kMaxNumberWireBytes, may be written over.
[[gnu::always_inline]] inline std::size_t putShortNumberWire(std::string_view s, std::uint8_t* p) {
    // Up to 16 characters after the sign in two words; longer texts (up to
    // 19 digits in 64 bits, more in 128) their own way.
    const char* const pEnd = s.data() + s.size();
    bool bNegative = false;
    const char* q = valuetext::skipSign(s.data(), pEnd, bNegative);
    if (pEnd - q > 16)
        return valuetext::putLongerNumberWire(q, pEnd, bNegative, p);
    std::uint64_t u = 0;
    std::size_t uFraction = 0;
    if (!valuetext::readTwoWordDigits(q, pEnd, u, uFraction))
        return kNoValueText;
    return valuetext::putNumberWire64(u, bNegative, static_cast<std::int32_t>(uFraction), pEnd, p);
}

// writeValueText of a DECIMAL of 1, 2, 4 or 8 bytes and of a NUMBER of up to
// 8 bytes of digits, for the values whose text takes at most 16 digits and
// their scale at most 16 (most values): the same text, written at p, which
// has room for kShortValueTextRoom bytes, without writeValueText's frame and
// checks. kNoValueText, with bytes at p written over, for the others
// (writeValueText tells).
[[gnu::always_inline]] inline std::size_t writeShortDecimalText(std::uint8_t uScale,
                                                                std::span<const std::uint8_t> aby,
                                                                char* p) {
    const std::size_t uBytes = aby.size();
    if (uBytes != 8 && uBytes != 4 && uBytes != 2 && uBytes != 1)
        return kNoValueText;
    const std::int64_t n = valuetext::readSigned64(aby);
    const std::uint64_t u = valuetext::magnitude64(n);
    if (std::endian::native != std::endian::little || u >= 10000000000000000ULL || uScale > 16)
        return kNoValueText;
    return valuetext::writeShort64(u, n < 0, uScale, p);
}

// The largest scale writeDecimal8Text takes.
inline constexpr unsigned kMaxDecimal8TextScale = 16;

// writeShortDecimalText of a DECIMAL of 8 bytes (at pby) at a scale of at
// most kMaxDecimal8TextScale: a column's width and scale are decided once,
// so its values go without their checks.
[[gnu::always_inline]] inline std::size_t writeDecimal8Text(unsigned uScale,
                                                            const std::uint8_t* pby, char* p) {
    std::uint64_t uBig = 0;
    std::memcpy(&uBig, pby, 8);
    const auto n = static_cast<std::int64_t>(valuetext::bigEndian64(uBig));
    const std::uint64_t u = valuetext::magnitude64(n);
    if (std::endian::native != std::endian::little || u >= 10000000000000000ULL)
        return kNoValueText;
    return valuetext::writeShort64(u, n < 0, uScale, p);
}

// The largest scale writeDecimal16Text takes, and the room it writes in
// after p (putScratchDigitsText's of 40 digits).
inline constexpr unsigned kMaxDecimal16TextScale = 38;
inline constexpr std::size_t kDecimal16TextRoom = 42;

// writeValueText of a DECIMAL of 16 bytes (at pby) of at most 38 digits at
// a scale of at most kMaxDecimal16TextScale, a column's width and scale
// being decided once: its 40 digits (leading zeros) made 16 at a time
// (after one division of 128 bits by 10^19), written by putScratchDigitsText.
// kNoValueText for a value of 39 digits (writeValueText tells).
[[gnu::always_inline]] inline std::size_t writeDecimal16Text(unsigned uScale,
                                                             const std::uint8_t* pby, char* p) {
    using U128 = unsigned __int128;
    constexpr std::uint64_t kTen8 = 100000000;
    constexpr std::uint64_t kTen13 = 10000000000000ULL;
    constexpr std::uint64_t kTen16 = 10000000000000000ULL;
    constexpr std::uint64_t kTen19 = 10000000000000000000ULL;
    constexpr U128 kTen38 = U128{kTen19} * kTen19;
    std::uint64_t auBig[2];
    std::memcpy(auBig, pby, 16);
    const std::uint64_t uHighWord = valuetext::bigEndian64(auBig[0]);
    const bool bNegative = static_cast<std::int64_t>(uHighWord) < 0;
    U128 u = U128{uHighWord} << 64 | valuetext::bigEndian64(auBig[1]);
    if (bNegative)
        u = 0 - u;
    if (std::endian::native != std::endian::little || u >= kTen38)
        return kNoValueText;
    // u is 10^19 uHigh + uLow (both below 10^19, as u's high word is below
    // 2^63, and so below 10^19), and so 10^32 uTop + 10^16 uMiddle + uLast.
    std::uint64_t uHigh = 0;
    std::uint64_t uLow = 0;
#if defined(__x86_64__)
    // One division of 128 bits by 64 whose quotient takes 64 bits.
    __asm__("divq %4"
            : "=a"(uHigh), "=d"(uLow)
            : "0"(static_cast<std::uint64_t>(u)), "1"(static_cast<std::uint64_t>(u >> 64)),
              "r"(kTen19)
            : "cc");
#else
    uHigh = static_cast<std::uint64_t>(u / kTen19);
    uLow = static_cast<std::uint64_t>(u - U128{uHigh} * kTen19);
#endif
    const std::uint64_t uTop = uHigh / kTen13;
    const std::uint64_t uMiddle = (uHigh - uTop * kTen13) * 1000 + uLow / kTen16;
    const std::uint64_t uLast = uLow % kTen16;
    // The 40 digits in three runs of 16 (the last 8 of the third after
    // them are zeros, written over by the scratch's zeros).
    alignas(16) char ac[80];
    const std::uint64_t uOthers =
        valuetext::putSixteenDigitChars(static_cast<std::uint32_t>(uTop),
                                        static_cast<std::uint32_t>(uMiddle / kTen8), ac) |
        std::uint64_t{valuetext::putSixteenDigitChars(static_cast<std::uint32_t>(uMiddle % kTen8),
                                                      static_cast<std::uint32_t>(uLast / kTen8),
                                                      ac + 16)}
            << 16 |
        std::uint64_t{
            valuetext::putSixteenDigitChars(static_cast<std::uint32_t>(uLast % kTen8), 0, ac + 32) &
            0xFF}
            << 32;
    // The leading zero digits; the last digit is kept.
    const unsigned uDigits =
        40 - static_cast<unsigned>(std::countr_zero(uOthers | std::uint64_t{1} << 39));
    const unsigned uKept = uDigits > uScale ? uDigits : uScale;
    return valuetext::putScratchDigitsText<40>(ac, bNegative, uKept, uScale, p);
}

[[gnu::always_inline]] inline std::size_t writeShortNumberText(std::span<const std::uint8_t> aby,
                                                               char* p) {
    // The scale, then 1 to 8 bytes of the value: 1, 2 or 4 read at once, 4
    // (values from 2^23 to 2^31, of 7 to 10 digits) tested first.
    const std::uint8_t* const pby = aby.data();
    std::int64_t n = 0;
    if (aby.size() == 2 + 4) {
        std::uint32_t uBig = 0;
        std::memcpy(&uBig, pby + 2, 4);
        if constexpr (std::endian::native == std::endian::little)
            uBig = std::byteswap(uBig);
        n = static_cast<std::int32_t>(uBig);
    } else {
        switch (aby.size()) {
            case 2 + 1:
                n = static_cast<std::int8_t>(pby[2]);
                break;
            case 2 + 2:
                n = static_cast<std::int16_t>((pby[2] << 8) | pby[3]);
                break;
            case 2 + 3:
            case 2 + 5:
            case 2 + 6:
            case 2 + 7:
            case 2 + 8:
                n = valuetext::upTo8BytesBE(pby + 2, aby.size() - 2);
                break;
            default:
                return kNoValueText;
        }
    }
    const auto nScale = static_cast<std::int16_t>((pby[0] << 8) | pby[1]);
    const std::uint64_t u = valuetext::magnitude64(n);
    if (std::endian::native != std::endian::little || u >= 10000000000000000ULL || nScale < 0 ||
        nScale > 16)
        return kNoValueText;
    return valuetext::writeShort64(u, n < 0, static_cast<unsigned>(nScale), p);
}

}  // namespace quendralsql
