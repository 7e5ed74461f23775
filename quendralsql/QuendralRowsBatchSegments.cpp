#include "quendralsql/QuendralRowsBatchSegments.h"

#include <algorithm>
#include <iterator>

#include "quendralsql/QuendralRowsParcels.h"

namespace quendralsql {

namespace {

// Driver error 528 over the rows uFirstRow..uLastRow of a batch.
Error batchRowsFailed(const ErrorOrigin& origin, const MaybeError& cause, std::uint32_t uFirstRow,
                      std::uint32_t uLastRow) {
    return makeDriverErrorCode(
        origin, cause, kErrBatchFailed,
        "A failure occurred while executing rows %v through %v of a batch request. Details of the "
        "failure can be found in the error string that is accessible using the escape functions "
        "{fn quendral_nativesql}{fn quendral_get_errors}.",
        uFirstRow, uLastRow);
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

MaybeError generateBatchErrors(const ErrorOrigin& origin, bool bTryBulkFill,
                               std::uint32_t uFirstRow, std::uint32_t uLastRow,
                               const MaybeError& base, BatchErrorMap& mapErrors,
                               std::uint32_t uUnknownThrough) {
    for (std::uint64_t u = uFirstRow; u <= uLastRow; ++u) {
        const auto uRow = static_cast<std::uint32_t>(u);
        if (mapErrors.contains(uRow))
            continue;
        if (uRow <= uUnknownThrough)
            mapErrors[uRow] = {static_cast<std::uint16_t>(kErrBatchStatementOutcomeUnknown),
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
    if (bTryBulkFill)
        return std::nullopt;
    return batchRowsFailed(origin, base, uFirstRow, uLastRow);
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
    MaybeError cause;
    if (const auto it = mapErrors.find(failed.uFirstRow); it != mapErrors.end())
        cause = formatDatabaseError(origin, std::nullopt, it->second.m_uErrorCode,
                                    it->second.m_sErrorMsg);
    return batchRowsFailed(origin, cause, failed.uFirstRow, failed.uLastRow);
}

std::vector<std::string> batchErrorTexts(const ErrorOrigin& origin, const BatchErrorMap& mapErrors,
                                         std::uint32_t uRowCount) {
    std::vector<std::string> a;
    const auto uUnknown = static_cast<std::size_t>(
        std::ranges::count_if(mapErrors, [](const auto& entry) {
            return entry.second.m_uErrorCode == kErrBatchStatementOutcomeUnknown;
        }));
    const std::size_t uFailed = mapErrors.size() - uUnknown;
    for (auto it = mapErrors.lower_bound(1); it != mapErrors.end() && it->first <= uRowCount;
         ++it) {
        const auto& [uRow, e] = *it;
        if (e.m_uErrorCode == kErrBatchStatementOutcomeUnknown)
            a.push_back(makeDriverErrorCode(origin, std::nullopt, kErrBatchStatementOutcomeUnknown,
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
    if (st.bRequestUnsent)
        f = {uSegmentStart + 1, uRowCount, true};
    else if ((st.bInterrupted && st.bAbortSent && st.bAnsiMode) ||
             (!st.bAnsiMode && !st.bCommitRequest))
        f = {1, uRowCount, true};
    else if (st.bInterrupted || st.bAbortSent)
        f = {uSegmentStart + 1, uRowCount, true};
    if (st.bRequestLost)
        f.uUnknownThrough = uSegmentEnd;
    return f;
}

SegmentFailure batchAbortAfterSegment(bool bCommitRequest, std::uint32_t uNextSegmentStart,
                                      std::uint32_t uRowCount) {
    if (bCommitRequest)
        return {uNextSegmentStart + 1, uRowCount, true};
    return {1, uRowCount, true, uNextSegmentStart};
}

Error fileImportError(const ErrorOrigin& origin, ImportFailure failure, std::uint32_t uFirstRow,
                      std::uint32_t uLastRow, const MaybeError& cause) {
    switch (failure) {
        case ImportFailure::AbortBeforeSegment:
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
