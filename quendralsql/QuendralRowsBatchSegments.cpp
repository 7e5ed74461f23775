#include "quendralsql/QuendralRowsBatchSegments.h"

#include <algorithm>
#include <iterator>
#include <ranges>
#include <string_view>
#include <utility>

#include "quendralsql/QuendralRowsParcels.h"

namespace quendralsql {

namespace {

// Driver error 528 over the rows uFirstRow..uLastRow of a batch; sMore, when
// not empty, follows its text.
Error batchRowsFailed(const ErrorOrigin& origin, const MaybeError& cause, std::uint32_t uFirstRow,
                      std::uint32_t uLastRow, std::string_view sMore = {}) {
    return makeDriverErrorCode(
        origin, cause, kErrBatchFailed,
        "A failure occurred while executing rows %v through %v of a batch request. Details of the "
        "failure can be found in the error string that is accessible using the escape functions "
        "{fn quendral_nativesql}{fn quendral_get_errors}.%v",
        uFirstRow, uLastRow, sMore);
}

}  // namespace

namespace {

// The bounds of rows whose sizes fnRowSize(i) gives.
template <class RowSize>
Result<std::vector<std::uint32_t>> segmentBounds(const ErrorOrigin& origin, std::size_t uRows,
                                                 RowSize&& fnRowSize, std::uint64_t uBudget) {
    std::vector<std::uint32_t> aBoundaries{0};
    std::uint64_t uTotal = 0;
    std::uint32_t uRowsInSegment = 0;
    for (std::size_t i = 0; i < uRows; ++i) {
        const std::uint64_t uSize = fnRowSize(i);
        if (uSize > uBudget)
            return fail(makeDriverError(origin, std::nullopt,
                                        "Batch row %v needs %v bytes, more than the %v bytes a "
                                        "request has for its rows",
                                        static_cast<std::uint32_t>(i + 1), uSize, uBudget));
        const auto uRow = static_cast<std::uint32_t>(i);
        if (uRowsInSegment > 0 && uTotal + uSize > uBudget) {
            aBoundaries.push_back(uRow);
            uTotal = 0;
            uRowsInSegment = 0;
        }
        uTotal += uSize;
        if (++uRowsInSegment == kMaxBatchSegmentRows) {
            aBoundaries.push_back(uRow + 1);
            uTotal = 0;
            uRowsInSegment = 0;
        }
    }
    const auto uCount = static_cast<std::uint32_t>(uRows);
    if (aBoundaries.back() != uCount)
        aBoundaries.push_back(uCount);
    return aBoundaries;
}

}  // namespace

Result<std::vector<std::uint32_t>> calculateBatchSegmentSizes(const ErrorOrigin& origin,
                                                              std::span<const QuendralRow> aRows,
                                                              std::uint64_t uBudget, bool bUseLOB) {
    return segmentBounds(
        origin, aRows.size(), [&](std::size_t i) { return dataParcelLength(bUseLOB, aRows[i]); },
        uBudget);
}

Result<std::vector<std::uint32_t>> calculateBatchSegmentSizes(const ErrorOrigin& origin,
                                                              const DataParcelSource& source,
                                                              std::uint64_t uBudget) {
    return segmentBounds(
        origin, source.rowCount(), [&](std::size_t i) { return source.parcelLength(i); }, uBudget);
}

std::uint64_t batchSegmentBudget(std::uint32_t uRequestLimit,
                                 std::span<const Bytes> aOtherParcels) {
    std::uint64_t uOther = 0;
    for (const Bytes& p : aOtherParcels)
        uOther += p.size();
    return uOther >= uRequestLimit ? 0 : uRequestLimit - uOther;
}

void markBatchRows(BatchErrorMap& mapErrors, std::uint32_t uFirstRow, std::uint32_t uLastRow,
                   std::uint32_t uUnknownThrough) {
    for (std::uint64_t u = uFirstRow; u <= uLastRow; ++u) {
        const auto uRow = static_cast<std::uint32_t>(u);
        if (mapErrors.contains(uRow))
            continue;
        if (uRow <= uUnknownThrough)
            mapErrors[uRow] = {static_cast<std::uint16_t>(kErrOutcomeUnknown),
                               formatText("A failure occurred while executing a batch request. "
                                          "Whether the statement %v was executed is unknown.",
                                          uRow)};
        else
            mapErrors[uRow] = {
                static_cast<std::uint16_t>(kErrBatchStatementNotExecuted),
                formatText("An failure occurred while executing a batch request. The statement "
                           "%v was not executed.",
                           uRow)};
    }
}

namespace {

// The entries of rows 1..uRowCount.
auto entriesOfRows(const BatchErrorMap& mapErrors, std::uint32_t uRowCount) {
    return std::ranges::subrange(mapErrors.lower_bound(1), mapErrors.upper_bound(uRowCount));
}

// "row 7" or "rows 1 through 3, 7, 9 through 12": the rows in ascending order.
std::string rowList(std::span<const RowRange> aRanges) {
    if (aRanges.size() == 1 && aRanges[0].uFirstRow == aRanges[0].uLastRow)
        return formatText("row %v", aRanges[0].uFirstRow);
    std::string s = "rows ";
    for (std::size_t i = 0; i < aRanges.size(); ++i) {
        if (i > 0)
            s += ", ";
        const RowRange& r = aRanges[i];
        s += r.uFirstRow == r.uLastRow ? formatText("%v", r.uFirstRow)
                                       : formatText("%v through %v", r.uFirstRow, r.uLastRow);
    }
    return s;
}

// The clause of one outcome: its code and its rows.
std::string outcomeClause(std::uint16_t uCode, std::span<const RowRange> aRanges) {
    const std::string sRows = rowList(aRanges);
    const bool bOne = aRanges.size() == 1 && aRanges[0].uFirstRow == aRanges[0].uLastRow;
    if (uCode == kErrOutcomeUnknown)
        return formatText("whether %v %v executed is unknown (Quendral SQL Driver error %v)", sRows,
                          bOne ? "was" : "were", uCode);
    if (uCode == kErrBatchStatementNotExecuted)
        return formatText("%v %v not executed (Quendral SQL Driver error %v)", sRows,
                          bOne ? "was" : "were", uCode);
    return formatText("%v failed with Quendral Database error %v", sRows, uCode);
}

}  // namespace

std::string batchRowOutcomes(const BatchErrorMap& mapErrors, std::uint32_t uRowCount) {
    // The runs of rows of each outcome, the outcomes in the order of their first row.
    std::vector<std::pair<std::uint16_t, std::vector<RowRange>>> aOutcomes;
    std::uint64_t uEntries = 0;
    for (const auto& [uRow, e] : entriesOfRows(mapErrors, uRowCount)) {
        ++uEntries;
        auto it = std::ranges::find(aOutcomes, e.m_uErrorCode,
                                    &std::pair<std::uint16_t, std::vector<RowRange>>::first);
        if (it == aOutcomes.end()) {
            aOutcomes.push_back({e.m_uErrorCode, {}});
            it = std::prev(aOutcomes.end());
        }
        std::vector<RowRange>& aRanges = it->second;
        if (!aRanges.empty() && aRanges.back().uLastRow + 1 == uRow)
            aRanges.back().uLastRow = uRow;
        else
            aRanges.push_back({uRow, uRow});
    }
    std::string s;
    for (const auto& [uCode, aRanges] : aOutcomes) {
        if (!s.empty())
            s += "; ";
        s += outcomeClause(uCode, aRanges);
    }
    if (uEntries < uRowCount)
        s += s.empty() ? "every row was executed" : "; every other row was executed";
    return s;
}

MaybeError rowDatabaseError(const ErrorOrigin& origin, const BatchErrorMap& mapErrors,
                            std::uint32_t uRow) {
    const auto it = mapErrors.find(uRow);
    if (it == mapErrors.end())
        return std::nullopt;
    return formatDatabaseError(origin, std::nullopt, it->second.m_uErrorCode,
                               it->second.m_sErrorMsg);
}

MaybeError batchFailedError(const ErrorOrigin& origin, bool bTryBulkFill,
                            const BatchErrorMap& mapErrors, std::uint32_t uRowCount,
                            const MaybeError& cause, bool bListReadable) {
    const auto entries = entriesOfRows(mapErrors, uRowCount);
    if (entries.empty() || (bTryBulkFill && bListReadable))
        return std::nullopt;
    const std::uint32_t uFirstRow = entries.begin()->first;
    const std::uint32_t uLastRow = std::prev(entries.end())->first;
    if (bListReadable)
        return batchRowsFailed(origin, cause, uFirstRow, uLastRow);
    return batchRowsFailed(origin, cause, uFirstRow, uLastRow,
                           formatText(" The connection is closed, so that error string cannot be "
                                      "read: %v.",
                                      batchRowOutcomes(mapErrors, uRowCount)));
}

std::optional<RowRange> rowsFailedInSegment(const BatchErrorMap& mapErrors, std::uint32_t uFirstRow,
                                            std::uint32_t uLastRow) {
    const auto itFirst = mapErrors.lower_bound(uFirstRow);
    if (itFirst == mapErrors.end() || itFirst->first > uLastRow)
        return std::nullopt;
    const auto itLast = std::prev(mapErrors.upper_bound(uLastRow));
    return RowRange{itFirst->first, itLast->first};
}

MaybeError independentRowsError(const ErrorOrigin& origin, bool bTryBulkFill, RowRange failed,
                                const BatchErrorMap& mapErrors) {
    if (bTryBulkFill)
        return std::nullopt;
    return batchRowsFailed(origin, rowDatabaseError(origin, mapErrors, failed.uFirstRow),
                           failed.uFirstRow, failed.uLastRow);
}

std::vector<std::string> batchErrorTexts(const ErrorOrigin& origin, const BatchErrorMap& mapErrors,
                                         std::uint32_t uRowCount) {
    std::vector<std::string> a;
    const auto uUnknown =
        static_cast<std::size_t>(std::ranges::count_if(mapErrors, [](const auto& entry) {
            return entry.second.m_uErrorCode == kErrOutcomeUnknown;
        }));
    const std::size_t uFailed = mapErrors.size() - uUnknown;
    for (auto it = mapErrors.lower_bound(1); it != mapErrors.end() && it->first <= uRowCount;
         ++it) {
        const auto& [uRow, e] = *it;
        if (e.m_uErrorCode == kErrOutcomeUnknown)
            a.push_back(makeDriverErrorCode(origin, std::nullopt, kErrOutcomeUnknown,
                                            "Batch request cannot tell whether batched statement "
                                            "%v of %v batched statements was executed because of "
                                            "Quendral SQL Driver error %v, %v",
                                            uRow, uRowCount, e.m_uErrorCode, e.m_sErrorMsg)
                            .text());
        else if (e.m_uErrorCode == kErrBatchStatementNotExecuted)
            a.push_back(makeDriverErrorCode(origin, std::nullopt, kErrBatchStatementNotExecuted,
                                            "Batch request failed to execute %v of %v batched "
                                            "statements. Batched statement %v failed to execute "
                                            "because of Quendral SQL Driver error %v, %v",
                                            uFailed, uRowCount, uRow, e.m_uErrorCode, e.m_sErrorMsg)
                            .text());
        else
            a.push_back(formatDatabaseError(
                            origin, std::nullopt, e.m_uErrorCode,
                            formatText("Batch request failed to execute %v of %v batched "
                                       "statements. Batched statement %v failed to execute "
                                       "because of Quendral Database error %v, %v",
                                       uFailed, uRowCount, uRow, e.m_uErrorCode, e.m_sErrorMsg))
                            .text());
    }
    return a;
}

SegmentFailure batchSegmentFailure(const BatchState& st, std::uint32_t uSegmentStart,
                                   std::uint32_t uSegmentEnd, std::uint32_t uRowCount) {
    SegmentFailure f{uSegmentStart + 1, uSegmentEnd, false};
    if (st.bSessionGone && !st.bCommitRequest)
        f = {uSegmentStart + 1, uRowCount, true, 0, true};
    else if (st.fate == RequestFate::NothingSent)
        f = {uSegmentStart + 1, uRowCount, true};
    else if ((st.bInterrupted && st.bAbortSent && st.bAnsiMode) ||
             (!st.bAnsiMode && !st.bCommitRequest))
        f = {1, uRowCount, true, 0, true};
    else if (st.bInterrupted || st.bAbortSent)
        f = {uSegmentStart + 1, uRowCount, true};
    if (st.fate == RequestFate::Unanswered)
        f.uUnknownThrough = uSegmentEnd;
    return f;
}

SegmentFailure batchAbortAfterSegment(bool bCommitRequest, std::uint32_t uNextSegmentStart,
                                      std::uint32_t uRowCount) {
    if (bCommitRequest)
        return {uNextSegmentStart + 1, uRowCount, true};
    return {1, uRowCount, true, uNextSegmentStart};
}

void BatchOutcome::sentUnanswered(std::uint32_t uSegmentStart, std::uint32_t uSegmentEnd) {
    m_aUnanswered.push_back({uSegmentStart + 1, uSegmentEnd});
}

void BatchOutcome::markUnanswered() {
    for (const RowRange& r : m_aUnanswered)
        markBatchRows(m_mapErrors, r.uFirstRow, r.uLastRow, r.uLastRow);
    m_aUnanswered.clear();
}

// The rows sent without an answer come first: a failure that reports them as well
// cannot tell what became of them.
void BatchOutcome::mark(const SegmentFailure& f, const MaybeError& err) {
    markUnanswered();
    if (f.bTransactionGone && f.uFirstRow > 1)
        markBatchRows(m_mapErrors, 1, f.uFirstRow - 1);
    markBatchRows(m_mapErrors, f.uFirstRow, f.uLastRow, f.uUnknownThrough);
    m_cause = chainError(m_cause, err);
}

SegmentFailure BatchOutcome::segmentFailed(const BatchState& st, std::uint32_t uSegmentStart,
                                           std::uint32_t uSegmentEnd, const Error& err) {
    const SegmentFailure f = batchSegmentFailure(st, uSegmentStart, uSegmentEnd, m_uRowCount);
    mark(f, err);
    return f;
}

void BatchOutcome::abortedAfterSegment(bool bCommitRequest, std::uint32_t uNextSegmentStart,
                                       const MaybeError& interrupt) {
    mark(batchAbortAfterSegment(bCommitRequest, uNextSegmentStart, m_uRowCount), interrupt);
}

void BatchOutcome::uncommitted(const ErrorOrigin& origin, const Error& err, bool bUnknown) {
    m_cause = chainError(cause(origin), err);
    markUnanswered();
    markBatchRows(m_mapErrors, 1, m_uRowCount, bUnknown ? m_uRowCount : 0);
}

bool BatchOutcome::anyRowListed() const {
    return !entriesOfRows(m_mapErrors, m_uRowCount).empty();
}

MaybeError BatchOutcome::cause(const ErrorOrigin& origin) const {
    if (m_cause)
        return m_cause;
    // Every segment succeeded: rows failed on their own.
    const auto entries = entriesOfRows(m_mapErrors, m_uRowCount);
    const auto it = std::ranges::find_if(entries, [](const auto& entry) {
        return entry.second.m_uErrorCode != kErrBatchStatementNotExecuted &&
               entry.second.m_uErrorCode != kErrOutcomeUnknown;
    });
    if (it == entries.end())
        return std::nullopt;
    return rowDatabaseError(origin, m_mapErrors, it->first);
}

MaybeError BatchOutcome::finish(const ErrorOrigin& origin, bool bTryBulkFill, bool bListReadable) {
    if (!anyRowListed() && !m_cause)
        return std::nullopt;
    markUnanswered();
    return batchFailedError(origin, bTryBulkFill, m_mapErrors, m_uRowCount, cause(origin),
                            bListReadable);
}

Error fileImportError(const ErrorOrigin& origin, ImportFailure failure, std::uint32_t uFirstRow,
                      std::uint32_t uLastRow, const MaybeError& cause) {
    switch (failure) {
        case ImportFailure::StoppedBeforeSegment:
            return makeDriverErrorCode(origin, cause, kErrBatchFailed,
                                       "A failure occurred while executing row %v of a batch "
                                       "request and the remaining batch request failed.",
                                       uFirstRow);
        case ImportFailure::EntireBatch:
            return makeDriverErrorCode(origin, cause, kErrBatchFailed,
                                       "A failure occurred while executing rows %v through %v and "
                                       "the entire batch request failed.",
                                       uFirstRow, uLastRow);
        case ImportFailure::RemainingRows:
            return makeDriverErrorCode(origin, cause, kErrBatchFailed,
                                       "A failure occurred while executing rows %v through %v and "
                                       "the remaining rows in the batch request failed",
                                       uFirstRow, uLastRow);
        case ImportFailure::OutcomeUnknown:
            return makeDriverErrorCode(
                origin, cause, kErrBatchFailed,
                "A failure occurred while executing rows %v through %v of a batch request: "
                "whether these rows were executed is unknown (Quendral SQL Driver error %v), and "
                "the remaining rows in the batch request were not executed.",
                uFirstRow, uLastRow, kErrOutcomeUnknown);
        case ImportFailure::SegmentNotInserted:
            return makeDriverErrorCode(origin, cause, kErrBatchFailed,
                                       "A failure occurred while executing rows %v through %v of a "
                                       "batch request and none of these rows were inserted.",
                                       uFirstRow, uLastRow);
        case ImportFailure::ReadErrors:
            break;
    }
    return makeDriverErrorCode(origin, cause, kErrBatchFailed,
                               "A failure occurred while reading rows %v through %v from a batch "
                               "file and one or more of these rows were not inserted. Details of "
                               "the failures can be found in this error message.",
                               uFirstRow, uLastRow);
}

Error fileReadError(const ErrorOrigin& origin, const Error& readError, const MaybeError& cause) {
    return makeDriverErrorCode(origin, cause, kErrBatchFileRead, "Read error: %v", readError);
}

}  // namespace quendralsql
