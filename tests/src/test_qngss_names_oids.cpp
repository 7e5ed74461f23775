// Buffers, OIDs, dotted OID texts, OID sets, names and mechanism lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qngss/gssp_internal.h"
#include "qngss_fake_mechs.h"
#include "utfconvert/ConvertUTF.h"

namespace gssp_internal {
// One name type in two forms: the encoded octets in oid and the text in dotted. The layout must
// agree with the definition the extern declarations below link to, since the linker does not
// compare types.
struct name_type_row {
    const char* name;
    const qngss_OID_desc* oid;
    const char* dotted;
};
// Declared without a bound, so the number of rows has to come from g_aNameTypeRowsCount.
extern const name_type_row g_aNameTypeRows[];
extern const std::size_t g_aNameTypeRowsCount;
}  // namespace gssp_internal

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the octets so they can be compared by value. A null value gives an empty result whatever
// the length says.
Bytes bytes_of(const qngss_buffer_desc& b) {
    const auto* p = static_cast<const unsigned char*>(b.value);
    return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}

// The descriptor borrows the vector's storage and owns nothing, so the vector must outlive it and
// must not be resized meanwhile. The non-const reference also keeps temporaries out.
qngss_OID_desc oid_of(Bytes& octets) {
    return {static_cast<OM_uint32>(octets.size()), octets.data()};
}

TEST(Buffers, DuplicateAndRelease) {
    OM_uint32 minor = 0;
    char text[] = "abc";
    qngss_buffer_desc src{3, text};
    qngss_buffer_desc dst{0, nullptr};
    ASSERT_EQ(gssp_duplicate_buffer(&minor, &src, &dst), 0u);
    EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
    EXPECT_EQ(bytes_of(dst), (Bytes{'a', 'b', 'c'}));
    // Different pointers show that the octets were copied, not shared.
    EXPECT_NE(dst.value, src.value);
    gssp_release_buffer(&minor, &dst);
    EXPECT_EQ(dst.value, nullptr);
    EXPECT_EQ(dst.length, 0u);

    // With both pointers null the call succeeds. One null pointer is an error, and the top byte of
    // the major code tells which: 0x01 for the source, 0x02 for the destination. The minor code is
    // the same for both.
    struct Case {
        const qngss_buffer_desc* s;
        qngss_buffer_desc* d;
        OM_uint32 major;
        OM_uint32 minor;
    } cases[] = {
        {nullptr, nullptr, 0, QNGSS_MIN_SUCCESS},
        {nullptr, &dst, 0x01000000, 0xE1000077},
        {&src, nullptr, 0x02000000, 0xE1000077},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gssp_duplicate_buffer(&minor, c.s, c.d), c.major);
        EXPECT_EQ(minor, c.minor);
    }
    qngss_buffer_desc empty{0, text};
    // The destination starts with stale values to show that both fields are overwritten. It points
    // at a stack array, so the call must not free what it finds there.
    dst = {7, text};
    EXPECT_EQ(gssp_duplicate_buffer(&minor, &empty, &dst), 0u);
    EXPECT_EQ(dst.length, 0u);
    EXPECT_EQ(dst.value, nullptr);
    EXPECT_EQ(gssp_release_buffer(&minor, nullptr), 0u);

    qngss_buffer_desc secret{0, nullptr};
    ASSERT_EQ(gssp_create_buffer_from_string(&minor, &secret, "pw"), 0u);
    // The length counts the two characters without a terminating zero.
    EXPECT_EQ(secret.length, 2u);
    gssp_release_secure_buffer(&minor, &secret);
    EXPECT_EQ(secret.value, nullptr);
    EXPECT_EQ(secret.length, 0u);
}

