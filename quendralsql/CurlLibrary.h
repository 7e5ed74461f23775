// libcurl, loaded on its first use.
//
// Only the HTTP exchanges (browser logon, identity provider, CRL and OCSP
// downloads) need libcurl. A process that never makes one never maps it, nor
// the TLS, LDAP and PKCS#11 libraries it brings along: they would add a few
// megabytes to every process that only runs SQL.
//
// The library is opened once by its soname and its entry points are looked up
// by name into a table of typed pointers; curl_global_init_mem runs once, right
// after. The library stays loaded for the life of the process.
//
// Its memory: the exchanges carry secrets (the browser logon's code, verifier
// and token), and the library keeps what it sends and receives in buffers of
// its own. Its set-up gives it allocation functions that wipe every block
// before it goes back to the heap. (When the process has set the library up
// before the driver did, the process's own functions stay in use.)
//
//     auto lib = curlLibrary();
//     if (!lib)
//         return fail(lib.error());   // "libcurl could not be loaded: ..."
//     CURL* c = (*lib)->easy_init();
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

inline constexpr const char* kCurlSoname = "libcurl.so.4";

// The entry points, by their name without the "curl_" prefix.
#define QSQL_CURL_ENTRY_POINTS(X)                                                   \
    X(global_init_mem)                                                              \
    X(easy_init)                                                                    \
    X(easy_cleanup) X(easy_setopt) X(easy_perform) X(easy_getinfo) X(easy_strerror) \
        X(slist_append) X(slist_free_all) X(url) X(url_set) X(url_cleanup)

struct CurlLibrary {
#define QSQL_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
    QSQL_CURL_ENTRY_POINTS(QSQL_CURL_MEMBER)
#undef QSQL_CURL_MEMBER
};

// The loaded library (set up); the reason when it cannot be loaded or lacks
// an entry point. The first call loads it; every later call gives the same
// answer.
Result<const CurlLibrary*> curlLibrary();

// Whether libcurl's URL parser takes the text as a URL.
Result<bool> curlAcceptsURL(const std::string& sURL);

}  // namespace quendralsql
