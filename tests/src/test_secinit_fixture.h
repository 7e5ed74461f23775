// Shared set-up of the configuration and start-up tests: fake mechanism
// tables for the five entry points, a fresh library state per test, and
// small configuration images written with the image writer.
#ifndef TESTS_SRC_TEST_SECINIT_FIXTURE_H
#define TESTS_SRC_TEST_SECINIT_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qngss/cfg_image_writer.h"
#include "qngss/cfg_tree.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_init.h"
#include "qngss/qngss_init_state.h"
#include "qngss/qngss_mechinfo.h"

namespace secinit_test {

using qngss::CfgNode;

// Gives each test a library whose mechanisms answer from one global, g_fake. RegisterFakes puts a
// FakeInit function at each entry point; the library calls it for a table, and the table's slots
// read g_fake when they run, so a test sets g_fake after SetUp and before it configures. Image
// tests edit the tree from MiniConfig, and ConfigureWith writes it to a temporary directory and
// configures from there. The template index N ties a fake to its OID and entry point and has to
// agree in all three places.
inline constexpr const char* kQn2Oid = "1.3.6.1.4.1.191.1.1012.1.1.9";
inline constexpr const char* kLdapOid = "1.3.6.1.4.1.191.1.1012.1.20";
inline constexpr const char* kKrbOid = "1.2.840.113554.1.2.2";
inline constexpr const char* kNegoOid = "1.3.6.1.4.1.28698.4.302.1.3";
inline constexpr const char* kJwtOid = "1.3.6.1.4.1.28698.4.302.1.4";

// What the fake configure slots do; reset before every test.
struct FakeBehaviour {
    OM_uint32 uKrbMinor = 0;           // non-zero: KRB5's configure fails with this minor
    // A null pointer leaves the caller's information buffer untouched; other text is copied by
    // SetText when the slot runs.
    const char* pszKrbText = nullptr;  // text KRB5 leaves in the information buffer
    OM_uint32 uNegoMinor = 0;          // non-zero: QNNEGO's configure fails with this minor
    bool bReenter = false;             // QN2's configure calls qngss_configure again
    OM_uint32 uReenterMinor = 0;       // ...and records the answer here
    OM_uint32 uReenterMajor = 0;
    // Counts the calls of all five slots together, including any made during a nested
    // qngss_configure.
    int nConfigureCalls = 0;
};
// The slots are plain function pointers and can't carry state of their own, so what they do and
// what they record both go through this object.
inline FakeBehaviour g_fake;

// Converts the dotted text to DER and puts it in a new one-member set. The descriptor only borrows
// the DER bytes and they are freed at the end, so this relies on the set keeping its own copy. The
// minor codes aren't examined and the result is 0 throughout.
inline OM_uint32 OidSetOf(const char* dotted, qngss_OID_set* ppSet) {
    OM_uint32 minor = 0;
    OM_uint32 len = 0;
    unsigned char* der = nullptr;
    gssp_oidstr_to_oidder(&minor, 0, 0, dotted, &len, &der);
    qngss_OID_desc oid{len, der};
    gssp_create_empty_oid_set(&minor, ppSet);
    gssp_add_oid_set_member(&minor, &oid, ppSet);
    std::free(der);
    return 0;
}

template <int N>
OM_uint32 FakeIndicate(OM_uint32* pMinor, qngss_OID_set* ppSet) {
    // Order matters: N is the index, so 0 is QN2, 1 LDAP, 2 KRB5, 3 QNNEGO and 4 JWT, as in
    // RegisterFakes and in the tests on N in FakeConfigure.
    static const char* const kOids[] = {kQn2Oid, kLdapOid, kKrbOid, kNegoOid, kJwtOid};
    if (pMinor != nullptr) {
        *pMinor = 0;
    }
    return OidSetOf(kOids[N], ppSet);
}

inline OM_uint32 SetText(qngss_buffer_t out, const char* text) {
    if (out != nullptr && text != nullptr) {
        // The length leaves out the terminating zero, as InfoText expects. The text is duplicated
        // so that the buffer's holder can release it without touching the test's string.
        out->length = std::strlen(text);
        out->value = strdup(text);
    }
    return 0;
}

template <int N>
OM_uint32 FakeConfigure(OM_uint32* pMinor, OM_uint32, qngss_buffer_t, qngss_buffer_t pInfo) {
    ++g_fake.nConfigureCalls;
    if (pMinor != nullptr) {
        *pMinor = 0x21000064u;
    }
    // The nested answer is only recorded; this slot still goes on to succeed. bReenter stays set,
    // so a nested call that got as far as this slot would nest again.
    if (N == 0 && g_fake.bReenter) {
        g_fake.uReenterMajor = qngss_configure(&g_fake.uReenterMinor, 1, nullptr, nullptr);
    }
    if (N == 2) {
        // The text is set before the failure check, so a test can have KRB5 leave text with a
        // success as well as with a failure.
        SetText(pInfo, g_fake.pszKrbText);
        if (g_fake.uKrbMinor != 0) {
            *pMinor = g_fake.uKrbMinor;
            return 0x000D0000u;
        }
    }
    if (N == 3 && g_fake.uNegoMinor != 0) {
        *pMinor = g_fake.uNegoMinor;
        return 0x000D0000u;
    }
    return 0;
}

template <int N>
qngss_ftn_table_struct* FakeInit() {
    // Each N is its own instantiation with its own static table, so the five tables don't
    // overwrite one another and the returned pointer stays valid. Clearing it on every call leaves
    // the slots not assigned below null.
    static qngss_ftn_table_struct table;
    std::memset(&table, 0, sizeof table);
    table.gssp_version = 1;
    table.ftn_gssp_configure = FakeConfigure<N>;
    table.ftn_gssp_indicate_mechs = FakeIndicate<N>;
    table.ftn_gssp_qop_string_to_int = gssp_qop_string_to_int_DLMH;
    table.ftn_gssp_qop_int_to_string = gssp_qop_int_to_string_DLMH;
    return &table;
}

inline void RegisterFakes() {
    // The number beside each name chooses both the OID reported and the failure switch:
    // gssp2gss_init gets 2, so uKrbMinor acts on that entry.
    qngss_init::SetVectorEntryForTests("QN2_init", FakeInit<0>);
    qngss_init::SetVectorEntryForTests("ldapv3_init", FakeInit<1>);
    qngss_init::SetVectorEntryForTests("gssp2gss_init", FakeInit<2>);
    qngss_init::SetVectorEntryForTests("QNNEGO_init", FakeInit<3>);
    qngss_init::SetVectorEntryForTests("JWT_init", FakeInit<4>);
}

// A fresh, unconfigured library with the fake mechanisms registered.
class SecInitTest : public ::testing::Test {
protected:
    // The reset comes first so that it can't undo the fakes registered after it. QNGSS_BIN_FILE is
    // removed so that a value inherited from the environment doesn't reach the test.
    void SetUp() override {
        qngss_init::ResetForTests();
        g_fake = FakeBehaviour{};
        RegisterFakes();
        ::unsetenv("QNGSS_BIN_FILE");
    }
    void TearDown() override {
        gssp_release_buffer(nullptr, &m_info);
        qngss_init::ResetForTests();
        // The directories a test made for its images and client files.
        std::error_code ignored;
        // These tags must match those passed to TempPath; a test that uses another tag has to add
        // it here or its directory stays behind. The error_code form doesn't throw, and a
        // directory that was never made is no error.
        for (const char* tag : {"dir", "client"}) {
            std::filesystem::remove_all(TempPath(tag), ignored);
        }
    }

