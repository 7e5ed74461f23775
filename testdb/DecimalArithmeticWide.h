// The sums, products, quotients and remainders of decimals, computed exactly in integers as wide
// as they need and rounded once, half away from zero, to a number of at most 38 digits.
#pragma once

#include <optional>

#include "testdb/StoredValue.h"

namespace testdb {

// x + y: digits after the point go first where the sum has more than 38 digits (a quotient's 38
// places beside a whole part); nullopt where its whole part has more than 38 digits.
std::optional<ScaledNumber> roundedSum(ScaledNumber x, ScaledNumber y);

// x * y: digits after the point go first where the product has more than 38 digits (or more
// than 38 after the point); nullopt where its whole part has more than 38 digits.
std::optional<ScaledNumber> roundedProduct(ScaledNumber x, ScaledNumber y);

// x / y (y not zero) to 38 significant digits, at most 38 of them after the point; nullopt
// where its whole part has more than 38 digits.
std::optional<ScaledNumber> roundedQuotient(ScaledNumber x, ScaledNumber y);

// The remainder of x / y (y not zero), of the sign of x, at the larger scale: digits after the
// point go first where it has more than 38 digits.
std::optional<ScaledNumber> roundedRemainder(ScaledNumber x, ScaledNumber y);

}  // namespace testdb
