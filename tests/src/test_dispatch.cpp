// The public interface's dispatch to a mechanism: a fake QN2 mechanism is
// loaded through the real configuration and function-table path, and the
// tests watch what it receives and what the caller gets back: the check
// order and status codes, pre-header wrapping and release, the trailer on
// the first initiator token and the acceptor path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qngss/qngss_api.h"
#include "test_secinit_fixture.h"

namespace qngss_api_test {
// Tests set this to 1 to make the next pre-header allocation fail. It is global, so SetUp and
// TearDown both zero it to keep a leftover from reaching another test.
extern int g_nFailPreHeaders;
}

namespace {

using secinit_test::kQn2Oid;

// Majors follow the GSS-API layout: the routine error sits in bits 16 to 23 and a calling error in
// the octet above. The literal 0x020D0000 below is therefore kFailure's routine code with calling
// error 2 added.
constexpr OM_uint32 kFailure = 0x000D0000u;
constexpr OM_uint32 kUnavailable = 0x00100000u;
constexpr OM_uint32 kBadMech = 0x00010000u;

// ---- the fake mechanism ------------------------------------------------------------

struct Obj {
    char kind;  // 'C' credential, 'X' context
    int id;
};

// The function table holds plain function pointers, which cannot carry state, so the fake's slots
// record into one global instance and take their orders from it. SetUp replaces it before each
// fixture test.
struct Record {
    std::vector<std::string> calls;
    const void* lastCred = nullptr;
    // Starts as a non-null marker, so a recorded null proves that a slot ran and was handed a null
    // name.
    const void* lastTarget = reinterpret_cast<const void*>(1);
    const void* lastContext = nullptr;
    const qngss_OID_desc* lastMechOid = nullptr;
    std::vector<unsigned char> lastInput;
    OM_uint32 initMajor = 0;          // what init_sec_context returns
    OM_uint32 deleteMajor = 0;        // what delete_sec_context returns
    bool deleteKeepsContext = false;  // delete leaves the object behind
    int nextId = 1;
    // Raised by NewObj and lowered by FreeObj; TearDown expects zero, so each fixture test must
    // release the contexts and credentials it creates.
    int liveObjects = 0;
};
Record g_rec;

Obj* NewObj(char kind) {
    ++g_rec.liveObjects;
    return new Obj{kind, g_rec.nextId++};
}

void FreeObj(void* p) {
    if (p != nullptr) {
        --g_rec.liveObjects;
        delete static_cast<Obj*>(p);
    }
}

OM_uint32 Ok(OM_uint32* pMinor) {
    if (pMinor != nullptr) {
        *pMinor = 0x23000190u;
    }
    return 0;
}

OM_uint32 AcquireCred(OM_uint32* pMinor, qngss_name_t name, OM_uint32, qngss_OID_set,
                      qngss_cred_usage_t, qngss_cred_id_t* out, qngss_OID_set*, OM_uint32*) {
    g_rec.calls.push_back("acquire_cred");
    g_rec.lastTarget = name;
    *out = NewObj('C');
    return Ok(pMinor);
}

OM_uint32 ReleaseCred(OM_uint32* pMinor, qngss_cred_id_t* cred) {
    g_rec.calls.push_back("release_cred");
    // Noted before the object is freed. Tests afterwards compare only the address.
    g_rec.lastCred = *cred;
    FreeObj(*cred);
    *cred = nullptr;
    return Ok(pMinor);
}

// The token is allocated with malloc because the tests hand it to gssp_release_buffer. The length
// leaves out the terminating zero, so readers must go by length. A caller without an output buffer
// gets none.
void SetToken(qngss_buffer_t out, const char* text) {
    if (out != nullptr) {
        out->length = std::strlen(text);
        out->value = std::malloc(out->length);
        std::memcpy(out->value, text, out->length);
    }
}

OM_uint32 InitSecContext(OM_uint32* pMinor, qngss_cred_id_t cred, qngss_ctx_id_t* ctx,
                         qngss_name_t target, qngss_OID mech, OM_uint32, OM_uint32,
                         qngss_channel_bindings_t, qngss_buffer_t input, qngss_OID*,
                         qngss_buffer_t output, OM_uint32*, OM_uint32*) {
    g_rec.calls.push_back("init_sec_context");
    g_rec.lastCred = cred;
    g_rec.lastTarget = target;
    // Read before the slot creates anything, so a first call records null and a continuation
    // records the mechanism's own object.
    g_rec.lastContext = *ctx;
    g_rec.lastMechOid = mech;
    // A missing or empty input becomes the range from null to null, which assigns an empty vector.
    g_rec.lastInput.assign(input != nullptr && input->value != nullptr
                               ? static_cast<unsigned char*>(input->value)
                               : nullptr,
                           input != nullptr && input->value != nullptr
                               ? static_cast<unsigned char*>(input->value) + input->length
                               : nullptr);
    // An object is created whatever initMajor says, so a failing first call still leaves a context
    // that the test has to delete.
    if (*ctx == nullptr) {
        *ctx = NewObj('X');
    }
    SetToken(output, "QN2-TOKEN");
    if (pMinor != nullptr) {
        *pMinor = 0x23000190u;
    }
    return g_rec.initMajor;
}

OM_uint32 AcceptSecContext(OM_uint32* pMinor, qngss_ctx_id_t* ctx, qngss_cred_id_t cred,
                           qngss_buffer_t input, qngss_channel_bindings_t, qngss_name_t* src,
                           qngss_OID* mech, qngss_buffer_t output, OM_uint32*, OM_uint32*,
                           qngss_cred_id_t*) {
    g_rec.calls.push_back("accept_sec_context");
    g_rec.lastCred = cred;
    g_rec.lastContext = *ctx;
    g_rec.lastInput.assign(static_cast<unsigned char*>(input->value),
                           static_cast<unsigned char*>(input->value) + input->length);
    if (*ctx == nullptr) {
        *ctx = NewObj('X');
    }
    // The name is made with the gssp_ import and so comes back as the mechanism's bare name; the
    // dispatcher has to put a pre-header around it before the caller sees it.
    if (src != nullptr) {
        OM_uint32 minor = 0;
        const char text[] = "peer";
        qngss_buffer_desc b{4, const_cast<char*>(text)};
        gssp_import_name(&minor, &b, GSS_C_NT_QNAT_MECHDATA_UTF8, src);
    }
    if (mech != nullptr) {
        *mech = nullptr;
    }
    SetToken(output, "ACCEPTED");
    return Ok(pMinor);
}

// Three outcomes: with deleteMajor zero the object is freed and the handle cleared; with an error
// it is freed too, unless deleteKeepsContext is set, which leaves object and handle as they were.
OM_uint32 DeleteSecContext(OM_uint32* pMinor, qngss_ctx_id_t* ctx, qngss_buffer_t) {
    g_rec.calls.push_back("delete_sec_context");
    g_rec.lastContext = *ctx;
    if (g_rec.deleteMajor != 0) {
        if (!g_rec.deleteKeepsContext) {
            FreeObj(*ctx);
            *ctx = nullptr;
        }
        if (pMinor != nullptr) {
            *pMinor = 0xE30001A1u;
        }
        return g_rec.deleteMajor;
    }
    FreeObj(*ctx);
    *ctx = nullptr;
    return Ok(pMinor);
}

OM_uint32 WrapSlot(OM_uint32* pMinor, qngss_ctx_id_t ctx, int, qngss_qop_t, qngss_buffer_t, int*,
                   qngss_buffer_t out) {
    g_rec.calls.push_back("wrap");
    g_rec.lastContext = ctx;
    SetToken(out, "WRAPPED");
    return Ok(pMinor);
}

// Starts from the base fake's table and replaces six slots; the rest stay as the base has them,
// which is how the wrap size test finds an empty one. The table is static because the returned
// pointer is used after this function ends.
qngss_ftn_table_struct* FakeQn2Init() {
    static qngss_ftn_table_struct table;
    table = *secinit_test::FakeInit<0>();
    table.ftn_gssp_acquire_cred = AcquireCred;
    table.ftn_gssp_release_cred = ReleaseCred;
    table.ftn_gssp_init_sec_context = InitSecContext;
    table.ftn_gssp_accept_sec_context = AcceptSecContext;
    table.ftn_gssp_delete_sec_context = DeleteSecContext;
    table.ftn_gssp_wrap = WrapSlot;
    return &table;
}

// ---- fixture -------------------------------------------------------------------------

class Dispatch : public ::testing::Test {
protected:
    // Order matters: the reset drops what an earlier test configured, the fakes are registered
    // next, FakeQn2Init then takes the QN2_init entry, and only after that does qngss_configure
    // load the mechanisms, so the entry must be in place by then.
    void SetUp() override {
        qngss_init::ResetForTests();
        secinit_test::g_fake = secinit_test::FakeBehaviour{};
        secinit_test::RegisterFakes();
        qngss_init::SetVectorEntryForTests("QN2_init", FakeQn2Init);
        g_rec = Record{};
        qngss_api_test::g_nFailPreHeaders = 0;
        OM_uint32 minor = 0;
        ASSERT_EQ(qngss_configure(&minor, 1, nullptr, nullptr), 0u) << std::hex << minor;
        OM_uint32 len = 0;
        unsigned char* der = nullptr;
        gssp_oidstr_to_oidder(&minor, 0, 0, kQn2Oid, &len, &der);
        // The returned DER is copied and freed at once. m_oid then points into m_oidBytes, so that
        // vector must not be resized while a test uses m_oid.
        m_oidBytes.assign(der, der + len);
        std::free(der);
        m_oid = qngss_OID_desc{len, m_oidBytes.data()};
        m_mech = qngss_INT_OidToMechIndex(&m_oid);
        ASSERT_GE(m_mech, 0);
    }
    void TearDown() override {
        qngss_api_test::g_nFailPreHeaders = 0;
        qngss_init::ResetForTests();
        EXPECT_EQ(g_rec.liveObjects, 0) << "mechanism objects leaked";
    }

