// Batches and imported CSV segments: rows converted value by value and the
// columns made consistent across rows.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsEscParams.h"
#include "support/BindFixture.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::spacedHex;
namespace sql = platform::sql;

namespace {

// Built anew for each case, so declared parameters and registered deferred values do not carry
// over. mapDeclared is keyed by the parameter number counted from 1, and entries set after
// construction apply to the next validate call.
struct BatchFixture : qsqltest::BindFixture {
    BatchFixture() { convertDeclared(); }
    Result<BatchValues> validate(const std::vector<std::vector<sql::Value>>& aRows) {
        return validateBatchValues(ctx, aRows);
    }
};

// A one-column batch of the given values.
std::vector<std::vector<sql::Value>> column(std::vector<sql::Value> a) {
    // Each value becomes a row of its own, so batch row n in a message is the nth value given
    // here.
    std::vector<std::vector<sql::Value>> aRows;
    for (auto& v : a)
        aRows.push_back({std::move(v)});
    return aRows;
}

// Wraps a value that already has a driver type, which lets a test choose CHAR or DECIMAL without
// declaring the parameter. The value is shared as const, so padding or rescaling has to happen on
// the batch's own copy.
sql::Value typedValue(QuendralValue v) {
    return sql::Value(sql::TypedPtr(std::make_shared<const QuendralValue>(std::move(v))));
}

// Gives the driver's own message without the causes attached to it. Tests that check a cause
// search the full error text instead.
std::string messageOf(const Error& e) {
    return qsqltest::driverMessage(e.text());
}

// The cooked type of column c in each row, to check that the rows agree. Every row must have that
// column, since the index is not checked.
std::vector<std::uint16_t> codesOf(const BatchValues& b, std::size_t c = 0) {
    std::vector<std::uint16_t> a;
    for (const auto& row : b.aRows)
        a.push_back(row[c].m_uCookedDataType);
    return a;
}

}  // namespace

