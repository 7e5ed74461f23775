// Certificate revocation lists downloaded for the revocation check, and the
// process-wide cache that keeps them for a while (60 seconds per URL) so that
// the connects of all sessions share one download.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

struct X509CrlDeleter {
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
// A parsed CRL; shared between the cache and its readers.
using RevocationList = std::shared_ptr<X509_CRL>;

struct crlCacheEntry {
    std::chrono::system_clock::time_point m_timeExpire;
    RevocationList m_revocationList;
};

// URL -> CRL. Entries leave only when a read or store finds them expired.
class crlCache {
public:
    // Prunes expired entries, then the CRL stored for the URL, if any.
    RevocationList readCache(const std::string& sURL);
    // Prunes expired entries, then stores the CRL until now + durTTL,
    // replacing an earlier entry for the URL.
    void addToCache(const std::string& sURL, RevocationList revocationList,
                    std::chrono::system_clock::duration durTTL);
    // Removes every entry whose expiry lies strictly before now.
    void deleteExpiredEntries();

    std::size_t size() const;

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, crlCacheEntry> m_entries;  // guarded by m_mutex
};

// The only cache of the process.
crlCache& g_crlCache();

inline constexpr std::chrono::seconds kCRLCacheTTL{60};
// Largest CRL or OCSP response the revocation check reads; a larger body ends
// the download as a failure before it is all in memory.
inline constexpr std::size_t kMaxRevocationResponseBytes = 4 * 1024 * 1024;

// The CRL at the URL: from g_crlCache when it is there, otherwise fetched
// with an HTTP GET, parsed as DER and stored for kCRLCacheTTL. A status other
// than 200 fails with "Failed to download CRL: <status line text>"; failures
// are never cached. The whole exchange is limited to `timeout` and the body to
// kMaxRevocationResponseBytes.
Result<RevocationList> downloadRevocationList(
    const std::string& sURL, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

}  // namespace quendralsql
