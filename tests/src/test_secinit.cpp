// Library start-up: qngss_configure over the built-in image and small
// images, the load-status text, mechanism loading, the default mechanism,
// the configuration tree's records and its failure codes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_secinit_fixture.h"

namespace {

using namespace secinit_test;

// The major status these tests expect from a refused or failed configuration. It does not tell one
// cause from another, so the tests pair it with the minor code they expect.
constexpr OM_uint32 kFailure = 0x000D0000u;

// Walks a buffer of records packed end to end. Each record carries its own total length as a
// 16-bit number at byte 2, so adding that length to the offset leads to the next one. Records of
// 12 and 20 bytes in a 32-byte buffer put the offset at 0, 12 and 32 and give 2. A null value
// gives 0.
int CountRecords(const qngss_buffer_desc& buf) {
    int n = 0;
    const auto* p = static_cast<const unsigned char*>(buf.value);
    // Four bytes must remain before a record is looked at, since its length field occupies bytes 2
    // and 3. A shorter tail ends the walk instead of being read past the end.
    for (std::size_t off = 0; p != nullptr && off + 4 <= buf.length;) {
        std::uint16_t len = 0;
        // The copy makes the read independent of the record's alignment, which a cast to a 16-bit
        // pointer would not be.
        std::memcpy(&len, p + off + 2, sizeof len);
        // A zero length would leave the offset where it is and the loop would not end.
        if (len == 0) {
            break;
        }
        ++n;
        off += len;
    }
    return n;
}

// Returns positions in pMechInfo in ascending order. A mechanism that cannot be used keeps its
// record and its position, so the tests can name mechanisms by fixed indexes: with MechCount 7, a
// result of 0, 1, 2, 5, 6 means that records 3 and 4 exist but are not usable.
std::vector<int> UsableIndexes() {
    std::vector<int> out;
    for (OM_uint32 i = 0; i < MechCount; ++i) {
        if (pMechInfo[i].fUseMech) {
            out.push_back(static_cast<int>(i));
        }
    }
    return out;
}

using BuiltinConfigure = SecInitTest;

TEST_F(BuiltinConfigure, ClientModeUsesTheEmbeddedImage) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u) << std::hex << minor << "\n" << InfoText();
    // The minor code is not zero here although the call succeeded, so success has to be judged by
    // the major status.
    EXPECT_EQ(minor, 0x21000064u);
    EXPECT_EQ(InfoText(), "QNGSS_BIN_FILE not set.\nEmbedded configuration used in quengss.\n");
    EXPECT_EQ(LibraryStatus, QNGSS_LIB_READY);
    // Both paths stay null because no directory was involved; configuring from a directory sets
    // them, as TestModeReadsTheDirectorysImage shows.
    EXPECT_EQ(qngss_INT_GetMechLibPath(), nullptr);
    EXPECT_EQ(qngss_INT_GetConfigFilePath(), nullptr);
    ASSERT_EQ(MechCount, 7u);
    EXPECT_EQ(UsableIndexes(), (std::vector<int>{0, 1, 2, 5, 6}));
    EXPECT_EQ(DefaultMech, 0);
    // One configure call for each usable mechanism: five, not the seven of MechCount. The set of
    // indicated mechanisms below follows the same count.
    EXPECT_EQ(g_fake.nConfigureCalls, 5);
    ASSERT_NE(pIndicateMechsOidSet, nullptr);
    EXPECT_EQ(pIndicateMechsOidSet->count, 5u);
}

TEST_F(BuiltinConfigure, RecordsHoldTheConfiguredQopListsAndProperties) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u) << std::hex << minor;
    struct Row {
        int index;
        const char* name;
        OM_uint32 defaults;
    };
    // Index 4 is in this table although the same configuration leaves it out of the usable
    // indexes. Its name and QOP list are filled in all the same, so a filled record does not mean
    // that the mechanism can be called.
    const Row rows[] = {{0, "QN2", 12},  {1, "ldap", 12},  {2, "KRB5", 0},
                        {4, "PROXY", 9}, {5, "QNNEGO", 0}, {6, "JWT", 12}};
    for (const Row& r : rows) {
        const MechInfo_t& m = pMechInfo[r.index];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(m.pszMechName, r.name);
        EXPECT_EQ(m.DefaultQopCount, r.defaults);
        EXPECT_EQ(m.LowQopCount + m.MediumQopCount + m.HighQopCount, 0u);
        EXPECT_EQ(m.LegacyQopCount, 0u);
    }
    EXPECT_EQ(CountRecords(pMechInfo[0].MechPropBuffer), 26);
    // QN2's first Default QOP: AES-K128_GCM96 with SHA-256 and a 2048-bit group.
    const AlgQOPEx& q = pMechInfo[0].pDefaultQOPs[0];
    EXPECT_EQ(q.legacyQOP.iCipher, 2u);
    EXPECT_EQ(q.legacyQOP.iKeySize, 128u);
    EXPECT_EQ(q.legacyQOP.iMode, 9u);
    EXPECT_EQ(q.legacyQOP.iPadding, 4u);
    EXPECT_EQ(q.legacyQOP.iDigest, 6u);
    EXPECT_EQ(q.iKeyExchAlg, 5u);
    EXPECT_EQ(q.iPKeySize, 2048u);
    EXPECT_EQ(q.iMechQOP, 0u);
    // The negotiation mechanism lists five negotiated mechanisms.
    EXPECT_EQ(pMechInfo[5].NegotiatedMechCount, 5u);
    // Lookups by property name now go through the configuration's list.
    OM_uint32 id = 0;
    // The name is given in lower case and still found. Id 17 is also the one through which
    // PropertyValuesBecomeTypedRecords reads back the MechanismRank it sets.
    EXPECT_EQ(gssp_inquire_property_id(&minor, "mechanismrank", &id), 0u);
    EXPECT_EQ(id, 17u);
}

