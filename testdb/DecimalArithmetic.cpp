#include "testdb/DecimalArithmetic.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testdb/DecimalArithmeticWide.h"
#include "testdb/Dialect.h"
#include "testdb/StoredValue.h"
#include "testdb/Types.h"
#include "testdb/Wire.h"

namespace testdb {
namespace {

constexpr int kMaxDigits = 38;

__int128 powerOfTen(int n) {
    __int128 r = 1;
    for (int i = 0; i < n; ++i) {
        r *= 10;
    }
    return r;
}

const __int128 kLargest = powerOfTen(kMaxDigits) - 1;

// The subtype of an integer or a double that stands for an exact decimal result (its digits, its
// shortest text), so that arithmetic on it goes on exactly: a whole decimal divided is a decimal's
// quotient, not an integer's.
constexpr unsigned int kExactSubtype = 'D';

// The running sum; SQLite hands it over zeroed, and its final call releases it.
struct SumState {
    std::int64_t m_nCount;
    std::int64_t m_nInteger;  // the sum of integers while it fits
    double m_dSum;            // the sum in doubles, as SQLite keeps it
    ExactSum* m_pExact;       // the exact sum, made with the first number
    bool m_bApprox;    // a float, or a text that is no plain number: the sum is the double
    bool m_bOverflow;  // the integers went past 64 bits
    bool m_bDecimal;   // a decimal text was added
    bool m_bNoMemory;  // the exact sum could not be made
};

// The sum's state in the aggregate context SQLite keeps for it (bCreate: made, zeroed, on the
// first row; else nullptr when no row came). SQLite aligns that memory to 8 bytes only, short
// of the 16 the 128-bit sum needs: the state sits at the first aligned place of a block one
// alignment longer.
SumState* sumState(sqlite3_context* pCtx, bool bCreate) {
    constexpr std::size_t kAlign = alignof(SumState);
    void* p = sqlite3_aggregate_context(pCtx, bCreate ? sizeof(SumState) + kAlign : 0);
    if (p == nullptr) {
        return nullptr;
    }
    const auto u = (reinterpret_cast<std::uintptr_t>(p) + kAlign - 1) & ~(kAlign - 1);
    return reinterpret_cast<SumState*>(u);
}

const ColumnType& anyNumber() {
    static const ColumnType s_type = *parseDeclaredType("NUMBER");
    return s_type;
}

// The number a decimal text stands for (the text a DECIMAL or NUMBER column keeps, or another
// plain number of at most 38 digits); nullopt for another value.
std::optional<ScaledNumber> decimalOf(sqlite3_value* pValue) {
    if (sqlite3_value_type(pValue) == SQLITE_INTEGER &&
        sqlite3_value_subtype(pValue) == kExactSubtype) {
        return ScaledNumber{sqlite3_value_int64(pValue), 0};
    }
    if (sqlite3_value_type(pValue) == SQLITE_FLOAT &&
        sqlite3_value_subtype(pValue) == kExactSubtype) {
        auto n = columnNumber(anyNumber(), SqlValue(sqlite3_value_double(pValue)));
        return n ? std::optional<ScaledNumber>(*n) : std::nullopt;
    }
    if (sqlite3_value_type(pValue) != SQLITE_TEXT) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(pValue));
    const std::string sText(p, static_cast<std::size_t>(sqlite3_value_bytes(pValue)));
    if (sText.empty() || sText.find_first_not_of("+-.0123456789") != std::string::npos) {
        return std::nullopt;
    }
    auto n = columnNumber(anyNumber(), SqlValue(sText));
    return n ? std::optional<ScaledNumber>(*n) : std::nullopt;
}

// Adds (nSign 1) or takes away (-1) n at scale nScale from the exact sum, which keeps every
// digit (a quotient's 38 places beside a whole part too): it is rounded once, where it is read.
void addExact(SumState& s, __int128 n, int nScale, int nSign) {
    if (s.m_pExact == nullptr && !s.m_bNoMemory) {
        s.m_pExact = new (std::nothrow) ExactSum;
        s.m_bNoMemory = s.m_pExact == nullptr;
    }
    if (s.m_pExact != nullptr) {
        s.m_pExact->add({n, nScale}, nSign);
    }
}

// The exact sum released, with the state SQLite frees after the final call.
void releaseExact(sqlite3_context* pCtx) {
    if (SumState* pState = sumState(pCtx, false)) {
        delete pState->m_pExact;
        pState->m_pExact = nullptr;
    }
}

// A value into the sum (nSign 1) or out of it (-1, a window's row that leaves it).
void account(sqlite3_context* pCtx, sqlite3_value* pValue, int nSign) {
    SumState* pState = sumState(pCtx, true);
    if (pState == nullptr) {
        sqlite3_result_error_nomem(pCtx);
        return;
    }
    SumState& s = *pState;
    if (const auto n = decimalOf(pValue)) {
        s.m_nCount += nSign;
        s.m_bDecimal = true;
        s.m_dSum += nSign * sqlite3_value_double(pValue);
        addExact(s, n->m_n, n->m_nScale, nSign);
        return;
    }
    const int nType = sqlite3_value_numeric_type(pValue);
    if (nType == SQLITE_NULL) {
        return;
    }
    s.m_nCount += nSign;
    if (nType != SQLITE_INTEGER) {
        s.m_dSum += nSign * sqlite3_value_double(pValue);
        s.m_bApprox = true;
        return;
    }
    const std::int64_t n = sqlite3_value_int64(pValue);
    s.m_dSum += nSign * static_cast<double>(n);
    addExact(s, n, 0, nSign);
    if (nSign < 0) {
        s.m_nInteger = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.m_nInteger) -
                                                 static_cast<std::uint64_t>(n));
    } else if (!s.m_bOverflow && __builtin_add_overflow(s.m_nInteger, n, &s.m_nInteger)) {
        s.m_bOverflow = true;
    }
}

