// The built-in security configuration image and its generator.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qngss/builtin_config.h"
#include "qngss/builtin_dh_primes.h"
#include "qngss/cfg_image.h"
#include "qngss/cfg_image_check.h"

namespace {

// Checks the configuration image compiled into the library and the command-line generator that
// writes such images from XML. The BuiltinConfig tests open a fresh handle on the compiled-in
// image, wrap it in a Tree and compare names, attributes and words with fixed tables; element ids
// pass from one Tree call to the next, starting at the root, id 0. The CfgGenerator tests run the
// generator as a separate process and then open or hash the file it wrote. Handle owns a
// configuration handle while Tree just borrows it, so the Handle has to outlive the Tree.
struct HandleCloser {
    void operator()(tcfg_context_desc* h) const { TcfgCloseFile(h); }
};
using Handle = std::unique_ptr<tcfg_context_desc, HandleCloser>;

// A small reader over a configuration handle for the checks below.
class Tree {
public:
    // Borrows the handle without closing it; the caller's Handle must stay open for as long as
    // this Tree is used.
    explicit Tree(tcfg_handle_t h) : m_h(h) {}

    // Gives -1 when no direct child has that name. The library reports a missing name with status
    // 0 and id -1, so the expectation here trips on a refused call, such as one with an id outside
    // the image, and not on an absent child.
    int Child(int id, const char* name) const {
        int child = -1;
        EXPECT_EQ(TcfgGetChildElement_r(m_h, id, name, &child), 0);
        return child;
    }
    // Follows the names downwards from the root, so {"LegalValues", "MechanismProperties"} gives
    // the second element inside the first. An empty list gives 0, the root itself.
    int Path(std::initializer_list<const char*> names) const {
        int id = 0;
        for (const char* n : names) {
            id = Child(id, n);
            // Stops at the first missing name, since passing -1 on as a parent id would be refused
            // by the library and add a second, misleading failure.
            if (id < 0) {
                break;
            }
        }
        return id;
    }
    // Ids of the direct children in image order. The library allocates the list and the caller
    // frees it; for an element without children the list is null, which free accepts.
    std::vector<int> Children(int id) const {
        std::vector<int> out;
        ElementList_t* list = nullptr;
        int n = 0;
        EXPECT_EQ(TcfgEnumElements_r(m_h, id, &n, &list), 0);
        for (int k = 0; k < n; ++k) {
            out.push_back(list[k].ElementId);
        }
        std::free(list);
        return out;
    }
    // Keeps the image order and drops children with other names, so tests can count repeated
    // elements such as RequiredLibrary and index them by position.
    std::vector<int> Children(int id, const char* name) const {
        std::vector<int> out;
        for (int c : Children(id)) {
            if (Name(c) == name) {
                out.push_back(c);
            }
        }
        return out;
    }
    // The text is copied into a string and the pointer is not freed, unlike the lists the other
    // calls return. A null name becomes an empty string.
    std::string Name(int id) const {
        char* name = nullptr;
        EXPECT_EQ(TcfgGetElementName_r(m_h, id, &name), 0);
        return name ? name : "";
    }
    // Copies names and values into a map before the list is freed. Order is therefore alphabetical
    // and a repeated name would collapse into one entry, so size() counts distinct names.
    std::map<std::string, std::string> Attributes(int id) const {
        std::map<std::string, std::string> out;
        NameValueList_t* list = nullptr;
        int n = 0;
        EXPECT_EQ(TcfgEnumAttributes_r(m_h, id, &n, &list), 0);
        for (int k = 0; k < n; ++k) {
            out[list[k].pszName] = list[k].pszValue;
        }
        std::free(list);
        return out;
    }
    // Splits the element's data into words through TcfgGetDataEx_r. An element without data gives
    // an empty vector, but one with several data records makes the call return 1 and fails the
    // expectation.
    std::vector<std::string> Words(int id) const {
        std::vector<std::string> out;
        TokenList_t* list = nullptr;
        int n = 0;
        EXPECT_EQ(TcfgGetDataEx_r(m_h, id, &n, &list), 0);
        for (int k = 0; k < n; ++k) {
            out.emplace_back(list[k].pszToken);
            // Each word is its own allocation, so it is released one by one after being copied,
            // and the array that held the pointers is released after the loop.
            std::free(list[k].pszToken);
        }
        std::free(list);
        return out;
    }
    // Mechanisms are told apart by their Name attribute, because their elements all share the
    // element name "Mechanism". Returns the first match, or -1 when there is none.
    int Mechanism(const std::string& name) const {
        for (int m : Children(Child(0, "Mechanisms"))) {
            if (Attributes(m)["Name"] == name) {
                return m;
            }
        }
        return -1;
    }

private:
    tcfg_handle_t m_h;
};

// Reads a four-byte field at a byte offset in the machine's own byte order. Copying with memcpy
// avoids any alignment demand on the address; the caller keeps off + 4 within the image.
std::int32_t HeaderField(const void* image, std::size_t off) {
    std::int32_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(image) + off, 4);
    return v;
}

