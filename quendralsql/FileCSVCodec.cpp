#include "quendralsql/FileCSVCodec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The AVX2 scan is compiled for x86-64 whatever the build's target, and run
// only where the processor has it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QSQL_CSV_AVX2 1
#include <immintrin.h>
#else
#define QSQL_CSV_AVX2 0
#endif

namespace quendralsql {

namespace {

// Memory a field costs beyond its bytes once it is a value in a segment.
constexpr std::uint64_t kFieldOverhead = 64;

// Byte length of the UTF-8 sequence that starts the text; 1 for a byte that
// does not start a valid sequence, so that a text is never split inside.
std::size_t utf8Length(std::string_view s) {
    if (s.empty())
        return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    if (n > s.size())
        return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            return 1;
    return n;
}

}  // namespace

Result<std::size_t> CsvMemorySource::read(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min({buf.size(), m_uChunk, m_sData.size() - m_uPos});
    std::memcpy(buf.data(), m_sData.data() + m_uPos, n);
    m_uPos += n;
    return n;
}

std::string csvFirstCharacter(std::string_view sText, std::string_view sDefault) {
    if (sText.empty())
        return std::string(sDefault);
    return std::string(sText.substr(0, utf8Length(sText)));
}

std::uint32_t csvCodePoint(std::string_view sChar) {
    if (sChar.empty())
        return 0;
    const auto b0 = static_cast<unsigned char>(sChar[0]);
    const std::size_t n = utf8Length(sChar);
    if (n == 1)
        return b0;
    std::uint32_t cp = b0 & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(sChar[i]) & 0x3F);
    return cp;
}

// ---- records -------------------------------------------------------------------

namespace {

// Free storage kept for the next taker: at most kMaxPooled pieces of at most
// kMaxPooledBytes together; the pool lives as long as the process (it may be
// given storage back while other statics are destroyed).
class StoragePool {
public:
    static StoragePool& instance() {
        static StoragePool* s_pPool = new StoragePool;
        return *s_pPool;
    }
    // The smallest piece of at least uBytes (uBytes set to its size), or null.
    void* take(std::size_t& uBytes) {
        std::lock_guard lock(m_mutex);
        auto best = m_aFree.end();
        for (auto it = m_aFree.begin(); it != m_aFree.end(); ++it)
            if (it->second >= uBytes && (best == m_aFree.end() || it->second < best->second))
                best = it;
        if (best == m_aFree.end())
            return nullptr;
        void* p = best->first;
        uBytes = best->second;
        m_uBytes -= best->second;
        m_aFree.erase(best);
        return p;
    }
    // Kept, or freed when the pool is full (the oldest pieces go first).
    void give(void* p, std::size_t uBytes) noexcept {
        std::vector<std::pair<void*, std::size_t>> aDrop;
        {
            std::lock_guard lock(m_mutex);
            if (uBytes > kMaxPooledBytes || m_aFree.size() == m_aFree.capacity()) {
                ::operator delete(p);
                return;
            }
            m_aFree.emplace_back(p, uBytes);  // never reallocates: capacity is reserved
            m_uBytes += uBytes;
            while (m_uBytes > kMaxPooledBytes || m_aFree.size() > kMaxPooled) {
                aDrop.push_back(m_aFree.front());
                m_uBytes -= m_aFree.front().second;
                m_aFree.erase(m_aFree.begin());
            }
        }
        for (const auto& [pDrop, uDrop] : aDrop)
            ::operator delete(pDrop);
    }

private:
    StoragePool() { m_aFree.reserve(kMaxPooled + 1); }
    static constexpr std::size_t kMaxPooled = 24;
    static constexpr std::size_t kMaxPooledBytes = std::size_t{32} << 20;
    std::mutex m_mutex;
    std::vector<std::pair<void*, std::size_t>> m_aFree;
    std::size_t m_uBytes = 0;
};

}  // namespace

namespace csv_detail {

void* takeStorage(std::size_t& uBytes) {
    if (void* p = StoragePool::instance().take(uBytes))
        return p;
    return ::operator new(uBytes);
}

void giveStorage(void* p, std::size_t uBytes) noexcept {
    StoragePool::instance().give(p, uBytes);
}

}  // namespace csv_detail

CsvRecordView::CsvRecordView(const CsvRecords& records, std::size_t uRecord)
    : m_pRecords(&records) {
    const CsvRecords::RecordRef& r = records.m_aRecords[uRecord];
    m_pBlock = &records.m_apBlocks[r.uBlock];
    m_uFirstField = r.uFirstField;
    const std::size_t uNext = uRecord + 1 < records.m_aRecords.size()
                                  ? records.m_aRecords[uRecord + 1].uFirstField
                                  : records.m_aFields.size();
    m_uFields = uNext - m_uFirstField;
}

bool CsvRecordView::isNull(std::size_t i) const {
    return m_pRecords->m_aFields[m_uFirstField + i].uLength == CsvRecords::FieldRef::kNull;
}

std::string_view CsvRecordView::text(std::size_t i) const {
    const CsvRecords::FieldRef& f = m_pRecords->m_aFields[m_uFirstField + i];
    if (f.uLength == CsvRecords::FieldRef::kNull)
        return {};
    return std::string_view(reinterpret_cast<const char*>((*m_pBlock)->data()) + f.uOffset,
                            f.uLength);
}

platform::sql::Bytes CsvRecordView::bytes(std::size_t i) const {
    const CsvRecords::FieldRef& f = m_pRecords->m_aFields[m_uFirstField + i];
    if (f.uLength == CsvRecords::FieldRef::kNull || f.uLength == 0)
        return {};
    return platform::sql::Bytes(*m_pBlock, f.uOffset, f.uLength);
}

CsvField CsvRecordView::field(std::size_t i) const {
    if (isNull(i))
        return std::nullopt;
    return std::string(text(i));
}

std::vector<CsvField> CsvRecordView::fields() const {
    std::vector<CsvField> a;
    a.reserve(m_uFields);
    for (std::size_t i = 0; i < m_uFields; ++i)
        a.push_back(field(i));
    return a;
}

// ---- reading ------------------------------------------------------------------

