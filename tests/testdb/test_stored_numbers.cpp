// What the test database's numeric columns store: a value that a column of its declared type
// cannot hold is refused by the statement that would store it, with 2616 and the message a
// bulk load gives (not later by the SELECT that reads it), whichever way the value comes (a
// literal, a bound integer, float, decimal or text, INSERT ... SELECT, UPDATE); nothing of the
// failing statement is stored. Values at the bounds of each type, and NULL, are stored and
// read back.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/MemoryEngine.h"
#include "testdb/Engine.h"

using namespace testdb;

namespace {

// A stored number as the value it stands for (text as the number it reads as); nullopt for
// NULL, NaN for bytes.
using Number = std::optional<long double>;
Number numberOf(const SqlValue& v) {
    if (const auto* pn = std::get_if<std::int64_t>(&v)) {
        return static_cast<long double>(*pn);
    }
    if (const auto* pd = std::get_if<double>(&v)) {
        return *pd;
    }
    if (const auto* ps = std::get_if<std::string>(&v)) {
        return std::strtold(ps->c_str(), nullptr);
    }
    return std::holds_alternative<SqlNull>(v) ? Number() : Number(std::nanl(""));
}

constexpr const char* kOverflow = "Numeric overflow occurred during computation.";

// The ways a value reaches the column v of the table t (k INTEGER, v TYPE).
enum class Path {
    Literal,
    BoundInteger,
    BoundFloat,
    BoundDecimal,
    BoundText,
    InsertSelect,
    Update
};
struct NamedPath {
    Path m_path;
    const char* m_sName;
};
const NamedPath kPaths[] = {
    {Path::Literal, "literal"},        {Path::BoundInteger, "bound integer"},
    {Path::BoundFloat, "bound float"}, {Path::BoundDecimal, "bound decimal"},
    {Path::BoundText, "bound text"},   {Path::InsertSelect, "INSERT ... SELECT"},
    {Path::Update, "UPDATE"},
};

class StoredNumbers : public testsupport::MemoryEngine {
protected:
    // The values of t.v by k; each must read as its column's type (as a reply carries it).
    std::vector<Number> stored() {
        const StatementResult r = run("SELECT v FROM t ORDER BY k");
        EXPECT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
        std::vector<Number> a;
        for (const auto& row : r.m_aRows) {
            Writer w;
            const auto read = encodeColumnValue(r.m_aColumns.at(0).m_type, row.at(0), w);
            EXPECT_TRUE(read) << read.error().sMessage;
            a.push_back(numberOf(row.at(0)));
        }
        return a;
    }

    static void expectRefused(const StatementResult& r) {
        EXPECT_TRUE(r.m_bFailed);
        EXPECT_EQ(r.m_uErrorCode, 2616) << r.m_sErrorMessage;
        EXPECT_EQ(r.m_sErrorMessage, kOverflow);
    }
};

bool isPlainDecimal(const std::string& s) {
    static const std::regex s_re(R"(-?\d+(\.\d+)?)");
    return std::regex_match(s, s_re);
}

std::optional<std::int64_t> wholeInteger(const std::string& s) {
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return n;
}

// The value as the path binds it, or nullopt when the path cannot carry it exactly enough to be
// at a bound (a float beyond 2^53, an integer with a fraction).
std::optional<SqlValue> boundValue(Path p, const std::string& sValue, bool bFloatColumn) {
    const bool bNull = sValue == "NULL";
    switch (p) {
        case Path::BoundInteger: {
            const auto n = wholeInteger(sValue);
            if (!n && !bNull) {
                return std::nullopt;
            }
            return n ? SqlValue(*n) : SqlValue(SqlNull{});
        }
        case Path::BoundFloat: {
            const double d = std::strtod(sValue.c_str(), nullptr);
            if (!bNull && !bFloatColumn && !std::isinf(d) && std::fabs(d) >= 1e15) {
                return std::nullopt;
            }
            return bNull ? SqlValue(SqlNull{}) : SqlValue(d);
        }
        case Path::BoundDecimal: {
            if (!bNull && !isPlainDecimal(sValue)) {
                return std::nullopt;
            }
            // the decimal text a DECIMAL field of the value's scale decodes to
            return bNull ? SqlValue(SqlNull{}) : SqlValue(sValue);
        }
        case Path::BoundText:
            return bNull ? SqlValue(SqlNull{}) : SqlValue(sValue);
        default:
            return std::nullopt;
    }
}

// Each numeric type of the catalogue with values at its bounds (and NULL), which it stores,
// and values just past them, which it refuses.
struct TypeBounds {
    const char* sDecl;
    std::vector<std::string> asFits;
    std::vector<std::string> asPast;
};
const TypeBounds kTypes[] = {
    {"BYTEINT", {"-128", "127", "NULL"}, {"-129", "128"}},
    {"SMALLINT", {"-32768", "32767", "NULL"}, {"-32769", "32768"}},
    {"INTEGER", {"-2147483648", "2147483647", "NULL"}, {"-2147483649", "2147483648"}},
    {"BIGINT",
     {"-9223372036854775808", "9223372036854775807", "NULL"},
     {"-9223372036854775809", "9223372036854775808", "-1e19", "1e19"}},
    {"DECIMAL(10)", {"-9999999999", "9999999999", "NULL"}, {"-10000000000", "10000000000"}},
    {"DECIMAL(5,2)", {"-999.99", "999.99", "NULL"}, {"-1000.00", "1000.00"}},
    {"NUMBER(5,2)", {"-999.99", "999.99", "NULL"}, {"-1000.00", "1000.00"}},
    {"NUMBER",
     {"-99999999999999999999999999999999999999", "99999999999999999999999999999999999999", "NULL"},
     {"-1e39", "1e39"}},
    {"FLOAT", {"-1.7976931348623157e308", "1.7976931348623157e308", "NULL"}, {"-1e400", "1e400"}},
};

}  // namespace