// Opens a new handle for each test and closes it when the fixture is destroyed. A fatal failure in
// SetUp makes the test framework skip the test body, so the tests can use m_h without checking it.
class BuiltinConfig : public ::testing::Test {
protected:
    void SetUp() override {
        m_h.reset(qngss_INT_OpenBuiltinConfig());
        ASSERT_TRUE(m_h);
    }
    Handle m_h;
};

TEST_F(BuiltinConfig, ImageHoldsTheRecordCountsOfThisBuild) {
    std::span<const std::uint8_t> image(qngssConfigData, qngssConfigDataSize);
    // Validation comes first, because the header fields read below mean little if the image itself
    // is refused.
    EXPECT_EQ(qngss::CheckCfgImage(image), qngss::CfgImageFault::None);
    EXPECT_EQ(HeaderField(qngssConfigData, 4), 0);  // Sequence
    // Each Count is the index of the last record.
    EXPECT_EQ(HeaderField(qngssConfigData, 12), 76);   // 77 elements
    EXPECT_EQ(HeaderField(qngssConfigData, 20), 616);  // 617 attributes
    EXPECT_EQ(HeaderField(qngssConfigData, 28), 16);   // 17 data records
    // The image ends on a four-byte boundary.
    EXPECT_EQ(qngssConfigDataSize % 4, 0u);
    // Offsets 32 and 40 hold the start and the size of the string area. Their sum equals the image
    // size, so the strings come last and nothing trails them.
    EXPECT_EQ(static_cast<std::size_t>(HeaderField(qngssConfigData, 32) +
                                       HeaderField(qngssConfigData, 40)),
              qngssConfigDataSize);
    // The unsized open trusts the header of the built-in image and agrees.
    Handle unsized(TcfgOpenMappedImage(qngssConfigData));
    EXPECT_TRUE(unsized);
}

TEST_F(BuiltinConfig, TopLevelSectionsInOrder) {
    Tree t(m_h.get());
    EXPECT_EQ(t.Name(0), "QngssConfigFile");
    std::vector<std::string> names;
    for (int c : t.Children(0)) {
        names.push_back(t.Name(c));
    }
    // Comparing the whole vector fixes both the set of sections and their order, so a new, missing
    // or moved section fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"Header", "Mechanisms", "LegalValues", "GlobalQOPs",
                                               "JWTAlgorithms"}));
    int header = t.Child(0, "Header");
    EXPECT_EQ(t.Attributes(header),
              (std::map<std::string, std::string>{{"ConfigFileType", "User"}, {"Version", "1"}}));
    // Starts at -1 so that a call which leaves the count untouched cannot pass for a real answer.
    // TcfgGetData_r reports whole data records rather than words.
    int n = -1;
    TokenList_t* data = nullptr;
    ASSERT_EQ(TcfgGetData_r(m_h.get(), header, &n, &data), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(data[0].pszToken, "");
    // Only the array is released here; the texts it points to are not separate allocations as they
    // are with TcfgGetDataEx_r.
    std::free(data);
}