// Takes the library through its states in one run: not configured, being configured, ready. Each
// misplaced call has its own minor code, so the order of the calls matters; the first terminate
// has to come before any configure.
TEST_F(BuiltinConfigure, StateWordRefusesSecondAndConcurrentCalls) {
    OM_uint32 minor = 0;
    EXPECT_EQ(qngss_terminate(&minor), kFailure);
    EXPECT_EQ(minor, 0xE1000093u);
    // The nested call happens while the outer one is still at work, and the fake stores its result
    // for the checks below. The outer call has to succeed in spite of the refused inner one.
    g_fake.bReenter = true;  // QN2's configure slot calls qngss_configure
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    EXPECT_EQ(g_fake.uReenterMajor, kFailure);
    EXPECT_EQ(g_fake.uReenterMinor, 0xE1000095u);
    EXPECT_EQ(qngss_configure(&minor, 1, nullptr, nullptr), kFailure);
    EXPECT_EQ(minor, 0xE1000094u);
    // On a configured library terminate answers with another major status than kFailure, and the
    // library stays ready afterwards.
    EXPECT_EQ(qngss_terminate(&minor), 0x00100000u);
    EXPECT_EQ(minor, 0xE1000066u);
    EXPECT_EQ(LibraryStatus, QNGSS_LIB_READY);
}

TEST_F(BuiltinConfigure, RefusedModesLeaveTheLibraryConfigurable) {
    struct Row {
        OM_uint32 mode;
        OM_uint32 minor;
    };
    // The three minor codes separate kinds of refusal. Modes 3 and 6 are accepted by the image
    // tests, which hand over a directory; here both buffers are null, and that alone gives
    // 0xE1000090.
    const Row rows[] = {{2, 0xE100011Du}, {5, 0xE100011Du}, {0, 0xE1000091u},
                        {7, 0xE1000091u}, {3, 0xE1000090u}, {6, 0xE1000090u}};
    for (const Row& r : rows) {
        OM_uint32 minor = 0;
        const OM_uint32 major = qngss_configure(&minor, r.mode, nullptr, nullptr);
        // Only the upper 16 bits are tested, where GSS-API keeps calling and routine errors. The
        // lower half holds supplementary information, which is no failure by itself.
        EXPECT_NE(major & 0xFFFF0000u, 0u) << r.mode;
        EXPECT_EQ(minor, r.minor) << r.mode;
        EXPECT_EQ(LibraryStatus, QNGSS_LIB_NOT_CONFIGURED);
    }
    OM_uint32 minor = 0;
    // No reset takes place between the refusals and this call. It succeeds only if none of the six
    // left the state word marked as configuring or configured.
    EXPECT_EQ(ConfigureClient(&minor), 0u);
}

TEST_F(BuiltinConfigure, KerberosWithoutLibraryIsDisabledAlone) {
    // This minor code is one that configuration tolerates: the mechanism at index 2 is dropped and
    // the rest carries on. OtherConfigureFailureFailsAndCanBeRetried shows a code that fails the
    // whole call instead.
    g_fake.uKrbMinor = 0xA100012Bu;
    g_fake.pszKrbText = "no Kerberos library found\n";
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u) << std::hex << minor;
    EXPECT_EQ(UsableIndexes(), (std::vector<int>{0, 1, 5, 6}));
    // The text supplied by the fake comes after the library's own lines, in the order in which
    // they were produced.
    EXPECT_EQ(InfoText(),
              "QNGSS_BIN_FILE not set.\nEmbedded configuration used in quengss.\n"
              "no Kerberos library found\n");
    EXPECT_EQ(pIndicateMechsOidSet->count, 4u);
}

TEST_F(BuiltinConfigure, OtherConfigureFailureFailsAndCanBeRetried) {
    g_fake.uNegoMinor = 0xE3000123u;
    OM_uint32 minor = 0;
    EXPECT_EQ(ConfigureClient(&minor), kFailure);
    EXPECT_EQ(minor, 0xE3000123u);
    EXPECT_EQ(LibraryStatus, QNGSS_LIB_NOT_CONFIGURED);
    // Only the fake's failure is cleared; the library is not reset. The second attempt therefore
    // depends on the first having undone its partial work, and the full list of indexes shows that
    // mechanisms configured before the failure are usable again.
    g_fake.uNegoMinor = 0;
    EXPECT_EQ(ConfigureClient(&minor), 0u);
    EXPECT_EQ(UsableIndexes(), (std::vector<int>{0, 1, 2, 5, 6}));
}

