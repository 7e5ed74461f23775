// JWT mechanism context tokens: DER writers and readers over the gsspasn
// handles. Layouts are described in jwt_codec.h.
#include "gssp2jwt/jwt_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt_mech.h"
#include "qngss/der_codec.h"

namespace {

// kOk is a minor word and kFailure a major one. Steps inside this codec pass minors around, and
// only Finish turns them into a major.
constexpr OM_uint32 kOk = QNGSS_MIN_SUCCESS;
constexpr OM_uint32 kFailure = QNGSS_S_FAILURE;

// Tags count only within their own level, so the same number recurs: 0 marks the header inside a
// token as well as two of the outer sequences. Client info and payload share outer tag 0, so the
// tag alone can't tell them apart and the caller has to choose the right decoder. Changing a value
// changes the wire format for both directions.
constexpr OM_uint32 kTagHeader = 0;
constexpr OM_uint32 kTagClientInfo = 0;
constexpr OM_uint32 kTagServerInfo = 1;
constexpr OM_uint32 kTagEncryptedJwt = 2;
constexpr OM_uint32 kTagPayload = 0;
constexpr OM_uint32 kTagKeyExchange = 1;
constexpr OM_uint32 kTagDhParams = 1;

// Writes *pMinor when the caller gave a place for it and maps the minor to
// the major status.
OM_uint32 Finish(OM_uint32* pMinor, OM_uint32 minor) {
    if (pMinor != nullptr) {
        *pMinor = minor;
    }
    // Any minor other than kOk becomes the same major, so a caller that passes no pMinor learns
    // only that the call failed.
    return minor == kOk ? 0 : kFailure;
}

// Capabilities travel as an INT32 whose four bytes are reversed relative to
// the host word (0x15 goes out as the INTEGER 0x15000000).
std::int32_t SwapWord(OM_uint32 value) {
    // A low byte of 0x80 or more makes the INTEGER negative, which is why the result is signed.
    // Swapping twice restores the word, and Jwt_DecodeTokenHeader relies on that.
    return static_cast<std::int32_t>(__builtin_bswap32(value));
}

// A buffer that names octets it does not hold cannot be written.
bool Dangling(const qngss_buffer_desc& b) {
    // A null pointer with length 0 is simply empty and passes; only a null pointer with a length
    // is refused.
    return b.value == nullptr && b.length != 0;
}

// "Data or length" for a required buffer; a length without data is refused
// rather than read through a null pointer.
bool Usable(const qngss_buffer_desc& b) {
    // The length is not looked at, so a non-null pointer with length 0 counts as present.
    return b.value != nullptr;
}

// Needs both a pointer and a length. PutKey leaves out a key that fails this test, while the
// server info encoder refuses the whole token.
bool HasKey(const JwtKeyString_desc& k) {
    return k.Data != nullptr && k.Length != 0;
}

// Owns an open encoding; discards it unless it was closed into an output.
class Encoder {
public:
    // Copying is disabled because two owners would close the same handle.
    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        if (m_handle != nullptr) {
            // A null output tells the close call to drop the encoding instead of delivering it.
            // This lets the encoders below return at any failed step without cleanup of their own.
            gsspasn_close_encode_handle(&m_handle, nullptr);
        }
    }

    // Has to succeed before Get is used. Tagging is set before any item is written, and
    // Decoder::OpenTop must set the same mode. If setting it fails, the handle remains open and
    // the destructor discards it.
    OM_uint32 Open() {
        OM_uint32 minor = gsspasn_open_encode_handle(&m_handle);
        if (minor != kOk) {
            return minor;
        }
        return gsspasn_set_encode_tagging(m_handle, GSSP_TAGGING_IMPLICIT);
    }

    // The handle is lent, not given away; callees add items to it but must not close it.
    gsspasn_encoding_t Get() const { return m_handle; }

