// The test database driven by a raw client over its sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "support/Exchange.h"
#include "support/RawClient.h"
#include "support/TestServer.h"

using namespace rawclient;

namespace {

// What a test reads of the full-content items of a StatementInfo body.
struct StatementInfoItem {
    // Read from bytes 2 and 3 of the item header, while the other fields come out of the item's
    // body. The defaults stand only until the item has been parsed.
    std::uint16_t uContent = 0;
    std::string sObject;
    std::string sName;
    std::string sAsName;
    char cNullable = 0;
    std::uint16_t uRawType = 0;
    // Comparing all fields at once lets a test check a whole item with one EXPECT_EQ, so a field
    // added here takes part in every such check.
    bool operator==(const StatementInfoItem&) const = default;
};

// Walks a chain of items, each a six-byte header (layout, content type, body length, 16 bits each)
// and then its body. Items of a layout other than 1 are stepped over by their length, so the
// result keeps the order of the full items but not their positions in the chain.
std::vector<StatementInfoItem> fullContentItems(const Bytes& b) {
    std::vector<StatementInfoItem> a;
    // The bound asks for a whole header, so an empty body gives an empty vector and a tail of
    // fewer than six bytes ends the walk.
    for (std::size_t uItem = 0; uItem + 6 <= b.size();) {
        const std::uint16_t uLayout = get16(&b[uItem]);
        StatementInfoItem item;
        item.uContent = get16(&b[uItem + 2]);
        std::size_t i = uItem + 6;
        // The next item's start is fixed before the body is read: an item at 0 with length 40 has
        // its body at 6 and its successor at 46. The skip below, and a body with fields not read
        // here, therefore both land on the next header.
        uItem = i + get16(&b[uItem + 4]);
        if (uLayout != 1) {
            continue;
        }
        // Takes a 16-bit length and that many bytes at i, and moves i past both. An empty text
        // still takes its two length bytes. Calls whose result is dropped are needed all the same,
        // since the later fields have no fixed offset.
        auto text = [&] {
            const std::uint16_t n = get16(&b[i]);
            std::string s(b.begin() + static_cast<long>(i + 2),
                          b.begin() + static_cast<long>(i + 2 + n));
            i += 2 + n;
            return s;
        };
        text();  // database
        item.sObject = text();
        item.sName = text();
        // The two bytes here are not a counted text, so text() must not be used to pass them.
        i += 2;  // position
        item.sAsName = text();
        text();  // title
        text();  // format
        text();  // default
        // The nullability letter is the third of the six flag bytes. It is 'N' for a column
        // declared NOT NULL, as the StatementInfo test below expects.
        item.cNullable = static_cast<char>(b[i + 2]);
        i += 6;  // flags
        // Only now is i at the type code: every text and the flags before it must have been passed
        // in exactly this order.
        item.uRawType = get16(&b[i]);
        a.push_back(std::move(item));
    }
    return a;
}

// One column of a narrow data description, as dataInfoColumns reads it: two 16-bit numbers.
struct Column {
    std::uint16_t uRawType;
    // For DECIMAL(10,2) the two bytes are 0x0A and 0x02, so the value reads 0x0A02 and not as a
    // size in bytes.
    std::uint16_t uLength;  // byte count, or precision/scale bytes for DECIMAL
};

// The body is a 16-bit column count and then four bytes a column. Column 0 has its type at offset
// 2 and its length at 4, column 1 at 6 and 8. The count is taken from the body, so it must hold at
// least two bytes.
std::vector<Column> dataInfoColumns(const Bytes& b) {
    std::vector<Column> a;
    const std::uint16_t n = get16(b.data());
    for (std::uint16_t i = 0; i < n; ++i) {
        a.push_back({get16(&b[2 + 4 * i]), get16(&b[4 + 4 * i])});
    }
    return a;
}

// The counterpart of dataInfoColumns for requests: it writes the same layout and wraps it as a
// parcel, ready to stand before the data rows. A single nullable INTEGER, {497, 4}, gives the body
// 00 01 01 F1 00 04.
Bytes dataInfo(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& aFields) {
    Bytes b;
    put16(b, static_cast<std::uint16_t>(aFields.size()));
    for (auto [uType, uLen] : aFields) {
        put16(b, uType);
        put16(b, uLen);
    }
    return parcel(71, b);
}

}  // namespace

// The body of the first parcel has parts whose size depends on counts inside it, so the test walks
// it with uPos instead of using fixed offsets. A wrong count early on shows up as a failure of the
// later checks.
TEST(TestDbServer, ConfigReplyCarriesSettingsGatewayAndMechanisms) {
    // The three settings are chosen to be found again in three different places: a count in the
    // fixed part, and two items near the end of the same body.
    auto server = startTestServer([](testdb::ServerOptions& o) {
        o.m_settings.m_jConfig["AMPCount"] = 7;
        o.m_settings.m_jConfig["DatabaseVersion"] = "17.20.03.18";
        o.m_settings.m_jConfig["DefaultTransactionSemantics"] = "A";
    });
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(c);
    auto r = c->config();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uClass, 2);
    // one AuthMech parcel each for QN2, LDAP, JWT, QNNEGO and KRB5
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{43, 165, 167, 167, 167, 167, 167}));
    const Bytes& b = r->aParcels[0].body;
    // fixed part: sessions, requests, max sessions, one IFP entry, then the AMP count
    const std::uint16_t uIfps = get16(&b[10]);
    // Twelve bytes of fixed part and four for each IFP entry: with the single entry the AMP count
    // is at 16.
    std::size_t uPos = 12 + 4u * uIfps;
    EXPECT_EQ(get16(&b[uPos]), 7);
    // The count is followed by two bytes for each AMP. With seven of them uPos moves by 2 + 14,
    // from 16 to 32.
    uPos += 2 + 2u * 7;
    const std::uint16_t uCharsets = get16(&b[uPos + 2]);
    // The character set count lies two bytes into this part, and each set takes 32 bytes. The last
    // 2 passes the field between the sets and the first item.
    uPos += 4 + 32u * uCharsets + 2;
    // items: transaction semantics and the version text
    std::string sSemantics;
    std::string sVersion;
    // Each item is an id, a length and that many bytes. Ids the test does not know are passed over
    // by their length, so new items do not disturb it.
    while (uPos + 4 <= b.size()) {
        const std::uint16_t uId = get16(&b[uPos]);
        const std::uint16_t uLen = get16(&b[uPos + 2]);
        // Checked before the item is read, so a length that is too large ends the test here and
        // not with a read past the body.
        ASSERT_LE(uPos + 4 + uLen, b.size());
        if (uId == 1) {
            sSemantics = std::string(1, static_cast<char>(b[uPos + 4]));
        }
        if (uId == 13) {
            ASSERT_EQ(uLen, 62);
            // The version text is the last 32 of the item's 62 bytes, which is why the fixed
            // length is asserted first.
            sVersion.assign(b.begin() + static_cast<long>(uPos + 4 + 30),
                            b.begin() + static_cast<long>(uPos + 4 + 62));
        }
        uPos += 4 + uLen;
    }
    // Ending exactly at the body's size shows that the item lengths fill it. One to three bytes
    // left over would also end the loop and are caught only here.
    EXPECT_EQ(uPos, b.size());
    EXPECT_EQ(sSemantics, "A");
    // The field is wider than the text: 32 bytes for 11 characters. Only the text is compared,
    // whatever fills the rest.
    EXPECT_EQ(sVersion.substr(0, 11), "17.20.03.18");
    // the first mechanism offered is the default one: flag 1, OID, property 16 = 1
    const Bytes& mech = r->aParcels[2].body;
    EXPECT_EQ(get32(&mech[0]), 1u);
    // The length of the OID places what follows it: the property's id directly behind the OID, its
    // value eight bytes after the start of that id.
    const std::uint32_t uOid = get32(&mech[4]);
    EXPECT_EQ(get16(&mech[8 + uOid]), 16);
    EXPECT_EQ(get32(&mech[8 + uOid + 8]), 1u);
    // the last one is the negotiation mechanism, 1.3.6.1.4.1.28698.4.302.1.3, without properties
    const Bytes& nego = r->aParcels[5].body;
    // Index 5 is the fourth of the five mechanism parcels, which begin at index 2. Comparing from
    // byte 8 to the end also proves that nothing follows the OID. In its encoding 1.3 becomes
    // 0x2B, and 302 becomes 0x82 0x2E because 302 = 2 * 128 + 46.
    EXPECT_EQ(get32(&nego[0]), 0u);
    EXPECT_EQ(Bytes(nego.begin() + 8, nego.end()), (Bytes{0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0,
                                                          0x1A, 0x04, 0x82, 0x2E, 0x01, 0x03}));
}

// The smallest complete exchange, checked parcel by parcel. Most other tests only compare the
// flavor list 8, 71, 10, 11, 12 and rely on the meaning shown here.
TEST(TestDbServer, TrustModeSelectOne) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->start(1, "SELECT 1"));
    auto r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uRequest, 1u);
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    const Success s = successOf(r->aParcels[0].body);
    EXPECT_EQ(s.uStatement, 1);
    EXPECT_EQ(s.uActivity, 1);
    EXPECT_EQ(s.uCount, 1u);
    EXPECT_EQ(s.uFields, 1);
    auto cols = dataInfoColumns(r->aParcels[1].body);
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].uRawType, 497);  // nullable INTEGER
    // One indicator byte with no bit set, then the INTEGER as four bytes with the highest first.
    // Reads of &body[1] elsewhere rest on this layout for rows of up to eight columns.
    EXPECT_EQ(r->aParcels[2].body, (Bytes{0x00, 0, 0, 0, 1}));
}

