// Typed values through the host interface against the quendral-testdb
// program: rows of DECIMAL, NUMBER, DATE, TIME, TIMESTAMP and TIMESTAMP WITH
// TIME ZONE host values (NULLs among them) stored by a batch INSERT and by a
// bulk load, and read back by a plain SELECT and by a bulk export: every way
// stores and reads the same texts, at the edges of each type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/HostSession.h"
#include "support/HostTestdb.h"

namespace {

using testsupport::HostBindBuffer;
using testsupport::HostRow;
using testsupport::HostSession;
using testsupport::HostValue;

constexpr const char* kColumns =
    "(id INTEGER, d DECIMAL(14,4), n NUMBER, dt DATE, t TIME(3), ts TIMESTAMP(2), "
    "tz TIMESTAMP(0) WITH TIME ZONE, s VARCHAR(10))";

HostValue m(const char* s) {
    return HostValue::counted('M', s);
}

// The rows: values at their types' edges and NULLs, the time texts of fewer
// and of more fraction digits than their column keeps.
std::vector<std::vector<HostValue>> typedRows() {
    const HostValue null = HostValue::null();
    std::vector<std::vector<HostValue>> a = {
        {HostValue::integer(1), m("-9999999999.9999"), m("123456789012345"),
         HostValue::counted('U', "2024-02-29"), HostValue::counted('V', "00:00:00"),
         HostValue::counted('X', "2024-02-29 10:11:12.5"),
         HostValue::counted('Y', "2024-02-29 10:11:12+05:30"), HostValue::text("a")},
        {HostValue::integer(2), null, null, null, null, null, null, null},
        {HostValue::integer(3), m("0.0001"), m("-1.5"), HostValue::counted('U', "1900-01-01"),
         HostValue::counted('V', "23:59:59.999"),
         HostValue::counted('X', "1999-12-31 23:59:59.999999"),
         HostValue::counted('Y', "1999-12-31 23:59:59-08:00"), HostValue::text("")},
        {HostValue::integer(4), m("0"), m("1000"), HostValue::counted('U', "9999-12-31"),
         HostValue::counted('V', "12:34:56.5"), HostValue::counted('X', "2024-01-31 00:00:00"),
         null, HostValue::text("d")},
    };
    // More rows than a block of the export, values by the row.
    for (std::int32_t k = 5; k <= 40; ++k) {
        const std::string sk = std::to_string(k);
        const std::int32_t nDay = k % 28 + 1;
        a.push_back(
            {HostValue::integer(k), HostValue::counted('M', sk + "." + sk),
             k % 5 ? HostValue::counted('M', "-" + sk + "00") : null,
             HostValue::counted(
                 'U', "2024-01-" + std::string(nDay < 10 ? "0" : "") + std::to_string(nDay)),
             HostValue::counted('V', "10:11:" + std::to_string(10 + k % 50)),
             HostValue::counted('X', "2024-02-29 10:11:" + std::to_string(10 + k % 50) + "." + sk),
             HostValue::counted('Y', "2024-02-29 10:11:12+0" + std::to_string(k % 10) + ":00"),
             HostValue::text("r" + sk)});
    }
    return a;
}

class TypedValuesProgram : public testsupport::HostTestdbSuite {
protected:
    static void SetUpTestSuite() {
        s_sConfig = std::string(QSQL_BINARY_DIR) + "/typed_values_config_" +
                    std::to_string(::getpid()) + ".json";
        std::ofstream(s_sConfig)
            << R"({"config":{"AMPCount":4,"BulkDrainNoSpoolSupport":0},"drain_block_rows":7})";
        startServer("typed", "Typed-Pass-7", {"--config", s_sConfig});
    }
    static void TearDownTestSuite() {
        HostTestdbSuite::TearDownTestSuite();
        std::remove(s_sConfig.c_str());
    }

    static void ok(HostSession& h, const std::string& sText,
                   const std::vector<std::uint8_t>& abyBind = {}) {
        const auto out = h.run(sText, abyBind);
        ASSERT_EQ(out.sError, "") << sText;
    }

    static std::vector<HostRow> rows(HostSession& h, const std::string& sText) {
        auto out = h.run(sText);
        EXPECT_EQ(out.sError, "") << sText;
        return out.aRows;
    }

    // An error's message lines, its call stacks left out.
    static std::string message(const std::string& sError) {
        std::string sMessage;
        std::size_t uAt = 0;
        while (uAt < sError.size()) {
            const std::size_t uEnd = std::min(sError.find('\n', uAt), sError.size());
            const std::string sLine = sError.substr(uAt, uEnd - uAt);
            if (sLine.rfind(" at ", 0) != 0)
                sMessage += sLine + "\n";
            uAt = uEnd + 1;
        }
        return sMessage;
    }

    // Column v of the table by k, as the session reads it.
    static std::vector<std::optional<std::string>> storedValues(HostSession& h,
                                                                const std::string& sTable) {
        std::vector<std::optional<std::string>> a;
        for (const HostRow& row : rows(h, "SELECT v FROM " + sTable + " ORDER BY k"))
            a.push_back(row.at(0));
        return a;
    }

    // A session of a transaction mode that stores, and one that reads back what it stored;
    // commit ends the transaction of an ANSI-mode session.
    struct ModeSessions {
        explicit ModeSessions(std::string sModeIn)
            : sMode(std::move(sModeIn)),
              h(params({{"tmode", sMode}})),
              reader(params({{"tmode", sMode}})) {}
        void commit(HostSession& s) const {
            if (sMode == "ANSI")
                ok(s, "COMMIT");
        }
        bool connected() const { return h.connected() && reader.connected(); }
        std::string error() const { return h.error() + reader.error(); }
        std::string sMode;
        HostSession h;
        HostSession reader;
    };

