// The QN2 logon mechanism on the database side, through the security library's acceptor.
//
// The first Assign token carries the library trailer naming the mechanism; the library
// strips it and runs the mechanism's acceptor slot. Only QN2 is accepted here: a token for
// any other mechanism is refused after its first leg. QN2 itself authenticates nobody (it
// is a key agreement), so the user and password of the Connect credential are checked by
// the session against the server's users; the agreed keys protect the Connect message
// and, when the security policy asks, every later message.
//
// The security library is configured once per process, in client mode (the only mode it
// offers besides test): when the driver runs in the same process it has usually done so
// already, and that configuration is used as it stands.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "testdb/Acceptor.h"

namespace testdb {

class Qn2Acceptor final : public SecurityAcceptor {
public:
    // Library: the first token carries the library trailer naming QN2 (a direct logon).
    // Bare: the tokens are QN2's own, as the negotiation and the logon dispatch hand them on.
    enum class Tokens { Library, Bare };
    explicit Qn2Acceptor(Tokens tokens = Tokens::Library) : m_tokens(tokens) {}
    ~Qn2Acceptor() override;
    Qn2Acceptor(const Qn2Acceptor&) = delete;
    Qn2Acceptor& operator=(const Qn2Acceptor&) = delete;

    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override;
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token) override;
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> clear,
                                                               bool bConfidential) override;

    // The library's context handle (a pre-header over the mechanism's context); null before
    // the first token and after a refused one.
    void* contextHandle() const { return m_pContext; }
    bool complete() const { return m_bComplete; }

private:
    void deleteContext();

    Tokens m_tokens = Tokens::Library;
    void* m_pContext = nullptr;
    bool m_bComplete = false;
    bool m_bFailed = false;
    // Replies are protected with the quality of protection of the last request unwrapped.
    std::uint32_t m_uQop = 0;
};

// Configures the security library for this process unless it already is. Returns an error
// text when neither is the case.
std::expected<void, std::string> ensureSecurityLibrary();

// A factory for ServerOptions::m_acceptorFactory.
AcceptorFactory qn2AcceptorFactory();

}  // namespace testdb
