// The driver-facing shim: configuration and version, AuthMech parcels and the
// mechanism lists, the user's choices, mechanism selection, credential names,
// the token exchange against an in-process acceptor (real QN2 and a fake
// negotiating mechanism), message protection, teardown and the log line.
#include <re2/re2.h>

#include "test_quensso_fixture.h"

namespace {

using namespace quensso_test;

// This is routine error 13 in the upper half of the status word, the general failure code of
// GSS-API. It says only that a call failed, so the tests that expect it read the minor status for
// the cause.
constexpr OM_uint32 kFailure = 0x000D0000u;

// Turns recorded bytes into text for comparison. An empty vector gives an empty string, which is
// how the credential name table expresses that no name was passed.
std::string Str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// ---- status texts ----------------------------------------------------------------------

TEST(QuenssoTexts, CodesAndExportedTexts) {
    // Each row pairs an exported constant and its exported text with the literal text a user would
    // see, so a change to either macro shows up here.
    const struct {
        OM_uint32 uCode;
        const char* pszText;
        const char* pszWant;
    } kTable[] = {
        {QUENSSO_MEM_FAIL, QUENSSO_MEM_FAIL_T,
         "[quensso]Cannot acquire memory on behalf of the caller."},
        {QUENSSO_BADPARM_FAIL, QUENSSO_BADPARM_FAIL_T,
         "[quensso]There is a problem with parameter(s)."},
        {QUENSSO_SECPKGMATCH_FAIL, QUENSSO_SECPKGMATCH_FAIL_T,
         "[quensso]Cannot find a compatible logon mechanism between client and Gateway."},
        {QUENSSO_MECHUNAVAILABLE, QUENSSO_MECHUNAVAILABLE_T,
         "[quensso]User-specified logon mechanism is not available."},
        {QUENSSO_CHARSETNOTSUPP, QUENSSO_CHARSETNOTSUPP_T,
         "[quensso]Desired character set is not supported by the logon mechanism."},
    };
    EXPECT_EQ(std::size(kTable), 5u);
    // The numbers are compared with the table by index, so both arrays must keep the same order.
    // They are spelled out because comparing a constant with itself would hide a renumbering;
    // QUENSSO_SECPKGMATCH_FAIL, for example, is the third row and must be 1206.
    const OM_uint32 kCodes[] = {1200, 1201, 1206, 1215, 1216};
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        EXPECT_EQ(kTable[i].uCode, kCodes[i]);
        EXPECT_STREQ(kTable[i].pszText, kTable[i].pszWant);
    }
}

// ---- configuration and version ---------------------------------------------------------

TEST_F(ShimTest, FirstVersionCallConfiguresOnceAndHandsOutTheText) {
    OM_uint32 minor = 0;
    qngss_version_desc v{};
    qngss_buffer_desc info{0, nullptr};
    ASSERT_EQ(do_gss_inquire_version_v2(0, &minor, &v, &info), 0u) << std::hex << minor;
    EXPECT_EQ(g_isQNGSSInitialized, 1);
    ASSERT_NE(info.value, nullptr);
    // The configuration text is not zero-terminated as far as the caller is told, so the string is
    // built from pointer and length.
    EXPECT_NE(std::string(static_cast<char*>(info.value), info.length)
                  .find("Embedded configuration used"),
              std::string::npos);
    EXPECT_EQ(do_gss_release_buffer(&minor, &info), 0u);
    EXPECT_EQ(info.value, nullptr);
    // The four parts are combined with OR because a release number may hold zeros; only a
    // descriptor left entirely at zero counts as not filled in.
    EXPECT_NE(v.MajorRelease | v.MinorRelease | v.MaintenanceRelease | v.EmergencyRelease, 0);

    // The fake's call counter is saved after the first version call. An unchanged counter after
    // the second call proves that the library was not configured again, which the equal version
    // data alone could not show.
    const int nConfigures = secinit_test::g_fake.nConfigureCalls;
    qngss_version_desc again{};
    ASSERT_EQ(do_gss_inquire_version_v2(0, &minor, &again, &info), 0u);
    // The text belongs to the configuring call. Later calls succeed without one, so a caller must
    // accept a null value together with a zero status.
    EXPECT_EQ(info.value, nullptr);
    EXPECT_EQ(secinit_test::g_fake.nConfigureCalls, nConfigures);
    EXPECT_EQ(std::memcmp(&v, &again, sizeof v), 0);
}

TEST_F(ShimTest, FailedConfigureLeavesTheFlagAndIsRetried) {
    // Planting a minor status in the fake negotiating mechanism makes the configuration fail. The
    // shim must hand the same minor back, leave the version at zero and keep its flag at 0,
    // because a flag set too early would turn the second call into one that skips the
    // configuration.
    secinit_test::g_fake.uNegoMinor = 0xE3000123u;
    OM_uint32 minor = 0;
    qngss_version_desc v{};
    EXPECT_EQ(do_gss_inquire_version_v2(0, &minor, &v, nullptr), kFailure);
    EXPECT_EQ(minor, 0xE3000123u);
    EXPECT_EQ(g_isQNGSSInitialized, 0);
    EXPECT_EQ(v.MajorRelease, 0);
    secinit_test::g_fake.uNegoMinor = 0;
    EXPECT_EQ(do_gss_inquire_version_v2(0, &minor, &v, nullptr), 0u);
    EXPECT_EQ(g_isQNGSSInitialized, 1);
}

