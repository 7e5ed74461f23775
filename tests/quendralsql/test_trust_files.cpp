// The reader of trust files on its own: the kinds of file it refuses without
// reading or waiting, its size limit, and the deadline of reading and parsing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "quendralsql/TrustFiles.h"
#include "support/Certificates.h"
#include "support/TempDir.h"

using namespace quendralsql;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

TEST(TrustFile, ReadsOnlyRegularFilesWithinTheLimit) {
    qsqltest::TempDir dir;
    const std::string sGood = dir.path("good.pem");
    certtest::writeFile(sGood, "0123456789");
    const std::string sFifo = dir.path("fifo.pem");
    ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
    // A writer that never writes: a reader that opened the FIFO would wait on it.
    const int nWriter = ::open(sFifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(nWriter, 0);

    auto good = readTrustFile(sGood, 10, std::nullopt);
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(*good, "0123456789");

    struct Case {
        std::string sPath;
        std::size_t uMaxBytes;
        std::string sError;
    } aCases[] = {
        {sGood, 9, sGood + " holds 10 bytes, more than the 9 bytes that may be read"},
        {sFifo, 100, sFifo + " is a FIFO; only a regular file is read"},
        {"/dev/zero", 100, "/dev/zero is a character device; only a regular file is read"},
        {dir.dir(), 100, dir.dir() + " is a directory; only a regular file is read"},
        {dir.path("none"), 100, "stat " + dir.path("none") + ": No such file or directory"},
    };
    for (const Case& c : aCases) {
        const auto tStart = std::chrono::steady_clock::now();
        auto r = readTrustFile(c.sPath, c.uMaxBytes, std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, 5s) << c.sPath;
        ASSERT_FALSE(r) << c.sPath;
        EXPECT_EQ(r.error().text(), c.sError);
    }
    ::close(nWriter);
}

// A deadline that has passed stops reading and parsing.
TEST(TrustFile, StopsAtTheDeadline) {
    qsqltest::TempDir dir;
    const std::string sPath = dir.path("root.pem");
    const certtest::Issued ca = certtest::issue({.sCN = "Trust CA", .bCA = true}, nullptr);
    const std::string sPEM = certtest::toPEM(ca.cert.get());
    certtest::writeFile(sPath, sPEM);
    const platform::Deadline passed = platform::Clock::now() - 1ms;

    auto r = readTrustFile(sPath, kMaxTrustFileBytes, passed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(contains(r.error().text(), "the open's deadline passed before it was read"))
        << r.error().text();
    auto parsed = parsePEMCertificates(sPEM, passed);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(contains(parsed.error().text(), "the open's deadline passed"));

    auto inTime = parsePEMCertificates(sPEM, platform::Clock::now() + 60s);
    ASSERT_TRUE(inTime);
    EXPECT_EQ(inTime->size(), 1u);
}

}  // namespace
