/*
 * Status words of the security-services library.
 *
 * Every qngss_/gssp_ operation returns a 32-bit major status in the GSS-API
 * layout (RFC 2744) and writes a 32-bit minor status through its first
 * argument:
 *
 *   major: bits 31-24 calling error, 23-16 routine error, 15-0 supplementary
 *          information (bit 0 = continue needed). A major is a failure when
 *          any of bits 31-16 is set.
 *   minor: bits 31-30 severity (0 success, 1 informational, 2 warning,
 *          3 error), bit 29 the UNIX-style flag (set on every code of this
 *          library), bits 27-24 facility (0 loader, 1 library, 3 mechanism,
 *          4 crypto layer), bits 15-0 the code within the facility.
 *          0x20800000 | errno carries a system errno value (bit 23).
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_QNGSS_STATUS_H
#define QNGSS_QNGSS_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QNGSS_OM_UINT32_DEFINED
#define QNGSS_OM_UINT32_DEFINED
typedef uint32_t OM_uint32;
#endif

/* ---- major status: fields ------------------------------------------------ */

#define QNGSS_C_CALLING_ERROR_OFFSET 24u
#define QNGSS_C_ROUTINE_ERROR_OFFSET 16u
#define QNGSS_C_SUPPLEMENTARY_OFFSET 0u
#define QNGSS_C_CALLING_ERROR_MASK 0xFFu
#define QNGSS_C_ROUTINE_ERROR_MASK 0xFFu
#define QNGSS_C_SUPPLEMENTARY_MASK 0xFFFFu

/* Field extraction and the failure test (callers test major & 0xFFFF0000). */
#define QNGSS_CALLING_ERROR(x) \
    ((OM_uint32)(x) & (QNGSS_C_CALLING_ERROR_MASK << QNGSS_C_CALLING_ERROR_OFFSET))
#define QNGSS_ROUTINE_ERROR(x) \
    ((OM_uint32)(x) & (QNGSS_C_ROUTINE_ERROR_MASK << QNGSS_C_ROUTINE_ERROR_OFFSET))
#define QNGSS_SUPPLEMENTARY_INFO(x) ((OM_uint32)(x)&QNGSS_C_SUPPLEMENTARY_MASK)
#define QNGSS_ERROR(x) (((OM_uint32)(x)&0xFFFF0000u) != 0u)

/* Calling errors (bits 31-24). */
#define QNGSS_S_CALL_INACCESSIBLE_READ 0x01000000u
#define QNGSS_S_CALL_INACCESSIBLE_WRITE 0x02000000u
#define QNGSS_S_CALL_BAD_STRUCTURE 0x03000000u

/* Routine errors (bits 23-16). */
#define QNGSS_S_COMPLETE 0x00000000u
#define QNGSS_S_BAD_MECH 0x00010000u
#define QNGSS_S_BAD_NAME 0x00020000u
#define QNGSS_S_BAD_NAMETYPE 0x00030000u
#define QNGSS_S_BAD_BINDINGS 0x00040000u
#define QNGSS_S_BAD_STATUS 0x00050000u
#define QNGSS_S_BAD_MIC 0x00060000u
#define QNGSS_S_BAD_SIG QNGSS_S_BAD_MIC
#define QNGSS_S_NO_CRED 0x00070000u
#define QNGSS_S_NO_CONTEXT 0x00080000u
#define QNGSS_S_DEFECTIVE_TOKEN 0x00090000u
#define QNGSS_S_DEFECTIVE_CREDENTIAL 0x000A0000u
#define QNGSS_S_CREDENTIALS_EXPIRED 0x000B0000u
#define QNGSS_S_CONTEXT_EXPIRED 0x000C0000u
#define QNGSS_S_FAILURE 0x000D0000u
#define QNGSS_S_BAD_QOP 0x000E0000u
#define QNGSS_S_UNAUTHORIZED 0x000F0000u
#define QNGSS_S_UNAVAILABLE 0x00100000u
#define QNGSS_S_DUPLICATE_ELEMENT 0x00110000u
#define QNGSS_S_NAME_NOT_MN 0x00120000u

