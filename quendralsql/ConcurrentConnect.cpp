#include "quendralsql/ConcurrentConnect.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/TcpConnection.h"
#include "platform/TlsConnection.h"
#include "quendralsql/Config.h"
#include "quendralsql/Gateway.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"

namespace quendralsql {

ConnectFailureMap g_mapConnectFailures;

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// The stand-in of the certificate check: with nothing that can verify, a
// socket that must be verified is refused.
void failClosedCertificateCheck(quendralConnection& con, ConnectThread& attempt) {
    if (con.m_params->m_nSSLModeLevel >= kSSLVerifyCA) {
        attempt.m_err = con.makeDriverError(
            std::nullopt,
            "TLS certificate verification failed for sslmode=%v: no certificate verification is "
            "available, so the certificate of %v cannot be trusted",
            con.m_params->M_sSSLMode, attempt.m_sockAddr.String());
    }
}

std::string kindOf(const socketAddress& target) {
    return target.isHTTPS() ? "HTTPS" : "Quendral";
}

// Fail-fast test: skip a target that failed less than the time-to-live ago.
// A failure time in the future (the clock was set back) does not skip.
bool skipRecentFailure(const quendralConnection& con, const std::string& sTarget) {
    const std::uint32_t uTTL = con.m_params->M_uConnectFailureTTL;
    if (uTTL == 0)
        return false;
    const auto failure = g_mapConnectFailures.load(sTarget);
    if (!failure)
        return false;
    const SystemTime tNow = std::chrono::system_clock::now();
    const SystemTime tUsable = *failure + std::chrono::seconds(uTTL);
    if (*failure > tNow || tNow >= tUsable)
        return false;
    QSQL_TIMING(&con,
                "Fail-fast connection attempt skipped due to failure at %v, %v will become usable "
                "at %v",
                formatTime(*failure), sTarget, formatTime(tUsable));
    return true;
}

std::vector<socketAddress> makeTargets(const quendralConnection& con,
                                       const std::vector<nameAddress>& aPairs) {
    std::vector<socketAddress> aTargets;
    for (const nameAddress& na : aPairs) {
        for (std::uint32_t uPort : con.m_auPorts) {
            socketAddress target = newSocketAddress(con, na, uPort);
            if (skipRecentFailure(con, target.m_sAddressAndPort))
                continue;
            const bool bDuplicate =
                std::any_of(aTargets.begin(), aTargets.end(), [&](const socketAddress& t) {
                    return t.m_sAddressAndPort == target.m_sAddressAndPort;
                });
            if (!bDuplicate)
                aTargets.push_back(std::move(target));
        }
    }
    QSQL_DEBUG(&con, "setSockAddrs=%v", listText(aTargets));
    return aTargets;
}

void setAttemptError(ConnectThread& attempt, Error err) {
    attempt.m_err = std::move(err);
    attempt.m_timeFailure = std::chrono::system_clock::now();
}

// connect_timeout from now, or the logon context's deadline when that is
// earlier: a step of the usability test that starts now (the certificate
// check, the gateway upgrade) ends by then.
platform::Deadline usabilityStepDeadline(const quendralConnection& con,
                                         const platform::ContextPtr& ctx) {
    const std::uint32_t uTimeoutMs = con.m_params->M_uConnectTimeoutMs;
    platform::Deadline deadline;
    if (uTimeoutMs > 0)
        deadline = platform::Clock::now() + std::chrono::milliseconds(uTimeoutMs);
    const platform::Deadline logon = ctx ? ctx->deadline() : std::nullopt;
    if (logon && (!deadline || *logon < *deadline))
        deadline = logon;
    return deadline;
}

bool httpsUpgrade(quendralConnection& con, const platform::ContextPtr& ctx,
                  ConnectThread& attempt) {
    // The upgrade exchange is bounded like the dial, so a peer that accepts
    // TLS and then says nothing cannot stall the connect.
    auto upgraded =
        gatewayUpgrade(con, std::move(attempt.m_socket), attempt.m_sockAddr.m_sAddressAndPort,
                       usabilityStepDeadline(con, ctx));
    if (!upgraded) {
        setAttemptError(attempt, upgraded.error());
        return false;
    }
    attempt.m_socket = std::move(*upgraded);
    // The upgrade's deadlines must not linger on the session socket.
    attempt.m_socket->setDeadline(std::nullopt);
    return true;
}

}  // namespace