TEST_F(BuiltinConfigure, MechanismWithoutEntryPointIsUnavailable) {
    // ldap's entry point is not linked in: it is not found in the static
    // table, the process or a library file, and never counts as usable.
    qngss_init::SetVectorEntryForTests("ldapv3_init", nullptr);
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u) << std::hex << minor;
    EXPECT_EQ(UsableIndexes(), (std::vector<int>{0, 2, 5, 6}));
    // The leading newline requires the library name to begin a line, so a directory in front of it
    // would not match. What follows the colon is left open.
    EXPECT_NE(InfoText().find("\nlibgssp2ldap.so: "), std::string::npos) << InfoText();
}

TEST_F(BuiltinConfigure, NoMechanismAtAllFails) {
    // These five entries belong to the mechanisms that are usable in the built-in configuration.
    // Losing one of them is tolerated, as the test above shows, but with none left the call fails
    // with a code of its own.
    for (const char* name :
         {"QN2_init", "ldapv3_init", "gssp2gss_init", "QNNEGO_init", "JWT_init"}) {
        qngss_init::SetVectorEntryForTests(name, nullptr);
    }
    OM_uint32 minor = 0;
    EXPECT_EQ(ConfigureClient(&minor), kFailure);
    EXPECT_EQ(minor, 0xE1000096u);
}

TEST_F(BuiltinConfigure, TableVersionOtherThanOneIsRefused) {
    // The table is static so that the lambda can reach it without a capture, which keeps the
    // lambda convertible to a plain function pointer, and so that the returned pointer stays valid
    // after the lambda returns.
    static qngss_ftn_table_struct s_table;
    qngss_init::SetVectorEntryForTests("JWT_init", [] {
        std::memset(&s_table, 0, sizeof s_table);
        s_table.gssp_version = 2;
        return &s_table;
    });
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    // Index 6 is JWT. A refused table costs only this mechanism; the configuration as a whole has
    // succeeded above.
    EXPECT_FALSE(pMechInfo[6].fUseMech);
    EXPECT_NE(
        InfoText().find("libgssp2jwt.so: Unsupported function table version for mechanism \n"),
        std::string::npos)
        << InfoText();
}

TEST(LoadStatus, LinesAreHandedOverOnceAndGrowPast500Bytes) {
    // This test runs without the fixture, so it clears lines that earlier tests may have left in
    // the process-wide load status.
    qngss_init::ResetForTests();
    qngss_INT_AddLoadStrings("/x/liba.so", "gone");
    qngss_INT_AddLoadStatus(0, "plain");
    // Only a code goes in. The library turns it into the ConfigureWarning sentence expected below,
    // while the file name variant on the next line joins its two arguments with nothing between
    // them.
    qngss_INT_LogConfigIssue(0xE10000B7u);
    qngss_INT_LogConfigFilenameIssue("a", "b");
    const std::string big(700, 'z');
    // With a null path the line consists of the text alone, without the colon and space that
    // follow a path. Its 700 characters exceed the 500 of the test's name in one step, so the
    // storage has to grow within a single addition.
    qngss_INT_AddLoadStrings(nullptr, big.c_str());
    qngss_buffer_desc out{0, nullptr};
    qngss_INT_GetLoadStatus(&out);
    // The string is built from the pointer and the length, so the check does not depend on a
    // terminating zero in the buffer.
    const std::string text(static_cast<const char*>(out.value), out.length);
    EXPECT_EQ(text,
              "/x/liba.so: gone\nplain\nConfigureWarning: QNGSS Config File: QOP not found.\n"
              "ab\n" +
                  big + "\n");
    gssp_release_buffer(nullptr, &out);
    // The first fetch emptied the collected status, so this one yields length 0. Each fetch is
    // followed by its own release, since the caller has to give the buffer back.
    qngss_INT_GetLoadStatus(&out);
    EXPECT_EQ(out.length, 0u);
    gssp_release_buffer(nullptr, &out);
}

// ---- small images ------------------------------------------------------------------

using ImageConfigure = SecInitTest;

TEST_F(ImageConfigure, TestModeReadsTheDirectorysImage) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(MiniConfig(), &minor), 0u) << std::hex << minor << InfoText();
    EXPECT_EQ(InfoText(), "QNGSS_BIN_FILE not set.\nqngssconfig.bin used in quengss.\n");
    const std::string dir = TempPath("dir");
    // The two paths differ in form: the library path is a directory ending in a slash, ready for a
    // file name to be appended, while the configuration path names the file itself.
    EXPECT_EQ(std::string(qngss_INT_GetMechLibPath()), dir + "/lib64/");
    EXPECT_EQ(std::string(qngss_INT_GetConfigFilePath()), dir + "/etc/qngssconfig.bin");
    ASSERT_EQ(MechCount, 2u);
    EXPECT_EQ(UsableIndexes(), (std::vector<int>{0, 1}));
    EXPECT_EQ(pMechInfo[0].DefaultQopCount, 2u);
    EXPECT_EQ(pMechInfo[0].pDefaultQOPs[1].legacyQOP.iMode, 1u);
}