TEST_F(BuiltinConfig, SevenMechanismsWithTheirNamesLibrariesAndOids) {
    Tree t(m_h.get());
    const struct {
        const char *name, *library, *prefix, *iface, *oid;
    } expected[] = {
        {"QN2", "gssp2qn2", "QN2", "quendral", "1.3.6.1.4.1.191.1.1012.1.1.9"},
        {"ldap", "gssp2ldap", "ldapv3", "custom", "1.3.6.1.4.1.191.1.1012.1.20"},
        {"KRB5", "gssp2gss", "gssp2gss", "gss", "1.2.840.113554.1.2.2"},
        {"SPNEGO", "gssp2spnego", "spnego", "negotiate", "1.3.6.1.5.5.2"},
        {"PROXY", "gssp2proxy", "Proxy", "custom", "1.3.6.1.4.1.28698.4.302.1.2"},
        {"QNNEGO", "gssp2qnnego", "QNNEGO", "negotiate", "1.3.6.1.4.1.28698.4.302.1.3"},
        {"JWT", "gssp2jwt", "JWT", "custom", "1.3.6.1.4.1.28698.4.302.1.4"},
    };
    std::vector<int> mechs = t.Children(t.Child(0, "Mechanisms"));
    // Fatal on purpose: the loop below indexes the expected table by position, so the number of
    // mechanisms has to match its seven rows.
    ASSERT_EQ(mechs.size(), 7u);
    for (std::size_t i = 0; i < mechs.size(); ++i) {
        auto a = t.Attributes(mechs[i]);
        EXPECT_EQ(t.Name(mechs[i]), "Mechanism");
        // The size is taken before the lookups because operator[] on a map inserts a missing name
        // and would change the count. With exactly five entries, the five lookups below cover the
        // whole element.
        EXPECT_EQ(a.size(), 5u);
        EXPECT_EQ(a["Name"], expected[i].name);
        EXPECT_EQ(a["LibraryName"], expected[i].library);
        EXPECT_EQ(a["Prefix"], expected[i].prefix);
        EXPECT_EQ(a["InterfaceType"], expected[i].iface);
        EXPECT_EQ(a["ObjectId"], expected[i].oid);
        // Exactly one properties element per mechanism, which lets other tests fetch it with Child
        // and not worry about duplicates.
        EXPECT_EQ(t.Children(mechs[i], "MechanismProperties").size(), 1u) << expected[i].name;
    }
}

TEST_F(BuiltinConfig, MechanismPropertiesSteerTheDefaults) {
    Tree t(m_h.get());
    const struct {
        const char* mech;
        std::size_t count;
        const char *isDefault, *ignoresQop, *rank;
    } expected[] = {
        {"QN2", 26, "yes", "no", "20"},  {"ldap", 55, "no", "no", "70"},
        {"KRB5", 41, "no", "yes", "40"}, {"SPNEGO", 38, "no", "", "65"},
        {"PROXY", 34, "no", "no", "70"}, {"QNNEGO", 17, "no", "", "10"},
        {"JWT", 36, "no", "no", "30"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.mech);
        auto p = t.Attributes(t.Child(t.Mechanism(e.mech), "MechanismProperties"));
        // Must precede the lookups: operator[] adds an entry for a name the mechanism lacks, which
        // would raise the count by one.
        EXPECT_EQ(p.size(), e.count);
        EXPECT_EQ(p["DefaultMechanism"], e.isDefault);
        EXPECT_EQ(p["MechanismIgnoresQop"], e.ignoresQop);
        EXPECT_EQ(p["MechanismRank"], e.rank);
        EXPECT_EQ(p["MechanismEnabled"], "yes");
    }
    // Every property name is one of the 77 legal ones.
    auto legal = t.Attributes(t.Path({"LegalValues", "MechanismProperties"}));
    EXPECT_EQ(legal.size(), 77u);
    EXPECT_EQ(legal["MechanismIgnoresQop"], "111");
    EXPECT_EQ(legal["MechanismEnabled"], "1");
    // Walks the properties of each mechanism and looks them up with count(), which leaves the
    // legal map unchanged. A property added to a mechanism also needs an entry in LegalValues.
    for (int m : t.Children(t.Child(0, "Mechanisms"))) {
        for (const auto& [name, value] : t.Attributes(t.Child(m, "MechanismProperties"))) {
            EXPECT_EQ(legal.count(name), 1u) << name;
        }
    }
}

