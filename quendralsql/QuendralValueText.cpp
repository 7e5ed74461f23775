#include "quendralsql/QuendralValueText.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "quendralsql/CopyBytes.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralValueTextInline.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quendralsql {

using namespace valuetext;

namespace {

using U128 = unsigned __int128;

constexpr std::uint32_t kMaxFastDigits = 38;

bool isDigit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

U128 timesTenToThe(U128 u, std::uint32_t uTimes) {
    for (; uTimes >= 19; uTimes -= 19)
        u *= kPowersOfTen[19];
    return u * kPowersOfTen[uTimes];
}

enum class Read { Done, Refused, Wider };

// The text's optional sign at p, into d.bNegative (bPlus for a '+'): the
// position after it.
inline const char* readSign(const char* p, const char* pEnd, DecimalDigits& d, bool& bPlus) {
    bPlus = false;
    d.bNegative = false;
    if (p != pEnd && (*p == '+' || *p == '-')) {
        d.bNegative = *p == '-';
        bPlus = !d.bNegative;
        ++p;
    }
    return p;
}

// One pass over the text into an accumulator of type Acc (64 or 128 bits),
// which holds up to kMaxDigits significant digits: Wider when the text has
// more than that (the caller reads it again with the wider type).
template <class Acc, std::uint32_t kMaxDigits>
[[gnu::noinline]] Read readDigits(std::string_view s, bool bWiden, DecimalDigits& d) {
    const char* const pEnd = s.data() + s.size();
    bool bPlus = false;
    const char* p = readSign(s.data(), pEnd, d, bPlus);
    Acc u = 0;
    std::uint32_t uSignificant = 0;  // the digits in u, from its first non-zero one
    std::uint32_t uZeros = 0;        // zeros after u's last digit, not in u yet
    std::size_t uDigits = 0;         // every digit of the text
    const char* pPoint = nullptr;
    for (; p != pEnd; ++p) {
        const auto uDigit = static_cast<unsigned char>(*p - '0');
        if (uDigit >= 10) {
            if (*p != '.' || pPoint != nullptr)
                return Read::Refused;
            pPoint = p;
            continue;
        }
        ++uDigits;
        if (uDigit == 0) {
            // Leading zeros add nothing.
            uZeros += uSignificant != 0 ? 1 : 0;
            continue;
        }
        if (uSignificant + uZeros + 1 > kMaxDigits)
            return uSignificant + uZeros + 1 > kMaxFastDigits ? Read::Refused : Read::Wider;
        if constexpr (sizeof(Acc) == 8)
            u = u * kPowersOfTen[uZeros + 1] + uDigit;
        else
            u = timesTenToThe(u, uZeros + 1) + uDigit;
        uSignificant += uZeros + 1;
        uZeros = 0;
    }
    const std::size_t uFraction = pPoint ? static_cast<std::size_t>(pEnd - pPoint - 1) : 0;
    if (uDigits == 0 || uFraction > 255)
        return Read::Refused;
    d.nScale = static_cast<std::int32_t>(uFraction);
    if (bWiden) {
        // DECIMAL counts every digit and a plus sign, and keeps its zeros.
        if (uDigits + (bPlus ? 1 : 0) > kMaxFastDigits)
            return Read::Refused;
        d.uMagnitude = uZeros != 0 ? timesTenToThe(u, uZeros) : U128{u};
        d.uDigits = uSignificant != 0 ? uSignificant + uZeros : 1;
    } else {
        // NUMBER drops its trailing zeros, keeping one digit.
        const std::size_t uDropped = uSignificant != 0 ? uZeros : uDigits - 1;
        if (static_cast<std::int64_t>(uFraction) - static_cast<std::int64_t>(uDropped) <
            std::numeric_limits<std::int16_t>::min())
            return Read::Refused;
        d.nScale -= static_cast<std::int32_t>(uDropped);
        d.uMagnitude = u;
        d.uDigits = uSignificant != 0 ? uSignificant : 1;
    }
    if (uSignificant == 0)
        d.bNegative = false;
    return Read::Done;
}

// Copies the last uBytes (1 to 8) of the 8 bytes at pFrom to pTo.
[[gnu::always_inline]] inline void copyTail(std::uint8_t* pTo, const std::uint8_t* pFrom,
                                            std::size_t uBytes) {
    copyBytes(pTo, pFrom + 8 - uBytes, uBytes);
}

// The 16 bytes at p as a big-endian two's-complement integer: two words.
[[gnu::always_inline]] inline __int128 sixteenBytesBE(const std::uint8_t* p) {
    std::uint64_t uHigh = 0;
    std::uint64_t uLow = 0;
    std::memcpy(&uHigh, p, 8);
    std::memcpy(&uLow, p + 8, 8);
    return static_cast<__int128>((U128{bigEndian64(uHigh)} << 64) | bigEndian64(uLow));
}

unsigned bitWidth(U128 u) {
    const auto uHigh = static_cast<std::uint64_t>(u >> 64);
    return uHigh != 0 ? 64 + static_cast<unsigned>(std::bit_width(uHigh))
                      : static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(u)));
}

