/*
 * Writes result sets to CSV files and words the warnings and errors that go with them.
 * exportAction settles whether the current statement is written, and getExportFilePathName derives
 * the path for its position. createFileExporter then opens the writer and puts the column names in
 * record 0, exportRows pulls rows through a callback into that writer, and finishFileExport closes
 * or discards it. The error of each step is passed on to finishFileExport, which decides what the
 * caller reports.
 */
#include "quendralsql/QuendralRowsExport.h"

#include <algorithm>
#include <array>
#include <vector>

#include "quendralsql/QuendralRowsResponse.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

namespace {

// Select, HUT Config, Show, Help, Begin Loading, Call, Create Function,
// Replace Function, Create and Alter Replication Group, SP Dynamic Result
// Set, BulkDrain No Spooling, Check Workload End, Show In XML, Initiate
// Check, Execute Function Into, Select Out Table, Execute Function.
constexpr std::array<std::uint16_t, 18> kResultSetActivities = {
    1, 40, 49, 50, 51, 105, 122, 123, 152, 153, 176, 196, 197, 209, 230, 246, 248, 250};

}  // namespace

bool resultSetExpected(std::uint16_t uActivityType) {
    // binary_search needs kResultSetActivities in ascending order; a code added out of place could
    // be missed, and its statement would then not be exported.
    return std::binary_search(kResultSetActivities.begin(), kResultSetActivities.end(),
                              uActivityType);
}

std::string getExportFilePathName(std::string_view sBasePath, std::int64_t nNumber) {
    if (nNumber < 1 || sBasePath.empty())
        return std::string(sBasePath);
    const std::size_t uSlash = sBasePath.rfind('/');
    const std::size_t uElement = uSlash == std::string_view::npos ? 0 : uSlash + 1;
    const std::size_t uDot = sBasePath.rfind('.');
    // A dot before the last path element belongs to a directory: in /tmp/data.dir/out the dot is
    // at 9 and the element starts at 14, so the number goes at the end. With several dots the last
    // one counts: out.tar.gz with 2 gives out.tar_2.gz.
    if (uDot == std::string_view::npos || uDot < uElement)
        return formatText("%v_%v", sBasePath, nNumber);
    return formatText("%v_%v%v", sBasePath.substr(0, uDot), nNumber, sBasePath.substr(uDot));
}

ExportAction exportAction(std::uint16_t uActivityType, bool bPartitionBulkDrain,
                          bool bFakeResultSets, int nFakeState) {
    // A partition bulk drain is exported whatever its activity type, so this test comes before the
    // fake result set is considered.
    if (resultSetExpected(uActivityType) || bPartitionBulkDrain)
        return ExportAction::Export;
    if (bFakeResultSets && nFakeState == kFakeRowPending)
        return ExportAction::ExportWithWarning;
    return ExportAction::Skip;
}

std::string exportNoResultSetWarning(const ErrorOrigin& origin, std::uint32_t uStatementNumber,
                                     std::uint16_t uActivityType,
                                     std::string_view sExportPathName) {
    return formatStackTrace(
        "", formatDriverWarning(
                origin, kWarnExportNoResultSet,
                formatText("No result set was produced for statement %v (activity type "
                           "'%v').\u00A0Cannot export results to file %v.",
                           uStatementNumber, activityType(uActivityType), sExportPathName)));
}

CreatedExporter createFileExporter(const ErrorOrigin& origin, std::string_view sFilePath,
                                   std::span<const std::string> asColumnNames,
                                   std::string_view sFieldSeparator, std::string_view sFieldQuote) {
    auto exporter = newFileExporter(sFilePath, kFileTypeCSV, sFieldSeparator, sFieldQuote);
    if (!exporter)
        return {nullptr, makeDriverErrorCode(origin, exporter.error(), kErrExportFileInaccessible,
                                             "Escape function QUENDRAL_WRITE_CSV specifies an "
                                             "inaccessible file %v",
                                             sFilePath)};
    std::vector<platform::sql::Value> aHeader(asColumnNames.begin(), asColumnNames.end());
    // The writer moves into the result before the header is written, so a failed header still
    // leaves the caller a writer to end.
    CreatedExporter out{std::move(*exporter), std::nullopt};
    out.err = errorOf(out.pExporter->exportRecord(aHeader, 0, false));
    return out;
}

MaybeError finishFileExport(const ErrorOrigin& origin, fileExporter& exporter,
                            const MaybeError& err) {
    const auto writeFailed = [&](const Error& cause) {
        return makeDriverErrorCode(origin, cause, kErrExportIncomplete,
                                   "The result set could not be written to file %v; %v",
                                   exporter.getFileExportPath(), exporter.fate());
    };
    if (!err) {
        auto st = exporter.close();
        return st ? std::nullopt : MaybeError(writeFailed(st.error()));
    }
    // Discarded before fate() is read, so that the error text tells what became of the file after
    // the discard.
    exporter.discard();
    // A write failure kept by the writer takes the place of err and becomes the cause, so the same
    // failure is not reported twice in a chain.
    if (MaybeError errWrite = exporter.failedWrite())
        return writeFailed(*errWrite);
    return chainError(err, makeDriverErrorCode(origin, std::nullopt, kErrExportIncomplete,
                                               "The export to file %v did not complete; %v",
                                               exporter.getFileExportPath(), exporter.fate()));
}

Status exportRows(fileExporter& exporter, std::size_t uColumns, const NextRow& next) {
    // One row buffer serves all rows: next has to set every column, or the value of the row before
    // stays in it. With no rows at all the file keeps just its header.
    std::vector<platform::sql::Value> aRow(uColumns);
    for (std::int64_t nRow = 1;; ++nRow) {
        auto more = next(aRow);
        if (!more)
            return fail(more.error());
        if (!*more)
            return ok();
        if (auto st = exporter.exportRecord(aRow, nRow, false); !st)
            return st;
    }
}

}  // namespace quendralsql
