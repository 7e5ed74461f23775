// Logon-data parsing, the Kerberos logon-data check and the user-property
// records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qngss/gsspapi.h"
#include "qngss/logon_data.h"
#include "qngss_fake_mechs.h"
#include "support/ParamNames.h"

namespace {

// Small status numbers become 0xAB00xxxx; everything else passes unchanged,
// as the mechanisms' mappers do.
OM_uint32 TestMapper(int status) {
    // Status 16 becomes 0xAB000010, while a negative status or one of 100 and above is only cast.
    // The distinct prefix lets a test tell a mapped parser status from a minor code that is
    // returned as it is.
    return status >= 0 && status < 100 ? 0xAB000000u + static_cast<OM_uint32>(status)
                                       : static_cast<OM_uint32>(status);
}

constexpr OM_uint32 kFail = 0x000D0000u;

// Result of one parse, with the eleven output pointers folded into a map. A key is present only
// when the call returned a string for it, so comparing the whole map also catches outputs that
// were set but not expected.
struct Parsed {
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    std::map<std::string, std::string> out;
};

// Runs the parser with every output requested and takes over the returned strings, so a caller has
// nothing to free.
Parsed Parse(const char* text, int flags) {
    // The order must match the output arguments in the call below, because v[i] is stored under
    // names[i]. These are labels for the expected maps and not always the input keyword: the value
    // of "userproperties=" is found under "userprops".
    const char* names[] = {"upn",  "authcid", "password",  "realm", "authzid", "mech",
                           "user", "profile", "userprops", "cred",  "token"};
    char* v[11];
    std::memset(v, 0x5A, sizeof v);  // outputs must be cleared by the call
    Parsed p;
    p.major =
        qnat_parse_logon_f(TestMapper, &p.minor, text, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                           &v[6], &v[7], &v[8], &v[9], &v[10], static_cast<qnat_flags_t>(flags));
    // Runs after failures too. A string the parser left behind would land in the map and break the
    // comparison with an empty expectation, and a pointer it never wrote would still hold the 0x5A
    // fill and be taken for a string.
    for (int i = 0; i < 11; ++i) {
        if (v[i] != nullptr) {
            p.out[names[i]] = v[i];
            // The strings come from the C heap and pass to the caller, so they are released with
            // free and not delete. The map has already made its own copy.
            std::free(v[i]);
        }
    }
    return p;
}

using Out = std::map<std::string, std::string>;

// One row of the table: the input, the flags, and what must come back. The status is written as
// the small number before TestMapper changes it, and a failing row leaves the map empty.
struct Case {
    const char* text;
    int flags;
    int status;  // 0 success
    Out out;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the row in
// failure messages, so it has to stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.text << "\" flags " << c.flags;
}

class LogonDataTable : public ::testing::TestWithParam<Case> {};

TEST_P(LogonDataTable, Parses) {
    const Case& c = GetParam();
    Parsed p = Parse(c.text, c.flags);
    // Success and failure differ in both codes. A row with status 9 expects kFail as major and
    // 0xAB000009 as minor, while a good row expects major 0 and the library's own success value as
    // minor.
    if (c.status == 0) {
        EXPECT_EQ(p.major, 0u) << c.text;
        EXPECT_EQ(p.minor, QNGSS_MIN_SUCCESS) << c.text;
    } else {
        EXPECT_EQ(p.major, kFail) << c.text;
        EXPECT_EQ(p.minor, 0xAB000000u + static_cast<OM_uint32>(c.status)) << c.text;
    }
    EXPECT_EQ(p.out, c.out) << c.text;  // nothing is left allocated after a failure
}

constexpr int kPw = QNAT_FLAG_UNESCAPE_PASSWORD;
constexpr int kAll = QNAT_FLAG_UNESCAPE_ALL;

// The rows cover repeated keywords, each with its own status, then quoting and bare principals. In
// quotes a doubled quote stands for one, so 'it''s' gives it's, and an unclosed quote runs to the
// end of the text. A bare principal is returned whole as upn. With the password flag it must also
// split at "@@", so "joe" alone gives 16, while with all flags "joe" is accepted as a plain user.
// With no flags there is no split and no such check.
INSTANTIATE_TEST_SUITE_P(
    Items, LogonDataTable,
    ::testing::Values(
        Case{"authcid=joe password=s3cr3t", kPw, 0, {{"authcid", "joe"}, {"password", "s3cr3t"}}},
        Case{"AUTHCID=joe", kPw, 0, {{"authcid", "joe"}}},
        Case{"authcid=joe authcid=ann", kPw, 9, {}}, Case{"password=a password=b", 0, 10, {}},
        Case{"realm=R realm=S", 0, 11, {}}, Case{"authzid=a authzid=b", 0, 12, {}},
        Case{"mech=a mech=b", 0, 13, {}}, Case{"user=a user=b", 0, 14, {}},
        Case{"profile=a profile=b", 0, 15, {}},
        Case{"userproperties=a userproperties=b", 0, 25, {}}, Case{"token=a token=b", 0, 26, {}},
        Case{"cred=a cred=b", 0, 29, {}},
        Case{"authcid=joe,password=s3cr3t", kPw, 0, {{"authcid", "joe"}}},
        Case{"password='it''s'", 0, 0, {{"password", "it's"}}},
        Case{"password=\"a b\" user=x", 0, 0, {{"password", "a b"}, {"user", "x"}}},
        Case{"password='open", 0, 0, {{"password", "open"}}}, Case{"profile=p1 foo", 0, 16, {}},
        Case{"user=x mech=QN2 realm=R authzid=z token=t cred=c userproperties=u",
             0,
             0,
             {{"user", "x"},
              {"mech", "QN2"},
              {"realm", "R"},
              {"authzid", "z"},
              {"token", "t"},
              {"cred", "c"},
              {"userprops", "u"}}},
        Case{"joe@@pa\\@ss",
             kPw,
             0,
             {{"upn", "joe@@pa\\@ss"}, {"authcid", "joe"}, {"password", "pa@ss"}}},
        Case{"joe@REALM@@pw",
             kAll,
             0,
             {{"upn", "joe@REALM@@pw"}, {"authcid", "joe@REALM"}, {"password", "pw"}}},
        Case{"joe", kAll, 0, {{"upn", "joe"}, {"authcid", "joe"}}},
        Case{"a/b", kAll, 16, {}},     // two entries
        Case{"@REALM", kAll, 16, {}},  // no user
        Case{"@@pw", kPw, 16, {}},     // nothing before "@@"
        Case{"joe@@", kPw, 16, {}},    // nothing behind "@@"
        Case{"joe", kPw, 16, {}},      // no "@@"
        Case{"joe@@pw", 0, 0, {{"upn", "joe@@pw"}}},
        Case{"joe@@pw user=x",
             kPw,
             0,
             {{"upn", "joe@@pw"}, {"authcid", "joe"}, {"password", "pw"}, {"user", "x"}}},
        Case{",,acct,authcid=joe", kPw, 0, {{"authcid", "joe"}}}, Case{",,acct", kPw, 8, {}},
        Case{",,", kPw, 8, {}},
        Case{"authcid=", kPw, 16, {}},  // not a keyword item: a plain principal without "@@"
        Case{"authcid=", 0, 0, {{"upn", "authcid="}}}, Case{"", kPw, 0, {}},
        Case{"   ", kPw, 0, {}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest needs unique test names without punctuation. The text alone cannot give that,
        // since "joe" and "authcid=" each occur twice with different flags, so the index is passed
        // along as well.
        return testsupport::paramName(info.index, info.param.text);
    });

// A null output pointer means the caller does not want that item. The item is still read past, but
// its value is dropped and repeats of it are not counted.
TEST(LogonData, UnwantedOutputsAreConsumed) {
    char* authcid = nullptr;
    OM_uint32 minor = 0;
    // With a password output, two password items give status 10, as in the table. Here that
    // pointer is null, so the same repetition succeeds and the authcid behind it is still found.
    EXPECT_EQ(qnat_parse_logon_f(TestMapper, &minor, "password=x password=y authcid=joe", nullptr,
                                 &authcid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, QNAT_FLAG_NONE),
              0u);
    ASSERT_NE(authcid, nullptr);
    EXPECT_STREQ(authcid, "joe");
    std::free(authcid);
    // the "@@" split needs both authcid and password to be wanted
    char* upn = nullptr;
    // The flag asks for a split, but there is nowhere to put the two halves, so the call ends with
    // status 16. The upn output was wanted and is still expected to be null, as a failure hands
    // out nothing.
    EXPECT_EQ(qnat_parse_logon_f(TestMapper, &minor, "joe@@pw", &upn, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 QNAT_FLAG_UNESCAPE_PASSWORD),
              kFail);
    EXPECT_EQ(minor, 0xAB000010u);
    EXPECT_EQ(upn, nullptr);
}

// The check looks for credentials in the text and refuses it when a password or authcid item is
// present. Refusal is status 16, seen as 0xAB000010. The parser itself takes "AUTHCID=" as
// authcid, so the two functions differ on letter case.
TEST(LogonData, KerberosLogonDataCheck) {
    struct {
        const char* text;
        OM_uint32 major;
    } cases[] = {{"user=x profile=y", 0},
                 {"user=x password=y", kFail},
                 {"authcid=joe", kFail},
                 {"AUTHCID=joe", 0},  // the search is case-sensitive
                 {"", 0}};
    for (const auto& c : cases) {
        OM_uint32 minor = 0;
        EXPECT_EQ(qnat_validate_kerberos_logdata_f(TestMapper, &minor, c.text), c.major) << c.text;
        EXPECT_EQ(minor, c.major == 0 ? QNGSS_MIN_SUCCESS : 0xAB000010u) << c.text;
    }
}

// ---- user-property records --------------------------------------------------

struct Record {
    std::uint16_t id;
    // Counts the whole record: the four octets of id and length, the body and the padding up to a
    // multiple of four. It is therefore also the distance to the next record.
    std::uint16_t length;
    // Holds just the counted characters, without padding. It stays empty for an attributes record,
    // just as bytes stays empty for a text record.
    std::string text;                  // text records
    std::vector<unsigned char> bytes;  // attributes record body
};

// Splits a filled buffer into records and checks the framing on the way. The numbers are copied
// out with memcpy in host byte order, which avoids reading them through a cast pointer. The checks
// are EXPECT macros because ASSERT macros cannot be used in a function that returns a value.
std::vector<Record> Walk(const qngss_buffer_desc& b) {
    std::vector<Record> out;
    const auto* p = static_cast<const unsigned char*>(b.value);
    std::size_t pos = 0;
    // A header needs four octets, so a shorter tail ends the loop and is then caught by the final
    // comparison of pos with the buffer length.
    while (pos + 4 <= b.length) {
        Record r{};
        std::memcpy(&r.id, p + pos, 2);
        std::memcpy(&r.length, p + pos + 2, 2);
        EXPECT_EQ(r.length % 4, 0u);
        EXPECT_LE(pos + r.length, b.length);
        // Attributes records carry raw octets right after the header, so bytes[0] is record offset
        // 4. Other records have a 16-bit text length at offset 4 and the text itself from offset
        // 6.
        if (r.id == QNGSS_DATA_ATTRIBUTES) {
            r.bytes.assign(p + pos + 4, p + pos + r.length);
        } else {
            std::uint16_t n = 0;
            std::memcpy(&n, p + pos + 4, 2);
            r.text.assign(reinterpret_cast<const char*>(p + pos + 6), n);
        }
        out.push_back(r);
        pos += r.length;
    }
    // The records must fill the buffer exactly. Stray octets at the end, or a last record reaching
    // past it, leave pos different from the length.
    EXPECT_EQ(pos, b.length);
    return out;
}

// Builds an authorization structure whose pointers lead into this object. The fixture must outlive
// each use of the structure, and the string vectors must not change after Get, or the stored
// pointers go stale.
struct AuthFixture {
    std::vector<std::string> roles{"r1", "r2"};
    std::vector<std::string> profiles{"P1"};
    std::vector<std::string> users{"dbuser", "EXTUSER"};
    std::vector<char*> rp, pp, up;
    qns_authorizations_t a{};

    // Builds a null-terminated pointer array over the strings without copying them. Clearing first
    // lets Get run again after the strings were replaced.
    static void Fill(std::vector<std::string>& s, std::vector<char*>& p) {
        p.clear();
        for (auto& x : s) {
            p.push_back(x.data());
        }
        // The null entry marks the end of the list. An empty vector therefore gives an array
        // holding only this entry, not a null list pointer.
        p.push_back(nullptr);
    }
    // Writes every field it manages on each call, so a test that wants another value, such as a
    // different ta_authorizeas, has to set it after calling Get.
    qns_authorizations_t* Get() {
        Fill(roles, rp);
        Fill(profiles, pp);
        Fill(users, up);
        a.ta_authorizeas = QNS_AUTHZ_USER;
        // The fields are plain char pointers, so the literals need a cast. Nothing may write
        // through them.
        a.ta_service = const_cast<char*>("svc");
        a.ta_ldapurl = const_cast<char*>("ldap://dir.example/");
        a.ta_databasename = const_cast<char*>("DBNAME");
        a.ta_roles = rp.data();
        a.ta_profile = pp.data();
        a.ta_user = up.data();
        a.ta_authtype = QNS_AUTHTYPE_LEGACY;
        return &a;
    }
};

TEST(UserProperties, AuthorizationRecordsInOrder) {
    AuthFixture f;
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;
    ASSERT_EQ(qnat_fill_authorizations_f(TestMapper, &minor, &out, "joe@REALM", "REALM", f.Get(),
                                         nullptr, nullptr, 1),
              0u);
    EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
    auto recs = Walk(out);
    std::vector<std::uint16_t> ids;
    for (auto& r : recs) {
        ids.push_back(r.id);
    }
    // The order is part of the expectation, and the text checks below rely on it by index. Id 8 is
    // the attributes record at index 2, and the 10 before it is absent when no realm is passed,
    // which moves attributes to index 1 in the later tests.
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{9, 10, 8, 14, 13, 13, 5, 12, 11, 19}));
    EXPECT_EQ(recs[0].text, "dbuser");  // the one user left after "extuser" is removed
    EXPECT_EQ(recs[0].length, 16u);     // 6 + 7 rounded up
    // Sixteen octets in total leave twelve behind the header, so the bytes read from index 0 to 3
    // in these tests lie inside the record.
    EXPECT_EQ(recs[2].length, 16u);
    EXPECT_EQ(recs[2].bytes[0], 1u);  // attributes length 1
    EXPECT_EQ(recs[2].bytes[2], 0u);  // a user was chosen: not authorized by the directory
    EXPECT_EQ(recs[3].text, "P1");
    EXPECT_EQ(recs[6].text, "joe@REALM");
    EXPECT_EQ(recs[6].length, 16u);  // 9 + 6 rounded up
    EXPECT_EQ(recs[8].text, "ldap://dir.example/");
    EXPECT_EQ(recs[9].text, "svc");
    std::free(out.value);
}