TEST_F(ShimTest, LibraryConfiguredElsewhereInTheProcessCountsAsConfigured) {
    // Something else in the process (an in-process server, say) configured
    // the library before the first connection: the shim goes on with it.
    OM_uint32 minor = 0;
    qngss_buffer_desc info{0, nullptr};
    ASSERT_EQ(qngss_configure(&minor, QNGSS_CLIENT, nullptr, &info), 0u) << std::hex << minor;
    qngss_release_buffer(&minor, &info);
    // Configuring through the library directly does not touch the shim's own flag. The next
    // version call therefore tries to configure a library that is already configured, and must
    // treat that as success and set the flag.
    ASSERT_EQ(g_isQNGSSInitialized, 0);
    qngss_version_desc v{};
    EXPECT_EQ(do_gss_inquire_version_v2(0, &minor, &v, nullptr), 0u) << std::hex << minor;
    EXPECT_EQ(g_isQNGSSInitialized, 1);
    EXPECT_NE(v.MajorRelease | v.MinorRelease | v.MaintenanceRelease | v.EmergencyRelease, 0);
}

// ---- AuthMech parcels ---------------------------------------------------------------

std::vector<std::string> Names(qngss_OID_set set) {
    // Collects the mechanism names of a set in stored order, so a comparison checks order as well
    // as content. A null set gives an empty list, the same result as a set without members.
    std::vector<std::string> out;
    for (std::size_t i = 0; set != nullptr && i < set->count; ++i)
        out.push_back(MechNameOf(&set->elements[i]));
    return out;
}

TEST_F(ShimTest, ParcelsBuildTheCommonSetAndTheServerDefaults) {
    Configure();
    // Starting from 77 shows that a successful call writes 0 into the status and does not merely
    // leave it alone.
    OM_uint32 reason = 77;
    // The first parcel creates the state.
    auto p = AuthMech(kKrb5, {{16, 1}});
    ASSERT_EQ(gss_append_common_mechs_list(&m_pState, 0, &reason, p.data()), 0u);
    EXPECT_EQ(reason, 0u);
    ASSERT_NE(m_pState, nullptr);
    EXPECT_STREQ(m_pState->eye_catcher, "QUENSSO");
    EXPECT_EQ(m_pState->desired_char_set, GSS_C_NT_QNAT_MECHDATA);
    EXPECT_EQ(m_pState->desired_services_mask, 0xFFFFFFFFu);
    // Mechanism names in the state are eight bytes padded with blanks, so they are read with an
    // explicit length of 8 and compared with the padding included.
    EXPECT_EQ(std::string(m_pState->server_default_mech_name, 8), "KRB5    ");
    EXPECT_EQ(MechNameOf(m_pState->server_default_mech), "KRB5");

    // A mechanism this library does not have changes nothing.
    EXPECT_EQ(Offer(AuthMech(kUnknown, {{16, 1}})), 0u);
    EXPECT_EQ(Names(m_pState->common_mechs), (std::vector<std::string>{"KRB5"}));

    // A shorter default name replaces the longer one whole.
    EXPECT_EQ(Offer(AuthMech(kQn2, {{17, 5}, {16, 1}})), 0u);
    EXPECT_EQ(std::string(m_pState->server_default_mech_name, 8), "QN2     ");
    EXPECT_EQ(MechNameOf(m_pState->server_default_mech), "QN2");

    // A zero value marks nothing; 112 marks the negotiating default.
    EXPECT_EQ(Offer(AuthMech(kLdap, {{16, 0}})), 0u);
    EXPECT_EQ(Offer(AuthMech(kNego, {{112, 1}})), 0u);
    // The mark 112 fills a separate pair of fields, so the ordinary default QN2 has to survive it.
    EXPECT_EQ(std::string(m_pState->server_default_mech_name, 8), "QN2     ");
    EXPECT_EQ(std::string(m_pState->server_default_negomech_name, 8), "QNNEGO  ");
    EXPECT_EQ(MechNameOf(m_pState->server_default_negomech), "QNNEGO");
    EXPECT_EQ(Names(m_pState->common_mechs),
              (std::vector<std::string>{"KRB5", "QN2", "ldap", "QNNEGO"}));
    // The defaults point into the (grown) common set.
    EXPECT_EQ(m_pState->server_default_mech, &m_pState->common_mechs->elements[1]);
}

