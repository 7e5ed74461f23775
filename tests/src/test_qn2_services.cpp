// QN2 services besides the key exchange: the function table, status texts
// and mapper, credentials, context inquiries and export, and the argument,
// QOP and sequence rules of message protection.
#include <cstdio>
#include <set>

#include "test_qn2_util.h"

namespace {

using namespace qn2_test;

// Five bytes, deliberately shorter than a 16-byte message header, so the same buffer also serves
// as a too-short token for verify_mic further down.
const Bytes kMessage = {'h', 'e', 'l', 'l', 'o'};

// Copies the display form into a std::string before releasing the library's buffer, so the result
// stays valid afterwards. A failed lookup yields "?", which makes the caller's comparison fail
// instead of reading an unset buffer.
std::string NameText(qngss_name_t name) {
    qngss_buffer_desc shown{0, nullptr};
    qngss_OID type = nullptr;
    OM_uint32 minor = 0;
    if (gssp_display_name(&minor, name, &shown, &type) != 0) {
        return "?";
    }
    std::string text(static_cast<char*>(shown.value), shown.length);
    gssp_release_buffer(nullptr, &shown);
    return text;
}

// ---- function table, texts, mapper ----------------------------------------------------

TEST(Qn2Table, TwentyOneSlotsInTheirPlaces) {
    qngss_ftn_table_struct* t = QN2_init();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->gssp_version, 1u);
    // The slots as an array of entry points after the version word.
    void* slots[QNGSS_FTN_SLOT_COUNT];
    // Copying the entry points out as raw pointers lets the test address them by number instead of
    // by member name. This relies on the slots lying contiguously from the offset of slot 1.
    std::memcpy(slots, reinterpret_cast<const char*>(t) + QNGSS_FTN_SLOT_OFFSET(1), sizeof slots);
    const std::set<int> filled = {1,  2,  3,  11, 12, 13, 14, 16, 18, 19, 20,
                                  21, 22, 23, 28, 34, 35, 41, 43, 59, 60};
    // Slot numbers start at 1 and the array at 0, so slot 11 is slots[10]. The comparison works
    // both ways: a listed slot must be set and an unlisted one must be null.
    for (int slot = 1; slot <= QNGSS_FTN_SLOT_COUNT; ++slot) {
        EXPECT_EQ(slots[slot - 1] != nullptr, filled.count(slot) == 1) << slot;
    }
    // The occupancy loop can't notice two entries that changed places, so two slots are also
    // compared with the functions they must hold.
    EXPECT_EQ(reinterpret_cast<void*>(t->ftn_gssp_init_sec_context),
              reinterpret_cast<void*>(QN2_init_sec_context));
    EXPECT_EQ(reinterpret_cast<void*>(t->ftn_gssp_accept_sec_context),
              reinterpret_cast<void*>(QN2_accept_sec_context));
    // Cleared on every call.
    t->ftn_gssp_add_cred = reinterpret_cast<pf_gssp_add_cred>(slots[0]);
    // Slot 1's pointer serves only as a non-null value and is never called through this member.
    // Calling QN2_init again must bring the unsupported slot back to null, so a caller can't keep
    // its own changes in the table.
    EXPECT_EQ(QN2_init()->ftn_gssp_add_cred, nullptr);
}

// The lookup matches the full 32-bit value, severity byte included, and answers "?" for anything
// it doesn't hold. The 38 texts correspond to the codes 400 to 437.
TEST(Qn2Texts, ExactMinorValuesOnly) {
    EXPECT_EQ(qn2::StatusTextCount(), 38u);
    EXPECT_STREQ(qn2errtostr(0x23000190u), "Successful");
    EXPECT_STREQ(qn2errtostr(0xE30001B5u), "The digest verification failed.");
    EXPECT_STREQ(qn2errtostr(0xA300019Au),
                 "The status code passed doesn't delong to QN2 mechanism.");
    EXPECT_STREQ(qn2errtostr(0x230001B5u), "?");  // code 437 with another severity
    // 0x1B6 is 438, one past the last code, so this checks the upper end of the range.
    EXPECT_STREQ(qn2errtostr(0xE30001B6u), "?");
    // A code may be listed under any of three top bytes, so it counts as present when one of the
    // three lookups finds a text. Together with the count of 38 this leaves no gap in the range.
    for (OM_uint32 code = 400; code <= 437; ++code) {
        const bool ok = std::strcmp(qn2errtostr(0xE3000000u | code), "?") != 0 ||
                        std::strcmp(qn2errtostr(0x23000000u | code), "?") != 0 ||
                        std::strcmp(qn2errtostr(0xA3000000u | code), "?") != 0;
        EXPECT_TRUE(ok) << code;
    }
}

