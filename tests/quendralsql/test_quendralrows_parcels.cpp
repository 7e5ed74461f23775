// Request parcels: options bodies, bind descriptions, data parcels and the
// response-size parcel as known byte strings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quendralsql/Config.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "support/BindFixture.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::firstLine;
using qsqltest::spacedHex;

namespace {

// Adds the four header bytes, so the expected strings also pin the flavor, 00 55, and the total
// length.
Bytes optionsParcel(const RequestOptions& opt, const config& c) {
    const Bytes body = composeOptionsParcel(opt, c);
    return makeParcel(PCLOPTIONS, {ByteView(body)});
}

using qsqltest::meta;

}  // namespace

TEST(RequestParcels, OptionsBodyLengthFollowsTheDatabaseFeatures) {
    struct Case {
        const char* sWhat;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*set)(config&);
        std::size_t uLength;
    };
    // Options are found by position, so the body runs as far as the last one the database knows,
    // with those before it filled in. Extended object names count from value 2 on, and the row
    // size adds bytes from 65,281, not at 65,280.
    const Case aCases[] = {
        {"no features", [](config&) {}, 10},
        {"dynamic result sets", [](config& c) { c.M_uSPDynamicResultSetsSupport = 1; }, 11},
        {"extended object names", [](config& c) { c.M_uExtendedObjectNamesInParcels = 2; }, 15},
        {"extended object names 1", [](config& c) { c.M_uExtendedObjectNamesInParcels = 1; }, 10},
        {"structs", [](config& c) { c.M_uStructSupport = 2; }, 15},
        {"trusted requests", [](config& c) { c.M_uTrustedSQLRequestSupport = 1; }, 15},
        {"statement independence", [](config& c) { c.M_uStatementIndependenceSupport = 1; }, 15},
        {"arrays", [](config& c) { c.M_uArrayDataTypeSupport = 1; }, 16},
        {"XML", [](config& c) { c.M_uXMLDataTypeAndXQuerySupport = 1; }, 18},
        {"fail fast", [](config& c) { c.M_uQNWMFailFastSupport = 1; }, 18},
        {"row of 64,769", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 64769; }, 10},
        {"row of 65,280", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 65280; }, 10},
        {"row of 65,281", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 65281; }, 21},
    };
    for (const Case& k : aCases) {
        // A fresh config for each case keeps the features apart; left over from an earlier case, a
        // longer one would hide the length under test.
        config c;
        k.set(c);
        EXPECT_EQ(composeOptionsParcel(RequestOptions{}, c).size(), k.uLength) << k.sWhat;
    }
}

TEST(RequestParcels, OptionsBodyKnownAnswers) {
    config c;
    // The length 00 0E is 14: four header bytes and the ten of a body without features.
    EXPECT_EQ(spacedHex(optionsParcel(RequestOptions{}, c)),
              "00 55 00 0E 49 42 00 00 59 00 00 26 00 00");

    config big;
    big.M_uMaxAvailableBytesInResponseRow = 1048500;
    RequestOptions opt;
    // The row size of the database makes the body 21 bytes long, 25 (00 19) with the header. The
    // request's own wish for big rows is the 01 at the end.
    opt.bWantBigRows = true;
    EXPECT_EQ(spacedHex(optionsParcel(opt, big)),
              "00 55 00 19 49 42 00 00 59 00 00 26 00 00 00 00 00 00 00 00 00 00 00 00 01");

    // LOB mode with statement information, a batch and fail fast on a database
    // that offers all of it.
    config all;
    all.M_uMaxAvailableBytesInResponseRow = 1048500;
    all.M_uSPDynamicResultSetsSupport = 1;
    all.M_uExtendedObjectNamesInParcels = 2;
    all.M_uStatementIndependenceSupport = 1;
    all.M_uQNWMFailFastSupport = 1;
    RequestOptions lob;
    lob.bUseLOB = true;
    lob.byLOBSelect = 'D';
    lob.byCLOBTranslate = 'U';
    lob.bWantSIP = true;
    lob.bProcessingBatchRequest = true;
    lob.bFailFast = true;
    // The LOB choices go in as their letters, 44 for 'D' and 55 for 'U'. The row size again gives
    // 21 bytes, but the last one is 00 because this request does not ask for big rows.
    EXPECT_EQ(spacedHex(composeOptionsParcel(lob, all)),
              "4D 42 44 55 59 59 00 26 00 59 00 00 01 00 59 00 00 59 00 00 00");
    // Outside LOB mode the LOB bytes stay zero whatever they hold.
    lob.bUseLOB = false;
    // With a config that offers nothing the body ends after ten bytes, so the batch and fail-fast
    // wishes have no place in it. The statement information byte is within the ten and stays 59.
    EXPECT_EQ(spacedHex(composeOptionsParcel(lob, c)), "49 42 00 00 59 59 00 26 00 00");
}

