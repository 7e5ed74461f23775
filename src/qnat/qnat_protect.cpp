// Message protection: protection states, the old token form (body followed
// by the 16-byte header), MIC tokens, the wrap size limit and the protection
// step of the ASN.1 token form.
//
// Received tokens are hostile input: every length is checked against what
// the token actually holds before anything is read, and work buffers that
// held plain text or the hashed secret are wiped before release. A message
// handed back never has key material behind it in its allocation.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "algapi/alg_status.h"
#include "qnat/qnat.h"
#include "qnat/qnat_token_layout.h"

namespace {

// Builds and opens message tokens and MIC tokens around one state object, which init creates and
// delete releases. An exported call checks its arguments, empties its output and runs a builder or
// opener; the result goes back as a Res, which Finish turns into the major and the mapped minor.
// The digest and cipher records inside the state are shared working storage: a call lends them its
// buffers and takes the pointers back before it returns, so two calls on the same direction of one
// state must not overlap. The capability bits fixed at init choose what is hashed. The caller
// fills in version, type and flags of the header beforehand; the sending calls write its length
// field, and in the sequenced and ASN.1 forms this must happen before the header is hashed or used
// as IV.
constexpr std::uint32_t kCapSequenced = QN2_CAP_SEQUENCED;
constexpr std::uint32_t kCapAsn1 = QN2_CAP_ASN1_WRAP;
constexpr std::size_t kHdr = QNAT_HDR_SIZE;
// Largest message this layer accepts: the crypto records carry 32-bit
// lengths, and a token adds at most a digest, two headers and a pad block.
constexpr std::size_t kMaxMessage = 0xFFFFFFFFu - 256u;

// Gives empty input an address that is not null, because memcpy and the records are handed a
// pointer even when the length is 0.
unsigned char g_empty[1] = {0};

// Success is decided by the major alone; the status is only the detail that Finish reports.
struct Res {
    OM_uint32 status = 0;
    OM_uint32 major = QNAT_MAJ_DONE;
    bool ok() const { return major == QNAT_MAJ_DONE; }
};

constexpr Res kOk{};

// The default major fits most errors. Verification passes a bad-signature major and the argument
// checks pass a missing-output major, which callers can tell apart without looking at the minor.
Res Failure(OM_uint32 status, OM_uint32 major = QNAT_MAJ_FAILURE) {
    return Res{status, major};
}

// The mapper also runs on success, with status 0, and affects the minor only. A caller that passes
// no minor pointer still gets the major.
OM_uint32 Finish(qnat_status_mapper_f mapper, OM_uint32* pMinor, Res r) {
    if (pMinor != nullptr) {
        *pMinor = mapper != nullptr ? mapper(static_cast<int>(r.status)) : r.status;
    }
    return r.major;
}

// A heap work buffer, wiped before it is freed; Release hands it over.
class WorkBuf {
public:
    // A request for 0 bytes becomes 1, so a null pointer means that the allocation failed and
    // nothing else. The capacity is then 1 as well.
    explicit WorkBuf(std::size_t n)
        : m_p(static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n))), m_n(n == 0 ? 1 : n) {}
    // A copy would make two owners of one allocation, and the second destructor would wipe and
    // free memory that is already gone.
    WorkBuf(const WorkBuf&) = delete;
    WorkBuf& operator=(const WorkBuf&) = delete;
    ~WorkBuf() {
        if (m_p != nullptr) {
            OPENSSL_cleanse(m_p, m_n);
            std::free(m_p);
        }
    }
    bool ok() const { return m_p != nullptr; }
    unsigned char* data() { return m_p; }
    std::size_t capacity() const { return m_n; }
    // Hands the buffer over with everything from `keep` on wiped.
    unsigned char* Release(std::size_t keep) {
        // For a 10-byte message followed by a 32-byte digest slot and a 16-byte header, the
        // capacity is 58 and keep is 10, so bytes 10 to 57 are wiped. This is what removes the
        // hashed secret behind a message.
        if (keep < m_n) {
            OPENSSL_cleanse(m_p + keep, m_n - keep);
        }
        unsigned char* p = m_p;
        // With the pointer cleared the destructor does nothing, and the receiver now owns the
        // memory and releases it with free.
        m_p = nullptr;
        return p;
    }

private:
    unsigned char* m_p;
    std::size_t m_n;
};

// Passes ownership of a malloc allocation to the output buffer. What the buffer pointed to before
// is overwritten and not freed.
void Hand(qngss_buffer_t out, unsigned char* p, std::size_t n) {
    out->value = p;
    out->length = n;
}

// Empties the descriptor without freeing anything, so a failed call leaves an empty output. An
// allocation still held there by the caller has to be released before the call.
void Clear(qngss_buffer_t b) {
    if (b != nullptr) {
        b->value = nullptr;
        b->length = 0;
    }
}

// Turns the permitted empty buffer, null with length 0, into a valid address. The buffer must have
// passed BadBuffer, since a null value with a length would otherwise be read out of g_empty.
const unsigned char* Bytes(const qngss_buffer_desc* b) {
    return b->value != nullptr ? static_cast<const unsigned char*>(b->value) : g_empty;
}

// A null value is accepted only together with length 0.
bool BadBuffer(const qngss_buffer_desc* b) {
    return b == nullptr || (b->value == nullptr && b->length != 0);
}

// The length was fixed at init and holds for both directions and for the hashed secret, because
// all of them are set up from the same QOP.
std::uint32_t DigestLength(const QnatSecCtxDescStruct* c) {
    return static_cast<std::uint32_t>(c->WrapDigestBuffer.length);
}

// The same 16 raw bytes go into the token, into the hash input and, in the newer forms, into the
// IV. Changing a header field between those uses makes the receiver's check fail.
const unsigned char* HdrBytes(const Qn2TokenHdr* h) {
    return reinterpret_cast<const unsigned char*>(h->DoNotUse);
}

bool Confidential(const Qn2TokenHdr* h) {
    return (QN2_INT_GetFlags(h) & QN2_FLAG_CONFIDENTIALITY) != 0;
}

bool HeaderIs(const Qn2TokenHdr* h, unsigned version, unsigned type) {
    return QN2_INT_GetVersion(h) == version && QN2_INT_GetMsgType(h) == type;
}

// Modes in which the ASN.1 form carries a separate tag element. GCM and CCM are listed here but
// not in TagOnly, so they carry both a tag and a MAC.
bool IsTagMode(std::uint32_t mode) {
    return mode == ALG_MODE_GCM || mode == ALG_MODE_CCM || mode == ALG_MODE_AEADGCM ||
           mode == ALG_MODE_GCM96;
}

// In these modes the tag replaces the MAC: PlanAsn1Wrap plans none and NewUnwrap does not ask for
// one.
bool TagOnly(std::uint32_t mode) {
    return mode == ALG_MODE_AEADGCM || mode == ALG_MODE_GCM96;
}