void sumStep(sqlite3_context* pCtx, int, sqlite3_value** apArgs) {
    account(pCtx, apArgs[0], 1);
}

void sumInverse(sqlite3_context* pCtx, int, sqlite3_value** apArgs) {
    account(pCtx, apArgs[0], -1);
}

// An exact number as SQLite compares numbers by value: an integer or a double where one
// holds it exactly (its shortest text is its digits), marked exact, else its decimal text.
void resultExact(sqlite3_context* pCtx, __int128 nValue, int nScale) {
    auto stored =
        storedValue(anyNumber(), SqlValue(formatScaled(nValue, nScale)), LongStrings::Refuse);
    if (!stored) {
        sqlite3_result_error(pCtx, stored.error().sMessage.c_str(), -1);
        return;
    }
    const std::string sText = textOf(*stored);
    const auto n = columnNumber(anyNumber(), *stored);
    if (n && n->m_nScale == 0 && n->m_n >= std::numeric_limits<std::int64_t>::min() &&
        n->m_n <= std::numeric_limits<std::int64_t>::max()) {
        sqlite3_result_int64(pCtx, static_cast<std::int64_t>(n->m_n));
        sqlite3_result_subtype(pCtx, kExactSubtype);
        return;
    }
    const double d = std::strtod(sText.c_str(), nullptr);
    if (textOf(SqlValue(d)) == sText) {
        sqlite3_result_double(pCtx, d);
        sqlite3_result_subtype(pCtx, kExactSubtype);
        return;
    }
    sqlite3_result_text64(pCtx, sText.data(), sText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The result of a function of a decimal computed exactly: the number, or 2616 for none.
void resultRounded(sqlite3_context* pCtx, const std::optional<ScaledNumber>& n) {
    if (!n) {
        sqlite3_result_error(pCtx, kOverflowText, -1);
        return;
    }
    resultExact(pCtx, n->m_n, n->m_nScale);
}

void sumValue(sqlite3_context* pCtx) {
    const auto* pState = sumState(pCtx, false);
    if (pState == nullptr || pState->m_nCount <= 0) {
        sqlite3_result_null(pCtx);
    } else if (pState->m_bApprox) {
        sqlite3_result_double(pCtx, pState->m_dSum);
    } else if (pState->m_bDecimal && pState->m_bNoMemory) {
        sqlite3_result_error_nomem(pCtx);
    } else if (pState->m_bDecimal) {
        resultRounded(pCtx, pState->m_pExact->total());
    } else if (pState->m_bOverflow) {
        sqlite3_result_error(pCtx, kOverflowText, -1);
    } else {
        sqlite3_result_int64(pCtx, pState->m_nInteger);
    }
}

// AVG(x): of decimals (and integers) the exact sum divided by the count, to 38 significant
// digits; else SQLite's double.
void avgValue(sqlite3_context* pCtx) {
    const auto* pState = sumState(pCtx, false);
    if (pState == nullptr || pState->m_nCount <= 0) {
        sqlite3_result_null(pCtx);
        return;
    }
    const SumState& s = *pState;
    const auto nCount = static_cast<double>(s.m_nCount);
    if (s.m_bApprox || !s.m_bDecimal) {
        const bool bIntegers = !s.m_bApprox && !s.m_bOverflow;
        sqlite3_result_double(pCtx,
                              (bIntegers ? static_cast<double>(s.m_nInteger) : s.m_dSum) / nCount);
        return;
    }
    if (s.m_bNoMemory) {
        sqlite3_result_error_nomem(pCtx);
        return;
    }
    resultRounded(pCtx, s.m_pExact->mean(s.m_nCount));
}

void sumFinal(sqlite3_context* pCtx) {
    sumValue(pCtx);
    releaseExact(pCtx);
}

void avgFinal(sqlite3_context* pCtx) {
    avgValue(pCtx);
    releaseExact(pCtx);
}

// Mod: MOD(x, y), the remainder of Modulo but of floats SQLite's mod(), in floating point.
enum class Operation { Add, Subtract, Multiply, Divide, Modulo, Mod };

// The first column of SQLite's sSql over the values ?1 and ?2 (pY nullptr: ?1 alone).
void resultOfSqlite(sqlite3_context* pCtx, const char* sSql, sqlite3_value* pX, sqlite3_value* pY) {
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(sqlite3_context_db_handle(pCtx), sSql, -1, &pStmt, nullptr) !=
        SQLITE_OK) {
        sqlite3_result_error_nomem(pCtx);
        return;
    }
    sqlite3_bind_value(pStmt, 1, pX);
    if (pY != nullptr) {
        sqlite3_bind_value(pStmt, 2, pY);
    }
    if (sqlite3_step(pStmt) == SQLITE_ROW) {
        sqlite3_result_value(pCtx, sqlite3_column_value(pStmt, 0));
    } else {
        sqlite3_result_error(pCtx, sqlite3_errmsg(sqlite3_context_db_handle(pCtx)), -1);
    }
    sqlite3_finalize(pStmt);
}

// x op y as SQLite computes it, for the values exact arithmetic leaves to it (MOD of integers
// as their remainder, an integer).
const char* sqliteForm(Operation op, bool bIntegers) {
    return op == Operation::Add                 ? "SELECT ?1 + ?2"
           : op == Operation::Subtract          ? "SELECT ?1 - ?2"
           : op == Operation::Multiply          ? "SELECT ?1 * ?2"
           : op == Operation::Divide            ? "SELECT ?1 / ?2"
           : op == Operation::Mod && !bIntegers ? "SELECT mod(?1, ?2)"
                                                : "SELECT ?1 % ?2";
}

// x op y of two integers, as an integer of uWidth bytes (a quotient cut toward zero, a
// remainder of the dividend's sign); nullopt past that width, and for a zero divisor.
std::optional<std::int64_t> integerResult(Operation op, std::int64_t a, std::int64_t b,
                                          std::size_t uWidth) {
    std::int64_t n = 0;
    switch (op) {
        case Operation::Add:
            if (__builtin_add_overflow(a, b, &n)) {
                return std::nullopt;
            }
            break;
        case Operation::Subtract:
            if (__builtin_sub_overflow(a, b, &n)) {
                return std::nullopt;
            }
            break;
        case Operation::Multiply:
            if (__builtin_mul_overflow(a, b, &n)) {
                return std::nullopt;
            }
            break;
        case Operation::Divide:
            if (b == 0 || (b == -1 && a == std::numeric_limits<std::int64_t>::min())) {
                return std::nullopt;
            }
            n = a / b;
            break;
        default:
            if (b == 0) {
                return std::nullopt;
            }
            n = b == -1 ? 0 : a % b;
    }
    return fitsSigned(n, uWidth) ? std::optional(n) : std::nullopt;
}

// x op y of integers and floats as SQLite computes them, but integers refused past uWidth
// bytes (2616) as a database refuses them, never carried on in doubles; of other values by
// SQLite itself.
void resultOfNumbers(sqlite3_context* pCtx, Operation op, sqlite3_value* pX, sqlite3_value* pY,
                     std::size_t uWidth) {
    const int nX = sqlite3_value_type(pX);
    const int nY = sqlite3_value_type(pY);
    if (nX == SQLITE_NULL || nY == SQLITE_NULL) {
        sqlite3_result_null(pCtx);
        return;
    }
    if (nX == SQLITE_INTEGER && nY == SQLITE_INTEGER && sqlite3_value_int64(pY) != 0) {
        if (const auto n =
                integerResult(op, sqlite3_value_int64(pX), sqlite3_value_int64(pY), uWidth)) {
            sqlite3_result_int64(pCtx, *n);
        } else {
            sqlite3_result_error(pCtx, kOverflowText, -1);
        }
        return;
    }
    const auto isNumber = [](int nType) {
        return nType == SQLITE_INTEGER || nType == SQLITE_FLOAT;
    };
    // SQLite's remainder reads its operands as integers, its quotient of integers is one
    if (!isNumber(nX) || !isNumber(nY) || op == Operation::Modulo || op == Operation::Divide ||
        op == Operation::Mod) {
        resultOfSqlite(pCtx, sqliteForm(op, nX == SQLITE_INTEGER && nY == SQLITE_INTEGER), pX, pY);
        return;
    }
    const double a = sqlite3_value_double(pX);
    const double b = sqlite3_value_double(pY);
    sqlite3_result_double(pCtx, op == Operation::Add        ? a + b
                                : op == Operation::Subtract ? a - b
                                                            : a * b);
}

// The exact x op y rounded once to 38 digits (digits after the point first: a quotient's 38
// places beside a whole part), or false where even its whole part takes more than 38 digits.
bool exactResult(Operation op, ScaledNumber x, ScaledNumber y, ScaledNumber& result) {
    // the remainder takes the dividend's sign; its divisor passed the check for zero
    const auto r = op == Operation::Multiply   ? roundedProduct(x, y)
                   : op == Operation::Divide   ? roundedQuotient(x, y)
                   : op == Operation::Add      ? roundedSum(x, y)
                   : op == Operation::Subtract ? roundedSum(x, ScaledNumber{-y.m_n, y.m_nScale})
                   : y.m_n == 0                ? std::optional(ScaledNumber{})
                                               : roundedRemainder(x, y);
    result = r.value_or(ScaledNumber{});
    return r.has_value();
}

// The refusal of a string operand of arithmetic that reads as no number (a date's text bound
// to a marker, 'abc'), which a database refuses as it refuses storing it in a number column,
// and of a byte string, which is none whatever its bytes; nullopt for every other operand.
std::optional<ValueError> noNumber(sqlite3_value* pValue) {
    if (sqlite3_value_type(pValue) == SQLITE_BLOB) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(pValue));
        return badCharacter(ByteView(p, static_cast<std::size_t>(sqlite3_value_bytes(pValue))));
    }
    if (sqlite3_value_type(pValue) != SQLITE_TEXT) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(pValue));
    const std::string sText(p, static_cast<std::size_t>(sqlite3_value_bytes(pValue)));
    const auto n = columnNumber(anyNumber(), SqlValue(sText));
    return n || n.error().uCode != kErrBadCharacter ? std::nullopt
                                                    : std::optional(n.error());
}

