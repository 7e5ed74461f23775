// The type a database reports for exact arithmetic: the DECIMAL(p,s) it derives from the types
// of the operands, as a pure function of their shapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testdb {

// The most digits a decimal holds.
inline constexpr int kMaxDecimalDigits = 38;

// The digits a decimal operand or result holds in all and after the point.
struct DecimalShape {
    int m_nPrecision = 0;
    int m_nScale = 0;
};

// Of a declared type: a DECIMAL(p,s) its own, an integer type the DECIMAL it converts to
// (BYTEINT 3 digits, SMALLINT 5, INTEGER 10, BIGINT 19); nullopt for another (a NUMBER, a
// FLOAT, a string, an expression SQLite declares nothing for).
std::optional<DecimalShape> shapeOfDeclared(std::string_view sDeclared);
// Of a numeric literal (its sign allowed): one with a point as the digits it has (0.25 is a
// DECIMAL(2,2), 1234.567 a DECIMAL(7,3)); an integer as the smallest integer type that holds
// it; nullopt for one with an exponent, or for no literal.
std::optional<DecimalShape> shapeOfLiteral(std::string_view sLiteral);
// Of the operation the engine's function sFunction computes (kAddFunction and the others of
// Dialect.h) over operands of those shapes (one for a negation): a sum or difference the
// larger scale and a digit more than the larger whole part, a product the precisions and the
// scales added, a remainder 38 digits at the larger scale, a negation and an absolute value their
// operand's, CEILING, FLOOR and TRUNC its precision at no places. nullopt for a quotient, for an
// operand of no shape, and where the result would pass 38 digits: a NUMBER carries those.
std::optional<DecimalShape> resultShape(std::string_view sFunction,
                                        const std::optional<DecimalShape>& left,
                                        const std::optional<DecimalShape>& right);
// Of ROUND(x, n) over an operand of that shape: its precision, at n places where it has more
// (none below the point: a whole number where n is negative), its own where n is not known
// before the call runs (nullopt); nullopt for an operand of no shape.
std::optional<DecimalShape> roundedShape(const std::optional<DecimalShape>& operand,
                                         std::optional<int> places);
// DECIMAL(p,s)
std::string declaredDecimal(const DecimalShape& shape);

}  // namespace testdb