TEST(OidText, ToDer) {
    // The first two arcs share one octet, 40 * first + second: 1.2 gives 42, or 0x2A. Later arcs
    // use base 128 with the top bit set on all but the last octet: 840 = 6 * 128 + 72 gives 0x86
    // 0x48, and 1012 = 7 * 128 + 116 gives 0x87 0x74. With header 1, the tag 0x06 and the length
    // 0x09 come first. 2.100 gives 180, or 0xB4, but 2.176 would give 256, which does not fit in
    // an octet and is refused.
    struct Case {
        const char* text;
        int header;
        OM_uint32 major;
        OM_uint32 minor;
        Bytes der;
    } cases[] = {
        {"1.2.840.113554.1.2.2",
         0,
         0,
         QNGSS_MIN_SUCCESS,
         {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02}},
        {"1.2.840.113554.1.2.2",
         1,
         0,
         QNGSS_MIN_SUCCESS,
         {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02}},
        {"1.2", 0, 0, QNGSS_MIN_SUCCESS, {0x2A}},
        {"1.3.6.1.4.1.191.1.1012.1.1.9",
         0,
         0,
         QNGSS_MIN_SUCCESS,
         {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09}},
        {"2.100.0", 0, 0, QNGSS_MIN_SUCCESS, {0xB4, 0x00}},
        {"3.1", 0, 0x000D0000, 0xE1000081, {}},
        {"1.40", 0, 0x000D0000, 0xE1000081, {}},
        {"2.176", 0, 0x000D0000, 0xE1000081, {}},
        {"123", 0, 0x000D0000, 0xE1000081, {}},
        {"1.2.x", 0, 0x000D0000, 0xE100007F, {}},
        {"1.", 0, 0x000D0000, 0xE100007E, {}},
        {nullptr, 0, 0x000D0000, 0xE100007E, {}},
    };
    for (const Case& c : cases) {
        OM_uint32 minor = 0;
        OM_uint32 len = 0;
        // Reset to null for every row, so the free below does nothing if a failing call leaves it
        // alone.
        unsigned char* der = nullptr;
        EXPECT_EQ(gssp_oidstr_to_oidder(&minor, c.header, 0, c.text, &len, &der), c.major)
            << (c.text ? c.text : "(null)");
        EXPECT_EQ(minor, c.minor) << (c.text ? c.text : "(null)");
        if (c.major == 0) {
            EXPECT_EQ(Bytes(der, der + len), c.der) << c.text;
        }
        std::free(der);
    }
    OM_uint32 minor = 0;
    unsigned char* der = nullptr;
    // A missing length pointer shares its minor code with the non-digit case above; only the major
    // code tells them apart.
    EXPECT_EQ(gssp_oidstr_to_oidder(&minor, 0, 0, "1.2", nullptr, &der), 0x02000000u);
    EXPECT_EQ(minor, 0xE100007Fu);
}

TEST(OidText, FromDerRoundTripsAndRefusesBadInput) {
    // These include edge values: 4294967295 is the largest 32-bit arc, and 39 is the largest
    // second arc under root 0.
    for (const char* text : {"1.2.840.113554.1.2.2", "1.3.6.1.5.6.2", "2.100.4294967295", "0.39"}) {
        OM_uint32 minor = 0;
        OM_uint32 len = 0;
        unsigned char* der = nullptr;
        // Each text is tried without and with the tag and length octets. The class, passed as 2,
        // is checked only in the second pass, where there is a tag to carry it.
        for (int header = 0; header < 2; ++header) {
            ASSERT_EQ(gssp_oidstr_to_oidder(&minor, header, 2, text, &len, &der), 0u) << text;
            char* back = nullptr;
            int cls = -1;
            ASSERT_EQ(gssp_oidder_to_oidstr(&minor, header, &cls, len, der, &back), 0u) << text;
            EXPECT_EQ(std::string(back), text);
            if (header) {
                EXPECT_EQ(cls, 2);
            }
            // Both buffers are allocated anew in every pass, so they are freed inside the loop.
            std::free(back);
            std::free(der);
        }
    }
    OM_uint32 minor = 0;
    char* out = nullptr;
    const unsigned char shortHdr[] = {0x06, 0x09, 0x2A};  // length octet reaches past the data
    EXPECT_EQ(gssp_oidder_to_oidstr(&minor, 1, nullptr, 3, shortHdr, &out), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000DBu);
    // The array is longer than the 128 octets claimed below, so the call stays within real storage
    // while that length is refused.
    unsigned char big[130] = {0x2A};
    EXPECT_EQ(gssp_oidder_to_oidstr(&minor, 0, nullptr, 128, big, &out), 0x000D0000u);
    EXPECT_EQ(gssp_oidder_to_oidstr(&minor, 0, nullptr, 1, nullptr, &out), 0x01000000u);
    EXPECT_EQ(gssp_oidder_to_oidstr(&minor, 0, nullptr, 1, big, nullptr), 0x02000000u);
    // An unfinished arc at the end is dropped; a first octet of 120 or more is 2.x.
    const unsigned char tail[] = {0x78, 0x81};
    // 0x78 is 120, and 120 - 80 leaves 40, hence 2.40. 0x81 has its top bit set and so announces
    // another octet; none follows, and it adds no arc.
    ASSERT_EQ(gssp_oidder_to_oidstr(&minor, 0, nullptr, 2, tail, &out), 0u);
    EXPECT_STREQ(out, "2.40");
    std::free(out);
}

