/*
 * Hands out increasing sequence numbers and tracks the live ones, with one mutex guarding counter
 * and set together.
 */
#include "testdb/LogonSequence.h"

namespace testdb {

std::uint32_t LogonSequences::start() {
    const std::lock_guard lock(m_mutex);
    const std::uint32_t u = m_uNext++;
    m_setLive.insert(u);
    return u;
}

bool LogonSequences::isLive(std::uint32_t uNumber) const {
    const std::lock_guard lock(m_mutex);
    return m_setLive.contains(uNumber);
}

void LogonSequences::end(std::uint32_t uNumber) {
    const std::lock_guard lock(m_mutex);
    // Erasing an unknown or already ended number does nothing.
    m_setLive.erase(uNumber);
}

}  // namespace testdb