TEST_F(BuiltinConfig, QopListsNameGlobalQops) {
    Tree t(m_h.get());
    std::vector<int> globals = t.Children(t.Child(0, "GlobalQOPs"));
    ASSERT_EQ(globals.size(), 18u);
    // Collects the Value of each global entry, so that the words in the mechanisms' own lists can
    // be checked for membership below.
    std::set<std::string> values;
    for (int g : globals) {
        auto a = t.Attributes(g);
        EXPECT_EQ(a.size(), 8u);
        values.insert(a["Value"]);
    }
    EXPECT_EQ(t.Attributes(globals[0])["Value"], "AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048");
    // Index 17 is the last of the 18 entries, so together with index 0 above both ends of the
    // section are pinned.
    EXPECT_EQ(t.Attributes(globals[17])["IntegrityAlgorithm"], "SHA256");

    const struct {
        const char* mech;
        std::size_t words;
        const char* first;
        const char* last;
    } expected[] = {
        {"QN2", 12, "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048",
         "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048"},
        {"ldap", 12, "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048",
         "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048"},
        {"PROXY", 9, "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048",
         "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048"},
        {"JWT", 12, "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048",
         "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048"},
    };
    // First and last word are compared as well as the count, because the order of the list is part
    // of the configuration. The words between them are checked just for being known global values.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.mech);
        std::vector<int> qops = t.Children(t.Mechanism(e.mech), "MechQop");
        ASSERT_EQ(qops.size(), 1u);
        EXPECT_EQ(t.Attributes(qops[0])["Value"], "Default");
        std::vector<std::string> words = t.Words(qops[0]);
        // Fatal because front() and back() below need a vector that is not empty.
        ASSERT_EQ(words.size(), e.words);
        EXPECT_EQ(words.front(), e.first);
        EXPECT_EQ(words.back(), e.last);
        for (const std::string& w : words) {
            EXPECT_EQ(values.count(w), 1u) << w;
        }
    }
    // These three mechanisms carry no MechQop element. Together with the four in the table above,
    // the seven mechanisms are covered.
    for (const char* none : {"KRB5", "SPNEGO", "QNNEGO"}) {
        EXPECT_TRUE(t.Children(t.Mechanism(none), "MechQop").empty()) << none;
    }
}

