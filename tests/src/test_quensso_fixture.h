// Shared set-up of the shim tests: a library configured by the shim itself
// from the built-in image, the real QN2 mechanism (its credential step
// watched), fake KRB5 and QNNEGO mechanisms that record what they receive,
// AuthMech parcels made by hand, and an in-process acceptor for the token
// exchange.
#ifndef TESTS_SRC_TEST_QUENSSO_FIXTURE_H
#define TESTS_SRC_TEST_QUENSSO_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_api.h"
#include "qngss/quensso.h"
#include "test_secinit_fixture.h"

namespace quensso_test {

using Bytes = std::vector<std::uint8_t>;

// Converts a dotted OID to its encoded bytes. The converter allocates the result, so it is copied
// and freed here. A text that cannot be converted gives an empty vector, which a parcel would then
// carry as an empty OID.
inline Bytes OidBytes(const char* dotted) {
    OM_uint32 minor = 0;
    OM_uint32 len = 0;
    unsigned char* der = nullptr;
    Bytes out;
    if (gssp_oidstr_to_oidder(&minor, 0, 0, dotted, &len, &der) == 0) {
        out.assign(der, der + len);
        std::free(der);
    }
    return out;
}

// Copies the bytes of a name's first element, so a recorded name stays valid after the shim
// releases the original. A null name, a name without elements and a null value all give an empty
// result.
inline Bytes NameBytes(const void* realName) {
    const auto* n = static_cast<const qngss_name_desc*>(realName);
    if (n == nullptr || n->Count == 0 || n->pElements == nullptr)
        return {};
    const qngss_buffer_desc& b = n->pElements[0].Name;
    const auto* p = static_cast<const std::uint8_t*>(b.value);
    return p != nullptr ? Bytes(p, p + b.length) : Bytes{};
}

// ---- AuthMech parcels --------------------------------------------------------------

struct Record {
    // A record on the wire is two 16-bit and two 32-bit fields, 12 bytes in all. The length field
    // is written as given and does not change how many bytes follow, so a test can make it lie.
    std::uint16_t uId;
    std::uint32_t uValue;
    std::uint16_t uLength = 12;  // as written in the record
};

// Writes the high byte first whatever the machine's byte order; 167 becomes 0x00 0xA7.
inline void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

inline void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, static_cast<std::uint16_t>(v >> 16));
    Put16(b, static_cast<std::uint16_t>(v));
}

// [u16 flavor][u16 length][u32 flag][u32 OID length][OID][records], big-endian.
// nOidLength / nParcelLength < 0: the true values.
inline Bytes AuthMech(const char* dotted, std::vector<Record> records = {}, int nOidLength = -1,
                      int nParcelLength = -1, std::uint16_t uFlavor = 167) {
    const Bytes oid = OidBytes(dotted);
    Bytes b;
    Put16(b, uFlavor);
    // The length is not known yet, so two bytes are reserved here and filled in once the records
    // have been added.
    Put16(b, 0);
    Put32(b, records.empty() ? 0 : 1);
    // A given OID length changes just this field. The true OID bytes follow in any case, so the
    // parcel disagrees with itself exactly as the test intends.
    Put32(b, nOidLength < 0 ? static_cast<std::uint32_t>(oid.size())
                            : static_cast<std::uint32_t>(nOidLength));
    b.insert(b.end(), oid.begin(), oid.end());
    for (const Record& r : records) {
        Put16(b, r.uId);
        Put16(b, r.uLength);
        Put32(b, 1);
        Put32(b, r.uValue);
    }
    // The true length covers header, OID and records. It is taken before the filler is added, so
    // the filler lies outside the parcel.
    const std::size_t uLen = nParcelLength < 0 ? b.size() : static_cast<std::size_t>(nParcelLength);
    b[2] = static_cast<std::uint8_t>(uLen >> 8);
    b[3] = static_cast<std::uint8_t>(uLen);
    // Bytes past the parcel that a careless reader would take in.
    b.resize(b.size() + 64, 0xEE);
    return b;
}

