// The LDAP logon mechanism on the database side, written here because the security
// library's LDAP acceptor slot is a stub. After the QN2 key agreement the client sends its
// logon string wrapped: "user@@password" (from the user and password of the connection) or
// "authcid=NAME password=SECRET" (its logon data). The user and password must match one of
// the server's --user entries; the answer is the user-property records naming the user,
// and that user is the session's. The server's answer to the offer (the offer masked with
// the capabilities it is given) picks the form:
//   0x1D  one-token: the client's key and wrapped logon string in one token
//   0x15  two-token: key, acknowledgement, then the wrapped logon string
//   0     legacy: the two-token form, unsequenced, with the legacy group
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "testdb/Acceptor.h"
#include "testdb/ServerKeyExchange.h"

namespace testdb {

class LdapAcceptor final : public KeyedAcceptor {
public:
    LdapAcceptor(std::map<std::string, std::string> mapUsers, std::uint32_t uCapabilities)
        : m_mapUsers(std::move(mapUsers)), m_uAnswerMask(uCapabilities) {}

    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override;

private:
    enum class State { Offer, KeyAndLogon, Key, Logon, Done, Failed };

    std::expected<Step, std::string> offer(std::span<const std::uint8_t> token);
    std::expected<Step, std::string> keyAndLogon(std::span<const std::uint8_t> token);
    std::expected<Step, std::string> key(std::span<const std::uint8_t> token);
    std::expected<Step, std::string> logon(std::span<const std::uint8_t> token);
    // Checks the logon string against the users and answers with the user properties.
    std::expected<Step, std::string> checkLogon(std::string& sLogon);
    std::uint32_t version() const { return (m_uCapabilities & 0x01) != 0 ? 3 : 1; }

    std::map<std::string, std::string> m_mapUsers;
    std::uint32_t m_uAnswerMask;
    State m_state = State::Offer;
    std::uint32_t m_uCapabilities = 0;
};

// The user and password of an LDAP logon string, read by the logon-data grammar of the
// security library: a plain principal "user@@password" (quoting with ' or ", a doubled quote
// standing for one; the password's backslash escapes resolved) or "authcid=NAME
// password=SECRET" items (values as written; an unquoted value ends at a blank or a comma,
// and a comma ends the items). Empty user when the text has neither form or does not parse.
struct LdapLogon {
    std::string sUser;
    std::string sPassword;
};
LdapLogon parseLdapLogon(const std::string& sText);

}  // namespace testdb
