// The CSV file reader and writer on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quendralsql/FileExporterCSV.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/QuendralValue.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

using namespace quendralsql;
using platform::sql::Value;

namespace {

class CsvFiles : public testing::Test {
protected:
    std::string path(const char* sName) const { return m_tmp.path(sName); }
    static void writeFile(const std::string& sPath, const std::string& sData) {
        qsqltest::TempDir::writeFile(sPath, sData);
    }
    static std::string readFile(const std::string& sPath) {
        return qsqltest::TempDir::readFile(sPath);
    }

    // The files written beside the target sName (in the directory sSub of the test's).
    std::vector<std::string> besideFiles(const std::string& sName,
                                         const std::string& sSub = "") const {
        std::vector<std::string> a;
        const std::string sDir = sSub.empty() ? m_tmp.dir() : path(sSub.c_str());
        for (const auto& e : std::filesystem::directory_iterator(sDir))
            if (e.path().filename().string().starts_with("." + sName + "."))
                a.push_back(e.path().string());
        return a;
    }

    // Runs fn in a child process, as another user when this one is root (whom permission
    // bits do not bind): its exit code, or -1 when it did not end by itself.
    static int inChild(bool bAsOther, const std::function<int()>& fn) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (bAsOther && ::geteuid() == 0 &&
                (::setegid(kOtherUser) != 0 || ::seteuid(kOtherUser) != 0))
                ::_exit(100);
            ::_exit(fn());
        }
        int nStatus = 0;
        if (pid < 0 || ::waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus))
            return -1;
        return WEXITSTATUS(nStatus);
    }

    // Starts an export of sTarget in a child process (as another user when bAsOther and
    // this one is root), writes rows and kills it in the middle: whether it wrote them.
    static bool killDuringExport(const std::string& sTarget, bool bAsOther) {
        const std::vector<Value> row{Value(std::string(20000, 'r'))};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool bWritten = !bAsOther || ::geteuid() != 0 ||
                            (::setegid(kOtherUser) == 0 && ::seteuid(kOtherUser) == 0);
            auto exp = newFileExporter(sTarget, 1, ",", "\"");
            bWritten = bWritten && exp.has_value();
            for (int i = 0; bWritten && i < 50; ++i)
                bWritten = (*exp)->exportRecord(row, i, false).has_value();
            const char c = bWritten ? '+' : '-';
            (void)!::write(fds[1], &c, 1);
            for (;;)
                ::pause();  // killed here, in the middle of its export
        }
        ::close(fds[1]);
        char c = 0;
        const bool bRead = ::read(fds[0], &c, 1) == 1;
        ::close(fds[0]);
        if (pid < 0)
            return false;
        ::kill(pid, SIGKILL);
        int nStatus = 0;
        return ::waitpid(pid, &nStatus, 0) == pid && bRead && c == '+';
    }

    static constexpr uid_t kOtherUser = 65534;
    qsqltest::TempDir m_tmp;
};

// Whether the process holds a descriptor of the path, and whether it is
// close-on-exec.
std::optional<bool> descriptorCloseOnExec(const std::string& sPath) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) != sPath)
            continue;
        const int fd = std::stoi(e.path().filename().string());
        return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    return std::nullopt;
}

QuendralValue valueAt(const CsvRecordView& rec, std::size_t i) {
    EXPECT_LT(i, rec.size());
    return i < rec.size() ? csvFieldValue(rec, i) : QuendralValue{};
}

std::string bytesOf(const QuendralValue& v) {
    auto s = v.m_abyValue.span();
    return std::string(s.begin(), s.end());
}

}  // namespace

