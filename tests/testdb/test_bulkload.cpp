// Bulk loads in the test database, driven over its sockets: logon sequences joined by number,
// the prepare of a load's INSERT, BEGIN LOADING with its error tables and the table hold,
// records in data parcels decoded by the USING layout, END LOADING with unique-index
// duplicates, the take-over of an orphaned load, and the session commands a load uses.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/Exchange.h"
#include "support/RawClient.h"
#include "support/Sequence.h"
#include "support/TestServer.h"
#include "testdb/Dialect.h"
#include "testdb/UsingLayout.h"

using namespace rawclient;

namespace {

// One record of a data request: the null indicators, then each field as given.
struct Field {
    enum class Kind { Varchar, Integer, Null } m_kind;
    std::string m_sText;
    std::int32_t m_n = 0;
};
Field vc(std::string s) {
    return {Field::Kind::Varchar, std::move(s), 0};
}
Field in(std::int32_t n) {
    return {Field::Kind::Integer, {}, n};
}
Field nullVarchar() {
    return {Field::Kind::Null, {}, 0};
}

Bytes record(const std::vector<Field>& aFields) {
    Bytes b((aFields.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < aFields.size(); ++i) {
        const Field& f = aFields[i];
        if (f.m_kind == Field::Kind::Null) {
            b[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
            put16(b, 0);
        } else if (f.m_kind == Field::Kind::Varchar) {
            put16(b, static_cast<std::uint16_t>(f.m_sText.size()));
            putText(b, f.m_sText);
        } else {
            put32(b, static_cast<std::uint32_t>(f.m_n));
        }
    }
    return b;
}

// A data request: one INDICDATA parcel per record and the RESP parcel of a data session.
Outcome sendRecords(RawClient& c, const std::vector<Bytes>& aRecords) {
    std::vector<Bytes> a;
    for (const auto& r : aRecords) {
        a.push_back(parcel(68, r));
    }
    Bytes limit;
    put16(limit, 0xFE50);
    a.push_back(parcel(4, limit));
    const std::uint32_t uRequest = nextRequest();
    EXPECT_TRUE(c.send(kStart, uRequest, a));
    return {allParcels(readResponse(c, uRequest, 0xFE50, 4))};
}

// The VARCHAR values of a record of n VARCHAR columns.
std::vector<std::string> varcharValues(const Bytes& b, std::size_t n) {
    std::vector<std::string> a;
    std::size_t uPos = (n + 7) / 8;
    for (std::size_t i = 0; i < n && uPos + 2 <= b.size(); ++i) {
        const std::uint16_t uLen = get16(&b[uPos]);
        a.emplace_back(b.begin() + static_cast<long>(uPos + 2),
                       b.begin() + static_cast<long>(uPos + 2 + uLen));
        uPos += 2 + uLen;
    }
    return a;
}

const char* const kBegin =
    R"(BEGIN LOADING "DBC"."t" ERRORFILES "DBC"."t_ERR_1", "DBC"."t_ERR_2" WITH INTERVAL)";
const char* const kUsing =
    R"(USING "F_a" (VARCHAR(10)), "F_b" (VARCHAR(11)), "RowNumber" (INTEGER) )"
    R"(INSERT INTO "DBC"."t" ( "a", "b" ) VALUES ( :"F_a", :"F_b" ))";

// A load's sessions: the control session that starts the logon sequence, a second session
// and two data sessions that join it.
struct LoadSessions {
    Logon m_control;
    Logon m_second;
    std::vector<Logon> m_aData;
};

LoadSessions openLoad(testdb::Server& server, std::size_t uDataSessions = 2) {
    LoadSessions s;
    s.m_control = logon(server, "DBC/SQL", 0, 1);
    EXPECT_TRUE(s.m_control.ok());
    const std::uint32_t uLsn = s.m_control.lsn();
    EXPECT_NE(uLsn, 0u);
    s.m_second = logon(server, "DBC/SQL", uLsn, 2);
    EXPECT_TRUE(s.m_second.ok());
    for (std::size_t i = 0; i < uDataSessions; ++i) {
        s.m_aData.push_back(logon(server, "bulkfill", uLsn, 2, 'D'));
        EXPECT_TRUE(s.m_aData.back().ok());
    }
    return s;
}

std::int64_t countOf(RawClient& c, const std::string& sTable) {
    Outcome o = exec(c, "SELECT COUNT(*) FROM " + sTable);
    EXPECT_TRUE(o.ok()) << o.message();
    const auto a = o.records();
    if (a.size() != 1 || a[0].size() < 5) {
        ADD_FAILURE() << "no count row";
        return -1;
    }
    // one indicator byte, then the count in the width its type gives
    std::int64_t n = 0;
    for (std::size_t i = 1; i < a[0].size(); ++i) {
        n = n * 256 + a[0][i];
    }
    return n;
}

}  // namespace

TEST(TestDbDialect, RewritesTheDatabasesOwnFormsForSqlite) {
    const auto isDatabase = [](std::string_view s) { return s == "DBC" || s == "sales"; };
    const struct {
        const char* sIn;
        const char* sOut;
    } aCases[] = {
        {R"(SELECT 1 FROM "DBC"."t" WHERE 1=2)", R"(SELECT 1 FROM "t" WHERE 1=2)"},
        {"SELECT x.a FROM sales . orders x", "SELECT x.a FROM orders x"},
        {"SELECT 'DBC.t', 1.5 FROM t",
         R"(SELECT 'DBC.t', quendral_decimal('1.5', 'DECIMAL(2,1)') AS "1.5" FROM t)"},
        {R"(DELETE "DBC"."t" ALL)", R"(DELETE FROM "t")"},
        {"DELETE FROM t ALL;", "DELETE FROM t;"},
        {R"(LOCKING "DBC"."e" FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM "DBC"."e")",
         R"x(SELECT quendral_store(COUNT(*) , 'BIGINT') AS "CAST(COUNT(*) AS BIGINT)" FROM "e")x"},
        {"LOCKING ROW FOR ACCESS SELECT 1", "SELECT 1"},
        {"SELECT CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS n "
         "FROM e WHERE n >= '0000002a'xb",
         "SELECT CAST(substr(DataParcel , quendral_subtract(length(DataParcel) , 3) , 4) AS "
         "BLOB) AS n FROM e WHERE n >= X'0000002a'"},
        // + - * / % pass their operands to the engine's exact arithmetic, products first; a
        // literal with a point as the text of its digits; forms it does not know stay; an item
        // so rewritten is titled by the text written
        {"SELECT a + b * 2.50 - c FROM t",
         "SELECT quendral_subtract(quendral_add(a , quendral_multiply(b , '2.50')) , c) AS "
         "\"a + b * 2.50 - c\" FROM t"},
        // a sign binds closer than any operator: -a + b adds b to the negated a
        {"SELECT COUNT(*), t.*, -a + b, a || b + c, (a + b) * c FROM t",
         "SELECT COUNT(*), t.*, quendral_add(quendral_negate(a) , b) AS \"-a + b\", a || b + c, "
         "quendral_multiply((quendral_add(a , b)) , c) AS \"(a + b) * c\" FROM t"},
        {"SELECT a % 0.5 * b FROM t",
         "SELECT quendral_multiply(quendral_modulo(a , quendral_divisor('0.5')) , b) AS "
         "\"a % 0.5 * b\" FROM t"},
        {"SELECT a / b + c, 1e-5 + a, CURRENT_DATE - 1 FROM t",
         "SELECT quendral_add(quendral_divide(a , quendral_divisor(b)) , c) AS \"a / b + c\", "
         "1e-5 + a, CURRENT_DATE - 1 FROM t"},
        {"SELECT 'FROM x FOR y' FROM t", "SELECT 'FROM x FOR y' FROM t"},
        {"INSERT INTO t VALUES (?, ?)", "INSERT INTO t VALUES (?, ?)"},
    };
    for (const auto& c : aCases) {
        EXPECT_EQ(testdb::translateDialect(c.sIn, isDatabase), c.sOut) << c.sIn;
    }
}

TEST(TestDbUsingLayout, ReadsFieldsTargetColumnsAndRecords) {
    auto layout = testdb::parseUsingInsert(kUsing);
    ASSERT_TRUE(layout) << layout.error();
    ASSERT_EQ(layout->m_aFields.size(), 3u);
    EXPECT_EQ(layout->m_aFields[0].m_sName, "F_a");
    EXPECT_EQ(layout->m_aFields[0].m_field.uCode, 448);
    EXPECT_EQ(layout->m_aFields[2].m_field.uCode, 496);
    EXPECT_EQ(layout->m_table.m_sDatabase, "DBC");
    EXPECT_EQ(layout->m_table.m_sTable, "t");
    EXPECT_EQ(layout->m_aColumns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(layout->m_aColumnField, (std::vector<std::size_t>{0, 1}));

    const Bytes good = record({vc("x"), nullVarchar(), in(7)});
    auto values = testdb::decodeRecord(*layout, good);
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<std::string>((*values)[0]), "x");
    EXPECT_TRUE(std::holds_alternative<testdb::SqlNull>((*values)[1]));
    EXPECT_EQ(std::get<std::int64_t>((*values)[2]), 7);

    Bytes shortRecord = good;
    shortRecord.pop_back();
    auto bad = testdb::decodeRecord(*layout, shortRecord);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().m_uField, std::optional<std::size_t>(2));
    Bytes longRecord = good;
    longRecord.push_back(0);
    EXPECT_FALSE(testdb::decodeRecord(*layout, longRecord));

    const char* const aWrong[] = {
        R"(USING "F_a" (VARCHAR(10)) INSERT INTO t ( a ) VALUES ( :"F_x" ))",
        R"(USING "F_a" (VARCHAR(10)) INSERT INTO t ( a, b ) VALUES ( :"F_a" ))",
        R"(USING "F_a" (NOTATYPE) INSERT INTO t ( a ) VALUES ( :"F_a" ))",
        R"(USING "F_a" (VARCHAR(10)), "F_a" (INTEGER) INSERT INTO t ( a ) VALUES ( :"F_a" ))",
        R"(USING "F_a" (VARCHAR(10)) INSERT INTO t ( a ) VALUES ( :"F_a" ) junk)",
    };
    for (const char* s : aWrong) {
        EXPECT_FALSE(testdb::parseUsingInsert(s)) << s;
    }
}

TEST(TestDbBulkLoad, LogonSequencesAreStartedJoinedAndEnded) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    Logon control = logon(*server, "DBC/SQL", 0, 1);
    ASSERT_TRUE(control.ok());
    const std::uint32_t uLsn = control.lsn();
    EXPECT_NE(uLsn, 0u);
    Logon other = logon(*server, "DBC/SQL", 0, 1);
    EXPECT_NE(other.lsn(), uLsn);

