// Values of the generic SQL access layer: kinds, text forms, integer widening,
// shared byte strings, typed values and the default argument converter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/sql_driver.h"
#include "platform/sql_value.h"

namespace {

using namespace platform::sql;

// A minimal driver-defined value. The generic kindName() and toText() are expected to return what
// these two overrides give, so a code of 604 reads as "FakeTyped" and "code 604". It defines no
// equality of its own, which lets the identity test tell apart two objects that carry the same
// code.
class FakeTyped : public TypedValue {
public:
    explicit FakeTyped(int nCode) : m_nCode(nCode) {}
    std::string kindName() const override { return "FakeTyped"; }
    std::string toText() const override { return "code " + std::to_string(m_nCode); }
    int m_nCode;
};

TEST(SqlValue, KindsNamesAndTextForms) {
    const TypedPtr pTyped = std::make_shared<FakeTyped>(604);
    struct Case {
        Value v;
        Kind kind;
        std::string sKindName;
        std::string sText;
    };
    // Integer rows spell out their width because the constructor chosen fixes the kind: a bare 42
    // is Int32. Null prints as <nil> while an empty string prints as nothing, so the two stay
    // distinct in text. Inside a batch each cell uses its own text form, so 2.0 shows as 2.
    const std::vector<Case> aCases = {
        {Value(), Kind::Null, "null", "<nil>"},
        {Value(nullptr), Kind::Null, "null", "<nil>"},
        {Value(true), Kind::Bool, "bool", "true"},
        {Value(std::int8_t{-1}), Kind::Int8, "int8", "-1"},
        {Value(std::int16_t{-300}), Kind::Int16, "int16", "-300"},
        {Value(42), Kind::Int32, "int32", "42"},
        {Value(std::int64_t{-9000000000}), Kind::Int64, "int64", "-9000000000"},
        {Value(std::uint16_t{65535}), Kind::Uint16, "uint16", "65535"},
        {Value(std::uint32_t{4294967295u}), Kind::Uint32, "uint32", "4294967295"},
        {Value(std::numeric_limits<std::uint64_t>::max()), Kind::Uint64, "uint64",
         "18446744073709551615"},
        {Value(2.5), Kind::Float64, "float64", "2.5"},
        {Value("abc"), Kind::Text, "text", "abc"},
        {Value(std::string()), Kind::Text, "text", ""},
        {Value(Bytes::copyOf(std::string_view("\x01\x02\xff", 3))), Kind::Bytes, "bytes",
         "[1 2 255]"},
        {Value(pTyped), Kind::Typed, "FakeTyped", "code 604"},
        {Value(makeBatch({{Value(1), Value("a")}, {Value(), Value(2.0)}})), Kind::Batch, "batch",
         "[[1 a] [<nil> 2]]"},
        {Value(U16List{448, 449}), Kind::Uint16List, "uint16 list", "[448 449]"},
        {Value(U64List{}), Kind::Uint64List, "uint64 list", "[]"},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sText);
        EXPECT_EQ(c.v.kind(), c.kind);
        EXPECT_EQ(kindName(c.v), c.sKindName);
        EXPECT_EQ(toText(c.v), c.sText);
        // Every kind in the table, Null included, must equal itself.
        EXPECT_EQ(c.v, c.v);
    }
}

