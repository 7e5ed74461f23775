// Configuration cache, whole-file locks, mechanism property sets, user
// properties and policy helpers, and the credential token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qngss/builtin_dh_primes.h"
#include "qngss/qngss_cache.h"
#include "qngss/qngss_cache_internal.h"
#include "qngss/qngss_mode.h"
#include "test_secinit_fixture.h"

namespace {

using namespace secinit_test;
using Bytes = std::vector<std::uint8_t>;

// A GSS-API major status keeps the routine error in bits 16 to 23 and the calling error in the
// byte above. This is routine error 13, general failure, so a bad argument combined with it reads
// 0x010D0000 or 0x020D0000 in the tests below.
constexpr OM_uint32 kFailure = 0x000D0000u;

// Takes two digits at a time, so "01AB" gives {0x01, 0xAB}. A lone last digit is dropped, and a
// pair that does not start with a hex digit makes std::stoi throw.
Bytes FromHex(const char* hex) {
    Bytes out;
    for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// Copies exactly Length bytes, so comparing the result checks the stored length as well as the
// content.
Bytes KeyBytes(const gssp_keystring_desc& k) {
    return Bytes(k.Data, k.Data + k.Length);
}

// ---- cache over a configuration file -------------------------------------------

struct CountedEntry {
    // The rank read from the file, which tells a test which version of the file an entry was built
    // from.
    int nGeneration;
};
// The two callbacks are plain functions without a context argument, so they report through these
// globals. The fixture sets both back to zero before each test.
int g_nBuilt = 0;
int g_nDestroyed = 0;

// Walks from the root to "Mechanisms", then to the properties of the first mechanism. No status is
// checked, so the file must hold at least one mechanism with a MechanismRank.
gssp_cache_data_t CountingCtor(tcfg_handle_t h) {
    // The entry records the MechanismRank of the file it was built from.
    int root = 0;
    int mechs = 0;
    TcfgGetRootElement_r(h, &root);
    TcfgGetChildElement_r(h, root, "Mechanisms", &mechs);
    ElementList_t* list = nullptr;
    int count = 0;
    TcfgEnumElements_r(h, mechs, &count, &list);
    int props = -1;
    // Only element 0 is read, the same mechanism whose rank WriteRank changes.
    TcfgGetChildElement_r(h, list[0].ElementId, "MechanismProperties", &props);
    std::free(list);
    char* rank = nullptr;
    TcfgGetAttribute_r(h, props, "MechanismRank", &rank);
    ++g_nBuilt;
    return new CountedEntry{std::atoi(rank)};
}

// The cache hands back an untyped pointer. The cast restores the type that CountingCtor allocated,
// which delete needs.
void CountingDtor(gssp_cache_data_t p) {
    ++g_nDestroyed;
    delete static_cast<CountedEntry*>(p);
}

// Puts a small configuration file behind the global pTcfgHandle, through which the cache finds it,
// since gssp_create_cache takes no handle. Each test creates m_cache itself, because the moment of
// creation matters: the first entry is built there.
class ConfigCache : public SecInitTest {
protected:
    void SetUp() override {
        SecInitTest::SetUp();
        // The counters outlive a test, so counts from an earlier one would otherwise add up.
        g_nBuilt = g_nDestroyed = 0;
        m_path = TempPath("cache.bin");
        // The file must exist before it is opened. Its modification time is 1, and later rewrites
        // use 2 or 3.
        WriteRank("20", 1);
        pTcfgHandle = TcfgOpenFile(m_path.c_str(), TCFG_OPEN_DYNAMIC);
        ASSERT_NE(pTcfgHandle, nullptr);
    }
    void TearDown() override {
        // The cache is destroyed while the base fixture is still up, and before the file is
        // removed. Tests may get here with entries still held.
        gssp_destroy_cache(m_cache);
        ::unlink(m_path.c_str());
        SecInitTest::TearDown();
    }

    // Rewrites the file with another rank and a distinct modification time.
    void WriteRank(const char* rank, time_t seconds) {
        // Every rewrite starts from a fresh MiniConfig, so two versions differ in the rank alone.
        CfgNode root = MiniConfig();
        SetAttr(PropsNode(root, 0), "MechanismRank", rank);
        WriteImage(root, m_path);
        // The first slot is the access time, the second the modification time. Setting them by
        // hand keeps two quick writes from sharing a timestamp, which could hide the change from
        // the cache.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, m_path.c_str(), times, 0);
    }

    // Takes one reference and returns the entry's rank, or -1 if no entry came back. The status is
    // checked with EXPECT because the ASSERT macros need a function returning void.
    int Acquire() {
        gssp_cache_data_t data = nullptr;
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_acquire_cache_entry(&minor, m_cache, &data), 0u);
        m_held.push_back(data);
        return data != nullptr ? static_cast<CountedEntry*>(data)->nGeneration : -1;
    }

    std::string m_path;
    gssp_cache_handle_t m_cache = nullptr;
    // One element for each Acquire call, in call order. The same pointer may appear twice, and
    // then stands for two references to be released separately.
    std::vector<gssp_cache_data_t> m_held;
};

// Follows the reference counts through a takeover: the rank 20 entry gets two readers, the file
// changes, and the rank 30 entry becomes current while the old one lives on until its last reader
// lets go.
TEST_F(ConfigCache, ReaderKeepsItsEntryWhileANewerOneTakesOver) {
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_create_cache(&minor, CountingCtor, CountingDtor, &m_cache), 0u);
    EXPECT_EQ(Acquire(), 20);
    EXPECT_EQ(Acquire(), 20);  // unchanged file: same entry
    EXPECT_EQ(m_held[0], m_held[1]);
    WriteRank("30", 2);
    EXPECT_EQ(Acquire(), 30);
    // One build at creation and one for the rewritten file. The second Acquire on the unchanged
    // file built nothing.
    EXPECT_EQ(g_nBuilt, 2);
    EXPECT_EQ(g_nDestroyed, 0);  // the old entry is still held twice
    EXPECT_EQ(gssp_release_cache_entry(&minor, m_cache, m_held[0]), 0u);
    EXPECT_EQ(g_nDestroyed, 0);
    // The second of the two reader references goes here. The cache gave up its own when the newer
    // entry took over, so the count reaches zero and the destructor runs.
    EXPECT_EQ(gssp_release_cache_entry(&minor, m_cache, m_held[1]), 0u);
    EXPECT_EQ(g_nDestroyed, 1);
    // The newest entry: one reference of the reader, one of the cache.
    EXPECT_EQ(gssp_release_cache_entry(&minor, m_cache, m_held[2]), 0u);
    // Only the cache's own reference is left, and a caller may not release that one. The call is
    // refused and the entry stays usable, as the next Acquire shows.
    EXPECT_EQ(gssp_release_cache_entry(&minor, m_cache, m_held[2]), kFailure);
    EXPECT_EQ(minor, 0xE1000122u);
    EXPECT_EQ(Acquire(), 30);
    // Data the cache does not own.
    int foreign = 0;
    // An unknown pointer is told apart from an entry released too often by its minor status,
    // 0xE1000123 instead of 0xE1000122.
    EXPECT_EQ(gssp_release_cache_entry(&minor, m_cache, &foreign), kFailure);
    EXPECT_EQ(minor, 0xE1000123u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gssp_display_cache(&minor, m_cache), 0u);
    const std::string shown = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(shown.rfind("Cache ", 0), 0u);
    // One reference belongs to the cache and one to the Acquire just above. The refused release
    // has not changed the count.
    EXPECT_NE(shown.find("uRefCount=2\n"), std::string::npos) << shown;
}

