#include "testdb/DecimalSum.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "testdb/StoredValue.h"
#include "testdb/Types.h"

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

// The running sum; SQLite hands it over zeroed.
struct SumState {
    std::int64_t m_nCount;
    std::int64_t m_nInteger;  // the sum of integers while it fits
    double m_dSum;            // the sum in doubles, as SQLite keeps it
    __int128 m_nExact;        // the exact sum, unscaled at m_nScale
    int m_nScale;
    bool m_bApprox;    // a float, or a text that is no plain number: the sum is the double
    bool m_bOverflow;  // the integers went past 64 bits
    bool m_bDecimal;   // a decimal text was added
    bool m_bTooLong;   // the exact sum went past 38 digits
};

const ColumnType& anyNumber() {
    static const ColumnType s_type = *parseDeclaredType("NUMBER");
    return s_type;
}

// The exact sum brought to scale nScale (never lowered); false past 38 digits.
bool raiseScale(SumState& s, int nScale) {
    if (nScale <= s.m_nScale) {
        return true;
    }
    const __int128 nFactor = powerOfTen(nScale - s.m_nScale);
    if (s.m_nExact > kLargest / nFactor || s.m_nExact < -kLargest / nFactor) {
        return false;
    }
    s.m_nExact *= nFactor;
    s.m_nScale = nScale;
    return true;
}

// Adds (nSign 1) or takes away (-1) n at scale nScale from the exact sum.
void addExact(SumState& s, __int128 n, int nScale, int nSign) {
    if (s.m_bTooLong || !raiseScale(s, nScale)) {
        s.m_bTooLong = true;
        return;
    }
    const __int128 nScaled = n * powerOfTen(s.m_nScale - nScale);
    s.m_nExact += nSign * nScaled;
    s.m_bTooLong = s.m_nExact > kLargest || s.m_nExact < -kLargest;
}

// A value into the sum (nSign 1) or out of it (-1, a window's row that leaves it).
void account(sqlite3_context* pCtx, sqlite3_value* pValue, int nSign) {
    auto* pState = static_cast<SumState*>(sqlite3_aggregate_context(pCtx, sizeof(SumState)));
    if (pState == nullptr) {
        sqlite3_result_error_nomem(pCtx);
        return;
    }
    SumState& s = *pState;
    if (sqlite3_value_type(pValue) == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(pValue));
        const std::string sText(p, static_cast<std::size_t>(sqlite3_value_bytes(pValue)));
        const bool bPlain = sText.find_first_not_of("+-.0123456789") == std::string::npos;
        if (const auto n = columnNumber(anyNumber(), SqlValue(sText)); n && bPlain) {
            s.m_nCount += nSign;
            s.m_bDecimal = true;
            s.m_dSum += nSign * sqlite3_value_double(pValue);
            addExact(s, n->m_n, n->m_nScale, nSign);
            return;
        }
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

// The exact sum as SQLite compares numbers by value: an integer or a double where one holds
// it exactly (its shortest text is the sum's digits), else its decimal text.
void resultExact(sqlite3_context* pCtx, const SumState& s) {
    if (s.m_bTooLong) {
        sqlite3_result_error(pCtx, kOverflowText, -1);
        return;
    }
    auto stored = storedValue(anyNumber(), SqlValue(formatScaled(s.m_nExact, s.m_nScale)),
                              LongStrings::Refuse);
    if (!stored) {
        sqlite3_result_error(pCtx, stored.error().sMessage.c_str(), -1);
        return;
    }
    const std::string sText = textOf(*stored);
    const auto n = columnNumber(anyNumber(), *stored);
    if (n && n->m_nScale == 0 && n->m_n >= std::numeric_limits<std::int64_t>::min() &&
        n->m_n <= std::numeric_limits<std::int64_t>::max()) {
        sqlite3_result_int64(pCtx, static_cast<std::int64_t>(n->m_n));
        return;
    }
    const double d = std::strtod(sText.c_str(), nullptr);
    if (textOf(SqlValue(d)) == sText) {
        sqlite3_result_double(pCtx, d);
        return;
    }
    sqlite3_result_text64(pCtx, sText.data(), sText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void sumValue(sqlite3_context* pCtx) {
    const auto* pState = static_cast<const SumState*>(sqlite3_aggregate_context(pCtx, 0));
    if (pState == nullptr || pState->m_nCount <= 0) {
        sqlite3_result_null(pCtx);
    } else if (pState->m_bApprox) {
        sqlite3_result_double(pCtx, pState->m_dSum);
    } else if (pState->m_bDecimal) {
        resultExact(pCtx, *pState);
    } else if (pState->m_bOverflow) {
        sqlite3_result_error(pCtx, "integer overflow", -1);
    } else {
        sqlite3_result_int64(pCtx, pState->m_nInteger);
    }
}

}  // namespace

void installDecimalSum(sqlite3* pDb) {
    sqlite3_create_window_function(pDb, "sum", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                   sumStep, sumValue, sumValue, sumInverse, nullptr);
}

}  // namespace testdb
