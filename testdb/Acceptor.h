// The database side of a logon mechanism. The session hands every token of the Assign and
// SSO messages to an acceptor and returns its answer token in the SSO Response parcel; once
// the exchange is complete, protected messages (class bit 0x80) are unwrapped and replies to
// them wrapped through the same acceptor. A security-library mechanism plugs in here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace testdb {

class SecurityAcceptor {
public:
    virtual ~SecurityAcceptor() = default;

    struct Step {
        std::vector<std::uint8_t> m_abyToken;  // answer token (may be empty)
        bool m_bComplete = false;              // the mechanism needs no further token
    };
    // One round of the exchange: the client's token in, the answer out.
    virtual std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) = 0;
    // Message protection of everything after header byte 23.
    virtual std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token) = 0;
    virtual std::expected<std::vector<std::uint8_t>, std::string> wrap(
        std::span<const std::uint8_t> clear, bool bConfidential) = 0;
    // The user the mechanism itself authenticated; empty when the logon credential of the
    // Connect message names the user and the server checks its password.
    virtual std::string authenticatedUser() const { return {}; }
};

using AcceptorFactory = std::function<std::unique_ptr<SecurityAcceptor>()>;

}  // namespace testdb
