/*
 * Shared mechanism support of the security-services framework: buffers,
 * OIDs, OID sets, names, mechanism lookups, property records, QOP strings,
 * the token trailer, secret buffers, text conversion, locks and logging.
 *
 * Every operation returns a major status and writes a minor status through
 * its first argument when that pointer is not NULL (0x21000064 on success).
 * Outputs are allocated with malloc and released by the matching release
 * operation; buffers that may hold secrets are zeroed before they are freed.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_GSSPAPI_H
#define QNGSS_GSSPAPI_H

#include <stdarg.h>
#include <stddef.h>

#include "qngss/cfg_image.h"
#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declared at file scope because a struct first named inside a parameter list would be a separate
   type visible only in that prototype. gssp_mechqop_to_algqop needs just a pointer to it. */
struct AlgQOP;

/* ---- static name-type OIDs ------------------------------------------------ */
extern qngss_OID GSS_C_NT_QNAT_MECHDATA_ISO8859_1;
/* The name types are pointer variables holding descriptor addresses, so they can be passed
   directly as the pInputNameType of gssp_import_name. An OID read from a token lies at another
   address even when its octets are equal, so comparing pointers does not decide whether two OIDs
   match. */
extern qngss_OID GSS_C_NT_QNAT_MECHDATA;
extern qngss_OID GSS_QNAT_NT_USER_PASSWORD_ACCOUNT_DATA;
extern qngss_OID GSS_C_NT_QNAT_MECHDATA_UTF8;
extern qngss_OID GSS_C_NT_QNAT_MECHDATA_UTF16;
extern qngss_OID GSS_C_NT_QNAT_MECHDATA_UTF32;
extern qngss_OID GSS_C_NT_QNAT_MECHDATA_EBCDIC;
extern qngss_OID GSS_C_NT_HOSTBASED_SERVICE;
extern qngss_OID GSS_C_NT_HOSTBASED_SERVICE_X;
extern qngss_OID GSS_C_NT_USER_NAME;
extern qngss_OID GSS_C_NT_MACHINE_UID_NAME;
extern qngss_OID GSS_C_NT_STRING_UID_NAME;
extern qngss_OID GSS_C_NT_ANONYMOUS;
extern qngss_OID GSS_C_NT_EXPORT_NAME;
extern qngss_OID GSS_KRB5_NT_PRINCIPAL_NAME;

/* ---- buffers --------------------------------------------------------------- */
OM_uint32 gssp_create_buffer_from_string(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer,
                                         const char* pszText);
/* The destination is an output with its own allocation, so source and copy each need their own
   release. */
OM_uint32 gssp_duplicate_buffer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pSource,
                                qngss_buffer_t pDestination);
OM_uint32 gssp_release_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer);
/* Takes the same arguments as gssp_release_buffer, so the compiler cannot point out the wrong
   choice. Pick this one for a buffer that may hold a secret. */
OM_uint32 gssp_release_secure_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer);
OM_uint32 gssp_repackage_buffer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer, int MechIndex);

/* ---- OIDs and OID texts ------------------------------------------------------ */
OM_uint32 gssp_compare_oids(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid1,
                            const qngss_OID_desc* pOid2, int* pResult);
/* The length is returned separately because DER octets may include zeros and have no terminator.
   Descriptors hold bare OID octets: gssp_add_trailer writes the tag and length itself before
   copying them, so octets that already carry a header would end up with two. */
OM_uint32 gssp_oidstr_to_oidder(OM_uint32* pMinorStatus, int fWithHeader, int OidClass,
                                const char* pszOid, OM_uint32* pDerLength, unsigned char** ppDer);
/* Runs the opposite way to gssp_oidstr_to_oidder, so here the length is an input passed by value
   and the class is an output. */
OM_uint32 gssp_oidder_to_oidstr(OM_uint32* pMinorStatus, int fWithHeader, int* pOidClass,
                                OM_uint32 DerLength, const unsigned char* pDer, char** ppszOid);

/* ---- OID sets ---------------------------------------------------------------- */
OM_uint32 gssp_create_empty_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet);
/* Takes the address of the set pointer, so the call is able to replace the caller's set. Do not
   rely on a second copy of that pointer afterwards. gssp_remove_trailer shows the order: create an
   empty set, then add the member to it. */
OM_uint32 gssp_add_oid_set_member(OM_uint32* pMinorStatus, const qngss_OID_desc* pMemberOid,
                                  qngss_OID_set* ppOidSet);
