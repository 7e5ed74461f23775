// Batch segments, the failures of a segment and the texts of failed rows.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "quendralsql/QuendralRowsBatchSegments.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::driverMessage;
using qsqltest::firstLine;

namespace {

std::vector<QuendralRow> integerRows(std::size_t n) {
    return std::vector<QuendralRow>(n, QuendralRow{NewQuendralValueInteger(1)});
}

// An INTEGER row's data parcel: 4 header + 1 indicator + 4 value bytes.
constexpr std::uint64_t kIntegerRow = 9;

}  // namespace

TEST(BatchSegments, Boundaries) {
    struct Case {
        const char* sWhat;
        std::size_t uRows;
        std::uint64_t uBudget;
        bool bUseLOB;
        std::vector<std::uint32_t> aBoundaries;
    };
    const std::vector<Case> aCases = {
        {"40,000 small rows", 40000, 1'000'000, false, {0, 16383, 32766, 40000}},
        {"exactly 16,383 rows", 16383, 1'000'000, false, {0, 16383}},
        {"one row", 1, 100, false, {0, 1}},
        {"no rows", 0, 100, false, {0}},
        {"two rows fill the budget", 5, 2 * kIntegerRow, false, {0, 2, 4, 5}},
        {"one byte short of two rows", 3, 2 * kIntegerRow - 1, false, {0, 1, 2, 3}},
        {"LOB mode counts the end parcels", 4, 2 * kIntegerRow, true, {0, 1, 2, 3, 4}},
        {"budget cut before the row limit", 20000, 10000 * kIntegerRow, false, {0, 10000, 20000}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        const auto aRows = integerRows(c.uRows);
        auto r = calculateBatchSegmentSizes({}, aRows, c.uBudget, c.bUseLOB);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.aBoundaries);
    }
}

