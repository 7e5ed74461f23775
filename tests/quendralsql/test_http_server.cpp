// The callback listener: request-line and head reading, the response bytes,
// and the server driven over loopback by raw socket clients, hostile ones
// among them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/logon_support.h"
#include "quendralsql/HttpServer.h"
#include "quendralsql/Log.h"
#include "support/ConnectFlood.h"

using namespace quendralsql;
using namespace std::string_literals;

namespace {

// ---- request line ----------------------------------------------------------------

constexpr const char* kPrefix = "/openid-callback?";

struct LineCase {
    const char* sName;
    std::string sLine;
    RequestKind kind;
    RequestParams expected;
};

TEST(HttpServerRequestLine, Table) {
    using K = RequestKind;
    const std::vector<LineCase> cases = {
        {"code and state",
         "GET /openid-callback?code=abc&state=xy HTTP/1.1",
         K::Callback,
         {{"code", "abc"}, {"state", "xy"}}},
        {"empty query", "GET /openid-callback? HTTP/1.1", K::Callback, {}},
        {"code twice", "GET /openid-callback?code=1&state=s&code=2 HTTP/1.1", K::BadRequest, {}},
        {"state twice", "GET /openid-callback?state=f&state=s&code=c HTTP/1.1", K::BadRequest, {}},
        {"empty value twice", "GET /openid-callback?code=&code= HTTP/1.1", K::BadRequest, {}},
        {"piece without = ignored",
         "GET /openid-callback?flag&code=c&flag HTTP/1.1",
         K::Callback,
         {{"code", "c"}}},
        {"empty key", "GET /openid-callback?=text HTTP/1.1", K::Callback, {{"", "text"}}},
        {"value keeps later =", "GET /openid-callback?a=b=c HTTP/1.1", K::Callback, {{"a", "b=c"}}},
        {"escapes not decoded",
         "GET /openid-callback?code=a%2Fb+c HTTP/1.1",
         K::Callback,
         {{"code", "a%2Fb+c"}}},
        {"error redirect",
         "GET /openid-callback?error=access_denied HTTP/1.0",
         K::Callback,
         {{"error", "access_denied"}}},
        {"extra parts allowed",
         "GET /openid-callback?code=z HTTP/1.1 extra",
         K::Callback,
         {{"code", "z"}}},
        {"no question mark", "GET /openid-callback HTTP/1.1", K::NotFound, {}},
        {"other path", "GET /favicon.ico HTTP/1.1", K::NotFound, {}},
        {"POST", "POST /openid-callback?code=abc HTTP/1.1", K::BadRequest, {}},
        {"HEAD", "HEAD /openid-callback?code=abc HTTP/1.1", K::BadRequest, {}},
        {"lower-case get", "get /openid-callback?code=abc HTTP/1.1", K::BadRequest, {}},
        {"no version", "GET /openid-callback?code=abc", K::BadRequest, {}},
        {"bad version", "GET /openid-callback?code=abc FTP/1.1", K::BadRequest, {}},
        {"double space", "GET  /openid-callback?code=abc HTTP/1.1", K::BadRequest, {}},
        {"NUL", "GET /openid-callback?code=a\0b HTTP/1.1"s, K::BadRequest, {}},
        {"tab", "GET\t/openid-callback?code=ab HTTP/1.1", K::BadRequest, {}},
        {"empty line", "", K::BadRequest, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        const auto got = parseCallbackRequestLine(c.sLine, kPrefix);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.params, c.expected);
    }
}

// Damaged and hostile bytes: each is incomplete, refused or not found, and
// only a whole head decides.
TEST(HttpServerRequestHead, Table) {
    using K = RequestKind;
    const std::string sCallback = "GET /openid-callback?code=c&state=s HTTP/1.1";
    struct Case {
        const char* sName;
        std::string sBytes;
        K kind;
    } aCases[] = {
        {"nothing", "", K::Incomplete},
        {"line without end", sCallback, K::Incomplete},
        {"line, head not ended", sCallback + "\r\nHost: x\r\n", K::Incomplete},
        {"whole head", sCallback + "\r\nHost: x\r\n\r\n", K::Callback},
        {"bare line feeds", sCallback + "\nHost: x\n\n", K::Callback},
        {"body after the head", sCallback + "\r\n\r\nGET /favicon.ico HTTP/1.1", K::Callback},
        {"empty first line", "\r\n", K::BadRequest},
        {"random bytes", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\n"s, K::BadRequest},
        {"NUL in the line", "GET /openid-callback?\0 HTTP/1.1\r\n\r\n"s, K::BadRequest},
        {"HTTP/0.9", "GET /openid-callback?code=c&state=s\r\n\r\n", K::BadRequest},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", K::NotFound},
        {"POST", "POST /openid-callback?code=c HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         K::BadRequest},
        {"line over the bound", "GET /openid-callback?code=" + std::string(64, 'x'), K::BadRequest},
        {"head over the bound", sCallback + "\r\nX: " + std::string(40, 'f') + "\r\n\r\n",
         K::BadRequest},
        {"head ends at the bound",
         "GET /openid-callback?c=1 HTTP/1.1\r\nX: 1234567890123456789012\r\n\r\n", K::Callback},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const auto got = readCallbackRequest(
            std::span(reinterpret_cast<const std::uint8_t*>(c.sBytes.data()), c.sBytes.size()),
            kPrefix, 64);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.params.empty(), c.kind != K::Callback);
    }
}

// ---- response ----------------------------------------------------------------------

constexpr const char* kHead404 =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

TEST(HttpServerResponse, NotFoundHasNoBody) {
    EXPECT_EQ(buildCallbackResponse(CallbackPage::NotFound, 5000), kHead404);
}

TEST(HttpServerResponse, ResultPage) {
    const std::string s = buildCallbackResponse(CallbackPage::Completed, 5000);
    const auto headEnd = s.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(s.substr(0, headEnd + 4), std::string(kHead404).replace(9, 13, "200 OK"));
    const std::string body = s.substr(headEnd + 4);
    EXPECT_EQ(body,
              "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n"
              "<title>Quendral Browser Authentication</title>\r\n</head>\r\n"
              "<body style=\"background-color: DimGray;\" "
              "onload=\"setTimeout(window.close,5000);\">\r\n"
              "<p style=\"border-radius: 10pt;padding: 22pt;background: DarkOrange;color: "
              "white;text-align: center;font-family: sans-serif;font-weight: bolder;font-size: "
              "24pt;\">QUENDRAL BROWSER AUTHENTICATION COMPLETED</p>\r\n"
              "</body>\r\n</html>\r\n");
}

TEST(HttpServerResponse, FailurePage) {
    const std::string s = buildCallbackResponse(CallbackPage::Failed, 5000);
    EXPECT_EQ(s.substr(0, s.find("\r\n\r\n") + 4),
              std::string(kHead404).replace(9, 13, "400 Bad Request"));
    EXPECT_NE(s.find("QUENDRAL BROWSER AUTHENTICATION FAILED</p>"), std::string::npos);
    EXPECT_NE(s.find("background: DarkRed;"), std::string::npos);
    EXPECT_EQ(s.find("COMPLETED"), std::string::npos);
}

TEST(HttpServerResponse, TabTimeoutOnload) {
    struct Case {
        std::int64_t nMs;
        const char* sExpect;  // nullptr: no onload attribute
    };
    for (const Case& c : {Case{-1, nullptr}, Case{-5000, nullptr},
                          Case{0, "onload=\"setTimeout(window.close,0);\""},
                          Case{250, "onload=\"setTimeout(window.close,250);\""}}) {
        for (CallbackPage page : {CallbackPage::Completed, CallbackPage::Failed}) {
            SCOPED_TRACE(c.nMs);
            const std::string s = buildCallbackResponse(page, c.nMs);
            if (c.sExpect)
                EXPECT_NE(s.find(c.sExpect), std::string::npos);
            else
                EXPECT_EQ(s.find("onload"), std::string::npos);
            EXPECT_NE(s.find("<body style=\"background-color: DimGray;\""), std::string::npos);
        }
    }
}

// ---- log redaction ------------------------------------------------------------------

// Neither the code nor the state reaches the log, wherever in the head they stand.
TEST(HttpServerRedaction, CodeAndStateValuesHidden) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /openid-callback?code=SECRET&state=s HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET /openid-callback?code=<redacted>&state=<redacted> HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"GET /openid-callback?state=s&code=SECRET HTTP/1.1\r\n\r\n",
         "GET /openid-callback?state=<redacted>&code=<redacted> HTTP/1.1\r\n\r\n"},
        {"GET /openid-callback?code=A&code=B\r\n",
         "GET /openid-callback?code=<redacted>&code=<redacted>\r\n"},
        {"GET /openid-callback?xcode=keep&error=access_denied&session_state=k HTTP/1.1\r\n",
         "GET /openid-callback?xcode=keep&error=access_denied&session_state=k HTTP/1.1\r\n"},
        {"GET /favicon.ico HTTP/1.1\r\nReferer: https://idp/auth?client_id=c&state=S1#f\r\n\r\n",
         "GET /favicon.ico HTTP/1.1\r\nReferer: https://idp/auth?client_id=c&state=<redacted>#f\r\n"
         "\r\n"},
        {"GET /openid-callback?state=\tS2\r\n", "GET /openid-callback?state=<redacted>\tS2\r\n"},
        {"GET /openid-callback?code=", "GET /openid-callback?code=<redacted>"},
        // Percent-encoded in another URL, hex digits and names in any case, encoded again.
        {"GET /x HTTP/1.1\r\nReferer: https://idp/l?r=http%3A%2F%2Fh%2Fcb%3Fstate%3DS3%26code%3DC3"
         "&x=1\r\n",
         "GET /x HTTP/1.1\r\nReferer: https://idp/l?r=http%3A%2F%2Fh%2Fcb%3Fstate%3D<redacted>"
         "%26code%3D<redacted>&x=1\r\n"},
        {"Referer: /l?r=%2fcb%3fa%3d1%26STATE%3dS4%26Code%3dC4\r\n",
         "Referer: /l?r=%2fcb%3fa%3d1%26STATE%3d<redacted>%26Code%3d<redacted>\r\n"},
        {"Referer: /l?r=%252Fcb%253Fstate%253DS5%2526code%253DC5 x",
         "Referer: /l?r=%252Fcb%253Fstate%253D<redacted>%2526code%253D<redacted> x"},
        {"GET /p%3Fx%3D1%26y HTTP/1.1", "GET /p%3Fx%3D1%26y HTTP/1.1"},
        {"GET /p?state%3", "GET /p?state%3"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(redactCallbackSecrets(in), out);
    }
    EXPECT_EQ(formatCallbackParams({{"code", "C"}, {"error", "e"}, {"state", "S"}}),
              "map[code:<redacted> error:e state:<redacted>]");
}

