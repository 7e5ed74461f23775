#include "quendralsql/FileExporterCSV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "quendralsql/FileCSVCodec.h"

namespace quendralsql {

namespace {

// Output reaches the file in blocks of this size and at close.
constexpr std::size_t kWriteBufferSize = 10240;
// Links followed to the file a target names, as the system follows them.
constexpr int kMaxLinks = 40;
// Names tried for the file written beside the target.
constexpr int kMaxNameTries = 100;

Error fileError(std::string_view sOp, std::string_view sPath, int nErrno) {
    return Error(formatText("%v %v: %v", sOp, sPath, std::generic_category().message(nErrno)));
}

// The file the path names at the end of its chain of symbolic links (the path
// itself when it is no link, or when it names nothing).
Result<std::string> followLinks(const std::string& sPath) {
    std::string sAt = sPath;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(sAt.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return sAt;
        std::string sLink(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlink(sAt.c_str(), sLink.data(), sLink.size());
        if (n < 0)
            return fail(fileError("readlink", sAt, errno));
        sLink.resize(static_cast<std::size_t>(n));
        const std::size_t uSlash = sAt.rfind('/');
        if (sLink.starts_with('/') || uSlash == std::string::npos)
            sAt = sLink;
        else
            sAt = sAt.substr(0, uSlash + 1) + sLink;
    }
    return fail(fileError("open", sPath, ELOOP));
}

// A name for the file written beside the target: ".NAME.XXXXXX" in its directory.
std::string besideName(const std::string& sTarget) {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 s_random{std::random_device{}()};
    const std::size_t uSlash = sTarget.rfind('/');
    const std::size_t uBase = uSlash == std::string::npos ? 0 : uSlash + 1;
    // Short enough for any file system's name limit with the added letters.
    std::string sName = sTarget.substr(0, uBase) + "." + sTarget.substr(uBase, 200) + ".";
    for (int i = 0; i < 6; ++i)
        sName += kLetters[s_random() % kLetters.size()];
    return sName;
}

// Where an open file is now, as the system names it: its directory may have
// been moved since it was made. Nothing when that cannot be told or the file
// was removed.
std::string openFileNow(int fd) {
    if (fd < 0)
        return {};
    std::string sNow(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(formatText("/proc/self/fd/%v", fd).c_str(), sNow.data(),
                                 sNow.size());
    if (n <= 0 || !sNow.starts_with('/'))
        return {};
    sNow.resize(static_cast<std::size_t>(n));
    return sNow.ends_with(" (deleted)") ? std::string() : sNow;
}

// What became of the part written that is no longer at the path it was made
// under: where it is now, when that is known.
std::string movedPartFate(const std::string& sWritten, const std::string& sNow) {
    if (sNow.empty() || sNow == sWritten)
        return formatText("the part written is no longer in %v: its directory was moved or the "
                          "file removed while it was written",
                          sWritten);
    return formatText("the part written is left in %v: its directory was moved while it was "
                      "written",
                      sNow);
}

// Where the records go.
struct OpenedTarget {
    std::string sTarget;   // the file the export replaces
    std::string sWritten;  // the file written: beside the target, or the target itself
    int fd = -1;
    bool bExisted = false;  // the target was there before the export
    bool bInPlace = false;  // the records go into the target itself
};

// Opens the target for an export (see FileExporterCSV.h).
Result<OpenedTarget> openTarget(const std::string& sPath) {
    auto target = followLinks(sPath);
    if (!target)
        return fail(target.error());
    OpenedTarget out;
    out.sTarget = *target;
    struct stat st {};
    int fdTarget = -1;
    if (::stat(out.sTarget.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(Error(formatText("open %v: not a regular file", sPath)));
        // Written only where it could be written in place; never waits on the file.
        do {
            fdTarget = ::open(out.sTarget.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        } while (fdTarget < 0 && errno == EINTR);
        if (fdTarget < 0)
            return fail(fileError("open", sPath, errno));
        if (::fstat(fdTarget, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fdTarget);
            return fail(Error(formatText("open %v: not a regular file", sPath)));
        }
        out.bExisted = true;
    } else if (errno != ENOENT) {
        return fail(fileError("open", sPath, errno));
    }
    int nErr = EEXIST;
    for (int i = 0; i < kMaxNameTries && nErr == EEXIST; ++i) {
        out.sWritten = besideName(out.sTarget);
        out.fd = ::open(out.sWritten.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        out.bExisted ? 0600 : 0666);
        nErr = out.fd < 0 ? errno : 0;
        if (nErr == EINTR)
            nErr = EEXIST;
    }
    if (out.fd >= 0) {
        if (out.bExisted) {
            // The new file takes the place of the old one with its permissions.
            (void)::fchmod(out.fd, st.st_mode & 07777);
            ::close(fdTarget);
        }
        return out;
    }
    if (out.bExisted && (nErr == EACCES || nErr == EPERM)) {
        // No new file may be made beside it: the records go into the target itself.
        if (::ftruncate(fdTarget, 0) != 0) {
            nErr = errno;
            ::close(fdTarget);
            return fail(fileError("truncate", sPath, nErr));
        }
        out.sWritten = out.sTarget;
        out.fd = fdTarget;
        out.bInPlace = true;
        return out;
    }
    if (fdTarget >= 0)
        ::close(fdTarget);
    return fail(fileError("open", sPath, nErr));
}

class fileExporterCSV final : public fileExporter {
public:
    fileExporterCSV(std::string sPath, OpenedTarget target, std::string_view sSep,
                    std::string_view sQuote)
        : m_sExportFilePath(std::move(sPath)),
          m_target(std::move(target)),
          m_sSep(csvFirstCharacter(sSep, ",")),
          m_sQuote(csvFirstCharacter(sQuote, "\"")) {
        m_sBuffer.reserve(kWriteBufferSize);
    }
    ~fileExporterCSV() override { discard(); }
    fileExporterCSV(const fileExporterCSV&) = delete;
    fileExporterCSV& operator=(const fileExporterCSV&) = delete;

    Status close() override {
        if (m_state != State::Open)
            return m_state == State::Placed
                       ? ok()
                       : fail(Error(
                             formatText("close %v: the export was dropped", m_sExportFilePath)));
        flush();
        MaybeError err = m_errWrite;
        // Named should the file no longer be where it was made once it is closed.
        m_sWrittenNow = m_target.bInPlace ? std::string() : openFileNow(m_target.fd);
        const int rc = ::close(std::exchange(m_target.fd, -1));
        if (!err && rc != 0)
            err = fileError("close", m_target.sWritten, errno);
        if (!err && !m_target.bInPlace &&
            ::rename(m_target.sWritten.c_str(), m_target.sTarget.c_str()) != 0)
            err = Error(formatText("rename %v to %v: %v", m_target.sWritten, m_target.sTarget,
                                   std::generic_category().message(errno)));
        if (err) {
            discard();
            return fail(*err);
        }
        m_state = State::Placed;
        m_sBuffer.clear();
        return ok();
    }

    void discard() override {
        if (m_state != State::Open)
            return;
        m_state = State::Dropped;
        m_sBuffer.clear();
        int nErr = 0;
        if (m_target.bInPlace) {
            if ((m_target.fd >= 0 ? ::ftruncate(m_target.fd, 0)
                                  : ::truncate(m_target.sWritten.c_str(), 0)) != 0)
                nErr = errno;
            m_sFate = nErr ? formatText("the part written is left in %v", m_target.sWritten)
                           : std::string("the file was left empty");
        } else {
            if (::unlink(m_target.sWritten.c_str()) != 0)
                nErr = errno;
            m_sFate = nErr == ENOENT
                          ? movedPartFate(m_target.sWritten, m_target.fd >= 0
                                                                 ? openFileNow(m_target.fd)
                                                                 : m_sWrittenNow)
                      : nErr ? formatText("the part written is left in %v", m_target.sWritten)
                      : m_target.bExisted ? std::string("the file keeps what it held before")
                                          : std::string("no file was made");
        }
        if (m_target.fd >= 0)
            ::close(std::exchange(m_target.fd, -1));
    }

    Status exportRecord(std::span<const platform::sql::Value> aRecord, std::int64_t,
                        bool) override {
        if (m_state != State::Open)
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

    MaybeError failedWrite() const override { return m_errWrite; }
    std::string fate() const override { return m_sFate; }
    std::string getFileExportPath() const override { return m_sExportFilePath; }

    std::string String() const override {
        return formatText(
            "fileExporterCSV: fileExporterBase(m_sExportFilePath=%v m_bBulkDraining=%v) "
            "m_rFieldSeparator=%v m_rFieldQuote=%v m_nRecordNumber=%v",
            m_sExportFilePath, m_bBulkDraining, csvCodePoint(m_sSep), csvCodePoint(m_sQuote),
            m_nRecordNumber);
    }

private:
    enum class State { Open, Placed, Dropped };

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
            const ssize_t n =
                ::write(m_target.fd, m_sBuffer.data() + uDone, m_sBuffer.size() - uDone);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_errWrite = fileError("write", m_target.sWritten, n < 0 ? errno : EIO);
                break;
            }
            uDone += static_cast<std::size_t>(n);
        }
        m_sBuffer.clear();
    }

    std::string m_sExportFilePath;
    OpenedTarget m_target;
    State m_state = State::Open;
    bool m_bBulkDraining = false;
    std::string m_sSep;
    std::string m_sQuote;
    std::int64_t m_nRecordNumber = -1;
    std::string m_sBuffer;
    MaybeError m_errWrite;
    std::string m_sFate;
    std::string m_sWrittenNow;  // where the file written was when it was closed
};

}  // namespace

Result<std::unique_ptr<fileExporter>> newFileExporter(std::string_view sFilePath, int nFileType,
                                                      std::string_view sFieldSeparator,
                                                      std::string_view sFieldQuote) {
    if (nFileType != kFileTypeCSV)
        return std::unique_ptr<fileExporter>();
    std::string sPath(sFilePath);
    auto target = openTarget(sPath);
    if (!target)
        return fail(target.error());
    return std::unique_ptr<fileExporter>(std::make_unique<fileExporterCSV>(
        std::move(sPath), std::move(*target), sFieldSeparator, sFieldQuote));
}

}  // namespace quendralsql