TEST(NameTypes, TableOctetsMatchDottedForms) {
    // Pins the table size, so adding or removing a row means changing this number too.
    ASSERT_EQ(gssp_internal::g_aNameTypeRowsCount, 14u);
    for (std::size_t i = 0; i < gssp_internal::g_aNameTypeRowsCount; ++i) {
        const auto& row = gssp_internal::g_aNameTypeRows[i];
        char* dotted = nullptr;
        OM_uint32 minor = 0;
        // Header 0 because the table stores bare octets without tag and length.
        ASSERT_EQ(
            gssp_oidder_to_oidstr(&minor, 0, nullptr, row.oid->length,
                                  static_cast<const unsigned char*>(row.oid->elements), &dotted),
            0u);
        EXPECT_STREQ(dotted, row.dotted) << row.name;
        std::free(dotted);
    }
    // Both names are the same pointer, so code that compares name types by address cannot tell
    // them apart.
    EXPECT_EQ(GSS_C_NT_QNAT_MECHDATA, GSS_C_NT_QNAT_MECHDATA_ISO8859_1);
    EXPECT_EQ(GSS_C_NT_QNAT_MECHDATA_UTF8->length, 12u);
}

TEST(OidSets, MembersGrowthAndComparison) {
    OM_uint32 minor = 0;
    qngss_OID_set set = nullptr;
    ASSERT_EQ(gssp_create_empty_oid_set(&minor, &set), 0u);
    // Backing storage for every descriptor made with oid_of below; it has to live until the last
    // of them has been used.
    std::vector<Bytes> octets;
    for (int i = 0; i < 9; ++i) {
        // Nine distinct values, 0x2A followed by 0 to 8.
        octets.push_back({0x2A, static_cast<unsigned char>(i)});
    }
    qngss_OID_desc first = oid_of(octets[0]);
    ASSERT_EQ(gssp_add_oid_set_member(&minor, &first, &set), 0u);
    // Adding a member that is already there succeeds and leaves the count at 1.
    ASSERT_EQ(gssp_add_oid_set_member(&minor, &first, &set), 0u);
    EXPECT_EQ(set->count, 1u);
    for (int i = 1; i < 9; ++i) {
        qngss_OID_desc o = oid_of(octets[static_cast<std::size_t>(i)]);
        ASSERT_EQ(gssp_add_oid_set_member(&minor, &o, &set), 0u);
    }
    EXPECT_EQ(set->count, 9u);                               // the ninth member grew the array
    EXPECT_NE(set->elements[0].elements, octets[0].data());  // private copies
    int present = -1;
    // Looks up the member added after the array grew.
    qngss_OID_desc last = oid_of(octets[8]);
    EXPECT_EQ(gssp_test_oid_set_member(&minor, &last, set, &present), 0u);
    EXPECT_EQ(present, 1);
    // A null OID is simply not a member: the call succeeds and writes 0. A null set or a null
    // result pointer is an error.
    EXPECT_EQ(gssp_test_oid_set_member(&minor, nullptr, set, &present), 0u);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(gssp_test_oid_set_member(&minor, &last, nullptr, &present), 0x01000000u);
    EXPECT_EQ(minor, 0xE1000070u);
    EXPECT_EQ(gssp_test_oid_set_member(&minor, &last, set, nullptr), 0x02000000u);
    EXPECT_EQ(minor, 0xE1000071u);

    // Same members in another order compare equal; a subset does not.
    qngss_OID_set reversed = nullptr;
    qngss_OID_set subset = nullptr;
    gssp_create_empty_oid_set(&minor, &reversed);
    gssp_create_empty_oid_set(&minor, &subset);
    for (int i = 8; i >= 0; --i) {
        qngss_OID_desc o = oid_of(octets[static_cast<std::size_t>(i)]);
        gssp_add_oid_set_member(&minor, &o, &reversed);
        // The subset receives only members 3 down to 0, four of the nine.
        if (i < 4) {
            gssp_add_oid_set_member(&minor, &o, &subset);
        }
    }
    // Starts at -1 so that a result of 0 or 1 must have been written by the call.
    int equal = -1;
    EXPECT_EQ(gssp_compare_oid_set(&minor, set, reversed, &equal), 0u);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(gssp_compare_oid_set(&minor, set, subset, &equal), 0u);
    EXPECT_EQ(equal, 0);
    EXPECT_EQ(gssp_compare_oid_set(&minor, set, nullptr, &equal), 0x01000000u);

    qngss_OID_set copy = nullptr;
    ASSERT_EQ(gssp_duplicate_oid_set(&minor, set, &copy), 0u);
    EXPECT_EQ(gssp_compare_oid_set(&minor, set, copy, &equal), 0u);
    EXPECT_EQ(equal, 1);
    // A dummy address that is not null, to show that duplicating a null set overwrites the output
    // with null. It must never be dereferenced or released.
    qngss_OID_set none = reinterpret_cast<qngss_OID_set>(0x1);
    EXPECT_EQ(gssp_duplicate_oid_set(&minor, nullptr, &none), 0u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(gssp_add_oid_set_member(&minor, &first, nullptr), 0x02000000u);

    // Release takes the address of the set pointer so that it can null it. These four own separate
    // copies, so each needs its own release.
    for (qngss_OID_set* s : {&set, &reversed, &subset, &copy}) {
        gssp_release_oid_set(&minor, s);
        EXPECT_EQ(*s, nullptr);
    }
}

TEST(Names, ImportByNameType) {
    OM_uint32 minor = 0;
    char abc[] = "abc";
    qngss_buffer_desc in{3, abc};
    // count is the number of elements the import should produce. UTF-8 input needs one; the other
    // types here get a second element holding the UTF-8 form.
    struct Case {
        qngss_OID type;
        std::size_t count;
    } cases[] = {{GSS_C_NT_QNAT_MECHDATA_UTF8, 1},
                 {GSS_C_NT_QNAT_MECHDATA_ISO8859_1, 2},
                 {GSS_C_NT_USER_NAME, 2}};
    for (const Case& c : cases) {
        qngss_name_t name = nullptr;
        ASSERT_EQ(gssp_import_name(&minor, &in, c.type, &name), 0u);
        // The name is an opaque pointer to callers; the cast opens it to inspect the elements.
        auto* n = static_cast<qngss_name_desc*>(name);
        ASSERT_EQ(n->Count, c.count);
        // Name types are compared by address: the element refers to the caller's descriptor
        // itself, not to a copy.
        EXPECT_EQ(n->pElements[0].pNameType, c.type);
        EXPECT_EQ(bytes_of(n->pElements[0].Name), (Bytes{'a', 'b', 'c'}));
        if (c.count == 2) {
            EXPECT_EQ(n->pElements[1].pNameType, GSS_C_NT_QNAT_MECHDATA_UTF8);
            EXPECT_EQ(bytes_of(n->pElements[1].Name), (Bytes{'a', 'b', 'c'}));
        }
        EXPECT_EQ(n->pGssName, nullptr);
        qngss_buffer_desc utf8{0, nullptr};
        // Works for all three rows, because the UTF-8 element is either the only one or the
        // second.
        EXPECT_EQ(gssp_extract_name(&minor, name, GSS_C_NT_QNAT_MECHDATA_UTF8, &utf8), 0u);
        EXPECT_EQ(bytes_of(utf8), (Bytes{'a', 'b', 'c'}));
        // A null minor pointer is accepted here.
        gssp_release_buffer(nullptr, &utf8);
        gssp_release_name(&minor, &name);
        EXPECT_EQ(name, nullptr);
    }
}

TEST(Names, ImportFailures) {
    OM_uint32 minor = 0;
    qngss_name_t name = nullptr;
    char abc[] = "abc";
    qngss_buffer_desc in{3, abc};
    EXPECT_EQ(gssp_import_name(&minor, &in, GSS_C_NT_QNAT_MECHDATA_EBCDIC, &name), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000C0u);
    EXPECT_EQ(name, nullptr);

    // UTF-16 ending in a lone high surrogate / holding an unpaired low one.
    const UTF16 lonelyHigh[] = {0x0061, 0xD800};
    const UTF16 lonelyLow[] = {0xDC00, 0x0061};
    // Buffer lengths are in bytes, so the two UTF-16 units count as 4.
    qngss_buffer_desc hi{sizeof lonelyHigh, const_cast<UTF16*>(lonelyHigh)};
    qngss_buffer_desc lo{sizeof lonelyLow, const_cast<UTF16*>(lonelyLow)};
    EXPECT_EQ(gssp_import_name(&minor, &hi, GSS_C_NT_QNAT_MECHDATA_UTF16, &name), 0x000D0000u);
    // The two surrogate faults have separate minor codes: 0xE10000C2 when the input ends after a
    // high surrogate, 0xE10000C1 for a low one with no partner before it.
    EXPECT_EQ(minor, 0xE10000C2u);
    EXPECT_EQ(gssp_import_name(&minor, &lo, GSS_C_NT_QNAT_MECHDATA_UTF16, &name), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000C1u);

    // All three rows share one minor code, so only the major code names the bad argument. The top
    // byte is 0x01 for inputs and 0x02 for the output, and the next byte is 0x03 for the name type
    // and 0x02 for the name.
    struct Case {
        const qngss_buffer_desc* buf;
        qngss_OID type;
        qngss_name_t* out;
        OM_uint32 major;
    } cases[] = {
        {nullptr, GSS_C_NT_USER_NAME, &name, 0x01000000},
        {&in, nullptr, &name, 0x01030000},
        {&in, GSS_C_NT_USER_NAME, nullptr, 0x02020000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gssp_import_name(&minor, c.buf, c.type, c.out), c.major);
        EXPECT_EQ(minor, 0xE1000069u);
    }
    // An empty input makes an empty second element.
    qngss_buffer_desc empty{0, nullptr};
    ASSERT_EQ(gssp_import_name(&minor, &empty, GSS_C_NT_USER_NAME, &name), 0u);
    EXPECT_EQ(static_cast<qngss_name_desc*>(name)->pElements[1].Name.length, 0u);
    gssp_release_name(&minor, &name);
}

TEST(Names, DuplicateDisplayConvertAndStubs) {
    OM_uint32 minor = 0;
    const UTF16 text[] = {0x0068, 0x00E9};  // "hé"
    qngss_buffer_desc in{sizeof text, const_cast<UTF16*>(text)};
    qngss_name_t name = nullptr;
    ASSERT_EQ(gssp_import_name(&minor, &in, GSS_C_NT_QNAT_MECHDATA_UTF16, &name), 0u);
    qngss_name_t copy = nullptr;
    ASSERT_EQ(gssp_duplicate_name(&minor, name, &copy), 0u);
    auto* c = static_cast<qngss_name_desc*>(copy);
    ASSERT_EQ(c->Count, 2u);
    // The second element is the UTF-8 form: 0x68 stays one octet and 0xE9 becomes 0xC3 0xA9.
    EXPECT_EQ(bytes_of(c->pElements[1].Name), (Bytes{0x68, 0xC3, 0xA9}));

    qngss_buffer_desc shown{0, nullptr};
    qngss_OID type = nullptr;
    // Display returns the name as it was imported, 4 bytes of UTF-16 with that type, not the UTF-8
    // element. Using the copy shows that duplication kept both.
    ASSERT_EQ(gssp_display_name(&minor, copy, &shown, &type), 0u);
    EXPECT_EQ(shown.length, sizeof text);
    EXPECT_EQ(type, GSS_C_NT_QNAT_MECHDATA_UTF16);
    gssp_release_buffer(nullptr, &shown);
    EXPECT_EQ(gssp_display_name(&minor, nullptr, &shown, &type), 0x01020000u);

    // The UTF-16 element converted to UTF-32.
    gssp_utf_convert_flags_t flags{0, GSSP_UTF32, 1};
    qngss_buffer_desc utf32{0, nullptr};
    // The flags are updated as well as read: InputFormat is filled in from the name, and
    // ConversionType goes from 1 to 0.
    ASSERT_EQ(gssp_convertname_utf(&minor, name, &utf32, &flags), 0u);
    EXPECT_EQ(flags.InputFormat, static_cast<uint32_t>(GSSP_UTF16));
    EXPECT_EQ(flags.ConversionType, 0u);
    // Two characters of four bytes each. ASSERT stops the test before the index below could read
    // past a shorter result.
    ASSERT_EQ(utf32.length, 8u);
    EXPECT_EQ(static_cast<UTF32*>(utf32.value)[1], 0xE9u);
    gssp_release_buffer(nullptr, &utf32);
    flags.OutputFormat = GSSP_ISO8859_1;
    EXPECT_EQ(gssp_convertname_utf(&minor, name, &utf32, &flags), 0x01000000u);

    qngss_buffer_desc none{0, nullptr};
    // The name holds only UTF-16 and UTF-8 elements, so a request for another type fails.
    EXPECT_EQ(gssp_extract_name(&minor, name, GSS_C_NT_USER_NAME, &none), 0x000D0000u);
    EXPECT_EQ(minor, 0xE1000134u);

    int eq = 0;
    // Starts as an alias of copy. The failing call below must set it to null without releasing
    // what it pointed to, because copy is still released at the end.
    qngss_name_t out = copy;
    EXPECT_EQ(gssp_compare_name(&minor, name, copy, &eq), 0x00100000u);
    EXPECT_EQ(minor, 0xE1000066u);
    EXPECT_EQ(gssp_canonicalize_name(&minor, name, nullptr, &out), 0x00100000u);
    EXPECT_EQ(out, nullptr);

    // Claims two elements but has no array. Release must refuse it with an error instead of
    // walking the elements, and must not free it, since it lives on the stack.
    qngss_name_desc broken{2, nullptr, nullptr};
    qngss_name_t b = &broken;
    EXPECT_EQ(gssp_release_name(&minor, &b), 0x00020000u);
    EXPECT_EQ(minor, 0xE1000068u);

    gssp_release_name(&minor, &name);
    gssp_release_name(&minor, &copy);
}

TEST(MechLookups, ByNameOidTextAndIndex) {
    qngss_test::FakeMechs mechs;
    OM_uint32 minor = 0;
    qngss_OID oid = nullptr;
    // Names match without regard to case, but only in full: "KRB" does not find KRB5.
    ASSERT_EQ(gssp_mechstr_to_oid(&minor, "krb5", &oid), 0u);
    EXPECT_EQ(oid, mechs.oid(1));
    EXPECT_EQ(gssp_mechstr_to_oid(&minor, "KRB", &oid), 0x00010000u);
    EXPECT_EQ(gssp_mechstr_to_oid(&minor, "ldap", &oid), 0x00010000u);  // disabled
    EXPECT_EQ(minor, 0xE100007Bu);

    EXPECT_EQ(gssp_mechoidstr_to_oid(&minor, qngss_test::FakeMechs::kQn2Oid, &oid), 0u);
    EXPECT_EQ(oid, mechs.oid(0));
    const char* text = nullptr;
    EXPECT_EQ(gssp_mechstr_to_oidstr(&minor, "Qn2", &text), 0u);
    EXPECT_STREQ(text, qngss_test::FakeMechs::kQn2Oid);
    EXPECT_EQ(gssp_mechstr_to_oidstr(&minor, "nope", &text), 0x00010000u);
    // A failed lookup here has another minor code than the same failure in gssp_mechstr_to_oid
    // above.
    EXPECT_EQ(minor, 0xE10000DBu);

    const char* name = nullptr;
    // A null OID selects the mechanism at index 0.
    EXPECT_EQ(gssp_oid_to_mechstr(&minor, nullptr, &name), 0u);
    EXPECT_STREQ(name, "QN2");
    EXPECT_EQ(gssp_oid_to_mechstr(&minor, mechs.oid(2), &name), 0u);  // usable or not
    EXPECT_STREQ(name, "LDAP");

    int index = 7;
    EXPECT_EQ(gssp_oid_to_mechindex(&minor, mechs.oid(1), &index), 0u);
    EXPECT_EQ(index, 1);
    // A mechanism that is not usable still gives major 0; the caller has to look for index -1.
    EXPECT_EQ(gssp_oid_to_mechindex(&minor, mechs.oid(2), &index), 0u);
    EXPECT_EQ(index, -1);
    // An OID of length zero gives index 0, the same mechanism that a null OID selects above.
    qngss_OID_desc empty{0, nullptr};
    EXPECT_EQ(gssp_oid_to_mechindex(&minor, &empty, &index), 0u);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(gssp_mechindex_to_oid(&minor, 3, &oid), 0x00010000u);

    char krb[] = "KRB5";
    // The length of 4 leaves out the terminating zero, and the returned text is likewise read by
    // its length.
    qngss_buffer_desc nameBuf{4, krb};
    qngss_buffer_desc oidText{0, nullptr};
    ASSERT_EQ(gssp_inquire_mech_oid(&minor, &nameBuf, &oid, &oidText), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(oidText.value), oidText.length),
              qngss_test::FakeMechs::kKrbOid);
    gssp_release_buffer(nullptr, &oidText);

    int element = 0;
    EXPECT_EQ(gssp_get_element_id(&minor, mechs.oid(1), &element), 0u);
    EXPECT_EQ(element, 101);
    // Here a null OID is refused, unlike in gssp_oid_to_mechstr, where it picks a default.
    EXPECT_EQ(gssp_get_element_id(&minor, nullptr, &element), 0x00010000u);
    EXPECT_EQ(minor, 0xE1000073u);
    // Comes last because it changes the table: afterwards the name no longer resolves.
    ASSERT_EQ(gssp_disable_mech(&minor, mechs.oid(1)), 0u);
    EXPECT_EQ(gssp_mechstr_to_oid(&minor, "KRB5", &oid), 0x00010000u);
}

