// Builder, check and field readers of the 16-byte key-exchange token header.
#include "qngss/qn2_token_hdr.h"

#include <cstring>

namespace {

// Octets are handled as unsigned because a plain char of 0x80 or above may be negative and would
// spoil shifts and comparisons.
unsigned char* bytes(Qn2TokenHdr_t h) {
    return reinterpret_cast<unsigned char*>(h->DoNotUse);
}
const unsigned char* bytes(const Qn2TokenHdr* h) {
    return reinterpret_cast<const unsigned char*>(h->DoNotUse);
}

void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Each octet is widened before its shift; an int holding 0x80 or more would overflow when shifted
// left by 24.
uint32_t get_be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool per_message(unsigned type) {
    return type == QN2_MSG_WRAP || type == QN2_MSG_MIC;
}

}  // namespace

extern "C" {

void QN2_INT_BuildTokenHdr(uint32_t Version, uint32_t bMsgType, uint32_t bByteVar,
                           uint32_t ClientOrServer, uint32_t fCapabilities, unsigned char req_flags,
                           uint32_t fQop, uint32_t ulTokenLength, uint64_t seqNum,
                           Qn2TokenHdr_t pHdr) {
    if (pHdr == nullptr) {
        return;
    }
    unsigned char* h = bytes(pHdr);
    std::memset(h, 0, QN2_TOKEN_HDR_SIZE);
    h[0] = static_cast<unsigned char>(Version);
    h[1] = static_cast<unsigned char>(bMsgType);
    put_be32(h + 4, ulTokenLength);
    if ((fCapabilities & QN2_CAP_SEQUENCED) != 0 && per_message(bMsgType)) {
        // The server's direction is marked in the flags octet, since this form has no
        // ClientOrServer field: request flags 0x04 become 0x84 when the server sends.
        h[2] = static_cast<unsigned char>(ClientOrServer != 0 ? (req_flags | QN2_FLAG_SERVER)
                                                              : req_flags);
        h[3] = static_cast<unsigned char>(fQop);
        // Writes the most significant octet first, with shifts running from 56 down to 0. Sequence
        // number 0x0102 leaves h[8] to h[13] zero, h[14] = 1 and h[15] = 2.
        for (int i = 0; i < 8; ++i) {
            h[8 + i] = static_cast<unsigned char>(seqNum >> (56 - 8 * i));
        }
        return;
    }
    h[2] = static_cast<unsigned char>(bByteVar);
    h[3] = static_cast<unsigned char>(ClientOrServer);
    // In other context-form tokens octets 8 to 11 keep the zeros from the memset.
    // QN2_INT_ExtractHeader_f refuses types 3 to 5 when those octets are not zero.
    if ((bMsgType == QN2_MSG_CONTEXT_1 || bMsgType == QN2_MSG_CONTEXT_2) && bByteVar == 1) {
        put_be32(h + 8, fCapabilities);
    }
    h[12] = req_flags;
}

// No length is passed, so the caller must make sure that 16 octets can be read. The header is
// copied only after all checks pass; a refusal leaves pHdr untouched.
int QN2_INT_ExtractHeader_f(const unsigned char* pReceived, Qn2TokenHdr_t pHdr) {
    if (pReceived == nullptr || pHdr == nullptr) {
        return QN2_HDR_REFUSED;
    }
    const unsigned version = pReceived[0];
    const unsigned type = pReceived[1];
    if (version != 1 && version != 3) {
        return QN2_HDR_REFUSED;
    }
    // Per-message types exist only in version 3, while types 1 to 5 are accepted in version 1 or
    // 3. Types 0, 6 and anything above 8 end in the last refusal.
    if (per_message(type)) {
        if (version != 3) {
            return QN2_HDR_REFUSED;
        }
    } else if (type >= 1 && type <= 5) {
        // ByteVar must be 1 or 2 and ClientOrServer 0 or 1.
        if ((pReceived[2] != 1 && pReceived[2] != 2) || pReceived[3] > 1) {
            return QN2_HDR_REFUSED;
        }
        if (type >= 3 && get_be32(pReceived + 8) != 0) {
            return QN2_HDR_REFUSED;
        }
    } else {
        return QN2_HDR_REFUSED;
    }
    std::memcpy(pHdr->DoNotUse, pReceived, QN2_TOKEN_HDR_SIZE);
    return QN2_HDR_ACCEPTED;
}

unsigned char QN2_INT_GetVersion(const Qn2TokenHdr* pHdr) {
    return bytes(pHdr)[0];
}
unsigned char QN2_INT_GetMsgType(const Qn2TokenHdr* pHdr) {
    return bytes(pHdr)[1];
}
unsigned char QN2_INT_GetByteVar(const Qn2TokenHdr* pHdr) {
    return bytes(pHdr)[2];
}
unsigned char QN2_INT_GetClientOrServer(const Qn2TokenHdr* pHdr) {
    return bytes(pHdr)[3];
}

// The message type decides where the flags lie: octet 2 in the per-message form, octet 12 in the
// context form, where octet 2 is ByteVar instead.
unsigned char QN2_INT_GetFlags(const Qn2TokenHdr* pHdr) {
    return per_message(bytes(pHdr)[1]) ? bytes(pHdr)[2] : bytes(pHdr)[12];
}

uint32_t QN2_INT_GetQOP(const Qn2TokenHdr* pHdr) {
    if (per_message(bytes(pHdr)[1])) {
        return bytes(pHdr)[3];
    }
    // The stored octets as one word, without byte-order conversion.
    uint32_t word;
    std::memcpy(&word, bytes(pHdr) + 8, sizeof word);
    return word;
}

uint32_t QN2_INT_GetCapabilities(const Qn2TokenHdr* pHdr) {
    uint32_t word;
    std::memcpy(&word, bytes(pHdr) + 8, sizeof word);
    return word;
}

uint32_t QN2_INT_GetMsgLength(const Qn2TokenHdr* pHdr) {
    return get_be32(bytes(pHdr) + 4);
}

void QN2_INT_SetMsgLength(uint32_t ulLength, Qn2TokenHdr_t pHdr) {
    put_be32(bytes(pHdr) + 4, ulLength);
}

uint64_t QN2_INT_GetSequenceNumber(const Qn2TokenHdr* pHdr) {
    uint64_t v = 0;
    // Reverses the loop in QN2_INT_BuildTokenHdr: octets 8 to 15 are shifted in from the most
    // significant end.
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | bytes(pHdr)[8 + i];
    }
    return v;
}

