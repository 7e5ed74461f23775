#include "quendralsql/ClientFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

namespace quendralsql {

namespace {

// Names tried for a temporary file before giving up.
constexpr int kMaxNameTries = 100;
// The random letters that end a temporary file's name.
constexpr std::size_t kRandomLetters = 6;
// The most of the target's name a temporary file's name repeats: short enough
// for any file system's name limit with what is added.
constexpr std::size_t kMaxNameKept = 200;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int openRetried(const char* pcPath, int nFlags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(pcPath, nFlags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The name under which the process reopens a descriptor it holds.
std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string directoryOf(const std::string& sPath) {
    const std::size_t uSlash = sPath.rfind('/');
    return uSlash == std::string::npos ? std::string(".")
           : uSlash == 0               ? std::string("/")
                                       : sPath.substr(0, uSlash);
}

// What marks a file as this driver's temporary file: ".NAME.qsqltmp.XXXXXX".
constexpr std::string_view kTemporaryMark = ".qsqltmp.";

// ".NAME.qsqltmp." for the target, its directory's part kept.
std::string temporaryPrefix(const std::string& sTarget) {
    const std::size_t uSlash = sTarget.rfind('/');
    const std::size_t uBase = uSlash == std::string::npos ? 0 : uSlash + 1;
    return sTarget.substr(0, uBase) + "." + sTarget.substr(uBase, kMaxNameKept) +
           std::string(kTemporaryMark);
}

std::string randomLetters() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 s_random{std::random_device{}()};
    std::string s;
    for (std::size_t i = 0; i < kRandomLetters; ++i)
        s += kLetters[s_random() % kLetters.size()];
    return s;
}

// Whether the name still names the open file.
bool stillNamed(int fd, const std::string& sPath) {
    struct stat stOpen {};
    struct stat stNamed {};
    return ::fstat(fd, &stOpen) == 0 && ::lstat(sPath.c_str(), &stNamed) == 0 &&
           sameFile(stOpen, stNamed);
}

// Whether a flock error says the file system keeps no such locks (NFS
// without its lock service, some FUSE file systems).
bool locksUnsupported(int nErrno) {
    return nErrno == ENOLCK || nErrno == EOPNOTSUPP || nErrno == ENOSYS;
}

int flockNow(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

bool isTemporaryName(std::string_view sName, std::string_view sPrefix) {
    return sName.size() == sPrefix.size() + kRandomLetters && sName.starts_with(sPrefix) &&
           std::all_of(sName.begin() + static_cast<std::ptrdiff_t>(sPrefix.size()), sName.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether the file can be one a writer of this user made: a regular file of
// this user's, known by no other name.
bool mayBeOwnTemporary(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Removes one temporary file when it is such a file and nobody holds its lock.
void removeIfStale(const std::string& sPath) {
    auto file = ClientFile::open(sPath, FileAccess::Read, FileLinks::Refuse);
    if (!file && file.error().step == ClientFileRefusal::Step::Open &&
        file.error().nErrno == EACCES)
        file = ClientFile::open(sPath, FileAccess::Write, FileLinks::Refuse);
    if (!file || !mayBeOwnTemporary(file->status()))
        return;
    if (flockNow(file->fd()) != 0)
        return;  // its writer still holds it, or no lock tells
    struct stat stNamed {};
    if (::lstat(sPath.c_str(), &stNamed) == 0 && sameFile(stNamed, file->status()) &&
        mayBeOwnTemporary(stNamed))
        (void)::unlink(sPath.c_str());
}

}  // namespace

std::string errnoText(int nErrno) {
    return std::generic_category().message(nErrno);
}

Error fileError(std::string_view sOp, std::string_view sPath, int nErrno) {
    return Error(formatText("%v %v: %v", sOp, sPath, errnoText(nErrno)));
}

std::string fileKindText(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string ClientFileRefusal::reason() const {
    switch (step) {
        case Step::Kind:
            return "not a regular file";
        case Step::Replaced:
            return "the file was replaced while it was opened";
        default:
            return errnoText(nErrno);
    }
}

Error ClientFileRefusal::error(std::string_view sPath) const {
    return Error(formatText("%v %v: %v", step == Step::Check ? "stat" : "open", sPath, reason()));
}

std::expected<ClientFile, ClientFileRefusal> ClientFile::open(const std::string& sPath,
                                                              FileAccess access, FileLinks links) {
    using Step = ClientFileRefusal::Step;
    // The path is resolved once: what is looked at is held (O_PATH opens
    // nothing of the file itself), and only that is opened afterwards.
    platform::UniqueFd fdLooked(openRetried(
        sPath.c_str(), O_PATH | O_CLOEXEC | (links == FileLinks::Refuse ? O_NOFOLLOW : 0)));
    if (!fdLooked.valid())
        return std::unexpected(ClientFileRefusal{.step = Step::Look, .nErrno = errno});
    struct stat stLooked {};
    if (::fstat(fdLooked.get(), &stLooked) != 0)
        return std::unexpected(ClientFileRefusal{.step = Step::Look, .nErrno = errno});
    if (!S_ISREG(stLooked.st_mode))
        return std::unexpected(ClientFileRefusal{.step = Step::Kind, .mode = stLooked.st_mode});
    const int nFlags = (access == FileAccess::Write ? O_WRONLY : O_RDONLY) | O_NONBLOCK |
                       O_NOCTTY | O_CLOEXEC;
    platform::UniqueFd fd(openRetried(descriptorPath(fdLooked.get()).c_str(), nFlags));
    if (!fd.valid()) {
        // The held file has no name under /proc/self/fd: /proc is not there.
        const int nErr = errno == ENOENT ? ENOSYS : errno;
        return std::unexpected(ClientFileRefusal{.step = Step::Open, .nErrno = nErr});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(ClientFileRefusal{.step = Step::Check, .nErrno = errno});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ClientFileRefusal{.step = Step::Kind, .mode = st.st_mode});
    if (!sameFile(st, stLooked))
        return std::unexpected(ClientFileRefusal{.step = Step::Replaced});
    return ClientFile(std::move(fd), st);
}

Status ensureWritableFile(std::string_view sFileName) {
    const std::string sName(sFileName);
    auto file = ClientFile::open(sName, FileAccess::Write);
    if (file)
        return ok();
    if (file.error().step != ClientFileRefusal::Step::Look || file.error().nErrno != ENOENT)
        return fail(file.error().error(sName));
    // A missing file: its folder must exist and let a file be made in it.
    if (::access(directoryOf(sName).c_str(), W_OK | X_OK) != 0)
        return fail(fileError("open", sName, errno));
    return ok();
}

std::expected<TemporaryFile, int> makeTemporaryBeside(const std::string& sTarget, mode_t mode) {
    const std::string sPrefix = temporaryPrefix(sTarget);
    int nErr = EEXIST;
    for (int i = 0; i < kMaxNameTries && nErr == EEXIST; ++i) {
        TemporaryFile tmp;
        tmp.sPath = sPrefix + randomLetters();
        tmp.fd.reset(
            openRetried(tmp.sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!tmp.fd.valid()) {
            nErr = errno;
            continue;
        }
        tmp.fdLock.reset(::fcntl(tmp.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!tmp.fdLock.valid()) {
            nErr = errno;
            (void)::unlink(tmp.sPath.c_str());
            return std::unexpected(nErr);
        }
        const int nLock = flockNow(tmp.fdLock.get());
        if (nLock != 0 && nLock != EWOULDBLOCK && !locksUnsupported(nLock)) {
            if (stillNamed(tmp.fd.get(), tmp.sPath))
                (void)::unlink(tmp.sPath.c_str());
            return std::unexpected(nLock);
        }
        // Without locks the file is written unlocked: only a dead writer's
        // file is then never known as such, and stays.
        if (nLock != 0)
            tmp.fdLock.reset();
        // Locked by another export that took it for a dead writer's, or
        // already removed by one: another name.
        if (nLock != EWOULDBLOCK && stillNamed(tmp.fd.get(), tmp.sPath))
            return tmp;
        nErr = EEXIST;
    }
    return std::unexpected(nErr);
}

void removeStaleTemporaries(const std::string& sTarget) {
    const std::string sPrefix = temporaryPrefix(sTarget);
    const std::string sDir = directoryOf(sTarget);
    const std::size_t uSlash = sPrefix.rfind('/');
    const std::string sNamePrefix =
        uSlash == std::string::npos ? sPrefix : sPrefix.substr(uSlash + 1);
    const std::string sDirPart = uSlash == std::string::npos ? "" : sPrefix.substr(0, uSlash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sDir.c_str()), &::closedir);
    if (!dir)
        return;
    while (const struct dirent* e = ::readdir(dir.get())) {
        if (isTemporaryName(e->d_name, sNamePrefix))
            removeIfStale(sDirPart + e->d_name);
    }
}

}  // namespace quendralsql