    Logon joined = logon(*server, "BULKFILL", uLsn, 2, 'D');
    EXPECT_TRUE(joined.ok());
    EXPECT_EQ(joined.lsn(), 0u);  // only the session that starts a sequence is told its number

    const struct {
        const char* sPartition;
        std::uint32_t uLsn;
        std::uint16_t uFunction;
        const char* sWhy;
    } aRefused[] = {
        {"DBC/SQL", uLsn + 100, 2, "is not known"},
        {"BULKFILL", uLsn + 100, 2, "is not known"},
        {"BULKFILL", 0, 1, "must join a logon sequence"},
        {"BULKFILL", 0, 0, "must join a logon sequence"},
        {"MONITOR", uLsn, 2, "is not served"},
        {"EXPORT", 0, 1, "must join a logon sequence"},
        {"EXPORT", uLsn + 100, 2, "is not known"},
        {"DBC/SQL", 7, 1, "must be 0"},
        {"DBC/SQL", 0, 3, "Unknown connect function"},
    };
    for (const auto& r : aRefused) {
        Logon l = logon(*server, r.sPartition, r.uLsn, r.uFunction);
        ASSERT_TRUE(l.m_reply);
        ASSERT_FALSE(l.ok()) << r.sPartition << " " << r.uFunction;
        EXPECT_EQ(l.failure().uCode, 8012);
        EXPECT_NE(l.failure().sMessage.find(r.sWhy), std::string::npos) << l.failure().sMessage;
    }

