// IP-address logon policy: filter files, entry parsing, evaluation and the
// public inquiry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qngss/cfg_image_writer.h"
#include "qngss/gsspapi.h"
#include "qngss/ip_policy.h"
#include "qngss/qngss_mechinfo.h"

namespace {

using qngss::CfgNode;

sockaddr_storage Addr(const char* text) {
    sockaddr_storage ss{};
    if (std::strchr(text, ':') != nullptr) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    }
    return ss;
}

// One filter element for Image. The entries keep their order in the file, and the first string of
// each pair becomes the element name itself.
struct Filter {
    std::string type;  // "" for none
    std::vector<std::string> tagrefs;
    std::vector<std::pair<std::string, std::string>> entries;  // {"allow"|"deny", ip}
};

// Builds the tree root, system, then users and ipfilters. User pairs are {tag, name}, and a filter
// points at a user through the tag, not through the name. With withUsers false the users container
// is left out entirely, which is not the same as an empty one.
CfgNode Image(const std::vector<std::pair<std::string, std::string>>& users,
              const std::vector<Filter>& filters, bool withUsers = true) {
    CfgNode root{"root", {}, {"x"}, {}};
    CfgNode system{"system", {}, {}, {}};
    if (withUsers) {
        CfgNode u{"users", {}, {}, {}};
        for (const auto& [tag, name] : users) {
            u.aChildren.push_back({"user", {{"name", name}, {"tag", tag}}, {}, {}});
        }
        system.aChildren.push_back(u);
    }
    CfgNode f{"ipfilters", {}, {}, {}};
    for (const Filter& flt : filters) {
        CfgNode n{"filter", {}, {}, {}};
        // An empty type writes no attribute at all, so the evaluator has to apply its default
        // kind. The tests expect that default to be restrictive.
        if (!flt.type.empty()) {
            n.aAttributes.push_back({"type", flt.type});
        }
        for (const std::string& t : flt.tagrefs) {
            n.aChildren.push_back({"AppliesTo", {{"tagref", t}}, {}, {}});
        }
        for (const auto& [kind, ip] : flt.entries) {
            n.aChildren.push_back({kind, {{"ip", ip}}, {}, {}});
        }
        f.aChildren.push_back(n);
    }
    system.aChildren.push_back(f);
    root.aChildren.push_back(system);
    return root;
}

// Owns a temporary file and, through Use, the policy setting of the whole process. The destructor
// calls the library with an empty name before it deletes the file and ignores the result, because
// that call is expected to report failure.
class PolicyFile {
public:
    PolicyFile() {
        // mkstemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal. Only the name is kept; the descriptor is closed because Write
        // reopens the file by path.
        char tmpl[] = "/tmp/qsql_ipfilter_XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        m_sPath = tmpl;
    }
    ~PolicyFile() {
        qngss_buffer_desc none{0, nullptr};
        qngss_use_ip_policy_file(nullptr, &none);
        std::remove(m_sPath.c_str());
    }
    // Replaces the whole file and gives it a chosen modification time. Two writes in one test can
    // follow each other within the clock's resolution, so explicit times such as 1000 and 2000
    // keep them distinguishable. A failed ASSERT leaves only this function, and the calling test
    // goes on.
    void Write(const CfgNode& root, long mtime = 1000) {
        auto bytes = qngss::WriteCfgImage(root);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. It must happen before utimensat, since a later flush would replace the time
        // set there.
        std::ofstream(m_sPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, m_sPath.c_str(), times, 0), 0);
    }
    // Returns the major code for the caller to assert on and checks here that the minor code fits
    // it: success on 0, otherwise the same value that NoFilterFile expects for an empty name. The
    // length passed does not count the terminating null.
    OM_uint32 Use() {
        qngss_buffer_desc b{m_sPath.size(), m_sPath.data()};
        OM_uint32 minor = 0;
        const OM_uint32 major = qngss_use_ip_policy_file(&minor, &b);
        EXPECT_EQ(minor, major == 0 ? QNGSS_MIN_SUCCESS : 0xE10000CCu);
        return major;
    }