// Every numeric type × every way into its column × values at and past its bounds, positive
// and negative, and NULL: a value in range is stored as given; one past the range fails its
// statement with 2616 and leaves the table as it was.
TEST_F(StoredNumbers, AValueOutOfItsColumnsRangeIsRefusedWhereverItComesFrom) {
    for (const TypeBounds& type : kTypes) {
        const bool bFloatColumn = std::string(type.sDecl) == "FLOAT";
        for (const auto& [path, sPath] : kPaths) {
            for (const bool bFits : {true, false}) {
                for (const std::string& sValue : bFits ? type.asFits : type.asPast) {
                    SCOPED_TRACE(std::string(type.sDecl) + " <- " + sValue + " (" + sPath + ")");
                    // SQLite reads a literal beyond 64 bits as a double: -9223372036854775809 is
                    // the double -2^63, which a BIGINT holds, and 38 nines the double that
                    // reads as 1e38, which a NUMBER does not
                    if ((sValue == "-9223372036854775809" ||
                         sValue.ends_with(std::string(38, '9'))) &&
                        (path == Path::Literal || path == Path::InsertSelect ||
                         path == Path::Update)) {
                        continue;
                    }
                    std::optional<SqlValue> bound;
                    if (path != Path::Literal && path != Path::InsertSelect &&
                        path != Path::Update) {
                        bound = boundValue(path, sValue, bFloatColumn);
                        if (!bound) {
                            continue;
                        }
                    }
                    ok("CREATE TABLE t (k INTEGER, v " + std::string(type.sDecl) + ")");
                    std::vector<Number> aBefore;  // what t holds before the statement
                    StatementResult r;
                    switch (path) {
                        case Path::Literal:
                            r = run("INSERT INTO t VALUES (1, " + sValue + ")");
                            break;
                        case Path::InsertSelect:
                            // the first row fits: it must not stay when the second fails
                            ok("CREATE TABLE src (k INTEGER, x)");
                            ok("INSERT INTO src VALUES (1, 0), (2, " + sValue + ")");
                            r = run("INSERT INTO t SELECT k, x FROM src ORDER BY k");
                            break;
                        case Path::Update:
                            ok("INSERT INTO t VALUES (1, 0)");
                            aBefore = {0.0L};
                            r = run("UPDATE t SET v = " + sValue + " WHERE k = 1");
                            break;
                        default:
                            r = run("INSERT INTO t VALUES (1, ?)", {{*bound}});
                    }
                    const std::vector<Number> aAfter = stored();
                    if (bFits) {
                        EXPECT_FALSE(r.m_bFailed) << r.m_sErrorMessage;
                        ASSERT_EQ(aAfter.size(), path == Path::InsertSelect ? 2u : 1u);
                        const Number stored = aAfter.back();
                        if (sValue == "NULL") {
                            EXPECT_FALSE(stored);
                        } else {
                            const long double expected = std::strtold(sValue.c_str(), nullptr);
                            ASSERT_TRUE(stored);
                            EXPECT_LE(std::fabs(*stored - expected), std::fabs(expected) * 1e-15L)
                                << *stored;
                        }
                    } else {
                        expectRefused(r);
                        EXPECT_EQ(aAfter, aBefore);
                    }
                    ok("DROP TABLE t");
                    if (path == Path::InsertSelect) {
                        ok("DROP TABLE src");
                    }
                }
            }
        }
    }
}

// A value computed from the column (v + 1 at the top of its range) is refused as a set one is.
TEST_F(StoredNumbers, AnUpdateThatComputesAValuePastTheRangeIsRefused) {
    ok("CREATE TABLE t (k INTEGER, v SMALLINT)");
    ok("INSERT INTO t VALUES (1, 32766), (2, 32767)");
    expectRefused(run("UPDATE t SET v = v + 1"));
    EXPECT_EQ(stored(), (std::vector<Number>{32766.0L, 32767.0L}));
    ok("UPDATE t SET v = v + 1 WHERE k = 1");
    EXPECT_EQ(stored(), (std::vector<Number>{32767.0L, 32767.0L}));
}

