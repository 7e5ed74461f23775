// The CSV file writer: result rows into a delimited text file, one line per
// record (see FileCSVCodec.h for the format). The request layer writes the column
// names first as a record of texts; the writer itself knows no header.
//
// The target is replaced only by a whole export. The records go to a new file
// beside the target (".NAME.XXXXXX" in the target's directory, with the
// permission bits of the target when it exists, else 0666 before the umask),
// which close() renames over the target once every byte of it is written. An
// export that fails or is dropped (discard()) removes that file: the target
// keeps what it held, or stays absent. Where the directory does not let a new
// file be made, or would not let it be renamed over the target (another
// user's file in a sticky directory such as /tmp), but the target itself may
// be written, the records go into the target, and a failed or dropped export
// leaves it empty.
//
// The file beside the target is locked while it is written (ClientFile.h): a
// process that dies during an export leaves it behind, and the next export of
// the same target removes it.
//
// A target that is a symbolic link stays a link: the file it points to (at
// the end of the chain of links) is the one replaced. Only a regular file is
// written: a target that exists and is anything else (a FIFO, a device, a
// directory) is refused when the writer is made, before anything is written.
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
    // A writer dropped before close() discards its file.
    virtual ~fileExporter() = default;
    // Flushes and closes the file and puts it in place of the target: the
    // first failed write, the failure of the close or of the rename. After a
    // failure the file is discarded, and fate() says what the target holds.
    virtual Status close() = 0;
    // Drops what was written; fate() says what the target holds.
    virtual void discard() = 0;
    // One record: NULL values as empty fields, texts quoted as needed, 64-bit
    // floats in shortest exponent form, other values in their text form.
    // nRow (0 for the header) and bBulkDraining do not change the output.
    // Returns the error of a failed write, which sticks until close.
    virtual Status exportRecord(std::span<const platform::sql::Value> aRecord, std::int64_t nRow,
                                bool bBulkDraining) = 0;
    // The failed write that stopped the writer, if one did.
    virtual MaybeError failedWrite() const = 0;
    // What the target holds after a failed close or a discard: "the file keeps
    // what it held before", "no file was made", "the file was left empty", or
    // "the part written is left in PATH" when it could not be removed, PATH
    // being where it is now when its directory was moved while it was written.
    virtual std::string fate() const = 0;
    virtual std::string getFileExportPath() const = 0;
    // The writer's state for log lines.
    virtual std::string String() const = 0;
};

inline constexpr int kFileTypeCSV = 1;

// A CSV writer for the file at sFilePath (see above); the error of the target
// (not a regular file, not writable, its directory missing) when it cannot be
// written. A file type other than 1 gives no writer and no error.
Result<std::unique_ptr<fileExporter>> newFileExporter(std::string_view sFilePath, int nFileType,
                                                      std::string_view sFieldSeparator,
                                                      std::string_view sFieldQuote);

}  // namespace quendralsql