// Covers one column of each of eleven types. Row 1 has a value in every column, row 2 is NULL
// wherever the table allows it apart from the DECIMAL, and both records are compared byte for
// byte.
TEST(TestDbServer, MultiRowSelectWithTypedColumns) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    auto p = run(*c, 1,
                 "CREATE TABLE t (i INTEGER NOT NULL, v VARCHAR(10), d DECIMAL(10,2), "
                 "dt DATE, ch CHAR(3), f FLOAT, ts TIMESTAMP(0), s SMALLINT, b BYTEINT, "
                 "bi BIGINT, by BYTE(2))");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    EXPECT_EQ(successOf(p[0].body).uActivity, 6);
    // Two statements in one request give two pairs of 8 and 11 but a single closing 12, so the
    // second statement's SUCCESS is at index 2.
    p = run(*c, 2,
            "INSERT INTO t VALUES (1, 'one', 12.34, '2024-02-29', 'ab', 1.5, "
            "'2024-01-02 03:04:05', -2, 7, 5000000000, x'0102');"
            "INSERT INTO t VALUES (2, NULL, -0.5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 8, 11, 12}));
    EXPECT_EQ(successOf(p[2].body).uStatement, 2);
    EXPECT_EQ(successOf(p[2].body).uActivity, 2);
    EXPECT_EQ(successOf(p[2].body).uCount, 1u);

    p = run(*c, 3, "SELECT i, v, d, dt, ch, f, ts, s, b, bi, by FROM t ORDER BY i");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 10, 11, 12}));
    EXPECT_EQ(successOf(p[0].body).uCount, 2u);
    auto cols = dataInfoColumns(p[1].body);
    ASSERT_EQ(cols.size(), 11u);
    // The first code is even because i is NOT NULL: 496, where a nullable INTEGER is 497. The
    // other columns are nullable and have odd codes.
    const std::uint16_t aTypes[] = {496, 449, 485, 753, 453, 481, 765, 501, 757, 601, 693};
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(cols[i].uRawType, aTypes[i]) << "column " << i;
    }
    EXPECT_EQ(cols[2].uLength, 0x0A02);  // precision 10, scale 2
    EXPECT_EQ(cols[6].uLength, 19);      // TIMESTAMP(0) text
    // row 1: two indicator bytes, then the values in their layouts
    Bytes expect = {0x00, 0x00};
    put32(expect, 1);
    put16(expect, 3);
    putText(expect, "one");
    // 12.34 is stored without its point as 1234, by the scale of 2. Precision 10 needs the
    // eight-byte form, while the DECIMAL(5,2) columns in other tests take four.
    put64(expect, 1234);
    // The date is the number (year - 1900) * 10000 + month * 100 + day: 124 * 10000 + 229 =
    // 1240229.
    put32(expect, 1240229);           // 2024-02-29
    putText(expect, "ab          ");  // CHAR(3): three characters of up to four bytes
    std::uint64_t uBits = 0;
    const double d = 1.5;
    // Copies the bit pattern of 1.5 into an integer, so that put64 writes the double in the same
    // byte order as the other numbers.
    std::memcpy(&uBits, &d, 8);
    put64(expect, uBits);
    putText(expect, "2024-01-02 03:04:05");
    // 0xFFFE is -2 in 16-bit two's complement, the value of the SMALLINT column.
    put16(expect, 0xFFFE);
    expect.push_back(7);
    put64(expect, 5000000000ULL);
    expect.push_back(1);
    expect.push_back(2);
    EXPECT_EQ(p[2].body, expect);
    // row 2: columns 2, 4-11 NULL; NULLs take their room
    Bytes expect2 = {0x5F, 0xE0};
    // The indicator bits run from the highest bit of the first byte: 0x5F is 0101 1111, columns 2
    // and 4 to 8, and 0xE0 is 1110 0000, columns 9 to 11. The five bits left over in the second
    // byte stay 0.
    put32(expect2, 2);
    // A NULL VARCHAR shrinks to its zero length, two bytes. The fixed-size types below keep their
    // full width in zeros, such as 12 bytes for CHAR(3) and 19 for the timestamp.
    put16(expect2, 0);
    // -0.5 at scale 2 is -50, sign-extended to eight bytes.
    put64(expect2, static_cast<std::uint64_t>(-50));
    put32(expect2, 0);
    putText(expect2, std::string(12, '\0'));
    put64(expect2, 0);
    putText(expect2, std::string(19, '\0'));
    put16(expect2, 0);
    expect2.push_back(0);
    put64(expect2, 0);
    put16(expect2, 0);
    EXPECT_EQ(p[3].body, expect2);
}

// The same kind of SELECT as elsewhere, but with the last argument of run set: the answer then
// describes its columns in parcels 169 and 170 where 71 would stand.
TEST(TestDbServer, StatementInfoDescribesColumnsWhenAsked) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1, "CREATE TABLE s (n NUMBER(10,3) NOT NULL, j JSON, iv INTERVAL DAY(3) TO SECOND(2))");
    run(*c, 2, "INSERT INTO s VALUES (1.5, '{\"a\":1}', '  5 01:02:03.25')");
    auto p = run(*c, 3, "SELECT n AS amount, j, iv FROM s", true);
    // Reports the server's own message before the flavor check ends the test, since a mismatch of
    // flavors alone would not tell why the SELECT failed.
    if (!p.empty() && p[0].uFlavor == 9) {
        ADD_FAILURE() << failureOf(p[0].body).sMessage;
    }
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 169, 170, 10, 11, 12}));
    // first item: full content, result column
    const auto aItems = fullContentItems(p[1].body);
    ASSERT_FALSE(aItems.empty());
    // The table and column names stay "s" and "n" although the column is renamed: the alias comes
    // in a field of its own. 604 is even because of NOT NULL.
    EXPECT_EQ(aItems[0], (StatementInfoItem{2, "s", "n", "amount", 'N', 604}));  // not nullable
    // the row: NUMBER 1.5 = length 3, scale 1, value 15; JSON with 8-byte length;
    // INTERVAL DAY(3) TO SECOND(2) right-justified in 3 + 1 + 9 + 3 = 16 characters
    Bytes expect = {0x00, 3, 0x00, 0x01, 15};
    put64(expect, 7);
    putText(expect, "{\"a\":1}");
    putText(expect, "  5 01:02:03.25");
    // The interval text above has 15 characters, one short of the field. The missing blank goes in
    // front of it, at offset 20: 5 bytes of indicator and NUMBER, 8 of JSON length and 7 of JSON
    // text.
    expect.insert(expect.begin() + 5 + 8 + 7, ' ');
    EXPECT_EQ(p[3].body, expect);
}

// Goes from a single bound row to a batch that tolerates failing rows and then to one that does
// not. The row with key 10 from the first request is the duplicate that both batches run into.
TEST(TestDbServer, BoundParametersAndBatches) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1, "CREATE TABLE b (i INTEGER PRIMARY KEY, v VARCHAR(20), d DECIMAL(5,2))");
    // one row: INTEGER 10, VARCHAR 'ten', DECIMAL NULL
    Bytes row = {0x20};
    // 0x20 is 0010 0000: the third bit from the top marks the third column, d, as NULL.
    put32(row, 10);
    put16(row, 3);
    putText(row, "ten");
    put32(row, 0);  // NULL DECIMAL(5,2) still takes its 4 bytes
    // The data description comes before the row it describes. The second number of each pair is a
    // byte count for the first two fields and 5 and 2 as bytes for the DECIMAL.
    ASSERT_TRUE(c->start(2, "INSERT INTO b VALUES (?, ?, ?)",
                         {dataInfo({{497, 4}, {449, 20}, {485, 0x0502}}), parcel(68, row)}));
    auto p = allParcels(readResponse(*c, 2));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    EXPECT_EQ(successOf(p[0].body).uCount, 1u);

    // a batch of three rows, the second a duplicate key: with statement independence the
    // other rows go in and the failure comes as a statement-error parcel for row 2
    std::vector<Bytes> aExtra = {dataInfo({{497, 4}})};
    // 20 and 30 are new keys, 10 is already in the table. It stands in the middle so that a row
    // after the failing one is tested too.
    for (std::uint32_t v : {20u, 10u, 30u}) {
        Bytes r = {0x00};
        put32(r, v);
        aExtra.push_back(parcel(68, r));
    }
    Bytes text;
    putText(text, "INSERT INTO b (i) VALUES (?)");
    Bytes limit;
    put32(limit, 1000000);
    // The parcels are put together by hand because this request needs options with statement
    // independence switched on. Options and text lead, the description and its rows follow, and
    // the response size comes last.
    std::vector<Bytes> a = {parcel(85, optionsBody(false, true)), parcel(69, text)};
    a.insert(a.end(), aExtra.begin(), aExtra.end());
    a.push_back(parcel(153, limit));
    ASSERT_TRUE(c->send(kStart, 3, a));
    p = allParcels(readResponse(*c, 3));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 192, 11, 12}));
    // The count covers the rows that went in, 20 and 30, and leaves out the refused one.
    EXPECT_EQ(successOf(p[0].body).uCount, 2u);
    // For a batch the statement field of the failure carries the row's number, counted from 1
    // within the request.
    EXPECT_EQ(failureOf(p[1].body).uStatement, 2);
    EXPECT_EQ(failureOf(p[1].body).uCode, 2801);

    p = run(*c, 4, "SELECT COUNT(*) FROM b");
    ASSERT_GE(p.size(), 3u);
    // Keys 10, 20 and 30: one row from the single insert and two from the batch.
    EXPECT_EQ(get32(&p[2].body[1]), 3u);
    p = run(*c, 6, "SELECT COUNT(*) FROM b");
    EXPECT_EQ(get32(&p[2].body[1]), 3u);  // the failed batch left nothing behind

    // without statement independence the batch fails as a whole at row 2
    aExtra.resize(1);
    // aExtra was cut back to its first entry, the description, so none of the earlier rows is sent
    // again. 40 and 50 are unused keys, which leaves 10 as the only reason to fail.
    for (std::uint32_t v : {40u, 10u, 50u}) {
        Bytes r = {0x00};
        put32(r, v);
        aExtra.push_back(parcel(68, r));
    }
    // Request numbers need not rise: 5 is accepted after 6. These options lack statement
    // independence, so the first parcel is already the failure and no SUCCESS precedes it.
    ASSERT_TRUE(c->start(5, "INSERT INTO b (i) VALUES (?)", aExtra));
    p = allParcels(readResponse(*c, 5));
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].uFlavor, 9);
    EXPECT_EQ(failureOf(p[0].body).uStatement, 2);
}

