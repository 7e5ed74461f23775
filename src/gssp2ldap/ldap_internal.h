// The LDAP context record and the helpers its calls share (C++ only).
//
// The key exchange and the message protection are QN2's: an LDAP context owns
// a QN2 context record (the keys, protection contexts and sequence numbers)
// and adds the LDAP state, flags and the user properties the server sent.
#ifndef GSSP2LDAP_LDAP_INTERNAL_H
#define GSSP2LDAP_LDAP_INTERNAL_H

#include <cstdint>

#include "algapi/algapi.h"
#include "gssp2ldap/ldap_mech.h"
#include "gssp2qn2/qn2_internal.h"
#include "qngss/mech_support.h"

namespace ldap {

enum State : std::uint32_t {
    kNew = 0,
    kSendKeys = 1,    // offer sent, waiting for the server's keys
    kComputeKey = 2,  // not used by the client
    kBindable = 3,    // key sent (two-token form), waiting for the acknowledgement
    kUserProps = 4,   // logon string sent, waiting for the user properties
    kComplete = 5,
};

// The one-bit flags of the context, lowest first.
enum Flag : std::uint32_t {
    kDeleg = 1u << 0,
    kConf = 1u << 1,
    kInteg = 1u << 2,
    kMutual = 1u << 3,
    kProtReady = 1u << 4,
    kTrans = 1u << 5,
    kPeerConf = 1u << 6,
    kReplay = 1u << 7,
    kSequence = 1u << 8,
};

struct LdapSecCtx {
    Qn2SecCtx_t pCore;  // keys and protection (owned)
    State state;
    std::uint32_t uFlags;
    std::uint32_t cbPKeySize;  // |P|
};

// The credential: QN2's record, with a name whose last element holds the
// logon string encrypted with the process-wide in-memory key.
using LdapCred = Qn2CredDescStruct;

// Process-wide settings written once by ldapv3_configure.
struct Settings {
    qngss_OID pOid = nullptr;
    OM_uint32 fMechanismIgnoresQop = 0;
    OM_uint32 fDelegateCredentials = 0;
    OM_uint32 fReplayDetection = 0;
    OM_uint32 fOutOfSequenceDetection = 0;
    AlgQOP algQop{};  // the legacy QOP: AES-128 OFB, SHA-1
};
inline Settings& settings() {
    return qngss::mech::ProcessSettings<Settings>();
}

using qngss::mech::Answer;
inline constexpr qngss::mech::Success Done{LDAP_MIN_SUCCESS};

// A QN2 minor code as the LDAP code of the same meaning; others pass.
OM_uint32 FromQn2Minor(OM_uint32 minor);
// Runs a QN2 call and turns its minor code into LDAP's.
inline OM_uint32 Remapped(OM_uint32* pMinor, OM_uint32 major, OM_uint32 qn2Minor) {
    if (pMinor != nullptr) {
        *pMinor = FromQn2Minor(qn2Minor);
    }
    return major;
}

// ret_flags (and ctx_flags) of the context; time_rec indefinite.
void SetRetArgs(const LdapSecCtx& ctx, OM_uint32* pRetFlags, OM_uint32* pTimeRec);

// The logon string of a credential in clear, into a new buffer that the
// caller zeroes and releases.
OM_uint32 GetTheName(const LdapCred* cred, qngss_buffer_t pOut, OM_uint32* pMinor);

}  // namespace ldap

#endif  // GSSP2LDAP_LDAP_INTERNAL_H