namespace {

// Input is read into blocks of this size (larger for a record that does not
// fit), at least kMinRead bytes at a time, and at most kReadBytes (or the
// unfinished record's length) per read: what one read brings is parsed while
// it is still in the processor's cache.
constexpr std::size_t kBlockBytes = 1u << 20;
constexpr std::size_t kMinRead = 64u << 10;
constexpr std::size_t kReadBytes = 128u << 10;
// Readable bytes past a block's capacity: the scan loads 64 bytes at a time.
constexpr std::size_t kScanPadding = 64;
// Field offsets are 32 bits: a record (and so a block) stays below this.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 30;

// ---- the structural scan ----------------------------------------------------

// Bit i: byte i of the 64 at p is the separator's first byte, the quote's
// first byte or LF. p has 64 readable bytes.
using MaskFn = CsvRecordReader::MaskFn;

#if !defined(__SSE2__)
std::uint64_t maskScalar(const std::uint8_t* p, std::uint8_t bySep, std::uint8_t byQuote) {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i)
        if (p[i] == bySep || p[i] == byQuote || p[i] == '\n')
            m |= std::uint64_t{1} << i;
    return m;
}
#endif

#if defined(__SSE2__)
std::uint64_t maskSse2(const std::uint8_t* p, std::uint8_t bySep, std::uint8_t byQuote) {
    const __m128i vSep = _mm_set1_epi8(static_cast<char>(bySep));
    const __m128i vQuote = _mm_set1_epi8(static_cast<char>(byQuote));
    const __m128i vLf = _mm_set1_epi8('\n');
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, vSep), _mm_cmpeq_epi8(x, vQuote)),
                         _mm_cmpeq_epi8(x, vLf));
        m |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit)))
             << (16 * k);
    }
    return m;
}
#endif

#if QSQL_CSV_AVX2
__attribute__((target("avx2"))) std::uint64_t maskAvx2(const std::uint8_t* p, std::uint8_t bySep,
                                                       std::uint8_t byQuote) {
    const __m256i vSep = _mm256_set1_epi8(static_cast<char>(bySep));
    const __m256i vQuote = _mm256_set1_epi8(static_cast<char>(byQuote));
    const __m256i vLf = _mm256_set1_epi8('\n');
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i hit0 =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x0, vSep), _mm256_cmpeq_epi8(x0, vQuote)),
                        _mm256_cmpeq_epi8(x0, vLf));
    const __m256i hit1 =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x1, vSep), _mm256_cmpeq_epi8(x1, vQuote)),
                        _mm256_cmpeq_epi8(x1, vLf));
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit0))) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit1)))
            << 32);
}
#endif

bool hasAvx2() {
#if QSQL_CSV_AVX2
    static const bool s_bAvx2 = __builtin_cpu_supports("avx2");
    return s_bAvx2;
#else
    return false;
#endif
}

// The scan asked for, or the best one the processor runs.
MaskFn maskFunction(CsvScan scan) {
#if QSQL_CSV_AVX2
    if ((scan == CsvScan::Best || scan == CsvScan::Avx2) && hasAvx2())
        return &maskAvx2;
#endif
#if defined(__SSE2__)
    (void)scan;
    return &maskSse2;
#else
    (void)scan;
    return &maskScalar;
#endif
}

}  // namespace

bool csvScanAvailable(CsvScan scan) {
    switch (scan) {
        case CsvScan::Avx2:
            return hasAvx2();
        case CsvScan::Sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        default:
            return true;
    }
}

std::uint64_t csvStructuralMask(CsvScan scan, const std::uint8_t* p, std::uint8_t bySep,
                                std::uint8_t byQuote) {
    return maskFunction(scan)(p, bySep, byQuote);
}

namespace {

// Hands out the positions of the structural bytes in order, from the bit
// mask of the current 64 bytes. The mask is kept in the reader from one
// record to the next.
class StructuralScan {
public:
    StructuralScan(CsvScanCache& cache, MaskFn pfnMask, const std::uint8_t* pData,
                   std::size_t uStart, std::size_t uEnd, std::uint8_t bySep, std::uint8_t byQuote)
        : m_cache(cache), m_state(cache), m_pfnMask(pfnMask), m_bySep(bySep), m_byQuote(byQuote) {
        if (m_state.pData != pData || m_state.uEnd != uEnd) {
            m_state.pData = pData;
            m_state.uEnd = uEnd;
            m_state.uBase = uStart;
            m_state.uMask = uStart < uEnd ? maskAt(uStart) : 0;
        }
    }
    // The state works in a local copy (registers), and goes back at the end.
    ~StructuralScan() { m_cache = m_state; }
    StructuralScan(const StructuralScan&) = delete;
    StructuralScan& operator=(const StructuralScan&) = delete;

    // The first position at or after uPos holding one of the bytes; the end
    // when there is none.
    __attribute__((always_inline)) std::size_t next(std::size_t uPos) {
        const std::size_t uEnd = m_state.uEnd;
        if (uPos >= uEnd)
            return uEnd;
        std::size_t uShift = uPos - m_state.uBase;
        if (uShift >= 64) {
            m_state.uBase = uPos;
            m_state.uMask = maskAt(uPos);
            uShift = 0;
        }
        if (const std::uint64_t m = m_state.uMask >> uShift)
            return uPos + static_cast<std::size_t>(__builtin_ctzll(m));
        for (;;) {
            m_state.uBase += 64;
            if (m_state.uBase >= uEnd)
                return uEnd;
            m_state.uMask = maskAt(m_state.uBase);
            if (m_state.uMask)
                return m_state.uBase + static_cast<std::size_t>(__builtin_ctzll(m_state.uMask));
        }
    }

    // As next(uPos), and the position it returns is handed out: the mask
    // forgets it and every position before it, so that pop() can go on from
    // there. uPos is never before a position handed out already.
    __attribute__((always_inline)) std::size_t take(std::size_t uPos) {
        const std::size_t uShift = uPos - m_state.uBase;
        if (uShift >= 64) {
            if (uPos >= m_state.uEnd)
                return m_state.uEnd;
            m_state.uBase = uPos;
            m_state.uMask = maskAt(uPos);
        } else {
            m_state.uMask &= ~std::uint64_t{0} << uShift;
        }
        return pop();
    }
    // The first position after the last one handed out (take() or pop())
    // holding one of the bytes, handed out in turn; the end when there is
    // none. Only the mask carries from one call to the next, so a run of
    // fields costs one bit operation each on the path that links them.
    __attribute__((always_inline)) std::size_t pop() {
        while (m_state.uMask == 0) {
            m_state.uBase += 64;
            if (m_state.uBase >= m_state.uEnd)
                return m_state.uEnd;
            m_state.uMask = maskAt(m_state.uBase);
        }
        const std::size_t s =
            m_state.uBase + static_cast<std::size_t>(__builtin_ctzll(m_state.uMask));
        m_state.uMask &= m_state.uMask - 1;
        return s;
    }
    // The positions handed out are forgotten by the mask: the next scan must
    // start afresh, whatever it starts from.
    void forget() { m_state = {}; }

private:
    // Bit i: byte uBase + i is one of the three; bits at or past the end clear.
    std::uint64_t maskAt(std::size_t uBase) const {
        std::uint64_t m = m_pfnMask(m_state.pData + uBase, m_bySep, m_byQuote);
        const std::size_t uLeft = m_state.uEnd - uBase;
        if (uLeft < 64)
            m &= (std::uint64_t{1} << uLeft) - 1;
        return m;
    }