TEST(RequestParcels, ResponseAndCancelParcels) {
    // The limit is a 32-bit number, 2,097,000 being 1F FF 68. The flag changes the flavor and
    // nothing else.
    EXPECT_EQ(spacedHex(composeResponseParcel(false, 2097000)), "00 99 00 08 00 1F FF 68");
    EXPECT_EQ(spacedHex(composeResponseParcel(true, 2097000)), "00 9A 00 08 00 1F FF 68");
    // A parcel without a body is just its header, and the length counts that header: 4.
    EXPECT_EQ(spacedHex(makeParcel(PCLCANCEL, {})), "00 07 00 04");
}

TEST(RequestParcels, DataInfoKnownAnswers) {
    const ErrorOrigin origin;
    // The arguments of meta are type, byte count, precision and scale. The byte count 8 does not
    // appear in either result below, since a DECIMAL is described by 18 (12) and 2 (02).
    const bindMetadata aDecimal[] = {meta(kTypeDecimal, 8, 18, 2)};
    auto r = composeDataInfoParcel(origin, false, aDecimal);
    ASSERT_TRUE(r);
    EXPECT_EQ(spacedHex(*r), "00 47 00 0A 00 01 01 E5 12 02");
    r = composeDataInfoParcel(origin, true, aDecimal);
    ASSERT_TRUE(r);
    // The wide form has a 32-bit count and two 32-bit numbers per entry: 4 + 4 + 10 = 18 bytes, 00
    // 12.
    EXPECT_EQ(spacedHex(*r), "00 92 00 12 00 00 00 01 01 E5 00 00 00 12 00 00 00 02");

    const bindMetadata aVarchar[] = {meta(kTypeVarchar, 70000)};
    r = composeDataInfoParcel(origin, true, aVarchar);
    ASSERT_TRUE(r);
    // A VARCHAR leaves the first number zero and puts its length in the second: 70,000 is 01 11
    // 70.
    EXPECT_EQ(spacedHex(*r), "00 92 00 12 00 00 00 01 01 C1 00 00 00 00 00 01 11 70");
    // 70,000 does not fit DataInfo's 16 bits: refused, never cut to 4,464.
    r = composeDataInfoParcel(origin, false, aVarchar);
    ASSERT_FALSE(r);
    EXPECT_THAT(firstLine(r.error().text()),
                testing::EndsWith(
                    "[Quendral SQL Driver] Parameter 1 byte count 70000 does not fit a DataInfo "
                    "parcel"));

    // A PERIOD is described by its precision and scale like a DECIMAL.
    const bindMetadata aMixed[] = {meta(kTypeInteger, 4), meta(kTypePeriodTimestamp, 20, 20, 6),
                                   meta(kTypeVarchar, 65535)};
    r = composeDataInfoParcel(origin, false, aMixed);
    ASSERT_TRUE(r);
    // 65,535 is the largest length that the narrow form can hold, FF FF. The PERIOD entry ends in
    // 14 06, precision 20 and scale 6.
    EXPECT_EQ(spacedHex(*r), "00 47 00 12 00 03 01 F1 00 04 03 4D 14 06 01 C1 FF FF");
}