    // the sequence ends with the session that started it
    control.m_client.reset();
    bool bEnded = false;
    for (int i = 0; i < 200 && !bEnded; ++i) {
        Logon late = logon(*server, "DBC/SQL", uLsn, 2);
        bEnded = !late.ok();
        if (!bEnded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(bEnded);

    // the journal tells the partition and the sequence of every message of a joined session
    bool bDataConnect = false;
    for (const auto& j : server->journal().entries()) {
        if (j.value("kind", "") == "Connect" && j.value("partition", "") == "BULKFILL") {
            bDataConnect = bDataConnect || (j.value("logon_sequence_number", 0u) == uLsn &&
                                            j.value("connect_function", 0) == 2);
        }
    }
    EXPECT_TRUE(bDataConnect);
}

TEST(TestDbBulkLoad, PrepareDescribesTheInsertsParametersWithoutRunningIt) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(exec(*c, "CREATE TABLE t (a CHAR(10), b INTEGER NOT NULL, c DECIMAL(18,2))").ok());
    Bytes options = optionsBody(true);
    options[1] = 'S';
    const std::uint32_t uRequest = nextRequest();
    ASSERT_TRUE(
        c->startWith(uRequest, options, "INSERT INTO t (c, a) VALUES (?, ?)", {}, 153, 1000000));
    const auto a = allParcels(readResponse(*c, uRequest));
    ASSERT_EQ(flavorsOf(a), (std::vector<std::uint16_t>{8, 169, 170, 11, 12}));
    EXPECT_EQ(successOf(a[0].body).uActivity, 2);
    // two full-layout parameter items, then the end item
    const Bytes& si = a[1].body;
    std::size_t uPos = 0;
    std::vector<std::pair<std::string, std::uint16_t>> aParams;
    while (uPos + 6 <= si.size()) {
        const std::uint16_t uLayout = get16(&si[uPos]);
        const std::uint16_t uContent = get16(&si[uPos + 2]);
        const std::uint16_t uLen = get16(&si[uPos + 4]);
        const std::uint8_t* d = &si[uPos + 6];
        if (uLayout == 1) {
            EXPECT_EQ(uContent, 1);  // parameter marker
            std::size_t k = 0;
            auto text = [&] {
                const std::uint16_t n = get16(d + k);
                std::string s(d + k + 2, d + k + 2 + n);
                k += 2 + n;
                return s;
            };
            EXPECT_EQ(text(), "DBC");
            EXPECT_EQ(text(), "t");
            const std::string sColumn = text();
            k += 2;  // position
            text();
            text();
            text();
            text();
            k += 6;  // six flags
            aParams.emplace_back(sColumn, get16(d + k));
        }
        uPos += 6 + uLen;
    }
    EXPECT_EQ(aParams,
              (std::vector<std::pair<std::string, std::uint16_t>>{{"c", 485}, {"a", 453}}));
    EXPECT_EQ(countOf(*c, "t"), 0);  // nothing ran

    // a prepare of two statements answers each (the SELECT with its column); an unknown
    // table fails
    const std::uint32_t uTwo = nextRequest();
    ASSERT_TRUE(
        c->startWith(uTwo, options, "INSERT INTO t VALUES (?, ?, ?); SELECT 1", {}, 153, 1000000));
    EXPECT_EQ(flavorsOf(allParcels(readResponse(*c, uTwo))),
              (std::vector<std::uint16_t>{8, 169, 170, 11, 8, 169, 170, 11, 12}));
    const std::uint32_t uMissing = nextRequest();
    ASSERT_TRUE(
        c->startWith(uMissing, options, "INSERT INTO nowhere VALUES (?)", {}, 153, 1000000));
    const auto missing = allParcels(readResponse(*c, uMissing));
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing[0].uFlavor, 9);
    EXPECT_EQ(failureOf(missing[0].body).uCode, 3807);
}