    // Delivers the finished bytes to *pOut, which the caller then owns. The handle is passed by
    // address because the destructor tests the same member later, so it has to be null after a
    // close or it would be closed twice.
    OM_uint32 CloseInto(qngss_buffer_desc* pOut) {
        qngss_buffer_desc out{};
        const OM_uint32 minor = gsspasn_close_encode_handle(&m_handle, &out);
        if (minor != kOk) {
            // A failed close may still have left a buffer here; free accepts null if it did not.
            // The caller's *pOut is untouched in this case.
            std::free(out.value);
            return minor;
        }
        *pOut = out;
        return kOk;
    }

private:
    gsspasn_encoding_t m_handle = nullptr;
};

// Owns an opened decode tree.
class Decoder {
public:
    // Not copyable, for the same reason as Encoder: the destructor closes the handle, and
    // sequences obtained from it are used only while this object lives.
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (m_handle != nullptr) {
            gsspasn_close_decode_handle(&m_handle);
        }
    }

    // Opens the input and returns the top sequence, which must carry tag.
    OM_uint32 OpenTop(const qngss_buffer_desc& input, OM_uint32 tag, gsspasn_decoding_t* pTop,
                      OM_uint32* pCount) {
        // Every token of this mechanism is one element and nothing after it.
        if (input.value != nullptr) {
            // The outer header must account for the whole input. A 2-byte header announcing 10
            // content bytes needs an input of exactly 12; 13 bytes are refused. If no header can
            // be read, the check is passed over and the open call below judges the input.
            const qngss::der::HeaderResult top = qngss::der::ReadHeader(
                {static_cast<const std::uint8_t*>(input.value), input.length});
            if (top.header && top.header->headerLength + top.header->length != input.length) {
                return JWT_MIN_UNEXPECTED_TOKEN;
            }
        }
        OM_uint32 minor = gsspasn_open_decode_handle(&m_handle, &input);
        if (minor != kOk) {
            // Whatever the failed open left behind is dropped, so the destructor doesn't try to
            // close it.
            m_handle = nullptr;
            return minor;
        }
        // Must match the mode in Encoder::Open and come before the first sequence is fetched. On
        // failure the destructor closes the handle.
        minor = gsspasn_set_decode_tagging(m_handle, GSSP_TAGGING_IMPLICIT);
        if (minor != kOk) {
            return minor;
        }
        return gsspasn_get_top_decode_sequence(m_handle, tag, pTop, pCount);
    }

private:
    gsspasn_decoding_t m_handle = nullptr;
};

OM_uint32 PutByte(gsspasn_encoding_t h, OM_uint32 tag, std::uint8_t value) {
    // The BYTE item is signed, so 0xFF is written as -1. GetByte casts back, so all 256 values
    // survive the round trip.
    const auto signedValue = static_cast<std::int8_t>(value);
    return gsspasn_put_encode_item(h, tag, GSSPASN_QNGSS_TYPE_BYTE, &signedValue);
}

OM_uint32 PutKey(gsspasn_encoding_t h, OM_uint32 tag, const JwtKeyString_desc& key) {
    // An empty key writes nothing and still counts as success. The reader then finds the tag
    // missing, which GetKey accepts for keys that are not required.
    if (!HasKey(key)) {
        return kOk;
    }
    qngss_buffer_desc b{key.Length, key.Data};
    return gsspasn_put_encode_item(h, tag, GSSPASN_QNGSS_TYPE_BUFFER, &b);
}

OM_uint32 GetByte(gsspasn_decoding_t h, OM_uint32 tag, std::uint8_t* pOut) {
    std::int8_t value = 0;
    const OM_uint32 minor = gsspasn_get_decode_item(h, tag, GSSPASN_QNGSS_TYPE_BYTE, &value);
    // The output is written only on success, so a failed read leaves the caller's byte as it was.
    if (minor == kOk) {
        *pOut = static_cast<std::uint8_t>(value);
    }
    return minor;
}

