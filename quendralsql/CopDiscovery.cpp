/*
 * Turns the session's host text into an ordered list of distinct addresses, each paired with the
 * name it came from. Numbered names derived from the host are resolved in turn through a
 * replaceable resolver, with the plain host as fallback when none of them yields a result. The
 * names are then rotated, using a process-wide map guarded by a mutex, so that successive sessions
 * for one host start at different names. Duplicates are dropped last, so the rotated order decides
 * which name keeps a shared address.
 */
#include "quendralsql/CopDiscovery.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/TcpConnection.h"
#include "platform/Transport.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

// The start index of the rotation for this `host` text: one further than the
// last session's, or a random one for the first session of the process.
std::size_t rotationStart(const std::string& sHost, std::size_t uCount) {
    randSeed();
    auto nStart = static_cast<std::int64_t>(randUint64n(uCount));
    // The lock spans both the read and the store; otherwise two sessions connecting at once could
    // take the same start.
    std::lock_guard lock(g_mutexHostNameRotations);
    if (auto it = g_mapHostNameRotations.find(sHost); it != g_mapHostNameRotations.end()) {
        const auto nCount = static_cast<std::int64_t>(uCount);
        // The count may differ from the last session's, so the stored index is wrapped to stay
        // below it: stored 2 of 3 gives 0, stored 4 with only 3 names left gives 2.
        nStart = ((it->second + 1) % nCount + nCount) % nCount;
    }
    g_mapHostNameRotations[sHost] = nStart;
    return static_cast<std::size_t>(nStart);
}

}  // namespace

Result<std::vector<std::string>> systemHostResolver(std::string_view sHostName) {
    auto r = platform::lookupHost(sHostName);
    if (!r)
        return fail(Error(r.error().m_sText));
    return std::move(*r);
}

std::string lookupResult::String() const {
    return "{" + m_sHostName + " " + listText(m_asAddresses) + "}";
}

std::string nameAddress::String() const {
    return "{" + m_sHostName + " " + m_sAddress + "}";
}

// Puts the suffix at the end of the first label: "db.site" with 1 gives "dbcop1.site", with 0
// "dbcoplast.site". Without a dot the whole host is the prefix.
std::string copHostName(std::string_view sHost, std::size_t uNumber) {
    const std::size_t uDot = sHost.find('.');
    const std::string_view sPrefix = sHost.substr(0, uDot);
    const std::string_view sSuffix =
        uDot == std::string_view::npos ? std::string_view() : sHost.substr(uDot);
    std::string s(sPrefix);
    s += uNumber == 0 ? std::string("coplast") : "cop" + format10Uint64(uNumber);
    s += sSuffix;
    return s;
}

nameLookup::nameLookup(const quendralConnection& con, std::string sHostName,
                       const HostResolver& resolver, platform::ContextPtr ctx)
    : m_con(con), m_sHostName(std::move(sHostName)), m_resolver(resolver), m_ctx(std::move(ctx)) {}

// Resolves at most once per object; later calls return the same addresses or the same error.
Result<lookupResult> nameLookup::getAddresses() {
    // A context that has already ended counts as a finished lookup: the resolver is not called,
    // and the interrupt error skips the wrapping below.
    if (!m_bLookupDone && m_ctx) {
        if (const std::optional<std::string> ended = m_ctx->errNow()) {
            m_bLookupDone = true;
            m_err = m_con.makeInterruptError(ended, false);
        }
    }
    if (!m_bLookupDone) {
        m_bLookupDone = true;
        const auto tStart = std::chrono::steady_clock::now();
        auto r = m_resolver(m_sHostName);
        if (r)
            m_aAddresses = std::move(*r);
        else
            m_err = r.error();
        if (m_con.hasTimingLog()) {
            const std::string sOutcome =
                m_err
                    ? formatText("error %v", *m_err)
                    : formatText("%v address(es) %v", m_aAddresses.size(), listText(m_aAddresses));
            timingLog(formatText("Hostname lookup for %v took %v and returned %v", m_sHostName,
                                 formatElapsed(tStart), sOutcome));
        }
        // Wrapped only after the timing line, which therefore shows the resolver's own error.
        if (m_err)
            m_err = m_con.makeDriverError(m_err, "Hostname lookup failed for %v", m_sHostName);
    }
    if (m_err)
        return fail(*m_err);
    return lookupResult{m_sHostName, m_aAddresses};
}