// The width in bytes of an integer result that argument k gives (4 of an INTEGER's arithmetic),
// 8 where there is none.
std::size_t integerWidthArgument(int nArgs, sqlite3_value** apArgs, int k) {
    const std::int64_t nWidth = nArgs > k ? sqlite3_value_int64(apArgs[k]) : 8;
    return nWidth > 0 && nWidth < 8 ? static_cast<std::size_t>(nWidth) : 8;
}

// x op y [, width]: of integers alone an integer of the width in bytes its operands' types give
// it (4 of INTEGERs), 8 without one.
template <Operation op>
void sqlOperation(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    sqlite3_value* pX = apArgs[0];
    sqlite3_value* pY = apArgs[1];
    const auto x = decimalOf(pX);
    const auto y = decimalOf(pY);
    if (const auto refusal = x ? noNumber(pY) : noNumber(pX).or_else([&] { return noNumber(pY); })) {
        sqlite3_result_error(pCtx, refusal->sMessage.c_str(), -1);
        return;
    }
    const bool bExact = (x || sqlite3_value_type(pX) == SQLITE_INTEGER) &&
                        (y || sqlite3_value_type(pY) == SQLITE_INTEGER) && (x || y);
    if (!bExact) {
        resultOfNumbers(pCtx, op, pX, pY, integerWidthArgument(nArgs, apArgs, 2));
        return;
    }
    const ScaledNumber nX = x ? *x : ScaledNumber{sqlite3_value_int64(pX), 0};
    const ScaledNumber nY = y ? *y : ScaledNumber{sqlite3_value_int64(pY), 0};
    if (op == Operation::Divide && nY.m_n == 0) {
        sqlite3_result_error(pCtx, kDivisionByZeroText, -1);
        return;
    }
    ScaledNumber result;
    if (!exactResult(op, nX, nY, result)) {
        sqlite3_result_error(pCtx, kOverflowText, -1);
        return;
    }
    resultExact(pCtx, result.m_n, result.m_nScale);
}