// ---- fake mechanisms -----------------------------------------------------------------

struct FakeLog {
    std::vector<Bytes> aCredNames;        // names the credential steps received
    std::vector<const void*> aCredTypes;  // their name types
    Bytes targetName;                     // target of the last context step
    bool bTargetSeen = false;
    // Counts the credentials and contexts the fakes have handed out and not yet got back. Fixture
    // teardown requires zero.
    int nLiveObjects = 0;
    int nSteps = 0;
    OM_uint32 uInitMajor = 1;  // what the fake context step answers
    OM_uint32 uInitMinor = 0x23000190u;
    std::string sNegoLog;  // user property 20 of the fake context
};
// The mechanism functions are plain function pointers without a place for test data, so they share
// this one recorder. The fixture replaces it before each test to keep results apart.
inline FakeLog g_log;

// Success comes with a non-zero minor status on purpose: a caller that judges success by the minor
// instead of the returned major status will fail.
inline OM_uint32 FakeOk(OM_uint32* pMinor) {
    if (pMinor != nullptr)
        *pMinor = 0x23000190u;
    return 0;
}

// The block serves as a distinct non-null handle and its content is never read. Releasing it must
// go through FreeObj, or the live count stays too high.
inline void* NewObj() {
    ++g_log.nLiveObjects;
    return std::malloc(8);
}

inline void FreeObj(void* p) {
    if (p != nullptr) {
        --g_log.nLiveObjects;
        std::free(p);
    }
}

// Whether the host-based name type is in the set decides if gss_init prepares a target name, so
// the flag gives the tests both kinds of mechanism.
template <bool kHostBased>
OM_uint32 FakeNames(OM_uint32* pMinor, qngss_OID, qngss_OID_set* ppSet) {
    gssp_create_empty_oid_set(pMinor, ppSet);
    gssp_add_oid_set_member(pMinor, GSS_C_NT_QNAT_MECHDATA, ppSet);
    gssp_add_oid_set_member(pMinor, GSS_C_NT_QNAT_MECHDATA_UTF8, ppSet);
    gssp_add_oid_set_member(pMinor, GSS_C_NT_QNAT_MECHDATA_UTF16, ppSet);
    if (kHostBased)
        gssp_add_oid_set_member(pMinor, GSS_C_NT_HOSTBASED_SERVICE, ppSet);
    return FakeOk(pMinor);
}

// Adds one entry to both vectors, also for a null name, which is stored as empty bytes and a null
// type. The number of entries thus counts the credential steps.
inline void RecordName(qngss_name_t name) {
    g_log.aCredNames.push_back(NameBytes(name));
    const auto* n = static_cast<const qngss_name_desc*>(name);
    g_log.aCredTypes.push_back(n != nullptr && n->Count > 0 ? n->pElements[0].pNameType : nullptr);
}

inline OM_uint32 FakeAcquire(OM_uint32* pMinor, qngss_name_t name, OM_uint32, qngss_OID_set,
                             qngss_cred_usage_t, qngss_cred_id_t* out, qngss_OID_set*,
                             OM_uint32* pTime) {
    RecordName(name);
    *out = NewObj();
    if (pTime != nullptr)
        *pTime = 100;
    return FakeOk(pMinor);
}

inline OM_uint32 FakeReleaseCred(OM_uint32* pMinor, qngss_cred_id_t* cred) {
    FreeObj(*cred);
    *cred = nullptr;
    return FakeOk(pMinor);
}

