// Connection parameters for test sessions, built from key/value pairs. A key the test
// gives wins over every default a builder step adds.
//
//     auto params = TestParams({{"sslmode", "REQUIRE"}}).loopback(server.port()).build();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "quendralsql/ConParams.h"

namespace testdb {
class Server;
}

namespace testsupport {

using ParamMap = std::map<std::string, std::string>;

// The time limits of test sessions that must succeed, loose for a loaded machine (every test
// must pass at a load average of 40 on 8 cores, where a logon has been seen to take 20 to
// 30 s). Tests of the time-outs themselves set their own.
inline constexpr const char* kLogonTimeout = "120";      // logon_timeout, seconds
inline constexpr const char* kConnectTimeout = "60000";  // connect_timeout, milliseconds
inline constexpr const char* kRequestTimeout = "120";    // request_timeout, seconds

class TestParams {
public:
    TestParams() = default;
    explicit TestParams(ParamMap map) : m_map(std::move(map)) {}
    TestParams(std::initializer_list<ParamMap::value_type> init) : m_map(init) {}

    // The value unless the test gave the key.
    TestParams& otherwise(const std::string& sKey, const std::string& sValue) {
        m_map.emplace(sKey, sValue);
        return *this;
    }
    // A database on 127.0.0.1 at the port, without TLS.
    TestParams& loopback(std::uint16_t uPort) {
        return otherwise("host", "127.0.0.1")
            .otherwise("sslmode", "DISABLE")
            .otherwise("dbs_port", std::to_string(uPort));
    }
    // The logon of the user with the password, bounded in time (loosely: a logon on a
    // loaded machine can take tens of seconds).
    TestParams& logon(const std::string& sUser, const std::string& sPassword) {
        return otherwise("user", sUser)
            .otherwise("password", sPassword)
            .otherwise("logon_timeout", kLogonTimeout);
    }
    // The test database in this process on 127.0.0.1 (host and sslmode as given, else
    // loopback without TLS), with time limits for a loaded machine.
    TestParams& testdb(const testdb::Server& server);

    const ParamMap& map() const { return m_map; }
    std::string json() const { return quendralsql::encodeConParamsJSON(m_map).str(); }
    // The parsed parameters; parameters the parser refuses fail the test.
    std::shared_ptr<quendralsql::ConParams> build() const;

private:
    ParamMap m_map;
};

}  // namespace testsupport
