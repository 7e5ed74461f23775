// The test double of the security shim: records what the driver hands it and
// protects messages with a simple reversible transform (a "WRAP" prefix and
// every byte XOR 0x5A), so tests can check what went over the wire. With the
// scripted logon it also offers the QN2 mechanism and answers each gss_call
// with the next step of a script.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quendralsql/SecurityShim.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

class ShimDouble : public quendralsql::SecurityShim {
public:
    // Statuses to return; 0 is success.
    std::uint32_t m_uAppendStatus = 0;
    std::uint32_t m_uWrapStatus = 0;
    std::uint32_t m_uUnwrapStatus = 0;
    std::uint32_t m_uMinor = 0;

    // What the driver handed over.
    std::vector<Bytes> m_aAppendedParcels;
    std::vector<int> m_anWrapConfidentiality;
    std::vector<std::uint32_t> m_auWrapQOP;
    int m_nReleases = 0;
    int m_nOutstandingBuffers = 0;
    // The next this many buffer releases fail (the buffer is given back all the same).
    int m_nFailingReleases = 0;

    // The release of the session's state: its status (0 is success) and the calls.
    std::uint32_t m_uTermStatus = 0;
    int m_nTerms = 0;

    // The scripted logon: off, the double offers no mechanism and gss_call does nothing.
    bool m_bLogonScript = false;
    // One entry per gss_call: the status (0 complete, 1 continue, other a failure) and
    // the output token.
    struct Step {
        std::uint32_t uStatus;
        Bytes token;
    };
    std::vector<Step> m_aSteps;
    std::uint32_t m_uGenCred = 0;
    std::uint32_t m_uVersionStatus = 0;
    std::uint32_t m_uInitStatus = 0;
    // What the logon handed over.
    std::string m_sMechName;
    std::string m_sLogonData;
    int m_nCharset = -1;
    std::string m_sInitHost;
    std::string m_sInitUser;
    std::string m_sInitPassword;
    int m_nInitCalls = 0;
    std::vector<std::optional<Bytes>> m_aInputs;  // nullopt: gss_call without a token

    static Bytes protect(const Bytes& clear);
    static Bytes unprotect(const Bytes& token);

    std::uint32_t inquireVersion(std::uint32_t, std::uint32_t*, qngss_version_desc*,
                                 qngss_buffer_desc*) override;
    std::uint32_t releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) override;
    std::uint32_t appendCommonMechsList(security_struct** ppState, std::uint32_t,
                                        std::uint32_t* puMinor,
                                        const std::uint8_t* pParcel) override;
    std::uint32_t getAvailableMechs(security_struct**, std::uint32_t, std::uint32_t*,
                                    std::uint8_t**, std::uint32_t*, std::uint32_t) override;
    std::uint32_t setUserMechInfo(security_struct**, std::uint32_t, std::uint32_t*, const char*,
                                  const std::uint8_t*, std::uint32_t) override;
    std::uint32_t setMechCharSet(security_struct**, std::uint32_t*, std::uint8_t) override;
    std::uint32_t setGtwNegoMechLevel(security_struct**, std::uint32_t) override;
    std::uint32_t init(security_struct**, std::uint32_t, std::uint32_t*, std::uint32_t*,
                       const char*, std::uint32_t, const char*, std::uint32_t,
                       const char*) override;
    std::uint32_t genCredFromLogon(security_struct**) override;
    std::uint32_t call(security_struct**, std::uint32_t, std::uint32_t*, qngss_buffer_desc*,
                       qngss_buffer_desc*) override;
    std::uint32_t getActualMechName(security_struct**, std::uint32_t, std::uint32_t*,
                                    qngss_buffer_desc*) override;
    std::uint32_t wrap(security_struct** ppState, std::uint32_t* puMinor, int nConf,
                       std::uint32_t uQOP, qngss_buffer_desc* pInput, int* pnConfApplied,
                       qngss_buffer_desc* pOutput) override;
    std::uint32_t unwrap(security_struct** ppState, std::uint32_t* puMinor,
                         qngss_buffer_desc* pInput, qngss_buffer_desc* pOutput, int* pnConfApplied,
                         std::uint32_t* puQOP) override;
    std::uint32_t term(security_struct** ppState, std::uint32_t, std::uint32_t* puMinor) override;

private:
    void giveOut(const Bytes& aby, qngss_buffer_desc* pOut);
    std::mutex m_mutex;
};

// Installs a fresh double for the life of the guard.
class ScopedShim {
public:
    explicit ScopedShim(bool bLogonScript = false) : m_shim(std::make_shared<ShimDouble>()) {
        m_shim->m_bLogonScript = bLogonScript;
        m_previous = quendralsql::setSecurityShim(m_shim);
    }
    ~ScopedShim() { quendralsql::setSecurityShim(m_previous); }
    ShimDouble& operator*() { return *m_shim; }
    ShimDouble* operator->() { return m_shim.get(); }
    const std::shared_ptr<ShimDouble>& get() const { return m_shim; }

private:
    std::shared_ptr<ShimDouble> m_shim;
    std::shared_ptr<quendralsql::SecurityShim> m_previous;
};

}  // namespace testsupport
