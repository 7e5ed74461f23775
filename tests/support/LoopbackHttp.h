// A small HTTP/1.1 server on 127.0.0.1 for tests: CRL and OCSP services and
// a stand-in identity provider, one request per connection, answered by fixed
// paths or by a handler; optionally over TLS with a certificate made by the
// test. It runs on the tests' one loopback server.
#pragma once

#include <openssl/pem.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackServer.h"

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
        : m_mapPaths(std::move(mapPaths)), m_server(serveWith(this), options(nullptr)) {}
    // Answers through the handler; the fixed paths (setPath) come first.
    explicit LoopbackHttp(StubHandler handler, const StubTls* pTls = nullptr)
        : m_handler(std::move(handler)),
          m_bTls(pTls != nullptr),
          m_server(serveWith(this), options(pTls)) {}
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::uint16_t port() const { return m_server.port(); }
    std::string url(const std::string& sPath, const std::string& sHost = "127.0.0.1") const {
        return std::string(m_bTls ? "https://" : "http://") + sHost + ":" + std::to_string(port()) +
               sPath;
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
    static LoopbackServer::Handler serveWith(LoopbackHttp* self) {
        return [self](Peer& peer) { self->serveOne(peer); };
    }

    // A client that stops talking holds a connection no longer than five seconds.
    static LoopbackOptions options(const StubTls* pTls) {
        LoopbackOptions o;
        o.readGuard = std::chrono::seconds(5);
        if (pTls == nullptr)
            return o;
        std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
            BIO_new_mem_buf(pTls->sCertPEM.data(), static_cast<int>(pTls->sCertPEM.size())),
            BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
            BIO_new_mem_buf(pTls->sKeyPEM.data(), static_cast<int>(pTls->sKeyPEM.size())),
            BIO_free);
        o.tlsCert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
        o.tlsKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr),
                       EVP_PKEY_free);
        return o;
    }

    // The request head and its body, as far as Content-Length announces one.
    static std::optional<StubRequest> readRequest(Peer& peer) {
        std::string sHead;
        std::uint8_t by;
        while (!sHead.ends_with("\r\n\r\n")) {
            if (sHead.size() > 65536 || !peer.readExact(&by, 1))
                return std::nullopt;
            sHead.push_back(static_cast<char>(by));
        }
        StubRequest req;
        req.sHead = sHead.substr(0, sHead.size() - 4);
        for (const char* sName : {"Content-Length: ", "content-length: "}) {
            const std::size_t nLen = sHead.find(sName);
            if (nLen == std::string::npos)
                continue;
            // Read the body too, so that closing never resets the connection under an
            // unread POST.
            if (auto body = peer.readExact(std::stoul(sHead.substr(nLen + 16))))
                req.sBody.assign(body->begin(), body->end());
        }
        req.sMethod = sHead.substr(0, sHead.find(' '));
        const std::size_t nStart = sHead.find(' ') + 1;
        req.sTarget = sHead.substr(nStart, sHead.find(' ', nStart) - nStart);
        req.sPath = req.sTarget.substr(0, req.sTarget.find('?'));
        return req;
    }

    void serveOne(Peer& peer) {
        auto req = readRequest(peer);
        if (!req)
            return;
        ++m_nRequests;
        StubResponse resp;
        bool bFixed = false;
        {
            std::lock_guard lock(m_mutex);
            ++m_mapCounts[req->sPath];
            m_aReceived.push_back(*req);
            auto it = m_mapPaths.find(req->sPath);
            if (it != m_mapPaths.end()) {
                resp.sStatus = it->second.first;
                resp.sBody = it->second.second;
                bFixed = true;
            }
        }
        if (!bFixed) {
            if (m_handler)
                resp = m_handler(*req);
            else
                resp.sStatus = "404 Not Found";
        }
        std::string sResp = "HTTP/1.1 " + resp.sStatus + "\r\nConnection: close\r\n";
        if (resp.bAnnounceLength)
            sResp += "Content-Length: " + std::to_string(resp.sBody.size()) + "\r\n";
        for (const auto& [sName, sValue] : resp.aasHeaders)
            sResp += sName + ": " + sValue + "\r\n";
        sResp += "\r\n" + resp.sBody;
        peer.writeAll(sResp);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_mapPaths;  // guarded by m_mutex
    std::map<std::string, int> m_mapCounts;                                 // guarded by m_mutex
    std::vector<StubRequest> m_aReceived;                                   // guarded by m_mutex
    StubHandler m_handler;
    bool m_bTls = false;
    std::atomic<int> m_nRequests{0};
    LoopbackServer m_server;  // last: its threads use the members above
};

}  // namespace testsupport
