// One-shot HTTP server for the browser logon's redirect.
//
// The identity provider sends the browser to
// "http://localhost:<port>/openid-callback?code=...". This server listens on
// the loopback interface only, accepts exactly one connection within the
// browser timeout, reads one bounded request head into wiped storage (it
// carries the authorization code), answers it (a short HTML
// page for a callback that says whether the logon completed or failed, 404
// for anything else), hands the query parameters back to the waiting logon
// and closes its listener, so later connections are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/SecretText.h"
#include "platform/TcpConnection.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

// The callback's query parameters; the authorization code among them is a credential, so the
// values (and the nodes) are wiped when they go.
using RequestParams = platform::SecretMap;

// Largest request head the server reads; a browser's callback is far smaller.
inline constexpr std::size_t kHttpServerMaxHeadBytes = 16 * 1024;
// Longest time the accepted connection may take to deliver its request head.
inline constexpr std::chrono::milliseconds kHttpServerReadTimeout{30'000};

// ---- pure pieces --------------------------------------------------------------

// Whether the request line is "GET <target starting with prefix> HTTP/...",
// split at single spaces; on success the query parameters after the prefix
// ("&"-separated, split at the first "=", pieces without "=" ignored, later
// keys replacing earlier ones, nothing decoded).
std::optional<RequestParams> parseCallbackRequestLine(std::string_view sLine,
                                                      std::string_view sExpectedPrefix);

// What the answer to the browser's request says.
enum class CallbackPage {
    NotFound,   // not a callback: 404 without a page
    Completed,  // 200, a page saying the browser logon completed
    Failed,     // 400, a page saying the browser logon failed
};

// The full response: status line, headers, empty line and, for a callback,
// the result page. A negative tab timeout leaves the page open.
std::string buildCallbackResponse(CallbackPage page, std::int64_t nBrowserTabTimeoutInMs);

// The head with the value of a "code" query parameter of its first line
// replaced by "<redacted>", for the log.
std::string redactCallbackCode(std::string_view sHead);

// ---- the server ---------------------------------------------------------------

struct HttpServerOptions {
    std::string m_sExpectedPrefix;
    std::int64_t m_nBrowserTimeoutInMs = 0;
    std::int64_t m_nBrowserTabTimeoutInMs = 0;
    std::size_t m_uMaxHeadBytes = kHttpServerMaxHeadBytes;
    std::chrono::milliseconds m_readTimeout = kHttpServerReadTimeout;
    // Whether a callback's parameters let the logon go on; the page says
    // "completed" only then, "failed" otherwise (also when none is given).
    std::function<bool(const RequestParams&)> m_isCompleted;
    ErrorOrigin m_origin;  // session number for the error texts
    std::uint64_t m_uLogMask = 0;
};

class HttpServer {
public:
    // Listens and starts the serving thread; does not wait. Error 563 when no
    // listener can be made.
    static Result<std::unique_ptr<HttpServer>> newHttpServer(HttpServerOptions options);

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The listener's port in decimal.
    std::string getLocalPort() const;

    // Dropping the server without waiting stops a pending accept at once.

    // Blocks until the serving thread has ended; its error (559 to 562) or the
    // query parameters of the callback (empty for a request that was not one).
    // Call once.
    Result<RequestParams> waitForRequestParams();

private:
    HttpServer(HttpServerOptions options, platform::UniqueFd v4, platform::UniqueFd v6,
               std::uint16_t uPort);
    void run();
    Status serve();
    Result<platform::UniqueFd> acceptOne();

    HttpServerOptions m_opt;
    platform::UniqueFd m_listener;   // 127.0.0.1
    platform::UniqueFd m_listener6;  // ::1 on the same port, when available
    std::uint16_t m_uPort = 0;
    std::unique_ptr<platform::TcpConnection> m_conn;
    RequestParams m_mapRequestParams;
    MaybeError m_err;
    // Written by the destructor to end a wait for the browser that nobody
    // will collect (the logon failed before waiting).
    platform::UniqueFd m_stopRead;
    platform::UniqueFd m_stopWrite;
    std::thread m_thread;  // joined by waitForRequestParams or the destructor
};

}  // namespace quendralsql
