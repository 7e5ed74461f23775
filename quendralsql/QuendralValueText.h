// The hand-written codecs of the typed values that a host reads and writes
// row after row: decimal text read into a 128-bit integer and written as the
// DECIMAL or NUMBER wire form, the text of a DECIMAL, NUMBER or integer DATE
// written from its wire bytes, and the zero-padded numbers of the date and
// time texts. None of them allocates, calls printf or GMP: they write into
// the caller's buffer. Each takes only what fits its fast form (at most 38
// significant digits, at most 16 bytes of unscaled value) and says so
// otherwise, for the arbitrary-precision forms in QuendralValue.h to tell;
// whatever they accept they read and write exactly as those forms do.
//
//   text        digits      scale   NUMBER wire               DECIMAL wire (precision 3)
//   "-1.50"     150, minus  2       (NUMBER drops the trailing zero: 15, scale 1)
//                                   00 01 f1                  ff 6a (2 bytes)
//   "0.0"       0           1       (empty)                   00
//
// Pure functions over byte views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace quendralsql {

// What a writer below returns for a value it does not write.
inline constexpr std::size_t kNoValueText = static_cast<std::size_t>(-1);

// ---- decimal text in -----------------------------------------------------------------

// A decimal text read as parseDecimal reads it: an optional sign, digits with
// at most one point among them. NUMBER (bWiden false) drops trailing zeros
// and lowers the scale by as many, which may make it negative.
struct DecimalDigits {
    unsigned __int128 uMagnitude = 0;
    bool bNegative = false;     // never for zero
    std::int32_t nScale = 0;    // fraction digits, less NUMBER's dropped zeros
    std::uint32_t uDigits = 1;  // significant digits of the magnitude; 1 for zero

    __int128 value() const {
        const auto n = static_cast<__int128>(uMagnitude);
        return bNegative ? -n : n;
    }
};

// The text's digits when parseDecimal takes the text and its magnitude has at
// most 38 significant digits; none otherwise (a text parseDecimal refuses, or
// a NUMBER of more digits: parseDecimal tells).
std::optional<DecimalDigits> readDecimalDigits(std::string_view s, bool bWiden);

// The largest wire forms written below: NUMBER's 2-byte scale and 16 bytes
// of unscaled value; a DECIMAL of 38 digits.
inline constexpr std::size_t kMaxNumberWireBytes = 18;
inline constexpr std::size_t kMaxDecimalWireBytes = 16;

// NUMBER's wire form at p (room for kMaxNumberWireBytes): empty for zero,
// else the scale as a 16-bit number and the minimal two's complement of the
// value. Its length.
std::size_t putNumberWire(const DecimalDigits& d, std::uint8_t* p);
// The same for the common text of at most 38 digits: putShortNumberWire
// (QuendralValueTextInline.h).
// DECIMAL's wire form at p (room for kMaxDecimalWireBytes): the value in
// two's complement, as wide as a DECIMAL of max(digits, scale) digits is.
// Its length.
std::size_t putDecimalWire(const DecimalDigits& d, std::uint8_t* p);

// ---- integers of up to 16 bytes ------------------------------------------------------

// A big-endian two's-complement integer of 1 to 16 bytes.
__int128 readSignedBE(std::span<const std::uint8_t> aby);
// The minimal big-endian two's complement of n (1 to 16 bytes) at p, which
// has room for 16 (the bytes after it may be written over); its length.
std::size_t putMinimalBE(__int128 n, std::uint8_t* p);
// The decimal digits of |n|: 1 for zero.
std::uint32_t decimalDigitCount(__int128 n);
// n times 10^uTimes, when the product has at most 38 digits.
std::optional<__int128> scaleUpBy(__int128 n, std::uint32_t uTimes);

// ---- text out -------------------------------------------------------------------------

// n written as printf's "%0<uWidth>d" writes it (a minus sign takes one of
// the uWidth places). The end of the text.
char* putPadded(char* p, std::int64_t n, unsigned uWidth);

// The text of an unscaled integer with a scale, as formatBigIntWithScale
// writes it: "-" for a negative, the scale's digits after a point ("1.25",
// "-.05", ".00" for zero with scale 2), zeros after the digits for a
// negative scale. Its length; the text is written at p only when it fits
// uRoom bytes (the bytes after it, up to uRoom, may be written over).
std::size_t writeScaledText(__int128 n, std::int64_t nScale, char* p, std::size_t uRoom);