// A marker alone in the result list is reported as the request's data description described
// its bound field: a DATE as a DATE, a DECIMAL(5,2) as one, the value in that type's layout.
TEST(TestDbServer, AMarkerAloneIsReportedAsItsBoundFieldWasDescribed) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    Bytes row = {0x00};
    put32(row, 1240105);  // 2024-01-05
    put32(row, 150);      // 1.50
    // The types are known only from the data description, because the SELECT names no column the
    // server could take them from.
    ASSERT_TRUE(c->start(1, "SELECT ?, ?", {dataInfo({{753, 4}, {485, 0x0502}}), parcel(68, row)}));
    const auto p = allParcels(readResponse(*c, 1));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    const std::vector<Column> aColumns = dataInfoColumns(p[1].body);
    ASSERT_EQ(aColumns.size(), 2u);
    EXPECT_EQ(aColumns[0].uRawType, 753);
    EXPECT_EQ(aColumns[1].uRawType, 485);
    EXPECT_EQ(aColumns[1].uLength, 0x0502);
    // One indicator byte, then two four-byte numbers: 1240105 is 0x0012EC29 and 150 is 0x96. A
    // server that reported both as plain numbers or text would fail here or at the type codes.
    EXPECT_EQ(p[2].body, (Bytes{0x00, 0x00, 0x12, 0xEC, 0x29, 0x00, 0x00, 0x00, 0x96}));
}

// Every reply is read under the same 100-byte limit, which forces the 50 rows over several
// Continue messages. The second half leaves such a response unfinished and cancels it.
TEST(TestDbServer, ResponseSplitAcrossContinueAndCancelFreesTheSpool) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1,
        "CREATE TABLE r (n INTEGER);"
        "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 50) "
        "INSERT INTO r SELECT x FROM k");
    // A record takes 9 bytes, 4 of parcel header, 1 of indicators and 4 of INTEGER, so at most
    // eleven fit one reply and 50 rows need at least five.
    ASSERT_TRUE(c->start(2, "SELECT n FROM r ORDER BY n", {}, 100));
    auto replies = readResponse(*c, 2, 100);
    ASSERT_GT(replies.size(), 3u);
    int nRecords = 0;
    std::uint32_t uLast = 0;
    for (const auto& r : replies) {
        EXPECT_EQ(r.uRequest, 2u);
        std::size_t uBytes = 0;
        for (const auto& q : r.aParcels) {
            // The limit covers the parcel headers too, hence the 4 added to each body. Short
            // parcels are assumed here.
            uBytes += q.body.size() + 4;
            if (q.uFlavor == 10) {
                ++nRecords;
                // uLast runs on from reply to reply, so a row lost, doubled or moved where two
                // replies meet is noticed.
                EXPECT_EQ(get32(&q.body[1]), ++uLast);
            }
        }
        EXPECT_LE(uBytes, 100u);
    }
    EXPECT_EQ(nRecords, 50);

    // a response left unread is dropped by a cancel; a Continue then finds nothing
    ASSERT_TRUE(c->start(3, "SELECT n FROM r", {}, 100));
    ASSERT_TRUE(c->receive());
    // A Continue with parcel 7 and no size parcel is the cancel. It is itself answered, so its
    // reply must be read before the next message is sent.
    ASSERT_TRUE(c->send(kContinue, 3, {parcel(7)}));
    auto r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flavors().front(), 8);
    Bytes limit;
    put32(limit, 100);
    // The same message kind, now with a response size, asks for more rows of a response that has
    // been given up.
    ASSERT_TRUE(c->send(kContinue, 3, {parcel(153, limit)}));
    r = c->receive();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8018);
}

// Checks both sides of the race between an Abort and the reply: one that arrives while the request
// runs, and one that arrives when nothing is left to abort.
TEST(TestDbServer, AbortInterruptsSleepAndIsIgnoredAfterTheReply) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->start(1, "SELECT sleep(60000)"));
    // Gives the request time to start, so that the Abort meets it inside its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(c->send(kAbort, 1, {parcel(6)}));
    // The wait of 30 seconds is shorter than the 60-second sleep, so a reply within it can come
    // only from the interruption.
    auto r = c->receive(30000);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 3110);
    EXPECT_EQ(r->uRequest, 1u);

    // the session goes on; an Abort that comes after the reply gets no answer
    auto p = run(*c, 2, "SELECT 5");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    ASSERT_TRUE(c->send(kAbort, 2, {parcel(6)}));
    // The silence has to be checked before the next request: a late answer to the Abort would
    // otherwise be taken for the reply to request 3.
    EXPECT_TRUE(c->silentFor(300));
    p = run(*c, 3, "SELECT 6");
    EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
}

// An abortable delay of a Continue reply: an Abort naming another held response is ignored,
// one naming the delayed request ends the wait with 3110 and releases that response alone.
TEST(TestDbServer, AbortableDelayEndsWithTheAbortOfItsOwnRequest) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    // With "times" at 1 only the first Continue on the server is held. The later ones in this test
    // are answered without delay.
    auto rule = testdb::ruleFromJson(nlohmann::json::parse(
        R"({"kind": "Continue", "action": "delay", "delay_ms": 600000, "abortable": true,
            "times": 1})"));
    ASSERT_TRUE(rule) << rule.error();
    server->addRule(*rule);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    const std::string sRows =
        "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 50) "
        "SELECT x FROM k";
    std::vector<Reply> aSecond;
    // Opens both responses and leaves each partly read. aSecond is overwritten on every pass, so
    // after the loop it holds the first reply of request 2 alone.
    for (std::uint32_t uRequest : {1u, 2u}) {
        ASSERT_TRUE(c->start(uRequest, sRows, {}, 100));
        auto first = c->receive();
        ASSERT_TRUE(first);
        aSecond = {*first};
    }
    ASSERT_TRUE(sendContinue(*c, 1, 100));  // its reply is held back
    ASSERT_TRUE(c->send(kAbort, 2, {parcel(6)}));
    // The delay is ten minutes, so silence alone cannot come from its end. It shows that the Abort
    // for request 2 neither ended the wait nor got an answer of its own.
    EXPECT_TRUE(c->silentFor(300));
    ASSERT_TRUE(c->send(kAbort, 1, {parcel(6)}));
    auto r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uRequest, 1u);
    // The failure answers the Continue that was waiting, not the Abort, and carries that message's
    // kind and request number.
    EXPECT_EQ(r->uKind, kContinue);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{9, 12}));
    EXPECT_EQ(failureOf(r->aParcels[0].body).uCode, 3110);

    // Response 1 is gone with its abort, so this Continue is refused with 8018, the same code as
    // after a cancel.
    ASSERT_TRUE(sendContinue(*c, 1, 100));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8018);
    // Response 2 goes on where it stopped. Its first reply and the rest together must give all 50
    // rows, which proves that the ignored Abort cost it nothing.
    ASSERT_TRUE(sendContinue(*c, 2, 100));
    for (auto& reply : readResponse(*c, 2, 100))
        aSecond.push_back(std::move(reply));
    int nRecords = 0;
    for (const auto& q : allParcels(aSecond))
        nRecords += q.uFlavor == 10 ? 1 : 0;
    EXPECT_EQ(nRecords, 50);
    // Both Aborts are in the journal, the ignored one as well: it records what arrived and not
    // what took effect.
    int nAborts = 0;
    for (const auto& j : server->journal().entries())
        nAborts += j.value("kind", "") == "Abort" ? 1 : 0;
    EXPECT_EQ(nAborts, 2);
}

// The plain_reply rule shapes the reply it sends in the clear: only a failure, or the reply
// with bytes changed, for every reply or only the one that ends its response.
TEST(TestDbServer, PlainReplyRuleShapesTheReply) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    // The first rule is picked by a marker inside the SQL text, the second by the message kind and
    // by being the last reply. The two can therefore not match the same message.
    for (const char* sJson :
         {R"({"text_contains": "/*fail*/", "action": "plain_reply", "failure": true})",
          R"({"kind": "Continue", "action": "plain_reply", "last": true, "replace": "00049",
              "with": "99999"})"}) {
        auto rule = testdb::ruleFromJson(nlohmann::json::parse(sJson));
        ASSERT_TRUE(rule) << rule.error();
        server->addRule(*rule);
    }
    // A replacement of another length is refused when the rule is read: "ab" to "abc" fails, while
    // the five characters above replace five.
    EXPECT_FALSE(testdb::ruleFromJson(
        nlohmann::json::parse(R"({"action": "plain_reply", "replace": "ab", "with": "abc"})")));
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    auto p = run(*c, 1, "/*fail*/ SELECT 1");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{9, 12}));
    EXPECT_EQ(failureOf(p[0].body).uCode, 8019);
    EXPECT_EQ(failureOf(p[0].body).sMessage, "The message could not be unprotected");

    // printf pads every value to five characters, so 49 is sent as 00049, the text the second rule
    // looks for. The limit of 200 bytes splits the rows over several Continue replies, and the
    // value must fall into the last of them.
    ASSERT_TRUE(c->start(2,
                         "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k "
                         "WHERE x < 50) SELECT printf('%05d', x) FROM k",
                         {}, 200));
    auto replies = readResponse(*c, 2, 200);
    ASSERT_GT(replies.size(), 2u);
    std::vector<std::string> asValues;
    // Each value is exactly five characters long and ends its record, so it can be taken from the
    // end without reading the length before it.
    for (const auto& q : allParcels(replies))
        if (q.uFlavor == 10)
            asValues.emplace_back(q.body.end() - 5, q.body.end());
    ASSERT_EQ(asValues.size(), 50u);
    // Index 47 is the value 48, the last one before the changed value: the rule must leave it
    // alone.
    EXPECT_EQ(asValues[47], "00048");
    EXPECT_EQ(asValues[48], "99999");  // in the last reply
    std::vector<nlohmann::json> aFaults;
    for (const auto& j : server->journal().entries())
        if (j.value("kind", "") == "Fault")
            aFaults.push_back(j);
    // Earlier Continue replies were matched by kind but were not the last, and they leave no Fault
    // entry.
    ASSERT_EQ(aFaults.size(), 2u);  // the failure and the last Continue reply, no other
    EXPECT_EQ(aFaults[0]["action"], "plain_reply");
    EXPECT_EQ(aFaults[0]["reply_to"], "Start");
    // A reply replaced by a failure has no "changed" member at all, whereas the altered Continue
    // reply has it set to true.
    EXPECT_FALSE(aFaults[0].contains("changed"));
    EXPECT_EQ(aFaults[1]["reply_to"], "Continue");
    EXPECT_EQ(aFaults[1]["changed"], true);
    EXPECT_EQ(aFaults[1]["protected_request"], false);
}

