// Procedure texts as the test database compiles them, and CALL statements as it reads them.
#include <gtest/gtest.h>

#include "testdb/Procedure.h"

using namespace testdb;

// A text in the procedures' form compiles into its parameters and body statements, the
// parameters made markers: :name everywhere, a bare name in a SET's expression too (not
// a name that qualifies, is qualified or is called, nor one in quotes or comments).
TEST(TestDbProcedure, CompilesParametersAndStatements) {
    // The bare carriage return has to end the "--" comment, or the INS statement would be
    // swallowed by it. The semicolon inside that comment must not split a statement.
    const auto def = compileProcedure(
        "replace procedure db1.p (a INTEGER, INOUT b DECIMAL(10,2), out c VARCHAR(5))\n"
        "begin -- a comment; with a semicolon\r"  // a client's line end
        "  INS t VALUES (:a, :b, 'a :c');\n"
        "  set c = a || '-a-' || t.a || lower(c) /* a */;\n"
        "  SELECT x, y INTO :b, c FROM t WHERE k = :a AND a = 1;\n"
        "end ;\n");
    ASSERT_TRUE(def) << def.error();
    // The procedure name is folded to upper case, while parameter names keep the case they were
    // written in.
    EXPECT_EQ(def->m_sName, "DB1.P");
    ASSERT_EQ(def->m_aParameters.size(), 3u);
    // A parameter without a mode word is IN.
    EXPECT_EQ(def->m_aParameters[0].m_mode, ParameterMode::In);
    EXPECT_EQ(def->m_aParameters[0].m_sName, "a");
    EXPECT_EQ(def->m_aParameters[0].m_type.uCode, 496);
    EXPECT_EQ(def->m_aParameters[1].m_mode, ParameterMode::InOut);
    EXPECT_EQ(def->m_aParameters[1].m_type.uCode, 484);
    EXPECT_EQ(def->m_aParameters[1].m_type.uScale, 2);
    EXPECT_EQ(def->m_aParameters[2].m_mode, ParameterMode::Out);
    EXPECT_EQ(def->m_aParameters[2].m_sName, "c");
    ASSERT_EQ(def->m_aBody.size(), 3u);
    const ProcedureStatement& ins = def->m_aBody[0];
    EXPECT_EQ(ins.m_kind, ProcedureStatement::Kind::Sql);
    EXPECT_EQ(ins.m_sSql, "INS t VALUES (?, ?, 'a :c')");
    // Entry i is the index of the parameter that supplies the i-th marker: :a is 0 and :b is 1.
    // The quoted :c stays text and gets no entry.
    EXPECT_EQ(ins.m_auMarkers, (std::vector<std::size_t>{0, 1}));
    const ProcedureStatement& set = def->m_aBody[1];
    EXPECT_EQ(set.m_kind, ProcedureStatement::Kind::Set);
    // A SET becomes a SELECT of its expression. Bare a and c turn into markers 0 and 2, while
    // '-a-', the qualified t.a and the function name lower stay, and the trailing comment is
    // dropped. The OUT parameter c can be read here as well as assigned.
    EXPECT_EQ(set.m_sSql, "SELECT ? || '-a-' || t.a || lower(?)");
    EXPECT_EQ(set.m_auMarkers, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(set.m_auTargets, (std::vector<std::size_t>{2}));
    const ProcedureStatement& into = def->m_aBody[2];
    EXPECT_EQ(into.m_kind, ProcedureStatement::Kind::SelectInto);
    // The INTO list is cut out of the SQL and becomes the targets b and c, indexes 1 and 2.
    // Outside a SET a bare name is left alone, so :a becomes a marker but the a in "a = 1" remains
    // a column.
    EXPECT_EQ(into.m_sSql, "SELECT x, y FROM t WHERE k = ? AND a = 1");
    EXPECT_EQ(into.m_auMarkers, (std::vector<std::size_t>{0}));
    EXPECT_EQ(into.m_auTargets, (std::vector<std::size_t>{1, 2}));

    const auto empty = compileProcedure("CREATE PROCEDURE q BEGIN /* nothing; */ END");
    // The parameter list may be left out, and a body holding nothing but a comment yields no
    // statements.
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->m_aParameters.empty());
    EXPECT_TRUE(empty->m_aBody.empty());
}