TEST_F(ConfigCache, OldEntryWithoutReadersGoesAtOnce) {
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_create_cache(&minor, CountingCtor, CountingDtor, &m_cache), 0u);
    WriteRank("40", 3);
    // The rank 20 entry dates from creation and never had a reader. Once the cache drops its own
    // reference in favour of the new entry, nothing holds it, so it is destroyed within this call.
    EXPECT_EQ(Acquire(), 40);
    EXPECT_EQ(g_nDestroyed, 1);
}

TEST_F(ConfigCache, ArgumentFailures) {
    OM_uint32 minor = 0;
    // The top byte names the kind of bad argument: 1 for an input that cannot be read, 2 for an
    // output that cannot be written. The general failure code is kept below it.
    EXPECT_EQ(gssp_create_cache(&minor, nullptr, CountingDtor, &m_cache), 0x010D0000u);
    EXPECT_EQ(minor, 0xE10000CDu);
    EXPECT_EQ(gssp_create_cache(&minor, CountingCtor, CountingDtor, nullptr), 0x020D0000u);
    ASSERT_EQ(gssp_create_cache(&minor, CountingCtor, CountingDtor, &m_cache), 0u);
    gssp_cache_data_t data = nullptr;
    EXPECT_EQ(gssp_acquire_cache_entry(&minor, nullptr, &data), 0x010D0000u);
    EXPECT_EQ(gssp_acquire_cache_entry(&minor, m_cache, nullptr), 0x020D0000u);
    EXPECT_EQ(gssp_release_cache_entry(&minor, m_cache, nullptr), 0x010D0000u);
    // Only the copy is damaged, so m_cache stays valid for the calls of TearDown. A wrong trailer
    // is reported as a plain failure without a calling error, unlike a null handle.
    gssp_cache_desc forged = *m_cache;
    forged.uTrailer = 0;
    EXPECT_EQ(gssp_acquire_cache_entry(&minor, &forged, &data), kFailure);
    EXPECT_EQ(minor, 0xE10000CDu);
    // A constructor that builds nothing fails the creation.
    gssp_cache_handle_t none = nullptr;
    EXPECT_EQ(gssp_create_cache(
                  &minor, [](tcfg_handle_t) -> gssp_cache_data_t { return nullptr; }, CountingDtor,
                  &none),
              kFailure);
    EXPECT_EQ(minor, 0xE1000065u);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ConfigCache, IdentityProviderEntry) {
    // One configuration shape and the entry expected from it. The idp flag counts only together
    // with globalValues, because IdpConfig is a child of GlobalValues.
    struct Row {
        const char* name;
        bool globalValues;
        bool idp;
        OM_uint32 minor;
        const char* url;
    };
    const Row rows[] = {{"no GlobalValues", false, false, 0x6100012Cu, ""},
                        {"no IdpConfig", true, false, 0x6100012Cu, ""},
                        {"configured", true, true, 0x21000064u, "https://idp/x"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CfgNode root = MiniConfig();
        if (r.globalValues) {
            CfgNode gv{"GlobalValues", {}, {}, {}};
            if (r.idp) {
                gv.aChildren.push_back(
                    CfgNode{"IdpConfig", {{"IdpUrl", r.url}, {"ClientId", ""}}, {}, {}});
            }
            root.aChildren.push_back(gv);
        }
        auto image = qngss::WriteCfgImage(root);
        ASSERT_TRUE(image.has_value());
        // The image is declared before the handle and outlives it, as the handle is closed at the
        // end of each pass.
        tcfg_handle_t h = TcfgOpenMappedImageSized(image->data(), image->size());
        auto* entry = static_cast<qngss_config_cache_desc*>(qngss_INT_constructor(h));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->cache_status.MajorStatus, 0u);
        // A missing section is no failure: the major status stays 0 and the minor status alone
        // tells the unconfigured rows from the configured one.
        EXPECT_EQ(entry->cache_status.MinorStatus, r.minor);
        // The value pointer may be null when no URL was set, and building a std::string from null
        // is undefined, hence the empty literal.
        EXPECT_EQ(
            std::string(static_cast<const char*>(entry->idp_url.value ? entry->idp_url.value : ""),
                        entry->idp_url.length),
            r.url);
        EXPECT_EQ(entry->client_id.length, 0u);  // an empty value is not copied
        qngss_INT_destructor(entry);
        TcfgCloseFile(h);
    }
    // Without a configuration the constructor still returns an entry, which carries the failure in
    // its cache_status. It needs the destructor like any other.
    auto* entry = static_cast<qngss_config_cache_desc*>(qngss_INT_constructor(nullptr));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->cache_status.MajorStatus, kFailure);
    EXPECT_EQ(entry->cache_status.MinorStatus, 0x21000128u);
    qngss_INT_destructor(entry);
    qngss_INT_destructor(nullptr);
}