    CsvScanCache& m_cache;
    CsvScanCache m_state;
    MaskFn m_pfnMask;
    std::uint8_t m_bySep;
    std::uint8_t m_byQuote;
};

enum class Failure { None, BareQuote, ExtraneousQuote, TooManyFields };

// The text between a quoted field's quotes (uLength bytes at uOffset) with
// every doubled one-byte quote made one, in place; its new length. Up to the
// first quote nothing moves; inside the quotes every quote is the first of a
// pair, so the run up to and with each one moves left and its twin is dropped.
inline std::uint32_t undoDoubledQuotes(std::uint8_t* pBlock, std::size_t uOffset,
                                       std::uint32_t uLength, std::uint8_t byQuote) {
    const std::size_t uEnd = uOffset + uLength;
    const void* pFirst = std::memchr(pBlock + uOffset, byQuote, uLength);
    if (!pFirst)
        return uLength;
    std::size_t w = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pFirst) - pBlock) + 1;
    for (std::size_t r = w + 1; r < uEnd;) {
        const void* pNext = std::memchr(pBlock + r, byQuote, uEnd - r);
        const std::size_t uTo =
            pNext ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(pNext) - pBlock) + 1
                  : uEnd;
        std::memmove(pBlock + w, pBlock + r, uTo - r);
        w += uTo - r;
        r = uTo + 1;
    }
    return static_cast<std::uint32_t>(w - uOffset);
}

}  // namespace

// One attempt at the record that starts at uStart. The bytes it may look at
// end at uEnd: the end of what was read, or the record limit.
struct CsvRecordReader::Parse {
    std::uint8_t* pData = nullptr;
    std::size_t uStart = 0;
    std::size_t uEnd = 0;
    bool bEof = false;  // uEnd is the end of the input
    // Results.
    std::size_t uNext = 0;     // Record, Blank: where the next record starts
    bool bLastAtEof = false;   // Record: it ended at the end of the input, without LF
    std::int64_t nLfs = 0;     // LFs inside the record before where the parse ended
    std::size_t uFailPos = 0;  // Failed: a position in the line that failed
    Failure failure = Failure::None;

    std::optional<Step> lineStart();
};

CsvRecordReader::CsvRecordReader(CsvByteSource& source, std::string sFileName,
                                 std::string_view sFieldSeparator, std::string_view sFieldQuote,
                                 CsvLimits limits, CsvScan scan)
    : m_source(source),
      m_sFileName(std::move(sFileName)),
      m_sSep(csvFirstCharacter(sFieldSeparator, ",")),
      m_sQuote(csvFirstCharacter(sFieldQuote, "\"")),
      m_limits(limits),
      m_pfnMask(maskFunction(scan)) {
    m_limits.uMaxRecordBytes =
        std::clamp<std::size_t>(m_limits.uMaxRecordBytes, 1, kMaxRecordBytes);
    m_bSingleByte = m_sSep.size() == 1 && m_sQuote.size() == 1;
}

// Where the record at p.uStart starts: the end of the input, more bytes
// needed, a blank line (uNext set), or nothing when fields follow. A line of
// CRs and an LF is blank; CRs before anything else, or left at the end of the
// input, are data.
std::optional<CsvRecordReader::Step> CsvRecordReader::Parse::lineStart() {
    const std::size_t pos = uStart;
    if (pos == uEnd)
        return bEof ? Step::Exhausted : Step::NeedMore;
    if (pData[pos] != '\r' && pData[pos] != '\n')
        return std::nullopt;
    std::size_t k = pos;
    while (k < uEnd && pData[k] == '\r')
        ++k;
    if (k < uEnd && pData[k] == '\n') {
        uNext = k + 1;
        return Step::Blank;
    }
    if (k == uEnd && !bEof)
        return Step::NeedMore;
    return std::nullopt;
}

// The fields of one record, parsed into the reader's record array through a
// local cursor. Each field step returns how the record ended, or nothing when
// another field follows at m_uPos. kSingleByte: the separator and the quote
// are one byte each, so a scan hit is a match.
template <bool kSingleByte>
class CsvRecordReader::RecordParse {
public:
    RecordParse(CsvRecordReader& reader, Parse& p)
        : m_reader(reader),
          m_p(p),
          m_d(p.pData),
          m_uEnd(p.uEnd),
          m_bEof(p.bEof),
          m_uPos(p.uStart),
          m_sSep(reader.m_sSep),
          m_sQuote(reader.m_sQuote),
          m_bySep(static_cast<std::uint8_t>(m_sSep[0])),
          m_byQuote(static_cast<std::uint8_t>(m_sQuote[0])),
          m_uMaxFields(reader.m_limits.uMaxFieldsPerRecord),
          m_pFirst(reader.m_aRecordFields.data()),
          m_pOut(m_pFirst),
          m_pRoomEnd(m_pFirst + reader.m_aRecordFields.size()),
          // The scan looks at everything read; the parse stops at uEnd.
          m_scan(reader.m_scan, reader.m_pfnMask, m_d, p.uStart, reader.m_uFill, m_bySep,
                 m_byQuote) {}

