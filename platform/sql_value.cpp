/*
 * Implements the values that pass between a host, the SQL layer and a driver: shared byte slices,
 * batches of rows, and the comparison, naming and printing of a value of any kind. Batches end up
 * as one flat block of values plus the index where each row ends, and are constant from then on.
 * Equality, text form and integer widening each visit the variant and choose a branch by the held
 * type, recursing into a batch's own values.
 */
#include "platform/sql_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace platform::sql {

// ---- Bytes ----------------------------------------------------------------

Bytes::Bytes(std::vector<std::uint8_t> aby)
    : m_pStore(std::make_shared<const std::vector<std::uint8_t>>(std::move(aby))),
      m_uOffset(0),
      m_uSize(m_pStore->size()) {}

// Offset and size are clamped rather than refused. With 10 stored bytes, offset 8 and size 5 give
// the last 2 bytes; offset 12 gives an empty slice at 10. The offset is cut first, so the
// subtraction for the size cannot wrap below zero. A null store counts as zero bytes.
Bytes::Bytes(std::shared_ptr<const std::vector<std::uint8_t>> pStore, std::size_t uOffset,
             std::size_t uSize)
    : m_pStore(std::move(pStore)) {
    const std::size_t uTotal = m_pStore ? m_pStore->size() : 0;
    m_uOffset = std::min(uOffset, uTotal);
    m_uSize = std::min(uSize, uTotal - m_uOffset);
}

void Bytes::assignSlice(const std::shared_ptr<const std::vector<std::uint8_t>>& pStore,
                        std::size_t uOffset, std::size_t uSize) {
    // Assigning a shared pointer touches the owner count even when the target stays the same, so
    // an equal store is left alone and only the slice bounds move.
    if (m_pStore != pStore) {
        m_pStore = pStore;
    }
    const std::size_t uTotal = m_pStore ? m_pStore->size() : 0;
    m_uOffset = std::min(uOffset, uTotal);
    m_uSize = std::min(uSize, uTotal - m_uOffset);
}

Bytes Bytes::copyOf(std::span<const std::uint8_t> aby) {
    return Bytes(std::vector<std::uint8_t>(aby.begin(), aby.end()));
}

