// Reading responses from scripted reply messages: bundles and their
// metadata, rows across messages fetched with Continue, the walk over result
// sets, batch failures, messages result sets and fake result sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "quendralsql/ConParams.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/QuendralRowsResponse.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::hexBytes;

namespace {

Bytes parcel(std::uint16_t uFlavor, const Bytes& body = {}) {
    return makeParcel(uFlavor, {ByteView(body)});
}

Bytes success(std::uint16_t uStatement, std::uint32_t uCount, std::uint16_t uActivity,
              std::uint16_t uWarning = 0, std::string_view sWarning = "") {
    Bytes b;
    appendU16(b, uStatement);
    appendU32(b, uCount);
    appendU16(b, uWarning);
    appendU16(b, 1);
    appendU16(b, uActivity);
    appendU16(b, static_cast<std::uint16_t>(sWarning.size()));
    b.insert(b.end(), sWarning.begin(), sWarning.end());
    return parcel(PCLSUCCESS, b);
}

Bytes failure(std::uint16_t uFlavor, std::uint16_t uStatement, std::uint16_t uCode,
              std::string_view sText) {
    Bytes b;
    appendU16(b, uStatement);
    appendU16(b, 0);
    appendU16(b, uCode);
    appendU16(b, static_cast<std::uint16_t>(sText.size()));
    b.insert(b.end(), sText.begin(), sText.end());
    return parcel(uFlavor, b);
}

Bytes statementStatus(std::uint8_t uStatus, std::uint32_t uStatement) {
    Bytes b{uStatus, 0, 0, 0};
    appendU32(b, uStatement);
    appendU16(b, 1);
    appendU16(b, 1);  // a Select
    appendU64(b, 1);
    appendU32(b, 0);
    appendU32(b, 0);
    return parcel(PCLSTMTSTATUS, b);
}

// DataInfo of one INTEGER column, or one VARCHAR column.
Bytes dataInfoInteger() {
    return parcel(PCLDATAINFO, hexBytes("00 01 01 F1 00 04"));
}
Bytes dataInfoVarchar() {
    return parcel(PCLDATAINFO, hexBytes("00 01 01 C1 00 40"));
}
// PrepInfo of one INTEGER column named k.
Bytes prepInfoInteger() {
    return parcel(PCLPREPINFO,
                  hexBytes("00 00 00 00 00 00 00 00 00 00 00 01 01 F1 00 04 00 00 00 01 6B 00 00 "
                           "00 00"));
}
Bytes intRecord(std::uint32_t n) {
    Bytes b{0};
    appendU32(b, n);
    return parcel(PCLRECORD, b);
}
Bytes textRecord(std::string_view s) {
    Bytes b{0};
    appendU16(b, static_cast<std::uint16_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return parcel(PCLRECORD, b);
}

SharedBytes message(const std::vector<Bytes>& aParcels, std::uint32_t uRequest = 9) {
    return std::make_shared<const std::vector<std::uint8_t>>(
        makeMessage(kClassResponse, kKindStart, 1, 0, uRequest, kCharsetUTF8, aParcels));
}

SharedBytes message(std::initializer_list<Bytes> aParcels, std::uint32_t uRequest = 9) {
    return message(std::vector<Bytes>(aParcels), uRequest);
}

// A reader whose Continue requests are answered from a queue of messages.
struct Script {
    quendralConnection con{std::make_shared<ConParams>()};
    std::deque<SharedBytes> replies;
    std::vector<Bytes> aSentParcels;  // each Continue request's parcels, joined
    ResponseOptions opt;

    ResponseReader reader() {
        opt.uResponseLimit = 2097000;
        return ResponseReader(con, opt, [this](std::span<const Bytes> a) -> Result<SharedBytes> {
            Bytes joined;
            for (const Bytes& p : a)
                joined.insert(joined.end(), p.begin(), p.end());
            aSentParcels.push_back(joined);
            if (replies.empty())
                return fail(Error("no reply scripted"));
            SharedBytes p = replies.front();
            replies.pop_front();
            return p;
        });
    }
};

std::vector<std::uint32_t> readInts(ResponseReader& r) {
    std::vector<std::uint32_t> a;
    std::vector<QuendralValue> row(1);
    for (int i = 0; i < 100; ++i) {
        auto next = r.nextRow(row);
        EXPECT_TRUE(next) << next.error().text();
        if (!next || !*next)
            break;
        a.push_back(getU32(row[0].m_abyValue.span(), 0));
    }
    return a;
}

std::string messageOf(const Error& e) {
    return qsqltest::driverMessage(e.text());
}

}  // namespace

TEST(ResponseReader, SuccessThenEndRequest) {
    Script s;
    ResponseReader r = s.reader();
    ASSERT_TRUE(r.start(message({success(1, 3, 2), parcel(PCLENDREQUEST)}), std::nullopt));
    EXPECT_TRUE(r.freedSpool());
    EXPECT_EQ(r.m_uActivityCount, 3u);
    EXPECT_EQ(r.m_uRequestNumber, 9u);
    EXPECT_FALSE(r.hasNextResultSet());
    EXPECT_EQ(readInts(r), std::vector<std::uint32_t>{});
    auto next = r.nextResultSet();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
    EXPECT_TRUE(s.aSentParcels.empty());
}

TEST(ResponseReader, ParcelSequences) {
    {
        // RESULTSET is passed over, DATAINFO parsed, the cursor on the first RECORD.
        Script s;
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(
            message({success(1, 2, 1), parcel(PCLRESULTSET), dataInfoInteger(), intRecord(5),
                     intRecord(6), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}),
            std::nullopt));
        EXPECT_EQ(r.cursorFlavor(), PCLRECORD);
        EXPECT_EQ(r.columnCount(), 1u);
        EXPECT_EQ(readInts(r), (std::vector<std::uint32_t>{5, 6}));
        EXPECT_EQ(r.cursorFlavor(), PCLENDREQUEST);
        EXPECT_FALSE(r.hasNextResultSet());
    }
    {
        // PREPINFO then DATAINFO: only the PrepInfo parcel is parsed.
        Bytes prep(8, 0);
        appendU16(prep, 0);
        appendU16(prep, 1);
        Bytes entry = hexBytes("01 F1 00 04 00 00 00 01 6E 00 00 00 00");
        prep.insert(prep.end(), entry.begin(), entry.end());
        Script s;
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(message({success(1, 1, 1), parcel(PCLPREPINFO, prep), dataInfoVarchar(),
                                     intRecord(7), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}),
                            std::nullopt));
        EXPECT_EQ(r.metadata().m_asColumnNames, std::vector<std::string>{"n"});
        EXPECT_EQ(r.cursorFlavor(), PCLRECORD);
        EXPECT_EQ(readInts(r), std::vector<std::uint32_t>{7});
    }
    {
        Script s;
        ResponseReader r = s.reader();
        auto st = r.start(message({success(1, 1, 1), parcel(PCLSTATEMENTINFO, {}), intRecord(7)}),
                          std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_EQ(messageOf(st.error()),
                  "The Quendral Database provided unexpected metadata parcel PCLSTATEMENTINFO 169");
    }
    {
        Script s;
        ResponseReader r = s.reader();
        auto st = r.start(message({intRecord(7)}), std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_EQ(messageOf(st.error()),
                  "The Quendral Database provided unexpected response parcel PCLRECORD 10");
    }
    {
        // A bulk-export data session: rows without metadata.
        Script s;
        s.opt.bExportSession = true;
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(message({success(1, 1, 1), intRecord(7), parcel(PCLENDSTATEMENT)}),
                            std::nullopt));
        EXPECT_EQ(r.cursorFlavor(), PCLRECORD);
    }
}

