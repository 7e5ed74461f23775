// The concurrent connect: from the (host name, address) pairs of COP discovery
// to one usable socket.
//
// Every address is combined with the ports the sslmode allows (the database
// port, the HTTPS port or both, in the sslmode's order of preference); targets
// that failed recently are skipped (connect_failure_ttl). Up to
// concurrent_limit dials run at once, each on a thread of its own, and a new
// one starts every concurrent_interval milliseconds or as soon as any attempt
// reports. The connecting thread alone tests each socket that connects:
//
//   HTTPS target:    certificate check, then the WebSocket upgrade
//   ALLOW / PREFER:  a Config exchange, then the port rules (ALLOW takes the
//                    HTTPS socket only when the database port is not offered,
//                    PREFER the database-port socket only when HTTPS is not)
//
// The first socket that passes wins; every other socket is closed and every
// thread is joined before connectToHost returns.
//
// Time limits: each dial (the TCP connect and, on the HTTPS port, the TLS
// handshake), the certificate check and the upgrade are bounded by
// connect_timeout, and all of it together by the logon context's deadline
// (the logon time-out over the whole open): whichever comes first. The dials
// run under the logon context, so that a cancel of it ends them too. Once the
// logon context has ended, the connect takes no further socket and fails with
// the context's interrupt error as the cause of "Failed to connect to".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Context.h"
#include "platform/TlsConnection.h"
#include "platform/Transport.h"
#include "quendralsql/CopDiscovery.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/ServiceSlot.h"
#include "quendralsql/Util.h"

namespace quendralsql {

class quendralConnection;
class WorkerThreadList;

// One connect target.
struct socketAddress {
    std::string m_sAddressAndPort;    // host:port, an IPv6 host in brackets
    std::string m_sResolvedHostName;  // empty when the host name is the address itself
    std::optional<platform::TlsConfig> m_configTLS;  // present for an HTTPS target

    bool isHTTPS() const { return m_configTLS.has_value(); }
    // m_sAddressAndPort, or m_sResolvedHostName "/" m_sAddressAndPort.
    std::string String() const;
};

// One connect attempt. The attempt's thread writes the dial's outcome before
// it reports; the connecting thread reads it only after it has taken the
// attempt from the completed list and joined the thread.
class ConnectThread {
public:
    ConnectThread() = default;
    ConnectThread(const ConnectThread&) = delete;
    ConnectThread& operator=(const ConnectThread&) = delete;
    ~ConnectThread();

    socketAddress m_sockAddr;
    std::unique_ptr<platform::Connection> m_socket;
    platform::CancelFunc m_cancelConnect;
    std::chrono::nanoseconds m_durElapsedTime{0};
    MaybeError m_err;
    std::chrono::system_clock::time_point m_timeFailure{};
    std::string m_sCertStatus;
    // The end of the certificate check: connect_timeout from the moment the
    // connecting thread takes the socket in, or the logon deadline when that
    // comes first; none when neither is set. The trust files are read by then,
    // and the CRL and OCSP downloads take at most half of it
    // (revocationCheckEnd, CertChecker.h). isUsableSocket sets it before the
    // check.
    platform::Deadline m_certCheckDeadline;

    // Starts the dial on a new thread. The dial's context is made here, under
    // the logon context (none: no such bound), before the thread exists, so
    // that cancelling a running attempt, or the end of the logon context,
    // always reaches its dial.
    void start(const quendralConnection& con, const platform::ContextPtr& logon,
               const socketAddress& target, std::uint32_t uTimeoutMs, WorkerThreadList& list);
    // Waits for the attempt's thread (m_death); harmless when none runs.
    void join();
    void closeSocket();

    std::string String() const;

private:
    void run(std::uint64_t uLogMask, const std::string& sCon, std::uint32_t uTimeoutMs,
             platform::ContextPtr ctx, WorkerThreadList& list);

    std::thread m_death;
};

// Where attempt threads report and the connecting thread waits.
class WorkerThreadList {
public:
    // Waits until at least one attempt has reported or the duration has passed
    // (zero: no limit), then takes every reported attempt.
    std::vector<ConnectThread*> waitForThreads(std::chrono::nanoseconds duration);
    void reportCompletion(ConnectThread* pThread);

private:
    Monitor m_mon;
    std::vector<ConnectThread*> m_listCompletedThreads;  // guarded by m_mon.L
};

// The process-wide map of recently failed targets: target text -> time of the
// last failure. Entries are overwritten, never removed.
class ConnectFailureMap {
public:
    void store(const std::string& sTarget, std::chrono::system_clock::time_point t);
    std::optional<std::chrono::system_clock::time_point> load(const std::string& sTarget) const;
    // "{key=value, key=value}" in the map's order.
    std::string String() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::chrono::system_clock::time_point> m_map;
};
extern ConnectFailureMap g_mapConnectFailures;

std::string formatSyncMap(const ConnectFailureMap& map);

// The certificate check of a TLS attempt: reads the attempt's TLS state and
// target and the session's ssl parameters; writes m_sCertStatus, and sets
// m_err when the socket must be rejected. installDriverServices() installs
// the real check (checkCert, CertChecker.h); its stand-in rejects every
// socket under VERIFY-CA and VERIFY-FULL and accepts it otherwise, with an
// empty status.
using CertificateCheck = std::function<void(quendralConnection& con, ConnectThread& attempt)>;
ServiceSlot<CertificateCheck>& certificateCheckService();
// nullptr puts the stand-in back. Returns the previous check (nullptr when
// that was the stand-in).
CertificateCheck setCertificateCheck(CertificateCheck check);
void runCertificateCheck(quendralConnection& con, ConnectThread& attempt);

socketAddress newSocketAddress(const quendralConnection& con, const nameAddress& na,
                               std::uint32_t uPort);

// The sslmode levels (ConParams::m_nSSLModeLevel), weakest first.
inline constexpr std::intptr_t kSSLDisable = 1;
inline constexpr std::intptr_t kSSLAllow = 2;
inline constexpr std::intptr_t kSSLPrefer = 3;
inline constexpr std::intptr_t kSSLRequire = 4;
inline constexpr std::intptr_t kSSLVerifyCA = 5;
inline constexpr std::intptr_t kSSLVerifyFull = 6;

// The ports to try for the sslmode level, in order.
std::vector<std::uint32_t> portsForSSLMode(std::intptr_t nSSLModeLevel, std::uint32_t uDbsPort,
                                           std::uint32_t uHttpsPort);

bool isUsableSocket(quendralConnection& con, const platform::ContextPtr& ctx,
                    ConnectThread& attempt);

// The logon context's error once it has ended: when it was cancelled, or when
// its deadline has passed (also in the moment before the context's timer
// marks it done, when a socket has already run into that deadline).
std::optional<std::string> logonEnded(const platform::ContextPtr& ctx);

// On success the session's m_socket, m_sCertStatus, m_durConnectTime and
// m_sConnectedHostName come from the winning attempt.
Status connectToHost(quendralConnection& con, const platform::ContextPtr& ctx,
                     const std::vector<nameAddress>& aPairs);

}  // namespace quendralsql