private:
    std::string m_sPath;
};

// A user-properties buffer with one user-name record.
std::vector<unsigned char> UserRecord(const std::string& name) {
    // Six header bytes, the name and at least one zero byte, rounded up to a multiple of four. For
    // "alice" this is 5 + 7 + 3 = 15, masked down to 12: six bytes of header, five of name, one of
    // padding.
    const std::size_t len = (name.size() + 7 + 3) & ~std::size_t{3};
    std::vector<unsigned char> rec(len, 0);
    // The header holds the record id at offset 0, the full record length at 2 and the name length
    // at 4, each in host byte order. The hand-written records further down list the low byte first
    // and so assume a little-endian host.
    const std::uint16_t id = 9;
    const auto l = static_cast<std::uint16_t>(len);
    const auto n = static_cast<std::uint16_t>(name.size());
    std::memcpy(rec.data(), &id, 2);
    std::memcpy(rec.data() + 2, &l, 2);
    std::memcpy(rec.data() + 4, &n, 2);
    std::memcpy(rec.data() + 6, name.data(), name.size());
    return rec;
}

// 1 permitted, 0 restricted, -1 the call failed.
int Allowed(const std::string& user, const char* address) {
    // The descriptor only points into this vector, so the vector has to live until the inquiry
    // returns.
    std::vector<unsigned char> rec = UserRecord(user);
    qngss_buffer_desc props{rec.size(), rec.data()};
    sockaddr_storage ss = Addr(address);
    qngss_ip_policy_desc policy{};
    // Starts out nonzero so that a call which leaves the field alone is caught by the check below.
    policy.Reserved = 5;
    OM_uint32 minor = 0;
    const OM_uint32 major = qngss_inquire_ip_policy_for_user(
        &minor, reinterpret_cast<sockaddr*>(&ss), nullptr, &props, &policy);
    if (major != 0) {
        return -1;
    }
    EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
    EXPECT_EQ(policy.Reserved, 0u);  // the word is cleared first
    return policy.LogonAllowed;
}

const std::vector<std::pair<std::string, std::string>> kUsers = {{"t1", "alice"}, {"t2", "bob"}};