// The text of a number of more digits than a decimal holds (digits, a point) with its sign
// flipped; nullopt for another text.
std::optional<std::string> negatedDigits(std::string_view s) {
    const bool bNegative = s.starts_with('-');
    const std::string_view sDigits = s.substr(bNegative || s.starts_with('+') ? 1 : 0);
    if (sDigits.empty() || sDigits.find_first_not_of("0123456789.") != std::string_view::npos ||
        std::ranges::count(sDigits, '.') > 1 || sDigits == ".") {
        return std::nullopt;
    }
    if (sDigits.find_first_not_of("0.") == std::string_view::npos) {
        return std::string(sDigits);  // -0 is 0
    }
    return (bNegative ? "" : "-") + std::string(sDigits);
}

// quendral_negate(x [, width]): a decimal with its sign flipped, exactly (-0 is 0), also the text
// of one past 38 digits, which a column then decides; an integer negated within the width in
// bytes its type gives it (4 of an INTEGER, 8 without one), refused past it; a float and another
// value as SQLite negates them.
void sqlNegate(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    sqlite3_value* pValue = apArgs[0];
    if (const auto n = decimalOf(pValue)) {
        resultExact(pCtx, -n->m_n, n->m_nScale);
        return;
    }
    switch (sqlite3_value_type(pValue)) {
        case SQLITE_NULL:
            sqlite3_result_null(pCtx);
            return;
        case SQLITE_INTEGER: {
            if (const auto n = integerResult(Operation::Subtract, 0, sqlite3_value_int64(pValue),
                                             integerWidthArgument(nArgs, apArgs, 1))) {
                sqlite3_result_int64(pCtx, *n);
                return;
            }
            sqlite3_result_error(pCtx, kOverflowText, -1);
            return;
        }
        case SQLITE_FLOAT:
            sqlite3_result_double(pCtx, -sqlite3_value_double(pValue));
            return;
        case SQLITE_TEXT:
            if (const auto sNegated =
                    negatedDigits(reinterpret_cast<const char*>(sqlite3_value_text(pValue)))) {
                sqlite3_result_text64(pCtx, sNegated->data(), sNegated->size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8);
                return;
            }
            break;
        default:
            break;
    }
    if (const auto refusal = noNumber(pValue)) {
        sqlite3_result_error(pCtx, refusal->sMessage.c_str(), -1);
        return;
    }
    resultOfSqlite(pCtx, "SELECT -?1", pValue, nullptr);
}