    // The null check is fatal because the next steps read through the pointer. A valid handle
    // carries the pre-header id, the owning mechanism's index and the kind of object.
    static void ExpectHandle(const void* h, int mech, qngss_struct_type_t kind) {
        ASSERT_NE(h, nullptr);
        const auto* ph = static_cast<const PreHeader_t*>(h);
        EXPECT_EQ(ph->PreHeaderId, QNGSS_PREHEADER_ID);
        EXPECT_EQ(ph->Mech, mech);
        EXPECT_EQ(ph->StructType, kind);
    }

    // First initiator call; returns the output token.
    std::vector<unsigned char> InitFirst(qngss_ctx_id_t* ctx, OM_uint32* major = nullptr) {
        // Passes no credential, no target and an empty input, as a first call may. The context
        // handle must be null on entry, or the call counts as a continuation and gets no trailer.
        OM_uint32 minor = 0;
        qngss_buffer_desc in{0, nullptr}, out{0, nullptr};
        const OM_uint32 m = qngss_init_sec_context(&minor, nullptr, ctx, nullptr, &m_oid, 0, 0,
                                                   nullptr, &in, nullptr, &out, nullptr, nullptr);
        if (major != nullptr) {
            *major = m;
        }
        // Copied before the buffer is released. Without a token both pointers are null and the
        // vector is empty.
        std::vector<unsigned char> token(static_cast<unsigned char*>(out.value),
                                         static_cast<unsigned char*>(out.value) + out.length);
        gssp_release_buffer(nullptr, &out);
        return token;
    }