std::optional<std::string> logonEnded(const platform::ContextPtr& ctx) {
    return ctx ? ctx->errNow() : std::nullopt;
}

// ---- socketAddress --------------------------------------------------------------

std::string socketAddress::String() const {
    if (m_sResolvedHostName.empty())
        return m_sAddressAndPort;
    return m_sResolvedHostName + "/" + m_sAddressAndPort;
}

socketAddress newSocketAddress(const quendralConnection& con, const nameAddress& na,
                               std::uint32_t uPort) {
    socketAddress target;
    target.m_sAddressAndPort = platform::joinHostPort(na.m_sAddress, format10Uint32(uPort));
    if (na.m_sHostName != na.m_sAddress)
        target.m_sResolvedHostName = na.m_sHostName;
    if (uPort == con.m_params->M_uHTTPSPort) {
        platform::TlsConfig cfg;
        cfg.m_uMinVersion = con.m_params->m_uTLSVersion;
        cfg.m_auCipherSuites = con.m_params->m_auTLSCiphers;
        // Targets are numeric addresses: no server name indication.
        target.m_configTLS = std::move(cfg);
    }
    return target;
}

std::vector<std::uint32_t> portsForSSLMode(std::intptr_t nSSLModeLevel, std::uint32_t uDbsPort,
                                           std::uint32_t uHttpsPort) {
    switch (nSSLModeLevel) {
        case kSSLDisable:
            return {uDbsPort};
        case kSSLAllow:
            return {uDbsPort, uHttpsPort};
        case kSSLPrefer:
            return {uHttpsPort, uDbsPort};
        default:
            return {uHttpsPort};
    }
}

// ---- fail-fast map -----------------------------------------------------------------

void ConnectFailureMap::store(const std::string& sTarget, SystemTime t) {
    std::lock_guard lock(m_mutex);
    m_map[sTarget] = t;
}

std::optional<SystemTime> ConnectFailureMap::load(const std::string& sTarget) const {
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(sTarget);
    if (it == m_map.end())
        return std::nullopt;
    return it->second;
}

std::string ConnectFailureMap::String() const {
    std::lock_guard lock(m_mutex);
    std::string s = "{";
    bool bFirst = true;
    for (const auto& [sKey, t] : m_map) {
        if (!bFirst)
            s += ", ";
        bFirst = false;
        s += sKey + "=" + formatTime(t);
    }
    return s + "}";
}

std::string formatSyncMap(const ConnectFailureMap& map) {
    return map.String();
}

// ---- certificate check -----------------------------------------------------------------

ServiceSlot<CertificateCheck>& certificateCheckService() {
    static ServiceSlot<CertificateCheck> s_slot(&failClosedCertificateCheck);
    return s_slot;
}

CertificateCheck setCertificateCheck(CertificateCheck check) {
    return certificateCheckService().exchange(std::move(check));
}

void runCertificateCheck(quendralConnection& con, ConnectThread& attempt) {
    certificateCheckService().current()(con, attempt);
}

// ---- attempts ------------------------------------------------------------------------

ConnectThread::~ConnectThread() {
    join();
}

std::string ConnectThread::String() const {
    return formatText("{m_sockAddr:%v m_socket:%v m_durElapsedTime:%v m_err:%v m_sCertStatus:%v}",
                      m_sockAddr.String(), m_socket ? "open" : "<nil>",
                      formatDuration(m_durElapsedTime), m_err, m_sCertStatus);
}

void ConnectThread::start(const quendralConnection& con, const platform::ContextPtr& logon,
                          const socketAddress& target, std::uint32_t uTimeoutMs,
                          WorkerThreadList& list) {
    m_sockAddr = target;
    // The dial's own context, under the logon context: the end of either ends
    // the dial.
    auto [ctx, cancel] = platform::Context::withCancel(logon);
    m_cancelConnect = std::move(cancel);
    const std::string sCon = con.hasTraceLog() ? con.String() : std::string();
    try {
        m_death = std::thread([this, uLogMask = con.logMask(), sCon, uTimeoutMs, ctx,
                               &list]() mutable { run(uLogMask, sCon, uTimeoutMs, ctx, list); });
    } catch (const std::exception& e) {
        // No thread to be had: the attempt fails like a dial would.
        m_err = Error(std::string("cannot start a connect thread: ") + e.what());
        m_timeFailure = std::chrono::system_clock::now();
        list.reportCompletion(this);
    }
}