TEST(ResponseReader, RowsContinueInFurtherMessages) {
    for (bool bKeep : {false, true}) {
        Script s;
        s.opt.bKeepResponse = bKeep;
        // The metadata ends the first message; a split row spans the next two.
        Bytes firstPart{0};
        appendU16(firstPart, 5);
        firstPart.push_back('a');
        s.replies.push_back(message({parcel(PCLMULTIPARTRECORD, firstPart)}));
        s.replies.push_back(message({parcel(PCLMULTIPARTRECORD, hexBytes("62 63 64 65")),
                                     parcel(PCLENDMULTIPARTRECORD), textRecord("wxyz"),
                                     parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}));
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(message({success(1, 2, 1), dataInfoVarchar()}), std::nullopt));
        ASSERT_EQ(s.aSentParcels.size(), 1u);
        EXPECT_EQ(qsqltest::spacedHex(s.aSentParcels[0]),
                  bKeep ? "00 9A 00 08 00 1F FF 68" : "00 99 00 08 00 1F FF 68");
        EXPECT_FALSE(r.freedSpool());
        std::vector<QuendralValue> row(1);
        auto next = r.nextRow(row);
        ASSERT_TRUE(next) << next.error().text();
        ASSERT_TRUE(*next);
        EXPECT_EQ(row[0].String(), "abcde");
        EXPECT_EQ(r.cursorFlavor(), PCLENDMULTIPARTRECORD);
        next = r.nextRow(row);
        ASSERT_TRUE(next) << next.error().text();
        ASSERT_TRUE(*next);
        EXPECT_EQ(row[0].String(), "wxyz");
        next = r.nextRow(row);
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next);
        EXPECT_EQ(r.cursorFlavor(), PCLENDREQUEST);
        EXPECT_EQ(s.aSentParcels.size(), 2u);
        EXPECT_EQ(r.freedSpool(), !bKeep);
    }
}

// A statement bundle cut anywhere between messages: after the status, after
// RESULTSET, after the metadata, between PrepInfo and the DataInfo that
// follows it. Each cut is fetched with one Continue and the
// rows read as if the bundle had come whole.
TEST(ResponseReader, BundlesCutBetweenMessages) {
    struct Case {
        const char* name;
        std::vector<Bytes> aFirst;
        std::vector<Bytes> aSecond;
    };
    const Case aCases[] = {
        {"after the status", {success(1, 1, 1)}, {dataInfoInteger(), intRecord(5)}},
        {"after RESULTSET",
         {success(1, 1, 1), parcel(PCLRESULTSET)},
         {dataInfoInteger(), intRecord(5)}},
        {"after the metadata", {success(1, 1, 1), dataInfoInteger()}, {intRecord(5)}},
        {"after PrepInfo",
         {success(1, 1, 1), prepInfoInteger()},
         {dataInfoInteger(), intRecord(5)}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.name);
        Script s;
        std::vector<Bytes> aSecond = c.aSecond;
        aSecond.push_back(parcel(PCLENDSTATEMENT));
        aSecond.push_back(parcel(PCLENDREQUEST));
        s.replies.push_back(std::make_shared<const std::vector<std::uint8_t>>(
            makeMessage(kClassResponse, kKindStart, 1, 0, 9, kCharsetUTF8, aSecond)));
        ResponseReader r = s.reader();
        auto first = std::make_shared<const std::vector<std::uint8_t>>(
            makeMessage(kClassResponse, kKindStart, 1, 0, 9, kCharsetUTF8, c.aFirst));
        ASSERT_TRUE(r.start(first, std::nullopt));
        EXPECT_EQ(r.columnCount(), 1u);
        EXPECT_EQ(readInts(r), std::vector<std::uint32_t>{5});
        EXPECT_EQ(s.aSentParcels.size(), 1u);
        EXPECT_EQ(r.cursorFlavor(), PCLENDREQUEST);
        EXPECT_TRUE(r.freedSpool());
    }
}