// One step of the fake exchange. It records the target, creates the context on the first call and
// answers with the status set in the recorder. The context is created even when that status is an
// error, so the caller has to delete it after a failed step too.
inline OM_uint32 FakeInitSec(OM_uint32* pMinor, qngss_cred_id_t, qngss_ctx_id_t* ctx,
                             qngss_name_t target, qngss_OID, OM_uint32, OM_uint32,
                             qngss_channel_bindings_t, qngss_buffer_t, qngss_OID*,
                             qngss_buffer_t out, OM_uint32*, OM_uint32*) {
    ++g_log.nSteps;
    g_log.bTargetSeen = target != nullptr;
    g_log.targetName = NameBytes(target);
    if (*ctx == nullptr)
        *ctx = NewObj();
    // An error produces no token. Otherwise the six bytes are allocated for the caller, who must
    // release them.
    if (out != nullptr && !QNGSS_ERROR(g_log.uInitMajor)) {
        out->value = std::malloc(6);
        std::memcpy(out->value, "FAKE-1", 6);
        out->length = 6;
    }
    if (pMinor != nullptr)
        *pMinor = g_log.uInitMinor;
    return g_log.uInitMajor;
}

inline OM_uint32 FakeDelete(OM_uint32* pMinor, qngss_ctx_id_t* ctx, qngss_buffer_t) {
    FreeObj(*ctx);
    *ctx = nullptr;
    return FakeOk(pMinor);
}

// One text record of id 20 (machine byte order), as a negotiating mechanism
// reports its log.
inline OM_uint32 FakeUserProps(OM_uint32* pMinor, qngss_ctx_id_t, qngss_buffer_t out) {
    const std::string& s = g_log.sNegoLog;
    // The record is an 8-byte head, a 2-byte text length and the text, rounded up to a multiple of
    // 4. A text of 32 characters needs 42 bytes and gets 44, and calloc leaves the padding at
    // zero.
    const std::size_t uRec = (8 + 2 + s.size() + 3) / 4 * 4;
    auto* p = static_cast<std::uint8_t*>(std::calloc(uRec, 1));
    const std::uint16_t id = 20;
    const auto len = static_cast<std::uint16_t>(uRec);
    const std::uint32_t type = QNGSS_DATA_TYPE_STRING;
    const auto textLen = static_cast<std::uint16_t>(s.size());
    std::memcpy(p, &id, 2);
    std::memcpy(p + 2, &len, 2);
    std::memcpy(p + 4, &type, 4);
    std::memcpy(p + 8, &textLen, 2);
    std::memcpy(p + 10, s.data(), s.size());
    out->value = p;
    out->length = uRec;
    return FakeOk(pMinor);
}

template <int N, bool kHostBased>
qngss_ftn_table_struct* FakeMechInit() {
    // Each combination of template arguments has its own static table, so the fakes do not
    // overwrite one another and the returned pointer stays valid. The base table is copied on
    // every call before the six functions are replaced.
    static qngss_ftn_table_struct table;
    table = *secinit_test::FakeInit<N>();
    table.ftn_gssp_inquire_names_for_mech = FakeNames<kHostBased>;
    table.ftn_gssp_acquire_cred = FakeAcquire;
    table.ftn_gssp_release_cred = FakeReleaseCred;
    table.ftn_gssp_init_sec_context = FakeInitSec;
    table.ftn_gssp_delete_sec_context = FakeDelete;
    table.ftn_gssp_inquire_properties_for_user = FakeUserProps;
    return &table;
}

// The real QN2 with its credential step watched.
inline OM_uint32 WatchedQn2Acquire(OM_uint32* pMinor, qngss_name_t name, OM_uint32 t,
                                   qngss_OID_set mechs, qngss_cred_usage_t usage,
                                   qngss_cred_id_t* out, qngss_OID_set* actual, OM_uint32* pTime) {
    // The name is recorded before the real function runs, so it is kept even if the credential
    // step fails.
    RecordName(name);
    return QN2_acquire_cred(pMinor, name, t, mechs, usage, out, actual, pTime);
}

