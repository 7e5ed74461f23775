// The framework's name record: import, copy, display, extraction, release.
#include <cstdlib>
#include <cstring>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace {

// Builds, copies, queries and frees name records, each a counted array of elements that pair a
// text buffer with a name-type OID. Import puts the caller's text in element 0 and, unless that
// text is already UTF-8, a converted UTF-8 form in element 1. Display reads element 0, while
// extraction and conversion search the elements by type. A record owns its text buffers but only
// points to its type OIDs, so those must outlive it. Types are matched by content through
// same_type, where a null type matches nothing.
bool same_type(const qngss_OID_desc* a, const qngss_OID_desc* b) {
    return a != nullptr && b != nullptr && gssp_internal::oids_equal(*a, *b);
}

// Text format of a name type: ISO-8859-1, EBCDIC, UTF-16, UTF-32; anything
// else (UTF-8 included) counts as ISO-8859-1.
gssp_utf_format_t format_of(const qngss_OID_desc* type) {
    if (same_type(type, GSS_C_NT_QNAT_MECHDATA_ISO8859_1)) {
        return GSSP_ISO8859_1;
    }
    if (same_type(type, GSS_C_NT_QNAT_MECHDATA_EBCDIC)) {
        return GSSP_EBCDIC;
    }
    if (same_type(type, GSS_C_NT_QNAT_MECHDATA_UTF16)) {
        return GSSP_UTF16;
    }
    if (same_type(type, GSS_C_NT_QNAT_MECHDATA_UTF32)) {
        return GSSP_UTF32;
    }
    // A type such as GSS_C_NT_USER_NAME ends here, so its bytes are converted as ISO-8859-1.
    // Import does not ask about UTF-8 names, because they get no second element.
    return GSSP_ISO8859_1;
}

// Frees the text of each element and then the array. The pNameType pointers are left alone because
// the record does not own them. The array may be partly filled: import and duplicate allocate it
// zeroed and call this when a later step fails.
void free_elements(qngss_name_elem_desc* elems, std::size_t count) {
    if (elems == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        gssp_internal::secure_free(elems[i].Name.value, elems[i].Name.length);
    }
    std::free(elems);
}

// The handle is cast without any check, so it must be null or come from gssp_import_name or
// gssp_duplicate_name.
qngss_name_desc* as_name(qngss_name_t name) {
    return static_cast<qngss_name_desc*>(name);
}

