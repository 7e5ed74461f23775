// A stand-in security shim for end-to-end tests of sessions that never log on
// (logon mechanism NONE against quendral-testdb in trust mode).
#pragma once

#include <cstdint>

#include "quendralsql/SecurityShim.h"

namespace e2e {

using quendralsql::kShimInvalidParameter;
using quendralsql::SecurityShim;

// Enough of a security shim for sessions that never log on: the version call
// succeeds and the mechanism parcels of the Config reply are accepted.
class TrustShim : public SecurityShim {
public:
    // Fills every output with constants, so the result doesn't depend on the version the caller
    // passes in; all three pointers must be non-null.
    std::uint32_t inquireVersion(std::uint32_t, std::uint32_t* puMinor,
                                 qngss_version_desc* pVersion, qngss_buffer_desc* pInfo) override {
        *puMinor = 0;
        *pVersion = {1, 0, 0, 0};
        // No text is allocated for the info buffer: length 0 with a null value leaves
        // releaseBuffer nothing to free.
        pInfo->length = 0;
        pInfo->value = nullptr;
        return 0;
    }
    // Only resets the descriptor and frees no memory. This works because inquireVersion, the one
    // method here that fills a buffer, stores a null value; if a method starts handing out
    // allocated memory, the free belongs here, before value is cleared.
    std::uint32_t releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) override {
        *puMinor = 0;
        pBuffer->length = 0;
        pBuffer->value = nullptr;
        return 0;
    }
    // Accepts any list without reading or storing it, so a later call can't look up what was
    // offered.
    std::uint32_t appendCommonMechsList(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                        const std::uint8_t*) override {
        *puMinor = 0;
        return 0;
    }
    // Refuses without writing the count, the array or the minor status, so a caller must check the
    // return code before reading them.
    std::uint32_t getAvailableMechs(security_struct**, std::uint32_t, std::uint32_t*,
                                    std::uint8_t**, std::uint32_t*, std::uint32_t) override {
        return kShimInvalidParameter;
    }
    std::uint32_t setUserMechInfo(security_struct**, std::uint32_t, std::uint32_t*, const char*,
                                  const std::uint8_t*, std::uint32_t) override {
        return kShimInvalidParameter;
    }
    std::uint32_t setMechCharSet(security_struct**, std::uint32_t*, std::uint8_t) override {
        return kShimInvalidParameter;
    }
    std::uint32_t setGtwNegoMechLevel(security_struct**, std::uint32_t) override {
        return kShimInvalidParameter;
    }
    std::uint32_t init(security_struct**, std::uint32_t, std::uint32_t*, std::uint32_t*,
                       const char*, std::uint32_t, const char*, std::uint32_t,
                       const char*) override {
        return kShimInvalidParameter;
    }
    // Reports success, unlike init and call, but creates no credential and leaves the state
    // pointer as it was.
    std::uint32_t genCredFromLogon(security_struct**) override { return 0; }
    std::uint32_t call(security_struct**, std::uint32_t, std::uint32_t*, qngss_buffer_desc*,
                       qngss_buffer_desc*) override {
        return kShimInvalidParameter;
    }
    std::uint32_t getActualMechName(security_struct**, std::uint32_t, std::uint32_t*,
                                    qngss_buffer_desc*) override {
        return kShimInvalidParameter;
    }
    // Output buffer and flag stay untouched on refusal; the input is never passed through as if it
    // were wrapped.
    std::uint32_t wrap(security_struct**, std::uint32_t*, int, std::uint32_t, qngss_buffer_desc*,
                       int*, qngss_buffer_desc*) override {
        return kShimInvalidParameter;
    }
    std::uint32_t unwrap(security_struct**, std::uint32_t*, qngss_buffer_desc*, qngss_buffer_desc*,
                         int*, std::uint32_t*) override {
        return kShimInvalidParameter;
    }
    // Nulls the caller's handle without freeing anything, since no method here allocates a state.
    // A repeated call gives the same result.
    std::uint32_t term(security_struct** ppState, std::uint32_t, std::uint32_t* puMinor) override {
        *puMinor = 0;
        *ppState = nullptr;
        return 0;
    }
};

}  // namespace e2e
