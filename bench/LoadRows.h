// The rows the load benchmarks send, (INTEGER, VARCHAR(24)), and the
// connection they send them over: a QN2 logon to a local quendral-testdb
// without TLS (a bulk job's sessions are joined by the logon sequence of
// their Connect messages, so every session logs on).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "support/HostSession.h"

namespace loadrows {

inline constexpr const char* kUser = "bench";
inline constexpr const char* kPassword = "Bench-Pass-19";
// Keeps the QN2 mechanism linked in (params reads it).
inline qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

inline std::string params(unsigned uPort) {
    static_cast<void>(g_pfQn2Init);
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(uPort) +
           "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"" + kUser +
           "\",\"password\":\"" + kPassword + "\"}";
}

// Rows 1 .. uRows as one bind buffer.
inline std::vector<std::uint8_t> bindBuffer(std::uint32_t uRows) {
    testsupport::HostBindBuffer b;
    for (std::uint32_t k = 1; k <= uRows; ++k)
        b.row({testsupport::HostValue::integer(static_cast<std::int32_t>(k)),
               testsupport::HostValue::text("row-" + std::to_string(k * 7919u))});
    return b.bytes();
}

}  // namespace loadrows