// Small statuses 0 to 7 are translated to full minor values, for example 1 to 0xE300019E. From 8
// on the rows expect the input back unchanged, which covers both an unlisted small number and
// values that already have the full form.
TEST(Qn2Texts, MapperTranslatesProtectionStatuses) {
    const struct {
        int status;
        OM_uint32 minor;
    } rows[] = {{0, 0x23000190},
                {1, 0xE300019E},
                {2, 0xE300019D},
                {3, 0xE3000199},
                {4, 0xE300019C},
                {5, 0xE30001A9},
                {6, 0xE30001A1},
                {7, 0xE30001AE},
                {8, 8},
                {static_cast<int>(0xE4000148u), 0xE4000148u},
                {0x21000064, 0x21000064}};
    for (const auto& r : rows) {
        EXPECT_EQ(QN2_INT_mapper(r.status), r.minor) << r.status;
    }
}

TEST_F(Qn2Test, DisplayStatus) {
    UseBuiltin();
    qngss_OID oid = nullptr;
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_mechstr_to_oid(&minor, "QN2", &oid), 0u);
    // A mechanism identifier that differs from the QN2 one. The descriptor only points at these
    // bytes, so the array has to live as long as the rows that use it.
    unsigned char otherBytes[] = {0x2A, 0x03};
    qngss_OID_desc other{2, otherBytes};
    struct Row {
        OM_uint32 value;
        int type;
        qngss_OID mech;
        // False passes a null output buffer, which is how the missing-output row is produced.
        bool buffer;
        OM_uint32 major;
        OM_uint32 minor;
        const char* text;
    };
    // Each failing row spoils one thing about an otherwise valid request: the value, the status
    // type, the mechanism or the output buffer. An unknown value and a wrong type share the major
    // status 0x00050000, so only the minor, ending in 19A or 19B, tells them apart.
    const Row rows[] = {
        {0xE30001B5, 2, oid, true, 0, 0x23000190, "The digest verification failed."},
        {0x230001A4, 2, oid, true, 0, 0x23000190,
         "Continue needed. Application needs to call this API again with a new input token."},
        {0x230001B5, 2, oid, true, 0x00050000, 0xA300019A, nullptr},
        {0xE10000EC, 2, oid, true, 0x00050000, 0xA300019A, nullptr},
        {0xE30001B5, 1, oid, true, 0x00050000, 0xA300019B, nullptr},
        {0xE30001B5, 2, &other, true, 0x00010000, 0xA300019B, nullptr},
        {0xE30001B5, 2, oid, false, 0x000D0000, 0xE300019C, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.value << " type " << r.type);
        qngss_buffer_desc text{0, nullptr};
        // Starts nonzero so that the 0 expected on success proves the call wrote it, meaning there
        // is no further text to fetch.
        OM_uint32 context = 7;
        const OM_uint32 major = QN2_display_status(&minor, r.value, r.type, r.mech, &context,
                                                   r.buffer ? &text : nullptr);
        EXPECT_EQ(major, r.major);
        EXPECT_EQ(minor, r.minor);
        if (r.text != nullptr) {
            EXPECT_EQ(std::string(static_cast<char*>(text.value), text.length), r.text);
            EXPECT_EQ(context, 0u);
        }
        // Runs for failing rows too. Their buffer starts as length 0 with a null pointer, so the
        // release needs no condition.
        gssp_release_buffer(nullptr, &text);
    }
}

// ---- credentials and names ---------------------------------------------------------------

