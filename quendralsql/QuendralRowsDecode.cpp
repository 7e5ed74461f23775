/*
 * Turns column metadata into one decoding plan per column, then applies that plan to record after
 * record. The RowDecoder constructor settles layout, length prefix, scales and text way. decode
 * has slice cut the record through forEachField, checks that the record lies in the shared buffer,
 * and only then lets fill point the values at their bytes. holdsWholeRow and debugLogRecordColumns
 * walk records through the same forEachField, so they accept and refuse the same bytes as decoding
 * does.
 */
#include "quendralsql/QuendralRowsDecode.h"

#include "quendralsql/DataTypes.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralValueText.h"
#include "quendralsql/QuendralValueTextInline.h"

namespace quendralsql {

namespace {

using Layout = RowDecoder::Layout;

Layout layoutOf(std::uint16_t uCode) {
    switch (uCode) {
        case kTypeBlob:
        case kTypeClob:
        case kTypeXml:
        case kTypeJson:
            return Layout::InlineLob;
        case kTypeBlobLocator:
        case kTypeClobLocator:
        case kTypeVarbyte:
        case kTypeLongVarbyte:
        case kTypePeriodTimestamp:
        case kTypePeriodTimestampWithTimeZone:
        case kTypeXmlLocator:
        case kTypeJsonLocator:
        case kTypeVarchar:
        case kTypeLongVarchar:
            return Layout::Length16;
        case kTypeNumber:
            return Layout::Length8;
        case kTypeChar:
        case kTypeFloat:
        case kTypeDecimal:
        case kTypeInteger:
        case kTypeSmallint:
        case kTypeBigint:
        case kTypeByte:
        case kTypeDateANSI:
        case kTypeDateInteger:
        case kTypeByteint:
        case kTypePeriodDate:
        case kTypePeriodTime:
        case kTypePeriodTimeWithTimeZone:
            return Layout::Fixed;
        default:
            // Within this range only multiples of 4 are taken as fixed width; another code in
            // between stays Unsupported, which makes forEachField refuse the records of the result
            // set.
            if (uCode >= kTypeTime && uCode <= kTypeIntervalSecond && uCode % 4 == 0)
                return Layout::Fixed;
            return Layout::Unsupported;
    }
}

// forEachField picks its length read from these numbers: 2 reads a u16, 8 a u64, any other nonzero
// prefix a single byte. A new prefix size therefore needs a branch there as well. Unsupported also
// gets 0, but forEachField refuses such a column before using it.
std::uint8_t prefixOf(Layout layout) {
    switch (layout) {
        case Layout::InlineLob:
            return 8;
        case Layout::Length16:
            return 2;
        case Layout::Length8:
            return 1;
        default:
            return 0;
    }
}

bool presentTakesScale(std::uint16_t uCode) {
    return uCode == kTypeDecimal || uCode == kTypePeriodTime ||
           uCode == kTypePeriodTimeWithTimeZone || uCode == kTypePeriodTimestamp ||
           uCode == kTypePeriodTimestampWithTimeZone;
}

// Intervals that end in seconds report the metadata's scale only when NULL; a present one reports
// 0, since presentTakesScale leaves them out.
bool nullTakesScale(std::uint16_t uCode) {
    return presentTakesScale(uCode) || uCode == kTypeIntervalDayToSecond ||
           uCode == kTypeIntervalHourToSecond || uCode == kTypeIntervalMinuteToSecond ||
           uCode == kTypeIntervalSecond;
}

// The way of a value text column's texts (its code, width and scale set).
RowDecoder::TextWay textWayOf(const RowDecoder::Column& c) {
    using TextWay = RowDecoder::TextWay;
    if (c.uCode == kTypeNumber)
        return TextWay::Number;
    if (c.uCode != kTypeDecimal)
        return TextWay::General;
    // A scale above the limit for its width is not an error: the column falls through to
    // ShortDecimal, as do DECIMALs of other widths.
    if (c.uWidth == 8 && c.uPresentScale <= kMaxDecimal8TextScale)
        return TextWay::Decimal8;
    if (c.uWidth == 16 && c.uPresentScale <= kMaxDecimal16TextScale)
        return TextWay::Decimal16;
    return TextWay::ShortDecimal;
}

}  // namespace

Status appendRecordPart(const ErrorOrigin& origin, std::vector<std::uint8_t>& abyRecord,
                        ByteView part, std::size_t uCap) {
    // The part is compared with the cap first so that uCap - part.size() cannot wrap below zero.
    // With a cap of 10 and 7 bytes held, a part of 3 fits exactly (7 > 7 is false), while a part
    // of 4 is refused (7 > 6). A refused part leaves abyRecord as it was.
    if (part.size() > uCap || abyRecord.size() > uCap - part.size())
        return fail(makeDriverError(origin, std::nullopt,
                                    "A row of more than %v bytes is not supported", uCap));
    abyRecord.insert(abyRecord.end(), part.begin(), part.end());
    return ok();
}

// The indicator size rounds up to whole bytes: 8 columns need 1 byte, 9 need (9 + 7) / 8 = 2. An
// unsupported type does not fail construction; it is noted here and reported when a record is
// read.
RowDecoder::RowDecoder(ErrorOrigin origin, std::span<const columnMetadata> aColumns)
    : m_origin(std::move(origin)),
      m_uIndicatorBytes(aColumns.empty() ? 1 : (aColumns.size() + 7) / 8) {
    m_aColumns.reserve(aColumns.size());
    for (std::size_t i = 0; i < aColumns.size(); ++i) {
        const columnMetadata& cm = aColumns[i];
        Column c;
        c.uCode = cm.M_uCookedDataType;
        c.layout = layoutOf(c.uCode);
        c.uPrefix = prefixOf(c.layout);
        c.uPresentScale = presentTakesScale(c.uCode) ? cm.M_uScale : 0;
        c.uNullScale = nullTakesScale(c.uCode) ? cm.M_uScale : 0;
        c.uWidth = cm.M_uByteCount;
        // A NULL reports the metadata's byte count only for types whose type info has no length
        // prefix; the others report 0.
        c.uNullByteCount = dataTypeInfo(c.uCode).uPrefixWidth == 0 ? cm.M_uByteCount : 0;
        c.nativeKind = QuendralValue::nativeViewKind(c.uCode);
        // Keeps the first unsupported column only, which is the one the error message names.
        if (c.layout == Layout::Unsupported && m_nFirstUnsupported < 0)
            m_nFirstUnsupported = static_cast<int>(i);
        c.bValueText = hasValueText(c.uCode);
        // textWayOf reads the code, width and present scale, so it must come after they are set.
        c.textWay = textWayOf(c);
        if (c.bValueText)
            ++m_uValueTextColumns;
        m_aColumns.push_back(c);
    }
}

Status RowDecoder::decode(const SharedBytes& pStore, ByteView record,
                          std::span<QuendralValue> dest) const {
    // A longer dest is allowed; the values past the last column are left untouched.
    if (dest.size() < m_aColumns.size())
        return fail(makeDriverError(m_origin, std::nullopt,
                                    "The row is malformed: %v bytes hold no indicators for %v "
                                    "columns",
                                    record.size(), m_aColumns.size()));
    // A row has few columns; a wide one takes its fields from the heap.
    constexpr std::size_t kStackFields = 64;
    std::array<Field, kStackFields> aOnStack;
    std::vector<Field> aOnHeap;
    std::span<Field> aFields(aOnStack.data(), m_aColumns.size());
    // Exactly 64 columns still fit on the stack; the 65th moves all the fields to the heap.
    if (m_aColumns.size() > kStackFields) {
        aOnHeap.resize(m_aColumns.size());
        aFields = aOnHeap;
    }
    // Every length is checked before the first value is written, so a malformed record leaves dest
    // unchanged.
    if (auto st = slice(record, aFields); !st)
        return st;
    // The values are slices of the store: the record must lie inside it.
    const std::uint8_t* pFirst = pStore ? pStore->data() : nullptr;
    // fill turns each field's address into an offset from the start of the store, which has a
    // meaning only inside that buffer. A null store is refused here too.
    if (pFirst == nullptr || record.data() < pFirst ||
        record.data() + record.size() > pFirst + pStore->size())
        return fail(
            makeDriverError(m_origin, std::nullopt, "The row does not lie in its response buffer"));
    for (std::size_t i = 0; i < aFields.size(); ++i)
        fill(dest[i], i, aFields[i], pStore);
    return ok();
}

// Call only when m_nFirstUnsupported is not -1, as it serves as an index here. The message counts
// columns from 1.
Status RowDecoder::unsupportedColumn() const {
    return fail(makeDriverError(m_origin, std::nullopt, "Column %v unsupported data type %v",
                                m_nFirstUnsupported + 1,
                                m_aColumns[static_cast<std::size_t>(m_nFirstUnsupported)].uCode));
}

Status RowDecoder::noIndicators(std::size_t uRecordBytes) const {
    return fail(makeDriverError(m_origin, std::nullopt,
                                "The row is malformed: %v bytes hold no indicators for %v columns",
                                uRecordBytes, m_aColumns.size()));
}

// uNeed is the prefix alone when even that does not fit, otherwise prefix plus length. A 2-byte
// length of 10 with 5 bytes left gives "needs 12 bytes, 5 remain", because the 5 include the
// prefix.
Status RowDecoder::malformedColumn(std::size_t iColumn, std::uint64_t uNeed,
                                   std::size_t uLeft) const {
    return fail(makeDriverError(m_origin, std::nullopt,
                                "The row is malformed: column %v needs %v bytes, %v remain",
                                iColumn + 1, uNeed, uLeft));
}

// uUsed counts the indicator bytes as well as the columns.
Status RowDecoder::bytesAfterColumns(std::size_t uUsed, std::size_t uRecordBytes) const {
    return fail(makeDriverError(m_origin, std::nullopt,
                                "The row is malformed: its %v columns end after %v of its %v bytes",
                                m_aColumns.size(), uUsed, uRecordBytes));
}

// An unsupported column also gives false, however complete the record is.
bool RowDecoder::holdsWholeRow(ByteView record) const {
    return forEachField(record, [](std::size_t, const Column&, const Field&) {}).has_value();
}

Status RowDecoder::slice(ByteView record, std::span<Field> aFields) const {
    // The callback below writes aFields[i] unchecked, so a span that is too short must stop here.
    // The first two conditions leave unsupported types and short records to forEachField, which
    // reports them itself.
    if (m_nFirstUnsupported < 0 && record.size() >= m_uIndicatorBytes &&
        aFields.size() < m_aColumns.size()) [[unlikely]]
        return noIndicators(record.size());
    return forEachField(record,
                        [&](std::size_t i, const Column&, const Field& f) { aFields[i] = f; });
}

// Values are reused from row to row, so both branches set scale, byte count and bytes; anything
// skipped would show the previous row's state. An empty present value differs from a NULL only
// through m_bPresent, scale and byte count, not through its bytes.
void RowDecoder::fill(QuendralValue& v, std::size_t iColumn, const Field& f,
                      const SharedBytes& pStore) const {
    const Column& c = m_aColumns[iColumn];
    v.m_err.reset();
    v.m_uCookedDataType = c.uCode;
    v.m_bPresent = f.bPresent;
    if (!f.bPresent) {
        v.m_uScale = c.uNullScale;
        v.m_uByteCount = c.uNullByteCount;
        v.m_abyValue = {};
    } else {
        v.m_uScale = c.uPresentScale;
        v.m_uByteCount = 0;
        // The field must lie in *pStore. decode has checked this; a direct caller has to ensure
        // it.
        v.m_abyValue.assignSlice(pStore, static_cast<std::size_t>(f.aby.data() - pStore->data()),
                                 f.aby.size());
    }
}

void debugLogRecordColumns(const RowDecoder& decoder, std::span<const columnMetadata> aColumns,
                           ByteView record) {
    const std::size_t n = decoder.columnCount();
    // The fields lie one after the other behind the indicator bytes.
    std::size_t uNext = n == 0 ? 1 : (n + 7) / 8;
    (void)decoder.forEachField(record, [&](std::size_t i, const RowDecoder::Column& c,
                                           RowDecoder::Field f) {
        // A NULL's field is an empty view without a position, so the start of each column is
        // tracked by hand. With a NULL of 2-byte length 0 followed by a fixed 4-byte column, a
        // 7-byte record starts them at 1 and 3 and logs 6 and 4 remaining bytes. A NULL still
        // takes its fixed width or its counted bytes, except an inline LOB, which takes its 8-byte
        // length field alone. The length reads stay in bounds because forEachField checks a column
        // before handing it over.
        const std::size_t uStart = uNext;
        if (f.bPresent)
            uNext = static_cast<std::size_t>(f.aby.data() - record.data()) + f.aby.size();
        else if (c.uPrefix == 0)
            uNext += c.uWidth;
        else
            uNext += c.uPrefix + (c.uPrefix == 2   ? getU16(record, uStart)
                                  : c.uPrefix == 1 ? record[uStart]
                                                   : 0);
        // Metadata shorter than the decoder's column list logs 0 for byte count and scale.
        const columnMetadata* pm = i < aColumns.size() ? &aColumns[i] : nullptr;
        logMsg("DEBUG", formatText("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v "
                                   "uColumnScale=%v bPresent=%v len(abyColumnValues)=%v",
                                   i, c.uCode, pm ? pm->M_uByteCount : 0, pm ? pm->M_uScale : 0,
                                   f.bPresent, record.size() - uStart));
    });
}

}  // namespace quendralsql
