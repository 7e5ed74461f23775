#include "quendralsql/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/HttpIO.h"
#include "quendralsql/Log.h"

namespace quendralsql {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr std::string_view kRedacted = "<redacted>";

Error causeOf(const platform::TransportError& e) {
    return Error(e.m_sText);
}

Error errnoCause(std::string_view what, int err) {
    return causeOf(platform::makeErrnoError(what, err));
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = s.find(sep);
        parts.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos)
            return parts;
        s.remove_prefix(pos + 1);
    }
}

std::string formatParams(const RequestParams& map) {
    // The authorization code is a credential; the log shows that it came, not
    // what it is.
    std::string s = "map[";
    bool bFirst = true;
    for (const auto& [k, v] : map) {
        if (!bFirst)
            s += ' ';
        bFirst = false;
        s += k;
        s += ':';
        s += k == "code" ? kRedacted : v.view();
    }
    return s + "]";
}

// A listening, non-blocking, close-on-exec TCP socket on a loopback address.
Result<platform::UniqueFd> listenLoopback(int family, std::uint16_t uPort) {
    platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail(errnoCause("socket", errno));
    int rc;
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(uPort);
        sa.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0)
        return fail(errnoCause("bind", errno));
    // Room for a burst of connections, so that the callback is not left
    // retrying its connect behind them.
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return fail(errnoCause("listen", errno));
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

}  // namespace

// ---- pure pieces --------------------------------------------------------------

CallbackRequest parseCallbackRequestLine(std::string_view sLine, std::string_view sExpectedPrefix) {
    CallbackRequest out;
    out.kind = RequestKind::BadRequest;
    if (std::any_of(sLine.begin(), sLine.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        }))
        return out;
    const auto parts = splitAll(sLine, ' ');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() ||
        !parts[2].starts_with("HTTP/") || parts[0] != "GET")
        return out;
    if (!parts[1].starts_with(sExpectedPrefix)) {
        out.kind = RequestKind::NotFound;
        return out;
    }
    for (std::string_view piece : splitAll(parts[1].substr(sExpectedPrefix.size()), '&')) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        const auto [it, bNew] =
            out.params.try_emplace(std::string(piece.substr(0, eq)), piece.substr(eq + 1));
        if (!bNew) {
            out.params.clear();
            return out;
        }
    }
    out.kind = RequestKind::Callback;
    return out;
}

CallbackRequest readCallbackRequest(std::span<const std::uint8_t> abyReceived,
                                    std::string_view sExpectedPrefix, std::size_t uMaxHeadBytes) {
    const std::string_view sReceived(reinterpret_cast<const char*>(abyReceived.data()),
                                     abyReceived.size());
    // The head ends with its first empty line; only its first line matters here.
    std::optional<std::string_view> sFirst;
    for (std::size_t at = 0;;) {
        const std::size_t nl = sReceived.find('\n', at);
        if (nl == std::string_view::npos || nl >= uMaxHeadBytes)
            break;
        std::string_view sLine = sReceived.substr(at, nl - at);
        if (sLine.ends_with('\r'))
            sLine.remove_suffix(1);
        if (!sFirst)
            sFirst = sLine;
        if (sLine.empty())
            return parseCallbackRequestLine(*sFirst, sExpectedPrefix);
        at = nl + 1;
    }
    CallbackRequest out;
    if (sReceived.size() >= uMaxHeadBytes)
        out.kind = RequestKind::BadRequest;
    return out;
}

std::string buildCallbackResponse(CallbackPage page, std::int64_t nBrowserTabTimeoutInMs) {
    const bool bCompleted = page == CallbackPage::Completed;
    std::string s = "HTTP/1.1 ";
    s += page == CallbackPage::NotFound ? "404 Not Found"
         : bCompleted                   ? "200 OK"
                                        : "400 Bad Request";
    s += kCRLF;
    for (const char* h : {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-cache",
                          "Pragma: no-cache", "Connection: close"}) {
        s += h;
        s += kCRLF;
    }
    s += kCRLF;
    if (page == CallbackPage::NotFound || page == CallbackPage::BadRequest)
        return s;
    std::string sBody = "<body style=\"background-color: DimGray;\"";
    if (nBrowserTabTimeoutInMs >= 0)
        sBody += formatText(" onload=\"setTimeout(window.close,%v);\"", nBrowserTabTimeoutInMs);
    sBody += ">";
    const std::string aLines[] = {
        "<!DOCTYPE HTML>",
        "<html>",
        "<head>",
        "<title>Quendral Browser Authentication</title>",
        "</head>",
        sBody,
        std::string("<p style=\"border-radius: 10pt;padding: 22pt;background: ") +
            (bCompleted ? "DarkOrange" : "DarkRed") +
            ";color: white;text-align: center;font-family: sans-serif;font-weight: "
            "bolder;font-size: 24pt;\">QUENDRAL BROWSER AUTHENTICATION " +
            (bCompleted ? "COMPLETED" : "FAILED") + "</p>",
        "</body>",
        "</html>",
    };
    for (const auto& line : aLines) {
        s += line;
        s += kCRLF;
    }
    return s;
}