// The low uBytes bytes of n, big-endian, at p.
void putLowBE(__int128 n, std::size_t uBytes, std::uint8_t* p) {
    auto u = static_cast<U128>(n);
    for (std::size_t i = uBytes; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(u);
        u >>= 8;
    }
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of u ending at pEnd (written backwards); the first.
char* putDigitsBackwards(std::uint64_t u, char* pEnd) {
    while (u >= 100) {
        const auto uPair = static_cast<std::size_t>(u % 100) * 2;
        u /= 100;
        pEnd -= 2;
        std::memcpy(pEnd, kDigitPairs + uPair, 2);
    }
    if (u >= 10) {
        pEnd -= 2;
        std::memcpy(pEnd, kDigitPairs + u * 2, 2);
    } else {
        *--pEnd = static_cast<char>('0' + u);
    }
    return pEnd;
}

U128 magnitudeOf(__int128 n) {
    return n < 0 ? static_cast<U128>(0) - static_cast<U128>(n) : static_cast<U128>(n);
}

// The decimal digits of u: 1 to 20.
unsigned digitCount(std::uint64_t u) {
    if (u == 0)
        return 1;
    const unsigned uGuess = static_cast<unsigned>(std::bit_width(u)) * 1233 >> 12;
    return uGuess + (u >= kPowersOfTen[uGuess] ? 1 : 0);
}

// The two digits of u (below 100) at p.
[[gnu::always_inline]] inline void putTwoDigits(char* p, std::uint32_t u) {
    std::memcpy(p, kDigitPairs + u * 2, 2);
}

// The four digits of u (below 10,000) at p, in 32-bit steps.
[[gnu::always_inline]] inline void putFourDigits(char* p, std::uint32_t u) {
    const std::uint32_t uHigh = u * 5243 >> 19;  // u / 100 below 10,000
    putTwoDigits(p, uHigh);
    putTwoDigits(p + 2, u - uHigh * 100);
}

// The digits of u, which has at most uDigits of them, ending at pEnd (with
// leading zeros to uDigits): eight at a time in 32-bit steps, then four,
// then two.
[[gnu::always_inline]] inline void putDigitsExactly(char* pEnd, std::uint64_t u, unsigned uDigits) {
    for (; uDigits >= 8; uDigits -= 8) {
        const auto uLow = static_cast<std::uint32_t>(u % 100000000);
        u /= 100000000;
        pEnd -= 8;
        const std::uint32_t uHigh = uLow / 10000;
        putFourDigits(pEnd, uHigh);
        putFourDigits(pEnd + 4, uLow - uHigh * 10000);
    }
    auto uRest = static_cast<std::uint32_t>(u);  // below 10^7
    if (uDigits >= 4) {
        pEnd -= 4;
        const std::uint32_t uHigh = uRest / 10000;
        putFourDigits(pEnd, uRest - uHigh * 10000);
        uRest = uHigh;
        uDigits -= 4;
    }
    if (uDigits >= 2) {
        pEnd -= 2;
        const std::uint32_t uHigh = uRest * 5243 >> 19;  // uRest / 100 below 10,000
        putTwoDigits(pEnd, uRest - uHigh * 100);
        uRest = uHigh;
        uDigits -= 2;
    }
    if (uDigits != 0)
        pEnd[-1] = static_cast<char>('0' + uRest);
}

// The 16 digits of u (below 10^16, leading zeros) at p.
[[gnu::always_inline]] inline void putSixteenDigits(char* p, std::uint64_t u) {
    const auto uHigh = static_cast<std::uint32_t>(u / 100000000);
    putSixteenDigitChars(uHigh, static_cast<std::uint32_t>(u - std::uint64_t{uHigh} * 100000000),
                         p);
}

// The decimal digits of u (at most 39) ending at pEnd; the first. The 40
// bytes before pEnd may be written over.
[[gnu::always_inline]] inline char* putMagnitudeBackwards(U128 u, char* pEnd) {
    if (u >> 64 == 0)
        return putDigitsBackwards(static_cast<std::uint64_t>(u), pEnd);
    // At least 20 digits: the last 16, the 16 before them, and up to 7 first.
    // 10^16 is 2^16 times an odd number, and u / 10^16 (below 2^77) shifted
    // down by 16 bits fits 64.
    constexpr std::uint64_t kTen16 = 10000000000000000ULL;
    const U128 uHigh = u / kTen16;
    const auto uRest = static_cast<std::uint64_t>(u - uHigh * kTen16);
    const std::uint64_t uFirst = static_cast<std::uint64_t>(uHigh >> 16) / (kTen16 >> 16);
    const auto uMiddle = static_cast<std::uint64_t>(uHigh - U128{uFirst} * kTen16);
    if constexpr (std::endian::native != std::endian::little) {
        putDigitsExactly(pEnd, uRest, 16);
        putDigitsExactly(pEnd - 16, uMiddle, 16);
        return uFirst != 0 ? putDigitsBackwards(uFirst, pEnd - 32)
                           : pEnd - 16 - digitCount(uMiddle);
    }
    putSixteenDigits(pEnd - 16, uRest);
    putSixteenDigits(pEnd - 32, uMiddle);
    const std::uint64_t uTop =
        eightDigitBytes(static_cast<std::uint32_t>(uFirst)) + 0x3030303030303030;
    std::memcpy(pEnd - 40, &uTop, 8);
    return uFirst != 0 ? pEnd - 32 - digitCount(uFirst) : pEnd - 16 - digitCount(uMiddle);
}

char* putZeros(char* p, std::size_t uZeros) {
    for (std::size_t i = 0; i < uZeros; ++i)
        p[i] = '0';
    return p + uZeros;
}

}  // namespace

// ---- decimal text in -----------------------------------------------------------------

