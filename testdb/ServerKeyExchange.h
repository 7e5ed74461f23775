// The database side of the Diffie-Hellman agreement that the LDAP and JWT logons share with
// QN2: the group of the mechanism's properties, the own key pair, the QOPs chosen from the
// client's cipher suites, and the protection contexts keyed from the client's public key.
// It runs on the security library's key and protection layer; the token formats around it
// belong to each acceptor.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "testdb/Acceptor.h"

struct Qn2SecCtxDescStruct;

namespace testdb {

class ServerKeyExchange {
public:
    ServerKeyExchange() = default;
    ~ServerKeyExchange();
    ServerKeyExchange(const ServerKeyExchange&) = delete;
    ServerKeyExchange& operator=(const ServerKeyExchange&) = delete;

    // Prepares the group and the own key for a client answered with `uCapabilities`: the
    // 2048-bit group and four QOPs chosen from `suites` with 0x04, else the legacy group and
    // the mechanism's fixed legacy QOP (AES-128 OFB, SHA-1).
    std::expected<void, std::string> start(const char* pszMechName, std::uint32_t uCapabilities,
                                           std::span<const std::uint8_t> suites);
    // Computes the secret from the client's key (exactly |P| bytes) and keys the protection.
    std::expected<void, std::string> keyFromClient(std::span<const std::uint8_t> key);

    const std::vector<std::uint8_t>& prime() const { return m_abyP; }
    const std::vector<std::uint8_t>& generator() const { return m_abyG; }
    const std::vector<std::uint8_t>& publicKey() const { return m_abyPublic; }
    const std::vector<std::uint8_t>& qopParcel() const { return m_abyQopParcel; }

    // Message protection once keyed; replies use the QOP of the last message unwrapped.
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token);
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> clear,
                                                               bool bConfidential);

private:
    Qn2SecCtxDescStruct* m_pCore = nullptr;
    std::vector<std::uint8_t> m_abyP;
    std::vector<std::uint8_t> m_abyG;
    std::vector<std::uint8_t> m_abyPublic;
    std::vector<std::uint8_t> m_abyQopParcel;
    std::uint32_t m_uQop = 0;
    bool m_bKeyed = false;
};

// An acceptor whose messages are protected by a ServerKeyExchange and which names the user
// it authenticated (the LDAP and JWT legs).
class KeyedAcceptor : public SecurityAcceptor {
public:
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token) override {
        return m_keys.unwrap(token);
    }
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> clear,
                                                               bool bConfidential) override {
        return m_keys.wrap(clear, bConfidential);
    }
    std::string authenticatedUser() const override { return m_sUser; }

protected:
    ServerKeyExchange m_keys;
    std::string m_sUser;
};

// Reads a big-endian u32 / u16 (the QN2-family token fields).
inline std::uint32_t readBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

}  // namespace testdb
