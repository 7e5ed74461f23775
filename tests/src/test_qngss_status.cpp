// Status words and their texts: the three facility tables, the major and
// minor text builders and the routing of qngss_display_status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qngss/qngss_errtables.h"
#include "qngss/qngss_status_text.h"
#include "qngss_fake_mechs.h"

namespace {

using qngss_internal::qngss_err_entry;

struct Shown {
    OM_uint32 major;
    OM_uint32 minor;
    std::string text;
    bool valueNull;
    OM_uint32 context;
};

Shown show(OM_uint32 value, int type, qngss_OID mech = nullptr) {
    OM_uint32 minor = 0xDEADBEEF;
    OM_uint32 context = 77;
    qngss_buffer_desc buf{99, reinterpret_cast<void*>(0x1)};
    const OM_uint32 major = qngss_display_status(&minor, value, type, mech, &context, &buf);
    Shown s{major, minor, {}, buf.value == nullptr, context};
    if (buf.value != nullptr) {
        s.text.assign(static_cast<const char*>(buf.value), buf.length);
        EXPECT_EQ(static_cast<const char*>(buf.value)[buf.length], '\0');
    }
    std::free(buf.value);
    return s;
}

void expect_sorted(const qngss_err_entry* table, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        EXPECT_LT(table[i - 1].code, table[i].code) << "entry " << i;
    }
}

TEST(StatusTables, CountsOrderAndEnds) {
    EXPECT_EQ(qngss_internal::g_aLoaderErrorsCount, 21u);
    EXPECT_EQ(qngss_internal::g_aLibraryErrorsCount, 206u);
    EXPECT_EQ(qngss_internal::g_aAlgErrorsCount, 228u);
    expect_sorted(qngss_internal::g_aLoaderErrors, qngss_internal::g_aLoaderErrorsCount);
    expect_sorted(qngss_internal::g_aLibraryErrors, qngss_internal::g_aLibraryErrorsCount);
    expect_sorted(qngss_internal::g_aAlgErrors, qngss_internal::g_aAlgErrorsCount);

    EXPECT_EQ(qngss_internal::g_aLoaderErrors[0].code, 0x20000001u);
    EXPECT_EQ(qngss_internal::g_aLoaderErrors[20].code, 0xE0000015u);
    EXPECT_EQ(qngss_internal::g_aLibraryErrors[0].code, 0x21000064u);
    EXPECT_EQ(qngss_internal::g_aLibraryErrors[205].code, 0xE3000115u);
    EXPECT_EQ(qngss_internal::g_aAlgErrors[0].code, 0x240000C8u);
    EXPECT_EQ(qngss_internal::g_aAlgErrors[227].code, 0xE40001B5u);

    EXPECT_STREQ(qngss_internal::RoutineErrorMsgs[1], "Bad mechanism");
    EXPECT_STREQ(qngss_internal::RoutineErrorMsgs[19], "Continue");
    EXPECT_STREQ(qngss_internal::CallingErrorMsgs[3], "Bad structure");
}

TEST(StatusTables, LookupsKeepTextsExactly) {
    struct Case {
        const char* (*fn)(OM_uint32);
        OM_uint32 code;
        const char* text;
    } cases[] = {
        {loadqngsserrtostr, 0xE0000003, "Another thread is initializining the loadqngss library."},
        {loadqngsserrtostr, 0x21000064, "?"},
        {qngsserrtostr, 0x21000064, "Successful"},
        {qngsserrtostr, 0xE1000093, "The QNGSS Library was not ready"},
        // Trailing blank and doubled space are part of the texts.
        {qngsserrtostr, 0xE10000C2, "The UTF input buffer contains insufficient characters. "},
        {qngsserrtostr, 0xE10000C8, "The internal QNGSS  name pre-header is invalid."},
        {qngsserrtostr, 0xE3000110, "Memory could not be accessed."},
        {qngsserrtostr, 0xE1000080, "?"},
        {algerrtostr, 0xE400014F, "A NULL  ALG JWT context was passed as a parameter."},
        {algerrtostr, 0xE400018B, "GET RestAPI using CURL library failed. "},
        {algerrtostr, 0xE4000101, "?"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.fn(c.code), c.text) << std::hex << c.code;
    }
}

TEST(DisplayStatus, MajorTexts) {
    struct Case {
        OM_uint32 major;
        const char* text;
    } cases[] = {
        {0x00000000, "Success"},
        {0x00000001, "Success/Continue needed"},
        {0x000D0000, "Failure"},
        {0x01080000, "No context/Inaccessible read"},
        {0x00140000, "Undefined routine error"},
        {0x03000000, "Bad structure"},
        {0x04000000, "Undefined calling error"},
        {0x00130000, "Continue"},
        {0x02070001, "No credential/Inaccessible write/Continue needed"},
        {0x00000010, "Success"},  // other supplementary bits are not shown
    };
    for (const Case& c : cases) {
        const Shown s = show(c.major, QNGSS_C_GSS_CODE);
        EXPECT_EQ(s.major, 0u) << std::hex << c.major;
        EXPECT_EQ(s.minor, QNGSS_MIN_SUCCESS);
        EXPECT_EQ(s.context, 0u);
        EXPECT_EQ(s.text, c.text) << std::hex << c.major;
    }
}

