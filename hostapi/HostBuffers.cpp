#include "hostapi/HostBuffers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "hostapi/HostFrame.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/UtilFormat.h"

namespace hostapi {

using platform::sql::Value;
using quendralsql::QuendralValue;

void BufferWriter::reserveMore(std::size_t n) {
    // Doubling keeps a buffer of many values linear; an item longer than the
    // address space is an allocation failure like any other. (reserve takes
    // the first block, as large as asked.)
    if (n > SIZE_MAX / 2 - m_uSize)
        throw std::bad_alloc();
    const std::size_t uCapacity = std::max({m_uSize + n, 2 * m_uCapacity, std::size_t{256}});
    void* p = std::realloc(m_pby.get(), uCapacity);
    if (!p)
        throw std::bad_alloc();
    (void)m_pby.release();
    m_pby.reset(static_cast<std::uint8_t*>(p));
    m_uCapacity = uCapacity;
}

// ---- bind-value buffer ---------------------------------------------------------------

namespace {

// A forward reader over the copy; every length check compares against the
// bytes that remain, so no offset arithmetic can wrap.
class BindReader {
public:
    explicit BindReader(std::shared_ptr<const std::vector<std::uint8_t>> pCopy)
        : m_pCopy(std::move(pCopy)) {}

    std::size_t offset() const { return m_uOffset; }
    std::size_t remaining() const { return m_pCopy->size() - m_uOffset; }
    bool atEnd() const { return remaining() == 0; }
    std::uint8_t peek() const { return (*m_pCopy)[m_uOffset]; }
    void skip(std::size_t n) { m_uOffset += n; }

    bool readBig(std::size_t uWidth, std::uint64_t& u) {
        if (remaining() < uWidth)
            return false;
        const std::uint8_t* p = m_pCopy->data() + m_uOffset;
        if (uWidth == 8) {
            std::memcpy(&u, p, 8);
            if constexpr (std::endian::native == std::endian::little)
                u = std::byteswap(u);
        } else {
            u = 0;
            for (std::size_t i = 0; i < uWidth; ++i)
                u = (u << 8) | p[i];
        }
        m_uOffset += uWidth;
        return true;
    }

    // The 8-byte count and that many bytes, as a view into the copy.
    bool readCounted(std::size_t& uStart, std::size_t& uCount) {
        std::uint64_t u = 0;
        if (!readBig(8, u) || u > remaining())
            return false;
        uStart = m_uOffset;
        uCount = static_cast<std::size_t>(u);
        m_uOffset += uCount;
        return true;
    }

