/*
 * Runs a test's code around the write of a wrapped message: wrap() calls the hook and files the
 * function it returns under the token's buffer address, and releaseBuffer() looks that address up
 * and runs the function once.
 */
#include "support/WriteHookShim.h"

#include <utility>

namespace testsupport {

std::uint32_t WriteHookShim::wrap(security_struct** ppState, std::uint32_t* puMinor, int nConf,
                                  std::uint32_t uQOP, qngss_buffer_desc* pInput, int* pnConfApplied,
                                  qngss_buffer_desc* pOutput) {
    const std::uint32_t uMajor =
        m_inner->wrap(ppState, puMinor, nConf, uQOP, pInput, pnConfApplied, pOutput);
    if (uMajor != 0 || pOutput->value == nullptr)
        return uMajor;
    const std::span<const std::uint8_t> clear(static_cast<const std::uint8_t*>(pInput->value),
                                              pInput->length);
    if (AfterWrite after = m_onWrap(clear)) {
        std::lock_guard lock(m_mutex);
        m_mapAfterWrite[pOutput->value] = std::move(after);
    }
    return uMajor;
}

std::uint32_t WriteHookShim::releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) {
    AfterWrite after;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_mapAfterWrite.find(pBuffer->value); it != m_mapAfterWrite.end()) {
            after = std::move(it->second);
            // Gone before the inner release, after which a new token may get the same address.
            m_mapAfterWrite.erase(it);
        }
    }
    // Called with the mutex free, so the function may itself wrap or release a message.
    if (after)
        after();
    return m_inner->releaseBuffer(puMinor, pBuffer);
}

}  // namespace testsupport