/* Supplementary information (bits 15-0). */
#define QNGSS_S_CONTINUE_NEEDED 0x00000001u
#define QNGSS_S_DUPLICATE_TOKEN 0x00000002u
#define QNGSS_S_OLD_TOKEN 0x00000004u
#define QNGSS_S_UNSEQ_TOKEN 0x00000008u
#define QNGSS_S_GAP_TOKEN 0x00000010u

/* Status types of qngss_display_status. */
#define QNGSS_C_GSS_CODE 1
#define QNGSS_C_MECH_CODE 2

/* ---- minor status: fields ------------------------------------------------ */

#define QNGSS_MINOR_SEVERITY(x) (((OM_uint32)(x) >> 30) & 0x3u)
#define QNGSS_MINOR_UNIX_FLAG 0x20000000u
#define QNGSS_MINOR_IS_UNIX(x) (((OM_uint32)(x)&QNGSS_MINOR_UNIX_FLAG) != 0u)
#define QNGSS_MINOR_FACILITY(x) (((OM_uint32)(x) >> 24) & 0xFu)
#define QNGSS_MINOR_CODE(x) ((OM_uint32)(x)&0xFFFFu)

#define QNGSS_SEVERITY_SUCCESS 0u
#define QNGSS_SEVERITY_INFORMATIONAL 1u
#define QNGSS_SEVERITY_WARNING 2u
#define QNGSS_SEVERITY_ERROR 3u

#define QNGSS_FACILITY_LOADER 0u
#define QNGSS_FACILITY_LIBRARY 1u
#define QNGSS_FACILITY_MECHANISM 3u
#define QNGSS_FACILITY_CRYPTO 4u

/* Builds a minor status of this library's layout (UNIX flag always set). */
#define QNGSS_MAKE_MINOR(severity, facility, code)                  \
    ((((OM_uint32)(severity)&0x3u) << 30) | QNGSS_MINOR_UNIX_FLAG | \
     (((OM_uint32)(facility)&0xFu) << 24) | ((OM_uint32)(code)&0xFFFFu))

/* Operating-system form: bit 23 marks a carried errno value. */
#define QNGSS_MINOR_OS_FLAG 0x00800000u
#define QNGSS_MINOR_OS_ERRNO_MASK 0x007FFFFFu
#define QNGSS_MINOR_IS_OS_ERROR(x) (((OM_uint32)(x)&QNGSS_MINOR_OS_FLAG) != 0u)
#define QNGSS_MINOR_FROM_ERRNO(e) \
    (QNGSS_MINOR_UNIX_FLAG | QNGSS_MINOR_OS_FLAG | ((OM_uint32)(e)&QNGSS_MINOR_OS_ERRNO_MASK))
#define QNGSS_MINOR_ERRNO(x) ((int)((OM_uint32)(x)&QNGSS_MINOR_OS_ERRNO_MASK))

/* ---- minor status: named codes -------------------------------------------- */

/* Facility success codes. */
#define QNGSS_MIN_LOADER_SUCCESS 0x20000001u
#define QNGSS_MIN_SUCCESS 0x21000064u
#define QNGSS_MIN_ALG_SUCCESS 0x240000C8u

/* Loader facility. */
#define QNGSS_MIN_LOADER_NO_MEMORY 0xE0000006u

/* Library facility: general. */
#define QNGSS_MIN_NO_MEMORY 0xE1000065u
#define QNGSS_MIN_NOT_AVAILABLE 0xE1000066u
#define QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE 0xE1000067u
#define QNGSS_MIN_INVALID_ARGUMENT 0xE10000CDu
#define QNGSS_MIN_NOT_READY 0xE1000093u
#define QNGSS_MIN_ALREADY_INITIALIZED 0xE1000094u
#define QNGSS_MIN_INIT_IN_PROGRESS 0xE1000095u
#define QNGSS_MIN_MECH_INIT_FAILED 0xA100012Bu
#define QNGSS_MIN_CFG_HANDLE_NULL 0x21000128u

