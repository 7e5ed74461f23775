// The real shim behind the driver's SecurityShim interface: installed when
// the driver is loaded, and a whole session open against a scripted database
// whose logon side is the library's own QN2 acceptor: the Config reply's
// AuthMech parcel, the Assign and SSO token rounds, and the Connect message
// that the session core protects with the established context.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_internal.h"
#include "platform/Transport.h"
#include "qngss/qngss_api.h"
#include "qngss/quensso.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/UtilFormat.h"
#include "src/test_secinit_fixture.h"
#include "support/ScriptedDatabase.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace testsupport;

namespace {

constexpr std::uint32_t kSession = 4711;

Bytes oidBytes(const char* dotted) {
    OM_uint32 minor = 0;
    OM_uint32 len = 0;
    unsigned char* der = nullptr;
    gssp_oidstr_to_oidder(&minor, 0, 0, dotted, &len, &der);
    Bytes out(der, der + len);
    std::free(der);
    return out;
}

// The Config reply of the script with one AuthMech parcel for QN2 marked as
// the database's default mechanism.
Bytes configWithQn2() {
    ConfigOptions o;
    o.nAuthMechParcels = 0;
    std::vector<Bytes> parcels;
    for (const auto& [uFlavor, body] : parcelsOf(configReply(o)))
        parcels.push_back(parcel(uFlavor, body));
    const Bytes oid = oidBytes(secinit_test::kQn2Oid);
    Bytes m;
    put32(m, 1);
    put32(m, static_cast<std::uint32_t>(oid.size()));
    m.insert(m.end(), oid.begin(), oid.end());
    put16(m, 16);  // DefaultMechanism
    put16(m, 12);
    put32(m, 1);
    put32(m, 1);
    parcels.push_back(parcel(167, m));
    return response(10, 0, parcels);
}

// The database side: the library's acceptor for the logon tokens and the
// unwrap of protected requests.
struct Acceptor {
    std::mutex mutex;
    qngss_ctx_id_t ctx = nullptr;
    std::vector<Bytes> aClientTokens;
    Bytes connectBody;  // the Connect message's parcels, unwrapped
    std::string sError;

    ~Acceptor() {
        OM_uint32 minor = 0;
        if (ctx != nullptr)
            qngss_delete_sec_context(&minor, &ctx, nullptr);
    }

    Bytes accept(const Bytes& token) {
        aClientTokens.push_back(token);
        qngss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
        qngss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        const OM_uint32 major = qngss_accept_sec_context(
            &minor, &ctx, nullptr, &in, nullptr, nullptr, nullptr, &out, nullptr, nullptr, nullptr);
        if (QNGSS_ERROR(major))
            sError = "accept failed";
        Bytes reply(static_cast<std::uint8_t*>(out.value),
                    static_cast<std::uint8_t*>(out.value) + out.length);
        gssp_release_buffer(nullptr, &out);
        return reply;
    }

    // Header bytes 0-23 stay clear; the rest is the wrap token.
    Bytes unprotect(const Bytes& raw) {
        if (raw.size() < 52 || !isProtected(raw))
            return raw;
        Bytes token(raw.begin() + 24, raw.end());
        qngss_buffer_desc in{token.size(), token.data()};
        qngss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        int conf = 0;
        qngss_qop_t qop = 0;
        if (QNGSS_ERROR(qngss_unwrap(&minor, ctx, &in, &out, &conf, &qop))) {
            sError = "unwrap failed";
            return {};
        }
        const Bytes clear =
            unwrappedMessage(raw, Bytes(static_cast<std::uint8_t*>(out.value),
                                        static_cast<std::uint8_t*>(out.value) + out.length));
        gssp_release_buffer(nullptr, &out);
        if (conf != 1)
            sError = "Connect was not sent confidentially";
        return clear;
    }