TEST_F(BuiltinConfig, OtherSectionsHoldTheirEntries) {
    Tree t(m_h.get());
    int krb5 = t.Mechanism("KRB5");
    std::vector<int> libs = t.Children(krb5, "RequiredLibrary");
    // Fatal because the next lines index entries 0 and 5, the ends of a six-entry list.
    ASSERT_EQ(libs.size(), 6u);
    EXPECT_EQ(t.Attributes(libs[0])["Path"], "/usr/lib64/libgssapi_krb5.so");
    EXPECT_EQ(t.Attributes(libs[5])["Path"], "/lib/libgssapi_krb5.so.2");

    std::vector<int> neg = t.Children(t.Mechanism("QNNEGO"), "NegotiatedMechanism");
    ASSERT_EQ(neg.size(), 5u);
    // Entry 1 has the same object identifier that the Mechanisms section gives to SPNEGO.
    EXPECT_EQ(t.Attributes(neg[1])["ObjectId"], "1.3.6.1.5.5.2");
    EXPECT_EQ(t.Attributes(neg[4])["Enable"], "yes");
    EXPECT_EQ(t.Children(t.Mechanism("SPNEGO"), "NegotiatedMechanism").size(), 1u);

    std::vector<std::string> jwt = t.Words(t.Child(t.Mechanism("JWT"), "JwtMechAlgorithms"));
    ASSERT_EQ(jwt.size(), 11u);
    EXPECT_EQ(jwt.back(), "CEA_A128GCM");
    EXPECT_EQ(t.Children(t.Child(0, "JWTAlgorithms")).size(), 11u);

    // A section keeps its legal values either as attributes or as words of its data, so one of the
    // two numbers in a row is zero. The eleven rows match the child count asserted below, so a new
    // section needs a row here.
    const struct {
        const char* element;
        std::size_t attributes;
        std::size_t words;
    } legal[] = {
        {"AlgorithmName", 9, 0},    {"KeyLength", 9, 0},
        {"KeyLengthP", 1, 0},       {"Mode", 10, 0},
        {"Padding", 5, 0},          {"MechanismProperties", 77, 0},
        {"InterfaceType", 0, 5},    {"AlgorithmType", 0, 3},
        {"ConfigFileType", 0, 2},   {"JWTAlgorithmName", 20, 0},
        {"JWTAlgorithmType", 3, 0},
    };
    int lv = t.Child(0, "LegalValues");
    ASSERT_EQ(t.Children(lv).size(), 11u);
    for (const auto& l : legal) {
        int id = t.Child(lv, l.element);
        // Stops before a missing section's id of -1 reaches the attribute and word calls.
        ASSERT_GE(id, 0) << l.element;
        EXPECT_EQ(t.Attributes(id).size(), l.attributes) << l.element;
        EXPECT_EQ(t.Words(id).size(), l.words) << l.element;
    }
    EXPECT_EQ(t.Attributes(t.Child(lv, "AlgorithmName"))["DIFFIE_HELLMAN"], "5");
}

// Reads the first run of non-blank characters, so a newline at the end of the file does not spoil
// the comparison. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    f >> s;
    return s;
}

// True when p has exactly the given number of bits and both p and (p - 1) / 2 pass the primality
// test. With small numbers, 23 qualifies because (23 - 1) / 2 = 11 is prime too, while 13 does not
// because it gives 6.
bool IsSafePrime(const std::string& hex, int bits) {
    BIGNUM* p = nullptr;
    // BN_hex2bn returns how many digits it consumed, so a stray character makes the result shorter
    // than the string and the text is refused.
    if (BN_hex2bn(&p, hex.c_str()) != static_cast<int>(hex.size())) {
        BN_free(p);
        return false;
    }
    BIGNUM* q = BN_dup(p);
    // Subtracting one and then shifting right by one bit gives (p - 1) / 2. This works on a
    // duplicate, since p itself is still needed for its own test.
    BN_sub_word(q, 1);
    BN_rshift1(q, q);
    BN_CTX* ctx = BN_CTX_new();
    // The cheap bit count is tested first and spares the primality tests on a number of the wrong
    // size. Comparing with 1 also treats an error return of -1 as a failure.
    bool ok = BN_num_bits(p) == bits && BN_check_prime(p, ctx, nullptr) == 1 &&
              BN_check_prime(q, ctx, nullptr) == 1;
    BN_CTX_free(ctx);
    BN_free(q);
    BN_free(p);
    return ok;
}