TEST(MechLookups, PreHeaderVersionAndCaseCompare) {
    qngss_test::FakeMechs mechs;
    OM_uint32 minor = 0;
    PreHeader_t good{QNGSS_PREHEADER_ID, 1, QNGSS_STRUCT_CRED, nullptr};
    // A null header passes the check, so success does not prove that there is an object.
    EXPECT_EQ(gssp_verify_preheader(&minor, nullptr, QNGSS_STRUCT_NAME), 0u);
    EXPECT_EQ(gssp_verify_preheader(&minor, &good, QNGSS_STRUCT_CRED), 0u);
    // Each entry differs from the accepted header in one field: the id, the structure type, or the
    // second number, which must be 1.
    for (PreHeader_t bad : {PreHeader_t{0x1234ABCE, 1, QNGSS_STRUCT_CRED, nullptr},
                            PreHeader_t{QNGSS_PREHEADER_ID, 1, QNGSS_STRUCT_NAME, nullptr},
                            PreHeader_t{QNGSS_PREHEADER_ID, 2, QNGSS_STRUCT_CRED, nullptr},
                            PreHeader_t{QNGSS_PREHEADER_ID, 9, QNGSS_STRUCT_CRED, nullptr}}) {
        EXPECT_EQ(gssp_verify_preheader(&minor, &bad, QNGSS_STRUCT_CRED), 0x000D0000u);
        EXPECT_EQ(minor, 0xE10000C7u);
    }
    qngss_version_desc v{};
    ASSERT_EQ(gssp_inquire_version(&minor, &v), 0u);
    EXPECT_EQ(v.MajorRelease, 17);
    EXPECT_EQ(v.MinorRelease, 20);
    EXPECT_EQ(gssp_inquire_version(&minor, nullptr), 0x02000000u);

    // The result is -1, 0 or 1 after case folding. Comparison ends at the terminating zero even
    // when the limit is larger, as with 10, and ignores what lies past the limit, so X and Y are
    // not seen with a limit of 2.
    EXPECT_EQ(gssp_strncasecmp("Hello", "hELLo", 5), 0);
    EXPECT_EQ(gssp_strncasecmp("abc", "abd", 3), -1);
    EXPECT_EQ(gssp_strncasecmp("abd", "ABC", 3), 1);
    EXPECT_EQ(gssp_strncasecmp("ab", "ab", 10), 0);
    EXPECT_EQ(gssp_strncasecmp("abX", "abY", 2), 0);
}