// Covers how one profile and one user are picked. Several candidates with no desired name are
// ambiguous: 20 for profiles, 22 for users. A desired name that is not offered gives 21 or 23.
// When no listed user is used, the database name takes the place of the user.
TEST(UserProperties, AuthorizationChoices) {
    struct Case {
        const char* name;
        qns_authorizeas_t as;
        std::vector<std::string> profiles, users;
        const char* desiredUser;
        const char* desiredProfile;
        int status;
        const char* user;  // chosen user record on success
        // Compared with octet 2 of the attributes body, on success only. It is 1 when user
        // authorization ends without a listed user, and 0 when a user was chosen or authorization
        // is off, even though the latter also yields "DBNAME".
        int authorized;
    } cases[] = {
        {"none-profile", QNS_AUTHZ_NONE, {"P1"}, {"u"}, nullptr, "P1", 21, nullptr, 0},
        {"none", QNS_AUTHZ_NONE, {"P1"}, {"u"}, nullptr, nullptr, 0, "DBNAME", 0},
        {"two-profiles", QNS_AUTHZ_USER, {"P1", "P2"}, {"u"}, nullptr, nullptr, 20, nullptr, 0},
        {"profile-any-case", QNS_AUTHZ_USER, {"P1", "P2"}, {"u"}, nullptr, "p2", 0, "u", 0},
        {"profile-unknown", QNS_AUTHZ_USER, {"P1"}, {"u"}, nullptr, "P9", 21, nullptr, 0},
        {"two-users", QNS_AUTHZ_USER, {}, {"u", "v"}, nullptr, nullptr, 22, nullptr, 0},
        {"user-named", QNS_AUTHZ_USER, {}, {"u", "v"}, "v", nullptr, 0, "v", 0},
        {"user-unknown", QNS_AUTHZ_USER, {}, {"u"}, "w", nullptr, 23, nullptr, 0},
        {"extuser", QNS_AUTHZ_USER, {}, {"u", "extuser"}, "EXTUSER", nullptr, 0, "DBNAME", 1},
        {"no-users", QNS_AUTHZ_USER, {}, {}, nullptr, nullptr, 0, "DBNAME", 1},
    };
    for (Case& c : cases) {
        AuthFixture f;
        f.profiles = c.profiles;
        f.users = c.users;
        qns_authorizations_t* a = f.Get();
        // Has to follow Get, which resets this field to QNS_AUTHZ_USER.
        a->ta_authorizeas = c.as;
        qngss_buffer_desc out{};
        OM_uint32 minor = 0;
        const OM_uint32 major = qnat_fill_authorizations_f(TestMapper, &minor, &out, "joe", nullptr,
                                                           a, c.desiredUser, c.desiredProfile, 0);
        // A failed call must leave the output buffer null, so there is nothing to walk or free
        // before moving on to the next case.
        if (c.status != 0) {
            EXPECT_EQ(major, kFail) << c.name;
            EXPECT_EQ(minor, 0xAB000000u + static_cast<OM_uint32>(c.status)) << c.name;
            EXPECT_EQ(out.value, nullptr) << c.name;
            continue;
        }
        ASSERT_EQ(major, 0u) << c.name;
        auto recs = Walk(out);
        EXPECT_EQ(recs[0].text, c.user) << c.name;
        ASSERT_EQ(recs[1].id, QNGSS_DATA_ATTRIBUTES) << c.name;
        EXPECT_EQ(recs[1].bytes[2], c.authorized) << c.name;
        EXPECT_NE(recs.back().id, QNGSS_DATA_SERVICE) << c.name;  // fill service off
        std::free(out.value);
    }
    // the list handed in is left as it was
    AuthFixture f;
    qns_authorizations_t* a = f.Get();
    qngss_buffer_desc out{};
    ASSERT_EQ(qnat_fill_authorizations_f(TestMapper, nullptr, &out, "joe", nullptr, a, nullptr,
                                         nullptr, 0),
              0u);
    std::free(out.value);
    // The call above had to skip this entry to arrive at "dbuser". Finding it still at index 1
    // shows that the removal did not touch the caller's array.
    EXPECT_STREQ(a->ta_user[1], "EXTUSER");

    OM_uint32 minor = 0;
    // The directory URL is required. Its absence is reported with the library's own constant,
    // compared here without the 0xAB prefix used for the numbered statuses.
    a->ta_ldapurl = nullptr;
    EXPECT_EQ(qnat_fill_authorizations_f(TestMapper, &minor, &out, "joe", nullptr, a, nullptr,
                                         nullptr, 0),
              kFail);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
}

