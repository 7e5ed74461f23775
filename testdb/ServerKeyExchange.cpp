/*
 * Runs the server's half of a Diffie-Hellman agreement on top of the security library and then
 * protects messages with the resulting keys. The calls have a fixed order: start() picks the group
 * and makes the key pair, keyFromClient() takes the peer's key once, and wrap() and unwrap()
 * refuse to work before that. All steps share one library context, m_pCore, which this object owns
 * and destroys.
 */
#include "testdb/ServerKeyExchange.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/cipher_suite.h"
#include "qngss/gsspapi.h"

namespace testdb {

namespace {

std::string failure(const char* pszStep, OM_uint32 uMajor, OM_uint32 uMinor) {
    char sz[160];
    std::snprintf(sz, sizeof sz, "%s failed: major 0x%08X minor 0x%08X", pszStep,
                  static_cast<unsigned>(uMajor), static_cast<unsigned>(uMinor));
    return sz;
}

// Copies a library buffer into a vector and releases it, so callers have nothing to free. unwrap()
// asks for a wipe because its buffer holds clear text; wrap() does not, as its buffer holds the
// token.
std::vector<std::uint8_t> take(qngss_buffer_desc& b, bool bWipe) {
    std::vector<std::uint8_t> out;
    if (b.value != nullptr && b.length != 0) {
        const auto* p = static_cast<const std::uint8_t*>(b.value);
        out.assign(p, p + b.length);
    }
    qn2::EmptyBuffer(&b, bWipe);
    return out;
}

}  // namespace

ServerKeyExchange::~ServerKeyExchange() {
    if (m_pCore != nullptr) {
        OM_uint32 uIgnored = 0;
        qn2::DestroyContext(m_pCore, &uIgnored);
    }
}

// The group comes first because the key pair is built from P and G, and the public key is read
// last. A start that fails after the context was made leaves it in place, so a second start on the
// same object is refused.
std::expected<void, std::string> ServerKeyExchange::start(const char* pszMechName,
                                                          std::uint32_t uCapabilities,
                                                          std::span<const std::uint8_t> suites) {
    if (m_pCore != nullptr) {
        return std::unexpected("the key exchange already started");
    }
    m_pCore = qn2::NewContext();
    if (m_pCore == nullptr) {
        return std::unexpected("out of memory");
    }
    OM_uint32 uMinor = 0;
    qngss_OID pOid = nullptr;
    OM_uint32 uMajor = gssp_mechstr_to_oid(&uMinor, pszMechName, &pOid);
    if (uMajor != QNGSS_S_COMPLETE || pOid == nullptr) {
        return std::unexpected(failure("mechanism lookup", uMajor, uMinor));
    }
    m_pCore->peerCapabilities = uCapabilities;
    uMajor = qn2::GetGroup(uCapabilities, pOid, &m_abyP, &m_abyG, &uMinor);
    if (uMajor != QNGSS_S_COMPLETE || m_abyP.empty()) {
        return std::unexpected(failure("Diffie-Hellman group", uMajor, uMinor));
    }
    uMajor = qn2::QN2_INT_BuildSecCtx(nullptr, nullptr, 1, 0, m_abyP, m_abyG, 0, m_pCore, &uMinor);
    if (uMajor != QNGSS_S_COMPLETE) {
        return std::unexpected(failure("Diffie-Hellman key pair", uMajor, uMinor));
    }
    m_pCore->pMechOid = pOid;
    m_pCore->cbPKeySize = static_cast<std::uint32_t>(m_abyP.size());
    if ((uCapabilities & QN2_CAP_QOP_PARCEL) != 0) {
        // The library's structure takes a pointer to non-const, hence the cast.
        gssp_cipher_suites offered{static_cast<unsigned int>(suites.size()),
                                   const_cast<std::uint8_t*>(suites.data())};
        gssp_qop_parcel parcel{0, nullptr};
        OM_uint32 uCount = 0;
        AlgQOPEx* pQops = nullptr;
        uMajor = gssp_calculate_qops(&uMinor, pOid, &offered, &parcel, &uCount, &pQops);
        // Both outputs are released by hand on this path, since nothing has taken them over yet.
        if (uMajor != QNGSS_S_COMPLETE || uCount != kQn2QopSlots || pQops == nullptr) {
            std::free(pQops);
            gssp_release_qop_parcel(&parcel);
            return std::unexpected(failure("QOP choice", uMajor, uMinor));
        }
        // The context takes over the QOP array, so it is not freed here; the parcel is copied and
        // released.
        m_pCore->pAlgQopEx = pQops;
        m_pCore->algQopCount = uCount;
        m_abyQopParcel.assign(parcel.qopparcel, parcel.qopparcel + parcel.length);
        gssp_release_qop_parcel(&parcel);
    } else {
        m_pCore->pLegacyAlgQop = static_cast<AlgQOP*>(std::malloc(sizeof(AlgQOP)));
        if (m_pCore->pLegacyAlgQop == nullptr) {
            return std::unexpected("out of memory");
        }
        *m_pCore->pLegacyAlgQop =
            AlgQOP{1, ALG_CIPHER_AES, ALG_DIGEST_SHA1, 128, ALG_MODE_OFB, ALG_PADDING_PKCS5, 0, 0};
    }
    if ((uCapabilities & QN2_CAP_SEQUENCED) != 0) {
        m_pCore->mySeqNum = 1;
        m_pCore->peerSeqNum = 1;
    }
    // The buffer has the length of the prime, 256 bytes for a 2048-bit group, and uLength tells
    // the library so.
    m_abyPublic.assign(m_abyP.size(), 0);
    std::uint32_t uLength = static_cast<std::uint32_t>(m_abyPublic.size());
    if (AlgDH_GetDHKey(m_pCore->pAlgDHCtx, ALG_DH_PUBLIC, m_abyPublic.data(), &uLength, &uMinor) !=
        1) {
        return std::unexpected(failure("own public key", QNGSS_S_FAILURE, uMinor));
    }
    return {};
}

std::expected<void, std::string> ServerKeyExchange::keyFromClient(
    std::span<const std::uint8_t> key) {
    // The key is accepted once; a second one would replace the keys of a context already in use.
    if (m_pCore == nullptr || m_bKeyed) {
        return std::unexpected("the client's key is not expected now");
    }
    // A key of another length is refused before the library sees it, so a key sent without its
    // leading zero bytes does not pass.
    if (key.size() != m_abyP.size()) {
        return std::unexpected("the client's public key is " + std::to_string(key.size()) +
                               " bytes, the prime " + std::to_string(m_abyP.size()));
    }
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = qn2::KeyFromPeer(m_pCore, key, &uMinor);
    if (uMajor != QNGSS_S_COMPLETE) {
        return std::unexpected(failure("key agreement", uMajor, uMinor));
    }
    m_pCore->fProtReady = 1;
    m_bKeyed = true;
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ServerKeyExchange::unwrap(
    std::span<const std::uint8_t> token) {
    if (!m_bKeyed) {
        return std::unexpected("no keyed context");
    }
    qngss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    qngss_buffer_desc out{0, nullptr};
    int nConf = 0;
    qngss_qop_t uQop = 0;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = QN2_unwrap(&uMinor, m_pCore, &in, &out, &nConf, &uQop);
    // Taken before the status is checked, so that the buffer is released on failure too.
    std::vector<std::uint8_t> clear = take(out, true);
    // Looks at the error bits alone, so a status with just supplementary information passes;
    // wrap() below insists on plain completion.
    if (QNGSS_ERROR(uMajor)) {
        return std::unexpected(failure("unwrap", uMajor, uMinor));
    }
    // Remembered for wrap(), which answers with the same QOP; it stays 0 until a message was
    // unwrapped.
    m_uQop = uQop;
    return clear;
}

std::expected<std::vector<std::uint8_t>, std::string> ServerKeyExchange::wrap(
    std::span<const std::uint8_t> clear, bool bConfidential) {
    if (!m_bKeyed) {
        return std::unexpected("no keyed context");
    }
    // Gives the library a non-null pointer for an empty message, as data() of an empty span may be
    // null.
    static std::uint8_t none = 0;
    qngss_buffer_desc in{clear.size(),
                         clear.empty() ? &none : const_cast<std::uint8_t*>(clear.data())};
    qngss_buffer_desc out{0, nullptr};
    int nConf = 0;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor =
        QN2_wrap(&uMinor, m_pCore, bConfidential ? 1 : 0, m_uQop, &in, &nConf, &out);
    std::vector<std::uint8_t> token = take(out, false);
    if (uMajor != QNGSS_S_COMPLETE) {
        return std::unexpected(failure("wrap", uMajor, uMinor));
    }
    return token;
}

}  // namespace testdb
