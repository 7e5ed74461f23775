#include "hostapi/HostBuffers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "hostapi/HostFrame.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/QuendralValueBlock.h"
#include "quendralsql/QuendralValueText.h"
#include "quendralsql/QuendralValueTextInline.h"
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

std::string truncatedText(std::size_t uRow, std::size_t uColumn, std::size_t uOffset) {
    return quendralsql::formatText(
        "Bind row %v column %v: the bind value buffer is truncated at byte offset %v", uRow,
        uColumn, uOffset);
}

// The type code of a text item's value: a DATE, TIME or TIMESTAMP text.
std::uint16_t textItemCode(std::uint8_t uLetter) {
    switch (uLetter) {
        case 'U':
            return quendralsql::kTypeDateANSI;
        case 'V':
            return quendralsql::kTypeTime;
        case 'W':
            return quendralsql::kTypeTimeWithTimeZone;
        case 'X':
            return quendralsql::kTypeTimestamp;
        default:  // 'Y'
            return quendralsql::kTypeTimestampWithTimeZone;
    }
}

// The big-endian number of uWidth (4 or 8) bytes at p.
template <class U>
U bigEndianAt(const std::uint8_t* p) {
    U u = 0;
    std::memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::little)
        u = std::byteswap(u);
    return u;
}

// The bytes [pData, pData + uBytes) of the counted item whose count is at
// pItem; false, with pData where the buffer ends first, when they do not fit.
[[gnu::always_inline]] inline bool countedItemAt(const std::uint8_t* pItem,
                                                 const std::uint8_t* pEnd,
                                                 const std::uint8_t*& pData, std::size_t& uBytes) {
    pData = pItem;
    if (pEnd - pItem < 8)
        return false;
    const std::uint64_t uCount = bigEndianAt<std::uint64_t>(pItem);
    pData = pItem + 8;
    if (uCount > static_cast<std::size_t>(pEnd - pData))
        return false;
    uBytes = static_cast<std::size_t>(uCount);
    return true;
}

// The typed value of a typed item (its bytes aby of the host's buffer),
// made in pBlock (made with the first): a number parsed once into its wire
// form there, a date or time text copied there. Items of rows that stay
// together (bBorrow) refer into the block that rows.pKeep holds; those of a
// single row hold it each.
// pItem: the item made, nullptr for a number the block does not take.
[[gnu::always_inline]] inline platform::sql::TypedPtr typedItem(
    std::uint8_t uLetter, std::span<const std::uint8_t> aby,
    std::shared_ptr<quendralsql::QuendralValueBlock>& pBlock, platform::sql::BatchRows& rows,
    bool bBorrow, const quendralsql::QuendralHostValue*& pItem) {
    if (!pBlock) [[unlikely]] {
        pBlock = std::make_shared<quendralsql::QuendralValueBlock>();
        if (bBorrow)
            rows.pKeep = pBlock;
    }
    const auto share = [&](const quendralsql::QuendralHostValue& v) {
        pItem = &v;
        return bBorrow ? quendralsql::borrowValue(v) : quendralsql::shareValue(pBlock, v);
    };
    if (uLetter != 'M')
        return share(pBlock->addText(textItemCode(uLetter), aby));
    const std::string_view s(reinterpret_cast<const char*>(aby.data()), aby.size());
    if (const quendralsql::QuendralHostValue* pNumber = pBlock->addNumber(s))
        return share(*pNumber);
    // A number of more digits, or the text of none: its typed value tells.
    pItem = nullptr;
    return std::make_shared<const QuendralValue>(quendralsql::ParseQuendralValueNumber(s));
}

// The copy of the host's buffer that its byte strings refer into, made at
// the first of them: every other value has bytes of its own (a text its
// string, a typed item the block's), so a buffer without byte strings is
// not copied.
class BufferCopy {
public:
    explicit BufferCopy(std::span<const std::uint8_t> aby) : m_aby(aby) {}

    // The copy's bytes [uOffset, uOffset + uSize) as a value.
    platform::sql::Bytes slice(std::size_t uOffset, std::size_t uSize) {
        if (!m_pCopy)
            m_pCopy = std::make_shared<const std::vector<std::uint8_t>>(m_aby.begin(), m_aby.end());
        return platform::sql::Bytes(m_pCopy, uOffset, uSize);
    }

private:
    std::span<const std::uint8_t> m_aby;
    std::shared_ptr<const std::vector<std::uint8_t>> m_pCopy;
};