TEST(ResponseReader, ContinueRepliesMustHoldParcels) {
    Script s;
    s.replies.push_back(message({}));
    ResponseReader r = s.reader();
    auto st = r.start(message({success(1, 2, 1), dataInfoInteger()}), std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(messageOf(st.error()),
              "The Quendral Database answered a Continue request without any parcel");
}

TEST(ResponseReader, WalkOverStatements) {
    // SELECT; INSERT; SELECT
    Script s;
    ResponseReader r = s.reader();
    ASSERT_TRUE(r.start(message({success(1, 2, 1), dataInfoInteger(), intRecord(1), intRecord(2),
                                 parcel(PCLENDSTATEMENT), success(2, 1, 3), parcel(PCLENDSTATEMENT),
                                 success(3, 1, 1), dataInfoInteger(), intRecord(3),
                                 parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}),
                        std::nullopt));
    std::vector<std::vector<std::uint32_t>> aSets;
    std::vector<std::size_t> aColumns;
    for (int i = 0; i < 10; ++i) {
        aColumns.push_back(r.columnCount());
        aSets.push_back(i == 0 ? std::vector<std::uint32_t>{} : readInts(r));
        if (!r.hasNextResultSet())
            break;
        auto next = r.nextResultSet();
        ASSERT_TRUE(next) << next.error().text();
        if (!*next)
            break;
    }
    // The first result set's rows were skipped unread.
    EXPECT_EQ(aSets, (std::vector<std::vector<std::uint32_t>>{{}, {}, {3}}));
    EXPECT_EQ(aColumns, (std::vector<std::size_t>{1, 0, 1}));
    EXPECT_EQ(r.m_uStatementNumber, 3u);
    EXPECT_TRUE(r.freedSpool());
}

// What the statements did is told from the statements the walk read once it left the first
// message: whole when it read the answer that ended the request, or its end; else what it
// read so far, the rest unknown.
TEST(ResponseReader, WhatTheStatementsDidIsToldPastTheFirstMessage) {
    using E = StatementEffect;
    // SELECT (its rows in the first message); INSERT; COMMIT; then the end of the response
    const Bytes aEnds[] = {failure(PCLFAILURE, 4, 3110, "Transaction ABORTed due to user request."),
                           parcel(PCLENDREQUEST)};
    struct Case {
        const char* sName;
        const Bytes& end;
        int nSteps;  // moves to the next statement
        std::vector<E> aSeen;
        bool bWhole;
    };
    const Case aCases[] = {
        {"read to the failure that ended it", aEnds[0], 3, {E::None, E::Work, E::Commit}, true},
        {"read to its end", aEnds[1], 3, {E::None, E::Work, E::Commit}, true},
        {"read up to the INSERT", aEnds[0], 1, {E::None, E::Work}, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        Script s;
        s.replies.push_back(message({success(2, 1, 2), parcel(PCLENDSTATEMENT), success(3, 0, 90),
                                     parcel(PCLENDSTATEMENT), c.end}));
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(message({success(1, 2, 1), dataInfoInteger(), intRecord(1),
                                     intRecord(2), parcel(PCLENDSTATEMENT)}),
                            std::nullopt));
        for (int i = 0; i < c.nSteps; ++i)
            (void)r.nextResultSet();
        EXPECT_EQ(s.aSentParcels.size(), 1u);
        const StatementsSeen seen = r.statementsSeen();
        EXPECT_EQ(seen.aEffects, c.aSeen);
        EXPECT_EQ(seen.bWhole, c.bWhole);
    }
}

TEST(ResponseReader, WalkEndsAfterAStatementThatEndsTheResponse) {
    // A statement whose bundle is directly followed by ENDREQUEST, in the
    // middle of a walk: the next step must report the end, not repeat it.
    for (const Bytes& status : {success(2, 1, 3), statementStatus(0, 2)}) {
        Script s;
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(message({success(1, 1, 1), dataInfoInteger(), intRecord(1),
                                     parcel(PCLENDSTATEMENT), status, parcel(PCLENDREQUEST)}),
                            std::nullopt));
        int nSets = 1;
        for (int i = 0; i < 10 && r.hasNextResultSet(); ++i) {
            auto next = r.nextResultSet();
            ASSERT_TRUE(next);
            if (!*next)
                break;
            ++nSets;
        }
        EXPECT_EQ(nSets, 2);
        EXPECT_FALSE(r.hasNextResultSet());
        EXPECT_EQ(r.cursorFlavor(), PCLENDREQUEST);
    }
}

