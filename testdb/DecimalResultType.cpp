/*
 * Derives the DECIMAL precision and scale of an arithmetic result from its operands alone, without
 * computing a value. Shapes enter from a declared type or from a literal's text, pass through the
 * rule of the operation or of a rounding, and leave as DECIMAL(p,s) text. An empty optional means
 * that no DECIMAL describes the value, and it carries through from operand to result. The
 * functions keep no state, so nested arithmetic can be typed from the inside out.
 */
#include "testdb/DecimalResultType.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

#include "testdb/Dialect.h"
#include "testdb/Types.h"

namespace testdb {
namespace {

constexpr int kMaxDigits = kMaxDecimalDigits;

// An integer of uWidth bytes as the DECIMAL it converts to: as many digits as its largest
// value has (BYTEINT 3, SMALLINT 5, INTEGER 10, BIGINT 19); nullopt for no integer width.
std::optional<DecimalShape> shapeOfWidth(std::size_t uWidth) {
    if (uWidth == 0) {
        return std::nullopt;
    }
    // The largest signed value of the width: 2 bytes give 2^15 - 1 = 32767, so 5 digits.
    const std::uint64_t uLargest = (std::uint64_t{1} << (8 * uWidth - 1)) - 1;
    return DecimalShape{static_cast<int>(std::to_string(uLargest).size()), 0};
}

std::optional<DecimalShape> shapeOfInteger(std::string_view sDigits) {
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), n);
    if (ec != std::errc() || p != sDigits.data() + sDigits.size()) {
        // past 64 bits: a decimal of its digits
        return DecimalShape{static_cast<int>(sDigits.size()), 0};
    }
    // the smallest integer type that holds it
    std::size_t uWidth = 1;
    // Widths go 1, 2, 4, 8: 300 does not fit one byte, fits two, and so counts as 5 digits, not 3.
    while (!fitsSigned(n, uWidth)) {
        uWidth *= 2;
    }
    return shapeOfWidth(uWidth);
}

}  // namespace

std::optional<DecimalShape> shapeOfDeclared(std::string_view sDeclared) {
    const auto type = parseDeclaredType(sDeclared);
    if (!type) {
        return std::nullopt;
    }
    if (type->uCode == 484) {
        return DecimalShape{type->uPrecision, type->uScale};
    }
    // A type that is no integer has width 0, which shapeOfWidth turns into nullopt.
    return shapeOfWidth(integerWidth(type->uCode));
}

std::optional<DecimalShape> shapeOfLiteral(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        s.remove_prefix(1);
    }
    const std::size_t uPoint = s.find('.');
    const std::string_view sWhole = s.substr(0, uPoint);
    const std::string_view sFraction =
        uPoint == std::string_view::npos ? std::string_view() : s.substr(uPoint + 1);
    const auto isDigits = [](std::string_view t) {
        return std::ranges::all_of(
            t, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    // Either side of the point may be empty (5. or .5) but not both; the size check is needed
    // because an empty part passes isDigits.
    if (sWhole.size() + sFraction.size() == 0 || !isDigits(sWhole) || !isDigits(sFraction)) {
        return std::nullopt;
    }
    if (uPoint == std::string_view::npos) {
        return shapeOfInteger(sWhole);
    }
    // Leading zeros do not count; for an all-zero or empty whole part the search gives npos, which
    // min turns into its full size. So 0.25 has 0 + 2 digits, and 0. is raised to the minimum
    // precision of 1.
    const std::size_t uLead = std::min(sWhole.find_first_not_of('0'), sWhole.size());
    const int nScale = static_cast<int>(sFraction.size());
    const int nWhole = static_cast<int>(sWhole.size() - uLead);
    return DecimalShape{std::max(nWhole + nScale, 1), nScale};
}

std::optional<DecimalShape> resultShape(std::string_view sFunction,
                                        const std::optional<DecimalShape>& left,
                                        const std::optional<DecimalShape>& right) {
    // The operations of one operand come before the check of both, since their right shape may be
    // empty.
    if (sFunction == kNegateFunction || sFunction == kAbsFunction) {
        return left;
    }
    if (sFunction == kCeilingFunction || sFunction == kFloorFunction ||
        sFunction == kTruncFunction) {
        return left ? std::optional(DecimalShape{left->m_nPrecision, 0}) : std::nullopt;
    }
    if (!left || !right) {
        return std::nullopt;
    }
    DecimalShape r;
    // DECIMAL(10,2) + DECIMAL(5,4): scale 4, whole part max(8, 1), one digit for the carry, so
    // DECIMAL(13,4).
    if (sFunction == kAddFunction || sFunction == kSubtractFunction) {
        r.m_nScale = std::max(left->m_nScale, right->m_nScale);
        r.m_nPrecision =
            std::max(left->m_nPrecision - left->m_nScale, right->m_nPrecision - right->m_nScale) +
            r.m_nScale + 1;
    } else if (sFunction == kMultiplyFunction) {
        r = {left->m_nPrecision + right->m_nPrecision, left->m_nScale + right->m_nScale};
    } else if (sFunction == kModuloFunction || sFunction == kModFunction) {
        // less than the divisor and no more than the dividend: it fits 38 digits at the
        // larger scale, which the remainder keeps
        r = {kMaxDigits, std::max(left->m_nScale, right->m_nScale)};
    } else {
        return std::nullopt;
    }
    return r.m_nPrecision <= kMaxDigits ? std::optional(r) : std::nullopt;
}

std::optional<DecimalShape> roundedShape(const std::optional<DecimalShape>& operand,
                                         std::optional<int> places) {
    if (!operand || !places) {
        return operand;
    }
    // The clamp drops negative places to 0 and never adds digits: 5 places on a scale of 2 stay 2.
    return DecimalShape{operand->m_nPrecision, std::clamp(*places, 0, operand->m_nScale)};
}

// Callers read this text back through shapeOfDeclared when the result is itself an operand, so it
// must stay a form parseDeclaredType accepts.
std::string declaredDecimal(const DecimalShape& shape) {
    return "DECIMAL(" + std::to_string(shape.m_nPrecision) + "," + std::to_string(shape.m_nScale) +
           ")";
}

}  // namespace testdb
