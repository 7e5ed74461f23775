// Mechanism property records (builder and readers) and QOP names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qngss_fake_mechs.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The attributes the builder accepts, each paired with its record id as decimal text: "17" becomes
// 0x11 in the record. Input names missing from this list produce nothing.
const gssp_attribute_desc kLegal[] = {
    {"MechanismEnabled", "1"}, {"MechanismRank", "17"},      {"LdapServerPort", "29"},
    {"LdapClientDeref", "37"}, {"DesiredContextTime", "24"}, {"LdapServerName", "28"},
    {"CACertFile", "64"},
};

// Runs the builder with kLegal and returns the record octets as a vector, freeing the builder's
// allocation. A null output becomes an empty vector. The major code is reported only to callers
// that pass a pointer for it.
Bytes build(std::vector<gssp_attribute_desc> props, OM_uint32* major = nullptr) {
    qngss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 m = gssp_build_property_buffer(&minor, kLegal, std::size(kLegal), props.data(),
                                                   props.size(), &out);
    if (major != nullptr) {
        *major = m;
    }
    const auto* p = static_cast<const unsigned char*>(out.value);
    Bytes b = p ? Bytes(p, p + out.length) : Bytes{};
    std::free(out.value);
    return b;
}

TEST(PropertyRecords, BuilderBytes) {
    // A record is a 2-octet id, a 2-octet total length, a 4-octet type and the value, low octet
    // first: 389 is 0x185, stored as 0x85 0x01. Types here are 1 for integers, 2 for texts and 3
    // for booleans. A text value has its own 2-octet length before the characters, so its fixed
    // part is 10 octets, and the total is rounded up to a multiple of 4: an empty text takes 12,
    // and eleven characters take 21, rounded to 24.
    struct Case {
        const char* name;
        const char* value;
        Bytes record;
    } cases[] = {
        {"MechanismEnabled", "yes", {0x01, 0x00, 0x0C, 0x00, 0x03, 0, 0, 0, 0x01, 0, 0, 0}},
        {"mechanismenabled", "NO", {0x01, 0x00, 0x0C, 0x00, 0x03, 0, 0, 0, 0x00, 0, 0, 0}},
        {"MechanismRank", "20", {0x11, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0x14, 0, 0, 0}},
        {"LdapServerPort", "389", {0x1D, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0x85, 0x01, 0, 0}},
        {"MechanismRank", "-1", {0x11, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        // 10 + 5 rounded up to 16, zero padded.
        {"LdapClientDeref",
         "never",
         {0x25, 0x00, 0x10, 0x00, 0x02, 0, 0, 0, 0x05, 0x00, 'n', 'e', 'v', 'e', 'r', 0}},
        {"DesiredContextTime", "", {0x18, 0x00, 0x0C, 0x00, 0x02, 0, 0, 0, 0x00, 0x00, 0, 0}},
        // Eleven digits are a text, not an integer.
        {"MechanismRank", "12345678901", {0x11, 0x00, 0x18, 0x00, 0x02, 0,   0,   0,
                                          0x0B, 0x00, '1',  '2',  '3',  '4', '5', '6',
                                          '7',  '8',  '9',  '0',  '1',  0,   0,   0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build({{c.name, c.value}}), c.record) << c.name << "=" << c.value;
    }
    // Unknown names make no record.
    EXPECT_TRUE(build({{"NotAProperty", "yes"}}).empty());
}

TEST(PropertyRecords, TextRecordsNeedingMoreThanValuePlusTwelveFit) {
    // A 3-octet text needs a 16-octet record: one octet more than 3 + 12.
    // Several of them in a row must all be written, none cut off.
    OM_uint32 major = 1;
    const Bytes b = build({{"LdapServerName", "abc"},
                           {"CACertFile", "xyz"},
                           {"LdapClientDeref", "7ab"},
                           {"MechanismEnabled", "yes"}},
                          &major);
    ASSERT_EQ(major, 0u);
    // Each text needs 10 + 3 = 13 octets, rounded up to 16; three of them and a 12-octet boolean
    // make 60.
    ASSERT_EQ(b.size(), 16u * 3 + 12u);
    // The third record starts at octet 32, and its characters start 10 octets later. Records keep
    // the order of the input, not that of kLegal.
    EXPECT_EQ(b[16 * 2 + 10], '7');
    EXPECT_EQ(b[16 * 3], 0x01);  // the boolean record follows
}

TEST(PropertyRecords, ReadersOverACallersBuffer) {
    Bytes b = build({{"MechanismEnabled", "yes"},
                     {"LdapServerName", "ldap.example"},
                     {"LdapServerPort", "389"}});
    // Borrows the vector's storage, so it must not go to gssp_release_buffer.
    qngss_buffer_desc buf{b.size(), b.data()};
    OM_uint32 minor = 0;
    OM_uint32 type = 0;
    OM_uint32 word = 0;
    ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 29, &type, &word), 0u);
    EXPECT_EQ(type, QNGSS_DATA_TYPE_INT);
    EXPECT_EQ(word, 389u);
    char* text = nullptr;
    // A text comes back as an allocated, zero-terminated copy that the caller frees, although the
    // record itself holds no terminator.
    ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 28, &type, &text), 0u);
    EXPECT_STREQ(text, "ldap.example");
    std::free(text);
    // Looking up an absent id fails with the same minor code that marks the end of a walk; there
    // the major code is 0.
    EXPECT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 99, &type, &word),
              0x000D0000u);
    EXPECT_EQ(minor, 0xE1000073u);

    // Stepping returns each record once, then major 0 with minor 0xE1000073.
    std::vector<OM_uint32> ids;
    void* pos = nullptr;
    // The limit makes the test fail on the expected ids, not hang, if the walk does not end.
    for (int guard = 0; guard < 10; ++guard) {
        OM_uint32 id = 0;
        char* value = nullptr;
        const OM_uint32 major =
            gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pos, &id, &type, nullptr);
        ASSERT_EQ(major, 0u);
        if (minor == 0xE1000073u) {
            break;
        }
        ids.push_back(id);
        std::free(value);
    }
    EXPECT_EQ(ids, (std::vector<OM_uint32>{1, 28, 29}));
}