    // qngss_configure in client mode with the built-in image; the load
    // status lands in m_info.
    OM_uint32 ConfigureClient(OM_uint32* pMinor) {
        // Drops the text of an earlier call, so a test may configure repeatedly and m_info still
        // owns one text at a time.
        gssp_release_buffer(nullptr, &m_info);
        return qngss_configure(pMinor, 1, nullptr, &m_info);
    }

    // qngss_configure in test mode over a directory holding the image.
    OM_uint32 ConfigureWith(const CfgNode& root, OM_uint32* pMinor) {
        const std::string dir = WriteTestDir(root);
        // The buffer borrows the characters of dir, which therefore has to live until
        // qngss_configure returns.
        qngss_buffer_desc dirBuf{dir.size(), const_cast<char*>(dir.data())};
        gssp_release_buffer(nullptr, &m_info);
        return qngss_configure(pMinor, 3, &dirBuf, &m_info);
    }

    std::string InfoText() const {
        // Builds the string from the stored length, so the buffer needs no terminating zero.
        return m_info.value == nullptr
                   ? std::string()
                   : std::string(static_cast<const char*>(m_info.value), m_info.length);
    }

    static std::string TempPath(const std::string& tag) {
        // The process id keeps test processes running side by side apart. Within one process a tag
        // gives the same path each time, for example secinit_dir_1234 for tag dir in process 1234,
        // so a second image replaces the first.
        return std::string(::testing::TempDir()) + "secinit_" + tag + "_" +
               std::to_string(::getpid());
    }