Result<std::vector<nameAddress>> discoverCops(const quendralConnection& con,
                                              const platform::ContextPtr& ctx) {
    static const HostResolver s_system = systemHostResolver;
    return discoverCops(con, s_system, ctx);
}

Result<std::vector<nameAddress>> discoverCops(const quendralConnection& con,
                                              const HostResolver& resolver,
                                              const platform::ContextPtr& ctx) {
    TraceScope trace(con.logMask(), "discoverCops");
    trace.enter("%v", &con);
    const ConParams& params = *con.m_params;
    const std::string& sHost = params.M_sHostName;

    // Constructing this resolves nothing; the query runs on the first getAddresses call.
    nameLookup hostLookup(con, sHost, resolver, ctx);
    std::vector<lookupResult> aResults;

    if (platform::isNumericAddress(sHost)) {
        auto r = hostLookup.getAddresses();
        if (!r)
            return fail(r.error());
        aResults.push_back(std::move(*r));
    } else if (params.M_bCop) {
        std::vector<std::string> asLastCop;
        // Unlike a numbered name, a last-cop name that fails to resolve ends the whole discovery
        // with its error.
        if (params.M_bCopLast) {
            nameLookup lastLookup(con, copHostName(sHost, 0), resolver, ctx);
            auto r = lastLookup.getAddresses();
            if (!r)
                return fail(r.error());
            asLastCop = std::move(r->m_asAddresses);
        }
        for (std::size_t n = 1; n <= kMaxCopNames; ++n) {
            nameLookup copLookup(con, copHostName(sHost, n), resolver, ctx);
            auto r = copLookup.getAddresses();
            if (!r && ctx && ctx->done())
                return fail(r.error());  // the budget is spent: the interrupt error
            if (!r)
                break;  // the first name that does not resolve ends the sequence
            // Must be computed before the result is moved from. Only first addresses are compared:
            // if coplast and cop3 both start with the same one, cop3 is still added and cop4 is
            // not looked up.
            const bool bLast = !asLastCop.empty() && !r->m_asAddresses.empty() &&
                               r->m_asAddresses.front() == asLastCop.front();
            aResults.push_back(std::move(*r));
            if (bLast) {
                QSQL_TIMING(&con, "discoverCops: Reached last cop %v", asLastCop.front());
                break;
            }
        }
    }

    // Reached with cop names switched off, or when the first of them did not resolve.
    if (aResults.empty()) {
        auto r = hostLookup.getAddresses();
        if (!r)
            return fail(r.error());
        aResults.push_back(std::move(*r));
    }

    // Whole names rotate, not single addresses: start 1 turns cop1, cop2, cop3 into cop2, cop3,
    // cop1.
    if (aResults.size() > 1) {
        const std::size_t uStart = rotationStart(sHost, aResults.size());
        QSQL_DEBUG(&con, "discoverCops: original %v", listText(aResults));
        std::rotate(aResults.begin(), aResults.begin() + static_cast<std::ptrdiff_t>(uStart),
                    aResults.end());
        QSQL_DEBUG(&con, "discoverCops: rotated %v %v", uStart, listText(aResults));
    }

    std::vector<nameAddress> aOut;
    for (const lookupResult& result : aResults) {
        for (const std::string& sAddress : result.m_asAddresses) {
            // Compares the address text only, so an address shared by several names stays with the
            // earliest in rotated order.
            const bool bSeen = std::any_of(aOut.begin(), aOut.end(), [&](const nameAddress& na) {
                return na.m_sAddress == sAddress;
            });
            if (!bSeen)
                aOut.push_back(nameAddress{result.m_sHostName, sAddress});
        }
    }
    return aOut;
}

}  // namespace quendralsql
