/*
 * Stands in for the security shim by combining preset results with a record of the arguments it
 * gets. A test sets statuses and steps first, lets the driver call in, then reads the recorded
 * fields. Wrapping and unwrapping go through the static protect() and unprotect(), which the
 * scripted servers also use, so both ends agree on the bytes. Output buffers come from malloc and
 * go back through releaseBuffer(). The mutex covers wrap, unwrap, release and parcel appending,
 * but not the logon calls, term or a test's direct reads of the fields, so read those once the
 * driver is quiet.
 */
#include "support/ShimDouble.h"

#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {
// Any non-null address serves as the session's state.
security_struct* fakeState() {
    static int s_nState = 0;
    return reinterpret_cast<security_struct*>(&s_nState);
}
constexpr std::uint8_t kPrefix[] = {'W', 'R', 'A', 'P'};
}  // namespace

// A single byte 0x01 becomes 57 52 41 50 5B: the four prefix bytes, then 0x01 XOR 0x5A.
Bytes ShimDouble::protect(const Bytes& clear) {
    Bytes token(std::begin(kPrefix), std::end(kPrefix));
    for (std::uint8_t b : clear)
        token.push_back(b ^ 0x5A);
    return token;
}

Bytes ShimDouble::unprotect(const Bytes& token) {
    Bytes clear;
    // The first four bytes are skipped without being compared to the prefix, and a token of four
    // bytes or fewer gives an empty result. To make unwrapping fail, a test sets m_uUnwrapStatus.
    for (std::size_t i = sizeof kPrefix; i < token.size(); ++i)
        clear.push_back(token[i] ^ 0x5A);
    return clear;
}

void ShimDouble::giveOut(const Bytes& aby, qngss_buffer_desc* pOut) {
    pOut->length = aby.size();
    // Asks for at least one byte because malloc(0) may return null, and releaseBuffer() counts a
    // buffer as returned only when its value is non-null. Callers hold m_mutex, which protects the
    // counter.
    pOut->value = std::malloc(aby.size() ? aby.size() : 1);
    if (!aby.empty())
        std::memcpy(pOut->value, aby.data(), aby.size());
    ++m_nOutstandingBuffers;
}

std::uint32_t ShimDouble::inquireVersion(std::uint32_t, std::uint32_t* puMinor,
                                         qngss_version_desc* pVersion, qngss_buffer_desc* pInfo) {
    *puMinor = 0;
    // Without the logon script this reports success and leaves the version and info outputs
    // untouched.
    if (!m_bLogonScript)
        return 0;
    if (m_uVersionStatus != 0)
        return m_uVersionStatus;
    *pVersion = {17, 20, 0, 1};
    pInfo->length = 0;
    pInfo->value = nullptr;
    return 0;
}

std::uint32_t ShimDouble::releaseBuffer(std::uint32_t* puMinor, qngss_buffer_desc* pBuffer) {
    std::lock_guard lock(m_mutex);
    *puMinor = 0;
    // Releasing an empty descriptor is allowed: it adds to m_nReleases but leaves the outstanding
    // count alone. Clearing the value below makes a second release of the same descriptor
    // harmless.
    if (pBuffer->value) {
        std::free(pBuffer->value);
        --m_nOutstandingBuffers;
    }
    pBuffer->value = nullptr;
    pBuffer->length = 0;
    ++m_nReleases;
    if (m_nFailingReleases > 0) {
        --m_nFailingReleases;
        return 0xD0000;
    }
    return 0;
}

std::uint32_t ShimDouble::appendCommonMechsList(security_struct** ppState, std::uint32_t,
                                                std::uint32_t* puMinor,
                                                const std::uint8_t* pParcel) {
    std::lock_guard lock(m_mutex);
    *puMinor = m_uMinor;
    if (!ppState || !pParcel)
        return quendralsql::kShimInvalidParameter;
    // The first append creates the state; later ones keep the pointer they are given.
    if (!*ppState)
        *ppState = fakeState();
    // Bytes 2-3 hold the parcel's length, high byte first and including its own four-byte header.
    // For 00 0F, 15 bytes are copied: the header and an 11-byte body. The parcel is recorded even
    // when m_uAppendStatus makes the call fail.
    const std::size_t uLength = (std::size_t{pParcel[2]} << 8) | pParcel[3];
    m_aAppendedParcels.emplace_back(pParcel, pParcel + uLength);
    return m_uAppendStatus;
}

std::uint32_t ShimDouble::getAvailableMechs(security_struct**, std::uint32_t,
                                            std::uint32_t* puMinor, std::uint8_t** ppList,
                                            std::uint32_t* puLength, std::uint32_t uItem) {
    if (!m_bLogonScript)
        return quendralsql::kShimInvalidParameter;
    *puMinor = 0;
    // The list is one entry of uItem bytes, zero after the ten copied below, so uItem must be at
    // least 10. The double keeps no pointer to it.
    auto* p = static_cast<std::uint8_t*>(std::calloc(1, uItem));
    std::memcpy(p, "QN2     DY", 10);
    *ppList = p;
    *puLength = uItem;
    return 0;
}