TEST(PropertyRecords, HostileBuffersEndTheWalk) {
    // Each row breaks one part of a record, for instance a length of 0x40 in a 12-octet buffer, or
    // a text length of 0x20 inside a 12-octet record. minorFind is the code expected from the
    // lookup by id.
    struct Case {
        const char* what;
        Bytes buf;
        OM_uint32 minorFind;
    } cases[] = {
        {"zero record length", {0x01, 0, 0x00, 0, 0x03, 0, 0, 0, 1, 0, 0, 0, 0x02, 0}, 0xE1000076},
        {"length below a record", {0x01, 0, 0x04, 0, 0x03, 0, 0, 0, 1, 0, 0, 0}, 0xE1000076},
        {"length past the buffer", {0x01, 0, 0x40, 0, 0x03, 0, 0, 0, 1, 0, 0, 0}, 0xE1000076},
        {"bad type", {0x01, 0, 0x0C, 0, 0x09, 0, 0, 0, 1, 0, 0, 0}, 0xE1000127},
        {"text longer than record",
         {0x1C, 0, 0x0C, 0, 0x02, 0, 0, 0, 0x20, 0, 'a', 'b'},
         0xE1000076},
        {"header cut off", {0x01, 0, 0x0C, 0, 0x03}, 0xE1000076},
    };
    for (const Case& c : cases) {
        qngss_buffer_desc buf{c.buf.size(), const_cast<unsigned char*>(c.buf.data())};
        OM_uint32 minor = 0;
        OM_uint32 word = 0;
        // No row contains id 0x7777, so the lookup cannot stop at a match and has to deal with the
        // broken part.
        EXPECT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 0x7777, nullptr, &word),
                  0x000D0000u)
            << c.what;
        EXPECT_EQ(minor, c.minorFind) << c.what;
        void* pos = nullptr;
        int steps = 0;
        OM_uint32 major = 0;
        // The walk may end with an error or with the end marker, since both count as an end. Only
        // failing to finish within ten steps is a failure.
        do {
            major = gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pos, nullptr,
                                                                nullptr, nullptr);
        } while (major == 0 && minor != 0xE1000073u && ++steps < 10);
        EXPECT_LT(steps, 10) << c.what;
    }
    OM_uint32 minor = 0;
    OM_uint32 word = 0;
    EXPECT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, nullptr, 1, nullptr, &word),
              0x01000000u);
}