// What the database cannot run is refused, with the reason.
TEST(TestDbProcedure, RefusesWhatItCannotRun) {
    struct Case {
        const char* sText;
        const char* sReason;
    };
    // Each reason is a fragment that the error must contain. Two cases are easy to miss: a and A
    // count as the same parameter name, and APPEND does not close the body although its last three
    // letters are END.
    const Case aCases[] = {
        {"CREATE PROCEDURE p (a WIDGET) BEGIN END", "no type this database knows: WIDGET"},
        {"CREATE PROCEDURE p (a) BEGIN END", "no type this database knows: none"},
        {"CREATE PROCEDURE p (a INTEGER, A INTEGER) BEGIN END", "named twice"},
        {"CREATE PROCEDURE p (a INTEGER BEGIN END", "not closed"},
        {"CREATE PROCEDURE p () SET x = 1;", "begins with BEGIN"},
        {"CREATE PROCEDURE p () BEGIN DELETE FROM t;", "ends with END"},
        {"CREATE PROCEDURE p () BEGIN DELETE FROM t; APPEND", "ends with END"},
        {"CREATE PROCEDURE p (a INTEGER) BEGIN SET a = 1; END", "IN parameter a cannot"},
        {"CREATE PROCEDURE p (OUT a INTEGER) BEGIN SET b = 1; END", "b is no parameter"},
        {"CREATE PROCEDURE p (OUT a INTEGER) BEGIN SET a; END", "SET parameter = expression"},
        {"CREATE PROCEDURE p (OUT a INTEGER) BEGIN SELECT 1; END", "INTO parameters"},
        {"CREATE PROCEDURE p (OUT a INTEGER) BEGIN SELECT 1 INTO z; END", "z is no parameter"},
        {"CREATE PROCEDURE p (a INTEGER) BEGIN DELETE FROM t WHERE k = :b; END",
         ":b names no parameter"},
        {"CREATE PROCEDURE p (a INTEGER) BEGIN DELETE FROM t WHERE k = ?; END", "marker (?)"},
        {"CREATE PROCEDURE p () BEGIN DROP TABLE t; END", "the statement DROP"},
        {"CREATE PROCEDURE p () BEGIN COMMIT; END", "the statement COMMIT"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sText);
        const auto def = compileProcedure(c.sText);
        ASSERT_FALSE(def);
        EXPECT_NE(def.error().find(c.sReason), std::string::npos) << def.error();
    }
}

TEST(TestDbProcedure, ReadsCallStatements) {
    // The result has two levels. An empty optional means the text is no CALL at all, so the caller
    // can treat it as another statement; an inner error means a CALL that is malformed. CALLER
    // shows that the keyword must be a whole word.
    EXPECT_FALSE(parseProcedureCall("SELECT 1"));
    EXPECT_FALSE(parseProcedureCall("CALLER()"));
    const auto call = parseProcedureCall("call db.p (?, 'a,b', f(1, 2), x) ");
    ASSERT_TRUE(call && *call);
    EXPECT_EQ((*call)->m_sName, "DB.P");
    // Commas inside quotes or nested parentheses do not separate arguments, so f(1, 2) stays
    // whole. Arguments keep their text, with surrounding blanks removed.
    EXPECT_EQ((*call)->m_asArguments,
              (std::vector<std::string>{"?", "'a,b'", "f(1, 2)", "x"}));
    const auto none = parseProcedureCall("CALL p");
    ASSERT_TRUE(none && *none);
    EXPECT_TRUE((*none)->m_asArguments.empty());
    // A trailing comma, an unclosed list, text after the list and a missing name: these are
    // recognised as CALL statements, so the outer optional is set and the error sits inside.
    for (const char* s : {"CALL p(1,)", "CALL p(1", "CALL p(1) 2", "CALL (1)"}) {
        SCOPED_TRACE(s);
        const auto bad = parseProcedureCall(s);
        ASSERT_TRUE(bad);
        EXPECT_FALSE(*bad);
    }
    // A plain name may contain digits and underscores but not start with a digit; markers and
    // colon names do not qualify.
    EXPECT_TRUE(isPlainName("total_1"));
    EXPECT_FALSE(isPlainName("?"));
    EXPECT_FALSE(isPlainName("1"));
    EXPECT_FALSE(isPlainName(":x"));
}
