// The JWT logon mechanism on the database side, written here because the security
// library's JWT acceptor slot is a stub. After the key agreement (ClientInfoToken,
// ServerInfoToken) the client's EncryptedJwt carries the token wrapped; the server accepts
// an HS256 token signed with its key (--jwt-key FILE), inside its "nbf" and "exp" times,
// whose "sub" names one of the server's --user entries (any name when there are none).
// That user is the session's.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "testdb/Acceptor.h"
#include "testdb/ServerKeyExchange.h"

namespace testdb {

class JwtAcceptor final : public KeyedAcceptor {
public:
    JwtAcceptor(std::map<std::string, std::string> mapUsers, std::vector<std::uint8_t> abyKey)
        : m_mapUsers(std::move(mapUsers)), m_abyKey(std::move(abyKey)) {}

    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override;

private:
    enum class State { ClientInfo, EncryptedJwt, Done, Failed };

    std::expected<Step, std::string> clientInfo(std::span<const std::uint8_t> token);
    std::expected<Step, std::string> encryptedJwt(std::span<const std::uint8_t> token);

    std::map<std::string, std::string> m_mapUsers;
    std::vector<std::uint8_t> m_abyKey;
    State m_state = State::ClientInfo;
};

// Checks an HS256 JSON Web Token with `key` at time `now`; returns its "sub".
std::expected<std::string, std::string> verifyHs256Jwt(const std::string& sToken,
                                                       const std::vector<std::uint8_t>& key,
                                                       std::time_t now);

}  // namespace testdb
