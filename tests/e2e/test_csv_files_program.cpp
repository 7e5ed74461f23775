// CSV exports and imports through the host interface against the quendral-testdb program,
// where they meet the client's files: a write that fails (a file-size limit, /dev/full)
// fails the export and leaves its file as it was; an export that is refused, cancelled or
// closed leaves it as it was too, and a whole one replaces it (symbolic links kept); a
// file cut short, grown or rewritten while it is imported fails the import; a file that
// is not regular is refused at once, and a regular one that never ends is read only as
// long as the call runs; one-column NULLs, a byte-order mark, a header-only file and the
// line of a quote error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/FileSizeLimit.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/OpenDescriptors.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HostSession;

// Far above what an interrupted or refused call takes at any load.
constexpr auto kCallBound = 40s;

std::int64_t codeOf(const std::string& sError) {
    return quendralsql::getErrorCode(std::string_view(sError));
}

std::string slurp(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file holds sWant; a file that does not is shown by its size and its start.
testing::AssertionResult holds(const std::string& sPath, const std::string& sWant) {
    const std::string sHeld = slurp(sPath);
    if (sHeld == sWant)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << sPath << " holds " << sHeld.size() << " bytes: \"" << sHeld.substr(0, 120) << "\"...";
}

void spill(const std::string& sPath, const std::string& sContent) {
    std::ofstream(sPath, std::ios::binary | std::ios::trunc) << sContent;
}

// "k,v" and the rows k,value-k for k = 1..uRows.
std::string numberedRows(std::uint32_t uRows) {
    std::string s = "k,v\n";
    for (std::uint32_t k = 1; k <= uRows; ++k)
        s += std::to_string(k) + ",value-" + std::to_string(k) + "\n";
    return s;
}

// The bulk export job's settings: data sessions fetch blocks of 50 rows.
const nlohmann::json kDrainConfig = {{"config", {{"AMPCount", 2}}}, {"drain_block_rows", 50}};

class CsvFilesProgram : public e2e::RequestsProgram {
protected:
    void SetUp() override {
        RequestsProgram::SetUp();
        m_sDir = m_sConfig + ".files";
        std::filesystem::remove_all(m_sDir);
        std::filesystem::create_directories(m_sDir);
    }
    void TearDown() override {
        RequestsProgram::TearDown();
        std::filesystem::remove_all(m_sDir);
    }

    std::string path(const std::string& sName) const { return m_sDir + "/" + sName; }

    // The names in the files' directory.
    std::set<std::string> namesInDir() const {
        std::set<std::string> a;
        for (const auto& e : std::filesystem::directory_iterator(m_sDir))
            a.insert(e.path().filename().string());
        return a;
    }

    std::unique_ptr<HostSession> host(testsupport::ParamMap extra = {}) {
        auto p = std::make_unique<HostSession>(hostParams(std::move(extra)));
        EXPECT_TRUE(p->connected()) << p->error();
        return p;
    }

    static void ok(HostSession& h, const std::string& sText) {
        const auto out = h.run(sText);
        ASSERT_EQ(out.sError, "") << sText;
    }

    static std::string one(HostSession& h, const std::string& sQuery) {
        const auto out = h.run(sQuery);
        EXPECT_EQ(out.sError, "") << sQuery;
        if (out.aRows.size() != 1 || out.aRows[0].empty())
            return "<no row>";
        return out.aRows[0][0].value_or("<null>");
    }

    // Table sTable (k INTEGER, v VARCHAR(100)) with the rows k, 'value-k' || sPad for
    // k = 1..uRows.
    static void numberedTable(HostSession& h, const std::string& sTable, std::uint32_t uRows,
                              const std::string& sPad = "") {
        ok(h, "CREATE TABLE " + sTable + " (k INTEGER, v VARCHAR(100))");
        ok(h, "INSERT INTO " + sTable +
                  " WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                  std::to_string(uRows) + ") SELECT n, 'value-' || n || '" + sPad + "' FROM c");
    }

    // The call's error text, or "" on success; it runs on a thread of its own and fails
    // the test when it outlasts kCallBound (it is still waited for).
    static std::string bounded(const std::function<std::string()>& fnCall,
                               const std::function<void()>& fnUnblock = {}) {
        auto result = std::async(std::launch::async, fnCall);
        if (result.wait_for(kCallBound) != std::future_status::ready) {
            ADD_FAILURE() << "the call still runs after " << kCallBound.count() << " s";
            std::fprintf(stderr, "the call still runs after %lld s\n",
                         static_cast<long long>(kCallBound.count()));
            if (fnUnblock)
                fnUnblock();
        }
        return result.get();
    }

    std::string m_sDir;
};

// ---- exports ---------------------------------------------------------------------------

// A write that fails (the file-size limit reached at the first write, in the middle, or
// at the last write made when the file is closed) fails the export with 571 naming the
// file and what it holds: an existing file keeps what it held, a new one is not made, and
// nothing is left beside it. The plain and the BulkDrain form alike. /dev/full is refused
// before anything is written.
TEST_F(CsvFilesProgram, AFailedWriteFailsTheExportAndLeavesTheFileAsItWas) {
    restart(kDrainConfig);
    auto h = host();
    numberedTable(*h, "t", 300, std::string(40, '.'));
    const std::string kSelect = "SELECT k, v FROM t ORDER BY k";
    ok(*h, "{fn quendral_write_csv(" + path("whole.csv") + ")}" + kSelect);
    const std::uintmax_t uWhole = std::filesystem::file_size(path("whole.csv"));
    ASSERT_GT(uWhole, 13000u);  // more than the writer's buffer holds
    std::filesystem::remove(path("whole.csv"));

    const struct {
        const char* pcForm;
        std::string sEscapes;
    } aForms[] = {{"plain", ""}, {"BulkDrain", "{fn quendral_require_bulkdrain}"}};
    const struct {
        const char* pcWhere;
        rlim_t uLimit;
    } aLimits[] = {{"at the first write", 0},
                   {"in the middle", 12288},
                   {"at the last write", static_cast<rlim_t>(uWhole - 1)}};
    for (const auto& form : aForms) {
        for (const auto& limit : aLimits) {
            for (const bool bExisting : {true, false}) {
                SCOPED_TRACE(testing::Message() << form.pcForm << ", " << limit.pcWhere << ", "
                                                << (bExisting ? "existing file" : "new file"));
                const std::string sTarget = path("out.csv");
                std::filesystem::remove(sTarget);
                if (bExisting)
                    spill(sTarget, "k,v\nold,row\n");
                const std::set<std::string> asBefore = namesInDir();
                HostSession::Outcome out;
                {
                    testsupport::FileSizeLimit fsize(limit.uLimit);
                    out = h->run(form.sEscapes + "{fn quendral_write_csv(" + sTarget + ")}" +
                                 kSelect);
                }
                EXPECT_EQ(codeOf(out.sError), 571) << out.sError;
                EXPECT_NE(
                    out.sError.find(
                        "The result set could not be written to file " + sTarget + "; " +
                        (bExisting ? "the file keeps what it held before" : "no file was made")),
                    std::string::npos)
                    << out.sError;
                EXPECT_NE(out.sError.find("File too large"), std::string::npos) << out.sError;
                if (bExisting) {
                    EXPECT_TRUE(holds(sTarget, "k,v\nold,row\n"));
                }
                EXPECT_EQ(namesInDir(), asBefore);
            }
        }
        SCOPED_TRACE(form.pcForm);
        const auto full = h->run(form.sEscapes + "{fn quendral_write_csv(/dev/full)}" + kSelect);
        EXPECT_EQ(codeOf(full.sError), 548) << full.sError;
        EXPECT_NE(full.sError.find("not a regular file"), std::string::npos) << full.sError;
    }
}

// A whole export replaces its target: an existing file gets the rows with its permission
// bits kept, a symbolic link stays a link to the file that now holds them (also a link to
// a file not yet there), and nothing is left beside the target.
TEST_F(CsvFilesProgram, AWholeExportReplacesItsTarget) {
    auto h = host();
    ok(*h, "CREATE TABLE t (k INTEGER, v VARCHAR(10))");
    ok(*h, "INSERT INTO t VALUES (1, 'a'), (2, 'b')");
    const std::string kRows = "k,v\n1,a\n2,b\n";
    const std::string sOther = m_sDir + "/other";
    std::filesystem::create_directories(sOther);
    spill(path("kept.csv"), std::string(5000, 'z'));
    ::chmod(path("kept.csv").c_str(), 0640);
    spill(sOther + "/linked.csv", "old\n");
    std::filesystem::create_symlink("other/linked.csv", path("link.csv"));
    std::filesystem::create_symlink(sOther + "/later.csv", path("dangling.csv"));
    for (const char* pcName : {"kept.csv", "new.csv", "link.csv", "dangling.csv"}) {
        SCOPED_TRACE(pcName);
        ok(*h, "{fn quendral_write_csv(" + path(pcName) + ")}SELECT k, v FROM t ORDER BY k");
        EXPECT_EQ(slurp(path(pcName)), kRows);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("kept.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.csv")));
    EXPECT_EQ(slurp(sOther + "/linked.csv"), kRows);
    EXPECT_TRUE(std::filesystem::is_symlink(path("dangling.csv")));
    EXPECT_EQ(slurp(sOther + "/later.csv"), kRows);
    EXPECT_EQ(namesInDir(),
              (std::set<std::string>{"kept.csv", "new.csv", "link.csv", "dangling.csv", "other"}));
}