// What the decoding of a buffer of rows finds of them (BatchRows' aColumns and
// auRowBytes: the bytes of a row's texts, byte strings and numbers, not of
// its date and time texts), told only when every row has the first row's items and each
// column's present items share one letter, each a value of its letter's
// kind (a number the block does not take is a typed value of another kind).
// Seen item by item as the items are decoded, column after column of a row.
class RowsShape {
public:
    // uColumns: the first row's items, uRows the rows foreseen; no columns
    // tell nothing.
    RowsShape(std::size_t uColumns, std::size_t uRows)
        : m_aSeen(uColumns),
          m_pAt(m_aSeen.data()),
          m_pEnd(m_aSeen.data() + uColumns),
          m_bAlike(uColumns != 0) {
        m_auRowBytes.reserve(uRows);
    }

    // A NULL item.
    [[gnu::always_inline]] void null() { next(); }
    // A present integer or double.
    [[gnu::always_inline]] void fixed(std::uint8_t uLetter) { see(next(), uLetter); }
    // A present text or byte string of uBytes bytes.
    [[gnu::always_inline]] void counted(std::uint8_t uLetter, std::size_t uBytes) {
        add(next(), uLetter, uBytes);
    }
    // A number item of uBytes wire bytes (at most kMaxNumberWireBytes: its
    // length is not seen).
    [[gnu::always_inline]] void number(std::size_t uBytes) {
        see(next(), 'M');
        m_uRowBytes += uBytes;
    }
    // A date or time text item of uBytes bytes: its lengths are seen, its
    // bytes not counted with the row's (a column of them is told without).
    [[gnu::always_inline]] void text(std::uint8_t uLetter, std::size_t uBytes) {
        Seen& s = next();
        see(s, uLetter);
        s.uLongest = std::max(s.uLongest, uBytes);
        s.uLengths |= std::uint64_t{1} << std::min<std::size_t>(uBytes, 63);
    }
    void unlike() { m_bAlike = false; }
    // The end of a row.
    [[gnu::always_inline]] void endRow() {
        if (m_pAt != m_pEnd) [[unlikely]]
            unlike();
        if (m_bAlike)
            m_auRowBytes.push_back(m_uRowBytes);
        m_uRowBytes = 0;
        m_pAt = m_aSeen.data();
    }
    // What was found, into rows: nothing unless every row was alike.
    void tell(platform::sql::BatchRows& rows);

private:
    struct Seen {
        std::uint8_t uLetter = 0;  // 0: no present item yet
        std::size_t uLongest = 0;
        std::uint64_t uLengths = 0;
    };
    // The seen of the item's column: a row longer than the first row's has
    // its items after those seen in a place of their own.
    [[gnu::always_inline]] Seen& next() {
        if (m_pAt == m_pEnd) [[unlikely]] {
            unlike();
            return m_beyond;
        }
        return *m_pAt++;
    }
    [[gnu::always_inline]] void add(Seen& s, std::uint8_t uLetter, std::size_t uBytes) {
        see(s, uLetter);
        s.uLongest = std::max(s.uLongest, uBytes);
        m_uRowBytes += uBytes;
    }
    [[gnu::always_inline]] void see(Seen& s, std::uint8_t uLetter) {
        if (s.uLetter != uLetter) [[unlikely]] {
            if (s.uLetter != 0)
                unlike();
            s.uLetter = uLetter;
        }
    }

    std::vector<Seen> m_aSeen;
    Seen* m_pAt = nullptr;
    Seen* m_pEnd = nullptr;
    Seen m_beyond;
    std::vector<std::size_t> m_auRowBytes;
    std::size_t m_uRowBytes = 0;
    bool m_bAlike = false;
};

void RowsShape::tell(platform::sql::BatchRows& rows) {
    using platform::sql::Kind;
    if (!m_bAlike || m_auRowBytes.size() != rows.auRowEnds.size())
        return;
    rows.aColumns.reserve(m_aSeen.size());
    for (const Seen& s : m_aSeen) {
        platform::sql::BatchColumn col;
        col.uLongest = s.uLongest;
        col.uLengths = s.uLengths;
        switch (s.uLetter) {
            case 0:
                col.kind = Kind::Null;
                break;
            case 'I':
                col.kind = Kind::Int32;
                break;
            case 'L':
                col.kind = Kind::Int64;
                break;
            case 'D':
                col.kind = Kind::Float64;
                break;
            case 'S':
                col.kind = Kind::Text;
                break;
            case 'B':
                col.kind = Kind::Bytes;
                break;
            default:
                col.kind = Kind::Typed;
                col.uTypedCode =
                    s.uLetter == 'M' ? quendralsql::kTypeNumber : textItemCode(s.uLetter);
                break;
        }
        col.bRowBytes = col.kind != Kind::Typed || s.uLetter == 'M';
        rows.aColumns.push_back(col);
    }
    rows.auRowBytes = std::move(m_auRowBytes);
}