// A plain failure can name any request, and the real reply can follow it, as when someone
// on the path answered first; the session goes on with the next request.
TEST(TestDbServer, PlainReplyRuleCanSendTheRealReplyAfterTheFailure) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto rule = testdb::ruleFromJson(nlohmann::json::parse(
        R"({"text_contains": "/*late*/", "action": "plain_reply", "failure": true,
            "request_number": 0, "real_reply_after_ms": 50})"));
    ASSERT_TRUE(rule) << rule.error();
    server->addRule(*rule);
    // Two rules that must be refused: a real reply that follows without a failure to follow, and
    // the same option on an Elicit message.
    for (const char* sJson : {R"({"action": "plain_reply", "real_reply_after_ms": 0})",
                              R"({"kind": "Elicit", "action": "plain_reply", "failure": true,
              "real_reply_after_ms": 0})"})
        EXPECT_FALSE(testdb::ruleFromJson(nlohmann::json::parse(sJson))) << sJson;
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->start(3, "/*late*/ SELECT 'real'"));
    // The failure carries number 0 as the rule says, not the 3 of the request it answers.
    auto forged = c->receive();
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->uRequest, 0u);
    ASSERT_EQ(forged->flavors(), (std::vector<std::uint16_t>{9, 12}));
    EXPECT_EQ(failureOf(forged->aParcels[0].body).uCode, 8019);
    // A second receive without sending anything: the real reply was held for 50 ms and keeps its
    // own number.
    auto real = c->receive();
    ASSERT_TRUE(real);
    EXPECT_EQ(real->uRequest, 3u);
    const Bytes* pRecord = real->find(10);
    ASSERT_NE(pRecord, nullptr);
    EXPECT_EQ(std::string(pRecord->end() - 4, pRecord->end()), "real");
    // Shows that the connection is in step after two replies to one request.
    auto p = run(*c, 4, "SELECT 1");
    EXPECT_EQ(flavorsOf(p).back(), 12);
    std::vector<nlohmann::json> aFaults;
    for (const auto& j : server->journal().entries())
        if (j.value("kind", "") == "Fault")
            aFaults.push_back(j);
    ASSERT_EQ(aFaults.size(), 1u);
    EXPECT_EQ(aFaults[0]["real_reply_follows"], true);
}

// Each case sends one bad message on a connection of its own, while a second connection, opened
// before all of them, must go on being served.
TEST(TestDbServer, MalformedInputIsAnsweredOrClosedAndOthersAreServed) {
    auto server =
        startTestServer([](testdb::ServerOptions& o) { o.m_settings.m_uMaxMessageBody = 1 << 20; });
    ASSERT_TRUE(server);
    // Opened once and used after every case, so harm done by one case to the whole server shows up
    // in that case.
    auto keep = trustSession(*server);
    ASSERT_TRUE(keep);

    struct Case {
        const char* sName;
        Bytes abyMessage;
        bool bHalfClose;  // the client stops sending after these bytes
        bool bAnswered;   // an error parcel comes back
        bool bClosed;     // the server closes the connection
    };
    Bytes config = message(1, kConfig, 0, {clientConfigParcel()});
    // Twenty bytes are less than the 52-byte message header, so the server never has a complete
    // header to answer.
    Bytes truncated(config.begin(), config.begin() + 20);
    // The parcel announces 40 bytes, its own header included, but only seven are there.
    Bytes pastBody = message(1, kStart, 1, {Bytes{0, 69, 0, 40, 'S', 'E', 'L'}});
    // A parcel length counts its four-byte header, so 0 is impossible. Taken at its word it would
    // never move a reader forward.
    Bytes zeroLength = message(1, kStart, 1, {Bytes{0, 69, 0, 0}});
    Bytes text;
    putText(text, "SELECT 1");
    Bytes limit;
    put32(limit, 1000);
    // Everything else about this request is valid, and the unknown parcel stands between known
    // ones, so only its flavor can be the cause of the refusal.
    Bytes unknown = message(1, kStart, 1,
                            {parcel(85, optionsBody(false)), parcel(69, text), parcel(999, {1, 2}),
                             parcel(153, limit)});
    Bytes noResponseParcel =
        message(1, kStart, 1, {parcel(85, optionsBody(false)), parcel(69, text)});
    // Only the header is sent. The answer therefore has to come from the announced length, which
    // is over the limit of 1 MiB set above, without waiting for a body.
    Bytes tooLong = message(1, kStart, 1, {});
    tooLong[3] = 0x10;  // a body of 256 MiB announced
    // These variants copy the valid Config message and change one byte each, so a refusal has only
    // one possible cause.
    Bytes badVersion = config;
    badVersion[0] = 9;
    Bytes badKind = config;
    badKind[2] = 77;
    Bytes badCharset = config;
    badCharset[37] = 1;
    Bytes otherSession = config;
    otherSession[23] = 5;
    const Case aCases[] = {
        {"truncated header", truncated, true, false, true},
        {"parcel length past the body", pastBody, false, true, false},
        {"parcel length below its header", zeroLength, false, true, false},
        {"unknown parcel in a request", unknown, false, true, false},
        {"request without a response size parcel", noResponseParcel, false, true, false},
        {"body over the limit", tooLong, false, true, true},
        {"wrong protocol version", badVersion, false, true, true},
        {"unknown message kind", badKind, false, true, true},
        {"wrong character set code", badCharset, false, true, false},
        {"another session's number", otherSession, false, true, false},
    };
    // A fresh connection for each case is needed because some of them end with the server closing
    // it.
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        auto c = trustSession(*server);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->sendRaw(k.abyMessage));
        if (k.bHalfClose) {
            // Without the half-close the server could go on waiting for the rest of the header,
            // and the case would not end.
            c->shutdownWrite();
        }
        if (k.bAnswered) {
            auto r = c->receive();
            ASSERT_TRUE(r);
            const Bytes* f = r->find(9);
            ASSERT_TRUE(f);
            // All the answered cases share the code 8019. They differ only in whether the
            // connection survives.
            EXPECT_EQ(failureOf(*f).uCode, 8019);
        }
        if (k.bClosed) {
            // The connection is given up where the header itself cannot be relied on: cut short,
            // of another version or kind, or with too large a body. A fault inside a body of known
            // length leaves the next message's start known.
            EXPECT_TRUE(c->peerClosed());
        } else {
            // the connection is still in step
            auto p = run(*c, 2, "SELECT 1");
            EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
        }
        // and the other connection is served all along
        auto p = run(*keep, 9, "SELECT 2");
        EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    }
}

// With trust off the helper still connects and gets its Config answered. Only the request itself
// is refused.
TEST(TestDbServer, RequestsNeedALogonUnlessTrusted) {
    auto server = startTestServer([](testdb::ServerOptions& o) { o.m_bTrust = false; });
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->start(1, "SELECT 1"));
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8018);
    // no mechanism is plugged in: the Assign is refused
    Bytes sso = {0, 0};
    put16(sso, 2);
    sso.push_back(1);
    sso.push_back(2);
    ASSERT_TRUE(c->send(kAssign, 0, {parcel(100, Bytes(32, 0)), parcel(132, sso)}));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8017);
}

// Every step reads the row count back in a request of its own, so a check sees what a transaction
// left behind and not merely how it was answered.
TEST(TestDbServer, TransactionsInQuendralAndAnsiMode) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1, "CREATE TABLE x (n INTEGER)");
    // Quendral mode: BT opens a transaction, ROLLBACK ends it with the 3514 failure
    auto p = run(*c, 2, "BT; INSERT INTO x VALUES (1)");
    // BT counts as a statement with its own SUCCESS, which moves the INSERT's parcels to index 2.
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 8, 11, 12}));
    EXPECT_EQ(successOf(p[0].body).uActivity, 26);
    ASSERT_TRUE(c->start(3, "ROLLBACK"));
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 3514);
    // The low bit of the reply's flags is clear: the failure has also ended the transaction.
    EXPECT_EQ(r->uFlags & 1, 0);
    p = run(*c, 4, "SELECT COUNT(*) FROM x");
    // The insert after BT was undone, so the table is empty again.
    EXPECT_EQ(get32(&p[2].body[1]), 0u);
    // BT ... ET commits; the in-transaction bit is set in between
    ASSERT_TRUE(c->start(5, "BT; INSERT INTO x VALUES (2)"));
    r = c->receive();
    ASSERT_TRUE(r);
    ASSERT_TRUE(c->start(6, "ET"));
    auto r2 = c->receive();
    ASSERT_TRUE(r2);
    EXPECT_EQ(successOf(r2->aParcels[0].body).uActivity, 27);
    p = run(*c, 7, "SELECT COUNT(*) FROM x");
    EXPECT_EQ(get32(&p[2].body[1]), 1u);
    // a failing statement of a request undoes the request
    ASSERT_TRUE(c->start(8, "INSERT INTO x VALUES (3); INSERT INTO nothere VALUES (1)"));
    r = c->receive();
    ASSERT_TRUE(r);
    // The first INSERT had succeeded and its parcels stay in the reply, with the failure of the
    // second after them. The count below still is 1: the success was taken back with the request.
    EXPECT_EQ(r->flavors(), (std::vector<std::uint16_t>{8, 11, 9, 12}));
    EXPECT_EQ(failureOf(r->aParcels[2].body).uStatement, 2);
    EXPECT_EQ(failureOf(r->aParcels[2].body).uCode, 3807);
    p = run(*c, 9, "SELECT COUNT(*) FROM x");
    EXPECT_EQ(get32(&p[2].body[1]), 1u);
    // ET without BT
    ASSERT_TRUE(c->start(10, "ET"));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    // A code different from that of ROLLBACK: here no transaction is open that ET could end.
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 3510);
}