// Digest or HMAC of n bytes into `out` (d bytes) through a direction's record.
Res Compute(QnatSecCtx_t c, AlgDigest& rec, const unsigned char* data, std::size_t n,
            unsigned char* out, bool hmac) {
    rec.Data = const_cast<unsigned char*>(data != nullptr ? data : g_empty);
    rec.DataLength = static_cast<std::uint32_t>(n);
    // The output is never null here, so the digest step writes into the caller's memory and does
    // not allocate. It must have room for the state's digest length.
    rec.Digest = out;
    rec.DigestBufferLength = DigestLength(c);
    OM_uint32 code = 0;
    const OM_uint32 major = hmac ? QN2_INT_ComputeHMAC(&code, c->pAlgCtx, &rec)
                                 : QN2_INT_ComputeHash(&code, c->pAlgCtx, &rec);
    // The pointers were only borrowed, and some point into buffers that are freed soon after.
    // DigestLength is deliberately left in the record, because PlanAsn1Wrap reads it for the
    // sending direction.
    rec.Data = nullptr;
    rec.Digest = nullptr;
    return major == QNAT_MAJ_DONE ? kOk : Failure(code);
}

// Recomputes a digest or HMAC over n bytes and compares it with `expected`
// (expectedLength bytes); a failure carries `failMajor`.
Res Check(QnatSecCtx_t c, AlgDigest& rec, const unsigned char* data, std::size_t n,
          const unsigned char* expected, std::size_t expectedLength, bool hmac,
          OM_uint32 failMajor) {
    rec.Data = const_cast<unsigned char*>(data != nullptr ? data : g_empty);
    rec.DataLength = static_cast<std::uint32_t>(n);
    rec.Digest = const_cast<unsigned char*>(expected);
    rec.DigestBufferLength = static_cast<std::uint32_t>(expectedLength);
    // This overwrites the length stored in the record. Verification runs on the receiving record,
    // so the sending record's length, which goes into later headers, is not disturbed.
    rec.DigestLength = static_cast<std::uint32_t>(expectedLength);
    OM_uint32 code = 0;
    const OM_uint32 major = hmac ? QN2_INT_VerifyHMAC(&code, c->pAlgCtx, &rec)
                                 : QN2_INT_VerifyHash(&code, c->pAlgCtx, &rec);
    rec.Data = nullptr;
    rec.Digest = nullptr;
    // The unwrap paths pass the general failure major here, MIC verification passes the
    // bad-signature one.
    return major == QNAT_MAJ_DONE ? kOk : Failure(code, failMajor);
}

// Asks for the length through a local record, so the sending record of the state keeps its
// contents. Only the QOP and the plain length are supplied.
Res EncryptedLength(QnatSecCtx_t c, std::size_t plain, std::uint32_t& out) {
    AlgCipherIV rec{};
    rec.QOP = c->WrapCipherCtx.QOP;
    rec.PlainDataLen = static_cast<std::uint32_t>(plain);
    OM_uint32 code = 0;
    if (QN2_INT_ReturnEncryptedLength(&code, c->pAlgCtx, &rec) != QNAT_MAJ_DONE) {
        return Failure(code);
    }
    out = rec.CipherDataLen;
    return kOk;
}

// Encrypts with a 16-byte IV into `out` (capacity cap). In the tag modes the
// tag the encryption produced lands in *tag (NULL when none was made).
Res Encrypt(QnatSecCtx_t c, const unsigned char* plain, std::size_t n, const unsigned char* iv,
            unsigned char* out, std::size_t cap, std::uint32_t& outLen, unsigned char** tag) {
    AlgCipherIV& rec = c->WrapCipherCtx;
    rec.PlainData = const_cast<unsigned char*>(plain != nullptr ? plain : g_empty);
    rec.PlainDataLen = static_cast<std::uint32_t>(n);
    rec.PlainDataBufferLength = static_cast<std::uint32_t>(n);
    // A non-null output keeps the cipher step from allocating one of its own. When ProtectAsn1
    // calls, this is the same address as the input, so the encryption runs in place.
    rec.CipherData = out;
    rec.CipherDataLen = 0;
    rec.CipherDataBufferLength = static_cast<std::uint32_t>(cap);
    rec.IVData = const_cast<unsigned char*>(iv);
    rec.IVLength = kHdr;
    // Starting from null means that a tag found after the call was made by this encryption and is
    // an allocation to be freed here or passed on.
    rec.AuthTag = nullptr;
    rec.AuthTagLength = 0;
    OM_uint32 code = 0;
    const OM_uint32 major = QN2_INT_Encrypt(&code, c->pAlgCtx, &rec);
    outLen = rec.CipherDataLen;
    unsigned char* produced = rec.AuthTag;
    // A tag of any other length is refused, because later code copies exactly QNAT_TAG_SIZE bytes
    // from it.
    const bool tagOk = produced == nullptr || rec.AuthTagLength == QNAT_TAG_SIZE;
    // The IV may be a local array of the caller and the buffers may be freed next, so the record
    // must not keep their addresses.
    rec.PlainData = rec.CipherData = rec.IVData = rec.AuthTag = nullptr;
    rec.AuthTagLength = 0;
    if (major != QNAT_MAJ_DONE || outLen > cap || !tagOk) {
        std::free(produced);
        // The crypto layer's code is reported only if that layer failed; a wrong output or tag
        // length found here counts as bad input.
        return Failure(major != QNAT_MAJ_DONE ? code : QNAT_ST_BAD_INPUT);
    }
    // A caller that asks for the tag becomes its owner and must free it.
    if (tag != nullptr) {
        *tag = produced;
    } else {
        std::free(produced);
    }
    return kOk;
}

// Decrypts with a 16-byte IV; `tag` is the expected 16-byte tag or NULL.
// A fresh tag field per call: a tag from an earlier message is never used.
Res Decrypt(QnatSecCtx_t c, const unsigned char* cipher, std::size_t n, const unsigned char* iv,
            const unsigned char* tag, unsigned char* out, std::size_t cap, std::uint32_t& outLen) {
    // The record takes a writable tag pointer while the token is const, so the tag is copied. The
    // copy lives only as long as this call, which is why the record's pointer is cleared below.
    unsigned char tagCopy[QNAT_TAG_SIZE];
    AlgCipherIV& rec = c->UnwrapCipherCtx;
    rec.CipherData = const_cast<unsigned char*>(cipher != nullptr ? cipher : g_empty);
    rec.CipherDataLen = static_cast<std::uint32_t>(n);
    rec.CipherDataBufferLength = static_cast<std::uint32_t>(n);
    // The output is supplied by the caller, so the cipher step does not allocate. The capacity set
    // below is what the resulting length is compared with afterwards.
    rec.PlainData = out;
    rec.PlainDataLen = 0;
    rec.PlainDataBufferLength = static_cast<std::uint32_t>(cap);
    rec.IVData = const_cast<unsigned char*>(iv);
    rec.IVLength = kHdr;
    rec.AuthTag = nullptr;
    rec.AuthTagLength = 0;
    if (tag != nullptr) {
        std::memcpy(tagCopy, tag, sizeof tagCopy);
        rec.AuthTag = tagCopy;
        rec.AuthTagLength = QNAT_TAG_SIZE;
    }
    OM_uint32 code = 0;
    const OM_uint32 major = QN2_INT_Decrypt(&code, c->pAlgCtx, &rec);
    outLen = rec.PlainDataLen;
    rec.PlainData = rec.CipherData = rec.IVData = rec.AuthTag = nullptr;
    rec.AuthTagLength = 0;
    if (major != QNAT_MAJ_DONE) {
        return Failure(code);
    }
    // The callers compute offsets back from the end of the plain text, so a length beyond the
    // buffer must not reach them.
    if (outLen > cap) {
        return Failure(QNAT_ST_BAD_INPUT);
    }
    return kOk;
}