TEST_F(Qn2Test, CredentialsHoldANameAndAUsage) {
    UseBuiltin();
    OM_uint32 minor = 0;
    qngss_cred_id_t cred = nullptr;
    qngss_OID_set mechs = nullptr;
    OM_uint32 time = 0;
    // Everything but the usage value 3 is acceptable here, since usage 1 with a name succeeds
    // below. The refusal must also leave the credential handle null.
    EXPECT_EQ(QN2_acquire_cred(&minor, nullptr, 0, nullptr, 3, &cred, &mechs, &time), 0x000D0000u);
    EXPECT_EQ(minor, QN2_MIN_BAD_INPUT);
    EXPECT_EQ(cred, nullptr);
    // A missing place for the handle gives a status of two parts, 0x02000000 for the output that
    // can't be written and 0x000D0000 for the general failure.
    EXPECT_EQ(QN2_acquire_cred(&minor, nullptr, 0, nullptr, 1, nullptr, nullptr, nullptr),
              0x020D0000u);

    char user[] = "alice";
    // The length is 5, without the terminating zero of the array.
    qngss_buffer_desc nameText{5, user};
    qngss_name_t name = nullptr;
    ASSERT_EQ(gssp_import_name(&minor, &nameText, GSS_C_NT_QNAT_MECHDATA, &name), 0u);
    ASSERT_EQ(QN2_acquire_cred(&minor, name, 0, nullptr, 1, &cred, &mechs, &time), 0u);
    EXPECT_EQ(minor, QN2_MIN_SUCCESS);
    EXPECT_EQ(time, 0xFFFFFFFFu);
    ASSERT_NE(mechs, nullptr);
    EXPECT_EQ(mechs->count, 1u);

    qngss_name_t copy = nullptr;
    OM_uint32 lifetime = 0;
    qngss_cred_usage_t usage = 0;
    qngss_OID_set mechs2 = nullptr;
    // The name and mechanism set returned here belong to the caller and are released below
    // separately from those passed to or returned by the acquire call.
    ASSERT_EQ(QN2_inquire_cred(&minor, cred, &copy, &lifetime, &usage, &mechs2), 0u);
    EXPECT_EQ(lifetime, 0xFFFFFFFFu);
    EXPECT_EQ(usage, 1);
    EXPECT_EQ(NameText(copy), "alice");
    EXPECT_EQ(mechs2->count, 1u);

    // The credential's name becomes the client context's source name.
    Pair x;
    // The credential is passed on both client steps. The server's final step isn't needed, because
    // the client side is already complete after its second one.
    x.c1 = ClientStep(&x.client, {}, cred);
    x.s1 = ServerStep(&x.server, x.c1.out);
    x.c2 = ClientStep(&x.client, x.s1.out, cred);
    ASSERT_EQ(x.c2.major, 0u);
    EXPECT_EQ(NameText(Ctx(x.client)->pSrcName), "alice");

    for (qngss_name_t* n : {&name, &copy}) {
        gssp_release_name(&minor, n);
    }
    for (qngss_OID_set* s : {&mechs, &mechs2}) {
        gssp_release_oid_set(&minor, s);
    }
    EXPECT_EQ(QN2_release_cred(&minor, &cred), 0u);
    EXPECT_EQ(cred, nullptr);
    // The first release nulls the handle, so a second one reports a missing credential instead of
    // freeing anything twice.
    EXPECT_EQ(QN2_release_cred(&minor, &cred), 0x00070000u);
    EXPECT_EQ(minor, QN2_MIN_NO_CREDENTIALS);
    EXPECT_EQ(QN2_inquire_cred(&minor, nullptr, nullptr, &lifetime, nullptr, nullptr), 0x00070000u);
    // The variable still held 0xFFFFFFFF from the earlier inquiry, so 0 shows that the lifetime is
    // written even when the call fails.
    EXPECT_EQ(lifetime, 0u);
}

