/*
 * Runs the server's half of a two-message JWT logon and checks the token that arrives at its end.
 * accept() hands each client token to the handler for m_state: clientInfo() settles the
 * capabilities and replies with the server's key parameters, then encryptedJwt() unwraps the
 * payload and passes the token text to verifyHs256Jwt(). m_keys links the two steps, since the
 * exchange started in the first supplies the key for the second. A failure in either step ends the
 * logon for good, and m_sUser is set only after the token has passed its checks.
 */
#include "testdb/JwtAcceptor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "gssp2jwt/jwt_codec.h"

namespace testdb {

namespace {

// Capabilities the server keeps of the client's offer: sequence numbers, four QOPs, ASN.1
// wrap tokens.
constexpr std::uint32_t kCapabilities = 0x15;
// A token larger than this is refused before it is decoded.
constexpr std::size_t kMaxTokenSize = 64 * 1024;

std::string codecFailure(const char* pszStep, OM_uint32 uMinor) {
    char sz[128];
    std::snprintf(sz, sizeof sz, "%s failed: minor 0x%08X", pszStep, static_cast<unsigned>(uMinor));
    return sz;
}

// Collects six bits per character and emits a byte whenever eight or more are waiting. For "TWE"
// the values are 19, 22 and 4: after two characters 12 bits hold 1238, whose top eight give 77
// ('M') and leave four; the third makes ten bits, giving 97 ('a') and leaving two, which are
// dropped. Padding with '=' is refused like other characters outside the alphabet, and an empty
// input gives an empty string.
std::expected<std::string, std::string> base64Url(const std::string& s) {
    std::string out;
    unsigned uBits = 0;
    int nBits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '-') {
            v = 62;
        } else if (c == '_') {
            v = 63;
        } else {
            return std::unexpected("the token is not base64url");
        }
        uBits = (uBits << 6) | static_cast<unsigned>(v);
        nBits += 6;
        if (nBits >= 8) {
            nBits -= 8;
            out += static_cast<char>((uBits >> nBits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> verifyHs256Jwt(const std::string& sToken,
                                                       const std::vector<std::uint8_t>& key,
                                                       std::time_t now) {
    const std::size_t uDot1 = sToken.find('.');
    // With no first dot, npos is carried into uDot2, so the test below refuses too few parts as
    // well as a fourth one.
    const std::size_t uDot2 = uDot1 == std::string::npos ? uDot1 : sToken.find('.', uDot1 + 1);
    if (uDot2 == std::string::npos || sToken.find('.', uDot2 + 1) != std::string::npos) {
        return std::unexpected("the token is not a signed JWT");
    }
    auto header = base64Url(sToken.substr(0, uDot1));
    auto payload = base64Url(sToken.substr(uDot1 + 1, uDot2 - uDot1 - 1));
    auto signature = base64Url(sToken.substr(uDot2 + 1));
    if (!header || !payload || !signature) {
        return std::unexpected("the token is not base64url");
    }
    // Exceptions are off: text that does not parse gives a discarded value, which is_object()
    // refuses.
    const auto jHeader = nlohmann::json::parse(*header, nullptr, false);
    if (!jHeader.is_object() || jHeader.value("alg", "") != "HS256") {
        return std::unexpected("the token is not signed with HS256");
    }
    // An empty key would give a MAC that anyone can compute, so it is refused before HMAC is
    // called.
    if (key.empty()) {
        return std::unexpected("no JWT key is configured");
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int uMac = 0;
    // The MAC covers the encoded header and payload with the dot between them, exactly as
    // received, not the decoded JSON.
    const std::string sSigned = sToken.substr(0, uDot2);
    // The length test precedes CRYPTO_memcmp, which reads uMac bytes (32 for SHA-256) from both
    // sides and takes the same time wherever they differ.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(sSigned.data()), sSigned.size(), mac,
             &uMac) == nullptr ||
        signature->size() != uMac || CRYPTO_memcmp(signature->data(), mac, uMac) != 0) {
        return std::unexpected("the token's signature does not verify");
    }
    const auto jPayload = nlohmann::json::parse(*payload, nullptr, false);
    if (!jPayload.is_object()) {
        return std::unexpected("the token's payload is not a JSON object");
    }
    const auto exp = jPayload.find("exp");
    if (exp == jPayload.end() || !exp->is_number()) {
        return std::unexpected("the token has no expiry time");
    }
    // The expiry time itself is already too late, while the nbf time itself is acceptable: with
    // now at 1000, an exp of 1000 is refused and an nbf of 1000 passes. A missing nbf passes too,
    // a missing exp does not.
    if (exp->get<double>() <= static_cast<double>(now)) {
        return std::unexpected("the token has expired");
    }
    const auto nbf = jPayload.find("nbf");
    if (nbf != jPayload.end() &&
        (!nbf->is_number() || nbf->get<double>() > static_cast<double>(now))) {
        return std::unexpected("the token is not valid yet");
    }
    const auto sub = jPayload.find("sub");
    if (sub == jPayload.end() || !sub->is_string() || sub->get<std::string>().empty()) {
        return std::unexpected("the token names no subject");
    }
    return sub->get<std::string>();
}

std::expected<SecurityAcceptor::Step, std::string> JwtAcceptor::accept(
    std::span<const std::uint8_t> token) {
    // This preset error is the answer in State::Done, which no branch below handles. It also moves
    // the state to Failed, so a second extra token gets the other message.
    std::expected<Step, std::string> step = std::unexpected("the JWT logon is already complete");
    if (m_state == State::ClientInfo) {
        step = clientInfo(token);
    } else if (m_state == State::EncryptedJwt) {
        step = encryptedJwt(token);
    } else if (m_state == State::Failed) {
        step = std::unexpected("the JWT logon already failed on this session");
    }
    if (!step) {
        m_state = State::Failed;
    }
    return step;
}

std::expected<SecurityAcceptor::Step, std::string> JwtAcceptor::clientInfo(
    std::span<const std::uint8_t> token) {
    qngss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    ClientInfoTokenDescStruct cit{};
    OM_uint32 uMinor = 0;
    if (const OM_uint32 uMajor = Jwt_DecodeClientInfoToken(&uMinor, &in, &cit); uMajor != 0) {
        recordFailure(uMajor, uMinor);
        return std::unexpected(codecFailure("decoding the ClientInfoToken", uMinor));
    }
    // Bits outside the mask are dropped, and every bit inside it must have been offered: an offer
    // of 0x1F becomes 0x15 and goes on, while 0x05 stays 0x05 and is refused below.
    const std::uint32_t uCaps = cit.TokenHeader.capabilities & kCapabilities;
    const auto* pSuites = static_cast<const std::uint8_t*>(cit.CipherSuite.value);
    // Copied out because the release on the next line ends the life of cit's buffers.
    std::vector<std::uint8_t> suites(pSuites, pSuites + cit.CipherSuite.length);
    Jwt_ReleaseClientInfoToken(&cit);
    if (uCaps != kCapabilities) {
        return std::unexpected("the JWT client does not offer sequence numbers, QOPs and ASN.1");
    }
    if (auto r = m_keys.start("JWT", uCaps, suites); !r) {
        return std::unexpected(r.error());
    }
    // The descriptor borrows the vector's bytes, so the vector must stay alive and unchanged until
    // the token is encoded.
    auto bytes = [](const std::vector<std::uint8_t>& v) {
        return JwtKeyString_desc{static_cast<OM_uint32>(v.size()),
                                 const_cast<std::uint8_t*>(v.data())};
    };
    ServerInfoTokenDescStruct sit{};
    sit.TokenHeader = TokenHeader_desc{1, 2, 1, uCaps, 0};
    sit.KeyExchangeParams.KeyExchangeType = DIFFIE_HELLMAN;
    sit.KeyExchangeParams.DHParams.P = bytes(m_keys.prime());
    sit.KeyExchangeParams.DHParams.G = bytes(m_keys.generator());
    sit.KeyExchangeParams.DHParams.PeerPublicKey = bytes(m_keys.publicKey());
    sit.QOPParcel = JwtQopParcel_desc{static_cast<OM_uint32>(m_keys.qopParcel().size()),
                                      const_cast<std::uint8_t*>(m_keys.qopParcel().data())};
    qngss_buffer_desc out{0, nullptr};
    if (const OM_uint32 uMajor = Jwt_EncodeServerInfoToken(&uMinor, &out, &sit); uMajor != 0) {
        recordFailure(uMajor, uMinor);
        return std::unexpected(codecFailure("encoding the ServerInfoToken", uMinor));
    }
    Step step;
    const auto* p = static_cast<const std::uint8_t*>(out.value);
    step.m_abyToken.assign(p, p + out.length);
    std::free(out.value);
    m_state = State::EncryptedJwt;
    return step;
}

std::expected<SecurityAcceptor::Step, std::string> JwtAcceptor::encryptedJwt(
    std::span<const std::uint8_t> token) {
    // The limit is inclusive: 65536 bytes pass, 65537 do not.
    if (token.size() > kMaxTokenSize) {
        return std::unexpected("the EncryptedJwt is larger than " + std::to_string(kMaxTokenSize) +
                               " bytes");
    }
    qngss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    EncryptedJwtTokenDescStruct ejt{};
    OM_uint32 uMinor = 0;
    if (const OM_uint32 uMajor = Jwt_DecodeEncrytedJwt(&uMinor, &in, &ejt); uMajor != 0) {
        recordFailure(uMajor, uMinor);
        return std::unexpected(codecFailure("decoding the EncryptedJwt", uMinor));
    }
    const JwtKeyString_desc& key = ejt.KeyExchangeParams.DHParams.PeerPublicKey;
    auto keyed = ejt.KeyExchangeParams.KeyExchangeType == DIFFIE_HELLMAN
                     ? m_keys.keyFromClient(std::span<const std::uint8_t>(key.Data, key.Length))
                     : std::unexpected<std::string>("the EncryptedJwt is not Diffie-Hellman");
    // Both results are held rather than returned at once, because key and p point into ejt: the
    // unwrap must come before the release, and the release must also happen when a step fails.
    std::expected<std::vector<std::uint8_t>, std::string> payload =
        std::unexpected<std::string>("no payload");
    if (keyed) {
        const auto* p = static_cast<const std::uint8_t*>(ejt.EncryptedPayload.value);
        payload = m_keys.unwrap(std::span<const std::uint8_t>(p, ejt.EncryptedPayload.length));
    }
    Jwt_ReleaseEncryptedJwt(&ejt);
    if (!keyed) {
        return std::unexpected(keyed.error());
    }
    if (!payload) {
        return std::unexpected(payload.error());
    }
    qngss_buffer_desc clear{payload->size(), payload->data()};
    qngss_buffer_desc jwt{0, nullptr};
    qngss_buffer_desc extra{0, nullptr};
    const OM_uint32 uMajor = JWT_DecodeEncryptedPayload(&uMinor, &clear, &jwt, &extra);
    // The clear payload is wiped whether or not decoding worked. The token text survives this,
    // since jwt and extra are blocks of their own, freed below.
    OPENSSL_cleanse(payload->data(), payload->size());
    std::string sToken;
    if (uMajor == 0) {
        sToken.assign(static_cast<const char*>(jwt.value), jwt.length);
    }
    for (qngss_buffer_desc* b : {&jwt, &extra}) {
        if (b->value != nullptr) {
            OPENSSL_cleanse(b->value, b->length);
            std::free(b->value);
        }
    }
    // Tested only after the loop above, so a failed decode also has its buffers wiped and freed.
    if (uMajor != 0) {
        recordFailure(uMajor, uMinor);
        return std::unexpected(codecFailure("decoding the JWT payload", uMinor));
    }
    auto sub = verifyHs256Jwt(sToken, m_abyKey, std::time(nullptr));
    OPENSSL_cleanse(sToken.data(), sToken.size());
    if (!sub) {
        return std::unexpected(sub.error());
    }
    // Only the map's names are compared here; its values play no part in this logon.
    if (!m_mapUsers.empty() && m_mapUsers.find(*sub) == m_mapUsers.end()) {
        return std::unexpected("the token's subject is not a user of this database");
    }
    m_sUser = *sub;
    m_state = State::Done;
    Step step;
    step.m_bComplete = true;
    return step;
}

}  // namespace testdb
