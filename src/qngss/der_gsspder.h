/*
 * DER encoding tree (module gsspder) and flat-buffer DER routines (module
 * gsspder2) of the security-services library.
 *
 * The tree half builds a token from primitive and constructed nodes and
 * serialises it in one call, or loads received octets back into such a tree.
 * The flat half sizes, writes and reads single headers, INTEGERs, OCTET
 * STRINGs and SEQUENCE headers at an offset in one buffer.
 *
 * Identifier octets: class << 6, 0x20 when constructed, the tag in the low
 * five bits or, for tags of 31 and more, 0x1F followed by the tag in base-128
 * digits (bit 0x80 on every digit but the last). Length octets: one octet up
 * to 127, else 0x80 + n followed by n big-endian octets. INTEGER contents are
 * the minimal two's-complement big-endian form (at most eight octets).
 *
 * Tree operations return a major status (0 complete, 0x000D0000 failure) and
 * write a minor status through their first argument when it is not NULL.
 * Flat routines return the minor status directly. Output buffers are
 * allocated with malloc and released with gssp_release_buffer.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_DER_GSSPDER_H
#define QNGSS_DER_GSSPDER_H

#include <stddef.h>
#include <stdint.h>

#include "qngss/qngss_status.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum gssp_encoding_class_enum {
    GSSP_ENC_UNIVERSAL = 0,
    GSSP_ENC_APPLICATION = 1,
    GSSP_ENC_CONTEXT_SPECIFIC = 2,
    GSSP_ENC_PRIVATE = 3,
    GSSP_ENC_CLASS_RANGE_ = 0x7FFFFFFF /* callers may pass any int; checked */
} gssp_encoding_class_t;

typedef enum gssp_tagging_enum {
    GSSP_TAGGING_IMPLICIT = 0,
    GSSP_TAGGING_EXPLICIT = 1,
    GSSP_TAGGING_RANGE_ = 0x7FFFFFFF
} gssp_tagging_t;

typedef enum gssp_boolean_enum {
    GSSP_BOOL_FALSE = 0,
    GSSP_BOOL_TRUE = 1,
    GSSP_BOOL_RANGE_ = 0x7FFFFFFF
} gssp_boolean_t;

#define GSSP_ENCODING_ALIVE 0x13579BDFu
#define GSSP_ENCODING_DEAD 0xECA86420u

/* Deepest nesting the loader accepts; deeper input is refused as malformed. */
#define GSSP_DER_MAX_DEPTH 64u

/* Minor codes of the flat routines for malformed input. */
#define GSSP_MIN_DER_BAD_ENCODING 0xE3000114u /* QNGSS_MIN_CRED_TOKEN_BAD_ENCODING */
#define GSSP_MIN_DER_BAD_LENGTH 0xE3000115u   /* QNGSS_MIN_CRED_TOKEN_BAD_LENGTH */

typedef struct gssp_encoding gssp_encoding;
typedef gssp_encoding* gssp_encoding_t;

/* One tree node. A node is owned by its parent once appended. */
struct gssp_encoding {
    OM_uint32 leader;     /* GSSP_ENCODING_ALIVE while the node lives */
    OM_uint32 isParented; /* appended to a parent */
    OM_uint32 isConstructed;
    gssp_encoding_class_t encClass;
    OM_uint32 tag;
    qngss_buffer_desc dataBuffer;   /* contents octets (constructed: once serialised) */
    qngss_buffer_desc headerBuffer; /* identifier and length octets, once serialised */
    size_t maxChildren;
    size_t nChildren;
    gssp_encoding_t* childEncodings;
    OM_uint32 trailer; /* second guard word */
    gssp_tagging_t tagging;
    OM_uint32 flags;
};

/* ---- tree (gsspder) ------------------------------------------------------ */

OM_uint32 gssp_create_primitive_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                         OM_uint32 tag, const qngss_buffer_desc* pData,
                                         gssp_encoding_t* pNode);
OM_uint32 gssp_create_integer_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                       OM_uint32 tag, int64_t value, gssp_encoding_t* pNode);
OM_uint32 gssp_create_boolean_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                       OM_uint32 tag, int value, gssp_encoding_t* pNode);
OM_uint32 gssp_create_constructed_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                           OM_uint32 tag, gssp_encoding_t* pNode);
OM_uint32 gssp_append_encoding(OM_uint32* pMinorStatus, gssp_encoding_t source,
                               gssp_encoding_t target);
OM_uint32 gssp_append_primitive_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                         OM_uint32 tag, const qngss_buffer_desc* pData,
                                         gssp_encoding_t target);
OM_uint32 gssp_append_boolean_encoding(OM_uint32* pMinorStatus, gssp_encoding_class_t encClass,
                                       OM_uint32 tag, int value, gssp_encoding_t target);