enum class Rounding { HalfAwayFromZero, Floor, Ceiling, TowardZero };

// x at nPlaces after the point (before it where negative: to tens, hundreds, ...), as it is
// where it has no more; nullopt where the result takes more than 38 digits.
std::optional<ScaledNumber> roundedTo(ScaledNumber x, int nPlaces, Rounding how) {
    if (nPlaces >= x.m_nScale) {
        return x;
    }
    const int nDrop = x.m_nScale - nPlaces;
    if (nDrop > kMaxDigits) {
        // every digit goes: 38 digits are less than half the unit
        const bool bUp = (how == Rounding::Ceiling && x.m_n > 0) ||
                         (how == Rounding::Floor && x.m_n < 0);
        return bUp ? std::nullopt : std::optional(ScaledNumber{0, std::max(nPlaces, 0)});
    }
    const __int128 nUnit = powerOfTen(nDrop);
    __int128 q = x.m_n / nUnit;
    const __int128 r = x.m_n % nUnit;  // of the sign of x
    const int nSign = x.m_n < 0 ? -1 : 1;
    if ((how == Rounding::HalfAwayFromZero && r * nSign >= nUnit / 2) ||
        (how == Rounding::Floor && r < 0) || (how == Rounding::Ceiling && r > 0)) {
        q += how == Rounding::HalfAwayFromZero ? nSign : how == Rounding::Floor ? -1 : 1;
    }
    if (nPlaces >= 0) {
        return ScaledNumber{q, nPlaces};
    }
    const __int128 nFactor = powerOfTen(-nPlaces);
    if (q > kLargest / nFactor || q < -kLargest / nFactor) {
        return std::nullopt;
    }
    return ScaledNumber{q * nFactor, 0};
}