TEST(FileLocks, WholeFileLocksAndErrnoForm) {
    const std::string path =
        std::string(::testing::TempDir()) + "secinit_lock_" + std::to_string(::getpid());
    // The process id in the name keeps test runs going on at the same time from locking each
    // other's file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_lock_file_exclusive(&minor, fd), 0u);
    EXPECT_EQ(gssp_unlock_file(&minor, fd), 0u);
    EXPECT_EQ(gssp_lock_file_shared(&minor, fd), 0u);
    EXPECT_EQ(gssp_unlock_file(&minor, fd), 0u);
    EXPECT_EQ(minor, 0x21000064u);
    ::close(fd);
    ::unlink(path.c_str());
    // When the system call fails, the minor status is a fixed base combined with errno. On Linux
    // EBADF is 9, which gives 0x20800009.
    EXPECT_EQ(gssp_lock_file_shared(&minor, -1), kFailure);
    EXPECT_EQ(minor, 0x20800000u | EBADF);
}

// ---- property sets ---------------------------------------------------------------

using PropertySets = SecInitTest;

TEST_F(PropertySets, BuiltinQn2SetCarriesTheCompiledInGroups) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    gssp_mechprops_t set = nullptr;
    // The name is given in lower case here and in upper case in the conversion test below. Both
    // find the mechanism.
    ASSERT_EQ(gssp_get_mechprops(&minor, "qn2", &set), 0u) << std::hex << minor;
    EXPECT_STREQ(set->MechName, "qn2");
    // The set points into the library's mechanism table instead of holding its own copy of the
    // OID.
    EXPECT_EQ(set->MechOID, &pMechInfo[0].MechOid);
    EXPECT_EQ(set->MechanismEnabled, 1u);
    EXPECT_EQ(set->DefaultMechanism, 1u);
    EXPECT_EQ(set->MechanismRank, 20);
    EXPECT_EQ(set->DesiredContextTime, -1);  // an empty text is no integer
    EXPECT_EQ(KeyBytes(set->DHKeyP), FromHex(QNGSS_BUILTIN_DH_P640));
    EXPECT_EQ(KeyBytes(set->DHKeyG), FromHex(QNGSS_BUILTIN_DH_G640));
    EXPECT_EQ(KeyBytes(set->DHKeyP2048), FromHex(QNGSS_BUILTIN_DH_P2048));
    // 2048 bits are 256 bytes, so the generator is padded to the full length of its prime.
    EXPECT_EQ(set->DHKeyG2048.Length, 256u);
    EXPECT_STREQ(set->LdapService.ts_servicename, "default_qn2");
    EXPECT_EQ(set->LdapService.ts_port, 0);
    EXPECT_STREQ(set->LdapService.ts_basefqdn, "");
    EXPECT_STREQ(set->LdapService.ts_grpbasefqdn, "");
    EXPECT_EQ(set->CertFile, nullptr);
    EXPECT_EQ(gssp_release_mechprops(&minor, set), 0u);
    EXPECT_EQ(gssp_release_mechprops(&minor, nullptr), 0u);
}

