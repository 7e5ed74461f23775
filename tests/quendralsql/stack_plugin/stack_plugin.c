/* A small module for the call-stack tests: it calls back into the program that
 * loaded it, so that a stack taken there has a frame in this module.
 *
 * Built twice, alike in memory but not on disk: the large build's table holds
 * data and lies in the file, which puts the file's symbol table far past the
 * end of the small build's file; the small build's table is zero and takes no
 * room in the file. Both take the same room once loaded, so that the loader
 * can put one where the other was. */

#ifdef QSQL_STACK_PLUGIN_LARGE_FILE
unsigned char g_abyStackPluginTable[256 * 1024] = {1};
#else
unsigned char g_abyStackPluginTable[256 * 1024];
#endif

__attribute__((noinline)) void stack_plugin_call(void (*pfn)(void*), void* pArg) {
    pfn(pArg);
    /* Keeps this frame: no tail call. */
    __asm__ volatile("" ::: "memory");
}