/* Presence is reported through pPresent, not through the returned status, so check the status
   first and the flag second. */
OM_uint32 gssp_test_oid_set_member(OM_uint32* pMinorStatus, const qngss_OID_desc* pMemberOid,
                                   const qngss_OID_set_desc* pOidSet, int* pPresent);
/* A successful status does not mean the sets are equal. gssp_remove_trailer starts its flag at 0,
   checks the status, and only then treats a zero flag as a QOP mismatch. */
OM_uint32 gssp_compare_oid_set(OM_uint32* pMinorStatus, const qngss_OID_set_desc* pSet1,
                               const qngss_OID_set_desc* pSet2, int* pEqual);
OM_uint32 gssp_duplicate_oid_set(OM_uint32* pMinorStatus, const qngss_OID_set_desc* pSource,
                                 qngss_OID_set* ppOidSet);
/* gssp_remove_trailer calls this during cleanup with a null minor status pointer and, if creating
   the set failed, possibly with a set pointer that is still null. An implementation has to accept
   both. */
OM_uint32 gssp_release_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet);
OM_uint32 gssp_repackage_oid_set(OM_uint32* pMinorStatus, qngss_OID_set* ppOidSet, int MechIndex);

/* ---- names --------------------------------------------------------------------- */
OM_uint32 gssp_import_name(OM_uint32* pMinorStatus, const qngss_buffer_desc* pInputNameBuffer,
                           qngss_OID pInputNameType, qngss_name_t* ppOutputName);
OM_uint32 gssp_duplicate_name(OM_uint32* pMinorStatus, qngss_name_t pSrcName,
                              qngss_name_t* ppDestName);
/* Has two outputs: the text, which is a buffer the caller releases, and the name type, which is a
   plain OID pointer. */
OM_uint32 gssp_display_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                            qngss_buffer_t pOutputNameBuffer, qngss_OID* ppOutputNameType);
OM_uint32 gssp_release_name(OM_uint32* pMinorStatus, qngss_name_t* ppName);
OM_uint32 gssp_extract_name(OM_uint32* pMinorStatus, qngss_name_t pName,
                            const qngss_OID_desc* pType, qngss_buffer_t pOutput);
/* Unlike in gssp_convert_utf, pFlags is not const here, so the call may change the caller's flags.
   Pass a copy if the original values are needed again. */
OM_uint32 gssp_convertname_utf(OM_uint32* pMinorStatus, qngss_name_t pName, qngss_buffer_t pOutput,
                               gssp_utf_convert_flags_t* pFlags);
/* The answer comes through pNameEqual; the returned status tells only whether the comparison could
   be made. */
OM_uint32 gssp_compare_name(OM_uint32* pMinorStatus, qngss_name_t pName1, qngss_name_t pName2,
                            int* pNameEqual);
OM_uint32 gssp_export_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                           qngss_buffer_t pExportedName);
/* The result is a separate output name, to be released with gssp_release_name in addition to the
   input name. */
OM_uint32 gssp_canonicalize_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                                 qngss_OID pMechType, qngss_name_t* ppOutputName);

/* ---- mechanism lookups ----------------------------------------------------- */
OM_uint32 gssp_mechstr_to_oid(OM_uint32* pMinorStatus, const char* pszMechName, qngss_OID* ppOid);
/* Has the same signature as gssp_mechstr_to_oid, so passing a mechanism name where OID text is
   expected still compiles. */
OM_uint32 gssp_mechoidstr_to_oid(OM_uint32* pMinorStatus, const char* pszOid, qngss_OID* ppOid);
/* The text comes back as const, so the caller must not modify it, unlike the char* that
   gssp_oidder_to_oidstr hands out. */
OM_uint32 gssp_mechstr_to_oidstr(OM_uint32* pMinorStatus, const char* pszMechName,
                                 const char** ppszOid);
OM_uint32 gssp_oid_to_mechstr(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                              const char** ppszMechName);
OM_uint32 gssp_inquire_mech_oid(OM_uint32* pMinorStatus, const qngss_buffer_desc* pMechName,
                                qngss_OID* ppOid, qngss_buffer_t pOidText);
/* A mechanism index is a position in the local pMechInfo table and has no meaning to a peer. That
   is why the trailer carries the OID: gssp_add_trailer turns an index into octets, and
   gssp_remove_trailer maps the octets back to an index on its own side. */
