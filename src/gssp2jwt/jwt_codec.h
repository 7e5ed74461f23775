/*
 * Context tokens of the JWT logon mechanism and the payload they carry.
 *
 * Every token is DER written and read through the gsspasn handles with
 * IMPLICIT tagging in the PRIVATE class: a sequence [PRIVATE n] is a
 * constructed element (0xE0 + n), an item [PRIVATE n] a primitive one
 * (0xC0 + n). Byte items hold INTEGER contents of the byte read as signed
 * 8-bit, 32-bit items INTEGER contents of the value read as signed 32-bit,
 * buffers the octets as OCTET STRING contents.
 *
 *   ClientInfoToken  [0] { TokenHeader [0], cipher-suite parcel [1] }
 *   ServerInfoToken  [1] { TokenHeader [0], KeyExchangeParams [1], QOP parcel [2] }
 *   EncryptedJwt     [2] { TokenHeader [0], KeyExchangeParams [1], wrapped payload [2] }
 *   payload          [0] { JWT text [0], extra logon data [1] (only when non-empty) }
 *
 *   TokenHeader       { version [0], msgType [1], clientOrServer [2],
 *                       capabilities [3] (INT32, bytes reversed), requestFlags [4] }
 *   KeyExchangeParams { KeyExchangeType [0], DHParams [1] (type 0 only) }
 *   DHParams          { P [0], G [1], public key [2] (each only when present) }
 *
 * Every function returns 0 or QNGSS_S_FAILURE and writes a minor status
 * (0x21000064 on success). Output buffers and decoded key, parcel and
 * payload octets are malloc'ed and owned by the caller; the Jwt_Release*
 * helpers free a decoded structure.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef GSSP2JWT_JWT_CODEC_H
#define GSSP2JWT_JWT_CODEC_H

#include <stdint.h>

#include "qngss/asn1_gsspasn.h"
#include "qngss/qngss_status.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Minor codes of the codec (JWT range of the mechanism status words). */
#define JWT_MIN_INVALID_ARGUMENT 0xE300044Eu
#define JWT_MIN_EMPTY_CLIENT_INFO_TOKEN 0xE3000452u
#define JWT_MIN_EMPTY_TOKEN_HEADER 0xE3000453u
#define JWT_MIN_EMPTY_SERVER_INFO_TOKEN 0xE3000454u
#define JWT_MIN_EMPTY_KEY_EXCHANGE_PARAMS 0xE3000455u
#define JWT_MIN_EMPTY_DH_PARAMS 0xE3000456u
#define JWT_MIN_EMPTY_ENCRYPTED_JWT 0xE3000466u
#define JWT_MIN_EMPTY_ENCRYPTED_PAYLOAD 0xE3000468u

/* Key-exchange types. */
#define DIFFIE_HELLMAN 0
#define ELLIPTICAL_CURVE_DH 1

typedef struct TokenHeaderDescStruct {
    uint8_t version;
    uint8_t msgType;
    uint8_t clientOrServer;
    OM_uint32 capabilities; /* host order */
    uint8_t requestFlags;
} TokenHeaderDescStruct, TokenHeader_desc;

/* A key string: a DH prime, generator or public key. */
typedef struct JwtKeyStringStruct {
    OM_uint32 Length;
    uint8_t* Data;
} JwtKeyStringStruct, JwtKeyString_desc;

typedef struct DHParamsDescStruct {
    JwtKeyString_desc P;
    JwtKeyString_desc G;
    JwtKeyString_desc PeerPublicKey;
} DHParamsDescStruct, DHParams_desc;

typedef struct KeyExchageParamsDescStruct {
    uint8_t KeyExchangeType;
    DHParams_desc DHParams;
} KeyExchageParamsDescStruct, KeyExchageParams_desc;

typedef struct JwtQopParcelStruct {
    OM_uint32 length;
    uint8_t* qopparcel;
} JwtQopParcelStruct, JwtQopParcel_desc;

