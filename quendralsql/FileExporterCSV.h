// The CSV file writer: result rows into a delimited text file, one line per
// record (see FileCSVCodec.h for the format). The request layer writes the column
// names first as a record of texts; the writer itself knows no header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

// A writer of exported records.
class fileExporter {
public:
    virtual ~fileExporter() = default;
    // Flushes and closes the file: the first failed write, chained with the
    // error of closing the file.
    virtual Status close() = 0;
    // One record: NULL values as empty fields, texts quoted as needed, 64-bit
    // floats in shortest exponent form, other values in their text form.
    // nRow (0 for the header) and bBulkDraining do not change the output.
    // Returns the error of a failed write, which sticks until close.
    virtual Status exportRecord(std::span<const platform::sql::Value> aRecord, std::int64_t nRow,
                                bool bBulkDraining) = 0;
    virtual std::string getFileExportPath() const = 0;
    // The writer's state for log lines.
    virtual std::string String() const = 0;
};

inline constexpr int kFileTypeCSV = 1;

// Creates or truncates the file (read-write, mode 0666 before the umask) and
// returns a CSV writer over it; the open error when it cannot. A file type
// other than 1 gives no writer and no error.
Result<std::unique_ptr<fileExporter>> newFileExporter(std::string_view sFilePath, int nFileType,
                                                      std::string_view sFieldSeparator,
                                                      std::string_view sFieldQuote);

}  // namespace quendralsql