// Plain notation holds from 0.0001 up to but not including 1e21. 1e20 is written out in full, 1e21
// becomes 1e+21, and 0.00001 becomes 1e-05 with an exponent of at least two digits.
TEST(SqlValue, DoubleTextIsShortestAndSwitchesToExponentOutsidePlainRange) {
    const std::vector<std::pair<double, std::string>> aCases = {
        {0.0, "0"},
        {1.0, "1"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [d, s] : aCases) {
        EXPECT_EQ(formatDouble(d), s) << s;
    }
}

// Signed sources are sign-extended and unsigned ones zero-extended: uint16 65535 stays 65535 and
// does not turn into -1. Only a uint64 above the int64 maximum comes out negative. Bool, float,
// text and null give no value, and the text "1" is not parsed.
TEST(SqlValue, IntegerWideningFollowsSignedness) {
    const std::vector<std::pair<Value, std::optional<std::int64_t>>> aCases = {
        {Value(std::int8_t{-1}), -1},
        {Value(std::int16_t{-2}), -2},
        {Value(std::int32_t{-3}), -3},
        {Value(std::int64_t{-4}), -4},
        {Value(std::uint16_t{65535}), 65535},
        {Value(std::uint32_t{4294967295u}), 4294967295LL},
        {Value(std::numeric_limits<std::uint64_t>::max()), -1},  // bit pattern
        {Value(true), std::nullopt},
        {Value(1.0), std::nullopt},
        {Value("1"), std::nullopt},
        {Value(), std::nullopt},
    };
    for (const auto& [v, n] : aCases) {
        EXPECT_EQ(asInt64Bits(v), n) << toText(v);
    }
}

TEST(SqlValue, BytesShareStorageAndCutSlicesToTheStore) {
    auto pStore =
        std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    // Offset 1 and length 3 select the elements 2, 3 and 4.
    const Bytes slice(pStore, 1, 3);
    EXPECT_EQ(slice, Bytes(std::vector<std::uint8_t>{2, 3, 4}));
    // The two ranges, indices 1 to 3 and index 0, do not overlap, so this checks for a common
    // store and not for common bytes.
    EXPECT_TRUE(slice.sharesStorageWith(Bytes(pStore, 0, 1)));

    const Bytes priv = slice.copy();
    EXPECT_EQ(priv, slice);
    EXPECT_FALSE(priv.sharesStorageWith(slice));

    // Slices that reach past the store are cut back, never read past it.
    EXPECT_EQ(Bytes(pStore, 3, 100), Bytes(std::vector<std::uint8_t>{4, 5}));
    // An offset beyond the five stored elements gives an empty slice, as does a null store
    // whatever length is asked for.
    EXPECT_TRUE(Bytes(pStore, 9, 1).empty());
    EXPECT_TRUE(Bytes(nullptr, 0, 4).empty());
    EXPECT_TRUE(Bytes().span().empty());
}

TEST(SqlValue, TypedValuesCompareByIdentityAndDowncast) {
    const TypedPtr p1 = std::make_shared<FakeTyped>(1);
    const TypedPtr p2 = std::make_shared<FakeTyped>(1);
    EXPECT_EQ(Value(p1), Value(p1));
    EXPECT_NE(Value(p1), Value(p2));
    // Stops the test on null, since the next line dereferences the same downcast.
    ASSERT_NE(Value(p1).typed<FakeTyped>(), nullptr);
    EXPECT_EQ(Value(p1).typed<FakeTyped>()->m_nCode, 1);
    EXPECT_EQ(Value(42).typed<FakeTyped>(), nullptr);
    // A null typed pointer is accepted as a value: the downcast gives null and the text is the
    // same as for Null.
    EXPECT_EQ(Value(TypedPtr()).typed<FakeTyped>(), nullptr);
    EXPECT_EQ(toText(Value(TypedPtr())), "<nil>");

    // Distinct kinds never compare equal, even with equal numbers.
    EXPECT_NE(Value(1), Value(std::int64_t{1}));
    // Unlike the built-in == on doubles, value equality treats NaN as equal to NaN.
    EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
    EXPECT_NE(makeBatch({{Value(1)}}), Value(makeBatch({{Value(2)}})));
}

// Accepted integers all come out as int64. Unlike asInt64Bits, which maps the largest uint64 to
// -1, the converter refuses a number that int64 cannot hold.
TEST(SqlValue, DefaultConverterWidensIntegersAndRefusesDriverKinds) {
    const auto& conv = driver::DefaultParameterConverter();
    struct Case {
        Value in;
        std::optional<Value> out;  // nothing: refused
    };
    const std::vector<Case> aCases = {
        {Value(), Value()},
        {Value(true), Value(true)},
        {Value(std::int8_t{-5}), Value(std::int64_t{-5})},
        {Value(7), Value(std::int64_t{7})},
        {Value(std::uint32_t{4294967295u}), Value(std::int64_t{4294967295LL})},
        {Value(std::uint64_t{9}), Value(std::int64_t{9})},
        {Value(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {Value(1.25), Value(1.25)},
        {Value("x"), Value("x")},
        {Value(Bytes::copyOf(std::string_view("ab"))),
         Value(Bytes::copyOf(std::string_view("ab")))},
        {Value(TypedPtr(std::make_shared<FakeTyped>(3))), std::nullopt},
        {Value(makeBatch({})), std::nullopt},
        {Value(U16List{1}), std::nullopt},
    };
    for (const auto& c : aCases) {
        auto r = conv.ConvertValue(c.in);
        // Tests whether a result is expected, not whether it is null: the first row holds a Null
        // value, so null must pass through.
        if (c.out) {
            ASSERT_TRUE(r.has_value()) << toText(c.in) << ": " << r.error().text();
            // Since equality also compares kinds, this proves the widening too: an Int32 7
            // returned unchanged would not match the expected Int64 7.
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r.has_value()) << toText(c.in);
            EXPECT_NE(r.error().text().find("sql: "), std::string::npos);
        }
    }
}

}  // namespace