TEST(RequestParcels, StatementInfoKnownAnswers) {
    const bindMetadata aInteger[] = {meta(kTypeInteger, 4)};
    // The total of 32 bytes (00 20) is the header of 4, one item of 6 + 16 and the closing item of
    // 6, which has no data.
    EXPECT_EQ(spacedHex(composeStatementInfoParcel(aInteger)),
              "00 A9 00 20 "
              "00 02 00 08 00 10 01 F1 00 00 00 00 00 00 00 04 00 00 00 00 00 00 "
              "00 04 00 08 00 00");
    // A server data type takes the 30-byte item form.
    bindMetadata dataset = meta(516, 100, 0, 0, 517);
    dataset.m_uIntervalDigits = 3;
    const bindMetadata aDataset[] = {dataset};
    // The item data grows from 16 to 24 bytes (00 18), which with its header of 6 makes 30. The
    // interval digits, 3, sit between precision and scale, and the server type 517 (02 05) comes
    // last.
    EXPECT_EQ(spacedHex(composeStatementInfoParcel(aDataset)),
              "00 A9 00 28 "
              "00 05 00 08 00 18 02 05 00 00 00 00 00 00 00 64 00 00 00 03 00 00 "
              "00 00 00 00 00 00 02 05 "
              "00 04 00 08 00 00");
    // Without parameters the closing item is still sent.
    EXPECT_EQ(spacedHex(composeStatementInfoParcel({})), "00 A9 00 0A 00 04 00 08 00 00");
}

TEST(RequestParcels, DataParcelKnownAnswers) {
    const QuendralValue aRow[] = {NewQuendralValueInteger(7), NewQuendralValueVarchar("ab")};
    // The length 13 is 4 for the header, 1 indicator byte, 4 for the integer and 2 + 2 for the
    // text. The integer is little-endian here, unlike the lengths around it.
    EXPECT_EQ(spacedHex(composeDataParcel(false, aRow)), "00 44 00 0D 00 00 00 00 07 00 02 61 62");
    EXPECT_EQ(spacedHex(composeDataParcel(true, aRow)), "00 8E 00 0D 00 00 00 00 07 00 02 61 62");

    const QuendralValue aNulls[] = {NewQuendralNullInteger(), NewQuendralNullVarchar()};
    // The indicator bits start at the top, so two NULLs are C0. A NULL still takes its place in
    // the data: four zero bytes for the integer, a zero length for the text.
    EXPECT_EQ(spacedHex(composeDataParcel(false, aNulls)), "00 44 00 0B C0 00 00 00 00 00 00");

    // Nine values, the first and the ninth NULL.
    std::vector<QuendralValue> aNine;
    aNine.push_back(NewQuendralNullByteint());
    for (int i = 0; i < 7; ++i)
        aNine.push_back(NewQuendralValueByteint(static_cast<std::int8_t>(i)));
    aNine.push_back(NewQuendralNullByteint());
    // Nine values need a second indicator byte, and the ninth is its top bit: 80 80. The NULLs
    // keep their single zero bytes at both ends of 00 to 06.
    EXPECT_EQ(spacedHex(composeDataParcel(false, aNine)),
              "00 44 00 0F 80 80 00 00 01 02 03 04 05 06 00");

    // No values still takes one indicator byte; NUMBER has a 1-byte length,
    // a BLOB an 8-byte one, DECIMAL none.
    EXPECT_EQ(spacedHex(composeDataParcel(false, {})), "00 44 00 05 00");
    const QuendralValue aPrefixes[] = {ParseQuendralValueNumber("1.5"),
                                       newQuendralValue(kTypeBlob, 0, qsqltest::hexBytes("AB")),
                                       ParseQuendralValueDecimal("1.5"), NewQuendralNullNumber()};
    // The indicator 10 marks the fourth value. The NUMBER 1.5 is three bytes, 00 01 0F, its scale
    // 1 and then 15; the DECIMAL is the bare 0F, as its scale travels in the description. The NULL
    // NUMBER ends the data with a zero length.
    EXPECT_EQ(spacedHex(composeDataParcel(false, aPrefixes)),
              "00 44 00 14 10 03 00 01 0F 00 00 00 00 00 00 00 01 AB 0F 00");
}

TEST(RequestParcels, LargeDataParcelTakesTheLongForm) {
    const std::string sText(65530, 'x');
    const QuendralValue aRow[] = {NewQuendralValueVarchar(sText)};
    const Bytes parcel = composeDataParcel(false, aRow);
    // 1 indicator byte + 2 length bytes + 65,530 bytes + 8 header bytes.
    ASSERT_EQ(parcel.size(), 65541u);
    // The long form sets the top bit of the flavor (80 44), writes 0 in the 16-bit length and adds
    // a 32-bit one: 00 01 00 05 is 65,541. With a 4-byte header the parcel would be 65,537 bytes,
    // already past 16 bits.
    EXPECT_EQ(spacedHex(ByteView(parcel).first(11)), "80 44 00 00 00 01 00 05 00 FF FA");
}

