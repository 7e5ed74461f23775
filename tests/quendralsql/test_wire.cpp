// Message and parcel framing: header layout, parcel forms, the session-level
// builder, the walkers and readers (including hostile input) and the name
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {
namespace {

// Builds messages and parcels, compares them byte by byte with layouts written out by hand, and
// feeds well-formed and damaged bytes back through the walkers and readers. A message is a 52-byte
// header followed by parcels, each with its own header giving flavor and length. makeParcel output
// goes into makeMessage, and the result is read by the header accessors, the parcel walk,
// ParcelCursor or the dump masking. Numbers are stored most significant byte first. The last test
// covers the tables that turn codes into names.
Bytes bytesOf(std::initializer_list<int> a) {
    Bytes v;
    for (int b : a)
        v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

Bytes filled(std::size_t n, std::uint8_t by = 0xAB) {
    return Bytes(n, by);
}

TEST(WireHeader, KnownAnswerHeaderBytes) {
    const Bytes parcels[] = {makeParcel(PCLSUCCESS, {ByteView(bytesOf({9, 8, 7}))})};
    const Bytes msg = makeMessage(kClassRequest, kKindStart, 0x01020304, 0x1112131415161718ull,
                                  0x21222324, kCharsetUTF8, parcels);
    // The header is written out by hand rather than with the code under test. Session, nonce and
    // request number use different byte values, so a swapped field or a reversed byte order would
    // show.
    Bytes expected(52, 0);
    expected[0] = 3;
    expected[1] = 1;
    expected[2] = 5;
    expected[5] = 7;
    expected[9] = 7;  // body: one 7-byte parcel
    const int session[] = {1, 2, 3, 4};
    const int nonce[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    const int request[] = {0x21, 0x22, 0x23, 0x24};
    for (int i = 0; i < 4; ++i)
        expected[20 + i] = static_cast<std::uint8_t>(session[i]);
    for (int i = 0; i < 8; ++i)
        expected[24 + i] = static_cast<std::uint8_t>(nonce[i]);
    for (int i = 0; i < 4; ++i)
        expected[32 + i] = static_cast<std::uint8_t>(request[i]);
    expected[37] = 191;
    const Bytes parcel = bytesOf({0, 8, 0, 7, 9, 8, 7});
    expected.insert(expected.end(), parcel.begin(), parcel.end());
    EXPECT_EQ(msg, expected);
    EXPECT_EQ(MessageBodyLength(msg), 7u);
    EXPECT_EQ(messageRequestNumber(msg), 0x21222324u);
    EXPECT_EQ(messageSessionNumber(msg), 0x01020304u);
}

TEST(WireHeader, BodyLengthSplitsIntoHighAndLowFields) {
    // The body length is split over two 16-bit fields, the high half at offset 3 and the low half
    // at offset 8: 70000 is 1 * 65536 + 4464.
    const Bytes parcels[] = {filled(70000)};
    const Bytes msg = makeMessage(kClassRequest, kKindStart, 0, 0, 0, kCharsetUTF8, parcels);
    EXPECT_EQ(getU16(msg, 3), 1);
    EXPECT_EQ(getU16(msg, 8), 4464);
    EXPECT_EQ(MessageBodyLength(msg), 70000u);

    const Bytes empty = makeMessage(kClassRequest, kKindConfig, 0, 0, 0, kCharsetUTF8, {});
    EXPECT_EQ(empty.size(), 52u);
    EXPECT_EQ(MessageBodyLength(empty), 0u);
}

// Parcels written in place are the same message as the same bytes copied
// in as one more parcel, wherever they go among the others (and with none).
TEST(WireHeader, InPlaceParcelsMakeTheSameMessageAsCopiedOnes) {
    const Bytes block = makeParcel(PCLINDICDATA, {ByteView(bytesOf({1, 2, 3, 4, 5}))});
    // The middle parcel has a 70000-byte body, so the long parcel form and the high half of the
    // body length are covered as well.
    const std::vector<Bytes> aParcels = {makeParcel(PCLOPTIONS, {ByteView(bytesOf({9}))}),
                                         makeParcel(PCLINDICREQ, {ByteView(filled(70000, 0x41))}),
                                         makeParcel(PCLBIGRESP, {ByteView(bytesOf({0, 0, 1, 0}))})};
    for (std::size_t uParcels = 0; uParcels <= aParcels.size(); ++uParcels) {
        const std::span<const Bytes> aOthers(aParcels.data(), uParcels);
        // The position runs up to and including uParcels, which covers the block before the first
        // parcel, between two parcels and after the last one.
        for (std::size_t uAt = 0; uAt <= uParcels; ++uAt) {
            for (const bool bEmpty : {false, true}) {
                std::vector<Bytes> aCopied(aOthers.begin(), aOthers.end());
                // The reference message takes the block as an ordinary parcel at the same index,
                // or leaves it out in the empty case.
                if (!bEmpty)
                    aCopied.insert(aCopied.begin() + static_cast<std::ptrdiff_t>(uAt), block);
                const Bytes expected = makeMessage(kClassRequest, kKindStart, 0x01020304, 77,
                                                   0x21222324, kCharsetUTF8, aCopied);
                int nWrites = 0;
                // The size is announced first and the callback then fills that many bytes at the
                // pointer it is given. Writing more or fewer would break the message.
                InPlaceParcels inPlace{uAt, bEmpty ? 0 : block.size(), [&](std::uint8_t* p) {
                                           ++nWrites;
                                           std::copy(block.begin(), block.end(), p);
                                       }};
                const MessageBlock msg = makeMessage(kClassRequest, kKindStart, 0x01020304, 77,
                                                     0x21222324, kCharsetUTF8, aOthers, inPlace);
                const ByteView got = msg;
                EXPECT_EQ(Bytes(got.begin(), got.end()), expected)
                    << uParcels << " parcels, block at " << uAt << (bEmpty ? ", empty" : "");
                // A block of size 0 must not call back at all; otherwise the bytes are written
                // exactly once.
                EXPECT_EQ(nWrites, bEmpty ? 0 : 1);
            }
        }
    }
}

TEST(WireHeader, InTransactionAndShortViews) {
    Bytes h(52, 0);
    EXPECT_FALSE(inTransaction(h));
    h[5] = 1;
    EXPECT_TRUE(inTransaction(h));
    h[5] = 6;
    EXPECT_FALSE(inTransaction(h));
    // All bits are set, so reading the length fields would give a large number. The result 0 shows
    // that a view one byte short of a header is refused before its fields are used.
    const Bytes shortView(51, 0xFF);
    EXPECT_EQ(MessageBodyLength(shortView), 0u);
    EXPECT_FALSE(inTransaction(shortView));
}

TEST(WireHeader, MessageTitle) {
    struct Case {
        std::size_t uSize;
        std::uint8_t uClass, uKind;
        const char* sTitle;
    };
    // Fewer than 52 bytes give an empty title. The top bit of the class is ignored, so 0x81 reads
    // as class 1, Request. An unknown kind and an unknown class are each replaced on their own,
    // leaving the other half of the title readable.
    const Case cases[] = {
        {51, 1, 5, ""},
        {52, 0x81, 5, "Start Request"},
        {52, 2, 10, "Config Response"},
        {52, 2, 20, "unknown Response"},
        {52, 0, 3, "Connect unknown"},
        {52, 1, 0, "unknown Request"},
    };
    for (const Case& c : cases) {
        Bytes m(c.uSize, 0);
        if (c.uSize >= 3) {
            m[1] = c.uClass;
            m[2] = c.uKind;
        }
        EXPECT_EQ(MessageTitle(m), c.sTitle)
            << c.uSize << " " << int(c.uClass) << " " << int(c.uKind);
    }
}

TEST(WireHeader, SessionBuilderNumbersRequestsAndMovesTheNonce) {
    quendralConnection con(std::make_shared<ConParams>());
    con.m_uSessionNumber = 77;
    // kNextRequestNumber is a marker that asks for the session's next number and advances its
    // counter. The explicit numbers 0 and 42 below are used as given and leave the counter alone,
    // so four messages move it only to 2.
    const Bytes a = makeMessage(con, kClassRequest, kKindConnect, kNextRequestNumber, {});
    const Bytes b = makeMessage(con, kClassRequest, kKindStart, kNextRequestNumber, {});
    const Bytes c = makeMessage(con, kClassRequest, kKindConfig, 0, {});
    const Bytes d = makeMessage(con, kClassRequest, kKindContinue, 42, {});
    EXPECT_EQ(messageRequestNumber(a), 0u);
    EXPECT_EQ(messageRequestNumber(b), 1u);
    EXPECT_EQ(messageRequestNumber(c), 0u);
    EXPECT_EQ(messageRequestNumber(d), 42u);
    EXPECT_EQ(con.m_uCurrentRequestNumber, 2u);
    // The nonce at offset 24 advances with every message, whichever way the request number was
    // chosen: the first carries 0, the fourth carries 3, and the session is left holding 4.
    EXPECT_EQ(getU64(a, 24), 0u);
    EXPECT_EQ(getU64(d, 24), 3u);
    EXPECT_EQ(con.m_uCryptoNonce, 4u);
    EXPECT_EQ(messageSessionNumber(d), 77u);
    for (const Bytes* m : {&a, &b, &c, &d}) {
        // The marker itself must never reach the header; it has to be replaced by a real number
        // first.
        EXPECT_NE(getU32(*m, 32), kNextRequestNumber);
        EXPECT_EQ((*m)[37], 191);
    }
}

TEST(WireParcel, ShortAndLongFormBoundary) {
    // The 16-bit length includes the 4-byte header, so 65531 bytes of body make 65535, the largest
    // parcel the short form can describe.
    const Bytes shortParcel = makeParcel(PCLSUCCESS, {ByteView(filled(65531))});
    EXPECT_EQ(shortParcel.size(), 65535u);
    EXPECT_EQ(getU16(shortParcel, 0), PCLSUCCESS);
    EXPECT_EQ(getU16(shortParcel, 2), 65535);
    EXPECT_FALSE(isAPH(shortParcel));
    EXPECT_EQ(parcelLength(shortParcel), 65535u);

    // One more byte would need a length of 65536. The parcel switches to an 8-byte header: 0x8000
    // is set in the flavor, the short length is 0, and the 32-bit length at offset 4 holds 65532 +
    // 8 = 65540.
    const Bytes longParcel = makeParcel(PCLSUCCESS, {ByteView(filled(65532))});
    EXPECT_EQ(longParcel.size(), 65540u);
    EXPECT_EQ(getU16(longParcel, 0), PCLSUCCESS | 0x8000);
    EXPECT_EQ(getU16(longParcel, 2), 0);
    EXPECT_EQ(getU32(longParcel, 4), 65540u);
    EXPECT_TRUE(isAPH(longParcel));
    // The cooked flavor has the long-form bit removed, so callers can compare it with the PCL
    // constants for either form.
    EXPECT_EQ(cookedParcelFlavor(longParcel), PCLSUCCESS);
    EXPECT_EQ(parcelHeaderLength(longParcel), 8u);
    EXPECT_EQ(unchecked::constrainedParcelBody(longParcel).size(), 65532u);
}

TEST(WireParcel, BodyIsThePartsInOrder) {
    // An empty part adds no bytes, and the length covers header and parts together: 4 + 2 + 1 = 7.
    const Bytes p = makeParcel(3, {ByteView(bytesOf({1, 2})), ByteView(), ByteView(bytesOf({3}))});
    EXPECT_EQ(p, bytesOf({0, 3, 0, 7, 1, 2, 3}));
    EXPECT_EQ(makeParcel(4, {}), bytesOf({0, 4, 0, 4}));
}

TEST(WireWalk, WalksEveryParcelToTheEnd) {
    Bytes body = makeParcel(PCLSUCCESS, {ByteView(filled(3))});
    // A long-form parcel between two short ones makes the walk change header size in both
    // directions.
    const Bytes second = makeParcel(PCLFAILURE, {ByteView(filled(70000))});
    const Bytes third = makeParcel(PCLERROR, {});
    body.insert(body.end(), second.begin(), second.end());
    body.insert(body.end(), third.begin(), third.end());

    auto views = getParcelHeadersFromCurrent(body);
    ASSERT_TRUE(views.has_value()) << views.error().text();
    ASSERT_EQ(views->size(), 3u);
    EXPECT_EQ(cookedParcelFlavor((*views)[0]), PCLSUCCESS);
    EXPECT_EQ(cookedParcelFlavor((*views)[1]), PCLFAILURE);
    EXPECT_EQ(cookedParcelFlavor((*views)[2]), PCLERROR);
    // A view begins at its own parcel but is not cut at that parcel's end. The unchecked helpers
    // rely on this to look at the parcel that follows.
    EXPECT_EQ((*views)[1].size(), second.size() + third.size());  // runs to the end of the body
    EXPECT_EQ(unchecked::peekNextCookedParcelFlavor((*views)[0]), PCLFAILURE);
    // With nothing after the last parcel, the peeked flavor is 0, which stands for no parcel.
    EXPECT_EQ(unchecked::peekNextCookedParcelFlavor((*views)[2]), 0);
    EXPECT_FALSE(unchecked::hasNextParcel((*views)[2]));
    // The first parcel takes 7 bytes, a 4-byte header and 3 of body; what is left is the second
    // and third together.
    EXPECT_EQ(unchecked::remainingBytesAfterParcel((*views)[0]),
              static_cast<std::int64_t>(body.size() - 7));

    auto one = getParcelHeadersFromCurrent(third);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->size(), 1u);

    // A header that announces no body is valid and gives an empty list, not an error.
    auto none = getParcelHeadersFromMessage(Bytes(52, 0));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(WireWalk, MalformedParcelsAreErrorsNotEndlessWalks) {
    struct Case {
        const char* sName;
        Bytes body;
        const char* sExpect;
    };
    // Damage after a good parcel must fail the whole list, so a caller never gets only the parcels
    // before it.
    Bytes goodThenZero = makeParcel(PCLSUCCESS, {});
    const Bytes zero = bytesOf({0, 8, 0, 0, 1, 2});
    goodThenZero.insert(goodThenZero.end(), zero.begin(), zero.end());
    // A length below the header size would let a walk stand still or step into its own header, so
    // it is refused in both forms. The overrun cases announce 9 bytes where 6 are present, and 256
    // where 8 are.
    const Case cases[] = {
        {"zero length", bytesOf({0, 8, 0, 0}), "shorter than its 4-byte header"},
        {"length 3", bytesOf({0, 8, 0, 3, 0}), "shorter than its 4-byte header"},
        {"long form shorter than 8", bytesOf({0x80, 8, 0, 0, 0, 0, 0, 5, 0}),
         "shorter than its 8-byte header"},
        {"runs past the body", bytesOf({0, 8, 0, 9, 1, 2}), "runs past the end"},
        {"long form runs past", bytesOf({0x80, 8, 0, 0, 0, 1, 0, 0}), "runs past the end"},
        {"truncated header", bytesOf({0, 8, 0}), "truncated"},
        {"truncated long header", bytesOf({0x80, 8, 0, 0, 0}), "truncated"},
        {"zero after a good parcel", goodThenZero, "shorter than its 4-byte header"},
    };
    for (const Case& c : cases) {
        auto r = getParcelHeadersFromCurrent(c.body);
        ASSERT_FALSE(r.has_value()) << c.sName;
        EXPECT_NE(r.error().text().find("Malformed message"), std::string::npos)
            << r.error().text();
        EXPECT_NE(r.error().text().find(c.sExpect), std::string::npos)
            << c.sName << ": " << r.error().text();
        EXPECT_NE(r.error().text().find("[Quendral SQL Driver]"), std::string::npos);
        // The unchecked helpers never step backwards or stand still either.
        EXPECT_FALSE(unchecked::hasNextParcel(c.body) &&
                     unchecked::nextParcel(c.body).data() == c.body.data())
            << c.sName;
    }
    // One byte short of a header is an error here, although MessageBodyLength answers 0 for the
    // same size.
    auto shortMessage = getParcelHeadersFromMessage(Bytes(51, 0));
    EXPECT_FALSE(shortMessage.has_value());
}

// A message's parcel list and its check walk it alike: a damaged ENDREQUEST (not the
// last parcel, twice, or where a row belongs) is refused by both, with the same message.
TEST(WireWalk, ParcelListAndCheckRefuseTheSameMessages) {
    struct Case {
        const char* sName;
        std::vector<std::uint16_t> aFlavors;
        bool bAccepted;
    };
    // The last case ends with ENDREQUEST and is still refused, because it comes straight after a
    // record with no ENDSTATEMENT between them. A list that simply stops after a record is
    // accepted, so the order is judged and not completeness.
    const Case cases[] = {
        {"no parcel", {}, true},
        {"no ENDREQUEST", {PCLSUCCESS, PCLRECORD}, true},
        {"ENDREQUEST last", {PCLSUCCESS, PCLENDSTATEMENT, PCLENDREQUEST}, true},
        {"ENDREQUEST alone", {PCLENDREQUEST}, true},
        {"ENDREQUEST before the last parcel", {PCLENDREQUEST, PCLENDSTATEMENT}, false},
        {"two ENDREQUESTs", {PCLENDREQUEST, PCLENDSTATEMENT, PCLENDREQUEST}, false},
        {"ENDREQUEST where a row belongs", {PCLSUCCESS, PCLRECORD, PCLENDREQUEST}, false},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> aParcels;
        // The parcels have no body, so the order of flavors alone decides the outcome.
        for (std::uint16_t u : c.aFlavors)
            aParcels.push_back(makeParcel(u, {}));
        const Bytes msg = makeMessage(kClassResponse, kKindStart, 1, 2, 3, kCharsetUTF8, aParcels);
        auto list = getParcelHeadersFromMessage(msg);
        auto checked = checkMessageParcels(msg);
        ASSERT_EQ(list.has_value(), c.bAccepted) << c.sName;
        ASSERT_EQ(checked.has_value(), c.bAccepted) << c.sName;
        if (c.bAccepted) {
            EXPECT_EQ(list->size(), c.aFlavors.size()) << c.sName;
            // An accepted message holds no error, so the error texts below may be read only for
            // refused ones.
            continue;
        }
        for (const auto* pText : {&list.error().text(), &checked.error().text()})
            EXPECT_NE(pText->find("unexpected response parcel PCLENDREQUEST 12\n"),
                      std::string::npos)
                << c.sName << ": " << *pText;
    }
}

TEST(WireCursor, ReadsBigEndianAndStopsAtTheEnd) {
    // The fields take 1, 2, 4 and 8 bytes, then a 2-byte length with two characters. That is 19 of
    // 20 bytes, leaving the final 9 to test the overrun.
    const Bytes body = bytesOf({1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 'h', 'i', 9});
    ParcelCursor cur(body);
    EXPECT_EQ(cur.consumeByte(), 1);
    EXPECT_EQ(cur.consumeShort(), 2);
    EXPECT_EQ(cur.consumeInt(), 3u);
    EXPECT_EQ(cur.consumeLong(), 4u);
    EXPECT_EQ(cur.deserializeVarchar(), "hi");
    EXPECT_TRUE(cur.ok());
    EXPECT_EQ(cur.remaining(), 1u);
    // A read that does not fit returns 0, consumes nothing and marks the cursor as failed.
    EXPECT_EQ(cur.consumeShort(), 0);  // only one byte left
    EXPECT_FALSE(cur.ok());
    // One byte is still there, but a failed cursor yields 0 for every later read tried here. A
    // caller can therefore read several fields and check ok() once before using them.
    EXPECT_EQ(cur.consumeByte(), 0);  // the overrun mark stays
    EXPECT_EQ(cur.remaining(), 1u);

    // The length claims 200 bytes where one follows. The result is empty rather than the part that
    // is present.
    const Bytes lying = bytesOf({0, 200, 'a'});
    ParcelCursor varchar(lying);
    EXPECT_EQ(varchar.deserializeVarchar(), "");
    EXPECT_FALSE(varchar.ok());

    ParcelCursor skipper(body);
    skipper.skipLong();
    skipper.skipInt();
    skipper.skipShort();
    skipper.skipByte();
    EXPECT_TRUE(skipper.ok());
    // 8 + 4 + 2 + 1 bytes were skipped, which leaves 5, so the request for 6 below fails as a
    // whole.
    EXPECT_EQ(skipper.position(), 15u);
    EXPECT_TRUE(skipper.consumeBytes(6).empty());
    EXPECT_FALSE(skipper.ok());
}

TEST(WireDump, LogonParcelBodyIsMaskedInDumps) {
    const std::string sSecret = "user,Secret!Password";
    const Bytes parcels[] = {
        makeParcel(PCLSUCCESS, {ByteView(bytesOf({1, 2}))}),
        makeParcel(PCLLOGON, {ByteView(reinterpret_cast<const std::uint8_t*>(sSecret.data()),
                                       sSecret.size())}),
        makeParcel(PCLLOGON | 0, {})};
    const Bytes msg = makeMessage(kClassRequest, kKindStart, 1, 2, 3, kCharsetUTF8, parcels);
    const Bytes shown = maskSecretsForDump(msg);
    // The copy keeps its size, so offsets in a dump still match those of the real message.
    ASSERT_EQ(shown.size(), msg.size());
    const std::string sShown(shown.begin(), shown.end());
    EXPECT_EQ(sShown.find("Secret"), std::string::npos);
    // All 20 bytes of the logon body become asterisks, the user name as well as the password.
    EXPECT_NE(sShown.find(std::string(sSecret.size(), '*')), std::string::npos);
    // Everything outside the logon body is unchanged.
    EXPECT_TRUE(std::equal(msg.begin(), msg.begin() + 52 + 6 + 4, shown.begin()));

    // A malformed body is copied as it is, without reading past it.
    Bytes bad = makeMessage(kClassRequest, kKindStart, 1, 2, 3, kCharsetUTF8, {});
    // These bytes are added after the message was built, so its header still announces an empty
    // body. The first parcel gives its length as 0 and the second claims 99 bytes where 5 remain.
    for (int b : {0, 36, 0, 0, 0, 36, 0, 99, 120})
        bad.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(maskSecretsForDump(bad), bad);
}

TEST(WireNames, TablesHaveTheirSizesAndGaps) {
    EXPECT_EQ(FLAVOR.size(), 216u);
    EXPECT_EQ(ACTIVITY.size(), 251u);
    EXPECT_EQ(CONTENT_TYPE.size(), 9u);
    EXPECT_EQ(LAYOUT_TYPE.size(), 6u);
    EXPECT_EQ(MESSAGE_CLASS.size(), 3u);
    EXPECT_EQ(MESSAGE_KIND.size(), 16u);
    // A code without a name is kept as an empty string, so that the index of every other entry
    // stays equal to its code.
    const auto countEmpty = [](auto& t) {
        return std::count(t.begin(), t.end(), std::string_view());
    };
    EXPECT_EQ(countEmpty(FLAVOR), 19);
    EXPECT_EQ(countEmpty(ACTIVITY), 13);
    EXPECT_EQ(countEmpty(CONTENT_TYPE), 1);
    EXPECT_EQ(countEmpty(LAYOUT_TYPE), 1);
    for (int i : {0, 91, 95, 99, 123, 124, 181, 185, 187, 188})
        EXPECT_EQ(FLAVOR[i], "") << i;
    // These are all 13 gaps counted above, whereas the flavor list before it names 10 of 19.
    for (int i : {0, 72, 73, 81, 82, 88, 89, 102, 108, 203, 210, 211, 212})
        EXPECT_EQ(ACTIVITY[i], "") << i;

    EXPECT_EQ(flavorName(1), "PCLREQUEST");
    EXPECT_EQ(flavorName(PCLLOGON), "PCLLOGON");
    // The long-form bit is removed before the lookup, so both forms of a parcel show the same
    // name.
    EXPECT_EQ(flavorName(PCLSTMTSTATUS | 0x8000), "PCLSTMTSTATUS");
    EXPECT_EQ(flavorName(215), "PCLINLINELOBRESPONSE");
    // A gap inside the table and a code past its end both read as unknown; callers never see the
    // empty string.
    EXPECT_EQ(flavorName(95), "unknown");
    EXPECT_EQ(flavorName(300), "unknown");
    EXPECT_EQ(activityType(1), "Select");
    // The trailing space belongs to the stored name, so trimming the table entry would fail here.
    EXPECT_EQ(activityType(234), "Grant Map ");
    EXPECT_EQ(activityType(250), "Execute Function");
    // The table has 251 entries and its last index is 250, which makes this the first code out of
    // range.
    EXPECT_EQ(activityType(251), "unknown");
    EXPECT_EQ(contentType(8), "ParamValue");
    EXPECT_EQ(layoutType(5), "StructContent");
    EXPECT_EQ(layoutType(0), "unknown");
    EXPECT_EQ(MessageKind(13), "Elicit");
    EXPECT_EQ(MessageClass(2), "Response");
}

}  // namespace
}  // namespace quendralsql
