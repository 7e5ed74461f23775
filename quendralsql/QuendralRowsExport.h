// Result sets written to CSV files in place of being returned (the request's
// export path set by its escape function).
//
// The n-th exported result set of a request (n from 1) goes to the file that
// getExportFilePathName gives for the export path and n - 1:
//   out.csv -> out.csv, out_1.csv, out_2.csv ...
//   out     -> out, out_1, out_2 ...
// Only the last path element changes: /tmp/data.dir/out gives
// /tmp/data.dir/out_1 (a dot in a directory name is not an extension).
//
// Each file starts with a header record of the column names, then one record
// per row. A statement that returns no result set (by its activity type) is
// not exported, unless fake result sets are on: then its fake result set,
// carrying warning 547, is written to the file of its position.
//
// Pure functions, except createFileExporter and exportRows, which write the
// file through the CSV writer; the rows come in through a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/FileExporterCSV.h"

namespace quendralsql {

// Whether a statement of the activity type returns a result set (Select,
// Show, Help, Call, SP Dynamic Result Set, ...).
bool resultSetExpected(std::uint16_t uActivityType);

// The base path for a number below 1 or an empty base path; else the number
// after "_" before the extension of the last path element, or at the end.
std::string getExportFilePathName(std::string_view sBasePath, std::int64_t nNumber);

// What exportResultSet does with the current statement.
enum class ExportAction {
    Export,             // a result set: write it
    ExportWithWarning,  // no result set, but its fake result set: set warning 547, then write
    Skip,               // nothing is written and no file is made
};
ExportAction exportAction(std::uint16_t uActivityType, bool bPartitionBulkDrain,
                          bool bFakeResultSets, int nFakeState);

// The full text of warning 547 (its head, the stack lines of the caller):
// "... [Warning 547] No result set was produced for statement %v (activity
// type '%v').<U+00A0>Cannot export results to file %v." - the sentences are
// separated by a no-break space.
std::string exportNoResultSetWarning(const ErrorOrigin& origin, std::uint32_t uStatementNumber,
                                     std::uint16_t uActivityType, std::string_view sExportPathName);

// A writer over a new file with the header record written. The writer comes
// back also with the error of a failed header (so the caller ends it with
// finishFileExport); a file that cannot be written gives error 548 and no
// writer.
struct CreatedExporter {
    std::unique_ptr<fileExporter> pExporter;
    MaybeError err;
};
CreatedExporter createFileExporter(const ErrorOrigin& origin, std::string_view sFilePath,
                                   std::span<const std::string> asColumnNames,
                                   std::string_view sFieldSeparator, std::string_view sFieldQuote);

// Ends an export into the writer. Without err the file is put in place; when
// that fails, the error is 571 "The result set could not be written to file
// %v; %v" (the path, what the file holds: FileExporterCSV.h) with the failure
// as its cause. With err the file is dropped, and the error is err followed
// by 571 "The export to file %v did not complete; %v", or, when err is the
// writer's own failed write, 571 "The result set could not be written ..."
// alone with that write as its cause.
MaybeError finishFileExport(const ErrorOrigin& origin, fileExporter& exporter,
                            const MaybeError& err);

// Writes rows 1, 2, ... until next reports the end (false) or fails; the
// first error of next or of the writer ends the export and is returned.
using NextRow = std::function<Result<bool>(std::span<platform::sql::Value>)>;
Status exportRows(fileExporter& exporter, std::size_t uColumns, const NextRow& next);

}  // namespace quendralsql