TEST_F(CsvFiles, ImporterHandsOutVarcharValues) {
    writeFile(path("in.csv"), "c1,c2,c3\nabc,,\"\"\n\"x\"\"y\",2,\n");
    auto imp = newFileImporter(path("in.csv"), 1, ",", "\"");
    ASSERT_TRUE(imp.has_value());
    ASSERT_NE(*imp, nullptr);
    EXPECT_EQ((*imp)->getFileName(), path("in.csv"));
    EXPECT_EQ(descriptorCloseOnExec(path("in.csv")), std::optional<bool>(true));

    const std::string sSize = std::to_string(std::filesystem::file_size(path("in.csv")));
    EXPECT_EQ((*imp)->String(), "fileImporterCSV: fileImporterBase(m_sFileName=" + path("in.csv") +
                                    " size=" + sSize +
                                    " m_bBulkfilling=false) m_rFieldSeparator=44 "
                                    "m_rFieldQuote=34 m_nSegmentNumber=0 m_RecNumber=-1 "
                                    "m_nErrorCount=0 m_errChain=<nil>");
    FileImportSegment seg = (*imp)->getBatchSegment(1000, false);
    EXPECT_FALSE(seg.err);
    EXPECT_EQ(seg.nLastRecordProcessed, 2);
    ASSERT_EQ(seg.aaBatchRecords.size(), 2u);
    struct Want {
        bool bPresent;
        std::string sBytes;
    };
    const std::vector<std::vector<Want>> want = {
        {{true, "abc"}, {false, ""}, {true, ""}},
        {{true, "x\"y"}, {true, "2"}, {false, ""}},
    };
    // The same values in each form a consumer takes: field by field, as a
    // bind row, and as rows of positional arguments.
    const std::vector<platform::sql::driver::NamedValues> aArgRows =
        csvNamedValueRows(seg.aaBatchRecords);
    ASSERT_EQ(aArgRows.size(), 2u);
    for (std::size_t r = 0; r < want.size(); ++r) {
        const CsvRecordView rec = seg.aaBatchRecords[r];
        ASSERT_EQ(rec.size(), 3u);
        const std::vector<QuendralValue> row = csvBindRow(rec);
        ASSERT_EQ(row.size(), 3u);
        ASSERT_EQ(aArgRows[r].size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << "row " << r << " field " << i);
            EXPECT_EQ(aArgRows[r][i].m_nOrdinal, static_cast<int>(i + 1));
            const QuendralValue* pArg = aArgRows[r][i].m_value.typed<QuendralValue>();
            ASSERT_NE(pArg, nullptr);
            for (const QuendralValue& v : {valueAt(rec, i), row[i], *pArg}) {
                EXPECT_EQ(v.m_bPresent, want[r][i].bPresent);
                EXPECT_EQ(v.m_uCookedDataType, 448);
                EXPECT_EQ(v.m_uScale, 0);
                EXPECT_EQ(v.m_uByteCount, 0u);
                EXPECT_FALSE(v.m_err);
                EXPECT_EQ(bytesOf(v), want[r][i].sBytes);
            }
        }
    }
    FileImportSegment end = (*imp)->getBatchSegment(1000, false);
    EXPECT_TRUE(end.aaBatchRecords.empty());
    EXPECT_FALSE(end.err);

    EXPECT_TRUE((*imp)->close().has_value());
    EXPECT_EQ(descriptorCloseOnExec(path("in.csv")), std::nullopt);
    EXPECT_FALSE((*imp)->close().has_value());
}

TEST_F(CsvFiles, ImporterOpenFailuresAndOtherTypes) {
    auto missing = newFileImporter(path("missing.csv"), 1, ",", "\"");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);

    writeFile(path("in.csv"), "a\n1\n");
    auto other = newFileImporter(path("in.csv"), 2, ",", "\"");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, nullptr);

    // Nothing but a regular file is read, and the refusal does not wait: not for a
    // writer of a FIFO, nor for the end of a device.
    ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
    for (const std::string& sPath : {m_tmp.dir(), path("in.fifo"), std::string("/dev/zero")}) {
        SCOPED_TRACE(sPath);
        auto refused = newFileImporter(sPath, 1, ",", "\"");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "open " + sPath + ": not a regular file");
        EXPECT_EQ(descriptorCloseOnExec(sPath), std::nullopt);
    }
}