// The (layout, content type) of each item of a StatementInfo body.
std::vector<std::pair<std::uint16_t, std::uint16_t>> statementInfoItems(const Bytes& si) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> a;
    for (std::size_t uPos = 0; uPos + 6 <= si.size(); uPos += 6 + get16(&si[uPos + 4])) {
        a.emplace_back(get16(&si[uPos]), get16(&si[uPos + 2]));
    }
    return a;
}

// A prepared SELECT is described as its execution describes it, in the metadata the
// configuration selects: StatementInfo holds its marker, then its columns; DataInfo and
// PrepInfo hold the columns. A SELECT of a missing table fails as its execution would.
TEST(TestDbBulkLoad, PrepareDescribesTheColumnsOfASelect) {
    struct Case {
        const char* sMetadata;
        bool bLob;
        std::vector<std::uint16_t> aFlavors;
    };
    const Case aCases[] = {
        {"auto", false, {8, 169, 170, 11, 12}},
        {"datainfo", false, {8, 71, 11, 12}},
        {"datainfo", true, {8, 146, 11, 12}},
        {"prepinfo", true, {8, 125, 11, 12}},
        {"prepinfo_datainfo", false, {8, 86, 71, 11, 12}},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(std::string(k.sMetadata) + (k.bLob ? " in LOB mode" : ""));
        auto server = startTestServer(
            [&](testdb::ServerOptions& o) { o.m_settings.m_sMetadata = k.sMetadata; });
        ASSERT_TRUE(server);
        auto c = trustSession(*server);
        ASSERT_TRUE(exec(*c, "CREATE TABLE s (a INTEGER, b BLOB, c VARCHAR(5))").ok());
        ASSERT_TRUE(exec(*c, "INSERT INTO s VALUES (1, NULL, 'x')").ok());
        Bytes options = k.bLob ? lobOptionsBody('I') : optionsBody(true);
        options[1] = 'S';
        const std::uint32_t uRequest = nextRequest();
        // the expression (of a number, which no declared length bounds) is typed by the rows
        // the SELECT reads, its marker unbound (NULL)
        ASSERT_TRUE(c->startWith(uRequest, options,
                                 "SELECT a, b, c || a FROM s WHERE a = 1 OR a = ?", {}, 153,
                                 1000000));
        const auto a = allParcels(readResponse(*c, uRequest));
        ASSERT_EQ(flavorsOf(a), k.aFlavors);
        EXPECT_EQ(successOf(a[0].body).uActivity, 1);
        EXPECT_EQ(successOf(a[0].body).uFields, 3);
        if (a[1].uFlavor == 169) {
            EXPECT_EQ(statementInfoItems(a[1].body),
                      (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                          {1, 1}, {4, 1}, {1, 2}, {1, 2}, {1, 2}, {4, 2}}));
        } else if (a[1].uFlavor == 71) {
            // count, then type and length per column
            const Bytes& di = a[1].body;
            ASSERT_EQ(di.size(), 14u);
            EXPECT_EQ(get16(&di[0]), 3);
            EXPECT_EQ(get16(&di[2]), 497);
            EXPECT_EQ(get16(&di[6]), 401);
            EXPECT_EQ(get16(&di[10]), 449);
            EXPECT_EQ(get16(&di[12]), 2);
        }
    }

    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    Bytes options = optionsBody(true);
    options[1] = 'S';
    const std::uint32_t uMissing = nextRequest();
    ASSERT_TRUE(c->startWith(uMissing, options, "SELECT * FROM nowhere", {}, 153, 1000000));
    const auto missing = allParcels(readResponse(*c, uMissing));
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing[0].uFlavor, 9);
    EXPECT_EQ(failureOf(missing[0].body).uCode, 3807);
}

