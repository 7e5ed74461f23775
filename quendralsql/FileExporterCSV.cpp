#include "quendralsql/FileExporterCSV.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "quendralsql/ClientFile.h"
#include "quendralsql/FileCSVCodec.h"

namespace quendralsql {

namespace {

// Output reaches the file in blocks of this size and at close.
constexpr std::size_t kWriteBufferSize = 10240;
// Links followed to the file a target names, as the system follows them.
constexpr int kMaxLinks = 40;

// The file the path names at the end of its chain of symbolic links (the path
// itself when it is no link, or when it names nothing).
Result<std::string> followLinks(const std::string& sPath) {
    std::string sAt = sPath;
    for (int i = 0; i < kMaxLinks; ++i) {
        // The link read is the one looked at, whatever takes its name meanwhile.
        const platform::UniqueFd fd(::open(sAt.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISLNK(st.st_mode))
            return sAt;
        std::string sLink(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlinkat(fd.get(), "", sLink.data(), sLink.size());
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

// Whether this process holds the capability that lets it rename over any
// user's file in a sticky directory.
bool holdsFileOwnerCapability() {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct aData[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, aData) != 0)
        return false;
    return (aData[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Whether the directory keeps another user's file from being renamed over:
// a sticky directory (such as /tmp) lets only the owner of the file or of the
// directory replace it.
bool stickyKeepsTarget(const std::string& sTarget, const struct stat& stTarget) {
    const std::size_t uSlash = sTarget.rfind('/');
    const std::string sDir = uSlash == std::string::npos ? std::string(".")
                             : uSlash == 0               ? std::string("/")
                                                         : sTarget.substr(0, uSlash);
    struct stat stDir {};
    if (::stat(sDir.c_str(), &stDir) != 0 || (stDir.st_mode & S_ISVTX) == 0)
        return false;
    const uid_t uid = ::geteuid();
    return stTarget.st_uid != uid && stDir.st_uid != uid && !holdsFileOwnerCapability();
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
    platform::UniqueFd fd;
    platform::UniqueFd fdLock;  // the lock of the file beside the target
    // The permissions the file beside the target takes when it is put in place
    // (it is kept to its writer while written, so that a dead writer's file
    // can be removed by the next export).
    std::optional<mode_t> modePlaced;
    bool bExisted = false;      // the target was there before the export
    bool bInPlace = false;      // the records go into the target itself
};

// The records go into the target itself, emptied first.
Result<OpenedTarget> writeInPlace(OpenedTarget out, platform::UniqueFd fdTarget,
                                  const std::string& sPath) {
    if (::ftruncate(fdTarget.get(), 0) != 0)
        return fail(fileError("truncate", sPath, errno));
    out.sWritten = out.sTarget;
    out.fd = std::move(fdTarget);
    out.bInPlace = true;
    return out;
}

// Opens the target for an export (see FileExporterCSV.h).
Result<OpenedTarget> openTarget(const std::string& sPath) {
    auto target = followLinks(sPath);
    if (!target)
        return fail(target.error());
    OpenedTarget out;
    out.sTarget = *target;
    // Written only where it could be written in place; never waits on the file,
    // and nothing but a regular file is opened.
    auto existing = ClientFile::open(out.sTarget, FileAccess::Write, FileLinks::Refuse);
    if (!existing && (existing.error().step != ClientFileRefusal::Step::Look ||
                      existing.error().nErrno != ENOENT))
        return fail(existing.error().error(sPath));
    out.bExisted = existing.has_value();
    removeStaleTemporaries(out.sTarget);
    // Found out before a record is written: a rename over the target would be refused.
    if (out.bExisted && stickyKeepsTarget(out.sTarget, existing->status()))
        return writeInPlace(std::move(out), existing->releaseFd(), sPath);
    auto tmp = makeTemporaryBeside(out.sTarget, out.bExisted ? 0600 : 0666);
    if (tmp) {
        // The new file takes the place of the old one with its permissions.
        if (out.bExisted)
            out.modePlaced = existing->status().st_mode & 07777;
        out.sWritten = std::move(tmp->sPath);
        out.fd = std::move(tmp->fd);
        out.fdLock = std::move(tmp->fdLock);
        return out;
    }
    // No new file may be made beside it: the records go into the target itself.
    if (out.bExisted && (tmp.error() == EACCES || tmp.error() == EPERM))
        return writeInPlace(std::move(out), existing->releaseFd(), sPath);
    return fail(fileError("open", sPath, tmp.error()));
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
        if (!err)
            err = checkPlaceable();
        // The lock is held until the file is in place. Where the file is is
        // named should it no longer be where it was made once it is closed.
        m_sWrittenNow = m_target.bInPlace ? std::string() : openFileNow(m_target.fd.get());
        const int nCloseErr = m_target.fd.close();
        if (!err && nCloseErr != 0)
            err = fileError("close", m_target.sWritten, nCloseErr);
        if (!err && !m_target.bInPlace &&
            ::rename(m_target.sWritten.c_str(), m_target.sTarget.c_str()) != 0)
            err = Error(formatText("rename %v to %v: %v", m_target.sWritten, m_target.sTarget,
                                   errnoText(errno)));
        if (err) {
            if (m_bLost)
                dropLost();
            else
                discard();
            return fail(*err);
        }
        m_target.fdLock.reset();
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
            if ((m_target.fd.valid() ? ::ftruncate(m_target.fd.get(), 0)
                                     : ::truncate(m_target.sWritten.c_str(), 0)) != 0)
                nErr = errno;
            m_sFate = nErr ? formatText("the part written is left in %v", m_target.sWritten)
                           : std::string("the file was left empty");
        } else {
            if (::unlink(m_target.sWritten.c_str()) != 0)
                nErr = errno;
            m_sFate = nErr == ENOENT
                          ? movedPartFate(m_target.sWritten, m_target.fd.valid()
                                                                 ? openFileNow(m_target.fd.get())
                                                                 : m_sWrittenNow)
                      : nErr ? formatText("the part written is left in %v", m_target.sWritten)
                      : m_target.bExisted ? std::string("the file keeps what it held before")
                                          : std::string("no file was made");
        }
        m_target.fd.reset();
        m_target.fdLock.reset();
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

    // What keeps the written file from being put in place: for the target
    // written in place, the path must still name it (it may have been
    // removed or replaced meanwhile); the file beside it takes the target's
    // permissions.
    MaybeError checkPlaceable() {
        if (m_target.bInPlace) {
            struct stat stOpen {};
            struct stat stNamed {};
            if (::fstat(m_target.fd.get(), &stOpen) == 0 &&
                ::stat(m_target.sTarget.c_str(), &stNamed) == 0 &&
                stOpen.st_dev == stNamed.st_dev && stOpen.st_ino == stNamed.st_ino)
                return std::nullopt;
            m_bLost = true;
            return Error(
                formatText("close %v: the path no longer names the file written", m_target.sTarget));
        }
        if (m_target.modePlaced && ::fchmod(m_target.fd.get(), *m_target.modePlaced) != 0)
            return fileError("chmod", m_target.sWritten, errno);
        return std::nullopt;
    }

    // The written file is no longer at the target's path: it is let go
    // untouched, and what now has the path is not the export's.
    void dropLost() {
        m_state = State::Dropped;
        m_sFate = "the file was removed or replaced during the export";
        m_sBuffer.clear();
        m_target.fd.reset();
        m_target.fdLock.reset();
    }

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
                ::write(m_target.fd.get(), m_sBuffer.data() + uDone, m_sBuffer.size() - uDone);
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
    bool m_bLost = false;       // the file written in place is no longer the target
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