typedef struct ClientInfoTokenDescStruct {
    TokenHeader_desc TokenHeader;
    qngss_buffer_desc CipherSuite;
} ClientInfoTokenDescStruct;

typedef struct ServerInfoTokenDescStruct {
    TokenHeader_desc TokenHeader;
    KeyExchageParams_desc KeyExchangeParams;
    JwtQopParcel_desc QOPParcel;
} ServerInfoTokenDescStruct;

typedef struct EncryptedJwtTokenDescStruct {
    TokenHeader_desc TokenHeader;
    KeyExchageParams_desc KeyExchangeParams;
    qngss_buffer_desc EncryptedPayload;
} EncryptedJwtTokenDescStruct;

/* ---- encoding ------------------------------------------------------------ */

OM_uint32 Jwt_EncodeTokenHeader(OM_uint32* pMinor, OM_uint32 tag, const TokenHeader_desc* pHeader,
                                gsspasn_encoding_t encodeHandle);
OM_uint32 Jwt_EncodeKeyExchangeParams(OM_uint32* pMinor, OM_uint32 tag,
                                      gsspasn_encoding_t encodeHandle,
                                      const KeyExchageParams_desc* pParams);
OM_uint32 Jwt_EncodeClientInfoToken(OM_uint32* pMinor, qngss_buffer_desc* pOutput,
                                    const ClientInfoTokenDescStruct* pToken);
OM_uint32 Jwt_EncodeServerInfoToken(OM_uint32* pMinor, qngss_buffer_desc* pOutput,
                                    const ServerInfoTokenDescStruct* pToken);
OM_uint32 Jwt_EncodeEncryptedJwt(OM_uint32* pMinor, qngss_buffer_desc* pOutput,
                                 const EncryptedJwtTokenDescStruct* pToken);
OM_uint32 JWT_EncodeEncryptedPayload(OM_uint32* pMinor, const qngss_buffer_desc* pJwt,
                                     const qngss_buffer_desc* pExtraLogonData,
                                     qngss_buffer_desc* pOutput);

/* ---- decoding ------------------------------------------------------------ */

/* Reads the [PRIVATE 0] TokenHeader sequence below decodeHandle. */
OM_uint32 Jwt_DecodeTokenHeader(OM_uint32* pMinor, gsspasn_decoding_t decodeHandle,
                                TokenHeader_desc* pHeader);
/* Reads the [PRIVATE 1] DHParams sequence below decodeHandle; with
 * requirePG P and G must be present as well as the public key. */
OM_uint32 Jwt_DecodeDHParams(OM_uint32* pMinor, gsspasn_decoding_t decodeHandle,
                             DHParams_desc* pParams, int requirePG);
OM_uint32 Jwt_DecodeKeyExchangeParams(OM_uint32* pMinor, OM_uint32 tag,
                                      gsspasn_decoding_t decodeHandle,
                                      KeyExchageParams_desc* pParams, int IsServerInfoToken);
OM_uint32 Jwt_DecodeClientInfoToken(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                    ClientInfoTokenDescStruct* pToken);
OM_uint32 Jwt_DecodeServerInfoToken(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                    ServerInfoTokenDescStruct* pToken);
OM_uint32 Jwt_DecodeEncrytedJwt(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                EncryptedJwtTokenDescStruct* pToken);
OM_uint32 JWT_DecodeEncryptedPayload(OM_uint32* pMinor, const qngss_buffer_desc* pInput,
                                     qngss_buffer_desc* pJwt, qngss_buffer_desc* pExtraLogonData);

/* ---- release of decoded structures (safe on zeroed or partly filled ones) */

void Jwt_ReleaseKeyExchangeParams(KeyExchageParams_desc* pParams);
void Jwt_ReleaseClientInfoToken(ClientInfoTokenDescStruct* pToken);
void Jwt_ReleaseServerInfoToken(ServerInfoTokenDescStruct* pToken);
void Jwt_ReleaseEncryptedJwt(EncryptedJwtTokenDescStruct* pToken);

#ifdef __cplusplus
}
#endif

#endif /* GSSP2JWT_JWT_CODEC_H */
