#include "quendralsql/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// A listening, non-blocking, close-on-exec TCP socket on a loopback address,
// or the failing call and its errno.
struct Listening {
    platform::UniqueFd m_fd;
    const char* m_sCall = nullptr;
    int m_nErrno = 0;
};

Listening listenLoopback(int family, std::uint16_t uPort) {
    Listening out;
    out.m_fd.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto failed = [&out](const char* sCall) {
        out.m_sCall = sCall;
        out.m_nErrno = errno;
        out.m_fd.reset();
        return std::move(out);
    };
    if (!out.m_fd.valid())
        return failed("socket");
    int rc;
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(out.m_fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        const int on = 1;
        ::setsockopt(out.m_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(uPort);
        sa.sin6_addr = in6addr_loopback;
        rc = ::bind(out.m_fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0)
        return failed("bind");
    // Room for a burst of connections, so that the callback is not left
    // retrying its connect behind them.
    if (::listen(out.m_fd.get(), SOMAXCONN) != 0)
        return failed("listen");
    return out;
}

// The host has no IPv6 loopback address: nobody can listen on ::1, so
// "localhost" reaches only 127.0.0.1.
bool noIPv6Loopback(const Listening& l) {
    return l.m_nErrno == EAFNOSUPPORT || l.m_nErrno == EADDRNOTAVAIL ||
           l.m_nErrno == EPROTONOSUPPORT;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

// One port held on 127.0.0.1 and on ::1. "localhost" in the redirect may
// name either address; a port held on one only would leave the other to any
// local process, which would then receive the callback. A port that is taken
// on either address is given up for another one.
struct LoopbackListeners {
    platform::UniqueFd m_v4;
    platform::UniqueFd m_v6;  // none when the host has no IPv6 loopback
    std::uint16_t m_uPort = 0;
};

Result<LoopbackListeners> listenBothLoopbacks(std::uint16_t uPreferredPort) {
    Listening last;
    for (int i = 0; i < kHttpServerPortAttempts; ++i) {
        const std::uint16_t uTry = i == 0 ? uPreferredPort : 0;
        Listening v4 = listenLoopback(AF_INET, uTry);
        if (!v4.m_fd.valid()) {
            if (v4.m_nErrno == EADDRINUSE && uTry != 0)
                continue;
            return fail(errnoCause(v4.m_sCall, v4.m_nErrno));
        }
        const std::uint16_t uPort = boundPort(v4.m_fd.get());
        Listening v6 = listenLoopback(AF_INET6, uPort);
        if (v6.m_fd.valid() || noIPv6Loopback(v6))
            return LoopbackListeners{std::move(v4.m_fd), std::move(v6.m_fd), uPort};
        if (v6.m_nErrno != EADDRINUSE)
            return fail(errnoCause(v6.m_sCall, v6.m_nErrno));
        last = std::move(v6);
    }
    return fail(Error(formatText("no port free on both 127.0.0.1 and ::1 in %v attempts (%v)",
                                 kHttpServerPortAttempts,
                                 platform::makeErrnoError(last.m_sCall, last.m_nErrno).m_sText)));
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

namespace {

// The callback's parameters that tie it to the logon or buy its token.
constexpr std::string_view kSecretParams[] = {"code", "state"};

bool isSecretParam(std::string_view sName) {
    return std::find(std::begin(kSecretParams), std::end(kSecretParams), sName) !=
           std::end(kSecretParams);
}

}  // namespace

namespace {

// The length of the character c at the start of s, written as itself or
// percent-encoded any number of times ("%3D", "%253d", ...); 0 when s does
// not start with it.
std::size_t encodedCharLength(std::string_view s, char c) {
    if (s.empty())
        return 0;
    if (s[0] == c)
        return 1;
    if (s[0] != '%')
        return 0;
    std::size_t at = 1;
    while (s.size() >= at + 2 && s.substr(at, 2) == "25")
        at += 2;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(c);
    if (s.size() < at + 2 || std::toupper(static_cast<unsigned char>(s[at])) != kHex[u >> 4] ||
        std::toupper(static_cast<unsigned char>(s[at + 1])) != kHex[u & 0xF])
        return 0;
    return at + 2;
}

// The length of a query separator ("?" or "&", plain or encoded) at the start of s.
std::size_t separatorLength(std::string_view s) {
    return std::max(encodedCharLength(s, '?'), encodedCharLength(s, '&'));
}

// Whether s names a secret parameter, letters in any case.
bool namesSecretParam(std::string_view s) {
    return std::any_of(std::begin(kSecretParams), std::end(kSecretParams), [&](std::string_view n) {
        return s.size() == n.size() &&
               std::equal(s.begin(), s.end(), n.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    });
}

}  // namespace

std::string redactCallbackSecrets(std::string_view sHead) {
    // A query parameter begins after "?" or "&", wherever in the head it is,
    // also inside a URL carried percent-encoded in another (a Referer's
    // redirect address, say).
    std::string out;
    out.reserve(sHead.size());
    std::size_t at = 0;
    while (at < sHead.size()) {
        const std::size_t uSep = separatorLength(sHead.substr(at));
        if (uSep == 0) {
            out += sHead[at++];
            continue;
        }
        out += sHead.substr(at, uSep);
        at += uSep;
        std::size_t uName = 0;
        while (at + uName < sHead.size() && std::isalpha(static_cast<unsigned char>(sHead[at + uName])))
            ++uName;
        const std::size_t uEq = encodedCharLength(sHead.substr(at + uName), '=');
        if (uEq == 0 || !namesSecretParam(sHead.substr(at, uName)))
            continue;
        out += sHead.substr(at, uName + uEq);
        out += kRedacted;
        at += uName + uEq;
        while (at < sHead.size() && separatorLength(sHead.substr(at)) == 0 &&
               std::string_view(" \t\r\n#").find(sHead[at]) == std::string_view::npos)
            ++at;
    }
    return out;
}

std::string formatCallbackParams(const RequestParams& map) {
    // The log shows which parameters came, never the code or the state.
    std::string s = "map[";
    bool bFirst = true;
    for (const auto& [k, v] : map) {
        if (!bFirst)
            s += ' ';
        bFirst = false;
        s += k;
        s += ':';
        s += isSecretParam(k) ? kRedacted : v.view();
    }
    return s + "]";
}

std::string browserTimeoutText(std::int64_t nBrowserTimeoutInMs, const ConnectionCounts& c) {
    std::string s = formatText("accept: i/o timeout: no callback of this logon within %v ms",
                               nBrowserTimeoutInMs);
    if (c.m_uAccepted == 0 && c.m_uDeferred == 0)
        return s + " and no connection to the listener";
    s += formatText(
        "; %v other connections came: %v sent a request that was refused, "
        "%v closed before their request ended, %v sent nothing and were closed to "
        "make room for newer ones, %v sent no whole request within their limit",
        c.m_uAccepted, c.m_uRefused, c.m_uLeft, c.m_uDropped, c.m_uExpired);
    if (c.m_uDeferred != 0)
        s += formatText("; %v times no descriptor was left to accept one", c.m_uDeferred);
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
    // to loopback, on both addresses "localhost" may name.
    auto listeners = listenBothLoopbacks(options.m_uPreferredPort);
    if (!listeners)
        return fail(
            makeDriverErrorCode(options.m_origin, listeners.error(), kErrBrowserListen,
                                "Failed to create HTTP listener for Browser Authentication"));
    int aPipe[2];
    if (::pipe2(aPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(
            makeDriverErrorCode(options.m_origin, errnoCause("pipe", errno), kErrBrowserListen,
                                "Failed to create HTTP listener for Browser Authentication"));
    std::unique_ptr<HttpServer> server(
        new HttpServer(std::move(options), std::move(listeners->m_v4), std::move(listeners->m_v6),
                       listeners->m_uPort));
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

// An answer to a connection that does not end the wait: written once without
// waiting (it is far smaller than a socket's buffer); what does not go is lost.
void answerAndDrop(int fd, CallbackPage page) {
    const std::string sResponse = buildCallbackResponse(page, -1);
    [[maybe_unused]] const auto n = ::send(fd, sResponse.data(), sResponse.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

namespace {

// How long the listeners rest when no descriptor is left for a new connection.
constexpr std::chrono::milliseconds kAcceptPause{50};

bool outOfDescriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

std::size_t HttpServer::heldBytes(const std::vector<PendingRequest>& aPending) {
    std::size_t u = 0;
    for (const auto& p : aPending)
        u += p.m_abyHead.size();
    return u;
}

std::size_t HttpServer::pickToClose(const std::vector<PendingRequest>& aPending, bool bForBytes) {
    if (bForBytes) {
        // Memory is short: the one holding the most.
        return static_cast<std::size_t>(
            std::max_element(aPending.begin(), aPending.end(),
                             [](const PendingRequest& a, const PendingRequest& b) {
                                 return a.m_abyHead.size() < b.m_abyHead.size();
                             }) -
            aPending.begin());
    }
    // Among those past their grace, the one whose head has not moved for
    // longest; a young one is never closed for an older one. When every one
    // is young, the one whose head has taken longest so far.
    const auto graceEnd = platform::Clock::now() - kHttpServerGrace;
    std::optional<std::size_t> idle;
    std::size_t uOldest = 0;
    for (std::size_t i = 0; i < aPending.size(); ++i) {
        const PendingRequest& p = aPending[i];
        if (p.m_tAccepted <= graceEnd &&
            (!idle || p.m_lastProgress < aPending[*idle].m_lastProgress))
            idle = i;
        if (p.m_tAccepted < aPending[uOldest].m_tAccepted)
            uOldest = i;
    }
    return idle.value_or(uOldest);
}

Result<HttpServer::Served> HttpServer::makeRoom(Connections& conns, std::size_t uKeep) {
    auto& aPending = conns.m_aPending;
    for (;;) {
        const bool bForBytes = heldBytes(aPending) > kHttpServerMaxHeldBytes;
        if (aPending.size() <= uKeep && !bForBytes)
            return Served::Open;
        const auto it = aPending.begin() + static_cast<std::ptrdiff_t>(
                                               pickToClose(aPending, bForBytes));
        // It may have sent its head since it was last read: a connection with
        // its request here is served, never dropped; one that moved on since
        // is no longer the one to close.
        const std::size_t uHad = it->m_abyHead.size();
        auto served = readPending(*it, conns.m_counts);
        if (!served || *served == Served::Done)
            return served;
        if (*served == Served::Closed) {
            aPending.erase(it);
            continue;
        }
        if (it->m_abyHead.size() != uHad && !bForBytes)
            continue;
        aPending.erase(it);
        ++conns.m_counts.m_uDropped;
    }
}

Result<HttpServer::Served> HttpServer::acceptPending(Connections& conns,
                                                     platform::Clock::time_point browserDeadline) {
    auto& aPending = conns.m_aPending;
    for (int fdListener : {m_listener.get(), m_listener6.get()}) {
        if (fdListener < 0)
            continue;
        // A batch at a time, so that the open connections are read between
        // batches however fast new ones come.
        for (std::size_t uBatch = 0; uBatch < kHttpServerAcceptBatch; ++uBatch) {
            const int fd = ::accept4(fdListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == ECONNABORTED || errno == EINTR)
                    continue;
                if (!outOfDescriptors(errno))
                    return fail(makeDriverErrorCode(m_opt.m_origin, errnoCause("accept", errno),
                                                    kErrBrowserAccept,
                                                    "Failed to accept HTTP request from browser"));
                // Room is made as for a full table; with nothing to close the
                // listeners rest a moment instead of failing the logon.
                ++conns.m_counts.m_uDeferred;
                if (aPending.empty()) {
                    conns.m_acceptPausedUntil = platform::Clock::now() + kAcceptPause;
                    return Served::Open;
                }
                if (auto served = makeRoom(conns, aPending.size() - 1);
                    !served || *served == Served::Done)
                    return served;
                continue;
            }
            ++conns.m_counts.m_uAccepted;
            PendingRequest pending;
            pending.m_fd.reset(fd);
            pending.m_deadline =
                std::min(platform::Clock::now() + m_opt.m_readTimeout, browserDeadline);
            pending.m_tAccepted = std::chrono::steady_clock::now();
            pending.m_lastProgress = pending.m_tAccepted;
            // Its request may be here already: read at once, before anything
            // else can push it out.
            auto served = readPending(pending, conns.m_counts);
            if (!served || *served == Served::Done)
                return served;
            if (*served != Served::Open)
                continue;
            if (auto room = makeRoom(conns, kHttpServerMaxConnections - 1);
                !room || *room == Served::Done)
                return room;
            aPending.push_back(std::move(pending));
        }
    }
    QSQL_DEBUG(m_opt.m_uLogMask, "httpServer: %v connections accepted, %v open",
               conns.m_counts.m_uAccepted, aPending.size());
    return Served::Open;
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

Result<HttpServer::Served> HttpServer::readPending(PendingRequest& pending,
                                                   ConnectionCounts& counts) {
    std::vector<std::uint8_t>::size_type uHave = pending.m_abyHead.size();
    const std::size_t uRoom = m_opt.m_uMaxHeadBytes > uHave ? m_opt.m_uMaxHeadBytes - uHave : 0;
    pending.m_abyHead.resize(uHave + std::min<std::size_t>(uRoom, 4096));
    const auto n = ::recv(pending.m_fd.get(), pending.m_abyHead.data() + uHave,
                          pending.m_abyHead.size() - uHave, 0);
    pending.m_abyHead.resize(uHave + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    // Many connections may be open at once: each holds what it sent, no more.
    if (pending.m_abyHead.capacity() - pending.m_abyHead.size() > 1024)
        pending.m_abyHead.shrink_to_fit();
    if (n > 0)
        pending.m_lastProgress = platform::Clock::now();
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Served::Open;
    if (n <= 0 && uRoom > 0) {
        ++counts.m_uLeft;
        return Served::Closed;  // the peer left, or its connection broke, before its head ended
    }

    CallbackRequest request =
        readCallbackRequest(pending.m_abyHead, m_opt.m_sExpectedPrefix, m_opt.m_uMaxHeadBytes);
    if (request.kind == RequestKind::Incomplete)
        return Served::Open;
    QSQL_TIMING(m_opt.m_uLogMask, "Waiting to read HTTP headers took %v",
                formatElapsed(pending.m_tAccepted));
    if (hasDumpLog(m_opt.m_uLogMask)) {
        const auto& raw = pending.m_abyHead;
        const std::string sShown = redactCallbackSecrets(
            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        dumpLogHexDump(
            "HTTP request headers",
            std::span(reinterpret_cast<const std::uint8_t*>(sShown.data()), sShown.size()));
    }
    if (request.kind != RequestKind::Callback) {
        ++counts.m_uRefused;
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
        ++counts.m_uRefused;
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

Result<HttpServer::Served> HttpServer::readReady(Connections& conns,
                                                 const std::vector<pollfd>& aPoll) {
    // The connections' places in aPoll follow the stop pipe and the listeners.
    constexpr std::size_t kFirst = 3;
    auto& aPending = conns.m_aPending;
    std::size_t uKept = 0;
    for (std::size_t i = 0; i < aPending.size(); ++i) {
        if (aPoll[kFirst + i].revents != 0) {
            auto served = readPending(aPending[i], conns.m_counts);
            if (!served || *served == Served::Done)
                return served;
            if (*served == Served::Closed)
                continue;
        }
        if (uKept != i)
            aPending[uKept] = std::move(aPending[i]);
        ++uKept;
    }
    aPending.resize(uKept);
    return Served::Open;
}

Status HttpServer::serve() {
    const ErrorOrigin& origin = m_opt.m_origin;
    QSQL_DEBUG(m_opt.m_uLogMask, "httpServer listening on port %v", m_uPort);
    const auto tAccept = std::chrono::steady_clock::now();
    Connections conns;
    auto failAccept = [&](const Error& cause) {
        QSQL_TIMING(m_opt.m_uLogMask, "Waiting for httpServer.m_listener.Accept took %v",
                    formatElapsed(tAccept));
        return fail(makeDriverErrorCode(origin, cause, kErrBrowserAccept,
                                        "Failed to accept HTTP request from browser"));
    };
    auto failTimeout = [&] {
        return failAccept(causeOf(platform::makeTransportError(
            platform::TransportErrorKind::Timeout,
            browserTimeoutText(m_opt.m_nBrowserTimeoutInMs, conns.m_counts))));
    };
    auto finished = [&](const Result<Served>& served) -> std::optional<Status> {
        if (!served)
            return fail(served.error());
        if (*served == Served::Done)
            return ok();
        return std::nullopt;
    };
    // A time that has already passed fails at once, even with a connection waiting.
    if (m_opt.m_nBrowserTimeoutInMs <= 0)
        return failTimeout();
    const auto browserDeadline =
        platform::Clock::now() + std::chrono::milliseconds(m_opt.m_nBrowserTimeoutInMs);

    std::vector<pollfd> aPoll;
    for (;;) {
        const auto now = platform::Clock::now();
        if (now >= browserDeadline)
            return failTimeout();
        // A connection that has not sent its head in its time is closed.
        conns.m_counts.m_uExpired += std::erase_if(
            conns.m_aPending, [&](const PendingRequest& p) { return p.m_deadline <= now; });

        const bool bAccepting = now >= conns.m_acceptPausedUntil;
        const short nListen = bAccepting ? POLLIN : 0;
        aPoll.assign({{m_stopRead.get(), POLLIN, 0},
                      {m_listener.get(), nListen, 0},
                      {m_listener6.get(), nListen, 0}});
        auto wake =
            bAccepting ? browserDeadline : std::min(browserDeadline, conns.m_acceptPausedUntil);
        for (const PendingRequest& p : conns.m_aPending) {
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

        // The open connections first, then the new ones.
        if (auto st = finished(readReady(conns, aPoll)))
            return *st;
        if ((aPoll[1].revents | aPoll[2].revents) != 0) {
            if (auto st = finished(acceptPending(conns, browserDeadline)))
                return *st;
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
    QSQL_DEBUG(m_opt.m_uLogMask, "httpServer returned: %v",
               formatCallbackParams(m_mapRequestParams));
    return std::move(m_mapRequestParams);
}

}  // namespace quendralsql