TEST(IpPolicy, FilterKindsAndUsers) {
    PolicyFile file;
    file.Write(
        Image(kUsers,
              {
                  {"", {"t1"}, {{"allow", "10.0.0.0/8"}}},
                  {"Permissive", {"T2"}, {{"deny", "192.168.0.0/16"}, {"allow", "192.168.7.0/24"}}},
              }));
    ASSERT_EQ(file.Use(), 0u);
    struct {
        const char* user;
        const char* address;
        int allowed;
    } cases[] = {
        {"alice", "10.1.2.3", 1},        {"alice", "192.168.1.1", 0},
        {"ALICE", "192.168.1.1", 0},  // another case still matches
        {"bob", "192.168.7.9", 1},       {"bob", "192.168.8.9", 0},
        {"bob", "10.0.0.1", 1},          {"carol", "192.168.8.9", 1},  // no filter applies
        {"alice", "::ffff:10.1.2.3", 1},                               // IPv4-mapped IPv6 address
        {"alice", "2001:db8::1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Allowed(c.user, c.address), c.allowed) << c.user << " " << c.address;
    }
}

// A tagref that matches no user widens the filter to everybody instead of disabling it, both for a
// listed user and for one the file does not name. The last check shows that the entry is still
// evaluated and not everyone is simply refused.
TEST(IpPolicy, UnknownTagAppliesToEverybody) {
    PolicyFile file;
    file.Write(Image(kUsers, {{"", {"nobody"}, {{"allow", "10.0.0.0/8"}}}}));
    ASSERT_EQ(file.Use(), 0u);
    EXPECT_EQ(Allowed("alice", "11.0.0.1"), 0);
    EXPECT_EQ(Allowed("anyone", "11.0.0.1"), 0);
    EXPECT_EQ(Allowed("anyone", "10.0.0.1"), 1);
}

// One restrictive filter with one allow entry for everybody: the address is
// admitted exactly when the entry matches it.
TEST(IpPolicy, EntryParsing) {
    struct {
        const char* ip;
        const char* address;
        int matches;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 1},
        {"10.1.2.3", "10.1.2.4", 0},
        {"10.1.2.3/24", "10.1.2.200", 1},
        {"10.1.2.3/255.255.0.0", "10.1.99.1", 1},
        {"10.1.2.3/255.255.0.0", "10.2.0.1", 0},
        {"10.1.2.3/0x10", "10.1.77.1", 1},  // C notation: 16 bits
        {"10.1.2.3/020", "10.1.77.1", 1},   // C notation: octal 16
        {"10.1.2.3/40", "10.1.2.3", 1},     // 32 or more: all bits
        {"10.1.2.3/0", "172.16.0.1", 1},    // IPv4 prefix 0 matches every IPv4 address
        {"10.1.2.3/0", "2001:db8::1", 0},
        {"2001:db8::1/0", "2001:db8::1", 1},  // IPv6 prefix 0: only the exact address
        {"2001:db8::1/0", "2001:db8::2", 0},
        {"2001:db8::/32", "2001:db8:ffff::7", 1},
        {"2001:db8::/32", "2001:db9::7", 0},
        {"2001:db8::1/128", "2001:db8::1", 1},
        {"2001:db8::1", "2001:db8::2", 0},
        // entries that do not parse match nothing
        {"10.1.2.3/255.x.0.0", "10.1.2.3", 0},
        {"10.1.2.3/abc", "10.1.2.3", 0},
        {"10.1.2.3/8junk", "10.1.2.3", 0},
        {"10.1.2.3/-1", "10.1.2.3", 0},
        {"10.1.2/8", "10.1.2.3", 0},
        {"host.example", "10.1.2.3", 0},
        {"localhost", "127.0.0.1", 0},
        {"2001:db8::zz", "2001:db8::1", 0},
        {"", "10.1.2.3", 0},
    };
    for (const auto& c : cases) {
        // A new file for each row, because Write gives all rows the same default time and a
        // rewritten file could not be told from the previous one by its timestamp.
        PolicyFile file;
        file.Write(Image(kUsers, {{"", {"nobody"}, {{"allow", c.ip}}}}));
        ASSERT_EQ(file.Use(), 0u);
        EXPECT_EQ(Allowed("alice", c.address), c.matches) << c.ip << " vs " << c.address;
    }
}

// The closure is the test's vector. The message is copied into a string, so the pointer need not
// stay valid after the callback returns.
void Collect(const char* message, void* closure) {
    static_cast<std::vector<std::string>*>(closure)->push_back(message);
}