TEST(TestDbBulkLoad, LoadsRecordsIntoTheTableWithBothErrorTables) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto app = trustSession(*server);
    ASSERT_TRUE(exec(*app, "CREATE TABLE t (a VARCHAR(10), b INTEGER UNIQUE)").ok());
    LoadSessions s = openLoad(*server);

    Outcome begin = exec(*s.m_control.m_client, kBegin);
    ASSERT_TRUE(begin.ok()) << begin.message();
    EXPECT_EQ(begin.success().uActivity, 51);
    // the table is held; its error tables are not
    Outcome held = exec(*app, "SELECT * FROM t");
    EXPECT_EQ(held.code(), 2652);
    EXPECT_EQ(held.message(), "Operation not allowed: DBC.t is being Loaded.");
    EXPECT_EQ(exec(*app, "INSERT INTO t VALUES ('q', 9)").code(), 2652);
    EXPECT_EQ(exec(*app, R"(DROP TABLE "DBC"."t")").code(), 2652);
    EXPECT_EQ(countOf(*app, R"("DBC"."t_ERR_1")"), 0);
    // records before the layout is declared are refused
    EXPECT_EQ(sendRecords(*s.m_aData[0].m_client, {record({vc("a"), vc("1"), in(1)})}).code(),
              8018);

    Outcome usingInsert = exec(*s.m_control.m_client, kUsing);
    ASSERT_TRUE(usingInsert.ok()) << usingInsert.message();

    // rows 1..4 dealt round robin: 1 and 3 to the first data session, 2 and 4 to the second;
    // row 2 cannot be converted, row 4 repeats row 1's unique value
    Outcome first = sendRecords(*s.m_aData[0].m_client, {record({vc("one"), vc("1"), in(1)}),
                                                         record({vc("three"), vc("3"), in(3)})});
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_EQ(first.success().uCount, 2u);
    Outcome second = sendRecords(*s.m_aData[1].m_client, {record({vc("two"), vc("2x"), in(2)}),
                                                          record({vc("four"), vc("1"), in(4)})});
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(second.success().uCount, 1u);

    // error table 1 as the loading job reads it, with the row numbers of the records
    Outcome counted = exec(*s.m_second.m_client,
                           R"(LOCKING "DBC"."t_ERR_1" FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) )"
                           R"(FROM "DBC"."t_ERR_1" WHERE CAST(SUBSTRING(DataParcel FROM )"
                           R"(BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '00000002'xb)");
    ASSERT_TRUE(counted.ok()) << counted.message();
    ASSERT_EQ(counted.records().size(), 1u);
    EXPECT_EQ(counted.records()[0].back(), 1);
    Outcome rejected =
        exec(*s.m_second.m_client,
             R"(LOCKING "DBC"."t_ERR_1" FOR ACCESS SELECT ErrorCode, ErrorFieldName, )"
             R"(CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS )"
             R"(BYTE(4)) AS RowNumber FROM "DBC"."t_ERR_1" WHERE RowNumber >= )"
             R"('00000001'xb ORDER BY RowNumber)");
    ASSERT_TRUE(rejected.ok()) << rejected.message();
    ASSERT_EQ(rejected.records().size(), 1u);
    const Bytes r = rejected.records()[0];
    // indicator byte, ErrorCode, ErrorFieldName "F_b", the 4 row-number bytes
    ASSERT_GE(r.size(), 1u + 4 + 2 + 3 + 2 + 4);
    EXPECT_EQ(get32(&r[1]), 2620u);
    EXPECT_EQ(std::string(r.begin() + 7, r.begin() + 10), "F_b");
    EXPECT_EQ(get32(&r[r.size() - 4]), 2u);

    Outcome checkpoint = exec(*s.m_control.m_client, "CHECKPOINT LOADING END");
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.message();
    EXPECT_EQ(checkpoint.success().uActivity, 52);
    Outcome end = exec(*s.m_control.m_client, "END LOADING");
    ASSERT_TRUE(end.ok()) << end.message();
    EXPECT_EQ(end.success().uActivity, 53);
    EXPECT_EQ(end.success().uCount, 2u);  // three accepted, one of them a duplicate

    EXPECT_EQ(countOf(*app, "t"), 2);
    EXPECT_EQ(countOf(*app, R"("DBC"."t_ERR_2")"), 1);
    Outcome dup = exec(*s.m_control.m_client,
                       R"(LOCKING "DBC"."t_ERR_2" FOR ACCESS SELECT * FROM "DBC"."t_ERR_2")");
    ASSERT_EQ(dup.records().size(), 1u);
    const Bytes dupRow = dup.records()[0];
    EXPECT_EQ(std::string(dupRow.begin() + 3, dupRow.begin() + 7), "four");
    EXPECT_TRUE(exec(*s.m_control.m_client, R"(DROP TABLE "DBC"."t_ERR_1")").ok());
    EXPECT_EQ(exec(*s.m_control.m_client, "END LOADING").code(), 8018);

    // the journal holds every data request with its data-parcel count
    std::map<std::uint32_t, std::vector<int>> mapParcelsByConnection;
    for (const auto& j : server->journal().entries()) {
        if (j.value("kind", "") == "Start" && j.value("partition", "") == "BULKFILL") {
            mapParcelsByConnection[j["conn"].get<std::uint32_t>()].push_back(
                j["data_parcels"].get<int>());
        }
    }
    ASSERT_EQ(mapParcelsByConnection.size(), 2u);
    EXPECT_EQ(mapParcelsByConnection.begin()->second, (std::vector<int>{1, 2}));
    EXPECT_EQ(mapParcelsByConnection.rbegin()->second, (std::vector<int>{2}));
}