/* Library facility: names. */
#define QNGSS_MIN_RELEASE_NAME_FAILED 0xE1000068u
#define QNGSS_MIN_IMPORT_NAME_FAILED 0xE1000069u
#define QNGSS_MIN_DISPLAY_NAME_FAILED 0xE100006Au
#define QNGSS_MIN_DUPLICATE_NAME_FAILED 0xE100006Bu
#define QNGSS_MIN_NAME_TYPE_NOT_FOUND 0xE1000134u

/* Library facility: status texts. */
#define QNGSS_MIN_BAD_STATUS_TYPE 0xE100006Cu
#define QNGSS_MIN_NULL_MESSAGE_CONTEXT 0xE100006Du
#define QNGSS_MIN_BAD_STATUS_BUFFER 0xE100006Eu
#define QNGSS_MIN_BAD_STATUS_VALUE 0xE100006Fu
#define QNGSS_MIN_NOT_UNIX_STATUS 0xE1000086u
#define QNGSS_MIN_DISPLAY_STATUS_FAILED 0xE100008Fu

/* Library facility: OID sets, buffers, OIDs, mechanisms. */
#define QNGSS_MIN_BAD_OID_SET 0xE1000070u
#define QNGSS_MIN_BAD_OID_SET_FLAG 0xE1000071u
#define QNGSS_MIN_NULL_VERSION 0xE1000072u
#define QNGSS_MIN_PROPERTIES_FOR_MECH 0xE1000073u
#define QNGSS_MIN_ONE_MECH_PROPERTY 0xE1000074u
#define QNGSS_MIN_NO_MECH_PROPERTIES 0xE1000075u
#define QNGSS_MIN_PROPERTY_BUFFER_SMALL 0xE1000076u
#define QNGSS_MIN_DUPLICATE_BUFFER_FAILED 0xE1000077u
#define QNGSS_MIN_REPACKAGE_BUFFER_FAILED 0xE1000078u
#define QNGSS_MIN_DUPLICATE_OID_SET_FAILED 0xE1000079u
#define QNGSS_MIN_REPACKAGE_OID_SET_FAILED 0xE100007Au
#define QNGSS_MIN_MECH_OID_FAILED 0xE100007Bu
#define QNGSS_MIN_MECH_STRING_FAILED 0xE100007Cu
#define QNGSS_MIN_ALG_QOP_FAILED 0xE100007Du
#define QNGSS_MIN_OID_STRING_TOO_SMALL 0xE100007Eu
#define QNGSS_MIN_OID_DER_FAILED 0xE100007Fu
#define QNGSS_MIN_OID_STRING_TO_DER 0xE1000081u
#define QNGSS_MIN_OID_DER_TO_STRING 0xE10000DBu
#define QNGSS_MIN_MECH_INDEX_INVALID 0xE10000FEu
#define QNGSS_MIN_PROPERTY_BUFFER_UNDERSIZED 0xE1000120u
#define QNGSS_MIN_PROPERTY_BAD_TYPE 0xE1000127u
#define QNGSS_MIN_NO_LEGACY_QOP 0xE10000E9u
#define QNGSS_MIN_IGNORES_QOP_MISSET 0xE10000ECu

/* Library facility: configuration tree reads. */
#define QNGSS_MIN_CFG_ROOT 0xE100009Cu
#define QNGSS_MIN_CFG_LEGAL_VALUES 0xE100009Du
#define QNGSS_MIN_CFG_LEGAL_MECH_PROPS 0xE10000A6u
#define QNGSS_MIN_CFG_LEGAL_MECH_PROPS_ATTRS 0xE10000A7u
#define QNGSS_MIN_CFG_MECHANISMS 0xE10000A8u
#define QNGSS_MIN_CFG_MECH_PROPS 0xE10000AFu
#define QNGSS_MIN_CFG_MECH_PROPS_ATTRS 0xE10000B0u