// quendral_abs(x): a decimal without its sign, exactly; another value as SQLite's abs gives it.
void sqlAbs(sqlite3_context* pCtx, int, sqlite3_value** apArgs) {
    if (const auto n = decimalOf(apArgs[0])) {
        resultExact(pCtx, n->m_n < 0 ? -n->m_n : n->m_n, n->m_nScale);
        return;
    }
    resultOfSqlite(pCtx, "SELECT abs(?1)", apArgs[0], nullptr);
}

// quendral_round(x [, n]): a decimal rounded half away from zero to n places (none: a whole
// number; n negative: to tens, hundreds, ...), exactly; another value, or places that are no
// integer, as SQLite's round gives it.
void sqlRound(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    const auto n = decimalOf(apArgs[0]);
    const bool bPlaces = nArgs < 2 || sqlite3_value_numeric_type(apArgs[1]) == SQLITE_INTEGER;
    if (!n || !bPlaces) {
        resultOfSqlite(pCtx, nArgs < 2 ? "SELECT round(?1)" : "SELECT round(?1, ?2)", apArgs[0],
                       nArgs < 2 ? nullptr : apArgs[1]);
        return;
    }
    const std::int64_t nPlaces = nArgs < 2 ? 0 : sqlite3_value_int64(apArgs[1]);
    const int nClamped = static_cast<int>(std::clamp<std::int64_t>(nPlaces, -100, 100));
    resultRounded(pCtx, roundedTo(*n, nClamped, Rounding::HalfAwayFromZero));
}

