// The driver's HTTP/1.1 client for the exchanges outside the database
// protocol: CRL downloads, OCSP requests and the identity provider of the
// browser logon.
//
// Contract: every exchange is bounded in time (the whole exchange, redirects
// included) and in the size of the body it keeps; a larger body ends the
// exchange with an error before it is all read. Only http and https are
// spoken, also when following a redirect (https only when the options say
// so, for exchanges that carry secrets), and no proxy is used. Over https
// the server certificate and its host name are verified against the system
// roots plus the extra trust anchors given; the client reads no file itself. Nothing of a
// request or response (headers, bodies, query texts) is logged here, and
// neither the client's own buffers nor the TLS layer's keep a copy of a body
// once the exchange is over: they are wiped before they are released.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SecretText.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

using HttpHeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string m_sMethod = "GET";
    std::string m_sURL;
    HttpHeaderPairs m_aasHeaders;  // sent in order, names in canonical form
    // Sent for every method but GET. It may carry secrets (the browser logon's code and
    // verifier): it is wiped when the request goes.
    platform::SecretText m_sBody;
};

struct HttpClientOptions {
    // The whole exchange; zero or less fails at once without sending anything.
    std::chrono::milliseconds m_timeout{60'000};
    std::size_t m_uMaxBodyBytes = 1024 * 1024;
    long m_nMaxRedirects = 0;  // 0: a redirect answer is returned as it is
    // Only https, for the URL and every redirect: an http URL fails before
    // anything is sent, a redirect to one ends the exchange with an error.
    bool m_bHttpsOnly = false;
    // Trusted in addition to the system roots: the certificates of the sslca
    // and sslcapath trust files, read by their reader (TrustFiles.h). The
    // caller keeps them while the exchange runs.
    std::vector<const X509*> m_aExtraRoots;
};

inline constexpr long kHttpStatusOK = 200;

struct HttpResponse {
    long m_nStatus = 0;
    std::string m_sStatusText;  // "404 Not Found": the status line without its protocol word
    // May carry a secret (the identity provider's token answer): every storage the body
    // grows out of, and its last one, is wiped when released.
    platform::WipedBytes m_abyBody;
};

// One exchange. Transport failures (also a refused certificate, a body over
// the limit, too many redirects) are errors; any status code is a response.
// When the exchange fails and pbInBody is given, it tells whether the failure
// came while the body was read, after the response's head had arrived.
Result<HttpResponse> httpExchange(const HttpRequest& request, const HttpClientOptions& options,
                                  bool* pbInBody = nullptr);

// Whether the URL starts with "https://" (any case) and has more after it.
bool isHttpsURL(std::string_view sURL);

// "content-TYPE" -> "Content-Type": each word (split at "-") capitalised.
std::string canonicalHeaderName(std::string_view sName);

}  // namespace quendralsql