inline qngss_ftn_table_struct* WatchedQn2Init() {
    static qngss_ftn_table_struct table;
    // Working on a copy leaves the mechanism's own table unchanged for other users in the process.
    table = *QN2_init();
    table.ftn_gssp_acquire_cred = WatchedQn2Acquire;
    return &table;
}

// ---- fixture -------------------------------------------------------------------------

inline constexpr const char* kQn2 = secinit_test::kQn2Oid;
inline constexpr const char* kKrb5 = secinit_test::kKrbOid;
inline constexpr const char* kNego = secinit_test::kNegoOid;
inline constexpr const char* kLdap = secinit_test::kLdapOid;
inline constexpr const char* kUnknown = "1.3.6.1.4.1.99999.1.2";

// Asks the library for a mechanism's name and copies it before releasing the buffer. A null OID
// gives "(none)", so a failed comparison prints something readable.
inline std::string MechNameOf(qngss_OID oid) {
    if (oid == nullptr)
        return "(none)";
    qngss_buffer_desc b{0, nullptr};
    OM_uint32 minor = 0;
    qngss_inquire_mech_strings(&minor, oid, &b, nullptr);
    std::string s(static_cast<const char*>(b.value), b.length);
    gssp_release_buffer(nullptr, &b);
    return s;
}

class ShimTest : public secinit_test::SecInitTest {
protected:
    void SetUp() override {
        SecInitTest::SetUp();
        // The entries have to be in place before the library is configured, because the
        // configuration loads the mechanisms through them. No configuration happens here; a test
        // calls Configure when it is ready.
        qngss_init::SetVectorEntryForTests("QN2_init", WatchedQn2Init);
        qngss_init::SetVectorEntryForTests("gssp2gss_init", FakeMechInit<2, true>);
        qngss_init::SetVectorEntryForTests("QNNEGO_init", FakeMechInit<3, false>);
        g_log = FakeLog{};
        g_isQNGSSInitialized = 0;
    }
    void TearDown() override {
        OM_uint32 minor = 0;
        // The state is ended before the live count is checked, since it may still own a credential
        // and a context. The base class takes the library down last, while nothing uses it any
        // more.
        if (m_pState != nullptr) {
            EXPECT_EQ(gss_term(&m_pState, 0, &minor), 0u);
        }
        EXPECT_EQ(g_log.nLiveObjects, 0) << "fake credentials or contexts left behind";
        g_isQNGSSInitialized = 0;
        SecInitTest::TearDown();
    }

    // The shim configures the library the way a connection does.
    void Configure() {
        // The assertion ends just this helper, not the calling test, which goes on after a failed
        // configuration.
        OM_uint32 minor = 0;
        qngss_version_desc v{};
        qngss_buffer_desc info{0, nullptr};
        ASSERT_EQ(do_gss_inquire_version_v2(0, &minor, &v, &info), 0u) << std::hex << minor;
        do_gss_release_buffer(&minor, &info);
    }

    // Returns the status unchecked, so tests can also send parcels that must be refused.
    OM_uint32 Offer(const Bytes& parcel) {
        OM_uint32 reason = 77;
        return gss_append_common_mechs_list(&m_pState, 0, &reason,
                                            const_cast<std::uint8_t*>(parcel.data()));
    }

    // The database offers these mechanisms (the first one its default).
    void OfferAll(std::initializer_list<const char*> mechs) {
        bool first = true;
        for (const char* m : mechs) {
            ASSERT_EQ(Offer(first ? AuthMech(m, {{16, 1}}) : AuthMech(m)), 0u) << m;
            first = false;
        }
    }

