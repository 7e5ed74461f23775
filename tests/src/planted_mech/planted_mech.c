/* A library named like a built-in mechanism's, for the test that the security library
 * never loads one: loading it alone runs its constructor, which leaves a mark. */
#include <stdlib.h>

__attribute__((constructor)) static void planted_mech_loaded(void) {
    setenv("QSQL_PLANTED_MECH_RAN", "1", 1);
}

void* JWT_init(void) {
    setenv("QSQL_PLANTED_MECH_RAN", "1", 1);
    return 0;
}
