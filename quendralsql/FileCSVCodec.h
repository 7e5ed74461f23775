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
// fuzzing) in large blocks, and the records of a segment are views of those
// blocks. Hostile input is bounded by CsvLimits: a record longer than
// uMaxRecordBytes (at most 1 GiB) or with more than uMaxFieldsPerRecord
// fields is a parse error, and a segment stops growing once the records it
// holds take about uMaxSegmentHeldBytes. A record longer than the limit is
// found once its limit and one byte are read, and ends the reading: nothing
// after it is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sql_value.h"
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

// A field owned on its own: none for NULL, else its bytes as they stand in
// the file (the form the writer takes and tests compare).
using CsvField = std::optional<std::string>;

// The input as the reader holds it: blocks of the file that records are
// parsed in place in. A block is shared by the reader and every segment with
// a record in it, and freed with the last of them.
using CsvBlockPtr = std::shared_ptr<const std::vector<std::uint8_t>>;

class CsvRecords;

namespace csv_detail {

// Storage for the reader's large arrays, kept in a process-wide pool of a few
// recently given back: fresh pages from the system cost a page fault each,
// more than parsing what they hold. takeStorage sets uBytes to what the
// storage holds (at least what was asked).
void* takeStorage(std::size_t& uBytes);
void giveStorage(void* p, std::size_t uBytes) noexcept;

// A growable array of trivially copyable values in pooled storage, whose free
// room a writer may fill before counting it in.
template <class T>
class PooledArray {
public:
    PooledArray() = default;
    PooledArray(PooledArray&& o) noexcept
        : m_p(std::exchange(o.m_p, nullptr)),
          m_uSize(std::exchange(o.m_uSize, 0)),
          m_uRoom(std::exchange(o.m_uRoom, 0)) {}
    PooledArray& operator=(PooledArray&& o) noexcept {
        if (this != &o) {
            release();
            m_p = std::exchange(o.m_p, nullptr);
            m_uSize = std::exchange(o.m_uSize, 0);
            m_uRoom = std::exchange(o.m_uRoom, 0);
        }
        return *this;
    }
    PooledArray(const PooledArray&) = delete;
    PooledArray& operator=(const PooledArray&) = delete;
    ~PooledArray() { release(); }

    std::size_t size() const { return m_uSize; }
    bool empty() const { return m_uSize == 0; }
    const T& operator[](std::size_t i) const { return m_p[i]; }
    const T& back() const { return m_p[m_uSize - 1]; }
    void reserve(std::size_t n) {
        if (n > m_uRoom)
            grow(n);
    }
    // Room for n more values after the last, counted in by add().
    T* room(std::size_t n) {
        if (m_uRoom - m_uSize < n)
            grow(m_uSize + n);
        return m_p + m_uSize;
    }
    void add(std::size_t n) { m_uSize += n; }
    void push_back(const T& v) {
        *room(1) = v;
        ++m_uSize;
    }
    void append(std::span<const T> a) {
        std::copy(a.begin(), a.end(), room(a.size()));
        m_uSize += a.size();
    }

private:
    static_assert(std::is_trivially_copyable_v<T>);
    void grow(std::size_t n) {
        std::size_t uBytes = std::max({n, 2 * m_uRoom, std::size_t{64}}) * sizeof(T);
        T* p = static_cast<T*>(takeStorage(uBytes));
        if (m_uSize != 0)
            std::memcpy(static_cast<void*>(p), m_p, m_uSize * sizeof(T));
        release();
        m_p = p;
        m_uRoom = uBytes / sizeof(T);
    }
    void release() noexcept {
        if (m_p)
            giveStorage(m_p, m_uRoom * sizeof(T));
        m_p = nullptr;
        m_uRoom = 0;
    }
    T* m_p = nullptr;
    std::size_t m_uSize = 0;
    std::size_t m_uRoom = 0;
};

}  // namespace csv_detail

