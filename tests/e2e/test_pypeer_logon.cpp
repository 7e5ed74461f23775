// The driver logs on with QN2 against the independent Python peer of tests/host (run by
// tests/e2e/run_qn2_peer.py on a loopback port): the token layouts, the key split and the
// message protection of the C++ client meet code that shares nothing with them. Includes
// a logon whose shared secret has a leading zero byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "gssp2qn2/qn2_mech.h"
#include "platform/Transport.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/WireProtocol.h"
#include "support/TestParams.h"

using namespace quendralsql;

namespace {

// The security library refers to its mechanisms weakly; a statically linked program
// must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

constexpr std::uint16_t PCLLOGOFF = 37;
constexpr std::uint32_t kPeerSessionNumber = 4242;

// The launcher as a child process whose standard output is read line by line.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& aArgs) : m_child(command(aArgs), {}) {}

    bool running() const { return m_child.started(); }

    // The next JSON line, or nothing when the peer ended or the time limit passed.
    std::optional<nlohmann::json> next(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const std::string sLine = m_child.readLine(limit);
        if (sLine.empty()) {
            return std::nullopt;
        }
        auto j = nlohmann::json::parse(sLine, nullptr, false);
        if (j.is_discarded()) {
            ADD_FAILURE() << "peer wrote: " << sLine;
            return std::nullopt;
        }
        return j;
    }

private:
    static std::vector<std::string> command(const std::vector<std::string>& aArgs) {
        std::vector<std::string> aAll = {
            "/usr/bin/python3", std::string(QSQL_SOURCE_DIR) + "/tests/e2e/run_qn2_peer.py"};
        aAll.insert(aAll.end(), aArgs.begin(), aArgs.end());
        return aAll;
    }

    e2e::ChildProcess m_child;
};

class PythonPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { installQuenssoShim(); }

    static std::shared_ptr<ConParams> params(int nPort) {
        return testsupport::TestParams(
                   {{"cop", "false"}, {"logmech", "QN2"}, {"connect_timeout", "20000"}})
            .loopback(static_cast<std::uint16_t>(nPort))
            .logon("peer_user", "peer@pass")
            .build();
    }

    // One whole session against the peer: logon, a Logoff and the close. Returns the
    // peer's record of it.
    static std::optional<nlohmann::json> session(PeerProcess& peer, std::uint8_t uRequired) {
        auto listening = peer.next();
        if (!listening || !listening->contains("port")) {
            ADD_FAILURE() << "the peer did not listen";
            return std::nullopt;
        }
        auto r = newQuendralConnection(params((*listening)["port"].get<int>()));
        if (r.err) {
            ADD_FAILURE() << r.err->text();
        } else {
            quendralConnection& con = *r.con;
            EXPECT_TRUE(con.m_bLoggedOn);
            EXPECT_EQ(con.m_uSessionNumber, kPeerSessionNumber);
            EXPECT_EQ(con.m_uSecurityRequired, uRequired);
            const Bytes parcels[] = {makeParcel(PCLLOGOFF, {})};
            const Bytes logoff = makeMessage(con, kClassRequest, kKindLogoff, kNextRequestNumber,
                                             std::span<const Bytes>(parcels));
            auto reply = sendAndReceive(con, logoff);
            if (reply) {
                EXPECT_EQ(reply->at(kMessageHeaderLength + 1), PCLSUCCESS);
            } else {
                ADD_FAILURE() << reply.error().text();
            }
            std::uint32_t uMinor = 0;
            securityShim()->term(&con.m_pSecurity, 0, &uMinor);
            con.m_socket->close();
        }
        auto record = peer.next();
        if (!record || !record->contains("record")) {
            ADD_FAILURE() << "the peer wrote no record";
            return std::nullopt;
        }
        return (*record)["record"];
    }
};

TEST_F(PythonPeer, DriverLogsOnAndProtectsMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> aArgs;
        std::uint8_t uRequired;
        nlohmann::json ssoSteps;
    };
    const Case cases[] = {
        {"plain exchange", {}, 0, {0, 2}},
        {"key verification, policy wraps the Logoff",
         {"--verify-dh-key", "--policy", "1,1,0"},
         1,
         {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerProcess peer(c.aArgs);
        ASSERT_TRUE(peer.running());
        auto record = session(peer, c.uRequired);
        ASSERT_TRUE(record);
        const nlohmann::json& rec = *record;
        EXPECT_TRUE(rec["error"].is_null()) << rec.dump();
        EXPECT_EQ(rec["offer"], 0x15);
        EXPECT_EQ(rec["answered"], 0x15);
        EXPECT_EQ(rec["sso_steps"], c.ssoSteps);
        EXPECT_EQ(rec["connect_conf"], true);
        EXPECT_EQ(rec["connect_qop"], 0);
        EXPECT_EQ(rec["logon_text"], "\"peer_user\",\"peer@pass\"");
        ASSERT_GE(rec["connect_parcels"].size(), 3u);
        EXPECT_EQ(rec["connect_parcels"][0], 36);
        EXPECT_TRUE(rec["logged_off"].get<bool>());
    }
}

// The shared secret's minimal form shorter than the prime is where client and server
// most easily disagree (zero-filled behind, not in front). The peer can fix only its own
// exponent, so logons are repeated until the secret has a leading zero byte: about one
// in 256; the bound only guards against a hang.
TEST_F(PythonPeer, SharedSecretWithLeadingZeroByte) {
    PeerProcess peer({"--until-leading-zero", "--sessions", "4000", "--policy", "1,1,0"});
    ASSERT_TRUE(peer.running());
    bool bFound = false;
    for (int i = 0; i < 4000 && !bFound; ++i) {
        auto record = session(peer, 1);
        ASSERT_TRUE(record) << "session " << i;
        ASSERT_TRUE((*record)["error"].is_null()) << record->dump();
        ASSERT_TRUE((*record)["logged_off"].get<bool>()) << record->dump();
        bFound = (*record)["leading_zero"].get<bool>();
    }
    EXPECT_TRUE(bFound);
}

}  // namespace
