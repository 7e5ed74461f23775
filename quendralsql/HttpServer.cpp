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
    if (::listen(fd.get(), 4) != 0)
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

std::optional<RequestParams> parseCallbackRequestLine(std::string_view sLine,
                                                      std::string_view sExpectedPrefix) {
    const auto parts = splitAll(sLine, ' ');
    if (parts.size() < 3 || parts[0] != "GET" || !parts[1].starts_with(sExpectedPrefix) ||
        !parts[2].starts_with("HTTP/"))
        return std::nullopt;
    RequestParams map;
    for (std::string_view piece : splitAll(parts[1].substr(sExpectedPrefix.size()), '&')) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        map[std::string(piece.substr(0, eq))] = piece.substr(eq + 1);
    }
    return map;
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
    if (page == CallbackPage::NotFound)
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

std::string redactCallbackCode(std::string_view sHead) {
    // Only the request target of the first line carries the query.
    const std::size_t lineEnd = std::min(sHead.find_first_of("\r\n"), sHead.size());
    const std::size_t q = sHead.substr(0, lineEnd).find('?');
    if (q == std::string_view::npos)
        return std::string(sHead);
    const std::size_t queryEnd = std::min(sHead.find(' ', q), lineEnd);
    std::string s(sHead.substr(0, q + 1));
    std::string_view query = sHead.substr(q + 1, queryEnd - q - 1);
    for (bool bFirst = true;; bFirst = false) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!bFirst)
            s += '&';
        if (piece.starts_with("code=")) {
            s += "code=";
            s += kRedacted;
        } else {
            s += piece;
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    s += sHead.substr(queryEnd);
    return s;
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

Result<platform::UniqueFd> HttpServer::acceptOne() {
    const auto deadline = platform::Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(
                                                       0, m_opt.m_nBrowserTimeoutInMs));
    // A deadline that has already passed fails at once, even with a
    // connection waiting.
    bool bFirst = true;
    for (;;) {
        if (bFirst && m_opt.m_nBrowserTimeoutInMs <= 0)
            return fail(causeOf(platform::makeTransportError(platform::TransportErrorKind::Timeout,
                                                             "accept: i/o timeout")));
        bFirst = false;
        pollfd fds[3] = {{m_stopRead.get(), POLLIN, 0},
                         {m_listener.get(), POLLIN, 0},
                         {m_listener6.get(), POLLIN, 0}};
        const nfds_t n = m_listener6.valid() ? 3 : 2;
        for (nfds_t i = 1; i < n; ++i) {
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0)
                return platform::UniqueFd(fd);
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
                return fail(errnoCause("accept", errno));
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Clock::now());
        if (left.count() <= 0)
            return fail(causeOf(platform::makeTransportError(platform::TransportErrorKind::Timeout,
                                                             "accept: i/o timeout")));
        const int rc =
            ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
        if (rc < 0 && errno != EINTR)
            return fail(errnoCause("poll", errno));
        if (rc > 0 && (fds[0].revents & POLLIN) != 0)
            return fail(causeOf(platform::makeTransportError(platform::TransportErrorKind::Canceled,
                                                             "accept: server stopped")));
    }
}

Status HttpServer::serve() {
    const ErrorOrigin& origin = m_opt.m_origin;
    QSQL_DEBUG(m_opt.m_uLogMask, "httpServer listening on port %v", m_uPort);

    const auto tAccept = std::chrono::steady_clock::now();
    auto fd = acceptOne();
    QSQL_TIMING(m_opt.m_uLogMask, "Waiting for httpServer.m_listener.Accept took %v",
                formatElapsed(tAccept));
    if (!fd)
        return fail(makeDriverErrorCode(origin, fd.error(), kErrBrowserAccept,
                                        "Failed to accept HTTP request from browser"));
    auto conn = platform::TcpConnection::adopt(std::move(*fd));
    if (!conn)
        return fail(makeDriverErrorCode(origin, causeOf(conn.error()), kErrBrowserAccept,
                                        "Failed to accept HTTP request from browser"));
    m_conn = std::move(*conn);
    QSQL_DEBUG(m_opt.m_uLogMask, "httpServer.m_listener.Accept returned: %v",
               m_conn->remoteAddress().toString());

    // A connected peer that never completes its request must not hold the
    // logon forever: the head is read and the answer written within a bound.
    const auto ioDeadline = platform::Clock::now() + m_opt.m_readTimeout;
    m_conn->setDeadline(ioDeadline);

    const auto tRead = std::chrono::steady_clock::now();
    // The head's first line carries the authorization code: every storage the head is read
    // into is wiped when it goes.
    auto head = platform::readSecretHttpHeaders(*m_conn, m_opt.m_uMaxHeadBytes);
    QSQL_TIMING(m_opt.m_uLogMask, "Waiting to read HTTP headers took %v", formatElapsed(tRead));
    if (!head)
        return fail(makeDriverErrorCode(origin, causeOf(head.error().m_err), kErrBrowserReadHeaders,
                                        "Failed to read HTTP headers from browser"));
    if (hasDumpLog(m_opt.m_uLogMask)) {
        const auto& raw = head->m_block.m_abyRaw;
        const std::string sShown = redactCallbackCode(
            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        dumpLogHexDump(
            "HTTP request headers",
            std::span(reinterpret_cast<const std::uint8_t*>(sShown.data()), sShown.size()));
    }

    const auto& lines = head->m_block.m_asLines;
    const std::string_view sFirst = lines.empty() ? std::string_view() : lines.front().view();
    auto params = parseCallbackRequestLine(sFirst, m_opt.m_sExpectedPrefix);

    // The page tells the user what the logon will make of the callback: a
    // forged state, an error from the identity provider or a missing code is
    // a failed logon, whatever the path looked like.
    const CallbackPage page = !params ? CallbackPage::NotFound
                              : m_opt.m_isCompleted && m_opt.m_isCompleted(*params)
                                  ? CallbackPage::Completed
                                  : CallbackPage::Failed;
    const std::string sResponse = buildCallbackResponse(page, m_opt.m_nBrowserTabTimeoutInMs);
    if (auto st = m_conn->writeAll(std::string_view(sResponse)); !st)
        return fail(makeDriverErrorCode(origin, causeOf(st.error()), kErrBrowserRespond,
                                        "Failed to transmit HTTP response to browser"));
    if (params)
        m_mapRequestParams = std::move(*params);
    return ok();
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
