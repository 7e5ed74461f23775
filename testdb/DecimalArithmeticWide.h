// The sums, products, quotients and remainders of decimals, computed exactly in integers as wide
// as they need and rounded once, half away from zero, to a number of at most 38 digits.
#pragma once

#include <cstdint>
#include <memory>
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

// A running sum of numbers of at most 38 digits kept exactly, of as many digits as it takes, at
// the largest scale of its terms; read rounded once to at most 38 digits.
class ExactSum {
public:
    ExactSum();
    ~ExactSum();
    ExactSum(const ExactSum&) = delete;
    ExactSum& operator=(const ExactSum&) = delete;

    // Adds x (nSign 1) or takes it away (-1).
    void add(ScaledNumber x, int nSign);
    // The sum; nullopt where its whole part has more than 38 digits.
    std::optional<ScaledNumber> total() const;
    // The sum divided by nCount (not zero) to 38 significant digits, at most 38 of them after the
    // point.
    std::optional<ScaledNumber> mean(std::int64_t nCount) const;

private:
    struct State;
    std::unique_ptr<State> m_pState;
};

}  // namespace testdb
