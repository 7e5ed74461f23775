// The database side of a logon mechanism. The session hands every token of the Assign and
// SSO messages to an acceptor and returns its answer token in the SSO Response parcel; once
// the exchange is complete, protected messages (class bit 0x80) are unwrapped and replies to
// them wrapped through the same acceptor. A security-library mechanism plugs in here.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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
    // Logon data the client sent under the mechanism's protection (the desired database
    // user and profile of a Kerberos logon); empty when there is none.
    virtual std::string logonData() const { return {}; }

    // The major and minor status of the security-library call that failed the last accept,
    // as the library gave them; none when the acceptor refused on a check of its own.
    struct Status {
        std::uint32_t m_uMajor = 0;
        std::uint32_t m_uMinor = 0;
    };
    virtual std::optional<Status> failureStatus() const { return m_failure; }

protected:
    void recordFailure(std::uint32_t uMajor, std::uint32_t uMinor) {
        m_failure = Status{uMajor, uMinor};
    }

private:
    std::optional<Status> m_failure;
};

using AcceptorFactory = std::function<std::unique_ptr<SecurityAcceptor>()>;

// Buffers of the security libraries the acceptors call ({size_t length; void* value}).
// An input buffer over borrowed bytes (the library never writes through it).
template <typename Buffer>
Buffer viewBuffer(std::span<const std::uint8_t> bytes) {
    static std::uint8_t none = 0;
    Buffer b{};
    b.length = bytes.size();
    b.value = bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data());
    return b;
}

// Copies a library buffer out and gives it back with the library's release function; a
// buffer that may hold clear text of a protected message is wiped first.
template <typename Buffer, typename Release>
std::vector<std::uint8_t> takeBuffer(Buffer& buffer, bool bWipe, Release release) {
    std::vector<std::uint8_t> out;
    if (buffer.value != nullptr && buffer.length != 0) {
        const auto* p = static_cast<const std::uint8_t*>(buffer.value);
        out.assign(p, p + buffer.length);
        if (bWipe) {
            OPENSSL_cleanse(buffer.value, buffer.length);
        }
    }
    std::uint32_t uMinor = 0;
    release(&uMinor, &buffer);
    return out;
}

}  // namespace testdb