namespace {

// The digits from p on into u (of type U: 64 or 128 bits), up to the first
// other character: where it stands. Eight at a time where eight are there;
// the rest one by one into 64 bits, where that is cheaper than a step of
// eight, and at once into 128: the word read ends at pEnd, and its first
// non-digit byte tells how many digits it has.
template <class U>
[[gnu::always_inline]] inline const char* appendDigitRun(const char* p, const char* pEnd, U& u) {
    if constexpr (std::endian::native == std::endian::little) {
        for (;;) {
            const auto uLeft = static_cast<std::size_t>(pEnd - p);
            if (uLeft < 8 && sizeof(U) == 8)
                break;
            std::uint64_t w = 0;
            if (uLeft >= 8)
                std::memcpy(&w, p, 8);
            else
                w = shortWord(p, uLeft);
            const std::uint64_t uOthers = nonDigitBytes(w);
            w -= 0x3030303030303030;
            if (uOthers == 0) {
                u = u * 100000000 + eightDigitValues(w);
                p += 8;
                continue;
            }
            const auto uDigits = static_cast<unsigned>(std::countr_zero(uOthers)) / 8;
            if (uDigits == 0)
                return p;
            // The digits moved to the word's end, as the last of 8 after
            // zeros; the bytes after them, which a borrow may have reached,
            // are shifted out.
            u = u * kPowersOfTen[uDigits] + eightDigitValues(w << (64 - 8 * uDigits));
            return p + uDigits;
        }
    }
    for (; p != pEnd; ++p) {
        const auto uDigit = static_cast<unsigned char>(*p - '0');
        if (uDigit >= 10)
            break;
        u = u * 10 + uDigit;
    }
    return p;
}

// 10^0 .. 10^38.
constexpr auto kWidePowersOfTen = [] {
    std::array<U128, kMaxFastDigits + 1> a{};
    a[0] = 1;
    for (std::size_t i = 1; i < a.size(); ++i)
        a[i] = a[i - 1] * 10;
    return a;
}();

// The decimal digits of u (below 10^38): 1 for zero.
std::uint32_t wideDigitCount(U128 u) {
    if (u >> 64 == 0)
        return digitCount(static_cast<std::uint64_t>(u));
    const std::uint32_t uGuess = bitWidth(u) * 1233 >> 12;
    return uGuess + (u >= kWidePowersOfTen[uGuess] ? 1 : 0);
}

// A text of at most kMaxDigits digits (19 in 64 bits, 38 in 128) in one
// pass of steps of eight, zeros included; Wider for a longer one.
template <class U, std::uint32_t kMaxDigits>
Read readDigitsAtOnce(std::string_view s, bool bWiden, DecimalDigits& d) {
    const char* const pEnd = s.data() + s.size();
    bool bPlus = false;
    const char* p = readSign(s.data(), pEnd, d, bPlus);
    if (pEnd - p > static_cast<std::ptrdiff_t>(kMaxDigits) + 1)
        return Read::Wider;
    U u = 0;
    const char* pPoint = nullptr;
    p = appendDigitRun(p, pEnd, u);
    if (p != pEnd) {
        if (*p != '.')
            return Read::Refused;
        pPoint = p;
        if (appendDigitRun(p + 1, pEnd, u) != pEnd)
            return Read::Refused;
    }
    const std::size_t uFraction = pPoint ? static_cast<std::size_t>(pEnd - pPoint - 1) : 0;
    const std::size_t uDigits = static_cast<std::size_t>(pEnd - s.data()) - (pPoint ? 1 : 0) -
                                (bPlus || d.bNegative ? 1 : 0);
    if (uDigits == 0)
        return Read::Refused;
    if (uDigits > kMaxDigits)
        return Read::Wider;
    // DECIMAL counts every digit and a plus sign, and keeps its zeros.
    if (bWiden && uDigits + (bPlus ? 1 : 0) > kMaxFastDigits)
        return Read::Refused;
    d.nScale = static_cast<std::int32_t>(uFraction);
    if (u == 0) {
        // NUMBER keeps one digit of its zeros.
        d.nScale -= bWiden ? 0 : static_cast<std::int32_t>(uDigits - 1);
        d.uMagnitude = 0;
        d.uDigits = 1;
        d.bNegative = false;
        return Read::Done;
    }
    if (!bWiden && (pEnd[-1] == '0' || pEnd[-1] == '.')) {
        // NUMBER drops its trailing zeros, counted in the text.
        std::uint32_t uZeros = 0;
        for (const char* q = pEnd; q-- != s.data() && (*q == '0' || *q == '.');)
            uZeros += *q == '0' ? 1 : 0;
        u /= static_cast<U>(kWidePowersOfTen[uZeros]);
        d.nScale -= static_cast<std::int32_t>(uZeros);
    }
    d.uMagnitude = u;
    d.uDigits = wideDigitCount(u);
    return Read::Done;
}

}  // namespace

std::optional<DecimalDigits> readDecimalDigits(std::string_view s, bool bWiden) {
    DecimalDigits d;
    Read r = readDigitsAtOnce<std::uint64_t, 19>(s, bWiden, d);
    if (r == Read::Wider)
        r = readDigitsAtOnce<U128, kMaxFastDigits>(s, bWiden, d);
    if (r == Read::Wider)
        r = readDigits<U128, kMaxFastDigits>(s, bWiden, d);
    if (r != Read::Done)
        return std::nullopt;
    return d;
}