TEST_F(Qn2Test, NameTypesMechanismsAndQopNames) {
    UseBuiltin();
    OM_uint32 minor = 0;
    qngss_OID_set types = nullptr;
    // A null mechanism is accepted as input. The set returned is the caller's to release.
    ASSERT_EQ(QN2_inquire_names_for_mech(&minor, nullptr, &types), 0u);
    ASSERT_EQ(types->count, 6u);
    int present = 0;
    gssp_test_oid_set_member(&minor, GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA, types, &present);
    EXPECT_EQ(present, 1);
    gssp_release_oid_set(&minor, &types);

    qngss_OID_set mechs = nullptr;
    ASSERT_EQ(QN2_indicate_mechs(&minor, &mechs), 0u);
    ASSERT_EQ(mechs->count, 1u);
    qngss_OID oid = nullptr;
    gssp_mechstr_to_oid(&minor, "QN2", &oid);
    gssp_test_oid_set_member(&minor, oid, mechs, &present);
    EXPECT_EQ(present, 1);
    gssp_release_oid_set(&minor, &mechs);
    EXPECT_EQ(QN2_indicate_mechs(&minor, nullptr), 0x02000000u);
    EXPECT_EQ(minor, QN2_MIN_INACCESSIBLE);

    char high[] = "h";
    char medium[] = "MEDIUM";
    qngss_buffer_desc h{1, high};
    qngss_buffer_desc m{6, medium};
    // Starts at a value that is no expected answer, so the 2 below must come from the successful
    // conversion.
    qngss_qop_t qop = 9;
    EXPECT_TRUE(QNGSS_ERROR(QN2_qop_string_to_int(&minor, oid, &h, &qop)));  // one letter: exact
    EXPECT_EQ(QN2_qop_string_to_int(&minor, oid, &m, &qop), 0u);
    EXPECT_EQ(qop, 2u);
    EXPECT_EQ(minor, QN2_MIN_SUCCESS);
    qngss_buffer_desc text{0, nullptr};
    EXPECT_EQ(QN2_qop_int_to_string(&minor, oid, 3, &text), 0u);
    // Only the first four characters are pinned, so the rest of the descriptive text may change
    // without breaking this test.
    EXPECT_EQ(std::string(static_cast<char*>(text.value), text.length).substr(0, 4), "High");
    gssp_release_buffer(nullptr, &text);
}

// ---- context services ------------------------------------------------------------------

