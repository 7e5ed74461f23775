// The trust files sslca and sslcapath name, against the quendral-testdb
// program serving TLS with the test's own PKI: what is not a regular file of a
// bounded size holding a certificate (a FIFO, a device, a directory, a
// missing file, a 2 GB sparse file, a bundle over the size limit, a file
// without a certificate) fails each TLS connect attempt at once with a driver
// error that names the parameter and the file, at every sslmode that verifies
// or requires TLS; nothing waits on a FIFO or reads a device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "quendralsql/TrustFiles.h"
#include "support/TlsTestdbProgram.h"

using namespace quendralsql;
using namespace std::chrono_literals;
using testsupport::accepted;
using testsupport::contains;
using testsupport::localhostSpec;
using testsupport::Outcome;

namespace {

class TrustFilesProgram : public testsupport::TlsTestdbProgram {
protected:
    void SetUp() override {
        certtest::CertSpec spec = localhostSpec("trust", 500);
        spec.sCRL.clear();
        spec.sOCSP.clear();
        startServer(certtest::issue(spec, s_root.get()));
    }

    // Logs on on another thread and waits for it a while. A logon stuck in
    // opening a FIFO is let go by a writer that opens and closes it, and then
    // counts as a failure of the test.
    Outcome logOnBounded(const std::map<std::string, std::string>& m,
                         const std::vector<std::string>& asFifos = {}) {
        auto pending = std::async(std::launch::async, [this, m] { return logOn(m); });
        if (pending.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the logon still waits after 60 s";
            for (const std::string& sFifo : asFifos) {
                const int fd = ::open(sFifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        return pending.get();
    }

    static std::string makeFifo(const std::string& sPath) {
        ::unlink(sPath.c_str());
        EXPECT_EQ(::mkfifo(sPath.c_str(), 0600), 0) << sPath;
        return sPath;
    }
};

struct TrustCase {
    std::string sName;
    std::string sParameter;  // sslca or sslcapath
    std::string sValue;
    std::string sError;  // the driver error's message
    std::string sCause;  // part of its cause, after the parameter's name
};

void expectRefused(const Outcome& o, const TrustCase& c, const std::string& sMode) {
    ASSERT_FALSE(o.bAccepted) << c.sName << " at " << sMode << ": " << o.sText;
    EXPECT_TRUE(contains(o.sText, "[Quendral SQL Driver] " + c.sError + "\n"))
        << c.sName << " at " << sMode << ": " << o.sText;
    EXPECT_TRUE(contains(o.sText, "Caused by " + c.sParameter + ": " + c.sCause))
        << c.sName << " at " << sMode << ": " << o.sText;
    EXPECT_LT(o.elapsed, 30s) << c.sName << " at " << sMode;
}

TEST_F(TrustFilesProgram, OnlyBoundedRegularFilesWithCertificatesAreRead) {
    const std::string sFifo = makeFifo(s_sDir + "/fifo.pem");
    const std::string sDir = s_sDir + "/adir";
    ::mkdir(sDir.c_str(), 0700);
    const std::string sSparse = s_sDir + "/sparse.pem";
    {
        const int fd = ::open(sSparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 2'147'483'648LL), 0);
        ::close(fd);
    }
    // A bundle of valid certificates over the limit.
    const std::string sBig = s_sDir + "/big.pem";
    {
        const std::string sPEM = certtest::toPEM(s_root->cert.get());
        std::string s;
        while (s.size() <= kMaxTrustFileBytes)
            s += sPEM;
        certtest::writeFile(sBig, s);
    }
    const std::string sNoCert = s_sDir + "/nocert.pem";
    certtest::writeFile(sNoCert, "no certificate here\n");
    // Directories: one with a FIFO among good files, one without certificates.
    const std::string sFifoDir = s_sDir + "/fifodir";
    ::mkdir(sFifoDir.c_str(), 0700);
    certtest::writeFile(sFifoDir + "/a.pem", certtest::toPEM(s_root->cert.get()));
    makeFifo(sFifoDir + "/b.pem");
    const std::string sEmptyDir = s_sDir + "/nocertdir";
    ::mkdir(sEmptyDir.c_str(), 0700);
    certtest::writeFile(sEmptyDir + "/a.pem", "no certificate here\n");
    const std::string sMissing = s_sDir + "/missing.pem";

    const std::string kRead = "Unable to read PEM file ";
    const std::vector<TrustCase> aCases = {
        {"FIFO", "sslca", sFifo, kRead + sFifo, sFifo + " is a FIFO; only a regular file is read"},
        {"directory", "sslca", sDir, kRead + sDir, sDir + " is a directory"},
        {"missing", "sslca", sMissing, kRead + sMissing,
         "stat " + sMissing + ": No such file or directory"},
        {"2 GB sparse file", "sslca", sSparse, kRead + sSparse,
         sSparse + " holds 2147483648 bytes, more than the 4194304 bytes that may be read"},
        {"bundle over the limit", "sslca", sBig, kRead + sBig, sBig + " holds "},
        {"no certificate", "sslca", sNoCert, kRead + sNoCert, sNoCert + " holds no certificate"},
        {"FIFO in the directory", "sslcapath", sFifoDir, kRead + sFifoDir + "/b.pem",
         sFifoDir + "/b.pem is a FIFO"},
        {"no certificate in the directory", "sslcapath", sEmptyDir,
         "No certificate found in the .pem files of directory " + sEmptyDir,
         "none of 1 .pem files holds"},
    };
    const std::vector<std::string> asFifos{sFifo, sFifoDir + "/b.pem"};
    for (const TrustCase& c : aCases) {
        for (const char* sMode : {"REQUIRE", "VERIFY-CA", "VERIFY-FULL"}) {
            const Outcome o = logOnBounded({{"sslmode", sMode}, {c.sParameter, c.sValue}}, asFifos);
            expectRefused(o, c, sMode);
        }
    }
    // The good files work as before.
    expectOutcome(logOn({{"sslmode", "VERIFY-CA"}, {"sslca", caFile()}}),
                  accepted("V,PA,DU,SR,CY,HY,RY,IY,FY,SA"), "sslca");
    const std::string sGoodDir = s_sDir + "/gooddir";
    ::mkdir(sGoodDir.c_str(), 0700);
    certtest::writeFile(sGoodDir + "/root.pem", certtest::toPEM(s_root->cert.get()));
    certtest::writeFile(sGoodDir + "/notes.pem", "no certificate here\n");
    expectOutcome(logOn({{"sslmode", "VERIFY-CA"}, {"sslcapath", sGoodDir}}),
                  accepted("V,PU,DA,SR,CY,HY,RY,IY,FY,SA"), "sslcapath");
}

// A device is refused as soon as it is named: nothing of it is read.
TEST_F(TrustFilesProgram, ADeviceIsNotRead) {
    const TrustCase c{"/dev/zero", "sslca", "/dev/zero", "Unable to read PEM file /dev/zero",
                      "/dev/zero is a character device; only a regular file is read"};
    for (const char* sMode : {"REQUIRE", "VERIFY-FULL"})
        expectRefused(logOnBounded({{"sslmode", sMode}, {"sslca", "/dev/zero"}}), c, sMode);
}

}  // namespace