namespace {

#if !defined(__SSE2__) || !defined(__x86_64__)
// The places of the bytes of x that are no digits, as bits 0 to 7.
[[gnu::always_inline]] inline std::uint64_t nonDigitPlaces(std::uint64_t x) {
    return ((nonDigitValues(x) >> 7) * 0x0102040810204080ULL) >> 56;
}

// x with its byte j taken out: the bytes before it move one place on, the
// last byte of xBefore (the word before x in the text) taking the first
// place.
[[gnu::always_inline]] inline std::uint64_t withoutByte(std::uint64_t x, std::uint64_t xBefore,
                                                        std::uint64_t uKeep) {
    return (x & uKeep) | (((x << 8) | (xBefore >> 56)) & ~uKeep);
}
#endif

// putMinimalBE, kept inline where a value is written row after row.
[[gnu::always_inline]] inline std::size_t minimalBE(__int128 n, std::uint8_t* p) {
    // The bits of the value without its sign, and one more byte's room for the sign.
    const U128 uBits = n < 0 ? ~static_cast<U128>(n) : static_cast<U128>(n);
    const std::size_t uBytes = std::min<std::size_t>(bitWidth(uBits) / 8 + 1, 16);
    // The bytes moved to the top of 128 bits, written as two big-endian words.
    const U128 v = static_cast<U128>(n) << (128 - 8 * uBytes);
    const std::uint64_t uHigh = bigEndian64(static_cast<std::uint64_t>(v >> 64));
    const std::uint64_t uLow = bigEndian64(static_cast<std::uint64_t>(v));
    std::memcpy(p, &uHigh, 8);
    std::memcpy(p + 8, &uLow, 8);
    return uBytes;
}

#if defined(__SSE2__) && defined(__x86_64__)
// 48 bytes of zeros, then 48 of ones: the 16 bytes from 47 - j + 16k on mark
// the places of readWideDigits's register k that come after place j.
constexpr auto kPlacesAfter = [] {
    std::array<std::uint8_t, 96> a{};
    for (std::size_t i = 48; i < a.size(); ++i)
        a[i] = 0xFF;
    return a;
}();
#endif

// The digits of a text of 1 to 39 characters [q, pEnd) with at most one
// point among them, at most 38 digits: the magnitude in u and the digits
// after the point in uFraction. false for any other text.
[[gnu::always_inline]] inline bool readWideDigits(const char* q, const char* pEnd, U128& u,
                                                  std::size_t& uFraction) {
    const auto uLength = static_cast<std::size_t>(pEnd - q);
#if defined(__SSE2__) && defined(__x86_64__)
    // The text right-aligned in 48 bytes of values, three registers, the
    // first characters lowest: byte j of register k is the character
    // 47 - (16k + j) from the end (the first 9 bytes are always zeros).
    __m128i ax[3];
    ax[0] = _mm_set_epi64x(static_cast<long long>(textWord(q, pEnd, 32)), 0);
    if (uLength >= 32) {
        // The last 32 characters read at once; the first (at most 7) in a word.
        const __m128i kZeroChars = _mm_set1_epi8('0');
        ax[1] =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pEnd - 32)), kZeroChars);
        ax[2] =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pEnd - 16)), kZeroChars);
    } else {
        ax[1] = _mm_set_epi64x(static_cast<long long>(textWord(q, pEnd, 16)),
                               static_cast<long long>(textWord(q, pEnd, 24)));
        ax[2] = _mm_set_epi64x(static_cast<long long>(textWord(q, pEnd, 0)),
                               static_cast<long long>(textWord(q, pEnd, 8)));
    }
    // A digit's byte holds at most 9, any other character's more.
    const auto digits = [](__m128i x) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(9)), _mm_setzero_si128()))));
    };
    const std::uint64_t uMap =
        ~(digits(ax[0]) | digits(ax[1]) << 16 | digits(ax[2]) << 32) & 0xFFFFFFFFFFFF;
    uFraction = 0;
    std::size_t uDigits = uLength;
    if (uMap != 0) {
        // One character that is no digit, the point, taken out: the bytes
        // before it move one place on (each register's first byte takes the
        // last of the register before it), those after it stay.
        const auto uAt = static_cast<unsigned>(std::countr_zero(uMap));
        uFraction = 47 - uAt;
        if ((uMap & (uMap - 1)) != 0 || pEnd[-1 - static_cast<std::ptrdiff_t>(uFraction)] != '.')
            return false;
        --uDigits;
        // The registers' bytes one place on: read again a character earlier
        // when the text has one before the last 32, else shifted.
        const __m128i moved0 = _mm_slli_si128(ax[0], 1);
        __m128i moved1;
        __m128i moved2;
        if (uLength >= 33) {
            const __m128i kZeroChars = _mm_set1_epi8('0');
            moved1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pEnd - 33)),
                                   kZeroChars);
            moved2 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pEnd - 17)),
                                   kZeroChars);
        } else {
            moved1 = _mm_or_si128(_mm_slli_si128(ax[1], 1), _mm_srli_si128(ax[0], 15));
            moved2 = _mm_or_si128(_mm_slli_si128(ax[2], 1), _mm_srli_si128(ax[1], 15));
        }
        // Each register's bytes after the point kept, the others moved.
        const std::uint8_t* const pKeep = kPlacesAfter.data() + 47 - uAt;
        const auto without = [pKeep](__m128i x, __m128i moved, int k) {
            const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pKeep + 16 * k));
            return _mm_or_si128(_mm_and_si128(keep, x), _mm_andnot_si128(keep, moved));
        };
        if (uAt >= 32) {
            // The point in the last register (a fraction of at most 15
            // digits): the registers before it move whole.
            ax[0] = moved0;
            ax[1] = moved1;
        } else {
            ax[0] = without(ax[0], moved0, 0);
            ax[1] = without(ax[1], moved1, 1);
        }
        ax[2] = without(ax[2], moved2, 2);
    }
    if (uDigits == 0 || uDigits > kMaxFastDigits)
        return false;
    // Two digits a 16-bit lane, four a 32-bit one, then eight: the groups of
    // eight in text order, the first of them (places 0 to 7) always zero.
    // (10 kept one multiplication, not GCC's shifts and adds.)
    const __m128i kTens = opaqueLanes(_mm_set1_epi16(10));
    const auto fours = [kTens](__m128i x) {
        const __m128i twos = _mm_add_epi16(
            _mm_mullo_epi16(_mm_and_si128(x, _mm_set1_epi16(0xFF)), kTens), _mm_srli_epi16(x, 8));
        return _mm_madd_epi16(twos, _mm_set1_epi32(100 | 1 << 16));
    };
    const __m128i kEights = _mm_set1_epi32(10000 | 1 << 16);
    const __m128i first = _mm_madd_epi16(_mm_packs_epi32(fours(ax[0]), fours(ax[1])), kEights);
    const __m128i last = _mm_madd_epi16(_mm_packs_epi32(fours(ax[2]), fours(ax[2])), kEights);
    const auto uFirst = static_cast<std::uint64_t>(_mm_cvtsi128_si64(first));
    const auto uMiddle =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(first, first)));
    const auto uLast = static_cast<std::uint64_t>(_mm_cvtsi128_si64(last));
    const auto group = [](std::uint64_t uPair, bool bSecond) {
        return bSecond ? uPair >> 32 : uPair & 0xFFFFFFFF;
    };
    constexpr std::uint64_t kTen8 = 100000000;
    constexpr std::uint64_t kTen16 = kTen8 * kTen8;
    const std::uint64_t uHigh = group(uFirst, true) * kTen8 + group(uMiddle, false);
    const std::uint64_t uMid = group(uMiddle, true) * kTen8 + group(uLast, false);
    u = (U128{uHigh} * kTen16 + uMid) * kTen8 + group(uLast, true);
    return true;