// The reader reads the file it opened: one that is cut short, grows or is written to while
// it is read fails with a read error at the next read, and its last line never passes for a
// record.
TEST_F(CsvFiles, ImporterFailsOnAFileChangedWhileItIsRead) {
    const std::string sRows = "k,v\n1,one\n2,two\n3,three\n";
    const struct {
        const char* pcChange;
        void (*fnChange)(const std::string&);
        const char* pcSays;
    } aChanges[] = {
        {"cut inside a row", [](const std::string& s) { std::filesystem::resize_file(s, 17); },
         "the file was cut short while it was read: it held 24 bytes when it was opened, 17 "
         "now"},
        {"grown", [](const std::string& s) { std::ofstream(s, std::ios::app) << "4,four\n"; },
         "the file changed while it was read: it grew from the 24 bytes it held when it was "
         "opened to 31 bytes"},
        {"rewritten in place",
         [](const std::string& s) {
             std::fstream f(s, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(20);
             f << 'T';
         },
         "the file changed while it was read: it was written to after it was opened"},
    };
    for (const auto& c : aChanges) {
        SCOPED_TRACE(c.pcChange);
        const std::string sPath = path("changed.csv");
        writeFile(sPath, sRows);
        // Written a while ago: a change now is a change of the time too.
        const timespec aTimes[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, sPath.c_str(), aTimes, 0), 0);
        auto imp = newFileImporter(sPath, 1, ",", "\"");
        ASSERT_TRUE(imp.has_value());
        c.fnChange(sPath);
        FileImportSegment seg = (*imp)->getBatchSegment(0, false);
        ASSERT_TRUE(seg.err.has_value());
        EXPECT_FALSE(seg.bParseError);
        EXPECT_FALSE(seg.bInterrupted);
        EXPECT_EQ(seg.err->text(), "read " + sPath + ": " + c.pcSays);
        // The complete rows read before the end come with the error, never the cut one.
        for (const CsvRecordView rec : seg.aaBatchRecords)
            EXPECT_NE(bytesOf(valueAt(rec, 1)), "th");
    }
    // The same file unchanged reads whole.
    writeFile(path("same.csv"), sRows);
    auto imp = newFileImporter(path("same.csv"), 1, ",", "\"");
    ASSERT_TRUE(imp.has_value());
    FileImportSegment seg = (*imp)->getBatchSegment(0, false);
    EXPECT_FALSE(seg.err) << seg.err->text();
    EXPECT_EQ(seg.aaBatchRecords.size(), 3u);
}

// The interruption check runs before every read: its error ends the reading as a read
// error that says it is the interruption's, with the records read before it.
// The bytes the process has read so far (read and pread calls).
std::uint64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string sKey;
    std::uint64_t u = 0;
    while (io >> sKey >> u)
        if (sKey == "rchar:")
            return u;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A sparse file of 4 GiB of zeros after its header is one record far past the
// limit: the import fails with that once it has read the limit, not the file.
TEST_F(CsvFiles, ImporterMeetsTheRecordLimitAtTheLimit) {
    const std::string sPath = path("zeros.csv");
    writeFile(sPath, "h\n");
    std::filesystem::resize_file(sPath, std::uint64_t{4} << 30);
    auto imp = newFileImporter(sPath, 1, ",", "\"");
    ASSERT_TRUE(imp.has_value());
    const std::uint64_t uBefore = bytesReadByProcess();
    FileImportSegment seg = (*imp)->getBatchSegment(0, false);
    const std::uint64_t uRead = bytesReadByProcess() - uBefore;
    ASSERT_TRUE(seg.err.has_value());
    EXPECT_TRUE(seg.bParseError);
    EXPECT_NE(seg.err->text().find("record longer than 67108864 bytes"), std::string::npos)
        << seg.err->text();
    EXPECT_TRUE(seg.aaBatchRecords.empty());
    // The limit, a byte, and what else the process read meanwhile (a few files).
    EXPECT_LT(uRead, (std::uint64_t{64} << 20) + (std::uint64_t{1} << 20)) << uRead;
    (void)(*imp)->close();
}

TEST_F(CsvFiles, ImporterStopsWhereTheInterruptionSays) {
    std::string sRows = "k,v\n";
    for (int k = 1; k <= 100000; ++k)
        sRows += std::to_string(k) + ",row\n";
    writeFile(path("big.csv"), sRows);
    for (const int nReadsAllowed : {0, 1}) {
        SCOPED_TRACE(nReadsAllowed);
        int nReads = 0;
        auto imp = newFileImporter(path("big.csv"), 1, ",", "\"", {}, [&]() -> MaybeError {
            if (nReads++ < nReadsAllowed)
                return std::nullopt;
            return Error("stopped");
        });
        ASSERT_TRUE(imp.has_value());
        FileImportSegment seg = (*imp)->getBatchSegment(0, false);
        ASSERT_TRUE(seg.err.has_value());
        EXPECT_EQ(seg.err->text(), "stopped");
        EXPECT_TRUE(seg.bInterrupted);
        EXPECT_FALSE(seg.bParseError);
        EXPECT_EQ(seg.aaBatchRecords.empty(), nReadsAllowed == 0);
        EXPECT_LT(seg.aaBatchRecords.size(), 100000u);
    }
}