// The wipe covers b.length bytes, which AllocBuffer sets to the requested size. Clearing both
// fields makes a second call on the same buffer harmless.
void FreeBuffer(qngss_buffer_desc& b, bool secret) {
    if (b.value != nullptr) {
        if (secret) {
            OPENSSL_cleanse(b.value, b.length);
        }
        std::free(b.value);
    }
    b.value = nullptr;
    b.length = 0;
}

// Also works on a half-built state: init allocates it zeroed, so buffers that were never created
// are null and are skipped. The crypto context is not released, because the state only borrows it.
void ReleaseState(QnatSecCtx_t c) {
    if (c == nullptr) {
        return;
    }
    FreeBuffer(c->HashSecretKeyBuffer, true);
    FreeBuffer(c->WrapDigestBuffer, true);
    FreeBuffer(c->UnwrapDigestBuffer, true);
    // This buffer holds a copy of the last header used as IV, which travels in the token anyway,
    // so it is not wiped.
    FreeBuffer(c->NonZeroIV, false);
    // Must come after the buffers are released, since it also erases the pointers to them.
    OPENSSL_cleanse(c, sizeof *c);
    std::free(c);
}

// On failure the length is 0, so the descriptor never claims memory it does not have.
bool AllocBuffer(qngss_buffer_desc& b, std::size_t n) {
    b.value = std::calloc(1, n == 0 ? 1 : n);
    b.length = b.value != nullptr ? n : 0;
    return b.value != nullptr;
}

// ---- old form ----------------------------------------------------------------

Res WrapOld(QnatSecCtx_t c, const qngss_buffer_desc* msg, Qn2TokenHdr_t hdr, qngss_buffer_t token) {
    const std::size_t m = msg->length;
    const std::uint32_t d = DigestLength(c);
    const bool conf = Confidential(hdr);
    auto* K = static_cast<const unsigned char*>(c->HashSecretKeyBuffer.value);
    auto* D = static_cast<unsigned char*>(c->WrapDigestBuffer.value);

    // The sequenced form hashes message, hashed secret and header together. The digest then takes
    // the secret's place, so the layout stays message, digest, header.
    if ((c->fCapabilities & kCapSequenced) != 0) {
        if (K == nullptr) {
            return Failure(QNAT_ST_MISSING_BUFFER);
        }
        // With a 10-byte message and a 32-byte digest this is 58: message at 0, digest slot at 10,
        // header at 42.
        const std::size_t plainLen = m + d + kHdr;
        WorkBuf work(plainLen);
        if (!work.ok()) {
            return Failure(QNAT_ST_NO_MEMORY);
        }
        std::uint32_t C = static_cast<std::uint32_t>(plainLen);
        if (conf) {
            if (Res r = EncryptedLength(c, plainLen, C); !r.ok()) {
                return r;
            }
        }
        // The header is part of the hash input and becomes the IV, so its length must be final
        // before it is copied. It holds the whole token length in clear form, and the cipher text
        // length without the trailing header when encrypted.
        QN2_INT_SetMsgLength(C, hdr);
        std::memcpy(work.data(), Bytes(msg), m);
        std::memcpy(work.data() + m, K, d);
        std::memcpy(work.data() + m + d, HdrBytes(hdr), kHdr);
        // The digest goes to the state's own buffer first, because its final place still holds the
        // secret that is being hashed.
        if (Res r = Compute(c, c->WrapDigestCtx, work.data(), plainLen, D, false); !r.ok()) {
            return r;
        }
        // Overwrites the hashed secret. From here on the buffer may leave the function; before
        // this line it must not.
        std::memcpy(work.data() + m, D, d);
        if (!conf) {
            // In clear form the work buffer already is the finished token, so it is handed over
            // without another copy.
            Hand(token, work.Release(plainLen), plainLen);
            return kOk;
        }
        // The receiver takes the IV from the header at the end of the token, so these must be the
        // bytes appended below.
        std::memcpy(c->NonZeroIV.value, HdrBytes(hdr), kHdr);
        // The cipher gets one extra 16-byte block of room, and the allocation adds 16 more for the
        // header. An announced length of 64 gives a capacity of 80 and an allocation of 96.
        const std::size_t cap = static_cast<std::size_t>(C) + kHdr;
        auto* out = static_cast<unsigned char*>(std::malloc(cap + kHdr));
        if (out == nullptr) {
            return Failure(QNAT_ST_NO_MEMORY);
        }
        std::uint32_t outLen = 0;
        if (Res r =
                Encrypt(c, work.data(), plainLen, static_cast<unsigned char*>(c->NonZeroIV.value),
                        out, cap, outLen, nullptr);
            !r.ok()) {
            std::free(out);
            return r;
        }
        // The header follows the bytes actually produced, so no gap is left if the cipher used
        // less than its capacity.
        std::memcpy(out + outLen, HdrBytes(hdr), kHdr);
        Hand(token, out, static_cast<std::size_t>(outLen) + kHdr);
        return kOk;
    }

    // Legacy peers: the digest covers the message alone.
    if (!conf) {
        const std::size_t len = m + d + kHdr;
        auto* out = static_cast<unsigned char*>(std::malloc(len));
        if (out == nullptr) {
            return Failure(QNAT_ST_NO_MEMORY);
        }
        // Here the length counts the header too: 10 + 32 + 16 gives 58. UnwrapOld therefore
        // compares it with the whole token in clear form.
        QN2_INT_SetMsgLength(static_cast<std::uint32_t>(len), hdr);
        std::memcpy(out, Bytes(msg), m);
        if (Res r = Compute(c, c->WrapDigestCtx, Bytes(msg), m, out + m, false); !r.ok()) {
            std::free(out);
            return r;
        }
        std::memcpy(out + m + d, HdrBytes(hdr), kHdr);
        Hand(token, out, len);
        return kOk;
    }
    // This buffer holds only message and digest; the header stays outside the encryption and is
    // appended in clear.
    WorkBuf work(m + d);
    if (!work.ok()) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    std::memcpy(work.data(), Bytes(msg), m);
    if (Res r = Compute(c, c->WrapDigestCtx, Bytes(msg), m, work.data() + m, false); !r.ok()) {
        return r;
    }
    std::uint32_t C = 0;
    if (Res r = EncryptedLength(c, m + d, C); !r.ok()) {
        return r;
    }
    const std::size_t cap = static_cast<std::size_t>(C) + kHdr;
    auto* out = static_cast<unsigned char*>(std::malloc(cap + kHdr));
    if (out == nullptr) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    // Both sides use this fixed IV in this form, so nothing about the header has to be known
    // before encrypting.
    const unsigned char zeroIV[kHdr] = {};
    std::uint32_t outLen = 0;
    if (Res r = Encrypt(c, work.data(), m + d, zeroIV, out, cap, outLen, nullptr); !r.ok()) {
        std::free(out);
        return r;
    }
    // Setting the length this late is possible only here, where neither the digest nor the IV
    // depends on the header. In the sequenced branch it has to come first.
    QN2_INT_SetMsgLength(outLen, hdr);
    std::memcpy(out + outLen, HdrBytes(hdr), kHdr);
    Hand(token, out, static_cast<std::size_t>(outLen) + kHdr);
    return kOk;
}

