/*
 * Records shared by the security-services framework, its shim and every
 * logon mechanism: buffers, OIDs, OID sets, names, handles and the small
 * enumerations that travel across the C boundary.
 *
 * Every buffer, set or name handed out by an operation is allocated with
 * malloc and released by the matching release operation.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_TYPES_H
#define QNGSS_QNGSS_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "qngss/qngss_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A counted block of octets. */
typedef struct qngss_buffer_desc_struct {
    size_t length;
    void* value;
} qngss_buffer_desc, *qngss_buffer_t;

/* An OID as its DER contents octets (no tag, no length). */
typedef struct qngss_OID_desc_struct {
    OM_uint32 length;
    void* elements;
} qngss_OID_desc, *qngss_OID;

/* A set of OIDs; a set built by the framework owns its array and octets. */
typedef struct qngss_OID_set_desc_struct {
    size_t count;
    qngss_OID elements;
} qngss_OID_set_desc, *qngss_OID_set;

/* Opaque handles: at the public interface they point to a pre-header that
 * wraps the mechanism's own object; a mechanism only ever sees its own. */
typedef void* qngss_name_t;
typedef void* qngss_cred_id_t;
typedef void* qngss_ctx_id_t;

typedef int qngss_cred_usage_t;
typedef OM_uint32 qngss_qop_t;

#define QNGSS_C_BOTH 0
#define QNGSS_C_INITIATE 1
#define QNGSS_C_ACCEPT 2

#define QNGSS_C_NO_BUFFER ((qngss_buffer_t)0)
#define QNGSS_C_NO_OID ((qngss_OID)0)
#define QNGSS_C_NO_OID_SET ((qngss_OID_set)0)
#define QNGSS_C_NO_NAME ((qngss_name_t)0)
#define QNGSS_C_NO_CREDENTIAL ((qngss_cred_id_t)0)
#define QNGSS_C_NO_CONTEXT ((qngss_ctx_id_t)0)

/* Request / return flags (RFC 2744 values). */
#define QNGSS_C_DELEG_FLAG 1u
#define QNGSS_C_MUTUAL_FLAG 2u
#define QNGSS_C_REPLAY_FLAG 4u
#define QNGSS_C_SEQUENCE_FLAG 8u
#define QNGSS_C_CONF_FLAG 16u
#define QNGSS_C_INTEG_FLAG 32u
#define QNGSS_C_ANON_FLAG 64u
#define QNGSS_C_PROT_READY_FLAG 128u
#define QNGSS_C_TRANS_FLAG 256u

/* Channel bindings (RFC 2744 layout). */
typedef struct qngss_channel_bindings_struct {
    OM_uint32 initiator_addrtype;
    qngss_buffer_desc initiator_address;
    OM_uint32 acceptor_addrtype;
    qngss_buffer_desc acceptor_address;
    qngss_buffer_desc application_data;
} qngss_channel_bindings_desc, *qngss_channel_bindings_t;

/* One element of a framework name: a shared static name type and the
 * element's own octets (which may hold a password). */
typedef struct qngss_name_elem_desc_struct {
    qngss_OID pNameType;
    qngss_buffer_desc Name;
} qngss_name_elem_desc, *qngss_name_elem_t;

/* The framework's name record. pGssName belongs to the Kerberos mechanism. */
typedef struct qngss_name_desc_struct {
    size_t Count;
    qngss_name_elem_desc* pElements;
    void* pGssName;
} qngss_name_desc, *qngss_name_desc_t;

/* Library version, four octets. */
typedef struct qngss_version_desc_struct {
    unsigned char MajorRelease;
    unsigned char MinorRelease;
    unsigned char MaintenanceRelease;
    unsigned char EmergencyRelease;
} qngss_version_desc, *qngss_version_t;

/* Key/value credential store of store_cred_into. */
typedef struct qngss_key_value_element_struct {
    const char* key;
    const char* value;
} qngss_key_value_element_desc;