    // Field after field until the record ends, it fails, or it needs bytes
    // past uEnd.
    [[gnu::always_inline]] Step fields() {
        for (;;) {
            if (static_cast<std::size_t>(m_pOut - m_pFirst) >= m_uMaxFields)
                return fail(Failure::TooManyFields, m_uPos);
            const std::size_t s = m_scan.next(m_uPos);
            bool bQuoted;
            if constexpr (kSingleByte) {
                if (s >= m_uEnd && !m_bEof)
                    return finish(Step::NeedMore);
                // A quote opens the field only where the field starts.
                bQuoted = s == m_uPos && s < m_uEnd && m_d[s] == m_byQuote;
            } else {
                const int n = matchAt(m_uPos, m_sQuote);
                if (n < 0)
                    return finish(Step::NeedMore);
                bQuoted = n > 0;
            }
            if (const std::optional<Step> end = bQuoted ? quotedField() : unquotedField(s))
                return *end;
        }
    }

private:
    // A quoted field at m_uPos: up to its closing quote, each doubled quote
    // standing for one (undone once the record is parsed). Separators and
    // line breaks before the closing quote are data; a line break starts
    // another line of the record.
    [[gnu::always_inline]] std::optional<Step> quotedField() {
        const std::size_t uContent = m_uPos + m_sQuote.size();
        std::size_t uScan = uContent;
        for (;;) {
            std::size_t q = m_scan.next(uScan);
            for (; q < m_uEnd; q = m_scan.next(q + 1)) {
                if (m_d[q] == m_byQuote) {
                    const int m = matchAt(q, m_sQuote);
                    if (m < 0)
                        return finish(Step::NeedMore);
                    if (m > 0)
                        break;
                }
                if (m_d[q] == '\n')
                    ++m_nLfs;
            }
            if (q >= m_uEnd) {
                if (!m_bEof)
                    return finish(Step::NeedMore);
                return fail(Failure::ExtraneousQuote, m_uEnd);
            }
            const std::size_t uAfter = q + m_sQuote.size();
            const int m = matchAt(uAfter, m_sQuote);
            if (m < 0)
                return finish(Step::NeedMore);
            if (m == 0)
                return afterClosingQuote(uContent, q);
            const auto uField = static_cast<std::uint32_t>(m_pOut - m_pFirst);
            std::vector<std::uint32_t>& aEscaped = m_reader.m_aEscaped;
            if (aEscaped.empty() || aEscaped.back() != uField)
                aEscaped.push_back(uField);
            uScan = uAfter + m_sQuote.size();
        }
    }

    // What follows the closing quote at q of the field whose text starts at
    // uContent: the separator, the line end (CRs before its LF), or the end
    // of the input; anything else is an error.
    [[gnu::always_inline]] std::optional<Step> afterClosingQuote(std::size_t uContent,
                                                                 std::size_t q) {
        const std::size_t uAfter = q + m_sQuote.size();
        const auto uLength = static_cast<std::uint32_t>(q - uContent);
        const int m = matchAt(uAfter, m_sSep);
        if (m < 0)
            return finish(Step::NeedMore);
        if (m > 0) {
            push(uContent, uLength);
            m_uPos = uAfter + m_sSep.size();
            return std::nullopt;
        }
        std::size_t k = uAfter;
        while (k < m_uEnd && m_d[k] == '\r')
            ++k;
        if (k < m_uEnd) {
            if (m_d[k] != '\n')
                return fail(Failure::ExtraneousQuote, k);
            push(uContent, uLength);
            return endRecord(k + 1);
        }
        if (!m_bEof)
            return finish(Step::NeedMore);
        if (uAfter != m_uEnd)
            return fail(Failure::ExtraneousQuote, m_uEnd);
        push(uContent, uLength);
        m_p.bLastAtEof = true;
        return endRecord(m_uEnd);
    }

    // An unquoted field at m_uPos, s the first structural byte at or after
    // it: up to the separator or the line end; a quote in it is an error.
    [[gnu::always_inline]] std::optional<Step> unquotedField(std::size_t s) {
        const std::size_t pos = m_uPos;
        for (;; s = m_scan.next(s + 1)) {
            if (s >= m_uEnd) {
                if (!m_bEof)
                    return finish(Step::NeedMore);
                push(pos, nullOrLength(pos, m_uEnd));
                m_p.bLastAtEof = true;
                return endRecord(m_uEnd);
            }
            const std::uint8_t c = m_d[s];
            if (c == m_bySep) {
                const int m = matchAt(s, m_sSep);
                if (m < 0)
                    return finish(Step::NeedMore);
                if (m > 0) {
                    push(pos, nullOrLength(pos, s));
                    m_uPos = s + m_sSep.size();
                    return std::nullopt;
                }
            }
            if (c == '\n') {
                std::size_t uTo = s;
                while (uTo > pos && m_d[uTo - 1] == '\r')
                    --uTo;
                push(pos, nullOrLength(pos, uTo));
                return endRecord(s + 1);
            }
            if (c == m_byQuote) {
                const int m = matchAt(s, m_sQuote);
                if (m < 0)
                    return finish(Step::NeedMore);
                if (m > 0)
                    return quoteInUnquotedField(s);
            }
        }
    }

    // A quote at s in an unquoted field. Only a quote that lies wholly before
    // the separator is in the field; any other is an error.
    [[gnu::always_inline]] std::optional<Step> quoteInUnquotedField(std::size_t s) {
        std::size_t uSepAt = 0;
        for (std::size_t j = 1; !kSingleByte && j < m_sQuote.size() && !uSepAt; ++j)
            if (matchAt(s + j, m_sSep) > 0)
                uSepAt = s + j;
        if (!uSepAt)
            return fail(Failure::BareQuote, s);
        push(m_uPos, nullOrLength(m_uPos, uSepAt));
        m_uPos = uSepAt + m_sSep.size();
        return std::nullopt;
    }

    // 1: the token starts at uAt; 0: it does not; -1: more bytes decide.
    [[gnu::always_inline]] int matchAt(std::size_t uAt, std::string_view sToken) const {
        if constexpr (kSingleByte) {
            if (uAt >= m_uEnd)
                return m_bEof ? 0 : -1;
            return m_d[uAt] == static_cast<std::uint8_t>(sToken[0]);
        }
        const std::size_t n = std::min(m_uEnd - uAt, sToken.size());
        if (std::memcmp(m_d + uAt, sToken.data(), n) != 0)
            return 0;
        if (n == sToken.size())
            return 1;
        return m_bEof ? 0 : -1;
    }

    [[gnu::always_inline]] void push(std::size_t uFrom, std::uint32_t uLength) {
        if (m_pOut == m_pRoomEnd) [[unlikely]] {
            std::vector<CsvRecords::FieldRef>& aFields = m_reader.m_aRecordFields;
            const std::size_t n = static_cast<std::size_t>(m_pOut - m_pFirst);
            aFields.resize(std::max<std::size_t>(64, 2 * n));
            m_pFirst = aFields.data();
            m_pOut = m_pFirst + n;
            m_pRoomEnd = m_pFirst + aFields.size();
        }
        *m_pOut++ = {static_cast<std::uint32_t>(uFrom), uLength};
    }
    static std::uint32_t nullOrLength(std::size_t uFrom, std::size_t uTo) {
        return uTo == uFrom ? CsvRecords::FieldRef::kNull : static_cast<std::uint32_t>(uTo - uFrom);
    }