void ConnectThread::run(std::uint64_t uLogMask, const std::string& sCon, std::uint32_t uTimeoutMs,
                        platform::ContextPtr ctx, WorkerThreadList& list) {
    QSQL_TRACE(uLogMask, "> enter ConnectThread.run %v thread=%v", sCon, String());
    const auto tStart = std::chrono::steady_clock::now();
    auto target = platform::parseNetAddress(m_sockAddr.m_sAddressAndPort);
    if (!target) {
        m_err = Error("invalid connect target " + m_sockAddr.m_sAddressAndPort);
    } else if (m_sockAddr.isHTTPS()) {
        auto r = platform::TlsConnection::dial(*target, *m_sockAddr.m_configTLS,
                                               std::chrono::milliseconds(uTimeoutMs), ctx);
        if (r)
            m_socket = std::move(*r);
        else
            m_err = Error(r.error().m_sText);
    } else {
        auto r =
            platform::TcpConnection::connect(*target, std::chrono::milliseconds(uTimeoutMs), ctx);
        if (r)
            m_socket = std::move(*r);
        else
            m_err = Error(r.error().m_sText);
    }
    m_durElapsedTime = std::chrono::steady_clock::now() - tStart;
    if (m_err)
        m_timeFailure = std::chrono::system_clock::now();
    QSQL_TRACE(uLogMask, "< leave ConnectThread.run %v thread=%v", sCon, String());
    list.reportCompletion(this);
}

void ConnectThread::join() {
    if (m_death.joinable())
        m_death.join();
}

void ConnectThread::closeSocket() {
    if (m_socket) {
        (void)m_socket->close();  // a socket of a lost race: nobody waits for it
        m_socket.reset();
    }
}

// ---- WorkerThreadList ---------------------------------------------------------------------

std::vector<ConnectThread*> WorkerThreadList::waitForThreads(std::chrono::nanoseconds duration) {
    std::unique_lock lock(m_mon.L);
    const auto tEnd = std::chrono::steady_clock::now() + duration;
    while (m_listCompletedThreads.empty()) {
        if (duration.count() <= 0) {
            m_mon.Wait(lock, std::chrono::nanoseconds(0));
            continue;
        }
        const auto left = tEnd - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0))
            break;
        m_mon.Wait(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    return std::exchange(m_listCompletedThreads, {});
}

void WorkerThreadList::reportCompletion(ConnectThread* pThread) {
    std::lock_guard lock(m_mon.L);
    m_listCompletedThreads.push_back(pThread);
    m_mon.Signal();
}

// ---- usability test -----------------------------------------------------------------------

bool isUsableSocket(quendralConnection& con, const platform::ContextPtr& ctx,
                    ConnectThread& attempt) {
    TraceScope trace(con.logMask(), "isUsableSocket");
    if (trace.on())
        trace.enter("%v thread=%v", &con, attempt.String());
    if (attempt.m_err)
        return false;
    if (!attempt.m_socket) {
        setAttemptError(attempt, connectionClosed(con));
        return false;
    }

    const ConParams& params = *con.m_params;
    const std::intptr_t nLevel = params.m_nSSLModeLevel;
    const bool bTLSSocket = isTLSSocket(attempt.m_socket.get());
    if (bTLSSocket) {
        attempt.m_certCheckDeadline = usabilityStepDeadline(con, ctx);
        runCertificateCheck(con, attempt);
        if (attempt.m_err) {
            attempt.m_timeFailure = std::chrono::system_clock::now();
            return false;
        }
        if (!httpsUpgrade(con, ctx, attempt))
            return false;
    }
    QSQL_DEBUG(&con, "Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v",
               attempt.m_sockAddr.String(), nLevel, bTLSSocket);

    if (nLevel == kSSLAllow || nLevel == kSSLPrefer) {
        if (auto st = configMessageHandshake(con, attempt.m_socket.get(), ctx); !st) {
            setAttemptError(attempt, st.error());
            return false;
        }
        const gtwConfig& gtw = *con.m_gtwConfig;
        const bool bLegacy = gtw.databasePortAvailable();
        const bool bHTTPS = gtw.httpsPortAvailable();
        QSQL_DEBUG(&con,
                   "Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v isLegacyPortAvailable=%v "
                   "isHTTPSPortAvailable=%v",
                   attempt.m_sockAddr.String(), nLevel, bTLSSocket, bLegacy, bHTTPS);
        if (nLevel == kSSLAllow && bTLSSocket && bLegacy) {
            setAttemptError(
                attempt,
                con.makeDriverError(
                    std::nullopt,
                    "sslmode=ALLOW cannot use HTTPS port %v connection because the database "
                    "has Quendral port connections enabled, but a connection cannot be made "
                    "on Quendral port %v",
                    params.M_uHTTPSPort, params.M_uDbsPort));
            return false;
        }
        if (nLevel == kSSLPrefer && !bTLSSocket && bHTTPS) {
            setAttemptError(
                attempt, con.makeDriverError(
                             std::nullopt,
                             "sslmode=PREFER cannot use Quendral port %v connection because the "
                             "database has HTTPS connections enabled, but a connection cannot be "
                             "made on HTTPS port %v",
                             params.M_uDbsPort, params.M_uHTTPSPort));
            return false;
        }
    }
    return true;
}

