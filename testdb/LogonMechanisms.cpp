/*
 * Lists the logon mechanisms and builds the acceptor that ties a session to one of them. The
 * factory from logonAcceptorFactory() makes a LogonAcceptor, which passes its first token through
 * splitTrailer() to get the mechanism OID and the bare token. That OID selects either the
 * negotiating acceptor or the factory of one list entry. The acceptor made this way is kept in
 * m_pInner and handles the later tokens, wraps and unwraps; until it exists, the session has no
 * user and cannot wrap.
 */
#include "testdb/LogonMechanisms.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qngss/gsspapi.h"
#include "qngss/qngss_api.h"
#include "qngss/qngss_status.h"
#include "testdb/JwtAcceptor.h"
#include "testdb/KerberosAcceptor.h"
#include "testdb/LdapAcceptor.h"
#include "testdb/NegoAcceptor.h"
#include "testdb/Qn2Acceptor.h"
#include "testdb/Server.h"

namespace testdb {

// The entries capture copies of the user map, the capabilities and the key, so the factories stay
// usable after options is gone.
std::vector<LogonMechanism> logonMechanisms(const ServerOptions& options) {
    std::vector<LogonMechanism> a;
    a.push_back({"QN2", "1.3.6.1.4.1.191.1.1012.1.1.9", false, false, 20,
                 [] { return std::make_unique<Qn2Acceptor>(Qn2Acceptor::Tokens::Bare); }});
    a.push_back({"ldap", "1.3.6.1.4.1.191.1.1012.1.20", true, false, 70,
                 [users = options.m_mapUsers, caps = options.m_uLdapCapabilities] {
                     return std::make_unique<LdapAcceptor>(users, caps);
                 }});
    a.push_back({"JWT", "1.3.6.1.4.1.28698.4.302.1.4", true, false, 30,
                 [users = options.m_mapUsers, key = options.m_abyJwtKey] {
                     return std::make_unique<JwtAcceptor>(users, key);
                 }});
    // Kerberos authenticates the user itself, through the system GSS-API library and the
    // keytab in KRB5_KTNAME.
    a.push_back({"KRB5", "1.2.840.113554.1.2.2", true, false, 40,
                 [] { return std::make_unique<KerberosAcceptor>(); }});
    return a;
}

std::vector<LogonMechanism> negotiationOrder(std::vector<LogonMechanism> aMechs) {
    // With the list above the order is JWT (30), KRB5 (40), ldap (70), then QN2, which comes last
    // in spite of its rank of 20 because it does not authenticate the user. The sort is stable, so
    // entries of equal rank keep their list order.
    std::stable_sort(aMechs.begin(), aMechs.end(),
                     [](const LogonMechanism& a, const LogonMechanism& b) {
                         if (a.m_bAuthentication != b.m_bAuthentication) {
                             return a.m_bAuthentication;
                         }
                         return a.m_nRank < b.m_nRank;
                     });
    return aMechs;
}

namespace {

// The DER contents of the mechanism OID a first token's trailer names, and the token
// without its trailer.
std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::string>
splitTrailer(std::span<const std::uint8_t> token) {
    if (auto ready = ensureSecurityLibrary(); !ready) {
        return std::unexpected(ready.error());
    }
    // The library calls take a mutable buffer, so they work on a copy and the caller's token stays
    // unchanged.
    std::vector<std::uint8_t> copy(token.begin(), token.end());
    qngss_buffer_desc buffer{copy.size(), copy.empty() ? nullptr : copy.data()};
    OM_uint32 uMinor = 0;
    int nIndex = -1;
    // The trailer is removed only if it validated: the || stops at the first call that fails.
    // nIndex then identifies the mechanism.
    if (gssp_validate_trailer(&uMinor, &buffer) != QNGSS_S_COMPLETE ||
        gssp_remove_trailer(&uMinor, &buffer, &nIndex, nullptr, nullptr) != QNGSS_S_COMPLETE) {
        return std::unexpected("the first logon token has no valid mechanism trailer");
    }
    qngss_OID pOid = nullptr;
    if (gssp_mechindex_to_oid(&uMinor, nIndex, &pOid) != QNGSS_S_COMPLETE || pOid == nullptr) {
        return std::unexpected("the logon token names an unknown mechanism");
    }
    const auto* p = static_cast<const std::uint8_t*>(pOid->elements);
    // The OID bytes are copied so that the result holds no pointer into the library's storage.
    std::vector<std::uint8_t> oid(p, p + pOid->length);
    // buffer.length is now the length without the trailer. The min keeps resize() from ever
    // growing the copy with zero bytes.
    copy.resize(std::min(copy.size(), buffer.length));
    return std::make_pair(std::move(oid), std::move(copy));
}

// The session's acceptor: the first token picks the mechanism, which takes the rest.
class LogonAcceptor final : public SecurityAcceptor {
public:
    LogonAcceptor(std::vector<LogonMechanism> aMechs, MechPolicy policy)
        : m_aMechs(std::move(aMechs)), m_policy(std::move(policy)) {}

    std::expected<Step, std::string> accept(std::span<const std::uint8_t> token) override {
        // Only the first token has a trailer to split off; later ones go to the chosen acceptor as
        // they are.
        if (m_pInner) {
            return m_pInner->accept(token);
        }
        auto split = splitTrailer(token);
        if (!split) {
            return std::unexpected(split.error());
        }
        auto& [oid, bare] = *split;
        if (oid == oidContent(kQnnegoOid).value_or(std::vector<std::uint8_t>{})) {
            m_pInner = std::make_unique<NegoAcceptor>(m_aMechs, m_policy);
        } else {
            // The first entry with a matching OID wins, and its factory runs only now, so no
            // acceptor is built for the other entries.
            for (const LogonMechanism& m : m_aMechs) {
                if (oid == oidContent(m.m_sOid).value_or(std::vector<std::uint8_t>{})) {
                    m_pInner = m.m_factory();
                    break;
                }
            }
        }
        // m_pInner stays null after this refusal, so a further token would again be read as a
        // first one.
        if (!m_pInner) {
            return std::unexpected(
                "this server does not accept the logon mechanism the token "
                "names");
        }
        // m_pInner stays set even if this call fails, so a session cannot switch to another
        // mechanism afterwards.
        return m_pInner->accept(bare);
    }
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> token) override {
        if (!m_pInner) {
            return std::unexpected("no logon exchange");
        }
        return m_pInner->unwrap(token);
    }
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> clear,
                                                               bool bConfidential) override {
        if (!m_pInner) {
            return std::unexpected("no logon exchange");
        }
        return m_pInner->wrap(clear, bConfidential);
    }
    std::string authenticatedUser() const override {
        return m_pInner ? m_pInner->authenticatedUser() : std::string();
    }
    std::string logonData() const override {
        return m_pInner ? m_pInner->logonData() : std::string();
    }
    std::optional<Status> failureStatus() const override {
        // nullopt also covers a first token refused before a mechanism was chosen.
        return m_pInner ? m_pInner->failureStatus() : std::nullopt;
    }

private:
    std::vector<LogonMechanism> m_aMechs;
    MechPolicy m_policy;
    std::unique_ptr<SecurityAcceptor> m_pInner;
};

}  // namespace

AcceptorFactory logonAcceptorFactory(std::vector<LogonMechanism> aMechs, MechPolicy policy) {
    // The lambda is not mutable, so its captures are const and are copied into each acceptor. The
    // factory can therefore be called once per session, any number of times.
    return [aMechs = std::move(aMechs), policy = std::move(policy)] {
        return std::make_unique<LogonAcceptor>(aMechs, policy);
    };
}

}  // namespace testdb