TEST_F(CsvFiles, ExporterWritesValues) {
    auto exp = newFileExporter(path("out.csv"), 1, ",", "\"");
    ASSERT_TRUE(exp.has_value());
    ASSERT_NE(*exp, nullptr);
    // The records go to a file beside the target until close.
    const std::vector<std::string> asBeside = besideFiles("out.csv");
    ASSERT_EQ(asBeside.size(), 1u);
    EXPECT_EQ(descriptorCloseOnExec(asBeside[0]), std::optional<bool>(true));
    EXPECT_FALSE(std::filesystem::exists(path("out.csv")));
    const std::vector<std::vector<Value>> records = {
        {Value("id"), Value("name"), Value("score")},
        {Value(), Value("a"), Value()},
        {Value(std::int64_t{42}), Value(""), Value(1.0)},
        {Value(std::int32_t{-7}), Value(" x,y"), Value(1234.5)},
        {Value(true), Value("q\"\r\n"), Value(-std::numeric_limits<double>::infinity())},
        {},
        {Value()},
    };
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE((*exp)->exportRecord(records[i], static_cast<std::int64_t>(i), false));
    EXPECT_TRUE((*exp)->close().has_value());
    EXPECT_EQ(readFile(path("out.csv")),
              "id,name,score\n"
              ",a,\n"
              "42,\"\",1e+00\n"
              "-7,\" x,y\",1.2345e+03\n"
              "true,\"q\"\"\r\n\",-Inf\n"
              "\n"
              "\n");
    EXPECT_TRUE(besideFiles("out.csv").empty());
    EXPECT_EQ(descriptorCloseOnExec(asBeside[0]), std::nullopt);
    EXPECT_EQ(descriptorCloseOnExec(path("out.csv")), std::nullopt);
}

TEST_F(CsvFiles, ExporterMultiByteDelimiters) {
    auto exp = newFileExporter(path("out.csv"), 1, "\xC2\xA7", "\xC2\xAB");
    ASSERT_TRUE(exp.has_value());
    const std::vector<Value> rec = {Value("a\xC2\xAB"
                                          "b"),
                                    Value("c"), Value(0.5)};
    EXPECT_TRUE((*exp)->exportRecord(rec, 1, true));
    EXPECT_TRUE((*exp)->close());
    EXPECT_EQ(readFile(path("out.csv")),
              "\xC2\xAB"
              "a\xC2\xAB\xC2\xAB"
              "b\xC2\xAB\xC2\xA7"
              "c\xC2\xA7"
              "5e-01\n");
}