TEST_F(ImageConfigure, BuiltinMechanismIsNeverLoadedFromALibraryFile) {
    // JWT's entry is missing from the table, and a libgssp2jwt.so waits in the directory
    // the configuration loads libraries from: it stays unloaded and JWT unusable.
    qngss_init::SetVectorEntryForTests("JWT_init", nullptr);
    // The planted library is detected through this variable, so a value inherited from the
    // environment or an earlier test must go first, or the check below would fail without any
    // load.
    unsetenv("QSQL_PLANTED_MECH_RAN");
    const std::string dir = WriteTestDir(MiniConfig());
    ::mkdir((dir + "/lib64").c_str(), 0700);
    const std::string planted = dir + "/lib64/libgssp2jwt.so";
    std::filesystem::copy_file(QSQL_PLANTED_MECH, planted,
                               std::filesystem::copy_options::overwrite_existing);
    // The buffer borrows the characters of dir, which must therefore outlive the configure call.
    // The cast is needed because the field is a pointer to non-const data.
    qngss_buffer_desc dirBuf{dir.size(), const_cast<char*>(dir.data())};
    OM_uint32 minor = 0;
    ASSERT_EQ(qngss_configure(&minor, 3, &dirBuf, &m_info), 0u) << std::hex << minor;
    EXPECT_EQ(UsableIndexes(), (std::vector<int>{0}));
    EXPECT_EQ(std::getenv("QSQL_PLANTED_MECH_RAN"), nullptr);
    // RTLD_NOLOAD yields a handle only for a library that is already in the process and does not
    // load it itself. Null thus confirms, independently of the environment variable, that the file
    // was not brought in.
    EXPECT_EQ(dlopen(planted.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_NE(InfoText().find("libgssp2jwt.so: "), std::string::npos) << InfoText();
    // Removing the copy keeps it out of the way of other tests that configure from the same
    // directory.
    std::filesystem::remove(planted);
}

// A configuration file that is there but cannot be used fails the
// configuration, naming the file, instead of giving way to the built-in
// configuration (which would bring back what the file leaves out); only where
// no file is there does the built-in one serve. The same for the alternate
// file QNGSS_BIN_FILE names.
TEST_F(ImageConfigure, ConfigurationFileThatCannotBeUsedFailsNamingIt) {
    // One valid image is kept in memory. The cases that damage it work on a copy, so no case
    // inherits the damage of the one before.
    std::vector<std::uint8_t> image;
    {
        auto written = qngss::WriteCfgImage(MiniConfig(), 0);
        ASSERT_TRUE(written.has_value()) << written.error();
        image.assign(written->begin(), written->end());
    }
    const std::string dir = WriteTestDir(MiniConfig());
    const std::string file = dir + "/etc/qngssconfig.bin";
    auto writeFile = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
        // The previous occupant of the path may be a directory or a symbolic link. A directory
        // could not be opened for writing, and writing through a dangling link would create its
        // target instead of a file here.
        std::filesystem::remove_all(path);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    };
    // A name for the trace, a way to put something unusable at a given path, and the beginning of
    // the reason expected in the load status. std::function is needed because several of the
    // lambdas capture.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        const char* why;
    } cases[] = {
        {"cut by one byte",
         [&](const std::string& path) {
             writeFile(path, std::vector<std::uint8_t>(image.begin(), image.end() - 1));
         },
         "it is damaged: not a whole, valid configuration image"},
        // The image carries no checksum: what is refused is an image whose
        // header or tables do not read, such as these.
        {"a version it does not read",
         [&](const std::string& path) {
             std::vector<std::uint8_t> bytes = image;
             bytes[0] = QNGSS_CONFIG_VERSION + 1;
             writeFile(path, bytes);
         },
         "it is damaged"},
        {"a string area longer than the file",
         [&](const std::string& path) {
             std::vector<std::uint8_t> bytes = image;
             // Strings.Size, the header's last field, 256 more.
             const std::size_t at = offsetof(QngssHeader_t, Strings.Size);
             std::uint32_t size = 0;
             std::memcpy(&size, &bytes[at], sizeof size);
             // The header now claims 256 bytes more for its string area than the file holds, while
             // the file's own length is unchanged. Only a comparison of the header with the real
             // size can notice this.
             size += 256;
             std::memcpy(&bytes[at], &size, sizeof size);
             writeFile(path, bytes);
         },
         "it is damaged"},
        {"empty", [&](const std::string& path) { writeFile(path, {}); }, "it is damaged"},
        // Refused before anything of it is read: a sparse file of 256 MiB.
        {"larger than the limit",
         [](const std::string& path) {
             std::filesystem::remove_all(path);
             // resize_file works on an existing file, so an empty one is created first. It is then
             // stretched to 268435456 bytes, sixteen times the limit of 16777216.
             std::ofstream(path, std::ios::binary).close();
             std::filesystem::resize_file(path, std::uintmax_t{256} << 20);
         },
         "it is larger than the 16777216 bytes a configuration file may hold"},
        {"a directory",
         [](const std::string& path) {
             std::filesystem::remove_all(path);
             std::filesystem::create_directory(path);
         },
         "it is not a regular file"},
        {"a symbolic link that leads to nothing",
         [](const std::string& path) {
             std::filesystem::remove_all(path);
             std::filesystem::create_symlink(path + ".gone", path);
         },
         "it is a symbolic link that leads to nothing"},
    };
    qngss_buffer_desc dirBuf{dir.size(), const_cast<char*>(dir.data())};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each kind of damage is tried in both places: first in the directory's own configuration
        // file, then in the file named by QNGSS_BIN_FILE. The mode and the expected minor code
        // change with the place, the reason text does not.
        for (const bool alt : {false, true}) {
            SCOPED_TRACE(alt ? "QNGSS_BIN_FILE" : "configuration file");
            qngss_init::ResetForTests();
            RegisterFakes();
            const std::string path = alt ? TempPath("alt.bin") : file;
            c.spoil(path);
            if (alt) {
                // The directory's file is made good again, so the failure can only come from the
                // alternate file. Falling back to the directory's image would show up as an
                // unexpected success.
                writeFile(file, image);
                ::setenv("QNGSS_BIN_FILE", path.c_str(), 1);
            }
            OM_uint32 minor = 0;
            // m_info is used again in each round. Releasing it first keeps the text of the round
            // before from being taken for this one's.
            gssp_release_buffer(nullptr, &m_info);
            EXPECT_EQ(qngss_configure(&minor, alt ? 6 : 3, &dirBuf, &m_info), kFailure);
            EXPECT_EQ(minor, alt ? 0xE1000099u : 0xE100009Au) << std::hex << minor;
            EXPECT_EQ(LibraryStatus, QNGSS_LIB_NOT_CONFIGURED);
            EXPECT_NE(InfoText().find(path + ": the configuration file cannot be used, " + c.why),
                      std::string::npos)
                << InfoText();
            // The negative check matters as much as the reason text: a line about the embedded
            // configuration would mean that the damaged file had been passed over.
            EXPECT_EQ(InfoText().find("Embedded configuration used"), std::string::npos);
            ::unsetenv("QNGSS_BIN_FILE");
            std::filesystem::remove_all(path);
        }
    }

    // No file at all: the built-in configuration.
    std::filesystem::remove(file);
    qngss_init::ResetForTests();
    RegisterFakes();
    OM_uint32 minor = 0;
    gssp_release_buffer(nullptr, &m_info);
    ASSERT_EQ(qngss_configure(&minor, 3, &dirBuf, &m_info), 0u) << std::hex << minor;
    EXPECT_EQ(InfoText(), "QNGSS_BIN_FILE not set.\nEmbedded configuration used in quengss.\n");
}