#else
    std::uint64_t x0 = textWord(q, pEnd, 0);
    std::uint64_t x1 = textWord(q, pEnd, 8);
    std::uint64_t x2 = textWord(q, pEnd, 16);
    std::uint64_t x3 = textWord(q, pEnd, 24);
    std::uint64_t x4 = textWord(q, pEnd, 32);
    // One character that is no digit at most, the point, taken out: the
    // byte j of word k is bit 8k + j, the character 8k + 7 - j from the end.
    const std::uint64_t uMap = nonDigitPlaces(x0) | nonDigitPlaces(x1) << 8 |
                               nonDigitPlaces(x2) << 16 | nonDigitPlaces(x3) << 24 |
                               nonDigitPlaces(x4) << 32;
    uFraction = 0;
    std::size_t uDigits = uLength;
    if (uMap != 0) {
        const auto uAt = static_cast<unsigned>(std::countr_zero(uMap));
        uFraction = uAt ^ 7;
        if ((uMap & (uMap - 1)) != 0 || pEnd[-1 - static_cast<std::ptrdiff_t>(uFraction)] != '.')
            return false;
        --uDigits;
        // The bytes each word keeps: all of those after the point's word
        // (nearer the end), the bytes after the point in its own, none in
        // those before it.
        const unsigned kAt = uAt / 8;
        const unsigned j = uAt % 8;
        const std::uint64_t uKeepAt = j == 7 ? 0 : ~std::uint64_t{0} << (8 * (j + 1));
        const auto keep = [&](unsigned k) -> std::uint64_t {
            return k < kAt ? ~std::uint64_t{0} : k == kAt ? uKeepAt : 0;
        };
        x0 = withoutByte(x0, x1, keep(0));
        x1 = withoutByte(x1, x2, keep(1));
        x2 = withoutByte(x2, x3, keep(2));
        x3 = withoutByte(x3, x4, keep(3));
        x4 = withoutByte(x4, 0, keep(4));
    }
    if (uDigits == 0 || uDigits > kMaxFastDigits)
        return false;
    constexpr std::uint64_t kTen8 = 100000000;
    constexpr std::uint64_t kTen16 = kTen8 * kTen8;
    const std::uint64_t uLow = eightDigitValues(x1) * kTen8 + eightDigitValues(x0);
    const std::uint64_t uMiddle = eightDigitValues(x3) * kTen8 + eightDigitValues(x2);
    u = (U128{eightDigitValues(x4)} * kTen16 + uMiddle) * kTen16 + uLow;
    return true;
#endif
}

// NUMBER's wire form at p of the magnitude u (not zero) at the scale nScale.
[[gnu::always_inline]] inline std::size_t putWideWire(U128 u, bool bNegative, std::int32_t nScale,
                                                      std::uint8_t* p) {
    const auto uScale = static_cast<std::uint16_t>(static_cast<std::int16_t>(nScale));
    p[0] = static_cast<std::uint8_t>(uScale >> 8);
    p[1] = static_cast<std::uint8_t>(uScale);
    const auto n = static_cast<__int128>(u);
    return 2 + minimalBE(bNegative ? -n : n, p + 2);
}

// putWideWire of the magnitude u read from a text that ends at pEnd in
// zeros (or in zeros and a point): the zeros go into the scale. A function
// of its own, so that the common text's way saves no registers for the
// division.
[[gnu::noinline]] std::size_t putWideWireLessZeros(U128 u, std::int32_t nScale, const char* pEnd,
                                                   bool bNegative, std::uint8_t* p) {
    // u is not zero: a digit that is no zero comes before the first character.
    std::uint32_t uZeros = 0;
    for (const char* r = pEnd; *--r == '0' || *r == '.';)
        uZeros += *r == '0' ? 1 : 0;
    return putWideWire(u / kWidePowersOfTen[uZeros], bNegative,
                       nScale - static_cast<std::int32_t>(uZeros), p);
}

// putShortNumberWire of a text [q, pEnd) after its sign (bNegative: a minus)
// of more than 19 digits, or of a magnitude of 2^63 or more: the text read
// at once (readWideDigits).
[[gnu::noinline]] std::size_t putWideNumberWire(const char* q, const char* pEnd, bool bNegative,
                                                std::uint8_t* p) {
    // At most 38 digits and a point.
    const auto uLength = static_cast<std::size_t>(pEnd - q);
    if (uLength == 0 || uLength > kMaxFastDigits + 1)
        return kNoValueText;
    U128 u = 0;
    std::size_t uFraction = 0;
    if (!readWideDigits(q, pEnd, u, uFraction))
        return kNoValueText;
    if (u == 0)
        return 0;
    const auto nScale = static_cast<std::int32_t>(uFraction);
    if (pEnd[-1] == '0' || pEnd[-1] == '.')
        return putWideWireLessZeros(u, nScale, pEnd, bNegative, p);
    return putWideWire(u, bNegative, nScale, p);
}

// putShortNumberWire of a text [q, pEnd) of 17 to 20 characters after its
// sign: its digits run by run while they fit 64 bits.
[[gnu::noinline]] std::size_t putMiddleNumberWire(const char* q, const char* pEnd, bool bNegative,
                                                  std::uint8_t* p) {
    const char* const pFirst = q;
    std::uint64_t u = 0;
    q = appendDigitRun(q, pEnd, u);
    std::size_t uDigits = static_cast<std::size_t>(q - pFirst);
    std::int32_t nScale = 0;
    if (q != pEnd) {
        if (*q != '.')
            return kNoValueText;
        const char* const pFraction = q + 1;
        if (appendDigitRun(pFraction, pEnd, u) != pEnd)
            return kNoValueText;
        nScale = static_cast<std::int32_t>(pEnd - pFraction);
        uDigits += static_cast<std::size_t>(nScale);
    }
    if (uDigits == 0)
        return kNoValueText;
    // 64 bits of two's complement hold magnitudes below 2^63.
    if (uDigits > 19 || u >> 63 != 0)
        return putWideNumberWire(pFirst, pEnd, bNegative, p);
    return putNumberWire64(u, bNegative, nScale, pEnd, p);
}

}  // namespace

