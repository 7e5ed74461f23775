#include "quendralsql/CRLCache.h"

#include <openssl/err.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quendralsql/HttpClient.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

namespace {

using SystemClock = std::chrono::system_clock;

// Entries taken out of the map under the lock and released after it: a large
// parsed CRL takes a while to free.
using Released = std::vector<RevocationList>;

std::size_t derSize(X509_CRL* pCRL) {
    const int n = i2d_X509_CRL(pCRL, nullptr);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// When a downloaded CRL leaves the cache: kCRLCacheTTL from now, or its
// nextUpdate when that comes first; none when it is not to be kept.
std::optional<SystemClock::duration> timeToLive(X509_CRL* pCRL) {
    const ASN1_TIME* pNext = X509_CRL_get0_nextUpdate(pCRL);
    if (pNext == nullptr)
        return std::nullopt;
    int nDays = 0;
    int nSeconds = 0;
    // From now to the nextUpdate.
    if (ASN1_TIME_diff(&nDays, &nSeconds, nullptr, pNext) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    const auto untilNext = std::chrono::seconds(std::int64_t{nDays} * 86400 + nSeconds);
    if (untilNext <= std::chrono::seconds(0))
        return std::nullopt;
    return std::min<SystemClock::duration>(kCRLCacheTTL, untilNext);
}

}  // namespace

// ---- cache ----------------------------------------------------------------------------

void crlCache::deleteExpiredEntries() {
    const auto now = SystemClock::now();
    Released released;
    std::unique_lock lock(m_mutex);
    std::erase_if(m_entries, [&](auto& kv) {
        if (!(kv.second.m_timeExpire < now))
            return false;
        m_uBytes -= kv.second.m_uBytes;
        released.push_back(std::move(kv.second.m_revocationList));
        return true;
    });
    lock.unlock();
}

RevocationList crlCache::readCache(const std::string& sURL) {
    deleteExpiredEntries();
    std::shared_lock lock(m_mutex);
    auto it = m_entries.find(sURL);
    return it == m_entries.end() ? nullptr : it->second.m_revocationList;
}

void crlCache::addToCache(const std::string& sURL, RevocationList revocationList,
                          SystemClock::duration durTTL) {
    deleteExpiredEntries();
    const std::size_t uBytes = derSize(revocationList.get());
    if (durTTL <= SystemClock::duration::zero() || uBytes > kCRLCacheMaxBytes)
        return;
    const auto now = SystemClock::now();
    Released released;
    std::unique_lock lock(m_mutex);
    if (auto it = m_entries.find(sURL); it != m_entries.end()) {
        m_uBytes -= it->second.m_uBytes;
        released.push_back(std::move(it->second.m_revocationList));
        m_entries.erase(it);
    }
    while (!m_entries.empty() &&
           (m_entries.size() >= kCRLCacheMaxEntries || m_uBytes + uBytes > kCRLCacheMaxBytes)) {
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](auto& a, auto& b) {
            return a.second.m_timeStored < b.second.m_timeStored;
        });
        m_uBytes -= oldest->second.m_uBytes;
        released.push_back(std::move(oldest->second.m_revocationList));
        m_entries.erase(oldest);
    }
    m_entries[sURL] = crlCacheEntry{now + durTTL, now, uBytes, std::move(revocationList)};
    m_uBytes += uBytes;
    lock.unlock();
}

std::size_t crlCache::size() const {
    std::shared_lock lock(m_mutex);
    return m_entries.size();
}

std::size_t crlCache::bytes() const {
    std::shared_lock lock(m_mutex);
    return m_uBytes;
}

crlCache& g_crlCache() {
    static crlCache s_cache;
    return s_cache;
}

namespace {

// Made when the library is loaded, like the driver's other process-wide maps.
const bool s_bCacheCreated = (g_crlCache(), true);

}  // namespace

namespace {

// Fetches and parses the CRL at the URL, and stores it in the cache.
Result<RevocationList> fetchRevocationList(const std::string& sURL,
                                           std::chrono::milliseconds timeout) {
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
        return fail(Error(
            formatText("Get %q: Failed to download CRL: %v", sURL, response->m_sStatusText)));

    RevocationList crl;
    {
        // The body goes as soon as it is parsed: the two are not held longer than that.
        const platform::WipedBytes abyBody = std::move(response->m_abyBody);
        const unsigned char* p = abyBody.data();
        crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(abyBody.size())), X509CrlDeleter{});
        if (!crl || p != abyBody.data() + abyBody.size()) {
            ERR_clear_error();
            return fail(
                Error(formatText("Get %q: x509: malformed certificate revocation list", sURL)));
        }
    }
    // The first lookup puts the entries in order (under the CRL's own lock);
    // done now, while nothing else holds the CRL, every later use only reads.
    std::unique_ptr<ASN1_INTEGER, void (*)(ASN1_INTEGER*)> zero(ASN1_INTEGER_new(),
                                                                &ASN1_INTEGER_free);
    X509_REVOKED* pIgnored = nullptr;
    if (zero)
        X509_CRL_get0_by_serial(crl.get(), &pIgnored, zero.get());
    ERR_clear_error();
    if (auto ttl = timeToLive(crl.get()))
        g_crlCache().addToCache(sURL, crl, *ttl);
    return crl;
}

