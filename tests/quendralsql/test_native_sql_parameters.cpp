// Parameter type declarations and the CSV field delimiters.
#include <gtest/gtest.h>

#include <string>

#include "quendralsql/support/NativeSQLFixture.h"

namespace quendralsql {
namespace {

using testing::Case;
using testing::NativeSQLTest;

// Checks how the type text in {fn quendral_parameter(index, type)} and the quoted CSV separator
// and quote arguments are read. Whole requests run through the translator: an accepted type is
// fetched from the translation's parameter map and compared field by field, while a refused one is
// compared by its full error text. The type parser and the delimiter validator are also called
// directly, which shows results that a request's outcome hides. Rows in the tables pair an input
// with its exact result, so a changed message or default shows up here.
bool sameDeclaration(const escParamDataTypeMetadata& a, const escParamDataTypeMetadata& b) {
    return a.m_uDataType == b.m_uDataType && a.m_uIntervalDigits == b.m_uIntervalDigits &&
           a.m_uByteCount == b.m_uByteCount && a.m_uPrecision == b.m_uPrecision &&
           a.m_uScale == b.m_uScale;
}

class ParameterTest : public NativeSQLTest {
protected:
    // The declaration that {fn quendral_parameter(1, <type>)} stores, or the error.
    struct Declared {
        bool bOk = false;
        std::string sError;
        // Meaningful when bOk is true; after a refusal it keeps its initial value and sError holds
        // the message instead.
        escParamDataTypeMetadata m;
    };
    // Wraps the type in a request that declares parameter 1 and translates it, so the type passes
    // through the scanner and the escape function as well as the type parser.
    Declared declare(std::string_view sType) {
        Declared d;
        const auto t = translate("{fn quendral_parameter(1, " + std::string(sType) + ")}");
        d.bOk = t.bOk;
        if (!t.bOk) {
            d.sError = t.sText;
            return d;
        }
        // The key 1 must match the index written into the request above.
        d.m = t.rows.m_mapParameterDataTypes->at(1);
        return d;
    }
};

// The rows also pin the defaults. A missing seconds scale becomes 6, so TIMESTAMP and TIMESTAMP(0)
// differ, and missing interval digits become 2. Interval numbers out of range fall back to those
// defaults: INTERVAL SECOND(2,9) stores scale 6 and INTERVAL YEAR(5) stores 2 digits, whereas
// TIME(7) is refused in RefusalTable. NUMBER(10,2) is accepted but stores no precision or scale,
// and a third number in DECIMAL is ignored.
TEST_F(ParameterTest, DeclarationTable) {
    struct TypeCase {
        std::string_view sType;
        escParamDataTypeMetadata m;  // code, interval digits, byte count, precision, scale
    };
    const TypeCase aCases[] = {
        {"VARCHAR(100)", {448, 0, 100, 0, 0}},
        {"VARCHAR", {448, 0, 0, 0, 0}},
        {"CHAR(3)", {452, 0, 3, 0, 0}},
        {"BYTE(16)", {692, 0, 16, 0, 0}},
        {"VARBYTE(64000)", {688, 0, 64000, 0, 0}},
        {"JSON(8000)", {880, 0, 8000, 0, 0}},
        {"DATASET STORAGE FORMAT CSV(1000)", {516, 0, 1000, 0, 0}},
        {"DECIMAL(18,2)", {484, 0, 0, 18, 2}},
        {"DECIMAL(18, 2)", {484, 0, 0, 18, 2}},
        {"DECIMAL(18, 2, 7)", {484, 0, 0, 18, 2}},
        {"NUMBER(10,2)", {604, 0, 0, 0, 0}},
        {"TIMESTAMP", {764, 0, 0, 0, 6}},
        {"TIMESTAMP(0)", {764, 0, 0, 0, 0}},
        {"TIMESTAMP(3) WITH TIME ZONE", {772, 0, 0, 0, 3}},
        {"TIME(2)", {760, 0, 0, 0, 2}},
        {"INTERVAL SECOND(4,2)", {824, 4, 0, 0, 2}},
        {"INTERVAL SECOND", {824, 2, 0, 0, 6}},
        {"INTERVAL SECOND(2,9)", {824, 2, 0, 0, 6}},
        {"INTERVAL DAY(4) TO SECOND(3)", {800, 4, 0, 0, 3}},
        {"INTERVAL DAY TO SECOND", {800, 2, 0, 0, 6}},
        {"INTERVAL YEAR(5)", {776, 2, 0, 0, 0}},
        {"INTERVAL HOUR(3) TO MINUTE", {808, 3, 0, 0, 0}},
        {"PERIOD (DATE)", {832, 0, 0, 0, 0}},
        {"PERIOD(TIMESTAMP(2))", {844, 0, 0, 0, 2}},
        {"LOCATOR(BLOB)", {408, 0, 0, 0, 0}},
        {"CLOB AS LOCATOR", {424, 0, 0, 0, 0}},
        {"DATE ANSI", {748, 0, 0, 0, 0}},
        {"BIGINT", {600, 0, 0, 0, 0}},
    };
    for (const TypeCase& c : aCases) {
        const Declared d = declare(c.sType);
        // A refused type ends the whole test here, because d.m would hold no declaration to
        // compare.
        ASSERT_TRUE(d.bOk) << c.sType << ": " << d.sError;
        // The int casts make precision and scale print as numbers even if their fields are
        // character-sized.
        EXPECT_TRUE(sameDeclaration(d.m, c.m))
            << c.sType << ": code " << d.m.m_uDataType << " digits " << d.m.m_uIntervalDigits
            << " bytes " << d.m.m_uByteCount << " precision " << int(d.m.m_uPrecision) << " scale "
            << int(d.m.m_uScale);
    }
}

// Type names are case-sensitive, and the index is judged before the type: (x, nonsense) reports
// the index. An unknown type is quoted without its parenthesized numbers, a number out of range
// with them, and the index as written, as in +01. The large numbers are picked so that cutting
// them would go unnoticed: 256 cut to 8 bits is 0, a valid scale, and 18446744073709551616 is
// 2^64, which cut to 64 bits is also 0.
TEST_F(ParameterTest, RefusalTable) {
    const Case aCases[] = {
        {"{fn quendral_parameter(1, varchar(10))}",
         "ERROR: Invalid data type 'varchar' (parameter index 1) for escape function "
         "QUENDRAL_PARAMETER"},
        {"{fn quendral_parameter(+01, VARCHAR(10) CHARACTER SET UNICODE)}",
         "ERROR: Invalid data type 'VARCHAR CHARACTER SET UNICODE' (parameter index +01) for "
         "escape function QUENDRAL_PARAMETER"},
        {"{fn quendral_parameter(1, DATE)}",
         "ERROR: Invalid data type 'DATE' (parameter index 1) for escape function "
         "QUENDRAL_PARAMETER"},
        {"{fn quendral_parameter(x, INTEGER)}",
         "ERROR: Invalid parameter index x for escape function QUENDRAL_PARAMETER"},
        {"{fn quendral_parameter(x, nonsense)}",
         "ERROR: Invalid parameter index x for escape function QUENDRAL_PARAMETER"},
        {"{fn quendral_parameter(99999999999999999999, INTEGER)}",
         "ERROR: Invalid parameter index 99999999999999999999 for escape function "
         "QUENDRAL_PARAMETER"},
        // Numbers too large for their field are refused, not cut to their low bits.
        {"{fn quendral_parameter(1, DECIMAL(300,2))}",
         "ERROR: Invalid data type 'DECIMAL(300,2)' (parameter index 1) for escape function "
         "QUENDRAL_PARAMETER: the precision is 1 to 38 and the scale 0 to the precision"},
        {"{fn quendral_parameter(1, DECIMAL(39))}",
         "ERROR: Invalid data type 'DECIMAL(39)' (parameter index 1) for escape function "
         "QUENDRAL_PARAMETER: the precision is 1 to 38 and the scale 0 to the precision"},
        {"{fn quendral_parameter(1, DECIMAL(5,6))}",
         "ERROR: Invalid data type 'DECIMAL(5,6)' (parameter index 1) for escape function "
         "QUENDRAL_PARAMETER: the precision is 1 to 38 and the scale 0 to the precision"},
        {"{fn quendral_parameter(1, TIME(7))}",
         "ERROR: Invalid data type 'TIME(7)' (parameter index 1) for escape function "
         "QUENDRAL_PARAMETER: the seconds have 0 to 6 fractional digits"},
        {"{fn quendral_parameter(1, TIMESTAMP(256))}",
         "ERROR: Invalid data type 'TIMESTAMP(256)' (parameter index 1) for escape function "
         "QUENDRAL_PARAMETER: the seconds have 0 to 6 fractional digits"},
        {"{fn quendral_parameter(1, VARCHAR(18446744073709551616))}",
         "ERROR: Invalid data type 'VARCHAR(18446744073709551616)' (parameter index 1) for "
         "escape function QUENDRAL_PARAMETER: the length is at most 18446744073709551615"},
        {"{fn quendral_parameter(1)}",
         "ERROR: Escape function quendral_parameter expected 2 argument(s) but 1 argument(s) were "
         "provided"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;
}

TEST_F(ParameterTest, IndexesAndRepeats) {
    // The last clause names index 4294967298, which is 2^32 + 2. It follows the BIGINT declaration
    // on purpose: if it wrapped to 2, CHAR would replace code 600 and the check below would fail.
    auto t = translate(
        "{fn quendral_parameter(0, INTEGER)}{fn quendral_parameter(-3, INTEGER)}"
        "{fn quendral_parameter(2, VARCHAR(5))}{fn quendral_parameter(2, BIGINT)}"
        "{fn quendral_parameter(4294967298, CHAR)}SELECT ?, ?");
    // Must hold before the parameter map is dereferenced below.
    ASSERT_TRUE(t.bOk) << t.sText;
    // Declarations leave no text behind, while the parameter markers stay untouched.
    EXPECT_EQ(t.sText, "SELECT ?, ?");
    // Parameters count from 1: an index of 0 or below names none and is ignored.
    const auto& map = *t.rows.m_mapParameterDataTypes;
    EXPECT_EQ(map.size(), 1u);
    // The last declaration of an index holds; an index beyond int's range
    // (which would wrap to 2) declares nothing.
    EXPECT_TRUE(sameDeclaration(map.at(2), escParamDataTypeMetadata{600, 0, 0, 0, 0}));
    // A request without declarations leaves the map unset rather than empty.
    EXPECT_FALSE(translate("SELECT 1").rows.m_mapParameterDataTypes.has_value());
}

// The parser lifts the parenthesized numbers out of the text and joins what remains into the base
// type. It does not judge the name, so refusing an unknown type is left to the escape function.
TEST_F(ParameterTest, ParseReducesWithoutFailing) {
    const auto p = parseEscapeParameterMetadata("INTERVAL DAY(4) TO SECOND(2)");
    EXPECT_EQ(p.sBaseType, "INTERVAL DAY TO SECOND");
    EXPECT_EQ(p.uIntervalDigits, 4);
    EXPECT_EQ(p.uScale, 2);
    // The numbers of an unknown type are dropped: precision stays 0 and no overflow is flagged.
    const auto q = parseEscapeParameterMetadata("whatever (1, 2) here");
    EXPECT_EQ(q.sBaseType, "whatever here");
    EXPECT_EQ(q.uPrecision, 0);
    EXPECT_FALSE(q.bOverflow);
}

// ---- delimiters -----------------------------------------------------------------------------

TEST(FieldDelimiter, ValidationTable) {
    // A valid delimiter is one character, not one byte, between matching single or double quotes;
    // the quote character itself may be doubled. For refused input sDelimiter tells how far
    // reading got: 'ab' comes back whole because it is not one quoted character, but a quoted
    // carriage return comes back without its quotes because just the character is disallowed.
    struct DelimiterCase {
        std::string_view s;
        bool bValid;
        std::string_view sDelimiter;
    };
    const DelimiterCase aCases[] = {
        {"'|'", true, "|"},       {"''''", true, "'"},
        {"'''", true, "'"},  // reachable only here: in a request it opens a string
        {"\"\"\"\"", true, "\""}, {"'\"'", true, "\""},
        {"'\t'", true, "\t"},     {"'\xC2\xA7'", true, "\xC2\xA7"},
        {"|", false, "|"},        {"'ab'", false, "'ab'"},
        {"'|\"", false, "'|\""},  {"'\r'", false, "\r"},
        {"'\n'", false, "\n"},    {"'\xFF'", false, "\xFF"},
        {"", false, ""},          {"'", false, "'"},
    };
    for (const DelimiterCase& c : aCases) {
        const FieldDelimiter d = validateFieldDelimiter(c.s);
        EXPECT_EQ(d.bValid, c.bValid) << c.s;
        EXPECT_EQ(d.sDelimiter, c.sDelimiter) << c.s;
    }
}

// These cases translate whole requests, which needs the fixture's connection; the table above
// calls the validator directly.
class DelimiterTest : public NativeSQLTest {};

TEST_F(DelimiterTest, EscapeFunctionTable) {
    // An invalid argument is reported as written, quotes included, but the 550 message shows the
    // bare value after the quotes are removed.
    const Case aCases[] = {
        {"{fn quendral_field_sep(|)}",
         "ERROR: Escape function QUENDRAL_FIELD_SEP has invalid argument |"},
        {"{fn quendral_field_sep('ab')}",
         "ERROR: Escape function QUENDRAL_FIELD_SEP has invalid argument 'ab'"},
        {"{fn quendral_field_quote('\n')}",
         "ERROR: Escape function QUENDRAL_FIELD_QUOTE has invalid argument '\n'"},
        // Separator and quote equal: accepted here, refused by the tail check.
        {"{fn quendral_field_sep(',')}{fn quendral_field_quote(',')}",
         "ERROR: [Error 550] Different values must be specified for the field quote and field "
         "separator characters, but the same value , was used"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(outcome(c.sRequest), c.sExpected) << "request: " << c.sRequest;

    // Four single quotes pass the scanner as one closed string holding a doubled quote, so the
    // stored field quote is a single character.
    auto t = translate("{fn quendral_field_sep('\t')}{fn quendral_field_quote('''')}SELECT 1");
    ASSERT_TRUE(t.bOk) << t.sText;
    EXPECT_EQ(t.rows.m_sFieldSeparator, "\t");
    EXPECT_EQ(t.rows.m_sFieldQuote, "'");
    // A request made up of one clause, with no SQL text and no separator given, still translates.
    t = translate("{fn quendral_field_quote('\"')}");
    ASSERT_TRUE(t.bOk) << t.sText;
    EXPECT_EQ(t.rows.m_sFieldQuote, "\"");
}

}  // namespace
}  // namespace quendralsql