    [[gnu::always_inline]] Step finish(Step step) {
        m_reader.m_uRecordFields = static_cast<std::size_t>(m_pOut - m_pFirst);
        m_p.nLfs = m_nLfs;
        return step;
    }
    [[gnu::always_inline]] Step endRecord(std::size_t uNext) {
        m_p.uNext = uNext;
        return finish(Step::Record);
    }
    [[gnu::always_inline]] Step fail(Failure f, std::size_t uAt) {
        m_p.failure = f;
        m_p.uFailPos = uAt;
        return finish(Step::Failed);
    }

    CsvRecordReader& m_reader;
    Parse& m_p;
    const std::uint8_t* m_d;
    const std::size_t m_uEnd;
    const bool m_bEof;
    std::size_t m_uPos;  // where the next field starts
    const std::string_view m_sSep;
    const std::string_view m_sQuote;
    const std::uint8_t m_bySep;
    const std::uint8_t m_byQuote;
    const std::size_t m_uMaxFields;
    CsvRecords::FieldRef* m_pFirst;
    CsvRecords::FieldRef* m_pOut;
    CsvRecords::FieldRef* m_pRoomEnd;
    std::int64_t m_nLfs = 0;  // LFs inside the record so far
    StructuralScan m_scan;
};

// Parses the fields of one record into m_aRecordFields until the record ends,
// it fails, or it needs bytes past p.uEnd.
template <bool kSingleByte>
CsvRecordReader::Step CsvRecordReader::parseRecord(Parse& p) {
    m_uRecordFields = 0;
    if (const std::optional<Step> step = p.lineStart())
        return *step;
    return RecordParse<kSingleByte>(*this, p).fields();
}

void CsvRecordReader::undoQuotes(std::uint8_t* pBlock, CsvRecords::FieldRef& f) const {
    const std::string_view sQuote = m_sQuote;
    std::size_t r = f.uOffset;
    std::size_t w = f.uOffset;
    const std::size_t uEnd = f.uOffset + f.uLength;
    if (sQuote.size() == 1) {
        f.uLength =
            undoDoubledQuotes(pBlock, f.uOffset, f.uLength, static_cast<std::uint8_t>(sQuote[0]));
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(pBlock), uEnd);
    for (;;) {
        const std::size_t q = text.find(sQuote, r);
        const std::size_t uTo = q == std::string_view::npos ? uEnd : q + sQuote.size();
        std::memmove(pBlock + w, pBlock + r, uTo - r);
        w += uTo - r;
        if (q == std::string_view::npos)
            break;
        r = uTo + sQuote.size();
    }
    f.uLength = static_cast<std::uint32_t>(w - f.uOffset);
}

// Parses records from m_uPos straight into the segment for as long as each is
// plain: separator and quote of one byte, every line of the record already
// read and ended by LF, the expected field count, nothing wrong, doubled
// quotes in the first 64 fields only, and room for it in the segment. At the
// first record that is not, it stops with nothing of that record consumed,
// and processRecord takes it. The records it takes come out exactly as
// processRecord and the segment loop would make them.
void CsvRecordReader::parsePlainRecords(CsvRecords& records, std::uint32_t nMaxSize,
                                        std::uint64_t& uTotal, std::uint64_t& uHeld) {
    const auto bySep = static_cast<std::uint8_t>(m_sSep[0]);
    const auto byQuote = static_cast<std::uint8_t>(m_sQuote[0]);
    if (!m_bSingleByte || m_nFieldsPerRecord == 0 || m_nRecordNumber < 0 || records.empty() ||
        !m_pBlock || bySep == '\n' || bySep == '\r' || byQuote == '\n' || byQuote == '\r')
        return;
    std::uint8_t* const d = m_pBlock->data();
    const std::size_t uEnd = m_uFill;
    const std::size_t nFields = m_nFieldsPerRecord;
    const std::size_t uMaxRecord = m_limits.uMaxRecordBytes;
    const std::uint64_t uMaxHeld = m_limits.uMaxSegmentHeldBytes;
    const std::uint64_t uLongField = m_bBulkfilling ? ~std::uint64_t{0} : kCsvDeferredFieldBytes;
    // The record that must open the next segment (k * 16383 - 1).
    const std::int64_t nNext = m_nRecordNumber + 1;
    const std::int64_t nCycleEnd =
        nNext - nNext % kCsvSegmentRecordCycle + kCsvSegmentRecordCycle - 1;
    if (records.m_apBlocks.back() != m_pBlock)
        records.m_apBlocks.push_back(m_pBlock);
    const auto uBlock = static_cast<std::uint32_t>(records.m_apBlocks.size() - 1);

    StructuralScan scan(m_scan, m_pfnMask, d, m_uPos, uEnd, bySep, byQuote);
    // The reader's place and numbers, kept in registers and given back at the end.
    std::size_t pos = m_uPos;
    std::int64_t nRecord = m_nRecordNumber;
    std::int64_t nLine = m_nLineNumber;
    while (pos < uEnd && d[pos] != '\r' && d[pos] != '\n' && nRecord + 1 != nCycleEnd) {
        CsvRecords::FieldRef* const pOut = records.m_aFields.room(nFields);
        std::size_t k = 0;
        std::uint64_t uCost = 0;
        std::uint64_t uBytes = 0;
        std::uint64_t uEscaped = 0;  // bit i: field i has doubled quotes
        std::int64_t nLfs = 0;
        std::size_t fs = pos;  // where the field starts
        std::size_t uNext = 0;
        // uLength: of the bytes in the file; uValue: of the value they make.
        const auto add = [&](std::size_t uFrom, std::size_t uLength, std::size_t uValue,
                             bool bNull) {
            pOut[k++] = {static_cast<std::uint32_t>(uFrom),
                         bNull ? CsvRecords::FieldRef::kNull : static_cast<std::uint32_t>(uLength)};
            uBytes += uValue;
            uCost += uValue > uLongField ? kCsvDeferredFieldCost : uValue;
        };
        for (std::size_t s = scan.take(fs);;) {
            if (s >= uEnd || k == nFields)
                break;
            const std::uint8_t c = d[s];
            if (c == bySep) {
                add(fs, s - fs, s - fs, s == fs);
                fs = s + 1;
                s = scan.pop();
                continue;
            }
            if (c == '\n') {
                std::size_t uTo = s;
                while (uTo > fs && d[uTo - 1] == '\r')
                    --uTo;
                add(fs, uTo - fs, uTo - fs, uTo == fs);
                uNext = s + 1;
                break;
            }
            if (s != fs)
                break;  // a quote inside an unquoted field
            const std::size_t uContent = s + 1;
            std::size_t uDoubled = 0;
            std::size_t q = uContent;
            for (;;) {
                q = scan.next(q);
                while (q < uEnd && d[q] != byQuote) {
                    nLfs += d[q] == '\n';
                    q = scan.next(q + 1);
                }
                if (q + 1 >= uEnd || d[q + 1] != byQuote)
                    break;
                ++uDoubled;
                q += 2;
            }
            if (q + 1 >= uEnd || (uDoubled != 0 && k >= 64))
                break;
            uEscaped |= std::uint64_t{uDoubled != 0} << (k & 63);
            add(uContent, q - uContent, q - uContent - uDoubled, false);
            if (d[q + 1] == bySep) {
                fs = q + 2;
                s = scan.take(fs);
                continue;
            }
            if (d[q + 1] == '\n')
                uNext = q + 2;
            break;
        }
        if (uNext == 0 || k != nFields || uNext - pos > uMaxRecord)
            break;
        const std::uint64_t uRecordHeld = kFieldOverhead * nFields + uBytes;
        if ((nMaxSize != 0 && uTotal + uCost > nMaxSize) || uHeld + uRecordHeld > uMaxHeld)
            break;
        // The record is taken: only now are its doubled quotes undone.
        for (; uEscaped; uEscaped &= uEscaped - 1) {
            CsvRecords::FieldRef& f = pOut[__builtin_ctzll(uEscaped)];
            f.uLength = undoDoubledQuotes(d, f.uOffset, f.uLength, byQuote);
        }
        records.m_aRecords.push_back(
            {uBlock, static_cast<std::uint32_t>(records.m_aFields.size())});
        records.m_aFields.add(nFields);
        uTotal += uCost;
        uHeld += uRecordHeld;
        ++nRecord;
        nLine += 1 + nLfs;
        pos = uNext;
    }
    m_uPos = pos;
    m_nRecordNumber = nRecord;
    m_nLineNumber = nLine;
    scan.forget();
}

