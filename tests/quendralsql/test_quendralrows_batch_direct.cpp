// Batches whose rows are written straight from the host values (and the
// records of a CSV file from their fields): the same description and the
// same request bytes as the rows converted value by value, also for the
// numbered rows of a bulk load, and every batch that needs a conversion left
// to the general way.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileCSVCodec.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/WireProtocol.h"
#include "support/BindFixture.h"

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
    Bytes out;
    for (std::size_t i = 0; i < source.rowCount(); ++i) {
        const std::size_t uLength = source.parcelLength(i);
        const std::size_t uAt = out.size();
        out.resize(uAt + uLength, 0xEE);
        source.writeParcel(i, uLength, out.data() + uAt);
    }
    return out;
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
// are; a type with a length prefix of another width is not one of them.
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
    const auto [abyDirect, abyGeneral] = written(kTypeNumber);
    EXPECT_NE(abyDirect, abyGeneral);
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
