// A small HTTP/1.1 server on 127.0.0.1 for tests: CRL and OCSP services and
// a stand-in identity provider. One connection at a time, one request per
// connection, answered by fixed paths or by a handler; optionally over TLS
// with a certificate made by the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct StubRequest {
    std::string sMethod;
    std::string sTarget;  // path and query as sent
    std::string sPath;    // without the query
    std::string sHead;    // request line and headers
    std::string sBody;
};

struct StubResponse {
    std::string sStatus = "200 OK";
    std::string sBody;
    std::vector<std::pair<std::string, std::string>> aasHeaders;
    bool bAnnounceLength = true;  // false: the body ends when the connection closes
};

using StubHandler = std::function<StubResponse(const StubRequest&)>;

// The server certificate and key of a TLS stub (PEM texts).
struct StubTls {
    std::string sCertPEM;
    std::string sKeyPEM;
};

class LoopbackHttp {
public:
    // Answers the fixed paths ({status, body}); 404 for every other path.
    explicit LoopbackHttp(std::map<std::string, std::pair<std::string, std::string>> mapPaths)
        : m_mapPaths(std::move(mapPaths)) {
        start();
    }
    // Answers through the handler; the fixed paths (setPath) come first.
    explicit LoopbackHttp(StubHandler handler, const StubTls* pTls = nullptr)
        : m_handler(std::move(handler)) {
        if (pTls != nullptr)
            initTls(*pTls);
        start();
    }
    ~LoopbackHttp() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
        if (m_pCtx != nullptr)
            SSL_CTX_free(m_pCtx);
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::uint16_t port() const { return m_uPort; }
    std::string url(const std::string& sPath, const std::string& sHost = "127.0.0.1") const {
        return std::string(m_pCtx ? "https://" : "http://") + sHost + ":" +
               std::to_string(m_uPort) + sPath;
    }
    int requests() const { return m_nRequests; }
    int requests(const std::string& sPath) const {
        std::lock_guard lock(m_mutex);
        auto it = m_mapCounts.find(sPath);
        return it == m_mapCounts.end() ? 0 : it->second;
    }
    std::vector<StubRequest> received() const {
        std::lock_guard lock(m_mutex);
        return m_aReceived;
    }
    // Adds or replaces an answer for a path.
    void setPath(const std::string& sPath, std::string sStatus, std::string sBody) {
        std::lock_guard lock(m_mutex);
        m_mapPaths[sPath] = {std::move(sStatus), std::move(sBody)};
    }

private:
    void initTls(const StubTls& tls) {
        m_pCtx = SSL_CTX_new(TLS_server_method());
        BIO* certBio = BIO_new_mem_buf(tls.sCertPEM.data(), static_cast<int>(tls.sCertPEM.size()));
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO* keyBio = BIO_new_mem_buf(tls.sKeyPEM.data(), static_cast<int>(tls.sKeyPEM.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(m_pCtx, cert);
        SSL_CTX_use_PrivateKey(m_pCtx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(certBio);
        BIO_free(keyBio);
    }

    void start() {
        ::signal(SIGPIPE, SIG_IGN);  // a client may hang up before the answer is written
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 8);
        socklen_t n = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_uPort = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    // Reads and writes the plain socket or its TLS session.
    struct Channel {
        int fd;
        SSL* ssl;
        long recv(char* p, std::size_t n) {
            return ssl ? SSL_read(ssl, p, static_cast<int>(n))
                       : static_cast<long>(::recv(fd, p, n, 0));
        }
        void send(const std::string& s) {
            if (ssl)
                SSL_write(ssl, s.data(), static_cast<int>(s.size()));
            else
                ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        }
    };

    void serve() {
        for (;;) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            timeval tv{5, 0};  // a client that stops talking does not hold the stub
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = nullptr;
            if (m_pCtx != nullptr) {
                ssl = SSL_new(m_pCtx);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ERR_clear_error();
                    ::close(c);
                    continue;
                }
            }
            Channel ch{c, ssl};
            serveOne(ch);
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            ERR_clear_error();
            ::close(c);
        }
    }

    void serveOne(Channel& ch) {
        std::string sReq;
        char buf[4096];
        while (sReq.find("\r\n\r\n") == std::string::npos) {
            const long n = ch.recv(buf, sizeof buf);
            if (n <= 0)
                return;
            sReq.append(buf, static_cast<std::size_t>(n));
        }
        // Read a request body too, so that closing never resets the connection
        // under an unread POST.
        const std::size_t nHead = sReq.find("\r\n\r\n");
        std::size_t nWant = nHead + 4;
        for (const char* sName : {"Content-Length: ", "content-length: "}) {
            const std::size_t nLen = sReq.find(sName);
            if (nLen != std::string::npos && nLen < nHead)
                nWant += std::stoul(sReq.substr(nLen + 16));
        }
        while (sReq.size() < nWant) {
            const long n = ch.recv(buf, sizeof buf);
            if (n <= 0)
                break;
            sReq.append(buf, static_cast<std::size_t>(n));
        }
        StubRequest req;
        req.sHead = sReq.substr(0, nHead);
        req.sBody = sReq.substr(nHead + 4);
        req.sMethod = sReq.substr(0, sReq.find(' '));
        const std::size_t nStart = sReq.find(' ') + 1;
        req.sTarget = sReq.substr(nStart, sReq.find(' ', nStart) - nStart);
        req.sPath = req.sTarget.substr(0, req.sTarget.find('?'));
        ++m_nRequests;

        StubResponse resp;
        bool bFixed = false;
        {
            std::lock_guard lock(m_mutex);
            ++m_mapCounts[req.sPath];
            m_aReceived.push_back(req);
            auto it = m_mapPaths.find(req.sPath);
            if (it != m_mapPaths.end()) {
                resp.sStatus = it->second.first;
                resp.sBody = it->second.second;
                bFixed = true;
            }
        }
        if (!bFixed) {
            if (m_handler)
                resp = m_handler(req);
            else
                resp.sStatus = "404 Not Found";
        }
        std::string sResp = "HTTP/1.1 " + resp.sStatus + "\r\nConnection: close\r\n";
        if (resp.bAnnounceLength)
            sResp += "Content-Length: " + std::to_string(resp.sBody.size()) + "\r\n";
        for (const auto& [sName, sValue] : resp.aasHeaders)
            sResp += sName + ": " + sValue + "\r\n";
        sResp += "\r\n" + resp.sBody;
        ch.send(sResp);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_mapPaths;  // guarded by m_mutex
    std::map<std::string, int> m_mapCounts;                                 // guarded by m_mutex
    std::vector<StubRequest> m_aReceived;                                   // guarded by m_mutex
    StubHandler m_handler;
    SSL_CTX* m_pCtx = nullptr;
    int m_fd = -1;
    std::uint16_t m_uPort = 0;
    std::atomic<int> m_nRequests{0};
    std::thread m_thread;
};

}  // namespace testsupport