std::uint64_t CsvRecordReader::fieldCost(std::size_t uLength) const {
    if (!m_bBulkfilling && uLength > kCsvDeferredFieldBytes)
        return kCsvDeferredFieldCost;
    return uLength;
}

CsvRecordReader::Outcome CsvRecordReader::parseFailure(std::string_view sMessage) {
    ++m_nErrorCount;
    Outcome o;
    o.bParseError = true;
    o.err = Error(formatText("parse error in record %d; line %d: %s", m_nRecordNumber,
                             m_nLineNumber, sMessage));
    return o;
}

// A record past the limit ends the reading: where its line ends, and so where
// a next record could begin, would take reading without a bound.
CsvRecordReader::Outcome CsvRecordReader::tooLongRecord() {
    m_bSourceEnd = true;
    m_readError.reset();
    m_uPos = m_uFill;
    m_scan = {};
    return parseFailure(formatText("record longer than %v bytes", m_limits.uMaxRecordBytes));
}

namespace {

// Blocks of the usual size that no segment holds any more, kept for the next
// reader or block: a fresh block costs a page fault per 4 KiB. The pool
// lives as long as the process.
class BlockPool {
public:
    using Bytes = std::vector<std::uint8_t>;
    static BlockPool& instance() {
        static BlockPool* s_pPool = new BlockPool;
        return *s_pPool;
    }
    // A block of uBytes, from the pool when it has one of that size.
    std::shared_ptr<Bytes> take(std::size_t uBytes) {
        std::unique_ptr<Bytes> p;
        if (uBytes == kPooledBytes) {
            std::lock_guard lock(m_mutex);
            if (!m_aFree.empty()) {
                p = std::move(m_aFree.back());
                m_aFree.pop_back();
            }
        }
        if (!p)
            p = std::make_unique<Bytes>(uBytes);
        return std::shared_ptr<Bytes>(
            p.release(), [](Bytes* pBytes) { instance().give(std::unique_ptr<Bytes>(pBytes)); });
    }

private:
    void give(std::unique_ptr<Bytes> p) {
        if (p->size() != kPooledBytes)
            return;
        std::lock_guard lock(m_mutex);
        if (m_aFree.size() < kMaxFree)
            m_aFree.push_back(std::move(p));
    }
    static constexpr std::size_t kPooledBytes = kBlockBytes + kScanPadding;
    static constexpr std::size_t kMaxFree = 8;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Bytes>> m_aFree;
};

}  // namespace

// A block with room for uNeed more bytes after the unfinished record, which
// moves to its start.
void CsvRecordReader::nextBlock(std::size_t uNeed) {
    const std::size_t uKeep = m_uFill - m_uPos;
    const std::size_t uCapacity = std::max(kBlockBytes, uKeep + uNeed);
    Block pNext = BlockPool::instance().take(uCapacity + kScanPadding);
    if (uKeep != 0)
        std::memcpy(pNext->data(), m_pBlock->data() + m_uPos, uKeep);
    m_pBlock = std::move(pNext);
    m_uPos = 0;
    m_uFill = uKeep;
    m_scan = {};
}

// Reads at least as many bytes as the unfinished record holds (so that parsing
// it again and again stays linear), up to the end of the input or a read
// error, which is kept until the bytes before it are parsed. False: nothing
// new was read. No more than uMaxNew bytes are read.
bool CsvRecordReader::fill(std::size_t uMaxNew) {
    if (m_bSourceEnd || m_readError)
        return false;
    const std::size_t uKeep = m_uFill - m_uPos;
    // The unfinished record is never read past its limit and one byte: with
    // that byte it is too long, and reading ends (tooLongRecord).
    const std::size_t uRecordRoom =
        m_limits.uMaxRecordBytes + 1 - std::min(uKeep, m_limits.uMaxRecordBytes);
    const std::size_t uWant = std::min({std::max(uKeep, kMinRead), uRecordRoom, uMaxNew});
    if (!m_pBlock || m_pBlock->size() - kScanPadding - m_uFill < uWant)
        nextBlock(uWant);
    std::size_t uCapacity = std::min(m_pBlock->size() - kScanPadding,
                                     std::max(m_uPos + m_limits.uMaxRecordBytes + 1, m_uFill + 1));
    if (uMaxNew < uCapacity - m_uFill)
        uCapacity = m_uFill + std::max<std::size_t>(uMaxNew, 1);
    std::size_t uGot = 0;
    while (uGot < std::max<std::size_t>(uKeep, 1) && m_uFill < uCapacity) {
        const std::size_t uRead = std::min(uCapacity - m_uFill, std::max(kReadBytes, uKeep));
        auto r = m_source.read(std::span<std::uint8_t>(m_pBlock->data() + m_uFill, uRead));
        if (!r) {
            m_readError = r.error();
            break;
        }
        if (*r == 0) {
            m_bSourceEnd = true;
            break;
        }
        const std::size_t n = std::min(*r, uCapacity - m_uFill);
        m_uFill += n;
        uGot += n;
    }
    m_scan = {};
    return uGot != 0;
}