namespace {

// Reduces the parcels to their flavors in sending order, so a test can compare the sequence
// without the contents.
std::vector<std::uint16_t> flavorsOf(const StartParcels& p) {
    std::vector<std::uint16_t> a;
    for (const Bytes& parcel : p.aParcels)
        a.push_back(cookedParcelFlavor(parcel));
    return a;
}

}  // namespace

TEST(StartRequestParcels, ParcelOrderBySessionAndMode) {
    const config c;
    const std::vector<QuendralValue> row = {NewQuendralValueInteger(7)};
    const bindMetadata aMeta[] = {meta(kTypeInteger, 4)};
    const std::vector<std::vector<QuendralValue>> aOne = {row};
    const std::vector<std::vector<QuendralValue>> aThree = {row, row, row};
    struct Case {
        const char* sWhat;
        StartRequest req;
        std::vector<std::uint16_t> aFlavors;
    };
    // Each request starts as a copy of an earlier one and changes a few fields, so the order of
    // these lines matters: a field set on sip also reaches lob, batch and load unless it is reset.
    StartRequest plain;
    plain.sNativeSQL = "SELECT 1";
    plain.uResponseLimit = 2097000;
    StartRequest sip = plain;
    sip.aMetadata = aMeta;
    sip.aRows = aOne;
    sip.bSendSIP = true;
    StartRequest lob = sip;
    lob.bSendSIP = false;
    lob.options.bUseLOB = true;
    lob.options.byLOBSelect = 'D';
    StartRequest lobInline = lob;
    lobInline.options.byLOBSelect = 'I';
    // byLOBSelect keeps its 'D' here, yet the batch ends in PCLBIGRESP: outside LOB mode that
    // choice does not ask to keep the response.
    StartRequest batch = lob;
    batch.options.bUseLOB = false;
    batch.aRows = aThree;
    batch.bBatch = true;
    StartRequest exportSession = batch;
    exportSession.kind = SessionKind::BulkExport;
    StartRequest load = batch;
    load.kind = SessionKind::BulkLoad;
    // Three rows of 9 bytes and the final parcel fit well within 1,000, so this case shows the
    // order without any cut.
    load.uRequestLimit = 1000;
    // A bulk load sends neither options, SQL nor a description, just rows and the short response
    // parcel. An export has the SQL as PCLREQUEST and no options. In LOB mode the row is followed
    // by a parcel that ends it, and deferred LOBs change the final parcel to the keeping form.
    const std::vector<Case> aCases = {
        {"no bind values", plain, {PCLOPTIONS, PCLINDICREQ, PCLBIGRESP}},
        {"statement information",
         sip,
         {PCLOPTIONS, PCLINDICREQ, PCLSTATEMENTINFO, PCLSTATEMENTINFOEND, PCLINDICDATA,
          PCLBIGRESP}},
        {"LOB mode",
         lob,
         {PCLOPTIONS, PCLINDICREQ, PCLDATAINFOX, PCLMULTIPARTINDICDATA, PCLENDMULTIPARTINDICDATA,
          PCLBIGKEEPRESP}},
        {"LOB mode, inline LOBs",
         lobInline,
         {PCLOPTIONS, PCLINDICREQ, PCLDATAINFOX, PCLMULTIPARTINDICDATA, PCLENDMULTIPARTINDICDATA,
          PCLBIGRESP}},
        {"batch",
         batch,
         {PCLOPTIONS, PCLINDICREQ, PCLDATAINFO, PCLINDICDATA, PCLINDICDATA, PCLINDICDATA,
          PCLBIGRESP}},
        {"bulk-export session",
         exportSession,
         {PCLREQUEST, PCLDATAINFO, PCLINDICDATA, PCLINDICDATA, PCLINDICDATA, PCLBIGRESP}},
        {"bulk-load session", load, {PCLINDICDATA, PCLINDICDATA, PCLINDICDATA, PCLRESP}},
    };
    for (const Case& k : aCases) {
        auto r = composeStartParcels(ErrorOrigin{}, k.req, c);
        ASSERT_TRUE(r) << k.sWhat;
        EXPECT_EQ(flavorsOf(*r), k.aFlavors) << k.sWhat;
        // 0 means that nothing was cut and all rows are in the request, not that no row was
        // packed.
        EXPECT_EQ(r->nRowsPacked, 0) << k.sWhat;
    }
    auto r = composeStartParcels(ErrorOrigin{}, plain, c);
    ASSERT_TRUE(r);
    // The SQL is the second parcel, after the options: 8 characters and the header give 00 0C.
    EXPECT_EQ(spacedHex(r->aParcels[1]), "00 45 00 0C 53 45 4C 45 43 54 20 31");
    r = composeStartParcels(ErrorOrigin{}, load, c);
    ASSERT_TRUE(r);
    // The short response parcel has 16 bits for the limit, so 2,097,000 cannot be sent as it is:
    // FE 50 is 65,104.
    EXPECT_EQ(spacedHex(r->aParcels.back()), "00 04 00 06 FE 50");

    EXPECT_EQ(sessionKindOf("bulkFill"), SessionKind::BulkLoad);
    EXPECT_EQ(sessionKindOf("Export"), SessionKind::BulkExport);
    EXPECT_EQ(sessionKindOf("DBC/SQL"), SessionKind::Application);
}

