/*
 * Reads a delimited file in segments and turns the parsed records into bind values or finished
 * parcel bytes. newFileImporter opens the file and passes its descriptor, with the status taken at
 * open, to the importer; the record reader then draws its bytes through a source that compares the
 * file with that status on every read. getBatchSegment passes on what the reader parsed and marks
 * errors that came from the caller's interruption check. The remaining functions and the parcel
 * writer work on records already in memory and never touch the file.
 */
#include "quendralsql/FileImporterCSV.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "quendralsql/ClientFile.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

namespace {

// Whether the two states of a file have the same time of its last write.
bool sameWriteTime(const struct stat& a, const struct stat& b) {
#if defined(__APPLE__)
    // The Apple headers name this field st_mtimespec. The nanoseconds count too: two writes within
    // one second can differ in them alone.
    return a.st_mtimespec.tv_sec == b.st_mtimespec.tv_sec &&
           a.st_mtimespec.tv_nsec == b.st_mtimespec.tv_nsec;
#else
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
#endif
}

// The file as a byte source; the descriptor belongs to the reader. It reads the
// file that was opened and no more: before each read the file must still have
// the size and the time of its last write it had then, and it must end at that
// size. A file cut short, grown or written to while it is read is a read error,
// found at the first read after the change: it never passes for a whole one.
// Before each read the caller's interruption check runs; the error it gives
// ends the reading.
class FdSource final : public CsvByteSource {
public:
    // Takes over fd. st must be the status of that same descriptor, since every later check
    // compares against it.
    FdSource(int fd, std::string sPath, const struct stat& st, FileInterruption fnInterrupted)
        : m_fd(fd),
          m_sPath(std::move(sPath)),
          m_atOpen(st),
          m_fnInterrupted(std::move(fnInterrupted)) {}
    // After an explicit close() the descriptor is -1 and this call does nothing but build an error
    // that is dropped.
    ~FdSource() override { (void)close(); }
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    // Returns 0, the end of the data, only after a further read at the expected end has found
    // nothing. A 10-byte file read with an 8-byte buffer gives 8, then 2, then 0; an empty file
    // goes straight to that last step. buf must not be empty: a read of zero bytes before the end
    // counts as a file cut short.
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (m_fd < 0)
            return fail(fileError("read", m_sPath, EBADF));
        if (m_fnInterrupted)
            if (MaybeError err = m_fnInterrupted()) {
                // Lets getBatchSegment tell this error from one of the file itself. It is not
                // reset afterwards.
                m_bInterrupted = true;
                return fail(*err);
            }
        if (auto st = checkUnchanged(); !st)
            return fail(st.error());
        const auto uSize = static_cast<std::uint64_t>(m_atOpen.st_size);
        // Before the end the request is capped at the bytes still expected, so data appended after
        // the check above is not handed out as content. At the end the whole buffer is used to
        // probe for more.
        const std::size_t uWant =
            m_uRead < uSize
                ? static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), uSize - m_uRead))
                : buf.size();
        // Repeats only when a signal broke off the read; the interruption check is not asked again
        // in between.
        for (;;) {
            const ssize_t n = ::read(m_fd, buf.data(), uWant);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(fileError("read", m_sPath, errno));
            // The probe reads at most one buffer, so the size named in the error is what was seen,
            // which can be less than the file now holds.
            if (m_uRead >= uSize) {
                // Past the size at open: the file must end here, as it was.
                if (n > 0)
                    return fail(grewError(uSize + static_cast<std::uint64_t>(n)));
                // Bytes overwritten in place during the last read leave the end where it was; only
                // the write time shows them.
                if (auto st = checkUnchanged(); !st)
                    return fail(st.error());
                return std::size_t{0};
            }
            // The file shrank between the check and the read. The bytes delivered so far are then
            // its size as far as is known.
            if (n == 0)
                return fail(cutShortError(m_uRead));
            // A short read is normal: only what arrived is counted, and the next call asks for the
            // rest.
            m_uRead += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }
    // A read was stopped by the interruption check.
    bool interrupted() const { return m_bInterrupted; }
    Status close() {
        if (m_fd < 0)
            return fail(fileError("close", m_sPath, EBADF));
        const int rc = ::close(m_fd);
        // Cleared before the result is examined: the number may already belong to another file, so
        // it must not be closed a second time even after an error.
        m_fd = -1;
        if (rc != 0)
            return fail(fileError("close", m_sPath, errno));
        return ok();
    }

