// The JWT context record and credential (C++ only).
//
// The key agreement and the protection contexts are QN2's: a JWT context
// owns a QN2 context record keyed with four QOPs, sequenced headers and
// ASN.1 wrap tokens, whatever the server's capabilities.
#ifndef GSSP2JWT_JWT_INTERNAL_H
#define GSSP2JWT_JWT_INTERNAL_H

#include <cstdint>

#include "gssp2jwt/jwt_mech.h"
#include "gssp2qn2/qn2_internal.h"
#include "qngss/mech_support.h"

namespace jwt {

enum State : std::uint32_t {
    kNew = 0,
    kSendKeys = 1,  // ClientInfoToken sent, waiting for the ServerInfoToken
    kComputeKey = 2,
    kComplete = 3,
};

struct JwtSecCtx {
    Qn2SecCtx_t pCore;  // keys and protection (owned)
    State state;
    std::uint32_t fProtReady;
    std::uint32_t peerCapabilities;  // of the ServerInfoToken header
    std::uint8_t setDelegatedCred;
    // The last sequence number unwrap accepted (valid once bAccepted).
    bool bAccepted;
    std::uint64_t uLastAccepted;
};

// QN2's credential record first (its name's element texts wiped: the token is
// only in CredToken), then the JWT's own members.
struct JwtCred {
    Qn2CredDescStruct CredAddOn;
    std::uint8_t isImported;
    qngss_buffer_desc CredToken;  // the JWT as UTF-8, encrypted with the in-memory key
    qngss_buffer_desc ExtLogData;
};

struct Settings {
    qngss_OID pOid = nullptr;
    OM_uint32 fMechanismIgnoresQop = 0;
};
inline Settings& settings() {
    return qngss::mech::ProcessSettings<Settings>();
}

using qngss::mech::Answer;
inline constexpr qngss::mech::Success Done{JWT_MIN_SUCCESS};

// A QN2 minor code as the JWT code of the same meaning; others pass.
OM_uint32 FromQn2Minor(OM_uint32 minor);

}  // namespace jwt

#endif  // GSSP2JWT_JWT_INTERNAL_H