TEST(StartRequestParcels, BulkLoadBatchIsCutToTheBudget) {
    const config c;
    // Each data parcel: 4 header + 1 indicator + 4 bytes = 9 bytes.
    const std::vector<QuendralValue> row = {NewQuendralValueInteger(7)};
    const std::vector<std::vector<QuendralValue>> aRows(5, row);
    StartRequest load;
    load.kind = SessionKind::BulkLoad;
    load.aRows = aRows;
    load.bBatch = true;
    // The 6 is the response parcel that closes the request, 4 + 2 bytes. After two rows 8 bytes
    // remain, one too few for a third.
    load.uRequestLimit = 6 + 2 * 9 + 8;  // two rows and a bit
    auto r = composeStartParcels(ErrorOrigin{}, load, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nRowsPacked, 2);
    EXPECT_EQ(flavorsOf(*r), (std::vector<std::uint16_t>{PCLINDICDATA, PCLINDICDATA, PCLRESP}));
    load.uRequestLimit = 6 + 5 * 9;  // exactly all
    r = composeStartParcels(ErrorOrigin{}, load, c);
    ASSERT_TRUE(r);
    // The exact fit must count as whole: a comparison off by one would leave out the last row and
    // report 4.
    EXPECT_EQ(r->nRowsPacked, 0);
    EXPECT_EQ(r->aParcels.size(), 6u);
    // In LOB mode each row also brings the empty parcel that ends it (4 bytes),
    // and the budget counts it: the request never grows past the limit.
    load.options.bUseLOB = true;
    // This is 32 bytes, as much as in the first case, but now used up exactly by two rows of 13.
    // One byte less, below, leaves room for a single row.
    load.uRequestLimit = 6 + 2 * (9 + 4);
    r = composeStartParcels(ErrorOrigin{}, load, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nRowsPacked, 2);
    load.uRequestLimit = 6 + 2 * (9 + 4) - 1;
    r = composeStartParcels(ErrorOrigin{}, load, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nRowsPacked, 1);
    load.options.bUseLOB = false;
    // A first row that alone does not fit is refused, never sent as "all rows".
    for (std::uint32_t uLimit : {0u, 5u, 14u}) {
        // Even 14 is too small: less the 6 of the response parcel it leaves 8 for a row of 9. A
        // limit of 0 does not mean "no limit" in a bulk load.
        load.uRequestLimit = uLimit;
        r = composeStartParcels(ErrorOrigin{}, load, c);
        ASSERT_FALSE(r) << uLimit;
        EXPECT_THAT(firstLine(r.error().text()),
                    testing::HasSubstr("Row 1 of the batch needs 9 bytes, more than a request of"));
    }
}

