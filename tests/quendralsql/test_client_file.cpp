// The one way the client opens its files: what a path names is looked at before it is
// opened, nothing but a regular file is opened, and a FIFO or device is never opened for
// writing; the temporary file beside an export's target and its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quendralsql/ClientFile.h"
#include "support/TempDir.h"

using namespace quendralsql;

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

// A temporary file is made new beside its target under ".NAME.XXXXXX", and locked: another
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
        EXPECT_TRUE(sName.starts_with(".out.csv.")) << sName;
        EXPECT_EQ(sName.size(), std::string(".out.csv.").size() + 6) << sName;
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
