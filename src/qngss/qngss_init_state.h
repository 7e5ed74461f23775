// The configure-once process state of the security-services library (C++
// only). Configuration writes it under the state word's serialisation; the
// rest of the library reads it without locks afterwards. Tests start from a
// clean state with ResetForTests.
#ifndef QNGSS_QNGSS_INIT_STATE_H
#define QNGSS_QNGSS_INIT_STATE_H

#include <mutex>
#include <optional>
#include <string>

#include "qngss/qngss_ftn_table.h"
#include "qngss/qngss_mode.h"

struct gssp_cache_desc;

namespace qngss_init {

struct HostHooks {
    bool bSearched = false;
    void* pSelf = nullptr;  // dlopen(NULL) handle kept open while hooks are used
    pfn_getErrorDescription getErrorDescription = nullptr;
    pfn_getClientPath getClientPath = nullptr;
    pfn_freeError freeError = nullptr;
    pfn_freeString freeString = nullptr;
};

struct ProcessState {
    std::mutex qngssMutex;  // guards LibraryStatus while configure reads and moves it
    bool bUseAltBin = false;
    std::optional<std::string> sMechLibPath;  // ends in "/lib64/"
    std::optional<std::string> sConfigFile;   // ends in "/etc/qngssconfig.bin"
    std::string sLoadStatus;
    std::size_t uLoadCapacity = 0;
    gssp_cache_desc* pCache = nullptr;
    HostHooks hooks;
    bool bHooksInjected = false;  // tests supply the hooks themselves
};

ProcessState& State();

// Puts every piece of configure-once state back to its initial value and
// releases what configuration built. For tests only.
void ResetForTests();

// Test seams: hooks that stand in for the host's exported functions, and
// entries of the static vector table (name must be one of the five).
void InjectHooksForTests(const HostHooks& hooks);
bool SetVectorEntryForTests(const char* pszName, pf_qngss_init pfInit);

}  // namespace qngss_init

#endif  // QNGSS_QNGSS_INIT_STATE_H
