#include "quendralsql/HttpClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "quendralsql/CurlLibrary.h"
#include "quendralsql/Util.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

namespace {

struct CurlDeleter {
    const CurlLibrary* pLib;
    void operator()(CURL* p) const { pLib->easy_cleanup(p); }
};
struct CurlSlistDeleter {
    const CurlLibrary* pLib;
    void operator()(curl_slist* p) const { pLib->slist_free_all(p); }
};

struct Exchange {
    HttpResponse response;
    std::size_t uMaxBodyBytes = 0;
    bool bTooLarge = false;
    bool bInBody = false;  // the current response's head has ended
    const std::vector<const X509*>* pExtraRoots = nullptr;
};

// The body grows a piece at a time; its vector wipes every storage it leaves.
std::size_t onBody(char* p, std::size_t nSize, std::size_t nCount, void* pUser) {
    auto* ex = static_cast<Exchange*>(pUser);
    const std::size_t n = nSize * nCount;
    auto& aby = ex->response.m_abyBody;
    if (n > ex->uMaxBodyBytes - aby.size()) {
        ex->bTooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    aby.insert(aby.end(), p, p + n);
    return n;
}

// Each status line (one per answer when redirects are followed) starts a new
// response: its text is kept and an earlier body dropped (wiped first).
std::size_t onHeader(char* p, std::size_t nSize, std::size_t nCount, void* pUser) {
    auto* ex = static_cast<Exchange*>(pUser);
    std::string_view sLine(p, nSize * nCount);
    if (sLine == "\r\n" || sLine == "\n")
        ex->bInBody = true;
    if (sLine.starts_with("HTTP/")) {
        ex->bInBody = false;
        platform::wipeBytes(ex->response.m_abyBody.data(), ex->response.m_abyBody.size());
        ex->response.m_abyBody.clear();
        const std::size_t nSpace = sLine.find(' ');
        std::string_view sRest = nSpace == std::string_view::npos ? "" : sLine.substr(nSpace + 1);
        while (!sRest.empty() && (sRest.back() == '\r' || sRest.back() == '\n'))
            sRest.remove_suffix(1);
        ex->response.m_sStatusText = std::string(sRest);
    }
    return nSize * nCount;
}

// Finds extra trust anchors by subject when the verification asks for one:
// those with the subject go into the store then, and the first is the answer.
// Filling the store with every anchor up front would cost time quadratic in
// their number (most of a minute for the largest trust file).
int lookUpExtraRoot(X509_LOOKUP* pLookup, X509_LOOKUP_TYPE type, const X509_NAME* pName,
                    X509_OBJECT* pRet) {
    if (type != X509_LU_X509 || pName == nullptr)
        return 0;
    const auto* pRoots =
        static_cast<const std::vector<const X509*>*>(X509_LOOKUP_get_method_data(pLookup));
    X509_STORE* pStore = X509_LOOKUP_get_store(pLookup);
    X509* pFirst = nullptr;
    for (const X509* pRoot : *pRoots) {
        if (X509_NAME_cmp(X509_get_subject_name(pRoot), pName) != 0)
            continue;
        auto* pCert = const_cast<X509*>(pRoot);
        X509_STORE_add_cert(pStore, pCert);  // a duplicate is harmless
        if (pFirst == nullptr)
            pFirst = pCert;
    }
    if (pFirst == nullptr || X509_OBJECT_set1_X509(pRet, pFirst) != 1)
        return 0;
    // The answer borrows the store's reference, as the library's own look-ups
    // answer: the caller takes one of its own.
    X509_free(pFirst);
    return 1;
}

X509_LOOKUP_METHOD* extraRootsLookup() {
    static X509_LOOKUP_METHOD* const s_pMethod = [] {
        X509_LOOKUP_METHOD* p = X509_LOOKUP_meth_new("quendralsql extra trust anchors");
        if (p != nullptr)
            X509_LOOKUP_meth_set_get_by_subject(p, &lookUpExtraRoot);
        return p;
    }();
    return s_pMethod;
}

// Sets up the TLS context curl has already filled with the system roots: the
// extra trust anchors are found through a look-up of their own, and the TLS
// layer wipes what it decrypted once it has handed it on (by default the plain
// text of each record stays in its read buffer, also when that is released).
CURLcode onSslContext(CURL*, void* pSslCtx, void* pUser) {
    const auto* ex = static_cast<const Exchange*>(pUser);
    auto* pCtx = static_cast<SSL_CTX*>(pSslCtx);
    SSL_CTX_set_options(pCtx, SSL_OP_CLEANSE_PLAINTEXT);
    if (!ex->pExtraRoots->empty()) {
        X509_LOOKUP_METHOD* pMethod = extraRootsLookup();
        X509_LOOKUP* pLookup = pMethod == nullptr
                                   ? nullptr
                                   : X509_STORE_add_lookup(SSL_CTX_get_cert_store(pCtx), pMethod);
        // The context lives no longer than the exchange, which holds the anchors.
        if (pLookup == nullptr ||
            X509_LOOKUP_set_method_data(
                pLookup, const_cast<std::vector<const X509*>*>(ex->pExtraRoots)) != 1) {
            ERR_clear_error();
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    ERR_clear_error();
    return CURLE_OK;
}

}  // namespace

bool isHttpsURL(std::string_view sURL) {
    constexpr std::string_view kScheme = "https://";
    return sURL.size() > kScheme.size() && startsWithNoCase(sURL, kScheme);
}

std::string canonicalHeaderName(std::string_view sName) {
    std::string s(sName);
    bool bStart = true;
    for (char& c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(bStart ? std::toupper(u) : std::tolower(u));
        bStart = c == '-';
    }
    return s;
}

Result<HttpResponse> httpExchange(const HttpRequest& request, const HttpClientOptions& options,
                                  bool* pbInBody) {
    const std::string sVerb = request.m_sMethod == "GET" ? "Get" : "Post";
    // No time left is no exchange: the transfer's own zero would mean no limit.
    if (options.m_timeout.count() <= 0)
        return fail(Error(formatText("%v %q: no time is left for the exchange (deadline passed)",
                                     sVerb, request.m_sURL)));
    if (options.m_bHttpsOnly && !isHttpsURL(request.m_sURL))
        return fail(Error(formatText("%v %q: refused, only an https URL may be used here", sVerb,
                                     request.m_sURL)));
    auto lib = curlLibrary();
    if (!lib)
        return fail(lib.error());
    const CurlLibrary& cl = **lib;
    std::unique_ptr<CURL, CurlDeleter> curl(cl.easy_init(), CurlDeleter{&cl});
    if (!curl)
        return fail(Error("Unable to create an HTTP client"));
    std::unique_ptr<curl_slist, CurlSlistDeleter> headers(nullptr, CurlSlistDeleter{&cl});
    for (const auto& [sName, sValue] : request.m_aasHeaders) {
        const std::string sLine = canonicalHeaderName(sName) + ": " + sValue;
        // Appending keeps the head of a non-empty list; only the first append makes one.
        curl_slist* pList = cl.slist_append(headers.get(), sLine.c_str());
        if (!pList)
            return fail(Error("Unable to build the HTTP request headers"));
        if (!headers)
            headers.reset(pList);
    }

    Exchange ex;
    ex.uMaxBodyBytes = options.m_uMaxBodyBytes;
    ex.pExtraRoots = &options.m_aExtraRoots;
    char szError[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    cl.easy_setopt(c, CURLOPT_URL, request.m_sURL.c_str());
    if (request.m_sMethod == "GET") {
        cl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.m_sMethod != "POST")
            cl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.m_sMethod.c_str());
        cl.easy_setopt(c, CURLOPT_POST, 1L);
        cl.easy_setopt(c, CURLOPT_POSTFIELDS, request.m_sBody.c_str());
        cl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.m_sBody.size()));
    }
    cl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    cl.easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    const char* sProtocols = options.m_bHttpsOnly ? "https" : "http,https";
    cl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, sProtocols);
    cl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, sProtocols);
    cl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.m_nMaxRedirects > 0 ? 1L : 0L);
    cl.easy_setopt(c, CURLOPT_MAXREDIRS, options.m_nMaxRedirects);
    cl.easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    cl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    cl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    cl.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    cl.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ex);
    cl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    cl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.m_timeout.count()));
    cl.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.m_uMaxBodyBytes));
    cl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    cl.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    cl.easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    cl.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    cl.easy_setopt(c, CURLOPT_ERRORBUFFER, szError);

    const CURLcode rc = cl.easy_perform(c);
    // A body over the limit is known from its head at the latest.
    if (pbInBody)
        *pbInBody = ex.bInBody || ex.bTooLarge || rc == CURLE_FILESIZE_EXCEEDED;
    if (ex.bTooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(Error(formatText("%v %q: the response body is larger than %v bytes", sVerb,
                                     request.m_sURL, options.m_uMaxBodyBytes)));
    if (rc != CURLE_OK)
        return fail(Error(formatText("%v %q: %v", sVerb, request.m_sURL,
                                     szError[0] != '\0' ? szError : cl.easy_strerror(rc))));
    cl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.m_nStatus);
    return std::move(ex.response);
}

}  // namespace quendralsql
