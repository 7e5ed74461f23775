// The driver's view of the security shim: the per-session logon state, the
// mechanism hand-over of the Config reply, the logon token exchange and
// message protection.
//
// The shim itself is C (quensso); the driver reaches it only through this
// interface, so that the session code can be exercised with a test double
// and the real shim plugs in by installing its adapter with
// setSecurityShim(). Every call returns a 32-bit major status (0 success;
// 1 "continue needed" for call(); 1200 out of memory; 1201 invalid parameter
// or no state; 1206 no usable mechanism; 1215 mechanism not common; 1216
// character set or name type not supported; 0x10000 and above a library
// failure) and writes a minor status where it takes one.
//
// Buffers: input buffers hold driver bytes and stay the driver's; output
// buffers are allocated by the security library and given back with
// releaseBuffer() once the driver has copied their bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qngss/qngss_types.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/ServiceSlot.h"
#include "quendralsql/WireProtocol.h"

// The shim's per-session logon state, opaque to the driver.
struct security_struct;

namespace quendralsql {

class quendralConnection;

inline constexpr std::uint32_t kShimContinueNeeded = 1;
inline constexpr std::uint32_t kShimNoMemory = 1200;
inline constexpr std::uint32_t kShimInvalidParameter = 1201;

class SecurityShim {
public:
    virtual ~SecurityShim() = default;

    // The first successful call in the process configures the security
    // library; its configuration text is handed out in pInfo (released by
    // the caller), later calls leave it empty.
    virtual std::uint32_t inquireVersion(std::uint32_t uLogMask, std::uint32_t* puMinor,
                                         qngss_version_desc* pVersion,
                                         qngss_buffer_desc* pInfo) = 0;

    virtual std::uint32_t releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) = 0;

    // Hands one PCLAUTHMECH parcel (its first byte) to the session's state,
    // creating the state when the session has none yet.
    virtual std::uint32_t appendCommonMechsList(security_struct** ppState, std::uint32_t uLogMask,
                                                std::uint32_t* puMinor,
                                                const std::uint8_t* pParcel) = 0;

    // The mechanisms in common, one item of uItemLength bytes each, in a C
    // heap block the caller frees with free().
    virtual std::uint32_t getAvailableMechs(security_struct** ppState, std::uint32_t uLogMask,
                                            std::uint32_t* puMinor, std::uint8_t** ppList,
                                            std::uint32_t* puListLength,
                                            std::uint32_t uItemLength) = 0;

    virtual std::uint32_t setUserMechInfo(security_struct** ppState, std::uint32_t uLogMask,
                                          std::uint32_t* puMinor, const char* pMechName8,
                                          const std::uint8_t* pLogonData,
                                          std::uint32_t uLogonDataLength) = 0;

    virtual std::uint32_t setMechCharSet(security_struct** ppState, std::uint32_t* puMinor,
                                         std::uint8_t uCharsetCode) = 0;

    virtual std::uint32_t setGtwNegoMechLevel(security_struct** ppState, std::uint32_t uLevel) = 0;

    // Prepares the context establishment: mechanism choice, credential and the
    // target name "QUENDRAL/<host>". User name and password arrive quoted.
    virtual std::uint32_t init(security_struct** ppState, std::uint32_t uLogMask,
                               std::uint32_t* puMinor, std::uint32_t* puMaxTokenSize,
                               const char* pszHost, std::uint32_t uUserLength, const char* pszUser,
                               std::uint32_t uPasswordLength, const char* pszPassword) = 0;

    virtual std::uint32_t genCredFromLogon(security_struct** ppState) = 0;

    // One context-establishment step: 0 complete, 1 continue needed.
    virtual std::uint32_t call(security_struct** ppState, std::uint32_t uLogMask,
                               std::uint32_t* puMinor, qngss_buffer_desc* pInputToken,
                               qngss_buffer_desc* pOutputToken) = 0;

    virtual std::uint32_t getActualMechName(security_struct** ppState, std::uint32_t uLogMask,
                                            std::uint32_t* puMinor, qngss_buffer_desc* pName) = 0;

    // Message protection with the session's established context.
    virtual std::uint32_t wrap(security_struct** ppState, std::uint32_t* puMinor,
                               int nConfidentialityRequested, std::uint32_t uQOP,
                               qngss_buffer_desc* pInput, int* pnConfidentialityApplied,
                               qngss_buffer_desc* pOutput) = 0;
    virtual std::uint32_t unwrap(security_struct** ppState, std::uint32_t* puMinor,
                                 qngss_buffer_desc* pInput, qngss_buffer_desc* pOutput,
                                 int* pnConfidentialityApplied, std::uint32_t* puQOPApplied) = 0;

    // The texts of a failed call's major and minor statuses, the minor one as the
    // session's mechanism reads it (the state may be null); empty when there are none.
    virtual std::string statusText(security_struct* /*pState*/, std::uint32_t /*uMajor*/,
                                   std::uint32_t /*uMinor*/) {
        return {};
    }

    // Releases the session's state and clears the reference.
    virtual std::uint32_t term(security_struct** ppState, std::uint32_t uLogMask,
                               std::uint32_t* puMinor) = 0;
};

// The process's shim. Its stand-in answers every call with 1201 (no state),
// so nothing is wrapped or logged on by accident while no shim is installed.
ServiceSlot<std::shared_ptr<SecurityShim>>& securityShimService();
// The installed shim (never null). Callers keep the pointer for the duration
// of their call.
std::shared_ptr<SecurityShim> securityShim();
// Installs a shim for the process (nullptr puts the stand-in back); returns
// the previous one (nullptr when that was the stand-in).
std::shared_ptr<SecurityShim> setSecurityShim(std::shared_ptr<SecurityShim> shim);

// Gives a shim output buffer back to the shim; a failed release is the
// session's security error.
Status releaseShimOutput(const quendralConnection& con, SecurityShim& shim, qngss_buffer_desc& out);
// Copies the bytes of a shim output buffer, then releases it as above.
Result<Bytes> takeShimOutput(const quendralConnection& con, SecurityShim& shim,
                             qngss_buffer_desc& out);

}  // namespace quendralsql