// The positions of message and digest are worked out from the real token size; the length declared
// in the header is only a bound to check. The last 16 bytes of the token are taken as the header's
// place, while flags, version and type are read from hdr.
Res UnwrapOld(QnatSecCtx_t c, const qngss_buffer_desc* tok, const Qn2TokenHdr* hdr,
              qngss_buffer_t msg) {
    const std::size_t t = tok->length;
    const unsigned char* T = Bytes(tok);
    const std::size_t d = DigestLength(c);
    const bool conf = Confidential(hdr);
    const std::size_t declared = QN2_INT_GetMsgLength(hdr);
    auto* K = static_cast<const unsigned char*>(c->HashSecretKeyBuffer.value);
    auto* received = static_cast<unsigned char*>(c->UnwrapDigestBuffer.value);

    if ((c->fCapabilities & kCapSequenced) != 0) {
        if (!HeaderIs(hdr, 3, QN2_MSG_WRAP)) {
            return Failure(QNAT_ST_BAD_HEADER);
        }
        if (K == nullptr) {
            return Failure(QNAT_ST_MISSING_BUFFER);
        }
        if (!conf) {
            // Without the first test the subtraction below would wrap around. With a 32-byte
            // digest the smallest accepted token has 48 bytes and carries an empty message.
            if (t < kHdr + d || declared > t) {
                return Failure(QNAT_ST_BAD_INPUT);
            }
            const std::size_t m = t - kHdr - d;
            WorkBuf copy(t);
            if (!copy.ok()) {
                return Failure(QNAT_ST_NO_MEMORY);
            }
            std::memcpy(copy.data(), T, t);
            // Rebuilds what the sender hashed by putting the secret back into the digest slot. The
            // received digest is read from the original token, because the copy no longer has it.
            std::memcpy(copy.data() + m, K, d);
            if (Res r =
                    Check(c, c->UnwrapDigestCtx, copy.data(), t, T + m, d, false, QNAT_MAJ_FAILURE);
                !r.ok()) {
                return r;
            }
            // Cutting at the message length wipes the secret that was just placed behind it.
            Hand(msg, copy.Release(m), m);
            return kOk;
        }
        // For encrypted tokens the declared length leaves out the trailing header, hence the
        // smaller bound.
        if (t < kHdr || declared > t - kHdr) {
            return Failure(QNAT_ST_BAD_INPUT);
        }
        const std::size_t n = t - kHdr;
        WorkBuf plain(n + kHdr);
        if (!plain.ok()) {
            return Failure(QNAT_ST_NO_MEMORY);
        }
        std::uint32_t p = 0;
        if (Res r = Decrypt(c, T, n, HdrBytes(hdr), nullptr, plain.data(), plain.capacity(), p);
            !r.ok()) {
            return r;
        }
        // The plain text must hold at least a digest and a header, otherwise the message length
        // computed below would wrap around.
        if (p < d + kHdr) {
            return Failure(QNAT_ST_BAD_INPUT);
        }
        // The header was encrypted along with the message, so it is compared with the one in clear
        // to catch a change to the latter. CRYPTO_memcmp takes the same time wherever the bytes
        // differ.
        if (CRYPTO_memcmp(plain.data() + p - kHdr, HdrBytes(hdr), kHdr) != 0) {
            return Failure(QNAT_ST_INTEGRITY);
        }
        const std::size_t m = p - kHdr - d;
        // The received digest must be saved before the next line puts the secret in its slot. With
        // 58 decrypted bytes and a 32-byte digest the slot starts at 10.
        std::memcpy(received, plain.data() + m, d);
        std::memcpy(plain.data() + m, K, d);
        if (Res r =
                Check(c, c->UnwrapDigestCtx, plain.data(), p, received, d, false, QNAT_MAJ_FAILURE);
            !r.ok()) {
            return r;
        }
        Hand(msg, plain.Release(m), m);
        return kOk;
    }

    if (!HeaderIs(hdr, 1, QN2_MSG_WRAP_OLD)) {
        return Failure(QNAT_ST_BAD_HEADER);
    }
    if (!conf) {
        if (t < kHdr + d || declared > t) {
            return Failure(QNAT_ST_BAD_INPUT);
        }
        const std::size_t m = t - kHdr - d;
        // The digest covers the message alone, so it can be checked directly in the token, and the
        // output is allocated only once it matches.
        if (Res r = Check(c, c->UnwrapDigestCtx, T, m, T + m, d, false, QNAT_MAJ_FAILURE);
            !r.ok()) {
            return r;
        }
        auto* out = static_cast<unsigned char*>(std::malloc(m == 0 ? 1 : m));
        if (out == nullptr) {
            return Failure(QNAT_ST_NO_MEMORY);
        }
        std::memcpy(out, T, m);
        Hand(msg, out, m);
        return kOk;
    }
    if (t < kHdr || declared > t - kHdr) {
        return Failure(QNAT_ST_BAD_INPUT);
    }
    const std::size_t n = t - kHdr;
    WorkBuf plain(n + kHdr);
    if (!plain.ok()) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    // Must equal the IV used by the matching branch of WrapOld.
    const unsigned char zeroIV[kHdr] = {};
    std::uint32_t p = 0;
    if (Res r = Decrypt(c, T, n, zeroIV, nullptr, plain.data(), plain.capacity(), p); !r.ok()) {
        return r;
    }
    // Only a digest follows the message in this form, so no header is counted. A plain text of 42
    // bytes with a 32-byte digest leaves a 10-byte message.
    if (p < d) {
        return Failure(QNAT_ST_BAD_INPUT);
    }
    const std::size_t m = p - d;
    if (Res r = Check(c, c->UnwrapDigestCtx, plain.data(), m, plain.data() + m, d, false,
                      QNAT_MAJ_FAILURE);
        !r.ok()) {
        return r;
    }
    Hand(msg, plain.Release(m), m);
    return kOk;
}