    // <temp>/etc/qngssconfig.bin holding the image of root; returns <temp>.
    static std::string WriteTestDir(const CfgNode& root) {
        const std::string dir = TempPath("dir");
        ::mkdir(dir.c_str(), 0700);
        ::mkdir((dir + "/etc").c_str(), 0700);
        WriteImage(root, dir + "/etc/qngssconfig.bin");
        return dir;
    }

    // Returns void because ASSERT_TRUE can only leave a void function. Truncating keeps no tail of
    // a longer image written earlier to the same path.
    static void WriteImage(const CfgNode& root, const std::string& path, std::uint32_t seq = 0) {
        auto image = qngss::WriteCfgImage(root, seq);
        ASSERT_TRUE(image.has_value()) << image.error();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image->data()),
                  static_cast<std::streamsize>(image->size()));
    }

    qngss_buffer_desc m_info{0, nullptr};
};

// ---- small configuration images ------------------------------------------------

inline CfgNode* Find(CfgNode& node, const std::string& name) {
    // Looks at direct children only and gives the first match. The pointer refers into aChildren,
    // so don't hold it across adding or removing children.
    for (CfgNode& c : node.aChildren) {
        if (c.sName == name) {
            return &c;
        }
    }
    return nullptr;
}

// Overwrites the first attribute of that name in place, keeping its position; an absent name is
// appended at the end.
inline void SetAttr(CfgNode& node, const std::string& name, const std::string& value) {
    for (auto& a : node.aAttributes) {
        if (a.first == name) {
            a.second = value;
            return;
        }
    }
    node.aAttributes.emplace_back(name, value);
}

// Removes every attribute of that name; an absent name changes nothing.
inline void RemoveAttr(CfgNode& node, const std::string& name) {
    std::erase_if(node.aAttributes, [&](const auto& a) { return a.first == name; });
}

inline void RemoveChild(CfgNode& node, const std::string& name) {
    std::erase_if(node.aChildren, [&](const CfgNode& c) { return c.sName == name; });
}

// The algorithm, key, mode and padding names must be ones that MiniConfig lists under LegalValues,
// where K128 maps to 128 and GCM96 to 9.
inline CfgNode GlobalQop(const std::string& value, const std::string& mode, const std::string& key,
                         const std::string& digest) {
    return CfgNode{"GlobalQOP",
                   {{"Value", value},
                    {"ConfidentialityAlgorithm", "AES"},
                    {"IntegrityAlgorithm", digest},
                    {"KeyExchangeAlgorithm", "DH"},
                    {"KeyLength", key},
                    {"KeyLengthP", "K2048"},
                    {"Mode", mode},
                    {"Padding", "PKCS5Padding"}},
                   {},
                   {}};
}