// A mechanism library is loaded only from an absolute directory: with
// Directory="." a library planted in the current directory stays unloaded
// (its constructor never runs), and the load status says why.
TEST_F(ImageConfigure, MechanismLibraryFromARelativeDirectoryIsRefused) {
    unsetenv("QSQL_PLANTED_MECH_RAN");
    const std::string work = TempPath("client");
    std::filesystem::create_directories(work);
    std::filesystem::copy_file(QSQL_PLANTED_MECH, work + "/libplanted.so",
                               std::filesystem::copy_options::overwrite_existing);
    // The working directory belongs to the whole process. It is saved here and put back after the
    // loop, so that later tests do not run inside the client directory.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(work);
    for (const char* directory : {".", "lib", ""}) {
        SCOPED_TRACE(directory);
        qngss_init::ResetForTests();
        RegisterFakes();
        CfgNode root = MiniConfig();
        // The third argument yields the file name libplanted.so, which matches the copy made
        // above. The mechanism becomes the third record, so its index 2 must be missing from the
        // usable ones while 0 and 1 are unaffected.
        CfgNode planted = Mechanism("PLANT", "PLANT", "planted", "1.3.6.1.4.1.28698.4.302.9.9", false);
        SetAttr(planted, "Directory", directory);
        Find(root, "Mechanisms")->aChildren.push_back(planted);
        OM_uint32 minor = 0;
        EXPECT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor << InfoText();
        EXPECT_EQ(UsableIndexes(), (std::vector<int>{0, 1}));
        EXPECT_EQ(std::getenv("QSQL_PLANTED_MECH_RAN"), nullptr);
        EXPECT_NE(InfoText().find("libplanted.so: Mechanism library path is not absolute; not "
                                  "loaded"),
                  std::string::npos)
            << InfoText();
    }
    std::filesystem::current_path(before);
    EXPECT_EQ(dlopen((work + "/libplanted.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(ImageConfigure, FailedAttemptLeavesNoPathsBehind) {
    CfgNode root = MiniConfig();
    // Without this section the configuration fails only after the image has been found in the test
    // directory, so by then there are paths that have to be taken back.
    RemoveChild(root, "Mechanisms");
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), 0x000D0000u);
    // Client mode without hooks: the built-in image, not the test directory's.
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    // Null, as in a first configuration from the built-in image; a path left over from the failed
    // attempt would appear here. The count of 7 instead of 2 shows that the records come from the
    // built-in image too.
    EXPECT_EQ(qngss_INT_GetConfigFilePath(), nullptr);
    EXPECT_EQ(MechCount, 7u);
}

TEST_F(ImageConfigure, AltBinModeReadsTheNamedFile) {
    const std::string path = TempPath("alt.bin");
    CfgNode root = MiniConfig();
    SetAttr(PropsNode(root, 0), "MechanismRank", "33");
    WriteImage(root, path);
    ::setenv("QNGSS_BIN_FILE", path.c_str(), 1);
    OM_uint32 minor = 0;
    ASSERT_EQ(qngss_configure(&minor, 4, nullptr, &m_info), 0u) << std::hex << minor;
    // An accepted alternate file adds no line to the load status, unlike the directory's image,
    // which is announced with two.
    EXPECT_EQ(InfoText(), "");
    EXPECT_EQ(MechCount, 2u);
    ::unsetenv("QNGSS_BIN_FILE");
    ::unlink(path.c_str());
}

// One change to a fresh configuration tree and the minor code it must lead to. A plain function
// pointer is enough because none of the lambdas captures anything.
struct FailureCase {
    const char* name;
    void (*edit)(CfgNode&);
    OM_uint32 minor;
};

const FailureCase kFailureCases[] = {
    {"no LegalValues", [](CfgNode& r) { RemoveChild(r, "LegalValues"); }, 0xE100009Du},
    {"no KeyLengthP", [](CfgNode& r) { RemoveChild(*Find(r, "LegalValues"), "KeyLengthP"); },
     0xE10000E5u},
    {"no legal properties",
     [](CfgNode& r) { RemoveChild(*Find(r, "LegalValues"), "MechanismProperties"); }, 0xE10000A6u},
    {"no GlobalQOPs", [](CfgNode& r) { RemoveChild(r, "GlobalQOPs"); }, 0xE10000B4u},
    {"no Mechanisms", [](CfgNode& r) { RemoveChild(r, "Mechanisms"); }, 0xE10000A8u},
    {"unknown QOP word",
     [](CfgNode& r) { Find(MechNode(r, 0), "MechQop")->aData = {"GCM96-128 NOSUCH"}; },
     0xE10000B7u},
    {"MechQop Value not a level",
     [](CfgNode& r) { SetAttr(*Find(MechNode(r, 0), "MechQop"), "Value", "Extreme"); },
     0xE10000B7u},
    {"global QOP without Mode",
     [](CfgNode& r) { RemoveAttr(Find(r, "GlobalQOPs")->aChildren[0], "Mode"); }, 0xE10000BBu},
    {"global QOP with untranslatable cipher",
     [](CfgNode& r) {
         SetAttr(Find(r, "GlobalQOPs")->aChildren[1], "ConfidentialityAlgorithm", "Rot13");
     },
     0xE10000B9u},
    {"global QOP without KeyLengthP",
     [](CfgNode& r) { RemoveAttr(Find(r, "GlobalQOPs")->aChildren[0], "KeyLengthP"); },
     0xE10000E8u},
    {"Default QOP the crypto layer lacks",
     [](CfgNode& r) { SetAttr(Find(r, "GlobalQOPs")->aChildren[1], "KeyLength", "K512"); },
     0xE10000DDu},
    {"High QOP the crypto layer lacks",
     [](CfgNode& r) {
         // The same unsupported key length as in the case before, but the list that uses it is now
         // marked High. The code changes from 0xE10000DD to 0xE10000E0, so it tells which level
         // held the unsupported entry.
         SetAttr(Find(r, "GlobalQOPs")->aChildren[1], "KeyLength", "K512");
         SetAttr(*Find(MechNode(r, 0), "MechQop"), "Value", "High");
     },
     0xE10000E0u},
    {"two default mechanisms",
     [](CfgNode& r) { SetAttr(PropsNode(r, 1), "DefaultMechanism", "yes"); }, 0xE1000097u},
    {"default mechanism cannot be loaded",
     [](CfgNode& r) { SetAttr(MechNode(r, 0), "Prefix", "NOPE"); }, 0xE1000098u},
};

TEST_F(ImageConfigure, TreeFailuresFailTheConfigurationWithTheirCode) {
    for (const FailureCase& c : kFailureCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an unconfigured library, and the fakes are registered after the
        // reset. A failure therefore cannot be the result of the case before it.
        qngss_init::ResetForTests();
        RegisterFakes();
        CfgNode root = MiniConfig();
        c.edit(root);
        OM_uint32 minor = 0;
        EXPECT_EQ(ConfigureWith(root, &minor), kFailure);
        EXPECT_EQ(minor, c.minor) << std::hex << minor;
        EXPECT_EQ(LibraryStatus, QNGSS_LIB_NOT_CONFIGURED);
    }
}

TEST_F(ImageConfigure, TreeFailureIsReportedInTheNextLoadStatus) {
    CfgNode root = MiniConfig();
    RemoveChild(root, "LegalValues");
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), kFailure);
    ASSERT_EQ(ConfigureWith(MiniConfig(), &minor), 0u);
    // The lines of the failed attempt were kept and are handed over with those of the next
    // successful one: two lines and the warning from the first call, then the same two lines again
    // from the second.
    EXPECT_EQ(InfoText(),
              "QNGSS_BIN_FILE not set.\nqngssconfig.bin used in quengss.\n"
              "ConfigureWarning: QNGSS Config File: Legal Values Section: cannot read\n"
              "QNGSS_BIN_FILE not set.\nqngssconfig.bin used in quengss.\n");
}

