// Batches whose rows are written straight from the host values: the same
// description and the same request bytes as the rows converted value by
// value, and every batch that needs a conversion left to the general way.
#include <gtest/gtest.h>

#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/WireProtocol.h"
#include "support/BindFixture.h"

using namespace quendralsql;
namespace sql = platform::sql;

namespace {

using Rows = std::vector<std::vector<sql::Value>>;

// The rows' data parcels (and end parcels in LOB mode) as the general way
// writes them, each row followed by its row number when nFirstRowNumber is
// given.
Bytes generalParcels(std::vector<QuendralRow> aRows, bool bUseLOB,
                     std::optional<std::int32_t> nFirstRowNumber) {
    Bytes out;
    for (std::size_t r = 0; r < aRows.size(); ++r) {
        if (nFirstRowNumber)
            aRows[r].push_back(rowNumberValue(*nFirstRowNumber + static_cast<std::int32_t>(r)));
        const Bytes data = composeDataParcel(bUseLOB, aRows[r]);
        EXPECT_EQ(data.size() + (bUseLOB ? kShortParcelHeaderLength : 0),
                  dataParcelLength(bUseLOB, aRows[r]));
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

}  // namespace

TEST(DirectBatch, SameDescriptionAndBytesAsTheConvertedRows) {
    const std::string sLong(300, 'x');  // a body over the short parcel form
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
        {"a long row and nine columns",
         {{sql::Value(std::string(sLong)), sql::Value(std::int32_t{1}), sql::Value(),
           sql::Value(std::int32_t{3}), sql::Value(std::int32_t{4}), sql::Value(std::int32_t{5}),
           sql::Value(std::int32_t{6}), sql::Value(std::int32_t{7}), sql::Value()},
          {sql::Value(std::string("short")), sql::Value(), sql::Value(std::int32_t{2}),
           sql::Value(std::int32_t{3}), sql::Value(std::int32_t{4}), sql::Value(std::int32_t{5}),
           sql::Value(std::int32_t{6}), sql::Value(std::int32_t{7}), sql::Value()}}},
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
            const DirectRowsSource all(batch, *direct, bUseLOB, 0, batch.size());
            EXPECT_EQ(directParcels(all), generalParcels(general->aRows, bUseLOB, std::nullopt));
            // A segment of the rows after the first.
            const DirectRowsSource tail(batch, *direct, bUseLOB, 1, batch.size() - 1);
            EXPECT_EQ(directParcels(tail),
                      generalParcels({general->aRows.begin() + 1, general->aRows.end()}, bUseLOB,
                                     std::nullopt));
            // A bulk load's rows, each with its row number.
            const auto auRows = allRows(batch.size());
            const DirectRowsSource numbered(batch, *direct, bUseLOB, auRows, 41);
            EXPECT_EQ(directParcels(numbered), generalParcels(general->aRows, bUseLOB, 41));
        }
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