TEST_F(Qn2Test, InquireContextAndTime) {
    UseBuiltin();
    Pair x;
    x.c1 = ClientStep(&x.client, {});
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    // Both start at -1 because 0 and 1 are the possible answers, and an output that was never
    // written would otherwise go unnoticed.
    int local = -1;
    int open = -1;
    OM_uint32 life = 0;
    qngss_name_t src = nullptr;
    qngss_name_t targ = nullptr;
    qngss_OID mech = nullptr;
    ASSERT_EQ(
        QN2_inquire_context(&minor, x.client, &src, &targ, &life, &mech, &flags, &local, &open),
        0u);
    // After one client step the context can already be inquired, though it isn't open yet. The
    // finished server context below reports 0x1BC, which contains these 0x30 bits plus 0x18C.
    EXPECT_EQ(flags, 0x30u);
    EXPECT_EQ(local, 1);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(life, 0xFFFFFFFFu);
    EXPECT_NE(mech, nullptr);
    // No credential was passed to the client step, so the source name falls back to this
    // placeholder.
    EXPECT_EQ(NameText(src), "<anonymous>");
    gssp_release_name(&minor, &src);
    gssp_release_name(&minor, &targ);

    x.s1 = ServerStep(&x.server, x.c1.out);
    x.c2 = ClientStep(&x.client, x.s1.out);
    x.s2 = ServerStep(&x.server, x.c2.out);
    ASSERT_EQ(x.s2.major, 0u);
    // Outputs the caller doesn't want may be null; the others are still filled in.
    ASSERT_EQ(QN2_inquire_context(&minor, x.server, nullptr, nullptr, nullptr, nullptr, &flags,
                                  &local, &open),
              0u);
    EXPECT_EQ(flags, 0x1BCu);
    EXPECT_EQ(local, 0);
    EXPECT_EQ(open, 1);

    EXPECT_EQ(QN2_inquire_context(&minor, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              0x00080000u);
    EXPECT_EQ(minor, QN2_MIN_BAD_CONTEXT);
    OM_uint32 time = 0;
    EXPECT_EQ(QN2_context_time(&minor, x.client, &time), 0u);
    EXPECT_EQ(time, 0xFFFFFFFFu);
    EXPECT_EQ(QN2_context_time(&minor, x.client, nullptr), 0x02000000u);
    EXPECT_EQ(QN2_context_time(&minor, nullptr, &time), 0x00080000u);
}

TEST_F(Qn2Test, ExportHandsOverTheSecretAndEndsTheContext) {
    UseBuiltin();
    Pair x;
    x.c1 = ClientStep(&x.client, {});
    OM_uint32 minor = 0;
    qngss_buffer_desc token{0, nullptr};
    // Not protection-ready yet: refused, the context stays.
    EXPECT_EQ(QN2_export_sec_context(&minor, &x.client, &token), 0x000D0000u);
    EXPECT_EQ(minor, QN2_MIN_NOT_READY);
    EXPECT_NE(x.client, nullptr);
    x.s1 = ServerStep(&x.server, x.c1.out);
    x.c2 = ClientStep(&x.client, x.s1.out);
    ASSERT_EQ(x.c2.major, 0u);
    // Read before the export, because a successful export nulls the handle and the secret can no
    // longer be reached through it.
    const Bytes secret = Secret(x.client);
    // A missing output buffer is refused without using up the context, which the successful export
    // right after it depends on.
    EXPECT_EQ(QN2_export_sec_context(&minor, &x.client, nullptr), 0x02000000u);
    EXPECT_EQ(minor, QN2_MIN_INACCESSIBLE);
    ASSERT_EQ(QN2_export_sec_context(&minor, &x.client, &token), 0u);
    EXPECT_EQ(x.client, nullptr);
    const Bytes t = Take(&token);
    // The token is a 4-byte header followed by the 256-byte secret: the value 2 in byte 0, the
    // secret's length in bytes 2 and 3, and the secret from byte 4.
    ASSERT_EQ(t.size(), 4u + 256);
    EXPECT_EQ(t[0], 2);
    std::uint16_t n = 0;
    std::memcpy(&n, t.data() + 2, 2);  // host byte order
    EXPECT_EQ(n, 256);
    EXPECT_EQ(Bytes(t.begin() + 4, t.end()), secret);
    qngss_ctx_id_t none = nullptr;
    // A pointer to a null handle and a null pointer are different errors: the first means there is
    // no context, the second that there is no place to clear the handle.
    EXPECT_EQ(QN2_export_sec_context(&minor, &none, &token), 0x01080000u);
    EXPECT_EQ(QN2_export_sec_context(&minor, nullptr, &token), 0x020D0000u);
}

TEST_F(Qn2Test, ExportDebugDumpLeavesTheSecretOut) {
    UseBuiltin();
    Pair x;
    x.Run();
    ASSERT_EQ(x.s2.major, 0u);
    const Bytes secret = Secret(x.client);
    // Two hex pairs with a space take 5 characters plus the terminator, so 8 bytes are enough.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x %02x", secret[0], secret[1]);
    // Switched on only after the handshake, so the captured text comes from the export alone.
    qn2_debug_on = 1;
    ::testing::internal::CaptureStdout();
    qngss_buffer_desc token{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_export_sec_context(&minor, &x.client, &token);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Reset before the assertion on the result, since a failing ASSERT leaves the test at once and
    // would keep debug output on for the tests that follow.
    qn2_debug_on = 0;
    ASSERT_EQ(major, 0u);
    EXPECT_NE(printed.find("QN2 export security token:"), std::string::npos);
    EXPECT_NE(printed.find(" 02 00 00 01"), std::string::npos);  // {2, 0, 256 little-endian}
    EXPECT_EQ(printed.find(hex), std::string::npos);
    // Leaving the secret out applies to the printout only; the caller still gets all 4 + 256
    // bytes.
    EXPECT_EQ(Take(&token).size(), 260u);
}

TEST_F(Qn2Test, DeleteArguments) {
    UseBuiltin();
    OM_uint32 minor = 0;
    // As with export, a null pointer to the handle and a null handle are told apart, but here the
    // null handle gives plain 0x00080000 without the 0x01000000 part.
    EXPECT_EQ(QN2_delete_sec_context(&minor, nullptr, nullptr), 0x020D0000u);
    qngss_ctx_id_t none = nullptr;
    EXPECT_EQ(QN2_delete_sec_context(&minor, &none, nullptr), 0x00080000u);
    EXPECT_EQ(minor, QN2_MIN_BAD_CONTEXT);
}

// ---- protection rules ---------------------------------------------------------------------

TEST_F(Qn2Test, ProtectionNeedsAReadyContextAndBuffers) {
    UseBuiltin();
    Pair x;
    x.c1 = ClientStep(&x.client, {});
    qngss_buffer_desc in = View(kMessage);
    qngss_buffer_desc out{0, nullptr};
    int conf = 0;
    qngss_qop_t qop = 0;
    OM_uint32 max = 0;
    OM_uint32 minor = 0;
    // Not ready: every protection call refuses.
    EXPECT_EQ(QN2_wrap(&minor, x.client, 1, 0, &in, &conf, &out), 0x000D0000u);
    EXPECT_EQ(minor, QN2_MIN_NOT_READY);
    EXPECT_EQ(QN2_unwrap(&minor, x.client, &in, &out, &conf, &qop), 0x000D0000u);
    EXPECT_EQ(QN2_get_mic(&minor, x.client, 0, &in, &out), 0x000D0000u);
    // The message doubles as the token. Readiness is checked before the token's form: on a ready
    // context the same short token gives 0x00090000 instead.
    EXPECT_EQ(QN2_verify_mic(&minor, x.client, &in, &in, &qop), 0x000D0000u);
    EXPECT_EQ(QN2_wrap_size_limit(&minor, x.client, 1, 0, 100, &max), 0x000D0000u);
    EXPECT_EQ(minor, QN2_MIN_NOT_READY);
    // No context.
    EXPECT_EQ(QN2_wrap(&minor, nullptr, 1, 0, &in, &conf, &out), 0x01080000u);
    EXPECT_EQ(minor, QN2_MIN_BAD_CONTEXT);
    EXPECT_EQ(QN2_unwrap(&minor, nullptr, &in, &out, &conf, &qop), 0x01080000u);

    x.s1 = ServerStep(&x.server, x.c1.out);
    x.c2 = ClientStep(&x.client, x.s1.out);
    ASSERT_EQ(x.c2.major, 0u);
    struct Row {
        const char* name;
        OM_uint32 major;
        OM_uint32 minor;
        OM_uint32 got;
        OM_uint32 gotMinor;
    };
    // Claims 3 bytes but has no pointer, unlike the next one, which is consistently empty. The
    // calls answer the two cases with different minors.
    qngss_buffer_desc noData{3, nullptr};
    qngss_buffer_desc empty{0, nullptr};
    std::vector<Row> rows;
    // The QN2 call is an argument, so it has finished before this body runs and reads minor. That
    // is how each row captures the minor of its own call before the next call overwrites it.
    auto add = [&](const char* name, OM_uint32 major, OM_uint32 minorWanted, OM_uint32 got) {
        rows.push_back({name, major, minorWanted, got, minor});
    };
    add("wrap without output", 0x02000000, QN2_MIN_INACCESSIBLE,
        QN2_wrap(&minor, x.client, 1, 0, &in, &conf, nullptr));
    // Missing input isn't reported uniformly: wrap gives 0x01000000, while get_mic and verify_mic
    // give 0x000D0000 for a missing message. Callers may depend on either, so both are pinned.
    add("wrap without input", 0x01000000, QN2_MIN_BAD_INPUT,
        QN2_wrap(&minor, x.client, 1, 0, nullptr, &conf, &out));
    add("wrap input without data", 0x000D0000, QN2_MIN_UNEXPECTED_TOKEN,
        QN2_wrap(&minor, x.client, 1, 0, &noData, &conf, &out));
    // The first value past the accepted range; QOP 3 is used successfully in the sequence test.
    add("wrap QOP 4", 0x000E0000, QN2_MIN_BAD_INPUT,
        QN2_wrap(&minor, x.client, 1, 4, &in, &conf, &out));
    add("unwrap without output", 0x02000000, QN2_MIN_INACCESSIBLE,
        QN2_unwrap(&minor, x.client, &in, nullptr, &conf, &qop));
    add("unwrap empty input", 0x000D0000, QN2_MIN_BAD_INPUT,
        QN2_unwrap(&minor, x.client, &empty, &out, &conf, &qop));
    add("get_mic without token", 0x02000000, QN2_MIN_INACCESSIBLE,
        QN2_get_mic(&minor, x.client, 0, &in, nullptr));
    add("get_mic without message", 0x000D0000, QN2_MIN_BAD_INPUT,
        QN2_get_mic(&minor, x.client, 0, nullptr, &out));
    add("get_mic message without data", 0x000D0000, QN2_MIN_UNEXPECTED_TOKEN,
        QN2_get_mic(&minor, x.client, 0, &noData, &out));
    add("verify_mic without message", 0x000D0000, QN2_MIN_BAD_INPUT,
        QN2_verify_mic(&minor, x.client, nullptr, &in, &qop));
    // An empty token counts as a defective one here, whereas unwrap treats empty input as a bad
    // argument.
    add("verify_mic empty token", 0x00090000, QN2_MIN_BAD_HEADER,
        QN2_verify_mic(&minor, x.client, &in, &empty, &qop));
    add("verify_mic short token", 0x00090000, QN2_MIN_BAD_HEADER,
        QN2_verify_mic(&minor, x.client, &in, &in, &qop));
    add("size limit without output", 0x02000000, QN2_MIN_INACCESSIBLE,
        QN2_wrap_size_limit(&minor, x.client, 1, 0, 100, nullptr));
    for (const Row& r : rows) {
        EXPECT_EQ(r.got, r.major) << r.name;
        EXPECT_EQ(r.gotMinor, r.minor) << r.name;
    }
    // A requested size of 15 or less gives 0 without any QOP check.
    max = 99;
    EXPECT_EQ(QN2_wrap_size_limit(&minor, x.client, 1, 77, 15, &max), 0u);
    EXPECT_EQ(max, 0u);
    EXPECT_EQ(QN2_wrap_size_limit(&minor, x.client, 1, 0, 1000, &max), 0u);
    // The answer is the largest message that still fits the requested size once wrapped, so it has
    // to be below 1000 because of the added overhead.
    EXPECT_GT(max, 0u);
    EXPECT_LT(max, 1000u);
}

TEST_F(Qn2Test, LegacyContextAcceptsQopZeroOnly) {
    UseConfig({});
    Pair x;
    // The callback alters the offer during the handshake, which is what makes both sides settle on
    // the old message form.
    x.Run([](Bytes& offer) { SetOffer(offer, 0); });
    ASSERT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
    qngss_buffer_desc in = View(kMessage);
    qngss_buffer_desc token{0, nullptr};
    int conf = 0;
    OM_uint32 minor = 0;
    ASSERT_EQ(QN2_wrap(&minor, x.client, 1, 0, &in, &conf, &token), 0u);
    const Bytes wrapped = Take(&token);
    // Old form: the header is the token's last 16 bytes, context form, no QOP.
    ASSERT_GT(wrapped.size(), 16u);
    // Start of the trailing header. A 40-byte token, for instance, would have it at offset 24, and
    // the checks below are relative to that.
    const std::size_t h = wrapped.size() - 16;
    EXPECT_EQ(wrapped[h], 1);
    EXPECT_EQ(wrapped[h + 1], 3);
    EXPECT_EQ(wrapped[h + 12], 0x04);
    ASSERT_EQ(QN2_get_mic(&minor, x.client, 0, &in, &token), 0u);
    const Bytes mic = Take(&token);

    OM_uint32 max = 0;
    qngss_qop_t qop = 0;
    qngss_buffer_desc out{0, nullptr};
    qngss_buffer_desc w = View(wrapped);
    qngss_buffer_desc m = View(mic);
    // A QOP other than 0 in an old-form header (bytes 8-11, read as stored).
    Bytes qop1 = wrapped;
    qop1[h + 11] = 1;
    qngss_buffer_desc q1 = View(qop1);
    // Elements of a braced list are evaluated in order, so the minor checked after the loop is the
    // one left by the size limit call.
    const OM_uint32 rows[] = {
        QN2_wrap(&minor, x.client, 1, 1, &in, &conf, &out),
        QN2_get_mic(&minor, x.client, 2, &in, &out),
        QN2_wrap_size_limit(&minor, x.client, 1, 3, 100, &max),
    };
    for (OM_uint32 major : rows) {
        EXPECT_EQ(major, 0x000E0000u);
    }
    EXPECT_EQ(minor, QN2_MIN_BAD_INPUT);
    // An old-form header with anything in its capability field fails the check.
    EXPECT_EQ(QN2_unwrap(&minor, x.server, &q1, &out, &conf, &qop), 0x000D0000u);
    EXPECT_EQ(minor, QN2_MIN_BAD_HEADER);
    // The intact token is still accepted after the altered one was refused, so a failed header
    // check doesn't spoil the context.
    EXPECT_EQ(QN2_unwrap(&minor, x.server, &w, &out, &conf, &qop), 0u) << std::hex << minor;
    EXPECT_EQ(Take(&out), kMessage);
    EXPECT_EQ(conf, 1);
    EXPECT_EQ(QN2_verify_mic(&minor, x.server, &in, &m, &qop), 0u) << std::hex << minor;
    // Without sequence numbers a replayed token is not noticed.
    EXPECT_EQ(QN2_unwrap(&minor, x.server, &w, &out, &conf, &qop), 0u);
    gssp_release_buffer(nullptr, &out);
}

TEST_F(Qn2Test, SequenceNumbersReportReplaysAndGaps) {
    UseBuiltin();
    Pair x;
    x.Run();
    ASSERT_EQ(x.s2.major, 0u);
    OM_uint32 minor = 0;
    int conf = 0;
    // Every call uses up one of the client's sequence numbers, whether or not the token is ever
    // delivered. The lambdas use EXPECT because ASSERT can't be used in a function that returns a
    // value.
    auto wrap = [&](OM_uint32 qop) {
        qngss_buffer_desc in = View(kMessage);
        qngss_buffer_desc token{0, nullptr};
        EXPECT_EQ(QN2_wrap(&minor, x.client, 1, qop, &in, &conf, &token), 0u);
        return Take(&token);
    };
    // Sequence findings don't withhold the message: the text is returned and the minor stays
    // successful. Only the major status, handed back to the caller, tells a replay or gap from
    // normal delivery.
    auto unwrap = [&](const Bytes& t) {
        qngss_buffer_desc in = View(t);
        qngss_buffer_desc out{0, nullptr};
        qngss_qop_t qop = 0;
        const OM_uint32 major = QN2_unwrap(&minor, x.server, &in, &out, &conf, &qop);
        EXPECT_EQ(Take(&out), kMessage);
        EXPECT_EQ(minor, QN2_MIN_SUCCESS);
        return major;
    };
    const Bytes first = wrap(3);
    // Taken before anything is unwrapped, so it is the number the server expects on the first
    // token.
    const std::uint64_t expected = Ctx(x.server)->peerSeqNum;
    EXPECT_EQ(unwrap(first), 0u);
    EXPECT_EQ(unwrap(first), 0x02u);                     // duplicate
    EXPECT_EQ(Ctx(x.server)->peerSeqNum, expected + 2);  // advanced on both calls
    const Bytes second = wrap(0);
    // This third token is dropped on purpose. Counting the first as n, the tokens carry n to n+3,
    // and after the duplicate the server expects n+2, the number of the dropped one.
    wrap(0);
    const Bytes fourth = wrap(0);
    // The fourth token carries n+3 while n+2 is expected, so one number is missing in between.
    EXPECT_EQ(unwrap(fourth), 0x10u);  // gap
    // The second token's n+1 now lies behind the expected number. 0x0C combines two bits, 0x04 for
    // old and 0x08 for unsequenced; it isn't reported as a duplicate, since it was never delivered
    // before.
    EXPECT_EQ(unwrap(second), 0x0Cu);  // old and unsequenced
}

}  // namespace