// The call succeeds in these cases, so there is no failure code to compare. The problem shows only
// in the load status, and line is the text to be found there.
struct WarningCase {
    const char* name;
    void (*edit)(CfgNode&);
    const char* line;
};

// Problems that disable the second mechanism (JWT) and let configuration go on.
const WarningCase kWarningCases[] = {
    {"no Prefix", [](CfgNode& r) { RemoveAttr(MechNode(r, 1), "Prefix"); },
     "ConfigureWarning: QNGSS Config File: Mechanism Elements->Prefix: cannot read\n"},
    {"no properties", [](CfgNode& r) { RemoveChild(MechNode(r, 1), "MechanismProperties"); },
     "ConfigureWarning: QNGSS Config File: Mechanism Elements->Properties: cannot read\n"},
    {"MechQop without Value",
     [](CfgNode& r) { RemoveAttr(*Find(MechNode(r, 1), "MechQop"), "Value"); },
     "ConfigureWarning: QNGSS Config File: Mechanism Elements->Mech QOP->Attributes: cannot "
     "read\n"},
    {"global QOP without Value",
     [](CfgNode& r) {
         // Only JWT names the third global QOP, found after the one without a Value.
         Find(r, "GlobalQOPs")->aChildren.push_back(GlobalQop("NOVALUE", "CBC", "K256", "SHA1"));
         RemoveAttr(Find(r, "GlobalQOPs")->aChildren.back(), "Value");
         // LATER is placed behind the entry without a Value, so looking it up has to pass that
         // entry. The words of the first mechanism are found earlier, which is why only JWT is
         // affected.
         Find(MechNode(r, 1), "MechQop")->aData = {"LATER"};
         Find(r, "GlobalQOPs")->aChildren.push_back(GlobalQop("LATER", "CBC", "K256", "SHA1"));
     },
     "ConfigureWarning: QNGSS Config File: QOP Element->Values: cannot read\n"},
};