TEST(ResponseReader, FailuresAndWarnings) {
    {
        Script s;
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(
            message({failure(PCLERROR, 1, 3514, "no rows"), dataInfoInteger(), intRecord(1)}),
            std::nullopt));
        EXPECT_TRUE(r.freedSpool());
        EXPECT_EQ(r.m_uWarningCode, 3514);
        EXPECT_FALSE(r.hasNextResultSet());
        EXPECT_EQ(readInts(r), std::vector<std::uint32_t>{});
    }
    {
        Script s;
        ResponseReader r = s.reader();
        auto st = r.start(message({failure(PCLFAILURE, 1, 3807, "Object 't' does not exist.")}),
                          Error("elicited upload failed"));
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), 3807);
        EXPECT_THAT(st.error().text(), testing::HasSubstr("elicited upload failed"));
        EXPECT_TRUE(r.freedSpool());
    }
    {
        // A failed statement status stays the result after a good metadata step.
        Script s;
        ResponseReader r = s.reader();
        auto st = r.start(message({statementStatus(1, 1), dataInfoInteger(), intRecord(1)}),
                          std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_EQ(getErrorCode(st.error()), kErrStatementStatus);
    }
    {
        Script s;
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(message({success(1, 1, 1), dataInfoInteger(), parcel(PCLSUCCESS)}),
                            std::nullopt));
        std::vector<QuendralValue> row(1);
        auto next = r.nextRow(row);
        ASSERT_FALSE(next);
        EXPECT_EQ(messageOf(next.error()),
                  "The Quendral Database provided unexpected data parcel PCLSUCCESS 8");
    }
}

TEST(ResponseReader, BatchRowFailures) {
    Script s;
    s.opt.bProcessingBatchRequest = true;
    s.opt.uBatchSegmentStartRow = 100;
    ResponseReader r = s.reader();
    ASSERT_TRUE(r.start(message({success(1, 3, 9), failure(PCLSTMTERROR, 2, 2801, "duplicate"),
                                 success(4, 9, 9), failure(PCLSTMTERROR, 5, 2802, "other"),
                                 statementStatus(0, 6), parcel(PCLENDREQUEST)}),
                        std::nullopt));
    ASSERT_EQ(r.m_batchStatementErrorMap.size(), 2u);
    EXPECT_EQ(r.m_batchStatementErrorMap.at(102).m_uErrorCode, 2801);
    EXPECT_EQ(r.m_batchStatementErrorMap.at(105).m_sErrorMsg, "other");
    EXPECT_EQ(r.m_uStatementNumber, 1u);
    EXPECT_EQ(r.m_uActivityCount, 3u);
}