// One record of a segment: views of its fields in the segment's blocks.
class CsvRecordView {
public:
    std::size_t size() const { return m_uFields; }
    bool isNull(std::size_t i) const;
    // The field's bytes; empty for NULL.
    std::string_view text(std::size_t i) const;
    // The field's bytes as a slice that shares the block (no copy).
    platform::sql::Bytes bytes(std::size_t i) const;
    CsvField field(std::size_t i) const;
    std::vector<CsvField> fields() const;

private:
    friend class CsvRecords;
    CsvRecordView(const CsvRecords& records, std::size_t uRecord);
    const CsvRecords* m_pRecords;
    const CsvBlockPtr* m_pBlock;
    std::size_t m_uFirstField;
    std::size_t m_uFields;
};

// The records of a segment, in file order. Every record has the field count
// of the header line (or of the first record that parsed).
class CsvRecords {
public:
    std::size_t size() const { return m_aRecords.size(); }
    bool empty() const { return m_aRecords.empty(); }
    CsvRecordView operator[](std::size_t i) const { return CsvRecordView(*this, i); }
    CsvRecordView front() const { return (*this)[0]; }
    CsvRecordView back() const { return (*this)[size() - 1]; }
    // Fields of all records together (the size of a batch made of them).
    std::size_t fieldCount() const { return m_aFields.size(); }

    class iterator {
    public:
        using value_type = CsvRecordView;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const CsvRecords* p, std::size_t i) : m_p(p), m_i(i) {}
        CsvRecordView operator*() const { return (*m_p)[m_i]; }
        iterator& operator++() {
            ++m_i;
            return *this;
        }
        iterator operator++(int) {
            iterator it = *this;
            ++m_i;
            return it;
        }
        bool operator==(const iterator&) const = default;

    private:
        const CsvRecords* m_p = nullptr;
        std::size_t m_i = 0;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }

private:
    friend class CsvRecordView;
    friend class CsvRecordReader;
    // A field's place in its record's block; NULL has the length kNull.
    struct FieldRef {
        static constexpr std::uint32_t kNull = 0xFFFFFFFF;
        std::uint32_t uOffset;
        std::uint32_t uLength;
    };
    struct RecordRef {
        std::uint32_t uBlock;       // in m_apBlocks
        std::uint32_t uFirstField;  // in m_aFields; the fields run to the next record's
    };
    // The fields of all records: an array whose free room the reader fills
    // before it counts the fields in.
    using FieldArray = csv_detail::PooledArray<FieldRef>;

    std::vector<CsvBlockPtr> m_apBlocks;
    csv_detail::PooledArray<RecordRef> m_aRecords;
    FieldArray m_aFields;
};

struct CsvSegment {
    CsvRecords aRecords;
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

// How the reader finds the bytes that can end or open a field (the first
// byte of the separator and of the quote, and LF): 16 bytes at a time
// (SSE2) or 32 (AVX2, compiled in on x86-64 and run only where the processor
// has it). Best: AVX2 where it runs, else SSE2. Every scan gives the same
// records; a scan the processor cannot run gives way to SSE2.
enum class CsvScan { Best, Sse2, Avx2 };
bool csvScanAvailable(CsvScan scan);
// Bit i set: byte i of the 64 at p (all readable) is bySep, byQuote or LF,
// found by the given scan.
std::uint64_t csvStructuralMask(CsvScan scan, const std::uint8_t* p, std::uint8_t bySep,
                                std::uint8_t byQuote);

// Where the reader's scan for field boundaries stands (FileCSVCodec.cpp).
struct CsvScanCache {
    const std::uint8_t* pData = nullptr;
    std::size_t uEnd = 0;
    std::size_t uBase = 0;
    std::uint64_t uMask = 0;
};

// Reads a CSV stream record by record and hands the records out in segments.
//
// The stream is read in large blocks and parsed where it lies: a field is a
// view of its block, found by a vectorised scan for the next separator,
// quote or LF; only a quoted field with doubled quotes is rewritten (in
// place, within its own bytes). A record is never split over blocks: the
// unfinished record at the end of a block is copied to the start of the next
// one. A block goes back to a process-wide pool of a few free blocks once no
// segment holds it any more, and the segments' arrays come from a pool too,
// so reading takes fresh memory only when records are held for long, never
// per record or field.
class CsvRecordReader {
public:
    CsvRecordReader(CsvByteSource& source, std::string sFileName, std::string_view sFieldSeparator,
                    std::string_view sFieldQuote, CsvLimits limits = {},
                    CsvScan scan = CsvScan::Best);
    using MaskFn = std::uint64_t (*)(const std::uint8_t* p, std::uint8_t bySep,
                                     std::uint8_t byQuote);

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
    // Fields of the header line once it is read (0 before, or for a file
    // without one).
    std::size_t headerFieldCount() const { return m_nFieldsPerRecord; }

private:
    using Block = std::shared_ptr<std::vector<std::uint8_t>>;
    enum class Step { Record, Blank, Exhausted, NeedMore, Failed };
    struct Parse;
    template <bool kSingleByte>
    class RecordParse;
    struct Outcome {
        bool bRecord = false;  // the record's fields end the segment's field list
        bool bParseError = false;
        MaybeError err;
        bool bEof = false;             // the record was the last one, or the input is exhausted
        std::uint64_t uByteCount = 0;  // budget bytes of the record
        std::uint64_t uHeld = 0;       // memory the record counts for in a segment
    };
    // The record carried into the next segment.
    struct Carry {
        Block pBlock;
        std::vector<CsvRecords::FieldRef> aFields;
        std::uint64_t uByteCount = 0;
        std::uint64_t uHeld = 0;
    };

