#include "testdb/DecimalArithmeticWide.h"

#include <gmp.h>

#include <algorithm>
#include <cstdint>

namespace testdb {
namespace {

constexpr int kMaxDigits = 38;

// An integer of GMP, released with it.
class WideInteger {
public:
    WideInteger() { mpz_init(m_n); }
    explicit WideInteger(__int128 n) : WideInteger() {
        const unsigned __int128 u =
            n < 0 ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
        const std::uint64_t auWords[2] = {static_cast<std::uint64_t>(u),
                                          static_cast<std::uint64_t>(u >> 64)};
        mpz_import(m_n, 2, -1, sizeof(std::uint64_t), 0, 0, auWords);
        if (n < 0) {
            mpz_neg(m_n, m_n);
        }
    }
    ~WideInteger() { mpz_clear(m_n); }
    WideInteger(const WideInteger&) = delete;
    WideInteger& operator=(const WideInteger&) = delete;

    mpz_ptr get() { return m_n; }
    mpz_srcptr get() const { return m_n; }

    // The value, which has at most 38 digits.
    __int128 narrow() const {
        std::uint64_t auWords[2] = {0, 0};
        mpz_export(auWords, nullptr, -1, sizeof(std::uint64_t), 0, 0, m_n);
        const auto u =
            static_cast<__int128>((static_cast<unsigned __int128>(auWords[1]) << 64) | auWords[0]);
        return mpz_sgn(m_n) < 0 ? -u : u;
    }

private:
    mpz_t m_n;
};

// 10^n.
void setPowerOfTen(WideInteger& r, int n) {
    mpz_ui_pow_ui(r.get(), 10, static_cast<unsigned long>(std::max(n, 0)));
}

// The digits of |n| (1 for zero).
int digitsOf(const WideInteger& n) {
    auto nDigits = static_cast<int>(mpz_sizeinbase(n.get(), 10));  // exact or one more
    WideInteger p;
    setPowerOfTen(p, nDigits - 1);
    return nDigits > 1 && mpz_cmpabs(n.get(), p.get()) < 0 ? nDigits - 1 : nDigits;
}

// n at nScale dropped by nDrop digits, rounded half away from zero.
void dropDigits(WideInteger& n, int nDrop) {
    if (nDrop <= 0) {
        return;
    }
    WideInteger divisor;
    setPowerOfTen(divisor, nDrop);
    WideInteger rest;
    mpz_tdiv_qr(n.get(), rest.get(), n.get(), divisor.get());
    mpz_mul_2exp(rest.get(), rest.get(), 1);
    if (mpz_cmpabs(rest.get(), divisor.get()) >= 0) {
        if (mpz_sgn(rest.get()) < 0) {
            mpz_sub_ui(n.get(), n.get(), 1);
        } else {
            mpz_add_ui(n.get(), n.get(), 1);
        }
    }
}

// The exact n at nScale rounded once to at most 38 digits, at most 38 after the point (digits
// after the point go first); nullopt where the whole part has more than 38 digits.
std::optional<ScaledNumber> rounded(WideInteger& n, int nScale) {
    int nDrop = std::max({0, digitsOf(n) - kMaxDigits, nScale - kMaxDigits});
    if (nDrop > nScale) {
        return std::nullopt;
    }
    dropDigits(n, nDrop);
    if (digitsOf(n) > kMaxDigits) {  // rounded up to 10^38: one zero more goes
        if (nDrop == nScale) {
            return std::nullopt;
        }
        dropDigits(n, 1);
        ++nDrop;
    }
    return ScaledNumber{n.narrow(), nScale - nDrop};
}

// x and y brought to the larger of their scales, combined by f (x + y, the remainder of x / y)
// and rounded once.
std::optional<ScaledNumber> combinedAtScale(ScaledNumber x, ScaledNumber y,
                                            void (*f)(mpz_ptr, mpz_srcptr, mpz_srcptr)) {
    const int nScale = std::max(x.m_nScale, y.m_nScale);
    WideInteger n(x.m_n);
    WideInteger m(y.m_n);
    WideInteger factor;
    setPowerOfTen(factor, nScale - x.m_nScale);
    mpz_mul(n.get(), n.get(), factor.get());
    setPowerOfTen(factor, nScale - y.m_nScale);
    mpz_mul(m.get(), m.get(), factor.get());
    f(n.get(), n.get(), m.get());
    return rounded(n, nScale);
}

// num at nNumScale divided by den at nDenScale (not zero), rounded once to 38 significant digits.
// num / den at scale s is num * 10^(s + den scale - num scale) / den. With 10^e, e = 39 + the
// digits of den - those of num, in place of that power the quotient has at least 39 digits; its
// rest is kept as one digit more (1 where the rest is not zero), so that rounding that once to 38
// digits rounds the exact quotient (a num of more digits than that has them without a power).
std::optional<ScaledNumber> quotient(WideInteger& num, int nNumScale, const WideInteger& den,
                                     int nDenScale) {
    const int nPower = std::max(0, kMaxDigits + 1 + digitsOf(den) - digitsOf(num));
    WideInteger factor;
    setPowerOfTen(factor, nPower);
    mpz_mul(num.get(), num.get(), factor.get());
    WideInteger rest;
    mpz_tdiv_qr(num.get(), rest.get(), num.get(), den.get());
    mpz_mul_ui(num.get(), num.get(), 10);
    if (mpz_sgn(rest.get()) != 0) {
        if (mpz_sgn(num.get()) < 0) {
            mpz_sub_ui(num.get(), num.get(), 1);
        } else {
            mpz_add_ui(num.get(), num.get(), 1);
        }
    }
    return rounded(num, nPower + nNumScale - nDenScale + 1);
}

}  // namespace

std::optional<ScaledNumber> roundedSum(ScaledNumber x, ScaledNumber y) {
    return combinedAtScale(x, y, mpz_add);
}

std::optional<ScaledNumber> roundedRemainder(ScaledNumber x, ScaledNumber y) {
    return combinedAtScale(x, y, mpz_tdiv_r);
}

std::optional<ScaledNumber> roundedProduct(ScaledNumber x, ScaledNumber y) {
    WideInteger n(x.m_n);
    const WideInteger m(y.m_n);
    mpz_mul(n.get(), n.get(), m.get());
    return rounded(n, x.m_nScale + y.m_nScale);
}

std::optional<ScaledNumber> roundedQuotient(ScaledNumber x, ScaledNumber y) {
    WideInteger num(x.m_n);
    return quotient(num, x.m_nScale, WideInteger(y.m_n), y.m_nScale);
}

struct ExactSum::State {
    WideInteger m_n;
    int m_nScale = 0;
};

ExactSum::ExactSum() : m_pState(std::make_unique<State>()) {}

ExactSum::~ExactSum() = default;

void ExactSum::add(ScaledNumber x, int nSign) {
    WideInteger factor;
    if (x.m_nScale > m_pState->m_nScale) {
        setPowerOfTen(factor, x.m_nScale - m_pState->m_nScale);
        mpz_mul(m_pState->m_n.get(), m_pState->m_n.get(), factor.get());
        m_pState->m_nScale = x.m_nScale;
    }
    WideInteger n(nSign < 0 ? -x.m_n : x.m_n);
    setPowerOfTen(factor, m_pState->m_nScale - x.m_nScale);
    mpz_mul(n.get(), n.get(), factor.get());
    mpz_add(m_pState->m_n.get(), m_pState->m_n.get(), n.get());
}

std::optional<ScaledNumber> ExactSum::total() const {
    WideInteger n;
    mpz_set(n.get(), m_pState->m_n.get());
    return rounded(n, m_pState->m_nScale);
}

std::optional<ScaledNumber> ExactSum::mean(std::int64_t nCount) const {
    WideInteger num;
    mpz_set(num.get(), m_pState->m_n.get());
    return quotient(num, m_pState->m_nScale, WideInteger(nCount), 0);
}

}  // namespace testdb
