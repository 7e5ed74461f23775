/*
 * Runs the server side of an LDAP logon as a state machine. accept() hands each token to the
 * handler of the current state. offer() starts the key agreement, and the capabilities it settles
 * on decide whether the next token brings the key and the logon string together or the key alone.
 * Both routes end in checkLogon(), which parses the decrypted string, compares it with the user
 * map and answers with a record naming the user. An error from a handler leaves the exchange in
 * Failed for good.
 */
#include "testdb/LdapAcceptor.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "qngss/logon_data.h"
#include "qngss/qn2_token_hdr.h"

namespace testdb {

namespace {

constexpr std::size_t kHeader = 16;
constexpr std::size_t kBody = 64;
// The offer, its answer and the one-token form carry a 64-byte block of lengths after the header,
// so their variable parts start at byte 80.
constexpr std::size_t kKeys = kHeader + kBody;
constexpr std::uint16_t kUserNameId = 9;

// Overwrites four bytes in place, high byte first: 0x01020304 is stored as 01 02 03 04. The caller
// must already have sized out to at least at + 4 bytes.
void putBe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

// A context header: {version, msgType, ByteVar, server side, length, capabilities}.
std::vector<std::uint8_t> header(std::uint32_t uVersion, std::uint8_t uMsgType,
                                 std::uint8_t uByteVar, std::uint32_t uLength,
                                 std::uint32_t uCapabilities) {
    std::vector<std::uint8_t> h(kHeader, 0);
    h[0] = static_cast<std::uint8_t>(uVersion);
    h[1] = uMsgType;
    h[2] = uByteVar;
    h[3] = 1;
    putBe32(h, 4, uLength);
    putBe32(h, 8, uCapabilities);
    return h;
}

bool sameSecret(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads the same count from both sides, so the sizes must match first. Its
    // running time does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

LdapLogon parseLdapLogon(const std::string& sText) {
    LdapLogon logon;
    if (sText.find('\0') != std::string::npos) {
        return logon;  // a logon string is text: a NUL inside would cut what the check sees
    }
    // The database reads the logon string with the security library's logon-data parser:
    // a plain principal "user@@password" (quoted with ' or ", a doubled quote standing for
    // one; the password's escapes resolved) or authcid= and password= items (values as
    // they are; an unquoted value ends at a blank or a comma, and a comma ends the list).
    char* pszAuthcid = nullptr;
    char* pszPassword = nullptr;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = qnat_parse_logon_f(
        nullptr, &uMinor, sText.c_str(), nullptr, &pszAuthcid, &pszPassword, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, QNAT_FLAG_UNESCAPE_PASSWORD);
    // Takes over a string the parser allocated: copies it out, wipes the original, then frees it.
    // The wipe uses the size of the copy, so the copy has to come first. A null pointer leaves
    // sOut empty.
    const auto take = [](char*& psz, std::string& sOut) {
        if (psz != nullptr) {
            sOut = psz;
            OPENSSL_cleanse(psz, sOut.size());
            std::free(psz);
            psz = nullptr;
        }
    };
    // On any other status both fields stay empty, which checkLogon() refuses.
    if (uMajor == 0) {
        take(pszAuthcid, logon.sUser);
        take(pszPassword, logon.sPassword);
    }
    return logon;
}

std::expected<SecurityAcceptor::Step, std::string> LdapAcceptor::accept(
    std::span<const std::uint8_t> token) {
    // The initial value is the answer for State::Done, whose case only breaks.
    std::expected<Step, std::string> step = std::unexpected("the LDAP logon is already complete");
    switch (m_state) {
        case State::Offer:
            step = offer(token);
            break;
        case State::KeyAndLogon:
            step = keyAndLogon(token);
            break;
        case State::Key:
            step = key(token);
            break;
        case State::Logon:
            step = logon(token);
            break;
        case State::Failed:
            step = std::unexpected("the LDAP logon already failed on this session");
            break;
        case State::Done:
            break;
    }
    // Handlers advance the state themselves when they succeed. Errors are caught here in one
    // place, so a failed exchange cannot be resumed with another token.
    if (!step) {
        m_state = State::Failed;
    }
    return step;
}

std::expected<SecurityAcceptor::Step, std::string> LdapAcceptor::offer(
    std::span<const std::uint8_t> token) {
    // The size test must come first: the reads below reach into the length block, and token.size()
    // - kKeys would wrap around for a shorter token.
    if (token.size() < kKeys || token[1] != 1 || token[2] != 1 || token[3] != 0) {
        return std::unexpected("the LDAP offer is malformed");
    }
    const std::uint32_t uOffer = readBe32(token.data() + 8);
    const std::uint32_t uParcel = readBe32(token.data() + kHeader + 20);
    if (uParcel > token.size() - kKeys) {
        return std::unexpected("the LDAP offer declares more cipher suites than it carries");
    }
    // Keeps the bits that the client offers, the server's mask allows and 0x1D contains. An offer
    // of 0x1D under a mask of 0x15 gives 0x15: bit 0x08 is clear, so the next state is Key. Under
    // a mask of 0x1D it is KeyAndLogon.
    m_uCapabilities = uOffer & m_uAnswerMask & 0x1D;
    if ((m_uCapabilities & 0x01) == 0) {
        m_uCapabilities = 0;  // everything else needs sequence numbers
    }
    if (auto r = m_keys.start("ldap", m_uCapabilities, token.subspan(kKeys, uParcel)); !r) {
        return std::unexpected(r.error());
    }
    const auto& p = m_keys.prime();
    const auto& g = m_keys.generator();
    const auto& y = m_keys.publicKey();
    const auto& parcel = m_keys.qopParcel();
    std::vector<std::uint8_t> body(kBody, 0);
    body[0] = 1;
    putBe32(body, 4, static_cast<std::uint32_t>(p.size()));
    putBe32(body, 8, static_cast<std::uint32_t>(g.size()));
    putBe32(body, 12, static_cast<std::uint32_t>(y.size()));
    putBe32(body, 20, static_cast<std::uint32_t>(parcel.size()));
    Step step;
    // version() reads m_uCapabilities, so the header can only be built once the choice above is
    // made. The length counts everything after the header: a 256-byte prime, 1-byte generator,
    // 256-byte public key and 20-byte parcel give 64 + 533 = 597.
    step.m_abyToken =
        header(version(), 2, 1,
               static_cast<std::uint32_t>(kBody + p.size() + g.size() + y.size() + parcel.size()),
               m_uCapabilities);
    // The parts carry no separators, so their order must match the order of the length fields in
    // the body.
    const std::vector<std::uint8_t>* parts[] = {&body, &p, &g, &y, &parcel};
    for (const auto* part : parts) {
        step.m_abyToken.insert(step.m_abyToken.end(), part->begin(), part->end());
    }
    m_state = (m_uCapabilities & 0x08) != 0 ? State::KeyAndLogon : State::Key;
    return step;
}

std::expected<SecurityAcceptor::Step, std::string> LdapAcceptor::keyAndLogon(
    std::span<const std::uint8_t> token) {
    const std::size_t uKey = m_keys.prime().size();
    if (token.size() < kKeys + uKey || token[1] != 5 || token[2] != 2) {
        return std::unexpected("the LDAP key and logon token is malformed");
    }
    const std::uint32_t uDeclaredKey = readBe32(token.data() + kHeader + 12);
    const std::uint32_t uWrapped = readBe32(token.data() + kHeader + 24);
    // Both lengths must account for the token exactly, with no bytes left over. The size check
    // above keeps the subtraction from wrapping.
    if (uDeclaredKey != uKey || uWrapped != token.size() - kKeys - uKey) {
        return std::unexpected("the LDAP key and logon token declares other sizes than it has");
    }
    // The client's key has to be taken in before unwrap(), which needs the key agreed from it.
    if (auto r = m_keys.keyFromClient(token.subspan(kKeys, uKey)); !r) {
        return std::unexpected(r.error());
    }
    auto clear = m_keys.unwrap(token.subspan(kKeys + uKey));
    if (!clear) {
        return std::unexpected(clear.error());
    }
    std::string sLogon(clear->begin(), clear->end());
    OPENSSL_cleanse(clear->data(), clear->size());
    return checkLogon(sLogon);
}

std::expected<SecurityAcceptor::Step, std::string> LdapAcceptor::key(
    std::span<const std::uint8_t> token) {
    const std::size_t uKey = m_keys.prime().size();
    // This form has no length block: the key follows the header directly and must be exactly as
    // long as the prime.
    if (token.size() != kHeader + uKey || token[1] != 2 || token[2] != 2) {
        return std::unexpected("the LDAP key token is malformed");
    }
    if (auto r = m_keys.keyFromClient(token.subspan(kHeader)); !r) {
        return std::unexpected(r.error());
    }
    Step step;
    // The acknowledgement is a bare header with length 0; the wrapped logon string comes in the
    // next token.
    step.m_abyToken = header(version(), 2, 2, 0, 0);
    m_state = State::Logon;
    return step;
}

std::expected<SecurityAcceptor::Step, std::string> LdapAcceptor::logon(
    std::span<const std::uint8_t> token) {
    auto clear = m_keys.unwrap(token);
    if (!clear) {
        return std::unexpected(clear.error());
    }
    // header {msgType 5, length = string + NUL}, the string, a NUL
    const bool bFramed = clear->size() > kHeader && (*clear)[1] == 5 && clear->back() == 0 &&
                         readBe32(clear->data() + 4) == clear->size() - kHeader;
    // For a 7-character string the clear text is 16 + 7 + 1 = 24 bytes and the header must say 8.
    // Requiring more than 16 bytes ensures that the final NUL lies outside the header.
    std::string sLogon;
    if (bFramed) {
        sLogon.assign(clear->begin() + kHeader, clear->end() - 1);
    }
    // Wiped before the malformed case returns, so both outcomes clear the decrypted bytes.
    OPENSSL_cleanse(clear->data(), clear->size());
    if (!bFramed) {
        return std::unexpected("the wrapped LDAP logon string is malformed");
    }
    return checkLogon(sLogon);
}

std::expected<SecurityAcceptor::Step, std::string> LdapAcceptor::checkLogon(std::string& sLogon) {
    LdapLogon logon = parseLdapLogon(sLogon);
    // The parameter is a non-const reference so that the caller's own string is wiped here,
    // whether or not the logon succeeds.
    OPENSSL_cleanse(sLogon.data(), sLogon.size());
    const auto it = m_mapUsers.find(logon.sUser);
    // a directory takes a bind without a password for an anonymous one: never a logon
    const bool bGood = !logon.sUser.empty() && !logon.sPassword.empty() && it != m_mapUsers.end() &&
                       sameSecret(it->second, logon.sPassword);
    OPENSSL_cleanse(logon.sPassword.data(), logon.sPassword.size());
    if (!bGood) {
        return std::unexpected("the directory refused the user or password");
    }
    m_sUser = logon.sUser;
    // one record: u16 DataId 9, u16 record length (multiple of 4), u16 name length, name
    const std::size_t uRecord = (6 + m_sUser.size() + 1 + 3) / 4 * 4;
    // The rounding leaves at least one zero byte after the name: "alice" gives (6 + 5 + 1 + 3) / 4
    // * 4 = 12, and a six-letter name gives 16.
    std::vector<std::uint8_t> record(uRecord, 0);
    record[0] = 0;
    record[1] = kUserNameId;
    record[2] = static_cast<std::uint8_t>(uRecord >> 8);
    record[3] = static_cast<std::uint8_t>(uRecord);
    record[4] = static_cast<std::uint8_t>(m_sUser.size() >> 8);
    record[5] = static_cast<std::uint8_t>(m_sUser.size());
    std::memcpy(record.data() + 6, m_sUser.data(), m_sUser.size());
    Step step;
    step.m_abyToken = header(version(), 5, 2, static_cast<std::uint32_t>(record.size()), 0);
    step.m_abyToken.insert(step.m_abyToken.end(), record.begin(), record.end());
    step.m_bComplete = true;
    m_state = State::Done;
    return step;
}

}  // namespace testdb