// Two sessions on one table: the second can see the first one's row only after the COMMIT, which
// shows that the INSERT did not commit by itself.
TEST(TestDbServer, AnsiModeKeepsTheTransactionOpenUntilCommit) {
    auto server = startTestServer([](testdb::ServerOptions& o) {
        o.m_settings.m_jConfig["DefaultTransactionSemantics"] = "A";
    });
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    // The COMMIT in the same request is needed in this mode: without it the CREATE would stay in
    // an open transaction.
    run(*c, 1, "CREATE TABLE y (n INTEGER); COMMIT");
    ASSERT_TRUE(c->start(2, "INSERT INTO y VALUES (1)"));
    auto r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uFlags & 1, 0);  // the flag is only kept after a logon
    auto other = trustSession(*server);
    ASSERT_TRUE(other);
    // (the other session is in ANSI mode too: it ends its own reading transaction)
    auto p = run(*other, 1, "SELECT COUNT(*) FROM y; COMMIT");
    // Index 2 is the record of the SELECT; the parcels of the COMMIT come after it.
    EXPECT_EQ(get32(&p[2].body[1]), 0u);  // not committed yet
    ASSERT_TRUE(c->start(3, "COMMIT"));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(successOf(r->aParcels[0].body).uActivity, 90);
    p = run(*other, 2, "SELECT COUNT(*) FROM y; COMMIT");
    EXPECT_EQ(get32(&p[2].body[1]), 1u);
    // BT is refused in this mode, where transactions start without it.
    ASSERT_TRUE(c->start(4, "BT"));
    r = c->receive();
    ASSERT_TRUE(r && r->find(9));
}

TEST(TestDbServer, SessionCommandsPingDatabaseAndHelpSession) {
    auto server = startTestServer([](testdb::ServerOptions& o) {
        // One of the two database names contains a quotation mark, to test how quoted names are
        // read.
        o.m_settings.m_setDatabases = {"sales", "we\"ird"};
        o.m_settings.m_mapHelpSession[43] = "=T> a=1; =S> b=2;";
        o.m_settings.m_mapHelpSession[124] = "S";
    });
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    auto p = run(*c, 1, "--ping");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    // The text sent is DATABASE "we""ird": inside a quoted name the doubled mark stands for one,
    // giving the configured name we"ird.
    p = run(*c, 2, "DATABASE \"we\"\"ird\"");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    EXPECT_EQ(successOf(p[0].body).uActivity, 25);
    ASSERT_TRUE(c->start(3, "DATABASE nowhere"));
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 3802);
    p = run(*c, 4, "HELP SESSION");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    auto cols = dataInfoColumns(p[1].body);
    ASSERT_EQ(cols.size(), 130u);
    // walk the row to column 43 and 124 (all VARCHAR)
    const Bytes& row = p[2].body;
    // 130 columns need (130 + 7) / 8 = 17 indicator bytes, so the first value starts at offset 17.
    std::size_t i = (130 + 7) / 8;
    std::vector<std::string> a;
    // Every value is a 16-bit length and its text. There are no fixed offsets, so reaching column
    // 124 means stepping over the ones before it.
    for (std::size_t k = 0; k < 130; ++k) {
        const std::uint16_t n = get16(&row[i]);
        a.emplace_back(row.begin() + static_cast<long>(i + 2),
                       row.begin() + static_cast<long>(i + 2 + n));
        i += 2 + n;
    }
    // Ending at the row's size confirms that all 130 values were read in step.
    EXPECT_EQ(i, row.size());
    // The keys of the settings map are column positions counted from 0: key 43 comes back as
    // a[43].
    EXPECT_EQ(a[43], "=T> a=1; =S> b=2;");
    EXPECT_EQ(a[124], "S");
    // Not configured but set by the DATABASE statement of request 2. The refused DATABASE of
    // request 3 has not changed it.
    EXPECT_EQ(a[3], "we\"ird");
}

TEST(TestDbServer, MisbehaviourRulesByTextAndConnection) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    // ASSERT_TRUE needs a function returning void and leaves only this lambda. A rule that cannot
    // be read is reported as a failure, while the test itself runs on without it.
    auto add = [&](const char* sJson) {
        auto rule = testdb::ruleFromJson(nlohmann::json::parse(sJson));
        ASSERT_TRUE(rule) << rule.error();
        server->addRule(*rule);
    };
    // Each rule looks for a marker in an SQL comment, so one connection can meet the rules one at
    // a time and no statement changes its meaning.
    add(R"({"text_contains": "/*fail2*/", "action": "error", "statement": 2, "code": 5603,
            "message": "bad thing", "error_parcel": true})");
    add(R"({"text_contains": "/*w3514*/", "action": "warning_3514"})");
    add(R"({"text_contains": "/*status*/", "action": "statement_status", "code": 7, "message": "careful"})");
    add(R"({"text_contains": "/*warn*/", "action": "success_warning", "code": 3212, "message": "w"})");
    add(R"({"text_contains": "/*cut*/", "action": "close_after_bytes", "bytes": 30})");
    add(R"({"text_contains": "/*junk*/", "action": "garbage", "bytes": 64, "times": 1})");
    auto c = trustSession(*server);
    ASSERT_TRUE(c);

    auto p = run(*c, 1, "/*fail2*/ SELECT 1; SELECT 2");
    // The first statement is answered as usual. Only the second is replaced, by parcel 49 because
    // the rule sets error_parcel.
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 49, 12}));
    EXPECT_EQ(failureOf(p[4].body).uCode, 5603);
    EXPECT_EQ(failureOf(p[4].body).uStatement, 2);
    EXPECT_EQ(failureOf(p[4].body).sMessage, "bad thing");

    p = run(*c, 2, "/*w3514*/ SELECT 1");
    // Here the whole reply is replaced, nothing of the SELECT is left.
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{9, 12}));
    EXPECT_EQ(failureOf(p[0].body).uCode, 3514);

    p = run(*c, 3, "/*status*/ SELECT 1");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{205, 71, 10, 11, 12}));
    // Parcel 205 takes the place of 8 and has a layout of its own, read here by offset: the
    // warning item begins at 28 and its text runs from 42 to the end of the parcel.
    const Bytes& st = p[0].body;
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(get32(&st[4]), 1u);
    EXPECT_EQ(get64(&st[12]), 1u);
    EXPECT_EQ(get16(&st[28]), 1);  // warning item
    EXPECT_EQ(get16(&st[34]), 7);  // its code
    EXPECT_EQ(std::string(st.begin() + 42, st.end()), "careful");

    p = run(*c, 4, "/*warn*/ SELECT 1");
    EXPECT_EQ(successOf(p[0].body).uWarning, 3212);
    EXPECT_EQ(successOf(p[0].body).sWarning, "w");

    ASSERT_TRUE(c->start(5, "/*junk*/ SELECT 1"));
    // The 64 bytes of garbage make no message, so this connection is no longer used and the next
    // case opens another.
    EXPECT_FALSE(c->receive());

    auto d = trustSession(*server);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->start(6, "/*cut*/ SELECT 1"));
    // 30 bytes do not even make the 52-byte header, so nothing can be received before the close.
    EXPECT_FALSE(d->receive());
    EXPECT_TRUE(d->peerClosed());

    // a rule for one connection number leaves the others alone
    auto e = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(e);
    auto f = RawClient::connectPlain(server->dbsPort());
    ASSERT_TRUE(f);
    ASSERT_TRUE(e->config());
    // Connections are numbered from 1 in the order they were made: c, d, e, f. Number 3 is e, and
    // a connection opened earlier in this test would shift the rule to another client.
    add(R"({"connection": 3, "kind": "Start", "action": "close"})");
    ASSERT_TRUE(e->start(1, "SELECT 1"));
    EXPECT_TRUE(e->peerClosed());
    ASSERT_TRUE(f->config());
    auto q = run(*f, 1, "SELECT 1");
    EXPECT_EQ(flavorsOf(q), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
}

