// The Kerberos logon mechanism on the database side, through the system GSS-API library.
// It is fed the mechanism's own tokens (the library trailer of the first one is gone).
//
// Tokens carry a 16-byte header before the Kerberos token: version 2, message type
// (1 client context, 2 server context, 3 wrapped message), sequence (1 first, 5 logon
// data, 255 none), side, u32 big-endian body length, flags (bit 0: library type 2),
// u32 big-endian capabilities (2: the server takes logon data), three reserved bytes.
//
//   client  INIT    | AP-REQ (mutual authentication requested)
//   server  ACCEPT  | AP-REP, capabilities 2
//   client  LOGDATA | wrapped "user=.. profile=.. " under the new context
//
// The server's keys come from the keytab the Kerberos library finds (KRB5_KTNAME); any
// service principal in it is accepted. The client principal maps to the database user
// named by its first component ("alice@REALM" logs on as alice).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "testdb/Acceptor.h"

namespace testdb {

class KerberosAcceptor final : public SecurityAcceptor {
public:
    KerberosAcceptor() = default;
    ~KerberosAcceptor() override;
    KerberosAcceptor(const KerberosAcceptor&) = delete;
    KerberosAcceptor& operator=(const KerberosAcceptor&) = delete;

    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override;
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token) override;
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> clear,
                                                               bool bConfidential) override;
    std::string authenticatedUser() const override { return m_bComplete ? m_sUser : std::string(); }
    std::string logonData() const override { return m_sLogonData; }

    const std::string& principal() const { return m_sPrincipal; }

private:
    std::expected<Step, std::string> acceptFirst(std::span<const std::uint8_t> token);
    std::expected<Step, std::string> acceptLogonData(std::span<const std::uint8_t> token);
    void fail();

    void* m_pContext = nullptr;  // gss_ctx_id_t
    bool m_bAwaitingLogonData = false;
    bool m_bComplete = false;
    bool m_bFailed = false;
    std::string m_sPrincipal;
    std::string m_sUser;
    std::string m_sLogonData;
};

}  // namespace testdb