// The target changes only when the writer is closed: an existing file is replaced with
// its permission bits, a new one gets 0666 less the umask; a dropped writer (discard, or
// destroyed unclosed) leaves the target as it was and says what it holds.
TEST_F(CsvFiles, ExporterReplacesTheTargetOnlyWhenClosed) {
    const std::vector<Value> rec{Value("a")};
    writeFile(path("old.csv"), std::string(50000, 'z'));
    ::chmod(path("old.csv").c_str(), 0604);
    const mode_t oldMask = ::umask(022);
    auto exp = newFileExporter(path("old.csv"), 1, ",", "\"");
    auto fresh = newFileExporter(path("new.csv"), 1, ",", "\"");
    ::umask(oldMask);
    ASSERT_TRUE(exp.has_value());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE((*exp)->exportRecord(rec, 1, false));
    EXPECT_TRUE((*fresh)->exportRecord(rec, 1, false));
    EXPECT_EQ(std::filesystem::file_size(path("old.csv")), 50000u);
    EXPECT_FALSE(std::filesystem::exists(path("new.csv")));
    EXPECT_TRUE((*exp)->close());
    EXPECT_TRUE((*fresh)->close());
    EXPECT_TRUE((*exp)->close());  // once placed, closing again changes nothing
    EXPECT_EQ(readFile(path("old.csv")), "a\n");
    EXPECT_EQ(readFile(path("new.csv")), "a\n");
    struct stat st {};
    ASSERT_EQ(::stat(path("old.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    ASSERT_EQ(::stat(path("new.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const struct {
        const char* pcName;
        bool bExists;
        bool bDestroy;  // dropped by its destructor, not by discard
        const char* pcFate;
    } aDropped[] = {{"old.csv", true, false, "the file keeps what it held before"},
                    {"gone.csv", false, false, "no file was made"},
                    {"old.csv", true, true, nullptr}};
    for (const auto& d : aDropped) {
        SCOPED_TRACE(d.pcName);
        auto dropped = newFileExporter(path(d.pcName), 1, ",", "\"");
        ASSERT_TRUE(dropped.has_value());
        EXPECT_TRUE((*dropped)->exportRecord(std::vector<Value>{Value("b")}, 1, false));
        if (d.bDestroy) {
            dropped->reset();
        } else {
            (*dropped)->discard();
            EXPECT_EQ((*dropped)->fate(), d.pcFate);
            EXPECT_FALSE((*dropped)->close());
            EXPECT_FALSE((*dropped)->exportRecord(rec, 2, false));
        }
        EXPECT_EQ(std::filesystem::exists(path(d.pcName)), d.bExists);
        if (d.bExists) {
            EXPECT_EQ(readFile(path(d.pcName)), "a\n");
        }
        EXPECT_TRUE(besideFiles(d.pcName).empty());
    }

    auto bad = newFileExporter(path("no/such/dir.csv"), 1, ",", "\"");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(),
              "open " + path("no/such/dir.csv") + ": No such file or directory");

    auto other = newFileExporter(path("t2.csv"), 2, ",", "\"");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, nullptr);
}

// A symbolic link stays a link: the file at the end of its chain is replaced (made when it
// is not there); a loop of links is refused. A target that is no regular file is refused
// before anything is written.
// A target whose directory is moved while the rows are written fails at close (the
// rename finds no file) or is dropped; what is said of the part written names where
// it is now, not the path it was made under.
TEST_F(CsvFiles, ExporterNamesWhereThePartIsWhenItsDirectoryWasMoved) {
    for (const bool bClose : {true, false}) {
        SCOPED_TRACE(bClose ? "closed" : "discarded");
        ASSERT_TRUE(std::filesystem::create_directory(path("from")));
        auto exp = newFileExporter(path("from/out.csv"), 1, ",", "\"");
        ASSERT_TRUE(exp.has_value());
        EXPECT_TRUE((*exp)->exportRecord(std::vector<Value>{Value("a")}, 1, false));
        ASSERT_EQ(::rename(path("from").c_str(), path("to").c_str()), 0);
        if (bClose) {
            EXPECT_FALSE((*exp)->close());
        } else {
            (*exp)->discard();
        }
        const std::vector<std::string> aLeft = besideFiles("out.csv", "to");
        ASSERT_EQ(aLeft.size(), 1u);
        EXPECT_EQ((*exp)->fate(), "the part written is left in " + aLeft[0] +
                                      ": its directory was moved while it was written");
        std::filesystem::remove_all(path("to"));
    }
    // Where the file is not to be found at all, that is what is said.
    ASSERT_TRUE(std::filesystem::create_directory(path("from")));
    auto gone = newFileExporter(path("from/out.csv"), 1, ",", "\"");
    ASSERT_TRUE(gone.has_value());
    const std::vector<std::string> aMade = besideFiles("out.csv", "from");
    ASSERT_EQ(aMade.size(), 1u);
    std::filesystem::remove_all(path("from"));
    EXPECT_FALSE((*gone)->close());
    EXPECT_EQ((*gone)->fate(), "the part written is no longer in " + aMade[0] +
                                   ": its directory was moved or the file removed while it "
                                   "was written");
}

TEST_F(CsvFiles, ExporterFollowsLinksAndRefusesWhatIsNotARegularFile) {
    const std::vector<Value> rec{Value("a")};
    std::filesystem::create_directories(path("sub"));
    writeFile(path("sub/real.csv"), "old\n");
    std::filesystem::create_symlink("sub/real.csv", path("first.csv"));
    std::filesystem::create_symlink("first.csv", path("second.csv"));
    std::filesystem::create_symlink(path("sub/later.csv"), path("dangling.csv"));
    for (const char* pcName : {"second.csv", "dangling.csv"}) {
        SCOPED_TRACE(pcName);
        auto exp = newFileExporter(path(pcName), 1, ",", "\"");
        ASSERT_TRUE(exp.has_value());
        EXPECT_TRUE((*exp)->exportRecord(rec, 1, false));
        ASSERT_TRUE((*exp)->close());
        EXPECT_TRUE(std::filesystem::is_symlink(path(pcName)));
        EXPECT_EQ(readFile(path(pcName)), "a\n");
    }
    EXPECT_EQ(readFile(path("sub/real.csv")), "a\n");
    EXPECT_EQ(readFile(path("sub/later.csv")), "a\n");
    EXPECT_TRUE(besideFiles("real.csv", "sub").empty());

    std::filesystem::create_symlink("loop2.csv", path("loop1.csv"));
    std::filesystem::create_symlink("loop1.csv", path("loop2.csv"));
    auto loop = newFileExporter(path("loop1.csv"), 1, ",", "\"");
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().text(),
              "open " + path("loop1.csv") + ": Too many levels of symbolic links");

    ASSERT_EQ(::mkfifo(path("out.fifo").c_str(), 0600), 0);
    for (const std::string& sPath : {path("out.fifo"), path("sub"), std::string("/dev/full")}) {
        SCOPED_TRACE(sPath);
        auto refused = newFileExporter(sPath, 1, ",", "\"");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "open " + sPath + ": not a regular file");
    }
}