TEST(TestDbBulkLoad, AnOrphanedLoadIsTakenOverAndALiveOneNever) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto app = trustSession(*server);
    ASSERT_TRUE(exec(*app, "CREATE TABLE t (a VARCHAR(10), b INTEGER)").ok());
    LoadSessions first = openLoad(*server, 1);
    ASSERT_TRUE(exec(*first.m_control.m_client, kBegin).ok());
    ASSERT_TRUE(exec(*first.m_control.m_client, kUsing).ok());
    ASSERT_TRUE(sendRecords(*first.m_aData[0].m_client, {record({vc("x"), vc("5"), in(1)})}).ok());

    LoadSessions second = openLoad(*server, 1);
    EXPECT_EQ(exec(*second.m_control.m_client, kBegin).code(), 2652);  // the load is live

    first.m_control.m_client.reset();  // the job that loaded went away
    Outcome probe;
    bool bTaken = false;
    for (int i = 0; i < 300 && !bTaken; ++i) {
        probe = exec(*second.m_control.m_client, R"(SELECT 1 FROM "DBC"."t" WHERE 1=2)");
        EXPECT_EQ(probe.code(), 2652);
        Outcome takeOver = exec(*second.m_control.m_client, kBegin);
        bTaken = takeOver.ok();
        if (!bTaken) {
            EXPECT_EQ(takeOver.code(), 2652);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(bTaken);
    // the orphan's data session is no longer part of a live sequence
    EXPECT_EQ(sendRecords(*first.m_aData[0].m_client, {record({vc("y"), vc("6"), in(2)})}).code(),
              8018);
    Outcome end = exec(*second.m_control.m_client, "END LOADING");
    ASSERT_TRUE(end.ok()) << end.message();
    EXPECT_EQ(end.success().uCount, 1u);  // the record the first job delivered
    Outcome emptied = exec(*second.m_control.m_client, R"(DELETE "DBC"."t" ALL)");
    ASSERT_TRUE(emptied.ok()) << emptied.message();
    EXPECT_EQ(countOf(*app, "t"), 0);
}

TEST(TestDbBulkLoad, BeginLoadingRefusesWhatTheDatabaseRefuses) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto app = trustSession(*server);
    ASSERT_TRUE(exec(*app, "CREATE TABLE t (a VARCHAR(10), b INTEGER)").ok());
    ASSERT_TRUE(exec(*app, "CREATE TABLE full_t (a INTEGER)").ok());
    ASSERT_TRUE(exec(*app, "INSERT INTO full_t VALUES (1)").ok());
    ASSERT_TRUE(exec(*app, "CREATE TABLE t_ERR_1 (x INTEGER)").ok());
    LoadSessions s = openLoad(*server, 1);
    RawClient& control = *s.m_control.m_client;
    const struct {
        std::string sText;
        std::uint16_t uCode;
    } aCases[] = {
        {R"(BEGIN LOADING "DBC"."nowhere" ERRORFILES "DBC"."n1", "DBC"."n2")", 3807},
        {R"(BEGIN LOADING "DBC"."full_t" ERRORFILES "DBC"."f1", "DBC"."f2")", 2636},
        {kBegin, 3803},
        {R"(BEGIN LOADING "DBC"."t" ERRORFILES "DBC"."e1")", 3706},
    };
    for (const auto& c : aCases) {
        EXPECT_EQ(exec(control, c.sText).code(), c.uCode) << c.sText;
    }
    EXPECT_EQ(countOf(*app, "full_t"), 1);  // nothing held after a refusal
    // only the session that started a sequence loads
    EXPECT_EQ(exec(*app, R"(BEGIN LOADING "DBC"."t" ERRORFILES "DBC"."e1", "DBC"."e2")").code(),
              8018);
    EXPECT_EQ(
        exec(*s.m_second.m_client, R"(BEGIN LOADING "DBC"."t" ERRORFILES "DBC"."e1", "DBC"."e2")")
            .code(),
        8018);
    ASSERT_TRUE(exec(control, R"(BEGIN LOADING "DBC"."t" ERRORFILES "DBC"."e1", "DBC"."e2")").ok());
    EXPECT_EQ(
        exec(control, R"(BEGIN LOADING "DBC"."full_t" ERRORFILES "DBC"."g1", "DBC"."g2")").code(),
        8018);  // one load per session
    EXPECT_EQ(exec(control, R"(USING "F_a" (VARCHAR(10)) INSERT INTO "DBC"."full_t" ( "a" ) )"
                            R"(VALUES ( :"F_a" ))")
                  .code(),
              8018);
}

TEST(TestDbBulkLoad, DataRequestsFailByRuleAndWhenMalformed) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto app = trustSession(*server);
    ASSERT_TRUE(exec(*app, "CREATE TABLE t (a VARCHAR(10), b INTEGER)").ok());
    LoadSessions s = openLoad(*server, 1);
    ASSERT_TRUE(exec(*s.m_control.m_client, kBegin).ok());
    ASSERT_TRUE(exec(*s.m_control.m_client, kUsing).ok());
    RawClient& data = *s.m_aData[0].m_client;

    server->addRule(*testdb::ruleFromJson(nlohmann::json::parse(
        R"({"kind": "Start", "connection": 4, "action": "error", "code": 2631,
            "message": "Transaction ABORTed due to deadlock.", "times": 1})")));
    Outcome failedByRule = sendRecords(data, {record({vc("a"), vc("1"), in(1)})});
    EXPECT_EQ(failedByRule.code(), 2631);
    Outcome again = sendRecords(data, {record({vc("a"), vc("1"), in(1)})});
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again.success().uCount, 1u);

    // a data session sends no request text
    EXPECT_EQ(exec(data, "SELECT 1").code(), 8019);
    // a record that does not match the layout goes into error table 1 without a field
    Bytes overlong = record({vc("a"), vc("1"), in(2)});
    overlong.resize(overlong.size() + 2);
    Outcome bad = sendRecords(data, {overlong});
    ASSERT_TRUE(bad.ok()) << bad.message();
    EXPECT_EQ(bad.success().uCount, 0u);
    Outcome e1 =
        exec(*s.m_second.m_client, R"(SELECT ErrorCode, ErrorFieldName FROM "DBC"."t_ERR_1")");
    ASSERT_EQ(e1.records().size(), 1u);
    EXPECT_EQ(e1.records()[0][0], 0x40);  // ErrorFieldName is NULL
    EXPECT_EQ(get32(&e1.records()[0][1]), 2673u);

    Outcome end = exec(*s.m_control.m_client, "END LOADING");
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end.success().uCount, 1u);
}