// A batch reply whose STMTERROR parcels go on in later messages, or begin
// there, is read to its ENDREQUEST: every failed row is recorded and the
// spool is freed.
TEST(ResponseReader, BatchRowFailuresOverSeveralMessages) {
    struct Case {
        const char* sName;
        std::vector<std::vector<Bytes>> aMessages;
    };
    const Bytes e2 = failure(PCLSTMTERROR, 2, 2801, "a");
    const Bytes e3 = failure(PCLSTMTERROR, 3, 2802, "b");
    const Bytes e5 = failure(PCLSTMTERROR, 5, 2803, "c");
    const Bytes end = parcel(PCLENDSTATEMENT);
    const Bytes endReq = parcel(PCLENDREQUEST);
    const Case aCases[] = {
        {"one message", {{success(1, 3, 2), e2, e3, e5, end, endReq}}},
        {"going on later", {{success(1, 3, 2), e2}, {e3}, {e5, end}, {endReq}}},
        {"beginning later", {{success(1, 3, 2)}, {e2, e3}, {e5, end, endReq}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        Script s;
        s.opt.bProcessingBatchRequest = true;
        s.opt.uBatchSegmentStartRow = 100;
        for (std::size_t i = 1; i < c.aMessages.size(); ++i)
            s.replies.push_back(message(c.aMessages[i]));
        ResponseReader r = s.reader();
        auto st = r.start(message(c.aMessages[0]), std::nullopt);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(s.aSentParcels.size(), c.aMessages.size() - 1);
        ASSERT_EQ(r.m_batchStatementErrorMap.size(), 3u);
        EXPECT_EQ(r.m_batchStatementErrorMap.at(102).m_uErrorCode, 2801);
        EXPECT_EQ(r.m_batchStatementErrorMap.at(103).m_uErrorCode, 2802);
        EXPECT_EQ(r.m_batchStatementErrorMap.at(105).m_sErrorMsg, "c");
        EXPECT_EQ(r.m_uActivityCount, 3u);
        EXPECT_TRUE(r.freedSpool());
    }
}

TEST(ResponseReader, BatchRowFailuresBeyondRow65535KeepTheirNumbers) {
    // The statement numbers count within the segment; the keys are batch rows.
    struct Case {
        std::uint32_t uSegmentStart;
        std::uint16_t uStatement;
        std::uint32_t uRow;
    };
    for (const Case& c : {Case{100, 2, 102}, Case{65535, 1, 65536}, Case{69999, 1, 70000},
                          Case{65534, 16383, 81917}}) {
        Script s;
        s.opt.bProcessingBatchRequest = true;
        s.opt.uBatchSegmentStartRow = c.uSegmentStart;
        ResponseReader r = s.reader();
        ASSERT_TRUE(r.start(message({failure(PCLSTMTERROR, c.uStatement, 2801, "duplicate"),
                                     statementStatus(0, 1), parcel(PCLENDREQUEST)}),
                            std::nullopt));
        ASSERT_EQ(r.m_batchStatementErrorMap.size(), 1u);
        EXPECT_EQ(r.m_batchStatementErrorMap.begin()->first, c.uRow);
    }
}

TEST(ResponseReader, MessagesResultSetGoesToTheWarningText) {
    const std::uint16_t uDdl = messagesResultSetRanges().front().uFirst;
    Bytes prep(8, 0);
    appendU16(prep, 0);
    appendU16(prep, 1);
    // VARCHAR(64) named "Warnings", no format, no title.
    const Bytes entry = hexBytes("01 C1 00 40 00 00 00 08");
    prep.insert(prep.end(), entry.begin(), entry.end());
    const std::string_view sTitle = "Warnings";
    prep.insert(prep.end(), sTitle.begin(), sTitle.end());
    appendU16(prep, 0);
    appendU16(prep, 0);
    Script s;
    ResponseReader r = s.reader();
    ASSERT_TRUE(r.start(message({success(1, 0, uDdl, 0, "done"), parcel(PCLPREPINFO, prep),
                                 textRecord("a"), textRecord("  "), textRecord("b "),
                                 parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}),
                        std::nullopt));
    const std::string sBefore = r.m_sWarningMsg;
    ASSERT_TRUE(r.fetchMessagesFromResultSet());
    EXPECT_EQ(r.m_sWarningMsg, sBefore + "\nWarnings\na\nb");
    EXPECT_FALSE(r.hasNextResultSet());
}

TEST(ResponseReader, FakeResultSetsPrecedeEveryStatement) {
    Script s;
    s.opt.bFakeResultSets = true;
    ResponseReader r = s.reader();
    ASSERT_TRUE(
        r.start(message({success(1, 1, 1), dataInfoInteger(), intRecord(1), parcel(PCLENDSTATEMENT),
                         success(2, 1, 3), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}),
                std::nullopt));
    std::vector<int> aFake;
    for (int i = 0; i < 10; ++i) {
        aFake.push_back(r.fakeState());
        if (r.fakeState() == 1)
            r.setFakeState(2);  // the rows object delivers the fake row
        if (!r.hasNextResultSet())
            break;
        auto next = r.nextResultSet();
        ASSERT_TRUE(next);
        if (!*next)
            break;
    }
    EXPECT_EQ(aFake, (std::vector<int>{1, 0, 1, 0}));
}

// The message read to its end is let go before the next one is received (its
// buffer can take the next one): the last row of a message is copied out.
// A Continue that fails leaves nothing to read: every later step fails too,
// the rows never end as if complete.
TEST(ResponseReader, MessageIsLetGoBeforeTheNextOneArrives) {
    // The second Continue fails, or is answered without parcels.
    for (const bool bEmptyReply : {false, true}) {
        SCOPED_TRACE(bEmptyReply ? "empty reply" : "failed receive");
        const std::string sWant =
            bEmptyReply ? "answered a Continue request without any parcel" : "the connection broke";
        quendralConnection con{std::make_shared<ConParams>()};
        ResponseOptions opt;
        opt.uResponseLimit = 2097000;
        auto first = message({success(1, 2, 1), dataInfoInteger(), intRecord(7), intRecord(8)});
        std::weak_ptr<const std::vector<std::uint8_t>> weakFirst = first;
        int nContinues = 0;
        bool bFirstHeldAtContinue = true;
        ResponseReader r(con, opt, [&](std::span<const Bytes>) -> Result<SharedBytes> {
            bFirstHeldAtContinue = !weakFirst.expired();
            if (++nContinues == 1)
                return message({intRecord(9)});
            if (bEmptyReply)
                return message({});
            return fail(Error("the connection broke"));
        });
        ASSERT_TRUE(r.start(std::move(first), std::nullopt));
        std::vector<QuendralValue> row(1);
        auto next = r.nextRow(row);
        ASSERT_TRUE(next && *next);
        EXPECT_EQ(row[0].String(), "7");
        next = r.nextRow(row);
        ASSERT_TRUE(next && *next) << (next ? "" : next.error().text());
        EXPECT_EQ(row[0].String(), "8");
        EXPECT_EQ(nContinues, 1);
        EXPECT_FALSE(bFirstHeldAtContinue);
        for (int i = 0; i < 3; ++i) {
            next = r.nextRow(row);
            ASSERT_FALSE(next);
            EXPECT_NE(next.error().text().find(sWant), std::string::npos) << next.error().text();
            EXPECT_FALSE(r.consumeCurrentResultSet());
        }
        EXPECT_EQ(nContinues, 2);
    }
}

namespace {

// What a reader shows of the response it read: its statement, warning, batch failures,
// spool and fake state, and then its rows as text.
std::string stateOf(ResponseReader& r) {
    std::string s = "req=" + std::to_string(r.m_uRequestNumber) +
                    " stmt=" + std::to_string(r.m_uStatementNumber) +
                    " type=" + std::to_string(r.m_uActivityType) +
                    " count=" + std::to_string(r.m_uActivityCount) +
                    " warning=" + std::to_string(r.m_uWarningCode) + "/" + r.m_sRawWarningMsg +
                    "/" + r.m_sWarningMsg +
                    " batch=" + std::to_string(r.m_batchStatementErrorMap.size()) +
                    " spool=" + std::to_string(static_cast<int>(r.spool())) +
                    " fate=" + std::to_string(static_cast<int>(r.fate())) +
                    " fake=" + std::to_string(r.fakeState()) +
                    " more=" + std::to_string(r.hasNextResultSet()) + " rows=";
    std::vector<QuendralValue> row(r.columnCount());
    for (int i = 0; i < 10; ++i) {
        auto next = r.nextRow(row);
        if (!next) {
            s += "error " + messageOf(next.error());
            break;
        }
        if (!*next)
            break;
        s += row[0].String() + ",";
    }
    return s;
}

}  // namespace

// A reader started again after any response (read or not, failed, broken off, with
// warnings, batch failures or fake result sets) reads the next response as a new reader of
// the same options does. An export session's reader keeps the column description given
// before the request, and decodes with a description given anew.
TEST(ResponseReader, ARestartedReaderReadsTheNextResponseAsANewOne) {
    struct Case {
        const char* pcWhat;
        ResponseOptions opt;
        std::vector<Bytes> aFirst;
        bool bReadFirst;
    };
    ResponseOptions plain;
    ResponseOptions fake;
    fake.bFakeResultSets = true;
    ResponseOptions batch;
    batch.bProcessingBatchRequest = true;
    const std::vector<Bytes> aWarned = {success(1, 3, 1, 7, "careful"), dataInfoInteger(),
                                        intRecord(1), intRecord(2)};
    const Case aCases[] = {
        {"a response broken off while read", plain, aWarned, true},
        {"a response left unread", plain, aWarned, false},
        {"a failure", plain, {failure(PCLFAILURE, 1, 3807, "Object 't' does not exist.")}, false},
        {"fake result sets", fake, aWarned, false},
        {"batch failures",
         batch,
         {success(1, 3, 9), failure(PCLSTMTERROR, 2, 2801, "duplicate"), parcel(PCLENDREQUEST)},
         false},
    };
    // The next response goes on in a further message: the database holds it.
    const std::vector<Bytes> aNext = {success(2, 2, 1), dataInfoVarchar(), textRecord("seven"),
                                      textRecord("eight"), parcel(PCLENDSTATEMENT)};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        Script used;
        used.opt = c.opt;
        ResponseReader r = used.reader();
        (void)r.start(message(c.aFirst, 7), std::nullopt);
        if (c.bReadFirst) {
            EXPECT_THAT(stateOf(r), testing::EndsWith("rows=1,error no reply scripted"));
            r.noteFate(RequestFate::Unanswered);  // as the broken exchange notes it
        }
        r.restart();
        // The next request's options (set as the rows set them before each request).
        r.options() = plain;
        r.options().uResponseLimit = 2097000;
        ASSERT_TRUE(r.start(message(aNext, 11), std::nullopt));
        Script fresh;
        ResponseReader n = fresh.reader();
        ASSERT_TRUE(n.start(message(aNext, 11), std::nullopt));
        EXPECT_EQ(stateOf(r), stateOf(n));
    }
    // A bulk-export data session: the rows come without metadata.
    Script s;
    s.opt.bExportSession = true;
    ResponseReader r = s.reader();
    ASSERT_TRUE(parseDataInfoParcel({}, PCLDATAINFO, dataInfoInteger(), r.metadata()));
    ASSERT_TRUE(r.start(
        message({success(1, 1, 1), intRecord(5), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)},
                7),
        std::nullopt));
    EXPECT_EQ(readInts(r), std::vector<std::uint32_t>{5});
    r.restart();
    ASSERT_TRUE(r.start(
        message({success(1, 1, 1), intRecord(6), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)},
                8),
        std::nullopt));
    EXPECT_EQ(readInts(r), std::vector<std::uint32_t>{6});
    r.restart();
    r.metadata().clear();
    ASSERT_TRUE(parseDataInfoParcel({}, PCLDATAINFO, dataInfoVarchar(), r.metadata()));
    ASSERT_TRUE(r.start(message({success(1, 1, 1), textRecord("six"), parcel(PCLENDSTATEMENT),
                                 parcel(PCLENDREQUEST)},
                                9),
                        std::nullopt));
    EXPECT_THAT(stateOf(r), testing::EndsWith("rows=six,"));
}