// D of a MIC token over the message and the header (length field already d).
Res MicDigest(QnatSecCtx_t c, AlgDigest& rec, const qngss_buffer_desc* msg, const Qn2TokenHdr* hdr,
              unsigned char* out, const unsigned char* expected, std::size_t expectedLength) {
    const std::size_t m = msg->length;
    const std::size_t d = DigestLength(c);
    // A non-null expected digest selects verification. Both directions then share the input built
    // below, so signer and verifier cannot drift apart.
    const bool verify = expected != nullptr;
    auto run = [&](const unsigned char* data, std::size_t n, bool hmac) {
        return verify ? Check(c, rec, data, n, expected, expectedLength, hmac, QNAT_MAJ_BAD_SIG)
                      : Compute(c, rec, data, n, out, hmac);
    };
    // Tested first, so the ASN.1 capability without the sequenced one still gives the plain digest
    // over the message.
    if ((c->fCapabilities & kCapSequenced) == 0) {
        return run(Bytes(msg), m, false);
    }
    // With the ASN.1 capability the digest is an HMAC and the hashed secret stays out of the
    // input; without it the secret sits between message and header.
    const bool keyed = (c->fCapabilities & kCapAsn1) != 0;
    auto* K = static_cast<const unsigned char*>(c->HashSecretKeyBuffer.value);
    if (!keyed && K == nullptr) {
        return Failure(QNAT_ST_MISSING_BUFFER, verify ? QNAT_MAJ_BAD_SIG : QNAT_MAJ_FAILURE);
    }
    // For a 10-byte message and a 32-byte digest this is 26 in the HMAC case and 58 with the
    // secret.
    const std::size_t len = m + (keyed ? 0 : d) + kHdr;
    WorkBuf work(len);
    if (!work.ok()) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    std::memcpy(work.data(), Bytes(msg), m);
    if (!keyed) {
        std::memcpy(work.data() + m, K, d);
    }
    // Counting back from the end places the header correctly in both layouts.
    std::memcpy(work.data() + len - kHdr, HdrBytes(hdr), kHdr);
    return run(work.data(), len, keyed);
}

// ---- ASN.1 form ------------------------------------------------------------------

// The shape of an ASN.1-form wrap before anything is computed: the
// header's length field is set, and the sizes of the pieces are known.
struct Asn1Plan {
    bool conf = false;
    std::size_t area = 0;  // bytes the protection step works in
    std::size_t part = 0;  // length of the message part it produces
    std::size_t mac = 0;   // 0: no MAC element
    std::size_t tag = 0;   // 0: no tag element
};

// The MAC and tag of one ASN.1-form wrap, held until they are placed.
struct Asn1Seals {
    unsigned char mac[EVP_MAX_MD_SIZE] = {};
    unsigned char tag[QNAT_TAG_SIZE] = {};
};

Res PlanAsn1Wrap(QnatSecCtx_t c, std::size_t m, Qn2TokenHdr_t hdr, Asn1Plan& plan) {
    const std::uint32_t d = DigestLength(c);
    // The digest is written straight into the fixed MAC array of Asn1Seals, so a longer one has to
    // be refused before anything is computed.
    if (d > sizeof(Asn1Seals::mac)) {
        return Failure(QNAT_ST_BAD_INPUT);
    }
    plan.conf = Confidential(hdr);
    if (!plan.conf) {
        // Set while planning, because ProtectAsn1 copies the header into the input of the MAC and
        // of the cipher.
        QN2_INT_SetMsgLength(static_cast<std::uint32_t>(d + m + kHdr), hdr);
        // message || header: the MAC is computed over the area in one piece.
        plan.area = m + kHdr;
        plan.part = m;
        plan.mac = d;
        return kOk;
    }
    const std::uint32_t mode = c->WrapCipherCtx.QOP.iMode;
    std::uint32_t C = 0;
    if (Res r = EncryptedLength(c, m + kHdr, C); !r.ok()) {
        return r;
    }
    // L: the digest length of the most recent digest computed for sending.
    const std::uint32_t L = c->WrapDigestCtx.DigestLength;
    // A new state has L = 0, so with C = 64 the field becomes 80; once a 32-byte digest has been
    // recorded for sending, the same message gives 112. The value thus depends on earlier calls,
    // and init hashes the secret in a separate record to keep the start at 0.
    QN2_INT_SetMsgLength(C + L + static_cast<std::uint32_t>(kHdr), hdr);
    const std::size_t cap = static_cast<std::size_t>(C) + kHdr;
    // One buffer serves as input and output, so it must fit the larger of the two. A 10-byte
    // message needs 26 bytes as input; with a cipher text of 32 the output room is 48, and 48 is
    // used.
    plan.area = cap > m + kHdr ? cap : m + kHdr;
    plan.part = C;
    // The MAC is left out only where the tag stands alone; GCM and CCM plan both elements.
    plan.mac = TagOnly(mode) ? 0 : d;
    plan.tag = IsTagMode(mode) ? QNAT_TAG_SIZE : 0;
    return kOk;
}

// The protection step of the ASN.1 form in `area` (plan.area bytes, owned by
// the caller): on success its first plan.part bytes are the message part and
// `seals` holds the MAC and tag. The area holds plain text until the cipher
// has overwritten it, so on failure it is wiped here.
Res ProtectAsn1(QnatSecCtx_t c, const qngss_buffer_desc* msg, Qn2TokenHdr_t hdr,
                const Asn1Plan& plan, unsigned char* area, Asn1Seals& seals) {
    const std::size_t m = msg->length;
    const std::uint32_t mode = c->WrapCipherCtx.QOP.iMode;
    if (m != 0) {
        std::memcpy(area, Bytes(msg), m);
    }
    // Binds the header to the message: in clear form the MAC covers it, otherwise it is encrypted
    // as the last 16 bytes.
    std::memcpy(area + m, HdrBytes(hdr), kHdr);
    if (!plan.conf) {
        // The message is public in this form; the header bytes behind it are
        // overwritten by whatever follows the part.
        return Compute(c, c->WrapDigestCtx, area, m + kHdr, seals.mac, true);
    }
    // NewUnwrap uses the header it receives as IV, so the header must not change after this point.
    std::memcpy(c->NonZeroIV.value, HdrBytes(hdr), kHdr);
    // message || header is encrypted in place.
    const std::size_t plainLen = m + kHdr;
    std::uint32_t xLen = 0;
    unsigned char* tag = nullptr;
    Res r = Encrypt(c, area, plainLen, static_cast<unsigned char*>(c->NonZeroIV.value), area,
                    plan.part + kHdr, xLen, &tag);
    // Without this test the zero-filled tag in the seals would be sent as if the cipher had made
    // it.
    if (r.ok() && IsTagMode(mode) && tag == nullptr) {
        r = Failure(ALG_MIN_AES_TAG_NOT_PRODUCED);
    }
    // The announced length is already in the header, and NewWrapToken has laid out the token
    // around it, so any difference has to stop the wrap.
    if (r.ok() && xLen != plan.part) {
        // The cipher produced another length than it announced.
        r = Failure(QNAT_ST_BAD_INPUT);
    }
    if (!r.ok()) {
        // Only the contents are wiped. The area stays with the caller, who frees it, since it may
        // lie in the middle of a token allocation.
        OPENSSL_cleanse(area, plan.area);
        std::free(tag);
        return r;
    }
    if (xLen < plainLen) {
        // Cipher text shorter than the plain text: what it did not overwrite
        // is still plain text.
        OPENSSL_cleanse(area + xLen, plainLen - xLen);
    }
    if (tag != nullptr) {
        std::memcpy(seals.tag, tag, QNAT_TAG_SIZE);
        std::free(tag);
    }
    // The MAC covers the cipher text, which lets NewUnwrap check it before decrypting anything.
    if (plan.mac != 0) {
        return Compute(c, c->WrapDigestCtx, area, xLen, seals.mac, true);
    }
    return kOk;
}