TEST(PropertyRecords, MechanismLookups) {
    qngss_test::FakeMechs mechs;
    OM_uint32 minor = 0;
    OM_uint32 flag = 9;
    int32_t rank = 0;
    EXPECT_EQ(gssp_inquire_one_mech_property_boolean(&minor, mechs.oid(0), 1, &flag), 0u);
    EXPECT_EQ(flag, 1u);
    // A null OID falls back to a default mechanism.
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, nullptr, 17, &rank), 0u);
    EXPECT_EQ(rank, 20);
    // Property 1 is a boolean, and the integer reader refuses it instead of converting.
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, mechs.oid(0), 1, &rank), 0x000D0000u);
    EXPECT_EQ(minor, 0xE1000074u);
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, mechs.oid(0), 55, &rank), 0x000D0000u);
    // An absent property has minor 0xE1000076 here, not the 0xE1000073 of the buffer reader.
    EXPECT_EQ(minor, 0xE1000076u);
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, mechs.oid(2), 1, &rank), 0x00010000u);
    // The same minor code as for a wrong type, so the major code is needed to tell an unusable
    // mechanism from a mismatch.
    EXPECT_EQ(minor, 0xE1000074u);
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, mechs.oid(0), 1, nullptr), 0x02000000u);

    qngss_data_mech_prop_t* rec = nullptr;
    // The name is matched without regard to case. The record is an allocated copy that the caller
    // frees; its length of 12 is the 8-octet header plus the integer.
    ASSERT_EQ(gssp_inquire_one_mech_property_by_name(&minor, mechs.oid(0), "mechanismrank", &rec),
              0u);
    EXPECT_EQ(rec->qngss_DataId, 17);
    EXPECT_EQ(rec->qngss_Length, 12);
    EXPECT_EQ(rec->qngss_Value.Int, 20);
    std::free(rec);

    qngss_buffer_desc copy{0, nullptr};
    ASSERT_EQ(gssp_inquire_properties_for_mech(&minor, mechs.oid(1), &copy), 0u);
    // The output is the caller's own copy, released here while the mechanism keeps its buffer.
    EXPECT_EQ(copy.length, mechs.mech(1).MechPropBuffer.length);
    gssp_release_buffer(nullptr, &copy);

    OM_uint32 id = 0;
    EXPECT_EQ(gssp_inquire_property_id(&minor, "quendralkeytab", &id), 0u);
    EXPECT_EQ(id, 110u);
    const char* name = "untouched";
    EXPECT_EQ(gssp_inquire_property_name(&minor, 111, &name), 0u);
    EXPECT_STREQ(name, "MechanismIgnoresQop");
    name = "untouched";
    // An unknown id still succeeds and leaves the output alone, so callers must preset the pointer
    // to notice a miss.
    EXPECT_EQ(gssp_inquire_property_name(&minor, 4242, &name), 0u);
    EXPECT_STREQ(name, "untouched");
}

TEST(PropertyRecords, BuiltinNameListHas77Pairs) {
    // Every id from the list maps back to a name, and the names are distinct.
    OM_uint32 minor = 0;
    int found = 0;
    for (OM_uint32 id = 0; id < 200; ++id) {
        // Null is the only sign of an unknown id, because the call reports success either way.
        const char* name = nullptr;
        gssp_inquire_property_name(&minor, id, &name);
        if (name != nullptr) {
            OM_uint32 back = 0;
            EXPECT_EQ(gssp_inquire_property_id(&minor, name, &back), 0u);
            // If two ids shared a name, the reverse lookup could return only one of them, and the
            // other would fail here.
            EXPECT_EQ(back, id);
            ++found;
        }
    }
    EXPECT_EQ(found, 77);
}

