// Values and errors of the generic SQL access layer.
//
// A Value is what travels between a host, the layer and a driver: bound
// arguments on the way in, column values on the way out. It is a closed set
// of host kinds plus two open slots that belong to the driver:
//   - a typed value (TypedValue), held type-erased so that a driver can put
//     its own value class there without this layer knowing it;
//   - a batch of rows, one argument that carries many rows of values.
// The unsigned kinds and the unsigned lists exist because drivers report
// unsigned counters in result rows and pass column descriptions as lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::sql {

// A failure of the layer or of a driver: one immutable text. A driver's text
// is handed to the caller exactly as the driver made it.
class Error {
public:
    explicit Error(std::string sText) : m_sText(std::move(sText)) {}
    const std::string& text() const { return m_sText; }
    bool operator==(const Error&) const = default;

private:
    std::string m_sText;
};

using Status = std::expected<void, Error>;

// An immutable byte string that may share its storage with others (a slice
// of a received message, of a host buffer ...). Copies are cheap; copy()
// makes a private copy that shares nothing.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::vector<std::uint8_t> aby);
    // A slice [uOffset, uOffset + uSize) of shared storage. A slice that does
    // not lie inside the storage is cut back to the part that does.
    Bytes(std::shared_ptr<const std::vector<std::uint8_t>> pStore, std::size_t uOffset,
          std::size_t uSize);
    // Makes this value the slice of the storage, as the constructor does; a
    // value that already shares the storage keeps its share (no count
    // changes when a row is decoded again from the same message).
    void assignSlice(const std::shared_ptr<const std::vector<std::uint8_t>>& pStore,
                     std::size_t uOffset, std::size_t uSize);
    static Bytes copyOf(std::span<const std::uint8_t> aby);
    static Bytes copyOf(std::string_view s);

    // Inline: typed values' bytes are read for every value of a batch.
    std::span<const std::uint8_t> span() const {
        if (!m_pStore)
            return {};
        return std::span<const std::uint8_t>(m_pStore->data() + m_uOffset, m_uSize);
    }
    const std::uint8_t* data() const { return span().data(); }
    std::size_t size() const { return m_uSize; }
    bool empty() const { return m_uSize == 0; }
    Bytes copy() const { return copyOf(span()); }
    // Whether two values share storage (a test of the no-copy paths).
    bool sharesStorageWith(const Bytes& other) const {
        return m_pStore != nullptr && m_pStore == other.m_pStore;
    }

    bool operator==(const Bytes& other) const;

private:
    std::shared_ptr<const std::vector<std::uint8_t>> m_pStore;
    std::size_t m_uOffset = 0;
    std::size_t m_uSize = 0;
};

// The driver's own value kind. The layer never looks inside; it only asks for
// a kind name and a text form (for messages and log lines).
class TypedValue {
public:
    virtual ~TypedValue() = default;
    virtual std::string kindName() const { return "TypedValue"; }
    virtual std::string toText() const { return {}; }
};
using TypedPtr = std::shared_ptr<const TypedValue>;

class Value;
enum class Kind;

// What the maker of a batch's rows found of one column as it made them, so
// that a reader need not look at each of its values again: the kind of its
// present values (Null when none is present), for typed values the type code
// the maker gives every one of them, the most bytes of one of its texts,
// byte strings or typed values, and the lengths its typed values take (bit n
// set for a value of n bytes, bit 63 for one of 63 bytes or more). A typed
// value's bytes are counted as its maker counts them; where the code of a
// maker's typed values bounds their length, it may leave both out (0).
// bRowBytes: the column's bytes are among each row's (BatchRows::auRowBytes).
struct BatchColumn {
    Kind kind{};
    std::uint16_t uTypedCode = 0;
    std::size_t uLongest = 0;
    std::uint64_t uLengths = 0;
    bool bRowBytes = false;
};