OM_uint32 gssp_oid_to_mechindex(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                int* pMechIndex);
OM_uint32 gssp_mechindex_to_oid(OM_uint32* pMinorStatus, int MechIndex, qngss_OID* ppOid);
OM_uint32 gssp_get_element_id(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid, int* pElementId);
OM_uint32 gssp_get_ftn_table(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                             qngss_ftn_table_struct** ppTable);
OM_uint32 gssp_disable_mech(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid);
/* The structure arrives as an untyped pointer, so the compiler cannot check that StructType
   matches what is passed; the caller must keep the two in step. */
OM_uint32 gssp_verify_preheader(OM_uint32* pMinorStatus, const void* pStructure, int StructType);

/* ---- other support ----------------------------------------------------------- */
OM_uint32 gssp_inquire_version(OM_uint32* pMinorStatus, qngss_version_t pVersion);
/* An exception to the status convention: it has no minor status and returns a plain int, so
   QNGSS_ERROR must not be applied to the result. */
int gssp_strncasecmp(const char* pszText1, const char* pszText2, size_t n);
/* The set is an output of the caller's, to be released with gssp_release_oid_set. */
OM_uint32 gssp_inquire_mech_policy_for_user(OM_uint32* pMinorStatus, const char* pszUserName,
                                            qngss_OID_set* ppOidSet);

/* Decodes a framework credential token (forwards to the configuration cache's
 * decoder). */
OM_uint32 gssp_decode_qngss_cred_token(OM_uint32* pMinorStatus, const qngss_buffer_desc* pToken,
                                       int* pMechIndex, qngss_buffer_t pMechToken,
                                       qngss_buffer_t pMechInfo);

/* Display-status function of a second library a mechanism sits on. */
typedef OM_uint32 (*gssp_display_status_f)(OM_uint32* pMinorStatus, OM_uint32 StatusValue,
                                           int StatusType, qngss_OID pMechType,
                                           OM_uint32* pMessageContext,
                                           qngss_buffer_t pStatusString);
/* The first six parameters match those of gssp_display_status_f in type and order, so they can be
   handed on to pDisplayStatus unchanged. A change to one signature needs the same change in the
   other. */
OM_uint32 gssp_dual_mech_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue,
                                        int StatusType, qngss_OID pMechType,
                                        OM_uint32* pMessageContext, qngss_buffer_t pStatusString,
                                        gssp_display_status_f pDisplayStatus,
                                        const char* pszMiddleText, const char* pszMechText);

/* ---- mechanism property records ------------------------------------------- */
OM_uint32 gssp_build_property_buffer(OM_uint32* pMinorStatus, const gssp_attribute_desc* pLegal,
                                     size_t LegalCount, const gssp_attribute_desc* pProperties,
                                     size_t PropertyCount, qngss_buffer_t pOutput);
/* Takes the mechanism as OID text together with a configuration handle, while the inquire
   functions below take an OID descriptor and no handle. */
OM_uint32 gssp_get_properties_for_mech(OM_uint32* pMinorStatus, tcfg_handle_t hConfig,
                                       const char* pszMechOid, qngss_buffer_t pOutput);
OM_uint32 gssp_inquire_properties_for_mech(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                           qngss_buffer_t pOutput);
OM_uint32 gssp_inquire_one_mech_property_frame(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                               OM_uint32 Id, qngss_data_mech_prop_t** ppRecord);
OM_uint32 gssp_inquire_one_mech_property(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                         OM_uint32 Id, qngss_data_mech_prop_t** ppRecord);
/* The value is written as an OM_uint32, so pass the address of one; a C++ bool is usually smaller
   and would be overrun. */
OM_uint32 gssp_inquire_one_mech_property_boolean(OM_uint32* pMinorStatus,
                                                 const qngss_OID_desc* pOid, OM_uint32 Id,
                                                 OM_uint32* pValue);
/* Differs from the boolean form in its signed 32-bit output, so negative values can be returned. */
OM_uint32 gssp_inquire_one_mech_property_int(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                             OM_uint32 Id, int32_t* pValue);
OM_uint32 gssp_inquire_one_mech_property_by_name(OM_uint32* pMinorStatus,
                                                 const qngss_OID_desc* pOid, const char* pszName,
                                                 qngss_data_mech_prop_t** ppRecord);
/* pValue is untyped and *pType tells what was stored there. The caller must supply storage large
   enough and suitably aligned for whichever type the property can have, since the compiler cannot
   check it. */