private:
    Error cutShortError(std::uint64_t uBytesNow) const {
        return Error(formatText(
            "read %v: the file was cut short while it was read: it held %v bytes when it was "
            "opened, %v now",
            m_sPath, static_cast<std::uint64_t>(m_atOpen.st_size), uBytesNow));
    }
    Error grewError(std::uint64_t uBytesNow) const {
        return Error(formatText(
            "read %v: the file changed while it was read: it grew from the %v bytes it held when "
            "it was opened to %v bytes",
            m_sPath, static_cast<std::uint64_t>(m_atOpen.st_size), uBytesNow));
    }
    // The file is the file that was opened: same size, not written since.
    Status checkUnchanged() const {
        // Size is compared before time because a write that changes the size changes the time as
        // well, and the size gives the more exact message.
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            return fail(fileError("stat", m_sPath, errno));
        if (st.st_size < m_atOpen.st_size)
            return fail(cutShortError(static_cast<std::uint64_t>(st.st_size)));
        if (st.st_size > m_atOpen.st_size)
            return fail(grewError(static_cast<std::uint64_t>(st.st_size)));
        if (!sameWriteTime(st, m_atOpen))
            return fail(Error(formatText(
                "read %v: the file changed while it was read: it was written to after it was "
                "opened",
                m_sPath)));
        return ok();
    }

    int m_fd;
    std::string m_sPath;
    struct stat m_atOpen;
    FileInterruption m_fnInterrupted;
    // Bytes handed out so far. It never passes the size at open, as the probe at the end is not
    // counted.
    std::uint64_t m_uRead = 0;
    bool m_bInterrupted = false;
};

class fileImporterCSV final : public fileImporter {
public:
    // The source copies sFileName before the reader takes it by move. That holds because members
    // are initialized in the order of their declaration, not in the order of this list.
    fileImporterCSV(std::string sFileName, int fd, const struct stat& st, std::string_view sSep,
                    std::string_view sQuote, CsvLimits limits, FileInterruption fnInterrupted)
        : m_file(fd, sFileName, st, std::move(fnInterrupted)),
          m_fileInfo(st),
          m_reader(m_file, std::move(sFileName), sSep, sQuote, limits) {}

    Status close() override { return m_file.close(); }

    FileImportSegment getBatchSegment(std::uint32_t nMaxSize, bool bBulkfilling) override {
        CsvSegment seg = m_reader.getBatchSegment(nMaxSize, bBulkfilling);
        FileImportSegment out;
        out.aaBatchRecords = std::move(seg.aRecords);
        out.nLastRecordProcessed = seg.nLastRecordProcessed;
        out.bParseError = seg.bParseError;
        // The flag alone is not enough: the segment must also have failed, and not through parse
        // errors.
        out.bInterrupted = seg.err && !seg.bParseError && m_file.interrupted();
        out.err = std::move(seg.err);
        return out;
    }

    std::string getFileName() const override { return m_reader.fileName(); }
    std::size_t headerFieldCount() const override { return m_reader.headerFieldCount(); }

    // The size shown is the one at open, not the present one.
    std::string String() const override {
        const std::string sBase = formatText(
            "fileImporterBase(m_sFileName=%v size=%v m_bBulkfilling=%v)", m_reader.fileName(),
            static_cast<std::int64_t>(m_fileInfo.st_size), m_reader.bulkfilling());
        return formatText(
            "fileImporterCSV: %v m_rFieldSeparator=%v m_rFieldQuote=%v m_nSegmentNumber=%v "
            "m_RecNumber=%v m_nErrorCount=%v m_errChain=%v",
            sBase, csvCodePoint(m_reader.separator()), csvCodePoint(m_reader.quote()),
            m_reader.segmentNumber(), m_reader.recordNumber(), m_reader.errorCount(),
            m_reader.errorChain());
    }

private:
    // Declared before m_reader, which is constructed on it and must be destroyed first.
    FdSource m_file;
    struct stat m_fileInfo;
    CsvRecordReader m_reader;
};

}  // namespace

QuendralValue csvFieldValue(const CsvRecordView& rec, std::size_t i) {
    // Built on the first call and copied for each NULL field after that.
    static const QuendralValue s_null = newQuendralBoundNull(kCsvValueType, 0, 0, 0, 0);
    if (rec.isNull(i))
        return s_null;
    return newQuendralValue(kCsvValueType, 0, rec.bytes(i));
}

std::vector<QuendralValue> csvBindRow(const CsvRecordView& rec) {
    std::vector<QuendralValue> row;
    row.reserve(rec.size());
    for (std::size_t i = 0; i < rec.size(); ++i)
        row.push_back(csvFieldValue(rec, i));
    return row;
}

void csvBindRows(const CsvRecords& records, std::vector<std::vector<QuendralValue>>& aRows) {
    // Resizing instead of clearing keeps the storage of the rows that remain. Every cell is then
    // assigned, so no value of an earlier segment survives.
    aRows.resize(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        const CsvRecordView rec = records[r];
        std::vector<QuendralValue>& row = aRows[r];
        row.resize(rec.size());
        for (std::size_t i = 0; i < rec.size(); ++i)
            row[i] = csvFieldValue(rec, i);
    }
}

