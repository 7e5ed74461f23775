// Batches whose rows are written straight from the host values (and the
// records of a CSV file from their fields): the same description and the
// same request bytes as the rows converted value by value, also for the
// numbered rows of a bulk load, and every batch that needs a conversion left
// to the general way.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "quendralsql/BulkFillManagerBaseCasts.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileCSVCodec.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/QuendralValueBlock.h"
#include "quendralsql/WireProtocol.h"
#include "support/BindFixture.h"
#include "support/DataParcelBytes.h"

using namespace quendralsql;
namespace sql = platform::sql;

namespace {

using Rows = std::vector<std::vector<sql::Value>>;

// The data parcels (and end parcels in LOB mode) of the rows with the
// indexes auRows as the general way writes them, each row followed by its
// row number (nFirstRowNumber plus its index) when nFirstRowNumber is given.
Bytes generalParcels(const std::vector<QuendralRow>& aRows, std::span<const std::uint32_t> auRows,
                     bool bUseLOB, std::optional<std::int32_t> nFirstRowNumber) {
    Bytes out;
    for (const std::uint32_t r : auRows) {
        QuendralRow row = aRows[r];
        if (nFirstRowNumber)
            row.push_back(rowNumberValue(*nFirstRowNumber + static_cast<std::int32_t>(r)));
        const Bytes data = composeDataParcel(bUseLOB, row);
        EXPECT_EQ(data.size() + (bUseLOB ? kShortParcelHeaderLength : 0),
                  dataParcelLength(bUseLOB, row));
        out.insert(out.end(), data.begin(), data.end());
        if (bUseLOB) {
            const Bytes end = makeParcel(PCLENDMULTIPARTINDICDATA, {});
            out.insert(out.end(), end.begin(), end.end());
        }
    }
    return out;
}

Bytes directParcels(const DataParcelSource& source) {
    return testsupport::dataParcelBytes(source);
}

std::vector<std::uint32_t> allRows(std::size_t n) {
    std::vector<std::uint32_t> a(n);
    for (std::uint32_t i = 0; i < n; ++i)
        a[i] = i;
    return a;
}

// The shares of n rows a bulk load deals: all of them, every other one from
// the second on (a session's share of a round-robin dealing), and all of
// them backwards.
std::vector<std::vector<std::uint32_t>> bulkShares(std::size_t n) {
    std::vector<std::vector<std::uint32_t>> a = {allRows(n), {}, allRows(n)};
    for (std::uint32_t i = 1; i < n; i += 2)
        a[1].push_back(i);
    std::reverse(a[2].begin(), a[2].end());
    return a;
}

}  // namespace