// ---- server over loopback ----------------------------------------------------------

// A raw client socket with receive/send guards against hangs.
int dial(const std::string& sPort, bool bV6 = false) {
    const int fd = ::socket(bV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (bV6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<std::uint16_t>(std::stoi(sPort)));
        sa.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(sPort)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readToEnd(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return s;
        s.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends one request (a while after connecting, when asked) and returns the
// whole answer (the server closes after it).
std::string roundTrip(const std::string& sPort, const std::string& sRequest, bool bV6 = false,
                      std::chrono::milliseconds delay = {}) {
    const int fd = dial(sPort, bV6);
    if (fd < 0)
        return "<connect failed>";
    std::this_thread::sleep_for(delay);
    sendAll(fd, sRequest);
    std::string s = readToEnd(fd);
    ::close(fd);
    return s;
}

HttpServerOptions options(std::int64_t nBrowserMs = 10'000) {
    HttpServerOptions opt;
    opt.m_sExpectedPrefix = kPrefix;
    opt.m_nBrowserTimeoutInMs = nBrowserMs;
    opt.m_nBrowserTabTimeoutInMs = 5000;
    opt.m_origin.uSessionNumber = 7;
    // The callback of this logon carries state "s"; it completes the logon
    // when it carries a code as well.
    opt.m_judge = [](const RequestParams& params) {
        const auto it = params.find("state");
        if (it == params.end() || it->second.view() != "s")
            return CallbackOutcome::NotThisLogon;
        return params.contains("code") ? CallbackOutcome::Completed : CallbackOutcome::Failed;
    };
    return opt;
}

std::unique_ptr<HttpServer> start(HttpServerOptions opt) {
    auto server = HttpServer::newHttpServer(std::move(opt));
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().text());
    return server ? std::move(*server) : nullptr;
}

constexpr const char* kCallback = "GET /openid-callback?code=REAL&state=s HTTP/1.1\r\n\r\n";
const RequestParams kCallbackParams = {{"code", "REAL"}, {"state", "s"}};

// The real callback after whatever came before: answered as completed, its
// parameters the ones the wait returns.
void expectCallbackServed(HttpServer& server, std::chrono::milliseconds delay = {}) {
    EXPECT_EQ(roundTrip(server.getLocalPort(), kCallback, false, delay),
              buildCallbackResponse(CallbackPage::Completed, 5000));
    auto params = server.waitForRequestParams();
    ASSERT_TRUE(params.has_value()) << params.error().text();
    EXPECT_EQ(*params, kCallbackParams);
}

TEST(HttpServerLoopback, CallbackReturnsParams) {
    auto server = start(options());
    ASSERT_TRUE(server);
    const std::string port = server->getLocalPort();
    EXPECT_GT(std::stoi(port), 0);
    EXPECT_EQ(server->getLocalPort(), port);
    const std::string answer = roundTrip(port,
                                         "GET /openid-callback?code=A1%2B&state=s HTTP/1.1\r\n"
                                         "Host: localhost\r\nUser-Agent: test\r\n\r\n"
                                         "ignored body");
    EXPECT_EQ(answer, buildCallbackResponse(CallbackPage::Completed, 5000));
    auto params = server->waitForRequestParams();
    ASSERT_TRUE(params.has_value()) << params.error().text();
    EXPECT_EQ(*params, (RequestParams{{"code", "A1%2B"}, {"state", "s"}}));
}

TEST(HttpServerLoopback, CallbackOverIPv6Loopback) {
    auto server = start(options());
    ASSERT_TRUE(server);
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6";
    ::close(probe);
    const std::string answer = roundTrip(
        server->getLocalPort(), "GET /openid-callback?code=v6&state=s HTTP/1.1\r\n\r\n", true);
    if (answer == "<connect failed>")
        GTEST_SKIP() << "::1 not available";
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    auto params = server->waitForRequestParams();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->at("code"), "v6");
}

// Any local process can connect to the listener. Whatever a connection sends
// (or does not send), it gets its answer or is closed, and the wait for the
// real callback goes on.
TEST(HttpServerLoopback, HostileConnectionsNeverEndTheWait) {
    const std::string kOver(kHttpServerMaxHeadBytes + 100, 'x');
    struct Case {
        const char* sName;
        std::string sRequest;
        bool bHalfClose;      // the client ends its side after the request
        const char* sAnswer;  // the answer's start; "" none (closed without one)
    } aCases[] = {
        {"port scan", "", true, ""},
        {"wrong state", "GET /openid-callback?code=EVIL&state=forged HTTP/1.1\r\n\r\n", false,
         "HTTP/1.1 400 "},
        {"error without state", "GET /openid-callback?error=access_denied HTTP/1.1\r\n\r\n", false,
         "HTTP/1.1 400 "},
        {"no code, no state", "GET /openid-callback? HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 "},
        {"code twice", "GET /openid-callback?code=REAL&state=s&code=EVIL HTTP/1.1\r\n\r\n", false,
         "HTTP/1.1 400 "},
        {"state twice", "GET /openid-callback?state=forged&state=s&code=c HTTP/1.1\r\n\r\n", false,
         "HTTP/1.1 400 "},
        {"POST", "POST /openid-callback?code=c&state=s HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         false, "HTTP/1.1 400 "},
        {"HEAD", "HEAD /openid-callback?code=c&state=s HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 "},
        {"HTTP/0.9 line, then closed", "GET /openid-callback?code=c&state=s\r\n", true, ""},
        {"HTTP/0.9 line and empty line", "GET /openid-callback?code=c&state=s\r\n\r\n", false,
         "HTTP/1.1 400 "},
        {"random bytes", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, false,
         "HTTP/1.1 400 "},
        {"random bytes, then closed", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc"s, true, ""},
        {"NUL", "GET /openid-callback?code=c\0&state=s HTTP/1.1\r\n\r\n"s, false, "HTTP/1.1 400 "},
        {"another path", "GET /favicon.ico HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 "},
        {"silent until its limit", "", false, ""},
        // The server stops reading at its bound: the answer may be lost to the
        // reset that closing with unread bytes makes.
        {"request line over the bound", "GET /openid-callback?code=" + kOver, false, nullptr},
        {"header over the bound",
         "GET /openid-callback?code=c&state=s HTTP/1.1\r\nX-Filler: " + kOver + "\r\n\r\n", false,
         nullptr},
    };
    auto opt = options(60'000);
    opt.m_readTimeout = std::chrono::milliseconds(300);
    auto server = start(std::move(opt));
    ASSERT_TRUE(server);
    const std::string port = server->getLocalPort();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const int fd = dial(port);
        ASSERT_GE(fd, 0);
        sendAll(fd, c.sRequest);
        if (c.bHalfClose)
            ::shutdown(fd, SHUT_WR);
        const std::string sAnswer = readToEnd(fd);
        ::close(fd);
        if (c.sAnswer) {
            EXPECT_TRUE(sAnswer.starts_with(c.sAnswer)) << sAnswer;
        }
        // Nothing of the logon goes to a connection that is not its callback.
        EXPECT_EQ(sAnswer.find("AUTHENTICATION"), std::string::npos) << sAnswer;
    }

    // 50 connections at once, held open while the callback comes.
    std::vector<int> aFds;
    for (int i = 0; i < 50; ++i) {
        aFds.push_back(dial(port));
        ASSERT_GE(aFds.back(), 0);
    }
    expectCallbackServed(*server);
    for (int fd : aFds)
        ::close(fd);
}

// A connection that sends nothing, or a byte a second, neither holds the
// callback that comes after it nor the listener past the browser timeout.
TEST(HttpServerLoopback, SlowConnectionsHoldNothing) {
    auto opt = options(60'000);
    opt.m_readTimeout = std::chrono::milliseconds(60'000);
    auto server = start(std::move(opt));
    ASSERT_TRUE(server);
    const std::string port = server->getLocalPort();
    const int fdIdle = dial(port);
    const int fdTrickle = dial(port);
    ASSERT_GE(fdIdle, 0);
    ASSERT_GE(fdTrickle, 0);
    ASSERT_TRUE(sendAll(fdTrickle, "G"));
    const auto t0 = std::chrono::steady_clock::now();
    expectCallbackServed(*server);
    // Far less than the connections' own head limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    ::close(fdIdle);
    ::close(fdTrickle);

    // Only a silent connection: the browser timeout ends the wait, not the
    // connection's own limit.
    opt = options(300);
    opt.m_readTimeout = std::chrono::milliseconds(60'000);
    server = start(std::move(opt));
    ASSERT_TRUE(server);
    const int fd = dial(server->getLocalPort());
    ASSERT_GE(fd, 0);
    const auto t1 = std::chrono::steady_clock::now();
    auto params = server->waitForRequestParams();
    ::close(fd);
    ASSERT_FALSE(params.has_value());
    EXPECT_EQ(getErrorCode(params.error()), 559) << params.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(30));
}

// A callback the logon cannot go on with gets a page that says so; its
// parameters still go to the logon, which reports why. Without a judge no
// callback counts as completed.
TEST(HttpServerLoopback, CallbackTheLogonRefusesGetsTheFailurePage) {
    for (bool bJudge : {true, false}) {
        SCOPED_TRACE(bJudge);
        auto opt = options();
        if (!bJudge)
            opt.m_judge = nullptr;
        auto server = start(std::move(opt));
        ASSERT_TRUE(server);
        const std::string sRequest =
            bJudge ? "GET /openid-callback?error=access_denied&state=s HTTP/1.1\r\n\r\n"
                   : "GET /openid-callback?code=c&state=s HTTP/1.1\r\n\r\n";
        EXPECT_EQ(roundTrip(server->getLocalPort(), sRequest),
                  buildCallbackResponse(CallbackPage::Failed, 5000));
        auto params = server->waitForRequestParams();
        ASSERT_TRUE(params.has_value()) << params.error().text();
        EXPECT_EQ(params->size(), 2u);
    }
}

TEST(HttpServerLoopback, PipelinedSecondRequestNotServed) {
    auto server = start(options());
    ASSERT_TRUE(server);
    const std::string answer =
        roundTrip(server->getLocalPort(),
                  std::string(kCallback) + "GET /openid-callback?code=2&state=s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, buildCallbackResponse(CallbackPage::Completed, 5000));
    auto params = server->waitForRequestParams();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(*params, kCallbackParams);
}

// At every log level at once, neither the code nor the state shows in any
// line or hex dump: not the callback's, not those of refused requests that
// carry them, not a Referer's.
TEST(HttpServerLoopback, FullLoggingKeepsCodeAndStateOut) {
    const std::string kState = "St4te-0f-th1s-L0gon";
    const std::string kCode = "C0de-0f-th1s-L0gon";
    auto opt = options();
    opt.m_uLogMask = kLogTrace | kLogDebug | kLogDump | kLogTiming;
    opt.m_judge = [kState](const RequestParams& params) {
        const auto it = params.find("state");
        return it != params.end() && it->second.view() == kState ? CallbackOutcome::Completed
                                                                 : CallbackOutcome::NotThisLogon;
    };
    testing::internal::CaptureStdout();
    auto server = start(std::move(opt));
    ASSERT_TRUE(server);
    const std::string port = server->getLocalPort();
    for (const std::string& sRefused :
         {"GET /openid-callback?code=" + kCode + "&state=" + kState + "&state=" + kState +
              " HTTP/1.1\r\n\r\n",
          "POST /openid-callback?code=" + kCode + "&state=" + kState + " HTTP/1.1\r\n\r\n",
          "GET /favicon.ico HTTP/1.1\r\nReferer: https://idp/auth?state=" + kState + "\r\n\r\n"})
        roundTrip(port, sRefused);
    roundTrip(port, "GET /openid-callback?code=" + kCode + "&state=" + kState +
                        " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto params = server->waitForRequestParams();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(params.has_value()) << params.error().text();
    EXPECT_EQ(params->at("code"), kCode);
    for (const std::string& sSecret : {kCode, kState}) {
        EXPECT_EQ(log.find(sSecret), std::string::npos) << log;
        EXPECT_EQ(logon_test::findSecret(
                      log, ByteView(reinterpret_cast<const std::uint8_t*>(sSecret.data()),
                                    sSecret.size())),
                  "")
            << log;
    }
    for (const char* line :
         {"> enter newHttpServer", "> enter httpServer.run", "httpServer listening on port ",
          "Waiting to read HTTP headers took", "Waiting for httpServer took",
          "HTTP request headers", "httpServer returned: map[code:<redacted> state:<redacted>]"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// Three logons, each with the callback sent after the delay given into a
// flood of the kind given that has run for a moment.
void expectCallbacksServedUnderFlood(testsupport::ConnectFlood::Options flooding,
                                     std::chrono::milliseconds delay) {
    std::uint64_t uFlood = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto server = start(options(120'000));
        ASSERT_TRUE(server);
        testsupport::ConnectFlood flood(
            static_cast<std::uint16_t>(std::stoi(server->getLocalPort())), flooding);
        ASSERT_TRUE(flood.ready()) << "the flooding processes did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        expectCallbackServed(*server, delay);
        uFlood += flood.stop();
    }
    EXPECT_GT(uFlood, 1'200u);
    ::testing::Test::RecordProperty("flood_connections", std::to_string(uFlood));
}

// Several local processes flood the port with connections (about 10,000 a
// second in all when the machine keeps up), half of them held open and
// silent: the callback that comes in the middle of it is read and completes
// the wait, every time, even from a browser that takes a moment between its
// connect and its request (while a hundred more connections come).
TEST(HttpServerLoopback, CallbackCompletesUnderConnectionFlood) {
    expectCallbacksServedUnderFlood({}, std::chrono::milliseconds(10));
}

// Connections that send the start of a callback and never end it, four
// hundred kept by each of four processes while more come: a browser that
// takes 100 ms between its connect and its request still completes the logon.
TEST(HttpServerLoopback, CallbackSentLateCompletesUnderPartialHeadFlood) {
    expectCallbacksServedUnderFlood(
        {.nHeldEach = 400, .szPartialHead = "GET /openid-callback?state="},
        std::chrono::milliseconds(100));
}

// A flood without the callback: the wait ends at the browser timeout with an
// error that says what came instead.
TEST(HttpServerLoopback, FloodWithoutCallbackNamesWhatCame) {
    auto server = start(options(1'500));
    ASSERT_TRUE(server);
    testsupport::ConnectFlood flood(static_cast<std::uint16_t>(std::stoi(server->getLocalPort())),
                                    {.nProcesses = 2});
    auto params = server->waitForRequestParams();
    flood.stop();
    ASSERT_FALSE(params.has_value());
    EXPECT_EQ(getErrorCode(params.error()), 559);
    const std::string sText = params.error().text();
    EXPECT_NE(
        sText.find("Caused by accept: i/o timeout: no callback of this logon within 1500 ms; "),
        std::string::npos)
        << sText;
    EXPECT_NE(sText.find(" other connections came: "), std::string::npos) << sText;
    EXPECT_NE(sText.find(" closed before their request ended"), std::string::npos) << sText;
}

// A listening socket of another local process on a loopback address, on the
// port given or one the system picks; fd -1 when it cannot be had.
struct Squatter {
    int fd = -1;
    std::uint16_t uPort = 0;
    explicit Squatter(int family, std::uint16_t uWanted = 0) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        const int on = 1;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            sa->sin6_port = htons(uWanted);
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa->sin_port = htons(uWanted);
            len = sizeof *sa;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        uPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Squatter() {
        if (fd >= 0)
            ::close(fd);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    // Whether a connection reached it.
    bool reached() const {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            ::close(c);
        return c >= 0;
    }
};

// "localhost" may name 127.0.0.1 or ::1: the listener holds its port on both,
// and a port another process holds on either address is given up for another
// one, so the callback over either address reaches the listener alone.
TEST(HttpServerLoopback, SquatterOnEitherLoopbackAddressNeverGetsTheCallback) {
    if (Squatter probe(AF_INET6); probe.fd < 0)
        GTEST_SKIP() << "this machine has no IPv6 loopback address (::1 cannot be bound)";
    for (int family : {AF_INET6, AF_INET}) {
        SCOPED_TRACE(family == AF_INET6 ? "squatter on ::1" : "squatter on 127.0.0.1");
        Squatter squatter(family);
        ASSERT_GE(squatter.fd, 0);
        auto opt = options();
        opt.m_uPreferredPort = squatter.uPort;
        auto server = start(std::move(opt));
        ASSERT_TRUE(server);
        const std::string port = server->getLocalPort();
        EXPECT_NE(port, std::to_string(squatter.uPort));
        // Nobody else can take the listener's port on either address.
        for (int other : {AF_INET6, AF_INET})
            EXPECT_LT(Squatter(other, static_cast<std::uint16_t>(std::stoi(port))).fd, 0);
        EXPECT_EQ(roundTrip(port, kCallback, family == AF_INET6),
                  buildCallbackResponse(CallbackPage::Completed, 5000));
        auto params = server->waitForRequestParams();
        ASSERT_TRUE(params.has_value()) << params.error().text();
        EXPECT_EQ(*params, kCallbackParams);
        EXPECT_FALSE(squatter.reached());
    }
}

TEST(HttpServerLoopback, SecondConnectionRefused) {
    auto server = start(options());
    ASSERT_TRUE(server);
    const std::string port = server->getLocalPort();
    EXPECT_NE(roundTrip(port, kCallback).find("200 OK"), std::string::npos);
    auto params = server->waitForRequestParams();
    ASSERT_TRUE(params.has_value());
    // The listener is closed once the callback has been answered.
    EXPECT_EQ(dial(port), -1);
}

TEST(HttpServerLoopback, NoBrowserTimesOut) {
    for (std::int64_t ms : {0, 150}) {
        SCOPED_TRACE(ms);
        auto server = start(options(ms));
        ASSERT_TRUE(server);
        const std::string port = server->getLocalPort();
        auto params = server->waitForRequestParams();
        ASSERT_FALSE(params.has_value());
        EXPECT_EQ(getErrorCode(params.error()), 559);
        EXPECT_NE(params.error().text().find("Failed to accept HTTP request from browser"),
                  std::string::npos);
        EXPECT_NE(params.error().text().find("[Session 7]"), std::string::npos);
        EXPECT_NE(params.error().text().find("Caused by accept: i/o timeout"), std::string::npos);
        EXPECT_EQ(dial(port), -1);
    }
}

// A connection that ends, stalls or overruns before its head is whole is
// closed; the callback after it is served.
TEST(HttpServerLoopback, BrokenHeadsAreDroppedAndTheWaitGoesOn) {
    struct Case {
        const char* sName;
        std::size_t uMaxHead;
        std::string sSent;
        bool bClose;
    } aCases[] = {
        {"stalls", kHttpServerMaxHeadBytes, "GET /openid-callback?code=x&state=s HTTP/1.1\r\n",
         false},
        {"closes", kHttpServerMaxHeadBytes,
         "GET /openid-callback?code=x&state=s HTTP/1.1\r\nHost: a", true},
        {"oversized", 1024,
         "GET /openid-callback?code=" + std::string(4096, 'x') + "&state=s HTTP/1.1\r\n\r\n",
         false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        auto opt = options();
        opt.m_readTimeout = std::chrono::milliseconds(200);
        opt.m_uMaxHeadBytes = c.uMaxHead;
        auto server = start(std::move(opt));
        ASSERT_TRUE(server);
        const int fd = dial(server->getLocalPort());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.sSent);  // may fail part-way once the server has closed
        if (c.bClose)
            ::close(fd);
        else
            readToEnd(fd);  // until the server closes
        expectCallbackServed(*server);
        if (!c.bClose)
            ::close(fd);
    }
}

TEST(HttpServerLoopback, DefaultHeadBoundApplies) {
    auto server = start(options());
    ASSERT_TRUE(server);
    const int fd = dial(server->getLocalPort());
    ASSERT_GE(fd, 0);
    std::string req = "GET /openid-callback?code=1&state=s HTTP/1.1\r\n";
    while (req.size() <= kHttpServerMaxHeadBytes)
        req += "X-Filler: " + std::string(100, 'f') + "\r\n";
    req += "\r\n";
    sendAll(fd, req);
    readToEnd(fd);
    ::close(fd);
    expectCallbackServed(*server);
}

TEST(HttpServerLoopback, DroppedWithoutWaitStopsAccepting) {
    // A logon that fails after starting the server drops it; the destructor
    // must not sit out the browser timeout (the test would hang for minutes).
    auto server = start(options(600'000));
    ASSERT_TRUE(server);
    const std::string port = server->getLocalPort();
    server.reset();
    EXPECT_EQ(dial(port), -1);
}

}  // namespace