// Rules picked by the message's number on its connection, a reply whose body comes after a
// pause behind its header, a garbage body behind the real header made from a seed, and the
// Fault entries that tell what a rule did to a reply.
TEST(TestDbServer, FaultRulesByMessageNumber) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    for (const char* sJson :
         {R"({"message_number": 2, "action": "pause_after_bytes", "bytes": 52, "hold_ms": 300})",
          R"({"message_number": 3, "action": "garbage", "keep_header": true, "seed": 7})",
          R"({"message_number": 4, "action": "close_after_bytes", "bytes": 10, "hold_ms": 300})"}) {
        auto rule = testdb::ruleFromJson(nlohmann::json::parse(sJson));
        ASSERT_TRUE(rule) << rule.error();
        server->addRule(*rule);
    }
    auto c = trustSession(*server);  // message 1: Config
    ASSERT_TRUE(c);
    // Taken before the request is sent, so that the whole hold lies within the measured time.
    const auto tPaused = std::chrono::steady_clock::now();
    auto p = run(*c, 1, "SELECT 1");  // message 2: the whole reply, its body after the pause
    EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    EXPECT_GE(std::chrono::steady_clock::now() - tPaused, std::chrono::milliseconds(300));
    // The reply to this request is never read. Message 3 exists to use up its rule and to leave a
    // Fault entry.
    ASSERT_TRUE(c->start(2, "SELECT 1"));  // the real header, then a body of garbage
    const auto tCut = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->start(3, "SELECT 1"));
    EXPECT_TRUE(c->peerClosed());  // ten bytes, then the close once the hold ends
    EXPECT_GE(std::chrono::steady_clock::now() - tCut, std::chrono::milliseconds(300));

    std::vector<nlohmann::json> aFaults;
    for (const auto& j : server->journal().entries()) {
        if (j.value("kind", "") == "Fault")
            aFaults.push_back(j);
    }
    // One entry per rule, in the order of the messages. Message 1 matched none of the rules and
    // has no entry.
    ASSERT_EQ(aFaults.size(), 3u);
    EXPECT_EQ(aFaults[0]["message_number"], 2);
    EXPECT_EQ(aFaults[0]["action"], "pause_after_bytes");
    // The pause splits the reply behind its 52nd byte but loses nothing: the bytes sent equal the
    // reply's length.
    EXPECT_EQ(aFaults[0]["sent"], aFaults[0]["reply_bytes"]);
    EXPECT_EQ(aFaults[1]["message_number"], 3);
    EXPECT_EQ(aFaults[1]["reply_to"], "Start");
    EXPECT_EQ(aFaults[1]["action"], "garbage");
    // The garbage body has the real one's length, so the header in front of it stays true.
    EXPECT_EQ(aFaults[1]["sent"], aFaults[1]["reply_bytes"]);
    EXPECT_EQ(aFaults[2]["message_number"], 4);
    EXPECT_EQ(aFaults[2]["action"], "close_after_bytes");
    // Only this reply is shorter on the wire than it was made: 10 bytes of more than 52.
    EXPECT_EQ(aFaults[2]["sent"], 10);
    EXPECT_GT(aFaults[2]["reply_bytes"].get<int>(), 52);
}

TEST(TestDbServer, JournalRecordsWhatWasReceived) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 4, "SELECT 42");
    // A parcel that announces 40 bytes and ends after its header. The message is refused, but it
    // must be recorded too.
    ASSERT_TRUE(c->send(kStart, 5, {Bytes{0, 69, 0, 40}}));
    ASSERT_TRUE(c->receive());
    auto a = server->journal().entries();
    // Config from opening the session, the good request and the bad one. Replies add no entries
    // when no rule touched them.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0]["kind"], "Config");
    EXPECT_EQ(a[0]["flavors"], nlohmann::json::array({166}));
    EXPECT_EQ(a[1]["kind"], "Start");
    EXPECT_EQ(a[1]["class"], 1);
    EXPECT_EQ(a[1]["request"], 4);
    EXPECT_EQ(a[1]["text"], "SELECT 42");
    EXPECT_EQ(a[1]["flavors"], nlohmann::json::array({85, 69, 153}));
    // A message that could not be read is kept with the reason for it under "error".
    EXPECT_TRUE(a[2].contains("error"));
}

// The same Config and request exchange as on the plain port, through the gateway: the parcels must
// come out unchanged.
TEST(TestDbServer, GatewayCarriesMessagesInWebSocketFrames) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = RawClient::connectGateway(server->httpsPort());
    ASSERT_TRUE(c);
    auto r = c->config();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->aParcels.front().uFlavor, 43);
    auto p = run(*c, 1, "SELECT 'over tls'");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    // A row of one VARCHAR starts with one indicator byte and a 16-bit length, so the text begins
    // at offset 3.
    EXPECT_EQ(std::string(p[2].body.begin() + 3, p[2].body.end()), "over tls");
}

TEST(TestDbServer, GatewayRefusesOtherHttpRequests) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    // Only the path differs from the connection that works below, so the path is what is refused.
    EXPECT_FALSE(RawClient::connectGateway(server->httpsPort(), "/other"));
    // a plain-text client on the TLS port is dropped too
    auto plain = RawClient::connectPlain(server->httpsPort());
    // The TCP connection itself succeeds. The server can notice the missing TLS only when the
    // first bytes arrive.
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->sendRaw(message(1, kConfig, 0, {clientConfigParcel()})));
    EXPECT_TRUE(plain->peerClosed());
    auto c = RawClient::connectGateway(server->httpsPort());
    // The listener must still serve a proper client after both refusals.
    ASSERT_TRUE(c && c->config());
}

TEST(TestDbServer, ListensOnIpv6LoopbackToo) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = RawClient::connectPlain(server->dbsPort(), true);
    if (!c) {
        // Skipped and not failed, because a host without IPv6 loopback says nothing about the
        // server.
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    ASSERT_TRUE(c->config());
}

// Sends parameters described in two ways, as statement information and as the wide description of
// LOB mode. The row stored by the first request is the one the second finds.
TEST(TestDbServer, LobModeAndStatementInfoParameterDescriptions) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1, "CREATE TABLE m (i BIGINT, v VARCHAR(5))");
    // statement information describing the parameters: two LimitedContent items and the end
    Bytes info;
    // Writes one parameter item: a header announcing 16 bytes, then 2 for the type, 8 for the
    // length and 6 of zeros, which make up those 16. A field added here has to be added to the
    // announced length as well.
    auto item = [&](std::uint16_t uType, std::uint64_t uBytes) {
        put16(info, 2);
        put16(info, 8);
        put16(info, 16);
        put16(info, uType);
        put64(info, uBytes);
        put16(info, 0);
        put16(info, 0);
        put16(info, 0);
    };
    item(601, 8);
    item(449, 5);
    put16(info, 4);
    put16(info, 8);
    put16(info, 0);
    Bytes row = {0x00};
    // 2 to the power of 40 does not fit 32 bits, so the value survives only if all eight bytes of
    // the BIGINT are used on the way in and out.
    put64(row, 1ULL << 40);
    put16(row, 2);
    putText(row, "ok");
    ASSERT_TRUE(c->start(2, "INSERT INTO m VALUES (?, ?)",
                         {parcel(169, info), parcel(170), parcel(68, row)}));
    auto p = allParcels(readResponse(*c, 2));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));

    // LOB mode: wide data description, multipart data, kept response; wide metadata back
    Bytes wide;
    // The wide form has a 32-bit count and 64-bit lengths where dataInfo writes 16 bits for both.
    put32(wide, 1);
    put16(wide, 601);
    put64(wide, 8);
    Bytes row2 = {0x00};
    // The marker is bound to 5, so the condition i > 5 selects the stored row with its large
    // value.
    put64(row2, 5);
    Bytes opts = optionsBody(false);
    // The first option byte is what switches the request to LOB mode; the other bytes are those of
    // a plain request.
    opts[0] = 'M';
    Bytes text;
    putText(text, "SELECT i FROM m WHERE i > ? ORDER BY i");
    Bytes limit;
    put32(limit, 100000);
    // Outside LOB mode a row goes in parcel 68. Here parcel 142 carries it and the empty 143
    // closes it.
    ASSERT_TRUE(c->send(kStart, 3,
                        {parcel(85, opts), parcel(69, text), parcel(146, wide), parcel(142, row2),
                         parcel(143), parcel(154, limit)}));
    p = allParcels(readResponse(*c, 3));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 146, 10, 11, 12}));
    EXPECT_EQ(get32(p[1].body.data()), 1u);
    EXPECT_EQ(get16(&p[1].body[4]), 601);
    EXPECT_EQ(get64(&p[1].body[6]), 8u);
    EXPECT_EQ(get64(&p[2].body[1]), 1ULL << 40);

    // a data parcel whose fields do not fill it exactly is refused
    Bytes longRow = row2;
    // One byte more than the description accounts for: 1 of indicators and 8 of BIGINT make 9, and
    // ten are sent.
    longRow.push_back(0);
    ASSERT_TRUE(c->send(kStart, 4,
                        {parcel(85, opts), parcel(69, text), parcel(146, wide),
                         parcel(142, longRow), parcel(143), parcel(154, limit)}));
    auto r = c->receive();
    ASSERT_TRUE(r && r->find(9));
    EXPECT_EQ(failureOf(*r->find(9)).uCode, 8019);
    EXPECT_NE(failureOf(*r->find(9)).sMessage.find("after its last field"), std::string::npos);
}

// A delay rule holds the reply; one that skips the uploads holds only the replies after them.
TEST(TestDbServer, DelayRuleHoldsTheReply) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto rule = testdb::ruleFromJson(nlohmann::json::parse(
        R"({"kind": "Start", "action": "delay", "delay_ms": 300, "times": 1})"));
    ASSERT_TRUE(rule);
    server->addRule(*rule);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    // Started after the session is open, so that the Config exchange does not count towards the
    // 300 ms.
    const auto t0 = std::chrono::steady_clock::now();
    auto p = run(*c, 1, "SELECT 1");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));

    // One that skips the uploads: the ask and the acknowledgement of a client-file upload go
    // out at once, the response to the last chunk waits.
    rule = testdb::ruleFromJson(nlohmann::json::parse(
        R"({"kind": "Start", "action": "delay", "delay_ms": 600000, "skip_uploads": true,
            "times": 1})"));
    ASSERT_TRUE(rule) << rule.error();
    server->addRule(*rule);
    // Sends one chunk of the file for request 2; the extra parcel 141 marks the last one. It
    // returns whether the message could be sent and reads no answer.
    auto chunk = [&](const std::string& s, bool bLast) {
        Bytes body;
        putText(body, s);
        std::vector<Bytes> a = {parcel(140, body)};
        if (bLast) {
            a.push_back(parcel(141));
        }
        return c->send(kElicit, 2, a, 2);
    };
    ASSERT_TRUE(c->start(2, "SELECT length(client_file('/f'))"));
    auto r = c->receive();
    ASSERT_TRUE(r);
    // The reply to the Start is not the result but the request for the file. It arrives at once in
    // spite of the ten-minute delay, so the rule has not been applied to it.
    EXPECT_EQ(r->flavors(), std::vector<std::uint16_t>{151});
    ASSERT_TRUE(chunk("ab", false));
    r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flavors(), std::vector<std::uint16_t>{152});
    ASSERT_TRUE(chunk("c", true));
    // All the bytes are there, so only the rule can be holding the result back. The test ends
    // without waiting for it.
    EXPECT_TRUE(c->silentFor(300));
}