// Record lengths are 16-bit, so 65535 is the largest value they can hold. A name of 70000
// characters must fail with status 24, seen as 0xAB000018, and not be stored with a wrapped
// length.
TEST(UserProperties, OversizedTextDoesNotFitARecord) {
    AuthFixture f;
    std::string big(70000, 'x');
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;
    EXPECT_EQ(qnat_fill_authorizations_f(TestMapper, &minor, &out, big.c_str(), nullptr, f.Get(),
                                         nullptr, nullptr, 0),
              kFail);
    EXPECT_EQ(minor, 0xAB000018u);
    EXPECT_EQ(out.value, nullptr);
}

TEST(UserProperties, MechanismIdentificationRecords) {
    qngss_test::FakeMechs mechs;
    const unsigned char authenticated = 1;
    qngss_buffer_desc fresh{};
    OM_uint32 minor = 0;
    // Without an existing buffer the call has to create the attributes record itself, which makes
    // four records: attributes, mechanism name, OID as text and OID in DER form.
    ASSERT_EQ(
        qnat_fill_mechinfo_f(TestMapper, &minor, nullptr, &fresh, &authenticated, mechs.oid(0)),
        0u);
    auto recs = Walk(fresh);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].id, QNGSS_DATA_ATTRIBUTES);
    EXPECT_EQ(recs[0].bytes[0], 2u);  // attributes length 2
    EXPECT_EQ(recs[0].bytes[2], 0u);  // authorized
    EXPECT_EQ(recs[0].bytes[3], 1u);  // authenticated
    EXPECT_EQ(recs[1].text, "QN2");
    EXPECT_EQ(recs[2].text, qngss_test::FakeMechs::kQn2Oid);
    const std::vector<unsigned char> octets =
        qngss_test::oid_octets(qngss_test::FakeMechs::kQn2Oid);
    // The two extra octets are the tag, 0x06 for an object identifier, and a length octet. One
    // length octet is enough only while the contents stay below 128 octets.
    ASSERT_EQ(recs[3].text.size(), octets.size() + 2);  // a whole DER element: 06 len contents
    EXPECT_EQ(static_cast<unsigned char>(recs[3].text[0]), 0x06);
    EXPECT_EQ(0, std::memcmp(recs[3].text.data() + 2, octets.data(), octets.size()));

    // An existing buffer with an attributes record gets the flag instead.
    AuthFixture f;
    qngss_buffer_desc existing{};
    ASSERT_EQ(qnat_fill_authorizations_f(TestMapper, nullptr, &existing, "joe", nullptr, f.Get(),
                                         nullptr, nullptr, 0),
              0u);
    qngss_buffer_desc added{};
    // The existing buffer is changed in place: its attributes length goes from 1 to 2 and the
    // authenticated octet is set. Only the three identification records go into the new buffer.
    ASSERT_EQ(
        qnat_fill_mechinfo_f(TestMapper, &minor, &existing, &added, &authenticated, mechs.oid(0)),
        0u);
    auto old = Walk(existing);
    EXPECT_EQ(old[1].id, QNGSS_DATA_ATTRIBUTES);
    EXPECT_EQ(old[1].bytes[0], 2u);
    EXPECT_EQ(old[1].bytes[3], 1u);
    EXPECT_EQ(Walk(added).size(), 3u);  // no second attributes record

    // With neither an existing buffer nor a flag to record, the call is refused with status 7.
    EXPECT_EQ(qnat_fill_mechinfo_f(TestMapper, &minor, nullptr, &added, nullptr, mechs.oid(0)),
              kFail);
    EXPECT_EQ(minor, 0xAB000007u);
    std::free(fresh.value);
    std::free(existing.value);
    std::free(added.value);
}

}  // namespace
