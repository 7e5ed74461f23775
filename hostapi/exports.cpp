// The exported C functions of the shared library live in hostapi/; this unit
// holds what the library does when it is loaded.
#include "quendralsql/StartupState.h"

namespace {

// Loading the library builds the start-up state and installs every
// process-wide service of the driver, before the host can make any call.
// Without memory for a service its stand-in stays and refuses with a clear
// error, instead of the process failing to load.
[[gnu::constructor]] void onLibraryLoad() {
    try {
        quendralsql::initStartupState();
        quendralsql::installDriverServices();
    } catch (...) {
    }
}

}  // namespace