// The yyyy-mm-dd text of an integer DATE, (year - 1900) * 10000 + month * 100
// + day, written as "%04d-%02d-%02d" writes its parts. The end of the text
// (at most kMaxDateTextBytes).
inline constexpr std::size_t kMaxDateTextBytes = 16;
char* putIntegerDateText(char* p, std::int32_t nDate);

// A TIME, TIMESTAMP, TIME WITH TIME ZONE or TIMESTAMP WITH TIME ZONE text
// brought to a scale, as timeTextAtScale (BulkFillManagerBaseCasts.h)
// describes it: trailing blanks dropped, the fraction filled with zeros or
// cut to uScale digits, the zone kept. Its length (timeTextAtScaleLength),
// written at p; kNoValueText, with nothing written, for a text not of the
// type's form or a code of another type.
std::size_t putTimeTextAtScale(std::uint16_t uType, std::string_view sValue, std::uint8_t uScale,
                               char* p);
std::size_t timeTextAtScaleLength(std::uint16_t uType, std::uint8_t uScale);
// Whether putTimeTextAtScale writes the text at the scale: not at all (a
// text not of the form), as it stands (it is that text), or rewritten.
enum class TimeTextFit { None, AsItStands, Rewritten };
TimeTextFit timeTextFit(std::uint16_t uType, std::string_view sValue, std::uint8_t uScale);

// The text of a type at a scale, for a check of many texts against one
// column: its length, where its point stands (with uScale digits after it)
// and where its zone's sign stands (0: none of them). uLength 0: no time type.
struct TimeTextShape {
    std::uint8_t uLength = 0;
    std::uint8_t uPoint = 0;
    std::uint8_t uZone = 0;
    std::uint8_t uScale = 0;
    // The 8 characters that end with the fraction start at uFractionWord;
    // uFractionMask has the high bit of each of its digits' bytes (as the
    // word is read on a little-endian machine; 0: the digits are read one
    // by one).
    std::uint8_t uFractionWord = 0;
    std::uint64_t uFractionMask = 0;
};
TimeTextShape timeTextShape(std::uint16_t uType, std::uint8_t uScale);
// Whether the text is of the shape: then timeTextFit gives AsItStands for
// it. A text not of the shape may still fit (timeTextFit tells).
[[gnu::always_inline]] inline bool hasTimeTextShape(const TimeTextShape& shape,
                                                    const std::uint8_t* p, std::size_t n) {
    if (n != shape.uLength || n == 0 || p[n - 1] == ' ')
        return false;
    if (shape.uZone != 0 && p[shape.uZone] != '+' && p[shape.uZone] != '-')
        return false;
    if (shape.uScale == 0)
        return true;
    if (p[shape.uPoint] != '.')
        return false;
    if (shape.uFractionMask != 0) {
        // A byte is a digit when its value less '0' is below 10: no borrow
        // crosses bytes, as each is at least 0x80 when 10 is taken.
        std::uint64_t w = 0;
        std::memcpy(&w, p + shape.uFractionWord, 8);
        const std::uint64_t x = w ^ 0x3030303030303030;
        return ((((x | 0x8080808080808080) - 0x0A0A0A0A0A0A0A0A) | x) & shape.uFractionMask) == 0;
    }
    for (std::size_t i = 1; i <= shape.uScale; ++i)
        if (static_cast<unsigned char>(p[shape.uPoint + i] - '0') >= 10)
            return false;
    return true;
}

// The text of a DECIMAL (with the column's scale), a NUMBER or an integer
// DATE from its wire bytes, as QuendralValue::String gives it: its length,
// written at p when it fits uRoom bytes; npos for any other code, and for
// bytes that do not hold the fast form (a DECIMAL or NUMBER of more than 16
// bytes, a malformed value). The bytes after the text, up to uRoom, may be
// written over.
std::size_t writeValueText(std::uint16_t uCode, std::uint8_t uScale,
                           std::span<const std::uint8_t> aby, char* p, std::size_t uRoom);
// Whether writeValueText writes values of the code.
bool hasValueText(std::uint16_t uCode);
// The room writeShortDecimalText and writeShortNumberText
// (QuendralValueTextInline.h), the short ways of writeValueText, write in.
inline constexpr std::size_t kShortValueTextRoom = 32;
// The room a value's text takes beyond its wire bytes, for every DECIMAL and
// NUMBER of a scale from 0 to 38 and every integer DATE: a row writer that
// keeps this much for each such column writes their texts in place.
inline constexpr std::size_t kValueTextGrowth = 40;

}  // namespace quendralsql
