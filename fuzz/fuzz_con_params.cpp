// Connection-parameter text from a host: the strict JSON decoder, the checks,
// the masking of secrets for log lines, and reading an error code back out of
// any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sText(reinterpret_cast<const char*>(data), size);
    auto params = ParseConParams(sText);
    if (params) {
        // What a successful parse promises.
        if (params->M_uDbsPort == params->M_uHTTPSPort)
            std::abort();
        if (params->m_nSSLModeLevel < 1 || params->m_nSSLModeLevel > 6)
            std::abort();
        if (params->m_uTLSVersion < 0x0301 || params->m_uTLSVersion > 0x0304)
            std::abort();
        if (!validFieldDelimiter(params->M_sFieldQuote) ||
            !validFieldDelimiter(params->M_sFieldSeparator))
            std::abort();
        if (params->M_sFieldQuote == params->M_sFieldSeparator)
            std::abort();
        // Delegated parameters always parse again, and every parameter encoded parses back
        // to the same record (what a host's connection hands its pool).
        if (!ParseConParams(encodeConParamsJSON(params->getDelegatedConParams())))
            std::abort();
        auto again = ParseConParams(encodeConParams(*params).view());
        if (!again || !(*again == *params))
            std::abort();
        (void)params->String();
    } else {
        (void)getErrorCode(params.error());
    }
    (void)maskConParamsJSON(sText);
    (void)getErrorCode(sText);
    return 0;
}
