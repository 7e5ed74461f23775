// The products and quotients of decimals, computed exactly in integers as wide as they need
// and rounded once, half away from zero, to a number of at most 38 digits.
#pragma once

#include <optional>

#include "testdb/StoredValue.h"

namespace testdb {

// x * y: digits after the point go first where the product has more than 38 digits (or more
// than 38 after the point); nullopt where its whole part has more than 38 digits.
std::optional<ScaledNumber> roundedProduct(ScaledNumber x, ScaledNumber y);

// x / y (y not zero) to 38 significant digits, at most 38 of them after the point; nullopt
// where its whole part has more than 38 digits.
std::optional<ScaledNumber> roundedQuotient(ScaledNumber x, ScaledNumber y);

}  // namespace testdb