std::vector<platform::sql::driver::NamedValues> csvNamedValueRows(const CsvRecords& records) {
    // Filled completely before any address into it is taken: a later push_back could move the
    // values and leave the pointers below dangling.
    auto pValues = std::make_shared<std::vector<QuendralValue>>();
    pValues->reserve(records.fieldCount());
    for (const CsvRecordView rec : records)
        for (std::size_t i = 0; i < rec.size(); ++i)
            pValues->push_back(csvFieldValue(rec, i));
    std::vector<platform::sql::driver::NamedValues> aRows;
    aRows.reserve(records.size());
    // Runs on across records in the order of the first pass. With records of 3 fields, the second
    // record starts at k = 3 while its ordinals start again at 1.
    std::size_t k = 0;
    for (const CsvRecordView rec : records) {
        platform::sql::driver::NamedValues& row = aRows.emplace_back();
        row.reserve(rec.size());
        for (std::size_t i = 0; i < rec.size(); ++i, ++k) {
            platform::sql::driver::NamedValue& nv = row.emplace_back();
            nv.m_nOrdinal = static_cast<int>(i + 1);
            // Shares the ownership of the whole block of values.
            nv.m_value = platform::sql::TypedPtr(pValues, &(*pValues)[k]);
        }
    }
    return aRows;
}

// n fields and the row number need n + 1 indicator bits, hence n / 8 + 1 bytes: 1 for 7 fields, 2
// for 8. Three fields of 2, 0 and 5 bytes give 1 + 6 + 4 + 7 = 18.
std::size_t CsvRowsSource::bodyLength(const CsvRecordView& rec) const {
    // The indicator bytes of the fields and the row number, a 2-byte length
    // a field, the row number's 4 bytes.
    std::size_t uBody = rec.size() / 8 + 1 + 2 * rec.size() + 4;
    for (std::size_t f = 0; f < rec.size(); ++f)
        uBody += rec.text(f).size();
    return uBody;
}

// i is a position in m_auRows, not the index of a record.
std::size_t CsvRowsSource::parcelLength(std::size_t i) const {
    const std::size_t uBody = bodyLength(m_records[m_auRows[i]]);
    return rowParcelLength(m_bUseLOB, uBody);
}

// The body must come out exactly as long as bodyLength counts it. For fields of 2, 0 and 5 bytes
// the lengths stand at offsets 1, 5 and 7 and the row number at 14, ending at 18.
void CsvRowsSource::writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const {
    const std::uint32_t uRecord = m_auRows[i];
    const CsvRecordView rec = m_records[uRecord];
    writeRowParcel(p, uLength, m_bUseLOB, [&](std::span<std::uint8_t> body) {
        const std::size_t uIndicators = rec.size() / 8 + 1;
        // Bits are only ever set below, so the bytes must start at zero. The row number's own bit
        // stays 0, as it is never NULL.
        std::fill_n(body.begin(), uIndicators, std::uint8_t{0});
        std::size_t uAt = uIndicators;
        for (std::size_t f = 0; f < rec.size(); ++f) {
            // The first field has the highest bit: field 9 is 0x40 in the second byte. A NULL
            // field still writes its length.
            if (rec.isNull(f))
                body[f / 8] |= static_cast<std::uint8_t>(0x80u >> (f % 8));
            const std::string_view s = rec.text(f);
            putU16(body, uAt, static_cast<std::uint16_t>(s.size()));
            std::copy(s.begin(), s.end(), body.begin() + static_cast<std::ptrdiff_t>(uAt + 2));
            uAt += 2 + s.size();
        }
        // Counts by the record's index, so skipped records leave gaps: with a first number of 101,
        // record 4 gets 105 wherever it stands in m_auRows.
        putU32(body, uAt, static_cast<std::uint32_t>(m_nFirstRowNumber) + uRecord);
    });
}

Result<std::unique_ptr<fileImporter>> newFileImporter(std::string_view sFileName, int nFileType,
                                                      std::string_view sFieldSeparator,
                                                      std::string_view sFieldQuote,
                                                      CsvLimits limits,
                                                      FileInterruption fnInterrupted) {
    // Success with a null pointer: callers must test the pointer as well as the result.
    if (nFileType != kFileTypeImportCSV)
        return std::unique_ptr<fileImporter>();
    const std::string sPath(sFileName);
    // Never waits on a FIFO; a file that is not regular is refused before
    // anything is read from it.
    auto file = ClientFile::open(sPath, FileAccess::Read);
    if (!file)
        return fail(file.error().error(sPath));
    // Taken while the file object still holds the descriptor; after the release the importer is
    // the one to close it.
    const struct stat st = file->status();
    const int fd = file->releaseFd().release();
    return std::unique_ptr<fileImporter>(std::make_unique<fileImporterCSV>(
        sPath, fd, st, sFieldSeparator, sFieldQuote, limits, std::move(fnInterrupted)));
}

}  // namespace quendralsql