TEST_F(ImageConfigure, MechanismWarningsDisableOnlyThatMechanism) {
    for (const WarningCase& c : kWarningCases) {
        SCOPED_TRACE(c.name);
        qngss_init::ResetForTests();
        RegisterFakes();
        CfgNode root = MiniConfig();
        c.edit(root);
        OM_uint32 minor = 0;
        ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor;
        EXPECT_EQ(UsableIndexes(), (std::vector<int>{0}));
        EXPECT_NE(InfoText().find(c.line), std::string::npos) << InfoText();
    }
}

TEST_F(ImageConfigure, NoDefaultTakesTheFirstEnabledMechanism) {
    CfgNode root = MiniConfig();
    SetAttr(PropsNode(root, 0), "DefaultMechanism", "no");
    // Taking away the default mark would not be enough, since index 0 would still be the first
    // enabled mechanism. With it disabled as well, the choice moves on to index 1. The two values
    // also differ in case, and both count as no.
    SetAttr(PropsNode(root, 0), "MechanismEnabled", "No");
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor;
    EXPECT_EQ(DefaultMech, 1);
    EXPECT_EQ(UsableIndexes(), (std::vector<int>{1}));
}

TEST_F(ImageConfigure, SameLibraryAndPrefixShareOneTable) {
    CfgNode root = MiniConfig();
    // The twin has a name and an object identifier of its own but the library and prefix of the
    // first mechanism, which are what the function table depends on.
    CfgNode twin = Mechanism("QN2B", "QN2", "gssp2qn2", "1.3.6.1.4.1.191.1.1012.1.1.99", false);
    Find(root, "Mechanisms")->aChildren.push_back(twin);
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor;
    ASSERT_EQ(MechCount, 3u);
    EXPECT_TRUE(pMechInfo[2].fUseMech);
    // Each record holds its table by value, so equal addresses cannot be expected; the contents
    // are compared byte by byte instead.
    EXPECT_EQ(std::memcmp(&pMechInfo[2].MechFtnTable, &pMechInfo[0].MechFtnTable,
                          sizeof(qngss_ftn_table_struct)),
              0);
}