// Compares the received number S with the expected number E. With E = 5 and both checks on, 5
// passes, 4 is a duplicate, 3 is old and out of sequence, and 8 reports a gap. With replay
// detection alone, 3 is only old and 8 passes.
OM_uint32 QN2_INT_CheckTokenSequence(uint64_t localSeqNum, uint64_t remoteSeqNum,
                                     uint32_t fReplayDetection, uint32_t fOutOfSequenceDetection) {
    const uint64_t E = localSeqNum;
    const uint64_t S = remoteSeqNum;
    if (!fReplayDetection && !fOutOfSequenceDetection) {
        return 0;
    }
    if (S == E) {
        return 0;
    }
    // E - 1 is only meaningful when E > 0 (counting starts at 1).
    if (fReplayDetection && E > 0 && S == E - 1) {
        return QNGSS_S_DUPLICATE_TOKEN;
    }
    // E - 1 is unsigned, so the E > 0 test has to come first; with E = 0 it would wrap to the
    // largest value and make almost every S look old.
    if (E > 0 && S < E - 1) {
        return fOutOfSequenceDetection ? (QNGSS_S_OLD_TOKEN | QNGSS_S_UNSEQ_TOKEN)
                                       : QNGSS_S_OLD_TOKEN;
    }
    if (S > E) {
        return fOutOfSequenceDetection ? QNGSS_S_GAP_TOKEN : 0;
    }
    return 0;
}

}  // extern "C"