// Each way a function of its own: the choice saves no registers and moves
// no arguments.
std::size_t valuetext::putLongerNumberWire(const char* q, const char* pEnd, bool bNegative,
                                           std::uint8_t* p) {
    if (pEnd - q > 20)
        return putWideNumberWire(q, pEnd, bNegative, p);
    return putMiddleNumberWire(q, pEnd, bNegative, p);
}

std::size_t putNumberWire(const DecimalDigits& d, std::uint8_t* p) {
    if (d.uMagnitude == 0)
        return 0;
    const auto uScale = static_cast<std::uint16_t>(static_cast<std::int16_t>(d.nScale));
    p[0] = static_cast<std::uint8_t>(uScale >> 8);
    p[1] = static_cast<std::uint8_t>(uScale);
    if (d.uMagnitude >> 63 == 0) {
        // Up to 63 bits: the minimal bytes of the 64-bit two's complement.
        const auto u = static_cast<std::uint64_t>(d.uMagnitude);
        const std::uint64_t v = d.bNegative ? 0 - u : u;
        const std::size_t uBytes =
            static_cast<std::size_t>(std::bit_width(d.bNegative ? u - 1 : u)) / 8 + 1;
        const std::uint64_t uBig = bigEndian64(v);
        copyTail(p + 2, reinterpret_cast<const std::uint8_t*>(&uBig), uBytes);
        return 2 + uBytes;
    }
    return 2 + putMinimalBE(d.value(), p + 2);
}

std::size_t putDecimalWire(const DecimalDigits& d, std::uint8_t* p) {
    const std::uint32_t uPrecision =
        std::max<std::uint32_t>(d.uDigits, static_cast<std::uint32_t>(d.nScale));
    const std::size_t uWidth = byteCountFromDecimalPrecision(uPrecision);
    putLowBE(d.value(), uWidth, p);
    return uWidth;
}

// ---- integers of up to 16 bytes ------------------------------------------------------

__int128 readSignedBE(std::span<const std::uint8_t> aby) {
    const std::size_t uBytes = aby.size();
    if (uBytes == 0)
        return 0;
    if (uBytes <= 8)
        return upTo8BytesBE(aby.data(), uBytes);
    if (uBytes == 16)
        return sixteenBytesBE(aby.data());
    U128 u = (aby[0] & 0x80) ? ~static_cast<U128>(0) : 0;
    for (const std::uint8_t b : aby)
        u = (u << 8) | b;
    return static_cast<__int128>(u);
}

std::size_t putMinimalBE(__int128 n, std::uint8_t* p) {
    return minimalBE(n, p);
}

std::uint32_t decimalDigitCount(__int128 n) {
    char ac[40];
    return static_cast<std::uint32_t>(ac + sizeof ac -
                                      putMagnitudeBackwards(magnitudeOf(n), ac + sizeof ac));
}

std::optional<__int128> scaleUpBy(__int128 n, std::uint32_t uTimes) {
    if (n == 0)
        return n;
    if (decimalDigitCount(n) + uTimes > kMaxFastDigits)
        return std::nullopt;
    for (std::uint32_t i = 0; i < uTimes; ++i)
        n *= 10;
    return n;
}

// ---- text out -------------------------------------------------------------------------

char* putPadded(char* p, std::int64_t n, unsigned uWidth) {
    const std::uint64_t u =
        n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    if (n < 0) {
        *p++ = '-';
        uWidth = uWidth > 0 ? uWidth - 1 : 0;
    }
    char ac[20];
    char* pFirst = putDigitsBackwards(u, ac + sizeof ac);
    const auto uDigits = static_cast<unsigned>(ac + sizeof ac - pFirst);
    for (unsigned i = uDigits; i < uWidth; ++i)
        *p++ = '0';
    std::memcpy(p, pFirst, uDigits);
    return p + uDigits;
}

namespace {

// The length writeScaledText gives a value of nDigits digits.
std::uint64_t scaledTextLength(bool bNegative, std::int64_t nDigits, std::int64_t nScale) {
    std::uint64_t uLength = 0;
    if (nScale < 0)
        uLength = static_cast<std::uint64_t>(nDigits) + static_cast<std::uint64_t>(-nScale);
    else if (nScale >= nDigits)
        uLength = 1 + static_cast<std::uint64_t>(nScale);
    else
        uLength = static_cast<std::uint64_t>(nDigits) + (nScale > 0 ? 1 : 0);
    return uLength + (bNegative ? 1 : 0);
}

// The text of a magnitude of more than 64 bits from its digits.
[[gnu::always_inline]] inline void putWideScaledText(std::string_view sDigits, std::int64_t nScale,
                                                     char* p) {
    const char* const pDigits = sDigits.data();
    const std::size_t uDigits = sDigits.size();
    const auto nDigits = static_cast<std::int64_t>(uDigits);
    if (nScale < 0) {
        std::memcpy(p, pDigits, uDigits);
        putZeros(p + uDigits, static_cast<std::size_t>(-nScale));
    } else if (nScale >= nDigits) {
        *p++ = '.';
        p = putZeros(p, static_cast<std::size_t>(nScale - nDigits));
        std::memcpy(p, pDigits, uDigits);
    } else {
        const std::size_t uWhole = uDigits - static_cast<std::size_t>(nScale);
        copyBytes(reinterpret_cast<std::uint8_t*>(p),
                  reinterpret_cast<const std::uint8_t*>(pDigits), uWhole);
        p[uWhole] = '.';
        copyBytes(reinterpret_cast<std::uint8_t*>(p + uWhole + 1),
                  reinterpret_cast<const std::uint8_t*>(pDigits + uWhole),
                  static_cast<std::size_t>(nScale));
    }
}

}  // namespace

