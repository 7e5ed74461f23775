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
// callback waiting. Connections are accepted a batch at a time between reads,
// and each is read as soon as it is accepted, so a flood of connections from
// other local processes never keeps the callback from being read: when the
// table is full, a connection past a short grace whose head has not moved for
// longest makes room, so one that has just come keeps its place.
// The listener holds its port on both loopback addresses (127.0.0.1 and ::1,
// either of which "localhost" may name), or takes another port, so that no
// other process can receive the callback on an address left free. The code
// and the state never reach the log. Each request head is read into wiped storage (it may carry
// the authorization code). The callback gets a short HTML page that says
// whether the logon completed or failed, its query parameters go back to the
// waiting logon, and the listener closes, so later connections are refused.
#pragma once

#include <poll.h>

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
// Connections read at once; one more makes room by closing one: among those
// open for longer than the grace below, the one whose head has not moved for
// longest, else the one open longest. A browser that takes a moment between
// its connect and its request keeps its place while this many newer
// connections come.
inline constexpr std::size_t kHttpServerMaxConnections = 4096;
// Time a new connection has before it can be closed in favour of another.
inline constexpr std::chrono::milliseconds kHttpServerGrace{1'000};
// Head bytes the open connections may hold together; beyond it the one
// holding the most is closed.
inline constexpr std::size_t kHttpServerMaxHeldBytes = 8 * 1024 * 1024;
// Connections accepted from each listener before the open ones are read again.
inline constexpr std::size_t kHttpServerAcceptBatch = 64;
// Ports tried before the listener gives up finding one free on both loopback
// addresses.
inline constexpr int kHttpServerPortAttempts = 32;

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

// The head with the value of every "code" and "state" query parameter
// anywhere in it (the request target, a Referer header) replaced by
// "<redacted>", for the log.
std::string redactCallbackSecrets(std::string_view sHead);

// The parameters as "map[k:v ...]" with code and state redacted, for the log.
std::string formatCallbackParams(const RequestParams& map);

// What the connections of one wait came to, for the error that ends it.
struct ConnectionCounts {
    std::uint64_t m_uAccepted = 0;
    std::uint64_t m_uRefused = 0;   // sent a request that was not the callback: 400 / 404
    std::uint64_t m_uLeft = 0;      // closed or broke before their head ended
    std::uint64_t m_uDropped = 0;   // closed unread to make room for newer ones
    std::uint64_t m_uExpired = 0;   // sent no whole head within their own limit
    std::uint64_t m_uDeferred = 0;  // accepts put off because no descriptor was left
};

// The cause of a browser wait that ended without the callback: the time-out
// and what the connections that came instead were.
std::string browserTimeoutText(std::int64_t nBrowserTimeoutInMs, const ConnectionCounts& counts);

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
    // The port tried first; 0 (or a port not free on both loopback addresses)
    // lets the system pick one.
    std::uint16_t m_uPreferredPort = 0;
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
        platform::Clock::time_point m_tAccepted;
        platform::Clock::time_point m_lastProgress;  // when its head last grew
    };
    enum class Served { Open, Closed, Done };
    // The connections of one wait and what became of them.
    struct Connections {
        std::vector<PendingRequest> m_aPending;  // in the order they were accepted
        ConnectionCounts m_counts;
        // After running out of descriptors with nothing to close, the
        // listeners rest until then.
        platform::Clock::time_point m_acceptPausedUntil{};
    };

    HttpServer(HttpServerOptions options, platform::UniqueFd v4, platform::UniqueFd v6,
               std::uint16_t uPort);
    void run();
    Status serve();
    // The connection to close to make room (see kHttpServerMaxConnections),
    // or, when the head bytes held are over their bound, the one holding most.
    static std::size_t heldBytes(const std::vector<PendingRequest>& aPending);
    static std::size_t pickToClose(const std::vector<PendingRequest>& aPending, bool bForBytes);
    // Closes connections until uKeep are left and the bytes held are within their bound.
    Result<Served> makeRoom(Connections& conns, std::size_t uKeep);
    Result<Served> acceptPending(Connections& conns, platform::Clock::time_point browserDeadline);
    Result<Served> readPending(PendingRequest& pending, ConnectionCounts& counts);
    Result<Served> readReady(Connections& conns, const std::vector<pollfd>& aPoll);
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