// A copy of n bytes in a fresh allocation, or NULL.
unsigned char* Duplicate(const unsigned char* p, std::size_t n) {
    auto* out = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
    if (out != nullptr && n != 0) {
        std::memcpy(out, p, n);
    }
    return out;
}

// The protection step with the pieces handed out separately.
Res NewWrap(QnatSecCtx_t c, const qngss_buffer_desc* msg, Qn2TokenHdr_t hdr, qngss_buffer_t tagOut,
            qngss_buffer_t macOut, qngss_buffer_t partOut) {
    Asn1Plan plan;
    if (Res r = PlanAsn1Wrap(c, msg->length, hdr, plan); !r.ok()) {
        return r;
    }
    auto* area = static_cast<unsigned char*>(std::malloc(plan.area));
    if (area == nullptr) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    Asn1Seals seals;
    if (Res r = ProtectAsn1(c, msg, hdr, plan, area, seals); !r.ok()) {
        std::free(area);
        return r;
    }
    // Both copies are made before any output is set, so running out of memory leaves all three
    // outputs empty.
    unsigned char* mac = plan.mac != 0 ? Duplicate(seals.mac, plan.mac) : nullptr;
    unsigned char* tag = plan.tag != 0 ? Duplicate(seals.tag, plan.tag) : nullptr;
    if ((plan.mac != 0 && mac == nullptr) || (plan.tag != 0 && tag == nullptr)) {
        std::free(mac);
        std::free(tag);
        std::free(area);
        return Failure(QNAT_ST_NO_MEMORY);
    }
    // An element that was not planned stays as the caller cleared it, null with length 0.
    if (mac != nullptr) {
        Hand(macOut, mac, plan.mac);
    }
    if (tag != nullptr) {
        Hand(tagOut, tag, plan.tag);
    }
    // The area itself becomes the message part. Its allocation can be larger than the length
    // reported here.
    Hand(partOut, area, plan.part);
    return kOk;
}

// The protection step and the DER token in one allocation: the message part
// is produced in its place inside the token, so a large message is copied
// once and encrypted in place.
Res NewWrapToken(QnatSecCtx_t c, const qngss_buffer_desc* msg, Qn2TokenHdr_t hdr,
                 qngss_buffer_t tokenOut) {
    Asn1Plan plan;
    if (Res r = PlanAsn1Wrap(c, msg->length, hdr, plan); !r.ok()) {
        return r;
    }
    // Must follow PlanAsn1Wrap, which supplies the sizes and has written the length into the
    // header passed here.
    const std::optional<qnat::WrapTokenLayout> layout =
        qnat::PlanWrapToken(plan.part, plan.mac, plan.tag, *hdr);
    // Bounds both terms of the sum below before they are added. A token that cannot be laid out is
    // reported with the same status as a failed allocation.
    if (!layout || layout->partOffset > kMaxMessage || plan.area > kMaxMessage) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    // The area may run past the token's end (room the cipher may not use);
    // the token is handed out with its own length.
    const std::size_t areaEnd = layout->partOffset + plan.area;
    // With the part at offset 60, an 80-byte area and a token total of 124, the area ends at 140,
    // so 140 bytes are allocated and 124 handed out.
    const std::size_t size = areaEnd > layout->total ? areaEnd : layout->total;
    auto* token = static_cast<unsigned char*>(std::malloc(size));
    if (token == nullptr) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    Asn1Seals seals;
    if (Res r = ProtectAsn1(c, msg, hdr, plan, token + layout->partOffset, seals); !r.ok()) {
        std::free(token);
        return r;
    }
    // The frame must be written after the protection step. Only then are MAC and tag known, and
    // the working area can reach over the places of elements behind the part, which this call then
    // fills. An element that is not used is passed with length 0.
    if (!qnat::WriteWrapTokenFrame({token, size}, *layout, *hdr, {seals.mac, plan.mac},
                                   {seals.tag, plan.tag})) {
        std::free(token);
        return Failure(QNAT_ST_BAD_INPUT);
    }
    Hand(tokenOut, token, layout->total);
    return kOk;
}

// Opens the separate pieces of an ASN.1-form token. The cipher mode comes from the state and not
// from the peer, so the token cannot choose which elements are required.
Res NewUnwrap(QnatSecCtx_t c, const qngss_buffer_desc* part, const Qn2TokenHdr* hdr,
              const qngss_buffer_desc* tagIn, const qngss_buffer_desc* macIn,
              qngss_buffer_t msgOut) {
    const unsigned char* tag = nullptr;
    if (tagIn != nullptr && tagIn->length != 0) {
        // Tags are exactly 16 bytes in every tag mode.
        if (tagIn->value == nullptr || tagIn->length != QNAT_TAG_SIZE) {
            return Failure(QNAT_ST_BAD_INPUT);
        }
        tag = static_cast<const unsigned char*>(tagIn->value);
    }
    if (!HeaderIs(hdr, 3, QN2_MSG_WRAP)) {
        return Failure(QNAT_ST_BAD_HEADER);
    }
    // A MAC that is null or empty counts as absent, and whether that is an error depends on the
    // form and mode below.
    const bool haveMac = macIn != nullptr && macIn->length != 0 && macIn->value != nullptr;
    const unsigned char* mac = haveMac ? static_cast<const unsigned char*>(macIn->value) : nullptr;
    const std::size_t macLen = haveMac ? macIn->length : 0;
    const std::size_t n = part->length;
    const unsigned char* X = Bytes(part);
    const std::uint32_t mode = c->UnwrapCipherCtx.QOP.iMode;

    if (!Confidential(hdr)) {
        // In clear form the MAC is the only protection, so it is required whatever the mode.
        if (!haveMac) {
            return Failure(QNAT_ST_MISSING_ELEMENT);
        }
        WorkBuf work(n + kHdr);
        if (!work.ok()) {
            return Failure(QNAT_ST_NO_MEMORY);
        }
        std::memcpy(work.data(), X, n);
        // Repeats the sender's MAC input, message then header. The header is not part of the
        // message, so Release cuts it off again.
        std::memcpy(work.data() + n, HdrBytes(hdr), kHdr);
        if (Res r = Check(c, c->UnwrapDigestCtx, work.data(), n + kHdr, mac, macLen, true,
                          QNAT_MAJ_FAILURE);
            !r.ok()) {
            return r;
        }
        Hand(msgOut, work.Release(n), n);
        return kOk;
    }
    // Where a MAC is used it is checked over the cipher text first, and altered data is turned
    // away before decryption. In the tag-only modes a MAC that was supplied is ignored.
    if (!TagOnly(mode)) {
        if (!haveMac) {
            return Failure(QNAT_ST_MISSING_ELEMENT);
        }
        if (Res r = Check(c, c->UnwrapDigestCtx, X, n, mac, macLen, true, QNAT_MAJ_FAILURE);
            !r.ok()) {
            return r;
        }
    }
    // Gives the cipher 16 bytes more than the input length to work in.
    WorkBuf plain(n + kHdr);
    if (!plain.ok()) {
        return Failure(QNAT_ST_NO_MEMORY);
    }
    std::uint32_t p = 0;
    if (Res r = Decrypt(c, X, n, HdrBytes(hdr), tag, plain.data(), plain.capacity(), p); !r.ok()) {
        return r;
    }
    // The encrypted data ends with the 16 header bytes. With 26 bytes decrypted the message has
    // 10; fewer than 16 would make the subtraction below wrap around.
    if (p < kHdr) {
        return Failure(QNAT_ST_BAD_INPUT);
    }
    const std::size_t m = p - kHdr;
    Hand(msgOut, plain.Release(m), m);
    return kOk;
}

