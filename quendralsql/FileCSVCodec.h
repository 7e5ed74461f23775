// CSV records: the parser behind the CSV file reader and the formatter behind
// the CSV file writer.
//
// File format (both directions):
//   - the first line is a header line; it fixes the number of fields of every
//     record and is never returned as data;
//   - records end in LF; CR bytes right before the LF belong to the line end;
//     blank lines are skipped; a last line without LF is still a record;
//   - fields are separated by one separator character (default ","), which
//     may be any single character other than CR or LF, multi-byte included;
//   - a field that starts with the quote character (default '"') is quoted:
//     it runs to the next lone quote, a doubled quote stands for one quote,
//     and separators and line breaks inside it are data;
//   - an empty unquoted field is NULL, an empty quoted field is empty text.
//
// The parser reads through a CsvByteSource (a file, or memory in tests and
// fuzzing) and holds no more than one record of input at a time. Hostile
// input is bounded by CsvLimits: a record longer than uMaxRecordBytes or with
// more than uMaxFieldsPerRecord fields is a parse error, and a segment stops
// growing once the records it holds take about uMaxSegmentHeldBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

// A field longer than this goes to the database as a deferred LOB, whose
// place in the request is 4 bytes; the segment budget counts it that way.
inline constexpr std::size_t kCsvDeferredFieldBytes = 32000;
inline constexpr std::uint32_t kCsvDeferredFieldCost = 4;
// Record numbers k*16383-1 always open a new segment, so that a segment (and
// the batch request made of it) never holds more than 16383 records.
inline constexpr std::int64_t kCsvSegmentRecordCycle = 16383;

struct CsvLimits {
    std::size_t uMaxRecordBytes = 64u << 20;          // bytes of input per record
    std::size_t uMaxFieldsPerRecord = 65536;          // fields per record
    std::uint64_t uMaxSegmentHeldBytes = 256u << 20;  // memory held by one segment
};

// Where the parser reads from. read() fills up to buf.size() bytes and
// returns how many; 0 means the end of the data.
class CsvByteSource {
public:
    virtual ~CsvByteSource() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// Bytes in memory, handed out at most uChunk bytes per read (to exercise the
// reader's buffer boundaries).
class CsvMemorySource final : public CsvByteSource {
public:
    explicit CsvMemorySource(std::string_view sData, std::size_t uChunk = 4096)
        : m_sData(sData), m_uChunk(uChunk == 0 ? 1 : uChunk) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    std::string_view m_sData;
    std::size_t m_uChunk;
    std::size_t m_uPos = 0;
};

// A field: none for NULL, else its bytes as they stand in the file.
using CsvField = std::optional<std::string>;

struct CsvRecord {
    std::vector<CsvField> aFields;
    // Budget bytes: the sum of the field lengths, a field longer than
    // kCsvDeferredFieldBytes counting kCsvDeferredFieldCost outside bulk loads.
    std::uint64_t uByteCount = 0;
};

struct CsvSegment {
    std::vector<CsvRecord> aRecords;
    // Number of the last record consumed (the header is record 0); 0 when the
    // call ended with a read error or a bulk-load parse error.
    std::int64_t nLastRecordProcessed = 0;
    bool bParseError = false;  // err comes from parsing
    MaybeError err;
};

// The first character (UTF-8) of a separator or quote text; the default when
// the text is empty.
std::string csvFirstCharacter(std::string_view sText, std::string_view sDefault);
// The Unicode code point of a character made by csvFirstCharacter (its first
// byte when it is not valid UTF-8).
std::uint32_t csvCodePoint(std::string_view sChar);

// Reads a CSV stream record by record and hands the records out in segments.
class CsvRecordReader {
public:
    CsvRecordReader(CsvByteSource& source, std::string sFileName, std::string_view sFieldSeparator,
                    std::string_view sFieldQuote, CsvLimits limits = {});

    // The next records. nMaxSize is the byte budget (0: none); with
    // bBulkfilling the first parse error ends the call, otherwise parse errors
    // are collected and returned with the good records.
    CsvSegment getBatchSegment(std::uint32_t nMaxSize, bool bBulkfilling);

    const std::string& fileName() const { return m_sFileName; }
    const std::string& separator() const { return m_sSep; }
    const std::string& quote() const { return m_sQuote; }
    std::int64_t recordNumber() const { return m_nRecordNumber; }
    std::int64_t lineNumber() const { return m_nLineNumber; }
    std::int64_t segmentNumber() const { return m_nSegmentNumber; }
    std::int64_t errorCount() const { return m_nErrorCount; }
    bool bulkfilling() const { return m_bBulkfilling; }
    const MaybeError& errorChain() const { return m_errChain; }

private:
    struct Outcome {
        std::optional<CsvRecord> record;
        bool bParseError = false;
        MaybeError err;
        bool bEof = false;  // the record was the last one, or the input is exhausted
    };

    Result<bool> readLine(bool bAppend);  // true: the line ended at the end of the data
    bool fillBuffer(MaybeError& err);
    Outcome processRecord();
    Outcome parseFailure(std::string_view sMessage);
    std::uint64_t fieldCost(std::size_t uLength) const;

    CsvByteSource& m_source;
    std::string m_sFileName;
    std::string m_sSep;
    std::string m_sQuote;
    CsvLimits m_limits;

    bool m_bBulkfilling = false;
    MaybeError m_errChain;
    std::int64_t m_nErrorCount = 0;
    std::int64_t m_nLineNumber = 0;
    std::int64_t m_nRecordNumber = -1;
    std::int64_t m_nSegmentNumber = 0;
    std::size_t m_nFieldsPerRecord = 0;
    std::optional<CsvRecord> m_aoLastRecord;

    std::vector<std::uint8_t> m_abyBuffer;  // the 4096-byte read buffer
    std::size_t m_uBufferPos = 0;
    std::size_t m_uBufferLen = 0;
    bool m_bSourceEnd = false;

    std::string m_abyLine;        // the line or lines of the record being parsed
    bool m_bLineTooLong = false;  // bytes of the record were dropped at the limit
};

// ---- writing ----------------------------------------------------------------

// Shortest exponent form that reads back as the same double: "1e+00",
// "-2.5e+00", "1.2345e+03"; "NaN", "+Inf", "-Inf".
std::string formatCsvFloat(double d);

// Appends one field: empty text as two quotes; quoted (inner quotes doubled)
// when bOuterQuotes is set or the text holds the quote, the separator, CR or
// LF; otherwise as it stands.
void appendCsvField(std::string& sOut, std::string_view sText, std::string_view sSep,
                    std::string_view sQuote, bool bOuterQuotes = false);

// Appends one record: NULL fields empty, fields joined by the separator, LF.
void appendCsvRecord(std::string& sOut, std::span<const CsvField> aFields, std::string_view sSep,
                     std::string_view sQuote);

}  // namespace quendralsql
