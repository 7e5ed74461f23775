// What the mechanisms build from the shared mechanism support: their function tables, their
// display_status answers (each mechanism's own order of checks) and the OID sets and code tables
// of the support itself.
#include <set>
#include <string>
#include <vector>

#include "gssp2gss/gss_mech.h"
#include "gssp2jwt/jwt_mech.h"
#include "gssp2ldap/ldap_mech.h"
#include "gssp2qnnego/nego_mech.h"
#include "qngss/mech_support.h"
#include "test_qn2_util.h"

namespace {

using qn2_test::Qn2Test;

// ---- function tables -------------------------------------------------------------------

std::set<int> FilledSlots(const qngss_ftn_table_struct* t) {
    // The table is read as a plain array of pointers, with slot n at index n - 1. This relies on
    // the slots lying side by side from slot 1 on and on function pointers being as wide as void*.
    void* aSlots[QNGSS_FTN_SLOT_COUNT];
    // The copy starts at the offset of slot 1, so whatever precedes the slots in the struct is not
    // taken for a pointer. memcpy avoids reading function-pointer members through a void* type,
    // which the aliasing rules forbid.
    std::memcpy(aSlots, reinterpret_cast<const char*>(t) + QNGSS_FTN_SLOT_OFFSET(1), sizeof aSlots);
    std::set<int> filled;
    for (int slot = 1; slot <= QNGSS_FTN_SLOT_COUNT; ++slot) {
        if (aSlots[slot - 1] != nullptr)
            filled.insert(slot);
    }
    return filled;
}

// Pins the exact set of filled slots, so adding or dropping an entry point in a mechanism means
// changing its list here. The sets are compared whole: QN2 gaining slot 15 fails just as QN2
// losing slot 14 does.
TEST(MechTables, EachMechanismOffersItsSlotsAndNoOther) {
    // Used for both QN2 and ldap; a slot added to only one of the two needs a separate list.
    const std::set<int> kQn2Slots = {1,  2,  3,  11, 12, 13, 14, 16, 18, 19, 20,
                                     21, 22, 23, 28, 34, 35, 41, 43, 59, 60};
    const struct {
        const char* pszName;
        pf_qngss_init pfnInit;
        std::set<int> slots;
    } kMechs[] = {
        {"QN2", QN2_init, kQn2Slots},
        {"ldap", ldapv3_init, kQn2Slots},
        {"JWT", JWT_init, {1,  2,  3,  6,  7,  11, 12, 13, 16, 18, 19, 20,
                           21, 22, 23, 28, 34, 35, 41, 43, 50, 59, 60}},
        {"QNNEGO",
         QNNEGO_init,
         {1, 2, 3, 11, 12, 13, 16, 19, 20, 21, 22, 23, 28, 34, 35, 41, 43, 59, 60}},
        {"KRB5", gssp2gss_init, {1,  2,  3,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18,
                                 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31, 32,
                                 33, 34, 35, 36, 37, 38, 39, 41, 43, 50, 59, 60}},
    };
    for (const auto& m : kMechs) {
        SCOPED_TRACE(m.pszName);
        qngss_ftn_table_struct* t = m.pfnInit();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->gssp_version, QNGSS_FTN_TABLE_VERSION);
        EXPECT_EQ(FilledSlots(t), m.slots);
        // A slot a caller wrote is cleared by the next init.
        std::memset(&t->ftn_gssp_add_cred, 0xA5, sizeof t->ftn_gssp_add_cred);
        // This slot is in none of the lists above, so it has to be null again after the second
        // init. The 0xA5 fill only makes the pointer non-null and is not called.
        EXPECT_EQ(m.pfnInit()->ftn_gssp_add_cred, nullptr);
    }
}

// The test above sees only whether a slot is null. Comparing one address per mechanism also
// catches a table whose entries have shifted or been swapped while the same slots stay filled.
TEST(MechTables, SlotsHoldTheEntryPointsOfTheirOperations) {
    EXPECT_EQ(ldapv3_init()->ftn_gssp_export_sec_context, ldapv3_export_sec_context);
    EXPECT_EQ(JWT_init()->ftn_gssp_inquire_imported_cred, JWT_inquire_imported_cred);
    EXPECT_EQ(QNNEGO_init()->ftn_gssp_display_status, QNNEGO_display_status);
    EXPECT_EQ(gssp2gss_init()->ftn_gssp_ccache_name_by_mech, gssp2gss_ccache_name_by_mech);
    EXPECT_EQ(QN2_init()->ftn_gssp_qop_int_to_string, QN2_qop_int_to_string);
}

