// Logon sequences: a session that connects with connect function 1 starts one and gets its
// number in the Connect reply; sessions that connect with connect function 2 and that
// number join it. The sequence ends when the session that started it ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace testdb {

class LogonSequences {
public:
    // A new sequence; its number is never 0 and never given out again by this server.
    std::uint32_t start();
    bool isLive(std::uint32_t uNumber) const;
    void end(std::uint32_t uNumber);

private:
    mutable std::mutex m_mutex;
    std::set<std::uint32_t> m_setLive;
    std::uint32_t m_uNext = 1;
};

}  // namespace testdb