std::string redactQueryParameter(std::string_view sQuery, std::string_view sName) {
    std::string s;
    for (bool bFirst = true;; bFirst = false) {
        const auto amp = sQuery.find('&');
        const std::string_view piece = sQuery.substr(0, amp);
        if (!bFirst)
            s += '&';
        if (piece.starts_with(sName) && piece.substr(sName.size()).starts_with('=')) {
            s += piece.substr(0, sName.size() + 1);
            s += kRedacted;
        } else {
            s += piece;
        }
        if (amp == std::string_view::npos)
            return s;
        sQuery.remove_prefix(amp + 1);
    }
}

std::string redactCallbackCode(std::string_view sHead) {
    // Only the request target of the first line carries the query.
    const std::size_t lineEnd = std::min(sHead.find_first_of("\r\n"), sHead.size());
    const std::size_t q = sHead.substr(0, lineEnd).find('?');
    if (q == std::string_view::npos)
        return std::string(sHead);
    const std::size_t queryEnd = std::min(sHead.find(' ', q), lineEnd);
    return std::string(sHead.substr(0, q + 1)) +
           redactQueryParameter(sHead.substr(q + 1, queryEnd - q - 1), "code") +
           std::string(sHead.substr(queryEnd));
}

// ---- the server ---------------------------------------------------------------

HttpServer::HttpServer(HttpServerOptions options, platform::UniqueFd v4, platform::UniqueFd v6,
                       std::uint16_t uPort)
    : m_opt(std::move(options)),
      m_listener(std::move(v4)),
      m_listener6(std::move(v6)),
      m_uPort(uPort) {}

