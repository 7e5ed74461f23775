// A security shim for the logon tests: the message protection of the shim
// double, plus a scripted mechanism (a status and an output token per step)
// that records what the driver handed it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ShimDouble.h"

namespace sessiontest {

// Plays the security library during a logon and keeps a record for the test to check. The test
// fills in the status fields and the steps, the driver then calls the overrides, and each stores
// its arguments and returns the scripted status. The token exchange runs through call(), which
// takes one step per invocation, while term() counts and then hands on to the base class. A
// ScopedLogonShim puts the object in place and restores the earlier shim when it goes. The records
// carry no lock, so read them once the logon is over.
class LogonShim : public testshim::ShimDouble {
public:
    using Bytes = std::vector<std::uint8_t>;

    // One entry per gss_call: the status (0 complete, 1 continue, other a
    // failure) and the output token.
    struct Step {
        std::uint32_t uStatus;
        Bytes token;
    };
    // Consumed by position over the life of the shim, not per security context: two logons of two
    // rounds each need four entries.
    std::vector<Step> aSteps;
    std::uint32_t uGenCred = 0;
    std::uint32_t uVersionStatus = 0;
    std::uint32_t uInitStatus = 0;

    // What the driver handed over.
    std::string sMechName;
    std::string sLogonData;
    int nCharset = -1;
    std::string sInitHost;
    std::string sInitUser;
    std::string sInitPassword;
    int nInitCalls = 0;
    // An input without a buffer is kept as nullopt, distinct from an empty token.
    std::vector<std::optional<Bytes>> aInputs;
    int nTerms = 0;

    std::uint32_t inquireVersion(std::uint32_t, std::uint32_t* puMinor,
                                 qngss_version_desc* pVersion, qngss_buffer_desc* pInfo) override {
        *puMinor = 0;
        if (uVersionStatus != 0)
            return uVersionStatus;
        *pVersion = {17, 20, 0, 1};
        pInfo->length = 0;
        pInfo->value = nullptr;
        return 0;
    }
    std::uint32_t getAvailableMechs(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                    std::uint8_t** ppList, std::uint32_t* puLength,
                                    std::uint32_t uItem) override {
        *puMinor = 0;
        // One zeroed entry of the size the caller asks for, which must hold at least 10 bytes: the
        // name padded with spaces to 8, then two more characters. setUserMechInfo() reads a name
        // of the same width of 8.
        auto* p = static_cast<std::uint8_t*>(std::calloc(1, uItem));
        std::memcpy(p, "QN2     DY", 10);
        *ppList = p;
        *puLength = uItem;
        return 0;
    }
    std::uint32_t setUserMechInfo(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                  const char* pMech, const std::uint8_t* pData,
                                  std::uint32_t uLength) override {
        *puMinor = 0;
        sMechName.assign(pMech, 8);
        sLogonData.assign(reinterpret_cast<const char*>(pData), uLength);
        return 0;
    }
    std::uint32_t setMechCharSet(security_struct**, std::uint32_t* puMinor,
                                 std::uint8_t uCode) override {
        *puMinor = 0;
        nCharset = uCode;
        return 0;
    }
    std::uint32_t init(security_struct**, std::uint32_t, std::uint32_t* puMinor, std::uint32_t*,
                       const char* pszHost, std::uint32_t uUserLength, const char* pszUser,
                       std::uint32_t uPasswordLength, const char* pszPassword) override {
        *puMinor = 0;
        ++nInitCalls;
        sInitHost = pszHost;
        sInitUser.assign(pszUser, uUserLength);
        sInitPassword.assign(pszPassword, uPasswordLength);
        return uInitStatus;
    }
    std::uint32_t genCredFromLogon(security_struct**) override { return uGenCred; }
    std::uint32_t call(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                       qngss_buffer_desc* pIn, qngss_buffer_desc* pOut) override {
        *puMinor = 0;
        if (pIn->value == nullptr && pIn->length == 0) {
            aInputs.emplace_back(std::nullopt);
        } else {
            const auto* p = static_cast<const std::uint8_t*>(pIn->value);
            aInputs.emplace_back(Bytes(p, p + pIn->length));
        }
        // The input was recorded first, so the size less one is the index of this call's step: the
        // third call uses aSteps[2]. A call past the end of the script fails, yet its input stays
        // in aInputs.
        const std::size_t i = aInputs.size() - 1;
        if (i >= aSteps.size())
            return 0xD0000;
        const Step& step = aSteps[i];
        // A failing step leaves pOut untouched, so its token is never delivered.
        if (step.uStatus > 1)
            return step.uStatus;
        pOut->length = step.token.size();
        // The extra byte keeps the request above zero, since malloc(0) may return null; an empty
        // token thus still gets a buffer, with length 0.
        pOut->value = std::malloc(step.token.size() + 1);
        if (!step.token.empty())
            std::memcpy(pOut->value, step.token.data(), step.token.size());
        return step.uStatus;
    }
    std::uint32_t getActualMechName(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                    qngss_buffer_desc* pName) override {
        *puMinor = 0;
        pName->length = 3;
        pName->value = std::malloc(3);
        std::memcpy(pName->value, "QN2", 3);
        return 0;
    }
    std::uint32_t term(security_struct** ppState, std::uint32_t u,
                       std::uint32_t* puMinor) override {
        ++nTerms;
        return ShimDouble::term(ppState, u, puMinor);
    }
};

// Installs a LogonShim for the life of the guard.
class ScopedLogonShim {
public:
    ScopedLogonShim() : m_shim(std::make_shared<LogonShim>()) {
        // The setter returns the shim it replaces, which the destructor puts back. Nested guards
        // must therefore end in reverse order.
        m_previous = quendralsql::setSecurityShim(m_shim);
    }
    ~ScopedLogonShim() { quendralsql::setSecurityShim(m_previous); }
    LogonShim* operator->() { return m_shim.get(); }
    LogonShim& operator*() { return *m_shim; }

private:
    std::shared_ptr<LogonShim> m_shim;
    std::shared_ptr<quendralsql::SecurityShim> m_previous;
};

}  // namespace sessiontest