TEST(DirectBatch, SameDescriptionAndBytesAsTheConvertedRows) {
    const std::string sLong(300, 'x');  // a body over the short parcel form
    const sql::Bytes abyInline(std::vector<std::uint8_t>(kMaxInlineVarbyteBytes, 0x5A));
    struct Case {
        const char* sWhat;
        Rows aRows;
    };
    const std::vector<Case> aCases = {
        {"integer and text",
         {{sql::Value(std::int32_t{1}), sql::Value(std::string("row-7919"))},
          {sql::Value(std::int32_t{-2}), sql::Value(std::string("b"))}}},
        {"nulls among values and a column of nulls",
         {{sql::Value(), sql::Value(std::string("abc")), sql::Value()},
          {sql::Value(std::int64_t{1} << 40), sql::Value(), sql::Value()},
          {sql::Value(std::int64_t{-5}), sql::Value(std::string("")), sql::Value()}}},
        {"doubles and byte strings",
         {{sql::Value(2.5), sql::Value(sql::Bytes(std::vector<std::uint8_t>{0, 1, 2}))},
          {sql::Value(-0.0), sql::Value(sql::Bytes(std::vector<std::uint8_t>{}))}}},
        {"small integers",
         {{sql::Value(std::int8_t{-1}), sql::Value(std::int16_t{-300})},
          {sql::Value(std::int8_t{127}), sql::Value(std::int16_t{32767})}}},
        {"integers of every width at their limits, and NULLs of each",
         {{sql::Value(std::int8_t{-128}), sql::Value(std::int16_t{-32768}),
           sql::Value(std::numeric_limits<std::int32_t>::min()),
           sql::Value(std::numeric_limits<std::int64_t>::min()), sql::Value(-1.5e300)},
          {sql::Value(), sql::Value(), sql::Value(), sql::Value(), sql::Value()},
          {sql::Value(std::int8_t{127}), sql::Value(std::int16_t{32767}),
           sql::Value(std::numeric_limits<std::int32_t>::max()),
           sql::Value(std::numeric_limits<std::int64_t>::max()), sql::Value(0.0)}}},
        {"a long row and nine columns",
         {{sql::Value(std::string(sLong)), sql::Value(std::int32_t{1}), sql::Value(),
           sql::Value(std::int32_t{3}), sql::Value(std::int32_t{4}), sql::Value(std::int32_t{5}),
           sql::Value(std::int32_t{6}), sql::Value(std::int32_t{7}), sql::Value()},
          {sql::Value(std::string("short")), sql::Value(), sql::Value(std::int32_t{2}),
           sql::Value(std::int32_t{3}), sql::Value(std::int32_t{4}), sql::Value(std::int32_t{5}),
           sql::Value(std::int32_t{6}), sql::Value(std::int32_t{7}), sql::Value()}}},
        // Row 1's parcel is over 65,535 bytes (the long form); row 2's
        // fills the short form to its last byte without its row number.
        {"texts and byte strings at the inline limits: long parcels",
         {{sql::Value(std::string(kMaxInlineTextBytes, 'a')), sql::Value(abyInline),
           sql::Value(std::string("t"))},
          {sql::Value(std::string(kMaxInlineTextBytes, 'b')),
           sql::Value(sql::Bytes(std::vector<std::uint8_t>(
               kMaxShortParcelLength - 4 - 1 - (2 + kMaxInlineTextBytes) - 2 - 2, 0x11))),
           sql::Value()},
          {sql::Value(std::string()), sql::Value(sql::Bytes(std::vector<std::uint8_t>{7})),
           sql::Value(std::string("c"))}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        qsqltest::BindFixture f;
        const sql::Batch batch = sql::makeBatch(c.aRows);
        const auto direct = directBatchMetadata(f.ctx, batch);
        ASSERT_TRUE(direct.has_value());
        auto general = validateBatchValues(f.ctx, c.aRows);
        ASSERT_TRUE(general.has_value()) << general.error().text();
        EXPECT_EQ(*direct, general->aMetadata);
        for (const bool bUseLOB : {false, true}) {
            SCOPED_TRACE(bUseLOB ? "LOB mode" : "plain");
            const auto auAll = allRows(batch.size());
            const DirectRowsSource all(batch, *direct, bUseLOB, 0, batch.size());
            EXPECT_EQ(directParcels(all), generalParcels(general->aRows, auAll, bUseLOB, {}));
            // A segment of the rows after the first.
            const DirectRowsSource tail(batch, *direct, bUseLOB, 1, batch.size() - 1);
            EXPECT_EQ(directParcels(tail),
                      generalParcels(general->aRows, std::span(auAll).subspan(1), bUseLOB, {}));
            // The same segment with the lengths the whole batch's source
            // worked out once.
            const std::vector<std::size_t> auLengths = all.parcelLengths();
            const DirectRowsSource known(batch, *direct, bUseLOB, 1, batch.size() - 1,
                                         std::span(auLengths).subspan(1));
            EXPECT_EQ(directParcels(known), directParcels(tail));
            // A bulk load's rows, each with its row number: the host values
            // as they stand, and the rows converted.
            for (const auto& auShare : bulkShares(batch.size())) {
                SCOPED_TRACE(::testing::PrintToString(auShare));
                const Bytes expected = generalParcels(general->aRows, auShare, bUseLOB, 41);
                const DirectRowsSource numbered(batch, *direct, bUseLOB, auShare, 41);
                EXPECT_EQ(directParcels(numbered), expected);
                std::vector<QuendralRow> aNumbered = general->aRows;
                for (std::size_t r = 0; r < aNumbered.size(); ++r)
                    aNumbered[r].push_back(rowNumberValue(41 + static_cast<std::int32_t>(r)));
                EXPECT_EQ(directParcels(TypedRowsSource(aNumbered, auShare, bUseLOB)), expected);
            }
        }
    }
}

// The records of a CSV file as a bulk load sends them: the same bytes as
// their bind rows with the row number appended, through the general
// composer.
TEST(DirectBatch, CsvRecordsAsTheirBindRowsWithRowNumbers) {
    struct Case {
        const char* sWhat;
        std::string sFile;
    };
    const std::string sBig(40000, 'q');
    const std::vector<Case> aCases = {
        {"texts, empty texts and NULLs", "h1,h2,h3\na,,\"\"\n,bc,d\n\"x,y\",z,\n"},
        {"eight fields and a ninth for the row number",
         "a,b,c,d,e,f,g,h\n1,2,3,4,5,6,7,8\n,,,,,,,\n"},
        {"fields past the inline limit: long parcels",
         "a,b,c\n" + sBig + ",," + sBig + "\n" + sBig + "," + sBig + ",s\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        CsvMemorySource src(c.sFile);
        CsvRecordReader reader(src, "rows.csv", ",", "\"");
        CsvSegment seg = reader.getBatchSegment(0, true);
        ASSERT_FALSE(seg.err) << seg.err->text();
        ASSERT_GE(seg.aRecords.size(), 2u);
        std::vector<QuendralRow> aRows;
        for (const CsvRecordView rec : seg.aRecords)
            aRows.push_back(csvBindRow(rec));
        for (const bool bUseLOB : {false, true}) {
            SCOPED_TRACE(bUseLOB ? "LOB mode" : "plain");
            for (const auto& auShare : bulkShares(seg.aRecords.size())) {
                SCOPED_TRACE(::testing::PrintToString(auShare));
                const CsvRowsSource source(seg.aRecords, auShare, bUseLOB, 7);
                EXPECT_EQ(directParcels(source), generalParcels(aRows, auShare, bUseLOB, 7));
            }
        }
    }
}

// The types of the host kinds that travel as they stand: a column of NULLs
// described with one of them is written as the converted NULLs of the type
// are; so are those of the types the host's typed values travel as (NUMBER
// with its 1-byte prefix, the fixed-width texts), which host kinds are not.
TEST(DirectBatch, NullsOfTheDirectTypesAreWrittenAsTheConvertedOnes) {
    const auto written = [](std::uint16_t uCode) {
        const QuendralValue null = newQuendralBoundNull(uCode, 0, 0, 0, 0);
        bindMetadata bm;
        bm.m_uCookedDataType = uCode;
        bm.m_uNullableDataType = static_cast<std::uint16_t>(uCode | 1);
        bm.m_uByteCount = null.m_uByteCount;
        const sql::Batch batch = sql::makeBatch(Rows{{sql::Value()}, {sql::Value()}});
        const std::vector<std::uint32_t> auRows = allRows(2);
        const DirectRowsSource source(batch, std::span<const bindMetadata>(&bm, 1), false, auRows,
                                      5);
        const std::vector<QuendralRow> aRows = {{null}, {null}};
        return std::pair(directParcels(source), generalParcels(aRows, auRows, false, 5));
    };
    std::vector<std::uint16_t> auDirect;
    for (const DataTypeRow& row : dataTypeTable()) {
        if (!isDirectBatchType(row.uCode))
            continue;
        SCOPED_TRACE(row.uCode);
        auDirect.push_back(row.uCode);
        const auto [abyDirect, abyGeneral] = written(row.uCode);
        EXPECT_EQ(abyDirect, abyGeneral);
    }
    EXPECT_EQ(auDirect,
              (std::vector<std::uint16_t>{kTypeVarchar, kTypeFloat, kTypeInteger, kTypeSmallint,
                                          kTypeBigint, kTypeVarbyte, kTypeByteint}));
    for (const std::uint16_t uCode : {kTypeNumber, kTypeDateANSI, kTypeTime, kTypeTimestamp,
                                      kTypeTimeWithTimeZone, kTypeTimestampWithTimeZone}) {
        SCOPED_TRACE(uCode);
        EXPECT_FALSE(isDirectBatchType(uCode));
        const auto [abyDirect, abyGeneral] = written(uCode);
        EXPECT_EQ(abyDirect, abyGeneral);
    }
}

TEST(DirectBatch, BatchesThatNeedConvertingGoTheGeneralWay) {
    const auto typed = [] {
        QuendralValue v;
        v.m_bPresent = true;
        v.m_uCookedDataType = kTypeInteger;
        v.m_abyValue = sql::Bytes(std::vector<std::uint8_t>{0, 0, 0, 1});
        return sql::Value(sql::TypedPtr(std::make_shared<const QuendralValue>(v)));
    };
    struct Case {
        const char* sWhat;
        Rows aRows;
    };
    const std::vector<Case> aCases = {
        {"no rows", {}},
        {"no values", {{}}},
        {"rows of different lengths",
         {{sql::Value(std::int32_t{1})}, {sql::Value(std::int32_t{1}), sql::Value()}}},
        {"a column of two integer kinds",
         {{sql::Value(std::int32_t{1})}, {sql::Value(std::int64_t{2})}}},
        {"a column of text and integers",
         {{sql::Value(std::string("1"))}, {sql::Value(std::int32_t{2})}}},
        {"a text over the inline limit", {{sql::Value(std::string(kMaxInlineTextBytes + 1, 'a'))}}},
        {"a byte string over the inline limit",
         {{sql::Value(sql::Bytes(std::vector<std::uint8_t>(kMaxInlineVarbyteBytes + 1)))}}},
        {"a boolean", {{sql::Value(true)}}},
        {"a typed value", {{typed()}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        qsqltest::BindFixture f;
        EXPECT_FALSE(directBatchMetadata(f.ctx, sql::makeBatch(c.aRows)).has_value());
    }
    // Escape-declared parameter types are converted.
    qsqltest::BindFixture f;
    f.mapDeclared[1] = escParamDataTypeMetadata{kTypeInteger, 0, 4, 0, 0};
    EXPECT_FALSE(directBatchMetadata(f.ctx, sql::makeBatch(Rows{{sql::Value(std::int32_t{1})}}))
                     .has_value());
}

namespace {

// The host's typed items as its bind buffer gives them: made in a block, a
// number parsed into its wire form, a text copied.
class HostValues {
public:
    sql::Value number(std::string_view s) {
        const auto pBlock = std::make_shared<QuendralValueBlock>();
        if (const QuendralHostValue* p = pBlock->addNumber(s))
            return sql::Value(shareValue(pBlock, *p));
        return sql::Value(
            sql::TypedPtr(std::make_shared<const QuendralValue>(ParseQuendralValueNumber(s))));
    }
    sql::Value text(std::uint16_t uCode, std::string_view s) {
        const auto pBlock = std::make_shared<QuendralValueBlock>();
        return sql::Value(shareValue(
            pBlock,
            pBlock->addText(uCode, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()})));
    }
    sql::Value date(std::string_view s) { return text(kTypeDateANSI, s); }
    sql::Value timestamp(std::string_view s) { return text(kTypeTimestamp, s); }
};

// The direct rows of the batch against the general way's: the same
// description, and the same parcels in both LOB modes, for a segment and for
// a bulk load's shares.
void expectSameAsGeneral(const Rows& aRows, bool bWantSIP) {
    qsqltest::BindFixture f;
    f.ctx.bWantSIP = bWantSIP;
    const sql::Batch batch = sql::makeBatch(aRows);
    const auto direct = directBatchMetadata(f.ctx, batch);
    ASSERT_TRUE(direct.has_value());
    auto general = validateBatchValues(f.ctx, aRows);
    ASSERT_TRUE(general.has_value()) << general.error().text();
    EXPECT_EQ(*direct, general->aMetadata);
    for (const bool bUseLOB : {false, true}) {
        SCOPED_TRACE(bUseLOB ? "LOB mode" : "plain");
        const auto auAll = allRows(batch.size());
        EXPECT_EQ(directParcels(DirectRowsSource(batch, *direct, bUseLOB, 0, batch.size())),
                  generalParcels(general->aRows, auAll, bUseLOB, {}));
        EXPECT_EQ(directParcels(DirectRowsSource(batch, *direct, bUseLOB, 1, batch.size() - 1)),
                  generalParcels(general->aRows, std::span(auAll).subspan(1), bUseLOB, {}));
        for (const auto& auShare : bulkShares(batch.size()))
            EXPECT_EQ(directParcels(DirectRowsSource(batch, *direct, bUseLOB, auShare, 41)),
                      generalParcels(general->aRows, auShare, bUseLOB, 41));
    }
}

}  // namespace

// The host's typed values (NUMBER, DATE, TIME and TIMESTAMP texts of either
// zone form) travel as they stand, with statement information and without
// it (as VARCHAR): the same description and bytes as the converted rows.
TEST(DirectBatch, TypedHostValuesAsTheConvertedRows) {
    HostValues h;
    const std::string s38 = "-" + std::string(38, '9');
    struct Case {
        const char* sWhat;
        Rows aRows;
    };
    const std::vector<Case> aCases = {
        {"the typed rows: integer, number, date, timestamp, text",
         {{sql::Value(std::int32_t{1}), h.number("123456.78"), h.date("2024-01-31"),
           h.timestamp("2024-01-31 12:34:56.789"), sql::Value(std::string("row-7919"))},
          {sql::Value(std::int32_t{2}), h.number("-0.05"), h.date("1970-12-01"),
           h.timestamp("1999-12-31 23:59:59.000"), sql::Value(std::string("row-15838"))}}},
        {"numbers: zero, trailing zeros, 19 and 38 digits, negative scales",
         {{h.number("0"), h.number("100")},
          {h.number(s38), h.number("-0.000")},
          {h.number("-9999999999999999999"), h.number("1.5000")},
          {h.number("." + std::string(30, '0') + "1"), h.number("-9223372036854775808")}}},
        {"NULLs first, in between and alone",
         {{sql::Value(), sql::Value(), sql::Value(), sql::Value()},
          {h.number("7"), sql::Value(), h.timestamp("2024-02-29 10:11:12"), sql::Value()},
          {sql::Value(), h.date("2000-02-29"), sql::Value(), sql::Value()},
          {h.number("-7"), h.date("2000-03-01"), h.timestamp("2024-02-29 10:11:12.5"),
           sql::Value()}}},
        {"time texts of different widths and both zone forms",
         {{h.text(kTypeTime, "10:11:12"), h.text(kTypeTimeWithTimeZone, "10:11:12.123456+05:30"),
           h.text(kTypeTimestampWithTimeZone, "2024-02-29 10:11:12-08:00")},
          {h.text(kTypeTime, "10:11:12.123456"), h.text(kTypeTimeWithTimeZone, "10:11:12-00:30"),
           h.text(kTypeTimestampWithTimeZone, "2024-02-29 10:11:12.999999+14:00")},
          {h.text(kTypeTime, "23:59:59.5"), sql::Value(),
           h.text(kTypeTimestampWithTimeZone, "2024-02-29 10:11:12.1+00:00")}}},
        {"items of one type and length after another, and of other lengths between",
         {{h.date("2024-01-01"), h.number("1.5"), h.text(kTypeTime, "10:11:12.5")},
          {h.date("2024-01-02"), h.number("2.5"), h.text(kTypeTime, "10:11:12.6")},
          {h.date("2024-01-03"), h.number("123.25"), h.text(kTypeTime, "10:11:12")},
          {h.date("2024-01-04"), h.number("3.5"), h.text(kTypeTime, "10:11:12.7")}}},
        {"nine columns of typed values: a second indicator byte",
         {{h.number("1"), h.number("2"), h.number("3"), h.date("2024-01-01"), h.date("2024-01-02"),
           h.date("2024-01-03"), h.timestamp("2024-01-01 00:00:00"),
           h.timestamp("2024-01-01 00:00:01"), sql::Value()},
          {sql::Value(), h.number("5"), sql::Value(), h.date("2024-01-05"), sql::Value(),
           h.date("2024-01-06"), sql::Value(), h.timestamp("2024-01-01 00:00:02.25"),
           sql::Value()}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        for (const bool bWantSIP : {true, false}) {
            SCOPED_TRACE(bWantSIP ? "statement information" : "none");
            expectSameAsGeneral(c.aRows, bWantSIP);
        }
    }
    SCOPED_TRACE(
        "without statement information a DATE and a TIME text of its length after it "
        "are both VARCHAR in one column");
    expectSameAsGeneral({{h.date("2024-01-01")},
                         {h.date("2024-01-02")},
                         {h.text(kTypeTime, "10:11:12.5")},
                         {h.text(kTypeTime, "10:11:12.6")},
                         {h.date("2024-01-03")}},
                        false);
}

namespace {

// The rows' direct parcels with their time columns at the scales of
// aScales, their NULLs in the widths auNullWidth gives (by column), against
// the converted rows brought to that form as a bulk load brings them
// (timeTextAtScale); bAsTheyStand: whether every text already is its text at
// the scale.
void expectTimeTextsAtScale(const Rows& aRows, std::vector<DirectTimeScale> aScales,
                            const std::vector<std::uint64_t>& auNullWidth, bool bAsTheyStand) {
    qsqltest::BindFixture f;
    f.ctx.bWantSIP = true;
    const sql::Batch batch = sql::makeBatch(aRows);
    auto direct = directBatchMetadata(f.ctx, batch);
    ASSERT_TRUE(direct.has_value());
    auto general = validateBatchValues(f.ctx, aRows);
    ASSERT_TRUE(general.has_value()) << general.error().text();
    for (DirectTimeScale& ts : aScales) {
        EXPECT_TRUE(directTimeTextsFit(batch, ts));
        EXPECT_EQ(ts.bAsTheyStand, bAsTheyStand);
        (*direct)[ts.uColumn].m_uByteCount = auNullWidth[ts.uColumn];
        for (QuendralRow& row : general->aRows) {
            QuendralValue& v = row[ts.uColumn];
            if (!v.m_bPresent) {
                v.m_uByteCount = auNullWidth[ts.uColumn];
                continue;
            }
            const auto aby = v.m_abyValue.span();
            const auto sText = timeTextAtScale(
                ts.uCode, {reinterpret_cast<const char*>(aby.data()), aby.size()}, ts.uScale);
            ASSERT_TRUE(sText.has_value());
            v.m_abyValue = sql::Bytes::copyOf(std::string_view(*sText));
        }
    }
    for (const bool bUseLOB : {false, true})
        for (const auto& auShare : bulkShares(batch.size()))
            EXPECT_EQ(
                directParcels(DirectRowsSource(batch, *direct, bUseLOB, auShare, 41, aScales)),
                generalParcels(general->aRows, auShare, bUseLOB, 41));
}

}  // namespace

// A bulk load writes the TIME and TIMESTAMP values of a column of their own
// type at the column's scale, its NULLs in the column's width: the same
// bytes as the converted rows brought to that form (timeTextAtScale), texts
// that already have that form copied as they stand.
TEST(DirectBatch, TimeTextsAtTheColumnScaleAsTheConvertedRows) {
    HostValues h;
    SCOPED_TRACE("texts of other scales, rewritten");
    // TIMESTAMP(3) in 23 bytes; TIME(0) WITH TIME ZONE in 14.
    expectTimeTextsAtScale(
        {{sql::Value(std::int32_t{1}), h.timestamp("2024-02-29 10:11:12.5"),
          h.text(kTypeTimeWithTimeZone, "10:11:12.654321+05:30")},
         {sql::Value(std::int32_t{2}), sql::Value(),
          h.text(kTypeTimeWithTimeZone, "10:11:12-01:00")},
         {sql::Value(std::int32_t{3}), h.timestamp("2024-02-29 10:11:12.123456"), sql::Value()},
         {sql::Value(std::int32_t{4}), h.timestamp("2024-02-29 10:11:12"),
          h.text(kTypeTimeWithTimeZone, "10:11:12.1+00:00")}},
        {{1, kTypeTimestamp, 3}, {2, kTypeTimeWithTimeZone, 0}}, {0, 23, 14}, false);
    SCOPED_TRACE("texts at the scales, copied; NULLs of a width the texts do not have");
    expectTimeTextsAtScale(
        {{h.timestamp("2024-02-29 10:11:12.500"), h.text(kTypeTime, "10:11:12")},
         {sql::Value(), sql::Value()},
         {h.timestamp("1999-12-31 23:59:59.999"), h.text(kTypeTime, "23:59:59")}},
        {{0, kTypeTimestamp, 3}, {1, kTypeTime, 0}}, {26, 8}, true);
    // A text not of the type's form leaves the column to the general way.
    const sql::Batch odd = sql::makeBatch(
        Rows{{h.timestamp("2024-02-29 10:11:12.5")}, {h.timestamp("2024-02-29 10:11:12.")}});
    DirectTimeScale ts{0, kTypeTimestamp, 3};
    EXPECT_FALSE(directTimeTextsFit(odd, ts));
}

// Typed values that the general way's checks refuse or change go that way,
// which reports them as before.
TEST(DirectBatch, TypedValuesTheChecksRefuseGoTheGeneralWay) {
    HostValues h;
    struct Case {
        const char* sWhat;
        Rows aRows;
        bool bWantSIP = true;
    };
    const std::vector<Case> aCases = {
        {"a number that is no number", {{h.number("12x")}}},
        {"a number of more than 19 wire bytes", {{h.number(std::string(45, '7'))}}},
        // Those of more than 38 digits are typed values of their own.
        {"a number of 40 digits", {{h.number("1234567890123456789012345678901234567890")}}},
        {"a date not of ten bytes", {{h.date("2024-1-01")}}},
        {"a time text of a length its type does not take", {{h.text(kTypeTime, "10:11:1")}}},
        {"a timestamp text too long", {{h.timestamp("2024-02-29 10:11:12.1234567")}}},
        {"a number and a date in one column", {{h.number("1")}, {h.date("2024-01-01")}}},
        {"a number and an integer in one column", {{h.number("1")}, {sql::Value(std::int32_t{1})}}},
        {"a text over the inline limit as VARCHAR",
         {{h.date(std::string(kMaxInlineTextBytes + 1, '1'))}},
         false},
        // Items after others of the column's type and length: each is
        // still seen for itself.
        {"a date and a time text of its length in one column",
         {{h.date("2024-01-01")}, {h.date("2024-01-02")}, {h.text(kTypeTime, "10:11:12.5")}}},
        {"a time text of a length its type does not take after good ones",
         {{h.text(kTypeTime, "10:11:12")},
          {h.text(kTypeTime, "10:11:13")},
          {h.text(kTypeTime, "10:11:1")}}},
        {"a date not of ten bytes after good ones",
         {{h.date("2024-01-01"), h.number("1")},
          {h.date("2024-01-02"), h.number("2")},
          {h.date("2024-1-03"), h.number("3")}}},
        {"a number over 19 wire bytes after good ones of other lengths",
         {{h.number("1")}, {h.number("12345")}, {h.number("1")}, {h.number(std::string(45, '7'))}}},
        {"a number after numbers of its wire length in a date's column",
         {{h.date("2024-01-01")}, {h.number("1234567890.5")}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        qsqltest::BindFixture f;
        f.ctx.bWantSIP = c.bWantSIP;
        EXPECT_FALSE(directBatchMetadata(f.ctx, sql::makeBatch(c.aRows)).has_value());
    }
}