    template <bool kSingleByte>
    Step parseRecord(Parse& p);
    Outcome processRecord();
    void parsePlainRecords(CsvRecords& records, std::uint32_t nMaxSize, std::uint64_t& uTotal,
                           std::uint64_t& uHeld);
    Outcome parseFailure(std::string_view sMessage);
    Outcome tooLongRecord();
    void skipByteOrderMark();
    bool headerHoldsCR() const;
    void blankRecord(Parse& p);
    bool skipLine(std::size_t uFrom, std::uint64_t& uLineBytes, MaybeError& err);
    bool fill(std::size_t uMaxNew = SIZE_MAX);
    void nextBlock(std::size_t uNeed);
    void undoQuotes(std::uint8_t* pBlock, CsvRecords::FieldRef& f) const;
    std::uint64_t fieldCost(std::size_t uLength) const;
    void appendRecord(CsvRecords& records, const Block& pBlock,
                      std::span<const CsvRecords::FieldRef> aFields) const;
    std::span<const CsvRecords::FieldRef> recordFields() const {
        return {m_aRecordFields.data(), m_uRecordFields};
    }

    CsvByteSource& m_source;
    std::string m_sFileName;
    std::string m_sSep;
    std::string m_sQuote;
    bool m_bSingleByte = true;  // the separator and the quote are one byte each
    CsvLimits m_limits;
    MaskFn m_pfnMask;  // the structural scan's kernel

    bool m_bBulkfilling = false;
    MaybeError m_errChain;
    std::int64_t m_nErrorCount = 0;
    std::int64_t m_nLineNumber = 0;
    std::int64_t m_nRecordNumber = -1;
    std::int64_t m_nSegmentNumber = 0;
    std::size_t m_nFieldsPerRecord = 0;
    bool m_bHeaderHoldsCR = false;  // a CR that ends no line stands in the header
    Carry m_carry;

    // The input: bytes [m_uPos, m_uFill) of m_pBlock are read and not yet
    // consumed; a block has kScanPadding readable bytes past its capacity.
    Block m_pBlock;
    std::size_t m_uPos = 0;
    std::size_t m_uFill = 0;
    bool m_bSourceEnd = false;
    MaybeError m_readError;
    CsvScanCache m_scan;  // reported once the bytes read before it are parsed

    // The fields of the record being parsed (its size is the room for them),
    // and which of them have doubled quotes.
    std::vector<CsvRecords::FieldRef> m_aRecordFields;
    std::size_t m_uRecordFields = 0;
    std::vector<std::uint32_t> m_aEscaped;
    std::size_t m_uFieldsHint = 0;  // fields of the last segment
    std::size_t m_uRecordsHint = 0;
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
