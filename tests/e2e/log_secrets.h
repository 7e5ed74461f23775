// What the logging tests of the logon mechanisms share: a logon at log mask 15 with its
// output captured and the key it derived read, and the search of that output for every
// secret of the logon and every 8-byte window of the key.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logon_support.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/WireProtocol.h"
#include "support/TestParams.h"

namespace log_secrets {

using namespace quendralsql;
using namespace logon_test;

inline Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline std::string actualMech(quendralConnection& con) {
    qngss_buffer_desc name{0, nullptr};
    std::uint32_t uMinor = 0;
    std::string sMech;
    if (securityShim()->getActualMechName(&con.m_pSecurity, 0, &uMinor, &name) == 0 &&
        name.value != nullptr) {
        sMech.assign(static_cast<const char*>(name.value), name.length);
        securityShim()->releaseBuffer(&uMinor, &name);
    }
    return sMech;
}

struct LogonCase {
    std::string sName;
    std::map<std::string, std::string> mapParams;
    std::string sExpectedMech;          // the prefix of the mechanism that must run
    std::vector<std::string> aSecrets;  // texts the log must not hold
};

struct Logged {
    std::string sError;
    std::string sMech;
    Bytes key;
    std::string sLog;
};

// Logs on at mask 15 with the parameters, sends a protected Logoff and ends the session;
// what was logged and the derived key.
// keyOf reads the derived key of the logged-on session and its mechanism's name.
inline Logged logOnAndOff(
    std::map<std::string, std::string> mapParams,
    const std::function<Bytes(quendralConnection&, const std::string&)>& keyOf) {
    mapParams.emplace("sslmode", "DISABLE");
    mapParams.emplace("logon_timeout", testsupport::kLogonTimeout);
    mapParams.emplace("encryptdata", "true");
    mapParams["log"] = "15";
    Logged out;
    auto p = ParseConParams(encodeConParamsJSON(mapParams));
    if (!p) {
        out.sError = p.error().text();
        return out;
    }
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    auto r = newQuendralConnection(std::make_shared<ConParams>(*p));
    if (r.err) {
        out.sError = r.err->text();
    } else {
        out.sMech = actualMech(*r.con);
        out.key = keyOf(*r.con, out.sMech);
        const Bytes parcels[] = {makeParcel(PCLLOGOFF, {})};
        auto reply = sendAndReceive(
            *r.con, makeMessage(*r.con, kClassRequest, kKindLogoff, kNextRequestNumber,
                                std::span<const Bytes>(parcels)));
        if (!reply)
            out.sError = "Logoff: " + reply.error().text();
        endSession(*r.con);
    }
    std::fflush(stdout);
    out.sLog = ::testing::internal::GetCapturedStdout();
    return out;
}

inline void expectNoSecret(const LogonCase& c, const Logged& logged) {
    ASSERT_EQ(logged.sError, "") << c.sName;
    EXPECT_TRUE(logged.sMech.starts_with(c.sExpectedMech)) << c.sName << ": " << logged.sMech;
    for (const char* word : {"VRSQL-TRACE", "VRSQL-DEBUG", "VRSQL-DUMP", "VRSQL-TIMING"})
        EXPECT_NE(logged.sLog.find(word), std::string::npos) << c.sName << ": no " << word;
    // the derived key is there to look for, and a window of it would be found
    ASSERT_GE(logged.key.size(), 16u) << c.sName << ": no derived key";
    EXPECT_NE(findSecret("x\n" + toHex(ByteView(logged.key).subspan(4, 8), false), logged.key), "");
    EXPECT_EQ(findSecret(logged.sLog, logged.key), "") << c.sName << ": derived key logged";
    for (const std::string& s : c.aSecrets) {
        EXPECT_EQ(logged.sLog.find(s), std::string::npos) << c.sName << ": logged " << s;
        EXPECT_EQ(findSecret(logged.sLog, bytesOf(s)), "") << c.sName << ": logged " << s;
    }
}

}  // namespace log_secrets