// A directory in which no new file may be made, while its files may be written: read-only
// permission bits, or (for root, whom those do not bind) the immutable flag. false when
// neither can be set here.
class LockedDirectory {
public:
    explicit LockedDirectory(std::string sDir) : m_sDir(std::move(sDir)) {
        if (::geteuid() != 0) {
            m_bLocked = ::chmod(m_sDir.c_str(), 0555) == 0;
            return;
        }
#if defined(__linux__)
        const int fd = ::open(m_sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int nFlags = 0;
        m_bLocked = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0 &&
                    (nFlags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &nFlags) == 0);
        m_bImmutable = m_bLocked;
        if (fd >= 0)
            ::close(fd);
#endif
    }
    ~LockedDirectory() {
        if (!m_bImmutable) {
            ::chmod(m_sDir.c_str(), 0755);
            return;
        }
#if defined(__linux__)
        const int fd = ::open(m_sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int nFlags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0) {
            nFlags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &nFlags);
        }
        if (fd >= 0)
            ::close(fd);
#endif
    }
    LockedDirectory(const LockedDirectory&) = delete;
    LockedDirectory& operator=(const LockedDirectory&) = delete;
    bool locked() const {
        return m_bLocked;
    }

private:
    std::string m_sDir;
    bool m_bLocked = false;
    bool m_bImmutable = false;
};

// Where no file may be made beside the target but the target may be written, the records
// go into the target; a dropped export leaves it empty.
TEST_F(CsvFiles, ExporterWritesInPlaceInADirectoryThatTakesNoNewFile) {
    std::filesystem::create_directories(path("locked"));
    writeFile(path("locked/out.csv"), "old\n");
    LockedDirectory locked(path("locked"));
    if (!locked.locked())
        GTEST_SKIP() << "the file system here lets no directory be locked against new files";
    for (const bool bClose : {true, false}) {
        SCOPED_TRACE(bClose ? "closed" : "dropped");
        auto exp = newFileExporter(path("locked/out.csv"), 1, ",", "\"");
        ASSERT_TRUE(exp.has_value()) << exp.error().text();
        EXPECT_TRUE((*exp)->exportRecord(std::vector<Value>{Value("a")}, 1, false));
        if (bClose) {
            EXPECT_TRUE((*exp)->close());
            EXPECT_EQ(readFile(path("locked/out.csv")), "a\n");
        } else {
            (*exp)->discard();
            EXPECT_EQ((*exp)->fate(), "the file was left empty");
            EXPECT_EQ(readFile(path("locked/out.csv")), "");
        }
    }
    // A new file cannot be made there at all.
    auto refused = newFileExporter(path("locked/new.csv"), 1, ",", "\"");
    ASSERT_FALSE(refused.has_value());
}

// A full file system: a write that fails (at the close's flush, or at a record that fills
// the buffer) sticks, fails close, and the file is dropped.
TEST_F(CsvFiles, ExporterReportsFailedWrites) {
    const std::vector<Value> small{Value("a")};
    const std::vector<Value> big{Value(std::string(20000, 'b'))};
    for (const bool bBig : {false, true}) {
        SCOPED_TRACE(bBig ? "a record past the buffer" : "at the close");
        writeFile(path("full.csv"), "old\n");
        auto exp = newFileExporter(path("full.csv"), 1, ",", "\"");
        ASSERT_TRUE(exp.has_value());
        Status st;
        {
            testsupport::FileSizeLimit limit(3);
            EXPECT_EQ((*exp)->exportRecord(bBig ? big : small, 1, false).has_value(), !bBig);
            EXPECT_EQ((*exp)->exportRecord(small, 2, false).has_value(), !bBig);
            st = (*exp)->close();
        }
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().text().find("File too large"), std::string::npos) << st.error().text();
        ASSERT_TRUE((*exp)->failedWrite().has_value());
        EXPECT_EQ((*exp)->fate(), "the file keeps what it held before");
        EXPECT_EQ(readFile(path("full.csv")), "old\n");
        EXPECT_TRUE(besideFiles("full.csv").empty());
    }
}

