// The key a logon of the library's own mechanisms derived, read from the
// security context of a logged-on session, for the tests that search the log
// for it. (The Kerberos test reads the system context's key instead.)
#pragma once

#include <cstdint>
#include <string>

#include "gssp2jwt/jwt_internal.h"
#include "gssp2ldap/ldap_internal.h"
#include "gssp2qn2/qn2_internal.h"
#include "gssp2qnnego/nego_internal.h"
#include "qngss/qngss_api.h"
#include "qngss/quensso.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/WireProtocol.h"

namespace log_secrets {

using namespace quendralsql;

inline Bytes qn2Secret(Qn2SecCtx_t ctx) {
    qngss_buffer_desc buffer{0, nullptr};
    OM_uint32 uMinor = 0;
    if (ctx == nullptr || qn2::FetchSecret(ctx, &buffer, &uMinor) != 0)
        return {};
    Bytes secret(static_cast<const std::uint8_t*>(buffer.value),
                 static_cast<const std::uint8_t*>(buffer.value) + buffer.length);
    // The library's copy is the key itself: it goes wiped, as the library's own go.
    qn2::EmptyBuffer(&buffer, true);
    return secret;
}

// The key material a mechanism's context derived, by the mechanism's name.
inline Bytes derivedKeyOf(const std::string& sMech, void* pReal) {
    if (sMech.starts_with("QN2"))
        return qn2Secret(static_cast<Qn2SecCtx_t>(pReal));
    if (sMech.starts_with("ldap") || sMech.starts_with("LDAP"))
        return qn2Secret(static_cast<ldap::LdapSecCtx*>(pReal)->pCore);
    if (sMech.starts_with("JWT"))
        return qn2Secret(static_cast<jwt::JwtSecCtx*>(pReal)->pCore);
    return {};
}

// The derived key of a logged-on session; through a negotiation, the selected mechanism's.
inline Bytes derivedKey(quendralConnection& con, const std::string& sMech) {
    if (con.m_pSecurity == nullptr)
        return {};
    void* pReal = qngss_INT_GetRealStruct(con.m_pSecurity->context_hdl);
    if (pReal == nullptr)
        return {};
    auto* pNego = static_cast<qnnego::QnnegoSecCtx*>(pReal);
    if (con.m_params->M_sLogMech == "QNNEGO") {
        const int nSel = pNego->m_negCtx.m_nSelectedMechListIndex;
        if (nSel < 0 || static_cast<std::size_t>(nSel) >= pNego->m_negCtx.m_aSlot.size())
            return {};
        const auto& slot = pNego->m_negCtx.m_aSlot[static_cast<std::size_t>(nSel)];
        return derivedKeyOf(sMech, slot.m_pContext);
    }
    return derivedKeyOf(sMech, pReal);
}

}  // namespace log_secrets