OM_uint32 gssp_inquire_one_mech_property_from_buffer(OM_uint32* pMinorStatus,
                                                     const qngss_buffer_desc* pBuffer, OM_uint32 Id,
                                                     OM_uint32* pType, void* pValue);
/* The position lives in the caller's variable, so it must be kept between calls and used with the
   same buffer. Separate variables allow separate walks over one buffer. As above, read *pType
   before interpreting pValue. */
OM_uint32 gssp_inquire_next_mech_property_from_buffer(OM_uint32* pMinorStatus,
                                                      const qngss_buffer_desc* pBuffer,
                                                      void** ppPosition, OM_uint32* pId,
                                                      OM_uint32* pType, void* pValue);
/* The answer depends on the legal list in force at the time of the call. After
   gssp_set_property_legal_list installs another list, an id looked up earlier may no longer match
   its name. */
OM_uint32 gssp_inquire_property_id(OM_uint32* pMinorStatus, const char* pszName, OM_uint32* pId);
OM_uint32 gssp_inquire_property_name(OM_uint32* pMinorStatus, OM_uint32 Id, const char** ppszName);
OM_uint32 gssp_inquire_elements_for_mech(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                         void* pContext, qngss_element_callback_t pCallback);
/* Its callback type differs from that of gssp_inquire_elements_for_mech, so one callback cannot be
   assumed to fit both. */
OM_uint32 gssp_inquire_multilevel_elements_for_mech(OM_uint32* pMinorStatus,
                                                    const qngss_OID_desc* pOid, void* pContext,
                                                    qngss_multilevel_element_callback_t pCallback);
/* Installs the legal property name/id list that the two lookups above use
 * (the built-in list is used until one is installed; NULL restores it). */
void gssp_set_property_legal_list(const gssp_attribute_desc* pLegal, size_t LegalCount);

/* ---- QOP strings ------------------------------------------------------------- */
extern const qngss_qop_map_t gssp_qop_map[4];
OM_uint32 gssp_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                 qngss_buffer_t pQopString, qngss_qop_t* pQop);
OM_uint32 gssp_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                 qngss_buffer_t pQopString);
/* The DLMH and None variants have the same signatures as the general conversions, so any of them
   can fill the same kind of function pointer. Keep the signatures identical when changing one. */
OM_uint32 gssp_qop_string_to_int_DLMH(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                      qngss_buffer_t pQopString, qngss_qop_t* pQop);
OM_uint32 gssp_qop_int_to_string_DLMH(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                      qngss_buffer_t pQopString);
OM_uint32 gssp_qop_string_to_int_None(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                      qngss_buffer_t pQopString, qngss_qop_t* pQop);
OM_uint32 gssp_qop_int_to_string_None(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                      qngss_buffer_t pQopString);
/* Only the struct's name is known in this header; a caller needs its full definition to provide
   the output object. */
OM_uint32 gssp_mechqop_to_algqop(OM_uint32* pMinorStatus, const qngss_OID_desc* pOid,
                                 qngss_qop_t MechQop, struct AlgQOP* pAlgQop);

/* ---- trailer ------------------------------------------------------------------ */
#define GSSP_TRAILER_FIXED_SIZE 6u
/* Written as the last octet of the trailer and compared for equality on reading, so a token with
   any other value there is rejected as defective. Changing it, or the fixed size, changes the wire
   format and both peers must agree. */
#define GSSP_TRAILER_VERSION 1u
/* Call once per token: a second call would append another trailer after the first, and removal
   would then strip only the last one. */
OM_uint32 gssp_add_trailer(OM_uint32* pMinorStatus, qngss_buffer_t pToken, int MechIndex);
OM_uint32 gssp_validate_trailer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pBuffer);
/* Shortens the length without moving or freeing the token, so pBuffer->value stays valid. The
   three outputs are optional and may be null. A returned QOP set belongs to the caller, who
   releases it with gssp_release_oid_set. */
OM_uint32 gssp_remove_trailer(OM_uint32* pMinorStatus, qngss_buffer_t pBuffer, int* pMechIndex,
                              qngss_OID_set* ppQopOidSet, OM_uint32* pTrailerVersion);
/* Valid only on a buffer that gssp_remove_trailer has shortened and that has not been reallocated
   or overwritten since. For a 129-octet token with a 29-octet trailer the length drops to 100, and
   this call reads from offset 100 onwards. The returned OID points into the mechanism table, so
   the caller must not free it. */