inline CfgNode Mechanism(const std::string& name, const std::string& prefix, const std::string& lib,
                         const std::string& oid, bool isDefault) {
    CfgNode props{"MechanismProperties",
                  {{"MechanismEnabled", "yes"},
                   {"DefaultMechanism", isDefault ? "yes" : "no"},
                   {"MechanismRank", "20"}},
                  {},
                  {}};
    // The text names the Value of both global QOPs in MiniConfig; renaming one there means
    // changing it here too.
    CfgNode qop{"MechQop", {{"Value", "Default"}}, {"GCM96-128 CBC-128"}, {}};
    return CfgNode{"Mechanism",
                   {{"Name", name},
                    {"LibraryName", lib},
                    {"Prefix", prefix},
                    {"InterfaceType", "quendral"},
                    {"ObjectId", oid}},
                   {},
                   {props, qop}};
}

// One QN2 mechanism (default) and one JWT mechanism, two global QOPs.
inline CfgNode MiniConfig() {
    CfgNode header{"Header", {{"ConfigFileType", "User"}, {"Version", "1"}}, {"x"}, {}};
    // The order fixes the indexes for MechNode and PropsNode: 0 is QN2, 1 is JWT.
    CfgNode mechs{"Mechanisms",
                  {},
                  {},
                  {Mechanism("QN2", "QN2", "gssp2qn2", kQn2Oid, true),
                   Mechanism("JWT", "JWT", "gssp2jwt", kJwtOid, false)}};
    CfgNode legal{
        "LegalValues",
        {},
        {},
        {CfgNode{
             "AlgorithmName", {{"AES", "2"}, {"DH", "5"}, {"SHA1", "4"}, {"SHA256", "6"}}, {}, {}},
         CfgNode{"KeyLength", {{"K128", "128"}, {"K256", "256"}, {"K512", "512"}}, {}, {}},
         CfgNode{"KeyLengthP", {{"K2048", "2048"}}, {}, {}},
         CfgNode{"Mode", {{"CBC", "1"}, {"GCM", "5"}, {"GCM96", "9"}}, {}, {}},
         CfgNode{"Padding", {{"PKCS5Padding", "4"}}, {}, {}},
         CfgNode{"MechanismProperties",
                 {{"MechanismEnabled", "1"},
                  {"AuthenticationSupported", "2"},
                  {"DefaultMechanism", "16"},
                  {"MechanismRank", "17"},
                  {"LdapServerName", "28"},
                  {"LdapServerPort", "29"},
                  {"LdapBaseFQDN", "32"},
                  {"LdapGroupBaseFQDN", "34"},
                  {"LdapUserBaseFQDN", "35"},
                  {"LdapServicePassword", "42"},
                  {"CertificateFile", "60"},
                  {"PrivateKeyPassword", "62"},
                  {"SigningHashAlgorithm", "66"},
                  {"DHKeyP", "100"},
                  {"DHKeyG", "101"},
                  {"DHKeyP2048", "102"},
                  {"QuendralKeyTab", "110"},
                  {"JWTSkewTime", "116"}},
                 {},
                 {}}}};
    // Traced through LegalValues, GCM96-128 is mode 9, key 128 and digest 6, while CBC-128 is mode
    // 1, key 128 and digest 4.
    CfgNode qops{"GlobalQOPs",
                 {},
                 {},
                 {GlobalQop("GCM96-128", "GCM96", "K128", "SHA256"),
                  GlobalQop("CBC-128", "CBC", "K128", "SHA1")}};
    return CfgNode{"QngssConfigFile", {}, {}, {header, mechs, legal, qops}};
}

// Needs a Mechanisms child and an index below its child count; neither is checked. The reference
// points into root, so a change made through it is in the image written later.
inline CfgNode& MechNode(CfgNode& root, std::size_t i) {
    return Find(root, "Mechanisms")->aChildren[i];
}

inline CfgNode& PropsNode(CfgNode& root, std::size_t i) {
    return *Find(MechNode(root, i), "MechanismProperties");
}

}  // namespace secinit_test

#endif  // TESTS_SRC_TEST_SECINIT_FIXTURE_H
