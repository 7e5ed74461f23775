// The Config exchange against a scripted loopback server over plain TCP.
#include <gtest/gtest.h>

#include <memory>

#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/QuendralConnection.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"

namespace quendralsql {
namespace {

using testsupport::Peer;

// Runs the Config exchange over a real loopback socket and checks what was sent, what the
// connection keeps and how failures are reported. The builders make the reply parcels; the fixture
// hands them to a scripted server, performs the handshake and records the request. The security
// library is replaced by a shim that notes the mechanism parcels it is given and can be told to
// refuse them. Connection and shim live for a whole test, so a later exchange meets the records
// left by an earlier one.
Bytes configBody(std::uint16_t uMaxSessions) {
    Bytes body;
    appendU32(body, 1);
    appendU32(body, 1);
    appendU16(body, uMaxSessions);
    appendU16(body, 0);
    appendU16(body, 0);
    body.push_back(191);
    body.push_back(0);
    appendU16(body, 0);
    body.push_back('N');
    // The flag is 0 although an item follows. The first test still expects that item's T, so the
    // decoder has to read items whatever the flag says.
    body.push_back(0);
    for (int b : {0, 1, 0, 1, int('T')})
        body.push_back(static_cast<std::uint8_t>(b));  // item 1
    return body;
}

Bytes gtwParcel() {
    Bytes gtw;
    appendU32(gtw, 1);
    for (int b : {0, 16, 0, 6, 1, 0})
        gtw.push_back(static_cast<std::uint8_t>(b));
    return testsupport::parcel(PCLGTWCONFIG, gtw);
}

// Only the last byte differs between calls, which lets a test tell the parcels apart and check
// their order.
Bytes mechParcel(std::uint8_t uOidByte) {
    return testsupport::parcel(PCLAUTHMECH, Bytes{0, 0, 0, 0, 0, 0, 0, 1, uOidByte});
}

// Members are destroyed in reverse order, so the shim is still in place when the connection, whose
// security state it created, goes away.
class ConfigHandshake : public ::testing::Test {
protected:
    // Runs the exchange against a server that answers with the parcels.
    Status exchange(std::vector<Bytes> aParcels) {
        const Bytes reply = testsupport::response(kKindConfig, 0, aParcels);
        testsupport::ScriptedServer server([&](Peer& peer) {
            if (auto m = testsupport::readMessage(peer))
                m_request = *m;
            peer.writeAll(reply);
        });
        auto socket = server.connect();
        if (!socket)
            return fail(Error("no connection"));
        Status st = configMessageHandshake(con, socket.get(), nullptr);
        // The handler writes m_request on the server's side, so the tests may read it only after
        // this join.
        server.join();
        return st;
    }

    testsupport::ScopedShim shim;
    quendralConnection con{std::make_shared<ConParams>()};
    Bytes m_request;
};

TEST_F(ConfigHandshake, SendsTheClientConfigAndKeepsTheRecords) {
    con.m_gtwConfig = std::make_shared<gtwConfig>();
    const auto* pBefore = con.m_gtwConfig.get();
    ASSERT_TRUE(exchange({testsupport::parcel(PCLCONFIGRESP, configBody(7))}));
    // The request: class Request, kind Config, request number 0, one parcel.
    ASSERT_EQ(m_request.size(), 52u + 54u);
    EXPECT_EQ(m_request[1], kClassRequest);
    EXPECT_EQ(m_request[2], kKindConfig);
    EXPECT_EQ(messageRequestNumber(m_request), 0u);
    EXPECT_EQ(Bytes(m_request.begin() + 52, m_request.end()), makeClientConfigParcel());
    ASSERT_TRUE(con.m_config);
    EXPECT_EQ(con.m_config->M_uMaxSessionCount, 7);
    EXPECT_EQ(con.m_config->M_sDefaultTransactionSemantics, "T");
    EXPECT_EQ(con.m_gtwConfig.get(), pBefore);  // no gateway parcel: unchanged
    EXPECT_TRUE(shim->m_aAppendedParcels.empty());
}

TEST_F(ConfigHandshake, GatewayAndMechanismParcels) {
    // The unrelated parcel between the mechanisms must be passed over without ending the walk:
    // three parcels arrive, the last one being number 3.
    ASSERT_TRUE(
        exchange({testsupport::parcel(PCLCONFIGRESP, configBody(7)), gtwParcel(), mechParcel(1),
                  testsupport::parcel(PCLLSN), mechParcel(2), mechParcel(3)}));
    ASSERT_TRUE(con.m_gtwConfig);
    EXPECT_TRUE(con.m_gtwConfig->M_bSupportsTLS);
    ASSERT_EQ(shim->m_aAppendedParcels.size(), 3u);
    EXPECT_EQ(shim->m_aAppendedParcels[2], mechParcel(3));
    EXPECT_NE(con.m_pSecurity, nullptr);  // the shim created the state

    // A second exchange replaces the configuration.
    ASSERT_TRUE(exchange({testsupport::parcel(PCLCONFIGRESP, configBody(9))}));
    EXPECT_EQ(con.m_config->M_uMaxSessionCount, 9);
    // The second reply had no gateway parcel, so this record is still the one from the first
    // exchange.
    EXPECT_TRUE(con.m_gtwConfig->M_bSupportsTLS);
}

TEST_F(ConfigHandshake, Failures) {
    // The Config Response has to come first; here it is present but second, and that is refused.
    auto noConfig = exchange({gtwParcel(), testsupport::parcel(PCLCONFIGRESP, configBody(7))});
    ASSERT_FALSE(noConfig.has_value());
    EXPECT_NE(noConfig.error().text().find(
                  "The Quendral Database did not provide the expected Config Response parcel"),
              std::string::npos);

    auto empty = exchange({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_NE(empty.error().text().find("expected Config Response parcel"), std::string::npos);

    // Nine bytes end in the middle of the maximum session count, which takes offsets 8 and 9.
    auto truncated = exchange({testsupport::parcel(PCLCONFIGRESP, Bytes(9, 0))});
    ASSERT_FALSE(truncated.has_value());
    EXPECT_NE(truncated.error().text().find("Malformed PCLCONFIGRESP"), std::string::npos);

    shim->m_uAppendStatus = 1215;
    shim->m_uMinor = 3;
    auto refused = exchange({testsupport::parcel(PCLCONFIGRESP, configBody(5)), mechParcel(1)});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text().find("[Quendral Security]"), std::string::npos)
        << refused.error().text();
    EXPECT_NE(refused.error().text().find("gss_append_common_mechs_list"), std::string::npos);
    // The 5 is from the refused exchange itself, so a failed handshake can leave a new
    // configuration on the connection.
    EXPECT_EQ(con.m_config->M_uMaxSessionCount, 5);  // decoded before the failure
}

}  // namespace
}  // namespace quendralsql
