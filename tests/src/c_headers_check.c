/* Compiled as C11: the security library's public headers and the mechanisms'
 * headers must stay C-clean, and the display-status entry and the mechanisms'
 * init functions must be callable from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gssp2gss/gss_mech.h"
#include "gssp2jwt/jwt_mech.h"
#include "gssp2ldap/ldap_mech.h"
#include "gssp2qn2/qn2_mech.h"
#include "gssp2qnnego/nego_mech.h"
#include "qngss/gsspapi.h"
#include "qngss/qn2_token_hdr.h"
#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_mechinfo.h"
#include "qngss/qngss_status.h"
#include "qngss/qngss_status_text.h"
#include "qngss/qngss_types.h"
#include "utfconvert/ConvertUTF.h"

/* Calls the security library from plain C and counts which checks pass, so both compiling and
   linking as C are exercised. main runs the checks in sequence without stopping at a failure, then
   prints the totals and turns them into the exit status. This helper covers the display-status
   checks and writes the codes it got to stderr when one does not match. */
static int check_text(OM_uint32 value, int type, const char* want) {
    OM_uint32 minor = 0;
    /* Starts at 1 so that the later test for 0 proves the call wrote it, meaning no further
       message is pending. */
    OM_uint32 context = 1;
    qngss_buffer_desc text = {0, NULL};
    OM_uint32 major = qngss_display_status(&minor, value, type, QNGSS_C_NO_OID, &context, &text);
    /* The text is compared by its length, so no terminating zero is needed in the buffer. */
    int ok = major == QNGSS_S_COMPLETE && minor == QNGSS_MIN_SUCCESS && context == 0 &&
             text.value != NULL && text.length == strlen(want) &&
             memcmp(text.value, want, text.length) == 0;
    if (!ok) {
        fprintf(stderr, "0x%08X: got major 0x%08X minor 0x%08X\n", (unsigned)value, (unsigned)major,
                (unsigned)minor);
    }
    gssp_release_buffer(NULL, &text);
    return ok;
}

int main(void) {
    int passed = 0;
    int failed = 0;
    qngss_ftn_table_struct table;
    /* Clearing the table is what lets the display-status pointer compare equal to NULL below. */
    memset(&table, 0, sizeof table);
    table.gssp_version = QNGSS_FTN_TABLE_VERSION;

    /* The value combines two GSS errors: 0x01000000 is the calling error for an inaccessible read,
       and 0x00080000 the routine error for no context. Both texts are expected, routine error
       first, joined by a slash. */
    check_text(0x01080000u, QNGSS_C_GSS_CODE, "No context/Inaccessible read") ? ++passed : ++failed;
    check_text(QNGSS_MIN_NOT_READY, QNGSS_C_MECH_CODE, "The QNGSS Library was not ready")
        ? ++passed
        : ++failed;
    (QNGSS_ERROR(QNGSS_S_FAILURE) && !QNGSS_ERROR(QNGSS_S_CONTINUE_NEEDED)) ? ++passed : ++failed;
    (table.ftn_gssp_display_status == NULL && sizeof(Qn2TokenHdr) == QN2_TOKEN_HDR_SIZE) ? ++passed
                                                                                         : ++failed;
    /* Each init hands out its table with the entry points its header declares. */
    (QN2_init()->ftn_gssp_wrap == QN2_wrap && ldapv3_init()->ftn_gssp_wrap == ldapv3_wrap &&
     JWT_init()->ftn_gssp_import_cred == JWT_import_cred &&
     QNNEGO_init()->ftn_gssp_accept_sec_context == QNNEGO_accept_sec_context &&
     gssp2gss_init()->ftn_gssp_store_cred == gssp2gss_store_cred)
        ? ++passed
        : ++failed;
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
