/*
 * Runs the server side of a QN2 key exchange through the security library, with one context per
 * acceptor object. Client tokens go through accept() until a step reports completion; only then do
 * unwrap() and wrap() work on the context. A failed or completed exchange takes no further tokens.
 * The two message methods share the quality of protection: wrap() uses the value that the last
 * successful unwrap() stored.
 */
#include "testdb/Qn2Acceptor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gssp2qn2/qn2_mech.h"
#include "qngss/cfg_tree_codes.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_api.h"
#include "qngss/qngss_init.h"
#include "qngss/qngss_status.h"

namespace testdb {

namespace {

// The library refers to its mechanisms' entry points weakly, so a program linked against the
// static library gets only the mechanisms something else refers to: this server needs QN2.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

// DER contents of the QN2 mechanism OID 1.3.6.1.4.1.191.1.1012.1.1.9.
constexpr std::uint8_t kQn2OidDer[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F,
                                       0x01, 0x87, 0x74, 0x01, 0x01, 0x09};

// The casts match the argument type that %X expects, whatever integer type OM_uint32 is. snprintf
// cuts off a text that would not fit the buffer.
std::string statusText(const char* pszCall, OM_uint32 uMajor, OM_uint32 uMinor) {
    char sz[160];
    std::snprintf(sz, sizeof sz, "%s failed: major 0x%08X minor 0x%08X", pszCall,
                  static_cast<unsigned>(uMajor), static_cast<unsigned>(uMinor));
    return sz;
}

// The length is compared before the bytes, so memcmp never reads past a shorter OID.
bool isQn2(const qngss_OID pOid) {
    return pOid != nullptr && pOid->elements != nullptr && pOid->length == sizeof kQn2OidDer &&
           std::memcmp(pOid->elements, kQn2OidDer, sizeof kQn2OidDer) == 0;
}

// The token followed by the library trailer that names QN2.
std::expected<std::vector<std::uint8_t>, std::string> withQn2Trailer(
    std::span<const std::uint8_t> token) {
    OM_uint32 uMinor = 0;
    const qngss_OID_desc oid{sizeof kQn2OidDer, const_cast<std::uint8_t*>(kQn2OidDer)};
    int nIndex = -1;
    if (gssp_oid_to_mechindex(&uMinor, &oid, &nIndex) != QNGSS_S_COMPLETE || nIndex < 0) {
        return std::unexpected("QN2 is not configured in the security library");
    }
    // Allocated with malloc because the same pointer field is handed to std::free below. An empty
    // token still asks for one byte: malloc(0) may return null, which would be mistaken for
    // running out of memory.
    qngss_buffer_desc buffer{0, std::malloc(token.empty() ? 1 : token.size())};
    if (buffer.value == nullptr) {
        return std::unexpected("out of memory");
    }
    if (!token.empty()) {
        std::memcpy(buffer.value, token.data(), token.size());
    }
    buffer.length = token.size();
    const OM_uint32 uMajor = gssp_add_trailer(&uMinor, &buffer, nIndex);
    std::vector<std::uint8_t> out;
    if (uMajor == QNGSS_S_COMPLETE) {
        // Pointer and length are read back from the descriptor after the call, not taken from the
        // token, and the bytes are copied before the buffer is freed.
        const auto* p = static_cast<const std::uint8_t*>(buffer.value);
        out.assign(p, p + buffer.length);
    }
    std::free(buffer.value);
    if (uMajor != QNGSS_S_COMPLETE) {
        return std::unexpected(statusText("gssp_add_trailer", uMajor, uMinor));
    }
    return out;
}

}  // namespace

// The mutex makes concurrent first sessions wait for a single configuration. bReady is set only on
// success, so a later call tries again after a failure.
std::expected<void, std::string> ensureSecurityLibrary() {
    static std::mutex mutex;
    static bool bReady = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (bReady) {
        return {};
    }
    OM_uint32 uMinor = 0;
    qngss_buffer_desc info{0, nullptr};
    const OM_uint32 uMajor = qngss_configure(&uMinor, QNGSS_CLIENT, nullptr, &info);
    if (info.value != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_buffer(&uIgnored, &info);
    }
    // A library that was already configured elsewhere in the process reports an error with this
    // minor code, which counts as success here.
    if (uMajor != QNGSS_S_COMPLETE && uMinor != qngss_codes::kAlreadyConfigured) {
        return std::unexpected(statusText("qngss_configure", uMajor, uMinor));
    }
    bReady = true;
    return {};
}

Qn2Acceptor::~Qn2Acceptor() {
    deleteContext();
}

// Can be called repeatedly: the pointer is null afterwards, so the destructor does nothing more
// after a failed exchange has already deleted its context.
void Qn2Acceptor::deleteContext() {
    if (m_pContext != nullptr) {
        OM_uint32 uMinor = 0;
        qngss_delete_sec_context(&uMinor, &m_pContext, nullptr);
        m_pContext = nullptr;
    }
}

// Takes one client token per call and returns the answer to send back. Failures from here on,
// including one of the library's setup, set m_bFailed, so a session cannot retry on the same
// object.
std::expected<SecurityAcceptor::Step, std::string> Qn2Acceptor::accept(
    std::span<const std::uint8_t> token) {
    if (m_bFailed) {
        return std::unexpected("the QN2 key exchange already failed on this session");
    }
    if (m_bComplete) {
        return std::unexpected("the QN2 key exchange is already complete");
    }
    if (auto ready = ensureSecurityLibrary(); !ready) {
        m_bFailed = true;
        return std::unexpected(ready.error());
    }
    // Has to be noted before the library call, which fills in m_pContext; the trailer and the
    // mechanism check both depend on it.
    const bool bFirst = m_pContext == nullptr;
    // A bare first token gets the trailer the library's acceptor expects.
    std::vector<std::uint8_t> trailed;
    if (bFirst && m_tokens == Tokens::Bare) {
        auto t = withQn2Trailer(token);
        if (!t) {
            m_bFailed = true;
            return std::unexpected(t.error());
        }
        trailed = std::move(*t);
        // The span now points into trailed, which is declared outside the block so that it lives
        // until the library has read the token.
        token = trailed;
    }
    qngss_buffer_desc input = viewBuffer<qngss_buffer_desc>(token);
    qngss_buffer_desc output{0, nullptr};
    qngss_OID pMech = nullptr;
    OM_uint32 uMinor = 0;
    OM_uint32 uFlags = 0;
    OM_uint32 uTime = 0;
    const OM_uint32 uMajor =
        qngss_accept_sec_context(&uMinor, &m_pContext, nullptr, &input, nullptr, nullptr, &pMech,
                                 &output, &uFlags, &uTime, nullptr);
    // Taken before the status is looked at, so the output also goes through takeBuffer with its
    // release function when the call failed.
    std::vector<std::uint8_t> answer = takeBuffer(output, false, qngss_release_buffer);
    if (QNGSS_ERROR(uMajor)) {
        m_bFailed = true;
        deleteContext();
        recordFailure(uMajor, uMinor);
        return std::unexpected(statusText("qngss_accept_sec_context", uMajor, uMinor));
    }
    if (bFirst && !isQn2(pMech)) {
        // The trailer named another mechanism: this server speaks QN2 only.
        m_bFailed = true;
        deleteContext();
        return std::unexpected("the logon token is not for the QN2 mechanism");
    }
    Step step;
    step.m_abyToken = std::move(answer);
    // Any status that is neither an error nor complete leaves this false: the client must send
    // another token, and the context is kept for it.
    step.m_bComplete = uMajor == QNGSS_S_COMPLETE;
    m_bComplete = step.m_bComplete;
    return step;
}

// A failure here returns a reason but leaves the context and m_bFailed as they are, unlike a
// failure in accept().
std::expected<std::vector<std::uint8_t>, std::string> Qn2Acceptor::unwrap(
    std::span<const std::uint8_t> token) {
    if (!m_bComplete || m_pContext == nullptr) {
        return std::unexpected("no completed QN2 context");
    }
    qngss_buffer_desc input = viewBuffer<qngss_buffer_desc>(token);
    qngss_buffer_desc output{0, nullptr};
    int nConf = 0;
    qngss_qop_t uQop = 0;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = qngss_unwrap(&uMinor, m_pContext, &input, &output, &nConf, &uQop);
    std::vector<std::uint8_t> clear = takeBuffer(output, true, qngss_release_buffer);
    if (uMajor != QNGSS_S_COMPLETE) {
        return std::unexpected(statusText("qngss_unwrap", uMajor, uMinor));
    }
    // Stored only after success, so a message that could not be unwrapped does not change how
    // later answers are wrapped.
    m_uQop = uQop;
    return clear;
}

std::expected<std::vector<std::uint8_t>, std::string> Qn2Acceptor::wrap(
    std::span<const std::uint8_t> clear, bool bConfidential) {
    if (!m_bComplete || m_pContext == nullptr) {
        return std::unexpected("no completed QN2 context");
    }
    qngss_buffer_desc input = viewBuffer<qngss_buffer_desc>(clear);
    qngss_buffer_desc output{0, nullptr};
    int nConf = 0;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor =
        qngss_wrap(&uMinor, m_pContext, bConfidential ? 1 : 0, m_uQop, &input, &nConf, &output);
    std::vector<std::uint8_t> token = takeBuffer(output, false, qngss_release_buffer);
    if (uMajor != QNGSS_S_COMPLETE) {
        return std::unexpected(statusText("qngss_wrap", uMajor, uMinor));
    }
    return token;
}

// Each call of the returned function makes a new acceptor, so exchange state and context are not
// shared between sessions.
AcceptorFactory qn2AcceptorFactory() {
    return [] { return std::make_unique<Qn2Acceptor>(); };
}

}  // namespace testdb
