#include "quendralsql/CurlLibrary.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>

#include "platform/SecretText.h"

namespace quendralsql {

namespace {

// The library's allocation functions: a block is wiped, all of it, before it goes back to the
// heap, and a block that must grow moves to a new one and is wiped as it is left.
void* curlMalloc(std::size_t n) {
    return std::malloc(n);
}

void curlFree(void* p) {
    if (p == nullptr)
        return;
    platform::wipeBytes(p, ::malloc_usable_size(p));
    std::free(p);
}

void* curlRealloc(void* p, std::size_t n) {
    if (p == nullptr)
        return std::malloc(n);
    if (n == 0) {
        curlFree(p);
        return nullptr;
    }
    const std::size_t uHave = ::malloc_usable_size(p);
    if (n <= uHave)
        return p;
    void* q = std::malloc(n);
    if (q == nullptr)
        return nullptr;
    std::memcpy(q, p, uHave);
    curlFree(p);
    return q;
}

char* curlStrdup(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    auto* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

void* curlCalloc(std::size_t uCount, std::size_t uSize) {
    return std::calloc(uCount, uSize);
}

template <class Fn>
bool bindEntry(void* pHandle, const char* sName, Fn& fn, std::string& sMissing) {
    fn = reinterpret_cast<Fn>(::dlsym(pHandle, sName));
    if (!fn && sMissing.empty())
        sMissing = sName;
    return fn != nullptr;
}

std::expected<CurlLibrary, std::string> loadCurl() {
    // RTLD_LOCAL: its symbols serve this table only.
    void* pHandle = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (!pHandle) {
        const char* sWhy = ::dlerror();
        return std::unexpected(std::string("libcurl could not be loaded: ") +
                               (sWhy ? sWhy : kCurlSoname));
    }
    CurlLibrary lib;
    std::string sMissing;
#define QSQL_CURL_BIND(name) bindEntry(pHandle, "curl_" #name, lib.name, sMissing);
    QSQL_CURL_ENTRY_POINTS(QSQL_CURL_BIND)
#undef QSQL_CURL_BIND
    if (!sMissing.empty()) {
        ::dlclose(pHandle);
        return std::unexpected(std::string("libcurl could not be loaded: ") + kCurlSoname +
                               " has no " + sMissing);
    }
    const CURLcode rc = lib.global_init_mem(CURL_GLOBAL_DEFAULT, &curlMalloc, &curlFree,
                                            &curlRealloc, &curlStrdup, &curlCalloc);
    if (rc != CURLE_OK) {
        // The handle stays open: a library that started its set-up is not
        // unloaded under whatever it started.
        return std::unexpected(std::string("libcurl could not be set up: error ") +
                               std::to_string(static_cast<int>(rc)));
    }
    return lib;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
    // Loaded once, by the first caller; the others wait for it.
    static const std::expected<CurlLibrary, std::string> s_lib = loadCurl();
    if (!s_lib)
        return fail(Error(s_lib.error()));
    return &*s_lib;
}

Result<bool> curlAcceptsURL(const std::string& sURL) {
    auto lib = curlLibrary();
    if (!lib)
        return fail(lib.error());
    const CurlLibrary& c = **lib;
    CURLU* pURL = c.url();
    if (!pURL)
        return false;
    const bool bAccepted = c.url_set(pURL, CURLUPART_URL, sURL.c_str(), 0) == CURLUE_OK;
    c.url_cleanup(pURL);
    return bAccepted;
}

}  // namespace quendralsql
