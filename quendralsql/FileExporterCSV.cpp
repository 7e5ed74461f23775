#include "quendralsql/FileExporterCSV.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <variant>

#include "quendralsql/FileCSVCodec.h"

namespace quendralsql {

namespace {

// Output reaches the file in blocks of this size and at close.
constexpr std::size_t kWriteBufferSize = 10240;

Error fileError(std::string_view sOp, std::string_view sPath, int nErrno) {
    return Error(formatText("%v %v: %v", sOp, sPath, std::generic_category().message(nErrno)));
}

class fileExporterCSV final : public fileExporter {
public:
    fileExporterCSV(std::string sPath, int fd, std::string_view sSep, std::string_view sQuote)
        : m_sExportFilePath(std::move(sPath)),
          m_fd(fd),
          m_sSep(csvFirstCharacter(sSep, ",")),
          m_sQuote(csvFirstCharacter(sQuote, "\"")) {
        m_sBuffer.reserve(kWriteBufferSize);
    }
    ~fileExporterCSV() override { (void)close(); }

    Status close() override {
        if (m_fd < 0)
            return toStatus(m_errWrite);
        flush();
        MaybeError err = m_errWrite;
        if (::close(m_fd) != 0)
            err = chainError(err, fileError("close", m_sExportFilePath, errno));
        m_fd = -1;
        m_sBuffer.clear();
        return toStatus(err);
    }

    Status exportRecord(std::span<const platform::sql::Value> aRecord, std::int64_t,
                        bool) override {
        if (m_fd < 0)
            return fail(
                formatError(std::nullopt, "write %v: file already closed", m_sExportFilePath));
        for (std::size_t i = 0; i < aRecord.size(); ++i) {
            if (i != 0)
                m_sBuffer += m_sSep;
            appendValue(aRecord[i]);
        }
        m_sBuffer += '\n';
        if (m_sBuffer.size() >= kWriteBufferSize)
            flush();
        return toStatus(m_errWrite);
    }

    std::string getFileExportPath() const override { return m_sExportFilePath; }

    std::string String() const override {
        return formatText(
            "fileExporterCSV: fileExporterBase(m_sExportFilePath=%v m_bBulkDraining=%v) "
            "m_rFieldSeparator=%v m_rFieldQuote=%v m_nRecordNumber=%v",
            m_sExportFilePath, m_bBulkDraining, csvCodePoint(m_sSep), csvCodePoint(m_sQuote),
            m_nRecordNumber);
    }

private:
    void appendValue(const platform::sql::Value& v) {
        using platform::sql::Kind;
        switch (v.kind()) {
            case Kind::Null:
                return;
            case Kind::Text:
                appendCsvField(m_sBuffer, *v.get<std::string>(), m_sSep, m_sQuote);
                return;
            case Kind::Float64:
                appendCsvField(m_sBuffer, formatCsvFloat(*v.get<double>()), m_sSep, m_sQuote);
                return;
            default:
                appendCsvField(m_sBuffer, platform::sql::toText(v), m_sSep, m_sQuote);
                return;
        }
    }

    // Writes the buffer out. The first failure is kept and reported by every
    // later exportRecord and by close, so a full disk never passes as success.
    void flush() {
        std::size_t uDone = 0;
        while (!m_errWrite && uDone < m_sBuffer.size()) {
            const ssize_t n = ::write(m_fd, m_sBuffer.data() + uDone, m_sBuffer.size() - uDone);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_errWrite = fileError("write", m_sExportFilePath, n < 0 ? errno : EIO);
                break;
            }
            uDone += static_cast<std::size_t>(n);
        }
        m_sBuffer.clear();
    }

    std::string m_sExportFilePath;
    int m_fd;
    bool m_bBulkDraining = false;
    std::string m_sSep;
    std::string m_sQuote;
    std::int64_t m_nRecordNumber = -1;
    std::string m_sBuffer;
    MaybeError m_errWrite;
};

}  // namespace

Result<std::unique_ptr<fileExporter>> newFileExporter(std::string_view sFilePath, int nFileType,
                                                      std::string_view sFieldSeparator,
                                                      std::string_view sFieldQuote) {
    if (nFileType != kFileTypeCSV)
        return std::unique_ptr<fileExporter>();
    const std::string sPath(sFilePath);
    int fd;
    do {
        fd = ::open(sPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(fileError("open", sPath, errno));
    return std::unique_ptr<fileExporter>(
        std::make_unique<fileExporterCSV>(sPath, fd, sFieldSeparator, sFieldQuote));
}

}  // namespace quendralsql
