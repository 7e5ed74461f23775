/*
 * ASN.1 encode/decode handles (module gsspasn) over the DER encoding tree.
 *
 * A token is written as nested, numbered SEQUENCEs of typed items: open an
 * encode handle, start a sequence with a tag number, put items under their
 * own tag numbers, nest and stop sequences, close the handle into a DER
 * buffer. A received token is read by opening a decode handle over it and
 * taking sequences and items by tag number.
 *
 * Implicit tagging: a sequence n is [class n] constructed holding its items;
 * an item m is [class m] primitive holding the value's contents octets.
 * Explicit tagging: a sequence is [class n] holding one universal SEQUENCE
 * with the items; an item is [class m] constructed holding one universal
 * primitive of the type's universal tag.
 *
 * Every operation returns the minor status (0x21000064 on success).
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_ASN1_GSSPASN_H
#define QNGSS_ASN1_GSSPASN_H

#include <stdint.h>

#include "qngss/der_gsspder.h"
#include "qngss/qngss_status.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum gsspasn_qngss_type_enum {
    GSSPASN_QNGSS_TYPE_UNKNOWN = 0,
    GSSPASN_QNGSS_TYPE_INT16 = 1,  /* int16_t */
    GSSPASN_QNGSS_TYPE_INT32 = 2,  /* int32_t */
    GSSPASN_QNGSS_TYPE_INT64 = 3,  /* int64_t */
    GSSPASN_QNGSS_TYPE_BUFFER = 4, /* qngss_buffer_desc */
    GSSPASN_QNGSS_TYPE_OID = 5,    /* qngss_OID_desc */
    GSSPASN_QNGSS_TYPE_STR = 6,    /* put: const char* text; get: char** fresh copy */
    GSSPASN_QNGSS_TYPE_BYTE = 7,   /* int8_t */
    GSSPASN_QNGSS_TYPE_ENUM = 8,   /* int8_t */
    GSSPASN_QNGSS_TYPE_MAX = 9,
    GSSPASN_QNGSS_TYPE_RANGE_ = 0x7FFFFFFF /* callers may pass any int; checked */
} gsspasn_qngss_type_t;

typedef enum gsspasn_encoding_type_enum {
    GSSPASN_TYPE_UNKNOWN = 0,
    GSSPASN_TYPE_INTEGER = 2,
    GSSPASN_TYPE_OCTET_STRING = 4,
    GSSPASN_TYPE_OID = 6,
    GSSPASN_TYPE_ENUM = 10,
    GSSPASN_TYPE_UTF8String = 12,
    GSSPASN_TYPE_SEQUENCE = 16,
    GSSPASN_TYPE_IA5String = 22,
    GSSPASN_TYPE_RANGE_ = 0x7FFFFFFF /* any universal tag number up to this */
} gsspasn_encoding_type_t;

#define GSSPASN_MAX_SEQUENCES 11
#define GSSPASN_FLAG_HANDED_OUT 1u

/* Minor codes of this layer (texts in the library's code table). */
#define GSSPASN_MIN_STACK_FULL 0xE10000F5u
#define GSSPASN_MIN_TAG_MISMATCH 0xE10000F6u
#define GSSPASN_MIN_NO_SEQUENCE 0xE10000F7u
#define GSSPASN_MIN_BAD_CLASS 0xE10000F8u
#define GSSPASN_MIN_NOT_SEQUENCE 0xE10000F9u
#define GSSPASN_MIN_NOT_ITEM 0xE10000FAu
#define GSSPASN_MIN_TAG_NOT_FOUND 0xE10000FBu
#define GSSPASN_MIN_BAD_DECODE_TYPE 0xE10000FCu

typedef struct gsspasn_internal_handle {
    gssp_encoding_t enc_handle;       /* the sequence's tagged node */
    gssp_encoding_t inner_enc_handle; /* explicit: the universal SEQUENCE inside */
    OM_uint32 seq_id;                 /* the sequence's tag number */
    int32_t isOpen;
} gsspasn_internal_handle;

typedef struct gsspasn_encoding_desc {
    gsspasn_internal_handle internal_handles[GSSPASN_MAX_SEQUENCES];
    int32_t top; /* innermost sequence; -1 before the first */
    gssp_tagging_t tagging;
    gssp_encoding_class_t encClass;
} gsspasn_encoding_desc;