    // The user's choices as the session core records them.
    void Choose(const char* mech8, const std::string& logonData = "", unsigned char charset = 191,
                OM_uint32 negoLevel = 0) {
        // The state must exist already, because the setters refuse a null one; an offer has to
        // come first. The mechanism name must be eight characters long, padded with blanks.
        OM_uint32 reason = 0;
        ASSERT_EQ(gss_set_user_mech_info(&m_pState, 0, &reason, const_cast<char*>(mech8),
                                         const_cast<char*>(logonData.data()),
                                         static_cast<OM_uint32>(logonData.size())),
                  0u);
        ASSERT_EQ(gss_set_mech_char_set(&m_pState, &reason, charset), 0u);
        ASSERT_EQ(gss_set_gtw_negomech_level(&m_pState, negoLevel), 0u);
    }

    OM_uint32 Init(const std::string& user, const std::string& password, OM_uint32* pReason,
                   const char* host = "db.example", OM_uint32 uLog = 0) {
        OM_uint32 maxToken = 0;
        return gss_init(&m_pState, uLog, pReason, &maxToken, nullptr, const_cast<char*>(host),
                        static_cast<int>(user.size()), const_cast<char*>(user.c_str()),
                        static_cast<int>(password.size()), const_cast<char*>(password.c_str()), 0,
                        nullptr);
    }

    // Created by the first parcel and owned by the fixture, which ends it in TearDown unless the
    // test has done so.
    security_struct* m_pState = nullptr;
};

// Runs the logon exchange of the shim against an acceptor of the library in
// process; returns the acceptor's context (deleted by the caller).
struct AcceptorRun {
    qngss_ctx_id_t server = nullptr;
    int nRounds = 0;
    OM_uint32 uLastShimMajor = 0;
    OM_uint32 uLastServerMajor = 0;
    // Deletes the acceptor's context, so the handle must not be used or deleted after this object
    // is gone.
    ~AcceptorRun() {
        OM_uint32 minor = 0;
        if (server != nullptr)
            qngss_delete_sec_context(&minor, &server, nullptr);
    }
    void Run(security_struct** ppState) {
        qngss_buffer_desc in{0, nullptr};
        Bytes fromServer;
        // The limit turns an exchange that never completes into a test failure instead of an
        // endless loop. The first round passes an empty input, since the client speaks first.
        for (int i = 0; i < 8; ++i) {
            ++nRounds;
            qngss_buffer_desc out{0, nullptr};
            in = qngss_buffer_desc{fromServer.size(),
                                   fromServer.empty() ? nullptr : fromServer.data()};
            OM_uint32 reason = 0;
            uLastShimMajor = gss_call(ppState, 0, &reason, &in, &out);
            ASSERT_TRUE(uLastShimMajor == 0 || uLastShimMajor == 1)
                << std::hex << uLastShimMajor << " " << reason;
            Bytes token(static_cast<std::uint8_t*>(out.value),
                        static_cast<std::uint8_t*>(out.value) + out.length);
            do_gss_release_buffer(&reason, &out);
            // The shim has finished and has nothing left to send. If it finished with a last
            // token, that token still goes to the acceptor, and the check at the end of the loop
            // stops the exchange.
            if (token.empty() && uLastShimMajor == 0)
                return;
            qngss_buffer_desc sin{token.size(), token.data()};
            qngss_buffer_desc sout{0, nullptr};
            OM_uint32 sminor = 0;
            uLastServerMajor =
                qngss_accept_sec_context(&sminor, &server, nullptr, &sin, nullptr, nullptr, nullptr,
                                         &sout, nullptr, nullptr, nullptr);
            ASSERT_FALSE(QNGSS_ERROR(uLastServerMajor)) << std::hex << sminor;
            // The reply is copied before its buffer is released, and the copy lives outside the
            // loop because the next round's input points into it.
            fromServer.assign(static_cast<std::uint8_t*>(sout.value),
                              static_cast<std::uint8_t*>(sout.value) + sout.length);
            gssp_release_buffer(nullptr, &sout);
            if (uLastShimMajor == 0)
                return;
        }
        FAIL() << "exchange did not finish";
    }
};

}  // namespace quensso_test

#endif  // TESTS_SRC_TEST_QUENSSO_FIXTURE_H