// Reads an optional key: absent leaves an empty key, any other failure is
// passed on.
OM_uint32 GetKey(gsspasn_decoding_t h, OM_uint32 tag, JwtKeyString_desc* pKey, bool required) {
    qngss_buffer_desc b{};
    const OM_uint32 minor = gsspasn_get_decode_item(h, tag, GSSPASN_QNGSS_TYPE_BUFFER, &b);
    // Only a missing tag is forgiven, and only for an optional key; a tag that is present but
    // can't be read still fails.
    if (minor == GSSPASN_MIN_TAG_NOT_FOUND && !required) {
        *pKey = {};
        return kOk;
    }
    if (minor != kOk) {
        return minor;
    }
    // The key's length field has 32 bits. Without this test a length of 2^32 + 16 would be stored
    // as 16. The buffer belongs to this function by now, so it is freed before the refusal.
    if (b.length > UINT32_MAX) {
        std::free(b.value);
        return JWT_MIN_INVALID_ARGUMENT;
    }
    pKey->Length = static_cast<OM_uint32>(b.length);
    // The allocation passes from the local buffer to the key, and FreeKey later releases it with
    // free.
    pKey->Data = static_cast<std::uint8_t*>(b.value);
    return kOk;
}

void FreeKey(JwtKeyString_desc& k) {
    std::free(k.Data);
    // Clearing the pointer and length makes a second release harmless, since free accepts null.
    k = {};
}

void FreeBuffer(qngss_buffer_desc& b) {
    std::free(b.value);
    b = {};
}

}  // namespace

