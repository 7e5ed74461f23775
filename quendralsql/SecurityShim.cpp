#include "quendralsql/SecurityShim.h"

#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"

namespace quendralsql {

namespace {

// Stands in until the real shim is installed: there is never a state.
class AbsentShim final : public SecurityShim {
public:
    std::uint32_t inquireVersion(std::uint32_t, std::uint32_t* puMinor, qngss_version_desc*,
                                 qngss_buffer_desc*) override {
        return none(puMinor);
    }
    std::uint32_t releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) override {
        // Nothing the stand-in hands out needs releasing.
        if (puMinor)
            *puMinor = 0;
        // Leaves an empty descriptor, so a later look at the buffer finds no bytes and no stale
        // pointer.
        if (pBuffer) {
            pBuffer->length = 0;
            pBuffer->value = nullptr;
        }
        return 0;
    }
    std::uint32_t appendCommonMechsList(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                        const std::uint8_t*) override {
        return none(puMinor);
    }
    std::uint32_t getAvailableMechs(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                    std::uint8_t**, std::uint32_t*, std::uint32_t) override {
        return none(puMinor);
    }
    std::uint32_t setUserMechInfo(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                  const char*, const std::uint8_t*, std::uint32_t) override {
        return none(puMinor);
    }
    std::uint32_t setMechCharSet(security_struct**, std::uint32_t* puMinor, std::uint8_t) override {
        return none(puMinor);
    }
    // Returns the code directly because there is no minor code for none() to clear.
    std::uint32_t setGtwNegoMechLevel(security_struct**, std::uint32_t) override {
        return kShimInvalidParameter;
    }
    std::uint32_t init(security_struct**, std::uint32_t, std::uint32_t* puMinor, std::uint32_t*,
                       const char*, std::uint32_t, const char*, std::uint32_t,
                       const char*) override {
        return none(puMinor);
    }
    std::uint32_t genCredFromLogon(security_struct**) override { return 0; }
    std::uint32_t call(security_struct**, std::uint32_t, std::uint32_t* puMinor, qngss_buffer_desc*,
                       qngss_buffer_desc*) override {
        return none(puMinor);
    }
    std::uint32_t getActualMechName(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                    qngss_buffer_desc*) override {
        return none(puMinor);
    }
    std::uint32_t wrap(security_struct**, std::uint32_t* puMinor, int, std::uint32_t,
                       qngss_buffer_desc*, int*, qngss_buffer_desc*) override {
        return none(puMinor);
    }
    std::uint32_t unwrap(security_struct**, std::uint32_t* puMinor, qngss_buffer_desc*,
                         qngss_buffer_desc*, int*, std::uint32_t*) override {
        return none(puMinor);
    }
    // Ending a state succeeds even without a real shim, so cleanup code can run unconditionally,
    // and the pointer is cleared so it is not used again.
    std::uint32_t term(security_struct** ppState, std::uint32_t, std::uint32_t* puMinor) override {
        if (puMinor)
            *puMinor = 0;
        if (ppState)
            *ppState = nullptr;
        return 0;
    }

private:
    // Shared refusal: the minor code is zeroed so callers don't report a leftover value, and other
    // outputs stay untouched, so check the result before reading them.
    static std::uint32_t none(std::uint32_t* puMinor) {
        if (puMinor)
            *puMinor = 0;
        return kShimInvalidParameter;
    }
};

}  // namespace

ServiceSlot<std::shared_ptr<SecurityShim>>& securityShimService() {
    // A function-local static is built on first use, which is thread-safe and lets other static
    // initialisers call this without depending on initialisation order.
    static ServiceSlot<std::shared_ptr<SecurityShim>> s_slot(std::make_shared<AbsentShim>());
    return s_slot;
}

// Returns an owning pointer, so a caller that keeps it can finish with the same shim even if
// another is installed meanwhile.
std::shared_ptr<SecurityShim> securityShim() {
    return securityShimService().current();
}

std::shared_ptr<SecurityShim> setSecurityShim(std::shared_ptr<SecurityShim> shim) {
    return securityShimService().exchange(std::move(shim));
}

// Pass the shim that produced the buffer, not whichever is current, as the two may differ after a
// swap.
Status releaseShimOutput(const quendralConnection& con, SecurityShim& shim,
                         qngss_buffer_desc& out) {
    std::uint32_t uMinor = 0;
    const std::uint32_t uMajor = shim.releaseBuffer(&uMinor, &out);
    if (uMajor != 0)
        return fail(con.makeSecurityError("do_gss_release_buffer", uMajor, uMinor));
    QSQL_DEBUG(&con, "do_gss_release_buffer SUCCESS");
    return ok();
}

Result<Bytes> takeShimOutput(const quendralConnection& con, SecurityShim& shim,
                             qngss_buffer_desc& out) {
    Bytes aby;
    // A null or zero-length buffer yields empty Bytes but still goes through the release below.
    if (out.value != nullptr && out.length > 0) {
        const auto* p = static_cast<const std::uint8_t*>(out.value);
        aby.assign(p, p + out.length);
    }
    // Release comes after the copy because it may free the memory p points into. If it fails, the
    // copied bytes are dropped and the caller gets the error alone.
    if (auto st = releaseShimOutput(con, shim, out); !st)
        return fail(st.error());
    return aby;
}

}  // namespace quendralsql