// ---- connectToHost --------------------------------------------------------------------------

namespace {

// The outcome of the attempts that have finished so far: the winner, or
// every failure with the target it was an attempt at.
struct AttemptsOutcome {
    struct Failure {
        std::string sTarget;  // "HTTPS connection to db1.x/10.0.0.1:443"
        MaybeError err;
    };
    ConnectThread* pWinner = nullptr;
    std::vector<Failure> aFailures;
};

// The cause of a connect that no attempt won: the one failure as it is, or
// every failure, each naming its target (sslmode PREFER and ALLOW try both
// ports, and a host may have several addresses).
MaybeError failuresCause(const AttemptsOutcome& outcome) {
    if (outcome.aFailures.size() <= 1)
        return outcome.aFailures.empty() ? std::nullopt : outcome.aFailures.front().err;
    std::vector<MaybeError> aErrors;
    for (const AttemptsOutcome::Failure& f : outcome.aFailures)
        aErrors.push_back(formatError(f.err, "%v failed", f.sTarget));
    return enumerateErrors(aErrors);
}

// Takes in one attempt that has reported: the first usable socket wins, a
// failure is counted and remembered for the failure time-to-live, and every
// socket that did not win is closed. Once the logon context has ended, no
// socket is tested any more and no failure is held against its target: the
// open ran out of time, whatever the target would have done.
void settleFinishedAttempt(quendralConnection& con, const platform::ContextPtr& ctx,
                           ConnectThread& attempt, AttemptsOutcome& outcome) {
    const auto tJoin = std::chrono::steady_clock::now();
    attempt.join();
    if (con.hasTimingLog()) {
        const char* sOutcome = attempt.m_err     ? "failed"
                               : outcome.pWinner ? "succeeded but was discarded"
                                                 : "succeeded";
        timingLog(
            formatText("%v connection attempt to %v with timeout %v ms took %v and %v, waiting for "
                       "thread took %v",
                       kindOf(attempt.m_sockAddr), attempt.m_sockAddr.String(),
                       con.m_params->M_uConnectTimeoutMs, formatDuration(attempt.m_durElapsedTime),
                       sOutcome, formatElapsed(tJoin)));
    }
    if (outcome.pWinner == nullptr && !logonEnded(ctx) && isUsableSocket(con, ctx, attempt)) {
        outcome.pWinner = &attempt;
        return;
    }
    if (attempt.m_err && !logonEnded(ctx)) {
        ++con.m_nConnectFailures;
        g_mapConnectFailures.store(attempt.m_sockAddr.m_sAddressAndPort, attempt.m_timeFailure);
        outcome.aFailures.push_back({formatText("%v connection to %v", kindOf(attempt.m_sockAddr),
                                                attempt.m_sockAddr.String()),
                                     attempt.m_err});
    }
    attempt.closeSocket();
}

// Attempts still running once a socket has won (or none can): cancelled,
// waited for and their sockets closed.
void discardRunningAttempts(const quendralConnection& con,
                            const std::vector<ConnectThread*>& aRunning) {
    for (ConnectThread* pAttempt : aRunning) {
        if (pAttempt->m_cancelConnect)
            pAttempt->m_cancelConnect();
    }
    for (ConnectThread* pAttempt : aRunning) {
        const auto tJoin = std::chrono::steady_clock::now();
        pAttempt->join();
        pAttempt->closeSocket();
        QSQL_TIMING(&con, "Discarded connection attempt to %v, waiting for thread took %v",
                    pAttempt->m_sockAddr.String(), formatElapsed(tJoin));
    }
}

}  // namespace

