// The one way the client opens its files: what a path names is looked at before it is
// opened, nothing but a regular file is opened, and a FIFO or device is never opened for
// writing; the temporary file beside an export's target and its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <string>

#include "quendralsql/ClientFile.h"
#include "quendralsql/FileExporterCSV.h"
#include "quendralsql/QuendralValue.h"
#include "support/TempDir.h"

using namespace quendralsql;

namespace {

// What the system calls of this program below do besides their work, set by a test:
//   - the file system keeps no locks: flock fails with this errno (0: it works);
//   - someone puts another file in a path's place right after the first look at it (a
//     stat, lstat or an O_PATH open of the path): sSwapIn is renamed over sWatched.
std::atomic<int> g_nFlockErrno{0};
struct PathSwap {
    std::string sWatched;
    std::string sSwapIn;
    bool bDone = false;
};
PathSwap* g_pSwap = nullptr;

void afterLook(const char* pcPath) {
    if (g_pSwap && !g_pSwap->bDone && g_pSwap->sWatched == pcPath) {
        g_pSwap->bDone = true;
        (void)::rename(g_pSwap->sSwapIn.c_str(), g_pSwap->sWatched.c_str());
    }
}

int openHooked(const char* pcPath, int nFlags, va_list args) {
    const mode_t mode = (nFlags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, pcPath, nFlags, mode));
    if ((nFlags & O_PATH) != 0)
        afterLook(pcPath);
    return fd;
}

// Sets up a swap for the life of the object.
class ScopedPathSwap {
public:
    ScopedPathSwap(std::string sWatched, std::string sSwapIn)
        : m_swap{std::move(sWatched), std::move(sSwapIn)} {
        g_pSwap = &m_swap;
    }
    ~ScopedPathSwap() { g_pSwap = nullptr; }
    ScopedPathSwap(const ScopedPathSwap&) = delete;
    ScopedPathSwap& operator=(const ScopedPathSwap&) = delete;
    bool done() const { return m_swap.bDone; }

private:
    PathSwap m_swap;
};

// flock fails with nErrno for the life of the object.
class ScopedLocksFail {
public:
    explicit ScopedLocksFail(int nErrno) { g_nFlockErrno = nErrno; }
    ~ScopedLocksFail() { g_nFlockErrno = 0; }
    ScopedLocksFail(const ScopedLocksFail&) = delete;
    ScopedLocksFail& operator=(const ScopedLocksFail&) = delete;
};

}  // namespace

extern "C" int flock(int fd, int nOp) {
    if (const int nErrno = g_nFlockErrno.load()) {
        errno = nErrno;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_flock, fd, nOp));
}
extern "C" int stat(const char* pcPath, struct stat* pst) {
    const int rc = ::fstatat(AT_FDCWD, pcPath, pst, 0);
    afterLook(pcPath);
    return rc;
}
extern "C" int lstat(const char* pcPath, struct stat* pst) {
    const int rc = ::fstatat(AT_FDCWD, pcPath, pst, AT_SYMLINK_NOFOLLOW);
    afterLook(pcPath);
    return rc;
}
extern "C" int open(const char* pcPath, int nFlags, ...) {
    va_list args;
    va_start(args, nFlags);
    const int fd = openHooked(pcPath, nFlags, args);
    va_end(args);
    return fd;
}
// The same function under its other name.
extern "C" int open64(const char* pcPath, int nFlags, ...) __attribute__((alias("open")));