TEST_F(ImageConfigure, LegacyQopBuildsItsOid) {
    CfgNode root = MiniConfig();
    Find(MechNode(root, 0), "MechQop")->aChildren.clear();
    // A number as Value marks a legacy QOP instead of a level such as High. Only the first word is
    // taken, giving one legacy entry named CBC-128, and the 7 reappears as the last part of the
    // object identifier.
    MechNode(root, 0).aChildren.push_back(
        CfgNode{"MechQop", {{"Value", "7"}}, {"CBC-128 GCM96-128"}, {}});
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor;
    const MechInfo_t& m = pMechInfo[0];
    EXPECT_EQ(m.LegacyQopCount, 1u);
    EXPECT_EQ(m.MechQopValue, 7);
    EXPECT_STREQ(m.pszGlobalQop, "CBC-128");
    EXPECT_STREQ(m.pszQopOid, "0.0.2.128.1.4.4.7");
    ASSERT_NE(m.pQopOidSet, nullptr);
    EXPECT_EQ(m.pQopOidSet->count, 1u);
    EXPECT_EQ(m.DefaultQopCount, 2u);  // the named list is read as before
}

TEST_F(ImageConfigure, PropertyValuesBecomeTypedRecords) {
    CfgNode root = MiniConfig();
    SetAttr(PropsNode(root, 0), "AuthenticationSupported", "YES");
    SetAttr(PropsNode(root, 0), "MechanismRank", "-12");
    // 12345678901 is larger than 4294967295, so no 32-bit integer could hold it. The record read
    // back below is a string.
    SetAttr(PropsNode(root, 0), "LdapServerPort", "12345678901");
    SetAttr(PropsNode(root, 0), "NotAProperty", "x");
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor;
    qngss_OID oid = &pMechInfo[0].MechOid;
    OM_uint32 flag = 0;
    EXPECT_EQ(gssp_inquire_one_mech_property_boolean(&minor, oid, 2, &flag), 0u);
    EXPECT_EQ(flag, 1u);
    int32_t rank = 0;
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, oid, 17, &rank), 0u);
    EXPECT_EQ(rank, -12);
    qngss_data_mech_prop_t* rec = nullptr;
    ASSERT_EQ(gssp_inquire_one_mech_property(&minor, oid, 29, &rec), 0u);
    EXPECT_EQ(rec->qngss_Type, QNGSS_DATA_TYPE_STRING);
    // The record is a separate allocation that the caller frees with std::free, not with
    // gssp_release_buffer as for the status buffers.
    std::free(rec);
    // Three given, two added; the unknown name is left out.
    EXPECT_EQ(CountRecords(pMechInfo[0].MechPropBuffer), 5);
}

TEST_F(ImageConfigure, ElementAttributesAreCollectedInAnyCase) {
    CfgNode root = MiniConfig();
    MechNode(root, 0).aChildren.push_back(CfgNode{"requiredlibrary", {{"Path", "/a"}}, {}, {}});
    MechNode(root, 0).aChildren.push_back(CfgNode{"RequiredLibrary", {}, {}, {}});
    MechNode(root, 0).aChildren.push_back(CfgNode{"RequiredLibrary", {{"Path", "/c"}}, {}, {}});
    MechNode(root, 0).aChildren.push_back(
        CfgNode{"NegotiatedMechanism", {{"ObjectId", kJwtOid}, {"Enable", "no"}}, {}, {}});
    MechNode(root, 0).aChildren.push_back(CfgNode{"NegotiatedMechanism", {}, {}, {}});
    MechNode(root, 0).aChildren.push_back(
        CfgNode{"negotiatedmechanism", {{"ObjectId", kKrbOid}}, {}, {}});
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor;
    const MechInfo_t& m = pMechInfo[0];
    // The element without a Path still counts, but the paths found are packed to the front: /a,
    // /c, then null. Code that goes by the count has to expect null entries at the end.
    ASSERT_EQ(m.RequiredLibCount, 3u);
    EXPECT_STREQ(m.ppRequiredLib[0], "/a");
    EXPECT_STREQ(m.ppRequiredLib[1], "/c");
    EXPECT_EQ(m.ppRequiredLib[2], nullptr);
    ASSERT_EQ(m.NegotiatedMechCount, 3u);
    EXPECT_STREQ(m.pNegMechInfo[0].pNegotiatedMech, kJwtOid);
    EXPECT_EQ(m.pNegMechInfo[0].fEnabled, 0);
    // Here an incomplete element keeps its place, unlike in the library list: entry 1 has a null
    // identifier between two valid ones. Its enabled flag is 1, because a missing Enable attribute
    // counts as yes.
    EXPECT_EQ(m.pNegMechInfo[1].pNegotiatedMech, nullptr);
    EXPECT_EQ(m.pNegMechInfo[1].fEnabled, 1);
    EXPECT_STREQ(m.pNegMechInfo[2].pNegotiatedMech, kKrbOid);
    EXPECT_EQ(m.pNegMechInfo[2].fEnabled, 1);
    EXPECT_NE(InfoText().find("ConfigureWarning: Negotiated Mechanism object ID not found"),
              std::string::npos);
    OM_uint32 count = 0;
    char** list = nullptr;
    // The index -2 stands for no mechanism and is refused with a code of its own.
    EXPECT_EQ(qngss_INT_GetMechElementAttributes(&minor, -2, "x", "y", 0, &count, &list), kFailure);
    EXPECT_EQ(minor, 0xE10000CDu);
}

}  // namespace
