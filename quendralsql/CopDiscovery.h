// COP discovery: from the `host` parameter to the ordered list of (host name,
// address) pairs that the concurrent connect dials.
//
// A database system is reached through communication processors (COPs) that
// each have a name of their own: for the host "dbs.region" they are
// "dbscop1.region", "dbscop2.region", ..., and optionally "dbscoplast.region"
// marks the last one. Names are resolved one after another; the list of
// results is rotated so that successive sessions to one `host` start at
// successive COPs, then flattened with duplicate addresses dropped.
//
//     auto pairs = discoverCops(con);                 // the system resolver
//     auto pairs = discoverCops(con, tableResolver);  // tests
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class quendralConnection;

// All addresses of a name, numeric, in the resolver's order; the error text
// of the resolver otherwise. Lookups have no time limit of their own.
using HostResolver = std::function<Result<std::vector<std::string>>(std::string_view sHostName)>;

// The system resolver (getaddrinfo).
Result<std::vector<std::string>> systemHostResolver(std::string_view sHostName);

// A wildcard zone answers every name, which would make the sequence of
// numbered COP names endless; no real system has anywhere near this many.
inline constexpr std::size_t kMaxCopNames = 1024;

struct lookupResult {
    std::string m_sHostName;
    std::vector<std::string> m_asAddresses;

    std::string String() const;
};

struct nameAddress {
    std::string m_sHostName;  // the name whose lookup produced the address
    std::string m_sAddress;   // one numeric IP address

    std::string String() const;
    friend bool operator==(const nameAddress&, const nameAddress&) = default;
};

// One name and the cached outcome of resolving it: the resolver is asked at
// most once per object.
class nameLookup {
public:
    // Under ctx (none: no limit), the lookup does not begin once ctx ended.
    nameLookup(const quendralConnection& con, std::string sHostName, const HostResolver& resolver,
               platform::ContextPtr ctx = nullptr);

    Result<lookupResult> getAddresses();

private:
    const quendralConnection& m_con;
    std::string m_sHostName;
    const HostResolver& m_resolver;
    platform::ContextPtr m_ctx;
    bool m_bLookupDone = false;
    std::vector<std::string> m_aAddresses;
    MaybeError m_err;
};

// The pairs to try, in order, each address once. The only error is a failed
// lookup of `host` itself (also a numeric one) or of the last-COP name:
// "Hostname lookup failed for <name>" with the resolver's error as cause.
// Under a context (the open's budget), no lookup begins once it ended: the lookup that
// would have is the interrupt error (530 / 531).
Result<std::vector<nameAddress>> discoverCops(const quendralConnection& con,
                                              const HostResolver& resolver,
                                              const platform::ContextPtr& ctx = nullptr);
Result<std::vector<nameAddress>> discoverCops(const quendralConnection& con,
                                              const platform::ContextPtr& ctx = nullptr);

// The COP name for a number (0 = the last-COP name): the text before the
// first dot, "cop" and the number (or "coplast"), then the rest from the dot.
std::string copHostName(std::string_view sHost, std::size_t uNumber);

}  // namespace quendralsql