// Shared argument checks: output missing (6), input missing (7), sizes.
Res CheckArgs(const void* out, QnatSecCtx_t c, const qngss_buffer_desc* in, const void* hdr) {
    // The output is tested first, so a call that lacks both output and input is reported as
    // missing output.
    if (out == nullptr) {
        return Failure(QNAT_ST_NO_OUTPUT, QNAT_MAJ_NO_OUTPUT);
    }
    // The size limit matters because the lengths are later cast to 32 bits, with digest, headers
    // and padding still to be added.
    if (c == nullptr || c->pAlgCtx == nullptr || BadBuffer(in) || hdr == nullptr ||
        in->length > kMaxMessage) {
        return Failure(QNAT_ST_BAD_INPUT);
    }
    return kOk;
}

// A wrap that makes one token: argument checks, then the form's builder.
using TokenWrap = Res (*)(QnatSecCtx_t, const qngss_buffer_desc*, Qn2TokenHdr_t, qngss_buffer_t);

// Carries what the old and the ASN.1 token calls have in common; they differ only in the builder
// passed in.
OM_uint32 RunTokenWrap(TokenWrap wrap, qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                       QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage, Qn2TokenHdr_t pHdr,
                       qngss_buffer_t pToken) {
    Res r = CheckArgs(pToken, ctx, pMessage, pHdr);
    if (r.ok()) {
        // Happens only after the checks, so a call with bad arguments leaves the output untouched,
        // while a later failure leaves it empty.
        Clear(pToken);
        r = wrap(ctx, pMessage, pHdr, pToken);
    }
    return Finish(mapper, pMinorStatus, r);
}

}  // namespace

extern "C" {

// Builds the state in full and stores it through ppCtx only at the end, so after a failure the
// caller's pointer has its old value.
OM_uint32 QnatSecCtx_init_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus, AlgCtx algCtx,
                            const AlgQOP* pQop, const qngss_buffer_desc* pSecretKey,
                            uint32_t fCapabilities, QnatSecCtx_t* ppCtx) {
    if (ppCtx == nullptr) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_NO_OUTPUT, QNAT_MAJ_NO_OUTPUT));
    }
    // The secret's descriptor is required even if the sequenced capability is off, though it may
    // be empty.
    if (algCtx == nullptr || pQop == nullptr || BadBuffer(pSecretKey) ||
        pSecretKey->length > kMaxMessage) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_BAD_INPUT));
    }
    // Zeroed memory is needed twice: ReleaseState must be able to tell which buffers exist, and
    // the sending record must start with a digest length of 0.
    auto* c = static_cast<QnatSecCtx_t>(std::calloc(1, sizeof(QnatSecCtxDescStruct)));
    if (c == nullptr) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_NO_MEMORY));
    }
    // Borrowed, not owned: the crypto context has to outlive the state.
    c->pAlgCtx = algCtx;
    c->fCapabilities = fCapabilities;
    // The QOP is set in the four records once and stays; later calls fill in only buffers and
    // lengths.
    c->WrapDigestCtx.QOP = c->UnwrapDigestCtx.QOP = *pQop;
    c->WrapCipherCtx.QOP = c->UnwrapCipherCtx.QOP = *pQop;

    AlgDigest lengthRec{};
    lengthRec.QOP = *pQop;
    OM_uint32 code = 0;
    if (AlgDIGEST_ReturnLength(algCtx, &lengthRec, &code) == 0 || lengthRec.DigestLength == 0) {
        ReleaseState(c);
        return Finish(mapper, pMinorStatus, Failure(code));
    }
    const std::uint32_t d = lengthRec.DigestLength;
    // Allocation stops at the first failure, and ReleaseState frees whichever buffers were made.
    if (!AllocBuffer(c->WrapDigestBuffer, d) || !AllocBuffer(c->UnwrapDigestBuffer, d) ||
        !AllocBuffer(c->NonZeroIV, kHdr)) {
        ReleaseState(c);
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_NO_MEMORY));
    }
    // Without this capability the secret is not used and its buffer stays null.
    if ((fCapabilities & kCapSequenced) != 0) {
        if (!AllocBuffer(c->HashSecretKeyBuffer, d)) {
            ReleaseState(c);
            return Finish(mapper, pMinorStatus, Failure(QNAT_ST_NO_MEMORY));
        }
        // A record of its own, so that the sending record starts with no
        // digest computed.
        AlgDigest secretRec{};
        secretRec.QOP = *pQop;
        secretRec.Data = const_cast<unsigned char*>(Bytes(pSecretKey));
        secretRec.DataLength = static_cast<std::uint32_t>(pSecretKey->length);
        // Only the hash of the secret is kept, already at digest length, so it fits exactly into
        // the digest slot of a token.
        secretRec.Digest = static_cast<unsigned char*>(c->HashSecretKeyBuffer.value);
        secretRec.DigestBufferLength = d;
        if (QN2_INT_ComputeHash(&code, algCtx, &secretRec) != QNAT_MAJ_DONE) {
            ReleaseState(c);
            return Finish(mapper, pMinorStatus, Failure(code));
        }
    }
    *ppCtx = c;
    return Finish(mapper, pMinorStatus, kOk);
}

// Accepts a null pointer and a state already deleted. Setting the caller's pointer to null makes a
// repeated call harmless.
OM_uint32 QnatSecCtx_delete_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                              QnatSecCtx_t* ppCtx) {
    if (ppCtx != nullptr) {
        ReleaseState(*ppCtx);
        *ppCtx = nullptr;
    }
    return Finish(mapper, pMinorStatus, kOk);
}

// The header is updated in place: its length field is written, and its confidentiality flag
// decides whether the token is encrypted.
OM_uint32 qnat_generic_wrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                              QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                              Qn2TokenHdr_t pHdr, qngss_buffer_t pToken) {
    return RunTokenWrap(WrapOld, mapper, pMinorStatus, ctx, pMessage, pHdr, pToken);
}