std::uint32_t ShimDouble::setUserMechInfo(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                                          const char* pMech, const std::uint8_t* pData,
                                          std::uint32_t uLength) {
    *puMinor = 0;
    // Reads exactly eight characters and needs no terminator, so a shorter name is recorded with
    // its padding.
    m_sMechName = pMech ? std::string(pMech, 8) : "";
    m_sLogonData = pData ? std::string(reinterpret_cast<const char*>(pData), uLength) : "";
    return 0;
}

std::uint32_t ShimDouble::setMechCharSet(security_struct**, std::uint32_t* puMinor,
                                         std::uint8_t uCode) {
    *puMinor = 0;
    m_nCharset = uCode;
    return 0;
}

std::uint32_t ShimDouble::setGtwNegoMechLevel(security_struct**, std::uint32_t) {
    return 0;
}

std::uint32_t ShimDouble::init(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                               std::uint32_t*, const char* pszHost, std::uint32_t uUserLength,
                               const char* pszUser, std::uint32_t uPasswordLength,
                               const char* pszPassword) {
    *puMinor = 0;
    ++m_nInitCalls;
    m_sInitHost = pszHost ? pszHost : "";
    // User and password are taken by their lengths and need no terminator, whereas the host is
    // read up to its zero byte.
    m_sInitUser = pszUser ? std::string(pszUser, uUserLength) : "";
    m_sInitPassword = pszPassword ? std::string(pszPassword, uPasswordLength) : "";
    return m_uInitStatus;
}

std::uint32_t ShimDouble::genCredFromLogon(security_struct**) {
    return m_uGenCred;
}

std::uint32_t ShimDouble::call(security_struct**, std::uint32_t, std::uint32_t* puMinor,
                               qngss_buffer_desc* pIn, qngss_buffer_desc* pOut) {
    if (!m_bLogonScript)
        return 0;
    *puMinor = 0;
    // Only a null pointer with length zero counts as no token; a non-null pointer with length zero
    // is recorded as an empty token.
    if (pIn->value == nullptr && pIn->length == 0) {
        m_aInputs.emplace_back(std::nullopt);
    } else {
        const auto* p = static_cast<const std::uint8_t*>(pIn->value);
        m_aInputs.emplace_back(Bytes(p, p + pIn->length));
    }
    // The input just recorded selects the step of the same index. With two steps, a third call
    // gets i = 2 and fails, yet its input stays in m_aInputs for the test to see.
    const std::size_t i = m_aInputs.size() - 1;
    if (i >= m_aSteps.size())
        return 0xD0000;
    const Step& step = m_aSteps[i];
    // A failing step returns before the output is written, so its token is not handed out.
    if (step.uStatus > 1)
        return step.uStatus;
    pOut->length = step.token.size();
    // The extra byte keeps the pointer non-null for an empty token; the length above still gives
    // the true size.
    pOut->value = std::malloc(step.token.size() + 1);
    if (!step.token.empty())
        std::memcpy(pOut->value, step.token.data(), step.token.size());
    return step.uStatus;
}

std::uint32_t ShimDouble::getActualMechName(security_struct**, std::uint32_t,
                                            std::uint32_t* puMinor, qngss_buffer_desc* pName) {
    if (!m_bLogonScript)
        return quendralsql::kShimInvalidParameter;
    *puMinor = 0;
    // The name has no terminator, so it must be read by its length.
    pName->length = 3;
    pName->value = std::malloc(3);
    std::memcpy(pName->value, "QN2", 3);
    return 0;
}

std::uint32_t ShimDouble::wrap(security_struct**, std::uint32_t* puMinor, int nConf,
                               std::uint32_t uQOP, qngss_buffer_desc* pInput, int* pnConfApplied,
                               qngss_buffer_desc* pOutput) {
    std::lock_guard lock(m_mutex);
    *puMinor = m_uMinor;
    // Recorded before the status check, so refused calls appear in these lists too.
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
    // The results below are fixed at confidentiality 1 and QOP 0, whatever values wrap() was
    // given. On failure none of these outputs is written.
    giveOut(unprotect(Bytes(p, p + pInput->length)), pOutput);
    *pnConfApplied = 1;
    *puQOP = 0;
    return 0;
}

std::uint32_t ShimDouble::term(security_struct** ppState, std::uint32_t, std::uint32_t* puMinor) {
    ++m_nTerms;
    // A failed release is counted but leaves *ppState in place, so the caller still holds its
    // state. On success the pointer is cleared and nothing is freed, as the state is just the
    // address of a static.
    if (m_uTermStatus != 0) {
        *puMinor = 7;
        return m_uTermStatus;
    }
    *puMinor = 0;
    *ppState = nullptr;
    return 0;
}

}  // namespace testsupport