TEST_F(CsvFiles, ExportedFileReadsBack) {
    auto exp = newFileExporter(path("rt.csv"), 1, ";", "'");
    ASSERT_TRUE(exp.has_value());
    const std::vector<std::vector<Value>> records = {
        {Value("c1"), Value("c2")},
        {Value("it's"), Value()},
        {Value(""), Value("two\nlines;")},
    };
    // Enough rows to pass the 10,240-byte write buffer several times.
    std::vector<std::vector<Value>> all = records;
    for (int i = 0; i < 3000; ++i)
        all.push_back({Value(std::int64_t{i}), Value("row")});
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_TRUE((*exp)->exportRecord(all[i], static_cast<std::int64_t>(i), false));
    ASSERT_TRUE((*exp)->close());

    auto imp = newFileImporter(path("rt.csv"), 1, ";", "'");
    ASSERT_TRUE(imp.has_value());
    FileImportSegment seg = (*imp)->getBatchSegment(0, false);
    EXPECT_FALSE(seg.err);
    ASSERT_EQ(seg.aaBatchRecords.size(), all.size() - 1);
    EXPECT_EQ(bytesOf(valueAt(seg.aaBatchRecords[0], 0)), "it's");
    EXPECT_FALSE(valueAt(seg.aaBatchRecords[0], 1).m_bPresent);
    EXPECT_TRUE(valueAt(seg.aaBatchRecords[1], 0).m_bPresent);
    EXPECT_EQ(bytesOf(valueAt(seg.aaBatchRecords[1], 0)), "");
    EXPECT_EQ(bytesOf(valueAt(seg.aaBatchRecords[1], 1)), "two\nlines;");
    EXPECT_EQ(bytesOf(valueAt(seg.aaBatchRecords.back(), 0)), "2999");
}

// A writer killed during an export leaves its file beside the target; the next export of
// the target removes it, and leaves alone what is not such a file of a dead writer: the
// file of an export still running, a link and names of another form.
TEST_F(CsvFiles, ExporterRemovesTheFileOfAKilledWriter) {
    const std::string sTarget = path("out.csv");
    auto live = newFileExporter(sTarget, 1, ",", "\"");
    ASSERT_TRUE(live.has_value()) << live.error().text();
    ASSERT_TRUE(killDuringExport(sTarget, false)) << "the child's export did not start";
    ASSERT_EQ(besideFiles("out.csv").size(), 2u);  // the live export's and the dead one's
    // Look-alikes that are not a dead writer's file: the user's own files of similar
    // names, one of the very form known by a second name, a link and a FIFO.
    const char* const apcKept[] = {".out.csv.bak", ".out.csv.backup", ".out.csv.v12345",
                                   ".out.csv.qsqltmp.abcdefg", ".out.csv.qsqltmp.linked"};
    for (const char* pc : apcKept)
        writeFile(path(pc), "keep");
    ASSERT_EQ(::link(path(".out.csv.qsqltmp.linked").c_str(), path("linked.csv").c_str()), 0);
    std::filesystem::create_symlink(path("elsewhere"), path(".out.csv.qsqltmp.zzzzzz"));
    ASSERT_EQ(::mkfifo(path(".out.csv.qsqltmp.fifo00").c_str(), 0600), 0);

    auto next = newFileExporter(sTarget, 1, ",", "\"");
    ASSERT_TRUE(next.has_value()) << next.error().text();
    std::vector<std::string> asLeft = besideFiles("out.csv");
    // The live export's file, the new one's, and the seven look-alikes.
    EXPECT_EQ(asLeft.size(), 9u);
    for (const std::string& s : asLeft) {
        struct stat st {};
        ASSERT_EQ(::lstat(s.c_str(), &st), 0) << s;
        EXPECT_TRUE(!S_ISREG(st.st_mode) || st.st_size <= 4) << s << " holds the dead rows";
    }
    for (const char* pc : apcKept)
        EXPECT_EQ(readFile(path(pc)), "keep") << pc;
    EXPECT_TRUE((*next)->exportRecord(std::vector<Value>{Value("n")}, 1, false));
    EXPECT_TRUE((*next)->close());
    EXPECT_TRUE((*live)->exportRecord(std::vector<Value>{Value("l")}, 1, false));
    EXPECT_TRUE((*live)->close());
    EXPECT_EQ(readFile(sTarget), "l\n");
    EXPECT_EQ(besideFiles("out.csv").size(), 7u);  // the look-alikes
}