typedef gsspasn_encoding_desc* gsspasn_encoding_t;
/* A node of a loaded tree: the root from opening, borrowed nodes below it. */
typedef void* gsspasn_decoding_t;

/* ---- encoding ------------------------------------------------------------ */

OM_uint32 gsspasn_open_encode_handle(gsspasn_encoding_t* pHandle);
OM_uint32 gsspasn_set_encode_tagging(gsspasn_encoding_t handle, gssp_tagging_t tagging);
OM_uint32 gsspasn_get_encode_tagging(gsspasn_encoding_t handle, gssp_tagging_t* pTagging);
OM_uint32 gsspasn_set_encode_class(gsspasn_encoding_t handle, gssp_encoding_class_t encClass);
OM_uint32 gsspasn_get_encode_class(gsspasn_encoding_t handle, gssp_encoding_class_t* pClass);
OM_uint32 gsspasn_start_encode_sequence(gsspasn_encoding_t handle, OM_uint32 tag);
OM_uint32 gsspasn_stop_encode_sequence(gsspasn_encoding_t handle, OM_uint32 tag);
OM_uint32 gsspasn_put_encode_item(gsspasn_encoding_t handle, OM_uint32 tag,
                                  gsspasn_qngss_type_t type, const void* pValue);
/* With pOut: the outermost sequence must be started and stopped; it is
 * serialised into pOut. The handle is freed and nulled except when closing
 * with pOut is refused for the handle's state. */
OM_uint32 gsspasn_close_encode_handle(gsspasn_encoding_t* pHandle, qngss_buffer_desc* pOut);

/* ---- decoding ------------------------------------------------------------ */

OM_uint32 gsspasn_open_decode_handle(gsspasn_decoding_t* pHandle, const qngss_buffer_desc* pDer);
OM_uint32 gsspasn_close_decode_handle(gsspasn_decoding_t* pHandle);
OM_uint32 gsspasn_get_top_decode_sequence(gsspasn_decoding_t handle, OM_uint32 tag,
                                          gsspasn_decoding_t* pChild, OM_uint32* pCount);
OM_uint32 gsspasn_get_decode_sequence(gsspasn_decoding_t handle, OM_uint32 tag,
                                      gsspasn_decoding_t* pChild, OM_uint32* pCount);
OM_uint32 gsspasn_get_decode_item(gsspasn_decoding_t handle, OM_uint32 tag,
                                  gsspasn_qngss_type_t type, void* pValue);
OM_uint32 gsspasn_get_decode_tagging(gsspasn_decoding_t handle, gssp_tagging_t* pTagging);
OM_uint32 gsspasn_set_decode_tagging(gsspasn_decoding_t handle, gssp_tagging_t tagging);
OM_uint32 gsspasn_get_decode_class(gsspasn_decoding_t handle, gssp_encoding_class_t* pClass);
OM_uint32 gsspasn_auto_detect_tagging(gsspasn_decoding_t handle, gssp_tagging_t* pTagging);
/* index < 0: the handle itself; else its index-th item or sequence. */
OM_uint32 gsspasn_get_decode_tag(gsspasn_decoding_t handle, int index,
                                 gsspasn_encoding_type_t* pType, OM_uint32* pTag);
OM_uint32 gsspasn_decode_as_sequence(gsspasn_decoding_t handle, int index,
                                     gsspasn_decoding_t* pChild, OM_uint32* pCount);
OM_uint32 gsspasn_decode_as_item(gsspasn_decoding_t handle, int index, gsspasn_qngss_type_t* pType,
                                 void* pValue);
OM_uint32 gsspasn_get_flags(gsspasn_decoding_t handle, OM_uint32* pFlags);
OM_uint32 gsspasn_set_flags(gsspasn_decoding_t handle, OM_uint32 flags);

OM_uint32 gsspasn_convert_to_qngss_type(OM_uint32 universalTag, gsspasn_qngss_type_t* pType);
OM_uint32 gsspasn_convert_to_asn_type(gsspasn_qngss_type_t type, gsspasn_encoding_type_t* pTag);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_ASN1_GSSPASN_H */
