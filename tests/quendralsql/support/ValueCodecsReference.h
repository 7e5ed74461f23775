// The typed values' text codecs as the driver had them before they were
// written by hand: decimal text through GMP, the texts of DECIMAL, NUMBER and
// integer DATE values through GMP and snprintf, the DECIMAL rescaling through
// GMP, and the time text at a column's scale through std::string. The tests
// of the hand-written codecs compare their bytes, texts and errors with these.
#pragma once

#include <gmp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/DataTypes.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralValue.h"

namespace qsqltest::reference {

using quendralsql::BigInt;

inline bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline std::size_t bigIntDigitCount(mpz_srcptr big) {
    if (mpz_sgn(big) == 0)
        return 1;
    std::unique_ptr<char, void (*)(void*)> p(mpz_get_str(nullptr, 10, big), std::free);
    const std::string_view s(p.get());
    return s[0] == '-' ? s.size() - 1 : s.size();
}

inline BigInt bigIntOfBytes(std::span<const std::uint8_t> aby) {
    BigInt n;
    if (aby.empty())
        return n;
    mpz_import(n.get(), aby.size(), 1, 1, 1, 0, aby.data());
    if (aby[0] & 0x80) {
        BigInt base;
        mpz_ui_pow_ui(base.get(), 2, 8 * aby.size());
        mpz_sub(n.get(), n.get(), base.get());
    }
    return n;
}

inline std::vector<std::uint8_t> bytesOfBigInt(mpz_srcptr n) {
    const bool bNegative = mpz_sgn(n) < 0;
    BigInt m;
    if (bNegative) {
        mpz_neg(m.get(), n);
        mpz_sub_ui(m.get(), m.get(), 1);
    } else {
        mpz_set(m.get(), n);
    }
    std::size_t uCount = 0;
    std::vector<std::uint8_t> a((mpz_sizeinbase(m.get(), 2) + 7) / 8 + 1);
    mpz_export(a.data(), &uCount, 1, 1, 1, 0, m.get());
    a.resize(uCount);
    if (a.empty())
        a.push_back(0x00);
    if (bNegative) {
        for (auto& b : a)
            b = static_cast<std::uint8_t>(~b);
        if (!(a[0] & 0x80))
            a.insert(a.begin(), 0xFF);
    } else if (a[0] & 0x80) {
        a.insert(a.begin(), 0x00);
    }
    return a;
}

inline std::string formatScaled(mpz_srcptr n, std::int64_t nScale) {
    std::unique_ptr<char, void (*)(void*)> p(mpz_get_str(nullptr, 10, n), std::free);
    std::string_view sAll(p.get());
    const bool bNegative = !sAll.empty() && sAll[0] == '-';
    std::string sDigits(bNegative ? sAll.substr(1) : sAll);
    const auto nDigits = static_cast<std::int64_t>(sDigits.size());
    std::string s;
    if (nScale < 0) {
        s = sDigits;
        s.append(static_cast<std::size_t>(-nScale), '0');
    } else if (nScale >= nDigits) {
        s = ".";
        s.append(static_cast<std::size_t>(nScale - nDigits), '0');
        s += sDigits;
    } else if (nScale > 0) {
        s = sDigits.substr(0, static_cast<std::size_t>(nDigits - nScale)) + "." +
            sDigits.substr(static_cast<std::size_t>(nDigits - nScale));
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

inline Decimal parseDecimal(std::string_view s, bool bWiden) {
    Decimal d;
    const auto failWith = [&](std::string_view sFormat) {
        Decimal f;
        f.sError = quendralsql::formatError(std::nullopt, sFormat, s).text();
        return f;
    };
    const std::size_t uPoint = s.find('.');
    if (uPoint != std::string_view::npos && s.find('.', uPoint + 1) != std::string_view::npos)
        return failWith("Value must contain one decimal point at most: %v");
    const std::string_view sInteger = s.substr(0, uPoint);
    const std::string_view sFraction =
        uPoint == std::string_view::npos ? std::string_view() : s.substr(uPoint + 1);
    if (sFraction.size() > 255 || sFraction.find_first_of("+-") != std::string_view::npos)
        return failWith("Invalid decimal value %v");
    std::int64_t nScale = static_cast<std::int64_t>(sFraction.size());
    std::string sDigits(sInteger);
    sDigits.append(sFraction);
    const std::size_t uSign = !sDigits.empty() && (sDigits[0] == '+' || sDigits[0] == '-') ? 1 : 0;
    if (!bWiden) {
        std::size_t uEnd = sDigits.size();
        while (uEnd > uSign + 1 && sDigits[uEnd - 1] == '0')
            --uEnd;
        nScale -= static_cast<std::int64_t>(sDigits.size() - uEnd);
        sDigits.resize(uEnd);
        if (nScale < std::numeric_limits<std::int16_t>::min())
            return failWith("Invalid decimal value %v");
    } else {
        const std::size_t uMinus = !sDigits.empty() && sDigits[0] == '-' ? 1 : 0;
        if (sDigits.size() - uMinus > 38)
            return failWith("Decimal value is too large: %v");
    }
    if (!allDigits(std::string_view(sDigits).substr(uSign)))
        return failWith("Invalid decimal value %v");
    BigInt n;
    mpz_set_str(n.get(), sDigits.c_str() + (uSign && sDigits[0] == '+' ? 1 : 0), 10);
    d.aby = bytesOfBigInt(n.get());
    if (bWiden) {
        const std::size_t uPrecision =
            std::max<std::size_t>(bigIntDigitCount(n.get()), static_cast<std::size_t>(nScale));
        const std::size_t uWidth = quendralsql::byteCountFromDecimalPrecision(uPrecision);
        if (d.aby.size() < uWidth)
            d.aby.insert(d.aby.begin(), uWidth - d.aby.size(), (d.aby[0] & 0x80) ? 0xFF : 0x00);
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
                return formatScaled(bigIntOfBytes(aby).get(), uScale);
            break;
        case quendralsql::kTypeNumber:
            if (aby.empty())
                return "0";
            if (aby.size() >= 3)
                return formatScaled(bigIntOfBytes(aby.subspan(2)).get(),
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
    BigInt n = bigIntOfBytes(aby);
    BigInt p;
    mpz_ui_pow_ui(p.get(), 10, uScale - uValueScale);
    mpz_mul(n.get(), n.get(), p.get());
    if (bigIntDigitCount(n.get()) > 38) {
        d.sError = quendralsql::formatError(
                       std::nullopt, "Desired scale %v is too large for decimal value %v", uScale,
                       valueText(quendralsql::kTypeDecimal, uValueScale, aby))
                       .text();
        return d;
    }
    d.aby = quendralsql::adjustDecimalLength(bytesOfBigInt(n.get()), uPrecision, uScale);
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
