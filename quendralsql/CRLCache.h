// Certificate revocation lists downloaded for the revocation check, and the
// process-wide cache that keeps them for a while so that the connects of all
// sessions share one download.
//
// An entry is kept until kCRLCacheTTL has passed since its download or the
// CRL's nextUpdate has, whichever comes first; a CRL without a nextUpdate, or
// whose nextUpdate has passed, is not kept at all. The cache holds at most
// kCRLCacheMaxEntries CRLs and kCRLCacheMaxBytes of them (their DER size; a
// parsed CRL takes up to about fifteen times that: the platform's parser keeps
// some objects of its own for every entry, and an entry takes 20 bytes of DER
// at the least): a store beyond either evicts the
// oldest entries first. Every read and store first releases the entries past
// their time. Evicted and expired entries are released outside the lock; a
// reader that still holds one keeps it until it lets go.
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
    std::chrono::system_clock::time_point m_timeStored;
    std::size_t m_uBytes = 0;  // DER size
    RevocationList m_revocationList;
};

inline constexpr std::chrono::seconds kCRLCacheTTL{60};
inline constexpr std::size_t kCRLCacheMaxEntries = 64;
inline constexpr std::size_t kCRLCacheMaxBytes = 8 * 1024 * 1024;

// URL -> CRL.
class crlCache {
public:
    // Prunes expired entries, then the CRL stored for the URL, if any.
    RevocationList readCache(const std::string& sURL);
    // Prunes expired entries, then stores the CRL until now + durTTL,
    // replacing an earlier entry for the URL, and evicts the oldest entries
    // while the cache holds more than its bounds. A CRL larger than the whole
    // cache may hold, or with a time-to-live of zero or less, is not stored.
    void addToCache(const std::string& sURL, RevocationList revocationList,
                    std::chrono::system_clock::duration durTTL);
    // Removes every entry whose expiry lies strictly before now.
    void deleteExpiredEntries();

    std::size_t size() const;
    std::size_t bytes() const;

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, crlCacheEntry> m_entries;  // guarded by m_mutex
    std::size_t m_uBytes = 0;                        // guarded by m_mutex
};

// The only cache of the process.
crlCache& g_crlCache();

// Largest CRL or OCSP response the revocation check reads; a larger body ends
// the download as a failure before it is all in memory.
inline constexpr std::size_t kMaxRevocationResponseBytes = 4 * 1024 * 1024;
// The longest all the downloads of one revocation check take together.
inline constexpr std::chrono::seconds kRevocationCheckLimit{8};

// The CRL at the URL: from g_crlCache when it is there, otherwise fetched
// with an HTTP GET (at most 10 redirects), parsed as DER and stored (see
// above). Failures name the URL as the transport's do: a status other than
// 200 fails with "Get \"<url>\": Failed to download CRL: <status line text>",
// a body that is no DER CRL with "Get \"<url>\": x509: malformed certificate
// revocation list"; failures are never cached. The whole exchange is limited
// to `timeout` and the body to kMaxRevocationResponseBytes; the body is
// released once parsed. The CRL's entries are put in order before it is
// shared, so that every later use only reads them.
//
// One fetch of a URL at a time in the process: a call that misses the cache
// while another call fetches the same URL waits for that fetch's outcome
// (its CRL or its failure) instead of fetching too, at most until its own
// `timeout` has passed, which fails naming the URL. Each call is bound only
// by its own `timeout`: when the fetch it waited for ran out of the time of
// the call that made it while this one has more left, this one fetches again
// (and the others that miss the cache meanwhile wait for it).
Result<RevocationList> downloadRevocationList(
    const std::string& sURL, std::chrono::milliseconds timeout = kRevocationCheckLimit);

}  // namespace quendralsql
