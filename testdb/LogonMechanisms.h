// The logon mechanisms this server accepts, in one list.
//
// A direct logon names its mechanism in the library trailer of its first token: the entry
// with that OID takes the exchange. A negotiated logon (QNNEGO) runs every entry the client
// offers side by side and selects one by this server's policy. An entry's acceptor is fed the
// mechanism's own tokens, without the trailer, in either case.
//
// A mechanism plugs in by adding its entry in logonMechanisms() (testdb/LogonMechanisms.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testdb/Acceptor.h"
#include "testdb/Settings.h"

namespace testdb {

struct ServerOptions;

struct LogonMechanism {
    std::string m_sName;  // as the security configuration names it: "QN2", "ldap", "JWT", "KRB5"
    std::string m_sOid;   // dotted
    // Whether the mechanism itself authenticates the user and can authorise a requested
    // database user or profile; authenticating mechanisms are tried first, each group by rank.
    bool m_bAuthentication = false;
    bool m_bAuthorization = false;
    int m_nRank = 0;
    AcceptorFactory m_factory;
};

// The negotiation mechanism's OID.
inline constexpr const char* kQnnegoOid = "1.3.6.1.4.1.28698.4.302.1.3";

// Every mechanism this server accepts with the given options.
std::vector<LogonMechanism> logonMechanisms(const ServerOptions& options);

// The order a negotiation offers them in: authenticating mechanisms first, then by rank.
std::vector<LogonMechanism> negotiationOrder(std::vector<LogonMechanism> aMechs);

// The session's acceptor: picks the entry the first token names, or negotiates over all of
// them when it names QNNEGO.
AcceptorFactory logonAcceptorFactory(std::vector<LogonMechanism> aMechs, MechPolicy policy);

}  // namespace testdb