// The values of a batch's rows one after the other, and where each row ends
// (rows may differ in their value count: the driver refuses such a batch).
//
// A typed value of the rows may refer into pKeep without holding it (a
// TypedPtr with no owner, see holdKept): such values are read where they
// stand while the rows live, so that many of them cost no count of owners
// each. A value taken out of the rows is made to hold pKeep first.
//
// The maker may tell what it found of the rows as it made them: each
// column's values (aColumns; every row then has one value a column, and the
// present values of a column are all of its kind and typed code), and the
// bytes of each row's values of the columns told with bRowBytes (auRowBytes,
// as BatchColumn counts them). Both are empty when it does not: a reader
// then looks at the values.
struct BatchRows {
    std::shared_ptr<const void> pKeep;
    std::vector<Value> aValues;
    std::vector<std::size_t> auRowEnds;
    std::vector<BatchColumn> aColumns;
    std::vector<std::size_t> auRowBytes;
};
// Makes every typed value of rows that refers into rows.pKeep without
// holding it hold it: values that may then leave the rows.
void holdKept(BatchRows& rows);
// One argument holding many rows; shared and immutable once built. The rows
// lie in one block, so that a batch of many rows costs no allocation a row.
struct Batch {
    std::shared_ptr<const BatchRows> m_pRows;
    std::size_t size() const;
    std::span<const Value> row(std::size_t i) const;
    // What the rows' maker told of them (BatchRows): empty, or one column
    // each and one count of bytes a row.
    std::span<const BatchColumn> columns() const {
        return m_pRows ? std::span<const BatchColumn>(m_pRows->aColumns)
                       : std::span<const BatchColumn>();
    }
    std::span<const std::size_t> rowBytes() const {
        return m_pRows ? std::span<const std::size_t>(m_pRows->auRowBytes)
                       : std::span<const std::size_t>();
    }
};
Batch makeBatch(std::vector<std::vector<Value>> aRows);
Batch makeBatchFromRows(BatchRows rows);

using U16List = std::vector<std::uint16_t>;
using U64List = std::vector<std::uint64_t>;

enum class Kind {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint16,
    Uint32,
    Uint64,
    Float64,
    Text,
    Bytes,
    Typed,
    Batch,
    Uint16List,
    Uint64List,
};

class Value {
public:
    // The alternatives are in the order of Kind.
    using Storage = std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t,
                                 std::int64_t, std::uint16_t, std::uint32_t, std::uint64_t, double,
                                 std::string, Bytes, TypedPtr, Batch, U16List, U64List>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_storage(b) {}
    Value(std::int8_t n) : m_storage(n) {}
    Value(std::int16_t n) : m_storage(n) {}
    Value(std::int32_t n) : m_storage(n) {}
    Value(std::int64_t n) : m_storage(n) {}
    Value(std::uint16_t u) : m_storage(u) {}
    Value(std::uint32_t u) : m_storage(u) {}
    Value(std::uint64_t u) : m_storage(u) {}
    Value(double d) : m_storage(d) {}
    Value(std::string s) : m_storage(std::move(s)) {}
    // The text made where the value keeps it, not moved there.
    Value(std::string_view s) : m_storage(std::in_place_type<std::string>, s) {}
    Value(const char* s) : m_storage(std::string(s ? s : "")) {}
    Value(Bytes aby) : m_storage(std::move(aby)) {}
    Value(TypedPtr p) : m_storage(std::move(p)) {}
    Value(Batch batch) : m_storage(std::move(batch)) {}
    Value(U16List au) : m_storage(std::move(au)) {}
    Value(U64List au) : m_storage(std::move(au)) {}

    Kind kind() const { return static_cast<Kind>(m_storage.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    const Storage& storage() const { return m_storage; }

    // The alternative T, or nullptr when the value holds another kind.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&m_storage);
    }
    // The driver's typed value as its own class, or nullptr.
    template <class T>
    const T* typed() const {
        const TypedPtr* pp = get<TypedPtr>();
        return pp && *pp ? dynamic_cast<const T*>(pp->get()) : nullptr;
    }

    // Values are equal when they hold the same kind and equal contents; typed
    // values are equal when they are the same object.
    bool operator==(const Value& other) const;

private:
    Storage m_storage;
};

// Inline: bulk rows are read by index, a call a row.
inline std::span<const Value> Batch::row(std::size_t i) const {
    const std::size_t uStart = i == 0 ? 0 : m_pRows->auRowEnds[i - 1];
    return std::span<const Value>(m_pRows->aValues).subspan(uStart, m_pRows->auRowEnds[i] - uStart);
}

// The name of the value's kind, for messages ("int32", "text", ...); a typed
// value answers with its own kindName().
std::string kindName(const Value& v);
std::string kindName(Kind k);

// The default text form of a value, as log lines and messages print it:
// "<nil>" for no value, numbers in decimal (doubles in their shortest form
// that reads back to the same number), text as it is, byte strings and lists
// as "[1 2 3]", a batch as its rows, a typed value as its toText().
std::string toText(const Value& v);
std::string formatDouble(double d);

// Integer widening as host buffers need it: every integer kind as 64 bits
// (signed kinds sign-extended, unsigned kinds zero-extended, uint64 as its
// bit pattern); nothing for other kinds.
std::optional<std::int64_t> asInt64Bits(const Value& v);

}  // namespace platform::sql