// Consumes the rest of the line from uFrom (in the current block) through its
// LF; uLineBytes counts the bytes consumed. A line that passes the record limit
// is consumed only that far (uLineBytes then exceeds the limit). False: a read
// error (in err).
bool CsvRecordReader::skipLine(std::size_t uFrom, std::uint64_t& uLineBytes, MaybeError& err) {
    for (;;) {
        if (uLineBytes > m_limits.uMaxRecordBytes)
            return true;
        const std::uint8_t* d = m_pBlock ? m_pBlock->data() : nullptr;
        if (uFrom < m_uFill) {
            if (const void* pLf = std::memchr(d + uFrom, '\n', m_uFill - uFrom)) {
                const std::size_t uNext = static_cast<const std::uint8_t*>(pLf) - d + 1;
                uLineBytes += uNext - uFrom;
                m_uPos = uNext;
                return true;
            }
            uLineBytes += m_uFill - uFrom;
        }
        m_uPos = m_uFill;
        if (m_bSourceEnd)
            return true;
        if (!fill(static_cast<std::size_t>(m_limits.uMaxRecordBytes + 1 - uLineBytes)) &&
            m_readError) {
            err = std::move(m_readError);
            m_readError.reset();
            return false;
        }
        uFrom = m_uPos;
    }
}

// A UTF-8 byte-order mark at the start of the input is no part of the header's first
// field (unless the separator or the quote is that character).
bool CsvRecordReader::headerHoldsCR() const {
    for (const CsvRecords::FieldRef& f : recordFields()) {
        if (f.uLength == CsvRecords::FieldRef::kNull)
            continue;
        const std::uint8_t* p = m_pBlock->data() + f.uOffset;
        if (std::memchr(p, '\r', f.uLength) != nullptr)
            return true;
    }
    return false;
}

void CsvRecordReader::skipByteOrderMark() {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (m_sSep == kBom || m_sQuote == kBom)
        return;
    while (m_uFill - m_uPos < kBom.size() && fill()) {
    }
    if (m_uFill - m_uPos < kBom.size() ||
        std::memcmp(m_pBlock->data() + m_uPos, kBom.data(), kBom.size()) != 0)
        return;
    m_uPos += kBom.size();
    m_scan = {};
}

// A blank line taken as a record of one NULL field (a file of one column).
void CsvRecordReader::blankRecord(Parse& p) {
    if (m_aRecordFields.empty())
        m_aRecordFields.resize(64);
    m_aRecordFields[0] = {static_cast<std::uint32_t>(p.uStart), CsvRecords::FieldRef::kNull};
    m_uRecordFields = 1;
    p.nLfs = 0;
    p.bLastAtEof = false;
}

CsvRecordReader::Outcome CsvRecordReader::processRecord() {
    for (;;) {
        Parse p;
        p.pData = m_pBlock ? m_pBlock->data() : nullptr;
        p.uStart = m_uPos;
        const std::size_t uLimitEnd = m_uPos + m_limits.uMaxRecordBytes;
        p.uEnd = std::min(m_uFill, uLimitEnd);
        p.bEof = m_bSourceEnd && p.uEnd == m_uFill;
        m_aEscaped.clear();
        const Step step = !p.pData        ? (m_bSourceEnd ? Step::Exhausted : Step::NeedMore)
                          : m_bSingleByte ? parseRecord<true>(p)
                                          : parseRecord<false>(p);
        switch (step) {
            case Step::Blank:
                if (m_nFieldsPerRecord == 1) {
                    // In a file of one column a blank line is a record of one NULL: that
                    // is how the writer writes one.
                    blankRecord(p);
                    break;
                }
                ++m_nLineNumber;
                m_uPos = p.uNext;
                continue;
            case Step::Exhausted: {
                ++m_nLineNumber;
                Outcome o;
                o.bEof = true;
                return o;
            }
            case Step::NeedMore: {
                if (uLimitEnd < m_uFill) {
                    // The line that the record needs next runs past the limit.
                    ++m_nRecordNumber;
                    m_nLineNumber += 1 + p.nLfs;
                    return tooLongRecord();
                }
                if (!fill() && m_readError) {
                    Outcome o;
                    o.err = std::move(m_readError);
                    m_readError.reset();
                    return o;
                }
                continue;
            }
            case Step::Failed: {
                ++m_nRecordNumber;
                m_nLineNumber += 1 + p.nLfs;
                // A failure at the end of the input after a line's LF lies on that
                // line: no line follows it.
                if (p.bEof && p.uFailPos == p.uEnd && p.uFailPos > p.uStart &&
                    p.pData[p.uFailPos - 1] == '\n')
                    --m_nLineNumber;
                std::uint64_t uLineBytes = p.uFailPos - p.uStart;
                MaybeError err;
                if (!skipLine(p.uFailPos, uLineBytes, err)) {
                    Outcome o;
                    o.err = std::move(err);
                    return o;
                }
                // A line past the limit fails as too long, whatever else is wrong in it.
                if (uLineBytes > m_limits.uMaxRecordBytes)
                    return tooLongRecord();
                switch (p.failure) {
                    case Failure::BareQuote:
                        return parseFailure(
                            formatText("bare quote (%v) in non-quoted-field", m_sQuote));
                    case Failure::TooManyFields:
                        return parseFailure(formatText("record has more than %v fields",
                                                       m_limits.uMaxFieldsPerRecord));
                    default:
                        return parseFailure(formatText("extraneous quote (%v) in field", m_sQuote));
                }
            }
            case Step::Record:
                break;
        }

        ++m_nRecordNumber;
        m_nLineNumber += 1 + p.nLfs;
        m_uPos = p.uNext;
        const std::size_t uCount = m_uRecordFields;
        if (m_nFieldsPerRecord != 0 && uCount != m_nFieldsPerRecord) {
            return parseFailure(formatText(
                "wrong number of fields in record, expected value is %v actual value is %v",
                m_nFieldsPerRecord, uCount));
        }
        if (m_nFieldsPerRecord == 0)
            m_nFieldsPerRecord = uCount;
        for (const std::uint32_t i : m_aEscaped)
            undoQuotes(p.pData, m_aRecordFields[i]);
        Outcome o;
        o.bRecord = true;
        o.bEof = p.bLastAtEof;
        for (const CsvRecords::FieldRef& f : recordFields()) {
            const std::uint32_t n = f.uLength;
            const std::size_t uLength = n == CsvRecords::FieldRef::kNull ? 0 : n;
            o.uByteCount += fieldCost(uLength);
            o.uHeld += kFieldOverhead + uLength;
        }
        return o;
    }
}