namespace {

// writeScaledText of a magnitude of up to 64 bits: the digits written
// straight into their places.
[[gnu::always_inline]] inline std::size_t writeScaled64(std::uint64_t u, bool bNegative,
                                                        std::int64_t nScale, char* p,
                                                        std::size_t uRoom) {
    if (std::endian::native == std::endian::little && u < 10000000000000000ULL && nScale >= 0 &&
        nScale <= 16 && uRoom >= kShortTextRoom)
        return writeShort64(u, bNegative, static_cast<unsigned>(nScale), p);
    const unsigned uDigits = digitCount(u);
    const std::uint64_t uLength = scaledTextLength(bNegative, uDigits, nScale);
    if (uLength > uRoom)
        return static_cast<std::size_t>(uLength);
    if (bNegative)
        *p++ = '-';
    if (nScale <= 0) {
        putDigitsExactly(p + uDigits, u, uDigits);
        putZeros(p + uDigits, static_cast<std::size_t>(-nScale));
    } else if (nScale >= uDigits) {
        *p++ = '.';
        p = putZeros(p, static_cast<std::size_t>(nScale - uDigits));
        putDigitsExactly(p + uDigits, u, uDigits);
    } else {
        const auto uFraction = static_cast<unsigned>(nScale);
        const unsigned uWhole = uDigits - uFraction;
        if (uFraction <= 8 && uRoom - uLength >= 8) {
            // All digits in one pass, then the fraction's up to 8 moved one
            // place on for the point (through the room after the text).
            putDigitsExactly(p + uDigits, u, uDigits);
            std::uint64_t uMoved = 0;
            std::memcpy(&uMoved, p + uWhole, 8);
            std::memcpy(p + uWhole + 1, &uMoved, 8);
        } else {
            putDigitsExactly(p + uDigits + 1, u % kPowersOfTen[uFraction], uFraction);
            putDigitsExactly(p + uWhole, u / kPowersOfTen[uFraction], uWhole);
        }
        p[uWhole] = '.';
    }
    return static_cast<std::size_t>(uLength);
}

}  // namespace

namespace {

// writeScaledText, kept inline in the row writer's text of a value.
[[gnu::always_inline]] inline std::size_t scaledText(__int128 n, std::int64_t nScale, char* p,
                                                     std::size_t uRoom) {
    const U128 uMagnitude = magnitudeOf(n);
    const bool bNegative = n < 0;
    if (uMagnitude >> 64 == 0)
        return writeScaled64(static_cast<std::uint64_t>(uMagnitude), bNegative, nScale, p, uRoom);
    char ac[40];
    const char* pDigits = putMagnitudeBackwards(uMagnitude, ac + sizeof ac);
    const auto uDigits = static_cast<std::size_t>(ac + sizeof ac - pDigits);
    const std::uint64_t uLength =
        scaledTextLength(bNegative, static_cast<std::int64_t>(uDigits), nScale);
    if (uLength <= uRoom) {
        if (bNegative)
            *p++ = '-';
        putWideScaledText({pDigits, uDigits}, nScale, p);
    }
    return static_cast<std::size_t>(uLength);
}

// A big-endian two's-complement integer of 9 to 16 bytes, the common 16
// as two words.
[[gnu::always_inline]] inline __int128 readWideSigned(std::span<const std::uint8_t> aby) {
    return aby.size() == 16 ? sixteenBytesBE(aby.data()) : readSignedBE(aby);
}

}  // namespace

std::size_t writeScaledText(__int128 n, std::int64_t nScale, char* p, std::size_t uRoom) {
    return scaledText(n, nScale, p, uRoom);
}

char* putIntegerDateText(char* p, std::int32_t nDate) {
    const std::int64_t nAll = static_cast<std::int64_t>(nDate) + 19000000;
    if (nAll >= 0 && nAll < 100000000) {
        // Years 0 to 9999: four digits, and two each for the month and day.
        const auto u = static_cast<std::uint32_t>(nAll);
        const std::uint32_t uYear = u / 10000;
        const std::uint32_t uMonthDay = u - uYear * 10000;
        const std::uint32_t uMonth = uMonthDay * 5243 >> 19;  // uMonthDay / 100
        putFourDigits(p, uYear);
        p[4] = '-';
        putTwoDigits(p + 5, uMonth);
        p[7] = '-';
        putTwoDigits(p + 8, uMonthDay - uMonth * 100);
        return p + 10;
    }
    p = putPadded(p, nAll / 10000, 4);
    *p++ = '-';
    p = putPadded(p, (nAll % 10000) / 100, 2);
    *p++ = '-';
    return putPadded(p, nAll % 100, 2);
}