Bytes Bytes::copyOf(std::string_view s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// Compares contents, not storage: slices of different stores are equal when their bytes match, and
// a value without a store equals any empty slice.
bool Bytes::operator==(const Bytes& other) const {
    const auto a = span();
    const auto b = other.span();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- Batch ----------------------------------------------------------------

std::size_t Batch::size() const {
    // A default-made batch has no rows object and counts as empty. row() does not test for that,
    // so an index must first be checked against this size.
    return m_pRows ? m_pRows->auRowEnds.size() : 0;
}

// Flattens the rows by moving their values into one block. Rows of 2 and 3 values give row ends 2
// and 5, so row 1 spans indexes 2 to 4; an empty row repeats the end before it. The column and
// byte tallies stay empty, which tells readers to look at the values themselves.
Batch makeBatch(std::vector<std::vector<Value>> aRows) {
    BatchRows rows;
    std::size_t uValues = 0;
    for (const auto& aRow : aRows)
        uValues += aRow.size();
    rows.aValues.reserve(uValues);
    rows.auRowEnds.reserve(aRows.size());
    for (auto& aRow : aRows) {
        std::move(aRow.begin(), aRow.end(), std::back_inserter(rows.aValues));
        rows.auRowEnds.push_back(rows.aValues.size());
    }
    return makeBatchFromRows(std::move(rows));
}

void holdKept(BatchRows& rows) {
    if (!rows.pKeep)
        return;
    for (Value& v : rows.aValues) {
        const TypedPtr* pp = v.get<TypedPtr>();
        // An owner-less pointer to a value counts no owners.
        if (pp != nullptr && *pp && pp->use_count() == 0)
            v = Value(TypedPtr(rows.pKeep, pp->get()));
    }
}

// pKeep moves along with the values, so owner-less typed values stay valid as long as the batch
// does. The row ends are taken as given: they must not decrease or pass the number of values,
// because row() subtracts them unchecked.
Batch makeBatchFromRows(BatchRows rows) {
    return Batch{std::make_shared<const BatchRows>(std::move(rows))};
}

// ---- Value ----------------------------------------------------------------

bool Value::operator==(const Value& other) const {
    // No conversion between kinds takes place: an int32 5 and an int64 5 are unequal. Matching
    // indexes also guarantee that the get_if below is not null.
    if (m_storage.index() != other.m_storage.index()) {
        return false;
    }
    return std::visit(
        [&other](const auto& a) -> bool {
            using T = std::decay_t<decltype(a)>;
            const T& b = *std::get_if<T>(&other.m_storage);
            if constexpr (std::is_same_v<T, std::monostate>) {
                return true;
            } else if constexpr (std::is_same_v<T, Batch>) {
                if (a.size() != b.size()) {
                    return false;
                }
                for (std::size_t i = 0; i < a.size(); ++i) {
                    // Compares row lengths as well as values, through this same operator. What the
                    // maker told of the columns plays no part.
                    if (!std::ranges::equal(a.row(i), b.row(i))) {
                        return false;
                    }
                }
                return true;
            } else if constexpr (std::is_same_v<T, double>) {
                // Compare bit patterns so that a NaN equals itself.
                return std::memcmp(&a, &b, sizeof a) == 0;
            } else {
                return a == b;
            }
        },
        m_storage);
}

std::string kindName(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Int8:
            return "int8";
        case Kind::Int16:
            return "int16";
        case Kind::Int32:
            return "int32";
        case Kind::Int64:
            return "int64";
        case Kind::Uint16:
            return "uint16";
        case Kind::Uint32:
            return "uint32";
        case Kind::Uint64:
            return "uint64";
        case Kind::Float64:
            return "float64";
        case Kind::Text:
            return "text";
        case Kind::Bytes:
            return "bytes";
        case Kind::Typed:
            return "typed";
        case Kind::Batch:
            return "batch";
        case Kind::Uint16List:
            return "uint16 list";
        case Kind::Uint64List:
            return "uint64 list";
    }
    // Reached only for a number that is none of the enumerators.
    return "unknown";
}

std::string kindName(const Value& v) {
    // A typed slot holding a null pointer has no object to ask, so it falls through to the plain
    // name "typed".
    if (const TypedPtr* pp = v.get<TypedPtr>(); pp && *pp) {
        return (*pp)->kindName();
    }
    return kindName(v.kind());
}

std::string formatDouble(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    if (std::isinf(d)) {
        return d > 0 ? "+Inf" : "-Inf";
    }
    // Shortest digits that read back to d; the exponent decides between the
    // plain and the exponent form (plain from 1e-4 up to below 1e21).
    char acSci[64];
    auto rSci = std::to_chars(acSci, acSci + sizeof acSci, d, std::chars_format::scientific);
    const std::string_view sSci(acSci, static_cast<std::size_t>(rSci.ptr - acSci));
    const auto uE = sSci.find('e');
    int nExp = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over:
    // "1.5e+03" is read from "03" and gives 3.
    std::from_chars(sSci.data() + uE + 1 + (sSci[uE + 1] == '+' ? 1 : 0), sSci.data() + sSci.size(),
                    nExp);
    if (nExp < -4 || nExp >= 21) {
        std::string s(sSci.substr(0, uE));
        s += 'e';
        s += nExp < 0 ? '-' : '+';
        const int nAbs = nExp < 0 ? -nExp : nExp;
        // Pads the exponent to two digits, so 0.00001 prints as "1e-05" and 1e21 as "1e+21".
        if (nAbs < 10) {
            s += '0';
        }
        s += std::to_string(nAbs);
        return s;
    }
    // The exponent test above leaves at most 21 digits before the point and few zeros after it, so
    // the buffer cannot run out.
    char acFix[400];
    auto rFix = std::to_chars(acFix, acFix + sizeof acFix, d, std::chars_format::fixed);
    return std::string(acFix, static_cast<std::size_t>(rFix.ptr - acFix));
}

namespace {

// Elements print as numbers, bytes included, since to_string promotes them to integers. An empty
// list gives "[]".
template <class List>
std::string listText(const List& a) {
    std::string s = "[";
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) {
            s += ' ';
        }
        s += std::to_string(a[i]);
    }
    s += ']';
    return s;
}

}  // namespace

std::string toText(const Value& v) {
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "<nil>";
            } else if constexpr (std::is_same_v<T, bool>) {
                // bool is itself an integral type, so it has to be picked out before the integral
                // branch, or true would print as 1.
                return a ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                return formatDouble(a);
            } else if constexpr (std::is_integral_v<T>) {
                // Widening by signedness keeps the value: an int8 of -1 prints as -1, and the
                // largest uint64 does not turn negative.
                return std::to_string(
                    static_cast<
                        std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(a));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return a;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return listText(a.span());
            } else if constexpr (std::is_same_v<T, TypedPtr>) {
                return a ? a->toText() : "<nil>";
            } else if constexpr (std::is_same_v<T, Batch>) {
                std::string s = "[";
                for (std::size_t i = 0; i < a.size(); ++i) {
                    if (i > 0) {
                        s += ' ';
                    }
                    s += '[';
                    const auto& row = a.row(i);
                    for (std::size_t j = 0; j < row.size(); ++j) {
                        if (j > 0) {
                            s += ' ';
                        }
                        // Nested values print as they would alone, with text unquoted: rows (1,
                        // "a") and (2, null) give "[[1 a] [2 <nil>]]".
                        s += toText(row[j]);
                    }
                    s += ']';
                }
                s += ']';
                return s;
            } else {
                return listText(a);
            }
        },
        v.storage());
}

std::optional<std::int64_t> asInt64Bits(const Value& v) {
    return std::visit(
        [](const auto& a) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, bool>) {
                // Tested ahead of the integral branch, so a bool yields nothing instead of 0 or 1.
                return std::nullopt;
            } else if constexpr (std::is_integral_v<T>) {
                // The source type decides the extension: an int8 of -1 stays -1, a uint32 of
                // 4294967295 keeps that value, and a uint64 with all bits set comes out as -1.
                return static_cast<std::int64_t>(a);
            } else {
                return std::nullopt;
            }
        },
        v.storage());
}

}  // namespace platform::sql