TEST_F(PropertySets, ArgumentAndLookupFailures) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    gssp_mechprops_t set = nullptr;
    EXPECT_EQ(gssp_get_mechprops(&minor, "", &set), 0x01000000u);
    EXPECT_EQ(minor, 0xE10000D9u);
    EXPECT_EQ(gssp_get_mechprops(&minor, "QN2", nullptr), 0x01000000u);
    // The mask keeps the calling and routine errors and drops the supplementary bits, which alone
    // would not mean failure.
    EXPECT_NE(gssp_get_mechprops(&minor, "SPNEGO", &set) & 0xFFFF0000u, 0u);  // not usable
    EXPECT_EQ(set, nullptr);
}

// Gives two mechanisms different texts for the same properties, then compares the sets a for QN2
// and b for JWT. This shows both how each text is converted and that the sets stay apart.
TEST_F(PropertySets, ConversionsFromAConfiguredMechanism) {
    CfgNode root = MiniConfig();
    CfgNode& qn2 = PropsNode(root, 0);
    SetAttr(qn2, "LdapServerPort", "ldaps");
    SetAttr(qn2, "SigningHashAlgorithm", "sha512");
    // 158 digits and "G1" make 160 characters, the length of an 80-byte, 640-bit prime. The length
    // is right, so the letter G alone makes the text invalid.
    SetAttr(qn2, "DHKeyP", std::string(158, 'A') + "G1");
    // Also 80 bytes, with the 5 in front. Turned round it is 79 zero bytes followed by 05, which
    // equals the compiled-in generator.
    SetAttr(qn2, "DHKeyG", "05" + std::string(158, '0'));
    SetAttr(qn2, "DHKeyP2048", "01AB");  // a digits-only text would be an integer record
    SetAttr(qn2, "LdapBaseFQDN", "dc=example");
    // An empty group base falls back to LdapBaseFQDN, as the expectation on ts_grpbasefqdn shows.
    SetAttr(qn2, "LdapGroupBaseFQDN", "");
    SetAttr(qn2, "CertificateFile", "");
    SetAttr(qn2, "PrivateKeyPassword", "s3cret");
    SetAttr(qn2, "LdapServicePassword", "pw2");
    SetAttr(qn2, "QuendralKeyTab", "/k");
    SetAttr(qn2, "JWTSkewTime", "30");
    // The search and mapping children are there to be loaded along with the sets. No expectation
    // below reads their values.
    MechNode(root, 0).aChildren.push_back(CfgNode{"IdentitySearch",
                                                  {{"Match", "m"},
                                                   {"Base", "b"},
                                                   {"Scope", "s"},
                                                   {"Filter", "f"},
                                                   {"BindName", "n"},
                                                   {"DatabaseName", "d"}},
                                                  {},
                                                  {}});
    CfgNode& jwt = PropsNode(root, 1);
    SetAttr(jwt, "LdapServerPort", "636");
    SetAttr(jwt, "SigningHashAlgorithm", "MD5");
    SetAttr(jwt, "DHKeyP", "FFFF");
    MechNode(root, 1).aChildren.push_back(
        CfgNode{"identitymap",
                {{"match", "m"}, {"Pattern", "p"}, {"BindName", "n"}, {"DatabaseName", "d"}},
                {},
                {}});
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor;
    gssp_mechprops_t a = nullptr;
    gssp_mechprops_t b = nullptr;
    ASSERT_EQ(gssp_get_mechprops(&minor, "QN2", &a), 0u) << std::hex << minor;
    ASSERT_EQ(gssp_get_mechprops(&minor, "JWT", &b), 0u) << std::hex << minor;

    // The text "ldaps" ends up as port 389, whereas the numeric "636" of the other mechanism is
    // taken as it stands.
    EXPECT_EQ(a->LdapService.ts_port, 389);
    EXPECT_EQ(b->LdapService.ts_port, 636);
    EXPECT_EQ(a->SigningHashAlg, 7u);
    // MD5 gives algorithm 0, while "sha512" in lower case was recognised as 7.
    EXPECT_EQ(b->SigningHashAlg, 0u);
    // Invalid hex keeps the compiled-in prime; the generator written least
    // significant byte first is turned round.
    EXPECT_EQ(KeyBytes(a->DHKeyP), FromHex(QNGSS_BUILTIN_DH_P640));
    EXPECT_EQ(KeyBytes(a->DHKeyG), FromHex(QNGSS_BUILTIN_DH_G640));
    EXPECT_EQ(KeyBytes(a->DHKeyP2048), (Bytes{0x01, 0xAB}));
    // Each set has its own key buffers: JWT's prime does not leak into QN2's.
    EXPECT_EQ(KeyBytes(b->DHKeyP), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(KeyBytes(a->DHKeyP), FromHex(QNGSS_BUILTIN_DH_P640));
    EXPECT_STREQ(a->LdapService.ts_basefqdn, "dc=example");
    EXPECT_STREQ(a->LdapService.ts_grpbasefqdn, "dc=example");
    EXPECT_STREQ(a->LdapService.ts_userbasefqdn, "dc=example");
    EXPECT_EQ(a->CertFile, nullptr);
    EXPECT_STREQ(a->PrivateKeyPasswd, "s3cret");
    EXPECT_STREQ(a->QuendralKeyTab, "/k");
    EXPECT_EQ(a->JWTSkewTime, 30);
    EXPECT_EQ(a->LdapNeedcanon, 1u);
    EXPECT_EQ(a->LdapService.ts_svcbindrqd, 1u);
    EXPECT_EQ(b->LdapNeedcanon, 1u);
    EXPECT_EQ(b->LdapService.ts_svcbindrqd, 0u);

    // Passwords are overwritten before the set is freed.
    char* pw = a->PrivateKeyPasswd;
    // Both pointers are saved before the wipe, so the checks look at the original buffers even if
    // the fields change. The wipe must not free them: they are read afterwards, and the sets are
    // released only at the end.
    char* svc = a->LdapService.ts_svcpassword;
    qngss_cache::WipeMechpropsSecrets(*a);
    EXPECT_EQ(std::string(pw, 6), std::string(6, '\0'));
    EXPECT_EQ(std::string(svc, 3), std::string(3, '\0'));
    gssp_release_mechprops(&minor, a);
    gssp_release_mechprops(&minor, b);
}

// ---- user properties and policy -------------------------------------------------

void PutText(Bytes& b, std::uint16_t id, const std::string& text) {
    // A record is three 16-bit fields (id, record length, text length), then the text, padded to a
    // multiple of 4. For "joe", 6 + 3 + 3 = 12 stays 12; for "ab", 6 + 2 + 3 = 11 is rounded down
    // to 8.
    const std::size_t len = (6 + text.size() + 3) & ~std::size_t{3};
    // An offset is kept instead of a pointer because resize may move the buffer. The new bytes are
    // zero, which also fills the padding.
    const std::size_t at = b.size();
    b.resize(at + len, 0);
    const std::uint16_t n = static_cast<std::uint16_t>(text.size());
    const std::uint16_t l = static_cast<std::uint16_t>(len);
    std::memcpy(&b[at], &id, 2);
    std::memcpy(&b[at + 2], &l, 2);
    std::memcpy(&b[at + 4], &n, 2);
    std::memcpy(&b[at + 6], text.data(), text.size());
}

// Appends the fixed 16-byte record with id 8: a header of 6 bytes, the two flags, and 8 bytes left
// at zero.
void PutAttributes(Bytes& b, std::uint8_t authorized, std::uint8_t authenticated) {
    const std::size_t at = b.size();
    b.resize(at + 16, 0);
    const std::uint16_t id = 8;
    const std::uint16_t len = 16;
    const std::uint16_t attrLen = 2;
    std::memcpy(&b[at], &id, 2);
    std::memcpy(&b[at + 2], &len, 2);
    std::memcpy(&b[at + 4], &attrLen, 2);
    b[at + 6] = authorized;
    b[at + 7] = authenticated;
}

using UserProperties = SecInitTest;

TEST_F(UserProperties, RecordsFillTheUserRecord) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    Bytes buf;
    PutText(buf, 9, "joe");
    PutText(buf, 14, "prof");
    PutAttributes(buf, 1, 1);
    PutText(buf, 15, "ldap");
    PutText(buf, 18, "ab");
    PutText(buf, 99, "ignored");
    PutText(buf, 19, "svc-name-cut-short");
    // The text has 18 characters, so its record takes 24 bytes. Cutting 8 leaves 16, of which 6
    // are header, and the parser delivers the remaining 10 characters, "svc-name-c".
    buf.resize(buf.size() - 8);  // the last record runs past the buffer
    qngss_buffer_desc b{buf.size(), buf.data()};
    qngss_user_properties_desc rec{};
    ASSERT_EQ(qngss_INT_ParseUserProperties(&b, nullptr, &rec), 0x21000064u);
    EXPECT_STREQ(rec.username, "joe");
    EXPECT_STREQ(rec.profile, "prof");
    EXPECT_EQ(rec.authorized, 1);
    EXPECT_EQ(rec.authenticated, 1);
    EXPECT_STREQ(rec.mechname, "ldap");
    // The lower-case name "ldap" was looked up in the mechanism table and the OID points at its
    // entry.
    EXPECT_EQ(rec.mechoid, &pMechInfo[1].MechOid);
    EXPECT_EQ(rec.proxy_user_props.length, 2u);
    EXPECT_STREQ(rec.service, "svc-name-c");

    qngss_policy_desc policy{0, 0, QNGSS_POLICY_NO_QOP_FOUND};
    const char* const allowed[] = {"QN2", "LDAP", nullptr};
    const char* const others[] = {"JWT", nullptr};
    const char* const none[] = {nullptr};
    EXPECT_EQ(qngss_INT_IsMechanismRestricted(&policy, &rec, allowed), 0);
    EXPECT_EQ(qngss_INT_IsMechanismRestricted(&policy, &rec, others), 1);
    // An empty list restricts nothing, in contrast to a list that lacks the user's mechanism.
    EXPECT_EQ(qngss_INT_IsMechanismRestricted(&policy, &rec, none), 0);
    const char* const conf[] = {"Low", "High", "Medium", nullptr};
    // The levels are listed out of order and yield a single qop. Finding one also requests
    // confidentiality and clears the NO_QOP_FOUND flag the policy started with.
    qngss_INT_FillQOP(&policy, &rec, conf, nullptr);
    EXPECT_EQ(policy.qop, 3u);
    EXPECT_EQ(policy.conf_req_flag, 1);
    EXPECT_EQ(policy.flags & QNGSS_POLICY_NO_QOP_FOUND, 0u);
    const char* const options[] = {"HAS-POLICY", "other", "no-direct-connect", nullptr};
    qngss_INT_FillOptions(&policy, &rec, options);
    // Comparing the whole flag word shows that the unknown option "other" set no bit.
    EXPECT_EQ(policy.flags, QNGSS_POLICY_HAS_POLICY | QNGSS_POLICY_NO_DIRECT_CONNECT);

    // The list ends with a null pointer, which calloc supplies in the second slot. The flat copy
    // hands the strings of rec to the list, so rec must not free them again.
    auto** list = static_cast<qngss_user_properties_t*>(std::calloc(2, sizeof(void*)));
    list[0] = static_cast<qngss_user_properties_t>(std::malloc(sizeof rec));
    std::memcpy(list[0], &rec, sizeof rec);
    qngss_INT_FreeUserProperties(list);
}