// The token is the checked input here, so the size limit applies to it as a whole and not to the
// message inside.
OM_uint32 qnat_generic_unwrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                QnatSecCtx_t ctx, const qngss_buffer_desc* pToken,
                                const Qn2TokenHdr* pHdr, qngss_buffer_t pMessage) {
    Res r = CheckArgs(pMessage, ctx, pToken, pHdr);
    if (r.ok()) {
        Clear(pMessage);
        r = UnwrapOld(ctx, pToken, pHdr, pMessage);
    }
    return Finish(mapper, pMinorStatus, r);
}

OM_uint32 qnat_generic_getmic_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                Qn2TokenHdr_t pHdr, qngss_buffer_t pMicToken) {
    Res r = CheckArgs(pMicToken, ctx, pMessage, pHdr);
    if (!r.ok()) {
        return Finish(mapper, pMinorStatus, r);
    }
    Clear(pMicToken);
    const std::uint32_t d = DigestLength(ctx);
    // The sequenced digest covers the header, so the length has to be set before MicDigest runs.
    // It counts the digest alone, without the header.
    QN2_INT_SetMsgLength(d, pHdr);
    auto* token = static_cast<unsigned char*>(std::malloc(d + kHdr));
    if (token == nullptr) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_NO_MEMORY));
    }
    // The digest is written straight to the front of the token, and the header goes behind it.
    // With a 32-byte digest the token has 48 bytes.
    r = MicDigest(ctx, ctx->WrapDigestCtx, pMessage, pHdr, token, nullptr, 0);
    if (!r.ok()) {
        std::free(token);
        return Finish(mapper, pMinorStatus, r);
    }
    std::memcpy(token + d, HdrBytes(pHdr), kHdr);
    Hand(pMicToken, token, d + kHdr);
    return Finish(mapper, pMinorStatus, kOk);
}

OM_uint32 qnat_generic_verifymic_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                   QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                   const qngss_buffer_desc* pMicToken, const Qn2TokenHdr* pHdr) {
    // Verification has no output, so the message takes that place in the check, and a null message
    // is reported as missing output.
    Res r = CheckArgs(pMessage, ctx, pMessage, pHdr);
    if (r.ok() && BadBuffer(pMicToken)) {
        r = Failure(QNAT_ST_BAD_INPUT);
    }
    if (!r.ok()) {
        return Finish(mapper, pMinorStatus, r);
    }
    const bool sequenced = (ctx->fCapabilities & kCapSequenced) != 0;
    // The expected version and type follow from the state's capability, so a token of the other
    // form is rejected before any hashing.
    if (!(sequenced ? HeaderIs(pHdr, 3, QN2_MSG_MIC) : HeaderIs(pHdr, 1, QN2_MSG_MIC_OLD))) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_BAD_HEADER));
    }
    const std::size_t d = DigestLength(ctx);
    // Only the first d bytes are compared, so a token with its header still attached is accepted.
    // The header that gets hashed is the one passed in pHdr.
    if (pMicToken->length < d) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_BAD_INPUT));
    }
    r = MicDigest(ctx, ctx->UnwrapDigestCtx, pMessage, pHdr, nullptr, Bytes(pMicToken), d);
    return Finish(mapper, pMinorStatus, r);
}

OM_uint32 qnat_generic_wrap_size_limit_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                         QnatSecCtx_t ctx, int confidentiality,
                                         uint32_t requestedOutput, uint32_t* pMaxInput) {
    if (pMaxInput == nullptr) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_NO_OUTPUT, QNAT_MAJ_NO_OUTPUT));
    }
    if (ctx == nullptr) {
        return Finish(mapper, pMinorStatus, Failure(QNAT_ST_BAD_INPUT));
    }
    const std::uint32_t d = DigestLength(ctx);
    std::uint32_t result = 0;
    // An output too small for the trailing header leaves the result at 0, and the subtraction
    // below cannot wrap around.
    if (requestedOutput >= kHdr) {
        const std::uint32_t r = requestedOutput - static_cast<std::uint32_t>(kHdr);
        if (confidentiality == 0) {
            // For an output of 1000 and a 32-byte digest, 984 remain after the header and 952 for
            // the message. The comparison yields 0 instead of a wrapped value when the digest does
            // not fit.
            result = d < r ? r - d : 0;
        } else {
            AlgCipherIV rec{};
            rec.QOP = ctx->WrapCipherCtx.QOP;
            // Asks the reverse question of EncryptedLength: how much plain text fits into r bytes
            // of cipher text. The local record leaves the state's own untouched.
            rec.CipherDataLen = r;
            OM_uint32 code = 0;
            if (QN2_INT_GetMaxInputLength(&code, ctx->pAlgCtx, &rec) != QNAT_MAJ_DONE) {
                return Finish(mapper, pMinorStatus, Failure(code));
            }
            const std::uint32_t P = rec.PlainDataLen;
            // The plain text also carries an inner header and the digest. If 975 bytes fit, 927
            // are left for the message with a 32-byte digest.
            result = P > kHdr && d < P - kHdr ? P - static_cast<std::uint32_t>(kHdr) - d : 0;
        }
    }
    if ((ctx->fCapabilities & kCapAsn1) != 0) {
        result += 48;
    }
    *pMaxInput = result;
    return Finish(mapper, pMinorStatus, kOk);
}

OM_uint32 qnat_generic_new_wrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                  QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                  Qn2TokenHdr_t pHdr, qngss_buffer_t pTag, qngss_buffer_t pMac,
                                  qngss_buffer_t pMessagePart) {
    // Folds three outputs into the single pointer CheckArgs tests: if any of them is null, the
    // call fails as missing output.
    Res r =
        CheckArgs(pTag != nullptr && pMac != nullptr ? pMessagePart : nullptr, ctx, pMessage, pHdr);
    if (r.ok()) {
        Clear(pTag);
        Clear(pMac);
        Clear(pMessagePart);
        r = NewWrap(ctx, pMessage, pHdr, pTag, pMac, pMessagePart);
    }
    return Finish(mapper, pMinorStatus, r);
}

// Same protection as the call with separate pieces, but the result is one finished token, so only
// one buffer has to be freed.
OM_uint32 qnat_generic_new_wrap_token_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                        QnatSecCtx_t ctx, const qngss_buffer_desc* pMessage,
                                        Qn2TokenHdr_t pHdr, qngss_buffer_t pToken) {
    return RunTokenWrap(NewWrapToken, mapper, pMinorStatus, ctx, pMessage, pHdr, pToken);
}

OM_uint32 qnat_generic_new_unwrap_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                    QnatSecCtx_t ctx, const qngss_buffer_desc* pMessagePart,
                                    const Qn2TokenHdr* pHdr, const qngss_buffer_desc* pTag,
                                    const qngss_buffer_desc* pMac, qngss_buffer_t pMessage) {
    // Tag and MAC are not checked here, since either may rightly be absent; NewUnwrap decides from
    // the flags and the mode.
    Res r = CheckArgs(pMessage, ctx, pMessagePart, pHdr);
    if (r.ok()) {
        Clear(pMessage);
        r = NewUnwrap(ctx, pMessagePart, pHdr, pTag, pMac, pMessage);
    }
    return Finish(mapper, pMinorStatus, r);
}

}  // extern "C"
