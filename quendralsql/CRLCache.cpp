#include "quendralsql/CRLCache.h"

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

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

struct CurlDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};

struct Response {
    std::vector<unsigned char> abyBody;
    std::string sStatusLine;
};

std::size_t onBody(char* p, std::size_t nSize, std::size_t nCount, void* pUser) {
    auto* r = static_cast<Response*>(pUser);
    r->abyBody.insert(r->abyBody.end(), p, p + nSize * nCount);
    return nSize * nCount;
}

// Keeps the status text of the last response ("404 Not Found"): the status
// line without its protocol word and line end.
std::size_t onHeader(char* p, std::size_t nSize, std::size_t nCount, void* pUser) {
    auto* r = static_cast<Response*>(pUser);
    std::string_view sLine(p, nSize * nCount);
    if (sLine.starts_with("HTTP/")) {
        r->abyBody.clear();
        std::size_t nSpace = sLine.find(' ');
        std::string_view sRest = nSpace == std::string_view::npos ? "" : sLine.substr(nSpace + 1);
        while (!sRest.empty() && (sRest.back() == '\r' || sRest.back() == '\n'))
            sRest.remove_suffix(1);
        r->sStatusLine = std::string(sRest);
    }
    return nSize * nCount;
}

}  // namespace

Result<RevocationList> downloadRevocationList(const std::string& sURL,
                                              std::chrono::milliseconds timeout) {
    if (RevocationList cached = g_crlCache().readCache(sURL))
        return cached;

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return fail(Error("Unable to create an HTTP client"));
    Response response;
    char szError[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, sURL.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    // Distribution points are http URLs; nothing else is fetched for them.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, szError);
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK)
        return fail(Error(
            formatText("Get %q: %v", sURL, szError[0] != '\0' ? szError : curl_easy_strerror(rc))));
    long nStatus = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &nStatus);
    if (nStatus != 200)
        return fail(Error(formatText("Failed to download CRL: %v", response.sStatusLine)));

    const unsigned char* p = response.abyBody.data();
    RevocationList crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(response.abyBody.size())),
                       X509CrlDeleter{});
    if (!crl || p != response.abyBody.data() + response.abyBody.size())
        return fail(Error("x509: malformed certificate revocation list"));
    g_crlCache().addToCache(sURL, crl, kCRLCacheTTL);
    return crl;
}

}  // namespace quendralsql
