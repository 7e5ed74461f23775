// A QN2 logon whose password comes from an encrypted password file, against
// the quendral-testdb program: the decrypted password logs on, a file pair
// holding another password is refused by the server, and a file edited after
// encryption is refused by the driver before anything is sent. The password
// never reaches the server's journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "e2e/testdb_process.h"
#include "gssp2qn2/qn2_mech.h"
#include "platform/Transport.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/DecryptPass.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/support/EncryptedPasswordFiles.h"
#include "support/TestParams.h"

using namespace quendralsql;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

TEST(EncryptedPasswordLogon, PasswordFromEncryptedFilesLogsOn) {
    ASSERT_TRUE(std::filesystem::exists(e2e::kProgram)) << e2e::kProgram << " is not built";
    installQuenssoShim();
    // What loading the shared library does; a test program links only the
    // objects it refers to.
    installDecryptPass();
    char szDir[] = "/tmp/encpwlogon.XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::filesystem::path dir(szDir);
    const std::string sJournal = (dir / "journal").string();
    e2e::ServerProcess server({"--user", "carol:Wint3r-Sun", "--journal", sJournal});
    ASSERT_NE(server.dbsPort(), 0u);

    encryptedpw::fileSpec right;
    right.sPlain = "Wint3r-Sun";
    encryptedpw::fileSpec wrong = right;
    wrong.sPlain = "Summ3r-Moon";
    wrong.sMatch = "pair-2";
    encryptedpw::fileSpec edited = right;
    edited.sMatch = "pair-3";
    edited.valueOverrides["password"] = std::string(32, '0');
    const std::string sRight = encryptedpw::writeEncryptedPasswordFiles(dir, right, "k1", "p1");
    const std::string sWrong = encryptedpw::writeEncryptedPasswordFiles(dir, wrong, "k2", "p2");
    const std::string sEdited = encryptedpw::writeEncryptedPasswordFiles(dir, edited, "k3", "p3");

    auto logOn = [&](const std::string& sPassword) {
        return newQuendralConnection(
            testsupport::TestParams().loopback(server.dbsPort()).logon("carol", sPassword).build());
    };

    auto r = logOn(sRight);
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_TRUE(r.con->m_bLoggedOn);
    std::uint32_t uMinor = 0;
    securityShim()->term(&r.con->m_pSecurity, 0, &uMinor);
    r.con->m_socket->close();

    r = logOn(sWrong);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(getErrorCode(r.err), 8017) << r.err->text();

    r = logOn(sEdited);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("Hash mismatch indicates possible tampering"), std::string::npos)
        << r.err->text();

    EXPECT_EQ(server.stop(), 0);
    std::ifstream in(sJournal);
    const std::string sAll((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sAll.find("Wint3r"), std::string::npos);
    EXPECT_EQ(sAll.find("Summ3r"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
