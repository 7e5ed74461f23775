// Mode initialisation: the host hooks of client mode, test mode, the install
// paths and their version check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "qngss/qngss_mode.h"
#include "test_secinit_fixture.h"

namespace {

using namespace secinit_test;

// Checks how each mode arrives at the library and configuration paths, and which failures stop it.
// Client-mode tests inject fake host hooks that hand out a temporary client directory, then build
// version directories and files under it and compare the resulting paths or minor codes. The hooks
// share globals that the fixture resets, and count what the library gives back to them. The last
// two tests do without the fixture and call the path functions directly.
constexpr OM_uint32 kFailure = 0x000D0000u;

// Host hooks standing in for the functions a host process may export.
std::string g_clientPath;
bool g_hookFails = false;
int g_freedErrors = 0;
int g_freedStrings = 0;
// Only the address is used: it is the error token that HookClientPath hands out and
// HookDescription recognises.
int g_token = 0;

const char* HookDescription(QnClientErrorToken_t token) {
    return token == &g_token ? "client not installed" : "?";
}
// A null result means success, with a heap copy in *ppPath that HookFreeString later frees. On
// failure *ppPath is left alone and the token is returned.
QnClientErrorToken_t HookClientPath(const char** ppPath) {
    if (g_hookFails) {
        return &g_token;
    }
    *ppPath = strdup(g_clientPath.c_str());
    return nullptr;
}
// Counts without freeing, because the token is a static object.
void HookFreeError(QnClientErrorToken_t) {
    ++g_freedErrors;
}
void HookFreeString(const char* text) {
    ++g_freedStrings;
    std::free(const_cast<char*>(text));
}

class ModeInit : public SecInitTest {
protected:
    // The directory uses the client tag, which the base TearDown removes with all that a test put
    // inside.
    void SetUp() override {
        SecInitTest::SetUp();
        g_hookFails = false;
        g_freedErrors = g_freedStrings = 0;
        g_clientPath = TempPath("client");
        ::mkdir(g_clientPath.c_str(), 0700);
    }
    void InjectHooks() {
        qngss_init::InjectHooksForTests(
            {true, nullptr, HookDescription, HookClientPath, HookFreeError, HookFreeString});
    }
    // Append mode creates a missing file without emptying an existing one. The times are set after
    // the close, in whole seconds, so two files touched with the same value compare as exactly
    // equal.
    static void Touch(const std::string& path, time_t seconds) {
        std::ofstream(path, std::ios::app).close();
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
};

// Having no hooks is a success with null paths, not an error.
TEST_F(ModeInit, ProcessWithoutHooksUsesNoPaths) {
    EXPECT_EQ(qngss_INT_IsPavrinePresented(), 0);
    OM_uint32 minor = 0;
    EXPECT_EQ(qngss_INT_ClientModeInit(&minor, nullptr), 0u);
    EXPECT_EQ(minor, 0x21000064u);
    EXPECT_EQ(qngss_INT_GetMechLibPath(), nullptr);
    EXPECT_EQ(qngss_INT_GetConfigFilePath(), nullptr);
    EXPECT_EQ(qngss_INT_ServerModeInit(&minor, nullptr), 0u);
}

TEST_F(ModeInit, HooksGiveVersionedInstallPaths) {
    InjectHooks();
    ::mkdir((g_clientPath + "/17.17").c_str(), 0700);
    ::mkdir((g_clientPath + "/17.20").c_str(), 0700);
    struct Row {
        const char* version;
        const char* dir;
    };
    // A null version and an empty one both lead to 17.17; 17.20 is used as given. Both directories
    // are made beforehand because a missing one fails, as
    // MissingInstallDirectoryFailsConfiguration shows.
    for (const Row& r : {Row{nullptr, "/17.17"}, Row{"", "/17.17"}, Row{"17.20", "/17.20"}}) {
        SCOPED_TRACE(r.dir);
        // Clears the paths of the previous row; the hooks are injected again after it so that each
        // row starts with them in place.
        qngss_init::ResetForTests();
        InjectHooks();
        qngss_buffer_desc version{r.version ? std::strlen(r.version) : 0,
                                  const_cast<char*>(r.version)};
        OM_uint32 minor = 0;
        ASSERT_EQ(qngss_INT_ClientModeInit(&minor, r.version ? &version : nullptr), 0u)
            << std::hex << minor;
        EXPECT_EQ(std::string(qngss_INT_GetMechLibPath()), g_clientPath + r.dir + "/lib64/");
        EXPECT_EQ(std::string(qngss_INT_GetConfigFilePath()),
                  g_clientPath + r.dir + "/etc/qngssconfig.bin");
    }
    // Shows that paths obtained from the hook went back through HookFreeString; the exact number
    // of calls isn't fixed.
    EXPECT_GT(g_freedStrings, 0);
}

TEST_F(ModeInit, FailingHookIsLikeNoHook) {
    InjectHooks();
    g_hookFails = true;
    OM_uint32 minor = 0;
    // Mode initialisation tolerates the failing hook and reports it only in the load status,
    // whereas GetUserClientPath below returns a failure for the same hook.
    EXPECT_EQ(qngss_INT_ClientModeInit(&minor, nullptr), 0u);
    EXPECT_EQ(qngss_INT_GetMechLibPath(), nullptr);
    EXPECT_EQ(g_freedErrors, 1);
    qngss_buffer_desc status{0, nullptr};
    qngss_INT_GetLoadStatus(&status);
    EXPECT_EQ(std::string(static_cast<char*>(status.value), status.length),
              "GetUserInstallDir(): client not installed\n");
    gssp_release_buffer(nullptr, &status);
    char* path = nullptr;
    EXPECT_EQ(GetUserClientPath(&path, &minor), kFailure);
    EXPECT_EQ(minor, 0xE1000100u);
    // The expected text is the second message alone, so the first one must no longer be in the
    // status.
    qngss_INT_GetLoadStatus(&status);
    EXPECT_EQ(std::string(static_cast<char*>(status.value), status.length),
              "GetUserClientPath(): client not installed\n");
    gssp_release_buffer(nullptr, &status);
}

TEST_F(ModeInit, MissingInstallDirectoryFailsConfiguration) {
    InjectHooks();
    // The version text is well formed, as InstallPaths accepts it too, so the failure comes from
    // the directory that was never made and has a different minor from a bad version.
    const char v[] = "16.20a";
    qngss_buffer_desc version{sizeof v - 1, const_cast<char*>(v)};
    OM_uint32 minor = 0;
    EXPECT_EQ(qngss_configure(&minor, 1, &version, nullptr), kFailure);
    EXPECT_EQ(minor, 0xE000000Fu);
    EXPECT_EQ(LibraryStatus, QNGSS_LIB_NOT_CONFIGURED);
}

TEST_F(ModeInit, BadVersionTextsFailClientConfiguration) {
    InjectHooks();
    // No reset is needed between the texts, since each failure has to leave the library
    // unconfigured.
    for (const char* v : {"1x.20", "17.2ab", "17.12345", "12345678901234567890123456789012"}) {
        SCOPED_TRACE(v);
        qngss_buffer_desc version{std::strlen(v), const_cast<char*>(v)};
        OM_uint32 minor = 0;
        EXPECT_EQ(qngss_configure(&minor, 1, &version, nullptr), kFailure);
        EXPECT_EQ(minor, 0xE0000014u);
        EXPECT_EQ(LibraryStatus, QNGSS_LIB_NOT_CONFIGURED);
    }
}

TEST_F(ModeInit, SiteFileNewerThanConfigurationFails) {
    InjectHooks();
    const std::string install = g_clientPath + "/17.17";
    ::mkdir(install.c_str(), 0700);
    ::mkdir((install + "/etc").c_str(), 0700);
    ::mkdir((g_clientPath + "/etc").c_str(), 0700);
    ::mkdir((g_clientPath + "/etc/site").c_str(), 0700);
    // The site file lies under the client directory itself, outside the version directory that
    // holds the configuration.
    const std::string site = g_clientPath + "/etc/site/QngssUserConfigFile.xml";
    const std::string config = install + "/etc/qngssconfig.bin";
    Touch(site, 2000);
    OM_uint32 minor = 0;
    EXPECT_EQ(qngss_INT_ClientModeInit(&minor, nullptr), kFailure);  // no configuration file
    EXPECT_EQ(minor, 0xA1000101u);
    // The configuration at 1000 is older than the site file at 2000, which gives the same minor as
    // having no configuration at all.
    Touch(config, 1000);
    EXPECT_EQ(qngss_INT_ClientModeInit(&minor, nullptr), kFailure);
    EXPECT_EQ(minor, 0xA1000101u);
    // Equal times pass, so only a strictly newer site file is refused.
    Touch(config, 2000);
    EXPECT_EQ(qngss_INT_ClientModeInit(&minor, nullptr), 0u);
    ::unlink(site.c_str());
    ::unlink(config.c_str());
}

TEST(InstallPaths, VersionCheckAndFixedRoot) {
    struct Row {
        const char* version;
        OM_uint32 minor;
        const char* path;
    };
    const Row rows[] = {
        {"17.20.00.04", 0x20000001u, "/opt/quendral/qngss/17.20.00.04/etc/x"},
        {"17.20", 0x20000001u, "/opt/quendral/qngss/17.20/etc/x"},
        {"16.20a", 0x20000001u, "/opt/quendral/qngss/16.20a/etc/x"},
        {"17.20.00.04.zz!", 0x20000001u, "/opt/quendral/qngss/17.20.00.04.zz!/etc/x"},
        {"", 0x20000001u, "/opt/quendral/qngss/etc/x"},
        {"1x.20", 0xE0000014u, nullptr},
        {"17.2ab", 0xE0000014u, nullptr},
        {"17.12345", 0xE0000014u, nullptr},
        {"17..20", 0xE0000014u, nullptr},
        {"12345678901234567890123456789012", 0xE0000014u, nullptr},  // 32 bytes
    };
    // The accepted rows show that a letter may follow 16.20 and that text after the fourth part
    // isn't held to the digit rules, as in 17.20.00.04.zz!. An empty version adds no directory
    // level. Rejected rows must leave path null.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        qngss_buffer_desc version{std::strlen(r.version), const_cast<char*>(r.version)};
        char* path = nullptr;
        OM_uint32 minor = 0;
        const OM_uint32 major = GetQngssFilePath(&minor, "/etc/x", &path, 2, &version);
        EXPECT_EQ(minor, r.minor);
        if (r.path != nullptr) {
            ASSERT_EQ(major, 0u);
            EXPECT_STREQ(path, r.path);
        } else {
            EXPECT_EQ(major, kFailure);
            EXPECT_EQ(path, nullptr);
        }
        std::free(path);
    }
    char* path = nullptr;
    OM_uint32 minor = 0;
    // Mode 3 is refused even though the output pointer is valid; the next call uses mode 2 with a
    // null output pointer and gets its own major and minor.
    EXPECT_EQ(GetQngssFilePath(&minor, "/etc/x", &path, 3, nullptr), kFailure);
    EXPECT_EQ(minor, 0xE000000Du);
    EXPECT_EQ(GetQngssFilePath(&minor, "/etc/x", nullptr, 2, nullptr), 0x020D0000u);
    EXPECT_EQ(minor, 0xE000000Eu);
}

TEST(TestModeInit, NeedsADirectory) {
    qngss_init::ResetForTests();
    OM_uint32 minor = 0;
    // The pointer is valid and only the length is 0, so it is the length that makes the directory
    // count as missing.
    qngss_buffer_desc empty{0, const_cast<char*>("")};
    EXPECT_EQ(qngss_INT_TestModeInit(&minor, &empty), 0x01000000u);
    EXPECT_EQ(minor, 0xE1000090u);
    qngss_buffer_desc dir{4, const_cast<char*>("/tmp")};
    // The test puts no image under /tmp/etc, yet expects success: this step settles the paths
    // without needing the file.
    EXPECT_EQ(qngss_INT_TestModeInit(&minor, &dir), 0u);
    EXPECT_STREQ(qngss_INT_GetMechLibPath(), "/tmp/lib64/");
    EXPECT_STREQ(qngss_INT_GetConfigFilePath(), "/tmp/etc/qngssconfig.bin");
    qngss_init::ResetForTests();
}

}  // namespace
