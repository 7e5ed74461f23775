// The bulk export into CSV files: a SELECT that asks for BulkDrain and names
// a CSV file (QUENDRAL_WRITE_CSV) writes each statement's result into a file
// of its own (the path as given for the first, "_<n>" before the last "."
// for statement n) instead of returning rows. The job's sessions work as in
// the base job; each data session's receive-only request names the job's
// writer of the current statement (QUENDRAL_SET_FILE_EXPORTER), so the rows
// of every block go straight into the file as they arrive. The whole export
// runs in executeSelect; no block request stays in flight afterwards.
//
// Byte-string columns cannot be written to a CSV file: error 533 in any
// mode; other unsupported columns follow the base job's try / require rule.
#pragma once

#include <memory>
#include <vector>

#include "quendralsql/BulkDrainManagerBase.h"

namespace quendralsql {

inline constexpr std::string_view kMsgBulkDrainCSVColumnType =
    "Cannot BulkDrain because a data type of %v (%v) in column %v of the selected table %v.%v is "
    "not supported when exporting to a csv file";
inline constexpr std::string_view kMsgSameQuoteAndSeparator =
    "Different values must be specified for the field quote and field separator characters, but "
    "the same value %v was used";

class bulkDrainManagerCSV : public bulkDrainManagerBase {
public:
    using bulkDrainManagerBase::bulkDrainManagerBase;

    Status executeSelect(const platform::sql::driver::NamedValues& aBindValues) override;
    Status nextExportResultSet() override;
    // Every statement's result into its file.
    Status writeExportedData();
    // One statement into its file, put in place when the statement's rows are all in
    // it; false when the request has no further statement.
    Result<bool> exportStatement();
    // The blocks of the current statement into its writer, and the move to the next.
    Result<bool> receiveStatement();

    std::string receiveRequestText() const override;
    Result<std::shared_ptr<quendralConnection>> openDataSession(
        const platform::SecretMap& mapParams) override;
    void forgetDataSession(quendralConnection& con) override;
    void acceptReceived(std::size_t, std::shared_ptr<drainRows>) override {}
};

// The CSV job over the base job's state, with the CSV checks run over the
// statements of the metadata-only run.
bulkDrainMade newBulkDrainManagerCSV(std::shared_ptr<bulkDrainManagerBase> base,
                                     std::vector<preparedStatement> aStatements);

}  // namespace quendralsql
