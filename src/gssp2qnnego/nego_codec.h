// QNNEGO negotiation tokens: NegMech, NegMechList, NegTokenInit and
// NegTokenResp. Every element carries an IMPLICIT [PRIVATE n] tag in DER
// with definite lengths; fields are found by tag number, in any order.
//
// The functions here are pure: they read and write byte views and plain
// records, never a socket or a context. Failures come back as the mechanism's
// minor status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace qnnego {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Minor status words of the negotiation mechanism (severity, bit 29, facility 3, code
// 1000-1069); the codec uses a few, the mechanism all of them.
inline constexpr std::uint32_t kMinorSuccess = 0x230003E8;               // 1000
inline constexpr std::uint32_t kMinorContinue = 0x230003E9;              // 1001
inline constexpr std::uint32_t kMinorNotImplemented = 0xE30003F2;        // 1010
inline constexpr std::uint32_t kMinorNoAuthIdWithSso = 0xE30003F3;       // 1011 internal failure
inline constexpr std::uint32_t kMinorBadMechOid = 0xE30003F4;            // 1012
inline constexpr std::uint32_t kMinorBadNameType = 0xE30003F5;           // 1013
inline constexpr std::uint32_t kMinorInvalidInput = 0xE30003F6;          // 1014
inline constexpr std::uint32_t kMinorInaccessible = 0xE30003F7;          // 1015
inline constexpr std::uint32_t kMinorMalloc = 0xE30003F8;                // 1016
inline constexpr std::uint32_t kMinorListGrow = 0xE30003F9;              // 1017 calloc
inline constexpr std::uint32_t kMinorNullBuffer = 0xE30003FA;            // 1018
inline constexpr std::uint32_t kMinorNoCred = 0xE30003FC;                // 1020
inline constexpr std::uint32_t kMinorBadUsage = 0xE30003FD;              // 1021
inline constexpr std::uint32_t kMinorBadContext = 0xE30003FF;            // 1023
inline constexpr std::uint32_t kMinorBadNegContext = 0xE3000400;         // 1024
inline constexpr std::uint32_t kMinorNotReady = 0xE3000401;              // 1025
inline constexpr std::uint32_t kMinorNullToken = 0xE3000402;             // 1026
inline constexpr std::uint32_t kMinorForeignStatus = 0xA3000403;         // 1027 (warning)
inline constexpr std::uint32_t kMinorNoMechs = 0xE3000406;               // 1030
inline constexpr std::uint32_t kMinorListEmpty = 0xE3000408;             // 1032
inline constexpr std::uint32_t kMinorNoNegLog = 0xE300040A;              // 1034
inline constexpr std::uint32_t kMinorBadTokenType = 0xE300040B;          // 1035
inline constexpr std::uint32_t kMinorInitNotFirst = 0xE300040C;          // 1036
inline constexpr std::uint32_t kMinorBadStateChange = 0xE300040D;        // 1037
inline constexpr std::uint32_t kMinorBadReason = 0xE300040E;             // 1038
inline constexpr std::uint32_t kMinorBadNegState = 0xE300040F;           // 1039
inline constexpr std::uint32_t kMinorNegStateUnsupported = 0xE3000410;   // 1040
inline constexpr std::uint32_t kMinorCompletedNoSelection = 0xE3000411;  // 1041
inline constexpr std::uint32_t kMinorNoSelectedMech = 0xE3000412;        // 1042
inline constexpr std::uint32_t kMinorSelectedNotFound = 0xE3000413;      // 1043
inline constexpr std::uint32_t kMinorMechUnavailable = 0xE3000414;       // 1044
inline constexpr std::uint32_t kMinorNothingToEncode = 0xE300041A;       // 1050
inline constexpr std::uint32_t kMinorBadNegMech = 0xE300041B;            // 1051
inline constexpr std::uint32_t kMinorNoAuthId = 0xE300041C;              // 1052
inline constexpr std::uint32_t kMinorBadInitToken = 0xE300041D;          // 1053
inline constexpr std::uint32_t kMinorBadRespToken = 0xE300041E;          // 1054
inline constexpr std::uint32_t kMinorPeerRejected = 0xE300041F;          // 1055
inline constexpr std::uint32_t kMinorPrincipalSyntax = 0xE300042A;       // 1066 (mapper 16)
inline constexpr std::uint32_t kMinorAfterEstablished = 0xE300042C;      // 1068