namespace {

// The parcels of one row of a VARCHAR column: 'o' one RECORD; 's' a split
// row, MULTIPARTRECORD parts closed by ENDMULTIPARTRECORD; 'r' a split row
// whose first part comes as a RECORD (the indicator byte and the length only).
std::vector<Bytes> rowParcels(char cKind, std::string_view sText) {
    const Bytes record = textRecord(sText);
    const Bytes body(record.begin() + 4, record.end());
    if (cKind == 'o')
        return {record};
    const auto piece = [&](std::size_t uFrom, std::size_t uTo) {
        return Bytes(body.begin() + static_cast<std::ptrdiff_t>(uFrom),
                     body.begin() + static_cast<std::ptrdiff_t>(std::min(uTo, body.size())));
    };
    return {parcel(cKind == 'r' ? PCLRECORD : PCLMULTIPARTRECORD, piece(0, 3)),
            parcel(PCLMULTIPARTRECORD, piece(3, 5)),
            parcel(PCLMULTIPARTRECORD, piece(5, body.size())), parcel(PCLENDMULTIPARTRECORD)};
}

// Reads every row of the VARCHAR column as text; the error ends the list.
std::vector<std::string> readTexts(ResponseReader& r) {
    std::vector<std::string> a;
    std::vector<QuendralValue> row(1);
    for (int i = 0; i < 100; ++i) {
        auto next = r.nextRow(row);
        if (!next) {
            a.push_back("error " + messageOf(next.error()));
            break;
        }
        if (!*next)
            break;
        a.push_back(row[0].String());
    }
    return a;
}

// The rows of the response whose parcels after the status and metadata are
// aRows, then ENDSTATEMENT and ENDREQUEST, and the failure of the step to
// the next result set, as a caller reads them; the messages hold uPerMessage
// parcels each (the first one also the status and metadata).
std::vector<std::string> readResponse(std::vector<Bytes> aRows, std::size_t uPerMessage) {
    aRows.push_back(parcel(PCLENDSTATEMENT));
    aRows.push_back(parcel(PCLENDREQUEST));
    std::vector<std::vector<Bytes>> aMessages(1, {success(1, 1, 1), dataInfoVarchar()});
    for (std::size_t i = 0; i < aRows.size(); ++i) {
        if (i != 0 && i % uPerMessage == 0)
            aMessages.emplace_back();
        aMessages.back().push_back(aRows[i]);
    }
    Script s;
    for (std::size_t i = 1; i < aMessages.size(); ++i)
        s.replies.push_back(message(aMessages[i]));
    ResponseReader r = s.reader();
    auto st = r.start(message(aMessages[0]), std::nullopt);
    if (!st)
        return {"error " + messageOf(st.error())};
    std::vector<std::string> a = readTexts(r);
    if (!a.empty() && a.back().starts_with("error "))
        return a;
    auto next = r.nextResultSet();
    if (!next)
        a.push_back("error " + messageOf(next.error()));
    else if (*next)
        a.push_back("another result set");
    return a;
}

}  // namespace

