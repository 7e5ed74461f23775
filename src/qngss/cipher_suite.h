/*
 * Cipher-suite and QOP parcels of the key-exchange logon mechanisms.
 *
 * The initiator offers the algorithms its crypto layer implements in a
 * cipher-suite parcel; the acceptor answers with a QOP parcel that names,
 * for each protection level (Default, Low, Medium, High), the algorithm
 * combination it chose. Both parcels are DER trees of the private class:
 *
 *   cipher suites: [1] { [2] { alg-int, property-int... } ... }
 *   QOP parcel:    [3] { [4..7] { 16 cipher, 19 mode, 20 padding, 21 key bits,
 *                                 17 digest, 18 key exchange, 22 prime bits } ... }
 *
 * where alg-int is a primitive INTEGER tagged with its algorithm type (16
 * confidentiality, 17 integrity, 18 key exchange) and each property is a
 * primitive INTEGER tagged with its property type.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_CIPHER_SUITE_H
#define QNGSS_CIPHER_SUITE_H

#include <stdint.h>

#include "algapi/algapi.h"
#include "qngss/der_gsspder.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gssp_cipher_suites_struct {
    unsigned int length;
    unsigned char* ciphersuites; /* malloc'ed; freed by the owner */
} gssp_cipher_suites;

typedef struct gssp_qop_parcel_struct {
    unsigned int length;
    unsigned char* qopparcel; /* malloc'ed; freed by the owner */
} gssp_qop_parcel;

/* Property tags shared by both parcels. */
#define GSSP_PARCEL_TAG_CIPHER 16u
#define GSSP_PARCEL_TAG_DIGEST 17u
#define GSSP_PARCEL_TAG_KEYEXCH 18u
#define GSSP_PARCEL_TAG_MODE 19u
#define GSSP_PARCEL_TAG_PADDING 20u
#define GSSP_PARCEL_TAG_KEYSIZE 21u
#define GSSP_PARCEL_TAG_PKEYSIZE 22u
/* Constructed tags. */
#define GSSP_PARCEL_TAG_SUITES 1u
#define GSSP_PARCEL_TAG_SUITE 2u
#define GSSP_PARCEL_TAG_QOPS 3u
#define GSSP_PARCEL_TAG_QOP_DEFAULT 4u /* +1 Low, +2 Medium, +3 High */

/* A fresh copy of the local cipher-suite parcel (built once per process).
 * A NULL output succeeds without output. */
OM_uint32 gssp_get_cipher_suites(OM_uint32* pMinorStatus, gssp_cipher_suites* pOut);
/* Releases the parcel's bytes and clears it. */
void gssp_release_cipher_suites(gssp_cipher_suites* pParcel);
void gssp_release_qop_parcel(gssp_qop_parcel* pParcel);

/* Decodes a QOP parcel; *ppQops is malloc'ed for the caller. */
OM_uint32 gssp_inquire_qops(OM_uint32* pMinorStatus, const gssp_qop_parcel* pParcel,
                            OM_uint32* pCount, AlgQOPEx** ppQops);
/* Decodes one QOP node of a loaded QOP parcel. */
OM_uint32 gssp_derqop_to_algqopex(OM_uint32* pMinorStatus, gssp_encoding_t pNode, AlgQOPEx* pQop);

/* Whether one suite of the parcel has the algorithm and the property
 * (PropertyTag or PropertyValue -1: no property wanted). */
OM_uint32 gssp_test_qop_property_supported(OM_uint32* pMinorStatus, int32_t AlgorithmTag,
                                           int32_t AlgorithmValue, int32_t PropertyTag,
                                           int32_t PropertyValue, const gssp_cipher_suites* pParcel,
                                           int* pSupported);
/* Whether the parcel supports a whole QOP. */
OM_uint32 gssp_test_algqop_supported(OM_uint32* pMinorStatus, const AlgQOPEx* pQop,
                                     const gssp_cipher_suites* pParcel, int* pSupported);

/* The acceptor's choice for the mechanism of pMechOid against the peer's
 * cipher suites: four results (Default, Low, Medium, High) and their parcel. */
OM_uint32 gssp_calculate_qops(OM_uint32* pMinorStatus, const qngss_OID_desc* pMechOid,
                              const gssp_cipher_suites* pPeer, gssp_qop_parcel* pOut,
                              OM_uint32* pCount, AlgQOPEx** ppQops);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_CIPHER_SUITE_H */
