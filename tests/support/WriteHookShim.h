// A security shim that passes every call on to the shim installed before it (the real
// one's adapter, or the double) and lets a test act at two moments of the write of a
// protected message, on the thread that writes it:
//   - as the message is wrapped: after the exchange has set up the socket for it, right
//     before its bytes are written;
//   - as its wrapped token is given back: right after its bytes were written, before the
//     wait for the reply begins.
//
//     testsupport::ScopedWriteHook hook([&](std::span<const std::uint8_t> clear) {
//         cancel();                                        // right before the write
//         return testsupport::ScopedWriteHook::AfterWrite(
//             [&] { ... });                                // right after it
//     });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "quendralsql/SecurityShim.h"

namespace testsupport {

class WriteHookShim : public quendralsql::SecurityShim {
public:
    // What runs right after the write of the message (nothing when empty).
    using AfterWrite = std::function<void()>;
    // Runs as a message is wrapped, with the bytes that are wrapped (the message from its
    // byte 24 on, in the clear).
    using OnWrap = std::function<AfterWrite(std::span<const std::uint8_t> clear)>;

    WriteHookShim(std::shared_ptr<quendralsql::SecurityShim> inner, OnWrap onWrap)
        : m_inner(std::move(inner)), m_onWrap(std::move(onWrap)) {}

    std::uint32_t wrap(security_struct** ppState, std::uint32_t* puMinor, int nConf,
                       std::uint32_t uQOP, qngss_buffer_desc* pInput, int* pnConfApplied,
                       qngss_buffer_desc* pOutput) override;
    std::uint32_t releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) override;

    std::uint32_t inquireVersion(std::uint32_t uLogMask, std::uint32_t* puMinor,
                                 qngss_version_desc* pVersion, qngss_buffer_desc* pInfo) override {
        return m_inner->inquireVersion(uLogMask, puMinor, pVersion, pInfo);
    }
    std::uint32_t appendCommonMechsList(security_struct** ppState, std::uint32_t uLogMask,
                                        std::uint32_t* puMinor,
                                        const std::uint8_t* pParcel) override {
        return m_inner->appendCommonMechsList(ppState, uLogMask, puMinor, pParcel);
    }
    std::uint32_t getAvailableMechs(security_struct** ppState, std::uint32_t uLogMask,
                                    std::uint32_t* puMinor, std::uint8_t** ppList,
                                    std::uint32_t* puListLength,
                                    std::uint32_t uItemLength) override {
        return m_inner->getAvailableMechs(ppState, uLogMask, puMinor, ppList, puListLength,
                                          uItemLength);
    }
    std::uint32_t setUserMechInfo(security_struct** ppState, std::uint32_t uLogMask,
                                  std::uint32_t* puMinor, const char* pMechName8,
                                  const std::uint8_t* pLogonData,
                                  std::uint32_t uLogonDataLength) override {
        return m_inner->setUserMechInfo(ppState, uLogMask, puMinor, pMechName8, pLogonData,
                                        uLogonDataLength);
    }
    std::uint32_t setMechCharSet(security_struct** ppState, std::uint32_t* puMinor,
                                 std::uint8_t uCharsetCode) override {
        return m_inner->setMechCharSet(ppState, puMinor, uCharsetCode);
    }
    std::uint32_t setGtwNegoMechLevel(security_struct** ppState, std::uint32_t uLevel) override {
        return m_inner->setGtwNegoMechLevel(ppState, uLevel);
    }
    std::uint32_t init(security_struct** ppState, std::uint32_t uLogMask, std::uint32_t* puMinor,
                       std::uint32_t* puMaxTokenSize, const char* pszHost,
                       std::uint32_t uUserLength, const char* pszUser,
                       std::uint32_t uPasswordLength, const char* pszPassword) override {
        return m_inner->init(ppState, uLogMask, puMinor, puMaxTokenSize, pszHost, uUserLength,
                             pszUser, uPasswordLength, pszPassword);
    }
    std::uint32_t genCredFromLogon(security_struct** ppState) override {
        return m_inner->genCredFromLogon(ppState);
    }
    std::uint32_t call(security_struct** ppState, std::uint32_t uLogMask, std::uint32_t* puMinor,
                       qngss_buffer_desc* pInputToken, qngss_buffer_desc* pOutputToken) override {
        return m_inner->call(ppState, uLogMask, puMinor, pInputToken, pOutputToken);
    }
    std::uint32_t getActualMechName(security_struct** ppState, std::uint32_t uLogMask,
                                    std::uint32_t* puMinor, qngss_buffer_desc* pName) override {
        return m_inner->getActualMechName(ppState, uLogMask, puMinor, pName);
    }
    std::uint32_t unwrap(security_struct** ppState, std::uint32_t* puMinor,
                         qngss_buffer_desc* pInput, qngss_buffer_desc* pOutput, int* pnConfApplied,
                         std::uint32_t* puQOPApplied) override {
        return m_inner->unwrap(ppState, puMinor, pInput, pOutput, pnConfApplied, puQOPApplied);
    }
    std::uint32_t term(security_struct** ppState, std::uint32_t uLogMask,
                       std::uint32_t* puMinor) override {
        return m_inner->term(ppState, uLogMask, puMinor);
    }

private:
    const std::shared_ptr<quendralsql::SecurityShim> m_inner;
    const OnWrap m_onWrap;
    std::mutex m_mutex;
    // The wrapped tokens still out whose release runs something, by their buffers.
    std::map<const void*, AfterWrite> m_mapAfterWrite;  // guarded by m_mutex
};

// Puts a WriteHookShim in front of the installed shim for the life of the guard.
class ScopedWriteHook {
public:
    using AfterWrite = WriteHookShim::AfterWrite;

    explicit ScopedWriteHook(WriteHookShim::OnWrap onWrap)
        : m_shim(std::make_shared<WriteHookShim>(quendralsql::securityShim(), std::move(onWrap))) {
        m_previous = quendralsql::setSecurityShim(m_shim);
    }
    ~ScopedWriteHook() { quendralsql::setSecurityShim(m_previous); }
    ScopedWriteHook(const ScopedWriteHook&) = delete;
    ScopedWriteHook& operator=(const ScopedWriteHook&) = delete;

private:
    std::shared_ptr<WriteHookShim> m_shim;
    std::shared_ptr<quendralsql::SecurityShim> m_previous;
};

}  // namespace testsupport