// ---- display_status --------------------------------------------------------------------

enum class Oid { kOwn, kOther, kNone, kOwnAndMore };

// One call to a display_status function and its full answer. nType is the GSS-API status type, 1
// for a major code and 2 for a mechanism code; bBuffer false passes a null output buffer.
struct StatusCase {
    const char* pszMech;
    OM_uint32 uValue;
    int nType;
    Oid eOid;
    bool bBuffer;
    OM_uint32 uMajor;
    OM_uint32 uMinor;
    const char* pszText;  // null: no text handed out
};

// Words outside the mechanism facility, without a text, and with a text.
constexpr OM_uint32 kLibraryWord = 0xE1000067u;

// Several rows break two rules at once, and the expected answer shows which check comes first.
// With kLibraryWord and no buffer, QN2 answers BAD_STATUS for the word while JWT answers FAILURE
// for the buffer. The minor is compared on success too, where it is a word of the mechanism such
// as 0x23000190 and not zero.
const StatusCase kStatusCases[] = {
    // QN2: a word of another facility is refused before the buffer is looked at, a word of its
    // own facility without a text after it.
    {"QN2", 0xE30001B5u, 2, Oid::kOwn, true, 0, 0x23000190u, "The digest verification failed."},
    {"QN2", kLibraryWord, 2, Oid::kOwn, false, QNGSS_S_BAD_STATUS, 0xA300019Au, nullptr},
    {"QN2", 0xE30001B6u, 2, Oid::kOwn, false, QNGSS_S_FAILURE, 0xE300019Cu, nullptr},
    {"QN2", 0xE30001B6u, 2, Oid::kOwn, true, QNGSS_S_BAD_STATUS, 0xA300019Au, nullptr},
    {"QN2", 0xE30001B5u, 2, Oid::kOwnAndMore, true, QNGSS_S_BAD_MECH, 0xA300019Bu, nullptr},
    {"QN2", 0xE30001B5u, 1, Oid::kNone, true, QNGSS_S_BAD_STATUS, 0xA300019Bu, nullptr},
    // JWT: the buffer is looked at before the word.
    {"JWT", 0xE3000480u, 2, Oid::kOwn, true, 0, 0x2300044Cu,
     "JWT token length exceed the maximum supported size limit."},
    {"JWT", kLibraryWord, 2, Oid::kOwn, false, QNGSS_S_FAILURE, 0xE3000462u, nullptr},
    {"JWT", kLibraryWord, 2, Oid::kOwn, true, QNGSS_S_BAD_STATUS, 0xA3000461u, nullptr},
    {"JWT", 0xE3000480u, 2, Oid::kOther, true, QNGSS_S_BAD_MECH, 0xA3000460u, nullptr},
    {"JWT", 0xE3000480u, 1, Oid::kOwn, true, QNGSS_S_BAD_STATUS, 0xA3000460u, nullptr},
    // LDAP: neither the OID nor the status type is looked at.
    {"ldap", 0xE3000235u, 1, Oid::kOther, true, 0, 0x230001F4u,
     "The encrypted service password uses a non-FIPS compliant algorithm."},
    {"ldap", 0xE3000234u, 2, Oid::kOwn, true, QNGSS_S_BAD_STATUS, 0xA3000229u, nullptr},
    {"ldap", kLibraryWord, 2, Oid::kOwn, false, QNGSS_S_CALL_INACCESSIBLE_WRITE, 0xE30001F6u,
     nullptr},
    // QNNEGO: the OID must be given and begin with its own; any word without a text is refused
    // before the buffer is looked at.
    {"QNNEGO", 0xE3000406u, 2, Oid::kOwnAndMore, true, 0, 0x230003E8u,
     "The QNNEGO security mechanism could not find any mechanisms available for negotiation."},
    {"QNNEGO", 0xE3000406u, 2, Oid::kNone, true, QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE,
     0x230003E8u, nullptr},
    {"QNNEGO", 0xE3000406u, 2, Oid::kOther, true, QNGSS_S_BAD_MECH, 0xE30003F4u, nullptr},
    {"QNNEGO", 0xE30003FBu, 2, Oid::kOwn, false, QNGSS_S_BAD_STATUS, 0xA3000403u, nullptr},
    {"QNNEGO", 0xE3000406u, 2, Oid::kOwn, false, QNGSS_S_FAILURE, 0xE30003FAu, nullptr},
};