TEST(QopNames, DefaultLowMediumHigh) {
    qngss_test::FakeMechs mechs;
    // Full words match in any case, but the one-letter forms only in upper case: "H" is 3 while
    // "h" is refused. Partial words and empty text are refused too.
    struct Case {
        const char* name;
        OM_uint32 major;
        qngss_qop_t qop;
    } cases[] = {
        {"high", 0, 3},       {"HIGH", 0, 3},        {"H", 0, 3},
        {"Default", 0, 0},    {"L", 0, 1},           {"medium", 0, 2},
        {"h", 0x000E0000, 0}, {"Hi", 0x000E0000, 0}, {"", 0x000E0000, 0},
    };
    for (const Case& c : cases) {
        OM_uint32 minor = 0;
        qngss_qop_t qop = 77;
        // The length leaves out the terminating zero.
        qngss_buffer_desc name{std::strlen(c.name), const_cast<char*>(c.name)};
        EXPECT_EQ(gssp_qop_string_to_int_DLMH(&minor, mechs.oid(0), &name, &qop), c.major)
            << c.name;
        if (c.major == 0) {
            EXPECT_EQ(qop, c.qop) << c.name;
        } else {
            EXPECT_EQ(minor, 0xE10000CDu);
        }
    }
    // Uses the value as index into gssp_qop_map, which therefore has to stay ordered by QOP value
    // from 0 to 3.
    for (qngss_qop_t q = 0; q < 4; ++q) {
        OM_uint32 minor = 0;
        qngss_buffer_desc out{0, nullptr};
        ASSERT_EQ(gssp_qop_int_to_string_DLMH(&minor, mechs.oid(0), q, &out), 0u);
        EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length),
                  gssp_qop_map[q].pszQopString);
        gssp_release_buffer(nullptr, &out);
    }
    OM_uint32 minor = 0;
    qngss_buffer_desc out{0, nullptr};
    // 4 is the first value past the four names.
    EXPECT_EQ(gssp_qop_int_to_string_DLMH(&minor, mechs.oid(0), 4, &out), 0x000E0000u);
    // A mechanism that ignores QOPs refuses the DLMH forms.
    EXPECT_EQ(gssp_qop_int_to_string_DLMH(&minor, mechs.oid(1), 1, &out), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000ECu);
}

TEST(QopNames, MechanismsThatIgnoreQops) {
    qngss_test::FakeMechs mechs;
    OM_uint32 minor = 0;
    qngss_qop_t qop = 9;
    char high[] = "High";
    qngss_buffer_desc name{4, high};
    // For such a mechanism every request collapses to the default: "High" becomes 0 here, and 3
    // becomes "Default" below.
    EXPECT_EQ(gssp_qop_string_to_int_None(&minor, mechs.oid(1), &name, &qop), 0u);
    EXPECT_EQ(qop, 0u);
    qngss_buffer_desc out{0, nullptr};
    EXPECT_EQ(gssp_qop_int_to_string_None(&minor, mechs.oid(1), 3, &out), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), "Default");
    gssp_release_buffer(nullptr, &out);
    // The reverse of the DLMH refusal: these forms reject a mechanism that does honour QOPs, with
    // the same minor code.
    EXPECT_EQ(gssp_qop_string_to_int_None(&minor, mechs.oid(0), &name, &qop), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000ECu);

    // Dispatch through the mechanism's table.
    EXPECT_EQ(gssp_qop_string_to_int(&minor, mechs.oid(0), &name, &qop), 0x00100000u);
    EXPECT_EQ(minor, 0xE1000067u);
    mechs.mech(0).MechFtnTable.ftn_gssp_qop_string_to_int = gssp_qop_string_to_int_DLMH;
    EXPECT_EQ(gssp_qop_string_to_int(&minor, mechs.oid(0), &name, &qop), 0u);
    EXPECT_EQ(qop, 3u);
    // The mechanism is checked as well: one that is not usable is refused with its own major code.
    EXPECT_EQ(gssp_qop_string_to_int(&minor, mechs.oid(2), &name, &qop), 0x00010000u);
    EXPECT_EQ(minor, 0xE10000CDu);
}

}  // namespace
