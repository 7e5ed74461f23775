// The real security shim behind the driver's SecurityShim interface: every
// call goes to the matching quensso C function.
//
// installDriverServices() (StartupState.h) installs it when the library loads
// and from the test programs' environment.
#pragma once

#include <memory>

#include "quendralsql/SecurityShim.h"

namespace quendralsql {

// Has no data members, so one shared instance can serve many security states; what belongs to a
// connection sits behind the ppState argument. Being final, it is replaced by installing another
// SecurityShim, not by deriving from it.
class QuenssoShimAdapter final : public SecurityShim {
public:
    std::uint32_t inquireVersion(std::uint32_t uLogMask, std::uint32_t* puMinor,
                                 qngss_version_desc* pVersion, qngss_buffer_desc* pInfo) override;
    // Takes no security state, so a buffer can be released without one at hand.
    std::uint32_t releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) override;
    std::uint32_t appendCommonMechsList(security_struct** ppState, std::uint32_t uLogMask,
                                        std::uint32_t* puMinor,
                                        const std::uint8_t* pParcel) override;
    // A non-null ppList receives the list, and the caller then has to free it. Passing null asks
    // for the length alone, and the list is freed inside the call.
    std::uint32_t getAvailableMechs(security_struct** ppState, std::uint32_t uLogMask,
                                    std::uint32_t* puMinor, std::uint8_t** ppList,
                                    std::uint32_t* puListLength,
                                    std::uint32_t uItemLength) override;
    // pLogonData is counted by uLogonDataLength and may hold zero bytes, whereas pMechName8 comes
    // without a length.
    std::uint32_t setUserMechInfo(security_struct** ppState, std::uint32_t uLogMask,
                                  std::uint32_t* puMinor, const char* pMechName8,
                                  const std::uint8_t* pLogonData,
                                  std::uint32_t uLogonDataLength) override;
    std::uint32_t setMechCharSet(security_struct** ppState, std::uint32_t* puMinor,
                                 std::uint8_t uCharsetCode) override;
    std::uint32_t setGtwNegoMechLevel(security_struct** ppState, std::uint32_t uLevel) override;
    // User and password are counted texts. A length above INT_MAX is refused with
    // QUENSSO_BADPARM_FAIL before gss_init is called, and the minor code is then not written, so
    // initialise it before the call.
    std::uint32_t init(security_struct** ppState, std::uint32_t uLogMask, std::uint32_t* puMinor,
                       std::uint32_t* puMaxTokenSize, const char* pszHost,
                       std::uint32_t uUserLength, const char* pszUser,
                       std::uint32_t uPasswordLength, const char* pszPassword) override;
    // Reports through the return value alone, as setGtwNegoMechLevel does; there is no minor code
    // to read.
    std::uint32_t genCredFromLogon(security_struct** ppState) override;
    std::uint32_t call(security_struct** ppState, std::uint32_t uLogMask, std::uint32_t* puMinor,
                       qngss_buffer_desc* pInputToken, qngss_buffer_desc* pOutputToken) override;
    std::uint32_t getActualMechName(security_struct** ppState, std::uint32_t uLogMask,
                                    std::uint32_t* puMinor, qngss_buffer_desc* pName) override;
    std::uint32_t wrap(security_struct** ppState, std::uint32_t* puMinor,
                       int nConfidentialityRequested, std::uint32_t uQOP, qngss_buffer_desc* pInput,
                       int* pnConfidentialityApplied, qngss_buffer_desc* pOutput) override;
    std::uint32_t unwrap(security_struct** ppState, std::uint32_t* puMinor,
                         qngss_buffer_desc* pInput, qngss_buffer_desc* pOutput,
                         int* pnConfidentialityApplied, std::uint32_t* puQOPApplied) override;
    // Takes the state pointer by value, unlike the calls around it, so it cannot replace the
    // caller's state. Returns an empty string when the shim has no text for the codes, so callers
    // need a fallback such as the numbers themselves.
    std::string statusText(security_struct* pState, std::uint32_t uMajor,
                           std::uint32_t uMinor) override;
    std::uint32_t term(security_struct** ppState, std::uint32_t uLogMask,
                       std::uint32_t* puMinor) override;
};

// Installs the real shim for the process and returns it.
std::shared_ptr<SecurityShim> installQuenssoShim();

}  // namespace quendralsql
