// Result metadata parcels: StatementInfo items, DataInfo and PrepInfo
// entries, labels, scan types, the JSON form and malformed bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsMetadata.h"
#include "quendralsql/WireProtocol.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::firstLine;

namespace {

// Writes a 16-bit byte count and then the characters, the form the text fields of these bodies
// take. An empty text is still two zero bytes, so an absent name must be written as "" and not
// left out. The count is cast to 16 bits, so a text has to stay under 65,536 bytes.
void addText(Bytes& a, std::string_view s) {
    appendU16(a, static_cast<std::uint16_t>(s.size()));
    a.insert(a.end(), s.begin(), s.end());
}

// The six header bytes are layout, content and data length, two bytes each. The length counts the
// data alone, not the header, which is why a test that shortens an item has to rewrite the two
// bytes at offset 4.
Bytes item(std::uint16_t uLayout, std::uint16_t uContent, const Bytes& data) {
    Bytes a;
    appendU16(a, uLayout);
    appendU16(a, uContent);
    appendU16(a, static_cast<std::uint16_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
    return a;
}

// Builds 16 data bytes: type (2), byte count (8), precision (2), a zero (2) and scale (2). The
// zero stands where a composed StatementInfo item carries its interval digits, so dropping it
// would shift the scale.
Bytes limited(std::uint16_t uRaw, std::uint64_t uBytes, std::uint16_t uPrecision,
              std::uint16_t uScale) {
    Bytes a;
    appendU16(a, uRaw);
    appendU64(a, uBytes);
    appendU16(a, uPrecision);
    appendU16(a, 0);
    appendU16(a, uScale);
    return a;
}

// Holds just the fields that the tests vary; full() fixes the others. The default type is the odd
// code, 497, whose cooked form is 496.
struct FullItem {
    std::string sName = "c";
    std::string sAsClause;
    std::string sTitle;
    std::uint16_t uRaw = kTypeInteger | 1;
};

// A FullContent item's data up to and including the parameter direction.
Bytes full(const FullItem& f) {
    // The fields have no tags and are found by order alone, so each append must keep its place and
    // width. A text left out or a flag too many would move what follows it.
    Bytes a;
    addText(a, "db");
    addText(a, "tab");
    addText(a, f.sName);
    appendU16(a, 3);  // position
    addText(a, f.sAsClause);
    addText(a, f.sTitle);
    addText(a, "-(10)9");
    addText(a, "");
    for (char c : std::string_view("NYYNYY"))
        a.push_back(static_cast<std::uint8_t>(c));
    appendU16(a, f.uRaw);
    appendU16(a, 0);
    addText(a, "");
    addText(a, "misc");
    // From here on the numbers differ from one another, so that a field read from a wrong offset
    // shows: 4 bytes, precision 10, character set code 1, at most 11 characters.
    appendU64(a, 4);
    appendU16(a, 10);
    appendU16(a, 0);
    appendU16(a, 0);
    a.push_back(1);
    appendU64(a, 11);
    for (char c : std::string_view("YYNNNY"))
        a.push_back(static_cast<std::uint8_t>(c));
    // This is the direction byte, the last one written here. Tests append their tails after it.
    a.push_back('I');
    return a;
}

Bytes concat(std::initializer_list<Bytes> a) {
    Bytes r;
    for (const Bytes& b : a)
        r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Puts the parcel header in front of the body, since the parsers under test take a whole parcel
// and check its length themselves.
Bytes parcel(std::uint16_t uFlavor, const Bytes& body) {
    return makeParcel(uFlavor, {ByteView(body)});
}

// Cuts the error text down to the driver's own message, so that tests can compare it exactly
// without the text that surrounds it.
std::string messageOf(const Error& e) {
    return qsqltest::driverMessage(e.text());
}

}  // namespace

TEST(ResultMetadata, StatementInfoItems) {
    // Of these ten items four become columns: the two with layout 2 and content 2, then the ones
    // with types 949 and 950. The structure item also has content 2 but layout 5, so content alone
    // does not make a column.
    const Bytes body = concat({
        item(2, 2, limited(kTypeNumber | 1, 19, 128, 128)),   // NUMBER column
        item(2, 2, limited(kTypeDecimal | 1, 16, 128, 128)),  // the same bytes on DECIMAL
        item(2, 1, limited(kTypeVarchar | 1, 10, 0, 0)),      // a parameter marker
        item(3, 7, Bytes(8, 0)),                              // statistics: read past
        item(5, 2, limited(kTypeInteger, 4, 0, 0)),           // structure: read past
        item(2, 8, limited(kTypeInteger, 4, 0, 0)),           // a parameter value: skipped
        item(2, 5, limited(948, 10, 0, 0)),                   // an IN parameter: skipped
        item(2, 5, limited(949, 10, 0, 0)),
        item(2, 6, limited(950, 10, 0, 0)),
        item(4, 8, Bytes()),
    });
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(MetadataOptions{}, parcel(PCLSTATEMENTINFO, body), md));
    // The three lists run in parallel: one index means the same column in each, so a skipped item
    // must add to none of them.
    ASSERT_EQ(md.m_aColumnMetadata.size(), 4u);
    ASSERT_EQ(md.m_asColumnNames.size(), 4u);
    ASSERT_EQ(md.m_atColumnScanTypes.size(), 4u);
    const columnMetadata& number = md.m_aColumnMetadata[0];
    // On NUMBER, 128 as precision and scale is not taken literally: it becomes 40 and 0. DECIMAL
    // with the same bytes keeps 128 and 128, so the rule has to look at the type.
    EXPECT_EQ(number.M_uPrecision, 40);
    EXPECT_EQ(number.M_uScale, 0);
    EXPECT_EQ(number.M_sTypeName, "NUMBER");
    EXPECT_TRUE(number.m_bHasPrecScale);
    EXPECT_EQ(md.m_aColumnMetadata[1].M_uPrecision, 128);
    EXPECT_EQ(md.m_aColumnMetadata[1].M_uScale, 128);
    // The indexes fit the types: 947 + 2 is 949 and 947 + 3 is 950. The raw type stays as sent
    // while the cooked one becomes plain VARCHAR.
    for (int i : {2, 3}) {
        EXPECT_EQ(md.m_aColumnMetadata[i].M_uCookedDataType, kTypeVarchar);
        EXPECT_EQ(md.m_aColumnMetadata[i].M_uRawDataType, 947 + i);
    }
    EXPECT_EQ(md.m_asColumnNames[0], "");  // limited items carry no names
    // The content 1 item goes to the parameter list and not to the columns. The parameter value
    // item, content 8, must not add a second entry.
    ASSERT_EQ(md.m_aParamMetadata.size(), 1u);
    EXPECT_EQ(md.m_aParamMetadata[0].M_uByteCount, 10u);

    // An empty body adds nothing.
    ResultMetadata empty;
    EXPECT_TRUE(parseStatementInfoParcel(MetadataOptions{}, parcel(PCLSTATEMENTINFO, {}), empty));
    EXPECT_TRUE(empty.m_aColumnMetadata.empty());
}

TEST(ResultMetadata, SummaryItemsFail) {
    // Content 3 is refused under each of the five layouts, even 3, 4 and 5, whose items are
    // otherwise read past. The item has no data, so its header alone must lead to the error.
    for (std::uint16_t uLayout : {1, 2, 3, 4, 5}) {
        const Bytes body =
            concat({item(2, 2, limited(kTypeInteger, 4, 0, 0)), item(uLayout, 3, Bytes())});
        ResultMetadata md;
        auto st = parseStatementInfoParcel(MetadataOptions{}, parcel(PCLSTATEMENTINFO, body), md);
        ASSERT_FALSE(st);
        EXPECT_EQ(messageOf(st.error()), "Summary items are not supported");
        // A failed parse does not roll back: the column added before the error remains, so callers
        // must go by the status and not by whether the metadata is empty.
        EXPECT_EQ(md.m_aColumnMetadata.size(), 1u);  // earlier items stay
    }
    // PrepInfo has eight leading bytes, then two 16-bit numbers. The second is the count of
    // entries; a first number other than zero announces summary data and is refused even with no
    // entries.
    Bytes prep(8, 0);
    appendU16(prep, 1);
    appendU16(prep, 0);
    ResultMetadata md;
    auto st = parsePrepInfoParcel(MetadataOptions{}, PCLPREPINFO, parcel(PCLPREPINFO, prep), md);
    ASSERT_FALSE(st);
    EXPECT_EQ(messageOf(st.error()), "Summary items are not supported");
}

TEST(ResultMetadata, FullContentLabelsAndTails) {
    // This item has a name, an AS clause and a title, all different, so the label shows which one
    // was picked. The next item has just a title.
    FullItem named;
    named.sName = "c1";
    named.sAsClause = "alias";
    named.sTitle = "Title";
    FullItem titled;
    titled.sName = "";
    titled.sTitle = "T2";
    // Tails after the direction byte: none; the server-data-type block (7
    // bytes or more); 2 to 6 bytes, read as the array dimensions.
    Bytes serverType = full(FullItem{});
    // This tail takes 2 + 1 + 6 + 2 = 11 bytes. With an empty text it would be 7, the shortest a
    // server-data-type block can be.
    appendU16(serverType, 1);
    serverType.push_back(0);
    addText(serverType, "attr");
    appendU16(serverType, 517);
    Bytes arrays = full(FullItem{});
    // Two bytes are too few for the server-data-type block, so the server type of this item must
    // stay 0.
    appendU16(arrays, 0);
    const Bytes body = concat({item(1, 2, full(named)), item(1, 2, full(titled)),
                               item(1, 2, serverType), item(1, 2, arrays)});
    for (bool bColumnName : {false, true}) {
        MetadataOptions opt;
        opt.bColumnName = bColumnName;
        ResultMetadata md;
        auto st = parseStatementInfoParcel(opt, parcel(PCLSTATEMENTINFO, body), md);
        ASSERT_TRUE(st) << st.error().text();
        ASSERT_EQ(md.m_aColumnMetadata.size(), 4u);
        // Without bColumnName the AS clause wins over the title, and the title is used when there
        // is no AS clause. With bColumnName the label is the bare column name, even when that is
        // empty and a title exists.
        EXPECT_EQ(md.m_asColumnNames[0], bColumnName ? "c1" : "alias");
        EXPECT_EQ(md.m_asColumnNames[1], bColumnName ? "" : "T2");
        const columnMetadata& c = md.m_aColumnMetadata[0];
        EXPECT_EQ(c.M_sDatabaseName, "db");
        EXPECT_EQ(c.M_sObjectName, "tab");
        EXPECT_EQ(c.M_uPosition, 3);
        EXPECT_EQ(c.M_sFormat, "-(10)9");
        EXPECT_TRUE(c.M_bDefinitelyWritable);
        EXPECT_TRUE(c.M_bNullable);
        EXPECT_FALSE(c.M_bMayBeNull);
        EXPECT_EQ(c.M_sDataTypeMiscInfo, "misc");
        EXPECT_EQ(c.M_uPrecision, 10);
        EXPECT_EQ(c.M_uServerCharsetCode, 1);
        EXPECT_EQ(c.M_uMaxCharacterCount, 11u);
        EXPECT_TRUE(c.M_bCaseSensitive);
        EXPECT_TRUE(c.M_bSigned);
        EXPECT_TRUE(c.M_bSortable);
        EXPECT_EQ(c.M_sTypeName, "INTEGER");
        EXPECT_EQ(c.M_uServerDataType, 0);
        EXPECT_EQ(md.m_aColumnMetadata[2].M_uServerDataType, 517);
        // The type name follows the server data type when there is one, although the raw type of
        // this item is still INTEGER.
        EXPECT_EQ(md.m_aColumnMetadata[2].M_sTypeName, dataTypeInfo(517).sTypeName);
        EXPECT_EQ(md.m_aColumnMetadata[3].M_uServerDataType, 0);
    }
}

TEST(ResultMetadata, DataInfoEntries) {
    // DECIMAL(19,2), DECIMAL(9,0), PERIOD(TIME(3)) of 6 bytes, VARCHAR(70).
    const Bytes narrow =
        qsqltest::hexBytes("00 04  01 E5 13 02  01 E4 09 00  03 45 06 03  01 C1 00 46");
    const Bytes wide = qsqltest::hexBytes(
        "00 00 00 04  01 E5 00 00 00 13 00 00 00 02  01 E4 00 00 00 09 00 00 00 00 "
        "03 45 00 00 00 06 00 00 00 03  01 C1 00 00 00 00 00 00 00 46");
    // Narrow entries have two bytes after the type, wide ones two 32-bit numbers. Both bodies
    // describe the same columns, so one set of checks serves them. The option is on for one flavor
    // and off for the other, which covers both scan types.
    for (auto [uFlavor, body] : {std::pair{PCLDATAINFO, narrow}, std::pair{PCLDATAINFOX, wide}}) {
        MetadataOptions opt;
        opt.bQuendralValues = uFlavor == PCLDATAINFOX;
        ResultMetadata md;
        ASSERT_TRUE(parseDataInfoParcel(opt, uFlavor, parcel(uFlavor, body), md));
        ASSERT_EQ(md.m_aColumnMetadata.size(), 4u);
        const auto& a = md.m_aColumnMetadata;
        EXPECT_EQ(a[0].M_uPrecision, 19);
        EXPECT_EQ(a[0].M_uScale, 2);
        // The parcel gives precision and scale for a DECIMAL but no size, so the byte count is
        // worked out from the precision: 19 digits take 16 bytes and 9 digits take 4.
        EXPECT_EQ(a[0].M_uByteCount, 16u);
        EXPECT_EQ(a[1].M_uByteCount, 4u);
        EXPECT_EQ(a[2].M_uByteCount, 6u);
        EXPECT_EQ(a[2].M_uScale, 3);
        EXPECT_EQ(a[3].M_uByteCount, 70u);
        EXPECT_TRUE(a[3].m_bHasVarLength);
        for (const columnMetadata& c : a) {
            EXPECT_FALSE(c.m_bHasPrecScale);
            // The first type code, 01 E5, is odd and the second, 01 E4, even, yet M_bNullable
            // stays false for both: this parcel does not set it.
            EXPECT_FALSE(c.M_bNullable);
        }
        EXPECT_EQ(md.m_asColumnNames, std::vector<std::string>(4, ""));
        EXPECT_EQ(md.m_atColumnScanTypes[3], opt.bQuendralValues ? T_QuendralValue : T_string);
    }
}

TEST(ResultMetadata, PrepInfoEntries) {
    Bytes body(8, 0);
    appendU16(body, 0);
    appendU16(body, 3);
    // One entry is type, 16-bit length, character set byte, flag byte and three texts.
    const auto entry = [&](std::uint16_t uRaw, std::uint8_t uFlags, std::string_view sName) {
        appendU16(body, uRaw);
        appendU16(body, 4);
        body.push_back(2);
        body.push_back(uFlags);
        addText(body, sName);
        addText(body, "fmt");
        addText(body, "title");
    };
    // 0x7F sets the seven low bits and 0x80 just the top one, so the two columns prove that case
    // sensitivity is read from the top bit alone.
    entry(kTypeInteger | 1, 0x7F, "a");
    entry(948, 0x80, "in");  // an IN parameter: skipped
    entry(kTypeInteger, 0x80, "b");
    ResultMetadata md;
    ASSERT_TRUE(parsePrepInfoParcel(MetadataOptions{}, PCLPREPINFO, parcel(PCLPREPINFO, body), md));
    // The count in the body is 3 and includes the IN parameter. Its three texts must still be read
    // past, or "b" would be read from the wrong place.
    ASSERT_EQ(md.m_aColumnMetadata.size(), 2u);
    EXPECT_FALSE(md.m_aColumnMetadata[0].M_bCaseSensitive);
    EXPECT_TRUE(md.m_aColumnMetadata[1].M_bCaseSensitive);
    EXPECT_EQ(md.m_asColumnNames, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(md.m_aColumnMetadata[1].M_sTitle, "title");
    EXPECT_EQ(md.m_aColumnMetadata[1].M_uServerCharsetCode, 2);
}

TEST(ResultMetadata, MalformedBodiesAreRefused) {
    struct Case {
        const char* sWhat;
        std::uint16_t uFlavor;
        Bytes body;
    };
    // Cutting ten bytes removes the direction, the six flags and three bytes of the character
    // count. The item length is then rewritten to match, so the failure has to come from reading
    // the fields and not from the item header.
    Bytes shortFull = item(1, 2, full(FullItem{}));
    shortFull.resize(shortFull.size() - 10);
    putU16(shortFull, 4, static_cast<std::uint16_t>(shortFull.size() - 6));
    // The bodies fail at different depths. The cut item header has 5 of its 6 bytes; the limited
    // item has 10 of the 16 it needs; the PrepInfo text claims 9 bytes where 8 are left. The huge
    // counts must be refused against the bytes present, not trusted for a loop or an allocation.
    const std::vector<Case> aCases = {
        {"item header cut", PCLSTATEMENTINFO, qsqltest::hexBytes("00 02 00 02 00")},
        {"item past the body", PCLSTATEMENTINFO, qsqltest::hexBytes("00 02 00 02 00 20 01 F1")},
        {"field past its item", PCLSTATEMENTINFO, item(2, 2, Bytes(10, 0))},
        {"full item cut short", PCLSTATEMENTINFO, shortFull},
        {"DataInfo count past the body", PCLDATAINFO, qsqltest::hexBytes("FF FF 01 F1 00 04")},
        {"DataInfoX huge count", PCLDATAINFOX, qsqltest::hexBytes("FF FF FF FF 01 F1")},
        {"PrepInfo header cut", PCLPREPINFO, Bytes(9, 0)},
        {"PrepInfo count past the body", PCLPREPINFOX,
         qsqltest::hexBytes("00 00 00 00 00 00 00 00 00 00 FF FF")},
        {"PrepInfo text past the body", PCLPREPINFO,
         qsqltest::hexBytes("00 00 00 00 00 00 00 00 00 00 00 01 01 F1 00 04 00 00 00 09 00 00 "
                            "00 00 00 00 00 00")},
    };
    for (const Case& c : aCases) {
        ResultMetadata md;
        const Bytes p = parcel(c.uFlavor, c.body);
        Status st;
        if (c.uFlavor == PCLSTATEMENTINFO)
            st = parseStatementInfoParcel(MetadataOptions{}, p, md);
        else if (c.uFlavor == PCLDATAINFO || c.uFlavor == PCLDATAINFOX)
            st = parseDataInfoParcel(MetadataOptions{}, c.uFlavor, p, md);
        else
            st = parsePrepInfoParcel(MetadataOptions{}, c.uFlavor, p, md);
        ASSERT_FALSE(st) << c.sWhat;
        // The wording after the first word may differ between parsers; callers and tests can rely
        // on the prefix.
        EXPECT_THAT(messageOf(st.error()), testing::StartsWith("Malformed ")) << c.sWhat;
    }
    // A parcel whose length runs past the view.
    ResultMetadata md;
    // The header claims 32 bytes (00 20) and six are there. It is written by hand because
    // makeParcel would put in the true length.
    EXPECT_FALSE(parseDataInfoParcel(MetadataOptions{}, PCLDATAINFO,
                                     qsqltest::hexBytes("00 47 00 20 00 00"), md));
}

TEST(ResultMetadata, JsonForm) {
    // No columns give the word null, not an empty array.
    EXPECT_EQ(columnMetadataJson({}), "null");
    columnMetadata c;
    c.M_uRawDataType = 497;
    c.M_uCookedDataType = 496;
    c.M_sTypeName = "INTEGER";
    c.M_sName = "n\xFF";  // not UTF-8: replaced, not thrown
    c.m_bHasVarLength = true;
    const std::string s = columnMetadataJson({c});
    // A strict parse throws on bytes that are not UTF-8, so getting past this line proves that the
    // name was repaired.
    const auto j = nlohmann::json::parse(s);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["RawDataType"], 497);
    EXPECT_EQ(j[0]["TypeName"], "INTEGER");
    EXPECT_EQ(j[0].size(), 33u);  // the two leading members have no key
    EXPECT_FALSE(j[0].contains("HasVarLength"));
    // The order of keys is checked on the text itself, because the parsed object sorts its keys
    // and would put CookedDataType first.
    EXPECT_EQ(s.substr(0, 36), R"([{"RawDataType":497,"CookedDataType")");
}