OM_uint32 gssp_initmsg_to_oid(OM_uint32* pMinorStatus, const qngss_buffer_desc* pBuffer,
                              qngss_OID* ppOid);

/* ---- secret buffers ---------------------------------------------------------- */
OM_uint32 gssp_crypt_init(OM_uint32* pMinorStatus);
OM_uint32 gssp_encrypt_buffer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pSource,
                              qngss_buffer_t pDestination);
/* The output is the plain secret again, so release it with gssp_release_secure_buffer. */
OM_uint32 gssp_decrypt_buffer(OM_uint32* pMinorStatus, const qngss_buffer_desc* pSource,
                              qngss_buffer_t pDestination);

/* ---- text conversion -------------------------------------------------------- */
OM_uint32 gssp_convert_utf(OM_uint32* pMinorStatus, const qngss_buffer_desc* pInput,
                           qngss_buffer_t pOutput, const gssp_utf_convert_flags_t* pFlags);
/* The start pointers are passed by address and the ends by value, so the call can report how far
   it read and wrote. Keep a separate copy of the target's start if it is needed afterwards. The
   target storage is the caller's and is bounded by pTargetEnd. */
OM_uint32 Convert8BitAndUTF8(OM_uint32* pMinorStatus, const unsigned char** ppSourceStart,
                             const unsigned char* pSourceEnd, unsigned char** ppTargetStart,
                             const unsigned char* pTargetEnd,
                             const gssp_utf_convert_flags_t* pFlags);

/* ---- locks ------------------------------------------------------------------ */
typedef struct gssp_lock_struct* gssp_lock_t;
#define GSSP_LOCK_ALIVE 0x12345678u
#define GSSP_LOCK_DEAD 0x12345679u
/* The lock's structure is incomplete in this header, so callers can hold and pass the handle but
   not look inside it or allocate one themselves. */
OM_uint32 gssp_lock_create(OM_uint32* pMinorStatus, gssp_lock_t* ppLock);
OM_uint32 gssp_lock_shared(OM_uint32* pMinorStatus, gssp_lock_t pLock);
OM_uint32 gssp_lock_exclusive(OM_uint32* pMinorStatus, gssp_lock_t pLock);
/* One release serves both ways of taking the lock, so fShared must repeat how it was taken:
   nonzero after gssp_lock_shared, zero after gssp_lock_exclusive. */
OM_uint32 gssp_lock_release(OM_uint32* pMinorStatus, gssp_lock_t pLock, int fShared);
/* No thread may hold the lock, wait for it or use another copy of the handle once this is called. */
OM_uint32 gssp_lock_destroy(OM_uint32* pMinorStatus, gssp_lock_t* ppLock);

/* ---- logging ---------------------------------------------------------------- */
typedef void (*gssp_logging_callback_f)(const char* pszMessage, void* pClosure);
#define GSSP_LOG_LEVEL_MAX 5
OM_uint32 gssp_logging_init(OM_uint32* pMinorStatus);
OM_uint32 gssp_set_logging_level(OM_uint32* pMinorStatus, int Level);
OM_uint32 gssp_get_logging_level(OM_uint32* pMinorStatus, int* pLevel);
/* Returns the level itself and not a status, so it can stand directly in a condition that guards
   the building of a costly message. */
int gssp_INT_get_logging_level(void);
/* pClosure is the pointer meant for the callback's second parameter, so what it points to must
   stay valid for as long as the callback is registered. */
OM_uint32 gssp_register_logging_callback(OM_uint32* pMinorStatus, gssp_logging_callback_f pCallback,
                                         void* pClosure);
/* Identifies the registration by function alone; there is no closure argument to tell apart two
   registrations of the same function. */
OM_uint32 gssp_unregister_logging_callback(OM_uint32* pMinorStatus,
                                           gssp_logging_callback_f pCallback);
/* Has no minor status parameter. By the C standard args is indeterminate once the callee has read
   from it, so the caller must still call va_end and needs va_copy beforehand to use the arguments
   twice. */
OM_uint32 gssp_vlog(int Level, const char* pszFormat, va_list args);
/* With GCC and Clang the attribute checks the arguments against the format: 2 is the position of
   pszFormat and 3 that of the first variable argument. Both numbers must move if a parameter is
   added in front. Pass outside text as an argument to "%s", not as the format. */
OM_uint32 gssp_log(int Level, const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_GSSPAPI_H */