TEST(IpPolicy, UnparsableDenyInPermissiveFilterDeniesNothingAndIsLogged) {
    std::vector<std::string> lines;
    // Registered before the file is loaded, so the message is caught whether loading or evaluation
    // produces it.
    ASSERT_EQ(gssp_register_logging_callback(nullptr, Collect, &lines), 0u);
    PolicyFile file;
    // The only entry is unusable, so nothing is denied and the permissive default admits alice.
    // Were the lower-case type not recognized, the filter would act as a restrictive one without
    // allow entries and refuse her.
    file.Write(Image(kUsers, {{"permissive", {"t1"}, {{"deny", "10.0.0.0/bad.mask"}}}}));
    ASSERT_EQ(file.Use(), 0u);
    EXPECT_EQ(Allowed("alice", "10.0.0.1"), 1);
    gssp_unregister_logging_callback(nullptr, Collect);
    bool logged = false;
    for (const std::string& l : lines) {
        logged = logged || l.find("\"10.0.0.0/bad.mask\" cannot be parsed") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(IpPolicy, MissingContainersPermitEverybody) {
    PolicyFile file;
    file.Write(Image(kUsers, {{"", {"t1"}, {{"allow", "10.0.0.0/8"}}}}, /*withUsers=*/false));
    ASSERT_EQ(file.Use(), 0u);
    EXPECT_EQ(Allowed("alice", "11.0.0.1"), 1);
}

TEST(IpPolicy, ChangedFileIsReevaluated) {
    PolicyFile file;
    file.Write(Image(kUsers, {{"", {"t1"}, {{"allow", "10.0.0.0/8"}}}}), 1000);
    ASSERT_EQ(file.Use(), 0u);
    EXPECT_EQ(Allowed("alice", "11.0.0.1"), 0);
    // A new rule set on disk: the old filter disappears, bob gets one.
    file.Write(Image(kUsers, {{"", {"t2"}, {{"allow", "11.0.0.0/8"}}}}), 2000);
    EXPECT_EQ(Allowed("alice", "11.0.0.1"), 1);
    EXPECT_EQ(Allowed("bob", "10.0.0.1"), 0);
}

TEST(IpPolicy, LongUserNamesAreComparedWhole) {
    const std::string longName(40, 'a');
    // Also 40 characters long, so neither the length nor a comparison of the first 30 characters
    // can tell the two names apart.
    const std::string sameStart = std::string(30, 'a') + "bbbbbbbbbb";
    PolicyFile file;
    file.Write(Image({{"t1", longName}}, {{"", {"t1"}, {{"allow", "10.0.0.0/8"}}}}));
    ASSERT_EQ(file.Use(), 0u);
    EXPECT_EQ(Allowed(longName, "11.0.0.1"), 0);   // the filter applies to the long name
    EXPECT_EQ(Allowed(sameStart, "11.0.0.1"), 1);  // and not to another name with its first 30
}

TEST(IpPolicy, InquiryArgumentsAndRecords) {
    PolicyFile file;
    file.Write(Image(kUsers, {{"", {"t1"}, {{"allow", "10.0.0.0/8"}}}}));
    ASSERT_EQ(file.Use(), 0u);
    // Outside alice's allowed range, so a successful inquiry below must report 0; a result of 1
    // would mean that her name was not found.
    sockaddr_storage ss = Addr("11.0.0.1");
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    qngss_ip_policy_desc policy{};
    OM_uint32 minor = 0;
    std::vector<unsigned char> rec = UserRecord("alice");
    qngss_buffer_desc props{rec.size(), rec.data()};
    // The three calls leave out the address, then both sources of the user name, then the output
    // structure.
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, nullptr, nullptr, &props, &policy),
              0x000D0000u);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, sa, nullptr, nullptr, &policy), 0x000D0000u);
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, sa, nullptr, &props, nullptr), 0x000D0000u);

    // A zero-length record ends the walk instead of stalling; a record that
    // claims more than remains is not read.
    std::vector<unsigned char> zero = {8, 0, 0, 0, 9, 0, 12, 0, 5, 0, 'a', 'l', 'i', 'c', 'e', 0};
    // The first record has length 0, and a complete record for "alice" follows it. The refusal
    // shows that the walk stops there and does not look for the later record.
    qngss_buffer_desc zp{zero.size(), zero.data()};
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, sa, nullptr, &zp, &policy), 0x000D0000u);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
    // The record claims 200 bytes but the buffer holds 12. The name would fit in those 12, so the
    // refusal rests on the record length alone.
    std::vector<unsigned char> over = {9, 0, 200, 0, 5, 0, 'a', 'l', 'i', 'c', 'e', 0};
    qngss_buffer_desc op{over.size(), over.data()};
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, sa, nullptr, &op, &policy), 0x000D0000u);

    // An attributes record before the user name is passed over.
    std::vector<unsigned char> both = {8, 0, 16, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The leading record is 16 bytes long, as its length field says, which puts the user-name
    // record exactly where the walk continues.
    both.insert(both.end(), rec.begin(), rec.end());
    qngss_buffer_desc bp{both.size(), both.data()};
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, sa, nullptr, &bp, &policy), 0u);
    EXPECT_EQ(policy.LogonAllowed, 0u);

    // From a name handle.
    qngss_name_t name = nullptr;
    const char text[] = "ALICE";
    qngss_buffer_desc nb{5, const_cast<char*>(text)};
    ASSERT_EQ(gssp_import_name(&minor, &nb, GSS_C_NT_QNAT_MECHDATA_UTF8, &name), 0u);
    PreHeader_t ph{QNGSS_PREHEADER_ID, 0, QNGSS_STRUCT_NAME, name};
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, sa, &ph, nullptr, &policy), 0u);
    EXPECT_EQ(policy.LogonAllowed, 0u);
    // The handle still belongs to a valid name and only the type field changes, so the refusal
    // depends on that field.
    ph.StructType = QNGSS_STRUCT_CRED;  // not a name handle
    EXPECT_EQ(qngss_inquire_ip_policy_for_user(&minor, sa, &ph, nullptr, &policy), 0x000D0000u);
    gssp_release_name(&minor, &name);
}