TEST(TestDbBulkLoad, SessionCommandsAnswerAsTheJobNeeds) {
    auto server = startTestServer([](testdb::ServerOptions& o) {
        o.m_settings.m_sCheckWorkloadAnswer = "Y";
        o.m_settings.m_uCheckWorkloadSessions = 6;
    });
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    EXPECT_EQ(exec(*c, "SET SESSION DateForm = IntegerDate").success().uActivity, 61);
    ASSERT_TRUE(exec(*c, "SET QUERY_BAND='UtilityName=JDBCL;' FOR SESSION").ok());
    ASSERT_TRUE(exec(*c, "SET QUERY_BAND='a=it''s;UtilityName=X;' UPDATE FOR SESSION").ok());
    ASSERT_TRUE(exec(*c, "SET QUERY_BAND='t=1;' FOR TRANSACTION").ok());
    EXPECT_EQ(exec(*c, "SET SESSION CHARACTER SET UNICODE PASS THROUGH ON").success().uActivity,
              232);
    Outcome help = exec(*c, "HELP SESSION");
    ASSERT_EQ(help.records().size(), 1u);
    const std::vector<std::string> values = varcharValues(help.records()[0], 130);
    ASSERT_EQ(values.size(), 130u);
    EXPECT_EQ(values[43], "=T> t=1; =S> UtilityName=X;a=it's;");
    EXPECT_EQ(values[124], "S");
    EXPECT_EQ(values[74], "DBC");  // the current database as the bulk jobs read it
    ASSERT_TRUE(exec(*c, R"(DATABASE "sa""les")").ok());
    EXPECT_EQ(varcharValues(exec(*c, "HELP SESSION").records()[0], 130)[74], "sa\"les");
    EXPECT_EQ(exec(*c, "SET QUERY_BAND='x=1;' FOR NOTHING").code(), 3706);

    EXPECT_EQ(exec(*c, "CHECK WORKLOAD END").code(), 8018);
    EXPECT_EQ(exec(*c, R"(CHECK WORKLOAD FOR BEGIN LOADING "DBC"."t" ERRORFILES "a", "b")")
                  .success()
                  .uActivity,
              195);
    // the statement asks about a request of several statements: none of them runs
    Outcome several = exec(*c, "CHECK WORKLOAD FOR SELECT 1; DROP TABLE nowhere");
    ASSERT_TRUE(several.ok()) << several.message();
    EXPECT_EQ(flavorsOf(several.m_aParcels), (std::vector<std::uint16_t>{8, 11, 12}));
    Outcome answer = exec(*c, "CHECK WORKLOAD END", true);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.success().uActivity, 197);
    ASSERT_EQ(answer.records().size(), 1u);
    const Bytes row = answer.records()[0];
    // Answer CHAR(1), four bytes as a CHAR's character takes, then Sessions INTEGER
    EXPECT_EQ(Bytes(row.begin() + 1, row.begin() + 5), (Bytes{'Y', ' ', ' ', ' '}));
    EXPECT_EQ(get32(&row[5]), 6u);
}

namespace {

// A load of table t (a VARCHAR(10), b INTEGER UNIQUE), which app makes, begun with its layout
// declared, and one data session.
LoadSessions loadWithLayout(testdb::Server& server, RawClient& app) {
    EXPECT_TRUE(exec(app, "CREATE TABLE t (a VARCHAR(10), b INTEGER UNIQUE)").ok());
    LoadSessions s = openLoad(server, 1);
    EXPECT_TRUE(exec(*s.m_control.m_client, kBegin).ok());
    EXPECT_TRUE(exec(*s.m_control.m_client, kUsing).ok());
    return s;
}

}  // namespace