    const std::shared_ptr<const std::vector<std::uint8_t>>& store() const { return m_pCopy; }
    std::string_view text(std::size_t uStart, std::size_t uCount) const {
        return {reinterpret_cast<const char*>(m_pCopy->data()) + uStart, uCount};
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> m_pCopy;
    std::size_t m_uOffset = 0;
};

std::string truncatedText(std::size_t uRow, std::size_t uColumn, std::size_t uOffset) {
    return quendralsql::formatText(
        "Bind row %v column %v: the bind value buffer is truncated at byte offset %v", uRow,
        uColumn, uOffset);
}

Value typedValue(QuendralValue v) {
    return Value(platform::sql::TypedPtr(std::make_shared<const QuendralValue>(std::move(v))));
}

// Decodes the item whose letter stands at the reader's offset onto the end
// of aValues; false when the buffer ends inside it.
bool decodeItem(BindReader& r, std::uint8_t uLetter, std::vector<Value>& aValues) {
    r.skip(1);
    std::uint64_t u = 0;
    std::size_t uStart = 0;
    std::size_t uCount = 0;
    switch (uLetter) {
        case 'N':
            aValues.emplace_back();
            return true;
        case 'D':
            if (!r.readBig(8, u))
                return false;
            aValues.emplace_back(std::bit_cast<double>(u));
            return true;
        case 'I':
            if (!r.readBig(4, u))
                return false;
            aValues.emplace_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
            return true;
        case 'L':
            if (!r.readBig(8, u))
                return false;
            aValues.emplace_back(static_cast<std::int64_t>(u));
            return true;
        default:
            break;
    }
    if (!r.readCounted(uStart, uCount))
        return false;
    const std::string_view s = r.text(uStart, uCount);
    switch (uLetter) {
        case 'B':
            aValues.emplace_back(platform::sql::Bytes(r.store(), uStart, uCount));
            break;
        case 'S':
            aValues.emplace_back(std::string(s));
            break;
        case 'M':
            aValues.push_back(typedValue(quendralsql::ParseQuendralValueNumber(s)));
            break;
        case 'U':
            aValues.push_back(typedValue(quendralsql::NewQuendralValueDateANSI(s)));
            break;
        case 'V':
            aValues.push_back(typedValue(quendralsql::NewQuendralValueTime(s)));
            break;
        case 'W':
            aValues.push_back(typedValue(quendralsql::NewQuendralValueTimeWithTimeZone(s)));
            break;
        case 'X':
            aValues.push_back(typedValue(quendralsql::NewQuendralValueTimestamp(s)));
            break;
        default:  // 'Y'
            aValues.push_back(typedValue(quendralsql::NewQuendralValueTimestampWithTimeZone(s)));
            break;
    }
    return true;
}

bool isBindLetter(std::uint8_t u) {
    switch (u) {
        case 'B':
        case 'D':
        case 'I':
        case 'L':
        case 'M':
        case 'N':
        case 'S':
        case 'U':
        case 'V':
        case 'W':
        case 'X':
        case 'Y':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::expected<platform::sql::BatchRows, std::string> decodeBindRows(
    std::shared_ptr<const std::vector<std::uint8_t>> pCopy, std::uint64_t uLog,
    const platform::ContextPtr& ctx) {
    BindReader r(std::move(pCopy));
    platform::sql::BatchRows rows;
    std::size_t uRowStart = 0;
    for (;;) {
        if (ctx && ctx->done())
            return rows;
        if (r.atEnd())
            return std::unexpected(truncatedText(rows.auRowEnds.size() + 1, 1, r.offset()));
        if (r.peek() == 'Z')
            return rows;
        for (;;) {
            const std::size_t uRow = rows.auRowEnds.size() + 1;
            const std::size_t uColumn = rows.aValues.size() - uRowStart + 1;
            if (r.atEnd())
                return std::unexpected(truncatedText(uRow, uColumn, r.offset()));
            const std::uint8_t uLetter = r.peek();
            if (uLetter == 'Z') {
                r.skip(1);
                rows.auRowEnds.push_back(rows.aValues.size());
                uRowStart = rows.aValues.size();
                break;
            }
            if (!isBindLetter(uLetter)) {
                HOST_DEBUG(uLog,
                           "goCreateRows bind row %v column %v unrecognized bind type %v at byte "
                           "offset %v",
                           uRow, uColumn, static_cast<unsigned>(uLetter), r.offset());
                return std::unexpected(quendralsql::formatText(
                    "Bind row %v column %v unrecognized bind type %v at byte offset %v", uRow,
                    uColumn, static_cast<unsigned>(uLetter), r.offset()));
            }
            if (!decodeItem(r, uLetter, rows.aValues) || r.atEnd())
                return std::unexpected(truncatedText(uRow, uColumn, r.offset()));
            HOST_DEBUG(uLog, "goCreateRows bind row %v column %v byte offset %v type %v value %v",
                       uRow, uColumn, r.offset(), static_cast<unsigned>(r.peek()),
                       platform::sql::toText(rows.aValues.back()));
        }
    }
}

std::expected<std::vector<BindRow>, std::string> decodeBindValues(
    std::shared_ptr<const std::vector<std::uint8_t>> pCopy, std::uint64_t uLog) {
    auto rows = decodeBindRows(std::move(pCopy), uLog);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    std::vector<BindRow> aRows;
    aRows.reserve(rows->auRowEnds.size());
    auto it = rows->aValues.begin();
    for (const std::size_t uEnd : rows->auRowEnds) {
        const auto itEnd = rows->aValues.begin() + static_cast<std::ptrdiff_t>(uEnd);
        aRows.emplace_back(std::make_move_iterator(it), std::make_move_iterator(itEnd));
        it = itEnd;
    }
    return aRows;
}

// ---- row buffer ------------------------------------------------------------------------

namespace {

// The letter of a text value of the type, by its cooked code: a number, a
// date or time value, or any other text. Looked up in a table, since every
// text field of every row asks.
constexpr std::uint16_t kFirstLetterCode = 484;
constexpr auto kTextLetters = [] {
    std::array<char, 772 - kFirstLetterCode + 1> a{};
    a.fill('S');
    const auto set = [&](std::uint16_t uCode, char c) { a[uCode - kFirstLetterCode] = c; };
    set(484, 'M');
    set(604, 'M');
    set(748, 'U');
    set(752, 'U');
    set(760, 'V');
    set(768, 'W');
    set(764, 'X');
    set(772, 'Y');
    return a;
}();

constexpr char textLetter(std::uint16_t uCookedDataType) {
    const unsigned u = unsigned{uCookedDataType} - kFirstLetterCode;
    return u < kTextLetters.size() ? kTextLetters[u] : 'S';
}

void appendText(BufferWriter& w, std::string_view s, std::uint16_t uCookedDataType) {
    w.serializeCharacterValue(textLetter(uCookedDataType), s);
}

bool appendNative(BufferWriter& w, const Value& v, std::uint16_t uCookedDataType) {
    using platform::sql::Kind;
    switch (v.kind()) {
        case Kind::Null:
            w.serializeNull();
            return true;
        case Kind::Bytes:
            w.serializeBytes(v.get<platform::sql::Bytes>()->span());
            return true;
        case Kind::Float64:
            w.serializeDouble(*v.get<double>());
            return true;
        case Kind::Int8:
            w.serializeInt(*v.get<std::int8_t>());
            return true;
        case Kind::Int16:
            w.serializeInt(*v.get<std::int16_t>());
            return true;
        case Kind::Int32:
            w.serializeInt(*v.get<std::int32_t>());
            return true;
        case Kind::Uint16:
            w.serializeInt(static_cast<std::int32_t>(*v.get<std::uint16_t>()));
            return true;
        case Kind::Int64:
        case Kind::Uint32:
        case Kind::Uint64:
            w.serializeLong(*platform::sql::asInt64Bits(v));
            return true;
        case Kind::Text:
            appendText(w, *v.get<std::string>(), uCookedDataType);
            return true;
        default:
            w.serializeNull();
            return false;
    }
}

}  // namespace

namespace {

// The driver's typed value of v, or nullptr; the exact class is tried first
// (the common case, without a dynamic cast).
const QuendralValue* quendralValueOf(const Value& v) {
    const platform::sql::TypedPtr* pp = v.get<platform::sql::TypedPtr>();
    if (!pp || !*pp)
        return nullptr;
    const auto& typed = **pp;
    if (typeid(typed) == typeid(QuendralValue))
        return static_cast<const QuendralValue*>(pp->get());
    return v.typed<QuendralValue>();
}

}  // namespace

namespace {

// A present value straight from its bytes, when they are its payload as
// they stand (what nativeView gives: text, byte strings, numbers of their
// type's width), written at p, which has room for a letter, a count and the
// bytes. The byte after the item; nullptr, with nothing written, when its
// typed value must tell.
[[gnu::always_inline]] inline std::uint8_t* appendViewAt(std::uint8_t* p,
                                                         quendralsql::ScanKind kind,
                                                         std::span<const std::uint8_t> aby,
                                                         std::uint16_t uCookedDataType) {
    using quendralsql::ScanKind;
    const auto fits = [&](ScanKind k) { return QuendralValue::nativeViewFits(k, aby.size()); };
    switch (kind) {
        case ScanKind::String:
            return BufferWriter::countedAt(p, textLetter(uCookedDataType), aby);
        case ScanKind::ByteSlice:
            return BufferWriter::countedAt(p, 'B', aby);
        case ScanKind::Int8:
            if (!fits(ScanKind::Int8))
                return nullptr;
            return BufferWriter::letterAndAt(
                p, 'I', static_cast<std::uint32_t>(static_cast<std::int8_t>(aby[0])));
        case ScanKind::Int16:
            if (!fits(ScanKind::Int16))
                return nullptr;
            return BufferWriter::letterAndAt(
                p, 'I',
                static_cast<std::uint32_t>(static_cast<std::int16_t>((aby[0] << 8) | aby[1])));
        case ScanKind::Int32:
            if (!fits(ScanKind::Int32))
                return nullptr;
            return BufferWriter::fixedAt<4>(p, 'I', aby.data());
        case ScanKind::Int64:
            if (!fits(ScanKind::Int64))
                return nullptr;
            return BufferWriter::fixedAt<8>(p, 'L', aby.data());
        case ScanKind::Float64:
            if (!fits(ScanKind::Float64))
                return nullptr;
            return BufferWriter::fixedAt<8>(p, 'D', aby.data());
        case ScanKind::QuendralValue:
            break;
    }
    return nullptr;
}

// A typed value encoded straight from its bytes where they are the payload;
// the others through the value AsNativeValue gives.
bool appendQuendralValue(BufferWriter& w, const QuendralValue& q) {
    if (!q.m_bPresent) {
        w.serializeNull();
        return true;
    }
    const auto kind = QuendralValue::nativeViewKind(q.m_uCookedDataType);
    const std::span<const std::uint8_t> aby = q.m_abyValue.span();
    if (kind) {
        if (std::uint8_t* pEnd =
                appendViewAt(w.room(9 + aby.size()), *kind, aby, q.m_uCookedDataType)) {
            w.commit(pEnd);
            return true;
        }
    }
    return appendNative(w, q.AsNativeValue(), q.m_uCookedDataType);
}

}  // namespace

namespace {

// A field whose typed value must tell (appendRecordValues): the row written
// so far, up to p, is committed, the value appended through the writer, and
// room taken again for the columns after iColumn. The place to go on at.
[[gnu::noinline]] std::uint8_t* appendThroughTypedValue(BufferWriter& w, std::uint8_t* p,
                                                        const quendralsql::RowDecoder& decoder,
                                                        std::size_t iColumn,
                                                        quendralsql::ByteView aby,
                                                        const quendralsql::SharedBytes& pStore,
                                                        const std::uint8_t* pRecordEnd) {
    w.commit(p);
    QuendralValue q;
    decoder.fill(q, iColumn, {aby, true}, pStore);
    appendQuendralValue(w, q);
    const auto uRest = static_cast<std::size_t>(pRecordEnd - (aby.data() + aby.size()));
    return w.room(1 + 9 * (decoder.columnCount() - iColumn - 1) + uRest);
}

}  // namespace

quendralsql::Status appendRecordValues(BufferWriter& w, const quendralsql::RowDecoder& decoder,
                                       quendralsql::ByteView record,
                                       const quendralsql::SharedBytes& pStore) {
    // An item written from its bytes takes at most a letter, a count and the
    // bytes (a NULL one byte), so room for that much for every column, the
    // record's bytes and a terminator holds the row; a value written through
    // its typed value may take more, and room for the rest is taken again
    // after it.
    const std::uint8_t* const pRecordEnd = record.data() + record.size();
    std::uint8_t* p = w.room(1 + 9 * decoder.columnCount() + record.size());
    auto st =
        decoder.forEachField(record, [&](std::size_t i, const quendralsql::RowDecoder::Column& c,
                                         quendralsql::RowDecoder::Field f) {
            if (!f.bPresent)
                p = BufferWriter::byteAt(p, 'N');
            else if (std::uint8_t* pEnd = appendViewAt(
                         p, c.nativeKind.value_or(quendralsql::ScanKind::QuendralValue), f.aby,
                         c.uCode))
                p = pEnd;
            else
                p = appendThroughTypedValue(w, p, decoder, i, f.aby, pStore, pRecordEnd);
        });
    w.commit(p);
    return st;
}

bool appendRowValue(BufferWriter& w, const Value& v) {
    if (const auto* pq = quendralValueOf(v))
        return appendQuendralValue(w, *pq);
    return appendNative(w, v, 0);
}

// ---- column-metadata buffer -------------------------------------------------------------

namespace {

bool sameScanType(platform::sql::ScanType t, const quendralsql::ScanType& want) {
    return t != nullptr && t->m_sName != nullptr && want.sName == t->m_sName;
}

std::string codeOfScanName(std::string_view sName) {
    using namespace quendralsql;
    if (sName == T_byteSlice.sName)
        return "b";
    if (sName == T_float64.sName)
        return "d";
    if (sName == T_int8.sName || sName == T_int16.sName || sName == T_int32.sName)
        return "i";
    if (sName == T_int64.sName)
        return "l";
    return "s";
}

}  // namespace

std::string typeCode(const platform::sql::ColumnType& col) {
    const std::string& s = col.m_sDatabaseTypeName;
    if (sameScanType(col.m_scanType, quendralsql::T_QuendralValue)) {
        if (s == "DECIMAL" || s == "NUMBER")
            return "m";
        if (s == "DATE")
            return "u";
        if (s == "TIME")
            return "v";
        if (s == "TIME WITH TIME ZONE")
            return "w";
        if (s == "TIMESTAMP")
            return "x";
        if (s == "TIMESTAMP WITH TIME ZONE")
            return "y";
        return codeOfScanName(quendralsql::NativeTypeFromDatabaseTypeName(s).sName);
    }
    return codeOfScanName(col.m_scanType && col.m_scanType->m_sName ? col.m_scanType->m_sName : "");
}

void appendColumnMetadata(BufferWriter& w, const std::vector<platform::sql::ColumnType>& aCols) {
    for (const auto& col : aCols) {
        w.serializeString(col.m_sName);
        w.serializeString(col.m_sDatabaseTypeName);
        w.serializeString(typeCode(col));
        w.serializeLong(col.m_nLength);
        if (col.m_bHasPrecisionScale) {
            w.serializeLong(col.m_nPrecision);
            w.serializeLong(col.m_nScale);
        } else {
            w.serializeNull();
            w.serializeNull();
        }
        w.serializeBool(col.m_bHasNullable && col.m_bNullable);
    }
    w.serializeTerminator();
}

std::string tooLongBufferText(std::string_view sWhat, std::size_t uBytes) {
    return quendralsql::formatText("The %v of %v bytes exceeds the largest buffer of %v bytes",
                                   sWhat, uBytes, kMaxBufferBytes);
}

}  // namespace hostapi
