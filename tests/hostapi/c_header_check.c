/* The public header as a C11 program sees it: every function is declared
 * with the argument types a host binds. */
#include <quendralsql.h>
#include <stddef.h>

typedef void (*create_rows_fn)(uint64_t, uint64_t, char*, uint64_t, void*, char**, uint64_t*);
typedef void (*fetch_fn)(uint64_t*, uint64_t*, int32_t*, uint64_t*, int32_t*, void**);

int main(void) {
    create_rows_fn pfCreate = &goCreateRows;
    fetch_fn pfFetch = &rgoFetchRow;
    void (*pfFree)(uint64_t, void*) = &goFreePointer;
    return (pfCreate != NULL && pfFetch != NULL && pfFree != NULL) ? 0 : 1;
}