    // The reply to a protected message, protected in turn.
    Bytes protect(const Bytes& clear) {
        Bytes rest(clear.begin() + 24, clear.end());
        qngss_buffer_desc in{rest.size(), rest.data()};
        qngss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        int conf = 0;
        if (QNGSS_ERROR(qngss_wrap(&minor, ctx, 1, 0, &in, &conf, &out))) {
            sError = "wrap failed";
            return {};
        }
        const Bytes token(static_cast<std::uint8_t*>(out.value),
                          static_cast<std::uint8_t*>(out.value) + out.length);
        gssp_release_buffer(nullptr, &out);
        return wrappedMessage(clear, token);
    }
};

ScriptServer::Handler database(std::shared_ptr<Acceptor> a) {
    return [a](const Bytes& raw, int) -> std::optional<Bytes> {
        std::lock_guard lock(a->mutex);
        const Bytes m = a->unprotect(raw);
        if (m.size() < 52)
            return std::nullopt;
        // The SSO request parcel: 0x00, step, u16 token length, token.
        const auto ssoToken = [&]() {
            for (const auto& [f, body] : parcelsOf(m)) {
                if (f == 132)
                    return ssoRequestToken(body);
            }
            return Bytes{};
        };
        switch (kindOf(m)) {
            case 10:
                return configWithQn2();
            case 1:
                return response(1, kSession,
                                {assignResponseParcel(), ssoResponseParcel(a->accept(ssoToken()))});
            case 12:
                return response(12, kSession, {ssoResponseParcel(a->accept(ssoToken()))});
            case 3: {
                const auto parcels = parcelsOf(m);
                if (!parcels.empty())
                    a->connectBody = parcels[0].second;
                return a->protect(response(3, kSession, {successParcel(), lsnParcel()}));
            }
            default:
                return std::nullopt;
        }
    };
}

// A library configured by the shim from the built-in image, with the real
// QN2 table (the other mechanisms are stand-ins).
class RealShim : public ::testing::Test {
protected:
    void SetUp() override {
        qngss_init::ResetForTests();
        secinit_test::g_fake = secinit_test::FakeBehaviour{};
        secinit_test::RegisterFakes();
        qngss_init::SetVectorEntryForTests("QN2_init", QN2_init);
        g_isQNGSSInitialized = 0;
        m_shim = installQuenssoShim();
    }
    void TearDown() override {
        g_isQNGSSInitialized = 0;
        qngss_init::ResetForTests();
    }
    std::shared_ptr<SecurityShim> m_shim;
};

std::shared_ptr<ConParams> params(std::uint16_t uPort, const std::string& sPassword) {
    return TestParams({{"logmech", "QN2"}}).loopback(uPort).logon("alice", sPassword).build();
}

}  // namespace