/* Library facility: trailer. */
#define QNGSS_MIN_TRAILER_BAD_MECH 0xE1000082u
#define QNGSS_MIN_TRAILER_BAD_QOP 0xE1000083u
#define QNGSS_MIN_TRAILER_NO_MECH_OID 0xE1000084u
#define QNGSS_MIN_TRAILER_INVALID 0xE10000C6u
#define QNGSS_MIN_NO_MECH_PROPERTIES_INDEX 0xE10000D9u
#define QNGSS_MIN_NULL_BUFFER_HANDLE 0xE10000DAu

/* Library facility: pre-headers. */
#define QNGSS_MIN_BAD_PREHEADER 0xE10000C7u
#define QNGSS_MIN_BAD_NAME_PREHEADER 0xE10000C8u
#define QNGSS_MIN_BAD_CRED_PREHEADER 0xE10000C9u
#define QNGSS_MIN_BAD_CONTEXT_PREHEADER 0xE10000CAu

/* Library facility: text conversion. */
#define QNGSS_MIN_UTF_INVALID_PARAM 0xE10000C0u
#define QNGSS_MIN_UTF_ILLEGAL 0xE10000C1u
#define QNGSS_MIN_UTF_INSUFFICIENT 0xE10000C2u
#define QNGSS_MIN_ICONV_OPEN_FAILED 0xE1000130u
#define QNGSS_MIN_ICONV_ILLEGAL 0xE1000131u
#define QNGSS_MIN_ICONV_INCOMPLETE 0xE1000132u
#define QNGSS_MIN_ICONV_NO_ROOM 0xE1000133u

/* Library facility: secret buffers. */
#define QNGSS_MIN_ENCRYPT_FAILED 0xE10000C3u
#define QNGSS_MIN_DECRYPT_FAILED 0xE10000C4u
#define QNGSS_MIN_NO_CRYPT_CONTEXT 0xE10000C5u

/* Library facility: locks and logging. */
#define QNGSS_MIN_LOCK_BAD 0x21000119u
#define QNGSS_MIN_LOCK_ALLOC_FAILED 0x21000118u
#define QNGSS_MIN_LOCK_SHARED_FAILED 0x2100011Au
#define QNGSS_MIN_LOCK_EXCLUSIVE_FAILED 0x2100011Bu
#define QNGSS_MIN_LOCK_UNLOCK_FAILED 0x21000125u
#define QNGSS_MIN_LOCK_DESTROY_FAILED 0x21000126u
#define QNGSS_MIN_NO_LOGGING_CALLBACK 0xE1000116u
#define QNGSS_MIN_NULL_LOGGING_CALLBACK 0xE1000117u

/* Mechanism facility codes owned by the framework (credential tokens). */
#define QNGSS_MIN_INPUT_UNREADABLE 0xE300010Fu
#define QNGSS_MIN_MEMORY_INACCESSIBLE 0xE3000110u
#define QNGSS_MIN_CRED_TOKEN_NULL 0xE3000111u
#define QNGSS_MIN_CRED_TOKEN_EMPTY 0xE3000112u
#define QNGSS_MIN_CRED_TOKEN_LIST_EMPTY 0xE3000113u
#define QNGSS_MIN_CRED_TOKEN_BAD_ENCODING 0xE3000114u
#define QNGSS_MIN_CRED_TOKEN_BAD_LENGTH 0xE3000115u

/* Writes a minor status when the caller gave somewhere to put it. */
static inline void qngss_set_minor(OM_uint32* pMinorStatus, OM_uint32 value) {
    if (pMinorStatus != 0) {
        *pMinorStatus = value;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_QNGSS_STATUS_H */