    void DeleteContext(qngss_ctx_id_t* ctx) {
        OM_uint32 minor = 0;
        EXPECT_EQ(qngss_delete_sec_context(&minor, ctx, nullptr), 0u);
        EXPECT_EQ(*ctx, nullptr);
    }

    std::vector<unsigned char> m_oidBytes;
    qngss_OID_desc m_oid{};
    int m_mech = -1;
};

// Must match the text InitSecContext writes. Its nine characters are what the prefix comparison
// counts on.
const std::string kToken = "QN2-TOKEN";

// ---- before configuration ------------------------------------------------------------

TEST(DispatchUnconfigured, LibraryCheckComesFirstExceptWhereItDoesNot) {
    // A plain TEST instead of the fixture, whose SetUp would configure the library.
    qngss_init::ResetForTests();
    OM_uint32 minor = 0;
    qngss_ctx_id_t ctx = nullptr;
    // A null context reports not ready here; the same call on a configured library reports the
    // missing context, so the library check comes first.
    EXPECT_EQ(qngss_wrap(&minor, nullptr, 0, 0, nullptr, nullptr, nullptr), kFailure);
    EXPECT_EQ(minor, QNGSS_MIN_NOT_READY);
    EXPECT_EQ(qngss_init_sec_context(&minor, nullptr, &ctx, nullptr, nullptr, 0, 0, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              kFailure);
    EXPECT_EQ(minor, QNGSS_MIN_NOT_READY);
    EXPECT_EQ(qngss_delete_sec_context(&minor, &ctx, nullptr), kFailure);
    EXPECT_EQ(minor, QNGSS_MIN_NOT_READY);
    // NULL context answers before the library check
    EXPECT_EQ(qngss_inquire_context(&minor, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
              0x01080000u);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
    EXPECT_EQ(qngss_context_time(&minor, nullptr, nullptr), 0x01080000u);
    EXPECT_EQ(qngss_export_cred(&minor, nullptr, nullptr), 0x00070000u);
    // no library check at all
    unsigned char bytes[16] = {};
    qngss_buffer_desc b{sizeof bytes, bytes};
    EXPECT_EQ(qngss_random(&minor, &b), 0u);
    qngss_buffer_desc empty{0, bytes};
    EXPECT_EQ(qngss_random(&minor, &empty), 0x020D0000u);
    // The answer is unavailable rather than not ready: this call and the policy set one report it
    // without needing a configuration.
    EXPECT_EQ(qngss_add_cred(&minor, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr),
              kUnavailable);
    EXPECT_EQ(minor, QNGSS_MIN_NOT_AVAILABLE);
    EXPECT_EQ(qngss_create_empty_policy_set(&minor, nullptr), kUnavailable);
}

// ---- initiator -----------------------------------------------------------------------------

TEST_F(Dispatch, FirstInitiatorTokenCarriesTheTrailer) {
    qngss_ctx_id_t ctx = nullptr;
    OM_uint32 major = 99;
    const auto token = InitFirst(&ctx, &major);
    EXPECT_EQ(major, 0u);
    // the mechanism got NULL credential and target, its own OID record, and
    // an empty context handle
    EXPECT_EQ(g_rec.lastCred, nullptr);
    EXPECT_EQ(g_rec.lastTarget, nullptr);
    EXPECT_EQ(g_rec.lastContext, nullptr);
    // Compared by address: the mechanism must get the dispatcher's own record, not the caller's
    // m_oid with equal contents.
    EXPECT_EQ(g_rec.lastMechOid, &pMechInfo[m_mech].MechOid);
    ExpectHandle(ctx, m_mech, QNGSS_STRUCT_CONTEXT);
    ASSERT_GT(token.size(), kToken.size());
    EXPECT_EQ(std::string(token.begin(), token.begin() + 9), kToken);
    qngss_buffer_desc tb{token.size(), const_cast<unsigned char*>(token.data())};
    EXPECT_EQ(gssp_validate_trailer(nullptr, &tb), 0u);

    // A continuation call never adds a trailer, and the mechanism sees its
    // own context object.
    OM_uint32 minor = 0;
    // The mechanism's object sits behind the pre-header. Its address is kept because the handle
    // itself is what the caller sees and the mechanism must not.
    const void* inner = static_cast<PreHeader_t*>(ctx)->pStructure;
    qngss_buffer_desc in{4, const_cast<char*>("next")}, out{0, nullptr};
    g_rec.initMajor = QNGSS_S_CONTINUE_NEEDED;
    EXPECT_EQ(qngss_init_sec_context(&minor, nullptr, &ctx, nullptr, &m_oid, 0, 0, nullptr, &in,
                                     nullptr, &out, nullptr, nullptr),
              QNGSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(g_rec.lastContext, inner);
    // Continue-needed on a first call does add a trailer, as the next test shows, so it is the
    // existing context that suppresses it here, not the status.
    EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), kToken);
    gssp_release_buffer(nullptr, &out);
    ExpectHandle(ctx, m_mech, QNGSS_STRUCT_CONTEXT);
    DeleteContext(&ctx);
    EXPECT_EQ(g_rec.lastContext, inner);
}

TEST_F(Dispatch, TrailerOnlyWhenTheFirstCallSucceeds) {
    // Success and continue-needed both keep the exchange alive and get a trailer; the two error
    // majors leave the mechanism's bare token, which the fake writes in every case.
    struct {
        OM_uint32 major;
        bool trailer;
    } cases[] = {
        {0, true}, {QNGSS_S_CONTINUE_NEEDED, true}, {kFailure, false}, {0x00090000u, false}};
    for (const auto& c : cases) {
        g_rec.initMajor = c.major;
        qngss_ctx_id_t ctx = nullptr;
        OM_uint32 major = 0;
        const auto token = InitFirst(&ctx, &major);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(token.size() > kToken.size(), c.trailer) << std::hex << c.major;
        DeleteContext(&ctx);
    }
}

TEST_F(Dispatch, InitiatorCheckOrder) {
    OM_uint32 minor = 0;
    qngss_ctx_id_t ctx = nullptr;
    // These headers carry no structure and live on the stack, which works because each is refused
    // before any mechanism is called.
    PreHeader_t bogus{0x11111111, m_mech, QNGSS_STRUCT_CRED, nullptr};
    PreHeader_t nameAsCred{QNGSS_PREHEADER_ID, m_mech, QNGSS_STRUCT_NAME, nullptr};
    PreHeader_t outOfRange{QNGSS_PREHEADER_ID, 99, QNGSS_STRUCT_NAME, nullptr};
    const unsigned char unknown[] = {0x2A, 0x03};
    qngss_OID_desc unknownOid{2, const_cast<unsigned char*>(unknown)};
    // Each row keeps the arguments that are checked later wrong as well, so the status shows which
    // check ran first. With all four bad the credential answers; fixing them one by one moves the
    // answer to the target, the mechanism and then the context pointer.
    struct Case {
        const char* name;
        void* cred;
        void* target;
        qngss_OID mech;
        qngss_ctx_id_t* pctx;
        OM_uint32 major, minor;
    } cases[] = {
        {"bad cred tag", &bogus, &outOfRange, &unknownOid, nullptr, kFailure, 0xE10000C9u},
        {"cred of wrong kind", &nameAsCred, &outOfRange, &unknownOid, nullptr, kFailure,
         0xE10000C9u},
        {"target out of range", nullptr, &outOfRange, &unknownOid, nullptr, kFailure, 0xE10000C8u},
        {"unknown mechanism", nullptr, nullptr, &unknownOid, nullptr, kBadMech, 0xE1000089u},
        {"no context pointer", nullptr, nullptr, &m_oid, nullptr, 0x01080000u, 0xE1000089u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qngss_init_sec_context(&minor, c.cred, c.pctx, c.target, c.mech, 0, 0, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr),
                  c.major)
            << c.name;
        EXPECT_EQ(minor, c.minor) << c.name;
    }
    EXPECT_TRUE(g_rec.calls.empty());

    // A context handle that is not a context pre-header is refused untouched.
    PreHeader_t notContext{QNGSS_PREHEADER_ID, m_mech, QNGSS_STRUCT_CRED, nullptr};
    void* handle = &notContext;
    EXPECT_EQ(qngss_init_sec_context(&minor, nullptr, &handle, nullptr, &m_oid, 0, 0, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              kFailure);
    EXPECT_EQ(minor, 0xE10000CAu);
    EXPECT_EQ(handle, &notContext);

    // NULL mechanism OID: the default mechanism; disabled, it is refused.
    const int saved = pMechInfo[DefaultMech].fUseMech;
    pMechInfo[DefaultMech].fUseMech = 0;
    EXPECT_EQ(qngss_init_sec_context(&minor, nullptr, &ctx, nullptr, nullptr, 0, 0, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              kBadMech);
    EXPECT_EQ(minor, 0xE1000089u);
    pMechInfo[DefaultMech].fUseMech = saved;
}

TEST_F(Dispatch, ObjectsOfAnotherMechanismAreRefused) {
    // A credential made by QN2 handed to an init on another mechanism.
    OM_uint32 minor = 0;
    // A null mechanism set selects the default mechanism, which is QN2 in this configuration.
    qngss_cred_id_t cred = nullptr;
    ASSERT_EQ(
        qngss_acquire_cred(&minor, nullptr, 0, nullptr, QNGSS_C_INITIATE, &cred, nullptr, nullptr),
        0u);
    int other = -1;
    // Takes the first enabled mechanism other than QN2. The assertion below keeps a configuration
    // without one from indexing pMechInfo with -1.
    for (OM_uint32 i = 0; i < MechCount; ++i) {
        if (static_cast<int>(i) != m_mech && pMechInfo[i].fUseMech) {
            other = static_cast<int>(i);
            break;
        }
    }
    ASSERT_GE(other, 0);
    qngss_ctx_id_t ctx = nullptr;
    EXPECT_EQ(qngss_init_sec_context(&minor, cred, &ctx, nullptr, &pMechInfo[other].MechOid, 0, 0,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              kFailure);
    // A credential of a foreign mechanism gives the same minor as a malformed one: the mechanism
    // index is part of what makes a pre-header acceptable.
    EXPECT_EQ(minor, 0xE10000C9u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(qngss_release_cred(&minor, &cred), 0u);
    EXPECT_EQ(cred, nullptr);
}

TEST_F(Dispatch, EmptySlotIsNotAvailable) {
    OM_uint32 minor = 0;
    qngss_ctx_id_t ctx = nullptr;
    InitFirst(&ctx);
    OM_uint32 size = 0;
    // FakeQn2Init sets no slot for this call. The minor names the mechanism's function as the
    // missing one, unlike the NOT_AVAILABLE minor of calls the library itself does not offer.
    EXPECT_EQ(qngss_wrap_size_limit(&minor, ctx, 0, 0, 100, &size), kUnavailable);
    EXPECT_EQ(minor, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE);
    DeleteContext(&ctx);
}

// ---- acceptor --------------------------------------------------------------------------------

TEST_F(Dispatch, AcceptorStripsTheTrailerAndWrapsWhatComesBack) {
    qngss_ctx_id_t initiator = nullptr;
    auto token = InitFirst(&initiator);
    OM_uint32 minor = 0;
    qngss_ctx_id_t acceptor = nullptr;
    qngss_name_t src = nullptr;
    qngss_buffer_desc in{token.size(), token.data()}, out{0, nullptr};
    qngss_OID mechType = nullptr;
    ASSERT_EQ(qngss_accept_sec_context(&minor, &acceptor, nullptr, &in, nullptr, &src, &mechType,
                                       &out, nullptr, nullptr, nullptr),
              0u);
    // QN2 negotiates nothing: the answer is its own OID record
    EXPECT_EQ(mechType, &pMechInfo[m_mech].MechOid);
    EXPECT_EQ(std::string(g_rec.lastInput.begin(), g_rec.lastInput.end()), kToken);
    EXPECT_EQ(in.length, token.size());  // the caller's buffer is left as it was
    ExpectHandle(acceptor, m_mech, QNGSS_STRUCT_CONTEXT);
    ExpectHandle(src, m_mech, QNGSS_STRUCT_NAME);
    qngss_buffer_desc shown{0, nullptr};
    // Showing the name through the public call proves that the pre-header wraps a usable mechanism
    // name.
    ASSERT_EQ(qngss_display_name(&minor, src, &shown, nullptr), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(shown.value), shown.length), "peer");
    gssp_release_buffer(nullptr, &shown);
    gssp_release_buffer(nullptr, &out);

    // A continuation token goes to the context's mechanism as it is.
    const void* inner = static_cast<PreHeader_t*>(acceptor)->pStructure;
    qngss_buffer_desc next{4, const_cast<char*>("more")};
    // Out was released above, so it can take the second token; a buffer still holding the first
    // would leak it.
    ASSERT_EQ(qngss_accept_sec_context(&minor, &acceptor, nullptr, &next, nullptr, nullptr, nullptr,
                                       &out, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(g_rec.lastContext, inner);
    EXPECT_EQ(std::string(g_rec.lastInput.begin(), g_rec.lastInput.end()), "more");
    gssp_release_buffer(nullptr, &out);

    // A first token without a trailer is refused before the mechanism runs.
    g_rec.calls.clear();
    qngss_ctx_id_t fresh = nullptr;
    qngss_buffer_desc bare{kToken.size(), const_cast<char*>(kToken.data())};
    // The mask keeps the calling and routine errors and drops the informational bits, so the test
    // demands an error without fixing which one.
    EXPECT_NE(qngss_accept_sec_context(&minor, &fresh, nullptr, &bare, nullptr, nullptr, nullptr,
                                       &out, nullptr, nullptr, nullptr) &
                  0xFFFF0000u,
              0u);
    EXPECT_TRUE(g_rec.calls.empty());
    EXPECT_EQ(fresh, nullptr);
    // A null context pointer is refused with its own minor, different from the one the initiator
    // gives for the same mistake.
    EXPECT_EQ(qngss_accept_sec_context(&minor, nullptr, nullptr, &bare, nullptr, nullptr, nullptr,
                                       &out, nullptr, nullptr, nullptr),
              0x01080000u);
    EXPECT_EQ(minor, 0xE100008Au);

    EXPECT_EQ(qngss_release_name(&minor, &src), 0u);
    DeleteContext(&acceptor);
    DeleteContext(&initiator);
}

// ---- release paths ---------------------------------------------------------------------------

TEST_F(Dispatch, NullHandlesAndFailedDeletes) {
    OM_uint32 minor = 0;
    qngss_cred_id_t cred = nullptr;
    qngss_ctx_id_t ctx = nullptr;
    // The length of 7 is a marker: delete and export must both zero it, even when there is no
    // context.
    qngss_buffer_desc token{7, nullptr};
    EXPECT_EQ(qngss_release_cred(&minor, &cred), 0u);
    EXPECT_EQ(minor, QNGSS_MIN_SUCCESS);
    EXPECT_EQ(qngss_release_cred(&minor, nullptr), 0u);
    EXPECT_EQ(qngss_delete_sec_context(&minor, &ctx, &token), 0u);
    EXPECT_EQ(token.length, 0u);
    token.length = 7;
    // Deleting nothing succeeds, but exporting nothing is an error, since there is no context to
    // turn into a token.
    EXPECT_EQ(qngss_export_sec_context(&minor, &ctx, &token), 0x00080000u);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
    EXPECT_EQ(token.length, 0u);
    EXPECT_TRUE(g_rec.calls.empty());

    // A delete that fails and leaves the object: the handle comes back
    // wrapped again and can be deleted later.
    InitFirst(&ctx);
    g_rec.deleteMajor = kFailure;
    g_rec.deleteKeepsContext = true;
    // Major and minor are the ones the fake's failed delete wrote, passed on unchanged.
    EXPECT_EQ(qngss_delete_sec_context(&minor, &ctx, nullptr), kFailure);
    EXPECT_EQ(minor, 0xE30001A1u);
    ExpectHandle(ctx, m_mech, QNGSS_STRUCT_CONTEXT);
    g_rec.deleteMajor = 0;
    DeleteContext(&ctx);
}

TEST_F(Dispatch, PreHeaderAllocationFailureIsAFailure) {
    OM_uint32 minor = 0;
    qngss_ctx_id_t ctx = nullptr;
    qngss_api_test::g_nFailPreHeaders = 1;
    qngss_buffer_desc in{0, nullptr}, out{0, nullptr};
    // The mechanism succeeds and only the wrapping fails afterwards. The dispatcher must then
    // delete the bare object through the mechanism, or it would leak and TearDown's count would
    // show it.
    EXPECT_EQ(qngss_init_sec_context(&minor, nullptr, &ctx, nullptr, &m_oid, 0, 0, nullptr, &in,
                                     nullptr, &out, nullptr, nullptr),
              kFailure);
    EXPECT_EQ(minor, QNGSS_MIN_NO_MEMORY);
    EXPECT_EQ(ctx, nullptr);  // never a raw mechanism object in a handle
    EXPECT_EQ(g_rec.calls.back(), "delete_sec_context");
    gssp_release_buffer(nullptr, &out);

    qngss_cred_id_t cred = nullptr;
    // Armed again, once for each call that is meant to fail.
    qngss_api_test::g_nFailPreHeaders = 1;
    EXPECT_EQ(
        qngss_acquire_cred(&minor, nullptr, 0, nullptr, QNGSS_C_INITIATE, &cred, nullptr, nullptr),
        kFailure);
    EXPECT_EQ(minor, QNGSS_MIN_NO_MEMORY);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(g_rec.calls.back(), "release_cred");

    qngss_name_t name = nullptr;
    qngss_buffer_desc text{3, const_cast<char*>("joe")};
    qngss_api_test::g_nFailPreHeaders = 1;
    EXPECT_EQ(qngss_import_name(&minor, &text, GSS_C_NT_QNAT_MECHDATA_UTF8, &name), kFailure);
    EXPECT_EQ(minor, QNGSS_MIN_NO_MEMORY);
    EXPECT_EQ(name, nullptr);
}

// ---- credentials, names, protection ----------------------------------------------------------

TEST_F(Dispatch, CredentialsAndNames) {
    OM_uint32 minor = 0;
    // A set naming two mechanisms is refused even though both exist: acquire_cred takes one at a
    // time. A single unknown member gives the same major, and only the minor tells the two cases
    // apart.
    qngss_OID_set two = nullptr;
    gssp_create_empty_oid_set(&minor, &two);
    gssp_add_oid_set_member(&minor, &m_oid, &two);
    for (OM_uint32 i = 0; i < MechCount; ++i) {
        if (static_cast<int>(i) != m_mech && pMechInfo[i].fUseMech) {
            gssp_add_oid_set_member(&minor, &pMechInfo[i].MechOid, &two);
            break;
        }
    }
    ASSERT_EQ(two->count, 2u);
    qngss_cred_id_t cred = nullptr;
    EXPECT_EQ(qngss_acquire_cred(&minor, nullptr, 0, two, 1, &cred, nullptr, nullptr), kBadMech);
    EXPECT_EQ(minor, 0xE1000087u);
    gssp_release_oid_set(&minor, &two);
    const unsigned char unknown[] = {0x2A, 0x03};
    qngss_OID_desc unknownOid{2, const_cast<unsigned char*>(unknown)};
    qngss_OID_set one = nullptr;
    gssp_create_empty_oid_set(&minor, &one);
    gssp_add_oid_set_member(&minor, &unknownOid, &one);
    EXPECT_EQ(qngss_acquire_cred(&minor, nullptr, 0, one, 1, &cred, nullptr, nullptr), kBadMech);
    EXPECT_EQ(minor, 0xE1000088u);
    gssp_release_oid_set(&minor, &one);

    // A name passed to acquire_cred reaches the mechanism unwrapped.
    qngss_name_t name = nullptr;
    qngss_buffer_desc text{3, const_cast<char*>("joe")};
    ASSERT_EQ(qngss_import_name(&minor, &text, GSS_C_NT_QNAT_MECHDATA_UTF8, &name), 0u);
    ExpectHandle(name, DefaultMech, QNGSS_STRUCT_NAME);
    ASSERT_EQ(qngss_acquire_cred(&minor, name, 0, nullptr, 1, &cred, nullptr, nullptr), 0u);
    EXPECT_EQ(g_rec.lastTarget, static_cast<PreHeader_t*>(name)->pStructure);
    ExpectHandle(cred, DefaultMech, QNGSS_STRUCT_CRED);
    const void* inner = static_cast<PreHeader_t*>(cred)->pStructure;
    EXPECT_EQ(qngss_release_cred(&minor, &cred), 0u);
    EXPECT_EQ(g_rec.lastCred, inner);
    EXPECT_EQ(cred, nullptr);

    qngss_name_t out = nullptr;
    // Here a null mechanism is an error, whereas init_sec_context takes it as the default.
    EXPECT_EQ(qngss_canonicalize_name(&minor, name, nullptr, &out), kBadMech);
    EXPECT_EQ(minor, 0xE100008Cu);
    EXPECT_EQ(qngss_release_name(&minor, &name), 0u);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(qngss_import_name(&minor, &text, GSS_C_NT_QNAT_MECHDATA_UTF8, nullptr), 0x02020000u);
    EXPECT_EQ(minor, 0xE1000069u);
}

TEST_F(Dispatch, MessageProtectionReachesTheContextsMechanism) {
    OM_uint32 minor = 0;
    qngss_buffer_desc msg{3, const_cast<char*>("abc")}, out{0, nullptr};
    EXPECT_EQ(qngss_wrap(&minor, nullptr, 1, 0, &msg, nullptr, &out), 0x01080000u);
    EXPECT_EQ(minor, QNGSS_MIN_INVALID_ARGUMENT);
    // Correct id and mechanism, wrong kind: a credential handle must not pass as a context.
    PreHeader_t cred{QNGSS_PREHEADER_ID, m_mech, QNGSS_STRUCT_CRED, nullptr};
    EXPECT_EQ(qngss_wrap(&minor, &cred, 1, 0, &msg, nullptr, &out), kFailure);
    EXPECT_EQ(minor, 0xE10000CAu);

    qngss_ctx_id_t ctx = nullptr;
    InitFirst(&ctx);
    ASSERT_EQ(qngss_wrap(&minor, ctx, 1, 0, &msg, nullptr, &out), 0u);
    EXPECT_EQ(g_rec.lastContext, static_cast<PreHeader_t*>(ctx)->pStructure);
    EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), "WRAPPED");
    gssp_release_buffer(nullptr, &out);
    DeleteContext(&ctx);
}

TEST_F(Dispatch, MechanismInquiries) {
    OM_uint32 minor = 0;
    qngss_buffer_desc name{0, nullptr}, oid{0, nullptr};
    // Both outputs are buffers the caller releases: the mechanism's name, and its OID in text
    // form, which reverses the conversion done in SetUp.
    ASSERT_EQ(qngss_inquire_mech_strings(&minor, &m_oid, &name, &oid), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(name.value), name.length), "QN2");
    EXPECT_EQ(std::string(static_cast<char*>(oid.value), oid.length), kQn2Oid);
    gssp_release_buffer(nullptr, &name);
    gssp_release_buffer(nullptr, &oid);
    const unsigned char unknown[] = {0x2A, 0x03};
    qngss_OID_desc unknownOid{2, const_cast<unsigned char*>(unknown)};
    EXPECT_EQ(qngss_inquire_mech_strings(&minor, &unknownOid, &name, &oid), kBadMech);
    EXPECT_EQ(minor, 0xE100007Cu);

    qngss_OID_set set = nullptr;
    ASSERT_EQ(qngss_indicate_mechs(&minor, &set), 0u);
    int present = 0;
    gssp_test_oid_set_member(&minor, &m_oid, set, &present);
    EXPECT_TRUE(present);
    qngss_release_oid_set(&minor, &set);
    // A missing output is a calling error alone, with no routine error in bits 16 to 23.
    EXPECT_EQ(qngss_indicate_mechs(&minor, nullptr), 0x02000000u);
    EXPECT_EQ(minor, 0xE100008Eu);

    OM_uint32 seq = 7;
    EXPECT_EQ(qngss_inquire_configuration_sequence(&minor, &seq), 0u);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(qngss_inquire_mechs_for_name(&minor, nullptr, nullptr), kUnavailable);
}

TEST(DispatchHelpers, TextAndNumbers) {
    EXPECT_EQ(qngss_INT_stricmp("Quendral", "qUENDRAL"), 0);
    EXPECT_NE(qngss_INT_stricmp("abc", "abd"), 0);
    EXPECT_NE(qngss_INT_qn_strcmp("abc", "ab"), 0);
    // The rows describe an optional sign followed by one to ten digits and nothing else: ten
    // digits pass with a sign in front, eleven fail, and so do a bare sign, a letter or a leading
    // space.
    struct {
        const char* text;
        int numeric;
    } numbers[] = {{"0", 1}, {"+12", 1}, {"-1234567890", 1}, {"12345678901", 0},
                   {"", 0},  {"+", 0},   {"1a", 0},          {" 1", 0}};
    for (const auto& n : numbers) {
        EXPECT_EQ(qngss_INT_TestNumeric(n.text), n.numeric) << n.text;
    }
    EXPECT_EQ(qngss_INT_RoundUpBufferSize(13, 4), 16u);
    EXPECT_EQ(qngss_INT_RoundUpBufferSize(16, 4), 16u);
    NameValueList_t a[] = {{const_cast<char*>("Mode"), const_cast<char*>("Fast")}};
    NameValueList_t b[] = {{const_cast<char*>("fast"), const_cast<char*>("42")}};
    NameValueData_t la{1, 1, a}, lb{2, 1, b};
    EXPECT_STREQ(qngss_INT_GetValueString(&la, "MODE"), "Fast");
    char* value = nullptr;
    // The value found in the first list becomes the key for the second, and keys match without
    // regard to case: mode gives Fast, which finds fast and gives 42. The return is 0 when found
    // and 1 when not, so other stops at the first list.
    EXPECT_EQ(qngss_INT_IndirectLookupNVL("mode", &value, &la, &lb), 0);
    EXPECT_STREQ(value, "42");
    EXPECT_EQ(qngss_INT_IndirectLookupNVL("other", &value, &la, &lb), 1);
}

}  // namespace