// The items and the rows of a buffer, foreseen from its first row (the rows
// of a batch are alike), so that their values are mostly made in place, not
// moved as the rows grow: the first row's items times the rows of its size
// the buffer holds. That is never more than the buffer's bytes, which bound
// the items of any buffer. bMoreRows: a second row begins after the first.
// The look stops where the buffer ends early or holds a letter that is no
// item (the decoding reports it).
struct ItemCount {
    std::size_t uItems = 0;
    std::size_t uRows = 0;
    std::size_t uFirstRowItems = 0;
    bool bMoreRows = false;
};

ItemCount foreseeItems(std::span<const std::uint8_t> a) {
    ItemCount n;
    const std::size_t uSize = a.size();
    std::size_t uItems = 0;
    for (std::size_t u = 0; u < uSize;) {
        std::size_t uItem = 1;
        switch (a[u]) {
            case 'Z': {
                const std::size_t uRowBytes = u + 1;
                n.uRows = uSize / uRowBytes;
                n.uItems = uItems * n.uRows;
                n.uFirstRowItems = uItems;
                n.bMoreRows = uRowBytes < uSize && a[uRowBytes] != 'Z';
                return n;
            }
            case 'N':
                break;
            case 'I':
                uItem = 5;
                break;
            case 'D':
            case 'L':
                uItem = 9;
                break;
            default: {
                if (uSize - u < 9)
                    return n;
                std::uint64_t uCount = 0;
                std::memcpy(&uCount, a.data() + u + 1, 8);
                if constexpr (std::endian::native == std::endian::little)
                    uCount = std::byteswap(uCount);
                if (uCount > uSize - u - 9)
                    return n;
                uItem = 9 + static_cast<std::size_t>(uCount);
                break;
            }
        }
        ++uItems;
        u += uItem;
    }
    return n;
}

}  // namespace

