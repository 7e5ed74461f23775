// The database side of the negotiation mechanism (QNNEGO), over this server's own list of
// logon mechanisms.
//
// The client's NegTokenInit lists every mechanism it can use with its first token. The
// server answers in NegTokenResp tokens: mechanisms the client lacks or this server does not
// accept are rejected, the server's mechanism policy for the user is applied once, each
// remaining mechanism's acceptor answers its own token, and the first available mechanism
// (authenticating ones first, then by rank) whose exchange is complete is selected. A failing
// mechanism is rejected with its reason, never the whole logon, unless none is left.
//
// The tokens are DER with IMPLICIT [PRIVATE n] tags throughout; this server reads and writes
// them with its own code.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "testdb/Acceptor.h"
#include "testdb/LogonMechanisms.h"

namespace testdb {

class NegoAcceptor final : public SecurityAcceptor {
public:
    NegoAcceptor(std::vector<LogonMechanism> aMechs, MechPolicy policy);
    ~NegoAcceptor() override;

    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override;
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token) override;
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> clear,
                                                               bool bConfidential) override;
    std::string authenticatedUser() const override;
    std::string logonData() const override;

    // The configured name of the selected mechanism; empty before the selection.
    std::string selectedMechanism() const;

    struct Entry;

private:
    struct State;
    std::unique_ptr<State> m_pState;
};

}  // namespace testdb
