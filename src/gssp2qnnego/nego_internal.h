// The negotiation context, its mechanism list and log, and the steps the
// initiator and the acceptor share (C++ only).
#ifndef GSSP2QNNEGO_NEGO_INTERNAL_H
#define GSSP2QNNEGO_NEGO_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gssp2qnnego/nego_codec.h"
#include "gssp2qnnego/nego_mech.h"
#include "qngss/mech_support.h"
#include "qngss/qngss_mechinfo.h"
#include "qngss/qngss_status.h"

namespace qnnego {

// Token kinds of the construct and process steps.
inline constexpr int kTokenInit = 1;
inline constexpr int kTokenResp = 2;

// One negotiable mechanism of the configuration, in negotiation order.
struct ConfiguredMech {
    qngss_OID m_pOid = nullptr;  // owned by the framework
    int m_nMechIndex = -1;
    OM_uint32 m_uAuthentication = 0;
    OM_uint32 m_uAuthorization = 0;
    OM_uint32 m_uSingleSignOn = 0;
    std::int32_t m_nRank = 0;
};

// Process-wide data written once by QNNEGO_configure.
struct Settings {
    qngss_OID m_pOid = nullptr;
    int m_nMechIndex = -1;
    qngss_OID_set m_pOidSet = nullptr;
    std::vector<ConfiguredMech> m_aList;
    qngss_OID_set m_pPreferredCredNameTypes = nullptr;
    qngss_OID_set m_pSupportedCredNameTypes = nullptr;
    qngss_OID_set m_pSupportedAllNameTypes = nullptr;
};
inline Settings& settings() {
    return qngss::mech::ProcessSettings<Settings>();
}

// Builds the negotiable list from the configuration of the QNNEGO record:
// enabled, configured, usable mechanisms other than PROXY and QNNEGO itself,
// those that authenticate first, each group by ascending rank. Returns the
// minor status (kMinorSuccess, kMinorNoMechs or kMinorListGrow).
OM_uint32 InitNegMechList(std::vector<ConfiguredMech>& out);
// The three exchange passes of the ordering, on their own for tests.
void OrderNegMechList(std::vector<ConfiguredMech>& list);

// What a negotiation entry holds besides its wire record: the mechanism's
// own handles and the properties the selection reads.
struct MechSlot {
    int m_nMechIndex = -1;  // -1: a mechanism only the peer knows
    qngss_cred_id_t m_pCredential = nullptr;
    qngss_ctx_id_t m_pContext = nullptr;
    qngss_OID m_pMechType = nullptr;
    OM_uint32 m_uRetFlags = 0;
    OM_uint32 m_uTimeRec = 0;
    qngss_name_t m_pSrcName = nullptr;
    qngss_cred_id_t m_pDelegatedCred = nullptr;
    OM_uint32 m_uAuthentication = 0;
    OM_uint32 m_uAuthorization = 0;
    OM_uint32 m_uSingleSignOn = 0;
    std::int32_t m_nRank = 0;
};

// One record of the negotiation log. Only states, statuses, the status text
// and fixed event texts are kept: never a token, a logon text or a name.
struct NegLogRecord {
    Bytes m_abyMechOid;
    std::int32_t m_nMechState = 0;
    std::int32_t m_nMechReason = 0;
    std::uint32_t m_uGssMajorStatus = 0;
    std::uint32_t m_uGssMinorStatus = 0;
    std::string m_sGssMinorStatusText;
    int m_nMechIndex = -1;
    bool m_bCtxEstablished = false;
    bool m_bInitiator = false;
    std::uint32_t m_uTokenNum = 0;
    std::int32_t m_nPolicyApplied = 0;
    std::int32_t m_nNegState = 0;
    std::int32_t m_nNegStateFromPeer = 0;
    std::string m_sText;
    bool m_bHasText = false;
    std::uint64_t m_uElapsedMs = 0;
};

struct NegLog {
    std::vector<NegLogRecord> m_aRecords;
    std::size_t m_uMaxCount = 0;  // 0: no log started
    std::uint64_t m_uBaseTime = 0;
};

inline constexpr std::size_t kNegLogInitialRecords = 64;
inline constexpr std::size_t kNegLogGrowth = 16;

struct NegContext {
    bool m_bInitiator = false;
    std::uint32_t m_uTokenNum = 0;
    Bytes m_abyAuthenticationId;
    bool m_bSso = false;
    Bytes m_abyUserName;
    Bytes m_abyProfileName;
    std::int32_t m_nPolicyApplied = 0;
    std::vector<NegMech> m_aMech;  // wire records, index-aligned with m_aSlot
    std::vector<MechSlot> m_aSlot;
    NegLog m_log;
    std::int32_t m_nNegState = kNegIncomplete;
    std::int32_t m_nNegStateFromPeer = kNegIncomplete;
    int m_nSelectedMechInfoIndex = -1;
    int m_nSelectedMechListIndex = -1;
};

struct QnnegoSecCtx {
    qngss_buffer_desc m_UserProperties{0, nullptr};
    NegContext m_negCtx;
};

using qngss::mech::Answer;
inline constexpr qngss::mech::Success Done{kMinorSuccess};

// The mechanism record of a slot's framework index, or null.
MechInfo_t* MechOf(const MechSlot& slot);
// A descriptor over an entry's OID bytes (valid while the entry lives).
qngss_OID_desc OidOf(const NegMech& mech);

// ---- negotiation log ----
OM_uint32 InitNegLog(OM_uint32* pMinor, NegContext* pCtx);
// Appends a record: an event text, a mechanism entry, both or neither.
OM_uint32 NegLogEntry(OM_uint32* pMinor, const char* pszText, const NegMech* pMech,
                      const MechSlot* pSlot, NegContext* pCtx);
OM_uint32 GetNegLog(OM_uint32* pMinor, const NegContext* pCtx, int level, qngss_buffer_t pOut);
void ReleaseNegLog(NegContext* pCtx);
std::string NegLogBanner();
std::string FormatOneNegLogRecord(const NegLogRecord& rec, std::size_t position);
std::string OidToString(ByteView oid);
std::uint64_t GetElapsedTime(std::uint64_t base);

// Log shorthands: an event for entry i, or an event alone.
void LogMech(NegContext& ctx, const char* pszText, std::size_t i);
void LogEvent(NegContext& ctx, const char* pszText);

// ---- state changes ----
OM_uint32 NegMechStateChange(OM_uint32* pMinor, NegMech& mech, std::int32_t state,
                             std::int32_t reason, OM_uint32 major, OM_uint32 minor,
                             const std::string* pText);

// ---- tokens ----
OM_uint32 ConstructOutputToken(OM_uint32* pMinor, int kind, NegContext* pCtx, qngss_buffer_t pOut);
OM_uint32 ProcessInputToken(OM_uint32* pMinor, int kind, const qngss_buffer_desc* pIn,
                            NegContext* pCtx);

// Releases every entry's credential, context and names through the owning
// mechanism's slots and empties the list; returns the last failing major.
OM_uint32 ReleaseNegMechList(OM_uint32* pMinor, NegContext& ctx);

}  // namespace qnnego

#endif  // GSSP2QNNEGO_NEGO_INTERNAL_H
