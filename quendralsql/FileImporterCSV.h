// The CSV file reader: a delimited text file as segments of bind rows, every
// field a VARCHAR value (present with the field's bytes, or NULL for an empty
// unquoted field). The file's first line is its header and is never returned.
// Parsing rules and limits: FileCSVCodec.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql_driver.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/FileCSVCodec.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

struct FileImportSegment {
    // The records, each a row of fields that bind as VARCHAR values
    // (csvFieldValue and the row makers below).
    CsvRecords aaBatchRecords;
    // Number of the last record consumed (header = 0); 0 after a read error
    // or a bulk-load parse error.
    std::int64_t nLastRecordProcessed = 0;
    bool bParseError = false;   // err holds the segment's parse errors
    bool bInterrupted = false;  // err is the interruption's (see FileInterruption)
    MaybeError err;
};

// A reader of data files.
class fileImporter {
public:
    virtual ~fileImporter() = default;
    virtual Status close() = 0;
    // The next records within nMaxSize budget bytes (0: no limit) and 16383
    // records. A field of more than 32000 bytes counts 4 bytes unless
    // bBulkfilling. No records and no error: the end of the data.
    virtual FileImportSegment getBatchSegment(std::uint32_t nMaxSize, bool bBulkfilling) = 0;
    virtual std::string getFileName() const = 0;
    // Fields of the file's header line once the first segment is read; 0
    // before, or for a file without one.
    virtual std::size_t headerFieldCount() const = 0;
    // The reader's state for log lines.
    virtual std::string String() const = 0;
};

inline constexpr int kFileTypeImportCSV = 1;
inline constexpr std::uint16_t kCsvValueType = 448;  // VARCHAR

// Asked before every read of a client file: the error that ends the reading
// (the call's context ended), or none to go on.
using FileInterruption = std::function<MaybeError()>;

// Opens the file read-only and takes its status; the open or status error
// when that fails. Only a regular file is read: any other (a FIFO, a device,
// a directory) is refused at once, without waiting on it. The reader reads
// the file as it was opened: a file that is cut short, grows or is written to
// while it is read fails the segment of the first read after the change with
// a read error. fnInterrupted, when given, runs before every read and its
// error fails the segment as a read error (bInterrupted). A file type other
// than 1 gives no reader and no error.
Result<std::unique_ptr<fileImporter>> newFileImporter(std::string_view sFileName, int nFileType,
                                                      std::string_view sFieldSeparator,
                                                      std::string_view sFieldQuote,
                                                      CsvLimits limits = {},
                                                      FileInterruption fnInterrupted = {});

// The bind value of field i of a record: a VARCHAR with the field's bytes
// (shared with the segment, not copied), or the VARCHAR NULL.
QuendralValue csvFieldValue(const CsvRecordView& rec, std::size_t i);
// A record as a row of bind values.
std::vector<QuendralValue> csvBindRow(const CsvRecordView& rec);
// The records as rows of bind values in aRows, which keeps the rows it held
// and their storage: a caller that passes the same rows for every segment of
// a file allocates nothing per record once they have grown.
void csvBindRows(const CsvRecords& records, std::vector<std::vector<QuendralValue>>& aRows);
// The records as rows of positional arguments (ordinals from 1) holding
// their bind values; the values of all rows share one allocation.
std::vector<platform::sql::driver::NamedValues> csvNamedValueRows(const CsvRecords& records);

// The data parcels of the records with the indexes auRows written straight
// from their fields, each followed by its row number (nFirstRowNumber plus
// the record's index) as one more INTEGER: the bytes composeDataParcel
// writes for csvBindRow of the record with rowNumberValue appended. Every
// field of the records holds at most 65,535 bytes (a VARCHAR's length).
class CsvRowsSource : public DataParcelSource {
public:
    CsvRowsSource(const CsvRecords& records, std::span<const std::uint32_t> auRows, bool bUseLOB,
                  std::int32_t nFirstRowNumber)
        : m_records(records),
          m_auRows(auRows),
          m_bUseLOB(bUseLOB),
          m_nFirstRowNumber(nFirstRowNumber) {}
    std::size_t rowCount() const override { return m_auRows.size(); }
    std::size_t parcelLength(std::size_t i) const override;
    void writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const override;

private:
    std::size_t bodyLength(const CsvRecordView& rec) const;

    const CsvRecords& m_records;
    std::span<const std::uint32_t> m_auRows;
    bool m_bUseLOB;
    std::int32_t m_nFirstRowNumber;
};

}  // namespace quendralsql