OM_uint32 gssp_get_encoding(OM_uint32* pMinorStatus, gssp_encoding_t node, qngss_buffer_desc* pOut);
OM_uint32 gssp_load_encoding(OM_uint32* pMinorStatus, const qngss_buffer_desc* pEncoded,
                             gssp_encoding_t* pNode);
OM_uint32 gssp_delete_encoding(OM_uint32* pMinorStatus, gssp_encoding_t node);
OM_uint32 gssp_get_encoding_child_count(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                        OM_uint32* pCount);
OM_uint32 gssp_get_encoding_child(OM_uint32* pMinorStatus, gssp_encoding_t node, size_t index,
                                  gssp_encoding_t* pChild);
OM_uint32 gssp_get_encoding_identifier(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                       gssp_encoding_class_t* pClass, OM_uint32* pTag,
                                       int* pConstructed);
OM_uint32 gssp_get_encoding_data(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                 qngss_buffer_desc* pOut);
OM_uint32 gssp_get_encoding_data_as_int(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                        int64_t* pValue);
OM_uint32 gssp_get_encoding_data_as_boolean(OM_uint32* pMinorStatus, gssp_encoding_t node,
                                            int* pValue);
OM_uint32 gssp_set_tagging(OM_uint32* pMinorStatus, gssp_encoding_t node, gssp_tagging_t tagging);
OM_uint32 gssp_get_tagging(OM_uint32* pMinorStatus, gssp_encoding_t node, gssp_tagging_t* pTagging);
OM_uint32 gssp_get_class(OM_uint32* pMinorStatus, gssp_encoding_t node,
                         gssp_encoding_class_t* pClass);
OM_uint32 gssp_set_flags(OM_uint32* pMinorStatus, gssp_encoding_t node, OM_uint32 flags);
OM_uint32 gssp_get_flags(OM_uint32* pMinorStatus, gssp_encoding_t node, OM_uint32* pFlags);

/* ---- flat buffer (gsspder2) ----------------------------------------------
 * Offsets are positions in the buffer, advanced past what was written or
 * read. The encoders take implicit tagging only, check the class (0-3) and
 * always write class PRIVATE; they refuse (0xE10000CD) to write past the
 * buffer's length. */

OM_uint32 gsspder2_GetLengthof_INTEGER(int64_t value, uint64_t* pSize);
OM_uint32 gsspder2_GetLengthof_Header(OM_uint32 tag, uint64_t contentsSize, uint64_t* pSize);
OM_uint32 gsspder2_CalculateEncodedSize_INTEGER(int64_t value, OM_uint32 tag,
                                                gssp_tagging_t tagging, uint64_t* pSize);
OM_uint32 gsspder2_CalculateEncodedSize_OCTET(const qngss_buffer_desc* pData, OM_uint32 tag,
                                              gssp_tagging_t tagging, uint64_t* pSize);
OM_uint32 gsspder2_GenerateHeader(uint64_t contentsLength, int constructed, OM_uint32 tag,
                                  gssp_encoding_class_t encClass, uint64_t* pOffset,
                                  qngss_buffer_desc* pBuffer);
OM_uint32 gsspder2_Encode_SEQUENCE(uint64_t contentsLength, OM_uint32 tag, gssp_tagging_t tagging,
                                   gssp_encoding_class_t encClass, uint64_t* pOffset,
                                   qngss_buffer_desc* pBuffer);
OM_uint32 gsspder2_Encode_INTEGER(int64_t value, OM_uint32 tag, gssp_tagging_t tagging,
                                  gssp_encoding_class_t encClass, uint64_t* pOffset,
                                  qngss_buffer_desc* pBuffer);
OM_uint32 gsspder2_Encode_OCTET(const qngss_buffer_desc* pData, OM_uint32 tag,
                                gssp_tagging_t tagging, gssp_encoding_class_t encClass,
                                uint64_t* pOffset, qngss_buffer_desc* pBuffer);
OM_uint32 gsspder2_PeekNextTag(const qngss_buffer_desc* pBuffer, uint64_t* pOffset,
                               uint64_t sequenceLength, OM_uint32* pTag, uint64_t* pCovered,
                               int* pFound);
OM_uint32 gsspder2_DecodeHeader(const qngss_buffer_desc* pBuffer, uint64_t* pOffset,
                                uint64_t* pContentsLength, gssp_encoding_class_t* pClass,
                                int* pConstructed, OM_uint32* pTag);
OM_uint32 gsspder2_Decode_OCTET(const qngss_buffer_desc* pBuffer, OM_uint32 expectedTag,
                                uint64_t* pOffset, gssp_encoding_class_t* pClass,
                                qngss_buffer_desc* pOut);
OM_uint32 gsspder2_Decode_INTEGER(const qngss_buffer_desc* pBuffer, OM_uint32 expectedTag,
                                  uint64_t* pOffset, gssp_encoding_class_t* pClass,
                                  int64_t* pValue);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_DER_GSSPDER_H */