Status connectToHost(quendralConnection& con, const platform::ContextPtr& ctx,
                     const std::vector<nameAddress>& aPairs) {
    TraceScope trace(con.logMask(), "connectToHost");
    trace.enter("%v", &con);
    const ConParams& params = *con.m_params;

    if (con.m_auPorts.empty())
        con.m_auPorts =
            portsForSSLMode(params.m_nSSLModeLevel, params.M_uDbsPort, params.M_uHTTPSPort);
    QSQL_DEBUG(&con, "connectToHost: m_nSSLModeLevel=%v len(m_auPorts)=%v m_auPorts=%v",
               params.m_nSSLModeLevel, con.m_auPorts.size(), listText(con.m_auPorts));
    QSQL_DEBUG(&con, "Before connect loop: g_mapConnectFailures=%v",
               formatSyncMap(g_mapConnectFailures));

    const std::vector<socketAddress> aTargets = makeTargets(con, aPairs);

    // A limit of 0 would let no attempt start while the loop waits for one to
    // report; it is taken as 1.
    const std::size_t uLimit = std::max<std::uint32_t>(params.M_uLCCLimit, 1);
    const auto interval = std::chrono::milliseconds(params.M_uLCCIntervalMs);

    con.m_nConnectAttempts = 0;
    const auto tStart = std::chrono::steady_clock::now();
    WorkerThreadList list;
    std::vector<std::unique_ptr<ConnectThread>> aAttempts;  // owns every attempt
    std::vector<ConnectThread*> aRunning;
    AttemptsOutcome outcome;
    std::size_t uNext = 0;

    // The loop also ends with the logon context: every running dial is under
    // it, so the wait below returns when it ends.
    while (outcome.pWinner == nullptr && (uNext < aTargets.size() || !aRunning.empty()) &&
           !logonEnded(ctx)) {
        if (aRunning.size() < uLimit && uNext < aTargets.size()) {
            const socketAddress& target = aTargets[uNext++];
            ++con.m_nConnectAttempts;
            QSQL_TIMING(&con, "Attempting %v connection %v to %v", kindOf(target),
                        con.m_nConnectAttempts, target.m_sAddressAndPort);
            aAttempts.push_back(std::make_unique<ConnectThread>());
            ConnectThread* pAttempt = aAttempts.back().get();
            aRunning.push_back(pAttempt);
            pAttempt->start(con, ctx, target, params.M_uConnectTimeoutMs, list);
        }
        const bool bMayStartMore = aRunning.size() < uLimit && uNext < aTargets.size();
        const auto wait =
            bMayStartMore ? std::chrono::nanoseconds(interval) : std::chrono::nanoseconds(0);
        // An interval of 0 also waits without limit: the next attempt then
        // starts when one reports.
        for (ConnectThread* pAttempt : list.waitForThreads(wait)) {
            std::erase(aRunning, pAttempt);
            settleFinishedAttempt(con, ctx, *pAttempt, outcome);
        }
    }
    discardRunningAttempts(con, aRunning);

    con.m_durConnectTotalTime = std::chrono::steady_clock::now() - tStart;
    QSQL_TIMING(&con, "%v connection total time %v", params.M_sHostName,
                formatDuration(con.m_durConnectTotalTime));

    if (ConnectThread* pWinner = outcome.pWinner) {
        con.m_socket = std::shared_ptr<platform::Connection>(std::move(pWinner->m_socket));
        con.m_sCertStatus = pWinner->m_sCertStatus;
        con.m_durConnectTime = pWinner->m_durElapsedTime;
        con.m_sConnectedHostName = pWinner->m_sockAddr.m_sResolvedHostName;
        return ok();
    }
    // An ended logon context is the connect's failure, with no message of its
    // own: the interrupt error of the context (531 for its time-out).
    if (auto sErr = logonEnded(ctx))
        return fail(con.makeDriverError(con.makeInterruptError(sErr, false),
                                        "Failed to connect to %v", params.M_sHostName));
    if (MaybeError cause = failuresCause(outcome))
        return fail(con.makeDriverError(cause, "Failed to connect to %v", params.M_sHostName));
    return fail(con.makeDriverError(
        std::nullopt,
        "Failed to connect to %v because all IP addresses for this database have had recent "
        "connection failures within the Connect Failure Time-to-Live of %v seconds",
        params.M_sHostName, params.M_uConnectFailureTTL));
}

}  // namespace quendralsql