TEST(BatchSegments, EncodedSizeCountsPrefixesIndicatorsAndHeaders) {
    // 8 VARCHAR values of 1 byte: 1 indicator byte and 8 x (2 + 1) value bytes.
    const QuendralRow row(8, NewQuendralValueVarchar("x"));
    EXPECT_EQ(dataParcelLength(false, row), 4u + 1 + 24);
    EXPECT_EQ(dataParcelLength(false, row), composeDataParcel(false, row).size());
    EXPECT_EQ(dataParcelLength(true, row), composeDataParcel(true, row).size() + 4);
    const QuendralRow mixed = {NewQuendralNullChar(7), NewQuendralNullVarchar(),
                               NewQuendralValueVarchar(std::string(70000, 'a')),
                               NewQuendralValueDecimal(std::vector<std::uint8_t>{1, 2}, 1)};
    EXPECT_EQ(dataParcelLength(false, mixed), composeDataParcel(false, mixed).size());

    // Value bytes alone would put both rows into one segment of 2 x 1,000
    // bytes; with their prefixes and headers they do not fit 2,000 bytes.
    const std::vector<QuendralRow> aRows(
        2, QuendralRow{NewQuendralValueVarchar(std::string(1000, 'v'))});
    auto r = calculateBatchSegmentSizes({}, aRows, 2000, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(BatchSegments, ARowLargerThanTheBudgetIsRefused) {
    std::vector<QuendralRow> aRows = integerRows(3);
    aRows[2] = {NewQuendralValueVarchar(std::string(500, 'x'))};
    auto r = calculateBatchSegmentSizes({}, aRows, 100, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(driverMessage(r.error().text()),
              "Batch row 3 needs 507 bytes, more than the 100 bytes a request has for its rows");
}

TEST(BatchSegments, Budget) {
    const std::vector<Bytes> aOther = {Bytes(25), Bytes(10)};
    EXPECT_EQ(batchSegmentBudget(1000, aOther), 965u);
    EXPECT_EQ(batchSegmentBudget(30, aOther), 0u);
}

TEST(BatchErrors, ErrorTextsOf528And529) {
    ErrorOrigin origin{42, ""};
    BatchErrorMap map;
    map[102] = {2801, "Duplicate unique prime key error."};
    const MaybeError base = Error("segment failed");
    markBatchRows(map, 101, 103);
    const MaybeError err = batchFailedError(origin, false, map, 200, base, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(getErrorCode(err), 528);
    EXPECT_EQ(driverMessage(err->text()),
              "[Error 528] A failure occurred while executing rows 101 through 103 of a batch "
              "request. Details of the failure can be found in the error string that is "
              "accessible using the escape functions {fn quendral_nativesql}{fn "
              "quendral_get_errors}.");
    EXPECT_NE(err->text().find("\nCaused by segment failed"), std::string::npos);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(101).m_uErrorCode, 529);
    EXPECT_EQ(map.at(101).m_sErrorMsg,
              "An failure occurred while executing a batch request. The statement 101 was not "
              "executed.");
    EXPECT_EQ(map.at(102).m_uErrorCode, 2801);

    const std::vector<std::string> aTexts = batchErrorTexts(origin, map, 200);
    ASSERT_EQ(aTexts.size(), 3u);
    EXPECT_EQ(firstLine(aTexts[0]).substr(firstLine(aTexts[0]).find("[Session")),
              "[Session 42] [Quendral SQL Driver] [Error 529] Batch request failed to execute 3 "
              "of 200 batched statements. Batched statement 101 failed to execute because of "
              "Quendral SQL Driver error 529, An failure occurred while executing a batch "
              "request. The statement 101 was not executed.");
    EXPECT_EQ(firstLine(aTexts[1]).substr(firstLine(aTexts[1]).find("[Session")),
              "[Session 42] [Quendral Database] [Error 2801] Batch request failed to execute 3 of "
              "200 batched statements. Batched statement 102 failed to execute because of "
              "Quendral Database error 2801, Duplicate unique prime key error.");

    // Try mode: the rows are marked, no error is returned.
    BatchErrorMap mapTry;
    markBatchRows(mapTry, 1, 2);
    EXPECT_FALSE(batchFailedError(origin, true, mapTry, 2, base, true));
    EXPECT_EQ(mapTry.size(), 2u);
}

TEST(BatchErrors, RowsBeyond65535KeepTheirNumbers) {
    BatchErrorMap map;
    map[70000] = {2801, "dup"};
    markBatchRows(map, 69999, 70000);
    ASSERT_TRUE(batchFailedError({}, false, map, 70000, std::nullopt, true));
    const auto aTexts = batchErrorTexts({}, map, 70000);
    ASSERT_EQ(aTexts.size(), 2u);
    EXPECT_NE(aTexts[0].find("Batched statement 69999 failed"), std::string::npos);
    EXPECT_NE(aTexts[1].find("Batched statement 70000 failed to execute because of Quendral "
                             "Database error 2801, dup"),
              std::string::npos);
    // Entries outside 1..n are not reported.
    map[0] = {1, "x"};
    EXPECT_EQ(batchErrorTexts({}, map, 69999).size(), 1u);
}

// Rows that failed on their own while their segment succeeded (statement
// independence) still fail the batch: 528 over the first to the last such
// row, caused by the first row's database error; none in try mode.
TEST(BatchErrors, RowsFailingOnTheirOwnFailTheBatch) {
    BatchErrorMap map;
    map[5] = {2801, "dup"};
    map[70000] = {2802, "other"};
    map[70003] = {3604, "null"};
    struct Case {
        std::uint32_t uFirst, uLast;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
    };
    const Case aCases[] = {
        {1, 4, std::nullopt},
        {1, 5, {{5, 5}}},
        {6, 69999, std::nullopt},
        {65533, 70000, {{70000, 70000}}},
        {65533, 80000, {{70000, 70003}}},
    };
    for (const Case& c : aCases) {
        const auto got = rowsFailedInSegment(map, c.uFirst, c.uLast);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.uFirst << ".." << c.uLast;
        if (got) {
            EXPECT_EQ(got->uFirstRow, c.expected->first);
            EXPECT_EQ(got->uLastRow, c.expected->second);
        }
    }
    const MaybeError err = independentRowsError({}, false, {70000, 70003}, map);
    ASSERT_TRUE(err);
    EXPECT_EQ(getErrorCode(err), 528);
    EXPECT_NE(err->text().find("[Error 528] A failure occurred while executing rows 70000 through "
                               "70003 of a batch request."),
              std::string::npos);
    EXPECT_NE(err->text().find("\nCaused by "), std::string::npos);
    EXPECT_NE(err->text().find("[Error 2802] other"), std::string::npos) << err->text();
    EXPECT_EQ(map.size(), 3u);  // no row is marked as not executed
    EXPECT_FALSE(independentRowsError({}, true, {70000, 70003}, map));
}

TEST(BatchErrors, WhatAFailedSegmentCosts) {
    struct Case {
        const char* sWhat;
        BatchState st;
        SegmentFailure expected;
    };
    // Segment 2 of 4 holds rows 101..200 of 400. A request that brought no
    // answer leaves its rows, and the rows before them that the failure
    // reports, of unknown outcome; one that never went out costs the rows from
    // it on.
    const std::vector<Case> aCases = {
        {"no automatic commit outside ANSI mode", {false, false, false, false, RequestFate::Answered}, {1, 400, true, 0, true}},
        {"automatic commit goes on", {false, false, false, true, RequestFate::Answered}, {101, 200, false}},
        {"ANSI mode goes on", {false, false, true, false, RequestFate::Answered}, {101, 200, false}},
        {"interrupted", {true, false, false, true, RequestFate::Answered}, {101, 400, true}},
        {"abort sent", {false, true, true, false, RequestFate::Answered}, {101, 400, true}},
        {"interrupted with abort in ANSI mode", {true, true, true, false, RequestFate::Answered}, {1, 400, true, 0, true}},
        {"lost with automatic commit", {false, false, false, true, RequestFate::Unanswered}, {101, 200, false, 200}},
        {"lost after an abort", {true, true, false, true, RequestFate::Unanswered}, {101, 400, true, 200}},
        {"lost in a transaction", {true, true, true, false, RequestFate::Unanswered}, {1, 400, true, 200, true}},
        // The session is gone with its transaction open: the rows before went with it.
        {"session gone in a transaction", {true, true, true, false, RequestFate::Unanswered, true}, {101, 400, true, 200, true}},
        {"session gone in an ANSI transaction", {false, false, true, false, RequestFate::Unanswered, true}, {101, 400, true, 200, true}},
        {"session gone in a transaction outside ANSI mode", {false, false, false, false, RequestFate::Unanswered, true}, {101, 400, true, 200, true}},
        {"session gone before the segment went", {true, false, true, false, RequestFate::NothingSent, true}, {101, 400, true, 0, true}},
        {"session gone with automatic commit", {false, false, true, true, RequestFate::Unanswered, true}, {101, 200, false, 200}},
        // Nothing reached the database: the rows before stay as they were, also in a
        // transaction.
        {"never sent", {true, false, false, false, RequestFate::NothingSent}, {101, 400, true}},
        {"never sent, ANSI mode", {true, false, true, false, RequestFate::NothingSent}, {101, 400, true}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        const SegmentFailure f = batchSegmentFailure(c.st, 100, 200, 400);
        EXPECT_EQ(f.uFirstRow, c.expected.uFirstRow);
        EXPECT_EQ(f.uLastRow, c.expected.uLastRow);
        EXPECT_EQ(f.bStop, c.expected.bStop);
        EXPECT_EQ(f.uUnknownThrough, c.expected.uUnknownThrough);
        EXPECT_EQ(f.bTransactionGone, c.expected.bTransactionGone);
    }
    // Segment 2 (rows 101..200) was answered and an abort went out meanwhile:
    // the rows from 201 on were never sent; with automatic commit rows 1..200
    // are committed, without it the abort may have undone their transaction.
    const SegmentFailure a = batchAbortAfterSegment(true, 200, 400);
    EXPECT_EQ(a.uFirstRow, 201u);
    EXPECT_EQ(a.uUnknownThrough, 0u);
    const SegmentFailure b = batchAbortAfterSegment(false, 200, 400);
    EXPECT_EQ(b.uFirstRow, 1u);
    EXPECT_EQ(b.uLastRow, 400u);
    EXPECT_EQ(b.uUnknownThrough, 200u);
}

// Rows of unknown outcome are told apart from rows that were not executed,
// in the map and in the error list; a row's own database failure stays what
// it is, and the count of rows that failed to execute leaves them out.
TEST(BatchErrors, RowsOfUnknownOutcome) {
    ErrorOrigin origin{42, ""};
    BatchErrorMap map;
    map[2] = {2801, "Duplicate unique prime key error."};
    markBatchRows(map, 1, 5, 3);
    const MaybeError err = batchFailedError(origin, false, map, 5, Error("interrupted"), true);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("[Error 528] A failure occurred while executing rows 1 through 5 "),
              std::string::npos);
    ASSERT_EQ(map.size(), 5u);
    struct Row {
        std::uint32_t uRow;
        std::uint16_t uCode;
        const char* sListText;  // from "[Session" on, the first line
    };
    const Row aRows[] = {
        {1, 570,
         "[Session 42] [Quendral SQL Driver] [Error 570] Batch request cannot tell whether batched "
         "statement 1 of 5 batched statements was executed because of Quendral SQL Driver error "
         "570, A failure occurred while executing a batch request. Whether the statement 1 was "
         "executed is unknown."},
        {2, 2801,
         "[Session 42] [Quendral Database] [Error 2801] Batch request failed to execute 3 of 5 "
         "batched statements. Batched statement 2 failed to execute because of Quendral Database "
         "error 2801, Duplicate unique prime key error."},
        {3, 570, nullptr},
        {4, 529,
         "[Session 42] [Quendral SQL Driver] [Error 529] Batch request failed to execute 3 of 5 "
         "batched statements. Batched statement 4 failed to execute because of Quendral SQL "
         "Driver error 529, An failure occurred while executing a batch request. The statement 4 "
         "was not executed."},
        {5, 529, nullptr},
    };
    const std::vector<std::string> aTexts = batchErrorTexts(origin, map, 5);
    ASSERT_EQ(aTexts.size(), 5u);
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.uRow);
        EXPECT_EQ(map.at(r.uRow).m_uErrorCode, r.uCode);
        const std::string sLine = firstLine(aTexts[r.uRow - 1]);
        if (r.sListText) {
            EXPECT_EQ(sLine.substr(sLine.find("[Session")), r.sListText);
        }
    }
}

namespace {

// The entries of rows 1..n as runs of one code: "1-4130:570 4131-6000:529".
std::string runsOf(const BatchErrorMap& map, std::uint32_t n) {
    std::string s;
    std::uint32_t uFirst = 0, uLast = 0, uCode = 0;
    const auto flush = [&] {
        if (uFirst == 0)
            return;
        if (!s.empty())
            s += ' ';
        s += std::to_string(uFirst) +
             (uLast == uFirst ? std::string() : "-" + std::to_string(uLast)) + ":" +
             std::to_string(uCode);
    };
    for (const auto& [uRow, e] : map) {
        if (uRow < 1 || uRow > n)
            continue;
        if (uFirst != 0 && uRow == uLast + 1 && e.m_uErrorCode == uCode) {
            uLast = uRow;
            continue;
        }
        flush();
        uFirst = uLast = uRow;
        uCode = e.m_uErrorCode;
    }
    flush();
    return s;
}

// One step of a batch as its loop takes it: a segment [uStart, uEnd) answered (its rows
// in aFailing failed on their own with uCode), sent without waiting for its answer, failed
// (st), or answered while an abort went out (bCommit).
struct Step {
    enum Kind { kAnswered, kSent, kFailed, kAbortAfter } kind;
    std::uint32_t uStart, uEnd;
    BatchState st{};
    std::vector<std::uint32_t> aFailing{};
    std::uint16_t uCode = 2801;
};

}  // namespace

// What the batch loop keeps of each segment gives each row its outcome, and the 528 runs
// from the first row that failed, or whose fate is not known, to the last: no row before
// it is one the driver cannot know ran. Rows of segments sent without waiting for their
// answers are of unknown outcome once the batch fails; the rows that failed on their own
// in earlier segments open the range; a failed segment that lets the batch go on does not
// hide the rows that fail after it; a session lost with its transaction open took the rows
// before the segment with it.
TEST(BatchErrors, EachRowsOutcomeAndThe528Range) {
    const BatchState kInterrupted{.bInterrupted = true, .bCommitRequest = true};
    const BatchState kInterruptedInTransaction{.bInterrupted = true};
    const BatchState kAborted{.bInterrupted = true, .bAbortSent = true, .bCommitRequest = true};
    const BatchState kLost{
        .bInterrupted = true, .bAbortSent = true, .bCommitRequest = true, .fate = RequestFate::Unanswered};
    const BatchState kLostInTransaction{
        .bInterrupted = true, .bAbortSent = true, .fate = RequestFate::Unanswered};
    const BatchState kLostInAnsiTransaction{
        .bAnsiMode = true, .fate = RequestFate::Unanswered, .bSessionGone = true};
    const BatchState kRefused{.bCommitRequest = true};
    struct Case {
        const char* sWhat;
        std::uint32_t n;
        std::vector<Step> aSteps;
        const char* sRange;  // "first through last" of the 528; empty: no error
        const char* sRuns;   // runsOf the map afterwards
        const char* sCause;  // a text of the 528's cause
    };
    const std::vector<Case> aCases = {
        {"send-only, a cancel cuts the third segment's write",
         6000,
         {{Step::kSent, 0, 2065},
          {Step::kSent, 2065, 4130},
          {Step::kFailed, 4130, 6000, kInterrupted}},
         "1 through 6000",
         "1-4130:570 4131-6000:529",
         "segment 3"},
        {"the same in a transaction",
         6000,
         {{Step::kSent, 0, 2065},
          {Step::kSent, 2065, 4130},
          {Step::kFailed, 4130, 6000, kInterruptedInTransaction}},
         "1 through 6000",
         "1-4130:570 4131-6000:529",
         "segment 3"},
        {"rows that failed on their own, then a cancel stops segment 3",
         1500,
         {{Step::kAnswered, 0, 484, {}, {100, 101, 102}, 3807},
          {Step::kAnswered, 484, 968},
          {Step::kFailed, 968, 1500, kAborted}},
         "100 through 1500",
         "100-102:3807 969-1500:529",
         "segment 3"},
        {"a refused segment lets the batch go on; a later row fails on its own",
         300,
         {{Step::kFailed, 0, 100, kRefused, {50}},
          {Step::kAnswered, 100, 200},
          {Step::kAnswered, 200, 300, {}, {250}}},
         "1 through 250",
         "1-49:529 50:2801 51-100:529 250:2801",
         "segment 1"},
        {"every segment ran, rows failed on their own",
         300,
         {{Step::kAnswered, 0, 100, {}, {7}},
          {Step::kAnswered, 100, 200},
          {Step::kAnswered, 200, 300, {}, {290}, 3604}},
         "7 through 290",
         "7:2801 290:3604",
         "[Error 2801] refused row"},
        {"a segment's answer never came",
         400,
         {{Step::kAnswered, 0, 150}, {Step::kFailed, 150, 300, kLost}},
         "151 through 400",
         "151-300:570 301-400:529",
         "segment 2"},
        {"a segment's answer never came, in a transaction",
         400,
         {{Step::kAnswered, 0, 150}, {Step::kFailed, 150, 300, kLostInTransaction}},
         "1 through 400",
         "1-300:570 301-400:529",
         "segment 2"},
        {"the session was lost in segment 2 of an ANSI transaction, nothing interrupted",
         400,
         {{Step::kAnswered, 0, 150}, {Step::kFailed, 150, 300, kLostInAnsiTransaction}},
         "1 through 400",
         "1-150:529 151-300:570 301-400:529",
         "segment 2"},
        {"an abort after a good segment, in a transaction",
         400,
         {{Step::kAnswered, 0, 150}, {Step::kAbortAfter, 150, 300}},
         "1 through 400",
         "1-300:570 301-400:529",
         "the interruption"},
        {"every row ran",
         400,
         {{Step::kAnswered, 0, 150}, {Step::kAnswered, 150, 400}},
         "",
         "",
         ""},
        {"send-only, every segment went",
         400,
         {{Step::kSent, 0, 150}, {Step::kSent, 150, 400}},
         "",
         "",
         ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        BatchErrorMap map;
        BatchOutcome outcome(map, c.n);
        for (std::size_t i = 0; i < c.aSteps.size(); ++i) {
            const Step& step = c.aSteps[i];
            // The answer's STMTERROR or FAILURE rows are entered as it is read.
            for (std::uint32_t uRow : step.aFailing)
                map[uRow] = {step.uCode, "refused row"};
            const Error err("segment " + std::to_string(i + 1));
            switch (step.kind) {
                case Step::kAnswered:
                    break;
                case Step::kSent:
                    outcome.sentUnanswered(step.uStart, step.uEnd);
                    break;
                case Step::kFailed:
                    outcome.segmentFailed(step.st, step.uStart, step.uEnd, err);
                    break;
                case Step::kAbortAfter:
                    outcome.abortedAfterSegment(false, step.uEnd, Error("the interruption"));
                    break;
            }
        }
        const MaybeError e = outcome.finish({}, false, true);
        EXPECT_EQ(runsOf(map, c.n), c.sRuns);
        if (*c.sRange == 0) {
            EXPECT_FALSE(e) << e->text();
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(driverMessage(e->text()),
                  std::string("[Error 528] A failure occurred while executing rows ") + c.sRange +
                      " of a batch request. Details of the failure can be found in the error "
                      "string that is accessible using the escape functions {fn "
                      "quendral_nativesql}{fn quendral_get_errors}.");
        const std::size_t uCause = e->text().find("\nCaused by ");
        ASSERT_NE(uCause, std::string::npos) << e->text();
        EXPECT_NE(e->text().find(c.sCause, uCause), std::string::npos) << e->text();
    }
}

// Every failed segment's error is the 528's cause, in order.
TEST(BatchErrors, TheCauseHoldsEveryFailedSegment) {
    BatchErrorMap map;
    BatchOutcome outcome(map, 300);
    outcome.segmentFailed({.bCommitRequest = true}, 0, 100, Error("first refused"));
    outcome.segmentFailed({.bInterrupted = true, .bCommitRequest = true}, 200, 300,
                          Error("then cancelled"));
    const MaybeError e = outcome.finish({}, false, true);
    ASSERT_TRUE(e);
    const std::string& s = e->text();
    EXPECT_NE(s.find("rows 1 through 300 of a batch request"), std::string::npos) << s;
    const std::size_t uFirst = s.find("\nCaused by first refused");
    ASSERT_NE(uFirst, std::string::npos) << s;
    EXPECT_NE(s.find("\nFollowed by then cancelled", uFirst), std::string::npos) << s;
    EXPECT_EQ(runsOf(map, 300), "1-100:529 201-300:529");
}

// A batch whose transaction is rolled back after it: every row it called executed becomes
// not executed, rows that failed or are of unknown outcome keep their entry, and the
// rollback follows the batch's own cause (a segment's error, or the first row that failed
// on its own); a batch that had failed nothing answers again over all its rows.
TEST(BatchErrors, ARollbackAfterTheBatchLeavesNoRowExecuted) {
    struct Case {
        const char* sWhat;
        bool bSegmentFailed;  // rows 101-200 failed as a segment, else row 5 on its own
        bool bUnanswered;     // rows 201-300 were sent without their answer
        const char* sRuns;
        const char* sCause;
    };
    const Case aCases[] = {
        {"a row failed on its own", false, false, "1-4:529 5:2801 6-300:529", "refused row"},
        {"a segment failed", true, false, "1-100:529 101-200:2631 201-300:529", "segment"},
        {"rows sent unanswered", false, true, "1-4:529 5:2801 6-200:529 201-300:570",
         "refused row"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        BatchErrorMap map;
        BatchOutcome outcome(map, 300);
        if (c.bSegmentFailed) {
            for (std::uint32_t u = 101; u <= 200; ++u)
                map[u] = {2631, "refused segment"};
            outcome.segmentFailed({.bAnsiMode = true, .bCommitRequest = true}, 100, 200,
                                  Error("segment"));
        } else {
            map[5] = {2801, "refused row"};
        }
        if (c.bUnanswered)
            outcome.sentUnanswered(200, 300);
        ASSERT_TRUE(outcome.finish({}, false, true));
        outcome.uncommitted({}, Error("rolled back"), false);
        const MaybeError e = outcome.finish({}, false, true);
        EXPECT_EQ(runsOf(map, 300), c.sRuns);
        ASSERT_TRUE(e);
        const std::string& s = e->text();
        EXPECT_NE(s.find("rows 1 through 300 of a batch request"), std::string::npos) << s;
        const std::size_t uCause = s.find("\nCaused by ");
        ASSERT_NE(uCause, std::string::npos) << s;
        EXPECT_NE(s.find(c.sCause, uCause), std::string::npos) << s;
        EXPECT_NE(s.find("\nFollowed by rolled back", uCause), std::string::npos) << s;
    }
}

// Once the session is closed the list cannot be read: the 528 goes on to say what became
// of every row, also in try mode, where a readable list takes the error's place.
TEST(BatchErrors, AClosedSessionsErrorNamesEachRowsOutcome) {
    struct Case {
        const char* sWhat;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> aEntries;
        std::uint32_t n;
        const char* sOutcomes;
    };
    const std::vector<Case> aCases = {
        {"one row of each",
         {{2, 2801}, {3, 570}, {4, 529}},
         5,
         "row 2 failed with Quendral Database error 2801; whether row 3 was executed is unknown "
         "(Quendral SQL Driver error 570); row 4 was not executed (Quendral SQL Driver error "
         "529); every other row was executed"},
        {"runs, by the order of their first rows",
         {{1, 570},
          {2, 570},
          {3, 3807},
          {4, 570},
          {5, 3807},
          {6, 3807},
          {7, 529},
          {8, 529},
          {9, 2801}},
         9,
         "whether rows 1 through 2, 4 were executed is unknown (Quendral SQL Driver error 570); "
         "rows 3, 5 through 6 failed with Quendral Database error 3807; rows 7 through 8 were not "
         "executed (Quendral SQL Driver error 529); row 9 failed with Quendral Database error "
         "2801"},
        {"rows beyond the batch are not its own",
         {{0, 529}, {70000, 529}, {70001, 529}},
         70001,
         "rows 70000 through 70001 were not executed (Quendral SQL Driver error 529); every other "
         "row was executed"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        BatchErrorMap map;
        for (const auto& [uRow, uCode] : c.aEntries)
            map[uRow] = {uCode, "m"};
        EXPECT_EQ(batchRowOutcomes(map, c.n), c.sOutcomes);
        for (const bool bTry : {false, true}) {
            const MaybeError e = batchFailedError({}, bTry, map, c.n, Error("cut"), false);
            ASSERT_TRUE(e);
            const std::string sMessage = driverMessage(e->text());
            EXPECT_NE(sMessage.find("{fn quendral_nativesql}{fn quendral_get_errors}. The "
                                    "connection is closed, so that error string cannot be read: " +
                                    std::string(c.sOutcomes) + "."),
                      std::string::npos)
                << sMessage;
            EXPECT_NE(e->text().find("\nCaused by cut"), std::string::npos);
            EXPECT_EQ(static_cast<bool>(batchFailedError({}, bTry, map, c.n, Error("cut"), true)),
                      !bTry);
        }
    }
}

TEST(FileImportErrors, Texts) {
    struct Case {
        ImportFailure failure;
        const char* sMessage;
    };
    const std::vector<Case> aCases = {
        {ImportFailure::StoppedBeforeSegment,
         "[Error 528] A failure occurred while executing row 11 of a batch request and the "
         "remaining batch request failed."},
        {ImportFailure::EntireBatch,
         "[Error 528] A failure occurred while executing rows 11 through 20 and the entire batch "
         "request failed."},
        {ImportFailure::RemainingRows,
         "[Error 528] A failure occurred while executing rows 11 through 20 and the remaining "
         "rows in the batch request failed"},
        {ImportFailure::SegmentNotInserted,
         "[Error 528] A failure occurred while executing rows 11 through 20 of a batch request "
         "and none of these rows were inserted."},
        {ImportFailure::ReadErrors,
         "[Error 528] A failure occurred while reading rows 11 through 20 from a batch file and "
         "one or more of these rows were not inserted. Details of the failures can be found in "
         "this error message."},
    };
    for (const Case& c : aCases) {
        const Error e = fileImportError({}, c.failure, 11, 20, Error("cause"));
        EXPECT_EQ(driverMessage(e.text()), c.sMessage);
        EXPECT_NE(e.text().find("\nCaused by cause"), std::string::npos);
    }
    const Error read = fileReadError({}, Error("disk gone"), std::nullopt);
    EXPECT_EQ(driverMessage(read.text()), "[Error 541] Read error: disk gone");
}
