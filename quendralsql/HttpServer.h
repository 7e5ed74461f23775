// HTTP listener for the browser logon's redirect.
//
// The identity provider sends the browser to
// "http://localhost:<port>/openid-callback?code=...&state=...". This server
// listens on the loopback interface only and serves connections until the
// callback this logon waits for arrives (a GET of the callback path carrying
// the logon's state) or the browser timeout ends. Any other local process can
// connect as well: a connection that sends something else gets its answer
// (400 or 404, nothing of the logon) and is closed, one that sends nothing
// within its own short head limit is closed, and neither changes the logon.
// Several connections are read at once, so a slow one never keeps the real
// callback waiting. Each request head is read into wiped storage (it may carry
// the authorization code). The callback gets a short HTML page that says
// whether the logon completed or failed, its query parameters go back to the
// waiting logon, and the listener closes, so later connections are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/SecretText.h"
#include "platform/TcpConnection.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

// The callback's query parameters; the authorization code among them is a credential, so the
// values (and the nodes) are wiped when they go.
using RequestParams = platform::SecretMap;

// Largest request head the server reads; a browser's callback is far smaller.
inline constexpr std::size_t kHttpServerMaxHeadBytes = 16 * 1024;
// Longest time one connection may take to deliver its request head (never past the
// browser timeout); a browser sends its request as soon as it has connected.
inline constexpr std::chrono::milliseconds kHttpServerReadTimeout{5'000};
// Connections read at once; one more makes room by closing the oldest.
inline constexpr std::size_t kHttpServerMaxConnections = 32;

// ---- pure pieces --------------------------------------------------------------

// What the listener makes of the bytes one connection has sent so far.
enum class RequestKind {
    Incomplete,  // the head has not ended yet and is still within its bound
    BadRequest,  // damaged, too large, another method, a parameter given twice: 400
    NotFound,    // a well-formed GET of another target: 404
    Callback,    // a GET of the callback path; its query parameters
};
struct CallbackRequest {
    RequestKind kind = RequestKind::Incomplete;
    RequestParams params;
};

// The request line "GET <target starting with prefix> HTTP/...", split at
// single spaces (words after the version are ignored). A callback's query
// parameters follow the prefix: "&"-separated, split at the first "=",
// pieces without "=" ignored, nothing decoded; a name given twice makes the
// request a bad one, since nobody can tell which of its values is meant.
// Control characters, a missing version or another method are bad requests,
// a GET of another target is not found.
CallbackRequest parseCallbackRequestLine(std::string_view sLine, std::string_view sExpectedPrefix);

// The request in the bytes received so far: incomplete until the head's
// first empty line ("\r\n" or "\n" line ends), a bad request when no head
// ends within uMaxHeadBytes, else what its first line is.
CallbackRequest readCallbackRequest(std::span<const std::uint8_t> abyReceived,
                                    std::string_view sExpectedPrefix, std::size_t uMaxHeadBytes);

// What the answer to the browser's request says.
enum class CallbackPage {
    NotFound,    // not a callback: 404 without a page
    BadRequest,  // a damaged request or a callback of no logon of ours: 400 without a page
    Completed,   // 200, a page saying the browser logon completed
    Failed,      // 400, a page saying the browser logon failed
};

// The full response: status line, headers, empty line and, for Completed and
// Failed, the result page. A negative tab timeout leaves the page open.
std::string buildCallbackResponse(CallbackPage page, std::int64_t nBrowserTabTimeoutInMs);

// The query (the text after "?") with the value of every parameter named
// sName replaced by "<redacted>", for the log.
std::string redactQueryParameter(std::string_view sQuery, std::string_view sName);

// The head with the value of a "code" query parameter of its first line
// replaced by "<redacted>", for the log.
std::string redactCallbackCode(std::string_view sHead);

// ---- the server ---------------------------------------------------------------

// What a callback's parameters make of the wait for the browser.
enum class CallbackOutcome {
    NotThisLogon,  // not the callback waited for (another state): 400, the wait goes on
    Completed,     // the logon goes on: the page says "completed", the wait ends
    Failed,        // the logon ends: the page says "failed", the wait ends
};

struct HttpServerOptions {
    std::string m_sExpectedPrefix;
    std::int64_t m_nBrowserTimeoutInMs = 0;
    std::int64_t m_nBrowserTabTimeoutInMs = 0;
    std::size_t m_uMaxHeadBytes = kHttpServerMaxHeadBytes;
    // Each connection's own limit for its request head.
    std::chrono::milliseconds m_readTimeout = kHttpServerReadTimeout;
    // What a callback's parameters make of the wait; without a judge every
    // callback ends it as failed.
    std::function<CallbackOutcome(const RequestParams&)> m_judge;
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

    // Blocks until the serving thread has ended; its error (559, 562) or the
    // query parameters of the callback that ended the wait. Call once.
    Result<RequestParams> waitForRequestParams();

private:
    // A connection whose request head is being read.
    struct PendingRequest {
        platform::UniqueFd m_fd;
        platform::WipedBytes m_abyHead;  // may hold the code
        platform::Clock::time_point m_deadline;
        std::chrono::steady_clock::time_point m_tAccepted;
    };
    enum class Served { Open, Closed, Done };

    HttpServer(HttpServerOptions options, platform::UniqueFd v4, platform::UniqueFd v6,
               std::uint16_t uPort);
    void run();
    Status serve();
    Status acceptPending(std::vector<PendingRequest>& aPending,
                         platform::Clock::time_point browserDeadline);
    Result<Served> readPending(PendingRequest& pending);
    Status answerCallback(PendingRequest& pending, CallbackPage page);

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