namespace {

// The read end of a FIFO, open before anything else opens the FIFO: it shows whether a
// writer ever opened the FIFO (POLLHUP once every writer that came has gone).
class WatchedFifo {
public:
    explicit WatchedFifo(const std::string& sPath) {
        if (::mkfifo(sPath.c_str(), 0666) == 0)
            m_fd = ::open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~WatchedFifo() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WatchedFifo(const WatchedFifo&) = delete;
    WatchedFifo& operator=(const WatchedFifo&) = delete;
    bool ready() const { return m_fd >= 0; }
    bool everOpenedForWriting() const {
        pollfd p{.fd = m_fd, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }

private:
    int m_fd = -1;
};

}  // namespace

// Each kind of path, read and written: a regular file opens (links followed unless
// refused); anything else is refused as what it is, a FIFO with a reader never gets a
// writer, and the texts name the step and the file.
TEST(ClientFile, OnlyARegularFileIsOpened) {
    qsqltest::TempDir tmp;
    const std::string sFile = tmp.path("f.csv");
    qsqltest::TempDir::writeFile(sFile, "abc");
    const std::string sLink = tmp.path("link.csv");
    std::filesystem::create_symlink(sFile, sLink);
    const std::string sFifo = tmp.path("watched.fifo");
    WatchedFifo fifo(sFifo);
    ASSERT_TRUE(fifo.ready());
    using Step = ClientFileRefusal::Step;
    const struct {
        std::string sPath;
        FileLinks links;
        bool bOpens;
        Step step;
        std::string sText;
    } aCases[] = {
        {sFile, FileLinks::Follow, true, Step::Look, ""},
        {sLink, FileLinks::Follow, true, Step::Look, ""},
        {sLink, FileLinks::Refuse, false, Step::Kind, "open " + sLink + ": not a regular file"},
        {sFifo, FileLinks::Follow, false, Step::Kind, "open " + sFifo + ": not a regular file"},
        {"/dev/null", FileLinks::Follow, false, Step::Kind, "open /dev/null: not a regular file"},
        {tmp.dir(), FileLinks::Follow, false, Step::Kind,
         "open " + tmp.dir() + ": not a regular file"},
        {tmp.path("none"), FileLinks::Follow, false, Step::Look,
         "open " + tmp.path("none") + ": No such file or directory"},
    };
    for (const auto& c : aCases) {
        for (const FileAccess access : {FileAccess::Read, FileAccess::Write}) {
            SCOPED_TRACE(c.sPath + (access == FileAccess::Read ? " read" : " written"));
            auto file = ClientFile::open(c.sPath, access, c.links);
            ASSERT_EQ(file.has_value(), c.bOpens);
            if (c.bOpens) {
                EXPECT_TRUE(S_ISREG(file->status().st_mode));
                EXPECT_EQ(file->status().st_size, 3);
                EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
                const int nMode = ::fcntl(file->fd(), F_GETFL) & O_ACCMODE;
                EXPECT_EQ(nMode, access == FileAccess::Read ? O_RDONLY : O_WRONLY);
                continue;
            }
            EXPECT_EQ(file.error().step, c.step);
            EXPECT_EQ(file.error().error(c.sPath).text(), c.sText);
        }
    }
    EXPECT_EQ(qsqltest::TempDir::readFile(sFile), "abc");  // opened for writing, not truncated
    EXPECT_FALSE(fifo.everOpenedForWriting());
}

// The check made while a request is translated changes nothing and opens nothing but a
// regular file: a FIFO with a reader, a device and a directory are refused unopened.
TEST(ClientFile, CheckWritableFileChangesNothing) {
    qsqltest::TempDir tmp;
    const std::string sDir = tmp.dir();
    const std::string sFile = sDir + "/out.csv";
    // A missing file in a writable folder is writable, and is not made by the check.
    ASSERT_TRUE(ensureWritableFile(sFile));
    EXPECT_NE(::access(sFile.c_str(), F_OK), 0);
    // An existing one keeps its contents.
    { std::ofstream(sFile) << "keep"; }
    ASSERT_TRUE(ensureWritableFile(sFile));
    struct stat st {};
    ASSERT_EQ(::stat(sFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    auto missingDir = ensureWritableFile(sDir + "/missing/dir/x.csv");
    ASSERT_FALSE(missingDir);
    EXPECT_EQ(missingDir.error().text(),
              "open " + sDir + "/missing/dir/x.csv: No such file or directory");
    const std::string sFifo = sDir + "/out.fifo";
    WatchedFifo fifo(sFifo);
    ASSERT_TRUE(fifo.ready());
    for (const std::string& sPath : {sDir, sFifo, std::string("/dev/null")}) {
        auto refused = ensureWritableFile(sPath);
        ASSERT_FALSE(refused) << sPath;
        EXPECT_EQ(refused.error().text(), "open " + sPath + ": not a regular file");
    }
    EXPECT_FALSE(fifo.everOpenedForWriting());
    if (::geteuid() != 0) {
        // Permissions do not bind root.
        ASSERT_EQ(::chmod(sFile.c_str(), 0444), 0);
        EXPECT_FALSE(ensureWritableFile(sFile));
        ASSERT_EQ(::chmod(sDir.c_str(), 0555), 0);
        EXPECT_FALSE(ensureWritableFile(sDir + "/new.csv"));
        ::chmod(sDir.c_str(), 0755);
    }
}

// A temporary file is made new beside its target under ".NAME.qsqltmp.XXXXXX", and locked: another
// open of it cannot take the lock while it is held, and can once it is let go.
TEST(ClientFile, TemporaryFilesAreNewAndLocked) {
    qsqltest::TempDir tmp;
    const std::string sTarget = tmp.path("out.csv");
    auto a = makeTemporaryBeside(sTarget, 0600);
    auto b = makeTemporaryBeside(sTarget, 0600);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a->sPath, b->sPath);
    for (const auto* p : {&*a, &*b}) {
        const std::string sName = std::filesystem::path(p->sPath).filename().string();
        EXPECT_TRUE(sName.starts_with(".out.csv.qsqltmp.")) << sName;
        EXPECT_EQ(sName.size(), std::string(".out.csv.qsqltmp.").size() + 6) << sName;
        EXPECT_EQ(std::filesystem::path(p->sPath).parent_path(), tmp.dir());
    }
    const int fdOther = ::open(a->sPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fdOther, 0);
    a->fd.reset();  // the lock outlives the written descriptor
    EXPECT_NE(::flock(fdOther, LOCK_EX | LOCK_NB), 0);
    removeStaleTemporaries(sTarget);  // both writers are alive
    EXPECT_TRUE(std::filesystem::exists(a->sPath));
    EXPECT_TRUE(std::filesystem::exists(b->sPath));
    a->fdLock.reset();
    EXPECT_EQ(::flock(fdOther, LOCK_EX | LOCK_NB), 0);
    ::close(fdOther);
    removeStaleTemporaries(sTarget);
    EXPECT_FALSE(std::filesystem::exists(a->sPath));
    EXPECT_TRUE(std::filesystem::exists(b->sPath));
}

// A file put in the path's place right after it was looked at is never opened: a FIFO
// with a reader gets no writer, and the file looked at is the one opened, read or
// written; an export whose link is replaced by a file while it is followed goes on.
TEST(ClientFile, WhatIsOpenedIsTheFileLookedAt) {
    qsqltest::TempDir tmp;
    const std::string sFile = tmp.path("f.csv");
    const std::string sFifo = tmp.path("in.fifo");
    WatchedFifo fifo(sFifo);
    ASSERT_TRUE(fifo.ready());
    for (const FileAccess access : {FileAccess::Read, FileAccess::Write}) {
        SCOPED_TRACE(access == FileAccess::Read ? "read" : "written");
        qsqltest::TempDir::writeFile(sFile, "abc");
        // The FIFO gets a second name, which the swap moves over the file.
        const std::string sSwapIn = tmp.path("swap.fifo");
        ASSERT_EQ(::link(sFifo.c_str(), sSwapIn.c_str()), 0);
        ScopedPathSwap swap(sFile, sSwapIn);
        auto file = ClientFile::open(sFile, access);
        EXPECT_TRUE(swap.done());
        ASSERT_TRUE(file.has_value()) << file.error().error(sFile).text();
        EXPECT_EQ(file->status().st_size, 3);
        if (access == FileAccess::Read) {
            char ac[4] = {};
            EXPECT_EQ(::read(file->fd(), ac, sizeof ac), 3);
            EXPECT_EQ(std::string(ac, 3), "abc");
        }
        ASSERT_EQ(::unlink(sFile.c_str()), 0);  // the FIFO's second name
    }
    {
        qsqltest::TempDir::writeFile(sFile, "abc");
        const std::string sSwapIn = tmp.path("swap.fifo");
        ASSERT_EQ(::link(sFifo.c_str(), sSwapIn.c_str()), 0);
        ScopedPathSwap swap(sFile, sSwapIn);
        EXPECT_TRUE(ensureWritableFile(sFile));
        EXPECT_TRUE(swap.done());
        ASSERT_EQ(::unlink(sFile.c_str()), 0);
    }
    EXPECT_FALSE(fifo.everOpenedForWriting());

    const std::string sLink = tmp.path("link.csv");
    const std::string sPointed = tmp.path("pointed.csv");
    std::filesystem::create_symlink(sPointed, sLink);
    const std::string sPlain = tmp.path("plain.csv");
    qsqltest::TempDir::writeFile(sPlain, "plain");
    ScopedPathSwap swap(sLink, sPlain);
    auto exp = newFileExporter(sLink, 1, ",", "\"");
    EXPECT_TRUE(swap.done());
    ASSERT_TRUE(exp.has_value()) << exp.error().text();
    EXPECT_TRUE((*exp)->exportRecord(std::vector<platform::sql::Value>{platform::sql::Value("a")},
                                     1, false));
    EXPECT_TRUE((*exp)->close());
    EXPECT_EQ(qsqltest::TempDir::readFile(sPointed), "a\n");  // the link followed
    EXPECT_EQ(qsqltest::TempDir::readFile(sLink), "plain");
}

// Where the file system keeps no locks, a temporary file is made unlocked and is never
// taken for a dead writer's, and an export works and leaves nothing beside its target;
// where a lock fails otherwise, the file made is removed and the error given.
TEST(ClientFile, TemporaryFilesWhereLocksFail) {
    qsqltest::TempDir tmp;
    const std::string sTarget = tmp.path("out.csv");
    const auto besideCount = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp.dir()))
            n += e.path().filename().string().starts_with(".out.csv.") ? 1 : 0;
        return n;
    };
    for (const int nErrno : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(nErrno);
        ScopedLocksFail locks(nErrno);
        {
            auto made = makeTemporaryBeside(sTarget, 0600);
            ASSERT_TRUE(made.has_value()) << errnoText(made.error());
            EXPECT_FALSE(made->fdLock.valid());
            made->fd.reset();
            removeStaleTemporaries(sTarget);  // no lock tells a dead writer's file
            EXPECT_TRUE(std::filesystem::exists(made->sPath));
            std::filesystem::remove(made->sPath);
        }
        auto exp = newFileExporter(sTarget, 1, ",", "\"");
        ASSERT_TRUE(exp.has_value()) << exp.error().text();
        EXPECT_TRUE((*exp)->exportRecord(
            std::vector<platform::sql::Value>{platform::sql::Value("a")}, 1, false));
        EXPECT_TRUE((*exp)->close());
        EXPECT_EQ(qsqltest::TempDir::readFile(sTarget), "a\n");
        EXPECT_EQ(besideCount(), 0);
    }
    ScopedLocksFail locks(EIO);
    auto failed = makeTemporaryBeside(sTarget, 0600);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), EIO);
    auto exp = newFileExporter(sTarget, 1, ",", "\"");
    ASSERT_FALSE(exp.has_value());
    EXPECT_EQ(exp.error().text(), "open " + sTarget + ": " + errnoText(EIO));
    EXPECT_EQ(besideCount(), 0);
    EXPECT_EQ(qsqltest::TempDir::readFile(sTarget), "a\n");
}
