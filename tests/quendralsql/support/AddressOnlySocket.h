// A socket for tests that only reports its addresses and whether it is TLS:
// reads return nothing, writes vanish.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "platform/Transport.h"

namespace quendralsql::testing {

class AddressOnlySocket : public platform::Connection {
public:
    AddressOnlySocket(platform::NetAddress local, platform::NetAddress remote, bool bTls = false)
        : m_bTls(bTls), m_local(std::move(local)), m_remote(std::move(remote)) {}
    platform::TransportResult<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
    platform::TransportResult<void> writeAll(std::span<const std::uint8_t>) override { return {}; }
    using Connection::writeAll;
    void setReadDeadline(platform::Deadline) override {}
    void setWriteDeadline(platform::Deadline) override {}
    platform::Deadline readDeadline() const override { return std::nullopt; }
    const platform::NetAddress& localAddress() const override { return m_local; }
    const platform::NetAddress& remoteAddress() const override { return m_remote; }
    platform::TransportResult<void> close() override { return {}; }
    bool isOpen() const override { return true; }
    // Only tested for presence by the code under test.
    const platform::TlsConnection* tls() const override {
        return m_bTls ? reinterpret_cast<const platform::TlsConnection*>(this) : nullptr;
    }

private:
    bool m_bTls;
    platform::NetAddress m_local;
    platform::NetAddress m_remote;
};

}  // namespace quendralsql::testing