// A target only its owner may write (0200): the file of a writer killed during its export
// is its writer's to open until it takes the target's place, so the next export removes
// it; the target keeps its permissions. Run as another user when this one is root.
TEST_F(CsvFiles, ExporterRemovesTheFileOfAKilledWriterOfAWriteOnlyTarget) {
    ASSERT_EQ(::chmod(m_tmp.dir().c_str(), 0755), 0);
    const std::string sDir = path("own");
    std::filesystem::create_directories(sDir);
    const std::string sTarget = sDir + "/out.csv";
    writeFile(sTarget, "old\n");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(sDir.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chown(sTarget.c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chmod(sTarget.c_str(), 0200), 0);
    ASSERT_TRUE(killDuringExport(sTarget, true)) << "the child's export did not start";
    ASSERT_EQ(besideFiles("out.csv", "own").size(), 1u);
    // 1: no writer; 2: a failed close.
    EXPECT_EQ(inChild(true,
                      [&] {
                          auto exp = newFileExporter(sTarget, 1, ",", "\"");
                          if (!exp ||
                              !(*exp)->exportRecord(std::vector<Value>{Value("a")}, 1, false))
                              return 1;
                          return (*exp)->close() ? 0 : 2;
                      }),
              0);
    EXPECT_TRUE(besideFiles("out.csv", "own").empty());
    EXPECT_EQ(readFile(sTarget), "a\n");
    struct stat st {};
    ASSERT_EQ(::stat(sTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0200u);
}

// A target written in place that is removed, or replaced by another file, during the
// export: close fails and says so, and what the path names then is left alone.
TEST_F(CsvFiles, ExporterInPlaceFailsWhenTheTargetIsRemovedOrReplaced) {
    std::filesystem::create_directories(path("locked"));
    const std::string sTarget = path("locked/out.csv");
    for (const bool bReplace : {false, true}) {
        SCOPED_TRACE(bReplace ? "replaced" : "removed");
        writeFile(sTarget, "old\n");
        std::optional<LockedDirectory> locked(std::in_place, path("locked"));
        if (!locked->locked())
            GTEST_SKIP() << "the file system here lets no directory be locked against new files";
        auto exp = newFileExporter(sTarget, 1, ",", "\"");
        ASSERT_TRUE(exp.has_value()) << exp.error().text();
        EXPECT_TRUE((*exp)->exportRecord(std::vector<Value>{Value("a")}, 1, false));
        locked.reset();
        ASSERT_EQ(::unlink(sTarget.c_str()), 0);
        if (bReplace)
            writeFile(sTarget, "new\n");
        auto closed = (*exp)->close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().text(),
                  "close " + sTarget + ": the path no longer names the file written");
        EXPECT_EQ((*exp)->fate(), "the file was removed or replaced during the export");
        EXPECT_EQ(std::filesystem::exists(sTarget), bReplace);
        if (bReplace) {
            EXPECT_EQ(readFile(sTarget), "new\n");
        }
    }
}

// Another user's world-writable file in a sticky directory (as /tmp) cannot be renamed
// over by this user: the rows go into the file itself, found out before any is written;
// a dropped export leaves it empty. Run as another user in a child process.
TEST_F(CsvFiles, ExporterWritesInPlaceOverAnotherUsersFileInAStickyDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as a second user needs root here";
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(::chmod(m_tmp.dir().c_str(), 0755), 0);
    const std::string sDir = path("sticky");
    std::filesystem::create_directories(sDir);
    ASSERT_EQ(::chmod(sDir.c_str(), 01777), 0);
    const std::string sTarget = sDir + "/out.csv";
    for (const bool bClose : {true, false}) {
        SCOPED_TRACE(bClose ? "closed" : "dropped");
        writeFile(sTarget, "old\n");
        ASSERT_EQ(::chmod(sTarget.c_str(), 0666), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 1: no other user; 2: no writer; 3: a failed close; 4: wrong fate.
            if (::setegid(kOther) != 0 || ::seteuid(kOther) != 0)
                ::_exit(1);
            auto exp = newFileExporter(sTarget, 1, ",", "\"");
            if (!exp || !(*exp)->exportRecord(std::vector<Value>{Value("a")}, 1, false))
                ::_exit(2);
            if (bClose)
                ::_exit((*exp)->close() ? 0 : 3);
            (*exp)->discard();
            ::_exit((*exp)->fate() == "the file was left empty" ? 0 : 4);
        }
        int nStatus = 0;
        ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(nStatus));
        EXPECT_EQ(WEXITSTATUS(nStatus), 0);
        EXPECT_EQ(readFile(sTarget), bClose ? "a\n" : "");
        struct stat st {};
        ASSERT_EQ(::stat(sTarget.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);  // still the other user's file
        EXPECT_TRUE(besideFiles("out.csv", "sticky").empty());
    }
}