// Registers the init functions of three mechanisms by name on top of what Qn2Test sets up, so that
// the test can look up their OIDs with gssp_mechstr_to_oid.
class MechStatusTest : public Qn2Test {
protected:
    void SetUp() override {
        Qn2Test::SetUp();
        qngss_init::SetVectorEntryForTests("ldapv3_init", ldapv3_init);
        qngss_init::SetVectorEntryForTests("QNNEGO_init", QNNEGO_init);
        qngss_init::SetVectorEntryForTests("JWT_init", JWT_init);
    }
};

TEST_F(MechStatusTest, EachMechanismAnswersInItsOwnOrder) {
    UseBuiltin();
    // The display functions are called directly and not through a function table, so the order of
    // checks seen is the mechanism's own.
    const struct {
        const char* pszMech;
        pf_gssp_display_status pfnDisplay;
    } kMechs[] = {{"QN2", QN2_display_status},
                  {"JWT", JWT_display_status},
                  {"ldap", ldapv3_display_status},
                  {"QNNEGO", QNNEGO_display_status}};
    unsigned char abyOther[] = {0x2A, 0x03};
    qngss_OID_desc other{sizeof abyOther, abyOther};
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(::testing::Message() << c.pszMech << " " << std::hex << c.uValue << " type "
                                          << c.nType << " oid " << static_cast<int>(c.eOid));
        pf_gssp_display_status pfnDisplay = nullptr;
        for (const auto& m : kMechs) {
            if (std::string(m.pszMech) == c.pszMech)
                pfnDisplay = m.pfnDisplay;
        }
        // A row whose pszMech matches no entry in kMechs leaves the pointer null; the test stops
        // here instead of calling through it.
        ASSERT_NE(pfnDisplay, nullptr);
        OM_uint32 uMinor = 0;
        qngss_OID pOwn = nullptr;
        ASSERT_EQ(gssp_mechstr_to_oid(&uMinor, c.pszMech, &pOwn), 0u);
        // The OID bytes are copied before one is added, which leaves the mechanism's own
        // descriptor as it was. The longer OID begins with the right bytes: QN2 wants an exact
        // match and refuses it, QNNEGO accepts it.
        std::vector<unsigned char> abyLonger(
            static_cast<unsigned char*>(pOwn->elements),
            static_cast<unsigned char*>(pOwn->elements) + pOwn->length);
        abyLonger.push_back(0x01);
        // Taken after push_back, which may move the vector's storage and leave an earlier data()
        // pointer dangling.
        qngss_OID_desc longer{static_cast<OM_uint32>(abyLonger.size()), abyLonger.data()};
        const qngss_OID pMech = c.eOid == Oid::kOwn          ? pOwn
                                : c.eOid == Oid::kOther      ? &other
                                : c.eOid == Oid::kOwnAndMore ? &longer
                                                             : nullptr;
        qngss_buffer_desc text{0, nullptr};
        // 7 is a marker: a call that hands out text must set the context to 0, and a refused one
        // must leave the 7 alone.
        OM_uint32 uContext = 7;
        const OM_uint32 uMajor =
            pfnDisplay(&uMinor, c.uValue, c.nType, pMech, &uContext, c.bBuffer ? &text : nullptr);
        EXPECT_EQ(uMajor, c.uMajor);
        EXPECT_EQ(uMinor, c.uMinor);
        if (c.pszText != nullptr) {
            // Built from the length in the buffer, so the text need not end in a null byte.
            EXPECT_EQ(std::string(static_cast<char*>(text.value), text.length), c.pszText);
            EXPECT_EQ(uContext, 0u);
        } else {
            EXPECT_EQ(text.value, nullptr);
            EXPECT_EQ(uContext, 7u);
        }
        // The checks above are EXPECTs, so this line is reached even when one fails. Refused rows
        // come here with the buffer still {0, nullptr}.
        gssp_release_buffer(nullptr, &text);
    }
}

// ---- the support itself ----------------------------------------------------------------