extern "C" {

// Frees the three keys but leaves KeyExchangeType as it was. It can be called on a partly filled
// or already released structure, because FreeKey resets each key and accepts empty ones.
void Jwt_ReleaseKeyExchangeParams(KeyExchageParams_desc* pParams) {
    if (pParams == nullptr) {
        return;
    }
    FreeKey(pParams->DHParams.P);
    FreeKey(pParams->DHParams.G);
    FreeKey(pParams->DHParams.PeerPublicKey);
}

void Jwt_ReleaseClientInfoToken(ClientInfoTokenDescStruct* pToken) {
    if (pToken != nullptr) {
        FreeBuffer(pToken->CipherSuite);
    }
}

void Jwt_ReleaseServerInfoToken(ServerInfoTokenDescStruct* pToken) {
    if (pToken == nullptr) {
        return;
    }
    // Only the key exchange and the parcel own memory here; the token header holds plain values
    // and is left alone.
    Jwt_ReleaseKeyExchangeParams(&pToken->KeyExchangeParams);
    std::free(pToken->QOPParcel.qopparcel);
    pToken->QOPParcel = {};
}

void Jwt_ReleaseEncryptedJwt(EncryptedJwtTokenDescStruct* pToken) {
    if (pToken == nullptr) {
        return;
    }
    Jwt_ReleaseKeyExchangeParams(&pToken->KeyExchangeParams);
    FreeBuffer(pToken->EncryptedPayload);
}

// ---- encoding ---------------------------------------------------------------

OM_uint32 Jwt_EncodeTokenHeader(OM_uint32* pMinor, OM_uint32 tag, const TokenHeader_desc* pHeader,
                                gsspasn_encoding_t encodeHandle) {
    if (pHeader == nullptr || encodeHandle == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    const std::int32_t caps = SwapWord(pHeader->capabilities);
    // From here each step runs only while minor is kOk, so the first error is the one reported.
    // After an error the sequence may be left open; the encoders below never close such an
    // encoding into an output, and their Encoder discards it.
    OM_uint32 minor = gsspasn_start_encode_sequence(encodeHandle, tag);
    if (minor == kOk)
        minor = PutByte(encodeHandle, 0, pHeader->version);
    if (minor == kOk)
        minor = PutByte(encodeHandle, 1, pHeader->msgType);
    if (minor == kOk)
        minor = PutByte(encodeHandle, 2, pHeader->clientOrServer);
    // Field 3 is the only header field wider than a byte and carries the swapped word. The tag
    // numbers must stay in step with Jwt_DecodeTokenHeader.
    if (minor == kOk)
        minor = gsspasn_put_encode_item(encodeHandle, 3, GSSPASN_QNGSS_TYPE_INT32, &caps);
    if (minor == kOk)
        minor = PutByte(encodeHandle, 4, pHeader->requestFlags);
    if (minor == kOk)
        minor = gsspasn_stop_encode_sequence(encodeHandle, tag);
    return Finish(pMinor, minor);
}

OM_uint32 Jwt_EncodeKeyExchangeParams(OM_uint32* pMinor, OM_uint32 tag,
                                      gsspasn_encoding_t encodeHandle,
                                      const KeyExchageParams_desc* pParams) {
    if (pParams == nullptr || encodeHandle == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    OM_uint32 minor = gsspasn_start_encode_sequence(encodeHandle, tag);
    if (minor == kOk)
        minor = PutByte(encodeHandle, 0, pParams->KeyExchangeType);
    // Other exchange types send just the type byte, without a nested sequence, and the decoder
    // makes the same choice from that byte.
    if (minor == kOk && pParams->KeyExchangeType == DIFFIE_HELLMAN) {
        const DHParams_desc& dh = pParams->DHParams;
        minor = gsspasn_start_encode_sequence(encodeHandle, kTagDhParams);
        // PutKey leaves out empty keys, so one routine serves both the server info token, which
        // must carry P and G, and the encrypted JWT, which may send the public key alone.
        if (minor == kOk)
            minor = PutKey(encodeHandle, 0, dh.P);
        if (minor == kOk)
            minor = PutKey(encodeHandle, 1, dh.G);
        if (minor == kOk)
            minor = PutKey(encodeHandle, 2, dh.PeerPublicKey);
        // The inner sequence has to be closed before the outer one.
        if (minor == kOk)
            minor = gsspasn_stop_encode_sequence(encodeHandle, kTagDhParams);
    }
    if (minor == kOk)
        minor = gsspasn_stop_encode_sequence(encodeHandle, tag);
    return Finish(pMinor, minor);
}

OM_uint32 Jwt_EncodeClientInfoToken(OM_uint32* pMinor, qngss_buffer_desc* pOutput,
                                    const ClientInfoTokenDescStruct* pToken) {
    // Arguments are checked before the encoder is opened, so a refusal costs no allocation and
    // leaves pOutput as it was.
    if (pOutput == nullptr || pToken == nullptr || !Usable(pToken->CipherSuite)) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Encoder enc;
    OM_uint32 minor = enc.Open();
    if (minor == kOk)
        minor = gsspasn_start_encode_sequence(enc.Get(), kTagClientInfo);
    if (minor == kOk) {
        // The returned major can be ignored: Finish writes the same result into minor, and the
        // next step tests that.
        Jwt_EncodeTokenHeader(&minor, kTagHeader, &pToken->TokenHeader, enc.Get());
    }
    if (minor == kOk) {
        minor =
            gsspasn_put_encode_item(enc.Get(), 1, GSSPASN_QNGSS_TYPE_BUFFER, &pToken->CipherSuite);
    }
    if (minor == kOk)
        minor = gsspasn_stop_encode_sequence(enc.Get(), kTagClientInfo);
    if (minor == kOk)
        minor = enc.CloseInto(pOutput);
    return Finish(pMinor, minor);
}

OM_uint32 Jwt_EncodeServerInfoToken(OM_uint32* pMinor, qngss_buffer_desc* pOutput,
                                    const ServerInfoTokenDescStruct* pToken) {
    if (pOutput == nullptr || pToken == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    const auto& qop = pToken->QOPParcel;
    const auto& kx = pToken->KeyExchangeParams;
    // With Diffie-Hellman the server has to send P, G and its public key. Checking here keeps
    // PutKey from silently leaving one out, which Jwt_DecodeServerInfoToken would then reject.
    const bool keysOk =
        kx.KeyExchangeType != DIFFIE_HELLMAN ||
        (HasKey(kx.DHParams.P) && HasKey(kx.DHParams.G) && HasKey(kx.DHParams.PeerPublicKey));
    if (qop.qopparcel == nullptr || qop.length == 0 || !keysOk) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Encoder enc;
    OM_uint32 minor = enc.Open();
    if (minor == kOk)
        minor = gsspasn_start_encode_sequence(enc.Get(), kTagServerInfo);
    if (minor == kOk)
        Jwt_EncodeTokenHeader(&minor, kTagHeader, &pToken->TokenHeader, enc.Get());
    if (minor == kOk)
        Jwt_EncodeKeyExchangeParams(&minor, kTagKeyExchange, enc.Get(), &kx);
    if (minor == kOk) {
        // A view that lends the parcel's bytes to the put call; the token still owns them.
        qngss_buffer_desc b{qop.length, qop.qopparcel};
        minor = gsspasn_put_encode_item(enc.Get(), 2, GSSPASN_QNGSS_TYPE_BUFFER, &b);
    }
    if (minor == kOk)
        minor = gsspasn_stop_encode_sequence(enc.Get(), kTagServerInfo);
    if (minor == kOk)
        minor = enc.CloseInto(pOutput);
    return Finish(pMinor, minor);
}

OM_uint32 Jwt_EncodeEncryptedJwt(OM_uint32* pMinor, qngss_buffer_desc* pOutput,
                                 const EncryptedJwtTokenDescStruct* pToken) {
    if (pOutput == nullptr || pToken == nullptr || !Usable(pToken->EncryptedPayload)) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    const auto& kx = pToken->KeyExchangeParams;
    const auto& pub = kx.DHParams.PeerPublicKey;
    // P and G are not demanded here, unlike in the server info token, and Jwt_DecodeEncrytedJwt
    // accepts a token without them.
    if (kx.KeyExchangeType == DIFFIE_HELLMAN && pub.Data == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Encoder enc;
    OM_uint32 minor = enc.Open();
    if (minor == kOk)
        minor = gsspasn_start_encode_sequence(enc.Get(), kTagEncryptedJwt);
    if (minor == kOk)
        Jwt_EncodeTokenHeader(&minor, kTagHeader, &pToken->TokenHeader, enc.Get());
    if (minor == kOk)
        Jwt_EncodeKeyExchangeParams(&minor, kTagKeyExchange, enc.Get(), &kx);
    if (minor == kOk) {
        minor = gsspasn_put_encode_item(enc.Get(), 2, GSSPASN_QNGSS_TYPE_BUFFER,
                                        &pToken->EncryptedPayload);
    }
    if (minor == kOk)
        minor = gsspasn_stop_encode_sequence(enc.Get(), kTagEncryptedJwt);
    if (minor == kOk)
        minor = enc.CloseInto(pOutput);
    return Finish(pMinor, minor);
}

OM_uint32 JWT_EncodeEncryptedPayload(OM_uint32* pMinor, const qngss_buffer_desc* pJwt,
                                     const qngss_buffer_desc* pExtraLogonData,
                                     qngss_buffer_desc* pOutput) {
    // The JWT itself must have content. The extra logon data may be a null pointer or an empty
    // buffer, but not a length without data.
    if (pOutput == nullptr || pJwt == nullptr || pJwt->value == nullptr || pJwt->length == 0 ||
        (pExtraLogonData != nullptr && Dangling(*pExtraLogonData))) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Encoder enc;
    OM_uint32 minor = enc.Open();
    if (minor == kOk)
        minor = gsspasn_start_encode_sequence(enc.Get(), kTagPayload);
    if (minor == kOk)
        minor = gsspasn_put_encode_item(enc.Get(), 0, GSSPASN_QNGSS_TYPE_BUFFER, pJwt);
    // Empty extra data is left out rather than written as an empty item. The reader gets an empty
    // buffer back, so it can't tell null from empty.
    if (minor == kOk && pExtraLogonData != nullptr && pExtraLogonData->length != 0) {
        minor = gsspasn_put_encode_item(enc.Get(), 1, GSSPASN_QNGSS_TYPE_BUFFER, pExtraLogonData);
    }
    if (minor == kOk)
        minor = gsspasn_stop_encode_sequence(enc.Get(), kTagPayload);
    if (minor == kOk)
        minor = enc.CloseInto(pOutput);
    return Finish(pMinor, minor);
}

// ---- decoding ---------------------------------------------------------------

OM_uint32 Jwt_DecodeTokenHeader(OM_uint32* pMinor, gsspasn_decoding_t decodeHandle,
                                TokenHeader_desc* pHeader) {
    if (decodeHandle == nullptr || pHeader == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    gsspasn_decoding_t seq = nullptr;
    OM_uint32 count = 0;
    // A missing header, an unreadable one and one without items all give the same minor; the
    // library's own code is not passed on here.
    if (gsspasn_get_decode_sequence(decodeHandle, kTagHeader, &seq, &count) != kOk || count == 0) {
        return Finish(pMinor, JWT_MIN_EMPTY_TOKEN_HEADER);
    }
    // Fields are collected in a local copy, so *pHeader changes only when all five have been read.
    TokenHeader_desc h{};
    std::int32_t caps = 0;
    OM_uint32 minor = GetByte(seq, 0, &h.version);
    if (minor == kOk)
        minor = GetByte(seq, 1, &h.msgType);
    if (minor == kOk)
        minor = GetByte(seq, 2, &h.clientOrServer);
    if (minor == kOk)
        minor = gsspasn_get_decode_item(seq, 3, GSSPASN_QNGSS_TYPE_INT32, &caps);
    if (minor == kOk)
        minor = GetByte(seq, 4, &h.requestFlags);
    if (minor == kOk) {
        // Undoes SwapWord: the INTEGER 0x15000000 becomes 0x15 again.
        h.capabilities = __builtin_bswap32(static_cast<OM_uint32>(caps));
        *pHeader = h;
    }
    return Finish(pMinor, minor);
}

OM_uint32 Jwt_DecodeDHParams(OM_uint32* pMinor, gsspasn_decoding_t decodeHandle,
                             DHParams_desc* pParams, int requirePG) {
    if (decodeHandle == nullptr || pParams == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    gsspasn_decoding_t seq = nullptr;
    OM_uint32 count = 0;
    OM_uint32 minor = gsspasn_get_decode_sequence(decodeHandle, kTagDhParams, &seq, &count);
    // Here the library's minor is passed on, so a missing sequence can be told from an empty one,
    // which has its own code below.
    if (minor != kOk) {
        return Finish(pMinor, minor);
    }
    if (count == 0) {
        return Finish(pMinor, JWT_MIN_EMPTY_DH_PARAMS);
    }
    DHParams_desc dh{};
    // requirePG decides whether missing P and G are errors or just come back as empty keys. The
    // peer's public key is required either way.
    const bool pg = requirePG != 0;
    minor = GetKey(seq, 0, &dh.P, pg);
    if (minor == kOk)
        minor = GetKey(seq, 1, &dh.G, pg);
    if (minor == kOk)
        minor = GetKey(seq, 2, &dh.PeerPublicKey, true);
    if (minor != kOk) {
        // Keys read before the failing one own memory. Those not reached are still zero from the
        // initialization, so all three can be freed without tracking progress.
        FreeKey(dh.P);
        FreeKey(dh.G);
        FreeKey(dh.PeerPublicKey);
        return Finish(pMinor, minor);
    }
    *pParams = dh;
    return Finish(pMinor, kOk);
}

OM_uint32 Jwt_DecodeKeyExchangeParams(OM_uint32* pMinor, OM_uint32 tag,
                                      gsspasn_decoding_t decodeHandle,
                                      KeyExchageParams_desc* pParams, int IsServerInfoToken) {
    if (decodeHandle == nullptr || pParams == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    gsspasn_decoding_t seq = nullptr;
    OM_uint32 count = 0;
    OM_uint32 minor = gsspasn_get_decode_sequence(decodeHandle, tag, &seq, &count);
    if (minor != kOk) {
        return Finish(pMinor, minor);
    }
    if (count == 0) {
        return Finish(pMinor, JWT_MIN_EMPTY_KEY_EXCHANGE_PARAMS);
    }
    KeyExchageParams_desc kx{};
    // The type has to be read first, because it decides whether a nested sequence is expected at
    // all.
    minor = GetByte(seq, 0, &kx.KeyExchangeType);
    if (minor != kOk) {
        return Finish(pMinor, minor);
    }
    // For any other type the DH keys stay empty, and a nested sequence, if present, is not looked
    // at.
    if (kx.KeyExchangeType == DIFFIE_HELLMAN) {
        OM_uint32 dhMinor = kOk;
        // Jwt_DecodeDHParams frees its own partial keys and fills the output only on success, so
        // there is nothing to release on this exit.
        if (Jwt_DecodeDHParams(&dhMinor, seq, &kx.DHParams, IsServerInfoToken) != 0) {
            return Finish(pMinor, dhMinor);
        }
    }
    *pParams = kx;
    return Finish(pMinor, kOk);
}

OM_uint32 Jwt_DecodeClientInfoToken(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                    ClientInfoTokenDescStruct* pToken) {
    if (pInput == nullptr || pToken == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Decoder dec;
    gsspasn_decoding_t top = nullptr;
    OM_uint32 count = 0;
    OM_uint32 minor = dec.OpenTop(*pInput, kTagClientInfo, &top, &count);
    if (minor != kOk)
        return Finish(pMinor, minor);
    if (count == 0)
        return Finish(pMinor, JWT_MIN_EMPTY_CLIENT_INFO_TOKEN);

    ClientInfoTokenDescStruct t{};
    // The header owns no memory, so leaving here or at the next step needs only the Decoder's
    // destructor.
    if (Jwt_DecodeTokenHeader(&minor, top, &t.TokenHeader) != 0)
        return Finish(pMinor, minor);
    // On success the buffer goes to the caller with the token, to be freed by
    // Jwt_ReleaseClientInfoToken. Earlier contents of *pToken are overwritten, not released.
    minor = gsspasn_get_decode_item(top, 1, GSSPASN_QNGSS_TYPE_BUFFER, &t.CipherSuite);
    if (minor != kOk)
        return Finish(pMinor, minor);
    *pToken = t;
    return Finish(pMinor, kOk);
}

OM_uint32 Jwt_DecodeServerInfoToken(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                    ServerInfoTokenDescStruct* pToken) {
    if (pInput == nullptr || pToken == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Decoder dec;
    gsspasn_decoding_t top = nullptr;
    OM_uint32 count = 0;
    OM_uint32 minor = dec.OpenTop(*pInput, kTagServerInfo, &top, &count);
    if (minor != kOk)
        return Finish(pMinor, minor);
    if (count == 0)
        return Finish(pMinor, JWT_MIN_EMPTY_SERVER_INFO_TOKEN);

    ServerInfoTokenDescStruct t{};
    if (Jwt_DecodeTokenHeader(&minor, top, &t.TokenHeader) != 0)
        return Finish(pMinor, minor);
    // The last argument, 1, makes P and G mandatory. A failure leaves t without allocations, so a
    // plain return is enough.
    if (Jwt_DecodeKeyExchangeParams(&minor, kTagKeyExchange, top, &t.KeyExchangeParams, 1) != 0) {
        return Finish(pMinor, minor);
    }
    qngss_buffer_desc qop{};
    minor = gsspasn_get_decode_item(top, 2, GSSPASN_QNGSS_TYPE_BUFFER, &qop);
    // The parcel's length field has 32 bits, so a longer buffer is freed and turned into an error
    // here; the exit below then releases the keys.
    if (minor == kOk && qop.length > UINT32_MAX) {
        std::free(qop.value);
        minor = JWT_MIN_INVALID_ARGUMENT;
    }
    if (minor != kOk) {
        // From this point t may own keys, which would be lost if the function returned without
        // this call.
        Jwt_ReleaseKeyExchangeParams(&t.KeyExchangeParams);
        return Finish(pMinor, minor);
    }
    t.QOPParcel.length = static_cast<OM_uint32>(qop.length);
    // The parcel takes over the buffer without copying, and Jwt_ReleaseServerInfoToken frees it
    // later.
    t.QOPParcel.qopparcel = static_cast<std::uint8_t*>(qop.value);
    *pToken = t;
    return Finish(pMinor, kOk);
}

OM_uint32 Jwt_DecodeEncrytedJwt(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                EncryptedJwtTokenDescStruct* pToken) {
    if (pInput == nullptr || pToken == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Decoder dec;
    gsspasn_decoding_t top = nullptr;
    OM_uint32 count = 0;
    OM_uint32 minor = dec.OpenTop(*pInput, kTagEncryptedJwt, &top, &count);
    if (minor != kOk)
        return Finish(pMinor, minor);
    if (count == 0)
        return Finish(pMinor, JWT_MIN_EMPTY_ENCRYPTED_JWT);

    EncryptedJwtTokenDescStruct t{};
    if (Jwt_DecodeTokenHeader(&minor, top, &t.TokenHeader) != 0)
        return Finish(pMinor, minor);
    // The 0 lets P and G be absent, matching Jwt_EncodeEncryptedJwt; the public key is still
    // required for Diffie-Hellman.
    if (Jwt_DecodeKeyExchangeParams(&minor, kTagKeyExchange, top, &t.KeyExchangeParams, 0) != 0) {
        return Finish(pMinor, minor);
    }
    minor = gsspasn_get_decode_item(top, 2, GSSPASN_QNGSS_TYPE_BUFFER, &t.EncryptedPayload);
    if (minor != kOk) {
        // The keys were already decoded into t, and the caller never sees t on this path, so they
        // are freed here.
        Jwt_ReleaseKeyExchangeParams(&t.KeyExchangeParams);
        return Finish(pMinor, minor);
    }
    *pToken = t;
    return Finish(pMinor, kOk);
}

OM_uint32 JWT_DecodeEncryptedPayload(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                     qngss_buffer_desc* pJwt, qngss_buffer_desc* pExtraLogonData) {
    if (pInput == nullptr || pJwt == nullptr || pExtraLogonData == nullptr) {
        return Finish(pMinor, JWT_MIN_INVALID_ARGUMENT);
    }
    Decoder dec;
    gsspasn_decoding_t top = nullptr;
    OM_uint32 count = 0;
    OM_uint32 minor = dec.OpenTop(*pInput, kTagPayload, &top, &count);
    if (minor != kOk)
        return Finish(pMinor, minor);
    if (count == 0)
        return Finish(pMinor, JWT_MIN_EMPTY_ENCRYPTED_PAYLOAD);

    qngss_buffer_desc jwt{};
    // The JWT item is mandatory, so a missing tag is an error here, unlike for the item after it.
    minor = gsspasn_get_decode_item(top, 0, GSSPASN_QNGSS_TYPE_BUFFER, &jwt);
    if (minor != kOk)
        return Finish(pMinor, minor);
    qngss_buffer_desc extra{};
    minor = gsspasn_get_decode_item(top, 1, GSSPASN_QNGSS_TYPE_BUFFER, &extra);
    // Missing extra data is normal, since the encoder omits it when empty; it becomes an empty
    // buffer and success.
    if (minor == GSSPASN_MIN_TAG_NOT_FOUND) {
        extra = {};
        minor = kOk;
    }
    if (minor != kOk) {
        // The JWT buffer is already allocated by now and must not outlive the failure. Both
        // outputs are assigned together after this, so a caller gets either both results or
        // neither.
        FreeBuffer(jwt);
        return Finish(pMinor, minor);
    }
    *pJwt = jwt;
    *pExtraLogonData = extra;
    return Finish(pMinor, kOk);
}

}  // extern "C"