// Stands in for the second library's status function: value 1 gives the text that means it has no
// message, and other values give a real one.
OM_uint32 second_library_text(OM_uint32*, OM_uint32 value, int, qngss_OID, OM_uint32*,
                              qngss_buffer_t out) {
    return gssp_create_buffer_from_string(nullptr, out, value == 1 ? "Unknown code" : "lib says");
}

TEST(MechLookups, DualMechanismStatusText) {
    // Both texts are joined with ": " when both are usable. "Unknown code" from the function, a
    // null function, and a mechanism text of "?" or "" each count as no text. One usable text is
    // returned alone; with none left the call fails.
    struct Case {
        OM_uint32 value;
        gssp_display_status_f fn;
        const char* mechText;
        OM_uint32 major;
        const char* text;
    } cases[] = {
        {2, second_library_text, "Mech text", 0, "Mech text: lib says"},
        {1, second_library_text, "Mech text", 0, "Mech text"},
        {2, nullptr, "Mech text", 0, "Mech text"},
        {2, second_library_text, "?", 0, "lib says"},
        {1, second_library_text, "?", 0x00050000, nullptr},
        {2, nullptr, "", 0x00050000, nullptr},
    };
    for (const Case& c : cases) {
        // Starts at 9 so that the 0 expected on success must have been written.
        OM_uint32 minor = 9;
        OM_uint32 context = 0;
        qngss_buffer_desc out{0, nullptr};
        EXPECT_EQ(gssp_dual_mech_display_status(&minor, c.value, 2, nullptr, &context, &out, c.fn,
                                                ": ", c.mechText),
                  c.major);
        if (c.text != nullptr) {
            EXPECT_EQ(minor, 0u);
            EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), c.text);
        } else {
            // When there is no text, the minor code repeats the major one.
            EXPECT_EQ(minor, 0x00050000u);
            EXPECT_EQ(out.value, nullptr);
        }
        gssp_release_buffer(nullptr, &out);
    }
}

}  // namespace