// The number a value stands for: an integer's, a float's (the decimal its shortest text is), a
// decimal text's; nullopt for another value.
std::optional<ScaledNumber> numberOf(sqlite3_value* pValue) {
    switch (sqlite3_value_type(pValue)) {
        case SQLITE_INTEGER:
            return ScaledNumber{sqlite3_value_int64(pValue), 0};
        case SQLITE_FLOAT: {
            const auto n = columnNumber(anyNumber(), SqlValue(sqlite3_value_double(pValue)));
            return n ? std::optional(*n) : std::nullopt;
        }
        default:
            return decimalOf(pValue);
    }
}

// quendral_trunc(x, n): x cut toward zero to n places (before the point where negative): a
// decimal and an integer exactly, a float as the decimal its shortest text is, given as a
// float; NULL for NULL and for no number.
void sqlTruncPlaces(sqlite3_context* pCtx, int, sqlite3_value** apArgs) {
    const bool bFloat = sqlite3_value_type(apArgs[0]) == SQLITE_FLOAT;
    const auto n = numberOf(apArgs[0]);
    if (!n || sqlite3_value_type(apArgs[1]) == SQLITE_NULL) {
        sqlite3_result_null(pCtx);
        return;
    }
    const int nPlaces =
        static_cast<int>(std::clamp<std::int64_t>(sqlite3_value_int64(apArgs[1]), -100, 100));
    const auto cut = roundedTo(*n, nPlaces, Rounding::TowardZero);
    if (bFloat && cut) {
        sqlite3_result_double(pCtx,
                              std::strtod(formatScaled(cut->m_n, cut->m_nScale).c_str(), nullptr));
        return;
    }
    resultRounded(pCtx, cut);
}

// quendral_ceiling(x), quendral_floor(x), quendral_trunc(x): a decimal's whole number above,
// below or toward zero, exactly; another value as SQLite's ceil, floor and trunc give it.
template <Rounding how>
void sqlWhole(sqlite3_context* pCtx, int, sqlite3_value** apArgs) {
    if (const auto n = decimalOf(apArgs[0])) {
        resultRounded(pCtx, roundedTo(*n, 0, how));
        return;
    }
    resultOfSqlite(pCtx,
                   how == Rounding::Ceiling ? "SELECT ceil(?1)"
                   : how == Rounding::Floor ? "SELECT floor(?1)"
                                            : "SELECT trunc(?1)",
                   apArgs[0], nullptr);
}

// The type quendral_decimal's second argument names; nullopt for none.
std::optional<ColumnType> namedType(int nArgs, sqlite3_value** apArgs) {
    if (nArgs < 2 || sqlite3_value_type(apArgs[1]) != SQLITE_TEXT) {
        return std::nullopt;
    }
    return parseDeclaredType(reinterpret_cast<const char*>(sqlite3_value_text(apArgs[1])));
}

