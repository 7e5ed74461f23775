// The QN2 context record and the helpers its legs share (C++ only).
#ifndef GSSP2QN2_QN2_INTERNAL_H
#define GSSP2QN2_QN2_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algapi/algapi.h"
#include "gssp2qn2/qn2_mech.h"
#include "qnat/qnat.h"
#include "qngss/mech_support.h"

// Context states.
enum Ctx_Status : std::uint32_t {
    CTX_NEW = 0,
    CTX_SEND_KEYS = 1,    // client: offer sent, waiting for the server's keys
    CTX_COMPUTE_KEY = 2,  // server: keys sent, waiting for the client's key
    CTX_VERIFY_KEY = 3,   // client: key sent, waiting for the verification answer
    CTX_SETUP_COMPLETE = 4,
};

inline constexpr int kQn2QopSlots = 4;

// The record behind a QN2 context handle; allocated zero-filled with calloc
// and freed by QN2_delete_sec_context.
struct Qn2SecCtxDescStruct {
    qngss_version_desc HostMethodVersion;
    qngss_version_desc PeerMethodVersion;
    qngss_name_t pSrcName;
    qngss_name_t pTargetName;
    unsigned char HostMachineType;
    unsigned char PeerMachineType;
    unsigned char ClientOrServer;  // 0 client, 1 server
    unsigned char PeerLibraryType;
    qngss_OID pMechOid;  // owned by the framework
    AlgDHCtx pAlgDHCtx;
    AlgCtx pAlgCtx[kQn2QopSlots];
    AlgQOP* pLegacyAlgQop;
    AlgQOPEx* pAlgQopEx;
    std::uint32_t algQopCount;
    std::uint32_t cbPKeySize;
    std::uint16_t cbKeyLength;
    std::uint32_t fVerifyDHKey;
    std::uint32_t fProtReady;
    Ctx_Status fCompletionStatus;
    std::uint32_t peerCapabilities;
    std::uint64_t mySeqNum;
    std::uint64_t peerSeqNum;
    std::uint32_t fReplay;
    std::uint32_t fSequence;
    QnatSecCtx_t pQnatSecCtx[kQn2QopSlots];
    qngss_buffer_desc UserProperties;
};
using Qn2SecCtx_t = Qn2SecCtxDescStruct*;

namespace qn2 {

// Process-wide settings written once by QN2_configure.
struct Settings {
    qngss_OID pQn2Oid = nullptr;
    OM_uint32 fMechanismIgnoresQop = 0;
    OM_uint32 fReplayDetection = 0;
    OM_uint32 fOutOfSequenceDetection = 0;
};
inline Settings& settings() {
    return qngss::mech::ProcessSettings<Settings>();
}

using qngss::mech::Answer;
inline constexpr qngss::mech::Success Done{QN2_MIN_SUCCESS};

// Number of rows of the status-text table (codes 400-437).
std::size_t StatusTextCount();

// Looks the QN2 OID up ("QN2" in the configuration).
OM_uint32 LookupOid(OM_uint32* pMinor, qngss_OID* ppOid);

// Empties a buffer (frees its bytes); secure also zeroes them first.
void EmptyBuffer(qngss_buffer_t pBuffer, bool secure = false);

std::uint32_t GetBe32(const unsigned char* p);
void PutBe32(unsigned char* p, std::uint32_t v);

// A zero-filled context in CTX_NEW with the detection settings copied.
Qn2SecCtx_t NewContext();

// Duplicates the names, sets the side, builds the DH context from P and G
// and generates the own key pair.
OM_uint32 QN2_INT_BuildSecCtx(qngss_name_t pSrcName, qngss_name_t pTargetName, unsigned char side,
                              unsigned char peerLibraryType, std::span<const unsigned char> p,
                              std::span<const unsigned char> g, std::uint32_t fVerifyDHKey,
                              Qn2SecCtx_t ctx, OM_uint32* pMinor);

// Key split: algorithm contexts, then protection contexts from the secret
// (an empty secret without capability 0x01).
OM_uint32 QN2_INT_SetAlgCtx(Qn2SecCtx_t ctx, OM_uint32* pMinor);
OM_uint32 QN2_INT_SetQnatSecCtx(Qn2SecCtx_t ctx, const qngss_buffer_desc* pSecret,
                                OM_uint32* pMinor);

// Computes the shared secret from the peer's |P|-byte public key and keys
// the protection contexts. Used by both sides after the key arrives.
// A peer key shorter than |P| is refused (0xE300019D, GSS_S_DEFECTIVE_TOKEN).
OM_uint32 KeyFromPeer(Qn2SecCtx_t ctx, std::span<const unsigned char> peerKey, OM_uint32* pMinor);

// Releases what a key-exchange leg builds (names, DH, algorithm and
// protection contexts, QOPs), so that a leg run again starts clean.
void ReleaseKeyState(Qn2SecCtx_t ctx);

// The shared secret as |P| bytes into a new buffer (zero it on release).
OM_uint32 FetchSecret(Qn2SecCtx_t ctx, qngss_buffer_t pOut, OM_uint32* pMinor);

// Total key bytes the four QOPs (or the legacy QOP) take from the secret.
std::uint64_t KeyBytesNeeded(const Qn2SecCtxDescStruct& ctx);

// ret_flags and time_rec of a leg: 0x30 while continuing (minor
// 0x230001A4), 0x1B0 when complete (0x23000190), plus replay (4) and
// sequence (8) detection with capability 0x01; time_rec indefinite.
void QN2_INT_ClientReturns(const Qn2SecCtxDescStruct& ctx, OM_uint32 minor, OM_uint32* pRetFlags,
                           OM_uint32* pTimeRec);
inline void QN2_INT_ServerReturns(const Qn2SecCtxDescStruct& ctx, OM_uint32 minor,
                                  OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    QN2_INT_ClientReturns(ctx, minor, pRetFlags, pTimeRec);
}

// The QOP check of the protection calls: 0-3 with capability 0x04, else 0.
bool QopValid(const Qn2SecCtxDescStruct& ctx, OM_uint32 qop);

// The client's offer: header {1, 1, ByteVar 1, client, capabilities,
// flags}, the body with the own version and the cipher-suite parcel.
OM_uint32 QN2_INT_BuildOffer(std::uint32_t capabilities, unsigned char flags,
                             qngss_buffer_t pOutput, OM_uint32* pMinor);

// A server key token split by its declared lengths, every part inside the
// token (else 0xE300019D, GSS_S_DEFECTIVE_TOKEN). The parcel is empty
// without capability 0x04.
struct ServerKeys {
    std::span<const unsigned char> p, g, pub, parcel;
};
OM_uint32 SplitServerKeys(const Qn2InputMessageFormatStruct& in, std::uint32_t caps,
                          ServerKeys* pOut, OM_uint32* pMinor);

// The Diffie-Hellman group a server offers a client with these
// capabilities, from a mechanism's properties: the 2048-bit pair with 0x04,
// else the legacy pair.
OM_uint32 GetGroup(std::uint32_t caps, const qngss_OID_desc* pOid, std::vector<unsigned char>* pP,
                   std::vector<unsigned char>* pG, OM_uint32* pMinor);

// Frees everything the context owns and the context itself; returns the
// major of the last failing release (minor through pMinor).
OM_uint32 DestroyContext(Qn2SecCtx_t ctx, OM_uint32* pMinor);

}  // namespace qn2

#endif  // GSSP2QN2_QN2_INTERNAL_H