TEST(TestDbServer, ClientVanishingDuringATlsReplyDoesNotHurtTheServer) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    for (int i = 0; i < 3; ++i) {
        auto g = RawClient::connectGateway(server->httpsPort());
        ASSERT_TRUE(g && g->config());
        // The sleep keeps the reply back for 100 ms, long enough for the client to be gone when
        // the server writes it.
        ASSERT_TRUE(g->start(1, "SELECT sleep(100), 'x'"));
        g.reset();  // gone before the reply is written
    }
    // Lets the three requests run out first, so the check below comes after the writes to the
    // closed connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    auto p = run(*c, 1, "SELECT 1");
    EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
}

namespace {

// The parcels of one procedure text segment: MULTITSR, options and SPOPTIONS when asked,
// the text, BIGRESP.
std::vector<Bytes> segmentParcels(std::uint16_t uNumber, bool bLast, const std::string& sText,
                                  bool bFirstParcels) {
    // The segment header is three bytes: the 16-bit number and the flag for the last segment.
    Bytes tsr;
    put16(tsr, uNumber);
    tsr.push_back(bLast ? 1 : 0);
    Bytes text;
    putText(text, sText);
    Bytes limit;
    put32(limit, 1000000);
    std::vector<Bytes> a = {parcel(128, tsr)};
    // The order is fixed: a first segment is sent as 128, 85, 69, 129, 153 and a later one as 128,
    // 69, 153. Passing the flag wrongly is how the tests below make a first segment without
    // options, or a later one with them.
    if (bFirstParcels) {
        a.push_back(parcel(85, optionsBody(false)));
    }
    a.push_back(parcel(69, text));
    if (bFirstParcels) {
        a.push_back(parcel(129, Bytes{'N', 'Y'}));
    }
    a.push_back(parcel(153, limit));
    return a;
}

// Sends procedure text segments (and other requests) on a trusted session, numbering the
// requests, and reads their answers.
struct SegmentSender {
    // A reference, so the client must outlive the sender.
    RawClient& m_client;
    // The next free number. A test that sends a request of its own on this client takes it from
    // here with ++, which keeps the numbers distinct.
    std::uint32_t m_uRequest = 1;
    std::vector<ReplyParcel> operator()(std::uint16_t uNumber, bool bLast, const std::string& sText,
                                        bool bFirst) {
        return raw(segmentParcels(uNumber, bLast, sText, bFirst));
    }
    std::vector<ReplyParcel> raw(const std::vector<Bytes>& aParcels) {
        // The number is taken before sending and used for both the send and the read, so the
        // answer is looked up under the right request.
        const std::uint32_t u = m_uRequest++;
        EXPECT_TRUE(m_client.send(kStart, u, aParcels));
        return allParcels(readResponse(m_client, u));
    }
    std::vector<ReplyParcel> request(const std::string& sText) {
        return run(m_client, m_uRequest++, sText);
    }
};

}  // namespace

// A procedure text in segments is put together in order; a segment out of step, a first
// segment without SPOPTIONS, or another request between the segments is refused with 8018
// and drops the text in progress, after which a new text starts at segment 1.
TEST(TestDbServer, ProcedureSegmentsInStepAndOutOfStep) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    SegmentSender send{*c};
    // The trailing blank belongs to the text. The segments are joined as they are, and the result
    // shown below has one blank at each seam.
    auto p = send(1, false, "CREATE PROCEDURE p1 () ", true);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    EXPECT_EQ(successOf(p[0].body).uActivity, 104);
    // Each segment is answered like a finished statement, although nothing has been created yet.
    p = send(2, false, "BEGIN ", false);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    p = send(3, true, "END;", false);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    EXPECT_EQ(successOf(p[0].body).uActivity, 104);
    p = send.request("SHOW PROCEDURE p1");
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    EXPECT_EQ(std::string(p[2].body.begin() + 3, p[2].body.end()),
              "CREATE PROCEDURE p1 () BEGIN END;");

    struct Case {
        const char* sName;
        // Runs whatever has to come first and returns the answer to the misstep only, so the
        // checks in the loop look at a single reply.
        std::function<std::vector<ReplyParcel>()> refused;
        const char* sMessage;
    };
    const Case aCases[] = {
        {"segment 3 after 1",
         [&] {
             // Opens a text in progress; its answer is not checked. The next call skips number 2.
             send(1, false, "REPLACE PROCEDURE p2 () ", true);
             return send(3, true, "BEGIN END;", false);
         },
         "segment 3 is out of step: segment 2 was expected"},
        {"first segment numbered 2", [&] { return send(2, true, "x", false); },
         "segment 2 is out of step: segment 1 was expected"},
        {"no SPOPTIONS",
         [&] {
             // The false leaves out both the options and the SPOPTIONS parcel, though the number
             // and the text are those of a proper first segment.
             std::vector<Bytes> a =
                 segmentParcels(1, true, "CREATE PROCEDURE p3 () BEGIN END;", false);
             return send.raw(a);
         },
         "must carry the SPOPTIONS parcel"},
        {"options again",
         [&] {
             send(1, false, "REPLACE PROCEDURE p2 () ", true);
             return send(2, true, "BEGIN END;", true);
         },
         "only the first segment may"},
        {"another request between",
         [&] {
             // Leaves the server waiting for segment 2, so that an ordinary SELECT is what comes
             // out of step.
             send(1, false, "REPLACE PROCEDURE p2 () ", true);
             return send.request("SELECT 1");
         },
         "segment 2 was expected"},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        p = k.refused();
        ASSERT_FALSE(p.empty());
        ASSERT_EQ(p[0].uFlavor, 9);
        EXPECT_EQ(failureOf(p[0].body).uCode, 8018);
        EXPECT_NE(failureOf(p[0].body).sMessage.find(k.sMessage), std::string::npos)
            << failureOf(p[0].body).sMessage;
        // the text in progress is gone: a new one starts at segment 1
        p = send(1, true, "REPLACE PROCEDURE p4 () BEGIN END;", true);
        // The new text uses REPLACE with the same name each time, so it can be stored again after
        // every case.
        EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
    }
    p = send.request("SHOW PROCEDURE p2");
    ASSERT_FALSE(p.empty());
    // p2 was begun in several cases and finished in none, so no procedure of that name may exist.
    EXPECT_EQ(failureOf(p[0].body).uCode, 3807);
}

// An empty last segment after earlier ones gives the text up (a client interrupted between
// its segments closes it so): 5526, and no procedure is created or replaced; a text that
// comes whole afterwards is stored.
TEST(TestDbServer, AnAbandonedProcedureTextCreatesAndReplacesNothing) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    SegmentSender send{*c};
    // The procedure that must survive. It is also the text the second case expects to be shown,
    // and the case keeps a pointer into it, so the string has to outlive the table of cases.
    const std::string sOld = "CREATE PROCEDURE kept (OUT n INTEGER) BEGIN SET n = 1; END;";
    ASSERT_EQ(flavorsOf(send(1, true, sOld, true)), (std::vector<std::uint16_t>{8, 11, 12}));
    struct Case {
        const char* sFirst;  // the text of segment 1
        const char* sName;
        const char* sShown;  // what SHOW PROCEDURE shows after, nullptr: no procedure
    };
    // Both first segments already hold a complete procedure and end by opening a comment. The text
    // alone would therefore be valid, and only the empty last segment can be the reason that
    // nothing is stored.
    const Case aCases[] = {
        {"CREATE PROCEDURE fresh (OUT n INTEGER) BEGIN SET n = 2; END; -- ", "fresh", nullptr},
        {"REPLACE PROCEDURE kept (OUT n INTEGER) BEGIN SET n = 3; END; -- ", "kept",
         sOld.c_str()},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        ASSERT_EQ(flavorsOf(send(1, false, k.sFirst, true)),
                  (std::vector<std::uint16_t>{8, 11, 12}));
        // Segment 2 is in step and marked as the last, but it has no text. That is a failure of
        // its own, 5526, and not the 8018 of a segment out of step.
        auto p = send(2, true, "", false);
        ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{9, 12}));
        EXPECT_EQ(failureOf(p[0].body).uCode, 5526);
        EXPECT_NE(failureOf(p[0].body).sMessage.find("no procedure is created or replaced"),
                  std::string::npos);
        p = send.request(std::string("SHOW PROCEDURE ") + k.sName);
        ASSERT_FALSE(p.empty());
        // "fresh" was never there, so SHOW fails. "kept" must still be shown with n = 1 and not
        // with the 3 of the abandoned replacement.
        if (k.sShown == nullptr) {
            EXPECT_EQ(failureOf(p[0].body).uCode, 3807);
        } else {
            ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
            EXPECT_EQ(std::string(p[2].body.begin() + 3, p[2].body.end()), k.sShown);
        }
    }
    // nothing is left in progress: the text sent again whole is stored
    EXPECT_EQ(flavorsOf(send(1, true, aCases[0].sFirst, true)),
              (std::vector<std::uint16_t>{8, 11, 12}));
}