TEST(ShimAdapter, InstalledWhenTheDriverIsLoaded) {
    EXPECT_NE(dynamic_cast<QuenssoShimAdapter*>(securityShim().get()), nullptr);
    // Calls without state reach the shim and get its answers.
    security_struct* none = nullptr;
    std::uint32_t uMinor = 9;
    EXPECT_EQ(securityShim()->setMechCharSet(&none, &uMinor, 191), QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(securityShim()->genCredFromLogon(&none), 0u);
    EXPECT_EQ(securityShim()->term(&none, 0, &uMinor), 0u);
    std::uint32_t uLength = 0;
    EXPECT_EQ(securityShim()->getAvailableMechs(nullptr, 0, &uMinor, nullptr, &uLength, 16),
              QUENSSO_BADPARM_FAIL);
    EXPECT_EQ(securityShim()->init(&none, 0, &uMinor, nullptr, "h", 0x80000000u, "u", 1, "p"),
              QUENSSO_BADPARM_FAIL);
}

// A security error gives its status numbers with their texts, as the library
// reads them; statuses the library has no text for add nothing.
TEST(ShimAdapter, SecurityErrorsGiveTheirStatusesTexts) {
    const quendralConnection con(TestParams({{"logmech", "QN2"}}).build());
    struct Case {
        std::uint32_t uMajor;
        std::uint32_t uMinor;
        std::string sTail;  // what follows the status numbers
    } aCases[] = {
        {0x000D0000u, 0xE100009Au,
         ": Failure; Prebuilt bin file name is either NULL or the file failed to open via "
             "TcfgOpenFile."},
        {0x000D0000u, 0xE1000096u, ": Failure; "},
        {1206, 0, ""},
        {QUENSSO_BADPARM_FAIL, 0, ""},
    };
    for (const Case& c : aCases) {
        const std::string sText = con.makeSecurityError("gss_call", c.uMajor, c.uMinor).text();
        const std::string sNumbers = formatText("min_stat=%d (0x%X)", c.uMinor, c.uMinor);
        const std::size_t nAt = sText.find(sNumbers);
        ASSERT_NE(nAt, std::string::npos) << sText;
        const std::string sAfter = sText.substr(nAt + sNumbers.size());
        EXPECT_EQ(sAfter.substr(0, c.sTail.size()), c.sTail) << sText;
        if (c.sTail.empty())
            EXPECT_TRUE(sAfter.empty() || sAfter.front() == '\n') << sText;
    }
}

TEST_F(RealShim, SessionOpenLogsOnWithQn2AndProtectsConnect) {
    auto acceptor = std::make_shared<Acceptor>();
    ScriptServer server(database(acceptor));

    auto r = newQuendralConnection(params(server.port(), "s3cret"));
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_TRUE(r.con);
    quendralConnection& con = *r.con;
    EXPECT_TRUE(con.m_bLoggedOn);
    EXPECT_EQ(con.m_uSessionNumber, kSession);
    EXPECT_EQ(g_isQNGSSInitialized, 1);
    {
        std::lock_guard lock(acceptor->mutex);
        EXPECT_EQ(acceptor->sError, "");
        // Offer in the Assign message, the client key in one SSO message.
        EXPECT_EQ(acceptor->aClientTokens.size(), 2u);
        const std::string sConnect(acceptor->connectBody.begin(), acceptor->connectBody.end());
        EXPECT_EQ(sConnect, "\"alice\",\"s3cret\"");
    }
    ASSERT_NE(con.m_pSecurity, nullptr);
    EXPECT_STREQ(con.m_pSecurity->eye_catcher, "QUENSSO");

    // The session's state protects messages the database can read.
    std::string msg = "select 1";
    qngss_buffer_desc in{msg.size(), msg.data()};
    qngss_buffer_desc token{0, nullptr};
    std::uint32_t uMinor = 0;
    int nConf = 0;
    ASSERT_EQ(securityShim()->wrap(&con.m_pSecurity, &uMinor, 1, 0, &in, &nConf, &token), 0u);
    {
        std::lock_guard lock(acceptor->mutex);
        qngss_buffer_desc out{0, nullptr};
        qngss_qop_t qop = 0;
        ASSERT_EQ(qngss_unwrap(&uMinor, acceptor->ctx, &token, &out, &nConf, &qop), 0u);
        EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), msg);
        gssp_release_buffer(nullptr, &out);
    }
    EXPECT_EQ(securityShim()->releaseBuffer(&uMinor, &token), 0u);

    con.m_socket->close();
    EXPECT_EQ(securityShim()->term(&con.m_pSecurity, 0, &uMinor), 0u);
    EXPECT_EQ(con.m_pSecurity, nullptr);
}

TEST_F(RealShim, MechanismTheDatabaseDoesNotOfferFailsTheOpen) {
    auto acceptor = std::make_shared<Acceptor>();
    ScriptServer server(database(acceptor));
    auto p = params(server.port(), "s3cret");
    p->M_sLogMech = "KRB5";
    auto r = newQuendralConnection(p);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("from gss_init maj_stat=1215"), std::string::npos)
        << r.err->text();
    std::lock_guard lock(acceptor->mutex);
    EXPECT_TRUE(acceptor->aClientTokens.empty());
}