// Rows of a source are written straight into the message: the message is
// the one the same rows make as parcels of their own, in every kind of
// session and mode, and a bulk load's budget cuts them alike.
TEST(StartRequestParcels, SourceRowsMakeTheMessageOfTheSameRowsAsParcels) {
    const config c;
    const std::vector<QuendralValue> row = {NewQuendralValueInteger(7),
                                            NewQuendralValueVarchar("seven")};
    const std::vector<QuendralValue> longer = {NewQuendralValueInteger(8),
                                               NewQuendralValueVarchar(std::string(300, 'x'))};
    // Rows of two sizes alternate, so a budget worked out from the first row alone would cut in
    // the wrong place.
    const std::vector<std::vector<QuendralValue>> aRows = {row, longer, row, longer, row};
    // The indexes pick the rows of the source, here all five in their order.
    const std::vector<std::uint32_t> auAll = {0, 1, 2, 3, 4};
    const bindMetadata aMeta[] = {meta(kTypeInteger, 4), meta(kTypeVarchar, 300)};
    struct Case {
        const char* sWhat;
        SessionKind kind;
        bool bUseLOB;
        bool bSendSIP;
        std::uint32_t uRequestLimit;
        int nRowsPacked;
    };
    // The short row makes a 16-byte parcel, the long one 311. Of 400 bytes 394 are left for rows:
    // 16 + 311 + 16 = 343 fits and another 311 does not, hence 3. In LOB mode it is 20 + 315 + 20
    // = 355, with the same cut. The application cases have limit 0 and are not cut.
    const Case aCases[] = {
        {"batch", SessionKind::Application, false, false, 0, 0},
        {"statement information", SessionKind::Application, false, true, 0, 0},
        {"LOB mode", SessionKind::Application, true, false, 0, 0},
        {"bulk load", SessionKind::BulkLoad, false, false, 100000, 0},
        {"bulk load cut by its budget", SessionKind::BulkLoad, false, false, 400, 3},
        {"bulk load in LOB mode cut by its budget", SessionKind::BulkLoad, true, false, 400, 3},
    };
    for (const Case& k : aCases) {
        StartRequest copied;
        copied.kind = k.kind;
        copied.sNativeSQL = "INSERT INTO t VALUES (?, ?)";
        copied.uResponseLimit = 2097000;
        copied.uRequestLimit = k.uRequestLimit;
        copied.options.bUseLOB = k.bUseLOB;
        copied.bSendSIP = k.bSendSIP;
        copied.aMetadata = aMeta;
        copied.aRows = aRows;
        copied.bBatch = true;
        // The source gets the same LOB flag as the request, because the parcel that ends each row
        // has to be counted and written here too.
        const TypedRowsSource source(aRows, auAll, k.bUseLOB);
        // Copied once the other fields are set, so that the two requests differ in where the rows
        // come from and in nothing else.
        StartRequest written = copied;
        written.aRows = {};
        written.pSource = &source;
        const auto a = composeStartParcels(ErrorOrigin{}, copied, c);
        const auto b = composeStartParcels(ErrorOrigin{}, written, c);
        ASSERT_TRUE(a && b) << k.sWhat;
        EXPECT_EQ(a->nRowsPacked, k.nRowsPacked) << k.sWhat;
        EXPECT_EQ(b->nRowsPacked, k.nRowsPacked) << k.sWhat;
        // Rows given as values are already among the parcels, so nothing is left for the message
        // to write. With a source the bytes are just counted at this point, and makeMessage has to
        // be given sourceRows or the rows would be missing.
        EXPECT_EQ(a->sourceRows.uBytes, 0u) << k.sWhat;
        EXPECT_GT(b->sourceRows.uBytes, 0u) << k.sWhat;
        const Bytes expected =
            makeMessage(kClassRequest, kKindStart, 1, 2, 3, kCharsetUTF8, a->aParcels);
        const MessageBlock got = makeMessage(kClassRequest, kKindStart, 1, 2, 3, kCharsetUTF8,
                                             b->aParcels, b->sourceRows);
        // Comparing whole messages also covers the message header, whose lengths must include the
        // source rows though they are in no parcel of b.
        EXPECT_EQ(spacedHex(got.bytes()), spacedHex(expected)) << k.sWhat;
    }
}