TEST_F(ShimTest, HostileParcelsAreBoundsChecked) {
    Configure();
    // The true OID length lets the cases below place a wrong length at a known distance from the
    // real end of the parcel.
    const auto oidLen = static_cast<int>(OidBytes(kKrb5).size());
    // A parcel has a 12-byte header, the OID and 12-byte records. Errors in the header or OID
    // reject the parcel with nothing added, while errors in the records still add the mechanism
    // and just lose the default. In the cut case the length ends 6 bytes into the single record,
    // so its mark must not be read. In the case of length 200 the first record reaches past the
    // parcel, so the valid mark behind it must not be reached either.
    const struct {
        const char* pszCase;
        Bytes parcel;
        OM_uint32 uWant;
        std::vector<std::string> aCommon;
        const char* pszDefault;
    } kCases[] = {
        {"other flavor", AuthMech(kKrb5, {{16, 1}}, -1, -1, 168), 0, {}, "        "},
        {"OID longer than the parcel",
         AuthMech(kKrb5, {}, oidLen + 40),
         QUENSSO_BADPARM_FAIL,
         {},
         "        "},
        {"OID length huge", AuthMech(kKrb5, {}, 0x7FFFFFFF), QUENSSO_BADPARM_FAIL, {}, "        "},
        {"empty OID", AuthMech(kKrb5, {}, 0), QUENSSO_BADPARM_FAIL, {}, "        "},
        {"parcel shorter than its header",
         AuthMech(kKrb5, {}, -1, 8),
         QUENSSO_BADPARM_FAIL,
         {},
         "        "},
        {"record length below a record", AuthMech(kKrb5, {{16, 1, 4}}), 0, {"KRB5"}, "        "},
        {"record past the parcel",
         AuthMech(kKrb5, {{17, 1, 200}, {16, 1}}),
         0,
         {"KRB5"},
         "        "},
        {"records cut by the parcel length",
         AuthMech(kKrb5, {{16, 1}}, -1, 12 + oidLen + 6),
         0,
         {"KRB5"},
         "        "},
        {"good record after a good one",
         AuthMech(kKrb5, {{17, 1}, {16, 1}}),
         0,
         {"KRB5"},
         "KRB5    "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszCase);
        OM_uint32 minor = 0;
        // Ending the previous state sets the pointer back to null, so the common set and the
        // default of one case cannot leak into the next.
        if (m_pState != nullptr)
            gss_term(&m_pState, 0, &minor);
        EXPECT_EQ(Offer(c.parcel), c.uWant);
        // The state exists even after a rejected parcel, with an empty common set and a blank
        // default. Callers therefore still have something to end with gss_term after an error.
        ASSERT_NE(m_pState, nullptr);
        EXPECT_EQ(Names(m_pState->common_mechs), c.aCommon);
        EXPECT_EQ(std::string(m_pState->server_default_mech_name, 8), c.pszDefault);
    }
    OM_uint32 reason = 0;
    security_struct* none = nullptr;
    // A null parcel is refused before a state is made, unlike a malformed one; the last check of
    // this test confirms that the pointer stayed null.
    EXPECT_EQ(gss_append_common_mechs_list(&none, 0, &reason, nullptr), QUENSSO_BADPARM_FAIL);
    auto p = AuthMech(kKrb5);
    EXPECT_EQ(gss_append_common_mechs_list(nullptr, 0, &reason, p.data()), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(none, nullptr);
}

// ---- available mechanisms -------------------------------------------------------------

std::vector<std::string> Items(void* list, OM_uint32 len, OM_uint32 itemLen) {
    // Splits the returned block into items of itemLen bytes. The first 10 bytes are the mechanism
    // name padded to eight and two flag characters, as in "QN2     DN"; whatever follows up to
    // itemLen must be zero. The length must be a multiple of itemLen, or the last item would be
    // read past the end.
    std::vector<std::string> out;
    const auto* p = static_cast<const char*>(list);
    for (OM_uint32 at = 0; at < len; at += itemLen) {
        out.emplace_back(p + at, 10);
        for (OM_uint32 i = 10; i < itemLen; ++i)
            EXPECT_EQ(p[at + i], 0) << "item " << at / itemLen << " byte " << i;
    }
    return out;
}

TEST_F(ShimTest, AvailableMechsListsCommonThenLocalMechanisms) {
    Configure();
    OM_uint32 reason = 0;
    void* list = nullptr;
    OM_uint32 len = 0;

    // No state yet: every usable mechanism of the library.
    security_struct* none = nullptr;
    ASSERT_EQ(gss_get_available_mechs(&none, 0, &reason, &list, &len, 16), 0u);
    EXPECT_EQ(Items(list, len, 16),
              (std::vector<std::string>{"QN2     DN", "ldap     Y", "KRB5     Y", "QNNEGO   Y",
                                        "JWT      Y"}));
    // The list is allocated for the caller, who has to return it with gss_free before the pointer
    // is used for the next list.
    gss_free(list);

    // A state whose database offered nothing of ours: the local set.
    ASSERT_EQ(Offer(AuthMech(kUnknown)), 0u);
    // The item length is chosen by the caller. With 12 instead of 16 the five local mechanisms
    // take 60 bytes, which shows that the returned length is in bytes and not in items.
    ASSERT_EQ(gss_get_available_mechs(&m_pState, 0, &reason, &list, &len, 12), 0u);
    EXPECT_EQ(len, 5u * 12);
    gss_free(list);

    // The common set, in the order offered.
    OfferAll({kKrb5, kQn2});
    // Once the database has offered a known mechanism, the list holds the common set and no longer
    // the local one. KRB5 comes before QN2 here, the reverse of their order in the local list
    // above.
    ASSERT_EQ(gss_get_available_mechs(&m_pState, 0, &reason, &list, &len, 16), 0u);
    EXPECT_EQ(Items(list, len, 16), (std::vector<std::string>{"KRB5     Y", "QN2     DN"}));
    gss_free(list);

    EXPECT_EQ(gss_get_available_mechs(nullptr, 0, &reason, &list, &len, 16), QUENSSO_BADPARM_FAIL);
    // Nine bytes cannot hold the 10 bytes of name and flags, so the length is refused and no
    // shortened item is produced.
    EXPECT_EQ(gss_get_available_mechs(&m_pState, 0, &reason, &list, &len, 9), QUENSSO_BADPARM_FAIL);
}

// ---- the user's choices --------------------------------------------------------------

TEST_F(ShimTest, LogonDataBoundAndPrivateCopy) {
    Configure();
    OfferAll({kQn2});
    OM_uint32 reason = 0;
    // 65535 bytes is the largest accepted length of logon data, and the test adds one byte later
    // to cross the bound.
    std::string data(65535, 'x');
    ASSERT_EQ(gss_set_user_mech_info(&m_pState, 0, &reason, const_cast<char*>("QN2     "),
                                     data.data(), 65535),
              0u);
    EXPECT_EQ(m_pState->userlgn_data.length, 65535u);
    // The state must hold its own copy, since the caller may change or free its buffer after the
    // call. Changing the first byte to 'y' afterwards proves that the bytes are separate, and not
    // just that the pointers differ.
    EXPECT_NE(m_pState->userlgn_data.value, data.data());
    data[0] = 'y';
    EXPECT_EQ(static_cast<char*>(m_pState->userlgn_data.value)[0], 'x');

    data.push_back('x');
    // The failing call is not free of effects: it replaces the mechanism name and drops the
    // earlier data. A caller that ignores the error would go on with the new name and no logon
    // data.
    EXPECT_EQ(gss_set_user_mech_info(&m_pState, 0, &reason, const_cast<char*>("LDAP    "),
                                     data.data(), 65536),
              QUENSSO_BADPARM_FAIL);
    // The name is taken, the earlier data are gone.
    EXPECT_EQ(std::string(m_pState->userlgn_mech_name, 8), "LDAP    ");
    EXPECT_EQ(m_pState->userlgn_data.length, 0u);
    EXPECT_EQ(m_pState->userlgn_data.value, nullptr);

    // A null name clears the user's choice to eight blanks, the value that leaves the mechanism to
    // the selection rules. Null data are accepted with length 0 and refused with length 5.
    ASSERT_EQ(gss_set_user_mech_info(&m_pState, 0, &reason, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(std::string(m_pState->userlgn_mech_name, 8), "        ");
    EXPECT_EQ(gss_set_user_mech_info(&m_pState, 0, &reason, nullptr, nullptr, 5),
              QUENSSO_BADPARM_FAIL);

    security_struct* none = nullptr;
    EXPECT_EQ(gss_set_user_mech_info(&none, 0, &reason, nullptr, nullptr, 0), QUENSSO_BADPARM_FAIL);
}

TEST_F(ShimTest, CharacterSetsAndGatewayLevel) {
    Configure();
    OfferAll({kQn2});
    OM_uint32 reason = 0;
    // The order of the rows matters, because all of them act on one state. A refused code must
    // leave the type set before it: 192 follows 191 and keeps UTF-8, 1 follows 190 and keeps
    // UTF-16. Code 0 then returns to the type a new state starts with.
    const struct {
        unsigned char code;
        OM_uint32 want;
        qngss_OID type;
    } kCases[] = {{191, 0, GSS_C_NT_QNAT_MECHDATA_UTF8},
                  {192, QUENSSO_CHARSETNOTSUPP, GSS_C_NT_QNAT_MECHDATA_UTF8},
                  {190, 0, GSS_C_NT_QNAT_MECHDATA_UTF16},
                  {1, QUENSSO_CHARSETNOTSUPP, GSS_C_NT_QNAT_MECHDATA_UTF16},
                  {0, 0, GSS_C_NT_QNAT_MECHDATA}};
    for (const auto& c : kCases) {
        EXPECT_EQ(gss_set_mech_char_set(&m_pState, &reason, c.code), c.want) << int{c.code};
        EXPECT_EQ(m_pState->desired_char_set, c.type) << int{c.code};
    }
    EXPECT_EQ(gss_set_gtw_negomech_level(&m_pState, 3), 0u);
    EXPECT_EQ(m_pState->gtw_negomech_level, 3u);
    EXPECT_EQ(gss_set_desired_services(&m_pState, 0, &reason, 0x30), 0u);
    EXPECT_EQ(m_pState->desired_services_mask, 0x30u);

    security_struct* none = nullptr;
    EXPECT_EQ(gss_set_mech_char_set(&none, &reason, 191), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(gss_set_gtw_negomech_level(&none, 1), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(gss_set_gtw_negomech_level(nullptr, 1), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(gss_set_desired_services(&none, 0, &reason, 1), QUENSSO_BADPARM_FAIL);
}

TEST_F(ShimTest, NegotiationSupportOfTheLocalMechanisms) {
    Configure();
    OM_uint32 minor = 0;
    // The value 7 is neither possible answer of a yes-or-no result, so it shows whether the call
    // wrote anything. No state is needed, because the question is about the local library.
    OM_uint32 support = 7;
    security_struct* none = nullptr;
    EXPECT_EQ(gss_get_negomech_support(&none, 0, &minor, &support), 0u);
    EXPECT_EQ(support, 1u);  // QNNEGO
    EXPECT_EQ(gss_get_negomech_support(&none, 0, &minor, nullptr), QUENSSO_BADPARM_FAIL);
}

// ---- mechanism selection -----------------------------------------------------------

TEST_F(ShimTest, MechanismSelection) {
    // Without a user's mechanism the choice depends on what else was given. With a name and
    // password, or logon data alone, the client default QN2 is taken, even when KRB5 is the
    // database's default. With none of these, single sign-on takes KRB5, even when QN2 is the
    // database's default. A gateway level of 1 without an offered negotiating default changes
    // nothing.
    const struct {
        const char* pszCase;
        std::vector<const char*> aOffered;  // first one the database's default
        const char* pszUserMech;
        std::string sUser, sPassword, sLogonData;
        OM_uint32 uLevel;
        OM_uint32 uWant;
        const char* pszChosen;
    } kCases[] = {
        {"user's QN2", {kKrb5, kQn2}, "QN2     ", "\"u\"", "\"p\"", "", 0, 0, "QN2"},
        {"user's mechanism in any case", {kQn2}, "qn2     ", "\"u\"", "\"p\"", "", 0, 0, "QN2"},
        {"user's mechanism not offered",
         {kQn2},
         "KRB5    ",
         "\"u\"",
         "\"p\"",
         "",
         0,
         QUENSSO_MECHUNAVAILABLE,
         nullptr},
        {"negotiating mechanism without gateway support",
         {kQn2, kNego},
         "QNNEGO  ",
         "\"u\"",
         "\"p\"",
         "",
         0,
         QUENSSO_SECPKGMATCH_FAIL,
         nullptr},
        {"negotiating mechanism with gateway support",
         {kQn2, kNego},
         "QNNEGO  ",
         "\"u\"",
         "\"p\"",
         "",
         1,
         0,
         "QNNEGO"},
        {"legacy single sign-on", {kQn2, kKrb5}, "        ", "", "", "", 0, 0, "KRB5"},
        {"legacy single sign-on without KRB5 or NTLM",
         {kQn2},
         "        ",
         "",
         "",
         "",
         0,
         QUENSSO_SECPKGMATCH_FAIL,
         nullptr},
        {"client default", {kKrb5, kQn2}, "        ", "\"u\"", "\"p\"", "", 0, 0, "QN2"},
        {"client default not offered",
         {kKrb5},
         "        ",
         "\"u\"",
         "\"p\"",
         "",
         0,
         QUENSSO_SECPKGMATCH_FAIL,
         nullptr},
        {"logon data only", {kKrb5, kQn2}, "        ", "", "", "token", 0, 0, "QN2"},
        {"gateway level without negotiating defaults",
         {kKrb5, kQn2},
         "        ",
         "\"u\"",
         "\"p\"",
         "",
         1,
         0,
         "QN2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszCase);
        OM_uint32 minor = 0;
        // The old state has to be ended before the fixture is set up again. SetUp puts the count
        // of live objects back to zero, so a credential released after it would push the count
        // below zero and fail the check in TearDown.
        if (m_pState != nullptr)
            gss_term(&m_pState, 0, &minor);
        // Setting up again clears the recording and the shim's flag, so each case configures the
        // library anew.
        SetUp();
        Configure();
        bool first = true;
        for (const char* m : c.aOffered) {
            ASSERT_EQ(Offer(first ? AuthMech(m, {{16, 1}}) : AuthMech(m)), 0u);
            first = false;
        }
        Choose(c.pszUserMech, c.sLogonData, 191, c.uLevel);
        OM_uint32 reason = 99;
        EXPECT_EQ(Init(c.sUser, c.sPassword, &reason), c.uWant);
        // The range covers the shim's own status codes, such as 1206 and 1215. Such a failure has
        // no library status behind it, so the starting value 99 must have been replaced with 0.
        if (c.uWant > 1000 && c.uWant < 1300) {
            EXPECT_EQ(reason, 0u) << "shim codes leave the minor status at 0";
        }
        if (c.pszChosen != nullptr) {
            EXPECT_EQ(MechNameOf(m_pState->desired_mech), c.pszChosen);
            // A successful gss_init has acquired the credential already; it does not wait for the
            // first gss_call.
            EXPECT_NE(m_pState->cred_hdl, nullptr);
            EXPECT_EQ(m_pState->using_cache, 1u);
        }
    }
}

TEST_F(ShimTest, ServerNegotiatingDefaultWhenTheGatewayNegotiates) {
    Configure();
    ASSERT_EQ(Offer(AuthMech(kKrb5, {{16, 1}})), 0u);
    ASSERT_EQ(Offer(AuthMech(kQn2)), 0u);
    // The mark 112 together with a gateway level above 0 lets the database's negotiating default
    // win. By the rules tested above, the same name and password would otherwise lead to QN2.
    ASSERT_EQ(Offer(AuthMech(kNego, {{112, 1}})), 0u);
    Choose("        ", "", 191, 2);
    OM_uint32 reason = 0;
    ASSERT_EQ(Init("\"u\"", "\"p\"", &reason), 0u);
    EXPECT_EQ(MechNameOf(m_pState->desired_mech), "QNNEGO");
}

// ---- credential names ------------------------------------------------------------

Bytes Utf16(const std::string& s) {
    // Widens each character to two bytes, low byte first, so 'u' becomes 0x75 0x00. The high byte
    // is fixed at zero, which is right for ASCII text and not for anything beyond it.
    Bytes out;
    for (char c : s) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

TEST_F(ShimTest, CredentialNameTable) {
    // The name is the user, "@@" and the password, with one pair of quotes around the whole if the
    // user name was quoted. In the password '@', '/' and '\\' get a backslash and control
    // characters become two-character escapes, so x@y/z\\w turns into x\\@y\\/z\\\\w; the '@' in
    // the user name a@b stays as it is. Logon data follow after a blank, or stand alone when there
    // is no user and password.
    const struct {
        const char* pszCase;
        std::string sUser, sPassword, sLogonData;
        std::string sWant;  // empty: no name (single sign-on)
    } kCases[] = {
        {"both quoted", "\"user\"", "\"pass\"", "", "\"user@@pass\""},
        {"password of two quotes", "\"user\"", "\"\"", "", "\"user@@\""},
        {"unquoted", "user", "pass", "", "user@@pass"},
        {"escapes in the password", "\"a@b\"", "\"x@y/z\\w\"", "", "\"a@b@@x\\@y\\/z\\\\w\""},
        {"control characters", "u", std::string("a\tb\nc\bd"), "", "u@@a\\tb\\nc\\bd"},
        {"only the user name quoted", "\"user\"", "pass", "", "\"user@@pass\""},
        {"logon data after a blank", "\"u\"", "\"p\"", "ld=1", "\"u@@p\" ld=1"},
        {"logon data alone", "", "", "ext-token", "ext-token"},
        {"lone quote as user name", "\"", "\"p\"", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszCase);
        OM_uint32 minor = 0;
        if (m_pState != nullptr)
            gss_term(&m_pState, 0, &minor);
        // Ending a state leaves the library configured, so just the first case has to configure
        // it.
        if (g_isQNGSSInitialized == 0)
            Configure();
        OfferAll({kQn2});
        Choose("QN2     ", c.sLogonData);
        g_log.aCredNames.clear();
        OM_uint32 reason = 0;
        ASSERT_EQ(Init(c.sUser, c.sPassword, &reason), 0u) << std::hex << reason;
        // One gss_init must lead to exactly one credential step. A null name is recorded too, as
        // empty bytes, so the count holds for the single sign-on case as well.
        ASSERT_EQ(g_log.aCredNames.size(), 1u);
        EXPECT_EQ(Str(g_log.aCredNames[0]), c.sWant);
        if (!c.sWant.empty()) {
            EXPECT_EQ(g_log.aCredTypes[0], GSS_C_NT_QNAT_MECHDATA_UTF8);
        }
    }
}

TEST_F(ShimTest, CredentialNameInUtf16) {
    Configure();
    OfferAll({kQn2});
    Choose("QN2     ", "LD", 190);
    const Bytes user = Utf16("\"u\"");
    const Bytes pw = Utf16("\"a@\"");
    OM_uint32 maxToken = 0;
    OM_uint32 reason = 0;
    // The lengths passed to gss_init are in bytes, not characters: 6 for the quoted user name and
    // 8 for the quoted password. The text holds zero bytes, so a length taken from a terminator
    // would stop after the first character.
    ASSERT_EQ(
        gss_init(&m_pState, 0, &reason, &maxToken, nullptr, nullptr, static_cast<int>(user.size()),
                 reinterpret_cast<char*>(const_cast<std::uint8_t*>(user.data())),
                 static_cast<int>(pw.size()),
                 reinterpret_cast<char*>(const_cast<std::uint8_t*>(pw.data())), 0, nullptr),
        0u);
    ASSERT_EQ(g_log.aCredNames.size(), 1u);
    // The separators, the backslash before '@' and the blank are added as 16-bit units, low byte
    // first. The logon data are appended byte for byte, so "LD" adds two bytes and not four, for
    // 20 bytes in all.
    const Bytes want = {0x22, 0, 'u',  0, 0x40, 0, 0x40, 0, 'a', 0,
                        0x5C, 0, 0x40, 0, 0x22, 0, 0x20, 0, 'L', 'D'};
    EXPECT_EQ(g_log.aCredNames[0], want);
    EXPECT_EQ(g_log.aCredTypes[0], GSS_C_NT_QNAT_MECHDATA_UTF16);
}

TEST_F(ShimTest, DebugLogShowsNoPasswordOrLogonData) {
    Configure();
    OfferAll({kQn2});
    Choose("QN2     ", "secret-logon-data");
    OM_uint32 reason = 0;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Init("\"alice\"", "\"S3cr3t!pw\"", &reason, "db", 3), 0u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("S3cr3t"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-logon-data"), std::string::npos) << out;
    // The logged text stops after the separator, and the length covers the whole name: 18 bytes
    // for the quoted user and password, one blank and 17 bytes of logon data give 36.
    EXPECT_NE(out.find("direct sign-on spn = [\"alice@@...] length = 36"), std::string::npos)
        << out;

    // Logon data alone: only their length.
    gss_term(&m_pState, 0, &reason);
    // gss_term discarded the offered mechanisms and the user's choices with the state, so both
    // have to be given again before the next gss_init.
    OfferAll({kQn2});
    Choose("QN2     ", "secret-logon-data");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Init("", "", &reason, "db", 2), 0u);
    const std::string out2 = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out2.find("secret-logon-data"), std::string::npos) << out2;
    // Without a user name there is no harmless leading part to show, so the line gives just the
    // size, 17 bytes here.
    EXPECT_NE(out2.find("externally authenticated logon spn = [17 bytes of logon data]"),
              std::string::npos)
        << out2;
}

// ---- target names and the exchange ----------------------------------------------------

TEST_F(ShimTest, TargetNameOnlyForHostBasedMechanisms) {
    Configure();
    OfferAll({kKrb5, kQn2});
    Choose("KRB5    ");
    OM_uint32 reason = 0;
    ASSERT_EQ(Init("\"u\"", "\"p\"", &reason, "db.example"), 0u);
    // The fake KRB5 lists the host-based name type among its supported names, and that leads
    // gss_init to prepare a target name from the host.
    ASSERT_NE(m_pState->target_name, nullptr);
    qngss_buffer_desc in{0, nullptr};
    qngss_buffer_desc out{0, nullptr};
    // Status 1 means that the exchange must continue. It is not an error, and the output token
    // still has to be sent and released.
    EXPECT_EQ(gss_call(&m_pState, 0, &reason, &in, &out), 1u);
    // The target the mechanism receives is the service name, a slash and the host. The fake stores
    // it during the context step, so it can be read after gss_call has returned.
    EXPECT_EQ(Str(g_log.targetName), "QUENDRAL/db.example");
    EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length).substr(0, 6), "FAKE-1");
    do_gss_release_buffer(&reason, &out);

    // No host: no target.
    gss_term(&m_pState, 0, &reason);
    OfferAll({kKrb5});
    Choose("KRB5    ");
    ASSERT_EQ(Init("\"u\"", "\"p\"", &reason, ""), 0u);
    // An empty host is no error; gss_init succeeds and simply leaves the target name null.
    EXPECT_EQ(m_pState->target_name, nullptr);
}

TEST_F(ShimTest, Qn2ExchangeThroughTheShimThenProtectedMessages) {
    Configure();
    OfferAll({kQn2});
    Choose("QN2     ");
    OM_uint32 reason = 0;
    ASSERT_EQ(Init("\"alice\"", "\"pw\"", &reason, "db.example"), 0u) << std::hex << reason;
    EXPECT_EQ(m_pState->target_name, nullptr);  // QN2 takes no host-based names
    EXPECT_EQ(gss_gen_cred_from_logon(&m_pState), 0u);

    // The acceptor's context belongs to this object and is deleted with it. It has to stay in
    // scope for the messages below, which use run.server directly.
    AcceptorRun run;
    run.Run(&m_pState);
    ASSERT_EQ(run.uLastShimMajor, 0u);
    EXPECT_EQ(run.uLastServerMajor, 0u);
    // Two calls of gss_call complete the QN2 logon. One more or fewer would mean a change in the
    // number of messages exchanged.
    EXPECT_EQ(run.nRounds, 2);

    qngss_buffer_desc name{0, nullptr};
    ASSERT_EQ(gss_get_actual_mech_name(&m_pState, 0, &reason, &name), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(name.value), name.length), "QN2");
    EXPECT_EQ(do_gss_release_buffer(&reason, &name), 0u);

    // Client to server.
    std::string msg = "select 1";
    // The buffer descriptor points into the string and copies nothing, so the string must stay
    // alive and unchanged until the call returns.
    qngss_buffer_desc in{msg.size(), msg.data()};
    qngss_buffer_desc token{0, nullptr};
    // The value -1 is no valid answer, so the check for 1 shows that the shim reported encryption
    // and did not leave the variable as it was.
    int conf = -1;
    ASSERT_EQ(quensso_gss_wrap(&m_pState, &reason, 1, 0, &in, &conf, &token), 0u);
    EXPECT_EQ(conf, 1);
    qngss_buffer_desc plain{0, nullptr};
    OM_uint32 minor = 0;
    qngss_qop_t qop = 9;
    // The message is opened with the library itself on the acceptor's side. Using the shim on both
    // ends could hide an error made the same way in wrapping and unwrapping.
    ASSERT_EQ(qngss_unwrap(&minor, run.server, &token, &plain, &conf, &qop), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(plain.value), plain.length), msg);
    do_gss_release_buffer(&reason, &token);
    do_gss_release_buffer(&reason, &plain);

    // Server to client.
    std::string reply = "1 row";
    qngss_buffer_desc rin{reply.size(), reply.data()};
    ASSERT_EQ(qngss_wrap(&minor, run.server, 1, 0, &rin, &conf, &token), 0u);
    ASSERT_EQ(quensso_gss_unwrap(&m_pState, &reason, &token, &plain, &conf, &qop), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(plain.value), plain.length), reply);
    // Both buffers are released before they are used again, because the next call overwrites their
    // pointers and the memory would be lost.
    do_gss_release_buffer(&reason, &token);
    do_gss_release_buffer(&reason, &plain);

    // A token that is not one fails with the library's status.
    std::string junk = "not a token at all";
    qngss_buffer_desc jin{junk.size(), junk.data()};
    EXPECT_TRUE(QNGSS_ERROR(quensso_gss_unwrap(&m_pState, &reason, &jin, &plain, &conf, &qop)));

    // The state is ended inside the test to check that gss_term clears the caller's pointer.
    // TearDown sees the null pointer and does not end it a second time.
    ASSERT_EQ(gss_term(&m_pState, 0, &reason), 0u);
    EXPECT_EQ(m_pState, nullptr);
}

TEST_F(ShimTest, SecondInitReusesTheChoiceAndLogonData) {
    Configure();
    OfferAll({kKrb5, kQn2});
    Choose("KRB5    ", "ld");
    OM_uint32 reason = 0;
    ASSERT_EQ(Init("\"u\"", "\"p\"", &reason), 0u);
    // The address is kept to tell a state that was cleaned in place from one that was replaced,
    // which a caller holding the pointer would notice.
    security_struct* prepared = m_pState;
    qngss_buffer_desc in{0, nullptr};
    qngss_buffer_desc out{0, nullptr};
    EXPECT_EQ(gss_call(&m_pState, 0, &reason, &in, &out), 1u);
    do_gss_release_buffer(&reason, &out);
    // Neither the mechanism nor the logon data are given again. The second name still ends in "ld"
    // and carries the new password, so the choices survive while the name is built afresh.
    ASSERT_EQ(Init("\"u\"", "\"q\"", &reason), 0u);
    EXPECT_EQ(m_pState, prepared);  // cleaned for reconnect, not replaced
    EXPECT_EQ(MechNameOf(m_pState->desired_mech), "KRB5");
    ASSERT_EQ(g_log.aCredNames.size(), 2u);
    EXPECT_EQ(Str(g_log.aCredNames[1]), "\"u@@q\" ld");
    EXPECT_EQ(m_pState->context_hdl, nullptr);
    // After the first gss_call a credential and a context exist, two objects. The second gss_init
    // must release both and acquire one credential, which leaves 1.
    EXPECT_EQ(g_log.nLiveObjects, 1);  // the new credential only
}

TEST_F(ShimTest, FailedStepReportsItsMinorAndTheNegotiationLog) {
    Configure();
    OfferAll({kQn2, kNego});
    Choose("QNNEGO  ", "", 191, 1);
    OM_uint32 reason = 0;
    ASSERT_EQ(Init("\"u\"", "\"p\"", &reason), 0u);
    // The answers of the fake are changed after gss_init because only the context step reads them.
    // The fake still creates a context when it fails, and the shim needs that context to ask for
    // the negotiation log.
    g_log.uInitMajor = 0x00070000u;
    g_log.uInitMinor = 0xE3000456u;
    g_log.sNegoLog = "KRB5 refused; no other mechanism";
    qngss_buffer_desc in{0, nullptr};
    qngss_buffer_desc out{0, nullptr};
    ::testing::internal::CaptureStdout();
    // Log level 2 is passed here so that the negotiation log is printed; the major and minor
    // status must come back unchanged from the mechanism.
    EXPECT_EQ(gss_call(&m_pState, 2, &reason, &in, &out), 0x00070000u);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reason, 0xE3000456u);
    EXPECT_NE(log.find("gss_call() QNNEGOLOG: [KRB5 refused; no other mechanism]"),
              std::string::npos)
        << log;
    EXPECT_NE(m_pState->context_hdl, nullptr);  // kept until gss_term
}

TEST_F(ShimTest, CompletionRefreshesPropertiesFromTheActualMechanism) {
    Configure();
    OfferAll({kKrb5});
    Choose("KRB5    ");
    OM_uint32 reason = 0;
    ASSERT_EQ(Init("\"u\"", "\"p\"", &reason), 0u);
    EXPECT_EQ(gss_gen_cred_from_logon(&m_pState), 1u);
    // The cached property is cleared by hand. The value 1 at the end can then come only from
    // reading the properties again when the exchange completes, not from what gss_init had stored.
    m_pState->mech_properties.generate_cred_from_logon = 0;
    // Status 0 makes the first context step the last one, so a single gss_call completes the
    // exchange.
    g_log.uInitMajor = 0;
    qngss_buffer_desc in{0, nullptr};
    qngss_buffer_desc out{0, nullptr};
    EXPECT_EQ(gss_call(&m_pState, 0, &reason, &in, &out), 0u);
    do_gss_release_buffer(&reason, &out);
    EXPECT_EQ(MechNameOf(m_pState->actual_mech), "KRB5");
    EXPECT_EQ(gss_gen_cred_from_logon(&m_pState), 1u);
}

// ---- missing state and arguments ---------------------------------------------------

TEST_F(ShimTest, CallsWithoutStateOrArguments) {
    Configure();
    security_struct* none = nullptr;
    // The starting value 55 separates calls that clear the status from calls that leave it.
    // Without a state gss_init sets it to 0, while wrap and unwrap do not touch it, which is why
    // it is set to 55 again before them.
    OM_uint32 reason = 55;
    qngss_buffer_desc b{0, nullptr};
    int conf = 0;
    qngss_qop_t qop = 0;
    OM_uint32 maxToken = 0;
    EXPECT_EQ(gss_init(&none, 0, &reason, &maxToken, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                       nullptr),
              QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(reason, 0u);
    EXPECT_EQ(gss_call(&none, 0, &reason, &b, &b), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(gss_get_actual_mech_name(&none, 0, &reason, &b), QUENSSO_BADPARM_FAIL);
    reason = 55;
    EXPECT_EQ(quensso_gss_wrap(&none, &reason, 1, 0, &b, &conf, &b), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(quensso_gss_unwrap(nullptr, &reason, &b, &b, &conf, &qop), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(reason, 55u);  // left untouched
    // Without a state these two calls do not report an error: the first answers no, and ending
    // nothing succeeds. gss_term still insists on a place for its status.
    EXPECT_EQ(gss_gen_cred_from_logon(&none), 0u);
    EXPECT_EQ(gss_term(&none, 0, &reason), 0u);
    EXPECT_EQ(gss_term(&none, 0, nullptr), QUENSSO_BADPARM_FAIL);

    OfferAll({kQn2});
    EXPECT_EQ(gss_init(&m_pState, 0, nullptr, &maxToken, nullptr, nullptr, 0, nullptr, 0, nullptr,
                       0, nullptr),
              QUENSSO_BADPARM_FAIL);
    // Lengths are signed in this interface, so a negative one must be refused before it can be
    // taken for a huge unsigned size.
    EXPECT_EQ(gss_init(&m_pState, 0, &reason, &maxToken, nullptr, nullptr, -1, nullptr, 0, nullptr,
                       0, nullptr),
              QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(gss_call(&m_pState, 0, nullptr, &b, &b), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(gss_call(&m_pState, 0, &reason, &b, nullptr), QUENSSO_BADPARM_FAIL);
    // Before any exchange there is no context to protect with.
    EXPECT_TRUE(QNGSS_ERROR(quensso_gss_wrap(&m_pState, &reason, 1, 0, &b, &conf, &b)));
}

// ---- log lines --------------------------------------------------------------------

TEST_F(ShimTest, LogLineLayoutAndMask) {
    Configure();
    // The state is made before the capture starts, so the captured text holds the output of
    // gss_term and nothing from the set-up. With mask 0 that output must be empty.
    OfferAll({kQn2});
    OM_uint32 reason = 0;
    ::testing::internal::CaptureStdout();
    gss_term(&m_pState, 0, &reason);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    OfferAll({kQn2});
    ::testing::internal::CaptureStdout();
    // Bit 0 of the mask turns on the lines for entering and leaving a function.
    gss_term(&m_pState, 1, &reason);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The pieces join into one pattern for exactly two lines. Times and source line numbers are
    // left open, since they change from run to run or with edits, while the order, the trace label
    // and the status text are fixed. FullMatch also rejects output before or after the two lines.
    const RE2 line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[tid 0\] QUENSSO-TRACE quensso\.cpp:\d+ )"
        R"(> enter gss_term\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[tid 0\] QUENSSO-TRACE quensso\.cpp:\d+ )"
        R"(< leave gss_term maj_stat=0 \(0x0\)\n)");
    EXPECT_TRUE(RE2::FullMatch(out, line)) << out;
}

}  // namespace

// ---- legacy mechanism names --------------------------------------------------------

// A library whose QN2 and KRB5 mechanisms carry their legacy names (both
// stand-ins: the real QN2 looks itself up by its current name).
class LegacyNames : public ShimTest {
protected:
    void SetUp() override {
        // The base set-up installs the watched QN2 and the other fakes, so it must run first; the
        // entry replaced next would otherwise be overwritten.
        ShimTest::SetUp();
        qngss_init::SetVectorEntryForTests("QN2_init", FakeMechInit<0, false>);
        secinit_test::CfgNode root = secinit_test::MiniConfig();
        // Only the configured names change. The first mechanism node becomes QN1 and a KRB5C node
        // is added with the usual KRB5 OID, so parcels that offer the known OIDs still match.
        secinit_test::SetAttr(secinit_test::MechNode(root, 0), "Name", "QN1");
        secinit_test::Find(root, "Mechanisms")
            ->aChildren.push_back(
                secinit_test::Mechanism("KRB5C", "gssp2gss", "gssp2gss", kKrb5, false));
        OM_uint32 minor = 0;
        ASSERT_EQ(ConfigureWith(root, &minor), 0u) << std::hex << minor << " " << InfoText();
        g_isQNGSSInitialized = 1;  // configured here, not by the shim
    }
};

TEST_F(LegacyNames, ListedAndChosenUnderTheirCurrentNames) {
    OfferAll({kQn2, kKrb5});
    OM_uint32 reason = 0;
    void* list = nullptr;
    OM_uint32 len = 0;
    ASSERT_EQ(gss_get_available_mechs(&m_pState, 0, &reason, &list, &len, 16), 0u);
    // The library knows these mechanisms as QN1 and KRB5C, so the shim must translate the names
    // before it fills the eight-byte name field.
    EXPECT_EQ(Items(list, len, 16), (std::vector<std::string>{"QN2     DN", "KRB5     N"}));
    gss_free(list);

    // Both passes use one state. The second choice replaces the first, and the second gss_init has
    // to release the earlier credential, or the check for live objects in TearDown fails.
    for (const char* mech : {"QN2     ", "KRB5    "}) {
        SCOPED_TRACE(mech);
        Choose(mech);
        ASSERT_EQ(Init("\"u\"", "\"p\"", &reason), 0u) << std::hex << reason;
        // The user's current name must be mapped the other way as well: choosing QN2 finds the
        // mechanism that the library itself still reports as QN1.
        EXPECT_EQ(MechNameOf(m_pState->desired_mech),
                  std::string(mech) == "QN2     " ? "QN1" : "KRB5C");
    }
}