namespace {

struct TimeTextForm {
    std::size_t uWhole = 0;  // "hh:mm:ss" or "yyyy-mm-dd hh:mm:ss"
    std::size_t uZone = 0;   // "+hh:mm"
};

std::optional<TimeTextForm> timeTextForm(std::uint16_t uType) {
    switch (uType) {
        case kTypeTime:
            return TimeTextForm{8, 0};
        case kTypeTimestamp:
            return TimeTextForm{19, 0};
        case kTypeTimeWithTimeZone:
            return TimeTextForm{8, 6};
        case kTypeTimestampWithTimeZone:
            return TimeTextForm{19, 6};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::size_t timeTextAtScaleLength(std::uint16_t uType, std::uint8_t uScale) {
    const auto form = timeTextForm(uType);
    if (!form)
        return kNoValueText;
    return form->uWhole + (uScale > 0 ? 1 + std::size_t{uScale} : 0) + form->uZone;
}

namespace {

// A time text's parts as timeTextAtScale reads them: the whole seconds'
// text, the fraction's digits, the zone.
struct TimeTextParts {
    std::string_view sWhole;
    std::string_view sFraction;
    std::string_view sZone;
};

[[gnu::always_inline]] inline bool timeTextParts(std::uint16_t uType, std::string_view sValue,
                                                 TimeTextParts& parts) {
    std::size_t uWhole = 0;
    std::size_t uZone = 0;
    switch (uType) {
        case kTypeTime:
            uWhole = 8;
            break;
        case kTypeTimestamp:
            uWhole = 19;
            break;
        case kTypeTimeWithTimeZone:
            uWhole = 8;
            uZone = 6;
            break;
        case kTypeTimestampWithTimeZone:
            uWhole = 19;
            uZone = 6;
            break;
        default:
            return false;
    }
    const char* const p = sValue.data();
    std::size_t n = sValue.size();
    // A batch brings its values to one width with trailing blanks.
    while (n != 0 && p[n - 1] == ' ')
        --n;
    if (n < uWhole + uZone)
        return false;
    const char* const pZone = p + n - uZone;
    if (uZone != 0 && *pZone != '+' && *pZone != '-')
        return false;
    const char* pFraction = p + uWhole;
    auto uFraction = static_cast<std::size_t>(pZone - pFraction);
    if (uFraction != 0) {
        if (*pFraction != '.' || uFraction == 1)
            return false;
        ++pFraction;
        --uFraction;
        for (std::size_t i = 0; i < uFraction; ++i)
            if (!isDigit(pFraction[i]))
                return false;
    }
    parts = {{p, uWhole}, {pFraction, uFraction}, {pZone, uZone}};
    return true;
}

const std::uint8_t* bytesOf(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

TimeTextFit timeTextFit(std::uint16_t uType, std::string_view sValue, std::uint8_t uScale) {
    TimeTextParts parts;
    if (!timeTextParts(uType, sValue, parts))
        return TimeTextFit::None;
    // The text itself when nothing is cut, filled or dropped.
    const std::size_t uFraction = uScale == 0 ? 0 : 1 + std::size_t{uScale};
    return sValue.size() == parts.sWhole.size() + uFraction + parts.sZone.size() &&
                   parts.sFraction.size() == uScale
               ? TimeTextFit::AsItStands
               : TimeTextFit::Rewritten;
}

TimeTextShape timeTextShape(std::uint16_t uType, std::uint8_t uScale) {
    const auto form = timeTextForm(uType);
    if (!form || uScale > 9)
        return {};
    TimeTextShape shape;
    shape.uScale = uScale;
    shape.uPoint = static_cast<std::uint8_t>(uScale > 0 ? form->uWhole : 0);
    const std::size_t uLength = timeTextAtScaleLength(uType, uScale);
    shape.uZone = static_cast<std::uint8_t>(form->uZone != 0 ? uLength - form->uZone : 0);
    shape.uLength = static_cast<std::uint8_t>(uLength);
    // A word that ends with the fraction starts at or after the text.
    const std::size_t uFractionEnd = form->uWhole + 1 + uScale;
    if (std::endian::native == std::endian::little && uScale > 0 && uScale <= 8 &&
        uFractionEnd >= 8) {
        shape.uFractionWord = static_cast<std::uint8_t>(uFractionEnd - 8);
        shape.uFractionMask = 0x8080808080808080ULL << (8 * (8 - uScale));
    }
    return shape;
}

std::size_t putTimeTextAtScale(std::uint16_t uType, std::string_view sValue, std::uint8_t uScale,
                               char* p) {
    TimeTextParts parts;
    if (!timeTextParts(uType, sValue, parts))
        return kNoValueText;
    auto* const pStart = reinterpret_cast<std::uint8_t*>(p);
    std::uint8_t* q = pStart;
    copyBytes(q, bytesOf(parts.sWhole), parts.sWhole.size());
    q += parts.sWhole.size();
    if (uScale > 0) {
        *q++ = '.';
        const std::size_t uKept = std::min<std::size_t>(parts.sFraction.size(), uScale);
        copyBytes(q, bytesOf(parts.sFraction), uKept);
        for (std::size_t i = uKept; i < uScale; ++i)
            q[i] = '0';
        q += uScale;
    }
    copyBytes(q, bytesOf(parts.sZone), parts.sZone.size());
    return static_cast<std::size_t>(q + parts.sZone.size() - pStart);
}

bool hasValueText(std::uint16_t uCode) {
    return uCode == kTypeDecimal || uCode == kTypeNumber || uCode == kTypeDateInteger;
}

std::size_t writeValueText(std::uint16_t uCode, std::uint8_t uScale,
                           std::span<const std::uint8_t> aby, char* p, std::size_t uRoom) {
    switch (uCode) {
        case kTypeDecimal:
            if (aby.size() <= 8 && !aby.empty()) {
                const std::int64_t n = readSigned64(aby);
                return writeScaled64(magnitude64(n), n < 0, uScale, p, uRoom);
            }
            if (aby.empty() || aby.size() > kMaxDecimalWireBytes)
                return kNoValueText;
            return scaledText(readWideSigned(aby), uScale, p, uRoom);
        case kTypeNumber: {
            if (aby.empty()) {
                if (uRoom >= 1)
                    *p = '0';
                return 1;
            }
            if (aby.size() < 3 || aby.size() > 2 + kMaxDecimalWireBytes)
                return kNoValueText;
            const auto nScale = static_cast<std::int16_t>((aby[0] << 8) | aby[1]);
            if (aby.size() <= 2 + 8) {
                const std::int64_t n = upTo8BytesBE(aby.data() + 2, aby.size() - 2);
                return writeScaled64(magnitude64(n), n < 0, nScale, p, uRoom);
            }
            return scaledText(readWideSigned(aby.subspan(2)), nScale, p, uRoom);
        }
        case kTypeDateInteger: {
            if (aby.size() != 4)
                return kNoValueText;
            char ac[kMaxDateTextBytes];
            const auto nDate =
                static_cast<std::int32_t>((static_cast<std::uint32_t>(aby[0]) << 24) |
                                          (static_cast<std::uint32_t>(aby[1]) << 16) |
                                          (static_cast<std::uint32_t>(aby[2]) << 8) | aby[3]);
            if (uRoom >= kMaxDateTextBytes)
                return static_cast<std::size_t>(putIntegerDateText(p, nDate) - p);
            const auto uLength = static_cast<std::size_t>(putIntegerDateText(ac, nDate) - ac);
            if (uLength <= uRoom)
                std::memcpy(p, ac, uLength);
            return uLength;
        }
        default:
            return kNoValueText;
    }
}

}  // namespace quendralsql