TEST(DisplayStatus, MinorTextsOnTheFrameworkPath) {
    struct Case {
        OM_uint32 minor;
        OM_uint32 major;
        OM_uint32 outMinor;
        const char* text;  // nullptr: no text
    } cases[] = {
        {0x21000064, 0, QNGSS_MIN_SUCCESS, "Successful"},
        {0xE1000093, 0, QNGSS_MIN_SUCCESS, "The QNGSS Library was not ready"},
        {0xE1000080, 0, QNGSS_MIN_SUCCESS, "?"},
        {0xE4000105, 0, QNGSS_MIN_SUCCESS, "NULL AES context was passed as an argument."},
        // The errno form, whatever the facility bits hold.
        {0x20800002, 0, QNGSS_MIN_SUCCESS, "System Error 2 (errno).\n"},
        {0x2F800002, 0, QNGSS_MIN_SUCCESS, "System Error 2 (errno).\n"},
        // Without the UNIX-style flag the value is refused.
        {0xC1000093, 0x00050000, 0xE1000086, nullptr},
    };
    for (const Case& c : cases) {
        const Shown s = show(c.minor, QNGSS_C_MECH_CODE);
        EXPECT_EQ(s.major, c.major) << std::hex << c.minor;
        EXPECT_EQ(s.minor, c.outMinor) << std::hex << c.minor;
        if (c.text != nullptr) {
            EXPECT_EQ(s.text, c.text) << std::hex << c.minor;
        } else {
            EXPECT_TRUE(s.valueNull);
        }
    }
}

TEST(DisplayStatus, FrameworkBuilderFacilityRules) {
    OM_uint32 minor = 0;
    OM_uint32 context = 5;
    qngss_buffer_desc buf{0, nullptr};
    // A loader code reports the loader's own success code from the builder.
    EXPECT_EQ(gssp_display_status(&minor, 0xE0000006, 2, &context, &buf), 0u);
    EXPECT_EQ(minor, QNGSS_MIN_LOADER_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char*>(buf.value), buf.length),
              "Could not allocate memory needed.");
    std::free(buf.value);
    // Facilities without a framework table are refused by the builder.
    buf = {0, nullptr};
    EXPECT_EQ(gssp_display_status(&minor, 0xE3000190, 2, &context, &buf), 0x00050000u);
    EXPECT_EQ(minor, 0xE100006Fu);
    EXPECT_EQ(buf.value, nullptr);
}

TEST(DisplayStatus, ArgumentFailures) {
    OM_uint32 minor = 0;
    OM_uint32 context = 0;
    qngss_buffer_desc buf{5, reinterpret_cast<void*>(0x1)};
    EXPECT_EQ(qngss_display_status(&minor, 0, 1, nullptr, &context, nullptr), 0x02000000u);
    EXPECT_EQ(minor, 0xE100006Eu);
    EXPECT_EQ(qngss_display_status(&minor, 0, 3, nullptr, &context, &buf), 0x00050000u);
    EXPECT_EQ(minor, 0xE100006Cu);
    EXPECT_EQ(buf.length, 0u);
    EXPECT_EQ(buf.value, nullptr);
    EXPECT_EQ(qngss_display_status(&minor, 0, 1, nullptr, nullptr, &buf), 0x02000000u);
    EXPECT_EQ(minor, 0xE100006Du);
    // A NULL minor pointer is accepted everywhere.
    EXPECT_EQ(qngss_display_status(nullptr, 0, 1, nullptr, &context, &buf), 0u);
    std::free(buf.value);
}

// The mechanism path needs a configured library and a display-status slot.
OM_uint32 g_lastMechStatus = 0;
qngss_OID g_lastMechOid = nullptr;

OM_uint32 fake_mech_display(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int, qngss_OID pMech,
                            OM_uint32* pMessageContext, qngss_buffer_t pStatusString) {
    g_lastMechStatus = StatusValue;
    g_lastMechOid = pMech;
    *pMessageContext = 0;
    *pMinorStatus = 0x230002BC;
    return gssp_create_buffer_from_string(nullptr, pStatusString, "mechanism text");
}

TEST(DisplayStatus, MechanismPathRouting) {
    // Not configured: the mechanism path refuses, the framework path works.
    EXPECT_EQ(show(0xE3000190, 2).major, 0x000D0000u);
    EXPECT_EQ(show(0xE3000190, 2).minor, 0xE1000093u);
    EXPECT_EQ(show(0xE1000093, 2).text, "The QNGSS Library was not ready");

    qngss_test::FakeMechs mechs;
    mechs.mech(0).MechFtnTable.ftn_gssp_display_status = fake_mech_display;

    // A facility-3 code without OID goes to the default mechanism's slot.
    Shown s = show(0xE3000190, 2);
    EXPECT_EQ(s.major, 0u);
    EXPECT_EQ(s.minor, 0x230002BCu);
    EXPECT_EQ(s.text, "mechanism text");
    EXPECT_EQ(g_lastMechStatus, 0xE3000190u);
    EXPECT_EQ(g_lastMechOid, mechs.oid(0));

    // A loader code with no OID takes the mechanism path; a "quendral"
    // mechanism leaves it to the framework builder, which keeps the loader's
    // own success code.
    s = show(0xE0000006, 2);
    EXPECT_EQ(s.text, "Could not allocate memory needed.");
    EXPECT_EQ(s.minor, QNGSS_MIN_LOADER_SUCCESS);

    // A "gss" mechanism gets every code given with its OID, library codes too;
    // its slot is empty here.
    s = show(0xE1000093, 2, mechs.oid(1));
    EXPECT_EQ(s.major, 0x00100000u);
    EXPECT_EQ(s.minor, 0xE1000067u);

    // A disabled mechanism's OID names no mechanism.
    s = show(0xE3000190, 2, mechs.oid(2));
    EXPECT_EQ(s.major, 0x00010000u);
    EXPECT_EQ(s.minor, 0xE100008Fu);
}

}  // namespace