TEST_F(UserProperties, MalformedBuffersEndTheWalk) {
    qngss_user_properties_desc rec{};
    EXPECT_EQ(qngss_INT_ParseUserProperties(nullptr, nullptr, &rec), 0xE10000CDu);
    // A record of length zero holds nothing and ends the walk; a record
    // whose text claims more than the buffer holds gives what is there.
    Bytes zero = {9, 0, 0, 0, 3, 0, 'a', 'b', 9, 0, 8, 0, 2, 0, 'c', 'd'};
    qngss_buffer_desc b{zero.size(), zero.data()};
    EXPECT_EQ(qngss_INT_ParseUserProperties(&b, nullptr, &rec), 0x21000064u);
    // Neither "ab" nor the well-formed "cd" record behind it arrives, so the walk stopped at the
    // zero length instead of stepping on.
    EXPECT_EQ(rec.username, nullptr);
    // The text claims 200 bytes but its record is 8 long, leaving 2 for text. The two bytes that
    // follow are too few for another header and must not run into the profile.
    Bytes longText = {7, 0, 8, 0, 200, 0, 'x', 'y', 9, 0};
    b = {longText.size(), longText.data()};
    EXPECT_EQ(qngss_INT_ParseUserProperties(&b, nullptr, &rec), 0x21000064u);
    EXPECT_STREQ(rec.profile, "xy");
    std::free(rec.username);
    std::free(rec.profile);
}