// The answer of a CALL: SUCCESS (Call, one row), StatementInfo items of content type 5 for
// every parameter, IN included, named, with the parameter type codes (type + 500, INOUT + 1,
// OUT + 2), then the record of the OUT and INOUT values alone.
TEST(TestDbServer, ACallAnswersWithItsParameterRow) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    SegmentSender send{*c};
    ASSERT_EQ(flavorsOf(send(1, true,
                             "CREATE PROCEDURE p (IN a INTEGER, INOUT b INTEGER, OUT c "
                             "VARCHAR(4)) BEGIN SET b = a + b; SET c = 'x' || b; END;",
                             true)),
              (std::vector<std::uint16_t>{8, 11, 12}));
    // The number comes from the sender's counter because this CALL goes past the sender, in order
    // to ask for statement information.
    const auto p = run(*c, send.m_uRequest++, "CALL p(2, 3, c)", true);
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 169, 170, 10, 11, 12}));
    const Success ok = successOf(p[0].body);
    EXPECT_EQ(ok.uActivity, 105);
    EXPECT_EQ(ok.uCount, 1u);
    // Two fields, b and c: the IN parameter a is described among the items but has no value in the
    // row.
    EXPECT_EQ(ok.uFields, 2);
    // per item: its content type, the parameter's name and the raw type code
    std::vector<std::tuple<std::uint16_t, std::string, std::uint16_t>> aItems;
    for (const StatementInfoItem& item : fullContentItems(p[1].body)) {
        aItems.emplace_back(item.uContent, item.sName, item.uRawType);
    }
    // a is 496 + 500 = 996, b is 496 + 500 + 1 = 997, and c, a VARCHAR, is 448 + 500 + 2 = 950.
    EXPECT_EQ(aItems, (std::vector<std::tuple<std::uint16_t, std::string, std::uint16_t>>{
                          {5, "a", 996}, {5, "b", 997}, {5, "c", 950}}));
    // b = 5 (INTEGER), c = 'x5' (VARCHAR)
    EXPECT_EQ(p[3].body, (Bytes{0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 'x', '5'}));
}

// A fail_rows rule numbers the rows over the requests it matched on the connection: row 3
// is the first row of the second two-row request.
TEST(TestDbServer, FailRowsRuleCountsOverRequests) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto rule = testdb::ruleFromJson(nlohmann::json::parse(
        R"({"kind": "Start", "text_contains": "INSERT INTO f", "action": "fail_rows",
            "rows": [3], "code": 2801, "message": "refused"})"));
    ASSERT_TRUE(rule) << rule.error();
    server->addRule(*rule);
    // A rule without rows, or with row 0, is refused: the rows are counted from 1.
    EXPECT_FALSE(testdb::ruleFromJson(nlohmann::json::parse(R"({"action": "fail_rows"})")));
    EXPECT_FALSE(
        testdb::ruleFromJson(nlohmann::json::parse(R"({"action": "fail_rows", "rows": [0]})")));
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    run(*c, 1, "CREATE TABLE f (i INTEGER)");
    Bytes text;
    putText(text, "INSERT INTO f VALUES (?)");
    Bytes limit;
    put32(limit, 1000000);
    // Both requests carry two rows and match the rule, so they supply rows 1 and 2, then 3 and 4.
    // The first goes through whole, the second loses its first row.
    for (std::uint32_t uRequest : {2u, 3u}) {
        std::vector<Bytes> a = {parcel(85, optionsBody(false, true)), parcel(69, text),
                                dataInfo({{497, 4}})};
        for (std::uint32_t v : {1u, 2u}) {
            Bytes r = {0x00};
            // The values are 21 and 22, then 31 and 32, so no two rows are alike.
            put32(r, uRequest * 10 + v);
            a.push_back(parcel(68, r));
        }
        a.push_back(parcel(153, limit));
        ASSERT_TRUE(c->send(kStart, uRequest, a));
        auto p = allParcels(readResponse(*c, uRequest));
        if (uRequest == 2) {
            EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 11, 12}));
            continue;
        }
        ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 192, 11, 12}));
        EXPECT_EQ(successOf(p[0].body).uCount, 1u);
        // The failure counts within its own request and says 1, although the rule knows the same
        // row as 3.
        EXPECT_EQ(failureOf(p[1].body).uStatement, 1);
        EXPECT_EQ(failureOf(p[1].body).uCode, 2801);
        EXPECT_EQ(failureOf(p[1].body).sMessage, "refused");
    }
    auto p = run(*c, 4, "SELECT COUNT(*) FROM f");
    ASSERT_GE(p.size(), 3u);
    // 21, 22 and 32 are stored; 31 is the row that was refused.
    EXPECT_EQ(get32(&p[2].body[1]), 3u);
}

// A client file is asked for by name and taken in chunks, each but the last acknowledged;
// its bytes are the value of client_file(). A chunk out of step (another message, another
// request number) or over the limit ends the request with a clear failure, and the session
// goes on.
TEST(TestDbServer, ElicitedFileChunksInStepAndOutOfStep) {
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto c = trustSession(*server);
    ASSERT_TRUE(c);
    auto chunk = [&](std::uint32_t uRequest, const std::string& s, bool bLast) {
        Bytes body;
        putText(body, s);
        std::vector<Bytes> a = {parcel(140, body)};
        if (bLast) {
            a.push_back(parcel(141));
        }
        return c->send(kElicit, uRequest, a, 2);
    };
    // Starts a request and returns the parcels of its first reply. It checks with EXPECT because
    // ASSERT cannot be used in a lambda that returns a value. Without a reply it gives an empty
    // list, which fails the caller's flavor check.
    auto askedFor = [&](std::uint32_t uRequest, const std::string& sText) {
        EXPECT_TRUE(c->start(uRequest, sText));
        auto r = c->receive();
        EXPECT_TRUE(r);
        return r ? r->aParcels : std::vector<ReplyParcel>{};
    };

    // The file is named twice in the statement but asked for once: a single upload is followed
    // directly by the result.
    auto p = askedFor(1, "SELECT hex(client_file('/f')), length(client_file('/f'))");
    ASSERT_EQ(flavorsOf(p), std::vector<std::uint16_t>{151});
    EXPECT_EQ(p[0].body, (Bytes{0, 0, 1, 0, 0, 2, '/', 'f'}));
    ASSERT_TRUE(chunk(1, "ab", false));
    auto r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flavors(), std::vector<std::uint16_t>{152});
    // The last chunk gets no acknowledgement of its own. The next reply is already the response to
    // the SELECT.
    ASSERT_TRUE(chunk(1, "c", true));
    p = allParcels(readResponse(*c, 1));
    ASSERT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    const std::string sRow(p[2].body.begin(), p[2].body.end());
    EXPECT_NE(sRow.find("616263"), std::string::npos);  // "abc" in hex

    struct Case {
        const char* sName;
        // Sends the wrong message and returns whether it was sent. The argument is the request
        // that waits for its file, which not every case needs.
        std::function<bool(std::uint32_t)> misstep;  // given the eliciting request
        std::uint32_t uAnswered;                     // the request the refusal answers
        std::uint16_t uCode;
        const char* sMessage;
    };
    const Case aCases[] = {
        {"another request", [&](std::uint32_t) { return c->start(90, "SELECT 1"); }, 90, 8019,
         "Expected an elicited data chunk of request 10; the Start message came out of step"},
        {"another request number", [&](std::uint32_t) { return chunk(91, "x", true); }, 91, 8019,
         "Expected an elicited data chunk of request 11"},
        {"a data parcel that is not a chunk",
         [&](std::uint32_t u) { return c->send(kElicit, u, {parcel(3, Bytes{1})}, 2); }, 12, 8019,
         "came out of step"},
    };
    // The messages and numbers in the table above count on this start: the cases use requests 10,
    // 11 and 12 in their order. Adding or moving a case means changing those texts.
    std::uint32_t uRequest = 10;
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        const std::uint32_t u = uRequest++;
        ASSERT_EQ(flavorsOf(askedFor(u, "SELECT length(client_file('/g'))")),
                  std::vector<std::uint16_t>{151});
        ASSERT_TRUE(k.misstep(u));
        r = c->receive();
        ASSERT_TRUE(r);
        // The refusal is addressed to the message that was out of step, which for the first two
        // cases is another number than that of the waiting request.
        EXPECT_EQ(r->uRequest, k.uAnswered);
        ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{9, 12}));
        const Failure f = failureOf(r->aParcels[0].body);
        EXPECT_EQ(f.uCode, k.uCode);
        EXPECT_NE(f.sMessage.find(k.sMessage), std::string::npos) << f.sMessage;
        // Adding 100 keeps this number clear of the ones the cases use. The SELECT shows that no
        // upload is still waiting.
        p = run(*c, 100 + u, "SELECT 1");
        EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
    }

    // a chunk over the limit a rule sets
    auto rule = testdb::ruleFromJson(
        nlohmann::json::parse(R"({"action": "elicit_file", "kind": "Start", "bytes": 4})"));
    ASSERT_TRUE(rule);
    // Added only now, because the rule matches every Start and its limit of 4 bytes would apply to
    // the earlier uploads as well.
    server->addRule(*rule);
    ASSERT_EQ(flavorsOf(askedFor(20, "SELECT length(client_file('/h'))")),
              std::vector<std::uint16_t>{151});
    // Five bytes against the limit of four, and not marked as the last chunk: the size alone ends
    // the request.
    ASSERT_TRUE(chunk(20, "12345", false));
    r = c->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->flavors(), (std::vector<std::uint16_t>{9, 12}));
    EXPECT_EQ(failureOf(r->aParcels[0].body).uCode, 8015);
    EXPECT_EQ(failureOf(r->aParcels[0].body).sMessage,
              "The elicited chunk of 5 bytes exceeds the request size limit of 4 bytes.");
    // the session goes on; the chunk that comes late finds no upload
    ASSERT_TRUE(chunk(20, "6", true));
    r = c->receive();
    ASSERT_TRUE(r);
    // 8018 and not the 8019 of a misstep: there is no upload any more that this chunk could be out
    // of step with.
    EXPECT_EQ(failureOf(r->aParcels[0].body).uCode, 8018);
    p = run(*c, 21, "SELECT 1");
    EXPECT_EQ(flavorsOf(p), (std::vector<std::uint16_t>{8, 71, 10, 11, 12}));
}