void CsvRecordReader::appendRecord(CsvRecords& records, const Block& pBlock,
                                   std::span<const CsvRecords::FieldRef> aFields) const {
    if (records.m_apBlocks.empty() || records.m_apBlocks.back() != pBlock)
        records.m_apBlocks.push_back(pBlock);
    records.m_aRecords.push_back({static_cast<std::uint32_t>(records.m_apBlocks.size() - 1),
                                  static_cast<std::uint32_t>(records.m_aFields.size())});
    records.m_aFields.append(aFields);
}

CsvSegment CsvRecordReader::getBatchSegment(std::uint32_t nMaxSize, bool bBulkfilling) {
    m_nErrorCount = 0;
    ++m_nSegmentNumber;
    m_bBulkfilling = bBulkfilling;

    CsvSegment seg;
    CsvRecords& records = seg.aRecords;
    CsvRecords::FieldArray& aFields = records.m_aFields;
    // Room for a little more than the last segment took: segments of a file
    // are much alike, and growing a large array copies it.
    records.m_aRecords.reserve(m_uRecordsHint + m_uRecordsHint / 8 + 16);
    aFields.reserve(m_uFieldsHint + m_uFieldsHint / 8 + 16 * m_nFieldsPerRecord);
    // Budget and memory totals are 64-bit: 16383 records of a few megabytes
    // would wrap a 32-bit total and defeat the budget.
    std::uint64_t uTotal = 0;
    std::uint64_t uHeld = 0;
    if (m_carry.pBlock) {
        uTotal = m_carry.uByteCount;
        uHeld = m_carry.uHeld;
        appendRecord(records, m_carry.pBlock, m_carry.aFields);
        m_carry.pBlock.reset();
        ++m_nRecordNumber;
    }

    if (m_nSegmentNumber == 1)
        skipByteOrderMark();
    bool bAtEnd = false;
    for (;;) {
        parsePlainRecords(records, nMaxSize, uTotal, uHeld);
        Outcome o = processRecord();
        if (o.bRecord) {
            if (m_nRecordNumber == 0) {
                // The header line: counted against the first segment's budget
                // when it fits, never returned.
                if (nMaxSize == 0 || o.uByteCount <= nMaxSize)
                    uTotal += o.uByteCount;
                m_bHeaderHoldsCR = headerHoldsCR();
            } else {
                // A record that does not fit opens the next segment; an empty
                // segment always takes the record, so an oversized record forms
                // a segment of its own and nothing is left behind unreturned.
                const bool bFull =
                    !records.empty() &&
                    ((nMaxSize != 0 && uTotal + o.uByteCount > nMaxSize) ||
                     m_nRecordNumber % kCsvSegmentRecordCycle == kCsvSegmentRecordCycle - 1 ||
                     uHeld + o.uHeld > m_limits.uMaxSegmentHeldBytes);
                if (bFull) {
                    m_carry.pBlock = m_pBlock;
                    m_carry.aFields.assign(recordFields().begin(), recordFields().end());
                    m_carry.uByteCount = o.uByteCount;
                    m_carry.uHeld = o.uHeld;
                    --m_nRecordNumber;
                    break;
                }
                appendRecord(records, m_pBlock, recordFields());
                uTotal += o.uByteCount;
                uHeld += o.uHeld;
            }
            if (o.bEof) {
                bAtEnd = true;
                break;
            }
            continue;
        }
        if (o.bEof) {
            bAtEnd = true;
            break;
        }
        if (o.bParseError && !m_bBulkfilling) {
            m_errChain = chainError(m_errChain, o.err);
            continue;
        }
        seg.bParseError = o.bParseError;
        seg.err = o.err;
        seg.nLastRecordProcessed = 0;
        return seg;
    }
    m_uRecordsHint = records.size();
    m_uFieldsHint = aFields.size();

    // A header line without records is an empty file of data (what the writer makes of
    // an empty result); a file without even a header is not.
    if (bAtEnd && m_nSegmentNumber == 1 && records.empty() && !m_errChain && m_nRecordNumber < 0) {
        seg.nLastRecordProcessed = m_nRecordNumber;
        seg.err = formatError(std::nullopt, "the file %v contains no records", m_sFileName);
        return seg;
    }
    // A file whose lines end in CR alone reads as one long header line: said
    // rather than taken for a file of no rows.
    if (bAtEnd && m_nSegmentNumber == 1 && records.empty() && !m_errChain && m_bHeaderHoldsCR) {
        seg.nLastRecordProcessed = m_nRecordNumber;
        seg.err = formatError(std::nullopt,
                              "the file %v contains no records: its header line holds a CR "
                              "that ends no line (lines end in LF or CR LF, not in CR alone)",
                              m_sFileName);
        return seg;
    }
    if (m_errChain) {
        seg.err = Error(formatText("\n%v parser errors:\n", m_nErrorCount) + m_errChain->text());
        seg.bParseError = true;
        m_errChain.reset();
    }
    seg.nLastRecordProcessed = m_nRecordNumber;
    return seg;
}

// ---- writing ------------------------------------------------------------------

std::string formatCsvFloat(double d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc())
        return "NaN";
    return std::string(buf, p);
}

void appendCsvField(std::string& sOut, std::string_view sText, std::string_view sSep,
                    std::string_view sQuote, bool bOuterQuotes) {
    if (sText.empty()) {
        sOut += sQuote;
        sOut += sQuote;
        return;
    }
    const bool bQuoted = bOuterQuotes || sText.find(sQuote) != std::string_view::npos ||
                         sText.find(sSep) != std::string_view::npos ||
                         sText.find_first_of("\r\n") != std::string_view::npos;
    if (!bQuoted) {
        sOut += sText;
        return;
    }
    sOut += sQuote;
    std::size_t pos = 0;
    for (std::size_t q; (q = sText.find(sQuote, pos)) != std::string_view::npos;) {
        sOut += sText.substr(pos, q + sQuote.size() - pos);
        sOut += sQuote;
        pos = q + sQuote.size();
    }
    sOut += sText.substr(pos);
    sOut += sQuote;
}

void appendCsvRecord(std::string& sOut, std::span<const CsvField> aFields, std::string_view sSep,
                     std::string_view sQuote) {
    for (std::size_t i = 0; i < aFields.size(); ++i) {
        if (i != 0)
            sOut += sSep;
        if (aFields[i])
            appendCsvField(sOut, *aFields[i], sSep, sQuote);
    }
    sOut += '\n';
}

}  // namespace quendralsql
