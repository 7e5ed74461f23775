// CSV files from anywhere: the record parser and segment assembly under
// every separator/quote pair, read chunk size, budget and mode, the SSE2 and
// AVX2 scans and the reads of one byte at a time giving the same records and
// errors, and the promise that whatever parses, written back out, parses to
// the same fields (NULLs of one column included).
//
// Input: byte 0 picks the delimiters and the mode, byte 1 the read chunk and
// the budget; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/FileCSVCodec.h"

using namespace quendralsql;

namespace {

struct Delimiters {
    const char* sSep;
    const char* sQuote;
};
constexpr Delimiters kDelimiters[] = {
    {",", "\""}, {";", "'"}, {"\t", "\""}, {"\xC2\xA7", "\xC2\xAB"}, {"|", "\xE2\x80\x9C"},
};

// Small limits, so that the fuzzer reaches them.
constexpr CsvLimits kSmallLimits{
    .uMaxRecordBytes = 1 << 12, .uMaxFieldsPerRecord = 512, .uMaxSegmentHeldBytes = 1 << 16};

// What a whole read gave: the records, and per call the record count, the
// last record number and the error message.
struct ReadResult {
    std::vector<std::vector<CsvField>> records;
    std::vector<std::string> aCalls;
    bool bHadError = false;
    bool operator==(const ReadResult&) const = default;
};

ReadResult readAll(std::string_view sData, const Delimiters& d, std::size_t uChunk,
                   std::uint32_t uBudget, bool bBulk, const CsvLimits& limits, CsvScan scan) {
    CsvMemorySource src(sData, uChunk);
    CsvRecordReader reader(src, "fuzz.csv", d.sSep, d.sQuote, limits, scan);
    ReadResult out;
    std::size_t uWidth = 0;
    // Every call consumes at least one line or ends the data, so the input
    // length bounds the number of calls.
    for (std::size_t i = 0; i <= sData.size() + 2; ++i) {
        CsvSegment seg = reader.getBatchSegment(uBudget, bBulk);
        if (seg.aRecords.size() > static_cast<std::size_t>(kCsvSegmentRecordCycle))
            std::abort();
        for (const CsvRecordView rec : seg.aRecords) {
            if (uWidth == 0)
                uWidth = rec.size();
            if (rec.size() != uWidth || rec.size() > limits.uMaxFieldsPerRecord)
                std::abort();
            out.records.push_back(rec.fields());
        }
        // The error's message, without the call sites some errors end with.
        const std::string sError = seg.err ? seg.err->text() : std::string();
        out.aCalls.push_back(std::to_string(seg.aRecords.size()) + " " +
                             std::to_string(seg.nLastRecordProcessed) + " " +
                             sError.substr(0, sError.find("\n at ")));
        if (seg.err) {
            out.bHadError = true;
            if (!seg.bParseError || bBulk)
                return out;
            continue;
        }
        if (seg.aRecords.empty())
            return out;
    }
    std::abort();  // the reader never stopped
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const Delimiters& d = kDelimiters[(data[0] & 0x7F) % std::size(kDelimiters)];
    const bool bBulk = (data[0] & 0x80) != 0;
    const std::size_t uChunk = 1 + (data[1] & 0x0F) * 97;
    const std::uint32_t uBudget = (data[1] >> 4) * 37u;
    const std::string_view sFile(reinterpret_cast<const char*>(data + 2), size - 2);

    // The SSE2 scan and (where the processor has it) the AVX2 scan read the
    // same records and errors, call by call.
    const ReadResult first = readAll(sFile, d, uChunk, uBudget, bBulk, kSmallLimits, CsvScan::Sse2);
    if (csvScanAvailable(CsvScan::Avx2) &&
        readAll(sFile, d, uChunk, uBudget, bBulk, kSmallLimits, CsvScan::Avx2) != first)
        std::abort();
    // Read a byte at a time, records seldom lie whole in what was read, so
    // they take the general path in place of the one for plain records: the
    // outcome is the same.
    if (uChunk != 1 && readAll(sFile, d, 1, uBudget, bBulk, kSmallLimits, CsvScan::Best) != first)
        std::abort();
    const std::vector<std::vector<CsvField>>& records = first.records;
    if (records.empty() || first.bHadError)
        return 0;

    // Written back (without the small limits, as quoting lengthens them)
    // with a header of the same width, the records read back unchanged (in
    // one column a NULL is a blank line, which reads back as NULL).
    const std::size_t uWidth = records.front().size();
    std::string sOut;
    std::vector<CsvField> header(uWidth, CsvField("h"));
    appendCsvRecord(sOut, header, d.sSep, d.sQuote);
    for (const auto& rec : records)
        appendCsvRecord(sOut, rec, d.sSep, d.sQuote);
    const ReadResult again = readAll(sOut, d, 4096, 0, false, CsvLimits{}, CsvScan::Best);
    if (again.bHadError || again.records != records)
        std::abort();
    return 0;
}