Result<std::unique_ptr<HttpServer>> HttpServer::newHttpServer(HttpServerOptions options) {
    TraceScope trace(options.m_uLogMask, "newHttpServer");
    trace.enter("%v", options.m_sExpectedPrefix);
    // Only the local browser may deliver the code, so the listener is bound
    // to loopback: 127.0.0.1 with a port the system picks, and ::1 on the same
    // port when the host has IPv6, since "localhost" may resolve to either.
    auto v4 = listenLoopback(AF_INET, 0);
    if (!v4)
        return fail(
            makeDriverErrorCode(options.m_origin, v4.error(), kErrBrowserListen,
                                "Failed to create HTTP listener for Browser Authentication"));
    const std::uint16_t uPort = boundPort(v4->get());
    auto v6 = listenLoopback(AF_INET6, uPort);
    platform::UniqueFd fd6 = v6 ? std::move(*v6) : platform::UniqueFd();
    int aPipe[2];
    if (::pipe2(aPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(
            makeDriverErrorCode(options.m_origin, errnoCause("pipe", errno), kErrBrowserListen,
                                "Failed to create HTTP listener for Browser Authentication"));
    std::unique_ptr<HttpServer> server(
        new HttpServer(std::move(options), std::move(*v4), std::move(fd6), uPort));
    server->m_stopRead.reset(aPipe[0]);
    server->m_stopWrite.reset(aPipe[1]);
    try {
        server->m_thread = std::thread([p = server.get()] { p->run(); });
    } catch (const std::exception& e) {
        return fail(
            makeDriverErrorCode(server->m_opt.m_origin, Error(e.what()), kErrBrowserListen,
                                "Failed to create HTTP listener for Browser Authentication"));
    }
    return server;
}

HttpServer::~HttpServer() {
    if (m_thread.joinable()) {
        const char c = 0;
        [[maybe_unused]] const auto n = ::write(m_stopWrite.get(), &c, 1);
        m_thread.join();
    }
}

std::string HttpServer::getLocalPort() const {
    return std::to_string(m_uPort);
}

namespace {

Error acceptTimeout() {
    return causeOf(
        platform::makeTransportError(platform::TransportErrorKind::Timeout, "accept: i/o timeout"));
}

// An answer to a connection that does not end the wait: written once without
// waiting (it is far smaller than a socket's buffer); what does not go is lost.
void answerAndDrop(int fd, CallbackPage page) {
    const std::string sResponse = buildCallbackResponse(page, -1);
    [[maybe_unused]] const auto n = ::send(fd, sResponse.data(), sResponse.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

Status HttpServer::acceptPending(std::vector<PendingRequest>& aPending,
                                 platform::Clock::time_point browserDeadline) {
    for (int fdListener : {m_listener.get(), m_listener6.get()}) {
        if (fdListener < 0)
            continue;
        for (;;) {
            const int fd = ::accept4(fdListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == ECONNABORTED || errno == EINTR)
                    continue;
                return fail(errnoCause("accept", errno));
            }
            // A flood of connections makes room by dropping the oldest, which
            // has had the most time to send its request.
            if (aPending.size() >= kHttpServerMaxConnections)
                aPending.erase(aPending.begin());
            PendingRequest pending;
            pending.m_fd.reset(fd);
            pending.m_deadline =
                std::min(platform::Clock::now() + m_opt.m_readTimeout, browserDeadline);
            pending.m_tAccepted = std::chrono::steady_clock::now();
            aPending.push_back(std::move(pending));
            QSQL_DEBUG(m_opt.m_uLogMask, "httpServer accepted a connection (%v open)",
                       aPending.size());
        }
    }
    return ok();
}

Status HttpServer::answerCallback(PendingRequest& pending, CallbackPage page) {
    const ErrorOrigin& origin = m_opt.m_origin;
    auto conn = platform::TcpConnection::adopt(std::move(pending.m_fd));
    if (!conn)
        return fail(makeDriverErrorCode(origin, causeOf(conn.error()), kErrBrowserRespond,
                                        "Failed to transmit HTTP response to browser"));
    m_conn = std::move(*conn);
    m_conn->setDeadline(platform::Clock::now() + m_opt.m_readTimeout);
    const std::string sResponse = buildCallbackResponse(page, m_opt.m_nBrowserTabTimeoutInMs);
    if (auto st = m_conn->writeAll(std::string_view(sResponse)); !st)
        return fail(makeDriverErrorCode(origin, causeOf(st.error()), kErrBrowserRespond,
                                        "Failed to transmit HTTP response to browser"));
    return ok();
}

Result<HttpServer::Served> HttpServer::readPending(PendingRequest& pending) {
    std::vector<std::uint8_t>::size_type uHave = pending.m_abyHead.size();
    const std::size_t uRoom = m_opt.m_uMaxHeadBytes > uHave ? m_opt.m_uMaxHeadBytes - uHave : 0;
    pending.m_abyHead.resize(uHave + std::min<std::size_t>(uRoom, 4096));
    const auto n = ::recv(pending.m_fd.get(), pending.m_abyHead.data() + uHave,
                          pending.m_abyHead.size() - uHave, 0);
    pending.m_abyHead.resize(uHave + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Served::Open;
    if (n <= 0 && uRoom > 0)
        return Served::Closed;  // the peer left, or its connection broke, before its head ended

    CallbackRequest request =
        readCallbackRequest(pending.m_abyHead, m_opt.m_sExpectedPrefix, m_opt.m_uMaxHeadBytes);
    if (request.kind == RequestKind::Incomplete)
        return Served::Open;
    QSQL_TIMING(m_opt.m_uLogMask, "Waiting to read HTTP headers took %v",
                formatElapsed(pending.m_tAccepted));
    if (hasDumpLog(m_opt.m_uLogMask)) {
        const auto& raw = pending.m_abyHead;
        const std::string sShown = redactCallbackCode(
            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        dumpLogHexDump(
            "HTTP request headers",
            std::span(reinterpret_cast<const std::uint8_t*>(sShown.data()), sShown.size()));
    }
    if (request.kind != RequestKind::Callback) {
        answerAndDrop(pending.m_fd.get(), request.kind == RequestKind::NotFound
                                              ? CallbackPage::NotFound
                                              : CallbackPage::BadRequest);
        return Served::Closed;
    }
    // The page tells the user what the logon will make of the callback: an
    // error from the identity provider or a missing code is a failed logon.
    // A callback of another state was not sent for this logon and ends nothing.
    const CallbackOutcome outcome =
        m_opt.m_judge ? m_opt.m_judge(request.params) : CallbackOutcome::Failed;
    if (outcome == CallbackOutcome::NotThisLogon) {
        QSQL_DEBUG(m_opt.m_uLogMask, "httpServer: a callback not sent for this logon, refused");
        answerAndDrop(pending.m_fd.get(), CallbackPage::BadRequest);
        return Served::Closed;
    }
    if (auto st =
            answerCallback(pending, outcome == CallbackOutcome::Completed ? CallbackPage::Completed
                                                                          : CallbackPage::Failed);
        !st)
        return fail(st.error());
    m_mapRequestParams = std::move(request.params);
    return Served::Done;
}

Status HttpServer::serve() {
    const ErrorOrigin& origin = m_opt.m_origin;
    QSQL_DEBUG(m_opt.m_uLogMask, "httpServer listening on port %v", m_uPort);
    const auto tAccept = std::chrono::steady_clock::now();
    auto failAccept = [&](const Error& cause) {
        QSQL_TIMING(m_opt.m_uLogMask, "Waiting for httpServer.m_listener.Accept took %v",
                    formatElapsed(tAccept));
        return fail(makeDriverErrorCode(origin, cause, kErrBrowserAccept,
                                        "Failed to accept HTTP request from browser"));
    };
    // A time that has already passed fails at once, even with a connection waiting.
    if (m_opt.m_nBrowserTimeoutInMs <= 0)
        return failAccept(acceptTimeout());
    const auto browserDeadline =
        platform::Clock::now() + std::chrono::milliseconds(m_opt.m_nBrowserTimeoutInMs);

    std::vector<PendingRequest> aPending;
    std::vector<pollfd> aPoll;
    for (;;) {
        const auto now = platform::Clock::now();
        if (now >= browserDeadline)
            return failAccept(acceptTimeout());
        // A connection that has not sent its head in its time is closed.
        std::erase_if(aPending, [&](const PendingRequest& p) { return p.m_deadline <= now; });

        aPoll.assign({{m_stopRead.get(), POLLIN, 0},
                      {m_listener.get(), POLLIN, 0},
                      {m_listener6.get(), POLLIN, 0}});
        auto wake = browserDeadline;
        for (const PendingRequest& p : aPending) {
            aPoll.push_back({p.m_fd.get(), POLLIN, 0});
            wake = std::min(wake, p.m_deadline);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        const int rc =
            ::poll(aPoll.data(), aPoll.size(),
                   static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000)));
        if (rc < 0 && errno != EINTR)
            return failAccept(errnoCause("poll", errno));
        if (rc <= 0)
            continue;
        if ((aPoll[0].revents & POLLIN) != 0)
            return failAccept(causeOf(platform::makeTransportError(
                platform::TransportErrorKind::Canceled, "accept: server stopped")));

        // The connections first (their places in aPoll follow the listeners),
        // then the new ones.
        std::vector<std::size_t> aClosed;
        for (std::size_t i = 0; i < aPending.size(); ++i) {
            if (aPoll[3 + i].revents == 0)
                continue;
            auto served = readPending(aPending[i]);
            if (!served)
                return fail(served.error());
            if (*served == Served::Done)
                return ok();
            if (*served == Served::Closed)
                aClosed.push_back(i);
        }
        for (auto it = aClosed.rbegin(); it != aClosed.rend(); ++it)
            aPending.erase(aPending.begin() + static_cast<std::ptrdiff_t>(*it));
        if ((aPoll[1].revents | aPoll[2].revents) != 0) {
            if (auto st = acceptPending(aPending, browserDeadline); !st)
                return failAccept(st.error());
        }
    }
}

void HttpServer::run() {
    TraceScope trace(m_opt.m_uLogMask, "httpServer.run");
    trace.enter("%v", m_uPort);
    try {
        if (auto st = serve(); !st)
            m_err = st.error();
    } catch (const std::exception& e) {
        m_err = formatError(std::nullopt, "httpServer failed: %v", std::string(e.what()));
    }
    // However the task ends: the accepted connection, then the listeners.
    if (m_conn) {
        (void)m_conn->close();  // the exchange is over; its outcome is already kept
        m_conn.reset();
    }
    m_listener.reset();
    m_listener6.reset();
}

Result<RequestParams> HttpServer::waitForRequestParams() {
    TraceScope trace(m_opt.m_uLogMask, "waitForRequestParams");
    trace.enter();
    const auto tWait = std::chrono::steady_clock::now();
    if (m_thread.joinable())
        m_thread.join();
    QSQL_TIMING(m_opt.m_uLogMask, "Waiting for httpServer took %v", formatElapsed(tWait));
    if (m_err) {
        QSQL_DEBUG(m_opt.m_uLogMask, "httpServer returned error: %v", *m_err);
        return fail(*m_err);
    }
    QSQL_DEBUG(m_opt.m_uLogMask, "httpServer returned: %v", formatParams(m_mapRequestParams));
    return std::move(m_mapRequestParams);
}

}  // namespace quendralsql
