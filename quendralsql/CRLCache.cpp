#include "quendralsql/CRLCache.h"

#include <mutex>
#include <string>
#include <vector>

#include "quendralsql/HttpClient.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

// ---- cache ----------------------------------------------------------------------------

void crlCache::deleteExpiredEntries() {
    const auto now = std::chrono::system_clock::now();
    std::unique_lock lock(m_mutex);
    std::erase_if(m_entries, [&](const auto& kv) { return kv.second.m_timeExpire < now; });
}

RevocationList crlCache::readCache(const std::string& sURL) {
    deleteExpiredEntries();
    std::shared_lock lock(m_mutex);
    auto it = m_entries.find(sURL);
    return it == m_entries.end() ? nullptr : it->second.m_revocationList;
}

void crlCache::addToCache(const std::string& sURL, RevocationList revocationList,
                          std::chrono::system_clock::duration durTTL) {
    deleteExpiredEntries();
    std::unique_lock lock(m_mutex);
    m_entries[sURL] =
        crlCacheEntry{std::chrono::system_clock::now() + durTTL, std::move(revocationList)};
}

std::size_t crlCache::size() const {
    std::shared_lock lock(m_mutex);
    return m_entries.size();
}

crlCache& g_crlCache() {
    static crlCache s_cache;
    return s_cache;
}

namespace {

// Made when the library is loaded, like the driver's other process-wide maps.
const bool s_bCacheCreated = (g_crlCache(), true);

}  // namespace

Result<RevocationList> downloadRevocationList(const std::string& sURL,
                                              std::chrono::milliseconds timeout) {
    if (RevocationList cached = g_crlCache().readCache(sURL))
        return cached;

    HttpRequest request;
    request.m_sURL = sURL;
    request.m_aasHeaders = {{"Accept", "*/*"}};
    HttpClientOptions options;
    options.m_timeout = timeout;
    options.m_uMaxBodyBytes = kMaxRevocationResponseBytes;
    options.m_nMaxRedirects = 10;
    Result<HttpResponse> response = httpExchange(request, options);
    if (!response)
        return fail(response.error());
    if (response->m_nStatus != kHttpStatusOK)
        return fail(Error(formatText("Failed to download CRL: %v", response->m_sStatusText)));

    const auto& abyBody = response->m_abyBody;
    const unsigned char* p = abyBody.data();
    RevocationList crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(abyBody.size())),
                       X509CrlDeleter{});
    if (!crl || p != abyBody.data() + abyBody.size())
        return fail(Error("x509: malformed certificate revocation list"));
    g_crlCache().addToCache(sURL, crl, kCRLCacheTTL);
    return crl;
}

}  // namespace quendralsql
