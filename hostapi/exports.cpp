// The exported C functions of the shared library live in hostapi/; this unit
// holds what the library does when it is loaded, and the latch every export
// waits on until that is done (defined here, so that any program using an
// export also gets the load-time hook).
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "hostapi/HostFrame.h"
#include "quendralsql/StartupState.h"

namespace {

struct LoadLatch {
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

LoadLatch& loadLatch() {
    static auto* s_p = new LoadLatch;
    return *s_p;
}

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
    hostapi::markLibraryLoaded();
}

}  // namespace

namespace hostapi {

std::atomic<bool> g_bLibraryLoaded{false};

void markLibraryLoaded() {
    LoadLatch& latch = loadLatch();
    {
        std::lock_guard lock(latch.m_mutex);
        g_bLibraryLoaded.store(true, std::memory_order_release);
    }
    latch.m_cv.notify_all();
}

void waitForLibraryLoadSlowly() {
    LoadLatch& latch = loadLatch();
    std::unique_lock lock(latch.m_mutex);
    latch.m_cv.wait(lock, [] { return g_bLibraryLoaded.load(std::memory_order_acquire); });
}

}  // namespace hostapi