// Another user's world-writable file in a sticky directory (as /tmp) cannot be replaced by
// a rename: the rows go into the file itself, in the plain and the BulkDrain form, and the
// file stays the other user's. The export runs as a second user in a child process that
// makes its own connection (the test holds none when it forks).
TEST_F(CsvFilesProgram, AnExportToAnotherUsersFileInAStickyDirectoryWritesTheFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as a second user needs root here";
    constexpr uid_t kOther = 65534;
    restart(kDrainConfig);
    const std::string sSticky = path("sticky");
    std::filesystem::create_directories(sSticky);
    ASSERT_EQ(::chmod(m_sDir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sSticky.c_str(), 01777), 0);
    const std::string sParams = hostParams();
    const struct {
        const char* pcForm;
        std::string sEscapes;
    } aForms[] = {{"plain", ""}, {"BulkDrain", "{fn quendral_require_bulkdrain}"}};
    for (std::size_t i = 0; i < std::size(aForms); ++i) {
        SCOPED_TRACE(aForms[i].pcForm);
        const std::string sTarget = sSticky + "/out" + std::to_string(i) + ".csv";
        spill(sTarget, "k,v\nold,row\n");
        ASSERT_EQ(::chmod(sTarget.c_str(), 0666), 0);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string sOut = "no second user";
            if (::setegid(kOther) == 0 && ::seteuid(kOther) == 0) {
                HostSession h(sParams);
                const std::string sTable = "t" + std::to_string(i);
                sOut = h.connected() ? "" : "not connected: " + h.error();
                for (const std::string& sText :
                     {"CREATE TABLE " + sTable + " (k INTEGER, v VARCHAR(20))",
                      "INSERT INTO " + sTable + " VALUES (1, 'a'), (2, 'b')",
                      aForms[i].sEscapes + "{fn quendral_write_csv(" + sTarget +
                          ")}SELECT k, v FROM " + sTable + " ORDER BY k"})
                    sOut += sOut.empty() ? h.run(sText).sError : "";
            }
            (void)!::write(fds[1], sOut.data(), sOut.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string sChild;
        const auto end = Clock::now() + kCallBound;
        for (char ac[4096];;) {
            pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 1000) == 0 && Clock::now() < end)
                continue;
            const ssize_t n = p.revents ? ::read(fds[0], ac, sizeof ac) : 0;
            if (n <= 0)
                break;
            sChild.append(ac, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        ::kill(pid, SIGKILL);  // only if it still runs past the bound
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        EXPECT_EQ(sChild, "");
        EXPECT_TRUE(holds(sTarget, "k,v\n1,a\n2,b\n"));
        struct stat st {};
        ASSERT_EQ(::stat(sTarget.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        for (const auto& e : std::filesystem::directory_iterator(sSticky))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

// A byte column refuses the plain export before its file is touched, as it refuses a
// BulkDrain export: also when 10,000 rows of NULLs come before its first value.
TEST_F(CsvFilesProgram, AnExportOfAByteColumnIsRefusedBeforeTheFileIsTouched) {
    auto h = host();
    ok(*h, "CREATE TABLE tv (k INTEGER, v VARBYTE(8))");
    ok(*h,
       "INSERT INTO tv WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < "
       "10000) SELECT n, NULL FROM c");
    ok(*h, "INSERT INTO tv VALUES (10001, '6162'xb)");
    std::string sKept = "k,v\n";
    for (int i = 1; i < 1000; ++i)
        sKept += std::to_string(i) + ",x\n";
    spill(path("kept.csv"), sKept);
    const struct {
        const char* pcWhat;
        const char* pcSelect;
    } aCases[] = {{"a value in the first row", "SELECT k, v FROM tv WHERE k > 10000"},
                  {"10,000 NULLs before the first value", "SELECT k, v FROM tv ORDER BY k"}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        for (const char* pcName : {"kept.csv", "new.csv"}) {
            const auto out = h->run("{fn quendral_write_csv(" + path(pcName) + ")}" + c.pcSelect);
            EXPECT_EQ(codeOf(out.sError), 546) << out.sError;
        }
        EXPECT_TRUE(holds(path("kept.csv"), sKept));
        EXPECT_EQ(namesInDir(), std::set<std::string>{"kept.csv"});
    }
}

// An export that a cancel or a close interrupts fails with 530 followed by 571: its file
// keeps what it held, nothing is left beside it (plain, and BulkDrain).
TEST_F(CsvFilesProgram, AnInterruptedExportLeavesTheFileAsItWas) {
    const struct {
        const char* pcForm;
        std::string sEscapes;
        nlohmann::json config;
        const char* pcKind;  // the export is under way once uUnderWay entries of it are journaled
        std::size_t uUnderWay;
    } aForms[] = {
        // The third Continue of the export's rows is held until the Abort.
        {"plain",
         "",
         {{"rules",
           {{{"action", "delay"},
             {"kind", "Continue"},
             {"delay_ms", 60000},
             {"abortable", true},
             {"skip", 2},
             {"times", 1}}}}},
         "Continue",
         3},
        // Every block takes a while; the export is under way once ten are served.
        {"BulkDrain",
         "{fn quendral_require_bulkdrain}",
         {{"config", {{"AMPCount", 2}}},
          {"drain_block_rows", 1000},
          {"rules",
           {{{"action", "delay"}, {"kind", "Start"}, {"delay_ms", 50}, {"abortable", true}}}}},
         "Block",
         10},
    };
    for (const auto& form : aForms) {
        for (const bool bClose : {false, true}) {
            SCOPED_TRACE(testing::Message() << form.pcForm << (bClose ? ", close" : ", cancel"));
            restart(form.config);
            {
                auto setup = host();
                numberedTable(*setup, "t", 300000, std::string(40, '.'));
            }
            const std::string sTarget = path("out.csv");
            spill(sTarget, "k,v\nold,row\n");
            auto h = host({{"max_message_body", "200000"}});
            const std::uint64_t uCon = h->handle();
            std::string sError = "<not run>";
            std::thread call([&] {
                sError = h->run(form.sEscapes + "{fn quendral_write_csv(" + sTarget +
                                ")}SELECT k, v FROM t ORDER BY k")
                             .sError;
            });
            const auto tEnd = Clock::now() + 60s;
            while (journal(form.pcKind).size() < form.uUnderWay && Clock::now() < tEnd)
                std::this_thread::sleep_for(5ms);
            EXPECT_GE(journal(form.pcKind).size(), form.uUnderWay)
                << "the export did not get under way";
            if (bClose) {
                char* pcError = nullptr;
                goCloseConnection(0, uCon, &pcError);
                EXPECT_EQ(testsupport::takeHostError(pcError).value_or(""), "");
            } else {
                h->cancel();
            }
            call.join();
            if (bClose)
                h->release();
            EXPECT_EQ(codeOf(sError), 530) << sError;
            EXPECT_NE(sError.find("[Error 571] The export to file " + sTarget +
                                  " did not complete; the file keeps what it held before"),
                      std::string::npos)
                << sError;
            EXPECT_TRUE(holds(sTarget, "k,v\nold,row\n"));
            EXPECT_EQ(namesInDir(), std::set<std::string>{"out.csv"});
        }
    }
}

// ---- imports ---------------------------------------------------------------------------

// A file cut short inside a row, grown, or rewritten in place while it is imported fails
// the import (541, or 543 in a bulk load) at the next read, and no row of the changed file
// is stored (a bulk load's rows sent before are stored when it is committed); a plain import
// names the first row it did not insert, the rows before it are in the table.
TEST_F(CsvFilesProgram, AFileCutShortOrChangedWhileItIsImportedFailsTheImport) {
    constexpr std::uint32_t kRows = 150000;  // some 2.6 MB in ten segments
    const std::string sContent = numberedRows(kRows);
    const std::size_t uCutRow = sContent.find("\n120000,") + 1;
    const struct {
        const char* pcChange;
        std::function<void(const std::string&)> fnChange;
        const char* pcSays;
    } aChanges[] = {
        {"cut inside a row",
         [&](const std::string& s) { std::filesystem::resize_file(s, uCutRow + 9); },
         "the file was cut short while it was read"},
        {"grown",
         [](const std::string& s) { std::ofstream(s, std::ios::app) << "150001,value-150001\n"; },
         "the file changed while it was read: it grew"},
        {"rewritten in place",
         [&](const std::string& s) {
             std::fstream f(s, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(uCutRow + 7));
             f << 'V';
         },
         "it was written to after it was opened"},
    };
    const struct {
        const char* pcForm;
        std::string sEscapes;
        std::string sHeld;  // the start held while the file changes
        std::int64_t nCode;
    } aForms[] = {{"plain", "", "INSERT INTO ti", 541},
                  {"BulkFill", "{fn quendral_require_bulkfill}", "BEGIN LOADING", 543}};
    for (const auto& form : aForms) {
        for (const auto& change : aChanges) {
            SCOPED_TRACE(testing::Message() << form.pcForm << ", " << change.pcChange);
            restart({{"rules",
                      {{{"action", "delay"},
                        {"kind", "Start"},
                        {"text_contains", form.sHeld},
                        {"delay_ms", 3000},
                        {"times", 1}}}}});
            const std::string sFile = path("rows.csv");
            spill(sFile, sContent);
            auto h = host();
            ok(*h, "CREATE TABLE ti (k INTEGER, v VARCHAR(20))");
            const bool bBulk = form.nCode == 543;
            if (bBulk)
                ok(*h, "{fn quendral_autocommit_off}");
            std::string sError = "<not run>";
            std::thread call([&] {
                sError = h->run(form.sEscapes + "{fn quendral_read_csv(" + sFile +
                                ")}INSERT INTO ti VALUES (?, ?)")
                             .sError;
            });
            ASSERT_TRUE(awaitStarts(form.sHeld, 1));
            change.fnChange(sFile);
            call.join();
            EXPECT_EQ(codeOf(sError), form.nCode) << sError;
            EXPECT_NE(sError.find(change.pcSays), std::string::npos) << sError;
            if (bBulk)
                ok(*h, "{fn quendral_commit}");
            EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM ti WHERE v <> 'value-' || k"), "0");
            const std::string sStored = one(*h, "SELECT COUNT(*) FROM ti");
            EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM ti WHERE k <= " + sStored), sStored);
            EXPECT_LT(std::stoul(sStored), 120000u);
            if (!bBulk) {
                EXPECT_NE(sError.find("rows " + std::to_string(std::stoul(sStored) + 1) +
                                      " and after were not inserted"),
                          std::string::npos)
                    << sError;
            }
        }
    }
}

// Files the driver could only wait on without an end are refused at once, before a byte is
// read or written: a device, a FIFO without a writer, one whose writer stalls, a FIFO
// whose reader does not read; in the plain and the bulk forms.
TEST_F(CsvFilesProgram, AFileThatIsNotRegularIsRefusedAtOnce) {
    restart(kDrainConfig);
    auto h = host({{"request_timeout", "2"}});
    ok(*h, "CREATE TABLE t (k INTEGER, v VARCHAR(20))");
    ok(*h, "INSERT INTO t VALUES (1, 'a')");
    const std::string sNoWriter = path("nowriter.fifo");
    const std::string sStalled = path("stalled.fifo");
    const std::string sNoReader = path("noreader.fifo");
    for (const std::string& s : {sNoWriter, sStalled, sNoReader})
        ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0) << s;
    // The stalled FIFO's writer gives a header and then nothing; the other's reader reads
    // nothing.
    const int fdStalled = ::open(sStalled.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fdStalled, 0);
    ASSERT_EQ(::write(fdStalled, "k,v\n", 4), 4);
    const int fdReader = ::open(sNoReader.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);
    const struct {
        std::string sText;
        std::int64_t nCode;
    } aCases[] = {
        {"{fn quendral_read_csv(/dev/zero)}INSERT INTO t VALUES (?, ?)", 542},
        {"{fn quendral_read_csv(" + sNoWriter + ")}INSERT INTO t VALUES (?, ?)", 542},
        {"{fn quendral_read_csv(" + sStalled + ")}INSERT INTO t VALUES (?, ?)", 542},
        {"{fn quendral_require_bulkfill}{fn quendral_read_csv(" + sStalled +
             ")}INSERT INTO t VALUES (?, ?)",
         542},
        {"{fn quendral_write_csv(" + sNoReader + ")}SELECT k, v FROM t", 548},
        {"{fn quendral_require_bulkdrain}{fn quendral_write_csv(" + sNoReader +
             ")}SELECT k, v FROM t",
         548},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sText);
        const std::string sError =
            bounded([&] { return h->run(c.sText).sError; },
                    [&] {
                        // Ends the waits of a FIFO.
                        ::close(::open(sNoWriter.c_str(), O_WRONLY | O_NONBLOCK));
                        std::vector<char> a(1 << 20);
                        while (::read(fdReader, a.data(), a.size()) > 0) {
                        }
                    });
        EXPECT_EQ(codeOf(sError), c.nCode) << sError;
        EXPECT_NE(sError.find("not a regular file"), std::string::npos) << sError;
    }
    EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM t"), "1");
    ::close(fdStalled);
    ::close(fdReader);
}

// An export to a FIFO or a device is refused (548) without the target ever being opened
// for writing: the FIFO's reader, there from the start, sees no writer come and go; in the
// plain and the BulkDrain form.
TEST_F(CsvFilesProgram, AnExportNeverOpensAFifoOrDeviceForWriting) {
    restart(kDrainConfig);
    auto h = host();
    ok(*h, "CREATE TABLE t (k INTEGER, v VARCHAR(20))");
    ok(*h, "INSERT INTO t VALUES (1, 'a')");
    const std::string sFifo = path("watched.fifo");
    ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
    const int fdReader = ::open(sFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);
    for (const char* pcEscapes : {"", "{fn quendral_require_bulkdrain}"}) {
        for (const std::string& sTarget : {sFifo, std::string("/dev/null")}) {
            SCOPED_TRACE(std::string(pcEscapes) + sTarget);
            const std::string sError = h->run(std::string(pcEscapes) + "{fn quendral_write_csv(" +
                                              sTarget + ")}SELECT k, v FROM t")
                                           .sError;
            EXPECT_EQ(codeOf(sError), 548) << sError;
            EXPECT_NE(sError.find("open " + sTarget + ": not a regular file"), std::string::npos)
                << sError;
        }
    }
    // POLLHUP: a writer came and went.
    pollfd p{.fd = fdReader, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "revents " << p.revents;
    ::close(fdReader);
}

// A regular file that does not end within the call (128 GiB of zeros, a line end every 48
// MiB: records under the record limit, each a parse error that the import notes and reads
// on past) is read under the call's context: the request's time-out, goCancelRequest and
// goCloseConnection each end the import, which fails (531, 530) and stores nothing.
TEST_F(CsvFilesProgram, AnImportIsReadOnlyAsLongAsItsCallRuns) {
    constexpr off_t kFileBytes = off_t{128} << 30;
    constexpr off_t kLineBytes = off_t{48} << 20;
    const std::string sFile = path("endless.csv");
    {
        const int fd = ::open(sFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        bool bSparse = ::ftruncate(fd, kFileBytes) == 0;
        bSparse = bSparse && ::pwrite(fd, "k,v\n", 4, 0) == 4;
        for (off_t o = kLineBytes; bSparse && o < kFileBytes; o += kLineBytes)
            bSparse = ::pwrite(fd, "\n", 1, o) == 1;
        ::close(fd);
        if (!bSparse)
            GTEST_SKIP() << "the file system holds no sparse file of 128 GiB";
    }
    const struct {
        const char* pcHow;
        testsupport::ParamMap params;
        int nEnd;  // 0: the time-out; 1: goCancelRequest; 2: goCloseConnection
        std::int64_t nCode;
    } aCases[] = {{"request_timeout", {{"request_timeout", "2"}}, 0, 531},
                  {"goCancelRequest", {}, 1, 530},
                  {"goCloseConnection", {}, 2, 530}};
    {
        auto setup = host();
        ok(*setup, "CREATE TABLE t (k INTEGER, v VARCHAR(20))");
    }
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcHow);
        auto h = host(c.params);
        const std::uint64_t uCon = h->handle();
        const auto tStart = Clock::now();
        std::string sError = "<not run>";
        std::thread call([&] {
            sError =
                h->run("{fn quendral_read_csv(" + sFile + ")}INSERT INTO t VALUES (?, ?)").sError;
        });
        // The call is reading the file (well into its first record).
        const auto tEnd = Clock::now() + 60s;
        while (testsupport::readPositionIn(sFile) < (1u << 20) && Clock::now() < tEnd)
            std::this_thread::sleep_for(5ms);
        EXPECT_GE(testsupport::readPositionIn(sFile), 1u << 20) << "the import did not read";
        if (c.nEnd == 1) {
            h->cancel();
        } else if (c.nEnd == 2) {
            char* pcError = nullptr;
            goCloseConnection(0, uCon, &pcError);
            EXPECT_EQ(testsupport::takeHostError(pcError).value_or(""), "");
        }
        const std::string sReturned = bounded([&] {
            call.join();
            return sError;
        });
        if (c.nEnd == 2)
            h->release();
        EXPECT_LT(Clock::now() - tStart, kCallBound);
        EXPECT_EQ(codeOf(sReturned), c.nCode) << sReturned;
    }
    auto check = host();
    EXPECT_EQ(one(*check, "SELECT COUNT(*) FROM t"), "0");
}

// A NULL in a file of one column is an empty line, and the import reads an empty line
// there as a NULL: the rows exported come back, in the plain and the bulk import.
TEST_F(CsvFilesProgram, OneColumnNullsSurviveTheRoundTrip) {
    auto h = host();
    ok(*h, "CREATE TABLE t1 (k INTEGER, v VARCHAR(10))");
    ok(*h, "INSERT INTO t1 VALUES (1, 'x'), (2, NULL), (3, NULL), (4, 'y'), (5, NULL)");
    const std::string sFile = path("one.csv");
    ok(*h, "{fn quendral_write_csv(" + sFile + ")}SELECT v FROM t1 ORDER BY k");
    EXPECT_EQ(slurp(sFile), "v\nx\n\n\ny\n\n");
    for (const char* pcEscapes : {"", "{fn quendral_require_bulkfill}"}) {
        const std::string sEscapes = pcEscapes;
        SCOPED_TRACE(sEscapes);
        ok(*h, "CREATE TABLE back (v VARCHAR(10))");
        ok(*h, sEscapes + "{fn quendral_read_csv(" + sFile + ")}INSERT INTO back VALUES (?)");
        EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM back"), "5");
        EXPECT_EQ(one(*h, "SELECT COUNT(v) FROM back"), "2");
        ok(*h, "DROP TABLE back");
    }
}

// A byte-order mark before a quoted header is skipped, a file of a header alone (as the
// export of an empty table writes it) imports no row and succeeds, in the plain and the
// bulk import; a quote left open to the end of the file names the file's last line.
TEST_F(CsvFilesProgram, AByteOrderMarkAHeaderAloneAndTheLineOfAQuoteError) {
    auto h = host();
    ok(*h, "CREATE TABLE empty (k INTEGER, v VARCHAR(10))");
    const std::string sHeaderOnly = path("header.csv");
    ok(*h, "{fn quendral_write_csv(" + sHeaderOnly + ")}SELECT k, v FROM empty");
    EXPECT_EQ(slurp(sHeaderOnly), "k,v\n");
    const std::string sMarked = path("marked.csv");
    spill(sMarked, "\xEF\xBB\xBF\"k\",\"v\"\n1,a\n2,b\n");
    for (const char* pcEscapes : {"", "{fn quendral_require_bulkfill}"}) {
        const std::string sEscapes = pcEscapes;
        SCOPED_TRACE(sEscapes);
        ok(*h, "CREATE TABLE ti (k INTEGER, v VARCHAR(10))");
        const auto none = h->run(sEscapes + "{fn quendral_read_csv(" + sHeaderOnly +
                                 ")}INSERT INTO ti VALUES (?, ?)");
        EXPECT_EQ(none.sError, "");
        EXPECT_EQ(none.uActivityCount, 0u);
        EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM ti"), "0");
        const auto marked = h->run(sEscapes + "{fn quendral_read_csv(" + sMarked +
                                   ")}INSERT INTO ti VALUES (?, ?)");
        EXPECT_EQ(marked.sError, "");
        EXPECT_EQ(marked.uActivityCount, 2u);
        EXPECT_EQ(
            one(*h, "SELECT COUNT(*) FROM ti WHERE (k = 1 AND v = 'a') OR (k = 2 AND v = 'b')"),
            "2");
        ok(*h, "DROP TABLE ti");
    }
    const std::string sOpen = path("open.csv");
    spill(sOpen, "k,v\n1,a\n\"2,b\n3,c\n");
    ok(*h, "CREATE TABLE ti (k INTEGER, v VARCHAR(10))");
    const auto out = h->run("{fn quendral_read_csv(" + sOpen + ")}INSERT INTO ti VALUES (?, ?)");
    EXPECT_NE(out.sError.find("parse error in record 2; line 4: extraneous quote"),
              std::string::npos)
        << out.sError;
}

// A file whose lines end in CR alone is one long header line: the import fails and says
// why, where it once imported no row and succeeded; a header of another width than the
// request's parameters fails before anything is sent, with or without records after it.
TEST_F(CsvFilesProgram, LinesEndedByCRAloneAndAHeaderOfTheWrongWidthFail) {
    auto h = host();
    ok(*h, "CREATE TABLE ti (k INTEGER, v VARCHAR(10))");
    struct Case {
        std::string sContent;
        std::string sInsert;
        std::string sError;
    };
    const std::vector<Case> aCases = {
        {"a,b\r1,x\r2,y\r", "INSERT INTO ti VALUES (?, ?)",
         "contains no records: its header line holds a CR that ends no line"},
        {"a,b\r1,x\r2,y\r\n3,z\n", "INSERT INTO ti VALUES (?, ?)",
         "has 4 fields where the request has 2 parameters"},
        {"a\r1\r2\r", "INSERT INTO ti (k) VALUES (?)",
         "contains no records: its header line holds a CR that ends no line"},
        {"k,v,w\n", "INSERT INTO ti VALUES (?, ?)",
         "has 3 fields where the request has 2 parameters"},
        {"k,v\n1,a\n", "INSERT INTO ti VALUES (?, '?')",
         "has 2 fields where the request has 1 parameters"},
        {"k\n1\n", "INSERT INTO ti /* ? */ VALUES (?, '?''?') -- ?", ""},
        {"k,v\n1,a\n", "INSERT INTO ti VALUES (?, ?)", ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sContent);
        const std::string sFile = path("in.csv");
        spill(sFile, c.sContent);
        const auto out = h->run("{fn quendral_read_csv(" + sFile + ")}" + c.sInsert);
        if (c.sError.empty()) {
            EXPECT_EQ(out.sError, "");
            EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM ti"), "1");
            ok(*h, "DELETE FROM ti");
            continue;
        }
        EXPECT_NE(out.sError.find("[Error 541] "), std::string::npos) << out.sError;
        EXPECT_NE(out.sError.find(sFile), std::string::npos) << out.sError;
        EXPECT_NE(out.sError.find(c.sError), std::string::npos) << out.sError;
        EXPECT_EQ(one(*h, "SELECT COUNT(*) FROM ti"), "0");
    }
}

}  // namespace

// A plain CSV import of 400 records in several requests, whose records 5 and 250 are
// duplicate keys, answers 528 and its error list, read as the 528 says, names each record
// that failed as a batch's list does; in both transaction modes, when a cancel stops the
// import in its second request (the records never sent are named too, to the file's last),
// and in ANSI mode when a cancel stops the automatic COMMIT after it, which the database
// then rolls back (every record is named failed). The table, read from another session,
// agrees: a record the list calls executed is stored, one it calls failed is not, and each
// record not stored is named.
TEST_F(CsvFilesProgram, AnImportsErrorListNamesEachFailedRecord) {
    constexpr std::uint32_t kRecords = 400;
    const std::string sInsert = "INSERT INTO tl VALUES (?, ?)";
    enum class Held { Nothing, SecondRequest, Commit };
    const struct {
        const char* pcMode;
        Held held;
    } aCases[] = {{"QUEN", Held::Nothing},
                  {"ANSI", Held::Nothing},
                  {"QUEN", Held::SecondRequest},
                  {"ANSI", Held::SecondRequest},
                  {"ANSI", Held::Commit}};
    for (const auto& c : aCases) {
        const bool bCancel = c.held != Held::Nothing;
        SCOPED_TRACE(testing::Message()
                     << c.pcMode
                     << (c.held == Held::SecondRequest ? ", cancelled in its second request"
                         : c.held == Held::Commit      ? ", cancelled in its COMMIT"
                                                       : ""));
        // The held request waits until an Abort stops it.
        const std::string sHeld = c.held == Held::Commit ? "COMMIT" : "INSERT INTO tl VALUES (?";
        restart({{"rules",
                  {{{"action", "delay"},
                    {"kind", "Start"},
                    {"text_contains", sHeld},
                    {"delay_ms", bCancel ? 60000 : 0},
                    {"abortable", true},
                    {"skip", c.held == Held::Commit ? 0 : 1},
                    {"times", 1}}}}});
        const std::string sFile = path("dup.csv");
        spill(sFile, numberedRows(kRecords));
        {
            // In Quendral mode: no COMMIT of its own that the server would hold.
            auto setup = host();
            ok(*setup, "CREATE TABLE tl (k INTEGER UNIQUE, v VARCHAR(100))");
            ok(*setup, "INSERT INTO tl VALUES (5, 'old')");
            ok(*setup, "INSERT INTO tl VALUES (250, 'old')");
        }
        auto h = host({{"tmode", c.pcMode}, {"max_message_body", "3000"}});
        std::string sError = "<not run>";
        std::thread call(
            [&] { sError = h->run("{fn quendral_read_csv(" + sFile + ")}" + sInsert).sError; });
        if (bCancel) {
            EXPECT_TRUE(awaitStarts(sHeld, c.held == Held::Commit ? 1 : 2));
            std::this_thread::sleep_for(300ms);
            h->cancel();
        }
        call.join();
        EXPECT_EQ(codeOf(sError), 528) << sError;
        const std::string sList =
            one(*h, "{fn quendral_nativesql}{fn quendral_get_errors}" + sInsert);
        const std::vector<testsupport::RowClaim> aClaims =
            testsupport::claimsOfErrorList(sList, kRecords);
        EXPECT_EQ(aClaims[5], testsupport::RowClaim::Failed) << sList;
        if (c.held != Held::SecondRequest)
            EXPECT_EQ(aClaims[250], testsupport::RowClaim::Failed) << sList;
        std::set<std::uint32_t> setStored;
        auto check = host();
        const auto stored = check->run("SELECT k FROM tl WHERE v <> 'old'");
        ASSERT_EQ(stored.sError, "");
        for (const auto& row : stored.aRows)
            setStored.insert(static_cast<std::uint32_t>(std::stoul(row[0].value_or("0"))));
        std::uint32_t uFailed = 0;
        for (std::uint32_t k = 1; k <= kRecords; ++k) {
            const bool bStored = setStored.contains(k);
            if (aClaims[k] == testsupport::RowClaim::Executed)
                EXPECT_TRUE(bStored) << "record " << k << " is called executed and is not there";
            if (aClaims[k] == testsupport::RowClaim::Failed) {
                EXPECT_FALSE(bStored) << "record " << k << " is called failed and is there";
                ++uFailed;
            }
        }
        if (!bCancel)
            EXPECT_EQ(uFailed, 2u) << sList;
        else if (c.held == Held::Commit)
            EXPECT_EQ(uFailed, kRecords) << sList;
        else
            EXPECT_GT(uFailed, 2u) << sList;
    }
}