// The numeric column is checked however CREATE TABLE or ALTER TABLE writes it: with column
// constraints after the type, quoted names, table constraints, a database qualifier, blanks
// in the type, and as a column added later. A column of another type takes what it took.
TEST_F(StoredNumbers, EveryFormOfAColumnDefinitionIsChecked) {
    struct Case {
        std::vector<std::string> asCreate;
        const char* sFits;
        const char* sPast;
    };
    const Case aCases[] = {
        {{"CREATE TABLE t (k INTEGER, v BYTEINT NOT NULL DEFAULT 0)"}, "-128", "-129"},
        {{R"(CREATE TABLE "t" ("k" INTEGER, "v" SMALLINT, PRIMARY KEY ("k")))"}, "32767", "32768"},
        {{"CREATE TABLE DBC.t (k INTEGER UNIQUE, v DECIMAL ( 4 , 1 ) CHECK (v <> 5), "
          "CONSTRAINT c UNIQUE (k, v))"},
         "999.9",
         "1000"},
        {{"CREATE TABLE IF NOT EXISTS t (k INTEGER, w VARCHAR(3), v INT)"},
         "-2147483648",
         "-2147483649"},
        {{"CREATE TABLE t (k INTEGER, v DOUBLE PRECISION)"}, "1e308", "1e400"},
        {{"CREATE TABLE t (k INTEGER)", "ALTER TABLE t ADD v BYTEINT"}, "127", "128"},
        {{"CREATE TABLE t (k INTEGER)", "ALTER TABLE t ADD COLUMN v NUMBER(3)"}, "999", "1000"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.asCreate.back());
        for (const std::string& s : c.asCreate) {
            ok(s);
        }
        ok(std::string("INSERT INTO t (k, v) VALUES (1, ") + c.sFits + ")");
        expectRefused(run(std::string("INSERT INTO t (k, v) VALUES (2, ") + c.sPast + ")"));
        EXPECT_EQ(stored().size(), 1u);
        ok("DROP TABLE t");
    }
    ok("CREATE TABLE t (k INTEGER, v VARCHAR(30), b BYTE(4))");
    ok("INSERT INTO t VALUES (1, '99999999999999999999', 'abcd')");
    EXPECT_EQ(stored(), (std::vector<Number>{99999999999999999999.0L}));
}

// A default the column cannot hold is refused when a row takes it.
TEST_F(StoredNumbers, ADefaultOutOfRangeIsRefusedWhenARowTakesIt) {
    ok("CREATE TABLE t (k INTEGER, v BYTEINT DEFAULT 300)");
    expectRefused(run("INSERT INTO t (k) VALUES (1)"));
    ok("INSERT INTO t (k, v) VALUES (1, 3)");
    EXPECT_EQ(stored(), (std::vector<Number>{3.0L}));
}

// In a batch whose rows are independent statements the row out of range fails alone, with
// 2616, and the others are stored; without independence the whole request is undone.
TEST_F(StoredNumbers, ABatchRowOutOfRangeFailsAsItsOwnStatement) {
    ok("CREATE TABLE t (k INTEGER, v BYTEINT)");
    const std::vector<std::vector<SqlValue>> aRows = {
        {std::int64_t{1}, std::int64_t{127}},
        {std::int64_t{2}, std::int64_t{128}},
        {std::int64_t{3}, std::int64_t{-128}},
    };
    std::vector<Engine::RowFailure> aFailedRows;
    auto a = m_engine.execute("INSERT INTO t VALUES (?, ?)", aRows, true, aFailedRows);
    ASSERT_EQ(aFailedRows.size(), 1u);
    EXPECT_EQ(aFailedRows[0].m_uRow, 2);
    EXPECT_EQ(aFailedRows[0].m_uCode, 2616);
    EXPECT_EQ(aFailedRows[0].m_sMessage, kOverflow);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0].m_uActivityCount, 2u);
    EXPECT_EQ(stored(), (std::vector<Number>{127.0L, -128.0L}));

    ok("DELETE FROM t");
    aFailedRows.clear();
    a = m_engine.execute("INSERT INTO t VALUES (?, ?)", aRows, false, aFailedRows);
    ASSERT_EQ(a.size(), 1u);
    expectRefused(a[0]);
    EXPECT_EQ(a[0].m_uStatementNumber, 2u);
    EXPECT_TRUE(stored().empty());
}

// A value that is no number (text, a byte string) is refused by a numeric column when it is
// stored (2620), as its read would refuse it.
TEST_F(StoredNumbers, AValueThatIsNoNumberIsRefusedWhenStored) {
    ok("CREATE TABLE t (k INTEGER, v DECIMAL(5,2))");
    ok("INSERT INTO t VALUES (1, ' 2.5 ')");
    for (const char* sSql : {"INSERT INTO t VALUES (2, 'two')", "INSERT INTO t VALUES (2, X'01')",
                             "UPDATE t SET v = 'x' || v"}) {
        SCOPED_TRACE(sSql);
        const StatementResult r = run(sSql);
        EXPECT_TRUE(r.m_bFailed);
        EXPECT_EQ(r.m_uErrorCode, 2620) << r.m_sErrorMessage;
        EXPECT_EQ(stored(), (std::vector<Number>{2.5L}));
    }
}