    inline static std::string s_sConfig;
};

TEST_F(TypedValuesProgram, BatchInsertAndBulkLoadStoreAndBothReadsGiveTheSameTexts) {
    HostSession h(params());
    ASSERT_TRUE(h.connected()) << h.error();
    HostBindBuffer b;
    for (const auto& aRow : typedRows())
        b.row(aRow);
    ok(h, std::string("CREATE TABLE tv_batch ") + kColumns);
    ok(h, std::string("CREATE TABLE tv_load ") + kColumns);
    ok(h, "INSERT INTO tv_batch VALUES (?, ?, ?, ?, ?, ?, ?, ?)", b.bytes());
    const auto loaded = h.run(
        "{fn quendral_require_bulkfill}{fn quendral_sessions(3)}"
        "INSERT INTO tv_load VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        b.bytes());
    ASSERT_EQ(loaded.sError, "");
    EXPECT_EQ(loaded.uActivityCount, typedRows().size());

    const std::vector<HostRow> aBatch =
        rows(h, "SELECT id, d, n, dt, t, ts, tz, s FROM tv_batch ORDER BY id");
    ASSERT_EQ(aBatch.size(), typedRows().size());
    // The texts a host reads: DECIMAL with its scale's digits (no leading
    // zero), the time values in their column's width.
    using Text = std::optional<std::string>;
    EXPECT_EQ(aBatch[0],
              (HostRow{Text("1"), Text("-9999999999.9999"), Text("123456789012345"),
                       Text("2024-02-29"), Text("00:00:00.000"), Text("2024-02-29 10:11:12.50"),
                       Text("2024-02-29 10:11:12+05:30"), Text("a")}));
    EXPECT_EQ(aBatch[1], (HostRow{Text("2"), {}, {}, {}, {}, {}, {}, {}}));
    EXPECT_EQ(aBatch[2][1], Text(".0001"));
    EXPECT_EQ(aBatch[2][2], Text("-1.5"));
    EXPECT_EQ(aBatch[3][1], Text(".0000"));
    EXPECT_EQ(aBatch[3][3], Text("9999-12-31"));
    EXPECT_EQ(aBatch[3][4], Text("12:34:56.500"));

    for (const char* sTable : {"tv_batch", "tv_load"}) {
        SCOPED_TRACE(sTable);
        const std::string sSelect =
            std::string("SELECT id, d, n, dt, t, ts, tz, s FROM ") + sTable + " ORDER BY id";
        EXPECT_EQ(rows(h, sSelect), aBatch);
        EXPECT_EQ(rows(h, "{fn quendral_require_bulkdrain}" + sSelect), aBatch);
    }
}

// What a declared parameter stores, read back from the database: CHAR(n) is n characters
// whatever their bytes (padded, cut after n characters in QUEN mode, refused in ANSI
// mode as the database refuses it); DECIMAL(p,s) is sent as declared and a value that
// needs more digits is refused; integer types take 32-bit values and decimal text; an
// index of 0 or below is ignored; a DATE, TIME(n) or TIMESTAMP(n) text that is no value
// of its type is refused naming the parameter and the type, a valid one stored as written.
TEST_F(TypedValuesProgram, DeclaredParametersStoreWhatTheDeclarationSays) {
    struct Case {
        std::string sMode;
        std::string sDeclaration;
        HostValue value;
        std::string sStored;  // the text read back, or the start of the error
        bool bRefused = false;
    };
    const std::vector<Case> aCases = {
        {"QUEN", "{fn quendral_parameter(2, CHAR(3))}", HostValue::text("\xE2\x82\xACx"),
         "\xE2\x82\xACx "},
        {"QUEN", "{fn quendral_parameter(2, CHAR(2))}", HostValue::text("\xE2\x82\xACx"),
         "\xE2\x82\xACx"},
        {"QUEN", "{fn quendral_parameter(2, CHAR(2))}", HostValue::text("abcdef"), "ab"},
        {"ANSI", "{fn quendral_parameter(2, CHAR(2))}", HostValue::text("\xE2\x82\xACx"),
         "\xE2\x82\xACx"},
        {"ANSI", "{fn quendral_parameter(2, CHAR(2))}", HostValue::text("abcdef"),
         "A text longer than the 2 characters of CHAR(2) is refused in ANSI mode", true},
        {"QUEN", "{fn quendral_parameter(2, DECIMAL(6,2))}", HostValue::text("1.5"), "1.50"},
        {"QUEN", "{fn quendral_parameter(2, DECIMAL(6,2))}", HostValue::text("1.234"),
         "Value 1.234 does not fit DECIMAL(6,2): it has 3 digits after the decimal point", true},
        {"QUEN", "{fn quendral_parameter(2, DECIMAL(6,2))}", HostValue::text("12345"),
         "Value 12345 does not fit DECIMAL(6,2): it has 5 digits before the decimal point", true},
        {"QUEN", "{fn quendral_parameter(2, INTEGER)}", HostValue::text("-42"), "-42"},
        {"QUEN", "{fn quendral_parameter(2, SMALLINT)}", HostValue::integer(-7), "-7"},
        {"QUEN", "{fn quendral_parameter(2, BYTEINT)}", HostValue::integer(300),
         "Value 300 is outside the range -128 to 127 of BYTEINT", true},
        {"QUEN", "{fn quendral_parameter(0, INTEGER)}{fn quendral_parameter(-1, CHAR(1))}",
         HostValue::text("kept"), "kept"},
        {"QUEN", "{fn quendral_parameter(2, DATE ANSI)}", HostValue::text("2024-02-29"),
         "2024-02-29"},
        {"QUEN", "{fn quendral_parameter(2, DATE ANSI)}", HostValue::text("2024-02-30"),
         "Value 2024-02-30 is not a valid DATE", true},
        {"QUEN", "{fn quendral_parameter(2, TIME(3))}", HostValue::text("10:11:12.5"),
         "10:11:12.5"},
        {"QUEN", "{fn quendral_parameter(2, TIME(0))}", HostValue::text("25:00:00"),
         "Value 25:00:00 is not a valid TIME(0)", true},
        {"QUEN", "{fn quendral_parameter(2, TIME(3))}", HostValue::text("10:11:12.1234"),
         "Value 10:11:12.1234 is not a valid TIME(3): it has 4 fractional digits", true},
        {"ANSI", "{fn quendral_parameter(2, TIMESTAMP(2))}", HostValue::text("yesterday"),
         "Value yesterday is not a valid TIMESTAMP(2)", true},
        {"ANSI", "{fn quendral_parameter(2, TIMESTAMP(2) WITH TIME ZONE)}",
         HostValue::text("2024-02-29 10:11:12.5+05:30"), "2024-02-29 10:11:12.5+05:30"},
        {"ANSI", "{fn quendral_parameter(2, TIMESTAMP(2) WITH TIME ZONE)}",
         HostValue::text("2024-02-29 10:11:12+15:00"),
         "Value 2024-02-29 10:11:12+15:00 is not a valid TIMESTAMP(2) WITH TIME ZONE: its zone",
         true},
    };
    for (const std::string sMode : {"QUEN", "ANSI"}) {
        HostSession h(params({{"tmode", sMode}}));
        ASSERT_TRUE(h.connected()) << h.error();
        ok(h, "CREATE TABLE tv_declared (k INTEGER, v VARCHAR(40))");
        if (sMode == "ANSI")
            ok(h, "COMMIT");
        std::int32_t nKey = 0;
        for (const Case& c : aCases) {
            if (c.sMode != sMode)
                continue;
            SCOPED_TRACE(sMode + " " + c.sDeclaration + " " + c.sStored);
            HostBindBuffer b;
            b.row({HostValue::integer(++nKey), c.value});
            const auto out =
                h.run(c.sDeclaration + "INSERT INTO tv_declared VALUES (?, ?)", b.bytes());
            const auto aStored =
                rows(h, "SELECT v FROM tv_declared WHERE k = " + std::to_string(nKey));
            if (c.bRefused) {
                EXPECT_NE(out.sError.find(c.sStored), std::string::npos) << out.sError;
                EXPECT_NE(out.sError.find("Parameter 2 is an invalid value"), std::string::npos)
                    << out.sError;
                EXPECT_TRUE(aStored.empty());
                continue;
            }
            EXPECT_EQ(out.sError, "");
            ASSERT_EQ(aStored.size(), 1u);
            EXPECT_EQ(aStored[0][0], std::optional<std::string>(c.sStored));
        }
        ok(h, "DROP TABLE tv_declared");
        if (sMode == "ANSI")
            ok(h, "COMMIT");
    }
}

// A batch whose rows bind a declared CHAR(n) parameter stores in each row what that row
// stores alone: n characters, however many bytes the texts of the other rows take (texts of
// one character count and different byte counts among them, NULLs, all-ASCII texts of
// different lengths, texts cut in QUEN mode). Compared with CHAR and VARCHAR columns, the
// batch's values find the rows the single rows find.
TEST_F(TypedValuesProgram, DeclaredCharParametersInABatchStoreWhatEachRowStoresAlone) {
    using Text = std::optional<std::string>;
    const std::string sEuro = "\xE2\x82\xAC";
    const std::string sGrin = "\xF0\x9F\x98\x80";
    struct Case {
        std::string sModes;  // the transaction modes the case runs in
        int nChars;
        std::vector<Text> aValues;  // the batch's rows; none for NULL
        std::vector<Text> aStored;
    };
    const std::vector<Case> aCases = {
        {"QUEN ANSI", 1, {sEuro, "a"}, {sEuro, "a"}},
        {"QUEN ANSI", 2, {sGrin, "ab"}, {sGrin + " ", "ab"}},
        {"QUEN ANSI", 2, {"ab", {}, sEuro + "x"}, {"ab", {}, sEuro + "x"}},
        {"QUEN ANSI", 3, {"a", sEuro}, {"a  ", sEuro + "  "}},
        {"QUEN ANSI", 3, {"abc", "x"}, {"abc", "x  "}},
        {"QUEN ANSI", 2, {sEuro + "x", "x" + sEuro}, {sEuro + "x", "x" + sEuro}},
        {"QUEN", 2, {sEuro + "xyz", "abcd", "q"}, {sEuro + "x", "ab", "q "}},
    };
    // A row per value, led by its key when nFirstKey is given.
    const auto bind = [](const std::vector<Text>& aValues, std::optional<std::int32_t> nFirstKey) {
        HostBindBuffer b;
        for (std::size_t i = 0; i < aValues.size(); ++i) {
            const HostValue v = aValues[i] ? HostValue::text(*aValues[i]) : HostValue::null();
            if (nFirstKey)
                b.row({HostValue::integer(*nFirstKey + static_cast<std::int32_t>(i)), v});
            else
                b.row({v});
        }
        return b.bytes();
    };
    const auto firstColumn = [](const std::vector<HostRow>& aRows) {
        std::vector<Text> a;
        for (const HostRow& row : aRows)
            a.push_back(row.at(0));
        return a;
    };
    for (const std::string sMode : {"QUEN", "ANSI"}) {
        HostSession h(params({{"tmode", sMode}}));
        ASSERT_TRUE(h.connected()) << h.error();
        ok(h, "CREATE TABLE tv_char_batch (k INTEGER, v VARCHAR(40), c CHAR(8))");
        for (const Case& c : aCases) {
            if (c.sModes.find(sMode) == std::string::npos)
                continue;
            const std::string sDeclared =
                "{fn quendral_parameter(2, CHAR(" + std::to_string(c.nChars) + "))}";
            SCOPED_TRACE(sMode + " " + sDeclared + " row 1 " + c.aValues[0].value_or("NULL"));
            ok(h, "DELETE FROM tv_char_batch");
            // Keys 1, 2, ... by the batch; 101, 102, ... one row at a time.
            const std::string sInsert =
                sDeclared + "INSERT INTO tv_char_batch (k, v) VALUES (?, ?)";
            ok(h, sInsert, bind(c.aValues, 1));
            for (std::size_t i = 0; i < c.aValues.size(); ++i)
                ok(h, sInsert, bind({c.aValues[i]}, 101 + static_cast<std::int32_t>(i)));
            EXPECT_EQ(firstColumn(rows(h, "SELECT v FROM tv_char_batch WHERE k < 100 ORDER BY k")),
                      c.aStored);
            EXPECT_EQ(firstColumn(rows(h, "SELECT v FROM tv_char_batch WHERE k > 100 ORDER BY k")),
                      c.aStored);
            ok(h, "UPDATE tv_char_batch SET c = v");
            const std::size_t uPresent = static_cast<std::size_t>(
                std::count_if(c.aValues.begin(), c.aValues.end(), [](const Text& t) { return t; }));
            for (const std::string sColumn : {"v", "c"}) {
                const auto out =
                    h.run("{fn quendral_parameter(1, CHAR(" + std::to_string(c.nChars) +
                              "))}UPDATE tv_char_batch SET k = k WHERE " + sColumn + " = ?",
                          bind(c.aValues, std::nullopt));
                EXPECT_EQ(out.sError, "") << sColumn;
                // Each present value finds its batch row and its single row.
                EXPECT_EQ(out.uActivityCount, 2 * uPresent) << sColumn;
            }
            if (sMode == "ANSI")
                ok(h, "COMMIT");
        }
        ok(h, "DROP TABLE tv_char_batch");
        if (sMode == "ANSI")
            ok(h, "COMMIT");
    }
}

// A bulk load of a request that declares its parameter's type stores what the same request's
// batch INSERT stores, or gives its error: the values are converted once, as the batch
// converts them (CHAR(n) padded, cut in QUEN mode and refused in ANSI mode, DECIMAL(p,s)
// rescaled or refused, dates and times read as their type, BYTE(n) padded), and a row the
// conversion refuses fails the request before anything is stored. Another session reads
// both tables; the errors are compared without their call stacks.
TEST_F(TypedValuesProgram, DeclaredParametersLoadWhatTheBatchInsertStores) {
    using Text = std::optional<std::string>;
    const std::string sEuro = "\xE2\x82\xAC";
    const std::string sGrin = "\xF0\x9F\x98\x80";
    const HostValue null = HostValue::null();
    const auto t = [](std::string s) { return HostValue::text(std::move(s)); };
    struct Case {
        std::string sModes;  // the transaction modes the case runs in
        std::string sColumn;
        std::string sDeclared;
        std::vector<HostValue> aValues;
        std::vector<Text> aStored;  // what the batch INSERT stores: empty when it is refused
        std::string sRefusal;       // the cause of the refusal
    };
    const std::vector<Case> aCases = {
        {"QUEN ANSI", "VARCHAR(20)", "CHAR(3)", {t("ab"), t("x"), null}, {"ab ", "x  ", {}}, ""},
        {"QUEN", "VARCHAR(20)", "CHAR(1)", {t("ab"), t("c")}, {"a", "c"}, ""},
        {"ANSI", "VARCHAR(20)", "CHAR(1)", {t("c"), t("ab")}, {},
         "A text longer than the 1 characters of CHAR(1) is refused in ANSI mode"},
        {"QUEN ANSI", "VARCHAR(20)", "CHAR(2)", {t(sEuro), t("ab"), t(sGrin + "x")},
         {sEuro + " ", "ab", sGrin + "x"}, ""},
        {"QUEN ANSI", "INTEGER", "CHAR(3)", {t("12"), t("7")}, {"12", "7"}, ""},
        {"QUEN ANSI", "VARCHAR(20)", "VARCHAR(3)", {t("ab"), t("abcdef")}, {"ab", "abcdef"}, ""},
        {"QUEN ANSI", "DECIMAL(10,2)", "DECIMAL(6,2)", {t("1.5"), t("-12.25"), null},
         {"1.50", "-12.25", {}}, ""},
        {"QUEN ANSI", "VARCHAR(20)", "DECIMAL(6,2)", {t("1.5"), t("3")}, {"1.50", "3.00"}, ""},
        {"QUEN", "DECIMAL(10,2)", "DECIMAL(6,2)", {t("2"), t("1.234")}, {},
         "Value 1.234 does not fit DECIMAL(6,2): it has 3 digits after the decimal point"},
        {"QUEN ANSI", "DATE", "DATE ANSI", {t("2024-02-29"), t("1999-12-31")},
         {"2024-02-29", "1999-12-31"}, ""},
        {"QUEN ANSI", "VARCHAR(20)", "DATE ANSI", {t("2024-02-29"), null}, {"2024-02-29", {}}, ""},
        {"ANSI", "DATE", "DATE ANSI", {t("1999-12-31"), t("2024-02-30")}, {},
         "Value 2024-02-30 is not a valid DATE"},
        {"QUEN ANSI", "TIMESTAMP(2)", "TIMESTAMP(2)", {t("2024-02-29 10:11:12.5"),
         t("1999-12-31 23:59:59")}, {"2024-02-29 10:11:12.50", "1999-12-31 23:59:59.00"}, ""},
        {"QUEN ANSI", "VARCHAR(40)", "TIMESTAMP(2) WITH TIME ZONE",
         {t("2024-02-29 10:11:12.5+05:30"), t("1999-12-31 23:59:59-08:00")},
         {"2024-02-29 10:11:12.5+05:30", "1999-12-31 23:59:59-08:00"}, ""},
        {"QUEN ANSI", "VARCHAR(40)", "TIME(3)", {t("10:11:12.5"), t("23:59:59")},
         {"10:11:12.5", "23:59:59"}, ""},
        {"QUEN", "TIME(3)", "TIME(3)", {t("10:11:12.5"), t("23:59:59")},
         {"10:11:12.500", "23:59:59.000"}, ""},
        {"QUEN ANSI", "BYTE(4)", "BYTE(4)",
         {HostValue::counted('B', "\x01\x02"), HostValue::counted('B', "\x01\x02\x03\x04")},
         {std::string("\x01\x02\0\0", 4), "\x01\x02\x03\x04"}, ""},
        {"QUEN", "SMALLINT", "BYTEINT", {HostValue::integer(1), HostValue::integer(300)}, {},
         "Value 300 is outside the range -128 to 127 of BYTEINT"},
    };
    for (const std::string sMode : {"QUEN", "ANSI"}) {
        HostSession h(params({{"tmode", sMode}}));
        HostSession reader(params({{"tmode", sMode}}));
        ASSERT_TRUE(h.connected()) << h.error();
        ASSERT_TRUE(reader.connected()) << reader.error();
        const auto commit = [&](HostSession& s) {
            if (sMode == "ANSI")
                ok(s, "COMMIT");
        };
        for (std::size_t i = 0; i < aCases.size(); ++i) {
            const Case& c = aCases[i];
            if (c.sModes.find(sMode) == std::string::npos)
                continue;
            SCOPED_TRACE(sMode + " " + c.sColumn + " declared " + c.sDeclared);
            HostBindBuffer b;
            for (std::size_t r = 0; r < c.aValues.size(); ++r)
                b.row({HostValue::integer(static_cast<std::int32_t>(r + 1)), c.aValues[r]});
            // Tables of their own: the load's job is the one of its request's text.
            const std::string sBatchTable = "tv_dbatch" + std::to_string(i);
            const std::string sLoadTable = "tv_dload" + std::to_string(i);
            for (const std::string& sTable : {sBatchTable, sLoadTable})
                ok(h, "CREATE TABLE " + sTable + " (k INTEGER, v " + c.sColumn + ")");
            commit(h);
            const std::string sDeclared = "{fn quendral_parameter(2, " + c.sDeclared + ")}";
            const auto inserted =
                h.run(sDeclared + "INSERT INTO " + sBatchTable + " VALUES (?, ?)", b.bytes());
            commit(h);
            const auto loaded = h.run("{fn quendral_require_bulkfill}" + sDeclared +
                                          "INSERT INTO " + sLoadTable + " VALUES (?, ?)",
                                      b.bytes());
            commit(h);
            EXPECT_EQ(message(loaded.sError), message(inserted.sError));
            if (c.sRefusal.empty())
                EXPECT_EQ(inserted.sError, "");
            else
                EXPECT_NE(inserted.sError.find("Caused by " + c.sRefusal), std::string::npos)
                    << inserted.sError;
            const std::vector<Text> aInserted = storedValues(reader, sBatchTable);
            EXPECT_EQ(aInserted, c.aStored);
            EXPECT_EQ(storedValues(reader, sLoadTable), aInserted);
            commit(reader);
            for (const std::string& sTable : {sBatchTable, sLoadTable})
                ok(h, "DROP TABLE " + sTable);
            commit(h);
        }
    }
}

// One load over several executions of a request that declares its parameter's type, whose
// converted values differ in width or type from one execution to the next (CHAR(3) texts of 3
// and of 5 bytes, and of mixed byte widths that travel as VARCHAR; TIMESTAMP(2) texts with
// and without a fraction): every row lands as the batch INSERTs of the same executions store
// it, none is refused.
TEST_F(TypedValuesProgram, ADeclaredLoadOverExecutionsStoresWhatItsBatchInsertsStore) {
    const std::string sEuro = "\xE2\x82\xAC";
    struct Case {
        std::string sColumn;
        std::string sDeclared;
        std::vector<std::vector<std::string>> aaExecutions;  // the texts each binds
    };
    const std::vector<Case> aCases = {
        {"VARCHAR(20)", "CHAR(3)", {{"ab"}, {sEuro}, {sEuro, "a"}, {"xyz"}}},
        {"VARCHAR(40)", "TIMESTAMP(2)", {{"2024-02-29 10:11:12"}, {"2024-02-29 10:11:12.5"}}},
        {"TIMESTAMP(2)", "TIMESTAMP(2)", {{"2024-02-29 10:11:12"}, {"2024-02-29 10:11:12.5"}}},
    };
    for (const std::string sMode : {"QUEN", "ANSI"}) {
        HostSession h(params({{"tmode", sMode}}));
        HostSession reader(params({{"tmode", sMode}}));
        ASSERT_TRUE(h.connected()) << h.error();
        ASSERT_TRUE(reader.connected()) << reader.error();
        for (std::size_t i = 0; i < aCases.size(); ++i) {
            const Case& c = aCases[i];
            SCOPED_TRACE(sMode + " " + c.sColumn + " declared " + c.sDeclared);
            const std::string sBatchTable = "tv_xbatch" + std::to_string(i);
            const std::string sLoadTable = "tv_xload" + std::to_string(i);
            const std::string sDeclared = "{fn quendral_parameter(2, " + c.sDeclared + ")}";
            for (const std::string& sTable : {sBatchTable, sLoadTable})
                ok(h, "CREATE TABLE " + sTable + " (k INTEGER, v " + c.sColumn + ")");
            ok(h, "{fn quendral_autocommit_off}");
            for (const auto& [sTable, sEscapes] :
                 {std::pair(sBatchTable, std::string()),
                  std::pair(sLoadTable, std::string("{fn quendral_require_bulkfill}"))}) {
                std::int32_t nKey = 0;
                for (const auto& asTexts : c.aaExecutions) {
                    HostBindBuffer b;
                    for (const std::string& sText : asTexts)
                        b.row({HostValue::integer(++nKey), HostValue::text(sText)});
                    ok(h, sEscapes + sDeclared + "INSERT INTO " + sTable + " VALUES (?, ?)",
                       b.bytes());
                }
                const auto errors = h.run("{fn quendral_nativesql}{fn quendral_get_errors}" +
                                          sEscapes + sDeclared + "INSERT INTO " + sTable +
                                          " VALUES (?, ?)");
                ASSERT_EQ(errors.sError, "");
                EXPECT_EQ(message(errors.aRows.at(0).at(0).value_or("")), "");
                ok(h, "{fn quendral_commit}");
            }
            ok(h, "{fn quendral_autocommit_on}");
            const auto aInserted = storedValues(reader, sBatchTable);
            std::size_t uRows = 0;
            for (const auto& asTexts : c.aaExecutions)
                uRows += asTexts.size();
            EXPECT_EQ(aInserted.size(), uRows);
            EXPECT_EQ(storedValues(reader, sLoadTable), aInserted);
            if (sMode == "ANSI")
                ok(reader, "COMMIT");
            for (const std::string& sTable : {sBatchTable, sLoadTable})
                ok(h, "DROP TABLE " + sTable);
            if (sMode == "ANSI")
                ok(h, "COMMIT");
        }
    }
}

// A load converts and describes its values against the table as the load finds it: after an
// execution of the request that failed before its load began (a row of three values for two
// parameters), the table is dropped and created again with another type in the column, and the
// next load of the same text stores what the batch INSERT of the same steps stores (a TIMESTAMP
// into what was a DATE column, fractions a TIMESTAMP(0) or TIME(0) column would drop, a
// TIMESTAMP into what is now a VARCHAR column), or fails as it does: with bound values, and with
// the values' texts read from a CSV file by a request that declares their type.
TEST_F(TypedValuesProgram, ALoadAfterTheTableChangedStoresWhatTheBatchInsertStores) {
    using Text = std::optional<std::string>;
    const auto ts = [](std::string s) { return HostValue::counted('X', std::move(s)); };
    struct Case {
        std::string sBefore;    // the column's type when the failed execution ran
        std::string sAfter;     // its type when the table is loaded
        std::string sDeclared;  // the type the CSV-fed load declares
        std::vector<HostValue> aValues;
        std::vector<Text> aStored;  // what the batch INSERT stores
    };
    const std::vector<Case> aCases = {
        {"DATE", "TIMESTAMP(2)", "TIMESTAMP(2)",
         {ts("2024-02-29 10:11:12.5"), ts("1999-12-31 23:59:59")},
         {"2024-02-29 10:11:12.50", "1999-12-31 23:59:59.00"}},
        {"TIMESTAMP(0)", "TIMESTAMP(2)", "TIMESTAMP(2)",
         {ts("2024-02-29 10:11:12.5"), HostValue::null()}, {"2024-02-29 10:11:12.50", {}}},
        {"TIME(0)", "TIME(3)", "TIME(3)", {HostValue::counted('V', "10:11:12.5")},
         {"10:11:12.500"}},
        {"TIMESTAMP(2)", "VARCHAR(40)", "TIMESTAMP(2)", {ts("2024-02-29 10:11:12.5")},
         {"2024-02-29 10:11:12.5"}},
    };
    const std::string sFile =
        std::string(QSQL_BINARY_DIR) + "/typed_changed_" + std::to_string(::getpid()) + ".csv";
    for (const std::string sMode : {"QUEN", "ANSI"}) {
        ModeSessions m(sMode);
        ASSERT_TRUE(m.connected()) << m.error();
        HostSession& h = m.h;
        const auto commit = [&](HostSession& s) { m.commit(s); };
        for (const Case& c : aCases) {
            SCOPED_TRACE(sMode + " " + c.sBefore + " then " + c.sAfter);
            // The execution that fails, then the load: bound rows, or a file of their texts.
            std::vector<HostBindBuffer> aBound(2);
            std::vector<std::string> asFiles(2);
            aBound[0].row({HostValue::integer(0), c.aValues.front(), HostValue::integer(0)});
            asFiles[0] = "k,v,w\n0," + c.aValues.front().s + ",0\n";
            asFiles[1] = "k,v\n";
            for (std::size_t r = 0; r < c.aValues.size(); ++r) {
                aBound[1].row({HostValue::integer(static_cast<std::int32_t>(r + 1)), c.aValues[r]});
                asFiles[1] += std::to_string(r + 1) + "," + c.aValues[r].s + "\n";
            }
            const auto steps = [&](const std::string& sTable, const std::string& sEscapes,
                                   bool bCsv) {
                const auto run = [&](std::size_t i) {
                    if (!bCsv)
                        return h.run(sEscapes + "INSERT INTO " + sTable + " VALUES (?, ?)",
                                     aBound[i].bytes());
                    std::ofstream(sFile) << asFiles[i];
                    return h.run(sEscapes + "{fn quendral_parameter(2, " + c.sDeclared +
                                 ")}{fn quendral_read_csv(" + sFile + ")}INSERT INTO " + sTable +
                                 " VALUES (?, ?)");
                };
                ok(h, "CREATE TABLE " + sTable + " (k INTEGER, v " + c.sBefore + ")");
                commit(h);
                EXPECT_NE(run(0).sError, "");
                commit(h);
                ok(h, "DROP TABLE " + sTable);
                ok(h, "CREATE TABLE " + sTable + " (k INTEGER, v " + c.sAfter + ")");
                commit(h);
                const auto out = run(1);
                commit(h);
                return out.sError;
            };
            const std::string sBulk = "{fn quendral_require_bulkfill}";
            const std::string sInserted = steps("tv_cbatch", "", false);
            EXPECT_EQ(message(steps("tv_cload", sBulk, false)), message(sInserted));
            EXPECT_EQ(message(steps("tv_ccsv", sBulk, true)), message(sInserted));
            const std::vector<Text> aInserted = storedValues(m.reader, "tv_cbatch");
            EXPECT_EQ(aInserted, c.aStored);
            EXPECT_EQ(storedValues(m.reader, "tv_cload"), aInserted);
            EXPECT_EQ(storedValues(m.reader, "tv_ccsv"), aInserted);
            commit(m.reader);
            for (const std::string sTable : {"tv_cbatch", "tv_cload", "tv_ccsv"})
                ok(h, "DROP TABLE " + sTable);
            commit(h);
        }
    }
    std::remove(sFile.c_str());
}

// A request fed by a CSV file ({fn quendral_read_csv}) converts the fields of a parameter whose
// type it declares as the same request converts a bound batch of the same texts, with and
// without BulkFill: CHAR(n) padded, cut in QUEN mode and refused in ANSI mode, DECIMAL(p,s)
// rescaled or refused, a date refused that is no date; a refusal is the bound batch's error and
// nothing is stored. Another session reads the tables; an empty field is a NULL.
TEST_F(TypedValuesProgram, DeclaredParametersFedByACsvFileStoreWhatTheBoundBatchStores) {
    using Text = std::optional<std::string>;
    const std::string sEuro = "\xE2\x82\xAC";
    struct Case {
        std::string sModes;
        std::string sColumn;
        std::string sDeclared;
        std::vector<std::string> asFields;  // field v of the records, by k from 1
        std::vector<Text> aStored;          // what the bound batch stores: empty when refused
        std::string sRefusal;
    };
    const std::vector<Case> aCases = {
        {"QUEN ANSI", "VARCHAR(20)", "CHAR(3)", {"ab", "x", ""}, {"ab ", "x  ", {}}, ""},
        {"QUEN", "VARCHAR(20)", "CHAR(1)", {"ab", "c"}, {"a", "c"}, ""},
        {"ANSI", "VARCHAR(20)", "CHAR(1)", {"c", "ab"}, {},
         "A text longer than the 1 characters of CHAR(1) is refused in ANSI mode"},
        {"QUEN ANSI", "VARCHAR(20)", "CHAR(2)", {sEuro, "ab"}, {sEuro + " ", "ab"}, ""},
        {"QUEN ANSI", "VARCHAR(20)", "DECIMAL(6,2)", {"1.5", "3", ""}, {"1.50", "3.00", {}}, ""},
        {"QUEN ANSI", "DECIMAL(10,2)", "DECIMAL(6,2)", {"2", "1.234"}, {},
         "Value 1.234 does not fit DECIMAL(6,2): it has 3 digits after the decimal point"},
        {"QUEN ANSI", "DATE", "DATE ANSI", {"1999-12-31", "2024-02-30"}, {},
         "Value 2024-02-30 is not a valid DATE"},
    };
    const std::string sFile =
        std::string(QSQL_BINARY_DIR) + "/typed_values_" + std::to_string(::getpid()) + ".csv";
    for (const std::string sMode : {"QUEN", "ANSI"}) {
        ModeSessions m(sMode);
        ASSERT_TRUE(m.connected()) << m.error();
        for (const Case& c : aCases) {
            if (c.sModes.find(sMode) == std::string::npos)
                continue;
            SCOPED_TRACE(sMode + " " + c.sColumn + " declared " + c.sDeclared);
            HostBindBuffer b;
            {
                std::ofstream f(sFile);
                f << "k,v\n";
                for (std::size_t r = 0; r < c.asFields.size(); ++r) {
                    f << r + 1 << "," << c.asFields[r] << "\n";
                    b.row({HostValue::integer(static_cast<std::int32_t>(r + 1)),
                           c.asFields[r].empty() ? HostValue::null()
                                                 : HostValue::text(c.asFields[r])});
                }
            }
            const std::string sDeclared = "{fn quendral_parameter(2, " + c.sDeclared + ")}";
            const std::string sCsv = "{fn quendral_read_csv(" + sFile + ")}";
            const std::vector<std::pair<std::string, std::string>> aWays = {
                {"tv_fbound", ""},
                {"tv_fcsv", sCsv},
                {"tv_fload", "{fn quendral_require_bulkfill}" + sCsv}};
            std::vector<std::string> asErrors;
            for (const auto& [sTable, sEscapes] : aWays) {
                ok(m.h, "CREATE TABLE " + sTable + " (k INTEGER, v " + c.sColumn + ")");
                m.commit(m.h);
                const auto out =
                    m.h.run(sEscapes + sDeclared + "INSERT INTO " + sTable + " VALUES (?, ?)",
                            sEscapes.empty() ? b.bytes() : std::vector<std::uint8_t>{});
                m.commit(m.h);
                asErrors.push_back(message(out.sError));
                if (c.sRefusal.empty())
                    EXPECT_EQ(out.sError, "") << sTable;
                else
                    EXPECT_NE(out.sError.find("Caused by " + c.sRefusal), std::string::npos)
                        << sTable << ": " << out.sError;
                EXPECT_EQ(storedValues(m.reader, sTable), c.aStored) << sTable;
                m.commit(m.reader);
            }
            EXPECT_EQ(asErrors[1], asErrors[0]);
            EXPECT_EQ(asErrors[2], asErrors[0]);
            for (const auto& [sTable, sEscapes] : aWays)
                ok(m.h, "DROP TABLE " + sTable);
            m.commit(m.h);
        }
    }
    std::remove(sFile.c_str());
}

// A CSV file of several segments (a small message body): every segment's declared fields are
// converted. CHAR(3) texts of one byte width and, in the last segment alone, of another: every
// record is stored as the bound batch stores it, the load taking a new record layout for the
// last segment. A DECIMAL(6,2) refused in the last record: the import has stored the records of
// the segments before it and names the record; the load stores nothing and says its rows were
// discarded; both give the bound batch's cause.
TEST_F(TypedValuesProgram, DeclaredFieldsOfEverySegmentOfACsvFileAreConverted) {
    constexpr std::int32_t kRecords = 3000;
    const std::string sFile =
        std::string(QSQL_BINARY_DIR) + "/typed_segments_" + std::to_string(::getpid()) + ".csv";
    for (const std::string sMode : {"QUEN", "ANSI"}) {
        ModeSessions m(sMode);
        HostSession small(params({{"tmode", sMode}, {"max_message_body", "8000"}}));
        ASSERT_TRUE(m.connected() && small.connected()) << m.error() << small.error();
        // Every record but the last holds sFirst; sWay is "bound" for a bound batch, else the
        // escapes of a CSV-fed request.
        const auto run = [&](const std::string& sTable, const std::string& sDeclared,
                             const std::string& sFirst, const std::string& sLast,
                             const std::string& sWay) {
            ok(small, "CREATE TABLE " + sTable + " (k INTEGER, v VARCHAR(20))");
            m.commit(small);
            HostBindBuffer b;
            {
                std::ofstream f(sFile);
                f << "k,v\n";
                for (std::int32_t k = 1; k <= kRecords; ++k) {
                    const std::string& sField = k < kRecords ? sFirst : sLast;
                    f << k << "," << sField << "\n";
                    b.row({HostValue::integer(k), HostValue::text(sField)});
                }
            }
            const bool bBound = sWay == "bound";
            const std::string sText =
                "{fn quendral_parameter(2, " + sDeclared + ")}" +
                (bBound ? std::string() : sWay + "{fn quendral_read_csv(" + sFile + ")}") +
                "INSERT INTO " + sTable + " VALUES (?, ?)";
            const auto out = small.run(sText, bBound ? b.bytes() : std::vector<std::uint8_t>{});
            m.commit(small);
            return out.sError;
        };
        const auto stored = [&](const std::string& sTable) {
            auto a = storedValues(m.reader, sTable);
            m.commit(m.reader);
            ok(small, "DROP TABLE " + sTable);
            m.commit(small);
            return a;
        };
        const std::string sEuro = "\xE2\x82\xAC";
        {
            SCOPED_TRACE(sMode + " CHAR(3)");
            EXPECT_EQ(run("tv_sbound", "CHAR(3)", "ab", sEuro, "bound"), "");
            EXPECT_EQ(run("tv_scsv", "CHAR(3)", "ab", sEuro, ""), "");
            EXPECT_EQ(run("tv_sload", "CHAR(3)", "ab", sEuro, "{fn quendral_require_bulkfill}"),
                      "");
            const auto aBound = stored("tv_sbound");
            ASSERT_EQ(aBound.size(), static_cast<std::size_t>(kRecords));
            EXPECT_EQ(aBound.front(), "ab ");
            EXPECT_EQ(aBound.back(), sEuro + "  ");
            EXPECT_EQ(stored("tv_scsv"), aBound);
            EXPECT_EQ(stored("tv_sload"), aBound);
        }
        {
            SCOPED_TRACE(sMode + " DECIMAL(6,2)");
            const std::string sCause =
                "Caused by Value 1.234 does not fit DECIMAL(6,2): it has 3 digits after the "
                "decimal point";
            const std::string sBound = run("tv_sbound", "DECIMAL(6,2)", "1.5", "1.234", "bound");
            const std::string sCsv = run("tv_scsv", "DECIMAL(6,2)", "1.5", "1.234", "");
            const std::string sLoad =
                run("tv_sload", "DECIMAL(6,2)", "1.5", "1.234", "{fn quendral_require_bulkfill}");
            for (const std::string& sError : {sBound, sCsv, sLoad})
                EXPECT_NE(sError.find(sCause), std::string::npos) << sError;
            EXPECT_NE(sLoad.find("were discarded with it"), std::string::npos) << sLoad;
            EXPECT_TRUE(stored("tv_sbound").empty());
            // The segments before the refused record's are stored; the answer names the first
            // record after them.
            const auto aCsv = stored("tv_scsv");
            EXPECT_FALSE(aCsv.empty());
            EXPECT_LT(aCsv.size(), static_cast<std::size_t>(kRecords));
            EXPECT_NE(sCsv.find("[Error 528] A failure occurred while executing row " +
                                std::to_string(aCsv.size() + 1) +
                                " of a batch request and the remaining batch request failed"),
                      std::string::npos)
                << sCsv;
            EXPECT_EQ(aCsv, std::vector<std::optional<std::string>>(aCsv.size(), "1.50"));
            EXPECT_TRUE(stored("tv_sload").empty());
        }
    }
    std::remove(sFile.c_str());
}

}  // namespace