TEST_F(BuiltinConfig, DiffieHellmanGroupsMatchTheCommittedPrimes) {
    const std::string dir = std::string(QSQL_SOURCE_DIR) + "/src/qngss/config/";
    EXPECT_EQ(ReadText(dir + "dh_prime_640.hex"), QNGSS_BUILTIN_DH_P640);
    EXPECT_EQ(ReadText(dir + "dh_prime_2048.hex"), QNGSS_BUILTIN_DH_P2048);
    EXPECT_TRUE(IsSafePrime(QNGSS_BUILTIN_DH_P640, 640));
    EXPECT_TRUE(IsSafePrime(QNGSS_BUILTIN_DH_P2048, 2048));
    // The generator 5 is padded to the width of its prime: 158 zeros and "05" make 160 hex digits,
    // which is 640 bits. In the same way 510 + 2 = 512 digits make 2048 bits.
    EXPECT_EQ(std::string(QNGSS_BUILTIN_DH_G640), std::string(158, '0') + "05");
    EXPECT_EQ(std::string(QNGSS_BUILTIN_DH_G2048), std::string(510, '0') + "05");

    Tree t(m_h.get());
    const std::map<std::string, std::string> groups = {
        {"DHKeyP", QNGSS_BUILTIN_DH_P640},
        {"DHKeyG", QNGSS_BUILTIN_DH_G640},
        {"DHKeyP2048", QNGSS_BUILTIN_DH_P2048},
        {"DHKeyG2048", QNGSS_BUILTIN_DH_G2048},
    };
    // Counts the matches because the loop skips a parameter that a mechanism does not have.
    // Without the total, a mechanism that lost its group would pass unnoticed.
    int found = 0;
    for (int m : t.Children(t.Child(0, "Mechanisms"))) {
        auto p = t.Attributes(t.Child(m, "MechanismProperties"));
        for (const auto& [name, value] : groups) {
            if (p.count(name)) {
                EXPECT_EQ(p[name], value) << name;
                ++found;
            }
        }
    }
    EXPECT_EQ(found, 4 + 4 + 4 + 2);  // QN2, ldap, PROXY: both groups; JWT: the 2048-bit one
}

// ---- the generator ---------------------------------------------------------------

std::string Generator() {
    return std::string(QSQL_BINARY_DIR) + "/src/qngss_cfggen";
}
std::string TempPath(const char* tag) {
    // The process id keeps test processes running at the same time from overwriting one another's
    // files; the tag separates files within one process.
    return std::string(::testing::TempDir()) + "cfggen_" + tag + "_" + std::to_string(::getpid());
}