// Ordinary and split rows in any order, the messages cut anywhere: every row
// comes whole, once, in order.
TEST(ResponseReader, EveryArrangementOfOrdinaryAndSplitRows) {
    for (const std::string_view sArrangement :
         {"os", "oso", "ossos", "sso", "so", "s", "r", "or", "rr", "ros", "sro", "osrsro"}) {
        for (const std::size_t uPerMessage :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
            SCOPED_TRACE(std::string(sArrangement) + ", " + std::to_string(uPerMessage) +
                         " parcels a message");
            std::vector<Bytes> aParcels;
            std::vector<std::string> aWant;
            for (const char c : sArrangement) {
                aWant.push_back("row" + std::to_string(aWant.size() + 1) + std::string(1, c));
                for (Bytes& p : rowParcels(c, aWant.back()))
                    aParcels.push_back(std::move(p));
            }
            EXPECT_EQ(readResponse(aParcels, uPerMessage), aWant);
        }
    }
}

// A damaged reply (a parcel's flavor changed, a record holding more than
// its row) fails with an error at the damage, never ends the rows early nor
// joins a row onto another.
TEST(ResponseReader, RepliesOutOfOrderFailAtTheDamage) {
    const auto damaged = [](std::uint16_t uFlavor, std::string_view sText) {
        Bytes p = textRecord(sText);
        putU16(p, 0, uFlavor);
        return p;
    };
    Bytes twoRows = textRecord("ab");
    const Bytes second = textRecord("cd");
    twoRows.insert(twoRows.end(), second.begin() + 4, second.end());
    putU16(twoRows, 2, static_cast<std::uint16_t>(twoRows.size()));
    const std::string sUnexpectedRecord =
        "error The Quendral Database provided unexpected data "
        "parcel PCLRECORD 10";
    struct Case {
        const char* pcWhat;
        std::vector<Bytes> aRows;
        std::vector<std::string> aWant;
    };
    const Case aCases[] = {
        {"a RECORD became ENDSTATEMENT",
         {textRecord("a"), damaged(PCLENDSTATEMENT, "b"), textRecord("c")},
         {"a", "error The Quendral Database provided unexpected response parcel PCLRECORD 10"}},
        {"a RECORD became MULTIPARTRECORD",
         {textRecord("a"), damaged(PCLMULTIPARTRECORD, "b"), textRecord("c")},
         {"a", sUnexpectedRecord}},
        {"the last RECORD became MULTIPARTRECORD",
         {textRecord("a"), damaged(PCLMULTIPARTRECORD, "b")},
         {"a", "error The Quendral Database provided unexpected data parcel PCLENDSTATEMENT 11"}},
        {"a RECORD after a split row became MULTIPARTRECORD",
         {rowParcels('s', "abcdef")[0], rowParcels('s', "abcdef")[1], rowParcels('s', "abcdef")[2],
          rowParcels('s', "abcdef")[3], damaged(PCLMULTIPARTRECORD, "b"), textRecord("c")},
         {"abcdef", sUnexpectedRecord}},
        {"a RECORD became ENDMULTIPARTRECORD",
         {textRecord("a"), damaged(PCLENDMULTIPARTRECORD, "b"), textRecord("c")},
         {"a",
          "error The Quendral Database provided unexpected data parcel "
          "PCLENDMULTIPARTRECORD 145"}},
        {"two rows in one RECORD",
         {twoRows, textRecord("e")},
         {"error The row is malformed: its 1 columns end after 5 of its 10 bytes"}},
    };
    for (const Case& c : aCases) {
        for (const std::size_t uPerMessage : {std::size_t{1}, std::size_t{100}}) {
            SCOPED_TRACE(std::string(c.pcWhat) + ", " + std::to_string(uPerMessage) +
                         " parcels a message");
            EXPECT_EQ(readResponse(c.aRows, uPerMessage), c.aWant);
        }
    }
}