TEST(BatchValues, BatchErrorTexts) {
    // nCode is 0 where the error carries no driver code, as for a value of an unsupported kind.
    struct Case {
        const char* sWhat;
        std::vector<std::vector<sql::Value>> aRows;
        std::int64_t nCode;
        std::string sMessage;
    };
    // Rows and parameters are counted from 1 in the messages. Types are not widened to fit each
    // other: BIGINT followed by INTEGER is refused although 7 fits both. The exception is text,
    // where a long value turns VARCHAR into CLOB, and the last CLOB case shows that this does not
    // extend to VARBYTE.
    const std::vector<Case> aCases = {
        {"no rows", {}, 500, "[Error 500] Empty batch contains no rows"},
        {"row 2 short",
         {{sql::Value(std::int64_t{1}), sql::Value("a")}, {sql::Value(std::int64_t{2})}},
         501,
         "[Error 501] Batch row 1 bound parameter count 2 differs from batch row 2 bound "
         "parameter count 1"},
        {"BIGINT then FLOAT", column({sql::Value(std::int64_t{7}), sql::Value(7.5)}), 502,
         "[Error 502] Batch row 2 bound parameter 1 type FLOAT (480) differs from batch row 1 "
         "type BIGINT (600)"},
        {"BIGINT then INTEGER", column({sql::Value(std::int64_t{7}), sql::Value(std::int32_t{7})}),
         502,
         "[Error 502] Batch row 2 bound parameter 1 type INTEGER (496) differs from batch row 1 "
         "type BIGINT (600)"},
        {"CLOB then BIGINT",
         column({sql::Value(std::string(40000, 'x')), sql::Value(std::int64_t{1})}), 502,
         "[Error 502] Batch row 2 bound parameter 1 type BIGINT (600) differs from batch row 1 "
         "type CLOB (420)"},
        {"VARBYTE never becomes a CLOB",
         column({sql::Value(sql::Bytes(std::vector<std::uint8_t>{1, 2})),
                 sql::Value(std::string(40000, 'x'))}),
         502,
         "[Error 502] Batch row 2 bound parameter 1 type CLOB (420) differs from batch row 1 "
         "type VARBYTE (688)"},
        {"unexpected kind", column({sql::Value(true)}), 0,
         "Parameter 1 is unexpected Vr data type bool"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        BatchFixture f;
        auto r = f.validate(c.aRows);
        ASSERT_FALSE(r);
        EXPECT_EQ(getErrorCode(r.error()), c.nCode);
        EXPECT_EQ(messageOf(r.error()), c.sMessage);
    }
}

TEST(BatchValues, TooManyValuesAndDeclaredParameterBeyondTheRow) {
    BatchFixture f;
    // 65536 values are one more than a 16-bit count can express. The values are NULL, so nothing
    // but their number can cause the refusal.
    std::vector<std::vector<sql::Value>> aWide(1, std::vector<sql::Value>(65536));
    auto wide = f.validate(aWide);
    ASSERT_FALSE(wide);
    EXPECT_EQ(messageOf(wide.error()), "Too many bound parameter values: 65536");

    // The row has one value, so a declaration for parameter 3 has nothing to apply to. It is
    // reported rather than ignored.
    f.mapDeclared[3] = escParamDataTypeMetadata{kTypeVarchar};
    auto beyond = f.validate(column({sql::Value("a")}));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(messageOf(beyond.error()),
              "Parameter number 3 specified in the quendral_parameter escape function exceeds "
              "the parameter count 1");
    // The whole map is replaced, so the declaration for 3 is gone and the failure is due to number
    // 0 alone, which lies below the first parameter.
    f.mapDeclared = {{0, escParamDataTypeMetadata{kTypeVarchar}}};
    EXPECT_FALSE(f.validate(column({sql::Value("a")})));
}

TEST(BatchValues, OneRowMatchesSingleRowValidation) {
    BatchFixture f;
    f.mapDeclared[2] = escParamDataTypeMetadata{kTypeChar, 0, 4};
    // One row with different paths: a plain BIGINT, a text for the declared CHAR(4), a NULL, a
    // FLOAT, and a text of 32001 bytes, one more than VARCHAR takes, which becomes a deferred
    // CLOB.
    std::vector<sql::Value> aRow = {sql::Value(std::int64_t{5}), sql::Value("ab"), sql::Value(),
                                    sql::Value(1.25), sql::Value(std::string(32001, 'z'))};
    // The batch has to run first. It works on a copy of the row, while validateBindValues below
    // replaces the host values in aRow with converted ones.
    auto batch = f.validate({aRow});
    ASSERT_TRUE(batch) << batch.error().text();
    // A second fixture, so that deferred values are numbered from the start again. With a shared
    // one the long text would get another token and the byte comparison below would fail.
    BatchFixture g;
    g.mapDeclared = f.mapDeclared;
    auto single = validateBindValues(g.ctx, aRow);
    ASSERT_TRUE(single) << single.error().text();
    EXPECT_EQ(batch->aMetadata, *single);
    ASSERT_EQ(batch->aRows.size(), 1u);
    for (std::size_t i = 0; i < aRow.size(); ++i) {
        const QuendralValue& b = batch->aRows[0][i];
        // A non-null pointer shows that the single row validation put a converted value in place
        // of the host value.
        const QuendralValue* s = aRow[i].typed<QuendralValue>();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(b.m_uCookedDataType, s->m_uCookedDataType) << i;
        EXPECT_EQ(spacedHex(b.m_abyValue.span()), spacedHex(s->m_abyValue.span())) << i;
    }
    // "ab" is filled with blanks to the four declared characters.
    EXPECT_EQ(spacedHex(batch->aRows[0][1].m_abyValue.span()), "61 62 20 20");
}

TEST(BatchValues, NullsTakeTheColumnType) {
    BatchFixture f;
    // The leading NULLs have no type of their own and get theirs only when row 3 brings a BIGINT,
    // so the validation must go back over rows it has already passed.
    auto r = f.validate(column({sql::Value(), sql::Value(), sql::Value(std::int64_t{7})}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(codesOf(*r), (std::vector<std::uint16_t>{kTypeBigint, kTypeBigint, kTypeBigint}));
    EXPECT_FALSE(r->aRows[0][0].m_bPresent);
    EXPECT_EQ(r->aMetadata[0].m_uCookedDataType, kTypeBigint);
    // The nullable form of a type is its code plus one, here 601 for BIGINT 600.
    EXPECT_EQ(r->aMetadata[0].m_uNullableDataType, kTypeBigint + 1);

    auto later = f.validate(column({sql::Value(std::int64_t{1}), sql::Value()}));
    ASSERT_TRUE(later);
    EXPECT_EQ(codesOf(*later), (std::vector<std::uint16_t>{kTypeBigint, kTypeBigint}));
    // A NULL keeps the width of its column's type: 8 bytes for BIGINT, though no value is present.
    EXPECT_EQ(later->aRows[1][0].ByteCount(), 8u);
}

TEST(BatchValues, ALongTextTurnsTheWholeColumnIntoDeferredClobs) {
    BatchFixture f;
    // Row 1 starts as VARCHAR. Row 2 exceeds the limit and becomes a CLOB, which converts row 1
    // afterwards. Row 3 is short but follows the column, and the NULL in row 4 changes its type
    // without registering any data, so four rows make three tokens.
    auto r = f.validate(column(
        {sql::Value("abc"), sql::Value(std::string(40000, 'y')), sql::Value("x"), sql::Value()}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(codesOf(*r), (std::vector<std::uint16_t>{kTypeClobDeferred, kTypeClobDeferred,
                                                       kTypeClobDeferred, kTypeClobDeferred}));
    EXPECT_FALSE(r->aRows[3][0].m_bPresent);
    EXPECT_EQ(r->aMetadata[0].m_uCookedDataType, kTypeClobDeferred);
    // Tokens in the order of registration: row 2 first, then row 1 by the walk back.
    ASSERT_EQ(f.aDeferred.size(), 3u);
    EXPECT_EQ(f.aDeferred[0].size(), 40000u);
    EXPECT_EQ(f.aDeferred[1].size(), 3u);
    // A deferred value travels as its token, a four-byte big-endian number counted from 1. Row 2
    // was registered first, so row 1 holds token 2 and row 3 holds token 3.
    EXPECT_EQ(spacedHex(r->aRows[0][0].m_abyValue.span()), "00 00 00 02");
    EXPECT_EQ(spacedHex(r->aRows[2][0].m_abyValue.span()), "00 00 00 03");
}

TEST(BatchValues, FixedWidthsAndDecimalScalesAreEvenedOut) {
    BatchFixture f;
    // Undeclared CHAR values of different lengths: the shorter one is padded to the longest, so
    // "abc" gains two blanks to match the five bytes of "abcde".
    auto chars = f.validate(column(
        {typedValue(NewQuendralValueChar("abc")), typedValue(NewQuendralValueChar("abcde"))}));
    ASSERT_TRUE(chars) << chars.error().text();
    EXPECT_EQ(spacedHex(chars->aRows[0][0].m_abyValue.span()), "61 62 63 20 20");
    EXPECT_EQ(chars->aMetadata[0].m_uByteCount, 5u);

    // The column takes the largest scale found, 2, so 1.5 is rewritten as 1.50. Its numeric value
    // stays the same, but its digits and possibly its width change.
    auto decimals = f.validate(column({typedValue(ParseQuendralValueDecimal("1.5")),
                                       typedValue(ParseQuendralValueDecimal("2.25"))}));
    ASSERT_TRUE(decimals) << decimals.error().text();
    EXPECT_EQ(decimals->aRows[0][0].Scale(), 2);
    EXPECT_EQ(decimals->aRows[0][0].String(), "1.50");
    EXPECT_EQ(decimals->aMetadata[0].m_uScale, 2);
    for (const auto& row : decimals->aRows)
        EXPECT_EQ(row[0].ByteCount(), decimals->aMetadata[0].m_uByteCount);

    // 99 fits one byte, but at scale 2 needs two: the column widens with it.
    auto wider = f.validate(column({typedValue(ParseQuendralValueDecimal("99")),
                                    typedValue(ParseQuendralValueDecimal("0.01"))}));
    ASSERT_TRUE(wider) << wider.error().text();
    EXPECT_EQ(wider->aRows[0][0].String(), "99.00");
    // At scale 2 the value 99 is held as 9900, beyond the 127 of a signed byte but within two
    // bytes. The four digits also set the precision, and 0.01, held as 1, is sent in two bytes
    // too.
    EXPECT_EQ(wider->aMetadata[0].m_uByteCount, 2u);
    EXPECT_EQ(wider->aMetadata[0].m_uPrecision, 4);
    for (const auto& row : wider->aRows)
        EXPECT_EQ(row[0].ByteCount(), 2u);

    // 37 nines with two decimals would need 39 digits. Row 2 brings the scale, but the message
    // names row 1, whose value cannot be rescaled. The reason is found only in the attached cause.
    auto tooMany = f.validate(column({typedValue(ParseQuendralValueDecimal(std::string(37, '9'))),
                                      typedValue(ParseQuendralValueDecimal("0.01"))}));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(messageOf(tooMany.error()), "Batch row 1 bound parameter 1 is an invalid value");
    EXPECT_NE(tooMany.error().text().find("Caused by Desired scale 2 is too large"),
              std::string::npos);
}

// A declared CHAR(n) column holds n characters in every row. Blanks that
// bring a text to the column's byte width are characters too, so the column
// keeps a fixed width only while its texts take as many bytes beyond their
// characters as each other; else it travels as VARCHAR, each row its text of
// n characters as one row alone sends it.
TEST(BatchValues, DeclaredCharColumnsKeepTheirCharactersInEveryRow) {
    // Both strings are one character in UTF-8, of three and four bytes. They make character count
    // and byte count differ by 2 and by 3.
    const std::string sEuro = "\xE2\x82\xAC";
    const std::string sGrin = "\xF0\x9F\x98\x80";
    struct Case {
        std::uint64_t uChars;
        std::vector<std::optional<std::string>> aValues;  // none: NULL
        std::uint16_t uCode;                              // of the column and every row
        std::uint64_t uByteCount;                         // of the column's description
        std::vector<std::string> aSent;                   // a NULL sends ""
    };
    // In the second case both texts have 2 characters in 4 bytes, an excess of 2 each, so CHAR
    // stays. In the fourth "ab" has no excess, while the four-byte character plus one blank takes
    // 5 bytes for 2 characters, so the column becomes VARCHAR with the larger width, 5. The last
    // two cases place a NULL between and before the texts: it has no say in the choice and still
    // takes the resulting type.
    const std::vector<Case> aCases = {
        {3, {"abc", "x"}, kTypeChar, 3, {"abc", "x  "}},
        {2, {sEuro + "x", "x" + sEuro}, kTypeChar, 4, {sEuro + "x", "x" + sEuro}},
        {1, {sEuro, "a"}, kTypeVarchar, 3, {sEuro, "a"}},
        {2, {"ab", sGrin}, kTypeVarchar, 5, {"ab", sGrin + " "}},
        {3, {"a", std::nullopt, sEuro}, kTypeVarchar, 5, {"a  ", "", sEuro + "  "}},
        {3, {std::nullopt, sEuro, "a"}, kTypeVarchar, 5, {"", sEuro + "  ", "a  "}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(::testing::Message()
                     << "CHAR(" << c.uChars << ") row 2 " << c.aValues[1].value_or("NULL"));
        BatchFixture f;
        // The declared length is given in characters, while the column's m_uByteCount checked
        // below is in bytes.
        f.mapDeclared[1] = escParamDataTypeMetadata{kTypeChar, 0, c.uChars};
        std::vector<sql::Value> aHost;
        for (const auto& s : c.aValues)
            aHost.push_back(s ? sql::Value(*s) : sql::Value());
        auto r = f.validate(column(aHost));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->aMetadata[0].m_uCookedDataType, c.uCode);
        // Type codes are even, so setting the lowest bit equals adding one: VARCHAR 448 becomes
        // 449.
        EXPECT_EQ(r->aMetadata[0].m_uNullableDataType, c.uCode | 1);
        EXPECT_EQ(r->aMetadata[0].m_uByteCount, c.uByteCount);
        EXPECT_EQ(codesOf(*r), std::vector<std::uint16_t>(c.aValues.size(), c.uCode));
        for (std::size_t i = 0; i < c.aValues.size(); ++i) {
            const QuendralValue& v = r->aRows[i][0];
            EXPECT_EQ(v.m_bPresent, c.aValues[i].has_value()) << i;
            const auto aby = v.m_abyValue.span();
            EXPECT_EQ(std::string(aby.begin(), aby.end()), c.aSent[i]) << i;
        }
    }
}

TEST(BatchValues, RowNumbersBeyond65535AreReportedExactly) {
    BatchFixture f;
    // A row number kept in 16 bits would report 70000 as 70000 - 65536 = 4464. The odd row is the
    // last one, so the whole batch is walked before the error appears.
    std::vector<std::vector<sql::Value>> aRows(70000, {sql::Value(std::int64_t{1})});
    aRows.back() = {sql::Value("text")};
    auto r = f.validate(aRows);
    ASSERT_FALSE(r);
    EXPECT_EQ(messageOf(r.error()),
              "[Error 502] Batch row 70000 bound parameter 1 type VARCHAR (448) differs from "
              "batch row 1 type BIGINT (600)");
}

TEST(BatchValues, DeclaredParametersAreConvertedInEveryRow) {
    BatchFixture f;
    // The host gives 64-bit integers, and the declaration narrows them to SMALLINT, two bytes per
    // value. The NULL in row 2 takes the declared type as well.
    f.mapDeclared[1] = escParamDataTypeMetadata{kTypeSmallint};
    auto r = f.validate(column({sql::Value(std::int64_t{-1}), sql::Value()}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(spacedHex(r->aRows[0][0].m_abyValue.span()), "FF FF");
    EXPECT_EQ(r->aRows[1][0].m_uCookedDataType, kTypeSmallint);
    // 40000 is above the SMALLINT maximum of 32767. The conversion of a single value fails here,
    // not the comparison of rows, so the message names the parameter but no row.
    auto bad = f.validate(column({sql::Value(std::int64_t{1}), sql::Value(std::int64_t{40000})}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(messageOf(bad.error()), "Parameter 1 is an invalid value");
}

TEST(ImportedFileValues, LongFieldsMakeTheSegmentColumnDeferred) {
    BatchFixture f;
    // The fields arrive as driver values already and are changed in place. Column 1 has one field
    // a byte over the limit, column 2 one exactly at it, and the last row is NULL in both.
    std::vector<QuendralRow> aSegment = {
        {NewQuendralValueVarchar("a"), NewQuendralValueVarchar("1")},
        {NewQuendralValueVarchar(std::string(32001, 'b')), NewQuendralValueVarchar("2")},
        {NewQuendralValueVarchar("c"), NewQuendralValueVarchar(std::string(32000, 'e'))},
        {NewQuendralNullVarchar(), NewQuendralNullVarchar()},
    };
    auto md = validateImportedFileValues(f.ctx, aSegment);
    ASSERT_TRUE(md) << md.error().text();
    for (const auto& row : aSegment)
        EXPECT_EQ(row[0].m_uCookedDataType, kTypeClobDeferred);
    // The NULL changes its type with the column but stays a NULL; it does not turn into an empty
    // CLOB.
    EXPECT_FALSE(aSegment[3][0].m_bPresent);
    EXPECT_EQ((*md)[0].m_uCookedDataType, kTypeClobDeferred);
    // Exactly 32,000 bytes stays VARCHAR.
    for (const auto& row : aSegment)
        EXPECT_EQ(row[1].m_uCookedDataType, kTypeVarchar);
    EXPECT_EQ((*md)[1].m_uCookedDataType, kTypeVarchar);
    // A VARCHAR column is described by its longest field.
    EXPECT_EQ((*md)[1].m_uByteCount, 32000u);

    // The next segment starts again with VARCHAR.
    std::vector<QuendralRow> aNext = {{NewQuendralValueVarchar("d"), NewQuendralValueVarchar("3")}};
    // The same context is used again, which shows that the CLOB decision belongs to one segment
    // and is not remembered in the context. Segments of one file may therefore differ in column
    // type.
    auto next = validateImportedFileValues(f.ctx, aNext);
    ASSERT_TRUE(next);
    EXPECT_EQ(aNext[0][0].m_uCookedDataType, kTypeVarchar);

    // The second row has no fields at all. It is refused with the code a bound batch gives for
    // rows of unequal length.
    std::vector<QuendralRow> aRagged = {{NewQuendralValueVarchar("a")}, {}};
    auto ragged = validateImportedFileValues(f.ctx, aRagged);
    ASSERT_FALSE(ragged);
    EXPECT_EQ(getErrorCode(ragged.error()), 501);
}

// A field of a declared parameter is converted as a bound batch converts the same text (an
// empty field, a NULL, as the host's NULL): the same values, the same description of the column
// (CHAR texts of mixed byte widths as VARCHAR, DECIMAL widened to its widest value), the same
// refusal; the other fields stay as the reader made them.
TEST(ImportedFileValues, DeclaredFieldsAreConvertedAsTheBatchConvertsTheirTexts) {
    const std::string sEuro = "\xE2\x82\xAC";
    struct Case {
        escParamDataTypeMetadata declared;
        std::vector<std::optional<std::string>> asFields;
    };
    // With CHAR(2) the three-byte character plus a blank takes 4 bytes and "ab" takes 2, so that
    // column turns into VARCHAR. In the second DECIMAL case one value has 18 digits at scale 2
    // while the other is held as 150, so the small one has to widen. 40000 does not fit SMALLINT
    // and checks that both ways refuse alike.
    const std::vector<Case> aCases = {
        {{kTypeChar, 0, 3}, {"ab", std::nullopt, "abcd"}},
        {{kTypeChar, 0, 2}, {sEuro, "ab"}},
        {{kTypeDecimal, 0, 0, 6, 2}, {"1.5", "-12.25", std::nullopt}},
        {{kTypeDecimal, 0, 0, 18, 2}, {"1.5", "1234567890123456.5"}},
        {{kTypeSmallint}, {"12", "-7"}},
        {{kTypeSmallint}, {"12", "40000"}},
        {{kTypeDecimal, 0, 0, 6, 2}, {"2", "1.234"}},
    };
    for (std::size_t i = 0; i < aCases.size(); ++i) {
        const Case& c = aCases[i];
        SCOPED_TRACE(i);
        BatchFixture f;
        // Only the second parameter is declared. The constant "k" in the first column shows that
        // undeclared fields are left as VARCHAR.
        f.mapDeclared[2] = c.declared;
        std::vector<std::vector<sql::Value>> aHost;
        std::vector<QuendralRow> aSegment;
        for (const auto& s : c.asFields) {
            // The same text goes in twice, as a host value for the batch and as the reader's
            // VARCHAR for the import, so the batch result serves as the expected value.
            aHost.push_back({sql::Value("k"), s ? sql::Value(*s) : sql::Value()});
            aSegment.push_back({NewQuendralValueVarchar("k"),
                                s ? NewQuendralValueVarchar(*s) : NewQuendralNullVarchar()});
        }
        auto bound = f.validate(aHost);
        auto md = validateImportedFileValues(f.ctx, aSegment);
        EXPECT_EQ(bool(md), bool(bound));
        if (!md || !bound) {
            // If only one side failed, the comparison above has already reported it. Going on
            // would read the error of a result that succeeded, or the value of one that failed.
            if (md || bound)
                continue;
            EXPECT_EQ(messageOf(md.error()), messageOf(bound.error()));
            // Cuts out the text from "Caused by" to the end of its line. Without a cause find
            // returns npos, and min brings that down to the string's size, so substr yields an
            // empty string instead of throwing.
            const auto cause = [](const std::string& s) {
                const std::size_t uAt = std::min(s.find("Caused by"), s.size());
                return s.substr(uAt, s.find('\n', uAt) - uAt);
            };
            // Two missing causes would compare equal, so the batch's cause must first be shown to
            // exist.
            EXPECT_NE(cause(bound.error().text()), "");
            EXPECT_EQ(cause(md.error().text()), cause(bound.error().text()));
            continue;
        }
        // Comparing the text form covers the whole description of the column, not just its type
        // code.
        EXPECT_EQ(toText((*md)[1]), toText(bound->aMetadata[1]));
        EXPECT_EQ((*md)[0].m_uCookedDataType, kTypeVarchar);
        for (std::size_t r = 0; r < aSegment.size(); ++r) {
            const QuendralValue& v = aSegment[r][1];
            const QuendralValue& w = bound->aRows[r][1];
            EXPECT_EQ(v.m_uCookedDataType, w.m_uCookedDataType) << r;
            EXPECT_EQ(v.m_bPresent, w.m_bPresent) << r;
            EXPECT_EQ(spacedHex(v.m_abyValue.span()), spacedHex(w.m_abyValue.span())) << r;
            EXPECT_EQ(aSegment[r][0].m_uCookedDataType, kTypeVarchar) << r;
        }
    }
}

// With TRACE and DEBUG on, the column rules say which rows changed type and why.
TEST(BatchValues, TraceAndDebugLinesNameTheRowsThatChanged) {
    BatchFixture f;
    // 3 sets the two lowest bits of the mask, and the subject is what the enter and leave lines
    // end with.
    f.ctx.uLogMask = 3;
    f.ctx.sSubject = "rows#1";
    testing::internal::CaptureStdout();
    auto r = f.validate(column(
        {sql::Value(), sql::Value("abc"), sql::Value(std::string(40000, 'y')), sql::Value("x")}));
    const std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text();
    // The lines are searched for one by one, so their order is not checked. The NULL of row 1
    // appears with old type 448 because a NULL counts as VARCHAR until the column gives it a type,
    // and the new byte count 4 is the size of a token.
    for (const char* sLine : {
             "> enter validateBatchValues rows#1",
             "validateBatchValues: iParam=0 TypeOf=text",
             // Row 3's deferred CLOB walks back over row 2 (text) and row 1 (NULL).
             "validateBatchValues: Updating data type: row=2 col=1 new uCookedDataType=420 old "
             "uCookedDataType=448 new uByteCount 4 new uScale 0",
             "validateBatchValues: Updating null value: row=1 col=1 new uCookedDataType=420 old "
             "uCookedDataType=448 new uByteCount 4 new uScale 0",
             // Row 4 follows row 3.
             "validateBatchValues: Updating data type 448 to 420: row=3 col=1 new "
             "uCookedDataType=448 old uCookedDataType=420 new uByteCount 1",
             "< leave validateBatchValues rows#1",
         })
        EXPECT_NE(sOut.find(sLine), std::string::npos) << sLine << "\n" << sOut;
}