TEST(MechCodes, TablesAnswerTheFirstRowOrTheFallback) {
    // Key 3 stands twice on purpose: the first row wins, giving 30 and not 99. A status without a
    // row comes back as its own bits, so -5 becomes 0xFFFFFFFB.
    constexpr qngss::mech::StatusMinor kRows[] = {{3, 30u}, {4, 40u}, {3, 99u}};
    EXPECT_EQ(qngss::mech::MinorOfStatus(kRows, 3), 30u);
    EXPECT_EQ(qngss::mech::MinorOfStatus(kRows, -5), static_cast<OM_uint32>(-5));
    constexpr qngss::mech::MinorMinor kFromQn2[] = {{0xE3000191u, 0xE30001F7u}};
    EXPECT_EQ(qngss::mech::FromQn2(kFromQn2, 0xE3000191u), 0xE30001F7u);
    // A word without a row passes through unchanged.
    EXPECT_EQ(qngss::mech::FromQn2(kFromQn2, 0xE3000192u), 0xE3000192u);
    // ErrorText builds the key from the code number: 437 is 0x1B5, which gives 0xE30001B5. The
    // static_assert needs this to work at compile time.
    constexpr qngss::mech::MinorText kTexts[] = {qngss::mech::ErrorText(437, "digest")};
    static_assert(kTexts[0].key == 0xE30001B5u);
    EXPECT_STREQ(qngss::mech::TextOf(kTexts, 0xE30001B5u), "digest");
    // The whole word is the key, so the same code under 0x23 instead of 0xE3 does not match.
    // TextOf then falls back to a fixed text, while FindText returns null and lets its caller tell
    // a miss from a hit.
    EXPECT_STREQ(qngss::mech::TextOf(kTexts, 0x230001B5u), qngss::mech::kUnknownWordText);
    EXPECT_EQ(qngss::mech::FindText(kTexts, 0x230001B5u), nullptr);
}

// The pointers lead into the set's own array, so they are good only until the set is released. A
// null set gives an empty vector.
std::vector<qngss_OID> Members(qngss_OID_set set) {
    std::vector<qngss_OID> aMembers;
    for (std::size_t i = 0; set != nullptr && i < set->count; ++i)
        aMembers.push_back(&set->elements[i]);
    return aMembers;
}

// Compares contents, not addresses. The lengths come first, so memcmp does not run past the end of
// the shorter OID.
bool SameOid(const qngss_OID_desc* a, const qngss_OID_desc* b) {
    return a->length == b->length && std::memcmp(a->elements, b->elements, a->length) == 0;
}

TEST(MechOidSets, SetsHoldTheirMembersInOrder) {
    OM_uint32 uMinor = 0;
    qngss_OID_set set = nullptr;
    ASSERT_EQ(qngss::mech::MechdataNameTypeSet(&uMinor, {GSS_C_NT_HOSTBASED_SERVICE}, &set), 0u);
    // The five mechdata name types come first, in this order, and the types passed by the caller
    // follow them.
    const std::vector<qngss_OID> aWant = {
        GSS_C_NT_QNAT_MECHDATA_ISO8859_1, GSS_C_NT_QNAT_MECHDATA_UTF8,
        GSS_C_NT_QNAT_MECHDATA_UTF16,     GSS_C_NT_QNAT_MECHDATA_UTF32,
        GSS_C_NT_QNAT_MECHDATA_EBCDIC,    GSS_C_NT_HOSTBASED_SERVICE};
    const std::vector<qngss_OID> aGot = Members(set);
    ASSERT_EQ(aGot.size(), aWant.size());
    for (std::size_t i = 0; i < aWant.size(); ++i)
        EXPECT_TRUE(SameOid(aGot[i], aWant[i])) << i;
    // Released before the next call stores a new set in the same variable.
    gssp_release_oid_set(nullptr, &set);

    // An OID that is not there adds nothing.
    ASSERT_EQ(qngss::mech::OidSetOf(&uMinor, {nullptr, GSS_C_NT_HOSTBASED_SERVICE}, &set), 0u);
    // The null came first in the list, so a count of 1 shows that it is skipped without ending the
    // list or leaving a gap.
    ASSERT_EQ(Members(set).size(), 1u);
    EXPECT_TRUE(SameOid(Members(set)[0], GSS_C_NT_HOSTBASED_SERVICE));
    gssp_release_oid_set(nullptr, &set);
}

// With a null output pointer the call has to fail with a major status and not write through it.
TEST(MechOidSets, ASetWithoutAPlaceToGoIsRefused) {
    OM_uint32 uMinor = 0;
    EXPECT_EQ(qngss::mech::OidSetOf(&uMinor, {GSS_C_NT_HOSTBASED_SERVICE}, nullptr),
              QNGSS_S_CALL_INACCESSIBLE_WRITE);
}

}  // namespace