int RunTool(const std::string& cmd) {
    // The tool's output is discarded, so the exit status is all a test can go by.
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    // std::system returns a wait status, not the exit code itself. A command that did not exit
    // normally gives -1, which cannot be mistaken for the 0 or 1 the tests expect.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(CfgGenerator, MacosImageLeavesOutSpnegoAndProxy) {
    const std::string out = TempPath("macos.bin");
    // The platform is an argument, so the macOS image can be generated and examined on any host
    // that runs this test.
    ASSERT_EQ(RunTool(Generator() + " --platform macos --input " + QSQL_SOURCE_DIR +
                      "/src/qngss/config/qngssconfig.xml --image " + out),
              0);
    Handle h(TcfgOpenFile(out.c_str(), TCFG_OPEN_NONE));
    ASSERT_TRUE(h);
    QngssHeader_t* hdr = h->pFileHdr;
    // As in the built-in image, these are indexes of the last record: 65 elements, 525 attributes
    // and 16 data records. The Linux image has 77, 617 and 17.
    EXPECT_EQ(hdr->Element.Count, 64);
    EXPECT_EQ(hdr->Attribute.Count, 524);
    EXPECT_EQ(hdr->Data.Count, 15);
    Tree t(h.get());
    std::vector<std::string> names;
    for (int m : t.Children(t.Child(0, "Mechanisms"))) {
        names.push_back(t.Attributes(m)["Name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"QN2", "ldap", "KRB5", "QNNEGO", "JWT"}));
    std::vector<int> libs = t.Children(t.Mechanism("KRB5"), "RequiredLibrary");
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(t.Attributes(libs[0])["Path"], "/usr/lib/libgssapi_krb5.dylib");
    // Four entries, against the five that the Linux image holds.
    EXPECT_EQ(t.Children(t.Mechanism("QNNEGO"), "NegotiatedMechanism").size(), 4u);
    ::unlink(out.c_str());
}

// Lower-case hex with the high half of each byte first, so a byte 0xe1 becomes "e1". The pinned
// digests are compared as text and have to use the same form.
std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Each build's image byte for byte: its size and SHA-256, and the compiled-in image is this
// platform's. A change to the configuration, the primes or the image writer shows here, and
// the figures are updated with it on purpose.
TEST(CfgGenerator, ImagesHaveTheirPinnedSizesAndDigests) {
    struct Image {
        const char* pszPlatform;
        std::size_t uSize;
        const char* pszSha256;
    };
    const Image aImages[] = {
        {"linux", 14784, "e1009bc889dc62e3c9d9908d0542197729a680d4e55a311b6238d7aac37c0a8c"},
        {"macos", 13016, "39a156111264dbb13809c9a37ded38c93e8ee8f4e014e6a0be5ed1039c3721fd"},
    };
#ifdef __APPLE__
    // Names the platform whose image is compiled into this test's build, written just as in the
    // table so that the two can be compared.
    const std::string sBuilt = "macos";
#else
    const std::string sBuilt = "linux";
#endif
    // Both images are generated on either host, so a change that affects just the other platform
    // is still noticed.
    for (const Image& image : aImages) {
        SCOPED_TRACE(image.pszPlatform);
        const std::string out = TempPath(image.pszPlatform);
        ASSERT_EQ(RunTool(Generator() + " --platform " + image.pszPlatform + " --input " +
                          QSQL_SOURCE_DIR + "/src/qngss/config/qngssconfig.xml --image " + out),
                  0);
        std::ifstream in(out, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. The file is read completely before it is removed.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        ::unlink(out.c_str());
        EXPECT_EQ(bytes.size(), image.uSize);
        EXPECT_EQ(Sha256Hex(bytes), image.pszSha256);
        // The compiled-in image can be compared with one row only, the one for the platform this
        // build targets.
        if (sBuilt == image.pszPlatform) {
            EXPECT_EQ(qngssConfigDataSize, image.uSize);
            EXPECT_EQ(Sha256Hex({qngssConfigData, qngssConfigDataSize}), image.pszSha256);
        }
    }
}

// Three of these inputs are well-formed XML and are refused for other reasons: text mixed with
// child elements, an unknown platform name, and a tree without any data record. The exit code has
// to be exactly 1, so a crash does not count as a refusal.
TEST(CfgGenerator, RefusesMalformedConfigurations) {
    const struct {
        const char* name;
        const char* xml;
    } cases[] = {
        {"unclosed element", "<R a=\"1\"><X>t</R>"},
        {"text beside child elements", "<R a=\"1\">text<X>t</X></R>"},
        {"repeated attribute", "<R a=\"1\" a=\"2\"><X>t</X></R>"},
        {"unquoted value", "<R a=1><X>t</X></R>"},
        {"unknown entity", "<R a=\"&nbsp;\"><X>t</X></R>"},
        {"unknown platform", "<R a=\"1\"><X platform=\"win\">t</X></R>"},
        {"no data record", "<R a=\"1\"/>"},
        {"trailing text", "<R a=\"1\"><X>t</X></R>junk"},
    };
    const std::string in = TempPath("bad.xml");
    const std::string out = TempPath("bad.bin");
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the generator starts. Opening it also truncates the file, leaving nothing of the
        // previous case.
        std::ofstream(in) << c.xml;
        EXPECT_EQ(RunTool(Generator() + " --platform linux --input " + in + " --image " + out), 1)
            << c.name;
    }
    // A well-formed one, entities included, for contrast.
    std::ofstream(in) << "<?xml version=\"1.0\"?><!-- c --><R a=\"x&amp;y&#65;\"><X> t  u </X></R>";
    ASSERT_EQ(RunTool(Generator() + " --platform linux --input " + in + " --image " + out), 0);
    Handle h(TcfgOpenFile(out.c_str(), TCFG_OPEN_NONE));
    ASSERT_TRUE(h);
    Tree t(h.get());
    // Entities are decoded: "&amp;" becomes "&" and "&#65;" becomes "A", so "x&amp;y&#65;" reads
    // back as "x&yA".
    EXPECT_EQ(t.Attributes(0)["a"], "x&yA");
    EXPECT_EQ(t.Words(t.Child(0, "X")), (std::vector<std::string>{"t", "u"}));
    ::unlink(in.c_str());
    ::unlink(out.c_str());
}

}  // namespace
