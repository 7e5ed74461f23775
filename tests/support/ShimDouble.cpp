#include "ShimDouble.h"

#include <cstdlib>
#include <cstring>

namespace testshim {

namespace {
// Any non-null address serves as the session's state.
security_struct* fakeState() {
    static int s_nState = 0;
    return reinterpret_cast<security_struct*>(&s_nState);
}
constexpr std::uint8_t kPrefix[] = {'W', 'R', 'A', 'P'};
}  // namespace

Bytes ShimDouble::protect(const Bytes& clear) {
    Bytes token(std::begin(kPrefix), std::end(kPrefix));
    for (std::uint8_t b : clear)
        token.push_back(b ^ 0x5A);
    return token;
}

Bytes ShimDouble::unprotect(const Bytes& token) {
    Bytes clear;
    for (std::size_t i = sizeof kPrefix; i < token.size(); ++i)
        clear.push_back(token[i] ^ 0x5A);
    return clear;
}

void ShimDouble::giveOut(const Bytes& aby, qngss_buffer_desc* pOut) {
    pOut->length = aby.size();
    pOut->value = std::malloc(aby.size() ? aby.size() : 1);
    if (!aby.empty())
        std::memcpy(pOut->value, aby.data(), aby.size());
    ++m_nOutstandingBuffers;
}

std::uint32_t ShimDouble::inquireVersion(std::uint32_t, std::uint32_t* puMinor, qngss_version_desc*,
                                         qngss_buffer_desc*) {
    *puMinor = 0;
    return 0;
}

std::uint32_t ShimDouble::releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) {
    std::lock_guard lock(m_mutex);
    *puMinor = 0;
    if (pBuffer->value) {
        std::free(pBuffer->value);
        --m_nOutstandingBuffers;
    }
    pBuffer->value = nullptr;
    pBuffer->length = 0;
    ++m_nReleases;
    return 0;
}

std::uint32_t ShimDouble::appendCommonMechsList(security_struct** ppState, std::uint32_t,
                                                std::uint32_t* puMinor,
                                                const std::uint8_t* pParcel) {
    std::lock_guard lock(m_mutex);
    *puMinor = m_uMinor;
    if (!ppState || !pParcel)
        return quendralsql::kShimInvalidParameter;
    if (!*ppState)
        *ppState = fakeState();
    const std::size_t uLength = (std::size_t{pParcel[2]} << 8) | pParcel[3];
    m_aAppendedParcels.emplace_back(pParcel, pParcel + uLength);
    return m_uAppendStatus;
}

std::uint32_t ShimDouble::getAvailableMechs(security_struct**, std::uint32_t, std::uint32_t*,
                                            std::uint8_t**, std::uint32_t*, std::uint32_t) {
    return quendralsql::kShimInvalidParameter;
}
std::uint32_t ShimDouble::setUserMechInfo(security_struct**, std::uint32_t, std::uint32_t*,
                                          const char*, const std::uint8_t*, std::uint32_t) {
    return 0;
}
std::uint32_t ShimDouble::setMechCharSet(security_struct**, std::uint32_t*, std::uint8_t) {
    return 0;
}
std::uint32_t ShimDouble::setGtwNegoMechLevel(security_struct**, std::uint32_t) {
    return 0;
}
std::uint32_t ShimDouble::init(security_struct**, std::uint32_t, std::uint32_t*, std::uint32_t*,
                               const char*, std::uint32_t, const char*, std::uint32_t,
                               const char*) {
    return 0;
}
std::uint32_t ShimDouble::genCredFromLogon(security_struct**) {
    return 0;
}
std::uint32_t ShimDouble::call(security_struct**, std::uint32_t, std::uint32_t*, qngss_buffer_desc*,
                               qngss_buffer_desc*) {
    return 0;
}
std::uint32_t ShimDouble::getActualMechName(security_struct**, std::uint32_t, std::uint32_t*,
                                            qngss_buffer_desc*) {
    return quendralsql::kShimInvalidParameter;
}

std::uint32_t ShimDouble::wrap(security_struct**, std::uint32_t* puMinor, int nConf,
                               std::uint32_t uQOP, qngss_buffer_desc* pInput, int* pnConfApplied,
                               qngss_buffer_desc* pOutput) {
    std::lock_guard lock(m_mutex);
    *puMinor = m_uMinor;
    m_anWrapConfidentiality.push_back(nConf);
    m_auWrapQOP.push_back(uQOP);
    if (m_uWrapStatus != 0)
        return m_uWrapStatus;
    const auto* p = static_cast<const std::uint8_t*>(pInput->value);
    giveOut(protect(Bytes(p, p + pInput->length)), pOutput);
    *pnConfApplied = nConf;
    return 0;
}

std::uint32_t ShimDouble::unwrap(security_struct**, std::uint32_t* puMinor,
                                 qngss_buffer_desc* pInput, qngss_buffer_desc* pOutput,
                                 int* pnConfApplied, std::uint32_t* puQOP) {
    std::lock_guard lock(m_mutex);
    *puMinor = m_uMinor;
    if (m_uUnwrapStatus != 0)
        return m_uUnwrapStatus;
    const auto* p = static_cast<const std::uint8_t*>(pInput->value);
    giveOut(unprotect(Bytes(p, p + pInput->length)), pOutput);
    *pnConfApplied = 1;
    *puQOP = 0;
    return 0;
}

std::uint32_t ShimDouble::term(security_struct** ppState, std::uint32_t, std::uint32_t* puMinor) {
    *puMinor = 0;
    *ppState = nullptr;
    return 0;
}

}  // namespace testshim