// quendral_decimal(x [, type]): a number as its decimal text (an integer in its digits, a
// float as its shortest text), so that it meets the texts of decimals by worth; another
// value, and any value of an integer type, as it is. The type names the column it gives (a
// compound's, a choice's, arithmetic's), for its metadata, and the number is one of that type: a
// FLOAT's the shortest text of its double, a DECIMAL(p,s)'s rounded half away from zero to s
// places, and one that a DECIMAL(p,s) cannot hold is refused as an overflow, 2616.
void sqlDecimal(sqlite3_context* pCtx, int nArgs, sqlite3_value** apArgs) {
    sqlite3_value* pValue = apArgs[0];
    const int nType = sqlite3_value_type(pValue);
    const bool bFinite = nType == SQLITE_INTEGER ||
                         (nType == SQLITE_FLOAT && std::isfinite(sqlite3_value_double(pValue)));
    const auto type = namedType(nArgs, apArgs);
    const bool bDecimal = !bFinite && type && decimalOf(pValue).has_value();
    // integers (and what an arm of no declared type among them gives) meet as SQLite's numbers,
    // so that the column is typed by what they are
    if ((!bFinite && !bDecimal) || (type && integerWidth(type->uCode) > 0)) {
        sqlite3_result_value(pCtx, pValue);
        return;
    }
    std::string sText = bDecimal
                            ? std::string(reinterpret_cast<const char*>(sqlite3_value_text(pValue)),
                                          static_cast<std::size_t>(sqlite3_value_bytes(pValue)))
                        : nType == SQLITE_INTEGER ? std::to_string(sqlite3_value_int64(pValue))
                                                  : textOf(SqlValue(sqlite3_value_double(pValue)));
    if (type && (type->uCode == 484 || type->uCode == 480)) {
        const auto stored = storedValue(*type, SqlValue(sText), LongStrings::Refuse);
        if (!stored && stored.error().sMessage == kOverflowText) {
            sqlite3_result_error(pCtx, kOverflowText, -1);
            return;
        }
        if (stored) {
            // the double a FLOAT holds; a DECIMAL's value at its scale (a marker's value bound
            // with more places than the type it is given)
            sText = textOf(*stored);
        }
    }
    sqlite3_result_text64(pCtx, sText.data(), sText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void installDecimalArithmetic(sqlite3* pDb) {
    sqlite3_create_window_function(pDb, "sum", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS | SQLITE_SUBTYPE,
                                   nullptr, sumStep, sumFinal, sumValue, sumInverse, nullptr);
    sqlite3_create_window_function(pDb, "avg", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS | SQLITE_SUBTYPE,
                                   nullptr, sumStep, avgFinal, avgValue, sumInverse, nullptr);
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS | SQLITE_SUBTYPE;
    // x op y, and x op y with the width of the integer the operands' types give
    using Function = void (*)(sqlite3_context*, int, sqlite3_value**);
    for (const auto& [sName, pFunction] : std::initializer_list<std::pair<const char*, Function>>{
             {kAddFunction, sqlOperation<Operation::Add>},
             {kSubtractFunction, sqlOperation<Operation::Subtract>},
             {kMultiplyFunction, sqlOperation<Operation::Multiply>},
             {kDivideFunction, sqlOperation<Operation::Divide>},
             {kModuloFunction, sqlOperation<Operation::Modulo>},
             {kModFunction, sqlOperation<Operation::Mod>}}) {
        for (const int nArgs : {2, 3}) {
            sqlite3_create_function_v2(pDb, sName, nArgs, kFlags, nullptr, pFunction, nullptr,
                                       nullptr, nullptr);
        }
    }
    for (const int nArgs : {1, 2}) {
        sqlite3_create_function_v2(pDb, kNegateFunction, nArgs, kFlags, nullptr, sqlNegate,
                                   nullptr, nullptr, nullptr);
    }
    for (const int nArgs : {1, 2}) {
        sqlite3_create_function_v2(pDb, kDecimalFunction, nArgs, kFlags, nullptr, sqlDecimal,
                                   nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(pDb, kRoundFunction, nArgs, kFlags, nullptr, sqlRound, nullptr,
                                   nullptr, nullptr);
    }
    sqlite3_create_function_v2(pDb, kAbsFunction, 1, kFlags, nullptr, sqlAbs, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(pDb, kCeilingFunction, 1, kFlags, nullptr,
                               sqlWhole<Rounding::Ceiling>, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(pDb, kFloorFunction, 1, kFlags, nullptr, sqlWhole<Rounding::Floor>,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(pDb, kTruncFunction, 1, kFlags, nullptr,
                               sqlWhole<Rounding::TowardZero>, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(pDb, kTruncFunction, 2, kFlags, nullptr, sqlTruncPlaces, nullptr,
                               nullptr, nullptr);
}

}  // namespace testdb