// Returns the first element whose type has the same OID content, or null if none does. The pointer
// refers into the record and is valid only as long as the record is.
const qngss_name_elem_desc* find_element(const qngss_name_desc& name, const qngss_OID_desc* type) {
    for (std::size_t i = 0; name.pElements != nullptr && i < name.Count; ++i) {
        if (same_type(name.pElements[i].pNameType, type)) {
            return &name.pElements[i];
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

OM_uint32 gssp_import_name(OM_uint32* pMinorStatus, const qngss_buffer_desc* pInputNameBuffer,
                           qngss_OID pInputNameType, qngss_name_t* ppOutputName) {
    // A zero-length buffer may have a null value; a null value with a nonzero length is refused.
    if (pInputNameBuffer == nullptr ||
        (pInputNameBuffer->length != 0 && pInputNameBuffer->value == nullptr)) {
        return fail(pMinorStatus, QNGSS_MIN_IMPORT_NAME_FAILED, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pInputNameType == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_IMPORT_NAME_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_BAD_NAMETYPE);
    }
    if (ppOutputName == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_IMPORT_NAME_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_BAD_NAME);
    }
    const bool utf8 = same_type(pInputNameType, GSS_C_NT_QNAT_MECHDATA_UTF8);
    // UTF-8 input needs one element. Other input needs two: the original text and its UTF-8 form.
    const std::size_t count = utf8 ? 1 : 2;
    auto* name = static_cast<qngss_name_desc*>(std::calloc(1, sizeof(qngss_name_desc)));
    auto* elems =
        static_cast<qngss_name_elem_desc*>(std::calloc(count, sizeof(qngss_name_elem_desc)));
    // Both allocations are checked together; free accepts null, so whichever one succeeded is
    // released.
    if (name == nullptr || elems == nullptr) {
        std::free(name);
        std::free(elems);
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    name->Count = count;
    name->pElements = elems;
    // Only the pointer is stored. The caller's type OID has to stay valid for the life of this
    // name and of any duplicate made from it.
    elems[0].pNameType = pInputNameType;
    OM_uint32 major = gssp_duplicate_buffer(pMinorStatus, pInputNameBuffer, &elems[0].Name);
    if (!QNGSS_ERROR(major) && count == 2) {
        elems[1].pNameType = GSS_C_NT_QNAT_MECHDATA_UTF8;
        // Empty text is not converted. Element 1 then keeps the zeroed buffer from calloc and
        // carries only its UTF-8 type.
        if (pInputNameBuffer->length != 0) {
            gssp_utf_convert_flags_t flags{static_cast<uint32_t>(format_of(pInputNameType)),
                                           GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
            major = gssp_convert_utf(pMinorStatus, pInputNameBuffer, &elems[1].Name, &flags);
            if (QNGSS_ERROR(major)) {
                // Any conversion error is reduced to a plain failure in the major status; the
                // minor status is not changed here.
                major = QNGSS_S_FAILURE;
            }
        }
    }
    // Count is the full array size even if element 1 was never filled. The output handle is
    // written only on success, so the caller's variable is unchanged on this path.
    if (QNGSS_ERROR(major)) {
        free_elements(elems, count);
        std::free(name);
        return major;
    }
    *ppOutputName = name;
    return ok(pMinorStatus);
}

OM_uint32 gssp_duplicate_name(OM_uint32* pMinorStatus, qngss_name_t pSrcName,
                              qngss_name_t* ppDestName) {
    if (ppDestName == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_DUPLICATE_NAME_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_BAD_NAME);
    }
    const qngss_name_desc* src = as_name(pSrcName);
    // Duplicating a null name succeeds and yields a null name.
    if (src == nullptr) {
        *ppDestName = nullptr;
        return ok(pMinorStatus);
    }
    auto* name = static_cast<qngss_name_desc*>(std::calloc(1, sizeof(qngss_name_desc)));
    if (name == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    // A source without elements gives a record with Count 0 and no array, which release accepts
    // but display rejects.
    if (src->Count != 0 && src->pElements != nullptr) {
        name->pElements = static_cast<qngss_name_elem_desc*>(
            std::calloc(src->Count, sizeof(qngss_name_elem_desc)));
        if (name->pElements == nullptr) {
            std::free(name);
            return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        // Count is set before the texts are copied, so the cleanup below covers the whole array,
        // including slots that are still zeroed.
        name->Count = src->Count;
        for (std::size_t i = 0; i < src->Count; ++i) {
            // The copy shares the type OID with its source; only the text is duplicated.
            name->pElements[i].pNameType = src->pElements[i].pNameType;
            const OM_uint32 major = gssp_duplicate_buffer(pMinorStatus, &src->pElements[i].Name,
                                                          &name->pElements[i].Name);
            if (QNGSS_ERROR(major)) {
                free_elements(name->pElements, name->Count);
                std::free(name);
                return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
            }
        }
    }
    *ppDestName = name;
    return ok(pMinorStatus);
}

OM_uint32 gssp_display_name(OM_uint32* pMinorStatus, qngss_name_t pInputName,
                            qngss_buffer_t pOutputNameBuffer, qngss_OID* ppOutputNameType) {
    const qngss_name_desc* name = as_name(pInputName);
    if (name == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_DISPLAY_NAME_FAILED,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_BAD_NAME);
    }
    // Display needs element 0, so an empty record counts as a bad name.
    if (name->Count == 0 || name->pElements == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_DISPLAY_NAME_FAILED, QNGSS_S_BAD_NAME);
    }
    // Both outputs are optional. The text is duplicated first, so if that fails the type output is
    // not written.
    if (pOutputNameBuffer != nullptr) {
        const OM_uint32 major =
            gssp_duplicate_buffer(pMinorStatus, &name->pElements[0].Name, pOutputNameBuffer);
        if (QNGSS_ERROR(major)) {
            return major;
        }
    }
    // The returned type is the pointer held by the record, not a copy, so the caller must not free
    // it.
    if (ppOutputNameType != nullptr) {
        *ppOutputNameType = name->pElements[0].pNameType;
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_release_name(OM_uint32* pMinorStatus, qngss_name_t* ppName) {
    // Releasing nothing succeeds, so a second release through the same handle variable is harmless
    // once it has been nulled below.
    if (ppName == nullptr || *ppName == nullptr) {
        return ok(pMinorStatus);
    }
    qngss_name_desc* name = as_name(*ppName);
    // A record that claims elements but has no array is treated as malformed: it is not freed and
    // the handle stays set.
    if (name->Count != 0 && name->pElements == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_RELEASE_NAME_FAILED, QNGSS_S_BAD_NAME);
    }
    free_elements(name->pElements, name->Count);
    std::memset(name, 0, sizeof(*name));
    std::free(name);
    *ppName = nullptr;
    return ok(pMinorStatus);
}

OM_uint32 gssp_extract_name(OM_uint32* pMinorStatus, qngss_name_t pName,
                            const qngss_OID_desc* pType, qngss_buffer_t pOutput) {
    if (pName == nullptr || pType == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pOutput == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // A name imported as UTF-16 can be extracted as UTF-16 or as UTF-8, but not as UTF-32, because
    // extraction converts nothing and only finds stored forms.
    const qngss_name_elem_desc* elem = find_element(*as_name(pName), pType);
    if (elem == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NAME_TYPE_NOT_FOUND, QNGSS_S_FAILURE);
    }
    return gssp_duplicate_buffer(pMinorStatus, &elem->Name, pOutput);
}

OM_uint32 gssp_convertname_utf(OM_uint32* pMinorStatus, qngss_name_t pName, qngss_buffer_t pOutput,
                               gssp_utf_convert_flags_t* pFlags) {
    // The caller chooses only OutputFormat, which must lie between GSSP_UTF8 and GSSP_UTF32 in
    // enum order.
    if (pName == nullptr || pOutput == nullptr || pFlags == nullptr ||
        pFlags->OutputFormat < GSSP_UTF8 || pFlags->OutputFormat > GSSP_UTF32) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    const qngss_name_desc& name = *as_name(pName);
    // The first element in a Unicode format is the source. For an ISO-8859-1 import, element 0 is
    // skipped and the UTF-8 form in element 1 is used; for a UTF-16 import, element 0 is used
    // directly.
    for (std::size_t i = 0; name.pElements != nullptr && i < name.Count; ++i) {
        const qngss_name_elem_desc& elem = name.pElements[i];
        gssp_utf_format_t format;
        if (same_type(elem.pNameType, GSS_C_NT_QNAT_MECHDATA_UTF8)) {
            format = GSSP_UTF8;
        } else if (same_type(elem.pNameType, GSS_C_NT_QNAT_MECHDATA_UTF16)) {
            format = GSSP_UTF16;
        } else if (same_type(elem.pNameType, GSS_C_NT_QNAT_MECHDATA_UTF32)) {
            format = GSSP_UTF32;
        } else {
            continue;
        }
        // The caller's flags structure is modified: its input format and conversion type are
        // overwritten with the values used here.
        pFlags->InputFormat = format;
        pFlags->ConversionType = GSSP_UTF_STRICT_CONVERSION;
        const OM_uint32 major = gssp_convert_utf(pMinorStatus, &elem.Name, pOutput, pFlags);
        return QNGSS_ERROR(major) ? QNGSS_S_FAILURE : major;
    }
    return ok(pMinorStatus);
}

// Comparison is not supported; the result argument is unnamed and is never written.
OM_uint32 gssp_compare_name(OM_uint32* pMinorStatus, qngss_name_t, qngss_name_t, int*) {
    return fail(pMinorStatus, QNGSS_MIN_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
}

OM_uint32 gssp_export_name(OM_uint32* pMinorStatus, qngss_name_t, qngss_buffer_t) {
    return fail(pMinorStatus, QNGSS_MIN_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
}

OM_uint32 gssp_canonicalize_name(OM_uint32* pMinorStatus, qngss_name_t, qngss_OID,
                                 qngss_name_t* ppOutputName) {
    // The output is cleared before failing, so passing it to gssp_release_name afterwards does
    // nothing.
    if (ppOutputName != nullptr) {
        *ppOutputName = nullptr;
    }
    return fail(pMinorStatus, QNGSS_MIN_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
}

}  // extern "C"