// Values of MechState, MechReason and NegState.
inline constexpr std::int32_t kMechAvailable = 1;
inline constexpr std::int32_t kMechSelected = 2;
inline constexpr std::int32_t kMechRejected = 3;
inline constexpr std::int32_t kReasonAvailable = 1;
inline constexpr std::int32_t kReasonGssError = 2;
inline constexpr std::int32_t kReasonNotAtClient = 3;
inline constexpr std::int32_t kReasonNotAtServer = 4;
inline constexpr std::int32_t kReasonPolicy = 5;
inline constexpr std::int32_t kReasonRank = 6;
inline constexpr std::int32_t kReasonSsoRequired = 7;
inline constexpr std::int32_t kReasonNoAuthId = 8;
inline constexpr std::int32_t kReasonAuthzRequired = 9;
inline constexpr std::int32_t kNegCompleted = 1;
inline constexpr std::int32_t kNegIncomplete = 2;
inline constexpr std::int32_t kNegReject = 3;
inline constexpr std::int32_t kNegRequestMic = 4;

// Status fields travel only for major statuses of this size or more.
inline constexpr std::uint32_t kMajorStatusSent = 0x00010000;

// One mechanism as the tokens carry it. On the writing side this is an entry
// of the local list; on the reading side the peer's record (tag 6 lands in
// m_abyToken, the entry's input token).
struct NegMech {
    Bytes m_abyMechOid;  // DER contents of the OID
    std::int32_t m_nMechState = 0;
    std::int32_t m_nMechReason = 0;  // 0: none carried
    bool m_bMechStateChanged = false;
    std::uint32_t m_uGssMajorStatus = 0;
    std::uint32_t m_uGssMinorStatus = 0;
    Bytes m_abyGssMinorStatusText;
    Bytes m_abyToken;
    Bytes m_abySsoAuthenticationId;
    // Merge bookkeeping, never on the wire.
    bool m_bMechInPeer = false;
    bool m_bMechLocal = false;
    bool m_bEstablished = false;
};

struct NegTokenInit {
    std::vector<NegMech> m_aNegMech;
    std::int32_t m_nNegState = 0;
    Bytes m_abyAuthenticationId;
    std::int32_t m_nIsSso = 0;
    Bytes m_abyUserName;
    Bytes m_abyProfileName;
    bool m_bPeerChangedState = false;  // the peer sent Completed; read as Incomplete
};

struct NegTokenResp {
    std::vector<NegMech> m_aNegMech;
    std::int32_t m_nNegState = 0;
    Bytes m_abySelectedOid;
    std::int32_t m_nIsPolicyApplied = 0;
    bool m_bPolicyRead = false;  // tag 3 was present and read
};

// Writers. The list writer takes the local entries: it writes every entry that
// changed state or is Available, in order, and clears IsMechStateChanged on
// each one written, so a change is sent once.
Bytes EncodeNegMech(const NegMech& mech);
std::expected<Bytes, std::uint32_t> EncodeNegMechList(std::span<NegMech> entries);
std::expected<Bytes, std::uint32_t> EncodeNegTokenInit(std::span<NegMech> entries,
                                                       const NegTokenInit& token);
// `selectedOid` is the selected entry's OID (needed in state Completed).
std::expected<Bytes, std::uint32_t> EncodeNegTokenResp(std::span<NegMech> entries,
                                                       std::int32_t negState, ByteView selectedOid,
                                                       std::int32_t isPolicyApplied);

// Readers. Each takes exactly one element at the start of `der` (the outer
// tag octet included); bytes after it are ignored.
std::expected<NegMech, std::uint32_t> DecodeNegMech(ByteView der);
// A NegMechList holds at most kMaxNegMechs records; a longer one is refused
// (kMinorBadNegMech). A peer's list is merged into the local one record by
// record, each looked up among the local ones and logged, so the bound keeps
// what one token costs small (real lists hold a handful).
inline constexpr std::size_t kMaxNegMechs = 256;
std::expected<std::vector<NegMech>, std::uint32_t> DecodeNegMechList(ByteView der);
std::expected<NegTokenInit, std::uint32_t> DecodeNegTokenInit(ByteView der);
// `readerPolicyApplied`: tag 3 is read only while this is 0.
std::expected<NegTokenResp, std::uint32_t> DecodeNegTokenResp(ByteView der,
                                                              std::int32_t readerPolicyApplied);

// Index in `entries` of the entry whose OID equals `oid` (length and bytes).
std::expected<std::size_t, std::uint32_t> FindSelectedEntry(std::span<const NegMech> entries,
                                                            ByteView oid);

// Merges one peer record into the local list (see the .cpp for the rules).
// `initiator` picks the rejection reason for a mechanism not known locally.
std::expected<void, std::uint32_t> ProcessNegMech(std::vector<NegMech>& entries, NegMech peer,
                                                  bool initiator);

}  // namespace qnnego