// ---- credential token -------------------------------------------------------------

using CredToken = SecInitTest;

TEST_F(CredToken, RoundTripWithAndWithoutInformation) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    unsigned char tok[] = {1, 2, 3};
    unsigned char inf[] = {9};
    qngss_buffer_desc token{3, tok};
    qngss_buffer_desc info{1, inf};
    qngss_buffer_desc enc{0, nullptr};
    ASSERT_EQ(qngss_INT_EncodeMechCredToken(&minor, 6, &token, &info, &enc), 0u)
        << std::hex << minor;
    const MechInfo_t& jwt = pMechInfo[6];
    // The inner length adds up the tagged parts: 2 bytes of header plus the OID, 5 for the token
    // (C1, length, three bytes) and 3 for the information (C2, length, one byte). The outer length
    // is 2 more, for the inner header.
    const auto inner = static_cast<std::uint8_t>(2 + jwt.MechOid.length + 5 + 3);
    Bytes expected = {0xE0, static_cast<std::uint8_t>(2 + inner),         0xE0, inner,
                      0xC0, static_cast<std::uint8_t>(jwt.MechOid.length)};
    const auto* oid = static_cast<const std::uint8_t*>(jwt.MechOid.elements);
    expected.insert(expected.end(), oid, oid + jwt.MechOid.length);
    expected.insert(expected.end(), {0xC1, 3, 1, 2, 3, 0xC2, 1, 9});
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(enc.value),
                    static_cast<std::uint8_t*>(enc.value) + enc.length),
              expected);

    int index = 0;
    qngss_buffer_desc outTok{0, nullptr};
    qngss_buffer_desc outInfo{0, nullptr};
    ASSERT_EQ(qngss_INT_DecodeQngssCredToken(&minor, &enc, &index, &outTok, &outInfo), 0u);
    EXPECT_EQ(index, 6);
    EXPECT_EQ(outTok.length, 3u);
    EXPECT_EQ(outInfo.length, 1u);
    gssp_release_buffer(nullptr, &outTok);
    gssp_release_buffer(nullptr, &outInfo);
    gssp_release_buffer(nullptr, &enc);

    ASSERT_EQ(qngss_INT_EncodeMechCredToken(&minor, 0, &token, nullptr, &enc), 0u);
    // The length starts at 5 so that the 0 expected below proves the decoder reset it for a token
    // without information.
    outInfo = {5, nullptr};
    ASSERT_EQ(qngss_INT_DecodeQngssCredToken(&minor, &enc, &index, &outTok, &outInfo), 0u);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(outInfo.length, 0u);
    gssp_release_buffer(nullptr, &outTok);
    gssp_release_buffer(nullptr, &enc);
}