std::expected<platform::sql::BatchRows, std::string> decodeBindRows(
    std::span<const std::uint8_t> aby, std::uint64_t uLog, const platform::ContextPtr& ctx) {
    const ItemCount count = foreseeItems(aby);
    platform::sql::BatchRows rows;
    rows.aValues.reserve(count.uItems);
    rows.auRowEnds.reserve(count.uRows);
    std::shared_ptr<quendralsql::QuendralValueBlock> pBlock;
    // The rows of a batch stay together; a single row's values go their way.
    const bool bBorrow = count.bMoreRows;
    // What a batch's rows are found to be, for their readers.
    RowsShape shape(bBorrow ? count.uFirstRowItems : 0, bBorrow ? count.uRows : 0);
    // Every length is checked against the bytes that remain, so no offset
    // arithmetic can wrap.
    const std::uint8_t* const pBegin = aby.data();
    const std::uint8_t* const pEnd = pBegin + aby.size();
    BufferCopy copy(aby);
    const std::uint8_t* p = pBegin;
    const auto offset = [&](const std::uint8_t* pAt) {
        return static_cast<std::size_t>(pAt - pBegin);
    };
    std::size_t uRowStart = 0;
    // The place of the item, for messages (worked out only for one): its
    // column while it is not yet added.
    const auto uRow = [&] { return rows.auRowEnds.size() + 1; };
    const auto uColumn = [&] { return rows.aValues.size() - uRowStart + 1; };
    const auto truncated = [&](const std::uint8_t* pAt) {
        return std::unexpected(truncatedText(uRow(), uColumn(), offset(pAt)));
    };
    for (;;) {
        if (ctx && ctx->done())
            return rows;
        if (p == pEnd)
            return std::unexpected(truncatedText(rows.auRowEnds.size() + 1, 1, offset(p)));
        if (*p == 'Z') {
            shape.tell(rows);
            return rows;
        }
        for (;;) {
            if (p == pEnd)
                return truncated(p);
            const std::uint8_t uLetter = *p;
            const std::uint8_t* const pItem = p + 1;
            const auto uLeft = static_cast<std::size_t>(pEnd - pItem);
            switch (uLetter) {
                case 'Z':
                    p = pItem;
                    uRowStart = rows.aValues.size();
                    rows.auRowEnds.push_back(uRowStart);
                    shape.endRow();
                    break;
                case 'N':
                    rows.aValues.emplace_back();
                    shape.null();
                    p = pItem;
                    break;
                case 'I':
                    if (uLeft < 4)
                        return truncated(pItem);
                    rows.aValues.emplace_back(
                        static_cast<std::int32_t>(bigEndianAt<std::uint32_t>(pItem)));
                    shape.fixed(uLetter);
                    p = pItem + 4;
                    break;
                case 'D':
                    if (uLeft < 8)
                        return truncated(pItem);
                    rows.aValues.emplace_back(
                        std::bit_cast<double>(bigEndianAt<std::uint64_t>(pItem)));
                    shape.fixed(uLetter);
                    p = pItem + 8;
                    break;
                case 'L':
                    if (uLeft < 8)
                        return truncated(pItem);
                    rows.aValues.emplace_back(
                        static_cast<std::int64_t>(bigEndianAt<std::uint64_t>(pItem)));
                    shape.fixed(uLetter);
                    p = pItem + 8;
                    break;
                case 'S': {
                    const std::uint8_t* pData = nullptr;
                    std::size_t uBytes = 0;
                    if (!countedItemAt(pItem, pEnd, pData, uBytes))
                        return truncated(pData);
                    rows.aValues.emplace_back(
                        std::string_view(reinterpret_cast<const char*>(pData), uBytes));
                    shape.counted(uLetter, uBytes);
                    p = pData + uBytes;
                    break;
                }
                case 'M': {
                    const std::uint8_t* pData = nullptr;
                    std::size_t uBytes = 0;
                    if (!countedItemAt(pItem, pEnd, pData, uBytes))
                        return truncated(pData);
                    const quendralsql::QuendralHostValue* pTyped = nullptr;
                    rows.aValues.emplace_back(
                        typedItem(uLetter, {pData, uBytes}, pBlock, rows, bBorrow, pTyped));
                    if (pTyped != nullptr)
                        shape.number(pTyped->m_uByteCount);
                    else
                        shape.unlike();
                    p = pData + uBytes;
                    break;
                }
                case 'B': {
                    const std::uint8_t* pData = nullptr;
                    std::size_t uBytes = 0;
                    if (!countedItemAt(pItem, pEnd, pData, uBytes))
                        return truncated(pData);
                    rows.aValues.emplace_back(copy.slice(offset(pData), uBytes));
                    shape.counted(uLetter, uBytes);
                    p = pData + uBytes;
                    break;
                }
                case 'U':
                case 'V':
                case 'W':
                case 'X':
                case 'Y': {
                    const std::uint8_t* pData = nullptr;
                    std::size_t uBytes = 0;
                    if (!countedItemAt(pItem, pEnd, pData, uBytes))
                        return truncated(pData);
                    const quendralsql::QuendralHostValue* pTyped = nullptr;
                    rows.aValues.emplace_back(
                        typedItem(uLetter, {pData, uBytes}, pBlock, rows, bBorrow, pTyped));
                    shape.text(uLetter, uBytes);
                    p = pData + uBytes;
                    break;
                }
                default:
                    HOST_DEBUG(uLog,
                               "goCreateRows bind row %v column %v unrecognized bind type %v at "
                               "byte offset %v",
                               uRow(), uColumn(), static_cast<unsigned>(uLetter), offset(p));
                    return std::unexpected(quendralsql::formatText(
                        "Bind row %v column %v unrecognized bind type %v at byte offset %v", uRow(),
                        uColumn(), static_cast<unsigned>(uLetter), offset(p)));
            }
            if (uLetter == 'Z')
                break;
            // The item is added: its column is the one before uColumn().
            if (p == pEnd)
                return std::unexpected(truncatedText(uRow(), uColumn() - 1, offset(p)));
            HOST_DEBUG(uLog, "goCreateRows bind row %v column %v byte offset %v type %v value %v",
                       uRow(), uColumn() - 1, offset(p), static_cast<unsigned>(*p),
                       platform::sql::toText(rows.aValues.back()));
        }
    }
}

