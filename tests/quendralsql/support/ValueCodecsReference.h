// The typed values' codecs worked out another way, for the tests of the
// driver's codecs to compare with: numbers are strings of decimal digits
// turned into two's-complement bytes and back by schoolbook division and
// multiplication on the digits (no GMP, no 64- or 128-bit words), texts are
// put together with std::string and snprintf. What a text means (its sign,
// point, fraction and zeros, and which error a text gets) is stated here in
// its own words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/DataTypes.h"
#include "quendralsql/ErrorUtil.h"

namespace qsqltest::reference {

inline bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits without their leading zeros ("0" for none).
inline std::string withoutLeadingZeros(std::string_view s) {
    const std::size_t u = s.find_first_not_of('0');
    return u == std::string_view::npos ? "0" : std::string(s.substr(u));
}

// The big-endian bytes of the magnitude that the decimal digits stand for,
// without leading zero bytes (none for zero): the digits divided by 2^32
// again and again, each remainder four bytes.
inline std::vector<std::uint8_t> magnitudeBytes(std::string_view sDigits) {
    std::string sLeft = withoutLeadingZeros(sDigits);
    std::vector<std::uint8_t> aLittle;
    while (sLeft != "0") {
        std::string sQuotient;
        std::uint64_t uRest = 0;
        for (const char c : sLeft) {
            uRest = uRest * 10 + static_cast<std::uint64_t>(c - '0');
            const auto uDigit = static_cast<char>('0' + uRest / (std::uint64_t{1} << 32));
            uRest %= std::uint64_t{1} << 32;
            if (!sQuotient.empty() || uDigit != '0')
                sQuotient += uDigit;
        }
        for (int i = 0; i < 4; ++i)
            aLittle.push_back(static_cast<std::uint8_t>(uRest >> (8 * i)));
        sLeft = sQuotient.empty() ? "0" : sQuotient;
    }
    while (!aLittle.empty() && aLittle.back() == 0)
        aLittle.pop_back();
    return {aLittle.rbegin(), aLittle.rend()};
}

// The two's complement of the bytes (inverted, one added), in place.
inline void negate(std::vector<std::uint8_t>& a) {
    for (auto& b : a)
        b = static_cast<std::uint8_t>(~b);
    for (std::size_t i = a.size(); i-- > 0;)
        if (++a[i] != 0)
            break;
}

// The fewest big-endian two's-complement bytes of the signed decimal digits.
inline std::vector<std::uint8_t> minimalBytes(bool bNegative, std::string_view sDigits) {
    std::vector<std::uint8_t> a = magnitudeBytes(sDigits);
    if (a.empty())
        return {0x00};
    // w bytes hold -m for m up to 2^(8w-1), and +m below it.
    const bool bTopBitOnly =
        a[0] == 0x80 && std::all_of(a.begin() + 1, a.end(), [](std::uint8_t b) { return b == 0; });
    if ((a[0] & 0x80) != 0 && !(bNegative && bTopBitOnly))
        a.insert(a.begin(), 0x00);
    if (bNegative)
        negate(a);
    return a;
}

// The bytes widened to uWidth with their sign (never narrowed).
inline std::vector<std::uint8_t> signExtended(std::vector<std::uint8_t> a, std::size_t uWidth) {
    if (a.size() < uWidth)
        a.insert(a.begin(), uWidth - a.size(), (a[0] & 0x80) ? 0xFF : 0x00);
    return a;
}

// The bytes a DECIMAL of the precision takes.
inline std::size_t decimalWidth(std::size_t uPrecision) {
    static constexpr std::size_t s_auUpTo[][2] = {{2, 1}, {4, 2}, {9, 4}, {18, 8}};
    for (const auto& a : s_auUpTo)
        if (uPrecision <= a[0])
            return a[1];
    return 16;
}

// The sign and the decimal digits of big-endian two's-complement bytes: the
// magnitude's bytes multiplied in, one by one, into decimal digits.
inline std::string decimalOfBytes(std::span<const std::uint8_t> aby, bool& bNegative) {
    std::vector<std::uint8_t> a(aby.begin(), aby.end());
    bNegative = !a.empty() && (a[0] & 0x80) != 0;
    if (bNegative)
        negate(a);  // the most negative value's magnitude comes out right as unsigned bytes
    std::vector<std::uint32_t> auLittle;  // decimal digits, least significant first
    for (const std::uint8_t b : a) {
        std::uint32_t uCarry = b;
        for (auto& uDigit : auLittle) {
            const std::uint32_t u = uDigit * 256 + uCarry;
            uDigit = u % 10;
            uCarry = u / 10;
        }
        for (; uCarry != 0; uCarry /= 10)
            auLittle.push_back(uCarry % 10);
    }
    std::string s;
    for (auto it = auLittle.rbegin(); it != auLittle.rend(); ++it)
        s += static_cast<char>('0' + *it);
    if (s.empty()) {
        bNegative = false;
        return "0";
    }
    return s;
}

// The text of an unscaled value (big-endian two's complement) with a scale:
// a minus for a negative, no leading zero before the point (".05", "-.05",
// ".00"), zeros after the digits for a negative scale.
inline std::string formatScaled(std::span<const std::uint8_t> aby, std::int64_t nScale) {
    bool bNegative = false;
    const std::string sDigits = decimalOfBytes(aby, bNegative);
    const auto nDigits = static_cast<std::int64_t>(sDigits.size());
    std::string s;
    if (nScale < 0) {
        s = sDigits + std::string(static_cast<std::size_t>(-nScale), '0');
    } else if (nScale >= nDigits) {
        s = "." + std::string(static_cast<std::size_t>(nScale - nDigits), '0') + sDigits;
    } else if (nScale > 0) {
        const auto uWhole = static_cast<std::size_t>(nDigits - nScale);
        s = sDigits.substr(0, uWhole) + "." + sDigits.substr(uWhole);
    } else {
        s = sDigits;
    }
    return bNegative ? "-" + s : s;
}

// parseDecimal's result: the unscaled bytes, the scale and the error's text.
struct Decimal {
    std::uint16_t uScale = 0;
    std::vector<std::uint8_t> aby;
    std::string sError;
};

// A decimal text: an optional sign, then digits with at most one point among
// them (no digit on one side of the point is fine, none at all is not), at
// most 255 digits after the point. DECIMAL (bWiden) keeps every digit and
// its scale and refuses a text of more than 38 characters besides a minus
// and the point; it travels as wide as its precision (its value's digits or
// its scale, the larger) needs. NUMBER drops trailing zeros into its scale,
// down to -32768, and travels in its fewest bytes.
inline Decimal parseDecimal(std::string_view s, bool bWiden) {
    const auto failWith = [&](std::string_view sFormat) {
        Decimal f;
        f.sError = quendralsql::formatError(std::nullopt, sFormat, s).text();
        return f;
    };
    const auto nPoints = std::count(s.begin(), s.end(), '.');
    if (nPoints > 1)
        return failWith("Value must contain one decimal point at most: %v");
    const std::size_t uPoint = nPoints == 0 ? s.size() : s.find('.');
    const std::string_view sFraction = s.substr(std::min(uPoint + 1, s.size()));
    if (sFraction.size() > 255 || sFraction.find('+') != std::string_view::npos ||
        sFraction.find('-') != std::string_view::npos)
        return failWith("Invalid decimal value %v");
    const std::string sBody = std::string(s.substr(0, uPoint)) + std::string(sFraction);
    const bool bSign = !sBody.empty() && (sBody[0] == '+' || sBody[0] == '-');
    const bool bNegative = bSign && sBody[0] == '-';
    std::string sDigits = sBody.substr(bSign ? 1 : 0);
    std::int64_t nScale = static_cast<std::int64_t>(sFraction.size());
    if (bWiden && sBody.size() - (bNegative ? 1 : 0) > 38)
        return failWith("Decimal value is too large: %v");
    if (!bWiden) {
        const std::size_t uKept = std::max<std::size_t>(sDigits.find_last_not_of('0') + 1, 1);
        if (uKept < sDigits.size()) {
            nScale -= static_cast<std::int64_t>(sDigits.size() - uKept);
            sDigits.resize(uKept);
        }
        if (nScale < -32768)
            return failWith("Invalid decimal value %v");
    }
    if (!allDigits(sDigits))
        return failWith("Invalid decimal value %v");
    Decimal d;
    d.aby = minimalBytes(bNegative, sDigits);
    if (bWiden) {
        const std::size_t uValueDigits = withoutLeadingZeros(sDigits).size();
        d.aby = signExtended(std::move(d.aby),
                             decimalWidth(std::max<std::size_t>(uValueDigits,
                                                                static_cast<std::size_t>(nScale))));
    }
    d.uScale = static_cast<std::uint16_t>(static_cast<std::int16_t>(nScale));
    return d;
}

// The NUMBER value's wire bytes (ParseQuendralValueNumber), or the error.
inline Decimal numberWire(std::string_view s) {
    Decimal d = parseDecimal(s, false);
    if (!d.sError.empty())
        return d;
    std::vector<std::uint8_t> a;
    if (!(d.aby.size() == 1 && d.aby[0] == 0x00)) {
        a.push_back(static_cast<std::uint8_t>(d.uScale >> 8));
        a.push_back(static_cast<std::uint8_t>(d.uScale));
        a.insert(a.end(), d.aby.begin(), d.aby.end());
    }
    d.aby = std::move(a);
    d.uScale = 0;
    return d;
}

inline std::string hexText(std::span<const std::uint8_t> aby) {
    static constexpr char s_acHex[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : aby) {
        s += s_acHex[b >> 4];
        s += s_acHex[b & 0x0F];
    }
    return s;
}

inline std::string integerDateText(std::int32_t n) {
    const std::int64_t nAll = static_cast<std::int64_t>(n) + 19000000;
    char ac[160];
    const int nLength =
        std::snprintf(ac, sizeof ac, "%04d-%02d-%02d", static_cast<int>(nAll / 10000),
                      static_cast<int>((nAll % 10000) / 100), static_cast<int>(nAll % 100));
    return std::string(ac, static_cast<std::size_t>(nLength));
}

// QuendralValue::String() of a present DECIMAL, NUMBER or integer DATE.
inline std::string valueText(std::uint16_t uCode, std::uint8_t uScale,
                             std::span<const std::uint8_t> aby) {
    switch (uCode) {
        case quendralsql::kTypeDecimal:
            if (!aby.empty())
                return formatScaled(aby, uScale);
            break;
        case quendralsql::kTypeNumber:
            if (aby.empty())
                return "0";
            if (aby.size() >= 3)
                return formatScaled(aby.subspan(2),
                                    static_cast<std::int16_t>((aby[0] << 8) | aby[1]));
            break;
        case quendralsql::kTypeDateInteger:
            if (aby.size() == 4)
                return integerDateText(static_cast<std::int32_t>(
                    (std::uint32_t{aby[0]} << 24) | (std::uint32_t{aby[1]} << 16) |
                    (std::uint32_t{aby[2]} << 8) | aby[3]));
            break;
        default:
            break;
    }
    return hexText(aby);
}

// QuendralValue::adjustDecimalScale of a present DECIMAL: its bytes and scale
// afterwards, or the error's text.
inline Decimal adjustDecimalScale(std::span<const std::uint8_t> aby, std::uint8_t uValueScale,
                                  std::uint8_t uPrecision, std::uint8_t uScale) {
    Decimal d;
    d.aby.assign(aby.begin(), aby.end());
    d.uScale = uValueScale;
    if (uScale < uValueScale)
        return d;
    bool bNegative = false;
    std::string sDigits = decimalOfBytes(aby, bNegative);
    if (sDigits != "0")
        sDigits.append(uScale - uValueScale, '0');
    if (sDigits.size() > 38) {
        d.sError = quendralsql::formatError(
                       std::nullopt, "Desired scale %v is too large for decimal value %v", uScale,
                       valueText(quendralsql::kTypeDecimal, uValueScale, aby))
                       .text();
        return d;
    }
    d.aby = signExtended(minimalBytes(bNegative, sDigits), decimalWidth(std::max(uPrecision, uScale)));
    d.uScale = uScale;
    return d;
}

inline std::optional<std::string> timeTextAtScale(std::uint16_t uType, std::string_view sValue,
                                                  std::uint8_t uScale) {
    using namespace quendralsql;
    if (uType != kTypeTime && uType != kTypeTimestamp && uType != kTypeTimeWithTimeZone &&
        uType != kTypeTimestampWithTimeZone)
        return std::nullopt;
    const bool bTimestamp = uType == kTypeTimestamp || uType == kTypeTimestampWithTimeZone;
    const bool bZone = uType == kTypeTimeWithTimeZone || uType == kTypeTimestampWithTimeZone;
    const std::size_t uWhole = bTimestamp ? 19 : 8;
    const std::size_t uZone = bZone ? 6 : 0;
    sValue = sValue.substr(0, sValue.find_last_not_of(' ') + 1);
    if (sValue.size() < uWhole + uZone)
        return std::nullopt;
    const std::string_view sZone = sValue.substr(sValue.size() - uZone);
    if (bZone && sZone.front() != '+' && sZone.front() != '-')
        return std::nullopt;
    std::string_view sFraction = sValue.substr(uWhole, sValue.size() - uWhole - uZone);
    if (!sFraction.empty()) {
        if (sFraction.front() != '.' || sFraction.size() == 1)
            return std::nullopt;
        sFraction.remove_prefix(1);
        if (!std::all_of(sFraction.begin(), sFraction.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    }
    std::string s(sValue.substr(0, uWhole));
    if (uScale > 0) {
        s += '.';
        s += sFraction.substr(0, uScale);
        s.append(uScale - std::min<std::size_t>(sFraction.size(), uScale), '0');
    }
    s += sZone;
    return s;
}

}  // namespace qsqltest::reference