// An ENDREQUEST that a damaged reply brings where a row, a row's next part or
// the end of the rows belongs, the response cut anywhere into messages: the
// rows before it may come, then the error; the rows after it never, and the
// rows never end with success.
TEST(ResponseReader, AnEndRequestBeforeTheEndOfTheRowsFails) {
    const auto endRequest = [](std::string_view sBody) {
        Bytes p = textRecord(sBody);
        putU16(p, 0, PCLENDREQUEST);
        return p;
    };
    const std::vector<Bytes> split = rowParcels('s', "row2s");
    struct Case {
        const char* pcWhat;
        std::vector<Bytes> aRows;
        std::vector<std::string> aBefore;  // the rows the damage follows
    };
    const Case aCases[] = {
        {"in place of the first row", {endRequest("row1o"), textRecord("row2o")}, {}},
        {"an empty one after the first row",
         {textRecord("row1o"), parcel(PCLENDREQUEST), textRecord("row3o")},
         {"row1o"}},
        {"in place of a row",
         {textRecord("row1o"), endRequest("row2o"), textRecord("row3o")},
         {"row1o"}},
        {"after a split row",
         {textRecord("row1o"), split[0], split[1], split[2], split[3], parcel(PCLENDREQUEST),
          textRecord("row3o")},
         {"row1o", "row2s"}},
        {"between the parts of a split row",
         {textRecord("row1o"), split[0], split[1], parcel(PCLENDREQUEST), split[2], split[3]},
         {"row1o"}},
        {"in place of the last row",
         {textRecord("row1o"), textRecord("row2o"), endRequest("row3o")},
         {"row1o", "row2o"}},
    };
    const std::string sError =
        "error The Quendral Database provided unexpected response parcel PCLENDREQUEST 12";
    for (const Case& c : aCases) {
        for (const std::size_t uPerMessage :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
            SCOPED_TRACE(std::string(c.pcWhat) + ", " + std::to_string(uPerMessage) +
                         " parcels a message");
            const std::vector<std::string> aGot = readResponse(c.aRows, uPerMessage);
            ASSERT_FALSE(aGot.empty());
            EXPECT_EQ(aGot.back(), sError);
            ASSERT_LE(aGot.size() - 1, c.aBefore.size());
            EXPECT_TRUE(std::equal(aGot.begin(), aGot.end() - 1, c.aBefore.begin()));
        }
    }
}

// An ENDREQUEST after a statement's status or its end closes the response,
// also alone in the last message.
TEST(ResponseReader, AnEndRequestAfterTheStatementEndsTheResponse) {
    for (const std::size_t uPerMessage : {std::size_t{1}, std::size_t{100}}) {
        SCOPED_TRACE(std::to_string(uPerMessage) + " parcels a message");
        EXPECT_EQ(readResponse({textRecord("row1o")}, uPerMessage),
                  std::vector<std::string>{"row1o"});
        EXPECT_EQ(readResponse({}, uPerMessage), std::vector<std::string>{});
    }
    Script s;
    s.replies.push_back(message({parcel(PCLENDREQUEST)}));
    ResponseReader r = s.reader();
    ASSERT_TRUE(r.start(message({success(1, 0, 1)}), std::nullopt));
    EXPECT_EQ(r.cursorFlavor(), PCLENDREQUEST);
    EXPECT_FALSE(r.hasNextResultSet());
    EXPECT_TRUE(r.freedSpool());
}

// What the database holds of a response follows from the replies read and from what became
// of the request: a request that went unanswered leaves nothing a close could cancel, but a
// response that a reply or the driver ended first keeps that end (a close reads the outcome
// of the later statements that an ended response holds). A restarted reader forgets both.
TEST(ResponseReader, AnUnansweredRequestLosesOnlyAResponseNothingEnded) {
    const std::vector<Bytes> aHeld = {success(1, 2, 1), dataInfoInteger(), intRecord(1)};
    struct Case {
        const char* pcWhat;
        std::vector<Bytes> aReply;  // none: no reply read
        std::function<void(ResponseReader&)> fnStep;
        SpoolState answered;    // what the database holds while the request is answered
        SpoolState unanswered;  // once it went unanswered
    };
    const Case aCases[] = {
        {"no reply read", {}, {}, SpoolState::NoRequest, SpoolState::Lost},
        {"held", aHeld, {}, SpoolState::Held, SpoolState::Lost},
        {"a continue answered in the clear", aHeld,
         [](ResponseReader& r) { r.noteContinueUnanswered(); }, SpoolState::MaybeHeld,
         SpoolState::Lost},
        {"ended by its end of request",
         {success(1, 2, 1), parcel(PCLENDREQUEST)},
         {},
         SpoolState::EndedByDatabase,
         SpoolState::EndedByDatabase},
        {"ended by a failure",
         {failure(PCLFAILURE, 1, 3807, "Object 't' does not exist.")},
         {},
         SpoolState::EndedByDatabase,
         SpoolState::EndedByDatabase},
        {"stopped by the abort",
         {},
         [](ResponseReader& r) { r.noteEnd(SpoolState::EndedByAbort); },
         SpoolState::EndedByAbort,
         SpoolState::EndedByAbort},
        {"let go by the driver", aHeld, [](ResponseReader& r) { r.noteEnd(SpoolState::Released); },
         SpoolState::Released, SpoolState::Released},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        Script s;
        ResponseReader r = s.reader();
        EXPECT_EQ(r.fate(), RequestFate::NothingSent);
        if (!c.aReply.empty())
            (void)r.start(message(c.aReply), std::nullopt);
        if (c.fnStep)
            c.fnStep(r);
        r.noteFate(RequestFate::Answered);
        EXPECT_EQ(r.spool(), c.answered);
        r.noteFate(RequestFate::Unanswered);
        EXPECT_EQ(r.spool(), c.unanswered);
        EXPECT_TRUE(r.freedSpool());
        // A lost response stays let go whatever the driver notes after.
        r.noteEnd(SpoolState::Released);
        EXPECT_TRUE(r.freedSpool());
        r.restart();
        EXPECT_EQ(r.fate(), RequestFate::NothingSent);
        EXPECT_EQ(r.spool(), SpoolState::NoRequest);
        EXPECT_TRUE(s.aSentParcels.empty());
    }
}