TEST_F(CredToken, Failures) {
    OM_uint32 minor = 0;
    ASSERT_EQ(ConfigureClient(&minor), 0u);
    qngss_buffer_desc out{0, nullptr};
    EXPECT_EQ(qngss_INT_EncodeMechCredToken(&minor, 0, nullptr, nullptr, &out), kFailure);
    EXPECT_EQ(minor, 0xE3000111u);
    unsigned char t[] = {1};
    qngss_buffer_desc token{1, t};
    EXPECT_EQ(qngss_INT_EncodeMechCredToken(&minor, 0, &token, nullptr, nullptr), kFailure);
    EXPECT_EQ(minor, 0xE3000110u);
    // Starts at a value other than -1, so the later check shows that a failed decode overwrites
    // it.
    int index = 7;
    EXPECT_EQ(qngss_INT_DecodeQngssCredToken(&minor, &token, nullptr, &out, nullptr), 0x02000000u);
    // In turn: an empty outer element, an empty inner element, a wrong first tag, and a length of
    // 5 with a single byte behind it.
    const Bytes bad[] = {{0xE0, 0x00}, {0xE0, 0x02, 0xE0, 0x00}, {0x30, 0x00}, {0xE0, 0x05, 0xE0}};
    for (const Bytes& b : bad) {
        qngss_buffer_desc in{b.size(), const_cast<std::uint8_t*>(b.data())};
        EXPECT_EQ(qngss_INT_DecodeQngssCredToken(&minor, &in, &index, &out, nullptr), kFailure);
        EXPECT_EQ(out.value, nullptr);
    }
    Bytes emptyTop = {0xE0, 0x00};
    qngss_buffer_desc in{emptyTop.size(), emptyTop.data()};
    qngss_INT_DecodeQngssCredToken(&minor, &in, &index, &out, nullptr);
    EXPECT_EQ(minor, 0xE3000113u);
    EXPECT_EQ(index, -1);
    // A marker that is never dereferenced. Finding null afterwards proves that the call clears the
    // output even when it fails.
    char* name = reinterpret_cast<char*>(1);
    EXPECT_EQ(qngss_INT_PeekHeader(&in, &name, &minor), 0x00100000u);
    EXPECT_EQ(minor, 0xE1000066u);
    EXPECT_EQ(name, nullptr);
}

}  // namespace