std::expected<std::vector<BindRow>, std::string> decodeBindValues(std::span<const std::uint8_t> aby,
                                                                  std::uint64_t uLog) {
    auto rows = decodeBindRows(aby, uLog);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    platform::sql::holdKept(*rows);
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
    return w.room(1 + 9 * (decoder.columnCount() - iColumn - 1) + uRest +
                  quendralsql::kValueTextGrowth * decoder.valueTextColumns());
}

// A DECIMAL, NUMBER or integer DATE field's text (c.bValueText) written at p by hand, when
// it takes at most kValueTextGrowth bytes more than the field (what the row's
// room holds for it). The byte after the item; nullptr, with nothing
// written, when its typed value must tell.
// Most decimals and numbers take their column's short way (its
// RowDecoder::TextWay), the others writeValueText's.
[[gnu::always_inline]] inline std::uint8_t* appendValueTextAt(
    std::uint8_t* p, const quendralsql::RowDecoder::Column& c, quendralsql::ByteView aby) {
    using namespace quendralsql;
    static_assert(kValueTextGrowth >= kShortValueTextRoom);
    char* const pText = reinterpret_cast<char*>(p + 9);
    // A DECIMAL's or NUMBER's text of these ways fits the room
    // (kShortValueTextRoom, kDecimal16TextRoom), and a DECIMAL's letter is a
    // NUMBER's; an integer DATE goes straight to writeValueText.
    static_assert(kValueTextGrowth + 16 >= kDecimal16TextRoom);
    static_assert(textLetter(kTypeDecimal) == textLetter(kTypeNumber));
    // Tested in the order of the ways' uses: an integer DATE's text takes
    // one test, a DECIMAL(n, m) up to 18 digits two.
    using TextWay = RowDecoder::TextWay;
    if (c.textWay != TextWay::General) {
        std::size_t uShort = kNoValueText;
        if (c.textWay == TextWay::Decimal8)
            uShort = writeDecimal8Text(c.uPresentScale, aby.data(), pText);
        else if (c.textWay == TextWay::Number)
            uShort = writeShortNumberText(aby, pText);
        else if (c.textWay == TextWay::Decimal16)
            uShort = writeDecimal16Text(c.uPresentScale, aby.data(), pText);
        else
            uShort = writeShortDecimalText(c.uPresentScale, aby, pText);
        if (uShort != kNoValueText)
            return BufferWriter::letterAndAt(p, textLetter(kTypeDecimal), std::uint64_t{uShort}) +
                   uShort;
    }
    const std::size_t uRoom = aby.size() + kValueTextGrowth;
    const std::size_t uLength = writeValueText(c.uCode, c.uPresentScale, aby, pText, uRoom);
    if (uLength > uRoom)
        return nullptr;
    return BufferWriter::letterAndAt(p, textLetter(c.uCode), std::uint64_t{uLength}) + uLength;
}

}  // namespace

quendralsql::Status appendRecordValues(BufferWriter& w, const quendralsql::RowDecoder& decoder,
                                       quendralsql::ByteView record,
                                       const quendralsql::SharedBytes& pStore) {
    // An item written from its bytes takes at most a letter, a count and the
    // bytes (a NULL one byte), a text written by hand kValueTextGrowth bytes
    // more, so room for that much for every column, the record's bytes and a
    // terminator holds the row; a value written through its typed value may
    // take more, and room for the rest is taken again after it.
    const std::uint8_t* const pRecordEnd = record.data() + record.size();
    std::uint8_t* p = w.room(1 + 9 * decoder.columnCount() + record.size() +
                             quendralsql::kValueTextGrowth * decoder.valueTextColumns());
    auto st = decoder.forEachField(record, [&](std::size_t i,
                                               const quendralsql::RowDecoder::Column& c,
                                               quendralsql::RowDecoder::Field f) {
        // The field's view as two values, which stay in registers; the
        // view itself went to the stack for every field.
        const std::uint8_t* const pField = f.aby.data();
        const std::size_t uField = f.aby.size();
        // A column of a text written by hand has no view of its bytes.
        std::uint8_t* pEnd = nullptr;
        if (!f.bPresent)
            pEnd = BufferWriter::byteAt(p, 'N');
        else if (c.bValueText)
            pEnd = appendValueTextAt(p, c, {pField, uField});
        else
            pEnd = appendViewAt(p, c.nativeKind.value_or(quendralsql::ScanKind::QuendralValue),
                                {pField, uField}, c.uCode);
        p = pEnd != nullptr
                ? pEnd
                : appendThroughTypedValue(w, p, decoder, i, {pField, uField}, pStore, pRecordEnd);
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