// A load whose END LOADING went through but whose commit an Abort stopped is ended by a
// load nobody can end: the table is free for every session, holds none of the load's rows,
// and a second END LOADING finds no load; the error tables stay. (An END LOADING that fails
// keeps its load: AFailedEndLoadingKeepsTheLoad.)
TEST(TestDbBulkLoad, AnEndLoadingThatDoesNotStayEndsTheLoad) {
    auto server =
        startTestServer([](testdb::ServerOptions& o) { o.m_settings.m_uLockWaitMs = 300; });
    ASSERT_TRUE(server);
    auto slow = testdb::ruleFromJson({{"kind", "Start"},
                                      {"text_contains", "END LOADING"},
                                      {"action", "slow"},
                                      {"at", "commit"},
                                      {"delay_ms", 60000},
                                      {"times", 1}});
    ASSERT_TRUE(slow) << slow.error();
    server->addRule(*slow);
    auto app = trustSession(*server);
    LoadSessions s = loadWithLayout(*server, *app);
    RawClient& control = *s.m_control.m_client;
    Outcome sent = sendRecords(*s.m_aData[0].m_client, {record({vc("one"), vc("1"), in(1)}),
                                                        record({vc("two"), vc("2"), in(2)})});
    ASSERT_TRUE(sent.ok()) << sent.message();

    const std::uint32_t uRequest = nextRequest();
    ASSERT_TRUE(control.start(uRequest, "END LOADING"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(control.send(kAbort, uRequest, {parcel(6)}));
    auto aborted = control.receive(60000);
    ASSERT_TRUE(aborted && aborted->find(9));
    EXPECT_EQ(failureOf(*aborted->find(9)).uCode, 3110);
    EXPECT_EQ(countOf(*app, "t"), 0);
    EXPECT_EQ(exec(control, "END LOADING").code(), 8018);
    EXPECT_EQ(countOf(control, "t"), 0);
    EXPECT_EQ(countOf(*app, R"("DBC"."t_ERR_1")"), 0);
    EXPECT_EQ(countOf(*app, R"("DBC"."t_ERR_2")"), 0);
    // the sequence ends with its session: nothing is left to take over
    s = LoadSessions{};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(exec(*app, "INSERT INTO t VALUES ('three', 3)").ok());
    EXPECT_EQ(countOf(*app, "t"), 1);
}

// A server whose lock wait is 300 ms, an application session with a table w whose insert in
// an open transaction holds the writes up, and the sessions of a load with its layout.
struct HeldWritesLoad {
    std::unique_ptr<testdb::Server> server =
        startTestServer([](testdb::ServerOptions& o) { o.m_settings.m_uLockWaitMs = 300; });
    std::unique_ptr<RawClient> app;
    LoadSessions s;

    HeldWritesLoad() {
        if (!server)
            return;
        app = trustSession(*server);
        EXPECT_TRUE(exec(*app, "CREATE TABLE w (n INTEGER)").ok());
        s = loadWithLayout(*server, *app);
    }
};

// Records error table 1 cannot take while another session's transaction holds the database
// up past the lock wait fail their data request (2631, a retryable deadlock), and none of its
// records is taken; sent again, they are.
TEST(TestDbBulkLoad, RejectedRecordsThatCannotBeWrittenFailTheirDataRequest) {
    HeldWritesLoad h;
    ASSERT_TRUE(h.server);
    auto& app = h.app;
    LoadSessions& s = h.s;
    RawClient& control = *s.m_control.m_client;
    const std::vector<Bytes> aRecords = {record({vc("bad"), vc("2x"), in(1)}),
                                         record({vc("good"), vc("2"), in(2)})};

    ASSERT_TRUE(exec(*app, "BT; INSERT INTO w VALUES (1)").ok());  // holds the writes up
    Outcome held = sendRecords(*s.m_aData[0].m_client, aRecords);
    EXPECT_EQ(held.code(), 2631) << held.message();
    ASSERT_TRUE(exec(*app, "ET").ok());

    Outcome sent = sendRecords(*s.m_aData[0].m_client, aRecords);
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(sent.success().uCount, 1u);
    EXPECT_EQ(countOf(*app, R"("DBC"."t_ERR_1")"), 1);
    Outcome end = exec(control, "END LOADING");
    ASSERT_TRUE(end.ok()) << end.message();
    EXPECT_EQ(end.success().uCount, 1u);
}

// An END LOADING that fails (its rows cannot be inserted while another session's transaction
// holds the database up past the lock wait: 2631) leaves the load as it stood: the table is
// still held, and END LOADING sent again inserts every row.
TEST(TestDbBulkLoad, AFailedEndLoadingKeepsTheLoad) {
    HeldWritesLoad h;
    ASSERT_TRUE(h.server);
    auto& app = h.app;
    LoadSessions& s = h.s;
    RawClient& control = *s.m_control.m_client;
    Outcome sent = sendRecords(*s.m_aData[0].m_client, {record({vc("one"), vc("1"), in(1)}),
                                                        record({vc("two"), vc("2"), in(2)})});
    ASSERT_TRUE(sent.ok()) << sent.message();

    ASSERT_TRUE(exec(*app, "BT; INSERT INTO w VALUES (1)").ok());  // holds the writes up
    Outcome refused = exec(control, "END LOADING");
    EXPECT_EQ(refused.code(), 2631) << refused.message();
    ASSERT_TRUE(exec(*app, "ET").ok());
    EXPECT_EQ(exec(*app, "SELECT COUNT(*) FROM t").code(), 2652);

    Outcome end = exec(control, "END LOADING");
    ASSERT_TRUE(end.ok()) << end.message();
    EXPECT_EQ(end.success().uCount, 2u);
    EXPECT_EQ(countOf(*app, "t"), 2);
}