typedef struct qngss_key_value_set_struct {
    OM_uint32 count;
    qngss_key_value_element_desc* elements;
} qngss_key_value_set_desc, *qngss_const_key_value_set_t;

/* IP logon policy answer of an accepting side: one word, cleared first. */
typedef struct qngss_ip_policy_struct {
    unsigned int LogonAllowed : 1;
    unsigned int Reserved : 31;
} qngss_ip_policy_desc, *qngss_ip_policy_t;

/* Opaque policy set of the (unavailable) policy-set operations. */
typedef void* qngss_policy_set_t;

/* Attribute pair handed to configuration element callbacks. */
typedef struct gssp_attribute_struct {
    const char* AttributeName;
    const char* AttributeValue;
} gssp_attribute_desc, *gssp_attribute_t;

/* Element walk callbacks. */
typedef void (*qngss_element_callback_t)(void* context, const char* elementName, int attributeCount,
                                         gssp_attribute_t attributes);
typedef OM_uint32 (*qngss_multilevel_element_callback_t)(OM_uint32* pMinorStatus, void* context,
                                                         const char* elementName, int elementId,
                                                         int attributeCount,
                                                         gssp_attribute_t attributes);

/* ---- mechanism property records -------------------------------------------
 * {u16 id, u16 record length, u32 type, value} in the machine's byte order,
 * packed back to back. Text records carry u16 length + octets, padded with
 * zeros to a multiple of 4. */
#define QNGSS_DATA_TYPE_INT 1u
#define QNGSS_DATA_TYPE_STRING 2u
#define QNGSS_DATA_TYPE_BOOLEAN 3u

#define QNGSS_PROP_HEADER_SIZE 8u
#define QNGSS_PROP_MIN_RECORD_SIZE 12u

typedef struct qngss_data_mech_prop_string_struct {
    uint16_t Length;
    char Data[2]; /* first octets of the text; the record continues */
} qngss_data_mech_prop_string_t;

typedef struct qngss_data_mech_prop_struct {
    uint16_t qngss_DataId;
    uint16_t qngss_Length;
    uint32_t qngss_Type;
    union {
        int32_t Int;
        uint32_t Boolean;
        qngss_data_mech_prop_string_t String;
    } qngss_Value;
} qngss_data_mech_prop_t;

/* Property ids this framework itself relies on. */
#define QNGSS_PROP_MECHANISM_ENABLED 1u
#define QNGSS_PROP_DEFAULT_MECHANISM 16u
#define QNGSS_PROP_MECHANISM_RANK 17u
#define QNGSS_PROP_MECHANISM_IGNORES_QOP 111u

/* ---- QOP levels -------------------------------------------------------- */
typedef enum qngss_qop_enum {
    QNGSS_C_QOP_DEFAULT = 0,
    QNGSS_C_QOP_LOW = 1,
    QNGSS_C_QOP_MEDIUM = 2,
    QNGSS_C_QOP_HIGH = 3,
    QNGSS_C_QOP_NO_SUPPORT = 999
} qngss_qop_enum_t;

typedef struct qngss_qop_map_struct {
    OM_uint32 QopInteger;
    const char* pszQopString;
    char QopShortcut;
} qngss_qop_map_t;

/* ---- text formats ------------------------------------------------------ */
typedef enum gssp_utf_format_enum {
    GSSP_UTF8 = 1,
    GSSP_UTF16 = 2,
    GSSP_UTF32 = 3,
    GSSP_EBCDIC = 4,
    GSSP_ISO8859_1 = 5,
    GSSP_DEFAULT_FORMAT = 5
} gssp_utf_format_t;

typedef enum gssp_utf_conversion_type_enum {
    GSSP_UTF_STRICT_CONVERSION = 0,
    GSSP_UTF_LENIENT_CONVERSION = 1
} gssp_utf_conversion_type_t;

typedef struct gssp_utf_convert_flags_struct {
    uint32_t InputFormat;
    uint32_t OutputFormat;
    uint32_t ConversionType;
} gssp_utf_convert_flags_t;

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_TYPES_H */