TEST(IpPolicy, NoFilterFile) {
    qngss_buffer_desc none{0, nullptr};
    OM_uint32 minor = 0;
    EXPECT_EQ(qngss_use_ip_policy_file(&minor, &none), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000CCu);
    std::string missing = "/nonexistent/qsql/filter.bin";
    qngss_buffer_desc b{missing.size(), missing.data()};
    EXPECT_EQ(qngss_use_ip_policy_file(&minor, &b), 0x000D0000u);
    // The inquiry must find no data here even when earlier tests in the same process loaded a
    // policy through PolicyFile.
    EXPECT_EQ(Allowed("alice", "10.0.0.1"), -1);  // no data: the inquiry fails
    EXPECT_EQ(qngss_INT_GetLogonPolicy(nullptr, nullptr, nullptr, nullptr),
              QNGSS_LP_NO_DATA_PRESENT);
}

TEST(IpPolicy, ConcurrentEvaluations) {
    PolicyFile file;
    file.Write(Image(kUsers, {{"", {"t1"}, {{"allow", "10.0.0.0/8"}}}}));
    ASSERT_EQ(file.Use(), 0u);
    std::vector<std::thread> threads;
    // One slot per thread, allocated before the threads start, so the counters need no lock. They
    // are read only after all threads are joined.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                // Odd rounds use an admitted address and even rounds a refused one, so i % 2 is
                // also the expected result. A failed call returns -1 and counts as wrong in both
                // cases.
                wrong[t] += Allowed("alice", (i % 2) != 0 ? "10.0.0.1" : "11.0.0.1") != (i % 2);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Zero bits give the full mask, in line with the rule above that an IPv6 prefix of 0 matches only
// the exact address, and counts above 128 are capped. For 68, four full groups use 64 bits and the
// remaining four set the top digit of the fifth: F000.
TEST(IpPolicy, IPv6MaskText) {
    struct {
        unsigned long bits;
        const char* text;
    } cases[] = {
        {0, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
        {128, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
        {200, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
        {1, "8000::"},
        {64, "FFFF:FFFF:FFFF:FFFF::"},
        {68, "FFFF:FFFF:FFFF:FFFF:F000::"},
        {127, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFE"},
    };
    for (const auto& c : cases) {
        char* text = qngss_INT_BitsToIPv6mask(c.bits);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << c.bits;
        // The text is a heap allocation handed to the caller, who releases it with free.
        std::free(text);
    }
}

}  // namespace