// One download of a URL at a time: the first connect that misses the cache
// fetches, the others that miss it meanwhile wait for its outcome.
struct PendingFetch {
    explicit PendingFetch(std::chrono::steady_clock::time_point tEnd) : m_tEnd(tEnd) {}
    const std::chrono::steady_clock::time_point m_tEnd;  // the fetching connect's deadline
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::optional<Result<RevocationList>> m_result;  // guarded by m_mutex
    // The fetch failed once its connect's time was up: a waiter with more time
    // left is not bound by that.
    bool m_bOutOfTime = false;  // guarded by m_mutex
};

class PendingFetches {
public:
    // The fetch of the URL under way, and whether the caller, whose deadline
    // is tEnd, is to make it.
    std::pair<std::shared_ptr<PendingFetch>, bool> join(const std::string& sURL,
                                                        std::chrono::steady_clock::time_point tEnd) {
        std::lock_guard lock(m_mutex);
        auto [it, bNew] = m_fetches.try_emplace(sURL);
        if (bNew)
            it->second = std::make_shared<PendingFetch>(tEnd);
        return {it->second, bNew};
    }
    // Hands the outcome to those waiting; a later miss fetches anew.
    void finish(const std::string& sURL, const std::shared_ptr<PendingFetch>& pFetch,
                Result<RevocationList> result) {
        {
            std::lock_guard lock(m_mutex);
            m_fetches.erase(sURL);
        }
        const bool bOutOfTime = !result && std::chrono::steady_clock::now() >= pFetch->m_tEnd;
        std::lock_guard lock(pFetch->m_mutex);
        pFetch->m_result = std::move(result);
        pFetch->m_bOutOfTime = bOutOfTime;
        pFetch->m_done.notify_all();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<PendingFetch>> m_fetches;  // guarded by m_mutex
};

PendingFetches& pendingFetches() {
    static PendingFetches s_fetches;
    return s_fetches;
}

}  // namespace

namespace {

// Makes the one fetch of the URL for those who join it, within the time left
// until tEnd.
Result<RevocationList> fetchForAll(const std::string& sURL, const std::shared_ptr<PendingFetch>& pFetch,
                                   std::chrono::steady_clock::time_point tEnd) {
    // A fetch that ended between the look-up and the join has stored its CRL.
    // Whatever happens, those waiting get an outcome and the URL is free again.
    Result<RevocationList> result = [&]() -> Result<RevocationList> {
        try {
            if (RevocationList cached = g_crlCache().readCache(sURL))
                return cached;
            return fetchRevocationList(
                sURL, std::chrono::ceil<std::chrono::milliseconds>(
                          tEnd - std::chrono::steady_clock::now()));
        } catch (const std::exception& e) {
            return fail(Error(formatText("Get %q: %v", sURL, e.what())));
        }
    }();
    pendingFetches().finish(sURL, pFetch, result);
    return result;
}

}  // namespace

Result<RevocationList> downloadRevocationList(const std::string& sURL,
                                              std::chrono::milliseconds timeout) {
    const auto tEnd = std::chrono::steady_clock::now() + timeout;
    // Each round either fetches, or waits for the fetch under way; a fetch
    // that ran out of its connect's time while this one has more is made
    // again, the next round, by the first who comes to it.
    for (;;) {
        if (RevocationList cached = g_crlCache().readCache(sURL))
            return cached;
        auto [pFetch, bMine] = pendingFetches().join(sURL, tEnd);
        if (bMine)
            return fetchForAll(sURL, pFetch, tEnd);
        std::unique_lock lock(pFetch->m_mutex);
        if (!pFetch->m_done.wait_until(lock, tEnd, [&] { return pFetch->m_result.has_value(); }))
            return fail(Error(formatText(
                "Get %q: another connect's download of the CRL did not end "
                "within the time of this one (timed out after %v ms)",
                sURL, timeout.count())));
        if (!pFetch->m_bOutOfTime || pFetch->m_tEnd >= tEnd)
            return *pFetch->m_result;
    }
}

}  // namespace quendralsql
