#include "quendralsql/FileCSVCodec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quendralsql {

namespace {

constexpr std::size_t kReadBufferSize = 4096;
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

bool startsAt(std::string_view s, std::size_t pos, std::string_view token) {
    return pos <= s.size() && s.substr(pos).starts_with(token);
}

// Length of the line end: the final LF with every CR right before it; 0 when
// the line does not end in LF.
std::size_t terminatorLength(std::string_view s) {
    if (s.empty() || s.back() != '\n')
        return 0;
    std::size_t n = 1;
    while (n < s.size() && s[s.size() - n - 1] == '\r')
        ++n;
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

// ---- reading ------------------------------------------------------------------

CsvRecordReader::CsvRecordReader(CsvByteSource& source, std::string sFileName,
                                 std::string_view sFieldSeparator, std::string_view sFieldQuote,
                                 CsvLimits limits)
    : m_source(source),
      m_sFileName(std::move(sFileName)),
      m_sSep(csvFirstCharacter(sFieldSeparator, ",")),
      m_sQuote(csvFirstCharacter(sFieldQuote, "\"")),
      m_limits(limits),
      m_abyBuffer(kReadBufferSize) {}

bool CsvRecordReader::fillBuffer(MaybeError& err) {
    if (m_uBufferPos < m_uBufferLen)
        return true;
    if (m_bSourceEnd)
        return false;
    auto r = m_source.read(m_abyBuffer);
    if (!r) {
        err = r.error();
        return false;
    }
    if (*r == 0) {
        m_bSourceEnd = true;
        return false;
    }
    m_uBufferPos = 0;
    m_uBufferLen = std::min(*r, m_abyBuffer.size());
    return true;
}

// One physical line, up to and including its LF. Bytes beyond the record
// limit are read and dropped, and the record is marked too long.
Result<bool> CsvRecordReader::readLine(bool bAppend) {
    if (!bAppend) {
        m_abyLine.clear();
        m_bLineTooLong = false;
    }
    ++m_nLineNumber;
    for (;;) {
        MaybeError err;
        if (!fillBuffer(err)) {
            if (err)
                return fail(*err);
            return true;
        }
        const auto* pBegin = m_abyBuffer.data() + m_uBufferPos;
        const std::size_t uAvail = m_uBufferLen - m_uBufferPos;
        const void* pLf = std::memchr(pBegin, '\n', uAvail);
        const std::size_t uTake =
            pLf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(pLf) - pBegin) + 1
                : uAvail;
        const std::size_t uRoom = m_limits.uMaxRecordBytes > m_abyLine.size()
                                      ? m_limits.uMaxRecordBytes - m_abyLine.size()
                                      : 0;
        if (uTake > uRoom)
            m_bLineTooLong = true;
        m_abyLine.append(reinterpret_cast<const char*>(pBegin), std::min(uTake, uRoom));
        m_uBufferPos += uTake;
        if (pLf)
            return false;
    }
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

CsvRecordReader::Outcome CsvRecordReader::processRecord() {
    bool bAtEnd = false;
    for (;;) {
        auto r = readLine(false);
        if (!r) {
            Outcome o;
            o.err = r.error();
            return o;
        }
        bAtEnd = *r;
        if (bAtEnd && m_abyLine.empty() && !m_bLineTooLong) {
            Outcome o;
            o.bEof = true;
            return o;
        }
        if (bAtEnd || m_bLineTooLong || terminatorLength(m_abyLine) != m_abyLine.size())
            break;
        // A blank line ("\n", "\r\n", ...): skipped.
    }
    ++m_nRecordNumber;

    const std::string tooLong = formatText("record longer than %v bytes", m_limits.uMaxRecordBytes);
    if (m_bLineTooLong)
        return parseFailure(tooLong);

    const std::string extraneous = formatText("extraneous quote (%v) in field", m_sQuote);
    CsvRecord rec;
    std::size_t pos = 0;
    bool bFieldFollows = true;  // a non-blank line holds at least one field
    while (bFieldFollows) {
        if (rec.aFields.size() >= m_limits.uMaxFieldsPerRecord)
            return parseFailure(
                formatText("record has more than %v fields", m_limits.uMaxFieldsPerRecord));
        std::string_view line = m_abyLine;
        if (startsAt(line, pos, m_sQuote)) {
            std::size_t uContent = pos + m_sQuote.size();
            std::size_t uScan = uContent;
            std::string sValue;
            for (;;) {
                line = m_abyLine;  // appending may have moved the bytes
                const std::size_t q = line.find(m_sQuote, uScan);
                if (q == std::string_view::npos) {
                    if (bAtEnd)
                        return parseFailure(extraneous);
                    auto r = readLine(true);
                    if (!r) {
                        Outcome o;
                        o.err = r.error();
                        return o;
                    }
                    bAtEnd = *r;
                    if (m_bLineTooLong)
                        return parseFailure(tooLong);
                    continue;
                }
                const std::size_t after = q + m_sQuote.size();
                if (startsAt(line, after, m_sQuote)) {
                    // A doubled quote: keep one of the pair.
                    sValue.append(line.substr(uContent, after - uContent));
                    uContent = uScan = after + m_sQuote.size();
                    continue;
                }
                sValue.append(line.substr(uContent, q - uContent));
                if (startsAt(line, after, m_sSep)) {
                    pos = after + m_sSep.size();
                    bFieldFollows = true;
                    break;
                }
                std::size_t k = after;
                while (k < line.size() && line[k] == '\r')
                    ++k;
                if ((k < line.size() && line[k] == '\n') || after == line.size()) {
                    pos = line.size();
                    bFieldFollows = false;
                    break;
                }
                return parseFailure(extraneous);
            }
            rec.uByteCount += fieldCost(sValue.size());
            rec.aFields.emplace_back(std::move(sValue));
            continue;
        }

        std::string_view field;
        const std::size_t s = line.find(m_sSep, pos);
        if (s != std::string_view::npos) {
            field = line.substr(pos, s - pos);
            pos = s + m_sSep.size();
            bFieldFollows = true;
        } else {
            const std::size_t end = line.size() - terminatorLength(line);
            field = end > pos ? line.substr(pos, end - pos) : std::string_view();
            pos = line.size();
            bFieldFollows = false;
        }
        if (field.find(m_sQuote) != std::string_view::npos)
            return parseFailure(formatText("bare quote (%v) in non-quoted-field", m_sQuote));
        rec.uByteCount += fieldCost(field.size());
        if (field.empty())
            rec.aFields.emplace_back(std::nullopt);
        else
            rec.aFields.emplace_back(std::string(field));
    }

    if (m_nFieldsPerRecord != 0 && rec.aFields.size() != m_nFieldsPerRecord)
        return parseFailure(
            formatText("wrong number of fields in record, expected value is %v actual value is %v",
                       m_nFieldsPerRecord, rec.aFields.size()));
    if (m_nFieldsPerRecord == 0)
        m_nFieldsPerRecord = rec.aFields.size();

    Outcome o;
    o.record = std::move(rec);
    o.bEof = bAtEnd;
    return o;
}

namespace {
std::uint64_t heldBytes(const CsvRecord& rec) {
    std::uint64_t n = 0;
    for (const auto& f : rec.aFields)
        n += kFieldOverhead + (f ? f->size() : 0);
    return n;
}
}  // namespace

CsvSegment CsvRecordReader::getBatchSegment(std::uint32_t nMaxSize, bool bBulkfilling) {
    m_nErrorCount = 0;
    ++m_nSegmentNumber;
    m_bBulkfilling = bBulkfilling;

    CsvSegment seg;
    // Budget and memory totals are 64-bit: 16383 records of a few megabytes
    // would wrap a 32-bit total and defeat the budget.
    std::uint64_t uTotal = 0;
    std::uint64_t uHeld = 0;
    if (m_aoLastRecord) {
        uTotal = m_aoLastRecord->uByteCount;
        uHeld = heldBytes(*m_aoLastRecord);
        seg.aRecords.push_back(std::move(*m_aoLastRecord));
        m_aoLastRecord.reset();
        ++m_nRecordNumber;
    }

    bool bAtEnd = false;
    for (;;) {
        Outcome o = processRecord();
        if (o.record) {
            CsvRecord& rec = *o.record;
            if (m_nRecordNumber == 0) {
                // The header line: counted against the first segment's budget
                // when it fits, never returned.
                if (nMaxSize == 0 || rec.uByteCount <= nMaxSize)
                    uTotal += rec.uByteCount;
            } else {
                const std::uint64_t uRecHeld = heldBytes(rec);
                // A record that does not fit opens the next segment; an empty
                // segment always takes the record, so an oversized record forms
                // a segment of its own and nothing is left behind unreturned.
                const bool bFull =
                    !seg.aRecords.empty() &&
                    ((nMaxSize != 0 && uTotal + rec.uByteCount > nMaxSize) ||
                     m_nRecordNumber % kCsvSegmentRecordCycle == kCsvSegmentRecordCycle - 1 ||
                     uHeld + uRecHeld > m_limits.uMaxSegmentHeldBytes);
                if (bFull) {
                    m_aoLastRecord = std::move(rec);
                    --m_nRecordNumber;
                    break;
                }
                uTotal += rec.uByteCount;
                uHeld += uRecHeld;
                seg.aRecords.push_back(std::move(rec));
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

    if (bAtEnd && m_nSegmentNumber == 1 && seg.aRecords.empty() && !m_errChain) {
        seg.nLastRecordProcessed = m_nRecordNumber;
        seg.err = formatError(std::nullopt, "the file %v contains no records", m_sFileName);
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
